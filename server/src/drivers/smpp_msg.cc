/*
 * Builds SMPP message PDUs from queue entries and turns received message PDUs back into queue
 * entries. Going out, smpp_send picks the operation, and a build function fills an smpp_op_t from
 * the entry's options and the connector's settings before encoding it. Coming in,
 * smpp_handle_submit copies the PDU's fields into a new entry and hands it over in the response,
 * while smpp_post_response answers a waiting client later. The builders depend on order: the text
 * is placed first because that step can assign the concatenation reference the optional parameters
 * then carry, and encoding comes last.
 */
#include "drivers/smpp_msg.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ctype.h>

#include <string>

#include "drivers/smpp_dlr.h"
#include "drivers/smpp_query.h"
#include "drivers/smpp_status.h"
#include "engine/connectoraddr.h"
#include "engine/connectorintake.h"
#include "engine/connectorplugin.h"
#include "engine/connectorsend.h"
#include "engine/connectortext.h"
#include "engine/queue.h"
#include "engine/throttle.h"
#include "base/xtime.h"
#include "model/udh.h"

namespace {

// The largest text short_message carries.
constexpr int kShortMessageMax = 254;

// The child's own version wins when positive, then the connector's, then 34. Since 34 passes the
// "> 33" tests in the builders, a connection that states no version is treated as one that takes
// optional parameters.
int child_version(const connectorchild_t *cc) {
    if (cc == nullptr) return 34;
    if (cc->interfaceversion > 0) return cc->interfaceversion;
    return cc->connector != nullptr && cc->connector->interfaceversion > 0 ? cc->connector->interfaceversion : 34;
}

// A string option: the connector's forced value, the entry's, the defaults.
const char *service_type(connectorchild_t *cc, QE *qe) {
    // An empty string counts as unset at each step, so an empty forced value does not hide the
    // entry's own. The result can still be null or empty, which is why fill_common tests it before
    // appending.
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    const char *v = c != nullptr ? connector_foption_get(c, ZRP_KEY_SERVICETYPE) : nullptr;
    if (v == nullptr || *v == '\0') v = qe != nullptr ? qe_option_get(qe, ZRP_KEY_SERVICETYPE) : nullptr;
    if ((v == nullptr || *v == '\0') && c != nullptr) v = connector_option_get(c, ZRP_KEY_SERVICETYPE);
    return v;
}

// The fields every message PDU shares (addresses, classes, coding).
int fill_common(connectorthread_t *ct, smpp_build_arg_t *arg, uint32_t command, int msgflags) {
    connectorchild_t *cc = ct->cc;
    smpp_op_t *op = arg->op;
    qepdu_t *pdu = arg->qepdu;
    QE *qe = pdu->qe;
    const int isdlr = smpp_is_dlr(qe);
    const int placed = smpp_build_message(ct, op, pdu, msgflags | (isdlr ? SMPP_MSG_DLR : 0));
    // smpp_build_message returns header plus text length, so zero means there is neither. A
    // message with a header and no text is therefore not refused here, and without
    // CF0_REJECT_EMPTY an empty message goes on to be built.
    if (placed == 0 && (cc_connector_flags(cc, 0) & CF0_REJECT_EMPTY) != 0) return SMPP_BUILD_REFUSED;
    vbuf_init(&op->service_type);
    const char *st = service_type(cc, qe);
    if (st != nullptr) vbuf_append(&op->service_type, st);
    smpp_add_addresses(cc, op, pdu, isdlr);
    op->esm_class = smpp_get_esm_class(cc, pdu, command, isdlr);
    op->registered_delivery = smpp_dlrvalue(cc, pdu->dlr, command, isdlr);
    // A negative result means no usable coding and is sent as 0; otherwise the low byte alone is
    // kept, because data_coding is a single octet on the wire.
    const int dcs = qe_calculate_dcs(ct, qe, pdu->charcode);
    op->data_coding = dcs >= 0 ? dcs & 0xFF : 0;
    if (isdlr && child_version(cc) > 33) {
        // The receipt's state and id travel as parameters too.
        op->registered_delivery = 0;
        // An entry without a status option is translated as if it held status 11, so the parameter
        // is present either way.
        smpp_add_int(op, SMPP_TAG_MESSAGE_STATE, smpp_statusfromzrp(qe_option_getint(qe, ZRP_KEY_STATUS, 11)));
        // The same id as the receipt text: the one the client was given
        // (hexadecimal under HEXID), or the client could not match them.
        vbuf_owner id;
        smpp_dlr_id(cc->connector, qe, &id);
        const int len = vbuf_length(&id);
        // The terminating zero is counted for submit_sm and deliver_sm but not for data_sm: a
        // 10-character id takes 11 bytes in the first two and 10 in the last. An empty id adds no
        // parameter.
        if (len > 0)
            smpp_add_string(op, SMPP_TAG_RECEIPTED_MESSAGE_ID, vbuf_tostring(&id),
                            command == SMPP_DATA_SM ? len : len + 1);
        vbuf_freeptr(&id);
        smpp_set_network_error_code(cc, op, qe);
    }
    return 0;
}

// Encodes the record's body into op->data; a record the wire cannot carry
// whole is refused rather than sent short.
int encode_body(connectorthread_t *ct, smpp_op_t *op, uint32_t command) {
    const int version = child_version(ct->cc);
    // smpp_build_message moves anything above kShortMessageMax into message_payload, an optional
    // parameter that these versions do not have. A 300-byte text is therefore refused at version
    // 33 and encoded at 34. Refusing keeps the sender from believing that the whole text went out.
    if (version <= 33 && vbuf_length(&op->message_payload) > 0) {
        CCLOG(ct->cc, XLOG_WARNING, "smpp_build: %s text of %d bytes cannot be sent at version %d\n",
              ct->cc->nameno, vbuf_length(&op->message_payload), version);
        return SMPP_BUILD_REFUSED;
    }
    // Set ahead of smpp_op_encode, which is given the command through the op's header and not as
    // an argument.
    op->header.command_id = command;
    // Only the body in op->data is kept; the whole record goes on the stack
    // unless it is a long one.
    char room[1024];
    vbuf_t out;
    vbuf_initbuf(&out, room, sizeof room);
    const int rc = smpp_op_encode(op, &out, version);
    vbuf_freeptr(&out);
    return rc < 0 ? SMPP_BUILD_REFUSED : 0;
}

}  // namespace

