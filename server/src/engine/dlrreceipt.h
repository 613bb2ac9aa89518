// Receipts: a delivery receipt that comes back from a message centre, a
// mail server, an HTTP peer, a plugin or an injection is matched to its
// pending report (store/dlr_match.h) and becomes a delivery-report message
// (a QE of type 5) for the connector the original message came in on.
//
// dlr_extract_and_send is the entry of the drivers: it reads the receipt's
// error code (decimal, or hexadecimal with DLR_ERR_HEX, mapped through
// ERRORCODE_MAP), asks the before_dlr plugins, strips DLR_IDSTRIP leading
// characters from the reference, finds the record by part id or by
// reference and delivers the status with dlr_send2.  A receipt that matches
// nothing goes to the connector's DLR_FAILOVER connector as a tunnelled
// report (type 20) when one is set.
//
// dlr_send2 builds the report message (held back by the record's delay,
// else DLR_DELAY), asks the after_dlr plugins, decides by the requested
// value whether the originator wants this status, and hands the report to
// the intake gate, which routes it back.  Statuses the server determines
// itself (rejections, expiry) come here through the store's send2 hook.
//
// Services of modules built elsewhere (HLR look-up answers) are reached
// through dlrreceipt_hooks().
//
// Ownership: dlr_extract_and_send takes the receipt data and the message
// attached to it.  dlr_send2 ends the caller's use of the record (directly,
// or when the report message ends for proxy sessions); the receipt data
// stays the caller's.
#pragma once

#include "engine/connector.h"
#include "model/dlrinfo.h"
#include "model/qe.h"
#include "store/dlr.h"

#ifdef __cplusplus
extern "C" {
#endif

// Completion data of a report message whose end decides the record's fate.
typedef struct dlr_response_t {
    dlr_t *dlr;
    int status;
} dlr_response_t;

typedef struct dlrreceipt_hooks_t {
    // Answers an HLR look-up with the report message (takes it) after a
    // RECEIVE line in the connector log.
    void (*hlrlookup_reply)(connectorchild_t *cc, QE *qe);
} dlrreceipt_hooks_t;

dlrreceipt_hooks_t *dlrreceipt_hooks(void);

// Installs the report delivery and the before_dlr plugin call in the
// delivery-report store's engine hooks, and the reference search in its
// backends.  Once at start-up, after dlr_set_engine.
void dlrreceipt_install(void);

// One receipt.  1 when a pending report was found (or the receipt was
// passed to the failover connector), 0 when nothing matched (logged as a
// warning with the receipt's ids), -1 when the report could not be stored
// (the record is kept: the centre should be asked to send the receipt
// again), 2 when the receipt was held (info->answer set, and answers to
// operations written before it are still in flight on cc's connector): it
// is matched again once they are applied, and answered through
// info->answer then.  id (may be null) receives the report message's id.
int dlr_extract_and_send(connectorchild_t *cc, const char *sourceaddr, const char *destaddr, dlrinfo_t *info,
                         qeid_t *id);
// dlr_extract_and_send on a receipt worker, so that the reader goes on at
// once: for a receipt the driver can answer later (info->answer set, no
// proxy partner) 2 is returned and info->answer is called with the
// result once it was dealt with; any other receipt is handled here and
// now (dlr_extract_and_send's result).  A session's receipts are handled
// in the order they were handed in.  Takes info.
int dlr_extract_and_send_later(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                               dlrinfo_t *info);
// For the calling thread: on, a receipt handed to
// dlr_extract_and_send_later whose worker has nothing to do is handled
// here and now, as dlr_extract_and_send would (a reader that has nothing
// else read waiting saves it with its round and answers it itself: the
// hand-off would cost two thread switches and gain nothing).
void dlr_receipts_inline(int on);
// Returns once every receipt handed to the workers so far was dealt with.
void dlrreceipt_wait_idle(void);
// The receipts handed to the workers that none has taken up yet: part of
// the gateway's total queue size, so that intake slows down when receipts
// come back faster than the workers match them.
int dlrreceipt_waiting(void);
// Stops the receipt workers (after every connector thread has ended);
// receipts still waiting are dropped unanswered.
void dlrreceipt_shutdown(void);
// Matches again the receipts held on cc's connector whose answers in
// flight have all been applied, or that waited 10 s; called after every
// applied answer and once a second by each session (costs one load when
// nothing is held).
void dlr_retry_unmatched(connectorchild_t *cc);
// Drops, unanswered, the receipts held on cc (its session ends).
void dlr_clear_unmatched(connectorchild_t *cc);
// The record the reference (and the receipt's addresses) designate, busy;
// or null.
dlr_t *dlr_extract(connectorchild_t *cc, const char *reference, dlrinfo_t *info);
// Delivers the status of info for the record (may be null).  1 when a
// record was given (for a record with parts the OR of the parts'), 0
// without one, -1 when a report could not be queued (the record is then
// released, not removed).  The report is queued (stored) before the record
// is removed.
int dlr_send2(connectorchild_t *cc, dlr_t *dlr, const char *sourceaddr, const char *destaddr, dlrinfo_t *info,
              qeid_t *id);
// The report message for the record (may be null) and status on connector
// c; null when memory runs out.
QE *dlr_createqe(connector_t *c, dlr_t *dlr, int status);
// ROUTE from the record, else ROUTEDLR with the connector it came in on.
void dlr_addroute(QE *qe, dlr_t *dlr);
// Sets the option key to the address; SOURCEADDR and DESTADDR also get
// their TON and NPI.
void typed_address_set_qe(const typed_address_t *address, QE *qe, int key);
dlr_response_t *dlr_response_create(dlr_t *dlr, int status);
// The completion hook of a report message sent to or through a proxy
// partner: keeps or drops the record, then calls the receipt's own hook.
void dlr_post_response(connectorchild_t *cc, QE *qe, int status);
// Keeps or drops the record by the status; a dropped record's keyword-store
// entry of the report's addresses and reference goes too.
void dlr_keep_or_remove(QE *qe, dlr_t *dlr, int status);

#ifdef __cplusplus
}
#endif
