// The routing chain: the order of the routing sources (one row per source),
// the order for delivery reports, loops to ROUTE connectors, redirects,
// user routing lists, retired targets, routing threads; the plugin walk
// (refusals stop it, routes are carried from plugin to plugin); and the
// intake gate in front of it (results, the report decision, the id handed
// out only after the save).
#include "engine/connectorroute.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/list.h"
#include "base/ll.h"
#include "base/xstr.h"
#include "engine/connectorintake.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "store/ldb.h"
#include "store/seqno.h"
#include "support/engine_env.h"
#include "support/engine_seams.h"
#include "support/hook_standins.h"
#include "support/tmpdir.h"

namespace {

const auto *const kEnv = zavtest::add_engine_environment();

routelist_t *const kList = reinterpret_cast<routelist_t *>(0x2000);
routelist_t *const kUserList = reinterpret_cast<routelist_t *>(0x3000);
accessuser_t *const kUser = reinterpret_cast<accessuser_t *>(0x1000);
http_pluginconfig_t *const kPluginA = reinterpret_cast<http_pluginconfig_t *>(0x4000);
http_pluginconfig_t *const kPluginB = reinterpret_cast<http_pluginconfig_t *>(0x5000);

// What the stand-ins for the routing configuration and plugins answer.
struct World {
    // An empty string means that the source gives no answer, and the chain goes on to the next
    // one.
    std::string cmr, user_route, user_list;
    std::string plugin_a_route, plugin_b_route;
    // The result decides whether the plugin walk goes on; the error is the code the sender gets.
    // Both belong to plugin A, as B answers 0 for both.
    int plugin_a_result = 0, plugin_a_error = 0;
    std::vector<std::string> plugin_calls;
    std::vector<std::string> routes_seen_by_b;
    bool cmr_added = false;
    connector_t *retired = nullptr;  // what the routing list answers once set
};

// The hooks are lambdas without captures and a plain function, so they can reach their answers
// only through an object with static lifetime.
World &world() {
    static World w;
    return w;
}

// Stands in for a plugin. It takes over the request and frees it, and hands a newly created
// response to the caller when one is asked for.
int plugin_call(http_pluginconfig_t *pc, pluginrequest_t *req, pluginresponse_t **response) {
    const bool a = pc == kPluginA;
    world().plugin_calls.push_back(a ? "A" : "B");
    // The route is copied into a string before the request that owns it is freed below. A null
    // route is recorded as an empty one.
    if (!a) world().routes_seen_by_b.push_back(req->route != nullptr ? req->route : "");
    pluginrequest_free(req);
    if (response != nullptr) {
        *response = pluginresponse_create();
        // An empty route leaves the response's route unset, which says "no opinion" and not "route
        // nowhere".
        const std::string &r = a ? world().plugin_a_route : world().plugin_b_route;
        if (!r.empty()) (*response)->route = xstrdup(r.c_str());
        (*response)->errorcode = a ? world().plugin_a_error : 0;
        (*response)->result = a ? world().plugin_a_result : 0;
    }
    return a ? world().plugin_a_result : 0;
}

// Holds the engine around the incoming connector. The helpers change that connector in place, so a
// test with several rows must undo the settings of one row before the next.
class Routing : public ::testing::Test {
protected:
    void SetUp() override {
        // The connectors' global setup runs once per process; the lock tells whether an earlier
        // test has already done it.
        if (refno_lock == nullptr) connector_init();
        world() = World{};
        // With saving off, the gate can accept messages although no message store is open. The
        // last test turns it on again to make the save fail.
        persistfiles = 0;
        // The temporary directory is named before the LevelDB sequence is opened, and TearDown
        // takes the two down in the opposite order.
        ldb_set_spooldir(spool_.path().c_str());
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_LEVELDB), 0);
        *connectorroute_hooks() = connectorroute_hooks_t{};
        *connectorplugin_hooks() = connectorplugin_hooks_t{};
        // This comes after both hook tables are cleared and before the tests' own hooks go in:
        // cleared later, the tables would lose those hooks, and not cleared at all, they could
        // keep some from an earlier test.
        zavtest::fill_empty_hook_slots();
        connectorplugin_hooks()->plugin_call = plugin_call;
        zavtest::engine_charge_nothing();
        auto *h = connectorroute_hooks();
        // The name is looked up at the time of the call, so a row can change the answer after
        // SetUp has installed the hook.
        h->cmr_route = [](connectorchild_t *, QE *) {
            return world().cmr.empty() ? nullptr : connector_getbyname(world().cmr.c_str());
        };
        h->cmr_add = [](QE *, connector_t *, connector_t *) { world().cmr_added = true; };
        // The user is ignored: the answer is the same for whichever user is bound. The third
        // buffer stays as it was.
        h->accessuser_routes = [](accessuser_t *, vbuf_t *route, vbuf_t *list, vbuf_t *) {
            vbuf_append(route, world().user_route.c_str());
            vbuf_append(list, world().user_list.c_str());
        };
        // Any file name gives the same list, so "user.routes" need not exist on disk.
        h->routelist_load = [](const char *) { return kUserList; };
        // The list's address tells the connector's list from the user's. No connector is created
        // under the name "x", so an unexpected list cannot pass for one of the two.
        h->routelist_route = [](connectorchild_t *, routelist_t *list, QE *, int *) {
            if (world().retired != nullptr) return world().retired;
            return connector_getbyname(list == kUserList ? "viauserlist" : list == kList ? "vialist" : "x");
        };
        in_ = conn("in", 1);
        for (const char *n : {"viacmr", "viaplugin", "viamsg", "viauser", "viaconn", "vialist", "viauserlist"})
            conn(n, 2);
    }
    void TearDown() override {
        connectors_clear();
        // The table is global. Its pointer is cleared after the free, so that the next SetUp does
        // not add connectors to freed memory.
        pbuf_free(connectors);
        connectors = nullptr;
        qe_seqno_shutdown();
        ldb_set_spooldir(nullptr);
        *connectorroute_hooks() = connectorroute_hooks_t{};
        *connectorplugin_hooks() = connectorplugin_hooks_t{};
        zavtest::fill_empty_hook_slots();
        persistfiles = 1;
    }
    // The checks are EXPECT and not ASSERT because an ASSERT returns without a value, which a
    // function returning a pointer cannot do.
    connector_t *conn(const char *name, int type) {
        connector_t *c = connector_create(name);
        c->type = type;
        c->force_dcs = -1;
        connector_add(c);
        EXPECT_EQ(connector_children_init(c, 1), 0);
        EXPECT_NE(connector_createchild(c), nullptr);
        return c;
    }
    // conn() gives a connector a single child, so index 0 is the one through which all messages
    // arrive.
    connectorchild_t *cc() { return connector_getchild(in_, 0); }
    // The connector's ROUTE setting (null: none).
    void conn_route(const char *name) {
        // The old buffer goes first, as the tests call this repeatedly on the same connector; a
        // null name then leaves the setting absent rather than empty.
        vbuf_destroy(in_->route);
        in_->route = nullptr;
        if (name == nullptr) return;
        in_->route = vbuf_create(0, 0);
        vbuf_append(in_->route, name);
    }
    // Overwrites the connector's list without freeing the one before, so a row that calls this
    // must free its list and clear the pointer at its end. The entries are freed together with the
    // list.
    void plugins(std::initializer_list<http_pluginconfig_t *> list) {
        in_->plugins = pbuf_create(2, 2, connector_pluginentry_free);
        for (auto *pc : list) pbuf_append(in_->plugins, connector_pluginentry_create(pc, nullptr));
    }
    void bind_user() {
        // The child's user is written under its lock here and wherever a row clears it again.
        mutex_hold h(cc()->userlock);
        cc()->au = kUser;
    }
    QE *message(const char *route = nullptr) {
        QE *qe = qe_create_at(1000);
        qe_option_add(qe, ZRP_KEY_DESTADDR, "46701234567");
        if (route != nullptr) qe_option_add(qe, ZRP_KEY_ROUTE, route);
        return qe;
    }
    // Asks for the target without queueing anything, so the caller still owns the message. An
    // empty string means that no target was found.
    std::string route(QE *qe, int *error = nullptr) {
        connector_t *t = connector_xroute2(cc(), qe, 1, error);
        return t != nullptr ? t->name : "";
    }
    zavtest::TmpDir spool_;
    connector_t *in_ = nullptr;
};

