/*
 * Turns one posted MM1, EAIF, MM7 or PAP request into queue entries of its connector and writes
 * the reply in the same protocol. mms_process chooses a decoder by the connector's protocol; the
 * decoder returns an mms_t and puts options on one queue entry, while the codes, ids and texts of
 * the reply collect in an Exchange. submit_all formats the recipients first, then checks queue
 * size and credit, and then hands copies of the entry to the engine. The record and the entry are
 * freed separately until submit_message attaches one to the other. A decoded submission is
 * answered by accepted_reply even when refused; failure_reply serves requests that cannot be read
 * or handled.
 */
#include "web/mmsin.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/protocol.h"
#include "base/xstr.h"
#include "engine/connectoraddr.h"
#include "engine/connectorintake.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorlog.h"
#include "engine/connectorplugin.h"
#include "engine/connectortext.h"
#include "engine/dlrreceipt.h"
#include "engine/queue.h"
#include "engine/throttle.h"
#include "model/dlrinfo.h"
#include "model/zrpoption.h"
#include "store/qe_db.h"
#include "web/httpserver.h"
#include "web/mime.h"
#include "web/mm7.h"
#include "web/mmsout.h"
#include "web/mmsxml.h"
#include "web/rfc822.h"
#include "web/wsp.h"

namespace {

// PAP document kinds (the reply types of the PAP writer).
constexpr int kPapPush = 144;
constexpr int kPapPushResponse = 145;
constexpr int kPapResultNotification = 148;
constexpr int kPapResultResponse = 149;
constexpr int kPapBadMessage = 154;
// One above MMS_M_DELIVERY_IND (134), so an MM7 deliver request can share the switch in
// mms_process with the MM1 types.
constexpr int kMm7DeliverReq = 135;

// Content kinds of a PAP push's content part.
constexpr int kKindSl = 160;
// mms_bodytype returns these kinds through the same int as the MMS_M_* types and -1, and
// pap_decode switches on the mixture.
constexpr int kKindSi = 161;
constexpr int kKindProvisioning = 162;

// Log formats with %s and std::string constructors must not get a null pointer, so optional
// strings pass through here and become empty text.
const char *nn(const char *s) { return s != nullptr ? s : ""; }

// The relaxed load gives a whole value even if another thread changes the setting, but orders
// nothing else. mms_process reads it once and passes the result on, so decoding and reply agree on
// the protocol. PROTOCOL_NONE ends up in the branch that decodes a binary PDU.
int protocol_of(connectorchild_t *cc) {
    if (cc == nullptr || cc->connector == nullptr) return PROTOCOL_NONE;
    return __atomic_load_n(&cc->connector->protocol, __ATOMIC_RELAXED);
}

bool is_pap(int protocol) { return protocol == PROTOCOL_PAP || protocol == PROTOCOL_CMGPAP; }

// The values of one request (all local to the call).
struct Exchange {
    int mm7status = MMSIN_MM7_OK;
    int papstatus = MMSIN_PAP_OK;
    // kPapBadMessage doubles as the mark that nothing was created: accepted_reply then gives MM1
    // an empty body and EAIF a 200 instead of a 204.
    int replytype = kPapBadMessage;
    // Acceptance has to be set explicitly: 129 + 1 = 130 differs from kAccepted (128), so a path
    // that leaves this field alone is answered as a refusal.
    int accepted = MMS_RESPSTATUS_UNSPECIFIED + 1;  // 130: not accepted
    int messagetype = -1;
    // Version 2.0 stands until a document names its own, so a reply to an unreadable document
    // still has a version to carry.
    int papmajor = 2;
    int papminor = 0;
    // The strings are copies, since the reply is often written after the record and the entry they
    // came from are freed. An empty one means the field is left out of the MM1 and PAP replies.
    std::string messageid;
    std::string mm1error;
    std::string pushid;
    std::string transactionid;
    std::string mm7version;
};

constexpr int kAccepted = MMS_RESPSTATUS_OK;
constexpr int kNotAccepted = 130;

struct MailDeleter {
    void operator()(mimemail_t *m) const { mimemail_free(m); }
};
using Mail = std::unique_ptr<mimemail_t, MailDeleter>;

const char *header_value(http_request_t *r, const char *name) {
    rfc822_headerfield_t *h = rfc822_findheader(r->headers, name);
    return h != nullptr ? h->value : nullptr;
}

// The request's body made into a MIME entity under its own Content-Type
// line, parsed.  Null when it cannot be parsed.
Mail parse_entity(http_request_t *r, const char *ctname, const char *ctvalue) {
    // The HTTP layer has already split the header from the body, but the boundary that separates
    // the parts stands in the Content-Type line. That line is put back in front, followed by the
    // empty line that ends a MIME header. Part pointers taken from the result belong to the Mail,
    // which must outlive them.
    vbuf_owner text;
    vbuf_append(&text, ctname);
    vbuf_append(&text, ": ");
    vbuf_append(&text, ctvalue);
    vbuf_append(&text, "\r\n\r\n");
    vbuf_appendbuf(&text, &r->data);
    // Ends the last line of the body, which a client may have sent without a line break after the
    // closing boundary.
    vbuf_append(&text, "\r\n");
    Mail mail(mime_parse(vbuf_tostring(&text), vbuf_length(&text), 0, MIME_DEST_NONE, nullptr));
    return mail;
}

// An index past the end gives null, so callers test one pointer instead of a count. A negative
// index is not caught; the callers pass 0 or 1.
mimepart_t *part_at(pbuf_t *parts, int i) {
    return i < pbuf_size(parts) ? static_cast<mimepart_t *>(pbuf_getat(parts, i)) : nullptr;
}

// The sub-parts of a content part become the MMS body of qe; a leaf is a
// body of one part.
void encode_content(mimepart_t *content, QE *qe) {
    if (content->parts != nullptr) {
        mms_encodebody(content->parts, qe);
        return;
    }
    // PBUF_FREE_NONE makes the list borrow the part. The part belongs to the parsed mail, and
    // freeing it with this temporary list would free it twice.
    pbuf_t *one = pbuf_create(1, 1, PBUF_FREE_NONE);
    if (one == nullptr) return;
    pbuf_append(one, content);
    mms_encodebody(one, qe);
    pbuf_free(one);
}

// ---- MM7 ---------------------------------------------------------------------

mms_t *mm7_decode(http_request_t *r, QE *qe, Exchange *x) {
    // Null means there is no usable record, and the reason is in x->mm7status. A record can also
    // come back with a status other than MMSIN_MM7_OK, when the envelope was read but its content
    // is missing; mms_process then answers with that code and submits nothing.
    static const char *const kFn = "mms_decodesoap";
    connectorchild_t *cc = r->cc;
    r->status = HTTP_STATUS_200_OK;
    // A missing SOAPAction is only logged, because nothing below depends on it. A missing
    // Content-Type ends the decode, since the parts cannot be separated without it.
    if (header_value(r, "SOAPAction") == nullptr)
        CCLOG(cc, XLOG_WARNING, "%s: %s Missing SOAPAction: header\n", kFn, cc_nameno(cc));
    rfc822_headerfield_t *ct = rfc822_findheader(r->headers, "Content-Type");
    if (ct == nullptr) {
        CCLOG(cc, XLOG_WARNING, "%s: %s Missing Content-Type: header\n", kFn, cc_nameno(cc));
        x->mm7status = 2004;
        return nullptr;
    }
    Mail mail = parse_entity(r, ct->key, ct->value);
    if (mail == nullptr) {
        CCLOG(cc, XLOG_WARNING, "%s: %s Failed parsing SOAP contents\n", kFn, cc_nameno(cc));
        x->mm7status = 2004;
        return nullptr;
    }
    // The first part of the parsed mail is the posted multipart itself; the envelope and the
    // content are one level further down, in its own parts.
    mimepart_t *multi = part_at(mail->parts, 0);
    if (multi == nullptr) {
        x->mm7status = 2007;
        return nullptr;
    }
    pbuf_t *subs = multi->parts;
    mimepart_t *soap = nullptr;
    // The start parameter names the envelope part. When it is absent or names no part, the first
    // part is taken, as multipart/related prescribes.
    if (multi->related_start != nullptr) soap = mime_findpart(subs, multi->related_start);
    if (soap == nullptr) soap = part_at(subs, 0);
    if (soap == nullptr || soap->body == nullptr) {
        CCLOG(cc, XLOG_WARNING, "%s: %s Can't find start entity %s\n", kFn, cc_nameno(cc), nn(multi->related_start));
        x->mm7status = 2004;
        return nullptr;
    }
    parseinfo_t info{};
    info.qe = qe;
    info.mm7status = MMSIN_MM7_OK;
    info.papstatus = MMSIN_PAP_OK;
    if (mms_parse_xml(vbuf_tostring(soap->body), vbuf_length(soap->body), &info) != 0) {
        x->mm7status = info.mm7status;
        // parseinfo_clear leaves the record alone, as the success path shows by returning it after
        // the clear. A record begun before the parse failed therefore has to be destroyed here.
        mms_destroy(info.mms);
        parseinfo_clear(&info);
        return nullptr;
    }
    x->mm7status = info.mm7status;
    if (info.mm7version != nullptr) x->mm7version = info.mm7version;
    mms_t *mms = info.mms;
    if (mms != nullptr && (info.messagetype == MMS_M_SEND_REQ || info.messagetype == kMm7DeliverReq)) {
        mimepart_t *content = nullptr;
        // A content id is preferred to a content name. The pointer belongs to info, so
        // parseinfo_clear has to wait until the lookup and the log lines below are done.
        const char *name = info.contentid != nullptr ? info.contentid : info.contentname;
        if (name != nullptr) {
            content = mime_findpart(subs, name);
            // A reference that leads back to the envelope counts as not found; otherwise the SOAP
            // document itself would be sent as the message body.
            if (content == soap) content = nullptr;
        } else if (pbuf_size(subs) == 2) {
            // Without a reference the content is clear only when there are exactly two parts: it
            // is the one that is not the envelope. With the envelope at index 1, index 0 is taken;
            // with three parts nothing is chosen and the status becomes 2007.
            content = part_at(subs, part_at(subs, 0) == soap ? 1 : 0);
        }
        if (content != nullptr) {
            encode_content(content, qe);
            CCLOG(cc, XLOG_INFO, "%s: %s Saving transaction id <%s>\n", kFn, cc_nameno(cc), nn(mms->transactionid));
        } else {
            if (name != nullptr) CCLOG(cc, XLOG_WARNING, "%s: %s Can't find mms entity %s\n", kFn, cc_nameno(cc), name);
            else CCLOG(cc, XLOG_WARNING, "%s: %s Didn't find any mms contents\n", kFn, cc_nameno(cc));
            x->mm7status = 2007;
        }
    } else if (mms != nullptr && x->mm7status == MMSIN_MM7_OK) {
        // The document was read but is neither a send nor a deliver request. A code the XML reader
        // has already set is more precise and is kept.
        x->mm7status = 4003;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s Got Transaction ID <%s>, mms version %s at %p, mms->body at %p\n", kFn, cc_nameno(cc),
          mms != nullptr ? nn(mms->transactionid) : "", x->mm7version.c_str(), static_cast<void *>(mms),
          mms != nullptr ? static_cast<void *>(mms->body) : nullptr);
    parseinfo_clear(&info);
    return mms;
}

// ---- PAP ---------------------------------------------------------------------

int mms_bodytype(mimepart_t *part, mms_t *mms) {
    // The result is a message type, one of the kKind values, or -1 for a part that cannot be used.
    // A multipart counts as a send request whatever its parts hold. Content types are compared
    // without regard to case.
    if (part == nullptr || part->content_type == nullptr) return -1;
    const char *t = part->content_type;
    for (const char *m : {"application/vnd.wap.multipart.mixed", "application/vnd.wap.multipart.related",
                          "multipart/mixed", "multipart/related"})
        if (strcasecmp(t, m) == 0) return MMS_M_SEND_REQ;
    if (strcasecmp(t, "application/vnd.wap.mms-message") == 0) {
        // Cleared first, so that the fallback below returns a type only if a textual header of
        // this very part supplied one.
        mms->messagetype = -1;
        for (int i = 0; i < pbuf_size(part->headers); i++) {
            auto *h = static_cast<rfc822_headerfield_t *>(pbuf_getat(part->headers, i));
            if (h != nullptr) mms_decodeheader(h->key, h->value, mms);
        }
        const vbuf_t *b = part->body;
        // A binary PDU opens with the message type field: 0x80 | 12 = 0x8C, then the type octet.
        // The octets 8C 82 thus give 130, a notification. A shorter body, or one that starts
        // otherwise, falls back to the type found in the part's headers.
        if (b != nullptr && vbuf_length(b) >= 2 && static_cast<unsigned char>(vbuf_tostring(b)[0]) == 0x8C)
            return static_cast<unsigned char>(vbuf_tostring(b)[1]);
        return mms->messagetype;
    }
    if (strcasecmp(t, "text/vnd.wap.si") == 0) return kKindSi;
    if (strcasecmp(t, "text/vnd.wap.sl") == 0) return kKindSl;
    // The published label of a provisioning document in XML form, and the
    // one some push initiators send for it.
    for (const char *m : {"application/x-wap-prov.browser-settings", "text/vnd.wap.connectivity-xml",
                          "application/vnd.wap.connectivity-xml"})
        if (strcasecmp(t, m) == 0) return kKindProvisioning;
    return -1;
}

// The WAP push of an SI, SL or provisioning document: MSGTYPE 9 and the
// compiled push as MESSAGE.  0, or -1 when the document cannot be read or
// compiled (nothing is then submitted).
int mms_parse_wap(connectorchild_t *cc, QE *qe, mimepart_t *part, int kind) {
    // pap_decode calls this for the three kKind values only, and mms_bodytype gives those only to
    // a part with a content type, so part->content_type is not null here. Options set before a
    // failure stay on the entry, which mms_process then frees without submitting it.
    static const char *const kFn = "mms_parse_wap";
    wsp_t *wsp = part->body != nullptr ? wsp_parsexml(part->body) : nullptr;
    if (wsp == nullptr) {
        CCLOG(cc, XLOG_WARNING, "%s: %s XML parse failed for this data:\n%s\n", kFn, cc_nameno(cc),
              part->body != nullptr ? vbuf_tostring(part->body) : "");
        return -1;
    }
    // The order of the tests matters: browser settings come first, then SI and SL as everything
    // that is not provisioning, which leaves the connectivity documents for the last branch.
    if (kind == kKindProvisioning && strcasecmp(part->content_type, "application/x-wap-prov.browser-settings") == 0) {
        qe_option_replaceint(qe, ZRP_KEY_DESTPORT, 49999);
        vbuf_init(&wsp->contenttype);
        vbuf_append(&wsp->contenttype, "application/x-wap-prov.browser-settings");
    } else if (kind != kKindProvisioning) {
        // charset=utf-8
        vbuf_appendbyte(&wsp->contenttype_params, 0x81);
        // WSP short form sets the high bit: 0x81 is parameter 1, the charset, and 0xEA is 0x80 |
        // 106, where 106 is the registered number of UTF-8.
        vbuf_appendbyte(&wsp->contenttype_params, 0xEA);
    } else {
        qe_option_replaceint(qe, ZRP_KEY_SOURCEPORT, 2948);
        // Labelled a provisioning document, it is compiled as one whatever
        // its DOCTYPE says, so that it never leaves without the MAC a
        // handset checks.  No PIN is configured here: the push is refused.
        wsp->wellknown_contenttype = WSP_CT_APPL_WAP_WBXML;
        vbuf_init(&wsp->contenttype);
        vbuf_append(&wsp->contenttype, wsp_getcontenttype(WSP_CT_APPL_WAP_WBXML));
    }
    qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, 9);
    // The transaction id of a push is a single octet, so just the low eight bits of the entry's id
    // remain: id 300 gives 44, and so does id 556.
    wsp->transactionid = static_cast<unsigned char>(qe_id_i(qe) & 0xFF);
    vbuf_owner pdu;
    const bool ok = wsp_compile(wsp, &pdu) == 0 && vbuf_length(&pdu) > 0;
    // MESSAGE is written only from a compiled, non-empty push, so a failed document leaves no
    // half-made body behind.
    if (ok) qe_option_replace2(qe, ZRP_KEY_MESSAGE, vbuf_tostring(&pdu), vbuf_length(&pdu));
    else CCLOG(cc, XLOG_WARNING, "%s: %s the push document cannot be compiled\n", kFn, cc_nameno(cc));
    vbuf_freeptr(&pdu);
    wsp_free(wsp);
    return ok ? 0 : -1;
}

