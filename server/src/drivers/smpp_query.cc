// SMPP query_sm, cancel_sm and replace_sm.  See smpp_query.h.
#include "drivers/smpp_query.h"

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "drivers/smpp_msg.h"
#include "drivers/smpp_status.h"
#include "engine/connectoraddr.h"
#include "engine/connectoradmin.h"
#include "engine/connectorconnect.h"
#include "engine/connectorqueue.h"
#include "engine/routelog.h"
#include "store/dlr_cancel.h"

namespace {

// Null and empty count alike as not given, so an option stored as "" falls through to the next
// choice just as a missing one does.
bool given(const char *s) { return s != nullptr && *s != '\0'; }
// An empty buffer reads as a literal "", so the result can go straight into a %s or a std::string.
const char *text_of(const vbuf_t *v) { return vbuf_length(v) > 0 ? vbuf_tostring(v) : ""; }

// The first value above 0 wins: the child's own, then its connector's, then 34. Zero or less
// counts as not set.
int child_version(const connectorchild_t *cc) {
    if (cc == nullptr) return 34;
    if (cc->interfaceversion > 0) return cc->interfaceversion;
    return cc->connector != nullptr && cc->connector->interfaceversion > 0 ? cc->connector->interfaceversion : 34;
}

// A missing child or connector means decimal. The same flag governs both directions: how
// smpp_build_cancel writes an id and how smpp_query_id reads one.
bool hexid(const connectorchild_t *cc) {
    return cc != nullptr && cc->connector != nullptr && (connector_getflags(cc->connector, 0) & CF0_HEXID) != 0;
}

// The service type to send: the connector's forced value, the entry's, the
// connector's default.
const char *service_type(connectorchild_t *cc, QE *qe) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    const char *v = c != nullptr ? connector_foption_get(c, ZRP_KEY_SERVICETYPE) : nullptr;
    if (!given(v)) v = qe_option_get(qe, ZRP_KEY_SERVICETYPE);
    if (!given(v) && c != nullptr) v = connector_option_get(c, ZRP_KEY_SERVICETYPE);
    return v;
}

// Checks the chain of pointers the three builders follow, so each can use ct->cc and
// arg->qepdu->qe without further tests. It must be their first step.
bool usable(connectorthread_t *ct, smpp_build_arg_t *arg) {
    return ct != nullptr && ct->cc != nullptr && arg != nullptr && arg->op != nullptr && arg->qepdu != nullptr &&
           arg->qepdu->qe != nullptr;
}

// The body into op->data, or 11 when it cannot be encoded.
int encode(connectorthread_t *ct, smpp_op_t *op, uint32_t command) {
    // The command goes into the header before encoding. A negative result from the encoder is
    // turned into the refusal code; anything else becomes 0, so callers see just those two
    // outcomes.
    op->header.command_id = command;
    vbuf_owner scratch;
    const int rc = smpp_op_encode(op, &scratch, child_version(ct->cc));
    return rc < 0 ? SMPP_BUILD_REFUSED : 0;
}

// Replaces what the buffer held; a null s leaves it empty.
void set_text(vbuf_t *v, const char *s) {
    vbuf_init(v);
    if (s != nullptr) vbuf_append(v, s);
}

// The report wish of a received registered_delivery (as for submit_sm).
int dlr_wish(int registered_delivery) {
    if (registered_delivery <= 0) return 0;
    // Indexed by the low two bits, with 0x10 adding its own flag. For example 1 gives 0x1, 2 gives
    // 0x8, and 0x11 gives 0x1 | 0x2 = 0x3.
    static const int kWish[4] = {0, 0x1, 0x8, 0x10};
    int wish = kWish[registered_delivery & 3];
    if ((registered_delivery & 0x10) != 0) wish |= 0x2;
    return wish;
}

std::string child_user(connectorchild_t *cc) {
    vbuf_owner v;
    connector_get_username(cc, &v);
    std::string s(text_of(&v));
    return s;
}

