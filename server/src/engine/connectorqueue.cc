// Connector queues and taking queued messages.  See connectorqueue.h.
//
// The hot path is an enqueue by one thread and a take by a child of the
// connector.  On an outgoing connector neither touches queuelock (the
// shared list is the connector's own `queue`) and an enqueue wakes a child
// only when one is registered as about to wait, and then only one, so the
// one lock both sides share is the list's own.
#include "engine/connectorqueue.h"

#include <limits.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/periodic.h"
#include "base/profiling.h"
#include "base/xtime.h"
#include "engine/connectorintake.h"
#include "engine/connectorlog.h"
#include "engine/connectorops.h"
#include "engine/connectorreroute.h"
#include "engine/connectorresponse.h"
#include "engine/dlrreceipt.h"
#include "engine/notifier.h"
#include "engine/orphans.h"
#include "engine/proxy.h"
#include "engine/queue.h"
#include "engine/routelog.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"
#include "store/dlr.h"
#include "store/kwstore.h"
#include "store/persist.h"
#include "store/qemark.h"
#include "store/service.h"



// The waiting children of one connector.  A child registers when it is
// about to wait and leaves again when it returns; an enqueue that wakes a
// child takes it off (so a child that was taken off knows it was woken).
struct connector_waitset_t {
    struct Waiter {
        connectorchild_t *cc;
        bool generic;  // may take any entry not bound to an instance
        std::string user;  // the bound user of an incoming child
    };
    std::mutex lock;
    std::vector<Waiter> waiting;
    int count = 0;  // waiting.size(), read without the lock by every enqueue
    // Children taken off to take any entry that have not looked at the
    // queue yet: while one is on its way, it takes what comes meanwhile,
    // and waking more children would only have them find nothing.
    int woken = 0;
};

