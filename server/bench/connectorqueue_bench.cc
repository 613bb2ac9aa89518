// Connector queue throughput: enqueue plus take per second.
//
// BM_EnqueueTake: every benchmark thread is one child of an outgoing
// connector; each iteration puts an entry on the queue and takes the next
// one through the drivers' entry point (ct_getqeorwait with the wait flag),
// with an optional standing population of entries queued behind.
//
// BM_TakePastHeld: the same through a queue whose front is held entries.
//
// BM_ProducerToChildren: one producer (the benchmark thread) feeds N
// children that wait for work on their own threads, as a reader thread
// feeds an outgoing connector's instances; a child that finds the queue
// empty waits and is woken by the next enqueue.  At most 4096 entries are
// outstanding, so the figure is the pace at which the children drain it.
//
// Entries are made once and circulate, so the figures are the queue's own
// (no entry creation, no message store).
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/avl_kelvo.h"
#include "base/ll.h"
#include "engine/connectorqueue.h"

namespace {

constexpr int kMaxChildren = 8;

std::once_flag g_once;
connector_t *g_conn = nullptr;

void setup_once() {
    std::call_once(g_once, [] {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
        zrp_init_options();
        connector_init();
        persistfiles = 0;
        g_conn = connector_create("bench-out");
        g_conn->type = 2;
        g_conn->instances = kMaxChildren;
        connector_add(g_conn);
        connector_children_init(g_conn, kMaxChildren);
        for (int i = 0; i < kMaxChildren; i++) connector_createchild(g_conn);
    });
}

QE *make_entry(long long id, int qpriority) {
    QE *qe = qe_create_at(1000);
    qe_option_add(qe, ZRP_KEY_ID, std::to_string(id).c_str());
    qe_option_replaceint(qe, ZRP_KEY_QPRIORITY, qpriority);
    return qe;
}

// Entries queued behind the ones that circulate (QPRIORITY 9: never taken
// first), so that inserts work on a tree of realistic depth.
std::vector<QE *> g_standing;

void add_standing(int n) {
    for (int i = 0; i < n; i++) {
        QE *qe = make_entry(10000000 + i, 9);
        connector_add_to_user(g_conn, qe, 0, 1);
        g_standing.push_back(qe);
    }
}

void remove_standing() {
    for (QE *qe; (qe = static_cast<QE *>(list_extractfirst(g_conn->queue))) != nullptr;) qe_free0(qe);
    g_standing.clear();
}

// args: standing population
void BM_EnqueueTake(benchmark::State &state) {
    setup_once();
    if (state.thread_index() == 0) add_standing(static_cast<int>(state.range(0)));
    connectorthread_t *ct = connectorthread_create(connector_getchild(g_conn, state.thread_index()));
    ct_update(ct);
    QE *mine = make_entry(state.thread_index() + 1, 3);
    for (auto _ : state) {
        connector_add_to_user(g_conn, mine, 0, 1);
        mine = ct_getqeorwait(ct, QMATCH_WAIT, nullptr);
        if (mine == nullptr) {
            state.SkipWithError("an entry queued by this thread was not there");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    qe_free0(mine);
    connectorthread_free(ct);
    if (state.thread_index() == 0) remove_standing();
}

// args: held entries ahead (QPRIORITY 3, held for an hour, as reports wait
// out DLR_DELAY) of the one that circulates (QPRIORITY 5).  A take must not
// cost in proportion to the held ones.
void BM_TakePastHeld(benchmark::State &state) {
    setup_once();
    std::vector<QE *> held;
    for (int i = 0; i < state.range(0); i++) {
        QE *qe = make_entry(20000000 + i, 3);
        qe->holduntil.tv_sec = time(nullptr) + 3600;
        connector_add_to_user(g_conn, qe, 0, 1);
        held.push_back(qe);
    }
    connectorthread_t *ct = connectorthread_create(connector_getchild(g_conn, 0));
    ct_update(ct);
    QE *mine = make_entry(1, 5);
    for (auto _ : state) {
        connector_add_to_user(g_conn, mine, 0, 1);
        mine = ct_getqeorwait(ct, 0, nullptr);
        if (mine == nullptr) {
            state.SkipWithError("the entry behind the held ones was not found");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    qe_free0(mine);
    connectorthread_free(ct);
    remove_standing();
}

// A child draining the queue on its own thread; taken entries go back to
// the producer's pool in batches.
struct Pool {
    std::mutex lock;
    std::vector<QE *> free;
};

struct Child {
    std::thread t;
    std::atomic<bool> stop{false};
};

void child_loop(connectorchild_t *cc, Child *self, Pool *pool, std::atomic<long> *outstanding) {
    connectorthread_t *ct = connectorthread_create(cc);
    std::vector<QE *> done;
    while (!self->stop.load(std::memory_order_relaxed)) {
        ct_update(ct);
        QE *qe = ct_getqeorwait(ct, QMATCH_WAIT, nullptr);
        if (qe != nullptr) {
            done.push_back(qe);
            outstanding->fetch_sub(1, std::memory_order_relaxed);
        }
        if (!done.empty() && (done.size() >= 64 || qe == nullptr)) {
            std::lock_guard<std::mutex> g(pool->lock);
            pool->free.insert(pool->free.end(), done.begin(), done.end());
            done.clear();
        }
    }
    std::lock_guard<std::mutex> g(pool->lock);
    pool->free.insert(pool->free.end(), done.begin(), done.end());
    connectorthread_free(ct);
}

// args: children
void BM_ProducerToChildren(benchmark::State &state) {
    setup_once();
    const int nchildren = static_cast<int>(state.range(0));
    constexpr long kOutstanding = 4096;
    Pool pool;
    for (long i = 0; i < 2 * kOutstanding; i++) pool.free.push_back(make_entry(i + 1, 3));
    std::atomic<long> outstanding{0};
    std::vector<Child> children(static_cast<size_t>(nchildren));
    for (int i = 0; i < nchildren; i++)
        children[static_cast<size_t>(i)].t =
            std::thread(child_loop, connector_getchild(g_conn, i), &children[static_cast<size_t>(i)], &pool,
                        &outstanding);
    std::vector<QE *> mine;
    for (auto _ : state) {
        if (mine.empty()) {
            for (;;) {
                {
                    std::lock_guard<std::mutex> g(pool.lock);
                    mine.swap(pool.free);
                }
                if (!mine.empty()) break;
                std::this_thread::yield();
            }
        }
        while (outstanding.load(std::memory_order_relaxed) >= kOutstanding) std::this_thread::yield();
        outstanding.fetch_add(1, std::memory_order_relaxed);
        connector_add_to_user(g_conn, mine.back(), 0, 1);
        mine.pop_back();
    }
    // Drained before the children stop (at most 4096 entries, not timed).
    while (outstanding.load() > 0) std::this_thread::yield();
    state.SetItemsProcessed(state.iterations());
    for (Child &c : children) c.stop.store(true);
    for (int i = 0; i < nchildren; i++) cc_wakeup(connector_getchild(g_conn, i), CSM_EVENT_ENTRY_IN_QUEUE);
    for (Child &c : children) c.t.join();
    for (QE *qe : mine) qe_free0(qe);
    for (QE *qe : pool.free) qe_free0(qe);
}

}  // namespace

BENCHMARK(BM_EnqueueTake)->Arg(0)->Arg(10000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ProducerToChildren)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_TakePastHeld)->Arg(10)->Arg(1000)->Arg(100000);
