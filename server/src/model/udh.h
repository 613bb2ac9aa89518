// User data header of a short message (GSM 03.40 / 3GPP TS 23.040).
//
// A header is a length octet UDHL and information elements (IEI, IEDL, data).
// The gateway keeps it in a udh_t: the concatenation values and application
// ports as plain numbers (the engine reads and changes them; they are also
// the options CONCATSMSREF, CONCATSMSSEQ, CONCATSMSMAX, SOURCEPORT and
// DESTPORT of a queue entry), the national language shift tables, and every
// other element as opaque bytes in the order met.  udh_parse reads a binary
// header, udh_generate writes it again; the CDMA form carries only the ports
// in the first four bytes of the first part.
//
// Callers: the queue entry, the TPDU codec, the drivers, the split and merge
// of concatenated messages.  A header has no lock; its owner (the queue
// entry) guards it.  Parsing takes bytes straight from the network: it never
// reads beyond maxlen and rejects truncated, over-long and inconsistent
// headers.  On any parse error the header passed in is freed and null is
// returned, so always take the result in place of the old pointer.
#pragma once

#include "base/pbuf.h"
#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Flag bit: write the concatenation element even for a message of one part.
#define UDH_FLAG_FORCE_CONCAT 0x1

// Element types the parser and generator handle themselves.
#define UDH_IEI_CONCAT8 0
#define UDH_IEI_PORT8 4
#define UDH_IEI_PORT16 5
#define UDH_IEI_CONCAT16 8
#define UDH_IEI_SINGLE_SHIFT 36
#define UDH_IEI_LOCKING_SHIFT 37

typedef struct udhfield_t {
    int type;     // the IEI
    vbuf_t data;  // the element's data octets
} udhfield_t;

typedef struct udh_t {
    int concatref;   // -1 = none
    int concatmax;   // -1 = none
    int concatseq;   // -1 = none
    int port_tag;    // 4 (8-bit ports) or 5 (16-bit ports)
    int sourceport;  // -1 = none
    int destport;    // -1 = none
    pbuf_t *fields;  // udhfield_t*, owned; null when there are none
    int flags;       // UDH_FLAG_FORCE_CONCAT
    unsigned char locking_table;  // IEI 37; 0 = none
    unsigned char shift_table;    // IEI 36; 0 = none
} udh_t;

udh_t *udh_create(int flags);
udh_t *udh_duplicate(const udh_t *udh);
void udh_free(udh_t *udh);

// Parses the header at buf (maxlen bytes available) into udh, or into a new
// header when udh is null.  A reused header loses its kept elements; its
// concatenation values, ports and shift tables stay unless the parsed header
// sets them.  *xlen (when xlen is given) receives UDHL + 1, or 0 when nothing
// was parsed.  On error udh is freed and the result is null.
udh_t *udh_parse(udh_t *udh, const char *buf, int *xlen, int maxlen);
// Replaces dest's content with the binary header (at most 256 bytes); a null
// header or one with nothing to write gives an empty buffer.  An element
// that does not fit whole into 256 bytes is left out.  Returns the length.
int udh_generate(const udh_t *udh, vbuf_t *dest);
// The header as upper-case hex text in dest (replacing its content); returns
// its length in characters.
int udh_generatehex(const udh_t *udh, vbuf_t *dest);
// The generated header's length in bytes, UDHL included (0 for null).
int udh_length(const udh_t *udh);

// CDMA form: source port then destination port, big-endian, on part 1 only.
// udh_generate_cdma sets a concatmax or concatseq of -1 to 1 in the header.
int udh_generate_cdma(udh_t *udh, vbuf_t *dest);
// Needs maxlen > 3 and a header; otherwise frees the header (when given)
// and returns null.  *xlen becomes 4 when the ports were read, else 0.
udh_t *udh_parse_cdma(udh_t *udh, const char *buf, int *xlen, int maxlen);

// Elements; udhfield_free is the free policy of udh_t.fields.
udhfield_t *udhfield_create(int type, const char *data, int len);
void udhfield_free(void *field);

#ifdef __cplusplus
}
#endif
