/*
 * Checks what an instance received against what a log entry recorded, and clears all_ok when they
 * differ. entry_compare picks the protocol from the entry's connector; the protocol's function
 * then checks the header and runs through tables of number and text fields. Expected texts end up
 * in string_is_ok, where they may be "*", a regular expression after "/", or a text with "$"
 * macros. Captures are kept in a map shared by all comparisons, so a value stored by one entry can
 * be demanded by a later one; compare_set_map has to come before the first capture.
 */
#include "replayrig/compare.h"

// Has to stand before the include: it makes the plain pcre2 names refer to the 8-bit functions,
// which take texts as bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "base/hex.h"
#include "drivers/smpp_dlr.h"
#include "model/dlrinfo.h"
#include "replayrig/entry_fields.h"
#include "replayrig/report.h"

namespace {

// Holds the captured values by key. It is handed in through compare_set_map and not freed here.
// While it is null, a capture accepts any text that is not empty and stores nothing.
TCMAP *g_map = nullptr;

// This and cno only fill log lines, and so accept an instance that is null or has no connector.
// The pointer is good only as long as the connector keeps its name.
const char *cname(const instance_t *in) { return in != nullptr && in->connector != nullptr ? in->connector->name.c_str() : ""; }
int cno(const instance_t *in) { return in != nullptr ? in->no : -1; }

// Copies by length, so a null byte inside a binary value survives; a buffer without text becomes
// an empty string.
std::string text_of(const vbuf_t *v) {
    const char *p = vbuf_tostring(v);
    return p != nullptr ? std::string(p, static_cast<size_t>(vbuf_length(v))) : std::string();
}

int check_text(const char *name, const vbuf_t *expected, instance_t *in, const vbuf_t *received) {
    const std::string e = text_of(expected), r = text_of(received);
    // The key -1 marks a protocol field that has no option number; it appears only in the log line
    // for a value that should not be empty.
    return string_is_ok(-1, name, e.data(), static_cast<int>(e.size()), in, r.data(), static_cast<int>(r.size()));
}

// The summary of one comparison: a detail when every field agreed, else a
// report that fails the run.  what names the operation ("operation 0x04",
// "response 51").
void summary(const char *fn, const instance_t *in, int ok, const std::string &what) {
    if (ok) {
        prlog(2, "%s: %s,%d got all options correct for %s\n", fn, cname(in), cno(in), what.c_str());
    } else {
        prlog(0, "%s: %s,%d did not get all options correct for %s\n", fn, cname(in), cno(in), what.c_str());
        // The comparisons here only ever clear this flag, so one mismatch marks the whole run,
        // whatever agrees later.
        all_ok = 0;
    }
}

std::string named(const char *kind, int number, bool hex = false) {
    char buf[64];
    // At least two hexadecimal digits: kind "operation" with number 4 gives "operation 0x04", or
    // "operation 4" when hex is false.
    snprintf(buf, sizeof buf, hex ? "%s 0x%02x" : "%s %d", kind, number);
    return buf;
}

template <typename Op>
int check_ints(const char *fn, const IntField<Op> *fields, size_t n, const Op *expected, instance_t *in,
               const Op *received) {
    int ok = 1;
    for (size_t i = 0; i < n; i++) {
        // Both values are widened to 64 bits, so one loop serves fields of different integer
        // types.
        const int64_t e = fields[i].get(expected), r = fields[i].get(received);
        if (e == r) continue;
        prlog(0, "%s: %s,%d expected %s to be %lld but got %lld\n", fn, cname(in), cno(in), fields[i].name,
              static_cast<long long>(e), static_cast<long long>(r));
        // The loop goes on after a difference, so that one run reports every field that is wrong.
        ok = 0;
    }
    return ok;
}

// A table entry holds a pointer to a member, which picks the same buffer out of the expected and
// the received record. The log line for a difference comes from string_is_ok.
template <typename Op>
int check_texts(const TextField<Op> *fields, size_t n, const Op *expected, instance_t *in, const Op *received) {
    int ok = 1;
    for (size_t i = 0; i < n; i++)
        if (!check_text(fields[i].name, &(expected->*fields[i].field), in, &(received->*fields[i].field))) ok = 0;
    return ok;
}

}  // namespace

// A new map replaces the old one without freeing it; the old one stays the caller's to release.
void compare_set_map(TCMAP *map) { g_map = map; }
TCMAP *compare_map(void) { return g_map; }