extern "C" {

// Fills part of the shared hook table, through which the rest of the driver reaches these
// functions. Hooks that are not assigned here, such as the send_raw that smpp_send calls, keep the
// value they already had.
void smpp_msg_install(void) {
    smpp_hooks_t *h = smpp_hooks();
    h->receive_message = smpp_handle_submit;
    h->add_message_id = smpp_add_message_id;
    h->hex_to_decimal = smpp_hex_to_decimal;
    h->post_response = smpp_post_response;
    h->send = smpp_send;
    h->update_id = smpp_update_id;
    h->update_retries = smpp_update_retries;
}

// ---- outgoing ----------------------------------------------------------------------

int smpp_is_dlr(const QE *qe) {
    // Covers plain and tunnelled reports alike. A null entry is not a report, and one without a
    // message type is judged as type 1.
    if (qe == nullptr) return 0;
    const int t = qe_option_getint(qe, ZRP_KEY_MSGTYPE, 1);
    return t == ZRP_MSGTYPE_DLR || t == ZRP_MSGTYPE_TUNNEL_DLR;
}

int smpp_send(connectorthread_t *ct, qepdu_t *pdu) {
    static const char *const kFn = "smpp_send";
    // Fails without freeing pdu, unlike the login case below, so on this return the caller still
    // holds it.
    if (ct == nullptr || ct->cc == nullptr || pdu == nullptr || pdu->qe == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    QE *qe = pdu->qe;
    const int msgtype = qe_option_getint(qe, ZRP_KEY_MSGTYPE, 1);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter for qe %s, msgtype %d state 0x%02x\n", kFn, cc->nameno, qe_id_s(qe),
          msgtype, 0);
    // A login entry produces no PDU. It is used up here: the pdu is freed and the call reports
    // success.
    if (msgtype == ZRP_MSGTYPE_LOGIN) {
        qepdu_free(pdu);
        return 0;
    }
    // A result of exactly 1 means the hook has dealt with the pdu. With another result the entry
    // goes on through the normal choice of operation, so the hook must not have released the pdu
    // in that case.
    if (msgtype == ZRP_MSGTYPE_RAW && smpp_hooks()->send_raw(ct, pdu, 1) == 1) return 0;
    // The operation is settled by a chain of overrides in which a later line beats an earlier one:
    // the entry's option, then the connector's default, then 1, then the version limits, and last
    // the message type. Moving a message type test above the version tests would let a message
    // mode replace it.
    int op = qe_option_getint(qe, ZRP_KEY_SMSCOP, -1);
    if (op <= 0) op = cc->connector != nullptr && cc->connector->smscop > 0 ? cc->connector->smscop : 1;
    const int version = child_version(cc);
    // data_sm is replaced by submit or deliver at version 33 and below, because smpp_build_data
    // puts the text in message_payload and encode_body refuses that for these versions.
    if (version <= 33 && op == 2) op = 1;
    // Message mode 2 switches to data_sm even if the entry or the connector asked for another
    // operation. smpp_get_esm_class follows the same rule and writes mode 2 for data_sm alone.
    if (version > 33 && qe_option_getint(qe, ZRP_KEY_MESSAGEMODE, -1) == 2) op = 2;
    if (msgtype == 14) op = 6;
    if (msgtype == ZRP_MSGTYPE_MODIFY) op = ZRP_SMSCOP_REPLACE;
    if (msgtype == ZRP_MSGTYPE_QUERY) op = ZRP_SMSCOP_QUERY;
    switch (op) {
    // The direction of the connection decides the command: a client that connected to us receives
    // deliver_sm, while a connection we opened sends submit_sm.
    case 1: return smpp_op_submit_and_deliver_sm(ct, pdu, cc_is_incoming(cc) ? SMPP_DELIVER_SM : SMPP_SUBMIT_SM);
    case 2: return smpp_op_data_sm(ct, pdu);
    case 6: return smpp_op_cancel_sm(ct, pdu);
    case 7: return smpp_op_replace_sm(ct, pdu);
    case 8: return smpp_op_query_sm(ct, pdu);
    // An operation outside the list is an error, and the pdu is not freed on this path.
    default: return -1;
    }
}

// The builder is passed along as a callback and not called here. It receives the command again in
// arg->command_id, which is how smpp_build_submit can serve both submit_sm and deliver_sm.
int smpp_op_submit_and_deliver_sm(connectorthread_t *ct, qepdu_t *pdu, uint32_t command_id) {
    return smpp_push_op_qepdu(ct, command_id, smpp_build_submit, pdu);
}

int smpp_op_data_sm(connectorthread_t *ct, qepdu_t *pdu) {
    return smpp_push_op_qepdu(ct, SMPP_DATA_SM, smpp_build_data, pdu);
}

int smpp_build_submit(connectorthread_t *ct, smpp_build_arg_t *arg) {
    static const char *const kFn = "smpp_build_submit";
    if (ct == nullptr || ct->cc == nullptr || arg == nullptr || arg->op == nullptr || arg->qepdu == nullptr ||
        arg->qepdu->qe == nullptr)
        return SMPP_BUILD_REFUSED;
    connectorchild_t *cc = ct->cc;
    const int version = child_version(cc);
    const uint32_t command = arg->command_id;
    QE *qe = arg->qepdu->qe;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter version=%d\n", kFn, cc->nameno, version);
    // Tested before the op is touched, and given its own code so that the caller can tell it from
    // a plain refusal. At these versions fill_common adds no receipt parameters either.
    if (smpp_is_dlr(qe) && command == SMPP_SUBMIT_SM && version <= 33) return SMPP_BUILD_DLR_ON_33;
    const int rc = fill_common(ct, arg, command, 0);
    if (rc != 0) return rc;
    smpp_op_t *op = arg->op;
    connector_t *c = cc->connector;
    op->protocol_id = c != nullptr ? connector_getprotocolid(c, qe, 0) & 0xFF : 0;
    op->priority_flag = connector_getpriovalue(cc, qe, 0, 1) & 0xFF;
    op->sm_default_msg_id = 0;
    // Schedule, validity and replacement are filled for submit_sm alone; for deliver_sm the
    // replace flag is cleared and the two time fields are left as they were.
    if (command == SMPP_SUBMIT_SM) {
        smpp_print_delivery_time(ct, qe, op);
        smpp_print_validity_period(ct, qe, op);
        // A positive connector setting overrides the entry's option. Zero or a negative value on
        // the connector means no preference, and with neither set the field is 0.
        int rip = c != nullptr ? c->replace_if_present : -1;
        if (rip <= 0) rip = qe_option_getint(qe, ZRP_KEY_REPLACEIFPRESENT, 0);
        op->replace_if_present = rip > 0 ? rip & 0xFF : 0;
    } else {
        op->replace_if_present = 0;
    }
    if (version > 33) {
        smpp_set_optionals(ct, op, arg->qepdu);
        // In this builder the subunit needs its own flag, whereas smpp_build_data sets it without
        // asking.
        if ((cc_connector_flags(cc, 0) & CF0_USESUBUNIT) != 0) op->dest_addr_subunit = smpp_get_dest_addr_subunit(qe);
        // Here the entry wins over the connector, the reverse of replace_if_present above. Zero is
        // a real value, so a negative number is what stands for unset, and the parameter is left
        // out when both are negative.
        int ussd = qe_option_getint(qe, ZRP_KEY_SMPP_USSD_SERVICE_OP, -1);
        if (ussd < 0 && c != nullptr) ussd = c->smpp_ussd_service_op;
        if (command == SMPP_SUBMIT_SM && ussd >= 0) smpp_add_int(op, SMPP_TAG_USSD_SERVICE_OP, ussd & 0xFF);
        smpp_add_optionals(ct, op, arg->qepdu);
    }
    return encode_body(ct, op, command);
}

int smpp_build_data(connectorthread_t *ct, smpp_build_arg_t *arg) {
    if (ct == nullptr || ct->cc == nullptr || arg == nullptr || arg->op == nullptr || arg->qepdu == nullptr ||
        arg->qepdu->qe == nullptr)
        return SMPP_BUILD_REFUSED;
    // SMPP_MSG_PAYLOAD sends even a short text to message_payload, since data_sm has no
    // short_message field.
    const int rc = fill_common(ct, arg, SMPP_DATA_SM, SMPP_MSG_PAYLOAD);
    if (rc != 0) return rc;
    smpp_op_t *op = arg->op;
    QE *qe = arg->qepdu->qe;
    smpp_set_optionals(ct, op, arg->qepdu);
    op->dest_addr_subunit = smpp_get_dest_addr_subunit(qe);
    const int snt = qe_option_getint(qe, ZRP_KEY_SOURCENETWORKTYPE, -1);
    // A value outside one octet is ignored and not cut down, so the field keeps its earlier state.
    if (snt >= 0 && snt <= 255) op->source_network_type = snt;
    if (ct->cc->connector != nullptr) {
        const int vp = connector_get_vp(ct->cc->connector, qe);
        // An unset validity leaves the parameter alone, while another negative value, a lifetime
        // already over, is sent as 0. smpp_print_validity_period differs: it leaves its field
        // empty for both.
        if (vp != CONNECTOR_VP_UNSET) op->qos_time_to_live = vp < 0 ? 0 : vp;
    }
    smpp_add_optionals(ct, op, arg->qepdu);
    return encode_body(ct, op, SMPP_DATA_SM);
}

int smpp_build_message(connectorthread_t *ct, smpp_op_t *op, qepdu_t *pdu, int flags) {
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    const int f0 = cc_connector_flags(cc, 0);
    vbuf_owner udh;
    // Chooses where the user data header goes. CDMA connectors get the CDMA form in front of the
    // text, CF0_UDHVIAOPTIONAL leaves it out of the text so that smpp_set_optionals can send its
    // contents as parameters, and the remaining connectors get the ordinary header. CDMA is tested
    // first and so wins when both flags are set.
    if (pdu->udh != nullptr) {
        if ((f0 & CF0_CDMA) != 0) {
            // A header without a reference (-1) takes the low 16 bits of the entry's id: id
            // 0x12345 gives 0x2345. This writes to pdu->udh itself, after the header has been
            // generated, so that smpp_set_optionals can send it as sar_msg_ref_num; if that ran
            // first it would send 0.
            if ((cc_connector_flags(cc, 1) & CF1_CDMA_NO_PORTS) == 0 && udh_generate_cdma(pdu->udh, &udh) > 0 && pdu->udh->concatref == -1 &&
                pdu->qe != nullptr)
                pdu->udh->concatref = static_cast<int>(pdu->qe->id_private & 0xFFFF);
        } else if ((f0 & CF0_UDHVIAOPTIONAL) == 0) {
            udh_generate(pdu->udh, &udh);
        }
    }
    // A delivery report goes out as the receipt text of its connector's
    // format, without a header.
    // Room for a receipt text of any of the formats on the stack.
    char receipt_room[256];
    vbuf_t receipt;
    vbuf_initbuf(&receipt, receipt_room, sizeof receipt_room);
    // Without a connector or an entry there is nothing to make a receipt from, so the pdu's own
    // message text is used even if the caller asked for a receipt.
    const bool asreceipt = (flags & SMPP_MSG_DLR) != 0 && cc != nullptr && cc->connector != nullptr &&
                           pdu->qe != nullptr;
    if (asreceipt) {
        smpp_dlr_build_text(cc->connector, pdu->qe, &receipt);
        vbuf_init(&udh);
    }
    const vbuf_t *text = asreceipt ? &receipt : &pdu->msg;
    const int total = vbuf_length(&udh) + vbuf_length(text);
    // The limit applies to header and text together. A 6-byte header with 248 bytes of text makes
    // 254 and stays in short_message; one byte more moves the whole body to message_payload.
    vbuf_t *dest = total <= kShortMessageMax && (flags & SMPP_MSG_PAYLOAD) == 0 ? &op->shortmessage
                                                                                 : &op->message_payload;
    // Both buffers are emptied and one is filled, so the body cannot travel twice and encode_body
    // can tell from the length of message_payload which was chosen.
    vbuf_init(&op->shortmessage);
    vbuf_init(&op->message_payload);
    vbuf_append2(dest, vbuf_tostring(&udh), vbuf_length(&udh));
    vbuf_append2(dest, vbuf_tostring(text), vbuf_length(text));
    // text may point at receipt, so the buffer can be released only after the copy into dest.
    vbuf_freeptr(&receipt);
    return total;
}

void smpp_add_addresses(connectorchild_t *cc, smpp_op_t *op, qepdu_t *pdu, int isdlr) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    // A receipt travels back to whoever sent the message, so its addresses are exchanged.
    // CF0_REVDLR keeps them in the entry's order.
    const bool swap = isdlr && (cc_connector_flags(cc, 0) & CF0_REVDLR) == 0;
    const vbuf_t *src = swap ? &pdu->destaddr : &pdu->sourceaddr;
    const vbuf_t *dst = swap ? &pdu->sourceaddr : &pdu->destaddr;
    // The side tells the connector which of the entry's addresses is meant, 0 for source and 1 for
    // destination. It moves with the swap, so a receipt's source address gets the type and plan of
    // the entry's destination.
    const int srcside = swap ? 1 : 0;
    const int dstside = swap ? 0 : 1;
    vbuf_init(&op->sourceaddr);
    vbuf_init(&op->destaddr);
    vbuf_append2(&op->sourceaddr, vbuf_tostring(src), vbuf_length(src));
    vbuf_append2(&op->destaddr, vbuf_tostring(dst), vbuf_length(dst));
    // Type and plan are single octets; something outside 0 to 255, such as -1 for unset, becomes 0
    // and does not wrap to 255.
    auto byte = [](int v) { return v >= 0 && v <= 255 ? v : 0; };
    op->sourceaddrton = byte(c != nullptr ? connector_getaddrton(c, pdu->qe, srcside, 1, src) : 0);
    op->sourceaddrnpi = byte(c != nullptr ? connector_getaddrnpi(c, pdu->qe, srcside, 1, src) : 0);
    op->destaddrton = byte(c != nullptr ? connector_getaddrton(c, pdu->qe, dstside, 1, dst) : 0);
    op->destaddrnpi = byte(c != nullptr ? connector_getaddrnpi(c, pdu->qe, dstside, 1, dst) : 0);
    if (op->sourceaddrton == 5 && (cc_connector_flags(cc, 0) & CF0_SOURCEADDR_GSM) != 0 && vbuf_length(&op->sourceaddr) > 0) {
        // The peer wants an alphanumeric sender packed as GSM septets; the
        // PDU log keeps the readable one.
        vbuf_init(&op->sourceaddr_readable);
        // Copied aside before sourceaddr is emptied, because the copy is also the encoder's input.
        // Encoding straight from sourceaddr would read the buffer being written.
        vbuf_append2(&op->sourceaddr_readable, vbuf_tostring(&op->sourceaddr), vbuf_length(&op->sourceaddr));
        vbuf_init(&op->sourceaddr);
        encode_alphanumeric_address(vbuf_tostring(&op->sourceaddr_readable), &op->sourceaddr);
    }
}

