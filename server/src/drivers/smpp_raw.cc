/*
 * Carries SMPP PDUs between a client's session and its paired message-centre session by way of the
 * proxy layer. smpp_process_raw takes a PDU that was read, answers it locally, passes it to the
 * bind and unbind pairing, or relays it as a queue entry holding the header and body bytes.
 * smpp_send_raw later writes such an entry on the partner session under a new sequence number and
 * notes the old one in the child's map. The response finds its way back through that map and is
 * written directly, without queueing. smpp_raw_install must have filled the hook table before the
 * session code calls through it.
 */
#include "drivers/smpp_raw.h"

#include <string.h>

#include "base/log.h"
#include "drivers/smpp_msg.h"
#include "drivers/smpp_status.h"
#include "engine/connectorconnect.h"
#include "engine/connectorintake.h"
#include "engine/connectorops.h"
#include "engine/connectorqueue.h"
#include "engine/csm.h"
#include "engine/qstats.h"
#include "model/zrpoption.h"

namespace {

using Hold = mutex_hold;

bool is_response(uint32_t cmd) { return (cmd & SMPP_RESP) != 0; }

// Clears the response bit first, so a bind_resp counts as a bind too; a caller that must tell them
// apart also needs is_response.
bool is_bind(uint32_t cmd) {
    cmd &= ~SMPP_RESP;
    return cmd == SMPP_BIND_RECEIVER || cmd == SMPP_BIND_TRANSMITTER || cmd == SMPP_BIND_TRANSCEIVER;
}

// Compares the whole command id, so responses do not match: a submit_sm_resp yields false and
// smpp_build_raw_qe looks for no message text in it.
bool is_message_op(uint32_t cmd) {
    return cmd == SMPP_SUBMIT_SM || cmd == SMPP_DELIVER_SM || cmd == SMPP_DATA_SM || cmd == SMPP_SUBMIT_MULTI;
}

// A centre's bind refusal that no second try on the same session can mend
// (the client's credentials themselves): the pairing ends with it.
bool fatal_refusal(uint32_t status) {
    return status == SMPP_STATUS_INVPASWD || status == SMPP_STATUS_INVSYSID || status == SMPP_STATUS_INVSYSTYP;
}

// A child without a state machine skips the event, so callers need no check. The status is passed
// as the address of this call's parameter and must not be kept beyond csm_handle_event.
void post_event(connectorchild_t *cc, int event, int status) {
    if (cc == nullptr || cc->csm == nullptr) return;
    csm_handle_event(cc->csm, event, &status);
}

// Follows the same mapping as smpp_bind in the session code, and the two must agree. Requests and
// responses give the same type; whatever is neither transmitter nor transceiver becomes
// BINDTYPE_RX.
int bindtype_of(uint32_t cmd) {
    switch (cmd & ~SMPP_RESP) {
    case SMPP_BIND_TRANSMITTER: return BINDTYPE_TX;
    case SMPP_BIND_TRANSCEIVER: return BINDTYPE_TRX;
    default: return BINDTYPE_RX;
    }
}

// The inverse of bindtype_of: the answer's command id is rebuilt from the type raw_bind saved, so
// a client that sent bind_transceiver gets bind_transceiver_resp.
uint32_t bind_resp_of(int bindtype) {
    switch (bindtype) {
    case BINDTYPE_TX: return SMPP_RESP | SMPP_BIND_TRANSMITTER;
    case BINDTYPE_TRX: return SMPP_RESP | SMPP_BIND_TRANSCEIVER;
    default: return SMPP_RESP | SMPP_BIND_RECEIVER;
    }
}

// Writes a PDU to a child that may not be the caller's (through the
// child's own writer lock), with its PDU log line.
int write_to(connectorchild_t *cc, const smpp_header_t *header, const vbuf_t *body, const smpp_op_t *op) {
    smpp_pdudump(cc, header, op, 0);
    // A zeroed view with only the child set is enough to address another session, because
    // smpp_push_record takes the child from it.
    connectorthread_t view{};
    view.cc = cc;
    return smpp_push_record(&view, header, body, nullptr);
}

// A header-only answer to a request on this session.
int answer_local(connectorthread_t *ct, const smpp_header_t *request, uint32_t status) {
    smpp_header_t h{};
    // A response has no response of its own, so it is answered with generic_nack; a request gets
    // its own command id with the response bit added.
    h.command_id = is_response(request->command_id) ? SMPP_GENERIC_NACK : request->command_id | SMPP_RESP;
    h.command_status = status;
    h.trn = request->trn;
    vbuf_t empty;
    vbuf_init0(&empty);
    smpp_pdudump(ct->cc, &h, nullptr, 0);
    const int rc = smpp_push_record(ct, &h, &empty, nullptr);
    vbuf_freeptr(&empty);
    return rc;
}

// A header-only answer to a request that came from another session.
void answer_origin(connectorchild_t *origin, uint32_t command_id, int trn, uint32_t status) {
    // The asking session may have ended by the time its request is refused; the refusal is then
    // dropped. The trn must be the origin's own number, not the one used on the partner session.
    if (origin == nullptr || cc_isidle(origin)) return;
    smpp_header_t h{};
    h.command_id = command_id | SMPP_RESP;
    h.command_status = status;
    h.trn = trn;
    vbuf_t empty;
    vbuf_init0(&empty);
    write_to(origin, &h, &empty, nullptr);
    vbuf_freeptr(&empty);
}

// The stored header of a raw entry; false when it has none.
bool stored_header(const QE *qe, smpp_header_t *h) {
    int len = 0;
    const char *bytes = qe != nullptr ? qe_option_get2(qe, ZRP_KEY_SMPP_PDU_HEADER, &len) : nullptr;
    // A header of the wrong length counts as none. This is also the test for a raw entry:
    // smpp_send_raw and smpp_login_raw return 0 without it, and smpp_post_login_response falls
    // back to the status option.
    if (bytes == nullptr || len != SMPP_HEADER_SIZE) return false;
    smpp_parse_header(reinterpret_cast<const unsigned char *>(bytes), h);
    return true;
}

// The client's side of a pairing is the incoming connector's child.
bool is_master(connectorchild_t *cc) {
    return cc->connector != nullptr && cc->connector->type == CONNECTOR_TYPE_INCOMING;
}

// The client's bind (request) on the master.
int raw_bind(connectorthread_t *ct, smpp_op_t *op) {
    static const char *const kFn = "smpp_process_raw";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    // A second bind on a bound session is answered here and does not reach the centre.
    if (cc_getstate(cc) == OQATHREADSTATE_BOUND)
        return answer_local(ct, &op->header, SMPP_STATUS_ALYBND) == -2 ? ZRP_RC_SEND_FAILED : 0;
    // A bind whose version field is negative counts as 0x33. The converted value is on the scale
    // of the connector's setting, where anything above 33 allows SMPP 3.4 features.
    cc->interfaceversion = hex2dec(op->interface_version >= 0 ? op->interface_version : 0x33);
    const bool given = (connector_getflags(c, 1) & CF1_INTERFACEVERSION_GIVEN) != 0;
    // With a configured limit of 33, a client at 34 is refused because 33 < 34, while one at 33
    // passes. A limit of 0, or one not marked as given, refuses nobody.
    if (given && c->interfaceversion > 0 && c->interfaceversion < cc->interfaceversion) {
        CCLOG(cc, XLOG_INFO, "%s: %s client connected with interfaceversion %d, maximum %d is allowed\n", kFn,
              cc->nameno, cc->interfaceversion, c->interfaceversion);
        return answer_local(ct, &op->header, SMPP_STATUS_BINDFAIL) != 0 ? ZRP_RC_SEND_FAILED : 0;
    }
    if (CCLOG_ON(cc, XLOG_DEBUG))
        CCLOG(cc, XLOG_DEBUG, "%s: %s saving username `%s' and interfaceversion %d\n", kFn, cc->nameno,
              LogSafe(vbuf_tostring(&op->system_id)).c_str(), cc->interfaceversion);
    connector_set_username(cc, vbuf_tostring(&op->system_id));
    // The client counts as bound only once the centre has accepted it
    // (smpp_post_login_response); the type is what the partner binds as.
    cc_setbindtype(cc, bindtype_of(op->header.command_id));
    // The bind carries no origin: its answer comes back through the pairing's callback together
    // with the trn, not through the sequence-number map.
    QE *qe = smpp_build_raw_qe(ct, op, nullptr);
    if (qe == nullptr) return answer_local(ct, &op->header, SMPP_STATUS_SYSERR) != 0 ? ZRP_RC_SEND_FAILED : 0;
    // What the client wrote behind its bind is read once the partner's
    // answer is out, in order after it: a request that came with the bind
    // is relayed if the centre accepts it, refused if not.
    smpp_hold_reading(cc);
    const int rc = proxy_login(cc, qe, op->header.trn, smpp_post_login_response);
    // When the pairing did not start, the hold has to end here, or the reader would go on waiting
    // in turns of up to a second. Releasing a hold that is already gone does nothing.
    if (rc != 0) smpp_release_reading(cc);
    post_event(cc, CSM_EVENT_GOT_BIND_REQUEST, 0);
    return rc;
}

// Relays any other PDU: requests as raw entries to the partner, responses
// to the session their request came from.
int raw_relay(connectorthread_t *ct, smpp_op_t *op, connector_t *target) {
    static const char *const kFn = "smpp_process_raw";
    connectorchild_t *cc = ct->cc;
    proxyinfo_t *p = cc->proxyinfo;
    const uint32_t cmd = op->header.command_id;
    // Stays -1 until the destination is known. Only a response whose mapping names its origin sets
    // it here; everything else goes through the routing below.
    int instance = -1;
    proxyentryinfo_t *origin = nullptr;
    if (is_response(cmd)) {
        proxytrninfo_t *t = nullptr;
        if (p != nullptr) {
            // The lock covers just the lookup. The mapping taken out belongs to this function from
            // then on and is freed below, once its contents are copied.
            Hold h(p->lock);
            t = proxy_trnmap_take(p, op->header.trn);
        }
        CCLOG(cc, XLOG_DEBUG2, "%s: %s lookup trn %d got infop at %p\n", kFn, cc->nameno, op->header.trn,
              static_cast<void *>(t));
        if (t != nullptr) {
            // Restores the requester's number: if request 7 went out as 42, the response arrives
            // with 42 and is passed on with 7. This must precede smpp_build_raw_qe and write_to,
            // which both use op->header.
            op->header.trn = t->trn;
            if (t->entryinfo != nullptr) {
                target = t->entryinfo->connector;
                instance = t->entryinfo->instance;
                CCLOG(cc, XLOG_DEBUG2, "%s: %s found trn %d and target %s,%d in trninfo at %p\n", kFn, cc->nameno,
                      t->trn, target != nullptr ? target->name : "", instance, static_cast<void *>(t));
            } else {
                CCLOG(cc, XLOG_WARNING, "%s: %s trninfo at %p has entryinfo NULL!\n", kFn, cc->nameno,
                      static_cast<void *>(t));
            }
            proxytrninfo_free(t);
        }
    } else {
        // Guards the client's side only. A request from the centre passes here and is checked by
        // smpp_send_raw against the state of the session it is to be written on.
        if (is_master(cc) && cc_getstate(cc) != OQATHREADSTATE_BOUND) {
            // Not accepted by the centre (yet): nothing is relayed.
            return answer_local(ct, &op->header, SMPP_STATUS_INVBNDSTS) != 0 ? ZRP_RC_SEND_FAILED : 0;
        }
        // Ownership passes to smpp_build_raw_qe, which frees it on failure or hangs it on the
        // entry, so no path below frees it.
        origin = proxyentryinfo_create(cc);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s creating entryinfo with %s at %p\n", kFn, cc->nameno, cc->nameno,
              static_cast<void *>(origin));
    }
    QE *qe = smpp_build_raw_qe(ct, op, origin);
    if (qe == nullptr)
        return is_response(cmd) ? -1
                                : (answer_local(ct, &op->header, SMPP_STATUS_SYSERR) != 0 ? ZRP_RC_SEND_FAILED : 0);
    if (instance < 0) {
        connector_t *wanted = target;
        target = proxy_nextroutingtarget(cc, qe, &instance, wanted);
        // The wanted connector, found by message id for query, replace and cancel, is a
        // preference: if it yields no target, routing is tried once more without it.
        if (target == nullptr && wanted != nullptr) target = proxy_nextroutingtarget(cc, qe, &instance, nullptr);
    }
    if (target == nullptr) {
        CCLOG(cc, XLOG_INFO, "%s: %s no proxy connector!\n", kFn, cc->nameno);
        qe_free0(qe);
        // A request nobody will answer is refused rather than left hanging.
        if (!is_response(cmd)) return answer_local(ct, &op->header, SMPP_STATUS_SYSERR) != 0 ? ZRP_RC_SEND_FAILED : -1;
        return -1;
    }
    if (!is_response(cmd)) {
        qe_option_replaceint(qe, ZRP_KEY_INSTANCE, instance);
        // Counted before queueing, so requests the partner refuses are in these statistics as
        // well.
        qstats_inc(cc->connector->qstats, ct->now.tv_sec);
        qstats_inc(cc->qstats, ct->now.tv_sec);
        qe->flags |= QE_FLAG_PROXY_ROUTED;
        // The entry is not touched after this call, whatever the result; a refusal is built from
        // op alone.
        const int rc = connector_addqe_and_log(cc, target, qe, QUEUE_FLAG_OK | QUEUE_FLAG_NOROUTELOG, nullptr);
        if (rc != 0) {
            CCLOG(cc, XLOG_INFO, "%s: %s partner refused the request with %d\n", kFn, cc->nameno, rc);
            // A refused submit_sm is answered with SUBMITFAIL, a refused query_sm with SYSERR.
            // Once that answer is written the request counts as handled and the result is 0.
            return answer_local(ct, &op->header, is_message_op(cmd) ? SMPP_STATUS_SUBMITFAIL : SMPP_STATUS_SYSERR) != 0
                       ? 13
                       : 0;
        }
        return 0;
    }
    // A response is written straight to its session; its entry served only for routing and is
    // freed. If that session is gone or idle, the response is dropped and the result is still 0.
    // smpp_build_raw_qe has already set op->header.datalen to the body's length.
    connectorchild_t *to = connector_getchild(target, instance);
    if (to != nullptr && !cc_isidle(to)) write_to(to, &op->header, &op->data, op);
    qe_free0(qe);
    return 0;
}

}  // namespace

