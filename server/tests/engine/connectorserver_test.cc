// Instance threads over real sessions on 127.0.0.1, plain and TLS: the
// listener turns of incoming instances, outgoing reconnects, the hold after
// counted failures, the start gate, the connector hold, surplus instances,
// the access list, routing threads and the router connector.  The session
// tests run with the session loop and with the state machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "support/engine_seams.h"
#include "support/file_env.h"
#include "engine/lineproto.h"

namespace {

using namespace linetest;

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

// Certificates are made once for the program: key generation is slow.
struct Pki {
    zavtest::TmpDir dir;
    zavtest::Certs certs{dir.path()};
};
Pki &pki() {
    static Pki p;
    return p;
}

// Parameters: TLS, state machine.
class ConnectorTransportConcurrency : public Sessions,
                                      public ::testing::WithParamInterface<std::tuple<bool, bool>> {
protected:
    void SetUp() override {
        csm_ = std::get<1>(GetParam());
        Sessions::SetUp();
    }
    bool tls() const { return std::get<0>(GetParam()); }
    // A connector's own context (the connector frees it).
    sslinfo_t *server_context() {
        return tls() ? ssl_init(pki().certs.server_key_file().c_str(), nullptr, nullptr, 0) : nullptr;
    }
    sslinfo_t *client_context() {
        return tls() ? ssl_init(nullptr, nullptr, pki().certs.ca_file().c_str(), 0) : nullptr;
    }
    // Contexts of the test's own peers.
    sslinfo_t *peer_context(bool server) {
        sslinfo_t *si = server ? server_context() : client_context();
        if (si != nullptr) peer_contexts_.push_back(si);
        return si;
    }
    void TearDown() override {
        Sessions::TearDown();
        for (sslinfo_t *si : peer_contexts_) sslinfo_free(si);
    }
    std::vector<sslinfo_t *> peer_contexts_;
};

std::string transport_name(const ::testing::TestParamInfo<std::tuple<bool, bool>> &info) {
    return std::string(std::get<0>(info.param) ? "Tls" : "Plain") + (std::get<1>(info.param) ? "Csm" : "Loop");
}

INSTANTIATE_TEST_SUITE_P(Transport, ConnectorTransportConcurrency,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()), transport_name);

using ConnectorServerConcurrency = SessionModes;
INSTANTIATE_TEST_SUITE_P(Mode, ConnectorServerConcurrency, ::testing::Bool(), mode_name);

// Behaviour of the session loop alone: its reader thread, and protocols
// with loops of their own.
class ConnectorLoopConcurrency : public Sessions {
protected:
    // An incoming connector of one instance and a client whose session has
    // answered its first request; null when it could not be had.
    std::unique_ptr<Peer> echoed_session(const char *name, connectorchild_t **cc) {
        const std::string port = zavtest::closed_port("127.0.0.1");
        connector_t *c = line_connector(name, 1, 1, port);
        connector_start_threads();
        auto client = dial(port);
        if (client == nullptr || !client->send("ECHO x") || client->read() != "x 0") return nullptr;
        *cc = connector_getchild(c, 0);
        return client;
    }
};

int inuse(connector_t *c) {
    int n = 0;
    connector_instances_inuse(c, &n, nullptr);
    return n;
}

