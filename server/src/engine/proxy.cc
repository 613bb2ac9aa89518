/*
 * Pairs a master child, which serves a client, with partner children of other connectors and
 * relays binds, unbinds and messages between them. connector_getproxyinstance claims free partners
 * and links both sides by entries naming connector and instance; proxy_login passes the bind on,
 * proxy_login_reply returns the first result, and proxy_nextroutingtarget picks a partner for a
 * message. proxy_logout_reply ends a pairing by unlinking both sides. A child's entries are
 * guarded by its record's lock and its flags by a separate spinlock, which may be taken inside the
 * first. Walks that call into other children mostly use copied entries.
 */
#include "engine/proxy.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "engine/connectorintake.h"
#include "engine/connectorqueue.h"
#include "engine/connectorreroute.h"
#include "engine/connectorroute.h"
#include "engine/proxyconfig.h"
#include "engine/queue.h"
#include "model/zrpoption.h"

namespace {

using Hold = mutex_hold;
using TrnMap = std::unordered_map<int, proxytrninfo_t *>;

// A child may have no proxy record; the null returned here is what the functions below test before
// they do nothing for such a child.
proxyinfo_t *info_of(connectorchild_t *cc) { return cc != nullptr ? cc->proxyinfo : nullptr; }

// The record holds the map as an untyped pointer, so the cast back to the type made in
// proxyinfo_create is kept in this one place. No lock is taken here or in the proxy_trnmap
// functions.
TrnMap *map_of(proxyinfo_t *p) { return p != nullptr ? static_cast<TrnMap *>(p->trnmap) : nullptr; }

void entry_release(void *e) { oqa_free(e); }

// A child's partners (or master) as entries copied out under its lock.
std::vector<proxyentryinfo_t> entries_of(connectorchild_t *cc) {
    // Entries are copied by value, so a caller may lock other children or empty this child's list
    // while walking the result. The copy can be out of date by then, which is why each entry is
    // resolved again through proxyentry_getcc.
    std::vector<proxyentryinfo_t> out;
    proxyinfo_t *p = info_of(cc);
    if (p == nullptr) return out;
    Hold h(p->lock);
    for (int i = 0; i < pbuf_size(p->entries); i++)
        if (auto *e = static_cast<proxyentryinfo_t *>(pbuf_getat(p->entries, i)); e != nullptr) out.push_back(*e);
    return out;
}

// Under p->lock.
void add_entry(proxyinfo_t *p, connectorchild_t *cc) {
    // The list owns the entry once it is appended; when the append fails it is freed here.
    if (proxyentryinfo_t *e = proxyentryinfo_create(cc); e != nullptr && pbuf_append(p->entries, e) != 0)
        proxyentryinfo_free(e);
}

// Under p->lock: removes the entries naming cc; 1 when one was there.
int remove_entry(proxyinfo_t *p, connectorchild_t *cc) {
    int removed = 0;
    // Slots are only cleared during the loop so that the indexes do not shift; pbuf_compress
    // closes the gaps afterwards.
    for (int i = 0; i < pbuf_size(p->entries); i++) {
        auto *e = static_cast<proxyentryinfo_t *>(pbuf_getat(p->entries, i));
        if (e != nullptr && e->connector == cc->connector && e->instance == cc->instance) {
            pbuf_clearat(p->entries, i);
            removed = 1;
        }
    }
    pbuf_compress(p->entries);
    return removed;
}

// A child with a csm is treated apart: it is claimed without the claimed mark, gets no wake-up to
// connect, and keeps its pending operations when its disconnecting bit is set.
bool has_csm(connectorchild_t *cc) { return cc->csm != nullptr; }

// Marks the child disconnecting without dropping its pending operations
// (cc_setproxyflag drops them).
void mark_disconnecting(proxyinfo_t *p) {
    Hold f(p->flaglock);
    p->flags |= PROXYF_DISCONNECTING;
}

// Sets the raw bit of the partner as the master has it.
void copy_raw(proxyinfo_t *master, proxyinfo_t *partner) {
    // The two spinlocks are taken one after the other and not nested, so copies running between
    // the same two children cannot block each other.
    int raw;
    {
        Hold f(master->flaglock);
        raw = master->flags & PROXYF_RAW;
    }
    Hold f(partner->flaglock);
    partner->flags = (partner->flags & ~PROXYF_RAW) | raw;
}

// A usable routing partner: existing, not FREE, not disconnecting.
connectorchild_t *usable(connectorchild_t *master, const proxyentryinfo_t *e) {
    connectorchild_t *t = proxyentry_getcc(master, e);
    if (t == nullptr) return nullptr;
    if (cc_getproxystate(t) == PROXY_FREE) return nullptr;
    if ((cc_getproxyflags(t) & PROXYF_DISCONNECTING) != 0) return nullptr;
    return t;
}

// Under the master's lock: the next usable entry from p->current on
// (advancing it), of the wanted connector when one is given.
proxyentryinfo_t *find_entry_locked(connectorchild_t *master, proxyinfo_t *p, connector_t *wanted) {
    const int n = pbuf_size(p->entries);
    if (n == 0) return nullptr;
    // The index moves before each look. With three entries and current at -1 the start becomes 2
    // and entry 0 is tried first; with current at 0 the order is 1, 2, 0, so the partner used last
    // is tried last.
    if (p->current >= n) p->current = 0;
    if (p->current < 0) p->current = n - 1;
    for (int step = 0; step < n; step++) {
        p->current = (p->current + 1) % n;
        auto *e = static_cast<proxyentryinfo_t *>(pbuf_getat(p->entries, p->current));
        if (e == nullptr) continue;
        if (wanted != nullptr && e->connector != wanted) continue;
        if (usable(master, e) == nullptr) continue;
        return e;
    }
    // After n steps current is back where the walk began, so a search without result does not
    // shift the turn.
    return nullptr;
}

// Claims a candidate child found under its connector's childlock; the
// wake-up follows once that lock is released.  A child whose thread still
// ends the session of its last pairing is not free, whatever its states
// say: that end would undo the new pairing (its state set FREE, the
// relayed bind dropped).
bool claim_locked(connectorchild_t *cand) {
    // Conditions and new state are handled under one hold of the threadlock, so two masters cannot
    // both claim the child. The claimed mark outlives the state: it stays set after the state has
    // returned to FREE, until proxy_partner_idle drops it.
    proxyinfo_t *p = info_of(cand);
    {
        Hold t(cand->threadlock);
        if (cand->threadstate != OQATHREADSTATE_IDLE || cand->proxy_state != PROXY_FREE ||
            (cand->flags & CCF_ABORT) != 0 || proxy_teardown_running(cand) || (p != nullptr && p->claimed != 0))
            return false;
        cand->proxy_state = PROXY_CONNECTING;
        if (p != nullptr && cand->csm == nullptr) p->claimed = 1;
    }
    if (p != nullptr) {
        Hold f(p->flaglock);
        // Bits of the last pairing, such as DISCONNECTING and IDLE_AFTER, must not reach the new
        // one. RAW is set anew by copy_raw when the two are linked.
        p->flags = 0;
    }
    return true;
}

// Whether a child of a partner connector is ending the session of a
// pairing: claimed for one that is over or ending (its master's client
// gone, though the master may not have seen it yet), or torn down from
// another thread.  A master finding no free partner waits for such a one.
bool finishing(connectorchild_t *cand) {
    if (proxy_teardown_running(cand)) return true;
    proxyinfo_t *p = info_of(cand);
    if (p == nullptr) return false;
    int state;
    {
        // One in its hold after a failed connection is failing, not ending.
        Hold t(cand->threadlock);
        if (p->claimed == 0 || cand->threadstate == OQATHREADSTATE_ERROR) return false;
        state = cand->proxy_state;
    }
    constexpr int kEnding = PROXYF_DISCONNECTING | PROXYF_LOGGED_OUT;
    // A claimed child whose state is already FREE has ended its pairing but has not yet passed
    // proxy_partner_idle, so it is about to become available.
    if (state == PROXY_FREE || (cc_getproxyflags(cand) & kEnding) != 0) return true;
    // Otherwise the masters decide: one that cannot be found, is logging out, is aborting or has
    // lost its client's socket will soon let this partner go.
    for (const proxyentryinfo_t &e : entries_of(cand)) {
        connectorchild_t *m = proxyentry_getcc(cand, &e);
        if (m == nullptr || (cc_getproxyflags(m) & kEnding) != 0 ||
            (cc_getflags(m) & (CCF_ABORT | CCF_CLOSE_AFTER_REPLIES)) != 0 || cc_socket_closed(m))
            return true;
    }
    return false;
}

// Seconds a master waits for a partner instance finishing its last
// pairing before its client is turned away.
constexpr int kPartnerWaitSecs = 5;

// Raised whenever a partner may have become free: a master waiting for
// one looks again.
struct PartnerWait {
    std::mutex m;
    std::condition_variable changed;
    uint64_t generation = 0;
};

// Never freed: masters may still wait on it while the process ends.
PartnerWait &g_partner_wait = *new PartnerWait;

void partners_changed() {
    {
        // The count is raised under the mutex, so a waiter that has just tested it and is about to
        // sleep cannot miss the notification.
        std::lock_guard<std::mutex> l(g_partner_wait.m);
        g_partner_wait.generation++;
    }
    g_partner_wait.changed.notify_all();
}

void wake_to_connect(connectorchild_t *cc) {
    if (cc != nullptr && !has_csm(cc)) cc_wakeup(cc, CSM_EVENT_OK_TO_CONNECT);
}

// A free child of the partner connector, claimed; null when none.
connectorchild_t *claim_free(connectorchild_t *master, connector_t *c) {
    connectorchild_t *found = nullptr;
    {
        Hold h(c->childlock);
        // The first child that lets itself be claimed ends the walk. The master is passed over, as
        // its own connector may be the one searched.
        for (int i = 0; i < pbuf_size(c->children) && found == nullptr; i++) {
            auto *cand = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
            if (cand != nullptr && cand != master && claim_locked(cand)) found = cand;
        }
    }
    if (found != nullptr) {
        CCLOG(master, XLOG_DEBUG, "%s: %s claimed %s\n", "proxy_find_free_child", cc_nameno(master), cc_nameno(found));
        wake_to_connect(found);
    }
    return found;
}

// A partner of connector c for the master: a free instance claimed at
// once, else, while one of its instances is finishing a pairing, the first
// to become free within kPartnerWaitSecs; null when none.
connectorchild_t *claim_or_wait(connectorchild_t *master, connector_t *c) {
    // One deadline covers all rounds, so repeated changes that bring no free partner do not
    // stretch the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kPartnerWaitSecs);
    for (bool waited = false;; waited = true) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> l(g_partner_wait.m);
            // Read before the search on purpose. If it is 7 and a partner becomes free during the
            // search, the generation is 8 when the wait begins, so the wait ends at once and the
            // search is repeated.
            seen = g_partner_wait.generation;
        }
        if (connectorchild_t *found = claim_free(master, c); found != nullptr) return found;
        // Looked at without the connector's lock: a look goes to the
        // partners' masters.
        std::vector<connectorchild_t *> children;
        {
            Hold h(c->childlock);
            for (int i = 0; i < pbuf_size(c->children); i++)
                if (auto *cand = static_cast<connectorchild_t *>(pbuf_getat(c->children, i)); cand != master)
                    children.push_back(cand);
        }
        const bool wait = std::any_of(children.begin(), children.end(),
                                      [](connectorchild_t *cand) { return cand != nullptr && finishing(cand); });
        // When no instance is finishing, those that are taken serve live pairings and waiting
        // would bring nothing, so the caller learns of the failure at once.
        if (!wait) return nullptr;
        if (!waited)
            CCLOG(master, XLOG_DEBUG, "%s: %s waiting for an instance of %s to end its last pairing\n",
                  "proxy_find_free_child", cc_nameno(master), connector_name_or_empty(c));
        // In slices, so that an instance to end or to pause for a reload
        // does not wait it out.
        for (bool changed = false; !changed;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= end || (cc_getflags(master) & (CCF_TERMINATE | CCF_PAUSE_WRITER)) != 0) return nullptr;
            std::unique_lock<std::mutex> l(g_partner_wait.m);
            // The call returns the predicate's value: a slice that ends without a change gives
            // false, and the deadline and the master's flags are looked at again. About 20 slices
            // of 250 ms fit into the five seconds. A change leaves the inner loop for a new
            // search.
            changed = g_partner_wait.changed.wait_until(l, std::min(end, now + std::chrono::milliseconds(250)),
                                                        [&] { return g_partner_wait.generation != seen; });
        }
    }
}

}  // namespace