extern "C" {

void *smpp_op_dup(const void *from) {
    const auto *op = static_cast<const smpp_op_t *>(from);
    if (op == nullptr) return nullptr;
    smpp_op_t *copy = smpp_op_create();
    if (copy == nullptr) return nullptr;
    copy->header = op->header;
    vbuf_append2(&copy->data, vbuf_tostring(&op->data), static_cast<int>(vbuf_length(&op->data)));
    // Fields are derived from the copied body, not copied one by one, so a change made only to the
    // source's parsed fields does not appear in the copy. The header must be in place first, since
    // the command id decides how the body is laid out.
    smpp_parse_data(nullptr, copy);
    return copy;
}

// The length written comes from header->datalen, so the caller must set it beforehand: with a
// 20-byte body, command_length becomes 36.
void smpp_set_pdu_header(const smpp_header_t *header, QE *qe) {
    if (header == nullptr || qe == nullptr) return;
    vbuf_t bytes;
    vbuf_init0(&bytes);
    smpp_build_header(&bytes, header, header->datalen);
    qe_option_replace2(qe, ZRP_KEY_SMPP_PDU_HEADER, vbuf_tostring(&bytes), static_cast<int>(vbuf_length(&bytes)));
    vbuf_freeptr(&bytes);
}

// Stores a copy, so the caller keeps its own op. A record already attached is released through the
// entry's own op_free before the three fields are replaced together. The stored op is null when
// the copy fails.
void smpp_save_op_in_qe(connectorchild_t *, QE *qe, smpp_op_t *op) {
    if (qe == nullptr || op == nullptr) return;
    if (qe->op != nullptr && qe->op_free != nullptr) qe->op_free(qe->op);
    qe->op = smpp_op_dup(op);
    qe->op_free = [](void *o) { smpp_op_free(static_cast<smpp_op_t *>(o)); };
    qe->op_dup = smpp_op_dup;
}

// Takes origin over on every path: it is freed on the early returns and otherwise ends in
// qe->entryinfo. The caller's op is changed too, as its header.datalen is set to the length of the
// body.
QE *smpp_build_raw_qe(connectorthread_t *ct, smpp_op_t *op, proxyentryinfo_t *origin) {
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) {
        proxyentryinfo_free(origin);
        return nullptr;
    }
    connectorchild_t *cc = ct->cc;
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) {
        proxyentryinfo_free(origin);
        return nullptr;
    }
    qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_RAW);
    // Must come before smpp_set_pdu_header, which computes the stored command_length from it.
    op->header.datalen = static_cast<int>(vbuf_length(&op->data));
    smpp_set_pdu_header(&op->header, qe);
    qe_option_replace2(qe, ZRP_KEY_SMPP_PDU_BODY, vbuf_tostring(&op->data), static_cast<int>(vbuf_length(&op->data)));
    const uint32_t cmd = op->header.command_id;
    // The response bit is dropped, so submit_sm and submit_sm_resp show the same operation here;
    // the stored header is what tells them apart.
    qe_option_replaceint(qe, ZRP_KEY_SMSCOP, static_cast<int>(cmd & ~SMPP_RESP));
    // Zero is a value worth keeping for this field, so only a negative one is left out. For the
    // next two fields a missing option stands for zero as well as for absent.
    if (op->more_messages_to_send >= 0) qe_option_replaceint(qe, ZRP_KEY_MMS, op->more_messages_to_send);
    if (op->registered_delivery > 0) qe_option_replaceint(qe, ZRP_KEY_DLR, op->registered_delivery);
    if (op->data_coding > 0) qe_option_replaceint(qe, ZRP_KEY_DCS, op->data_coding);
    // The bind's password stays in the body bytes only: the entry's options
    // reach logs and lists, the body goes nowhere but the partner.
    if (vbuf_length(&op->system_id) > 0) qe_option_replace2(qe, ZRP_KEY_USERNAME, vbuf_tostring(&op->system_id), -1);
    if (vbuf_length(&op->sourceaddr) > 0) qe_option_replace2(qe, ZRP_KEY_SOURCEADDR, vbuf_tostring(&op->sourceaddr), -1);
    if (vbuf_length(&op->destaddr) > 0) qe_option_replace2(qe, ZRP_KEY_DESTADDR, vbuf_tostring(&op->destaddr), -1);
    if (op->interface_version > 0) qe_option_replaceint(qe, ZRP_KEY_INTERFACEVERSION, op->interface_version);
    if (is_message_op(cmd)) {
        int len = 0;
        const char *text = smpp_op_message(op, &len);
        // Bit 0x40 of esm_class marks a user data header at the start of the text. The test for >=
        // 0 is needed because a field of -1 has every bit set and would otherwise pass as having
        // one.
        if (text != nullptr && len > 0)
            smpp_set_message(ct, qe, text, len, op->esm_class >= 0 && (op->esm_class & 0x40) != 0);
    }
    smpp_save_op_in_qe(cc, qe, op);
    qe->entryinfo = origin;
    return qe;
}