namespace {

connectorqueue_hooks_t g_hooks;

using Hold = mutex_hold;

const char *nonnull(const char *s) { return s != nullptr ? s : ""; }

void qe_release(void *qe) { qe_free0(static_cast<QE *>(qe)); }

bool mail_mode(const connector_t *c) {
    return c != nullptr && c->address != nullptr && strcmp(c->address, "#MX") == 0;
}

int proxy_state_of(connectorchild_t *cc) {
    Hold h(cc->threadlock);
    return cc->proxy_state;
}

int proxy_flags_of(connectorchild_t *cc) { return cc_getproxyflags(cc); }

// The key of a child or entry: the user name on an incoming connector for
// an entry not bound to an instance, else the shared key.
bool is_shared_key(const char *key) { return key == nullptr || *key == '\0' || strcmp(key, " ") == 0; }

// ---- waiting children ---------------------------------------------------------------------

int waiting_count(const connector_waitset_t *ws) {
    return __atomic_load_n(&ws->count, __ATOMIC_RELAXED);
}

void set_count(connector_waitset_t *ws) {
    __atomic_store_n(&ws->count, static_cast<int>(ws->waiting.size()), __ATOMIC_RELAXED);
}

bool can_take_any(connectorchild_t *cc) {
    connector_t *c = cc->connector;
    return c->type == CONNECTOR_TYPE_OUTGOING && !mail_mode(c) && proxy_state_of(cc) == PROXY_FREE;
}

// Registers the child; returns whether it can take any entry.
bool waitset_register(connector_waitset_t *ws, connectorchild_t *cc) {
    bool generic = can_take_any(cc);
    std::string user;
    if (cc->connector->type == CONNECTOR_TYPE_INCOMING) {
        Hold u(cc->userlock);
        if (cc->username != nullptr) user = cc->username;
    }
    std::lock_guard<std::mutex> g(ws->lock);
    for (const auto &w : ws->waiting)
        if (w.cc == cc) return w.generic;
    ws->waiting.push_back({cc, generic, std::move(user)});
    set_count(ws);
    return generic;
}

// true when the child was still registered (nobody woke it).
bool waitset_leave(connector_waitset_t *ws, connectorchild_t *cc, bool generic) {
    std::lock_guard<std::mutex> g(ws->lock);
    auto it = std::find_if(ws->waiting.begin(), ws->waiting.end(),
                           [cc](const connector_waitset_t::Waiter &w) { return w.cc == cc; });
    if (it == ws->waiting.end()) {
        if (generic && ws->woken > 0) ws->woken--;
        return false;
    }
    ws->waiting.erase(it);
    set_count(ws);
    return true;
}

// The most recently registered child that can take any entry (the one
// most likely still warm), unless such a child is already on its way.
connectorchild_t *waitset_pop_generic(connector_waitset_t *ws) {
    std::lock_guard<std::mutex> g(ws->lock);
    if (ws->woken > 0) return nullptr;
    for (auto it = ws->waiting.rbegin(); it != ws->waiting.rend(); ++it) {
        if (!it->generic) continue;
        connectorchild_t *cc = it->cc;
        ws->waiting.erase(std::next(it).base());
        ws->woken++;
        set_count(ws);
        return cc;
    }
    return nullptr;
}

// One waiting child bound to the user (the most recently registered), or
// null when none waits.
connectorchild_t *waitset_pop_user(connector_waitset_t *ws, const std::string &user) {
    std::lock_guard<std::mutex> g(ws->lock);
    for (auto it = ws->waiting.rbegin(); it != ws->waiting.rend(); ++it) {
        if (it->user != user) continue;
        connectorchild_t *cc = it->cc;
        ws->waiting.erase(std::next(it).base());
        set_count(ws);
        return cc;
    }
    return nullptr;
}

std::vector<connectorchild_t *> waitset_pop_all(connector_waitset_t *ws) {
    std::vector<connectorchild_t *> out;
    std::lock_guard<std::mutex> g(ws->lock);
    out.reserve(ws->waiting.size());
    for (const auto &w : ws->waiting) {
        out.push_back(w.cc);
        if (w.generic) ws->woken++;
    }
    ws->waiting.clear();
    set_count(ws);
    return out;
}

// An entry not bound to an instance was put on c's queue; for_any: an
// entry without a client address, which any child of an outgoing
// connector may take, and any session of the user (user: the entry's
// list key) of an incoming one.
void wake_for_entry(connector_t *c, bool for_any, const std::string &user) {
    // The state machine's children learn of work through their machines.
    if ((c->flags3 & CF2_CSM) != 0) {
        connector_wakeup(c, CSM_EVENT_ENTRY_IN_QUEUE);
        return;
    }
    connector_waitset_t *ws = c->waitset;
    if (ws == nullptr || waiting_count(ws) == 0) return;
    if (c->type == CONNECTOR_TYPE_OUTGOING && !mail_mode(c) && for_any) {
        cc_wakeup(waitset_pop_generic(ws), CSM_EVENT_ENTRY_IN_QUEUE);
        return;
    }
    // A report for a user goes to one of its sessions: the others would
    // only find it taken.  A session busy meanwhile looks at its list
    // again before it waits, so nothing is left behind.
    if (c->type == CONNECTOR_TYPE_INCOMING && for_any && !is_shared_key(user.c_str())) {
        cc_wakeup(waitset_pop_user(ws, user), CSM_EVENT_ENTRY_IN_QUEUE);
        return;
    }
    for (connectorchild_t *cc : waitset_pop_all(ws)) cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
}

// ---- lists -------------------------------------------------------------------------------

list_t *user_list(connector_t *c, const char *key, bool create) {
    vbuf_owner k;
    vbuf_append(&k, key);
    list_t *l;
    bool made = false;
    {
        Hold h(c->queuelock);
        l = static_cast<list_t *>(tree_getvalue(c->queues, &k));
        if (l == nullptr && create) {
            l = list_create2(LISTTYPE_AVL_KELVO, queuecompare, qe_release, "connector_getqueue");
            if (l != nullptr && tree_setvalue(c->queues, &k, l) != 0) {
                list_destroy(l);
                l = nullptr;
            }
            made = l != nullptr;
        }
    }
    vbuf_freeptr(&k);
    if (made)
        CLOG(c, XLOG_DEBUG, "%s: %s creating new queue list at %p for user `%s'\n", "connector_getqueue",
             connector_name_or_empty(c), static_cast<void *>(l), key);
    return l;
}

struct ListWalk {
    void (*func)(list_t *, void *);
    void *arg;
};

void walk_one(void *value, void *arg) {
    auto *w = static_cast<ListWalk *>(arg);
    w->func(static_cast<list_t *>(value), w->arg);
}

// ---- enqueueing --------------------------------------------------------------------------

bool is_login(const QE *qe) { return qe_option_getint(qe, ZRP_KEY_MSGTYPE, 1) == ZRP_MSGTYPE_LOGIN; }

// Entries this thread queues while it holds them back (connector_hold_entries).
struct HeldEntry {
    connector_t *c;
    connectorchild_t *cc;
    QE *qe;
    bool bound, for_any;
    std::string user;
};
struct HeldEntries {
    int depth = 0;
    std::vector<HeldEntry> entries;
};
thread_local HeldEntries t_held_entries;

// Wakes the children that may take an entry just put on its list.  The
// entry may already be taken and freed: only what was read before the
// insert is used.
void wake_for(const HeldEntry &h) {
    if (h.bound)
        cc_wakeup(h.cc, CSM_EVENT_ENTRY_IN_QUEUE);
    else
        wake_for_entry(h.c, h.for_any, h.user);
}

// Inserts (with insert false: everything but the insert); on a refusal
// the entry stays the caller's.  0 or -1.
int add_to_list(connectorchild_t *cc, QE *qe, vbuf_t *buffer, int save, bool insert = true) {
    connector_t *c = cc->connector;
    list_t *list = connector_getqueue(cc, qe, 1, nullptr, nullptr);
    if (list == nullptr) return -1;
    if (connector_logcheck(c, XLOG_DEBUG))
        CLOG(c, XLOG_DEBUG, "%s: %s adding qe %s at %p to list with %d entries\n", "connector_add_to_list",
             connector_name_or_empty(c), qe->id_s, static_cast<void *>(qe), list_size(list));
    // A relayed login carries the client's password: it is never written
    // to the store.
    if (save && qe->post_response == nullptr && !is_login(qe) && qe_db_save(c, qe, buffer) != 0) return -1;
    time_t expires = qe_expire_at(qe);
    if (expires > 0) {
        Hold h(c->expire_at_lock);
        if (expires < c->expire_at) {
            CLOG(c, XLOG_DEBUG2, "%s: %s next expire changed from %ld to %ld\n", "connector_add_to_list",
                 connector_name_or_empty(c), static_cast<long>(c->expire_at), static_cast<long>(expires));
            c->expire_at = expires;
        }
    }
    profiling_start(&qe->profdata);
    notify_queue_size(cc);
    if (!insert) return 0;
    return list_insert(list, qe) == 0 ? 0 : -1;
}

// Puts the entry on c's queue.  0; otherwise the entry is still the
// caller's and the result is -1 or the store's.
int enqueue(connector_t *c, QE *qe, int save) {
    int msgtype = qe_option_getint(qe, ZRP_KEY_MSGTYPE, 1);
    if (qe->instance >= 0 || (qe->flags & QE_FLAG_IN_TC) != 0 || msgtype == ZRP_MSGTYPE_QUERY ||
        msgtype == ZRP_MSGTYPE_QUERY_RESP)
        qe->flags |= QE_FLAG_INTERNAL;
    qe_setmerging(qe, 0);
    qe_option_replaceint(qe, ZRP_KEY_PDUSEQMAX, 0);
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    if (!qe_db_queue_internally() && (qe->flags & QE_FLAG_INTERNAL) == 0) {
        int rc = qe_db_save(c, qe, nullptr);
        if (rc != 0) return rc;
        qe_db_release(qe);
        connector_wakeup(c, CSM_EVENT_ENTRY_IN_QUEUE);
        return 0;
    }
    const bool bound = qe->instance >= 0;
    const bool for_any = !bound && qe_option_get(qe, ZRP_KEY_REMOTEIP_OUT) == nullptr;
    const std::string user =
        c->type == CONNECTOR_TYPE_INCOMING && !bound ? nonnull(qe_option_get(qe, ZRP_KEY_XUSERNAME)) : "";
    connectorchild_t *child = bound ? connector_getchild(c, qe->instance) : nullptr;
    connectorchild_t *cc = child != nullptr ? child : connector_getdummychild(c);
    if (cc == nullptr) return -1;
    HeldEntry entry{c, cc, qe, bound, for_any, user};
    if (t_held_entries.depth > 0) {
        // Saved now, put on its list when the thread's round releases it.
        if (add_to_list(cc, qe, nullptr, save, false) != 0) return -1;
        t_held_entries.entries.push_back(std::move(entry));
        return 0;
    }
    if (add_to_list(cc, qe, nullptr, save) != 0) return -1;
    wake_for(entry);
    return 0;
}

void terminate_refused(connector_t *c, QE *qe) {
    CLOG(c, XLOG_WARNING, "%s: %s queue refused qe %s, failing it\n", "connector_add_to_user", connector_name_or_empty(c),
         qe->id_s);
    connector_terminateqe(connector_getdummychild(c), qe, CONNECTOR_EVENT_REJECT, 0, ZRP_STATUS_FAILED, 14);
}

// The pending report of a message its sender is told was refused.
void drop_pending_report(QE *qe) {
    dlr_t *d = dlr_extractbyqe(qe);
    if (d == nullptr) return;
    dlr_remove(d);
    dlr_release(d);
}

// A message whose sender is told it was refused: nothing of it may stay
// behind as if it had been accepted.  A pending report is looked for
// whatever the entry says: a proxied message's record is kept although
// the entry itself asks for none.
void withdraw_refused(connector_t *target, QE *qe) {
    int f3 = connector_getflags(target, 2);
    routelog_update(qe, ZRP_STATUS_FAILED, target->name, (f3 & CF2_ENABLE_MESSAGEBODY) != 0,
                    (f3 & CF2_ENABLE_MESSAGEOPTION) != 0);
    drop_pending_report(qe);
    qe_free(qe);
}

// ---- taking --------------------------------------------------------------------------------

// A queue is in the order of priority and then of the hold-until time, so
// past an entry held beyond now every entry of its priority is held too:
// the walk skips to the next priority rather than visit each one (held
// reports wait DLR_DELAY in their client's queue by the thousand).
int oktosend_skip_func(void *item, void *arg) {
    auto *qe = static_cast<QE *>(item);
    auto *m = static_cast<qe_match_t *>(arg);
    if ((m->flags & QMATCH_IGNORE_HOLD) == 0 && timercmp(&qe->holduntil, &m->now, >)) {
        if (m->next != nullptr && timercmp(&qe->holduntil, m->next, <)) *m->next = qe->holduntil;
        m->skip_priority = qe_option_getint(qe, ZRP_KEY_QPRIORITY, 3);
        return LIST_SKIP;
    }
    return qe_oktosend(qe, m);
}

// The key past every entry of the skipped priority.
struct SkipKey {
    QE *key = nullptr;
    ~SkipKey() { qe_free(key); }
};
thread_local SkipKey t_skip;

const void *skip_past_priority(void *arg) {
    auto *m = static_cast<qe_match_t *>(arg);
    if (t_skip.key == nullptr) {
        t_skip.key = qe_create_at(0);
        if (t_skip.key == nullptr) return nullptr;
        t_skip.key->id_private = INT64_MAX;
        t_skip.key->holduntil.tv_sec = std::numeric_limits<time_t>::max();
        t_skip.key->holduntil.tv_usec = 999999;
        t_skip.key->retry_offset = std::numeric_limits<decltype(t_skip.key->retry_offset)>::max();
    }
    qe_option_replaceint(t_skip.key, ZRP_KEY_QPRIORITY, m->skip_priority);
    return t_skip.key;
}
int checkmail_func(void *item, void *arg) {
    return checkmailqe(static_cast<QE *>(item), static_cast<qe_match_t *>(arg));
}
int same_entry(void *item, void *arg) { return item == arg ? 1 : 0; }

int can_send(connectorchild_t *cc, const int *cflags) {
    static const char *const kFn = "connectorchild_can_send";
    connector_t *c = cc->connector;
    if ((cflags[1] & CF1_FORCED_CLOSED) != 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s FORCED_CLOSE is set, not sending anything\n", kFn, cc->nameno);
        return 0;
    }
    if ((cflags[0] & CF0_HOLD) != 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s HOLD is set, not sending anything\n", kFn, cc->nameno);
        return 0;
    }
    bool has_user = false;
    bool rx = false;
    vbuf_owner user;
    {
        Hold h(cc->userlock);
        if (cc->au != nullptr) {
            has_user = true;
            rx = g_hooks.accessuser_isrx(cc->au) != 0;
            if (rx) vbuf_append(&user, nonnull(cc->username));
        }
    }
    if (has_user) {
        int f = cc_getflags(cc);
        int rc = 1;
        if ((f & (CCF_ONE | CCF_ALL)) != 0) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s ONE flag is %s, ALL flag is %s, send is ok\n", kFn, cc->nameno,
                  (f & CCF_ONE) != 0 ? "set" : "cleared", (f & CCF_ALL) != 0 ? "set" : "cleared");
        } else if (rx) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s user %s is RX, send prohibited\n", kFn, cc->nameno,
                  vbuf_tostring(&user));
            rc = 0;
        } else {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s yes, we can send\n", kFn, cc->nameno);
        }
        return rc;
    }
    vbuf_freeptr(&user);
    bool outgoing = c->type != CONNECTOR_TYPE_INCOMING;
    if (outgoing && !connectorchild_logcheck(cc, XLOG_DEBUG2)) return 1;
    int state = proxy_state_of(cc);
    int pflags = proxy_flags_of(cc);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s proxy state %d, proxy flags 0x%02x, no user and type %s\n", kFn,
          cc->nameno, state, static_cast<unsigned>(pflags), outgoing ? "outgoing" : "incoming");
    if (outgoing) return 1;
    return state == PROXY_CONNECTED && (pflags & 0x100) == 0 && (pflags & 0x20) != 0 ? 1 : 0;
}

