// HLR look-ups over HTTP.  See hlrlookup.h.
#include "web/hlrlookup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/xstr.h"
#include "engine/connectoraddr.h"
#include "engine/connectorintake.h"
#include "engine/connectorsession.h"
#include "engine/dlrreceipt.h"
#include "web/httpsend.h"
#include "web/httpserver.h"

namespace {

// What a report says about one look-up. Strings the report lacks stay empty, and the response then
// leaves their elements out.
struct Answer {
    int status = ZRP_STATUS_UNKNOWN;
    int reason = 0;
    std::string mcc, mnc, msc, imsi;
};

// The response queue of one waiting request.
struct Waiter {
    // Guards answer. Where both locks are needed, g_hlr_lock is taken first; the reverse order
    // could deadlock.
    std::mutex lock;
    std::condition_variable cond;
    std::optional<Answer> answer;
};

// Guards g_waiting.
std::mutex g_hlr_lock;
// Keyed by message id. Shared ownership keeps a Waiter alive for whichever side still uses it
// after the entry is erased.
std::map<std::string, std::shared_ptr<Waiter>> g_waiting;
// Seconds to wait for an answer. Atomic, as it is read without a lock; wait_for reads it anew each
// round, so a change also reaches waits in progress.
std::atomic<int> g_wait{30};

std::string option(QE *qe, int key) {
    const char *s = qe_option_get(qe, key);
    return s != nullptr ? s : "";
}

const char *errtext(int code) {
    switch (code) {
    case 1: return "Unknown subscriber";
    case 2: return "Invalid user credentials";
    case 3: return "Lookup failed";
    case 4: return "Out of credits";
    case 5: return "Absent subscriber";
    case 6: return "Invalid MSISDN";
    case 7: return "Lookup timed out";
    case 8: return "Call barred";
    default: return "Unknown error";
    }
}

void xml(vbuf_t *v, const std::string &s) { vbuf_appendcdata2(v, s.data(), static_cast<int>(s.size())); }

void json(vbuf_t *v, const std::string &s) { vbuf_append_json(v, s.data(), static_cast<int>(s.size())); }

// Builds the XML body. Each optional part is left out when empty, and the hlr element appears when
// at least one of mcc and mnc is known.
void success_xml(vbuf_t *v, const std::string &msisdn, const Answer &a, const std::string &balance) {
    vbuf_append(v, "<lookupResponse>\n <subscriber>\n  <msisdn>");
    xml(v, msisdn);
    vbuf_append(v, "</msisdn>\n </subscriber>\n");
    if (!a.mcc.empty() || !a.mnc.empty()) {
        vbuf_append(v, " <hlr>\n");
        if (!a.mcc.empty()) {
            vbuf_append(v, "  <mcc>");
            xml(v, a.mcc);
            vbuf_append(v, "</mcc>\n");
        }
        if (!a.mnc.empty()) {
            vbuf_append(v, "  <mnc>");
            xml(v, a.mnc);
            vbuf_append(v, "</mnc>\n");
        }
        vbuf_append(v, " </hlr>\n");
    }
    if (!a.msc.empty()) {
        vbuf_append(v, " <location>\n  <msc>");
        xml(v, a.msc);
        vbuf_append(v, "</msc>\n </location>\n");
    }
    if (!balance.empty()) {
        vbuf_append(v, " <credits>");
        xml(v, balance);
        vbuf_append(v, "</credits>\n");
    }
    vbuf_append(v, "</lookupResponse>\n");
}

void success_json(vbuf_t *v, const std::string &msisdn, const Answer &a) {
    vbuf_append(v, "{\n\t\"lookupResponse\": {\n\t\t\"subscriber\": {\n\t\t\t\"msisdn\": \"");
    json(v, msisdn);
    vbuf_append(v, "\"\n\t\t}");
    if (!a.mcc.empty() || !a.mnc.empty()) {
        vbuf_append(v, ",\n\t\t\"hlr\": {");
        if (!a.mcc.empty()) {
            vbuf_append(v, "\n\t\t\t\"mcc\": \"");
            json(v, a.mcc);
            vbuf_append(v, "\"");
            // The comma depends on mnc as well, so an mcc standing alone leaves no trailing comma.
            if (!a.mnc.empty()) vbuf_append(v, ",");
        }
        if (!a.mnc.empty()) {
            vbuf_append(v, "\n\t\t\t\"mnc\": \"");
            json(v, a.mnc);
            vbuf_append(v, "\"");
        }
        vbuf_append(v, "\n\t\t}");
    }
    if (!a.msc.empty()) {
        vbuf_append(v, ",\n\t\t\"location\": {\n\t\t\t\"msc\": \"");
        json(v, a.msc);
        vbuf_append(v, "\"\n\t\t}");
    }
    vbuf_append(v, "\n\t}\n}");
}

// Null when the request carries no data; otherwise the caller frees the result.
postdata_t *parameters(http_request_t *r) {
    int len = 0;
    http_contenttype_t type = HTTP_CONTENTTYPE_NONE;
    const char *text = http_request_get_data(r, &len, &type);
    if (text == nullptr) return nullptr;
    if (type == HTTP_CONTENTTYPE_JSON) return postdata_parse_json(text, len);
    // The copy cuts the text at len and ends it with a NUL, which the form parser's plain pointer
    // argument needs.
    return postdata_parse(std::string(text, static_cast<size_t>(len)).c_str());
}

// The first entry with this key wins; a missing one reads as empty. Entries whose name has no key
// are passed over. pd must not be null.
std::string parameter(const postdata_t *pd, int key) {
    for (int i = 0; i < pbuf_size(pd->entries); i++) {
        const auto *e = static_cast<const pdentry_t *>(pbuf_getat(pd->entries, i));
        if (e->key != nullptr && e->key->key == key) return vbuf_tostring(&e->value);
    }
    return "";
}

// Waits for the answer of id; removes the entry when none came.
std::optional<Answer> wait_for(http_request_t *r, const std::string &id, const std::shared_ptr<Waiter> &w) {
    // One round lasts up to a second, so the default of 30 gives about 30 seconds, with a look at
    // the connection after each round.
    for (int i = 0; i < g_wait.load(); i++) {
        {
            std::unique_lock<std::mutex> g(w->lock);
            // The condition is tested before sleeping too, so an answer that came before this call
            // is not missed. The entry needs no removal here: hlrlookup_reply erased it.
            if (w->cond.wait_for(g, std::chrono::milliseconds(1000), [&] { return w->answer.has_value(); }))
                return w->answer;
        }
        if (r->ct != nullptr) {
            int brk = 0, cont = 0;
            ct_update_for_incoming(r->ct, &brk, &cont);
            // The connection asks to stop, so the rest of the waiting time is given up.
            if (brk != 0) break;
        }
    }
    // An answer may slip in between the last round and this lock. It is still returned, because
    // answer is read again under both locks; after the erase none can arrive.
    std::lock_guard<std::mutex> g(g_hlr_lock);
    g_waiting.erase(id);
    std::lock_guard<std::mutex> wl(w->lock);
    return w->answer;
}

}  // namespace

