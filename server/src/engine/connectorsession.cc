// The session loop.  See connectorsession.h.
#include "engine/connectorsession.h"

#include <algorithm>

#include "base/xtime.h"
#include "engine/connectorconnect.h"
#include "engine/connectorops.h"
#include "engine/connectorqueue.h"
#include "engine/connectorreader.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorreroute.h"
#include "engine/connectorresponse.h"
#include "engine/connectorsend.h"
#include "engine/connectorserver.h"
#include "engine/proxy.h"
#include "engine/qstats.h"
#include "model/dns.h"

namespace {

using Hold = mutex_hold;

constexpr int kIdleSurplusSecs = 5;
// Seconds an incoming session may take to log in once an instance has it
// (its first request has come whole by then); a lower IDLETIMEOUT wins.
// A session that has logged in has its IDLETIMEOUT.
constexpr int kLoginSecs = 10;
// From this window on a full window is waited on for several answers at
// once (connector_queue_message); a narrower one wakes at each answer.
constexpr int kBatchedWakeWindow = 16;

const connector_hooks_t &hooks() { return *connector_hooks(); }

bool forced_closed(const connectorthread_t *ct) {
    return (ct->connector_flags[1] & CF1_FORCED_CLOSED) != 0;
}

// The session is ending by an unbind: the peer's (read, answered or to be
// answered) or this side's own (written).  After an unbind a session
// carries nothing but the answers still owed, so no new request is taken
// or written on it; what waits stays queued for the next session.
bool unbinding(const connectorthread_t *ct) {
    return (ct->cc_flags & CCF_UNBINDING) != 0 || __atomic_load_n(&ct->cc->unbindreceived, __ATOMIC_RELAXED) != 0;
}

// The connector's hold time lies after the snapshot's now.
bool held(const connectorthread_t *ct, struct timeval *left) {
    connector_t *c = ct->cc->connector;
    struct timeval until;
    {
        Hold h(c->reroutelock);
        until = c->holduntil;
    }
    if (tv_compare(&until, &ct->now) <= 0) return false;
    if (left != nullptr) tv_diff(&ct->now, &until, left);
    return true;
}

void log_states(connectorthread_t *ct, const char *fn) {
    CCLOG(ct->cc, XLOG_DEBUG2, "%s: %s states %d/%d flags 0x%02x\n", fn, ct->cc->nameno, ct->state,
          ct->reader_state, static_cast<unsigned>(ct->cc_flags));
}

// Serves a protocol that has a loop of its own; false when the protocol
// uses the session loop here.
bool own_loop(connectorthread_t *ct, int *rc) {
    int (*serve)(connectorthread_t *) = nullptr;
    switch (ct->cc->connector->protocol) {
    case PROTOCOL_HTTP: serve = hooks().protocols.http_serve; break;
    case PROTOCOL_SMTP: serve = hooks().protocols.smtp_serve; break;
    case PROTOCOL_GSM: serve = hooks().protocols.gsm_serve; break;
    case PROTOCOL_EBE: serve = hooks().protocols.ebe_serve; break;
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
    case PROTOCOL_MM7:
    case PROTOCOL_PAP:
    case PROTOCOL_CMGPAP: serve = hooks().protocols.mms_serve; break;
    case PROTOCOL_DLL: serve = hooks().protocols.dll_serve; break;
    case PROTOCOL_ROUTE:
        *rc = router_serve(ct);
        return true;
    default: return false;
    }
    *rc = serve(ct);
    return true;
}

// ct_early_exit without the terminate test, for a pass that has just made
// it (it asks the stream, which costs a system call).
bool surplus_or_idle_exit(connectorthread_t *ct, int idle) {
    static const char *const kFn = "ct_early_exit";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const bool surplus = cc->instance >= c->instances;
    const bool work = ct->opssent > 0 || ct->pending_messages > 0 || ct->pending_replies > 0;
    if (surplus && !work && ct->now.tv_sec - cc_getlastop(cc) > kIdleSurplusSecs) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s max %d instances, closing down an idle instance\n", kFn,
              cc->nameno, c->instances);
        return true;
    }
    if (!idle) return false;
    if (surplus) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s max %d instances, closing down\n", kFn, cc->nameno, c->instances);
        return true;
    }
    if (c->type == CONNECTOR_TYPE_INCOMING && !(work && thread_state_running(ct->reader_state))) return true;
    return false;
}

