// The SMPP session: the driver's operation slots of a connector, the
// client side of a session (bind by MODE and interface version,
// enquire_link, unbind), the message-centre side (binds answered through
// the login of the connector's users), the dispatch of every PDU read and
// the answers the bind state allows.
//
// A session reads one PDU at a time on the child's reader thread
// (smpp_readop, the readoperation slot, through the engine's read step of
// engine/connectorreader): the PDU is decoded (drivers/smpp_pdu),
// dispatched by command (smpp_process), answered, and responses go on to
// the engine's response matching.  Everything written goes through
// smpp_push_record, which hands the encoded bytes to the engine's pipeline
// (ct_push_encoded).  A message taken in is saved and queued by the intake
// before it is answered, so its id is owed its answer
// (engine/connectorintake.h) from before the intake until the
// submit_sm_resp has been written: no receipt on it reaches the client
// first, whatever DLR_DELAY says.  A proxied answer, which the partner's
// result sends later, owes nothing.
//
// The engine's services are called directly: sequence numbers
// (cc_trninc), the operation pipeline (ct_push_encoded), response
// matching (connector_handle_response), the proxy partner (connector_getmyproxycc) and incoming merge.
//
// Seams.  The other SMPP parts are reached through smpp_hooks(), filled
// once at start-up: messages (submit_sm, deliver_sm, data_sm and their
// responses), receipts, query/replace/cancel, raw proxy mode (with the
// answer to a proxied bind) and the message slots of the connector (send,
// update_id, update_retries).
// Each empty entry has a safe default documented at the entry: a message,
// receipt or query that cannot be handled yet is refused with a status,
// never acknowledged as taken.
//
// Thread-safety: smpp_process and everything it calls run on the child's
// reader thread; login, logout and enquire_link on its instance thread.
// Records are local to the calling thread; shared child state changes only
// through the engine's locked setters.  The hooks are set before any
// session starts and only read afterwards.
//
// Failure: functions return 0, a negative transport result (-2 the
// connection is gone) or an SMPP status; none frees what it does not own.
#pragma once

#include <stdint.h>

#include "base/oqathread.h"
#include "base/vbuf.h"
#include "drivers/smpp_pdu.h"
#include "engine/connector.h"
#include "engine/connectorops.h"
#include "model/qe.h"