// An address of a request in the gateway's form, as the stored messages
// have it; false when the connector's rules refuse it.
bool formatted(connectorchild_t *cc, const vbuf_t *in, bool source, int msgtype, vbuf_t *out) {
    // Works on a copy, so the request keeps the address as the client sent it. smpp_handle_cancel
    // logs that form on a refusal and smpp_handle_replace falls back to it.
    vbuf_init(out);
    vbuf_appendbuf(out, in);
    // An empty address passes without asking the connector's rules, since a cancel may name a
    // message by its id alone.
    if (vbuf_length(out) == 0) return true;
    const int rc = source ? connector_formatsource(cc, out, msgtype, nullptr) : connector_formatdest(cc, out, msgtype);
    return rc == 0;
}

}  // namespace

extern "C" {

void smpp_query_install(void) {
    smpp_hooks_t *h = smpp_hooks();
    h->query = [](connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp) {
        if (ct == nullptr || resp == nullptr || resp->respop == nullptr) return static_cast<int>(SMPP_STATUS_SYSERR);
        smpp_handle_query(ct->cc, op, resp->respop);
        // smpp_handle_query writes a status only when it refuses the id, so on success this
        // returns the value the response header already held.
        return static_cast<int>(resp->respop->header.command_status);
    };
    h->cancel = [](connectorthread_t *ct, smpp_op_t *op, connectorresp_t *) {
        // Only ct is tested here because it is dereferenced to reach the child; the handler tests
        // the child and the request itself.
        return ct != nullptr ? smpp_handle_cancel(ct->cc, op) : static_cast<int>(SMPP_STATUS_SYSERR);
    };
    h->replace = [](connectorthread_t *ct, smpp_op_t *op, connectorresp_t *) { return smpp_handle_replace(ct, op); };
}

// ---- outgoing ---------------------------------------------------------------------

int smpp_op_query_sm(connectorthread_t *ct, qepdu_t *pdu) {
    return smpp_push_op_qepdu(ct, SMPP_QUERY_SM, smpp_build_query, pdu);
}

int smpp_op_cancel_sm(connectorthread_t *ct, qepdu_t *pdu) {
    return smpp_push_op_qepdu(ct, SMPP_CANCEL_SM, smpp_build_cancel, pdu);
}

int smpp_op_replace_sm(connectorthread_t *ct, qepdu_t *pdu) {
    return smpp_push_op_qepdu(ct, SMPP_REPLACE_SM, smpp_build_replace, pdu);
}

int smpp_build_query(connectorthread_t *ct, smpp_build_arg_t *arg) {
    if (!usable(ct, arg)) return SMPP_BUILD_REFUSED;
    connectorchild_t *cc = ct->cc;
    QE *qe = arg->qepdu->qe;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter for qe %s\n", "smpp_build_query", cc->nameno, qe_id_s(qe));
    smpp_op_t *op = arg->op;
    set_text(&op->messageid, qe_option_get(qe, ZRP_KEY_MESSAGEIDIN));
    smpp_add_addresses(cc, op, arg->qepdu, 0);
    return encode(ct, op, SMPP_QUERY_SM);
}

int smpp_build_cancel(connectorthread_t *ct, smpp_build_arg_t *arg) {
    static const char *const kFn = "smpp_build_cancel";
    if (!usable(ct, arg)) return SMPP_BUILD_REFUSED;
    connectorchild_t *cc = ct->cc;
    qepdu_t *pdu = arg->qepdu;
    QE *qe = pdu->qe;
    smpp_op_t *op = arg->op;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter, qe %s\n", kFn, cc->nameno, qe_id_s(qe));
    // A null from service_type, when no source has a value, becomes an empty field.
    set_text(&op->service_type, service_type(cc, qe));
    const char *id = qe_option_get(qe, ZRP_KEY_MESSAGEID);
    if (given(id)) {
        // By id: the centre knows the message by its id alone.
        vbuf_init(&pdu->destaddr);
        // This changes the entry and its part, not just the request, and has to happen before
        // smpp_add_addresses is given the part further down.
        qe_option_delete(qe, ZRP_KEY_DESTADDRTON);
        qe_option_delete(qe, ZRP_KEY_DESTADDRNPI);
    }
    vbuf_init(&op->messageid);
    if (given(id) && hexid(cc)) {
        // The centre gave its id in hexadecimal; it is kept as a decimal.
        char *end = nullptr;
        // strtoull reports overflow through errno and never clears it, so a stale error would make
        // a good id look bad.
        errno = 0;
        const unsigned long long n = strtoull(id, &end, 10);
        // All three tests are needed: errno catches a number too large, end != id catches text
        // without digits, and *end catches a tail, as in "12a" where parsing stops at the a.
        if (errno == 0 && end != id && *end == '\0') {
            char hex[24];
            // Pads to at least 8 digits but does not cut longer ones: 255 becomes 000000FF and
            // 4294967296 becomes 100000000. A 64-bit value needs at most 16 digits, so hex has
            // room.
            snprintf(hex, sizeof hex, "%08llX", n);
            vbuf_append(&op->messageid, hex);
        } else {
            CCLOG(cc, XLOG_WARNING, "%s: %s message id `%s' is not a decimal number, sent as it is\n", kFn,
                  cc->nameno, id);
            vbuf_append(&op->messageid, id);
        }
    } else if (id != nullptr) {
        vbuf_append(&op->messageid, id);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s cancel message from `%s' to `%s', messageid `%s'\n", kFn, cc->nameno,
          text_of(&pdu->sourceaddr), text_of(&pdu->destaddr), text_of(&op->messageid));
    smpp_add_addresses(cc, op, pdu, 0);
    return encode(ct, op, SMPP_CANCEL_SM);
}

int smpp_build_replace(connectorthread_t *ct, smpp_build_arg_t *arg) {
    static const char *const kFn = "smpp_build_replace";
    if (!usable(ct, arg)) return SMPP_BUILD_REFUSED;
    connectorchild_t *cc = ct->cc;
    qepdu_t *pdu = arg->qepdu;
    QE *qe = pdu->qe;
    smpp_op_t *op = arg->op;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter for qe %s\n", kFn, cc->nameno, qe_id_s(qe));
    set_text(&op->messageid, qe_option_get(qe, ZRP_KEY_MESSAGEIDIN));
    smpp_add_addresses(cc, op, pdu, 0);
    smpp_print_delivery_time(ct, qe, op);
    smpp_print_validity_period(ct, qe, op);
    // Any wish for a report is reduced to the plain value 1; the finer flags in pdu->dlr are not
    // sent on.
    op->registered_delivery = pdu->dlr > 0 ? 1 : 0;
    // Has to run before the payload test below, as this call decides whether the text lands in
    // message_payload.
    smpp_build_message(ct, op, pdu, 0);
    if (vbuf_length(&op->message_payload) > 0) {
        // replace_sm has only short_message: the text would arrive empty.
        CCLOG(cc, XLOG_WARNING, "%s: %s text of %d bytes does not fit a replace_sm, qe %s refused\n", kFn,
              cc->nameno, vbuf_length(&op->message_payload), qe_id_s(qe));
        return SMPP_BUILD_REFUSED;
    }
    return encode(ct, op, SMPP_REPLACE_SM);
}

// ---- incoming ---------------------------------------------------------------------

long long smpp_query_id(connectorchild_t *cc, const char *id) {
    if (!given(id)) return 0;
    const int base = hexid(cc) ? 16 : 10;
    // The digits are checked first because strtoll alone would accept leading blanks, a sign, or a
    // 0x prefix in base 16. Under HEXID "0000001F" gives 31; without it the F makes the result 0.
    for (const char *p = id; *p != '\0'; p++) {
        const bool ok = base == 16 ? isxdigit(static_cast<unsigned char>(*p)) != 0
                                   : isdigit(static_cast<unsigned char>(*p)) != 0;
        if (!ok) return 0;
    }
    errno = 0;
    const long long n = strtoll(id, nullptr, base);
    // A number too large for long long sets errno and gives 0, the same answer as for "0" itself,
    // so callers need only test for a value above 0.
    return errno == 0 && n > 0 ? n : 0;
}

void smpp_handle_query(connectorchild_t *cc, smpp_op_t *op, smpp_op_t *respop) {
    static const char *const kFn = "smpp_handle_query";
    if (op == nullptr || respop == nullptr) return;
    const char *id = text_of(&op->messageid);
    // Echoed before the id is checked, so a refused query also carries back the client's own text.
    set_text(&respop->messageid, id);
    const long long n = smpp_query_id(cc, id);
    if (n <= 0) {
        respop->header.command_status = SMPP_STATUS_INVMSGID;
        return;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s smscid=%lld\n", kFn, cc_nameno(cc), n);
    // The route log is asked by the number's own text: nothing else of the
    // client's id reaches the look-up.
    char key[24];
    // Gives one spelling per number: "0000001F" under HEXID is looked up as "31". The largest long
    // long has 19 digits, which fits key.
    snprintf(key, sizeof key, "%lld", n);
    // Stays UNKNOWN both when the log has no entry and when the entry belongs to someone else, so
    // the client cannot tell the two apart.
    int state = ZRP_STATUS_UNKNOWN;
    routelogentry_t *rle = routelog_find(key);
    if (rle == nullptr) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s can't find message %s\n", kFn, cc_nameno(cc), key);
    } else {
        const std::string user = child_user(cc);
        const char *owner = zrp_oh_get(&rle->oh, ZRP_KEY_USERNAME);
        if (connector_havepermission(cc, ADMIN_PERMISSION_SEE_ALL) ||
            (!user.empty() && owner != nullptr && user == owner)) {
            state = zrp_oh_getint(&rle->oh, ZRP_KEY_STATUS, ZRP_STATUS_UNKNOWN);
        } else {
            CCLOG(cc, XLOG_DEBUG, "%s: %s message %s is not of user `%s'\n", kFn, cc_nameno(cc), key,
                  user.c_str());
        }
        // owner points into the entry, so the comparison, the state and the log line all come
        // before this.
        routelogentry_free(rle);
    }
    respop->message_state = smpp_statusfromzrp(state);
    respop->error_code = 0;
}

int smpp_handle_cancel(connectorchild_t *cc, smpp_op_t *op) {
    static const char *const kFn = "smpp_handle_cancel";
    if (cc == nullptr || op == nullptr) return SMPP_STATUS_SYSERR;
    const char *id = text_of(&op->messageid);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter source `%s' dest `%s' id `%s'\n", kFn, cc->nameno, text_of(&op->sourceaddr),
          text_of(&op->destaddr), id);
    // Both buffers are released at the single exit at the end, so the steps between set status
    // rather than return.
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    int status = SMPP_STATUS_OK;
    std::string description;
    // The source is checked first, so when both addresses are unacceptable the client gets the
    // source's error.
    if (!formatted(cc, &op->sourceaddr, true, ZRP_MSGTYPE_DELETE, &source)) {
        cc_log_event(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc, 0, 9, text_of(&op->sourceaddr));
        status = SMPP_STATUS_INVSRCADR;
    } else if (!formatted(cc, &op->destaddr, false, ZRP_MSGTYPE_DELETE, &dest)) {
        cc_log_event(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc, 0, 8, text_of(&op->destaddr));
        status = SMPP_STATUS_INVDSTADR;
    } else {
        // Joins the criteria that were given, for example "sourceaddr=123, messageid=77". An empty
        // result means the request named nothing, and it is refused before dlr_delete_qe could be
        // called without any criterion.
        auto part = [&](const char *name, const char *value) {
            if (!given(value)) return;
            if (!description.empty()) description += ", ";
            description += name;
            description += value;
        };
        part("sourceaddr=", text_of(&source));
        part("destaddr=", text_of(&dest));
        part("messageid=", id);
        if (description.empty()) status = SMPP_STATUS_CANCELFAIL;
    }
    if (status == SMPP_STATUS_OK) {
        cc_log_event(XLOG_INFO, CONNECTOR_EVENT_DELETE, cc, 1, 0, description.c_str());
        pbuf_t *forwarded = nullptr;
        // Criteria the client left out are passed as null rather than as empty strings. The call
        // yields two lists: the returned one and, through the last argument, the one to forward.
        pbuf_t *queued = dlr_delete_qe(cc, given(text_of(&source)) ? text_of(&source) : nullptr,
                                       given(text_of(&dest)) ? text_of(&dest) : nullptr, given(id) ? id : nullptr,
                                       &forwarded);
        // Both sizes are taken now because the lists are gone by the time the status is decided.
        const int nqueued = pbuf_size(queued);
        const int nforwarded = pbuf_size(forwarded);
        CCLOG(cc, XLOG_DEBUG, "%s: %s got %d responses, %d to forward\n", kFn, cc->nameno, nqueued, nforwarded);
        dlr_forward_cancel(cc, forwarded, op->sourceaddrton, op->sourceaddrnpi);
        // Freeing the first list deletes the messages still queued here.
        pbuf_free(queued);
        pbuf_free(forwarded);
        // Nothing cancelled and nothing passed on is not a cancellation.
        if (nqueued == 0 && nforwarded == 0) status = SMPP_STATUS_CANCELFAIL;
    }
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    return status;
}

