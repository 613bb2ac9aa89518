// UCP inquiry, delete and modify (see ucp_query.h).
#include "drivers/ucp_query.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <mutex>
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
#include "store/dlr.h"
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

// A status of the partner's answer to a forwarded inquiry that means the
// message is still waiting there.
bool still_buffered(int status) {
    return status == ZRP_STATUS_INPROCESS || status == ZRP_STATUS_QUEUED || status == ZRP_STATUS_RELAYED;
}

}  // namespace

// One inquiry or delete being answered.  count holds one for the request
// itself while its handler runs, plus one per forwarded request still
// unanswered; whoever brings it to 0 sends the acknowledgement and frees
// the record.  The lock is recursive: a forward the engine refuses at once
// is freed, and so answered, on the handler's own thread while it holds it.
struct query_master_t {
    int trn = 0;
    std::recursive_mutex lock;
    int count = 1;
    int hits = 0;
    std::string source, dest;
    connectorchild_t *cc = nullptr;
    int operation = 0;
};

struct query_child_t {
    std::string messageid;
    query_master_t *master = nullptr;  // null once answered
};

namespace {

void query_master_free(query_master_t *m) { delete m; }

// Under the master's lock, with count at 0: what is still owed.
void finish_locked(query_master_t *m, bool ack_now) {
    if (m->operation == UCP_OP_INQUIRY && m->hits == 0)
        ucp_post_inquiry_response(m->cc, m->source.c_str(), m->dest.c_str(), nullptr);
    if (!ack_now) push_reply(m->cc, m->trn, m->operation);
}

// One forwarded request answered (status as the partner's answer reads
// for its operation).  Frees the master with the last one.
void settle(query_child_t *ch, int status, const char *fn) {
    query_master_t *m = ch->master;
    if (m == nullptr) return;
    ch->master = nullptr;
    bool last;
    {
        std::lock_guard<std::recursive_mutex> g(m->lock);
        CCLOG(m->cc, XLOG_DEBUG2, "%s: %s qe %s status %d count %d hits %d\n", fn, m->cc->nameno,
              ch->messageid.c_str(), status, m->count, m->hits);
        if (m->operation == UCP_OP_INQUIRY) {
            if (still_buffered(status)) {
                m->hits++;
                ucp_post_inquiry_response(m->cc, m->source.c_str(), m->dest.c_str(), ch->messageid.c_str());
            }
        } else {
            ucp_post_delete_response(m->cc, m->source.c_str(), m->dest.c_str(), ch->messageid.c_str(), status);
        }
        last = --m->count == 0;
        if (last) finish_locked(m, false);
    }
    if (last) query_master_free(m);
}

// Ends the handler's own share of the master: true when every forward was
// already answered (the acknowledgement then goes with the request's own
// answer); false when the last forwarded answer will send it.
bool release_request(query_master_t *m) {
    bool last;
    {
        std::lock_guard<std::recursive_mutex> g(m->lock);
        last = --m->count == 0;
        if (last) finish_locked(m, true);
    }
    if (last) query_master_free(m);
    return last;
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
    vbuf_owner text;
    ucp_inquiry_text(cc, &text, dest, messageid);
    const int rc = post_answer(cc, ZRP_MSGTYPE_QUERY_RESP, source, dest, &text, true);
    return rc;
}

int ucp_post_delete_response(connectorchild_t *cc, const char *source, const char *dest, const char *messageid,
                             int status) {
    if (cc == nullptr) return -1;
    CCLOG(cc, XLOG_DEBUG, "%s: %s sending delete response for destination %s id %s\n", "ucp_post_delete_response",
          cc->nameno, nonnull(dest), nonnull(messageid));
    vbuf_owner text;
    ucp_delete_text(cc, &text, dest, messageid, status);
    const int rc = post_answer(cc, ZRP_MSGTYPE_DELETE_RESP, source, dest, &text, true);
    return rc;
}

// ---- forwarded requests -------------------------------------------------------------

query_child_t *query_child_create(const char *messageid, query_master_t *master) {
    auto *ch = new (std::nothrow) query_child_t;
    if (ch == nullptr) return nullptr;
    ch->messageid = nonnull(messageid);
    ch->master = master;
    return ch;
}

void query_child_free(void *p) {
    auto *ch = static_cast<query_child_t *>(p);
    if (ch == nullptr) return;
    // A forward that ends without an answer (refused by routing, dropped
    // with its partner) still counts, or the client would never get its
    // acknowledgement: not found.
    if (ch->master != nullptr)
        settle(ch, ch->master->operation == UCP_OP_INQUIRY ? 0 : kEcNotFound, "query_child_free");
    delete ch;
}

// The entry's child data, taken off the entry (null: already answered).
static query_child_t *take_child(QE *qe) {
    if (qe == nullptr || qe->proxydata == nullptr || qe->proxydata_free != query_child_free) return nullptr;
    auto *ch = static_cast<query_child_t *>(qe->proxydata);
    qe->proxydata = nullptr;
    qe->proxydata_free = nullptr;
    qe->dlr_post_response = nullptr;
    qe->post_response = nullptr;
    return ch;
}

void handle_query_response(connectorchild_t *cc, QE *qe, int status) {
    (void)cc;
    query_child_t *ch = take_child(qe);
    if (ch == nullptr) return;
    settle(ch, status, "handle_query_response");
    delete ch;
}

void handle_delete_response(connectorchild_t *cc, QE *qe, int status) {
    query_child_t *ch = take_child(qe);
    if (ch == nullptr) return;
    const int ec = status == 0 ? 0 : connector_proxied_error(cc, status, kEcNotFound, nullptr);
    settle(ch, ec, "handle_delete_response");
    delete ch;
}

int ucp_forward_query(connectorchild_t *cc, const char *source, const char *dest, query_master_t *master,
                      const char *messageid, const char *keyword) {
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) return -1;
    qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_QUERY);
    if (connector_setaddresses(cc, qe, source, dest, nullptr) != 0) {
        qe_free0(qe);
        return -1;
    }
    qe_option_replace(qe, ZRP_KEY_MESSAGEIDIN, nonnull(keyword));
    query_child_t *ch = query_child_create(messageid, master);
    if (ch == nullptr) {
        qe_free0(qe);
        return -1;
    }
    master->count++;
    qe->proxydata = ch;
    qe->proxydata_free = query_child_free;
    // Called with the partner's answer, and with the end of an entry that
    // never got one.
    qe->dlr_post_response = handle_query_response;
    qe->flags |= QE_FLAG_INTERNAL;
    qeid_t id{};
    // A refusal frees the entry, and with it the child, which answers
    // for it.
    return connector_handle_received(cc, qe, &id);
}

