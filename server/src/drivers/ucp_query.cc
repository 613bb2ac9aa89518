// UCP inquiry, delete and modify (see ucp_query.h).
#include "drivers/ucp_query.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "base/charset.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/xtime.h"
#include "drivers/ucp_msg.h"
#include "engine/connectoraddr.h"
#include "engine/connectoradmin.h"
#include "engine/connectorconnect.h"
#include "engine/connectordlr.h"
#include "engine/connectorintake.h"
#include "engine/connectorqueue.h"
#include "engine/connectorroute.h"
#include "engine/connectortext.h"
#include "store/dlr_cancel.h"
#include "store/qe_db.h"
#include "store/kwstore.h"

namespace {

constexpr int kEcNotAllowed = 4;
constexpr int kEcBadAddress = 6;
constexpr int kEcNotFound = 27;

const char *nonnull(const char *s) { return s != nullptr ? s : ""; }

bool acision(const connectorchild_t *cc) {
    return cc != nullptr && cc->connector != nullptr && (connector_getflags(cc->connector, 1) & CF1_ACISIONMODE) != 0;
}

// Source and destination of a request, formatted as the connector's rules
// say; the NACK code (04 source, 06 destination) or 0.
int format_addresses(connectorchild_t *cc, ucp_op_t *op, int msgtype, int event, vbuf_t *source, vbuf_t *dest) {
    vbuf_appendbuf(source, &op->field_oadc);
    vbuf_appendbuf(dest, &op->field_adc);
    int forced = 0;
    int rc = connector_formatsource(cc, source, msgtype, &forced);
    if (rc != 0) {
        cc_log_event(XLOG_INFO, event, cc, 0, rc, vbuf_tostring(&op->field_oadc));
        return kEcNotAllowed;
    }
    rc = connector_formatdest(cc, dest, msgtype);
    if (rc != 0) {
        cc_log_event(XLOG_INFO, event, cc, 0, rc, vbuf_tostring(&op->field_adc));
        return kEcBadAddress;
    }
    return 0;
}

// The ids of a delete's MSG: hex-decoded text, split at blanks.
std::vector<std::string> delete_ids(const ucp_op_t *op) {
    std::vector<std::string> ids;
    const int n = vbuf_length(&op->field_msg);
    if (n == 0) return ids;
    std::string text(static_cast<size_t>(n / 2 + 1), '\0');
    text.resize(static_cast<size_t>(hex_decode2(vbuf_tostring(&op->field_msg), text.data(), n - n % 2)));
    std::string cur;
    for (char c : text) {
        if (c == ' ') {
            if (!cur.empty()) ids.push_back(cur);
            cur.clear();
        } else if (c != '\0') {
            cur += c;
        }
    }
    if (!cur.empty()) ids.push_back(cur);
    return ids;
}

// One answer entry towards the client's own session.
int post_answer(connectorchild_t *cc, int msgtype, const char *source, const char *dest, const vbuf_t *text,
                bool same_session) {
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) return -1;
    qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, msgtype);
    // The answer goes back to the client: the request's originator is its
    // recipient.
    if (connector_setaddresses(cc, qe, source, dest, nullptr) != 0) {
        qe_free0(qe);
        return -1;
    }
    qe_option_replace2(qe, ZRP_KEY_MESSAGE, vbuf_tostring(text), vbuf_length(text));
    qe_option_replaceint(qe, ZRP_KEY_CHARCODE, CHARCODE_LATIN1);
    if (same_session) {
        qe->flags |= QE_FLAG_INTERNAL;
        qe_option_replaceint(qe, ZRP_KEY_INSTANCE, cc->instance);
        // After the request's acknowledgement.
        qe->holduntil.tv_usec += 10000;
        if (qe->holduntil.tv_usec >= 1000000) {
            qe->holduntil.tv_sec += 1;
            qe->holduntil.tv_usec -= 1000000;
        }
    }
    qeid_t id{};
    const int rc = connector_routeto(cc, qe, 0, cc->connector, &id);
    return rc == 0 ? 0 : -1;
}

