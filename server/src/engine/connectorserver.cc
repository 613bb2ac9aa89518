// Instance threads, listener turns, routing threads and the router.  See
// connectorserver.h.
#include "engine/connectorserver.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/xtime.h"
#include "engine/connectorconnect.h"
#include "engine/connectorintake.h"
#include "engine/connectorplugin.h"
#include "engine/connectorreader.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorreroute.h"
#include "engine/connectorresponse.h"
#include "engine/connectorroute.h"
#include "engine/connectorsend.h"
#include "engine/connectorsession.h"
#include "engine/connectorwait.h"
#include "engine/csm.h"
#include "engine/proxy.h"
#include "engine/qstats.h"
#include "engine/queue.h"

namespace {

using Hold = mutex_hold;

std::atomic<int> g_threads{0};

constexpr int kAcceptWaitMs = 1000;  // one wait for the accept lock
constexpr int kPollMs = 1000;        // the accept turn, plus 10 ms per instance
constexpr int kRouteWaitMs = 100;    // a routing thread's wait for work

const connector_hooks_t &hooks() { return *connector_hooks(); }

// Nothing moves before every store is loaded.
void pass_start_gate() {
    mutex_t *gate = startlock;
    if (gate == nullptr) return;
    mutex_lock(gate);
    mutex_unlock(gate);
}

bool terminating(connectorchild_t *cc) {
    return (cc_getflags(cc) & CCF_TERMINATE) != 0 ||
           (connector_getflags(cc->connector, 1) & CF1_REMOVED) != 0;
}

int router_state(connectorchild_t *cc) {
    Hold h(cc->threadlock);
    return cc->routerthreadstate;
}

void set_router_state(connectorchild_t *cc, int state) {
    Hold h(cc->threadlock);
    cc->routerthreadstate = static_cast<thread_state_t>(state);
}

void forget_peer(connectorchild_t *cc) {
    char *ip, *port;
    {
        Hold u(cc->userlock);
        ip = cc->remoteip;
        port = cc->remoteport;
        cc->remoteip = cc->remoteport = nullptr;
    }
    oqa_free(ip);
    oqa_free(port);
}

void set_peer(connectorchild_t *cc, const char *addr, const char *port, const zav_ipaddr_t *peer) {
    char *ip = xstrdup(addr);
    char *p = xstrdup(port);
    Hold u(cc->userlock);
    cc->remoteip = ip;
    cc->remoteport = p;
    ipaddr_copy(&cc->remoteaddr, peer);
}


void update_statistics(connectorchild_t *cc) {
    const time_t now = xgetsecs2("connector_work_incoming");
    qstats_check(cc->connector->qstats, now);
    qstats_check(cc->qstats, now);
}

// The instances of a connector free for its accept turn are counted
// (turn_free), so that a session waiting on its instance for a kept-alive
// connection's next request can tell whether a connection waiting for an
// instance will find a free one, or needs this one.
std::atomic_ref<int> turn_free(connector_t *c) { return std::atomic_ref<int>(c->turn_free); }

void turn_enter(connectorchild_t *cc) {
    if (cc->free_for_turn != 0) return;
    cc->free_for_turn = 1;
    turn_free(cc->connector).fetch_add(1);
}

void turn_leave(connectorchild_t *cc) {
    if (cc->free_for_turn == 0) return;
    cc->free_for_turn = 0;
    turn_free(cc->connector).fetch_sub(1);
}

// Counts the child free for the turn when fewer instances are free than
// connections wait (pending): true when it is to go and take one.
bool turn_claim(connectorchild_t *cc, int pending) {
    auto free = turn_free(cc->connector);
    for (int now = free.load(); now < pending;)
        if (free.compare_exchange_weak(now, now + 1)) {
            cc->free_for_turn = 1;
            return true;
        }
    return false;
}

// The end of an instance thread.  Its routing thread and a reader that
// outlived the last session must be gone before the child goes to
// deathrow, where nothing may use it any more.
void instance_leave(connectorchild_t *cc) {
    turn_leave(cc);
    if (thread_state_running(router_state(cc))) cc_setflags(cc, CCF_TERMINATE);
    for (int i = 1; thread_state_running(router_state(cc)) || cc_reader_running(cc); i++) {
        connector_checkrefresh(cc, CC_PAUSE_WRITER);
        if (i % 100 == 0)
            CCLOG(cc, XLOG_INFO, "%s: %s waiting for its reader and routing threads to end\n",
                  "connector_removechild", cc->nameno);
        xpause(100);
    }
    cc_setstate(cc, OQATHREADSTATE_DEAD);
    int pstate, flags;
    {
        Hold h(cc->threadlock);
        pstate = cc->proxy_state;
        flags = cc->flags;
    }
    const int pflags = cc_getproxyflags(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: exit thread for %s, states %d/%d flags 0x%02x proxy state %d proxy flags 0x%02x\n",
          "connector_work", cc->nameno, OQATHREADSTATE_DEAD, cc_getreaderstate(cc),
          static_cast<unsigned>(flags), pstate, static_cast<unsigned>(pflags));
    connector_removechild(cc);
    connector_thread_leave();
}

// Waits while a reader of an ended session, or the teardown of its proxy
// pairing, still runs (the child is out of use until they end).
bool wait_for_old_reader(connectorthread_t *ct) {
    if (!cc_reader_running(ct->cc) && !proxy_teardown_running(ct->cc)) return false;
    ct_update(ct);
    connector_checkrefresh(ct->cc, CC_PAUSE_WRITER);
    ct_waitfornext(ct);
    return true;
}

// A child with a state machine runs its steps until one says to leave;
// false for a child without one.
bool run_state_machine(connectorthread_t *ct) {
    csm_t *csm;
    {
        Hold h(ct->cc->threadlock);
        csm = ct->cc->csm;
    }
    if (csm == nullptr) return false;
    while (csm_step(ct) != 0) {
    }
    return true;
}

// A copy of a message for a new life: every live option but its id, the
// holder's repeated keys included.
void copy_option(zrp_option_t *option, void *arg) {
    auto *pair = static_cast<std::pair<QE *, std::unordered_set<int> *> *>(arg);
    if (option->key == ZRP_KEY_ID) return;
    zrp_option_t *dup = zrp_option_dup(option);
    if (dup == nullptr) return;
    // The first value of a key replaces the new entry's default; later
    // values of the same key are kept beside it.
    if (pair->second->insert(option->key).second) {
        qe_option_replace0(pair->first, dup);
    } else {
        qe_option_add0(pair->first, dup);
    }
}

QE *qe_copy(QE *qe) {
    QE *d = qe_create_at_timeval(&qe->holduntil);
    if (d == nullptr) return nullptr;
    std::unordered_set<int> seen;
    std::pair<QE *, std::unordered_set<int> *> arg{d, &seen};
    try {
        qe_foreach_option(qe, copy_option, &arg);
    } catch (...) {
        qe_free0(d);
        return nullptr;
    }
    d->wants_dlr = qe->wants_dlr;
    return d;
}


void free_unrouted(void *qe) { qe_free0(static_cast<QE *>(qe)); }

void free_pdu(void *pdu) { qepdu_free(static_cast<qepdu_t *>(pdu)); }

}  // namespace

