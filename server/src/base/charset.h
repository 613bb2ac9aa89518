// Character codes and conversions between them.
//
// Messages arrive in one character set and leave in another: the GSM 03.38
// 7-bit default alphabet of SMS, ISO-8859-1, UCS-2 (big-endian UTF-16 in
// practice), UTF-8, or opaque 8-bit data.  This module holds the numbers and
// names of those codes, the GSM tables, decoding cursors over UTF-16 and
// UTF-8 input, every conversion between the codes (xstrcharset2 is the one
// entry point most callers want), and the re-encoding of UCS-2 text into a
// smaller alphabet when every character fits (xstrshrink).
//
// Forms in memory: GSM text is one septet value (0..127) per byte, unpacked;
// an extension character is the escape 27 followed by its code.  UCS-2 text
// is two bytes per unit, high byte first unless a byte-order mark says
// otherwise; characters above U+FFFF are surrogate pairs.
//
// Everything here is a pure function of its input: no state, no locks, safe
// from any thread.  Conversions never fail: characters without a counterpart
// become the caller's replacement byte (or are dropped where noted), and
// input that is not valid UTF-8 (RFC 3629) ends the conversion at the first
// bad sequence.  Output is appended to a vbuf_t; a null input or a negative
// length appends nothing; every conversion returns the buffer's new length
// (0 for a null buffer).
#pragma once

#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Character codes: the values of option CHARCODE and of configuration
// values of type charcode.
enum {
    CHARCODE_UNKNOWN = 0,  // converted as ISO-8859-1 (except to GSM: copied)
    CHARCODE_GSM7 = 1,
    CHARCODE_8BIT = 2,     // binary, never converted
    CHARCODE_LATIN1 = 3,
    CHARCODE_UCS2 = 4,
    CHARCODE_NUMERIC = 16,
    CHARCODE_UTF8 = 32,
};

// GSM escape code (the extension table follows it).
#define GSM_ESCAPE 27

// GSM default alphabet code -> Unicode code point; the escape holds -2.
extern const int gsm_to_unicode[128];
// Extension code (the byte after an escape) -> code point, -1 when the code
// has no meaning; a second escape (0x1B) reads as a space.
extern const int gsm_to_iso88591_2[128];
// ISO-8859-1 byte -> GSM code; 27 for the eight extension characters, -1
// when the alphabet lacks the character.
extern const int iso88591_to_gsm[256];
// ISO-8859-1 byte -> the extension code written after the escape, or -1.
extern const int iso88591_to_gsm2[256];
// 7-bit ASCII -> GSM code: iso88591_to_gsm for 0..127, -1 from 128 on.
extern const int sevenbit_to_gsm[256];

// ---- decoding cursors ---------------------------------------------------

typedef struct conv_t {
    int swap;                 // UTF-16 byte order: 2 undecided, 0 big-, 1 little-endian
    const unsigned char* in;  // input bytes (not owned)
    int pos;                  // next byte
    int len;                  // input length
} conv_t;

void conv_init(conv_t* c, const void* in, int len);
// Next code point of UTF-16 input, -1 at the end.  Byte-order marks are
// honoured and skipped; surrogate halves are paired (in either order); a
// half without its partner and a single trailing byte are dropped.
int get_ucs2(conv_t* c);
// Next code point of UTF-8 input (RFC 3629: at most four bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF); byte-order marks are
// skipped.  -1 at the end and at the first invalid or cut sequence: callers
// treat it as the end of the text.
int get_utf8(conv_t* c);

typedef void (*ucs2_foreach_func_t)(void* obj, int cp);
// Calls func(obj, cp) for every code point get_ucs2 yields.
void ucs2_foreach(const void* in, int len, ucs2_foreach_func_t func, void* obj);

// ---- conversions --------------------------------------------------------

// Carriage returns are dropped; unmappable bytes become repl.
int conv_iso88591_to_gsm(const void* in, int len, vbuf_t* out, int repl);
// As conv_iso88591_to_gsm, for 7-bit input (bytes from 128 on become repl).
int conv_7bit_to_gsm(const void* in, int len, vbuf_t* out, int repl);
// Carriage returns are kept; the Greek capitals and the euro sign of the
// alphabet are written in GSM; other unmappable characters become repl.
int conv_utf8_to_gsm(const void* in, int len, vbuf_t* out, int repl);
// One code point in GSM codes (the escape and its code for extension
// characters); an unmappable one appends nothing.  Returns the new length.
int vbuf_append_gsm7(vbuf_t* out, int cp);
// Bytes above 127 are ignored; characters above U+00FF become repl; an
// extension code without meaning gives its default-alphabet character.
int conv_gsm_to_iso88591(const void* in, int len, vbuf_t* out, int repl);
int conv_gsm_to_ucs2(const void* in, int len, vbuf_t* out);
int conv_latin1_to_ucs2(const void* in, int len, vbuf_t* out);
// Code points up to 255 as one byte; each run of others becomes one space,
// except a run at the very start, which is dropped.
int conv_ucs2_to_latin1(const void* in, int len, vbuf_t* out);
int conv_ucs2_to_utf8(const void* in, int len, vbuf_t* out);
// U+FEFF is dropped; characters above U+FFFF become surrogate pairs.
int conv_utf8_to_ucs2(const void* in, int len, vbuf_t* out);
// Code points up to 255 as one byte, the others as repl.
int conv_utf8_to_latin1(const void* in, int len, vbuf_t* out, int repl);
// XML character data from UCS-2 input (the rules of vbuf_appendcdata2, with
// code points below 32 and from 128 on as "&#x%X;").
int vbuf_append_ucs2_cdata2(vbuf_t* out, const void* in, int len);
// JSON string body from UCS-2 input.
int vbuf_append_json_from_ucs2(vbuf_t* out, const void* in, int len);

// Converts between character codes (a space replaces what the target
// lacks).  Equal codes, a binary source and targets other than 0, 1, 3, 4
// and 32 copy the bytes; a source other than 0, 1, 2, 3, 4 and 32 appends
// nothing.
int xstrcharset2(const void* in, int len, int from, int to, vbuf_t* out);
// New buffer holding xstrcharset2's result (null when the heap is
// exhausted).  The caller destroys it.
vbuf_t* xstrcharset(const void* in, int len, int from, int to);

// Re-encodes UCS-2 text in the wanted code when every character fits: GSM
// (1), ISO-8859-1 (3) or UTF-8 (32, always fits); for other codes every
// character must be below 256 and is written as one byte.  On success
// returns 0 with *out a new heap string (NUL-terminated; the caller frees
// it), *outlen its length and *outcode the wanted code.  Otherwise returns
// -1 and *out is null.
int xstrshrink(const void* ucs2, int len, char** out, int* outlen, int wanted, int* outcode);

// ---- names --------------------------------------------------------------

// A number (strtol base 0) or a name, case ignored: UCS2/UCS-2 4,
// IA5/GSM7/GSM-7 1, 8BIT 2, LATIN1/LATIN-1/ISO-8859-1 3, UTF8/UTF-8 32; the
// empty text 0; anything else (and null) -1.
int charcode_parse(const char* text);
// "UNKNOWN", "GSM-7", "8BIT", "ISO-8859-1", "UCS2", "NUMERIC", "UTF8", or
// "Unknown" for any other code.
const char* charset_name(int code);

#ifdef __cplusplus
}
#endif
