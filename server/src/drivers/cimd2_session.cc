// The CIMD2 session (see cimd2_session.h).
#include "drivers/cimd2_session.h"

#include <stdio.h>
#include <string.h>

#include "base/log.h"
#include "base/pbuf.h"
#include "base/xtime.h"
#include "drivers/cimd2_msg.h"
#include "engine/connectorconnect.h"
#include "engine/connectorintake.h"
#include "engine/connectorops.h"
#include "engine/connectorqueue.h"
#include "engine/connectorreader.h"
#include "engine/connectorresponse.h"
#include "engine/connectortext.h"
#include "engine/csm.h"
#include "engine/routelog.h"
#include "store/dlr_cancel.h"
#include "store/kwstore.h"

namespace {

// Runs a CIMD2 session on top of a connector child: decoded operations become state changes,
// message intake and answers, and the gateway's own requests are built and pushed. cimd2_readop
// gives cimd2_process to the generic reader; it picks a handler by operation code and lets it fill
// one shared response record. Failures are noted there through cimd2_add_error, where the first
// one stands. Outgoing requests all pass through cimd2_push_op, which runs a builder, numbers,
// logs and encodes the record. Events for the state machine are posted only after the answer has
// been pushed.
struct ErrorText {
    int code;
    const char *text;
};
// The texts of the results that have a single one; 8 and 9 carry the text
// of their cause.
constexpr ErrorText kErrors[] = {
    {CIMD2_ERR_NOT_BOUND, "Bound as TX, won't accept incoming messages."},
    {CIMD2_ERR_NOT_FOUND, "Can't find message"},
    {CIMD2_ERR_LOGIN, "Invalid login"},
    {CIMD2_ERR_BAD_DEST, "Incorrect destination address"},
    {CIMD2_ERR_BAD_SOURCE, "Incorrect originator address"},
    {CIMD2_ERR_ENQ_NO_DEST, "Destination address missing"},
    {CIMD2_ERR_ENQ_NO_SCTS, "Message ID missing"},
    {CIMD2_ERR_DLRMODE, "Invalid mode"},
    {CIMD2_ERR_CANCEL_NO_SCTS, "Service center time stamp missing"},
    {CIMD2_ERR_CANCEL_NO_DEST, "Destination address missing"},
    {CIMD2_ERR_CANCEL_MODE, "Invalid mode"},
};

// Error 9's text for a user without credit.
constexpr const char *kNoCredit = "Not enough credits";

const char *nonnull(const char *s) { return s != nullptr ? s : ""; }

// An empty parameter and one that was not sent look the same to the callee: both arrive as null.
const char *text_or_null(const vbuf_t *v) { return vbuf_length(v) > 0 ? vbuf_tostring(v) : nullptr; }

// Falls back to 0 without a connector, which cimd2_encode_pdu frames as CIMD2; only subprotocol 4
// selects SMSCI.
int subprotocol_of(const connectorchild_t *cc) {
    return cc != nullptr && cc->connector != nullptr ? cc->connector->subprotocol : 0;
}

// Feeds an event to the child's state machine, when it has one.
void post_event(connectorchild_t *cc, int event, int status) {
    if (cc == nullptr || cc->csm == nullptr) return;
    // The machine gets the address of this function's own parameter, so the status can be read
    // only while the call lasts.
    csm_handle_event(cc->csm, event, &status);
}

// Tests the state held by the thread, not the child's. cimd2_process calls ct_update2 with
// CT_UPDATE_STATE before its first test for this reason.
bool bound(const connectorthread_t *ct) { return ct->state == OQATHREADSTATE_BOUND; }

// A LOGIN received: the user check of the message-centre side.  The event
// to feed, or CSM_EVENT_NONE.
int handle_login(connectorthread_t *ct, cimd2_op_t *op, cimd2_op_t *respop) {
    connectorchild_t *cc = ct->cc;
    const char *user = vbuf_tostring(&op->field_useridentity);
    const char *password = text_or_null(&op->field_password);
    // Any non-zero result is a refusal. An empty user name is passed as it is, while an empty
    // password is passed as null.
    const int rc = connector_user_hooks()->accessuser_login(cc, user, password);
    if (rc != 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s login of `%s' refused (%d)\n", "cimd2_process", cc->nameno, user, rc);
        cimd2_add_error(respop, CIMD2_ERR_LOGIN, nullptr);
        // A client refused holds no instance: the session ends once the
        // refusal is on the wire.
        cc_close_after_replies(cc);
        // With no event the state machine never sees a bind; cimd2_process just pushes the error
        // answer.
        return CSM_EVENT_NONE;
    }
    cc_setbindtype(cc, BINDTYPE_TRX);
    ct_update(ct);
    // The event is only returned here. cimd2_process posts it after the LOGIN_RESP has been pushed
    // and follows it with CSM_EVENT_BIND_RESPONSE_SENT.
    return CSM_EVENT_GOT_BIND_REQUEST;
}

// The LOGIN_RESP of the client side.  False when processing ends here (a
// response on an incoming connector).
bool handle_login_resp(connectorthread_t *ct, cimd2_op_t *op, int *event, int *event_status) {
    static const char *const kFn = "cimd2_process";
    connectorchild_t *cc = ct->cc;
    // On an incoming connector the peer is the one that logs in, so a LOGIN_RESP from it answers
    // nothing and must not bind the session.
    if (cc_is_incoming(cc)) {
        vbuf_t ip;
        vbuf_init0(&ip);
        // The address is copied under userlock and logged from the copy, so the lock is not held
        // while the log line is written.
        mutex_lock(cc->userlock);
        vbuf_append(&ip, nonnull(cc->remoteip));
        mutex_unlock(cc->userlock);
        CCLOG(cc, XLOG_WARNING, "%s: %s Invalid bind response from IP %s.\n", kFn, cc->nameno, vbuf_tostring(&ip));
        vbuf_freeptr(&ip);
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 1);
        return false;
    }
    // An absent error code is -1 in the record and counts as success, as does 0: -1 gives 0, while
    // 100 stays 100 and leaves the session unbound.
    const int code = op->field_errorcode > 0 ? op->field_errorcode : 0;
    if (code == 0) {
        cc_setstate(cc, OQATHREADSTATE_BOUND);
        __atomic_store_n(&cc->failedconnects, 0, __ATOMIC_RELAXED);
        cc_log_event(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, 1, 0, nullptr);
    } else {
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, code);
    }
    *event = CSM_EVENT_GOT_BIND_RESPONSE;
    *event_status = code;
    // True also for a refused login: the event is still posted, with the peer's error code as its
    // status, so the state machine learns of the failure.
    return true;
}

// The intake of a message built from the request; the answer's error on
// refusal.  The gate queues the message before it returns, so its status
// report may come back before the answer is written: the id is owed its
// answer from before the gate, and *owed gets the id to give once the
// answer has left (-1: none owed).
void hand_in(connectorthread_t *ct, cimd2_resp_t *resp, vbuf_t *msgid, int64_t *owed) {
    connectorchild_t *cc = ct->cc;
    QE *qe = resp->qe;
    // Detached from the response before the intake, so that the message is not reached through
    // resp afterwards.
    resp->qe = nullptr;
    qeid_t id{};
    // A message without an id can have no report held back for it, so *owed stays -1. The private
    // id is read now because qe is not touched again after connector_handle_received.
    if (qe->id_s[0] != '\0') {
        *owed = qe->id_private;
        connector_answer_owed(qe);
    }
    const int rc = connector_handle_received(cc, qe, &id);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s connector_handle_received returned %d\n", "cimd2_process", cc->nameno, rc);
    // *owed keeps its value on a refusal too: the error answer is then the one that releases the
    // id.
    if (rc != 0) {
        // The reservation of the user's charge found no credit: the same
        // answer as the credit check before it.
        cimd2_add_error(resp->respop, CIMD2_ERR_REFUSED, rc == INTAKE_RC_NO_CREDIT ? kNoCredit : "Message rejected.");
        return;
    }
    // msgid is filled only for an accepted message; describe_frame leaves out the "with message"
    // part when it is empty.
    if (msgid != nullptr) {
        vbuf_init(msgid);
        vbuf_append(msgid, id.s);
    }
}

// A request that needs a logged-in session: false (with error 1) when the
// session is not bound.
bool require_bound(connectorthread_t *ct, cimd2_op_t *respop) {
    if (bound(ct)) return true;
    cimd2_add_error(respop, CIMD2_ERR_NOT_BOUND, nullptr);
    return false;
}

// Lets callers release both result lists of a query without testing which of them was filled.
void free_infos(pbuf_t *list) {
    if (list != nullptr) pbuf_free(list);
}


}  // namespace

extern "C" {

// cimd2_pending_flags passes its bits to ct_push_encoded untranslated, so a differing value would
// mark frames wrongly; the build stops instead.
static_assert(CIMD2_PENDING_MESSAGE == OPPENDING_MESSAGE && CIMD2_PENDING_RESPONSE == OPPENDING_RESPONSE &&
                  CIMD2_PENDING_ACTIVITY == OPPENDING_ACTIVITY && CIMD2_PENDING_LOGIN == OPPENDING_LOGIN &&
                  CIMD2_PENDING_LOGOUT == OPPENDING_LOGOUT,
              "the driver's frame flags are the pipeline's");

// ---- set-up ----------------------------------------------------------------------

void cimd2_func_setup(connector_t *c) {
    if (c == nullptr) return;
    c->func_keepalive = cimd2_op_keepalive;
    c->func_login = cimd2_op_login;
    c->func_logout = cimd2_op_logout;
    c->func_pollreceive = cimd2_op_pollreceive;
    c->func_readoperation = cimd2_readop;
    c->func_send = cimd2_send;
    // These slots are cleared rather than skipped, so that nothing set on the connector earlier
    // remains in them.
    c->func_clear_trn = nullptr;
    c->func_trninfo_free = nullptr;
    c->func_trninfo_init = nullptr;
    c->func_update_id = nullptr;
    c->func_update_retries = nullptr;
}

// ---- builders without a message ----------------------------------------------------

int cimd2_build_login(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    // The operation code is not set here because cimd2_push_op has already put it in the header.
    // An option that is not configured becomes an empty text, which leaves the record as it was.
    connector_t *c = ct->cc->connector;
    vbuf_append(&arg->op.field_useridentity, nonnull(connector_option_get(c, ZRP_KEY_USERNAME)));
    vbuf_append(&arg->op.field_password, nonnull(connector_option_get(c, ZRP_KEY_PASSWORD)));
    return 0;
}

// The header is read again after the builder returns, so the code a builder leaves there decides
// both the frame and its pending flags.
int cimd2_build_logout(connectorthread_t *, cimd2_build_arg_t *arg) {
    arg->op.header.operation = CIMD2_OP_LOGOUT;
    return 0;
}

int cimd2_build_alive(connectorthread_t *, cimd2_build_arg_t *arg) {
    arg->op.header.operation = CIMD2_OP_ALIVE;
    return 0;
}

int cimd2_build_delivery_request(connectorthread_t *, cimd2_build_arg_t *arg) {
    arg->op.header.operation = CIMD2_OP_DELIVERY_REQUEST;
    // Asks for mode 1, which cimd2_handle_delivery_request on a receiving gateway turns into
    // CCF_ONE; mode 0 would ask for the queue size and mode 2 sets CCF_ALL.
    arg->op.field_dlrmode = 1;
    return 0;
}

// ---- the slots --------------------------------------------------------------------

int cimd2_op_keepalive(connectorthread_t *ct) { return cimd2_push_op(ct, CIMD2_OP_ALIVE, cimd2_build_alive, nullptr); }

// The result tells only whether the request was pushed. The session becomes bound later, when
// handle_login_resp sees a LOGIN_RESP without an error.
int cimd2_op_login(connectorthread_t *ct, QE *) { return cimd2_push_op(ct, CIMD2_OP_LOGIN, cimd2_build_login, nullptr); }

int cimd2_op_logout(connectorthread_t *ct) {
    // cimd2_push_op makes the same test, but the event logged below needs ct->cc as well.
    if (ct == nullptr || ct->cc == nullptr) return -2;
    const int rc = cimd2_push_op(ct, CIMD2_OP_LOGOUT, cimd2_build_logout, nullptr);
    // Logged whether or not the push worked: success is rc == 0, and rc itself is the status.
    cc_log_event(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, ct->cc, rc == 0, rc, nullptr);
    return rc;
}

void cimd2_op_pollreceive(connectorthread_t *ct, void *) {
    // The slot returns nothing, so a failed push is dropped here.
    cimd2_push_op(ct, CIMD2_OP_DELIVERY_REQUEST, cimd2_build_delivery_request, nullptr);
}

namespace {

// Gives, for code 3 with an id, "operation SUBMIT_MESSAGE with message <id> on <name>"; without an
// id the middle part is missing.
void describe_frame(connectorchild_t *cc, const cimd2_op_t *op, const vbuf_t *msgid, vbuf_t *text) {
    vbuf_append(text, "operation ");
    vbuf_append(text, cimd2_opname(op->header.operation));
    if (vbuf_length(msgid) > 0) {
        vbuf_append(text, " with message ");
        vbuf_appendbuf(text, msgid);
    }
    vbuf_append(text, " on ");
    vbuf_append(text, cc->nameno);
}

// The three adapters are instantiated for cimd2_op_t, so they must agree with the record type that
// cimd2_readop names below.
constexpr connector_readstep_t kReadStep = {
    connector_read_as<cimd2_op_t, cimd2_read_operation>, connector_process_as<cimd2_op_t, cimd2_process>,
    connector_describe_as<cimd2_op_t, describe_frame>, "cimd2_readop", "read_operation", XLOG_DEBUG};

}  // namespace

int cimd2_readop(connectorthread_t *ct, const deadline_t *deadline) {
    // Init and clear are template arguments, which ties the record to its own pair of functions.
    // The size is that of the inline buffer; the limit on a frame is CIMD2_MAX_FRAME.
    return connector_read_record<cimd2_op_t, CIMD2_READ_BUFSIZE, cimd2_op_init, cimd2_op_clear>(ct, deadline,
                                                                                               &kReadStep);
}

// ---- writing -----------------------------------------------------------------------

int cimd2_pending_flags(int code) {
    // Examples: 3 gets MESSAGE, ACTIVITY and RESPONSE; 2 gets LOGOUT and RESPONSE but not
    // ACTIVITY; 53, being a response, gets ACTIVITY alone.
    int flags = 0;
    if (code == CIMD2_OP_LOGIN) flags |= CIMD2_PENDING_LOGIN;
    if (code == CIMD2_OP_LOGOUT) flags |= CIMD2_PENDING_LOGOUT;
    if (code == CIMD2_OP_SUBMIT_MESSAGE || code == CIMD2_OP_DELIVER_MESSAGE || code == CIMD2_OP_DELIVER_STATUS_REPORT)
        flags |= CIMD2_PENDING_MESSAGE;
    if (code != CIMD2_OP_LOGOUT) flags |= CIMD2_PENDING_ACTIVITY;
    if (code <= 50) flags |= CIMD2_PENDING_RESPONSE;
    return flags;
}

int cimd2_push_buf(connectorthread_t *ct, int code, int trn, qepdu_t *qepdu, const vbuf_t *bytes) {
    // The last argument is the owed message id, as in push_cimd2_response; -1 says that no id
    // waits for this frame.
    return ct_push_encoded(ct, cimd2_pending_flags(code), trn, static_cast<unsigned long>(code),
                           qepdu, bytes, -1);
}

int cimd2_push_op(connectorthread_t *ct, int code, cimd2_build_op_t builder, qepdu_t *qepdu) {
    static const char *const kFn = "cimd2_push_op";
    if (ct == nullptr || ct->cc == nullptr) return -2;
    connectorchild_t *cc = ct->cc;
    char buf[CIMD2_OUT_BUFSIZE];
    cimd2_build_arg_t arg;
    cimd2_op_init(&arg.op, buf, sizeof buf);
    // Set before the builder runs, so that a builder that leaves the header alone, such as
    // cimd2_build_login, sends the requested code.
    arg.op.header.operation = static_cast<cimd2_op_no_t>(code);
    arg.qepdu = qepdu;
    if (builder != nullptr) {
        const int rc = builder(ct, &arg);
        // Stopping here, before cc_trninc, means that an operation that is not sent uses up no
        // packet number.
        if (rc != 0) {
            cimd2_op_clear(&arg.op);
            return rc;
        }
    }
    arg.op.header.trn = cc_trninc(cc);
    // Logged before encoding, so the PDU log also shows an operation whose values then cannot be
    // framed. The packet number must be set by now, because the line contains it.
    cimd2_pdudump(cc, &arg.op, 0);
    char storage[CIMD2_READ_BUFSIZE];
    vbuf_t bytes;
    vbuf_initbuf(&bytes, storage, sizeof storage);
    // rc holds the frame length at first and is replaced by the result of the push. The caller
    // therefore sees -1 for a value that cannot be framed, never a length.
    int rc = cimd2_encode_pdu(&arg.op, &bytes, subprotocol_of(cc));
    if (rc < 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s operation %d has a value that cannot be sent\n", kFn, cc->nameno, code);
    } else {
        CCLOG(cc, XLOG_DEBUG, "%s: %s operation %d trn %d len %d\n", kFn, cc->nameno,
              static_cast<int>(arg.op.header.operation), arg.op.header.trn, vbuf_length(&bytes));
        // Takes the code and the message part from arg, not from the parameters, so changes made
        // by the builder count.
        rc = cimd2_push_buf(ct, static_cast<int>(arg.op.header.operation), arg.op.header.trn, arg.qepdu, &bytes);
    }
    vbuf_freeptr(&bytes);
    cimd2_op_clear(&arg.op);
    return rc;
}

namespace {

// cimd2_push_response for an answer that gives the owed id answers (-1:
// none) once it has left.
int push_cimd2_response(connectorthread_t *ct, cimd2_op_t *respop, int64_t answers) {
    if (ct == nullptr || ct->cc == nullptr || respop == nullptr) {
        // No push will happen on this path, so the owed id is released here; otherwise reports on
        // that message would go on waiting for an answer.
        if (answers >= 0) connector_answer_given(ct != nullptr ? ct->cc : nullptr, answers);
        return -2;
    }
    connectorchild_t *cc = ct->cc;
    char storage[CIMD2_RESP_BUFSIZE];
    vbuf_t bytes;
    vbuf_initbuf(&bytes, storage, sizeof storage);
    // A failed encode leaves bytes as it was, so the second attempt below starts again from an
    // empty buffer.
    if (cimd2_encode_pdu(respop, &bytes, subprotocol_of(cc)) < 0) {
        // An answer is always given: without the values that broke it.
        const cimd2_header_t header = respop->header;
        // Saved along with the header, since cimd2_op_clear ends the record's use and it must be
        // initialised again.
        const int code = respop->field_errorcode;
        cimd2_op_clear(respop);
        cimd2_op_init(respop, nullptr, 0);
        respop->header = header;
        // A response that meant success (-1) but held an unframeable value goes out as
        // CIMD2_ERR_REFUSED, while an existing code is kept. Only integers are left in the record
        // and the error text is gone, so nothing can break the frame now.
        respop->field_errorcode = code >= 0 ? code : CIMD2_ERR_REFUSED;
        cimd2_encode_pdu(respop, &bytes, subprotocol_of(cc));
    }
    // Comes after the possible rebuild, so the log shows the answer that is really sent.
    cimd2_pdudump(cc, respop, 0);
    // The id is given once the answer has left the pipeline (written, or
    // dropped with the session), so that no status report on the message
    // goes out on any of the client's sessions before it.
    const int code = static_cast<int>(respop->header.operation);
    const int rc = ct_push_encoded(ct, cimd2_pending_flags(code), respop->header.trn,
                                   static_cast<unsigned long>(code), nullptr, &bytes, answers);
    vbuf_freeptr(&bytes);
    return rc;
}

}  // namespace

// For answers that no message id waits on.
int cimd2_push_response(connectorthread_t *ct, cimd2_op_t *respop) { return push_cimd2_response(ct, respop, -1); }

// ---- reading and dispatch ----------------------------------------------------------

const char *cimd2_errortext(int code) {
    for (const ErrorText &e : kErrors)
        if (e.code == code) return e.text;
    // Empty rather than null, so the result can be appended as it is. CIMD2_ERR_REFUSED has no
    // entry in the table; a caller that wants a text with it passes its own.
    return "";
}

void cimd2_add_error(cimd2_op_t *respop, int code, const char *text) {
    // An absent code is -1, so 0 or more means that an error is already noted. Later calls change
    // nothing, which keeps the code and its text a pair and lets handlers report without checking
    // first.
    if (respop == nullptr || respop->field_errorcode >= 0) return;
    respop->field_errorcode = code;
    vbuf_append(&respop->field_errortext, text != nullptr ? text : cimd2_errortext(code));
}

int cimd2_unbound_answer(const cimd2_header_t *request, cimd2_op_t *respop) {
    if (request == nullptr || respop == nullptr) return CIMD2_UNBOUND_SILENT;
    const int code = static_cast<int>(request->operation);
    // respop is left untouched: the log-in needs the user check, so the caller has to go on with
    // it.
    if (code == CIMD2_OP_LOGIN) return CIMD2_UNBOUND_LOGIN;
    // A response is not answered; answering one would make the two sides reply to each other's
    // replies.
    if (code > 49) return CIMD2_UNBOUND_SILENT;
    switch (code) {
    case CIMD2_OP_SUBMIT_MESSAGE:
    case CIMD2_OP_DELIVER_MESSAGE:
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS:
    case CIMD2_OP_DELIVERY_REQUEST:
    case CIMD2_OP_CANCEL_MESSAGE:
    case CIMD2_OP_DELIVER_STATUS_REPORT: cimd2_add_error(respop, CIMD2_ERR_NOT_BOUND, nullptr); break;
    // Other requests are answered without an error even before the log-in: ALIVE (40) gets a plain
    // 90.
    default: break;
    }
    // The answer's code is the request's plus 50 and it repeats the packet number: 3 with number 7
    // becomes 53 with number 7.
    respop->header.operation = static_cast<cimd2_op_no_t>(code + 50);
    respop->header.trn = request->trn;
    // A log-out is answered like the others, but the caller is told that the session ends with it.
    return code == CIMD2_OP_LOGOUT ? CIMD2_UNBOUND_END : CIMD2_UNBOUND_ANSWER;
}

void cimd2_process(connectorthread_t *ct, cimd2_op_t *op, vbuf_t *msgid) {
    static const char *const kFn = "cimd2_process";
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    char respbuf[CIMD2_RESP_BUFSIZE];
    cimd2_op_t respop;
    cimd2_op_init(&respop, respbuf, sizeof respbuf);
    ct_update2(ct, CT_UPDATE_STATE);
    const int code = static_cast<int>(op->header.operation);
    CCLOG(cc, XLOG_DEBUG, "%s: %s op %d (%s)\n", kFn, cc->nameno, code, cimd2_opname(code));
    cimd2_pdudump(cc, op, 1);
    // qe stays null unless the submit handler builds a message; the step after the switch depends
    // on that.
    cimd2_resp_t resp{nullptr, &respop};
    int event = CSM_EVENT_NONE;
    int event_status = 0;
    bool held = false;  // a status report answered once it was matched

    // Before the log-in a request is answered as the table of unbound
    // sessions says (the waiting room answers from the same table); only
    // the log-in and the log-out go on below.
    bool dispatch = true;
    // Responses are let through unbound, since the LOGIN_RESP that binds the session arrives
    // before it is bound.
    if (!bound(ct) && code <= 49) {
        const int unbound = cimd2_unbound_answer(&op->header, &respop);
        dispatch = unbound == CIMD2_UNBOUND_LOGIN || unbound == CIMD2_UNBOUND_END;
    }
    if (dispatch) switch (code) {
    case CIMD2_OP_LOGIN:
        event = handle_login(ct, op, &respop);
        break;
    case CIMD2_OP_LOGOUT:
        cc_log_event(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, 1, 0, nullptr);
        event = CSM_EVENT_GOT_UNBIND_REQUEST;
        break;
    case CIMD2_OP_SUBMIT_MESSAGE:
    case CIMD2_OP_DELIVER_MESSAGE:
        // The tests run from the cheapest to the one that builds a message: session and mode
        // first, then credit. Passing the credit check is not final, as the intake can still find
        // no credit when it reserves the charge.
        if (!bound(ct) || (c != nullptr && c->mode == 1))
            cimd2_add_error(&respop, CIMD2_ERR_NOT_BOUND, nullptr);
        else if (cc_check_credits(cc) != 0)
            cimd2_add_error(&respop, CIMD2_ERR_REFUSED, kNoCredit);
        else
            cimd2_handle_submit(ct, op, &resp, code == CIMD2_OP_DELIVER_MESSAGE);
        break;
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS:
        // Enquiries, cancellations and delivery requests need a logged-in
        // client: anyone who can connect could otherwise read message
        // states or cancel other users' messages.
        if (require_bound(ct, &respop)) cimd2_handle_enquire_message_status(ct, op, &resp);
        break;
    case CIMD2_OP_DELIVERY_REQUEST:
        if (require_bound(ct, &respop)) cimd2_handle_delivery_request(ct, op, &resp);
        break;
    case CIMD2_OP_CANCEL_MESSAGE:
        if (require_bound(ct, &respop)) cimd2_handle_cancel_message(ct, op, &resp);
        break;
    case CIMD2_OP_DELIVER_STATUS_REPORT:
        // Only the centre this gateway logged in to reports on its messages.
        if (cc_is_incoming(cc))
            cimd2_add_error(&respop, CIMD2_ERR_NOT_BOUND, nullptr);
        else if (require_bound(ct, &respop) && cimd2_handle_dlr(ct, op) == 2)
            held = true;
        break;
    case CIMD2_OP_LOGIN_RESP:
        // False ends processing at once: no request is matched and no event is posted, so the
        // response record has to be cleared here.
        if (!handle_login_resp(ct, op, &event, &event_status)) {
            cimd2_op_clear(&respop);
            return;
        }
        break;
    case CIMD2_OP_LOGOUT_RESP:
        // The child leaves the bound state and is flagged for abort before the common code below
        // matches this response to its request and posts the event.
        cc_setreaderstate(cc, OQATHREADSTATE_IDLE);
        cc_setstate(cc, OQATHREADSTATE_CONNECTED);
        cc_setflags(cc, CCF_ABORT);
        event = CSM_EVENT_GOT_UNBIND_RESPONSE;
        break;
    case CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP:
        cimd2_handle_enquire_message_status_resp(ct, op);
        break;
    default:
        // Requests without a case, such as ALIVE, end here with no error noted and get a plain
        // answer below. Other responses need nothing more than the matching below.
        break;
    }

    int64_t owed = -1;
    if (resp.qe != nullptr) {
        // An error noted after the message was built means it must not reach the intake, and it
        // still belongs to resp, so it is freed here.
        if (respop.field_errorcode >= 0) {
            qe_free0(resp.qe);
            resp.qe = nullptr;
        } else {
            hand_in(ct, &resp, msgid, &owed);
        }
    }

    if (code > 49) {
        const int status = op->field_errorcode > 0 ? op->field_errorcode : 0;
        // The request is found by packet number and by its own code, so 53 is looked up as 3. A
        // missing error code has become status 0; the stamp and the error text are null when the
        // peer sent none.
        connector_handle_response(ct, op->header.trn, code - 50, status, text_or_null(&op->field_scts), status,
                                  text_or_null(&op->field_errortext), code == CIMD2_OP_LOGOUT_RESP ? 1 : 0);
    } else if (!held) {
        respop.header.operation = static_cast<cimd2_op_no_t>(code + 50);
        respop.header.trn = op->header.trn;
        push_cimd2_response(ct, &respop, owed);
        // push_cimd2_response has taken over the release of the id on each of its paths, so it
        // must not be given a second time below.
        owed = -1;
    }
    // Not answered here after all: nothing is owed.
    if (owed >= 0) connector_answer_given(cc, owed);
    cimd2_op_clear(&respop);
    // Comes after the push, so the answer is in the pipeline before the state machine acts. For a
    // log-in the two events must keep this order: request received, then response sent.
    if (event != CSM_EVENT_NONE) {
        post_event(cc, event, event_status);
        if (event == CSM_EVENT_GOT_BIND_REQUEST) post_event(cc, CSM_EVENT_BIND_RESPONSE_SENT, 0);
    }
    // Stored last, once the answer has been pushed and the event posted; the value is the packet
    // number of the peer's LOGOUT.
    if (code == CIMD2_OP_LOGOUT) __atomic_store_n(&cc->unbindreceived, op->header.trn, __ATOMIC_RELAXED);
}

// ---- enquiries, delivery requests, cancellations ------------------------------------

void cimd2_handle_enquire_message_status(connectorthread_t *ct, cimd2_op_t *op, cimd2_resp_t *resp) {
    static const char *const kFn = "cimd2_handle_enquire_message_status";
    connectorchild_t *cc = ct->cc;
    cimd2_op_t *respop = resp->respop;
    // The address and the stamp together name a message, so both are required. A request lacking
    // both gets the error for the address.
    if (vbuf_length(&op->field_destaddr) == 0) {
        cimd2_add_error(respop, CIMD2_ERR_ENQ_NO_DEST, nullptr);
        return;
    }
    if (vbuf_length(&op->field_scts) == 0) {
        cimd2_add_error(respop, CIMD2_ERR_ENQ_NO_SCTS, nullptr);
        return;
    }
    pbuf_t *forwarded = nullptr;
    // The query fills two lists: the returned one holds id texts, the other dlr_messageinfo_t
    // records. A message still queued here takes precedence over a forwarded one, and only the
    // first entry of a list is used.
    pbuf_t *queued = kwstore_query(cc, nullptr, vbuf_tostring(&op->field_destaddr), vbuf_tostring(&op->field_scts),
                                   &forwarded, 0);
    if (queued != nullptr && pbuf_size(queued) > 0) {
        vbuf_appendbuf(&respop->field_destaddr, &op->field_destaddr);
        vbuf_append(&respop->field_scts, nonnull(static_cast<const char *>(pbuf_getat(queued, 0))));
        respop->field_statuscode = cimd2_statusfromzrp(ZRP_STATUS_INPROCESS);
    } else if (forwarded != nullptr && pbuf_size(forwarded) > 0) {
        // The client knows the message by the stamp it was given (id); the
        // next centre's id (keyword) is no name of the client's, and the
        // route log keeps the message under the gateway's own id.
        const auto *info = static_cast<const dlr_messageinfo_t *>(pbuf_getat(forwarded, 0));
        vbuf_appendbuf(&respop->field_destaddr, &op->field_destaddr);
        vbuf_append(&respop->field_scts, nonnull(info->id));
        // Stays the answer when the route log has no entry for the message or the entry carries no
        // status.
        int status = ZRP_STATUS_INPROCESS;
        routelogentry_t *rle = info->qeid_s != nullptr ? routelog_find(info->qeid_s) : nullptr;
        if (rle != nullptr) {
            const int found = zrp_oh_getint(&rle->oh, ZRP_KEY_STATUS, ZRP_STATUS_INPROCESS);
            CCLOG(cc, XLOG_DEBUG2, "%s: %s routelog changed status from %d to %d\n", kFn, cc->nameno, status, found);
            status = found;
            routelogentry_free(rle);
        }
        respop->field_statuscode = cimd2_statusfromzrp(status);
        // Without a send time the field stays empty instead of carrying a meaningless date.
        if (info->sent_at > 0) calc_prototime(&respop->field_dischargetime, info->sent_at, PROTOCOL_CIMD2, nullptr, 0);
    } else {
        cimd2_add_error(respop, CIMD2_ERR_NOT_FOUND, nullptr);
    }
    // Released only now because info points into the forwarded list and is read until just above.
    free_infos(queued);
    free_infos(forwarded);
}

void cimd2_handle_enquire_message_status_resp(connectorthread_t *ct, cimd2_op_t *op) {
    connectorchild_t *cc = ct->cc;
    if (op->field_errorcode > 0) {
        cc_log_event(XLOG_INFO, CONNECTOR_EVENT_QUERY, cc, 0, op->field_errorcode,
                     text_or_null(&op->field_errortext));
        return;
    }
    vbuf_t text;
    vbuf_init0(&text);
    const struct {
        const char *name;
        const vbuf_t *value;
    } items[] = {{"destaddr:", &op->field_destaddr},
                 {"scts:", &op->field_scts},
                 {"dischargetime:", &op->field_dischargetime}};
    // A label is written even when its value is empty, so the event always has the same three
    // parts: "destaddr:123 scts:456 dischargetime:".
    for (const auto &i : items) {
        vbuf_append(&text, i.name);
        vbuf_appendbuf(&text, i.value);
        vbuf_appendbyte(&text, ' ');
    }
    // Removes the separator after the last part, and with it any spaces that ended the last value.
    while (vbuf_length(&text) > 0 && vbuf_tostring(&text)[vbuf_length(&text) - 1] == ' ')
        vbuf_truncateat(&text, vbuf_tostring(&text) + vbuf_length(&text) - 1);
    cc_log_event(XLOG_INFO, CONNECTOR_EVENT_QUERY, cc, 1, 0, vbuf_tostring(&text));
    vbuf_freeptr(&text);
}

void cimd2_handle_delivery_request(connectorthread_t *ct, cimd2_op_t *op, cimd2_resp_t *resp) {
    static const char *const kFn = "cimd2_handle_delivery_request";
    connectorchild_t *cc = ct->cc;
    // A request without a mode counts as mode 1: -1 becomes 1, while an explicit 0 stays 0.
    const int mode = op->field_dlrmode >= 0 ? op->field_dlrmode : 1;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter mode %d\n", kFn, cc->nameno, mode);
    switch (mode) {
    case 0: {
        const int n = connectorchild_queuesize(cc);
        CCLOG(cc, XLOG_DEBUG, "%s: %s return queue size %d\n", kFn, cc->nameno, n);
        resp->respop->field_messagecount = n;
        break;
    }
    case 1:
        // Modes 1 and 2 only set a flag on the child; no message is sent from this function, and
        // the request is answered without an error.
        cc_setflags(cc, CCF_ONE);
        break;
    case 2:
        cc_setflags(cc, CCF_ALL);
        break;
    default:
        cimd2_add_error(resp->respop, CIMD2_ERR_DLRMODE, nullptr);
        break;
    }
}

int cimd2_do_cancel(connectorthread_t *ct, const char *dest, const char *scts) {
    static const char *const kFn = "cimd2_do_cancel";
    connectorchild_t *cc = ct->cc;
    pbuf_t *forwarded = nullptr;
    pbuf_t *queued = dlr_delete_qe(cc, nullptr, dest, scts, &forwarded);
    CCLOG(cc, XLOG_DEBUG, "%s: %s got %d responses, %d to forward\n", kFn, cc->nameno, pbuf_size(queued),
          pbuf_size(forwarded));
    // Counted before the lists are freed. Messages to be forwarded count as found although their
    // cancellation still has to go to the next centre.
    int found = pbuf_size(queued) + pbuf_size(forwarded);
    if (pbuf_size(forwarded) > 0) dlr_forward_cancel(cc, forwarded, -1, -1);
    free_infos(queued);
    free_infos(forwarded);
    // The old list has just been freed, so the pointer is reset before the second query receives
    // its address.
    forwarded = nullptr;
    pbuf_t *kw = kwstore_query(cc, nullptr, dest, scts, &forwarded, 1);
    CCLOG(cc, XLOG_DEBUG, "%s: %s got %d responses from kwstore, %d to forward\n", kFn, cc->nameno, pbuf_size(kw),
          pbuf_size(forwarded));
    found += pbuf_size(kw) + pbuf_size(forwarded);
    if (pbuf_size(forwarded) > 0) dlr_forward_cancel(cc, forwarded, -1, -1);
    free_infos(kw);
    free_infos(forwarded);
    // The sum covers both lookups, the queue and the keyword store. The caller only asks whether
    // it is zero, so a message seen by both does no harm.
    return found;
}

void cimd2_handle_cancel_message(connectorthread_t *ct, cimd2_op_t *op, cimd2_resp_t *resp) {
    connectorchild_t *cc = ct->cc;
    cimd2_op_t *respop = resp->respop;
    const int mode = op->field_cancelmode;
    const bool has_dest = vbuf_length(&op->field_destaddr) > 0;
    const bool has_scts = vbuf_length(&op->field_scts) > 0;
    // Handled first because this mode needs neither an address nor a stamp. It is answered without
    // an error however many messages it removed.
    if (mode == 1) {
        dlr_delete_for_user(ct);
        return;
    }
    // Mode 2 needs stamp and address, mode 0 only the address. This test precedes the one for the
    // address, so a mode 2 request lacking both is told about the stamp.
    if (mode == 2 && !has_scts) {
        cimd2_add_error(respop, CIMD2_ERR_CANCEL_NO_SCTS, nullptr);
        return;
    }
    // Also catches a request without a mode, since an absent field is -1.
    if (mode != 0 && mode != 2) {
        cimd2_add_error(respop, CIMD2_ERR_CANCEL_MODE, nullptr);
        return;
    }
    if (!has_dest) {
        cimd2_add_error(respop, CIMD2_ERR_CANCEL_NO_DEST, nullptr);
        return;
    }
    // A null stamp leaves the address as the only criterion. A stamp sent along with mode 0 is
    // passed on too.
    const int found =
        cimd2_do_cancel(ct, vbuf_tostring(&op->field_destaddr), has_scts ? vbuf_tostring(&op->field_scts) : nullptr);
    CCLOG(cc, XLOG_DEBUG, "%s: %s mode %d found %d\n", "cimd2_handle_cancel_message", cc->nameno, mode, found);
    // A cancel that reached nothing (an unknown stamp, a message already
    // delivered) must not read as done.
    if (found == 0) cimd2_add_error(respop, CIMD2_ERR_NOT_FOUND, nullptr);
}

}  // extern "C"
