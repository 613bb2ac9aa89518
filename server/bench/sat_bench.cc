// Address translation as connector threads do it when they send: one
// sat_create per message, the pair's entry found again (or made) under the
// pool lock and, with PERSISTFILES (the default), saved to LevelDB; and
// the reply look-up a receiving thread does.  From one thread and from
// eight, all on one pool (they share its lock) or each on its own pool.
// The log server is alive at INFO, as in a running server.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/support/scratch_log.h"
#include "base/avl_kelvo.h"
#include "base/ll.h"
#include "base/log.h"
#include "base/xtime.h"
#include "model/dynconf3.h"
#include "store/ldb.h"
#include "store/sat_db.h"

namespace {

constexpr int kPools = 8;
constexpr int kSources = 1000;
constexpr int kDests = 10;

struct Child {
    satpool_t *pool = nullptr;
    pbuf_t *lookup = pbuf_create(4, 4, PBUF_FREE_NONE);
};

Child *of(connectorchild_t *cc) { return reinterpret_cast<Child *>(cc); }

const sat_hooks_t kHooks = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](connectorchild_t *cc, int) { return of(cc)->pool; },
    [](connectorchild_t *cc, int) -> const pbuf_t * { return of(cc)->lookup; },
};

struct Setup {
    zavtest::ScratchLog log;  // first in, last out: the log outlives the rest
    std::string dir;
    dynconf3_t *conf = nullptr;
    Child shared;
    Child own[kPools];

    Setup() {
        dir = log.dir();
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
        zavdir = xstrdup(dir.c_str());
        std::filesystem::create_directories(dir + "/spool");
        ldb_set_spooldir((dir + "/spool").c_str());
        std::ofstream cfg(dir + "/server.cfg");
        cfg << "SATPOOL shared <\nADDRESSRANGE=4670000000-4670099999\n>\n";
        for (int i = 0; i < kPools; ++i) cfg << "SATPOOL own" << i << " <\nADDRESSRANGE=10000-19999\n>\n";
        cfg.close();
        dynconf3_init();
        conf = dynconf3_new();
        sat_db_setbackend(BACKEND_LEVELDB);
        sat_set_hooks(&kHooks);
        satpool_createall(conf, 1);
        shared.pool = satpool_find("shared");
        pbuf_append(shared.lookup, shared.pool);
        for (int i = 0; i < kPools; ++i) {
            own[i].pool = satpool_find(("own" + std::to_string(i)).c_str());
            pbuf_append(own[i].lookup, own[i].pool);
        }
    }
    ~Setup() {
        satpools_shutdown();
        satpools_free();
        dynconf3_discard(conf);
        dynconf3_destroy();
        ldb_set_spooldir(nullptr);
        list_clear_registrars();
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

connectorchild_t *child_of(const benchmark::State &state) {
    Setup &s = setup();
    Child *c = state.range(1) ? &s.own[state.thread_index() % kPools] : &s.shared;
    return reinterpret_cast<connectorchild_t *>(c);
}

// Arguments: PERSISTFILES, one pool per thread.
void BM_Translate(benchmark::State &state) {
    connectorchild_t *cc = child_of(state);
    persistfiles = static_cast<int>(state.range(0));
    std::vector<std::string> sources;
    for (int i = 0; i < kSources; ++i)
        sources.push_back(
            std::string("s").append(std::to_string(state.thread_index())).append("-").append(std::to_string(i)));
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    int n = 0;
    for (auto _ : state) {
        QE *qe = qe_create();
        vbuf_init(&source);
        vbuf_append(&source, sources[static_cast<size_t>(n % kSources)].c_str());
        vbuf_init(&dest);
        vbuf_appendint(&dest, 46700000 + n % kDests);
        benchmark::DoNotOptimize(sat_create(cc, qe, 0, &source, &dest));
        qe_free0(qe);
        ++n;
    }
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Translate)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"persist", "ownpool"})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// The reply to a translation made beforehand.
void BM_Reply(benchmark::State &state) {
    connectorchild_t *cc = child_of(state);
    persistfiles = static_cast<int>(state.range(0));
    std::string src = std::string("r").append(std::to_string(state.thread_index()));
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_append(&source, src.c_str());
    vbuf_append(&dest, "46799999");
    QE *qe = qe_create();
    sat_create(cc, qe, 0, &source, &dest);
    qe_free0(qe);
    std::string address(vbuf_tostring(&source));
    for (auto _ : state) {
        QE *reply = qe_create();
        vbuf_init(&source);
        vbuf_append(&source, "46799999");
        vbuf_init(&dest);
        vbuf_append(&dest, address.c_str());
        benchmark::DoNotOptimize(sat_restore(cc, reply, 1, &source, &dest));
        qe_free0(reply);
    }
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reply)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"persist", "ownpool"})->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
