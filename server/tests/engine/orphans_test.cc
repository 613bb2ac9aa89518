// The orphan queue with a routing stand-in: overflow, switched off,
// expiry and its rhythm, re-routing after a refresh that adds a route (held
// entries stay, unrouted ones come back, none lost), clearing by rights,
// the default final handling against a real message store, and adders and
// the expiry pass running at once (OrphansConcurrency).
#include "support/engine_seams.h"
#include "support/file_env.h"
#include "engine/orphans.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/xtime.h"
#include "engine/connector.h"
#include "store/ldb.h"
#include "store/qe_db.h"
#include "support/engine_env.h"
#include "support/configbase.h"
#include "support/hook_standins.h"
#include "support/logdir.h"
#include "support/tmpdir.h"

namespace {

const ::testing::Environment *const kEnv =
    zavtest::add_file_environment(new zavtest::EngineEnvironment);

// What became of the messages.
struct Ended {
    std::string id;
    std::string child;      // the child's display name
    std::string connector;  // its connector's name ("" when none)
    int event, status;
};

struct World {
    std::mutex mu;
    std::vector<Ended> ended;
    std::vector<std::string> queued;  // routed ids, in routing order
    std::set<std::string> routes;     // destinations with a route
    std::vector<int> route_flags;
};
World *g_world = nullptr;

void ended_hook(connectorchild_t *cc, QE *qe, int event, int, int status, int) {
    {
        std::lock_guard<std::mutex> l(g_world->mu);
        const char *cname = cc != nullptr && cc->connector != nullptr ? cc->connector->name : nullptr;
        g_world->ended.push_back({qe_id_s(qe), cc != nullptr ? cc->nameno : "", cname != nullptr ? cname : "",
                                  event, status});
    }
    qe_free0(qe);
}

// Routing as the routing sink does it: a destination with a route is
// queued, any other message goes back to the orphan queue.
int route_hook(connectorchild_t *, QE *qe, int flags, qeid_t *) {
    const char *dest = qe_option_get(qe, ZRP_KEY_DESTADDR);
    {
        std::lock_guard<std::mutex> l(g_world->mu);
        g_world->route_flags.push_back(flags);
        if (dest != nullptr && g_world->routes.count(dest) != 0) {
            g_world->queued.push_back(qe_id_s(qe));
            qe_free0(qe);
            return 0;
        }
    }
    orphan_add(qe, 0);
    return 20;
}

int g_next_id = 1;

QE *orphan(const char *dest, const char *connector = "in", const char *user = nullptr, int vp = 0,
           time_t start = 0) {
    QE *qe = qe_create();
    qe->id_private = g_next_id;
    snprintf(qe->id_s, sizeof qe->id_s, "%d", g_next_id++);
    qe_option_add(qe, ZRP_KEY_DESTADDR, dest);
    if (connector != nullptr) qe_option_add(qe, ZRP_KEY_CONNECTOR, connector);
    if (user != nullptr) qe_option_add(qe, ZRP_KEY_USERNAME, user);
    qe_option_addint(qe, ZRP_KEY_STARTSECS, static_cast<int>(start != 0 ? start : xgetsecs2("test")));
    if (vp > 0) qe_option_addint(qe, ZRP_KEY_VP, vp);
    return qe;
}

std::vector<std::string> ids_in_list() {
    std::vector<std::string> out;
    list_foreach(
        orphans,
        [](void *qe, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(qe_id_s(static_cast<QE *>(qe)));
        },
        &out);
    return out;
}

class Orphans : public ::testing::Test {
protected:
    void SetUp() override {
        g_world = &world_;
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        connector_init();
        in_ = connector_create("in");
        in_->type = 1;
        connector_add(in_);
        ASSERT_EQ(connector_children_init(in_, 1), 0);
        EXPECT_EQ(orphans_init(), 10000);
        zavtest::engine_seams().connector_terminateqe = ended_hook;
        zavtest::engine_seams().connector_doroute2_accepted = route_hook;
    }
    void TearDown() override {
        orphans_shutdown();
        for (connectorchild_t *cc : children_) connectorchild_destroy(cc);
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        g_world = nullptr;
    }
    void set_max(int n) { orphans_maxsize = n; }
    connectorchild_t *requester(const char *user) {
        connectorchild_t *cc = connectorchild_create(in_, 0);
        if (user != nullptr) connector_set_username(cc, user);
        children_.push_back(cc);
        return cc;
    }

