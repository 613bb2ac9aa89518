/*
 * Carries a driver's encoded data over HTTP as a client: one call sends a request, the next reads
 * its reply into the same kind of argument block. Both work on a per-session record that holds the
 * cookie jar and a pending flag, so init has to come before write, and write before read. The flag
 * is set only when a request really went out, and read waits for a reply only then. A stream
 * closed after one exchange is reopened by the next write, while the jar carries the login across.
 */
#include "web/httptransport.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "engine/connectorconnect.h"
#include "web/http.h"
#include "web/httpparse.h"

namespace {

}  // namespace


namespace {

// Null for a null session and for one whose init has not run or has failed; write and read then
// return 2.
httptransportinfo_t *transport_of(connectorchild_t *cc) {
    return cc != nullptr ? static_cast<httptransportinfo_t *>(cc->transportinfo) : nullptr;
}

// The buffer is looked up only to see whether it exists, so it has to be given back with the
// release call.
bool stream_is_open(connectorchild_t *cc) {
    BUFF *fb = fd_fb_get_for_close(cc->FD);
    if (fb == nullptr) return false;
    fd_fb_release(cc->FD, fb);
    return true;
}

// The connection an earlier exchange closed is opened again without
// touching the session's state: its login lives in the peer's cookies.
bool ensure_stream(connectorchild_t *cc, dll_encoder_arg_t *arg) {
    if (stream_is_open(cc)) return true;
    if (arg->ct == nullptr || cc->connector->full_url == nullptr) return false;
    vbuf_t host, port;
    vbuf_init0(&host);
    vbuf_init0(&port);
    const int fd = ct_make_connection(arg->ct, cc->connector->full_url, &host, &port);
    vbuf_freeptr(&host);
    vbuf_freeptr(&port);
    if (fd < 0) return false;
    cc_new_connection(cc, fd);
    return true;
}

void close_stream(connectorchild_t *cc) { cc_close_stream(cc, fd_fb_get_for_close(cc->FD)); }

}  // namespace

