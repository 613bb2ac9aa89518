// Parlay X notifications.  See parlay.h.
#include "web/parlay.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <string.h>

#include <string>

#include "base/log.h"
#include "base/xstr.h"
#include "base/xtime.h"
#include "engine/connectorintake.h"
#include "engine/dlrreceipt.h"
#include "web/httpserver.h"

namespace {


// The element's name without its namespace prefix.
bool named(const xmlNode *n, const char *name) {
    // Whitespace between elements arrives as text nodes, so the walkers hand every child to this
    // test and other node kinds simply fail to match.
    if (n == nullptr || n->type != XML_ELEMENT_NODE || n->name == nullptr) return false;
    const char *s = reinterpret_cast<const char *>(n->name);
    // libxml2 keeps an undeclared prefix as part of the name, so "soapenv:Body" without its xmlns
    // still has to match "Body".
    const char *colon = strrchr(s, ':');
    return strcmp(colon != nullptr ? colon + 1 : s, name) == 0;
}

// xmlNodeGetContent returns a heap copy of the text of the node and its descendants, which must be
// released with xmlFree. An empty element gives an empty string.
std::string text_of(const xmlNode *n) {
    xmlChar *t = xmlNodeGetContent(n);
    std::string s = t != nullptr ? reinterpret_cast<const char *>(t) : "";
    xmlFree(t);
    return s;
}

// "tel:+4512" becomes "+4512". Text shorter than four characters or without the lower-case prefix
// is returned unchanged.
std::string without_tel(const std::string &s) { return s.compare(0, 4, "tel:") == 0 ? s.substr(4) : s; }

// Replaces the content instead of adding to it, so when an element is repeated the last one
// counts.
void set(vbuf_t *v, const std::string &s) {
    vbuf_truncatehead(v, vbuf_length(v));
    vbuf_append2(v, s.data(), static_cast<int>(s.size()));
}

// pd->message must exist already; parse_reception creates it before calling.
void parse_message(const xmlNode *node, parlay_data_t *pd) {
    message_t *m = pd->message;
    for (const xmlNode *n = node->children; n != nullptr; n = n->next) {
        if (named(n, "message")) {
            set(&m->message, text_of(n));
            m->charcode = 32;
        } else if (named(n, "senderAddress")) {
            set(&m->sourceaddr, without_tel(text_of(n)));
        } else if (named(n, "smsServiceActivationNumber")) {
            set(&m->destaddr, without_tel(text_of(n)));
        }
    }
}

void parse_reception(connectorchild_t *cc, const xmlNode *node, parlay_data_t *pd) {
    for (const xmlNode *n = node->children; n != nullptr; n = n->next) {
        if (named(n, "correlator")) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s correlator `%s'\n", "parlay_parse_notifySmsReception", cc_nameno(cc),
                  text_of(n).c_str());
        } else if (named(n, "message")) {
            // A second message element reuses the first message_t and overwrites its fields, so
            // one notification yields at most one message.
            if (pd->message == nullptr) pd->message = message_create();
            // msgtype is still unset here, so http_exec_parlay does not answer 200.
            if (pd->message == nullptr) return;
            parse_message(n, pd);
            pd->msgtype = static_cast<zrp_msgtype_t>(1);
        }
    }
}

// Fills the address and status of a receipt. An element that is absent leaves the value from
// parlay_data_init, which for the status is ZRP_STATUS_UNKNOWN.
void parse_delivery_status(const xmlNode *node, parlay_data_t *pd) {
    for (const xmlNode *n = node->children; n != nullptr; n = n->next) {
        if (named(n, "address")) {
            set(&pd->destaddr, without_tel(text_of(n)));
        } else if (named(n, "deliveryStatus")) {
            pd->status = parlay_message_status(text_of(n).c_str());
        }
    }
}

void parse_receipt(const xmlNode *node, parlay_data_t *pd) {
    for (const xmlNode *n = node->children; n != nullptr; n = n->next) {
        if (named(n, "correlator")) {
            set(&pd->messageid, text_of(n));
        } else if (named(n, "deliveryStatus")) {
            parse_delivery_status(n, pd);
        }
    }
    // Set even when the correlator or the status was absent; 5 is the value that leads
    // http_exec_parlay into its receipt branch.
    pd->msgtype = static_cast<zrp_msgtype_t>(5);
}

// True when the document declares an entity of any kind.
bool declares_entities(xmlDoc *doc) {
    // General and parameter entities sit in separate tables of each subset, so both are checked. A
    // DOCTYPE that declares no entities passes.
    xmlDtd *dtds[] = {doc->intSubset, doc->extSubset};
    for (xmlDtd *d : dtds)
        if (d != nullptr && (d->entities != nullptr || d->pentities != nullptr)) return true;
    return false;
}

}  // namespace

extern "C" {


// The comparison is exact and case-sensitive. Any other text, "DeliveredToNetwork" for example,
// counts as unknown and not as a failure.
zrp_status_t parlay_message_status(const char *text) {
    if (text == nullptr) return ZRP_STATUS_UNKNOWN;
    if (strcmp(text, "DeliveredToTerminal") == 0) return ZRP_STATUS_DELIVERED;
    if (strcmp(text, "DeliveryImpossible") == 0) return ZRP_STATUS_FAILED;
    return ZRP_STATUS_UNKNOWN;
}

// Overwrites the structure without releasing anything, so call it once before parsing and pair it
// with parlay_data_free.
void parlay_data_init(parlay_data_t *pd) {
    memset(pd, 0, sizeof *pd);
    pd->status = ZRP_STATUS_UNKNOWN;
    vbuf_init0(&pd->messageid);
    vbuf_init0(&pd->destaddr);
}

// Also frees a message that was already passed to connector_handle_message, since pd keeps
// ownership throughout.
void parlay_data_free(parlay_data_t *pd) {
    vbuf_freeptr(&pd->messageid);
    vbuf_freeptr(&pd->destaddr);
    if (pd->message != nullptr) message_free(pd->message);
    pd->message = nullptr;
}

// Returns 2 for input that is empty, unreadable, refused or not an Envelope. 0 only means the
// envelope was read: with no known notification in it msgtype stays 0, so the caller must test
// that too. *pd must have been initialised.
int parlay_parse(connectorchild_t *cc, const char *data, int len, parlay_data_t *pd) {
    static const char *const kFn = "parlay_parse";
    if (data == nullptr || len <= 0) return 2;
    // No network, no entity substitution, no DTD loading, default depth
    // and size limits.
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
#if LIBXML_VERSION >= 21300
    // The option exists only from libxml2 2.13 on, hence the version test.
    options |= XML_PARSE_NO_XXE;
#endif
    xmlDoc *doc = xmlReadMemory(data, len, nullptr, nullptr, options);
    if (doc == nullptr) {
        CCLOG(cc, XLOG_INFO, "%s: %s the notification is not a readable XML document\n", kFn, cc_nameno(cc));
        return 2;
    }
    int rc = 0;
    const xmlNode *root = xmlDocGetRootElement(doc);
    // Must come before any reader runs, because xmlNodeGetContent expands entity references even
    // when the parser left them unsubstituted.
    if (declares_entities(doc)) {
        CCLOG(cc, XLOG_WARNING, "%s: %s refused a notification that declares entities\n", kFn, cc_nameno(cc));
        rc = 2;
    } else if (root == nullptr || !named(root, "Envelope")) {
        rc = 2;
    } else {
        for (const xmlNode *body = root->children; body != nullptr; body = body->next) {
            // Skips the SOAP Header and the whitespace around it.
            if (!named(body, "Body")) continue;
            for (const xmlNode *n = body->children; n != nullptr; n = n->next) {
                if (named(n, "notifySmsReception"))
                    parse_reception(cc, n, pd);
                else if (named(n, "notifySmsDeliveryReceipt"))
                    parse_receipt(n, pd);
            }
        }
    }
    // The readers copied their texts, so nothing in *pd points into the tree.
    xmlFreeDoc(doc);
    return rc;
}

void parlay_append_reply(vbuf_t *v) {
    vbuf_append(v,
                "<?xml version=\"1.0\"?>\r\n"
                "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                "xmlns:ns1=\"http://www.csapi.org/schema/parlayx/sms/notification/v2_1/local\">\r\n"
                "<soapenv:Body>\r\n"
                "<ns1:notifySmsDeliveryReceiptResponse></ns1:notifySmsDeliveryReceiptResponse>\r\n"
                "</soapenv:Body>\r\n"
                "</soapenv:Envelope>");
}

void http_exec_parlay(http_request_t *r) {
    static const char *const kFn = "http_exec_parlay";
    connectorchild_t *cc = r->cc;
    // Stays the answer unless a branch below succeeds, so an unreadable body, an unknown
    // notification or a failed handler all end in 404.
    r->status = HTTP_STATUS_404_NOTFOUND;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s SOAPAction `%s', body:\n%s\n", kFn, cc_nameno(cc),
          r->soapaction != nullptr ? r->soapaction : "", vbuf_tostring(&r->data));
    // Ask for Basic credentials on a refusal.
    r->wwwprompt = 1;
    if (http_authorize(cc, r, r->authusername, r->authpassword, nullptr, nullptr, nullptr) != 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s notification refused: no valid login\n", kFn, cc_nameno(cc));
        return;
    }
    r->wwwprompt = 0;
    parlay_data_t pd;
    parlay_data_init(&pd);
    if (parlay_parse(cc, vbuf_tostring(&r->data), vbuf_length(&r->data), &pd) == 0) {
        if (pd.msgtype == 1 && pd.message != nullptr) {
            qeid_t id{};
            // The 200 is given only once the connector has accepted the message.
            if (connector_handle_message(cc, pd.message, &id) == 0) {
                r->status = HTTP_STATUS_200_OK;
                parlay_append_reply(&r->statustext);
            }
        } else if (pd.msgtype == 5) {
            dlrinfo_t *info = dlrinfo_create();
            if (info != nullptr) {
                info->status = pd.status;
                info->received_at = xtime_getsecs();
                // The parser reads no time from the receipt, so the arrival time serves for both
                // fields.
                info->ddate = info->received_at;
                // The correlator is what identifies the message the receipt belongs to.
                vbuf_appendbuf(&info->keyword, &pd.messageid);
                dlr_extract_and_send(cc, "", vbuf_tostring(&pd.destaddr), info, nullptr);
                r->status = HTTP_STATUS_200_OK;
                parlay_append_reply(&r->statustext);
            }
        }
    }
    // Reached on every path after parlay_data_init; the login refusal returns before it.
    parlay_data_free(&pd);
}

void parlay_install(void) {
    httpserver_handlers()->exec_parlay = http_exec_parlay;
}

}  // extern "C"
