// Proxy pairing on real connectors and children (no threads, no sockets):
// which partner instance a client session gets under each configuration,
// the relay of bind results and unbinds between the sides, the end of a
// pairing from either side, and the choice of the partner per message.
// ProxyConcurrency races masters for the same instances under TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/connector.h"
#include "engine/connectorroute.h"
#include "engine/proxy.h"
#include "engine/proxyconfig.h"
#include "model/zrpoption.h"
#include "support/engine_env.h"
#include "support/hook_standins.h"

namespace {

const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

struct Calls {
    std::vector<std::pair<int, int>> login;   // (master instance, trn)
    std::vector<int> login_instance;          // INSTANCE of the message handed over
    std::vector<int> login_status;            // its STATUS
    std::vector<std::pair<int, int>> logout;  // (master instance, trn)
};
Calls g_calls;
std::mutex g_calls_lock;

void on_login(connectorchild_t *cc, QE *qe, int trn) {
    std::lock_guard<std::mutex> l(g_calls_lock);
    g_calls.login.emplace_back(cc->instance, trn);
    g_calls.login_instance.push_back(qe != nullptr ? qe_option_getint(qe, ZRP_KEY_INSTANCE, -1) : -2);
    g_calls.login_status.push_back(qe != nullptr ? qe_option_getint(qe, ZRP_KEY_STATUS, 0) : 0);
    if (qe != nullptr) qe_free0(qe);
}

void on_logout(connectorchild_t *cc, QE *qe, int trn) {
    std::lock_guard<std::mutex> l(g_calls_lock);
    g_calls.logout.emplace_back(cc->instance, trn);
    if (qe != nullptr) qe_free0(qe);
}

class Proxy : public ::testing::Test {
protected:
    void SetUp() override {
        if (refno_lock == nullptr) connector_init();
        saved_ = *connector_hooks();
        saved_route_ = *connectorroute_hooks();
        *connectorroute_hooks() = connectorroute_hooks_t{};
        zavtest::fill_empty_hook_slots();
        g_calls = Calls{};
    }
    void TearDown() override {
        // The pairings the tests leave end here, as the sessions' ends would
        // end them: destroying one side must not reach the other.
        for (int i = 0; i < pbuf_size(connectors); i++) {
            auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
            for (int k = 0; c != nullptr && k < pbuf_size(c->children); k++) {
                auto *cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, k));
                if (cc != nullptr) connector_clearmyproxy(cc);
            }
        }
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        *connector_hooks() = saved_;
        *connectorroute_hooks() = saved_route_;
    }
    // An outgoing connector with that many idle children.
    connector_t *out(const char *name, int instances) {
        connector_t *c = connector_create(name);
        c->type = 2;
        connector_add(c);
        EXPECT_EQ(connector_children_init(c, instances), 0);
        for (int i = 0; i < instances; i++) EXPECT_NE(connector_createchild(c), nullptr);
        return c;
    }
    // The incoming proxy connector: its targets by name, its mode bits, and
    // `clients` children (made after the configuration, so they take its
    // raw and multi bits).
    connector_t *in(std::vector<std::string> targets, int flags, int clients, const char *name = "in") {
        connector_t *c = connector_create(name);
        c->type = 1;
        c->proxies = proxyconfig_create();
        c->proxies->flags = flags;
        for (const auto &t : targets) {
            auto *e = static_cast<proxyentry_t *>(oqa_calloc(1, sizeof(proxyentry_t)));
            e->name = xstrdup(t.c_str());
            pbuf_append(c->proxies->entries, e);
        }
        connector_add(c);
        EXPECT_EQ(connector_children_init(c, clients), 0);
        for (int i = 0; i < clients; i++) EXPECT_NE(connector_createchild(c), nullptr);
        return c;
    }
    static connectorchild_t *child(connector_t *c, int i) { return connector_getchild(c, i); }
    // The partners' connector names of a master, in entry order.
    static std::vector<std::string> partners(connectorchild_t *m) {
        std::vector<std::string> out;
        pbuf_t *l = proxy_get_proxy_ccs(m);
        for (int i = 0; i < pbuf_size(l); i++)
            out.push_back(static_cast<connectorchild_t *>(pbuf_getat(l, i))->connector->name);
        pbuf_free(l);
        return out;
    }
    connector_hooks_t saved_;
    connectorroute_hooks_t saved_route_;
};

