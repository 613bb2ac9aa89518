// UCP messages (see ucp_msg.h).
#include "drivers/ucp_msg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "base/charset.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/xtime.h"
#include "drivers/ucp_dlr.h"
#include "drivers/ucp_query.h"
#include "engine/connectoraddr.h"
#include "engine/connectorintake.h"
#include "engine/connectorplugin.h"
#include "engine/connectorsend.h"
#include "engine/connectortext.h"
#include "engine/queue.h"
#include "engine/throttle.h"
#include "model/tpdu.h"
#include "model/udh.h"
#include "store/scts.h"

namespace {

// Error code for each refusal made here, except when a plugin returns a positive code of its own.
constexpr int kEcNotAllowed = 4;
// Longest billing id in bytes, applied both when building and when parsing an element.
constexpr int kBillingMax = 20;
// Cut used when four digits for part count and part number follow the billing id: 16 + 4 stays
// within kBillingMax.
constexpr int kBillingMtMax = 16;

const char *nonnull(const char *s) { return s != nullptr ? s : ""; }

// The empty-message rule of every builder: true when the part must not go.
bool refuse_empty(connectorchild_t *cc, int msglen, const QE *qe) {
    // Both conditions are needed: without CF0_REJECT_EMPTY an empty part goes out like any other.
    // The builders call this after ucp_addmessage, whose result is the length tested here.
    if (msglen != 0 || (cc_connector_flags(cc, 0) & CF0_REJECT_EMPTY) == 0) return false;
    CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message %s on the way out\n", "ucp_send", cc->nameno,
          qe != nullptr ? qe_id_s(qe) : "");
    return true;
}

// Hex text into bytes; false for an odd count or a character that is not hex.
bool unhex(const char *hex, int len, std::string *out) {
    // On a false return out can hold the bytes decoded before the bad character, so callers must
    // use it only after true. "4A" gives 4 * 16 + 10 = 74.
    out->clear();
    if (len % 2 != 0) return false;
    for (int i = 0; i < len; i += 2) {
        const int hi = hex_digit_value(static_cast<unsigned char>(hex[i]));
        const int lo = hex_digit_value(static_cast<unsigned char>(hex[i + 1]));
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}


// Fixed-width decimal digits at text[at..at+2); -1 when not digits.
int two_digits(const char *text, int at) {
    // Reads two characters without a length check, so the caller must know that both exist.
    // ucp_parsevp makes sure of ten before it asks.
    const char a = text[at], b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
}

// The text of one parsed NADC of the DYNAMIC_DLR_ROUTE form (four 3-digit
// numbers and a port), or "" when it is not of that form.
std::string dynamic_dlr_address(const vbuf_t *nadc) {
    // Four groups of three digits plus a four-digit port make 16. Any other length is taken as an
    // ordinary address by the caller.
    if (vbuf_length(nadc) != 16) return "";
    const char *p = vbuf_tostring(nadc);
    for (int i = 0; i < 16; ++i)
        if (p[i] < '0' || p[i] > '9') return "";
    int v[5];
    // Each group is read by place value, so "012" gives 12. Together with atoi on the port ("0080"
    // gives 80) this drops the zero padding from the printed form.
    for (int i = 0; i < 4; ++i) v[i] = (p[3 * i] - '0') * 100 + (p[3 * i + 1] - '0') * 10 + (p[3 * i + 2] - '0');
    v[4] = atoi(std::string(p + 12, 4).c_str());
    char out[40];
    snprintf(out, sizeof out, "%d.%d.%d.%d:%d", v[0], v[1], v[2], v[3], v[4]);
    return out;
}

// NADC from a DLRADDRESS URL whose host is a dotted IPv4 address.
void nadc_from_url(connectorchild_t *cc, const char *url, vbuf_t *out) {
    static const char *const kFn = "ucp_op_submit_short_message";
    CCLOG(cc, XLOG_DEBUG2, "%s: %s parsing dlraddress %s\n", kFn, cc->nameno, url);
    const char *host = strstr(url, "://");
    // A text without "://" is taken to start with the host itself.
    host = host != nullptr ? host + 3 : url;
    int a[4];
    int used = 0;
    // %n stores how many characters were consumed but is not counted in the result, so four
    // numbers give 4. The width of 3 stops a longer run of digits from being read as one number.
    if (sscanf(host, "%3d.%3d.%3d.%3d%n", &a[0], &a[1], &a[2], &a[3], &used) != 4) return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s parsing host %.*s\n", kFn, cc->nameno, used, host);
    for (int v : a)
        if (v < 0 || v > 255) return;
    const char *port = host + used;
    // Without a port nothing is appended. Every early return here leaves out as it was, which for
    // the submit builder means an empty NADC.
    if (*port != ':') return;
    ++port;
    std::string text;
    char b[16];
    for (int v : a) {
        // Zero padding gives each number three digits (7 becomes "007"), the fixed positions
        // dynamic_dlr_address reads on the receiving side.
        snprintf(b, sizeof b, "%03d", v);
        text += b;
    }
    int n = 0;
    while (n < 4 && port[n] >= '0' && port[n] <= '9') ++n;
    text.append(port, static_cast<size_t>(n));
    CCLOG(cc, XLOG_DEBUG2, "%s: %s using new format %.*s\n", kFn, cc->nameno, static_cast<int>(text.size()),
          text.c_str());
    vbuf_append(out, text.c_str());
}

}  // namespace

