// The operation pipeline of a session: every protocol operation a session
// writes (a message PDU, a bind or login, a keep-alive, an unbind, a
// response owed to the peer) passes here between the driver that encoded
// it and the connection.
//
// A driver wraps the encoded bytes in a pending operation (oppending_t)
// and hands it in with ct_add_pending.  On the session's writer thread it
// is written at once (after the replies already waiting); on any other
// thread (the reader) it is queued and the writer is woken.  An operation
// that awaits a response becomes an outstanding one (opsent_t, in the
// child's opssent) until its response arrives (engine/connectorresponse),
// the message ends, the session ends or it expires after OPSENTEXPIRES.
// Message operations that await a response count against the send window
// (WINDOWSIZE, or the adaptive window): when it is full, or message
// operations are already waiting, the operation is parked in
// pending_messages and the session loop writes it once the window opens,
// so messages keep their order.  Replies never wait for the window.
//
// Ownership: a PDU (qepdu_t) belongs to the pending operation that carries
// it, then to the outstanding one, which frees it at its end.  A pending
// operation is consumed by connector_send_pending in every case; when the
// result is not 0, the operation's PDU belongs to the caller again (it is
// neither freed nor kept here).  A PDU of an operation that awaits no
// response is freed once it was written.
//
// Threads and locks: only the writer writes to the connection; no list
// lock is held while writing, and the three operation lists
// (opssent_lock, pending_messages_lock, pending_replies_lock) are never
// locked two at once.  A reader queueing replies is therefore never held
// up by a writer whose write blocks.  The adaptive window state is guarded
// by the child's threadlock, the transaction number by its trnlock.
//
// Failure: a write error withdraws the outstanding record again; EPIPE and
// EBADF (and a connection without stream) give -2, which callers treat as
// a lost connection.  A message operation lost with a failed write of a
// parked list puts its message back (connection problem, no attempt
// counted) after taking back its other operations, so the message is
// requeued once.
#pragma once

#include <time.h>

#include "base/list.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/qe.h"

