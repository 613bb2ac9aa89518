/*
 * Turns an HTTP request into message submissions and collects the results for its reply.
 * http_exec_send parses the parameters, logs the client in, formats the addresses, builds one
 * queue entry and sends it, or a copy of it, through http_handle_received for each accepted
 * destination. The parts made there arrive in http_receive_one, which hands them to the connector.
 * Results gather in the request through http_request_set_response: plain text is written at once,
 * while JSON and XML results wait as parts until http_request_build_response makes the document.
 * httpsend_install enters both entry points in the server's handler table.
 */
#include "web/httpsend.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/charset.h"
#include "base/jsonbound.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/xtime.h"
#include "engine/connectoraddr.h"
#include "engine/connectorintake.h"
#include "engine/connectorrefresh.h"
#include "engine/connectortext.h"
#include "engine/dlrreceipt.h"
#include "engine/queue.h"
#include "engine/submission.h"
#include "engine/throttle.h"
#include "model/dlrinfo.h"
#include "web/httpserver.h"

namespace {

// Shared by all requests and handed out by httpsend_hooks. access_get_charge_balance must be set
// before a JSON or XML reply is built for a request with a connector child, as
// http_request_build_response calls through it.
httpsend_hooks_t g_hooks;

const char *nn(const char *s) { return s != nullptr ? s : ""; }

// Given to pbuf_create as the release function of response_parts: it frees the two buffers inside
// a part before the part itself.
void part_free(void *p) {
    auto *part = static_cast<http_response_part_t *>(p);
    if (part == nullptr) return;
    vbuf_freeptr(&part->id);
    vbuf_freeptr(&part->text);
    oqa_free(part);
}

std::string addr_text(const vbuf_t *v) { return std::string(vbuf_notnull(v), static_cast<size_t>(vbuf_length(v))); }

void set_response(http_request_t *r, const char *id, int status, const std::string &text) {
    http_request_set_response(r, id, status, text.c_str(), nullptr, nullptr);
}

// What the parameter walk gathers for the steps after it. In dlr and dcs, -1 means not given,
// which keeps an explicit 0 distinct from an absent parameter.
struct Settings {
    submission_t sub;  // address types and validity period
    int dlr = -1;
    int dcs = -1;
    bool udhi = false;
    int charcode = 0;
    Settings() { submission_init(&sub); }
};

// The parameters the walk keeps for after it (SUBMISSION_USE_DOOR).
void take_later(QE *qe, int key, const char *v, int len, Settings *s) {
    switch (key) {
    case ZRP_KEY_DLR: s->dlr = atoi(v); break;
    case ZRP_KEY_CHARCODE:
        // A charset that cannot be parsed leaves the earlier choice in place, which starts as the
        // request's own charset.
        if (const int code = charcode_parse(v); code >= 0) s->charcode = code;
        break;
    case ZRP_KEY_DLRADDRESS:
        qe_option_replace2(qe, key, v, len);
        // A report address implies that a report is wanted, unless the request says otherwise.
        // Both orders work: an earlier DLR of 0 is not below 0 and stays, and a later one
        // overwrites the 1.
        if (s->dlr < 0) s->dlr = 1;
        break;
    case ZRP_KEY_UDHI: s->udhi = atoi(v) == 1; break;
    case ZRP_KEY_DCS: s->dcs = atoi(v); break;
    default: break;
    }
}

// One request parameter onto the entry.  0, or the result code that refuses the request
// (its result already added).
int apply_entry(connectorchild_t *cc, http_request_t *r, QE *qe, const pdentry_t *e, int msgtype, Settings *s) {
    // Named after the calling function, so that log lines from the helper read as part of the send
    // request.
    static const char *const kFn = "http_exec_send";
    const char *v = vbuf_notnull(&e->value);
    const int len = vbuf_length(&e->value);
    // A parameter without a known key may still be given by number: submission_number reads the
    // key from its name. With neither, key stays -1 and the entry is treated as a custom option
    // below.
    int key = e->key != nullptr ? e->key->key : -1;
    if (e->key == nullptr && e->keyname != nullptr) {
        int n = 0;
        if (submission_number(e->keyname, &n)) key = n;
    }
    // Keys outside 1 to 228 do not refuse the request. The parameter is stored under its name if
    // the connector allows custom options and the name is not empty; otherwise it is logged and
    // dropped, and the walk goes on.
    if (key < 1 || key > 228) {
        const char *name = nn(e->keyname);
        if ((cc_connector_flags(cc, 1) & CF1_ALLOW_CUSTOM_OPTIONS_IN) != 0 && *name != '\0') {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s save custom option\n", kFn, cc_nameno(cc));
            qe_option_add_custom(qe, name, static_cast<int>(strlen(name)), v, len);
        } else {
            CCLOG(cc, XLOG_DEBUG, "%s: %s invalid key\n", kFn, cc_nameno(cc));
        }
        return 0;
    }
    const submission_rule_t rule = submission_rule(SUBMISSION_DOOR_HTTP, key);
    // These parameters depend on each other or on the message text, so they are put aside in
    // Settings and used after the whole walk, whatever their order in the request.
    if (rule.use == SUBMISSION_USE_DOOR) {
        take_later(qe, key, v, len, s);
        return 0;
    }
    // Hexadecimal that is not is as inconsistent as a header that does not parse.
    if (submission_apply(cc, qe, &s->sub, rule, key, v, len, msgtype, 1) > 0) {
        set_response(r, nullptr, 15, std::string("Inconsistent UDH values:") + v);
        return 15;
    }
    return 0;
}

// The request's text onto the entry.  0, or the refusing code (its result added).
int apply_message(connectorchild_t *cc, http_request_t *r, QE *qe, const postdata_t *pd, const Settings &s) {
    const char *m = vbuf_notnull(&pd->message);
    const size_t mlen = static_cast<size_t>(vbuf_length(&pd->message));
    std::string bytes(m, mlen);
    // For these two charsets the text arrives as hexadecimal and is decoded to bytes first; for
    // others it is passed on as it came. An empty text skips the decoding, so it is not reported
    // as invalid data.
    if (s.charcode == CHARCODE_8BIT || s.charcode == CHARCODE_UCS2) {
        if (mlen > 0 && !submission_unhex(std::string_view(m, mlen), &bytes)) {
            CCLOG(cc, XLOG_WARNING, "%s: %s rejecting invalid message data on the way in\n", "http_exec_send",
                  cc_nameno(cc));
            set_response(r, nullptr, 11, "Invalid message data.");
            return 11;
        }
    }
    if (submission_text(cc, qe, bytes.data(), static_cast<int>(bytes.size()), s.udhi, nullptr) != 0) {
        set_response(r, nullptr, 15, "Inconsistent UDH values.");
        return 15;
    }
    return 0;
}

// A client's delivery report into the report matching (takes qe).
void inject_dlr(connectorchild_t *cc, QE *qe) {
    // Without the info object the report is dropped, but the entry is still freed, since this
    // function has taken it over.
    dlrinfo_t *info = dlrinfo_create();
    if (info == nullptr) {
        qe_free0(qe);
        return;
    }
    info->status = static_cast<zrp_status_t>(zrp_getstatus(qe_option_get(qe, ZRP_KEY_MESSAGESTATE)));
    info->network_error = qe_option_getint(qe, ZRP_KEY_NETWORK_ERROR, info->network_error);
    info->bufferedstatus = qe_option_getint(qe, ZRP_KEY_BUFFEREDSTATUS, -1);
    info->npdus = qe_option_getint(qe, ZRP_KEY_PDUSEQMAX, info->npdus);
    // ORIGID is preferred as the reference to match by; DLRID is used when it is absent. With
    // neither, the keyword is left as dlrinfo_create made it.
    const char *ref = qe_option_get(qe, ZRP_KEY_ORIGID);
    if (ref == nullptr) ref = qe_option_get(qe, ZRP_KEY_DLRID);
    if (ref != nullptr) vbuf_append(&info->keyword, ref);
    info->cc = cc;
    // Both addresses are copied into strings because they are used after the entry has been freed.
    const std::string source = nn(qe_option_get(qe, ZRP_KEY_SOURCEADDR));
    const std::string dest = nn(qe_option_get(qe, ZRP_KEY_DESTADDR));
    qe_free0(qe);
    dlr_extract_and_send(cc, source.c_str(), dest.c_str(), info, nullptr);
}

// One part of a submission through http_receive_one (arg: the request).
int receive_part(connectorchild_t *cc, QE *part, void *arg) {
    // The argument must be the request that http_handle_received passed to submission_split; the
    // cast cannot check that.
    return http_receive_one(cc, part, static_cast<http_request_t *>(arg));
}

void append_json_text(vbuf_t *v, const vbuf_t *text) { vbuf_append_json(v, vbuf_notnull(text), vbuf_length(text)); }

// XML character data from ISO-8859-1 text.  XML 1.0 has no form at all
// for control characters other than TAB, LF and CR, not even a character
// reference: each of them becomes "?", so the document stays readable.
void append_xml_text(vbuf_t *v, const vbuf_t *text) {
    const char *p = vbuf_notnull(text);
    const int n = vbuf_length(text);
    for (int i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        // The longest reference written here is "&#xFF;", six characters and a NUL.
        char ref[16];
        switch (c) {
        case '"': vbuf_append(v, "&quot;"); break;
        case '&': vbuf_append(v, "&amp;"); break;
        case '\'': vbuf_append(v, "&apos;"); break;
        case '<': vbuf_append(v, "&lt;"); break;
        case '>': vbuf_append(v, "&gt;"); break;
        default:
            // An ISO-8859-1 byte has the same number as its Unicode character, so 0xE9 can be
            // written as "&#xE9;" whatever the document's encoding. TAB, LF and CR are written as
            // references too, because an XML parser would turn a literal CR into LF.
            if (c == '\t' || c == '\n' || c == '\r' || c >= 128) {
                snprintf(ref, sizeof ref, "&#x%X;", c);
                vbuf_append(v, ref);
            } else if (c < 32 || c == 127) {
                vbuf_appendbyte(v, '?');
            } else {
                vbuf_appendbyte(v, c);
            }
        }
    }
}

// The parameters of a JSON body.  The request comes before any log-in, so
// a document nested deeper or holding more values than any submission does
// is refused before the parser allocates for it: null, with the reply
// status 400.
postdata_t *json_parameters(connectorchild_t *cc, http_request_t *r, const char *text, int len) {
    // The check runs on the text after its conversion to UTF-8, the same bytes that the parser
    // then reads.
    const int bound = jsonbound_check(text, static_cast<size_t>(len), JSONBOUND_MAXDEPTH, JSONBOUND_MAXVALUES);
    if (bound != JSONBOUND_OK) {
        CCLOG(cc, XLOG_INFO, "%s: %s JSON body of %d bytes refused unparsed: %s\n", "http_request_parse_postdata",
              cc_nameno(cc), len, bound == JSONBOUND_TOO_DEEP ? "nested too deep" : "too many values");
        // Besides setting the reply status, this tells http_exec_send why it got null: it then
        // names the document's size or depth instead of missing parameters.
        r->status = HTTP_STATUS_400_BADREQUEST;
        return nullptr;
    }
    return postdata_parse_json(text, len);
}

}  // namespace