// Which connector each of four consecutive client sessions is paired with.
TEST_F(Proxy, PartnerChoiceFollowsTheConfiguredMode) {
    struct Case {
        const char *what;
        std::vector<std::string> targets;
        int flags;
        std::vector<std::string> expect;
    };
    const std::vector<Case> cases = {
        {"LB alternates", {"a", "b"}, PROXYCONFIG_LB, {"a", "b", "a", "b"}},
        {"ordered keeps to the first", {"a", "b"}, PROXYCONFIG_ORDERED, {"a", "a", "a", "a"}},
        {"a missing connector is passed over", {"ghost", "b"}, PROXYCONFIG_ORDERED, {"b", "b", "b", "b"}},
        {"LB passes over a missing one", {"a", "ghost", "b"}, PROXYCONFIG_LB, {"a", "b", "a", "b"}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        out("a", 4);
        out("b", 4);
        connector_t *c = in(k.targets, k.flags, 4);
        for (int i = 0; i < 4; i++) {
            connectorchild_t *m = child(c, i);
            ASSERT_EQ(connector_getproxyinstance(m), 1);
            EXPECT_EQ(cc_getproxystate(m), PROXY_CONNECTED);
            const auto p = partners(m);
            ASSERT_EQ(p.size(), 1u);
            EXPECT_EQ(p[0], k.expect[i]) << "session " << i;
        }
        TearDown();
        SetUp();
    }
}

TEST_F(Proxy, BusyOrMissingPartnersLeaveTheSessionUnpaired) {
    connector_t *a = out("a", 1);
    connector_t *c = in({"a"}, 0, 2);
    ASSERT_EQ(connector_getproxyinstance(child(c, 0)), 1);
    EXPECT_EQ(cc_getproxystate(child(a, 0)), PROXY_CONNECTING);
    EXPECT_EQ(connector_getproxyinstance(child(c, 1)), 0);  // the only instance is taken

    connector_t *none = in({"ghost"}, 0, 1, "nowhere");
    EXPECT_EQ(connector_getproxyinstance(child(none, 0)), 0);  // no such connector
    EXPECT_EQ(cc_getproxystate(child(none, 0)), PROXY_FREE);
}

// The teardown of a partner's last pairing, run by the master's thread,
// may still drop the pairing's operations and entries after the partner
// ended its session: until it is done the partner is busy, so a new
// client's pairing is never undone by it.  (A master finding it so waits
// for the teardown's end; the claim alone is looked at here.)
TEST_F(Proxy, APartnerStillBeingTornDownIsNotClaimed) {
    connector_t *a = out("a", 1);
    connector_t *c = in({"a"}, 0, 2);
    proxy_teardown_enter(child(a, 0));
    EXPECT_EQ(proxy_find_free_child(child(c, 0), a), nullptr);
    EXPECT_EQ(cc_getproxystate(child(a, 0)), PROXY_FREE);
    proxy_teardown_leave(child(a, 0));
    ASSERT_EQ(connector_getproxyinstance(child(c, 1)), 1);
    EXPECT_EQ(partners(child(c, 1)), std::vector<std::string>{"a"});
}

// A partner whose pairing is over is FREE before its own thread has ended
// the pairing's session, and that end sets it FREE again and drops what
// is queued for it: it is claimed again only once its thread looks for
// work (proxy_partner_idle), never in between.
TEST_F(Proxy, APartnerIsClaimedAgainOnlyOnceItsThreadHasEndedTheLastPairing) {
    connector_t *a = out("a", 1);
    connector_t *c = in({"a"}, 0, 2);
    ASSERT_EQ(connector_getproxyinstance(child(c, 0)), 1);
    // Its thread looks for work while the pairing lives: still taken.
    proxy_partner_idle(child(a, 0));
    EXPECT_EQ(proxy_find_free_child(child(c, 1), a), nullptr);
    // The client's session ends; the partner's pairing ends with it.
    EXPECT_EQ(proxy_disconnect_me(child(c, 0)), 1);
    EXPECT_EQ(proxy_disconnect_me(child(a, 0)), 1);
    EXPECT_EQ(cc_getproxystate(child(a, 0)), PROXY_FREE);
    EXPECT_EQ(proxy_find_free_child(child(c, 1), a), nullptr);
    proxy_partner_idle(child(a, 0));
    EXPECT_EQ(proxy_find_free_child(child(c, 1), a), child(a, 0));
}

TEST_F(Proxy, MultiPairsWithOneInstanceOfEachAndSkipsTheBusy) {
    out("a", 1);
    out("b", 1);
    connector_t *c = in({"a", "b"}, PROXYCONFIG_MULTI | PROXYCONFIG_RAW, 3);
    connectorchild_t *m0 = child(c, 0);
    EXPECT_EQ(cc_getproxyflags(m0) & (PROXYF_MULTI | PROXYF_RAW), PROXYF_MULTI | PROXYF_RAW);
    ASSERT_EQ(connector_getproxyinstance(m0), 1);
    EXPECT_EQ(partners(m0), (std::vector<std::string>{"a", "b"}));
    // The partners take the raw bit, and lose the multi bit of nothing.
    for (connectorchild_t *p : {child(connector_getbyname("a"), 0), child(connector_getbyname("b"), 0)})
        EXPECT_EQ(cc_getproxyflags(p), PROXYF_RAW);
    // Nothing free any more: still paired, with nobody.
    ASSERT_EQ(connector_getproxyinstance(child(c, 1)), 1);
    EXPECT_TRUE(partners(child(c, 1)).empty());
    EXPECT_EQ(cc_getproxystate(child(c, 1)), PROXY_CONNECTED);
}

TEST_F(Proxy, OnlyTheFirstBindResultReachesTheClient) {
    connector_t *a = out("a", 1);
    connector_t *b = out("b", 1);
    connector_t *c = in({"a", "b"}, PROXYCONFIG_MULTI, 3);
    connectorchild_t *m = child(c, 2);
    ASSERT_EQ(connector_getproxyinstance(m), 1);
    ASSERT_EQ(proxy_login(m, nullptr, 41, on_login), 0);
    proxy_login_reply(child(b, 0), qe_create(), 0);
    proxy_login_reply(child(a, 0), qe_create(), 0);
    ASSERT_EQ(g_calls.login.size(), 1u);
    EXPECT_EQ(g_calls.login[0], std::make_pair(2, 41));
    EXPECT_EQ(g_calls.login_instance[0], 2);  // the answer names the client's instance
    EXPECT_EQ(cc_getproxystate(child(a, 0)), PROXY_SLAVE);
    EXPECT_NE(cc_getproxyflags(m) & PROXYF_LOGIN_RELAYED, 0);

    // A new bind of the client is answered again; a final refusal ends it.
    ASSERT_EQ(proxy_login(m, nullptr, 42, on_login), 0);
    proxy_login_reply(child(a, 0), nullptr, 1);
    ASSERT_EQ(g_calls.login.size(), 2u);
    EXPECT_EQ(g_calls.login[1].second, 42);
    EXPECT_NE(cc_getproxyflags(m) & PROXYF_DISCONNECTING, 0);
}

TEST_F(Proxy, AnUnbindIsAnsweredWhenTheLastPartnerHasGone) {
    connector_t *a = out("a", 1);
    connector_t *b = out("b", 1);
    connector_t *c = in({"a", "b"}, PROXYCONFIG_MULTI, 1);
    connectorchild_t *m = child(c, 0);
    ASSERT_EQ(connector_getproxyinstance(m), 1);
    ASSERT_EQ(proxy_logout(m, nullptr, 77, on_logout), 0);
    EXPECT_NE(cc_getproxyflags(m) & PROXYF_DISCONNECTING, 0);
    EXPECT_EQ(proxy_logout_reply(child(a, 0)), 1);
    EXPECT_TRUE(g_calls.logout.empty());
    EXPECT_EQ(cc_getproxystate(child(a, 0)), PROXY_FREE);
    EXPECT_EQ(proxy_logout_reply(child(b, 0)), 1);
    ASSERT_EQ(g_calls.logout.size(), 1u);
    EXPECT_EQ(g_calls.logout[0], std::make_pair(0, 77));
    EXPECT_FALSE(cc_hasproxyentries(m));
}

// A pending bind is answered (as failed) when the pairing ends before the
// centre answered, so the client is never left waiting.
TEST_F(Proxy, APendingBindIsFailedWhenThePartnerGoes) {
    connector_t *a = out("a", 1);
    connector_t *c = in({"a"}, 0, 1);
    connectorchild_t *m = child(c, 0);
    ASSERT_EQ(connector_getproxyinstance(m), 1);
    ASSERT_EQ(proxy_login(m, qe_create(), 5, on_login), 0);
    EXPECT_EQ(proxy_disconnect_me(child(a, 0)), 1);
    ASSERT_EQ(g_calls.login.size(), 1u);
    EXPECT_EQ(g_calls.login[0], std::make_pair(0, 5));
    EXPECT_EQ(g_calls.login_status[0], -1);  // no result from the centre: never an acceptance
    EXPECT_NE(cc_getproxyflags(m) & PROXYF_DISCONNECTING, 0);  // the client's session ends
}

TEST_F(Proxy, APartnerThatFailsLeavesTheMasterWithTheOthers) {
    connector_t *a = out("a", 1);
    connector_t *b = out("b", 1);
    connector_t *c = in({"a", "b"}, PROXYCONFIG_MULTI, 1);
    connectorchild_t *m = child(c, 0);
    ASSERT_EQ(connector_getproxyinstance(m), 1);
    proxy_login_reply(child(b, 0), nullptr, 0);
    EXPECT_EQ(proxy_disconnect_me(child(a, 0)), 1);
    EXPECT_EQ(partners(m), (std::vector<std::string>{"b"}));
    EXPECT_EQ(cc_getproxyflags(m) & PROXYF_DISCONNECTING, 0);
    EXPECT_EQ(cc_getproxystate(m), PROXY_CONNECTED);
    // The master's own end disconnects what is left.
    EXPECT_EQ(proxy_disconnect_me(m), 1);
    EXPECT_NE(cc_getproxyflags(child(b, 0)) & PROXYF_DISCONNECTING, 0);
    EXPECT_FALSE(cc_hasproxyentries(child(b, 0)));
}

// More parts to follow (MMS) stay with the partner of the last part; once
// that partner is gone the index is past the list and the next usable one
// is taken instead of reading past the end.
TEST_F(Proxy, MorePartsStayWithThePartnerWhileItLives) {
    connector_t *a = out("a", 1);
    connector_t *b = out("b", 1);
    connector_t *c = in({"a", "b"}, PROXYCONFIG_MULTI, 1);
    connectorchild_t *m = child(c, 0);
    ASSERT_EQ(connector_getproxyinstance(m), 1);
    proxy_login_reply(child(a, 0), nullptr, 0);
    proxy_login_reply(child(b, 0), nullptr, 0);
    QE *qe = qe_create();
    int inst = -1;
    EXPECT_EQ(proxy_nextroutingtarget(m, qe, &inst, nullptr), a);
    EXPECT_EQ(proxy_nextroutingtarget(m, qe, &inst, nullptr), b);
    qe_option_replaceint(qe, ZRP_KEY_MMS, 1);
    EXPECT_EQ(proxy_nextroutingtarget(m, qe, &inst, nullptr), b);
    EXPECT_EQ(proxy_disconnect_me(child(b, 0)), 1);
    EXPECT_EQ(proxy_nextroutingtarget(m, qe, &inst, nullptr), a);
    EXPECT_EQ(inst, 0);
    // A wanted connector that is no partner gives none.
    qe_option_replaceint(qe, ZRP_KEY_MMS, 0);
    EXPECT_EQ(proxy_nextroutingtarget(m, qe, &inst, b), nullptr);
    qe_free0(qe);
}

TEST_F(Proxy, RoutingSkipsFreeAndDisconnectingPartnersAndFollowsMessageIds) {
    connector_t *a = out("a", 1);
    connector_t *b = out("b", 1);
    a->messageid_prefix = xstrdup("A-");
    connector_t *c = in({"a", "b"}, PROXYCONFIG_MULTI, 1);
    connectorchild_t *m = child(c, 0);
    ASSERT_EQ(connector_getproxyinstance(m), 1);
    // CONNECTING partners are usable; a disconnecting one is not.
    cc_setproxyflag(child(b, 0), PROXYF_DISCONNECTING);
    int inst = -1;
    for (int i = 0; i < 3; i++) EXPECT_EQ(proxy_nextroutingtarget(m, nullptr, &inst, nullptr), a);
    proxy_setstate(child(a, 0), PROXY_FREE);
    EXPECT_EQ(proxy_nextroutingtarget(m, nullptr, &inst, nullptr), nullptr);

    EXPECT_EQ(proxy_get_for_messageid(m, "A-123"), a);
    EXPECT_EQ(proxy_get_for_messageid(m, "B-123"), nullptr);  // b has no prefix
    EXPECT_EQ(proxy_get_for_messageid(m, ""), nullptr);
}

TEST_F(Proxy, TheSequenceMapGivesBackEachOriginOnce) {
    connector_t *a = out("a", 1);
    connector_t *c = in({"a"}, PROXYCONFIG_RAW, 2);
    proxyinfo_t *p = child(a, 0)->proxyinfo;
    // Two clients both sent their request with sequence number 1.
    proxy_trnmap_put(p, 10, proxytrninfo_create(1, proxyentryinfo_create(child(c, 0))), child(a, 0));
    proxy_trnmap_put(p, 11, proxytrninfo_create(1, proxyentryinfo_create(child(c, 1))), child(a, 0));
    // A number used again replaces its old entry.
    proxy_trnmap_put(p, 11, proxytrninfo_create(1, proxyentryinfo_create(child(c, 1))), child(a, 0));
    EXPECT_EQ(proxy_trnmap_size(p), 2);
    for (int seq : {11, 10}) {
        proxytrninfo_t *t = proxy_trnmap_take(p, seq);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->trn, 1);
        EXPECT_EQ(t->entryinfo->instance, seq - 10);
        proxytrninfo_free(t);
    }
    EXPECT_EQ(proxy_trnmap_take(p, 10), nullptr);
}

