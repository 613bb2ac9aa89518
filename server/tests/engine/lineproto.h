// A small line protocol for the connector engine's session tests, filled
// into a connector's operation slots, with the real peers it talks to
// over 127.0.0.1 (plain or TLS), the stand-ins for the hooks that later
// modules fill, and a fixture that runs connectors on their own threads
// and stops them again.
//
// The protocol, one text line per operation:
//   outgoing login:   we write "LOGIN <connector>", the peer answers "OK" or
//                     "NO" (any other answer: no answer);
//   keep-alive:       we write "PING";
//   logout:           we write "BYE";
//   incoming reads:   "ECHO <text>" is answered "<text> <instance>", "PING"
//                     "PONG"; every line read is recorded;
//   outgoing reads:   every line read is recorded.
// A message handed to the pipeline stand-in is written as "MSG <id>".
#pragma once

#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/avl_kelvo.h"
#include "base/io.h"
#include "base/ll.h"
#include "base/ssl.h"
#include "base/tcp.h"
#include "base/xtime.h"
#include "engine/connector.h"
#include "engine/connectorconnect.h"
#include "engine/connectorreader.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorserver.h"
#include "engine/connectorsession.h"
#include "support/certs.h"
#include "support/logdir.h"
#include "support/net_pair.h"
#include "support/tmpdir.h"

namespace linetest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Polls cond every 20 ms until it holds or the limit passes.
inline bool eventually(const std::function<bool()> &cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() >= end) return cond();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// ---- what the threads did ------------------------------------------------------------

struct Record {
    std::string what;  // "read", "login", "event", "pdulog", ...
    std::string connector;
    int instance = -1;
    std::string text;
    int code = 0;
    int flags = 0;
};

