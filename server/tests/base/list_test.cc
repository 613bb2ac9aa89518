// Thread-safe lists: one table of behaviour that both backends pass, the
// placement rules particular to each backend, and many producers and
// consumers at once.
#include "support/file_env.h"
#include "base/list.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/avl_kelvo.h"
#include "base/ll.h"
#include "base/log.h"
#include "base/vbuf.h"
#include "support/logdir.h"

namespace {

class Backends : public ::testing::Environment {
public:
    void SetUp() override {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
    }
    void TearDown() override { list_clear_registrars(); }
};
const ::testing::Environment *const kBackends = zavtest::add_file_environment(new Backends);

struct Item {
    int key;
    int seq;
};

Item *item(int key, int seq = 0) {
    auto *it = static_cast<Item *>(oqa_malloc(sizeof(Item)));
    it->key = key;
    it->seq = seq;
    return it;
}

int by_key(void *a, const void *b) { return static_cast<Item *>(a)->key - static_cast<const Item *>(b)->key; }

int key_is(void *it, void *arg) { return static_cast<Item *>(it)->key == *static_cast<int *>(arg); }
int key_odd(void *it, void *) { return static_cast<Item *>(it)->key % 2 != 0; }
int never(void *, void *) { return 0; }

std::vector<std::pair<int, int>> contents(list_t *l) {
    std::vector<std::pair<int, int>> out;
    list_foreach(
        l,
        [](void *it, void *arg) {
            auto *i = static_cast<Item *>(it);
            static_cast<std::vector<std::pair<int, int>> *>(arg)->emplace_back(i->key, i->seq);
        },
        &out);
    return out;
}

std::vector<int> keys(list_t *l) {
    std::vector<int> out;
    for (auto &[k, s] : contents(l)) out.push_back(k);
    return out;
}

// Drains the list front to back.
std::vector<std::pair<int, int>> drain(list_t *l) {
    std::vector<std::pair<int, int>> out;
    while (void *p = list_extractfirst(l)) {
        auto *i = static_cast<Item *>(p);
        out.emplace_back(i->key, i->seq);
        oqa_free(i);
    }
    return out;
}

long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

std::string backend_name(const ::testing::TestParamInfo<int> &info) {
    return info.param == LISTTYPE_LL ? "LinkedList" : "AvlTree";
}

// ---- the shared table ------------------------------------------------------

class ListBehaviour : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { l_ = list_create2(GetParam(), by_key, nullptr, "test"); ASSERT_NE(nullptr, l_); }
    void TearDown() override { list_destroy(l_); }  // frees what is left
    list_t *l_ = nullptr;
};

TEST_P(ListBehaviour, OrderAndEqualItems) {
    // Ordered by key; equal items added with list_insertx come after the
    // ones already there, on both backends.
    const int seq_keys[] = {5, 1, 3, 1, 5, 2, 1};
    for (int i = 0; i < 7; i++) ASSERT_EQ(0, list_insertx(l_, item(seq_keys[i], i)));
    EXPECT_EQ(7, list_size(l_));
    std::vector<std::pair<int, int>> expect = {{1, 1}, {1, 3}, {1, 6}, {2, 5}, {3, 2}, {5, 0}, {5, 4}};
    EXPECT_EQ(expect, contents(l_));
    EXPECT_EQ(expect, drain(l_));
    EXPECT_EQ(0, list_size(l_));
    EXPECT_EQ(nullptr, list_extractfirst(l_));
}

