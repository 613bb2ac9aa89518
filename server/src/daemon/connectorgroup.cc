// Connector groups.
#include "daemon/connectorgroup.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <numeric>
#include <string>

#include "base/log.h"
#include "base/xtime.h"
#include "engine/connector.h"
#include "engine/connectorqueue.h"
#include "model/confkeys.h"
#include "model/qe.h"
#include "plugin/plugin.h"

namespace {

// Keeps named groups of connectors and picks one member as the target for a message. A
// configuration pass marks the known groups stale, then rebuilds in place those that still have a
// section, so a group object outlives a refresh. Routing tries a name as a connector first and as
// a group second; the group then scans its members, by weight threshold for LB or in configured
// order for FAILOVER. Members, weights and the LB position are shared state under the group's own
// lock, which the pick takes and gives back before it returns. The list of groups itself has no
// lock here.
constexpr int kMaxWeight = 999;

pbuf_t *g_groups = nullptr;  // connectorgroup_t*, every group since start

// Frees the list entry only; the connector it points to is not owned by the group.
void item_free(void *p) { oqa_free(p); }

connectorgroup_t *find(const char *name) {
    for (int i = 0; i < pbuf_size(g_groups); ++i) {
        auto *g = static_cast<connectorgroup_t *>(pbuf_getat(g_groups, i));
        if (g != nullptr && strcmp(g->name, name) == 0) return g;
    }
    return nullptr;
}

// Also runs on a half-built group when connectorgroup_create_one fails, so the lock, items or name
// may still be null here.
void group_free(void *p) {
    auto *g = static_cast<connectorgroup_t *>(p);
    if (g == nullptr) return;
    pbuf_free(g->items);
    mutex_destroy(g->lock);
    oqa_free(g->name);
    oqa_free(g);
}

// Drops what an earlier routing left on the message, so that a message routed again does not carry
// the failover list or group name of its previous target.
void clear_routes(QE *qe) {
    if (qe == nullptr) return;
    if (qe->preferredroute != nullptr) pbuf_clear(qe->preferredroute);
    qe_option_delete(qe, ZRP_KEY_GROUP);
}

void add_preferred(QE *qe, connector_t *c) {
    // The list is created on first use and borrows its connectors: PBUF_FREE_NONE keeps them alive
    // when the list is cleared or freed.
    if (qe->preferredroute == nullptr) qe->preferredroute = pbuf_create(4, 4, PBUF_FREE_NONE);
    if (qe->preferredroute != nullptr) pbuf_append(qe->preferredroute, c);
}

bool removed(connector_t *c) { return (connector_getflags(c, 1) & CF1_REMOVED) != 0; }

// The hard limit alone, without the soft limit's pause: for the fallback.
bool hard_full(connector_t *c, time_t now) {
    return c->maxqueuesize >= 0 && connector_queuesize(c, now, 1) >= c->maxqueuesize;
}

}  // namespace

// Returns 1 only for the hard limit. A negative limit is switched off, while a hard limit of 0 is
// reached even by an empty queue. `now` must not be null: a value of 0 is filled in here, so a
// caller that tests several connectors with the same variable reads the clock once.
int connector_maxqueuesize_reached(connector_t *c, time_t *now) {
    static const char *const fn = "connector_maxqueuesize_reached";
    if (c == nullptr || (c->maxqueuesize < 0 && c->maxqueuesize_soft < 0)) return 0;
    if (*now == 0) *now = xgetsecs2(fn);
    int size = connector_queuesize(c, *now, 1);
    if (c->maxqueuesize >= 0 && size >= c->maxqueuesize) {
        CLOG(c, XLOG_DEBUG, "%s: %s current queue size %d >= max %d, message can't be routed here\n", fn,
             connector_name(c), size, c->maxqueuesize);
        return 1;
    }
    // The soft limit slows the caller down by 100 ms but still lets the connector be used. With a
    // soft limit of 50 and a hard limit of 100, a size of 60 pauses and returns 0, and a size of
    // 100 returns 1 without a pause.
    if (c->maxqueuesize_soft >= 0 && size >= c->maxqueuesize_soft) {
        CLOG(c, XLOG_DEBUG, "%s: %s current queue size %d >= soft max %d, pausing\n", fn, connector_name(c), size,
             c->maxqueuesize_soft);
        usleep(100 * 1000);
    }
    return 0;
}