extern "C" {

void ucp_msg_install(void) {
    ucp_hooks_t *h = ucp_hooks();
    h->receive_message = ucp_handle_submit;
    h->send = ucp_send;
}

// ---- outgoing ----------------------------------------------------------------------

int ucp_send(connectorthread_t *ct, qepdu_t *qepdu) {
    static const char *const kFn = "ucp_send";
    if (ct == nullptr || ct->cc == nullptr || qepdu == nullptr || qepdu->qe == nullptr) return UCP_SEND_FAILED;
    connectorchild_t *cc = ct->cc;
    QE *qe = qepdu->qe;
    const int msgtype = qe_option_getint(qe, ZRP_KEY_MSGTYPE, 1);
    const bool isdlr = msgtype == ZRP_MSGTYPE_DLR;
    int smscop;
    if (isdlr) {
        // 1 matches no case of the switch below, so a notification reaches the default branch,
        // where isdlr picks its builder. The connector's smscop is not consulted and can't
        // redirect it.
        smscop = 1;
    } else {
        smscop = qe_option_getint(qe, ZRP_KEY_SMSCOP, -1);
        // The entry's own choice wins. The connector's setting is used when the entry names none
        // or a value that is not positive.
        if (smscop <= 0 && cc->connector != nullptr) smscop = static_cast<int>(cc->connector->smscop);
    }
    // The message type overrides whatever was chosen above, so an answer or a delete is not built
    // as a message because of a connector setting.
    if (msgtype == ZRP_MSGTYPE_QUERY_RESP) smscop = 12;
    if (msgtype == ZRP_MSGTYPE_DELETE_RESP) smscop = ZRP_SMSCOP_DELETE_RESP;
    if (msgtype == ZRP_MSGTYPE_DELETE) smscop = 6;
    if (msgtype == ZRP_MSGTYPE_QUERY || msgtype == ZRP_MSGTYPE_MODIFY) {
        // No operation asks a centre about or changes a message it took:
        // sent as a message, a change would be delivered as a new one.
        CCLOG(cc, XLOG_INFO, "%s: %s qe %s msgtype %d has no operation towards a centre, refused\n", kFn,
              cc->nameno, qe_id_s(qe), msgtype);
        return UCP_SEND_REFUSED;
    }
    char buf[UCP_READ_BUFSIZE];
    ucp_op_t op;
    ucp_op_init(&op, buf, sizeof buf);
    // 'O' marks the record as an operation, as opposed to a result.
    op.header.o_r = 'O';
    int rc;
    // Tells ucp_push_record whether the record carries a message. It stays false for
    // notifications, deletes and inquiry answers.
    bool msgop = false;
    switch (smscop) {
    case 3: rc = ucp_op_call_input(ct, qepdu, &op), msgop = true; break;
    case 4: rc = ucp_op_call_input_supp(ct, qepdu, &op), msgop = true; break;
    case 5: rc = ucp_op_sms_msg_transfer(ct, qepdu, &op), msgop = true; break;
    case 6: rc = ucp_op_delete_message(ct, qepdu, &op); break;
    case 12: rc = ucp_op_response_inquiry_message(ct, qepdu, &op); break;
    case 13: rc = ucp_op_response_delete_message(ct, qepdu, &op); break;
    case 2: rc = ucp_op_delivery_short_message(ct, qepdu, &op), msgop = true; break;
    // Without an explicit operation the role decides: a connection on the incoming side gets a
    // delivery, the other side a submit. Value 2 above asks for a delivery whatever the role.
    default:
        if (isdlr) {
            rc = ucp_op_delivery_notification(ct, qepdu, &op);
        } else if (cc_is_incoming(cc)) {
            rc = ucp_op_delivery_short_message(ct, qepdu, &op);
            msgop = true;
        } else {
            rc = ucp_op_submit_short_message(ct, qepdu, &op);
            msgop = true;
        }
        break;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s qe %s msgtype %d smscop %d operation %d rc %d\n", kFn, cc->nameno, qe_id_s(qe),
          msgtype, smscop, op.header.operation, rc);
    // Only a successfully built record is pushed; a builder's refusal goes back unchanged. The
    // operation is cleared on both paths.
    if (rc == 0 && ucp_push_record(ct, &op, qepdu, msgop ? 1 : 0) != 0) rc = UCP_SEND_FAILED;
    ucp_op_clear(&op);
    return rc;
}

void ucp_append_alphanumeric(connectorchild_t *, vbuf_t *out, const char *addr) {
    vbuf_t gsm;
    vbuf_init0(&gsm);
    // Characters without a GSM counterpart become '?', so the number of septets still follows the
    // text.
    conv_iso88591_to_gsm(addr, static_cast<int>(strlen(nonnull(addr))), &gsm, '?');
    // The packer works on a C string: a GSM "@" (value 0) stays a septet
    // of its own only through the length given.
    const int n = vbuf_length(&gsm);
    std::string septets(vbuf_tostring(&gsm), static_cast<size_t>(n));
    vbuf_freeptr(&gsm);
    // The count has to fit two hex digits. 145 septets are 1015 bits, or 254 semi-octets; 146
    // would need 256. A longer address appends nothing at all.
    if (n > 145) return;
    // Two hex digits for each packed byte plus a terminator: 3 septets are 21 bits, which need 3
    // bytes, so the buffer is 7 characters.
    std::string packed(static_cast<size_t>(2 * ((7 * n + 7) / 8) + 1), '\0');
    const int semioctets = gsm_encode(septets.data(), packed.data(), n, 0);
    char count[3];
    snprintf(count, sizeof count, "%02X", static_cast<unsigned>(semioctets) & 0xFF);
    vbuf_append(out, count);
    vbuf_append(out, packed.c_str());
}

void ucp_decode_alphanumeric(const char *oadc, int len, vbuf_t *out) {
    // Reset first, so that every early return below leaves an empty text and not an earlier value.
    vbuf_init(out);
    if (oadc == nullptr || len < 2) return;
    std::string count;
    if (!unhex(oadc, 2, &count)) return;
    // Semi-octets are 4 bits and characters 7. The count settles what the packed bytes alone leave
    // open: 7 bytes could hold 8 characters, but a count of 13 gives 52 / 7 = 7, while 14 gives 8.
    int chars = static_cast<unsigned char>(count[0]) * 4 / 7;
    std::string packed;
    // An odd last digit is dropped, since unhex would refuse the whole text for it.
    const int hexlen = (len - 2) - (len - 2) % 2;
    if (!unhex(oadc + 2, hexlen, &packed)) return;
    // Never more septets than the packed bytes hold.
    const int room = static_cast<int>(packed.size()) * 8 / 7;
    if (chars > room) chars = room;
    if (chars <= 0) return;
    std::string septets(static_cast<size_t>(chars) + 1, '\0');
    gsm_decode2(packed.data(), septets.data(), chars, 0);
    conv_gsm_to_iso88591(septets.data(), chars, out, '?');
}

int ucp_addaddressinfo(ucp_op_t *op, connectorchild_t *cc, qepdu_t *qepdu, int addrton, int flags) {
    vbuf_init(&op->field_adc);
    vbuf_init(&op->field_oadc);
    vbuf_appendbuf(&op->field_adc, &qepdu->destaddr);
    // A part without a source address still gets an OADC, with "00" in its place.
    const char *source = vbuf_length(&qepdu->sourceaddr) > 0 ? vbuf_tostring(&qepdu->sourceaddr) : "00";
    int ton = addrton;
    if ((flags & UCP_ADDR_SOURCETON) != 0 && cc->connector != nullptr) {
        // The resolved type replaces addrton only when the flag is set and there is a connector.
        // Otherwise the caller's value decides the form of the OADC.
        ton = connector_getaddrton(cc->connector, qepdu->qe, 0, 1, &qepdu->sourceaddr);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s sourceaddrton=%d\n", "ucp_addaddressinfo", cc->nameno, ton);
    }
    // Type 5 changes how the OADC is written, so a caller that sends an OTOA has to derive it from
    // the value returned here, as the submit builder does.
    if (ton == 5)
        ucp_append_alphanumeric(cc, &op->field_oadc, source);
    else
        vbuf_append(&op->field_oadc, source);
    if ((flags & UCP_ADDR_AC) != 0) {
        vbuf_init(&op->field_ac);
        const char *ac = qe_option_get(qepdu->qe, ZRP_KEY_AUTHCODE);
        // An empty code on the entry counts as missing and falls back to the connector's. With
        // neither, AC is set to an empty text.
        if ((ac == nullptr || *ac == '\0') && cc->connector != nullptr)
            ac = connector_option_get(cc->connector, ZRP_KEY_AUTHCODE);
        vbuf_append(&op->field_ac, nonnull(ac));
    }
    return ton;
}

void ucp_adddefdelivery(connectorthread_t *ct, ucp_op_t *op, QE *qe) {
    // With CF0_USEDELTIME set the record carries no deferred time, even if the entry has one.
    if ((cc_connector_flags(ct->cc, 0) & CF0_USEDELTIME) != 0) return;
    const time_t deltime = qe_option_gettime(qe, ZRP_KEY_DELTIME, -1);
    if (deltime < 0) return;
    // DD announces that DDT is filled. The receiving side here reads DDT only when DD is above
    // zero, so the two must be set together.
    op->field_dd = 1;
    vbuf_init(&op->field_ddt);
    calc_prototime(&op->field_ddt, deltime, PROTOCOL_UCP, nullptr, 0);
}

void ucp_calcvp(vbuf_t *out, time_t now, int xsecs) {
    // The time format has no seconds. 1 becomes 60, 60 stays 60 and 61 becomes 120. The cast comes
    // before the addition so that, where long is wider than int, a period near the int maximum
    // does not overflow.
    const long rounded = (static_cast<long>(xsecs) + 59) / 60 * 60;
    calc_prototime(out, now + rounded, PROTOCOL_UCP, nullptr, 0);
}

void ucp_addvp(connectorthread_t *ct, ucp_op_t *op, QE *qe) {
    connectorchild_t *cc = ct->cc;
    if (cc->connector == nullptr) return;
    const int v = connector_get_vp(cc->connector, qe);
    const bool proxied = connector_getmyproxycc(cc) != nullptr;
    // A positive period is sent in any case. Zero or a negative one goes out only when proxied,
    // because ucp_handle_submit then stores the client's period unchecked, even one already past.
    // An unset period is never sent.
    if (v > 0 || (v != CONNECTOR_VP_UNSET && proxied)) {
        vbuf_init(&op->field_vp);
        ucp_calcvp(&op->field_vp, xgetsecs2("ucp_addvp"), v);
    }
}

int ucp_addmessage(ucp_op_t *op, qepdu_t *qepdu) {
    const int code = qepdu->charcode;
    // The operation number decides the message type, so a builder must set header.operation before
    // calling this.
    const int operation = op->header.operation;
    const bool op5x = operation >= 50 && operation <= 59;
    int mt;
    // Binary and UCS2 content has its own type in the 50 to 59 range only. The older operations
    // carry it as type 3, in hex like text.
    if (code == CHARCODE_8BIT || code == CHARCODE_UCS2)
        mt = op5x ? 4 : 3;
    else if (code == CHARCODE_NUMERIC)
        mt = 2;
    else
        mt = 3;
    const int len = vbuf_length(&qepdu->msg);
    // The transfer operation goes out without MT, which -1 stands for. The local mt still selects
    // between digits and hex below.
    op->field_mt = operation == UCP_OP_SMS_MSG_TRANSFER ? -1 : mt;
    // NB counts bits, not bytes: 10 bytes give 80.
    if (mt == 4 && op5x) op->field_nb = 8 * len;
    vbuf_init(&op->field_msg);
    // Numeric messages travel as the digits themselves, other types as two hex digits per byte.
    // The returned length is that of the message before this expansion.
    if (mt == 2)
        vbuf_append2(&op->field_msg, vbuf_tostring(&qepdu->msg), len);
    else
        vbuf_appendhex2(&op->field_msg, vbuf_tostring(&qepdu->msg), len);
    return len;
}

void ucp_xser_add(vbuf_t *out, int type, const char *hextext, int hexlen) {
    char b[8];
    // The length byte counts bytes, so it is half the number of hex digits. It is one byte wide,
    // which limits a value to 255 bytes.
    snprintf(b, sizeof b, "%02X%02X", type & 0xFF, (hexlen / 2) & 0xFF);
    vbuf_append(out, b);
    vbuf_append2(out, hextext, hexlen);
}

void ucp_xser_addhex(vbuf_t *out, int type, const void *bytes, int len) {
    char b[8];
    // Same layout as ucp_xser_add, but len is already in bytes: a DCS of 8 comes out as "020108".
    snprintf(b, sizeof b, "%02X%02X", type & 0xFF, len & 0xFF);
    vbuf_append(out, b);
    vbuf_appendhex2(out, bytes, len);
}

void ucp_xser_add_extra(const zrp_option_t *option, vbuf_t *out) {
    // Deleted options can still be in the entry's list, so they are skipped here.
    if (option == nullptr || zrp_option_isdeleted(option)) return;
    int len = 0;
    const char *v = zrp_option_get2(option, &len);
    // No header is written, because the stored value already begins with its type and length
    // bytes, as ucp_xser_parse saved it.
    if (v != nullptr && len > 0) vbuf_appendhex2(out, v, len);
}

void ucp_xser_append(connectorthread_t *ct, vbuf_t *out, qepdu_t *qepdu) {
    connectorchild_t *cc = ct->cc;
    QE *qe = qepdu->qe;
    if (qepdu->udh != nullptr) {
        vbuf_t udh;
        vbuf_init0(&udh);
        // A header that generates no bytes gives no element; an empty one would be refused by
        // ucp_xser_parse.
        if (udh_generate(qepdu->udh, &udh) > 0) ucp_xser_addhex(out, UCP_XSER_UDH, vbuf_tostring(&udh), vbuf_length(&udh));
        vbuf_freeptr(&udh);
    }
    const int dcs = qe_calculate_dcs(ct, qe, qepdu->charcode);
    // A coding scheme that could not be calculated is sent as 0, so the element is always present.
    const unsigned char d = static_cast<unsigned char>(dcs >= 0 ? dcs : 0);
    ucp_xser_addhex(out, UCP_XSER_DCS, &d, 1);
    int blen = 0;
    const char *billing = qe_option_get2(qe, ZRP_KEY_BILLINGID, &blen);
    if (billing != nullptr && blen > 0) {
        // The length as an unsigned size from here on: an int that the
        // optimiser cannot prove positive reaches the allocator as a huge
        // size (-Walloc-size-larger-than).
        const std::string_view given(billing, static_cast<unsigned>(blen));
        std::string text;
        if ((cc_connector_flags(cc, 0) & CF0_MTBILLING) != 0) {
            text.assign(given.substr(0, kBillingMtMax));
            int parts = qe_option_getint(qe, ZRP_KEY_PDUSEQMAX, 1);
            int seq = qepdu->seqno;
            // Both numbers are held to 0..99 so that they print as exactly two digits each. Part 2
            // of 3 appends "0302", and 120 parts would show as 99.
            if (parts > 99) parts = 99;
            if (seq > 99) seq = 99;
            char b[32];
            snprintf(b, sizeof b, "%02d%02d", parts < 0 ? 0 : parts, seq < 0 ? 0 : seq);
            text += b;
        } else {
            text.assign(given.substr(0, kBillingMax));
        }
        ucp_xser_addhex(out, UCP_XSER_BILLINGID, text.data(), static_cast<int>(text.size()));
    }
    // Message mode 2 and the single-shot element stand for each other; the parser turns a nonzero
    // element back into mode 2.
    if (qe_option_getint(qe, ZRP_KEY_MESSAGEMODE, -1) == 2) {
        const unsigned char one = 1;
        ucp_xser_addhex(out, UCP_XSER_SINGLESHOT, &one, 1);
    }
    // The list is walked directly because the key can occur several times, once for each element
    // the parser kept. A lookup by key would not visit them all.
    for (int i = 0; i < qe->oh.noptions; i++) {
        const zrp_option_t *o = qe->oh.options[i];
        if (o != nullptr && o->key == ZRP_KEY_XSER_EXTRA) ucp_xser_add_extra(o, out);
    }
}

namespace {

// MCLS, RPI and XSER: the tail 51 and 52 share.
void add_tail(connectorthread_t *ct, ucp_op_t *op, qepdu_t *qepdu) {
    QE *qe = qepdu->qe;
    const int mcls = qe_option_getint(qe, ZRP_KEY_MSGCLASS, -1);
    // -1 means the entry names no class, and the field then keeps its initial value. Reply path
    // below follows the same rule.
    if (mcls >= 0) op->field_mcls = mcls;
    const int rpi = qe_option_getint(qe, ZRP_KEY_REPLYPATH, -1);
    if (rpi >= 0) {
        vbuf_init(&op->field_rpi);
        vbuf_appendint(&op->field_rpi, rpi);
    }
    vbuf_init(&op->field_xser);
    ucp_xser_append(ct, &op->field_xser, qepdu);
}

}  // namespace

int ucp_op_submit_short_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    QE *qe = qepdu->qe;
    // Set before anything else because ucp_addmessage picks MT and NB from it.
    op->header.operation = UCP_OP_SUBMIT;
    // The type is kept because OTOA further down has to agree with the form in which the OADC was
    // written.
    const int ton = ucp_addaddressinfo(op, cc, qepdu, -1, UCP_ADDR_SOURCETON | UCP_ADDR_AC);
    const int wish = static_cast<int>(qepdu->dlr);
    if (wish != 0) op->field_nrq = 1;
    const char *dlraddress = qe_option_get(qe, ZRP_KEY_DLRADDRESS);
    vbuf_init(&op->field_nadc);
    // The entry's address is a URL and must be converted, while the connector's is appended as
    // configured. If the URL can't be converted, NADC stays empty; the connector's is not tried.
    if (dlraddress != nullptr)
        nadc_from_url(cc, dlraddress, &op->field_nadc);
    else if (c != nullptr)
        vbuf_append(&op->field_nadc, nonnull(connector_option_get(c, ZRP_KEY_DLRADDRESS)));
    // The first matching bit wins, so 0x11 gives 1. These three values are the reverse of kWish in
    // ucp_handle_submit.
    if ((wish & 0x10) != 0)
        op->field_nt = 1;
    else if ((wish & 0x8) != 0)
        op->field_nt = 2;
    else if ((wish & 0x1) != 0)
        op->field_nt = 3;
    const char *dlrpid = qe_option_get(qe, ZRP_KEY_DLRPID);
    vbuf_init(&op->field_npid);
    if (dlrpid != nullptr) {
        // Padded to four digits, so "539" becomes "0539". The connector's value is used as it
        // stands.
        for (size_t n = strlen(dlrpid); n < 4; ++n) vbuf_appendbyte(&op->field_npid, '0');
        vbuf_append(&op->field_npid, dlrpid);
    } else if (c != nullptr) {
        vbuf_append(&op->field_npid, nonnull(connector_option_get(c, ZRP_KEY_DLRPID)));
    }
    // The default of 1 means a last resort address is requested unless the entry turns it off.
    // LRAD and LPID may then be empty.
    if (qe_option_getint(qe, ZRP_KEY_UCP_LRQ, 1) >= 1) {
        op->field_lrq = 1;
        vbuf_append(&op->field_lrad, nonnull(qe_option_get(qe, ZRP_KEY_LRADDR)));
        vbuf_append(&op->field_lpid, nonnull(qe_option_get(qe, ZRP_KEY_LRPID)));
    }
    ucp_adddefdelivery(ct, op, qe);
    ucp_addvp(ct, op, qe);
    int pidlen = 0;
    const char *pid = c != nullptr ? connector_getprotocolid_string(c, qe, &pidlen) : nullptr;
    if (pid != nullptr && pidlen > 0) vbuf_append2(&op->field_rpid, pid, pidlen);
    const int len = ucp_addmessage(op, qepdu);
    // Has to follow ucp_addmessage, which supplies the length. The half-filled operation is
    // dropped by ucp_send.
    if (refuse_empty(cc, len, qe)) return UCP_SEND_REFUSED;
    // Any positive priority becomes 2. In the other direction every PR above 1 is stored as
    // priority 1, so finer steps are not carried.
    if (connector_getpriovalue(cc, qe, 0, 1) > 0) op->field_pr = 2;
    const char *otoa = ucp_ton2otoa(ton);
    // Only types 1 and 5 have a text. For the others OTOA is left out.
    if (otoa != nullptr) vbuf_append(&op->field_otoa, otoa);
    add_tail(ct, op, qepdu);
    return 0;
}

