// The HTTP server of an incoming connector, run by the connector engine's
// own threads on 127.0.0.1: requests written by hand byte for byte (every
// framing case, pipelining, what RFC 9112 has a server refuse), real
// clients (curl and Python's http.client: keep-alive, Basic right and
// wrong, a wrong password on a kept-alive session), and clients that must
// not stop others being served (one sending a byte a second, a thousand
// that connect and send nothing).
//
// "/bin/send" is served by a stand-in of the submission interface that
// logs the caller in with http_authorize and answers "0 OK <user>
// <MESSAGE>", or "<code> refused".
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "base/periodic.h"
#include "daemon/access.h"
#include "daemon/accessuser.h"
#include "engine/lineproto.h"
#include "support/file_env.h"
#include "support/hook_standins.h"
#include "web/httpout.h"
#include "web/httpserver.h"
#include "web/httpwait.h"

namespace {

using namespace linetest;

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

// What the stand-in handler was given.
struct Seen {
    std::mutex m;
    std::vector<std::string> messages;
    void add(const std::string &s) {
        std::lock_guard<std::mutex> l(m);
        messages.push_back(s);
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> l(m);
        return messages;
    }
};

Seen &seen() {
    static Seen s;
    return s;
}

int stand_in_send(http_request_t *r) {
    int len = 0;
    http_contenttype_t type = HTTP_CONTENTTYPE_NONE;
    const char *data = http_request_get_data(r, &len, &type);
    postdata_t *pd = data == nullptr                  ? postdata_create()
                     : type == HTTP_CONTENTTYPE_JSON ? postdata_parse_json(data, len)
                                                      : postdata_parse(std::string(data, static_cast<size_t>(len)).c_str());
    if (pd == nullptr) pd = postdata_create();
    char *user = nullptr;
    const int rc = http_authorize(r->cc, r, vbuf_tostring(&pd->username), vbuf_tostring(&pd->password), nullptr,
                                  &user, nullptr);
    const std::string message = vbuf_tostring(&pd->message);
    if (rc == 0) {
        seen().add(message);
        vbuf_append(&r->statustext, ("0 OK " + std::string(user != nullptr ? user : "") + " " + message).c_str());
    } else {
        vbuf_append(&r->statustext, (std::to_string(rc) + " refused").c_str());
    }
    oqa_free(user);
    postdata_free(pd);
    return 0;
}

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string &name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// A client that writes bytes as given and reads replies with a reader of
// its own (lengths and chunks), independent of the server's code.
class RawClient {
public:
    explicit RawClient(const std::string &port) : fd_(connect_local(port)) {}
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string &bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The next reply, or nothing when none came before the connection
    // closed or the time ran out.
    std::optional<Reply> read(int ms = 10000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            std::optional<Reply> r = parse();
            if (r) return r;
            if (!fill(end)) return std::nullopt;
        }
    }
    // True when the server closed the connection (with nothing more to
    // read) within the time.
    bool closed(int ms = 10000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (fill(end)) {
        }
        return eof_;
    }
    const std::string &pending() const { return in_; }

private:
    bool fill(Clock::time_point end) {
        if (eof_) return false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return false;
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::min<long>(left, 100))) != 1) continue;
            char buf[65536];
            const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
            if (got <= 0) {
                eof_ = true;
                return false;
            }
            in_.append(buf, static_cast<size_t>(got));
            return true;
        }
    }
    std::optional<Reply> parse() {
        const size_t head_end = in_.find("\r\n\r\n");
        if (head_end == std::string::npos) return std::nullopt;
        Reply r;
        std::istringstream head(in_.substr(0, head_end));
        std::string line;
        std::getline(head, line);
        if (line.compare(0, 9, "HTTP/1.1 ") != 0) return Reply{-1, {}, in_};
        r.status = std::stoi(line.substr(9, 3));
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            r.headers[name] = line.substr(colon + 2);
        }
        size_t at = head_end + 4;
        if (r.header("transfer-encoding") == "chunked") {
            for (;;) {
                const size_t nl = in_.find("\r\n", at);
                if (nl == std::string::npos) return std::nullopt;
                const size_t size = std::stoul(in_.substr(at, nl - at), nullptr, 16);
                if (in_.size() < nl + 2 + size + 2) return std::nullopt;
                if (size == 0) {
                    at = nl + 4;
                    break;
                }
                r.body += in_.substr(nl + 2, size);
                at = nl + 2 + size + 2;
            }
        } else if (!r.header("content-length").empty()) {
            const size_t n = std::stoul(r.header("content-length"));
            if (in_.size() < at + n) return std::nullopt;
            r.body = in_.substr(at, n);
            at += n;
        } else if (r.status != 204 && r.status != 100) {
            if (!eof_) return std::nullopt;
            r.body = in_.substr(at);
            at = in_.size();
        }
        in_.erase(0, at);
        return r;
    }

    int fd_;
    std::string in_;
    bool eof_ = false;
};