// Clears ONE after a message was taken and ALL once nothing is left.
void connectorchild_found(connectorchild_t *cc, bool found) {
    int f = cc_getflags(cc);
    if (found && (f & CCF_ONE) != 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s one message sent, clearing the ONE flag\n", "connectorchild_found",
              cc->nameno);
        cc_clearflags(cc, CCF_ONE);
    } else if (!found && (f & CCF_ALL) != 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s all messages sent, clearing the ALL flag\n", "connectorchild_found",
              cc->nameno);
        cc_clearflags(cc, CCF_ALL);
    }
}

QE *getidleqe(connectorchild_t *cc, list_t *list, int flags, const struct timeval *now,
              struct timeval *next) {
    qe_match_t m;
    qe_match_init(cc, &m, now, flags);
    m.next = next;
    QE *qe = list != nullptr ? static_cast<QE *>(list_extractbyfunc_skip(list, oktosend_skip_func, &m,
                                                                          skip_past_priority))
                             : nullptr;
    if (qe == nullptr && (flags & QMATCH_NO_STORE) == 0) qe = qe_db_next(&m);
    if (connectorchild_logcheck(cc, XLOG_DEBUG2))
        CCLOG(cc, XLOG_DEBUG2, "%s: %s id=%s\n", "connector_getidleqe", cc->nameno,
              qe != nullptr ? qe->id_s : "(none)");
    qe_match_clear(&m);
    return qe;
}

QE *getmailqe(connectorchild_t *cc, list_t *list, int flags, domaininfo_t **domain,
              const struct timeval *now, struct timeval *next) {
    qe_match_t m;
    qe_match_init(cc, &m, now, flags);
    m.next = next;
    QE *qe = nullptr;
    domaininfo_t *d = nullptr;
    if (list != nullptr) {
        list_lock(list);
        qe = static_cast<QE *>(list_extractbyfunc(list, checkmail_func, &m));
        if (qe != nullptr) {
            d = cc->domaininfo;
        } else if (m.result->anotherdomain != nullptr) {
            qe = static_cast<QE *>(list_extractbyfunc(list, same_entry, m.result->anotherdomain));
            if (qe != nullptr)
                d = m.result->domaininfo;
            else
                dns_domainrelease(m.result->domaininfo);
            m.result->anotherdomain = nullptr;
            m.result->domaininfo = nullptr;
        }
        list_unlock(list);
    }
    if (qe == nullptr && (flags & QMATCH_NO_STORE) == 0) {
        // The remote store's entries are tested for the domains alone.
        for (QE *e; (e = qe_db_next(&m)) != nullptr;) {
            if (connector_domainok(&m, e)) {
                qe = e;
                d = cc->domaininfo;
                break;
            }
            if (m.result->anotherdomain == e) {
                qe = e;
                d = m.result->domaininfo;
                m.result->anotherdomain = nullptr;
                m.result->domaininfo = nullptr;
                break;
            }
            connector_retryqe(cc, e);
        }
    }
    if (domain != nullptr) *domain = qe != nullptr ? d : nullptr;
    CCLOG(cc, XLOG_DEBUG, "%s: %s id=%s\n", "connector_getmailqe", cc->nameno,
          qe != nullptr ? qe->id_s : "(none)");
    qe_match_clear(&m);
    return qe;
}