// Runs for PDUs read on either side of the pairing, and is_master decides which meaning a bind,
// bind_resp, unbind or unbind_resp has. Commands without a case of their own, such as submit_sm,
// deliver_sm and their responses, go to raw_relay with no preferred target.
int smpp_process_raw(connectorthread_t *ct, smpp_op_t *op) {
    static const char *const kFn = "smpp_process_raw";
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    const uint32_t cmd = op->header.command_id;
    switch (cmd) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER:
        if (is_master(cc)) return raw_bind(ct, op);
        return answer_local(ct, &op->header, SMPP_STATUS_INVCMDID) != 0 ? ZRP_RC_SEND_FAILED : 0;
    case SMPP_RESP | SMPP_ENQUIRE_LINK: return 0;
    case SMPP_ENQUIRE_LINK: return answer_local(ct, &op->header, 0) != 0 ? ZRP_RC_SEND_FAILED : 0;
    case SMPP_UNBIND:
        if (!is_master(cc)) {
            // The centre ends the partner's session: answer, and let the
            // pairing end with it.
            const int rc = answer_local(ct, &op->header, 0);
            cc_setflags(cc, CCF_CLOSE_AFTER_REPLIES);
            return rc != 0 ? ZRP_RC_SEND_FAILED : 0;
        }
        // unbindreceived is set with the answer: the engine ends the
        // session once it sees it, and the relayed unbind must go first.
        if (cc->csm != nullptr || !cc_hasproxyentries(cc)) {
            smpp_post_unbind_response(cc, nullptr, op->header.trn);
            post_event(cc, CSM_EVENT_GOT_UNBIND_REQUEST, 0);
            // No callback is passed, because the client already has its unbind_resp from the call
            // above and must not get a second one.
            proxy_logout(cc, nullptr, op->header.trn, nullptr);
            cc_close_after_replies(cc);
            return 0;
        } else {
            QE *qe = smpp_build_raw_qe(ct, op, nullptr);
            // The client's trn goes along with the callback, which needs it to number the
            // unbind_resp.
            return proxy_logout(cc, qe, op->header.trn, smpp_post_unbind_response);
        }
    case SMPP_RESP | SMPP_BIND_RECEIVER:
    case SMPP_RESP | SMPP_BIND_TRANSMITTER:
    case SMPP_RESP | SMPP_BIND_TRANSCEIVER: {
        if (is_master(cc)) return -1;
        // smpp_send_raw sets this flag when the client's bind goes out, so it covers the time
        // until the centre's answer arrives.
        cc_clearproxyflag(cc, PROXYF_OWN_BIND);
        const int status = static_cast<int>(op->header.command_status);
        if (status == 0) {
            // The partner must count as bound before proxy_login_reply lets the client go on:
            // smpp_send_raw refuses requests for a session that is not bound, and the client's
            // first ones may already be waiting behind its bind.
            smpp_bind(cc, cmd);
            cc_log_event(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, 1, 0, vbuf_tostring(&op->system_id));
        } else {
            cc_log_event(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc, 0, status, nullptr);
        }
        // The entry keeps the bind_resp's header, from which smpp_post_login_response reads the
        // centre's status.
        QE *qe = smpp_build_raw_qe(ct, op, nullptr);
        // The last argument marks a final refusal: INVPASWD passes 1, while BINDFAIL passes 0 and
        // leaves the client free to bind again.
        proxy_login_reply(cc, qe, fatal_refusal(static_cast<uint32_t>(status)) ? 1 : 0);
        post_event(cc, CSM_EVENT_GOT_BIND_RESPONSE, status);
        return 0;
    }
    case SMPP_RESP | SMPP_UNBIND:
        if (is_master(cc)) return 0;
        return proxy_logout_reply(cc) != 0 ? 0 : -1;
    case SMPP_QUERY_SM:
    case SMPP_REPLACE_SM:
    case SMPP_CANCEL_SM: {
            if (CCLOG_ON(cc, XLOG_DEBUG2))
            CCLOG(cc, XLOG_DEBUG2, "%s: %s cancel message id `%s'\n", kFn, cc->nameno,
                  LogSafe(vbuf_tostring(&op->messageid)).c_str());
        // The id leads to a preferred connector; raw_relay routes freely if there is none.
        connector_t *target = proxy_get_for_messageid(cc, vbuf_tostring(&op->messageid));
        return raw_relay(ct, op, target);
    }
    default: return raw_relay(ct, op, nullptr);
    }
}

