// A database result set as the database drivers hand it to their callers.
//
// The MySQL driver and the plugin database driver fill it: the insert id,
// the rows an UPDATE found (MySQL only), the column names and every row as an array of nfields text buffers, where
// a null buffer stands for SQL NULL.  Callers walk the rows with
// dbresult_fetchrow and free the whole set with dbresult_free.  No lock; one
// thread uses a result at a time.
#pragma once

#include <stdint.h>

#include "base/pbuf.h"
#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// One row: nfields heap buffers (vbuf_destroy), null for SQL NULL.
typedef vbuf_t **dbrow_t;

typedef struct dbresult_t {
    int64_t lastid;     // the last inserted id
    int currow;         // cursor of dbresult_fetchrow
    int err;
    int nfields;
    int nrows;
    dbrow_t *rows;      // nrows rows, heap (oqa_malloc), each owned
    pbuf_t *colnames;   // column names (char*, owned)
    void *rs;           // the driver's own result handle, not freed here
    int64_t affected;   // rows a statement without result set found; -1 unknown
} dbresult_t;

// All zero but affected (-1).  Null only when memory runs out.
dbresult_t *dbresult_create(void);
// The row at the cursor, advancing it; null at the end, for a null set or
// one without rows.  The row stays owned by the set.
dbrow_t dbresult_fetchrow(dbresult_t *r);
// Frees every row's buffers, the rows, the column names and the record.
void dbresult_free(dbresult_t *r);

#ifdef __cplusplus
}
#endif
