// Throughput throttles: the slot ring against explicit times, rates and
// their limits, updates that keep history, a clock stepped back, the spell
// warning and reset lines, the receive checks of a child, and real senders
// held to the rate (ThrottleConcurrency, with generous bounds).
#include "support/file_env.h"
#include "engine/throttle.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/xtime.h"
#include "engine/connector.h"
#include "support/engine_env.h"
#include "support/logdir.h"

namespace {

const ::testing::Environment *const kEnv =
    zavtest::add_file_environment(new zavtest::EngineEnvironment);

struct timeval at(double secs) {
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(secs);
    tv.tv_usec = static_cast<suseconds_t>((secs - static_cast<double>(tv.tv_sec)) * 1e6 + 0.5);
    return tv;
}

// The throttle's clock for the tests: the monotonic clock plus a shift
// that a test moves (negative: the clock stepped back).
std::atomic<long long> g_shift_us{0};
std::atomic<long long> g_fixed_us{-1};  // >= 0: a frozen clock at that time

void test_clock(struct timeval *now) {
    long long fixed = g_fixed_us.load();
    long long us;
    if (fixed >= 0) {
        us = fixed;
    } else {
        struct timespec ts {};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        us = static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 + g_shift_us.load();
    }
    now->tv_sec = static_cast<time_t>(us / 1000000);
    now->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

class ClockGuard {
public:
    ClockGuard() {
        g_shift_us = 0;
        g_fixed_us = -1;
        throttle_set_clock(test_clock);
    }
    ~ClockGuard() {
        throttle_set_clock(nullptr);
        g_shift_us = 0;
        g_fixed_us = -1;
    }
};

// ---- the ring -----------------------------------------------------------------

TEST(Throttle, RingWaitsAgainstExplicitTimes) {
    struct Step {
        double now;
        int wait;
    };
    struct Case {
        int rate;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        // Five pass at once; the sixth waits until one second after the first.
        {5, {{100.0, 0}, {100.0, 0}, {100.0, 0}, {100.0, 0}, {100.0, 0}, {100.2, 800}, {101.5, 0}}},
        // Rate 0: one message per 2 seconds.
        {0, {{100.0, 0}, {100.5, 1500}, {104.0, 0}, {105.999, 1}}},
        // Rate 1: spaced messages never wait.
        {1, {{100.0, 0}, {101.0, 0}, {102.5, 0}, {102.9, 600}}},
    };
    for (const Case &c : cases) {
        throttle1_t *t1 = throttle1_create(c.rate);
        ASSERT_NE(t1, nullptr);
        for (size_t i = 0; i < c.steps.size(); i++) {
            struct timeval now = at(c.steps[i].now);
            EXPECT_EQ(throttle1_pause_required(t1, &now), c.steps[i].wait) << "rate " << c.rate << " step " << i;
        }
        throttle1_free(t1);
    }
}

TEST(Throttle, SlotInTheFutureNeverWaitsMoreThanAPeriod) {
    for (int rate : {5, 0}) {
        throttle1_t *t1 = throttle1_create(rate);
        ASSERT_NE(t1, nullptr);
        for (int i = 0; i < t1->max; i++) t1->times[i] = at(100.0 + 3600);
        struct timeval now = at(100.0);
        t1->last = now;  // the slot alone is wrong, the clock did not move
        int wait = throttle1_pause_required(t1, &now);
        EXPECT_GE(wait, 0);
        EXPECT_LE(wait, t1->period * 1000) << rate;
        throttle1_free(t1);
    }
}

TEST(Throttle, ClockSteppedBackKeepsTheRate) {
    throttle1_t *t1 = throttle1_create(5);
    struct Step {
        double now;
        int wait;
    };
    // Five pass at 5000, then the clock goes back an hour.  The history
    // moves back with it: the sixth waits as if no time had passed (at most
    // a period, never an hour), and the rate goes on at five a second.
    const Step steps[] = {{5000.0, 0}, {5000.0, 0}, {5000.0, 0}, {5000.0, 0}, {5000.0, 0},
                          {1400.0, 1000}, {1401.0, 0}, {1401.0, 0}, {1401.0, 0}, {1401.0, 0},
                          {1401.0, 1000}, {1402.5, 0}};
    for (size_t i = 0; i < std::size(steps); i++) {
        struct timeval now = at(steps[i].now);
        EXPECT_EQ(throttle1_pause_required(t1, &now), steps[i].wait) << "step " << i;
    }
    throttle1_free(t1);
}

// ---- throttles ----------------------------------------------------------------

TEST(Throttle, RatesAndDirections) {
    struct Case {
        int receive, send;
        bool exists;
        int speed_in, speed_out;
    };
    const Case cases[] = {
        {-1, -1, false, -1, -1}, {-1, 10, true, -1, 10}, {7, -1, true, 7, -1},
        {2000, 1999, true, -1, 1999}, {0, 1, true, 1, 1},  {-5, 3, true, -1, 3},
    };
    for (const Case &c : cases) {
        throttle_t *t = throttle_create(c.receive, c.send);
        SCOPED_TRACE(std::to_string(c.receive) + "/" + std::to_string(c.send));
        EXPECT_EQ(t != nullptr, c.exists);
        EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), c.speed_in);
        EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), c.speed_out);
        if (t != nullptr && c.receive == 0) {
            EXPECT_EQ(t->throttle_in->period, 2);
        }
        throttle_destroy(t);
    }
    throttle_t *t = throttle_create0();
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), -1);
    EXPECT_EQ(throttle_setspeed(t, THROTTLETYPE_SEND, 4), t);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 4);
    throttle_setspeed2(t, 9, -1);  // a negative rate leaves the direction
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 9);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 4);
    throttle_destroy(t);
    throttle_t *made = throttle_setspeed(nullptr, THROTTLETYPE_RECEIVE, 3);
    EXPECT_EQ(throttle_getspeed(made, THROTTLETYPE_RECEIVE), 3);
    throttle_destroy(made);
}

