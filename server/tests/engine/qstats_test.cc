// Transaction-rate statistics: the minute buckets against a driven clock,
// the three averages under steady low and high traffic (fractions of one
// per second kept), idle gaps, and counting from several threads.
#include "support/file_env.h"
#include "engine/qstats.h"

#include <gtest/gtest.h>
#include <math.h>

#include <thread>
#include <vector>

#include "engine/connector.h"
#include "support/engine_env.h"

namespace {

const ::testing::Environment *const kEnv =
    zavtest::add_file_environment(new zavtest::EngineEnvironment);

constexpr time_t kT0 = 1700000000;

struct Stats {
    qstats_t *q = qstats_create();
    ~Stats() { qstats_free(q); }
};

TEST(Qstats, FirstMinuteRateAndUnusedRecord) {
    Stats s;
    // Never counted: every average is 0, and reading does not start a minute.
    for (int d : {DURATION_1MIN, DURATION_5MIN, DURATION_15MIN})
        EXPECT_EQ(qstats_calc_average(s.q, d, kT0), 0.0) << d;
    EXPECT_EQ(s.q->starttime, 0);

    for (int i = 0; i < 120; i++) qstats_inc(s.q, kT0 + i / 2);
    EXPECT_DOUBLE_EQ(qstats_calc_average(s.q, DURATION_1MIN, kT0 + 60), 2.0);
    EXPECT_EQ(qstats_calc_average(nullptr, DURATION_1MIN, kT0), 0.0);
    qstats_inc(nullptr, kT0);  // ignored
}

TEST(Qstats, RatesBelowOnePerSecondAreKept) {
    // Five whole minutes of 30 and half a minute of 15: 0.5 per second at
    // every level of the weighting, so every average is 0.5.
    Stats s;
    s.q->starttime = kT0;
    for (int i = 0; i < 5; i++) s.q->ntrans[i] = 30;
    s.q->cur_ntrans = 15;
    EXPECT_NEAR(qstats_calc_average(s.q, DURATION_5MIN, kT0 + 30), 0.50, 1e-9);
    // Over 15 minutes the empty older minutes weigh in: 0.5 x (1 - x^6)
    // with x = 10^(-1/15); small, but not 0.
    EXPECT_NEAR(qstats_calc_average(s.q, DURATION_15MIN, kT0 + 30), 0.5 * (1 - pow(10.0, -6.0 / 15)), 1e-9);
    EXPECT_NEAR(qstats_calc_average(s.q, DURATION_1MIN, kT0 + 30), 0.50, 1e-9);
}

TEST(Qstats, IdleMinutesMoveTheBuckets) {
    Stats s;
    for (int i = 0; i < 60; i++) qstats_inc(s.q, kT0 + i);
    // The next minute passes without traffic: its empty count is the most
    // recent, the busy minute one older.
    qstats_check(s.q, kT0 + 61 + 60);
    EXPECT_EQ(s.q->ntrans[0], 0);
    EXPECT_EQ(s.q->ntrans[1], 60);
    EXPECT_EQ(s.q->cur_ntrans, 0);

    // Twenty idle minutes later nothing is left.
    qstats_check(s.q, kT0 + 61 + 60 + 20 * 60);
    for (int i = 0; i < QSTATS_MINUTES; i++) EXPECT_EQ(s.q->ntrans[i], 0) << i;
    for (int d : {DURATION_1MIN, DURATION_5MIN, DURATION_15MIN})
        EXPECT_EQ(qstats_calc_average(s.q, d, kT0 + 61 + 60 + 20 * 60 + 5), 0.0) << d;
}

TEST(Qstats, IdleGapWithoutChecksIsStillCountedAsIdle) {
    // Nobody advanced the record for three minutes: the busy minute is
    // three minutes old, not the most recent one.
    Stats s;
    for (int i = 0; i < 60; i++) qstats_inc(s.q, kT0 + i);
    qstats_inc(s.q, kT0 + 60 + 3 * 60 + 1);
    EXPECT_EQ(s.q->ntrans[0], 0);
    EXPECT_EQ(s.q->ntrans[1], 0);
    EXPECT_EQ(s.q->ntrans[2], 0);
    EXPECT_EQ(s.q->ntrans[3], 60);
    EXPECT_EQ(s.q->cur_ntrans, 1);
}

// Traffic at a steady rate for 20 minutes, the record advanced every
// second as the engine does; the averages then read that rate.
TEST(Qstats, SteadyTrafficAgainstTheThreeAverages) {
    struct Case {
        int every;    // one transaction every `every` seconds (0: per_second a second)
        int per_second;
        double rate;
    };
    const Case cases[] = {{4, 0, 0.25}, {2, 0, 0.5}, {0, 2, 2.0}, {0, 50, 50.0}};
    for (const Case &c : cases) {
        Stats s;
        time_t now = kT0;
        for (int sec = 0; sec < 20 * 60; sec++, now++) {
            qstats_check(s.q, now);
            if (c.every > 0 && sec % c.every == 0) qstats_inc(s.q, now);
            if (c.per_second > 0) qstats_inc2(s.q, c.per_second, now);
        }
        // Read well inside a minute, so the current minute is not a sliver.
        time_t read_at = s.q->starttime + 45;
        double a1 = qstats_calc_average(s.q, DURATION_1MIN, read_at);
        double a5 = qstats_calc_average(s.q, DURATION_5MIN, read_at);
        double a15 = qstats_calc_average(s.q, DURATION_15MIN, read_at);
        SCOPED_TRACE(c.rate);
        EXPECT_NEAR(a1, c.rate, c.rate * 0.15);
        EXPECT_NEAR(a5, c.rate, c.rate * 0.06);
        EXPECT_NEAR(a15, c.rate, c.rate * 0.06);
        EXPECT_GT(a5, 0.0);
    }
}

TEST(Qstats, ConnectorsGetRecords) {
    connector_t *c = connector_create("stats");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->qstats, nullptr);
    qstats_inc(c->qstats, kT0);
    EXPECT_EQ(c->qstats->cur_ntrans, 1);
    connector_free(c);  // frees the record with the connector (ASan checks)
}

TEST(QstatsConcurrency, CountsFromManyThreadsAddUp) {
    Stats s;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&s] {
            for (int i = 0; i < 2000; i++) {
                qstats_inc(s.q, kT0 + 10);
                if (i % 100 == 0) (void)qstats_calc_average(s.q, DURATION_5MIN, kT0 + 10);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(s.q->cur_ntrans, 8000);
}

}  // namespace