// Each client is served by its own instance; every instance takes its
// turn at the listener once the one before it has a session.
TEST_P(ConnectorTransportConcurrency, IncomingInstancesServeThreeClientsInTurn) {
    const std::string port = zavtest::closed_port("127.0.0.1");
    connector_t *c = line_connector("smsc-in", 1, 3, port, server_context());
    if (tls()) {
        ASSERT_NE(c->sslinfo, nullptr);
    }
    connector_start_threads();
    sslinfo_t *client_tls = peer_context(false);

    std::vector<std::unique_ptr<Peer>> clients;
    std::vector<std::string> served;
    for (int i = 0; i < 3; i++) {
        auto client = dial(port, client_tls);
        ASSERT_NE(client, nullptr) << "client " << i;
        ASSERT_TRUE(client->send("ECHO c" + std::to_string(i)));
        const std::string answer = client->read();
        ASSERT_EQ(answer.rfind("c" + std::to_string(i) + " ", 0), 0u) << answer;
        served.push_back(answer.substr(answer.find(' ') + 1));
        clients.push_back(std::move(client));
    }
    std::set<std::string> instances(served.begin(), served.end());
    EXPECT_EQ(instances, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(inuse(c), 3);

    // All three sessions stay with the instance that accepted them.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(clients[i]->send("ECHO again"));
        EXPECT_EQ(clients[i]->read(), "again " + served[i]);
    }
    const auto accepted = journal().take([](const Record &r) {
        return r.what == "pdulog" && r.connector == "smsc-in" && r.flags == (CONNECTOR_EVENT_CONNECT | 1 << 8);
    });
    ASSERT_EQ(accepted.size(), 3u);
    for (const auto &r : accepted) {
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.text.find(" tls") != std::string::npos, tls()) << r.text;
    }

    // Sessions that end give their instances back to the turns.
    clients.clear();
    EXPECT_TRUE(eventually([&] { return inuse(c) == 0; })) << inuse(c);
    auto late = dial(port, client_tls);
    ASSERT_NE(late, nullptr);
    ASSERT_TRUE(late->send("ECHO late"));
    EXPECT_EQ(late->read().rfind("late ", 0), 0u);
}

// The peer drops the session: the instance connects again.  Two refused
// logins reach MAXFAILEDCONNECTS: the queue moves to the failover target
// and the connector holds for MAXFAILEDSLEEP before the next attempt,
// which logs in.  Nothing connects before the start gate opens.
TEST_P(ConnectorTransportConcurrency, OutgoingReconnectsHoldsAfterFailuresAndResumes) {
    Centre centre;
    ASSERT_TRUE(centre.ok());
    sslinfo_t *centre_tls = peer_context(true);
    startlock = mutex_create2();
    mutex_lock(startlock);
    connector_t *c = line_connector("smsc-out", 2, 1, centre.port(), client_context());
    c->retrytime = 1;
    c->maxfailedconnects = 2;
    c->maxfailedsleep = 3;
    connector_start_threads();

    EXPECT_EQ(centre.accept(centre_tls, 1500), nullptr) << "connected before the start gate opened";
    mutex_unlock(startlock);

    auto first = centre.accept_login("OK", centre_tls);
    ASSERT_NE(first, nullptr);
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_NE(cc, nullptr);
    EXPECT_TRUE(eventually([&] { return cc_getstate(cc) == OQATHREADSTATE_BOUND; }));
    ASSERT_TRUE(first->send("HELLO"));
    EXPECT_TRUE(eventually([] { return count_reads("smsc-out", "HELLO") == 1; }));

    first->close();
    auto refused1 = centre.accept_login("NO", centre_tls);
    ASSERT_NE(refused1, nullptr) << "no reconnect after the peer dropped the session";
    auto refused2 = centre.accept_login("NO", centre_tls);
    ASSERT_NE(refused2, nullptr);
    const auto held_from = Clock::now();
    EXPECT_TRUE(eventually([] {
        return journal().count([](const Record &r) {
                   return is_event(r, "smsc-out", CONNECTOR_EVENT_MAXFAIL) &&
                          r.text == "maxfailedconnects reached, sleeping for 3 seconds";
               }) == 1;
    }));
    // The queue moves on after the event is logged, on the same thread.
    EXPECT_TRUE(eventually([] {
        return journal().count([](const Record &r) { return r.what == "reroute" && r.connector == "smsc-out"; }) ==
               1u;
    }));
    EXPECT_EQ(journal().count([](const Record &r) {
                  return is_event(r, "smsc-out", CONNECTOR_EVENT_LOGIN) && r.code == 7;
              }),
              2u);

    auto resumed = centre.accept_login("OK", centre_tls, 15000);
    ASSERT_NE(resumed, nullptr) << "no connection after the hold";
    // The hold is whole seconds: at least 2 of its 3 have passed.
    EXPECT_GE(Clock::now() - held_from, 1800ms);
    EXPECT_TRUE(eventually([&] { return cc_getstate(cc) == OQATHREADSTATE_BOUND; }));
    ASSERT_TRUE(resumed->send("HELLO"));
    EXPECT_TRUE(eventually([] { return count_reads("smsc-out", "HELLO") == 2; }));
}

