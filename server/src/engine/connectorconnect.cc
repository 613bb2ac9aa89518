// Connection set-up, closing, failure handling and hold.  See
// connectorconnect.h.
#include "engine/connectorconnect.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "base/xtime.h"
#include "engine/connectorlog.h"
#include "engine/connectorops.h"
#include "engine/connectorreader.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorreroute.h"
#include "engine/connectorresponse.h"
#include "engine/dlrreceipt.h"
#include "engine/proxy.h"
#include "engine/queue.h"
#include "model/dns.h"
#include "store/qe_db.h"

namespace {

using Hold = mutex_hold;

// Seconds to hold new connections after a session ends, used at the end of connector_disconnect; 0
// turns the hold off. Atomic because it is set and read without a lock.
std::atomic<int> g_refresh_sleep{0};

constexpr int kConnectTimeout = 60;   // seconds per address
constexpr int kResolveTimeout = 60;   // seconds per look-up
constexpr int kWaitForTenths = 300;   // the WAITFOR text
// Bounds the wait in connector_gentleclose: at 250 ms a round, at most 40 rounds.
constexpr int kGentleCloseMs = 10000;

const connector_hooks_t &hooks() { return *connector_hooks(); }

const char *str(const vbuf_t *v) { return v != nullptr ? vbuf_notnull(v) : ""; }

time_t now_secs() { return xgetsecs2("connector"); }

// Gives the count after the addition, so the caller compares the value its own increment produced
// and not one read later. Relaxed order is enough because the count publishes no other data.
int failedconnects_add(connectorchild_t *cc, int n) {
    return __atomic_add_fetch(&cc->failedconnects, n, __ATOMIC_RELAXED);
}

void failedconnects_reset(connectorchild_t *cc) {
    __atomic_store_n(&cc->failedconnects, 0, __ATOMIC_RELAXED);
}

// queuelock is taken because connector_connect2 and connector_clear_connect_qe exchange cc->qe
// under it. It covers the reading of the pointer only, so the result is null or the entry in hand
// at that moment.
QE *current_qe(connectorchild_t *cc) {
    Hold q(cc->queuelock);
    return cc->qe;
}

// Clearing the pointer makes a second call harmless: after a failed connect both
// connector_disconnect and connector_connect_ct may come here.
void release_domain(connectorchild_t *cc) {
    if (cc->domaininfo == nullptr) return;
    dns_domainrelease(cc->domaininfo);
    cc->domaininfo = nullptr;
}

// The stream is borrowed and given back at once, so the answer describes that moment only and
// gives the caller no hold on the stream.
bool stream_open(connectorchild_t *cc) {
    BUFF *fb = fd_fb_get_for_close(cc->FD);
    if (fb == nullptr) return false;
    fd_fb_release(cc->FD, fb);
    return true;
}

// One URL failover walk.
struct Attempt {
    connectorchild_t *cc;
    const char *localaddr;
    int localport;
    // Stays -1 until a host has answered; ct_make_connection judges the walk by this field, not by
    // what url_perform returns.
    int fd;
    // The errno of the last host that failed, as a positive number; 0 when no host was tried.
    int err;
    // The caller's buffers, not owned here, written only for the address that connected.
    vbuf_t *host;
    vbuf_t *port;
};

// Tries the addresses of the child's domain one after the other until one connects. Gives the
// descriptor, or a negative number: -1 without a domain, -2 when the last address has failed. The
// caller treats all negative results alike and adds no report of its own, so the cases that must
// be reported call connector_connect_error here.
int connect_domain(connectorthread_t *ct, Attempt &a) {
    connectorchild_t *cc = ct->cc;
    domaininfo_t *d = cc->domaininfo;
    if (d == nullptr) {
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 1, 1);
        return -1;
    }
    vbuf_owner name;
    vbuf_append(&name, d->domainname != nullptr ? d->domainname : "");
    int fd = -1;
    for (;;) {
        zav_ipaddr_t addr;
        // Leaves the loop when no address comes, be it for the time limit or a stop request. fd is
        // then -1 or the failed result of the previous address, so the function returns a negative
        // number either way.
        if (dns_lookup(d, &addr, kResolveTimeout, cc_stop_requested, cc) != 0) break;
        fd = tcp_make_connection_unblocked(&name, &d->port, a.localaddr, a.localport, &addr,
                                           kConnectTimeout, cc_stop_requested, cc);
        if (fd >= 0) {
            // Remembers which of the domain's addresses this session uses.
            ipaddr_copy(&cc->inaddr, &addr);
            break;
        }
        // 0 means the domain still has an address to offer, so the loop looks up again; anything
        // else means the whole domain has failed.
        if (dns_failedaddr(d, &addr) == 0) continue;
        // The retry time is copied out under the domain's lock so that the logging and the failure
        // handling below run without it.
        dns_domainlock(d);
        const int retry = d->retrytime;
        dns_domainunlock(d);
        CCLOG(cc, XLOG_DEBUG, "%s: %s Domain %s is dead, disabling for %d seconds\n",
              "ct_make_connection", cc->nameno, vbuf_tostring(&name), retry);
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_CONNECT, 1, 1);
        return -2;
    }
    if (fd >= 0) {
        vbuf_init(a.host);
        vbuf_appendbuf(a.host, &name);
        vbuf_init(a.port);
        vbuf_appendbuf(a.port, &d->port);
    }
    return fd;
}

