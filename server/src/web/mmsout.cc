/*
 * Takes messages from a connector's queue, posts each one to an MMS relay or push gateway over
 * HTTP, and turns the answer into one outcome code. The loop in mms_serve gets an entry, connects
 * if needed and calls mms_dosend, which rewrites text or mail in the entry as a binary MMS body,
 * builds the request, sends it and passes the reply to read_reply. The conversions change the
 * entry in place, so they must come before the request is built. The code and the connection then
 * go back to the loop, which reports the result to the engine and closes the connection when told
 * to. Instance threads share the connector's protocol field, which is read and written atomically.
 */
#include "web/mmsout.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "base/log.h"
#include "base/protocol.h"
#include "base/url.h"
#include "base/xstr.h"
#include "base/xtime.h"
#include "engine/connectoraddr.h"
#include "engine/connectorconnect.h"
#include "engine/connectorlog.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "engine/connectorreroute.h"
#include "engine/connectorresponse.h"
#include "engine/connectorsession.h"
#include "engine/throttle.h"
#include "model/zrpoption.h"
#include "store/dlr.h"
#include "web/http.h"
#include "web/httpout.h"
#include "web/mm7.h"
#include "web/mms.h"
#include "web/mmsxml.h"
#include "web/wap.h"

namespace {

// Content-Type application/vnd.wap.multipart.mixed as a well-known value.
constexpr char kMixed[] = {static_cast<char>(0x80 | MMS_FN_CONTENT_TYPE), static_cast<char>(0xA3)};

// One file extension, with its leading dot, and the content type it stands for; type_of_extension
// compares from the dot on.
struct Ext {
    const char *ext;
    const char *type;
};
constexpr Ext kExtensions[] = {
    {".html", "text/html"},   {".txt", "text/plain"},          {".gif", "image/gif"},
    {".jpg", "image/jpeg"},   {".jpeg", "image/jpeg"},         {".png", "image/png"},
    {".bmp", "image/vnd.wap.wbmp"}, {".amr", "audio/amr"},     {".3gp", "video/3gp"},
    {".smil", "application/smil"},
};

// Looks up the text from the last dot, ignoring case: "holiday.old.JPG" is searched as ".JPG" and
// gives image/jpeg. Null means no name, no dot or an unknown extension, and the caller then keeps
// the type it has.
const char *type_of_extension(const char *name) {
    if (name == nullptr) return nullptr;
    const char *dot = strrchr(name, '.');
    if (dot == nullptr) return nullptr;
    for (const Ext &e : kExtensions)
        if (strcasecmp(dot, e.ext) == 0) return e.type;
    return nullptr;
}

bool is_octet_stream(const char *type) { return type != nullptr && strcmp(type, "application/octet-stream") == 0; }

// The extension of a made-up name: the subtype of the content type, "txt"
// for plain text or a type that has none.
std::string extension_of(const char *type) {
    // "image/jpeg" gives "jpeg", while "image" and "image/" have no subtype and give "txt".
    if (type == nullptr || strcmp(type, "text/plain") == 0) return "txt";
    const char *slash = strchr(type, '/');
    if (slash == nullptr || slash[1] == 0) return "txt";
    std::string ext(slash + 1);
    // A parameter or a path separator must not end up in the name.
    const size_t cut = ext.find_first_of("; \t/\\");
    if (cut != std::string::npos) ext.resize(cut);
    // The cut can leave nothing, as with "image/;x", and the name still needs an extension.
    return ext.empty() ? "txt" : ext;
}

// Gives a nameless part its made-up name, so that the name written in the
// part and the start parameter of the SMIL part agree.
const char *ensure_name(mimepart_t *part, unsigned *serial) {
    // A part that has a name keeps it and uses up no serial number, so a second call for the same
    // part returns the same name.
    if (part->name != nullptr && part->name[0] != 0) return part->name;
    char name[96];
    // The first nameless JPEG part becomes "part-00000001.jpeg". A very long subtype is truncated
    // to fit the buffer, which still ends in a zero byte.
    snprintf(name, sizeof name, "part-%08x.%s", ++*serial, extension_of(part->content_type).c_str());
    // The old name can be an empty string rather than null, so it is released before the field is
    // overwritten.
    oqa_free(part->name);
    part->name = xstrdup(name);
    return part->name;
}

// Empties out and then fills it with text. A null out is allowed, for callers that don't want the
// value, and a null text just empties it.
void copy_out(vbuf_t *out, const char *text) {
    if (out == nullptr) return;
    vbuf_init(out);
    if (text != nullptr) vbuf_append(out, text);
}

// The connector's protocol; an MM1 connector may turn EAIF on another
// instance thread.
int protocol_of(connector_t *c) { return __atomic_load_n(&c->protocol, __ATOMIC_RELAXED); }

// The request of one message in the connector's dialect.  0, or the
// outcome code of a message that cannot be prepared.
int build_request(connectorchild_t *cc, QE *qe, int protocol, http_request_t *r, const vbuf_t *src,
                  const vbuf_t *dst) {
    connector_t *c = cc->connector;
    switch (protocol) {
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
        mms_encode(&r->data, cc, qe, nullptr, src, dst);
        r->request_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
        return 0;
    case PROTOCOL_MM7: {
        mms_t *mms = mms_createfromqe(qe);
        if (mms == nullptr) return 0;
        // 10 stands for HTTP/1.0 and replaces the 11 set by mms_dosend, which reads this field
        // after the build to decide whether the connection closes.
        r->protocol = 10;
        mms_encodesoap(cc, &r->request_headers, &r->data, mms, qe_option_get(qe, ZRP_KEY_SUBJECT), src, dst);
        return 0;
    }
    case PROTOCOL_PAP:
    case PROTOCOL_CMGPAP: {
        mms_t *mms = mms_createfromqe(qe);
        if (mms == nullptr) return 0;
        // Plain PAP stays on HTTP/1.1 and can reuse its connection; only CMGPAP is put down to
        // 1.0.
        if (protocol == PROTOCOL_CMGPAP) r->protocol = 10;
        mms_encodepap(cc, &r->request_headers, &r->data, mms, c->mimeboundary, src, dst);
        return 0;
    }
    default: return 0;
    }
}

// The outcome of the reply and the peer's id.
int read_reply(connectorchild_t *cc, int protocol, const http_response_t *res, vbuf_t *peerid) {
    static const char *const kFn = "mms_dosend";
    connector_t *c = cc->connector;
    const int http = res->status;
    // The HTTP status is the outcome until a dialect finds a better one, so a reply without a code
    // of its own is judged by HTTP alone where the dialect allows it.
    int outcome = http;
    const bool ok2xx = http >= 200 && http < 300;
    const bool empty = vbuf_length(&res->data) == 0;
    // An MM1 reply with a body is read as binary MMS. One without a body goes on to the header
    // check below, since that is how an EAIF relay can show itself.
    if (protocol == PROTOCOL_MM1 && !empty) {
        if (!ok2xx) return outcome;
        int status = 0;
        vbuf_owner text;
        mms_t *m = mms_decode(nullptr, res->data.ptr, vbuf_length(&res->data), &status, &text);
        if (m == nullptr) {
            // The parse error is negated, which keeps it apart from the positive HTTP codes.
            outcome = -status;
            CCLOG(cc, XLOG_WARNING, "%s: %s got MMS parse error %d: %s\n", kFn, cc_nameno(cc), status,
                  vbuf_tostring(&text));
        } else {
            CCLOG(cc, XLOG_INFO, "%s: %s got mms type %d, respstatus %d\n", kFn, cc_nameno(cc), m->messagetype,
                  m->respstatus);
            // Just an m-send-conf carries a response status; another message type leaves the HTTP
            // status as the outcome. A response status of 128 becomes -128, which is accepted, and
            // 130 becomes -130, which is not.
            if (m->messagetype == MMS_M_SEND_CONF) {
                outcome = -m->respstatus;
                if (m->respstatus != MMS_RESPSTATUS_OK && m->resptext != nullptr)
                    CCLOG(cc, XLOG_INFO, "%s: %s MMS Response: %s\n", kFn, cc_nameno(cc), m->resptext);
            }
            if (m->messageid != nullptr) copy_out(peerid, m->messageid);
            mms_destroy(m);
        }
        return outcome;
    }
    if (protocol == PROTOCOL_MM1 || protocol == PROTOCOL_EAIF) {
        const rfc822_headerfield_t *h = rfc822_findheaderornull(res->headers, "X-Nokia-Mmsc-message-id");
        if (h != nullptr) {
            copy_out(peerid, h->value);
            // An MM1 connector that meets this header is talking to an EAIF relay. The switch is
            // made on the connector, so every instance uses EAIF from its next message on, while
            // the current exchange keeps the protocol it began with.
            if (protocol == PROTOCOL_MM1) {
                __atomic_store_n(&c->protocol, PROTOCOL_EAIF, __ATOMIC_RELAXED);
                CCLOG(cc, XLOG_WARNING, "%s: %s Got X-Nokia-Mmsc-message-id header, switching to protocol EAIF.\n",
                      kFn, cc_nameno(cc));
                // The relay has given the message an id, so it counts as accepted whatever the
                // HTTP status was. A connector already on EAIF keeps the HTTP status instead.
                outcome = -128;
            }
        }
        return outcome;
    }
    if (protocol == PROTOCOL_MM7) {
        // SOAP faults arrive with HTTP 500, so the bodies of 5xx replies are read too. The decoder
        // always sets outcome, so a 200 that carries a proxy's HTML page ends as 2007 and not as
        // accepted. Statuses such as 404 stand as they are.
        if (ok2xx || (http >= 500 && http < 600)) {
            vbuf_owner text;
            mms_decodesoapreply(res->data.ptr, vbuf_length(&res->data), &outcome, peerid, &text);
            if (vbuf_length(&text) > 0)
                CCLOG(cc, XLOG_INFO, "%s: %s StatusText: %s\n", kFn, cc_nameno(cc), vbuf_tostring(&text));
        }
        return outcome;
    }
    // PAP and CMGPAP: only a 2xx body is decoded, and its PAP code then replaces the HTTP status,
    // 2000 when there is none.
    if (ok2xx) mms_decodepapreply(res->data.ptr, vbuf_length(&res->data), &outcome, peerid);
    return outcome;
}

}  // namespace

