// Connection set-up and failure handling of one child: failure counting
// and the connector hold, URL failover with consecutive source ports, the
// text to wait for, the close and its REFRESH_SLEEP hold, the first read,
// failures recorded on a reader, and reads that restart their deadline.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "support/engine_seams.h"
#include "support/file_env.h"
#include "engine/lineproto.h"

namespace {

using namespace linetest;

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

// One registered connector with its children and no threads; the test's
// own thread plays the writer.
class ConnectorConnect : public Sessions {
protected:
    // Reads wanted_instance_ at the time of the call, so a test that needs a certain instance sets
    // it first.
    connectorchild_t *child(connector_t *c) { return threadless_child(c, wanted_instance_); }
    // Takes the lock that guards the hold, as other threads may raise it. A connector that was
    // never held answers 0.
    static time_t held_until(connector_t *c) {
        mutex_hold h(c->reroutelock);
        return c->holduntil.tv_sec;
    }
    int wanted_instance_ = 0;
};

// The threaded cases of the same fixture.
using ConnectorConnectConcurrency = ConnectorConnect;

TEST_F(ConnectorConnect, CountedFailuresPauseAndThenMoveTheQueue) {
    connector_t *c = line_connector("failing", 2, 1, "9");
    connectorchild_t *cc = child(c);
    // Allows three failures, with a hold of 30 seconds after each and 60 once the limit is
    // reached.
    auto fail = [&] {
        cc->retryflags = 5;
        cc->retrytime = 30;
        cc->maxfailedconnects = 3;
        cc->maxfailedsleep = 60;
        connector_handle_failed(cc, CONNECTOR_EVENT_CONNECT, 0, 111);
    };
    // The first two failures stay below the limit of 3: the count goes to 1 and 2, the hold is 30
    // seconds and no queue moves. The time is read after the call, hence the tolerance of a
    // second.
    for (int n = 1; n <= 2; n++) {
        fail();
        const time_t now = xgetsecs2("test");
        EXPECT_EQ(cc->failedconnects, n);
        EXPECT_EQ(cc_getstate(cc), OQATHREADSTATE_ERROR);
        EXPECT_NEAR(static_cast<double>(held_until(c)), static_cast<double>(now + 30), 1.0);
        EXPECT_NEAR(static_cast<double>(cc->maxfailedtime), static_cast<double>(now + 30), 1.0);
    }
    EXPECT_EQ(journal().count([](const Record &r) { return r.what == "reroute"; }), 0u);
    fail();
    const time_t now = xgetsecs2("test");
    // The third failure reaches the limit, and the count starts again from 0. The longer hold
    // applies, and the reroute is asked for once.
    EXPECT_EQ(cc->failedconnects, 0);
    EXPECT_EQ(cc_getstate(cc), OQATHREADSTATE_ERROR);
    EXPECT_NEAR(static_cast<double>(held_until(c)), static_cast<double>(now + 60), 1.0);
    EXPECT_EQ(journal().count([](const Record &r) {
                  return is_event(r, "failing", CONNECTOR_EVENT_MAXFAIL) &&
                         r.text == "maxfailedconnects reached, sleeping for 60 seconds";
              }),
              1u);
    EXPECT_EQ(journal().count([](const Record &r) { return r.what == "reroute" && r.code == 0; }), 1u);
    EXPECT_EQ(journal().count([](const Record &r) { return is_event(r, "failing", CONNECTOR_EVENT_CONNECT); }),
              3u);
}

// Failures that do not count: a retry scheme without flag 4, the caller's
// flag 0x2000000, an incoming connector, an error window below its limit.
TEST_F(ConnectorConnect, UncountedFailuresNeitherCountNorHold) {
    struct Case {
        const char *name;
        int type;
        int retryflags;
        int flags;
        bool window;
    };
    const Case cases[] = {
        {"no-flag-4", 2, 1, 0, false},
        {"suppressed", 2, 5, 0x2000000, false},
        {"incoming", 1, 5, 0, false},
        {"below-limit", 2, 5, 0, true},
    };
    for (const Case &k : cases) {
        connector_t *c = line_connector(k.name, k.type, 1, "9");
        // Set before the child is created, since the child gets its error_limit from these values
        // at that point; the ASSERT below checks that it did.
        if (k.window) {
            c->error_limit_interval = 60;
            c->error_limit_maxcount = 5;
        }
        connectorchild_t *cc = child(c);
        ASSERT_EQ(cc->error_limit != nullptr, k.window) << k.name;
        cc->retryflags = k.retryflags;
        // With a limit of 1 a counted failure would reach it at once and leave the count at 0
        // again, as the test above shows. The state and the hold are therefore what tell a counted
        // failure from an ignored one.
        cc->maxfailedconnects = 1;
        connector_handle_failed(cc, CONNECTOR_EVENT_LOGIN, k.flags, 3);
        EXPECT_EQ(cc->failedconnects, 0) << k.name;
        EXPECT_NE(cc_getstate(cc), OQATHREADSTATE_ERROR) << k.name;
        EXPECT_EQ(held_until(c), 0) << k.name;
        // The event itself is always written.
        EXPECT_EQ(journal().count([&](const Record &r) { return is_event(r, k.name, CONNECTOR_EVENT_LOGIN); }),
                  1u)
            << k.name;
    }
}

TEST_F(ConnectorConnect, HoldIsRaisedNeverLoweredAndEndsTheErrorState) {
    connector_t *c = line_connector("held", 2, 1, "9");
    connectorchild_t *cc = child(c);
    const time_t now = xgetsecs2("test");
    connector_pause(cc, 60);
    // The shorter pause must not cut the first one short, so the hold still ends at least 60
    // seconds from now.
    connector_pause(cc, 1);
    EXPECT_GE(held_until(c), now + 60);

    // connector_blocked judges by the time it is given, so the test needs no waiting: 30 seconds
    // before the end it answers 1. A second past the end it answers 0 and also clears the error
    // state and lasterror.
    struct timeval at = {static_cast<time_t>(held_until(c) - 30), 0};
    EXPECT_EQ(connector_blocked(cc, &at), 1);

    cc_setstate(cc, OQATHREADSTATE_ERROR);
    cc->lasterror = 5;
    at.tv_sec = held_until(c) + 1;
    EXPECT_EQ(connector_blocked(cc, &at), 0);
    EXPECT_EQ(cc_getstate(cc), OQATHREADSTATE_IDLE);
    EXPECT_EQ(cc->lasterror, 0);
}

// A disconnect holds new connections for REFRESH_SLEEP on incoming
// connectors and on outgoing ones with a fixed source port.
TEST_F(ConnectorConnect, CloseHoldsForRefreshSleepWhereSocketsLinger) {
    struct Case {
        const char *name;
        int type;
        int sourceport;
        int refresh_sleep;
        bool held;
    };
    const Case cases[] = {
        {"in", 1, 0, 5, true},
        {"out", 2, 0, 5, false},
        {"out-port", 2, 4000, 5, true},
        {"in-off", 1, 0, 0, false},
    };
    for (const Case &k : cases) {
        connector_set_refresh_sleep(k.refresh_sleep);
        connector_t *c = line_connector(k.name, k.type, 1, "9");
        if (k.sourceport > 0) connector_option_addint(c, ZRP_KEY_TCPSOURCEPORT, k.sourceport);
        connectorchild_t *cc = child(c);
        const time_t now = xgetsecs2("test");
        // The child has never connected. The hold depends on the connector's type, source port and
        // the setting, not on a socket having been open.
        connector_disconnect(cc);
        if (k.held) {
            EXPECT_NEAR(static_cast<double>(held_until(c)), static_cast<double>(now + 5), 1.0) << k.name;
        } else {
            EXPECT_EQ(held_until(c), 0) << k.name;
        }
    }
}

// The first of two alternatives refuses: the second is used, both attempts
// are logged, and instance 2 connects from the source port base + 2.
TEST_F(ConnectorConnect, FailoverAndSourcePortPerInstance) {
    zavtest::Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.ok());
    const std::string refused = zavtest::closed_port("127.0.0.1");
    // A base whose third port is free.
    int base = 0;
    // Instance 2 will use base + 2, so that is the port tried: for a base of 40000 it is 40002.
    // The trial socket is closed again at once to leave the port for the connect, and the range
    // check comes before bind so that a wrapped port number isn't tried.
    for (int tries = 0; tries < 20 && base == 0; tries++) {
        const int p = std::stoi(zavtest::closed_port("127.0.0.1"));
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p + 2));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (p + 2 < 65536 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) base = p;
        close(s);
    }
    ASSERT_NE(base, 0);
    connector_t *c = line_connector("failover", 2, 3, "9");
    url_free(c->full_url);
    c->full_url = url_create(("|http://127.0.0.1:" + refused + "|http://127.0.0.1:" + listener.port()).c_str());
    ASSERT_NE(c->full_url, nullptr);
    // Without a login function the connect ends in the CONNECTED state with no exchange, so the
    // test needn't play the other side. Accepting afterwards works because the kernel completes
    // the handshake for a listening socket.
    c->func_login = nullptr;
    connector_option_addint(c, ZRP_KEY_TCPSOURCEPORT, base);
    wanted_instance_ = 2;
    connectorchild_t *cc = child(c);
    ASSERT_EQ(cc->instance, 2);

    ASSERT_EQ(connector_connect(cc), 0);
    const int fd = listener.accept_one();
    ASSERT_GE(fd, 0);
    struct sockaddr_in peer {};
    socklen_t len = sizeof peer;
    ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len), 0);
    EXPECT_EQ(ntohs(peer.sin_port), base + 2);
    close(fd);
    EXPECT_EQ(cc_getstate(cc), OQATHREADSTATE_CONNECTED);
    EXPECT_STREQ(cc->remoteport, listener.port().c_str());
    // Stays set until something has been read; FirstReadEndsTheFailureCount shows what clearing it
    // does.
    EXPECT_NE(cc_getflags(cc) & CCF_FIRST_READ, 0);
    const auto attempts = journal().take([](const Record &r) {
        return r.what == "pdulog" && r.flags == CONNECTOR_EVENT_CONNECT;
    });
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_LT(attempts[0].code, 0);
    EXPECT_EQ(attempts[0].text, "127.0.0.1:" + refused);
    EXPECT_EQ(attempts[1].code, 0);
    EXPECT_EQ(attempts[1].text, "127.0.0.1:" + listener.port());
    int used = 0;
    connector_instances_inuse(c, &used, nullptr);
    EXPECT_EQ(used, 1);

    connector_disconnect(cc);
    connector_instances_inuse(c, &used, nullptr);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(cc_getstate(cc), OQATHREADSTATE_IDLE);
    EXPECT_EQ(journal().count([](const Record &r) { return is_event(r, "failover", CONNECTOR_EVENT_DISCONNECT); }),
              1u);
}

