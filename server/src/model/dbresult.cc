// Database result sets.
#include "model/dbresult.h"

#include "base/log.h"

extern "C" {

dbresult_t *dbresult_create(void) {
    auto *r = static_cast<dbresult_t *>(oqa_calloc(1, sizeof(dbresult_t)));
    // Zeroed counts and pointers make an empty set that fetching and freeing accept; affected
    // differs because 0 is a real count.
    if (r != nullptr) r->affected = -1;
    return r;
}

dbrow_t dbresult_fetchrow(dbresult_t *r) {
    if (r == nullptr || r->rows == nullptr || r->currow < 0 || r->currow >= r->nrows) {
        return nullptr;
    }
    // The cursor moves after the read: with 2 rows the calls give rows 0 and 1, then null.
    return r->rows[r->currow++];
}

void dbresult_free(dbresult_t *r) {
    if (r == nullptr) return;
    xlog(XLOG_DEBUG2, "%s: enter for %d rows\n", __func__, r->nrows);
    if (r->rows != nullptr) {
        for (int i = 0; i < r->nrows; i++) {
            dbrow_t row = r->rows[i];
            // A null row has no fields to walk.
            if (row == nullptr) continue;
            for (int f = 0; f < r->nfields; f++) vbuf_destroy(row[f]);
            oqa_free(row);
        }
        oqa_free(r->rows);
    }
    pbuf_free(r->colnames);
    oqa_free(r);
}

}  // extern "C"