void session_end(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const int pstate = cc_getproxystate(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s terminating with states %d/%d flags 0x%02x proxy_state %d\n",
          "connector_sms_serve", cc->nameno, cc_getstate(cc), cc_getreaderstate(cc),
          static_cast<unsigned>(cc_getflags(cc)), pstate);
    cc_closereader(cc);
    if (c->type == CONNECTOR_TYPE_INCOMING && c->conntype == CONNECTOR_CONNTYPE_MODEM) {
        hooks().modem.modem_disconnect(cc, 1);
    } else {
        connector_disconnect(cc);
    }
    (void)proxy_disconnect_me(cc);
    cc_clearproxyflag(cc, 0x180);
    cc_clearflags(cc, CCF_ABORT);
    cc_setproxystate(cc, PROXY_FREE);
    connector_clearcurrent(cc, nullptr);
}

}  // namespace

extern "C" {

int connector_sms_serve(connectorthread_t *ct) {
    static const char *const kFn = "connector_sms_serve";
    if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (c->delayfirstmessage > 0) {
        Hold h(c->reroutelock);
        c->holduntil.tv_sec = cc_getlastop(cc) + c->delayfirstmessage;
        c->holduntil.tv_usec = 0;
    }
    int rc = 0;
    if (own_loop(ct, &rc)) return rc;
    ct->flags = 2;
    bool first = true;
    time_t stats_at = 0;
    time_t alive_seen = 0;
    for (;;) {
        if (first && c->type == CONNECTOR_TYPE_INCOMING && c->proxies != nullptr) {
            if (!connector_getproxyinstance(cc)) break;
            proxy_printslave(cc, kFn, "successfully connected to proxy instance");
        }
        first = false;
        ct_update(ct);
        if (ct_is_terminating_lazy(ct) || (ct->cc_flags & CCF_ABORT) != 0) break;
        if (connectorchild_logcheck(cc, XLOG_DEBUG2)) {
            time_t alive;
            {
                Hold h(cc->threadlock);
                alive = cc->reader_alive_at;
            }
            if (alive != 0 && alive != alive_seen) {
                CCLOG(cc, XLOG_DEBUG2, "%s: %s reader alive %ld seconds ago\n", kFn, cc->nameno,
                      static_cast<long>(ct->now.tv_sec - alive));
                alive_seen = alive;
            }
        }
        if (connector_reader_has_failed(ct)) continue;
        if (ct->now.tv_sec != stats_at) {
            stats_at = ct->now.tv_sec;
            qstats_check(c->qstats, stats_at);
            qstats_check(cc->qstats, stats_at);
        }
        if ((ct->cc_flags & CCF_PAUSE_WRITER) != 0) ct_checkrefresh(ct, CC_PAUSE_WRITER);
        connector_start_reader(ct);
        const int idle = connector_state_bound_or_connected(ct->state) ? 0 : 1;
        if (surplus_or_idle_exit(ct, idle)) break;
        if (idle && thread_state_running(ct->reader_state)) break;
        int brk = 0;
        if (connector_disconnect_if_needed(ct, &brk)) {
            if (brk) break;
            continue;
        }
        if (connector_handle_expired(ct) || connector_maxfailsleep(ct)) continue;
        brk = 0;
        if (connector_connect_if_needed(ct, idle, &brk)) {
            if (brk) break;
            continue;
        }
        connector_send_replies(ct);
        int cont = 0;
        connector_queue_message(ct, &cont);
        if (cont) continue;
        brk = 0;
        connector_send_all_messages(ct, &brk);
        if (brk) break;
        if (ct->state == OQATHREADSTATE_DEAD) {
            CCLOG(cc, XLOG_ERROR, "%s: %s thread died\n", kFn, cc->nameno);
            break;
        }
        check_pollreceive(ct, 0, nullptr);
        ct_keepalive(ct);
        log_states(ct, kFn);
    }
    session_end(ct);
    return 0;
}

int ct_update_for_outgoing(connectorthread_t *ct, int *brk, int *cont) {
    if (brk != nullptr) *brk = 0;
    if (cont != nullptr) *cont = 0;
    if (ct == nullptr || ct->cc == nullptr) return 0;
    ct_update(ct);
    if (ct_early_exit(ct, connector_state_bound_or_connected(ct->state) ? 0 : 1)) {
        if (brk != nullptr) *brk = 1;
        return 0;
    }
    connector_checktimeout(ct);
    if (connector_blocked(ct->cc, &ct->now) && cont != nullptr) *cont = 1;
    return 0;
}

int ct_update_for_incoming(connectorthread_t *ct, int *brk, int *cont) {
    if (brk != nullptr) *brk = 0;
    if (cont != nullptr) *cont = 0;
    if (ct == nullptr || ct->cc == nullptr) return 0;
    ct_update(ct);
    if (ct_is_terminating(ct) || connector_timedout(ct) ||
        (ct->cc_flags & CCF_CLOSE_AFTER_REPLIES) != 0) {
        if (brk != nullptr) *brk = 1;
        return 0;
    }
    if (connector_blocked(ct->cc, &ct->now) && cont != nullptr) *cont = 1;
    return 0;
}

int ct_early_exit(connectorthread_t *ct, int idle) {
    if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return 1;
    if (ct_is_terminating(ct)) return 1;
    return surplus_or_idle_exit(ct, idle) ? 1 : 0;
}

int connector_should_disconnect(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if ((ct->cc_flags & (CCF_WRITER_PAUSED | CCF_READER_PAUSED | CCF_REFRESH_LOCKED)) != 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s state 0x%02x reader state 0x%02x flags 0x%02x => don't disconnect\n",
              "connector_should_disconnect", cc->nameno, static_cast<unsigned>(ct->state),
              static_cast<unsigned>(ct->reader_state), static_cast<unsigned>(ct->cc_flags));
        return 0;
    }
    if (!connector_state_bound_or_connected(ct->state)) return 0;
    if (ct->pending_messages > 0 || ct->opssent > 0 || ct->pending_replies > 0) return 0;
    if ((cc_getproxyflags(cc) & 0x100) != 0) return 1;
    return connector_timedout(ct);
}

