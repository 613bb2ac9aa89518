/*
 * Plays the HTTP server in tests: one thread accepts loopback connections and gives each a worker
 * thread, which cuts requests out of the byte stream, stores them and lets the script decide the
 * reply. The stored requests and the lists of sockets and workers are filled under `lock_`, and
 * wait_requests() sleeps on `arrived_` until enough requests are stored. Shutdown starts with
 * `stop_`, which the polling loops notice within about 50 ms, and goes on by shutting the sockets
 * down to free a worker blocked in a write.
 */
#include "support/webservice.h"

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

bool write_all(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        // A send may take only part of the data, hence the offset; MSG_NOSIGNAL turns a peer that
        // has gone into an error return instead of a SIGPIPE that would end the test.
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Every header line of the block as (lower-case name, value).
std::vector<std::pair<std::string, std::string>> fields(const std::string &head) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        const std::string line = head.substr(pos, next - pos);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            out.emplace_back(lower(line.substr(0, colon)), line.substr(v));
        }
        // Steps over the CR LF; after a last line without one, pos lands beyond the size and the
        // loop ends.
        pos = next + 2;
    }
    return out;
}

}  // namespace

std::string WebRequest::header(const std::string &name) const {
    for (const auto &f : fields(head))
        if (f.first == lower(name)) return f.second;
    return "";
}

int WebRequest::count(const std::string &name) const {
    int n = 0;
    for (const auto &f : fields(head))
        if (f.first == lower(name)) ++n;
    return n;
}

// Each line in extra_headers must bring its own CR LF, because the next CR LF written is the blank
// line that ends the header block. A body of "ok" is announced with Content-Length: 2.
std::string web_reply(int status, const std::string &body, const std::string &extra_headers) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra_headers + "\r\n" + body;
}

WebService::WebService(Script script, int port) : script_(std::move(script)) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof sa;
    // getsockname runs after bind so that port 0 is replaced by the port the kernel picked. On
    // failure `fd_` stays -1, ok() is false and no thread was started.
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

WebService::~WebService() {
    // The order matters: once the acceptor is joined, no connection or worker can be added, so
    // both lists can be walked. The sockets are shut down before the join to wake blocked workers,
    // and closed only after it, when no worker uses them any more.
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard<std::mutex> g(lock_);
        for (int c : conns_) shutdown(c, SHUT_RDWR);
    }
    for (std::thread &t : workers_) t.join();
    for (int c : conns_) close(c);
    if (fd_ >= 0) close(fd_);
}

std::string WebService::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<WebRequest> WebService::requests() const {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

bool WebService::wait_requests(size_t n, int ms) const {
    std::unique_lock<std::mutex> g(lock_);
    return arrived_.wait_for(g, std::chrono::milliseconds(ms), [&] { return requests_.size() >= n; });
}

void WebService::accept_loop() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The short timeout lets the loop see `stop_` even when nobody connects.
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        const int number = ++connections_;
        std::lock_guard<std::mutex> g(lock_);
        conns_.push_back(c);
        workers_.emplace_back([this, c, number] { serve(c, number); });
    }
}

void WebService::serve(int fd, int connection) {
    std::string buf;
    auto read_more = [fd, &buf, this] {
        for (;;) {
            // Checked before each 50 ms poll, so an idle kept-alive connection does not hold up
            // the destructor. False means stopping, an error or the peer's end of the connection.
            if (stop_) return false;
            pollfd p{fd, POLLIN, 0};
            const int r = poll(&p, 1, 50);
            if (r < 0) return false;
            if (r == 0) continue;
            char chunk[8192];
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buf.append(chunk, static_cast<size_t>(n));
            return true;
        }
    };
    for (;;) {
        size_t end;
        bool open = true;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos && (open = read_more())) {
        }
        if (!open) break;
        WebRequest req;
        req.connection = connection;
        // Keeps the CR LF of the last header line but not the blank line. For "GET / HTTP/1.1", CR
        // LF, "Host: a" and two CR LF, end is 23 and head has 25 bytes.
        const std::string head = buf.substr(0, end + 2);
        const size_t eol = head.find("\r\n");
        req.line = head.substr(0, eol);
        req.head = head.substr(eol + 2);
        size_t length = 0;
        const std::string cl = req.header("Content-Length");
        if (!cl.empty()) length = static_cast<size_t>(std::stoul(cl));
        // Only this request's bytes leave the buffer; whatever the peer sent behind it stays for
        // the next round.
        buf.erase(0, end + 4);
        while (buf.size() < length && (open = read_more())) {
        }
        // The connection ended inside the body: the partial request is neither recorded nor shown
        // to the script.
        if (buf.size() < length) break;
        req.body = buf.substr(0, length);
        buf.erase(0, length);
        req.raw = head + "\r\n" + req.body;
        int number;
        {
            std::lock_guard<std::mutex> g(lock_);
            requests_.push_back(req);
            number = static_cast<int>(requests_.size());
        }
        arrived_.notify_all();
        // Called without `lock_`, so the script may use the accessors, and a slow script does not
        // block other connections. Calls from several connections can overlap.
        const WebAnswer a = script_(req, number);
        if (!a.raw.empty() && !write_all(fd, a.raw)) break;
        if (a.close) break;
        if (a.hang) {
            // Reads and discards what still comes, since the only aim is to notice the peer
            // leaving or `stop_`.
            while (read_more()) {
            }
            break;
        }
        if (a.endless) {
            const std::string piece(512, 'x');
            while (!stop_ && write_all(fd, piece)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            break;
        }
    }
    // Only shuts down: the descriptor stays in `conns_` and the destructor closes it. Closing it
    // here would let the kernel reuse the number, and the destructor would then hit a foreign
    // descriptor.
    shutdown(fd, SHUT_RDWR);
}

}  // namespace zavtest
