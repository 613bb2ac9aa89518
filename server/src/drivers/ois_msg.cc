// OIS messages (see ois_msg.h).
#include "drivers/ois_msg.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "base/log.h"
#include "base/xtime.h"
#include "engine/connectoraddr.h"
#include "engine/connectordlr.h"
#include "engine/connectorintake.h"
#include "engine/connectorplugin.h"
#include "engine/connectorsend.h"
#include "engine/connectortext.h"
#include "engine/queue.h"
#include "engine/throttle.h"
#include "model/udh.h"
#include "model/zrpoption.h"

namespace {

// Submission options.
constexpr int kReplyPath = 0x01;
// This bit is what makes ois_handle_submit split a header off the front of the text, so it must
// agree with the bytes sent.
constexpr int kHasUdh = 0x02;
// ois_calc_submissionoptions sets exactly one of this bit and kCharcodeDefault.
constexpr int kCharcodeGiven = 0x10;
constexpr int kCharcodeDefault = 0x08;

// Our reference of a message: its id within 31 bits.
uint32_t reference_of(const QE *qe) { return static_cast<uint32_t>(static_cast<uint64_t>(qe->id_private) & 0x7FFFFFFFu); }

// The reference a delivery carries.  A report carries the reference of the
// message it reports on, as the client got it in the answer to its
// submission (the low 32 bits of that message's id): without it the client
// could match the report only by its addresses.
uint32_t deliver_reference_of(QE *qe) {
    // The id must be plain decimal digits to the end. strtoull alone would also take leading
    // blanks or a sign, hence the test of the first character; errno catches an id beyond 64 bits.
    // "4294967297" gives reference 1, while "12x" falls through to reference_of.
    if (qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL) == ZRP_MSGTYPE_DLR) {
        const char *orig = qe_option_get(qe, ZRP_KEY_ORIGID);
        if (orig != nullptr && *orig >= '0' && *orig <= '9') {
            char *end = nullptr;
            errno = 0;
            const unsigned long long id = strtoull(orig, &end, 10);
            if (errno == 0 && end != nullptr && *end == '\0') return static_cast<uint32_t>(id & 0xFFFFFFFFu);
        }
    }
    return reference_of(qe);
}

// Common path of the three operations. A part that cannot be built is not pushed, and its code
// (OIS_SEND_EMPTY, OIS_SEND_TOO_LONG or -1) goes back to the caller unchanged. The record is
// cleared on both outcomes; its data starts in the local buf, so the record must not outlive this
// call.
int push_message(connectorthread_t *ct, qepdu_t *pdu, int zav_op) {
    if (ct == nullptr || ct->cc == nullptr || pdu == nullptr || pdu->qe == nullptr) return -1;
    char buf[OIS_OP_BUFSIZE];
    ois_op_t op;
    ois_op_init(&op, buf, sizeof buf);
    int rc = ois_build_message(ct, pdu, zav_op, &op);
    if (rc == 0) rc = ois_push_op(ct, &op, pdu, 1, 0);
    ois_op_clear(&op);
    return rc;
}

}  // namespace