// Runs a command through the shell; its standard output.
std::string run(const std::string &command, int *status = nullptr) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

const char kOk[] = "USERNAME=alice&PASSWORD=Al-plain-pw";

class HttpServerConcurrency : public Sessions {
protected:
    void SetUp() override {
        Sessions::SetUp();
        periodic_init();
        accessuser_install();
        access_install();
        httpserver_install();
        httpserver_handlers()->exec_send = stand_in_send;
        std::lock_guard<std::mutex> l(seen().m);
        seen().messages.clear();
    }
    void TearDown() override {
        stop_all();
        httpwait_shutdown();
        *httpserver_handlers() = httpserver_handlers_t{};
        zavtest::fill_empty_hook_slots();
        Sessions::TearDown();
        periodic_clear();
    }

    // An incoming HTTP connector serving on its threads.
    connector_t *serve(int instances = 2, const std::function<void(connector_t *)> &more = nullptr) {
        port_ = zavtest::closed_port("127.0.0.1");
        connector_t *c = session_connector("web", 1, instances, port_, nullptr, [&](connector_t *c) {
            c->protocol = PROTOCOL_HTTP;
            c->idletimeout = 30;
            EXPECT_EQ(http_func_setup(c), 0);
            const std::string file = dir_.file("web.users");
            std::ofstream(file) << "alice Al-plain-pw\nbob Bo-plain-pw\n";
            EXPECT_EQ(accessuser_load(c, file.c_str()), 0);
            if (more) more(c);
        });
        connector_start_threads();
        EXPECT_TRUE(eventually([&] {
            const int fd = connect_local(port_);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        }));
        return c;
    }

    std::string url(const std::string &target) const { return "http://127.0.0.1:" + port_ + target; }

    zavtest::TmpDir dir_;
    std::string port_;
};

std::string get(const std::string &target, const std::string &extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: gw\r\n" + extra + "\r\n";
}

std::string post(const std::string &body, const std::string &extra = "") {
    return "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "\r\n" + body;
}

// ---- framing ------------------------------------------------------------------------------

// Requests as clients frame them: each gets its reply, and the handler
// sees the message whole.
TEST_F(HttpServerConcurrency, EveryFramingOfARequestIsReadWhole) {
    serve();
    const struct {
        const char *what;
        std::string bytes;
        std::string message;  // what the handler must see
        bool closes;          // the server ends the session after the reply
    } cases[] = {
        {"GET with a query", get(std::string("/bin/send?") + kOk + "&MESSAGE=hello"), "hello", false},
        {"POST with Content-Length", post(std::string(kOk) + "&MESSAGE=counted"), "counted", false},
        {"POST chunked, extensions and trailers",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n"
         "9;name=value\r\nUSERNAME=\r\n1a\r\nalice&PASSWORD=Al-plain-pw\r\n"
         "00000010 ; x\r\n&MESSAGE=chunked\r\n0\r\nX-Trailer: t\r\nX-Other: o\r\n\r\n",
         "chunked", false},
        {"chunked in any case of letters",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: Chunked\r\n\r\n" "33\r\n" +
             std::string(kOk) + "&MESSAGE=letters\r\n0\r\n\r\n",
         "letters", false},
        {"HTTP/1.0 POST ends the session",
         "POST /bin/send HTTP/1.0\r\nContent-Length: 47\r\n\r\n" + std::string(kOk) + "&MESSAGE=old", "old", true},
        {"Connection: close ends the session", post(std::string(kOk) + "&MESSAGE=bye", "Connection: close\r\n"), "bye",
         true},
        {"JSON body", post("{\"username\":\"alice\",\"password\":\"Al-plain-pw\",\"message\":\"json\"}",
                           "Content-Type: application/json\r\n"),
         "json", false},
        {"absolute target", "GET http://gw/bin/send?" + std::string(kOk) + "&MESSAGE=abs HTTP/1.1\r\nHost: gw\r\n\r\n",
         "abs", false},
        {"GET with a body of its own", get(std::string("/bin/send?") + kOk + "&MESSAGE=q", "Content-Length: 5\r\n") +
                                           "GET /",
         "q", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> l(seen().m);
            seen().messages.clear();
        }
        RawClient client(port_);
        ASSERT_TRUE(client.send(c.bytes));
        auto r = client.read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "0 OK alice " + c.message);
        EXPECT_EQ(seen().all(), std::vector<std::string>{c.message});
        if (c.closes) {
            EXPECT_EQ(r->header("connection"), "close");
            EXPECT_FALSE(r->header("content-length").empty()) << "a closing reply is counted, never chunked";
            EXPECT_TRUE(client.closed());
        } else {
            EXPECT_EQ(r->header("transfer-encoding"), "chunked");
            // The session goes on: another request on it is served.
            ASSERT_TRUE(client.send(get("/nothing/here")));
            auto again = client.read();
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(again->status, 404);
            EXPECT_EQ(again->body, "");
        }
    }
}