extern "C" {

int connector_threadcount(void) { return g_threads.load(); }
void connector_thread_enter(void) { g_threads++; }
void connector_thread_leave(void) { g_threads--; }

void connector_thread_name(connectorchild_t *cc, char role) {
    if (cc == nullptr) return;
    char name[64];
    snprintf(name, sizeof name, "%c%d:%s", role, cc->instance, connector_name_or_empty(cc->connector));
    oqathread_setname(name);
}

// ---- starting ----------------------------------------------------------------------------

void connector_start_threads(void) {
    static const char *const kFn = "connector_start_threads";
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr || (connector_getflags(c, 1) & CF1_REMOVED) != 0) continue;
        CLOG(c, XLOG_DEBUG2, "%s: %s enter\n", kFn, connector_name_or_empty(c));
        connector_children_init(c, c->instances);
        if ((connector_getflags(c, 1) & CF1_ROUTING_THREADS) != 0 && c->unrouted == nullptr)
            c->unrouted = list_create2(LISTTYPE_LL, nullptr, free_unrouted, kFn);
        int current, used;
        {
            Hold h(c->childlock);
            current = c->current_instances;
            used = pbuf_size(c->children);
        }
        CLOG(c, XLOG_DEBUG, "%s: %s Creating threads for %d children (%d exists)\n", kFn, connector_name_or_empty(c),
             c->instances - current, used);
        int rc;
        switch (c->type) {
        case CONNECTOR_TYPE_INCOMING: rc = connector_register_incoming(c); break;
        case CONNECTOR_TYPE_OUTGOING: rc = connector_register_outgoing(c); break;
        default:
            CLOG(c, XLOG_ERROR, "%s: %s Invalid type %d\n", kFn, connector_name_or_empty(c), c->type);
            continue;
        }
        if (rc != 0) CLOG(c, XLOG_ERROR, "%s: Connector %s could not be registered\n", kFn, connector_name_or_empty(c));
    }
}

namespace {

int admit(connectorchild_t *cc, int fd, const char *addr, const char *port, int *released, int flags,
          struct ssl_st *ssl);
int take_ready(connectorchild_t *cc, int *released);

// Creates the missing instances of a connector with their threads.
int start_instances(connector_t *c, oqathread_func_t body, const char *fn, const char *failure) {
    for (;;) {
        {
            Hold h(c->childlock);
            if (c->current_instances >= c->instances) return 0;
        }
        connectorchild_t *cc = connector_createchild(c);
        if (cc == nullptr) return -1;
        if (c->type == CONNECTOR_TYPE_OUTGOING && c->conntype == CONNECTOR_CONNTYPE_MODEM && c->modem != nullptr) {
            std::string line = std::string("/dev/") + c->modem;
            mutex_guard l(&cc->FD->lock);
            oqa_free(cc->FD->line);
            cc->FD->line = xstrdup(line.c_str());
        }
        if ((connector_getflags(c, 2) & CF2_CSM) != 0) {
            csm_t *csm = csm_create_for_child(cc);
            Hold h(cc->threadlock);
            cc->csm = csm;
        }
        const bool routing = (connector_getflags(c, 1) & CF1_ROUTING_THREADS) != 0;
        // Set before the thread exists, so a refresh started meanwhile
        // already asks it to pause.
        if (routing) set_router_state(cc, OQATHREADSTATE_IDLE);
        if (oqathread_create(body, cc) != 0) {
            CLOG(c, XLOG_ERROR, failure, fn, connector_name_or_empty(c));
            set_router_state(cc, OQATHREADSTATE_DEAD);
            cc_setstate(cc, OQATHREADSTATE_DEAD);
            connector_removechild(cc);
            return -1;
        }
        if (routing && oqathread_create(connector_routeworker, cc) != 0) {
            set_router_state(cc, OQATHREADSTATE_DEAD);
            CLOG(c, XLOG_ERROR, "%s: %s Couldn't create routing thread, aborting.\n", fn, connector_name_or_empty(c));
            return -1;
        }
    }
}

}  // namespace

int connector_register_incoming(connector_t *c) {
    static const char *const kFn = "connector_register_incoming";
    if (c == nullptr || c->type != CONNECTOR_TYPE_INCOMING) return -1;
    if (c->instances == 0) {
        // Instances still ending may be polling the sockets: closing them
        // now could let a poll or accept reach a reused descriptor.  They
        // are closed once no instance is left (or at shutdown).
        int left;
        {
            Hold h(c->childlock);
            left = c->current_instances;
        }
        if (left == 0) fdinfo_close(&c->fd);
        return 0;
    }
    if (c->conntype == CONNECTOR_CONNTYPE_TCP && !fdinfo_isopen(&c->fd)) {
        url_t *u = c->full_url;
        const int rc = u != nullptr ? tcp_make_listener(&u->host, &u->port, &c->fd) : -1;
        if (rc != 0) {
            CLOG(c, XLOG_ERROR, "%s: %s tcp_make_listener returned %d\n", kFn, connector_name_or_empty(c), rc);
            return rc;
        }
    }
    const int rc = start_instances(c, connector_work_incoming, kFn,
                                   "%s: Could not create thread for connector %s, aborting\n");
    if (rc != 0) return rc;
    vbuf_owner fds;
    fdinfo_print(&c->fd, &fds);
    CLOG(c, XLOG_DEBUG, "%s: port=%s, fd=%s\n", kFn,
         c->full_url != nullptr ? vbuf_notnull(&c->full_url->port) : "", vbuf_tostring(&fds));
    return 0;
}

