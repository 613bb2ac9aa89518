// Text recoding: the cheapest output character code that carries a text.
//
// A connector's protocol can carry text in some encodings only (its bit set
// supported_output_encodings, ZRP_ENCODING_* below).  recode() reads a text
// in its character code once and writes it, in the same pass, into one
// candidate output per allowed encoding: GSM 7-bit (unpacked, one code per
// byte, the escape before extension characters), ISO-8859-1, UTF-8,
// JSON-escaped UTF-8 and UTF-16 (big-endian, as UCS-2 with surrogate pairs).
// A candidate that meets a character it cannot hold dies; the GSM and
// Latin-1 candidates have "stripped" twins that write one blank for each run
// of such characters instead.  Then the first rule that applies picks the
// output: GSM, else Latin-1, else (UTF-8 allowed) the shorter of UTF-16 and
// UTF-8, else JSON, else UTF-16, else stripped GSM, else stripped Latin-1,
// else nothing.
//
// Reading: codes 0, 2 and 3 are one character per byte; GSM (1) decodes
// the default table and, after an escape, the extension table (an extension
// code without meaning gives its default-table character, so nothing later
// is lost); UCS-2 (4) and UTF-8 (32) through the foundation's readers, whose
// malformed input ends the text (logged as a warning when bytes are left).
// Other codes read nothing (also logged).
//
// Callers: the connector text conversion (engine/connectortext) on every
// message received and sent.  Pure functions of their arguments, no locks,
// safe from any thread; small texts stay in stack storage.
#pragma once

#include <stdint.h>

#include "base/vbuf.h"
#include "model/mapping.h"

#ifdef __cplusplus
extern "C" {
#endif

// Output encodings a connector's protocol can carry (a bit set).
#define ZRP_ENCODING_GSM_DEFAULT 1
#define ZRP_ENCODING_GSM_PACKED 2
#define ZRP_ENCODING_GSM_CIMD2 4
#define ZRP_ENCODING_UTF8 8
#define ZRP_ENCODING_UTF16 16
#define ZRP_ENCODING_LATIN1 32
#define ZRP_ENCODING_UTF8_JSON 64
#define ZRP_ENCODING_RAW 128
#define ZRP_ENCODING_HEX 256

// The per-call state of recode: one candidate per encoding, null when not
// asked for or no longer possible.  The buffers belong to the caller.  A
// stripped twin is written only once its plain candidate has died (until
// then the two would be equal): read the plain one while it lives.
typedef struct recode_output_t {
    vbuf_t *vbuf_gsm_char;           // unused: GSM codes are written in place
    vbuf_t *vbuf_gsm_p;
    vbuf_t *vbuf_stripped_gsm7_p;
    int stripped_gsm7_skip;          // 1 inside a run of unrepresentable characters
    vbuf_t *vbuf_latin1_p;
    vbuf_t *vbuf_stripped_latin1_p;
    int stripped_latin1_skip;
    vbuf_t *vbuf_utf8_p;
    vbuf_t *vbuf_utf8_json_p;
    vbuf_t *vbuf_utf16_p;
} recode_output_t;

// Appends the text in the chosen encoding to out and returns its character
// code: 1 GSM, 3 ISO-8859-1, 4 UCS-2, 32 UTF-8, or 0 when nothing was
// appended (no allowed encoding the recoder writes).
int recode(const void *text, int len, int srccode, vbuf_t *out, uint32_t allowed);
// Decodes the text and hands every character to recode_appender.
void recode_read(const void *text, int len, int srccode, recode_output_t *state);
// Appends one Unicode character to every live candidate.
void recode_appender(recode_output_t *state, int cp);
// 1 when a text in srccode may pass unconverted into a connector allowing
// these encodings, in this direction (mappingtype_t).
int recode_keep_it(int srccode, uint32_t allowed, int direction);

#ifdef __cplusplus
}
#endif