// A login (or raw bind) message in hand is used up by the login: it stops
// being current and is freed; any other message stays current.
TEST_F(ConnectorConnect, LoginMessagesAreFreedOnceTheLoginUsedThem) {
    connector_t *c = line_connector("login", 2, 1, "9");
    connectorchild_t *cc = child(c);
    // Records the id before the message is gone and then really frees it, so the journal shows
    // which messages the engine gave up.
    zavtest::engine_seams().qe_free = [](QE *qe) {
        journal().add({"freed", "", -1, qe_id_s(qe), 0, 0});
        qe_free0(qe);
    };
    const struct {
        int msgtype;
        bool freed;
    } cases[] = {{ZRP_MSGTYPE_LOGIN, true}, {ZRP_MSGTYPE_RAW, true}, {ZRP_MSGTYPE_NORMAL, false},
                 {ZRP_MSGTYPE_DLR, false}};
    int id = 1;
    for (const auto &k : cases) {
        QE *qe = line_message(id, "x");
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, k.msgtype);
        cc->qe = qe;
        connector_clear_connect_qe(cc);
        EXPECT_EQ(cc->qe, k.freed ? nullptr : qe) << k.msgtype;
        EXPECT_EQ(journal().count([&](const Record &r) { return r.what == "freed" && r.text == std::to_string(id); }),
                  k.freed ? 1u : 0u)
            << k.msgtype;
        // The child still points to the message. It is detached first so that nothing reaches
        // freed memory through cc->qe later on.
        if (!k.freed) {
            cc->qe = nullptr;
            qe_free0(qe);
        }
        id++;
    }
}

