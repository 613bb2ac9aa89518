// CIMD2 messages (see cimd2_msg.h).
#include "drivers/cimd2_msg.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "base/charset.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/xtime.h"
#include "engine/connectoraddr.h"
#include "engine/connectorintake.h"
#include "engine/connectorplugin.h"
#include "engine/connectorsend.h"
#include "engine/connectortext.h"
#include "engine/dlrreceipt.h"
#include "engine/queue.h"
#include "engine/throttle.h"
#include "model/udh.h"
#include "store/scts.h"

namespace {

// A received header and binary text are decoded through this much room
// on the stack before anything is allocated.
constexpr int kDecodeBufsize = 2048;

int subprotocol_of(const connectorchild_t *cc) {
    return cc != nullptr && cc->connector != nullptr ? cc->connector->subprotocol : 0;
}

const char *nonnull(const char *s) { return s != nullptr ? s : ""; }

// An address may go into a parameter only without the bytes that end one.
bool address_ok(const vbuf_t *v, int subprotocol) {
    // A TAB inside an address would end the parameter early, and the rest would be read as the
    // next key; STX and ETX mark the frame itself. In SMSCI a CR ends the frame, so line breaks
    // are refused there but pass in CIMD2. An empty address passes too, since encode_rows leaves
    // out empty text.
    const char *p = vbuf_tostring(v);
    for (int i = 0; i < vbuf_length(v); ++i) {
        const char c = p[i];
        if (c == '\0' || c == CIMD2_STX || c == CIMD2_ETX || c == CIMD2_TAB) return false;
        if (subprotocol == CIMD2_SUBPROTOCOL_SMSCI && (c == '\r' || c == '\n')) return false;
    }
    return true;
}

// Latin-1 and other byte text may go into USERDATA with TABs made spaces
// only when nothing else in it would break the frame.
bool text_ok(const char *p, int len, int subprotocol) {
    for (int i = 0; i < len; ++i) {
        const char c = p[i];
        if (c == '\0' || c == CIMD2_STX || c == CIMD2_ETX) return false;
        if (subprotocol == CIMD2_SUBPROTOCOL_SMSCI && (c == '\r' || c == '\n')) return false;
    }
    return true;
}

// Hexadecimal digits into bytes (appended to out).  False for an odd count
// or a byte that is not a digit.
bool unhex(const vbuf_t *hex, vbuf_t *out) {
    const int n = vbuf_length(hex);
    const char *p = vbuf_tostring(hex);
    // The whole string is checked before the first byte is appended, so a false result leaves out
    // as it was. An empty string is valid and appends nothing.
    if (n % 2 != 0) return false;
    for (int i = 0; i < n; ++i) {
        const char c = p[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
    }
    vbuf_ensure(out, n / 2 + 1);
    // Setting bit 0x20 folds A-F onto a-f, so both cases share one formula: "4F" and "4f" each
    // give 4 * 16 + 15 = 79.
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (int i = 0; i < n; i += 2) vbuf_appendbyte(out, digit(p[i]) * 16 + digit(p[i + 1]));
    return true;
}

// Time stamp of secs in the CIMD2 form.
void stamp(vbuf_t *out, time_t secs) { calc_prototime(out, secs, PROTOCOL_CIMD2, nullptr, 0); }

// Ends a refused message whose queue entry already exists. The entry is freed here, so the caller
// must return without touching it and without storing it in resp->qe.
int reject(cimd2_op_t *respop, int code, const char *text, QE *qe) {
    qe_free0(qe);
    cimd2_add_error(respop, code, text);
    return code;
}

// The steps every message operation shares: header, empty check,
// addresses.  0 or the refusal.
int fill_common(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    connectorchild_t *cc = ct->cc;
    qepdu_t *pdu = arg->qepdu;
    cimd2_op_t *op = &arg->op;
    // The header goes into field_udh before the empty check, because cimd2_reject_if_empty looks
    // at that field: a part with a header and no text would otherwise count as empty.
    if (pdu->udh != nullptr) udh_generatehex(pdu->udh, &op->field_udh);
    const int rc = cimd2_reject_if_empty(ct, arg);
    if (rc != 0) return rc;
    const int sp = subprotocol_of(cc);
    // Both addresses are checked before either is appended, so a refusal leaves no address in the
    // operation. encode_rows tests the same bytes later, but can only answer false; here the
    // refusal gets its own code.
    if (!address_ok(&pdu->destaddr, sp) || !address_ok(&pdu->sourceaddr, sp)) {
        CCLOG(cc, XLOG_WARNING, "%s: %s message %s has an address that cannot be sent\n", "cimd2_build", cc->nameno,
              qe_id_s(pdu->qe));
        return CIMD2_SEND_BAD_ADDRESS;
    }
    vbuf_appendbuf(&op->field_destaddr, &pdu->destaddr);
    cimd2_set_sourceaddr(ct, arg);
    return 0;
}

}  // namespace

extern "C" {

// ---- outgoing ----------------------------------------------------------------------

cimd2_build_op_t cimd2_select_send_op(connectorchild_t *cc, QE *qe, int *code) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    int smscop = qe_option_getint(qe, ZRP_KEY_SMSCOP, -1);
    if (smscop <= 0 && c != nullptr) smscop = c->smscop;
    const int msgtype = qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL);
    // The order of these tests settles messages that fit several of them: an SMSCOP of 8 makes an
    // enquiry even of an entry whose MSGTYPE is DLR, and the connector type counts only when
    // neither SMSCOP nor MSGTYPE has decided.
    if (smscop == 8 || msgtype == ZRP_MSGTYPE_QUERY) {
        *code = CIMD2_OP_ENQUIRE_MESSAGE_STATUS;
        return cimd2_build_enquire;
    }
    if (smscop == 6) {
        *code = CIMD2_OP_CANCEL_MESSAGE;
        return cimd2_build_cancel_message;
    }
    if (msgtype == ZRP_MSGTYPE_DLR) {
        *code = CIMD2_OP_DELIVER_STATUS_REPORT;
        return cimd2_build_deliver_dlr;
    }
    if (c != nullptr && c->type == CONNECTOR_TYPE_INCOMING) {
        *code = CIMD2_OP_DELIVER_MESSAGE;
        return cimd2_build_deliver;
    }
    *code = CIMD2_OP_SUBMIT_MESSAGE;
    return cimd2_build_submit;
}

