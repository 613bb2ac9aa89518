// Resource pools: lending, waiting takers, resizing, signalling, destruction.
#include "base/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/logdir.h"

using zavtest::LogDir;
using namespace std::chrono_literals;

namespace {

// A resource is a heap int holding its serial number; the factory records
// what it made and destroyed.
struct Factory {
    std::atomic<int> made{0};
    // A failed call does not advance made, so serial numbers stay without gaps.
    std::atomic<int> fail_next{0};  // creator calls that fail before one succeeds
    std::mutex lock;
    std::vector<int> destroyed;
    std::atomic<int> signalled{0};
};

// The pool's destroy callback receives only the resource and no argument, so it finds the running
// test's factory through this pointer.
Factory* current = nullptr;

resource_t make(void* arg) {
    auto* f = static_cast<Factory*>(arg);
    if (f->fail_next.load() > 0) {
        f->fail_next--;
        return nullptr;
    }
    return new int(++f->made);
}

void destroy(resource_t r) {
    auto* v = static_cast<int*>(r);
    {
        // Resources may be destroyed on any thread that releases one, so the list needs the lock.
        // The serial is noted before the int is deleted.
        std::lock_guard<std::mutex> g(current->lock);
        current->destroyed.push_back(*v);
    }
    delete v;
}

void mark(void* element, void* arg) {
    (void)element;
    static_cast<Factory*>(arg)->signalled++;
}

// Serials start at 1, so 0 stands for a null resource without clashing with a real one.
int id(resource_t r) { return r ? *static_cast<int*>(r) : 0; }

class PoolConcurrency : public ::testing::Test {
protected:
    void SetUp() override { current = &factory; }
    void TearDown() override {
        // Must come before current is reset: the shutdown destroys idle resources, and destroy()
        // writes through current.
        pools_shutdown();
        current = nullptr;
    }
    pool_t* create(const char* name, int max) {
        return pool_create(name, max, make, &factory, destroy);
    }
    // Returns a copy made under the lock, so a test can compare it while other threads may still
    // be destroying.
    std::vector<int> destroyed() {
        std::lock_guard<std::mutex> g(factory.lock);
        return factory.destroyed;
    }
    // Each test gets a new fixture and with it a new factory, which is why the tests can expect
    // serials from 1.
    Factory factory;
};

TEST_F(PoolConcurrency, TakerWaitsWhileExhaustedAndGetsTheReleasedResource) {
    pool_t* p = create("db", 2);
    resource_t a = pool_fetch(p);
    resource_t b = pool_fetch(p);
    EXPECT_EQ(id(a), 1);
    EXPECT_EQ(id(b), 2);
    // The async policy forces a real thread; a deferred call would run only in get() and never
    // wait at the same time as the test.
    auto third = std::async(std::launch::async, [p] { return pool_fetch(p); });
    EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
    pool_release(p, b);
    // Woken through its pipe, well before the one-second re-check.
    ASSERT_EQ(third.wait_for(900ms), std::future_status::ready);
    EXPECT_EQ(third.get(), b);
    // The size includes lent resources: both are out at this point.
    EXPECT_EQ(pool_size(p), 2);
    EXPECT_EQ(factory.made, 2);
    pool_release(p, a);
    pool_release(p, b);
}

TEST_F(PoolConcurrency, MostRecentlyReturnedIsLentFirst) {
    pool_t* p = create("svc", 3);
    resource_t a = pool_fetch(p);
    resource_t b = pool_fetch(p);
    pool_release(p, a);
    pool_release(p, b);
    EXPECT_EQ(pool_fetch(p), b);
    EXPECT_EQ(pool_fetch(p), a);
    pool_release(p, a);
    pool_release(p, b);
    // The maximum is 3, but resources are made on demand and no more than two were ever out
    // together.
    EXPECT_EQ(pool_size(p), 2);
}

TEST_F(PoolConcurrency, ShrinkingDestroysResourcesAsTheyReturn) {
    pool_t* p = create("shrink", 2);
    resource_t a = pool_fetch(p);
    resource_t b = pool_fetch(p);
    pool_resize(p, 1);
    // Two resources exist and one is allowed, so the first to come back is destroyed. The second
    // then fits the new maximum and is kept idle.
    pool_release(p, a);
    EXPECT_EQ(destroyed(), std::vector<int>{1});
    pool_release(p, b);
    EXPECT_EQ(destroyed(), std::vector<int>{1});
    EXPECT_EQ(pool_size(p), 1);
    EXPECT_EQ(pool_fetch(p), b);
    pool_release(p, b);
    // Down to 0: the idle one goes at once, nothing more is lent.
    pool_resize(p, 0);
    EXPECT_EQ(destroyed(), (std::vector<int>{1, 2}));
    EXPECT_EQ(pool_fetch(p), nullptr);
}

TEST_F(PoolConcurrency, CreatorFailureIsRetried) {
    LogDir log;
    pool_t* p = create("flaky", 1);
    // The first creator call returns null, so pool_fetch writes its log line and tries again; the
    // second call makes serial 1.
    factory.fail_next = 1;
    resource_t r = pool_fetch(p);
    EXPECT_EQ(id(r), 1);
    EXPECT_NE(log.read("general").find("pool_fetch: resource couldn't be created, waiting a while"),
              std::string::npos);
    pool_release(p, r);
}

TEST_F(PoolConcurrency, SignalReachesIdleNowAndLentOnReturn) {
    pool_t* p = create("plug", 3);
    resource_t r1 = pool_fetch(p);
    resource_t r2 = pool_fetch(p);
    resource_t r3 = pool_fetch(p);
    pool_release(p, r1);
    pool_release(p, r2);
    // r1 and r2 are idle and are marked during this call; r3 is still lent, so its mark waits for
    // the release below.
    pool_signal(p, mark, &factory);
    EXPECT_EQ(factory.signalled, 2);
    // Two resources are idle, yet the taker has to wait until the signal has also reached r3.
    auto taker = std::async(std::launch::async, [p] { return pool_fetch(p); });
    EXPECT_EQ(taker.wait_for(200ms), std::future_status::timeout);  // busy signalling
    pool_release(p, r3);
    EXPECT_EQ(factory.signalled, 3);
    ASSERT_EQ(taker.wait_for(5s), std::future_status::ready);
    resource_t got = taker.get();
    EXPECT_NE(got, nullptr);
    pool_release(p, got);
    EXPECT_EQ(factory.signalled, 3);  // each resource once
    EXPECT_EQ(pool_size(p), 3);
}

// Destroying a pool while a resource is lent out and a taker waits: the
// taker gets null, the later release destroys the resource, and nothing
// touches freed memory (ASan).
TEST_F(PoolConcurrency, RemovedWhileLentAndWaited) {
    pool_t* p = create("gone", 1);
    resource_t a = pool_fetch(p);
    auto waiter = std::async(std::launch::async, [p] { return pool_fetch(p); });
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
    // The name disappears at once, but the pool itself stays valid through p until the lent
    // resource is returned.
    pools_remove("gone");
    EXPECT_EQ(pools_find("gone"), nullptr);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), nullptr);
    EXPECT_TRUE(destroyed().empty());
    // After this call p must not be used again.
    pool_release(p, a);  // the last user: the pool goes with it
    EXPECT_EQ(destroyed(), std::vector<int>{1});
}