extern "C" {

// Builds one line from the addresses and the HEADER options and writes it where the mask says: bit
// 0x1 to the log, bit 0x2 through connector_logpdu_db. With neither bit set it returns before
// doing any work.
void mms_pdudump_out(connectorchild_t *cc, QE *qe, const char *source, const char *destination) {
    if (cc == nullptr || qe == nullptr) return;
    const int mask = connector_logpdu(cc);
    if ((mask & 0x3) == 0) return;
    vbuf_owner text;
    if (source != nullptr && source[0] != 0) {
        vbuf_append(&text, "SOURCEADDR:");
        vbuf_append(&text, source);
    }
    if (destination != nullptr && destination[0] != 0) {
        if (vbuf_length(&text) > 0) vbuf_append(&text, " ");
        vbuf_append(&text, "DESTADDR:");
        vbuf_append(&text, destination);
    }
    mms_pdudump_oh(cc, &qe->oh, &text);
    connector_t *c = cc->connector;
    if ((mask & 0x1) != 0)
        xlog_cb3(nullptr, cc, c != nullptr ? c->name : nullptr, connectorchild_rp(cc), XLOG_FAC_PDU | XLOG_INFO,
                 "%s Write %s\n", cc_nameno(cc), vbuf_tostring(&text));
    if ((mask & 0x2) != 0) connector_logpdu_db(cc, 0, -1, -1, "", vbuf_tostring(&text));
}

int mms_dosend(connectorchild_t *cc, QE *qe, url_t *url, int *forceclose, int *status) {
    static const char *const kFn = "mms_dosend";
    if (status != nullptr) *status = 0;
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr) return -1;
    connector_t *c = cc->connector;
    // Read once, so that the request and its reply are handled in the same dialect even if another
    // instance switches the connector to EAIF in between.
    const int protocol = protocol_of(c);
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    // The common exit: it reports the outcome and releases both address buffers. Every return
    // below must go through it, or the buffers leak and *status stays 0.
    auto done = [&](int rc, int outcome) {
        if (status != nullptr) *status = outcome;
        vbuf_freeptr(&src);
        vbuf_freeptr(&dst);
        return rc;
    };
    // Nothing has been sent at this point, so *forceclose is left as the caller set it. The same
    // holds for the other exits before the send.
    if (const int rc = connector_getaddresses(cc, qe, &src, &dst); rc != 0) return done(-1, rc);
    if (protocol == PROTOCOL_PAP || protocol == PROTOCOL_CMGPAP) {
        // A push may name the terminal apart from the routing address.
        if (const char *mmsdest = qe_option_get(qe, ZRP_KEY_MMSDESTADDR); mmsdest != nullptr && mmsdest[0] != 0) {
            vbuf_init(&dst);
            vbuf_append(&dst, mmsdest);
        }
    }
    const int msgtype = qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL);
    CCLOG(cc, XLOG_INFO, "%s: %s found message type %d\n", kFn, cc_nameno(cc), msgtype);
    // A report carries no text, so MESSAGE is dropped. Mail and plain text are converted and get
    // MSGTYPE MMS, so a second pass over the same entry does not convert it again. An entry that
    // is already MMS goes through unchanged.
    if (msgtype == ZRP_MSGTYPE_DLR) {
        qe_option_delete(qe, ZRP_KEY_MESSAGE);
    } else if (msgtype == ZRP_MSGTYPE_EMAIL) {
        if (mms_convertfrom_email(cc, qe) == 0) return done(-1, 0);
    } else if (msgtype == ZRP_MSGTYPE_NORMAL) {
        mms_convertfrom_normal(qe);
    }
    mms_pdudump_out(cc, qe, vbuf_tostring(&src), vbuf_tostring(&dst));
    http_request_t *r = http_request_create();
    if (r == nullptr) return done(-1, 0);
    r->cc = cc;
    r->protocol = 11;
    r->nmethod = 2;
    build_request(cc, qe, protocol, r, &src, &dst);
    http_request_add_qe_headers(r, qe);
    http_request_set_url(r, url, c);
    // A report posted to its submitter's URL carries none of our account.
    if (url != nullptr) {
        if (vbuf_length(&url->username) > 0) http_genauth_basic(r, nullptr, url);
    } else if (connector_uses_xauth(c)) {
        http_genauth_basic(r, c, nullptr);
    }
    CCLOG(cc, XLOG_INFO, "%s: %s sending %d bytes to host %s path %s\n", kFn, cc_nameno(cc), vbuf_length(&r->data),
          vbuf_tostring(&r->host), vbuf_tostring(&r->url));
    // Decided after build_request, because the dialect may have changed r->protocol. A report's
    // own URL also closes, since the next message goes elsewhere.
    int close = r->protocol == 10 || url != nullptr ? 1 : 0;
    const int sent = http_send_request(r, cc->FD, close, nullptr);
    http_request_free(r);
    if (sent != 0) {
        if (forceclose != nullptr) *forceclose = 1;
        // A positive error from the sender becomes -1, so that it can't be taken for an HTTP or
        // MM7 code.
        return done(-1, sent < 0 ? sent : -1);
    }
    // One deadline covers all reads of the loop, so a peer that keeps sending interim 100 replies
    // can't stretch the wait.
    deadline_t d;
    deadline_init(25000, &d);
    http_response_t *res = nullptr;
    for (;;) {
        res = http_read_reqresponse(cc, cc->FD, &d, nullptr);
        if (res == nullptr || res->status != 100) break;
        http_response_destroy(res);
    }
    if (res == nullptr) {
        // An answer that arrives late would otherwise be read as the reply to the next message on
        // this connection.
        if (forceclose != nullptr) *forceclose = 1;
        return done(-1, -1);
    }
    CCLOG(cc, XLOG_INFO, "%s: %s got response status %d\n", kFn, cc_nameno(cc), res->status);
    if (res->forceclose) close = 1;
    int outcome = res->status;
    vbuf_owner peerid;
    // A negative status is a failed read and not an HTTP answer, so there is no document to decode
    // and the connection is not used again.
    if (res->status < 0) close = 1;
    else outcome = read_reply(cc, protocol, res, &peerid);
    if (protocol == PROTOCOL_CMGPAP) close = 1;
    http_response_destroy(res);
    // Done whenever the peer gave an id, also when the outcome is a refusal. The id is stored in
    // the entry before dlr_update gets the entry.
    if (vbuf_length(&peerid) > 0) {
        qe_option_replace(qe, ZRP_KEY_SMSCID, vbuf_tostring(&peerid));
        dlr_update(cc, qe, vbuf_tostring(&peerid));
    }
    vbuf_freeptr(&peerid);
    if (forceclose != nullptr) *forceclose = close;
    return done(mms_outcome_accepted(outcome) ? 0 : -1, outcome);
}

