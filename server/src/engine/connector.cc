// Connectors, children and snapshots.  See connector.h.
//
// Locks.  Every child lock here is held for a field copy only: the value is
// taken under the lock, and logging or calling another module happens after
// it is released.  The connector's log levels are written under log_lock
// but read with relaxed atomic loads, because every log line about a child
// asks for them and a level check needs no consistency with anything else.
#include "engine/connector.h"

// Keeps the connectors, their children (one per session) and the snapshots that connector threads
// work from. connector_create builds a connector, connector_add registers it by name, and
// connector_children_init has to run before connector_createchild can fill a slot;
// connector_removechild parks a child on deathrow until teardown. Other threads steer a session
// through its flags, and cc_wakeup or cc_setflags passes that on to its csm, wake counter or
// socket. The later parts resolve options, count sessions per user and address, and hold intake
// back when the queues grow too large. The macro here selects the PCRE2 character width and must
// be defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8

#include <limits.h>
#include <stddef.h>
#include <pcre2.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "base/xtime.h"
#include "engine/acl.h"
#include "engine/connectorops.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "engine/connectorreroute.h"
#include "engine/csm.h"
#include "engine/flood.h"
#include "engine/merge_in.h"
#include "engine/notifier.h"
#include "engine/proxy.h"
#include "engine/proxyconfig.h"
#include "engine/qstats.h"
#include "engine/throttle.h"
#include "model/tpdu.h"
#include "store/tcdriver.h"

// The array owns the connectors, with connector_free as its release function; the tree maps names
// to the same pointers and owns nothing.
pbuf_t *connectors = nullptr;
tree_t *connector_tree = nullptr;
mutex_t *refno_lock = nullptr;
mutex_t *startlock = nullptr;

// The session-count maps (opaque in the header).
struct zavuser_ipmap_t {
    // Each count record sits in its own allocation, so a pointer handed out by zavuser_ips_lookup
    // stays valid when the map grows.
    std::unordered_map<std::string, std::unique_ptr<zavuser_ips_t>> ips;
};

struct zavuser_sessionmap_t {
    // A user's record holds its address map through a raw pointer, which a plain delete would
    // leave behind; zavuser_sessions_free deletes both.
    struct Free {
        void operator()(zavuser_sessions_t *s) const { zavuser_sessions_free(s); }
    };
    std::unordered_map<std::string, std::unique_ptr<zavuser_sessions_t, Free>> users;
};

namespace {

// One table for the whole process, which the getters below expose in parts. The calls through it
// here do not test for null, so an entry must hold a function before the code that uses it runs.
connector_hooks_t g_hooks;

// Relaxed access to plain ints that are read often and need no ordering with other data: the log
// levels and the total queue limits.
inline int load(const int &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
inline void store(int &v, int x) { __atomic_store_n(&v, x, __ATOMIC_RELAXED); }

using Hold = mutex_hold;

}  // namespace

namespace {

mutex_t *spinlock(const char *name) { return mutex_create_spinlock2(name); }

// The message whose send lock the calling thread holds (qe_lock_held).
thread_local QE *t_send_locked = nullptr;

// Adapters that give the typed release functions the void pointer signature the containers call.
void qe_release(void *qe) { qe_free0(static_cast<QE *>(qe)); }
void list_release(void *l) { list_destroy(static_cast<list_t *>(l)); }
void child_release(void *cc) { connectorchild_destroy(static_cast<connectorchild_t *>(cc)); }

// This and the helpers below set the pointer to null after the release, because connector_clear
// can run on the same connector again, for example once with everything 0 and later from
// connector_free.
void free_str(char *&s) {
    oqa_free(s);
    s = nullptr;
}
void free_pbuf(pbuf_t *&a) {
    pbuf_free(a);
    a = nullptr;
}
void free_vbuf(vbuf_t *&v) {
    vbuf_destroy(v);
    v = nullptr;
}
void free_pattern(connector_pattern_t *&p) {
    if (p != nullptr) pcre2_code_free_8(p);
    p = nullptr;
}
void free_sublist(sublist_t *&l) {
    sublist_free(l);
    l = nullptr;
}
void free_lock(mutex_t *&m) {
    mutex_destroy(m);
    m = nullptr;
}
// The replace_t elements are destroyed first, and only then the emptied list.
void free_replacements(list_t *&l) {
    connector_clear_replacements(l);
    list_destroy(l);
    l = nullptr;
}
// Leaves the holder empty but usable, so options can be added again after a clear that does not
// free the connector.
void reset_holder(zrp_oh_t *oh) {
    zrp_oh_destroy(oh);
    zrp_oh_init(oh, 0);
}

// Both connector_unload_plugins and connector_clear come here. The null handle left by the first
// call keeps the second from closing the library twice.
void unload_library(connector_t *c) {
    c->dllconfig = nullptr;
    if (c->dllhandle != nullptr) g_hooks.protocols.dll_close(c->dllhandle);
    c->dllhandle = nullptr;
}

void free_plugin_info(void *cc, void *) {
    connectorplugin_hooks()->http_plugin_info_free(static_cast<connectorchild_t *>(cc));
}

// Used length of a children array: one more than the highest occupied slot.
int used_length(const pbuf_t *a) {
    // Empty slots in the middle count: the slots A, null, C, null give 3.
    for (int i = pbuf_size(a) - 1; i >= 0; i--)
        if (pbuf_getat(a, i) != nullptr) return i + 1;
    return 0;
}

// Shutdown: every remaining child goes to deathrow, and deathrow (which
// destroys them) and the children array are freed.
void release_children(connector_t *c) {
    // Both arrays are detached under childlock, so a later call finds null arrays and has nothing
    // left to release.
    pbuf_t *children;
    pbuf_t *deathrow;
    int ndead;
    {
        Hold h(c->childlock);
        children = c->children;
        deathrow = c->deathrow;
        c->children = c->deathrow = nullptr;
        for (int k = 0; k < pbuf_size(children); k++) {
            auto *cc = static_cast<connectorchild_t *>(pbuf_getat(children, k));
            if (cc == nullptr) continue;
            // A child that cannot be put on deathrow would have no owner left, so it is destroyed
            // directly.
            if (deathrow == nullptr || pbuf_append(deathrow, cc) != 0) connectorchild_destroy(cc);
        }
        ndead = pbuf_size(deathrow);
    }
    CLOG(c, XLOG_DEBUG2, "%s: %s at %p with children at %p and %d on deathrow at %p\n",
         "connectors_clear", connector_name_or_empty(c), static_cast<void *>(c), static_cast<void *>(children), ndead,
         static_cast<void *>(deathrow));
    // The children array does not own its elements; freeing deathrow is what destroys the
    // children. This happens after childlock is released.
    pbuf_free(children);
    pbuf_free(deathrow);
}

// Shutdown: what the running connector used besides its children.
void release_runtime(connector_t *c) {
    // The dummy child is never in the children array, so release_children does not reach it. The
    // fields are set to null because connector_free calls this function again after
    // connectors_clear.
    connectorchild_destroy(c->dummychild);
    c->dummychild = nullptr;
    list_destroy(c->unrouted);
    c->unrouted = nullptr;
    tree_free(c->parts);
    c->parts = nullptr;
    fdinfo_close(&c->fd);
    reset_holder(&c->oh_default);
    reset_holder(&c->oh_forced);
    sslinfo_free(c->sslinfo);
    c->sslinfo = nullptr;
}

}  // namespace

extern "C" {

connector_hooks_t *connector_hooks(void) { return &g_hooks; }
connector_user_hooks_t *connector_user_hooks(void) { return &g_hooks.users; }
connector_credit_hooks_t *connector_credit_hooks(void) { return &g_hooks.credit; }
connector_protocol_hooks_t *connector_protocol_hooks(void) { return &g_hooks.protocols; }
connector_modem_hooks_t *connector_modem_hooks(void) { return &g_hooks.modem; }

// ---- registry -------------------------------------------------------------------

void connector_init(void) {
    // A repeated call keeps the existing lock, which may already be in use.
    if (refno_lock == nullptr) refno_lock = mutex_create2();
}

// Creates every part first and checks them together at the end. The zeroed allocation leaves
// missing parts null, and connector_free takes the half-built connector apart, so a failure needs
// no separate clean-up path.
connector_t *connector_create(const char *name) {
    auto *c = static_cast<connector_t *>(oqa_calloc(1, sizeof(connector_t)));
    if (c == nullptr) return nullptr;
    c->conntype = CONNECTOR_CONNTYPE_TCP;
    // Starts at the server's current level, so log lines are filtered properly before the
    // connector's own level is set.
    c->loglevel = log_level_get(&cc_loglevel);
    // The marker tells holder_getint that no VP is kept beside the option holder and that it has
    // to look inside.
    c->default_vp = CONNECTOR_VP_UNSET;
    c->force_vp = CONNECTOR_VP_UNSET;
    // Operation 0 and replacement 0 are real values: "unset" is -1.
    c->smpp_ussd_service_op = -1;
    c->replace_if_present = -1;
    c->name = xstrdup(name != nullptr ? name : "");
    // The queue is ordered by queuecompare and releases its messages through qe_release.
    c->queue = list_create2(LISTTYPE_AVL_KELVO, queuecompare, qe_release, "connector_create");
    c->flaglock = mutex_create2();
    c->lock = mutex_create2();
    c->mergelock = mutex_create2();
    c->queuelock = spinlock("connector queuelock");
    c->queuesizelock = mutex_create2();
    c->registerlock = spinlock("connector registerlock");
    c->reroutelock = mutex_create2();
    c->retry_offset_lock = mutex_create2();
    c->expire_at_lock = mutex_create2();
    c->merge_in_lock = mutex_create2();
    c->sessions_lock = mutex_create2();
    c->log_lock = mutex_create2();
    c->protodriver = protodriver_create();
    c->qstats = qstats_create();
    c->parts = tree_create(qe_mergeinfo_release);
    c->queues = tree_create(list_release);
    c->waitset = connector_waitset_create();
    c->merge_in_entries = pbuf_create(8, 0, merge_in_info_free);
    // The non-throwing form reports failure as null, which the check below catches like the other
    // parts; an exception would leave through an extern "C" function.
    c->sessions = new (std::nothrow) zavuser_sessionmap_t;
    c->rotate_params = static_cast<rotate_params_t *>(oqa_calloc(1, sizeof(rotate_params_t)));
    zrp_oh_init(&c->oh_default, 0);
    zrp_oh_init(&c->oh_forced, 0);
    vbuf_init0(&c->port_obsolete);
    c->fd.nfd = 0;
    c->fd.fds = nullptr;
    // Instance -1 marks a child outside the children array. It is created late because
    // connectorchild_create reads the connector's name for the log text and its log level.
    c->dummychild = connectorchild_create(c, -1);
    if (c->name == nullptr || c->queue == nullptr || c->flaglock == nullptr || c->lock == nullptr ||
        c->mergelock == nullptr || c->queuelock == nullptr || c->queuesizelock == nullptr ||
        c->registerlock == nullptr || c->reroutelock == nullptr || c->retry_offset_lock == nullptr ||
        c->expire_at_lock == nullptr || c->merge_in_lock == nullptr || c->sessions_lock == nullptr ||
        c->log_lock == nullptr || c->protodriver == nullptr || c->parts == nullptr ||
        c->queues == nullptr || c->merge_in_entries == nullptr || c->sessions == nullptr ||
        c->rotate_params == nullptr || c->dummychild == nullptr || c->waitset == nullptr) {
        connector_free(c);
        return nullptr;
    }
    CLOG(c, XLOG_DEBUG2, "%s: %s queue at %p\n", "connector_create", c->name,
         static_cast<void *>(c->queue));
    return c;
}

// The key is built from the name at this moment, so later look-ups go by the name the connector
// had when it was added. The connector belongs to the array from here on.
void connector_add(connector_t *c) {
    if (c == nullptr) return;
    if (connectors == nullptr) connectors = pbuf_create(16, 0, connector_free);
    if (connector_tree == nullptr) connector_tree = tree_create(TREE_FREE_NONE);
    pbuf_append(connectors, c);
    vbuf_t key;
    vbuf_init0(&key);
    vbuf_append(&key, connector_name_or_empty(c));
    tree_setvalue(connector_tree, &key, c);
    vbuf_freeptr(&key);
}

// Blanks and tabs at the end of the name are ignored, so "gw1 " finds "gw1", and a name of blanks
// alone finds nothing. With find_gone set, connectors marked as removed are returned too.
connector_t *connector_getbyname2(const char *name, int find_gone) {
    if (name == nullptr || connector_tree == nullptr) return nullptr;
    size_t len = strlen(name);
    while (len > 0 && (name[len - 1] == ' ' || name[len - 1] == '\t')) len--;
    if (len == 0) return nullptr;
    vbuf_t key;
    vbuf_init0(&key);
    // Appends just the trimmed length, as the caller's string is const and cannot be cut.
    vbuf_append2(&key, name, static_cast<int>(len));
    auto *c = static_cast<connector_t *>(tree_getvalue(connector_tree, &key));
    vbuf_freeptr(&key);
    if (c != nullptr && !find_gone && (connector_getflags(c, 1) & CF1_REMOVED) != 0) return nullptr;
    return c;
}

connector_t *connector_getbyname(const char *name) { return connector_getbyname2(name, 0); }

const char *connector_name(const connector_t *c) { return c != nullptr ? c->name : nullptr; }

// Calls func for the children of the connectors not marked removed, not for the connectors
// themselves. It runs with childlock held, so a slow callback holds up the creation and removal of
// children.
void connector_foreach(pbuf_func_foreach_t func, void *arg) {
    if (func == nullptr) return;
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr || (connector_getflags(c, 1) & CF1_REMOVED) != 0) continue;
        Hold h(c->childlock);
        pbuf_foreach(c->children, func, arg);
    }
}

