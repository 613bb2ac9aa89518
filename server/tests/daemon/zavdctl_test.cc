// The refresh inside the server: refreshes that start at once (control
// segment, administration sessions) run one after the other while the main
// loop keeps passing, and a refresh whose connector thread
// does not pause applies nothing, fails and keeps the old configuration
// current.  Connectors are the engine's line-protocol test connectors on
// their own threads.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/file_env.h"
#include "base/xtime.h"
#include "daemon/zavdctl.h"
#include "daemon/zavdrun.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorserver.h"
#include "engine/lineproto.h"
#include "store/ldb.h"
#include "store/sat.h"
#include "store/sat_db.h"
#include "support/tmpdir.h"

namespace {

using namespace linetest;

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

std::atomic<int> g_inflight{0};
std::atomic<int> g_max_inflight{0};
std::atomic<int> g_calls{0};

// The connector loader's stand-in: notes how many refreshes apply at once.
int slow_createall(dynconf3_t *, int, int) {
    int now = ++g_inflight;
    int seen = g_max_inflight.load();
    while (now > seen && !g_max_inflight.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(50ms);
    ++g_calls;
    --g_inflight;
    return 0;
}

// An incoming session whose line "RELOAD" reloads the configuration on the
// session's behalf, as an administrator's ZRP or HTTP request does, and
// answers "RELOADED <result>"; other lines are only recorded.
int reload_read(connectorthread_t *ct, const deadline_t *deadline) {
    connectorchild_t *cc = ct->cc;
    std::string line;
    const int rc = read_line(cc, &line, deadline);
    if (rc != 0) return rc;
    journal().add({"read", conn_name(cc), cc->instance, line, 0, 0});
    if (line == "RELOAD") write_line(cc, "RELOADED " + std::to_string(zavd_refresh(0, cc)));
    return 0;
}

// A base directory with an empty server.cfg whose configuration is current.
class ZavdRefreshConcurrency : public Sessions {
protected:
    void SetUp() override {
        Sessions::SetUp();
        saved_zavdir_ = zavdir;
        zavdir = xstrdup(dir_.path().c_str());
        zav_envp = nullptr;
        const std::string spool = dir_.file("spool");
        mkdir(spool.c_str(), 0700);
        ldb_set_spooldir(spool.c_str());
        std::ofstream(dir_.file("server.cfg")) << "SERVERNAME=first\nEXPIRE_INTERVAL=1\n";
        ASSERT_EQ(dynconf3_init(), 0);
        dynconf3_t *conf = dynconf3_new();
        ASSERT_NE(conf, nullptr);
        ASSERT_EQ(server_refresh(conf, 1, 0, nullptr), 0);
        dynconf3_use(conf);
        ASSERT_EQ(zavd_servername(), "first");
        g_inflight = g_max_inflight = g_calls = 0;
        zavd_hooks()->connector_createall = slow_createall;
        zavd_set_pass_ms(10);
    }
    void TearDown() override {
        Sessions::TearDown();
        zavd_hooks()->connector_createall = nullptr;
        satpools_free();
        sat_db_shutdown();
        dynconf3_destroy();
        ldb_set_spooldir(nullptr);
        oqa_free(zavdir);
        zavdir = saved_zavdir_;
    }

    zavtest::TmpDir dir_;
    char *saved_zavdir_ = nullptr;
};

TEST_F(ZavdRefreshConcurrency, RefreshesAtOnceRunOneAfterTheOtherBesideTheMainLoop) {
    std::ofstream(dir_.file("server.cfg")) << "SERVERNAME=second\nEXPIRE_INTERVAL=1\n";
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    auto refresher = [&](int closeall) {
        for (int i = 0; i < 3; ++i)
            if (zavd_refresh(closeall, nullptr) != 0) ++failures;
    };
    std::thread a(refresher, 0);
    std::thread b(refresher, 1);
    std::thread loop([&] {
        while (!done) EXPECT_EQ(do_things(), 0);
    });
    a.join();
    b.join();
    done = true;
    loop.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(g_calls, 6);
    EXPECT_EQ(g_max_inflight, 1);
    EXPECT_EQ(zavd_servername(), "second");
}

// Administrators reloading at once over three sessions: each request that
// waits for another's reload is one of the connector threads that reload
// pauses, and pauses; every reload applies, one after the other.
TEST_F(ZavdRefreshConcurrency, SessionsReloadingAtOnceEachPauseForTheOthers) {
    // Far below the 45 s of a server, far above what a pause needs here.
    connector_set_wait_limits(10, 0, 0);
    const std::string port = zavtest::closed_port("127.0.0.1");
    line_connector("admin", 1, 3, port)->func_readoperation = reload_read;
    connector_start_threads();
    std::vector<std::unique_ptr<Peer>> admins;
    for (int i = 0; i < 3; ++i) {
        admins.push_back(dial(port));
        ASSERT_NE(admins.back(), nullptr);
        // Each on a session of its own before the reloads begin.
        ASSERT_TRUE(admins.back()->send("HELLO"));
        ASSERT_TRUE(eventually([&] { return count_reads("admin", "HELLO") == i + 1; }));
    }
    std::ofstream(dir_.file("server.cfg")) << "SERVERNAME=second\nEXPIRE_INTERVAL=1\n";
    for (auto &a : admins) ASSERT_TRUE(a->send("RELOAD"));
    for (auto &a : admins) EXPECT_EQ(a->read(600), "RELOADED 0");
    EXPECT_EQ(g_calls, 3);
    EXPECT_EQ(g_max_inflight, 1);
    EXPECT_EQ(zavd_servername(), "second");
}

TEST_F(ZavdRefreshConcurrency, ThreadThatDoesNotPauseFailsAndKeepsTheOldConfiguration) {
    connector_set_wait_limits(2, 0, 0);
    Centre centre;
    line_connector("slow", 2, 1, centre.port());
    behaviour().stall_login = true;
    connector_start_threads();
    auto peer = centre.accept();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(eventually([] { return behaviour().logins == 1; }));

    std::ofstream(dir_.file("server.cfg")) << "SERVERNAME=second\n";
    dynconf3_t *before = dynconf3_acquire();
    EXPECT_NE(zavd_refresh(0, nullptr), 0);
    dynconf3_t *after = dynconf3_acquire();
    EXPECT_EQ(before, after);
    dynconf3_release(before);
    dynconf3_release(after);
    EXPECT_EQ(g_calls, 0);
    EXPECT_NE(zavd_servername(), "second");

    // Once the thread comes back, the same refresh applies.
    behaviour().release = true;
    EXPECT_EQ(peer->read().rfind("LOGIN slow", 0), 0u);
    peer->send("OK");
    EXPECT_EQ(zavd_refresh(0, nullptr), 0);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(zavd_servername(), "second");
}

}  // namespace
