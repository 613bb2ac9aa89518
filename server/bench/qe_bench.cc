// Queue entries: creation and release with the options a typical submitted
// message carries, the fixed-order visit the stores make, and the queue
// order comparison the sorted queues call on every insert.
#include <benchmark/benchmark.h>

#include "model/qe.h"

namespace {

void fill(QE *qe, int64_t id) {
    qe_option_addint64(qe, ZRP_KEY_ID, id);
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4917012345678");
    qe_option_add(qe, ZRP_KEY_DESTADDR, "4915198765432");
    qe_option_add(qe, ZRP_KEY_MESSAGE, "Your code is 123456. It expires in 10 minutes.");
    qe_option_addint(qe, ZRP_KEY_DLR, 1);
    qe_option_addint(qe, ZRP_KEY_VP, 3600);
    qe_option_add(qe, ZRP_KEY_USERNAME, "bench");
    qe_option_add(qe, ZRP_KEY_CONNECTOR, "smpp-in");
    qe_option_addtime(qe, ZRP_KEY_STARTSECS, 1700000000);
    qe_option_add(qe, ZRP_KEY_REMOTEIP, "192.0.2.10");
    qe_option_add(qe, ZRP_KEY_MESSAGEIDIN, "abc-123");
    qe_option_addint(qe, ZRP_KEY_DESTPORT, 2948);
}

void BM_QeCreateFree(benchmark::State &state) {
    int64_t id = 1;
    for (auto _ : state) {
        QE *qe = qe_create_at2(1700000000, 0);
        fill(qe, id++);
        benchmark::DoNotOptimize(qe);
        qe_free0(qe);
    }
}
BENCHMARK(BM_QeCreateFree);

void count(zrp_option_t *, void *arg) { ++*static_cast<int *>(arg); }

void BM_QeForeachOption(benchmark::State &state) {
    QE *qe = qe_create_at2(1700000000, 0);
    fill(qe, 1);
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
    fill(a, 1);
    fill(b, 2);
    for (auto _ : state) benchmark::DoNotOptimize(queuecompare(a, b));
    qe_free0(a);
    qe_free0(b);
}
BENCHMARK(BM_QueueCompare);

}  // namespace
