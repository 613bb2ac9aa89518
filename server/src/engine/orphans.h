// The orphan queue: messages that have no connector to go to (no route,
// their connector was removed, a re-routing found no target) wait here with
// status ORPHANED instead of being lost, and are routed again whenever the
// routing configuration is reloaded.
//
// One list for the whole server, in arrival order: new orphans at the tail,
// the oldest at the head.  Its maximum (ORPHANSSIZE, default 10000) is kept
// by terminating the oldest orphans (status ORPHANED, which writes the logs
// and any requested delivery report); 0 terminates every orphan at once and
// -1 switches the queue off (routing then refuses messages without route
// with result 20, and anything still handed here is terminated).  Orphans
// expire like queued messages (STARTSECS + VP), checked on every eleventh
// expiry run of the main loop.  An operator can list, move or delete them
// (queue administration) or clear them (orphans_clear).
//
// Callers: the routing sink and the queue loaders hand messages over
// (orphan_add); the main loop expires (orphans_expire); a refresh or reload
// re-routes (orphans_reroute) while every connector thread is paused; the
// queue administration and the message store's export walk the list.
//
// A terminated orphan goes through the engine's final handling of a
// message (connector_terminateqe), a re-routed one through its routing
// (connector_doroute2_accepted).
//
// Ownership: the list owns its entries; orphan_add takes the entry in every
// case.  A terminated or re-routed entry passes to the engine.
//
// Thread-safety: every single list call is atomic; sequences that must not
// interleave (overflow, expiry, re-routing, clearing) hold the list's
// permanent lock while they take entries out and hand them on after
// releasing it.  The list object itself lives from orphans_init to
// orphans_shutdown and is never replaced, so a pointer to it stays valid.
#pragma once

#include "base/list.h"
#include "model/qe.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connector_t connector_t;
typedef struct connectorchild_t connectorchild_t;
typedef struct dynconf3_t dynconf3_t;

// The orphan queue (null before orphans_init and after orphans_shutdown).
extern list_t *orphans;
// The maximum in force (ORPHANSSIZE), and its default.
extern int orphans_maxsize;
extern int default_orphans_maxsize;

// Flag of the routing call: no connector log line for the re-routing.
#define ORPHANS_ROUTE_NO_CONNECTOR_LOG 0x100

// Creates the list (empty), sets the maximum to the default and hands the
// list to the message store (for its export).  Returns the maximum.
int orphans_init(void);
// ORPHANSSIZE of the configuration (null: the current one); at start and at
// every refresh.
void orphans_refresh(const dynconf3_t *conf);
// Frees the list with the entries still in it (after the queues were
// flushed to the store at shutdown).
void orphans_shutdown(void);

// Takes over an entry; with save_flag it is first written to the message
// store as held by no connector.  Overflow terminates the oldest orphans.
void orphan_add(QE *qe, int save_flag);
// Expiry pass (runs on the first call, then on every eleventh).
void orphans_expire(void);
// Routes every orphan again whose hold-until time has come.
void orphans_reroute(void);
// Terminates the orphans the requester may see (an administrator all,
// anyone else those of its own user).  0.
int orphans_clear(connectorchild_t *cc);

// The placeholder records for terminations without a connector of their
// own: a zeroed child (session id -1, display name "orphans,-1") attached to
// a zeroed connector.  Both live on the caller's stack.
void orphan_init_cc(connectorchild_t *cc);
void orphan_init_connector(connector_t *c);

#ifdef __cplusplus
}
#endif
