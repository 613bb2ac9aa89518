// The plugin registry and call engine with shared-object plugins built for
// the tests (tests/plugin/libs): every hook reaches the plugin that offers
// it through a connector's plugin list, with the argument, the child's view,
// the message and the per-thread data; refusals with their offsets; routes
// handed from plugin to plugin; a plugin that answers after its caller gave
// up (run under AddressSanitizer: the late answer never touches what the
// caller freed); a library that cannot be loaded, a plugin without
// instances and a plugin whose kind changes at a refresh.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/xstr.h"
#include "base/xtime.h"
#include "engine/connector.h"
#include "engine/connectorplugin.h"
#include "plugin/httpplugin.h"
#include "plugin/libs/testplugin.h"
#include "plugin/plugin.h"
#include "support/access_env.h"
#include "support/configbase.h"
#include "support/engine_env.h"
#include "support/fakeclock.h"
#include "support/hook_standins.h"
#include "support/logdir.h"

namespace {

using namespace std::chrono_literals;

const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

const char *const kHooks[] = {"",      "before_receive", "before_send",  "after_send", "after_dlr",
                              "route", "before_route",   "after_reload", "before_dlr"};

std::string lib(const std::string &name) { return std::string(ZAV_PLUGIN_LIBDIR) + "/" + name + ".so"; }

// A symbol of a library the plugin layer has loaded.
template <typename F>
F loaded_symbol(const std::string &path, const char *name) {
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return nullptr;
    auto f = reinterpret_cast<F>(dlsym(h, name));
    dlclose(h);
    return f;
}

rec_state_t *recorder(const char *hook) {
    auto f = loaded_symbol<rec_state_t *(*)()>(lib(std::string("rec_") + hook), "rec_state");
    return f != nullptr ? f() : nullptr;
}

pbuf_t *values(const std::vector<std::string> &texts) {
    pbuf_t *p = pbuf_create(4, 4, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    for (const auto &t : texts) {
        vbuf_t *v = vbuf_create(0, 0);
        vbuf_append(v, t.c_str());
        pbuf_append(p, v);
    }
    return p;
}

std::string section(const std::string &name, const std::string &keys) {
    return "PLUGIN " + name + " <\n" + keys + ">\n";
}

QE *message(const char *dest) {
    QE *qe = qe_create_at(1000);
    qe_option_add(qe, ZRP_KEY_DESTADDR, dest);
    qe_option_add(qe, ZRP_KEY_MESSAGE, "hello");
    return qe;
}

template <typename P>
bool wait_for(P pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class PluginFixture : public ::testing::Test {
protected:
    void SetUp() override {
        connector_init();
        plugin_install();
    }
    void TearDown() override {
        plugin_stop_all();
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        *connectorplugin_hooks() = connectorplugin_hooks_t{};
        zavtest::fill_empty_hook_slots();
    }
    // Loads the sections and starts the plugins, as a start or refresh does.
    int load(const std::string &body) {
        dynconf3_t *conf = cfg_.load(body);
        if (conf == nullptr) return -100;
        plugin_createall(conf);
        return plugins_start(conf);
    }
    // A registered connector with one child and the plugin list.
    connectorchild_t *child(const std::vector<std::string> &plugins, const char *name = "in") {
        connector_t *c = connector_create(name);
        c->type = 1;
        connector_add(c);
        EXPECT_EQ(connector_children_init(c, 2), 0);
        pbuf_t *v = values(plugins);
        EXPECT_GE(plugin_connector_load(c, v), 0);
        pbuf_free(v);
        return connector_createchild(c);
    }
    std::string logs() const { return zavtest::all_logs(logs_); }

    zavtest::LogDir logs_;
    zavtest::ConfigBase cfg_;
};

// ---- hooks, refusals, routes --------------------------------------------------------

using PluginCallConcurrency = PluginFixture;

TEST_F(PluginCallConcurrency, EveryHookReachesOnlyThePluginThatOffersIt) {
    std::string body = "PLUGIN_TIMEOUT=10\n";
    std::vector<std::string> list;
    for (int h = 1; h <= 8; h++) {
        body += section(std::string("r") + kHooks[h],
                        "LIBRARY=" + lib(std::string("rec_") + kHooks[h]) + "\nINSTANCES=2\nCONFIG=cfg-" + kHooks[h] +
                            "\n");
        list.push_back(std::string("r") + kHooks[h] + ":arg-" + kHooks[h]);
    }
    ASSERT_EQ(load(body), 0);
    connectorchild_t *cc = child(list);
    ASSERT_NE(cc, nullptr);
    // Started workers take the reload at once: after_reload on each.
    ASSERT_NE(recorder("after_reload"), nullptr);
    EXPECT_EQ(recorder("after_reload")->calls.load(), 2);

    for (int h : {1, 2, 3, 4, 5, 6, 8}) {
        SCOPED_TRACE(kHooks[h]);
        QE *qe = message(("467000000" + std::to_string(h)).c_str());
        if (h == PLUGIN_HOOK_AFTER_SEND) {
            connector_plugin_result(cc, h, qe, 42, "sent ok");
        } else if (h == PLUGIN_HOOK_AFTER_DLR || h == PLUGIN_HOOK_BEFORE_DLR) {
            dlrinfo_t *info = dlrinfo_create();
            info->status = static_cast<zrp_status_t>(2);
            connector_plugin_dlr(cc, h, qe, info);
            dlrinfo_free(info);
        } else if (h == PLUGIN_HOOK_ROUTE) {
            int err = 0;
            oqa_free(connector_plugin_route(cc, qe, &err));
            EXPECT_EQ(err, 0);
        } else {
            EXPECT_EQ(connector_plugin(cc, h, qe, nullptr), 0);
        }
        for (int other = 1; other <= 8; other++) {
            if (other == PLUGIN_HOOK_AFTER_RELOAD) continue;
            EXPECT_EQ(recorder(kHooks[other])->calls.load(), other == h ? 1 : 0) << kHooks[other];
        }
        rec_state_t *r = recorder(kHooks[h]);
        {
            std::lock_guard<std::mutex> g(r->lock);
            EXPECT_EQ(r->ccarg, std::string("arg-") + kHooks[h]);
            EXPECT_EQ(r->ci_name, "in");
            EXPECT_EQ(r->dest, "467000000" + std::to_string(h));
            EXPECT_EQ(r->config, std::string("cfg-") + kHooks[h]);
            EXPECT_EQ(r->threadlocal, 7);
            if (h == PLUGIN_HOOK_AFTER_SEND) {
                EXPECT_EQ(r->result, 42);
                EXPECT_EQ(r->text, "sent ok");
            }
            if (h == PLUGIN_HOOK_AFTER_DLR || h == PLUGIN_HOOK_BEFORE_DLR) {
                EXPECT_EQ(r->dlr_status, 2);
            }
        }
        // The plugin's change reached the caller's message.
        EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_PLUGINARG), kHooks[h]);
        r->calls = 0;
        qe_free0(qe);
    }
    EXPECT_EQ(recorder("after_reload")->calls.load(), 2);
    // A refresh signals every worker again.
    ASSERT_EQ(load(body), 0);
    EXPECT_EQ(recorder("after_reload")->calls.load(), 4);
    EXPECT_EQ(recorder("route")->creates.load(), 1);

    rec_state_t *r = recorder("before_send");
    const int starts = r->thread_starts.load();
    EXPECT_EQ(starts, 2);
    // Kept loaded past the stop to read what the stop did.
    void *pin = dlopen(lib("rec_before_send").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(pin, nullptr);
    plugin_stop_all();
    EXPECT_EQ(r->thread_stops.load(), starts);
    EXPECT_EQ(r->destroys.load(), 1);
    dlclose(pin);
}

TEST_F(PluginCallConcurrency, ARefusalEndsTheChainWithItsOffsetCode) {
    struct Case {
        int offset;
        int receive;    // before_receive walk
        int send;       // before_send: the error code takes the result's place
        int negative;   // a negative result stays
    } cases[] = {{0, 5, 2, -1}, {100, 105, 202, -1}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.offset);
        ASSERT_EQ(load(section("no", "LIBRARY=" + lib("refuse") + "\nOFFSET=" + std::to_string(k.offset) + "\n") +
                       section("seen", "LIBRARY=" + lib("rec_before_receive") + "\n")),
                  0);
        connectorchild_t *cc = child({"no", "seen"}, k.offset == 0 ? "in0" : "in100");
        QE *qe = message("4670");
        EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr), k.receive);
        EXPECT_EQ(recorder("before_receive")->calls.load(), 0);
        vbuf_t err;
        vbuf_init0(&err);
        EXPECT_EQ(connector_plugin_before_send(cc, qe, &err), k.send);
        EXPECT_STREQ(vbuf_tostring(&err), "not from this sender");
        vbuf_freeptr(&err);
        pluginrequest_t *req = pluginrequest_create();
        req->function = PLUGIN_HOOK_AFTER_SEND;
        EXPECT_EQ(plugin_call(plugin_find("no"), req, nullptr), k.negative);
        qe_free0(qe);
        plugin_stop_all();
    }
}