// Sort callback: it receives the addresses of two array slots, hence the extra level of pointer.
int connector_order_by_name(const void *slot_a, const void *slot_b) {
    const auto *a = *static_cast<connector_t *const *>(slot_a);
    const auto *b = *static_cast<connector_t *const *>(slot_b);
    return strcmp(connector_name_or_empty(a), connector_name_or_empty(b));
}

// The flag hides the connector from connector_getbyname and makes connector_shouldterminate answer
// 1 for its children; the object itself stays registered.
void connector_reset_instances(connector_t *c) {
    if (c == nullptr) return;
    c->instances = 0;
    connector_setflags(c, 1, CF1_REMOVED);
}

// ---- children --------------------------------------------------------------------

int connector_children_init(connector_t *c, int size) {
    if (c == nullptr) return -1;
    if (size < 1) size = 1;
    // childlock is created here and not in connector_create. A repeated call keeps the existing
    // lock and arrays, whatever size it asks for.
    if (c->childlock == nullptr) c->childlock = mutex_create2();
    if (c->childlock == nullptr) return -1;
    Hold h(c->childlock);
    // The children array only points at the children, while deathrow owns what it is given and
    // destroys it when freed.
    if (c->children == nullptr) c->children = pbuf_create(size, 0, PBUF_FREE_NONE);
    if (c->deathrow == nullptr) c->deathrow = pbuf_create(size, 0, child_release);
    return c->children != nullptr && c->deathrow != nullptr ? 0 : -1;
}

// The lock covers the array access, not the later use of the pointer. A child removed meanwhile
// normally moves to deathrow and is not freed at once.
connectorchild_t *connector_getchild(connector_t *c, int instance) {
    if (c == nullptr) return nullptr;
    Hold h(c->childlock);
    return static_cast<connectorchild_t *>(pbuf_getat(c->children, instance));
}

connectorchild_t *connector_getdummychild(connector_t *c) {
    return c != nullptr ? c->dummychild : nullptr;
}

// Returns a compact copy that the caller frees with pbuf_free; the children in it are not owned by
// it. Empty slots are left out, so A, null, C becomes A, C, and a position in the copy is not an
// instance number.
pbuf_t *connector_get_children(connector_t *c) {
    if (c == nullptr) return nullptr;
    Hold h(c->childlock);
    if (c->children == nullptr) return nullptr;
    pbuf_t *copy = pbuf_create(pbuf_size(c->children), 0, PBUF_FREE_NONE);
    if (copy == nullptr) return nullptr;
    for (int i = 0; i < pbuf_size(c->children); i++) {
        void *cc = pbuf_getat(c->children, i);
        if (cc != nullptr) pbuf_append(copy, cc);
    }
    return copy;
}

connectorinfo_t *connectorchild_getinfo(connectorchild_t *cc) {
    return cc != nullptr ? cc->info : nullptr;
}

// Follows the pattern of connector_create: build everything, check once, and let
// connectorchild_destroy free a partial child. The connector may be null, in which case the child
// is named "<unknown>" and gets no error filter.
connectorchild_t *connectorchild_create(connector_t *c, int instance) {
    auto *cc = static_cast<connectorchild_t *>(oqa_calloc(1, sizeof(connectorchild_t)));
    if (cc == nullptr) return nullptr;
    cc->FD = fd_create();
    // None of the three owns its elements: their users free them.
    cc->opssent = pbuf_create(10, 0, PBUF_FREE_NONE);
    cc->pending_messages = pbuf_create(10, 0, PBUF_FREE_NONE);
    cc->pending_replies = pbuf_create(10, 0, PBUF_FREE_NONE);
    cc->opssent_lock = mutex_create2();
    cc->pending_messages_lock = mutex_create2();
    cc->pending_replies_lock = mutex_create2();
    cc->readerlock = mutex_create2();
    cc->refreshlock = mutex_create2();
    cc->retrylock = mutex_create2();
    cc->queuelock = spinlock("child queuelock");
    cc->threadlock = spinlock("child threadlock");
    cc->trnlock = spinlock("child trnlock");
    cc->userlock = spinlock("child userlock");
    cc->proxyinfo = proxyinfo_create(c);
    cc->qstats = qstats_create();
    cc->cond = oqacond_create();
    cc->bindtype = BINDTYPE_UNSET;
    cc->instance = instance;
    cc->connector = c;
    if (cc->FD == nullptr || cc->opssent == nullptr || cc->pending_messages == nullptr ||
        cc->pending_replies == nullptr || cc->opssent_lock == nullptr ||
        cc->pending_messages_lock == nullptr || cc->pending_replies_lock == nullptr ||
        cc->readerlock == nullptr || cc->refreshlock == nullptr || cc->retrylock == nullptr ||
        cc->queuelock == nullptr ||
        cc->threadlock == nullptr || cc->trnlock == nullptr || cc->userlock == nullptr ||
        cc->cond == nullptr) {
        connectorchild_destroy(cc);
        return nullptr;
    }
    if (c != nullptr) {
        {
            Hold h(cc->trnlock);
            cc->trn = c->first_trn;
        }
        // Log lines print this name, such as "(gw1,0)". At most 224 bytes of the connector name
        // are used, which keeps room for the instance number.
        snprintf(cc->nameno, sizeof cc->nameno, "(%.*s,%d)", 224, connector_name_or_empty(c), instance);
        // Both values must be positive for a filter to exist; otherwise error_limit stays null.
        if (c->error_limit_interval > 0 && c->error_limit_maxcount > 0) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s error limit interval %d maxcount %d\n",
                  "connectorchild_create", cc->nameno, c->error_limit_interval,
                  c->error_limit_maxcount);
            cc->error_limit = error_filter_create(c->error_limit_interval, c->error_limit_maxcount);
        }
    } else {
        snprintf(cc->nameno, sizeof cc->nameno, "(<unknown>,%d)", instance);
    }
    // No reader thread exists yet, and the zeroed field would not say so.
    cc_setreaderstate(cc, OQATHREADSTATE_DEAD);
    return cc;
}

connectorchild_t *connector_createchild(connector_t *c) {
    if (c == nullptr) return nullptr;
    connectorchild_t *cc = nullptr;
    {
        // The lock is held from the search to the store, so two threads cannot choose the same
        // slot. The lowest free one is reused: A, null, C gives instance 1, and A, B gives 2, one
        // past the end.
        Hold h(c->childlock);
        // Without connector_children_init there is no array and the call fails.
        if (c->children == nullptr) return nullptr;
        int n = pbuf_size(c->children);
        int i = 0;
        while (i < n && pbuf_getat(c->children, i) != nullptr) i++;
        CLOG(c, XLOG_DEBUG2, "%s: %s Creating child %d\n", "connector_createchild", connector_name_or_empty(c), i);
        cc = connectorchild_create(c, i);
        if (cc == nullptr) return nullptr;
        // Not yet visible to anyone: the plain write needs no threadlock.
        cc->threadstate = OQATHREADSTATE_IDLE;
        if (pbuf_putat(c->children, i, cc) != 0) {
            connectorchild_destroy(cc);
            // The child is not in the array, so nobody else can hold it and it may be freed at
            // once.
            return nullptr;
        }
        c->current_instances++;
    }
    cc->info = connectorinfo_create(cc);
    // Sets lastlevel to -1, which the zeroed allocation does not do.
    cc_clear_error(cc);
    return cc;
}

// Takes the child out of its slot so that the instance number can be used again. The object goes
// to deathrow, because other threads may still hold a pointer obtained from connector_getchild or
// connector_get_children.
void connector_removechild(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return;
    connector_t *c = cc->connector;
    Hold h(c->childlock);
    // The slot is emptied only if it still holds this child, so a late call cannot push out a
    // successor with the same instance number.
    if (pbuf_getat(c->children, cc->instance) == cc) pbuf_putat(c->children, cc->instance, nullptr);
    c->current_instances = used_length(c->children);
    if (c->deathrow != nullptr) {
        pbuf_append(c->deathrow, cc);
    } else {
        connectorchild_destroy(cc);
    }
}