// Dials through the modem hook, which leaves its outcome in the message field of cc->FD, where
// only 1 counts as connected. The stream is the one already in cc->FD, so the descriptor returned
// is not a new one.
int connect_modem(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s before connect\n", "ct_make_connection", cc->nameno);
    hooks().modem.modem_connect(cc, nullptr);
    int result;
    {
        mutex_guard l(&cc->FD->lock);
        result = cc->FD->message;
    }
    CCLOG(cc, XLOG_ERROR, "%s: %s modem %d\n", "ct_make_connection", cc->nameno, result);
    if (result != 1) return -1;
    BUFF *fb = fd_fb_get(cc->FD);
    const int fd = fb != nullptr ? fb->fd : -1;
    // Gives back the borrow only. The descriptor stays open inside cc->FD, and cc_new_connection
    // later recognises its number and keeps the stream.
    fd_fb_release(cc->FD, fb);
    return fd;
}

// Reads len bytes more into buf, in waits of under a second so that a
// pause request is seen in time.  step(fb, want, wait, &got) reads at most
// want bytes into buf before its wait (null: one look without waiting),
// sets got when bytes came, and returns -2 (closed), 1 (finished early) or
// 0 (read on).  The deadline restarts at the first data.  The bytes still
// missing, or -2 when the connection is closed.
template <class Step>
int read_interruptably(connectorchild_t *cc, vbuf_t *buf, int len, deadline_t *deadline, Step step) {
    // Tested before the null checks, so a request for nothing succeeds even without a child or
    // buffer.
    if (len <= 0) return 0;
    if (cc == nullptr || buf == nullptr) return -2;
    BUFF *fb = fd_fb_get(cc->FD);
    if (fb == nullptr) return -2;
    // The goal is a total length, because buf may already hold data: with 4 bytes in it and len 16
    // the loop runs until it holds 20, and the result is 20 less the length reached.
    const int target = vbuf_length(buf) + len;
    struct timeval initial = {0, 0};
    // Keeps the full time allowed, for the restart at the first data.
    if (deadline != nullptr) deadline_remains(deadline, &initial);
    bool first = true;
    int result = 0;
    while (vbuf_length(buf) < target) {
        struct timeval rem = {0, 0};
        // Running out of time is not an error here: the loop ends and the caller gets the number
        // of bytes still missing.
        if (deadline != nullptr && deadline_remains(deadline, &rem) < 0) break;
        deadline_t wait;
        if (deadline != nullptr) {
            // Cuts the wait into slices of at most a second: with 2.4 seconds left the step waits
            // 1 second, with 0.4 left it waits 400000 microseconds. Pause and stop requests are
            // looked at between the slices.
            if (rem.tv_sec >= 1)
                deadline_init_usecs(1, 0, &wait);
            else
                deadline_init_usecs(0, static_cast<int>(rem.tv_usec), &wait);
        }
        bool got = false;
        const int rc = step(fb, target - vbuf_length(buf), deadline != nullptr ? &wait : nullptr, &got);
        // The result is kept and the loop left, rather than returning here, so that the stream is
        // released below.
        if (rc == -2) {
            result = -2;
            break;
        }
        if (rc > 0) break;
        if (got) {
            // Done once per call. With 30 seconds allowed and the first bytes after 20, the rest
            // gets 30 seconds from then on; later bytes do not extend it, so a peer that sends
            // slowly cannot keep the call going without end.
            if (first && deadline != nullptr) {
                deadline_init_usecs(static_cast<int>(initial.tv_sec), static_cast<int>(initial.tv_usec), deadline);
                first = false;
            }
            continue;
        }
        // Without a deadline the loop goes on while bytes are at hand and ends at the first look
        // that finds none.
        if (deadline == nullptr) break;
        // The pause point comes first: a refresh also makes the child look
        // terminating until it is released, and a paused read goes on with
        // the time it had left.
        struct timeval before = {0, 0};
        deadline_remains(deadline, &before);
        if (connector_checkrefresh(cc, CC_PAUSE_READER)) {
            deadline_init_usecs(static_cast<int>(std::max<long>(before.tv_sec, 0)), static_cast<int>(before.tv_usec),
                                deadline);
            continue;
        }
        // Looked at only after a slice that brought nothing, so bytes that are arriving are still
        // taken in before a stop ends the read.
        if (connector_shouldterminate(cc)) break;
    }
    fd_fb_release(cc->FD, fb);
    if (result == -2) return -2;
    return std::max(0, target - vbuf_length(buf));
}

}  // namespace