TEST_F(Routing, EachSourceOfTheChainInItsOrder) {
    // From the second row on, the winner of the row before is switched off while the sources below
    // the new winner stay on. "then the user's route", for example, has user, connector and list
    // set but no ROUTE on the message.
    struct Case {
        const char *name;
        bool cmr, plugin, msg, user, conn, list;
        const char *want;
    } cases[] = {
        {"routing memory before the message's ROUTE", true, false, true, true, true, true, "viacmr"},
        {"then the plugins", false, true, true, true, true, true, "viaplugin"},
        {"then the message's ROUTE", false, false, true, true, true, true, "viamsg"},
        {"then the user's route", false, false, false, true, true, true, "viauser"},
        {"then the connector's ROUTE", false, false, false, false, true, true, "viaconn"},
        {"last the routing list", false, false, false, false, false, true, "vialist"},
        {"nothing", false, false, false, false, false, false, ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Starts the row afresh; cmr_added in particular is set by the hook and would otherwise
        // stay true for the rows that follow.
        world() = World{};
        world().cmr = k.cmr ? "viacmr" : "";
        world().plugin_a_route = k.plugin ? "viaplugin" : "";
        world().user_route = k.user ? "viauser" : "";
        // Plugin A is attached in all rows. Where it has no route to give it is a plugin without
        // an opinion, which must not end the chain.
        plugins({kPluginA});
        if (k.user) bind_user();
        conn_route(k.conn ? "viaconn" : nullptr);
        in_->routelist = k.list ? kList : nullptr;
        QE *qe = message(k.msg ? "viamsg" : nullptr);
        EXPECT_EQ(route(qe), k.want);
        // A routing list's answer and a route from the memory are not
        // remembered again.
        EXPECT_EQ(world().cmr_added, !k.cmr && (k.plugin || k.msg || k.user || k.conn));
        qe_free0(qe);
        // The list is freed here and the pointer cleared, so that neither the next row nor
        // TearDown meets a freed list.
        pbuf_free(in_->plugins);
        in_->plugins = nullptr;
        mutex_hold h(cc()->userlock);
        cc()->au = nullptr;
    }
}

TEST_F(Routing, EachSourceEndToEndThroughTheGate) {
    // The same rows, received through the gate: queued on the target with
    // the id handed back.
    struct Case {
        const char *want;
    } cases[] = {{"viacmr"}, {"viaplugin"}, {"viamsg"}, {"viauser"}, {"viaconn"}, {"vialist"}};
    // Selects the single source that is switched on: row 0 is the routing memory, row 3 the user's
    // route, row 5 the routing list. Here the sources do not compete, unlike in the test above.
    int row = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.want);
        world() = World{};
        world().cmr = row == 0 ? "viacmr" : "";
        world().plugin_a_route = row == 1 ? "viaplugin" : "";
        world().user_route = row == 3 ? "viauser" : "";
        plugins({kPluginA});
        if (row == 3) bind_user();
        conn_route(row == 4 ? "viaconn" : nullptr);
        in_->routelist = row == 5 ? kList : nullptr;
        qeid_t id{};
        QE *qe = message(row == 2 ? "viamsg" : nullptr);
        ASSERT_EQ(connector_handle_received(cc(), qe, &id), 0);
        EXPECT_NE(id.i, 0);
        connector_t *target = connector_getbyname(k.want);
        // Taking the message off the queue makes the test its owner again. The pointer must be the
        // one handed in: the gate queues the message itself, not a copy.
        QE *got = static_cast<QE *>(list_extractfirst(target->queue));
        ASSERT_EQ(got, qe);
        EXPECT_STREQ(got->id_s, id.s);
        qe_free0(got);
        pbuf_free(in_->plugins);
        in_->plugins = nullptr;
        mutex_hold h(cc()->userlock);
        cc()->au = nullptr;
        row++;
    }
}