TEST_F(PluginCallConcurrency, RoutesAndRouteDataPassFromPluginToPlugin) {
    ASSERT_EQ(load(section("router", "LIBRARY=" + lib("router") + "\nINSTANCES=3\n")), 0);
    struct Case {
        std::vector<std::string> list;
        const char *route;
    } cases[] = {
        {{"router:first"}, "first"},
        {{"router:first", "router"}, "first-next"},
        {{"router", "router:second", "router"}, "second-next"},
    };
    int n = 0;
    for (const Case &k : cases) {
        connectorchild_t *cc = child(k.list, ("r" + std::to_string(n++)).c_str());
        QE *qe = message("4670");
        int err = -7;
        char *route = connector_plugin_route(cc, qe, &err);
        ASSERT_NE(route, nullptr);
        EXPECT_STREQ(route, k.route);
        EXPECT_EQ(err, -7);
        oqa_free(route);
        pluginresponse_t *answer = nullptr;
        EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_ROUTE, qe, &answer), 0);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(std::string(answer->route_data), std::string(k.list.size(), '+'));
        pluginresponse_free(answer);
        qe_free0(qe);
    }
}

// Many callers on a few workers: every caller gets its own answer.
TEST_F(PluginCallConcurrency, ParallelCallersEachGetTheirOwnAnswer) {
    ASSERT_EQ(load(section("router", "LIBRARY=" + lib("router") + "\nINSTANCES=3\n")), 0);
    http_pluginconfig_t *pc = plugin_find("router");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; i++) {
                pluginrequest_t *req = pluginrequest_create();
                req->function = PLUGIN_HOOK_ROUTE;
                const std::string want = std::string("c").append(std::to_string(t)).append("-").append(std::to_string(i));
                req->ccarg = xstrdup(want.c_str());
                pluginresponse_t *answer = nullptr;
                if (plugin_call(pc, req, &answer) != 0 || answer == nullptr || want != answer->route) wrong++;
                pluginresponse_free(answer);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- time-outs ----------------------------------------------------------------------

TEST_F(PluginCallConcurrency, ALateAnswerNeverTouchesWhatTheCallerFreed) {
    ASSERT_EQ(load("PLUGIN_TIMEOUT=1\n" + section("slow", "LIBRARY=" + lib("sleepy") + "\nCONFIG=hold\n")), 0);
    connectorchild_t *cc = child({"slow"});
    auto done = loaded_symbol<int (*)()>(lib("sleepy"), "sleepy_done");
    auto release = loaded_symbol<void (*)()>(lib("sleepy"), "sleepy_release");
    ASSERT_NE(done, nullptr);
    ASSERT_NE(release, nullptr);
    QE *qe = message("46701234567");
    for (int i = 0; i < 20; i++) qe_option_add(qe, ZRP_KEY_PLUGINARG, "padding padding padding");
    const int before = done();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr), 17);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The caller gave up at its time-out while the filter is still held (a
    // minute at most): the answer comes after the caller is gone.
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 30s) << "the caller waited for the filter, not for its time-out";
    EXPECT_EQ(done(), before);
    // The caller is done with the message and the child at once.
    qe_free0(qe);
    connector_removechild(cc);
    release();
    EXPECT_TRUE(wait_for([&] { return done() == before + 1; }));
    EXPECT_NE(logs().find("didn't return properly"), std::string::npos);
}