// A delete passed on to the centre that took the message.
static int forward_delete(connectorchild_t *cc, dlr_messageinfo_t *info, const char *messageid,
                          query_master_t *master) {
    QE *qe = connector_build_forward_delete_qe(cc, info, -1, -1);
    if (qe == nullptr) return -1;
    query_child_t *ch = query_child_create(messageid, master);
    if (ch == nullptr) {
        qe_free0(qe);
        return -1;
    }
    master->count++;
    qe->proxydata = ch;
    qe->proxydata_free = query_child_free;
    qe->post_response = handle_delete_response;
    qe->flags |= QE_FLAG_INTERNAL;
    qeid_t id{};
    return connector_handle_received(cc, qe, &id);
}

// The answer owed for a modify passed on, freed with an entry that never
// got the partner's answer (refused by routing, dropped with its partner):
// the client is told the message was not found instead of waiting forever.
static void forwarded_modify_free(void *p) {
    auto *pd = static_cast<ucp_pd_t *>(p);
    if (pd == nullptr) return;
    QE *answer = pd->cc != nullptr ? qe_create() : nullptr;
    if (answer == nullptr) {
        ucp_pd_free(pd);
        return;
    }
    answer->proxydata = pd;
    answer->proxydata_free = ucp_pd_free;
    ucp_post_response2(pd->cc, answer, kEcNotFound);
    qe_free0(answer);
}

// The partner's answer: from here the data is freed as answered.
static void forwarded_modify_response(connectorchild_t *cc, QE *qe, int status) {
    if (qe == nullptr || qe->proxydata_free != forwarded_modify_free) return;
    qe->proxydata_free = ucp_pd_free;
    ucp_post_response(cc, qe, status);
}