class ProxyConcurrency : public Proxy {};

// Masters racing for the same partner instances: each instance goes to
// exactly one master, and both sides of every pairing agree.
TEST_F(ProxyConcurrency, EachInstanceIsClaimedOnceAndEndsRaceCleanly) {
    constexpr int kInstances = 4, kMasters = 16;
    connector_t *a = out("a", kInstances);
    connector_t *c = in({"a"}, 0, kMasters);
    std::atomic<int> paired{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kMasters; i++)
        threads.emplace_back([&, i] { paired += connector_getproxyinstance(child(c, i)); });
    for (auto &t : threads) t.join();
    EXPECT_EQ(paired.load(), kInstances);
    std::set<int> masters;
    for (int i = 0; i < kInstances; i++) {
        pbuf_t *l = proxy_get_proxy_ccs(child(a, i));
        ASSERT_EQ(pbuf_size(l), 1);
        auto *m = static_cast<connectorchild_t *>(pbuf_getat(l, 0));
        EXPECT_TRUE(masters.insert(m->instance).second);
        EXPECT_EQ(proxy_first_partner(m), child(a, i));
        pbuf_free(l);
    }

    // Ends racing with routing and bind results on a multi master.
    out("b", 2);
    connectorchild_t *m = child(in({"a", "b"}, PROXYCONFIG_MULTI, 1, "multi"), 0);
    ASSERT_EQ(connector_getproxyinstance(m), 1);
    ASSERT_NE(proxy_first_partner(m), nullptr);
    threads.clear();
    threads.emplace_back([&] {
        for (int i = 0; i < 200; i++) {
            int inst = -1;
            proxy_nextroutingtarget(m, nullptr, &inst, nullptr);
        }
    });
    connectorchild_t *first = proxy_first_partner(m);
    threads.emplace_back([&] { proxy_login_reply(first, nullptr, 0); });
    threads.emplace_back([&] { proxy_disconnect_me(m); });
    for (auto &t : threads) t.join();
    EXPECT_FALSE(cc_hasproxyentries(m));
}

}  // namespace