// Takes the expected text with its leading "/"; everything after that is the pattern, so a "/" at
// the end would be part of it. Returns 1 for a match, and 0 for no match or a pattern that does
// not compile.
int string_matches(const char *expected, int expected_len, const char *received, int received_len) {
    static const char *const kFn = "string_matches";
    if (expected_len < 1) return 0;
    int err = 0;
    PCRE2_SIZE off = 0;
    // Anchored means that the match must begin at the first received byte, but it need not reach
    // the last one: "/ab" accepts "abc" and refuses "xab". A pattern that has to cover the whole
    // text needs its own "$".
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expected + 1), static_cast<PCRE2_SIZE>(expected_len - 1),
                                   PCRE2_ANCHORED, &err, &off, nullptr);
    if (re == nullptr) {
        PCRE2_UCHAR msg[1024];
        pcre2_get_error_message(err, msg, sizeof msg);
        // The offset counts from the byte after the "/", since that is where the compiled text
        // starts.
        prlog(0, "%s: Parse error of regexp %.*s at %ld: %s\n", kFn, expected_len, expected, static_cast<long>(off),
              reinterpret_cast<const char *>(msg));
        return 0;
    }
    pcre2_match_data *md = pcre2_match_data_create(10, nullptr);
    const int rc = md != nullptr ? pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(received != nullptr ? received : ""),
                                               static_cast<PCRE2_SIZE>(received_len), 0, 0, md, nullptr)
                                 : -1;
    // Both free functions accept null, so a failed allocation of the match data needs no branch of
    // its own.
    pcre2_match_data_free(md);
    pcre2_code_free(re);
    return rc > 0 ? 1 : 0;
}

// Walks through the expected text one byte at a time, while pos marks how much of the received
// text is used up. "$" followed by a key captures the rest, "${key}" inserts a stored value,
// "$#{key}" inserts it in hexadecimal, and "${YEAR}" stands for the current year. Returns 1 only
// when the texts agree to the end.
int string_compare_with_macros(const char *name, const char *expected, int expected_len, instance_t *in,
                               const char *received, int received_len) {
    static const char *const kFn = "string_compare_with_macros";
    prlog(2, "%s: expecting field %s to have value `%.*s' and got `%.*s'\n", kFn, name, expected_len, expected,
          received_len, received);
    char year[16];
    {
        const time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        // tm_year counts from 1900, so 126 becomes "2026". The year is that of the local time zone
        // at the moment of the comparison, not the one in the log.
        snprintf(year, sizeof year, "%d", tm.tm_year + 1900);
    }
    enum { SCS_PLAIN = 0, SCS_GOT_DOLLAR = 1, SCS_READ_MACRO = 2 } state = SCS_PLAIN;
    int pos = 0;
    bool hex = false;
    int macro_start = 0;
    for (int i = 0; i < expected_len; i++) {
        const char c = expected[i];
        switch (state) {
        case SCS_PLAIN:
            if (c == '$') {
                // Cleared at each "$", so that the "#" of one macro does not carry over to the
                // next.
                hex = false;
                state = SCS_GOT_DOLLAR;
            } else {
                // A received text that is too short fails here, before a byte past its end is
                // read.
                if (pos >= received_len || received[pos] != c) return 0;
                pos++;
            }
            break;
        case SCS_GOT_DOLLAR:
            if (c == '#') {
                // The state stays the same, so the byte after "#" is looked at as if it came right
                // after the "$".
                hex = true;
            } else if (c == '{') {
                state = SCS_READ_MACRO;
                macro_start = i + 1;
            } else {
                // A capture: the key is the rest of the expected text.
                const char *key = expected + i;
                const int keylen = expected_len - i;
                // A capture needs at least one byte; an empty rest is a mismatch and is not
                // stored.
                if (pos >= received_len) return 0;
                const char *rest = received + pos;
                const int restlen = received_len - pos;
                int len = 0;
                // The first use of a key stores the rest of the received text and later uses must
                // equal it. With "id:$M1" expected and "id:4711" received, pos is 3 and "4711" is
                // stored under "M1"; from then on "id:$M1" accepts only "id:4711".
                const void *stored = g_map != nullptr ? tcmapget(g_map, key, keylen, &len) : nullptr;
                if (stored != nullptr) {
                    prlog(2, "%s: macro map has previous value `%.*s' for key `%.*s', got `%.*s'\n", kFn, len,
                          static_cast<const char *>(stored), keylen, key, restlen, rest);
                    // The lengths are compared first, so memcmp reads no further than both texts
                    // reach.
                    return len == restlen && memcmp(stored, rest, static_cast<size_t>(len)) == 0 ? 1 : 0;
                }
                prlog(2, "%s: %s,%d storing `%.*s' with key `%.*s' (length %d)\n", kFn, cname(in), cno(in), restlen,
                      rest, keylen, key, restlen);
                if (g_map != nullptr) tcmapput(g_map, key, keylen, rest, restlen);
                // A capture ends the comparison, because its key used up the rest of the expected
                // text and its value the rest of the received one.
                return 1;
            }
            break;
        case SCS_READ_MACRO: {
            // This leaves only the switch: the loop goes on, and the bytes up to the "}" become
            // the macro's name.
            if (c != '}') break;
            const char *macro = expected + macro_start;
            const int mlen = i - macro_start;
            if (mlen == 0) {
                prlog(0, "%s: empty macro\n", kFn);
                return 0;
            }
            prlog(2, "%s: got macro `%.*s' (length %d), hex encode? %s\n", kFn, mlen, macro, mlen, hex ? "yes" : "no");
            // YEAR is tested before the map is asked, so a value captured under that key is not
            // used by "${YEAR}".
            if (mlen == 4 && memcmp(macro, "YEAR", 4) == 0) {
                if (received_len - pos < 4 || memcmp(received + pos, year, 4) != 0) {
                    // The precision is kept between 0 and 4, since fewer than four bytes may be
                    // left in the received text.
                    prlog(0, "%s: bad year, got `%.*s'\n", kFn, std::max(0, std::min(4, received_len - pos)),
                          received + pos);
                    return 0;
                }
                pos += 4;
            } else {
                int len = 0;
                const void *stored = g_map != nullptr ? tcmapget(g_map, macro, mlen, &len) : nullptr;
                if (stored != nullptr) {
                    std::string value(static_cast<const char *>(stored), static_cast<size_t>(len));
                    if (hex) {
                        // Two digits for each byte and one more place for an ending null byte,
                        // which the resize below cuts off: the two bytes "AB" need 5 places and
                        // become "4142".
                        std::string h(2 * value.size() + 1, '\0');
                        h.resize(static_cast<size_t>(hex_encode2(h.data(), value.data(), static_cast<int>(value.size()))));
                        value = h;
                    }
                    prlog(2, "%s: macro `%.*s' has value `%.*s', got `%.*s'\n", kFn, mlen, macro, len,
                          static_cast<const char *>(stored), received_len - pos, received + pos);
                    // The length test has to come first, or memcmp could read past the end of the
                    // received text.
                    if (received_len - pos < static_cast<int>(value.size()) ||
                        memcmp(received + pos, value.data(), value.size()) != 0)
                        return 0;
                    pos += static_cast<int>(value.size());
                }
            }
            state = SCS_PLAIN;
            break;
        }
        }
    }
    // Received text that is left over is a mismatch too: "ab" expected and "abc" received ends
    // with pos at 2 and a length of 3.
    return pos == received_len ? 1 : 0;
}