int ucp_op_delivery_short_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op) {
    connectorchild_t *cc = ct->cc;
    QE *qe = qepdu->qe;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", "ucp_op_delivery_short_message", cc->nameno);
    op->header.operation = UCP_OP_DELIVERY;
    // No flags: the source type is not resolved, so with -1 the address is written as plain text,
    // and AC is not set.
    ucp_addaddressinfo(op, cc, qepdu, -1, 0);
    const int pid = cc->connector != nullptr ? connector_getprotocolid(cc->connector, qe, -1) : -1;
    if (pid >= 0) vbuf_appendint(&op->field_rpid, pid);
    vbuf_init(&op->field_scts);
    // The stamp is the time at which the record is built, with seconds, and is not taken from the
    // entry.
    calc_prototime(&op->field_scts, xgetsecs2("ucp_op_delivery_short_message"), PROTOCOL_UCP, nullptr,
                   PROTOTIME_SECONDS);
    const int len = ucp_addmessage(op, qepdu);
    if (refuse_empty(cc, len, qe)) return UCP_SEND_REFUSED;
    add_tail(ct, op, qepdu);
    return 0;
}

int ucp_op_call_input(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op) {
    op->header.operation = UCP_OP_CALL_INPUT;
    ucp_addaddressinfo(op, ct->cc, qepdu, -1, UCP_ADDR_SOURCETON | UCP_ADDR_AC);
    const int len = ucp_addmessage(op, qepdu);
    return refuse_empty(ct->cc, len, qepdu->qe) ? UCP_SEND_REFUSED : 0;
}

