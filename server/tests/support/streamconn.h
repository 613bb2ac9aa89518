// A plain TCP client connection for road tests that speak a line protocol
// (SMTP) or HTTP/1.1 by hand and must tell how a connection ended: an
// answer, a close, or a reset (ECONNRESET).  Header-only.
//
// Thread-safety: one object is used by one thread.  Failure: reads give
// false once the connection ended or nothing came for 60 s; reset() then
// says whether it was reset.
#ifndef ZAV_TESTS_SUPPORT_STREAMCONN_H
#define ZAV_TESTS_SUPPORT_STREAMCONN_H

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "support/peerkit.h"

namespace zavtest {

class StreamConn {
public:
    explicit StreamConn(int port) : fd_(dial_loopback(port)) {}
    ~StreamConn() {
        if (fd_ >= 0) ::close(fd_);
    }
    StreamConn(const StreamConn &) = delete;
    StreamConn &operator=(const StreamConn &) = delete;

    bool ok() const { return fd_ >= 0; }
    bool reset() const { return reset_; }
    bool put(const std::string &s) {
        return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    // Up to and with the next delimiter; false when the connection ended
    // first.
    bool until(const std::string &delim, std::string *out) {
        for (;;) {
            const size_t at = in_.find(delim);
            if (at != std::string::npos) {
                *out = in_.substr(0, at + delim.size());
                in_.erase(0, at + delim.size());
                return true;
            }
            if (!fill()) return false;
        }
    }
    bool exactly(size_t n, std::string *out) {
        while (in_.size() < n)
            if (!fill()) return false;
        *out = in_.substr(0, n);
        in_.erase(0, n);
        return true;
    }

private:
    bool fill() {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0) return false;
        char buf[4096];
        const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got < 0 && errno == ECONNRESET) reset_ = true;
        if (got <= 0) return false;
        in_.append(buf, static_cast<size_t>(got));
        return true;
    }
    int fd_;
    bool reset_ = false;
    std::string in_;
};

// An SMTP reply (the last line of a multi-line one): its code, 0 when the
// connection ended first.
inline int smtp_reply(StreamConn &c) {
    for (std::string line; c.until("\r\n", &line);)
        if (line.size() >= 4 && line[3] == ' ') return atoi(line.c_str());
    return 0;
}

// An HTTP answer read whole: its status (0 when the connection ended
// without one), its body and whether the connection stays open.
struct HttpAnswer {
    int status = 0;
    bool keep = false;
    std::string body;
};

// A header's value in a response head, "" when absent (names in any case;
// the value in lower case).
inline std::string header_of(const std::string &head, const std::string &name) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    const size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    size_t from = at + 3 + name.size();
    while (from < lower.size() && lower[from] == ' ') from++;
    return lower.substr(from, lower.find("\r\n", from) - from);
}

// Writes a request (bytes as given) and reads its answer: by
// Content-Length, or chunked (without trailers).
inline HttpAnswer http_exchange(StreamConn &c, const std::string &request) {
    HttpAnswer a;
    std::string head;
    if (!c.put(request) || !c.until("\r\n\r\n", &head)) return a;
    if (head.compare(0, 9, "HTTP/1.1 ") != 0 && head.compare(0, 9, "HTTP/1.0 ") != 0) return a;
    const int status = atoi(head.c_str() + 9);
    if (header_of(head, "transfer-encoding") == "chunked") {
        for (;;) {
            std::string size, chunk;
            if (!c.until("\r\n", &size)) return a;
            const size_t n = std::stoul(size, nullptr, 16);
            if (n == 0) {
                if (!c.until("\r\n", &size)) return a;
                break;
            }
            if (!c.exactly(n + 2, &chunk)) return a;
            a.body += chunk.substr(0, n);
        }
    } else if (!c.exactly(strtoul(header_of(head, "content-length").c_str(), nullptr, 10), &a.body)) {
        return a;
    }
    a.status = status;
    a.keep = header_of(head, "connection") != "close";
    return a;
}

}  // namespace zavtest

#endif
