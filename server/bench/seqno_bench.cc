// Message ids as a submission takes them at the default window (a synced
// write of the id limit per id): each caller takes an id and then saves a
// message record under it with a synced write to another LevelDB database,
// as an accepted request does before it is answered.  One caller is one
// client submitting one request after the other; the threads are many
// connections at once.
//
// Every figure is wall-clock time: the synced writes spend their time
// waiting for the disk, which CPU time does not see.
#include <benchmark/benchmark.h>

#include <string>

#include "../tests/support/scratch_spool.h"
#include "store/ldb.h"
#include "store/seqno.h"

namespace {

leveldb_t *messages = nullptr;
zavtest::ScratchSpool *spool = nullptr;

void open_stores() {
    spool = new zavtest::ScratchSpool("seqno_bench");
    qe_seqno_init(nullptr, BACKEND_LEVELDB);
    messages = ldb_open("bench_messages");
}

void close_stores() {
    ldb_close(messages);
    messages = nullptr;
    qe_seqno_shutdown();
    delete spool;
    spool = nullptr;
}

void BM_IdThenSyncedSave(benchmark::State &state) {
    if (state.thread_index() == 0) open_stores();
    vbuf_t value;
    vbuf_init0(&value);
    vbuf_memset(&value, 'v', 300);
    for (auto _ : state) {
        int64_t id = 0;
        char text[SEQNO_TEXT_SIZE];
        if (xgetseqno(&id, text) != 0) {
            state.SkipWithError("no id");
            break;
        }
        const std::string key(text);
        ldb_update_record3(messages, key.data(), static_cast<int>(key.size()), &value, 1);
    }
    state.SetItemsProcessed(state.iterations());
    vbuf_freeptr(&value);
    if (state.thread_index() == 0) close_stores();
}
BENCHMARK(BM_IdThenSyncedSave)->Threads(1)->Threads(16)->Threads(64)->UseRealTime();

}  // namespace
