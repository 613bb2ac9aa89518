// Pause points, refresh pause, closing of all sessions, shutdown and forced
// close.  See connectorrefresh.h.
#include "engine/connectorrefresh.h"

#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/xtime.h"
#include "engine/connectorreader.h"
#include "engine/connectorreroute.h"
#include "engine/connectorserver.h"
#include "engine/connectorstate.h"
#include "engine/csm.h"

namespace {

using Hold = mutex_hold;

constexpr int kPauseChecks = 45;
// How long one round of a pause holds the threads that did pause while it
// waits for the others.
constexpr int kPauseHoldMs = 1000;
constexpr int kReaderPolls = 300;
constexpr int kShutdownChecks = 60;
// How long the close of every session waits for sessions to answer what
// they have taken and end by themselves, and then for those it cut.
constexpr auto kGentleClose = std::chrono::seconds(5);
constexpr auto kCutClose = std::chrono::seconds(2);

std::atomic<int> g_pause_checks{kPauseChecks};
std::atomic<int> g_reader_polls{kReaderPolls};
std::atomic<int> g_shutdown_checks{kShutdownChecks};

const connector_hooks_t &hooks() { return *connector_hooks(); }

int request_bit(int who) {
    return who == CC_PAUSE_READER ? CCF_PAUSE_READER
           : who == CC_PAUSE_ROUTER ? CCF_PAUSE_ROUTER
                                    : CCF_PAUSE_WRITER;
}

int paused_bit(int who) {
    return who == CC_PAUSE_READER ? CCF_READER_PAUSED
           : who == CC_PAUSE_ROUTER ? CCF_ROUTER_PAUSED
                                    : CCF_WRITER_PAUSED;
}

const char *who_name(int who) {
    return who == CC_PAUSE_READER ? "reader" : who == CC_PAUSE_ROUTER ? "router" : "writer";
}

struct ChildView {
    int flags;
    int state;
    int reader;
    int router;
    int proxy;
    csm_t *csm;
};

ChildView view(connectorchild_t *cc) {
    Hold h(cc->threadlock);
    return {cc->flags, cc->threadstate, cc->readerthreadstate, cc->routerthreadstate,
            cc->proxy_state, cc->csm};
}

// Keeps a paused thread's outstanding operations from expiring because of
// the pause.
void extend_deadlines(connectorchild_t *cc) {
    connector_t *c = cc->connector;
    const time_t until = xgetsecs2("connector_checkrefresh") + (c != nullptr ? c->opsentexpires : 0) + 10;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s waiting for the opssent_lock at %p\n", "connector_checkrefresh",
          cc->nameno, static_cast<void *>(cc->opssent_lock));
    Hold h(cc->opssent_lock);
    for (int i = 0; i < pbuf_size(cc->opssent); i++) {
        auto *op = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
        if (op == nullptr || op->expires >= until) continue;
        op->expires = until;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s moving trn %d to expire at %ld\n", "connector_checkrefresh",
              cc->nameno, op->trn, static_cast<long>(until));
    }
}

// ---- pause gates ----------------------------------------------------------------

constexpr int kGateRequested = 0x1;
constexpr int kGatePaused = 0x2;
constexpr int kGateLocked = 0x4;   // the initiator holds its refreshlock
constexpr int kGateOrphaned = 0x8; // unregistered while locked

}  // namespace

struct connector_pausegate_t {
    std::string name;
    mutex_t *refreshlock = nullptr;
    int flags = 0;  // under g_gates
};

namespace {

std::mutex g_gates;
std::vector<connector_pausegate_t *> g_gate_list;  // under g_gates
std::vector<connector_pausegate_t *> g_gates_held; // of the running refresh

void gate_free(connector_pausegate_t *g) {
    mutex_destroy(g->refreshlock);
    delete g;
}

// ---- refresh serialisation ----------------------------------------------------------

std::mutex g_refresh;
std::atomic<bool> g_refresh_held{false};

// Asked between the looks of a refresh's close of every session.
std::atomic<int (*)(void)> g_close_cut{nullptr};

// While every session closes, no connector begins a new one.
void hold_sessions(int held) {
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c != nullptr) __atomic_store_n(&c->sessions_held, held, __ATOMIC_SEQ_CST);
    }
}

// At a stop: a client that connects from now on is refused at once, rather
// than let into the listen queue to be reset when the process ends with its
// request unread.  The sockets stay open (the instances poll them) until
// the connectors are freed.
void refuse_connections() {
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr || c->type != CONNECTOR_TYPE_INCOMING) continue;
        for (int k = 0; k < c->fd.nfd; k++)
            if (c->fd.fds[k] >= 0) shutdown(c->fd.fds[k], SHUT_RD);
    }
}

// Remaining threads of one pause, by kind.
struct Waiting {
    std::vector<connectorchild_t *> writers, readers, routers;
    std::vector<connector_pausegate_t *> gates;
    size_t total() const { return writers.size() + readers.size() + routers.size() + gates.size(); }
};

