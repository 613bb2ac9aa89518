// The UCP/EMI session: the driver's operation slots of a connector, the
// transaction numbers of a session, the writing of every record through
// the engine's send pipeline, the reading and dispatch of every record,
// the log-in in both roles (operation 60), the keep-alive (operation 31)
// and the answers owed to a client after a proxied partner answered.
//
// Both roles run one code path.  As client (outgoing connector) the login
// slot sends operation 60 when the connector has a PASSWORD (else the
// session is bound at once) and the answer binds the session; as message
// centre (incoming connector) an operation 60 is checked through the
// login of the connector's users and answered.  Message requests are
// served only on a bound session.
//
// Transaction numbers: a request takes the next free number of its
// session (1 to 99; 0 is never handed out), starting at the connector's
// FIRST_TRN after every connect; its answer (or its expiry, or the end of
// the session) frees it.  When all 99 are taken the sending thread waits
// in steps of one second, logging an ERROR each time, until an answer
// frees one or the session ends.  A response keeps the number of the
// request it answers.
//
// The engine's services are called directly: the pipeline every record
// is handed to (ct_push_encoded), response matching
// (connector_handle_response, which also frees the TRN) and the proxy
// partner (connector_getmyproxycc).
//
// Seams.  The other UCP parts are reached through ucp_hooks(), filled
// once at start-up: received messages (01, 03, 30, 51, 52, 57), delivery
// notifications (53), modify, inquiry and delete (54 to 56), and the
// message slots of the connector (send, update_id).
// An empty entry has a safe default documented at the entry: a request
// that cannot be served is refused (NACK 03), never acknowledged as taken.
//
// Thread-safety: ucp_readop and what it calls run on the child's reader
// thread; login, keep-alive and messages on its instance (writer) thread;
// deferred answers on any thread through a temporary thread view that is
// not the writer, so the writer sends them.  The counter and the busy
// table are guarded by the child's trnlock, which is never held while
// sleeping.  The hooks are set before any session starts and only read
// afterwards.
//
// Failure: functions return 0, a negative transport result (-2 the
// connection is gone) or -1; none frees what it does not own.
#pragma once

#include "base/oqathread.h"
#include "base/vbuf.h"
#include "drivers/ucp_pdu.h"
#include "engine/connector.h"
#include "model/qe.h"

