// Push/pop throughput of the thread-safe list under contention, for both
// backends: every thread inserts and takes the first item in turn (a shared
// work queue), single items and in batches.
//
// Producers and consumers: half the threads append to a linked list used
// as a FIFO queue, the other half take items off it, sleeping on the list
// when it is empty, side by side with the textbook std::mutex +
// std::deque + std::condition_variable queue doing the same.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <semaphore>
#include <vector>

#include "base/avl_kelvo.h"
#include "base/list.h"
#include "base/ll.h"
#include "ratio.h"

namespace {

struct Item {
    int key;
};

int by_key(void *a, const void *b) { return static_cast<Item *>(a)->key - static_cast<const Item *>(b)->key; }

std::once_flag g_registered;
list_t *g_list = nullptr;
std::vector<Item> g_standing;

void setup(benchmark::State &state) {
    std::call_once(g_registered, [] {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
    });
    if (state.thread_index() == 0) {
        // The items belong to the threads: the list only borrows them.
        g_list = list_create2(static_cast<int>(state.range(0)), by_key, LIST_DESTROY_NONE, "bench");
        // A standing population so the ordered insert has work to do.
        g_standing.assign(static_cast<size_t>(state.range(1)), Item{0});
        for (size_t i = 0; i < g_standing.size(); i++) {
            g_standing[i].key = static_cast<int>(i * 7919 % 100000);
            list_insert(g_list, &g_standing[i]);
        }
    }
}

void teardown(benchmark::State &state) {
    if (state.thread_index() == 0) {
        list_destroy(g_list);
        g_list = nullptr;
    }
}

std::vector<Item> own_items(benchmark::State &state, size_t n) {
    std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
    std::vector<Item> items(n);
    for (Item &it : items) it.key = static_cast<int>(rng() % 100000);
    return items;
}

// args: backend type, standing population
void BM_PushPop(benchmark::State &state) {
    setup(state);
    std::vector<Item> items = own_items(state, 1024);
    size_t next = 0;
    for (auto _ : state) {
        list_insert(g_list, &items[next++ & 1023]);
        benchmark::DoNotOptimize(list_extractfirst(g_list));
    }
    state.SetItemsProcessed(state.iterations());
    teardown(state);
}

void BM_PushPopBatch(benchmark::State &state) {
    setup(state);
    constexpr int kBatch = 64;
    std::vector<Item> items = own_items(state, kBatch);
    for (auto _ : state) {
        for (Item &it : items) list_insertx(g_list, &it);
        for (int i = 0; i < kBatch; i++) benchmark::DoNotOptimize(list_extractfirst(g_list));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    teardown(state);
}

void backends(benchmark::internal::Benchmark *b) {
    for (int type : {LISTTYPE_LL, LISTTYPE_AVL_KELVO})
        for (int standing : {0, 1000}) b->Args({type, standing});
    b->ArgNames({"avl", "standing"});
    b->ThreadRange(1, 8);
    b->UseRealTime();
}

BENCHMARK(BM_PushPop)->Apply(backends);
BENCHMARK(BM_PushPopBatch)->Apply(backends);

// ---- producers and consumers --------------------------------------------------

// Even threads produce, odd threads consume; every thread runs the same
// number of iterations, so every item put in is taken out.  Items counted
// are the items moved (the producers' iterations).
//
// Argument: the most items in flight.  1024 holds the producers back as
// the gateway's queues are held to their configured size: the figure is
// the hand-over rate of a working queue.  0 sets no bound: the producers,
// which never sleep, run millions of items ahead, and the figure is mostly
// the rate at which the queue takes on a backlog.
bool is_producer(benchmark::State &state) { return state.thread_index() % 2 == 0; }

constexpr int kMaxInFlight = 1024;
std::counting_semaphore<kMaxInFlight> g_room{kMaxInFlight};

void before_put(benchmark::State &state) {
    if (state.range(0) != 0) g_room.acquire();
}

void after_take(benchmark::State &state) {
    if (state.range(0) != 0) g_room.release();
}

void count_moved(benchmark::State &state) {
    if (is_producer(state)) state.SetItemsProcessed(state.iterations());
}

void shapes(benchmark::internal::Benchmark *b) {
    b->Arg(kMaxInFlight)->Arg(0)->ArgName("inflight");
    b->Threads(2)->Threads(4)->Threads(8);
    b->UseRealTime();
}

void BM_ListProducersConsumers(benchmark::State &state) {
    std::call_once(g_registered, [] {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
    });
    if (state.thread_index() == 0) g_list = list_create2(LISTTYPE_LL, nullptr, LIST_DESTROY_NONE, "bench");
    Item mine{state.thread_index()};
    if (is_producer(state)) {
        for (auto _ : state) {
            before_put(state);
            list_insertx(g_list, &mine);
        }
    } else {
        for (auto _ : state) {
            void *item;
            while ((item = list_timed_extractfirst(g_list, 1000)) == nullptr) {
            }
            after_take(state);
            benchmark::DoNotOptimize(item);
        }
    }
    count_moved(state);
    if (state.thread_index() == 0) {
        list_destroy(g_list);
        g_list = nullptr;
    }
}
BENCHMARK(BM_ListProducersConsumers)->Apply(shapes);

struct RefQueue {
    std::mutex lock;
    std::condition_variable nonempty;
    std::deque<void *> items;
};
RefQueue *g_ref = nullptr;

void BM_DequeProducersConsumers(benchmark::State &state) {
    if (state.thread_index() == 0) g_ref = new RefQueue;
    Item mine{state.thread_index()};
    if (is_producer(state)) {
        for (auto _ : state) {
            before_put(state);
            {
                std::lock_guard<std::mutex> g(g_ref->lock);
                g_ref->items.push_back(&mine);
            }
            g_ref->nonempty.notify_one();
        }
    } else {
        for (auto _ : state) {
            std::unique_lock<std::mutex> g(g_ref->lock);
            g_ref->nonempty.wait(g, [] { return !g_ref->items.empty(); });
            void *item = g_ref->items.front();
            g_ref->items.pop_front();
            g.unlock();
            after_take(state);
            benchmark::DoNotOptimize(item);
        }
    }
    count_moved(state);
    if (state.thread_index() == 0) {
        delete g_ref;
        g_ref = nullptr;
    }
}
BENCHMARK(BM_DequeProducersConsumers)->Apply(shapes);
const bool kQueuePair = zavbench::pair("BM_ListProducersConsumers", "BM_DequeProducersConsumers", 0.8);

}  // namespace

ZAVBENCH_MAIN()
