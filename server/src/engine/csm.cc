// The connector state machine.  See csm.h.
#include "engine/csm.h"

#include <errno.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/xtime.h"
#include "engine/connectorconnect.h"
#include "engine/connectorops.h"
#include "engine/connectorqueue.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorresponse.h"
#include "engine/connectorserver.h"
#include "engine/connectorsession.h"
#include "engine/notifier.h"
#include "engine/proxy.h"

// The state machine of one connector instance, driven by that instance's thread. csm_run takes one
// step: decide settles under the mutex what the state asks for, and after_actions does the slow
// work with the mutex free. Events enter through csm_handle_event, change state and flags in
// transition, and wake the thread when it has new work. The mutex of cond guards state, flags and
// qe. Without proxies an incoming session goes LISTENING, CONNECTED_IN, BOUND, SET_BOUND, ACTIVE,
// and an outgoing one CONNECTING, CONNECTED_OUT, BIND_OUT, BIND_SENT, SET_BOUND, ACTIVE; both
// return through DISCONNECTED to IDLE.
struct csm_t {
    int flags;
    csm_state_t state;
    thread_state_t threadstate;
    // 0 while no logout is awaited; CLOSING_OUT sets it and DISCONNECTED clears it, so a guard
    // left from one session cannot end the next.
    time_t disconnect_after;
    // Borrowed from the creator: csm_free leaves it alone, so it must outlive the machine.
    oqacond_t *cond;
    // The message the machine holds between steps: taken in IDLE, kept through connect and login,
    // then sent in ACTIVE or given back. Code that passes it on sets this to null first, so that
    // it is not handled twice.
    QE *qe;
    struct event_base *event_base;
    struct event *read_event;
    struct event *selfpipe_event;
    // Index 0 is read by the event loop, index 1 is written by wake.
    int selfpipe[2];
    // Holds the text csm_flag_name returns, so that text lasts until the next call for the same
    // machine.
    vbuf_t flagbuf;
    // The child (null for a machine made without one) and the snapshot of
    // the step under way (the machine's own thread only).
    connectorchild_t *cc;
    connectorthread_t *ct;
    struct event *exit_event;  // the loop's one-second bound
    time_t state_since;        // when the state was entered
};