// Each return of 0 comes before pdu or its entry is changed, so the caller can still handle them
// another way. After a 1 both are used up, even when the write failed, and the caller must not
// touch them.
int smpp_send_raw(connectorthread_t *ct, qepdu_t *pdu, int map) {
    static const char *const kFn = "smpp_send_raw";
    if (ct == nullptr || ct->cc == nullptr || pdu == nullptr || pdu->qe == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    QE *qe = pdu->qe;
    const int pstate = cc_getproxystate(cc);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter state %d proxy state %d flags 0%02x qe->op at %p\n", kFn, cc->nameno,
          cc_getstate(cc), pstate, static_cast<unsigned>(cc_getproxyflags(cc)), qe->op);
    if (pstate == PROXY_FREE) return 0;
    smpp_header_t h{};
    if (!stored_header(qe, &h)) return 0;
    int blen = 0;
    const char *bbytes = qe_option_get2(qe, ZRP_KEY_SMPP_PDU_BODY, &blen);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s sending raw data for qe %s with body length %d from qepdu at %p in state %d\n",
          kFn, cc->nameno, qe_id_s(qe), blen, static_cast<void *>(pdu), cc_getstate(cc));
    const uint32_t cmd = h.command_id;
    auto *origin = static_cast<proxyentryinfo_t *>(qe->entryinfo);
    if (is_bind(cmd)) {
        // The client's own bind goes to the centre as the client wrote it:
        // the centre alone decides about the client's credentials.
        cc_setproxyflag(cc, PROXYF_OWN_BIND);
    } else if (!is_response(cmd) && cmd != SMPP_UNBIND && cc_getstate(cc) != OQATHREADSTATE_BOUND) {
        // Never relayed over a session the centre has not bound.
        connectorchild_t *from = proxyentry_getcc(cc, origin);
        CCLOG(cc, XLOG_INFO, "%s: %s session not bound, refusing %s\n", kFn, cc->nameno, smpp_opname(cmd));
        // At this point h.trn is still the requester's number; it is replaced only further down,
        // so the refusal matches the request the origin sent.
        answer_origin(from, cmd, h.trn, SMPP_STATUS_INVBNDSTS);
        qe->op_after_unlock = QE_OP_FREE;
        qepdu_free(pdu);
        return 1;
    }
    cc_log_event(XLOG_INFO, CONNECTOR_EVENT_SEND, cc, h.command_status == 0, static_cast<int>(h.command_status),
                 smpp_opname(cmd));
    if (cmd == SMPP_UNBIND) cc_log_event(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc, 1, 0, nullptr);
    if (!is_response(cmd)) {
        // Requests get the next number of this session, since numbers chosen by different clients
        // could collide on it. A response keeps the number in its stored header.
        const int trn = cc_trninc(cc);
        // Binds are left out of the map because their answer returns through the pairing's
        // callback.
        if (map && !is_bind(cmd) && cc->proxyinfo != nullptr) {
            // The origin moves from the entry to the mapping; clearing the field leaves it a
            // single owner.
            qe->entryinfo = nullptr;
            proxytrninfo_t *t = proxytrninfo_create(h.trn, origin);
            CCLOG(cc, XLOG_DEBUG2, "%s: %s saving mapping from %d to %d and target %s,%d with trninfo at %p\n", kFn,
                  cc->nameno, trn, h.trn, origin != nullptr && origin->connector != nullptr ? origin->connector->name : "",
                  origin != nullptr ? origin->instance : -1, static_cast<void *>(t));
            // The mapping has to be in place before the PDU is written, or a quick response could
            // reach the reader thread and find nothing. The log line above comes first because t
            // may be taken and freed as soon as the lock is released.
            Hold l(cc->proxyinfo->lock);
            proxy_trnmap_put(cc->proxyinfo, trn, t, cc);
        }
        // With a stored number of 7 and a new one of 42, the map leads from 42 to 7 and the PDU
        // goes out with 42.
        h.trn = trn;
    }
    vbuf_t body;
    vbuf_init0(&body);
    if (bbytes != nullptr && blen > 0) vbuf_append2(&body, bbytes, blen);
    // Taken from the bytes about to be sent, so a missing or empty body gives a length of 0 and a
    // PDU of just the header.
    h.datalen = static_cast<int>(vbuf_length(&body));
    smpp_pdudump(cc, &h, static_cast<const smpp_op_t *>(qe->op), 0);
    const int rc = smpp_push_record(ct, &h, &body, pdu);
    vbuf_freeptr(&body);
    // On failure the entry and pdu are still ours to release. After a 0 they are left alone: for a
    // disconnecting proxy, smpp_push_record has already freed the pdu.
    if (rc != 0) {
        qe->op_after_unlock = QE_OP_FREE;
        qepdu_free(pdu);
    }
    return 1;
}

