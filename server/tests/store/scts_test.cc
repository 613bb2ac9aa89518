// Service-centre timestamps: per-destination uniqueness, trimming by age,
// the operation table, and many driver threads at once.
#include "store/scts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/xtime.h"
#include "support/fakeclock.h"
#include "support/logdir.h"
#include "support/tmpdir.h"

namespace {

zavtest::FakeClock fake_now;
const auto *const kClock = zavtest::add_file_environment(new zavtest::FakeClockEnvironment(1000));

}  // namespace


namespace {

time_t stamp(const std::string &dest, time_t now) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append2(&v, dest.data(), static_cast<int>(dest.size()));
    time_t t = scts_db_for(&v, now);
    vbuf_freeptr(&v);
    return t;
}

class SctsTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_time_offset(0);
        fake_now = 1000;
        scts_db_setbackend(BACKEND_TC);
        ASSERT_EQ(scts_db_init(), 0);
    }
    void TearDown() override { scts_db_shutdown(); }
};

TEST_F(SctsTest, OneDestinationCountsUp) {
    EXPECT_EQ(stamp("4670001", 1000), 1000);
    EXPECT_EQ(stamp("4670001", 1000), 1001);
    EXPECT_EQ(stamp("4670001", 1000), 1002);
    EXPECT_EQ(stamp("4670001", 1001), 1003);
    // A later clock wins over the remembered stamp.
    EXPECT_EQ(stamp("4670001", 2000), 2000);
}

TEST_F(SctsTest, DestinationsAreIndependent) {
    EXPECT_EQ(stamp("4670001", 1000), 1000);
    EXPECT_EQ(stamp("4670002", 1000), 1000);
    // Whole bytes: addresses differing after a zero byte are distinct.
    EXPECT_EQ(stamp(std::string("46\0a", 4), 1000), 1000);
    EXPECT_EQ(stamp(std::string("46\0b", 4), 1000), 1000);
    EXPECT_EQ(stamp(std::string("46\0a", 4), 1000), 1001);
    EXPECT_EQ(scts_db_for(nullptr, 1000), 1000);
    EXPECT_EQ(scts_tc_size(), 5);
}

TEST_F(SctsTest, StampsAheadOfTheClockAreNotHandedOutAgainAfterARestart) {
    zavtest::TmpDir dir;
    const std::string floor = dir.file("scts.floor");
    scts_db_shutdown();
    scts_db_set_floorfile(floor.c_str());
    ASSERT_EQ(scts_db_init(), 0);
    // A busy destination runs 150 seconds ahead of the clock.
    time_t last = 0;
    for (int i = 0; i < 150; ++i) last = stamp("4670001", 1000);
    EXPECT_EQ(last, 1149);
    EXPECT_GT(scts_db_floor(), last);
    // The process dies without a word; the next one starts at the same
    // clock and never goes below what was handed out.
    scts_db_shutdown();
    ASSERT_EQ(scts_db_init(), 0);
    for (const char *dest : {"4670001", "4670002"}) EXPECT_GT(stamp(dest, 1000), last) << dest;
    // A clock past the floor wins again.
    EXPECT_EQ(stamp("4670003", 5000), 5000);
    // An unreadable file is no floor at all.
    scts_db_shutdown();
    dir.write("scts.floor", "garbage\n");
    ASSERT_EQ(scts_db_init(), 0);
    EXPECT_EQ(stamp("4670004", 1000), 1000);
    scts_db_shutdown();
    scts_db_set_floorfile(nullptr);
    ASSERT_EQ(scts_db_init(), 0);
}

TEST_F(SctsTest, TrimForgetsStampsTwoSecondsOld) {
    EXPECT_EQ(stamp("A", 1003), 1003);
    EXPECT_EQ(stamp("B", 1004), 1004);
    fake_now = 1005;
    scts_db_trim();
    EXPECT_EQ(scts_tc_size(), 1);  // 1003 <= 1005 - 2 is gone, 1004 stays
    EXPECT_EQ(stamp("A", 1005), 1005);
    EXPECT_EQ(stamp("B", 1004), 1005);
    fake_now = 2000;
    scts_db_trim();
    EXPECT_EQ(scts_tc_size(), 0);
}

TEST_F(SctsTest, TableAndLifecycle) {
    zavtest::LogDir log;
    scts_db_setbackend(BACKEND_SERVICE);
    EXPECT_NE(log.read("general").find("selected value for BACKEND_SCTS isn't supported, using default TC"),
              std::string::npos);
    // The table is unchanged: the in-memory store still answers.
    EXPECT_EQ(stamp("x", 1000), 1000);
    EXPECT_EQ(stamp("x", 1000), 1001);
    EXPECT_EQ(scts_db_init(), 0);  // a second init keeps the table
    EXPECT_EQ(stamp("x", 1000), 1002);
    scts_db_clear();
    scts_db_shutdown();
    // Without a table every destination simply gets the clock.
    EXPECT_EQ(stamp("x", 1000), 1000);
    EXPECT_EQ(stamp("x", 1000), 1000);
    scts_db_trim();
    scts_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(scts_db_init(), 0);
    EXPECT_EQ(stamp("x", 1000), 1000);
    EXPECT_EQ(stamp("x", 1000), 1001);
}

TEST(SctsOrder, ByStampThenAddress) {
    sctsentry_t a{10, "b"}, b{10, "c"}, c{11, "a"};
    EXPECT_LT(sctsentry_compare(&a, &b), 0);
    EXPECT_LT(sctsentry_compare(&b, &c), 0);
    EXPECT_EQ(sctsentry_compare(&a, &a), 0);
    EXPECT_GT(sctsentry_compare(&c, &a), 0);
}

// Driver threads ask for stamps while the main loop trims: every
// destination's stamps stay unique.
TEST(SctsConcurrency, StampsStayUniquePerDestination) {
    set_time_offset(0);
    fake_now = 1000;
    scts_db_setbackend(BACKEND_TC);
    ASSERT_EQ(scts_db_init(), 0);
    constexpr int kThreads = 4;
    constexpr int kCalls = 400;
    std::vector<std::vector<std::pair<int, time_t>>> got(kThreads);
    std::atomic<bool> done{false};
    std::thread trimmer([&done] {
        while (!done.load()) scts_db_trim();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&got, t] {
            for (int i = 0; i < kCalls; ++i) {
                int dest = (i + t) % 5;
                got[t].emplace_back(dest, stamp("467000" + std::to_string(dest), 1000));
            }
        });
    }
    for (auto &th : threads) th.join();
    done = true;
    trimmer.join();
    std::map<int, std::set<time_t>> per;
    for (const auto &v : got) {
        for (const auto &[dest, ts] : v) {
            EXPECT_GE(ts, 1000);
            EXPECT_TRUE(per[dest].insert(ts).second) << dest << " got " << ts << " twice";
        }
    }
    scts_db_shutdown();
}

}  // namespace