// HTTP, MM7, PAP and negated MM1 codes meet in this one list. Other 2xx statuses, such as 201 or
// 206, do not count as accepted.
int mms_outcome_accepted(int code) {
    switch (code) {
    case 200:
    case 202:
    case 204:
    case 1000:
    case 1001:
    case -128: return 1;
    default: return 0;
    }
}

int mms_decodesoapreply(const char *body, int len, int *status, vbuf_t *messageid, vbuf_t *statustext) {
    copy_out(messageid, nullptr);
    copy_out(statustext, nullptr);
    parseinfo_t info{};
    // Not a PAP reply: the PAP code is not wanted here.
    info.papstatus = 1000;
    // Stays -1 unless the parser sets a code, which is how a document without a Status is told
    // from a real reply.
    info.mm7status = -1;
    const int r = mms_parse_xml(body, len, &info);
    // A document that parsed but held no Status (another root, an HTML
    // page from a proxy) is no MM7 reply at all.
    int code = info.mm7status;
    // A code set by the parser before it failed is kept; only a missing one becomes 2007.
    if (r != 0 && code < 0) code = 2007;
    if (code < 0) code = 2007;
    if (status != nullptr) *status = code;
    // Copied before parseinfo_clear, which frees these strings.
    copy_out(messageid, info.messageid);
    copy_out(statustext, info.statustext);
    // A SOAP body without a known element parses with code 4003 and so counts as read, though not
    // as accepted.
    const bool read = r == 0 && info.mm7status >= 0;
    parseinfo_clear(&info);
    return read ? 0 : -1;
}