int cimd2_send(connectorthread_t *ct, qepdu_t *pdu) {
    static const char *const kFn = "cimd2_send";
    if (ct == nullptr || ct->cc == nullptr || pdu == nullptr || pdu->qe == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    QE *qe = pdu->qe;
    // A login entry has nothing to send: its part is freed and 0 returned, so no operation is
    // pushed for it.
    if (qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL) == ZRP_MSGTYPE_LOGIN) {
        qepdu_free(pdu);
        return 0;
    }
    int code = 0;
    const cimd2_build_op_t builder = cimd2_select_send_op(cc, qe, &code);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s qe %s part %d as operation %d\n", kFn, cc->nameno, qe_id_s(qe), pdu->seqno, code);
    return cimd2_push_op(ct, code, builder, pdu);
}

int cimd2_reject_if_empty(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    connectorchild_t *cc = ct->cc;
    if ((cc_connector_flags(cc, 0) & CF0_REJECT_EMPTY) == 0) return 0;
    if (vbuf_length(&arg->qepdu->msg) > 0 || vbuf_length(&arg->op.field_udh) > 0) return 0;
    CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message %s on the way out\n", "cimd2_reject_if_empty", cc->nameno,
          qe_id_s(arg->qepdu->qe));
    return CIMD2_SEND_REFUSED;
}