int connector_disconnect_if_needed(connectorthread_t *ct, int *brk) {
    static const char *const kFn = "connector_disconnect_if_needed";
    if (ct == nullptr || ct->cc == nullptr) return 0;
    if (!connector_should_disconnect(ct)) return 0;
    if (connector_logout_outgoing(ct)) return 1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_DEBUG, "%s: %s disconnecting, idle timeout %d\n", kFn, cc->nameno, c->idletimeout);
    if (c->type == CONNECTOR_TYPE_INCOMING && ct->state == OQATHREADSTATE_CONNECTED) {
        cc_setreaderstate(cc, OQATHREADSTATE_IDLE);
        if (brk != nullptr) *brk = 1;
        return 1;
    }
    if (c->type == CONNECTOR_TYPE_OUTGOING ||
        (c->type == CONNECTOR_TYPE_INCOMING && c->conntype == CONNECTOR_CONNTYPE_TCP)) {
        const int before = cc_clearflags(cc, CCF_ABORT);
        connector_gentleclose(cc);
        if ((before & CCF_ABORT) == 0 && (cc_getflags(cc) & CCF_FIRST_READ) != 0) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s failedconnects=%d\n", kFn, cc->nameno,
                  __atomic_load_n(&cc->failedconnects, __ATOMIC_RELAXED));
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_SEND, 0, 1);
        }
        if ((cc_getproxyflags(cc) & 0x100) != 0) {
            if (brk != nullptr) *brk = 1;
            return 1;
        }
    } else {
        cc_setidle(cc);
    }
    cc_clearflags(cc, CCF_BOUNCE);
    return 1;
}

int connector_timedout(connectorthread_t *ct) {
    static const char *const kFn = "connector_timedout";
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if ((ct->cc_flags & CCF_ABORT) != 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s abort\n", kFn, cc->nameno);
        return 1;
    }
    if ((ct->cc_flags & CCF_BOUNCE) != 0 || forced_closed(ct)) return 1;
    if ((ct->cc_flags & CCF_LOGIN_PENDING) != 0 && c->type == CONNECTOR_TYPE_INCOMING) {
        const long since = static_cast<long>(ct->now.tv_sec - cc->admitted);
        if (since >= connector_login_secs(c)) {
            CCLOG(cc, XLOG_INFO, "%s: %s not logged in %ld seconds after it connected, closing\n", kFn, cc->nameno,
                  since);
            return 1;
        }
    }
    const long idle = static_cast<long>(ct->now.tv_sec - cc_getlastop(cc));
    if (c->idletimeout > 0 && idle >= c->idletimeout) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s timed out with idletimeout %d, has been %ld seconds\n", kFn,
              cc->nameno, c->idletimeout, idle);
        return 1;
    }
    int user_timeout = 0;
    vbuf_owner name;
    {
        Hold u(cc->userlock);
        if (cc->au != nullptr) {
            user_timeout = hooks().users.accessuser_idletimeout(cc->au);
            if (cc->username != nullptr) vbuf_append(&name, cc->username);
        }
    }
    const bool out = user_timeout > 0 && idle >= user_timeout;
    if (out)
        CCLOG(cc, XLOG_DEBUG, "%s: %s user %s timed out with idletimeout %d, has been %ld seconds\n",
              kFn, cc->nameno, vbuf_tostring(&name), user_timeout, idle);
    return out ? 1 : 0;
}

