// Connector groups: a named set of outgoing connectors that stands wherever
// a connector name is accepted as a routing destination.
//
// Each time a message is routed to a group one member is chosen: by
// interleaved weighted round robin (LB: weights 3 and 1 give A A A B ...)
// or by fixed preference (FAILOVER: the first usable member; the members
// before it become the message's preferred routes, so the queue moves the
// message back once one of them is usable again).  Members removed from
// the configuration, forced closed, down, or whose queue is full are passed
// over; when none fits, the first member not removed and not full is used
// as fallback.  A full member is never a fallback: with no other the
// routing fails with 17.
//
// Groups are CONNECTORGROUP sections ("TYPE" LB or FAILOVER; "CONNECTOR"
// name[:weight], 1..999).  A group lives from its first configuration to
// shutdown; a refresh rebuilds the configured groups in place (route
// targets keep their pointers) and marks the others stale (not found by
// name, still listed in the group information).
//
// Thread-safety: the selection state is changed only under the group's
// lock; set-up takes the same lock.  The registry changes only at start
// and during a refresh (connector threads paused) and is read without lock.
#pragma once

#include <time.h>

#include "base/lock.h"
#include "base/pbuf.h"
#include "model/dynconf3.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connector_t connector_t;
typedef struct connectorthread_t connectorthread_t;
typedef struct QE QE;

typedef enum connectorgroup_type_t {
    CONNECTORGROUP_TYPE_LB = 0,
    CONNECTORGROUP_TYPE_FAILOVER = 1,
} connectorgroup_type_t;

typedef struct connectoritem_t {
    int weight;              // 1..999
    connector_t *connector;  // not owned
} connectoritem_t;

typedef struct connectorgroup_t {
    int current;         // member chosen last by LB; -1 after set-up
    int current_weight;  // LB weight threshold
    int flags;           // CONNECTORGROUP_STALE
    int gcd;             // of the LB weights; 1 after set-up
    int max_weight;
    int total_weight;    // for log lines
    connectorgroup_type_t type;
    mutex_t *lock;       // the selection state and the members
    pbuf_t *items;       // connectoritem_t*, in configuration order, owned
    char *name;
} connectorgroup_t;

#define CONNECTORGROUP_STALE 0x1

// Marks every group stale, then builds each CONNECTORGROUP section.  0.
int connectorgroup_create_all(dynconf3_t *conf);
connectorgroup_t *connectorgroup_create_one(const char *name, const conf_section_t *section);
void connectorgroup_add(connectorgroup_t *group, connector_t *connector, int weight);
// The group of that name unless stale; null otherwise.
connectorgroup_t *connectorgroup_get(const char *name);

// A connector of that name as it is (no state or queue test); else a
// member of the group of that name; else null.  With a message its
// preferred routes are emptied and GROUP deleted first.  *error (may be
// null) becomes 17 when a member was full and nothing could be used, 0
// when a member was chosen, else stays.
connector_t *connector_get_routing_target(const char *name, QE *qe, int *error);
connector_t *connectorgroup_get_next_target(connectorgroup_t *group, QE *qe, int *error);
// Called with the group's lock held; releases it.
connector_t *connectorgroup_get_next_target_locked(connectorgroup_t *group, QE *qe, int *error);

// 1 when the connector's hard queue limit is reached.  A soft limit reached
// pauses the caller 100 ms and gives 0.  *now is read from the clock when
// 0 and reused by later calls of the same routing choice.
int connector_maxqueuesize_reached(connector_t *c, time_t *now);

// NAME, TYPE, then per member INSTANCE, CONNECTORNAME, PRIORITY for every
// group (stale ones too).  0.
int zrp_gengroupinfo(connectorthread_t *ct, zrp_oh_t *options);
void connectorgroup_foreach(void (*func)(const char *name, const pbuf_t *items, void *arg), void *arg);
void connectorgroups_cleanup(void);
// Shows the groups to the plugins' request documents
// (plugin_group_hooks).  Once at start-up.
void connectorgroup_install(void);

#ifdef __cplusplus
}
#endif
