// Message intake: every message that enters the gateway becomes a queue
// entry here and passes one gate, connector_handle_received, before it is
// routed.
//
// Drivers that decode a PDU create the entry with connector_createqe and
// fill it themselves; drivers that work with the neutral decoded message
// (message_t) call connector_handle_message, which converts it, asks the
// plugins' before_receive hook and then the gate.  The gate decides
// whether a delivery report is wanted and can be stored, normalises the
// header, applies keyword parsing, automatic WAP push, flood limits and the
// validity check, counts the message, routes it (connectorroute.h) and
// charges the user.  Its result is the ZRP result code the driver turns
// into its protocol's answer.  The answer follows the store: the gate
// returns 0 only after the routing sink has saved and queued the message
// (or handed it to a routing thread), and the id out is filled only then.
//
// Charging, which the daemon provides, the gate reaches through
// connector_credit_hooks().
//
// Ownership: the gate and the conversions take the entry in every case: it
// is freed on a refusal, queued or routed on success.
//
// Thread-safety: the gate runs on the thread that received the message; it
// takes the child's userlock only to copy the user name.
#pragma once

#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/message.h"
#include "model/qe.h"
#include "model/udh.h"
#include "model/zrpoption.h"
#include "store/dlr_cancel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Result codes of the gate (ZRP result-code space) besides the routing's.
#define INTAKE_RC_FLOOD ZRP_RC_INVALID_DEST
#define INTAKE_RC_PROXY_GONE ZRP_RC_NOT_PERMITTED
#define INTAKE_RC_EMPTY ZRP_RC_INVALID_MESSAGE
#define INTAKE_RC_BAD_HEADER ZRP_RC_INVALID_UDH
// The reservation of the user's charge found no credit (access_charge).
#define INTAKE_RC_NO_CREDIT ZRP_RC_NO_CREDIT
#define INTAKE_RC_FULL ZRP_RC_BUSY
#define INTAKE_RC_EXPIRED ZRP_RC_EXPIRED

// A new entry; with a child all reception attributes are set (REMOTEIP,
// REMOTEPORT, USERNAME, VP, CONNECTOR, QPRIORITY, ORIGIN, STARTSECS,
// STARTMSECS), an empty header flagged to write the concatenation element,
// and the message id.  Null when memory runs out.
QE *connector_createqe(connectorchild_t *cc);
// Marks USERNAME deleted and, for an incoming connector with a bound user,
// stores a copy of the name taken under the userlock.
void connector_get_qe_username(connectorchild_t *cc, QE *qe);
// A new empty header with the flag that writes the concatenation element.
udh_t *connector_createudh(connector_t *c);

// The gate.  Takes the entry; id (may be null) is cleared and, on 0,
// receives the id the message got.
int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id);
// Answers owed.  The gate saves and queues a message before its sender is
// answered, so the message can reach the centre and its receipt come back
// while the answer is still on its way to the client; a client that learns
// the message id from the answer would then read a report for an id it
// does not know yet.  A driver that answers after the gate marks the
// message's id owed before calling it and given once the answer is written
// (the pipeline does that for a reply whose oppending_t names the id: when
// the reply is written or dropped), or once the message is refused.  Until
// then a report on that id (a DLR entry whose ORIGID is the id) stays in
// its queue, on every session of the client: the walks pass it over as
// they pass held entries.  A mark older than 10 s holds nothing any more
// (its answer sits with a session that is gone).  The marks live in memory
// only: after a restart no answer is owed.  Thread-safe; cheap while
// nothing is owed.
//
// Marks the id of qe (which must have one) owed.
void connector_answer_owed(const QE *qe);
// The answer for id is out of the gate's way: reports on it may go.  The
// children of cc's connector are woken when a report was passed over for
// it meanwhile.  An id not owed is ignored.
void connector_answer_given(connectorchild_t *cc, int64_t id);
// 1 while the answer for id is owed.
int connector_answer_isowed(int64_t id);
// 1 when qe is a report on a message whose answer is still owed (the walk
// then passes it over and the answer's giver wakes the sessions).
int connector_report_awaits_answer(QE *qe);

// The end of a receiving thread's round whose store writes waited for it
// (ldbstore_defer_begin): saved 1 when they are written, and the charges
// of its messages are settled; saved 0 when they are not and its messages
// are refused, and those charges are given back to the child's user first.
void connector_round_saved(connectorchild_t *cc, int saved);

// A decoded message into an entry: the entry, or null with the refusal in
// *result.  id (may be null) is cleared.
QE *connector_message_to_qe(connectorchild_t *cc, message_t *m, qeid_t *id, int *result);
// Converts, asks the before_receive plugins and passes the gate.
int connector_handle_message(connectorchild_t *cc, message_t *m, qeid_t *id);

// A queued entry as a decoded message for drivers that send decoded
// messages (its text converted or cut into PDUs for the connector, the
// addresses and options to send); the message borrows the entry.  0, or 2
// with the reason in *status.
int qe_unpack(connectorthread_t *ct, QE *qe, message_t *m, int *status);

// A cancel request for the next hop of a forwarded message (a DELETE
// entry made on the child whose MESSAGEID is the next hop's reference,
// info->keyword): to the destination alone when ton and npi are both below
// 0, else also from the source with that TON and NPI.  The caller hands it
// to the gate.  Null when memory runs out.
QE *connector_build_forward_delete_qe(connectorchild_t *cc, dlr_messageinfo_t *info, int ton, int npi);
// Takes the queued message with the id out of whichever connector holds it
// and ends it as DELETED on that connector's dummy child (its report
// follows).  0 when it was taken, -1 when no queue holds it (gone, or
// being sent right now).
int connector_delete_qe(connectorchild_t *cc, const char *id);

// The child of the first proxy partner, or null.
connectorchild_t *connector_getmyproxycc(connectorchild_t *cc);
// The error code to answer a proxy partner's error with (text emptied,
// then the mapped text when there is one).
int connector_proxied_error(connectorchild_t *cc, int code, int def, vbuf_t *text);

#ifdef __cplusplus
}
#endif