namespace {

// Instance 0 polls for 1000 ms and instance 3 for 1030 ms.
constexpr int kPollMs = 1000;           // the accept turn, plus 10 ms per instance
constexpr int kDisconnectAfterSecs = 5;  // a logout without answer
constexpr int kReadFirstTenths = 1;      // the first read of a wake-up

// The machine whose mutex this thread holds: its own events then need no
// second lock (the mutex is not recursive).
thread_local csm_t *tl_held = nullptr;

time_t now_secs() { return xgetsecs2("csm"); }

struct StateName {
    int state;
    const char *name;
};
// Searched by value in csm_state_text, so the order of the rows does not matter; a state without a
// row prints as "unknown".
constexpr StateName kStates[] = {
    {CSM_STATE_IDLE, "IDLE"},
    {CSM_STATE_LISTENING, "LISTENING"},
    {CSM_STATE_FAILED, "FAILED"},
    {CSM_STATE_ERROR, "ERROR"},
    {CSM_STATE_CONNECTING, "CONNECTING"},
    {CSM_STATE_CONNECTED_OUT, "CONNECTED_OUT"},
    {CSM_STATE_BIND_OUT, "BIND_OUT"},
    {CSM_STATE_BIND_SENT, "BIND_SENT"},
    {CSM_STATE_SET_BOUND, "SET_BOUND"},
    {CSM_STATE_CONNECTED_IN, "CONNECTED_IN"},
    {CSM_STATE_BOUND, "BOUND"},
    {CSM_STATE_BOUND_SEND_REPLY, "BOUND_SEND_REPLY"},
    {CSM_STATE_ACTIVE, "ACTIVE"},
    {CSM_STATE_SEND_PDUS, "SEND_PDUS"},
    {CSM_STATE_WINDOW_FULL, "WINDOW_FULL"},
    {CSM_STATE_CLOSING_OUT, "CLOSING_OUT"},
    {CSM_STATE_UNBIND_SENT, "UNBIND_SENT"},
    {CSM_STATE_DISCONNECTED, "DISCONNECTED"},
    {CSM_STATE_GET_PROXY_IN, "GET_PROXY_IN"},
    {CSM_STATE_PROXY_SLAVE_BIND, "PROXY_SLAVE_BIND"},
    {CSM_STATE_PROXY_SLAVE_BINDING, "PROXY_SLAVE_BINDING"},
    {CSM_STATE_PROXY_BEFORE_BIND, "PROXY_BEFORE_BIND"},
    {CSM_STATE_PROXY_BIND_OUT, "PROXY_BIND_OUT"},
    {CSM_STATE_PROXY_BIND_SENT, "PROXY_BIND_SENT"},
    {CSM_STATE_PROXY_SLAVE_BOUND, "PROXY_SLAVE_BOUND"},
    {CSM_STATE_STOP_PROXY, "STOP_PROXY"},
    {CSM_STATE_TERMINATED, "TERMINATED"},
};

// Indexed by the event number itself, so an entry must stand at the position of its CSM_EVENT
// value; a new event goes at the matching place.
constexpr const char *kEventNames[] = {
    "NONE",           "ENTRY_IN_QUEUE",       "CONNECTED",          "GOT_BIND_REQUEST",
    "GOT_BIND_RESPONSE", "BIND_RESPONSE_SENT", "GOT_MSG_RESPONSE",  "TIMEOUT_ETC",
    "GOT_UNBIND_REQUEST", "GOT_UNBIND_RESPONSE", "READ_FATAL",      "GOT_FAILED_RESPONSE",
    "BIND",           "UNBIND",               "UNBIND_SENT",        "OK_TO_CONNECT",
    "SLAVE_IS_BOUND", "ALL_PROXIES_GONE",     "DATA_TO_SEND",       "WINDOW_IS_FULL",
    "TERMINATE",      "CAN_RECEIVE",
};

// Entry i names the flag bit 1 << i, so the order must follow the flag values.
constexpr const char *kFlagNames[] = {
    "TERMINATE", "PROXY",  "PROXY_CAN_BIND", "BIND_RESPONSE_SENT", "ALL_PROXIES_GONE",
    "RUN_EVENT_LOOP", "UNBIND", "ADD_SESSION", "SESSION_OK",
};

// The machine's mutex, held by this thread for the scope (also when the
// thread already holds it: then nothing is taken twice).
class Held {
public:
    // A scope remembers at its start whether it took the mutex; a nested one on the same machine
    // neither locks nor unlocks. tl_held has room for one machine, so scopes of two different
    // machines must not nest on a thread: the end of the inner one would clear tl_held while the
    // outer mutex is still held.
    explicit Held(csm_t *m) : m_(m), mine_(tl_held == m) {
        if (mine_) return;
        oqacond_lock(m_->cond);
        tl_held = m_;
    }
    ~Held() {
        if (mine_) return;
        // Cleared before the unlock, while the mutex still belongs to this thread; an event raised
        // later on this thread then locks again.
        tl_held = nullptr;
        oqacond_unlock(m_->cond);
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

private:
    csm_t *m_;
    bool mine_;
};

bool logs(csm_t *m, int level) {
    // A machine without a child has no level of its own and falls back to the global one.
    return m->cc != nullptr ? connectorchild_logcheck(m->cc, level) != 0 : level <= log_level_get(&xloglevel);
}

const char *who(const csm_t *m) { return cc_nameno(m->cc, "(csm)"); }

bool incoming(const csm_t *m) {
    return m->cc != nullptr && m->cc->connector != nullptr && m->cc->connector->type == CONNECTOR_TYPE_INCOMING;
}

void set_state(csm_t *m, int state) {
    // Setting the same state again must keep state_since, or a repeated set would prolong the bind
    // time-out that decide measures from it.
    if (m->state == state) return;
    m->state = static_cast<csm_state_t>(state);
    m->state_since = now_secs();
}

// Under the mutex.
void wake(csm_t *m) {
    // The flag tells where the thread sleeps: in the event loop, which a condition signal would
    // not reach, or on the condition. A byte written before the loop is entered stays in the pipe
    // and ends the loop as soon as it starts, so the wake-up is not lost.
    if ((m->flags & CSM_FLAG_RUN_EVENT_LOOP) != 0) {
        const char x = 'x';
        // EAGAIN: a byte is pending already, which is all a wake-up needs.
        ssize_t n = write(m->selfpipe[1], &x, 1);
        (void)n;
        return;
    }
    oqacond_signal_locked(m->cond);
}

// The transition of one event under the mutex; true when the machine is
// to be woken.
bool transition(csm_t *m, int event, const int *status) {
    const int s = m->state;
    switch (event) {
    case CSM_EVENT_BIND_RESPONSE_SENT:
        // Kept as a flag because it may come before the step that looks for it; BOUND consumes it.
        m->flags |= CSM_FLAG_BIND_RESPONSE_SENT;
        return true;
    case CSM_EVENT_GOT_UNBIND_REQUEST:
        set_state(m, CSM_STATE_DISCONNECTED);
        return true;
    case CSM_EVENT_READ_FATAL:
        switch (s) {
        // FAILED rather than DISCONNECTED: no session exists yet, and FAILED retries a message the
        // machine still holds instead of tearing a connection down.
        case CSM_STATE_CONNECTING: set_state(m, CSM_STATE_FAILED); break;
        case CSM_STATE_BIND_OUT:
        case CSM_STATE_BIND_SENT:
        case CSM_STATE_SET_BOUND: set_state(m, CSM_STATE_DISCONNECTED); break;
        case CSM_STATE_DISCONNECTED: break;
        default:
            // With a proxy partner the end goes through STOP_PROXY, whose step tells the partner
            // to unbind before the connection is closed.
            set_state(m, (m->flags & CSM_FLAG_PROXY) != 0 ? CSM_STATE_STOP_PROXY : CSM_STATE_DISCONNECTED);
            break;
        }
        return true;
    case CSM_EVENT_BIND:
        m->flags |= CSM_FLAG_PROXY_CAN_BIND;
        return true;
    case CSM_EVENT_UNBIND:
        m->flags |= CSM_FLAG_UNBIND;
        return true;
    case CSM_EVENT_ALL_PROXIES_GONE:
        // Without a session there is nothing to end, and a flag set in these two states could
        // close the next session. The thread is not woken: the one-second bound of the event loop
        // brings it to the flag.
        if (s != CSM_STATE_IDLE && s != CSM_STATE_LISTENING) m->flags |= CSM_FLAG_ALL_PROXIES_GONE;
        return false;
    case CSM_EVENT_DATA_TO_SEND:
        // In ACTIVE this starts the sending; in IDLE the wake-up lets the step look for a message
        // to connect for. A full window stays full: its data goes out after the next message
        // response.
        if (s == CSM_STATE_ACTIVE) {
            set_state(m, CSM_STATE_SEND_PDUS);
            return true;
        }
        return s == CSM_STATE_IDLE;
    case CSM_EVENT_WINDOW_IS_FULL:
        // Limited to the two sending states, so that a late report cannot replace a state such as
        // DISCONNECTED that was set in the meantime.
        if (s == CSM_STATE_ACTIVE || s == CSM_STATE_SEND_PDUS) set_state(m, CSM_STATE_WINDOW_FULL);
        return false;
    case CSM_EVENT_TERMINATE:
        // Stays set for good: IDLE clears the other flags but keeps this one, so a session still
        // winding down ends in TERMINATED once it is back there.
        m->flags |= CSM_FLAG_TERMINATE;
        return true;
    default: break;
    }
    switch (s) {
    case CSM_STATE_IDLE:
        if (event == CSM_EVENT_ENTRY_IN_QUEUE) return true;
        if (event == CSM_EVENT_OK_TO_CONNECT) {
            // An incoming connector listens again from IDLE by itself; it
            // never connects anywhere.
            if (!incoming(m)) set_state(m, CSM_STATE_CONNECTING);
            return true;
        }
        return false;
    case CSM_STATE_CONNECTING:
        if (event != CSM_EVENT_CONNECTED) return false;
        set_state(m, CSM_STATE_CONNECTED_OUT);
        m->threadstate = OQATHREADSTATE_CONNECTED;
        return false;
    case CSM_STATE_BIND_SENT:
        if (event != CSM_EVENT_GOT_BIND_RESPONSE) return false;
        // A missing status counts as success. For example, a null pointer or a pointer to 0 gives
        // SET_BOUND, and a pointer to 5 gives DISCONNECTED.
        set_state(m, status == nullptr || *status == 0 ? CSM_STATE_SET_BOUND : CSM_STATE_DISCONNECTED);
        return true;
    case CSM_STATE_CONNECTED_IN:
        if (event == CSM_EVENT_GOT_BIND_RESPONSE) {
            set_state(m, CSM_STATE_DISCONNECTED);
            return true;
        }
        if (event == CSM_EVENT_CAN_RECEIVE) {
            // Must come before GOT_BIND_REQUEST: that event leaves CONNECTED_IN, and BOUND ignores
            // CAN_RECEIVE. The step in BOUND turns the flag into a session.
            m->flags |= CSM_FLAG_ADD_SESSION;
            return false;
        }
        if (event == CSM_EVENT_GOT_BIND_REQUEST) {
            // Behind a proxy the peer's bind is not settled here: the machine first has the
            // partner bind and reaches BOUND with SLAVE_IS_BOUND.
            set_state(m, (m->flags & CSM_FLAG_PROXY) != 0 ? CSM_STATE_PROXY_SLAVE_BIND : CSM_STATE_BOUND);
            return true;
        }
        return false;
    case CSM_STATE_BOUND: return event == CSM_EVENT_ENTRY_IN_QUEUE;
    case CSM_STATE_ACTIVE: return event == CSM_EVENT_ENTRY_IN_QUEUE || event == CSM_EVENT_GOT_MSG_RESPONSE;
    case CSM_STATE_SEND_PDUS: return event == CSM_EVENT_GOT_MSG_RESPONSE;
    case CSM_STATE_WINDOW_FULL:
        if (event != CSM_EVENT_GOT_MSG_RESPONSE) return false;
        set_state(m, CSM_STATE_SEND_PDUS);
        return true;
    case CSM_STATE_CLOSING_OUT:
        // Both tests look at the state the event found. If the answer has already moved the
        // machine to DISCONNECTED, a later UNBIND_SENT finds that state and is ignored.
        if (event == CSM_EVENT_GOT_UNBIND_RESPONSE) set_state(m, CSM_STATE_DISCONNECTED);
        if (event == CSM_EVENT_UNBIND_SENT) set_state(m, CSM_STATE_UNBIND_SENT);
        return false;
    case CSM_STATE_UNBIND_SENT:
        if (event != CSM_EVENT_GOT_UNBIND_RESPONSE) return false;
        set_state(m, CSM_STATE_DISCONNECTED);
        return true;
    case CSM_STATE_GET_PROXY_IN:
        if (event == CSM_EVENT_CONNECTED) set_state(m, CSM_STATE_CONNECTED_IN);
        return false;
    case CSM_STATE_PROXY_SLAVE_BIND:
    case CSM_STATE_PROXY_SLAVE_BINDING:
        if (event != CSM_EVENT_SLAVE_IS_BOUND) return false;
        set_state(m, CSM_STATE_BOUND);
        return true;
    case CSM_STATE_PROXY_BIND_SENT:
        if (event != CSM_EVENT_GOT_BIND_RESPONSE) return false;
        set_state(m, CSM_STATE_PROXY_SLAVE_BOUND);
        return true;
    default: return false;
    }
}

// What a step does once the mutex is released, in this order.
struct After {
    bool add_session = false;
    bool fetch = false;        // fetch a message when none is at hand
    bool run_loop = false;
    bool connect = false;
    bool accept = false;
    bool replies = false;
    QE *qe = nullptr;          // the message to send
    bool send = false;
    bool expire = false;
    bool write = false;
    bool drain = false;        // a closing session: unbind once nothing is in flight
    bool logout = false;
    QE *fail = nullptr;        // the message of a dropped connection
    QE *retry = nullptr;       // the message of a failed connection attempt
    bool disconnect = false;
    bool proxy_reply = false;  // answer the proxy partner's logout
    bool remove_session = false;
    bool find_proxy = false;
    int proxy_event = -1;
    bool note = false;         // the child's state changed
    int new_state = 0;
    int bind_waited = -1;      // a bind that got no answer in that many seconds
};

bool held(connector_t *c, const struct timeval *now) {
    mutex_hold h(c->reroutelock);
    // A hold that ends exactly at now is over already.
    return tv_compare(&c->holduntil, now) > 0;
}

// A message taken back from a session that ended: put through the
// failure handling of a dropped connection.
void give_back(connectorchild_t *cc, QE *qe) {
    if (qe == nullptr) return;
    connector_update_and_fail(cc, qe, 0, CONNECTOR_EVENT_SEND, 0, -2);
}

// Messages written and not answered, or waiting to be written.
int in_flight(connectorchild_t *cc) {
    int n;
    {
        mutex_hold h(cc->opssent_lock);
        n = pbuf_size(cc->opssent);
    }
    mutex_hold h(cc->pending_messages_lock);
    return n + pbuf_size(cc->pending_messages);
}

// The login of BIND_OUT and PROXY_BIND_OUT, under the mutex.
void login(csm_t *m, connectorthread_t *ct, int sent) {
    connector_t *c = ct->cc->connector;
    if (c->func_login == nullptr) {
        set_state(m, CSM_STATE_SET_BOUND);
        return;
    }
    set_state(m, c->func_login(ct, m->qe) == 0 ? sent : CSM_STATE_DISCONNECTED);
}

// Connects to the peer for the message the machine holds (may be null).
int csm_connect(csm_t *m, connectorthread_t *ct) {
    static const char *const kFn = "csm_connect";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    QE *qe;
    {
        Held h(m);
        qe = m->qe;
    }
    cc_setlastop(cc, now_secs());
    cc->nsentmsgs = 0;
    cc_register_instance(cc);
    // A stop asked of an earlier attempt must not end this one.
    cc_clearflags(cc, CCF_ABORT);
    {
        mutex_hold q(cc->queuelock);
        cc->qe = qe;
    }
    // The message's own address goes before the connector's; a connection made without a message
    // uses the connector's.
    url_t *url = qe != nullptr && qe->url != nullptr ? qe->url : c->full_url;
    vbuf_t host, port, tls;
    vbuf_init0(&host);
    vbuf_init0(&port);
    vbuf_init0(&tls);
    int rc = -1;
    const int fd = ct_make_connection(ct, url, &host, &port);
    if (fd >= 0) {
        {
            mutex_hold q(cc->queuelock);
            // Cleared only if it is still this message, since cc->qe may have changed while the
            // connection was being made.
            if (cc->qe == qe) cc->qe = nullptr;
        }
        cc_new_connection(cc, fd);
        rc = 0;
        // The handshake belongs to the attempt: when it fails, the error is logged and handled,
        // the stream is closed, and the result is the same as for a peer that could not be
        // reached.
        if (c->sslinfo != nullptr && c->tls == 0 &&
            !fd_ssl_new(cc->FD, c->sslinfo, 1, vbuf_tostring(&host), &tls, cc_stop_requested, cc)) {
            cc_log_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 13, vbuf_tostring(&host), vbuf_tostring(&port),
                              nullptr);
            connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, 13);
            cc_close_stream(cc, fd_fb_get_for_close(cc->FD));
            rc = -1;
        }
    }
    if (rc != 0) {
        // The failure handling has retried or failed the message already.
        cc_unregister_instance(cc);
        // Taken again just for this assignment; the failure handling above ran with the mutex
        // free.
        Held h(m);
        m->qe = nullptr;
    } else {
        cc_log_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 0, vbuf_tostring(&host), vbuf_tostring(&port),
                          vbuf_length(&tls) > 0 ? vbuf_tostring(&tls) : nullptr);
        CCLOG(cc, XLOG_DEBUG, "%s: %s connected with fd %d\n", kFn, cc->nameno, fd);
        if (c->waitdelay > 0) xpause(c->waitdelay * 100);
    }
    vbuf_freeptr(&host);
    vbuf_freeptr(&port);
    vbuf_freeptr(&tls);
    return rc;
}

