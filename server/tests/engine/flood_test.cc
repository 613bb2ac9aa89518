// Flood control: FLOOD values, the limit per destination within its window
// (the refusal closes the session and locks the user), trimming of stale
// destinations, and many receivers checking one filter at once
// (FloodConcurrency).
#include "support/engine_seams.h"
#include "support/file_env.h"
#include "engine/flood.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/connector.h"
#include "model/qe.h"
#include "support/engine_env.h"
#include "support/hook_standins.h"
#include "support/logdir.h"

namespace {

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new zavtest::EngineEnvironment);

struct ParseCase {
    const char *text;
    bool ok;
    int count;     // maximum + 1
    int interval;  // seconds
};

TEST(Flood, ParsesWindowAndMaximum) {
    zavtest::LogDir logs;
    const ParseCase cases[] = {
        {"10:3", true, 4, 10},
        {"10s:3", true, 4, 10},
        {"1m:10", true, 11, 60},
        {"2h:100", true, 101, 7200},
        {"1d:1", true, 2, 86400},
        {"1w:5", true, 6, 604800},
        {"60", false, 0, 0},          // no maximum
        {"", false, 0, 0},
        {"abc", false, 0, 0},
        {"1m:", false, 0, 0},
        {"1m:x", false, 0, 0},
        {"99999999999w:1", false, 0, 0},  // window beyond any int
        {"1m:2147483647", false, 0, 0},   // the ring would need maximum + 1 slots
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text);
        flood_t *f = flood_from_string(c.text);
        ASSERT_EQ(f != nullptr, c.ok);
        if (f == nullptr) continue;
        EXPECT_EQ(f->count, c.count);
        EXPECT_EQ(f->interval, c.interval);
        flood_free(f);
    }
    EXPECT_EQ(flood_from_string(nullptr), nullptr);
}

// Ten seconds, at most three: the fourth within the window is refused; the
// refused one counts as an arrival; other destinations are untouched.
TEST(Flood, FourthMessageInTheWindowIsRefused) {
    zavtest::LogDir logs;
    flood_t *f = flood_from_string("10:3");
    ASSERT_NE(f, nullptr);
    const time_t t0 = 1'800'000'000;
    EXPECT_EQ(flood_check(f, "4670001", t0), 0);
    EXPECT_EQ(flood_check(f, "4670001", t0 + 3), 0);
    EXPECT_EQ(flood_check(f, "4670002", t0 + 4), 0);  // another address
    EXPECT_EQ(flood_check(f, "4670001", t0 + 9), 0);
    EXPECT_EQ(flood_check(f, "4670001", t0 + 9), 8);   // fourth within 10 s
    EXPECT_EQ(flood_check(f, "4670002", t0 + 9), 0);   // unaffected
    // t0+10: the three before it are t0+3, t0+9, t0+9 (the refused one
    // counted): still inside the window.
    EXPECT_EQ(flood_check(f, "4670001", t0 + 10), 8);
    // Once the window has passed the oldest of the last three the address
    // may receive again.
    EXPECT_EQ(flood_check(f, "4670001", t0 + 30), 0);
    EXPECT_EQ(flood_check(nullptr, "x", t0), 0);
    EXPECT_EQ(flood_check(f, nullptr, t0), 8);
    flood_free(f);
}

std::vector<int> g_locked;
void lock_user_hook(connectorchild_t *, int seconds) { g_locked.push_back(seconds); }