extern "C" {

// ---- records ------------------------------------------------------------------

proxyinfo_t *proxyinfo_create(connector_t *c) {
    auto *p = static_cast<proxyinfo_t *>(oqa_calloc(1, sizeof(proxyinfo_t)));
    if (p == nullptr) return nullptr;
    // With -1 the first search by find_entry_locked begins at entry 0.
    p->current = -1;
    p->login_trn = -1;
    p->logout_trn = -1;
    p->flaglock = mutex_create_spinlock2("proxyflags");
    p->lock = mutex_create2();
    p->entries = pbuf_create(4, 4, [](void *e) { proxyentryinfo_free(e); });
    p->trnmap = new (std::nothrow) TrnMap();
    // The record was allocated zeroed, so proxyinfo_free can be given a half-built one: it tests
    // the map and the locks for null before it destroys them.
    if (p->flaglock == nullptr || p->lock == nullptr || p->entries == nullptr || p->trnmap == nullptr) {
        proxyinfo_free(p);
        return nullptr;
    }
    // Only these two bits are inherited by the child. Load balancing concerns the choice between
    // configured connectors and is read from the configuration itself.
    if (c != nullptr && c->proxies != nullptr) p->flags = c->proxies->flags & (PROXYF_RAW | PROXYF_MULTI);
    return p;
}

void proxyinfo_free(proxyinfo_t *p) {
    if (p == nullptr) return;
    if (TrnMap *m = map_of(p); m != nullptr) {
        // The map holds plain pointers, so deleting it would not free the records; they go first.
        for (auto &[trn, t] : *m) proxytrninfo_free(t);
        delete m;
    }
    pbuf_free(p->entries);
    if (p->login_qe != nullptr) qe_free0(p->login_qe);
    if (p->flaglock != nullptr) mutex_destroy(p->flaglock);
    if (p->lock != nullptr) mutex_destroy(p->lock);
    oqa_free(p);
}

proxyentryinfo_t *proxyentryinfo_create(connectorchild_t *cc) {
    if (cc == nullptr) return nullptr;
    auto *e = static_cast<proxyentryinfo_t *>(oqa_calloc(1, sizeof(proxyentryinfo_t)));
    if (e == nullptr) return nullptr;
    e->connector = cc->connector;
    e->instance = cc->instance;
    return e;
}

void proxyentryinfo_free(const void *e) { entry_release(const_cast<void *>(e)); }

// Takes entryinfo over in every case: it is freed here when the allocation fails, and by
// proxytrninfo_free later, so the caller must not free it.
proxytrninfo_t *proxytrninfo_create(int trn, proxyentryinfo_t *entryinfo) {
    auto *t = static_cast<proxytrninfo_t *>(oqa_calloc(1, sizeof(proxytrninfo_t)));
    if (t == nullptr) {
        proxyentryinfo_free(entryinfo);
        return nullptr;
    }
    t->trn = trn;
    t->entryinfo = entryinfo;
    return t;
}

void proxytrninfo_free(proxytrninfo_t *t) {
    if (t == nullptr) return;
    proxyentryinfo_free(t->entryinfo);
    oqa_free(t);
}

// An entry names its child by connector and instance number and not by pointer, so an instance
// that no longer exists gives null here and callers have to test for it.
connectorchild_t *proxyentry_getcc(connectorchild_t *cc, const proxyentryinfo_t *e) {
    if (e == nullptr || e->connector == nullptr) return nullptr;
    connectorchild_t *t = connector_getchild(e->connector, e->instance);
    if (t == nullptr)
        CCLOG(cc, XLOG_DEBUG, "%s: %s connector %s has no instance %d ???\n", "proxyentry_getcc", cc_nameno(cc),
              connector_name_or_empty(e->connector), e->instance);
    return t;
}

// Takes t over in every case; without a map it is freed at once.
void proxy_trnmap_put(proxyinfo_t *p, int trn, proxytrninfo_t *t, connectorchild_t *cc) {
    TrnMap *m = map_of(p);
    if (m == nullptr || t == nullptr) {
        proxytrninfo_free(t);
        return;
    }
    // try_emplace leaves an existing pair as it is, so the old record under this number can be
    // logged and freed before the new one takes its place.
    auto [it, fresh] = m->try_emplace(trn, t);
    if (!fresh) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s clearing old proxytrninfo for key %d with trninfo at %p\n", "smpp_send_raw",
              cc_nameno(cc), trn, static_cast<void *>(it->second));
        proxytrninfo_free(it->second);
        it->second = t;
    }
}