extern "C" {

httpsend_hooks_t *httpsend_hooks(void) { return &g_hooks; }

// Returns the parsed parameters, which the caller must release with postdata_free, or null when
// there is no data or a JSON body was refused. JSON is read from a request body alone; everything
// else goes to the form parser.
postdata_t *http_request_parse_postdata(connectorchild_t *cc, http_request_t *r) {
    int len = 0;
    http_contenttype_t type = HTTP_CONTENTTYPE_NONE;
    const char *text = http_request_get_data(r, &len, &type);
    if (text == nullptr || len <= 0) return nullptr;
    const bool body = r->nmethod == 2 && vbuf_length(&r->data) > 0;
    if (body && type == HTTP_CONTENTTYPE_JSON) {
        // Must live until the parser has returned, since text points into it after a conversion.
        vbuf_owner utf8;
        if (r->charset >= 0 && r->charset != CHARCODE_UTF8) {
            xstrcharset2(text, len, r->charset, CHARCODE_UTF8, &utf8);
            text = vbuf_notnull(&utf8);
            len = vbuf_length(&utf8);
        }
        // Set after the comparison above, which needs the original charset. http_exec_send later
        // takes the message's charset from here, and the parsed text is now UTF-8. A negative
        // charset is treated as UTF-8 without conversion.
        r->charset = CHARCODE_UTF8;
        postdata_t *pd = json_parameters(cc, r, text, len);
        return pd;
    }
    // The form parser reads to the terminating NUL; a body is NUL-terminated
    // by its buffer, a query by the target's.
    return postdata_parse(std::string(text, static_cast<size_t>(len)).c_str());
}

// Adds one result to the reply; the three texts are joined and a null one counts as empty. It may
// be called many times for a request, and the results keep the order of the calls. A null id means
// that no message was accepted for this result.
void http_request_set_response(http_request_t *r, const char *id, int status, const char *t1, const char *t2,
                               const char *t3) {
    if (r == nullptr) return;
    std::string text = std::string(nn(t1)) + nn(t2) + nn(t3);
    CCLOG(r->cc, XLOG_DEBUG2, "%s: %s result %d id %s: %s\n", "http_request_set_response", cc_nameno(r->cc), status,
          id != nullptr ? id : "-", text.c_str());
    if (r->response_contenttype == HTTP_CONTENTTYPE_JSON || r->response_contenttype == HTTP_CONTENTTYPE_XML) {
        // The list is created with the first result, so a request without results has none and
        // http_request_build_response must accept a null list.
        if (r->response_parts == nullptr) r->response_parts = pbuf_create(4, 4, part_free);
        auto *part = static_cast<http_response_part_t *>(oqa_calloc(1, sizeof(http_response_part_t)));
        // Without memory for the part the result is missing from the reply; the request itself
        // goes on.
        if (part == nullptr) return;
        part->status = status;
        vbuf_init0(&part->id);
        vbuf_init0(&part->text);
        if (id != nullptr) vbuf_append(&part->id, id);
        vbuf_append2(&part->text, text.data(), static_cast<int>(text.size()));
        pbuf_append(r->response_parts, part);
        return;
    }
    // A plain-text result is the id, the status and the text on lines of their own. A missing
    // recipient, for example, gives "-1\n8\nRecipient (DESTADDR) is missing\r\n".
    vbuf_append(&r->statustext, id != nullptr ? id : "-1");
    vbuf_append(&r->statustext, "\n");
    vbuf_appendint(&r->statustext, status);
    vbuf_append(&r->statustext, "\n");
    vbuf_append2(&r->statustext, text.data(), static_cast<int>(text.size()));
    vbuf_append(&r->statustext, "\r\n");
}

// Writes the collected parts as one JSON or XML document into statustext. Plain text needs no work
// here, as its results were written when they were added.
void http_request_build_response(http_request_t *r) {
    // A reply text that already exists is kept, so a second call does not append another document.
    if (r == nullptr || vbuf_length(&r->statustext) > 0) return;
    const bool json = r->response_contenttype == HTTP_CONTENTTYPE_JSON;
    if (!json && r->response_contenttype != HTTP_CONTENTTYPE_XML) return;
    vbuf_owner balance;
    // Asked for when the reply is built, after the submissions of this request have been handled.
    // An empty balance is left out of the document.
    if (r->cc != nullptr) g_hooks.access_get_charge_balance(r->cc, &balance, nullptr, r->username);
    vbuf_t *v = &r->statustext;
    const int n = r->response_parts != nullptr ? pbuf_size(r->response_parts) : 0;
    if (json) {
        vbuf_append(v, "{\n\t\"results\": [");
        for (int i = 0; i < n; i++) {
            auto *p = static_cast<http_response_part_t *>(pbuf_getat(r->response_parts, i));
            // The comma goes in front of every result but the first, so none is left after the
            // last one, where JSON does not allow it.
            vbuf_append(v, i == 0 ? "\n\t{\n\t\t\"status\": \"" : ",\n\t{\n\t\t\"status\": \"");
            vbuf_appendint(v, p->status);
            vbuf_append(v, "\"");
            // Results without an id, such as refusals, have no msgid member at all rather than an
            // empty one.
            if (vbuf_length(&p->id) > 0) {
                vbuf_append(v, ",\n\t\t\"msgid\": \"");
                append_json_text(v, &p->id);
                vbuf_append(v, "\"");
            }
            if (vbuf_length(&p->text) > 0) {
                vbuf_append(v, ",\n\t\t\"statustext\": \"");
                append_json_text(v, &p->text);
                vbuf_append(v, "\"");
            }
            vbuf_append(v, "\n\t}");
        }
        vbuf_append(v, "\n\t]");
        if (vbuf_length(&balance) > 0) {
            vbuf_append(v, ",\n\t\"balance\": \"");
            append_json_text(v, &balance);
            vbuf_append(v, "\"");
        }
        vbuf_append(v, "\n}\r\n");
    } else {
        vbuf_append(v, "<response>\n  <results>\n");
        for (int i = 0; i < n; i++) {
            auto *p = static_cast<http_response_part_t *>(pbuf_getat(r->response_parts, i));
            vbuf_append(v, "    <result>\n      <status>");
            vbuf_appendint(v, p->status);
            vbuf_append(v, "</status>\n");
            if (vbuf_length(&p->id) > 0) {
                vbuf_append(v, "      <msgid>");
                append_xml_text(v, &p->id);
                vbuf_append(v, "</msgid>\n");
            }
            if (vbuf_length(&p->text) > 0) {
                vbuf_append(v, "      <statustext>");
                append_xml_text(v, &p->text);
                vbuf_append(v, "</statustext>\n");
            }
            vbuf_append(v, "    </result>\n");
        }
        vbuf_append(v, "  </results>\n");
        if (vbuf_length(&balance) > 0) {
            vbuf_append(v, "  <balance>");
            append_xml_text(v, &balance);
            vbuf_append(v, "</balance>\n");
        }
        vbuf_append(v, "</response>\r\n");
    }
}

// Takes one part of a submission: the check before receiving comes first, then the part goes to
// the report matching or into the connector's queueing. A return of 0 means that nothing is left
// for the caller to report; other codes tell it why the part was not accepted.
int http_receive_one(connectorchild_t *cc, QE *qe, http_request_t *r) {
    vbuf_owner why;
    // Runs before the message type is looked at, so it covers injected delivery reports as well as
    // messages.
    const int code = submission_before_receive(cc, qe, &why);
    if (code != 0 && vbuf_length(&why) > 0) {
        http_request_set_response(r, nullptr, code, "Plugin failed: ", vbuf_tostring(&why), nullptr);
    } else if (code != 0) {
        http_request_set_response(r, nullptr, code, "Plugin failed", nullptr, nullptr);
    }
    vbuf_freeptr(&why);
    if (code != 0) return code;
    // An entry without a message type counts as type 1.
    if (qe_option_getint(qe, ZRP_KEY_MSGTYPE, 1) == ZRP_MSGTYPE_DLR) {
        if ((cc_connector_flags(cc, 1) & CF1_ALLOW_INJECT_DLR) == 0) {
            CCLOG(cc, XLOG_INFO, "%s: %s injecting delivery report not allowed (consider using ALLOW_INJECT_DLR)\n",
                  "http_receive_one", cc_nameno(cc));
            // The refusal is already written as result 10, so the function returns 0 and not the
            // code.
            http_request_set_response(r, nullptr, 10, "Injecting delivery report not allowed", nullptr, nullptr);
            qe_free0(qe);
            return 0;
        }
        inject_dlr(cc, qe);
        return 0;
    }
    qeid_t id{};
    const int rc = connector_handle_received(cc, qe, &id);
    // The new id is reported on success alone; after a failure rc goes up to the caller, which
    // words the result.
    if (rc == 0) http_request_set_response(r, id.s, 0, "OK", nullptr, nullptr);
    return rc;
}

// Sends the entry to one destination. With copy set the caller keeps qe and a duplicate is used;
// without it qe is given away, and the caller must not touch it again, whatever the return value.
int http_handle_received(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, http_request_t *r, int copy,
                         int *event) {
    throttle_control_cc(cc);
    if (copy) {
        qe = qe_duplicate(qe);
        // Nothing has been taken over at this point: the caller's entry is intact and can serve
        // the next destination.
        if (qe == nullptr) return ZRP_RC_BUSY;
    }
    int rc = connector_setformattedaddresses(cc, qe, source, dest);
    if (rc != 0) {
        // Frees the duplicate, or the caller's own entry when copy is 0; in both cases it belongs
        // to this function by now.
        qe_free0(qe);
        return rc;
    }
    return submission_split(cc, qe, source, dest, event, receive_part, r);
}

// Returns -1 when the request is refused as a whole, and 0 once the destinations have been gone
// through, even if some of them failed. The outcome for each destination is in the results and in
// r->status, not in the return value.
int http_exec_send(http_request_t *r) {
    static const char *const kFn = "http_exec_send";
    connectorchild_t *cc = r->cc;
    if (cc == nullptr || cc->connector == nullptr) return -1;
    connector_t *c = cc->connector;
    // Checked before parsing and log-in, so an overloaded server spends little work on a request
    // that it will turn away.
    if (connectors_totalqueuesizeexceeded(c, r->ct)) {
        CCLOG(cc, XLOG_WARNING, "%s: %s total queue size exceeded\n", kFn, cc_nameno(cc));
        r->status = HTTP_STATUS_503_SERVERBUSY;
        set_response(r, nullptr, 17, "Server busy");
        return -1;
    }
    postdata_t *pd = http_request_parse_postdata(cc, r);
    if (pd == nullptr) {
        set_response(r, nullptr, 2,
                     r->status == HTTP_STATUS_400_BADREQUEST ? "JSON document nested too deep or too large"
                                                              : "Mandatory parameters are missing");
        return -1;
    }
    // Releases the parameters on every return below. The addresses, entries and message text are
    // read from pd until the last destination is done.
    struct PdGuard {
        postdata_t *p;
        ~PdGuard() { postdata_free(p); }
    } guard{pd};
    // Turns an empty parameter into null, so that http_authorize sees it as not given.
    auto opt = [](const vbuf_t &v) -> const char * { return vbuf_length(&v) > 0 ? vbuf_tostring(&v) : nullptr; };
    char *user = nullptr;
    int rc = http_authorize(cc, r, opt(pd->username), opt(pd->password), opt(pd->impersonated), &user, nullptr);
    if (rc != 0) {
        // The name may have been set even though the log-in failed, and it has no owner yet; on
        // success it passes to the request below.
        oqa_free(user);
        set_response(r, nullptr, rc, rc == 16 ? "Out of credits" : "Login failed");
        return -1;
    }
    oqa_free(r->username);
    r->username = user;
    // A type given by the client wins; 0 means none was given and takes the connector's default.
    const int msgtype = pd->msgtype != 0 ? static_cast<int>(pd->msgtype) : static_cast<int>(c->default_msgtype);

    vbuf_owner source;
    // Formatting works on a copy, so the refusal texts can still quote the sender as the client
    // wrote it.
    vbuf_appendbuf(&source, &pd->sourceaddr);
    // Filled in by connector_formatsource and needed again later, when submission_setaddrtypes
    // fixes the address types.
    int forced = 0;
    if (connector_formatsource(cc, &source, msgtype, &forced) != 0) {
        set_response(r, nullptr, 9, "Sender (SOURCEADDR) " + addr_text(&pd->sourceaddr) + " not allowed, rejected");
        return -1;
    }
    const int ndest = pbuf_size(pd->dests);
    if (ndest == 0) {
        set_response(r, nullptr, 8, "Recipient (DESTADDR) is missing");
        return -1;
    }
    // The text as given is kept for the results beside the formatted buffer. The struct does not
    // free the buffer, as copies of it share the pointer; free_dests does that once for all.
    struct Dest {
        std::string given;
        vbuf_t *formatted;
        int rc;
    };
    std::vector<Dest> dests;
    dests.reserve(static_cast<size_t>(ndest));
    int failed = 0;
    for (int i = 0; i < ndest; i++) {
        auto *given = static_cast<vbuf_t *>(pbuf_getat(pd->dests, i));
        Dest d{addr_text(given), vbuf_createbuf(vbuf_notnull(given)), 0};
        // A failed allocation is recorded as the code of this destination and does not end the
        // request.
        d.rc = d.formatted != nullptr ? connector_formatdest(cc, d.formatted, msgtype) : ZRP_RC_BUSY;
        if (d.rc != 0) failed++;
        dests.push_back(d);
    }
    // Has to be called on every return from here on, because the formatted buffers have no other
    // owner.
    auto free_dests = [&]() {
        for (Dest &d : dests) vbuf_destroy(d.formatted);
        vbuf_freeptr(&source);
    };
    // With no usable destination the request ends before an entry is created. If at least one is
    // left, the failed ones are reported in their turn in the loop below.
    if (failed == ndest) {
        for (const Dest &d : dests) set_response(r, nullptr, 8, "Receiver (DESTADDR) " + d.given + " not allowed, rejected");
        free_dests();
        return -1;
    }
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) {
        set_response(r, nullptr, 17, "Message rejected");
        free_dests();
        return -1;
    }
    if (r->remote_host != nullptr) qe_option_replace(qe, ZRP_KEY_REMOTEIP, r->remote_host);
    if (r->remote_port != nullptr) qe_option_replace(qe, ZRP_KEY_REMOTEPORT, r->remote_port);
    qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, msgtype);
    if (r->username != nullptr && *r->username != '\0') qe_option_replace(qe, ZRP_KEY_USERNAME, r->username);
    Settings s;
    // The request's charset is the starting value, which a CHARCODE parameter or a DCS may
    // replace.
    s.charcode = r->charset >= 0 ? r->charset : 0;
    rc = 0;
    // Stops at the first parameter that refuses the request; apply_entry has then added the result
    // already.
    for (int i = 0; rc == 0 && i < pbuf_size(pd->entries); i++)
        rc = apply_entry(cc, r, qe, static_cast<const pdentry_t *>(pbuf_getat(pd->entries, i)), msgtype, &s);
    if (rc == 0) {
        if (s.charcode > 0) qe_option_replaceint(qe, ZRP_KEY_CHARCODE, s.charcode);
        if (s.dlr >= 0) qe_option_replaceint(qe, ZRP_KEY_DLR, s.dlr);
        if (vbuf_length(&pd->message) == 0 && (cc_connector_flags(cc, 0) & CF0_REJECT_EMPTY) != 0) {
            set_response(r, nullptr, 11, "Empty message body not allowed.");
            rc = 11;
        }
    }
    // The order matters: the DCS can change the charset, and apply_message needs the final one to
    // decide whether the text is hexadecimal.
    if (rc == 0) {
        submission_setaddrtypes(c, qe, &s.sub, forced);
        connector_checkvp(cc, qe, s.sub.vp);
        if (s.dcs >= 0) {
            const int code = qe_parsedcs(qe, s.dcs);
            if (code > 0) s.charcode = code;
        }
        rc = apply_message(cc, r, qe, pd, s);
    }
    // Each failing step has added its own result, so there is just the cleanup left to do.
    if (rc != 0) {
        qe_free0(qe);
        free_dests();
        return -1;
    }
    // Room for the ids of the reply.
    if (r->response_contenttype == HTTP_CONTENTTYPE_TEXT)
        vbuf_ensure(&r->statustext, 20 * ndest);
    // The last usable destination gets the entry itself and earlier ones get copies, so the entry
    // is given away exactly once. With codes 0, 8, 0 the first destination uses a copy, the second
    // is skipped and the third takes the original. One exists, because the case where all failed
    // returned above.
    int last_ok = -1;
    for (int i = 0; i < ndest; i++)
        if (dests[static_cast<size_t>(i)].rc == 0) last_ok = i;
    for (int i = 0; i < ndest; i++) {
        // A request may name thousands of destinations: a refresh waits for
        // one of them, not for all.
        connector_pausepoint(cc);
        Dest &d = dests[static_cast<size_t>(i)];
        if (d.rc != 0) {
            // A later success does not reset the status, so one failed destination marks the whole
            // reply; among several failures the last one sets it.
            r->status = HTTP_STATUS_500_INTERNALSERVERERROR;
            set_response(r, nullptr, 8, "Receiver (DESTADDR) " + d.given + " not allowed, rejected");
            continue;
        }
        const int hrc = http_handle_received(cc, qe, &source, d.formatted, r, i != last_ok, nullptr);
        switch (hrc) {
        // Nothing is added here: http_receive_one has written the result with the message id.
        case 0: break;
        case 8:
            r->status = HTTP_STATUS_500_INTERNALSERVERERROR;
            set_response(r, nullptr, 8, "Receiver (DESTADDR) " + d.given + " not allowed, rejected");
            break;
        case 9:
            r->status = HTTP_STATUS_500_INTERNALSERVERERROR;
            set_response(r, nullptr, 9,
                         "Sender (SOURCEADDR) " + addr_text(&pd->sourceaddr) + " not allowed, rejected");
            break;
        case 16:
            // The client is told why, as for a refusal at the log-in, not
            // only by the status.
            r->status = HTTP_STATUS_402_PAYMENTREQUIRED;
            set_response(r, nullptr, 16, "Out of credits");
        {
            std::string ip;
            {
                // The address is copied under the lock and logged after its release, so the lock
                // is not held while the log is written.
                mutex_hold h(cc->userlock);
                ip = nn(cc->remoteip);
            }
            CCLOG(cc, XLOG_ERROR, "Invalid credits for %s, IP %s.\n", nn(r->username), ip.c_str());
        }
            break;
        default:
            r->status = HTTP_STATUS_500_INTERNALSERVERERROR;
            // Other codes are passed to the client as they are, with one common text.
            set_response(r, nullptr, hrc, "Message rejected");
            break;
        }
    }
    // Frees the buffers but not the entry, which went to http_handle_received with the last usable
    // destination.
    free_dests();
    return 0;
}

// Has to run before the server handles send requests, which reach this code through the two
// handler pointers.
void httpsend_install(void) {
    httpserver_handlers()->exec_send = http_exec_send;
    httpserver_handlers()->build_response = http_request_build_response;
}

}  // extern "C"