// A reload does not wait for a worker inside a call: the worker takes it
// up when the call returns.
TEST_F(PluginCallConcurrency, AWorkerInsideACallTakesTheReloadUpWhenItReturns) {
    const std::string body = "PLUGIN_TIMEOUT=1\n" + section("slow", "LIBRARY=" + lib("sleepy") + "\nCONFIG=hold\n");
    ASSERT_EQ(load(body), 0);
    auto reloads = loaded_symbol<int (*)()>(lib("sleepy"), "sleepy_reloads");
    auto release = loaded_symbol<void (*)()>(lib("sleepy"), "sleepy_release");
    ASSERT_NE(reloads, nullptr);
    ASSERT_NE(release, nullptr);
    ASSERT_TRUE(wait_for([&] { return reloads() >= 1; }));
    const int before = reloads();
    pluginrequest_t *req = pluginrequest_create();
    req->function = PLUGIN_HOOK_BEFORE_RECEIVE;
    EXPECT_EQ(plugin_call(plugin_find("slow"), req, nullptr), 17);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(load(body), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the reload waited for the call";
    EXPECT_NE(logs().find("plugin_signal_reload: Plugin slow instance 0 is inside a call; it takes the reload up when "
                          "the call returns"),
              std::string::npos)
        << logs();
    EXPECT_EQ(reloads(), before);
    release();
    EXPECT_TRUE(wait_for([&] { return reloads() == before + 1; }));
}

TEST_F(PluginCallConcurrency, TimeoutZeroTakesOnlyAnAnswerThatIsThere) {
    ASSERT_EQ(load("PLUGIN_TIMEOUT=0\n" + section("slow", "LIBRARY=" + lib("sleepy") + "\nCONFIG=hold\n")), 0);
    auto done = loaded_symbol<int (*)()>(lib("sleepy"), "sleepy_done");
    auto release = loaded_symbol<void (*)()>(lib("sleepy"), "sleepy_release");
    ASSERT_NE(release, nullptr);
    pluginrequest_t *req = pluginrequest_create();
    req->function = PLUGIN_HOOK_BEFORE_RECEIVE;
    const int before = done();
    EXPECT_EQ(plugin_call(plugin_find("slow"), req, nullptr), 17);
    release();
    // The request no worker had answered is still run, then dropped.
    EXPECT_TRUE(wait_for([&] { return done() == before + 1; }));
}

TEST_F(PluginCallConcurrency, AnAnswerWithinTheTimeIsAppliedToTheMessage) {
    ASSERT_EQ(load("PLUGIN_TIMEOUT=5\n" + section("slow", "LIBRARY=" + lib("sleepy") + "\nCONFIG=50\n")), 0);
    connectorchild_t *cc = child({"slow"});
    QE *qe = message("4670");
    EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr), 0);
    EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_PLUGINARG), "late");
    qe_free0(qe);
}

