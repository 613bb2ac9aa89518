// The connector state machine: the transition table, steps driven one by
// one on the test's thread over real sockets (the one-second bound of the
// event loop, a bind that is never answered, a flood of wake-ups while the
// machine is outside its loop), and machines on their instance threads
// (a message retried after an unanswered bind, a client that never binds,
// a logout without answer).  The session tests of connectorserver_test and
// connectorrefresh_test run with the state machine as well.
#include "support/engine_seams.h"
#include "support/file_env.h"
#include "engine/csm.h"

#include <gtest/gtest.h>

#include <future>

#include "engine/lineproto.h"

namespace {

using namespace linetest;

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

// ---- the table ------------------------------------------------------------------------------

struct Machine {
    oqacond_t *cond = oqacond_create();
    csm_t *m = csm_create(cond);
    ~Machine() {
        csm_free(m);
        oqacond_free(cond);
    }
};

TEST(Csm, Transitions) {
    constexpr int P = CSM_FLAG_PROXY;
    struct Case {
        int state, flags, event;
        const int *status;
        int want_state, want_flags;
    };
    static const int ok = 0, refused = 7;
    const Case cases[] = {
        // In every state.
        {CSM_STATE_BIND_SENT, 0, CSM_EVENT_READ_FATAL, nullptr, CSM_STATE_DISCONNECTED, 0},
        {CSM_STATE_CONNECTING, 0, CSM_EVENT_READ_FATAL, nullptr, CSM_STATE_FAILED, 0},
        {CSM_STATE_SET_BOUND, 0, CSM_EVENT_READ_FATAL, nullptr, CSM_STATE_DISCONNECTED, 0},
        {CSM_STATE_ACTIVE, 0, CSM_EVENT_READ_FATAL, nullptr, CSM_STATE_DISCONNECTED, 0},
        {CSM_STATE_ACTIVE, P, CSM_EVENT_READ_FATAL, nullptr, CSM_STATE_STOP_PROXY, P},
        {CSM_STATE_DISCONNECTED, P, CSM_EVENT_READ_FATAL, nullptr, CSM_STATE_DISCONNECTED, P},
        {CSM_STATE_ACTIVE, 0, CSM_EVENT_GOT_UNBIND_REQUEST, nullptr, CSM_STATE_DISCONNECTED, 0},
        {CSM_STATE_BOUND, 0, CSM_EVENT_BIND_RESPONSE_SENT, nullptr, CSM_STATE_BOUND, CSM_FLAG_BIND_RESPONSE_SENT},
        {CSM_STATE_PROXY_BEFORE_BIND, P, CSM_EVENT_BIND, nullptr, CSM_STATE_PROXY_BEFORE_BIND,
         P | CSM_FLAG_PROXY_CAN_BIND},
        {CSM_STATE_WINDOW_FULL, 0, CSM_EVENT_UNBIND, nullptr, CSM_STATE_WINDOW_FULL, CSM_FLAG_UNBIND},
        {CSM_STATE_ACTIVE, 0, CSM_EVENT_TERMINATE, nullptr, CSM_STATE_ACTIVE, CSM_FLAG_TERMINATE},
        {CSM_STATE_ACTIVE, 0, CSM_EVENT_ALL_PROXIES_GONE, nullptr, CSM_STATE_ACTIVE, CSM_FLAG_ALL_PROXIES_GONE},
        {CSM_STATE_IDLE, 0, CSM_EVENT_ALL_PROXIES_GONE, nullptr, CSM_STATE_IDLE, 0},
        {CSM_STATE_LISTENING, 0, CSM_EVENT_ALL_PROXIES_GONE, nullptr, CSM_STATE_LISTENING, 0},
        {CSM_STATE_ACTIVE, 0, CSM_EVENT_DATA_TO_SEND, nullptr, CSM_STATE_SEND_PDUS, 0},
        {CSM_STATE_WINDOW_FULL, 0, CSM_EVENT_DATA_TO_SEND, nullptr, CSM_STATE_WINDOW_FULL, 0},
        {CSM_STATE_ACTIVE, 0, CSM_EVENT_WINDOW_IS_FULL, nullptr, CSM_STATE_WINDOW_FULL, 0},
        {CSM_STATE_SEND_PDUS, 0, CSM_EVENT_WINDOW_IS_FULL, nullptr, CSM_STATE_WINDOW_FULL, 0},
        {CSM_STATE_WINDOW_FULL, 0, CSM_EVENT_WINDOW_IS_FULL, nullptr, CSM_STATE_WINDOW_FULL, 0},
        {CSM_STATE_IDLE, 0, CSM_EVENT_WINDOW_IS_FULL, nullptr, CSM_STATE_IDLE, 0},
        // By state.
        {CSM_STATE_IDLE, 0, CSM_EVENT_OK_TO_CONNECT, nullptr, CSM_STATE_CONNECTING, 0},
        {CSM_STATE_IDLE, 0, CSM_EVENT_ENTRY_IN_QUEUE, nullptr, CSM_STATE_IDLE, 0},
        {CSM_STATE_CONNECTING, 0, CSM_EVENT_CONNECTED, nullptr, CSM_STATE_CONNECTED_OUT, 0},
        {CSM_STATE_BIND_SENT, 0, CSM_EVENT_GOT_BIND_RESPONSE, nullptr, CSM_STATE_SET_BOUND, 0},
        {CSM_STATE_BIND_SENT, 0, CSM_EVENT_GOT_BIND_RESPONSE, &ok, CSM_STATE_SET_BOUND, 0},
        {CSM_STATE_BIND_SENT, 0, CSM_EVENT_GOT_BIND_RESPONSE, &refused, CSM_STATE_DISCONNECTED, 0},
        {CSM_STATE_ACTIVE, 0, CSM_EVENT_GOT_BIND_RESPONSE, &ok, CSM_STATE_ACTIVE, 0},
        {CSM_STATE_CONNECTED_IN, 0, CSM_EVENT_GOT_BIND_RESPONSE, &ok, CSM_STATE_DISCONNECTED, 0},
        {CSM_STATE_CONNECTED_IN, 0, CSM_EVENT_CAN_RECEIVE, nullptr, CSM_STATE_CONNECTED_IN, CSM_FLAG_ADD_SESSION},
        {CSM_STATE_CONNECTED_IN, 0, CSM_EVENT_GOT_BIND_REQUEST, nullptr, CSM_STATE_BOUND, 0},
        {CSM_STATE_CONNECTED_IN, P, CSM_EVENT_GOT_BIND_REQUEST, nullptr, CSM_STATE_PROXY_SLAVE_BIND, P},
        {CSM_STATE_WINDOW_FULL, 0, CSM_EVENT_GOT_MSG_RESPONSE, nullptr, CSM_STATE_SEND_PDUS, 0},
        {CSM_STATE_ACTIVE, 0, CSM_EVENT_GOT_MSG_RESPONSE, nullptr, CSM_STATE_ACTIVE, 0},
        {CSM_STATE_CLOSING_OUT, 0, CSM_EVENT_UNBIND_SENT, nullptr, CSM_STATE_UNBIND_SENT, 0},
        {CSM_STATE_CLOSING_OUT, 0, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr, CSM_STATE_DISCONNECTED, 0},
        {CSM_STATE_UNBIND_SENT, 0, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr, CSM_STATE_DISCONNECTED, 0},
        {CSM_STATE_ACTIVE, 0, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr, CSM_STATE_ACTIVE, 0},
        {CSM_STATE_GET_PROXY_IN, P, CSM_EVENT_CONNECTED, nullptr, CSM_STATE_CONNECTED_IN, P},
        {CSM_STATE_PROXY_SLAVE_BIND, P, CSM_EVENT_SLAVE_IS_BOUND, nullptr, CSM_STATE_BOUND, P},
        {CSM_STATE_PROXY_SLAVE_BINDING, P, CSM_EVENT_SLAVE_IS_BOUND, nullptr, CSM_STATE_BOUND, P},
        {CSM_STATE_PROXY_BIND_SENT, P, CSM_EVENT_GOT_BIND_RESPONSE, &ok, CSM_STATE_PROXY_SLAVE_BOUND, P},
        {CSM_STATE_ACTIVE, 0, CSM_EVENT_GOT_FAILED_RESPONSE, nullptr, CSM_STATE_ACTIVE, 0},
        {CSM_STATE_ACTIVE, 0, CSM_EVENT_TIMEOUT_ETC, nullptr, CSM_STATE_ACTIVE, 0},
    };
    Machine k;
    ASSERT_NE(k.m, nullptr);
    for (const Case &c : cases) {
        csm_setstate(k.m, c.state, c.flags);
        EXPECT_EQ(csm_handle_event(k.m, c.event, const_cast<int *>(c.status)), 1);
        EXPECT_EQ(csm_getstate(k.m), c.want_state)
            << csm_state_text(c.state) << " + " << csm_event_name(c.event) << " gave "
            << csm_state_text(csm_getstate(k.m));
        EXPECT_EQ(csm_getflags(k.m), c.want_flags) << csm_state_text(c.state) << " + " << csm_event_name(c.event);
    }
    EXPECT_EQ(csm_handle_event(nullptr, CSM_EVENT_TERMINATE, nullptr), 0);
}

TEST(Csm, Names) {
    EXPECT_STREQ(csm_state_text(CSM_STATE_CONNECTED_OUT), "CONNECTED_OUT");
    EXPECT_STREQ(csm_state_text(CSM_STATE_TERMINATED), "TERMINATED");
    EXPECT_STREQ(csm_state_text(5), "unknown");
    EXPECT_STREQ(csm_event_name(CSM_EVENT_NONE), "NONE");
    EXPECT_STREQ(csm_event_name(CSM_EVENT_CAN_RECEIVE), "CAN_RECEIVE");
    EXPECT_STREQ(csm_event_name(22), "unknown");
    EXPECT_STREQ(csm_event_name(-1), "unknown");
    Machine k;
    EXPECT_STREQ(csm_state_name(k.m), "IDLE");
    EXPECT_STREQ(csm_flag_name(k.m), "-");
    csm_setstate(k.m, CSM_STATE_ACTIVE, CSM_FLAG_SESSION_OK | CSM_FLAG_TERMINATE | CSM_FLAG_RUN_EVENT_LOOP);
    EXPECT_STREQ(csm_flag_name(k.m), "TERMINATE | RUN_EVENT_LOOP | SESSION_OK");
}

// ---- steps on the test's thread -------------------------------------------------------------------

class CsmSteps : public Sessions {
protected:
    void SetUp() override {
        csm_ = true;
        Sessions::SetUp();
    }
    // A child of the connector with a machine and a snapshot, run by the
    // test's thread.
    void make(connector_t *c) {
        cc_ = threadless_child(c);
        ASSERT_NE(cc_, nullptr);
        cc_->csm = csm_create_for_child(cc_);
        ASSERT_NE(cc_->csm, nullptr);
        ct_ = connectorthread_create(cc_);
    }
    void TearDown() override {
        connectorthread_free(ct_);
        if (cc_ != nullptr && cc_->csm != nullptr) connector_disconnect(cc_);
        Sessions::TearDown();
    }
    // Steps until the machine is in `state` (at most `steps` steps).
    bool step_to(int state, int steps = 20) {
        for (int i = 0; i < steps; i++) {
            if (csm_getstate(cc_->csm) == state) return true;
            csm_run(cc_->csm, ct_);
        }
        return csm_getstate(cc_->csm) == state;
    }
    // The duration of one step.
    std::chrono::milliseconds timed_step() {
        const auto start = Clock::now();
        csm_run(cc_->csm, ct_);
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
};

// Every message given back by a dropped session: status and event.
struct GivenBack {
    std::mutex m;
    std::vector<std::pair<int, int>> seen;
    void add(int event, int status) {
        std::lock_guard<std::mutex> l(m);
        seen.emplace_back(event, status);
    }
    size_t size() {
        std::lock_guard<std::mutex> l(m);
        return seen.size();
    }
};
GivenBack &given_back() {
    static GivenBack g;
    return g;
}

// The update-and-fail stand-in of the fixture that also puts a message in
// hand back on the test queue, as the retry of a dropped connection does.
void update_and_requeue(connectorchild_t *cc, QE *qe, int level, int event, int flags, int status) {
    if (qe != nullptr) {
        given_back().add(event, status);
        std::lock_guard<std::mutex> l(queue().m);
        queue().q.push_back(qe);
    }
    update_and_fail(cc, nullptr, level, event, flags, status);
}

// The event loop returns after a second when nothing happens; a bind that
// gets no answer ends the session after OPSENTEXPIRES and gives back the
// message that caused the connection.
TEST_F(CsmSteps, UnansweredBindEndsTheSessionAndGivesTheMessageBack) {
    given_back().seen.clear();
    zavtest::engine_seams().connector_update_and_fail = update_and_requeue;
    Centre centre;
    connector_t *c = line_connector("silent", 2, 1, centre.port());
    connector_clearflags(c, 0, CF0_STATIC);
    c->opsentexpires = 2;
    make(c);
    QE *qe = qe_create();
    qe_option_add(qe, ZRP_KEY_MESSAGE, "waiting");
    {
        std::lock_guard<std::mutex> l(queue().m);
        queue().q.push_back(qe);
    }
    ASSERT_TRUE(step_to(CSM_STATE_BIND_SENT));
    auto peer = centre.accept();
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->read(), "LOGIN silent");
    EXPECT_EQ(cc_getstate(cc_), OQATHREADSTATE_CONNECTED);