int mms_decodepapreply(const char *body, int len, int *status, vbuf_t *messageid) {
    copy_out(messageid, nullptr);
    parseinfo_t info{};
    // This start value also tells mms_parse_xml that a PAP code is required, so it fails a
    // document that holds none.
    info.papstatus = PAP_STATUS_NONE;
    const int r = mms_parse_xml(body, len, &info);
    int code = info.papstatus;
    if (r != 0 || code == PAP_STATUS_NONE) code = 2000;
    if (status != nullptr) *status = code;
    // For code 1001 with push-id "a1" and message-id "b2" the caller gets "a1"; for code 2000 it
    // gets nothing, so a refused push leaves no id to match reports against.
    if (r == 0 && code >= 1000 && code <= 1999) {
        const char *id = info.pushid != nullptr && info.pushid[0] != 0 ? info.pushid : info.messageid;
        copy_out(messageid, id);
    }
    parseinfo_clear(&info);
    return r == 0 ? 0 : -1;
}

int mms_convertfrom_normal(QE *qe) {
    if (qe == nullptr) return 0;
    int len = 0;
    const char *text = qe_get_message(qe, &len, nullptr);
    vbuf_owner body;
    // The number of parts comes first in a multipart body, and here it is one. Without text the
    // part is still written, with length 0.
    wap_encode_uintvar_integer(&body, 1);
    mms_append_part(&body, text, text != nullptr ? len : 0, "text.txt", "text/plain");
    qe_option_add2(qe, ZRP_KEY_HEADER, kMixed, static_cast<int>(sizeof kMixed));
    vbuf_owner tid;
    // The entry's own id serves as the transaction id.
    mms_encode_tag(&tid, MMS_FN_TRANSACTION_ID, qe_id_s(qe), -1);
    // These values are binary, so their length is passed along rather than found from a zero byte.
    qe_option_add2(qe, ZRP_KEY_HEADER, tid.ptr, static_cast<int>(tid.len));
    vbuf_freeptr(&tid);
    qe_option_replace2(qe, ZRP_KEY_MESSAGE, body.ptr, static_cast<int>(body.len));
    vbuf_freeptr(&body);
    qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_MMS);
    return 1;
}