void cimd2_set_sourceaddr(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    connector_t *c = ct->cc->connector;
    qepdu_t *pdu = arg->qepdu;
    const int ton = c != nullptr ? connector_getaddrton(c, pdu->qe, ADDRESSINFO_SOURCE, ADDRESSINFO_OUT, &pdu->sourceaddr)
                                 : -1;
    vbuf_appendbuf(ton == 5 ? &arg->op.field_origaddr_alphanum : &arg->op.field_origaddr, &pdu->sourceaddr);
}

void cimd2_set_userdata(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    connectorchild_t *cc = ct->cc;
    qepdu_t *pdu = arg->qepdu;
    cimd2_op_t *op = &arg->op;
    const char *text = vbuf_tostring(&pdu->msg);
    const int len = vbuf_length(&pdu->msg);
    switch (pdu->charcode) {
    case CHARCODE_8BIT:
    case CHARCODE_UCS2:
        vbuf_appendhex2(&op->field_userdata_binary, text, len);
        break;
    case CHARCODE_GSM7:
        // The CIMD2 character set: no GSM code can put a framing byte
        // into the frame (0x02 "$", 0x03 "¥", 0x09 "Ç" would).
        cimd2_gsm_to_text(text, len, &op->field_userdata);
        break;
    default:
        // One byte that cannot be framed moves the whole text to the binary parameter; it is not
        // split between the two. A Latin-1 text with a CR, for example, stays USERDATA in CIMD2
        // but becomes hexadecimal in SMSCI.
        if (text_ok(text, len, subprotocol_of(cc))) {
            for (int i = 0; i < len; ++i) vbuf_appendbyte(&op->field_userdata, text[i] == CIMD2_TAB ? ' ' : text[i]);
        } else {
            vbuf_appendhex2(&op->field_userdata_binary, text, len);
        }
        break;
    }
    // Needed for text and binary alike, since DCS is written whatever it holds (Put::kAlways). A
    // negative result is replaced by 0, or "-1" would go into the frame.
    const int dcs = qe_calculate_dcs(ct, pdu->qe, pdu->charcode);
    op->field_dcs = dcs >= 0 ? dcs : 0;
}

// Fills the operation for a submission. The encoder skips optional members that still hold their
// initial value from cimd2_op_init, so a setting is sent by assigning it and left out by not
// touching it. That is why missing options are asked for with -1 and tested before the assignment.
int cimd2_build_submit(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    if (ct == nullptr || ct->cc == nullptr || arg == nullptr || arg->qepdu == nullptr || arg->qepdu->qe == nullptr)
        return CIMD2_SEND_REFUSED;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    qepdu_t *pdu = arg->qepdu;
    QE *qe = pdu->qe;
    cimd2_op_t *op = &arg->op;
    const int rc = fill_common(ct, arg);
    if (rc != 0) return rc;
    if (connector_getpriovalue(cc, qe, 0, 1) > 0) op->field_priority = 1;
    cimd2_set_userdata(ct, arg);
    const time_t now = xgetsecs2("cimd2_build_submit");
    const int vp = c != nullptr ? connector_get_vp(c, qe) : CONNECTOR_VP_UNSET;
    // The period goes out in one form only, chosen by a connector flag: the relative code, or the
    // stamp of now plus vp. With vp 3600 the stamp is one hour ahead. An unset or non-positive
    // period sends neither.
    if (vp > 0 && vp != CONNECTOR_VP_UNSET) {
        if ((cc_connector_flags(cc, 1) & CF1_RELATIVE_VP) != 0)
            op->field_vprel = gsm340_calcvp(vp);
        else
            stamp(&op->field_vpabs, now + vp);
    }
    if ((cc_connector_flags(cc, 0) & CF0_USEDELTIME) == 0) {
        const time_t deltime = qe_option_gettime(qe, ZRP_KEY_DELTIME, -1);
        if (deltime > 0) {
            // The relative form counts from STARTSECS, or from now when the entry has none: a
            // start of 1000 and a DELTIME of 4600 encode 3600 seconds. A time at or before the
            // start leaves the parameter out.
            if ((cc_connector_flags(cc, 2) & CF2_RELATIVE_DELTIME) != 0) {
                time_t start = qe_option_gettime(qe, ZRP_KEY_STARTSECS, 0);
                if (start <= 0) start = now;
                if (deltime - start > 0) op->field_deltimerel = gsm340_calcvp(deltime - start);
            } else {
                stamp(&op->field_deltimeabs, deltime);
            }
        }
    }
    const int pid = c != nullptr ? connector_getprotocolid(c, qe, -1) : -1;
    if (pid >= 0) op->field_protocolid = pid;
    if (qe_option_getint(qe, ZRP_KEY_REPLYPATH, 0) > 0) op->field_replypath = 1;
    const int tariff = qe_option_getint(qe, ZRP_KEY_TARIFFCLASS, -1);
    if (tariff >= 0) op->field_tariff_class = tariff;
    const int service = qe_option_getint(qe, ZRP_KEY_SERVICEDESCRIPTION, -1);
    if (service >= 0) op->field_service_description = service;
    // Bit 0x2 wins over the rest of the mask: dlr 2 or 3 asks with 63, and 1 asks with 62. In the
    // other direction cimd2_handle_submit turns 63 into 3 and other positive values into 1.
    if ((pdu->dlr & 0x2) != 0)
        op->field_status_report_req = 63;
    else if (pdu->dlr > 0)
        op->field_status_report_req = 62;
    return 0;
}