int connector_register_outgoing(connector_t *c) {
    if (c == nullptr || c->type != CONNECTOR_TYPE_OUTGOING) return -1;
    return start_instances(c, connector_work_outgoing, "connector_register_outgoing",
                           "%s: %s Could not create thread, aborting\n");
}

// ---- instance threads ------------------------------------------------------------------------

int connector_early_exit(connectorchild_t *cc, int idle) {
    if (cc == nullptr || cc->connector == nullptr) return 1;
    connector_t *c = cc->connector;
    if (terminating(cc)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s terminating\n", "connector_early_exit", cc->nameno);
        return 1;
    }
    if (idle && cc->instance >= c->instances) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s max %d instances, closing down\n", "connector_early_exit",
              cc->nameno, c->instances);
        return 1;
    }
    return 0;
}

int connector_work_incoming(void *arg, oqathread_t *) {
    static const char *const kFn = "connector_work_incoming";
    auto *cc = static_cast<connectorchild_t *>(arg);
    connector_t *c = cc->connector;
    connector_thread_enter();
    connector_thread_name(cc, 'w');
    connectorthread_t *ct = connectorthread_create(cc);
    pass_start_gate();
    if (c->conntype == CONNECTOR_CONNTYPE_MODEM) {
        {
            std::string line = std::string("/dev/") + (c->modem != nullptr ? c->modem : "");
            mutex_guard l(&cc->FD->lock);
            oqa_free(cc->FD->line);
            cc->FD->line = xstrdup(line.c_str());
        }
        if (hooks().modem.modem_open(cc) != 0) {
            cc_setflags(cc, CCF_TERMINATE);
            CCLOG(cc, XLOG_DEBUG, "%s: %s could not open modem, terminating\n", kFn, cc->nameno);
        }
    }
    while (ct != nullptr && !run_state_machine(ct)) {
        if (connector_early_exit(cc, 1)) break;
        if (wait_for_old_reader(ct)) continue;
        turn_enter(cc);
        if (!cc_lock_connector(cc)) continue;
        if (!connector_check(cc)) mutex_unlock(c->lock);
        update_statistics(cc);
    }
    if (c->conntype == CONNECTOR_CONNTYPE_MODEM) hooks().modem.modem_disconnect(cc, 0);
    connectorthread_free(ct);
    instance_leave(cc);
    return 1;
}

int connector_work_outgoing(void *arg, oqathread_t *) {
    static const char *const kFn = "connector_work_outgoing";
    auto *cc = static_cast<connectorchild_t *>(arg);
    connector_thread_enter();
    connector_thread_name(cc, 'w');
    connectorthread_t *ct = connectorthread_create(cc);
    pass_start_gate();
    xpause(1000);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", kFn, cc->nameno);
    while (ct != nullptr && !run_state_machine(ct)) {
        ct_update(ct);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s states %d/%d flags 0x%02x\n", kFn, cc->nameno, ct->state,
              ct->reader_state, static_cast<unsigned>(ct->cc_flags));
        cc_setlastop(cc, ct->now.tv_sec);
        if (ct_early_exit(ct, 1)) break;
        if (wait_for_old_reader(ct)) continue;
        connector_sms_serve(ct);
        connector_disconnect(cc);
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s removed\n", kFn, cc->nameno);
    connectorthread_free(ct);
    instance_leave(cc);
    return 1;
}

// ---- the accept turn ----------------------------------------------------------------------------

int cc_lock_connector(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return 0;
    connector_t *c = cc->connector;
    for (;;) {
        // A surplus instance ends from here too: its siblings may hold the
        // turn for a long time.
        if (connector_early_exit(cc, 1)) return 0;
        {
            Hold h(cc->threadlock);
            cc->flags |= CCF_WAIT_ACCEPT;
        }
        // At most a second at a time, so terminate and pause requests are
        // seen while a sibling holds the turn.
        struct timespec until = deadline_abstime_ms(kAcceptWaitMs);
        const int rc = pthread_mutex_timedlock(&c->lock->mutex, &until);
        int flags;
        {
            // One hold for both: a refresh that saw the wait flag has set
            // the pause request before it was cleared.
            Hold h(cc->threadlock);
            cc->flags &= ~CCF_WAIT_ACCEPT;
            flags = cc->flags;
        }
        if ((flags & CCF_PAUSE_WRITER) != 0) connector_checkrefresh(cc, CC_PAUSE_WRITER);
        if (rc == 0) return 1;
    }
}

int connector_check(connectorchild_t *cc) {
    static const char *const kFn = "connector_check";
    connector_t *c = cc->connector;
    if (connectorchild_logcheck(cc, XLOG_DEBUG)) {
        vbuf_owner fds;
        fdinfo_print(&c->fd, &fds);
        CCLOG(cc, XLOG_DEBUG, "%s: %s enter fd=%s, state %d reader state %d flags 0x%02x\n", kFn,
              cc->nameno, vbuf_tostring(&fds), cc_getstate(cc), cc_getreaderstate(cc),
              static_cast<unsigned>(cc_getflags(cc)));
    }
    if (terminating(cc)) return 0;
    connector_checkrefresh(cc, CC_PAUSE_WRITER);
    if ((connector_getflags(c, 1) & CF1_FORCED_CLOSED) != 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s forced being closed, not listening\n", kFn, cc->nameno);
        xpause(1000);
        return 0;
    }
    if (connector_sessions_held(c)) {
        // A session taken now would only hold up the close of every
        // session: the connection waits (in the listen queue or the
        // waiting room) until the refresh has applied.
        CCLOG(cc, XLOG_DEBUG2, "%s: %s every session is being closed, not listening\n", kFn, cc->nameno);
        xpause(100);
        return 0;
    }
    int released = 0;
    if (cc_poll(cc, kPollMs + 10 * cc->instance, &released) == 0) protocol_server(cc);
    return released;
}