TEST_P(ConnectorServerConcurrency, RejectedPeerIsClosedAndTheListenerGoesOn) {
    static std::atomic<int> asked{0};
    asked = 0;
    connector_user_hooks()->acl_allows = [](connector_t *, const char *ip) {
        EXPECT_STREQ(ip, "127.0.0.1");
        return asked++ == 0 ? 0 : 1;
    };
    const std::string port = zavtest::closed_port("127.0.0.1");
    line_connector("guarded", 1, 1, port);
    connector_start_threads();

    auto refused = dial(port);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->read(), "<closed>");
    EXPECT_TRUE(eventually([] {
        return journal().count([](const Record &r) {
                   return r.what == "pdulog" && r.connector == "guarded" && r.code == 10;
               }) == 1;
    }));
    auto admitted = dial(port);
    ASSERT_NE(admitted, nullptr);
    ASSERT_TRUE(admitted->send("ECHO in"));
    EXPECT_EQ(admitted->read(), "in 0");
}

// While the connector holds, the session stays bound and nothing is sent;
// the release sends the waiting message.
TEST_P(ConnectorServerConcurrency, HoldKeepsTheSessionButSendsNothing) {
    zavtest::engine_seams().connector_send = [](connectorthread_t *ct, QE *qe, int *, vbuf_t *) {
        write_line(ct->cc, std::string("MSG ") + qe_option_get(qe, ZRP_KEY_MESSAGE));
        qe_free0(qe);
        return 0;
    };
    Centre centre;
    connector_t *c = line_connector("held", 2, 1, centre.port());
    connector_start_threads();
    auto peer = centre.accept_login("OK");
    ASSERT_NE(peer, nullptr);
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_TRUE(eventually([&] { return cc_getstate(cc) == OQATHREADSTATE_BOUND; }));

    connector_hold(cc, nullptr, 1);
    EXPECT_EQ(connector_getstate(c), 0x18);
    QE *qe = qe_create();
    qe_option_add(qe, ZRP_KEY_MESSAGE, "one");
    {
        std::lock_guard<std::mutex> l(queue().m);
        queue().q.push_back(qe);
    }
    const int looks = queue().left_while_closed.load();
    connector_wakeup(c, CSM_EVENT_ENTRY_IN_QUEUE);
    // The writer looks at the queue and leaves the message there.
    EXPECT_TRUE(eventually([&] { return queue().left_while_closed.load() > looks; }));
    {
        std::lock_guard<std::mutex> l(queue().m);
        EXPECT_EQ(queue().q.size(), 1u);
    }
    EXPECT_EQ(cc_getstate(cc), OQATHREADSTATE_BOUND);

    connector_hold(cc, nullptr, 0);
    EXPECT_EQ(peer->read(), "MSG one");
}

// Lowering INSTANCES ends the idle surplus instances; raising it again
// fills the lowest free slot.
TEST_P(ConnectorServerConcurrency, SurplusInstancesEndAndFreedSlotsAreReused) {
    const std::string port = zavtest::closed_port("127.0.0.1");
    connector_t *c = line_connector("shrinking", 1, 3, port);
    connector_start_threads();
    ASSERT_TRUE(eventually([] { return connector_threadcount() == 3; }));

    static connector_t *target;
    target = c;
    ASSERT_EQ(connector_pause_and_apply(nullptr, [](void *) { target->instances = 1; }, nullptr), 1);
    EXPECT_TRUE(eventually([] { return connector_threadcount() == 1; }));
    pbuf_t *left = connector_get_children(c);
    ASSERT_EQ(pbuf_size(left), 1);
    EXPECT_EQ(static_cast<connectorchild_t *>(pbuf_getat(left, 0))->instance, 0);
    pbuf_free(left);

    ASSERT_EQ(connector_pause_and_apply(nullptr, [](void *) { target->instances = 2; }, nullptr), 1);
    connector_start_threads();
    EXPECT_TRUE(eventually([] { return connector_threadcount() == 2; }));
    EXPECT_NE(connector_getchild(c, 1), nullptr);
    EXPECT_EQ(connector_getchild(c, 2), nullptr);
}