int cimd2_build_deliver(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    if (ct == nullptr || ct->cc == nullptr || arg == nullptr || arg->qepdu == nullptr || arg->qepdu->qe == nullptr)
        return CIMD2_SEND_REFUSED;
    connector_t *c = ct->cc->connector;
    QE *qe = arg->qepdu->qe;
    cimd2_op_t *op = &arg->op;
    const int rc = fill_common(ct, arg);
    if (rc != 0) return rc;
    stamp(&op->field_scts, qe_option_gettime(qe, ZRP_KEY_STARTSECS, 0));
    cimd2_set_userdata(ct, arg);
    const int pid = c != nullptr ? connector_getprotocolid(c, qe, -1) : -1;
    if (pid >= 0) op->field_protocolid = pid;
    return 0;
}

int cimd2_build_deliver_dlr(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    if (ct == nullptr || ct->cc == nullptr || arg == nullptr || arg->qepdu == nullptr || arg->qepdu->qe == nullptr)
        return CIMD2_SEND_REFUSED;
    connectorchild_t *cc = ct->cc;
    qepdu_t *pdu = arg->qepdu;
    QE *qe = pdu->qe;
    cimd2_op_t *op = &arg->op;
    // fill_common is not used here: its empty check could refuse a report without text on a
    // connector with REJECT_EMPTY. The address checks are therefore made again in this builder.
    const int sp = subprotocol_of(cc);
    if (!address_ok(&pdu->destaddr, sp) || !address_ok(&pdu->sourceaddr, sp)) return CIMD2_SEND_BAD_ADDRESS;
    vbuf_appendbuf(&op->field_destaddr, &pdu->destaddr);
    // MESSAGEIDIN holds the stamp cimd2_handle_submit gave out in its response; sending it back
    // lets the client find the message the report belongs to.
    vbuf_append(&op->field_scts, nonnull(qe_option_get(qe, ZRP_KEY_MESSAGEIDIN)));
    op->field_statuscode = cimd2_statusfromzrp(qe_option_getint(qe, ZRP_KEY_STATUS, ZRP_STATUS_UNKNOWN));
    // Codes 1 (in process) and 4 (delivered) go with error code 0, the others, including the 0 of
    // an unknown status, with 20. A failed message, ZRP status 3, is sent as status 3 with error
    // 20.
    op->field_statuserrorcode = op->field_statuscode == 1 || op->field_statuscode == 4 ? 0 : 20;
    time_t done = qe_option_gettime(qe, ZRP_KEY_DONETS, 0);
    if (done <= 0) done = qe_option_gettime(qe, ZRP_KEY_SUBMITTS, 0);
    if (done <= 0) done = xgetsecs2("cimd2_build_deliver_dlr");
    stamp(&op->field_dischargetime, done);
    if ((cc_connector_flags(cc, 1) & CF1_SOURCEADDR_IN_DLR) != 0) cimd2_set_sourceaddr(ct, arg);
    return 0;
}

