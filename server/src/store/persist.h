// Line and element helpers of the stores' plain-text forms: the per-entry
// files older installations kept under the spool directory ("key: value"
// lines, read once at start-up and deleted), and the elements of the XML
// export of every store ("zav.xml").
//
// Callers: the address-translation and keyword-session stores (their
// legacy files and their export), later the other stores' loaders and the
// export and import themselves.
//
// Pure functions over their arguments; safe from any thread.
//
// Failure: a parser returns 0 and leaves its target unchanged when the line
// does not carry the key; writers never fail (an allocation failure leaves
// the buffer short, as vbuf does).
#pragma once

#include <stdint.h>
#include <time.h>

#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- legacy "key: value" lines --------------------------------------------------

// 1 when the line starts with key, ":" and a space; value then holds the
// rest of the line (replacing its content).  Else 0.
int persist_parsestring(const char *line, const char *key, vbuf_t *value);
// 1 when the line starts with key and ":" and, two characters after the
// key, a number in C notation (decimal, 0x hexadecimal, leading-zero
// octal); the number is stored.  Else 0, target unchanged.  A number out
// of the target's range counts as no number.
int persist_parseint(const char *line, const char *key, int *value);
int persist_parseint64(const char *line, const char *key, int64_t *value);
int persist_parsetime(const char *line, const char *key, time_t *value);

// ---- XML export elements ------------------------------------------------------------
// Each appends one line " <name>value</name>\n"; nothing for a zero number
// or an empty (or null) text.

void persist_appendxml_int(vbuf_t *vbuf, const char *name, int value);
// 64-bit, so times after 2038 survive the round trip.
void persist_appendxml_time(vbuf_t *vbuf, const char *name, time_t value);
// Escaped character data.  A text holding bytes below 32 or above 127 is
// written in hex (as persist_appendxml_vbuf_hex): character references for
// such bytes are not well-formed XML, or come back as other bytes.
void persist_appendxml_string(vbuf_t *vbuf, const char *name, const char *value);
void persist_appendxml_vbuf(vbuf_t *vbuf, const char *name, const vbuf_t *value);
// The bytes in upper-case hex; the opening tag carries encoding='hex'.
void persist_appendxml_vbuf_hex(vbuf_t *vbuf, const char *name, const vbuf_t *value);

// ---- texts read back ---------------------------------------------------------------

// Appends UTF-8 text (as an XML parser or a JSON parser hands it out) as
// the bytes the writer meant: one byte per character when every character
// is at most U+00FF (writers that emit one character per byte, as
// character references or JSON escapes), else the text unchanged.
void persist_codepoints_to_bytes(const char *text, int len, vbuf_t *out);

#ifdef __cplusplus
}
#endif