#ifdef __cplusplus
extern "C" {
#endif

// Flags of a written record in the engine's pipeline (OPPENDING_*).
#define UCP_PENDING_MESSAGE 0x01   // carries a message: throttled and paced
#define UCP_PENDING_RESPONSE 0x02  // a request that awaits its response
#define UCP_PENDING_ACTIVITY 0x04  // every operation but 60: keep-alive timer
#define UCP_PENDING_LOGIN 0x10     // operation 60

// TRNs run 1 to 99; the table has a slot for 0 that is never handed out.
#define UCP_TRN_SLOTS 100
#define UCP_TRN_MAX 99

// The transaction numbers of a session (the child's trndata).
struct ucp_trninfo_t {
    unsigned char busy[UCP_TRN_SLOTS];  // 1 while a request with that TRN is outstanding
};

// The answer being prepared for one incoming request.
typedef struct ucp_resp_t {
    int delayed;        // 1: the answer is sent later (a callback)
    QE *qe;             // the queue entry the request produced, or null
    ucp_op_t *respop;   // the response record
    int login_refused;  // an operation 60 refused: the session ends after the answer
} ucp_resp_t;

// An answer owed to a client, kept on a queue entry as its proxy data.
typedef struct ucp_pd_t {
    int trn;
    int operation;
    vbuf_t destaddr;
    vbuf_t scts;
    connectorchild_t *cc;  // the client's child
} ucp_pd_t;

// The completion of a proxied login: the client's child, the login entry
// (with the partner's STATUS) and the TRN to answer.
typedef void ucp_login_done_t(connectorchild_t *cc, QE *qe, int trn);

typedef struct ucp_hooks_t {
    // A received message (01, 03, 30, 51, 52 and 57) on a bound session
    // with credit: fills resp (the answer's ACK or NACK, the entry, a
    // delay).
    void (*receive_message)(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp);
    // A delivery notification (53) on a bound session: 0 when it was taken
    // (ACK).
    int (*receive_notification)(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp);
    // Modify (54), inquiry (55) and delete (56) on a bound session: fill
    // resp.
    void (*modify)(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp);
    void (*inquiry)(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp);
    void (*delete_message)(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp);
    // The send slot of the connector (UCP has no id update of its own).
    connector_func_send_t send;
} ucp_hooks_t;

// The process-wide table.
ucp_hooks_t *ucp_hooks(void);

// ---- set-up ----------------------------------------------------------------------

// Fills the connector's operation slots and installs the engine's
// interruptible read as the record reader.  Once per UCP connector.
void ucp_func_setup(connector_t *c);

// ---- transaction numbers -------------------------------------------------------------

// A zeroed table; null when memory runs out.  Freed with oqa_free.
ucp_trninfo_t *ucp_trninfo_create(void);
// The trninfo_init slot: makes the child's table when missing and frees
// every number.
void ucp_trninfo_init(connectorchild_t *cc);
// The trninfo_free slot.
void ucp_trninfo_free(connectorchild_t *cc);
// The next free TRN from the child's counter on (after 99 comes 1; a
// counter outside 1..99 starts at 1), marked busy, the counter moved past
// it; -1 when all are busy (or there is no table).  The caller holds
// trnlock.
int ucp_find_free_trn(connectorchild_t *cc);
// A TRN for a request (1 to 99), waiting for one in steps of one second;
// -1 when the session ends meanwhile.
int ucp_trninc(connectorthread_t *ct);
// The clear_trn slot: marks the TRN free (a value outside 0..99 is
// ignored; a TRN already free is a WARNING).
void ucp_clear_trn(connectorchild_t *cc, int trn);

// ---- writing -----------------------------------------------------------------------

// Encodes and sends one record: a request ('O') gets a new TRN, a response
// keeps its own.  Takes qepdu on 0.  0 or the pipeline's result; -1 when
// no TRN could be had or the record cannot be encoded (a response is then
// sent as a bare NACK instead).
int ucp_push_record(connectorthread_t *ct, ucp_op_t *op, qepdu_t *qepdu, int ismsgop);
// The flags of a written record.
int ucp_pending_flags(const ucp_op_t *op, int ismsgop);

// ---- reading and dispatch ----------------------------------------------------------

// The readoperation slot: reads and processes one record; the read result
// (0 a record was handled).
int ucp_readop(connectorthread_t *ct, const deadline_t *deadline);
// One decoded record: requests to ucp_process_op, responses to
// ucp_process_resp.  msgid (may be null) receives the id of a message the
// request produced.
void ucp_process(connectorthread_t *ct, ucp_op_t *op, vbuf_t *msgid);
void ucp_process_op(connectorthread_t *ct, ucp_op_t *op, vbuf_t *msgid);
void ucp_process_resp(connectorthread_t *ct, ucp_op_t *op);
// 1 when a message request may be taken on this session (BOUND, MODE not
// TX); 0 with the answer set to NACK 04.
int ucp_accept_incoming(connectorthread_t *ct, ucp_op_t *respop);
// 1 for an operation that carries or touches a message (01, 03, 30, 51,
// 52, 54 to 57): served on a bound session only, NACK 04 otherwise.
int ucp_is_message_request(int type);

// What a session that is not bound does with a record it has read (the
// waiting room asks the same before a client's log-in,
// engine/connectorwait): an operation 60 request is the log-in
// (UCP_UNBOUND_LOGIN, nothing filled); a response is taken without an
// answer (UCP_UNBOUND_SILENT); any other request is answered
// (UCP_UNBOUND_ANSWER, respop, initialised by the caller, filled): the
// alert 31 with ACK, the message requests and the notification 53 with
// NACK 04, the rest (50, 58, 59) with NACK 03.
#define UCP_UNBOUND_LOGIN 0
#define UCP_UNBOUND_ANSWER 1
#define UCP_UNBOUND_SILENT 2
int ucp_unbound_answer(const ucp_header_t *request, ucp_op_t *respop);

// ---- log-in and keep-alive ------------------------------------------------------------

// The login slot: operation 60 when the connector has a PASSWORD, else
// the session is bound at once.  0; the outcome arrives as a response.
int ucp_login(connectorthread_t *ct, QE *qe);
// An operation 60 request with STYP subtype.  The push result.
int ucp_op_session_management(connectorthread_t *ct, int subtype);
// The keepalive slot: operation 31 with PID 0539.  The push result.
int ucp_op_mt_alert(connectorthread_t *ct);

// ---- deferred answers -------------------------------------------------------------------

// Copies the texts (null: empty); cc empty.  Null when memory runs out.
ucp_pd_t *ucp_pd_create(int trn, int operation, const char *destaddr, const char *scts);
void ucp_pd_free(void *pd);
// The queue entry's response callback: answers the client the entry's
// ucp_pd_t names (the child's proxy partner, else the child stored in it).
void ucp_post_response(connectorchild_t *cc, QE *qe, int status);
// Status 0: ACK with the stored destination and time stamp; otherwise a
// NACK with the partner's status translated (default 27).  Frees the
// data and clears the entry's proxy data and callback.
void ucp_post_response2(connectorchild_t *cc, QE *qe, int status);
// The completion of a proxied login: the answer from the entry's STATUS;
// the session is bound only when the partner accepted.  Frees the entry.
void ucp_post_login_response(connectorchild_t *cc, QE *qe, int trn);
// A bare ACK for the TRN and operation.
void push_reply(connectorchild_t *cc, int trn, int operation);

#ifdef __cplusplus
}
#endif
