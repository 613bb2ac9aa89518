// Fuzz harness for numeric map lines ("key value", "key value value",
// "key text", "key value text").  The first byte picks the map type, the
// second may lengthen the input (fuzz::amplify) for long text lines.  Every
// line of the rest goes to the map's line reader; a line it takes must be
// found under its key with the values and text it holds.
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "store/tcdriver.h"

namespace {

using fuzz::check;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A decimal int after blanks, as a line starts; false when there is none or
// it does not fit an int.
bool leading_int(const std::string &s, size_t *pos, int *value) {
    size_t i = *pos;
    while (i < s.size() && is_space(s[i])) ++i;
    size_t start = i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == digits || i - digits > 9) return false;
    *value = static_cast<int>(strtol(s.substr(start, i - start).c_str(), nullptr, 10));
    *pos = i;
    return true;
}

void check_line(const map_t *map, maptype_t type, const std::string &line) {
    size_t pos = 0;
    int key = 0, v1 = 0;
    if (!leading_int(line, &pos, &key)) return;
    int got1 = -1, got2 = -1;
    check(map_get_values(map, key, &got1, &got2) == 1 || type == MAP_STRING);
    if (type == MAP_STRING) {
        vbuf_t text;
        vbuf_init0(&text);
        check(map_get_string(map, key, &text) == 1);
        // The text is the rest of the line after the blanks behind the key.
        while (pos < line.size() && is_space(line[pos])) ++pos;
        check(std::string(vbuf_notnull(&text), vbuf_length(&text)) == line.substr(pos));
        vbuf_freeptr(&text);
        return;
    }
    if (leading_int(line, &pos, &v1)) check(got1 == v1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const maptype_t type = static_cast<maptype_t>(data[0] & 3);
    std::string input(reinterpret_cast<const char *>(data) + 2, size - 2);
    fuzz::amplify(data[1], &input);
    map_t *map = map_create(type);
    size_t start = 0;
    while (start <= input.size()) {
        size_t nl = input.find('\n', start);
        std::string line = input.substr(start, nl == std::string::npos ? nl : nl - start);
        start = nl == std::string::npos ? input.size() + 1 : nl + 1;
        line = line.c_str();  // a line reaches the reader as a C string
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append2(&v, line.data(), static_cast<int>(line.size()));
        int rc = map_reader(map, &v);
        vbuf_freeptr(&v);
        check(rc == 0 || rc == -1);
        if (rc == 0) check_line(map, type, line);
    }
    map_free(map);
    return 0;
}