// MT and MSG of an answer entry; the message length.
int answer_message(ucp_op_t *op, qepdu_t *qepdu) {
    op->field_mt = 3;
    vbuf_init(&op->field_msg);
    vbuf_appendhex2(&op->field_msg, vbuf_tostring(&qepdu->msg), vbuf_length(&qepdu->msg));
    return vbuf_length(&qepdu->msg);
}

void answer_addresses(ucp_op_t *op, qepdu_t *qepdu, connectorchild_t *cc) {
    QE *qe = qepdu->qe;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", "ucp_op_response", cc->nameno);
    vbuf_append(&op->field_adc, nonnull(qe_option_get(qe, ZRP_KEY_DESTADDR)));
    vbuf_append(&op->field_oadc, nonnull(qe_option_get(qe, ZRP_KEY_SOURCEADDR)));
    const char *ac = qe_option_get(qe, ZRP_KEY_AUTHCODE);
    if (ac != nullptr) vbuf_append(&op->field_ac, ac);
}

bool refuse_empty(connectorchild_t *cc, int len, QE *qe) {
    if (len != 0 || cc->connector == nullptr || (connector_getflags(cc->connector, 0) & CF0_REJECT_EMPTY) == 0)
        return false;
    CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message %s on the way out\n", "ucp_send", cc->nameno, qe_id_s(qe));
    return true;
}

}  // namespace

