#include "web/httpserver.h"

#include <cstring>
#include <string>

#include "base/log.h"
#include "base/profiling.h"
#include "base/xtime.h"
#include "base/lock.h"
#include "engine/connectorserver.h"
#include "engine/connectorsession.h"
#include "model/matcher.h"
#include "web/httpwait.h"

namespace {

httpserver_handlers_t g_handlers;

// The time a request body has once its head is read.
constexpr int kBodyTenths = 50;

// The target's path, extension and query, matched per thread with one
// compiled expression.
class TargetMatcher {
public:
    TargetMatcher() { matcher_init_regexp(&m_, "(/[^.\\?]*)(\\.([^\\?]+))?(\\?(.*))?"); }
    ~TargetMatcher() { matcher_destroy(&m_); }
    TargetMatcher(const TargetMatcher &) = delete;
    TargetMatcher &operator=(const TargetMatcher &) = delete;
    bool match(const char *target) { return matcher_match(&m_, target) > 0; }
    std::string group(int i) const { return matcher_result(&m_, i); }

private:
    regexp_matcher_t m_{};
};

TargetMatcher &target_matcher() {
    thread_local TargetMatcher m;
    return m;
}

// The answer to a request the session does not take because it is
// closing: 503, the connection closed after it.
void refuse_closing(http_request_t *r) {
    r->status = HTTP_STATUS_503_SERVERBUSY;
    r->forceclose = 1;
    r->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    vbuf_init(&r->statustext);
    vbuf_append(&r->statustext, "Service closing, request not taken\r\n");
    http_send_response(r);
}

}  // namespace

extern "C" {

httpserver_handlers_t *httpserver_handlers(void) { return &g_handlers; }

int http_server(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr) return 0;
    connectorchild_t *cc = ct->cc;
    // Whether the client was last told that the connection stays open.
    bool kept_alive = false;
    for (;;) {
        int brk = 0, skip = 0;
        ct_update_for_incoming(ct, &brk, &skip);
        if (brk) break;
        if (skip) {
            xpause(100);
            continue;
        }
        const int rc = http_read_request_and_process(ct, nullptr);
        kept_alive = rc == 0;
        if (rc < 0 || (connector_getflags(cc->connector, 0) & CF0_FORCECLOSE) != 0) break;
        // A client whose next request is slow to come waits for it in the
        // room, not on this instance; its log-in waits with it.
        if (rc == 0 && connector_return_to_room_keeping_login(cc)) {
            kept_alive = false;
            break;
        }
    }
    // Ended by the server (a refresh, a stop) while its client may be
    // sending its next request: that request is not answered with a reset.
    if (kept_alive) cc_end_without_reset(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s closed\n", "http_server", cc_nameno(cc));
    return 0;
}

int http_read_request_and_process(connectorthread_t *ct, const deadline_t *) {
    connectorchild_t *cc = ct->cc;
    int timedout = 0;
    // The waiting room has answered "100 Continue" for the request it
    // handed over: it is not written twice.
    const bool interim = (cc_clearflags(cc, CCF_INTERIM) & CCF_INTERIM) != 0;
    http_request_t *r = http_read_requestline(cc, &timedout);
    if (r == nullptr) return timedout ? 0 : -2;
    r->ct = ct;
    r->request_contenttype = HTTP_CONTENTTYPE_TEXT;
    r->response_contenttype = HTTP_CONTENTTYPE_TEXT;
    deadline_t d;
    deadline_init(300, &d);
    int rc = http_read_headers(r, &d);
    if (interim) r->expect_continue = 0;
    if (rc == 0) {
        // A body the waiting room waited for in vain is taken as far as it
        // came (and refused when cut), without a second wait.
        const bool late = (cc_getflags(cc) & CCF_LATE) != 0;
        if (late) cc_clearflags(cc, CCF_LATE);
        deadline_init(late ? 1 : kBodyTenths, &d);
        rc = http_readbody(r, &d, cc->FD);
    }
    // A request read whole owes its answer: a refresh that closes every
    // session waits for it.  One that came after the close had begun is
    // refused unprocessed, so nothing is kept that its client is not told,
    // and the client hears why the connection ends.
    if (rc == 0 && !cc_owe_answer(cc)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s closing, request refused unprocessed\n", "http_read_request_and_process",
              cc_nameno(cc));
        refuse_closing(r);
        rc = -1;
    }
    if (rc == 0) {
        cc_setlastop(cc, xgetsecs2("http_read_request_and_process"));
        http_action(r);
        cc_clearflags(cc, CCF_ANSWER_OWED);
        if (r->protocol == 10 || r->forceclose) {
            rc = -1;
        } else if ((cc_getflags(cc) & CCF_CLOSE_AFTER_REPLIES) != 0) {
            // Told to close after its answer went out as kept alive: the
            // client may be sending its next request already.
            cc_end_without_reset(cc);
            rc = -1;
        }
    } else {
        rc = -1;
    }
    if (rc < 0) cc_wakeup(cc, CSM_EVENT_UNBIND);
    http_request_free(r);
    return rc;
}