void forget_paused(Waiting &w) {
    std::erase_if(w.writers, [](connectorchild_t *cc) { return cc_testandclear(cc) != 0; });
    std::erase_if(w.readers, [](connectorchild_t *cc) { return cc_testandclear_reader(cc) != 0; });
    std::erase_if(w.routers, [](connectorchild_t *cc) {
        ChildView v = view(cc);
        return (v.flags & CCF_ROUTER_PAUSED) != 0 || !thread_state_running(v.router);
    });
    std::lock_guard<std::mutex> l(g_gates);
    std::erase_if(w.gates, [](connector_pausegate_t *g) {
        return (g->flags & (kGatePaused | kGateOrphaned)) != 0;
    });
}

// Asks one child's threads to pause; the initiator then holds its
// refreshlock.
void request_pause(connectorchild_t *cc, Waiting &w) {
    static const char *const kFn = "connector_lockall";
    CCLOG(cc, XLOG_DEBUG2, "%s: %s flags 0x%02x\n", kFn, cc->nameno,
          static_cast<unsigned>(cc_getflags(cc)));
    mutex_lock(cc->refreshlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s set refresh bit\n", kFn, cc->nameno);
    bool router = false;
    {
        // A paused bit still set belongs to a thread parked on the
        // refreshlock since the last pause (it clears the bit once it holds
        // the lock): now held here, so that thread stays parked and counts.
        Hold h(cc->threadlock);
        cc->flags |= CCF_PAUSE_WRITER | CCF_REFRESH_LOCKED;
        if (thread_state_running(cc->routerthreadstate)) {
            cc->flags |= CCF_PAUSE_ROUTER;
            router = true;
        }
    }
    w.writers.push_back(cc);
    if (router) w.routers.push_back(cc);
    int reader = 0;
    {
        // A reader that is still starting has no record yet but already a
        // state: it is asked too, and pauses before its first read.
        Hold r(cc->readerlock);
        Hold h(cc->threadlock);
        reader = cc->readerthreadstate;
        if (thread_state_running(reader)) cc->flags |= CCF_PAUSE_READER;
    }
    if (thread_state_running(reader)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s reader has state 0x%02x, pausing it\n", kFn, cc->nameno,
              static_cast<unsigned>(reader));
        w.readers.push_back(cc);
    }
}

void log_still_running(const Waiting &w) {
    static const char *const kFn = "connector_lockall";
    const int nw = static_cast<int>(w.writers.size());
    const int nr = static_cast<int>(w.readers.size());
    xlog(XLOG_DEBUG, "%s: %d thread%s and %d reader%s still running\n", kFn, nw, nw == 1 ? "" : "s",
         nr, nr == 1 ? "" : "s");
    for (connectorchild_t *cc : w.writers) {
        const bool incoming = cc->connector != nullptr && cc->connector->type == CONNECTOR_TYPE_INCOMING;
        CCLOG(cc, incoming ? XLOG_INFO : XLOG_WARNING, "%s: %s still locked\n", kFn, cc->nameno);
    }
    for (connectorchild_t *cc : w.readers)
        CCLOG(cc, XLOG_INFO, "%s: %s reader still locked\n", kFn, cc->nameno);
    for (connectorchild_t *cc : w.routers)
        CCLOG(cc, XLOG_INFO, "%s: %s routing thread still locked\n", kFn, cc->nameno);
    std::lock_guard<std::mutex> l(g_gates);
    for (connector_pausegate_t *g : w.gates)
        xlog(XLOG_INFO, "%s: %s still locked\n", kFn, g->name.c_str());
}

// Looks every 100 ms until every thread of w paused or the time is up;
// between looks, runs between (when given) on what is still waited for.
void wait_until(Waiting &w, std::chrono::steady_clock::time_point until,
                const std::function<void(const Waiting &)> &between = nullptr) {
    forget_paused(w);
    while (w.total() > 0 && std::chrono::steady_clock::now() < until) {
        if (between) between(w);
        xpause(100);
        forget_paused(w);
    }
}

// Asks every registered gate to pause; the initiator then holds their
// refreshlocks (released by release_gates).
void lock_gates(Waiting &w) {
    {
        // Claimed first (an unregistered gate then stays until released),
        // locked without the registry's lock: a gate's thread takes the
        // registry's lock and then its refreshlock.
        std::lock_guard<std::mutex> l(g_gates);
        for (connector_pausegate_t *g : g_gate_list) {
            g->flags |= kGateLocked;
            g_gates_held.push_back(g);
        }
    }
    for (connector_pausegate_t *g : g_gates_held) mutex_lock(g->refreshlock);
    std::lock_guard<std::mutex> l(g_gates);
    for (connector_pausegate_t *g : g_gates_held) {
        if ((g->flags & kGateOrphaned) != 0) continue;
        g->flags |= kGateRequested;
        w.gates.push_back(g);
    }
}

