// Profiling of operation times.
#include "base/profiling.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <string>

#include "support/logdir.h"

using zavtest::LogDir;

namespace {

class ProfilingTest : public ::testing::Test {
protected:
    // The threshold is shared by the whole program; -1 switches profiling off again for the next
    // test.
    void TearDown() override { profiling_configure(-1); }
    // A record whose operation started `secs` seconds ago.
    static profiling_t started_ago(double secs) {
        profiling_t p = {};
        profiling_start(&p);
        long us = static_cast<long>(secs * 1e6);
        p.start.tv_sec -= us / 1000000;
        p.start.tv_usec -= us % 1000000;
        // Borrows a second when the microseconds go negative: 0.6 s before a start at .200000
        // gives -400000, which becomes 600000 with one second less.
        if (p.start.tv_usec < 0) {
            p.start.tv_usec += 1000000;
            p.start.tv_sec -= 1;
        }
        return p;
    }
    static void complete(profiling_t* p, const char* what) {
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append(&v, what);
        profiling_complete(p, &v);
        vbuf_freeptr(&v);
    }
};

TEST_F(ProfilingTest, ThresholdDecides) {
    LogDir log;
    profiling_configure(0.5);
    EXPECT_EQ(profiling_enabled, 1);
    profiling_t fast = started_ago(0.4);
    complete(&fast, "fast op");
    profiling_t slow = started_ago(0.6);
    complete(&slow, "slow op");
    auto lines = log.lines("profiling");
    ASSERT_EQ(lines.size(), 1u);
    // Each # stands for a digit. The real time spent between start and completion adds some
    // microseconds, so only the leading digits are fixed.
    EXPECT_TRUE(LogDir::like(LogDir::mask(lines[0]), "T |TID| spent 0.6#####s on: slow op"))
        << lines[0];
}

TEST_F(ProfilingTest, ZeroThresholdWritesEveryMeasurement) {
    LogDir log;
    profiling_configure(0);
    profiling_t p = {};
    profiling_init(&p);
    profiling_start(&p);
    // A null text is accepted and leaves the line empty after "on: ".
    profiling_complete(&p, nullptr);
    profiling_release(&p);
    profiling_t ago = started_ago(2.25);
    complete(&ago, "fetch from pool db");
    auto lines = log.lines("profiling");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(LogDir::like(LogDir::mask(lines[0]), "T |TID| spent 0.######s on: ")) << lines[0];
    EXPECT_TRUE(LogDir::like(LogDir::mask(lines[1]), "T |TID| spent 2.25####s on: fetch from pool db"))
        << lines[1];
}

TEST_F(ProfilingTest, NothingWhenDisabledOrNotStarted) {
    LogDir log;
    profiling_configure(-1);
    EXPECT_EQ(profiling_enabled, 0);
    profiling_t p = started_ago(5);
    complete(&p, "disabled");
    profiling_configure(0);
    // An all-zero record was never started, so it writes nothing even at threshold 0, which lets
    // every real measurement through.
    profiling_t never = {};
    complete(&never, "never started");
    profiling_complete(nullptr, nullptr);
    EXPECT_FALSE(log.exists("profiling"));
}

}  // namespace