// Decides by the form of the expected text how to compare and logs a mismatch. It leaves all_ok
// alone: the result goes up to the caller, which decides whether the run has failed.
int string_is_ok(int key, const char *name, const char *expected, int expected_len, instance_t *in,
                 const char *received, int received_len) {
    static const char *const kFn = "string_is_ok";
    // A single "*" asks only that something arrived. A longer text that starts with "*" is
    // compared byte by byte like any other.
    if (expected_len == 1 && expected[0] == '*') {
        if (received_len > 0) return 1;
        prlog(0, "%s: option %d (%s) should not be empty\n", kFn, key, name);
        return 0;
    }
    // Has to stand before the test for "/", which reads the first byte of the expected text.
    if (expected_len == 0) {
        if (received_len == 0) return 1;
        prlog(0, "%s: %s,%d expected %s to be empty but got `%.*s'\n", kFn, cname(in), cno(in), name, received_len,
              received);
        return 0;
    }
    const int ok = expected[0] == '/' ? string_matches(expected, expected_len, received, received_len)
                                      : string_compare_with_macros(name, expected, expected_len, in, received,
                                                                   received_len);
    if (!ok)
        prlog(0, "%s: %s,%d expected %s to be `%.*s' (length %d) but got `%.*s' (length %d)\n", kFn, cname(in), cno(in),
              name, expected_len, expected, expected_len, received_len, received, received_len);
    return ok;
}