// Reads a push or a result notification. The control document is the whole body when the post is
// application/xml, otherwise the first part of a multipart whose second part is the content. Null
// means failure, with the code in x->papstatus; otherwise the record's messagetype decides what
// mms_process does next. doc and content point into the request or the mail and are not owned
// here.
mms_t *pap_decode(http_request_t *r, QE *qe, Exchange *x) {
    static const char *const kFn = "mms_decodepap";
    connectorchild_t *cc = r->cc;
    r->status = HTTP_STATUS_202_ACCEPTED;
    rfc822_headerfield_t *ct = rfc822_findheader(r->headers, "Content-Type");
    if (ct == nullptr) {
        CCLOG(cc, XLOG_WARNING, "%s: %s Missing Content-Type: header\n", kFn, cc_nameno(cc));
        x->papstatus = 2000;
        return nullptr;
    }
    Mail mail;
    const vbuf_t *doc = &r->data;
    mimepart_t *content = nullptr;
    std::string type(ct->value);
    // Parameters and the blanks before them are cut off for the comparison: "application/xml ;
    // charset=utf-8" becomes "application/xml". The full value still goes to parse_entity, which
    // needs the boundary.
    const size_t semi = type.find(';');
    if (semi != std::string::npos) type.resize(semi);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    if (strcasecmp(type.c_str(), "application/xml") != 0) {
        mail = parse_entity(r, ct->key, ct->value);
        if (mail == nullptr) {
            CCLOG(cc, XLOG_WARNING, "%s: %s Failed parsing PAP contents\n", kFn, cc_nameno(cc));
            x->papstatus = 2000;
            return nullptr;
        }
        mimepart_t *multi = part_at(mail->parts, 0);
        if (multi == nullptr) {
            CCLOG(cc, XLOG_WARNING, "%s: %s Can't find any contents at all\n", kFn, cc_nameno(cc));
            x->papstatus = 2000;
            return nullptr;
        }
        mimepart_t *first = part_at(multi->parts, 0);
        if (first == nullptr) {
            CCLOG(cc, XLOG_WARNING, "%s: %s Can't find any sub entities\n", kFn, cc_nameno(cc));
            x->papstatus = 2000;
            return nullptr;
        }
        if (first->content_type == nullptr || strcmp(first->content_type, "application/xml") != 0 ||
            first->body == nullptr) {
            CCLOG(cc, XLOG_WARNING, "%s: %s First part is %s, not application/xml\n", kFn, cc_nameno(cc),
                  nn(first->content_type));
            x->papstatus = 2000;
            return nullptr;
        }
        doc = first->body;
        content = part_at(multi->parts, 1);
    }
    parseinfo_t info{};
    info.qe = qe;
    info.mm7status = MMSIN_MM7_OK;
    info.papstatus = MMSIN_PAP_OK;
    const int prc = mms_parse_xml(vbuf_tostring(doc), vbuf_length(doc), &info);
    // Version and push-id are taken over before the parse result is looked at, so that an error
    // reply can carry them too.
    if (info.papmajor > 0) {
        x->papmajor = info.papmajor;
        x->papminor = info.papminor;
    }
    if (info.pushid != nullptr) x->pushid = info.pushid;
    // Refuses 2.1 and 3.0 but lets 1.x and 2.0 through. The test precedes the one for a failed
    // parse, so a newer document is answered with 3002 even if its contents could not be read.
    if (info.papmajor > 2 || (info.papmajor == 2 && info.papminor > 0)) {
        CCLOG(cc, XLOG_WARNING, "%s: %s got PAP version %d.%d, but we only support 2.0\n", kFn, cc_nameno(cc),
              info.papmajor, info.papminor);
        x->papstatus = 3002;
        mms_destroy(info.mms);
        parseinfo_clear(&info);
        return nullptr;
    }
    if (prc != 0 || info.mms == nullptr) {
        if (prc != 0) {
            CCLOG(cc, XLOG_WARNING, "%s: %s could not parse the PAP XML\n%.*s\n", kFn, cc_nameno(cc), vbuf_length(doc),
                  vbuf_tostring(doc));
            x->papstatus = info.papstatus;
        } else {
            // Documents a push initiator has no business sending here.
            x->papstatus = 3001;
        }
        mms_destroy(info.mms);
        parseinfo_clear(&info);
        return nullptr;
    }
    mms_t *mms = info.mms;
    // The push-id in the record takes precedence over the one the parser noted on its own.
    if (mms->pushid != nullptr) x->pushid = mms->pushid;
    if (info.messagetype == kPapPush && content != nullptr) {
        const int kind = mms_bodytype(content, mms);
        switch (kind) {
        case MMS_M_SEND_REQ:
            mms->transporttype = kPapPush;
            // The content part's own header lines may carry MMS fields as text; they are decoded
            // into the record before the parts become the body.
            for (int i = 0; i < pbuf_size(content->headers); i++) {
                auto *h = static_cast<rfc822_headerfield_t *>(pbuf_getat(content->headers, i));
                if (h != nullptr) mms_decodeheader(h->key, h->value, mms);
            }
            // Set after the loop, because a header line can itself set a message type, and
            // mms_process would then switch on that value instead of the push.
            mms->messagetype = kPapPush;
            encode_content(content, qe);
            CCLOG(cc, XLOG_INFO, "%s: %s saving transaction id <%s>\n", kFn, cc_nameno(cc), nn(mms->transactionid));
            break;
        case MMS_M_NOTIFICATION_IND:
        case MMS_M_DELIVERY_IND:
            CCLOG(cc, XLOG_INFO, "%s: %s got mm1 encoded indication\n", kFn, cc_nameno(cc));
            mms->messagetype = kind;
            // The part already holds a finished binary PDU, so it is stored as MESSAGE unchanged
            // instead of being encoded from parts.
            if (content->body != nullptr)
                qe_option_replace2(qe, ZRP_KEY_MESSAGE, vbuf_tostring(content->body), vbuf_length(content->body));
            break;
        case kKindSl:
        case kKindSi:
        case kKindProvisioning:
            mms->messagetype = kPapPush;
            if (mms_parse_wap(cc, qe, content, kind) != 0) {
                x->papstatus = 2000;
                // A type of -1 matches no case in mms_process, which then frees the entry without
                // submitting it.
                mms->messagetype = -1;
            }
            break;
        default:
            if (kind == -1) {
                x->papstatus = 2000;
                CCLOG(cc, XLOG_WARNING, "%s: %s can't find mms entity\n", kFn, cc_nameno(cc));
            }
            CCLOG(cc, XLOG_WARNING, "%s: %s got unsupported message type %02x\n", kFn, cc_nameno(cc), kind & 0xFF);
            mms->messagetype = kind;
            break;
        }
        // A report address is taken over for MMS contents alone; SI, SL and provisioning pushes
        // get neither option. An empty address counts as none.
        if ((kind == MMS_M_SEND_REQ || kind == MMS_M_NOTIFICATION_IND || kind == MMS_M_DELIVERY_IND) &&
            info.dlrurl != nullptr && info.dlrurl[0] != '\0') {
            qe_option_replaceint(qe, ZRP_KEY_DLR, 1);
            qe_option_replace(qe, ZRP_KEY_DLRADDRESS, info.dlrurl);
        }
    } else if (info.messagetype == kPapPush) {
        mms->messagetype = kPapPush;
    } else if (info.messagetype == kPapResultNotification) {
        mms->messagetype = kPapResultNotification;
    } else {
        x->papstatus = 3001;
        mms_destroy(mms);
        parseinfo_clear(&info);
        return nullptr;
    }
    mms->papmajor = x->papmajor;
    mms->papminor = x->papminor;
    parseinfo_clear(&info);
    return mms;
}