int cimd2_build_enquire(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    if (ct == nullptr || arg == nullptr || arg->qepdu == nullptr || arg->qepdu->qe == nullptr) return CIMD2_SEND_REFUSED;
    QE *qe = arg->qepdu->qe;
    // The message is named from the entry's options, not from the part's addresses. A missing
    // option leaves the member empty and the encoder omits it. A value that cannot be framed is
    // refused later, by encode_rows.
    vbuf_append(&arg->op.field_destaddr, nonnull(qe_option_get(qe, ZRP_KEY_DESTADDR)));
    vbuf_append(&arg->op.field_scts, nonnull(qe_option_get(qe, ZRP_KEY_MESSAGEIDIN)));
    return 0;
}

int cimd2_build_cancel_message(connectorthread_t *ct, cimd2_build_arg_t *arg) {
    const int rc = cimd2_build_enquire(ct, arg);
    if (rc != 0) return rc;
    cimd2_op_t *op = &arg->op;
    int mode = qe_option_getint(arg->qepdu->qe, ZRP_KEY_CANCELMODE, -1);
    // An explicit CANCELMODE is sent as given. Otherwise the mode follows from what
    // cimd2_build_enquire filled: destination and stamp give 2, a destination alone 0, and no
    // destination 1, with or without a stamp.
    if (mode < 0) {
        const bool dest = vbuf_length(&op->field_destaddr) > 0;
        const bool scts = vbuf_length(&op->field_scts) > 0;
        mode = !dest ? 1 : scts ? 2 : 0;
    }
    op->field_cancelmode = mode;
    return 0;
}

// ---- incoming ----------------------------------------------------------------------

time_t cimd2_next_scts(connectorchild_t *, const char *dest, time_t now, vbuf_t *out) {
    vbuf_t d;
    vbuf_init0(&d);
    vbuf_append(&d, nonnull(dest));
    // The result can be later than now: a second already taken for this destination gives the next
    // free one. Callers must therefore use the returned time or the text in out, not now. Without
    // a usable result now is taken, so the message still gets a stamp.
    time_t at = scts_db_for(&d, now);
    vbuf_freeptr(&d);
    if (at <= 0) at = now;
    if (out != nullptr) stamp(out, at);
    return at;
}