void connectorchild_destroy(connectorchild_t *cc) {
    // Also called for a child that connectorchild_create could not complete, so fields may still
    // be null here.
    if (cc == nullptr) return;
    fd_free(cc->FD);
    proxy_release_child(cc);
    connectorplugin_hooks()->http_plugin_info_free(cc);
    free_lock(cc->opssent_lock);
    free_lock(cc->pending_messages_lock);
    free_lock(cc->pending_replies_lock);
    free_lock(cc->queuelock);
    free_lock(cc->readerlock);
    free_lock(cc->refreshlock);
    free_lock(cc->retrylock);
    free_lock(cc->threadlock);
    free_lock(cc->trnlock);
    free_lock(cc->userlock);
    // Operations still listed when the child goes were never flushed; they
    // go with it (their messages are not theirs to free).
    for (pbuf_t *pending : {cc->pending_messages, cc->pending_replies}) {
        for (int i = 0; i < pbuf_size(pending); i++)
            oppending_discard(static_cast<oppending_t *>(pbuf_getat(pending, i)));
    }
    free_pbuf(cc->pending_messages);
    free_pbuf(cc->pending_replies);
    // The array was created without a release function, so each sent operation is freed before the
    // array goes.
    for (int i = 0; i < pbuf_size(cc->opssent); i++)
        opsent_free(static_cast<opsent_t *>(pbuf_getat(cc->opssent, i)));
    free_pbuf(cc->opssent);
    free_pbuf(cc->deferred_responses);
    oqa_free(cc->settling);
    connectorinfo_free(cc->info);
    proxyinfo_free(cc->proxyinfo);
    error_filter_free(cc->error_limit);
    qstats_free(cc->qstats);
    // Reaches into the connector and passes the child itself, so the connector must outlive its
    // children and this has to come before the child's memory is freed.
    if (cc->connector != nullptr && cc->connector->func_trninfo_free != nullptr)
        cc->connector->func_trninfo_free(cc);
    oqa_free(cc->wsinfo);
    oqacond_free(cc->cond);
    csm_free(cc->csm);
    oqa_free(cc->remoteip);
    oqa_free(cc->systemid);
    oqa_free(cc->username);
    oqa_free(cc->remoteport);
    oqa_free(cc->challenge);
    oqa_free(cc);
}

// ---- snapshots ---------------------------------------------------------------------

connectorthread_t *connectorthread_create(connectorchild_t *cc) {
    // The snapshot borrows the child and does not own it. Only the clock and the wake count are
    // filled in here; states, flags and counts stay zero until ct_update runs.
    auto *ct = static_cast<connectorthread_t *>(oqa_calloc(1, sizeof(connectorthread_t)));
    if (ct == nullptr) return nullptr;
    ct->flags = 3;
    ct->cc = cc;
    vbuf_init0(&ct->username);
    ct_update2(ct, 0);
    return ct;
}

// Refreshes the parts of the snapshot asked for, so that one pass of a connector thread can work
// from fixed values instead of taking locks at each use. The clock and the wake count are renewed
// whatever the parts are.
void ct_update2(connectorthread_t *ct, int parts) {
    if (ct == nullptr) return;
    time_t secs = 0;
    long usecs = 0;
    xgettime2(&secs, &usecs);
    ct->now.tv_sec = secs;
    ct->now.tv_usec = static_cast<suseconds_t>(usecs);
    // The deadline for ct_waitfornext, one second after the start of the pass.
    ct->next = ct->now;
    ct->next.tv_sec += 1;
    connectorchild_t *cc = ct->cc;
    if (cc == nullptr) return;
    // Read before the state and the counts. Work announced after this point raises the counter
    // above the remembered value, so ct_waitfornext returns at once; read later, such a wake-up
    // could be taken as already seen.
    ct->wakeseen = __atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST);
    connector_t *c = cc->connector;
    if ((parts & CT_UPDATE_STATE) != 0) {
        int ws = -1;
        {
            // One hold for the whole group, so state, flags, bind type and proxy state belong to
            // the same moment.
            Hold h(cc->threadlock);
            ct->state = cc->threadstate;
            ct->reader_state = cc->readerthreadstate;
            ct->cc_flags = cc->flags;
            ct->bindtype = static_cast<bindtype_t>(cc->bindtype);
            ct->proxy_state = cc->proxy_state;
            if (cc->wsinfo != nullptr) ws = cc->wsinfo->ws;
        }
        // A value of 0 or more from wsinfo replaces both connector limits: 5 there gives 5 for
        // outstanding and 5 for pending operations, while -1 falls back to the connector's
        // settings.
        ct->opsmaxoutstanding = ws >= 0 ? ws : c != nullptr ? c->opsmaxoutstanding : 0;
        ct->opsmaxpending = ws >= 0 ? ws : c != nullptr ? c->opsmaxpending : 0;
        // Cleared first because connector_get_all_flags writes only the first word when the
        // connector is null.
        ct->connector_flags[0] = ct->connector_flags[1] = ct->connector_flags[2] = 0;
        connector_get_all_flags(c, ct->connector_flags);
        if (c != nullptr && c->type == CONNECTOR_TYPE_INCOMING) {
            // The old name is dropped before the look-up, so a child without a user leaves an
            // empty name and not that of an earlier pass.
            vbuf_init(&ct->username);
            Hold h(cc->userlock);
            if (cc->username != nullptr) vbuf_append(&ct->username, cc->username);
        }
    }
    if ((parts & CT_UPDATE_COUNTS) != 0) {
        {
            // The three locks are taken one after another and never together, so the counts can
            // come from slightly different moments.
            Hold h(cc->opssent_lock);
            ct->opssent = pbuf_size(cc->opssent);
        }
        {
            Hold h(cc->pending_messages_lock);
            ct->pending_messages = pbuf_size(cc->pending_messages);
        }
        Hold h(cc->pending_replies_lock);
        // Replies counted in replies_inflight are no longer in the array but are still part of the
        // pending total.
        ct->pending_replies = pbuf_size(cc->pending_replies) + cc->replies_inflight;
    }
}

void ct_update(connectorthread_t *ct) { ct_update2(ct, CT_UPDATE_ALL); }

void connectorthread_free(connectorthread_t *ct) {
    if (ct == nullptr) return;
    vbuf_freeptr(&ct->username);
    // Protocol data is freed by the function stored with it, since its type is not known here;
    // without that function it is left alone.
    if (ct->protoinfo != nullptr && ct->protoinfo_free != nullptr) ct->protoinfo_free(ct->protoinfo);
    oqa_free(ct);
}

// ---- release ---------------------------------------------------------------------------

void connector_clear(connector_t *c, int everything) {
    // With everything 0 only the configured values are dropped, and name, locks, queues and
    // children stay, so the connector can be configured again. With 1 the rest goes as well, and
    // afterwards only connector_free may touch the connector.
    if (c == nullptr) return;
    CLOG(c, XLOG_DEBUG, "%s: %s enter\n", "connector_clear", connector_name_or_empty(c));
    free_pbuf(c->aah);
    acl_destroy(c->aclblack);
    acl_destroy(c->aclwhite);
    c->aclblack = c->aclwhite = nullptr;
    free_replacements(c->replacements);
    free_replacements(c->replacements_in);
    free_replacements(c->replacements_source);
    free_replacements(c->replacements_source_in);
    list_destroy(c->retryscheme);
    c->retryscheme = nullptr;
    free_pbuf(c->localdomains);
    free_pbuf(c->localips);
    for (char **s : {&c->address, &c->addressrange, &c->authpassword, &c->authusername, &c->copy_to,
                     &c->gsmstore, &c->host_obsolete, &c->urlhost, &c->url, &c->vasid, &c->vaspid,
                     &c->initstring, &c->masqkey, &c->mimeboundary, &c->modem, &c->note,
                     &c->parsemessage, &c->quotedsubject, &c->redirect, &c->separator, &c->failover,
                     &c->failover_all, &c->subaddress, &c->xauth, &c->waitfor, &c->tz,
                     &c->dynamic_dlr_route, &c->interfaceversion_str, &c->messageid_prefix,
                     &c->dlr_failover, &c->dbprofile_name})
        free_str(*s);
    free_pbuf(c->cdrfields);
    free_pbuf(c->plugins);
    free_vbuf(c->prompt);
    // The pools belong to the address-translation store.
    c->satpool_create = c->satpool_create_in = nullptr;
    free_pbuf(c->satpool_lookup);
    free_pbuf(c->satpool_lookup_in);
    // The address is freed and both numbers return to -1, as 0 could be a real value for them.
    for (auto &inout : c->addressinfo)
        for (auto &side : inout)
            for (auto &ai : side) {
                free_str(ai.address);
                ai.ton = ai.npi = -1;
            }
    mapping_free(c->mapping);
    c->mapping = nullptr;
    // Reset rather than destroyed, because the holders must accept new options after a clear with
    // everything 0. The final destroy comes further down.
    reset_holder(&c->oh_default);
    reset_holder(&c->oh_forced);
    throttle_destroy(c->throttle);
    c->throttle = nullptr;
    for (sublist_t **l : {&c->regexp_destaddr, &c->regexp_destaddr_in, &c->regexp_keyword,
                          &c->regexp_message, &c->regexp_sourceaddr, &c->regexp_sourceaddr_in})
        free_sublist(*l);
    free_pattern(c->wap_regexp_in);
    free_pattern(c->wap_regexp_in_utf8);
    free_pattern(c->valid_destaddr_in);
    proxy_clear(c->proxies);
    c->proxies = nullptr;
    // Runs before unload_library below, while the protocol library is still loaded.
    g_hooks.protocols.protocol_cleanup(c);
    if (c->perlinfo != nullptr) {
        CLOG(c, XLOG_DEBUG2, "%s: %s clear connector->perlinfo at %p\n", "connector_clear",
             connector_name_or_empty(c), static_cast<void *>(c->perlinfo));
        connectorplugin_hooks()->http_pluginconfig_free(c->perlinfo);
        c->perlinfo = nullptr;
    }
    unload_library(c);
    map_free(static_cast<map_t *>(c->errorcode_map));
    c->errorcode_map = nullptr;
    sslinfo_free(c->sslinfo);
    c->sslinfo = nullptr;
    free_vbuf(c->default_protocolid);
    free_vbuf(c->force_protocolid);
    free_vbuf(c->route);
    free_pbuf(c->notifiers);
    flood_free(static_cast<flood_t *>(c->flood_filter));
    c->flood_filter = nullptr;
    c->dcs_for_latin1 = 3;
    c->dcs_for_ia5 = 1;
    if (!everything) return;

    int nchildren = 0;
    {
        // Only the plugin data hanging on each child is freed here; the children themselves belong
        // to release_children.
        Hold h(c->childlock);
        nchildren = pbuf_size(c->children);
        pbuf_foreach(c->children, free_plugin_info, nullptr);
    }
    if (nchildren > 0)
        CLOG(c, XLOG_DEBUG, "%s: %s clear plugin_info for %d children\n", "connector_clear",
             connector_name_or_empty(c), nchildren);
    if (c->auh != nullptr) g_hooks.users.accessuserholder_free(c->auh);
    c->auh = nullptr;
    // The name goes after the log lines above that print it.
    free_str(c->name);
    qstats_free(c->qstats);
    c->qstats = nullptr;
    // The last use of childlock is above, so it can be freed here. merge_in_lock follows below,
    // next to the entries, and sessions_lock is left to connector_sessions_free. From this point
    // no other thread may use the connector.
    for (mutex_t **m : {&c->childlock, &c->flaglock, &c->lock, &c->mergelock, &c->queuelock,
                        &c->queuesizelock, &c->registerlock, &c->reroutelock,
                        &c->retry_offset_lock, &c->expire_at_lock, &c->log_lock})
        free_lock(*m);
    list_destroy(c->queue);
    c->queue = nullptr;
    tree_free(c->queues);
    c->queues = nullptr;
    connector_waitset_free(c->waitset);
    c->waitset = nullptr;
    free_pbuf(c->urlhandlers);
    // The reset further up left both holders initialised, and this releases them for good.
    zrp_oh_destroy(&c->oh_default);
    zrp_oh_destroy(&c->oh_forced);
    url_free(c->full_url);
    c->full_url = nullptr;
    free_lock(c->merge_in_lock);
    free_pbuf(c->merge_in_entries);
}

