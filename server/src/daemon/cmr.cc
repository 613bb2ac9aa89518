// Routing memory of concatenated messages.
#include "daemon/cmr.h"

#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "base/log.h"
#include "base/xtime.h"
#include "daemon/routelist.h"
#include "engine/connector.h"
#include "model/confkeys.h"
#include "model/qe.h"
#include "model/udh.h"

namespace {

// The struct has no destructor, so copying it copies only the target pointer. Code that drops or
// overwrites an entry must free the target itself, exactly once.
struct cmrentry_t {
    std::string connectorname;  // the outgoing connector chosen
    int totpdus = 0;
    // Starts at 1 because the part that creates the entry is already counted.
    int pducount = 1;
    time_t starttime = 0;
    routetarget_t *target = nullptr;  // owned copy, or null
};

// incoming connector, source, destination, reference, number of parts
using cmrkey_t = std::tuple<std::string, std::string, std::string, int, int>;

// Guards both the map pointer and the map's contents; the map is created on the first add.
std::mutex g_lock;
std::map<cmrkey_t, cmrentry_t> *g_cmrlist = nullptr;

// A message with concatmax 1 has no further parts to route, so it is neither stored nor looked up.
bool is_part(const QE *qe) { return qe != nullptr && qe->udh != nullptr && qe->udh->concatmax > 1; }

bool uses_cmr(const connector_t *c) {
    return c != nullptr && (connector_getflags(const_cast<connector_t *>(c), 0) & CF0_CMR) != 0;
}

// Dereferences qe->udh, so callers check is_part first. An absent address becomes an empty string
// and still matches other parts that lack it.
cmrkey_t key_of(const QE *qe, const connector_t *in) {
    const char *src = qe_option_get(qe, ZRP_KEY_SOURCEADDR);
    const char *dst = qe_option_get(qe, ZRP_KEY_DESTADDR);
    return {connector_name(in), src != nullptr ? src : "", dst != nullptr ? dst : "", qe->udh->concatref,
            qe->udh->concatmax};
}

}  // namespace

// Returns null when the flag is off, the message is no part or no entry matches; otherwise it
// applies the remembered target and looks the connector up by name.
connector_t *cmr_route(connectorchild_t *cc, QE *qe) {
    static const char *const fn = "cmr_route";
    connector_t *in = cc != nullptr ? cc->connector : nullptr;
    if (!uses_cmr(in) || !is_part(qe)) return nullptr;
    std::string name;
    routetarget_t *target = nullptr;
    bool hit = false;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (g_cmrlist != nullptr) {
            auto it = g_cmrlist->find(key_of(qe, in));
            if (it != g_cmrlist->end()) {
                hit = true;
                cmrentry_t &e = it->second;
                name = e.connectorname;
                // Copied under the lock, since another thread may erase the entry and free its
                // target once the lock is released.
                if (e.target != nullptr) target = routetarget_dup(e.target);
                // With three parts, the second raises the count to 2 and the third to 3, which
                // removes the entry.
                if (++e.pducount >= e.totpdus) {
                    routetarget_free(e.target);
                    g_cmrlist->erase(it);
                }
            }
        }
    }
    if (!hit) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s: no matching entry found for qe %s\n", fn, cc->nameno, qe->id_s);
        return nullptr;
    }
    const char *dst = qe_option_get(qe, ZRP_KEY_DESTADDR);
    CCLOG(cc, XLOG_DEBUG, "%s: %s routing qe %s with destaddr `%s' to connector `%s'\n", fn, cc->nameno, qe->id_s,
          dst != nullptr ? dst : "", name.c_str());
    if (target != nullptr) {
        routelist_apply_target(cc, qe, target);
        routetarget_free(target);
    }
    return connector_getbyname(name.c_str());
}

void cmr_add_target(QE *qe, connector_t *in, connector_t *out, const routetarget_t *target) {
    if (!uses_cmr(in) || !is_part(qe) || out == nullptr) return;
    xlog(XLOG_DEBUG, "%s: %s add entry for qe %s to %s\n", "cmr_add_target", connector_name(in), qe->id_s,
         connector_name(out));
    cmrentry_t e;
    e.connectorname = connector_name(out);
    e.totpdus = qe->udh->concatmax;
    e.starttime = xgetsecs2("cmr_add_target");
    e.target = target != nullptr ? routetarget_dup(target) : nullptr;
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_cmrlist == nullptr) g_cmrlist = new std::map<cmrkey_t, cmrentry_t>();
    // On insertion the map's copy of e takes over the target. If the key exists, nothing is
    // inserted and e still holds it.
    auto [it, fresh] = g_cmrlist->try_emplace(key_of(qe, in), e);
    if (!fresh) {  // a later first part replaces the entry
        routetarget_free(it->second.target);
        // Also resets the part count to 1 and the start time.
        it->second = e;
    }
}

void cmr_add(QE *qe, connector_t *in, connector_t *out) { cmr_add_target(qe, in, out, nullptr); }

int cmr_expire(dynconf3_t *conf) {
    int lifetime = static_cast<int>(dynconf3_get_long_value(conf, CONF_CMREXPIRE, 60));
    time_t now = xgetsecs2("cmr_expire");
    int removed = 0;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // A lifetime below 1 turns expiry off.
        if (lifetime < 1 || g_cmrlist == nullptr) return 0;
        for (auto it = g_cmrlist->begin(); it != g_cmrlist->end();) {
            // Age runs from the add, as cmr_route leaves starttime alone. With lifetime 60, an
            // entry from second 100 stays at 160 and goes at 161.
            if (it->second.starttime + lifetime < now) {
                routetarget_free(it->second.target);
                it = g_cmrlist->erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
    }
    if (removed > 0) xlog(XLOG_DEBUG, "%s: %d expired\n", "cmr_expire", removed);
    return removed;
}

void cmr_destroy(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_cmrlist == nullptr) return;
    for (auto &[key, e] : *g_cmrlist) routetarget_free(e.target);
    delete g_cmrlist;
    // Lets a later add build a new map and keeps a second call harmless.
    g_cmrlist = nullptr;
}

int cmr_count(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_cmrlist != nullptr ? static_cast<int>(g_cmrlist->size()) : 0;
}