// The record leaves the map and belongs to the caller, who releases it with proxytrninfo_free. A
// second take of the same number gives null.
proxytrninfo_t *proxy_trnmap_take(proxyinfo_t *p, int trn) {
    TrnMap *m = map_of(p);
    if (m == nullptr) return nullptr;
    auto it = m->find(trn);
    if (it == m->end()) return nullptr;
    proxytrninfo_t *t = it->second;
    m->erase(it);
    return t;
}

int proxy_trnmap_size(proxyinfo_t *p) {
    TrnMap *m = map_of(p);
    return m != nullptr ? static_cast<int>(m->size()) : 0;
}

// ---- state and flags ------------------------------------------------------------

int cc_getproxyflags(connectorchild_t *cc) {
    proxyinfo_t *p = info_of(cc);
    if (p == nullptr) return 0;
    Hold f(p->flaglock);
    return p->flags;
}

int cc_setproxyflag(connectorchild_t *cc, int bits) {
    proxyinfo_t *p = info_of(cc);
    if (p == nullptr) return 0;
    int old, now;
    {
        Hold f(p->flaglock);
        old = p->flags;
        p->flags |= bits;
        now = p->flags;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s old 0x%02x | 0x%02x => new 0x%02x\n", "cc_setproxyflag", cc_nameno(cc),
          static_cast<unsigned>(old), static_cast<unsigned>(bits), static_cast<unsigned>(now));
    // Only the change from clear to set drops the pending operations, so setting the bit again
    // does not flush a second time. The test uses values copied under the spinlock, which is
    // released before the flush.
    if ((old & PROXYF_DISCONNECTING) == 0 && (now & PROXYF_DISCONNECTING) != 0 && !has_csm(cc))
        connector_ccops_flush(cc);
    return now;
}