extern "C" {

void cc_log_event(int level, int event, connectorchild_t *cc, int ok, int code, const char *text) {
    connector_log_event(level, event, cc, ok ? 0x1 : 0, code, text);
}

void cc_log_connection(connectorchild_t *cc, int event, int incoming, int error, const char *address,
                       const char *port, const char *tlsversion) {
    connector_logpdu_connection(cc, event, incoming, error, address, port, tlsversion);
}

// Has the void pointer signature the look-up, connect and TLS calls take as their stop test, so
// that a child told to end does not have to sit out their time limits.
int cc_stop_requested(void *cc) {
    return connector_shouldterminate(static_cast<connectorchild_t *>(cc));
}

// Takes over a borrow from fd_fb_get_for_close: the caller must not release the stream afterwards.
// A null stream is ignored, so the result of that call can be passed on untested.
void cc_close_stream(connectorchild_t *cc, BUFF *borrowed) {
    if (cc == nullptr || borrowed == nullptr) return;
    fd_fb_close(cc->FD, borrowed);
}

void connector_set_refresh_sleep(int seconds) { g_refresh_sleep = seconds > 0 ? seconds : 0; }

// Starts a session on the child: puts the descriptor into cc->FD and resets what belongs to one
// session. With a negative fd, for protocols that connect per request, only the reset is done.
void cc_new_connection(connectorchild_t *cc, int fd) {
    if (cc == nullptr) return;
    connector_t *c = cc->connector;
    if (fd >= 0) {
        // A modem line keeps the stream it was opened with.
        BUFF *fb = fd_fb_get_for_close(cc->FD);
        const bool same = fb != nullptr && fb->fd == fd;
        fd_fb_release(cc->FD, fb);
        if (!same) fd_fb_create(cc->FD, fd);
    }
    {
        // Numbering starts again at the connector's first value for each session. The lock is
        // dropped before func_trninfo_init runs, so that function may take it itself.
        Hold h(cc->trnlock);
        cc->trn = c != nullptr ? c->first_trn : 0;
    }
    __atomic_store_n(&cc->unbindreceived, 0, __ATOMIC_RELAXED);
    if (c != nullptr && c->func_trninfo_init != nullptr) c->func_trninfo_init(cc);
}

// Tries one URL of the walk. All results go through the Attempt: descriptor, host and port on
// success, the error on failure. Each host that fails is logged here by itself, while the failure
// handling waits until ct_make_connection knows that none has connected.
int ct_make_connection_url(url_t *u, void *arg) {
    auto *a = static_cast<Attempt *>(arg);
    connectorchild_t *cc = a->cc;
    // Cleared so that a value left by an earlier call is not reported as this host's error; a
    // failure that sets none counts as ECONNREFUSED.
    errno = 0;
    int fd = tcp_make_connection_unblocked(&u->host, &u->port, a->localaddr, a->localport, nullptr,
                                           kConnectTimeout, cc_stop_requested, cc);
    if (fd < 0) {
        a->err = errno != 0 ? errno : ECONNREFUSED;
        // System errors are logged as negative numbers, here and in the other connect failures
        // that come from errno.
        cc_log_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -a->err, str(&u->host), str(&u->port),
                       nullptr);
        cc_log_event(XLOG_ERROR, CONNECTOR_EVENT_CONNECT, cc, 0, -a->err, str(&u->host));
        return -1;
    }
    a->fd = fd;
    vbuf_init(a->host);
    vbuf_appendbuf(a->host, &u->host);
    vbuf_init(a->port);
    vbuf_appendbuf(a->port, &u->port);
    return 0;
}

// Opens the transport in one of three ways: the modem hook, the addresses of a domain (CF0_MX), or
// the URLs of the connector or message. On success it records the peer and prepares the child for
// its first read. For a modem no host or port is filled in, so the peer is recorded as empty text.
// Any failure gives -1, with the failure handling already done as far as it applies.
int ct_make_connection(connectorthread_t *ct, url_t *url, vbuf_t *host, vbuf_t *port) {
    static const char *const kFn = "ct_make_connection";
    if (ct == nullptr || ct->cc == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    vbuf_init(port);
    // With a configured source port of 5000, instance 0 keeps 5000 and instance 2 gets 5002 below;
    // a port of 0 is not shifted.
    Attempt a{cc, connector_option_get(c, ZRP_KEY_TCPSOURCEIP),
              connector_option_getint(c, ZRP_KEY_TCPSOURCEPORT, 0), -1, 0, host, port};
    // Instances use consecutive source ports.
    if (a.localport > 0 && cc->instance > 0) a.localport += cc->instance;
    int fd;
    if (c->conntype == CONNECTOR_CONNTYPE_MODEM) {
        fd = connect_modem(ct);
        if (fd < 0) {
            const int err = errno != 0 ? errno : EIO;
            // Must come before current_qe below: a login message is freed here, and the error call
            // then sees null instead of a freed entry. An ordinary message stays in hand and is
            // passed on. The URL branch keeps the same order.
            connector_clear_connect_qe(cc);
            cc_log_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -err, c->modem, nullptr, nullptr);
            connector_connect_error(cc, current_qe(cc), CONNECTOR_EVENT_CONNECT, 0, err);
            return -1;
        }
    } else if ((ct->connector_flags[0] & CF0_MX) != 0) {
        // Failures there are reported already, or (a look-up that gave
        // nothing) not reported at all.
        fd = connect_domain(ct, a);
        if (fd < 0) return -1;
    } else {
        url_perform(url, ct_make_connection_url, &a);
        fd = a.fd;
        if (fd < 0) {
            // err is still 0 when no host was tried at all, and the failure handling needs a
            // status other than 0, since connector_mark_fail ignores that one.
            const int err = a.err != 0 ? a.err : ECONNREFUSED;
            connector_clear_connect_qe(cc);
            connector_connect_error(cc, current_qe(cc), CONNECTOR_EVENT_CONNECT, 0, err);
            return -1;
        }
    }
    {
        // The copies are made before userlock is taken. connector_disconnect takes these fields
        // out under the same lock, so each string has one owner at a time.
        char *h = xstrdup(str(host));
        char *p = xstrdup(str(port));
        Hold u(cc->userlock);
        oqa_free(cc->remoteip);
        oqa_free(cc->remoteport);
        cc->remoteip = h;
        cc->remoteport = p;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Connected with fd %d to %s:%s\n", kFn, cc->nameno, fd, str(host),
          str(port));
    // Arms connector_readok. The failure count is reset only when something has been read, so a
    // peer that accepts connections and drops them at once still reaches the limit of failed
    // connects.
    cc_setflags(cc, CCF_FIRST_READ);
    cc_log_event(XLOG_INFO, CONNECTOR_EVENT_CONNECT, cc, 1, 0, str(host));
    cc_windowsize_init(cc, (ct->connector_flags[1] & CF1_ADAPTIVE_WINDOW) != 0 ? 2 : 0);
    return fd;
}

