// Queued changes through a store's LevelDB handle: changes per second and
// heap allocations per change, for the three ways the stores write (a put
// that waits, a put that does not, and a batch of puts and a deletion as a
// queue entry's save makes).  Values are queue-entry sized.
//
// Allocations are counted by replacing the global operator new in the
// program of this benchmark alone (the library's own allocations, LevelDB's
// included, go through it); the combined sanitizer program leaves the
// allocator to the sanitizer and reports no counts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <string>

#include "../tests/support/scratch_spool.h"
#include "store/ldb.h"
#include "store/ldbstore.h"

#ifndef ZAV_BENCH_COMBINED
// gcc matches the inlined replacements against the library's own pairs.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<uint64_t> g_news{0};
}  // namespace

void *operator new(std::size_t n) {
    g_news.fetch_add(1, std::memory_order_relaxed);
    if (void *p = malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return operator new(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    g_news.fetch_add(1, std::memory_order_relaxed);
    return malloc(n == 0 ? 1 : n);
}
void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, std::size_t) noexcept { free(p); }
void operator delete[](void *p, std::size_t) noexcept { free(p); }
#endif

namespace {

#ifndef ZAV_BENCH_COMBINED
uint64_t news() { return g_news.load(std::memory_order_relaxed); }
#else
uint64_t news() { return 0; }
#endif

// A scratch spool directory for the whole run.
zavtest::ScratchSpool spool("ldbstore_bench");

// Keys as the queue-entry store makes them; a fresh one per change.
void key_of(int64_t i, char (&out)[32], int &len) {
    len = snprintf(out, sizeof out, "qe:%016lld", static_cast<long long>(1000000000000000LL + i));
}

struct Value {
    explicit Value(int n) {
        vbuf_init0(&v);
        vbuf_memset(&v, 'v', n);
    }
    ~Value() { vbuf_freeptr(&v); }
    vbuf_t v;
};

void report(benchmark::State &state, uint64_t allocs, int64_t changes) {
    state.SetItemsProcessed(changes);
    state.counters["allocs/change"] =
        changes > 0 ? static_cast<double>(allocs) / static_cast<double>(changes) : 0.0;
}

// A put that waits for its write (a queue entry saved before it is
// answered).
void BM_LdbstorePut(benchmark::State &state) {
    ldbstore_t *s = ldbstore_open("bench_put");
    Value value(static_cast<int>(state.range(0)));
    int64_t i = 0;
    char k[32];
    int klen;
    const uint64_t before = news();
    for (auto _ : state) {
        key_of(i++, k, klen);
        ldbstore_put(s, k, klen, &value.v);
    }
    report(state, news() - before, i);
    ldbstore_close(s);
}
BENCHMARK(BM_LdbstorePut)->Arg(300)->Arg(2000)->UseRealTime();

// Puts that do not wait (route-log records), flushed every 256 so that the
// queue stays bounded; the flush is part of the cost.
void BM_LdbstorePutLater(benchmark::State &state) {
    ldbstore_t *s = ldbstore_open("bench_later");
    Value value(static_cast<int>(state.range(0)));
    int64_t i = 0;
    char k[32];
    int klen;
    const uint64_t before = news();
    for (auto _ : state) {
        key_of(i++, k, klen);
        ldbstore_put_later(s, k, klen, &value.v);
        if ((i & 255) == 0) ldbstore_flush(s);
    }
    ldbstore_flush(s);
    report(state, news() - before, i);
    ldbstore_close(s);
}
BENCHMARK(BM_LdbstorePutLater)->Arg(300)->UseRealTime();

// A batch as a queue entry's move makes: two puts and a deletion, waited
// for.  Counted per change (three per batch); the caller's own batch is
// built outside the count.
void BM_LdbstoreWrite(benchmark::State &state) {
    ldbstore_t *s = ldbstore_open("bench_write");
    Value value(300);
    leveldb_writebatch_t *b = leveldb_writebatch_create();
    int64_t i = 0;
    char k[32];
    int klen;
    uint64_t allocs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        leveldb_writebatch_clear(b);
        key_of(i, k, klen);
        leveldb_writebatch_put(b, k, klen, vbuf_tostring(&value.v), vbuf_length(&value.v));
        key_of(i + 1, k, klen);
        leveldb_writebatch_put(b, k, klen, vbuf_tostring(&value.v), vbuf_length(&value.v));
        key_of(i > 0 ? i - 1 : 0, k, klen);
        leveldb_writebatch_delete(b, k, klen);
        i += 2;
        state.ResumeTiming();
        const uint64_t before = news();
        ldbstore_write(s, b);
        allocs += news() - before;
    }
    report(state, allocs, state.iterations() * 3);
    leveldb_writebatch_destroy(b);
    ldbstore_close(s);
}
BENCHMARK(BM_LdbstoreWrite)->UseRealTime();

// Waited puts from several threads: the batches they share.
void BM_LdbstorePutThreads(benchmark::State &state) {
    static ldbstore_t *s;
    if (state.thread_index() == 0) s = ldbstore_open("bench_threads");
    Value value(300);
    int64_t i = static_cast<int64_t>(state.thread_index()) << 40;
    char k[32];
    int klen;
    for (auto _ : state) {
        key_of(i++, k, klen);
        ldbstore_put(s, k, klen, &value.v);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        ldbstore_close(s);
        s = nullptr;
    }
}
BENCHMARK(BM_LdbstorePutThreads)->Threads(4)->UseRealTime();

}  // namespace