// ---- loading ------------------------------------------------------------------------

TEST_F(PluginCallConcurrency, ALibraryThatCannotBeLoadedNeverPassesAMessage) {
    // Made by this load and never usable: not registered at all.
    ASSERT_EQ(load(section("bad", "LIBRARY=" + lib("badload") + "\n")), 0);
    EXPECT_EQ(plugin_find("bad"), nullptr);
    EXPECT_NE(logs().find("Can't open library"), std::string::npos);

    // Registered before (no library yet) and bound to a connector: it stays,
    // failed, and refuses; a refresh with a good library mends it.
    ASSERT_EQ(load(section("later", "CONFIG=x\n")), 0);
    http_pluginconfig_t *pc = plugin_find("later");
    ASSERT_NE(pc, nullptr);
    connectorchild_t *cc = child({"later"});
    QE *qe = message("4670");
    EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr), 17);
    for (int refresh = 0; refresh < 2; refresh++) {
        ASSERT_EQ(load(section("later", "LIBRARY=" + lib("badload") + "\n")), 0);
        EXPECT_EQ(plugin_find("later"), pc);
        EXPECT_NE(http_pluginconfig_get_flags(pc) & PLUGINCONFIG_FAILED, 0);
        EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr), 17);
    }
    // The mended plugin runs with its configuration (the recorder answers
    // 99 without it).
    ASSERT_EQ(load(section("later", "LIBRARY=" + lib("rec_before_receive") + "\nCONFIG=mended\n")), 0);
    EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr), 0);
    EXPECT_EQ(recorder("before_receive")->config, "mended");
    EXPECT_EQ(recorder("before_receive")->threadlocal, 7);
    qe_free0(qe);
}