TEST_F(HttpServerConcurrency, PipelinedRequestsAreAnsweredInOrder) {
    serve();
    RawClient client(port_);
    std::string burst;
    for (int i = 0; i < 5; i++) burst += post(std::string(kOk) + "&MESSAGE=m" + std::to_string(i));
    burst += get("/unknown");
    burst += get(std::string("/bin/send?") + kOk + "&MESSAGE=last");
    ASSERT_TRUE(client.send(burst));
    for (int i = 0; i < 5; i++) {
        auto r = client.read();
        ASSERT_TRUE(r.has_value()) << i;
        EXPECT_EQ(r->body, "0 OK alice m" + std::to_string(i));
    }
    auto r = client.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404);
    r = client.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "0 OK alice last");
    EXPECT_EQ(seen().all().size(), 6u);
}

// What RFC 9112 has a server refuse: one reply, the session closed,
// nothing handled, nothing after the refusal read as a request.
TEST_F(HttpServerConcurrency, UntrustworthyFramingIsRefusedAndTheSessionClosed) {
    serve();
    const std::string embedded = "GET /bin/send?" + std::string(kOk) + "&MESSAGE=smuggled HTTP/1.1\r\nHost: gw\r\n\r\n";
    const struct {
        const char *what;
        std::string bytes;
        int status;
    } cases[] = {
        {"Content-Length and Transfer-Encoding",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n5c\r\n" +
             embedded + "0\r\n\r\n",
         400},
        {"negative length", "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: -1\r\n\r\n" + embedded, 400},
        {"length beyond 32 bits", "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 2147483648\r\n\r\nabc", 400},
        {"length of 11 digits", "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 99999999999\r\n\r\nabc", 400},
        {"two lengths", "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n12345" +
                            embedded,
         400},
        {"length with a sign", "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: +5\r\n\r\n12345", 400},
        {"length in hex", "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 0x5\r\n\r\n12345", 400},
        {"chunk size not hex", "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" +
                                   embedded,
         400},
        {"chunk size of 9 digits",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\nabc", 400},
        {"chunk size negative", "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n", 400},
        {"chunk without its line end",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY\r\n0\r\n\r\n", 400},
        {"unknown transfer coding", "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"coding before chunked",
         "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {"transfer coding on HTTP/1.0",
         "POST /bin/send HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + embedded, 400},
        {"request line too long", "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: gw\r\n\r\n", 400},
        {"header line too long", get("/", "X-Long: " + std::string(9000, 'b') + "\r\n"), 400},
        {"header block too large", get("/", [] {
             std::string h;
             for (int i = 0; i < 120; i++) h += "X-H" + std::to_string(i) + ": v\r\n";
             return h;
         }()),
         400},
        {"folded header line", get("/bin/send", "X-A: one\r\n two\r\n"), 400},
        {"blank before the colon", get("/bin/send", "Content-Length : 0\r\n"), 400},
        {"header without colon", get("/bin/send", "Nonsense\r\n"), 400},
        {"bare CR in a header", get("/bin/send", "X-A: a\rb\r\n"), 400},
        {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"HTTP/1.1 without Host", "GET /bin/send HTTP/1.1\r\n\r\n", 400},
        {"target not starting with /", "GET bin/send HTTP/1.1\r\nHost: gw\r\n\r\n", 400},
        {"request line of two words", "GET /bin/send\r\nHost: gw\r\n\r\n", 400},
        {"unknown version", "GET / HTTP/2.0\r\nHost: gw\r\n\r\n", 400},
        {"HEAD", "HEAD /bin/send HTTP/1.1\r\nHost: gw\r\n\r\n", 501},
        {"another method", "DELETE /bin/send HTTP/1.1\r\nHost: gw\r\n\r\n", 501},
        {"length above the cap", "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 2000000000\r\n\r\n0123456789",
         413},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(port_);
        ASSERT_TRUE(client.send(c.bytes));
        auto r = client.read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->header("connection"), "close");
        EXPECT_TRUE(client.closed());
        EXPECT_TRUE(client.pending().empty()) << "a second reply: " << client.pending();
    }
    EXPECT_TRUE(seen().all().empty());
}

TEST_F(HttpServerConcurrency, RefusalsCarryThePartsTexts) {
    serve();
    const struct {
        std::string bytes;
        std::string body;
    } cases[] = {
        {"GET /bin/send HTTP/1.1\r\n\r\n", "<html><body>Bad request.<br>HTTP/1.1 without hostname.</body></html>\r\n"},
        {"GET bin HTTP/1.1\r\nHost: gw\r\n\r\n", "<html><body>Bad request.<br>Invalid URI.</body></html>\r\n"},
        {"HEAD /bin/send HTTP/1.1\r\nHost: gw\r\n\r\n", "<html><body>Method HEAD not implemented.</body></html>\r\n"},
        {"PUT /x HTTP/1.1\r\nHost: gw\r\n\r\n", "<html><body>Method PUT not implemented.</body></html>\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        RawClient client(port_);
        ASSERT_TRUE(client.send(c.bytes));
        auto r = client.read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->header("content-type"), "text/html");
        EXPECT_TRUE(client.closed());
    }
}

// A body that does not arrive in full within its 5 seconds is never
// handled as if it were complete.
TEST_F(HttpServerConcurrency, ACutBodyIsRefusedAndNothingHandled) {
    serve();
    RawClient client(port_);
    const std::string body = std::string(kOk) + "&MESSAGE=Transfer 1000";
    ASSERT_TRUE(client.send("POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 60\r\n\r\n" +
                            body.substr(0, body.size() - 3)));
    auto r = client.read(15000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(client.closed());
    EXPECT_TRUE(seen().all().empty());
}

// A request that became whole only after the close of every session had
// begun (its body was still coming) is answered that the server closes
// (503, Connection: close) and is not handled: its client is told, and
// nothing is kept.
TEST_F(HttpServerConcurrency, ARequestWholeOnlyAfterTheCloseBeganIsRefusedAndNotHandled) {
    connector_t *c = serve(1);
    RawClient client(port_);
    // Longer than the waiting room looks at: the instance takes the request
    // while its body is still coming.
    const std::string body = std::string(kOk) + "&MESSAGE=late&PAD=" + std::string(40000, 'x');
    ASSERT_TRUE(client.send("POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body.substr(0, 36000)));
    connectorchild_t *cc = nullptr;
    ASSERT_TRUE(eventually([&] {
        cc = connector_getchild(c, 0);
        return cc != nullptr && connector_state_bound_or_connected(cc_getstate(cc));
    }));
    std::thread closing([] { connector_gentlecloseall(0, nullptr); });
    // The close has come to the session.
    EXPECT_TRUE(eventually([&] { return (cc_getflags(cc) & (CCF_CLOSE_AFTER_REPLIES | CCF_ABORT)) != 0; }));
    EXPECT_TRUE(client.send(body.substr(36000)));
    auto r = client.read(15000);
    closing.join();
    connector_unlockall(nullptr, nullptr);
    ASSERT_TRUE(r.has_value()) << "no answer";
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(client.closed());
    EXPECT_TRUE(seen().all().empty());
}

TEST_F(HttpServerConcurrency, AnEmptyLineWhereARequestLineBelongsEndsTheSession) {
    serve();
    RawClient client(port_);
    ASSERT_TRUE(client.send("\r\n"));
    EXPECT_TRUE(client.closed());
    EXPECT_TRUE(client.pending().empty());
}

TEST_F(HttpServerConcurrency, WithForcecloseEachConnectionGetsOneReply) {
    serve(2, [](connector_t *c) { connector_setflags(c, 0, CF0_FORCECLOSE); });
    RawClient client(port_);
    ASSERT_TRUE(client.send(get("/a") + get("/b")));
    auto r = client.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404);
    EXPECT_NE(r->header("connection"), "close");
    EXPECT_TRUE(client.closed());
    EXPECT_TRUE(client.pending().empty());
}

TEST_F(HttpServerConcurrency, ExpectContinueGetsAnInterimReplyBeforeTheBody) {
    serve();
    RawClient client(port_);
    const std::string body = std::string(kOk) + "&MESSAGE=continued";
    ASSERT_TRUE(client.send("POST /bin/send HTTP/1.1\r\nHost: gw\r\nExpect: 100-continue\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n"));
    auto interim = client.read();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(client.send(body));
    auto r = client.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "0 OK alice continued");
}

// A client that expects "100 Continue" gets it from the waiting room, which
// then waits for the body there: the only instance serves others
// meanwhile, and the session that takes the request does not write a
// second interim answer.
TEST_F(HttpServerConcurrency, ExpectContinueIsAnsweredOnceFromTheWaitingRoom) {
    serve(1);
    const std::string body = std::string(kOk) + "&MESSAGE=continued";
    const struct {
        const char *what;
        std::string head, body;
    } cases[] = {
        {"counted", "POST /bin/send HTTP/1.1\r\nHost: gw\r\nExpect: 100-continue\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n",
         body},
        {"chunked", "POST /bin/send HTTP/1.1\r\nHost: gw\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n",
         [&] {
             char size[16];
             snprintf(size, sizeof size, "%zx\r\n", body.size());
             return size + body + "\r\n0\r\n\r\n";
         }()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(port_);
        ASSERT_TRUE(client.send(c.head));
        auto interim = client.read();
        ASSERT_TRUE(interim.has_value());
        EXPECT_EQ(interim->status, 100);
        // The request waits in the room, not on the instance.
        EXPECT_TRUE(eventually([] { return httpwait_waiting() == 1; })) << httpwait_waiting();
        RawClient other(port_);
        ASSERT_TRUE(other.send(get("/elsewhere")));
        auto page = other.read();
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->status, 404);
        // The body in two pieces.
        ASSERT_TRUE(client.send(c.body.substr(0, 10)));
        ASSERT_TRUE(client.send(c.body.substr(10)));
        auto r = client.read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200) << "a second interim answer";
        EXPECT_EQ(r->body, "0 OK alice continued");
        EXPECT_TRUE(client.pending().empty()) << client.pending();
    }
}

// Clients that keep their connections between requests (pools) hold no
// instance between them, logged in or not: with two instances a third
// client is served while two logged-in connections wait for their next
// request, and a request without credentials on each is served as the
// user who logged in on that connection.
TEST_F(HttpServerConcurrency, KeptAliveConnectionsWaitInTheRoomWithTheirLogIn) {
    serve(2);
    RawClient alice(port_), bob(port_);
    ASSERT_TRUE(alice.send(get(std::string("/bin/send?") + kOk + "&MESSAGE=a1")));
    ASSERT_TRUE(bob.send(get("/bin/send?USERNAME=bob&PASSWORD=Bo-plain-pw&MESSAGE=b1")));
    auto r = alice.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "0 OK alice a1");
    r = bob.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "0 OK bob b1");
    EXPECT_TRUE(eventually([] { return httpwait_waiting() == 2; })) << httpwait_waiting();
    for (int i = 0; i < 3; i++) {
        RawClient other(port_);
        ASSERT_TRUE(other.send(get("/elsewhere")));
        auto page = other.read();
        ASSERT_TRUE(page.has_value()) << "the kept-alive connections held the instances";
        EXPECT_EQ(page->status, 404);
    }
    // Each log-in carried over, through the room, to its own connection.
    ASSERT_TRUE(bob.send(get("/bin/send?MESSAGE=b2")));
    ASSERT_TRUE(alice.send(get("/bin/send?MESSAGE=a2")));
    r = bob.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "0 OK bob b2");
    r = alice.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "0 OK alice a2");
    // A wrong password ends the log-in it replaces, and the connection
    // with it: a refused client connects again for its next try.
    ASSERT_TRUE(alice.send(get("/bin/send?USERNAME=alice&PASSWORD=wrong&MESSAGE=no")));
    r = alice.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(alice.closed(20000));
    std::vector<std::string> handled = seen().all();
    std::sort(handled.begin(), handled.end());
    EXPECT_EQ(handled, (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
}

// With one instance, two logged-in kept-alive clients take turns: each
// request of one comes while the other's connection waits for its next,
// on the instance (which it gives up for the other) or in the room.  Every
// request is served as the user who logged in on its own connection, and
// when both have closed no session of either user is left.
TEST_F(HttpServerConcurrency, KeptAliveClientsTakingTurnsOnOneInstanceKeepTheirOwnLogIns) {
    connector_t *c = serve(1);
    auto sessions = [c](const char *user) {
        accessuser_t *au = accessuserholder_find(c->auh, user);
        if (au == nullptr) return -1;
        mutex_hold u(au->lock);
        return au->sessions;
    };
    {
        RawClient alice(port_), bob(port_);
        ASSERT_TRUE(alice.send(get(std::string("/bin/send?") + kOk + "&MESSAGE=a0")));
        auto r = alice.read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->body, "0 OK alice a0");
        ASSERT_TRUE(bob.send(get("/bin/send?USERNAME=bob&PASSWORD=Bo-plain-pw&MESSAGE=b0")));
        r = bob.read();
        ASSERT_TRUE(r.has_value()) << "the kept-alive connection held the only instance";
        EXPECT_EQ(r->body, "0 OK bob b0");
        for (int i = 1; i <= 20; i++) {
            for (auto [client, user] : {std::pair{&alice, "alice"}, std::pair{&bob, "bob"}}) {
                const std::string message = std::string(1, user[0]) + std::to_string(i);
                ASSERT_TRUE(client->send(get("/bin/send?MESSAGE=" + message)));
                r = client->read();
                ASSERT_TRUE(r.has_value()) << user << " " << i;
                EXPECT_EQ(r->body, "0 OK " + std::string(user) + " " + message);
            }
        }
    }
    EXPECT_TRUE(eventually([&] { return sessions("alice") == 0 && sessions("bob") == 0; }))
        << sessions("alice") << " " << sessions("bob");
}

