// Rate statistics as the send pipeline pays them: one count per message
// (from one thread and from eight sharing a connector's record) and the
// three averages a status request reads.
#include <benchmark/benchmark.h>

#include "engine/qstats.h"

namespace {

qstats_t *record() {
    static qstats_t *q = qstats_create();
    return q;
}

void BM_QstatsInc(benchmark::State &state) {
    qstats_t *q = record();
    time_t now = 1700000000;
    long n = 0;
    for (auto _ : state) qstats_inc(q, now + (n++ >> 10));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QstatsInc)->Threads(1)->Threads(8);

void BM_QstatsAverages(benchmark::State &state) {
    qstats_t *q = qstats_create();
    for (int i = 0; i < 20 * 60; i++) qstats_inc2(q, 3, 1700000000 + i);
    for (auto _ : state) {
        benchmark::DoNotOptimize(qstats_calc_average(q, DURATION_1MIN, 1700000000 + 20 * 60));
        benchmark::DoNotOptimize(qstats_calc_average(q, DURATION_5MIN, 1700000000 + 20 * 60));
        benchmark::DoNotOptimize(qstats_calc_average(q, DURATION_15MIN, 1700000000 + 20 * 60));
    }
    qstats_free(q);
}
BENCHMARK(BM_QstatsAverages);

}  // namespace