extern "C" {


// With 0 wait_for runs no round, and just an answer that is already there counts.
void hlrlookup_set_wait(int seconds) { g_wait = seconds; }

void http_hlrlookup_set_error(http_request_t *r, int code) {
    vbuf_t *v = &r->statustext;
    vbuf_append(v, "<lookupResponse>\n <error>\n  <errorcode>");
    vbuf_appendint(v, code);
    vbuf_append(v, "</errorcode>\n  <errtext>");
    vbuf_append(v, errtext(code));
    vbuf_append(v, "</errtext>\n </error>\n</lookupResponse>\n");
}

// Checks number, user and credits, queues a look-up message, then blocks this thread until
// hlrlookup_reply delivers the answer or the wait ends. The result goes to the request's
// statustext.
void http_exec_hlrlookup(http_request_t *r) {
    static const char *const kFn = "http_exec_hlrlookup";
    connectorchild_t *cc = r->cc;
    postdata_t *pd = parameters(r);
    const std::string msisdn = pd != nullptr ? parameter(pd, ZRP_KEY_MSISDN) : "";
    // Also covers pd being null, so the code below may use pd freely.
    if (msisdn.empty()) {
        http_hlrlookup_set_error(r, 1);
        postdata_free(pd);
        return;
    }
    char *user = nullptr;
    const int rc = http_authorize(cc, r, vbuf_tostring(&pd->username), vbuf_tostring(&pd->password),
                                  vbuf_length(&pd->impersonated) > 0 ? vbuf_tostring(&pd->impersonated) : nullptr,
                                  &user, "creditslookup");
    if (rc != 0) {
        // Code 16 is reported as "Out of credits", every other refusal as "Invalid user
        // credentials".
        http_hlrlookup_set_error(r, rc == 16 ? 4 : 2);
        postdata_free(pd);
        return;
    }
    std::string route;
    // A route parameter counts when the connector allows it or the user has the permission;
    // otherwise it is ignored without an error.
    if ((cc->connector != nullptr && (cc->connector->flags & CF0_ALLOWROUTE) != 0) ||
        connector_havepermission(cc, AU_PERM_HTTP_ROUTE) != 0)
        route = parameter(pd, ZRP_KEY_ROUTE);
    QE *qe = connector_createqe(cc);
    if (qe == nullptr) {
        http_hlrlookup_set_error(r, 3);
        oqa_free(user);
        postdata_free(pd);
        return;
    }
    qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, 21);
    // Asks for a report, since the answer to the look-up comes back as one.
    qe_option_replaceint(qe, ZRP_KEY_DLR, 1);
    qe_option_replaceint(qe, ZRP_KEY_VP, 15);
    if (!route.empty()) qe_option_replace(qe, ZRP_KEY_ROUTE, route.c_str());
    connector_setaddresses(cc, qe, nullptr, msisdn.c_str(), nullptr);
    if (user != nullptr && *user != '\0') {
        CCLOG(cc, XLOG_DEBUG, "%s: %s replacing the username with the impersonated one\n", kFn, cc_nameno(cc));
        qe_option_replace(qe, ZRP_KEY_USERNAME, user);
    }
    auto w = std::make_shared<Waiter>();
    std::string id;
    int queued;
    {
        // Registered under the lock: an answer arriving at once finds it.
        std::lock_guard<std::mutex> g(g_hlr_lock);
        qeid_t qid{};
        // Runs with g_hlr_lock held, so a quick hlrlookup_reply on another thread waits until the
        // entry exists. It must not call hlrlookup_reply on this same thread, as the mutex is not
        // recursive.
        queued = connector_handle_received(cc, qe, &qid);
        if (queued == 0) {
            // The text id is preferred, the number is the fallback. The result must equal the id
            // the report carries, or the answer finds no waiter.
            id = qid.s[0] != '\0' ? qid.s : std::to_string(qid.i);
            g_waiting[id] = w;
        }
    }
    std::optional<Answer> a;
    if (queued == 0) a = wait_for(r, id, w);
    if (queued == 16) {
        // The reservation of the look-up found none left: as the check.
        r->status = HTTP_STATUS_402_PAYMENTREQUIRED;
        http_hlrlookup_set_error(r, 4);
    } else if (!a) {
        http_hlrlookup_set_error(r, 7);
    } else {
        switch (a->status) {
        case ZRP_STATUS_DELIVERED: {
            // Empties the text first, so the body holds nothing but the response.
            vbuf_truncatehead(&r->statustext, vbuf_length(&r->statustext));
            if (r->response_contenttype == HTTP_CONTENTTYPE_JSON) {
                success_json(&r->statustext, msisdn, *a);
            } else {
                vbuf_t balance;
                vbuf_init0(&balance);
                // The balance is fetched for XML alone; the JSON form has no credits element.
                httpsend_hooks()->access_get_charge_balance(cc, &balance, "creditslookup", user);
                success_xml(&r->statustext, msisdn, *a, vbuf_tostring(&balance));
                vbuf_freeptr(&balance);
            }
            break;
        }
        case ZRP_STATUS_FAILED:
            // Reason 1 becomes "Absent subscriber", 61 "Call barred" and any other "Invalid
            // MSISDN".
            http_hlrlookup_set_error(r, a->reason == 1 ? 5 : a->reason == 61 ? 8 : 6);
            break;
        case 5: http_hlrlookup_set_error(r, 7); break;
        case 6: http_hlrlookup_set_error(r, 8); break;
        default: http_hlrlookup_set_error(r, 3); break;
        }
    }
    oqa_free(user);
    postdata_free(pd);
}