// ---- replies -----------------------------------------------------------------

void set_reason(http_request_t *r, const std::string &text) {
    // Without a text the status line the request already has stays in place.
    if (text.empty()) return;
    // The reason phrase goes on the status line: no line breaks.
    std::string clean;
    for (char c : text) clean.push_back(c == '\r' || c == '\n' ? ' ' : c);
    // The request owns its status line, so the old one is freed before the new allocation replaces
    // it.
    oqa_free(r->statusline);
    r->statusline = xstrdup(clean.c_str());
}

// Builds the binary m-send-conf. The encapsulation fixes the order at the start: message type,
// transaction id, version. The first two octets are 0x8C and 0x81, from field 12 and type 129. The
// sender's transaction id is echoed so that it can match the answer to its request.
void mm1_sendconf(http_request_t *r, const Exchange &x) {
    vbuf_t *v = &r->statustext;
    vbuf_init(v);
    vbuf_appendbyte(v, 0x80 | MMS_FN_MESSAGE_TYPE);
    vbuf_appendbyte(v, 0x80 | (MMS_M_SEND_CONF & 0x7F));
    if (!x.transactionid.empty()) mms_encode_tag(v, MMS_FN_TRANSACTION_ID, x.transactionid.c_str(), -1);
    mms_encode_tag(v, MMS_FN_MMS_VERSION, nullptr, 0);
    mms_encode_tag(v, MMS_FN_RESPONSE_STATUS, nullptr, x.accepted);
    // The two last fields exclude each other: a refusal carries its reason, an acceptance the
    // message id. The length -1 means up to the terminating NUL.
    if (x.accepted != kAccepted && !x.mm1error.empty())
        mms_encode_tag(v, MMS_FN_RESPONSE_TEXT, x.mm1error.c_str(), -1);
    if (x.accepted == kAccepted && !x.messageid.empty())
        mms_encode_tag(v, MMS_FN_MESSAGE_ID, x.messageid.c_str(), -1);
}