int ucp_op_call_input_supp(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op) {
    op->header.operation = UCP_OP_CALL_INPUT_SUPP;
    ucp_addaddressinfo(op, ct->cc, qepdu, -1, UCP_ADDR_AC);
    // Deferred delivery is passed on for this operation but a validity period is not;
    // ucp_op_sms_msg_transfer passes on both.
    ucp_adddefdelivery(ct, op, qepdu->qe);
    const int len = ucp_addmessage(op, qepdu);
    return refuse_empty(ct->cc, len, qepdu->qe) ? UCP_SEND_REFUSED : 0;
}

int ucp_op_sms_msg_transfer(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op) {
    op->header.operation = UCP_OP_SMS_MSG_TRANSFER;
    ucp_addaddressinfo(op, ct->cc, qepdu, -1, UCP_ADDR_AC);
    ucp_adddefdelivery(ct, op, qepdu->qe);
    ucp_addvp(ct, op, qepdu->qe);
    const int len = ucp_addmessage(op, qepdu);
    return refuse_empty(ct->cc, len, qepdu->qe) ? UCP_SEND_REFUSED : 0;
}

// ---- incoming ----------------------------------------------------------------------

void ucp_otoa2ton(const char *otoa, int *ton, int *npi) {
    int t = 0, n = 0;
    if (otoa != nullptr && strcmp(otoa, "1139") == 0) {
        t = 1;
        n = 1;
    } else if (otoa != nullptr && strcmp(otoa, "5039") == 0) {
        t = 5;
    }
    // Either result may be null when the caller needs only the other.
    if (ton != nullptr) *ton = t;
    if (npi != nullptr) *npi = n;
}