TEST_P(ListBehaviour, FindAndRemoval) {
    for (int k : {4, 2, 8, 6, 1, 3}) list_insert(l_, item(k));
    Item probe{6, 0};
    auto *found = static_cast<Item *>(list_find(l_, &probe));
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(6, found->key);
    EXPECT_EQ(6, list_size(l_));  // find does not remove

    auto *taken = static_cast<Item *>(list_extract(l_, &probe));
    EXPECT_EQ(found, taken);
    oqa_free(taken);
    EXPECT_EQ(nullptr, list_find(l_, &probe));
    EXPECT_EQ(nullptr, list_extract(l_, &probe));

    int three = 3;
    auto *by_func = static_cast<Item *>(list_extractbyfunc(l_, key_is, &three));
    ASSERT_NE(nullptr, by_func);
    EXPECT_EQ(3, by_func->key);
    oqa_free(by_func);
    // The first match in list order.
    auto *first_odd = static_cast<Item *>(list_extractbyfunc(l_, key_odd, nullptr));
    ASSERT_NE(nullptr, first_odd);
    EXPECT_EQ(1, first_odd->key);
    oqa_free(first_odd);
    EXPECT_EQ((std::vector<int>{2, 4, 8}), keys(l_));

    for (int k : {7, 5, 9}) list_insert(l_, item(k));
    pbuf_t *odd = list_extractall(l_, key_odd, nullptr);
    ASSERT_NE(nullptr, odd);
    ASSERT_EQ(3, pbuf_size(odd));
    EXPECT_EQ(5, static_cast<Item *>(pbuf_getat(odd, 0))->key);
    EXPECT_EQ(9, static_cast<Item *>(pbuf_getat(odd, 2))->key);
    EXPECT_EQ(PBUF_FREE_NONE, odd->func_free);
    for (int i = 0; i < pbuf_size(odd); i++) oqa_free(pbuf_getat(odd, i));
    pbuf_free(odd);
    EXPECT_EQ((std::vector<int>{2, 4, 8}), keys(l_));

    // Nothing selected: null from a linked list, an empty array from a tree.
    pbuf_t *none = list_extractall(l_, never, nullptr);
    if (GetParam() == LISTTYPE_LL) {
        EXPECT_EQ(nullptr, none);
    } else {
        ASSERT_NE(nullptr, none);
        EXPECT_EQ(0, pbuf_size(none));
    }
    pbuf_free(none);
    EXPECT_EQ(3, list_size(l_));
}

// A walk that skips: items 10..19 are "held" (the function says skip past
// the key 19 at the first of them), so the walk goes on at 20 without
// visiting them on an ordered list; a list that cannot skip visits them
// and finds the same item.
TEST_P(ListBehaviour, SkippingWalkTakesTheSameItem) {
    for (int k = 0; k < 30; k++) ASSERT_EQ(0, list_insert(l_, item(k)));
    struct Walk {
        int visited = 0;
        int want;
        Item past{19, 0};
    };
    auto func = [](void *it, void *arg) {
        auto *w = static_cast<Walk *>(arg);
        const int k = static_cast<Item *>(it)->key;
        w->visited++;
        if (k >= 10 && k < 20) return LIST_SKIP;
        return k == w->want ? 1 : 0;
    };
    auto past = [](void *arg) -> const void * { return &static_cast<Walk *>(arg)->past; };
    for (int want : {5, 25}) {
        Walk w;
        w.want = want;
        auto *got = static_cast<Item *>(list_extractbyfunc_skip(l_, func, &w, past));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->key, want);
        oqa_free(got);
        // Before the held run every item is visited; past it the run costs
        // one visit on the tree.
        if (want == 25 && GetParam() != LISTTYPE_LL) {
            EXPECT_EQ(w.visited, 9 + 1 + 6);  // 0..9 without 5, 10, then 20..25
        }
    }
    Walk none;
    none.want = 99;
    EXPECT_EQ(list_extractbyfunc_skip(l_, func, &none, past), nullptr);
    EXPECT_EQ(list_size(l_), 28);
}

TEST_P(ListBehaviour, TimedWaits) {
    // Empty list: the wait runs out.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ETIMEDOUT, list_timedwait(l_, 60));
    EXPECT_GE(elapsed_ms(start), 50);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, list_timed_extractfirst(l_, 60));
    EXPECT_GE(elapsed_ms(start), 50);

    // A list holding items but not dirty still waits, then reports items.
    list_insert(l_, item(1));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, list_timedwait(l_, 60));
    EXPECT_GE(elapsed_ms(start), 50);
    // An item present is taken at once.
    auto *it = static_cast<Item *>(list_timed_extractfirst(l_, 10000));
    ASSERT_NE(nullptr, it);
    oqa_free(it);
}