int cc_poll(connectorchild_t *cc, int timeout_ms, int *released) {
    connector_t *c = cc->connector;
    if (c->conntype == CONNECTOR_CONNTYPE_MODEM) {
        // A call on the line is noticed as input on it (the modem's RING).
        // The line's stream may already hold it: a call that rang while
        // the modem answered an earlier command was read into the buffer
        // with that answer, and the descriptor then stays quiet.
        BUFF *fb = fd_fb_get(cc->FD);
        const int fd = fb != nullptr ? fb->fd : -1;
        int ready = -1;
        if (fd >= 0) {
            deadline_t d;
            deadline_init_usecs(timeout_ms / 1000, (timeout_ms % 1000) * 1000, &d);
            ready = fb_wait_readable(fb, &d);
        }
        fd_fb_release(cc->FD, fb);
        if (fd < 0) xpause(timeout_ms);
        if (ready == 0 && connector_checknet(fd, cc, released)) return 0;
        return 1;
    }
    if (!fdinfo_isopen(&c->fd)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s no sockets open, returning immediately\n", "cc_poll", cc->nameno);
        // The turn still takes its time: an instance without sockets must
        // not spin through turns.
        xpause(timeout_ms);
        return -1;
    }
    int n = 0;
    struct pollfd *listening = fdinfo_pollfd(&c->fd, &n);
    if (listening == nullptr) return -1;
    // Connections a protocol's waiting room hands back are polled beside
    // the listening sockets, as the last entry.
    std::vector<struct pollfd> fds(listening, listening + n);
    oqa_free(listening);
    const int ready = connectorwait_readyfd(c);
    if (ready >= 0) fds.push_back({ready, POLLIN, 0});
    int rc = 1;
    // The close of every session may have begun during the poll.
    if (poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms) > 0 && !connector_sessions_held(c)) {
        auto usable = [](const struct pollfd &p) {
            return (p.revents & POLLIN) != 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
        };
        // A connection ready for an instance goes first: under a flood of
        // new connections it would otherwise wait behind every accept.
        if (ready >= 0 && usable(fds.back())) return take_ready(cc, released) ? 0 : 1;
        for (size_t i = 0; i + (ready >= 0 ? 1 : 0) < fds.size(); i++) {
            if (!usable(fds[i])) continue;
            rc = connector_checknet(fds[i].fd, cc, released) ? 0 : 1;
            break;
        }
    }
    return rc;
}

void cc_log_no_access(connectorchild_t *cc, const char *address) {
    cc_log_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 10, address, nullptr, nullptr);
    cc_log_event(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, 0, 10, address);
    CCLOG(cc, XLOG_WARNING, "%s: %s Connection from %s rejected.\n", "cc_log_no_access", cc->nameno,
          address != nullptr ? address : "");
}

int connector_checknet(int lfd, connectorchild_t *cc, int *released) {
    static const char *const kFn = "connector_checknet";
    connector_t *c = cc->connector;
    forget_peer(cc);
    // The peer's address in its IPv4 form; one that does not fit stays
    // empty.
    char addr[17] = "";
    char port[256] = "";
    int fd;
    if (c->conntype == CONNECTOR_CONNTYPE_TCP) {
        char host[NI_MAXHOST];
        zav_ipaddr_t peer;
        fd = fd_accept(lfd, host, sizeof host, &peer, port, sizeof port);
        if (fd < 0) {
            const int err = errno;
            CCLOG(cc, XLOG_ERROR, "%s: %s accept() failed errno=%d\n", kFn, cc->nameno, err);
            if (err == EMFILE || err == ENFILE) xpause(1000);
            return 0;
        }
        if (strlen(host) < sizeof addr) memcpy(addr, host, strlen(host) + 1);
        if (!hooks().users.acl_allows(c, addr)) {
            close(fd);
            cc_log_no_access(cc, addr);
            return 0;
        }
        if (connectorwait_park(c, fd, addr, port, &peer) == 1) return 0;
        set_peer(cc, addr, port, &peer);
    } else {
        fd = lfd;
        if (hooks().modem.modem_answer(cc) != 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s modem answer failed\n", kFn, cc->nameno);
            return 0;
        }
    }
    return admit(cc, fd, addr, port, released, 0, nullptr);
}

