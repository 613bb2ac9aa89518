// Fuzz harness for the server's request reader: any bytes arrive on a real
// stream (a socket pair whose writer then closes) and are read request by
// request as a session reads them: request line, header block, body.  A
// request that is taken must be framed consistently (its body as long as
// it says, a method the server serves, a target that begins with "/"); its
// parameters are then parsed as forms and JSON and its target masked for
// the log.  The pure readers run over the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "web/http.h"
#include "web/httpparse.h"

namespace {

connectorchild_t *child() {
    static connectorchild_t *cc = connectorchild_create(nullptr, 0);
    return cc;
}

void close_stream(connectorchild_t *cc) {
    fd_abort(cc->FD);
    BUFF *b = fd_fb_get_for_close(cc->FD);
    fd_fb_release(cc->FD, b);
    fd_fb_release(cc->FD, b);
}

void check_taken(http_request_t *r) {
    fuzz::check(r->nmethod == 1 || r->nmethod == 2);
    fuzz::check(vbuf_tostring(&r->url)[0] == '/');
    fuzz::check(r->contentlength == vbuf_length(&r->data));
    fuzz::check(r->contentlength <= http_get_limits()->requestbody);
    fuzz::check(r->protocol == 10 || r->protocol == 11);
    int len = 0;
    http_contenttype_t type = HTTP_CONTENTTYPE_NONE;
    const char *data = http_request_get_data(r, &len, &type);
    if (data != nullptr) {
        postdata_free(postdata_parse(std::string(data, static_cast<size_t>(len)).c_str()));
        postdata_free(postdata_parse_json(data, len));
    }
    vbuf_t masked;
    vbuf_init0(&masked);
    http_append_masked(&masked, vbuf_tostring(&r->url), vbuf_length(&r->url));
    vbuf_freeptr(&masked);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *raw, size_t rawsize) {
    if (rawsize > 60000) return 0;  // stays within the socket buffer
    static bool once = [] {
        zrp_init_options();
        return true;
    }();
    (void)once;
    fuzz::QuietStderr quiet("ZAV_FUZZ_VERBOSE");
    const std::string bytes(reinterpret_cast<const char *>(raw), rawsize);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    if (!bytes.empty() && write(sv[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
    close(sv[1]);
    connectorchild_t *cc = child();
    if (fd_fb_create(cc->FD, sv[0]) != 0) abort();
    for (int requests = 0; requests < 1000; ++requests) {
        int timedout = 0;
        http_request_t *r = http_read_requestline(cc, &timedout);
        if (r == nullptr) break;
        deadline_t d;
        deadline_init(10, &d);
        int rc = http_read_headers(r, &d);
        if (rc == 0) rc = http_readbody(r, &d, cc->FD);
        fuzz::check(rc == 0 || rc == -1);
        if (rc == 0) {
            check_taken(r);
        } else {
            fuzz::check(r->forceclose == 1);
        }
        const bool end = rc != 0 || r->protocol == 10 || r->forceclose;
        http_request_free(r);
        if (end) break;
    }
    close_stream(cc);

    // The pure readers over the same bytes.
    const size_t nl = bytes.find('\n');
    std::string method, target;
    int protocol = 0;
    const char *why = nullptr;
    httpparse_requestline(bytes.substr(0, nl), &method, &target, &protocol, &why);
    std::vector<httpparse_field> fields;
    if (nl != std::string::npos) httpparse_fields(bytes.substr(nl + 1), true, &fields, &why);
    httpparse_chunked dec(1 << 20);
    std::string body;
    int done = 0;
    const int used = dec.feed(bytes.data(), static_cast<int>(bytes.size()), &body, &done);
    fuzz::check(used < 0 || static_cast<size_t>(used) <= bytes.size());
    fuzz::check(static_cast<int64_t>(body.size()) == dec.total() && dec.total() <= (1 << 20));
    return 0;
}