    World world_;
    zavtest::LogDir logs_;
    connector_t *in_ = nullptr;
    std::vector<connectorchild_t *> children_;
};

TEST_F(Orphans, OverflowTerminatesTheOldest) {
    set_max(2);
    QE *a = orphan("1");
    QE *b = orphan("2", "gone");  // its connector does not exist
    QE *c = orphan("3");
    std::string ida = qe_id_s(a), idb = qe_id_s(b), idc = qe_id_s(c);
    orphan_add(a, 0);
    orphan_add(b, 0);
    EXPECT_TRUE(world_.ended.empty());
    orphan_add(c, 0);
    ASSERT_EQ(world_.ended.size(), 1u);
    EXPECT_EQ(world_.ended[0].id, ida);
    EXPECT_EQ(world_.ended[0].status, ZRP_STATUS_ORPHANED);
    EXPECT_EQ(world_.ended[0].event, CONNECTOR_EVENT_EXPIRE);
    EXPECT_EQ(world_.ended[0].child, connector_getdummychild(in_)->nameno);  // its connector's dummy child
    EXPECT_EQ(ids_in_list(), (std::vector<std::string>{idb, idc}));

    // The next overflow ends b, whose connector is gone: the placeholder.
    orphan_add(orphan("4"), 0);
    ASSERT_EQ(world_.ended.size(), 2u);
    EXPECT_EQ(world_.ended[1].id, idb);
    EXPECT_EQ(world_.ended[1].child, "orphans,-1");
    EXPECT_EQ(world_.ended[1].connector, "none");
}

TEST_F(Orphans, SizeZeroOrOffEndsEveryOrphanAtOnce) {
    for (int max : {0, -1}) {
        world_.ended.clear();
        set_max(max);
        orphan_add(orphan("1"), 0);
        orphan_add(orphan("2"), 0);
        EXPECT_EQ(world_.ended.size(), 2u) << max;
        EXPECT_EQ(list_size(orphans), 0) << max;
    }
}

TEST_F(Orphans, ConfiguredSize) {
    zavtest::ConfigBase base;
    const std::pair<const char *, int> cases[] = {
        {"ORPHANSSIZE=2\n", 2}, {"ORPHANSSIZE=-1\n", -1}, {"LOGLEVEL=4\n", 10000}};
    for (const auto &[text, size] : cases) {
        orphans_refresh(base.load(text));
        EXPECT_EQ(orphans_maxsize, size) << text;
    }
}

TEST_F(Orphans, ExpiryRunsOnEveryEleventhCall) {
    time_t now = xgetsecs2("test");
    QE *old = orphan("1", "in", nullptr, 10, now - 20);
    QE *forever = orphan("2", "in", nullptr, 0, now - 100000);
    std::string id_old = qe_id_s(old);
    orphan_add(old, 0);
    orphan_add(forever, 0);
    orphans_expire();  // the first call runs
    ASSERT_EQ(world_.ended.size(), 1u);
    EXPECT_EQ(world_.ended[0].id, id_old);
    EXPECT_EQ(world_.ended[0].status, ZRP_STATUS_EXPIRED);
    EXPECT_EQ(world_.ended[0].child, "orphans,-1");

    orphan_add(orphan("3", "in", nullptr, 5, now - 60), 0);
    for (int call = 2; call <= 11; call++) orphans_expire();  // skipped
    EXPECT_EQ(world_.ended.size(), 1u);
    orphans_expire();  // the twelfth runs again
    EXPECT_EQ(world_.ended.size(), 2u);
    EXPECT_EQ(list_size(orphans), 1);
}

TEST_F(Orphans, RefreshThatAddsARouteReroutesNoneLost) {
    time_t now = xgetsecs2("test");
    QE *a = orphan("A");
    QE *b = orphan("B");
    QE *held = orphan("A");
    held->holduntil.tv_sec = now + 3600;  // not due yet
    QE *c = orphan("A", "gone");
    std::string ida = qe_id_s(a), idb = qe_id_s(b), idh = qe_id_s(held), idc = qe_id_s(c);
    for (QE *qe : {a, b, held, c}) orphan_add(qe, 0);
    list_t *list_before = orphans;

    orphans_reroute();  // no route yet: everything comes back
    EXPECT_TRUE(world_.queued.empty());
    EXPECT_EQ(list_size(orphans), 4);

    world_.routes.insert("A");  // the refresh adds a route
    orphans_reroute();
    EXPECT_EQ(world_.queued, (std::vector<std::string>{ida, idc}));
    EXPECT_EQ(ids_in_list(), (std::vector<std::string>{idb, idh}));
    for (int f : world_.route_flags) EXPECT_EQ(f, ORPHANS_ROUTE_NO_CONNECTOR_LOG);

    world_.routes.insert("B");
    orphans_reroute();
    EXPECT_EQ(world_.queued, (std::vector<std::string>{ida, idc, idb}));
    EXPECT_EQ(ids_in_list(), (std::vector<std::string>{idh}));
    EXPECT_TRUE(world_.ended.empty());
    // The list the message store holds is still the queue.
    EXPECT_EQ(orphans, list_before);
    EXPECT_EQ(qe_db_orphans(), orphans);
}

// A held entry put back by a re-routing keeps the queue within its size:
// the oldest entry ends as an overflow does, never the list grows past it.
TEST_F(Orphans, HeldEntriesPutBackByAReroutingKeepTheSize) {
    QE *unheld = orphan("A");
    QE *held = orphan("A");
    held->holduntil.tv_sec = xgetsecs2("test") + 3600;
    std::string idu = qe_id_s(unheld), idh = qe_id_s(held);
    orphan_add(unheld, 0);
    orphan_add(held, 0);
    set_max(1);  // a refresh makes the queue smaller

    orphans_reroute();  // no route: the unheld entry comes back first
    EXPECT_EQ(ids_in_list(), (std::vector<std::string>{idh}));
    ASSERT_EQ(world_.ended.size(), 1u);
    EXPECT_EQ(world_.ended[0].id, idu);
    EXPECT_EQ(world_.ended[0].status, ZRP_STATUS_ORPHANED);
}

int g_permissions = 0;

TEST_F(Orphans, ClearingFollowsTheRequestersRights) {
    connector_user_hooks()->access_getpermission = [](connectorchild_t *) { return g_permissions; };
    QE *x = orphan("1", "in", "bob");
    QE *y = orphan("2", "in", "carol");
    QE *z = orphan("3", "in", "carol");
    qe_option_add(z, ZRP_KEY_XUSERNAME, "bob");  // sent by carol on bob's behalf
    std::string idx = qe_id_s(x), idz = qe_id_s(z);
    for (QE *qe : {x, y, z}) orphan_add(qe, 0);

    g_permissions = 39;  // an ordinary user
    EXPECT_EQ(orphans_clear(requester(nullptr)), 0);  // no user name: nothing
    EXPECT_EQ(list_size(orphans), 3);
    connectorchild_t *bob = requester("bob");
    EXPECT_EQ(orphans_clear(bob), 0);
    ASSERT_EQ(world_.ended.size(), 2u);
    EXPECT_EQ(world_.ended[0].id, idx);
    EXPECT_EQ(world_.ended[1].id, idz);
    EXPECT_EQ(world_.ended[0].status, ZRP_STATUS_ORPHANED);
    EXPECT_EQ(world_.ended[0].child, bob->nameno);
    EXPECT_EQ(list_size(orphans), 1);

    g_permissions = 0xbffff;  // an administrator
    EXPECT_EQ(orphans_clear(requester("root")), 0);
    EXPECT_EQ(list_size(orphans), 0);
    EXPECT_EQ(world_.ended.size(), 3u);
}

TEST_F(Orphans, DefaultFinalHandlingRemovesTheStoredCopy) {
    zavtest::TmpDir spool;
    ldb_set_spooldir(spool.path().c_str());
    qe_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_init(), 0);
    zavtest::engine_seams().connector_terminateqe = nullptr;  // the engine's own final handling
    set_max(1);
    QE *first = orphan("1");
    orphan_add(first, 1);
    EXPECT_NE(first->flags & QE_FLAG_IN_LEVELDB, 0);
    orphan_add(orphan("2"), 1);  // overflow: the first ends
    qe_db_shutdown();