extern "C" {

void httptransport_init(connectorchild_t *cc) {
    if (cc == nullptr) return;
    // A repeated init drops the earlier record and its jar, so nothing leaks and the session
    // starts without old cookies.
    httptransport_free(cc);
    auto *info = static_cast<httptransportinfo_t *>(calloc(1, sizeof(httptransportinfo_t)));
    if (info == nullptr) return;
    info->jar = cookiejar_create();
    cc->transportinfo = info;
}

void httptransport_free(connectorchild_t *cc) {
    httptransportinfo_t *info = transport_of(cc);
    if (info == nullptr) return;
    cookiejar_free(info->jar);
    free(info);
    cc->transportinfo = nullptr;
}

int httptransport_write(connectorchild_t *cc, dll_encoder_arg_t *arg) {
    static const char *const kFn = "httptransport_write";
    if (cc == nullptr || cc->connector == nullptr || arg == nullptr) return 2;
    connector_t *c = cc->connector;
    httptransportinfo_t *info = transport_of(cc);
    if (info == nullptr) return 2;
    // Cleared before anything can fail, so that a read after a failed or empty write does not wait
    // for a reply.
    info->pending = 0;
    const dll_http_request_t *hd = arg->httpdata;
    const bool has_httpdata =
        hd != nullptr && (vbuf_length(&hd->urldata) > 0 || vbuf_length(&hd->headers) > 0 || hd->protocol != 0);
    if (vbuf_length(&arg->vbuf) == 0 && !has_httpdata) return 0;
    http_request_t *r = http_request_create();
    if (r == nullptr) return 2;
    r->cc = cc;
    r->ct = arg->ct;
    r->protocol = hd != nullptr && hd->protocol != 0 ? hd->protocol : 11;
    http_request_set_url(r, nullptr, c);
    if (hd != nullptr) {
        vbuf_appendbuf(&r->url, &hd->urldata);
        // Each of the driver's lines ends in CR LF whatever it used; an
        // empty one would end the header block early and is left out.
        const std::string h(vbuf_tostring(&hd->headers), static_cast<size_t>(vbuf_length(&hd->headers)));
        // Example: "A: 1\r\n\nB: 2" becomes "A: 1\r\n" and "B: 2\r\n"; the last line needs no line
        // end of its own.
        size_t p = 0;
        while (p < h.size()) {
            size_t e = h.find('\n', p);
            if (e == std::string::npos) e = h.size();
            std::string line = h.substr(p, e - p);
            while (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) {
                vbuf_append2(&r->request_headers, line.data(), static_cast<int>(line.size()));
                vbuf_append(&r->request_headers, "\r\n");
            }
            p = e + 1;
        }
    }
    // Codes 2 and 3 send the payload as the body, 3 always as a form; any other code puts it in
    // the URL.
    switch (arg->smscop) {
    case 2:
        r->nmethod = 2;
        if (hd != nullptr && hd->contenttype >= 0) r->request_contenttype = static_cast<http_contenttype_t>(hd->contenttype);
        else r->request_contenttype = HTTP_CONTENTTYPE_NONE;
        vbuf_appendbuf(&r->data, &arg->vbuf);
        break;
    case 3:
        r->nmethod = 2;
        r->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
        vbuf_appendbuf(&r->data, &arg->vbuf);
        break;
    default:
        r->nmethod = 1;
        r->request_contenttype = HTTP_CONTENTTYPE_NONE;
        if (vbuf_length(&arg->vbuf) > 0) {
            // "/send" with "to=1" gives "/send?to=1". When the URL already has a "?", the payload
            // is appended as it is, so it must bring its own "&".
            if (strchr(vbuf_tostring(&r->url), '?') == nullptr) vbuf_append(&r->url, "?");
            vbuf_appendbuf(&r->url, &arg->vbuf);
        }
        break;
    }
    http_request_set_auth(r, c, nullptr);
    cookiejar_expire(info->jar);
    http_pdudump(cc, r, 0, 0);
    const int close = (c->flags & CF0_FORCECLOSE) != 0 ? 1 : 0;
    int rc = 2;
    if (!ensure_stream(cc, arg)) {
        CCLOG(cc, XLOG_WARNING, "%s: %s no connection\n", kFn, cc_nameno(cc));
    } else if (http_send_request(r, cc->FD, close, info->jar) == 0) {
        info->pending = 1;
        rc = 0;
    } else {
        CCLOG(cc, XLOG_WARNING, "%s: %s write failed\n", kFn, cc_nameno(cc));
        close_stream(cc);
    }
    http_request_free(r);
    return rc;
}

int httptransport_read(connectorchild_t *cc, dll_encoder_arg_t *arg) {
    static const char *const kFn = "httptransport_read";
    if (cc == nullptr || cc->connector == nullptr || arg == nullptr) return 2;
    httptransportinfo_t *info = transport_of(cc);
    if (info == nullptr) return 2;
    // Nothing went out: there is no response to wait for.
    if (info->pending == 0) {
        arg->error = 0;
        return 0;
    }
    // Cleared before reading: each request is read at most once, and a further read returns 0 at
    // once.
    info->pending = 0;
    deadline_t d;
    // Tenths of a second: a timeout of 30 gives 300, and none gives 25 seconds. The one deadline
    // covers interim replies too.
    deadline_init(arg->timeout > 0 ? arg->timeout * 10 : 250, &d);
    http_response_t *res = nullptr;
    for (;;) {
        res = http_read_reqresponse(cc, cc->FD, &d, info->jar);
        // Interim replies such as 100 are dropped until the final one; a negative status also ends
        // the loop.
        if (res == nullptr || res->status < 100 || res->status >= 200) break;
        http_response_destroy(res);
    }
    if (res == nullptr) {
        close_stream(cc);
        arg->forceclose = 1;
        return 2;
    }
    const int status = res->status;
    if (status >= 0) http_logpdu_response(cc, res);
    vbuf_appendbuf(&arg->vbuf, &res->data);
    arg->error = status;
    // The connector's FORCECLOSE closes the stream here without setting arg->forceclose, which
    // reports only a close asked for by the response or a failed read.
    const bool closing = status < 0 || res->forceclose != 0 || (cc->connector->flags & CF0_FORCECLOSE) != 0;
    if (res->forceclose != 0 || status < 0) arg->forceclose = 1;
    http_response_destroy(res);
    cookiejar_expire(info->jar);
    if (closing) close_stream(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s status %d forceclose %d\n", kFn, cc_nameno(cc), status, arg->forceclose);
    // A response that never came is a failure whatever the driver ignores.
    if (status < 0) return 2;
    // The body and status are already in arg, so a 404 returns 0 with error 404 under this flag,
    // and 2 without it.
    if ((arg->flags & DLL_ARG_IGNORE_TRANSPORT_STATUS) != 0) return 0;
    return status >= 200 && status <= 299 ? 0 : 2;
}

void httptransport_install(void) {
    dll_hooks_t *h = dll_hooks();
    h->http_transport_init = httptransport_init;
    h->http_transport_free = httptransport_free;
    h->http_transport_read = httptransport_read;
    h->http_transport_write = httptransport_write;
}

}  // extern "C"
