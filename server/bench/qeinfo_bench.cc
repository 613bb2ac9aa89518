// The route log's LevelDB store as the road drives it: per message a new
// record (queued), a status from the sending side and one from its
// receipt, with a trim once a "second" that keeps the newest records.
// Messages per second, the applier's and the trim's work included (the
// store is settled before the clock stops).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include "../tests/support/scratch_spool.h"
#include "model/qe.h"
#include "store/ldb.h"
#include "store/qeinfo_leveldb.h"

namespace {

// range(0): the records kept (the trim's maximum); range(1): messages
// per trim.
void BM_QeinfoMessageLife(benchmark::State &state) {
    zavtest::ScratchSpool spool("qeinfo_bench");  // a fresh one per run of a case
    if (qeinfo_leveldb_init() != 0) {
        state.SkipWithError("qeinfo_leveldb_init failed");
        return;
    }
    const auto maximum = static_cast<unsigned int>(state.range(0));
    const int64_t per_trim = state.range(1);
    QE *qe = qe_create_at(1700000000);
    qe_option_addtime(qe, ZRP_KEY_STARTSECS, 1700000000);
    qe_option_add(qe, ZRP_KEY_USERNAME, "bench");
    int64_t n = 0;
    time_t now = 1;
    for (auto _ : state) {
        snprintf(qe->id_s, sizeof qe->id_s, "%lld", static_cast<long long>(500000000 + n));
        qeinfo_leveldb_update(qe, ZRP_STATUS_QUEUED);
        qeinfo_leveldb_update(qe, ZRP_STATUS_RELAYED);
        qeinfo_leveldb_set_status(qe->id_s, ZRP_STATUS_DELIVERED);
        if (++n % per_trim == 0) qeinfo_leveldb_trim(maximum, now++);
    }
    benchmark::DoNotOptimize(qeinfo_leveldb_count());
    state.SetItemsProcessed(n);
    qe_free0(qe);
    qeinfo_leveldb_shutdown();
}
BENCHMARK(BM_QeinfoMessageLife)->Args({20000, 1000})->Args({100000, 5000})->UseRealTime();

}  // namespace