const char *ucp_ton2otoa(int ton) {
    if (ton == 1) return "1139";
    if (ton == 5) return "5039";
    return nullptr;
}

int ucp_parsevp(connectorchild_t *cc, const char *text, time_t now) {
    if (text == nullptr || strlen(text) != 10) return UCP_VP_NOT_GIVEN;
    CCLOG(cc, XLOG_DEBUG, "%s: %s timebuf=%s\n", "ucp_parsevp", cc_nameno(cc), text);
    int f[5];
    for (int i = 0; i < 5; ++i) {
        f[i] = two_digits(text, 2 * i);
        // One pair that is not digits makes the whole time count as not given. The ranges of day,
        // month and hour are not checked here.
        if (f[i] < 0) return UCP_VP_NOT_GIVEN;
    }
    struct tm tm {};
    tm.tm_mday = f[0];
    tm.tm_mon = f[1] - 1;
    // Two-digit years below 50 belong to this century: 49 is 2049, 50 is 1950. The final
    // subtraction is there because struct tm counts years from 1900, as its months count from 0.
    tm.tm_year = (f[2] < 50 ? 2000 + f[2] : 1900 + f[2]) - 1900;
    tm.tm_hour = f[3];
    tm.tm_min = f[4];
    // Lets mktime work out whether summer time applies at that date, as the text is local time
    // without a zone.
    tm.tm_isdst = -1;
    const time_t at = mktime(&tm);
    CCLOG(cc, XLOG_DEBUG, "%s: %s vp=%lu now=%lu\n", "ucp_parsevp", cc_nameno(cc),
          static_cast<unsigned long>(at), static_cast<unsigned long>(now));
    long long d = static_cast<long long>(at) - static_cast<long long>(now);
    if (d > INT32_MAX) d = INT32_MAX;
    // The lowest int is UCP_VP_NOT_GIVEN, so a time very far in the past stops one above it and
    // still reads as a real, negative period.
    if (d <= INT32_MIN) d = INT32_MIN + 1;
    return static_cast<int>(d);
}