// Turns a received message into a queue entry. Before the entry exists a refusal only fills the
// response; from connector_createqe on, each refusal goes through reject, which also frees the
// entry. Success hands the entry over in resp->qe as the very last step. A new early return has to
// follow the same pattern, or the entry is lost.
void cimd2_handle_submit(connectorthread_t *ct, cimd2_op_t *op, cimd2_resp_t *resp, int isdelivery) {
    static const char *const kFn = "cimd2_handle_submit";
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    cimd2_op_t *respop = resp->respop;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter (%s)\n", kFn, cc->nameno, isdelivery ? "delivery" : "submission");
    throttle_control_cc(cc);
    if (c != nullptr && connectors_totalqueuesizeexceeded(c, ct)) {
        cimd2_add_error(respop, CIMD2_ERR_REFUSED, "Too many queued messages.");
        return;
    }
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) {
        cimd2_add_error(respop, CIMD2_ERR_REFUSED, "Message rejected.");
        return;
    }
    // A numeric ORIGADDR wins when both source parameters came. alnum is true only when the
    // alphanumeric one is really used, so TON 5 is not put on a numeric source below.
    const bool alnum = vbuf_length(&op->field_origaddr) == 0 && vbuf_length(&op->field_origaddr_alphanum) > 0;
    const char *source = vbuf_length(&op->field_origaddr) > 0 ? vbuf_tostring(&op->field_origaddr)
                         : alnum                              ? vbuf_tostring(&op->field_origaddr_alphanum)
                                                              : nullptr;
    const char *dest = vbuf_length(&op->field_destaddr) > 0 ? vbuf_tostring(&op->field_destaddr) : nullptr;
    int forced = 0;
    const int arc = connector_setaddresses(cc, qe, source, dest, &forced);
    if (arc != 0) {
        if (arc == 8)
            reject(respop, CIMD2_ERR_BAD_DEST, nullptr, qe);
        else if (arc == 9)
            reject(respop, CIMD2_ERR_BAD_SOURCE, nullptr, qe);
        else
            reject(respop, CIMD2_ERR_REFUSED, "Address error", qe);
        return;
    }
    if (alnum && !forced) qe_option_replaceint(qe, ZRP_KEY_SOURCEADDRTON, 5);

    time_t start = qe_option_gettime(qe, ZRP_KEY_STARTSECS, 0);
    // start is the base of the handed-out stamp, the validity period and the delivery time, so all
    // of them count from the same moment.
    if (start <= 0) start = xgetsecs2(kFn);
    if (isdelivery) {
        if (vbuf_length(&op->field_scts) > 0) qe_option_replace(qe, ZRP_KEY_MESSAGEIDIN, vbuf_tostring(&op->field_scts));
    } else {
        // The destination is read back from the entry, as connector_setaddresses may have stored
        // another form than the one received. The response and the stamp both use the stored form.
        const char *final_dest = qe_option_get(qe, ZRP_KEY_DESTADDR);
        vbuf_append(&respop->field_destaddr, nonnull(final_dest));
        // Unique per destination: enquiries, cancellations and reports name
        // a message by its destination and this stamp.
        cimd2_next_scts(cc, final_dest, start, &respop->field_scts);
        qe_option_replace(qe, ZRP_KEY_MESSAGEIDIN, vbuf_tostring(&respop->field_scts));
    }
    if (op->field_status_report_req > 0)
        qe_option_replaceint(qe, ZRP_KEY_DLR, op->field_status_report_req == 63 ? 3 : 1);

    int vp = CONNECTOR_VP_UNSET;
    // The relative period is tried first, the absolute one only when no relative one came. An
    // absolute time becomes seconds from start; one that cannot be read leaves the period unset.
    // connector_checkvp is called in each case, also with the unset value.
    if (op->field_vprel >= 0) {
        vp = static_cast<int>(gsm340_parsevp(op->field_vprel));
    } else if (vbuf_length(&op->field_vpabs) > 0) {
        const time_t at = calc_parsetime(vbuf_tostring(&op->field_vpabs), PROTOCOL_CIMD2);
        if (at > 0) vp = static_cast<int>(at - start);
    }
    connector_checkvp(cc, qe, vp);

    time_t deltime = 0;
    if (op->field_deltimerel >= 0)
        deltime = start + gsm340_parsevp(op->field_deltimerel);
    else if (vbuf_length(&op->field_deltimeabs) > 0)
        deltime = calc_parsetime(vbuf_tostring(&op->field_deltimeabs), PROTOCOL_CIMD2);
    if (deltime > start) qe_option_replacetime(qe, ZRP_KEY_DELTIME, deltime);

    if (op->field_protocolid >= 0) qe_option_replaceint(qe, ZRP_KEY_PROTOCOLID, op->field_protocolid);
    if (op->field_replypath > 0) qe_option_replaceint(qe, ZRP_KEY_REPLYPATH, 1);
    if (op->field_tariff_class >= 0) qe_option_replaceint(qe, ZRP_KEY_TARIFFCLASS, op->field_tariff_class);
    if (op->field_priority >= 1 && op->field_priority <= 4) qe_option_replaceint(qe, ZRP_KEY_PRIORITY, 1);
    if (op->field_service_description >= 0)
        qe_option_replaceint(qe, ZRP_KEY_SERVICEDESCRIPTION, op->field_service_description);
    // This has to come before the text is decoded: the USERDATA branch below picks its conversion
    // by the entry's CHARCODE, which depends on the DCS.
    if (op->field_dcs > 0) qe_parsedcs(qe, op->field_dcs);

    char decoded[kDecodeBufsize];
    vbuf_t bytes;
    vbuf_initbuf(&bytes, decoded, sizeof decoded);
    bool has_udh = false;
    if (vbuf_length(&op->field_udh) > 0) {
        int udhlen = 0;
        if (!unhex(&op->field_udh, &bytes) ||
            qe_update_udh(qe, vbuf_tostring(&bytes), &udhlen, vbuf_length(&bytes), 0) != 0 || udhlen <= 0) {
            vbuf_freeptr(&bytes);
            reject(respop, CIMD2_ERR_BAD_MESSAGE, "Inconsistent UDH values", qe);
            return;
        }
        qe_option_replace2(qe, ZRP_KEY_ORIGINAL_UDH, vbuf_tostring(&bytes), vbuf_length(&bytes));
        has_udh = true;
    }
    // The buffer still holds the header's bytes; without emptying it they would stand in front of
    // the text.
    vbuf_init(&bytes);
    if (vbuf_length(&op->field_userdata_binary) > 0) {
        if (!unhex(&op->field_userdata_binary, &bytes)) {
            vbuf_freeptr(&bytes);
            reject(respop, CIMD2_ERR_BAD_MESSAGE, "Inconsistent user data", qe);
            return;
        }
    } else if (vbuf_length(&op->field_userdata) > 0) {
        // GSM text arrives in the CIMD2 character set; text a DCS names as
        // something else arrives as its bytes.
        const int code = qe_option_getint(qe, ZRP_KEY_CHARCODE, CHARCODE_GSM7);
        if (code == CHARCODE_GSM7)
            cimd2_text_to_gsm(vbuf_tostring(&op->field_userdata), vbuf_length(&op->field_userdata), &bytes);
        else
            vbuf_appendbuf(&bytes, &op->field_userdata);
    }
    const int n = connector_formatmessage_in(cc, qe, vbuf_tostring(&bytes), vbuf_length(&bytes));
    vbuf_freeptr(&bytes);
    if ((cc_connector_flags(cc, 0) & CF0_REJECT_EMPTY) != 0 && !has_udh && n <= 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message to %s on the way in\n", kFn, cc->nameno,
              nonnull(qe_option_get(qe, ZRP_KEY_DESTADDR)));
        reject(respop, CIMD2_ERR_BAD_MESSAGE, "Empty message not allowed", qe);
        return;
    }
    // The plugin runs last, on the complete entry. A positive result becomes the error code of the
    // response, a negative one CIMD2_ERR_REFUSED.
    const int prc = connector_plugin(cc, 1, qe, nullptr);
    if (prc != 0) {
        reject(respop, prc > 0 ? prc : CIMD2_ERR_REFUSED, "Message rejected by a plugin", qe);
        return;
    }
    resp->qe = qe;
}

}  // extern "C"

