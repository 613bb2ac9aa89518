// The OIS session (see ois_session.h).
#include "drivers/ois_session.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "base/hex.h"
#include "base/log.h"
#include "base/xtime.h"
#include "drivers/ois_msg.h"
#include "engine/connectorconnect.h"
#include "engine/connectorintake.h"
#include "engine/connectorops.h"
#include "engine/connectorreader.h"
#include "engine/connectorresponse.h"
#include "engine/connectortext.h"
#include "model/zrpoption.h"

namespace {

const char *nonnull(const char *s) { return s != nullptr ? s : ""; }

int push_ois_answer(connectorthread_t *ct, ois_op_t *op, qepdu_t *pdu, int is_message, int64_t answers);

std::string remote_ip(connectorchild_t *cc) {
    mutex_lock(cc->userlock);
    std::string ip = nonnull(cc->remoteip);
    mutex_unlock(cc->userlock);
    return ip;
}

// The check of a client's LOGIN (message-centre side).  The client pads
// a password shorter than six characters with spaces, which no stored
// password carries.
void handle_login(connectorthread_t *ct, ois_op_t *op, ois_op_t *respop, vbuf_t *proftext) {
    connectorchild_t *cc = ct->cc;
    std::string password(vbuf_tostring(&op->password), static_cast<size_t>(vbuf_length(&op->password)));
    while (!password.empty() && password.back() == ' ') password.pop_back();
    const char *user = vbuf_tostring(&op->username);
    const int rc = connector_user_hooks()->accessuser_login(cc, user, password.c_str());
    if (proftext != nullptr) {
        logsafe_t safe;
        vbuf_append(proftext, " for user ");
        vbuf_append(proftext, log_safe(&safe, user, vbuf_length(&op->username)));
    }
    if (rc == 0) {
        respop->result = OIS_RESULT_OK;
        cc_setstate(cc, OQATHREADSTATE_BOUND);
    } else {
        respop->result = OIS_RESULT_REFUSED;
        // A client refused holds no instance: the session ends once the
        // refusal is on the wire (set before the refusal is queued, so the
        // writer that writes it knows).
        cc_close_after_replies(cc);
    }
    ct_update2(ct, CT_UPDATE_STATE);
}

// The answer to a LOGIN_RESP (client side).  False when processing ends
// here.
bool login_response(connectorthread_t *ct, ois_op_t *op) {
    static const char *const kFn = "ois_process";
    connectorchild_t *cc = ct->cc;
    if (cc_is_incoming(cc)) {
        CCLOG(cc, XLOG_WARNING, "%s: %s Invalid bind response from IP %s.\n", kFn, cc->nameno,
              remote_ip(cc).c_str());
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, OIS_RESULT_REFUSED);
        return false;
    }
    if (op->result == 0) {
        cc_log_event(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, 1, 0, nullptr);
        cc_setstate(cc, OQATHREADSTATE_BOUND);
        __atomic_store_n(&cc->failedconnects, 0, __ATOMIC_RELAXED);
    } else {
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, op->result);
    }
    __atomic_store_n(&cc->reason, static_cast<int>(op->result), __ATOMIC_RELAXED);
    return true;
}

