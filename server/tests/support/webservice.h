// A web service of the tests' own on 127.0.0.1: it records every request
// byte for byte (request line, header block and the body its
// Content-Length announces) and answers as the test's script says: any
// bytes (a proper reply, garbage, an HTTP/1.0 reply that ends with the
// connection, a chunked one), nothing at all, a reply that never ends, or
// a close.  Each connection is served on a thread of its own, kept alive
// as long as the script does not close it.
//
// Thread-safety: the accessors may be called from any thread while the
// service runs; the script is called on the connection threads.  The
// destructor closes every connection and joins the threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zavtest {

struct WebAnswer {
    std::string raw;      // written as it is
    bool close = false;   // close the connection after raw
    bool hang = false;    // write raw, then nothing more (the connection stays open)
    bool endless = false; // write raw, then keep writing body bytes until the peer goes
};

// One request as it arrived.
struct WebRequest {
    std::string raw;      // head and body
    std::string line;     // the request line without its CR LF
    std::string head;     // the header lines (each ending CR LF), without the request line
    std::string body;
    int connection = 0;   // 1 for the first connection accepted
    // The value of the first header of that name (case ignored), "" when none.
    std::string header(const std::string &name) const;
    // How many header lines have that name (case ignored).
    int count(const std::string &name) const;
};

// "HTTP/1.1 <status> X" with Content-Length and the body.
std::string web_reply(int status, const std::string &body = "", const std::string &extra_headers = "");

class WebService {
public:
    // The script sees each request and its number (1-based, over all
    // connections).
    using Script = std::function<WebAnswer(const WebRequest &request, int number)>;
    // port 0: one the kernel chooses.
    explicit WebService(Script script, int port = 0);
    ~WebService();
    WebService(const WebService &) = delete;
    WebService &operator=(const WebService &) = delete;

    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    std::string url(const std::string &path = "/") const;
    std::vector<WebRequest> requests() const;
    int connections() const { return connections_.load(); }
    // True once at least n requests arrived within ms.
    bool wait_requests(size_t n, int ms) const;

private:
    void accept_loop();
    void serve(int fd, int connection);

    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<WebRequest> requests_;
    std::vector<int> conns_;
    std::vector<std::thread> workers_;
};

}  // namespace zavtest