namespace {

// The answer to a status report that was held until the answers written
// before it were applied: given once it was dealt with, and only on the
// connection it came on (a later one never saw the request: the centre
// sends it again there).  A dropped one (-2) is never answered.
void cimd2_dlr_answer(dlrinfo_t *info, int result) {
    if (info == nullptr || result == -2 || info->cc == nullptr) return;
    connectorchild_t *cc = info->cc;
    // answer_conn is the readerno noted when the report arrived. Another number now means a new
    // connection, on which the old trn belongs to no request.
    if (__atomic_load_n(&cc->readerno, __ATOMIC_SEQ_CST) != info->answer_conn ||
        cc_getstate(cc) != OQATHREADSTATE_BOUND) {
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s the session of trn %d has ended, no answer\n",
              "cimd2_dlr_answer", cc->nameno, info->answer_trn);
        return;
    }
    // Not the reader: the answer is queued for the writer.
    connectorthread_t *ct = connectorthread_create(cc);
    if (ct == nullptr) return;
    ct_update2(ct, CT_UPDATE_STATE);
    ct->flags = 0;
    char buf[CIMD2_RESP_BUFSIZE];
    cimd2_op_t respop;
    cimd2_op_init(&respop, buf, sizeof buf);
    // Responses are numbered 50 above their requests: a request 23 is answered as 73.
    // field_errorcode keeps the -1 from cimd2_op_init and is not encoded, so the answer is a plain
    // acceptance.
    respop.header.operation = static_cast<cimd2_op_no_t>(info->answer_operation + 50);
    respop.header.trn = info->answer_trn;
    cimd2_push_response(ct, &respop);
    cimd2_op_clear(&respop);
    connectorthread_free(ct);
}

}  // namespace