QE *getnextqe(connectorchild_t *cc, list_t *list, int flags, domaininfo_t **domain,
              const struct timeval *now, const int *cflags, struct timeval *next) {
    connector_t *c = cc->connector;
    if ((flags & QMATCH_IGNORE_HOLD) == 0 && (cflags[0] & CF0_HOLD) != 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s connector on hold, returning NULL\n", "cc_getnextqe", cc->nameno);
        return nullptr;
    }
    if ((cflags[0] & CF0_USEDELTIME) != 0) flags |= QMATCH_DELTIME;
    for (;;) {
        QE *qe = connector_merge_expired(cc, now);
        if (qe == nullptr) {
            qe = mail_mode(c) ? getmailqe(cc, list, flags, domain, now, next)
                              : getidleqe(cc, list, flags, now, next);
            if (qe == nullptr) return nullptr;
            qe = connector_merge(cc, qe, now);
            if (qe == nullptr) continue;
        }
        int nroutes = pbuf_size(qe->preferredroute);
        if (nroutes == 0) return qe;
        CCLOG(cc, XLOG_DEBUG, "%s: %s QE %s has %d preferred routes\n", "cc_getnextqe", cc->nameno,
              qe->id_s, nroutes);
        connector_t *usable = nullptr;
        for (int i = 0; i < nroutes && usable == nullptr; i++) {
            auto *p = static_cast<connector_t *>(pbuf_getat(qe->preferredroute, i));
            if (connector_isok(p)) usable = p;
        }
        if (usable == nullptr || usable == c) return qe;
        CCLOG(cc, XLOG_DEBUG, "%s: %s QE %s moved back to %s\n", "cc_getnextqe", cc->nameno, qe->id_s,
              connector_name_or_empty(usable));
        connector_queue_delete(cc, qe);
        connector_addqe(usable, qe);
    }
}

QE *select_next(connectorchild_t *cc, int flags, domaininfo_t **domain, const struct timeval *now,
                const int *cflags, struct timeval *next, list_t **looked = nullptr) {
    list_t *second = nullptr;
    list_t *list = connector_getqueue(cc, nullptr, 0, &second, nullptr);
    if (looked != nullptr) *looked = list;
    if (list == nullptr && qe_db_queue_internally()) return nullptr;
    QE *qe = getnextqe(cc, list, flags, domain, now, cflags, next);
    if (qe == nullptr && second != nullptr)
        qe = getnextqe(cc, second, flags | QMATCH_NO_STORE, domain, now, cflags, next);
    return qe;
}

int wait_ms(const struct timeval *now, const struct timeval *next) {
    if (now == nullptr || next == nullptr) return 1000;
    long long diff = static_cast<long long>(next->tv_sec - now->tv_sec) * 1000000LL +
                     (next->tv_usec - now->tv_usec);
    if (diff >= 1000000LL) return 1000;
    if (diff <= 0) return 1;
    return static_cast<int>(diff / 1000) + 1;
}

// Timed waits for held entries.  The sessions of one queue (a user's
// sessions, the sessions of an outgoing connector) that find its earliest
// held entry would all sleep until it falls due and all wake then, where
// one takes it (with reports held DLR_DELAY and eight sessions, seven
// wasted wake-ups per report).  So one session claims the wake-up of a
// queue for a time; the others that would wake for the same time, or
// later, wait for a wake-up instead (at most the usual second).  A claim
// is dropped when its session wakes; one left more than kStaleUs in the
// past (its session is gone or busy elsewhere) is taken over.  Only
// sessions that may take the same reports share a claim: the key is the
// queue with the session's client address (reports for an address go to
// its sessions, qe_oktosend).  An entry a client bound to one instance
// (ZRP_KEY_INSTANCE) may wait up to that second more when a session of
// another instance holds the claim.  Keys are only compared, never
// followed, so a list freed meanwhile does no harm.
constexpr long long kClaimSlackUs = 2000;
constexpr long long kStaleUs = 50000;

struct ClaimKey {
    const list_t *list;
    size_t address;  // hash of the client address
    bool operator==(const ClaimKey &o) const { return list == o.list && address == o.address; }
};
struct ClaimKeyHash {
    size_t operator()(const ClaimKey &k) const { return std::hash<const void *>()(k.list) ^ (k.address * 31); }
};

std::mutex g_claims_mu;
std::unordered_map<ClaimKey, long long, ClaimKeyHash> g_claims;  // key -> claimed wake-up, µs
// Entries of dropped claims, for the next: a claim is made and dropped
// with every held entry a session waits for.
std::vector<decltype(g_claims)::node_type> g_claims_spare;
constexpr size_t kClaimsSpare = 16;

long long tv_us(const struct timeval &tv) { return static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec; }

ClaimKey claim_key(connectorchild_t *cc, const list_t *list) {
    Hold h(cc->userlock);
    return {list, std::hash<std::string_view>()(cc->remoteip != nullptr ? cc->remoteip : "")};
}

// True when this session is to wake at `due` for the queue's held entry
// (it then holds the claim); false when another session wakes for it.
bool claim_timed_wake(const ClaimKey &key, long long due, long long now) {
    std::lock_guard<std::mutex> g(g_claims_mu);
    auto it = g_claims.find(key);
    if (it == g_claims.end()) {
        if (g_claims_spare.empty()) {
            g_claims.emplace(key, due);
        } else {
            auto node = std::move(g_claims_spare.back());
            g_claims_spare.pop_back();
            node.key() = key;
            node.mapped() = due;
            g_claims.insert(std::move(node));
        }
        return true;
    }
    if (it->second <= due + kClaimSlackUs && it->second > now - kStaleUs) return false;
    it->second = due;
    return true;
}

void drop_timed_wake(const ClaimKey &key, long long due) {
    std::lock_guard<std::mutex> g(g_claims_mu);
    auto it = g_claims.find(key);
    if (it == g_claims.end() || it->second != due) return;
    auto node = g_claims.extract(it);
    if (g_claims_spare.size() < kClaimsSpare) g_claims_spare.push_back(std::move(node));
}

// Waits unless a wake-up came after `seen` was read; with held the caller
// holds the condition's mutex.
void wait_for_work(connectorchild_t *cc, const struct timeval *now, const struct timeval *next, int seen,
                   bool held) {
    int ms = wait_ms(now, next);
    if (!held) {
        // Nothing is half written while the writer waits here.
        sleepturn_lend(&cc->writeturn);
        wakeword_wait(&cc->wakeups, &cc->wakesleepers, seen, ms);
        sleepturn_reclaim(&cc->writeturn);
        return;
    }
    if (__atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST) == seen) oqacond_wait(cc->cond, ms);
}

// ---- walks over every queued entry ---------------------------------------------------------

struct QueuedWalk {
    connector_t *c;
    qe_db_queued_func_t func;
    void *arg;
    int rc;
};

void queued_one(void *item, void *arg) {
    auto *w = static_cast<QueuedWalk *>(arg);
    int rc = w->func(w->c, static_cast<QE *>(item), w->arg);
    if (rc != 0) w->rc = rc;
}

void queued_list(list_t *l, void *arg) { list_foreach(l, queued_one, arg); }

bool retired(connector_t *c) { return (connector_getflags(c, 1) & CF1_REMOVED) != 0; }

int foreach_queued(qe_db_queued_func_t func, void *arg) {
    int rc = 0;
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr || retired(c)) continue;
        QueuedWalk w{c, func, arg, 0};
        connector_foreach_queue(c, queued_list, &w);
        if (w.rc != 0) rc = w.rc;
    }
    return rc;
}

