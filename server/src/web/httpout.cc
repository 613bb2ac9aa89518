// The outgoing HTTP connector.  See httpout.h.
#include "web/httpout.h"

#include <string.h>

#include <atomic>
#include <string>

#include "base/log.h"
#include "base/xtime.h"
#include "engine/connectorconnect.h"
#include "engine/connectorintake.h"
#include "engine/connectorlog.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "engine/connectorresponse.h"
#include "engine/connectorretry.h"
#include "engine/connectorreroute.h"
#include "engine/connectorsession.h"
#include "engine/csm.h"
#include "engine/throttle.h"
#include "engine/connectoraddr.h"
#include "model/qe.h"
#include "model/zrpoption.h"
#include "web/httpdialect.h"
#include "web/httpserver.h"

namespace {

// An http or https address.
bool web_address(const char *text) {
    return text != nullptr && (strncasecmp(text, "http://", 7) == 0 || strncasecmp(text, "https://", 8) == 0);
}

// Both counters are shared by every instance thread in the process, so they are atomic. They go
// into the request id of a batch; see http_serve.
std::atomic<int> g_arcor_counter{0};
std::atomic<int> g_instance_ids{0};

// A null connector counts as not batching. A value of 1, 0 or less means single-message mode;
// batching starts at 2.
bool batching(const connector_t *c) { return c != nullptr && c->messages_per_request > 1; }

// A delivery report with nothing to say: the connector's requests have no
// report form of their own (only the ZRP form and the JSON document name a
// report's type and status; the other dialects and the batch document send
// it as an ordinary message, whose text is the receipt), and the report
// has no receipt text.  It is not sent; the log says why.
bool empty_report(connectorchild_t *cc, QE *qe, const char *fn) {
    connector_t *c = cc->connector;
    if (qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL) != ZRP_MSGTYPE_DLR) return false;
    // A batching connector is mapped to 1 whatever its sub-protocol, because the batch document
    // has no report form either. It therefore goes on to the text check below.
    switch (batching(c) ? 1 : c->subprotocol) {
    case 1: case 2: case 7: case 8: case 9: break;  // MOBILEWAY, SWAPCOM, the URL templates
    default: return false;
    }
    int len = 0;
    qe_get_message(qe, &len, nullptr);
    // A message with only a user data header still has content, so both lengths must be zero
    // before the report counts as empty.
    if (len > 0 || udh_length(qe->udh) > 0) return false;
    CCLOG(cc, XLOG_INFO, "%s: %s report %s has no receipt text to deliver, not sent\n", fn, cc_nameno(cc), qe_id_s(qe));
    return true;
}

bool success_status(int status) { return status == 200 || status == 202 || status == 204; }

void free_message(void *m) { message_free(static_cast<message_t *>(m)); }

// What the after-send of a failed single message gets: the HTTP status of
// the pass.
int pass_status(http_response_t *res, int *readres) {
    // A missing reply or a status of 0 gives 400, and a positive status is passed on as it is. For
    // -2 the result is 500 and readres keeps its value. For another negative status, such as -1,
    // the result is 400 and that status is copied into readres, so that the log lines of
    // http_serve show it.
    if (res == nullptr || res->status == 0) return 400;
    if (res->status > 0) return res->status;
    if (res->status == -2) return 500;
    *readres = res->status;
    return 400;
}

void log_packet(connectorchild_t *cc, int flags, int count, const std::string &reason) {
    logdata_t *ld = logdata_create2(LOGDATA_OK | flags, count, reason.c_str());
    connector_log(XLOG_INFO, CONNECTOR_EVENT_PACKET, cc, ld);
}

// A text that is only the first bytes of the body, for log lines.
std::string body_head(const http_response_t *res) {
    if (res == nullptr) return "";
    // The string is built with an explicit length, so a body longer than 200 bytes is cut at 200
    // and a shorter one is never read past its end.
    const int n = vbuf_length(&res->data) < 200 ? vbuf_length(&res->data) : 200;
    return std::string(vbuf_tostring(&res->data), static_cast<size_t>(n));
}