// A received message (SUBMITSM or DELIVERSM): into the intake, the RESULT
// of the answer from its verdict.
// The gate queues the message before it returns, so its report may come
// back before the answer is written: the id is owed its answer from before
// the gate, and *owed gets the id to give once the answer has left (-1:
// none owed).
void take_message(connectorthread_t *ct, ois_op_t *op, ois_op_t *respop, vbuf_t *proftext, int64_t *owed) {
    static const char *const kFn = "ois_process";
    connectorchild_t *cc = ct->cc;
    if (cc_check_credits(cc) != 0) {
        respop->result = OIS_RESULT_REFUSED;
        return;
    }
    QE *qe = nullptr;
    const int rc = ois_handle_submit(ct, op, &qe);
    if (rc != 0 || qe == nullptr) {
        respop->result = static_cast<int8_t>(rc != 0 ? rc : OIS_RESULT_INVALID);
        return;
    }
    qeid_t id{};
    if (qe->id_s[0] != '\0') {
        *owed = qe->id_private;
        connector_answer_owed(qe);
    }
    const int got = connector_handle_received(cc, qe, &id);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s connector_handle_received returned %d\n", kFn, cc->nameno, got);
    if (got != 0) {
        respop->result = OIS_RESULT_REFUSED;
        return;
    }
    respop->result = OIS_RESULT_OK;
    if (op->header.zav_op == OIS_SUBMITSM && id.s[0] != '\0') {
        respop->smsc_ref_no = static_cast<uint32_t>(static_cast<uint64_t>(id.i) & 0xFFFFFFFFu);
        vbuf_init(&respop->accept_time);
        vbuf_append(&respop->accept_time, "00000000000000");
    }
    if (proftext != nullptr && id.s[0] != '\0') {
        vbuf_append(proftext, " with message ");
        vbuf_append(proftext, id.s);
    }
}

// The status a response reports to the engine; -1 when it carried no
// RESULT.
int response_status(const ois_op_t *op) { return op->result; }

}  // namespace

extern "C" {

static_assert(OIS_PENDING_MESSAGE == OPPENDING_MESSAGE && OIS_PENDING_RESPONSE == OPPENDING_RESPONSE &&
                  OIS_PENDING_ACTIVITY == OPPENDING_ACTIVITY && OIS_PENDING_LOGIN == OPPENDING_LOGIN,
              "the driver's operation flags are the pipeline's");

// ---- set-up and slots -------------------------------------------------------------

void ois_func_setup(connector_t *c) {
    if (c == nullptr) return;
    c->func_keepalive = nullptr;
    c->func_login = ois_login;
    c->func_logout = nullptr;
    c->func_pollreceive = nullptr;
    c->func_readoperation = ois_readop;
    c->func_send = ois_send;
    c->func_clear_trn = nullptr;
    c->func_trninfo_free = nullptr;
    c->func_trninfo_init = nullptr;
    c->func_update_id = nullptr;
    c->func_update_retries = nullptr;
    ois_set_reader(cc_interruptable_read);
}

int ois_login(connectorthread_t *ct, QE * /*qe*/) {
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    const char *user = connector_option_get(cc->connector, ZRP_KEY_USERNAME);
    CCLOG(cc, XLOG_DEBUG, "ois_login: %s\n", cc->nameno);
    if (user == nullptr || user[0] == '\0') {
        cc_setstate(cc, OQATHREADSTATE_BOUND);
        ct->state = OQATHREADSTATE_BOUND;
        return 0;
    }
    return ois_op_login(ct, user, connector_option_get(cc->connector, ZRP_KEY_PASSWORD));
}

int ois_op_login(connectorthread_t *ct, const char *username, const char *password) {
    if (ct == nullptr || ct->cc == nullptr) return -2;
    char buf[OIS_OP_BUFSIZE];
    ois_op_t op;
    ois_op_init(&op, buf, sizeof buf);
    op.header.result = 0;
    op.header.operation = OIS_LOGIN;
    vbuf_append(&op.username, nonnull(username));
    char pw[OIS_PASSWORD_SIZE];
    const char *given = nonnull(password);
    const size_t n = strnlen(given, OIS_PASSWORD_SIZE);
    memset(pw, ' ', sizeof pw);
    memcpy(pw, given, n);
    vbuf_append2(&op.password, pw, OIS_PASSWORD_SIZE);
    const int rc = ois_push_op(ct, &op, nullptr, 0, 0);
    ois_op_clear(&op);
    return rc;
}

}  // extern "C"

namespace {

// What processing added (the user of a login, the id of a message) ends
// the line.
void describe_op(connectorchild_t *cc, const ois_op_t *op, const vbuf_t *added, vbuf_t *text) {
    vbuf_append(text, "incoming ");
    vbuf_append(text, ois_opname(op->header.zav_op));
    vbuf_append(text, " on ");
    vbuf_append(text, cc->nameno);
    vbuf_appendbuf(text, added);
}

constexpr connector_readstep_t kReadStep = {
    connector_read_as<ois_op_t, ois_read_operation>, connector_process_as<ois_op_t, ois_process>,
    connector_describe_as<ois_op_t, describe_op>, "ois_readop", "ois_read_operation", XLOG_DEBUG2};

}  // namespace