#ifdef __cplusplus
extern "C" {
#endif

// Flags of a pending operation, set by the driver that builds it.
#define OPPENDING_MESSAGE 0x01   // a message: throughput limit and MSGDELAY
#define OPPENDING_RESPONSE 0x02  // awaits a response: outstanding, window
#define OPPENDING_ACTIVITY 0x04  // writing it is activity (lastop)
#define OPPENDING_PROXY 0x08     // proxy pass-through: not awaited
#define OPPENDING_LOGIN 0x10     // a login or bind request
#define OPPENDING_LOGOUT 0x20    // a logout or unbind request; bypasses the window

// Bytes of a pending operation's buffer held inside the record, so that
// common PDUs are encoded without a heap allocation.
#define OPPENDING_INLINE 4096

// An encoded operation waiting to be written.
typedef struct oppending_t {
    int flags;
    int trn;                  // transaction number
    unsigned long operation;  // the protocol's command code
    qepdu_t *qepdu;           // the PDU it carries, or null; owned
    // A reply that answers a message's submission: the message id whose
    // answer is owed (connector_answer_owed) until this reply is written
    // or dropped, and the child it goes out on; -1 for none.
    int64_t answers;
    connectorchild_t *answers_cc;
    vbuf_t vbuf;              // the encoded bytes
    char vbufdata[OPPENDING_INLINE];
} oppending_t;

// A selection over the outstanding list (cc_save_opsent).
typedef struct opsent_info_t {
    int trn;           // -1: any
    time_t now;        // 0: no time condition; else expires earlier than now
    pbuf_t extracted;  // the operations removed (not owned)
} opsent_info_t;

// Argument of clear_same_qe.
typedef struct clear_same_qe_t {
    connectorchild_t *cc;
    QE *qe;
} clear_same_qe_t;

// ---- records ------------------------------------------------------------------

// The transaction number to use; 0 for a null child.
int cc_trninc(connectorchild_t *cc);
// A zeroed operation whose buffer starts on its inline storage; null when
// memory runs out.
oppending_t *oppending_create(void);
// Frees the buffer and the record, not the PDU.  Null ignored.
void oppending_free(oppending_t *op);
// Frees an operation that was never written, with its PDU (not the PDU's
// message).  Null ignored.
void oppending_discard(oppending_t *op);
// An outstanding operation with its timer initialised; null when memory
// runs out.  Released with opsent_free (engine/connector.h).
opsent_t *opsent_create(void);
// The record itself, once opsent_free has released what it holds: kept for
// the next opsent_create or freed.  Null ignored.
void opsent_release(opsent_t *op);
// A PDU record kept by qepdu_recycle (its bytes as they were left), else
// null: qepdu_create's source before the heap.
qepdu_t *qepdu_recycled(void);
// The record itself, once qepdu_free has released what it holds: kept for
// the next qepdu_create or freed.  Null ignored.
void qepdu_recycle(qepdu_t *pdu);

// ---- handing in and writing -------------------------------------------------

// The entry point for drivers.  The result of the write when the caller is
// the writer, else 0 (queued).  Consumes the operation.
int ct_add_pending(connectorthread_t *ct, oppending_t *op);
// Queues the operation (awaiting a response: pending_messages, else
// pending_replies) and wakes the child with the event.
void cc_add_pending(connectorchild_t *cc, oppending_t *op, int event);
// Held replies: between cc_hold_replies and cc_release_replies, the
// replies this thread queues for the child (cc_add_pending of an operation
// awaiting no response) are kept back, and then queued together with one
// wake-up.  A reader answering several requests whose changes are written
// at once (ldbstore_defer_begin) holds their answers until they are.  With
// failed set, each held reply is passed to it first (to turn it into a
// refusal: its changes were not saved).  Pairs nest; only the outermost
// release queues.
void cc_hold_replies(connectorchild_t *cc);
void cc_release_replies(connectorchild_t *cc, void (*failed)(oppending_t *op));
// How every SMS-centre driver (SMPP, UCP, CIMD2, OIS) writes what it has
// encoded: the operation (flags OPPENDING_*, transaction number, the
// protocol's command code, the PDU it carries, the bytes, which are
// copied).  A thread view without session state (ct->state NULL: no
// pipeline runs for it) writes the bytes to the connection at once; the
// reader and the instance thread may do so together, so writes to one
// child take turns (striped by child, so that a stalled peer holds up few
// others) and each operation goes out whole.  A PDU written that way is
// freed: nothing awaits a response on this path.  Otherwise the operation
// goes to the pipeline as a pending operation over a copy of the bytes
// (ct_add_pending).  answers (-1: none) is the message id whose owed
// answer this reply is: in the pipeline it travels with the operation and
// is given once the operation leaves the pipeline (written or dropped);
// written at once, once the write has returned.  The result is the
// write's or the pipeline's (-2 without a child or bytes, or when memory
// runs out); the PDU is taken on 0.
int ct_push_encoded(connectorthread_t *ct, int flags, int trn, unsigned long operation, qepdu_t *qepdu,
                    const vbuf_t *bytes, int64_t answers);
// Writes one operation, first passing the window when checkwindow is set.
// 0 written or parked, -1 not written (not connected or bound), the
// stream's result on a write error, -2 when the connection is gone.
// Always consumes the operation (see Ownership above).
int connector_send_pending(connectorthread_t *ct, oppending_t *op, int checkwindow);
// Writes the operations of list from its front without the window check,
// at most max (below 0: no limit; at least one).  -2 sets *close_after
// and stops; another failure stops; a success sets *activity.  Written
// operations leave the list; the number left is returned.
int connector_send_pendings(connectorthread_t *ct, pbuf_t *list, int *close_after, int *activity,
                            int max);
// Writes the waiting replies (never subject to the window); 1 when
// anything was written.  A connection found gone closes the session
// gently afterwards.
int connector_send_replies(connectorthread_t *ct);

// ---- outstanding operations ----------------------------------------------------

// Appends and starts the round-trip timer; the new size of opssent.
int cc_opssent_append(connectorchild_t *cc, opsent_t *op);
// The first outstanding operation with that number, removed, or null.
// With completed the round-trip timer is finished (profiling line).
opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int trn, int completed);
// Removal predicate over opssent: 1 when the operation matches the
// selection (it is then appended to its extracted list).
int cc_save_opsent(void *op, const void *selection);
void opsent_info_init(opsent_info_t *selection);
// Frees the extracted list only, not the operations.
void opsent_info_destroy(opsent_info_t *selection);
// Expires outstanding operations at most once per second (called by the
// session loop); the number that expired.  Each message of an expired
// operation loses all its other operations and is put back once.
int connector_ccops_expired(connectorthread_t *ct);

// ---- responses ------------------------------------------------------------------------

