#include "web/httpwait.h"

#include <ctype.h>

#include <algorithm>
#include <string_view>

#include "engine/connectorwait.h"
#include "web/http.h"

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

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// What the room needs of a head (up to its blank line): its Content-Length
// (-1 none, -2 one the instance refuses: not a number, two of them; at
// most most + 1) and whether it expects an interim answer before its body.
struct Head {
    long long length = -1;
    bool expects = false;
    // Transfer-Encoding names chunked.
    bool chunked = false;
};

bool contains_nocase(std::string_view text, std::string_view word) {
    for (size_t i = 0; i + word.size() <= text.size(); i++)
        if (iequal(text.substr(i, word.size()), word)) return true;
    return false;
}

Head head_of(std::string_view head, long long most) {
    Head h;
    for (size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();) {
        const size_t end = head.find('\n', at + 1);
        std::string_view line = head.substr(at + 1, end == std::string_view::npos ? head.npos : end - at - 1);
        at = end;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        if (iequal(name, "expect")) h.expects = true;
        if (iequal(name, "transfer-encoding") && contains_nocase(line.substr(colon + 1), "chunked")) h.chunked = true;
        if (!iequal(name, "content-length")) continue;
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (v.empty() || h.length != -1) {
            h.length = -2;
            continue;
        }
        long long n = 0;
        for (char c : v) {
            if (c < '0' || c > '9') {
                n = -2;
                break;
            }
            n = std::min(n * 10 + (c - '0'), most + 1);
        }
        h.length = n;
    }
    return h;
}

// How much of a chunked body bytes hold: 1 all of it (its last chunk and
// trailer section are here), 0 more must come, -1 it cannot be read (the
// instance refuses it).
int chunked_whole(std::string_view body) {
    size_t at = 0;
    for (;;) {
        const size_t eol = body.find("\r\n", at);
        if (eol == std::string_view::npos) return 0;
        // The size, in hex, before any extension.
        long long size = 0;
        size_t digits = 0;
        for (size_t i = at; i < eol && isxdigit(static_cast<unsigned char>(body[i])); i++, digits++) {
            if (size > (1LL << 40)) return -1;
            const char c = static_cast<char>(tolower(static_cast<unsigned char>(body[i])));
            size = size * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (digits == 0) return -1;
        at = eol + 2;
        if (size == 0) {
            // Trailer fields, up to an empty line.
            for (;;) {
                const size_t end = body.find("\r\n", at);
                if (end == std::string_view::npos) return 0;
                if (end == at) return 1;
                at = end + 2;
            }
        }
        if (body.size() < at + static_cast<size_t>(size) + 2) return 0;
        at += static_cast<size_t>(size);
        if (body.substr(at, 2) != "\r\n") return -1;
        at += 2;
    }
}

int head_whole(const connector_t *, const char *bytes, int n) {
    const std::string_view seen(bytes, static_cast<size_t>(n));
    // An empty first line is whole too: the instance ends the session.
    if (seen.front() == '\n' || seen.substr(0, 2) == "\r\n") return 1;
    size_t end = seen.find("\n\r\n");
    size_t blank = end != std::string_view::npos ? end + 3 : std::string_view::npos;
    end = seen.find("\n\n");
    if (end != std::string_view::npos && end + 2 < blank) blank = end + 2;
    if (blank == std::string_view::npos) return 0;
    // The body too, as far as the room waits for one (a client that sends
    // it slowly costs the room a descriptor, not an instance).  A length the
    // instance refuses (above its body limit, not a number) and a client
    // that waits for an interim answer go to an instance with the head.
    const long long cap = http_get_limits()->requestbody;
    const Head h = head_of(seen.substr(0, blank), cap);
    if (h.chunked && h.length == -1 && !h.expects) {
        // A chunked body is framed as a counted one: waited for as far as
        // the room waits for one.
        const int body = chunked_whole(seen.substr(blank));
        return body != 0 || n >= static_cast<long long>(blank) + kBodyRoom ? 1 : 2;
    }
    if (h.length <= 0 || h.length > cap || h.expects) return 1;
    const long long want = static_cast<long long>(blank) + std::min<long long>(h.length, kBodyRoom);
    return static_cast<long long>(n) >= want ? 1 : 2;
}

}  // namespace

extern "C" {

void httpwait_install(void) {
    for (int protocol : kHttpProtocols) {
        connectorwait_protocol(protocol, head_whole, head_most, nullptr);
        // A body gets the time it has on an instance.
        connectorwait_patience(protocol, kBodySecs);
    }
    connectorwait_install();
}

void httpwait_shutdown(void) { connectorwait_shutdown(); }

int httpwait_waiting(void) { return connectorwait_waiting(); }

int httpwait_ready(void) { return connectorwait_ready(); }

}  // extern "C"