void release_gates(Waiting &w) {
    w.gates.clear();
    std::vector<connector_pausegate_t *> orphans;
    {
        std::lock_guard<std::mutex> l(g_gates);
        for (connector_pausegate_t *g : g_gates_held) {
            if ((g->flags & kGateOrphaned) != 0) orphans.push_back(g);
            g->flags &= ~(kGateRequested | kGateLocked);
            mutex_unlock(g->refreshlock);
        }
        g_gates_held.clear();
    }
    for (connector_pausegate_t *g : orphans) gate_free(g);
}

// Lets one child's threads go on, when this pause holds them.
void release_child(connectorchild_t *cc) {
    int flags;
    bool held = false;
    {
        Hold h(cc->threadlock);
        flags = cc->flags;
        if ((cc->flags & CCF_REFRESH_LOCKED) != 0) {
            // The paused bits are the parked threads' own to clear.
            cc->flags &= ~(CCF_REFRESH_LOCKED | CCF_PAUSE_WRITER | CCF_PAUSE_READER | CCF_PAUSE_ROUTER |
                           CCF_STAY_CLOSED);
            held = true;
        }
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s flags 0x%02x\n", "connector_unlockall", cc->nameno,
          static_cast<unsigned>(flags));
    if (held) mutex_unlock(cc->refreshlock);
}

bool busy(const Waiting &w, connectorchild_t *cc) {
    auto in = [cc](const std::vector<connectorchild_t *> &v) { return std::find(v.begin(), v.end(), cc) != v.end(); };
    return in(w.writers) || in(w.readers) || in(w.routers);
}

// Lets the held children go that are no longer waited for; the busy ones
// stay asked.  Run while the busy ones are waited for, so that only the last
// of them to pause stays held: one that pauses while another is still busy
// would otherwise be held for as long as that one is (its reader parked
// behind a thread that has nothing to do with it).
void release_paused(std::vector<connectorchild_t *> &held, const Waiting &w) {
    std::erase_if(held, [&](connectorchild_t *cc) {
        if (busy(w, cc)) return false;
        release_child(cc);
        return true;
    });
}

}  // namespace

namespace {

// A closing step acts on children of its connector type other than the
// initiator, and never on an outgoing child paired with a proxy partner.
bool closing_step_applies(connectorchild_t *cc, const connector_closeall_t *rec, const char *fn,
                          ChildView *v) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (c == nullptr || rec == nullptr || c->type != rec->type || cc == rec->initiator) return false;
    *v = view(cc);
    if (c->type == CONNECTOR_TYPE_OUTGOING && v->proxy != PROXY_FREE) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s not closing outgoing proxy with proxy state %d\n", fn,
              cc->nameno, v->proxy);
        return false;
    }
    return true;
}

// A bounced outgoing session that is still bound has not logged out yet:
// the close waits for it like for an outstanding operation.
void count_bound_bounced(void *p, void *counter) {
    auto *cc = static_cast<connectorchild_t *>(p);
    if (cc == nullptr || cc->connector == nullptr || cc->connector->type != CONNECTOR_TYPE_OUTGOING) return;
    ChildView v = view(cc);
    if ((v.flags & CCF_BOUNCE) != 0 && v.state == OQATHREADSTATE_BOUND && v.proxy == PROXY_FREE &&
        v.csm == nullptr)
        (*static_cast<int *>(counter))++;
}

}  // namespace

