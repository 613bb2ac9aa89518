// Hexadecimal text into caller buffers: the fixed-buffer counterpart of
// vbuf_appendhex, used by the protocol codecs (UCP, CIMD2, ZRP message
// bodies) and by PDU dumps.  Digits are written upper-case and read in
// either case.
//
// Pure functions, safe from any thread.  The caller sizes the output: 2n+1
// bytes for hex_encode2, 3n bytes (at least 1) for hex_encode3, n/2+1 for
// hex_decode2.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Two digits per byte and a NUL; returns 2*len.  A null input (or len <= 0)
// writes "" and returns 0.
int hex_encode2(char* out, const void* in, int len);
// Digit pairs separated by single spaces, NUL-terminated; returns the
// number of characters written before the NUL.
int hex_encode3(char* out, const void* in, int len);
// One byte per pair of digits (a pair that is not two hex digits gives the
// byte 0), NUL-terminated; returns the byte count.  An odd or negative
// ndigits, a null hex or a null out returns 0 and writes nothing.
int hex_decode2(const char* hex, void* out, int ndigits);
// hex_decode2 over the whole NUL-terminated text.
int hex_decode(const char* hex, void* out);
// 1 when text has an even length and only hex digits (and for null), else 0.
int valid_hexmessage(const char* text);

#ifdef __cplusplus
}

// The digits these functions write and the reader of digits they accept,
// shared with the other hex writers and readers of the base library (vbuf,
// xstr) so that all of them spell and read digits alike.
inline constexpr char hex_digits[] = "0123456789ABCDEF";

// Value of one hex digit in either case; -1 for any other byte.
constexpr int hex_digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}
#endif