void cc_clearproxyflag(connectorchild_t *cc, int bits) {
    proxyinfo_t *p = info_of(cc);
    if (p == nullptr) return;
    int old, now;
    {
        Hold f(p->flaglock);
        old = p->flags;
        p->flags &= ~bits;
        now = p->flags;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s old 0x%02x & ~0x%02x => new 0x%02x\n", "cc_clearproxyflag", cc_nameno(cc),
          static_cast<unsigned>(old), static_cast<unsigned>(bits), static_cast<unsigned>(now));
}

// Changes the state together with what depends on it: FREE also clears the disconnecting bit, so
// that the child can be paired again, and CONNECTING or CONNECTED wakes a child without a csm.
// Other states are only stored.
void proxy_setstate(connectorchild_t *cc, int state) {
    if (cc == nullptr) return;
    const int old = cc_getproxystate(cc);
    cc_setproxystate(cc, state);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s old %d new %d\n", "cc_setproxystate", cc_nameno(cc), old, state);
    if (state == PROXY_FREE) cc_clearproxyflag(cc, PROXYF_DISCONNECTING);
    if (state == PROXY_CONNECTING || state == PROXY_CONNECTED) wake_to_connect(cc);
}

int cc_hasproxyentries(connectorchild_t *cc) {
    proxyinfo_t *p = info_of(cc);
    if (p == nullptr) return 0;
    Hold h(p->lock);
    return pbuf_size(p->entries) > 0 ? 1 : 0;
}

// ---- pairing ------------------------------------------------------------------------

int connector_getproxyinstance(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr || cc->connector->proxies == nullptr) return 0;
    // What is left of an earlier pairing must go first: the entries, the turn and the
    // disconnecting bit would otherwise count for the new one.
    connector_clearmyproxy(cc);
    if ((cc_getproxyflags(cc) & PROXYF_MULTI) != 0) return proxy_connect_multi(cc);
    return connector_getnextproxyinstance(cc);
}

connector_t *proxy_get_connector(connectorchild_t *cc, proxyentry_t *entry) {
    if (entry == nullptr) return nullptr;
    // The connector is looked up by name once and then kept in the entry; a name that was not
    // found is tried again at the next call. Both pairing functions call this under the
    // configuration's lock, which guards that write.
    if (entry->connector == nullptr) entry->connector = connector_getbyname(entry->name);
    if (entry->connector == nullptr)
        CCLOG(cc, XLOG_WARNING, "%s: %s can't find proxy connector `%s'\n", "proxy_get_connector", cc_nameno(cc),
              entry->name != nullptr ? entry->name : "");
    return entry->connector;
}

// Pairs the master with one partner: 1 when linked, 0 when no entry names an existing connector or
// no instance could be had.
int connector_getnextproxyinstance(connectorchild_t *cc) {
    static const char *const kFn = "connector_getnextproxyinstance";
    if (cc == nullptr || cc->connector == nullptr || cc->connector->proxies == nullptr) return 0;
    proxyconfig_t *pc = cc->connector->proxies;
    connectorchild_t *partner = nullptr;
    connector_t *target = nullptr;
    {
        Hold h(pc->lock);
        const int n = pbuf_size(pc->entries);
        if (n == 0) return 0;
        if (pc->next < 0 || pc->next >= n) pc->next = 0;
        const int start = pc->next;
        // With load balancing next moves before the lookup, so the next master begins one further:
        // with three entries and next at 2, entry 2 is used and next becomes 0. Without it the
        // loop moves only past unknown connectors, and next is put back to start so that each
        // master begins at the same entry.
        for (;;) {
            auto *e = static_cast<proxyentry_t *>(pbuf_getat(pc->entries, pc->next));
            const int taken = pc->next;
            if ((pc->flags & PROXYCONFIG_LB) != 0) pc->next = (pc->next + 1) % n;
            target = proxy_get_connector(cc, e);
            if (target != nullptr) break;
            // Without load balancing the index has not moved yet.
            if ((pc->flags & PROXYCONFIG_LB) == 0) pc->next = (taken + 1) % n;
            // Back at the start, each entry has been tried once and none led to a connector.
            if (pc->next == start) {
                if ((pc->flags & PROXYCONFIG_LB) == 0) pc->next = start;
                return 0;
            }
        }
        if ((pc->flags & PROXYCONFIG_LB) == 0) pc->next = start;
        // A first try without waiting. An unknown connector moves the loop above on; one without a
        // free instance does not, so the target stays the same for the wait below.
        partner = proxy_find_free_child(cc, target);
    }
    // The wait for an instance finishing its last pairing is not made
    // under the configuration's lock, which the other masters take.
    if (partner == nullptr && target->childlock != nullptr) partner = claim_or_wait(cc, target);
    if (partner == nullptr) {
        CCLOG(cc, XLOG_WARNING, "%s: %s can't find free proxy instance on connector %s\n", kFn, cc_nameno(cc),
              connector_name_or_empty(target));
        return 0;
    }
    proxy_connect(cc, partner, 1);
    return 1;
}

int proxy_connect_multi(connectorchild_t *cc) {
    static const char *const kFn = "proxy_connect_multi";
    if (cc == nullptr || cc->connector == nullptr || cc->connector->proxies == nullptr) return 0;
    proxyconfig_t *pc = cc->connector->proxies;
    proxyinfo_t *mp = info_of(cc);
    if (mp == nullptr) return 0;
    std::vector<connectorchild_t *> claimed;
    {
        Hold h(pc->lock);
        // Asks each configured connector for one free instance and does not wait; a connector that
        // is unknown or has none free is passed over, and the rest are still paired.
        for (int i = 0; i < pbuf_size(pc->entries); i++) {
            auto *e = static_cast<proxyentry_t *>(pbuf_getat(pc->entries, i));
            connector_t *target = proxy_get_connector(cc, e);
            if (target == nullptr) continue;
            connectorchild_t *partner = proxy_find_free_child(cc, target);
            if (partner == nullptr) {
                CCLOG(cc, XLOG_DEBUG2, "%s: %s no free child for connector %s\n", kFn, cc_nameno(cc), connector_name_or_empty(target));
                continue;
            }
            claimed.push_back(partner);
        }
        // The order of locks is configuration, master, partner. The master's lock is held until
        // its partners are linked, so no other thread sees a half-filled list.
        Hold m(mp->lock);
        pbuf_clear(mp->entries);
        for (connectorchild_t *partner : claimed) {
            proxyinfo_t *pp = info_of(partner);
            if (pp == nullptr) continue;
            {
                Hold p(pp->lock);
                pbuf_clear(pp->entries);
                add_entry(pp, cc);
            }
            copy_raw(mp, pp);
            add_entry(mp, partner);
        }
    }
    proxy_setstate(cc, PROXY_CONNECTED);
    return 1;
}