// The router gives each queued message to the gate again, without its
// route.  A refused message ends as FAILED with the gate's code (its report
// goes out); it is neither dropped nor left behind.
TEST_F(ConnectorLoopConcurrency, RouterReceivesEachMessageAgain) {
    struct Seen {
        std::mutex m;
        std::vector<std::string> received;  // message texts the gate saw
        std::vector<bool> had_route;
        std::vector<std::pair<int, int>> terminated;  // status, code
        int freed = 0;
        std::vector<Clock::time_point> at;
    };
    static Seen *seen;
    Seen s;
    seen = &s;
    zavtest::EngineSeams &h = zavtest::engine_seams();
    h.connector_handle_received = [](connectorchild_t *, QE *qe, qeid_t *id) {
        std::lock_guard<std::mutex> l(seen->m);
        seen->received.push_back(qe_option_get(qe, ZRP_KEY_MESSAGE));
        seen->had_route.push_back(qe_option_get(qe, ZRP_KEY_ROUTE) != nullptr);
        seen->at.push_back(Clock::now());
        const bool refuse = seen->received.size() == 1;
        qe_free0(qe);  // the gate takes the message in every case
        if (refuse) return 20;
        snprintf(id->s, sizeof id->s, "%s", "4711");
        return 0;
    };
    h.connector_terminateqe = [](connectorchild_t *, QE *qe, int, int, int status, int code) {
        std::lock_guard<std::mutex> l(seen->m);
        seen->terminated.emplace_back(status, code);
        qe_free0(qe);
    };
    h.qe_free = [](QE *qe) {
        std::lock_guard<std::mutex> l(seen->m);
        seen->freed++;
        qe_free0(qe);
    };
    for (const char *text : {"first", "second"}) {
        QE *qe = qe_create();
        qe_option_add(qe, ZRP_KEY_MESSAGE, text);
        qe_option_add(qe, ZRP_KEY_ROUTE, "router");
        std::lock_guard<std::mutex> l(queue().m);
        queue().q.push_back(qe);
    }
    Centre unused;
    connector_t *c = line_connector("router", 2, 1, unused.port());
    c->protocol = PROTOCOL_ROUTE;
    c->msgdelay = 300;
    connector_start_threads();

    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(s.m);
        return s.received.size() == 2 && s.freed == 1;
    }));
    std::lock_guard<std::mutex> l(s.m);
    EXPECT_EQ(s.received, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(s.had_route, (std::vector<bool>{false, false}));
    EXPECT_EQ(s.terminated, (std::vector<std::pair<int, int>>{{ZRP_STATUS_FAILED, 20}}));
    EXPECT_GE(s.at[1] - s.at[0], 250ms) << "no MSGDELAY pause between messages";
    EXPECT_EQ(unused.accept(nullptr, 100), nullptr) << "a router connects nowhere";
}

TEST_P(ConnectorServerConcurrency, RoutingThreadRoutesWhatTheConnectorReceives) {
    static std::mutex m;
    static std::vector<std::pair<int, int>> routed;  // plugin hook, queue flags
    routed.clear();
    zavtest::EngineSeams &h = zavtest::engine_seams();
    h.connector_plugin = [](connectorchild_t *, int hook, QE *, pluginresponse_t **) {
        std::lock_guard<std::mutex> l(m);
        routed.emplace_back(hook, 0);
        return 0;
    };
    h.connector_doroute2_accepted = [](connectorchild_t *, QE *qe, int qflags, qeid_t *) {
        std::lock_guard<std::mutex> l(m);
        routed.back().second = qflags;
        qe_free0(qe);
        return 0;
    };
    const std::string port = zavtest::closed_port("127.0.0.1");
    connector_t *c = line_connector("routed", 1, 1, port);
    connector_setflags(c, 1, CF1_ROUTING_THREADS);
    connector_start_threads();
    ASSERT_NE(c->unrouted, nullptr);
    ASSERT_TRUE(eventually([] { return connector_threadcount() == 2; }));

    QE *report = qe_create();
    qe_option_addint(report, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
    list_insertx(c->unrouted, report);
    list_insertx(c->unrouted, qe_create());
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> l(m);
        return routed.size() == 2 && routed.back().second != 0;
    }));
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(routed, (std::vector<std::pair<int, int>>{{6, 5}, {6, 1}}));
}