// Compares by position, so the order counts: options 5 and 7 expected but 7 and 5 received gives
// two reports, though the same options are there. A holder that is null counts as one without
// options.
int entry_compare_zrp_options(const zrp_oh_t *expected, instance_t *in, const zrp_oh_t *received) {
    static const char *const kFn = "entry_compare_zrp_options";
    const int ne = expected != nullptr ? expected->noptions : 0, nr = received != nullptr ? received->noptions : 0;
    if (ne != nr) {
        prlog(0, "%s: wanted %d options but got %d\n", kFn, ne, nr);
        // With different counts the positions no longer belong together, so no single option is
        // compared.
        return 0;
    }
    int ok = 1;
    constexpr int kSystemType = 35;
    for (int i = 0; i < ne; i++) {
        const zrp_option_t *e = expected->options[i], *r = received->options[i];
        if (e == nullptr || r == nullptr) continue;
        if (e->key != r->key) {
            prlog(0, "%s: wanted option %d got %d\n", kFn, e->key, r->key);
            ok = 0;
            // The values of two different options say nothing about each other, so only the wrong
            // key is reported.
            continue;
        }
        // This option must be present at its place, but its value may differ.
        if (e->key == kSystemType) continue;
        const char *kw = zrp_getkeyword(e->key);
        int el = 0, rl = 0;
        const char *ev = zrp_option_get2(e, &el), *rv = zrp_option_get2(r, &rl);
        // An option without a value is passed as an empty text of length 0, so it agrees only with
        // a received value that is empty too.
        if (!string_is_ok(e->key, kw != nullptr ? kw : "?", ev != nullptr ? ev : "", ev != nullptr ? el : 0, in,
                          rv != nullptr ? rv : "", rv != nullptr ? rl : 0))
            ok = 0;
    }
    return ok;
}

// Unlike the functions for the other protocols, this one still compares the options when the
// operation is wrong, so the log shows both kinds of difference.
void entry_compare_option_zrp(entry_t *e, instance_t *in) {
    static const char *const kFn = "entry_compare_option_zrp";
    // A receive that ended before any frame fails the run: the server
    // did not send the operation the log recorded.
    if (in->parsed_zrp_oh == nullptr) {
        prlog(0, "%s: %s,%d expected operation %d but no frame arrived\n", kFn, cname(in), cno(in), e->protocol_op);
        all_ok = 0;
        return;
    }
    int ok = 1;
    if (e->protocol_op != in->parsed_operation) {
        prlog(0, "%s: %s,%d expected operation %d got %d\n", kFn, cname(in), cno(in), e->protocol_op,
              in->parsed_operation);
        ok = 0;
    }
    if (!entry_compare_zrp_options(e->oh, in, in->parsed_zrp_oh)) ok = 0;
    if (ok)
        prlog(2, "%s: %s,%d got all options correct for operation %d (%s)\n", kFn, cname(in), cno(in),
              in->parsed_operation, zrp_opname(in->parsed_operation));
    else
        all_ok = 0;
}

// Compares the text of a message, which may be a delivery receipt. A receipt is split into its
// parts, and only some of them must agree; other texts are compared whole. Returns 1 when they
// agree and does not touch all_ok itself.
int entry_compare_smpp_message(entry_t *e, instance_t *in) {
    static const char *const kFn = "entry_compare_smpp_message";
    const smpp_op_t *x = &e->smpp_op, *r = &in->smpp_op;
    // The mask covers bits 2 to 5, the message type in SMPP. An esm_class of 0x04 or 0x44 takes
    // the receipt branch, while 0x40, which only announces a user data header, goes on to the
    // plain comparison. The received value decides, not the expected one.
    if (r->esm_class > 0 && (r->esm_class & 0x3C) != 0) {
        int xl = 0, rl = 0;
        const char *xt = smpp_op_message(x, &xl), *rt = smpp_op_message(r, &rl);
        const std::string xs(xt != nullptr ? xt : "", xt != nullptr ? static_cast<size_t>(xl) : 0);
        const std::string rs(rt != nullptr ? rt : "", rt != nullptr ? static_cast<size_t>(rl) : 0);
        // Handled before the matching, because "*" is no receipt text and stands for any text that
        // is not empty.
        if (xs == "*") return rs.empty() ? (prlog(0, "%s: option %d (%s) should not be empty\n", "string_is_ok", -1,
                                                  "shortmessage"),
                                            0)
                                         : 1;
        static std::once_flag once;
        // The expressions must be ready before the first smpp_match_dlr_body below; the flag keeps
        // a second thread from setting them up again or using them half done.
        std::call_once(once, [] { smpp_initialize_regexps(); });
        dlrinfo_t *a = dlrinfo_create(), *b = dlrinfo_create();
        // The holder only borrows the text, which stays the property of xs; the same goes for rs
        // below. Both strings have to outlive the matching.
        a->mess = xs.c_str();
        a->messlen = static_cast<int>(xs.size());
        b->mess = rs.c_str();
        b->messlen = static_cast<int>(rs.size());
        const int ma = smpp_match_dlr_body(a, nullptr, nullptr), mb = smpp_match_dlr_body(b, nullptr, nullptr);
        int ok = 1;
        // One side that is not a receipt is enough to compare the texts whole. This way also
        // allows macros and a regular expression in the expected text.
        if (!ma || !mb) {
            // A text that is no receipt is compared whole: two different
            // texts must never compare equal as two sets of empty parts.
            ok = string_is_ok(-1, "shortmessage", xs.data(), static_cast<int>(xs.size()), in, rs.data(),
                              static_cast<int>(rs.size()));
        } else {
            const struct {
                const char *label;
                const vbuf_t *x, *r;
            } parts[] = {{"kw", &a->keyword, &b->keyword},
                         {"statustext", &a->statustext, &b->statustext},
                         {"err", &a->err, &b->err},
                         {"infotext", &a->infotext, &b->infotext}};
            // Only these four parts count, so receipts that differ elsewhere, for example in their
            // dates, still agree. The parts are compared byte by byte, without macros.
            for (const auto &p : parts) {
                const std::string ps = text_of(p.x), qs = text_of(p.r);
                if (ps == qs) continue;
                prlog(0, "%s: %s entry `%s' instance `%s'\n", kFn, p.label, ps.c_str(), qs.c_str());
                ok = 0;
            }
        }
        // The texts belong to the two strings, so the pointers are taken out before the holders
        // are freed.
        a->mess = b->mess = nullptr;
        dlrinfo_free(a);
        dlrinfo_free(b);
        return ok;
    }
    // The two fields are compared separately, so a text that arrives in the other field is a
    // mismatch. Both are checked even when the first one fails, to get both reports.
    int ok = check_text("shortmessage", &x->shortmessage, in, &r->shortmessage);
    if (!check_text("message_payload", &x->message_payload, in, &r->message_payload)) ok = 0;
    return ok;
}