int connector_login_secs(const connector_t *c) {
    return c != nullptr && c->idletimeout > 0 && c->idletimeout < kLoginSecs ? c->idletimeout : kLoginSecs;
}

int connector_checktimeout(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return 0;
    // A GSM connector's line is its device, which its own loop polls and
    // sends through without operations of the pipeline: closed for being
    // idle it would only be opened and prepared again at the next pass.
    if (ct->cc->connector->protocol == PROTOCOL_GSM) return 0;
    if (!connector_state_bound_or_connected(ct->state) || !connector_timedout(ct)) return 0;
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s idle timeout\n", "connector_checktimeout", cc->nameno);
    if (cc->connector->func_logout != nullptr) cc->connector->func_logout(ct);
    connector_disconnect(cc);
    return 1;
}

int connector_logout_outgoing(connectorthread_t *ct) {
    static const char *const kFn = "connector_logout_outgoing";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const int pflags = cc_getproxyflags(cc);
    if (c->type != CONNECTOR_TYPE_OUTGOING || ct->state != OQATHREADSTATE_BOUND || (pflags & 0x80) != 0) return 0;
    // One unbind per session: once it is out, the session ends by its
    // answer, its expiry or a close, never by a second one.
    if ((ct->cc_flags & CCF_UNBINDING) != 0) return 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s logout\n", kFn, cc->nameno);
    if (c->func_logout == nullptr) {
        cc_setstate(cc, OQATHREADSTATE_CONNECTED);
        return 1;
    }
    int rc = 0;
    if ((pflags & 0x8) == 0) rc = c->func_logout(ct);
    CCLOG(cc, XLOG_DEBUG, "%s: %s after logout which returned %d, proxystate %d proxy flags 0x%02x\n",
          kFn, cc->nameno, rc, ct->proxy_state, static_cast<unsigned>(pflags));
    if (ct->proxy_state != PROXY_FREE) (void)cc_setproxyflag(cc, 0x80);
    if (rc == -2) {
        cc_setidle(cc);
    } else {
        cc_clearflags(cc, CCF_ABORT);
        // Until its answer ends the session, the session takes no more
        // messages (connector_queue_message).
        cc_setflags(cc, CCF_UNBINDING);
        ct->cc_flags |= CCF_UNBINDING;
    }
    return 1;
}

int connector_handle_expired(connectorthread_t *ct) {
    static const char *const kFn = "connector_handle_expired";
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", kFn, cc->nameno);
    const int n = connector_ccops_expired(ct);
    if (n <= 0 || ct->proxy_state != PROXY_FREE) return 0;
    // A response on the reader resets the count.
    const int expired = c->opsmaxexpired > 0 ? __atomic_add_fetch(&cc->nexpired, n, __ATOMIC_RELAXED) : 0;
    if ((c->opsmaxexpired == 0 || expired >= c->opsmaxexpired) &&
        (ct->connector_flags[2] & CF2_NO_DISCONNECT_ON_EXPIRE) == 0)
        connector_gentleclose(cc);
    if ((cc_getflags(cc) & CCF_FIRST_READ) != 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s failedconnects=%d\n", kFn, cc->nameno,
              __atomic_load_n(&cc->failedconnects, __ATOMIC_RELAXED));
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_SEND, 0, 2);
    }
    return 1;
}

