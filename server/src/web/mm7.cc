/*
 * Builds the XML and MIME text for MM7 (SOAP) and PAP traffic (submissions, replies and delivery
 * reports) and reads single MMS header lines back into an mms_t. An encoder writes its control XML
 * into a local buffer, wraps it as one leaf and, for an MMS, adds a second part that borrows the
 * message's own parts; encode_multipart then runs the MIME writer over this temporary tree. The
 * MMS keeps ownership of its parts throughout, so the tree is taken apart in a fixed way
 * afterwards. Values from messages and connectors pass through mm7_append_xml before they enter
 * the XML. The only data shared between calls are constant tables.
 */
#include "web/mm7.h"

#include <openssl/rand.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/protocol.h"
#include "base/xtime.h"
#include "engine/connector.h"
#include "engine/connectoraddr.h"
#include "engine/connectordlr.h"
#include "engine/connectortext.h"
#include "web/mime.h"
#include "web/rfc822.h"

namespace {

// Null both for a null cc and for a child without a connector, so the predicates below answer
// false and the encoders fall back to their defaults when no connector is involved.
connector_t *conn(connectorchild_t *cc) { return cc != nullptr ? cc->connector : nullptr; }
// Picks out subprotocol 3 of MM7, for which mms_encodesoap writes TransactionID without a
// namespace prefix and leaves out the empty Cc and Bcc elements.
bool is_tmobile(connectorchild_t *cc) {
    connector_t *c = conn(cc);
    return c != nullptr && c->protocol == PROTOCOL_MM7 && c->subprotocol == 3;
}
// Decides two things in PAP output: the content type of an MMS without SMIL, and whether a
// successful reply carries a message-id attribute.
bool is_cmgpap(connectorchild_t *cc) {
    connector_t *c = conn(cc);
    return c != nullptr && c->protocol == PROTOCOL_CMGPAP;
}
// When this flag is set, both the SOAP and the PAP encoder leave the requested delivery time out
// of the message.
bool usedeltime(connectorchild_t *cc) {
    connector_t *c = conn(cc);
    return c != nullptr && (connector_getflags(c, 0) & CF0_USEDELTIME) != 0;
}
bool has_text(const char *s) { return s != nullptr && *s != 0; }
bool has_crlf(const char *s) { return s != nullptr && strpbrk(s, "\r\n") != nullptr; }

// Length of the valid UTF-8 sequence at p (n bytes left), 0 when invalid.
int utf8_len(const unsigned char *p, size_t n) {
    // Reads p[0] before looking at n, so the caller must have at least one byte left. C0, C1 and
    // F5 to FF are refused at once because no valid sequence starts with them.
    const unsigned c = p[0];
    int len;
    unsigned cp;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return 0;
    if (n < static_cast<size_t>(len)) return 0;
    for (int i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF, which the lead byte alone does
    // not rule out. E0 80 80, for example, decodes to 0, which is below 0x800, so it counts as
    // invalid.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}

void append_line(vbuf_t *v, const char *s) {
    vbuf_append(v, s);
    vbuf_appendbyte(v, '\n');
}

// Escapes only the value. The element name is written as it stands and must therefore be a valid
// XML name.
void append_element(vbuf_t *v, const char *indent, const char *name, const char *value) {
    vbuf_append(v, indent);
    vbuf_appendbyte(v, '<');
    vbuf_append(v, name);
    vbuf_appendbyte(v, '>');
    mm7_append_xml(v, value, -1);
    vbuf_append(v, "</");
    vbuf_append(v, name);
    vbuf_append(v, ">\n");
}

// A negative len means that value is null-terminated. Buffers with a counted length have to pass
// it, as the push address does.
void append_attr(vbuf_t *v, const char *name, const char *value, int len = -1) {
    vbuf_appendbyte(v, ' ');
    vbuf_append(v, name);
    vbuf_append(v, "=\"");
    mm7_append_xml(v, value, len);
    vbuf_appendbyte(v, '"');
}

// Expiry below 20 days as an XML Schema duration.
void append_duration(vbuf_t *v, int secs) {
    // Zero fields are left out, and the T appears only when a time field follows: 90061 seconds
    // become P1DT1H1M1S, 86400 become P1D and 3600 become PT1H. Zero would leave a bare P, so the
    // caller passes positive values only.
    const int d = secs / 86400, h = secs / 3600 % 24, m = secs / 60 % 60, s = secs % 60;
    vbuf_appendbyte(v, 'P');
    if (d > 0) {
        vbuf_appendint(v, d);
        vbuf_appendbyte(v, 'D');
    }
    if (h > 0 || m > 0 || s > 0) vbuf_appendbyte(v, 'T');
    if (h > 0) vbuf_appendint(v, h), vbuf_appendbyte(v, 'H');
    if (m > 0) vbuf_appendint(v, m), vbuf_appendbyte(v, 'M');
    if (s > 0) vbuf_appendint(v, s), vbuf_appendbyte(v, 'S');
}

// Indexed by message class minus 128, so the order is fixed: 128 is the first entry and 131 the
// last.
const char *const kClassNames[] = {"personal", "advertisment", "informational", "auto"};

// A sub-part list that borrows the MMS's parts.
pbuf_t *borrow_parts(const mimepart_t *body) {
    // PBUF_FREE_NONE does two jobs: freeing this list leaves the parts alive for the MMS, and
    // free_wrapper recognises a borrowed list by it. A null body gives an empty list, and null
    // entries are skipped.
    pbuf_t *p = pbuf_create(4, 0, PBUF_FREE_NONE);
    if (body != nullptr)
        for (int i = 0; i < pbuf_size(body->parts); i++)
            if (void *e = pbuf_getat(body->parts, i)) pbuf_append(p, e);
    return p;
}

// Releases a temporary part without touching the sub-parts it merely refers to. The list is freed
// and cleared first, so that mimemail_freepart finds no children to release; otherwise parts that
// still belong to the MMS could be freed with the wrapper.
void free_wrapper(mimepart_t *p) {
    if (p == nullptr) return;
    if (p->parts != nullptr && p->parts->func_free == PBUF_FREE_NONE) {
        pbuf_free(p->parts);
        p->parts = nullptr;
    }
    mimemail_freepart(p);
}

void add_header(mimepart_t *part, const char *key, const char *value) {
    // A CR or LF inside a value would begin a new header line in the output, so such a header is
    // dropped whole rather than cut. A null value, such as a missing subject, also means no
    // header.
    if (value == nullptr || has_crlf(value) || has_crlf(key)) return;
    rfc822_addfield(&part->headers, key, value);
}

// Runs the MIME writer from the root: header text goes to headers, the rest to body. A given
// boundary is used as it is; null asks mms_set_boundary for one. The buffer b is referenced by
// info, so it may be released only after mime_encodepart has returned.
void encode_multipart(connectorchild_t *cc, vbuf_t *headers, vbuf_t *body, mimepart_t *outer, const char *boundary) {
    vbuf_t b;
    vbuf_init0(&b);
    if (boundary != nullptr) vbuf_append(&b, boundary);
    else mms_set_boundary(cc, &b);
    mimeinfo_t info{};
    info.level = 0;
    info.headers = headers;
    info.vbuf = body;
    info.boundary = &b;
    info.cc = cc;
    mime_encodepart(outer, &info);
    vbuf_freeptr(&b);
}

mimepart_t *leaf(const char *type, const char *id, const vbuf_t *content) {
    mimepart_t *p = mimepart_create(type, id, nullptr);
    // An empty buffer may have no storage at all, so its null pointer is replaced by an empty
    // string and the leaf still gets a body.
    p->body = vbuf_createbuf2(content->ptr != nullptr ? content->ptr : "", static_cast<int>(content->len));
    return p;
}

// Turns a binary body into parts the first time they are needed. It does nothing once the list has
// entries, so encoders can call it freely, but they must do so before looking for SMIL or
// borrowing parts, or both would see an empty list.
void ensure_parsed(mms_t *mms) {
    if (mms != nullptr && mms->body != nullptr && pbuf_size(mms->body->parts) == 0 && mms->body->body != nullptr)
        mms_parse_binarybody(mms);
}

// Leaves the pap element open; each caller has to write the closing tag itself.
void pap_append_versioninfo(vbuf_t *v) {
    append_line(v, "<?xml version=\"1.0\"?>");
    append_line(v, "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\"");
    append_line(v, " \"" WAPFORUM_DTD_LOCATION "pap_1.0.dtd\">");
    append_line(v, "<pap product-name=\"ZAV\">");
}

void mms_addrfc822headers(mimepart_t *part, mms_t *mms, const vbuf_t *sourceaddr) {
    QE *qe = mms->qe;
    add_header(part, "Mime-Version", "1.0");
    add_header(part, "X-MMS-Message-Type", "m-send-req");
    char ver[16];
    // The version byte holds the major number in bits 4 to 6 and the minor in the low four bits;
    // the top bit is masked off. 0x92 gives (0x92 >> 4) & 7 = 1 and 0x92 & 15 = 2, written as 1.2.
    snprintf(ver, sizeof ver, "%d.%d", (mms->mmsversion >> 4) & 7, mms->mmsversion & 15);
    add_header(part, "X-MMS-MMS-Version", ver);
    add_header(part, "X-MMS-Transaction-ID", qe != nullptr ? qe_id_s(qe) : "0");
    // The range check guards the index into kClassNames; a class outside 128 to 131 produces no
    // header.
    if (mms->messageclass >= 128 && mms->messageclass <= 131)
        add_header(part, "X-MMS-Message-Class", kClassNames[mms->messageclass - 128]);
    if (qe != nullptr) add_header(part, "Subject", qe_option_get(qe, ZRP_KEY_SUBJECT));
    if (vbuf_length(sourceaddr) > 0) {
        // The buffer is counted, so it is copied into a string to get a terminated text for the
        // search and for mms_ensureaddrtype.
        std::string from(sourceaddr->ptr, sourceaddr->len);
        vbuf_t f;
        vbuf_init0(&f);
        if (from.find("/TYPE") != std::string::npos) vbuf_append(&f, from.c_str());
        else mms_ensureaddrtype(&f, from.c_str());
        add_header(part, "From", f.ptr);
        vbuf_freeptr(&f);
    }
    add_header(part, "To", "Undisclosed-recipients");
    if (mms->date > 0) {
        struct tm tm;
        gmtime_r(&mms->date, &tm);
        char d[40];
        snprintf(d, sizeof d, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
        add_header(part, "Date", d);
    }
}

// Makes the content part of a push message: the MMS's parts under a wrapper that carries the MMS
// headers. The caller must release it with free_wrapper, because its list is borrowed.
mimepart_t *pap_buildmimeparts(connectorchild_t *cc, mms_t *mms, const vbuf_t *sourceaddr) {
    ensure_parsed(mms);
    mimepart_t *smil = mms->body != nullptr ? mime_findsmil(mms->body->parts) : nullptr;
    // A SMIL part makes the content a related multipart with the SMIL as its start. Without one
    // the type depends on the connector: multipart/related for CMGPAP, the WAP mixed type
    // otherwise.
    const char *type = smil != nullptr        ? "application/vnd.wap.multipart.related"
                       : is_cmgpap(cc)        ? "multipart/related"
                                              : "application/vnd.wap.multipart.mixed";
    mimepart_t *p = mimepart_create(type, nullptr, nullptr);
    if (smil != nullptr) {
        // The start parameter names the SMIL part by its name when it has one, else by its
        // Content-ID.
        p->related_start = xstrdup(smil->name != nullptr ? smil->name : smil->id);
        p->related_type = xstrdup("application/smil");
    }
    p->parts = borrow_parts(mms->body);
    mms_addrfc822headers(p, mms, sourceaddr);
    return p;
}

void mms_encodepap_pushmessage(connectorchild_t *cc, vbuf_t *v, mms_t *mms, const vbuf_t *sourceaddr,
                               const vbuf_t *destaddr) {
    QE *qe = mms->qe;
    connector_t *c = conn(cc);
    vbuf_append(v, " <push-message");
    append_attr(v, "push-id", qe_id_s(qe));
    // The connector decides the validity when there is one; otherwise the message's own option
    // counts. The result is relative, in seconds, and is added to the current time for the
    // timestamp. Zero is accepted here, whereas the SOAP encoder writes an expiry only for values
    // above zero.
    const int vp = c != nullptr ? connector_get_vp(c, qe) : qe_option_getint(qe, ZRP_KEY_VP, CONNECTOR_VP_UNSET);
    const time_t now = xtime_getsecs();
    if (vp != CONNECTOR_VP_UNSET && vp >= 0) {
        vbuf_append(v, " deliver-before-timestamp=\"");
        mm7_append_time(v, now + vp);
        vbuf_append(v, "Z\"");
    }
    // The default of -1 stands for no delivery time, so any value from 0 up is taken as a real
    // time.
    const time_t deltime = qe_option_gettime(qe, ZRP_KEY_DELTIME, -1);
    if (!usedeltime(cc) && deltime >= 0) {
        vbuf_append(v, " deliver-after-timestamp=\"");
        mm7_append_time(v, deltime);
        vbuf_append(v, "Z\"");
    }
    if (cc != nullptr && connector_dlrvalue(cc, qe, sourceaddr, destaddr) > 0) {
        // The message's own report address wins over the connector's. If neither has text, the
        // attribute is left out even though a report is wanted.
        const char *dlr = qe_option_get(qe, ZRP_KEY_DLRADDRESS);
        if (!has_text(dlr)) dlr = connector_option_get(c, ZRP_KEY_DLRADDRESS);
        if (has_text(dlr)) append_attr(v, "ppg-notify-requested-to", dlr);
    }
    vbuf_append(v, ">\n");
    vbuf_t addr;
    vbuf_init0(&addr);
    // The temporary string gives the counted address a terminator and lives until the end of this
    // statement, long enough for the call to append it to addr.
    mms_ensureaddrtype(&addr, destaddr != nullptr && destaddr->ptr != nullptr ? std::string(destaddr->ptr, destaddr->len).c_str() : "");
    vbuf_append(v, "  <address");
    append_attr(v, "address-value", addr.ptr != nullptr ? addr.ptr : "", static_cast<int>(addr.len));
    vbuf_append(v, "/>\n");
    vbuf_freeptr(&addr);
    const int prio = qe_option_getint(qe, ZRP_KEY_PRIORITY, 0);
    // Unset and 0 both mean medium; 1 is high and 2 is low.
    const char *p = prio == 0 || prio == ZRP_PRIORITY_NOT_SET ? "medium" : prio == 1 ? "high" : prio == 2 ? "low" : "";
    vbuf_append(v, "  <quality-of-service priority=\"");
    vbuf_append(v, p);
    append_line(v, "\" delivery-method=\"unconfirmed\"></quality-of-service>");
    append_line(v, " </push-message>");
}

// Reports a message's final or current state as a plain XML document. No multipart is built, so
// the Content-Type line is written here instead of by the MIME writer.
void mms_encodepap_resultnotification(vbuf_t *headers, vbuf_t *v, mms_t *mms) {
    QE *qe = mms->qe;
    vbuf_append(headers, "Content-Type: application/xml\r\n");
    pap_append_versioninfo(v);
    // These defaults hold for any status the switch does not list. Some cases change only one of
    // the two: an expired message keeps code 2001 with state expired, while an orphaned one gets
    // code 2000 and stays undeliverable.
    int code = 2001;
    const char *state = "undeliverable";
    switch (qe_option_getint(qe, ZRP_KEY_STATUS, 0)) {
    case ZRP_STATUS_DELIVERED: code = 1000, state = "delivered"; break;
    case ZRP_STATUS_INPROCESS:
    case ZRP_STATUS_QUEUED:
    case ZRP_STATUS_RELAYED: code = 1001, state = "pending"; break;
    case ZRP_STATUS_FAILED: code = 2000, state = "rejected"; break;
    case ZRP_STATUS_DELETED:
    case ZRP_STATUS_CANCELED: state = "aborted"; break;
    case ZRP_STATUS_EXPIRED: state = "expired"; break;
    case ZRP_STATUS_REJECTED: state = "rejected"; break;
    case ZRP_STATUS_ORPHANED: code = 2000; break;
    default: break;
    }
    // The id stored under ZRP_KEY_MESSAGEIDIN is preferred; the entry's own id is used only when
    // that option is missing or empty.
    const char *pushid = qe_option_get(qe, ZRP_KEY_MESSAGEIDIN);
    vbuf_append(v, " <resultnotification-message");
    append_attr(v, "push-id", has_text(pushid) ? pushid : qe_id_s(qe));
    vbuf_append(v, " code=\"");
    vbuf_appendint(v, code);
    vbuf_append(v, "\" message-state=\"");
    vbuf_append(v, state);
    vbuf_append(v, "\">\n  <address");
    const char *dest = qe_option_get(qe, ZRP_KEY_DESTADDR);
    append_attr(v, "address-value", dest != nullptr ? dest : "");
    vbuf_append(v, "></address>\n");
    append_line(v, "  <quality-of-service priority=\"medium\" delivery-method=\"unconfirmed\"></quality-of-service>");
    append_line(v, " </resultnotification-message>");
    vbuf_append(v, "</pap>");
}

struct StatusText {
    int code;
    const char *text;
};
// MM7 and PAP give the same number different meanings, which is why there are two tables: 2001 is
// Operation Restricted here and Forbidden in the PAP table.
constexpr StatusText kMm7Texts[] = {
    {1000, "Success"}, {1100, "Partial Success"}, {2000, "Client Error"}, {2001, "Operation Restricted"},
    {2002, "Address Error"}, {2003, "Address Not Found"}, {2004, "Multimedia Content Refused"},
    {2005, "Messageid Not Found"}, {2006, "Linkedid Not Found"}, {2007, "Message Format Corrupt"},
    {3000, "Server Error"}, {3001, "Not Possible"}, {3002, "Message Rejected"},
    {3003, "Multiple Addresses Not Supported"}, {4000, "General Service Error"}, {4001, "Improper Identification"},
    {4002, "Unsupported Version"}, {4003, "Unsupported Operation"}, {4004, "Validation Error"},
    {4005, "Service Error"}, {4006, "Service Unavailable"}, {4007, "Service Denied"},
};
constexpr StatusText kPapTexts[] = {
    {1000, "Ok"}, {1001, "Accepted"}, {2000, "Bad Request"}, {2001, "Forbidden"}, {2002, "Address Error"},
    {2003, "Address Not Found"}, {2004, "Pushid Not Found"}, {2005, "Capabilities Mismatch"},
    {2006, "Required Capabilites Not Supported"}, {2007, "Duplicate Pushid"}, {2008, "Cancellation Not Possible"},
    {3000, "Internal Server Error"}, {3001, "Not Implemented"}, {3002, "Version Not Supported"},
    {3003, "Not Possible"}, {3004, "Capabilites Matching Not Supported"}, {3005, "Multiple Addresses Not Supported"},
    {3006, "Transformation Failure"}, {3007, "Delivery Method Not Possible"}, {3008, "Capabilities Not Available"},
    {3009, "Network Not Available"}, {3010, "Bearer Not Available"}, {3011, "Replacement Not Supported"},
    {4000, "Service Failure"}, {4001, "Service Unavailable"}, {5000, "Mobile Client Aborted"},
};

// Returns the first match, or null for an unlisted code, so that each protocol can choose its own
// fallback text.
template <size_t N>
const char *find_text(const StatusText (&table)[N], int code) {
    for (const auto &r : table)
        if (r.code == code) return r.text;
    return nullptr;
}

}  // namespace

extern "C" {

// Escapes text for both element content and attribute values, and writes nothing but ASCII. A
// negative len means null-terminated; otherwise exactly len bytes are read and zero bytes among
// them are dropped. A null text adds nothing.
void mm7_append_xml(vbuf_t *v, const char *text, int len) {
    if (text == nullptr) return;
    const size_t n = len < 0 ? strlen(text) : static_cast<size_t>(len);
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    // The loop header does not advance i, so each branch must do so itself; a new branch that
    // forgets it would never end. The continue statements in the switch go on with this loop.
    for (size_t i = 0; i < n;) {
        const unsigned c = p[i];
        switch (c) {
        case '<': vbuf_append(v, "&lt;"); i++; continue;
        case '>': vbuf_append(v, "&gt;"); i++; continue;
        case '&': vbuf_append(v, "&amp;"); i++; continue;
        case '"': vbuf_append(v, "&quot;"); i++; continue;
        case '\'': vbuf_append(v, "&apos;"); i++; continue;
        default: break;
        }
        char ref[16];
        if (c == '\t' || c == '\n' || c == '\r') {
            // Kept as references: parsers fold raw ones in attribute values.
            snprintf(ref, sizeof ref, "&#x%X;", c);
            vbuf_append(v, ref);
            i++;
        } else if (c < 0x20 || c == 0x7F) {
            i++;  // not representable in XML 1.0
        } else if (c < 0x80) {
            vbuf_appendbyte(v, static_cast<int>(c));
            i++;
        } else if (int l = utf8_len(p + i, n - i); l > 0) {
            // As a reference, so that the document stays ASCII whatever
            // conversion the MIME writer applies to its part.
            unsigned cp = c & (l == 2 ? 0x1F : l == 3 ? 0x0F : 0x07);
            for (int k = 1; k < l; k++) cp = (cp << 6) | (p[i + k] & 0x3F);
            snprintf(ref, sizeof ref, "&#x%X;", cp);
            vbuf_append(v, ref);
            i += static_cast<size_t>(l);
        } else {
            // A byte that does not start a valid UTF-8 sequence is taken by its own value, as in
            // Latin-1. A lone E9 therefore also becomes &#xE9;, and reading resumes at the very
            // next byte.
            snprintf(ref, sizeof ref, "&#x%X;", c);
            vbuf_append(v, ref);
            i++;
        }
    }
}

// Writes UTC without any zone mark. Callers append Z or .000Z themselves, so a new caller has to
// do the same.
void mm7_append_time(vbuf_t *v, time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char d[40];
    snprintf(d, sizeof d, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    vbuf_append(v, d);
}

void connector_append_mm7ns(connectorchild_t *cc, vbuf_t *v) {
    vbuf_append(v, MM7_SCHEMA_NS);
    connector_t *c = conn(cc);
    // A release configured on an MM7 connector wins, then the fixed one for subprotocol 3. With no
    // connector, or one of another protocol, the default stays.
    const char *rel = MM7_DEFAULT_RELEASE;
    if (c != nullptr && c->protocol == PROTOCOL_MM7) {
        if (has_text(c->interfaceversion_str)) rel = c->interfaceversion_str;
        else if (c->subprotocol == 3) rel = "REL-5-MM7-1-3";
    }
    // The release can come from configuration and lands inside an attribute value, so it is
    // escaped.
    mm7_append_xml(v, rel, -1);
}

void mms_set_boundary(connectorchild_t *cc, vbuf_t *boundary) {
    // Empties the buffer but keeps its storage. The pointer is tested because a freshly
    // initialised buffer may have none.
    boundary->len = 0;
    if (boundary->ptr != nullptr) boundary->ptr[0] = 0;
    connector_t *c = conn(cc);
    // A boundary set on the connector is used for every message unchanged; the random one below
    // serves the rest.
    if (c != nullptr && has_text(c->mimeboundary)) {
        vbuf_append(boundary, c->mimeboundary);
        return;
    }
    uint64_t r = 0;
    // If the random generator fails, the clock in seconds takes its place, so a boundary is still
    // produced, though two calls in the same second and process then get the same one.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&r), sizeof r) != 1) r = static_cast<uint64_t>(xtime_getsecs());
    char b[64];
    snprintf(b, sizeof b, "Mark.%d_%llu", static_cast<int>(getpid()), static_cast<unsigned long long>(r));
    vbuf_append(boundary, b);
}

// Appends without clearing v first. 4912345 becomes 4912345/TYPE=PLMN, while an address with an @
// or an existing /TYPE stays as it is. Null counts as empty and yields just the suffix.
void mms_ensureaddrtype(vbuf_t *v, const char *address) {
    if (address == nullptr) address = "";
    vbuf_append(v, address);
    if (strstr(address, "/TYPE") == nullptr && strchr(address, '@') == nullptr) vbuf_append(v, "/TYPE=PLMN");
}

// Writes the SOAP envelope into x, then packs it with the MMS content as a two-part multipart. The
// subject comes from the parameter, not from the message's options, and null leaves the element
// out. All three of mms, headers and body are required; otherwise nothing is written.
void mms_encodesoap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *body, mms_t *mms, const char *subject,
                    const vbuf_t *sourceaddr, const vbuf_t *destaddr) {
    if (mms == nullptr || headers == nullptr || body == nullptr) return;
    QE *qe = mms->qe;
    connector_t *c = conn(cc);
    const bool tmobile = is_tmobile(cc);
    // Connectors with smscop 2 send the message as a delivery; all others, and a missing
    // connector, send a submission. The same name must close the element further down.
    const char *element = c != nullptr && c->smscop == 2 ? "DeliverReq" : "SubmitReq";
    vbuf_t x;
    vbuf_init0(&x);
    append_line(&x, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    append_line(&x, "<env:Envelope xmlns:env=\"" SOAP_ENVELOPE_NS "\" xmlns:xsd=\"" XSD_NS "\" xmlns:xsi=\"" XSI_NS
                    "\">");
    append_line(&x, "  <env:Header>");
    if (tmobile) vbuf_append(&x, "   <TransactionID env:mustUnderstand=\"1\" env:encodingStyle=\"\" xmlns=\"");
    else
        vbuf_append(&x, "   <ns1:TransactionID env:mustUnderstand=\"1\" env:encodingStyle=\"\" xsi:type=\"xsd:string\" "
                        "xmlns:ns1=\"");
    connector_append_mm7ns(cc, &x);
    vbuf_append(&x, "\">");
    mm7_append_xml(&x, qe_id_s(qe), -1);
    append_line(&x, tmobile ? "</TransactionID>" : "</ns1:TransactionID>");
    append_line(&x, "  </env:Header>");
    append_line(&x, "  <env:Body>");
    vbuf_append(&x, "    <");
    vbuf_append(&x, element);
    vbuf_append(&x, " xmlns=\"");
    connector_append_mm7ns(cc, &x);
    append_line(&x, "\">");
    append_line(&x, "      <MM7Version>5.3.0</MM7Version>");
    if (const char *relay = qe_option_get(qe, ZRP_KEY_MMS_RELAY_SERVER_ID))
        append_element(&x, "      ", "MMSRelayServerID", relay);
    const char *senderaddress = c != nullptr ? connector_option_get(c, ZRP_KEY_SENDERADDRESS) : nullptr;
    const bool vaspid = c != nullptr && has_text(c->vaspid), vasid = c != nullptr && has_text(c->vasid);
    const bool source = vbuf_length(sourceaddr) > 0;
    // The identification block is opened only if at least one entry will go into it, so an empty
    // element is never written.
    const bool ident = vaspid || vasid || has_text(senderaddress) || source;
    if (ident) {
        append_line(&x, "      <SenderIdentification>");
        if (vaspid) append_element(&x, "        ", "VASPID", c->vaspid);
        if (vasid) append_element(&x, "        ", "VASID", c->vasid);
        // A sender address configured on the connector takes precedence over the message's source
        // address.
        if (has_text(senderaddress)) {
            int type = ZRP_ADDRTYPE_NONE, len = 0;
            mms_getaddrtype(senderaddress, &type, &len);
            // Untyped or PN addresses of at most six characters without an @ count as short codes,
            // so 12345 with no type becomes ShortCode and a longer number becomes Number. The line
            // after this handles untyped addresses with an @, which would otherwise end up as
            // Number.
            const char *tag = type == ZRP_ADDRTYPE_EMAIL ? "RFC2822Address"
                              : (type == ZRP_ADDRTYPE_PN || type == ZRP_ADDRTYPE_NONE) && len <= 6 &&
                                        strchr(senderaddress, '@') == nullptr
                                  ? "ShortCode"
                                  : "Number";
            if (strchr(senderaddress, '@') != nullptr && type == ZRP_ADDRTYPE_NONE) tag = "RFC2822Address";
            vbuf_append(&x, "        <SenderAddress><");
            vbuf_append(&x, tag);
            vbuf_appendbyte(&x, '>');
            // Only the first len characters are written, as reported by mms_getaddrtype, not the
            // whole configured text.
            mm7_append_xml(&x, senderaddress, len);
            vbuf_append(&x, "</");
            vbuf_append(&x, tag);
            append_line(&x, "></SenderAddress>");
        } else if (source) {
            // Type of number 6 marks a short code. Without a connector it stays at -1 and the
            // address goes out as Number.
            const int ton = c != nullptr ? connector_getaddrton(c, qe, 0, 1, sourceaddr) : -1;
            const char *tag = ton == 6 ? "ShortCode" : "Number";
            append_line(&x, "    <SenderAddress>");
            vbuf_append(&x, "          <");
            vbuf_append(&x, tag);
            vbuf_append(&x, " displayOnly=\"false\">");
            mm7_append_xml(&x, sourceaddr->ptr, static_cast<int>(sourceaddr->len));
            vbuf_append(&x, "</");
            vbuf_append(&x, tag);
            append_line(&x, ">");
            append_line(&x, "        </SenderAddress>");
        }
        append_line(&x, "      </SenderIdentification>");
    }
    append_line(&x, "      <Recipients>");
    append_line(&x, "        <To>");
    const std::string dest = destaddr != nullptr && destaddr->ptr != nullptr ? std::string(destaddr->ptr, destaddr->len) : "";
    if (dest.find('@') != std::string::npos) append_element(&x, "          ", "RFC2822Address", dest.c_str());
    else {
        vbuf_append(&x, "      <Number displayOnly=\"false\">");
        mm7_append_xml(&x, dest.data(), static_cast<int>(dest.size()));
        append_line(&x, "</Number>");
    }
    append_line(&x, "        </To>");
    if (!tmobile) {
        append_line(&x, "        <Cc/>");
        append_line(&x, "        <Bcc/>");
    }
    append_line(&x, "      </Recipients>");
    // The message's own timestamp is preferred, with the current time as default. The absolute
    // expiry below is counted from this same value, so the two elements agree.
    const time_t ts = qe_option_gettime(qe, ZRP_KEY_SENDERTS, xtime_getsecs());
    vbuf_append(&x, "    <TimeStamp>");
    mm7_append_time(&x, ts);
    append_line(&x, ".000Z</TimeStamp>");
    const time_t deltime = qe_option_gettime(qe, ZRP_KEY_DELTIME, -1);
    if (!usedeltime(cc) && deltime >= 0) {
        vbuf_append(&x, "      <EarliestDeliveryTime>");
        mm7_append_time(&x, deltime);
        append_line(&x, "Z</EarliestDeliveryTime>");
    }
    const int vp = c != nullptr ? connector_get_vp(c, qe) : qe_option_getint(qe, ZRP_KEY_VP, CONNECTOR_VP_UNSET);
    if (vp != CONNECTOR_VP_UNSET && vp > 0) {
        vbuf_append(&x, "      <ExpiryDate>");
        // Long validities are written as a point in time, shorter ones as a duration. With a
        // timestamp of 10:00:00, a validity of 3600 seconds goes out as PT1H.
        if (vp >= MM7_ABSOLUTE_EXPIRY) {
            mm7_append_time(&x, ts + vp);
            vbuf_appendbyte(&x, 'Z');
        } else {
            append_duration(&x, vp);
        }
        append_line(&x, "</ExpiryDate>");
    }
    append_line(&x, "      <DeliveryReport>false</DeliveryReport>");
    append_line(&x, "  <ReadReply>false</ReadReply>");
    // Only low (128) and high (130) are written; any other value leaves the element out.
    if (mms->priority == 128) append_line(&x, "      <Priority>low</Priority>");
    else if (mms->priority == 130) append_line(&x, "      <Priority>high</Priority>");
    if (subject != nullptr) append_element(&x, "      ", "Subject", subject);
    append_line(&x, "  <DistributionIndicator>false</DistributionIndicator>");
    // The reference has to match the id mmsbody given to the content part below, since it is how
    // the receiver finds the MMS inside the multipart.
    append_line(&x, "   <Content allowAdaptations=\"true\" href=\"cid:mmsbody\"/>");
    vbuf_append(&x, "    </");
    vbuf_append(&x, element);
    append_line(&x, ">");
    append_line(&x, "  </env:Body>");
    vbuf_append(&x, "</env:Envelope>");

    // Must come before the search for SMIL and before borrow_parts, which both read the parsed
    // list.
    ensure_parsed(mms);
    mimepart_t *outer = mimepart_create(nullptr, nullptr, nullptr);
    outer->related_type = xstrdup("text/xml");
    outer->related_start = xstrdup("<mm7-submit>");
    // This list owns nothing, so the two parts put into it are released one by one after encoding.
    outer->parts = pbuf_create(2, 0, PBUF_FREE_NONE);
    mimepart_t *soap = leaf("text/xml", "mm7-submit", &x);
    mimepart_t *content = mimepart_create(nullptr, "mmsbody", nullptr);
    content->parts = borrow_parts(mms->body);
    if (mimepart_t *smil = mms->body != nullptr ? mime_findsmil(mms->body->parts) : nullptr) {
        content->related_start = xstrdup(smil->name != nullptr ? smil->name : smil->id);
        content->related_type = xstrdup("application/smil");
    }
    pbuf_append(outer->parts, soap);
    pbuf_append(outer->parts, content);
    // Passing no boundary lets the connector's configured one, or a random one, be used. The
    // encoding has to finish before any part is released.
    encode_multipart(cc, headers, body, outer, nullptr);
    // The soap leaf is wholly ours and is freed outright. The content wrapper still refers to the
    // MMS's parts, so it needs free_wrapper, as does the outer part, whose list refers to both.
    mimemail_freepart(soap);
    free_wrapper(content);
    free_wrapper(outer);
    vbuf_freeptr(&x);
    // Added after the encoder has written the root's MIME headers. Each line ends in CRLF, and no
    // blank line is added to close the header block.
    vbuf_append(headers, "Accept: application/soap+xml, application/dime, multipart/related, text/*\r\n"
                         "UserAgent: ZAV\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nSOAPAction: \"\"\r\n");
}

// The message type chooses the form: a delivery report becomes a plain XML result notification, in
// which boundary plays no part; an MMS becomes a multipart of push message and content. Any other
// type gets a multipart whose only part is an empty pap element.
void mms_encodepap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *body, mms_t *mms, const char *boundary,
                   const vbuf_t *sourceaddr, const vbuf_t *destaddr) {
    if (mms == nullptr || headers == nullptr || body == nullptr) return;
    const int msgtype = qe_option_getint(mms->qe, ZRP_KEY_MSGTYPE, 0);
    if (msgtype == ZRP_MSGTYPE_DLR) {
        mms_encodepap_resultnotification(headers, body, mms);
        return;
    }
    vbuf_t x;
    vbuf_init0(&x);
    pap_append_versioninfo(&x);
    if (msgtype == ZRP_MSGTYPE_MMS) mms_encodepap_pushmessage(cc, &x, mms, sourceaddr, destaddr);
    vbuf_append(&x, "</pap>\n");
    mimepart_t *outer = mimepart_create("multipart/related", nullptr, nullptr);
    outer->related_type = xstrdup("application/xml");
    outer->parts = pbuf_create(2, 0, PBUF_FREE_NONE);
    mimepart_t *pap = leaf("application/xml", nullptr, &x);
    pbuf_append(outer->parts, pap);
    mimepart_t *content = msgtype == ZRP_MSGTYPE_MMS ? pap_buildmimeparts(cc, mms, sourceaddr) : nullptr;
    if (content != nullptr) pbuf_append(outer->parts, content);
    encode_multipart(cc, headers, body, outer, boundary);
    mimemail_freepart(pap);
    // Null for types other than MMS, which free_wrapper accepts.
    free_wrapper(content);
    free_wrapper(outer);
    vbuf_freeptr(&x);
}

// Appends the SOAP answer to a received request, with no MIME wrapping. Missing values get
// stand-alone defaults: transaction id 0 and version 5.6.0.
void mms_encodesoap_submitresp(connectorchild_t *cc, vbuf_t *v, int messagetype, const char *transactionid,
                               const char *messageid, int status, const char *mm7version) {
    if (v == nullptr) return;
    // Type 135 is answered as a delivery; every other type is answered as a submission.
    const bool deliver = messagetype == 135;
    const char *element = deliver ? "DeliverRsp" : "SubmitRsp";
    append_line(v, "<?xml version=\"1.0\"?>");
    append_line(v, "<env:Envelope xmlns:env=\"" SOAP_ENVELOPE_NS "\">");
    append_line(v, "  <env:Header>");
    append_line(v, "   <mm7:TransactionID");
    vbuf_append(v, "    xmlns:mm7=\"");
    connector_append_mm7ns(cc, v);
    append_line(v, "\"");
    vbuf_append(v, "    env:mustUnderstand=\"1\">");
    mm7_append_xml(v, transactionid != nullptr ? transactionid : "0", -1);
    append_line(v, "</mm7:TransactionID>");
    append_line(v, "  </env:Header>");
    append_line(v, "  <env:Body>");
    vbuf_append(v, "    <");
    vbuf_append(v, element);
    vbuf_append(v, " xmlns=\"");
    connector_append_mm7ns(cc, v);
    append_line(v, "\">");
    append_element(v, "      ", "MM7Version", mm7version != nullptr ? mm7version : "5.6.0");
    append_line(v, "      <Status>");
    vbuf_append(v, "        <StatusCode>");
    vbuf_appendint(v, status);
    append_line(v, "</StatusCode>");
    vbuf_t t;
    vbuf_init0(&t);
    mm7_getstatustext(status, &t);
    append_element(v, "        ", "StatusText", t.ptr);
    vbuf_freeptr(&t);
    append_line(v, "      </Status>");
    // Only a submission's answer carries a message id, and only if one is given.
    if (!deliver && messageid != nullptr) append_element(v, "      ", "MessageID", messageid);
    vbuf_append(v, "    </");
    vbuf_append(v, element);
    append_line(v, ">");
    append_line(v, "  </env:Body>");
    vbuf_append(v, "</env:Envelope>");
}

void mms_encodepap_reply(connectorchild_t *cc, vbuf_t *v, int replytype, int status, int major, int minor,
                         const char *pushid, const char *messageid) {
    if (v == nullptr) return;
    // Reply types not listed below are answered with badmessage-response. A child name means that
    // the result goes into a nested element instead of onto the response itself.
    const char *element = "badmessage-response", *child = nullptr;
    bool withpushid = false;
    switch (replytype) {
    case 145: element = "push-response", child = "response-result", withpushid = true; break;
    case 147: element = "cancel-response", child = "cancel-result", withpushid = true; break;
    case 149: element = "resultnotification-response", withpushid = true; break;
    case 151: element = "statusquery-response"; break;
    case 153: element = "ccq-response"; break;
    default: break;
    }
    char ver[32];
    // The same version text goes into the public identifier and the DTD file name, so the two
    // always match: 2 and 0 give PAP 2.0 and pap_2.0.dtd.
    snprintf(ver, sizeof ver, "%d.%d", major, minor);
    append_line(v, "<?xml version=\"1.0\"?>");
    vbuf_append(v, "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP ");
    vbuf_append(v, ver);
    append_line(v, "//EN\"");
    vbuf_append(v, " \"" WAPFORUM_DTD_LOCATION "pap_");
    vbuf_append(v, ver);
    append_line(v, ".dtd\">");
    append_line(v, "<pap product-name=\"ZAV\">");
    vbuf_append(v, " <");
    vbuf_append(v, element);
    if (withpushid && pushid != nullptr) append_attr(v, "push-id", pushid);
    // With a child, the response tag is closed here and the code and desc attributes land on the
    // child; without one they land on the response. Type 145 with status 1001 thus gives a
    // push-response around a response-result with code 1001 and desc Accepted, while type 149 is a
    // single element.
    if (child != nullptr) {
        vbuf_append(v, ">\n  <");
        vbuf_append(v, child);
    }
    // The message id is an addition for CMGPAP connectors and goes out only with a success code,
    // 1000 to 1999.
    if (is_cmgpap(cc) && status >= 1000 && status <= 1999 && messageid != nullptr)
        append_attr(v, "message-id", messageid);
    vbuf_append(v, " code=\"");
    vbuf_appendint(v, status);
    vbuf_appendbyte(v, '"');
    vbuf_t t;
    vbuf_init0(&t);
    pap_getstatustext(status, &t);
    append_attr(v, "desc", t.ptr);
    vbuf_freeptr(&t);
    append_line(v, "/>");
    // The child was closed by itself above, so only the outer response still needs its end tag.
    if (child != nullptr) {
        vbuf_append(v, " </");
        vbuf_append(v, element);
        append_line(v, ">");
    }
    vbuf_append(v, "</pap>");
}

// Replaces what text held before. A code missing from the table gives Unknown.
void mm7_getstatustext(int status, vbuf_t *text) {
    if (text == nullptr) return;
    text->len = 0;
    const char *t = find_text(kMm7Texts, status);
    vbuf_append(text, t != nullptr ? t : "Unknown");
}

void pap_getstatustext(int status, vbuf_t *text) {
    if (text == nullptr) return;
    text->len = 0;
    if (const char *t = find_text(kPapTexts, status)) {
        vbuf_append(text, t);
        return;
    }
    // Unlisted codes keep their number in the text, so that 9 reads Error 9, something.
    char b[48];
    snprintf(b, sizeof b, "Error %d, something", status);
    vbuf_append(text, b);
}

// Writes the MMS as one complete MIME entity into v, with no connector shaping the output. A null
// boundary asks for a random one.
void mms_encodemime(vbuf_t *v, mms_t *mms, const char *boundary) {
    if (v == nullptr || mms == nullptr) return;
    ensure_parsed(mms);
    mimepart_t *entity = mimepart_create(nullptr, nullptr, nullptr);
    entity->parts = borrow_parts(mms->body);
    if (mimepart_t *smil = mms->body != nullptr ? mime_findsmil(mms->body->parts) : nullptr) {
        entity->related_start = xstrdup(smil->name != nullptr ? smil->name : smil->id);
        entity->related_type = xstrdup("application/smil");
    }
    // The encoder fills headers and body separately, so the body is collected here and joined to v
    // only after the empty line that must stand between the two.
    vbuf_t body;
    vbuf_init0(&body);
    encode_multipart(nullptr, v, &body, entity, boundary);
    vbuf_append(v, "\r\n");
    vbuf_appendbuf(v, &body);
    vbuf_freeptr(&body);
    free_wrapper(entity);
}

void mms_setmessageclass_value(mms_t *mms, const char *name) {
    if (mms == nullptr || name == nullptr) return;
    // Compared without regard to case. Any name not listed, personal included, becomes 128.
    const int cls = strcasecmp(name, "auto") == 0            ? 131
                    : strcasecmp(name, "advertisement") == 0 ? 129
                    : strcasecmp(name, "informational") == 0 ? 130
                                                             : 128;
    mms_setmessageclass(mms, cls);
}

// Reads a mail-style date and returns UTC seconds. 0 means that the text could not be read, and
// callers test for that value.
time_t mm7_parsedate(const char *text) {
    if (text == nullptr) return 0;
    char wday[11], mon[11], zone[21];
    int day, year, h, m, s;
    // Each width is one less than its array to leave room for the terminator. All eight fields are
    // needed, so a date without a zone fails; the weekday must be there but is not checked against
    // the date.
    if (sscanf(text, "%10[^,], %d %10s %d %d:%d:%d %20s", wday, &day, mon, &year, &h, &m, &s, zone) < 8) return 0;
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int month = -1;
    for (int i = 0; i < 12; i++)
        if (strcasecmp(mon, kMonths[i]) == 0) month = i;
    if (month < 0) return 0;
    long offset = 0;
    const std::string_view z(zone);
    if (z == "GMT" || z == "UT" || z == "UTC" || z == "Z") {
        offset = 0;
    } else if (z.size() == 5 && (z[0] == '+' || z[0] == '-') && strspn(zone + 1, "0123456789") == 4) {
        // Hours and minutes are read digit by digit: +0530 gives 5 * 3600 + 30 * 60 = 19800
        // seconds.
        offset = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 3600L + ((zone[3] - '0') * 10 + (zone[4] - '0')) * 60L;
        if (z[0] == '-') offset = -offset;
    } else {
        return 0;
    }
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (year < 1 || year > 9999 || day < 1 || day > 31 || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 60)
        return 0;
    struct tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    const time_t t = timegm(&tm);
    // The fields were read as if they were UTC, so the offset is taken away: 10:00:00 +0100
    // becomes 09:00:00 UTC. The -1 that timegm returns on failure is turned into this function's
    // own 0.
    return t == -1 ? 0 : t - offset;
}

// Takes one header at a time and stores it in the mms_t or in its queue entry's options. Names are
// matched without regard to case and unknown ones are ignored. Headers kept as options are skipped
// when the MMS has no queue entry.
void mms_decodeheader(const char *name, const char *value, mms_t *mms) {
    if (name == nullptr || value == nullptr || mms == nullptr) return;
    if (strcmp(name, "Content-Type") == 0) return;
    auto is = [name](const char *n) { return strcasecmp(name, n) == 0; };
    QE *qe = mms->qe;
    if (is("From")) {
        // The MMS owns this string, so the old one is released first and a repeated header
        // replaces the earlier value without leaking it.
        oqa_free(mms->from);
        mms->from = xstrdup(value);
    } else if (is("Subject")) {
        if (qe != nullptr) qe_option_add(qe, ZRP_KEY_SUBJECT, value);
    } else if (is("X-MMS-Message-Class")) {
        mms_setmessageclass_value(mms, value);
    } else if (is("X-MMS-Message-Type")) {
        // The position gives the numeric type, 128 plus the index, so the order must not change:
        // m-send-req is 128 and m-retrieve-conf is 132.
        static const char *const kTypes[] = {"send-req", "send-conf", "notification-ind", "notifyresp-ind",
                                             "retrieve-conf", "acknowledge-ind", "delivery-ind"};
        int type = -1;
        if (strncasecmp(value, "m-", 2) == 0) {
            // Dots are turned into hyphens before comparing, so m-send.req and m-send-req both
            // match.
            std::string v(value + 2);
            for (char &ch : v)
                if (ch == '.') ch = '-';
            for (int i = 0; i < 7; i++)
                if (strcasecmp(v.c_str(), kTypes[i]) == 0) type = 128 + i;
        }
        // Stored even when nothing matched, so an unknown type sets -1 over any earlier value.
        mms->messagetype = type;
    } else if (is("X-MMS-MMS-Version")) {
        int major = 0, minor = 0;
        if (sscanf(value, "%d.%d", &major, &minor) == 2)
            mms->mmsversion = 0x80 + ((major % 16 + 16) % 16) * 16 + (minor % 16 + 16) % 16;
    } else if (is("X-MMS-Priority")) {
        // Any other text leaves the priority as it was.
        if (strcasecmp(value, "low") == 0) mms_setpriority(mms, 128);
        else if (strcasecmp(value, "normal") == 0) mms_setpriority(mms, 129);
        else if (strcasecmp(value, "high") == 0) mms_setpriority(mms, 130);
    } else if (is("X-MMS-Read-Reply")) {
        if (strcasecmp(value, "yes") == 0) mms_setreadreply(mms, 128);
    } else if (is("X-MMS-Transaction-ID")) {
        oqa_free(mms->transactionid);
        mms->transactionid = xstrdup(value);
    } else if (is("X-Wap-Application-Id")) {
        if (qe != nullptr) qe_option_replace(qe, ZRP_KEY_WAPAPPLICATION, value);
    } else if (is("X-MMS-Expiry")) {
        // The header holds an absolute date, while the option holds seconds from now, so the
        // current time is subtracted. A date ten minutes ahead is stored as 600 and one already
        // past as a negative number. An unreadable date leaves the existing option alone.
        if (mms->transporttype != 144 && qe != nullptr) {
            const time_t t = mm7_parsedate(value);
            if (t != 0) {
                // A date in year 9999 must not wrap into a negative validity.
                const time_t vp = std::clamp<time_t>(t - xtime_getsecs(), INT32_MIN, INT32_MAX);
                qe_option_replaceint(qe, ZRP_KEY_VP, static_cast<int>(vp));
            }
        }
    }
}

}  // extern "C"
