// Conversion of a message for sending.  See connectorsend.h.
#include "engine/connectorsend.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <limits.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "base/charset.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/xstr.h"
#include "engine/connectoraddr.h"
#include "engine/connectorlog.h"
#include "engine/connectorops.h"
#include "engine/connectorresponse.h"
#include "engine/connectordlr.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "engine/connectortext.h"
#include "engine/parse.h"
#include "engine/recode.h"
#include "model/mapping.h"
#include "model/udh.h"
#include "store/qe_db.h"

namespace {

using Hold = mutex_hold;

connectorsend_hooks_t g_hooks;
int g_refno = 0;  // under refno_lock

constexpr int kBodyInline = 4096;
constexpr int kMailLimit = 30000;
constexpr int kKeywordMax = 140;
constexpr unsigned char kEsc = 0x1B;

int next_refno(bool advance) {
    Hold h(refno_lock);
    if (advance) g_refno = (g_refno + 1) & 0xFF;
    return g_refno;
}

// Length of the part that starts at p (left bytes remain) when at most
// max bytes fit: escapes and surrogate pairs are never split, counted from
// the start of the part, and the part is at least one byte long.
int part_length(const unsigned char *p, int left, int max, int charcode, bool cimd2) {
    if (left <= max) return left;
    int cut = max;
    if (charcode == 1) {
        int i = 0;
        while (i < max) {
            if (p[i] == kEsc) {
                if (i + 1 >= max) break;  // its partner would fall into the next part
                i += 2;
            } else {
                i++;
            }
        }
        cut = i;
    } else if (charcode == 4) {
        int i = 0;
        while (i < left) {
            const int step = (p[i] & 0xFC) == 0xD8 ? 4 : 2;
            if (i + step > max) break;
            i += step;
        }
        cut = i;
    }
    if (cimd2) {
        // CIMD2 escapes are "_" and two characters.
        int i = 0;
        while (i < cut) {
            if (p[i] == '_') {
                if (i + 3 > cut) break;
                i += 3;
            } else {
                i++;
            }
        }
        cut = i;
    }
    return cut > 0 ? cut : (max > 0 ? max : 1);
}

int part_budget(int octets, int udhlen, int charcode) {
    if (charcode == 2 || charcode == 4) return octets - udhlen;
    return static_cast<int>(std::min<int64_t>(INT_MAX, static_cast<int64_t>(octets - udhlen) * 8 / 7));
}

void log_truncate(connectorchild_t *cc, QE *qe) {
    connector_log_qe2(cc, CONNECTOR_EVENT_TRUNCATE, qe, 0, 0, "Truncated");
}

// The body of a mail message (its HEADER and a line feed when it has one,
// then its text, parsed as a mail) into body, its character set into
// *charset; 0 on success.  Without a HEADER the text is the whole mail, as
// an SMTP connector stores it: a line feed in front would end its header
// block before it began and send the headers as text.
int mail_body(QE *qe, const char *text, int len, vbuf_t *body, int *charset) {
    vbuf_owner whole;
    if (const char *header = qe_option_get(qe, ZRP_KEY_HEADER); header != nullptr) {
        vbuf_append(&whole, header);
        vbuf_append(&whole, "\n");
    }
    vbuf_append2(&whole, text, len);
    return g_hooks.mime_body(vbuf_tostring(&whole), static_cast<int>(vbuf_length(&whole)), kMailLimit, body, charset);
}

// The text of a Service Indication in the character set its document
// names, into out: UTF-8 for a text in UCS-2 or UTF-8; else ISO-8859-1
// when that holds every character of the text (GSM's Greek capitals and
// euro sign it does not), else UTF-8.  Any other code is read as
// ISO-8859-1.  Returns the code written, 3 or 32.
int si_text(const char *text, int len, int code, vbuf_t *out) {
    if (code == CHARCODE_UTF8) {
        vbuf_append2(out, text, len);
        return CHARCODE_UTF8;
    }
    if (code == CHARCODE_UCS2) {
        conv_ucs2_to_utf8(text, len, out);
        return CHARCODE_UTF8;
    }
    if (code != CHARCODE_GSM7) {
        vbuf_append2(out, text, len);
        return CHARCODE_LATIN1;
    }
    vbuf_owner ucs2;
    conv_gsm_to_ucs2(text, len, &ucs2);
    const auto *p = reinterpret_cast<const unsigned char *>(vbuf_tostring(&ucs2));
    const int n = static_cast<int>(vbuf_length(&ucs2));
    bool latin1 = true;
    for (int i = 0; i + 1 < n && latin1; i += 2) latin1 = p[i] == 0;
    if (latin1) {
        conv_ucs2_to_latin1(p, n, out);
        return CHARCODE_LATIN1;
    }
    conv_ucs2_to_utf8(p, n, out);
    return CHARCODE_UTF8;
}

// A mail's address without its domain, as the text of the mail has it when
// it leaves through a connector that sends texts.
void cut_mail_domain(QE *qe, int key) {
    int len = 0;
    const char *a = qe_option_get2(qe, key, &len);
    const char *at = a != nullptr ? static_cast<const char *>(memchr(a, '@', static_cast<size_t>(len))) : nullptr;
    if (at == nullptr) return;
    const std::string number(a, static_cast<size_t>(at - a));
    qe_option_replace2(qe, key, number.data(), static_cast<int>(number.size()));
}

// Whether a delivery report's text is cut to its first byte on the way
// out.  Drivers with a report operation of their own (SMPP receipts, UCP
// notifications, CIMD2 status reports) carry the report's state in fields
// of that operation and need no text.  OIS and GSM have none: a report
// goes out as an ordinary message, whose text is all its reader gets, so
// they keep the receipt text whole.
bool cuts_report_text(const connector_t *c) {
    return c == nullptr || (c->protocol != PROTOCOL_OIS && c->protocol != PROTOCOL_GSM);
}

// A blank-trimmed view of [b, e).
std::string trimmed(const char *b, const char *e) {
    while (b < e && (*b == ' ' || *b == '\t' || *b == '\r' || *b == '\n')) b++;
    while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n')) e--;
    return std::string(b, static_cast<size_t>(e - b));
}

// A sending thread's array of a message's parts (connector_send).
struct SpareParts {
    pbuf_t parts{};
    bool busy = false;
    bool ready() { return parts.ptr != nullptr || pbuf_init(&parts, 8, 8, PBUF_FREE_NONE) == 0; }
    ~SpareParts() { pbuf_destroy(&parts); }
};

}  // namespace

