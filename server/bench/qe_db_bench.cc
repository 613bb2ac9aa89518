// Queue-entry store through LevelDB: every queued message is saved once and
// removed at its final state, from any number of connector threads.  One
// iteration is one save plus one remove of a typical entry; items/s counts
// both.  Wall-clock time, so the 8-thread figure is the store's throughput.
#include <benchmark/benchmark.h>

#include "../tests/support/model_typical.h"
#include "../tests/support/scratch_spool.h"
#include "store/ldb.h"
#include "store/qe_db.h"

namespace {

// One open store in a scratch spool for the whole run.
struct Store {
    Store() : spool("qe_db_bench") {
        qe_db_setbackend(BACKEND_LEVELDB);
        ok = qe_db_init() == 0;
    }
    ~Store() { qe_db_shutdown(); }
    zavtest::ScratchSpool spool;
    bool ok = false;
};
// Opened at the first benchmark, after every static constructor.
Store &store() {
    static Store s;
    return s;
}

void run(benchmark::State &state, bool remove) {
    if (!store().ok) {
        state.SkipWithError("the store did not open");
        return;
    }
    QE *qe = qe_create_at(1700000000);
    int64_t base = (int64_t{state.thread_index()} + 1) * 1000000000000LL + (remove ? 0 : 500000000000LL);
    zavtest::model_typical_qe(qe, base);
    vbuf_t buffer;  // a connector thread's reusable encoding buffer
    vbuf_init3(&buffer, 4096, 0);
    int64_t n = 0;
    for (auto _ : state) {
        qe_option_addint64(qe, ZRP_KEY_ID, base + n++);
        if (qe_db_save(nullptr, qe, &buffer) != 0) state.SkipWithError("save failed");
        if (remove && qe_db_remove(qe) != 0) state.SkipWithError("remove failed");
    }
    state.SetItemsProcessed(state.iterations() * (remove ? 2 : 1));
    vbuf_freeptr(&buffer);
    qe_free0(qe);
}

void BM_QeSaveRemove(benchmark::State &state) { run(state, true); }
BENCHMARK(BM_QeSaveRemove)->Threads(1)->Threads(8)->UseRealTime();

void BM_QeSave(benchmark::State &state) { run(state, false); }
BENCHMARK(BM_QeSave)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
