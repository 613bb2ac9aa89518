// The per-operation work a session does on the connector objects: the
// snapshot refresh at the top of every loop pass, a flag set and clear, a
// wake-up, and the total queue size check of every intake, from one thread
// and from eight (children of one connector share its flag and log locks).
// The log server is alive at INFO, so every debug line pays its level check
// and nothing more, as in a running server.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../tests/support/engine_seams.h"
#include "base/avl_kelvo.h"
#include "base/ll.h"
#include "engine/connector.h"

namespace {

struct Setup {
    std::string dir;
    connector_t *c = nullptr;
    std::vector<connectorchild_t *> kids;

    Setup() {
        char tmpl[] = "/tmp/zavbench.XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        setenv("ZAVLOGDIR", (dir + "/log").c_str(), 1);
        log_setlevels2(0, 0, 0, XLOG_INFO, -1, -1, -1);
        logserver_initvalues2(0, 1);
        logserver_alloc();
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
        zrp_init_options();
        connector_init();
        connector_totalqueuesize_init();
        zavtest::engine_seams().connectors_totalqueuesize = [](time_t) { return 10; };
        c = connector_create("bench");
        c->type = 1;  // incoming: the snapshot copies the user name too
        c->instances = 8;
        connector_add(c);
        connector_children_init(c, 8);
        for (int i = 0; i < 8; i++) {
            connectorchild_t *cc = connector_createchild(c);
            cc_setstate(cc, OQATHREADSTATE_BOUND);
            connector_set_username(cc, "benchuser");
            kids.push_back(cc);
        }
    }
    ~Setup() {
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        connector_totalqueuesize_clear();
        zrp_options_shutdown();
        list_clear_registrars();
        logserver_free();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

connectorchild_t *my_child(const benchmark::State &state) {
    return setup().kids[static_cast<size_t>(state.thread_index()) % setup().kids.size()];
}

void BM_SnapshotRefresh(benchmark::State &state) {
    connectorthread_t *ct = connectorthread_create(my_child(state));
    for (auto _ : state) {
        ct_update(ct);
        benchmark::DoNotOptimize(ct->cc_flags);
    }
    connectorthread_free(ct);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnapshotRefresh)->Threads(1)->Threads(8)->UseRealTime();

void BM_FlagSetClear(benchmark::State &state) {
    connectorchild_t *cc = my_child(state);
    for (auto _ : state) {
        cc_setflags(cc, CCF_ONE);
        benchmark::DoNotOptimize(cc_clearflags(cc, CCF_ONE));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlagSetClear)->Threads(1)->Threads(8)->UseRealTime();

void BM_Wakeup(benchmark::State &state) {
    connectorchild_t *cc = my_child(state);
    for (auto _ : state) benchmark::DoNotOptimize(cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Wakeup)->Threads(1)->Threads(8)->UseRealTime();

void BM_TotalQueueGuard(benchmark::State &state) {
    connector_set_totalqueuesize_limits(1 << 30, -1);
    connector_t *c = setup().c;
    for (auto _ : state) benchmark::DoNotOptimize(connectors_totalqueuesizeexceeded(c, nullptr));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TotalQueueGuard)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