extern "C" {

// ---- outgoing ----------------------------------------------------------------------

int ois_send(connectorthread_t *ct, qepdu_t *pdu) {
    static const char *const kFn = "ois_send";
    if (ct == nullptr || ct->cc == nullptr || pdu == nullptr || pdu->qe == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    QE *qe = pdu->qe;
    // The message's own SMSCOP wins. Missing, 0 or negative it gives way to the connector's, and
    // to 1 when that is not above 0 either: a message without SMSCOP on a connector with smscop 2
    // goes out as EXTSUBMITSM.
    int op = qe_option_getint(qe, ZRP_KEY_SMSCOP, -1);
    if (op <= 0) op = cc->connector != nullptr && cc->connector->smscop > 0 ? cc->connector->smscop : 1;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s qe %s smscop %d\n", kFn, cc->nameno, qe_id_s(qe), op);
    switch (op) {
    case 1: return cc_is_incoming(cc) ? ois_op_deliver_sm(ct, pdu) : ois_op_submit_sm(ct, pdu);
    case 2: return ois_op_extsubmit_sm(ct, pdu);
    default: return -1;
    }
}

int ois_op_submit_sm(connectorthread_t *ct, qepdu_t *pdu) { return push_message(ct, pdu, OIS_SUBMITSM); }
int ois_op_extsubmit_sm(connectorthread_t *ct, qepdu_t *pdu) { return push_message(ct, pdu, OIS_EXTSUBMITSM); }
int ois_op_deliver_sm(connectorthread_t *ct, qepdu_t *pdu) { return push_message(ct, pdu, OIS_DELIVERSM); }

// Expects a record fresh from ois_op_init, since members it does not set keep their "not set"
// values. The text is settled first, so a part that is empty or too long returns before addresses
// and parameters are worked out; the record is then only partly filled and must not be sent.
int ois_build_message(connectorthread_t *ct, qepdu_t *pdu, int zav_op, ois_op_t *op) {
    static const char *const kFn = "ois_build_message";
    if (ct == nullptr || ct->cc == nullptr || pdu == nullptr || pdu->qe == nullptr || op == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    QE *qe = pdu->qe;
    vbuf_t udh;
    vbuf_init0(&udh);
    if (pdu->udh != nullptr) udh_generate(pdu->udh, &udh);
    // The generated bytes decide, not the pointer: a header object that yields no bytes counts as
    // no header. The same flag later sets the header bit, which keeps the bit and the text in
    // step.
    const bool has_udh = vbuf_length(&udh) > 0;
    // A header without text is still sent; only a part with neither is refused.
    if (!has_udh && vbuf_length(&pdu->msg) == 0) {
        vbuf_freeptr(&udh);
        // A report is delivered as its receipt text: without one the client
        // would get an empty message that says nothing.
        if (qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL) == ZRP_MSGTYPE_DLR)
            CCLOG(cc, XLOG_INFO, "%s: %s report %s has no receipt text to deliver, not sent\n", kFn, cc->nameno,
                  qe_id_s(qe));
        else
            CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s has neither text nor header\n", kFn, cc->nameno, qe_id_s(qe));
        return OIS_SEND_EMPTY;
    }
    const bool deliver = zav_op == OIS_DELIVERSM;
    const int rc = ois_set_message(op, &udh, &pdu->msg, deliver ? 1 : 0);
    // ois_set_message has copied the header bytes into the record's text by now, so they are
    // released before the result is looked at, on success and failure alike.
    vbuf_freeptr(&udh);
    if (rc != 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s qe %s text of %d bytes does not fit one %s\n", kFn, cc->nameno,
              qe_id_s(qe), vbuf_length(&pdu->msg), ois_opname(zav_op));
        return rc;
    }
    // Result 0 marks a request, as opposed to an answer. The combined code is stored as well, so
    // ois_encode_pdu does not have to derive it from the two.
    op->header.result = 0;
    op->header.operation = static_cast<unsigned char>(zav_op);
    op->header.zav_op = static_cast<int8_t>(zav_op);
    // OIS has no report operation: a report goes back as an ordinary
    // message to the sender of the message it is about, from that message's
    // recipient.  Each address keeps its own type-of-number rules.
    const bool turned = connector_dlr_reversed(cc, qe) != 0;
    // For a turned report both the address and the side number swap: MSISDN takes the source
    // address with side 0, and ORIGADDR below takes the destination with side 1. Swapping only one
    // of them would pair an address with the other side's TON and NPI.
    ois_set_address(cc, qe, turned ? 0 : 1, turned ? &pdu->sourceaddr : &pdu->destaddr, &op->msisdn,
                    &op->dest_addr_ton, &op->dest_addr_npi);
    ois_set_address(cc, qe, turned ? 1 : 0, turned ? &pdu->destaddr : &pdu->sourceaddr, &op->orig_addr,
                    &op->orig_addr_ton, &op->orig_addr_npi);
    // A negative result means no coding could be worked out and is sent as 0; otherwise only the
    // low byte fits the field.
    const int dcs = qe_calculate_dcs(ct, qe, pdu->charcode);
    op->dcs = static_cast<uint8_t>(dcs >= 0 ? dcs & 0xFF : 0);
    op->protocol_id = static_cast<int16_t>(c != nullptr ? connector_getprotocolid(c, qe, 0) & 0xFF : 0);
    // DELIVERSM ends here because its body has no priority, validity, report wish or submission
    // options. Its time fields get 14 zeros each, as no real times are filled in.
    if (deliver) {
        op->smsc_ref_no = deliver_reference_of(qe);
        // The bits of SUBMISSIONOPTIONS: a reader takes 0x01 as the reply
        // path, so it is set only when the message has one.
        op->additional_info = static_cast<int16_t>(
            (qe_option_getint(qe, ZRP_KEY_REPLYPATH, 0) > 0 ? kReplyPath : 0) | (has_udh ? kHasUdh : 0));
        vbuf_init(&op->accept_time);
        vbuf_append(&op->accept_time, "00000000000000");
        vbuf_init(&op->invoke_time);
        vbuf_append(&op->invoke_time, "00000000000000");
        return 0;
    }
    op->dup_msg_behavior = 2;
    op->sme_ref_no = reference_of(qe);
    op->priority = static_cast<int8_t>(connector_getpriovalue(cc, qe, 1, 0));
    if (c != nullptr) ois_set_vp(c, qe, op);
    // One byte on the wire: 0xFF asks for a report. The receiving side, ois_handle_submit, takes
    // anything above 0 as the wish.
    op->status_report_request = pdu->dlr > 0 ? 0xFF : 0;
    op->submission_options = static_cast<int16_t>(ois_calc_submissionoptions(pdu, has_udh ? 1 : 0));
    // The two submissions differ only in their closing field. Its member starts as -1 and would go
    // out as FF bytes if it were not set to 0 here.
    if (zav_op == OIS_EXTSUBMITSM)
        op->optional_field_ind = 0;
    else
        op->sub_logical_sme_number = 0;
    return 0;
}

// Joins header and text in one buffer before coding, so that for DELIVERSM the header bytes are
// escaped and packed together with the text. The size member is set only on success.
int ois_set_message(ois_op_t *op, const vbuf_t *udh, const vbuf_t *msg, int coded) {
    if (op == nullptr) return -1;
    char storage[OIS_TEXT_BUFSIZE];
    vbuf_t raw;
    vbuf_initbuf(&raw, storage, sizeof storage);
    // The header must come first: the receiver measures it from the start of the decoded text and
    // takes what follows as the message.
    vbuf_append2(&raw, vbuf_tostring(udh), vbuf_length(udh));
    vbuf_append2(&raw, vbuf_tostring(msg), vbuf_length(msg));
    vbuf_init(&op->sm_text);
    int rc = 0;
    if (coded) {
        char escstorage[OIS_TEXT_BUFSIZE];
        vbuf_t escaped;
        vbuf_initbuf(&escaped, escstorage, sizeof escstorage);
        // Escaping can double the length, so the limit is tested on the escaped count. 130 line
        // feeds (value 10) become 260 characters and are refused, although 130 raw bytes would
        // fit.
        const int n = ois_encode_message(&escaped, vbuf_tostring(&raw), vbuf_length(&raw));
        // The count of septets is one byte: a longer text would wrap it
        // and the receiver would take only the rest.
        if (n > 255) {
            rc = OIS_SEND_TOO_LONG;
        } else {
            ois_pack_septets(&op->sm_text, vbuf_tostring(&escaped), n);
            // The size is the number of septets, not of packed octets: 160 septets fill 140
            // octets, yet 160 is stored. The octet count is written separately, by the length byte
            // in front of the text.
            op->sm_text_size_c = static_cast<int16_t>(n);
        }
        vbuf_freeptr(&escaped);
    } else if (vbuf_length(&raw) > 255) {
        rc = OIS_SEND_TOO_LONG;
    } else {
        vbuf_appendbuf(&op->sm_text, &raw);
        op->sm_text_size_c = static_cast<int16_t>(vbuf_length(&raw));
    }
    vbuf_freeptr(&raw);
    return rc;
}

// Leaves the address in out and its TON and NPI in ton and npi, either of which may be null.
void ois_set_address(connectorchild_t *cc, QE *qe, int sourcedest, const vbuf_t *address, vbuf_t *out,
                     int16_t *ton, int16_t *npi) {
    if (out == nullptr) return;
    vbuf_init(out);
    int len = vbuf_length(address);
    // A longer address is cut here, before the TON and NPI are looked up, so both lookups are
    // given the address as it will be sent.
    if (len > OIS_ADDRESS_MAX) len = OIS_ADDRESS_MAX;
    if (len > 0) vbuf_append2(out, vbuf_tostring(address), len);
    // Only the source side gets the "0"; an empty destination stays empty.
    if (len == 0 && sourcedest == 0) vbuf_append(out, "0");
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    const int t = c != nullptr ? connector_getaddrton(c, qe, sourcedest, 1, out) : -1;
    const int n = c != nullptr ? connector_getaddrnpi(c, qe, sourcedest, 1, out) : -1;
    // Without a connector, or with a value outside 0 to 255, the result is -1, which
    // ois_encode_address writes as a zero byte.
    if (ton != nullptr) *ton = static_cast<int16_t>(t >= 0 && t <= 255 ? t : -1);
    if (npi != nullptr) *npi = static_cast<int16_t>(n >= 0 && n <= 255 ? n : -1);
}

void ois_set_vp(connector_t *c, QE *qe, ois_op_t *op) {
    if (op == nullptr) return;
    const int vp = c != nullptr ? connector_get_vp(c, qe) : CONNECTOR_VP_UNSET;
    // Unset, zero and negative validity all lead to type 0, for which encode_entry writes no
    // validity value after the type byte.
    if (vp != CONNECTOR_VP_UNSET && vp > 0) {
        op->vp_type = 2;
        op->vp_relative = static_cast<uint8_t>(gsm340_calcvp(vp));
    } else {
        op->vp_type = 0;
    }
}

int ois_calc_submissionoptions(const qepdu_t *pdu, int has_udh) {
    if (pdu == nullptr) return 0;
    int options = 0;
    if (qe_option_getint(pdu->qe, ZRP_KEY_REPLYPATH, 0) > 0) options |= kReplyPath;
    if (has_udh) options |= kHasUdh;
    // For example, reply path and header with CHARCODE 0 give 0x01 + 0x02 + 0x08 = 0x0B; with a
    // CHARCODE of 8 they give 0x13.
    options |= qe_option_getint(pdu->qe, ZRP_KEY_CHARCODE, 0) != 0 ? kCharcodeGiven : kCharcodeDefault;
    return options;
}

// ---- incoming ----------------------------------------------------------------------

int ois_handle_submit(connectorthread_t *ct, ois_op_t *op, QE **out) {
    static const char *const kFn = "ois_handle_submit";
    if (out != nullptr) *out = nullptr;
    if (ct == nullptr || ct->cc == nullptr || op == nullptr || out == nullptr) return OIS_RESULT_INVALID;
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter %s trn %u\n", kFn, cc->nameno, ois_opname(op->header.zav_op),
          static_cast<unsigned>(op->header.trn));
    throttle_control_cc(cc);
    // Tested before an entry exists, so a full queue leaves nothing to free.
    if (cc->connector != nullptr && connectors_totalqueuesizeexceeded(cc->connector, ct)) return OIS_RESULT_INVALID;
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) return OIS_RESULT_INVALID;
    int forced = 0;
    if (connector_setaddresses(cc, qe, vbuf_tostring(&op->orig_addr), vbuf_tostring(&op->msisdn), &forced) != 0) {
        qe_free0(qe);
        return OIS_RESULT_INVALID;
    }
    qe_parsedcs(qe, op->dcs);
    // When connector_setaddresses reports the source as forced, the peer's TON and NPI are
    // skipped, since they describe the address the peer sent. A value of 0, or -1 for "not read",
    // leaves the option alone in any case.
    if (!forced && op->orig_addr_ton > 0) qe_option_replaceint(qe, ZRP_KEY_SOURCEADDRTON, op->orig_addr_ton);
    if (!forced && op->orig_addr_npi > 0) qe_option_replaceint(qe, ZRP_KEY_SOURCEADDRNPI, op->orig_addr_npi);
    if (op->dest_addr_ton > 0) qe_option_replaceint(qe, ZRP_KEY_DESTADDRTON, op->dest_addr_ton);
    if (op->dest_addr_npi > 0) qe_option_replaceint(qe, ZRP_KEY_DESTADDRNPI, op->dest_addr_npi);
    // Only an explicit 0 is carried over, as priority 1. DELIVERSM has no such field and leaves
    // the member at -1, which sets nothing.
    if (op->priority == 0) qe_option_replaceint(qe, ZRP_KEY_PRIORITY, 1);
    // Unlike TON and NPI, a protocol id of 0 is stored; only the initial -1 is passed over.
    if (op->protocol_id >= 0) qe_option_replaceint(qe, ZRP_KEY_PROTOCOLID, op->protocol_id);
    const int vp = op->vp_type == 2 ? static_cast<int>(gsm340_parsevp(op->vp_relative)) : CONNECTOR_VP_UNSET;
    connector_checkvp(cc, qe, vp);
    bool udhi = false;
    // SUBMITSM carries these bits in SUBMISSIONOPTIONS and DELIVERSM in ADDITIONALINFO. The field
    // not in the body is still -1, which has all bits set, so without the test for negatives each
    // message would seem to have a reply path and a header.
    for (const int bits : {static_cast<int>(op->submission_options), static_cast<int>(op->additional_info)}) {
        if (bits < 0) continue;
        if ((bits & kReplyPath) != 0) qe_option_replaceint(qe, ZRP_KEY_REPLYPATH, 1);
        if ((bits & kHasUdh) != 0) udhi = true;
    }
    if (op->status_report_request > 0) qe_option_replaceint(qe, ZRP_KEY_DLR, 1);
    if (vbuf_length(&op->sm_text) > 0) {
        char septetbuf[OIS_TEXT_BUFSIZE], textbuf[OIS_TEXT_BUFSIZE];
        vbuf_t septets, text;
        vbuf_initbuf(&septets, septetbuf, sizeof septetbuf);
        vbuf_initbuf(&text, textbuf, sizeof textbuf);
        // The octet length does not tell the septet count: 7 and 8 septets both take 7 octets. The
        // count from SMTEXTSIZEC settles it, and the escapes are undone only after unpacking.
        if (op->header.zav_op == OIS_DELIVERSM) {
            ois_unpack_septets(&septets, vbuf_tostring(&op->sm_text), vbuf_length(&op->sm_text),
                               op->sm_text_size_c);
            ois_decode_message(&text, vbuf_tostring(&septets), vbuf_length(&septets));
        } else {
            vbuf_appendbuf(&text, &op->sm_text);
        }
        const char *p = vbuf_tostring(&text);
        const int len = vbuf_length(&text);
        int udhlen = 0;
        bool bad = false;
        // The length found for the header is checked against the text before it is used as an
        // offset; a header that claims more than arrived refuses the message.
        if (udhi) bad = qe_update_udh(qe, p, &udhlen, len, 0) != 0 || udhlen > len || udhlen < 0;
        CCLOG(cc, XLOG_DEBUG, "%s: %s len=%d, udhlen=%d\n", kFn, cc->nameno, len, udhlen);
        // p points into the text buffer, so both buffers may be freed only after this call. A
        // refusal for a bad header waits until after that, so it leaks neither buffer.
        if (!bad) connector_formatmessage_in(cc, qe, p + udhlen, len - udhlen);
        vbuf_freeptr(&septets);
        vbuf_freeptr(&text);
        if (bad) {
            CCLOG(cc, XLOG_WARNING, "%s: %s invalid user data header in %s trn %u\n", kFn, cc->nameno,
                  ois_opname(op->header.zav_op), static_cast<unsigned>(op->header.trn));
            qe_free0(qe);
            return OIS_RESULT_INVALID;
        }
    }
    // Runs last, so the plugin is given the entry with addresses, options and text in place. A
    // positive code goes back to the peer as the RESULT; a negative one cannot be sent as such and
    // becomes OIS_RESULT_PLUGIN.
    const int prc = connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr);
    if (prc != 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s before_receive plugin refused with %d\n", kFn, cc->nameno, prc);
        qe_free0(qe);
        return prc > 0 ? prc : OIS_RESULT_PLUGIN;
    }
    *out = qe;
    return 0;
}

}  // extern "C"