extern "C" {

// ---- pause points --------------------------------------------------------------------

int connector_checkrefresh(connectorchild_t *cc, int who) {
    if (cc == nullptr) return 0;
    const int req = request_bit(who);
    int flags;
    {
        Hold h(cc->threadlock);
        if ((cc->flags & req) == 0) return 0;
        flags = (cc->flags & ~req) | paused_bit(who);
    }
    // Logged before the thread counts as paused: the line reads the
    // connector's settings, which the initiator may change once it is.
    CCLOG(cc, XLOG_DEBUG2, "%s: %s flags 0x%02x -> bit 0x%02x was set (%s), hanging on the refreshlock\n",
          "connector_checkrefresh", cc->nameno, static_cast<unsigned>(flags),
          static_cast<unsigned>(req), who_name(who));
    {
        Hold h(cc->threadlock);
        cc->flags &= ~req;
        cc->flags |= paused_bit(who);
    }
    mutex_lock(cc->refreshlock);
    {
        // Cleared by the thread itself once it holds the lock, never by the
        // release: a thread still waiting for the lock when the next pause
        // takes it is parked, and must count as paused for that one too.
        Hold h(cc->threadlock);
        cc->flags &= ~paused_bit(who);
    }
    extend_deadlines(cc);
    mutex_unlock(cc->refreshlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s running again\n", "connector_checkrefresh", cc->nameno);
    return 1;
}

int ct_checkrefresh(connectorthread_t *ct, int who) {
    if (ct == nullptr || !connector_checkrefresh(ct->cc, who)) return 0;
    ct_update(ct);
    return 1;
}

int connector_pausepoint(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    return connector_checkrefresh(cc, cc_is_reader_thread(cc) ? CC_PAUSE_READER : CC_PAUSE_WRITER);
}

int cc_testandclear(connectorchild_t *cc) {
    if (cc == nullptr) return 1;
    ChildView v = view(cc);
    // A child whose thread has ended cannot pause and needs not.
    return (v.flags & (CCF_WRITER_PAUSED | CCF_WAIT_ACCEPT)) != 0 || v.state == OQATHREADSTATE_DEAD
               ? 1
               : 0;
}

int cc_testandclear_reader(connectorchild_t *cc) {
    if (cc == nullptr) return 1;
    ChildView v = view(cc);
    return (v.flags & CCF_READER_PAUSED) != 0 || v.reader == OQATHREADSTATE_DEAD ? 1 : 0;
}

int connector_lockall(connectorchild_t *initiator, pbuf_t **children) {
    static const char *const kFn = "connector_lockall";
    using Clock = std::chrono::steady_clock;
    g_refresh.lock();
    g_refresh_held = true;
    const int n = pbuf_size(connectors);
    xlog(XLOG_DEBUG, "%s: enter, pausing %d connectors\n", kFn, n);
    if (children != nullptr && *children == nullptr) *children = pbuf_create(32, 0, PBUF_FREE_NONE);
    std::vector<connectorchild_t *> all;
    for (int i = 0; i < n; i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr) continue;
        pbuf_t *kids = connector_get_children(c);
        CLOG(c, XLOG_DEBUG, "%s: %s pausing %d children\n", kFn, connector_name_or_empty(c), pbuf_size(kids));
        for (int k = 0; k < pbuf_size(kids); k++) {
            auto *cc = static_cast<connectorchild_t *>(pbuf_getat(kids, k));
            if (cc == nullptr) continue;
            if (children != nullptr) pbuf_append(*children, cc);
            if (cc != initiator) all.push_back(cc);
        }
        pbuf_free(kids);
    }
    // In rounds: every thread is asked to pause, and those that did are
    // held at most about a second while the others are waited for.  When
    // some have not paused by then, the rest run on while those are waited
    // for (the last of them held once it pauses), and the next round asks
    // the others again.
    // Every thread must stand still at the end: an incoming writer or a
    // reader that still runs would use what the change frees.
    const auto end = Clock::now() + std::chrono::seconds(std::max(1, g_pause_checks.load()));
    const auto hold = std::chrono::milliseconds(kPauseHoldMs);
    std::vector<connectorchild_t *> held;
    Waiting w;
    for (int round = 1;; round++) {
        for (connectorchild_t *cc : all) {
            if (std::find(held.begin(), held.end(), cc) != held.end()) continue;
            request_pause(cc, w);
            held.push_back(cc);
        }
        lock_gates(w);
        wait_until(w, std::min(end, Clock::now() + hold));
        xlog(XLOG_DEBUG, "%s: round %d: waiting for %d connector threads (%d + %d) to pause\n", kFn, round,
             static_cast<int>(w.total()), static_cast<int>(w.writers.size()),
             static_cast<int>(w.readers.size() + w.routers.size() + w.gates.size()));
        if (w.total() == 0 || Clock::now() >= end) break;
        log_still_running(w);
        release_paused(held, w);
        release_gates(w);
        wait_until(w, end, [&](const Waiting &left) { release_paused(held, left); });
        if (w.total() > 0) break;
    }
    forget_paused(w);
    log_still_running(w);
    const int ok = w.total() == 0 ? 1 : 0;
    xlog(XLOG_DEBUG, "%s: all threads paused: %s\n", kFn, ok ? "yes" : "no");
    return ok;
}

void connector_unlockall(connectorchild_t *initiator, pbuf_t *children) {
    static const char *const kFn = "connector_unlockall";
    xlog(XLOG_DEBUG, "%s: enter, releasing %d connector instances\n", kFn, pbuf_size(children));
    for (int i = 0; i < pbuf_size(children); i++) {
        auto *cc = static_cast<connectorchild_t *>(pbuf_getat(children, i));
        if (cc == nullptr || cc == initiator) continue;
        release_child(cc);
    }
    Waiting none;
    release_gates(none);
    // The refresh has applied (or given up): connections are taken again,
    // unless the process is stopping.
    int (*stopping)(void) = g_close_cut.load();
    if (stopping == nullptr || stopping() == 0) hold_sessions(0);
    xlog(XLOG_DEBUG, "%s: done\n", kFn);
    if (g_refresh_held.exchange(false)) g_refresh.unlock();
}

int connector_refresh_tryhold(void) { return g_refresh.try_lock() ? 1 : 0; }

void connector_refresh_release(void) { g_refresh.unlock(); }

int connector_pause_and_apply(connectorchild_t *initiator, void (*apply)(void *arg), void *arg) {
    pbuf_t *children = nullptr;
    const int ok = connector_lockall(initiator, &children);
    if (ok && apply != nullptr) apply(arg);
    connector_unlockall(initiator, children);
    pbuf_free(children);
    return ok;
}

connector_pausegate_t *connector_pausegate_register(const char *name) {
    auto *g = new (std::nothrow) connector_pausegate_t;
    if (g == nullptr) return nullptr;
    try {
        g->name = name != nullptr ? name : "";
    } catch (...) {
        delete g;
        return nullptr;
    }
    g->refreshlock = mutex_create2();
    if (g->refreshlock == nullptr) {
        delete g;
        return nullptr;
    }
    std::lock_guard<std::mutex> l(g_gates);
    try {
        g_gate_list.push_back(g);
    } catch (...) {
        gate_free(g);
        return nullptr;
    }
    return g;
}

void connector_pausegate_unregister(connector_pausegate_t *g) {
    if (g == nullptr) return;
    std::lock_guard<std::mutex> l(g_gates);
    std::erase(g_gate_list, g);
    // A refresh holding the gate frees it when it lets go.
    if ((g->flags & kGateLocked) != 0) {
        g->flags |= kGateOrphaned;
        return;
    }
    gate_free(g);
}

int connector_pausegate_check(connector_pausegate_t *g) {
    if (g == nullptr) return 0;
    {
        std::lock_guard<std::mutex> l(g_gates);
        if ((g->flags & kGateRequested) == 0) return 0;
        g->flags = (g->flags & ~kGateRequested) | kGatePaused;
    }
    xlog(XLOG_DEBUG2, "%s: %s hanging on the refreshlock\n", "connector_pausegate_check",
         g->name.c_str());
    mutex_lock(g->refreshlock);
    {
        // As for a child's threads: the paused flag is cleared by the gate's
        // thread once it holds the lock.
        std::lock_guard<std::mutex> l(g_gates);
        g->flags &= ~kGatePaused;
    }
    mutex_unlock(g->refreshlock);
    xlog(XLOG_DEBUG2, "%s: %s running again\n", "connector_pausegate_check", g->name.c_str());
    return 1;
}

// ---- closing ------------------------------------------------------------------------------

void connectorchild_closeall0(void *p, void *arg) {
    auto *cc = static_cast<connectorchild_t *>(p);
    auto *rec = static_cast<connector_closeall_t *>(arg);
    ChildView v;
    if (!closing_step_applies(cc, rec, "connectorchild_closeall0", &v)) return;
    connector_t *c = cc->connector;
    // Persistent instances must not reconnect behind the close.
    connector_clearflags(c, 0, CF0_STATIC);
    if (c->type != CONNECTOR_TYPE_OUTGOING) return;
    // Nor any other instance: a session opened behind the close would be
    // cut with its messages in flight, and they would go out again.
    cc_setflags(cc, CCF_STAY_CLOSED);
    if (v.csm != nullptr) {
        // Woken to wind down: it sends nothing new and unbinds once what
        // it sent is answered; a stop's terminate request follows the wait
        // (connectorchild_closeall1).
        csm_handle_event(v.csm, CSM_EVENT_NONE, nullptr);
    } else {
        // Woken, so the writer logs out now rather than after its wait.
        cc_bounce(cc);
        cc_wakeup(cc, CSM_EVENT_NONE);
    }
}

void connectorchild_closeall1(void *p, void *arg) {
    static const char *const kFn = "connectorchild_closeall1";
    auto *cc = static_cast<connectorchild_t *>(p);
    auto *rec = static_cast<connector_closeall_t *>(arg);
    ChildView v;
    if (!closing_step_applies(cc, rec, kFn, &v)) return;
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_DEBUG, "%s: enter %s\n", kFn, cc->nameno);
    cc_clearflags(cc, CCF_BOUNCE);
    if (c->type == CONNECTOR_TYPE_INCOMING) {
        // Aborting now would leave clients without the answers to what the
        // session has taken (a submit_sm with more in flight, a mail after
        // its final dot, an HTTP request in a slow filter): it answers
        // them, takes nothing more and ends.  One still open when the
        // close has waited long enough is cut (connectorchild_closeall_cut);
        // with terminate, the instances end at the shutdown that follows.
        if (connector_state_bound_or_connected(v.state)) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s answers what it has taken, then closes\n", kFn, cc->nameno);
            cc_close_after_replies(cc);
        }
        return;
    }
    if (rec->terminate) {
        cc_signalone(cc, nullptr);
    } else if (c->type == CONNECTOR_TYPE_OUTGOING && v.csm != nullptr) {
        csm_handle_event(v.csm, CSM_EVENT_UNBIND, nullptr);
    } else {
        cc_setflags(cc, CCF_ABORT);
    }
    // An abort is no failed connection.
    cc_clearflags(cc, CCF_FIRST_READ);
    CCLOG(cc, XLOG_DEBUG, "%s: abort %s\n", kFn, cc->nameno);
    if (rec->terminate && v.state == OQATHREADSTATE_ERROR) cc_signalone(cc, nullptr);
}

