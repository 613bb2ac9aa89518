/*
 * Scans JSON text byte by byte, with flags and a depth counter instead of a stack, and calls
 * json_parse only when both limits hold. Bracket kinds are not matched, since the parser judges
 * validity.
 */
#include "base/jsonbound.h"

extern "C" {

int jsonbound_check(const char *text, size_t len, int maxdepth, long maxvalues) {
    if (text == nullptr) return JSONBOUND_OK;
    int depth = 0;
    long values = 0;
    bool in_string = false, escaped = false;
    // A string is a value unless a ":" follows it (then it names a member).
    bool string_ended = false;
    // Inside a number or a literal (true, false, null): counted once.
    bool in_scalar = false;
    for (size_t i = 0; i < len; i++) {
        const char c = text[i];
        if (in_string) {
            // An escaped quote must not end the string, or brackets inside it would count as
            // nesting.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') {
                in_string = false;
                string_ended = true;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            in_scalar = false;
            continue;
        }
        // Whitespace was skipped above, so a name may stand apart from its colon. {"a" : 12}
        // counts two values: the object and 12.
        if (string_ended) {
            string_ended = false;
            if (c != ':') values++;
        }
        switch (c) {
        case '"':
            in_string = true;
            in_scalar = false;
            break;
        case '{':
        case '[':
            if (++depth > maxdepth) return JSONBOUND_TOO_DEEP;
            values++;
            in_scalar = false;
            break;
        case '}':
        case ']':
            // Stray closers must not push depth below zero, which would allow deeper nesting
            // later.
            if (depth > 0) depth--;
            in_scalar = false;
            break;
        case ',':
        case ':':
            in_scalar = false;
            break;
        default:
            if (!in_scalar) values++;
            in_scalar = true;
            break;
        }
        if (values > maxvalues) return JSONBOUND_TOO_MANY;
    }
    // A string that ends the text has no next character to settle it.
    if (string_ended) values++;
    return values > maxvalues ? JSONBOUND_TOO_MANY : JSONBOUND_OK;
}

json_value *jsonbound_parse(const char *text, size_t len, int *bound) {
    const int rc = jsonbound_check(text, len, JSONBOUND_MAXDEPTH, JSONBOUND_MAXVALUES);
    if (bound != nullptr) *bound = rc;
    // Null text passes the check, so it needs its own test.
    if (rc != JSONBOUND_OK || text == nullptr) return nullptr;
    return json_parse(text, len);
}

}  // extern "C"
