// Periodic-warning store and progress logger.
#include "base/periodic.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

#include "base/xtime.h"
#include "support/logdir.h"

using zavtest::LogDir;

namespace {

// Drives the store's clock: every step is taken at an exact offset from a
// base far from the real time, so the test never sleeps.
class PeriodicTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken once for each test, so every offset counts from the same moment and a due time can
        // be compared exactly, as in base_ + 10.
        base_ = time(nullptr) + 100000;
        periodic_init();
    }
    void TearDown() override {
        periodic_clear();
        // The hooks and the time offset are not tied to one store, so they are put back here for
        // the tests that follow.
        periodic_set_child_hooks(nullptr, nullptr);
        set_time_offset(0);
    }
    // The offset is worked out again from the real clock on each call, so real seconds that pass
    // during a test cancel out: at(5) sets 100005 at first and 100004 one real second later, and
    // both mean the same moment.
    void at(int t) { set_time_offset(static_cast<int>(base_ + t - time(nullptr))); }
    void record(int t, const char* text, int flags = 0x03, void* cc = nullptr) {
        at(t);
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append(&v, text);
        periodic_entry(cc, flags, &v);
        vbuf_freeptr(&v);
    }
    void flush(int t) {
        at(t);
        periodic_flush();
    }
    periodic_entry_t state(const char* text) {
        // The fields start at -1, so a lookup that fails without filling them cannot pass for a
        // count of 0. EXPECT is used because gtest's ASSERT macros need a function that returns
        // void.
        periodic_entry_t e = {-1, -1, -1, -1};
        EXPECT_EQ(periodic_lookup(text, &e), 0);
        return e;
    }
    std::vector<std::string> masked(const LogDir& log) {
        std::vector<std::string> out;
        for (const auto& l : log.lines("general")) out.push_back(LogDir::mask(l));
        return out;
    }

    time_t base_ = 0;
};

const char* kUrl = "URL `http://a/' is not working correctly, paused for 10 seconds";

TEST_F(PeriodicTest, RepeatsAreCountedAndSummarised) {
    LogDir log;
    for (int i = 0; i < 25; i++) record(0, kUrl);
    // The first occurrence keeps the caller's level, so the default INFO level
    // shows it.
    EXPECT_EQ(masked(log), std::vector<std::string>{std::string("T |TID| WARNING  ") + kUrl});
    periodic_entry_t e = state(kUrl);
    // The first of the 25 occurrences is written at once and not counted, which leaves 24 for the
    // summary.
    EXPECT_EQ(e.count, 24);
    EXPECT_EQ(e.delta, 10);
    EXPECT_EQ(e.after, base_ + 10);

    // The entry is due at 10, so at 5 the count stays pending; at exactly 10 it is due.
    flush(5);
    EXPECT_EQ(masked(log).size(), 1u);
    flush(10);
    auto lines = masked(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              std::string("T |TID| INFO     ") + kUrl + ", 24 more times during the past 10 seconds");
    e = state(kUrl);
    EXPECT_EQ(e.count, 0);
    EXPECT_EQ(e.delta, 10);  // a flush does not double the interval
    EXPECT_EQ(e.after, base_ + 20);

    // Quiet: the interval shrinks towards five seconds without a line.
    flush(15);
    EXPECT_EQ(state(kUrl).delta, 10);
    flush(20);
    // The expected values are three quarters of the interval, rounded down: 10 gives 7, 7 gives 5,
    // and there it stops.
    EXPECT_EQ(state(kUrl).delta, 7);
    // This comes before 20 + 7 and still shrinks the interval, so a quiet flush leaves the entry
    // due.
    flush(21);
    EXPECT_EQ(state(kUrl).delta, 5);
    flush(22);
    EXPECT_EQ(state(kUrl).delta, 5);
    EXPECT_EQ(masked(log).size(), 2u);
}

TEST_F(PeriodicTest, IntervalInMinutesAndSingleRepeats) {
    LogDir log;
    const char* t = "name look-up failed";
    record(0, t);  // interval 10
    record(10, t);  // one occurrence when due: no summary, interval doubles
    EXPECT_EQ(state(t).delta, 20);
    EXPECT_EQ(state(t).count, 0);
    flush(30);  // nothing counted: 15
    EXPECT_EQ(state(t).delta, 15);
    // The entry has been due since 30, so this one occurrence doubles 15 to 30 and moves the due
    // time to 61. The next records each arrive exactly when due: 60 at 61, 120 at 121, 240 at 241.
    record(31, t);
    record(61, t);
    record(121, t);
    record(241, t);
    EXPECT_EQ(state(t).delta, 240);
    EXPECT_EQ(masked(log).size(), 1u);  // single repeats never wrote a summary
    record(300, t);
    record(301, t);
    // Due at 241 + 240 = 481. The occurrences at 300 and 301 came earlier and were only counted;
    // the 240 seconds are written as 4 minutes.
    flush(481);
    auto lines = masked(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], std::string("T |TID| INFO     ") + t + ", 2 more times during the past 4 minutes");
}