int mms_convertfrom_email(connectorchild_t *cc, QE *qe) {
    if (qe == nullptr) return 0;
    int len = 0;
    const char *msg = qe_get_message(qe, &len, nullptr);
    mimemail_t *mail = msg != nullptr ? mime_parse(msg, len, 0, MIME_DEST_LATIN1, nullptr) : nullptr;
    if (mail == nullptr) {
        CCLOG(cc, XLOG_WARNING, "%s: %s mail of %s cannot be parsed\n", "mms_convertfrom_email", cc_nameno(cc),
              qe_id_s(qe));
        return 0;
    }
    // The mail's addresses may carry their MMS type ("/TYPE=PLMN"): the
    // entry keeps the bare address and the type apart, as an MMS has them.
    mms_fixaddresstypes(cc, qe);
    mms_encodebody(mail->parts, qe);
    mimemail_free(mail);
    qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_MMS);
    return 1;
}

void appendmmspart(vbuf_t *body, mimepart_t *part, int *count, unsigned *serial) {
    if (body == nullptr || part == nullptr) return;
    // A container writes nothing itself, just its leaves, so nested multiparts end up as one flat
    // list of parts.
    if (part->parts != nullptr) {
        const bool alternative =
            part->content_type != nullptr && strcasecmp(part->content_type, "multipart/alternative") == 0;
        for (int i = 0; i < pbuf_size(part->parts); i++) {
            auto *sub = static_cast<mimepart_t *>(pbuf_getat(part->parts, i));
            if (sub == nullptr) continue;
            appendmmspart(body, sub, count, serial);
            // Of the alternatives, the first is the one meant to be shown.
            if (alternative) break;
        }
        return;
    }
    // An empty leaf is neither written nor counted. The count must match the parts written,
    // because it is stored in front of them.
    if (part->body == nullptr || part->body->len == 0) return;
    const char *name = ensure_name(part, serial);
    const char *type = part->content_type;
    // An octet-stream named "a.png" is sent as image/png; with an unknown extension it stays
    // octet-stream. A part with neither a type nor a known extension is sent as text/plain.
    if (type == nullptr || is_octet_stream(type)) {
        if (const char *guess = type_of_extension(name)) type = guess;
    }
    if (type == nullptr) type = "text/plain";
    mms_append_part(body, part->body->ptr, static_cast<int>(part->body->len), name, type);
    ++*count;
}