TEST(Throttle, UpdateKeepsTheHistoryOfUnchangedDirections) {
    throttle_t *t = throttle_update(nullptr, 3, 2);
    ASSERT_NE(t, nullptr);
    throttle1_t *in = t->throttle_in;
    struct timeval now = at(50.0);
    throttle1_pause_required(in, &now);
    throttle_t *same = throttle_update(t, 3, 5);
    EXPECT_EQ(same, t);
    EXPECT_EQ(t->throttle_in, in);  // unchanged rate: same ring, same history
    EXPECT_EQ(t->throttle_in->next, 1);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 5);
    throttle_update(t, -1, 5);
    EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), -1);
    throttle_destroy(t);
}

TEST(Throttle, SustainedSpellIsReportedOnceAndReset) {
    zavtest::LogDir logs;
    ClockGuard clock;
    throttle_t *t = throttle_create(-1, 1);
    long long us = 1000000000;
    g_fixed_us = us;
    int step = 0;
    // Every message waits 1 ms on the throttle's clock while the wall clock
    // (as the spell reads it) moves one second per message.
    for (; step < 14; step++) {
        set_time_offset(step);
        throttle_control(t, THROTTLETYPE_SEND, "sms");
        us += 999000;
        g_fixed_us = us;
    }
    EXPECT_EQ(t->throttle_state, THROTTLE_LOGGED);
    // Two seconds later a message passes at once: the spell ends.
    us += 2000000;
    g_fixed_us = us;
    throttle_control(t, THROTTLETYPE_SEND, "sms");
    EXPECT_EQ(t->throttle_state, THROTTLE_NOT);
    set_time_offset(0);
    throttle_destroy(t);

    std::vector<std::string> lines = logs.lines("general");
    int warnings = 0, resets = 0;
    for (const auto &l : lines) {
        if (l.find("sustained (>10 secs) throttling active (type=connector:sms)") != std::string::npos) warnings++;
        // 13 seconds on the shifted clock (14 when a real second ticked).
        if (l.find("sustained throttling reset (type=connector:sms), active for 1") != std::string::npos &&
            l.find(" secs, 13 messages") != std::string::npos)
            resets++;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(resets, 1);
}

// ---- the receive checks of a child -------------------------------------------------

throttle_t *g_user_throttle = nullptr;
mutex_t *g_user_lock = nullptr;

TEST(Throttle, ChildChecksTheUserThenTheConnector) {
    ClockGuard clock;
    g_fixed_us = 7000000000LL;
    connector_t *c = connector_create("in");
    ASSERT_NE(c, nullptr);
    c->throttle = throttle_create(10, -1);
    connectorchild_t *cc = connectorchild_create(c, 0);
    ASSERT_NE(cc, nullptr);
    g_user_throttle = throttle_create(10, -1);
    g_user_lock = mutex_create2();
    throttle_set_user_hook([](accessuser_t *, mutex_t **lock, vbuf_t *name) {
        *lock = g_user_lock;
        vbuf_append(name, "alice");
        return g_user_throttle;
    });

    throttle_control_cc(cc);  // no user bound: only the connector's ring moves
    EXPECT_EQ(c->throttle->throttle_in->next, 1);
    EXPECT_EQ(g_user_throttle->throttle_in->next, 0);

    cc->au = reinterpret_cast<accessuser_t *>(0x1);  // never dereferenced here
    throttle_control_cc(cc);
    EXPECT_EQ(c->throttle->throttle_in->next, 2);
    EXPECT_EQ(g_user_throttle->throttle_in->next, 1);
    cc->au = nullptr;

    throttle_set_user_hook(nullptr);
    throttle_destroy(g_user_throttle);
    mutex_destroy(g_user_lock);
    connectorchild_destroy(cc);
    // The connector's throttle is released with it.
    connector_free(c);
}

// ---- real senders --------------------------------------------------------------------

// Pass times of every message, in seconds since the start, in pass order.
std::vector<double> run_senders(throttle_t *t, int threads, int per_thread, std::function<void(int)> between) {
    std::mutex mu;
    std::vector<double> passed;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; i++) {
        ts.emplace_back([&, i] {
            for (int n = 0; n < per_thread; n++) {
                if (between) between(i * per_thread + n);
                throttle_control(t, THROTTLETYPE_SEND, "out");
                std::lock_guard<std::mutex> l(mu);
                passed.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
        });
    }
    for (auto &th : ts) th.join();
    std::sort(passed.begin(), passed.end());
    return passed;
}

// At most `rate` messages in any one second (minus scheduling slack): the
// message `rate` places later passed at least about a second after.
void expect_held_to(const std::vector<double> &passed, int rate) {
    for (size_t i = static_cast<size_t>(rate); i < passed.size(); i++)
        EXPECT_GE(passed[i] - passed[i - static_cast<size_t>(rate)], 0.9) << "message " << i;
}

TEST(ThrottleConcurrency, SendersAreHeldToTheRate) {
    const int rate = 20;
    throttle_t *t = throttle_create(-1, rate);
    // 3 senders x 20 messages: 20 pass at once, then 20 per second, so the
    // last passes about 2 s after the start.
    std::vector<double> passed = run_senders(t, 3, 20, nullptr);
    ASSERT_EQ(passed.size(), 60u);
    expect_held_to(passed, rate);
    EXPECT_GE(passed.back(), 1.8);
    EXPECT_LE(passed.back(), 6.0);
    throttle_destroy(t);
}

TEST(ThrottleConcurrency, ClockSteppedBackDoesNotStallTheSenders) {
    ClockGuard clock;
    const int rate = 20;
    throttle_t *t = throttle_create(-1, rate);
    // A third of the way through, the throttle's clock jumps an hour back.
    std::vector<double> passed = run_senders(t, 2, 30, [](int n) {
        if (n == 20) g_shift_us = -3600LL * 1000000;
    });
    ASSERT_EQ(passed.size(), 60u);
    EXPECT_GE(passed.back(), 1.8);
    EXPECT_LE(passed.back(), 6.0);  // an hour-long sleep would never get here
    throttle_destroy(t);
}

}  // namespace
