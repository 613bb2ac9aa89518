// Legacy "key: value" lines and XML export elements.
#include "store/persist.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

#include "base/charset.h"

namespace {

// The position two characters after "key" when the line starts with key and
// ":", else null.
const char *after_key(const char *line, const char *key) {
    if (line == nullptr || key == nullptr) return nullptr;
    size_t n = strlen(key);
    if (strncmp(line, key, n) != 0 || line[n] != ':' || line[n + 1] == '\0') return nullptr;
    return line + n + 2;
}

template <typename T>
int parse_number(const char *line, const char *key, T *value) {
    const char *p = after_key(line, key);
    if (p == nullptr || value == nullptr) return 0;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(p, &end, 0);
    if (end == p || errno == ERANGE) return 0;
    if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
        v > static_cast<long long>(std::numeric_limits<T>::max())) {
        return 0;
    }
    *value = static_cast<T>(v);
    return 1;
}

bool needs_hex(const char *p, int len) {
    for (int i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 32 || c > 127) return true;
    }
    return false;
}

void open_tag(vbuf_t *v, const char *name, bool hex) {
    vbuf_append(v, " <");
    vbuf_append(v, name);
    vbuf_append(v, hex ? " encoding='hex'>" : ">");
}

void close_tag(vbuf_t *v, const char *name) {
    vbuf_append(v, "</");
    vbuf_append(v, name);
    vbuf_append(v, ">\n");
}

void append_text(vbuf_t *v, const char *name, const char *text, int len, bool force_hex) {
    if (v == nullptr || name == nullptr || text == nullptr || len <= 0) return;
    bool hex = force_hex || needs_hex(text, len);
    open_tag(v, name, hex);
    if (hex) {
        vbuf_appendhex2(v, text, len);
    } else {
        vbuf_appendcdata2(v, text, len);
    }
    close_tag(v, name);
}

void append_number(vbuf_t *v, const char *name, int64_t value) {
    if (v == nullptr || name == nullptr || value == 0) return;
    open_tag(v, name, false);
    vbuf_appendint64(v, value);
    close_tag(v, name);
}

}  // namespace

extern "C" {

int persist_parsestring(const char *line, const char *key, vbuf_t *value) {
    if (line == nullptr || key == nullptr) return 0;
    size_t n = strlen(key);
    if (strncmp(line, key, n) != 0 || line[n] != ':' || line[n + 1] != ' ') return 0;
    if (value != nullptr) {
        vbuf_init(value);
        vbuf_append(value, line + n + 2);
    }
    return 1;
}

int persist_parseint(const char *line, const char *key, int *value) { return parse_number(line, key, value); }

int persist_parseint64(const char *line, const char *key, int64_t *value) {
    return parse_number(line, key, value);
}

int persist_parsetime(const char *line, const char *key, time_t *value) {
    return parse_number(line, key, value);
}

void persist_appendxml_int(vbuf_t *vbuf, const char *name, int value) { append_number(vbuf, name, value); }

void persist_appendxml_time(vbuf_t *vbuf, const char *name, time_t value) {
    append_number(vbuf, name, static_cast<int64_t>(value));
}

void persist_appendxml_string(vbuf_t *vbuf, const char *name, const char *value) {
    if (value == nullptr) return;
    append_text(vbuf, name, value, static_cast<int>(strlen(value)), false);
}

void persist_appendxml_vbuf(vbuf_t *vbuf, const char *name, const vbuf_t *value) {
    if (value == nullptr) return;
    append_text(vbuf, name, vbuf_tostring(value), vbuf_length(value), false);
}

void persist_appendxml_vbuf_hex(vbuf_t *vbuf, const char *name, const vbuf_t *value) {
    if (value == nullptr) return;
    append_text(vbuf, name, vbuf_tostring(value), vbuf_length(value), true);
}

void persist_codepoints_to_bytes(const char *text, int len, vbuf_t *out) {
    if (text == nullptr || len <= 0 || out == nullptr) return;
    bool ascii = true;
    for (int i = 0; i < len && ascii; ++i) ascii = static_cast<unsigned char>(text[i]) < 0x80;
    if (ascii) {
        vbuf_append2(out, text, len);
        return;
    }
    vbuf_t ucs2;
    vbuf_init0(&ucs2);
    conv_utf8_to_ucs2(text, len, &ucs2);
    const auto *u = reinterpret_cast<const unsigned char *>(vbuf_notnull(&ucs2));
    int n = vbuf_length(&ucs2);
    bool narrow = n > 0 && n % 2 == 0;
    for (int i = 0; i < n && narrow; i += 2) narrow = u[i] == 0;
    if (narrow) {
        for (int i = 1; i < n; i += 2) vbuf_appendbyte(out, u[i]);
    } else {
        vbuf_append2(out, text, len);
    }
    vbuf_freeptr(&ucs2);
}

}  // extern "C"