extern "C" {

connectorsend_hooks_t *connectorsend_hooks(void) { return &g_hooks; }

int connector_refno_peek(void) { return next_refno(false); }

void connector_refno_set(int value) {
    Hold h(refno_lock);
    g_refno = value & 0xFF;
}

int connector_disabled_downgrade(connector_t *c, int charcode, const udh_t *udh) {
    if (c == nullptr || (connector_getflags(c, 1) & CF1_DISABLE_UCS2_DOWNGRADE) == 0) return 0;
    if (charcode != 4 && charcode != 32) return 0;
    return udh == nullptr || udh->concatmax <= 1 ? 1 : 0;
}

int connector_disabled_upgrade(connector_t *c, int original_charcode, uint32_t allowed) {
    if (c == nullptr || (connector_getflags(c, 2) & CF2_ENABLE_UCS2_UPGRADE) != 0) return 0;
    if (original_charcode != 1 && original_charcode != 3) return 0;
    return (allowed & 0x1a7) != 0 ? 1 : 0;
}

int cc_get_message_body_to_send(connectorchild_t *cc, QE *qe, int msgtype, vbuf_t *out, int *charcode,
                                int *msgflags) {
    static const char *const kFn = "cc_get_message_body_to_send";
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    int code = connector_getcharcode(c, qe);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter msgtype=%d charcode=%d\n", kFn, cc_nameno(cc, "(null)"), msgtype, code);
    int len = 0, tflags = 0;
    const char *text = qe_get_message(qe, &len, &tflags);
    if (text == nullptr) len = 0;
    if (msgflags != nullptr) *msgflags = tflags & 0x1;
    vbuf_owner mail;
    if (msgtype == ZRP_MSGTYPE_EMAIL) {
        int charset = 0;
        if (mail_body(qe, text, len, &mail, &charset) != 0) {
            return SPLIT_RC_EMPTY;
        }
        text = vbuf_tostring(&mail);
        len = static_cast<int>(vbuf_length(&mail));
        if (charset != 0) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s using parsed charset %d for pdu's\n", kFn, cc_nameno(cc, "(null)"), charset);
            code = charset;
        }
    } else if (msgtype == ZRP_MSGTYPE_WAPPUSH) {
        qe_option_replaceint(qe, ZRP_KEY_CHARCODE, 2);
        if (qe_option_getint(qe, ZRP_KEY_SOURCEPORT, -1) <= 0) qe_option_replaceint(qe, ZRP_KEY_SOURCEPORT, 9200);
        if (qe_option_getint(qe, ZRP_KEY_DESTPORT, -1) <= 0) qe_option_replaceint(qe, ZRP_KEY_DESTPORT, 2948);
        vbuf_init(out);
        vbuf_append2(out, text, len);
        if (charcode != nullptr) *charcode = 2;
        return 0;
    } else if (msgtype == ZRP_MSGTYPE_DLR && len > 1 && cuts_report_text(c)) {
        len = 1;
    }
    uint32_t allowed = c != nullptr ? c->supported_output_encodings : 0;
    if (connector_disabled_downgrade(c, code, qe->udh)) {
        // Every narrower alphabet: GSM in either form, GSM for CIMD2, Latin-1.
        allowed &= ~static_cast<uint32_t>(ZRP_ENCODING_GSM_DEFAULT | ZRP_ENCODING_GSM_PACKED |
                                          ZRP_ENCODING_GSM_CIMD2 | ZRP_ENCODING_LATIN1);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s disabled downgrade for charcode %d, allowed outputs = 0x%02x\n", kFn,
              cc_nameno(cc, "(null)"), code, allowed);
    } else {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s enabled downgrade for charcode %d, allowed outputs = 0x%02x\n", kFn,
              cc_nameno(cc, "(null)"), code, allowed);
    }
    if (connector_disabled_upgrade(c, qe_option_getint(qe, ZRP_KEY_ORIGINAL_CHARCODE, 0), allowed)) {
        allowed &= ~static_cast<uint32_t>(0x18);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s disabled upgrade for charcode %d, allowed outputs are now 0x%02x\n", kFn,
              cc_nameno(cc, "(null)"), code, allowed);
    }
    const int want = charcode_other(code, c != nullptr ? c->default_charcode_text_out : 0);
    const int got = connector_formatmessage2(c, qe, code, want, allowed, MAPPINGTYPE_OUT, text, len, out);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s qe `%s' with charcode %d (%s) will be sent with charcode %d (%s)\n", kFn,
          cc_nameno(cc, "(null)"), qe_id_s(qe), code, charset_name(code), got, charset_name(got));
    if (charcode != nullptr) *charcode = got;
    return 0;
}

int connector_count_pdus(const QE *qe) {
    if (qe == nullptr) return 1;
    switch (qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL)) {
    case ZRP_MSGTYPE_NORMAL:
    case ZRP_MSGTYPE_NUMERIC:
    case ZRP_MSGTYPE_BINARY: break;
    default: return 1;  // an MMS, a mail, a push, a report: no text cut into SMS
    }
    int len = 0, tflags = 0;
    const char *text = qe_get_message(qe, &len, &tflags);
    if (text == nullptr || len <= 0) return 1;
    int charcode = qe_option_getint(qe, ZRP_KEY_CHARCODE, 0);
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    // Units: septets of a text, octets of binary and UCS-2 data.
    int64_t units = len;
    if (charcode == CHARCODE_UTF8) {
        int64_t chars = 0, ucs2 = 0;
        bool wide = false;
        for (int i = 0; i < len; i++) {
            if ((p[i] & 0xC0) == 0x80) continue;
            chars++;
            // A lead byte above 0xC3 starts a character beyond ISO-8859-1;
            // 0xF0 and above one outside the basic plane (a surrogate pair).
            if (p[i] > 0xC3) wide = true;
            ucs2 += p[i] >= 0xF0 ? 4 : 2;
        }
        units = wide ? ucs2 : chars;
        if (wide) charcode = CHARCODE_UCS2;
    }
    constexpr int kOctets = 140;
    int udhlen = udh_length(qe->udh);
    int64_t partlen = part_budget(kOctets, udhlen, charcode);
    if (units <= partlen) return 1;
    if (udhlen == 0) udhlen = 1;
    partlen = part_budget(kOctets, udhlen + 5, charcode);
    if (partlen <= 0) return 1;
    return static_cast<int>(std::min<int64_t>(255, (units + partlen - 1) / partlen));
}

int connector_split(connectorchild_t *cc, pbuf_t *pdus, QE *qe, int *event) {
    static const char *const kFn = "connector_split";
    if (cc == nullptr || cc->connector == nullptr || pdus == nullptr || qe == nullptr) return SPLIT_RC_BAD_HEADER;
    connector_t *c = cc->connector;
    const int msgtype = qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL);
    if (msgtype == ZRP_MSGTYPE_RAW) {
        qepdu_t *pdu = qepdu_create();
        if (pdu == nullptr) return SPLIT_RC_TOO_LONG;
        pdu->qe = qe;
        pdu->seqno = 1;
        pbuf_append(pdus, pdu);
        return 0;
    }
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    int rc = connector_getaddresses(cc, qe, &source, &dest);
    if (rc != 0) {
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return rc;
    }
    const dlrvalue_t dlr = connector_dlrvalue(cc, qe, &source, &dest);
    // The text to send, on the stack unless it is a long mail.
    char bodyroom[kBodyInline];
    vbuf_t body;
    vbuf_initbuf(&body, bodyroom, sizeof bodyroom);
    int charcode = 0, msgflags = 0;
    rc = cc_get_message_body_to_send(cc, qe, msgtype, &body, &charcode, &msgflags);
    if (rc != 0) {
        if (event != nullptr) *event = CONNECTOR_EVENT_REJECT;
        vbuf_freeptr(&body);
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return rc;
    }
    const int messagelength = c->messagelength > 0 ? c->messagelength : 160;
    int longmessage = c->longmessage > 0 ? c->longmessage : 4;
    if (longmessage > 255) longmessage = 255;
    // A connector without a length limit has INT_MAX here.
    const int octets = static_cast<int>(static_cast<int64_t>(messagelength) * 7 / 8);
    int udhlen = udh_length(qe->udh);
    const int textlen = static_cast<int>(vbuf_length(&body));
    CCLOG(cc, XLOG_DEBUG, "%s: %s msglen=%d maxoctets=%d udhlen=%d charcode=%d\n", kFn, cc->nameno, textlen,
          octets, udhlen, charcode);
    int partlen = part_budget(octets, udhlen, charcode);
    if (textlen > partlen && qe->udh != nullptr && qe->udh->concatref >= 0) partlen = textlen;
    if (textlen > partlen && longmessage > 1) {
        if (udhlen == 0) udhlen = 1;
        udhlen += 5;
        partlen = part_budget(octets, udhlen, charcode);
    }
    if (partlen <= 0 && textlen > 0) {
        vbuf_freeptr(&body);
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        return SPLIT_RC_BAD_HEADER;
    }
    const int refno = next_refno(textlen > partlen);
    CCLOG(cc, XLOG_DEBUG, "%s: %s longmode=%d maxnpdus=%d messagelength=%d maxpartlen=%d\n", kFn, cc->nameno,
          static_cast<int>(c->longmode), longmessage, messagelength, partlen);
    const bool cimd2 = c->protocol == PROTOCOL_CIMD2;
    const auto *text = reinterpret_cast<const unsigned char *>(vbuf_tostring(&body));
    const int first = pbuf_size(pdus);
    int pos = 0;
    rc = 0;
    do {
        if (pbuf_size(pdus) - first >= longmessage) {
            if (c->longmode == ZRP_LONGMODE_REJECT) {
                if (event != nullptr) *event = CONNECTOR_EVENT_REJECT;
                while (pbuf_size(pdus) > first) qepdu_free(static_cast<qepdu_t *>(pbuf_extractlast(pdus)));
                rc = SPLIT_RC_TOO_LONG;
            } else {
                log_truncate(cc, qe);
            }
            break;
        }
        qepdu_t *pdu = qepdu_create();
        if (pdu == nullptr) {
            rc = SPLIT_RC_TOO_LONG;
            break;
        }
        const int n = pbuf_size(pdus) - first;
        pdu->flags = (msgflags & 0x1) != 0 ? QEPDU_NOT_PERSISTED : 0;
        vbuf_appendbuf(&pdu->sourceaddr, &source);
        vbuf_appendbuf(&pdu->destaddr, &dest);
        pdu->dlr = n == 0 ? dlr : 0;
        pdu->seqno = n + 1;
        const int len = part_length(text + pos, textlen - pos, partlen, charcode, cimd2);
        if (len > 0) vbuf_append2(&pdu->msg, reinterpret_cast<const char *>(text + pos), len);
        pos += len;
        pdu->charcode = charcode;
        if (udhlen > 0) pdu->udh = qe->udh != nullptr ? udh_duplicate(qe->udh) : udh_create(0);
        pdu->qe = qe;
        pbuf_append(pdus, pdu);
    } while (pos < textlen);
    const int npdus = pbuf_size(pdus) - first;
    if (rc == 0) {
        qe_option_replaceint(qe, ZRP_KEY_PDUSEQMAX, npdus);
        if (npdus > 1) {
            for (int i = 0; i < npdus; i++) {
                auto *pdu = static_cast<qepdu_t *>(pbuf_getat(pdus, first + i));
                if (pdu->udh == nullptr) break;
                if (pdu->udh->concatmax == -1) {
                    pdu->udh->concatref = refno;
                    pdu->udh->concatseq = i + 1;
                    pdu->udh->concatmax = npdus;
                }
            }
        }
    }
    vbuf_freeptr(&body);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    return rc;
}

int connector_send(connectorthread_t *ct, QE *qe, int *event, vbuf_t *errtext) {
    static const char *const kFn = "connector_send";
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", kFn, qe_id_s(qe));
    if (cc == nullptr || qe == nullptr) return ZRP_RC_BUSY;
    int rc = connector_plugin_before_send(cc, qe, errtext);
    if (rc != 0) {
        if (event != nullptr) *event = CONNECTOR_EVENT_PLUGIN;
        return rc;
    }
    // The thread's array, kept from one message to the next; a send within
    // a send (a plugin's, a hook's) takes its own.
    thread_local SpareParts spare;
    const bool reuse = !spare.busy && spare.ready();
    pbuf_t own{};
    if (!reuse && pbuf_init(&own, 8, 8, PBUF_FREE_NONE) != 0) return ZRP_RC_BUSY;
    pbuf_t *pdus = reuse ? &spare.parts : &own;
    if (reuse) spare.busy = true;
    rc = connector_split(cc, pdus, qe, event);
    qe->npdusacked = 0;
    qe->npdusnaked = 0;
    int handed = 0;
    if (rc == 0) {
        qe_lock(qe);
        connector_func_send_t send = cc->connector->func_send;
        for (int i = 0; i < pbuf_size(pdus); i++) {
            auto *pdu = static_cast<qepdu_t *>(pbuf_getat(pdus, i));
            CCLOG(cc, XLOG_DEBUG, "%s: %s sending pdu %d\n", kFn, cc->nameno, i + 1);
            int r = send != nullptr ? send(ct, pdu) : ZRP_RC_BUSY;
            if (r < 0) r = ZRP_RC_SEND_FAILED;
            if (r != 0) {
                rc = r;
                break;
            }
            pbuf_putat(pdus, i, nullptr);  // the pipeline owns it now
            handed++;
        }
        // A failure after some PDUs were handed in: the message goes through
        // the retry decision once, so those PDUs are taken back first.
        if (rc != 0 && handed > 0) cc_takeback_qe(cc, qe);
        qe_unlock(qe, ct);
    }
    for (int i = 0; i < pbuf_size(pdus); i++) qepdu_free(static_cast<qepdu_t *>(pbuf_getat(pdus, i)));
    if (reuse) {
        pbuf_clear(pdus);
        spare.busy = false;
    } else {
        pbuf_destroy(pdus);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s exit ret=0x%02x\n", kFn, cc->nameno, static_cast<unsigned>(rc));
    return rc;
}

// ---- reception -------------------------------------------------------------------------------

void connector_parse_message(connectorchild_t *cc, QE *qe) {
    static const char *const kFn = "connector_parse_message";
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (c == nullptr || qe == nullptr || c->parsemessage == nullptr || *c->parsemessage == '\0') return;
    const int msgtype = qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL);
    vbuf_owner text;
    if (msgtype == ZRP_MSGTYPE_NORMAL) {
        int len = 0, flags = 0;
        const char *m = qe_get_message(qe, &len, &flags);
        int code = qe_option_getint(qe, ZRP_KEY_CHARCODE, 3);
        if (code == 0) code = 3;
        if (m != nullptr) xstrcharset2(m, len, code, 3, &text);
    } else if (msgtype == ZRP_MSGTYPE_MMS) {
        const char *subject = qe_option_get(qe, ZRP_KEY_SUBJECT);
        if (subject == nullptr) return;  // body parts are not looked into here
        vbuf_append(&text, subject);
    } else {
        return;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s parse %d chars in charset %d using '%s'\n", kFn, cc->nameno,
          static_cast<int>(vbuf_length(&text)), 3, c->parsemessage);
    zrp_oh_t oh;
    zrp_oh_init(&oh, 8);
    parse_message(&oh, c->parsemessage, vbuf_tostring(&text), static_cast<int>(vbuf_length(&text)), kKeywordMax,
                  3);
    bool got_message = false;
    std::string original;
    if (msgtype == ZRP_MSGTYPE_MMS) {
        int len = 0, flags = 0;
        if (const char *m = qe_get_message(qe, &len, &flags); m != nullptr) original.assign(m, len);
    }
    for (int i = 0; i < oh.noptions; i++) {
        zrp_option_t *o = oh.options[i];
        if (o == nullptr || zrp_option_isdeleted(o) || o->key <= 0) continue;
        int len = 0;
        const char *v = zrp_option_get2(o, &len);
        qe_option_replace2(qe, o->key, v != nullptr ? v : "", len);
        if (o->key == ZRP_KEY_KEYWORD)
            CCLOG(cc, XLOG_DEBUG, "%s: %s keyword %s\n", kFn, cc->nameno, v != nullptr ? v : "");
        if (o->key == ZRP_KEY_MESSAGE) got_message = true;
    }
    if (msgtype == ZRP_MSGTYPE_MMS) {
        if (got_message) qe_option_replace2(qe, ZRP_KEY_MESSAGE, original.data(), static_cast<int>(original.size()));
    } else if (got_message) {
        qe_option_replaceint(qe, ZRP_KEY_CHARCODE, 3);
    }
    zrp_oh_destroy(&oh);
}

void connector_autowap(connectorchild_t *cc, QE *qe) {
    static const char *const kFn = "connector_autowap";
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (c == nullptr || qe == nullptr || c->wap_regexp_in == nullptr) return;
    const int msgtype = qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL);
    int code = qe_option_getint(qe, ZRP_KEY_CHARCODE, 0);
    int len = 0, flags = 0;
    const char *m = qe_get_message(qe, &len, &flags);
    if (m == nullptr) len = 0;
    vbuf_owner body;
    if (msgtype == ZRP_MSGTYPE_EMAIL) {
        // The mail's decoded body, in the mail's character set.
        int charset = 0;
        if (mail_body(qe, m, len, &body, &charset) != 0) {
            return;
        }
        if (charset != 0) code = charset;
        m = vbuf_tostring(&body);
        len = static_cast<int>(vbuf_length(&body));
    } else if (msgtype != ZRP_MSGTYPE_NORMAL) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s will not handle msgtype %d\n", kFn, cc->nameno, msgtype);
        return;
    }
    // The address and the description are taken from the text as the
    // document will hold it.
    vbuf_owner text;
    code = si_text(m, len, code, &text);
    const connector_pattern_t *re =
        code == 32 && c->wap_regexp_in_utf8 != nullptr ? c->wap_regexp_in_utf8 : c->wap_regexp_in;
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
    if (md == nullptr) {
        return;
    }
    const char *s = vbuf_tostring(&text);
    const int n = static_cast<int>(vbuf_length(&text));
    const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(s), static_cast<PCRE2_SIZE>(n), 0, 0, md, nullptr);
    if (rc >= 0) {
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        const std::string url = trimmed(s + ov[0], s + ov[1]);
        CCLOG(cc, XLOG_DEBUG, "%s: %s extracted URL: `%.*s' from message %s\n", kFn, cc->nameno,
              static_cast<int>(url.size()), url.data(), qe_id_s(qe));
        const std::string pre = trimmed(s, s + ov[0]);
        const std::string post = trimmed(s + ov[1], s + n);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s extracted pre of %d bytes: `%.*s'\n", kFn, cc->nameno,
              static_cast<int>(pre.size()), static_cast<int>(pre.size()), pre.data());
        CCLOG(cc, XLOG_DEBUG2, "%s: %s extracted post of %d bytes: `%.*s'\n", kFn, cc->nameno,
              static_cast<int>(post.size()), static_cast<int>(post.size()), post.data());
        std::string description;
        if (pre.empty() && post.empty()) {
            description.assign(s, static_cast<size_t>(n));
        } else {
            description = pre;
            if (!pre.empty() && !post.empty()) description += ' ';
            description += post;
        }
        CCLOG(cc, XLOG_DEBUG, "%s: %s cleaned body: `%s'\n", kFn, cc->nameno, description.c_str());
        qe_db_getid(qe);
        vbuf_owner push;
        if (g_hooks.wap_push_si(url.c_str(), description.c_str(), code, qe_id_i(qe), &push) == 0) {
            qe_option_replace2(qe, ZRP_KEY_MESSAGE, vbuf_tostring(&push), static_cast<int>(vbuf_length(&push)));
            qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_WAPPUSH);
            qe_option_replaceint(qe, ZRP_KEY_CHARCODE, 2);
            // A push leaves through a connector that sends texts, as the
            // mail's text would have: to the same addresses.
            if (msgtype == ZRP_MSGTYPE_EMAIL) {
                cut_mail_domain(qe, ZRP_KEY_SOURCEADDR);
                cut_mail_domain(qe, ZRP_KEY_DESTADDR);
            }
        }
    }
    pcre2_match_data_free(md);
}