void mms_encodebody(pbuf_t *parts, QE *qe) {
    if (qe == nullptr) return;
    unsigned serial = 0;
    // The SMIL part gets its name before the Content-Type field is built, because the field refers
    // to the part by that name. A made-up name takes serial 1, and the next nameless part gets 2.
    mimepart_t *smil = mime_findsmil(parts);
    const char *start = smil != nullptr ? ensure_name(smil, &serial) : nullptr;
    vbuf_owner field;
    if (smil != nullptr) mms_append_contenttype(&field, "application/vnd.wap.multipart.related", "application/smil", start);
    else mms_append_contenttype(&field, "application/vnd.wap.multipart.mixed", nullptr, nullptr);
    qe_option_add2(qe, ZRP_KEY_HEADER, field.ptr, static_cast<int>(field.len));
    vbuf_freeptr(&field);

    // The parts go into a buffer of their own, since their count is known only after the walk but
    // has to be written before them.
    vbuf_owner partsbuf;
    int count = 0;
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto *p = static_cast<mimepart_t *>(pbuf_getat(parts, i));
        if (p != nullptr) appendmmspart(&partsbuf, p, &count, &serial);
    }
    xlog(XLOG_DEBUG, "%s: %d parts at %p, smil=%s\n", "mms_encodebody", count, static_cast<void *>(parts),
         start != nullptr ? start : "<none>");
    vbuf_owner body;
    wap_encode_uintvar_integer(&body, static_cast<uint32_t>(count));
    vbuf_appendbuf(&body, &partsbuf);
    qe_option_replace2(qe, ZRP_KEY_MESSAGE, body.ptr, static_cast<int>(body.len));
}