int smpp_get_esm_class(connectorchild_t *cc, qepdu_t *pdu, uint32_t command_id, int isdlr) {
    int esm = 0;
    QE *qe = pdu != nullptr ? pdu->qe : nullptr;
    // The messaging mode is written by the side that opened the connection, and smpp_handle_submit
    // likewise ignores these bits on deliver_sm. Mode 2 counts for data_sm alone; in another
    // command it leaves the bits at 0.
    if (!cc_is_incoming(cc) && qe != nullptr) {
        const int mode = qe_option_getint(qe, ZRP_KEY_MESSAGEMODE, -1);
        if (mode == 1 || mode == 3 || (mode == 2 && command_id == SMPP_DATA_SM)) esm = mode;
    }
    if (pdu != nullptr && pdu->udh != nullptr && (cc_connector_flags(cc, 0) & (CF0_UDHVIAOPTIONAL | CF0_CDMA)) == 0) {
        vbuf_owner tmp;
        // The header is generated into a scratch buffer just to learn whether it has any bytes.
        // With the bit set and no header present, the peer would read the start of the text as a
        // header.
        if (udh_generate(pdu->udh, &tmp) > 0) esm |= 0x40;
    } else if (pdu != nullptr && pdu->udh != nullptr && (cc_connector_flags(cc, 0) & CF0_CDMA) != 0 &&
               (cc_connector_flags(cc, 0) & CF0_UDHVIAOPTIONAL) == 0) {
        esm |= 0x40;
    }
    // The receipt bit depends on the command: 0x08 in submit_sm, 0x04 otherwise. A receipt in
    // deliver_sm with reply path set and no header comes to 0x04 | 0x80 = 0x84.
    if (isdlr) esm |= command_id == SMPP_SUBMIT_SM ? 0x08 : 0x04;
    if (qe != nullptr && qe_option_getint(qe, ZRP_KEY_REPLYPATH, 0) == 1) esm |= 0x80;
    return esm;
}