// The accept turn of LISTENING.
void csm_accept(csm_t *m, connectorthread_t *ct, After &a) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s hanging on the connector lock\n", "csm_accept", cc->nameno);
    // Without the lock the turn is given up; the next step finds LISTENING unchanged, unless an
    // event has come.
    if (!cc_lock_connector(cc)) return;
    // A forced close stops the listening, also of a machine that was
    // listening when it came.
    if ((connector_getflags(c, 1) & CF1_FORCED_CLOSED) != 0) {
        mutex_unlock(c->lock);
        Held h(m);
        if (m->state == CSM_STATE_LISTENING) set_state(m, CSM_STATE_IDLE);
        return;
    }
    // cc_poll reports here whether it has given up the connector's lock itself; the unlock at the
    // end depends on it, or the lock would be released twice.
    int released = 0;
    if (cc_poll(cc, kPollMs + 10 * cc->instance, &released) == 0) {
        cc_setlastop(cc, now_secs());
        int note = 0;
        cc_setstate2(cc, OQATHREADSTATE_CONNECTED, &note);
        if (note) {
            a.note = true;
            a.new_state = OQATHREADSTATE_CONNECTED;
        }
        Held h(m);
        // From here on wake writes to the pipe instead of signalling the condition. The next step
        // creates the read event for the new connection.
        m->flags |= CSM_FLAG_RUN_EVENT_LOOP;
        if (c->proxies != nullptr) {
            m->flags |= CSM_FLAG_PROXY;
            set_state(m, CSM_STATE_GET_PROXY_IN);
        } else {
            set_state(m, CSM_STATE_CONNECTED_IN);
        }
    }
    if (!released) mutex_unlock(c->lock);
}

