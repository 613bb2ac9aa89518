// Column descriptions of the SQL log tables "CONNECTORLOG" and "FILTERLOG".
//
// The connector log writer builds its INSERT statements from these lists: a
// table's columns are option keys of the keyword table with the value type
// the column holds.  The descriptions are constant data, so any thread may
// read them at any time.
#pragma once

#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zrp_colinfo_t {
    int key;               // option key; 0 ends a list
    zrp_type_t valuetype;
} zrp_colinfo_t;

typedef struct tableinfo_t {
    const char *name;
    const char *idname;             // the table's id column
    const zrp_colinfo_t *dbcols;    // ended by key 0
} tableinfo_t;

// By table name ignoring case; null when unknown or for null.
const tableinfo_t *tableinfo_find(const char *name);
// The column of an option key; null for a null table or an unknown key.
const zrp_colinfo_t *tableinfo_findcol(const tableinfo_t *ti, int key);

#ifdef __cplusplus
}
#endif