int ucp_xser_parse(connectorchild_t *cc, QE *qe, const char *hextext, int hexlen, int *xser_charcode) {
    static const char *const kFn = "ucp_xser_parse";
    const char *nameno = cc_nameno(cc);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Parsing %d bytes: %.*s\n", kFn, nameno, hexlen, hexlen, hextext);
    std::string x;
    // Decoded before any option is deleted, so text that is not hex leaves the entry untouched. A
    // failure later in the loop can leave it partly updated.
    if (!unhex(hextext, hexlen, &x)) return -1;
    // Values already on the entry are removed so that only the elements of this record decide
    // them.
    qe_option_delete(qe, ZRP_KEY_MSGCLASS);
    qe_option_delete(qe, ZRP_KEY_CHARCODE);
    qe_option_delete(qe, ZRP_KEY_MESSAGEMODE);
    qe_option_delete(qe, ZRP_KEY_XSER_EXTRA);
    const auto *p = reinterpret_cast<const unsigned char *>(x.data());
    const int n = static_cast<int>(x.size());
    int at = 0;
    // An element needs a type, a length and at least one more byte. One or two bytes left at the
    // end are ignored without an error.
    while (n - at >= 3) {
        const int type = p[at], len = p[at + 1];
        CCLOG(cc, XLOG_DEBUG2, "%s: %s type=%d len=%d\n", kFn, nameno, type, len);
        // The lengths come from the peer: an element running past the
        // field is refused rather than read past.
        if (2 + len > n - at) return -1;
        const char *value = x.data() + at + 2;
        switch (type) {
        case UCP_XSER_DCS:
            CCLOG(cc, XLOG_DEBUG, "%s: %s dcs=%d\n", kFn, nameno, p[at + 2]);
            qe_parsedcs(qe, p[at + 2]);
            // Lets ucp_parse_xser_and_msg know that the coding scheme has settled the character
            // set, so that MT 4 does not force 8-bit over it.
            if (xser_charcode != nullptr) *xser_charcode = 1;
            break;
        case UCP_XSER_UDH: {
            int udhlen = 0;
            if (len == 0 || qe_update_udh(qe, value, &udhlen, len, 0) != 0 || udhlen <= 0) {
                CCLOG(cc, XLOG_DEBUG, "%s: %s invalid UDH values\n", kFn, nameno);
                return -1;
            }
            // The raw header is kept next to the parsed one.
            qe_option_replace2(qe, ZRP_KEY_ORIGINAL_UDH, value, len);
            break;
        }
        case UCP_XSER_BILLINGID:
            CCLOG(cc, XLOG_DEBUG, "%s: %s billingid \"%.*s\"\n", kFn, nameno, len, value);
            if (len > 0) qe_option_replace2(qe, ZRP_KEY_BILLINGID, value, len < kBillingMax ? len : kBillingMax);
            break;
        case UCP_XSER_SINGLESHOT:
            if (len > 0 && p[at + 2] != 0) qe_option_replaceint(qe, ZRP_KEY_MESSAGEMODE, 2);
            break;
        default:
            if (type >= UCP_XSER_EXTRA_FIRST) {
                CCLOG(cc, XLOG_DEBUG, "%s: %s adding xser with type %d, len %d\n", kFn, nameno, type, len);
                // Stored from the type byte on, so that it can be sent again as it came, and added
                // instead of replaced because several may arrive. Types below this range without a
                // case of their own are skipped.
                qe_option_add2(qe, ZRP_KEY_XSER_EXTRA, x.data() + at, 2 + len);
            }
            break;
        }
        at += 2 + len;
    }
    return 0;
}