    // After a restart only the second is stored, as held by no connector.
    static std::vector<std::pair<std::string, std::string>> loaded;
    loaded.clear();
    qe_db_engine_t e{};
    e.load_one = [](QE *qe, const char *name, void *) {
        loaded.emplace_back(qe_id_s(qe), name != nullptr ? name : "");
        qe_free0(qe);
        return 0;
    };
    qe_db_set_engine(&e);
    zavtest::fill_empty_hook_slots();  // the slots this test leaves empty
    ASSERT_EQ(qe_db_init(), 0);
    ASSERT_EQ(qe_db_loadall(), 0);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].second, "");
    qe_db_shutdown();
    qe_db_set_engine(nullptr);
    zavtest::fill_empty_hook_slots();
    qe_db_setbackend(BACKEND_TC);
    ldb_set_spooldir(nullptr);
}

class OrphansConcurrency : public Orphans {};

TEST_F(OrphansConcurrency, AddersAndExpiryLoseNothing) {
    set_max(100);
    std::atomic<bool> stop{false};
    std::thread expirer([&] {
        while (!stop.load()) {
            orphans_expire();
            orphans_reroute();
            std::this_thread::yield();
        }
    });
    time_t now = xgetsecs2("test");
    std::vector<std::thread> adders;
    std::atomic<int> next{100000};
    for (int t = 0; t < 4; t++) {
        adders.emplace_back([&, t] {
            for (int i = 0; i < 300; i++) {
                QE *qe = qe_create();
                int id = next.fetch_add(1);
                qe->id_private = id;
                snprintf(qe->id_s, sizeof qe->id_s, "%d", id);
                qe_option_add(qe, ZRP_KEY_DESTADDR, "X");
                qe_option_addint(qe, ZRP_KEY_STARTSECS, static_cast<int>(now - (i % 2) * 100));
                qe_option_addint(qe, ZRP_KEY_VP, (t % 2) == 0 ? 10 : 0);
                orphan_add(qe, 0);
            }
        });
    }
    for (auto &a : adders) a.join();
    stop = true;
    expirer.join();
    std::lock_guard<std::mutex> l(world_.mu);
    EXPECT_LE(list_size(orphans), 100);
    EXPECT_EQ(static_cast<int>(world_.ended.size()) + list_size(orphans), 1200);
}

}  // namespace