#ifdef __cplusplus
extern "C" {
#endif

// Bits of the flags of a pending operation (the engine's pipeline).
#define SMPP_PENDING_MESSAGE 0x01   // a message operation
#define SMPP_PENDING_RESPONSE 0x02  // awaits a response
#define SMPP_PENDING_ACTIVITY 0x04  // counts as an operation of the session
#define SMPP_PENDING_PROXY 0x08     // raw proxy pass-through
#define SMPP_PENDING_LOGIN 0x10     // a bind
#define SMPP_PENDING_LOGOUT 0x20    // an unbind

// The answer being prepared for one incoming request.
typedef struct connectorresp_t {
    int delayed;      // 1: a callback sends the answer later
    QE *qe;           // the message the request produced, or null
    smpp_op_t *respop;  // the response record
} connectorresp_t;

// What the builder of an outgoing operation gets.
typedef struct smpp_build_arg_t {
    uint32_t command_id;
    const char *username;
    const char *password;
    qepdu_t *qepdu;   // the message part to send, or null
    smpp_op_t *op;    // the record being built
} smpp_build_arg_t;
// 0, or a status that stops the send.
typedef int (*smpp_build_op_t)(connectorthread_t *ct, smpp_build_arg_t *arg);

// What a delayed answer needs (kept on the message as its proxydata).
typedef struct smpp_pd_t {
    uint32_t operation;    // command_id of the request
    int trn;
    connectorchild_t *cc;  // the child to answer on
} smpp_pd_t;

typedef struct smpp_hooks_t {
    // Proxy state, bind response 0 or not: the login entry held on the
    // child goes and the status goes back to the proxy partner.
    void (*proxy_login_reply)(connectorchild_t *cc, int status);
    // A received submit_sm, deliver_sm or data_sm: fills resp->qe (and
    // may set resp->delayed); 0 or the status to answer with.
    int (*receive_message)(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp);
    // A received delivery receipt (esm_class & 0x3C); 0 or a status.
    int (*receive_receipt)(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp);
    // query_sm, replace_sm, cancel_sm on a bound session; 0 or a status.
    int (*query)(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp);
    int (*replace)(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp);
    int (*cancel)(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp);
    // The message id of a response in hexadecimal made decimal (HEXID).
    void (*hex_to_decimal)(connectorthread_t *ct, vbuf_t *id);
    // The message id put into a response.
    void (*add_message_id)(connectorthread_t *ct, const qeid_t *id, smpp_op_t *respop);
    // The callback of a delayed answer (set on the message).
    post_response_t *post_response;
    // Raw proxy mode: a PDU of a session in raw proxy mode (the result is
    // smpp_process's); a login entry carrying a stored bind, 1 when it was
    // sent that way.
    int (*raw_process)(connectorthread_t *ct, smpp_op_t *op);
    int (*raw_login)(connectorthread_t *ct, QE *qe);
    // A part of a raw entry written as stored (map: the sequence number is
    // mapped for the answer), 1 when it was taken that way (else the part
    // goes out as a message).
    int (*send_raw)(connectorthread_t *ct, qepdu_t *pdu, int map);
    // Set up once per connector with the slots: the receipt expressions.
    void (*initialize_regexps)(void);
    // The message slots of the connector.
    connector_func_send_t send;
    connector_func_update_id_t update_id;
    connector_func_update_retries_t update_retries;
} smpp_hooks_t;

// The process-wide table.
smpp_hooks_t *smpp_hooks(void);

// ---- set-up ----------------------------------------------------------------------

// Fills the connector's operation slots, builds its UCP-to-SMPP map and
// installs the engine's interruptible read as the PDU reader.
void smpp_func_setup(connector_t *c);

// ---- client side ------------------------------------------------------------------

// The login slot: sends the bind of an outgoing session.  0 or the write
// result; the bind's answer arrives on the reader.
int smpp_login(connectorthread_t *ct, QE *qe);
// The bind for the connector's MODE and interface version.
uint32_t smpp_bind_command(connector_t *c, int bindmode);
int smpp_op_bind(connectorthread_t *ct, uint32_t command_id, const char *username,
                 const char *password);
int smpp_build_bind(connectorthread_t *ct, smpp_build_arg_t *arg);
// enquire_link without body (the keepalive slot, and the poll slot).
int smpp_op_enquire_link(connectorthread_t *ct);
void smpp_keepalive(connectorthread_t *ct, void *unused);
// The logout slot: an unbind, and the connector log's LOGOUT event.
int smpp_logout(connectorthread_t *ct);
int smpp_op_unbind(connectorthread_t *ct);

// ---- writing ----------------------------------------------------------------------

// Runs the builder (non-zero stops the send and is returned), completes
// the header (command, status 0, next sequence number), writes the PDU
// log line and hands the record on.  The message part (arg->qepdu) is
// taken when 0 is returned; otherwise it stays the caller's.
int smpp_push_op(connectorthread_t *ct, uint32_t command_id, smpp_build_op_t builder,
                 smpp_build_arg_t *arg);
int smpp_push_op_qepdu(connectorthread_t *ct, uint32_t command_id, smpp_build_op_t builder,
                       qepdu_t *qepdu);
// Header and body to bytes, then to the pipeline (or straight to the
// connection when the thread view has no state).  Takes qepdu when 0 is
// returned (also when a request to a disconnecting proxy partner is
// dropped).
int smpp_push_record(connectorthread_t *ct, const smpp_header_t *header, const vbuf_t *body,
                     qepdu_t *qepdu);
// The flags of a pending operation for a command (proxyflags: the child's
// proxy flags).
int smpp_pending_flags(uint32_t command_id, int proxyflags);

// ---- reading and dispatch ----------------------------------------------------------

// The readoperation slot: 0 a PDU was read and handled, -1 nothing
// arrived, -2 the connection is gone, other values an answered read error.
int smpp_readop(connectorthread_t *ct, const deadline_t *deadline);
// For a request of the reader's round about to become a message whose id
// would wait for the id limit: the requests of the same command the peer
// already sent behind it (what the stream's buffer holds once it took what
// the connection had; 256 at most) get their message ids with this one's,
// with one wait for the id limit (seqno_expect); those the round does not
// take serve the next one.  Nothing outside a round, nor while the next id
// is ready (seqno_ready).
void smpp_expect_ids(connectorchild_t *cc, uint32_t command_id);
// An answer held while its request's changes were saved, once their save
// failed: turned into the bare header with status "message queue full",
// which the peer may retry.  A request (no response bit) is left alone.
void smpp_refuse_unsaved(oppending_t *op);
int smpp_read_and_process(connectorthread_t *ct, smpp_op_t *op, const deadline_t *deadline);
// Holds the reading of the session on cc's reader thread (the caller):
// the reader ends its round and takes no further PDU, leaving what the
// peer sent behind in the stream, until smpp_release_reading(cc) from any
// thread (a raw bind waiting for the partner's answer: what the client
// wrote after it is read, in order, once the answer is out).  A hold ends
// with the session too: it never outlives its reader.
void smpp_hold_reading(connectorchild_t *cc);
void smpp_release_reading(connectorchild_t *cc);
// Ends the hold with a refusal that ends the session, from any thread once
// the bind's answer is queued: the holding reader answers each request the
// client wrote behind its bind and that has come whole, in order, as an
// unbound session does (a bind too, with status 4), and the session ends
// once its answers are written.  Returns when the reader has answered them
// (a reader that does not within two seconds, or has ended, is not waited
// for: the session ends after its answers so far).  Without a hold the
// session just ends after its answers.
void smpp_refuse_held_reading(connectorchild_t *cc);
// Dispatches one decoded PDU; 0, -1 (skipped) or the write result of the
// answer.  msgid receives the message id given to a received message.
int smpp_process(connectorthread_t *ct, smpp_op_t *op, vbuf_t *msgid);
// Encodes the response's body, sets its length and writes its PDU log line.
void smpp_build_response(connectorchild_t *cc, smpp_op_t *respop);

// ---- answers before the bind ----------------------------------------------------------

// What a session that is not bound does with a request (the waiting room
// asks the same before a client's bind, engine/connectorwait): the
// decision, with the answer's header in answer (command, status and the
// request's sequence number; the body is the response's encoding of an
// empty record, smpp_op_encode) where there is one.  A bind is the log-in
// (SMPP_UNBOUND_LOGIN, nothing filled); an unbind is answered 0 and ends the
// session (SMPP_UNBOUND_END); a response or an alert_notification gets no
// answer (SMPP_UNBOUND_SILENT); the message, query, replace, cancel and
// enquire_link requests get their response with status 4, any other
// command a generic_nack with status 3 (SMPP_UNBOUND_ANSWER).
#define SMPP_UNBOUND_LOGIN 0
#define SMPP_UNBOUND_ANSWER 1
#define SMPP_UNBOUND_SILENT 2
#define SMPP_UNBOUND_END (-1)
int smpp_unbound_answer(const smpp_header_t *request, smpp_header_t *answer);
// The answer to a PDU whose header the reader could not take (status: the
// read's, 2 for a command_length below 16 or above what may be read): a
// generic_nack with that status under the PDU's sequence number, header
// only.  The session ends once it is written: what follows cannot be
// framed.
void smpp_unreadable_answer(const smpp_header_t *request, uint32_t status, smpp_header_t *answer);

// ---- binds --------------------------------------------------------------------------

void smpp_handle_login(connectorchild_t *cc, smpp_op_t *op, connectorresp_t *resp);
// The status of a bind received on the message-centre side.
int smpp_do_login(connectorchild_t *cc, smpp_op_t *op, smpp_op_t *respop);
void smpp_build_login_respop(connectorchild_t *cc, smpp_op_t *respop);
// Records a successful bind (request or response) on the child.
void smpp_bind(connectorchild_t *cc, uint32_t command_id);
// 1 when a message PDU may be taken on this session now.
int smpp_can_receive(connectorthread_t *ct);

// ---- delayed answers ------------------------------------------------------------------

smpp_pd_t *smpp_pd_create(uint32_t operation, int trn, connectorchild_t *cc);
void smpp_pd_free(void *pd);

#ifdef __cplusplus
}
#endif