// ---- the event loop -----------------------------------------------------------------------

void csm_do_read(csm_t *m) {
    connectorthread_t *ct = m->ct;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (c->func_readoperation == nullptr) {
        csm_handle_event(m, CSM_EVENT_READ_FATAL, nullptr);
        return;
    }
    for (bool first = true;; first = false) {
        // A pause point before each read, so that a peer that keeps sending cannot hold up a
        // refresh for as long as it does.
        ct_checkrefresh(ct, CC_PAUSE_WRITER);
        int state;
        {
            Held h(m);
            state = m->state;
            if (logs(m, XLOG_DEBUG2))
                CCLOG(cc, XLOG_DEBUG2, "%s: %s csm at %p in state %d (%s) has flags 0x%02x (%s)\n", "csm_do_read",
                      cc->nameno, static_cast<void *>(m), state, csm_state_text(state),
                      static_cast<unsigned>(m->flags), csm_flag_name(m));
        }
        deadline_t d;
        deadline_init(kReadFirstTenths, &d);
        // Only the first read gets the deadline; the later ones are called with none.
        const int rc = c->func_readoperation(ct, first ? &d : nullptr);
        if (rc == -2) {
            csm_handle_event(m, CSM_EVENT_READ_FATAL, nullptr);
            return;
        }
        if (rc < 0) return;
        // Read anew because the callback may have raised events that changed the state.
        const int after = csm_getstate(m);
        // A read that ended the session (a refused bind) proves nothing
        // about the connection: the failure count stays.
        const bool ended = after == CSM_STATE_DISCONNECTED || after == CSM_STATE_STOP_PROXY;
        if (rc == 0 && !ended) connector_readok(cc);
        if (after == CSM_STATE_DISCONNECTED) return;
    }
}

void csm_read_data(evutil_socket_t fd, short what, void *arg) {
    auto *m = static_cast<csm_t *>(arg);
    CCLOG(m->cc, XLOG_DEBUG2, "%s: %s enter with mask 0x%02x for fd %d\n", "csm_read_data", who(m),
          static_cast<unsigned>(what), static_cast<int>(fd));
    csm_do_read(m);
}

void csm_read_selfpipe(evutil_socket_t fd, short, void *arg) {
    auto *m = static_cast<csm_t *>(arg);
    CCLOG(m->cc, XLOG_DEBUG2, "%s: breaking the loop with csm at %p\n", "csm_read_selfpipe", static_cast<void *>(m));
    char buf[1024];
    // Empties the pipe, which is non-blocking, so the loop ends when no byte is left. A byte left
    // behind would make the persistent event fire again and break the next loop at once.
    while (read(static_cast<int>(fd), buf, sizeof buf) > 0) {
    }
    event_base_loopbreak(m->event_base);
}

void csm_loop_timeout(evutil_socket_t, short, void *arg) {
    event_base_loopbreak(static_cast<csm_t *>(arg)->event_base);
}

// Handles reads until something breaks the loop: a byte in the self-pipe or the timer. The
// one-second bound brings the step back to its time-outs, keepalives and flags even when the peer
// is silent.
void run_event_loop(csm_t *m) {
    CCLOG(m->cc, XLOG_DEBUG2, "%s: %s run event loop with base at %p\n", "csm_run", who(m),
          static_cast<void *>(m->event_base));
    const struct timeval second = {1, 0};
    evtimer_add(m->exit_event, &second);
    event_base_loop(m->event_base, 0);
    evtimer_del(m->exit_event);
}

void free_read_event(csm_t *m) {
    if (m->read_event == nullptr) return;
    // event_free also takes a pending event out of its base, so no separate removal is needed.
    event_free(m->read_event);
    m->read_event = nullptr;
}

// Logs at the lowest debug level whatever severity libevent gives.
void libevent_log(int severity, const char *msg) {
    xlog(XLOG_DEBUG2, "%s: libevent error: %s\n", "csm_create", msg != nullptr ? msg : "");
    (void)severity;
}

// Waits on the condition (mutex held): until the snapshot's next wake, at
// most a second.
void csm_wait(csm_t *m, connectorthread_t *ct) {
    time_t secs = 0;
    long usecs = 0;
    xgettime2(&secs, &usecs);
    // The microsecond part may be negative: from 10.9 s to 11.0 s this is 1000 - 900 = 100 ms. The
    // line below adds 1, so the wait does not end just short of the time: 100 becomes 101, a time
    // already past gives 1, and 1000 or more gives 1000.
    long ms = static_cast<long>(ct->next.tv_sec - secs) * 1000 + (ct->next.tv_usec - usecs) / 1000;
    ms = ms >= 1000 ? 1000 : std::max(0L, ms) + 1;
    CCLOG(ct->cc, XLOG_DEBUG2, "%s: %s wait for at most %d ms\n", "csm_wait", ct->cc->nameno, static_cast<int>(ms));
    oqacond_wait(m->cond, static_cast<int>(ms));
}

// ---- one step ------------------------------------------------------------------------------------

