// Fuzz harness for value texts with units ("10m", "500M:5", "1d:100").
// Whatever the text, the parser gives one or two non-negative numbers (the
// second within an int) and at most one unit letter after a first number
// that is not 0, or refuses the text; a text it takes, written again in
// the plain form, parses to the same values.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "model/dynconf_units.h"

namespace {

using fuzz::check;

int parse(const std::string &text, int64_t *vals, int *n, char *unit) {
    vals[0] = vals[1] = -7;
    *n = -7;
    *unit = '?';
    return dynconf_parse_rotate_values("FUZZ", text.c_str(), vals, n, unit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    int64_t vals[2];
    int n;
    char unit;
    int rc = parse(text, vals, &n, &unit);
    check(rc == 0 || rc == -1);
    if (rc == -1) {
        check(n == -7 && unit == '?');
        return 0;
    }
    check(n == 1 || n == 2);
    check(vals[0] >= 0 && vals[1] >= 0 && vals[1] <= 2147483647);
    if (n == 1) check(vals[1] == 0);
    if (unit != 0) {
        check(std::isalpha(static_cast<unsigned char>(unit)) && vals[0] > 0);
        int t = dynconf_time_unit(unit);
        check(t == 1 || t == 60 || t == 3600 || t == 86400 || t == 604800);
        int64_t s = dynconf_size_unit(unit);
        check(s == 1 || s == 1024 || s == 1048576 || s == 1073741824);
    }
    char again[64];
    if (unit != 0)
        snprintf(again, sizeof again, "%" PRId64 "%c", vals[0], unit);
    else
        snprintf(again, sizeof again, "%" PRId64, vals[0]);
    std::string plain = again;
    if (n == 2) plain.append(":").append(std::to_string(vals[1]));
    int64_t vals2[2];
    int n2;
    char unit2;
    check(parse(plain, vals2, &n2, &unit2) == 0);
    check(n2 == n && unit2 == unit && vals2[0] == vals[0] && vals2[1] == vals[1]);
    return 0;
}
