// LevelDB save and load rates through the ldb layer, with queue-entry
// sized values: the message store writes one record per queued message and
// reads them all back at start-up.
//
// Every figure is wall-clock time: a synced save spends its time waiting
// for the disk, which CPU time does not see.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "../tests/support/scratch_spool.h"
#include "store/ldb.h"

namespace {

// A scratch spool directory for the whole run.
zavtest::ScratchSpool spool("ldb_bench");

std::string key_of(int64_t i) { return std::to_string(1000000000000000LL + i); }

void BM_Save(benchmark::State &state) {
    leveldb_t *db = ldb_open("bench_save");
    vbuf_t value;
    vbuf_init0(&value);
    vbuf_memset(&value, 'v', static_cast<int>(state.range(0)));
    int64_t i = 0;
    for (auto _ : state) {
        std::string k = key_of(i++);
        ldb_update_record2(db, k.data(), static_cast<int>(k.size()), &value);
    }
    state.SetItemsProcessed(state.iterations());
    vbuf_freeptr(&value);
    ldb_close(db);
}
BENCHMARK(BM_Save)->Arg(300)->Arg(2000)->UseRealTime();

// The message-id limit write: synced, once per id with the default window.
void BM_SaveSynced(benchmark::State &state) {
    leveldb_t *db = ldb_open("bench_sync");
    vbuf_t value;
    vbuf_init0(&value);
    int64_t i = 0;
    for (auto _ : state) {
        vbuf_init(&value);
        vbuf_appendint64(&value, i++);
        ldb_update_record3(db, "seqno", 5, &value, 1);
    }
    state.SetItemsProcessed(state.iterations());
    vbuf_freeptr(&value);
    ldb_close(db);
}
BENCHMARK(BM_SaveSynced)->UseRealTime();

void BM_Load(benchmark::State &state) {
    leveldb_t *db = ldb_open("bench_load");
    vbuf_t value;
    vbuf_init0(&value);
    vbuf_memset(&value, 'v', 300);
    const int n = static_cast<int>(state.range(0));
    for (int i = 0; i < n; ++i) {
        std::string k = key_of(i);
        ldb_update_record2(db, k.data(), static_cast<int>(k.size()), &value);
    }
    for (auto _ : state) {
        int count = ldb_foreach(db, [](const char *, int, const char *v, int vl, time_t, void *) {
            benchmark::DoNotOptimize(v);
            benchmark::DoNotOptimize(vl);
            return 0;
        }, nullptr);
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations() * n);
    vbuf_freeptr(&value);
    ldb_close(db);
}
BENCHMARK(BM_Load)->Arg(10000)->UseRealTime();

void BM_Read(benchmark::State &state) {
    leveldb_t *db = ldb_open("bench_read");
    vbuf_t value, out;
    vbuf_init0(&value);
    vbuf_init0(&out);
    vbuf_memset(&value, 'v', 300);
    for (int i = 0; i < 10000; ++i) {
        std::string k = key_of(i);
        ldb_update_record2(db, k.data(), static_cast<int>(k.size()), &value);
    }
    int64_t i = 0;
    for (auto _ : state) {
        std::string k = key_of(i++ % 10000);
        ldb_read_vbuf2(db, k.data(), static_cast<int>(k.size()), &out);
    }
    state.SetItemsProcessed(state.iterations());
    vbuf_freeptr(&value);
    vbuf_freeptr(&out);
    ldb_close(db);
}
BENCHMARK(BM_Read)->UseRealTime();

}  // namespace