// Under the machine's mutex: what the current state asks for now (wind-down,
// reads, writes, time-outs).  Returns whether to sleep.
bool decide(csm_t *m, connectorthread_t *ct, int state, After &a) {
    static const char *const kFn = "csm_run";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const time_t now = ct->now.tv_sec;
    // Covers a peer that does not answer the logout: the state is forced on, and its work follows
    // in the next step.
    if (m->disconnect_after > 0 && m->disconnect_after < now) set_state(m, CSM_STATE_DISCONNECTED);
    // A child told to end, a retired connector, or an instance without a
    // session above INSTANCES: the machine winds down.
    const bool idle = state == CSM_STATE_IDLE || state == CSM_STATE_LISTENING;
    // Instances count from 0: with instances at 4, instance 4 and those above it end. One with a
    // session is left alone until it is idle again.
    if ((ct->cc_flags & CCF_TERMINATE) != 0 || (ct->connector_flags[1] & CF1_REMOVED) != 0 ||
        (idle && cc->instance >= c->instances))
        m->flags |= CSM_FLAG_TERMINATE;
    if ((m->flags & CSM_FLAG_TERMINATE) != 0) {
        // States not named here go on with their own work and meet the flag again later:
        // SEND_PDUS, for example, empties its queue, returns to ACTIVE and is closed from there.
        switch (m->state) {
        case CSM_STATE_IDLE:
        case CSM_STATE_LISTENING:
        case CSM_STATE_CONNECTING:
            // A message taken for a connection that will not come goes back.
            a.fail = m->qe;
            m->qe = nullptr;
            set_state(m, CSM_STATE_TERMINATED);
            return false;
        case CSM_STATE_CONNECTED_OUT:
        case CSM_STATE_BIND_OUT:
        case CSM_STATE_BIND_SENT:
        case CSM_STATE_CONNECTED_IN: set_state(m, CSM_STATE_DISCONNECTED); return false;
        case CSM_STATE_ACTIVE:
        case CSM_STATE_WINDOW_FULL: set_state(m, CSM_STATE_CLOSING_OUT); return false;
        default: break;
        }
    }
    // The state changed since the step began (an event, or the logout guard):
    // the next step does the new state's work.
    if (m->state != state) return false;
    bool loop = (m->flags & CSM_FLAG_RUN_EVENT_LOOP) != 0;
    // Created in the first step after the flag was set, by the thread that runs the loop, and kept
    // until DISCONNECTED frees it. Without an open descriptor there is nothing to wait for, so the
    // session ends.
    if (loop && m->read_event == nullptr) {
        BUFF *fb = fd_fb_get(cc->FD);
        const int fd = fb != nullptr ? fb->fd : -1;
        fd_fb_release(cc->FD, fb);
        if (fd < 0) {
            set_state(m, CSM_STATE_STOP_PROXY);
            m->flags &= ~CSM_FLAG_RUN_EVENT_LOOP;
            loop = false;
        } else {
            // Persistent, so it stays armed after each read and need not be added again.
            m->read_event = event_new(m->event_base, fd, EV_READ | EV_PERSIST, csm_read_data, m);
            if (m->read_event != nullptr) event_add(m->read_event, nullptr);
            CCLOG(cc, XLOG_DEBUG, "%s: %s created read event for fd %d at %p\n", kFn, cc->nameno, fd,
                  static_cast<void *>(m->read_event));
        }
    }
    // In states not listed the flag stays set until one of them is reached; CONNECTED_IN deals
    // with it itself, and IDLE drops it.
    if ((m->flags & CSM_FLAG_UNBIND) != 0 &&
        (m->state == CSM_STATE_CONNECTING || m->state == CSM_STATE_ACTIVE || m->state == CSM_STATE_SEND_PDUS)) {
        m->flags &= ~CSM_FLAG_UNBIND;
        set_state(m, CSM_STATE_CLOSING_OUT);
        cc_setflags(cc, CCF_UNBINDING);
        return false;
    }
    switch (state) {
    case CSM_STATE_IDLE: {
        // Drops what the last session left behind, such as PROXY or UNBIND, which would otherwise
        // steer the next one.
        m->flags &= CSM_FLAG_TERMINATE;
        if ((ct->connector_flags[1] & CF1_FORCED_CLOSED) != 0 || held(c, &ct->now) ||
            (ct->cc_flags & CCF_STAY_CLOSED) != 0)
            return true;
        if (c->type == CONNECTOR_TYPE_INCOMING) {
            set_state(m, CSM_STATE_LISTENING);
        } else if (cc->instance < c->persistent_instances && (ct->connector_flags[0] & CF0_STATIC) != 0) {
            set_state(m, CSM_STATE_CONNECTING);
        } else {
            QE *qe = ct_getqeorwait(ct, 0x100, nullptr);
            if (qe != nullptr) {
                // Held from here through connect and login, so the message that caused the
                // connection is the first one ACTIVE sends.
                m->qe = qe;
                set_state(m, CSM_STATE_CONNECTING);
            }
        }
        // Sleeps only if nothing was found to do; after a change of state the next step follows at
        // once.
        return m->state == CSM_STATE_IDLE;
    }
    case CSM_STATE_LISTENING: a.accept = true; break;
    case CSM_STATE_FAILED:
        // Retried after the mutex: a retry wakes the connector's children.
        a.retry = m->qe;
        m->qe = nullptr;
        set_state(m, CSM_STATE_IDLE);
        break;
    case CSM_STATE_CONNECTING: a.connect = true; break;
    case CSM_STATE_CONNECTED_OUT:
        // The local loop was read before this, so this step does not enter the event loop; the
        // next one creates the read event first.
        m->flags |= CSM_FLAG_RUN_EVENT_LOOP;
        if (cc_getproxystate(cc) != PROXY_FREE) {
            m->flags |= CSM_FLAG_PROXY;
            set_state(m, CSM_STATE_PROXY_BEFORE_BIND);
        } else {
            set_state(m, CSM_STATE_BIND_OUT);
        }
        // Set again although the CONNECTED event has set it: csm_run overwrote it at the start of
        // the step with the child's published state, and the difference is what gets the new one
        // published.
        m->threadstate = OQATHREADSTATE_CONNECTED;
        break;
    case CSM_STATE_BIND_OUT: login(m, ct, CSM_STATE_BIND_SENT); return false;
    case CSM_STATE_SET_BOUND:
        set_state(m, CSM_STATE_ACTIVE);
        // csm_run sees the change from the state before and publishes BOUND after this return.
        m->threadstate = OQATHREADSTATE_BOUND;
        return false;
    case CSM_STATE_CONNECTED_IN:
        if ((m->flags & CSM_FLAG_ALL_PROXIES_GONE) != 0) {
            m->flags &= ~CSM_FLAG_ALL_PROXIES_GONE;
            set_state(m, CSM_STATE_DISCONNECTED);
            return false;
        }
        // A peer that connects and never binds holds an instance: it gets
        // the idle time-out (and the close requests) of a session.
        if ((m->flags & CSM_FLAG_UNBIND) != 0 || connector_timedout(ct)) {
            m->flags &= ~CSM_FLAG_UNBIND;
            set_state(m, CSM_STATE_DISCONNECTED);
            // A refused log-in's answer goes out before the close.
            a.replies = true;
            return false;
        }
        break;
    case CSM_STATE_BOUND:
        if ((m->flags & CSM_FLAG_ADD_SESSION) != 0) {
            // ADD_SESSION is swapped for SESSION_OK, so the session is added once, and
            // DISCONNECTED removes a session only if it was added here.
            m->flags = (m->flags & ~CSM_FLAG_ADD_SESSION) | CSM_FLAG_SESSION_OK;
            a.add_session = true;
        }
        if ((m->flags & CSM_FLAG_BIND_RESPONSE_SENT) != 0) {
            m->flags &= ~CSM_FLAG_BIND_RESPONSE_SENT;
            set_state(m, (m->flags & CSM_FLAG_PROXY) != 0 ? CSM_STATE_BOUND_SEND_REPLY : CSM_STATE_SET_BOUND);
        }
        return false;
    case CSM_STATE_BOUND_SEND_REPLY:
        set_state(m, CSM_STATE_SET_BOUND);
        a.replies = true;
        return false;
    case CSM_STATE_ACTIVE: {
        if ((m->flags & CSM_FLAG_ALL_PROXIES_GONE) != 0) {
            m->flags &= ~CSM_FLAG_ALL_PROXIES_GONE;
            set_state(m, CSM_STATE_CLOSING_OUT);
            return false;
        }
        // A proxied session skips the connector's idle time-out; its proxy flags decide instead.
        const bool proxy = (m->flags & CSM_FLAG_PROXY) != 0;
        if (c->type == CONNECTOR_TYPE_OUTGOING) ct_keepalive(ct);
        if ((!proxy && connector_timedout(ct)) || (proxy && (cc_getproxyflags(cc) & 0x100) != 0) ||
            (ct->cc_flags & CCF_CLOSE_AFTER_REPLIES) != 0) {
            set_state(m, CSM_STATE_CLOSING_OUT);
            return false;
        }
        if (!proxy && (ct->cc_flags & CCF_STAY_CLOSED) != 0) {
            // Closed by a refresh or a stop: nothing new goes out, what was
            // sent is answered first (the close's own wait bounds it).
            a.expire = a.write = a.drain = true;
            break;
        }
        // A session whose bind type leaves this side nothing to send gets no message; it just runs
        // the event loop and reads. Proxied sessions are exempt from this test.
        const bool wrongbind = (c->type == CONNECTOR_TYPE_OUTGOING && ct->bindtype == BINDTYPE_RX) ||
                               (c->type == CONNECTOR_TYPE_INCOMING && ct->bindtype == BINDTYPE_TX);
        if (proxy || !wrongbind) {
            // The message kept since IDLE goes first; another is fetched only when there is none,
            // and after the mutex is released.
            a.qe = m->qe;
            m->qe = nullptr;
            a.fetch = a.qe == nullptr;
            a.send = a.expire = a.write = true;
            a.replies = proxy;
        }
        break;
    }
    case CSM_STATE_SEND_PDUS:
        // These counts are fresh because csm_run takes the full snapshot for this state. While
        // something is pending the step returns without the event loop, so writing goes on without
        // a wait.
        if (ct->pending_messages > 0 || ct->pending_replies > 0) {
            a.write = a.replies = a.expire = true;
            return false;
        }
        set_state(m, CSM_STATE_ACTIVE);
        break;
    // Nothing new is written. The event loop reads on, and a message response moves the machine
    // back to SEND_PDUS; operations that expire unanswered end the connection.
    case CSM_STATE_WINDOW_FULL: a.expire = true; break;
    case CSM_STATE_CLOSING_OUT:
        if ((ct->cc_flags & CCF_CLOSE_AFTER_REPLIES) != 0) {
            // The connection is closed in the next step, so the replies asked for below still go
            // out in this one.
            set_state(m, CSM_STATE_DISCONNECTED);
        } else {
            // With now at 100 this is 105, and as the test wants it to be less than the current
            // second, the disconnect comes at 106.
            m->disconnect_after = now + kDisconnectAfterSecs;
            a.logout = true;
        }
        a.proxy_event = CSM_EVENT_UNBIND;
        a.replies = true;
        return false;
    // The loop must run here, since the peer's answer to the logout is read in it.
    case CSM_STATE_UNBIND_SENT: loop = true; break;
    case CSM_STATE_DISCONNECTED:
        m->disconnect_after = 0;
        // Before the stream is closed: the event base must not go on watching a descriptor number
        // that another connection may get.
        free_read_event(m);
        // Both notes are taken before the flags are cleared, or after_actions would not know that
        // there is a session to remove.
        a.remove_session = (m->flags & CSM_FLAG_SESSION_OK) != 0;
        a.proxy_reply = (m->flags & CSM_FLAG_PROXY) != 0;
        // Without the loop flag, wake signals the condition again, which is where IDLE sleeps.
        m->flags &= ~(CSM_FLAG_RUN_EVENT_LOOP | CSM_FLAG_SESSION_OK);
        cc_close_stream(cc, fd_fb_get_for_close(cc->FD));
        a.fail = m->qe;
        m->qe = nullptr;
        a.disconnect = true;
        set_state(m, CSM_STATE_IDLE);
        m->threadstate = OQATHREADSTATE_IDLE;
        return false;
    case CSM_STATE_GET_PROXY_IN: a.find_proxy = true; return false;
    case CSM_STATE_PROXY_SLAVE_BIND:
        // Moved on before the partner is told, so BIND is sent once. The partner, waiting in
        // PROXY_BEFORE_BIND, then logs in, and its PROXY_SLAVE_BOUND step answers with
        // SLAVE_IS_BOUND, which takes this machine to BOUND.
        set_state(m, CSM_STATE_PROXY_SLAVE_BINDING);
        a.proxy_event = CSM_EVENT_BIND;
        return false;
    case CSM_STATE_PROXY_SLAVE_BINDING:
        if ((m->flags & CSM_FLAG_ALL_PROXIES_GONE) != 0) {
            m->flags &= ~CSM_FLAG_ALL_PROXIES_GONE;
            set_state(m, CSM_STATE_DISCONNECTED);
            return false;
        }
        a.replies = true;
        break;
    case CSM_STATE_PROXY_BEFORE_BIND:
        // The flag stays set if BIND comes before the partner reaches this state, so either order
        // works.
        if ((m->flags & CSM_FLAG_PROXY_CAN_BIND) != 0) {
            set_state(m, CSM_STATE_PROXY_BIND_OUT);
            return false;
        }
        break;
    case CSM_STATE_PROXY_BIND_OUT: login(m, ct, CSM_STATE_PROXY_BIND_SENT); break;
    case CSM_STATE_PROXY_SLAVE_BOUND:
        set_state(m, CSM_STATE_SET_BOUND);
        a.proxy_event = CSM_EVENT_SLAVE_IS_BOUND;
        return false;
    case CSM_STATE_STOP_PROXY:
        // The replies and the partner's notice go out after this step's mutex is released; the
        // close itself waits for the next step.
        set_state(m, CSM_STATE_DISCONNECTED);
        a.proxy_event = CSM_EVENT_UNBIND;
        a.replies = true;
        return false;
    case CSM_STATE_BIND_SENT:
    case CSM_STATE_PROXY_BIND_SENT: {
        // A peer that never answers the bind must not hold the instance
        // and its message: the bind waits as long as any operation.
        const int limit = std::max(1, c->opsentexpires);
        if (now - m->state_since >= limit) {
            a.bind_waited = static_cast<int>(now - m->state_since);
            set_state(m, CSM_STATE_DISCONNECTED);
            return false;
        }
        break;
    }
    default: break;
    }
    a.run_loop = loop;
    return false;
}

