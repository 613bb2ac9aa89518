// Fuzz harness for the SQL text the database layer logs: any statement
// (values come from outside, quoted or not) is masked without reading past
// its end, masking only ever replaces literal contents (so text without a
// quote comes back unchanged), and the repeat check survives it too.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "store/dbsql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size heap copy, so that a read past the end is caught.
    auto *sql = static_cast<char *>(malloc(size > 0 ? size : 1));
    if (size > 0) memcpy(sql, data, size);
    vbuf_t out;
    vbuf_init0(&out);
    dbsql_append_masked(&out, sql, static_cast<int>(size));
    std::string in(sql, size);
    if (in.find_first_of("'\"") == std::string::npos &&
        std::string(vbuf_tostring(&out), vbuf_length(&out)) != in)
        abort();
    vbuf_freeptr(&out);
    dbsql_is_repeatable(sql, static_cast<int>(size));
    dbsql_is_secret_name(sql, static_cast<int>(size));
    dbsql_is_secret_keyword(sql, static_cast<int>(size));
    free(sql);
    return 0;
}
