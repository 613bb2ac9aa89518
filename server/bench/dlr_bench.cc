// Delivery-report store through LevelDB: a pending report is created (and
// written) when a message is accepted and removed at its final status.  One
// iteration is dlr_add of a new message plus the take and drop of its
// record after a final status; items/s counts the save and the remove.
// Wall-clock time, from 1 and 8 connector threads.
#include <benchmark/benchmark.h>

#include "../tests/support/model_typical.h"
#include "../tests/support/scratch_spool.h"
#include "store/dlr.h"
#include "store/dlr_db.h"
#include "store/ldb.h"

namespace {

struct Store {
    Store() : spool("dlr_bench") {
        dlr_db_setbackend(BACKEND_LEVELDB);
        ok = dlr_init() == 0;
    }
    ~Store() { dlr_shutdown(); }
    zavtest::ScratchSpool spool;
    bool ok = false;
};
// Opened at the first benchmark, after every static constructor.
Store &store() {
    static Store s;
    return s;
}

void BM_DlrAddRemove(benchmark::State &state) {
    if (!store().ok) {
        state.SkipWithError("the store did not open");
        return;
    }
    QE *qe = qe_create_at(1700000000);
    int64_t base = (int64_t{state.thread_index()} + 1) * 1000000000000LL;
    zavtest::model_typical_qe(qe, base);
    int64_t n = 0;
    for (auto _ : state) {
        qe_option_addint64(qe, ZRP_KEY_ID, base + n++);
        dlr_add(nullptr, qe, 1);
        dlr_t *d = dlr_extractbyqe(qe);
        if (d == nullptr) {
            state.SkipWithError("no record");
            break;
        }
        dlr_keepifneeded(d, ZRP_STATUS_DELIVERED);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    qe_free0(qe);
}
BENCHMARK(BM_DlrAddRemove)->Threads(1)->Threads(8)->UseRealTime();

// Only the creation and its write: the store grows by one record per item.
void BM_DlrAdd(benchmark::State &state) {
    if (!store().ok) {
        state.SkipWithError("the store did not open");
        return;
    }
    QE *qe = qe_create_at(1700000000);
    int64_t base = (int64_t{state.thread_index()} + 1) * 1000000000000LL + 500000000000LL;
    zavtest::model_typical_qe(qe, base);
    int64_t n = 0;
    for (auto _ : state) {
        qe_option_addint64(qe, ZRP_KEY_ID, base + n++);
        dlr_add(nullptr, qe, 1);
    }
    state.SetItemsProcessed(state.iterations());
    qe_free0(qe);
}
BENCHMARK(BM_DlrAdd)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