TEST_P(ListBehaviour, WakeUps) {
    // A pending wake-up makes the next wait return at once, and is consumed.
    list_wakeup(l_);
    EXPECT_EQ(0, list_timedwait(l_, 10000));
    EXPECT_EQ(0, l_->isdirty);
    list_wakeup(l_);
    EXPECT_EQ(nullptr, list_timed_extractfirst(l_, 10000));
    EXPECT_EQ(0, l_->isdirty);
    list_setdirty(l_, 1);
    EXPECT_EQ(1, l_->isdirty);
    EXPECT_EQ(0, list_timedwait(l_, 10000));

    // list_insertx marks the list dirty, extractions clear it.
    list_insertx(l_, item(1));
    EXPECT_EQ(1, l_->isdirty);
    EXPECT_EQ(1, list_timedwait(l_, 10000));
    oqa_free(list_extractfirst(l_));
    EXPECT_EQ(0, l_->isdirty);

    // A sleeping consumer is woken by list_wakeup and by an insertion.
    std::atomic<int> result{-1};
    std::thread sleeper([&] { result = list_timedwait(l_, 0); });
    while (true) {  // wait until it sleeps: the wake-up must not come first
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        list_wakeup(l_);
        if (result != -1) break;
    }
    sleeper.join();
    EXPECT_EQ(0, result.load());
    list_setdirty(l_, 0);  // the loop may have sent one wake-up too many

    std::atomic<void *> got{nullptr};
    std::thread consumer([&] { got = list_timed_extractfirst(l_, 10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Item *sent = item(42);
    list_insert(l_, sent);
    consumer.join();
    // Either the consumer got it after waking, or it found it on arrival.
    EXPECT_EQ(sent, got.load());
    oqa_free(got.load());
}

TEST_P(ListBehaviour, DestroyFreesRemainingItems) {
    int destroyed = 0;
    static int *counter;
    counter = &destroyed;
    list_t *l = list_create2(GetParam(), by_key, [](void *p) { (*counter)++; oqa_free(p); }, "test");
    for (int k = 0; k < 10; k++) list_insert(l, item(k));
    list_destroy(l);
    EXPECT_EQ(10, destroyed);

    // A list that does not own its items leaves them alone.
    Item local[3] = {{1, 0}, {2, 0}, {3, 0}};
    l = list_create2(GetParam(), by_key, LIST_DESTROY_NONE, "test");
    for (Item &i : local) list_insert(l, &i);
    list_destroy(l);
    EXPECT_EQ(2, local[1].key);

    // Fast lists free with oqa_free (ASan would report a leak otherwise).
    l = list_create_fast(GetParam(), by_key);
    list_insert(l, item(1));
    list_destroy(l);
}

TEST_P(ListBehaviour, LocksAndNullList) {
    EXPECT_EQ(1, list_lock(l_));
    list_insert(l_, item(1));  // operations do not take the permanent lock
    EXPECT_EQ(1, list_size(l_));
    list_unlock(l_);

    EXPECT_EQ(0, list_size(nullptr));
    EXPECT_EQ(0, list_insert(nullptr, nullptr));
    EXPECT_EQ(nullptr, list_extractfirst(nullptr));
    EXPECT_EQ(nullptr, list_timed_extractfirst(nullptr, 10));
    EXPECT_EQ(0, list_timedwait(nullptr, 10));
    EXPECT_EQ(0, list_lock(nullptr));
    list_wakeup(nullptr);
    list_setdirty(nullptr, 1);
    list_destroy(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Backends, ListBehaviour, ::testing::Values(LISTTYPE_LL, LISTTYPE_AVL_KELVO),
                         backend_name);

// ---- what differs between the backends -------------------------------------

TEST(ListLinked, InsertGoesBeforeEqualsInsertxAfter) {
    list_t *l = list_create2(LISTTYPE_LL, by_key, nullptr, "test");
    const int start[] = {1, 2, 2, 3};
    for (int i = 0; i < 4; i++) list_insertx(l, item(start[i], i));
    list_insert(l, item(2, 10));
    list_insertx(l, item(2, 11));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 0}, {2, 10}, {2, 1}, {2, 2}, {2, 11}, {3, 3}}), contents(l));
    // Items below or above everything.
    list_insert(l, item(0, 12));
    list_insertx(l, item(9, 13));
    list_insertx(l, item(-1, 14));
    list_insert(l, item(99, 15));
    EXPECT_EQ((std::vector<int>{-1, 0, 1, 2, 2, 2, 2, 3, 9, 99}), keys(l));
    int two = 2;
    auto *found = static_cast<Item *>(list_search(l, key_is, &two));
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(10, found->seq);
    list_destroy(l);
}