namespace {

using S = smpp_op_t;
// The tables drive check_ints and check_texts: a field that is not listed is not compared there.
// The name in an entry is what the reports show and may differ from the member's name.
const IntField<S> kSmppInts[] = {
    ZAV_INT_FIELD(S, "", "addr_npi", addr_npi),
    ZAV_INT_FIELD(S, "", "addr_ton", addr_ton),
    ZAV_INT_FIELD(S, "", "data_coding", data_coding),
    ZAV_INT_FIELD(S, "", "dest_addr_subunit", dest_addr_subunit),
    ZAV_INT_FIELD(S, "", "destaddrnpi", destaddrnpi),
    ZAV_INT_FIELD(S, "", "destaddrton", destaddrton),
    ZAV_INT_FIELD(S, "", "destport", destport),
    ZAV_INT_FIELD(S, "", "esm_class", esm_class),
    ZAV_INT_FIELD(S, "", "error_code", error_code),
    ZAV_INT_FIELD(S, "", "interface_version", interface_version),
    ZAV_INT_FIELD(S, "", "message_state", message_state),
    ZAV_INT_FIELD(S, "", "message_state2", message_state2),
    ZAV_INT_FIELD(S, "", "more_messages_to_send", more_messages_to_send),
    ZAV_INT_FIELD(S, "", "priority_flag", priority_flag),
    ZAV_INT_FIELD(S, "", "protocol_id", protocol_id),
    ZAV_INT_FIELD(S, "", "qos_time_to_live", qos_time_to_live),
    ZAV_INT_FIELD(S, "", "registered_delivery", registered_delivery),
    ZAV_INT_FIELD(S, "", "replace_if_present", replace_if_present),
    ZAV_INT_FIELD(S, "", "sar_msg_ref_num", sar_msg_ref_num),
    ZAV_INT_FIELD(S, "", "sar_segment_seqnum", sar_segment_seqnum),
    ZAV_INT_FIELD(S, "", "sar_total_segments", sar_total_segments),
    ZAV_INT_FIELD(S, "", "sc_interface_version", sc_interface_version),
    ZAV_INT_FIELD(S, "", "sm_default_msg_id", sm_default_msg_id),
    ZAV_INT_FIELD(S, "", "source_network_type", source_network_type),
    ZAV_INT_FIELD(S, "", "sourceaddrnpi", sourceaddrnpi),
    ZAV_INT_FIELD(S, "", "sourceaddrton", sourceaddrton),
    ZAV_INT_FIELD(S, "", "sourceport", sourceport),
};
// The shortmessage and message_payload fields are missing on purpose of this loop's rule:
// entry_compare_smpp_message compares them, as a receipt needs more than a comparison of bytes.
const TextField<S> kSmppTexts[] = {
    {"", "address_range", &S::address_range},
    {"", "billing_id", &S::billing_id},
    {"", "dest_sub_address", &S::dest_sub_address},
    {"", "destaddr", &S::destaddr},
    {"", "its_session_info", &S::its_session_info},
    {"", "messageid", &S::messageid},
    {"", "network_error_code", &S::network_error_code},
    {"", "password", &S::password},
    {"", "receipted_message_id", &S::receipted_message_id},
    {"", "schedule_delivery_time", &S::schedule_delivery_time},
    {"", "service_type", &S::service_type},
    {"", "source_sub_address", &S::source_sub_address},
    {"", "sourceaddr", &S::sourceaddr},
    {"", "system_id", &S::system_id},
    {"", "system_type", &S::system_type},
    {"", "validity_period", &S::validity_period},
};

using U = ucp_op_t;
const IntField<U> kUcpInts[] = {
    ZAV_INT_FIELD(U, "", "dst", field_dst), ZAV_INT_FIELD(U, "", "ec", field_ec),
    ZAV_INT_FIELD(U, "", "lrq", field_lrq), ZAV_INT_FIELD(U, "", "mcls", field_mcls),
    ZAV_INT_FIELD(U, "", "mt", field_mt),   ZAV_INT_FIELD(U, "", "nrq", field_nrq),
    ZAV_INT_FIELD(U, "", "nt", field_nt),   ZAV_INT_FIELD(U, "", "styp", field_styp),
};
const TextField<U> kUcpTexts[] = {
    {"", "ac", &U::field_ac},     {"", "adc", &U::field_adc},   {"", "dscts", &U::field_dscts},
    {"", "msg", &U::field_msg},   {"", "npid", &U::field_npid}, {"", "oadc", &U::field_oadc},
    {"", "otoa", &U::field_otoa}, {"", "pwd", &U::field_pwd},   {"", "rpid", &U::field_rpid},
    {"", "rsn", &U::field_rsn},   {"", "scts", &U::field_scts}, {"", "sm", &U::field_sm},
    {"", "vers", &U::field_vers}, {"", "xser", &U::field_xser},
};

using C = cimd2_op_t;
// The quoted names are for the reports, and some differ from the member: a wrong field_statuscode
// is reported as "status_code".
const IntField<C> kCimd2Ints[] = {
    ZAV_INT_FIELD(C, "", "cancelmode", field_cancelmode),
    ZAV_INT_FIELD(C, "", "dcs", field_dcs),
    ZAV_INT_FIELD(C, "", "deltimerel", field_deltimerel),
    ZAV_INT_FIELD(C, "", "dlrmode", field_dlrmode),
    ZAV_INT_FIELD(C, "", "errorcode", field_errorcode),
    ZAV_INT_FIELD(C, "", "messagecount", field_messagecount),
    ZAV_INT_FIELD(C, "", "priority", field_priority),
    ZAV_INT_FIELD(C, "", "protocolid", field_protocolid),
    ZAV_INT_FIELD(C, "", "replypath", field_replypath),
    ZAV_INT_FIELD(C, "", "service_description", field_service_description),
    ZAV_INT_FIELD(C, "", "status_code", field_statuscode),
    ZAV_INT_FIELD(C, "", "status_error_code", field_statuserrorcode),
    ZAV_INT_FIELD(C, "", "status_report_request", field_status_report_req),
    ZAV_INT_FIELD(C, "", "tariffclass", field_tariff_class),
    ZAV_INT_FIELD(C, "", "vprel", field_vprel),
};
const TextField<C> kCimd2Texts[] = {
    {"", "destaddr", &C::field_destaddr},
    {"", "deltimeabs", &C::field_deltimeabs},
    {"", "dischargetime", &C::field_dischargetime},
    {"", "errortext", &C::field_errortext},
    {"", "useridentity", &C::field_useridentity},
    {"", "origaddr", &C::field_origaddr},
    {"", "origaddr_alphanum", &C::field_origaddr_alphanum},
    {"", "password", &C::field_password},
    {"", "scts", &C::field_scts},
    {"", "udh", &C::field_udh},
    {"", "userdata", &C::field_userdata},
    {"", "userdata_binary", &C::field_userdata_binary},
    {"", "vpabs", &C::field_vpabs},
};

using O = ois_op_t;
const IntField<O> kOisInts[] = {
    ZAV_INT_FIELD(O, "", "additional_info", additional_info),
    ZAV_INT_FIELD(O, "", "dcs", dcs),
    ZAV_INT_FIELD(O, "", "dest_addr_npi", dest_addr_npi),
    ZAV_INT_FIELD(O, "", "dest_addr_ton", dest_addr_ton),
    ZAV_INT_FIELD(O, "", "dup_msg_behavior", dup_msg_behavior),
    ZAV_INT_FIELD(O, "", "optional_field_ind", optional_field_ind),
    ZAV_INT_FIELD(O, "", "orig_addr_npi", orig_addr_npi),
    ZAV_INT_FIELD(O, "", "orig_addr_ton", orig_addr_ton),
    ZAV_INT_FIELD(O, "", "priority", priority),
    ZAV_INT_FIELD(O, "", "protocol_id", protocol_id),
    ZAV_INT_FIELD(O, "", "result", result),
    ZAV_INT_FIELD(O, "", "smsc_ref_no", smsc_ref_no),
    ZAV_INT_FIELD(O, "", "sme_ref_no", sme_ref_no),
    ZAV_INT_FIELD(O, "", "vp_type", vp_type),
    ZAV_INT_FIELD(O, "", "sm_text_size_c", sm_text_size_c),
    ZAV_INT_FIELD(O, "", "status_report_request", status_report_request),
    ZAV_INT_FIELD(O, "", "sub_logical_sme_number", sub_logical_sme_number),
    ZAV_INT_FIELD(O, "", "submission_options", submission_options),
};
const TextField<O> kOisTexts[] = {
    {"", "accept_time", &O::accept_time}, {"", "invoke_time", &O::invoke_time}, {"", "msisdn", &O::msisdn},
    {"", "orig_addr", &O::orig_addr},     {"", "username", &O::username},       {"", "password", &O::password},
    {"", "sm_text", &O::sm_text},
};

// Takes the length from the array's type, so a new table row is counted without further change:
// kOisTexts gives 7. A plain pointer does not compile here, which rules out a wrong count.
template <typename T, size_t N>
constexpr size_t count(const T (&)[N]) {
    return N;
}

}  // namespace

