// Connector queues: where routed messages wait until a child of their
// connector takes them, and how a child takes the next one.
//
// Every connector keeps its waiting messages in lists in queue order
// (queuecompare: QPRIORITY, hold-until time, retry offset, id).  An
// outgoing connector has one list, shared by all its instances; an
// incoming connector has one list per user the messages are addressed to
// (the entry's XUSERNAME), plus the shared list for messages bound to one
// instance.  The shared list is the connector's `queue`; the user lists
// live in its `queues` tree, created on first use and kept until shutdown.
// With the remote message store the store holds the queues and only
// entries bound to a session stay in memory.
//
// Enqueueing: connector_addqe_and_log is the routing sink every accepted
// message goes through (id, connector log, route log, pending delivery
// report, keyword store, then the queue); connector_add_to_user and
// connector_addqe put an entry (back) on a queue.  From then on the queue
// owns the entry.
//
// Taking: a child's sending loop calls ct_getqeorwait.  It says whether
// the child may send at all (hold, forced close, the user's rights, a proxy
// session's state), takes the first eligible entry of the child's list and
// then of the shared list (hold-until time, USEDELTIME, instance binding,
// the client address a delivery report is meant for, mail domains), hands
// held parts of concatenated messages and re-routed messages to their
// owners on the way, and, with flag 0x1, waits on the child's condition
// when nothing is due: at most 1 s, or until the earliest hold-until time
// it skipped.
//
// Waking.  A child that is about to wait registers with its connector,
// looks at its lists once more and only then waits, counting on the
// child's wake-up counter (connectorchild_t.wakeups, raised by cc_wakeup,
// waited on without a mutex) so that a wake-up between its last look and
// its wait is never lost.  An enqueue on an outgoing connector wakes one
// registered child (any of them can take the entry), an enqueue elsewhere
// every registered child of the connector; a child that is not registered
// is busy and looks at the queue again before it waits.  Children of a
// connector run by the per-session state machine are woken through their
// machines instead.  So a thread that waits for queued work must wait
// through ct_getqeorwait with flag 0x1.
//
// Locks: a list's own lock is held for each single list call; queuelock
// guards the user-list tree and is taken before a list's lock when all
// lists of a connector are walked; the shared list needs neither the tree
// nor queuelock.  A child's condition mutex is held only from its last
// look at the wake-up counter into the wait, never while it takes other
// locks.  In mail mode a list's permanent lock is held while its entries
// are tested, and each domain record is locked while it is tested.
//
// Merging, re-routing, proxy sessions, the orphan queue, the route log,
// conversion, notifiers and the keyword store are called directly; only
// the users' receive-only flag (daemon) comes through connectorqueue_hooks().
//
// PERSISTFILES (persistfiles, store/storetypes.h) decides whether entries
// are written to the message store as they are queued.
//
// Lifecycle: connectorqueue_init once at start, after the connector
// registry and before the stores load (it installs the store's loader and
// the engine's queue counter); lists are emptied by queues_flush at
// shutdown (engine/queue.h).
//
// Failure: an entry the store refuses is not lost silently: a new message
// is refused to its sender (routing sink result 1, its route-log record set
// to FAILED and its pending report dropped); a message put back on a queue
// (retry, re-route, load) ends as FAILED through connector_terminateqe.
#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "base/list.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/dns.h"
#include "model/qe.h"
#include "model/zrpoption.h"
#include "store/qe_db.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- records ----------------------------------------------------------------

// Per-entry function of a listing (connectorqueue_collect).
typedef void (*foreach_qe_t)(QE *qe, void *arg);

// Mail mode: a message for a domain the child does not serve yet that may
// be started, with that domain's record (one session already counted).
typedef struct qe_match_out_t {
    QE *anotherdomain;
    domaininfo_t *domaininfo;
} qe_match_out_t;

// Selection flags (ct_getqeorwait's flags, also kept in qe_match_t.flags).
#define QMATCH_WAIT 0x1            // wait when nothing is eligible
#define QMATCH_IGNORE_HOLD 0x2     // take entries whatever their hold-until time
#define QMATCH_MESSAGEIDIN 0x4     // search by content: MESSAGEIDIN required
#define QMATCH_SOURCEADDR 0x8      // search by content: SOURCEADDR required
#define QMATCH_NO_STORE 0x10       // do not ask the database-backed queue
#define QMATCH_DELTIME 0x20        // apply the DELTIME filter (USEDELTIME)
#define QMATCH_PROXY 0x40          // a proxy session: bound entries only
#define QMATCH_ONLY_WAIT 0x80      // take nothing, only wait
#define QMATCH_COND_HELD 0x100     // the caller holds the child's condition mutex