TEST_F(PluginCallConcurrency, APluginWithoutInstancesRefusesUntilItGetsSome) {
    ASSERT_EQ(load(section("no", "LIBRARY=" + lib("refuse") + "\nINSTANCES=0\n")), 0);
    connectorchild_t *cc = child({"no"});
    QE *qe = message("4670");
    EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr), 17);
    EXPECT_NE(logs().find("which has no instances"), std::string::npos);
    ASSERT_EQ(load(section("no", "LIBRARY=" + lib("refuse") + "\nINSTANCES=1\n")), 0);
    EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr), 5);
    qe_free0(qe);
}

TEST_F(PluginCallConcurrency, APluginKeepsItsKindAndItsLibraryAcrossRefreshes) {
    ASSERT_EQ(load(section("p", "LIBRARY=" + lib("refuse") + "\n")), 0);
    connectorchild_t *cc = child({"p"});
    QE *qe = message("4670");
    for (const std::string &keys : {std::string("URL=http://127.0.0.1:9/plugin\n"), "LIBRARY=" + lib("router") + "\n"}) {
        ASSERT_EQ(load(section("p", keys)), 0);
        EXPECT_EQ(plugin_find("p")->lang.load(), HTTP_PLUGIN_LANG_C);
        EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr), 5);
    }
    EXPECT_NE(logs().find("changes its kind"), std::string::npos);
    qe_free0(qe);
}

TEST_F(PluginCallConcurrency, ARelativeLibraryIsTakenUnderTheBaseDirectory) {
    std::filesystem::copy_file(lib("refuse"), cfg_.dir().file("filter.so"));
    ASSERT_EQ(load(section("rel", "LIBRARY=filter.so\n")), 0);
    ASSERT_NE(plugin_find("rel"), nullptr);
    EXPECT_EQ(std::string(plugin_find("rel")->filename), cfg_.dir().file("filter.so"));
    connectorchild_t *cc = child({"rel"});
    QE *qe = message("4670");
    EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr), 5);
    qe_free0(qe);
}

TEST_F(PluginCallConcurrency, FewerInstancesEndTheSurplusWorkers) {
    ASSERT_EQ(load(section("r", "LIBRARY=" + lib("rec_before_send") + "\nINSTANCES=4\n")), 0);
    rec_state_t *r = recorder("before_send");
    const int stops = r->thread_stops.load();
    ASSERT_EQ(load(section("r", "LIBRARY=" + lib("rec_before_send") + "\nINSTANCES=2\n")), 0);
    EXPECT_TRUE(wait_for([&] { return r->thread_stops.load() == stops + 2; }));
    // The two left still answer; raising the count again starts two more.
    QE *qe = message("4670");
    connectorchild_t *cc = child({"r"});
    EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_SEND, qe, nullptr), 0);
    EXPECT_EQ(r->calls.load(), 1);
    const int starts = r->thread_starts.load();
    ASSERT_EQ(load(section("r", "LIBRARY=" + lib("rec_before_send") + "\nINSTANCES=4\n")), 0);
    EXPECT_EQ(r->thread_starts.load(), starts + 2);
    qe_free0(qe);
}

