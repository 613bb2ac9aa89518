/*
 * Rewrites logged values into the bytes the runner works with: "$key" is looked up in the map of
 * captured values, and hex text is decoded. The decoder serves both ZRP options and the vbuf
 * fields of other records.
 */
#include "replayrig/pdu_utils.h"

#include "replayrig/report.h"

namespace {

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void file_update_string_with_macros(std::string *value, TCMAP *map) {
    if (value->empty() || (*value)[0] != '$' || map == nullptr) return;
    const std::string key = value->substr(1);
    int len = 0;
    const void *stored = tcmapget(map, key.data(), static_cast<int>(key.size()), &len);
    if (stored != nullptr) {
        prlog(2, "%s: file map has previous value `%.*s' for key `%s'\n", "file_update_string_with_macros", len,
              static_cast<const char *>(stored), key.c_str());
        // The string takes its own copy, so it does not depend on the map's entry afterwards.
        value->assign(static_cast<const char *>(stored), static_cast<size_t>(len));
    } else {
        prlog(2, "%s: this is the first time we've seen key `%s'\n", "file_update_string_with_macros", key.c_str());
    }
}

std::string pdu_hex_decode(const char *hex, size_t len) {
    std::string out;
    out.reserve(len / 2);
    // "4A6" gives one byte: 4 * 16 + 10 = 74, and the loop ends before the lone 6.
    for (size_t i = 0; i + 1 < len; i += 2) {
        const int hi = hexval(hex[i]), lo = hexval(hex[i + 1]);
        out.push_back(hi < 0 || lo < 0 ? '\0' : static_cast<char>(hi * 16 + lo));
    }
    return out;
}

void hex_decode_to_oh(zrp_oh_t *oh, int key, const char *hex, size_t len) {
    const std::string bytes = pdu_hex_decode(hex, len);
    zrp_option_add2(oh, key, bytes.data(), static_cast<int>(bytes.size()));
}

void pdu_set_text(vbuf_t *field, const char *text, size_t len) {
    // Emptied first because vbuf_append2 adds to what is there.
    vbuf_freeptr(field);
    vbuf_append2(field, text, static_cast<int>(len));
}

void pdu_set_hex_field(vbuf_t *field, const std::string &value) {
    // Tested before decoding: as a single odd digit "*" would decode to nothing and the wildcard
    // would be lost.
    if (value == "*") {
        pdu_set_text(field, "*", 1);
        return;
    }
    const std::string bytes = pdu_hex_decode(value.data(), value.size());
    pdu_set_text(field, bytes.data(), bytes.size());
}
