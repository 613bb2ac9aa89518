/*
 * Accepts HTTP connections on a loopback socket and answers them through a handler, with one
 * accepting thread and one worker per connection. The constructor opens the socket and starts the
 * acceptor, which records each connection and hands it to a worker that loops over read, parse,
 * handler and write. The lock covers the list of open descriptors, which the workers shrink and
 * the destructor walks to wake them. Teardown depends on its order: stop flag, acceptor,
 * connections, workers, listening socket.
 */
#include "support/httppeer.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace zavtest {

namespace {

// send may take only part of the data, so it repeats from the offset reached. MSG_NOSIGNAL turns a
// write to a closed connection into an error; without it SIGPIPE could end the test process.
bool write_all(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

const char *reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

std::string lower(std::string s) {
    // The cast keeps bytes above 127 from reaching tolower as negative values, for which it is
    // undefined.
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

HttpPeer::HttpPeer(Handler handler) : handler_(std::move(handler)) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so bind picks a free one and getsockname reads back which.
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
    port_ = std::to_string(ntohs(sa.sin_port));
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpPeer::~HttpPeer() {
    // No connection can be added once the acceptor is joined, so the list walked next is complete.
    // shutdown then wakes workers blocked in recv. The lock is released before the joins because
    // each worker takes it on its way out.
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> g(lock_);
        for (int c : conns_) shutdown(c, SHUT_RDWR);
    }
    for (std::thread &t : workers_) t.join();
    if (fd_ >= 0) close(fd_);
}

void HttpPeer::accept_loop() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 100 ms bound lets the loop notice the stop flag when nobody connects.
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++connections_;
        // Held over both steps, so the descriptor is listed before its worker can try to remove
        // it.
        std::lock_guard<std::mutex> g(lock_);
        conns_.push_back(c);
        workers_.emplace_back([this, c] { serve(c); });
    }
}

void HttpPeer::serve(int fd) {
    // Outlives the single request: bytes read past one request's end are the start of the next.
    std::string buf;
    // Appends what the peer sent next; false once it closed.
    auto read_more = [fd, &buf] {
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<size_t>(n));
        return true;
    };
    bool open = true;
    while (open && !stop_) {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos && (open = read_more())) {
        }
        if (!open) break;
        HttpRequest req;
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        size_t eol = head.find("\r\n");
        std::string first = head.substr(0, eol);
        // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is "/a?x=1", the
        // path "/a" and the query "x=1".
        size_t sp1 = first.find(' ');
        size_t sp2 = first.find(' ', sp1 + 1);
        req.method = first.substr(0, sp1);
        std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t q = target.find('?');
        req.path = target.substr(0, q);
        if (q != std::string::npos) req.query = target.substr(q + 1);
        // The blank line was cut off with the last CRLF, so a request without headers has no line
        // end here and skips the loop.
        size_t pos = eol == std::string::npos ? head.size() : eol + 2;
        while (pos < head.size()) {
            size_t next = head.find("\r\n", pos);
            if (next == std::string::npos) next = head.size();
            std::string line = head.substr(pos, next - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                size_t v = colon + 1;
                while (v < line.size() && line[v] == ' ') ++v;
                // A header sent twice keeps its last value.
                req.headers[lower(line.substr(0, colon))] = line.substr(v);
            }
            pos = next + 2;
        }
        size_t want = 0;
        auto cl = req.headers.find("content-length");
        if (cl != req.headers.end()) want = static_cast<size_t>(std::stoul(cl->second));
        while (buf.size() < want && (open = read_more())) {
        }
        if (!open) break;
        req.body = buf.substr(0, want);
        buf.erase(0, want);
        // Counted once the body is complete and before the handler runs; a request broken off
        // halfway is not counted.
        ++requests_;
        HttpResponse resp = handler_(req);
        if (resp.delay_ms > 0) {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(resp.delay_ms);
            // Sleeps in 10 ms slices so that a long delay does not hold up the destructor.
            while (!stop_ && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (!resp.raw.empty()) {
            write_all(fd, resp.raw);
            break;
        }
        std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
        // A 204 has no body, so resp.body is dropped; otherwise the length tells the client where
        // the answer ends on a connection that stays open.
        if (resp.status != 204) {
            out += "Content-Type: " + resp.content_type + "\r\n";
            out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
        }
        out += "\r\n";
        if (resp.status != 204) out += resp.body;
        if (!write_all(fd, out)) break;
    }
    // Held until after close: once closed, the number may be reused, and the destructor must not
    // shut down a descriptor that is no longer this connection.
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        if (*it == fd) {
            conns_.erase(it);
            break;
        }
    }
    close(fd);
}

}  // namespace zavtest