void add_size(list_t *l, void *arg) {
    int n = list_size(l);
    *static_cast<int *>(arg) += n;
    xlog(XLOG_DEBUG2, "%s: found list at %p with size %d\n", "connector_queuesize", static_cast<void *>(l), n);
}

}  // namespace

extern "C" {

int connectorqueue_orphans_maxsize(void) {
    return __atomic_load_n(&orphans_maxsize, __ATOMIC_RELAXED);
}

connectorqueue_hooks_t *connectorqueue_hooks(void) { return &g_hooks; }

void connectorqueue_init(void) { connectorqueue_install(); }

void connectorqueue_install(void) {
    service_engine_t s{};
    s.child_name = [](connectorchild_t *cc, vbuf_t *out) {
        vbuf_append(out, "(");
        vbuf_append(out, cc_nameno(cc));
        vbuf_append(out, ")");
    };
    s.child_abort = connector_shouldterminate;
    s.child_connector = [](connectorchild_t *cc) { return cc != nullptr ? cc->connector : nullptr; };
    s.match_child = [](qe_match_t *m) { return m != nullptr ? m->cc : nullptr; };
    s.match_username = [](qe_match_t *m, vbuf_t *out) {
        if (m != nullptr) vbuf_appendbuf(out, m->requser != nullptr ? m->requser : &m->username);
    };
    service_set_engine(&s);
    qe_db_engine_t e;
    qe_db_get_engine(&e);
    e.connector_name = connector_name;
    e.connector_logcheck = connector_logcheck;
    e.load_one = connector_load_one;
    e.foreach_queued = foreach_queued;
    qe_db_set_engine(&e);
    persist_engine_t pe{};
    pe.queues_loadfile = queues_loadfile;
    pe.queues_insert = queues_insert;
    persist_set_engine(&pe);
}

// ---- waiting children --------------------------------------------------------------------

connector_waitset_t *connector_waitset_create(void) { return new (std::nothrow) connector_waitset_t; }

void connector_waitset_free(connector_waitset_t *ws) { delete ws; }

int connector_waiting(connector_t *c) {
    return c != nullptr && c->waitset != nullptr ? waiting_count(c->waitset) : 0;
}

// ---- lists ---------------------------------------------------------------------------------

list_t *connector_getqueue_for(connector_t *c, QE *qe, int create, const char *username,
                               list_t **second) {
    if (second != nullptr) *second = nullptr;
    if (c == nullptr) return nullptr;
    const char *key = "";
    if (c->type == CONNECTOR_TYPE_INCOMING && (qe == nullptr || qe->instance < 0))
        key = qe != nullptr ? nonnull(qe_option_get(qe, ZRP_KEY_XUSERNAME)) : nonnull(username);
    const bool shared = is_shared_key(key);
    list_t *l = shared ? c->queue : user_list(c, key, create != 0);
    if (!create && !shared && c->type == CONNECTOR_TYPE_INCOMING && (second != nullptr || l == nullptr)) {
        if (l != nullptr)
            *second = c->queue;
        else
            l = c->queue;
    }
    if (connector_logcheck(c, XLOG_DEBUG2))
        CLOG(c, XLOG_DEBUG2, "%s: %s done, returning list keyed `%s' at %p, size %d\n", "connector_getqueue",
             connector_name_or_empty(c), shared ? " " : key, static_cast<void *>(l), list_size(l));
    return l;
}

list_t *connector_getqueue(connectorchild_t *cc, QE *qe, int create, list_t **second, vbuf_t *key) {
    if (second != nullptr) *second = nullptr;
    if (cc == nullptr || cc->connector == nullptr) return nullptr;
    connector_t *c = cc->connector;
    vbuf_owner user;
    if (qe == nullptr && c->type == CONNECTOR_TYPE_INCOMING) connector_get_username(cc, &user);
    list_t *l = connector_getqueue_for(c, qe, create, vbuf_tostring(&user), second);
    if (key != nullptr) {
        vbuf_init(key);
        const char *k = "";
        if (c->type == CONNECTOR_TYPE_INCOMING && (qe == nullptr || qe->instance < 0))
            k = qe != nullptr ? nonnull(qe_option_get(qe, ZRP_KEY_XUSERNAME)) : vbuf_tostring(&user);
        vbuf_append(key, is_shared_key(k) ? " " : k);
    }
    return l;
}

void connector_foreach_queue(connector_t *c, void (*func)(list_t *list, void *arg), void *arg) {
    if (c == nullptr || func == nullptr) return;
    Hold h(c->queuelock);
    if (c->queue != nullptr) func(c->queue, arg);
    ListWalk w{func, arg};
    tree_foreach(c->queues, walk_one, &w);
}

// ---- enqueueing ------------------------------------------------------------------------------

int connector_add_to_list(connectorchild_t *cc, QE *qe, vbuf_t *buffer, int save, int isnew) {
    (void)isnew;
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr) {
        qe_free2(qe, 0);
        return -1;
    }
    if (add_to_list(cc, qe, buffer, save) == 0) return 0;
    qe_free2(qe, 0);
    return -1;
}

void connector_hold_entries(void) { t_held_entries.depth++; }

void connector_release_entries(int refused) {
    if (t_held_entries.depth == 0 || --t_held_entries.depth > 0) return;
    // Taken off the thread's list while they are released; its room serves
    // the next round.
    std::vector<HeldEntry> held = std::move(t_held_entries.entries);
    for (const HeldEntry &h : held) {
        if (refused) {
            withdraw_refused(h.c, h.qe);
            continue;
        }
        list_t *list = connector_getqueue(h.cc, h.qe, 1, nullptr, nullptr);
        if (list == nullptr || list_insert(list, h.qe) != 0) {
            terminate_refused(h.c, h.qe);
            continue;
        }
        wake_for(h);
    }
    held.clear();
    t_held_entries.entries = std::move(held);
}

int connector_add_to_user(connector_t *c, QE *qe, int save, int isnew) {
    if (qe == nullptr) return 0;
    if (c == nullptr) {
        qe_free(qe);
        return -1;
    }
    int rc = enqueue(c, qe, save);
    if (rc == 0) return 0;
    if (isnew)
        qe_free2(qe, 0);
    else
        terminate_refused(c, qe);
    return rc;
}

int connector_addqe(connector_t *c, QE *qe) {
    if (qe == nullptr) return 0;
    return connector_add_to_user(c, qe, persistfiles, 0);
}

void connector_submit_copy(connectorchild_t *cc, QE *qe) {
    static const char *const kFn = "connector_submit_copy";
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr) return;
    connector_t *c = cc->connector;
    if (c->copy_to == nullptr || *c->copy_to == '\0') return;
    connector_t *target = connector_getbyname(c->copy_to);
    if (target == nullptr) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s cannot find connector %s\n", kFn, cc->nameno, c->copy_to);
        return;
    }
    QE *copy = qe_duplicate(qe);
    if (copy == nullptr) return;
    if (qe_db_getid(copy) != 0) {
        qe_free2(copy, 0);
        return;
    }
    qe_option_replace(copy, ZRP_KEY_ORIGINAL_ID, qe->id_s);
    qe_option_replaceint(copy, ZRP_KEY_ORIGINAL_DLR, qe_option_getint(qe, ZRP_KEY_DLR, 0));
    qe_option_delete(copy, ZRP_KEY_DLR);
    copy->wants_dlr = 0;
    CCLOG(cc, XLOG_DEBUG, "%s: %s copied message %s into message %s, routed to %s\n", kFn, cc->nameno,
          qe->id_s, copy->id_s, connector_name_or_empty(target));
    connector_add_to_user(target, copy, persistfiles, 1);
}

