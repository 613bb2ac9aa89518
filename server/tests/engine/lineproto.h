// A small line protocol for the connector engine's session tests, filled
// into a connector's operation slots, with the real peers it talks to
// over 127.0.0.1 (plain or TLS), stand-ins for the engine's queues, logs
// and outcomes (support/engine_seams.h), and a fixture that runs
// connectors on their own threads and stops them again.
//
// The protocol, one text line per operation:
//   outgoing login:   we write "LOGIN <connector>", the peer answers "OK" or
//                     "NO" (any other answer: no answer); with the state
//                     machine the login only writes, and the answer comes
//                     as a read that raises the bind response;
//   keep-alive:       we write "PING";
//   logout:           we write "BYE" (no answer is awaited, unless the test
//                     asks the state machine to wait for one);
//   incoming reads:   "ECHO <text>" is answered "<text> <instance>", "PING"
//                     "PONG"; every line read is recorded;
//   outgoing reads:   every line read is recorded.
// A message handed to the pipeline stand-in is written as "MSG <id>".
//
// With the operation pipeline installed (install_pipeline) messages go
// through the engine's own pipeline instead, one PDU per "|"-separated
// piece of their text:
//   message PDU:      we write "MSG <trn> <id> <seq>/<count> <text>", the
//                     peer answers "RESP <trn> <status> [<reference>]"
//                     (status 0 acknowledges);
//   peer requests:    "REQ <n>" is answered "ACK <n>", a reply queued by the
//                     reader and written by the writer;
//   refused log-in:   "REFUSE <n>" is answered "NO <n>" the same way, and
//                     the session ends once that answer is written.
#pragma once

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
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
#include "engine/connectorconv.h"
#include "engine/connectorintake.h"
#include "engine/connectorops.h"
#include "engine/connectorqueue.h"
#include "engine/connectorreader.h"
#include "engine/connectorresponse.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorroute.h"
#include "engine/connectorsend.h"
#include "engine/connectorserver.h"
#include "engine/connectorsession.h"
#include "engine/csm.h"
#include "support/certs.h"
#include "support/engine_seams.h"
#include "support/hook_standins.h"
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
    std::string extra;  // what else a record type keeps
    Record() = default;
    Record(std::string w, std::string c, int i, std::string t, int co, int f, std::string e = "")
        : what(std::move(w)), connector(std::move(c)), instance(i), text(std::move(t)), code(co), flags(f),
          extra(std::move(e)) {}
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
    // With the state machine: the logout waits for an answer that never
    // comes.
    std::atomic<bool> await_unbind{false};
    // Reads of the named connectors block, without a lock and without a
    // pause point, until the name is let go.
    std::mutex stall_names_lock;
    std::map<std::string, bool> stall_names;  // name -> a read stands in the stall now
    void stall_reads_of(const std::string &name) {
        std::lock_guard<std::mutex> l(stall_names_lock);
        stall_names[name] = false;
    }
    void let_reads_go(const std::string &name) {
        std::lock_guard<std::mutex> l(stall_names_lock);
        stall_names.erase(name);
    }
    bool read_stands(const std::string &name) {
        std::lock_guard<std::mutex> l(stall_names_lock);
        auto it = stall_names.find(name);
        return it != stall_names.end() && it->second;
    }
    // Called by a read: blocks while its connector's reads are stalled.
    void stand_while_stalled(const std::string &name) {
        for (;;) {
            {
                std::lock_guard<std::mutex> l(stall_names_lock);
                auto it = stall_names.find(name);
                if (it == stall_names.end()) return;
                it->second = true;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    void reset() {
        {
            std::lock_guard<std::mutex> l(stall_names_lock);
            stall_names.clear();
        }
        await_unbind = false;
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

// A queue of messages per connector name, in the test's hands.
struct TestQueue {
    std::mutex m;
    std::deque<QE *> q;
    // Looks of a writer that found messages and left them (held or forced
    // closed): the decision not to send, as it was taken.
    std::atomic<int> left_while_closed{0};
};

inline TestQueue &queue() {
    static TestQueue t;
    return t;
}

// ---- the operation pipeline over the line protocol -----------------------------------------

// An operation of ours through the pipeline.
inline int line_add(connectorthread_t *ct, const std::string &line, int flags, qepdu_t *pdu, int trn) {
    oppending_t *op = oppending_create();
    if (op == nullptr) return -1;
    op->trn = trn;
    op->flags = flags;
    op->operation = 1;
    op->qepdu = pdu;
    const std::string out = line + "\n";
    vbuf_append2(&op->vbuf, out.data(), static_cast<int>(out.size()));
    return ct_add_pending(ct, op);
}

// The send slot: one message PDU, awaiting its response.
inline int line_send(connectorthread_t *ct, qepdu_t *pdu) {
    const int trn = cc_trninc(ct->cc);
    const int count = qe_option_getint(pdu->qe, ZRP_KEY_PDUSEQMAX, 1);
    const std::string line = "MSG " + std::to_string(trn) + " " + qe_id_s(pdu->qe) + " " +
                             std::to_string(pdu->seqno) + "/" + std::to_string(count) + " " +
                             vbuf_tostring(&pdu->msg);
    return line_add(ct, line, OPPENDING_MESSAGE | OPPENDING_RESPONSE | OPPENDING_ACTIVITY, pdu, trn);
}

// What the reader does with a response or a request of the peer.
inline void line_pipeline_read(connectorthread_t *ct, const std::string &line) {
    if (line.rfind("RESP ", 0) == 0) {
        int trn = 0, status = 0;
        char ref[128] = "";
        if (sscanf(line.c_str() + 5, "%d %d %127s", &trn, &status, ref) < 2) return;
        connector_handle_response(ct, trn, 1, status, ref[0] != '\0' ? ref : nullptr, status,
                                  status != 0 ? "refused" : nullptr, 0);
    } else if (line.rfind("REQ ", 0) == 0) {
        line_add(ct, "ACK " + line.substr(4), OPPENDING_ACTIVITY, nullptr, 0);
    } else if (line.rfind("REFUSE ", 0) == 0) {
        cc_close_after_replies(ct->cc);
        line_add(ct, "NO " + line.substr(7), OPPENDING_ACTIVITY, nullptr, 0);
    }
}

// The pieces of a message's text, one per PDU.
inline std::vector<std::string> line_pieces(QE *qe) {
    const char *text = qe_option_get(qe, ZRP_KEY_MESSAGE);
    std::vector<std::string> out;
    std::string all = text != nullptr ? text : "";
    size_t at = 0;
    for (;;) {
        const size_t bar = all.find('|', at);
        out.push_back(all.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (bar == std::string::npos) break;
        at = bar + 1;
    }
    return out;
}

// The conversion for sending as far as the pipeline needs it: the message
// cut into PDUs, counted, handed to the send slot one by one under the
// message's send lock; a failure stops the rest (freed here).
inline int line_connector_send(connectorthread_t *ct, QE *qe, int *event, vbuf_t *) {
    const std::vector<std::string> pieces = line_pieces(qe);
    std::vector<qepdu_t *> pdus;
    for (size_t i = 0; i < pieces.size(); i++) {
        qepdu_t *pdu = qepdu_create();
        pdu->seqno = static_cast<int>(i) + 1;
        pdu->qe = qe;
        pdu->dlr = i == 0 ? qe_option_getint(qe, ZRP_KEY_DLR, 0) : 0;
        vbuf_append(&pdu->msg, pieces[i].c_str());
        pdus.push_back(pdu);
    }
    qe_option_replaceint(qe, ZRP_KEY_PDUSEQMAX, static_cast<int>(pdus.size()));
    qe->npdusacked = qe->npdusnaked = 0;
    connector_t *c = ct->cc->connector;
    int rc = 0;
    qe_lock(qe);
    for (qepdu_t *pdu : pdus) {
        if (rc == 0) {
            rc = c->func_send(ct, pdu);
            if (rc < 0) rc = 13;
            if (rc == 0) continue;
        }
        qepdu_free(pdu);
    }
    // The message may be finished by responses applied here.
    qe_unlock(qe, ct);
    if (rc != 0 && event != nullptr) *event = CONNECTOR_EVENT_SEND;
    return rc;
}

// A message of the test's queue; "|" in the text separates its PDUs.
inline QE *line_message(int id, const std::string &text) {
    QE *qe = qe_create();
    qe_option_addint(qe, ZRP_KEY_ID, id);
    qe_option_add(qe, ZRP_KEY_MESSAGE, text.c_str());
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670000001");
    qe_option_add(qe, ZRP_KEY_DESTADDR, "4670000002");
    return qe;
}

inline void queue_push(QE *qe) {
    std::lock_guard<std::mutex> l(queue().m);
    queue().q.push_back(qe);
}

// At a disconnect: the pending operations go; every message of a pending
// or outstanding operation is put back once.
inline void line_flush(connectorchild_t *cc) {
    std::vector<QE *> messages;
    auto keep = [](std::vector<QE *> *v, QE *qe) {
        if (qe != nullptr && std::find(v->begin(), v->end(), qe) == v->end()) v->push_back(qe);
    };
    struct Arg {
        std::vector<QE *> *v;
        void (*keep)(std::vector<QE *> *, QE *);
    } arg{&messages, keep};
    cc_foreach_pending(
        cc,
        [](void *e, const void *a) {
            auto *op = static_cast<oppending_t *>(e);
            const auto *w = static_cast<const Arg *>(a);
            if (op->qepdu != nullptr) w->keep(w->v, op->qepdu->qe);
            qepdu_free(op->qepdu);
            op->qepdu = nullptr;
            oppending_free(op);
            return 1;
        },
        &arg);
    std::vector<opsent_t *> ops;
    {
        mutex_hold h(cc->opssent_lock);
        for (int i = 0; i < pbuf_size(cc->opssent); i++)
            ops.push_back(static_cast<opsent_t *>(pbuf_getat(cc->opssent, i)));
        pbuf_clear(cc->opssent);
    }
    for (opsent_t *op : ops) {
        if (op->qepdu != nullptr) keep(&messages, op->qepdu->qe);
        opsent_free(op);
    }
    for (QE *qe : messages) {
        journal().add({"flushed", conn_name(cc), cc->instance, qe_id_s(qe), 0, 0});
        connector_putback(cc, qe, 0);
    }
}

inline std::string option_text(const QE *qe, int key) {
    const char *v = qe_option_get(qe, key);
    return v != nullptr ? v : "";
}

// The engine's pipeline, response handling and termination, with the test
// queue taking put-back messages again and the logs, frees and put-backs
// in the journal.
inline void install_pipeline() {
    zavtest::EngineSeams &h = zavtest::engine_seams();
    h.connector_update_and_fail = nullptr;  // the engine's own failure handling
    h.connector_send = line_connector_send;
    h.connector_ccops_flush = line_flush;
    h.connector_retryqe = [](connectorchild_t *cc, QE *qe) {
        qe->tries++;
        journal().add({"retry", conn_name(cc), cc != nullptr ? cc->instance : -1, qe_id_s(qe), qe->tries, 0});
        queue_push(qe);
        if (cc != nullptr) connector_wakeup(cc->connector, CSM_EVENT_ENTRY_IN_QUEUE);
    };
    h.connector_requeue = [](connector_t *c, QE *qe) {
        journal().add({"requeue", c != nullptr ? c->name : "", -1, qe_id_s(qe), 0, 0});
        queue_push(qe);
        connector_wakeup(c, CSM_EVENT_ENTRY_IN_QUEUE);
        return 0;
    };
    h.connector_log_qe2 = [](connectorchild_t *cc, int event, QE *qe, int flags, int code, const char *text) {
        journal().add({"log", conn_name(cc), cc != nullptr ? cc->instance : -1, qe_id_s(qe), code,
                       flags | (event << 8),
                       "smscid=" + option_text(qe, ZRP_KEY_SMSCID) + " reason=" +
                           option_text(qe, ZRP_KEY_REASON) + " npdus=" + option_text(qe, ZRP_KEY_PDUSEQMAX) +
                           " acked=" + std::to_string(qe->npdusacked) + " naked=" +
                           std::to_string(qe->npdusnaked) + " text=" + (text != nullptr ? text : "")});
    };
    h.connector_log_qepdu2 = [](connectorchild_t *cc, qepdu_t *pdu, int flags, int code, const char *) {
        journal().add({"logpdu", conn_name(cc), cc != nullptr ? cc->instance : -1, qe_id_s(pdu->qe), code,
                       flags | (pdu->seqno << 8)});
    };
    h.qe_free = [](QE *qe) {
        journal().add({"freed", "", -1, qe_id_s(qe), 0, 0});
        qe_free0(qe);
    };
}

// Journal records of one kind for one message id.
inline size_t count_for(const std::string &what, const std::string &id) {
    return journal().count([&](const Record &r) { return r.what == what && r.text == id; });
}

// ---- the slots ---------------------------------------------------------------------------

// The child runs the state machine (set before its thread starts).
inline bool with_csm(connectorchild_t *cc) { return cc->csm != nullptr; }

// Raises an event with a status on the child's state machine.
inline void raise_event(connectorchild_t *cc, int event, int status) {
    csm_handle_event(cc->csm, event, &status);
}

inline int line_login(connectorthread_t *ct, QE *) {
    connectorchild_t *cc = ct->cc;
    Behaviour &b = behaviour();
    b.logins++;
    while (b.stall_login && !b.release) std::this_thread::sleep_for(10ms);
    if (write_line(cc, "LOGIN " + conn_name(cc)) != 0) return 2;
    if (with_csm(cc)) return 0;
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
    b.stand_while_stalled(conn_name(cc));
    std::string line;
    const int rc = read_line(cc, &line, deadline);
    if (rc != 0) return rc;
    if (with_csm(cc) && cc->connector->type == 2 && cc_getstate(cc) != OQATHREADSTATE_BOUND &&
        (line == "OK" || line == "NO")) {
        // The answer to the login the state machine sent.
        journal().add({"login", conn_name(cc), cc->instance, line, 0, 0});
        if (line == "OK") {
            cc_setbindtype(cc, BINDTYPE_TRX);
            raise_event(cc, CSM_EVENT_GOT_BIND_RESPONSE, 0);
        } else {
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 7);
            raise_event(cc, CSM_EVENT_GOT_BIND_RESPONSE, 7);
        }
        return 0;
    }
    journal().add({"read", conn_name(cc), cc->instance, line, 0, 0});
    cc_setlastop(cc, xgetsecs2("line_read"));
    // A failure noticed while reading: recorded here, handled by the writer.
    if (line == "FAIL") connector_connect_error(cc, nullptr, CONNECTOR_EVENT_SEND, 0, 99);
    // The peer asks to end the session once our replies are out.
    if (line == "UNBIND") {
        __atomic_store_n(&cc->unbindreceived, 1, __ATOMIC_RELAXED);
        if (with_csm(cc)) cc_wakeup(cc, CSM_EVENT_GOT_UNBIND_REQUEST);
    }
    if (cc->connector->type == 1) {
        if (line.rfind("ECHO ", 0) == 0) write_line(cc, line.substr(5) + " " + std::to_string(cc->instance));
        if (line == "PING") write_line(cc, "PONG");
    }
    line_pipeline_read(ct, line);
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
    if (!with_csm(ct->cc)) {
        cc_setstate(ct->cc, OQATHREADSTATE_CONNECTED);
    } else if (!behaviour().await_unbind) {
        raise_event(ct->cc, CSM_EVENT_GOT_UNBIND_RESPONSE, 0);
    }
    return rc == -2 ? -2 : 0;
}

inline void line_setup(connector_t *c) {
    c->protocol = PROTOCOL_UCP;
    c->func_login = line_login;
    c->func_readoperation = line_read;
    c->func_keepalive = line_keepalive;
    c->func_logout = line_logout;
    c->func_send = line_send;
}

// ---- hook stand-ins -------------------------------------------------------------------------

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
    } else if (closed) {
        std::lock_guard<std::mutex> l(queue().m);
        if (!queue().q.empty()) queue().left_while_closed++;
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
    *connector_hooks() = connector_hooks_t{};
    zavtest::fill_empty_hook_slots();
    zavtest::engine_seams_reset();
    zavtest::EngineSeams &h = zavtest::engine_seams();
    h.connector_update_and_fail = update_and_fail;
    h.connector_log_event = [](int, int event, connectorchild_t *cc, int flags, int code,
                                const char *text) {
        journal().add({"event", conn_name(cc), cc != nullptr ? cc->instance : -1,
                       text != nullptr ? text : "", code, flags | (event << 8)});
    };
    h.connector_logpdu_connection = [](connectorchild_t *cc, int event, int incoming, int error,
                                       const char *address, const char *port, const char *tls) {
        journal().add({"pdulog", conn_name(cc), cc != nullptr ? cc->instance : -1,
                       std::string(address != nullptr ? address : "") + ":" +
                           (port != nullptr ? port : "") + (tls != nullptr ? " tls" : ""),
                       error, event | (incoming << 8)});
        return 0;
    };
    h.connector_reroute_queue = [](connector_t *c, int orphan) {
        journal().add({"reroute", c->name, -1, "", orphan, 0});
        return 0;
    };
}

// A connector event of the journal.
inline bool is_event(const Record &r, const std::string &connector, int event) {
    return r.what == "event" && r.connector == connector && (r.flags >> 8) == event;
}

// ---- peers ------------------------------------------------------------------------------------

// Sets the send buffer of a holder's connection.  Only the sender's own
// queue shrinks: receive buffers set after the connection was made can
// stall loopback TCP in zero-window probes.
inline void shrink_send_buffer_of(FaxData *holder, int bytes) {
    BUFF *fb = fd_fb_get(holder);
    if (fb == nullptr) return;
    setsockopt(fb->fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    fd_fb_release(holder, fb);
}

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
    // Bytes come and not yet read (this end's buffer and the socket's; a
    // plain connection only).
    int pending() {
        BUFF *fb = fd_fb_get(fd_);
        if (fb == nullptr) return 0;
        pthread_mutex_lock(&fb->lock);
        const int n = fb->n - fb->rinx + zavtest::pending_bytes(fb->fd);
        pthread_mutex_unlock(&fb->lock);
        fd_fb_release(fd_, fb);
        return n;
    }
    // Each write goes out at once (no small write waits for the other
    // end's acknowledgement of the one before): nothing written is still
    // unsent when the connection is reset.
    void nodelay() {
        if (BUFF *fb = fd_fb_get(fd_); fb != nullptr) {
            int on = 1;
            setsockopt(fb->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            fd_fb_release(fd_, fb);
        }
    }
    // Ends the connection with a reset rather than an orderly close: the
    // other end's next write fails at once.
    void reset() {
        if (BUFF *fb = fd_fb_get(fd_); fb != nullptr) {
            struct linger off = {1, 0};
            setsockopt(fb->fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
            fd_fb_release(fd_, fb);
        }
        close();
    }
    // A small send buffer, so that this end's writes block as soon as the
    // other end stops reading.
    void shrink_send_buffer(int bytes) { shrink_send_buffer_of(fd_, bytes); }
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
        saved_ = SavedHooks::take();
        install_hooks();
        zavtest::engine_seams().ct_getqeorwait = queue_take;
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
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        // The pipeline and the users' hooks a test installed go with it:
        // a later suite of the same program finds the tables as it left
        // them.
        saved_.put_back();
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
        if (csm_) connector_setflags(c, 2, CF2_CSM);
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

    // The engine's hook tables other than the connector's own, which the
    // pipeline (install_pipeline) and the users' module fill.
    struct SavedHooks {
        connectorconv_hooks_t conv;
        connectorqueue_hooks_t queue;
        connectorroute_hooks_t route;
        connectorsend_hooks_t send;
        static SavedHooks take() {
            return {*connectorconv_hooks(), *connectorqueue_hooks(),
                    *connectorroute_hooks(), *connectorsend_hooks()};
        }
        void put_back() const {
            *connectorconv_hooks() = conv;
            *connectorqueue_hooks() = queue;
            *connectorroute_hooks() = route;
            *connectorsend_hooks() = send;
        }
    };
    SavedHooks saved_{};
    bool stopped_ = false;
    // Connectors made by line_connector run the state machine.
    bool csm_ = false;
    std::vector<connectorchild_t *> threadless_;
};

// The session tests once with the session loop and once with the state
// machine.
class SessionModes : public Sessions, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        csm_ = GetParam();
        Sessions::SetUp();
    }
};

inline std::string mode_name(const ::testing::TestParamInfo<bool> &info) { return info.param ? "Csm" : "Loop"; }

// Sessions through the engine's operation pipeline.
class PipelineSessions : public Sessions {
protected:
    void SetUp() override {
        Sessions::SetUp();
        install_pipeline();
    }
    // An outgoing connector to the centre with a send window.
    connector_t *outgoing(const std::string &name, int window, Centre &centre) {
        connector_t *c = line_connector(name, 2, 1, centre.port());
        c->opsmaxoutstanding = c->opsmaxpending = window;
        return c;
    }
};

}  // namespace linetest