// ---- small helpers ---------------------------------------------------------------------------

int connector_getpriovalue(connectorchild_t *cc, QE *qe, int low, int high) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    if (c != nullptr && connector_foption_get(c, ZRP_KEY_PRIORITY) != nullptr)
        return connector_foption_getint(c, ZRP_KEY_PRIORITY, low);
    if (qe_option_get(qe, ZRP_KEY_XPRIORITY) != nullptr) return qe_option_getint(qe, ZRP_KEY_XPRIORITY, low);
    return qe_option_getint(qe, ZRP_KEY_PRIORITY, 0) == 1 ? high : low;
}

int connector_getprotocolid(connector_t *c, QE *qe, int def) {
    if (c == nullptr) return qe_option_getint(qe, ZRP_KEY_PROTOCOLID, def);
    return connector_fqeoption_getint(c, qe, ZRP_KEY_PROTOCOLID, def);
}

const char *connector_getprotocolid_string(connector_t *c, QE *qe, int *len) {
    const char *s = c != nullptr ? connector_fqeoption_get2(c, qe, ZRP_KEY_PROTOCOLID, len)
                                 : qe_option_get2(qe, ZRP_KEY_PROTOCOLID, len);
    if (s == nullptr && len != nullptr) *len = 0;
    return s;
}

}  // extern "C"