TEST(ListLinked, WithoutCompareIsStackAndQueue) {
    list_t *l = list_create2(LISTTYPE_LL, nullptr, nullptr, "test");
    Item *a = item(1), *b = item(2), *c = item(3), *twin = item(2);
    list_insert(l, a);   // stack push: at the head
    list_insert(l, b);
    list_insertx(l, c);  // queue append: at the tail
    list_insertx(l, twin);
    EXPECT_EQ((std::vector<int>{2, 1, 3, 2}), keys(l));
    // Equality is identity: the twin with the same key is the one taken.
    EXPECT_EQ(twin, list_extract(l, twin));
    EXPECT_EQ(nullptr, list_find(l, twin));
    EXPECT_EQ(b, list_find(l, b));
    oqa_free(twin);
    list_destroy(l);
}

TEST(ListAvl, InsertKeepsEqualsInArrivalOrder) {
    list_t *l = list_create2(LISTTYPE_AVL_KELVO, by_key, nullptr, "test");
    list_insert(l, item(1, 0));  // A1
    list_insert(l, item(2, 1));  // B
    list_insert(l, item(1, 2));  // A2
    EXPECT_EQ((std::vector<std::pair<int, int>>{{1, 0}, {1, 2}, {2, 1}}), drain(l));
    // No search slot.
    list_insert(l, item(5));
    int five = 5;
    EXPECT_EQ(nullptr, list_search(l, key_is, &five));
    list_destroy(l);
    // A tree needs an order.
    EXPECT_EQ(nullptr, list_create2(LISTTYPE_AVL_KELVO, nullptr, nullptr, "test"));
}

TEST(ListRegistry, UnknownTypeFailsWithAnError) {
    zavtest::LogDir logs;
    log_capture();
    EXPECT_EQ(nullptr, list_create2(2, by_key, nullptr, "test"));
    pbuf_t *captured = log_get_captured();
    ASSERT_NE(nullptr, captured);
    ASSERT_EQ(1, pbuf_size(captured));
    EXPECT_STREQ("list_create2: Internal error: Can't find list type 2\n",
                 static_cast<char *>(pbuf_getat(captured, 0)));
    pbuf_free(captured);
}

int fail_all(size_t) { return 1; }

TEST(ListMemory, FailedInsertLeavesItemWithCaller) {
    for (int type : {LISTTYPE_LL, LISTTYPE_AVL_KELVO}) {
        list_t *l = list_create2(type, by_key, nullptr, "test");
        Item *keep = item(1);
        oqa_set_failure_hook(fail_all);
        EXPECT_EQ(-1, list_insert(l, keep));
        EXPECT_EQ(-1, list_insertx(l, keep));
        oqa_set_failure_hook(nullptr);
        EXPECT_EQ(0, list_size(l));
        EXPECT_EQ(0, l->isdirty);
        oqa_free(keep);
        list_destroy(l);
    }
}

std::atomic<long> g_allocations{0};

