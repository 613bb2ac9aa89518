// Reference-counted current versions.
#include "base/refcounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/vbuf.h"

namespace {

// Marks a live version. free_version clears it before giving the memory back, so a reader that
// holds a version too long is likely to notice.
constexpr int kMagic = 0x5EED;

struct Version {
    int magic;
    int id;
};

std::atomic<int> freed{0};

Version* make_version(int id) {
    // Allocated with oqa_malloc because a version set without a free function is released with
    // oqa_free.
    auto* v = static_cast<Version*>(oqa_malloc(sizeof(Version)));
    v->magic = kMagic;
    v->id = id;
    return v;
}

void free_version(void* p) {
    auto* v = static_cast<Version*>(p);
    v->magic = 0;
    freed++;
    oqa_free(v);
}

class RefcounterConcurrency : public ::testing::Test {
protected:
    // The count is global, so each test starts it from 0 again.
    void SetUp() override { freed = 0; }
};

TEST_F(RefcounterConcurrency, RetiredVersionLivesUntilItsLastReader) {
    refcounter_t* rc = refcounter_create(make_version(1), free_version);
    void* payload = nullptr;
    refobj_t* r1 = refcounter_get(rc, &payload);
    // The payload pointer is optional. Both calls give the same object but take one reference
    // each, so it needs two releases.
    refobj_t* r2 = refcounter_get(rc, nullptr);
    ASSERT_NE(r1, nullptr);
    EXPECT_EQ(r1, r2);
    auto* v1 = static_cast<Version*>(payload);
    EXPECT_EQ(v1->id, 1);

    // Version 1 is no longer current, but r1 and r2 still hold it; only the second release below
    // frees it.
    ASSERT_EQ(refcounter_set(rc, make_version(2), free_version), 0);
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(v1->magic, kMagic);  // still valid for its readers
    refobj_release(r1);
    EXPECT_EQ(freed, 0);
    refobj_release(r2);
    EXPECT_EQ(freed, 1);

    refobj_t* r3 = refcounter_get(rc, &payload);
    EXPECT_EQ(static_cast<Version*>(payload)->id, 2);
    refobj_release(r3);  // current: not freed
    EXPECT_EQ(freed, 1);

    // A version nobody holds goes during the set.
    refcounter_set(rc, make_version(3), free_version);
    EXPECT_EQ(freed, 2);
    refcounter_free(rc);
    EXPECT_EQ(freed, 3);
}

TEST_F(RefcounterConcurrency, EmptyCounter) {
    refcounter_t* rc = refcounter_create(nullptr, nullptr);
    // Starts as a non-null value, so that finding null afterwards proves that refcounter_get
    // cleared it.
    void* payload = &payload;
    EXPECT_EQ(refcounter_get(rc, &payload), nullptr);
    EXPECT_EQ(payload, nullptr);
    refcounter_set(rc, make_version(1), nullptr);  // default free: oqa_free
    // Setting null retires version 1 and leaves the counter empty, so the next get returns null
    // again.
    refcounter_set(rc, nullptr, nullptr);
    EXPECT_EQ(refcounter_get(rc, &payload), nullptr);
    refcounter_free(rc);
    EXPECT_EQ(refcounter_get(nullptr, &payload), nullptr);
    refobj_release(nullptr);
    refcounter_free(nullptr);
}

TEST_F(RefcounterConcurrency, CounterFreedWhileAReaderHoldsTheVersion) {
    static int not_owned = 7;
    refcounter_t* rc = refcounter_create(make_version(1), free_version);
    refobj_t* r = refcounter_get(rc, nullptr);
    // Drops only the counter's own reference; the version stays until r is released.
    refcounter_free(rc);
    EXPECT_EQ(freed, 0);
    EXPECT_EQ(static_cast<Version*>(r->p)->magic, kMagic);
    refobj_release(r);
    EXPECT_EQ(freed, 1);
    // A payload the version does not own is left alone.
    rc = refcounter_create(&not_owned, PBUF_FREE_NONE);
    refcounter_free(rc);
    EXPECT_EQ(not_owned, 7);
}

// Readers take, check and drop versions while a writer replaces them:
// no reader ever sees a freed version, and every version is freed once.
TEST_F(RefcounterConcurrency, ReadersAndWriter) {
    refcounter_t* rc = refcounter_create(make_version(0), free_version);
    constexpr int kVersions = 2000;
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    // The writer waits until every reader has entered its loop, so that the replacements overlap
    // with reading.
    std::atomic<int> ready{0};
    constexpr int kReaders = 6;
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; t++) {
        readers.emplace_back([&] {
            int last = -1;
            bool first = true;
            do {
                if (first) ready++;  // the first pass always completes (do-while)
                first = false;
                void* payload = nullptr;
                refobj_t* r = refcounter_get(rc, &payload);
                ASSERT_NE(r, nullptr);
                auto* v = static_cast<Version*>(payload);
                // Checked again after the yield, which gives the writer a chance to retire this
                // version in between; the reference must keep it alive.
                ASSERT_EQ(v->magic, kMagic);
                // Equal ids are fine, since a reader may get the same version several times before
                // the next set.
                ASSERT_GE(v->id, last);  // versions only move forward
                last = v->id;
                std::this_thread::yield();
                ASSERT_EQ(v->magic, kMagic);
                refobj_release(r);
                reads++;
            } while (!done.load());
        });
    }
    while (ready.load() < kReaders) std::this_thread::yield();
    for (int i = 1; i <= kVersions; i++) {
        refcounter_set(rc, make_version(i), free_version);
        if (i % 8 == 0) std::this_thread::yield();
    }
    done = true;
    for (auto& th : readers) th.join();
    // Versions 0 to 2000 make 2001 in all. With the readers joined no reference is left, so the
    // 2000 retired ones are gone and freeing the counter releases the last.
    EXPECT_EQ(freed, kVersions);  // all but the current one
    refcounter_free(rc);
    EXPECT_EQ(freed, kVersions + 1);
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