int connector_maxfailsleep(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr || ct->state != OQATHREADSTATE_ERROR) return 0;
    connectorchild_t *cc = ct->cc;
    if (ct->now.tv_sec < cc->maxfailedtime) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s maxfailedtime %ld, now %ld (%ld seconds left)\n",
              "connector_maxfailsleep", cc->nameno, static_cast<long>(cc->maxfailedtime),
              static_cast<long>(ct->now.tv_sec), static_cast<long>(cc->maxfailedtime - ct->now.tv_sec));
        xpause(1000);
        return 1;
    }
    cc_clear_error(cc);
    cc_setstate(cc, OQATHREADSTATE_IDLE);
    ct->state = OQATHREADSTATE_IDLE;
    return 0;
}

int connector_should_connect_now(connectorthread_t *ct, QE **qe, domaininfo_t **domain) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (held(ct, nullptr)) return 0;
    if (cc->instance < c->persistent_instances && (ct->connector_flags[0] & CF0_STATIC) != 0) return 1;
    if (c->mode == 2) return 0;
    QE *found = ct_getqeorwait(ct, 0, domain);
    if (found != nullptr) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s found qe %s at %p\n", "connector_should_connect_now", cc->nameno,
              qe_id_s(found), static_cast<void *>(found));
        *qe = found;
        return 1;
    }
    if (ct->pending_messages > 0 || ct->pending_replies > 0) return 1;
    return check_pollreceive(ct, 1, nullptr);
}

int connector_connect_if_needed(connectorthread_t *ct, int idle, int *brk) {
    static const char *const kFn = "connector_connect_if_needed";
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (!idle || c->type != CONNECTOR_TYPE_OUTGOING || forced_closed(ct)) return 0;
    const int pflags = cc_getproxyflags(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter, proxy state %d proxy flags 0x%02x\n", kFn, cc->nameno,
          ct->proxy_state, static_cast<unsigned>(pflags));
    connector_clearcurrent(cc, nullptr);
    if ((pflags & 0x180) != 0 || (ct->cc_flags & CCF_ABORT) != 0) {
        cc_setproxystate(cc, PROXY_FREE);
        if (brk != nullptr) *brk = 1;
        CCLOG(cc, XLOG_DEBUG, "%s: %s we should disconnect\n", kFn, cc->nameno);
        return 1;
    }
    // A reader that outlived its session keeps the child out of use.
    if (cc_reader_running(cc)) {
        ct_waitfornext(ct);
        return 1;
    }
    // Nothing of a session is left: a partner whose pairing is over may
    // take the next one.
    proxy_partner_idle(cc);
    QE *qe = nullptr;
    domaininfo_t *domain = nullptr;
    if (ct->proxy_state == PROXY_FREE && !connector_should_connect_now(ct, &qe, &domain)) {
        // Nothing to send yet.  An idle session waits as one of the
        // queue's waiting sessions, so the first message queued wakes it
        // and it connects at once; a plain wait would sit out its second
        // with the message queued.
        if (held(ct, nullptr) || c->mode == 2) {
            ct_waitfornext(ct);
            return 1;
        }
        qe = ct_getqeorwait(ct, QMATCH_WAIT, &domain);
        if (qe == nullptr) return 1;
    }
    if (qe != nullptr) {
        {
            Hold q(cc->queuelock);
            cc->qe = qe;
        }
        CCLOG(cc, XLOG_DEBUG2, "%s: %s current qe %s at %p\n", kFn, cc->nameno, qe_id_s(qe),
              static_cast<void *>(qe));
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s connecting, state %d proxy state %d\n", kFn, cc->nameno, ct->state,
          ct->proxy_state);
    if (connector_usedomain(ct, domain) == 0) connector_connect_ct(ct);
    return 1;
}

int connector_usedomain(connectorthread_t *ct, domaininfo_t *domain) {
    if (ct == nullptr || ct->cc == nullptr) return 0;
    if ((ct->connector_flags[0] & CF0_MX) == 0) return 0;
    connectorchild_t *cc = ct->cc;
    if (domain != nullptr && domain != cc->domaininfo) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s switch domain to %s\n", "connector_usedomain", cc->nameno,
              domain->domainname);
        if (connector_isconnected(cc)) {
            if (cc->connector->func_logout != nullptr) cc->connector->func_logout(ct);
            connector_gentleclose(cc);
        }
        if (cc->domaininfo != nullptr) dns_domainrelease(cc->domaininfo);
        cc->domaininfo = domain;
        return 0;
    }
    if (domain == nullptr && cc->domaininfo == nullptr) {
        connector_failcurrent(cc);
        return -1;
    }
    return 0;
}

