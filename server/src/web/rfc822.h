// RFC 822 header blocks and the RFC 822 date, shared by the HTTP layer and
// the mail code.
//
// A header block is a pbuf_t of rfc822_headerfield_t that owns (and frees)
// its fields, in the order they were read.  rfc822_readheaders reads one
// block from a buffered connection up to the empty line: continuation
// lines (starting with white space) are appended to the previous field as
// they are, each field is split at its first colon and the blanks after
// it.  rfc822_parseheaders does the same on bytes already in memory.
//
// Limits: a block is never read past RFC822_MAXBLOCK bytes; a longer one
// fails like a read error, so a peer cannot make the reader grow without
// end.
//
// Thread-safety: a list belongs to one thread at a time; the functions keep
// no state.  Failure: the readers return null and keep no partial list.
#pragma once

#include "base/io.h"
#include "base/pbuf.h"
#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Bytes of header lines one block may hold, line ends not counted.
#define RFC822_MAXBLOCK (256 * 1024)

typedef struct rfc822_headerfield_t {
    char *key;    // owned
    char *value;  // owned, never null
} rfc822_headerfield_t;

// Frees a field (null ignored); the element free function of header lists.
void rfc822_headerfield_free(void *field);
// Appends a copy of key and value (null value: empty), making the list
// (room 4, freeing its fields) when *list is null.  0, or -1 when memory
// runs out.
int rfc822_addfield(pbuf_t **list, const char *key, const char *value);
// Reads a header block up to (and including) a line shorter than two
// characters, with the connection's deadline.  The list (possibly empty),
// or null on a read error, a time-out or a block over RFC822_MAXBLOCK.
pbuf_t *rfc822_readheaders(BUFF *fb, const deadline_t *deadline);
// The same on `len` bytes of lines ending in LF (CR before it dropped);
// the block ends at the first short line or at the end of the bytes.
pbuf_t *rfc822_parseheaders(const char *text, int len);
// The first field whose key equals name ignoring case; null for a null
// list or name.
rfc822_headerfield_t *rfc822_findheader(const pbuf_t *list, const char *name);
// As rfc822_findheader, but a null or empty name matches the first field.
rfc822_headerfield_t *rfc822_findheaderornull(const pbuf_t *list, const char *name);
// Appends the current date (time offset included) in Universal Time:
// "Tue, 05 Mar 2024 09:07:03 GMT".
void smtp_append_date(vbuf_t *v);
// The same for a given second.
void rfc822_append_date(vbuf_t *v, time_t secs);

#ifdef __cplusplus
}
#endif