// Takes the child from any state to connected: waits out an error pause, closes an old stream,
// connects, installs the stream, then does TLS, the WAITFOR text and the login, in that order.
// Gives 0 when all of it succeeded and -1 otherwise. qe is the message the connection is made for,
// may be null, and is used for the login and for failure reports.
int connector_connect2(connectorthread_t *ct, url_t *url, QE *qe) {
    static const char *const kFn = "connector_connect2";
    if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter state 0x%02x\n", kFn, cc->nameno,
          static_cast<unsigned>(cc_getstate(cc)));
    vbuf_t host, port, tls;
    vbuf_init0(&host);
    vbuf_init0(&port);
    vbuf_init0(&tls);
    int fd = -1;
    int rc = -1;
    const bool have_host = url != nullptr && vbuf_length(&url->host) > 0;
    const bool have_domain = cc->domaininfo != nullptr && cc->domaininfo->domainname != nullptr &&
                             cc->domaininfo->domainname[0] != '\0';
    // fd stays -1 on this path, so TLS and the connection log are skipped, but the child still
    // becomes connected and the login function still runs.
    if (!have_host && !have_domain && c->conntype != CONNECTOR_CONNTYPE_MODEM) {
        // Protocols such as HTTP connect per request.
        CCLOG(cc, XLOG_DEBUG, "%s: %s no host defined, returning ok anyway\n", kFn, cc->nameno);
    } else {
        // While the pause set by connector_pause lasts, each call sleeps a second and fails, which
        // keeps a caller that tries again at once from spinning. When the time has come the state
        // goes back to idle and the attempt is made.
        if (cc_getstate(cc) == OQATHREADSTATE_ERROR) {
            if (now_secs() < cc->maxfailedtime) {
                xpause(1000);
                goto out;
            }
            cc_setstate(cc, OQATHREADSTATE_IDLE);
        }
        if (c->conntype != CONNECTOR_CONNTYPE_MODEM && stream_open(cc)) {
            // The message in hand stays the child's through the close.
            QE *keep;
            {
                // The message is hidden from cc->qe for the time of the close, so that nothing
                // connector_disconnect calls finds it there. The lock is let go in between and
                // taken again to put it back.
                Hold q(cc->queuelock);
                keep = cc->qe;
                cc->qe = nullptr;
            }
            connector_disconnect(cc);
            Hold q(cc->queuelock);
            cc->qe = keep;
        }
        cc_setlastop(cc, now_secs());
        cc->nsentmsgs = 0;
        // Registered before the attempt, and taken back when the connect or TLS fails.
        // connector_disconnect logs the end of a session only when it finds the registration.
        cc_register_instance(cc);
        cc_clearflags(cc, CCF_ABORT);
        // The setting is in tenths of a second: 15 gives a pause of 1500 ms. waitdelay below uses
        // the same unit.
        if (c->waitbeforeconnect > 0) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s pausing before connect %d ms\n", kFn, cc->nameno,
                  c->waitbeforeconnect * 100);
            xpause(c->waitbeforeconnect * 100);
        }
        fd = ct_make_connection(ct, url, &host, &port);
        if (fd < 0) {
            cc_unregister_instance(cc);
            goto out;
        }
    }
    // Must come before TLS, which works on the stream in cc->FD and not on the bare descriptor.
    cc_new_connection(cc, fd);
    if (c->sslinfo != nullptr && c->tls == 0 && fd >= 0) {
        if (!fd_ssl_new(cc->FD, c->sslinfo, 1, str(&host), &tls, cc_stop_requested, cc)) {
            cc_log_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 13, str(&host), str(&port), nullptr);
            connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, 13);
            cc_unregister_instance(cc);
            // The failure handling above may have closed the stream already; the getter then gives
            // null and nothing is closed twice.
            cc_close_stream(cc, fd_fb_get_for_close(cc->FD));
            goto out;
        }
    }
    if (fd >= 0)
        cc_log_connection(cc, CONNECTOR_EVENT_CONNECT, 0, 0, str(&host), str(&port),
                       vbuf_length(&tls) > 0 ? vbuf_tostring(&tls) : nullptr);
    if (c->waitdelay > 0) xpause(c->waitdelay * 100);
    if (c->waitfor != nullptr && c->waitfor[0] != '\0') {
        CCLOG(cc, XLOG_DEBUG, "%s: %s waiting for `%s'\n", kFn, cc->nameno, c->waitfor);
        deadline_t d;
        deadline_init(kWaitForTenths, &d);
        errno = 0;
        // Anything but 0 is a failure. errno was cleared before the call, so a wait that ends
        // without a system error is reported as ETIMEDOUT.
        const int w = hooks().modem.mwait_for_message(cc->FD, c->waitfor, &d);
        if (w != 0) {
            const int err = errno != 0 ? errno : ETIMEDOUT;
            cc_log_connection(cc, CONNECTOR_EVENT_CONNECT, 0, -err, str(&host), str(&port), nullptr);
            connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, err);
            CCLOG(cc, XLOG_ERROR, "%s: %s did not get `%s'\n", kFn, cc->nameno, c->waitfor);
            goto out;
        }
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s setstate connected, proxy state %d proxy flags 0x%02x\n", kFn,
          cc->nameno, cc_getproxystate(cc), static_cast<unsigned>(cc_getproxyflags(cc)));
    // The state is set before the login, so that the login function runs on a connected child. The
    // thread object keeps its own copy, which has to be set along with it.
    cc_setstate(cc, OQATHREADSTATE_CONNECTED);
    ct->state = OQATHREADSTATE_CONNECTED;
    // A child that was connecting for a proxy becomes connected here and then skips the login,
    // which is done only for a child whose proxy state is free.
    if (cc_getproxystate(cc) == PROXY_CONNECTING) cc_setproxystate(cc, PROXY_CONNECTED);
    if (c->func_login != nullptr && cc_getproxystate(cc) == PROXY_FREE) {
        const int login = c->func_login(ct, qe);
        // Called whether or not the login succeeded, and it may free the message. That is why the
        // error call below passes null and not qe.
        connector_clear_connect_qe(cc);
        if (login != 0) {
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, login);
            goto out;
        }
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s done\n", kFn, cc->nameno);
    rc = 0;
