// Fuzz harness for the client side's reply reader: any bytes arrive on a
// real stream (a socket pair whose writer then closes) and are read as the
// response to a request, with a cookie jar.  The status is a real one or a
// failure, the body never exceeds its cap, and the cookies the reply set
// can be written out again for a request and a reply.  The pure readers
// of status lines, response fields and chunked bodies run over the same
// bytes.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *raw, size_t rawsize) {
    if (rawsize > 60000) return 0;  // stays within the socket buffer
    fuzz::QuietStderr quiet("ZAV_FUZZ_VERBOSE");
    const std::string bytes(reinterpret_cast<const char *>(raw), rawsize);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    if (!bytes.empty() && write(sv[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
    close(sv[1]);
    FaxData *holder = fd_create();
    if (fd_fb_create(holder, sv[0]) != 0) abort();
    cookiejar_t *jar = cookiejar_create();
    deadline_t d;
    deadline_init(10, &d);
    http_response_t *r = http_read_reqresponse(nullptr, holder, &d, jar);
    fuzz::check(r != nullptr);
    fuzz::check(r->status < 0 || (r->status >= 100 && r->status <= 999));
    fuzz::check(vbuf_length(&r->data) <= http_get_limits()->responsebody);
    fuzz::check(r->protocol == 10 || r->protocol == 11);
    vbuf_t lines;
    vbuf_init0(&lines);
    cookie_appendformatted2(jar, "", "/", &lines);
    cookie_appendformattedreply2(jar, "", "/", &lines);
    vbuf_freeptr(&lines);
    cookiejar_expire(jar);
    http_response_destroy(r);
    cookiejar_free(jar);
    BUFF *fb = fd_fb_get_for_close(holder);
    fd_abort(holder);
    fd_fb_release(holder, fb);
    fd_fb_release(holder, fb);
    fd_free(holder);

    const size_t nl = bytes.find('\n');
    int protocol = 0, status = 0;
    httpparse_statusline(bytes.substr(0, nl), &protocol, &status);
    fuzz::check(status == -1 || (status >= 100 && status <= 999));
    std::vector<httpparse_field> fields;
    const char *why = nullptr;
    if (nl != std::string::npos) httpparse_fields(bytes.substr(nl + 1), false, &fields, &why);
    for (const auto &f : fields) fuzz::check(f.value.find_first_of("\r\n") == std::string::npos);
    httpparse_chunked dec(4096);
    std::string body;
    int done = 0;
    for (size_t i = 0; i < bytes.size() && !done; i += 7) {
        const int used = dec.feed(bytes.data() + i, static_cast<int>(std::min<size_t>(7, bytes.size() - i)), &body, &done);
        if (used < 0) break;
    }
    fuzz::check(body.size() <= 4096);
    return 0;
}