namespace {

// Whether a session of the connector has to log in before it may do
// anything, with the state it starts in: the SMS-centre protocols and ZRP
// log in by their bind or log-on (which makes the child BOUND); an SMTP
// client by its greeting exchange (the SMTP server says when it is done).
// HTTP logs in per request, if at all.
bool logs_in(const connector_t *c, int state) {
    switch (c->protocol) {
    case PROTOCOL_SMPP:
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_OIS:
    case PROTOCOL_ZRP: return state != OQATHREADSTATE_BOUND;
    case PROTOCOL_SMTP: return true;
    default: return false;
    }
}

// Starts TLS on the child's new stream when the connector asks for it:
// with the session the waiting room established (ssl, which the stream
// takes), or with a handshake of its own.  false when the session is
// refused (flags CCF_TLS_FAILED: the room's handshake failed).
bool start_tls(connectorchild_t *cc, int flags, struct ssl_st *ssl, vbuf_t *tls) {
    connector_t *c = cc->connector;
    if ((flags & CCF_TLS_FAILED) != 0) return false;
    if (ssl == nullptr) {
        if (c->sslinfo == nullptr || c->tls != 0) return true;
        return fd_ssl_new(cc->FD, c->sslinfo, 0, nullptr, tls, cc_stop_requested, cc) != 0;
    }
    // Also a session its protocol started (STARTTLS) before the connection
    // went back to the room.
    ssl_describe(ssl, tls);
    if (fd_ssl_adopt(cc->FD, ssl)) return true;
    ssl_destroy(ssl);
    return false;
}

// Serves a connection the accept turn has taken: the turn passes on, the
// session starts (with TLS when the connector asks for it).  flags: the
// child flags the waiting room gives it (CCF_GREETED: it wrote the
// connector's prompt and the protocol's greeting; CCF_LATE;
// CCF_TLS_FAILED), ssl the TLS session it established (the child takes
// it).  1 when the connection is the child's now.
int admit(connectorchild_t *cc, int fd, const char *addr, const char *port, int *released, int flags,
          struct ssl_st *ssl) {
    const bool greeted = (flags & CCF_GREETED) != 0;
    static const char *const kFn = "connector_checknet";
    connector_t *c = cc->connector;
    // What ended the child's last session does not end this one.
    cc_clearflags(cc, CCF_ABORT | CCF_CLOSE_AFTER_REPLIES);
    // A challenge belongs to the connection the room wrote it to.
    oqa_free(cc->challenge);
    cc->challenge = nullptr;
    CCLOG(cc, XLOG_DEBUG, "%s: %s Got new fd %d abortrequested=%d\n", kFn, cc->nameno, fd,
          (cc_getflags(cc) & CCF_ABORT) != 0 ? 1 : 0);
    cc_register_instance(cc);
    turn_leave(cc);
    // The next instance takes its turn while this one serves.
    mutex_unlock(c->lock);
    if (released != nullptr) *released = 1;
    cc_new_connection(cc, fd);
    vbuf_owner tls;
    if (!start_tls(cc, flags, ssl, &tls)) {
        cc_log_no_access(cc, addr);
        cc_close_stream(cc, fd_fb_get_for_close(cc->FD));
        cc_unregister_instance(cc);
        forget_peer(cc);
        return 0;
    }
    cc_log_event(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, 1, 0, addr);
    cc_log_connection(cc, CONNECTOR_EVENT_CONNECT, 1, 0, addr, port,
                   vbuf_length(&tls) > 0 ? vbuf_tostring(&tls) : nullptr);
    vbuf_freeptr(&tls);
    // A proxy session is bound only once the partner's message centre has
    // accepted the client's credentials.
    const int state = c->auh != nullptr || c->proxies != nullptr ? OQATHREADSTATE_CONNECTED : OQATHREADSTATE_BOUND;
    cc_setstate(cc, state);
    cc->admitted = xgetsecs2("connector_checknet");
    cc->room_requests = 0;
    cc_clearflags(cc, CCF_GREETED | CCF_LOGIN_PENDING | CCF_LATE | CCF_INTERIM);
    if (logs_in(c, state)) cc_setflags(cc, CCF_LOGIN_PENDING);
    if ((flags & (CCF_LATE | CCF_INTERIM)) != 0) cc_setflags(cc, flags & (CCF_LATE | CCF_INTERIM));
    hooks().users.access_autologin(cc, atoi(port));
    if (greeted) {
        cc_setflags(cc, CCF_GREETED);
    } else if (c->prompt != nullptr && vbuf_length(c->prompt) > 0) {
        fd_write_vbuf(cc->FD, c->prompt);
    }
    return 1;
}

}  // namespace

namespace {

// How a session gives its connection back to the room.
enum class Giving { kBetweenRequests, kLoginRefused, kStartingTls, kKeepingLogin };

// The child's log-in, taken from it for the room to keep (the user's
// session stays held), and given back.
connectorwait_login_t take_login(connectorchild_t *cc) {
    Hold u(cc->userlock);
    connectorwait_login_t login{};
    login.au = cc->au;
    login.username = cc->username;
    cc->au = nullptr;
    cc->username = nullptr;
    return login;
}

void give_login(connectorchild_t *cc, const connectorwait_login_t &login) {
    Hold u(cc->userlock);
    cc->au = login.au;
    cc->username = login.username;
}

// The seconds a logged-in session may be idle: the connector's IDLETIMEOUT
// and its user's (0: no limit).
int login_idle_secs(connectorchild_t *cc) {
    int secs = cc->connector->idletimeout > 0 ? cc->connector->idletimeout : 0;
    Hold u(cc->userlock);
    if (cc->au != nullptr) {
        const int user = hooks().users.accessuser_idletimeout(cc->au);
        if (user > 0 && (secs == 0 || user < secs)) secs = user;
    }
    return secs;
}

// A kept-alive connection's next request is waited for on its instance
// this long: a client that sends it at once is served there, without the
// trip through the room; one that does not has fallen idle and waits in the
// room.
constexpr int kLingerMs = 250;
// While another instance is free for the accept turn, a session waiting
// for its next request looks this often whether one still is: only while
// none is does it watch the listening sockets and the room itself.
constexpr int kRecheckMs = 5;

int whole_frame(void *c, const char *p, int have) {
    return connectorwait_whole(static_cast<const connector_t *>(c), p, have) ? have : 0;
}

// Whether the stream holds a whole request of c's protocol (left unread).
bool request_buffered(connector_t *c, BUFF *fb) { return fb_count_frames(fb, whole_frame, c, 1) == 1; }

// Whether a connection waits for an instance of c that no free instance
// will take: then this one goes to take it, counted free from now on.
bool needed_elsewhere(connectorchild_t *cc, const struct pollfd *listening, size_t n) {
    int pending = connectorwait_ready_for(cc->connector);
    for (size_t i = 0; i < n; i++)
        if ((listening[i].revents & POLLIN) != 0) pending++;
    return turn_claim(cc, pending);
}

// Waits on the instance for the next request of a kept-alive connection
// (the stream fb, its descriptor fd): true when it has come (or the
// connection has something else to say, such as its end), and the session
// serves on; false when the connection is to wait in the room: it fell idle
// (kLingerMs without a whole request), or another connection needs this
// instance (which is then counted free for the turn).  A pause point.
bool next_request_comes(connectorchild_t *cc, BUFF *fb, int fd) {
    connector_t *c = cc->connector;
    if (request_buffered(c, fb)) return true;
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(kLingerMs);
    // After a look that found the waiting connections provided for, they
    // are not watched for a while (an instance free for them takes them).
    auto unwatched_until = Clock::now();
    std::vector<struct pollfd> fds;
    for (;;) {
        if ((cc_getflags(cc) & CCF_PAUSE_WRITER) != 0) connector_checkrefresh(cc, CC_PAUSE_WRITER);
        // A session to end ends on its own path.
        if ((cc_getflags(cc) & (CCF_TERMINATE | CCF_ABORT | CCF_CLOSE_AFTER_REPLIES)) != 0) return true;
        const auto now = Clock::now();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        if (left <= 0) return false;
        const bool watch = turn_free(c).load() == 0 && now >= unwatched_until;
        fds.assign(1, {fd, static_cast<short>(POLLIN | POLLRDHUP), 0});
        if (watch) {
            int n = 0;
            struct pollfd *listening = fdinfo_pollfd(&c->fd, &n);
            if (listening != nullptr) fds.insert(fds.end(), listening, listening + n);
            oqa_free(listening);
            const int ready = connectorwait_readyfd(c);
            if (ready >= 0) fds.push_back({ready, POLLIN, 0});
        }
        const int timeout = static_cast<int>(watch ? left : std::min<long>(left, kRecheckMs));
        if (poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout) < 0 && errno != EINTR) return true;
        if (fds[0].revents != 0) {
            if ((fds[0].revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) != 0) return true;
            // What the connection holds now: a whole request is served
            // here; so is input that adds nothing to the stream (a request
            // longer than the stream holds, a TLS record still coming).
            const int had = fb_held(fb);
            if (fb_fill_ready(fb) <= had || request_buffered(c, fb)) return true;
            continue;
        }
        if (watch && fds.size() > 1) {
            if (needed_elsewhere(cc, fds.data() + 1, fds.size() - 1)) return false;
            unwatched_until = Clock::now() + std::chrono::milliseconds(kRecheckMs);
        }
    }
}