connectorchild_t *proxy_find_free_child(connectorchild_t *cc, connector_t *partner) {
    if (partner == nullptr || partner->childlock == nullptr) return nullptr;
    return claim_free(cc, partner);
}

// This claims the child and does not merely look: 1 means it is now CONNECTING, reserved for the
// caller and woken. Calling it as a plain test would take the child out of use.
int proxy_cc_is_free(connectorchild_t *candidate) {
    if (candidate == nullptr) return 0;
    if (!claim_locked(candidate)) return 0;
    wake_to_connect(candidate);
    return 1;
}

// Links both sides under both locks, the master's first, so that neither list names the other side
// alone. With clear the master's old partners are dropped; without it the partner is added to
// them, as proxy_reconnect needs. The partner's own list is emptied either way, as it serves one
// master.
void proxy_connect(connectorchild_t *master, connectorchild_t *partner, int clear) {
    proxyinfo_t *mp = info_of(master);
    proxyinfo_t *pp = info_of(partner);
    if (mp == nullptr || pp == nullptr) return;
    {
        Hold m(mp->lock);
        Hold p(pp->lock);
        if (clear) pbuf_clear(mp->entries);
        pbuf_clear(pp->entries);
        add_entry(mp, partner);
        add_entry(pp, master);
    }
    copy_raw(mp, pp);
    // Only the master becomes CONNECTED here. The partner stays CONNECTING from its claim until
    // its connection or the bind result moves it on.
    proxy_setstate(master, PROXY_CONNECTED);
    CCLOG(master, XLOG_DEBUG, "%s: %s connecting with %s proxymaster flags 0x%02x\n", "proxy_connect",
          cc_nameno(master), cc_nameno(partner), static_cast<unsigned>(cc_getproxyflags(master)));
}

pbuf_t *proxy_get_proxy_ccs(connectorchild_t *cc) {
    // The buffer only borrows the children: the caller frees the buffer, and PBUF_FREE_NONE keeps
    // that from touching them.
    pbuf_t *out = pbuf_create(4, 4, PBUF_FREE_NONE);
    if (out == nullptr) return nullptr;
    for (const proxyentryinfo_t &e : entries_of(cc))
        if (connectorchild_t *t = proxyentry_getcc(cc, &e); t != nullptr) pbuf_append(out, t);
    return out;
}

connectorchild_t *proxy_first_partner(connectorchild_t *cc) {
    for (const proxyentryinfo_t &e : entries_of(cc))
        if (connectorchild_t *t = proxyentry_getcc(cc, &e); t != nullptr) return t;
    return nullptr;
}

// Cleans this child's side alone and tells the other side nothing; entries elsewhere that name
// this child remain.
void connector_clearmyproxy(connectorchild_t *cc) {
    proxyinfo_t *p = info_of(cc);
    if (p == nullptr) return;
    cc_clearproxyflag(cc, PROXYF_DISCONNECTING);
    {
        Hold h(p->lock);
        pbuf_clear(p->entries);
        p->current = -1;
    }
    cc_setproxystate(cc, PROXY_FREE);
}

int proxy_reconnect(connectorchild_t *master, connector_t *c) {
    proxyinfo_t *mp = info_of(master);
    if (mp == nullptr || c == nullptr) return 0;
    connectorchild_t *partner = proxy_find_free_child(master, c);
    if (partner == nullptr) {
        CCLOG(master, XLOG_INFO, "%s: %s no free child on target %s\n", "proxy_reconnect", cc_nameno(master), connector_name_or_empty(c));
        return 0;
    }
    proxy_connect(master, partner, 0);
    QE *copy = nullptr;
    {
        Hold h(mp->lock);
        // The client has sent its bind already, so the new partner gets a copy of the kept one. It
        // is copied under the lock because proxy_login may exchange and free the original from
        // there on.
        if (mp->login_qe != nullptr) copy = qe_duplicate(mp->login_qe);
    }
    if (copy != nullptr) {
        // The bind type is set before the bind is queued, so that the partner does not handle the
        // bind with an old type.
        cc_setbindtype(partner, cc_getbindtype(master));
        proxy_send_to(master, copy, partner->connector, partner->instance);
    }
    return 1;
}

// ---- relay --------------------------------------------------------------------------

int proxy_send_to(connectorchild_t *cc, QE *qe, connector_t *target, int instance) {
    // Passes qe on to the queue of the target, with the instance option naming the one child
    // meant, so the caller must not use it afterwards.
    if (qe == nullptr) return QUEUE_RC_REFUSED;
    qe_option_replaceint(qe, ZRP_KEY_INSTANCE, instance);
    // A message from a master that is already disconnecting, such as a relayed unbind, also marks
    // the partner: proxy_logout_reply then sets its thread state to IDLE at the end.
    if ((cc_getproxyflags(cc) & PROXYF_DISCONNECTING) != 0)
        if (connectorchild_t *t = connector_getchild(target, instance); t != nullptr)
            cc_setproxyflag(t, PROXYF_IDLE_AFTER);
    qe->flags |= QE_FLAG_PROXY_ROUTED;
    return connector_addqe_and_log(cc, target, qe, QUEUE_FLAG_NOROUTELOG, nullptr);
}

// Each partner gets its own copy, since the instance option differs and each queue takes its entry
// over. The original stays with the caller, which proxy_login keeps and proxy_logout frees.
void proxy_send_to_all(connectorchild_t *cc, QE *qe) {
    if (qe == nullptr) return;
    for (const proxyentryinfo_t &e : entries_of(cc)) {
        QE *copy = qe_duplicate(qe);
        if (copy != nullptr) proxy_send_to(cc, copy, e.connector, e.instance);
    }
}

void proxy_wakeup_all(connectorchild_t *cc, int event) {
    for (const proxyentryinfo_t &e : entries_of(cc))
        if (connectorchild_t *t = proxyentry_getcc(cc, &e); t != nullptr) cc_wakeup(t, event);
}