extern "C" {

int cimd2_handle_dlr(connectorthread_t *ct, cimd2_op_t *op) {
    static const char *const kFn = "cimd2_handle_dlr";
    if (ct == nullptr || ct->cc == nullptr || op == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    const char *source = vbuf_length(&op->field_origaddr) > 0 ? vbuf_tostring(&op->field_origaddr)
                                                                : vbuf_tostring(&op->field_origaddr_alphanum);
    dlrinfo_t *info = dlrinfo_create();
    if (info == nullptr) return 0;
    // A report without STATUSCODE leaves the member at -1 and counts as unknown. A received code
    // is mapped, so 4 becomes 1, delivered.
    info->status = static_cast<zrp_status_t>(
        op->field_statuscode >= 0 ? cimd2_statustozrp(op->field_statuscode) : ZRP_STATUS_UNKNOWN);
    if (vbuf_length(&op->field_dischargetime) > 0) {
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s discharge time %s\n", kFn, cc->nameno,
              vbuf_tostring(&op->field_dischargetime));
        const time_t at = calc_parsetime(vbuf_tostring(&op->field_dischargetime), PROTOCOL_CIMD2);
        if (at > 0) info->ddate = at;
    }
    if (op->field_statuserrorcode >= 0) vbuf_appendint(&info->err, op->field_statuserrorcode);
    vbuf_appendbuf(&info->keyword, &op->field_scts);
    CCLOG(cc, XLOG_FAC_DLR | XLOG_INFO, "%s: %s status report %d for %s to %s\n", kFn, cc->nameno,
          op->field_statuscode, vbuf_tostring(&op->field_scts), vbuf_tostring(&op->field_destaddr));
    // The centre may report before its answer to the submission (the one
    // that gives the record its reference) has been applied: such a report
    // is answered once it was matched.
    info->cc = cc;
    // The answer members have to be set before dlr_extract_and_send: it may hold the report, and
    // cimd2_dlr_answer then has only info to tell which request to answer and on which connection.
    info->answer = cimd2_dlr_answer;
    info->answer_operation = static_cast<int>(op->header.operation);
    info->answer_trn = op->header.trn;
    info->answer_conn = __atomic_load_n(&cc->readerno, __ATOMIC_SEQ_CST);
    return dlr_extract_and_send(cc, source, vbuf_tostring(&op->field_destaddr), info, nullptr);
}

}  // extern "C"
