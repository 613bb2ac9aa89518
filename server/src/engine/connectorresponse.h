// Where a message handed to a protocol driver ends: responses, the outcome
// of an attempt, the retry decision and termination.
//
// A driver reports each response to an outstanding operation with its
// transaction number (connector_handle_response).  The response is matched
// to its operation (engine/connectorops), counted on the message as an
// acknowledged or refused PDU, and the peer's reference of the first PDU
// is kept as SMSCID.  When every PDU of the message is answered, the
// attempt has an outcome (connector_after_send): delivered, relayed (the
// final state comes as a delivery receipt) or failed.  A failed message is
// put back for another attempt or terminated, as the connector's retry
// scheme says (connector_retry_or_terminate, connector_update_retries);
// the scheme also tells the connection layer how long to hold the
// connector and whether the failure counts as a connection failure.
// Termination ends a message for good: route log, connector log, the
// delivery report owed to the originator, charging, removal of its
// remaining operations, and the free.
//
// Drivers that answer synchronously (HTTP, SMTP, EBE, DLL, the modem) call
// connector_after_send directly.
//
// The send lock: the writer holds a message's send lock while it hands the
// message's PDUs to the driver (connector_send) and releases it with
// qe_unlock.  A response that arrives meanwhile is parked and applied by
// qe_unlock after the release, as is a completion a driver deferred
// through op_after_unlock.
//
// The outcome calls the queues (put back, unmerge), the connector log, the
// plugins' after_send walk, the route log, statistics, the delivery-report
// store and the keyword store directly; the users' charging, which the
// daemon provides, through connector_credit_hooks().
//
// Thread-safety: responses are handled on the session's reader thread (or
// the state machine's loop), attempts and terminations on whichever
// thread ends them; a message is touched only under its send lock while
// its PDUs are answered, and by one thread once its outcome is known.
// A session's writer and reader both handle failures (a write that fails,
// a connection the reader finds closed, a refusal in a response), so the
// child's retry fields are written and read under its retrylock: each
// decision works on the values it set itself (cc_retryvalues_t), never on
// a mix of two.  The connector's hold changes under its reroutelock.
#pragma once

#include "engine/connector.h"
#include "model/message.h"
#include "model/qe.h"

#ifdef __cplusplus
extern "C" {
#endif

// Event flags of an attempt's outcome.
#define AFTERSEND_ACKED 0x1000000   // every PDU was acknowledged
#define AFTERSEND_URL 0x2000000     // the message had its own URL (HTTP)
#define AFTERSEND_MERGED 0x4000000  // a part of a merged message: no log, report or charge

// Every response to an outstanding operation; status 0 acknowledged.
// reference is the peer's message id (may be null), respstatus goes to
// the originator's callback, errtext may be null; may_be_gone suppresses
// the warning for an unknown number.
void connector_handle_response(connectorthread_t *ct, int trn, int operation, int status,
                               const char *reference, int respstatus, const char *errtext,
                               int may_be_gone);
// Releases the message's send lock, then applies the responses that
// arrived meanwhile and the deferred operation (QE_OP_FREE frees the
// message, QE_OP_AFTER_SEND completes it as sent).  ct may be null.
void qe_unlock(QE *qe, connectorthread_t *ct);

// The outcome of one attempt; takes the message (it is put back or
// terminated).
void connector_after_send(connectorthread_t *ct, QE *qe, int operation, int status, const char *errtext,
                          int flags);
// DELIVERED for an acknowledged attempt, RELAYED when the connector has
// DLR_SUPPORT, else FAILED.
int connector_zrp_status_after_send(connectorthread_t *ct, int flags);
// The retry decision for a failed attempt; takes the message.  A message
// refused for credit (QE_FLAG_NO_CREDIT) ends REJECTED with the status.
void connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation, int event, int flags,
                                  int status, const char *errtext);
// A connection-level failure with a message in hand (qe may be null): the
// retry values, the message put back, then connection failure handling.
void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, int event, int flags, int status);
// Puts a message back after a connection problem: retried (an attempt
// counted) for a per-domain connector that pauses its domain, a proxied
// message or one with its own URL; else back onto the connector's queue.
void retryornotbusy(QE *qe, connectorchild_t *cc);
void message_retryornotbusy(message_t *msg, connectorchild_t *cc);
// Sets the child's retry values (retryflags, holddelay, retrytime,
// maxfailedconnects, maxfailedsleep, lastlevel, lastcommand, lasterror)
// for a failure, and holds the connector after a connection-level one.
void connector_update_retries(connectorchild_t *cc, int level, int command, int status);

// The child's retry values, copied in one piece.
typedef struct cc_retryvalues_t {
    int retryflags;
    struct timeval holddelay;
    int retrytime;
    int maxfailedconnects;
    int maxfailedsleep;
    int lastlevel;
    int lastcommand;
    int lasterror;
} cc_retryvalues_t;
// As connector_update_retries; out (may be null) gets the values this
// failure set, as they were before another thread's failure could change
// them.
void connector_update_retries2(connectorchild_t *cc, int level, int command, int status, cc_retryvalues_t *out);
// The child's retry values as the last failure handled left them (all 0
// for a null child).
void cc_getretryvalues(connectorchild_t *cc, cc_retryvalues_t *out);
// Sets the child's hold delay (the wait before a message put back now is
// sent again).
void cc_setholddelay(connectorchild_t *cc, int seconds);

// Ends a message for good (and its separate and merged parts); frees it.
void connector_terminateqe2(connectorchild_t *cc, QE *qe, int event, int flags, int status, int errcode,
                            const char *errtext);
void connector_terminateqe(connectorchild_t *cc, QE *qe, int event, int flags, int status, int errcode);
// Ends one message that has no separate parts; frees it.
void connector_terminateqepart(connectorchild_t *cc, QE *qe, int event, int flags, int status, int errcode,
                               const char *errtext);

#ifdef __cplusplus
}
#endif