// Lends out the table of UCP text fields, which is private to the code here, together with its
// length in n. The table lasts as long as the program and must not be freed; n must not be null.
const TextField<ucp_op_t> *compare_ucp_texts(size_t *n) {
    *n = count(kUcpTexts);
    return kUcpTexts;
}

// A wrong command or status ends the comparison at once, since the fields of another operation
// would only add misleading reports. After that each check runs whatever the earlier ones found,
// and summary settles the result.
void entry_compare_options_smpp(entry_t *e, instance_t *in) {
    static const char *const kFn = "entry_compare_options_smpp";
    const S *x = &e->smpp_op, *r = &in->smpp_op;
    if (x->header.command_id != r->header.command_id) {
        prlog(0, "%s: %s,%d expected operation 0x%02x got 0x%02x\n", kFn, cname(in), cno(in), x->header.command_id,
              r->header.command_id);
        all_ok = 0;
        return;
    }
    if (x->header.command_status != r->header.command_status) {
        prlog(0, "%s: %s,%d expected status 0x%02x got 0x%02x\n", kFn, cname(in), cno(in), x->header.command_status,
              r->header.command_status);
        all_ok = 0;
        return;
    }
    int ok = 1;
    // An entry may allow any length. Otherwise a different length is reported, and the fields are
    // still compared, which shows where the difference comes from.
    if (!e->any_datalen && x->header.datalen != r->header.datalen) {
        // In SMPP the top bit of the command marks a response: 0x00000004 is an operation and
        // 0x80000004 the response to it.
        prlog(0, "%s: %s,%d incoming %s 0x%02x with trn %d expected datalen %d got %d\n", kFn, cname(in), cno(in),
              (x->header.command_id & 0x80000000u) != 0 ? "response" : "operation", x->header.command_id, x->header.trn,
              x->header.datalen, r->header.datalen);
        ok = 0;
    }
    if (!check_ints(kFn, kSmppInts, count(kSmppInts), x, in, r)) ok = 0;
    if (!check_texts(kSmppTexts, count(kSmppTexts), x, in, r)) ok = 0;
    if (!entry_compare_smpp_message(e, in)) ok = 0;
    // Besides the fixed fields, the operation holds a list of options, which must agree in number
    // and order.
    if (!entry_compare_zrp_options(&x->oh, in, &r->oh)) ok = 0;
    summary(kFn, in, ok, named("operation", static_cast<int>(x->header.command_id), true));
}

