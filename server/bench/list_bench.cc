// Push/pop throughput of the thread-safe list under contention, for both
// backends: every thread inserts and takes the first item in turn (a shared
// work queue), single items and in batches.
#include <benchmark/benchmark.h>

#include <mutex>
#include <random>
#include <vector>

#include "base/avl_kelvo.h"
#include "base/list.h"
#include "base/ll.h"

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

}  // namespace