// Takes qe over and keeps it as the pending bind: proxy_reconnect repeats it to a later partner,
// and proxy_disconnect_slave uses it to see whether an answer is still owed. Returns -1, with qe
// freed, for a child without a proxy record.
int proxy_login(connectorchild_t *master, QE *qe, int trn, post_login_response_t *reply) {
    proxyinfo_t *mp = info_of(master);
    if (mp == nullptr) {
        if (qe != nullptr) qe_free0(qe);
        return -1;
    }
    // Clearing the bit lets one answer through again. It has to happen before the copies go out,
    // as a partner may answer before this call returns.
    cc_clearproxyflag(master, PROXYF_LOGIN_RELAYED);
    QE *old;
    {
        Hold h(mp->lock);
        mp->login_trn = trn;
        mp->post_login_response = reply;
        // The old bind is exchanged under the lock and freed after it, so proxy_reconnect copies
        // either the old message or the new one whole.
        old = mp->login_qe;
        mp->login_qe = qe;
    }
    if (old != nullptr) qe_free0(old);
    const int bindtype = cc_getbindtype(master);
    for (const proxyentryinfo_t &e : entries_of(master))
        if (connectorchild_t *t = proxyentry_getcc(master, &e); t != nullptr) cc_setbindtype(t, bindtype);
    // The copies are queued without the master's lock: the routing sink
    // asks the master about its partners.
    if (qe != nullptr) proxy_send_to_all(master, qe);
    proxy_wakeup_all(master, CSM_EVENT_BIND);
    return 0;
}

// Brings a partner's bind result to its master's client and consumes qe. A result that is not
// fatal makes the partner a SLAVE; a fatal one leaves its state alone and instead marks the master
// as disconnecting.
void proxy_login_reply(connectorchild_t *partner, QE *qe, int fatal) {
    static const char *const kFn = "proxy_login_reply";
    if (partner == nullptr) {
        if (qe != nullptr) qe_free0(qe);
        return;
    }
    if (!fatal) proxy_setstate(partner, PROXY_SLAVE);
    for (const proxyentryinfo_t &e : entries_of(partner)) {
        connectorchild_t *master = proxyentry_getcc(partner, &e);
        proxyinfo_t *mp = info_of(master);
        if (mp == nullptr) continue;
        post_login_response_t *cb = nullptr;
        int trn = -1;
        {
            Hold h(mp->lock);
            bool first;
            {
                Hold f(mp->flaglock);
                // Test and set share one hold of the spinlock, so of several partners answering
                // together exactly one gets the callback. With three partners accepting in turn,
                // the first result is relayed and the other two are only logged.
                first = (mp->flags & PROXYF_LOGIN_RELAYED) == 0;
                mp->flags |= PROXYF_LOGIN_RELAYED;
            }
            if (first) {
                cb = mp->post_login_response;
                trn = mp->login_trn;
            }
        }
        CCLOG(partner, XLOG_DEBUG, "%s: %s bind result for %s %s\n", kFn, cc_nameno(partner), cc_nameno(master),
              cb != nullptr ? "relayed" : "not relayed");
        // Called after the locks are released. The callback gets a copy of its own, because the
        // original may serve further entries and is freed at the end, and the copy carries the
        // master's instance number in place of the partner's.
        if (cb != nullptr) {
            QE *copy = qe != nullptr ? qe_duplicate(qe) : nullptr;
            if (copy != nullptr) qe_option_replaceint(copy, ZRP_KEY_INSTANCE, master->instance);
            cb(master, copy, trn);
        }
        // Only once the client has its answer, and without dropping the
        // master's pending operations: those are the answers the client
        // still has to get.  The master's session ends once they are
        // written (its thread looks at once).
        if (fatal) {
            mark_disconnecting(mp);
            cc_wakeup(master, CSM_EVENT_NONE);
        }
    }
    if (qe != nullptr) qe_free0(qe);
}

int proxy_logout(connectorchild_t *master, QE *qe, int trn, post_login_response_t *reply) {
    proxyinfo_t *mp = info_of(master);
    if (mp == nullptr) {
        if (qe != nullptr) qe_free0(qe);
        return 0;
    }
    // Marked before the unbind goes out, so that proxy_send_to sees the bit and marks each partner
    // as well. mark_disconnecting is used because the master's pending operations must survive.
    mark_disconnecting(mp);
    {
        Hold h(mp->lock);
        // Kept for proxy_disconnect_slave, which answers the unbind when the last partner has
        // gone, and not when the first one replies.
        mp->logout_trn = trn;
        mp->post_logout_response = reply;
    }
    if (qe != nullptr) {
        proxy_send_to_all(master, qe);
        qe_free0(qe);
    }
    return 0;
}

// Takes one partner away from its master and returns how many of the remaining ones are CONNECTED
// or SLAVE. When the last one goes, the master's open bind and unbind are answered from here.
int proxy_disconnect_slave(connectorchild_t *master, connectorchild_t *partner) {
    static const char *const kFn = "proxy_disconnect_slave";
    proxyinfo_t *mp = info_of(master);
    if (mp == nullptr || partner == nullptr) return 0;
    cc_setflags(partner, CCF_ABORT);
    post_login_response_t *cb = nullptr;
    post_login_response_t *login_cb = nullptr;
    int trn = -1, login_trn = -1;
    std::vector<proxyentryinfo_t> rest;
    {
        Hold h(mp->lock);
        remove_entry(mp, partner);
        if (pbuf_size(mp->entries) == 0) {
            cb = mp->post_logout_response;
            trn = mp->logout_trn;
            // Taken out under the lock, so the unbind is answered once even if this function runs
            // again for the same master.
            mp->post_logout_response = nullptr;
            // A bind still waiting for the centre's answer is answered as
            // failed: the client is not left waiting on a pairing that ended.
            Hold f(mp->flaglock);
            if ((mp->flags & PROXYF_LOGIN_RELAYED) == 0 && mp->login_qe != nullptr &&
                mp->post_login_response != nullptr) {
                // Setting the bit here shuts out a late proxy_login_reply, so the client gets one
                // answer to its bind and not two.
                mp->flags |= PROXYF_LOGIN_RELAYED;
                login_cb = mp->post_login_response;
                login_trn = mp->login_trn;
            }
        } else {
            for (int i = 0; i < pbuf_size(mp->entries); i++)
                if (auto *e = static_cast<proxyentryinfo_t *>(pbuf_getat(mp->entries, i)); e != nullptr)
                    rest.push_back(*e);
        }
    }
    proxy_setstate(partner, PROXY_FREE);
    if (rest.empty()) {
        // The bind is answered before the unbind, in the order the client sent them. Both
        // callbacks run without the master's lock.
        if (login_cb != nullptr) {
            CCLOG(master, XLOG_INFO, "%s: %s no more slaves, failing the pending bind with trn %d\n", kFn,
                  cc_nameno(master), login_trn);
            // STATUS -1: no result from the centre at all (a refusal to every
            // driver, which must not take a missing message as acceptance).
            QE *failed = qe_create();
            if (failed != nullptr) qe_option_replaceint(failed, ZRP_KEY_STATUS, -1);
            login_cb(master, failed, login_trn);
        }
        if (cb != nullptr) {
            CCLOG(master, XLOG_DEBUG, "%s: %s no more slaves, sending back unbind with trn %d\n", kFn,
                  cc_nameno(master), trn);
            // The unbind has no result message to pass on: the callback gets null and the number
            // given to proxy_logout.
            cb(master, nullptr, trn);
        } else {
            CCLOG(master, XLOG_DEBUG, "%s: %s all slaves seems to have died\n", kFn, cc_nameno(master));
        }
        return 0;
    }
    // A partner still CONNECTING does not count. With one SLAVE and one CONNECTING left the result
    // is 1; with only the CONNECTING one it is 0, although the list is not empty.
    int alive = 0;
    for (const proxyentryinfo_t &e : rest) {
        connectorchild_t *t = proxyentry_getcc(master, &e);
        const int s = cc_getproxystate(t);
        if (t != nullptr && (s == PROXY_CONNECTED || s == PROXY_SLAVE)) alive++;
    }
    return alive;
}