// The users are reloaded (alice's password changed) while logged-in
// connections wait in the room: the log-in each holds stays good for its
// session, as on a session that kept its instance, and the user record it
// holds is released when its connection ends, in the room or on an
// instance.
TEST_F(HttpServerConcurrency, ALogInWaitingInTheRoomOutlivesAReloadOfTheUsers) {
    connector_t *c = serve(2);
    RawClient kept(port_), dropped(port_);
    for (RawClient *client : {&kept, &dropped}) {
        ASSERT_TRUE(client->send(get(std::string("/bin/send?") + kOk + "&MESSAGE=before")));
        auto r = client->read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->body, "0 OK alice before");
    }
    EXPECT_TRUE(eventually([] { return httpwait_waiting() == 2; })) << httpwait_waiting();
    const std::string file = dir_.file("web.users");
    std::ofstream(file, std::ios::trunc) << "alice Al-new-pw\nbob Bo-plain-pw\n";
    {
        pbuf_t *children = nullptr;
        ASSERT_EQ(connector_lockall(nullptr, &children), 1);
        EXPECT_EQ(accessuser_load(c, file.c_str()), 0);
        connector_unlockall(nullptr, children);
        pbuf_free(children);
    }
    // One waiting connection ends in the room, the other is served on.
    ::shutdown(dropped.fd(), SHUT_RDWR);
    EXPECT_TRUE(eventually([] { return httpwait_waiting() == 1; })) << httpwait_waiting();
    ASSERT_TRUE(kept.send(get("/bin/send?MESSAGE=after")));
    auto r = kept.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "0 OK alice after");
    // A new log-in takes the new password.
    RawClient fresh(port_);
    ASSERT_TRUE(fresh.send(get("/bin/send?USERNAME=alice&PASSWORD=Al-new-pw&MESSAGE=new")));
    r = fresh.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "0 OK alice new");
}

