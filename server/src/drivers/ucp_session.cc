// The UCP session (see ucp_session.h).
#include "drivers/ucp_session.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "base/hex.h"
#include "base/log.h"
#include "base/xtime.h"
#include "engine/connectorconnect.h"
#include "engine/connectorintake.h"
#include "engine/connectorops.h"
#include "engine/connectorreader.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorresponse.h"
#include "engine/connectorsend.h"
#include "engine/connectortext.h"
#include "engine/csm.h"
#include "engine/proxy.h"
#include "model/zrpoption.h"

namespace {

// Table shared by every UCP connector in the process: the query code's install function, for one,
// fills it through ucp_hooks(). ucp_process_op reads its entries at each call and calls them
// without a null check, so they must be set before a bound session can deliver a request.
ucp_hooks_t g_hooks{};

// NACK error codes the session gives.
constexpr int kEcNotSupported = 3;  // operation not supported by system
constexpr int kEcNotAllowed = 4;    // operation not allowed
constexpr int kEcAuthFailure = 7;   // authentication failure
// A refusal that carried no code of its own.
constexpr int kEcUnspecified = 2;
// What a partner's refusal becomes when the EC map has no row.
constexpr int kEcProxiedDefault = 27;

// Turns a missing option or string into an empty one, so the result can go straight to vbuf_append
// or strlen.
const char *nonnull(const char *s) { return s != nullptr ? s : ""; }

// Feeds an event to the child's state machine, when it has one.
void post_event(connectorchild_t *cc, int event, int status) {
    // A child without a state machine is normal here, so callers post events without checking. The
    // status travels as the address of this function's own parameter, which is valid only until
    // the call returns.
    if (cc == nullptr || cc->csm == nullptr) return;
    csm_handle_event(cc->csm, event, &status);
}

// The status a response reports to the engine: 0 only for an ACK.  A
// refusal without a code of its own must still count as a refusal.
int response_status(const ucp_op_t *op) {
    // Anything but 'A' counts as a refusal. An ACK gives 0, a NACK with code 4 gives 4, and a NACK
    // whose code is 0 or unset gives 2, so a refusal can't reach the engine looking like success.
    if (op->a_or_n == 'A') return 0;
    return op->field_ec > 0 ? op->field_ec : kEcUnspecified;
}

// A thread view of the child that is not its writer: what it sends is
// queued for the writer.
connectorthread_t *foreign_view(connectorchild_t *cc) {
    // The caller owns the view and releases it with connectorthread_free. Clearing the flags
    // matters to ucp_trninc too: only a thread with flag 0x2 takes part in the writer's pause for
    // a refresh, and a borrowed view must not do so.
    connectorthread_t *ct = connectorthread_create(cc);
    if (ct == nullptr) return nullptr;
    ct_update2(ct, CT_UPDATE_STATE);
    ct->flags = 0;
    return ct;
}

// The session's connection is gone or its threads must end.
bool session_ending(connectorthread_t *ct) {
    // ucp_trninc asks this between attempts to get a transaction number. The thread's copy of the
    // state is refreshed first, since the wait can be long and the state may have changed in the
    // meantime.
    connectorchild_t *cc = ct->cc;
    ct_update2(ct, CT_UPDATE_STATE);
    if (ct_is_terminating(ct) || connector_shouldterminate(cc)) return true;
    if ((cc_getflags(cc) & CCF_BOUNCE) != 0) return true;
    return !connector_state_bound_or_connected(cc_getstate(cc));
}

// Guards indexing of the busy table. It lets 0 through, although ucp_find_free_trn hands out
// numbers from 1 only.
bool trn_in_range(int trn) { return trn >= 0 && trn < UCP_TRN_SLOTS; }

// Sends a response record built by the caller through a view that is not
// the writer.
void send_foreign(connectorchild_t *cc, ucp_op_t *respop) {
    // The record stays the caller's, who still has to clear it. Null for the entry and 0 for the
    // message flag mark it as a plain answer that belongs to no queued message.
    connectorthread_t *ct = foreign_view(cc);
    if (ct == nullptr) return;
    ucp_push_record(ct, respop, nullptr, 0);
    connectorthread_free(ct);
}

// The user check of an operation 60 request (message-centre side).
void handle_login(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp) {
    // Ends in one of three ways: a NACK in respop with login_refused set, delayed set because the
    // answer comes later, or an ACK in respop. ucp_process_op reads these marks to decide whether
    // to write now and whether to close the session afterwards.
    static const char *const kFn = "ucp_process_op";
    connectorchild_t *cc = ct->cc;
    ucp_op_t *respop = resp->respop;
    if (op->field_styp != 1) {
        CCLOG(cc, XLOG_WARNING, "%s: %s unsupported STYP %d\n", kFn, cc->nameno, op->field_styp);
        ucp_set_response_error(respop, kEcNotSupported, nullptr);
        return;
    }
    // The password arrives as two hex digits per byte. With 7 digits the buffer gets 7 / 2 + 1 = 4
    // bytes, the odd last digit is left out, 6 digits are decoded, and the string shrinks to the 3
    // bytes the decoder reports.
    const int pwlen = vbuf_length(&op->field_pwd);
    std::string password(static_cast<size_t>(pwlen / 2 + 1), '\0');
    const int n = hex_decode2(vbuf_tostring(&op->field_pwd), password.data(), pwlen - pwlen % 2);
    password.resize(static_cast<size_t>(n));
    CCLOG(cc, XLOG_DEBUG, "%s: %s login proxy state %d\n", kFn, cc->nameno, ct->proxy_state);
    const char *user = vbuf_tostring(&op->field_oadc);
    // A positive result refuses the user, a negative one means the check is still running, and 0
    // accepts.
    const int rc = connector_user_hooks()->accessuser_login(cc, user, password.c_str());
    if (rc > 0) {
        // The refusal returns before CSM_EVENT_GOT_BIND_REQUEST is posted, so the state machine
        // never sees a bind request for a refused user.
        ucp_set_response_error(respop, kEcAuthFailure, nullptr);
        resp->login_refused = 1;
        return;
    }
    if (rc < 0) {
        // The check completes elsewhere: no answer here, the session stays.
        resp->delayed = 1;
        return;
    }
    bool proxied = false;
    // With a connected proxy partner the log-in is passed on as an entry of its own. The
    // transaction number goes along because ucp_post_login_response answers long after this
    // request record is gone. Once proxy_login returns 0 the entry is no longer ours; otherwise it
    // is freed here.
    if (ct->proxy_state == PROXY_CONNECTED) {
        QE *qe = qe_create();
        if (qe != nullptr) {
            qe_option_addint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_LOGIN);
            qe_option_add(qe, ZRP_KEY_USERNAME, user);
            qe_option_add(qe, ZRP_KEY_PASSWORD, password.c_str());
            if (proxy_login(cc, qe, op->header.trn, ucp_post_login_response) == 0)
                proxied = true;
            else
                qe_free0(qe);
        }
    }
    if (proxied) {
        resp->delayed = 1;
    } else {
        respop->a_or_n = 'A';
    }
    // Posted for the proxied and the local case alike. The matching CSM_EVENT_BIND_RESPONSE_SENT
    // follows from ucp_process_op when the answer is written at once, or from
    // ucp_post_login_response when the partner decides.
    post_event(cc, CSM_EVENT_GOT_BIND_REQUEST, 0);
    ct_update(ct);
}

