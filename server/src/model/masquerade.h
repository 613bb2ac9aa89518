// Reversible masquerading of digit strings (addresses) with a five-character
// key.
//
// A connector with MASQUERADE hides the real digits of an address behind a
// key: masquerade() turns a digit string into another digit string that only
// demasquerade() with the same key turns back.  The key is exactly five
// characters: the low five bits of the first give a rotation r (0..31), the
// other four a 32-bit word x (second character in the lowest byte).  The
// digits are cut into groups of nine from the left; each group v becomes
// rotate-left(v, r) XOR x written as ten decimal digits, and the last group
// is preceded by one digit holding its own length.  So n digits become
// 10 * ceil(n / 9) + 1 characters.
//
// Callers: the connector engine (qe_domasq / qe_dounmasq) after the prefix
// the connector leaves unchanged.  Pure functions, no state, thread-safe; no
// logging (the caller logs the failure code).
//
// Results: 0 on success; -1 for a key that is not exactly five characters;
// -2 for input that is not what the direction expects (a non-digit in the
// clear text, a malformed masqueraded text) and, when demasquerading, for
// output space that is too small; -3 when masquerading runs out of output
// space.  *outlen holds the space of `out` on entry and the characters
// written on return (out is NUL-terminated when there is room for it).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define MASQUERADE_KEYLEN 5

int masquerade(const char *key, const char *in, int inlen, char *out, int *outlen);
int demasquerade(const char *key, const char *in, int inlen, char *out, int *outlen);

#ifdef __cplusplus
}
#endif
