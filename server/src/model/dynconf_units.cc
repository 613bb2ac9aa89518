// Numbers with unit letters in configuration values.
#include "model/dynconf_units.h"

#include <ctype.h>
#include <limits.h>
#include <string.h>

#include "base/log.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

extern "C" {

// Walks the text once as a small state machine: 0 before the first number, 1 inside it, 2 after
// it, 3 after the colon, 4 inside the second number. No end state is rejected, so empty text
// succeeds with one value of 0, and "5:" succeeds with two values, 5 and 0.
int dynconf_parse_rotate_values(const char *kw, const char *text, int64_t *vals, int *nvalsp,
                                char *unitp) {
    if (kw == nullptr) kw = "";
    if (text == nullptr) text = "";
    xlog(XLOG_DEBUG2, "%s: parsing keyword %s: `%s'\n", __func__, kw, text);
    int64_t v[2] = {0, 0};
    // Results are collected in v and copied out only on success, so after a syntax error the
    // caller's array holds zeros, not half a parse.
    if (vals != nullptr) {
        vals[0] = 0;
        vals[1] = 0;
    }
    int state = 0;
    int nvals = 1;
    char unit = 0;
    bool error = false;
    size_t pos = 0;
    for (; text[pos] != '\0' && !error; pos++) {
        const char c = text[pos];
        const int digit = c - '0';
        switch (state) {
            case 0:
                if (is_digit(c)) {
                    v[0] = digit;
                    state = 1;
                } else if (!is_blank(c)) {
                    error = true;
                }
                break;
            case 1:
                if (is_digit(c)) {
                    // Tests before multiplying, since signed overflow is undefined. The second
                    // number uses the same form: with 214748364 read, a 7 still fits INT_MAX and
                    // an 8 does not.
                    if (v[0] > (INT64_MAX - digit) / 10) {
                        error = true;
                    } else {
                        v[0] = v[0] * 10 + digit;
                    }
                } else if (c == ':') {
                    nvals = 2;
                    state = 3;
                } else if (isalpha(static_cast<unsigned char>(c))) {
                    unit = c;
                    state = 2;
                    // Zero may not be followed by a unit or a blank: "0m" is an error, while "0"
                    // and "0:5" pass.
                    error = v[0] == 0;
                } else if (is_blank(c)) {
                    state = 2;
                    error = v[0] == 0;
                } else {
                    error = true;
                }
                break;
            case 2:
                // Only blanks or the colon may follow here, so "10m :5" parses but "10 m" fails:
                // the unit must touch its number.
                if (c == ':') {
                    nvals = 2;
                    state = 3;
                } else if (!is_blank(c)) {
                    error = true;
                }
                break;
            case 3:
                if (is_digit(c)) {
                    v[1] = digit;
                    state = 4;
                } else if (!is_blank(c)) {
                    error = true;
                }
                break;
            default:  // 4: in the second number
                // Blanks are not accepted once the second number has begun, so "1m:5 " with a
                // trailing blank is an error.
                if (is_digit(c) && v[1] <= (INT_MAX - digit) / 10) {
                    v[1] = v[1] * 10 + digit;
                } else {
                    error = true;
                }
                break;
        }
    }
    if (error) {
        const size_t at = pos - 1;  // the loop moved past the offending character
        // For "5mm" the second m fails at index 2, and the message shows "5m***m".
        xlog(XLOG_WARNING, "%s: Syntax error in %s: %.*s***%s\n", __func__, kw,
             static_cast<int>(at), text, text + at);
        return -1;
    }
    if (vals != nullptr) {
        vals[0] = v[0];
        vals[1] = v[1];
    }
    if (nvalsp != nullptr) *nvalsp = nvals;
    if (unitp != nullptr) *unitp = unit;
    return 0;
}

int dynconf_time_unit(char unit) {
    // The cast keeps tolower defined for bytes above 127; a unit of 0, meaning no letter was
    // written, passes through unchanged to the first case.
    switch (tolower(static_cast<unsigned char>(unit))) {
        case 0:
        case 's':
            return 1;
        case 'm':
            return 60;
        case 'h':
            return 3600;
        case 'd':
            return 86400;
        case 'w':
            return 604800;
        default:
            xlog(XLOG_WARNING, "%s: unknown unit '%c'\n", __func__, unit);
            return 1;
    }
}

// The 64-bit result makes a caller's product with a count 64 bits wide too.
int64_t dynconf_size_unit(char unit) {
    switch (tolower(static_cast<unsigned char>(unit))) {
        case 0:
            return 1;
        case 'k':
            return 1024;
        case 'm':
            return 1048576;
        case 'g':
            return 1073741824;
        default:
            xlog(XLOG_WARNING, "%s: unknown unit '%c'\n", __func__, unit);
            return 1;
    }
}

}  // extern "C"