void connectorchild_closeall2(void *p, void *arg) {
    auto *cc = static_cast<connectorchild_t *>(p);
    auto *rec = static_cast<connector_closeall_t *>(arg);
    if (cc == nullptr || rec == nullptr || cc == rec->initiator) return;
    cc_clear_logouts(cc);
    ChildView v = view(cc);
    if (!connector_state_bound_or_connected(v.state)) return;
    if ((v.flags & CCF_WAIT_ACCEPT) != 0) return;
    // A paused writer whose reader is not to pause (or has paused) cannot
    // close now; waiting for it would only wait out the limit.
    if ((v.flags & CCF_WRITER_PAUSED) != 0 && (v.flags & CCF_PAUSE_READER) == 0) return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s not idle yet\n", "connectorchild_closeall2", cc->nameno);
    rec->count++;
    // A session that began as the close did is asked as the others were.
    if (cc->connector != nullptr && cc->connector->type == CONNECTOR_TYPE_INCOMING &&
        (v.flags & (CCF_CLOSE_AFTER_REPLIES | CCF_ABORT | CCF_TERMINATE)) == 0)
        cc_close_after_replies(cc);
}

void connectorchild_closeall_cut(void *p, void *arg) {
    auto *cc = static_cast<connectorchild_t *>(p);
    auto *rec = static_cast<connector_closeall_t *>(arg);
    if (cc == nullptr || rec == nullptr || cc == rec->initiator || cc->connector == nullptr ||
        cc->connector->type != CONNECTOR_TYPE_INCOMING)
        return;
    const ChildView v = view(cc);
    if (!connector_state_bound_or_connected(v.state) || (v.flags & CCF_WAIT_ACCEPT) != 0) return;
    if (cc_abort_unless_answering(cc))
        CCLOG(cc, XLOG_INFO, "%s: %s closes once the request in flight is answered\n", "connectorchild_closeall_cut",
              cc->nameno);
    else
        CCLOG(cc, XLOG_INFO, "%s: abort %s, state %d reader state %d flags 0x%02x\n", "connectorchild_closeall_cut",
              cc->nameno, v.state, v.reader, static_cast<unsigned>(v.flags));
    if (rec->terminate) cc_signalone(cc, nullptr);
}