TEST_F(Routing, ReportsFollowTheirOwnOrder) {
    struct Case {
        const char *name;
        const char *route, *conn_routedlr, *dlr_routedlr;
        const char *want;
    } cases[] = {
        {"ROUTE on the report", "viamsg", "viaconn", "viauser", "viamsg"},
        {"ROUTEDLR on the connector", nullptr, "viaconn", "viauser", "viaconn"},
        {"ROUTEDLR on the report", nullptr, nullptr, "viauser", "viauser"},
        {"unroutable", nullptr, nullptr, nullptr, ""},
    };
    // The memory has an answer in all rows, and for an ordinary message it would win over ROUTE.
    // "unroutable" must still find nothing.
    world().cmr = "viacmr";  // not asked for reports
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        QE *qe = message(k.route);
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
        if (k.conn_routedlr != nullptr) connector_option_add(in_, ZRP_KEY_ROUTEDLR, k.conn_routedlr);
        if (k.dlr_routedlr != nullptr) qe_option_add(qe, ZRP_KEY_ROUTEDLR, k.dlr_routedlr);
        EXPECT_EQ(route(qe), k.want);
        // The option stays on the connector between rows. Left in place, "viaconn" of the second
        // row would also win the third, where the report's own ROUTEDLR is to decide.
        connector_option_delete(in_, ZRP_KEY_ROUTEDLR);
        qe_free0(qe);
    }
}

