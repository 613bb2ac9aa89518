// Cancel and modify requests on pending delivery reports.
//
// A client may cancel messages it submitted, change whether it wants a
// report for them, or have its forwarded messages cancelled when it logs
// out.  The pending reports (dlr.h) say where each message went: one that
// has not left this server (no centre reference yet) is deleted from its
// queue; one a message centre accepted gets a delete request carrying the
// centre's reference, routed to the next hop.  A report cancelled before
// its reference is known is marked DLRF_CANCELLED, and the reference's
// arrival (dlr_update) forwards the cancel at once.
//
// Whose messages a request reaches: a caller whose user may see every
// user's messages reaches all reports; any other caller only the reports
// of its own user (`xusername`), or, without a logged-in user, the
// reports without a user that came in on its own connector.  A request
// that names neither a message id nor an address is refused (it would
// reach every report of the caller).
//
// Callers: the protocol drivers acting as message centre (SMPP cancel and
// replace, CIMD2 cancel, UCP modify), the engine when a user logs out, the
// keyword store (cancel records of forwarded messages).  What it needs of
// the engine (queues, the gate, message creation, users) it reaches
// through dlr_cancel_set_engine.
//
// Thread-safety: every scan runs under the report store's dlr_lock; the
// reports found are taken (use count) and handled outside it.  No engine
// hook is called with the lock held.
//
// Failure: no matching report gives empty lists; a queued message that left
// its queue meanwhile is not found; a report in use by another thread is
// not cancelled.
#pragma once

#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "model/qe.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorthread_t connectorthread_t;

// Bit of dlr_messageinfo_t.flags: the message is still queued here;
// freeing the info deletes it from its queue.
#define DLR_MESSAGEINFO_QUEUED 0x1

// One message to cancel or to forward a cancel for.  Texts are owned
// heap strings (null when unset); dlr is held (one use) and released by
// dlr_messageinfo_free.
typedef struct dlr_messageinfo_t {
    int flags;
    time_t sent_at;
    char *id;
    char *keyword;
    dlr_t *dlr;
    connectorchild_t *cc;
    char *destaddr;
    char *sourceaddr;
    char *qeid_s;
    // Whose queued message it is, for the extraction (null: anybody's),
    // and whether the caller may see every user's messages.
    char *username;
    int isadmin;
} dlr_messageinfo_t;

// One search: the query (each optional), the result lists and the caller.
typedef struct dlr_query_t {
    const char *sourceaddr;
    const char *destaddr;
    const char *keyword;
    pbuf_t *result;     // infos of messages still queued here
    pbuf_t *forwarded;  // infos of messages at a centre
    pbuf_t *fakes;      // fake reports to drop (dlr_t, released)
    connectorchild_t *cc;
    // Whose reports the caller reaches (see the header).
    int sees_all;
    const char *username;
    const char *connectorname;
} dlr_query_t;

// What the cancel requests need of the connector engine; installed before
// threads start (zavd does not start with one of them empty).
typedef struct dlr_cancel_engine_t {
    // Appends the child's "(connector,instance)" text.
    void (*child_name)(connectorchild_t *cc, vbuf_t *out);
    // Appends the name of the user logged in on the child.
    void (*child_username)(connectorchild_t *cc, vbuf_t *out);
    // 1 when the child's user may see every user's messages.
    int (*child_sees_all)(connectorchild_t *cc);
    // The child a connector thread works for.
    connectorchild_t *(*thread_child)(connectorthread_t *ct);
    // connector_queue_extractid_anywhere: takes the queued message with
    // that id out of whichever connector queue holds it (username null:
    // anybody's); the connector through *c.
    QE *(*extract_anywhere)(const char *id, const char *username, int isadmin, int *status, connector_t **c);
    // connector_terminateqe on the dummy child: event DELETE, status
    // DELETED (4).  Takes the entry.
    void (*terminate_deleted)(connectorchild_t *dummy, QE *qe);
    // connector_build_forward_delete_qe.
    QE *(*build_forward_delete)(connectorchild_t *cc, dlr_messageinfo_t *info, int ton, int npi);
    // connector_handle_received: takes the entry.
    int (*handle_received)(connectorchild_t *cc, QE *qe);
    // connector_createqe on the child.
    QE *(*createqe)(connectorchild_t *cc);
    // connector_setformattedaddresses.
    int (*setformattedaddresses)(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest);
} dlr_cancel_engine_t;

// Copies the hooks; null removes them.
void dlr_cancel_set_engine(const dlr_cancel_engine_t *engine);
// Copies the current hooks out.
void dlr_cancel_get_engine(dlr_cancel_engine_t *engine);

// Cancel: the infos of messages still queued here; the infos of messages at
// a centre through *forwarded.  Both lists (never null) free their elements
// with dlr_messageinfo_free; the caller forwards the second
// (dlr_forward_cancel) and frees both, which deletes the queued messages.
pbuf_t *dlr_delete_qe(connectorchild_t *cc, const char *sourceaddr, const char *destaddr, const char *keyword,
                      pbuf_t **forwarded);
// A delete request per info, routed through the gate.  ton and npi below 0
// together: the requests carry the destination only.
void dlr_forward_cancel(connectorchild_t *cc, pbuf_t *forwarded, int ton, int npi);
// Forwards a cancel for the record (held by the caller) whose reference
// just arrived after it was cancelled.
void dlr_forward_cancel_for(connectorchild_t *cc, dlr_t *dlr);
// A changed report wish for every matching report: 0 drops them, a value
// with DLRVALUE_FAKE makes them fake, any other value real again.
void dlr_modify(connectorchild_t *cc, const char *sourceaddr, const char *destaddr, const char *keyword,
                int value);
// A changed DLR value of a queued message and its report.  1 when both the
// old and the new value ask for a report and differ otherwise (nothing
// changes); else 0.
int dlr_modify_status(connectorchild_t *cc, QE *qe, int wanted);
void dlr_setfakeforqe(connectorchild_t *cc, QE *qe, int fake);
void dlr_removeforqe(connectorchild_t *cc, QE *qe);
// Delete requests for every forwarded message of the user logged in on
// the thread; the reports stay until the centre's final status.  0.
int dlr_delete_for_user(connectorthread_t *ct);

// The id the query reached the record by (see Matching in the module), or
// null.  With outgoing, the record's centre reference when it has one.
// The pointer is into the record.
const char *dlr_matching_keyword(const dlr_query_t *query, const dlr_t *dlr, int outgoing);

dlr_messageinfo_t *dlr_messageinfo_create(const char *id, const char *keyword);
dlr_messageinfo_t *dlr_messageinfo_create2(dlr_t *dlr, const char *id, const char *keyword);
dlr_messageinfo_t *dlr_messageinfo_create_full(dlr_t *dlr, const char *sourceaddr, const char *destaddr,
                                               const char *keyword);
dlr_messageinfo_t *dlr_messageinfo_create_from_kwentry(const kwentry_t *entry);
// Releases the report, deletes a queued message (flag 0x1), frees the
// info.  Takes void* so that it can be a list's free policy.
void dlr_messageinfo_free(void *info);

#ifdef __cplusplus
}
#endif