out:
    vbuf_freeptr(&host);
    vbuf_freeptr(&port);
    vbuf_freeptr(&tls);
    return rc;
}

// Connects to the connector's own URL with the message in hand. After a failure the domain is
// given up, so the next attempt does not start with the old one.
int connector_connect_ct(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return -1;
    const int rc = connector_connect2(ct, ct->cc->connector->full_url, current_qe(ct->cc));
    if (rc != 0) release_domain(ct->cc);
    return rc;
}

// The message's own URL goes before the connector's.
int connector_connectqe(connectorthread_t *ct, QE *qe) {
    if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return -1;
    url_t *url = qe != nullptr && qe->url != nullptr ? qe->url : ct->cc->connector->full_url;
    return connector_connect2(ct, url, qe);
}

// Connects without a message, so a failure is reported against none; a null url means the
// connector's.
int connector_connecturl(connectorthread_t *ct, url_t *url) {
    if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return -1;
    return connector_connect2(ct, url != nullptr ? url : ct->cc->connector->full_url, nullptr);
}

// For callers that have only the child: a thread object is made for the attempt and freed again,
// so what the attempt writes to it, such as its state, is lost.
int connector_connect(connectorchild_t *cc) {
    connectorthread_t *ct = connectorthread_create(cc);
    if (ct == nullptr) return -1;
    const int rc = connector_connect_ct(ct);
    connectorthread_free(ct);
    return rc;
}

// Ends the session on the child and leaves it idle: outstanding work is cleared and logged out
// first, then the stream is closed, and the domain is released last. It can be called for a child
// that is not connected; without a stream or registration the close and the log records are left
// out.
void connector_disconnect(connectorchild_t *cc) {
    static const char *const kFn = "connector_disconnect";
    if (cc == nullptr || cc->connector == nullptr) return;
    connector_t *c = cc->connector;
    const int pstate = cc_getproxystate(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s proxy state %d proxy flags 0x%02x cc state %d flags 0x%02x\n", kFn,
          cc->nameno, pstate, static_cast<unsigned>(cc_getproxyflags(cc)), cc_getstate(cc),
          static_cast<unsigned>(cc_getflags(cc)));
    connector_clearcurrent(cc, nullptr);
    // A bounce asked for this session's end (whoever ends it): the next
    // session does not start bounced.
    cc_clearflags(cc, CCF_ABORT | CCF_BOUNCE | CCF_CLOSE_AFTER_REPLIES | CCF_UNBINDING);
    // Marks a proxied child for the time of this close; the flag is removed once the domain is
    // released.
    if (pstate != PROXY_FREE) (void)cc_setproxyflag(cc, 0x100);
    BUFF *fb = fd_fb_get_for_close(cc->FD);
    connector_ccops_flush(cc);
    char *peer;
    char *oldport;
    char *systemid;
    {
        // The strings are taken out and the fields cleared in one hold, so another thread under
        // this lock never sees a freed pointer. The peer's address is freed only after the log
        // records that need it.
        Hold u(cc->userlock);
        systemid = cc->systemid;
        peer = cc->remoteip;
        oldport = cc->remoteport;
        cc->systemid = cc->remoteip = cc->remoteport = nullptr;
    }
    oqa_free(systemid);
    oqa_free(oldport);
    connector_logout(cc);
    cc_setidle(cc);
    cc->nsentmsgs = 0;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s close fd %d\n", kFn, cc->nameno, fb != nullptr ? fb->fd : -1);
    if (fb != nullptr) {
        // A modem is hung up through its hook, and the borrowed stream is given back so that the
        // line can be used again. For the others cc_close_stream consumes the borrow.
        if (c->conntype == CONNECTOR_CONNTYPE_MODEM) {
            hooks().modem.modem_disconnect(cc, 0);
            fd_fb_release(cc->FD, fb);
        } else {
            cc_close_stream(cc, fb);
        }
    }
    dlr_clear_unmatched(cc);
    // The unregistering stands first in the test so that it happens for every protocol; only the
    // logging depends on the rest. A second close finds no registration and logs nothing.
    if (cc_unregister_instance(cc) && c->protocol != PROTOCOL_EBE) {
        cc_log_connection(cc, CONNECTOR_EVENT_DISCONNECT, c->type == CONNECTOR_TYPE_INCOMING, 0, peer, nullptr,
                          nullptr);
        cc_log_event(XLOG_INFO, CONNECTOR_EVENT_DISCONNECT, cc, 1, 0, peer);
    }
    oqa_free(peer);
    release_domain(cc);
    cc_clearproxyflag(cc, 0x100);
    const int rs = g_refresh_sleep.load();
    // Applies to incoming connectors and to outgoing ones with a fixed source port, whose local
    // port may still be occupied by the socket just closed. The hold is set on the connector, so
    // it covers its other instances too.
    if (rs > 0 && (c->type == CONNECTOR_TYPE_INCOMING ||
                   (c->type == CONNECTOR_TYPE_OUTGOING && connector_option_getint(c, ZRP_KEY_TCPSOURCEPORT, 0) > 0))) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s delaying new connections %d seconds, waiting for sockets to close\n",
              kFn, cc->nameno, rs);
        const time_t until = now_secs() + rs;
        Hold h(c->reroutelock);
        if (c->holduntil.tv_sec < until) {
            c->holduntil.tv_sec = until;
            c->holduntil.tv_usec = 0;
        }
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s done\n", kFn, cc->nameno);
}