TEST_F(ConnectorConnect, FirstReadEndsTheFailureCount) {
    connector_t *c = line_connector("reads", 2, 1, "9");
    connectorchild_t *cc = child(c);
    cc->failedconnects = 2;
    cc_setflags(cc, CCF_FIRST_READ);
    connector_readok(cc);
    EXPECT_EQ(cc->failedconnects, 0);
    EXPECT_EQ(cc_getflags(cc) & CCF_FIRST_READ, 0);
    cc->failedconnects = 1;
    connector_readok(cc);
    EXPECT_EQ(cc->failedconnects, 1) << "only the first read of a connection counts";
}

TEST_F(ConnectorConnect, RecordedFailureIsHandedOverOnce) {
    connector_t *c = line_connector("marked", 2, 1, "9");
    connectorchild_t *cc = child(c);
    connectorthread_t *ct = connectorthread_create(cc);
    // Recording status 0 must leave nothing for the reader to find.
    connector_mark_fail(cc, nullptr, 1, CONNECTOR_EVENT_SEND, 0);
    ct_update(ct);
    EXPECT_EQ(connector_reader_has_failed(ct), 0) << "status 0 is no failure";

    connector_mark_fail(cc, nullptr, 1, CONNECTOR_EVENT_SEND, -2);
    ct_update(ct);
    EXPECT_EQ(connector_reader_has_failed(ct), 1);
    const auto fails = journal().take([](const Record &r) { return r.what == "fail"; });
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0].code, -2);
    EXPECT_EQ(fails[0].flags, CONNECTOR_EVENT_SEND);
    // Handing the failure over resets the recorded status, which is why the next call answers 0
    // and the failure is handled only once.
    EXPECT_EQ(cc->failedstatus, 0);
    ct_update(ct);
    EXPECT_EQ(connector_reader_has_failed(ct), 0);
    connectorthread_free(ct);
}