void entry_compare_options_ucp(entry_t *e, instance_t *in) {
    static const char *const kFn = "entry_compare_options_ucp";
    const U *x = &e->ucp_op, *r = &in->ucp_op;
    if (x->header.operation != r->header.operation) {
        prlog(0, "%s: %s,%d expected operation %d got %d\n", kFn, cname(in), cno(in), x->header.operation,
              r->header.operation);
        all_ok = 0;
        return;
    }
    // In UCP an operation and its response carry the same number, such as 51. This byte tells a
    // positive from a negative response.
    if (x->a_or_n != r->a_or_n) {
        // A zero byte is printed as "-", since "%c" would put a null byte into the text.
        prlog(0, "%s: %s,%d expected ack/nack %c got %c for operation %d\n", kFn, cname(in), cno(in),
              x->a_or_n != 0 ? x->a_or_n : '-', r->a_or_n != 0 ? r->a_or_n : '-', x->header.operation);
        all_ok = 0;
        return;
    }
    int ok = 1;
    if (!e->any_datalen && x->header.datalen != r->header.datalen) {
        prlog(0, "%s: %s,%d expected datalen %d got %d\n", kFn, cname(in), cno(in), x->header.datalen,
              r->header.datalen);
        ok = 0;
    }
    if (!check_ints(kFn, kUcpInts, count(kUcpInts), x, in, r)) ok = 0;
    if (!check_texts(kUcpTexts, count(kUcpTexts), x, in, r)) ok = 0;
    // The word follows the expected header: with 'R' and number 51 the summary speaks of "response
    // 51".
    summary(kFn, in, ok, named(x->header.o_r == 'R' ? "response" : "operation", x->header.operation));
}