void pap_reply(http_request_t *r, const Exchange &x, int code, bool with_id) {
    vbuf_init(&r->statustext);
    // Empty strings become null here, which tells the encoder that there is no push-id or message
    // id to write.
    mms_encodepap_reply(r->cc, &r->statustext, x.replytype, code, x.papmajor, x.papminor,
                        x.pushid.empty() ? nullptr : x.pushid.c_str(),
                        with_id && !x.messageid.empty() ? x.messageid.c_str() : nullptr);
}

// Answers a message that was decoded, whether or not it was then accepted; x.accepted tells the
// two apart. The record may already be freed at this point, so everything comes from x.
void accepted_reply(http_request_t *r, Exchange &x, int protocol) {
    const bool ok = x.accepted == kAccepted;
    switch (protocol) {
    case PROTOCOL_MM1:
        r->status = ok ? HTTP_STATUS_200_OK : HTTP_STATUS_400_BADREQUEST;
        r->response_contenttype = HTTP_CONTENTTYPE_MM1;
        // A notify response creates nothing and is answered with no body.
        if (x.replytype == kPapBadMessage) vbuf_init(&r->statustext);
        else mm1_sendconf(r, x);
        break;
    case PROTOCOL_EAIF:
        // Three outcomes: accepted with a message created gives 204, accepted with nothing created
        // (a notify response) gives 200, and a refusal gives 400.
        r->status = ok && x.replytype != kPapBadMessage ? HTTP_STATUS_204_NOCONTENT
                    : ok                                 ? HTTP_STATUS_200_OK
                                                         : HTTP_STATUS_400_BADREQUEST;
        r->response_contenttype = HTTP_CONTENTTYPE_EAIF;
        vbuf_init(&r->statustext);
        // The reply has an empty body, so the message id travels in a header line of its own.
        if (ok && !x.messageid.empty()) {
            vbuf_append(&r->request_headers, "X-Nokia-Mmsc-message-id: ");
            vbuf_append(&r->request_headers, x.messageid.c_str());
            vbuf_append(&r->request_headers, "\r\n");
        }
        break;
    case PROTOCOL_MM7:
        // The HTTP status is 200 even for a refusal, because the SOAP document carries the outcome
        // in mm7status.
        r->status = HTTP_STATUS_200_OK;
        r->response_contenttype = HTTP_CONTENTTYPE_MM7;
        vbuf_init(&r->statustext);
        mms_encodesoap_submitresp(r->cc, &r->statustext, x.messagetype, x.transactionid.c_str(),
                                  ok && !x.messageid.empty() ? x.messageid.c_str() : nullptr, x.mm7status,
                                  x.mm7version.empty() ? nullptr : x.mm7version.c_str());
        break;
    case PROTOCOL_PAP:
    case PROTOCOL_CMGPAP: {
        r->status = protocol == PROTOCOL_PAP ? HTTP_STATUS_202_ACCEPTED : HTTP_STATUS_200_OK;
        r->response_contenttype = HTTP_CONTENTTYPE_PAP;
        const int code = ok ? MMSIN_PAP_ACCEPTED : x.papstatus;
        // A message id goes out only in the CMGPAP form, and only with an accepting code from 1000
        // to 1999; a refusal such as 2001 never gets one.
        pap_reply(r, x, code, protocol == PROTOCOL_CMGPAP && ok && code >= 1000 && code <= 1999);
        break;
    }
    default: break;
    }
    // EAIF has no body to say why; MM1 says it in the m-send-conf too.
    if (!ok && (protocol == PROTOCOL_MM1 || protocol == PROTOCOL_EAIF)) set_reason(r, x.mm1error);
}