int cc_clear_logouts(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    std::vector<opsent_t *> dropped;
    {
        Hold h(cc->opssent_lock);
        for (int i = 0; i < pbuf_size(cc->opssent); i++) {
            auto *op = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
            if (op != nullptr && (op->flags & OPSENT_LOGOUT) != 0) {
                dropped.push_back(op);
                pbuf_putat(cc->opssent, i, nullptr);
            }
        }
        if (!dropped.empty()) pbuf_compress(cc->opssent);
    }
    for (opsent_t *op : dropped) opsent_free(op);
    if (dropped.empty()) return 0;
    csm_t *csm = view(cc).csm;
    if (csm == nullptr) return 0;
    return csm_handle_event(csm, CSM_EVENT_GOT_UNBIND_RESPONSE, nullptr);
}

void cc_count_outstanding(void *p, void *counter) {
    auto *cc = static_cast<connectorchild_t *>(p);
    if (cc == nullptr || counter == nullptr) return;
    if ((cc_getflags(cc) & (CCF_WRITER_PAUSED | CCF_READER_PAUSED)) != 0) return;
    std::vector<opsent_t *> logins;
    int n;
    {
        Hold h(cc->opssent_lock);
        for (int i = 0; i < pbuf_size(cc->opssent); i++) {
            auto *op = static_cast<opsent_t *>(pbuf_getat(cc->opssent, i));
            if (op != nullptr && (op->flags & OPSENT_LOGIN) != 0) {
                logins.push_back(op);
                pbuf_putat(cc->opssent, i, nullptr);
            }
        }
        pbuf_compress(cc->opssent);
        n = pbuf_size(cc->opssent);
    }
    for (opsent_t *op : logins) opsent_free(op);
    cc_clear_logouts(cc);
    if (n == 0) return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s opssent %d\n", "cc_count_outstanding", cc->nameno, n);
    *static_cast<int *>(counter) += n;
}


