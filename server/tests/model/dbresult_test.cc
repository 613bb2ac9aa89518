// Database result sets: walking the rows and freeing everything.
#include "model/dbresult.h"

#include <gtest/gtest.h>

namespace {

dbresult_t *two_by_two() {
    dbresult_t *r = dbresult_create();
    r->nfields = 2;
    r->nrows = 2;
    r->rows = static_cast<dbrow_t *>(oqa_calloc(2, sizeof(dbrow_t)));
    for (int i = 0; i < 2; i++) {
        r->rows[i] = static_cast<vbuf_t **>(oqa_calloc(2, sizeof(vbuf_t *)));
        r->rows[i][0] = vbuf_createbuf(i == 0 ? "alice" : "bob");
        // Column 1 of row 1 stays null: SQL NULL.
        if (i == 0) r->rows[i][1] = vbuf_createbuf("12.5");
    }
    r->colnames = pbuf_create(2, 0, nullptr);
    pbuf_append(r->colnames, xstrdup("username"));
    pbuf_append(r->colnames, xstrdup("credits"));
    return r;
}

TEST(DbResult, RowsInOrderThenNull) {
    dbresult_t *r = two_by_two();
    dbrow_t row = dbresult_fetchrow(r);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(vbuf_tostring(row[0]), "alice");
    EXPECT_STREQ(vbuf_tostring(row[1]), "12.5");
    row = dbresult_fetchrow(r);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(vbuf_tostring(row[0]), "bob");
    EXPECT_EQ(row[1], nullptr);
    EXPECT_EQ(dbresult_fetchrow(r), nullptr);
    EXPECT_EQ(dbresult_fetchrow(r), nullptr);
    dbresult_free(r);  // ASan: every buffer, row and name is released
}

TEST(DbResult, EmptyAndNullSets) {
    dbresult_t *r = dbresult_create();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nrows, 0);
    EXPECT_EQ(r->lastid, 0);
    EXPECT_EQ(dbresult_fetchrow(r), nullptr);
    r->nrows = 3;  // claimed rows without an array are never read
    EXPECT_EQ(dbresult_fetchrow(r), nullptr);
    r->nrows = 0;
    dbresult_free(r);
    EXPECT_EQ(dbresult_fetchrow(nullptr), nullptr);
    dbresult_free(nullptr);
}

}  // namespace