// Ends a child's pairing from the other side: marks it, empties its list and wakes it. Its state
// is not changed here.
void proxy_disconnect(connectorchild_t *cc) {
    proxyinfo_t *p = info_of(cc);
    if (p == nullptr) return;
    // Called from the other side's thread: the child may end its session
    // meanwhile, and must not start the next one (or be claimed for it)
    // before its old pairing's pending operations and entries are gone.
    proxy_teardown_enter(cc);
    // A session that ends after its replies (a client told its bind
    // failed, and the requests it wrote behind the bind refused) keeps
    // them: they are its client's last answers.
    if ((cc_getflags(cc) & CCF_CLOSE_AFTER_REPLIES) != 0) {
        mark_disconnecting(p);
    } else {
        cc_setproxyflag(cc, PROXYF_DISCONNECTING);
    }
    {
        Hold h(p->lock);
        // Emptied before the wake-up, so that the woken child finds no peers in
        // proxy_logout_reply, sets itself FREE and does not turn back on the child that
        // disconnected it.
        pbuf_clear(p->entries);
    }
    cc_wakeup(cc, CSM_EVENT_ALL_PROXIES_GONE);
    proxy_teardown_leave(cc);
}

// Ends the pairing of a child from its own side, whether it is a partner or a master. Returns 1 in
// every case, also when there was nothing to undo.
int proxy_logout_reply(connectorchild_t *cc) {
    static const char *const kFn = "proxy_logout_reply";
    proxyinfo_t *p = info_of(cc);
    if (p == nullptr) return 1;
    // Read before anything is changed, because it decides below on which side of the pairing the
    // child stands.
    const int s = cc_getproxystate(cc);
    cc_setproxyflag(cc, PROXYF_DISCONNECTING);
    std::vector<proxyentryinfo_t> peers;
    {
        // Copying and emptying share one hold of the lock, so the peers are handled by one caller
        // only; a second one finds the list empty and just sets the child FREE.
        Hold h(p->lock);
        for (int i = 0; i < pbuf_size(p->entries); i++)
            if (auto *e = static_cast<proxyentryinfo_t *>(pbuf_getat(p->entries, i)); e != nullptr)
                peers.push_back(*e);
        pbuf_clear(p->entries);
    }
    if (peers.empty()) {
        proxy_setstate(cc, PROXY_FREE);
        return 1;
    }
    // An outgoing child is a partner whatever its state says: the engine
    // moves a claimed partner to CONNECTED once its connection is up.
    const bool partner = s == PROXY_CONNECTING || s == PROXY_SLAVE ||
                         (cc->connector != nullptr && cc->connector->type == CONNECTOR_TYPE_OUTGOING);
    if (partner) {
        // Done in two passes: first this partner is taken out of each master, which may answer an
        // open bind or unbind, then its own operations are dropped, and only after that are the
        // masters left without partners disconnected.
        std::vector<std::pair<connectorchild_t *, int>> masters;
        for (const proxyentryinfo_t &e : peers) {
            connectorchild_t *m = proxyentry_getcc(cc, &e);
            if (m == nullptr) continue;
            masters.emplace_back(m, proxy_disconnect_slave(m, cc));
        }
        connector_ccops_flush(cc);
        for (auto &[m, alive] : masters) {
            // A master in another state has no running pairing left to end here.
            if (cc_getproxystate(m) != PROXY_CONNECTED) continue;
            if (!cc_hasproxyentries(m)) {
                CCLOG(m, XLOG_DEBUG, "%s: %s no more slaves, disconnecting\n", kFn, cc_nameno(m));
                proxy_disconnect(m);
            } else if ((cc_getproxyflags(m) & PROXYF_DISCONNECTING) != 0) {
                CCLOG(m, XLOG_DEBUG, "%s: %s is disconnecting, no further action\n", kFn, cc_nameno(m));
            } else if (alive == 0) {
                CCLOG(m, XLOG_DEBUG, "%s: %s slaves remain, but probably dying, so no further action\n", kFn,
                      cc_nameno(m));
            }
        }
        if ((cc_getproxyflags(cc) & PROXYF_IDLE_AFTER) != 0) cc_setstate(cc, OQATHREADSTATE_IDLE);
    } else {
        // On the master's side each partner is only told that its pairing is over. The partners
        // are not removed one by one, as the master's list is already empty.
        for (const proxyentryinfo_t &e : peers) {
            connectorchild_t *t = proxyentry_getcc(cc, &e);
            if (t == nullptr) continue;
            CCLOG(cc, XLOG_DEBUG, "%s: %s disconnecting and freeing slave %s\n", kFn, cc_nameno(cc), cc_nameno(t));
            proxy_disconnect(t);
        }
        connector_ccops_flush(cc);
    }
    return 1;
}

int proxy_disconnect_me(connectorchild_t *cc) {
    const int s = cc_getproxystate(cc);
    // The test goes by number, so the order of the state constants matters. A state outside the
    // range gives 0 and changes nothing.
    if (s < PROXY_CONNECTING || s > PROXY_SLAVE) return 0;
    return proxy_logout_reply(cc);
}