int http_action(http_request_t *r) {
    if (r == nullptr) return 0;
    connectorchild_t *cc = r->cc;
    r->status = HTTP_STATUS_404_NOTFOUND;
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    if (!(r->protocol == 10 || (r->protocol == 11 && vbuf_length(&r->host) > 0))) {
        r->status = HTTP_STATUS_400_BADREQUEST;
    } else if (cc != nullptr && cc->connector != nullptr && cc->connector->protocol == PROTOCOL_HTTP) {
        http_process_request(r);
    } else {
        g_handlers.mms_process_request(r);
    }
    g_handlers.build_response(r);
    // The session closes after this answer (a refresh closing every
    // session): the client is told so.
    if (cc != nullptr && (cc_getflags(cc) & CCF_CLOSE_AFTER_REPLIES) != 0) r->forceclose = 1;
    if (http_send_response(r) == -1) r->forceclose = 1;
    if (profiling_enabled) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, "incoming request to ");
        http_append_masked(&text, vbuf_tostring(&r->url), vbuf_length(&r->url));
        vbuf_append(&text, " returning ");
        vbuf_appendint(&text, r->status);
        vbuf_append(&text, " on ");
        vbuf_append(&text, cc_nameno(cc));
        profiling_complete(&prof, &text);
        vbuf_freeptr(&text);
    }
    profiling_release(&prof);
    return 0;
}

void http_process_request(http_request_t *r) {
    connectorchild_t *cc = r->cc;
    if (g_handlers.url_handler(r) != 0) return;
    if (connectorchild_logcheck(cc, XLOG_DEBUG2)) {
        vbuf_t shown;
        vbuf_init0(&shown);
        http_append_masked(&shown, vbuf_tostring(&r->url), vbuf_length(&r->url));
        CCLOG(cc, XLOG_DEBUG2, "%s: %s document `%s'\n", "http_process_request", cc_nameno(cc), vbuf_tostring(&shown));
        vbuf_freeptr(&shown);
    }
    TargetMatcher &m = target_matcher();
    if (!m.match(vbuf_tostring(&r->url))) return;
    const std::string path = m.group(1);
    const std::string ext = m.group(3);
    const int wanted = ext == "json" ? HTTP_CONTENTTYPE_JSON : ext == "xml" ? HTTP_CONTENTTYPE_XML : HTTP_WANTED_NONE;
    if (path == "/bin/send") {
        r->response_contenttype = wanted == HTTP_WANTED_NONE ? HTTP_CONTENTTYPE_TEXT
                                                             : static_cast<http_contenttype_t>(wanted);
        http_pdudump(cc, r, 1, 0);
        r->status = HTTP_STATUS_200_OK;
        if (g_handlers.exec_send(r) != 0) r->forceclose = 1;
        return;
    }
    http_pdudump(cc, r, 1, 0);
    if (path.compare(0, 7, "/admin/") == 0) {
        g_handlers.exec_admin(r, path.c_str() + 6, wanted);
    } else if (path == "/parlayx") {
        if (wanted == HTTP_WANTED_NONE || wanted == HTTP_CONTENTTYPE_XML) {
            r->response_contenttype = HTTP_CONTENTTYPE_XML;
            g_handlers.exec_parlay(r);
        }
    } else if (path == "/hlrlookup") {
        r->response_contenttype = wanted == HTTP_CONTENTTYPE_JSON ? HTTP_CONTENTTYPE_JSON : HTTP_CONTENTTYPE_XML;
        r->status = HTTP_STATUS_200_OK;
        g_handlers.exec_hlrlookup(r);
    }
}

void httpserver_install(void) {
    connector_protocol_hooks()->http_server = http_server;
    httpwait_install();
}

}  // extern "C"