// Translates the wish bits of an entry into registered_delivery; smpp_handle_submit holds the
// reverse table, and the two must stay in step. The first match of 0x1, 0x8 and 0x10 sets the low
// value, and 0x2 adds 0x10 on top, so wish 0x3 gives 0x11. Wish 0x10 needs version 50 or higher
// and otherwise asks for nothing. A receipt does not itself request one.
int smpp_dlrvalue(connectorchild_t *cc, int wish, uint32_t, int isdlr) {
    if (isdlr) return 0;
    int v = 0;
    if ((wish & 0x1) != 0)
        v = 1;
    else if ((wish & 0x8) != 0)
        v = 2;
    else if ((wish & 0x10) != 0 && child_version(cc) >= 50)
        v = 3;
    if ((wish & 0x2) != 0) v |= 0x10;
    return v;
}

int smpp_get_dest_addr_subunit(const QE *qe) {
    const int cls = qe != nullptr ? qe_option_getint(qe, ZRP_KEY_MSGCLASS, 1) : 1;
    // The subunit is the class plus one, with 0 for unspecified: class 0 gives 1 and class 2 gives
    // 3. Class 1, which is also the default for a missing option, and negative values give 0. The
    // receiving side subtracts the one again.
    return cls == 1 || cls < 0 ? 0 : cls + 1;
}

void smpp_set_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *pdu) {
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    const int f0 = cc_connector_flags(cc, 0);
    QE *qe = pdu->qe;
    // The parameter has 16 bits, so the low part of the id is sent and ids that are 65536 apart
    // share a reference.
    if ((f0 & CF0_NOUSERMESSAGEREFERENCE) == 0 && qe != nullptr)
        op->user_message_reference = static_cast<int>(qe->id_private & 0xFFFF);
    // These are the connectors whose ports and concatenation also travel as parameters. A negative
    // port means the header had none and leaves the parameter unset.
    if ((f0 & (CF0_UDHVIAOPTIONAL | CF0_CDMA)) != 0 && pdu->udh != nullptr) {
        const udh_t *u = pdu->udh;
        if (u->sourceport >= 0) op->sourceport = u->sourceport;
        if (u->destport >= 0) op->destport = u->destport;
        // Written as a group, and just for a real multipart message with a sequence number counted
        // from 1. A missing reference is sent as 0, since the receiver needs the three values
        // together to join the parts.
        if (u->concatmax > 1 && u->concatseq > 0) {
            op->sar_msg_ref_num = u->concatref >= 0 ? u->concatref & 0xFFFF : 0;
            op->sar_total_segments = u->concatmax;
            op->sar_segment_seqnum = u->concatseq;
        }
    }
    if (qe == nullptr) return;
    const int mms = qe_option_getint(qe, ZRP_KEY_MMS, -1);
    if (mms >= 0) op->more_messages_to_send = mms & 0xFF;
    const char *s = qe_option_get(qe, ZRP_KEY_SOURCESUBADDRESS);
    if (s != nullptr) vbuf_append(&op->source_sub_address, s);
    s = qe_option_get(qe, ZRP_KEY_DESTSUBADDRESS);
    if (s != nullptr) vbuf_append(&op->dest_sub_address, s);
    s = qe_option_get(qe, ZRP_KEY_ITSSESSIONINFO);
    if (s != nullptr) vbuf_append(&op->its_session_info, s);
    int blen = 0;
    const char *billing = qe_option_get2(qe, ZRP_KEY_BILLINGID, &blen);
    // The data may contain zero bytes, so its explicit length is used and not a string copy. One
    // prefix byte from the connector goes in front, which smpp_handle_submit strips on the way in;
    // without a connector it is 0x80.
    if (billing != nullptr && blen > 0 && child_version(cc) >= 50) {
        const char prefix = cc != nullptr && cc->connector != nullptr ? cc->connector->billing_prefix : '\x80';
        vbuf_init(&op->billing_id);
        vbuf_append2(&op->billing_id, &prefix, 1);
        vbuf_append2(&op->billing_id, billing, blen);
    }
}