void connector_gentlecloseall(int terminate, connectorchild_t *initiator) {
    static const char *const kFn = "connector_gentlecloseall";
    xlog(XLOG_DEBUG, "%s: enter\n", kFn);
    // A session begun during the close would keep it waiting until its end.
    hold_sessions(1);
    if (terminate) refuse_connections();
    connector_closeall_t rec{2, terminate, initiator, 0};
    connector_foreach(connectorchild_closeall0, &rec);
    xpause(100);
    for (int i = 0; i < 50; i++) {
        int outstanding = 0;
        connector_foreach(cc_count_outstanding, &outstanding);
        connector_foreach(count_bound_bounced, &outstanding);
        xlog(XLOG_DEBUG2, "%s: outstanding ops: %d\n", kFn, outstanding);
        if (outstanding == 0) break;
        xpause(100);
    }
    rec.type = CONNECTOR_TYPE_OUTGOING;
    connector_foreach(connectorchild_closeall1, &rec);
    xpause(100);
    rec.type = CONNECTOR_TYPE_INCOMING;
    connector_foreach(connectorchild_closeall1, &rec);
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr || (connector_getflags(c, 1) & CF1_REMOVED) != 0) continue;
        connector_wakeup(c, terminate ? CSM_EVENT_TERMINATE : CSM_EVENT_NONE);
    }
    // Sessions end once their answers are out; those still open after a
    // while are cut, and those are waited for a little longer.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point began = Clock::now();
    bool cut = false;
    for (;;) {
        rec.count = 0;
        connector_foreach(connectorchild_closeall2, &rec);
        xlog(XLOG_DEBUG, "%s: count=%d\n", kFn, rec.count);
        if (rec.count == 0) return;
        int (*stopping)(void) = g_close_cut.load();
        if (!terminate && stopping != nullptr && stopping() != 0) {
            // The stop that follows closes them anyway, within its own
            // bound.
            xlog(XLOG_INFO, "%s: a stop was asked for: %d sessions left to it\n", kFn, rec.count);
            return;
        }
        const Clock::duration waited = Clock::now() - began;
        if (!cut && waited >= kGentleClose) {
            xlog(XLOG_INFO, "%s: %d sessions still open after %d s, cut\n", kFn, rec.count,
                 static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kGentleClose).count()));
            connector_foreach(connectorchild_closeall_cut, &rec);
            cut = true;
        } else if (cut && waited >= kGentleClose + kCutClose) {
            xlog(XLOG_INFO, "%s: %d sessions still open, closing goes on without them\n", kFn, rec.count);
            return;
        }
        xpause(100);
    }
}

void connector_closeall_cutter(int (*stopping)(void)) { g_close_cut = stopping; }

int connector_sessions_held(connector_t *c) {
    return c != nullptr && __atomic_load_n(&c->sessions_held, __ATOMIC_SEQ_CST) != 0 ? 1 : 0;
}

void cc_countalive(void *p, void *counter) {
    static const char *const kFn = "cc_countalive";
    auto *cc = static_cast<connectorchild_t *>(p);
    if (cc == nullptr || counter == nullptr) return;
    ChildView v = view(cc);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s state %d readerstate %d flags 0x%04x\n", kFn, cc->nameno, v.state,
          v.reader, static_cast<unsigned>(v.flags));
    bool recorded;
    {
        Hold h(cc->readerlock);
        recorded = cc->readerthread != nullptr;
    }
    if (v.reader == OQATHREADSTATE_DEAD && recorded) {
        cc_closereader(cc);
        Hold h(cc->readerlock);
        recorded = cc->readerthread != nullptr;
    }
    bool alive = false;
    if (thread_state_running(v.state)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s is in state 0x%04x -> alive\n", kFn, cc->nameno,
              static_cast<unsigned>(v.state));
        alive = true;
    } else if (thread_state_running(v.reader)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s reader is in state 0x%04x -> alive\n", kFn, cc->nameno,
              static_cast<unsigned>(v.reader));
        alive = true;
    } else if (recorded) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s reader thread pointer not NULL -> alive\n", kFn, cc->nameno);
        alive = true;
    } else if (thread_state_running(v.router)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s routing thread is in state 0x%04x -> alive\n", kFn,
              cc->nameno, static_cast<unsigned>(v.router));
        alive = true;
    }
    if (!alive) return;
    (*static_cast<int *>(counter))++;
    cc_signalone(cc, nullptr);
}