int connector_queue_message(connectorthread_t *ct, int *cont) {
    static const char *const kFn = "connector_queue_message";
    if (cont != nullptr) *cont = 0;
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const int pflags = cc_getproxyflags(cc);
    bool allowed = true;
    bool window_full = false;
    if ((ct->cc_flags & CCF_BOUNCE) != 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Shouldn't send anything, instance is bouncing.\n", kFn, cc->nameno);
        allowed = false;
    } else if (forced_closed(ct)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Shouldn't send anything, instance is forced closed.\n", kFn,
              cc->nameno);
        allowed = false;
    } else if (unbinding(ct)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s Shouldn't send anything, session is unbinding.\n", kFn, cc->nameno);
        allowed = false;
    } else if ((pflags & 0x8) == 0 && ct->pending_messages + ct->opssent >= ct->opsmaxpending) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s maxpending reached (pending %d, sent %d, max %d)\n", kFn,
              cc->nameno, ct->pending_messages, ct->opssent, ct->opsmaxpending);
        allowed = false;
        window_full = ct->pending_messages == 0;
    } else if (ct->state != OQATHREADSTATE_BOUND && ct->proxy_state != PROXY_CONNECTED &&
               ct->proxy_state != PROXY_SLAVE) {
        allowed = false;
    } else if (ct->proxy_state == PROXY_CONNECTED && (pflags & 0x40) != 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s waiting for login reply, not sending anything more now\n", kFn,
              cc->nameno);
        allowed = false;
    } else if (ct->proxy_state == PROXY_FREE) {
        const bool wrongbind = (c->type == CONNECTOR_TYPE_OUTGOING && ct->bindtype == BINDTYPE_RX) ||
                               (c->type == CONNECTOR_TYPE_INCOMING && ct->bindtype == BINDTYPE_TX);
        const bool hold = (ct->connector_flags[0] & CF0_HOLD) != 0;
        if (wrongbind || hold) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s return %d at %d bindtype %d hold %d\n", kFn, cc->nameno, 0,
                  __LINE__, ct->bindtype, hold ? 1 : 0);
            allowed = false;
        }
    }
    QE *qe = nullptr;
    domaininfo_t *domain = nullptr;
    if (allowed) {
        Hold q(cc->queuelock);
        qe = cc->qe;
        cc->qe = nullptr;
    }
    if (qe == nullptr) {
        struct timeval left;
        if (held(ct, &left)) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s Connector on hold for %ld.%06ld more seconds\n", kFn,
                  cc->nameno, static_cast<long>(left.tv_sec), static_cast<long>(left.tv_usec));
            allowed = false;
        }
        // A bound session that may take another message and has nothing
        // of its own left to write waits for messages alone: the answers
        // that come meanwhile need not wake it.  Any other wait (a full
        // window, operations to drain before a close) is woken by each
        // answer.  The mark is cleared before the next pass reads the
        // window, so an answer that pass does not see wakes it.
        const bool unwatched = allowed && ct->state == OQATHREADSTATE_BOUND && ct->proxy_state == PROXY_FREE &&
                               ct->pending_messages == 0 && ct->pending_replies == 0 &&
                               cc->instance < c->instances && (ct->cc_flags & CCF_ABORT) == 0;
        if (unwatched) __atomic_store_n(&cc->answers_unwatched, 1, __ATOMIC_SEQ_CST);
        // A wide window full of operations sent is waited on until an
        // eighth of it is free: one wake-up sends that many messages,
        // where waking at each answer would send one each time (and cost
        // the reader applying the answers a system call each).  Every
        // answer the pass's window did not count and that came before the
        // mark woke the session already; each after it compares what it
        // leaves outstanding, and the one that frees the eighth wakes it.
        const int wake_under = window_full && ct->opsmaxpending >= kBatchedWakeWindow
                                   ? ct->opsmaxpending - ct->opsmaxpending / 8 + 1
                                   : 0;
        if (wake_under > 0) __atomic_store_n(&cc->answers_wake_under, wake_under, __ATOMIC_SEQ_CST);
        qe = ct_getqeorwait(ct, allowed ? 0x1 : 0x1 | 0x80, &domain);
        if (unwatched) __atomic_store_n(&cc->answers_unwatched, 0, __ATOMIC_SEQ_CST);
        if (wake_under > 0) __atomic_store_n(&cc->answers_wake_under, 0, __ATOMIC_SEQ_CST);
        if (qe == nullptr) return 0;
    }
    if (connector_usedomain(ct, domain) != 0) {
        if (cont != nullptr) *cont = 1;
        return 0;
    }
    ct_send_qe(ct, qe);
    return 1;
}