// A logged-in connection waiting in the room is still ended after the
// connector's IDLETIMEOUT, and the user's session it held ends with it (as
// does that of one whose client closes it there).
TEST_F(HttpServerConcurrency, ALoggedInConnectionIsEndedAfterItsIdleTimeout) {
    connector_t *c = serve(1, [](connector_t *c) { c->idletimeout = 2; });
    auto sessions = [c] {
        accessuser_t *au = accessuserholder_find(c->auh, "alice");
        if (au == nullptr) return -1;
        mutex_hold u(au->lock);
        return au->sessions;
    };
    RawClient client(port_), closing(port_);
    for (RawClient *one : {&client, &closing}) {
        ASSERT_TRUE(one->send(get(std::string("/bin/send?") + kOk + "&MESSAGE=once")));
        auto r = one->read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->body, "0 OK alice once");
    }
    EXPECT_TRUE(eventually([] { return httpwait_waiting() == 2; }));
    EXPECT_EQ(sessions(), 2);
    ::shutdown(closing.fd(), SHUT_RDWR);
    EXPECT_TRUE(eventually([&] { return httpwait_waiting() == 1 && sessions() == 1; })) << sessions();
    EXPECT_TRUE(client.closed(20000));
    EXPECT_TRUE(eventually([&] { return httpwait_waiting() == 0 && sessions() == 0; })) << sessions();
}

