// Keeping connector queues healthy while messages wait and after attempts
// fail: the joining of concatenated parts (MERGE), the expiry of queued
// messages, the requeueing of failed messages (on the same connector, its
// FAILOVER connector or through routing again), the dissolving of a
// child's operations when its session ends, and moving a connector's whole
// queue away when it fails or leaves service (FAILOVER_ALL,
// FAILOVER_ALL_TO_SELF, REDIRECT).
//
// Merging.  A child that takes a part of a concatenated message from its
// queue hands it to connector_merge, which holds it in the connector's
// merge table (`parts`, key: source/destination/reference/count) until
// every part is there and then returns one joined message, stamped with
// its own id, holding the parts in QE.parts (for retries, which split it
// again, and for the final state, which each part gets on its own).  A set
// that waits MERGE_EXPIRES seconds without a new part gives its parts back
// one per selection (connector_merge_expired), lowest first.
//
// Requeueing.  connector_retryqe counts an attempt and puts the message
// back with the child's hold delay, or fails it for good ("maxtries
// reached").  A message put back that its queue refuses ends FAILED with
// its report (connector_add_to_user); none is ever dropped silently.  A
// message bound to a session (INSTANCE) that goes to another connector
// (FAILOVER, REROUTE_ON_FAIL, a re-routed queue) loses the binding, which
// names a session of the connector it leaves.
//
// Session end.  connector_ccops_flush takes every pending and outstanding
// operation of the child: a message with an operation that was written
// and not answered is retried once (an attempt counted), one whose
// operations were never written goes back unchanged.
//
// Callers: the engine's threads and outcomes, the queues (merging,
// putting back, re-routing), the main loop (connector_checkexpire once per
// expiry interval).
//
// Locks: mergelock guards a connector's merge table for a whole merge or
// release step; the expiry holds queuelock while it extracts and ends the
// expired messages after releasing it; reroutelock guards last_reroute;
// the flush takes the pending lists' locks, then opssent_lock, one after
// the other, and calls out with none held.
#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/profiling.h"
#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/qe.h"

#ifdef __cplusplus
extern "C" {
#endif

// One set of parts waiting for each other (values of connector_t.parts).
typedef struct qe_mergeinfo_t {
    time_t expires;        // when the set gives up waiting
    int nparts;            // the header's maximum
    profiling_t profdata;  // queue time, from the first part
    QE **parts;            // nparts slots; slot i holds part i + 1 or null
} qe_mergeinfo_t;

// A whole queue moved away (connector_reroute_queue, the store's reroute).
struct reroute_arg_t {
    int orphan_unknown;              // passed on to the store
    connector_t *origConnector;      // the connector being emptied
    connector_t *failoverConnector;  // where its messages go, or null
    pbuf_t *to_reroute;              // the messages taken out
};
typedef struct reroute_arg_t reroute_arg_t;

// One expiry pass over a connector.
typedef struct expire_info_t {
    time_t now;
    time_t next;     // smallest expiry time still ahead
    pbuf_t result;   // the expired entries
    connector_t *connector;
} expire_info_t;

// What a flush does with the messages of a child's operations.
typedef struct cc_delete_pending_t {
    connectorchild_t *cc;
    pbuf_t *busyones;  // back unchanged
    pbuf_t *failed;    // through the retry scheme
} cc_delete_pending_t;

// ---- merging ----------------------------------------------------------------

// 1 when the entry is a part to be merged on the child's connector.
int connector_shouldmerge(connectorchild_t *cc, QE *qe);
// For an entry the child took: the entry itself (no part to merge), an
// earlier duplicate part to send instead, the joined message, or null
// (the entry is held back).
QE *connector_merge(connectorchild_t *cc, QE *qe, const struct timeval *now);
// Forgets a part in the merge table (the set goes once it holds none).
void connector_unmerge(connectorchild_t *cc, QE *qe);
// What the engine calls whenever an entry leaves the queues: unmerges it.
void connector_queue_delete(connectorchild_t *cc, QE *qe);
// A held part whose set has expired, or null; at most one per call.
QE *connector_merge_expired(connectorchild_t *cc, const struct timeval *now);
// A set of nparts empty slots expiring at now; null when memory runs out.
qe_mergeinfo_t *qe_mergeinfo_create(int nparts, time_t now);
// Frees the slot array and the set, not the parts.
void qe_mergeinfo_free(qe_mergeinfo_t *info);
// Frees a set with the parts it still holds (their store records stay for
// the next start): the free function of connector_t.parts.
void qe_mergeinfo_release(void *info);

// ---- expiry -----------------------------------------------------------------

// One pass over every connector not retired: queued messages whose
// validity period ran out end EXPIRED (event EXPIRE, their report sent),
// then the message store expires its own queue.
void connector_checkexpire(void);

// ---- requeueing ---------------------------------------------------------------

// Puts a failed message back for another attempt, or fails it for good;
// takes the message.  A joined message is split: each part on its own.
void connector_retryqe(connectorchild_t *cc, QE *qe);
// Puts a message back on c's queue without counting an attempt: 0 when
// queued (the message is gone either way, connector_addqe).  A joined
// message goes back as its parts, merged again when taken: queued whole it
// would be stored next to its parts' own records and sent twice after a
// restart.
int connector_requeue(connector_t *c, QE *qe);
// The connector's next retry offset (queue order among equal hold times).
int64_t connector_get_retry_offset(connector_t *c);
// Dissolves the child's pending and outstanding operations at the end of
// its session (or when its proxy role changes) and puts their messages
// back, each once.  Called on any thread but the child's reader, it first
// stops a reader that still runs (cc_closereader), so no response is
// applied to a message while it is dissolved.
void connector_ccops_flush(connectorchild_t *cc);
// Discards every message the child could take (no report), hold-until
// times, the connector's hold and forced close and the child's right to
// send notwithstanding.
void connector_clear_queue(connectorchild_t *cc);
// Forgets the child's current message when it is qe (any for null).  With
// null, a current message (taken, never written) goes back to its queue
// without an attempt counted.
void connector_clearcurrent(connectorchild_t *cc, QE *qe);
// Fails the child's current message with 501 "Domain Missing" through the
// retry decision.
void connector_failcurrent(connectorchild_t *cc);

// ---- re-routing ----------------------------------------------------------------

// Moves the connector's whole queue to its failover target, or through
// routing, or to the orphan queue; not more than once in 5 seconds.  The
// number of messages moved from the memory lists.
int connector_reroute_queue(connector_t *c, int orphan_unknown);
// FAILOVER_ALL (or the connector itself with FAILOVER_ALL_TO_SELF) after
// its REDIRECT; null when there is none.
connector_t *connector_failover_target(connector_t *c);
// Places one entry of a queue being moved (takes it): 1 queued, 0 handed
// to the orphan queue.
int connector_reroute_qe(QE *qe, reroute_arg_t *arg);

#ifdef __cplusplus
}
#endif