// A response to an outstanding operation on its way to its message.
typedef struct opresponse_t {
    opsent_t *op;             // the operation answered; owned once taken
    QE *qe;                   // its message, or null
    unsigned long operation;  // as the driver reported them
    int status;
    int respstatus;
    const char *reference;    // borrowed, except in a parked copy
    const char *errtext;
    int outstanding;          // operations still outstanding once it was taken
} opresponse_t;

// Takes the first outstanding operation with the number for the response
// r (operation, statuses and texts filled by the caller).  0: there is
// none.  1: r->op and r->qe are set and the message's send lock is now
// held by the caller (none without a message).  2: the send lock is held
// by another thread (the writer handing in the message's PDUs): a copy of
// the response was parked with the child for the lock's holder, which
// applies it when it releases the lock; r is left empty.  The reader is
// thus never held up by a writer whose write blocks.
int cc_response_take(connectorchild_t *cc, int trn, opresponse_t *r);
// Releases the message's send lock and returns the responses parked for
// it meanwhile (an array of opresponse_t* that frees them, for the caller
// to apply and free), or null when there are none.
pbuf_t *cc_send_lock_release(connectorchild_t *cc, QE *qe);
// The writer has applied n of the responses cc_send_lock_release gave it.
void cc_parked_applied(connectorchild_t *cc, int n);
// Responses of the child that wait for a send lock or are being applied:
// a receipt read now may refer to one of them.
int cc_parked_responses(connectorchild_t *cc);
// ---- answers in flight ----------------------------------------------------------------
//
// An operation's answer is in flight from the operation's writing until
// the answer has been applied to its message (or the operation ended
// otherwise: expiry, take-back, the session's end).  Operations are
// numbered per connector in the order they are written (opsent_t.seq), so
// "every answer to an operation written before now has been applied" is
// a comparison with the floor below.

// The answer of the operation numbered seq, taken with cc_response_take,
// has been applied or dropped.
void cc_answer_settled(connectorchild_t *cc, uint64_t seq);
// The lowest number of an operation of the child (of any child of the
// connector) whose answer is in flight; UINT64_MAX when none is.  Takes
// opssent_lock (and the connector's childlock).
uint64_t cc_inflight_floor(connectorchild_t *cc);
uint64_t connector_inflight_floor(connector_t *c);
// Frees a parked response with its operation (and the operation's PDU).
void opresponse_free(opresponse_t *r);
// Finishes an operation's round-trip timer (the profiling line).
void opsent_complete(connectorchild_t *cc, opsent_t *op);

// ---- removal with a message --------------------------------------------------------

// Removes from pending_messages, then pending_replies, every operation the
// predicate accepts (each list under its own lock); the predicate takes
// over what it accepts.
void cc_foreach_pending(connectorchild_t *cc, pbuf_func_find_t predicate, const void *arg);
// Removes and frees every pending operation (with its PDU) of the message.
void cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe);
// Predicate over opssent (argument clear_same_qe_t): for an operation of
// the message frees its PDU, calls the protocol's clear_trn with its
// number, frees it and returns 1.  The caller holds opssent_lock.
int clear_same_qe(void *op, const void *arg);
// Takes back every pending and outstanding operation of the message (the
// PDUs are freed, clear_trn is called for the outstanding numbers), so
// that only the caller decides what becomes of the message.  Used before
// a message that was partly handed in is put back or failed.
void cc_takeback_qe(connectorchild_t *cc, QE *qe);

// Puts a message back on its child's connector: with attempt as a failed
// attempt (the queues' connector_retryqe, which may also fail it for
// good), else onto the queue without counting one (connector_addqe).
// Without a queue to take it the message is failed for good.  Takes the
// message.
void connector_putback(connectorchild_t *cc, QE *qe, int attempt);

// ---- send window ---------------------------------------------------------------------

// Flags 0x2: creates the adaptive state when missing and resets it (window
// 1, step +1); without 0x2 frees it (null returned).  0x1: returns with the
// child's threadlock still held (the caller releases it).
cc_windowsize_t *cc_windowsize_init(connectorchild_t *cc, int flags);
// One response to an outstanding operation observed: the adaptive window
// measures throughput in periods of 10 seconds and moves by one step per
// period, turning back when the rate drops (1 .. 99).
void ct_update_windowsize(connectorthread_t *ct, opsent_t *op);

// ---- lists of messages --------------------------------------------------------------

// The message removed from a thread-safe list by pointer identity, or null.
QE *connector_queue_extractqe(list_t *list, QE *qe);
// List predicate: the item is the given message.
int connector_isnodeqe(void *item, void *qe);

#ifdef __cplusplus
}
#endif
