// The routing chain: which outgoing connector a received message goes to,
// and its hand-over to that connector's queue.
//
// A delivery report takes the first route named in this order: its own
// ROUTE, the receiving connector's ROUTEDLR option, the general ROUTEDLR,
// its own ROUTEDLR (the connector its message came in on).  Any other
// message asks, in order: the routing memory of concatenated messages (so
// that every part goes where the first went), the plugins' route hook,
// the message's ROUTE, the bound user's route, the receiving connector's
// ROUTE, and last a routing list (the user's list, else the connector's,
// else the global one).  A name is resolved to a connector, or through a
// connector group to one of its members.  The target's REDIRECT (or its
// redirect routing list) is followed; a message routed back to the router
// connector it came from is refused as a loop.  The chosen connector gets
// the message through the routing sink (connector_addqe_and_log), which
// gives the id, writes the logs and queues it; a message without a target
// goes to the orphan queue, or is refused with 20 when that is off.
//
// A connector with routing threads does not route on the receiving
// thread: the intake hands the message over (connector_doroute, with its
// id given first) and a routing thread routes it later.  A message routed
// there, or re-routed from the orphan queue, was accepted long before, so
// a refusal at that point ends it as FAILED with the refusal code (its
// report goes to the originator) instead of dropping it.
//
// What the chain needs of the routing configuration (routing files,
// connector groups, routing memory), of proxy sessions and of users it
// reaches through connectorroute_hooks(), filled at start-up by the
// modules that own them; zavd does not start with one of them empty.
//
// Ownership: every routing call takes the message; on a refusal it is
// freed (or terminated, see above) and the code returned.
//
// Thread-safety: the chain runs on the receiving thread or a routing
// thread; it takes the child's userlock and the user's own lock only to
// copy the user's routes.  Connector settings are read without locks (they
// change only while connector threads are paused).
#pragma once

#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/qe.h"

#ifdef __cplusplus
extern "C" {
#endif

// Queue flags handed down the chain to the routing sink.
#define ROUTE_QFLAGS_MESSAGE 1
#define ROUTE_QFLAGS_DLR 5

typedef struct connectorroute_hooks_t {
    // The connector a route name designates: a connector, or a connector
    // group's choice for the message; may put a refusal code into *error.
    connector_t *(*get_routing_target)(const char *name, QE *qe, int *error);
    // A routing list's answer for the message (null: none; *error may get
    // a refusal code); it also releases the keyword session the routing
    // found.
    connector_t *(*routelist_route)(connectorchild_t *cc, routelist_t *list, QE *qe, int *error);
    // A routing list by file name, registered when new (null when it
    // cannot be), and the parse of newly registered lists.
    routelist_t *(*routelist_load)(const char *filename);
    void (*routelist_loadall)(void);
    // The global routing list, or null.
    routelist_t *(*globalroutelist)(void);
    // Routing memory of concatenated messages: the connector an earlier
    // part went to, or null; remember where this one goes.
    connector_t *(*cmr_route)(connectorchild_t *cc, QE *qe);
    void (*cmr_add)(QE *qe, connector_t *from, connector_t *target);
    // Users: appends the user's route, the file name of its routing list
    // and its address-pool route to the three buffers (each left empty when
    // the user has none); called with the child's userlock held, takes the
    // user's own lock.
    void (*accessuser_routes)(accessuser_t *au, vbuf_t *route, vbuf_t *routelist, vbuf_t *routesat);
    // The user of that name on the child's connector with one session
    // counted (released with connector_logout), or null.
    accessuser_t *(*accessuser_getau)(connectorchild_t *cc, const char *name);
} connectorroute_hooks_t;

connectorroute_hooks_t *connectorroute_hooks(void);

// Routes and queues now, or hands the message to the receiving connector's
// routing threads (id, when given, receives the id at once).  0 or the
// refusal code.
int connector_doroute(connectorchild_t *cc, QE *qe, int qflags, qeid_t *id);
// Routes and queues now.  0 or the refusal code (the message is freed).
int connector_doroute2(connectorchild_t *cc, QE *qe, int qflags, qeid_t *id);
// The same for a message the child is about to accept: once its target is
// known (after the redirect), what it costs the child's user is reserved
// (the charging hooks' access_charge with the target, whose CHARGES may
// price it); no credit refuses it, and a refusal of the sink after the
// reservation gives the reservation back.
int connector_doroute_charged(connectorchild_t *cc, QE *qe, int qflags, qeid_t *id);
// The same for a message accepted earlier (routing threads, orphans): a
// refusal ends it as FAILED with the code instead of freeing it.
int connector_doroute2_accepted(connectorchild_t *cc, QE *qe, int qflags, qeid_t *id);
// The chain: the target or null; *error (may be null) receives a refusal
// code.  The message stays the caller's.
connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int use_connector_route, int *error);
// The chain's target after its redirect; null when there is none or it was
// retired by a reload.
connector_t *connector_xroute(connectorchild_t *cc, QE *qe, int use_connector_route);
// Routing as received on c by the message's USERNAME (bound for the
// duration on a private child of c).  The message stays the caller's.
connector_t *connector_route2(connector_t *c, QE *qe, int use_connector_route);
// The routing sink with the target after its redirect; 0 for a null message.
int connector_routeto(connectorchild_t *cc, QE *qe, int qflags, connector_t *target, qeid_t *id);
// The connector named by the target's REDIRECT, else its redirect routing
// list's answer, else the target; null for a null target.
connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *target, QE *qe);

#ifdef __cplusplus
}
#endif