// One selection pass over queued messages (also the filter of listings and
// searches by content).  Made by qe_match_init, released by qe_match_clear.
struct qe_match_t {
    int aclen;
    int flags;
    int isadmin;                 // bit 0: the requester is an administrator
    int maxsize;
    int nbusy;
    int size;
    time_t deltime;              // DELTIME later than this is not taken; 0: no filter
    struct timeval newest;       // time window of the remote store
    struct timeval now;
    struct timeval oldest;
    connectorchild_t *cc;        // the child that selects
    connector_t *target;
    const char *ac;
    const char *dest;
    const char *id;
    const char *source;
    const vbuf_t *requser;
    list_t *list;
    zrp_oh_t *oh;
    QE *qe;
    vbuf_t username;             // user the child is bound to
    qe_match_out_t *result;      // result_storage, or an owned one
    struct timeval *next;        // earliest skipped hold-until time, or null
    char *my_ip;                 // my_ip_storage, an owned copy, or null
    pbuf_t other_ips;            // owned copies, once other_ips_taken
    foreach_qe_t foreach_func;
    void *foreach_arg;
    int skip_priority;           // QPRIORITY of the held entry a walk skips past
    // A session looks for work many times per message: the match keeps its
    // parts inline, and the addresses of the user's other sessions are
    // looked up only once an entry asks for them.
    int other_ips_taken;
    qe_match_out_t result_storage;
    char my_ip_storage[64];
};

// Routing sink results (the ZRP result-code space; REFUSED, the target
// queue's refusal, is the sink's own and no ZRP code).
#define QUEUE_RC_OK ZRP_RC_OK
#define QUEUE_RC_REFUSED 1
#define QUEUE_RC_NO_ID ZRP_RC_NO_ID
#define QUEUE_RC_PROXY_GONE ZRP_RC_INVALID_MESSAGE
#define QUEUE_RC_NO_ROUTE ZRP_RC_NO_ROUTE

// Flags of connector_addqe_and_log (also handed to the connector log).
#define QUEUE_FLAG_OK 0x1
#define QUEUE_FLAG_ORPHAN 0x2
#define QUEUE_FLAG_NOLOG 0x100      // log nothing (moves)
#define QUEUE_FLAG_NOROUTELOG 0x400 // no route-log record

// Marks of QE.flags owned here (the store's marks are in store/qe_db.h).
#define QE_FLAG_PROXY_ROUTED 0x10  // routed to a proxy session
#define QE_FLAG_INTERNAL 0x40      // kept in the in-memory queue
// Held after its plugin took the server down (engine/qehold.h): it stays
// queued, listed, counted and expires, but no child takes it to send.
#define QE_FLAG_HELD 0x1000

// ---- services of other modules -------------------------------------------------

// Filled once at start-up, before connector threads exist.
typedef struct connectorqueue_hooks_t {
    // Users: non-zero when the bound user may only receive.
    int (*accessuser_isrx)(accessuser_t *au);
} connectorqueue_hooks_t;

connectorqueue_hooks_t *connectorqueue_hooks(void);
// The orphan queue's maximum in force (orphans_maxsize), -1 when it is off.
int connectorqueue_orphans_maxsize(void);

// Installs what the message store and the connector objects need of the
// queues: the loader (connector_load_one), connector names and log checks,
// the walk over queued entries, and the total queue count; and what a
// remote store (store/service.h) needs of children and dequeue filters.
// Once at start, before the stores load.
void connectorqueue_init(void);
// The same installation under the name every provider of hooks has (what
// connectorqueue_init does).
void connectorqueue_install(void);

// ---- enqueueing --------------------------------------------------------------

// The routing sink; takes the entry in every case (freed on every result
// but 0).  target null: no target.  id (may be null) receives the id.
// QUEUE_RC_OK queued or orphaned, _REFUSED the queue refused it, _NO_ID no
// id could be given, _PROXY_GONE the proxy target session is gone,
// _NO_ROUTE no target and no orphan queue.
int connector_addqe_and_log(connectorchild_t *cc, connector_t *target, QE *qe, int flags,
                            qeid_t *id);