// Takes no lock itself; connectorgroup_create_one calls it with the group's lock held. The group's
// type must be set before the first member is added, because the gcd is only kept for LB.
void connectorgroup_add(connectorgroup_t *group, connector_t *connector, int weight) {
    static const char *const fn = "connectorgroup_add";
    if (group == nullptr || connector == nullptr) return;
    if (weight < 1) {
        xlog(XLOG_INFO, "%s: group `%s' ignores connector %s as weight < 1\n", fn, group->name,
             connector_name(connector));
        return;
    }
    if (weight > kMaxWeight) {
        xlog(XLOG_INFO, "%s: connector `%s' in group `%s' given weight %d, lowered to 999\n", fn,
             connector_name(connector), group->name, weight);
        weight = kMaxWeight;
    }
    auto *item = static_cast<connectoritem_t *>(oqa_calloc(1, sizeof(connectoritem_t)));
    if (item == nullptr) return;
    item->weight = weight;
    item->connector = connector;
    // The weight figures change only after the append has worked, so max_weight, total_weight and
    // gcd describe just the members that are in the list.
    if (pbuf_append(group->items, item) != 0) {
        oqa_free(item);
        return;
    }
    if (weight > group->max_weight) group->max_weight = weight;
    group->total_weight += weight;
    // The new member is already in the list, so a size of 1 means it is the first and its weight
    // starts the gcd. Weights 6 and 4 give 6, then 2, and the LB threshold then steps through 6,
    // 4, 2.
    if (group->type == CONNECTORGROUP_TYPE_LB)
        group->gcd = pbuf_size(group->items) == 1 ? weight : std::gcd(group->gcd, weight);
    xlog(XLOG_DEBUG, "%s: adding connector `%s' with weight %d to group `%s', total weight %d\n", fn,
         connector_name(connector), weight, group->name, group->total_weight);
}