// For requests that gave no message this gateway handles. It relies on the status set by the
// caller: the 401 or 402 of a log-on stays, while MM7, MM1 and EAIF turn any other status into
// 400.
void failure_reply(http_request_t *r, Exchange &x, int protocol) {
    vbuf_init(&r->statustext);
    switch (protocol) {
    case PROTOCOL_MM7:
        // A refused log-on keeps its 401 and challenge.
        if (r->status != HTTP_STATUS_401_UNAUTHORIZED && r->status != HTTP_STATUS_402_PAYMENTREQUIRED)
            r->status = HTTP_STATUS_400_BADREQUEST;
        r->response_contenttype = HTTP_CONTENTTYPE_MM7;
        break;
    case PROTOCOL_PAP:
    case PROTOCOL_CMGPAP:
        // The HTTP status is left as it was, for the document itself names the error: 202 once
        // pap_decode has started, 400 for an empty post, 401 for a refused log-on.
        r->response_contenttype = HTTP_CONTENTTYPE_PAP;
        x.replytype = kPapBadMessage;
        x.messageid.clear();
        pap_reply(r, x, x.papstatus, false);
        break;
    default:
        if (r->status != HTTP_STATUS_401_UNAUTHORIZED && r->status != HTTP_STATUS_402_PAYMENTREQUIRED)
            r->status = HTTP_STATUS_400_BADREQUEST;
        r->response_contenttype = protocol == PROTOCOL_EAIF ? HTTP_CONTENTTYPE_EAIF : HTTP_CONTENTTYPE_MM1;
        break;
    }
    if (r->status != HTTP_STATUS_200_OK) set_reason(r, x.mm1error);
}

// ---- recipients --------------------------------------------------------------

struct Recipient {
    // -1 means the address had no push prefix: it is then formatted as type 7, and the entry keeps
    // the MSGTYPE it has.
    int msgtype = -1;   // 9 for a WAP push recipient
    int addrtype = ZRP_ADDRTYPE_NONE;
    // The address exactly as it was received, with prefix and suffix. It goes into MMSDESTADDR and
    // into the refusal texts, so the sender recognises its own spelling.
    std::string received;
    // Freed by Recipients and not by this struct. push_back copies a Recipient with its bare
    // pointer, so a destructor here would free the buffer twice.
    vbuf_t *formatted = nullptr;
};

struct Recipients {
    std::vector<Recipient> list;
    // What became of the recipients that were not taken, for the reply.
    std::string refused;
    // Collects entries such as "all: no credit" or "+123: not accepted (5)", separated by "; ". A
    // code of 0 means there is none to show.
    void refuse(const std::string &who, const char *why, int code) {
        if (!refused.empty()) refused += "; ";
        refused += who + ": " + why;
        if (code != 0) refused += " (" + std::to_string(code) + ")";
    }
    // Because this frees the buffers, a Recipients object must be passed by reference; a copy
    // would share the pointers and free them again.
    ~Recipients() {
        for (Recipient &r : list) vbuf_destroy(r.formatted);
    }
};