extern "C" {

int ois_readop(connectorthread_t *ct, const deadline_t *deadline) {
    return connector_read_record<ois_op_t, OIS_READ_BUFSIZE, ois_op_init, ois_op_clear>(ct, deadline, &kReadStep);
}

// ---- processing -------------------------------------------------------------------

int ois_unbound_answer(const ois_header_t *request, ois_op_t *respop) {
    if (request == nullptr || respop == nullptr || request->result != 0) return OIS_UNBOUND_SILENT;
    if (request->operation == OIS_LOGIN) return OIS_UNBOUND_LOGIN;
    respop->header.result = 1;
    respop->header.operation = request->operation;
    respop->header.trn = request->trn;
    respop->header.zav_op = static_cast<int8_t>(ois_zav_op(1, request->operation));
    respop->result = OIS_RESULT_REFUSED;
    return OIS_UNBOUND_ANSWER;
}

void ois_process(connectorthread_t *ct, ois_op_t *op, vbuf_t *proftext) {
    static const char *const kFn = "ois_process";
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return;
    connectorchild_t *cc = ct->cc;
    char respbuf[OIS_OP_BUFSIZE];
    ois_op_t respop;
    ois_op_init(&respop, respbuf, sizeof respbuf);
    respop.header.result = 1;
    respop.header.operation = op->header.operation;
    respop.header.trn = op->header.trn;
    const int code = op->header.zav_op;
    respop.header.zav_op = static_cast<int8_t>(ois_zav_op(1, op->header.operation));
    ct_update2(ct, CT_UPDATE_STATE);
    CCLOG(cc, XLOG_DEBUG, "%s: %s operation %d (%s) trn %d\n", kFn, cc->nameno, code, ois_opname(code),
          static_cast<int>(op->header.trn));
    ois_pdudump(cc, op, 1);

    if (op->header.result != 0) {
        // A response.
        switch (code) {
        case OIS_LOGIN_RESP:
            if (!login_response(ct, op)) break;
            [[fallthrough]];
        case OIS_SUBMITSM_RESP:
        case OIS_DELIVERSM_RESP:
        case OIS_EXTSUBMITSM_RESP: {
            const int status = response_status(op);
            char ref[16];
            const bool has_ref = status == 0 && (code == OIS_SUBMITSM_RESP || code == OIS_EXTSUBMITSM_RESP);
            if (has_ref) snprintf(ref, sizeof ref, "%u", static_cast<unsigned>(op->smsc_ref_no));
            connector_handle_response(ct, static_cast<int>(op->header.trn), op->header.operation, status,
                                      has_ref ? ref : nullptr, status, nullptr, 0);
            break;
        }
        default:
            // Nothing of ours asks for it: it cannot answer any request,
            // whatever number it carries.
            CCLOG(cc, XLOG_WARNING, "%s: %s unexpected response %d (%s) trn %u ignored\n", kFn, cc->nameno, code,
                  ois_opname(code), static_cast<unsigned>(op->header.trn));
            break;
        }
        ois_op_clear(&respop);
        return;
    }

    // A client must log in before anything it sends is served: until then
    // a request is answered as the table of unbound sessions says (the
    // waiting room answers from the same table).
    if (cc_is_incoming(cc) && cc_getstate(cc) != OQATHREADSTATE_BOUND &&
        ois_unbound_answer(&op->header, &respop) == OIS_UNBOUND_ANSWER) {
        if (code == OIS_SUBMITSM || code == OIS_DELIVERSM)
            CCLOG(cc, XLOG_WARNING, "%s: %s %s before a login from IP %s refused\n", kFn, cc->nameno,
                  ois_opname(code), remote_ip(cc).c_str());
        push_ois_answer(ct, &respop, nullptr, 0, -1);
        ois_op_clear(&respop);
        return;
    }
    int64_t owed = -1;
    switch (code) {
    case OIS_SUBMITSM:
    case OIS_DELIVERSM:
        take_message(ct, op, &respop, proftext, &owed);
        break;
    case OIS_LOGIN:
        if (cc_is_incoming(cc)) {
            handle_login(ct, op, &respop, proftext);
        } else {
            // A centre has no account with us to log in to.
            respop.result = OIS_RESULT_REFUSED;
        }
        break;
    default:
        respop.result = OIS_RESULT_REFUSED;
        break;
    }
    push_ois_answer(ct, &respop, nullptr, 0, owed);
    ois_op_clear(&respop);
}

// ---- writing ----------------------------------------------------------------------

int ois_pending_flags(const ois_op_t *op, int is_message) {
    if (op == nullptr) return 0;
    int flags = OIS_PENDING_ACTIVITY;
    if (is_message) flags |= OIS_PENDING_MESSAGE;
    if (op->header.result == 0) {
        flags |= OIS_PENDING_RESPONSE;
        if (op->header.operation == OIS_LOGIN) flags |= OIS_PENDING_LOGIN;
    }
    return flags;
}

}  // extern "C"