// Puts an entry on c's queue, written to the store first with save.  0;
// otherwise the entry is gone: isnew 1 frees it (the caller refuses it to
// its sender), isnew 0 ends it as FAILED (connector_terminateqe).
int connector_add_to_user(connector_t *c, QE *qe, int save, int isnew);
// Held entries: between connector_hold_entries and
// connector_release_entries, the entries this thread queues are saved at
// once but put on their lists (and their children woken) only at the
// release, in the order queued.  A reader answering a round of requests
// whose changes are written together (ldbstore_defer_begin) forwards none
// of them before they are saved.  An entry its list refuses at the
// release is failed as a refused one.  With refused set (their save
// failed, their senders are told so) the entries are withdrawn instead,
// as a message the queue refused: route log, pending report and entry.
// Pairs nest; only the outermost release queues.
void connector_hold_entries(void);
void connector_release_entries(int refused);
// Inserts into the list connector_getqueue selects for cc and the entry;
// buffer (may be null) is scratch space for the stored record.  0, or -1
// after freeing the entry when the store refused it.
int connector_add_to_list(connectorchild_t *cc, QE *qe, vbuf_t *buffer, int save, int isnew);
// connector_add_to_user with save = persistfiles and isnew 0; null ignored.
int connector_addqe(connector_t *c, QE *qe);
// The COPY_TO copy of a received entry (the entry stays the caller's).
void connector_submit_copy(connectorchild_t *cc, QE *qe);

// ---- lists ---------------------------------------------------------------------

// The list for cc and qe (qe may be null: the child's own list).  create
// makes a missing user list.  Without create, on an incoming connector,
// the shared list goes to *second when a user list was found (second may
// be null), else it is the result.  key (may be null) receives the key
// used (" " for the shared list).  Null when there is no such list.
list_t *connector_getqueue(connectorchild_t *cc, QE *qe, int create, list_t **second, vbuf_t *key);
list_t *connector_getqueue_for(connector_t *c, QE *qe, int create, const char *username,
                               list_t **second);
// Calls func(list, arg) for the shared list and every user list of c,
// under queuelock.  func may call single list operations but must not
// call back into the queues of c.
void connector_foreach_queue(connector_t *c, void (*func)(list_t *list, void *arg), void *arg);

// ---- sizes -------------------------------------------------------------------------

// Entries in c's lists, plus the store's count (asked at most once a
// second) with withstore.
int connector_queuesize(connector_t *c, time_t now, int withstore);
int connectorchild_queuesize(connectorchild_t *cc);
// Over every connector not retired, with the store's counts.
int connectors_totalqueuesize(time_t now);

// ---- taking ---------------------------------------------------------------------------

// The drivers' entry point: the next message for the snapshot's child, or
// null (after waiting, with QMATCH_WAIT).  Uses the snapshot's now, next
// (lowered to the earliest skipped hold-until time) and connector flags.
// In mail mode *domain (may be null) receives the message's domain record;
// a domain other than the child's has one session counted for the child.
// A wake-up of the child since the snapshot was taken (ct_update) keeps
// the wait from starting.
QE *ct_getqeorwait(connectorthread_t *ct, int flags, domaininfo_t **domain);
// The same for a child; cflags null reads the connector's flag words;
// next may be null.
QE *connector_getqeorwait(connectorchild_t *cc, int flags, domaininfo_t **domain,
                          const struct timeval *now, const int *cflags, struct timeval *next);
// 1 when the child may take messages now.
int connectorchild_can_send(connectorchild_t *cc);
// Eligibility of an entry for a match; 1 or 0.
int qe_oktosend(QE *qe, qe_match_t *m);
int checkmailqe(QE *qe, qe_match_t *m);
int connector_domainok(qe_match_t *m, QE *qe);
void qe_match_init(connectorchild_t *cc, qe_match_t *m, const struct timeval *now, int flags);
void qe_match_set_interval(qe_match_t *m, time_t oldest);
void qe_match_clear(qe_match_t *m);
// Waits on the child's condition until next (null: 1000 ms; at most
// 1000 ms, at least 1); a wake-up ends it early.
void connector_waitfornext(connectorchild_t *cc, const struct timeval *now,
                           const struct timeval *next);
// 1 when c can serve as a preferred route now (not forced closed and
// CONNECTED, IDLE or BOUND).
int connector_isok(connector_t *c);

// ---- waiting children (one record per connector) --------------------------------------

typedef struct connector_waitset_t connector_waitset_t;
connector_waitset_t *connector_waitset_create(void);
void connector_waitset_free(connector_waitset_t *ws);
// Children of c registered as about to wait (for tests and status).
int connector_waiting(connector_t *c);

#ifdef __cplusplus
}
#endif