namespace {

// A TLV tag a custom option may use.
bool custom_tag(long tag) { return tag >= 0x1400 && tag <= 0xFFFF; }

// Decodes hex digits into bytes; false for an odd count or another character.
bool unhex(const char *hex, int len, std::string *out) {
    // Digits are taken in pairs, so "4F" becomes 4 * 16 + 15 = 79. Bytes decoded before a bad
    // character stay in out, which is why the caller must drop it on false. An empty text succeeds
    // with no bytes.
    if (len % 2 != 0) return false;
    for (int i = 0; i < len; i += 2) {
        auto nib = [](char ch) -> int {
            if (ch >= '0' && ch <= '9') return ch - '0';
            if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
            if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
            return -1;
        };
        const int hi = nib(hex[i]), lo = nib(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

}  // namespace

void smpp_appendoptional(const zrp_option_t *option, smpparg_t *arg) {
    static const char *const kFn = "smpp_appendoptional";
    if (option == nullptr || arg == nullptr || zrp_option_isdeleted(option)) return;
    connectorchild_t *cc = arg->cc;
    const char *nameno = cc_nameno(cc);
    int len = 0;
    const char *v = zrp_option_get2(option, &len);
    if (v == nullptr || len <= 0) return;
    // This option holds a tag, a colon and the value in hex: "0x1401:4F4B" adds tag 0x1401 with
    // the two bytes 4F 4B. An entry that does not parse is dropped silently and the message still
    // goes out.
    if (option->key == ZRP_KEY_SMPPOPTION) {
        const char *colon = static_cast<const char *>(memchr(v, ':', static_cast<size_t>(len)));
        if (colon == nullptr) return;
        // Copied into a string because strtol needs a terminator and the option's value is bounded
        // by len.
        const std::string tagtext(v, static_cast<size_t>(colon - v));
        char *end = nullptr;
        // Base 0 accepts decimal, 0x for hex and a leading 0 for octal. The check on end demands
        // that the whole text is a number, so "5121x" is dropped and not read as 5121.
        const long tag = strtol(tagtext.c_str(), &end, 0);
        if (end == tagtext.c_str() || *end != '\0' || !custom_tag(tag)) return;
        std::string bytes;
        if (!unhex(colon + 1, static_cast<int>(v + len - colon - 1), &bytes)) return;
        if (CCLOG_ON(cc, XLOG_DEBUG2)) {
            logsafe_t s;
            CCLOG(cc, XLOG_DEBUG2, "%s: %s Add custom field 0x%x (%d bytes): %s\n", kFn, nameno,
                  static_cast<int>(tag), static_cast<int>(bytes.size()),
                  log_safe(&s, colon + 1, static_cast<int>(v + len - colon - 1)));
        }
        // Stored by replacement, so when two options name the same tag the later one counts.
        zrp_option_replace2(&arg->op->oh, static_cast<int>(tag), bytes.data(), static_cast<int>(bytes.size()));
    } else if (option->key == ZRP_KEY_CUSTOM_OPTION) {
        // Here the first byte gives the length of the tag text, followed by that text and then the
        // raw value. Byte 6, "0x1401" and "AB" make len 9 and a value of 9 - 1 - 6 = 2 bytes. The
        // length is checked against len before the key is read, and a key that fills the option
        // exactly gives an empty value.
        const int keylen = static_cast<unsigned char>(v[0]);
        if (keylen <= 0 || keylen > 30 || 1 + keylen > len) return;
        const std::string key(v + 1, static_cast<size_t>(keylen));
        char *end = nullptr;
        const long tag = strtol(key.c_str(), &end, 0);
        if (end == key.c_str() || *end != '\0' || !custom_tag(tag)) return;
        const int vlen = len - 1 - keylen;
        if (CCLOG_ON(cc, XLOG_DEBUG2)) {
            logsafe_t s;
            CCLOG(cc, XLOG_DEBUG2, "%s: %s custom option 0x%x = `%s'\n", kFn, nameno, static_cast<int>(tag),
                  log_safe(&s, v + 1 + keylen, vlen));
        }
        zrp_option_replace2(&arg->op->oh, static_cast<int>(tag), v + 1 + keylen, vlen);
    }
}

void smpp_add_hlr_optional(connectorchild_t *, QE *qe, int tag, int key, smpp_op_t *op) {
    // A tag of zero or less means the connector has no parameter configured for this value. The
    // range is wider than custom_tag allows, since the tag comes from the connector's settings and
    // not from the message.
    if (tag <= 0 || tag > 0xFFFF || qe == nullptr) return;
    std::string value;
    if (key < 0) {  // MNC followed by MCC, only when both are there
        const char *mnc = qe_option_get(qe, ZRP_KEY_MNC);
        const char *mcc = qe_option_get(qe, ZRP_KEY_MCC);
        if (mnc == nullptr || mcc == nullptr || *mnc == '\0' || *mcc == '\0') return;
        // Network code first, then country code: "01" and "240" are sent as "01240".
        value = std::string(mnc) + mcc;
    } else {
        const char *v = qe_option_get(qe, key);
        if (v == nullptr || *v == '\0') return;
        value = v;
    }
    zrp_option_replace2(&op->oh, tag, value.data(), static_cast<int>(value.size()));
}

void smpp_add_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *pdu) {
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    QE *qe = pdu != nullptr ? pdu->qe : nullptr;
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr) return;
    // The flag governs the connector's own lookup parameters further down as well as the custom
    // options of the entry.
    if ((cc_connector_flags(cc, 1) & CF1_ALLOW_CUSTOM_OPTIONS_OUT) == 0) return;
    smpparg_t arg{cc, op};
    for (int i = 0; i < qe->oh.noptions; i++) {
        const zrp_option_t *o = qe->oh.options[i];
        if (o != nullptr && (o->key == ZRP_KEY_SMPPOPTION || o->key == ZRP_KEY_CUSTOM_OPTION))
            smpp_appendoptional(o, &arg);
    }
    connector_t *c = cc->connector;
    // Written after the entry's custom options and into the same list, so a tag configured on the
    // connector replaces a custom option that uses the same number.
    smpp_add_hlr_optional(cc, qe, c->smpp_key_for_mnc, ZRP_KEY_MNC, op);
    smpp_add_hlr_optional(cc, qe, c->smpp_key_for_mcc, ZRP_KEY_MCC, op);
    smpp_add_hlr_optional(cc, qe, c->smpp_key_for_mncmcc, -1, op);
    smpp_add_hlr_optional(cc, qe, c->smpp_key_for_msc, ZRP_KEY_MSC, op);
    smpp_add_hlr_optional(cc, qe, c->smpp_key_for_imsi, ZRP_KEY_IMSI, op);
}

// ---- incoming ----------------------------------------------------------------------

int smpp_handle_submit(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp) {
    static const char *const kFn = "smpp_handle_submit";
    if (ct == nullptr || ct->cc == nullptr || op == nullptr || resp == nullptr) return SMPP_STATUS_SYSERR;
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter op 0x%02lx\n", kFn, cc->nameno,
          static_cast<unsigned long>(op->header.command_id));
    throttle_control_cc(cc);
    // Checked before an entry is created, so a full queue costs the client a retry and leaves
    // nothing to clean up.
    if (cc->connector != nullptr && connectors_totalqueuesizeexceeded(cc->connector, ct)) return SMPP_STATUS_MSGQFUL;
    // Submissions read behind this one take their ids with it.
    if (op->header.command_id == SMPP_SUBMIT_SM) smpp_expect_ids(cc, SMPP_SUBMIT_SM);
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) return SMPP_STATUS_SYSERR;
    int forced = 0;
    // The connector may override the source address and reports that in forced. From here on the
    // entry belongs to this function until it is stored in resp, so the error returns below must
    // free it.
    const int arc = connector_setaddresses(cc, qe, vbuf_tostring(&op->sourceaddr), vbuf_tostring(&op->destaddr), &forced);
    if (arc != 0) {
        qe_free0(qe);
        return arc == 8 ? SMPP_STATUS_INVDSTADR : arc == 9 ? SMPP_STATUS_INVSRCADR : SMPP_STATUS_SYSERR;
    }
    // The type and plan in the PDU describe the client's source address, so they are skipped when
    // the connector has put another in its place. The destination's are stored regardless.
    if (!forced && op->sourceaddrton >= 0) qe_option_replaceint(qe, ZRP_KEY_SOURCEADDRTON, op->sourceaddrton);
    if (!forced && op->sourceaddrnpi >= 0) qe_option_replaceint(qe, ZRP_KEY_SOURCEADDRNPI, op->sourceaddrnpi);
    if (op->destaddrton >= 0) qe_option_replaceint(qe, ZRP_KEY_DESTADDRTON, op->destaddrton);
    if (op->destaddrnpi >= 0) qe_option_replaceint(qe, ZRP_KEY_DESTADDRNPI, op->destaddrnpi);
    // The connector's incoming service type overrides the one the client sent, which is used when
    // the setting is missing or empty.
    const char *stin = cc->connector != nullptr ? connector_foption_get(cc->connector, ZRP_KEY_SERVICETYPEIN) : nullptr;
    if (stin != nullptr && *stin != '\0')
        qe_option_replace(qe, ZRP_KEY_SERVICETYPE, stin);
    else if (vbuf_length(&op->service_type) > 0)
        qe_option_replace(qe, ZRP_KEY_SERVICETYPE, vbuf_tostring(&op->service_type));
    if (op->data_coding >= 0) qe_parsedcs(qe, op->data_coding);
    int udhi = 0;
    if (op->esm_class > 0) {
        udhi = (op->esm_class & 0x40) != 0;
        if ((op->esm_class & 0x80) != 0) qe_option_replaceint(qe, ZRP_KEY_REPLYPATH, 1);
        // The low two bits are read as a messaging mode for commands other than deliver_sm,
        // matching smpp_get_esm_class, which writes them for connections we opened.
        if (op->header.command_id != SMPP_DELIVER_SM && (op->esm_class & 3) != 0)
            qe_option_replaceint(qe, ZRP_KEY_MESSAGEMODE, op->esm_class & 3);
    }
    if (vbuf_length(&op->source_sub_address) > 0)
        qe_option_replace(qe, ZRP_KEY_SOURCESUBADDRESS, vbuf_tostring(&op->source_sub_address));
    if (vbuf_length(&op->dest_sub_address) > 0)
        qe_option_replace(qe, ZRP_KEY_DESTSUBADDRESS, vbuf_tostring(&op->dest_sub_address));
    // The client's level is not kept: whatever is above zero is stored as priority 1.
    if (op->priority_flag > 0) qe_option_replaceint(qe, ZRP_KEY_PRIORITY, 1);
    if (op->protocol_id > 0) qe_option_replaceint(qe, ZRP_KEY_PROTOCOLID, op->protocol_id);
    if (op->registered_delivery > 0) {
        // Reverse of smpp_dlrvalue, indexed by the low two bits. A value of 0x11 gives 0x1 | 0x2 =
        // 0x3. Bits other than these three are ignored.
        static const int kWish[4] = {0, 0x1, 0x8, 0x10};
        int wish = kWish[op->registered_delivery & 3];
        if ((op->registered_delivery & 0x10) != 0) wish |= 0x2;
        qe_option_replaceint(qe, ZRP_KEY_DLR, wish);
    }
    const time_t now = xgetsecs2("smpp_handle_submit");
    if (vbuf_length(&op->schedule_delivery_time) > 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s schedule_delivery_time %s\n", kFn, cc->nameno,
              vbuf_tostring(&op->schedule_delivery_time));
        const int d = smpp_parsevp(cc, vbuf_tostring(&op->schedule_delivery_time), now);
        // A past or unreadable time comes back as zero or less and sets no delivery time, so the
        // message is handled as immediate.
        if (d > 0) qe_option_replacetime(qe, ZRP_KEY_DELTIME, now + d);
    }
    int vp = CONNECTOR_VP_UNSET;
    // A time string has exactly 16 characters; one of another length is ignored and the
    // time-to-live parameter is tried instead. INT32_MIN marks that parameter as absent, so a
    // value of 0 still counts as given.
    if (vbuf_length(&op->validity_period) == 16)
        vp = smpp_parsevp(cc, vbuf_tostring(&op->validity_period), now);
    else if (op->qos_time_to_live != INT32_MIN)
        vp = op->qos_time_to_live;
    connector_checkvp(cc, qe, vp);
    const int ussd = zrp_oh_getint(&op->oh, SMPP_TAG_USSD_SERVICE_OP, -1);
    if (ussd >= 0) qe_option_replaceint(qe, ZRP_KEY_SMPP_USSD_SERVICE_OP, ussd);
    if (vbuf_length(&op->its_session_info) > 0)
        qe_option_replace2(qe, ZRP_KEY_ITSSESSIONINFO, vbuf_tostring(&op->its_session_info),
                           vbuf_length(&op->its_session_info));
    // The first byte is the prefix that smpp_set_optionals puts in front, so it is dropped. A
    // field of a single byte has no billing data left and stores nothing.
    if (vbuf_length(&op->billing_id) > 1)
        qe_option_replace2(qe, ZRP_KEY_BILLINGID, vbuf_tostring(&op->billing_id) + 1, vbuf_length(&op->billing_id) - 1);
    int len = 0;
    const char *text = smpp_op_message(op, &len);
    // A non-zero result is already the status for the client and is passed on as it stands.
    const int mrc = smpp_set_message(ct, qe, text, len, udhi);
    if (mrc != 0) {
        qe_free0(qe);
        return mrc;
    }
    // Ports and concatenation from TLVs are set after the text so a header
    // parsed from the text does not overwrite them.
    if (op->sourceport >= 0) qe_option_replaceint(qe, ZRP_KEY_SOURCEPORT, op->sourceport);
    if (op->destport >= 0) qe_option_replaceint(qe, ZRP_KEY_DESTPORT, op->destport);
    if (op->sar_total_segments >= 0) qe_option_replaceint(qe, ZRP_KEY_CONCATSMSMAX, op->sar_total_segments);
    if (op->sar_segment_seqnum >= 0) qe_option_replaceint(qe, ZRP_KEY_CONCATSMSSEQ, op->sar_segment_seqnum);
    if (op->sar_msg_ref_num >= 0) qe_option_replaceint(qe, ZRP_KEY_CONCATSMSREF, op->sar_msg_ref_num);
    // Undoes the plus one of smpp_get_dest_addr_subunit: subunit 1 is class 0 and 3 is class 2.
    // Subunit 0 says nothing and leaves the class as it was.
    if (op->dest_addr_subunit > 0) qe_option_replaceint(qe, ZRP_KEY_MSGCLASS, op->dest_addr_subunit - 1);
    if (op->more_messages_to_send >= 0) qe_option_replaceint(qe, ZRP_KEY_MMS, op->more_messages_to_send);
    if ((cc_connector_flags(cc, 1) & CF1_ALLOW_CUSTOM_OPTIONS_IN) != 0) {
        for (int i = 0; i < op->oh.noptions; i++) {
            const zrp_option_t *o = op->oh.options[i];
            if (o == nullptr || zrp_option_isdeleted(o) || o->key < 0x1400 || o->key > 0xFFFF) continue;
            int vlen = 0;
            const char *v = zrp_option_get2(o, &vlen);
            // Rebuilds the text form that smpp_appendoptional reads, with the tag in decimal: tag
            // 0x1401 with bytes 4F 4B becomes "5121:4F4B". Hex keeps values with zero bytes
            // intact, and a connector that allows custom options out can send the same parameter
            // on.
            std::string text = std::to_string(o->key) + ":";
            static const char kHex[] = "0123456789ABCDEF";
            for (int k = 0; k < vlen; k++) {
                text.push_back(kHex[static_cast<unsigned char>(v[k]) >> 4]);
                text.push_back(kHex[static_cast<unsigned char>(v[k]) & 15]);
            }
            // Added and not replaced, because different tags share this one key and a replacement
            // would keep just the last.
            qe_option_add2(qe, ZRP_KEY_SMPPOPTION, text.data(), static_cast<int>(text.size()));
        }
    }
    // The connector's receive filters: a refusal is the status the client
    // gets (a plugin's own code, or "system error" for a negative answer).
    if (const int prc = connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, nullptr); prc != 0) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s plugin refused the message with %d\n", kFn, cc->nameno, prc);
        qe_free0(qe);
        return prc > 0 ? prc : SMPP_STATUS_SYSERR;
    }
    // Ownership passes to the response here, so the entry must not be freed or used by this
    // function afterwards.
    resp->qe = qe;
    return 0;
}