int connector_addqe_and_log(connectorchild_t *cc, connector_t *target, QE *qe, int flags, qeid_t *id) {
    static const char *const kFn = "connector_addqe_and_log";
    if (qe == nullptr) return QUEUE_RC_OK;
    dlrvalue_t wants = qe->wants_dlr;
    int pstate = 0;
    if (qe->instance >= 0 && cc != nullptr && cc_hasproxyentries(cc)) {
        connectorchild_t *t = connector_getchild(target, qe->instance);
        if (t != nullptr) {
            int tstate = cc_getstate(t);
            pstate = proxy_state_of(t);
            if (pstate == PROXY_FREE) {
                CCLOG(cc, XLOG_DEBUG, "%s: %s target %s has state %d proxy state FREE\n", kFn, cc->nameno,
                      t->nameno, tstate);
                qe_free(qe);
                return QUEUE_RC_PROXY_GONE;
            }
            int pflags = proxy_flags_of(t);
            CCLOG(cc, XLOG_DEBUG, "%s: %s target %s has state %d proxy state %d proxy flags 0x%02x\n", kFn,
                  cc->nameno, t->nameno, tstate, pstate, static_cast<unsigned>(pflags));
            if ((pflags & (0x100 | 0x80)) != 0) {
                qe_free(qe);
                return QUEUE_RC_PROXY_GONE;
            }
        }
        wants |= 0x20;
    }
    int status = ZRP_STATUS_QUEUED;
    if (target == nullptr) {
        if (connectorqueue_orphans_maxsize() == -1) {
            vbuf_owner user;
            connector_get_username(cc, &user);
            const char *source = nonnull(qe_option_get(qe, ZRP_KEY_SOURCEADDR));
            vbuf_owner text;
            vbuf_append(&text, "message received on connector `");
            vbuf_append(&text, cc_nameno(cc));
            vbuf_append(&text, "' by user `");
            vbuf_appendbuf(&text, &user);
            vbuf_append(&text, "' with source '");
            vbuf_append(&text, source);
            vbuf_append(&text, "' has no valid route and is therefore rejected");
            periodic_entry(cc, XLOG_WARNING, &text);
            CCLOG(cc, XLOG_DEBUG,
                  "%s: %s message with source `%s' destination `%s' by username `%s' rejected, no valid "
                  "route found\n",
                  kFn, cc_nameno(cc), source,
                  nonnull(qe_option_get(qe, ZRP_KEY_DESTADDR)), vbuf_tostring(&user));
            qe_free(qe);
            return QUEUE_RC_NO_ROUTE;
        }
        flags |= QUEUE_FLAG_ORPHAN;
        status = ZRP_STATUS_ORPHANED;
    }
    if (qe_db_getid(qe) != 0) {
        qe_free(qe);
        return QUEUE_RC_NO_ID;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s routing qe %s with flags 0x%02x and proxy state %d to %s,%d\n", kFn,
          cc_nameno(cc), qe->id_s, static_cast<unsigned>(flags), pstate,
          target != nullptr ? connector_name_or_empty(target) : "orphan queue", qe->instance);
    if (id != nullptr) {
        id->i = qe->id_private;
        snprintf(id->s, sizeof id->s, "%s", qe->id_s);
    }
    if ((qe->flags & QE_FLAG_PROXY_ROUTED) != 0) qe->flags |= QE_FLAG_NOT_STORED;
    connector_t *from = cc != nullptr ? cc->connector : nullptr;
    if (from != nullptr && from->func_update_id != nullptr && target != nullptr)
        from->func_update_id(cc, target, qe);
    if (wants != 0 && qe_option_get(qe, ZRP_KEY_EXTRA_DESTADDR) != nullptr) {
        wants = 0;
        qe->wants_dlr = 0;
        qe_option_replaceint(qe, ZRP_KEY_DLR, 0);
    }
    if ((flags & QUEUE_FLAG_NOLOG) == 0) {
        connector_log_received(cc, CONNECTOR_EVENT_RECEIVE, qe, flags, status);
        if ((flags & QUEUE_FLAG_NOROUTELOG) == 0) {
            int f3 = target != nullptr ? connector_getflags(target, 2) : 0;
            routelog_add(qe, status, target != nullptr ? target->name : nullptr, (f3 & CF2_ENABLE_MESSAGEBODY) != 0,
                         (f3 & CF2_ENABLE_MESSAGEOPTION) != 0);
        }
        connector_submit_copy(cc, qe);
    }
    if (target == nullptr) {
        orphan_add(qe, persistfiles);
        return QUEUE_RC_OK;
    }
    if (wants != 0) dlr_add(cc, qe, wants);
    int from2 = from != nullptr ? connector_getflags(from, 1) : 0;
    if (((from2 & CF1_SAVE_SMSCIDS_IN) != 0 || (connector_getflags(target, 1) & CF1_SAVE_SMSCIDS) != 0) &&
        qe_option_getint(qe, ZRP_KEY_MSGTYPE, 1) == ZRP_MSGTYPE_NORMAL)
        kwstore_add(cc, qe, nullptr, nullptr, nullptr);
    // Copied first: once queued the message may be sent and freed.
    char queued_id[sizeof qe->id_s];
    memcpy(queued_id, qe->id_s, sizeof queued_id);
    if (enqueue(target, qe, persistfiles) == 0) {
        // Queued: a plugin call it was in is done with.
        qemark_settle(queued_id);
        return QUEUE_RC_OK;
    }
    CCLOG(cc, XLOG_WARNING, "%s: %s queue of %s refused qe %s\n", kFn, cc_nameno(cc),
          connector_name_or_empty(target), qe->id_s);
    withdraw_refused(target, qe);
    return QUEUE_RC_REFUSED;
}

// ---- sizes -----------------------------------------------------------------------------------

int connector_queuesize(connector_t *c, time_t now, int withstore) {
    if (c == nullptr) return 0;
    int size = 0;
    connector_foreach_queue(c, add_size, &size);
    if (!withstore) return size;
    int stored;
    {
        Hold h(c->queuesizelock);
        if (c->recount_at < now) {
            c->queue_size = qe_db_queuesize(c);
            c->recount_at = now + 1;
        }
        stored = c->queue_size;
    }
    if (stored > 0) {
        CLOG(c, XLOG_DEBUG2, "%s: %s found %d entries in the internal queues and %d in the database\n",
             "connector_queuesize", connector_name_or_empty(c), size, stored);
        size += stored;
    }
    return size;
}