int smpp_login_raw(connectorthread_t *ct, QE *qe) {
    smpp_header_t h{};
    if (ct == nullptr || qe == nullptr || !stored_header(qe, &h)) return 0;
    qepdu_t *pdu = qepdu_create();
    if (pdu == nullptr) return 0;
    pdu->qe = qe;
    // The map argument is 0 as a bind needs no mapping. A result of 1 makes smpp_login finish with
    // success; on 0 it builds a bind of its own from the connector's credentials.
    return smpp_send_raw(ct, pdu, 0);
}

// Owns qe and frees it on every path. The order is fixed: find the status, mark the session bound,
// queue the answer, post the event, and only then let the held reader continue or refuse what it
// holds.
void smpp_post_login_response(connectorchild_t *cc, QE *qe, int trn) {
    static const char *const kFn = "smpp_post_login_response";
    if (cc == nullptr) {
        if (qe != nullptr) qe_free0(qe);
        return;
    }
    const int bindtype = cc_getbindtype(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s trn %d for mode %d\n", kFn, cc->nameno, trn, bindtype);
    smpp_header_t stored{};
    // No result at all (-1): the pairing ended before the centre answered.
    uint32_t status = SMPP_STATUS_BINDFAIL;
    bool no_result = true;
    // The centre's own bind_resp header comes first, then a plain status option as set by
    // smpp_proxy_login_reply. With neither, the client gets BINDFAIL and its session ends.
    if (stored_header(qe, &stored)) {
        status = stored.command_status;
        no_result = false;
    } else if (qe != nullptr && qe_option_getint(qe, ZRP_KEY_STATUS, -1) >= 0) {
        status = static_cast<uint32_t>(qe_option_getint(qe, ZRP_KEY_STATUS, -1));
        no_result = false;
    }
    // A refusal that ends the pairing (no result, or one the partner takes
    // as final, which marks the pairing only once this answer is out) ends
    // the client's session after the answer; after any other refusal the
    // client may bind again.
    const bool ends =
        status != 0 && (no_result || fatal_refusal(status) || (cc_getproxyflags(cc) & PROXYF_DISCONNECTING) != 0);
    char buf[SMPP_RESP_BUFSIZE];
    smpp_op_t respop;
    smpp_op_init(&respop, buf, sizeof buf);
    respop.header.command_id = bind_resp_of(bindtype);
    respop.header.command_status = status;
    respop.header.trn = trn;
    // Bound before the answer is queued: a client that sends a request right after reading the
    // answer would otherwise be refused by raw_relay.
    if (status == 0) smpp_bind(cc, respop.header.command_id);
    // Fills in the system id and version, so it has to run before smpp_build_response encodes the
    // record into respop.data.
    smpp_build_login_respop(cc, &respop);
    smpp_build_response(cc, &respop);
    connectorthread_t view{};
    view.cc = cc;
    smpp_push_record(&view, &respop.header, &respop.data, nullptr);
    smpp_op_clear(&respop);
    if (qe != nullptr) qe_free0(qe);
    if (status == 0) post_event(cc, CSM_EVENT_BIND_RESPONSE_SENT, 0);
    // What the client wrote behind its bind follows the answer: read on,
    // or, when the session ends, refused before it closes.
    if (ends) {
        smpp_refuse_held_reading(cc);
    } else {
        smpp_release_reading(cc);
    }
}

void smpp_post_unbind_response(connectorchild_t *cc, QE *qe, int trn) {
    // The entry is freed unread: the client gets an unbind_resp with status 0 whatever the
    // partner's logout brought.
    if (qe != nullptr) qe_free0(qe);
    if (cc == nullptr) return;
    __atomic_store_n(&cc->unbindreceived, trn, __ATOMIC_RELAXED);
    smpp_header_t h{};
    h.command_id = SMPP_RESP | SMPP_UNBIND;
    h.trn = trn;
    vbuf_t empty;
    vbuf_init0(&empty);
    write_to(cc, &h, &empty, nullptr);
    vbuf_freeptr(&empty);
}

// Makes an entry with a status but no stored header, the second case smpp_post_login_response
// looks for. If no entry can be created, null is passed on, and that function takes a null entry
// as no result.
void smpp_proxy_login_reply(connectorchild_t *cc, int status) {
    QE *qe = qe_create();
    if (qe != nullptr) qe_option_replaceint(qe, ZRP_KEY_STATUS, status);
    proxy_login_reply(cc, qe, fatal_refusal(static_cast<uint32_t>(status)) ? 1 : 0);
}

// Sets just these four hooks and leaves the others in the table as they are. smpp_login and
// smpp_process call raw_login and raw_process without a null check, so this has to run before the
// first proxy session.
void smpp_raw_install(void) {
    smpp_hooks_t *h = smpp_hooks();
    h->raw_process = smpp_process_raw;
    h->raw_login = smpp_login_raw;
    h->send_raw = smpp_send_raw;
    h->proxy_login_reply = smpp_proxy_login_reply;
}

}  // extern "C"
