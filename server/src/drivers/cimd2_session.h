// The CIMD2 session: the driver's operation slots of a CIMD2 or SMSCI
// connector, the writing of every operation through the engine's send
// pipeline, the reading and dispatch of every operation, log-in and
// log-out in both roles, keep-alive (ALIVE), the delivery request, status
// enquiries and cancellations.  The message operations themselves (submit,
// deliver, status reports) are built and taken in drivers/cimd2_msg.
//
// Both roles run one code path.  As client (outgoing connector) the login
// slot sends LOGIN and its LOGIN_RESP binds the session or reports a
// connect error; as message centre (incoming connector) a LOGIN is checked
// through the login of the connector's users, and a refused client stays
// connected but unbound.  Every request but LOGIN, LOGOUT and ALIVE is
// served only on a bound session (error 1 otherwise); status reports only
// on an outgoing connector.
//
// Packet numbers come from the engine (cc_trninc: by 2 modulo 256 for
// CIMD2, by 2 without wrapping for SMSCI, from FIRST_TRN on every
// connection); a response keeps the number of the request it answers.
//
// Thread-safety: cimd2_readop and what it calls run on the child's reader
// thread (or the state machine's loop); the other slots on the instance
// thread.  Both hand their frames to the pipeline (ct_push_encoded), which
// orders the writes; with no session machinery (a thread view without
// state) frames are written at once, one writer at a time per child.
// Records live in the calling thread's frame; nothing is kept between
// calls.
//
// Failure: functions return 0, a negative transport result (-2 the
// connection is gone) or -1; a builder's refusal is returned as it is.
#pragma once

#include "base/oqathread.h"
#include "base/vbuf.h"
#include "drivers/cimd2_pdu.h"
#include "engine/connector.h"
#include "model/qe.h"