TEST_F(Routing, AMessageRoutedBackToItsRouteConnectorIsRefused) {
    // Static because the lambda below captures nothing and can still use it.
    static std::vector<int> terminated;
    terminated.clear();
    zavtest::engine_seams().connector_terminateqe = [](connectorchild_t *, QE *qe, int, int, int status, int code) {
        terminated.push_back(status * 100 + code);
        qe_free0(qe);
    };
    in_->protocol = PROTOCOL_ROUTE;
    EXPECT_EQ(connector_doroute2(cc(), message("in"), ROUTE_QFLAGS_MESSAGE, nullptr), QUEUE_RC_NO_ROUTE);
    EXPECT_EQ(terminated, std::vector<int>{ZRP_STATUS_REJECTED * 100 + 20});
    in_->protocol = PROTOCOL_SMPP;  // any other protocol: queued on itself
    EXPECT_EQ(connector_doroute2(cc(), message("in"), ROUTE_QFLAGS_MESSAGE, nullptr), 0);
    QE *got = static_cast<QE *>(list_extractfirst(in_->queue));
    EXPECT_NE(got, nullptr);
    qe_free0(got);
    zavtest::engine_seams().connector_terminateqe = nullptr;
}

TEST_F(Routing, RedirectsUserListsAndRetiredTargets) {
    connector_t *conn_ = connector_getbyname("viaconn");
    // A redirect acts on the target after it has been chosen: the message names "viaconn", and the
    // answer is the connector that "viaconn" points to.
    conn_->redirect = xstrdup("viamsg");
    QE *qe = message("viaconn");
    EXPECT_EQ(connector_xroute(cc(), qe, 1), connector_getbyname("viamsg"));
    // A user's routing list replaces the lists and the connector's ROUTE.
    bind_user();
    // The user's direct route is still empty, so the choice falls to the user's list.
    world().user_list = "user.routes";
    conn_route("viaconn");
    QE *plain = message();
    EXPECT_EQ(route(plain), "viauserlist");
    qe_free0(plain);
    qe_free0(qe);
    // A target retired by a reload (held by a routing list) routes nowhere.
    world().user_list = "";
    conn_route(nullptr);
    in_->routelist = kList;
    qe = message();
    connector_t *list_target = connector_getbyname("vialist");
    EXPECT_EQ(connector_xroute(cc(), qe, 1), list_target);
    world().retired = list_target;
    connector_setflags(list_target, 1, CF1_REMOVED);
    EXPECT_EQ(connector_xroute(cc(), qe, 1), nullptr);
    qe_free0(qe);
}

TEST_F(Routing, RoutingThreadsGetTheMessageWithItsIdGiven) {
    // With this list present, connector_doroute parks the message for the routing threads instead
    // of choosing a target itself.
    in_->unrouted = list_create2(LISTTYPE_LL, nullptr, nullptr, "unrouted");
    qeid_t id{};
    QE *qe = message("viamsg");
    ASSERT_EQ(connector_doroute(cc(), qe, ROUTE_QFLAGS_MESSAGE, &id), 0);
    EXPECT_NE(id.i, 0);
    EXPECT_EQ(list_extractfirst(in_->unrouted), qe);
    // The message names a valid target, yet that queue stays empty: the id is given before any
    // routing is done.
    EXPECT_EQ(list_size(connector_getbyname("viamsg")->queue), 0);
    qe_free0(qe);
}

// ---- plugins ------------------------------------------------------------------------------