int connectorchild_queuesize(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return 0;
    list_t *second = nullptr;
    list_t *l = connector_getqueue(cc, nullptr, 0, &second, nullptr);
    int size = list_size(l);
    if (second != nullptr && second != l) size += list_size(second);
    vbuf_owner user;
    connector_get_username(cc, &user);
    size += qe_db_queuesize_cc(cc, vbuf_tostring(&user));
    vbuf_freeptr(&user);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s list at %p and %p => total size %d\n", "connectorchild_queuesize",
          cc->nameno, static_cast<void *>(l), static_cast<void *>(second), size);
    return size;
}

int connectors_totalqueuesize(time_t now) {
    int total = 0;
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c != nullptr && !retired(c)) total += connector_queuesize(c, now, 1);
    }
    // Receipts waiting for a worker become reports on these queues.
    return total + dlrreceipt_waiting();
}

// ---- taking ------------------------------------------------------------------------------------

int connectorchild_can_send(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return 0;
    int cflags[3];
    connector_get_all_flags(cc->connector, cflags);
    return can_send(cc, cflags);
}

void qe_match_set_interval(qe_match_t *m, time_t oldest) {
    if (m == nullptr) return;
    m->oldest.tv_sec = oldest;
    m->oldest.tv_usec = 0;
    if (oldest != 0 && oldest + 15 <= m->now.tv_sec) {
        m->newest.tv_sec = oldest + 15;
        m->newest.tv_usec = 0;
    } else {
        m->newest = m->now;
    }
}

void qe_match_init(connectorchild_t *cc, qe_match_t *m, const struct timeval *now, int flags) {
    if (m == nullptr) return;
    memset(m, 0, sizeof *m);
    m->flags = flags;
    if (now != nullptr) {
        m->now = *now;
    } else {
        time_t secs = 0;
        long usecs = 0;
        xgettime2(&secs, &usecs);
        m->now.tv_sec = secs;
        m->now.tv_usec = usecs;
    }
    m->deltime = (flags & QMATCH_DELTIME) != 0 ? m->now.tv_sec : 0;
    m->cc = cc;
    m->result = &m->result_storage;
    vbuf_init0(&m->username);
    if (cc == nullptr || cc->connector == nullptr) return;
    connector_t *c = cc->connector;
    if (proxy_state_of(cc) != PROXY_FREE) m->flags |= QMATCH_PROXY;
    connector_get_username(cc, &m->username);
    qe_match_set_interval(m, c->oldest);
    // Reports for a client address are queued only on incoming connectors;
    // an outgoing child has no other sessions of a user, so the address
    // rules could not hold an entry back there.
    if (c->type != CONNECTOR_TYPE_INCOMING) return;
    Hold h(cc->userlock);
    if (cc->remoteip == nullptr) return;
    if (strlen(cc->remoteip) < sizeof m->my_ip_storage) {
        snprintf(m->my_ip_storage, sizeof m->my_ip_storage, "%s", cc->remoteip);
        m->my_ip = m->my_ip_storage;
    } else {
        m->my_ip = xstrdup(cc->remoteip);
    }
}

void qe_match_clear(qe_match_t *m) {
    if (m == nullptr) return;
    if (m->result != nullptr && m->result->anotherdomain != nullptr)
        dns_domainrelease(m->result->domaininfo);
    if (m->result != &m->result_storage) oqa_free(m->result);
    m->result = nullptr;
    vbuf_freeptr(&m->username);
    if (m->other_ips_taken) pbuf_destroy(&m->other_ips);
    m->other_ips_taken = 0;
    if (m->my_ip != m->my_ip_storage) oqa_free(m->my_ip);
    m->my_ip = nullptr;
}

namespace {

// Everything qe_oktosend asks but whether a report still waits for its
// message's answer: that check takes a lock, so it comes last.
int oktosend_base(QE *qe, qe_match_t *m) {
    if (qe == nullptr || m == nullptr) return 0;
    if (qe_ismerging(qe) || (qe->flags & QE_FLAG_HELD) != 0) return 0;
    if ((m->flags & QMATCH_IGNORE_HOLD) == 0 && timercmp(&qe->holduntil, &m->now, >)) {
        if (m->next != nullptr && timercmp(&qe->holduntil, m->next, <)) *m->next = qe->holduntil;
        return 0;
    }
    if (m->deltime > 0 && qe->deltime > m->deltime) return 0;
    connectorchild_t *cc = m->cc;
    if (qe->instance >= 0) {
        if (cc == nullptr || qe->instance != cc->instance) return 0;
    } else if ((m->flags & QMATCH_PROXY) != 0) {
        return 0;
    }
    if (m->my_ip == nullptr) return 1;
    const char *ip = qe_option_get(qe, ZRP_KEY_REMOTEIP_OUT);
    if (ip == nullptr) return 1;
    if (strcmp(ip, m->my_ip) == 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s yes, qe `%s' is my dlr!\n", "qe_oktosend", cc->nameno, qe->id_s);
        return 1;
    }
    if (!m->other_ips_taken) {
        m->other_ips_taken = 1;
        pbuf_init(&m->other_ips, 4, 0, nullptr);
        cc_get_other_ips(cc, &m->other_ips);
    }
    for (int i = 0; i < pbuf_size(&m->other_ips); i++) {
        const char *other = static_cast<const char *>(pbuf_getat(&m->other_ips, i));
        if (other != nullptr && strcmp(ip, other) == 0) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s no, qe `%s' is for another connection\n", "qe_oktosend",
                  cc->nameno, qe->id_s);
            return 0;
        }
    }
    return 1;
}

}  // namespace

int qe_oktosend(QE *qe, qe_match_t *m) {
    // A report waits for the answer to its own message's submission; only
    // a session that discards its queue takes it regardless.
    return oktosend_base(qe, m) &&
           ((m->flags & QMATCH_IGNORE_HOLD) != 0 || !connector_report_awaits_answer(qe));
}

int connector_domainok(qe_match_t *m, QE *qe) {
    static const char *const kFn = "connector_domainok";
    if (m == nullptr || qe == nullptr || m->cc == nullptr || m->cc->connector == nullptr) return 0;
    connectorchild_t *cc = m->cc;
    connector_t *c = cc->connector;
    const char *dest = c->subaddress != nullptr && *c->subaddress != '\0'
                           ? c->subaddress
                           : qe_option_get(qe, ZRP_KEY_DESTADDR);
    if (dest == nullptr || *dest == '\0') return 0;
    const char *name = nullptr;
    const char *port = "";
    if (c->protocol == PROTOCOL_SMTP) {
        const char *at = strchr(dest, '@');
        name = at != nullptr ? at + 1 : connector_option_get(c, ZRP_KEY_DOMAIN);
    } else {
        if (qe->url == nullptr) {
            const char *u = qe_option_get(qe, ZRP_KEY_DLRADDRESS);
            if (u != nullptr) qe->url = url_create(u);
        }
        if (qe->url == nullptr) return 0;
        name = vbuf_tostring(&qe->url->host);
        port = nonnull(vbuf_tostring(&qe->url->port));
    }
    if (name == nullptr || *name == '\0') return 0;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s checking with qe-domain %s on port %s\n", kFn, cc->nameno, name, port);
    qe_match_out_t *r = m->result;
    domaininfo_t *served = cc->domaininfo;
    if (served != nullptr &&
        (qe->domaininfo == served ||
         (qe->domaininfo == nullptr && strcasecmp(nonnull(served->domainname), name) == 0 &&
          (*port == '\0' || strcmp(port, nonnull(vbuf_tostring(&served->port))) == 0)))) {
        dns_domainlock(served);
        int ok = dns_throttleok(served, 0);
        dns_domainunlock(served);
        if (!ok) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s No, too many emails to %s for now\n", kFn, cc->nameno, name);
            return 0;
        }
        if (r != nullptr && r->anotherdomain != nullptr) {
            dns_domainrelease(r->domaininfo);
            r->anotherdomain = nullptr;
            r->domaininfo = nullptr;
        }
        CCLOG(cc, XLOG_DEBUG, "%s: Mail to %s ok\n", kFn, name);
        return 1;
    }
    if (r == nullptr || r->anotherdomain != nullptr) return 0;
    domaininfo_t *d = qe->domaininfo;
    if (d != nullptr) {
        dns_domainlock(d);
    } else {
        vbuf_owner p;
        vbuf_append(&p, port);
        d = dns_getlockeddomain(name, *port != '\0' ? &p : nullptr);
        vbuf_freeptr(&p);
        if (d == nullptr) return 0;
        dns_usedomain(d);
        qe->domaininfo = d;
    }
    if (d->sessions < d->maxsessions && dns_throttleok(d, 0)) {
        r->anotherdomain = qe;
        d->sessions++;
        r->domaininfo = d;
    }
    dns_domainunlock(d);
    return 0;
}

