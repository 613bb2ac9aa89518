// Short configuration values made of one or two numbers and a unit letter.
//
// Log rotation ("1d", "100M:10"), flood limits ("1m:100"), error limits and
// the keyword-store rotation ("500M:5") are stored as text keys and parsed
// by their readers with these three functions: one splits the text into at
// most two non-negative numbers and the unit letter written directly after
// the first one; the other two turn that letter into seconds or bytes.  What
// the numbers mean is the reader's business.
//
// Pure functions, safe from any thread.  A syntax error is logged at WARNING
// with the text marked at the offending character ("***"), and the caller
// keeps its defaults; an unknown unit letter is only a warning and counts 1.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// kw names the key in messages.  vals receives two numbers (both zeroed
// first), *nvalsp 1 or 2, *unitp the unit letter as written or 0.  0, or -1
// on a syntax error (then *nvalsp and *unitp are not written).  A first
// number that does not fit 64 bits, or a second above 2147483647, is a
// syntax error.
int dynconf_parse_rotate_values(const char *kw, const char *text, int64_t *vals, int *nvalsp,
                                char *unitp);
// Seconds per unit: none or s 1, m 60, h 3600, d 86400, w 604800 (any case).
int dynconf_time_unit(char unit);
// Bytes per unit: none 1, k 1024, m 1048576, g 1073741824 (any case).
int64_t dynconf_size_unit(char unit);

#ifdef __cplusplus
}
#endif