#ifdef __cplusplus
extern "C" {
#endif

// Flags of a written frame in the engine's pipeline (OPPENDING_*).
#define CIMD2_PENDING_MESSAGE 0x01   // SUBMIT_MESSAGE, DELIVER_MESSAGE, DELIVER_STATUS_REPORT
#define CIMD2_PENDING_RESPONSE 0x02  // a request (code up to 50): awaits its response
#define CIMD2_PENDING_ACTIVITY 0x04  // everything but LOGOUT
#define CIMD2_PENDING_LOGIN 0x10
#define CIMD2_PENDING_LOGOUT 0x20

// Result codes put into responses, with their texts.
#define CIMD2_ERR_NOT_BOUND 1            // "Bound as TX, won't accept incoming messages."
#define CIMD2_ERR_NOT_FOUND 7            // "Can't find message"
#define CIMD2_ERR_BAD_MESSAGE 8          // bad UDH, empty message
#define CIMD2_ERR_REFUSED 9              // queue full, address, credit, plugin, rejected
#define CIMD2_ERR_LOGIN 100              // "Invalid login"
#define CIMD2_ERR_BAD_DEST 300           // "Incorrect destination address"
#define CIMD2_ERR_BAD_SOURCE 306         // "Incorrect originator address"
#define CIMD2_ERR_ENQ_NO_DEST 400        // "Destination address missing"
#define CIMD2_ERR_ENQ_NO_SCTS 401        // "Message ID missing"
#define CIMD2_ERR_DLRMODE 501            // "Invalid mode"
#define CIMD2_ERR_CANCEL_NO_SCTS 600     // "Service center time stamp missing"
#define CIMD2_ERR_CANCEL_NO_DEST 601     // "Destination address missing"
#define CIMD2_ERR_CANCEL_MODE 602        // "Invalid mode"

// The response being prepared for one received request.
typedef struct cimd2_resp_t {
    QE *qe;               // the message the request produced, or null
    cimd2_op_t *respop;   // the response record
} cimd2_resp_t;

// ---- set-up ----------------------------------------------------------------------

// Fills the connector's six operation slots (keepalive, login, logout,
// pollreceive, readoperation, send); the others stay empty.
void cimd2_func_setup(connector_t *c);

// ---- the slots --------------------------------------------------------------------

// ALIVE.  The push result.
int cimd2_op_keepalive(connectorthread_t *ct);
// LOGIN with the connector's USERNAME and PASSWORD.  The push result; the
// outcome arrives as LOGIN_RESP.
int cimd2_op_login(connectorthread_t *ct, QE *qe);
// LOGOUT and the connector log's LOGOUT event.
int cimd2_op_logout(connectorthread_t *ct);
// DELIVERY_REQUEST with DLRMODE 1.
void cimd2_op_pollreceive(connectorthread_t *ct, void *unused);
// Reads and processes one operation; the read result (0 one was handled).
int cimd2_readop(connectorthread_t *ct, const deadline_t *deadline);

// ---- writing -----------------------------------------------------------------------

// Runs the builder on a fresh record for the operation code (non-zero
// stops the send and is returned; the part stays the caller's), takes the
// next packet number, writes the PDU log line, encodes and hands the frame
// on.  The part (may be null) is taken when 0 is returned.  -1 when the
// record cannot be framed.
int cimd2_push_op(connectorthread_t *ct, int code, cimd2_build_op_t builder, qepdu_t *qepdu);
// The answer to a received request (its code and packet number already in
// the record): PDU log line, frame, hand-over.  0 or the write result.
int cimd2_push_response(connectorthread_t *ct, cimd2_op_t *respop);
// An encoded frame to the pipeline (or, without session machinery,
// straight to the connection).  Takes qepdu on 0.
int cimd2_push_buf(connectorthread_t *ct, int code, int trn, qepdu_t *qepdu, const vbuf_t *bytes);
// The pipeline flags of a frame with this code.
int cimd2_pending_flags(int code);

// ---- reading and dispatch ----------------------------------------------------------

// One decoded operation: handled, answered when it is a request, matched
// when it is a response.  msgid (may be null) receives the id given to a
// message the operation produced.
void cimd2_process(connectorthread_t *ct, cimd2_op_t *op, vbuf_t *msgid);
// Sets the response's error code and text unless it has one already.
void cimd2_add_error(cimd2_op_t *respop, int code, const char *text);

// What a session that is not bound does with an operation (the waiting
// room asks the same before a client's log-in, engine/connectorwait): a
// LOGIN is the log-in (CIMD2_UNBOUND_LOGIN, nothing filled); a response
// (codes above 49) is taken without an answer (CIMD2_UNBOUND_SILENT); a
// LOGOUT gets its plain response and ends the session (CIMD2_UNBOUND_END);
// the message, enquiry, delivery-request, cancel and status-report
// requests get their response with error 1, ALIVE and any other request
// its plain response (CIMD2_UNBOUND_ANSWER).  respop, initialised by the
// caller, gets the answer (operation code + 50, the request's number).
#define CIMD2_UNBOUND_LOGIN 0
#define CIMD2_UNBOUND_ANSWER 1
#define CIMD2_UNBOUND_SILENT 2
#define CIMD2_UNBOUND_END (-1)
int cimd2_unbound_answer(const cimd2_header_t *request, cimd2_op_t *respop);
// The text of a result code ("" for an unknown one).
const char *cimd2_errortext(int code);

// ---- enquiries, delivery requests, cancellations ------------------------------------

void cimd2_handle_enquire_message_status(connectorthread_t *ct, cimd2_op_t *op, cimd2_resp_t *resp);
void cimd2_handle_enquire_message_status_resp(connectorthread_t *ct, cimd2_op_t *op);
void cimd2_handle_delivery_request(connectorthread_t *ct, cimd2_op_t *op, cimd2_resp_t *resp);
void cimd2_handle_cancel_message(connectorthread_t *ct, cimd2_op_t *op, cimd2_resp_t *resp);
// Cancels the pending reports and queued messages to dest with the SCTS
// (null: every one to dest), forwarding cancels of those already sent on.
// The number of messages found.
int cimd2_do_cancel(connectorthread_t *ct, const char *dest, const char *scts);

// ---- builders without a message ----------------------------------------------------

int cimd2_build_login(connectorthread_t *ct, cimd2_build_arg_t *arg);
int cimd2_build_logout(connectorthread_t *ct, cimd2_build_arg_t *arg);
int cimd2_build_alive(connectorthread_t *ct, cimd2_build_arg_t *arg);
int cimd2_build_delivery_request(connectorthread_t *ct, cimd2_build_arg_t *arg);

#ifdef __cplusplus
}
#endif
