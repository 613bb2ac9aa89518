// A small HTTP/1.1 server for tests: listens on 127.0.0.1 with an
// ephemeral port, serves each connection on its own thread (keep-alive,
// Content-Length bodies) and answers every request through the test's
// handler.  The handler may also answer with bytes that are not HTTP, hold
// the answer back, or close the connection.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zavtest {

struct HttpRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // after "?", "" when none
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Written instead of an HTTP answer, then the connection is closed.
    std::string raw;
    // Waited before answering.
    int delay_ms = 0;
};

class HttpPeer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;
    explicit HttpPeer(Handler handler);
    ~HttpPeer();
    HttpPeer(const HttpPeer &) = delete;
    HttpPeer &operator=(const HttpPeer &) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string &port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string url() const { return "http://127.0.0.1:" + port_; }
    int requests() const { return requests_.load(); }
    int connections() const { return connections_.load(); }

private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    int fd_ = -1;
    std::string port_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<int> conns_;
    std::vector<std::thread> workers_;
};

}  // namespace zavtest