void entry_compare_options_cimd2(entry_t *e, instance_t *in) {
    static const char *const kFn = "entry_compare_options_cimd2";
    const C *x = &e->cimd2_op, *r = &in->cimd2_op;
    if (x->header.operation != r->header.operation) {
        prlog(0, "%s: %s,%d expected operation %d got %d\n", kFn, cname(in), cno(in), x->header.operation,
              r->header.operation);
        all_ok = 0;
        return;
    }
    // The transaction number must agree as well. A different one means that this frame belongs to
    // another exchange, so its fields are not compared.
    if (x->header.trn != r->header.trn) {
        prlog(0, "%s: %s,%d expected trn %d got %d\n", kFn, cname(in), cno(in), x->header.trn, r->header.trn);
        all_ok = 0;
        return;
    }
    // No length is compared for this protocol; after the header, the two tables alone decide.
    int ok = check_ints(kFn, kCimd2Ints, count(kCimd2Ints), x, in, r);
    if (!check_texts(kCimd2Texts, count(kCimd2Texts), x, in, r)) ok = 0;
    summary(kFn, in, ok, named("operation", x->header.operation));
}

void entry_compare_options_ois(entry_t *e, instance_t *in) {
    static const char *const kFn = "entry_compare_options_ois";
    const O *x = &e->ois_op, *r = &in->ois_op;
    auto kind = [](int result) { return result != 0 ? "a result" : "an operation"; };
    // Comes before the operation number, because the number alone does not tell an operation from
    // a result.
    if (x->header.result != r->header.result) {
        prlog(0, "%s: %s,%d expected %s but got %s\n", kFn, cname(in), cno(in), kind(x->header.result),
              kind(r->header.result));
        all_ok = 0;
        return;
    }
    // The flags of both sides agree in being zero or not from here on, so the word fits the
    // expected header as well as the received one.
    const char *word = r->header.result != 0 ? "result" : "operation";
    if (x->header.operation != r->header.operation) {
        prlog(0, "%s: %s,%d expected %s %d got %d\n", kFn, cname(in), cno(in), word, x->header.operation,
              r->header.operation);
        all_ok = 0;
        return;
    }
    if (x->header.trn != r->header.trn) {
        prlog(0, "%s: %s,%d expected trn %u got %u\n", kFn, cname(in), cno(in), x->header.trn, r->header.trn);
        all_ok = 0;
        return;
    }
    int ok = 1;
    if (!e->any_datalen && x->header.datalen != r->header.datalen) {
        prlog(0, "%s: %s,%d expected datalen %d got %d\n", kFn, cname(in), cno(in), x->header.datalen,
              r->header.datalen);
        ok = 0;
    }
    if (!check_ints(kFn, kOisInts, count(kOisInts), x, in, r)) ok = 0;
    if (!check_texts(kOisTexts, count(kOisTexts), x, in, r)) ok = 0;
    summary(kFn, in, ok, named(word, x->header.operation));
}

// The way in for one entry and the instance that received its counterpart. The outcome is found in
// all_ok and the log, as nothing is returned.
void entry_compare(entry_t *e, instance_t *in) {
    if (e == nullptr || in == nullptr || e->connector == nullptr) return;
    // The entry's connector decides, not the instance's, so the record that is read is the one
    // that belongs to the protocol of the log entry.
    switch (e->connector->protocol) {
    case PROTOCOL_ZRP: entry_compare_option_zrp(e, in); break;
    case PROTOCOL_SMPP: entry_compare_options_smpp(e, in); break;
    case PROTOCOL_UCP: entry_compare_options_ucp(e, in); break;
    case PROTOCOL_CIMD2: entry_compare_options_cimd2(e, in); break;
    case PROTOCOL_OIS: entry_compare_options_ois(e, in); break;
    default: break;
    }
}
