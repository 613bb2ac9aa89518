// Queue entries: creation and release with the options a typical submitted
// message carries, the fixed-order visit the stores make, and the queue
// order comparison the sorted queues call on every insert.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <vector>

#include "model/qe.h"

#include "../tests/support/model_typical.h"

namespace {

void BM_QeCreateFree(benchmark::State &state) {
    int64_t id = 1;
    for (auto _ : state) {
        QE *qe = qe_create_at2(1700000000, 0);
        zavtest::model_typical_qe(qe, id++);
        benchmark::DoNotOptimize(qe);
        qe_free0(qe);
    }
}
BENCHMARK(BM_QeCreateFree);

void count(zrp_option_t *, void *arg) { ++*static_cast<int *>(arg); }

void BM_QeForeachOption(benchmark::State &state) {
    QE *qe = qe_create_at2(1700000000, 0);
    zavtest::model_typical_qe(qe, 1);
    for (auto _ : state) {
        int n = 0;
        qe_foreach_option(qe, count, &n);
        benchmark::DoNotOptimize(n);
    }
    qe_free0(qe);
}
BENCHMARK(BM_QeForeachOption);

void BM_QueueCompare(benchmark::State &state) {
    QE *a = qe_create_at2(1700000000, 10);
    QE *b = qe_create_at2(1700000000, 10);
    zavtest::model_typical_qe(a, 1);
    zavtest::model_typical_qe(b, 2);
    for (auto _ : state) benchmark::DoNotOptimize(queuecompare(a, b));
    qe_free0(a);
    qe_free0(b);
}
BENCHMARK(BM_QueueCompare);

// The entry as the SMPP intake queues it: create, fill, free.
void BM_QeSmppCreateFree(benchmark::State &state) {
    int64_t id = 1;
    for (auto _ : state) {
        QE *qe = zavtest::model_smpp_qe(id++);
        benchmark::DoNotOptimize(qe);
        qe_free0(qe);
    }
}
BENCHMARK(BM_QeSmppCreateFree);

// What the engine does on every pass through a queue: read integer and text
// options, and set a few.
void BM_QeOptionGetSet(benchmark::State &state) {
    QE *qe = zavtest::model_smpp_qe(1);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qe_option_getint(qe, ZRP_KEY_QPRIORITY, 3));
        benchmark::DoNotOptimize(qe_option_getint(qe, ZRP_KEY_DLR, 0));
        benchmark::DoNotOptimize(qe_option_get(qe, ZRP_KEY_DESTADDR));
        benchmark::DoNotOptimize(qe_option_get(qe, ZRP_KEY_CONNECTOR));
        benchmark::DoNotOptimize(qe_option_get(qe, ZRP_KEY_DLR));
        qe_option_replaceint(qe, ZRP_KEY_STATUS, 2 + (i & 1));
        qe_option_replace(qe, ZRP_KEY_SMSCID, (i & 1) != 0 ? "4f2a9c01" : "4f2a9c02");
        ++i;
    }
    qe_free0(qe);
}
BENCHMARK(BM_QeOptionGetSet);

std::atomic<size_t> g_requested{0};
int count_request(size_t size) {
    g_requested.fetch_add(size, std::memory_order_relaxed);
    return 0;
}

// Memory of one queued entry, averaged over 10,000 live entries: the heap in
// use as the allocator sees it (chunk headers and rounding included), and
// the sum of every request made while building one (struct included; a
// block grown or freed again counts too, so it is an upper bound: the model
// tests measure the exact figure under the sanitizer).
void BM_QeSmppEntryBytes(benchmark::State &state) {
    constexpr int kEntries = 10000;
    double requested = 0, in_use = 0;
    for (auto _ : state) {
        std::vector<QE *> entries;
        entries.reserve(kEntries);
        const size_t before_heap = mallinfo2().uordblks;
        g_requested.store(0);
        oqa_set_failure_hook(count_request);
        for (int i = 0; i < kEntries; ++i) entries.push_back(zavtest::model_smpp_qe(i + 1));
        oqa_set_failure_hook(nullptr);
        const size_t after_heap = mallinfo2().uordblks;
        requested = static_cast<double>(g_requested.load()) / kEntries;
        in_use = static_cast<double>(after_heap - before_heap) / kEntries;
        for (QE *qe : entries) qe_free0(qe);
    }
    state.counters["sizeof_QE"] = static_cast<double>(sizeof(QE));
    state.counters["requested_sum_B"] = requested;
    state.counters["heap_in_use_B"] = in_use;
}
BENCHMARK(BM_QeSmppEntryBytes)->Iterations(3);

}  // namespace