    const auto quiet = timed_step();
    EXPECT_GE(quiet, 900ms);
    EXPECT_LE(quiet, 5000ms);
    EXPECT_EQ(csm_getstate(cc_->csm), CSM_STATE_BIND_SENT);

    const auto start = Clock::now();
    ASSERT_TRUE(step_to(CSM_STATE_DISCONNECTED, 10));
    EXPECT_LE(Clock::now() - start, 6000ms);
    EXPECT_TRUE(step_to(CSM_STATE_IDLE, 1));
    EXPECT_EQ(peer->read(), "<closed>");
    ASSERT_EQ(given_back().size(), 1u);
    EXPECT_EQ(given_back().seen[0], std::make_pair(static_cast<int>(CONNECTOR_EVENT_SEND), -2));
    std::lock_guard<std::mutex> l(queue().m);
    ASSERT_EQ(queue().q.size(), 1u);
    EXPECT_EQ(queue().q.front(), qe);
}

// 100k wake-ups while the machine's thread is outside its loop (the
// self-pipe fills up): every call returns, and the next step runs and
// finds the loop broken at once.
using CsmWakeupsConcurrency = CsmSteps;

TEST_F(CsmWakeupsConcurrency, FloodOfWakeupsOutsideTheLoopNeverBlocks) {
    Centre centre;
    connector_t *c = line_connector("flooded", 2, 1, centre.port());
    make(c);
    ASSERT_TRUE(step_to(CSM_STATE_BIND_SENT));
    auto peer = centre.accept_login("OK");
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(step_to(CSM_STATE_ACTIVE));
    ASSERT_NE(csm_getflags(cc_->csm) & CSM_FLAG_RUN_EVENT_LOOP, 0);

    const auto start = Clock::now();
    auto flood = std::async(std::launch::async, [this] {
        for (int i = 0; i < 100000; i++) cc_wakeup(cc_, CSM_EVENT_ENTRY_IN_QUEUE);
    });
    ASSERT_EQ(flood.wait_for(60s), std::future_status::ready) << "a wake-up blocked";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    RecordProperty("wakeups_100k_ms", static_cast<int>(took.count()));
    fprintf(stderr, "100000 wake-ups outside the loop: %lld ms\n", static_cast<long long>(took.count()));

    EXPECT_LT(timed_step(), 900ms) << "the pending wake-ups did not break the loop";
    EXPECT_EQ(csm_getstate(cc_->csm), CSM_STATE_ACTIVE);
    // Drained: the next quiet step waits for its second again.
    EXPECT_GE(timed_step(), 900ms);
}

// An incoming machine never connects anywhere: the end of a forced close
// only lets it listen again.
TEST_F(CsmSteps, IncomingMachineListensAfterTheForcedClose) {
    const std::string port = zavtest::closed_port("127.0.0.1");
    connector_t *c = line_connector("listener", 1, 1, port);
    make(c);
    csm_handle_event(cc_->csm, CSM_EVENT_OK_TO_CONNECT, nullptr);
    EXPECT_EQ(csm_getstate(cc_->csm), CSM_STATE_IDLE);
    connector_setflags(c, 1, CF1_FORCED_CLOSED);
    csm_run(cc_->csm, ct_);
    EXPECT_EQ(csm_getstate(cc_->csm), CSM_STATE_IDLE) << "listens while forced closed";
    connector_clearflags(c, 1, CF1_FORCED_CLOSED);
    csm_run(cc_->csm, ct_);
    EXPECT_EQ(csm_getstate(cc_->csm), CSM_STATE_LISTENING);
    // A forced close that comes while it listens ends the listening.
    connector_setflags(c, 1, CF1_FORCED_CLOSED);
    csm_run(cc_->csm, ct_);
    EXPECT_EQ(csm_getstate(cc_->csm), CSM_STATE_IDLE);
}

// ---- machines on their instance threads ----------------------------------------------------------

using CsmConcurrency = CsmSteps;

// The message that caused a connection whose bind is never answered is
// sent over the next connection.
TEST_F(CsmConcurrency, MessageOfAnUnansweredBindGoesOutOverTheNextSession) {
    given_back().seen.clear();
    zavtest::EngineSeams &h = zavtest::engine_seams();
    h.connector_update_and_fail = update_and_requeue;
    h.connector_send = [](connectorthread_t *ct, QE *qe, int *, vbuf_t *) {
        write_line(ct->cc, std::string("MSG ") + qe_option_get(qe, ZRP_KEY_MESSAGE));
        qe_free0(qe);
        return 0;
    };
    Centre centre;
    connector_t *c = line_connector("retrying", 2, 1, centre.port());
    connector_clearflags(c, 0, CF0_STATIC);
    c->opsentexpires = 1;
    c->retrytime = 0;
    // Connections the centre leaves in its backlog fail as well; they must
    // not hold the connector.
    c->maxfailedconnects = 0;
    QE *qe = qe_create();
    qe_option_add(qe, ZRP_KEY_MESSAGE, "again");
    {
        std::lock_guard<std::mutex> l(queue().m);
        queue().q.push_back(qe);
    }
    connector_start_threads();
    auto silent = centre.accept();
    ASSERT_NE(silent, nullptr);
    EXPECT_EQ(silent->read(), "LOGIN retrying");
    const auto bound_at = Clock::now();
    EXPECT_EQ(silent->read(50), "<closed>");
    EXPECT_LE(Clock::now() - bound_at, 8000ms) << "not closed within OPSENTEXPIRES";
    // The message is given back once the connection is closed.
    EXPECT_TRUE(eventually([] { return given_back().size() >= 1u; }));

    // It causes the next connection.  The bind's time-out counts whole
    // seconds, so on a slow machine connections made while the test looked
    // elsewhere may have timed out in the backlog and given it back again:
    // those are closed by the time they are answered.
    std::string got;
    const auto give_up = Clock::now() + 30s;
    while (got != "MSG again" && Clock::now() < give_up) {
        auto answered = centre.accept_login("OK");
        ASSERT_NE(answered, nullptr) << "the message did not cause a new connection";
        got = answered->read();
    }
    EXPECT_EQ(got, "MSG again");
    std::lock_guard<std::mutex> l(queue().m);
    EXPECT_TRUE(queue().q.empty());
}

// A client that connects and never sends anything is closed after
// IDLETIMEOUT; the instance listens again.
TEST_F(CsmConcurrency, ClientThatNeverBindsIsDropped) {
    const std::string port = zavtest::closed_port("127.0.0.1");
    connector_t *c = line_connector("patient", 1, 1, port);
    // Idle time is counted in whole seconds: a limit of 2 leaves the next
    // client more than a second for its first line.
    c->idletimeout = 2;
    connector_start_threads();
    auto mute = dial(port);
    ASSERT_NE(mute, nullptr);
    const auto connected = Clock::now();
    EXPECT_EQ(mute->read(50), "<closed>");
    EXPECT_GE(Clock::now() - connected, 900ms);
    auto next = dial(port);
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(next->send("ECHO next"));
    EXPECT_EQ(next->read(), "next 0");
}

// A logout the peer never answers ends the session 5 s later.
TEST_F(CsmConcurrency, UnansweredLogoutEndsTheSessionFiveSecondsLater) {
    behaviour().await_unbind = true;
    Centre centre;
    connector_t *c = line_connector("polite", 2, 1, centre.port());
    connector_start_threads();
    auto peer = centre.accept_login("OK");
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(eventually([&] { return cc_getstate(connector_getchild(c, 0)) == OQATHREADSTATE_BOUND; }));
    cc_bounce(connector_getchild(c, 0));
    EXPECT_EQ(peer->read(), "BYE");
    const auto bye = Clock::now();
    EXPECT_EQ(peer->read(150), "<closed>");
    EXPECT_GE(Clock::now() - bye, 4000ms);
    EXPECT_LE(Clock::now() - bye, 10000ms);
    // A static instance connects again.
    EXPECT_NE(centre.accept_login("OK"), nullptr);
}

}  // namespace