// Where an owed answer goes: the child's proxy partner, else the child the
// data names.
connectorchild_t *answering_child(connectorchild_t *cc, const ucp_pd_t *pd) {
    // The partner link is looked up at answer time and wins over the child stored in the record.
    // The result is null when neither exists, and ucp_post_response then sends nothing.
    connectorchild_t *partner = connector_getmyproxycc(cc);
    return partner != nullptr ? partner : pd->cc;
}

}  // namespace

extern "C" {

// ucp_pending_flags builds its result from the UCP_ names and ct_push_encoded takes it
// unconverted, so a difference between the two sets has to stop the build.
static_assert(UCP_PENDING_MESSAGE == OPPENDING_MESSAGE && UCP_PENDING_RESPONSE == OPPENDING_RESPONSE &&
                  UCP_PENDING_ACTIVITY == OPPENDING_ACTIVITY && UCP_PENDING_LOGIN == OPPENDING_LOGIN,
              "the driver's record flags are the pipeline's");

ucp_hooks_t *ucp_hooks(void) { return &g_hooks; }

// ---- set-up ----------------------------------------------------------------------

void ucp_func_setup(connector_t *c) {
    // The send hook is copied by value here, unlike the other hooks, which are looked up at each
    // call. The hook table must therefore hold its send entry before a connector is set up; a
    // later change would not reach that connector.
    if (c == nullptr) return;
    c->func_keepalive = ucp_op_mt_alert;
    c->func_login = ucp_login;
    c->func_logout = nullptr;
    c->func_pollreceive = nullptr;
    c->func_readoperation = ucp_readop;
    c->func_send = g_hooks.send;
    c->func_clear_trn = ucp_clear_trn;
    c->func_trninfo_free = ucp_trninfo_free;
    c->func_trninfo_init = ucp_trninfo_init;
    c->func_update_id = nullptr;
    c->func_update_retries = nullptr;
    ucp_set_reader(cc_interruptable_read_until);
}

// ---- transaction numbers -------------------------------------------------------------

ucp_trninfo_t *ucp_trninfo_create(void) {
    // A zeroed table is ready for use, since 0 in busy means the number is free. The result is
    // null when memory runs out.
    return static_cast<ucp_trninfo_t *>(oqa_calloc(1, sizeof(ucp_trninfo_t)));
}

// Makes all numbers free for a new session, reusing a table that is already there. cc->trn is left
// alone, so numbering goes on from where the previous session stopped instead of restarting.
void ucp_trninfo_init(connectorchild_t *cc) {
    if (cc == nullptr) return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s ucp_trninfo_init\n", "ucp_trninfo_init", cc->nameno);
    mutex_lock(cc->trnlock);
    if (cc->trndata == nullptr) cc->trndata = ucp_trninfo_create();
    if (cc->trndata != nullptr) memset(cc->trndata->busy, 0, sizeof cc->trndata->busy);
    mutex_unlock(cc->trnlock);
}

// The table is detached under the lock and freed after it, so whoever holds trnlock finds either a
// whole table or null. ucp_trninc creates a new one if it finds none.
void ucp_trninfo_free(connectorchild_t *cc) {
    if (cc == nullptr) return;
    mutex_lock(cc->trnlock);
    ucp_trninfo_t *info = cc->trndata;
    cc->trndata = nullptr;
    mutex_unlock(cc->trnlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s info at %p\n", "ucp_trninfo_free", cc->nameno, static_cast<void *>(info));
    oqa_free(info);
}

// The caller must hold trnlock, because finding a free slot and marking it busy have to be one
// step. Two threads could otherwise send different requests under the same number.
int ucp_find_free_trn(connectorchild_t *cc) {
    if (cc == nullptr || cc->trndata == nullptr) return -1;
    // A FIRST_TRN outside 1..99 never indexes the table.
    const int start = cc->trn >= 1 && cc->trn <= UCP_TRN_MAX ? cc->trn : 1;
    // The search goes round the table once and wraps from the last number to 1. If cc->trn is 98
    // and both 98 and 99 are busy, it tries 98, 99, 1, takes 1 and leaves cc->trn at 2. Starting
    // after the last number used keeps a freed number out of use for as long as possible, so a
    // late answer is less likely to meet a new request.
    int candidate = start;
    do {
        if (cc->trndata->busy[candidate] == 0) {
            cc->trndata->busy[candidate] = 1;
            cc->trn = candidate == UCP_TRN_MAX ? 1 : candidate + 1;
            return candidate;
        }
        candidate = candidate == UCP_TRN_MAX ? 1 : candidate + 1;
    } while (candidate != start);
    // Back at the start: every number is waiting for its answer.
    return -1;
}

// Blocks until a number is free, and gives -1 only when the session is ending or there is no
// child. The number stays busy until ucp_clear_trn or ucp_trninfo_init releases it.
int ucp_trninc(connectorthread_t *ct) {
    static const char *const kFn = "ucp_trninc";
    if (ct == nullptr || ct->cc == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    int trn;
    for (;;) {
        // The lock is held for a single attempt and never during the pause. ucp_clear_trn needs
        // the same lock to release a number, so sleeping with it held would keep the wait from
        // ever ending.
        mutex_lock(cc->trnlock);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s enter starting at %d\n", kFn, cc->nameno, cc->trn);
        if (cc->trndata == nullptr) cc->trndata = ucp_trninfo_create();
        trn = ucp_find_free_trn(cc);
        mutex_unlock(cc->trnlock);
        if (trn > 0) break;
        CCLOG(cc, XLOG_ERROR, "%s: %s Can't find a free trn value! Pausing, and trying again...\n", kFn,
              cc->nameno);
        // Without this exit a thread would wait forever on a dead session whose outstanding
        // requests no longer get answers.
        if (session_ending(ct)) return -1;
        xpause(1000);
        // The wait is a pause point of the writer, so a refresh is not held
        // up by a peer that stopped answering.
        if ((ct->flags & 0x2) != 0) connector_checkrefresh(cc, CC_PAUSE_WRITER);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s use trn %d\n", kFn, cc->nameno, trn);
    return trn;
}

// Releases a number so that ucp_find_free_trn can give it out again. Numbers outside the table are
// ignored, and clearing one twice only logs a warning.
void ucp_clear_trn(connectorchild_t *cc, int trn) {
    static const char *const kFn = "ucp_clear_trn";
    if (cc == nullptr || cc->trndata == nullptr) return;
    CCLOG(cc, XLOG_DEBUG, "%s: %s clear trn %d\n", kFn, cc->nameno, trn);
    if (!trn_in_range(trn)) return;
    bool was_free;
    // The old value is read and the slot cleared under one lock, so the warning speaks of this
    // very call. Logging waits until the lock is released.
    mutex_lock(cc->trnlock);
    was_free = cc->trndata != nullptr && cc->trndata->busy[trn] == 0;
    if (cc->trndata != nullptr) cc->trndata->busy[trn] = 0;
    mutex_unlock(cc->trnlock);
    if (was_free) CCLOG(cc, XLOG_WARNING, "%s: %s Tried to clear trn %d, which was already free.\n", kFn, cc->nameno, trn);
}

// ---- writing -----------------------------------------------------------------------

int ucp_pending_flags(const ucp_op_t *op, int ismsgop) {
    if (op == nullptr) return 0;
    int flags = 0;
    if (op->header.operation == UCP_OP_SESSION_MANAGEMENT)
        flags |= UCP_PENDING_LOGIN;
    else
        flags |= UCP_PENDING_ACTIVITY;
    if (ismsgop) flags |= UCP_PENDING_MESSAGE;
    if (op->header.o_r != 'R') flags |= UCP_PENDING_RESPONSE;
    return flags;
}

namespace {

// ucp_push_record for the answer to a submission whose id is owed its
// answer (answers, -1: none): the id is given once the answer has left the
// pipeline (written, or dropped with the session), so that no notification
// on the message goes out on any of the client's sessions before it.
int push_ucp_answer(connectorthread_t *ct, ucp_op_t *op, qepdu_t *qepdu, int ismsgop, int64_t answers) {
    // Returns -2 for missing arguments, -1 when a request gets no number or cannot be encoded, and
    // otherwise the result of ct_push_encoded. The record itself remains the caller's to clear.
    static const char *const kFn = "ucp_push_record";
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) {
        // The id must be given on this path too, or notifications held back for this message would
        // go on waiting for an answer that is never written.
        if (answers >= 0) connector_answer_given(ct != nullptr ? ct->cc : nullptr, answers);
        return -2;
    }
    connectorchild_t *cc = ct->cc;
    const bool response = op->header.o_r == 'R';
    // Only requests take a number of their own. A response keeps the number its caller copied from
    // the peer's request, which is how the peer matches the two.
    if (!response) {
        op->header.o_r = 'O';
        const int trn = ucp_trninc(ct);
        if (trn < 0) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s no trn, operation %d dropped\n", kFn, cc->nameno, op->header.operation);
            return -1;
        }
        op->header.trn = trn;
    }
    char storage[UCP_READ_BUFSIZE];
    vbuf_t bytes;
    vbuf_initbuf(&bytes, storage, sizeof storage);
    // Encoding comes after numbering because the number is part of the record's header.
    if (ucp_op_encode(op, &bytes, response ? 1 : 0) < 0) {
        if (!response) {
            CCLOG(cc, XLOG_WARNING, "%s: %s operation %d has a value that cannot be sent\n", kFn, cc->nameno,
                  op->header.operation);
            // Nothing was sent, so no response will ever release this number. Left busy, each such
            // failure would shrink the pool by one.
            ucp_clear_trn(cc, op->header.trn);
            vbuf_freeptr(&bytes);
            return -1;
        }
        // An answer is always given: without the text that broke it.
        ucp_set_response_error(op, op->a_or_n == 'A' || op->field_ec <= 0 ? kEcUnspecified : op->field_ec, nullptr);
        ucp_op_encode(op, &bytes, 1);
    }
    // A log-in's bytes hold its password: they are never logged.
    if (op->header.operation != UCP_OP_SESSION_MANAGEMENT || response)
        CCLOG(cc, XLOG_DEBUG2, "%s: %s buf=<%.*s>\n", kFn, cc->nameno, vbuf_length(&bytes) - 2,
              vbuf_tostring(&bytes) + 1);
    ucp_pdudump(cc, op, 0);
    CCLOG(cc, XLOG_DEBUG, "%s: %s len=%d trn=%d ct-state %d cc-state %d\n", kFn, cc->nameno, vbuf_length(&bytes),
          op->header.trn, static_cast<int>(ct->state), cc_getstate(cc));
    // From here the pipeline has the record, and with it the duty to give the owed id, so nothing
    // after this call may give it again.
    const int rc = ct_push_encoded(ct, ucp_pending_flags(op, ismsgop), op->header.trn,
                                   static_cast<unsigned long>(op->header.operation), qepdu, &bytes, answers);
    vbuf_freeptr(&bytes);
    return rc;
}

}  // namespace

int ucp_push_record(connectorthread_t *ct, ucp_op_t *op, qepdu_t *qepdu, int ismsgop) {
    // For records that owe no notification a release: -1 means there is no id to give.
    return push_ucp_answer(ct, op, qepdu, ismsgop, -1);
}

// ---- reading and dispatch ----------------------------------------------------------

namespace {

// Builds the log text for one record, such as "incoming <name>_RESP on <connector> with message
// <id>". The id part appears only when ucp_process_op filled msgid, that is, when the record led
// to an entry the gate accepted.
void describe_record(connectorchild_t *cc, const ucp_op_t *op, const vbuf_t *msgid, vbuf_t *text) {
    vbuf_append(text, "incoming ");
    vbuf_append(text, ucp_opname(op->header.operation));
    if (op->header.o_r == 'R') vbuf_append(text, "_RESP");
    vbuf_append(text, " on ");
    vbuf_append(text, cc->nameno);
    if (vbuf_length(msgid) > 0) {
        vbuf_append(text, " with message ");
        vbuf_appendbuf(text, msgid);
    }
}

constexpr connector_readstep_t kReadStep = {
    connector_read_as<ucp_op_t, ucp_read_operation>, connector_process_as<ucp_op_t, ucp_process>,
    connector_describe_as<ucp_op_t, describe_record>, "ucp_readop", "read_operation", XLOG_DEBUG};

}  // namespace

// The buffer size and the init and clear functions are template arguments, so the generic reader
// can hold a UCP record without knowing its layout.
int ucp_readop(connectorthread_t *ct, const deadline_t *deadline) {
    return connector_read_record<ucp_op_t, UCP_READ_BUFSIZE, ucp_op_init, ucp_op_clear>(ct, deadline, &kReadStep);
}

// Refreshes the thread's copy of the state before dispatch. ucp_process_op and ucp_accept_incoming
// decide on ct->state, and an old copy would refuse the first requests after a log-in completed
// elsewhere.
void ucp_process(connectorthread_t *ct, ucp_op_t *op, vbuf_t *msgid) {
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return;
    connectorchild_t *cc = ct->cc;
    ct_update2(ct, CT_UPDATE_STATE);
    CCLOG(cc, XLOG_DEBUG, "%s: %s operation=%d\n", "ucp_process", cc->nameno, op->header.operation);
    ucp_pdudump(cc, op, 1);
    // Only 'O' marks a request; any other value is handled as a response and so never gets an
    // answer.
    if (op->header.o_r == 'O')
        ucp_process_op(ct, op, msgid);
    else
        ucp_process_resp(ct, op);
}

// Decides which operations need a bound session that may submit. Notifications are left out
// because a bound session in MODE TX still has to receive them; ucp_unbound_answer adds them back
// for sessions that are not logged in.
int ucp_is_message_request(int type) {
    switch (type) {
    case UCP_OP_CALL_INPUT:
    case UCP_OP_CALL_INPUT_SUPP:
    case UCP_OP_SMS_MSG_TRANSFER:
    case UCP_OP_SUBMIT:
    case UCP_OP_DELIVERY:
    case UCP_OP_MODIFY:
    case UCP_OP_INQUIRY:
    case UCP_OP_DELETE:
    case UCP_OP_RESPONSE_INQUIRY:
        return 1;
    default:
        return 0;
    }
}

// Fills respop only when it returns UCP_UNBOUND_ANSWER. A keep-alive gets an ACK, a submission or
// notification NACK 4, an unserved operation NACK 3. Responses return UCP_UNBOUND_SILENT, since
// answering an answer would be a protocol error, and a log-in is left to the caller.
int ucp_unbound_answer(const ucp_header_t *request, ucp_op_t *respop) {
    if (request == nullptr || respop == nullptr || request->o_r != 'O') return UCP_UNBOUND_SILENT;
    const int type = request->operation;
    if (type == UCP_OP_SESSION_MANAGEMENT) return UCP_UNBOUND_LOGIN;
    respop->header.trn = request->trn;
    respop->header.operation = type;
    respop->header.o_r = 'R';
    if (type == UCP_OP_MT_ALERT)
        respop->a_or_n = 'A';
    else
        ucp_set_response_error(respop,
                               ucp_is_message_request(type) || type == UCP_OP_NOTIFICATION ? kEcNotAllowed
                                                                                          : kEcNotSupported,
                               nullptr);
    return UCP_UNBOUND_ANSWER;
}

// Returns 1 when message requests may come in, else 0 with NACK 4 in respop, if one is given. The
// check uses the thread's copy of the state, so the caller refreshes it first. A child without a
// connector has no MODE to forbid it and is judged by its state alone.
int ucp_accept_incoming(connectorthread_t *ct, ucp_op_t *respop) {
    if (ct == nullptr || ct->cc == nullptr) return 0;
    const connector_t *c = ct->cc->connector;
    if (ct->state == OQATHREADSTATE_BOUND && (c == nullptr || c->mode != 1)) return 1;
    CCLOG(ct->cc, XLOG_DEBUG, "%s: %s not bound (state %d) or mode TX\n", "ucp_accept_incoming", ct->cc->nameno,
          static_cast<int>(ct->state));
    if (respop != nullptr) ucp_set_response_error(respop, kEcNotAllowed, nullptr);
    return 0;
}

// Handles one request in three steps: refuse it or let a handler fill resp, pass a resulting entry
// to the gate, then write the answer unless it is delayed. Each way out after respop is set up
// must clear it.
void ucp_process_op(connectorthread_t *ct, ucp_op_t *op, vbuf_t *msgid) {
    static const char *const kFn = "ucp_process_op";
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return;
    connectorchild_t *cc = ct->cc;
    char respbuf[UCP_KEEPALIVE_BUFSIZE];
    ucp_op_t respop;
    ucp_op_init(&respop, respbuf, sizeof respbuf);
    // The answer repeats the request's number and operation. These stay fixed whatever the
    // handlers do; they only set the ACK or NACK and its fields.
    respop.header.trn = op->header.trn;
    respop.header.operation = op->header.operation;
    respop.header.o_r = 'R';
    ucp_resp_t resp{0, nullptr, &respop, 0};
    const int type = op->header.operation;

    // Before the log-in every request but the log-in is answered as the
    // table of unbound sessions says (the waiting room answers from the
    // same table): message requests are refused, and a notification too,
    // whatever the MODE, or anyone who can connect could inject reports.
    // A bound session in MODE TX refuses message requests too.
    bool refused = false;
    if (ct->state != OQATHREADSTATE_BOUND && type != UCP_OP_SESSION_MANAGEMENT) {
        if (ucp_is_message_request(type))
            CCLOG(cc, XLOG_DEBUG, "%s: %s not bound (state %d) or mode TX\n", "ucp_accept_incoming", cc->nameno,
                  static_cast<int>(ct->state));
        ucp_unbound_answer(&op->header, &respop);
        refused = true;
    } else if (ucp_is_message_request(type)) {
        refused = !ucp_accept_incoming(ct, &respop);
    }
    if (refused) {
        ucp_push_record(ct, &respop, nullptr, 0);
        ucp_op_clear(&respop);
        return;
    }

    switch (type) {
    case UCP_OP_CALL_INPUT:
    case UCP_OP_CALL_INPUT_SUPP:
    case UCP_OP_SMS_MSG_TRANSFER:
    case UCP_OP_SUBMIT:
    case UCP_OP_DELIVERY:
        // Credit is checked before the message is built, so a client without credit costs no
        // further work. The gate can still refuse for credit further down, when the charge is
        // actually reserved.
        if (cc_check_credits(cc) != 0)
            ucp_set_response_error(&respop, kEcNotAllowed, nullptr);
        else
            g_hooks.receive_message(ct, op, &resp);
        break;
    case UCP_OP_MT_ALERT:
        respop.a_or_n = 'A';
        break;
    case UCP_OP_NOTIFICATION:
        // A hook that returns 0 and sets no answer means plain acceptance. If it fails without
        // setting one, the record falls through to the NACK 3 below.
        if (g_hooks.receive_notification(ct, op, &resp) == 0 && respop.a_or_n == 0)
            respop.a_or_n = 'A';
        break;
    case UCP_OP_MODIFY:
        g_hooks.modify(ct, op, &resp);
        break;
    case UCP_OP_INQUIRY:
        g_hooks.inquiry(ct, op, &resp);
        break;
    case UCP_OP_DELETE:
        g_hooks.delete_message(ct, op, &resp);
        break;
    case UCP_OP_RESPONSE_INQUIRY:
        g_hooks.receive_message(ct, op, &resp);
        // The answer to an inquiry is read like a message and then retagged, which has to happen
        // before the gate sees the entry, so that it is treated as a query response and not as a
        // text.
        if (resp.qe != nullptr) qe_option_replaceint(resp.qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_QUERY_RESP);
        break;
    case UCP_OP_SESSION_MANAGEMENT:
        handle_login(ct, op, &resp);
        break;
    default:
        // 50, 58 and 59 are read but not served: NACK 03 below.
        break;
    }

    // Stays -1 unless a message id is registered as owed. In that case exactly one of the two
    // later paths gives it: the delayed exit or push_ucp_answer.
    int64_t owed = -1;
    if (resp.qe != nullptr) {
        qeid_t id{};
        QE *qe = resp.qe;
        resp.qe = nullptr;
        // The entry belongs to the gate once connector_handle_received is called and may be gone
        // when it returns. The id is therefore copied for the log line, and the private id is read
        // before the call as well.
        char qeid[sizeof qe->id_s];
        snprintf(qeid, sizeof qeid, "%s", qe_id_s(qe));
        // The gate queues the message before it returns: its notification
        // may come back before the answer is written, and must wait for it.
        // A proxied answer comes from the partner.
        if (!resp.delayed && qe->id_s[0] != '\0') {
            owed = qe->id_private;
            connector_answer_owed(qe);
        }
        const int rc = connector_handle_received(cc, qe, &id);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s connector_handle_received returned %d for qe `%s'\n", kFn, cc->nameno, rc,
              qeid);
        if (rc != 0) {
            // The entry is gone: no callback will answer for it, so the
            // answer goes now whatever was planned.  The reservation of the
            // user's charge finding no credit is answered as the credit
            // check before it.
            if (rc == INTAKE_RC_NO_CREDIT)
                ucp_set_response_error(&respop, kEcNotAllowed, nullptr);
            else
                ucp_set_response_error_int(&respop, kEcNotAllowed, rc);
            resp.delayed = 0;
        } else if (msgid != nullptr) {
            // Replaces whatever the caller had in msgid, and only on success, so a logged id
            // always names an accepted entry.
            vbuf_init(msgid);
            vbuf_append(msgid, id.s);
        }
    }
    if (resp.delayed) {
        // Not answered here after all: nothing is owed.
        if (owed >= 0) connector_answer_given(cc, owed);
        ucp_op_clear(&respop);
        return;
    }
    // Catches operations nobody serves and handlers that left without a decision: the peer gets
    // NACK 3 and does not have to wait for a timeout.
    if (respop.a_or_n == 0) ucp_set_response_error(&respop, kEcNotSupported, nullptr);
    push_ucp_answer(ct, &respop, nullptr, 0, owed);
    if (type == UCP_OP_SESSION_MANAGEMENT) {
        if (resp.login_refused) {
            // The session ends once the refusal is on the wire.
            cc_close_after_replies(cc);
        } else {
            // Posted only after the answer has been pushed. A delayed log-in returned earlier and
            // has its event posted by ucp_post_login_response.
            post_event(cc, CSM_EVENT_BIND_RESPONSE_SENT, 0);
        }
    }
    ucp_op_clear(&respop);
}

// Matches an answer to the request it belongs to through its transaction number. A log-in answer
// changes the session state first, then takes the same path as the others.
void ucp_process_resp(connectorthread_t *ct, ucp_op_t *op) {
    static const char *const kFn = "ucp_process_resp";
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    const int type = op->header.operation;
    const int status = response_status(op);
    if (type == UCP_OP_SESSION_MANAGEMENT) {
        // On an incoming connector the client logs in, so a log-in answer from it makes no sense.
        // It is reported and dropped before connector_handle_response and can neither bind the
        // session nor complete a request.
        if (c != nullptr && c->type == CONNECTOR_TYPE_INCOMING) {
            vbuf_t ip;
            vbuf_init0(&ip);
            // The address is copied under userlock, so the log call runs without the lock and does
            // not read a string another thread may replace.
            mutex_lock(cc->userlock);
            vbuf_append(&ip, nonnull(cc->remoteip));
            mutex_unlock(cc->userlock);
            CCLOG(cc, XLOG_WARNING, "%s: %s Invalid bind response from IP %s.\n", kFn, cc->nameno, vbuf_tostring(&ip));
            vbuf_freeptr(&ip);
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 4);
            return;
        }
        if (status != 0) {
            connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, status);
        } else {
            // The state is set before the response is handed on, so whatever
            // connector_handle_response sets going already finds a bound session.
            cc_setstate(cc, OQATHREADSTATE_BOUND);
            __atomic_store_n(&cc->failedconnects, 0, __ATOMIC_RELAXED);
            cc_log_event(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, 1, 0, nullptr);
        }
    }
    // Empty fields are passed as null, so the engine can tell a missing time stamp or text from a
    // real one.
    const char *scts = vbuf_length(&op->field_scts) > 0 ? vbuf_tostring(&op->field_scts) : nullptr;
    const char *errtext = vbuf_length(&op->field_sm) > 0 ? vbuf_tostring(&op->field_sm) : nullptr;
    connector_handle_response(ct, op->header.trn, type, status, scts, status, errtext, 0);
    // Comes last, when the engine has finished with the log-in request, and carries the refusal
    // code as well, so the state machine learns of both outcomes.
    if (type == UCP_OP_SESSION_MANAGEMENT) post_event(cc, CSM_EVENT_GOT_BIND_RESPONSE, status);
}

// ---- log-in and keep-alive ------------------------------------------------------------

int ucp_login(connectorthread_t *ct, QE * /*qe*/) {
    // Without a password there is no log-in exchange, and the session counts as bound at once.
    // With one, the session is bound only when ucp_process_resp gets the ACK.
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    const char *password = connector_option_get(cc->connector, ZRP_KEY_PASSWORD);
    if (password != nullptr && password[0] != '\0') {
        ucp_op_session_management(ct, 1);
    } else {
        cc_setstate(cc, OQATHREADSTATE_BOUND);
        // Both copies are set: the child's for the other threads, and this thread's own so that it
        // need not wait for its next refresh.
        ct->state = OQATHREADSTATE_BOUND;
    }
    return 0;
}

// Sends the log-in request and returns ucp_push_record's result, or -2 without a child. Missing
// user and version options are replaced by "0" and "0100", so those fields are never empty.
int ucp_op_session_management(connectorthread_t *ct, int subtype) {
    if (ct == nullptr || ct->cc == nullptr) return -2;
    connector_t *c = ct->cc->connector;
    char buf[UCP_KEEPALIVE_BUFSIZE];
    ucp_op_t op;
    ucp_op_init(&op, buf, sizeof buf);
    op.header.operation = UCP_OP_SESSION_MANAGEMENT;
    op.header.o_r = 'O';
    const char *user = connector_option_get(c, ZRP_KEY_USERNAME);
    vbuf_append(&op.field_oadc, user != nullptr && user[0] != '\0' ? user : "0");
    vbuf_append(&op.field_oton, nonnull(connector_option_get(c, ZRP_KEY_AUTHTON)));
    vbuf_append(&op.field_onpi, nonnull(connector_option_get(c, ZRP_KEY_AUTHNPI)));
    op.field_styp = subtype;
    const char *password = nonnull(connector_option_get(c, ZRP_KEY_PASSWORD));
    // Two hex digits per byte, the form handle_login decodes on the other side: "abc" becomes
    // 616263.
    vbuf_appendhex2(&op.field_pwd, password, static_cast<int>(strlen(password)));
    const char *vers = connector_option_get(c, ZRP_KEY_INTERFACEVERSION);
    vbuf_append(&op.field_vers, vers != nullptr && vers[0] != '\0' ? vers : "0100");
    const int opid = connector_getprotocolid(c, nullptr, -1);
    // A negative id means none is configured, and the field keeps the value ucp_op_init gave it.
    if (opid >= 0) op.field_opid = opid;
    const int rc = ucp_push_record(ct, &op, nullptr, 0);
    ucp_op_clear(&op);
    return rc;
}

// The keep-alive request. It takes a transaction number like any other request, so on a session
// with all numbers in use it waits in ucp_trninc. A UCP peer running this same code answers it
// with a bare ACK, even before the log-in.
int ucp_op_mt_alert(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return -2;
    connector_t *c = ct->cc->connector;
    char buf[UCP_KEEPALIVE_BUFSIZE];
    ucp_op_t op;
    ucp_op_init(&op, buf, sizeof buf);
    op.header.operation = UCP_OP_MT_ALERT;
    op.header.o_r = 'O';
    const char *user = connector_option_get(c, ZRP_KEY_USERNAME);
    vbuf_append(&op.field_adc, user != nullptr && user[0] != '\0' ? user : "0");
    vbuf_append(&op.field_npid, "0539");
    const int rc = ucp_push_record(ct, &op, nullptr, 0);
    ucp_op_clear(&op);
    return rc;
}

// ---- deferred answers -------------------------------------------------------------------

ucp_pd_t *ucp_pd_create(int trn, int operation, const char *destaddr, const char *scts) {
    // Keeps what an answer needs after the request record is cleared. Address and time stamp are
    // copied, with null stored as empty. The cc member starts out null, so a caller that wants a
    // fallback for answering_child has to set it.
    auto *pd = static_cast<ucp_pd_t *>(oqa_calloc(1, sizeof(ucp_pd_t)));
    if (pd == nullptr) return nullptr;
    pd->trn = trn;
    pd->operation = operation;
    vbuf_init0(&pd->destaddr);
    vbuf_init0(&pd->scts);
    vbuf_append(&pd->destaddr, nonnull(destaddr));
    vbuf_append(&pd->scts, nonnull(scts));
    return pd;
}

// Takes a void pointer so that it fits an entry's proxydata_free. Null is allowed.
void ucp_pd_free(void *p) {
    auto *pd = static_cast<ucp_pd_t *>(p);
    if (pd == nullptr) return;
    vbuf_freeptr(&pd->destaddr);
    vbuf_freeptr(&pd->scts);
    oqa_free(pd);
}

// Finds the session that is owed the answer and leaves the rest to ucp_post_response2. An entry
// without a record has nothing owed, or was answered already, and is left as it is.
void ucp_post_response(connectorchild_t *cc, QE *qe, int status) {
    if (qe == nullptr) return;
    auto *pd = static_cast<ucp_pd_t *>(qe->proxydata);
    if (pd == nullptr) return;
    connectorchild_t *target = answering_child(cc, pd);
    if (target == nullptr) return;
    CCLOG(target, XLOG_DEBUG, "%s: %s qe %s operation %d status %d\n", "ucp_post_response", target->nameno,
          qe_id_s(qe), pd->operation, status);
    ucp_post_response2(target, qe, status);
}

// Builds the delayed answer from the stored record. Status 0 gives an ACK with the recipient and
// time stamp; any other status is translated for this client, with 27 when the map has no row for
// it.
void ucp_post_response2(connectorchild_t *cc, QE *qe, int status) {
    if (qe == nullptr) return;
    auto *pd = static_cast<ucp_pd_t *>(qe->proxydata);
    if (pd == nullptr || cc == nullptr) return;
    char buf[UCP_KEEPALIVE_BUFSIZE];
    ucp_op_t respop;
    ucp_op_init(&respop, buf, sizeof buf);
    respop.header.trn = pd->trn;
    respop.header.operation = pd->operation;
    respop.header.o_r = 'R';
    if (status == 0) {
        respop.a_or_n = 'A';
        vbuf_appendbuf(&respop.field_adc, &pd->destaddr);
        vbuf_appendbuf(&respop.field_scts, &pd->scts);
    } else {
        vbuf_t text;
        vbuf_init0(&text);
        const int ec = connector_proxied_error(cc, status, kEcProxiedDefault, &text);
        ucp_set_response_error(&respop, ec, vbuf_length(&text) > 0 ? vbuf_tostring(&text) : nullptr);
        vbuf_freeptr(&text);
    }
    // Runs on a thread that is not the client's writer, so the answer is queued through a borrowed
    // view.
    send_foreign(cc, &respop);
    ucp_op_clear(&respop);
    // The record is used up by the answer. Clearing the three pointers makes a second call return
    // at the top, so the client can't get two answers to one request and the record is not freed
    // twice.
    if (qe->proxydata_free != nullptr)
        qe->proxydata_free(qe->proxydata);
    else
        ucp_pd_free(qe->proxydata);
    qe->proxydata = nullptr;
    qe->proxydata_free = nullptr;
    qe->post_response = nullptr;
}

// Finishes a log-in that handle_login passed to the partner. It takes over the entry and frees it
// on both ways out, so the caller must not touch it afterwards.
void ucp_post_login_response(connectorchild_t *cc, QE *qe, int trn) {
    if (cc == nullptr) {
        qe_free0(qe);
        return;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", "ucp_post_login_response", cc->nameno);
    const int status = qe != nullptr ? qe_option_getint(qe, ZRP_KEY_STATUS, 0) : 0;
    // Only a partner's acceptance logs the client in: a refused client
    // stays unbound, so its messages are refused.
    if (status == 0) cc_setstate(cc, OQATHREADSTATE_BOUND);
    if (qe != nullptr) {
        // Data left from the forwarding is released first, because the same slot now has to hold
        // the client's answer record.
        if (qe->proxydata != nullptr) {
            if (qe->proxydata_free != nullptr)
                qe->proxydata_free(qe->proxydata);
            else
                oqa_free(qe->proxydata);
        }
        // Attaching a record lets ucp_post_response2 build the log-in answer like any other.
        // Address and time stamp are empty, since a log-in has neither, and ucp_post_response2
        // frees the record itself.
        qe->proxydata = ucp_pd_create(trn, UCP_OP_SESSION_MANAGEMENT, nullptr, nullptr);
        qe->proxydata_free = ucp_pd_free;
        if (qe->proxydata != nullptr) ucp_post_response2(cc, qe, status);
    }
    post_event(cc, CSM_EVENT_BIND_RESPONSE_SENT, status);
    qe_free0(qe);
}

// Sends a bare ACK for a request whose number and operation the caller kept. It goes through a
// borrowed view, so a thread other than the session's writer may call it.
void push_reply(connectorchild_t *cc, int trn, int operation) {
    if (cc == nullptr) return;
    char buf[UCP_ACK_BUFSIZE];
    ucp_op_t respop;
    ucp_op_init(&respop, buf, sizeof buf);
    respop.header.trn = trn;
    respop.header.operation = operation;
    respop.header.o_r = 'R';
    respop.a_or_n = 'A';
    send_foreign(cc, &respop);
    ucp_op_clear(&respop);
}

}  // extern "C"