int smpp_set_message(connectorthread_t *ct, QE *qe, const char *text, int len, int udhi) {
    static const char *const kFn = "smpp_set_message";
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    const int f0 = cc_connector_flags(cc, 0);
    const int cdma = (f0 & CF0_CDMA) != 0;
    int udhlen = 0;
    // CDMA connectors are parsed for a header even when the PDU does not announce one; for others
    // the udhi bit decides.
    if ((cdma || udhi) && len > 0) {
        const int rc = qe_update_udh(qe, text, &udhlen, len, cdma);
        CCLOG(cc, XLOG_DEBUG2, cdma ? "%s: %s cdma udhlen=%d\n" : "%s: %s udhlen=%d\n", kFn,
              cc_nameno(cc), udhlen);
        // A header longer than the text must be rejected, or len - udhlen below would go negative.
        // If parsing fails with no length found, the message is refused when a header was
        // announced, while unannounced CDMA data continues as plain text.
        if (udhlen > 0 && (rc != 0 || udhlen > len)) return SMPP_STATUS_INVOPTPARAM;
        if (rc != 0 && udhi) return SMPP_STATUS_INVOPTPARAM;
        // Keeps the header bytes as received, since the conversion below is given just what
        // follows them: 140 bytes with a 6-byte header leave 134 of text.
        if (udhlen > 0) qe_option_replace2(qe, ZRP_KEY_ORIGINAL_UDH, text, udhlen);
    }
    const int n = connector_formatmessage_in(cc, qe, text + udhlen, len - udhlen);
    if ((f0 & CF0_REJECT_EMPTY) != 0 && n <= 0) {
        const char *dest = qe_option_get(qe, ZRP_KEY_DESTADDR);
        logsafe_t s;
        if (dest != nullptr)
            CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message to %s on the way in\n", kFn,
                  cc_nameno(cc), log_safe(&s, dest, -1));
        else
            CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message on the way in\n", kFn, cc_nameno(cc));
        // Becomes the client's status unchanged, through smpp_handle_submit.
        return 1;
    }
    return 0;
}

