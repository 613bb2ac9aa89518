// The orphan queue.
#include "engine/orphans.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "base/xtime.h"
#include "engine/connector.h"
#include "engine/connectorresponse.h"
#include "engine/connectorroute.h"
#include "engine/routelog.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"
#include "store/qe_db.h"

// Created once by orphans_init and cleared before the list is destroyed, so the functions below
// test it for null and do nothing, or in orphan_add terminate at once, while there is no queue.
list_t *orphans = nullptr;
int default_orphans_maxsize = 10000;
int orphans_maxsize = 10000;

namespace {

constexpr int kFacility = XLOG_FAC_ORPHANS;
// Expiry passes skipped after each pass that ran.
constexpr int kExpirySkips = 10;

// Calls of orphans_expire still to be skipped; at 0 the next call makes a pass and sets it back to
// kExpirySkips.
std::atomic<int> g_expire_countdown{0};

void free_entry(void *qe) { qe_free0(static_cast<QE *>(qe)); }

// A setting of -1 counts as 0 here, so orphan_add then keeps nothing in the list. The read is
// atomic because a refresh may store a new maximum meanwhile.
int max_size() {
    int m = __atomic_load_n(&orphans_maxsize, __ATOMIC_RELAXED);
    return m < 0 ? 0 : m;
}

// The final handling of a message (connector log, route log, delivery
// report, plugins, store removal).
void terminate(connectorchild_t *cc, QE *qe, int event, int status) {
    xlog(kFacility | XLOG_DEBUG, "%s: %s id %s event %d status %d\n", "orphans_terminate",
         cc_nameno(cc), qe_id_s(qe), event, status);
    connector_terminateqe(cc, qe, event, 0, status, 0);
}

// Terminates through the dummy child of the connector the message came from,
// or through a placeholder child.
void terminate_on_own_connector(QE *qe, int event, int status) {
    connector_t *c = connector_getbyname(qe_option_get(qe, ZRP_KEY_CONNECTOR));
    connectorchild_t *dummy = connector_getdummychild(c);
    if (dummy != nullptr) {
        terminate(dummy, qe, event, status);
        return;
    }
    connector_t placeholder_c;
    connectorchild_t placeholder_cc;
    orphan_init_connector(&placeholder_c);
    orphan_init_cc(&placeholder_cc);
    // This placeholder connector gets a name, while those of the expiry and reroute passes keep
    // the null left by the zeroing.
    static char none[] = "none";
    placeholder_c.name = none;
    placeholder_cc.connector = &placeholder_c;
    terminate(&placeholder_cc, qe, event, status);
}

int take_all(void *, void *) { return 1; }

// An expiry time of 0 means the message does not expire, and the comparison is strict. With the
// time at 1000, an entry expiring at 999 is taken and one expiring at 1000 stays for a later pass.
int expired(void *item, void *arg) {
    time_t at = qe_expire_at(static_cast<QE *>(item));
    return at != 0 && at < *static_cast<time_t *>(arg) ? 1 : 0;
}

// A null on either side gives false, so a missing option does not match and strcmp does not see a
// null.
bool same(const char *a, const char *b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

int owned_by(void *item, void *arg) {
    auto *qe = static_cast<QE *>(item);
    const char *user = static_cast<const char *>(arg);
    return same(qe_option_get(qe, ZRP_KEY_USERNAME), user) || same(qe_option_get(qe, ZRP_KEY_XUSERNAME), user)
               ? 1
               : 0;
}

// Entries taken out of the list under its permanent lock; null when none.
pbuf_t *take(list_extract_all_func_t func, void *arg) {
    if (orphans == nullptr) return nullptr;
    list_lock(orphans);
    // arg goes to func with each entry: the current time for expired, the user name for owned_by,
    // nothing for take_all.
    pbuf_t *taken = list_extractall(orphans, func, arg);
    list_unlock(orphans);
    return taken;
}

}  // namespace

extern "C" {

int orphans_init(void) {
    // A second call keeps the list, so pointers to it stay valid, and resets the maximum and the
    // countdown.
    if (orphans == nullptr) orphans = list_create2(LISTTYPE_LL, nullptr, free_entry, "orphans");
    __atomic_store_n(&orphans_maxsize, default_orphans_maxsize, __ATOMIC_RELAXED);
    g_expire_countdown.store(0);
    qe_db_set_orphans(orphans);
    return orphans_maxsize;
}

void orphans_refresh(const dynconf3_t *conf) {
    long size = dynconf3_get_long_value(conf, CONF_ORPHANSSIZE, default_orphans_maxsize);
    // Clamped before narrowing to int: -5 becomes -1 and 3000000000 becomes 2147483647. A smaller
    // maximum does not shorten the list here; the next orphan_add does.
    if (size < -1) size = -1;
    if (size > 0x7fffffff) size = 0x7fffffff;
    __atomic_store_n(&orphans_maxsize, static_cast<int>(size), __ATOMIC_RELAXED);
}

void orphans_shutdown(void) {
    if (orphans == nullptr) return;
    // The store's pointer is withdrawn and the global cleared first, so neither leads to the list
    // while it is destroyed.
    qe_db_set_orphans(nullptr);
    list_t *l = orphans;
    orphans = nullptr;
    list_destroy(l);
}

void orphan_init_cc(connectorchild_t *cc) {
    if (cc == nullptr) return;
    memset(static_cast<void *>(cc), 0, sizeof *cc);
    cc->sessionid = -1;
    cc->instance = -1;
    snprintf(cc->nameno, sizeof cc->nameno, "%s", "orphans,-1");
}

void orphan_init_connector(connector_t *c) {
    if (c == nullptr) return;
    memset(static_cast<void *>(c), 0, sizeof *c);
}

void orphan_add(QE *qe, int save_flag) {
    static const char fn[] = "orphan_add";
    if (qe == nullptr) return;
    xlog(kFacility | XLOG_DEBUG, "%s: id %s, current list size %d\n", fn, qe_id_s(qe),
         orphans != nullptr ? list_size(orphans) : 0);
    // Saved before the insert, because once the entry is in the list another thread may take it
    // out and hand it on.
    if (save_flag) qe_db_save(nullptr, qe, nullptr);
    // Holds what has to be terminated. It does not free its entries, since terminate passes them
    // to the engine.
    pbuf_owner overflow(4, 0, PBUF_FREE_NONE);
    if (orphans == nullptr) {
        pbuf_append(&overflow, qe);
    } else {
        list_lock(orphans);
        // A failed insert leaves the entry with this function, so it is terminated like an
        // overflow and not leaked.
        if (list_insertx(orphans, qe) != 0) pbuf_append(&overflow, qe);
        int max = max_size();
        // With a maximum of 3 and 3 entries queued, the insert makes 4 and the head leaves; with a
        // maximum of 0 the new entry itself comes out again. Several leave at once after the
        // maximum was lowered.
        while (list_size(orphans) > max) {
            void *oldest = list_extractfirst(orphans);
            if (oldest == nullptr) break;
            pbuf_append(&overflow, oldest);
        }
        list_unlock(orphans);
    }
    for (int i = 0; i < pbuf_size(&overflow); i++)
        terminate_on_own_connector(static_cast<QE *>(pbuf_getat(&overflow, i)), CONNECTOR_EVENT_EXPIRE,
                                   ZRP_STATUS_ORPHANED);
    xlog(kFacility | XLOG_DEBUG2, "%s: exit\n", fn);
}

void orphans_expire(void) {
    static const char fn[] = "orphans_expire";
    if (orphans == nullptr) return;
    // Runs on the first call, then skips kExpirySkips calls.
    if (g_expire_countdown.load() > 0) {
        g_expire_countdown.fetch_sub(1);
        return;
    }
    g_expire_countdown.store(kExpirySkips);
    xlog(kFacility | XLOG_DEBUG, "%s: looking for expired orphans, current count is %d\n", fn, list_size(orphans));
    time_t now = xgetsecs2(fn);
    pbuf_t *gone = take(expired, &now);
    if (gone == nullptr) return;
    connector_t placeholder_c;
    connectorchild_t placeholder_cc;
    orphan_init_connector(&placeholder_c);
    orphan_init_cc(&placeholder_cc);
    placeholder_cc.connector = &placeholder_c;
    for (int i = 0; i < pbuf_size(gone); i++)
        terminate(&placeholder_cc, static_cast<QE *>(pbuf_getat(gone, i)), CONNECTOR_EVENT_EXPIRE,
                  ZRP_STATUS_EXPIRED);
    pbuf_free(gone);
}

void orphans_reroute(void) {
    static const char fn[] = "orphans_reroute";
    if (orphans == nullptr) return;
    time_t now = xgetsecs2(fn);
    // The list object stays (the message store holds it); its entries are
    // taken out and each goes back, is routed, or comes back as an orphan.
    pbuf_t *all = take(take_all, nullptr);
    if (all == nullptr) return;
    connector_t placeholder_c;
    connectorchild_t placeholder_cc;
    orphan_init_connector(&placeholder_c);
    orphan_init_cc(&placeholder_cc);
    placeholder_cc.connector = &placeholder_c;
    for (int i = 0; i < pbuf_size(all); i++) {
        auto *qe = static_cast<QE *>(pbuf_getat(all, i));
        // Whole seconds decide: a hold until 1000.9 is over when the time is 1000. The flag 0
        // below avoids writing the message to the store again.
        if (qe->holduntil.tv_sec > now) {
            // Back under the queue's size, as any orphan comes in.
            orphan_add(qe, 0);
            continue;
        }
        connectorchild_t *cc =
            connector_getdummychild(connector_getbyname(qe_option_get(qe, ZRP_KEY_CONNECTOR)));
        xlog(kFacility | XLOG_DEBUG, "%s: id %s\n", fn, qe_id_s(qe));
        // Walking the extracted buffer and not the list keeps the loop finite, even when routing
        // puts entries back as orphans.
        connector_doroute2_accepted(cc != nullptr ? cc : &placeholder_cc, qe, ORPHANS_ROUTE_NO_CONNECTOR_LOG, nullptr);
    }
    pbuf_free(all);
}

int orphans_clear(connectorchild_t *cc) {
    if (orphans == nullptr) return 0;
    bool admin = connector_havepermission(cc, AU_PERM_ADMIN) != 0;
    vbuf_t name;
    vbuf_init0(&name);
    connector_get_username(cc, &name);
    // Stays null for a requester who is no administrator and has no user name, so nothing is
    // cleared then.
    pbuf_t *gone = nullptr;
    if (admin)
        gone = take(take_all, nullptr);
    else if (vbuf_length(&name) > 0)
        gone = take(owned_by, const_cast<char *>(vbuf_tostring(&name)));
    // Freed only after take has returned, because owned_by compares against this text.
    vbuf_freeptr(&name);
    if (gone == nullptr) return 0;
    for (int i = 0; i < pbuf_size(gone); i++)
        terminate(cc, static_cast<QE *>(pbuf_getat(gone, i)), CONNECTOR_EVENT_EXPIRE, ZRP_STATUS_ORPHANED);
    pbuf_free(gone);
    return 0;
}

}  // extern "C"