namespace {

// ois_push_op for the answer to a submission whose id is owed its answer
// (answers, -1: none): the id is given once the answer has left the
// pipeline (written, or dropped with the session), so that no report on
// the message goes out on any of the client's sessions before it.
int push_ois_answer(connectorthread_t *ct, ois_op_t *op, qepdu_t *pdu, int is_message, int64_t answers) {
    static const char *const kFn = "ois_push_op";
    // Given on every way out that does not hand the id to the pipeline.
    auto give = [&] {
        if (answers >= 0) connector_answer_given(ct != nullptr ? ct->cc : nullptr, answers);
    };
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) {
        give();
        return -2;
    }
    connectorchild_t *cc = ct->cc;
    if (op->header.zav_op == -1)
        op->header.zav_op = static_cast<int8_t>(ois_zav_op(op->header.result, op->header.operation));
    if (op->header.result == 0) {
        const int trn = cc_trninc(cc);
        op->header.trn = static_cast<uint32_t>(trn);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s op %d (%s) gets new trn %d\n", kFn, cc->nameno, op->header.zav_op,
              ois_opname(op->header.zav_op), trn);
    }
    char storage[OIS_OP_BUFSIZE];
    vbuf_t bytes;
    vbuf_initbuf(&bytes, storage, sizeof storage);
    if (ois_encode_pdu(op, &bytes) < 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s operation %d (%s) cannot be encoded\n", kFn, cc->nameno, op->header.zav_op,
              ois_opname(op->header.zav_op));
        vbuf_freeptr(&bytes);
        give();
        return -1;
    }
    ois_pdudump(cc, op, 0);
    // A LOGIN's bytes hold its password: they are never logged.
    if (op->header.zav_op != OIS_LOGIN) {
        const int n = std::min(vbuf_length(&bytes), 512);
        std::string hex(static_cast<size_t>(2 * n + 1), '\0');
        hex.resize(static_cast<size_t>(hex_encode2(hex.data(), vbuf_tostring(&bytes), n)));
        CCLOG(cc, XLOG_DEBUG, "%s: %s len=%d trn=%u %s\n", kFn, cc->nameno, vbuf_length(&bytes),
              static_cast<unsigned>(op->header.trn), hex.c_str());
    }
    const int rc = ct_push_encoded(ct, ois_pending_flags(op, is_message),
                                   static_cast<int>(op->header.trn), static_cast<unsigned long>(op->header.operation),
                                   pdu, &bytes, answers);
    vbuf_freeptr(&bytes);
    return rc;
}

}  // namespace

extern "C" {

int ois_push_op(connectorthread_t *ct, ois_op_t *op, qepdu_t *pdu, int is_message, int /*incoming*/) {
    return push_ois_answer(ct, op, pdu, is_message, -1);
}

}  // extern "C"
