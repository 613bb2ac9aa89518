// Pointer arrays: growth, holes, free policies and the ownership of pointers
// stored more than once.
#include "base/pbuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "base/vbuf.h"

namespace {

// Free policy that records what it frees (and frees it).
std::vector<void *> g_freed;
void tracked_free(void *p) {
    g_freed.push_back(p);
    oqa_free(p);
}

void *item(int v) {
    auto *p = static_cast<int *>(oqa_malloc(sizeof(int)));
    *p = v;
    return p;
}

int val(const void *p) { return p != nullptr ? *static_cast<const int *>(p) : -1; }

// Slot contents as values, -1 for a hole.
std::vector<int> slots(const pbuf_t *a) {
    std::vector<int> out;
    for (int i = 0; i < a->used; i++) out.push_back(val(a->ptr[i]));
    return out;
}

int is_value(void *e, const void *arg) { return val(e) == *static_cast<const int *>(arg); }

int cmp_slots(const void *a, const void *b) {
    return val(*static_cast<void *const *>(a)) - val(*static_cast<void *const *>(b));
}

class PbufTest : public ::testing::Test {
protected:
    void SetUp() override { g_freed.clear(); }
};

TEST_F(PbufTest, InitSizesAndGrowth) {
    pbuf_t a;
    ASSERT_EQ(0, pbuf_init(&a, 0, 0, PBUF_FREE_NONE));
    EXPECT_EQ(1, a.allocated);
    EXPECT_EQ(8, a.chunksize);
    EXPECT_EQ(0, a.used);
    int x = 1;
    // Growth starts when the needed count reaches the allocated count.
    ASSERT_EQ(0, pbuf_append(&a, &x));
    EXPECT_EQ(8, a.allocated);
    pbuf_destroy(&a);

    pbuf_t *b = pbuf_create(100, 0, PBUF_FREE_NONE);
    EXPECT_EQ(50, b->chunksize);
    EXPECT_EQ(100, b->allocated);
    // need = used + n = 100 -> 50 * (100 / 50 + 1) slots, the new ones empty.
    b->used = 0;
    ASSERT_EQ(0, pbuf_ensure(b, 100));
    EXPECT_EQ(150, b->allocated);
    for (int i = 0; i < b->allocated; i++) EXPECT_EQ(nullptr, b->ptr[i]);
    pbuf_free(b);

    pbuf_t *c = pbuf_create(16, 3, PBUF_FREE_NONE);
    EXPECT_EQ(8, c->chunksize);
    pbuf_free(c);
}

TEST_F(PbufTest, NullArrayIsIgnored) {
    EXPECT_EQ(0, pbuf_size(nullptr));
    EXPECT_EQ(0, pbuf_append(nullptr, &g_freed));
    EXPECT_EQ(nullptr, pbuf_getat(nullptr, 0));
    EXPECT_EQ(nullptr, pbuf_extractfirst(nullptr));
    EXPECT_EQ(nullptr, pbuf_extractlast(nullptr));
    EXPECT_EQ(0, pbuf_remove(nullptr, &g_freed));
    EXPECT_EQ(0, pbuf_move(nullptr, 3));
    pbuf_clear(nullptr);
    pbuf_free(nullptr);
    pbuf_randomize(nullptr);
}

TEST_F(PbufTest, FreePolicies) {
    // Null policy: elements go back with oqa_free (ASan reports a leak or a
    // wrong free otherwise).
    pbuf_t *owning = pbuf_create(2, 0, nullptr);
    for (int i = 0; i < 20; i++) pbuf_append(owning, item(i));
    pbuf_clearat(owning, 3);
    pbuf_putat(owning, 4, item(99));
    EXPECT_EQ(1, pbuf_remove(owning, pbuf_getat(owning, 5)));
    pbuf_free(owning);

    // -1: the array never frees; the elements stay valid after clear.
    int a = 1, b = 2;
    pbuf_t *borrowed = pbuf_create(4, 0, PBUF_FREE_NONE);
    pbuf_append(borrowed, &a);
    pbuf_append(borrowed, &b);
    pbuf_putat(borrowed, 0, &b);
    pbuf_clear(borrowed);
    EXPECT_EQ(0, pbuf_size(borrowed));
    EXPECT_EQ(1, a);
    EXPECT_EQ(2, b);
    pbuf_free(borrowed);

    // A policy function is called once per released element.
    pbuf_t *custom = pbuf_create(4, 0, tracked_free);
    void *x = item(1), *y = item(2);
    pbuf_append(custom, x);
    pbuf_append(custom, y);
    pbuf_free(custom);
    EXPECT_EQ((std::vector<void *>{x, y}), g_freed);
}

TEST_F(PbufTest, PutatAndClearat) {
    pbuf_t *a = pbuf_create(2, 0, tracked_free);
    ASSERT_EQ(0, pbuf_putat(a, 5, item(5)));
    EXPECT_EQ((std::vector<int>{-1, -1, -1, -1, -1, 5}), slots(a));
    EXPECT_EQ(-1, pbuf_putat(a, -1, nullptr));

    void *five = pbuf_getat(a, 5);
    // The same pointer stored again is not freed.
    ASSERT_EQ(0, pbuf_putat(a, 5, five));
    EXPECT_TRUE(g_freed.empty());
    // A different one replaces and frees it.
    ASSERT_EQ(0, pbuf_putat(a, 5, item(6)));
    EXPECT_EQ((std::vector<void *>{five}), g_freed);

    ASSERT_EQ(0, pbuf_putat(a, 1, item(1)));
    // Null at the last index drops every trailing hole.
    ASSERT_EQ(0, pbuf_putat(a, 5, nullptr));
    EXPECT_EQ((std::vector<int>{-1, 1}), slots(a));
    EXPECT_EQ(2u, g_freed.size());

    EXPECT_EQ(0, pbuf_clearat(a, 0));  // hole
    EXPECT_EQ(0, pbuf_clearat(a, 7));  // beyond used
    EXPECT_EQ(1, pbuf_clearat(a, 1));
    EXPECT_EQ(0, pbuf_size(a));
    EXPECT_EQ(3u, g_freed.size());
    // Slots that become part of the array again start empty.
    ASSERT_EQ(0, pbuf_putat(a, 2, item(2)));
    EXPECT_EQ((std::vector<int>{-1, -1, 2}), slots(a));

    // A taken element is the caller's: not freed, its slot empty.
    ASSERT_EQ(0, pbuf_putat(a, 3, item(3)));
    EXPECT_EQ(nullptr, pbuf_takeat(a, 0));  // hole
    EXPECT_EQ(nullptr, pbuf_takeat(a, 9));  // beyond used
    void *taken = pbuf_takeat(a, 2);
    ASSERT_NE(nullptr, taken);
    EXPECT_EQ((std::vector<int>{-1, -1, -1, 3}), slots(a));
    EXPECT_EQ(3u, g_freed.size());
    oqa_free(taken);
    pbuf_free(a);
}

TEST_F(PbufTest, RemoveOfAPointerStoredTwiceFreesItOnce) {
    pbuf_t *a = pbuf_create(4, 0, tracked_free);
    void *p = item(7), *q = item(8);
    pbuf_append(a, p);
    pbuf_append(a, q);
    pbuf_append(a, p);
    pbuf_append(a, nullptr);
    pbuf_append(a, q);
    EXPECT_EQ(2, pbuf_remove(a, p));
    EXPECT_EQ((std::vector<void *>{p}), g_freed);
    // Packed: the hole is gone too.
    EXPECT_EQ((std::vector<int>{8, 8}), slots(a));

    // remove2 with -1 frees nothing but removes every occurrence.
    EXPECT_EQ(2, pbuf_remove2(a, q, PBUF_FREE_NONE));
    EXPECT_EQ(0, pbuf_size(a));
    EXPECT_EQ(1u, g_freed.size());
    oqa_free(q);

    // clear of an array holding one pointer twice frees it once.
    void *r = item(9);
    pbuf_append(a, r);
    pbuf_append(a, r);
    pbuf_clear(a);
    EXPECT_EQ((std::vector<void *>{p, r}), g_freed);
    pbuf_free(a);
}

TEST_F(PbufTest, RemovedPointerStillStoredIsNotFreed) {
    // A predicate that accepts only the first occurrence of a pointer must
    // not free what the array still holds.
    pbuf_t *a = pbuf_create(4, 0, tracked_free);
    void *p = item(1);
    pbuf_append(a, p);
    pbuf_append(a, p);
    int calls = 0;
    auto first_only = [](void *, const void *arg) -> int {
        int *n = static_cast<int *>(const_cast<void *>(arg));
        return (*n)++ == 0;
    };
    EXPECT_EQ(1, pbuf_removebyfunc2(a, first_only, &calls, tracked_free, 1));
    EXPECT_TRUE(g_freed.empty());
    EXPECT_EQ(1, pbuf_size(a));
    // pbuf_move(-1) over [p, p] likewise keeps the survivor alive.
    pbuf_append(a, p);
    ASSERT_EQ(0, pbuf_move(a, -1));
    EXPECT_TRUE(g_freed.empty());
    pbuf_free(a);
    EXPECT_EQ((std::vector<void *>{p}), g_freed);
}

TEST_F(PbufTest, ExtractFirstAndLast) {
    int a = 1, b = 2, c = 3;
    pbuf_t *x = pbuf_create(4, 0, PBUF_FREE_NONE);
    pbuf_append(x, nullptr);
    pbuf_append(x, &a);
    // Slot 0 is a hole: null although later slots hold elements.
    EXPECT_EQ(nullptr, pbuf_extractfirst(x));
    EXPECT_EQ(2, pbuf_size(x));
    pbuf_clear(x);

    pbuf_append(x, &a);
    pbuf_append(x, &b);
    pbuf_append(x, nullptr);
    pbuf_append(x, &a);
    pbuf_append(x, &c);
    EXPECT_EQ(&a, pbuf_extractfirst(x));
    EXPECT_EQ((std::vector<int>{2, 3}), slots(x));
    EXPECT_EQ(&c, pbuf_extractlast(x));
    EXPECT_EQ(&b, pbuf_extractlast(x));
    EXPECT_EQ(nullptr, pbuf_extractlast(x));
    pbuf_free(x);
}

TEST_F(PbufTest, RemoveByFuncWithAndWithoutPacking) {
    struct Case {
        std::vector<int> start;  // -1 is a hole
        int remove;
        int pack;
        std::vector<int> after;
    };
    const Case cases[] = {
        {{1, 2, 3}, 2, 0, {1, -1, 3}},
        {{1, -1, 3}, 3, 0, {1}},
        {{1, 2, 3}, 2, 1, {1, 3}},
        {{1, -1, 2, -1, 3}, 2, 1, {1, 3}},
        {{2, 2, 2}, 2, 0, {}},
        {{1, 2}, 9, 0, {1, 2}},
    };
    for (const Case &c : cases) {
        g_freed.clear();
        pbuf_t *a = pbuf_create(2, 0, tracked_free);
        for (int v : c.start) pbuf_append(a, v < 0 ? nullptr : item(v));
        int expect_removed = static_cast<int>(std::count(c.start.begin(), c.start.end(), c.remove));
        EXPECT_EQ(expect_removed, pbuf_removebyfunc2(a, is_value, &c.remove, tracked_free, c.pack));
        EXPECT_EQ(c.after, slots(a));
        EXPECT_EQ(static_cast<size_t>(expect_removed), g_freed.size());
        pbuf_free(a);
    }
}

TEST_F(PbufTest, FindAndForeachSkipHoles) {
    int a = 1, b = 2;
    pbuf_t *x = pbuf_create(4, 0, PBUF_FREE_NONE);
    pbuf_append(x, nullptr);
    pbuf_append(x, &a);
    pbuf_append(x, nullptr);
    pbuf_append(x, &b);
    int two = 2;
    EXPECT_EQ(&b, pbuf_find(x, is_value, &two));
    EXPECT_EQ(nullptr, pbuf_find(x, nullptr, &two));
    EXPECT_EQ(&a, pbuf_find(x, pbuf_cmp_pointer, &a));
    int sum = 0;
    pbuf_foreach(
        x, [](void *e, void *arg) { *static_cast<int *>(arg) += val(e); }, &sum);
    EXPECT_EQ(3, sum);
    pbuf_compress(x);
    EXPECT_EQ((std::vector<int>{1, 2}), slots(x));
    pbuf_free(x);
}

TEST_F(PbufTest, Move) {
    pbuf_t *a = pbuf_create(2, 0, tracked_free);
    pbuf_append(a, item(1));
    pbuf_append(a, item(2));
    ASSERT_EQ(0, pbuf_move(a, 2));
    EXPECT_EQ((std::vector<int>{-1, -1, 1, 2}), slots(a));
    pbuf_clear(a);
    g_freed.clear();

    void *first = item(1);
    pbuf_append(a, first);
    pbuf_append(a, item(2));
    pbuf_append(a, item(3));
    ASSERT_EQ(0, pbuf_move(a, -1));
    EXPECT_EQ((std::vector<int>{2, 3}), slots(a));
    EXPECT_EQ((std::vector<void *>{first}), g_freed);
    // More than there is: everything goes.
    ASSERT_EQ(0, pbuf_move(a, -10));
    EXPECT_EQ(0, pbuf_size(a));
    EXPECT_EQ(3u, g_freed.size());
    pbuf_free(a);
}

TEST_F(PbufTest, RandomizeMovesEveryElement) {
    int v[2] = {0, 1};
    pbuf_t *a = pbuf_create(2, 0, PBUF_FREE_NONE);
    pbuf_append(a, &v[0]);
    pbuf_randomize(a);
    EXPECT_EQ(&v[0], pbuf_getat(a, 0));
    pbuf_append(a, &v[1]);
    for (int round = 0; round < 10; round++) {
        pbuf_randomize(a);
        EXPECT_EQ(&v[(round + 1) % 2], pbuf_getat(a, 0));
    }
    pbuf_free(a);

    int w[20];
    pbuf_t *b = pbuf_create(20, 0, PBUF_FREE_NONE);
    for (int &x : w) pbuf_append(b, &x);
    for (int round = 0; round < 20; round++) {
        std::vector<void *> before(b->ptr, b->ptr + b->used);
        pbuf_randomize(b);
        std::set<void *> seen;
        for (int i = 0; i < b->used; i++) {
            EXPECT_NE(before[i], b->ptr[i]);
            seen.insert(b->ptr[i]);
        }
        EXPECT_EQ(20u, seen.size());
    }
    pbuf_free(b);
}

TEST_F(PbufTest, SortUniqueAndAppendall) {
    pbuf_t *a = pbuf_create(4, 0, tracked_free);
    for (int v : {3, 1, 2, 3, 1, 1}) pbuf_append(a, item(v));
    void *shared = item(2);
    pbuf_append(a, shared);
    pbuf_append(a, shared);
    pbuf_sort(a, cmp_slots);
    EXPECT_EQ((std::vector<int>{1, 1, 1, 2, 2, 2, 3, 3}), slots(a));
    pbuf_unique(a, cmp_slots);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), slots(a));
    // Four duplicates released; `shared` once at most, and not at all when
    // it is the one kept.
    std::set<void *> distinct(g_freed.begin(), g_freed.end());
    EXPECT_EQ(distinct.size(), g_freed.size());
    bool kept = pbuf_getat(a, 1) == shared;
    EXPECT_EQ(4u, g_freed.size());
    EXPECT_EQ(kept ? 0 : 1, std::count(g_freed.begin(), g_freed.end(), shared));

    pbuf_t *b = pbuf_create(2, 0, PBUF_FREE_NONE);
    pbuf_append(b, nullptr);
    ASSERT_EQ(0, pbuf_appendall(b, a));
    EXPECT_EQ((std::vector<int>{-1, 1, 2, 3}), slots(b));
    EXPECT_EQ(3, pbuf_size(a));
    ASSERT_EQ(0, pbuf_appendall(b, b));
    EXPECT_EQ((std::vector<int>{-1, 1, 2, 3, -1, 1, 2, 3}), slots(b));
    pbuf_free(b);
    pbuf_free(a);
}