class Journal {
public:
    void add(Record r) {
        std::lock_guard<std::mutex> l(m_);
        all_.push_back(std::move(r));
        cv_.notify_all();
    }
    std::vector<Record> take(const std::function<bool(const Record &)> &pred) const {
        std::lock_guard<std::mutex> l(m_);
        std::vector<Record> out;
        for (const auto &r : all_)
            if (pred(r)) out.push_back(r);
        return out;
    }
    size_t count(const std::function<bool(const Record &)> &pred) const { return take(pred).size(); }
    void clear() {
        std::lock_guard<std::mutex> l(m_);
        all_.clear();
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Record> all_;
};

inline Journal &journal() {
    static Journal j;
    return j;
}

inline std::string conn_name(connectorchild_t *cc) {
    return cc != nullptr && cc->connector != nullptr && cc->connector->name != nullptr
               ? cc->connector->name
               : "";
}

// ---- protocol behaviour switches (per test) ---------------------------------------------

struct Behaviour {
    // A read that blocks, holding `held`, until `release` is set (the
    // driver read that does not come back).
    std::atomic<bool> stall_reads{false};
    std::atomic<bool> stalled{false};
    std::atomic<bool> release{false};
    std::mutex held;
    // A login that blocks (without pause point) until `release` is set.
    std::atomic<bool> stall_login{false};
    std::atomic<int> logins{0};
    std::atomic<int> keepalives{0};
    std::atomic<int> logouts{0};
    void reset() {
        stall_reads = false;
        stalled = false;
        release = false;
        stall_login = false;
        logins = 0;
        keepalives = 0;
        logouts = 0;
    }
};

inline Behaviour &behaviour() {
    static Behaviour b;
    return b;
}

inline int write_line(connectorchild_t *cc, const std::string &line) {
    std::string out = line + "\n";
    return fd_write(cc->FD, out.data(), static_cast<int>(out.size()));
}

// Reads one line; -1 nothing before the deadline, -2 closed.
inline int read_line(connectorchild_t *cc, std::string *line, const deadline_t *deadline) {
    char buf[512];
    const int rc = fd_read_line(cc->FD, buf, sizeof buf - 1, deadline);
    if (rc < 0) return rc;
    line->assign(buf, static_cast<size_t>(rc));
    return 0;
}

// ---- the slots ---------------------------------------------------------------------------

inline int line_login(connectorthread_t *ct, QE *) {
    connectorchild_t *cc = ct->cc;
    Behaviour &b = behaviour();
    b.logins++;
    while (b.stall_login && !b.release) std::this_thread::sleep_for(10ms);
    if (write_line(cc, "LOGIN " + conn_name(cc)) != 0) return 2;
    deadline_t d;
    deadline_init(50, &d);
    std::string answer;
    const int rc = read_line(cc, &answer, &d);
    journal().add({"login", conn_name(cc), cc->instance, rc == 0 ? answer : "<none>", rc, 0});
    if (rc != 0) return 3;
    if (answer != "OK") return 7;
    cc_setbindtype(cc, BINDTYPE_TRX);
    cc_setstate(cc, OQATHREADSTATE_BOUND);
    return 0;
}

inline int line_read(connectorthread_t *ct, const deadline_t *deadline) {
    connectorchild_t *cc = ct->cc;
    Behaviour &b = behaviour();
    if (b.stall_reads) {
        std::lock_guard<std::mutex> l(b.held);
        b.stalled = true;
        while (!b.release) std::this_thread::sleep_for(10ms);
        return -1;
    }
    std::string line;
    const int rc = read_line(cc, &line, deadline);
    if (rc != 0) return rc;
    journal().add({"read", conn_name(cc), cc->instance, line, 0, 0});
    cc_setlastop(cc, xgetsecs2("line_read"));
    // A failure noticed while reading: recorded here, handled by the writer.
    if (line == "FAIL") connector_connect_error(cc, nullptr, CONNECTOR_EVENT_SEND, 0, 99);
    // The peer asks to end the session once our replies are out.
    if (line == "UNBIND") __atomic_store_n(&cc->unbindreceived, 1, __ATOMIC_RELAXED);
    if (cc->connector->type == 1) {
        if (line.rfind("ECHO ", 0) == 0) write_line(cc, line.substr(5) + " " + std::to_string(cc->instance));
        if (line == "PING") write_line(cc, "PONG");
    }
    return 0;
}

inline int line_keepalive(connectorthread_t *ct) {
    behaviour().keepalives++;
    return write_line(ct->cc, "PING");
}

inline int line_logout(connectorthread_t *ct) {
    behaviour().logouts++;
    const int rc = write_line(ct->cc, "BYE");
    // No answer is awaited: the session is no longer bound.
    cc_setstate(ct->cc, OQATHREADSTATE_CONNECTED);
    return rc == -2 ? -2 : 0;
}

inline void line_setup(connector_t *c) {
    c->protocol = PROTOCOL_UCP;
    c->func_login = line_login;
    c->func_readoperation = line_read;
    c->func_keepalive = line_keepalive;
    c->func_logout = line_logout;
}

// ---- hook stand-ins -------------------------------------------------------------------------

// A queue of messages per connector name, in the test's hands.
struct TestQueue {
    std::mutex m;
    std::deque<QE *> q;
};

inline TestQueue &queue() {
    static TestQueue t;
    return t;
}

// As the queues do, nothing is taken while the connector is held or forced
// closed (the live flags, not the snapshot's).
inline QE *queue_take(connectorthread_t *ct, int flags, domaininfo_t **) {
    connector_t *c = ct->cc->connector;
    const bool closed = (connector_getflags(c, 0) & CF0_HOLD) != 0 ||
                        (connector_getflags(c, 1) & CF1_FORCED_CLOSED) != 0;
    if ((flags & 0x80) == 0 && !closed) {
        std::lock_guard<std::mutex> l(queue().m);
        if (!queue().q.empty()) {
            QE *qe = queue().q.front();
            queue().q.pop_front();
            return qe;
        }
    }
    if ((flags & 0x1) != 0) ct_waitfornext(ct);
    return nullptr;
}

// Level 0 (connection) failures retry and count as connection failures;
// other levels do neither, as the retry scheme does without a matching
// line.
inline void update_and_fail(connectorchild_t *cc, QE *, int level, int event, int flags, int status) {
    connector_t *c = cc->connector;
    cc->lastlevel = level;
    cc->retryflags = level == 0 ? 5 : 0;
    cc->retrytime = c->retrytime;
    cc->maxfailedconnects = c->maxfailedconnects;
    cc->maxfailedsleep = c->maxfailedsleep;
    journal().add({"fail", conn_name(cc), cc->instance, cc_is_reader_thread(cc) ? "reader" : "writer",
                   status, event});
    connector_handle_failed(cc, event, flags, status);
}

inline void install_hooks() {
    connector_hooks_t *h = connector_hooks();
    *h = connector_hooks_t{};
    h->connector_update_and_fail = update_and_fail;
    h->connector_log_event = [](int, int event, connectorchild_t *cc, int flags, int code,
                                const char *text) {
        journal().add({"event", conn_name(cc), cc != nullptr ? cc->instance : -1,
                       text != nullptr ? text : "", code, flags | (event << 8)});
    };
    h->connector_logpdu_connection = [](connectorchild_t *cc, int event, int incoming, int error,
                                        const char *address, const char *port, const char *tls) {
        journal().add({"pdulog", conn_name(cc), cc != nullptr ? cc->instance : -1,
                       std::string(address != nullptr ? address : "") + ":" +
                           (port != nullptr ? port : "") + (tls != nullptr ? " tls" : ""),
                       error, event | (incoming << 8)});
    };
    h->connector_reroute_queue = [](connector_t *c, int orphan) {
        journal().add({"reroute", c->name, -1, "", orphan, 0});
        return 0;
    };
}

// A connector event of the journal.
inline bool is_event(const Record &r, const std::string &connector, int event) {
    return r.what == "event" && r.connector == connector && (r.flags >> 8) == event;
}

// ---- peers ------------------------------------------------------------------------------------

// One end of a line connection, plain or TLS.
class Peer {
public:
    explicit Peer(int sock) : fd_(fd_create()) { fd_fb_create(fd_, sock); }
    ~Peer() { close(); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool start_tls(sslinfo_t *si, bool outgoing) {
        return fd_ssl_new(fd_, si, outgoing ? 1 : 0, "127.0.0.1", nullptr, nullptr, nullptr) == 1;
    }
    bool send(const std::string &line) {
        std::string out = line + "\n";
        return fd_write(fd_, out.data(), static_cast<int>(out.size())) == 0;
    }
    // The next line; "<timeout>" or "<closed>" when there is none.
    std::string read(int tenths = 50) {
        deadline_t d;
        deadline_init(tenths, &d);
        char buf[512];
        const int rc = fd_read_line(fd_, buf, sizeof buf - 1, &d);
        if (rc == -2) return "<closed>";
        if (rc < 0) return "<timeout>";
        return std::string(buf, static_cast<size_t>(rc));
    }
    // Reads until the line matches or the stream ends.
    std::string read_until(const std::function<bool(const std::string &)> &want, int tenths = 50) {
        for (;;) {
            std::string l = read(tenths);
            if (want(l) || l == "<closed>" || l == "<timeout>") return l;
        }
    }
    void close() {
        if (fd_ == nullptr) return;
        zavtest::close_holder(fd_);  // frees the holder too
        fd_ = nullptr;
    }

private:
    FaxData *fd_;
};

// A connected socket to the port on 127.0.0.1, or -1.
inline int connect_local(const std::string &port) {
    vbuf_t h, p;
    vbuf_init0(&h);
    vbuf_init0(&p);
    vbuf_append(&h, "127.0.0.1");
    vbuf_append(&p, port.c_str());
    const int fd = tcp_make_connection(&h, &p);
    vbuf_freeptr(&h);
    vbuf_freeptr(&p);
    return fd;
}

// A client of an incoming connector.
inline std::unique_ptr<Peer> dial(const std::string &port, sslinfo_t *tls = nullptr) {
    const int fd = connect_local(port);
    if (fd < 0) return nullptr;
    auto peer = std::make_unique<Peer>(fd);
    if (tls != nullptr && !peer->start_tls(tls, true)) return nullptr;
    return peer;
}

// The message centre an outgoing connector connects to.
class Centre {
public:
    Centre() : listener_("127.0.0.1") {}
    const std::string &port() const { return listener_.port(); }
    bool ok() const { return listener_.ok(); }
    // The next connection (waiting up to the limit), TLS started when a
    // context is given; null when none came.
    std::unique_ptr<Peer> accept(sslinfo_t *tls = nullptr, int ms = 10000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            struct pollfd p = {listener_.fd(), POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            const int fd = listener_.accept_one();
            if (fd < 0) continue;
            auto peer = std::make_unique<Peer>(fd);
            if (tls != nullptr && !peer->start_tls(tls, false)) return nullptr;
            return peer;
        }
        return nullptr;
    }
    // Accepts and answers the login; null when no login came.
    std::unique_ptr<Peer> accept_login(const std::string &answer, sslinfo_t *tls = nullptr,
                                       int ms = 10000) {
        auto peer = accept(tls, ms);
        if (peer == nullptr) return nullptr;
        if (peer->read().rfind("LOGIN ", 0) != 0) return nullptr;
        peer->send(answer);
        return peer;
    }

private:
    zavtest::Listener listener_;
};

// ---- the fixture --------------------------------------------------------------------------------

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        // As in the server, where every signal but SIGTERM is blocked: a
        // write through TLS to a peer that has gone must give EPIPE, not
        // end the program (the TLS library writes without MSG_NOSIGNAL).
        signal(SIGPIPE, SIG_IGN);
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
        zrp_init_options();
        oqathread_init();
    }
    void TearDown() override {
        oqathread_shutdown();
        zrp_options_shutdown();
        list_clear_registrars();
    }
};

