// Queue entries: creation and release with the options a typical submitted
// message carries, the fixed-order visit the stores make, and the queue
// order comparison the sorted queues call on every insert.
#include <benchmark/benchmark.h>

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

}  // namespace