TEST_F(PoolConcurrency, KilledResourceMakesRoomAtOnce) {
    pool_t* p = create("kill", 1);
    resource_t a = pool_fetch(p);
    auto waiter = std::async(std::launch::async, [p] { return pool_fetch(p); });
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
    // Killing destroys the lent resource instead of returning it. That frees the only place, so
    // the waiter gets a newly made one with serial 2, again sooner than a one-second re-check
    // would allow.
    pool_kill(p, a);
    ASSERT_EQ(waiter.wait_for(900ms), std::future_status::ready);
    resource_t b = waiter.get();
    EXPECT_EQ(id(b), 2);
    EXPECT_EQ(destroyed(), std::vector<int>{1});
    EXPECT_EQ(pool_size(p), 1);
    pool_release(p, b);
}

TEST_F(PoolConcurrency, RegistryAndEmptyPools) {
    pool_t* zero = create("zero", 0);
    EXPECT_EQ(pool_fetch(zero), nullptr);
    EXPECT_EQ(pool_fetch(nullptr), nullptr);
    pool_release(nullptr, nullptr);
    EXPECT_EQ(pool_size(nullptr), 0);

    pool_t* first = create("same", 2);
    // Fetching and releasing leaves one idle resource in the pool, so that its destruction can be
    // seen. Both pools share the factory: the first holds serial 1, the second serial 2.
    pool_release(first, pool_fetch(first));
    pool_t* second = create("same", 2);  // replaces and destroys the first
    EXPECT_EQ(pools_find("same"), second);
    EXPECT_EQ(destroyed(), std::vector<int>{1});
    pool_release(second, pool_fetch(second));
    // TearDown shuts the pools down once more, so a repeated shutdown has to work.
    pools_shutdown();
    EXPECT_EQ(destroyed(), (std::vector<int>{1, 2}));
    EXPECT_EQ(pools_find("same"), nullptr);
}

// Many takers on a small pool: never more lent than the maximum, every
// resource comes back, and nothing races (TSan).
TEST_F(PoolConcurrency, ManyTakers) {
    pool_t* p = create("busy", 3);
    std::atomic<int> lent{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; i++) {
                resource_t r = pool_fetch(p);
                // Inside a lambda a failed ASSERT returns from the lambda only, so it ends this
                // thread's loop and not the test.
                ASSERT_NE(r, nullptr);
                // Counted after the fetch and taken off before the release, so lent never exceeds
                // the number really out.
                int now = ++lent;
                int seen = most.load();
                // Raises the maximum without a lock. A failed exchange reloads seen: a thread with
                // now 2 that meets a stored 3 stops, while one with now 3 that meets 2 tries
                // again.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                --lent;
                pool_release(p, r);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(most.load(), 3);
    EXPECT_LE(factory.made.load(), 3);
    // No resource is destroyed on the way, so once all are back the pool holds exactly those that
    // were made.
    EXPECT_EQ(pool_size(p), factory.made.load());
}

}  // namespace
