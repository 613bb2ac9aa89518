// The throttle check every sent PDU and received message pays when its rate
// is not exceeded (a ring step under the throttle's lock), from one thread
// and from eight sharing one throttle, and a direction without limit.  The
// clock is driven so that no message ever waits.
#include <benchmark/benchmark.h>

#include <atomic>

#include "../tests/support/scratch_log.h"
#include "engine/throttle.h"

namespace {

std::atomic<long long> g_us{1000000000000LL};

// Every reading is 1 ms later: at 1000 slots per second nobody waits.
void bench_clock(struct timeval *now) {
    long long us = g_us.fetch_add(1000);
    now->tv_sec = static_cast<time_t>(us / 1000000);
    now->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

struct Setup {
    zavtest::ScratchLog log;
    throttle_t *t = nullptr;
    Setup() {
        throttle_set_clock(bench_clock);
        t = throttle_create(1999, 1999);
    }
    ~Setup() {
        throttle_destroy(t);
        throttle_set_clock(nullptr);
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

void BM_ThrottleCheckNoWait(benchmark::State &state) {
    throttle_t *t = setup().t;
    for (auto _ : state) throttle_control(t, THROTTLETYPE_SEND, "bench");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThrottleCheckNoWait)->Threads(1)->Threads(8);

void BM_ThrottleUnlimited(benchmark::State &state) {
    setup();
    // The receive direction of a throttle with only a send limit.
    throttle_t *only_send = throttle_create(-1, 10);
    for (auto _ : state) throttle_control(only_send, THROTTLETYPE_RECEIVE, "bench");
    throttle_destroy(only_send);
}
BENCHMARK(BM_ThrottleUnlimited);

}  // namespace