int checkmailqe(QE *qe, qe_match_t *m) { return qe_oktosend(qe, m) && connector_domainok(m, qe) ? 1 : 0; }

int connector_isok(connector_t *c) {
    if (c == nullptr) return 0;
    if ((connector_getflags(c, 1) & CF1_FORCED_CLOSED) != 0) return 0;
    int state = connector_getstate(c);
    CLOG(c, XLOG_DEBUG2, "%s: %s has state %d\n", "connector_isok", connector_name_or_empty(c), state);
    return state == OQATHREADSTATE_CONNECTED || state == OQATHREADSTATE_IDLE || state == OQATHREADSTATE_BOUND
               ? 1
               : 0;
}

void connector_waitfornext(connectorchild_t *cc, const struct timeval *now, const struct timeval *next) {
    if (cc == nullptr) return;
    int ms = wait_ms(now, next);
    oqacond_lock(cc->cond);
    oqacond_wait(cc->cond, ms);
    oqacond_unlock(cc->cond);
}

namespace {

// connector_getqeorwait with the wake-up count the caller's decisions rest
// on: a wake-up after it keeps the wait from starting.
QE *getqeorwait_since(connectorchild_t *cc, int flags, domaininfo_t **domain, const struct timeval *now,
                      const int *cflags_in, struct timeval *next, int seen) {
    if (domain != nullptr) *domain = nullptr;
    if (cc == nullptr || cc->connector == nullptr) return nullptr;
    connector_t *c = cc->connector;
    int cflags[3];
    if (cflags_in != nullptr)
        memcpy(cflags, cflags_in, sizeof cflags);
    else
        connector_get_all_flags(c, cflags);
    struct timeval tnow;
    if (now != nullptr) {
        tnow = *now;
    } else {
        time_t secs = 0;
        long usecs = 0;
        xgettime2(&secs, &usecs);
        tnow.tv_sec = secs;
        tnow.tv_usec = usecs;
    }
    const bool take = (flags & QMATCH_ONLY_WAIT) == 0;
    const bool may = take && can_send(cc, cflags) != 0;
    const struct timeval next_before = next != nullptr ? *next : tnow;
    list_t *looked = nullptr;
    QE *qe = may ? select_next(cc, flags, domain, &tnow, cflags, next, &looked) : nullptr;
    bool registered = false;
    bool generic = false;
    connector_waitset_t *ws = c->waitset;
    // A child that takes nothing now (its window is full, it is not bound
    // yet) waits for its own events, not for entries: were it registered,
    // the wake-up of an entry could go to it and be lost, while a child
    // that could take the entry slept on.
    if (qe == nullptr && (flags & QMATCH_WAIT) != 0 && ws != nullptr && take) {
        // Registered before the second look: an enqueue either finds this
        // child registered and wakes it, or inserted before that look.
        generic = waitset_register(ws, cc);
        registered = true;
        if (may) qe = select_next(cc, flags, domain, &tnow, cflags, next, &looked);
    }
    if (take) connectorchild_found(cc, qe != nullptr);
    if (qe != nullptr) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s read job %s with qe at %p\n", "connector_getqeorwait", cc->nameno,
              qe->id_s, static_cast<void *>(qe));
        if (profiling_enabled && qe_db_queue_internally()) {
            vbuf_owner text;
            vbuf_append(&text, "queue time for message ");
            vbuf_append(&text, qe->id_s);
            vbuf_append(&text, " on ");
            vbuf_append(&text, connector_name_or_empty(c));
            profiling_complete(&qe->profdata, &text);
        }
        // A child woken for an entry it did not take passes the wake-up on.
        if (registered && !waitset_leave(ws, cc, generic))
            cc_wakeup(waitset_pop_generic(ws), CSM_EVENT_ENTRY_IN_QUEUE);
        return qe;
    }
    cc_windowsize_init(cc, (cflags[1] & CF1_ADAPTIVE_WINDOW) != 0 ? 2 : 0);
    if ((flags & QMATCH_WAIT) != 0) {
        // The time of the next look came from a held entry of the queue
        // (the selection moved it earlier): one session wakes for it.
        const bool timed = next != nullptr && looked != nullptr && registered && timercmp(next, &next_before, <);
        const long long due = timed ? tv_us(*next) : 0;
        bool claimed = false;
        struct timeval until = next != nullptr ? *next : tnow;
        ClaimKey key{nullptr, 0};
        if (timed) {
            key = claim_key(cc, looked);
            claimed = claim_timed_wake(key, due, tv_us(tnow));
            if (!claimed) {
                until = tnow;
                until.tv_sec += 1;
            }
        }
        wait_for_work(cc, &tnow, next != nullptr ? &until : nullptr, seen, (flags & QMATCH_COND_HELD) != 0);
        if (claimed) drop_timed_wake(key, due);
    }
    if (registered) waitset_leave(ws, cc, generic);
    return nullptr;
}

}  // namespace

QE *connector_getqeorwait(connectorchild_t *cc, int flags, domaininfo_t **domain,
                          const struct timeval *now, const int *cflags_in, struct timeval *next) {
    if (cc == nullptr) return nullptr;
    // Every wake-up from here on either is seen by the selection or keeps
    // the wait from starting.
    return getqeorwait_since(cc, flags, domain, now, cflags_in, next,
                             __atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST));
}

QE *ct_getqeorwait(connectorthread_t *ct, int flags, domaininfo_t **domain) {
    if (ct == nullptr || ct->cc == nullptr) return nullptr;
    // The session loop decided from its pass's snapshot (ct_update2: the
    // outstanding operations against the window, the states) whether it may
    // take a message at all.  A wake-up since that snapshot, such as a
    // response that opened the window, must keep the wait from starting;
    // counted from here on it would be lost and the session would sleep
    // out its whole second.
    return getqeorwait_since(ct->cc, flags, domain, &ct->now, ct->connector_flags, &ct->next, ct->wakeseen);
}

}  // extern "C"
