/*
 * Reads the XML documents that MMS peers exchange (MM7 SOAP, PAP, SI and SL) into a parseinfo_t,
 * and does the date and duration arithmetic that their expiry times need. mms_parse_xml chooses a
 * parser by the root element, and each parser walks its child elements through each_child. A
 * negative return stops the walk at every level up to the root, with the code for the peer already
 * left in mm7status or papstatus. Messages and notifications fill p->mms and, when there is one,
 * the queue entry p->qe; replies fill the strings of the parseinfo_t, which parseinfo_clear
 * releases.
 */
#include "web/mmsxml.h"

#include <ctype.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/xtime.h"
#include "web/mm7.h"

namespace {

const char *const kFn = "mms_parse_xml";

using Doc = xmlDocPtr;
using Node = xmlNodePtr;

// Compares the element's local name, so with declared prefixes "env:Envelope" and "soap:Envelope"
// both match "Envelope". The comparison is case-sensitive.
bool named(Node n, const char *name) {
    return n != nullptr && n->type == XML_ELEMENT_NODE && n->name != nullptr &&
           strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

// Concatenated text of the children; empty means missing.
std::string text_of(Node n) {
    // Takes the element's direct text and CDATA only; text inside child elements is not included.
    std::string s;
    for (Node c = n->children; c != nullptr; c = c->next)
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content != nullptr)
            s += reinterpret_cast<const char *>(c->content);
    return s;
}

std::string trim(std::string_view v) {
    while (!v.empty() && isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return std::string(v);
}

// Returns false and leaves *out alone when the attribute is missing; an empty attribute gives true
// and "". Callers reuse one string for several attributes, so its value counts only after a true
// return.
bool attr(Node n, const char *name, std::string *out) {
    xmlChar *v = xmlGetProp(n, reinterpret_cast<const xmlChar *>(name));
    if (v == nullptr) return false;
    *out = reinterpret_cast<const char *>(v);
    // xmlGetProp returns a copy owned by the caller, which has to go back to libxml's own xmlFree.
    xmlFree(v);
    return true;
}

// Replaces an owned string and frees the old one, so when an element or attribute is repeated the
// last value wins.
void set(char **field, const std::string &v) {
    oqa_free(*field);
    *field = xstrdup(v.c_str());
}

// Records the code for the peer and returns the -1 that ends the walk, so a parser can fail in one
// return statement.
int fail_mm7(parseinfo_t *p, int status) {
    p->mm7status = status;
    return -1;
}
int fail_pap(parseinfo_t *p, int status) {
    p->papstatus = status;
    return -1;
}

// Calls f for each child element, skipping text and comments, and stops at the first negative
// result. A parser that doesn't know an element returns 0 for it, which is how extensions are
// passed over.
template <typename F>
int each_child(Node n, F f) {
    for (Node c = n->children; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE && f(c) < 0) return -1;
    return 0;
}

// Gives the binary MMS priority value: 130 high, 129 normal, 128 low. PAP says "medium" where MM7
// says "normal". An unknown word gives -1, and the callers then leave the priority unset.
int priority_of(const std::string &v) {
    if (strcasecmp(v.c_str(), "high") == 0) return 130;
    if (strcasecmp(v.c_str(), "medium") == 0 || strcasecmp(v.c_str(), "normal") == 0) return 129;
    if (strcasecmp(v.c_str(), "low") == 0) return 128;
    return -1;
}

// Creates the message on first use and ties it to the queue entry; later calls return the same
// one. Null means it could not be created, which the callers report as 3000.
mms_t *new_mms(parseinfo_t *p) {
    if (p->mms == nullptr) {
        p->mms = mms_create();
        if (p->mms != nullptr) p->mms->qe = p->qe;
    }
    return p->mms;
}

// Adds to whichever list p->recipients points at, so the caller must choose To, Cc or Bcc first.
// With plmn set, "12345" is stored as "12345/TYPE=PLMN".
void add_recipient(parseinfo_t *p, const std::string &v, bool plmn) {
    if (p->recipients == nullptr) return;
    std::string a = v;
    if (plmn) a += "/TYPE=PLMN";
    mms_add_name(p->recipients, a.data(), static_cast<int>(a.size()));
}

// ---- SOAP --------------------------------------------------------------------

int mms_parse_priovalue(Doc, Node n, parseinfo_t *p) {
    // An empty element is an error, but an unknown word such as "urgent" is just logged and the
    // message goes on without it.
    const std::string v = text_of(n);
    if (v.empty()) return fail_mm7(p, 2007);
    const int prio = priority_of(trim(v));
    if (prio < 0) xlog(XLOG_DEBUG, "%s: priority `%s' ignored\n", kFn, v.c_str());
    else mms_setpriority(p->mms, prio);
    return 0;
}

int mms_parse_to(Doc, Node n, parseinfo_t *p) {
    return each_child(n, [p](Node c) {
        // Numbers and short codes are phone-type addresses and get the PLMN suffix; a mail address
        // is added as it is. An empty address fails the whole submission with 2002, because a
        // recipient would otherwise be lost without notice.
        const bool number = named(c, "Number"), shortcode = named(c, "ShortCode"), rfc = named(c, "RFC2822Address");
        if (!number && !shortcode && !rfc) return 0;
        const std::string v = text_of(c);
        if (v.empty()) return fail_mm7(p, 2002);
        add_recipient(p, v, !rfc);
        if (shortcode && p->qe != nullptr) qe_option_replaceint(p->qe, ZRP_KEY_DESTADDRTON, 6);
        return 0;
    });
}

// Points p->recipients at the right list before the addresses are read. p->mms must exist by now,
// which mms_parse_submit_and_deliver_req sees to.
int mms_parse_recipients(Doc d, Node n, parseinfo_t *p) {
    return each_child(n, [d, p](Node c) {
        if (named(c, "To")) p->recipients = p->mms->to;
        else if (named(c, "Cc")) p->recipients = p->mms->cc;
        else if (named(c, "Bcc")) p->recipients = p->mms->bcc;
        else return 0;
        return mms_parse_to(d, c, p);
    });
}

int mms_parse_content(Doc, Node n, parseinfo_t *p) {
    std::string href;
    if (!attr(n, "href", &href)) return fail_mm7(p, 2007);
    // "cid:abc" is kept as content id "abc", and another href as a content name. Nothing is
    // fetched here; the parser just notes how the content is referred to.
    if (href.rfind("cid:", 0) == 0) set(&p->contentid, href.substr(4));
    else set(&p->contentname, href);
    return 0;
}

void set_from(parseinfo_t *p, const std::string &v) {
    oqa_free(p->mms->from);
    p->mms->from = xstrdup(v.c_str());
}

int mms_parse_senderaddress(Doc, Node n, parseinfo_t *p) {
    return each_child(n, [p](Node c) {
        const bool number = named(c, "Number"), shortcode = named(c, "ShortCode"), rfc = named(c, "RFC2822Address");
        if (!number && !shortcode && !rfc) return 0;
        // Unlike an empty recipient, an empty sender address is skipped and does not fail the
        // request.
        const std::string v = trim(text_of(c));
        if (v.empty()) return 0;
        set_from(p, v);
        if (p->qe != nullptr && shortcode) qe_option_replaceint(p->qe, ZRP_KEY_SOURCEADDRTON, 6);
        if (p->qe != nullptr && rfc) {
            qe_option_replaceint(p->qe, ZRP_KEY_SOURCEADDRTON, 5);
            qe_option_replaceint(p->qe, ZRP_KEY_SOURCEADDRTYPE, 4);
        }
        return 0;
    });
}

int mms_parse_senderidentification(Doc d, Node n, parseinfo_t *p) {
    return each_child(n, [d, p](Node c) {
        if (!named(c, "SenderAddress")) return 0;
        // The address may stand directly in SenderAddress or in a Number, ShortCode or
        // RFC2822Address below it. Trimming matters: the line breaks around nested elements are
        // text too, and would otherwise be taken for the address.
        const std::string v = trim(text_of(c));
        if (!v.empty()) {
            set_from(p, v);
            return 0;
        }
        return mms_parse_senderaddress(d, c, p);
    });
}

int mms_parse_submit_and_deliver_req(Doc d, Node n, parseinfo_t *p) {
    // Must come first, since the parsers called below write to p->mms without checking it.
    if (new_mms(p) == nullptr) return fail_mm7(p, 3000);
    mms_t *mms = p->mms;
    QE *qe = p->qe;
    if (qe != nullptr) {
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_MMS);
        qe_option_replaceint(qe, ZRP_KEY_MSGSUBTYPE, p->messagetype);
    }
    mms->messagetype = p->messagetype;
    if (p->transactionid != nullptr) {
        oqa_free(mms->transactionid);
        // Ownership of the id moves to the message. The pointer is cleared so that parseinfo_clear
        // doesn't free the same string again.
        mms->transactionid = p->transactionid;
        p->transactionid = nullptr;
    }
    // TimeStamp and ExpiryDate can come in either order, so they are collected here and combined
    // after the walk.
    bool have_expiry = false, have_ts = false;
    struct tm ts{}, expiry{};
    int relative = 0;
    const int r = each_child(n, [&](Node c) -> int {
        const std::string v = text_of(c);
        if (named(c, "MM7Version")) {
            set(&p->mm7version, v);
        } else if (named(c, "MMSRelayServerID")) {
            if (qe != nullptr) qe_option_add(qe, ZRP_KEY_MMS_RELAY_SERVER_ID, v.c_str());
        } else if (named(c, "MessageClass")) {
            if (v.empty()) return fail_mm7(p, 2007);
            mms_setmessageclass_value(mms, trim(v).c_str());
        } else if (named(c, "TimeStamp")) {
            if (v.empty()) return fail_mm7(p, 2007);
            struct tm tm{};
            const time_t t = xml_parse_time2(v.c_str(), &tm);
            // A TimeStamp that can't be read is ignored, as it is just information; an unreadable
            // delivery or expiry time below fails the request.
            if (t > 0) {
                if (qe != nullptr) qe_option_replacetime(qe, ZRP_KEY_SENDERTS, t);
                ts = tm;
                have_ts = true;
            }
        } else if (named(c, "EarliestDeliveryTime")) {
            if (v.empty()) return fail_mm7(p, 2007);
            const time_t t = xml_parse_time(v.c_str());
            if (t < 1) return fail_mm7(p, 2007);
            if (qe != nullptr) qe_option_replacetime(qe, ZRP_KEY_DELTIME, t);
        } else if (named(c, "ExpiryDate")) {
            if (v.empty()) return fail_mm7(p, 2007);
            if (xml_parse_date(v.c_str(), &expiry, &relative) < 0) return fail_mm7(p, 2007);
            oqa_free(mms->expirydate);
            // The text is kept as it was received, next to the validity computed from it further
            // down.
            mms->expirydate = xstrdup(v.c_str());
            have_expiry = true;
        } else if (named(c, "DeliveryReport")) {
            if (v.empty()) return fail_mm7(p, 2007);
            // Only "true", in any letter case, asks for a report; other values leave the option as
            // it is.
            if (strcasecmp(trim(v).c_str(), "true") == 0 && qe != nullptr) qe_option_replaceint(qe, ZRP_KEY_DLR, 1);
        } else if (named(c, "Priority")) {
            return mms_parse_priovalue(d, c, p);
        } else if (named(c, "Recipients")) {
            return mms_parse_recipients(d, c, p);
        } else if (named(c, "Subject")) {
            if (!v.empty() && qe != nullptr) qe_option_add(qe, ZRP_KEY_SUBJECT, v.c_str());
        } else if (named(c, "SenderAddress")) {
            if (!v.empty()) set_from(p, v);
        } else if (named(c, "Content")) {
            return mms_parse_content(d, c, p);
        } else if (named(c, "SenderIdentification")) {
            return mms_parse_senderidentification(d, c, p);
        } else if (named(c, "Sender")) {
            return mms_parse_senderaddress(d, c, p);
        }
        return 0;
    });
    if (r < 0) return -1;
    if (have_expiry) {
        struct tm end{};
        // A relative expiry counts from the message's TimeStamp or, without one, from p->now.
        // "P1D" without a TimeStamp therefore ends 86400 seconds after p->now.
        if (relative) {
            struct tm base{};
            if (have_ts) base = ts;
            else gmtime_r(&p->now, &base);
            xml_dateadd(&base, &expiry, &end);
        } else {
            end = expiry;
        }
        const time_t t = timegm(&end);
        // The validity is stored as seconds from now. An expiry already past gives 0 and not a
        // negative number, and one too far away for an int is held at INT32_MAX.
        if (t >= 0 && qe != nullptr) qe_option_replaceint(qe, ZRP_KEY_VP, t - p->now < 0 ? 0 : static_cast<int>(std::min<time_t>(t - p->now, INT32_MAX)));
    }
    return 0;
}

int mms_parse_status(Doc, Node n, parseinfo_t *p) {
    return each_child(n, [p](Node c) {
        if (named(c, "StatusCode")) {
            const std::string v = trim(text_of(c));
            if (v.empty()) return fail_mm7(p, 2007);
            char *end = nullptr;
            const long code = strtol(v.c_str(), &end, 10);
            // The whole text must be a number, so "1000" is read while "1000x" and an empty code
            // end as 2007. The range check comes before the value is narrowed to int.
            if (end == v.c_str() || *end != 0 || code < 0 || code > 99999) return fail_mm7(p, 2007);
            p->mm7status = static_cast<int>(code);
        } else if (named(c, "StatusText")) {
            set(&p->statustext, text_of(c));
        }
        return 0;
    });
}

int mms_parse_submitrsp(Doc d, Node n, parseinfo_t *p) {
    return each_child(n, [d, p](Node c) {
        // A Status without a StatusCode leaves mm7status as the caller set it, which
        // mms_decodesoapreply then turns into 2007.
        if (named(c, "Status")) return mms_parse_status(d, c, p);
        if (named(c, "MessageID")) {
            const std::string v = text_of(c);
            // An empty MessageID fails the reply with 2007, even when a Status has been read
            // before it.
            if (v.empty()) return fail_mm7(p, 2007);
            set(&p->messageid, v);
        }
        return 0;
    });
}

int mms_parse_fault(Doc, Node n, parseinfo_t *p) {
    return each_child(n, [p](Node c) {
        const std::string v = trim(text_of(c));
        if (named(c, "faultcode")) {
            // A client fault gives the general code 2000, which a number in a following
            // faultstring makes more exact.
            if (v == "env:Client" || v == "SOAP-ENV:Client") p->mm7status = 2000;
        } else if (named(c, "faultstring") && !v.empty() && isdigit(static_cast<unsigned char>(v[0]))) {
            char *end = nullptr;
            // Text after the number is allowed here: "2001 Operation restricted" gives 2001. A
            // number out of range leaves the status as it was.
            const long code = strtol(v.c_str(), &end, 0);
            if (end != v.c_str() && code >= 0 && code <= 99999) p->mm7status = static_cast<int>(code);
        }
        return 0;
    });
}

// Keeps the id in the parseinfo_t, because the message it belongs to is created later, when the
// body is read.
int mms_parse_header(Doc, Node n, parseinfo_t *p) {
    return each_child(n, [p](Node c) {
        if (!named(c, "TransactionID")) return 0;
        const std::string v = trim(text_of(c));
        if (v.empty()) return fail_mm7(p, 2007);
        set(&p->transactionid, v);
        return 0;
    });
}

int mms_parse_body(Doc d, Node n, parseinfo_t *p) {
    p->messagetype = -1;
    bool known = false;
    const int r = each_child(n, [&](Node c) {
        if (named(c, "SubmitReq") || named(c, "DeliverReq")) {
            known = true;
            // Set before the call, because the request parser copies it into the message and the
            // queue entry.
            p->messagetype = named(c, "SubmitReq") ? 128 : 135;
            return mms_parse_submit_and_deliver_req(d, c, p);
        }
        // A DeliverRsp answers our DeliverReq as a SubmitRsp answers a
        // SubmitReq; without it every DeliverReq would end unsupported.
        if (named(c, "SubmitRsp") || named(c, "DeliverRsp") || named(c, "Fault")) {
            known = true;
            const int rr = named(c, "Fault") ? mms_parse_fault(d, c, p) : mms_parse_submitrsp(d, c, p);
            p->messagetype = 129;
            return rr;
        }
        return 0;
    });
    if (r < 0) return -1;
    // A body without a known element is reported through the status alone. The parse itself
    // succeeds, so the caller must look at mm7status as well as the return value.
    if (!known) p->mm7status = 4003;
    return 0;
}

// Children are handled in document order, so the header's TransactionID is there when the body
// needs it.
int mms_parse_envelope(Doc d, Node n, parseinfo_t *p) {
    return each_child(n, [d, p](Node c) {
        if (named(c, "Header")) return mms_parse_header(d, c, p);
        if (named(c, "Body")) return mms_parse_body(d, c, p);
        return 0;
    });
}

// ---- PAP ---------------------------------------------------------------------

int mms_parse_result(Doc, Node n, parseinfo_t *p) {
    std::string v;
    // Without a code attribute papstatus is left as it was, and a caller waiting for a reply code
    // then gets 2000 from mms_parse_xml.
    if (attr(n, "code", &v)) {
        char *end = nullptr;
        const long code = strtol(v.c_str(), &end, 10);
        if (end == v.c_str() || code < 0 || code > 99999) return fail_pap(p, 2000);
        p->papstatus = static_cast<int>(code);
    }
    if (attr(n, "desc", &v)) set(&p->statustext, v);
    if (attr(n, "message-id", &v)) set(&p->messageid, v);
    return 0;
}

int mms_parse_address(Doc, Node n, parseinfo_t *p) {
    std::string v;
    if (!attr(n, "address-value", &v)) return fail_pap(p, 2000);
    // A bare "12345" is taken for a phone number and gets the PLMN suffix. An address with "@" or
    // its own "/TYPE=" is already complete and stays unchanged.
    add_recipient(p, v, v.find('@') == std::string::npos && v.find("/TYPE=") == std::string::npos);
    return 0;
}

int mms_parse_qos(Doc, Node n, parseinfo_t *p) {
    std::string v;
    if (attr(n, "priority", &v)) {
        const int prio = priority_of(v);
        if (prio > 0) mms_setpriority(p->mms, prio);
    }
    return 0;
}

int mms_parse_pushmessage(Doc d, Node n, parseinfo_t *p) {
    std::string v;
    // Replacing an earlier push (3011) and progress notes (3001) are refused before a message is
    // created, so the sender learns of it at once.
    if (attr(n, "replace-push-id", &v)) return fail_pap(p, 3011);
    if (attr(n, "ppg-notify-requested-to", &v)) set(&p->dlrurl, v);
    if (attr(n, "progress-notes-requested", &v) && strcasecmp(v.c_str(), "true") == 0) return fail_pap(p, 3001);
    if (new_mms(p) == nullptr) return fail_pap(p, 3000);
    mms_t *mms = p->mms;
    QE *qe = p->qe;
    if (qe != nullptr) {
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_MMS);
        // The entry gets the same subtype, 128, as an MM7 SubmitReq, while the message itself is
        // marked as a push with 144.
        qe_option_replaceint(qe, ZRP_KEY_MSGSUBTYPE, 128);
    }
    mms->messagetype = 144;
    mms->transporttype = 144;
    if (attr(n, "push-id", &v)) {
        oqa_free(mms->pushid);
        mms->pushid = xstrdup(v.c_str());
    }
    if (attr(n, "deliver-before-timestamp", &v)) {
        // The deadline becomes a validity in seconds from now, 0 when it has passed. A time that
        // can't be read, or one before 1970, is refused with 2000.
        const time_t t = xml_parse_time(v.c_str());
        if (t < 1) return fail_pap(p, 2000);
        if (qe != nullptr) qe_option_replaceint(qe, ZRP_KEY_VP, t - p->now < 0 ? 0 : static_cast<int>(std::min<time_t>(t - p->now, INT32_MAX)));
    }
    if (attr(n, "deliver-after-timestamp", &v)) {
        const time_t t = xml_parse_time(v.c_str());
        if (t < 1) return fail_pap(p, 2000);
        if (qe != nullptr) qe_option_replacetime(qe, ZRP_KEY_DELTIME, t);
    }
    return each_child(n, [d, p, mms](Node c) {
        if (named(c, "address")) {
            p->recipients = mms->to;
            return mms_parse_address(d, c, p);
        }
        if (named(c, "quality-of-service")) return mms_parse_qos(d, c, p);
        return 0;
    });
}