void connector_unload_plugins(void *p, void *) {
    auto *c = static_cast<connector_t *>(p);
    if (c == nullptr) return;
    // The driver's shutdown function may live in the library, so it has to run before the library
    // is closed.
    if (c->protodriver != nullptr && c->protodriver->shutdown != nullptr) c->protodriver->shutdown(c);
    // The table points into the library about to be closed: a second
    // unload (teardown after a pass) must not call into it.
    if (c->protodriver != nullptr) memset(c->protodriver, 0, sizeof *c->protodriver);
    unload_library(c);
    CLOG(c, XLOG_DEBUG, "%s: %s done\n", "connector_unload_plugins", connector_name_or_empty(c));
}

// Takes a connector apart in dependency order: first the driver's shutdown while everything still
// exists, then the children, then the runtime parts, and the configuration and locks last. It also
// serves as the release function of the connectors array and as the clean-up for a failed
// connector_create.
void connector_free(void *p) {
    auto *c = static_cast<connector_t *>(p);
    if (c == nullptr) return;
    connector_unload_plugins(c, nullptr);
    // A connector that was never registered, or is freed without
    // connectors_clear, still holds what that releases.
    release_children(c);
    // Repeats harmlessly after connectors_clear, which has already set these fields to null.
    release_runtime(c);
    connector_clear(c, 1);
    protodriver_free(c->protodriver);
    connector_sessions_free(c);
    oqa_free(c->rotate_params);
    vbuf_freeptr(&c->port_obsolete);
    oqa_free(c);
}

// Shuts the connectors down in two passes, so no childlock is freed until the children of every
// connector are gone. The connectors stay in their array; only the name tree is freed, after which
// look-ups by name return null.
void connectors_clear(void) {
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c == nullptr) continue;
        release_children(c);
        release_runtime(c);
    }
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (c != nullptr) free_lock(c->childlock);
    }
    tree_free(connector_tree);
    connector_tree = nullptr;
    free_lock(refno_lock);
}

protodriver_t *protodriver_create(void) {
    return static_cast<protodriver_t *>(oqa_calloc(1, sizeof(protodriver_t)));
}

void protodriver_free(protodriver_t *pd) { oqa_free(pd); }

// Copies name, user name and password out of the connector, so the record stays usable when the
// connector's options are changed or cleared later.
connectorinfo_t *connectorinfo_create(connectorchild_t *cc) {
    if (cc == nullptr) return nullptr;
    auto *info = static_cast<connectorinfo_t *>(oqa_calloc(1, sizeof(connectorinfo_t)));
    if (info == nullptr) return nullptr;
    connector_t *c = cc->connector;
    info->instance = cc->instance;
    info->loglevel = connector_get_loglevels(c, nullptr);
    info->name = xstrdup(connector_name_or_empty(c));
    vbuf_init0(&info->username);
    vbuf_init0(&info->password);
    const char *user = connector_option_get(c, ZRP_KEY_USERNAME);
    const char *password = connector_option_get(c, ZRP_KEY_PASSWORD);
    if (user != nullptr) vbuf_append(&info->username, user);
    if (password != nullptr) vbuf_append(&info->password, password);
    return info;
}

void connectorinfo_free(connectorinfo_t *info) {
    if (info == nullptr) return;
    oqa_free(info->name);
    vbuf_freeptr(&info->username);
    vbuf_freeptr(&info->password);
    oqa_free(info);
}

void replace_destroy(void *p) {
    auto *r = static_cast<replace_t *>(p);
    if (r == nullptr) return;
    vbuf_freeptr(&r->oldstr);
    vbuf_freeptr(&r->newstr);
    oqa_free(r);
}

// Empties the list but keeps the list object, which free_replacements destroys separately.
void connector_clear_replacements(list_t *list) {
    void *r;
    while ((r = list_extractfirst(list)) != nullptr) replace_destroy(r);
}

void proxy_clear(proxyconfig_t *p) {
    proxyconfig_free(p);
}

// ---- log levels ----------------------------------------------------------------------------

void connector_set_loglevels(connector_t *c, int loglevel, int dlr_loglevel_) {
    // Both levels are written in one hold, so connector_get_loglevels, which takes the same lock,
    // sees a matching pair. connector_logcheck reads one of them without the lock.
    if (c == nullptr) return;
    Hold h(c->log_lock);
    store(c->loglevel, loglevel);
    store(c->dlr_loglevel, dlr_loglevel_);
}

int connector_get_loglevels(connector_t *c, int *dlr_loglevel_) {
    if (c == nullptr) return 1;
    Hold h(c->log_lock);
    if (dlr_loglevel_ != nullptr) *dlr_loglevel_ = load(c->dlr_loglevel);
    return load(c->loglevel);
}

// The low four bits of flags are the level of the message and the next four its facility. With
// loglevel 3, a message of level 3 is written and one of level 4 is not. Without a connector the
// answer is yes, so such messages are not lost.
int connector_logcheck(void *p, int flags) {
    auto *c = static_cast<connector_t *>(p);
    if (c == nullptr) return 1;
    int level = (flags & 0xF0) == XLOG_FAC_DLR ? load(c->dlr_loglevel) : load(c->loglevel);
    return level >= (flags & 0x0F) ? 1 : 0;
}

int connectorchild_logcheck(void *p, int flags) {
    auto *cc = static_cast<connectorchild_t *>(p);
    return cc != nullptr ? connector_logcheck(cc->connector, flags) : 1;
}

// ---- states --------------------------------------------------------------------------------

int cc_getstate(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    Hold h(cc->threadlock);
    return cc->threadstate;
}

int cc_getreaderstate(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    Hold h(cc->threadlock);
    return cc->readerthreadstate;
}

int cc_getbindtype(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    Hold h(cc->threadlock);
    return cc->bindtype;
}

int cc_getflags(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    Hold h(cc->threadlock);
    return cc->flags;
}

int cc_getproxystate(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    Hold h(cc->threadlock);
    return cc->proxy_state;
}

void cc_setproxystate(connectorchild_t *cc, int state) {
    if (cc == nullptr) return;
    Hold h(cc->threadlock);
    cc->proxy_state = static_cast<proxy_state_t>(state);
}

// Changes the state and tells the caller through *notify whether the change should be announced;
// it does not announce it itself. cc_setstate adds that step.
void cc_setstate2(connectorchild_t *cc, int state, int *notify) {
    if (notify != nullptr) *notify = 0;
    if (cc == nullptr) return;
    int old;
    {
        Hold h(cc->threadlock);
        old = cc->threadstate;
        cc->threadstate = static_cast<thread_state_t>(state);
        // A session that has ended drops its bounce request and pending login, so they do not hit
        // the next session of this child. This runs even when the state does not change.
        if (state == OQATHREADSTATE_IDLE || state == OQATHREADSTATE_ERROR ||
            state == OQATHREADSTATE_DEAD)
            cc->flags &= ~(CCF_BOUNCE | CCF_LOGIN_PENDING);
        if (state == OQATHREADSTATE_BOUND) cc->flags &= ~CCF_LOGIN_PENDING;
    }
    // Setting the same state again is neither logged nor announced.
    if (old == state) return;
    // The first step of a new child, from NULL to IDLE, is not a change worth announcing; each
    // other real change is.
    if (notify != nullptr && !(old == OQATHREADSTATE_NULL && state == OQATHREADSTATE_IDLE))
        *notify = 1;
    CCLOG(cc, XLOG_DEBUG, "%s: %s state 0x%02x -> 0x%02x\n", "cc_setstate", cc->nameno,
          static_cast<unsigned>(old), static_cast<unsigned>(state));
}

void cc_setstate(connectorchild_t *cc, int state) {
    int notify = 0;
    cc_setstate2(cc, state, &notify);
    // Sent after threadlock has been released, so the notifier may ask for the child's state.
    if (notify && cc->connector != nullptr) notify_state_change(cc, state);
}

void cc_setreaderstate(connectorchild_t *cc, int state) {
    if (cc == nullptr) return;
    int old;
    {
        // The same lock guards both thread states, which lets ct_update2 and cc_signalone read
        // them as a pair. Unlike cc_setstate, nothing is announced.
        Hold h(cc->threadlock);
        old = cc->readerthreadstate;
        cc->readerthreadstate = static_cast<thread_state_t>(state);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s reader state 0x%02x -> 0x%02x\n", "cc_setreaderstate",
          cc->nameno, static_cast<unsigned>(old), static_cast<unsigned>(state));
}

void cc_setbindtype(connectorchild_t *cc, int bindtype) {
    if (cc == nullptr) return;
    Hold h(cc->threadlock);
    cc->bindtype = bindtype;
}

int connector_state_bound_or_connected(int state) {
    return state == OQATHREADSTATE_CONNECTED || state == OQATHREADSTATE_BOUND ? 1 : 0;
}

int connector_isconnected(connectorchild_t *cc) {
    return connector_state_bound_or_connected(cc_getstate(cc));
}

int cc_isidle(connectorchild_t *cc) { return connector_isconnected(cc) ? 0 : 1; }

void cc_setidle(connectorchild_t *cc) {
    // Only a connected or bound child is moved to idle, so a child in error or dead keeps the
    // state that says so.
    if (cc == nullptr || cc_isidle(cc)) return;
    cc_setstate(cc, OQATHREADSTATE_IDLE);
}

// Judges by the state in the snapshot, which must have been refreshed with CT_UPDATE_STATE
// beforehand.
int ct_should_connect(const connectorthread_t *ct) {
    return ct != nullptr &&
                   (ct->state == OQATHREADSTATE_IDLE || ct->state == OQATHREADSTATE_ERROR)
               ? 1
               : 0;
}

void connector_thread_getstate(connectorchild_t *cc, cc_statecount_t *counters) {
    if (cc == nullptr || counters == nullptr) return;
    int state = cc_getstate(cc);
    counters->total++;
    // A state outside the table still counts in the total, so the "all idle" and "all in error"
    // tests of connector_getstate then fail, as they should.
    if (state >= 0 && state < OQATHREADSTATE_LAST) counters->state[state]++;
}