// A failure the reader notices is handled by the writer, not on the reader.
TEST_F(ConnectorConnectConcurrency, ReaderFailureIsHandledByTheWriter) {
    Centre centre;
    line_connector("watched", 2, 1, centre.port());
    connector_start_threads();
    auto peer = centre.accept_login("OK");
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->send("FAIL"));
    // Polled because the failure passes from the reader's thread to the writer's. The record's
    // text names the thread that handled it.
    ASSERT_TRUE(eventually([] {
        return journal().count([](const Record &r) { return r.what == "fail" && r.code == 99; }) == 1;
    }));
    const auto fails = journal().take([](const Record &r) { return r.what == "fail" && r.code == 99; });
    EXPECT_EQ(fails[0].text, "writer");
    EXPECT_EQ(fails[0].flags, CONNECTOR_EVENT_SEND);
}

TEST_F(ConnectorConnectConcurrency, WaitsForTheGreetingText) {
    zavtest::Listener listener("127.0.0.1");
    connector_t *c = line_connector("greeted", 2, 1, listener.port());
    c->func_login = nullptr;
    c->waitfor = xstrdup("READY");
    connectorchild_t *cc = child(c);
    // The text arrives after the connection is up and in the middle of a line, so the connect has
    // to keep reading and search for it. The socket then stays open for half a second, so that its
    // closing doesn't disturb the checks that follow.
    std::thread greeter([&] {
        const int fd = listener.accept_one();
        std::this_thread::sleep_for(200ms);
        const char text[] = "banner READY\n";
        EXPECT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
        std::this_thread::sleep_for(500ms);
        close(fd);
    });
    EXPECT_EQ(connector_connect(cc), 0);
    EXPECT_EQ(cc_getstate(cc), OQATHREADSTATE_CONNECTED);
    greeter.join();
    connector_disconnect(cc);
}

// A read whose first bytes come late gets its whole deadline again.
TEST_F(ConnectorConnectConcurrency, InterruptableReadRestartsItsDeadlineAtTheFirstBytes) {
    connector_t *c = line_connector("slowpeer", 2, 1, "9");
    connectorchild_t *cc = child(c);
    zavtest::TcpPair pair;
    ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
    // The child takes over the server end of the pair; the test keeps the client end for the
    // writer thread.
    cc_new_connection(cc, pair.release_server());
    // The last bytes come 2.4 seconds after the start but only 1.4 seconds after the first ones. A
    // restarted deadline has to cover just the second span.
    std::thread writer([&] {
        std::this_thread::sleep_for(1000ms);
        EXPECT_EQ(write(pair.client, "ab", 2), 2);
        std::this_thread::sleep_for(1400ms);
        EXPECT_EQ(write(pair.client, "cd", 2), 2);
        std::this_thread::sleep_for(300ms);
        shutdown(pair.client, SHUT_WR);
    });
    vbuf_t buf;
    vbuf_init0(&buf);
    deadline_t d;
    deadline_init(20, &d);
    EXPECT_EQ(cc_interruptable_read(cc, &buf, 4, &d), 0);
    EXPECT_STREQ(vbuf_tostring(&buf), "abcd");
    deadline_init(20, &d);
    // The peer has shut down its sending side and no more bytes come, so the read fails with -2.
    // Asking for 0 bytes on the same connection still succeeds, as there is nothing to wait for.
    EXPECT_EQ(cc_interruptable_read(cc, &buf, 4, &d), -2);
    EXPECT_EQ(cc_interruptable_read(cc, &buf, 0, &d), 0);
    writer.join();
    vbuf_freeptr(&buf);
    connector_disconnect(cc);
}

}  // namespace
