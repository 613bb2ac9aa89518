#include "web/httpwait.h"

#include <algorithm>
#include <string_view>

#include "engine/connectorwait.h"
#include "web/http.h"
#include "web/httpparse.h"

namespace {

constexpr int kHttpProtocols[] = {PROTOCOL_HTTP, PROTOCOL_MM1, PROTOCOL_EAIF, PROTOCOL_MM7, PROTOCOL_PAP,
                                  PROTOCOL_CMGPAP};

// The most of a body the room waits for: a client that announces more
// goes to an instance once it has sent that much of it.
constexpr int kBodyRoom = 32 * 1024;
// The seconds a body has to come once its head is there.
constexpr int kBodySecs = 5;

int head_most(const connector_t *) {
    const http_limits_t *l = http_get_limits();
    return l->requestline + l->headerblock + 16 + kBodyRoom;
}

// What the room makes of a request it has seen n bytes of, read with the
// head reader and checks the session uses.
struct Seen {
    // 1 whole (or refused: the instance refuses it), 0 more must come, 2
    // its head accepted and its body still coming.
    int whole = 0;
    httpparse_request request;
};

Seen seen_of(const char *bytes, int n) {
    Seen s;
    const http_limits_t *l = http_get_limits();
    httpparse_head head({static_cast<size_t>(l->requestline), static_cast<size_t>(l->headerline), l->headerlines,
                         static_cast<size_t>(l->headerblock)});
    int done = 0;
    int used = head.feed_line(bytes, n, &done);
    // A line too long, an empty or refused line: the instance ends the
    // session or refuses the request.
    if (used < 0) return s.whole = 1, s;
    if (!done) return s;
    if (httpparse_request_line(head.line(), &s.request) != 0) return s.whole = 1, s;
    const int at = used;
    used = head.feed_block(bytes + at, n - at, &done);
    if (used < 0) return s.whole = 1, s;
    if (!done) return s;
    // A head the session refuses goes to it at once.
    if (httpparse_request_fields(head.block(), l->requestbody, &s.request) != 0) return s.whole = 1, s;
    // The body too, as far as the room waits for one (a client that sends
    // it slowly costs the room a descriptor, not an instance).
    const int blank = at + used;
    const std::string_view body(bytes + blank, static_cast<size_t>(n - blank));
    if (s.request.chunked) {
        httpparse_chunked chunks(l->requestbody);
        std::string decoded;
        int end = 0;
        // A chunked body the session refuses goes to it as it is.
        const int rc = chunks.feed(body.data(), static_cast<int>(body.size()), &decoded, &end);
        s.whole = rc < 0 || end != 0 || body.size() >= static_cast<size_t>(kBodyRoom) ? 1 : 2;
        return s;
    }
    if (s.request.length == 0) return s.whole = 1, s;
    s.whole = static_cast<int64_t>(body.size()) >= std::min<int64_t>(s.request.length, kBodyRoom) ? 1 : 2;
    return s;
}

int head_whole(const connector_t *, const char *bytes, int n) { return seen_of(bytes, n).whole; }

// A client that expects "100 Continue" gets it from the room, as the
// session would give it before it reads the body.
void head_interim(const connector_t *, const char *bytes, int n, vbuf_t *out) {
    const Seen s = seen_of(bytes, n);
    if (s.whole == 2 && s.request.expect_continue && s.request.protocol == 11)
        vbuf_append2(out, httpparse_continue.data(), static_cast<int>(httpparse_continue.size()));
}

}  // namespace

extern "C" {

void httpwait_install(void) {
    for (int protocol : kHttpProtocols) {
        connectorwait_protocol(protocol, head_whole, head_most, nullptr);
        connectorwait_interim(protocol, head_interim);
        // A body gets the time it has on an instance.
        connectorwait_patience(protocol, kBodySecs);
    }
    connectorwait_install();
}

void httpwait_shutdown(void) { connectorwait_shutdown(); }

int httpwait_judge(const char *bytes, int n, vbuf_t *interim) {
    if (bytes == nullptr || n <= 0) return 0;
    if (interim != nullptr) head_interim(nullptr, bytes, n, interim);
    return head_whole(nullptr, bytes, n);
}

int httpwait_waiting(void) { return connectorwait_waiting(); }

int httpwait_ready(void) { return connectorwait_ready(); }

}  // extern "C"