int give_to_room(connectorchild_t *cc, Giving how) {
    if (cc == nullptr || cc->connector == nullptr) return 0;
    connector_t *c = cc->connector;
    // The room greets what it takes: a connection with a prompt had its.
    if (c->type != CONNECTOR_TYPE_INCOMING || c->conntype != CONNECTOR_CONNTYPE_TCP ||
        (c->prompt != nullptr && vbuf_length(c->prompt) > 0))
        return 0;
    // TLS from the first byte, or started by the session (STARTTLS).
    const bool from_start = c->sslinfo != nullptr && c->tls == 0;
    BUFF *fb = fd_fb_get(cc->FD);
    if (fb == nullptr) return 0;
    const int fd = fb_socket(fb);
    if (how == Giving::kKeepingLogin) {
        if (fd < 0 || next_request_comes(cc, fb, fd)) {
            fd_fb_release(cc->FD, fb);
            return 0;
        }
    }
    // The room takes along what the stream has read ahead (the start of a
    // request that follows, pipelined): only this session reads the stream.
    vbuf_owner ahead;
    fb_take_unread(fb, &ahead);
    auto give_back = [&] {
        if (vbuf_length(&ahead) > 0) fb_unread(fb, vbuf_tostring(&ahead), vbuf_length(&ahead));
        fd_fb_release(cc->FD, fb);
    };
    // A whole request read ahead is served here at once; after a refused
    // log-in it goes through the room, which counts it against its bound.
    if (how != Giving::kLoginRefused && connectorwait_whole(c, vbuf_tostring(&ahead), vbuf_length(&ahead))) {
        give_back();
        return 0;
    }
    const int copy = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (copy < 0) {
        give_back();
        return 0;
    }
    // The session goes along on the copy; the stream keeps it when the room
    // does not take the connection.
    struct ssl_st *ssl = fb_take_ssl(fb);
    const bool secured = ssl != nullptr && !from_start;
    auto keep = [&] {
        if (ssl != nullptr && (!ssl_rebind(ssl, fd) || !fd_ssl_adopt(cc->FD, ssl))) ssl_destroy(ssl);
        close(copy);
        give_back();
        return 0;
    };
    if ((from_start && ssl == nullptr) || (secured && vbuf_length(&ahead) > 0) ||
        (ssl != nullptr && !ssl_rebind(ssl, copy)) || (how == Giving::kStartingTls && (ssl != nullptr || from_start)))
        return keep();
    std::string addr, port;
    zav_ipaddr_t peer;
    {
        Hold u(cc->userlock);
        addr = cc->remoteip != nullptr ? cc->remoteip : "";
        port = cc->remoteport != nullptr ? cc->remoteport : "";
        ipaddr_copy(&peer, &cc->remoteaddr);
    }
    int parked;
    if (how == Giving::kKeepingLogin && !secured) {
        // The session's log-in waits with the connection.
        const int idle = login_idle_secs(cc);
        connectorwait_login_t login = take_login(cc);
        parked = connectorwait_park_logged_in(c, copy, addr.c_str(), port.c_str(), &peer, vbuf_tostring(&ahead),
                                              vbuf_length(&ahead), ssl, &login, idle);
        if (parked != 1) give_login(cc, login);
    } else if (how == Giving::kKeepingLogin) {
        parked = 0;
    } else if (how != Giving::kBetweenRequests) {
        // The log-in deadline runs on from when it began, and the request
        // served here (a log-in refused, a STARTTLS) counts with those
        // before it, also when the room leaves the connection here (its
        // next log-in has come already).
        cc->room_requests++;
        const time_t spent = std::max<time_t>(0, xgetsecs2("connector_return_to_room") - cc->admitted);
        parked = connectorwait_park_resumed(c, copy, addr.c_str(), port.c_str(), &peer, vbuf_tostring(&ahead),
                                            vbuf_length(&ahead), ssl,
                                            secured || how == Giving::kStartingTls ? 1 : 0,
                                            std::max<time_t>(1, xtime_getsecs() - spent), cc->room_requests);
    } else if (secured) {
        parked = connectorwait_park_secured(c, copy, addr.c_str(), port.c_str(), &peer, ssl);
    } else {
        parked = connectorwait_park_carrying(c, copy, addr.c_str(), port.c_str(), &peer, vbuf_tostring(&ahead),
                                             vbuf_length(&ahead), ssl);
    }
    if (parked == 1) {
        fd_fb_release(cc->FD, fb);
        CCLOG(cc, XLOG_DEBUG, "%s: %s connection from %s waits for its next request in the room\n",
              "connector_return_to_room", cc->nameno, addr.c_str());
        return 1;
    }
    return keep();
}

}  // namespace