// Creates the group or rebuilds the one that already has this name. The object is reused, so
// pointers to it stay valid across a refresh, and the rebuild happens under its lock so that a
// pick sees either the old members or the new ones.
connectorgroup_t *connectorgroup_create_one(const char *name, const conf_section_t *section) {
    static const char *const fn = "connectorgroup_create_one";
    if (name == nullptr) return nullptr;
    if (g_groups == nullptr) g_groups = pbuf_create(8, 8, group_free);
    connectorgroup_t *g = find(name);
    if (g == nullptr) {
        g = static_cast<connectorgroup_t *>(oqa_calloc(1, sizeof(connectorgroup_t)));
        if (g == nullptr) return nullptr;
        g->lock = mutex_create2();
        g->items = pbuf_create(4, 4, item_free);
        g->name = xstrdup(name);
        // The append comes last in the chain, so a group enters g_groups only when it is complete,
        // and a failed one can be freed here without being left in the list.
        if (g->lock == nullptr || g->items == nullptr || g->name == nullptr || pbuf_append(g_groups, g) != 0) {
            group_free(g);
            return nullptr;
        }
    }
    mutex_lock(g->lock);
    // The scan adds 1 before it looks at a member, so -1 makes the first LB pick start at index 0,
    // where the threshold is loaded.
    g->current = -1;
    // The threshold starts again with the weights: kept from an earlier
    // configuration with higher weights it would pass over every member.
    g->current_weight = 0;
    g->flags = 0;
    g->gcd = 1;
    g->max_weight = 0;
    g->total_weight = 0;
    g->type = CONNECTORGROUP_TYPE_FAILOVER;
    pbuf_clear(g->items);
    vbuf_t *type = nullptr;
    dynconf3_section_get_string_value(section, CONF_CONNECTORGROUP_TYPE, &type);
    // A missing type is treated like an unknown one: it is logged and the group stays FAILOVER.
    const char *tname = type != nullptr ? vbuf_tostring(type) : "";
    if (strcmp(tname, "LB") == 0)
        g->type = CONNECTORGROUP_TYPE_LB;
    else if (strcmp(tname, "FAILOVER") != 0)
        xlog(XLOG_DEBUG, "%s: connector group `%s' has unknown type `%s', default to FAILOVER\n", fn, name, tname);
    vbuf_destroy(type);
    pbuf_t *members = pbuf_create(4, 4, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    dynconf3_section_append_pbuf(section, CONF_CONNECTORGROUP_CONNECTOR, CONF_TYPE_STRING, members);
    for (int i = 0; i < pbuf_size(members); ++i) {
        auto *v = static_cast<vbuf_t *>(pbuf_getat(members, i));
        if (v == nullptr) continue;
        std::string text = vbuf_tostring(v);
        int weight = 1;
        // A member is written as name or name:weight. "A:5" gives A weight 5, and "A" alone gives
        // weight 1. "A:" or "A:x" gives 0 from atoi, and connectorgroup_add then leaves the member
        // out.
        size_t colon = text.find(':');
        if (colon != std::string::npos) {
            weight = atoi(text.c_str() + colon + 1);
            text.resize(colon);
        }
        // The connectors must exist before the groups are built, as a name that is not found is
        // skipped without a log line.
        connector_t *c = connector_getbyname(text.c_str());
        if (c != nullptr) connectorgroup_add(g, c, weight);
    }
    pbuf_free(members);
    g->flags &= ~CONNECTORGROUP_STALE;
    mutex_unlock(g->lock);
    return g;
}

// Marks first and rebuilds second: connectorgroup_create_one clears the flags of each group that
// still has a section, so the groups left stale are those whose section has gone. They stay
// allocated until connectorgroups_cleanup.
int connectorgroup_create_all(dynconf3_t *conf) {
    for (int i = 0; i < pbuf_size(g_groups); ++i) {
        auto *g = static_cast<connectorgroup_t *>(pbuf_getat(g_groups, i));
        if (g == nullptr) continue;
        mutex_lock(g->lock);
        g->flags |= CONNECTORGROUP_STALE;
        mutex_unlock(g->lock);
    }
    dynconf3_foreach_section(
        conf, CONF_SECTION_CONNECTORGROUP,
        [](const char *name, conf_section_t *section, void *) { connectorgroup_create_one(name, section); },
        nullptr);
    return 0;
}

// A stale group is reported as null, just like a name that was never configured.
connectorgroup_t *connectorgroup_get(const char *name) {
    if (name == nullptr) return nullptr;
    connectorgroup_t *g = find(name);
    return g != nullptr && (g->flags & CONNECTORGROUP_STALE) == 0 ? g : nullptr;
}

// Must be entered with g->lock held, and returns with it released on both outcomes. *error becomes
// 0 when a target is found and ZRP_RC_BUSY when none is found and a full queue was met; otherwise
// it is left untouched, so the caller should set it beforehand.
connector_t *connectorgroup_get_next_target_locked(connectorgroup_t *g, QE *qe, int *error) {
    static const char *const fn = "connectorgroup_get_next_target_locked";
    clear_routes(qe);
    const int n = pbuf_size(g->items);
    // LB resumes after the member where the last scan stopped. FAILOVER starts from the top on
    // each call, so the first usable member in configured order wins.
    int index = g->type == CONNECTORGROUP_TYPE_LB ? g->current : -1;
    time_t now = 0;
    connector_t *chosen = nullptr;
    bool any_full = false;
    pbuf_t *candidates = nullptr;  // fallback candidates, in scan order
    for (int step = 0; step < n && chosen == nullptr; ++step) {
        index = (index + 1) % n;
        auto *item = static_cast<connectoritem_t *>(pbuf_getat(g->items, index));
        if (item == nullptr) continue;
        if (g->type == CONNECTORGROUP_TYPE_LB) {
            // The threshold drops by the gcd each time the scan passes index 0 and wraps to the
            // highest weight. With A:3 and B:1 it runs 3, 2, 1: A is picked at each value, B only
            // at 1, which gives A, A, A, B and then A again at 3.
            if (index == 0) {
                g->current_weight -= g->gcd;
                if (g->current_weight <= 0) g->current_weight = g->max_weight;
            }
            if (item->weight < g->current_weight) continue;
        }
        connector_t *c = item->connector;
        // Tested before the candidate list is filled, so a removed connector cannot come back as
        // the fallback.
        if (removed(c)) continue;
        if (candidates == nullptr) candidates = pbuf_create(4, 4, PBUF_FREE_NONE);
        if (candidates != nullptr) pbuf_append(candidates, c);
        // From here on a member that is passed over is already a candidate, so a forced-closed
        // one, or one in state 3 or 4, can still be the fallback when nothing better is found.
        if ((connector_getflags(c, 1) & CF1_FORCED_CLOSED) != 0) continue;
        int state = connector_getstate(c) & 0xf;
        if (state == 3 || state == 4) continue;
        if (connector_maxqueuesize_reached(c, &now)) {
            any_full = true;
            continue;
        }
        chosen = c;
        // Records the members ranked above the chosen one as preferred routes, in configured
        // order. If A and B are passed over and C is chosen, the list is A, B. The fallback below
        // adds none.
        if (g->type == CONNECTORGROUP_TYPE_FAILOVER && qe != nullptr) {
            for (int j = 0; j < index; ++j) {
                auto *before = static_cast<connectoritem_t *>(pbuf_getat(g->items, j));
                if (before != nullptr) add_preferred(qe, before->connector);
            }
        }
    }
    // Stored while the lock is still held, so the next pick carries on from here.
    if (g->type == CONNECTORGROUP_TYPE_LB) g->current = index;
    if (chosen == nullptr) {
        // The first usable-looking member that is not full.
        if (now == 0) now = xgetsecs2(fn);
        for (int i = 0; i < pbuf_size(candidates) && chosen == nullptr; ++i) {
            auto *c = static_cast<connector_t *>(pbuf_getat(candidates, i));
            // Uses the hard limit alone, so this second look at the same members does not pause
            // again for the soft limit.
            if (hard_full(c, now)) {
                any_full = true;
                continue;
            }
            chosen = c;
            xlog(XLOG_DEBUG2, "%s: no perfect fit, will use `%s' as fallback\n", fn, connector_name(c));
        }
    }
    pbuf_free(candidates);
    vbuf_t gname{};
    vbuf_init(&gname);
    vbuf_append(&gname, g->name);
    mutex_unlock(g->lock);
    const char *id = qe != nullptr ? qe->id_s : "";
    if (chosen != nullptr) {
        if (qe != nullptr) qe_option_replace(qe, ZRP_KEY_GROUP, vbuf_tostring(&gname));
        if (error != nullptr) *error = 0;
        xlog_group(&gname, "Routing message %s to %s\n", id, connector_name(chosen));
    } else {
        if (any_full && error != nullptr) *error = ZRP_RC_BUSY;
        xlog_group(&gname, "Found no valid route for message %s\n", id);
    }
    vbuf_freeptr(&gname);
    return chosen;
}

// Only takes the lock; connectorgroup_get_next_target_locked releases it.
connector_t *connectorgroup_get_next_target(connectorgroup_t *group, QE *qe, int *error) {
    if (group == nullptr) return nullptr;
    mutex_lock(group->lock);
    return connectorgroup_get_next_target_locked(group, qe, error);
}

// A connector wins over a group of the same name. In that case, and for an unknown name, *error is
// not written.
connector_t *connector_get_routing_target(const char *name, QE *qe, int *error) {
    clear_routes(qe);
    if (name == nullptr) return nullptr;
    if (connector_t *c = connector_getbyname(name); c != nullptr) return c;
    connectorgroup_t *g = connectorgroup_get(name);
    return g != nullptr ? connectorgroup_get_next_target(g, qe, error) : nullptr;
}

// Writes a flat sequence in which order carries the structure: name and type of a group, then
// index, connector name and weight for each member. A group with A:3 and B:1 gives 0, A, 3, 1, B,
// 1 after its name and type.
int zrp_gengroupinfo(connectorthread_t *, zrp_oh_t *options) {
    if (options == nullptr) return 0;
    for (int i = 0; i < pbuf_size(g_groups); ++i) {
        auto *g = static_cast<connectorgroup_t *>(pbuf_getat(g_groups, i));
        if (g == nullptr) continue;
        mutex_lock(g->lock);
        zrp_option_add(options, ZRP_KEY_NAME, g->name);
        zrp_option_addint(options, ZRP_KEY_TYPE, static_cast<int>(g->type));
        for (int j = 0; j < pbuf_size(g->items); ++j) {
            auto *item = static_cast<connectoritem_t *>(pbuf_getat(g->items, j));
            if (item == nullptr) continue;
            zrp_option_addint(options, ZRP_KEY_INSTANCE, j);
            zrp_option_add(options, ZRP_KEY_CONNECTORNAME, connector_name(item->connector));
            zrp_option_addint(options, ZRP_KEY_PRIORITY, item->weight);
        }
        mutex_unlock(g->lock);
    }
    return 0;
}

// Passes the group's own member list without taking its lock, so the callback must treat the list
// as borrowed and must not overlap with a rebuild.
void connectorgroup_foreach(void (*func)(const char *name, const pbuf_t *items, void *arg), void *arg) {
    if (func == nullptr) return;
    for (int i = 0; i < pbuf_size(g_groups); ++i) {
        auto *g = static_cast<connectorgroup_t *>(pbuf_getat(g_groups, i));
        if (g != nullptr) func(g->name, g->items, arg);
    }
}

void connectorgroup_install(void) {
    // The group callback runs before the lock is taken and the member callbacks run while it is
    // held, so a member callback should be short and must not ask this group for a target.
    plugin_group_hooks()->connectorgroup_foreach = [](void (*group)(const char *name, void *arg),
                                                      void (*member)(const char *connector, int weight, void *arg),
                                                      void *arg) {
        for (int i = 0; i < pbuf_size(g_groups); ++i) {
            auto *g = static_cast<connectorgroup_t *>(pbuf_getat(g_groups, i));
            if (g == nullptr) continue;
            group(g->name, arg);
            // A refresh rebuilds the members in place under this lock.
            mutex_lock(g->lock);
            for (int j = 0; j < pbuf_size(g->items); ++j) {
                auto *item = static_cast<connectoritem_t *>(pbuf_getat(g->items, j));
                if (item != nullptr && item->connector != nullptr && item->connector->name != nullptr)
                    member(item->connector->name, item->weight, arg);
            }
            mutex_unlock(g->lock);
        }
    };
}

void connectorgroups_cleanup(void) {
    // Frees the groups through group_free, the release function given when the list was created.
    // The null afterwards lets a later connectorgroup_create_one start a new list.
    pbuf_free(g_groups);
    g_groups = nullptr;
}