class Sessions : public ::testing::Test {
protected:
    void SetUp() override {
        install_hooks();
        connector_hooks()->ct_getqeorwait = queue_take;
        journal().clear();
        behaviour().reset();
        connector_init();
        connector_set_wait_limits(0, 0, 0);
        connector_set_refresh_sleep(0);
    }
    void TearDown() override {
        behaviour().release = true;
        // No thread ever ran for these children.
        for (connectorchild_t *cc : threadless_) cc_setstate(cc, OQATHREADSTATE_DEAD);
        stop_all();
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        {
            std::lock_guard<std::mutex> l(queue().m);
            for (QE *qe : queue().q) qe_free0(qe);
            queue().q.clear();
        }
        *connector_hooks() = connector_hooks_t{};
        if (startlock != nullptr) {
            mutex_destroy(startlock);
            startlock = nullptr;
        }
    }

    // Closes every session and ends every connector thread.
    void stop_all() {
        if (stopped_) return;
        stopped_ = true;
        connector_gentlecloseall(1, nullptr);
        connector_shutdown();
        EXPECT_TRUE(eventually([] { return connector_threadcount() == 0; }, 20000ms))
            << connector_threadcount() << " connector threads left";
    }

    // A registered connector whose protocol `setup` fills in (slots,
    // settings), with the session settings every test uses.  port names the
    // peer (outgoing) or the address to listen on (incoming).
    connector_t *session_connector(const std::string &name, int type, int instances, const std::string &port,
                                   sslinfo_t *tls, const std::function<void(connector_t *)> &setup) {
        connector_t *c = connector_create(name.c_str());
        c->type = type;
        c->conntype = 1;
        c->instances = instances;
        c->first_trn = 1;
        c->opsentexpires = 30;
        c->opsmaxoutstanding = c->opsmaxpending = 1;
        c->retrytime = 30;
        c->maxfailedconnects = 3;
        c->maxfailedsleep = 60;
        c->full_url = url_create(("http://127.0.0.1:" + port).c_str());
        c->sslinfo = tls;
        setup(c);
        if (type == 2) {
            // Persistent instances connect without waiting for work.
            c->persistent_instances = instances;
            connector_setflags(c, 0, CF0_STATIC);
        }
        connector_add(c);
        return c;
    }

    // A registered connector of the line protocol.
    connector_t *line_connector(const std::string &name, int type, int instances, const std::string &port,
                                sslinfo_t *tls = nullptr) {
        return session_connector(name, type, instances, port, tls, line_setup);
    }

    // Children made without threads (up to the given instance), for the
    // test's own thread to drive; the last one is returned.
    connectorchild_t *threadless_child(connector_t *c, int instance = 0) {
        EXPECT_EQ(connector_children_init(c, c->instances), 0);
        connectorchild_t *cc = nullptr;
        while (cc == nullptr || cc->instance < instance) {
            cc = connector_createchild(c);
            if (cc == nullptr) return nullptr;
            threadless_.push_back(cc);
        }
        return cc;
    }

    static int count_reads(const std::string &connector, const std::string &text) {
        return static_cast<int>(journal().count([&](const Record &r) {
            return r.what == "read" && r.connector == connector && r.text == text;
        }));
    }

    bool stopped_ = false;
    std::vector<connectorchild_t *> threadless_;
};

}  // namespace linetest