TEST_F(PbufTest, SortedSetMode) {
    pbuf_t *a = pbuf_create(2, 0, tracked_free);
    a->func_sort = cmp_slots;
    for (int v : {5, 1, 3}) ASSERT_EQ(0, pbuf_append(a, item(v)));
    ASSERT_EQ(0, pbuf_insert(a, item(4)));
    EXPECT_EQ((std::vector<int>{1, 3, 4, 5}), slots(a));
    void *dup = item(3);
    // Equal element: not stored, not freed; the caller keeps it.
    EXPECT_EQ(1, pbuf_append(a, dup));
    EXPECT_TRUE(g_freed.empty());
    oqa_free(dup);

    pbuf_t *other = pbuf_create(2, 0, PBUF_FREE_NONE);
    pbuf_append(other, item(2));
    pbuf_append(other, item(0));
    ASSERT_EQ(0, pbuf_appendall(a, other));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), slots(a));
    pbuf_free(other);
    pbuf_free(a);
}

TEST_F(PbufTest, InsertShiftsUp) {
    int a = 1, b = 2, c = 3;
    pbuf_t *x = pbuf_create(1, 0, PBUF_FREE_NONE);
    pbuf_insert(x, &a);
    pbuf_insert(x, &b);
    pbuf_append(x, &c);
    pbuf_insert(x, nullptr);
    EXPECT_EQ((std::vector<int>{-1, 2, 1, 3}), slots(x));
    pbuf_free(x);
}

int fail_all(size_t) { return 1; }

TEST_F(PbufTest, AllocationFailureLeavesArrayIntact) {
    pbuf_t *a = pbuf_create(1, 0, tracked_free);
    std::vector<int> expect;
    // Fill up to the point where the next append has to grow the storage.
    do {
        ASSERT_EQ(0, pbuf_append(a, item(1)));
        expect.push_back(1);
    } while (a->used + 1 < a->allocated);
    oqa_set_failure_hook(fail_all);
    EXPECT_EQ(nullptr, pbuf_create(4, 0, nullptr));
    int x = 5;
    EXPECT_EQ(-1, pbuf_append(a, &x));
    EXPECT_EQ(-1, pbuf_putat(a, 40, &x));
    EXPECT_EQ(-1, pbuf_move(a, 20));
    oqa_set_failure_hook(nullptr);
    EXPECT_EQ(expect, slots(a));
    pbuf_free(a);
}

}  // namespace