// A session without traffic is closed after IDLETIMEOUT.
TEST_P(ConnectorServerConcurrency, IdleSessionIsClosedAfterItsTimeout) {
    const std::string port = zavtest::closed_port("127.0.0.1");
    connector_t *c = line_connector("idle", 1, 1, port);
    c->idletimeout = 1;
    connector_start_threads();
    auto client = dial(port);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->send("ECHO x"));
    EXPECT_EQ(client->read(), "x 0");
    const auto quiet = Clock::now();
    EXPECT_EQ(client->read(50), "<closed>");
    EXPECT_GE(Clock::now() - quiet, 900ms);
    EXPECT_TRUE(eventually([&] { return inuse(c) == 0; }));
}

// The peer's unbind ends the session only once the replies owed to it are
// written; the session then counts as receive-only.
TEST_F(ConnectorLoopConcurrency, UnbindWaitsForPendingReplies) {
    // The replies owed stay owed (they are markers, not replies) until the
    // test takes them back.
    zavtest::engine_seams().connector_send_replies = [](connectorthread_t *) { return 0; };
    connectorchild_t *cc = nullptr;
    auto client = echoed_session("unbinding", &cc);
    ASSERT_NE(client, nullptr);
    static int owed[2];
    {
        mutex_hold h(cc->pending_replies_lock);
        pbuf_append(cc->pending_replies, &owed[0]);
        pbuf_append(cc->pending_replies, &owed[1]);
    }
    ASSERT_TRUE(client->send("UNBIND"));
    EXPECT_EQ(client->read(5), "<timeout>") << "closed with replies still owed";
    EXPECT_EQ(cc_getstate(cc), OQATHREADSTATE_BOUND);
    {
        mutex_hold h(cc->pending_replies_lock);
        pbuf_clear(cc->pending_replies);
    }
    EXPECT_EQ(client->read(), "<closed>");
    EXPECT_EQ(cc_getbindtype(cc), BINDTYPE_RX);
}

// Once the peer has unbound, the session takes no message: one queued
// while the unbind waits for its replies stays queued, and the session
// ends without writing it.
TEST_F(ConnectorLoopConcurrency, NoMessageIsWrittenAfterThePeersUnbind) {
    zavtest::engine_seams().connector_send = [](connectorthread_t *ct, QE *qe, int *, vbuf_t *) {
        write_line(ct->cc, std::string("MSG ") + qe_option_get(qe, ZRP_KEY_MESSAGE));
        qe_free0(qe);
        return 0;
    };
    // The writer's looks at the queue, counted.
    static std::atomic<int> looks;
    zavtest::engine_seams().ct_getqeorwait = [](connectorthread_t *ct, int flags, domaininfo_t **domain) {
        looks++;
        return queue_take(ct, flags, domain);
    };
    zavtest::engine_seams().connector_send_replies = [](connectorthread_t *) { return 0; };
    connectorchild_t *cc = nullptr;
    auto client = echoed_session("leaving", &cc);
    ASSERT_NE(client, nullptr);
    connector_t *c = cc->connector;
    static int owed;
    {
        mutex_hold h(cc->pending_replies_lock);
        pbuf_append(cc->pending_replies, &owed);
    }
    ASSERT_TRUE(client->send("UNBIND"));
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&cc->unbindreceived, __ATOMIC_RELAXED) != 0; }));
    QE *qe = qe_create();
    qe_option_add(qe, ZRP_KEY_MESSAGE, "late");
    {
        std::lock_guard<std::mutex> l(queue().m);
        queue().q.push_back(qe);
    }
    // Two looks at the queue from here on mean a whole pass of the writer
    // with the message there.
    looks = 0;
    connector_wakeup(c, CSM_EVENT_ENTRY_IN_QUEUE);
    ASSERT_TRUE(eventually([&] { return looks >= 2; }));
    {
        mutex_hold h(cc->pending_replies_lock);
        pbuf_clear(cc->pending_replies);
    }
    EXPECT_EQ(client->read(), "<closed>");
    std::lock_guard<std::mutex> l(queue().m);
    EXPECT_EQ(queue().q.size(), 1u);
}