int connector_return_to_room(connectorchild_t *cc) { return give_to_room(cc, Giving::kBetweenRequests); }

int connector_return_refused_to_room(connectorchild_t *cc) { return give_to_room(cc, Giving::kLoginRefused); }

int connector_return_to_room_for_tls(connectorchild_t *cc) { return give_to_room(cc, Giving::kStartingTls); }

int connector_return_to_room_keeping_login(connectorchild_t *cc) {
    if (give_to_room(cc, Giving::kKeepingLogin) == 1) return 1;
    // Counted free for a connection that needed this instance, the session
    // serves on instead when the room could not take its own.
    if (cc != nullptr) turn_leave(cc);
    return 0;
}

char *connector_take_challenge(connectorchild_t *cc) {
    if (cc == nullptr) return nullptr;
    char *challenge = cc->challenge;
    cc->challenge = nullptr;
    return challenge;
}

namespace {

// A log-in the connection kept in the room is the session's again, in
// place of one its address logged in.
void restore_login(connectorchild_t *cc, const connectorwait_login_t &login) {
    if (login.au == nullptr && login.username == nullptr) return;
    connector_logout(cc);
    give_login(cc, login);
    cc_setstate(cc, OQATHREADSTATE_BOUND);
}

// A connection the waiting room hands back: 1 when the child serves it.
int take_ready(connectorchild_t *cc, int *released) {
    connector_t *c = cc->connector;
    int fd = -1;
    char addr[17] = "";
    char port[256] = "";
    zav_ipaddr_t peer;
    memset(&peer, 0, sizeof peer);
    int flags = 0;
    vbuf_owner carried;
    struct ssl_st *ssl = nullptr;
    connectorwait_login_t login{};
    if (connectorwait_take_login(c, &fd, addr, sizeof addr, port, sizeof port, &peer, &flags, &carried, &ssl,
                                 &login) != 1)
        return 0;
    forget_peer(cc);
    set_peer(cc, addr, port, &peer);
    if (admit(cc, fd, addr, port, released, flags, ssl) == 0) {
        connectorwait_release_login(&login);
        return 0;
    }
    cc->challenge = login.challenge;
    login.challenge = nullptr;
    // A connection yet to log in brings what its log-in has cost so far:
    // its deadline does not begin anew here.
    if (login.since > 0)
        cc->admitted = xgetsecs2("connector_checknet") - std::max<time_t>(0, xtime_getsecs() - login.since);
    cc->room_requests = login.requests;
    restore_login(cc, login);
    // What the connection had sent before it went back to the room, and
    // what the room read over its TLS, is read first.
    if (vbuf_length(&carried) > 0) {
        BUFF *fb = fd_fb_get(cc->FD);
        if (fb != nullptr) {
            if (fb_unread(fb, vbuf_tostring(&carried), vbuf_length(&carried)) != 0)
                CCLOG(cc, XLOG_ERROR, "%s: %s %d bytes a connection from %s brought back are lost\n",
                      "connector_checknet", cc->nameno, vbuf_length(&carried), addr);
            fd_fb_release(cc->FD, fb);
        }
    }
    return 1;
}

}  // namespace

void protocol_server(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return;
    connectorthread_t *ct = connectorthread_create(cc);
    if (ct == nullptr) {
        connector_disconnect(cc);
        return;
    }
    cc_setlastop(cc, ct->now.tv_sec);
    bool closed = false;
    switch (cc->connector->protocol) {
    case PROTOCOL_ZRP:
        hooks().protocols.zrp_server(ct);
        break;
    case PROTOCOL_HTTP:
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
    case PROTOCOL_MM7:
    case PROTOCOL_PAP:
    case PROTOCOL_CMGPAP:
        hooks().protocols.http_server(ct);
        break;
    case PROTOCOL_SMTP:
        hooks().protocols.smtp_server(ct);
        break;
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
    case PROTOCOL_SMPP:
    case PROTOCOL_OIS:
        connector_sms_serve(ct);
        closed = true;
        break;
    default: break;
    }
    if (!closed) connector_disconnect(cc);
    ct_update(ct);
    connector_reader_has_failed(ct);
    connectorthread_free(ct);
}

// ---- routing threads and the router --------------------------------------------------------