// Reads a 16-character SMPP time and returns seconds from now, negative for a moment already past.
// The result is -1 for a null string and 0 for one that does not parse, so a caller cannot tell 0
// from "right now". Six two-digit fields run from year to second, then come one digit of tenths,
// two of quarter hours and the type.
int smpp_parsevp(connectorchild_t *cc, const char *timebuf, time_t now) {
    static const char *const kFn = "smpp_parsevp";
    if (timebuf == nullptr) return -1;
    int f[8];
    for (int i = 0; i < 6; i++) {
        if (!isdigit(static_cast<unsigned char>(timebuf[2 * i])) ||
            !isdigit(static_cast<unsigned char>(timebuf[2 * i + 1])))
            return 0;
        f[i] = (timebuf[2 * i] - '0') * 10 + (timebuf[2 * i + 1] - '0');
    }
    // The checks run from left to right and stop at the first non-digit, so a shorter string ends
    // at its terminator and is not read beyond it. This matters for the schedule time, whose
    // length the caller does not check. The tenths are verified but not used.
    if (!isdigit(static_cast<unsigned char>(timebuf[12])) || !isdigit(static_cast<unsigned char>(timebuf[13])) ||
        !isdigit(static_cast<unsigned char>(timebuf[14])))
        return 0;
    const int quarters = (timebuf[13] - '0') * 10 + (timebuf[14] - '0');
    const char type = timebuf[15];
    long long vp = 0;
    int tzdiff = 0;
    if (type == 'R') {
        // Relative times count a month as 31 days and a year as 12 such months, or 372 days.
        // "000001020000000R" is one day and two hours: 86400 + 7200 = 93600 seconds.
        vp = f[0] * 32140800LL + f[1] * 2678400LL + f[2] * 86400LL + f[3] * 3600LL + f[4] * 60LL + f[5];
    } else if (type == '+' || type == '-') {
        struct tm tm {};
        // Two-digit years below 50 belong to 2000 and the rest to 1900, so 49 is 2049 and 50 is
        // 1950. struct tm counts years from 1900 and months from 0.
        tm.tm_year = (f[0] < 50 ? 2000 + f[0] : 1900 + f[0]) - 1900;
        tm.tm_mon = f[1] - 1;
        tm.tm_mday = f[2];
        tm.tm_hour = f[3];
        tm.tm_min = f[4];
        tm.tm_sec = f[5];
        // The offset is given in quarter hours of 900 seconds. With "04+" it is 3600, so 12:00 on
        // the wire is 11:00 UTC.
        tzdiff = quarters * 900 * (type == '+' ? 1 : -1);
        // The fields are the zone's wall clock: the instant is that read as
        // UTC less the zone's distance from UTC.
        const time_t at = timegm(&tm) - tzdiff;
        vp = static_cast<long long>(at) - static_cast<long long>(now);
    } else {
        return 0;
    }
    // Clamped because the sum is 64-bit and the result is an int: 99 relative years would exceed
    // its range.
    if (vp > INT32_MAX) vp = INT32_MAX;
    // The floor stays one above INT32_MIN, which smpp_handle_submit uses to mean that no time to
    // live was given.
    if (vp < INT32_MIN + 1) vp = INT32_MIN + 1;
    if (CCLOG_ON(cc, XLOG_DEBUG)) {
        logsafe_t s;
        CCLOG(cc, XLOG_DEBUG, "%s: %s timebuf=%s xvp=%lu now=%lu type=%c tzdiff=%d tzadjust=%d => vp=%d\n", kFn,
              cc_nameno(cc), log_safe(&s, timebuf, -1), static_cast<unsigned long>(now + vp),
              static_cast<unsigned long>(now), type, tzdiff, 0, static_cast<int>(vp));
    }
    return static_cast<int>(vp);
}

// ---- times sent ----------------------------------------------------------------------

void smpp_print_delivery_time(connectorthread_t *ct, QE *qe, smpp_op_t *op) {
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    // Emptied first, so the early returns below send an empty field, which means immediate
    // delivery.
    vbuf_init(&op->schedule_delivery_time);
    if (qe == nullptr || (cc_connector_flags(cc, 0) & CF0_USEDELTIME) != 0) return;
    const time_t deltime = qe_option_gettime(qe, ZRP_KEY_DELTIME, -1);
    if (deltime < 0) return;
    const char *tz = c != nullptr ? c->tz : nullptr;
    if ((cc_connector_flags(cc, 2) & CF2_RELATIVE_DELTIME) != 0) {
        const time_t start = qe_option_gettime(qe, ZRP_KEY_STARTSECS, 0);
        // A relative time is measured from the entry's start time when it has one, otherwise from
        // now: delivery at 1000 with a start at 400 gives 600 seconds. A negative distance sends
        // no time.
        const time_t rel = deltime - (start > 0 ? start : xgetsecs2("smpp_print_delivery_time"));
        if (rel < 0) return;
        calc_prototime(&op->schedule_delivery_time, rel, PROTOCOL_SMPP, tz, PROTOTIME_RELATIVE);
    } else {
        calc_prototime(&op->schedule_delivery_time, deltime, PROTOCOL_SMPP, tz, 0);
    }
}