int connector_shutdownbytype(int type, int withproxies) {
    static const char *const kFn = "connector_shutdownbytype";
    xlog(XLOG_DEBUG, "%s: Closing threads of type %d\n", kFn, type);
    std::vector<connector_t *> chosen;
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr || c->type != type) continue;
        if ((c->proxies != nullptr) != (withproxies != 0)) {
            CLOG(c, XLOG_DEBUG2, "%s: %s wantproxy %d proxies at %p, skipping\n", kFn, connector_name_or_empty(c),
                 withproxies, static_cast<void *>(c->proxies));
            continue;
        }
        chosen.push_back(c);
        Hold h(c->childlock);
        pbuf_foreach(c->children, [](void *cc, void *) {
            cc_signalone(static_cast<connectorchild_t *>(cc), nullptr);
        }, nullptr);
    }
    xpause(250);
    xlog(XLOG_DEBUG, "%s: Check if any threads remain...\n", kFn);
    const int attempts = g_shutdown_checks.load();
    int left = 0;
    for (int attempt = 0; attempt < attempts; attempt++) {
        left = 0;
        for (connector_t *c : chosen) {
            // A copy: counting may stop a reader, which must not happen
            // under the connector's childlock.
            pbuf_t *kids = connector_get_children(c);
            int count = 0;
            pbuf_foreach(kids, cc_countalive, &count);
            pbuf_free(kids);
            if (count == 0) continue;
            CLOG(c, attempt + 1 == attempts ? XLOG_INFO : XLOG_DEBUG,
                 "%s: Connector %s has %d threads still active\n", kFn, connector_name_or_empty(c), count);
            left = count;
            break;
        }
        if (left == 0) break;
        xpause(250);
    }
    if (left > 0) xlog(XLOG_INFO, "%s: Leftover threads: %d or more\n", kFn, left);
    xlog(XLOG_DEBUG, "%s: exit\n", kFn);
    return chosen.empty() ? 0 : 1;
}

int connector_shutdown(void) {
    static const char *const kFn = "connector_shutdown";
    const int n = pbuf_size(connectors);
    if (n == 0) {
        xlog(XLOG_DEBUG, "%s: No connectors defined.\n", kFn);
        return 0;
    }
    xlog(XLOG_DEBUG, "%s: Shutting down %d connector%s\n", kFn, n, n == 1 ? "" : "s");
    if (connector_shutdownbytype(CONNECTOR_TYPE_INCOMING, 1)) {
        xlog(XLOG_DEBUG, "%s: pausing before closing outgoing...\n", kFn);
        xpause(100);
    }
    if (connector_shutdownbytype(CONNECTOR_TYPE_OUTGOING, 0)) {
        xlog(XLOG_DEBUG, "%s: pausing before closing incoming...\n", kFn);
        xpause(100);
    }
    const int rc = connector_shutdownbytype(CONNECTOR_TYPE_INCOMING, 0);
    // A thread counts as ended before it has left its child (its last
    // wake-ups and log lines): the children are freed after this, so the
    // threads are waited for until they are gone (a short while at most).
    for (int i = 0; i < 200 && connector_threadcount() > 0; i++) xpause(10);
    return rc;
}

int connector_force_close(connector_t *c, int mode, int instance, const char *user) {
    static const char *const kFn = "connector_force_close";
    if (c == nullptr) return 5;
    CLOG(c, XLOG_DEBUG2, "%s: %s mode %d instance %d user `%s'\n", kFn, connector_name_or_empty(c), mode, instance,
         user != nullptr ? user : "");
    int rc = 0;
    switch (mode) {
    case 1:
        connector_setflags(c, 1, CF1_FORCED_CLOSED);
        connector_reroute_queue(c, 0);
        connector_wakeup(c, CSM_EVENT_UNBIND);
        break;
    case 2: {
        connector_setflags(c, 1, CF1_FORCED_CLOSED);
        if (instance < 0) {
            vbuf_t name;
            vbuf_init0(&name);
            Hold h(c->childlock);
            for (int i = 0; i < pbuf_size(c->children); i++) {
                auto *cc = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
                if (cc == nullptr) continue;
                if (user != nullptr && *user != '\0') {
                    vbuf_init(&name);
                    {
                        Hold u(cc->userlock);
                        if (cc->username != nullptr) vbuf_append(&name, cc->username);
                    }
                    if (strcmp(vbuf_tostring(&name), user) != 0) continue;
                }
                cc_bounce(cc);
            }
            vbuf_freeptr(&name);
        } else {
            connectorchild_t *cc = connector_getchild(c, instance);
            if (cc == nullptr) {
                rc = 5;
            } else {
                cc_bounce(cc);
            }
        }
        connector_clearflags(c, 1, CF1_FORCED_CLOSED);
        break;
    }
    case 0:
        connector_clearflags(c, 1, CF1_FORCED_CLOSED);
        connector_wakeup(c, CSM_EVENT_OK_TO_CONNECT);
        break;
    default:
        return 5;
    }
    connectorstate_save(c);
    return rc;
}

void connector_verifyall(void) {
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr || (connector_getflags(c, 1) & CF1_REMOVED) != 0) continue;
        hooks().users.accessuser_verify(c->auh);
    }
}

void connector_set_wait_limits(int pause_checks, int reader_polls, int shutdown_checks) {
    g_pause_checks = pause_checks > 0 ? pause_checks : kPauseChecks;
    g_reader_polls = reader_polls > 0 ? reader_polls : kReaderPolls;
    g_shutdown_checks = shutdown_checks > 0 ? shutdown_checks : kShutdownChecks;
}

int connector_reader_polls(void) { return g_reader_polls.load(); }

}  // extern "C"