extern "C" {

void ucp_query_install(void) {
    ucp_hooks_t *h = ucp_hooks();
    h->modify = ucp_handle_modify;
    h->inquiry = ucp_handle_inquiry;
    h->delete_message = ucp_handle_delete;
}

// ---- answers ------------------------------------------------------------------------

void ucp_inquiry_text(connectorchild_t *cc, vbuf_t *out, const char *dest, const char *messageid) {
    vbuf_init(out);
    const bool found = messageid != nullptr;
    if (acision(cc)) {
        if (found) {
            vbuf_append(out, "Message for ");
            vbuf_append(out, nonnull(dest));
            vbuf_append(out, ", is buffered ");
            vbuf_append(out, messageid);
        } else {
            vbuf_append(out, "There are no messages for ");
            vbuf_append(out, nonnull(dest));
            vbuf_append(out, " waiting to be sent");
        }
        return;
    }
    vbuf_append(out, "BUFFERED MESSAGES FOR ");
    vbuf_append(out, nonnull(dest));
    if (found) {
        vbuf_append(out, ":");
        vbuf_append(out, messageid);
    }
}

void ucp_delete_text(connectorchild_t *cc, vbuf_t *out, const char *dest, const char *messageid, int status) {
    vbuf_init(out);
    if (acision(cc)) {
        vbuf_append(out, "Message for ");
        vbuf_append(out, nonnull(dest));
        if (messageid == nullptr) {
            vbuf_append(out, " deletion failed");
            return;
        }
        vbuf_append(out, " with timestamp ");
        vbuf_append(out, messageid);
        vbuf_append(out, status == 0 ? " has been deleted" : " deletion failed");
        return;
    }
    vbuf_append(out, "MESSAGE DELETED ");
    vbuf_append(out, nonnull(dest));
    if (messageid != nullptr) {
        vbuf_append(out, ":");
        vbuf_append(out, messageid);
    }
}

int ucp_post_inquiry_response(connectorchild_t *cc, const char *source, const char *dest, const char *messageid) {
    if (cc == nullptr) return -1;
    CCLOG(cc, XLOG_DEBUG, "%s: %s sending inquiry response for destination %s id %s\n", "ucp_post_inquiry_response",
          cc->nameno, nonnull(dest), nonnull(messageid));
    vbuf_t text;
    vbuf_init0(&text);
    ucp_inquiry_text(cc, &text, dest, messageid);
    const int rc = post_answer(cc, ZRP_MSGTYPE_QUERY_RESP, source, dest, &text, true);
    vbuf_freeptr(&text);
    return rc;
}

int ucp_post_delete_response(connectorchild_t *cc, const char *source, const char *dest, const char *messageid,
                             int status) {
    if (cc == nullptr) return -1;
    CCLOG(cc, XLOG_DEBUG, "%s: %s sending delete response for destination %s id %s\n", "ucp_post_delete_response",
          cc->nameno, nonnull(dest), nonnull(messageid));
    vbuf_t text;
    vbuf_init0(&text);
    ucp_delete_text(cc, &text, dest, messageid, status);
    const int rc = post_answer(cc, ZRP_MSGTYPE_DELETE_RESP, source, dest, &text, true);
    vbuf_freeptr(&text);
    return rc;
}

// ---- requests -----------------------------------------------------------------------

void ucp_handle_inquiry(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp) {
    static const char *const kFn = "ucp_handle_inquiry";
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", kFn, cc->nameno);
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    const int ec = format_addresses(cc, op, ZRP_MSGTYPE_QUERY, CONNECTOR_EVENT_QUERY, &source, &dest);
    if (ec != 0) {
        ucp_set_response_error(resp->respop, ec, nullptr);
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return;
    }
    std::string what = std::string("sourceaddr=") + vbuf_tostring(&source) + ", destaddr=" + vbuf_tostring(&dest);
    cc_log_event(XLOG_INFO, CONNECTOR_EVENT_QUERY, cc, 1, 0, what.c_str());
    // The keyword store knows the addresses as the client gave them.
    pbuf_t *forwarded = nullptr;
    pbuf_t *local = kwstore_query(cc, vbuf_tostring(&op->field_oadc), vbuf_tostring(&op->field_adc), nullptr,
                                  &forwarded, 0);
    const int nlocal = pbuf_size(local), nforwarded = pbuf_size(forwarded);
    CCLOG(cc, XLOG_DEBUG, "%s: %s got %d responses, %d forwarded\n", kFn, cc->nameno, nlocal, nforwarded);
    // The acknowledgement goes first; the answers follow it.
    resp->respop->a_or_n = 'A';
    for (int i = 0; local != nullptr && i < local->used; ++i) {
        const char *id = static_cast<const char *>(pbuf_getat(local, i));
        if (id != nullptr)
            ucp_post_inquiry_response(cc, vbuf_tostring(&op->field_oadc), vbuf_tostring(&op->field_adc), id);
    }
    if (nlocal == 0)
        ucp_post_inquiry_response(cc, vbuf_tostring(&op->field_oadc), vbuf_tostring(&op->field_adc), nullptr);
    pbuf_free(local);
    pbuf_free(forwarded);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s done\n", kFn, cc->nameno);
}

void ucp_handle_delete(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp) {
    static const char *const kFn = "ucp_handle_delete";
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", kFn, cc->nameno);
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    const int ec = format_addresses(cc, op, ZRP_MSGTYPE_DELETE, CONNECTOR_EVENT_DELETE, &source, &dest);
    if (ec != 0) {
        ucp_set_response_error(resp->respop, ec, nullptr);
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return;
    }
    const std::vector<std::string> ids = delete_ids(op);
    std::string what = std::string("sourceaddr=") + vbuf_tostring(&source) + ", destaddr=" + vbuf_tostring(&dest);
    std::string list;
    for (const auto &id : ids) list += (list.empty() ? "" : " ") + id;
    if (!ids.empty()) what += ", messageid=" + list;
    cc_log_event(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc, 1, 0, what.c_str());
    resp->respop->a_or_n = 'A';
    const char *src = vbuf_tostring(&source);
    const char *dst = vbuf_tostring(&dest);
    std::vector<const char *> pass;
    for (const auto &id : ids) pass.push_back(id.c_str());
    if (pass.empty()) pass.push_back(nullptr);
    for (size_t i = 0; i < pass.size(); ++i) {
        if (i + 1 < pass.size()) CCLOG(cc, XLOG_DEBUG2, "%s: %s next id is %s\n", kFn, cc->nameno, pass[i + 1]);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s check message id %s\n", kFn, cc->nameno, nonnull(pass[i]));
        pbuf_t *forwarded = nullptr;
        pbuf_t *local = kwstore_query(cc, src, dst, pass[i], &forwarded, 1);
        const int nlocal = pbuf_size(local), nforwarded = pbuf_size(forwarded);
        CCLOG(cc, XLOG_DEBUG, "%s: %s got %d responses and %d forwards\n", kFn, cc->nameno, nlocal, nforwarded);
        if (nlocal == 0 && nforwarded == 0) ucp_post_delete_response(cc, src, dst, pass[i], kEcNotFound);
        for (int k = 0; local != nullptr && k < local->used; ++k) {
            const char *id = static_cast<const char *>(pbuf_getat(local, k));
            if (id != nullptr) ucp_post_delete_response(cc, src, dst, id, 0);
        }
        for (int k = 0; forwarded != nullptr && k < forwarded->used; ++k) {
            const auto *m = static_cast<const dlr_messageinfo_t *>(pbuf_getat(forwarded, k));
            if (m == nullptr) continue;
            CCLOG(cc, XLOG_DEBUG, "%s: %s forwarding delete request for %s -> %s, keyword\n", kFn, cc->nameno,
                  nonnull(m->id), nonnull(m->keyword));
            ucp_post_delete_response(cc, src, dst, m->id != nullptr ? m->id : pass[i], 0);
        }
        // The next centre is asked to cancel what it took.
        if (nforwarded > 0) dlr_forward_cancel(cc, forwarded, -1, -1);
        pbuf_free(local);
        pbuf_free(forwarded);
    }
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s done\n", kFn, cc->nameno);
}

void ucp_modify_qe(const zrp_option_t *option, QE *qe) {
    if (option == nullptr || qe == nullptr || zrp_option_isdeleted(option)) return;
    if (option->key == ZRP_KEY_ID || option->key == ZRP_KEY_STATUS) return;
    int len = 0;
    const char *v = zrp_option_get2(option, &len);
    if (option->key == ZRP_KEY_MESSAGE) {
        if (len > 0) qe_option_replace2(qe, ZRP_KEY_MESSAGE, v, len);
        return;
    }
    if (option->key == ZRP_KEY_BILLINGID && len == 0) {
        qe_option_delete(qe, ZRP_KEY_BILLINGID);
        return;
    }
    qe_option_replace0(qe, zrp_option_dup(option));
}

void ucp_handle_modify(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp) {
    static const char *const kFn = "ucp_handle_modify";
    connectorchild_t *cc = ct->cc;
    ucp_op_t *respop = resp->respop;
    const char *ac = vbuf_tostring(&op->field_ac);
    const char *dest = vbuf_tostring(&op->field_adc);
    const char *id = vbuf_tostring(&op->field_scts);
    const char *source = vbuf_tostring(&op->field_oadc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s ac=%s dest=%s id=%s source=%s\n", kFn, cc->nameno, ac, dest, id, source);
    const bool lrad = vbuf_length(&op->field_lrad) > 0, lpid = vbuf_length(&op->field_lpid) > 0;
    if (*id == '\0' || *dest == '\0' || (op->field_lrq < 0 && (lrad || lpid)) ||
        (op->field_lrq == 1 && (!lrad || !lpid))) {
        ucp_set_response_error(respop, kEcNotFound, nullptr);
        return;
    }
    QE *change = qe_create();
    if (change == nullptr) {
        ucp_set_response_error(respop, kEcNotAllowed, nullptr);
        return;
    }
    qe_option_delete(change, ZRP_KEY_STATUS);
    if (ucp_parse_xser_and_msg(cc, change, op) != 0) {
        qe_free0(change);
        ucp_set_response_error(respop, kEcNotAllowed, nullptr);
        return;
    }
    qe_match_t m;
    qe_match_init(cc, &m, nullptr, QMATCH_MESSAGEIDIN | QMATCH_SOURCEADDR);
    m.isadmin = connector_havepermission(cc, ADMIN_PERMISSION_ADMIN);
    m.id = id;
    m.source = source;
    m.dest = dest;
    m.ac = *ac != '\0' ? ac : nullptr;
    m.aclen = static_cast<int>(strlen(ac));
    connector_find_qe(&m);
    QE *qe = m.qe;
    connector_t *target = m.target;
    qe_match_clear(&m);
    if (qe == nullptr) {
        qe_free0(change);
        ucp_set_response_error(respop, kEcNotFound, nullptr);
        return;
    }
    const time_t now = xgetsecs2(kFn);
    int wish = op->field_nrq == 1 ? 1 : 0;
    if (op->field_nrq == 1 || op->field_nrq == 0) dlr_modify_status(cc, qe, connector_should_create_dlr2(cc, wish));
    if (op->field_lrq == 0) {
        qe_option_delete(qe, ZRP_KEY_LRADDR);
        qe_option_delete(qe, ZRP_KEY_LRPID);
    } else if (op->field_lrq == 1) {
        qe_option_replace(qe, ZRP_KEY_LRADDR, vbuf_tostring(&op->field_lrad));
        qe_option_replace(qe, ZRP_KEY_LRPID, vbuf_tostring(&op->field_lpid));
    }
    if (qe_option_gettime(qe, ZRP_KEY_DELTIME, 0) > 0 && vbuf_length(&op->field_ddt) > 0) {
        const int r = ucp_parsevp(cc, vbuf_tostring(&op->field_ddt), now);
        if (r > 0 && r != UCP_VP_NOT_GIVEN) qe_option_replacetime(qe, ZRP_KEY_DELTIME, now + r);
    }
    if (vbuf_length(&op->field_vp) > 0) {
        const int vp = ucp_parsevp(cc, vbuf_tostring(&op->field_vp), now);
        if (vp != UCP_VP_NOT_GIVEN) qe_option_replaceint(qe, ZRP_KEY_VP, vp);
    }
    for (int i = 0; i < change->oh.noptions; i++) ucp_modify_qe(change->oh.options[i], qe);
    qe_free0(change);
    if (target == nullptr) {
        CCLOG(cc, XLOG_WARNING, "%s: %s qe %s has no connector to go back to\n", kFn, cc->nameno, qe_id_s(qe));
        qe_db_release(qe);
        ucp_set_response_error(respop, kEcNotAllowed, nullptr);
        return;
    }
    // A refused put-back ends the message as failed there, never silently.
    connector_addqe(target, qe);
    respop->a_or_n = 'A';
}

// ---- outgoing ----------------------------------------------------------------------

int ucp_op_delete_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op) {
    op->header.operation = UCP_OP_DELETE;
    // The centre finds the messages by their addresses: no text.
    answer_addresses(op, qepdu, ct->cc);
    return 0;
}

int ucp_op_response_inquiry_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op) {
    op->header.operation = UCP_OP_RESPONSE_INQUIRY;
    answer_addresses(op, qepdu, ct->cc);
    return refuse_empty(ct->cc, answer_message(op, qepdu), qepdu->qe) ? UCP_SEND_REFUSED : 0;
}

int ucp_op_response_delete_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op) {
    op->header.operation = UCP_OP_RESPONSE_DELETE;
    answer_addresses(op, qepdu, ct->cc);
    return refuse_empty(ct->cc, answer_message(op, qepdu), qepdu->qe) ? UCP_SEND_REFUSED : 0;
}

}  // extern "C"