void smpp_print_validity_period(connectorthread_t *ct, QE *qe, smpp_op_t *op) {
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    vbuf_init(&op->validity_period);
    if (qe == nullptr || c == nullptr) return;
    const int vp = connector_get_vp(c, qe);
    // No validity, or one already over, leaves the field empty and so leaves the lifetime to the
    // peer's default.
    if (vp == CONNECTOR_VP_UNSET || vp < 0) return;
    // The validity is a number of seconds. The relative form prints it directly, while the
    // absolute form must first add the current time.
    if ((cc_connector_flags(cc, 1) & CF1_RELATIVE_VP) != 0)
        calc_prototime(&op->validity_period, vp, PROTOCOL_SMPP, c->tz, PROTOTIME_RELATIVE);
    else
        calc_prototime(&op->validity_period, xgetsecs2("smpp_print_validity_period") + vp, PROTOCOL_SMPP, c->tz, 0);
}

// ---- ids and slots -------------------------------------------------------------------

void smpp_print_hexid_int(char *buf, int64_t id) { snprintf(buf, 17, "%llX", static_cast<unsigned long long>(id)); }

void smpp_add_message_id(connectorthread_t *ct, const qeid_t *id, smpp_op_t *respop) {
    if (respop == nullptr || id == nullptr) return;
    // deliver_sm_resp carries no usable message id, so the field is left untouched.
    if (respop->header.command_id == (SMPP_RESP | SMPP_DELIVER_SM)) return;
    vbuf_init(&respop->messageid);
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    if ((cc_connector_flags(cc, 0) & CF0_HEXID) != 0) {
        // smpp_print_hexid_int may write 17 bytes, 16 digits for a 64-bit id and the terminator,
        // so a caller's buffer must hold at least that. It prints upper case without leading
        // zeros: 255 becomes "FF".
        char hex[24];
        smpp_print_hexid_int(hex, id->i);
        vbuf_append(&respop->messageid, hex);
    } else {
        vbuf_append(&respop->messageid, id->s);
    }
}

void smpp_post_response(connectorchild_t *cc, QE *qe, int status) {
    static const char *const kFn = "smpp_post_response";
    if (qe == nullptr) return;
    // The free function doubles as a type tag: proxydata is cast to smpp_pd_t only if it was
    // stored with smpp_pd_free. Otherwise the data belongs to other code, and just the callback is
    // cleared.
    auto *pd = qe->proxydata_free == smpp_pd_free ? static_cast<smpp_pd_t *>(qe->proxydata) : nullptr;
    if (pd == nullptr) {
        qe->post_response = nullptr;
        return;
    }
    connectorchild_t *target = pd->cc;
    CCLOG(cc, XLOG_DEBUG2, "%s: enter for qe %s proxy-cc `%s'\n", kFn, qe_id_s(qe),
          cc_nameno(target));
    if (target == nullptr && cc != nullptr) {
        target = connector_getmyproxycc(cc);
        if (target != nullptr) CCLOG(cc, XLOG_DEBUG2, "%s: using default proxy cc `%s' instead\n", kFn, target->nameno);
    }
    // With an idle target, or none even after the fallback, no reply is written, but the cleanup
    // at the end still runs.
    if (target != nullptr && cc_isidle(target)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s is idle, ignoring reply for qe %s\n", kFn, target->nameno, qe_id_s(qe));
    } else if (target != nullptr) {
        smpp_op_t respop;
        char buf[SMPP_RESP_BUFSIZE];
        smpp_op_init(&respop, buf, sizeof buf);
        respop.header.command_id = pd->operation | SMPP_RESP;
        // The reply must repeat the sequence number of the client's request, saved in pd, or the
        // client could not match the two.
        respop.header.trn = pd->trn;
        int st = status;
        if (st != 0) {
            vbuf_owner text;
            // Translates the status into the one the target connection should see, so the test for
            // success below uses st and not the original status.
            st = connector_proxied_error(target, status, 255, &text);
        }
        respop.header.command_status = static_cast<uint32_t>(st);
        if (st == 0) {
            // Both forms of the id are filled in because smpp_add_message_id picks one by the
            // target's HEXID flag.
            qeid_t id{};
            id.i = qe->id_private;
            snprintf(id.s, sizeof id.s, "%s", qe_id_s(qe));
            connectorthread_t view{};  // not the writer: the write goes straight out, one writer at a time
            view.cc = target;
            smpp_add_message_id(&view, &id, &respop);
        }
        smpp_build_response(target, &respop);
        connectorthread_t view{};
        view.cc = target;
        smpp_push_record(&view, &respop.header, &respop.data, nullptr);
        smpp_op_clear(&respop);
    }
    // Reached whether or not a reply went out. Freeing pd and clearing the pointers together keeps
    // the entry from being answered twice or its data from being freed again with the entry.
    smpp_pd_free(pd);
    qe->proxydata = nullptr;
    qe->proxydata_free = nullptr;
    qe->post_response = nullptr;
}

void smpp_update_id(connectorchild_t *cc, connector_t *c, QE *qe) {
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr) return;
    const int in1 = connector_getflags(cc->connector, 1);
    const int out1 = c != nullptr ? connector_getflags(c, 1) : 0;
    // Either side can ask for the id to be saved: the connector the message came in on, or the one
    // it leaves by. A null c counts as no flags.
    if ((in1 & CF1_SAVE_SMSCIDS_IN) == 0 && (out1 & CF1_SAVE_SMSCIDS) == 0) return;
    char buf[40];
    // Follows the incoming connector's flag, as smpp_add_message_id does, so that under HEXID the
    // stored id has the same form as the one given to the client.
    if ((connector_getflags(cc->connector, 0) & CF0_HEXID) != 0)
        smpp_print_hexid_int(buf, qe->id_private);
    else
        snprintf(buf, sizeof buf, "%" PRId64, qe->id_private);
    qe_option_add(qe, ZRP_KEY_MESSAGEIDIN, buf);
}

void smpp_update_retries(connectorchild_t *cc, int level, int command, int status) {
    CCLOG(cc, XLOG_DEBUG2, "%s: %s level %d command %d status %d\n", "smpp_update_retries",
          cc_nameno(cc), level, command, status);
    if (cc == nullptr || level == 0) return;
    // These two statuses slow the connection down: a retry bit is set and sending is held for one
    // second. The atomic OR leaves the other bits of retryflags as they are. Level 0 has already
    // returned above without a change.
    if (status == SMPP_STATUS_MSGQFUL || status == 0x58) {
        __atomic_or_fetch(&cc->retryflags, 1, __ATOMIC_RELAXED);
        cc->holddelay.tv_sec = 1;
        cc->holddelay.tv_usec = 0;
    }
}

}  // extern "C"