int mms_parse_resultnotification(Doc d, Node n, parseinfo_t *p) {
    if (new_mms(p) == nullptr) return fail_pap(p, 3000);
    mms_t *mms = p->mms;
    // Marks the entry as a delivery report rather than a message to be sent on.
    if (p->qe != nullptr) qe_option_replaceint(p->qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
    std::string v;
    // The notification carries its code and description as attributes of its own, so the result
    // parser is given this same element.
    if (mms_parse_result(d, n, p) < 0) return -1;
    if (attr(n, "push-id", &v)) {
        oqa_free(mms->pushid);
        mms->pushid = xstrdup(v.c_str());
    }
    if (attr(n, "sender-address", &v)) set_from(p, v);
    if (attr(n, "message-state", &v)) {
        static const struct {
            const char *name;
            int status;
        } kStates[] = {{"rejected", 6}, {"pending", 8},  {"delivered", 1}, {"undeliverable", 9},
                       {"expired", 5},  {"aborted", 7},  {"timeout", 5},   {"cancelled", 7}};
        // A state not in the table counts as 11. Several states share a value: expired and timeout
        // are both 5, aborted and cancelled both 7. Without the attribute the status isn't
        // touched.
        mms->status = 11;
        for (const auto &s : kStates)
            if (strcasecmp(v.c_str(), s.name) == 0) mms->status = s.status;
    }
    return each_child(n, [d, p, mms](Node c) {
        if (!named(c, "address")) return 0;
        p->recipients = mms->to;
        return mms_parse_address(d, c, p);
    });
}

int mms_parse_pap(Doc d, Node n, parseinfo_t *p) {
    std::string product;
    if (attr(n, "product-name", &product)) xlog(XLOG_DEBUG, "%s: PAP product `%s'\n", kFn, product.c_str());
    // Stays -1 until a known element is found, so a pap document without one is refused with 2000
    // after the walk.
    p->messagetype = -1;
    const int r = each_child(n, [d, p](Node c) {
        if (named(c, "push-message")) {
            p->messagetype = 144;
            return mms_parse_pushmessage(d, c, p);
        }
        if (named(c, "push-response")) {
            p->messagetype = 145;
            std::string v;
            if (attr(c, "push-id", &v)) set(&p->pushid, v);
            // A push-response holds its result in a child element, while the other responses here
            // have it in their own attributes.
            return each_child(c, [d, p](Node rc) { return named(rc, "response-result") ? mms_parse_result(d, rc, p) : 0; });
        }
        if (named(c, "badmessage-response")) {
            p->messagetype = 154;
            return mms_parse_result(d, c, p);
        }
        if (named(c, "resultnotification-message")) {
            p->messagetype = 148;
            return mms_parse_resultnotification(d, c, p);
        }
        if (named(c, "resultnotification-response")) {
            p->messagetype = 149;
            return mms_parse_result(d, c, p);
        }
        // For these requests just the type is recorded; their content is not read.
        if (named(c, "cancel-message")) p->messagetype = 146;
        else if (named(c, "statusquery-message")) p->messagetype = 150;
        else if (named(c, "ccq-message")) p->messagetype = 152;
        return 0;
    });
    if (r < 0) return -1;
    if (p->messagetype < 0) return fail_pap(p, 2000);
    return 0;
}

// ---- SI and SL ---------------------------------------------------------------

int mms_parse_indication(Doc, Node n, parseinfo_t *p) {
    // The indication's link goes to href and its text to contentname, the field that holds a
    // content reference for MM7.
    std::string v;
    if (attr(n, "href", &v)) set(&p->href, v);
    set(&p->contentname, text_of(n));
    return 0;
}

int mms_parse_si(Doc d, Node n, parseinfo_t *p) {
    return each_child(n, [d, p](Node c) { return named(c, "indication") ? mms_parse_indication(d, c, p) : 0; });
}

int mms_parse_sl(Doc, Node n, parseinfo_t *p) {
    std::string v;
    if (attr(n, "href", &v)) set(&p->href, v);
    return 0;
}

// Takes the PAP version from the DTD's public identifier. With "-//WAPFORUM//DTD PAP 2.1//EN" the
// last word is "2.1//EN", which gives major 2 and minor 1, as atoi stops at the slash. Without
// such an identifier the version fields are left alone.
void read_pap_version(Doc doc, parseinfo_t *p) {
    xmlDtdPtr dtd = doc->intSubset;
    if (dtd == nullptr || dtd->ExternalID == nullptr) return;
    const std::string id = reinterpret_cast<const char *>(dtd->ExternalID);
    if (id.find(" PAP ") == std::string::npos) return;
    const std::string word = id.substr(id.rfind(' ') + 1).substr(0, 39);
    const size_t dot = word.find('.');
    p->papmajor = atoi(word.substr(0, dot).c_str());
    p->papminor = dot != std::string::npos ? atoi(word.c_str() + dot + 1) : 0;
    for (Node c = dtd->children; c != nullptr; c = c->next) {
        if (c->type != XML_PI_NODE || c->name == nullptr || strcmp(reinterpret_cast<const char *>(c->name), "wap-pap-ver") != 0 ||
            c->content == nullptr)
            continue;
        const char *sv = strstr(reinterpret_cast<const char *>(c->content), "supported-versions=");
        // 19 is the length of "supported-versions=", so the log shows just the value.
        if (sv != nullptr) xlog(XLOG_DEBUG, "%s: PAP supported versions %s\n", kFn, sv + 19);
    }
}

// ---- dates -------------------------------------------------------------------

long fquotient(long a, long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
// The remainder is never negative for a positive b: fmodulo(-1, 60) is 59 with a quotient of -1,
// where the % operator would give -1. The borrow from seconds to minutes, hours and days depends
// on this.
long fmodulo(long a, long b) { return a - fquotient(a, b) * b; }
// This and fmodulo3 do the same for a range that starts at low and ends before high. Month 14 in
// the range 1 to 13 gives carry 1 and month 2; month 0 gives carry -1 and month 12.
long fquotient3(long a, long low, long high) { return fquotient(a - low, high - low); }
long fmodulo3(long a, long low, long high) { return fmodulo(a - low, high - low) + low; }

// Reads exactly two digits and moves s past them; on failure s stays put. The second character is
// looked at only when the first is a digit, so the end of the string is not overrun.
bool read2(const char *&s, int *out) {
    if (!isdigit(static_cast<unsigned char>(s[0])) || !isdigit(static_cast<unsigned char>(s[1]))) return false;
    *out = (s[0] - '0') * 10 + (s[1] - '0');
    s += 2;
    return true;
}

}  // namespace

extern "C" {

// Month 0 stands for December of the year before, which xml_dateadd asks for when it steps back
// from January. Years divisible by 100 are leap years only if 400 divides them: 2000 has 29 days
// in February, 1900 has 28.
int maxdays(int year, int month) {
    if (month == 0) return 31;
    if (month == 2) return (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)) ? 29 : 28;
    if (month == 4 || month == 6 || month == 9 || month == 11) return 30;
    return 31;
}

// Reads a dateTime such as 2024-05-01T12:00:00+02:00 and returns it in UTC, here 10:00:00. Failure
// is -1, the same value as the last second of 1969, so callers that need a usable time test for a
// result below 1.
time_t xml_parse_time2(const char *text, struct tm *out) {
    if (text == nullptr) return -1;
    const std::string t = trim(text);
    const char *s = t.c_str();
    char *end = nullptr;
    const bool neg = *s == '-';
    if (neg) s++;
    if (!isdigit(static_cast<unsigned char>(*s))) return -1;
    const long year = strtol(s, &end, 10);
    if (end - s < 4 || end - s > 4 || *end != '-') return -1;  // years 0001..9999
    s = end + 1;
    int mon, day, h, m, sec;
    // The order of the tests matters: each one moves s forward for the next, and the first
    // mismatch ends the chain.
    if (!read2(s, &mon) || *s++ != '-' || !read2(s, &day) || *s++ != 'T' || !read2(s, &h) || *s++ != ':' ||
        !read2(s, &m) || *s++ != ':' || !read2(s, &sec))
        return -1;
    if (*s == '.') {
        s++;
        // A fraction must have at least one digit, but it is dropped, since the result counts
        // whole seconds.
        if (!isdigit(static_cast<unsigned char>(*s))) return -1;
        while (isdigit(static_cast<unsigned char>(*s))) s++;
    }
    // A time without a zone is taken as UTC.
    long offset = 0;
    if (*s == 'Z') {
        s++;
    } else if (*s == '+' || *s == '-') {
        const int sign = *s == '-' ? -1 : 1;
        s++;
        int oh, om;
        if (!read2(s, &oh) || *s++ != ':' || !read2(s, &om) || oh > 14 || om > 59) return -1;
        offset = sign * (oh * 3600L + om * 60L);
    }
    if (*s != 0) return -1;
    // 24:00:00 is allowed as the end of a day, and timegm turns it into 00:00:00 of the next one.
    // Second 60 is allowed for leap seconds and rolls over in the same way.
    if (neg || year < 1 || mon < 1 || mon > 12 || day < 1 || day > maxdays(static_cast<int>(year), mon) || h > 24 ||
        m > 59 || sec > 60 || (h == 24 && (m != 0 || sec != 0)))
        return -1;
    struct tm tm{};
    tm.tm_year = static_cast<int>(year) - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = sec;
    const time_t r = timegm(&tm) - offset;
    // *out is the time after the zone was applied, in UTC, and not the fields as they were
    // written.
    if (out != nullptr) gmtime_r(&r, out);
    return r;
}

time_t xml_parse_time(const char *text) { return xml_parse_time2(text, nullptr); }

int xml_parse_date(const char *text, struct tm *tm, int *relative) {
    if (text == nullptr || tm == nullptr) return -1;
    const std::string t = trim(text);
    if (t.empty()) return -1;
    const char *s = t.c_str();
    const bool negative = *s == '-';
    if (negative) s++;
    // Without a "P" the text is a point in time, and *relative tells the caller to use it as it
    // stands and not to add it to a base.
    if (*s != 'P') {
        if (relative != nullptr) *relative = 0;
        return xml_parse_time2(t.c_str(), tm) == -1 ? -1 : 0;
    }
    // For a duration, *tm holds plain counts without the 1900 and zero-based month offsets:
    // "P1Y2M3DT4H5M6S" gives year 1, month 2, day 3, hour 4, minute 5, second 6. Such a result is
    // meant for xml_dateadd, not for timegm.
    if (relative != nullptr) *relative = 1;
    *tm = {};
    s++;
    long value = 0;
    bool digits = false, in_time = false, any = false, fraction = false;
    int last_date = 0;  // 1 year, 2 month, 3 day
    bool had_second = false;
    bool time_field = false;
    for (; *s != 0 && *s != 'Z'; s++) {
        const char c = *s;
        if (isdigit(static_cast<unsigned char>(c))) {
            if (!fraction) {
                value = value * 10 + (c - '0');
                // Tested after every digit, so a long run of digits is refused before the value
                // can overflow.
                if (value > XML_MAXFIELD) return -1;
            }
            digits = true;
            continue;
        }
        if (c == '.') {
            if (!digits || fraction) return -1;
            fraction = true;
            continue;
        }
        if (c == 'T') {
            if (in_time) return -1;
            in_time = true;
            continue;
        }
        if (!digits) return -1;
        // The leading minus applies to every field, so "-P1DT2H" gives day -1 and hour -2.
        const int v = static_cast<int>(negative ? -value : value);
        if (!in_time) {
            // Date fields may not go back in order, so "P1D2Y" fails, and they take no fraction.
            // An "M" here means months; after the "T" it means minutes.
            const int order = c == 'Y' ? 1 : c == 'M' ? 2 : c == 'D' ? 3 : 0;
            if (order == 0 || order < last_date || fraction) return -1;
            last_date = order;
            (order == 1 ? tm->tm_year : order == 2 ? tm->tm_mon : tm->tm_mday) = v;
        } else {
            if (c == 'H' && !fraction) tm->tm_hour = v;
            else if (c == 'M' && !had_second && !fraction) tm->tm_min = v;
            else if (c == 'S') tm->tm_sec = v, had_second = true;
            else return -1;
            time_field = true;
        }
        any = true;
        value = 0;
        digits = false;
        fraction = false;
    }
    // "P5" ends in digits without a unit, and "P" has no field at all; both fail.
    if (digits || !any) return -1;
    if (in_time && !time_field) xlog(XLOG_DEBUG, "%s: duration `%s' has T without a time\n", "xml_parse_date", t.c_str());
    return 0;
}

// Adds a duration d, as xml_parse_date leaves it, to the calendar time base. Months and years go
// first, then seconds up to hours, and days last, because the length of the month reached decides
// how days are counted. Fields of d may be negative.
void xml_dateadd(const struct tm *base, const struct tm *d, struct tm *result) {
    if (base == nullptr || d == nullptr || result == nullptr) return;
    const long syear = base->tm_year + 1900L, smonth = base->tm_mon + 1L;
    long temp = smonth + d->tm_mon;
    long month = fmodulo3(temp, 1, 13);
    long carry = fquotient3(temp, 1, 13);
    long year = syear + d->tm_year + carry;
    temp = base->tm_sec + static_cast<long>(d->tm_sec);
    const long sec = fmodulo(temp, 60);
    carry = fquotient(temp, 60);
    temp = base->tm_min + static_cast<long>(d->tm_min) + carry;
    const long min = fmodulo(temp, 60);
    carry = fquotient(temp, 60);
    temp = base->tm_hour + static_cast<long>(d->tm_hour) + carry;
    const long hour = fmodulo(temp, 24);
    carry = fquotient(temp, 24);
    const long md = maxdays(static_cast<int>(year), static_cast<int>(month));
    // The day is fitted to the new month before days are added: 31 January 2023 plus one month
    // gives 28 February, not 3 March.
    const long tempdays = base->tm_mday > md ? md : base->tm_mday < 1 ? 1 : base->tm_mday;
    long day = tempdays + d->tm_mday + carry;
    // Moves month by month until the day fits. 31 January plus one day is day 32, which becomes
    // day 1 with a carry to February. A day below 1 gains the length of the month before and moves
    // back.
    for (;;) {
        if (day < 1) {
            day += maxdays(static_cast<int>(month == 1 ? year - 1 : year), static_cast<int>(month - 1));
            carry = -1;
        } else if (day > maxdays(static_cast<int>(year), static_cast<int>(month))) {
            day -= maxdays(static_cast<int>(year), static_cast<int>(month));
            carry = 1;
        } else {
            break;
        }
        temp = month + carry;
        month = fmodulo3(temp, 1, 13);
        year += fquotient3(temp, 1, 13);
    }
    struct tm r{};
    r.tm_year = static_cast<int>(year - 1900);
    r.tm_mon = static_cast<int>(month - 1);
    r.tm_mday = static_cast<int>(day);
    r.tm_hour = static_cast<int>(hour);
    r.tm_min = static_cast<int>(min);
    r.tm_sec = static_cast<int>(sec);
    // The round trip through timegm fills in the weekday and the day of the year, which the
    // arithmetic above doesn't set.
    const time_t t = timegm(&r);
    gmtime_r(&t, result);
}

// Releases the strings and sets them to null, so it may be called twice. The message, the queue
// entry and the status codes are left to the caller.
void parseinfo_clear(parseinfo_t *p) {
    if (p == nullptr) return;
    for (char **f : {&p->dlrurl, &p->href, &p->transactionid, &p->messageid, &p->contentid, &p->contentname,
                     &p->statustext, &p->pushid, &p->supportedversions, &p->mm7version}) {
        oqa_free(*f);
        *f = nullptr;
    }
}

int mms_parse_xml(const char *buf, int len, parseinfo_t *p) {
    if (p == nullptr) return -1;
    // Read before parsing, because papstatus is both the caller's wish and the place where the
    // result goes.
    const bool reply_wanted = p->papstatus == PAP_STATUS_NONE;
    // Sets the codes of both dialects, since an unreadable document doesn't show which one it
    // belongs to.
    auto unreadable = [p]() {
        p->mm7status = 2007;
        p->papstatus = 2000;
        return -1;
    };
    if (buf == nullptr || len <= 0) return unreadable();
    // No network, no entity substitution, no DTD loading: a document from
    // a peer must not make us read files or fetch URLs.
    xmlDocPtr doc = xmlReadMemory(buf, len, nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return unreadable();
    // Frees the document on every return. The parsers copy what they keep, so nothing in p points
    // into it afterwards.
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> hold(doc, xmlFreeDoc);
    if (doc->intSubset != nullptr && doc->intSubset->entities != nullptr) {
        xlog(XLOG_WARNING, "%s: a document that declares entities is refused\n", kFn);
        return unreadable();
    }
    Node root = xmlDocGetRootElement(doc);
    if (root == nullptr) return unreadable();
    read_pap_version(doc, p);
    // Taken once, before the parsers run, so that every expiry in the document is measured from
    // the same moment.
    p->now = xtime_getsecs();
    int r = 0;
    // An unknown root is not an error here. It returns 0 with the codes as the caller set them,
    // unless a PAP reply was wanted, which the check below catches.
    if (named(root, "Envelope")) r = mms_parse_envelope(doc, root, p);
    else if (named(root, "pap")) r = mms_parse_pap(doc, root, p);
    else if (named(root, "si")) r = mms_parse_si(doc, root, p);
    else if (named(root, "sl")) r = mms_parse_sl(doc, root, p);
    if (r == 0 && reply_wanted && p->papstatus == PAP_STATUS_NONE) {
        p->papstatus = 2000;
        r = -1;
    }
    return r < 0 ? -1 : 0;
}

}  // extern "C"
