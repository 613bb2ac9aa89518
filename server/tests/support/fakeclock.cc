/*
 * Replaces the wall-clock seconds with one atomic value shared by all functions and FakeClock
 * objects, where zero means unset and lets the real time through.
 */
#include "support/fakeclock.h"

#include <atomic>

#include "base/xtime.h"

namespace {

std::atomic<time_t> fake{0};

}  // namespace

extern "C" time_t xtime_getsecs(void) {
    time_t t = fake.load();
    return t != 0 ? t : time(nullptr);
}

namespace zavtest {

void fakeclock_set(time_t t) { fake.store(t); }

void fakeclock_advance(time_t secs) {
    time_t t = fake.load();
    if (t == 0) t = time(nullptr);
    fake.store(t + secs);
}

time_t fakeclock_now() { return xtime_getsecs(); }

time_t FakeClock::load() const { return fakeclock_now(); }

time_t FakeClock::fetch_add(time_t secs) {
    time_t before = fake.load();
    // A failed exchange reloads before, so the next pass recomputes the sum from what another
    // thread stored.
    for (;;) {
        time_t from = before != 0 ? before : time(nullptr);
        if (fake.compare_exchange_weak(before, from + secs)) return from;
    }
}

}  // namespace zavtest