// ---- steps of the loop, driven by the test's own thread ------------------------------------------

using ConnectorSteps = Sessions;

TEST_F(ConnectorSteps, WhenAnOutgoingInstanceConnects) {
    struct Case {
        const char *name;
        int mode;  // 1 TX, 2 RX, 3 TRX
        bool statik;
        int instance;
        bool pending;
        bool held;
        bool connects;
    };
    const Case cases[] = {
        {"rx-static", 2, true, 0, false, false, true},
        {"rx-static-surplus", 2, true, 1, true, false, false},
        {"rx-pending", 2, false, 0, true, false, false},
        {"tx-pending", 3, false, 0, true, false, true},
        {"tx-idle", 3, false, 0, false, false, false},
        {"tx-held", 3, true, 0, true, true, false},
    };
    for (const Case &k : cases) {
        connector_t *c = line_connector(k.name, 2, 2, "9");
        c->mode = k.mode;
        c->persistent_instances = 1;
        if (!k.statik) connector_clearflags(c, 0, CF0_STATIC);
        if (k.held) c->holduntil.tv_sec = xgetsecs2("test") + 60;
        connectorchild_t *cc = threadless_child(c, k.instance);
        connectorthread_t *ct = connectorthread_create(cc);
        ct_update(ct);
        if (k.pending) ct->pending_messages = 1;
        QE *qe = nullptr;
        domaininfo_t *domain = nullptr;
        EXPECT_EQ(connector_should_connect_now(ct, &qe, &domain) != 0, k.connects) << k.name;
        connectorthread_free(ct);
    }
}

// OPS_MAXEXPIRED 0 closes at the first expiry, 3 at the third; with
// NO_DISCONNECT_ON_EXPIRE never.  A connection whose first read never came
// reports a failed connection.
TEST_F(ConnectorSteps, ExpiredOperationsCloseTheSessionAtTheLimit) {
    zavtest::engine_seams().connector_ccops_expired = [](connectorthread_t *) { return 1; };
    struct Case {
        const char *name;
        int maxexpired;
        bool keep_open;
        bool first_read_pending;
        int closed_at;  // expiry that closed the session, 0 none
    };
    const Case cases[] = {
        {"first", 0, false, false, 1},
        {"third", 3, false, false, 3},
        {"never", 3, true, false, 0},
        {"unread", 0, false, true, 1},
    };
    for (const Case &k : cases) {
        connector_t *c = line_connector(k.name, 2, 1, "9");
        c->opsmaxexpired = k.maxexpired;
        if (k.keep_open) connector_setflags(c, 2, CF2_NO_DISCONNECT_ON_EXPIRE);
        connectorchild_t *cc = threadless_child(c);
        zavtest::TcpPair pair;
        ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
        cc_new_connection(cc, pair.release_server());
        cc_setstate(cc, OQATHREADSTATE_BOUND);
        if (k.first_read_pending) cc_setflags(cc, CCF_FIRST_READ);
        connectorthread_t *ct = connectorthread_create(cc);
        int closed_at = 0;
        for (int n = 1; n <= 4 && closed_at == 0; n++) {
            ct_update(ct);
            EXPECT_EQ(connector_handle_expired(ct), 1);
            if (cc_getstate(cc) != OQATHREADSTATE_BOUND) closed_at = n;
        }
        EXPECT_EQ(closed_at, k.closed_at) << k.name;
        const size_t reported = journal().count([&](const Record &r) {
            return r.what == "fail" && r.connector == k.name && r.code == 2 && r.flags == CONNECTOR_EVENT_SEND;
        });
        EXPECT_EQ(reported, k.first_read_pending ? 1u : 0u) << k.name;
        connectorthread_free(ct);
        connector_disconnect(cc);
    }
}