int ucp_parse_xser_and_msg(connectorchild_t *cc, QE *qe, ucp_op_t *op) {
    static const char *const kFn = "ucp_parse_xser_and_msg";
    int xser_charcode = 0;
    // XSER goes before the message: the branch for MT 4 depends on the character set and class its
    // elements may have set.
    if (vbuf_length(&op->field_xser) > 0 &&
        ucp_xser_parse(cc, qe, vbuf_tostring(&op->field_xser), vbuf_length(&op->field_xser), &xser_charcode) != 0)
        return -1;
    int n = 0;
    if (vbuf_length(&op->field_msg) > 0) {
        // A missing class counts as 1, and 1 is not stored below, so an entry without a class
        // stays without one.
        const int mcls = op->field_mcls < 0 ? 1 : op->field_mcls;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s mt %d xser_charcode %d mcls %d\n", kFn, cc->nameno, op->field_mt,
              xser_charcode, mcls);
        if (op->field_mt == 4) {
            // A class already on the entry, such as one from the coding scheme, takes precedence
            // over MCLS.
            if (qe_option_get(qe, ZRP_KEY_MSGCLASS) == nullptr && mcls != 1)
                qe_option_replaceint(qe, ZRP_KEY_MSGCLASS, mcls);
            if (!xser_charcode) qe_option_replaceint(qe, ZRP_KEY_CHARCODE, CHARCODE_8BIT);
        }
        // Only type 2 is passed on as received. All others, including a record without MT, must be
        // hex, and bad hex rejects the message.
        if (op->field_mt == 2) {
            n = connector_formatmessage_in(cc, qe, vbuf_tostring(&op->field_msg), vbuf_length(&op->field_msg));
        } else {
            std::string bytes;
            if (!unhex(vbuf_tostring(&op->field_msg), vbuf_length(&op->field_msg), &bytes)) return -1;
            n = connector_formatmessage_in(cc, qe, bytes.data(), static_cast<int>(bytes.size()));
        }
    }
    // n is also 0 when the record had no MSG at all, so that case follows the same rule.
    if (n == 0 && (cc_connector_flags(cc, 0) & CF0_REJECT_EMPTY) != 0) {
        logsafe_t s;
        CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message to %s on the way in\n", kFn, cc->nameno,
              log_safe(&s, nonnull(qe_option_get(qe, ZRP_KEY_DESTADDR)), -1));
        return -1;
    }
    return 0;
}