TEST(Flood, RefusalClosesTheSessionAndLocksTheUser) {
    zavtest::LogDir logs;
    *connector_hooks() = connector_hooks_t{};
    zavtest::fill_empty_hook_slots();
    zavtest::engine_seams_reset();
    connector_credit_hooks()->access_lock_user = lock_user_hook;
    g_locked.clear();
    connector_t *c = connector_create("in");
    ASSERT_NE(c, nullptr);
    connectorchild_t *cc = connectorchild_create(c, 0);
    ASSERT_NE(cc, nullptr);
    QE *qe = qe_create();
    qe_option_add(qe, ZRP_KEY_DESTADDR, "4670001");
    QE *nodest = qe_create();

    // Without a filter everything passes, even without destination.
    EXPECT_EQ(flood_isok(cc, nodest, 100), 0);

    c->flood_filter = flood_from_string("10:3");
    EXPECT_EQ(flood_isok(cc, nodest, 100), 8);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(flood_isok(cc, qe, 100 + i), 0);
    EXPECT_EQ(cc->flags & 0x10, 0);
    EXPECT_TRUE(g_locked.empty());
    EXPECT_EQ(flood_isok(cc, qe, 105), 8);
    EXPECT_NE(cc->flags & 0x10, 0);  // closed once the replies are written
    EXPECT_EQ(g_locked, std::vector<int>{30});

    qe_free0(qe);
    qe_free0(nodest);
    connectorchild_destroy(cc);
    connector_free(c);
    *connector_hooks() = connector_hooks_t{};
    zavtest::fill_empty_hook_slots();
    zavtest::engine_seams_reset();
}

TEST(Flood, TrimDropsOnlyStaleDestinations) {
    zavtest::LogDir logs;
    flood_t *f = flood_from_string("10:5");
    ASSERT_NE(f, nullptr);
    const time_t t0 = 1'800'000'000;
    for (int i = 0; i < 100; ++i) flood_check(f, ("old" + std::to_string(i)).c_str(), t0);
    flood_check(f, "fresh", t0 + 5);
    int64_t inmap = 0;
    int fwd = 0, back = 0;
    flood_get_count(f, &inmap, &fwd, &back);
    EXPECT_EQ(inmap, 101);
    EXPECT_EQ(fwd, 101);
    EXPECT_EQ(back, 101);

    // 11 s after t0 the old entries are exactly window + 1 old: kept.
    flood_trim(f, t0 + 11);
    flood_get_count(f, &inmap, &fwd, &back);
    EXPECT_EQ(inmap, 101);
    // 12 s after: the old ones go, "fresh" (7 s old) stays.
    flood_trim(f, t0 + 12);
    flood_get_count(f, &inmap, &fwd, &back);
    EXPECT_EQ(inmap, 1);
    EXPECT_EQ(fwd, 1);
    EXPECT_EQ(back, 1);
    EXPECT_NE(flood_entry_for(f, "fresh"), nullptr);
    EXPECT_EQ(flood_entry_for(f, "old1"), nullptr);

    // A check trims too: "fresh" is gone once a later arrival passes.
    flood_check(f, "another", t0 + 40);
    flood_get_count(f, &inmap, &fwd, &back);
    EXPECT_EQ(inmap, 1);
    EXPECT_EQ(flood_entry_for(f, "fresh"), nullptr);
    flood_free(f);
}

// Eight receivers in the same second, on one address and on their own:
// exactly the maximum passes for the shared address, every own address
// passes its maximum, and the recency list stays whole.
TEST(FloodConcurrency, OneFilterManyReceivers) {
    zavtest::LogDir logs;
    flood_t *f = flood_from_string("1m:50");
    ASSERT_NE(f, nullptr);
    const time_t now = 1'800'000'000;
    std::atomic<int> shared_ok{0}, own_ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::string own = "own" + std::to_string(t);
            for (int i = 0; i < 100; ++i) {
                if (flood_check(f, "shared", now) == 0) shared_ok++;
                if (flood_check(f, own.c_str(), now) == 0) own_ok++;
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(shared_ok.load(), 50);
    EXPECT_EQ(own_ok.load(), 8 * 50);
    int64_t inmap = 0;
    int fwd = 0, back = 0;
    flood_get_count(f, &inmap, &fwd, &back);
    EXPECT_EQ(inmap, 9);
    EXPECT_EQ(fwd, 9);
    EXPECT_EQ(back, 9);
    flood_free(f);
}

}  // namespace
