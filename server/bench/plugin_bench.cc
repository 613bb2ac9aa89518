// Plugin calls through the call engine: a shared-object filter that accepts
// at once, served by 8 worker threads, called by 1 and by 8 threads at a
// time (each call queued for a worker and its answer handed back), with and
// without a message (the worker runs on a private copy of it), and with a
// message that has an id in a server that marks it in the spool while the
// plugin has it.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/avl_kelvo.h"
#include "base/list.h"
#include "base/ll.h"
#include "base/xtime.h"
#include "model/dynconf3.h"
#include "model/zrpoption.h"
#include "plugin/plugin.h"
#include "store/qemark.h"

namespace {

// The registry with one filter of 8 workers, made once for the program.
http_pluginconfig_t *filter() {
    static http_pluginconfig_t *pc = [] {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
        zrp_init_options();
        char dir[] = "/tmp/zavpluginbench.XXXXXX";
        if (mkdtemp(dir) == nullptr) abort();
        zavdir = xstrdup(dir);
        std::ofstream(std::string(dir) + "/server.cfg")
            << "PLUGIN_TIMEOUT=30\nPLUGIN accept <\nLIBRARY=" << ZAV_PLUGIN_LIBDIR
            << "/benchplugin.so\nINSTANCES=8\n>\n";
        dynconf3_init();
        dynconf3_t *conf = dynconf3_new();
        if (conf == nullptr || plugin_createall(conf) != 0 || plugins_start(conf) != 0) abort();
        unlink((std::string(dir) + "/server.cfg").c_str());
        rmdir(dir);
        return plugin_find("accept");
    }();
    return pc;
}

// A spool for the marks, removed when the program ends.
void mark_in_spool() {
    static const bool done = [] {
        static char dir[] = "/tmp/zavpluginbench.spool.XXXXXX";
        if (mkdtemp(dir) == nullptr) abort();
        qemark_enable(dir);
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        return true;
    }();
    (void)done;
}

// message: 0 none, 1 one without an id, 2 one with an id, marked.
void BM_PluginCall(benchmark::State &state) {
    http_pluginconfig_t *pc = filter();
    const bool with_message = state.range(0) != 0;
    if (state.range(0) == 2) mark_in_spool();
    QE *qe = nullptr;
    if (with_message) {
        qe = qe_create_at(1700000000);
        qe_option_add(qe, ZRP_KEY_DESTADDR, "46701234567");
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "Gateway");
        qe_option_add(qe, ZRP_KEY_MESSAGE, "A text of ordinary length for a message on its way");
        if (state.range(0) == 2) snprintf(qe->id_s, sizeof qe->id_s, "%s", "1765900000123");
    }
    for (auto _ : state) {
        pluginrequest_t *req = pluginrequest_create();
        req->function = PLUGIN_HOOK_BEFORE_RECEIVE;
        req->qe = qe;
        if (plugin_call(pc, req, nullptr) != 0) state.SkipWithError("the filter refused");
    }
    qe_free0(qe);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PluginCall)->ArgName("message")->Arg(0)->Arg(1)->Arg(2)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