void proxy_teardown_enter(connectorchild_t *cc) {
    // A count and not a flag, because several threads may take down the same child at once. While
    // it is not 0, claim_locked refuses the child, so each enter needs its leave on every path.
    if (cc != nullptr) __atomic_add_fetch(&cc->proxy_teardowns, 1, __ATOMIC_SEQ_CST);
}

void proxy_teardown_leave(connectorchild_t *cc) {
    if (cc == nullptr) return;
    // With two teardowns running, the first leave gives 1 and tells no waiting master; the second
    // gives 0 and does.
    const int left = __atomic_sub_fetch(&cc->proxy_teardowns, 1, __ATOMIC_SEQ_CST);
    // A writer waiting for the child to be usable again goes on now, and
    // so does a master waiting for it as a partner.
    cc_wakeup(cc, CSM_EVENT_NONE);
    if (left == 0) partners_changed();
}

void proxy_partner_idle(connectorchild_t *cc) {
    proxyinfo_t *p = info_of(cc);
    if (p == nullptr) return;
    {
        // The same lock as in claim_locked, so no claim can slip in between test and change. A
        // child that has been claimed again is CONNECTING, fails the test and keeps its mark.
        Hold t(cc->threadlock);
        if (p->claimed == 0 || cc->proxy_state != PROXY_FREE) return;
        p->claimed = 0;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s free for the next pairing\n", "proxy_partner_idle", cc_nameno(cc));
    partners_changed();
}

int proxy_teardown_running(connectorchild_t *cc) {
    return cc != nullptr && __atomic_load_n(&cc->proxy_teardowns, __ATOMIC_SEQ_CST) != 0 ? 1 : 0;
}

void proxy_release_child(connectorchild_t *cc) {
    (void)proxy_disconnect_me(cc);
    // Comes second because the call above needs the entries to reach the other side. It also sets
    // a master FREE, which the call above does not do when there were partners.
    connector_clearmyproxy(cc);
}

// ---- routing ------------------------------------------------------------------------

proxyentryinfo_t *proxy_find_entry(connectorchild_t *master, connector_t *wanted) {
    proxyinfo_t *p = info_of(master);
    if (p == nullptr) return nullptr;
    // The result points into the master's list, whose lock is released on return, so it can be
    // used only as long as that list stays unchanged. The search also moves the master's turn on.
    Hold h(p->lock);
    return find_entry_locked(master, p, wanted);
}

connector_t *proxy_nextroutingtarget(connectorchild_t *master, QE *qe, int *instance, connector_t *wanted) {
    static const char *const kFn = "proxy_nextroutingtarget";
    proxyinfo_t *p = info_of(master);
    if (p == nullptr) return nullptr;
    connector_t *target = nullptr;
    int inst = -1;
    {
        Hold h(p->lock);
        const int n = pbuf_size(p->entries);
        if (n == 0) return nullptr;
        proxyentryinfo_t *choice = nullptr;
        if (qe != nullptr && qe_option_getint(qe, ZRP_KEY_MMS, 0) > 0) {
            // More parts follow: stay with the partner of the last one while
            // it is usable, else take the next usable one.
            if (p->current < 0 || p->current >= n) p->current = 0;
            auto *e = static_cast<proxyentryinfo_t *>(pbuf_getat(p->entries, p->current));
            if (e != nullptr && usable(master, e) != nullptr) choice = e;
            else choice = find_entry_locked(master, p, nullptr);
        } else {
            if (wanted == nullptr && qe != nullptr) {
                // The hook is asked only when the caller wants no particular connector. If the one
                // it names has no usable partner here, choice stays null and the general search
                // below still finds another.
                if (connector_t *cmr = connectorroute_hooks()->cmr_route(master, qe); cmr != nullptr) {
                    CCLOG(master, XLOG_DEBUG, "%s: %s CMR wants connector %s\n", kFn, cc_nameno(master), connector_name_or_empty(cmr));
                    choice = find_entry_locked(master, p, cmr);
                }
            }
            if (choice == nullptr) choice = find_entry_locked(master, p, wanted);
        }
        if (choice != nullptr) {
            // Copied out under the lock, as the entry itself may be freed once the lock is
            // released.
            target = choice->connector;
            inst = choice->instance;
        }
    }
    if (target == nullptr) return nullptr;
    // The connector finally chosen is reported, even when it differs from the one the hook asked
    // for, and only after the master's lock is released.
    if (qe != nullptr) connectorroute_hooks()->cmr_add(qe, master->connector, target);
    if (instance != nullptr) *instance = inst;
    return target;
}

connector_t *proxy_routingtarget(connectorchild_t *cc) {
    proxyinfo_t *p = info_of(cc);
    if (p == nullptr) return nullptr;
    Hold h(p->lock);
    auto *e = static_cast<proxyentryinfo_t *>(pbuf_getat(p->entries, p->current));
    return e != nullptr ? e->connector : nullptr;
}

connector_t *proxy_get_for_messageid(connectorchild_t *cc, const char *messageid) {
    if (messageid == nullptr || *messageid == '\0') return nullptr;
    for (const proxyentryinfo_t &e : entries_of(cc)) {
        const char *prefix = e.connector != nullptr ? e.connector->messageid_prefix : nullptr;
        // An empty prefix is passed over because it would match every id. The first match in list
        // order wins: with the prefixes "ab" and "abc", in that order, the id "abc7" goes to the
        // first.
        if (prefix != nullptr && *prefix != '\0' && strncmp(messageid, prefix, strlen(prefix)) == 0)
            return e.connector;
    }
    return nullptr;
}

void proxy_printslave(connectorchild_t *cc, const char *function, const char *text) {
    // The level is tested first, so the text is not built for nothing. Partners 1 of connector a
    // and 0 of connector b come out as " a,1 b,0".
    if (cc == nullptr || !CCLOG_ON(cc, XLOG_DEBUG2)) return;
    vbuf_t line;
    vbuf_init0(&line);
    for (const proxyentryinfo_t &e : entries_of(cc)) {
        char inst[32];
        snprintf(inst, sizeof inst, ",%d", e.instance);
        vbuf_append(&line, " ");
        vbuf_append(&line, connector_name_or_empty(e.connector));
        vbuf_append(&line, inst);
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s %s%s\n", function != nullptr ? function : "", cc_nameno(cc),
          text != nullptr ? text : "", vbuf_tostring(&line));
    vbuf_freeptr(&line);
}

}  // extern "C"