// The waiting room and the session read a head with one reader: for the
// same bytes (a head whose body, if any, is still to come), the room hands
// the request to an instance at once exactly when the session refuses the
// head, waits for the body exactly when the session does, and writes
// "100 Continue" exactly when the session would.  The session is run
// without the room here, and its peer then closes its side: a session
// that waits for the body finds it cut.
TEST_F(HttpServerConcurrency, TheRoomJudgesAHeadAsTheSessionReadsIt) {
    serve(2);
    httpwait_shutdown();
    const std::string many = [] {
        std::string h;
        for (int i = 0; i < 120; i++) h += "X-H" + std::to_string(i) + ": v\r\n";
        return h;
    }();
    const std::string heads[] = {
        "GET /bin/send HTTP/1.1\r\nHost: gw\r\n\r\n",
        "GET /bin/send HTTP/1.0\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 20\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 20, 20\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 0\r\n\r\n",
        "POST /bin/send HTTP/1.1\nHost: gw\nContent-Length: 20\n\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nExpect: 100-continue, x\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
        "POST /bin/send HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nExpect: something\r\nContent-Length: 20\r\n\r\n",
        "GET /bin/send HTTP/1.1\r\nHost: gw\r\nExpect: 100-continue\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
        "100000000\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nExpect: 100-continue\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nExpect: 100-continue\r\nContent-Length: +5\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nExpect: 100-continue\r\nContent-Length: 2000000000\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nExpect: 100-continue\r\nTransfer-Encoding: gzip\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nExpect: 100-continue\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
        "POST /bin/send HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: a\r\nHost: b\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n",
        "POST bin/send HTTP/1.1\r\nHost: gw\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n",
        "POST /bin/send HTTP/2.0\r\nHost: gw\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n",
        "PUT /bin/send HTTP/1.1\r\nHost: gw\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n",
        "HEAD /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 20\r\n\r\n",
        "POST /bin/send\r\nHost: gw\r\nContent-Length: 20\r\n\r\n",
        "POST /bin/s\rend HTTP/1.1\r\nHost: gw\r\nContent-Length: 20\r\n\r\n",
        "POST /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: gw\r\nContent-Length: 20\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nX-Long: " + std::string(9000, 'b') + "\r\nContent-Length: 20\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\n" + many + "Content-Length: 20\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nX-A: one\r\n two\r\nContent-Length: 20\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length : 20\r\n\r\n",
        "POST /bin/send HTTP/1.1\r\nHost: gw\r\nX-A: a\rb\r\nContent-Length: 20\r\n\r\n",
        "\r\n",
    };
    for (const std::string &head : heads) {
        SCOPED_TRACE(head.substr(0, 120));
        // The session, its peer closing after the head.
        RawClient client(port_);
        ASSERT_TRUE(client.send(head));
        ::shutdown(client.fd(), SHUT_WR);
        std::vector<Reply> replies;
        while (auto r = client.read()) replies.push_back(*r);
        EXPECT_TRUE(client.closed());
        const bool continued = !replies.empty() && replies.front().status == 100;
        if (continued) replies.erase(replies.begin());
        // A session that waited for its body refuses it as cut; one that
        // needed none answers it (or ends at an empty line).
        const bool waited =
            !replies.empty() && replies.front().body.find("Incomplete request body.") != std::string::npos;
        const bool refused = !replies.empty() && !waited && replies.front().status >= 400 &&
                             replies.front().status != 401 && replies.front().status != 404;
        // The room, given the same bytes.
        vbuf_owner interim;
        const int judged = httpwait_judge(head.data(), static_cast<int>(head.size()), &interim);
        EXPECT_EQ(judged, waited ? 2 : 1) << "refused by the session: " << refused;
        // While the room waits for the body, it answers as the session
        // would; a request it hands over at once is answered by the session
        // alone.
        EXPECT_EQ(std::string(vbuf_tostring(&interim), static_cast<size_t>(vbuf_length(&interim))),
                  judged == 2 && continued ? "HTTP/1.1 100 Continue\r\n\r\n" : "");
    }
}