int ucp_forward_modify(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp, int wantdlr) {
    static const char *const kFn = "ucp_forward_modify";
    connectorchild_t *cc = ct->cc;
    const char *source = vbuf_tostring(&op->field_oadc);
    const char *dest = vbuf_tostring(&op->field_adc);
    const char *scts = vbuf_tostring(&op->field_scts);
    pbuf_t *entries = kwstore_get(cc, source, dest, scts);
    const kwentry_t *e = pbuf_size(entries) > 0 ? static_cast<const kwentry_t *>(pbuf_getat(entries, 0)) : nullptr;
    const char *partner = e != nullptr ? vbuf_nonempty_string(e->kw_out) : nullptr;
    if (partner == nullptr) {
        // Not known here, or not yet taken by the next centre.
        pbuf_free(entries);
        ucp_set_response_error(resp->respop, kEcNotFound, nullptr);
        return -1;
    }
    const std::string partner_id = partner;
    const int had = e->dlr;
    pbuf_free(entries);
    if (wantdlr >= 0 && (had != 0) != (wantdlr != 0)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s report wish of %s (%s) changes from %d to %d\n", kFn, cc->nameno, scts,
              partner_id.c_str(), had, wantdlr);
        dlr_modify(cc, nullptr, nullptr, partner_id.c_str(), wantdlr);
    }
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) {
        ucp_set_response_error(resp->respop, kEcNotAllowed, nullptr);
        return -1;
    }
    qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_MODIFY);
    if (connector_setaddresses(cc, qe, source, dest, nullptr) != 0 || ucp_parse_xser_and_msg(cc, qe, op) != 0) {
        qe_free0(qe);
        ucp_set_response_error(resp->respop, kEcNotAllowed, nullptr);
        return -1;
    }
    qe_option_replace(qe, ZRP_KEY_MESSAGEIDIN, partner_id.c_str());
    if (wantdlr > 0) qe_option_replaceint(qe, ZRP_KEY_DLR, wantdlr);
    ucp_pd_t *pd = ucp_pd_create(op->header.trn, UCP_OP_MODIFY, dest, scts);
    if (pd == nullptr) {
        qe_free0(qe);
        ucp_set_response_error(resp->respop, kEcNotAllowed, nullptr);
        return -1;
    }
    pd->cc = cc;
    qe->proxydata = pd;
    qe->proxydata_free = forwarded_modify_free;
    qe->post_response = forwarded_modify_response;
    qe->flags |= QE_FLAG_INTERNAL;
    // The partner's answer answers the client; a refusal frees the entry
    // and so answers at once.
    resp->delayed = 1;
    qeid_t id{};
    connector_handle_received(cc, qe, &id);
    return 0;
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
    auto *master = new query_master_t;
    master->trn = op->header.trn;
    master->operation = UCP_OP_INQUIRY;
    master->cc = cc;
    master->source = vbuf_tostring(&op->field_oadc);
    master->dest = vbuf_tostring(&op->field_adc);
    master->hits = nlocal;
    for (int i = 0; local != nullptr && i < local->used; ++i) {
        const char *id = static_cast<const char *>(pbuf_getat(local, i));
        if (id != nullptr) ucp_post_inquiry_response(cc, master->source.c_str(), master->dest.c_str(), id);
    }
    {
        // Held while the forwards go out: an early answer waits until the
        // count is final.
        std::lock_guard<std::recursive_mutex> g(master->lock);
        for (int k = 0; forwarded != nullptr && k < forwarded->used; ++k) {
            const auto *m = static_cast<const dlr_messageinfo_t *>(pbuf_getat(forwarded, k));
            if (m == nullptr) continue;
            CCLOG(cc, XLOG_DEBUG, "%s: %s query remote message id %s\n", kFn, cc->nameno, nonnull(m->keyword));
            ucp_forward_query(cc, master->source.c_str(), master->dest.c_str(), master, m->id, m->keyword);
        }
    }
    pbuf_free(local);
    pbuf_free(forwarded);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    // The acknowledgement goes first when nothing is waited for; the
    // answers follow it.
    if (release_request(master))
        resp->respop->a_or_n = 'A';
    else
        resp->delayed = 1;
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
    const char *src = vbuf_tostring(&source);
    const char *dst = vbuf_tostring(&dest);
    std::vector<const char *> pass;
    for (const auto &id : ids) pass.push_back(id.c_str());
    if (pass.empty()) pass.push_back(nullptr);
    auto *master = new query_master_t;
    master->trn = op->header.trn;
    master->operation = UCP_OP_DELETE;
    master->cc = cc;
    master->source = src;
    master->dest = dst;
    // Held for the whole loop: an early answer waits until the count is
    // final.
    std::unique_lock<std::recursive_mutex> held(master->lock);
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
            auto *m = static_cast<dlr_messageinfo_t *>(pbuf_getat(forwarded, k));
            if (m == nullptr) continue;
            CCLOG(cc, XLOG_DEBUG, "%s: %s forwarding delete request for %s -> %s, keyword\n", kFn, cc->nameno,
                  nonnull(m->id), nonnull(m->keyword));
            // The next centre is asked to cancel what it took; its answer
            // answers the client.
            forward_delete(cc, m, m->id != nullptr ? m->id : pass[i], master);
        }
        pbuf_free(local);
        pbuf_free(forwarded);
    }
    held.unlock();
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    if (release_request(master))
        resp->respop->a_or_n = 'A';
    else
        resp->delayed = 1;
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
    // The change carries only what the request gives: the defaults every
    // new entry has are no change to the queued message.
    qe_option_delete(change, ZRP_KEY_STATUS);
    qe_option_delete(change, ZRP_KEY_MSGTYPE);
    qe_option_delete(change, ZRP_KEY_QPRIORITY);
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
    const bool nrq = op->field_nrq == 1 || op->field_nrq == 0;
    const int wish = nrq ? connector_should_create_dlr2(cc, op->field_nrq == 1 ? 1 : 0) : -1;
    if (qe == nullptr) {
        qe_free0(change);
        // Perhaps already passed on: the centre that took it is asked.
        ucp_forward_modify(ct, op, resp, wish);
        return;
    }
    const time_t now = xgetsecs2(kFn);
    if (nrq) dlr_modify_status(cc, qe, wish);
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
    // Every option of the change, the text and the others an entry holds
    // outside its option holder included.
    qe_foreach_option(change, [](zrp_option_t *option, void *arg) { ucp_modify_qe(option, static_cast<QE *>(arg)); },
                      qe);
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