// Examines the body line by line as the text readers of the old dialects
// do: a line ends with LF; text after the last LF is not a line.  Lines
// longer than 255 characters are looked at through their first 255.
template <typename F>
void each_line(const http_response_t *res, F f) {
    // The callback returns false to stop early. For the body "a\nb" it is called once, with "a". A
    // carriage return before the LF stays in the text the callback sees.
    const char *p = vbuf_tostring(&res->data);
    const char *end = p + vbuf_length(&res->data);
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (nl == nullptr) break;
        size_t n = static_cast<size_t>(nl - p);
        // Only the copy is shortened. The step to the next line uses nl, so the rest of a long
        // line is skipped and does not come back as a line of its own.
        if (n > 255) n = 255;
        if (!f(std::string(p, n))) break;
        p = nl + 1;
    }
}

// atoi stops at the first character that is not a digit, so "12 rejected" gives 12 and a trailing
// carriage return does no harm.
int leading_number(const std::string &s) { return atoi(s.c_str()); }

}  // namespace

extern "C" {

int http_func_setup(connector_t *c) {
    if (c == nullptr) return -1;
    // Set before the type is looked at, since incoming and outgoing connectors share the retry
    // rules.
    c->func_update_retries = http_update_retries;
    if (c->type == CONNECTOR_TYPE_INCOMING) {
        c->func_readoperation = http_read_request_and_process;
    } else {
        c->func_send = http_send_qepdu;
        c->func_readoperation = http_read_data;
    }
    return 0;
}

http_out_ct_t *http_out_ct_create(void) {
    // The braces zero the structure, so qe starts as null, which http_read_data takes to mean that
    // no request is outstanding.
    auto *o = new http_out_ct_t{};
    o->jar = cookiejar_create();
    profiling_init(&o->profdata);
    return o;
}

void http_out_ct_init(http_out_ct_t *o, QE *qe) {
    if (o == nullptr) return;
    // http_send_qepdu calls this after the request has been written, so the time measured for the
    // state-machine pair covers the wait for the reply but not the write.
    profiling_start(&o->profdata);
    o->qe = qe;
}

void http_out_ct_free(void *p) {
    // The parameter is a void pointer because the function is stored in ct->protoinfo_free, next
    // to the untyped ct->protoinfo.
    auto *o = static_cast<http_out_ct_t *>(p);
    if (o == nullptr) return;
    profiling_release(&o->profdata);
    cookiejar_free(o->jar);
    delete o;
}

int http_send_qepdu(connectorthread_t *ct, qepdu_t *pdu) {
    if (ct == nullptr || ct->cc == nullptr || pdu == nullptr || pdu->qe == nullptr) return ZRP_RC_BUSY;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    QE *qe = pdu->qe;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s qe %s\n", "http_send_qepdu", cc_nameno(cc), qe_id_s(qe));
    auto *o = static_cast<http_out_ct_t *>(ct->protoinfo);
    // The state is created on the thread's first send and then kept, so cookies from one reply are
    // there for the next request. The free function is stored with it so that the thread's owner
    // can release it without knowing the type.
    if (o == nullptr) {
        o = http_out_ct_create();
        ct->protoinfo = o;
        ct->protoinfo_free = http_out_ct_free;
    }
    cookiejar_expire(o->jar);
    // The operation is kept in the state because http_read_data, which runs later, must report the
    // same one to the after-send. A value in the message overrides the connector's own.
    o->smscop = qe_option_getint(qe, ZRP_KEY_SMSCOP, c->smscop);
    const int rc = http_send(ct, qe, o->smscop, o->jar);
    // On failure the pdu and its message stay with the caller, and o->qe is not set, so no reply
    // is waited for.
    if (rc != 0) return rc;
    // From here the message belongs to the state until http_read_data settles it. The pdu that
    // carried it is released below, while the message itself is still needed.
    http_out_ct_init(o, qe);
    // One request may be outstanding at a time, so a single send already fills the window.
    if (cc->csm != nullptr) csm_handle_event(cc->csm, CSM_EVENT_WINDOW_IS_FULL, nullptr);
    qepdu_free(pdu);
    return 0;
}

int http_read_data(connectorthread_t *ct, const deadline_t *deadline) {
    static const char *const kFn = "http_read_data";
    if (ct == nullptr || ct->cc == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", kFn, cc_nameno(cc));
    auto *o = static_cast<http_out_ct_t *>(ct->protoinfo);
    // Only whether deadline is null matters here. With a deadline the read goes ahead even when no
    // message is outstanding; the time limit itself is built below from idletimeout.
    if ((o == nullptr || o->qe == nullptr) && deadline == nullptr) return -1;
    int close = (ct->connector_flags[0] & CF0_FORCECLOSE) != 0 ? 1 : 0;
    deadline_t d;
    deadline_init(c->idletimeout * 10, &d);
    http_response_t *res = nullptr;
    const int readres = http_read_response(cc, &d, &close, &res, o != nullptr ? o->jar : nullptr);
    const int status = res != nullptr ? res->status : 400;
    if (o != nullptr && o->qe != nullptr) {
        QE *qe = o->qe;
        // Cleared before the after-send, so the message is settled once and a later call finds
        // nothing outstanding.
        o->qe = nullptr;
        http_profiling_complete(&o->profdata, cc, qe);
        // Both tests are needed. A reply body of "Status=5" and a line feed under sub-protocol 2
        // is read without error, so readres is 0, but its status has become 5 and the message
        // fails.
        if (readres == 0 && success_status(status)) {
            http_save_response_fields(qe, res);
            const bool use_response = (ct->connector_flags[1] & CF1_USE_RESPONSE) != 0;
            // The text handed over points into the reply's own buffer, so the reply must not be
            // destroyed until after this call.
            connector_after_send(ct, qe, o->smscop, 0,
                                 use_response && res != nullptr ? vbuf_tostring(&res->data) : nullptr,
                                 CONNECTOR_EVENTFLAG_SENT);
        } else {
            connector_after_send(ct, qe, o->smscop, status, nullptr,
                                 qe->url != nullptr ? CONNECTOR_EVENTFLAG_OWN_URL : 0);
        }
    }
    http_response_destroy(res);
    // The event is raised after the message is settled. The close flag alone picks it, so a failed
    // reply that does not ask to close still counts as a response here.
    if (cc->csm != nullptr) csm_handle_event(cc->csm, close ? CSM_EVENT_UNBIND : CSM_EVENT_GOT_MSG_RESPONSE, nullptr);
    return readres;
}

void http_cleanup(void) { kq_cleanup(); }

void httpout_install(void) { connector_protocol_hooks()->http_serve = http_serve; }

void http_update_retries(connectorchild_t *cc, int level, int operation, int status) {
    if (cc == nullptr || cc->connector == nullptr) return;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s level %d operation %d status %d\n", "http_update_retries", cc_nameno(cc), level,
          operation, status);
    // Level 0 leaves the flags as they are.
    if (level == 0) return;
    // Starts from the flags already present, so bits set earlier survive unless a rule below
    // clears them.
    int flags = cc->retryflags;
    if (status == ZRP_RC_SEND_FAILED) flags |= RETRYF_RETRY;
    if (status > 100) flags |= RETRYF_RETRY;
    if (status >= 400 || status == 0) flags |= RETRYF_CONNFAIL;
    // Must come after the lines that set the flags. A 404 first gains RETRYF_RETRY and
    // RETRYF_CONNFAIL and then loses the retry here; a 503 keeps both; a 302 has only the retry.
    if (status >= 400 && status <= 499) flags &= ~RETRYF_RETRY;
    // Last, so that it overrides the rules above: a batch that got a 503 keeps RETRYF_CONNFAIL but
    // is not retried.
    if (batching(cc->connector) && status != 200) flags &= ~RETRYF_RETRY;
    cc->retryflags = flags;
}

void http_save_response_fields(QE *qe, http_response_t *res) {
    if (qe == nullptr || res == nullptr) return;
    auto save = [qe](int key, const vbuf_t &v) {
        // An empty field is skipped, so a value the message already has is not replaced by
        // nothing.
        if (vbuf_length(&v) > 0) qe_option_replace(qe, key, vbuf_tostring(&v));
    };
    // The id from the reply is stored under the SCTS key.
    save(ZRP_KEY_SCTS, res->id);
    save(ZRP_KEY_IMSI, res->imsi);
    save(ZRP_KEY_MSC, res->msc);
    save(ZRP_KEY_MCC, res->mcc);
    save(ZRP_KEY_MNC, res->mnc);
}

void http_profiling_complete(profiling_t *prof, connectorchild_t *cc, QE *qe) {
    // Returns before any text is built, so the calls cost next to nothing while profiling is off.
    if (!profiling_enabled || prof == nullptr) return;
    vbuf_owner text;
    vbuf_append(&text, "outgoing request");
    if (qe != nullptr && qe->url != nullptr) {
        vbuf_append(&text, " to ");
        vbuf_appendbuf(&text, &qe->url->host);
        vbuf_appendbuf(&text, &qe->url->path);
    }
    // A batch has no single message, so http_serve passes null and this part of the text is left
    // out.
    if (qe != nullptr) {
        vbuf_append(&text, " for message ");
        vbuf_append(&text, qe_id_s(qe));
    }
    vbuf_append(&text, " on ");
    vbuf_append(&text, cc_nameno(cc));
    profiling_complete(prof, &text);
}

void message_after_send(message_t *m, after_send_t *as) {
    if (m == nullptr || as == nullptr || m->qe == nullptr) return;
    QE *qe = m->qe;
    // Detached before the hand-over: the engine takes the message from here, and a second call for
    // the same message_t returns at the first check.
    m->qe = nullptr;
    if (as->res != nullptr) {
        // With a reply present the status comes from the reply and zrp_status is not looked at. A
        // status of 0 or below becomes 400, and the SENT flag turns the result into 0.
        const int status = as->res->status > 0 ? as->res->status : 400;
        connector_after_send(as->ct, qe, as->smscop, (as->flags & CONNECTOR_EVENTFLAG_SENT) != 0 ? 0 : status,
                             vbuf_tostring(&as->res->data), as->flags);
    } else {
        // Without a reply, as after a failed write, the caller's code is the result.
        connector_after_send(as->ct, qe, as->smscop, as->zrp_status, nullptr, as->flags);
    }
}

void kq_after_send(connectorthread_t *ct, pbuf_t *list, int operation, int result, http_response_t *res,
                   int flags) {
    // One structure serves the whole list, since all its messages shared one request. The
    // initialisers follow the field order of after_send_t, so a reordered field must be changed
    // here as well.
    after_send_t as{ct, operation, res, static_cast<zrp_status_t>(result), flags};
    for (int i = 0; i < pbuf_size(list); ++i) message_after_send(static_cast<message_t *>(pbuf_getat(list, i)), &as);
}

int http_send(connectorthread_t *ct, QE *qe, int operation, cookiejar_t *jar) {
    static const char *const kFn = "http_send";
    if (ct == nullptr || ct->cc == nullptr || qe == nullptr) return 5;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    CCLOG(cc, XLOG_INFO, "%s: %s enter qe->id %s\n", kFn, cc_nameno(cc), qe_id_s(qe));
    // Checked before anything is built or written. The caller sees a non-zero code and so does not
    // wait for a reply.
    if (empty_report(cc, qe, kFn)) return INTAKE_RC_EMPTY;
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    int rc = 0;
    // Only sub-protocols 1 and 2 get their addresses here; for the others src and dst stay empty.
    if (c->subprotocol == 1 || c->subprotocol == 2) rc = connector_getaddresses(cc, qe, &src, &dst);
    http_request_t *r = rc == 0 ? http_request_create() : nullptr;
    // r is also null when the address lookup failed. Testing rc first keeps that lookup's code and
    // gives 5 only when the request could not be created.
    if (rc == 0 && r == nullptr) rc = 5;
    if (r != nullptr) {
        r->cc = cc;
        r->ct = ct;
        r->protocol = 11;
        http_request_set_url(r, qe->url, c);
        const bool own = qe->url != nullptr;
        // Adds basic credentials. A message with its own URL gets at most the user name in that
        // URL, never the connector's, so these do not reach a foreign host. With connector_only
        // true such a message gets none. Without its own URL the connector's are used if
        // connector_uses_xauth says so.
        auto basic = [&](bool connector_only) {
            if (own) {
                if (!connector_only && vbuf_length(&qe->url->username) > 0) http_genauth_basic(r, nullptr, qe->url);
            } else if (connector_uses_xauth(c)) {
                http_genauth_basic(r, c, nullptr);
            }
        };
        switch (c->subprotocol) {
        case 1:
            r->nmethod = 2;
            http_gendata_mobileway(&r->data, cc, qe, &dst);
            if (own) {
                basic(false);
            } else {
                // Unlike the lambda, this sub-protocol sends the connector's credentials without
                // asking connector_uses_xauth.
                http_genauth_basic(r, c, nullptr);
            }
            break;
        case 2:
            r->nmethod = 1;
            // The parameters are appended to the URL itself, so the question mark must come first.
            vbuf_append(&r->url, "?");
            http_gendata_swapcom(&r->url, cc, qe, &src, &dst);
            break;
        case 7:
            r->nmethod = operation == ZRP_SMSCOP_SEND2 || operation == ZRP_SMSCOP_SEND3 ? 2 : 1;
            rc = http_gendata_dynamic(r, ct, qe);
            basic(false);
            break;
        case 8:
            r->nmethod = 1;
            rc = http_gendata_dynamic(r, ct, qe);
            break;
        case 9:
            r->nmethod = 1;
            rc = http_gendata_dynamic(r, ct, qe);
            if (rc == 0) {
                // Passing true means that a message with its own URL carries no basic credentials,
                // even if the URL names a user.
                basic(true);
                vbuf_append(&r->request_headers, "Accept: application/json\r\n");
            }
            break;
        case 10:
            rc = http_gendata_json(r, ct, qe);
            break;
        default:
            rc = http_gendata_zrp_all(operation, r, ct, qe);
            // The masked copy is built only when this log level is on. The URL is masked because
            // its parameters may hold credentials.
            if (CCLOG_ON(cc, XLOG_DEBUG2)) {
                vbuf_owner shown;
                http_append_masked(&shown, vbuf_tostring(&r->url), vbuf_length(&r->url));
                CCLOG(cc, XLOG_DEBUG2, "%s: %s Final url: %s\n", kFn, cc_nameno(cc), vbuf_tostring(&shown));
            }
            break;
        }
        // A builder failure skips the write, so nothing of a half-built request reaches the
        // connection.
        if (rc == 0) {
            http_request_add_qe_headers(r, qe);
            // A message with its own URL closes the connection too, because that connection leads
            // to a host the next message will not want.
            const int close = (ct->connector_flags[0] & CF0_FORCECLOSE) != 0 || own ? 1 : 0;
            if (http_send_request(r, cc->FD, close, jar) != 0) rc = ZRP_RC_SEND_FAILED;
        }
        http_request_free(r);
    }
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s done ret %d\n", kFn, cc_nameno(cc), rc);
    return rc;
}

int http_read_response(connectorchild_t *cc, const deadline_t *deadline, int *close, http_response_t **out,
                       cookiejar_t *jar) {
    static const char *const kFn = "http_read_response";
    if (out != nullptr) *out = nullptr;
    if (cc == nullptr || cc->connector == nullptr) return -1;
    connector_t *c = cc->connector;
    http_response_t *res = nullptr;
    // A status of 100 is an interim reply in HTTP, with the real one still to follow. Each is
    // destroyed and the read repeated under the same deadline.
    for (;;) {
        res = http_read_reqresponse(cc, cc->FD, deadline, jar);
        if (res == nullptr || res->status != 100) break;
        http_response_destroy(res);
    }
    // Handed over before the reply is judged, so the caller can look at it and must destroy it
    // even when the result is -1.
    if (out != nullptr) *out = res;
    if (res == nullptr) return -1;
    // Comes before the status check, so a failed reply can still ask for the connection to be
    // closed. The flag is only ever raised here, never lowered.
    if (res->forceclose && close != nullptr) *close = 1;
    if (res->status < 0) return -1;
    http_logpdu_response(cc, res);
    const std::string body(vbuf_tostring(&res->data), static_cast<size_t>(vbuf_length(&res->data)));
    switch (c->subprotocol) {
    case 2:
        // The code in the body replaces the HTTP status: "Status=0" becomes 200 and "Status=12"
        // becomes 12, which success_status rejects. All lines are visited, so the last match wins.
        // With no match the HTTP status stands.
        each_line(res, [res](const std::string &line) {
            if (line.compare(0, 7, "Status=") == 0) {
                const int n = leading_number(line.substr(7));
                res->status = n == 0 ? 200 : n;
            }
            return true;
        });
        return 0;
    case 1: {
        bool next = false;
        // The code stands on the line after the one that begins with "<body>". That line sets the
        // status and ends the search; without it the HTTP status stands.
        each_line(res, [res, &next](const std::string &line) {
            if (next) {
                const int n = leading_number(line);
                res->status = n == 0 ? 200 : n;
                return false;
            }
            if (strncasecmp(line.c_str(), "<body>", 6) == 0) next = true;
            return true;
        });
        return 0;
    }
    case 8: {
        // Stricter than success_status: 202 and 204 fail here as well.
        if (res->status != 200) return -1;
        vbuf_t statustext, msisdn, prefix;
        vbuf_init0(&statustext);
        vbuf_init0(&msisdn);
        vbuf_init0(&prefix);
        // The count returned is only logged. The three local buffers serve the log line and are
        // dropped, while the fields kept in the reply are used later by http_save_response_fields.
        const int n = http_parse_syniverse(res, &statustext, &msisdn, &prefix);
        CCLOG(cc, XLOG_INFO,
              "%s: %s parsed `%s' returned %d, into status: `%s' statustext: `%s' id: `%s' msisdn: `%s' prefix: "
              "`%s' msc: `%s' hlrmcc: `%s' hlrmnc: `%s'\n",
              kFn, cc_nameno(cc), body_head(res).c_str(), n, vbuf_tostring(&res->hlrstatus), vbuf_tostring(&statustext),
              vbuf_tostring(&res->id), vbuf_tostring(&msisdn), vbuf_tostring(&prefix), vbuf_tostring(&res->msc),
              vbuf_tostring(&res->mcc), vbuf_tostring(&res->mnc));
        vbuf_freeptr(&statustext);
        vbuf_freeptr(&msisdn);
        vbuf_freeptr(&prefix);
        return 0;
    }
    case 9:
        CCLOG(cc, XLOG_DEBUG2, "%s: %s status %d body `%s'\n", "http_parse_response_tyntec", cc_nameno(cc), res->status,
              body_head(res).c_str());
        return 0;
    default:
        // Also reached by sub-protocols 7 and 10. Only the first two characters are compared, so
        // "-1" and "-15" both turn an HTTP 200 into a failure with 400.
        if (!batching(c)) {
            if (body.compare(0, 2, "-1") == 0) {
                res->status = 400;
                return -1;
            }
            return 0;
        }
        // For a batch an empty body or one beginning with "ok" in any case leaves the HTTP status
        // to decide, so a 500 with "ok" still fails. Other text makes it 400, yet the result is 0,
        // because the reply was read properly.
        if (body.empty()) return 0;
        if (strncasecmp(body.c_str(), "ok", 2) == 0) return 0;
        CCLOG(cc, XLOG_WARNING, "%s: %s got reply %s\n", kFn, cc_nameno(cc), body_head(res).c_str());
        res->status = 400;
        return 0;
    }
}

int http_serve(connectorthread_t *ct) {
    static const char *const kFn = "http_serve";
    if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    cookiejar_t *jar = cookiejar_create();
    // The list owns its messages through free_message, so clearing it at the end of a pass
    // releases them. The messages must be settled before that.
    pbuf_t *batch = pbuf_create(16, 16, free_message);
    profiling_t prof;
    memset(&prof, 0, sizeof prof);
    profiling_init(&prof);
    const int instance_id = ++g_instance_ids;
    for (;;) {
        int brk = 0, cont = 0;
        ct_update_for_outgoing(ct, &brk, &cont);
        if (brk != 0) break;
        if (cont != 0) continue;
        const time_t now = ct->now.tv_sec;
        keywordqueue_t *queue = nullptr;
        if (batching(c)) {
            // Looked for before waiting for a new message, so that a batch that never fills up is
            // still sent once it is old enough.
            queue = kq_extractold(c, now);
            if (queue != nullptr) {
                profiling_start(&prof);
                CCLOG(cc, XLOG_INFO, "%s: %s sending %ld seconds old queue for keyword `%s'\n", kFn, cc_nameno(cc),
                      static_cast<long>(now - queue->first), queue->keyword);
            }
        }
        int close = (ct->connector_flags[0] & CF0_FORCECLOSE) != 0 ? 1 : 0;
        QE *qe = nullptr;
        int failflags = 0;
        cookiejar_t *use_jar = jar;
        cookiejar_t *own_jar = nullptr;
        if (queue == nullptr) {
            qe = ct_getqeorwait(ct, QMATCH_WAIT, nullptr);
            // Going round again without a message lets the loop notice a stop request or a queue
            // that has grown old in the meantime.
            if (qe == nullptr) continue;
            // Only a delivery report goes to the address its submitter named,
            // and only a web address: a number there (a notification
            // address for a message centre) would read as a host name.
            if (qe->url == nullptr && qe_option_getint(qe, ZRP_KEY_MSGTYPE, 0) == ZRP_MSGTYPE_DLR) {
                if (const char *to = qe_option_get(qe, ZRP_KEY_DLRADDRESS); web_address(to)) qe->url = url_create(to);
            }
            profiling_start(&prof);
            // The open connection leads to the connector's own host, so it is dropped and the
            // connect step below can reach the message's host. Setting close keeps the next
            // message from using that connection.
            if (qe->url != nullptr) {
                close = 1;
                if (connector_isconnected(cc)) connector_disconnect(cc);
                failflags = CONNECTOR_EVENTFLAG_OWN_URL;
                own_jar = cookiejar_create();
                use_jar = own_jar;
            }
            // On a non-zero result the pass ends with no after-send from here.
            if (connector_plugin_before_send2(cc, qe) != 0) {
                cookiejar_free(own_jar);
                continue;
            }
            // http_send makes this check for single messages, but a batched one never passes
            // through it, so it is checked before it can enter a queue.
            if (batching(c) && empty_report(cc, qe, kFn)) {
                connector_retry_or_terminate(cc, qe, ZRP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0, INTAKE_RC_EMPTY,
                                             nullptr);
                cookiejar_free(own_jar);
                continue;
            }
            if (batching(c)) {
                message_t *m = message_create();
                int status = 0;
                if (m == nullptr || qe_unpack(ct, qe, m, &status) != 0) {
                    message_free(m);
                    connector_retry_or_terminate(cc, qe, ZRP_SMSCOP_SEND, CONNECTOR_EVENT_SEND, 0,
                                                 status != 0 ? status : 5, nullptr);
                    cookiejar_free(own_jar);
                    continue;
                }
                // A null result means that there is no batch to send yet; the message waits in its
                // keyword queue and the loop goes on.
                queue = kq_add(c, m, c->messages_per_request, now);
                if (queue == nullptr) {
                    cookiejar_free(own_jar);
                    continue;
                }
                // The message now belongs to the queue. From here on exactly one of queue and qe
                // is set, and the code below uses that to tell a batch from a single message.
                qe = nullptr;
            }
        }
        if (!connector_isconnected(cc)) {
            if (qe != nullptr) {
                // The message is made the session's current one before connecting, so that the
                // engine's failure handling can find it. The lock is needed because cc->qe is
                // shared.
                mutex_hold h(cc->queuelock);
                cc->qe = qe;
            }
            const int rc = connector_connectqe(ct, qe);
            bool still = false;
            if (qe != nullptr) {
                mutex_hold h(cc->queuelock);
                // Still being the current message shows that nobody took it during the connect.
                still = cc->qe == qe;
            }
            if (rc != 0) {
                // The engine's failure handling has put the message back;
                // a failure it did not report leaves it to us.
                if (still) connector_clearcurrent(cc, nullptr);
                // Nothing has been taken out of the queue yet, so its messages stay there for a
                // later pass.
                if (queue != nullptr) kq_release(queue);
                cookiejar_free(own_jar);
                continue;
            }
            if (still) connector_clearcurrent(cc, qe);
        }
        if (cc_getstate(cc) != OQATHREADSTATE_BOUND) cc_setstate(cc, OQATHREADSTATE_BOUND);
        // Called once per request, so a batch passes the throttle as one, however many messages it
        // holds.
        throttle_control(c->throttle, THROTTLETYPE_SEND, c->name);
        cookiejar_expire(use_jar);
        int operation = c->smscop;
        int sendres = 0, readres = -1;
        std::string keyword;
        int count = 0;
        if (queue != nullptr) {
            keyword = queue->keyword;
            count = kq_extractfirst(queue, batch, c->messages_per_request);
            if (count == 0) {
                kq_release(queue);
                continue;
            }
            auto *first = static_cast<message_t *>(pbuf_getat(batch, 0));
            // One request has one operation, so the first message's setting is used for the whole
            // batch.
            operation = qe_option_getint(first->qe, ZRP_KEY_SMSCOP, c->smscop);
            time_t secs = 0;
            long msecs = 0;
            xgettime(&secs, &msecs);
            // With seconds 1700000000, milliseconds 25, instance 3 and counter 8 the id is
            // "-1700000000-25-3-8". The counter keeps ids apart when two requests fall in the same
            // millisecond.
            const std::string requestid = "-" + std::to_string(secs) + "-" + std::to_string(msecs) + "-" +
                                          std::to_string(instance_id) + "-" + std::to_string(++g_arcor_counter);
            log_packet(cc, LOGDATA_BEGIN, count, "keyword=" + keyword + " requestid=" + requestid);
            sendres = http_send_arcor(ct, batch, use_jar, requestid.c_str(), close);
            if (sendres != 0) kq_after_send(ct, batch, operation, sendres, nullptr, failflags);
        } else {
            operation = qe_option_getint(qe, ZRP_KEY_SMSCOP, c->smscop);
            sendres = http_send(ct, qe, operation, use_jar);
            if (sendres != 0) connector_after_send(ct, qe, operation, sendres, nullptr, failflags);
        }
        if (sendres != 0) {
            // No reply will be read, so the connection is not reused. This also covers a request
            // that failed while being built.
            close = 1;
        } else {
            deadline_t d;
            deadline_init(c->idletimeout * 10, &d);
            http_response_t *res = nullptr;
            readres = http_read_response(cc, &d, &close, &res, use_jar);
            CCLOG(cc, XLOG_DEBUG2, "%s: %s http_read_response returned status %d res %p res->status %d\n", kFn,
                  cc_nameno(cc), readres, static_cast<void *>(res), res != nullptr ? res->status : 0);
            // May also change readres, so it must run before the success test below.
            const int httpstatus = pass_status(res, &readres);
            cookiejar_expire(use_jar);
            CCLOG(cc, XLOG_DEBUG2, "%s: %s Response status %d, code %d forceclose %d httpstatus %d\n", kFn,
                  cc_nameno(cc), readres, res != nullptr ? res->status : 0, close, httpstatus);
            http_profiling_complete(&prof, cc, queue != nullptr ? nullptr : qe);
            const bool use_response = (ct->connector_flags[1] & CF1_USE_RESPONSE) != 0;
            if (readres == 0 && success_status(httpstatus)) {
                connector_readok(cc);
                if (queue != nullptr) {
                    kq_after_send(ct, batch, operation, 0, res, CONNECTOR_EVENTFLAG_SENT);
                } else {
                    // Must come before the after-send, which hands the message to the engine.
                    http_save_response_fields(qe, res);
                    connector_after_send(ct, qe, operation, 0,
                                         use_response && res != nullptr ? vbuf_tostring(&res->data) : nullptr,
                                         CONNECTOR_EVENTFLAG_SENT);
                }
            } else {
                if (queue != nullptr) {
                    // message_after_send prefers the reply's status and turns anything not
                    // positive into 400. Writing the mapped value back keeps a closed connection,
                    // status -2, at its 500.
                    if (res != nullptr && res->status <= 0) res->status = httpstatus;
                    kq_after_send(ct, batch, operation, httpstatus, res, failflags);
                } else {
                    connector_after_send(ct, qe, operation, httpstatus, nullptr, failflags);
                }
                close = 1;
            }
            if (queue != nullptr) log_packet(cc, LOGDATA_END, count, keyword);
            // Needs the reply, so it runs before the reply is destroyed.
            if (res != nullptr) http_handle_hlr_syniverse(cc, res);
            http_response_destroy(res);
        }
        CCLOG(cc, XLOG_INFO, "%s: %s job got status %d ZRP status %d\n", kFn, cc_nameno(cc), readres, sendres);
        pbuf_clear(batch);
        cc_setlastop(cc, ct->now.tv_sec);
        // A bounce takes effect at the end of a pass, so it does not cut off a request in
        // progress. The flag is cleared so that one bounce closes the connection once.
        if ((cc_getflags(cc) & CCF_BOUNCE) != 0) {
            close = 1;
            CCLOG(cc, XLOG_DEBUG2, "%s: %s bouncing\n", kFn, cc_nameno(cc));
            cc_clearflags(cc, CCF_BOUNCE);
        }
        if (close && connector_isconnected(cc)) connector_disconnect(cc);
        // The queue is held until its batch has been settled and any close is done.
        if (queue != nullptr) kq_release(queue);
        cookiejar_free(own_jar);
        // The pause follows a request; passes that ended early with continue skip it.
        if (c->msgdelay > 0) xpause(c->msgdelay);
    }
    CCLOG(cc, XLOG_INFO, "%s: %s exit\n", kFn, cc_nameno(cc));
    // Only a bound session goes back to idle; any other state is left as it was set.
    if (cc_getstate(cc) == OQATHREADSTATE_BOUND) cc_setstate(cc, OQATHREADSTATE_IDLE);
    cookiejar_free(jar);
    pbuf_free(batch);
    profiling_release(&prof);
    return 0;
}

}  // extern "C"