// ---- real clients --------------------------------------------------------------------------------

TEST_F(HttpServerConcurrency, CurlKeepsItsConnectionAcrossRequests) {
    serve();
    int status = 0;
    const std::string out =
        run("curl -sS -v '" + url(std::string("/bin/send?") + kOk + "&MESSAGE=one") + "' '" +
                url(std::string("/bin/send?") + kOk + "&MESSAGE=two") + "' --next -sS -v -d '" + kOk +
                "&MESSAGE=three' '" + url("/bin/send") + "' 2>&1",
            &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("0 OK alice one"), std::string::npos) << out;
    EXPECT_NE(out.find("0 OK alice two"), std::string::npos) << out;
    EXPECT_NE(out.find("0 OK alice three"), std::string::npos) << out;
    EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
    EXPECT_EQ(seen().all().size(), 3u);
}

TEST_F(HttpServerConcurrency, CurlWithBasicCredentialsOnAnXauthConnector) {
    serve(2, [](connector_t *c) { c->xauth = xstrdup("basic"); });
    int status = 0;
    std::string out = run("curl -sS -u alice:Al-plain-pw -w ' %{http_code}' '" + url("/bin/send?MESSAGE=basic") + "'",
                          &status);
    EXPECT_EQ(out, "0 OK alice basic 200");
    out = run("curl -sS -i -u alice:wrong '" + url("/bin/send?MESSAGE=no") + "'", &status);
    EXPECT_NE(out.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << out;
    EXPECT_NE(out.find("WWW-Authenticate: Basic realm=\"Zavorel " ZAV_RELEASE "\""), std::string::npos) << out;
    // Credentials in the query do not count on a connector that takes
    // Basic ones.
    out = run("curl -sS -w ' %{http_code}' '" + url(std::string("/bin/send?") + kOk + "&MESSAGE=query") + "'",
              &status);
    EXPECT_EQ(out, "10 refused 401");
    EXPECT_EQ(seen().all(), std::vector<std::string>{"basic"});
}

// Python's http.client on one kept-alive connection: a login, a request
// that carries on without credentials, a wrong password for the same
// user (refused, the login gone and the connection ended: the client
// connects again for its next request), and Basic.
TEST_F(HttpServerConcurrency, PythonHttpClientOnAKeptAliveSession) {
    serve();
    const std::string script = dir_.file("client.py");
    std::ofstream(script) << R"(import base64, http.client, sys
port = int(sys.argv[1])
c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
def ask(method, target, body=None, headers={}):
    c.request(method, target, body=body, headers=headers)
    r = c.getresponse()
    print(r.status, r.read().decode())
ask("GET", "/bin/send?USERNAME=alice&PASSWORD=Al-plain-pw&MESSAGE=first")
ask("GET", "/bin/send?MESSAGE=carried")
ask("POST", "/bin/send", "USERNAME=alice&PASSWORD=wrong&MESSAGE=evil",
    {"Content-Type": "application/x-www-form-urlencoded"})
ask("GET", "/bin/send?MESSAGE=after")
ask("POST", "/bin/send", '{"username": "bob", "password": "Bo-plain-pw", "message": "json"}',
    {"Content-Type": "application/json"})
ask("GET", "/bin/send?USERNAME=bob&PASSWORD=Al-plain-pw&MESSAGE=crossed")
print("socket", c.sock is not None)
)";
    int status = 0;
    const std::string out = run("python3 " + script + " " + port_ + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out,
              "200 0 OK alice first\n"
              "200 0 OK alice carried\n"
              "401 3 refused\n"
              "401 10 refused\n"
              "200 0 OK bob json\n"
              "401 3 refused\n"
              "socket False\n");
    EXPECT_EQ(seen().all(), (std::vector<std::string>{"first", "carried", "json"}));
}