// Lets the session run out before closing it: asks for the end, waits up to 10 seconds for the
// child to be idle, ends the reader and disconnects. It joins the reader, so it must not run on
// the reader's own thread; connector_handle_failed checks for that before coming here.
void connector_gentleclose(connectorchild_t *cc) {
    static const char *const kFn = "connector_gentleclose";
    if (cc == nullptr) return;
    int reader = cc_getreaderstate(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter readerstate %d\n", kFn, cc->nameno, reader);
    if (reader != OQATHREADSTATE_DEAD) {
        cc_setflags(cc, CCF_ABORT);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s before pause-loop\n", kFn, cc->nameno);
        for (int waited = 0; !cc_isidle(cc) && waited < kGentleCloseMs; waited += 250) {
            reader = cc_getreaderstate(cc);
            CCLOG(cc, XLOG_DEBUG2, "%s: %s state %d reader state %d\n", kFn, cc->nameno,
                  cc_getstate(cc), reader);
            if (reader == OQATHREADSTATE_DEAD) break;
            // Honours a pause request during the wait. Time spent paused is not counted in waited,
            // so the whole wait can last longer than 10 seconds.
            connector_checkrefresh(cc, CC_PAUSE_WRITER);
            xpause(250);
        }
        // The reader must have ended before connector_disconnect closes the stream it reads from.
        cc_closereader(cc);
        CCLOG(cc, XLOG_DEBUG, "%s: %s reader joined\n", kFn, cc->nameno);
    }
    connector_disconnect(cc);
}

// Reports a failure at level 0, that of the connection. On the reader thread the failure is only
// recorded, without the caller's flags, and the writer handles it in connector_reader_has_failed.
void connector_connect_error(connectorchild_t *cc, QE *qe, int event, int flags, int status) {
    if (cc == nullptr) return;
    if (cc_is_reader_thread(cc)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s oops, called from a read thread! Marking it...\n",
              "connector_connect_error", cc->nameno);
        connector_mark_fail(cc, qe, 0, event, status);
        return;
    }
    connector_update_and_fail(cc, qe, 0, event, flags, status);
}

// For a failure that hits several messages at once: the retry values are worked out once and the
// failure is handled once, so ten messages on one broken connection count as one failed connect.
// Each message goes through retryornotbusy by itself; null entries are skipped.
void connector_connect_error_list(connectorchild_t *cc, pbuf_t *list, int event, int flags,
                                  int status) {
    if (cc == nullptr) return;
    connector_update_retries(cc, 0, event, status);
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *qe = static_cast<QE *>(pbuf_getat(list, i));
        if (qe != nullptr) retryornotbusy(qe, cc);
    }
    connector_handle_failed(cc, event, flags, status);
}