int mms_serve(connectorthread_t *ct) {
    static const char *const kFn = "mms_serve";
    if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    for (;;) {
        int brk = 0, cont = 0;
        ct_update_for_outgoing(ct, &brk, &cont);
        if (brk != 0) break;
        if (cont != 0) continue;
        QE *qe = ct_getqeorwait(ct, QMATCH_WAIT, nullptr);
        if (qe == nullptr) continue;
        const int msgtype = qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL);
        // Other message types can't be written as MMS. The entry is handed to the engine here and
        // not touched again.
        if (msgtype != ZRP_MSGTYPE_NORMAL && msgtype != ZRP_MSGTYPE_DLR && msgtype != ZRP_MSGTYPE_EMAIL &&
            msgtype != ZRP_MSGTYPE_MMS) {
            connector_retry_or_terminate(cc, qe, ZRP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, 501,
                                         "Invalid message type for outgoing MMS");
            continue;
        }
        // Only a delivery report goes to the address its submitter named,
        // over a connection of its own.
        if (qe->url == nullptr && msgtype == ZRP_MSGTYPE_DLR) {
            if (const char *to = qe_option_get(qe, ZRP_KEY_DLRADDRESS); to != nullptr && to[0] != 0)
                qe->url = url_create(to);
        }
        // An open connection leads to the connector's own relay, so it is dropped before sending
        // to a report's URL.
        if (qe->url != nullptr && connector_isconnected(cc)) connector_disconnect(cc);
        if (!connector_isconnected(cc)) {
            {
                // While connecting, the entry is visible to the engine as the current one, so that
                // failure handling can take it. Both this and the check afterwards need the queue
                // lock.
                mutex_hold h(cc->queuelock);
                cc->qe = qe;
            }
            const int rc = connector_connectqe(ct, qe);
            bool still = false;
            {
                mutex_hold h(cc->queuelock);
                still = cc->qe == qe;
            }
            if (rc != 0) {
                // The engine's failure handling has put the message back;
                // a failure it did not report leaves it to us.
                if (still) connector_clearcurrent(cc, nullptr);
                continue;
            }
            if (still) connector_clearcurrent(cc, qe);
        }
        if (cc_getstate(cc) != OQATHREADSTATE_BOUND) cc_setstate(cc, OQATHREADSTATE_BOUND);
        throttle_control(c->throttle, THROTTLETYPE_SEND, c->name);
        // When the plugin step returns nonzero the message is not sent, and the loop moves on
        // without using the entry again.
        if (connector_plugin_before_send2(cc, qe) != 0) continue;
        const int operation = qe_option_getint(qe, ZRP_KEY_SMSCOP, c->smscop);
        int close = 0, status = 0;
        const int rc = mms_dosend(cc, qe, qe->url, &close, &status);
        CCLOG(cc, XLOG_INFO, "%s: %s status %s, statuscode=%d\n", kFn, cc_nameno(cc), rc == 0 ? "ok" : "failed",
              status);
        if (rc == 0) {
            connector_readok(cc);
            connector_after_send(ct, qe, operation, 0, nullptr, CONNECTOR_EVENTFLAG_SENT);
        } else {
            // A message that could not be prepared still must not read as sent.
            connector_after_send(ct, qe, operation, status != 0 ? status : 5, nullptr, 0);
        }
        // From here on just the connection and the thread are used, since connector_after_send has
        // been given the entry.
        cc_setlastop(cc, ct->now.tv_sec);
        if (close && connector_isconnected(cc)) connector_disconnect(cc);
        if (c->msgdelay > 0) xpause(c->msgdelay);
    }
    CCLOG(cc, XLOG_INFO, "%s: %s exit\n", kFn, cc_nameno(cc));
    // Only a bound instance is set to idle; another state set in the meantime is kept.
    if (cc_getstate(cc) == OQATHREADSTATE_BOUND) cc_setstate(cc, OQATHREADSTATE_IDLE);
    return 0;
}

void mmsout_install(void) { connector_protocol_hooks()->mms_serve = mms_serve; }

}  // extern "C"
