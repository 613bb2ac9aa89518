// Transfer encodings and small string helpers.
//
// base64 (RFC 4648 alphabet) and quoted-printable (RFC 2045) for mail and
// MMS bodies, decoding of URL form data in place, the glob matcher behind
// routing prefixes, keyword checks and access lists, and the little string
// helpers many modules share (trimming, case copies, word splitting).
//
// Pure functions, safe from any thread.  The encoders and decoders append to
// a vbuf_t and return its new length (0 for a null buffer; a null input
// appends nothing).  Decoders stop at the end of their input and never read
// past it, whatever the input holds.  The only logging is
// xstr_wildcardmatch's trace at DEBUG2.
#pragma once

#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- base64 -------------------------------------------------------------

// Base64 with "=" padding and "\r\n" after every 72 output characters.
int xsto64(const void* in, int len, vbuf_t* out);
// Decodes groups of four characters; a "=" where a group would begin ends
// the decoding, and inside a group it ends it after the bytes completed so
// far (the end of the text counts as "=").  Characters outside the alphabet
// (white space, line breaks) are skipped.
int xsfrom64(const char* text, vbuf_t* out);

// ---- quoted-printable ---------------------------------------------------

// Quoted-printable with CRLF line breaks and soft breaks keeping lines at
// most 76 characters; trailing white space before a line break and "From "
// and "." at the start of a line are protected.  The text ends on a soft
// break ("=") when its last line is not empty.
int xtoqp(const void* in, int len, vbuf_t* out);
// Soft breaks ("=" before CRLF, CR or LF) are removed, "=XY" gives one byte
// (a non-hex pair gives 0); a "=" with fewer than two characters left ends
// the decoding.  With header set, "_" is a space (RFC 2047 encoded words).
int xfromqp(const char* text, vbuf_t* out, int header);

// ---- URL form data and hex numbers --------------------------------------

// Decodes form data in place ("+" is a space, "%XY" a byte; digits are not
// validated).  A "%" with fewer than two characters left ends the decoding.
// len < 0 means strlen.  Returns the decoded length; the result is
// NUL-terminated when it is shorter than len.
int unescape_url(char* text, int len);
// Writes the low 16 bits of value in upper-case hex right-aligned into
// |digits| positions (higher digits that do not fit are lost), the
// positions left of them set to fill.  digits > 0 also writes a NUL,
// digits < 0 does not, digits 0 takes strlen(buf) positions.  Returns buf.
char* xitox(int value, char* buf, int digits, int fill);

// ---- glob matching ------------------------------------------------------

// 1 when the whole text matches the pattern: "?" one byte, "*" any run,
// "[set]", "[!set]" with ranges "a-z"; case matters, no escape character.
// A "[" without its closing "]" stands for itself.  0 for a null argument.
int xstr_wildcardmatch(const char* pattern, const char* text);
// 1 when text holds "*", "?", "[" or "]".
int xstr_containswildcard(const char* text);

// ---- small helpers ------------------------------------------------------

// "a-b" gives a and b, a single number gives it twice (strtol base 0);
// both are 0 for a null text.  Either out pointer may be null.
void xparse_range(const char* text, int* low, int* high);
// Byte-wise case copies (dst may equal src); a null src gives "".  The
// caller's dst holds strlen(src)+1 bytes.  Return dst.
char* xtolower(const char* src, char* dst);
char* xtoupper(const char* src, char* dst);
// Copy without leading and trailing white space (isspace); dst may equal
// src.  Returns dst.
char* xtrim(const char* src, char* dst);
// Narrows the half-open index range [start, stop) of text so that it
// neither begins nor ends with white space.
void xstrclean(const char* text, int start, int stop, int* ostart, int* ostop);
// First byte that is not white space; null for null.
char* skip_space(const char* s);
// Removes leading and trailing blanks (byte 32 only) in place; returns s.
char* left_justify(char* s);
// Copies s up to the first sep into buf (which must hold it) and returns
// the position after the separator; without a separator copies all of s
// and returns null.
char* xsgetword(const char* s, int sep, char* buf);
// s, or "" for null.
const char* xgetnotnull(const char* s);
// 1 when s is strictly longer than suffix and ends with it.
int string_ends_with(const char* s, const char* suffix);
// 1 when other is exactly len bytes long and equals the first len bytes of s.
int string_equals(const char* s, const char* other, int len);
// 1 when the two strings are equal, else 0: a find predicate for pointer
// arrays (pbuf_func_find_t).
int string_compare(void* element, const void* arg);

#ifdef __cplusplus
}
#endif
