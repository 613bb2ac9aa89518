// WSP values and WAP push messages (Service Indication and Service Loading).
//
// The value writers append WSP encodings (Short-integer, Long-integer,
// uintvar, Value-length, Text-string, Quoted-string, parameter values) to a
// vbuf_t; the MMS encapsulation and the WBXML compiler write their PDUs
// with them.  wap_decode_varint is the one reader here: it is bounded by
// the end of the data it is applied to, so that a peer's uintvar never
// takes a caller past its buffer.
//
// A push is described by a wapdata_t (push id, SI or SL, action, texts and
// the URL); wsp_buildheader_push writes the header part of a WSP Push PDU,
// wap_builddata_push the WBXML body of an SI or SL, wap_composepush both.
// The connector engine's automatic WAP conversion and the PAP interface
// are the callers.
//
// Pure functions on the caller's buffers: safe from any thread, no locks.
// The writers do not fail (a buffer out of memory keeps what it had); the
// reader returns -1 for a truncated or oversized uintvar.  The header and
// body builders log one DEBUG2 line each.
#pragma once

#include <stdint.h>

#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Push types (wapdata_t.pushtype).
#define WAP_PUSHTYPE_SI 5
#define WAP_PUSHTYPE_SL 6
#define WAP_PUSHTYPE_MMS 39321

// Character sets of a push as IANA MIBenum.
#define WAP_MIBENUM_LATIN1 4
#define WAP_MIBENUM_UTF8 106

// A uintvar is at most five octets and stays below 2^32.
#define WAP_UINTVAR_MAXOCTETS 5

typedef struct wapdata_t {
    int id;           // push id; its low octet is the WSP transaction id
    int pushtype;     // WAP_PUSHTYPE_*
    int action;       // SI/SL action attribute token; -1 none
    int charset;      // MIBenum of the texts
    char *si_desc;    // owned, may be null
    char *si_created; // owned, may be null
    char *si_expires; // owned, may be null
    char *si_id;      // owned, may be null
    vbuf_t href;      // the URL pushed
} wapdata_t;

// ---- value writers --------------------------------------------------------

// value must stay below 128.
void wap_encode_short_integer(vbuf_t *vbuf, int value);
void wap_encode_short_length(vbuf_t *vbuf, int value);
void wap_encode_long_integer(vbuf_t *vbuf, uint64_t value);
void wap_encode_uintvar_integer(vbuf_t *vbuf, uint32_t value);
void wap_encode_value_length(vbuf_t *vbuf, uint32_t value);
// len < 0: strlen(str); a null str is an empty text.
void wap_encode_text_string(vbuf_t *vbuf, const char *str, int len);
void wap_encode_quoted_string(vbuf_t *vbuf, const char *str, int len);
void wap_encode_parameter_value_empty(vbuf_t *vbuf);
void wap_encode_parameter_value_text_value(vbuf_t *vbuf, const char *str, int len);
void wap_encode_parameter_value_integer_value(vbuf_t *vbuf, uint64_t value);

// ---- octet routines -------------------------------------------------------

// Writes value big-endian in the fewest octets (at least one) to varbuf,
// which must hold 8; returns the number written.
int wap_encode_multibyte(uint64_t value, unsigned char *varbuf);
// Reads the uintvar at *varbufp, which must lie before end.  On success
// returns the value (0 .. 2^32-1) and moves *varbufp past it.  Returns -1
// and leaves *varbufp alone when the uintvar runs to end without its last
// octet, takes more than five octets or reaches 2^32.
int64_t wap_decode_varint(const unsigned char **varbufp, const unsigned char *end);
// A date text as WBXML OPAQUE: its digits in pairs, trailing zero octets
// dropped.  wap_addopaque writes nothing for a null text.
void wap_addopaque2(vbuf_t *vbuf, const char *data, int len);
void wap_addopaque(vbuf_t *vbuf, const char *data);
// The href attribute of an SI (base 0x0B) or SL (base 0x08); nothing for a
// null or empty URL.
void wap_appendhref(vbuf_t *vbuf, const vbuf_t *url, int base);

// ---- push composition -----------------------------------------------------

// Null when the heap is exhausted.  wapdata_free ignores null.
wapdata_t *wapdata_create(void);
// charset 32 (UTF-8 character code) gives MIBenum 106, any other 4.
wapdata_t *wapdata_create2(int charset);
void wapdata_free(wapdata_t *obj);

// contentName (NUL-terminated) wins over the well-known number contentType;
// ctparams and headers are ctparamno and headerno octets already encoded
// (null when the count is 0).
void wsp_buildheader_push(vbuf_t *vbuf, int id, int contentType, const char *contentName,
                          int ctparamno, const unsigned char *ctparams, int headerno,
                          const unsigned char *headers);
// publicid 5 writes an SI, 6 an SL; wapversion is the WBXML version octet.
void wap_builddata_push(vbuf_t *vbuf, int wapversion, int publicid, const wapdata_t *wapdata);
// Header and body for the record's push type.
void wap_composepush(vbuf_t *vbuf, const wapdata_t *wapdata);

// The push a text holding a web address becomes on a connector with
// AUTOWAPPUSH_IN: a Service Indication for url with description as its
// text, in the character set of charcode (32: UTF-8, else ISO-8859-1),
// behind a WSP push header of content type 46 with the low octet of id as
// transaction id.  Appended to out; 0, or -1 when the heap is exhausted.
int wap_push_si(const char *url, const char *description, int charcode, int64_t id, vbuf_t *out);
// Hands wap_push_si to the connector engine.  Once at start-up.
void wap_install(void);

#ifdef __cplusplus
}
#endif
