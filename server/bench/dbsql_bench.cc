// What the database layer adds to every statement before the server sees
// it: the masked copy written to the database log and the profiling log,
// and the generic quoting of a value.
#include <benchmark/benchmark.h>

#include <string>

#include "store/db.h"
#include "store/dbsql.h"

namespace {

// A route-log sized INSERT with a secret column, and a plain SELECT.
const std::string kInsert =
    "INSERT INTO routelog (msgid, connector, sourceaddr, destaddr, username, password, message, status) VALUES "
    "(1234567890123, 'smpp-out', '4915112345678', '4917698765432', 'bob', 'secret', "
    "'Your code is 123456. Do not share it with anyone, not even with us.', 1)";
const std::string kSelect = "SELECT userid, credits, route FROM zavuser WHERE username='bob' AND disabled=0";

void BM_Mask(benchmark::State &state, const std::string &sql) {
    vbuf_t out;
    vbuf_init0(&out);
    for (auto _ : state) {
        vbuf_init(&out);
        dbsql_append_masked(&out, sql.data(), static_cast<int>(sql.size()));
        benchmark::DoNotOptimize(out.ptr);
    }
    vbuf_freeptr(&out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sql.size()));
}
BENCHMARK_CAPTURE(BM_Mask, insert, kInsert);
BENCHMARK_CAPTURE(BM_Mask, select, kSelect);

void BM_QuoteGeneric(benchmark::State &state) {
    zrp_option_t *o = zrp_option_create_string(1, "It's a message with a \\ and 'quotes'", -1);
    vbuf_t out;
    vbuf_init0(&out);
    for (auto _ : state) {
        vbuf_init(&out);
        db_appendquoted(nullptr, &out, o, ZRP_TYPE_STRING);
        benchmark::DoNotOptimize(out.ptr);
    }
    vbuf_freeptr(&out);
    zrp_option_free(o);
}
BENCHMARK(BM_QuoteGeneric);

}  // namespace
