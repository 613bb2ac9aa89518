// Byte mapping tables: one table for incoming and one for outgoing text,
// loaded from a mapping file (connector setting MAPPING).
//
// The file is read with the configuration-file line reader.  A section opens
// with "IN <" or "OUT <" and closes with ">"; inside, each line holds a
// source and a destination, each written as comma-separated hex byte values
// (at most two digits each, e.g. 41,42) and/or a double-quoted literal run
// ("C"), which ends the side.  The destination may be empty ("") to remove
// the matched bytes.  Applying a table walks the text; at each position the
// entries are tried in file order and the first whose source bytes all lie
// inside the text and match wins: its destination is written and the walk
// moves past the match; otherwise one byte is copied.
//
// Callers: the connector engine (message texts and keywords), the connector
// loader (mapping_load at configuration load).
//
// Thread-safety: a loaded mapping is read-only; mapping_apply may run from
// several threads at once.
//
// Failure: mapping_load gives null for a null name, a file that cannot be
// read, a bad line (reported with its row by the line reader), a bad hex
// value (ERROR "mapping_parse: Invalid hex value: ...") or a section left
// open (ERROR "... seems to be missing a final '>'").  mapping_apply gives
// -1 with dest untouched when the mapping is null or has no table for the
// direction.
#pragma once

#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum mappingtype_t {
    MAPPINGTYPE_NONE = 0,
    MAPPINGTYPE_IN = 1,
    MAPPINGTYPE_OUT = 2
} mappingtype_t;

typedef struct mappingentry_t {
    char *in;    // bytes to look for
    int inlen;   // at least 1
    char *out;   // bytes to write instead; null when outlen is 0
    int outlen;  // 0 or more
} mappingentry_t;

typedef struct mapping_t {
    mappingentry_t **in;   // incoming table in file order; null without an IN section
    int inentries;
    mappingentry_t **out;  // outgoing table in file order; null without an OUT section
    int outentries;
    // Lookup index private to this module (built by mapping_load): per table
    // and first byte, the entries that can match there, in file order.
    void *index;
} mapping_t;

// Relative names are taken under the base directory.  The caller frees the
// result with mapping_free.
mapping_t *mapping_load(const char *filename);
void mapping_free(mapping_t *m);
// 1 when the mapping has a table for that direction.
int mapping_for(const mapping_t *m, mappingtype_t type);
// Appends the mapped text to dest and returns dest's length; -1 (dest
// untouched) when the mapping is null or has no table for the direction.
int mapping_apply(const mapping_t *m, mappingtype_t type, const vbuf_t *src, vbuf_t *dest);

#ifdef __cplusplus
}
#endif