int smpp_handle_replace(connectorthread_t *ct, smpp_op_t *op) {
    static const char *const kFn = "smpp_handle_replace";
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return SMPP_STATUS_SYSERR;
    connectorchild_t *cc = ct->cc;
    const char *id = text_of(&op->messageid);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter messageid=`%s' source=`%s'\n", kFn, cc->nameno, id, text_of(&op->sourceaddr));
    if (!given(id)) return SMPP_STATUS_INVMSGID;
    vbuf_owner source;
    // Unlike in a cancel, a source the rules refuse is no error here: the search goes on with the
    // address as the client sent it.
    if (!formatted(cc, &op->sourceaddr, true, ZRP_MSGTYPE_MODIFY, &source)) {
        vbuf_init(&source);
        vbuf_appendbuf(&source, &op->sourceaddr);
    }
    qe_match_t m;
    qe_match_init(cc, &m, nullptr, QMATCH_MESSAGEIDIN | QMATCH_SOURCEADDR);
    m.isadmin = connector_havepermission(cc, ADMIN_PERMISSION_ADMIN);
    // m holds plain pointers into op and source, so both must stay unchanged until
    // connector_find_qe has run.
    m.id = id;
    m.source = text_of(&source);
    connector_find_qe(&m);
    // The results are copied out before the match is cleared. From here on the entry must be
    // either queued again or released; every path below ends in one of the two.
    QE *qe = m.qe;
    connector_t *target = m.target;
    qe_match_clear(&m);
    vbuf_freeptr(&source);
    if (qe == nullptr) return SMPP_STATUS_INVMSGID;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s found qe %s\n", kFn, cc->nameno, qe_id_s(qe));
    int status = SMPP_STATUS_OK;
    int len = 0;
    const char *text = smpp_op_message(op, &len);
    // A request without text skips this block and changes just the receipt wish.
    if (text != nullptr && len > 0) {
        int oldlen = 0;
        const char *old = qe_option_get2(qe, ZRP_KEY_MESSAGE, &oldlen);
        // A real copy, since the option that old points into is deleted below. It is built with
        // the length, so a zero byte in the text does not cut it short.
        const std::string keep(old != nullptr ? old : "", static_cast<size_t>(old != nullptr ? oldlen : 0));
        const int oldcode = qe_option_getint(qe, ZRP_KEY_CHARCODE, 0);
        // The new text comes in the coding the message was submitted in.
        const int incode = qe_option_getint(qe, ZRP_KEY_ORIGINAL_CHARCODE, 0);
        // The coding must be in place before smpp_set_message is called with the entry. An
        // original coding of 0 is expressed by removing the option.
        if (incode != 0)
            qe_option_replaceint(qe, ZRP_KEY_CHARCODE, incode);
        else
            qe_option_delete(qe, ZRP_KEY_CHARCODE);
        qe_option_delete(qe, ZRP_KEY_MESSAGE);
        const int rc = smpp_set_message(ct, qe, text, len, 0);
        // The new text was refused: the old coding and text go back, and the refusal becomes the
        // answer to the client.
        if (rc != 0) {
            qe_option_replaceint(qe, ZRP_KEY_CHARCODE, oldcode);
            qe_option_replace2(qe, ZRP_KEY_MESSAGE, keep.data(), static_cast<int>(keep.size()));
            status = rc;
        }
    }
    // Skipped after a refusal, so a failed replace leaves the receipt wish as it was.
    if (status == SMPP_STATUS_OK) dlr_modify_status(cc, qe, dlr_wish(op->registered_delivery));
    // Runs after a refusal too: the entry, with its old text restored, still has to return to its
    // queue or the message would be lost.
    if (target != nullptr) {
        connector_addqe(target, qe);
    } else {
        CCLOG(cc, XLOG_WARNING, "%s: %s qe %s has no connector to go back to\n", kFn, cc->nameno, qe_id_s(qe));
        qe_db_release(qe);
    }
    return status;
}

}  // extern "C"