// Sums up the children in one number: 8 when at least one is bound, else 1 when one is connected,
// 2 when all are idle, 3 when all are in error, and 4 for a mixture or no children. Two flags are
// then added on top.
int connector_getstate(connector_t *c) {
    if (c == nullptr) return 4;
    cc_statecount_t n{};
    {
        // Each child's threadlock is taken inside childlock. Code that needs both has to keep this
        // order.
        Hold h(c->childlock);
        for (int i = 0; i < pbuf_size(c->children); i++)
            connector_thread_getstate(static_cast<connectorchild_t *>(pbuf_getat(c->children, i)), &n);
    }
    int state = 4;
    if (n.state[OQATHREADSTATE_BOUND] > 0) {
        state = 8;
    } else if (n.state[OQATHREADSTATE_CONNECTED] > 0) {
        state = 1;
    } else if (n.total > 0 && n.state[OQATHREADSTATE_IDLE] == n.total) {
        state = 2;
    } else if (n.total > 0 && n.state[OQATHREADSTATE_ERROR] == n.total) {
        state = 3;
    }
    int words[3] = {0, 0, 0};
    connector_get_all_flags(c, words);
    // A forced-closed connector is never shown as merely idle, on hold or not.
    if ((words[1] & CF1_FORCED_CLOSED) != 0) {
        // With no child active, a forced-closed connector gives 0x1004, or 0x1014 when it is also
        // on hold; one that still has a bound child gives 0x1008.
        if (state == 2) state = 4;
        state += 0x1000;
    }
    if ((words[0] & CF0_HOLD) != 0) state += 0x10;
    return state;
}

// ---- flags and signals -------------------------------------------------------------------

int cc_setflags(connectorchild_t *cc, int bits) {
    // Sets the bits and carries them to where the session will notice them: an abort to the
    // socket, the ending flags as events to the csm. The return value is that of the csm's
    // handler, and 0 when no event was sent.
    if (cc == nullptr) return 0;
    int old, now;
    csm_t *csm;
    {
        Hold h(cc->threadlock);
        old = cc->flags;
        cc->flags |= bits;
        now = cc->flags;
        // The pointer is copied under the lock and used after it, because the event handler may
        // call functions that take threadlock.
        csm = cc->csm;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s 0x%02x | 0x%02x => 0x%02x\n", "cc_setflags", cc->nameno,
          static_cast<unsigned>(old), static_cast<unsigned>(bits), static_cast<unsigned>(now));
    if ((bits & CCF_ABORT) != 0) fd_abort(cc->FD);
    if (csm == nullptr) return 0;
    // TERMINATE is tested first, so when it comes together with BOUNCE, as from cc_signalone, only
    // the terminate event is sent.
    if ((bits & CCF_TERMINATE) != 0) return csm_handle_event(csm, CSM_EVENT_TERMINATE, nullptr);
    if ((bits & (CCF_BOUNCE | CCF_CLOSE_AFTER_REPLIES)) != 0) return csm_handle_event(csm, CSM_EVENT_UNBIND, nullptr);
    return 0;
}

void cc_shut_down_stream(connectorchild_t *cc, int how) {
    if (cc == nullptr) return;
    BUFF *fb = fd_fb_get_for_close(cc->FD);
    if (fb == nullptr) return;
    // Shuts the socket down but does not close it. A thread blocked on it wakes up, while the
    // descriptor number stays taken and cannot be handed to another connection under that thread.
    if (fb->fd >= 0) shutdown(fb->fd, how);
    fd_fb_release(cc->FD, fb);
}

void cc_end_without_reset(connectorchild_t *cc) {
    if (cc == nullptr) return;
    BUFF *fb = fd_fb_get(cc->FD);
    if (fb == nullptr) return;
    // Only the descriptor is kept, and the buffer is released before the call that ends the
    // connection, so the reference is not held meanwhile.
    const int fd = fb_socket(fb);
    fd_fb_release(cc->FD, fb);
    sock_end_without_reset(fd, 1000);
}

// Asks whether the session may take up a request. On 1 the mark is set and
// cc_abort_unless_answering will let the answer finish; on 0 the session is already ending and
// must not begin.
int cc_owe_answer(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    Hold h(cc->threadlock);
    if ((cc->flags & (CCF_ABORT | CCF_TERMINATE | CCF_CLOSE_AFTER_REPLIES)) != 0) return 0;
    cc->flags |= CCF_ANSWER_OWED;
    return 1;
}

// Returns 1 when the session was left to finish its answer and close afterwards, and 0 when it was
// cut off at once.
int cc_abort_unless_answering(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    {
        // One decision under the lock the session marks itself under: a
        // request is either answered whole or never taken up.
        Hold h(cc->threadlock);
        if ((cc->flags & CCF_ANSWER_OWED) != 0) {
            // Written directly because threadlock is already held and cc_setflags takes it itself.
            cc->flags |= CCF_CLOSE_AFTER_REPLIES;
            return 1;
        }
    }
    cc_setflags(cc, CCF_ABORT);
    // A read or write already under way ends now, not at its deadline.
    cc_shut_down_stream(cc, SHUT_RDWR);
    return 0;
}

// Returns the flags from before the change, so the caller can tell whether a bit was really set.
int cc_clearflags(connectorchild_t *cc, int bits) {
    if (cc == nullptr) return 0;
    int old, now;
    {
        Hold h(cc->threadlock);
        old = cc->flags;
        cc->flags &= ~bits;
        now = cc->flags;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s 0x%02x & ~0x%02x => 0x%02x\n", "cc_clearflags", cc->nameno,
          static_cast<unsigned>(old), static_cast<unsigned>(bits), static_cast<unsigned>(now));
    return old;
}

namespace {

int *flag_word(connector_t *c, int index) {
    switch (index) {
    case 0: return &c->flags;
    case 1: return &c->flags2;
    case 2: return &c->flags3;
    // An index outside 0 to 2 makes the getter return 0 and the setters do nothing.
    default: return nullptr;
    }
}

}  // namespace

int connector_getflags(connector_t *c, int index) {
    if (c == nullptr) return 0;
    int *w = flag_word(c, index);
    if (w == nullptr) return 0;
    // Asked for on every message by every thread of the connector.
    return std::atomic_ref<int>(*w).load(std::memory_order_acquire);
}

void connector_setflags(connector_t *c, int index, int bits) {
    if (c == nullptr) return;
    int *w = flag_word(c, index);
    if (w == nullptr) return;
    // The atomic update alone would suit connector_getflags. The lock is there for
    // connector_get_all_flags, which reads the three words under it and so gets them from one
    // moment.
    Hold h(c->flaglock);
    std::atomic_ref<int>(*w).fetch_or(bits, std::memory_order_release);
}

void connector_clearflags(connector_t *c, int index, int bits) {
    if (c == nullptr) return;
    int *w = flag_word(c, index);
    if (w == nullptr) return;
    Hold h(c->flaglock);
    std::atomic_ref<int>(*w).fetch_and(~bits, std::memory_order_release);
}

void connector_get_all_flags(connector_t *c, int flags[3]) {
    if (flags == nullptr) return;
    // Only the first word is written here; callers that may pass a null connector clear the other
    // two themselves.
    if (c == nullptr) {
        flags[0] = 0;
        return;
    }
    Hold h(c->flaglock);
    flags[0] = c->flags;
    flags[1] = c->flags2;
    flags[2] = c->flags3;
}

// Looks at the live flags, so it sees a request at once. ct_is_terminating uses the snapshot
// instead, and also asks whether the peer has closed the socket.
int connector_shouldterminate(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    if ((cc_getflags(cc) & (CCF_ABORT | CCF_REFRESH_LOCKED | CCF_TERMINATE)) != 0) return 1;
    return (connector_getflags(cc->connector, 1) & CF1_REMOVED) != 0 ? 1 : 0;
}

int ct_is_terminating(const connectorthread_t *ct) {
    // A missing snapshot counts as terminating, so a loop driven by this answer ends and does not
    // spin.
    if (ct == nullptr) return 1;
    if ((ct->cc_flags & CCF_TERMINATE) != 0 || (ct->connector_flags[1] & CF1_REMOVED) != 0) return 1;
    return cc_socket_closed(ct->cc);
}

int cc_socket_closed(connectorchild_t *cc) {
    return cc == nullptr || fb_is_closed(cc->FD) ? 1 : 0;
}

int ct_is_terminating_lazy(connectorthread_t *ct) {
    if (ct == nullptr) return 1;
    if ((ct->cc_flags & CCF_TERMINATE) != 0 || (ct->connector_flags[1] & CF1_REMOVED) != 0) return 1;
    // The look at the socket (a poll and a peek) at most every 250 ms of the
    // pass's clock: a busy session's reads and writes find a close anyway.
    const long since = (ct->now.tv_sec - ct->socket_checked.tv_sec) * 1000000L +
                       (ct->now.tv_usec - ct->socket_checked.tv_usec);
    // With the last look at 10.1 s, a pass at 10.3 s is 200000 microseconds later and skips the
    // look, while one at 10.4 s does it. A zero time means never looked, and a negative
    // difference, from a clock set back, forces a look.
    if (ct->socket_checked.tv_sec != 0 && since >= 0 && since < 250000) return 0;
    if (cc_socket_closed(ct->cc)) return 1;
    // Stored only for an open socket; after finding a closed one the old time stays, so the next
    // call does not start a new quiet interval.
    ct->socket_checked = ct->now;
    return 0;
}

// Returns 1 when the child has a csm, which receives the event directly. Otherwise the session is
// woken through its counter, the event number is not passed on, and the result is 0.
int cc_wakeup(connectorchild_t *cc, int event) {
    if (cc == nullptr) return 0;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", "cc_wakeup", cc->nameno);
    csm_t *csm;
    {
        Hold h(cc->threadlock);
        csm = cc->csm;
    }
    if (csm != nullptr) {
        csm_handle_event(csm, event, nullptr);
        return 1;
    }
    // The session waits on the counter itself (no mutex: a condition
    // variable's wait costs two more system calls per wake-up, on the
    // road's hot path).  A wait on the condition that looks at the count
    // under its mutex (QMATCH_COND_HELD) sees the raise or is signalled:
    // the mutex is taken after the raise.
    wakeword_raise(&cc->wakeups, &cc->wakesleepers);
    oqacond_signal(cc->cond);
    return 0;
}

// Spares the session a wake-up that it has no use for. With answers_wake_under at 5, an answer
// that leaves 7 outstanding wakes nobody and one that leaves 4 does; at 0 the number outstanding
// plays no part.
int cc_wakeup_for_answer(connectorchild_t *cc, int outstanding) {
    if (cc == nullptr) return -1;
    if (__atomic_load_n(&cc->answers_unwatched, __ATOMIC_SEQ_CST) != 0) return 0;
    const int under = __atomic_load_n(&cc->answers_wake_under, __ATOMIC_SEQ_CST);
    if (under > 0 && outstanding >= under) return 0;
    return cc_wakeup(cc, CSM_EVENT_GOT_MSG_RESPONSE);
}