TEST_F(PeriodicTest, ClearWritesPendingSummaries) {
    LogDir log;
    record(0, "a");
    record(1, "a");
    record(1, "a");
    record(0, "b", 0x34);  // orphans facility
    record(1, "b", 0x34);
    record(2, "b", 0x34);
    record(0, "c");
    record(1, "c");  // count 1: no summary
    at(2);
    // No entry is due before 10, yet clearing writes what is pending. The summary names the
    // interval of 10 seconds, not the 2 that have passed.
    periodic_clear();
    auto lines = masked(log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "T |TID| WARNING  a");
    EXPECT_EQ(lines[1], "T |TID| WARNING  c");
    EXPECT_EQ(lines[2], "T |TID| INFO     a, 2 more times during the past 10 seconds");
    auto orphans = log.lines("orphans");
    ASSERT_EQ(orphans.size(), 2u);
    EXPECT_EQ(LogDir::mask(orphans[1]), "T INFO     b, 2 more times during the past 10 seconds");
    // The store is gone: nothing is recorded or written any more.
    record(3, "d");
    periodic_entry_t e;
    EXPECT_EQ(periodic_lookup("d", &e), -1);
    EXPECT_EQ(masked(log).size(), 3u);
}

int refuse_all(void* obj, int flags) {
    (void)flags;
    // The check receives the cc pointer given to periodic_entry, here the test's own counter, and
    // its 0 refuses the line.
    ++*static_cast<int*>(obj);
    return 0;
}

rotate_params_t* no_params(void*) { return nullptr; }

TEST_F(PeriodicTest, ChildLinesPassTheirConnectorsCheck) {
    LogDir log;
    int calls = 0;
    periodic_set_child_hooks(refuse_all, no_params);
    record(0, "login refused", 0x03, &calls);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(log.exists("general"));
    record(0, "tls error", 0x03, nullptr);  // no child: plain xlog
    EXPECT_EQ(masked(log), std::vector<std::string>{"T |TID| WARNING  tls error"});
}

TEST_F(PeriodicTest, ProgressLogger) {
    at(0);
    // Done before the LogDir exists, so a closing line for an earlier text cannot end up among the
    // lines compared below.
    periodic_log(nullptr, nullptr);  // a clean logger whatever ran before
    LogDir log;
    at(1000);
    periodic_log("loaded message", nullptr);
    periodic_log("loaded message", nullptr);
    periodic_log("loaded message", nullptr);
    at(1002);
    periodic_log("loaded SAT entry", nullptr);
    periodic_log("loaded SAT entry", nullptr);
    at(1010);
    periodic_log("loaded SAT entry", nullptr);
    // A new text closes the previous one, and that closing line carries the extra text of this
    // call, hence "(table dlr)" behind the SAT entry.
    periodic_log("loading DLRs from the database", " (table dlr)");
    periodic_log(nullptr, nullptr);
    // Nothing is open any more, so this second close adds no line.
    periodic_log(nullptr, nullptr);
    EXPECT_EQ(masked(log), (std::vector<std::string>{
                               "T |TID| INFO     loaded message, counter 1",
                               "T |TID| INFO     loaded message, counter 4",
                               "T |TID| INFO     loaded SAT entry, counter 2",
                               "T |TID| INFO     loaded SAT entry (table dlr), counter 3",
                               "T |TID| INFO     loading DLRs from the database, counter 1",
                           }));
}

// Many threads recording the same texts: every occurrence is counted once.
TEST(PeriodicConcurrency, OccurrencesFromManyThreads) {
    LogDir log;
    periodic_init();
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            vbuf_t shared, own;
            vbuf_init0(&shared);
            vbuf_init0(&own);
            vbuf_append(&shared, "shared problem");
            vbuf_append(&own, ("problem of thread " + std::to_string(t)).c_str());
            for (int i = 0; i < kEach; i++) {
                periodic_entry(nullptr, 0x03, &shared);
                periodic_entry(nullptr, 0x03, &own);
                // Five flushes in each thread, at 0, 100, 200, 300 and 400, so that flushing
                // overlaps with recording.
                if (i % 100 == 0) periodic_flush();
            }
            vbuf_freeptr(&shared);
            vbuf_freeptr(&own);
        });
    }
    // All threads must end before the clear, because occurrences recorded after it are dropped and
    // would be missing from the sum.
    for (auto& th : threads) th.join();
    periodic_clear();
    long shared_sum = 0;
    int firsts = 0;
    for (const auto& line : log.lines("general")) {
        size_t pos = line.find("shared problem");
        if (pos == std::string::npos) continue;
        int n = 0;
        // Only a summary has a number after the text, so only there does sscanf return 1; the
        // plain first line falls through to the other branch.
        if (sscanf(line.c_str() + pos, "shared problem, %d more times", &n) == 1) {
            shared_sum += n;
        } else {
            firsts++;
        }
    }
    EXPECT_EQ(firsts, 1);
    // The first occurrence is consumed by its own (due) step.
    EXPECT_EQ(shared_sum, kThreads * kEach - 1);
}

}  // namespace