// Per-thread data is renewed after a served call once 300 seconds plus the
// worker's number have passed, never before.
TEST_F(PluginCallConcurrency, ABusyWorkerRenewsItsThreadDataAfterItsPeriod) {
    zavtest::fakeclock_set(1700000000);
    ASSERT_EQ(load(section("r", "LIBRARY=" + lib("rec_before_send") + "\nINSTANCES=1\n")), 0);
    rec_state_t *r = recorder("before_send");
    const int starts = r->thread_starts.load(), stops = r->thread_stops.load();
    connectorchild_t *cc = child({"r"});
    QE *qe = message("4670");
    auto call = [&] { EXPECT_EQ(connector_plugin(cc, PLUGIN_HOOK_BEFORE_SEND, qe, nullptr), 0); };
    call();
    zavtest::fakeclock_advance(300);
    call();
    EXPECT_EQ(r->thread_stops.load(), stops);
    zavtest::fakeclock_advance(1);
    call();
    EXPECT_TRUE(wait_for([&] { return r->thread_stops.load() == stops + 1; }));
    EXPECT_EQ(r->thread_starts.load(), starts + 1);
    // The renewed data is what the next call sees.
    call();
    EXPECT_EQ(r->threadlocal, 7);
    qe_free0(qe);
    zavtest::fakeclock_set(0);
}

TEST_F(PluginCallConcurrency, AConnectorListingAnUnknownPluginIsRefused) {
    ASSERT_EQ(load(section("known", "LIBRARY=" + lib("refuse") + "\n")), 0);
    connector_t *c = connector_create("c");
    connector_add(c);
    pbuf_t *v = values({"known:x", "unknown"});
    EXPECT_EQ(plugin_connector_load(c, v), -1);
    pbuf_free(v);
    EXPECT_NE(logs().find("can't load plugin unknown"), std::string::npos);
    v = values({"known"});
    EXPECT_EQ(plugin_connector_load(c, v), 0);
    pbuf_free(v);
    ASSERT_EQ(pbuf_size(c->plugins), 1);
}

// ---- small functions ------------------------------------------------------------------

TEST(PluginNames, HookNumbersAndTheirNames) {
    const std::pair<int, const char *> cases[] = {
        {1, "before_receive"}, {5, "route"},          {8, "before_dlr"},  {9, "create_config"},
        {11, "unknown"},       {20, "db_init"},       {25, "db_appendid"}, {26, "driver_init"},
        {31, "unknown"},       {36, "transport_write"}, {39, "url_handler"}, {40, "unknown"},
        {-1, "unknown"},       {0, "unknown"},
    };
    for (const auto &[n, name] : cases) EXPECT_STREQ(plugin_function_name(n), name) << n;
}

TEST(PluginNames, HavingAHookOutsideTheRangeOrBeforeALoad) {
    http_pluginconfig_t *pc = http_pluginconfig_create();
    EXPECT_EQ(pluginconfig_have(pc, 26), 0);
    EXPECT_EQ(pluginconfig_have(pc, -1), 0);
    EXPECT_EQ(pluginconfig_have(pc, 1), 1);  // nothing loaded: the call decides
    pc->lang = HTTP_PLUGIN_LANG_C;           // a shared object not opened yet
    EXPECT_EQ(pluginconfig_have(pc, 3), 1);
    http_pluginconfig_free(pc);
}

TEST_F(PluginCallConcurrency, ConnectorNamesListedWithCommasOrBlanks) {
    for (const char *n : {"a", "b", "c"}) connector_add(connector_create(n));
    std::vector<std::string> seen;
    plugin_foreach_connector(
        "a, b  zz,c", [](connector_t *c, void *arg) { static_cast<std::vector<std::string> *>(arg)->push_back(c->name); },
        &seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