// Decides what a failure does to the session. A reader only records it, an error limit not yet
// reached leaves the session open, and a proxied child is left to the proxy code. Otherwise the
// session is closed, and an outgoing connector may also be paused or, after too many failures,
// have its queue rerouted. The retry values must have been updated before the call.
void connector_handle_failed(connectorchild_t *cc, int event, int flags, int status) {
    static const char *const kFn = "connector_handle_failed";
    if (cc == nullptr || cc->connector == nullptr) return;
    connector_t *c = cc->connector;
    const int pstate = cc_getproxystate(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s event %d flags 0x%02x rc %d proxy state %d proxy flags 0x%02x\n",
          kFn, cc->nameno, event, static_cast<unsigned>(flags), status, pstate,
          static_cast<unsigned>(cc_getproxyflags(cc)));
    if (cc_is_reader_thread(cc)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s oops, called from a read thread! Marking it...\n", kFn,
              cc->nameno);
        // The level of the failure the retry values were just worked out
        // for: a session the peer dropped (message level) must not come
        // back to the writer as a failed connection.
        cc_retryvalues_t v;
        cc_getretryvalues(cc, &v);
        connector_mark_fail(cc, nullptr, v.lastlevel > 0 ? v.lastlevel : 0, event, status);
        return;
    }
    if (event != CONNECTOR_EVENT_SEND && event != CONNECTOR_EVENT_RECEIVE)
        cc_log_event(XLOG_ERROR, event, cc, 0, status,
                  cc->domaininfo != nullptr ? cc->domaininfo->domainname : nullptr);
    // A filter that says no ends the handling here: the session stays open and no failed connect
    // is counted.
    if (cc->error_limit != nullptr && !error_filter(cc->error_limit, now_secs())) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s error limit not reached\n", kFn, cc->nameno);
        return;
    }
    if (pstate != PROXY_FREE) {
        (void)proxy_disconnect_me(cc);
        return;
    }
    connector_gentleclose(cc);
    // Only outgoing connectors have a next attempt to delay; for the others the close is all there
    // is to do.
    if (c->type != CONNECTOR_TYPE_OUTGOING) return;
    cc_retryvalues_t v;
    cc_getretryvalues(cc, &v);
    const int retryflags = v.retryflags;
    if ((retryflags & 2) != 0 && cc->domaininfo != nullptr) {
        char addr[128];
        CCLOG(cc, XLOG_DEBUG, "%s: %s failing domain %s address %s\n", kFn, cc->nameno,
              cc->domaininfo->domainname, ipaddr_name(&cc->inaddr, addr, sizeof addr, 1));
        dns_failedaddr(cc->domaininfo, &cc->inaddr);
    }
    // Bit 4 of the retry flags makes the failure count as a failed connect; the caller can prevent
    // that with flag 0x2000000. Without the count there is no pause either.
    if ((retryflags & 4) == 0 || (flags & 0x2000000) != 0) return;
    const int n = failedconnects_add(cc, 1);
    CCLOG(cc, XLOG_DEBUG, "%s: %s failedconnects %d currmaxfailedconnects %d\n", kFn, cc->nameno, n,
          v.maxfailedconnects);
    cc_setstate(cc, OQATHREADSTATE_ERROR);
    // With a limit of 3 the first two failures pause for the retry time and the third goes to
    // connector_handle_maxfailed. A limit below 1 means the count is never acted on.
    if (v.maxfailedconnects < 1 || n < v.maxfailedconnects) {
        connector_pause(cc, v.retrytime);
    } else {
        connector_handle_maxfailed(cc);
    }
}

// Called when the limit of failed connects is reached: gives the queue a chance to go elsewhere
// and starts the long sleep. The count goes back to 0 first, so after the sleep a full series of
// attempts is allowed again.
void connector_handle_maxfailed(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return;
    failedconnects_reset(cc);
    connector_disconnect(cc);
    // Has to follow connector_disconnect, which makes the child idle; the error state is what
    // makes connector_connect2 wait for the end of the pause.
    cc_setstate(cc, OQATHREADSTATE_ERROR);
    cc_retryvalues_t v;
    cc_getretryvalues(cc, &v);
    char reason[96];
    snprintf(reason, sizeof reason, "maxfailedconnects reached, sleeping for %d seconds", v.maxfailedsleep);
    cc_log_event(XLOG_ERROR, CONNECTOR_EVENT_MAXFAIL, cc, 0, 0, reason);
    connector_reroute_queue(cc->connector, 0);
    connector_pause(cc, v.maxfailedsleep);
}

// Sets two limits: the child's own maxfailedtime, which is overwritten, and the connector's
// holduntil, which all its instances share and which only moves forward. At time 1000 a pause of
// 30 gives 1030; if another instance has already set 1060, the connector keeps 1060.
void connector_pause(connectorchild_t *cc, int seconds) {
    if (cc == nullptr || cc->connector == nullptr) return;
    connector_t *c = cc->connector;
    const time_t until = now_secs() + seconds;
    cc->maxfailedtime = until;
    Hold h(c->reroutelock);
    if (c->holduntil.tv_sec < until) {
        c->holduntil.tv_sec = until;
        c->holduntil.tv_usec = 0;
    }
}

// Gives 1 while the connector is held, after sleeping for at most a second, so the caller is
// expected to ask again; that way pause requests are seen during a long hold. Gives 0 once the
// hold is over, with the error state cleared. now may be null for the current time.
int connector_blocked(connectorchild_t *cc, const struct timeval *now) {
    if (cc == nullptr || cc->connector == nullptr) return 0;
    connector_t *c = cc->connector;
    connector_checkrefresh(cc, CC_PAUSE_WRITER);
    struct timeval at;
    if (now != nullptr) {
        at = *now;
    } else {
        time_t s;
        long us;
        xgettime2(&s, &us);
        at.tv_sec = s;
        at.tv_usec = static_cast<suseconds_t>(us);
    }
    struct timeval left;
    {
        Hold h(c->reroutelock);
        tv_diff(&at, &c->holduntil, &left);
    }
    // A hold that ends exactly now counts as over, as does a holduntil in the past.
    if (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_usec <= 0)) {
        if (cc_getstate(cc) == OQATHREADSTATE_ERROR) cc_setstate(cc, OQATHREADSTATE_IDLE);
        cc_clear_error(cc);
        return 0;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Holding for %ld.%06ld more seconds.\n", "connector_blocked",
          cc->nameno, static_cast<long>(left.tv_sec), static_cast<long>(left.tv_usec));
    // 2.5 seconds left sleeps 1000 ms and 0.25 seconds sleeps 250 ms. Less than a millisecond
    // would round down to 0, so it is raised to 1 to keep the caller from spinning.
    const long ms = left.tv_sec >= 1 ? 1000 : std::max(1L, static_cast<long>(left.tv_usec) / 1000);
    xpause(static_cast<int>(ms));
    return 1;
}