// Sleeps until the deadline set by ct_update2 or until a wake-up, whichever comes first.
void ct_waitfornext(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return;
    connectorchild_t *cc = ct->cc;
    time_t secs = 0;
    long usecs = 0;
    xgettime2(&secs, &usecs);
    // For a deadline of 11.2 s at 10.9 s this gives 1000 - 700 = 300 ms: the difference in
    // microseconds may be negative and then corrects the whole seconds.
    long ms = static_cast<long>(ct->next.tv_sec - secs) * 1000 + (ct->next.tv_usec - usecs) / 1000;
    if (ms <= 0) return;
    // The deadline lies at most a second ahead when it is set, so a larger value means the clock
    // was put back; without the cap the thread would sleep that long.
    if (ms > 1000) ms = 1000;
    // Passing the remembered count closes the gap between the snapshot and the sleep: if the
    // counter has moved since, there is no wait.
    wakeword_wait(&cc->wakeups, &cc->wakesleepers, ct->wakeseen, static_cast<int>(ms));
    // Takes the count as seen, so the wake-ups that ended this wait do not end the next one too.
    ct->wakeseen = __atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST);
}

void connector_wakeup(connector_t *c, int event) {
    if (c == nullptr) return;
    CLOG(c, XLOG_DEBUG2, "%s: %s event %d\n", "connector_wakeup", connector_name_or_empty(c), event);
    // Works on a copy, so childlock is not held while the children are woken and their events
    // handled.
    pbuf_t *children = connector_get_children(c);
    for (int i = 0; i < pbuf_size(children); i++)
        cc_wakeup(static_cast<connectorchild_t *>(pbuf_getat(children, i)), event);
    pbuf_free(children);
}

// The unused second parameter gives the function the shape of a pbuf_foreach callback, so that it
// can be passed to connector_foreach.
void cc_signalone(connectorchild_t *cc, void *) {
    if (cc == nullptr) return;
    int state, reader, proxy;
    csm_t *csm;
    {
        Hold h(cc->threadlock);
        state = cc->threadstate;
        reader = cc->readerthreadstate;
        proxy = cc->proxy_state;
        csm = cc->csm;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Please terminate yourself, state 0x%02x readerstate 0x%02x\n",
          "cc_signalone", cc->nameno, static_cast<unsigned>(state), static_cast<unsigned>(reader));
    // On an outgoing connector a child whose proxy state is not PROXY_FREE is left running, and no
    // flag is set on it.
    if (cc->connector != nullptr && cc->connector->type == CONNECTOR_TYPE_OUTGOING && proxy != PROXY_FREE) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s not closing outgoing proxy\n", "cc_signalone", cc->nameno);
        return;
    }
    // A child with a csm is marked for a bounce too, though cc_setflags then sends it the
    // terminate event alone.
    cc_setflags(cc, CCF_TERMINATE | (csm != nullptr ? CCF_BOUNCE : 0));
}

void cc_signalreader(connectorchild_t *cc) {
    if (cc == nullptr) return;
    int state, reader;
    {
        Hold h(cc->threadlock);
        state = cc->threadstate;
        reader = cc->readerthreadstate;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Please terminate yourself, state 0x%02x readerstate 0x%02x\n",
          "cc_signalreader", cc->nameno, static_cast<unsigned>(state), static_cast<unsigned>(reader));
    // ABORT, unlike the TERMINATE of cc_signalone, acts on the descriptor through fd_abort, so it
    // also reaches a reader that is waiting there.
    cc_setflags(cc, CCF_ABORT);
}

// The flag stays until the session ends, when cc_setstate2 removes it on the way to idle, error or
// dead.
int cc_bounce(connectorchild_t *cc) {
    if (cc == nullptr) return 0;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s signalling a bounce\n", "cc_bounce", cc->nameno);
    return cc_setflags(cc, CCF_BOUNCE);
}

void cc_close_after_replies(connectorchild_t *cc) {
    if (cc == nullptr) return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s the session ends once its replies are written\n", "cc_close_after_replies",
          cc->nameno);
    cc_setflags(cc, CCF_CLOSE_AFTER_REPLIES);
}

// ---- options ----------------------------------------------------------------------------------

namespace {

const char *vbuf_text(const vbuf_t *v, int *len) {
    // The length is set to 0 for a missing value as well, so the caller never reads an old one.
    if (len != nullptr) *len = v != nullptr ? vbuf_length(v) : 0;
    return v != nullptr ? vbuf_tostring(v) : nullptr;
}

// An integer option kept as text outside the holders (PROTOCOLID).
int parse_int(const vbuf_t *v, int def) {
    const char *s = v != nullptr ? vbuf_tostring(v) : nullptr;
    if (s == nullptr || *s == '\0') return def;
    char *end = nullptr;
    // Base 0 accepts the C notations, so "0x7f" gives 127 and "010" gives 8. Text after the number
    // is ignored, and only text without a leading number gives the default.
    long n = strtol(s, &end, 0);
    if (end == s) return def;
    // Values that fit a long but not an int are held at the nearest int limit, not cut off bit by
    // bit.
    return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
}

const char *nonnull(const char *s) { return s != nullptr ? s : ""; }

// One of a connector's two option holders with the keys kept beside it:
// ROUTE (default holder only), PROTOCOLID and, for the integer getters, VP.
struct Holder {
    const zrp_oh_t *oh;  // null for a null connector
    bool keeps_route;
    const vbuf_t *route;
    const vbuf_t *protocolid;
    int vp;
};

// The result only borrows the connector's fields and is meant for one look-up. A null connector
// gives a Holder with a null oh, which the getters treat as "nothing set".
Holder defaults(const connector_t *c) {
    if (c == nullptr) return {nullptr, true, nullptr, nullptr, CONNECTOR_VP_UNSET};
    return {&c->oh_default, true, c->route, c->default_protocolid, c->default_vp};
}

// There is no forced route field, so keeps_route is false and the ROUTE key is looked up in the
// forced holder like other keys.
Holder forced(const connector_t *c) {
    if (c == nullptr) return {nullptr, false, nullptr, nullptr, CONNECTOR_VP_UNSET};
    return {&c->oh_forced, false, nullptr, c->force_protocolid, c->force_vp};
}

const char *holder_get2(const Holder &h, int key, int *len) {
    // Set first, so the early return leaves a defined length too.
    if (len != nullptr) *len = 0;
    if (h.oh == nullptr) return nullptr;
    if (key == ZRP_KEY_ROUTE && h.keeps_route) return vbuf_text(h.route, len);
    if (key == ZRP_KEY_PROTOCOLID) return vbuf_text(h.protocolid, len);
    return zrp_oh_get2(h.oh, key, len);
}

int holder_getint(const Holder &h, int key, int def) {
    if (h.oh == nullptr) return def;
    // A VP kept beside the holder wins over one inside it. Only this integer getter looks at it;
    // the text getter goes to the holder.
    if (key == ZRP_KEY_VP && h.vp != CONNECTOR_VP_UNSET) return h.vp;
    if (key == ZRP_KEY_PROTOCOLID) return parse_int(h.protocolid, def);
    return zrp_oh_getint(h.oh, key, def);
}

}  // namespace

const char *connector_option_get2(connector_t *c, int key, int *len) {
    return holder_get2(defaults(c), key, len);
}

const char *connector_option_get(connector_t *c, int key) {
    return connector_option_get2(c, key, nullptr);
}

const char *connector_option_getnonnull(connector_t *c, int key) {
    return nonnull(connector_option_get(c, key));
}

int connector_option_getint(connector_t *c, int key, int def) {
    return holder_getint(defaults(c), key, def);
}

void connector_option_add(connector_t *c, int key, const char *value) {
    if (c != nullptr) zrp_option_add(&c->oh_default, key, value);
}

void connector_option_addint(connector_t *c, int key, int value) {
    if (c != nullptr) zrp_option_addint(&c->oh_default, key, value);
}

void connector_option_delete(connector_t *c, int key) {
    if (c != nullptr) zrp_option_delete(&c->oh_default, key);
}

const char *connector_foption_get2(connector_t *c, int key, int *len) {
    return holder_get2(forced(c), key, len);
}

const char *connector_foption_get(connector_t *c, int key) {
    return connector_foption_get2(c, key, nullptr);
}

const char *connector_foption_getnonnull(connector_t *c, int key) {
    return nonnull(connector_foption_get(c, key));
}

int connector_foption_getint(connector_t *c, int key, int def) {
    return holder_getint(forced(c), key, def);
}

void connector_foption_add(connector_t *c, int key, const char *value) {
    if (c != nullptr) zrp_option_add(&c->oh_forced, key, value);
}

void connector_foption_addint(connector_t *c, int key, int value) {
    if (c != nullptr) zrp_option_addint(&c->oh_forced, key, value);
}

void connector_foption_delete(connector_t *c, int key) {
    if (c != nullptr) zrp_option_delete(&c->oh_forced, key);
}

// The message's own value comes first and the connector's default second. Only null counts as
// missing, so an empty value in the message hides the default.
const char *connector_qeoption_get2(connector_t *c, const QE *qe, int key, int *len) {
    const char *v = qe_option_get2(qe, key, len);
    if (v != nullptr) return v;
    if (len != nullptr) *len = 0;
    return c != nullptr ? zrp_oh_get2(&c->oh_default, key, len) : nullptr;
}

const char *connector_qeoption_get(connector_t *c, const QE *qe, int key) {
    return connector_qeoption_get2(c, qe, key, nullptr);
}

// Looks in three places in a fixed order: forced value, message, default. If the connector forces
// A, the message carries B and the default is C, the result is A; without the forced value it is
// B.
const char *connector_fqeoption_get2(connector_t *c, const QE *qe, int key, int *len) {
    const char *v = connector_foption_get2(c, key, len);
    if (v == nullptr) v = qe_option_get2(qe, key, len);
    if (v == nullptr) v = connector_option_get2(c, key, len);
    if (v == nullptr && len != nullptr) *len = 0;
    return v;
}

const char *connector_fqeoption_get(connector_t *c, const QE *qe, int key) {
    return connector_fqeoption_get2(c, qe, key, nullptr);
}

int connector_fqeoption_getint(connector_t *c, const QE *qe, int key, int def) {
    // The integer form of the same order. CONNECTOR_VP_UNSET serves as the "not found" mark in
    // each step, so a stored value equal to it counts as missing and the search goes on.
    int v = connector_foption_getint(c, key, CONNECTOR_VP_UNSET);
    if (v == CONNECTOR_VP_UNSET) v = qe_option_getint(qe, key, CONNECTOR_VP_UNSET);
    if (v == CONNECTOR_VP_UNSET) v = connector_option_getint(c, key, CONNECTOR_VP_UNSET);
    return v == CONNECTOR_VP_UNSET ? def : v;
}

// ---- users ----------------------------------------------------------------------------------