// The order matters: the wait in the event loop comes before the writes, replies go before a
// logout, and the partner hears of a change after this side's own work. With the mutex free,
// events of other threads get through meanwhile, and callbacks may raise their own.
void after_actions(csm_t *m, connectorthread_t *ct, After &a) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (a.bind_waited >= 0)
        CCLOG(cc, XLOG_WARNING, "%s: %s no bind response after %d seconds, disconnecting\n", "csm_run", cc->nameno,
              a.bind_waited);
    if (a.add_session) cc_add_session(cc);
    if (a.fetch && a.qe == nullptr) a.qe = ct_getqeorwait(ct, 0x100, nullptr);
    // With a message at hand the loop is skipped, so a run of queued messages is sent without
    // waiting in between.
    if (a.run_loop && a.qe == nullptr) run_event_loop(m);
    if (a.retry != nullptr)
        connector_retry_or_terminate(cc, a.retry, ZRP_SMSCOP_SEND, CONNECTOR_EVENT_CONNECT, 0, 1, nullptr);
    if (a.connect)
        csm_handle_event(m, csm_connect(m, ct) == 0 ? CSM_EVENT_CONNECTED : CSM_EVENT_READ_FATAL, nullptr);
    if (a.accept) csm_accept(m, ct, a);
    if (a.replies) connector_send_replies(ct);
    if (a.send && a.qe != nullptr) ct_send_qe(ct, a.qe);
    if (a.expire && connector_ccops_expired(ct) > 0)
        csm_handle_event(m, CSM_EVENT_READ_FATAL, nullptr);
    if (a.write) {
        int brk = 0;
        if (connector_send_all_messages(ct, &brk) < 0) csm_handle_event(m, CSM_EVENT_WINDOW_IS_FULL, nullptr);
        if (brk) csm_handle_event(m, CSM_EVENT_READ_FATAL, nullptr);
    }
    // The UNBIND flag takes the machine from ACTIVE to CLOSING_OUT in its next step; until the
    // count is 0, each ACTIVE step checks again.
    if (a.drain && in_flight(cc) == 0) csm_handle_event(m, CSM_EVENT_UNBIND, nullptr);
    if (a.logout) {
        // Without a logout to send, the event for an answered one goes in its place, so the
        // machine reaches DISCONNECTED without waiting for a peer.
        if (c->func_logout != nullptr && (cc_getproxyflags(cc) & 0x8) == 0) {
            c->func_logout(ct);
            csm_handle_event(m, CSM_EVENT_UNBIND_SENT, nullptr);
        } else {
            csm_handle_event(m, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
        }
    }
    if (a.disconnect) {
        // Before connector_disconnect, while what belongs to the session is still in place.
        if (a.proxy_reply) (void)proxy_logout_reply(cc);
        if (a.remove_session) cc_remove_session(cc);
        connector_disconnect(cc);
        cc_clearflags(cc, CCF_UNBINDING);
    }
    give_back(cc, a.fail);
    if (a.find_proxy) {
        if (connector_getproxyinstance(cc)) {
            csm_handle_event(m, CSM_EVENT_CONNECTED, nullptr);
            proxy_wakeup_all(cc, CSM_EVENT_OK_TO_CONNECT);
        } else {
            // The machine carries the PROXY flag here, so this leads through STOP_PROXY to
            // DISCONNECTED.
            csm_handle_event(m, CSM_EVENT_READ_FATAL, nullptr);
        }
    }
    if (a.proxy_event >= 0) proxy_wakeup_all(cc, a.proxy_event);
    if (a.note) notify_state_change(cc, a.new_state);
}

}  // namespace