int connector_routeworker(void *arg, oqathread_t *) {
    static const char *const kFn = "connector_routeworker";
    auto *cc = static_cast<connectorchild_t *>(arg);
    connector_t *c = cc->connector;
    connector_thread_enter();
    connector_thread_name(cc, 'q');
    CCLOG(cc, XLOG_DEBUG, "%s: %s Enter\n", kFn, cc->nameno);
    pass_start_gate();
    for (;;) {
        const int flags = cc_getflags(cc);
        if ((flags & CCF_TERMINATE) != 0 || (connector_getflags(c, 1) & CF1_REMOVED) != 0) break;
        if ((flags & CCF_PAUSE_ROUTER) != 0 && connector_checkrefresh(cc, CC_PAUSE_ROUTER)) continue;
        auto *qe = static_cast<QE *>(list_timed_extractfirst(c->unrouted, kRouteWaitMs));
        if (qe == nullptr) continue;
        CCLOG(cc, XLOG_DEBUG, "%s: %s Routing %s\n", kFn, cc->nameno, qe_id_s(qe));
        connector_plugin(cc, PLUGIN_HOOK_BEFORE_ROUTE, qe, nullptr);
        const int qflags = qe_option_getint(qe, ZRP_KEY_MSGTYPE, 0) == ZRP_MSGTYPE_DLR ? 5 : 1;
        connector_doroute2_accepted(cc, qe, qflags, nullptr);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s Exit\n", kFn, cc->nameno);
    set_router_state(cc, OQATHREADSTATE_DEAD);
    connector_thread_leave();
    return 1;
}

int router_serve(connectorthread_t *ct) {
    static const char *const kFn = "router_serve";
    if (ct == nullptr || ct->cc == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", kFn, cc->nameno);
    pass_start_gate();
    bool busy = false;
    for (;;) {
        int brk = 0, cont = 0;
        ct_update_for_outgoing(ct, &brk, &cont);
        if (brk) {
            cc_setstate(cc, OQATHREADSTATE_IDLE);
            cc_unregister_instance(cc);
            CCLOG(cc, XLOG_DEBUG, "%s: %s exit\n", kFn, cc->nameno);
            return 0;
        }
        if (cont) continue;
        QE *qe = ct_getqeorwait(ct, 0x1, nullptr);
        if (qe == nullptr) {
            if (busy) {
                cc_setstate(cc, OQATHREADSTATE_IDLE);
                cc_unregister_instance(cc);
                busy = false;
            }
            continue;
        }
        if (!busy) {
            cc_setstate(cc, OQATHREADSTATE_BOUND);
            cc_register_instance(cc);
            busy = true;
        }
        // Its own route would lead back here.
        qe_option_delete(qe, ZRP_KEY_ROUTE);
        if (connector_plugin_before_send2(cc, qe) != 0) continue;
        connector_clearcurrent(cc, qe);
        qe_unlink(qe);
        std::string id = qe_id_s(qe);
        // The gate frees what it refuses, and the message was accepted
        // long ago: it gets a copy, and the original stays here until the
        // copy is taken, so a refusal still ends the message properly.
        QE *copy = qe_copy(qe);
        qeid_t newid{};
        int rc = ZRP_RC_BUSY;
        if (copy != nullptr) rc = connector_handle_received(cc, copy, &newid);
        if (rc == 0) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s message %s received again as %s\n", kFn, cc->nameno,
                  id.c_str(), newid.s);
            qe_free(qe);
        } else {
            CCLOG(cc, XLOG_WARNING, "%s: %s message %s refused with %d\n", kFn, cc->nameno, id.c_str(),
                  rc);
            connector_terminateqe(cc, qe, CONNECTOR_EVENT_RECEIVE, 0, ZRP_STATUS_FAILED, rc);
        }
        if (c->msgdelay > 0) xpause(c->msgdelay);
    }
}

// ---- hold, splitting, re-routing -----------------------------------------------------------------

void connector_hold(connectorchild_t *cc, connector_t *c, int hold) {
    if (c == nullptr && cc != nullptr) c = cc->connector;
    if (c == nullptr) return;
    bool changed;
    {
        Hold h(c->flaglock);
        const bool was = (c->flags & CF0_HOLD) != 0;
        changed = was != (hold != 0);
        if (hold) {
            std::atomic_ref<int>(c->flags).fetch_or(CF0_HOLD, std::memory_order_release);
        } else {
            std::atomic_ref<int>(c->flags).fetch_and(~CF0_HOLD, std::memory_order_release);
        }
    }
    if (!changed) return;
    const char *who = cc_nameno(cc, connector_name_or_empty(c));
    if (hold) {
        CLOG(c, XLOG_DEBUG2, "%s: %s now on hold: %s\n", "connector_hold", who, connector_name_or_empty(c));
        return;
    }
    CLOG(c, XLOG_DEBUG2, "%s: %s no longer on hold: %s\n", "connector_hold", who, connector_name_or_empty(c));
    connector_wakeup(c, CSM_EVENT_ENTRY_IN_QUEUE);
}

int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, pbuf_t *list,
                        int *event) {
    static const char *const kFn = "connector_pre_split";
    if (cc == nullptr || qe == nullptr || list == nullptr) return 11;
    if ((connector_getflags(cc->connector, 1) & CF1_PRE_SPLIT) == 0) {
        pbuf_append(list, qe);
        return 0;
    }
    pbuf_t *pdus = pbuf_create(8, 0, free_pdu);
    if (pdus == nullptr) return ZRP_RC_BUSY;
    const int rc = connector_split(cc, pdus, qe, event);
    if (rc != 0) {
        pbuf_free(pdus);
        return rc;
    }
    const int n = pbuf_size(pdus);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s qe needs %d pdus\n", kFn, cc->nameno, n);
    int made = 0;
    for (int i = 0; i < n; i++) {
        auto *pdu = static_cast<qepdu_t *>(pbuf_getat(pdus, i));
        if (pdu == nullptr) continue;
        QE *part = qe;
        if (i + 1 < n) {
            part = qe_copy(qe);
            if (part == nullptr) continue;
            qe_option_set_vbuf(part, ZRP_KEY_SOURCEADDR, source);
            qe_option_set_vbuf(part, ZRP_KEY_DESTADDR, dest);
        }
        qe_option_replace2(part, ZRP_KEY_MESSAGE, vbuf_notnull(&pdu->msg), vbuf_length(&pdu->msg));
        qe_option_replaceint(part, ZRP_KEY_CHARCODE, pdu->charcode);
        udh_free(part->udh);
        part->udh = udh_duplicate(pdu->udh);
        part->udh_state = ZRP_STATE_NEW;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s qe part %d gets %d bytes\n", kFn, cc->nameno, i + 1,
              vbuf_length(&pdu->msg));
        if (pbuf_append(list, part) != 0) {
            if (part != qe) qe_free0(part);
            continue;
        }
        made++;
    }
    pbuf_free(pdus);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s request became %d qe's\n", kFn, cc->nameno, made);
    return hooks().credit.access_checkcredit_for_pdus(cc, made, qe);
}

void connector_reroute_if_needed(void) {
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr) continue;
        if ((connector_getflags(c, 1) & (CF1_REMOVED | CF1_FORCED_CLOSED)) == 0) continue;
        CLOG(c, XLOG_INFO, "%s: %s connector removed from config\n", "connector_reroute_if_gone",
             connector_name_or_empty(c));
        // The five-second guard of re-routing must not apply here.
        c->last_reroute = 0;
        connector_reroute_queue(c, 1);
    }
}

}  // extern "C"