// Hands a report to the request waiting for its id. It takes over qe and frees it whether or not
// anyone waits; a report that comes after the wait ended is dropped.
void hlrlookup_reply(connectorchild_t *, QE *qe) {
    if (qe == nullptr) return;
    const std::string id = option(qe, ZRP_KEY_MESSAGEIDIN);
    if (!id.empty()) {
        Answer a;
        a.status = qe_option_getint(qe, ZRP_KEY_STATUS, ZRP_STATUS_UNKNOWN);
        // A reason text that does not start with a number reads as 0.
        a.reason = atoi(option(qe, ZRP_KEY_REASONTEXT).c_str());
        a.mcc = option(qe, ZRP_KEY_MCC);
        a.mnc = option(qe, ZRP_KEY_MNC);
        a.msc = option(qe, ZRP_KEY_MSC);
        a.imsi = option(qe, ZRP_KEY_IMSI);
        std::lock_guard<std::mutex> g(g_hlr_lock);
        auto it = g_waiting.find(id);
        if (it != g_waiting.end()) {
            // Copied before the erase, which destroys the map's own pointer.
            std::shared_ptr<Waiter> w = it->second;
            g_waiting.erase(it);
            std::lock_guard<std::mutex> wl(w->lock);
            // Set under the waiter's lock, so the waiting thread sees either no answer or a
            // complete one.
            w->answer = a;
            w->cond.notify_all();
        }
    }
    qe_free0(qe);
}

// Connects both ends, the request handler and the report hook; without the second each look-up
// would time out.
void hlrlookup_install(void) {
    httpserver_handlers()->exec_hlrlookup = http_exec_hlrlookup;
    dlrreceipt_hooks()->hlrlookup_reply = hlrlookup_reply;
}

}  // extern "C"