extern "C" {

csm_t *csm_create(oqacond_t *cond) {
    static std::once_flag once;
    // Once for the whole process and before the first event base is made: libevent sets up locking
    // only for bases created after evthread_use_pthreads.
    std::call_once(once, [] {
        event_set_log_callback(libevent_log);
        evthread_use_pthreads();
    });
    auto *m = static_cast<csm_t *>(oqa_calloc(1, sizeof(csm_t)));
    if (m == nullptr) return nullptr;
    m->threadstate = OQATHREADSTATE_IDLE;
    m->cond = cond;
    vbuf_init0(&m->flagbuf);
    // The zeroed memory would name descriptor 0, which csm_free would then close if pipe2 failed.
    m->selfpipe[0] = m->selfpipe[1] = -1;
    // Non-blocking at both ends: wake must not block on a full pipe while it holds the mutex, and
    // the reader must stop once the pipe is empty.
    if (pipe2(m->selfpipe, O_CLOEXEC | O_NONBLOCK) != 0 || (m->event_base = event_base_new()) == nullptr) {
        xlog(XLOG_ERROR, "%s: Too many connectors or instances defined, please increase 'ulimit -n'\n",
             "csm_create");
        csm_free(m);
        return nullptr;
    }
    m->selfpipe_event = event_new(m->event_base, m->selfpipe[0], EV_READ | EV_PERSIST, csm_read_selfpipe, m);
    m->exit_event = evtimer_new(m->event_base, csm_loop_timeout, m);
    if (m->selfpipe_event == nullptr || m->exit_event == nullptr || event_add(m->selfpipe_event, nullptr) != 0) {
        csm_free(m);
        return nullptr;
    }
    m->state_since = now_secs();
    return m;
}

// Also takes a machine that csm_create built only in part. The events go before their base, as
// libevent needs. The condition and a message still held are not released, and no thread may be
// using the machine any more.
void csm_free(csm_t *m) {
    if (m == nullptr) return;
    free_read_event(m);
    if (m->selfpipe_event != nullptr) event_free(m->selfpipe_event);
    if (m->exit_event != nullptr) event_free(m->exit_event);
    if (m->event_base != nullptr) event_base_free(m->event_base);
    for (int fd : m->selfpipe)
        if (fd >= 0) close(fd);
    vbuf_freeptr(&m->flagbuf);
    oqa_free(m);
}

// May be called from any thread, also by the machine's own while it holds the mutex. Returns 0
// only for a null machine; 1 does not say that the event had an effect.
int csm_handle_event(csm_t *m, int event, int *status) {
    if (m == nullptr) return 0;
    Held h(m);
    if (logs(m, XLOG_DEBUG)) {
        if (status != nullptr) {
            CCLOG(m->cc, XLOG_DEBUG, "%s: csm at %p in state %d (%s) with flags 0x%02x (%s) got event %d (%s) and arg at %p\n",
                  "csm_handle_event", static_cast<void *>(m), m->state, csm_state_text(m->state),
                  static_cast<unsigned>(m->flags), csm_flag_name(m), event, csm_event_name(event),
                  static_cast<void *>(status));
        } else {
            CCLOG(m->cc, XLOG_DEBUG, "%s: csm at %p in state %d (%s) with flags 0x%02x (%s) got event %d (%s)\n",
                  "csm_handle_event", static_cast<void *>(m), m->state, csm_state_text(m->state),
                  static_cast<unsigned>(m->flags), csm_flag_name(m), event, csm_event_name(event));
        }
    }
    // Under the same mutex as the change, so the thread cannot check the state and fall asleep
    // between the two.
    if (transition(m, event, status)) wake(m);
    return 1;
}

// One step; the caller repeats it while it returns 1 and stops at 0, which means TERMINATED or a
// missing argument. It must run on the machine's own thread, as it sets the snapshot that the read
// callbacks use.
int csm_run(csm_t *m, connectorthread_t *ct) {
    static const char *const kFn = "csm_run";
    if (m == nullptr || ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    m->ct = ct;
    // Pause point, then a snapshot as fresh as the state's work needs.
    connector_checkrefresh(cc, CC_PAUSE_WRITER);
    // Read once and handed to decide, which compares it with the current state to notice an event
    // that came in between.
    const int state = csm_getstate(m);
    ct_update2(ct, state == CSM_STATE_SEND_PDUS ? CT_UPDATE_ALL : CT_UPDATE_STATE);
    After a;
    {
        Held h(m);
        // The thread state as the step found it, to tell a change afterwards.
        const int before = cc_getstate(cc);
        // Taken from the child because csm_accept publishes there directly and leaves this field
        // behind.
        m->threadstate = static_cast<thread_state_t>(before);
        if (logs(m, XLOG_DEBUG)) {
            if (m->qe != nullptr) {
                CCLOG(cc, XLOG_DEBUG, "%s: %s enter with csm at %p in state %d (%s) flags 0x%02x (%s) cc_flags 0x%04x qe %s at %p\n",
                      kFn, cc->nameno, static_cast<void *>(m), state, csm_state_text(state),
                      static_cast<unsigned>(m->flags), csm_flag_name(m), static_cast<unsigned>(ct->cc_flags),
                      qe_id_s(m->qe), static_cast<void *>(m->qe));
            } else {
                CCLOG(cc, XLOG_DEBUG, "%s: %s enter with csm at %p in state %d (%s) flags 0x%02x (%s) cc_flags 0x%04x\n",
                      kFn, cc->nameno, static_cast<void *>(m), state, csm_state_text(state),
                      static_cast<unsigned>(m->flags), csm_flag_name(m), static_cast<unsigned>(ct->cc_flags));
            }
        }
        // Sleeps with the decision still guarded by the mutex, so an event raised after decide
        // looked cannot slip by unnoticed.
        if (decide(m, ct, state, a)) csm_wait(m, ct);
        // A changed thread state is published, and noted for after the mutex.
        if (m->threadstate != before) {
            int note = 0;
            cc_setstate2(cc, m->threadstate, &note);
            if (note) {
                a.note = true;
                a.new_state = m->threadstate;
            }
        }
    }
    // What the decisions asked for, outside the mutex.
    after_actions(m, ct, a);
    return csm_getstate(m) == CSM_STATE_TERMINATED ? 0 : 1;
}

const char *csm_state_text(int state) {
    for (const StateName &s : kStates)
        if (s.state == state) return s.name;
    return "unknown";
}

const char *csm_state_name(const csm_t *m) { return m != nullptr ? csm_state_text(m->state) : "unknown"; }

const char *csm_event_name(int event) {
    return event >= 0 && event < static_cast<int>(std::size(kEventNames)) ? kEventNames[event] : "unknown";
}

// Writes into the machine's own buffer, so call it with the mutex held and use the text before the
// next call. Flags 0x05 give "TERMINATE | PROXY_CAN_BIND", and no flags give "-".
const char *csm_flag_name(csm_t *m) {
    if (m == nullptr) return "-";
    vbuf_init(&m->flagbuf);
    for (size_t i = 0; i < std::size(kFlagNames); i++) {
        if ((m->flags & (1 << i)) == 0) continue;
        if (vbuf_length(&m->flagbuf) > 0) vbuf_append(&m->flagbuf, " | ");
        vbuf_append(&m->flagbuf, kFlagNames[i]);
    }
    if (vbuf_length(&m->flagbuf) == 0) vbuf_append(&m->flagbuf, "-");
    return vbuf_tostring(&m->flagbuf);
}

// The state may change as soon as this returns, unless the caller already holds the mutex.
int csm_getstate(csm_t *m) {
    if (m == nullptr) return -1;
    Held h(m);
    return m->state;
}

int csm_getflags(csm_t *m) {
    if (m == nullptr) return -1;
    Held h(m);
    return m->flags;
}

// Replaces all the flags instead of adding to them, and wakes nobody: a sleeping thread notices at
// its next turn. Dropping RUN_EVENT_LOOP also changes where wake sends its signal.
void csm_setstate(csm_t *m, int state, int flags) {
    if (m == nullptr) return;
    Held h(m);
    set_state(m, state);
    m->flags = flags;
}

csm_t *csm_create_for_child(connectorchild_t *cc) {
    if (cc == nullptr) return nullptr;
    // The machine shares the child's condition, so its mutex is the child's and a signal on that
    // condition wakes the machine's wait too.
    csm_t *m = csm_create(cc->cond);
    if (m != nullptr) m->cc = cc;
    return m;
}

int csm_step(connectorthread_t *ct) {
    csm_t *m;
    {
        // Guards the read of the pointer only: a step may sleep for a second or more, and the lock
        // must not be held that long.
        mutex_hold h(ct->cc->threadlock);
        m = ct->cc->csm;
    }
    return csm_run(m, ct);
}

}  // extern "C"