int ct_send_qe(connectorthread_t *ct, QE *qe) {
    if (ct == nullptr || ct->cc == nullptr || qe == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    int event = CONNECTOR_EVENT_SEND;
    vbuf_owner errtext;
    const int rc = connector_send(ct, qe, &event, &errtext);
    if (rc != 0) {
        // PDUs handed in before the failure must not bring the message back
        // a second time (through a response, an expiry or the flush at
        // disconnect): only the retry decision below disposes of it.
        cc_takeback_qe(cc, qe);
        connector_retry_or_terminate(cc, qe, ZRP_SMSCOP_BEFORESEND, event, 0, rc,
                                     vbuf_length(&errtext) > 0 ? vbuf_tostring(&errtext) : nullptr);
        return rc;
    }
    vbuf_freeptr(&errtext);
    int before = ct->pending_messages;
    {
        Hold h(cc->pending_messages_lock);
        ct->pending_messages = pbuf_size(cc->pending_messages);
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s ct->pending_messages %d => %d\n", "ct_send_qe", cc->nameno, before,
          ct->pending_messages);
    cc->nsentmsgs++;
    return 0;
}

int connector_send_all_messages(connectorthread_t *ct, int *brk) {
    static const char *const kFn = "connector_send_all_messages";
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    // Nothing waiting (the count is refreshed whenever a message is handed
    // in): no lock at all on this pass.
    if (ct->pending_messages <= 0) return 0;
    // Requests parked for the window stay parked; the session's end gives
    // them back.
    if (unbinding(ct)) return 0;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", kFn, cc->nameno,
          static_cast<void *>(cc->opssent_lock));
    int sent;
    {
        Hold h(cc->opssent_lock);
        sent = pbuf_size(cc->opssent);
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter sent %d window size %d\n", kFn, cc->nameno, sent,
          ct->opsmaxoutstanding);
    if (sent >= ct->opsmaxoutstanding) return -1;
    const int room = ct->opsmaxoutstanding - sent;
    // The batch leaves its list under the list's lock and is written
    // without it: writing may take the outstanding list's lock, and the two
    // operation lists are never held together.
    pbuf_owner batch(room, 0, PBUF_FREE_NONE);
    {
        Hold h(cc->pending_messages_lock);
        while (pbuf_size(&batch) < room) {
            void *op = pbuf_extractfirst(cc->pending_messages);
            if (op == nullptr) break;
            pbuf_append(&batch, op);
        }
    }
    const int taken = pbuf_size(&batch);
    int close_after = 0, activity = 0;
    int left = taken > 0 ? connector_send_pendings(ct, &batch, &close_after, &activity, -1) : 0;
    if (left > 0) {
        // What was not written goes back in front, in its order: only this
        // thread takes from the list.
        Hold h(cc->pending_messages_lock);
        for (int i = pbuf_size(&batch) - 1; i >= 0; i--) {
            void *op = pbuf_getat(&batch, i);
            if (op != nullptr) pbuf_insert(cc->pending_messages, op);
        }
    }
    {
        Hold h(cc->pending_messages_lock);
        ct->pending_messages = pbuf_size(cc->pending_messages);
    }
    if (close_after && brk != nullptr) *brk = 1;
    return taken - std::max(left, 0);
}

int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg) {
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (c->func_pollreceive == nullptr || c->pollreceive == 0) return 0;
    if (ct->now.tv_sec - cc->lastpollreceive < c->pollreceive) return 0;
    if (checkonly) return 1;
    if (ct->state == OQATHREADSTATE_BOUND && !unbinding(ct)) {
        c->func_pollreceive(ct, arg);
        cc->lastpollreceive = ct->now.tv_sec;
    }
    return 1;
}

void ct_keepalive(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    if (ct->state != OQATHREADSTATE_BOUND || (ct->cc_flags & CCF_ABORT) != 0 || unbinding(ct)) return;
    if (c->func_keepalive == nullptr || c->keepalive == 0) return;
    if (cc->instance >= c->persistent_instances) return;
    if (ct->now.tv_sec - cc_getlastop(cc) < c->keepalive) return;
    if (ct_is_terminating(ct)) return;
    c->func_keepalive(ct);
    cc_setlastop(cc, ct->now.tv_sec);
}

}  // extern "C"