// Leaves a failure for the writer to handle. There is room for one: a later failure replaces one
// not yet fetched. Status 0 is no failure and is not recorded.
void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, int event, int status) {
    if (cc == nullptr || status == 0) return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s delayed failure event %d status %d qe `%s'\n", "connector_mark_fail",
          cc->nameno, event, status, qe != nullptr ? qe_id_s(qe) : "");
    // One hold for the record and its flag: the writer copies both under it.
    Hold h(cc->threadlock);
    cc->failedlevel = level;
    cc->failedevent = static_cast<connector_event_t>(event);
    cc->failedflags = 0;
    cc->failedstatus = status;
    cc->failedqe = qe;
    cc->flags |= CCF_FAILED;
}

// Tells whether a failure was marked and drops it without handling: both the child's flag and the
// thread's copy are cleared, so connector_reader_has_failed finds nothing afterwards. The test
// looks only at the copy in ct->cc_flags.
int ct_isfailed(connectorthread_t *ct) {
    if (ct == nullptr || (ct->cc_flags & CCF_FAILED) == 0) return 0;
    cc_clearflags(ct->cc, CCF_FAILED);
    ct->cc_flags &= ~CCF_FAILED;
    return CCF_FAILED;
}

// Handles a failure the reader has recorded, and gives 1 if there was one. The thread's copy of
// the flags is a cheap first test without a lock.
int connector_reader_has_failed(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr || (ct->cc_flags & CCF_FAILED) == 0) return 0;
    connectorchild_t *cc = ct->cc;
    ct->cc_flags &= ~CCF_FAILED;
    QE *qe;
    int level, event, flags, status;
    {
        Hold h(cc->threadlock);
        // The copy may be out of date, so the flag itself is tested again under the lock. Clearing
        // it in the same hold makes sure that one record is handled only once.
        if ((cc->flags & CCF_FAILED) == 0) return 0;
        cc->flags &= ~CCF_FAILED;
        qe = cc->failedqe;
        level = cc->failedlevel;
        event = cc->failedevent;
        flags = cc->failedflags;
        status = cc->failedstatus;
        cc->failedqe = nullptr;
        cc->failedstatus = 0;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s event=%d, status=%d\n", "connector_reader_has_failed", cc->nameno,
          event, status);
    // Runs on local copies after threadlock is released, because the handling closes the session
    // and can record or clear flags itself.
    connector_update_and_fail(cc, qe, level, event, flags, status);
    return 1;
}

// Resets the count of failed connects at the first read after a connect; later reads find the flag
// gone and change nothing. The result is 0 in every case.
int connector_readok(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    {
        Hold h(cc->threadlock);
        if ((cc->flags & CCF_FIRST_READ) == 0) return 0;
        cc->flags &= ~CCF_FIRST_READ;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s\n", "connector_readok", cc->nameno);
    failedconnects_reset(cc);
    return 0;
}

// Frees the message in hand if it is of the login or raw type, and leaves any other where it is.
// Pointers to it taken earlier are invalid afterwards, so callers fetch the current message anew
// or pass null.
void connector_clear_connect_qe(connectorchild_t *cc) {
    if (cc == nullptr) return;
    if (!qe_db_queue_internally()) return;
    QE *qe;
    int type = 0;
    {
        Hold q(cc->queuelock);
        qe = cc->qe;
        if (qe == nullptr) return;
        type = qe_option_getint(qe, ZRP_KEY_MSGTYPE, 0);
        if (type != ZRP_MSGTYPE_LOGIN && type != ZRP_MSGTYPE_RAW) return;
        // Taken out of cc->qe under the lock and freed after it, so a thread that reads cc->qe
        // never gets the freed entry.
        cc->qe = nullptr;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s clear qe %s with msgtype %d\n", "connector_clear_connect_qe",
          cc->nameno, qe_id_s(qe), type);
    // The login has used it and nothing else holds it: it is not retried,
    // and it is never stored.
    qe_free(qe);
}

// Reads until len more bytes are in buf. The result is 0 when all have come, the number missing
// after a time-out or stop, and -2 when the connection is closed; what was read before that stays
// in buf.
int cc_interruptable_read(connectorchild_t *cc, vbuf_t *buf, int len, deadline_t *deadline) {
    return read_interruptably(cc, buf, len, deadline, [buf](BUFF *fb, int want, const deadline_t *wait, bool *got) {
        char tmp[1024];
        // Each read takes what the descriptor holds into the stream's
        // buffer, so that a header, its body and the operations behind them
        // cost one read rather than one each; later calls take them from
        // the buffer first.
        const int rc = xbreadt(fb, tmp, std::min(static_cast<int>(sizeof tmp), want), wait);
        // A piece is at most 1024 bytes, so 3000 bytes take at least three rounds, the last for no
        // more than 952.
        if (rc == -2) return -2;
        if (rc <= 0) return 0;
        vbuf_append2(buf, tmp, rc);
        *got = true;
        return 0;
    });
}

// Like cc_interruptable_read, but ends early at the stop byte. A positive result can therefore
// mean that the byte was met or that time ran out; the caller has to tell from what is in buf.
int cc_interruptable_read_until(connectorchild_t *cc, vbuf_t *buf, int len, int stop, deadline_t *deadline) {
    return read_interruptably(cc, buf, len, deadline,
                              [buf, stop](BUFF *fb, int want, const deadline_t *wait, bool *got) {
                                  int at_stop = 0;
                                  const int rc = xbread_before(fb, buf, want, stop, wait, &at_stop);
                                  if (rc == -2) return -2;
                                  *got = rc > 0;
                                  // 1 ends the loop at once, even when this step also brought
                                  // bytes.
                                  return at_stop ? 1 : 0;
                              });
}

}  // extern "C"