void connector_get_username(connectorchild_t *cc, vbuf_t *name) {
    if (name == nullptr) return;
    vbuf_init(name);
    // Only children of incoming connectors have a user name to report; for others the buffer is
    // left empty.
    if (cc == nullptr || cc->connector == nullptr || cc->connector->type != CONNECTOR_TYPE_INCOMING) return;
    {
        // The name is copied while the lock is held, because connector_set_username frees the old
        // string as soon as it has swapped the pointer.
        Hold h(cc->userlock);
        if (cc->username != nullptr) vbuf_append(name, cc->username);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s username `%s'\n", "connector_get_username", cc->nameno,
          vbuf_tostring(name));
}

// Takes no lock itself: the caller must hold userlock.
void connector_set_username_locked(connectorchild_t *cc, const char *name) {
    if (cc == nullptr) return;
    // Copied before the old name is freed, so passing the child's current name is allowed.
    char *copy = name != nullptr ? xstrdup(name) : nullptr;
    oqa_free(cc->username);
    cc->username = copy;
}

void connector_set_username(connectorchild_t *cc, const char *name) {
    if (cc == nullptr) return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s set username `%s'\n", "connector_set_username", cc->nameno,
          name != nullptr ? name : "");
    // Allocating before and freeing after the lock keeps the spin-type userlock down to two
    // pointer moves.
    char *copy = name != nullptr ? xstrdup(name) : nullptr;
    char *old;
    {
        Hold h(cc->userlock);
        old = cc->username;
        cc->username = copy;
    }
    oqa_free(old);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s username at %p\n", "connector_set_username", cc->nameno,
          static_cast<void *>(copy));
}

void connector_set_au(connectorchild_t *cc, accessuser_t *au) {
    if (cc == nullptr) return;
    vbuf_t name;
    vbuf_init0(&name);
    int sessions = 0;
    // The session count is used in the log line only.
    if (au != nullptr) sessions = g_hooks.users.accessuser_getname(au, &name);
    CCLOG(cc, XLOG_DEBUG, "%s: %s user `%s' with %d sessions\n", "connector_set_au", cc->nameno,
          vbuf_tostring(&name), sessions);
    char *copy = au != nullptr ? xstrdup(vbuf_tostring(&name)) : nullptr;
    vbuf_freeptr(&name);
    char *old;
    {
        // User record and name change in one hold, so a reader under userlock never sees the name
        // of one user with the record of another. A null user clears both.
        Hold h(cc->userlock);
        cc->au = au;
        old = cc->username;
        cc->username = copy;
    }
    oqa_free(old);
}

void connector_logout(connectorchild_t *cc) {
    if (cc == nullptr) return;
    accessuser_t *au;
    char *old;
    {
        // Both fields are taken out and cleared in one hold, so when two threads log out the same
        // child, only one gets the record and it is released once.
        Hold h(cc->userlock);
        au = cc->au;
        old = cc->username;
        cc->au = nullptr;
        cc->username = nullptr;
    }
    oqa_free(old);
    // Released outside the child's user lock: the user record has locks of
    // its own, and a spin-type lock guards field copies only.
    if (au != nullptr) g_hooks.users.accessuser_release(cc, au);
}

int connector_havepermission(connectorchild_t *cc, int permissions) {
    if (cc == nullptr) return 0;
    int have = g_hooks.users.access_getpermission(cc);
    // All the requested bits must be present: with 0x5 granted, asking for 0x4 gives 1 and asking
    // for 0x6 gives 0.
    return (have & permissions) == permissions ? 1 : 0;
}

int connector_uses_xauth(const connector_t *c) {
    if (c == nullptr || c->xauth == nullptr) return 0;
    // An empty setting counts as yes and so does "basic" in any case; another method name gives 0,
    // as does a missing setting above.
    return c->xauth[0] == '\0' || strcasecmp(c->xauth, "basic") == 0 ? 1 : 0;
}

void cc_clear_error(connectorchild_t *cc) {
    if (cc == nullptr) return;
    cc->lastlevel = -1;
    cc->lastcommand = ZRP_SMSCOP_NONE;
    cc->lasterror = 0;
}

void qe_lock(QE *qe) {
    if (qe == nullptr) return;
    mutex_lock(qe->lock);
    // Recorded only once the lock is held. There is one slot per thread, so locking a second
    // message makes qe_lock_held forget the first.
    t_send_locked = qe;
}

int qe_trylock(QE *qe) {
    if (qe == nullptr || !mutex_trylock(qe->lock)) return 0;
    t_send_locked = qe;
    return 1;
}

void qe_lock_release(QE *qe) {
    if (qe == nullptr) return;
    // Cleared while the lock is still held, and only if this is the recorded message, so releasing
    // another one does not disturb the record.
    if (t_send_locked == qe) t_send_locked = nullptr;
    mutex_unlock(qe->lock);
}

int qe_lock_held(const QE *qe) { return qe != nullptr && t_send_locked == qe ? 1 : 0; }

QE *qe_lock_current(void) { return t_send_locked; }

}  // extern "C"

// ---- sessions by IP -------------------------------------------------------------------------------
//
// The records live until the connector is freed; their counts are read and
// written under the connector's sessions_lock, taken after the child's
// userlock.

namespace {

// The caller must hold sessions_lock, since the map may be changed here. A child without a user
// name has no record, and with create false an unknown user gives null.
zavuser_sessions_t *sessions_find(connector_t *c, const char *user, bool create) {
    if (c == nullptr || c->sessions == nullptr || user == nullptr || *user == '\0') return nullptr;
    auto &users = c->sessions->users;
    auto it = users.find(user);
    if (it != users.end()) return it->second.get();
    if (!create) return nullptr;
    auto *s = new (std::nothrow) zavuser_sessions_t;
    if (s == nullptr) return nullptr;
    s->ips = new (std::nothrow) zavuser_ipmap_t;
    if (s->ips == nullptr) {
        delete s;
        return nullptr;
    }
    // The map may throw when memory runs out, and the exception must not leave through the extern
    // "C" callers.
    try {
        users.emplace(user, s);
    } catch (...) {
        zavuser_sessions_free(s);
        return nullptr;
    }
    return s;
}

zavuser_ips_t *ips_find(zavuser_sessions_t *s, const char *ip, bool create) {
    if (s == nullptr || s->ips == nullptr || ip == nullptr) return nullptr;
    auto &ips = s->ips->ips;
    auto it = ips.find(ip);
    if (it != ips.end()) return it->second.get();
    if (!create) return nullptr;
    try {
        auto rec = std::make_unique<zavuser_ips_t>();
        // A new address starts at 0 sessions; cc_add_session does the counting, so creating a
        // record through zavuser_ips_lookup_or_create does not count as one.
        rec->count = 0;
        return ips.emplace(ip, std::move(rec)).first->second.get();
    } catch (...) {
        return nullptr;
    }
}

// The child's user and peer address (null when no user is bound), and the
// count record they name; the caller holds userlock and sessions_lock.
zavuser_ips_t *session_count(connectorchild_t *cc, bool create) {
    return ips_find(sessions_find(cc->connector, cc->username, create), cc->remoteip, create);
}

}  // namespace

extern "C" {

zavuser_sessions_t *zavuser_sessions_lookup(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return nullptr;
    // userlock keeps the name from being freed during the look-up. The returned record outlasts
    // both locks.
    Hold u(cc->userlock);
    Hold s(cc->connector->sessions_lock);
    return sessions_find(cc->connector, cc->username, false);
}

zavuser_ips_t *zavuser_ips_lookup(zavuser_sessions_t *record, const char *ip) {
    return ips_find(record, ip, false);
}

zavuser_ips_t *zavuser_ips_lookup_or_create(connectorchild_t *cc, int create) {
    if (cc == nullptr || cc->connector == nullptr) return nullptr;
    Hold u(cc->userlock);
    Hold s(cc->connector->sessions_lock);
    return session_count(cc, create != 0);
}

void cc_add_session(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return;
    // Stays -1 when the child has no user or no peer address, in which case nothing is counted or
    // logged.
    int count = -1;
    {
        Hold u(cc->userlock);
        Hold s(cc->connector->sessions_lock);
        zavuser_ips_t *rec = session_count(cc, true);
        if (rec != nullptr) count = ++rec->count;
    }
    if (count >= 0)
        CCLOG(cc, XLOG_DEBUG2, "%s: %s now %d sessions\n", "cc_add_session", cc->nameno, count);
}

void cc_remove_session(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return;
    int count = -1;
    {
        Hold u(cc->userlock);
        Hold s(cc->connector->sessions_lock);
        // A look-up without creation, so a removal for an unknown user or address leaves no empty
        // record behind.
        zavuser_ips_t *rec = session_count(cc, false);
        // A session removed twice must not leave the address counted below
        // zero: later additions would then never reach a positive count.
        if (rec != nullptr) {
            if (rec->count > 0) rec->count--;
            count = rec->count;
        }
    }
    if (count >= 0)
        CCLOG(cc, XLOG_DEBUG2, "%s: %s now %d sessions\n", "cc_remove_session", cc->nameno, count);
}

void cc_get_other_ips(connectorchild_t *cc, pbuf_t *list) {
    if (cc == nullptr || cc->connector == nullptr || list == nullptr) return;
    // The addresses are gathered here first, so that logging and the caller's list are handled
    // without the two locks.
    pbuf_t *found = pbuf_create(4, 0, PBUF_FREE_NONE);
    if (found == nullptr) return;
    {
        Hold u(cc->userlock);
        if (cc->remoteip != nullptr) {
            Hold s(cc->connector->sessions_lock);
            zavuser_sessions_t *rec = sessions_find(cc->connector, cc->username, false);
            if (rec != nullptr) {
                for (const auto &[ip, n] : rec->ips->ips) {
                    // Records stay in the map when their count falls to 0, so those have to be
                    // skipped. With A at 2, B at 0 and C at 1 and this child on A, only C is
                    // copied.
                    if (n->count == 0 || ip == cc->remoteip) continue;
                    char *copy = xstrdup(ip.c_str());
                    if (copy != nullptr && pbuf_append(found, copy) != 0) oqa_free(copy);
                }
            }
        }
    }
    for (int i = 0; i < pbuf_size(found); i++) {
        auto *ip = static_cast<char *>(pbuf_getat(found, i));
        CCLOG(cc, XLOG_DEBUG2, "%s: %s other ip `%s'\n", "cc_get_other_ips", cc->nameno, ip);
        // Ownership of the string passes to the caller's list if the append works; otherwise it is
        // freed here.
        if (pbuf_append(list, ip) != 0) oqa_free(ip);
    }
    // Frees the array alone: it was created without a release function, and the strings now belong
    // to the caller's list.
    pbuf_free(found);
}

void zavuser_sessions_free(zavuser_sessions_t *record) {
    if (record == nullptr) return;
    // Deleting the map frees the count records in it through their unique_ptr.
    delete record->ips;
    delete record;
}

void connector_sessions_free(connector_t *c) {
    if (c == nullptr) return;
    // Frees each user's record through the map's deleter. The lock goes last, and no child may
    // look up sessions any more.
    delete c->sessions;
    c->sessions = nullptr;
    free_lock(c->sessions_lock);
}

// ---- instances in use -------------------------------------------------------------------------

void connector_registerinstance(connector_t *c) {
    if (c == nullptr) return;
    int inuse, peak;
    {
        // Count and peak are updated in one hold, so the peak cannot miss a value that another
        // thread reaches in between.
        Hold h(c->registerlock);
        inuse = ++c->inuse;
        if (c->maxinuse < inuse) c->maxinuse = inuse;
        peak = c->maxinuse;
    }
    CLOG(c, XLOG_DEBUG, "%s: %s now %d instances in use, maxinuse %d\n",
         "connector_registerinstance", connector_name_or_empty(c), inuse, peak);
}

// Lowers the count without looking at a child, so each call must answer one
// connector_registerinstance. The cc_ pair below marks the child and tolerates repeats.
void connector_unregisterinstance(connector_t *c) {
    if (c == nullptr) return;
    int inuse;
    {
        Hold h(c->registerlock);
        // The peak stays as it is when instances leave.
        inuse = --c->inuse;
    }
    CLOG(c, XLOG_DEBUG, "%s: %s now %d instances in use\n", "connector_unregisterinstance",
         connector_name_or_empty(c), inuse);
}

void cc_register_instance(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return;
    connector_t *c = cc->connector;
    int inuse, peak;
    {
        // One hold for the child's mark and the count, so two threads that
        // register one session count it once.
        Hold h(c->registerlock);
        // sessionid serves as the "counted" mark: a child already registered leaves the count
        // alone.
        if (cc->sessionid > 0) return;
        cc->sessionid = 1;
        inuse = ++c->inuse;
        if (c->maxinuse < inuse) c->maxinuse = inuse;
        peak = c->maxinuse;
    }
    CLOG(c, XLOG_DEBUG, "%s: %s now %d instances in use, maxinuse %d\n",
         "connector_registerinstance", connector_name_or_empty(c), inuse, peak);
}

int cc_unregister_instance(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return 0;
    connector_t *c = cc->connector;
    int inuse;
    {
        Hold h(c->registerlock);
        // Only a counted child lowers the number, so a session that is closed twice is taken off
        // once. The result tells the caller whether this call did it.
        if (cc->sessionid <= 0) return 0;
        cc->sessionid = 0;
        inuse = --c->inuse;
    }
    CLOG(c, XLOG_DEBUG, "%s: %s now %d instances in use\n", "connector_unregisterinstance",
         connector_name_or_empty(c), inuse);
    return 1;
}

void connector_instances_inuse(connector_t *c, int *inuse, int *peak) {
    int n = 0, p = 0;
    if (c != nullptr) {
        Hold h(c->registerlock);
        // Both numbers come from one hold, so the peak is never reported below the count. A null
        // connector gives zeros.
        n = c->inuse;
        p = c->maxinuse;
    }
    if (inuse != nullptr) *inuse = n;
    if (peak != nullptr) *peak = p;
}

}  // extern "C"