// One address of the MMS made ready for this connector; false when the
// connector's destination rules refuse it.
bool mms_fixdestaddr(connectorchild_t *cc, const char *text, Recipients *out) {
    Recipient rc;
    rc.received = text;
    const char *addr = text;
    // The prefix is matched without regard to case and its eight characters are skipped, so
    // "WAPPUSH=+123" is formatted as +123 for message type 9.
    if (strncasecmp(addr, "wappush=", 8) == 0) {
        rc.msgtype = 9;
        addr += 8;
    }
    int len = 0;
    mms_getaddrtype(addr, &rc.addrtype, &len);
    // Takes only the part of the address before its type suffix; the type itself is kept in
    // rc.addrtype and stored by mms_submitone.
    rc.formatted = vbuf_createbuf2(addr, len);
    if (rc.formatted == nullptr) return false;
    const int rcode = connector_formatdest(cc, rc.formatted, rc.msgtype == -1 ? 7 : rc.msgtype);
    if (rcode != 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s recipient `%s' not accepted (%d)\n", "mms_fixdestaddr", cc_nameno(cc), text,
              rcode);
        // The recipient was not added to the list, so its buffer has no other owner yet.
        vbuf_destroy(rc.formatted);
        out->refuse(text, "address not accepted", rcode);
        return false;
    }
    // From here on the list owns rc.formatted.
    out->list.push_back(rc);
    return true;
}

// The before_receive hook; 0 accepts.
int before_receive(connectorchild_t *cc, QE *qe) {
    // Only the return code counts here. The answer object is ours to free, and its contents are
    // not looked at.
    pluginresponse_t *answer = nullptr;
    const int rc = connector_plugin(cc, PLUGIN_HOOK_BEFORE_RECEIVE, qe, &answer);
    pluginresponse_free(answer);
    return rc;
}

// A copy of qe for one submission; with_id gives it qe's own id.
QE *copy_of(QE *qe, bool with_id) {
    QE *c = qe_duplicate(qe);
    // The sender is told the id of the original entry, so one submitted copy must bear that id or
    // it would match nothing in the queue. The other copies keep what qe_duplicate gave them.
    if (c != nullptr && with_id) {
        c->id_private = qe->id_private;
        memcpy(c->id_s, qe->id_s, sizeof c->id_s);
    }
    return c;
}

// Passes a result notification on as a delivery report, found by the two addresses and the
// push-id. No queue entry is copied for it.
int submit_report(connectorchild_t *cc, QE *qe, mms_t *mms, const char *source, const Recipient &rcpt) {
    dlrinfo_t *info = dlrinfo_create();
    if (info == nullptr) return -1;
    // An unset status is -1 in the record and becomes 0 here.
    info->status = static_cast<zrp_status_t>(mms->status >= 0 ? mms->status : 0);
    if (mms->pushid != nullptr) vbuf_append(&info->keyword, mms->pushid);
    info->cc = cc;
    (void)qe;
    const int rc = dlr_extract_and_send(cc, nn(source), vbuf_tostring(rcpt.formatted), info, nullptr);
    CCLOG(cc, XLOG_INFO, "%s: %s report for %s, push-id %s: %d\n", "mms_submitone", cc_nameno(cc),
          vbuf_tostring(rcpt.formatted), nn(mms->pushid), rc);
    // Nothing matched is the sender's news, not a failure it can mend by
    // sending again; a report that could not be stored is.
    return rc < 0 ? -1 : 0;
}

// Makes one queue entry for one recipient: copy, addresses, plugin, recipient options, hand-over.
// last gives the copy the original's id, so exactly one of the copies bears the id named in the
// reply. A result of -1 makes submit_all stop its loop.
int mms_submitone(connectorchild_t *cc, QE *qe, mms_t *mms, vbuf_t *source, const Recipient &rcpt, bool last,
                  Recipients *out) {
    static const char *const kFn = "mms_submitone";
    throttle_control_cc(cc);
    if (qe_option_getint(qe, ZRP_KEY_MSGTYPE, 1) == ZRP_MSGTYPE_DLR)
        return submit_report(cc, qe, mms, vbuf_tostring(source), rcpt);
    QE *one = copy_of(qe, last);
    if (one == nullptr) return -1;
    CCLOG(cc, XLOG_INFO, "%s: %s Inserting qe with address %.*s and type %d\n", kFn, cc_nameno(cc),
          vbuf_length(rcpt.formatted), vbuf_tostring(rcpt.formatted), rcpt.addrtype);
    // Copies are handed over because the call takes writable buffers, while the same source serves
    // the next recipient too.
    vbuf_owner src;
    vbuf_appendbuf(&src, source);
    vbuf_owner dst;
    vbuf_appendbuf(&dst, rcpt.formatted);
    int rc = connector_setformattedaddresses(cc, one, &src, &dst);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    if (rc != 0) {
        qe_free0(one);
        return -1;
    }
    rc = before_receive(cc, one);
    if (rc != 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s refused by plugin (%d)\n", kFn, cc_nameno(cc), rc);
        qe_free0(one);
        out->refuse(rcpt.received, "refused by plugin", rc);
        return -1;
    }
    // These options are added after the plugin ran, so a before_receive hook sees the entry
    // without them. A push recipient's type 9 then replaces the MSGTYPE the copy inherited.
    qe_option_replace(one, ZRP_KEY_MMSDESTADDR, rcpt.received.c_str());
    if (rcpt.addrtype != ZRP_ADDRTYPE_NONE) qe_option_replaceint(one, ZRP_KEY_DESTADDRTYPE, rcpt.addrtype);
    if (rcpt.msgtype != -1) qe_option_replaceint(one, ZRP_KEY_MSGTYPE, rcpt.msgtype);
    CCLOG(cc, XLOG_INFO, "%s: %s Message has type %d\n", kFn, cc_nameno(cc), qe_option_getint(one, ZRP_KEY_MSGTYPE, 1));
    qeid_t id{};
    // The engine takes the entry over with this call, also when it refuses it; unlike the earlier
    // error paths, no qe_free0 may follow.
    rc = connector_handle_received(cc, one, &id);
    if (rc != 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s recipient %s refused by the gateway (%d)\n", kFn, cc_nameno(cc),
              rcpt.received.c_str(), rc);
        out->refuse(rcpt.received, "not accepted", rc);
    }
    return rc == 0 ? 0 : -1;
}

// Puts all recipients into one entry: the first becomes the destination, each further one an
// EXTRA_DESTADDR option. Three recipients thus give one entry with two such options. The list must
// not be empty; submit_all calls this for two or more. A refusal concerns the whole entry but is
// noted under the first address.
int mms_submit_multi(connectorchild_t *cc, QE *qe, vbuf_t *source, Recipients &rcpts) {
    QE *one = copy_of(qe, true);
    if (one == nullptr) return -1;
    vbuf_owner src;
    vbuf_appendbuf(&src, source);
    vbuf_owner dst;
    vbuf_appendbuf(&dst, rcpts.list.front().formatted);
    int rc = connector_setformattedaddresses(cc, one, &src, &dst);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    if (rc != 0) {
        qe_free0(one);
        return -1;
    }
    for (size_t i = 1; i < rcpts.list.size(); i++)
        qe_option_add2(one, ZRP_KEY_EXTRA_DESTADDR, vbuf_tostring(rcpts.list[i].formatted),
                       vbuf_length(rcpts.list[i].formatted));
    rc = before_receive(cc, one);
    if (rc != 0) {
        qe_free0(one);
        rcpts.refuse(rcpts.list.front().received, "refused by plugin", rc);
        return -1;
    }
    qeid_t id{};
    rc = connector_handle_received(cc, one, &id);
    if (rc != 0) rcpts.refuse(rcpts.list.front().received, "not accepted", rc);
    return rc == 0 ? 0 : -1;
}

// mms_submit; *refused (may be null) gets what became of the recipients
// that were not taken.
int submit_all(connectorchild_t *cc, QE *qe, mms_t *mms, const char *source, std::string *refused) {
    // Everything that can be checked for all recipients together comes before the first hand-over.
    // Once the loop runs, nothing is taken back: if the second of three recipients fails, the
    // first is already with the engine, the third is not tried, and the result is -1.
    static const char *const kFn = "mms_submit";
    if (cc == nullptr || qe == nullptr || mms == nullptr) return -1;
    CCLOG(cc, XLOG_INFO, "%s: %s enter from `%s'\n", kFn, cc_nameno(cc), nn(source));
    Recipients rcpts;
    bool allok = true;
    // The loop goes on after a refused address, so that the reply can name all the bad ones at
    // once.
    for (pbuf_t *list : {mms->to, mms->cc, mms->bcc})
        for (int i = 0; i < pbuf_size(list); i++) {
            const char *a = static_cast<const char *>(pbuf_getat(list, i));
            if (a != nullptr && !mms_fixdestaddr(cc, a, &rcpts)) allok = false;
        }
    const int n = static_cast<int>(rcpts.list.size());
    const bool report = qe_option_getint(qe, ZRP_KEY_MSGTYPE, 1) == ZRP_MSGTYPE_DLR;
    // Testing allok as well keeps this text for a message that named nobody; where every address
    // was refused, the reasons are already listed.
    if (n == 0 && allok) {
        allok = false;
        rcpts.refuse("all", "no recipient", 0);
    }
    // Delivery reports are exempt from the queue limit and, below, from the credit check.
    if (allok && !report && connectors_totalqueuesizeexceeded(cc->connector, nullptr)) {
        CCLOG(cc, XLOG_WARNING, "%s: %s total queue size exceeded\n", kFn, cc_nameno(cc));
        allok = false;
        rcpts.refuse("all", "server busy", 0);
    }
    // Each recipient counts as one PDU, and all are asked for in one call before any is submitted:
    // five recipients need credit for five.
    auto credit = [&](int npdus) {
        return report ? 0 : connector_credit_hooks()->access_checkcredit_for_pdus(cc, npdus, qe);
    };
    vbuf_owner src;
    vbuf_append(&src, nn(source));
    if (!allok) {
        // Nothing is submitted when any recipient is refused.
    } else if (n > 1 && !report && (connector_getflags(cc->connector, 2) & CF2_ALLOW_MULTIPLE_RECIPIENTS) != 0) {
        if (credit(n) != 0) {
            allok = false;
            rcpts.refuse("all", "no credit", 0);
        } else if (mms_submit_multi(cc, qe, &src, rcpts) != 0) {
            allok = false;
        }
    } else if (credit(n) != 0) {
        allok = false;
        rcpts.refuse("all", "no credit", 0);
    } else {
        for (int i = 0; i < n && allok; i++) {
            // A refresh waits for one recipient, not for all of them.
            if (i > 0) connector_pausepoint(cc);
            if (mms_submitone(cc, qe, mms, &src, rcpts.list[static_cast<size_t>(i)], i == n - 1, &rcpts) != 0)
                allok = false;
        }
    }
    vbuf_freeptr(&src);
    if (refused != nullptr) *refused = rcpts.refused;
    CCLOG(cc, XLOG_INFO, "%s: %s exit, allok=%s\n", kFn, cc_nameno(cc), allok ? "yes" : "no");
    return allok ? 0 : -1;
}

// ---- request handling ----------------------------------------------------------

// The submission of a decoded message (send request, notification,
// delivery indication, DeliverReq, push); fills x.accepted and the codes.
void submit_message(http_request_t *r, QE *qe, mms_t *mms, Exchange &x) {
    // Leaves its outcome in x: accepted, the status codes, the message id and the refusal text.
    // Both outcomes return normally; the caller writes the reply and frees qe.
    static const char *const kFn = "mms_process";
    connectorchild_t *cc = r->cc;
    connector_checkvp(cc, qe, qe_option_getint(qe, ZRP_KEY_VP, CONNECTOR_VP_UNSET));
    if (mms->pushid != nullptr) qe_option_replace(qe, ZRP_KEY_MESSAGEIDIN, mms->pushid);
    int type = ZRP_ADDRTYPE_NONE, len = 0;
    const char *from = nn(mms->from);
    // The suffix is taken off the sender's address, leaving its length in len and its kind in
    // type; a known type is stored as an option because the suffix does not survive in source.
    mms_getaddrtype(from, &type, &len);
    if (mms->from != nullptr && type != ZRP_ADDRTYPE_NONE) qe_option_replaceint(qe, ZRP_KEY_SOURCEADDRTYPE, type);
    CCLOG(cc, XLOG_INFO, "%s: %s source %s -> %.*s, type %d\n", kFn, cc_nameno(cc), from, len, from, type);
    vbuf_owner source;
    vbuf_append2(&source, from, len);
    int forced = 0;
    // On this early return the record is not yet attached to the entry, so mms_process still has
    // to free it by itself.
    if (connector_formatsource(cc, &source, ZRP_MSGTYPE_MMS, &forced) != 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s source `%s' not accepted\n", kFn, cc_nameno(cc), from);
        x.mm7status = 2002;
        x.papstatus = 2002;
        x.accepted = kNotAccepted;
        return;
    }
    // Ownership moves here: from now on qe_free0 destroys the record with the entry. mms_process
    // compares qe->mms with mms to see whether this point was reached.
    qe->mms = mms;
    mms->qe = qe;
    // The id is drawn before the submission, because the copies take it from qe and the reply has
    // to name the same one.
    qe_db_getid(qe);
    x.messageid = qe_id_s(qe);
    std::string refused;
    const int rc = submit_all(cc, qe, mms, vbuf_tostring(&source), &refused);
    CCLOG(cc, XLOG_INFO, "%s: %s mms_submit returned %d\n", kFn, cc_nameno(cc), rc);
    vbuf_freeptr(&source);
    if (rc != 0) {
        x.mm7status = 2002;
        x.papstatus = 2001;
        x.accepted = kNotAccepted;
        // The id must not be announced for a refused message, since the sender would take it as a
        // receipt.
        x.messageid.clear();
        // The collected reasons become the response text of an m-send-conf and the reason phrase
        // of MM1 and EAIF replies.
        x.mm1error = refused;
        return;
    }
    x.accepted = kAccepted;
}

}  // namespace

extern "C" {

void mms_process_request(http_request_t *r) {
    if (r == nullptr) return;
    if (r->nmethod != 2) {
        r->status = HTTP_STATUS_400_BADREQUEST;
        return;
    }
    r->status = HTTP_STATUS_200_OK;
    // The return value is not needed here, as status, headers and body of the reply are all left
    // in r.
    mms_process(r);
}

// Returns 0 when the request was taken and -1 otherwise; either way a reply is prepared in r. The
// order is body check, log-on, queue entry, decoding, submission, so an unauthorised request never
// gets an entry. After the entry exists, every return has to free both it and any record.
int mms_process(http_request_t *r) {
    static const char *const kFn = "mms_process";
    connectorchild_t *cc = r->cc;
    const int protocol = protocol_of(cc);
    Exchange x;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter\n", kFn, cc_nameno(cc));
    // Stays in force for a path that sets no status of its own.
    r->status = HTTP_STATUS_400_BADREQUEST;
    if (vbuf_length(&r->data) == 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s no body\n", kFn, cc_nameno(cc));
        x.mm7status = 2004;
        // Malformed, like every other request that cannot be read.
        x.papstatus = 2000;
        failure_reply(r, x, protocol);
        return -1;
    }
    if (cc != nullptr && connector_uses_xauth(cc->connector)) {
        // The credentials come only from the Authorization header, and the
        // message layer never logs them.
        if (http_authorize(cc, r, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s Basic auth failed\n", kFn, cc_nameno(cc));
            // Both are set before failure_reply, which keeps a 401 but would turn another status
            // of an MM7, MM1 or EAIF request into 400.
            r->status = HTTP_STATUS_401_UNAUTHORIZED;
            r->wwwprompt = 1;
            x.mm7status = 2001;
            x.papstatus = 2001;
            failure_reply(r, x, protocol);
            return -1;
        }
    }
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) {
        x.mm7status = 3000;
        x.papstatus = 3000;
        failure_reply(r, x, protocol);
        return -1;
    }
    if (r->remote_host != nullptr) qe_option_replace(qe, ZRP_KEY_REMOTEIP, r->remote_host);
    if (r->remote_port != nullptr) qe_option_replace(qe, ZRP_KEY_REMOTEPORT, r->remote_port);
    mms_t *mms = nullptr;
    if (protocol == PROTOCOL_MM7) {
        mms = mm7_decode(r, qe, &x);
    } else if (is_pap(protocol)) {
        mms = pap_decode(r, qe, &x);
    } else {
        // MM1, EAIF and any protocol not named above post a bare binary PDU.
        int status = 0;
        vbuf_owner text;
        mms = mms_decode(qe, vbuf_tostring(&r->data), vbuf_length(&r->data), &status, &text);
        // Copied out, because the buffer ends with this block and the text is needed later for the
        // reason phrase.
        if (mms == nullptr) x.mm1error = vbuf_tostring(&text);
    }
    if (mms == nullptr) {
        CCLOG(cc, XLOG_WARNING, "%s: %s Could not parse the incoming MMS.\n", kFn, cc_nameno(cc));
        qe_free0(qe);
        failure_reply(r, x, protocol);
        return -1;
    }
    CCLOG(cc, XLOG_INFO, "%s: %s Got message type 0x%02x\n", kFn, cc_nameno(cc), mms->messagetype & 0xFF);
    // Only the back-reference is set, so that mms_pdudump can list the entry's options too. The
    // entry does not own the record yet.
    mms->qe = qe;
    mms_pdudump(cc, mms);
    // These values are copied now, since some of the branches below free the record before they
    // write the reply.
    x.messagetype = mms->messagetype;
    if (mms->pushid != nullptr) x.pushid = mms->pushid;
    if (mms->transactionid != nullptr) x.transactionid = mms->transactionid;
    int rc = -1;
    switch (mms->messagetype) {
    case MMS_M_SEND_REQ:
    case MMS_M_NOTIFICATION_IND:
    case MMS_M_DELIVERY_IND:
    case kMm7DeliverReq:
    case kPapPush:
        x.replytype = kPapPushResponse;
        if (protocol == PROTOCOL_MM7 && x.mm7status != MMSIN_MM7_OK) {
            // The relay is told the request failed (a missing content part,
            // a document we cannot take): it will send again, so nothing
            // may be submitted now.
            x.accepted = kNotAccepted;
            qe_free0(qe);
            mms_destroy(mms);
            accepted_reply(r, x, protocol);
            return -1;
        }
        submit_message(r, qe, mms, x);
        accepted_reply(r, x, protocol);
        // The record went to the entry when it was attached; the entry is
        // ours in every case (the engine has its own copies).
        if (qe->mms != mms) mms_destroy(mms);
        qe_free0(qe);
        return x.accepted == kAccepted ? 0 : -1;
    case kPapResultNotification: {
        // This type makes submit_all treat the message as a report: no queue limit, no credit
        // check, and submit_report in place of a new queue entry.
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
        // The option goes before the record's From. The text is copied into a string because the
        // option it points to is deleted two lines further on.
        std::string source = nn(qe_option_get(qe, ZRP_KEY_SOURCEADDR));
        if (source.empty()) source = nn(mms->from);
        qe_option_delete(qe, ZRP_KEY_SOURCEADDR);
        x.messageid = qe_id_s(qe);
        if (mms_submit(cc, qe, mms, source.c_str()) != 0) x.papstatus = 2001;
        r->status = protocol == PROTOCOL_CMGPAP ? HTTP_STATUS_200_OK : HTTP_STATUS_202_ACCEPTED;
        r->response_contenttype = HTTP_CONTENTTYPE_PAP;
        x.replytype = kPapResultResponse;
        pap_reply(r, x, x.papstatus, false);
        // A notification's record is never attached to the entry, so each is freed once on its
        // own.
        mms_destroy(mms);
        qe_free0(qe);
        return x.papstatus == MMSIN_PAP_OK ? 0 : -1;
    }
    case MMS_M_NOTIFYRESP_IND:
        r->status = HTTP_STATUS_200_OK;
        // Says that nothing was created: MM1 gets 200 with an empty body and EAIF 200 instead of
        // 204.
        x.replytype = kPapBadMessage;
        x.accepted = kAccepted;
        x.messageid.clear();
        accepted_reply(r, x, protocol);
        mms_destroy(mms);
        qe_free0(qe);
        return 0;
    default:
        // A more exact code from mm7_decode is kept; 4003 fills in where the decoder found nothing
        // wrong but the type is not handled.
        if (x.mm7status == MMSIN_MM7_OK) x.mm7status = 4003;
        x.papstatus = 3001;
        break;
    }
    mms_destroy(mms);
    qe_free0(qe);
    failure_reply(r, x, protocol);
    return rc;
}

// For callers that need just success or failure and not the text on the refused recipients.
int mms_submit(connectorchild_t *cc, QE *qe, mms_t *mms, const char *source) {
    return submit_all(cc, qe, mms, source, nullptr);
}

void mms_pdudump(connectorchild_t *cc, mms_t *mms) {
    if (cc == nullptr || mms == nullptr) return;
    // Bit 0x1 sends the line to the text log and bit 0x2 to the database. With neither set the
    // function leaves before building anything.
    const int mask = connector_logpdu(cc);
    if ((mask & 0x3) == 0) return;
    vbuf_owner t;
    auto sep = [&t]() {
        if (vbuf_length(&t) > 0) vbuf_append(&t, " ");
    };
    auto text = [&](const char *name, const char *v) {
        if (v == nullptr) return;
        sep();
        vbuf_append(&t, name);
        vbuf_append(&t, ":");
        vbuf_append(&t, v);
    };
    auto num = [&](const char *name, long v) {
        // -1 is the record's mark for a value that was not set, so such fields do not appear.
        if (v == -1) return;
        sep();
        char b[40];
        // Values above 9 are written in hex, which shows field octets as they stand in the PDU:
        // priority 129 gives PRIORITY:0x81, while a DLR of 1 gives DLR:1.
        if (v > 9) snprintf(b, sizeof b, "%s:0x%lx", name, v);
        else snprintf(b, sizeof b, "%s:%ld", name, v);
        vbuf_append(&t, b);
    };
    num("TYPE", mms->messagetype);
    text("PUSHID", mms->pushid);
    text("TRANSACTIONID", mms->transactionid);
    if (is_pap(protocol_of(cc))) {
        char b[40];
        snprintf(b, sizeof b, " PAPVERSION:%d.%d", mms->papmajor, mms->papminor);
        vbuf_append(&t, b);
    }
    text("FROM", mms->from);
    text("CONTENT-LOCATION", mms->contentlocation);
    text("MESSAGEID", mms->messageid);
    text("EXPIRYDATE", mms->expirydate);
    num("DLR", mms->dlr);
    num("DATE", mms->date);
    num("MESSAGE-CLASS", mms->messageclass);
    num("MESSAGE-SIZE", mms->messagesize);
    num("MESSAGE-TYPE", mms->messagetype);
    num("MMS-VERSION", mms->mmsversion);
    num("PRIORITY", mms->priority);
    num("READ-REPLY", mms->readreply);
    num("REPORT-ALLOWED", mms->reportallowed);
    num("RESP-STATUS", mms->respstatus);
    num("SENDER-VISIBILITY", mms->sendervisibility);
    num("STATUS", mms->status);
    // The options follow the record's fields, because part of what a decoder reads, such as the
    // body, is kept in the entry and not in the record.
    if (mms->qe != nullptr) mms_pdudump_oh(cc, &mms->qe->oh, &t);
    connector_t *c = cc->connector;
    if ((mask & 0x1) != 0)
        xlog_cb3(nullptr, cc, c != nullptr ? c->name : nullptr, connectorchild_rp(cc), XLOG_FAC_PDU | XLOG_INFO,
                 "%s Read %s\n", cc_nameno(cc), vbuf_tostring(&t));
    if ((mask & 0x2) != 0) connector_logpdu_db(cc, 1, -1, -1, "", vbuf_tostring(&t));
}

// Enters the handler in the HTTP server's table, through which the server calls it; this has to
// happen before MMS posts are served.
void mmsin_install(void) { httpserver_handlers()->mms_process_request = mms_process_request; }

}  // extern "C"