TEST_F(ConnectorSteps, PreSplitMakesOneMessagePerPdu) {
    static int credit_asked;
    credit_asked = 0;
    zavtest::engine_seams().connector_split = [](connectorchild_t *, pbuf_t *pdus, QE *qe, int *) {
        const char *parts[] = {"aa", "bb", "c"};
        for (int i = 0; i < 3; i++) {
            qepdu_t *pdu = qepdu_create();
            pdu->seqno = i + 1;
            pdu->qe = qe;
            pdu->charcode = i == 2 ? 3 : 1;
            vbuf_append(&pdu->msg, parts[i]);
            if (i == 1) pdu->udh = udh_create(0);
            pbuf_append(pdus, pdu);
        }
        return 0;
    };
    connector_credit_hooks()->access_checkcredit_for_pdus = [](connectorchild_t *, int n, QE *) {
        credit_asked = n;
        return 16;
    };
    connector_t *c = line_connector("split", 1, 1, "9");
    connector_setflags(c, 1, CF1_PRE_SPLIT);
    connectorchild_t *cc = threadless_child(c);
    QE *qe = qe_create();
    qe_option_add(qe, ZRP_KEY_ID, "77");
    qe_option_add(qe, ZRP_KEY_MESSAGE, "aabbc");
    qe_option_add(qe, ZRP_KEY_USERNAME, "alice");
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    vbuf_append(&src, "111");
    vbuf_append(&dst, "222");
    pbuf_t *list = pbuf_create(4, 0, PBUF_FREE_NONE);
    int event = 0;
    // The credit check decides the result.
    EXPECT_EQ(connector_pre_split(cc, qe, &src, &dst, list, &event), 16);
    EXPECT_EQ(credit_asked, 3);
    ASSERT_EQ(pbuf_size(list), 3);
    EXPECT_EQ(pbuf_getat(list, 2), qe) << "the last part is the message itself";
    const char *texts[] = {"aa", "bb", "c"};
    for (int i = 0; i < 3; i++) {
        QE *part = static_cast<QE *>(pbuf_getat(list, i));
        EXPECT_STREQ(qe_option_get(part, ZRP_KEY_MESSAGE), texts[i]);
        EXPECT_EQ(qe_option_getint(part, ZRP_KEY_CHARCODE, 0), i == 2 ? 3 : 1);
        EXPECT_EQ(part->udh != nullptr, i == 1);
        EXPECT_STREQ(qe_option_get(part, ZRP_KEY_USERNAME), "alice");
        if (part == qe) continue;
        EXPECT_STREQ(qe_id_s(part), "");
        EXPECT_STREQ(qe_option_get(part, ZRP_KEY_SOURCEADDR), "111");
        EXPECT_STREQ(qe_option_get(part, ZRP_KEY_DESTADDR), "222");
        qe_free0(part);
    }
    pbuf_clear(list);

    // Without PRE_SPLIT the message goes on as it is.
    connector_clearflags(c, 1, CF1_PRE_SPLIT);
    EXPECT_EQ(connector_pre_split(cc, qe, &src, &dst, list, &event), 0);
    ASSERT_EQ(pbuf_size(list), 1);
    EXPECT_EQ(pbuf_getat(list, 0), qe);
    pbuf_free(list);
    qe_free0(qe);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
}

TEST_F(ConnectorSteps, QueuesOfGoneConnectorsAreHandedOn) {
    connector_t *gone = line_connector("gone", 2, 1, "9");
    connector_t *closed = line_connector("closed", 2, 1, "9");
    connector_t *live = line_connector("live", 2, 1, "9");
    connector_setflags(gone, 1, CF1_REMOVED);
    connector_setflags(closed, 1, CF1_FORCED_CLOSED);
    for (connector_t *c : {gone, closed, live}) c->last_reroute = 123;
    connector_reroute_if_needed();
    const auto moved = journal().take([](const Record &r) { return r.what == "reroute"; });
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0].connector, "gone");
    EXPECT_EQ(moved[1].connector, "closed");
    EXPECT_EQ(moved[0].code, 1) << "unknown targets go to the orphan queue";
    EXPECT_EQ(gone->last_reroute, 0);
    EXPECT_EQ(closed->last_reroute, 0);
    EXPECT_EQ(live->last_reroute, 123);
}

}  // namespace