// ---- clients that must not stop others -------------------------------------------------------------

// With two instances: a thousand connections that send nothing and one
// client that sends its request a byte a second; a third client is served
// at once all the while.
TEST_F(HttpServerConcurrency, IdleAndSlowClientsDoNotStopOthers) {
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 4096 && rl.rlim_max > rl.rlim_cur) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 2200) GTEST_SKIP() << "too few descriptors: " << rl.rlim_cur;
    serve(2);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int batch = 0; batch < 10; batch++) {
        for (int i = 0; i < 100; i++) {
            idle.push_back(std::make_unique<RawClient>(port_));
            ASSERT_TRUE(idle.back()->ok());
        }
        // The server takes them in (its backlog holds 128).
        ASSERT_TRUE(eventually([&] { return httpwait_waiting() >= static_cast<int>(idle.size()); }))
            << httpwait_waiting();
    }
    RawClient slow(port_);
    const std::string slow_request = get(std::string("/bin/send?") + kOk + "&MESSAGE=slow");
    std::atomic<bool> done{false};
    std::atomic<size_t> dribbled{0};
    std::thread dribble([&] {
        for (size_t i = 0; i < slow_request.size() && !done; i++) {
            slow.send(slow_request.substr(i, 1));
            dribbled = i + 1;
            for (int k = 0; k < 10 && !done; k++) std::this_thread::sleep_for(100ms);
        }
    });
    // Each request of another client is answered while the slow head is
    // still incomplete (a byte a second: a minute and more).
    RawClient other(port_);
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(other.send(get(std::string("/bin/send?") + kOk + "&MESSAGE=other" + std::to_string(i))));
        auto r = other.read(30000);
        ASSERT_TRUE(r.has_value()) << i;
        EXPECT_EQ(r->body, "0 OK alice other" + std::to_string(i));
        EXPECT_LT(dribbled.load(), slow_request.size()) << i << ": answered only once the slow head was whole";
        std::this_thread::sleep_for(500ms);
    }
    // A new connection is served too, and the idle ones are still held.
    RawClient fresh(port_);
    ASSERT_TRUE(fresh.send(get("/x")));
    auto r = fresh.read(5000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404);
    EXPECT_GE(httpwait_waiting(), 1000);
    done = true;
    dribble.join();
}

// A slow client's request is served once it is complete, and an idle
// connection is closed after IDLETIMEOUT.
TEST_F(HttpServerConcurrency, TheWaitingRoomServesCompleteHeadsAndClosesIdleOnes) {
    serve(1, [](connector_t *c) { c->idletimeout = 2; });
    RawClient idle(port_);
    RawClient slow(port_);
    const std::string request = get(std::string("/bin/send?") + kOk + "&MESSAGE=byte");
    for (char c : request) {
        ASSERT_TRUE(slow.send(std::string(1, c)));
        std::this_thread::sleep_for(5ms);
    }
    auto r = slow.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "0 OK alice byte");
    // Closed at its 2 s, not at the 30 s a connector without the setting has.
    EXPECT_TRUE(idle.closed(20000));
    EXPECT_TRUE(idle.pending().empty());
}

}  // namespace