// ---- total queue size guard ------------------------------------------------------------------------

namespace {

// A limit of 0 or less is switched off, and -1 leaves both off until they are set.
int maxtotalqueuesize = -1;
int maxtotalqueuesize_soft = -1;
// Pauses taken together at the end of a reader's round
// (connectors_defer_pause): whether they are, whether one is owed, and
// until when.
thread_local bool t_pause_later = false;
thread_local bool t_pause_owed = false;
thread_local std::chrono::steady_clock::time_point t_pause_until{};
mutex_t *totalqslock = nullptr;
int csize = 0;       // under totalqslock
time_t countat = 0;  // second of the last count, under totalqslock
// When the last count was made, under totalqslock.
std::chrono::steady_clock::time_point counted{};
// How often a total that the admissions since the last count put over a
// limit is counted again: the queues drain meanwhile, and a total that only
// grows until the next second would hold intake to the soft limit's size
// per second, or refuse messages with the queues nearly empty.
constexpr auto kRecountOverLimit = std::chrono::milliseconds(20);

}  // namespace

extern "C" {

void connector_totalqueuesize_init(void) {
    if (totalqslock == nullptr) totalqslock = mutex_create2();
    csize = 0;
    // A zero second differs from the present one, so the first check after this counts the queues
    // afresh.
    countat = 0;
    counted = {};
}

void connector_totalqueuesize_clear(void) { free_lock(totalqslock); }

// With on set, soft-limit pauses asked for on this thread are only noted; the call with 0 then
// makes up for them in one sleep. The pauses overlap and do not add up: asked for at 0 and 60 ms
// they end at 160 ms, and a round that finishes at 100 ms sleeps 60.
void connectors_defer_pause(int on) {
    if (on != 0) {
        t_pause_later = true;
        t_pause_owed = false;
        return;
    }
    t_pause_later = false;
    if (!t_pause_owed) return;
    t_pause_owed = false;
    const auto left = t_pause_until - std::chrono::steady_clock::now();
    // Rounded up to whole milliseconds, so a remainder below one is not turned into a pause of 0.
    if (left > std::chrono::milliseconds(0))
        xpause(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

void connector_set_totalqueuesize_limits(int hard, int soft) {
    // Two separate stores, so a check running at the same time may briefly combine the new hard
    // limit with the old soft one.
    store(maxtotalqueuesize, hard);
    store(maxtotalqueuesize_soft, soft);
}

// Returns 1 when the message must be refused because the queues hold more than the hard limit.
// Above the soft limit it returns 0 but slows the caller down by a pause of 0.1 second.
int connectors_totalqueuesizeexceeded(connector_t *c, const connectorthread_t *ct) {
    static const char *const kFn = "connectors_totalqueuesizeexceeded";
    const char *name = connector_name_or_empty(c);
    CLOG(c, XLOG_DEBUG2, "%s: %s enter\n", kFn, name);
    const int hard = load(maxtotalqueuesize);
    const int soft = load(maxtotalqueuesize_soft);
    if (hard <= 0 && soft <= 0) {
        CLOG(c, XLOG_DEBUG2, "%s: %s no limit set\n", kFn, name);
        return 0;
    }
    int word0;
    time_t now = 0;
    if (ct != nullptr) {
        word0 = ct->connector_flags[0];
        // Flags and time from the snapshot save a time call for each message; without a snapshot,
        // now stays 0 and is fetched under the lock below.
        now = ct->now.tv_sec;
    } else {
        word0 = connector_getflags(c, 0);
    }
    CLOG(c, XLOG_DEBUG2, "%s: %s got flags 0x%02x%02x\n", kFn, name,
         static_cast<unsigned>(word0 >> 8) & 0xffu, static_cast<unsigned>(word0) & 0xffu);
    if ((word0 & CF0_IGNOREMAXTOTALQUEUESIZE) != 0) {
        CLOG(c, XLOG_DEBUG2, "%s: %s ignored\n", kFn, name);
        return 0;
    }
    int total;
    bool recounted = false;
    bool refuse;
    {
        Hold h(totalqslock);
        CLOG(c, XLOG_DEBUG2, "%s: %s totalqslock locked\n", kFn, name);
        if (now == 0) now = xgetsecs2(kFn);
        const auto count = [&] {
            csize = connectors_totalqueuesize(now);
            countat = now;
            counted = std::chrono::steady_clock::now();
            recounted = true;
        };
        // The real count walks the queues, so it is made once per second and in between csize is
        // carried forward by the admissions.
        if (now != countat) count();
        // Over a limit by the admissions since the count: counted again
        // first, at most every kRecountOverLimit.
        const auto over = [&] { return (hard > 0 && hard < csize) || (soft > 0 && soft < csize); };
        if (!recounted && over() && std::chrono::steady_clock::now() - counted >= kRecountOverLimit) count();
        total = csize;
        // With a hard limit of 1000 and csize at 1000 the message still passes and csize becomes
        // 1001. The next one is over the limit, so the queues are counted again if 20 ms have
        // passed since the last count, and otherwise it is refused.
        refuse = hard > 0 && hard < total;
        // Messages admitted since the last count are not in it yet; counting
        // them here keeps many intake threads in one second from passing
        // the limit together.
        if (!refuse) csize++;
    }
    CLOG(c, XLOG_DEBUG2, "%s: %s got total %d\n", kFn, name, total);
    if (refuse) {
        // Logged only for a refusal that follows a fresh count, which keeps a flood of refused
        // messages from filling the log.
        if (recounted) CLOG(c, XLOG_DEBUG, "%s: %s Total size %d\n", kFn, name, total);
        return 1;
    }
    // totalqslock has been released by now, so one thread's pause does not stop the others from
    // being checked.
    if (soft > 0 && soft < total) {
        CLOG(c, XLOG_DEBUG2, "%s: %s Total size %d, sleeping 0.1 second\n", kFn, name, total);
        if (t_pause_later) {
            // Each request moves the end time to 100 ms from now and replaces the earlier one,
            // which is why the pauses of one round do not add up.
            t_pause_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            t_pause_owed = true;
        } else {
            xpause(100);
        }
    }
    CLOG(c, XLOG_DEBUG2, "%s: %s done, return NO\n", kFn, name);
    return 0;
}

}  // extern "C"

// ---- records of the operation pipeline ------------------------------------------------------

extern "C" {

qepdu_t *qepdu_create(void) {
    // A recycled record still carries its old contents, so it is cleared to look like a freshly
    // allocated one before the buffers are initialised.
    qepdu_t *pdu = qepdu_recycled();
    if (pdu != nullptr)
        memset(pdu, 0, sizeof *pdu);
    else
        pdu = static_cast<qepdu_t *>(oqa_calloc(1, sizeof(qepdu_t)));
    if (pdu == nullptr) return nullptr;
    vbuf_init0(&pdu->sourceaddr);
    vbuf_init0(&pdu->destaddr);
    vbuf_init0(&pdu->msg);
    return pdu;
}

void qepdu_free(qepdu_t *pdu) {
    if (pdu == nullptr) return;
    udh_free(pdu->udh);
    vbuf_freeptr(&pdu->sourceaddr);
    vbuf_freeptr(&pdu->destaddr);
    vbuf_freeptr(&pdu->msg);
    // The record goes back for reuse by qepdu_create and is not necessarily freed, so its header
    // and buffers must be released first.
    qepdu_recycle(pdu);
}

int gsm_encode_qepdu(vbuf_t *vbuf, connectorthread_t *ct, const qepdu_t *part) {
    if (part == nullptr) return 0;
    return gsm_encodepdu(vbuf, ct, part->qe, part->charcode, part->udh, &part->destaddr, &part->msg);
}

void opsent_free(opsent_t *op) {
    if (op == nullptr) return;
    // What the operation owns is released before the record itself, which opsent_release takes
    // back.
    qepdu_free(op->qepdu);
    profiling_release(&op->profdata);
    opsent_release(op);
}

time_t cc_getlastop(const connectorchild_t *cc) {
    // Threads read and write this time without a lock. The atomic access prevents a torn value,
    // and relaxed order is enough because no other data is published with it.
    return cc != nullptr ? __atomic_load_n(&cc->lastop, __ATOMIC_RELAXED) : 0;
}

void cc_setlastop(connectorchild_t *cc, time_t secs) {
    if (cc != nullptr) __atomic_store_n(&cc->lastop, secs, __ATOMIC_RELAXED);
}

}  // extern "C"