TEST_F(Routing, APluginRefusalStopsTheWalkAndRefusesTheMessage) {
    // The message carries a usable ROUTE, so an empty answer shows that a refusal is not the same
    // as a plugin without a route.
    plugins({kPluginA, kPluginB});
    world().plugin_a_result = 5;
    world().plugin_a_error = 42;
    int error = 0;
    QE *qe = message("viamsg");
    EXPECT_EQ(route(qe, &error), "");
    EXPECT_EQ(error, 42);
    // Checked before the message goes through the gate, where plugin A is called a second time and
    // adds another entry.
    EXPECT_EQ(world().plugin_calls, std::vector<std::string>{"A"});
    // Through the gate the refusal is the answer, and nothing is queued.
    EXPECT_EQ(connector_handle_received(cc(), qe, nullptr), 42);
    EXPECT_EQ(list_size(connector_getbyname("viamsg")->queue), 0);
}

TEST_F(Routing, ARouteOfOnePluginIsCarriedPastOneWithoutRoute) {
    plugins({kPluginA, kPluginB});
    world().plugin_a_route = "viaplugin";
    QE *qe = message("viamsg");
    EXPECT_EQ(route(qe), "viaplugin");
    EXPECT_EQ(world().plugin_calls, (std::vector<std::string>{"A", "B"}));
    // B is shown the route A chose, not the "viamsg" the message came with; as B names none
    // itself, A's choice stands.
    EXPECT_EQ(world().routes_seen_by_b, std::vector<std::string>{"viaplugin"});
    qe_free0(qe);
}

// ---- the gate ------------------------------------------------------------------------------

TEST_F(Routing, GateResults) {
    static int pflags = 0;
    zavtest::engine_seams().cc_getproxyflags = [](connectorchild_t *) { return pflags; };
    struct Case {
        const char *name;
        int proxyflags;
        // 0 is a real value here, a validity that has already run out, so "unset" needs a number
        // of its own.
        int vp;  // -1: unset
        int want;
    } cases[] = {
        {"accepted", 0, -1, 0},
        {"proxy logged out", 0x80, -1, INTAKE_RC_PROXY_GONE},
        {"proxy disconnecting", 0x100, -1, INTAKE_RC_PROXY_GONE},
        {"validity over", 0, 0, INTAKE_RC_EXPIRED},
        {"validity left", 0, 60, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        pflags = k.proxyflags;
        QE *qe = message("viamsg");
        if (k.vp >= 0) qe_option_replaceint(qe, ZRP_KEY_VP, k.vp);
        qeid_t id{};
        // Filled with a value beforehand, so the check below proves that a refusal clears the id
        // and does not merely leave it alone.
        id.i = 99;
        EXPECT_EQ(connector_handle_received(cc(), qe, &id), k.want);
        EXPECT_EQ(id.i != 0, k.want == 0);
        // An accepted message waits in the target's queue and is freed from there; a refused one
        // must not be touched any more.
        if (k.want == 0) qe_free0(static_cast<QE *>(list_extractfirst(connector_getbyname("viamsg")->queue)));
    }
    zavtest::engine_seams().cc_getproxyflags = nullptr;
}

TEST_F(Routing, AReportAsksForNoReportAndTravelsAsOne) {
    static dlrvalue_t asked = 0;
    // The assignment is also the return value: if the gate did ask, it would be told 1 and the
    // call would show in "asked".
    zavtest::engine_seams().connector_should_create_dlr = [](connectorchild_t *, QE *) { return asked = 1; };
    QE *qe = message("viamsg");
    qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
    // The report arrives with a request for a report of its own. The gate must drop that option,
    // or reports could call forth further reports.
    qe_option_replaceint(qe, ZRP_KEY_DLR, 1);
    ASSERT_EQ(connector_handle_received(cc(), qe, nullptr), 0);
    QE *got = static_cast<QE *>(list_extractfirst(connector_getbyname("viamsg")->queue));
    ASSERT_EQ(got, qe);
    EXPECT_EQ(got->wants_dlr, 0);
    EXPECT_EQ(qe_option_get(got, ZRP_KEY_DLR), nullptr);
    EXPECT_EQ(asked, 0);
    qe_free0(got);
}

TEST_F(Routing, TheAnswerFollowsTheSave) {
    // The message store is not open: the save fails, the sender hears of
    // the failure, and no id goes out.
    persistfiles = 1;
    qeid_t id{};
    EXPECT_EQ(connector_handle_received(cc(), message("viamsg"), &id), QUEUE_RC_REFUSED);
    EXPECT_EQ(id.i, 0);
    EXPECT_STREQ(id.s, "");
    EXPECT_EQ(list_size(connector_getbyname("viamsg")->queue), 0);
}

}  // namespace