void ucp_handle_submit(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp) {
    static const char *const kFn = "ucp_handle_submit";
    if (ct == nullptr || ct->cc == nullptr || op == nullptr || resp == nullptr) return;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    ucp_op_t *respop = resp->respop;
    const int operation = op->header.operation;
    CCLOG(cc, XLOG_DEBUG, "%s: %s operation %d\n", kFn, cc->nameno, operation);
    if (operation != UCP_OP_RESPONSE_INQUIRY) throttle_control_cc(cc);
    // Checked before an entry is created, so this refusal has nothing to free.
    if (c != nullptr && connectors_totalqueuesizeexceeded(c, ct)) {
        ucp_set_response_error(respop, kEcNotAllowed, nullptr);
        return;
    }
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) {
        ucp_set_response_error(respop, kEcNotAllowed, nullptr);
        return;
    }
    // Sets the error and frees the entry, so callers must return right after it. It doesn't know
    // about stamp, which later callers free themselves.
    auto refuse = [&](int ec, const char *sm) {
        ucp_set_response_error(respop, ec, sm);
        qe_free0(qe);
    };
    // -1 means that no OTOA was received, as distinct from 0 for one that was not recognised.
    int ton = -1, npi = 0;
    if (vbuf_length(&op->field_otoa) > 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s otoa=%s\n", kFn, cc->nameno, vbuf_tostring(&op->field_otoa));
        ucp_otoa2ton(vbuf_tostring(&op->field_otoa), &ton, &npi);
    }
    vbuf_t source;
    vbuf_init0(&source);
    // Only type 5 makes the originator packed text. In all other cases it is copied as received.
    if (vbuf_length(&op->field_oadc) > 0 && ton == 5) {
        ucp_decode_alphanumeric(vbuf_tostring(&op->field_oadc), vbuf_length(&op->field_oadc), &source);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s oadc=%s, len=%d\n", kFn, cc->nameno, vbuf_tostring(&op->field_oadc),
              vbuf_length(&op->field_oadc));
        logsafe_t s;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s decoded=%s\n", kFn, cc->nameno, log_safe(&s, vbuf_tostring(&source), -1));
    } else {
        vbuf_appendbuf(&source, &op->field_oadc);
    }
    int forced = 0;
    const int arc = connector_setaddresses(cc, qe, vbuf_tostring(&source), vbuf_tostring(&op->field_adc), &forced);
    vbuf_freeptr(&source);
    if (arc != 0) {
        refuse(kEcNotAllowed, nullptr);
        return;
    }
    // The received type and numbering plan no longer apply once connector_setaddresses reports a
    // forced address, so both go back to unknown.
    if (forced) ton = npi = -1;
    if (c != nullptr) {
        connector_setaddrton(c, qe, 0, 0, ton);
        // The plan starts at 0, so it is turned into -1 here whenever the type is unknown.
        connector_setaddrnpi(c, qe, 0, 0, ton < 0 ? -1 : npi);
    }
    time_t now = qe_option_gettime(qe, ZRP_KEY_STARTSECS, 0);
    if (now <= 0) now = xgetsecs2(kFn);
    // The time stamp names the message to the client, unique per
    // destination as the client gave it.
    time_t scts = scts_db_for(&op->field_adc, now);
    // A stamp that could not be obtained falls back to the start time, so the message still gets
    // an id.
    if (scts <= 0) scts = now;
    vbuf_t stamp;
    vbuf_init0(&stamp);
    calc_prototime(&stamp, scts, PROTOCOL_UCP, nullptr, PROTOTIME_SECONDS);
    qe_option_replace(qe, ZRP_KEY_MESSAGEIDIN, vbuf_tostring(&stamp));
    const bool proxied = connector_getmyproxycc(cc) != nullptr;
    if (vbuf_length(&op->field_vp) > 0) {
        const int vp = ucp_parsevp(cc, vbuf_tostring(&op->field_vp), now);
        // For a proxied connection the client's period is stored as received, even if negative,
        // and ucp_addvp sends it on. Otherwise connector_checkvp handles it, including a text that
        // was not a valid time.
        if (proxied && vp != UCP_VP_NOT_GIVEN)
            qe_option_replaceint(qe, ZRP_KEY_VP, vp);
        else
            connector_checkvp(cc, qe, vp == UCP_VP_NOT_GIVEN ? CONNECTOR_VP_UNSET : vp);
    } else {
        connector_checkvp(cc, qe, CONNECTOR_VP_UNSET);
    }
    if (op->field_dd > 0 && vbuf_length(&op->field_ddt) > 0) {
        const int r = ucp_parsevp(cc, vbuf_tostring(&op->field_ddt), now);
        // ucp_parsevp gives seconds relative to now, so now is added again to get an absolute
        // time. A time that has passed is ignored and the message is not deferred.
        if (r > 0 && r != UCP_VP_NOT_GIVEN) qe_option_replacetime(qe, ZRP_KEY_DELTIME, now + r);
    }
    if (op->field_lrq > 0) {
        qe_option_replace(qe, ZRP_KEY_LRADDR, vbuf_tostring(&op->field_lrad));
        qe_option_replace(qe, ZRP_KEY_LRPID, vbuf_tostring(&op->field_lpid));
    }
    if (vbuf_length(&op->field_rpid) > 0) qe_option_replace(qe, ZRP_KEY_PROTOCOLID, vbuf_tostring(&op->field_rpid));
    if (vbuf_length(&op->field_hplmn) > 0) qe_option_replace(qe, ZRP_KEY_HPLMNADDR, vbuf_tostring(&op->field_hplmn));
    int nt = op->field_nt;
    // A request without a type uses the connector's default. If that is 0 too, no notification is
    // recorded.
    if (nt == 0 && c != nullptr) nt = c->ucp_default_nt;
    if (op->field_nrq == 1 && nt > 0) {
        static const int kWish[4] = {0, 16, 8, 1};
        // The low two bits select the base wish and bit 4 adds 2: nt 1 gives 16, nt 5 gives 16 + 2
        // = 18, and nt 7 gives 1 + 2 = 3.
        int wish = kWish[nt & 3];
        if ((nt & 4) != 0) wish += 2;
        CCLOG(cc, XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s nt %d => dlrval %d\n", kFn, cc->nameno, nt, wish);
        qe_option_replaceint(qe, ZRP_KEY_DLR, wish);
        if (vbuf_length(&op->field_npid) > 0) qe_option_replace(qe, ZRP_KEY_DLRPID, vbuf_tostring(&op->field_npid));
        if (vbuf_length(&op->field_nadc) > 0) {
            // Three things must hold before the address is rewritten: a route on the connector,
            // this exact PID, and a NADC of 16 digits. Otherwise the NADC is stored as received.
            const std::string dyn = c != nullptr && c->dynamic_dlr_route != nullptr &&
                                            strcmp(vbuf_tostring(&op->field_npid), "0539") == 0
                                        ? dynamic_dlr_address(&op->field_nadc)
                                        : std::string();
            if (!dyn.empty()) {
                qe_option_replace(qe, ZRP_KEY_DLRADDRESS, dyn.c_str());
                qe_option_replace(qe, ZRP_KEY_ROUTEDLR, c->dynamic_dlr_route);
            } else {
                qe_option_replace(qe, ZRP_KEY_DLRADDRESS, vbuf_tostring(&op->field_nadc));
            }
        }
    }
    if (op->field_pr > 1) qe_option_replaceint(qe, ZRP_KEY_PRIORITY, 1);
    if (ucp_parse_xser_and_msg(cc, qe, op) != 0) {
        // stamp is freed here because refuse takes care of the entry only.
        vbuf_freeptr(&stamp);
        refuse(kEcNotAllowed, "Invalid message rejected");
        return;
    }
    pluginresponse_t *presp = nullptr;
    // Runs after all fields are on the entry, so the plugin sees the complete message and can
    // still refuse it.
    const int prc = connector_plugin(cc, 1, qe, &presp);
    if (prc != 0) {
        vbuf_freeptr(&stamp);
        refuse(prc > 0 ? prc : kEcNotAllowed, presp != nullptr ? presp->errormessage : nullptr);
        // Must come after refuse, which is given the error text held by this response.
        pluginresponse_free(presp);
        return;
    }
    pluginresponse_free(presp);
    if (proxied) {
        ucp_pd_t *pd = ucp_pd_create(op->header.trn, operation, vbuf_tostring(&op->field_adc), vbuf_tostring(&stamp));
        // The transaction number, operation, address and stamp are kept with the entry so that
        // ucp_post_response can answer later. The entry gets the matching free function with the
        // data. If the data can't be created, the answer is given at once below.
        if (pd != nullptr) {
            pd->cc = cc;
            qe->proxydata = pd;
            qe->proxydata_free = ucp_pd_free;
            qe->post_response = ucp_post_response;
            resp->delayed = 1;
        }
    }
    if (!resp->delayed) {
        respop->a_or_n = 'A';
        vbuf_init(&respop->field_adc);
        vbuf_appendbuf(&respop->field_adc, &op->field_adc);
        vbuf_init(&respop->field_scts);
        // The same stamp was stored as ZRP_KEY_MESSAGEIDIN above, so the client's later reference
        // to it can be matched to this entry.
        vbuf_appendbuf(&respop->field_scts, &stamp);
    }
    vbuf_freeptr(&stamp);
    // Handed over only at the very end; on every refusal above the entry was freed and resp->qe
    // was not touched.
    resp->qe = qe;
}

}  // extern "C"