// Wrapper allocations made by f (none is refused).
template <typename F>
long allocations_in(F &&f) {
    g_allocations = 0;
    oqa_set_failure_hook([](size_t) {
        g_allocations++;
        return 0;
    });
    f();
    oqa_set_failure_hook(nullptr);
    return g_allocations.load();
}

// Items passing through a list reuse the nodes of items taken out before,
// but a drained backlog gives its nodes back to the heap.
TEST(ListMemory, NodesAreReusedAndABacklogIsHandedBack) {
    for (int type : {LISTTYPE_LL, LISTTYPE_AVL_KELVO}) {
        SCOPED_TRACE(type);
        list_t *l = list_create2(type, by_key, LIST_DESTROY_NONE, "test");
        std::vector<Item> items(10000);
        for (size_t i = 0; i < items.size(); i++) items[i] = Item{static_cast<int>(i % 50), static_cast<int>(i)};
        auto fill_and_drain = [&](size_t n) {
            for (size_t i = 0; i < n; i++) ASSERT_EQ(0, list_insertx(l, &items[i]));
            for (size_t i = 0; i < n; i++) ASSERT_NE(nullptr, list_extractfirst(l));
        };
        fill_and_drain(100);
        EXPECT_EQ(0, allocations_in([&] { fill_and_drain(100); })) << "a passing item needs no new node";
        fill_and_drain(items.size());
        long again = allocations_in([&] { fill_and_drain(items.size()); });
        EXPECT_GE(again, 9000) << "the nodes of a drained backlog must not all stay with the list";
        EXPECT_EQ(0, list_size(l));
        list_destroy(l);
    }
}

// ---- many threads ------------------------------------------------------------

class ListConcurrency : public ::testing::TestWithParam<int> {};

TEST_P(ListConcurrency, ManyProducersManyConsumers) {
    constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
    list_t *l = list_create2(GetParam(), by_key, nullptr, "test");
    std::atomic<int> received{0};
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; p++) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; i++) {
                int id = p * kPerProducer + i;
                // Mixed keys so the order of the backend matters; the
                // producers alternate between the two insertions.
                Item *it = item(id % 97, id);
                ASSERT_EQ(0, (i % 2 == 0 ? list_insert : list_insertx)(l, it));
            }
        });
    }
    for (int c = 0; c < kConsumers; c++) {
        threads.emplace_back([&] {
            while (received.load() < kProducers * kPerProducer) {
                auto *it = static_cast<Item *>(list_timed_extractfirst(l, 20));
                if (it == nullptr) {
                    list_timedwait(l, 5);
                    continue;
                }
                seen[it->seq]++;
                received++;
                oqa_free(it);
            }
            list_wakeup(l);  // let the others see the end at once
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(kProducers * kPerProducer, received.load());
    for (auto &s : seen) ASSERT_EQ(1, s.load());
    EXPECT_EQ(0, list_size(l));
    list_destroy(l);
}

TEST_P(ListConcurrency, PermanentLockMakesSequencesAtomic) {
    // Look-up then removal under the permanent lock: two threads competing
    // for the same keys never both take one.
    list_t *l = list_create2(GetParam(), by_key, nullptr, "test");
    constexpr int kItems = 500;
    for (int k = 0; k < kItems; k++) list_insert(l, item(k));
    std::atomic<int> taken{0};
    auto worker = [&] {
        for (int k = 0; k < kItems; k++) {
            Item probe{k, 0};
            list_lock(l);
            if (list_find(l, &probe) != nullptr) {
                void *it = list_extract(l, &probe);
                EXPECT_NE(nullptr, it);
                oqa_free(it);
                taken++;
            }
            list_unlock(l);
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(kItems, taken.load());
    list_destroy(l);
}

INSTANTIATE_TEST_SUITE_P(Backends, ListConcurrency, ::testing::Values(LISTTYPE_LL, LISTTYPE_AVL_KELVO),
                         backend_name);

}  // namespace
