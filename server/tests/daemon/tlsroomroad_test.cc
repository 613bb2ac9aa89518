// Clients of connectors that speak TLS from the first byte (SMPP, HTTPS,
// SMTPS), against a real zavd whose connectors have eight instances: more
// hostile clients than that complete the handshake and then send nothing,
// or send one request that is no log-in (an enquire_link, a request for a
// page that does not exist on a keep-alive connection, an EHLO without
// AUTH) and then wait.  Each is answered as the session answers it, a
// well-behaved client logs in within a bound far below the deadline the
// hostile ones used to hold an instance for, and every hostile connection
// is ended within its deadline.  Requests that cross the room over TLS
// reach the session whole, also when they are longer than a stream's
// buffer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/xstr.h"
#include "support/certs.h"
#include "support/hostileround.h"
#include "support/peerkit.h"
#include "support/smppraw.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kInstances = 8;
constexpr int kHostile = 24;
// The connectors' IDLETIMEOUT, and so their log-in deadline.
constexpr int kLoginSecs = 3;
constexpr auto kServed = 2s;
constexpr auto kSlack = 2s;
const char kUser[] = "alice";
const char kPassword[] = "sixpwd";

using zavtest::wait_for;

// Reads from a plain socket until what came ends with the line that
// starts with code.
bool plain_reply(int fd, const std::string &code) {
    std::string got;
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
        got += c;
        if (c != '\n') continue;
        const size_t start = got.rfind('\n', got.size() - 2);
        const std::string line = got.substr(start == std::string::npos ? 0 : start + 1);
        if (line.rfind(code, 0) == 0) return true;
    }
    return false;
}

// SMTP in the clear up to the TLS handshake.
bool starttls(int fd) {
    const std::string lines[] = {"EHLO plain.test\r\n", "STARTTLS\r\n"};
    return plain_reply(fd, "220 ") &&
           send(fd, lines[0].data(), lines[0].size(), MSG_NOSIGNAL) == static_cast<ssize_t>(lines[0].size()) &&
           plain_reply(fd, "250 ") &&
           send(fd, lines[1].data(), lines[1].size(), MSG_NOSIGNAL) == static_cast<ssize_t>(lines[1].size()) &&
           plain_reply(fd, "220 ");
}

// A TLS client connection to 127.0.0.1 (the server is not verified: what
// is tested is zavd's side), after an exchange in the clear when there is
// one (before).
class Tls {
public:
    explicit Tls(int port, const std::function<bool(int fd)> &before = nullptr) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (ctx_ == nullptr || fd_ < 0) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
        const timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (before != nullptr && !before(fd_)) return;
        ssl_ = SSL_new(ctx_);
        if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) {
            ERR_clear_error();
            return;
        }
        up_ = true;
    }
    ~Tls() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (fd_ >= 0) close(fd_);
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    }
    Tls(const Tls &) = delete;
    Tls &operator=(const Tls &) = delete;

    bool up() const { return up_; }
    bool put(const std::string &bytes) {
        return up_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    // Reads until done(what came) holds; false when the connection closed
    // or the bound passed first.
    bool read_until(std::string *got, const std::function<bool(const std::string &)> &done,
                    std::chrono::milliseconds limit = 30s) {
        const auto end = Clock::now() + limit;
        while (up_ && !done(*got)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return false;
            const int r = next(static_cast<int>(std::min<long>(left, 200)), got);
            if (r < 0) return false;
        }
        return up_;
    }
    // True once zavd has closed the connection (what it wrote meanwhile is
    // dropped); false when the bound passed first.
    bool closed_within(std::chrono::milliseconds limit) {
        std::string ignored;
        for (const auto end = Clock::now() + limit; Clock::now() < end;) {
            if (next(200, &ignored) < 0) return true;
            ignored.clear();
        }
        return false;
    }

private:
    // One read: 1 bytes came, 0 nothing within ms, -1 closed or broken.
    int next(int ms, std::string *got) {
        if (SSL_pending(ssl_) == 0) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms) != 1) return 0;
        }
        char buf[4096];
        const int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
            got->append(buf, static_cast<size_t>(n));
            return 1;
        }
        const int kind = SSL_get_error(ssl_, n);
        ERR_clear_error();
        return kind == SSL_ERROR_WANT_READ ? 0 : -1;
    }

    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    int fd_ = -1;
    bool up_ = false;
};

// What zavd's answer must look like: 1 whole and right, 0 more must come,
// -1 wrong.
using Match = std::function<int(const std::string &)>;

struct Hostile {
    const char *name;
    std::string bytes;  // sent after the handshake (nothing: silent)
    Match answer;       // null: none is waited for
    // false: connects and sends nothing at all (after what the family
    // sends in the clear, when it has that).
    bool handshake = true;
};

struct Family {
    const char *name;
    const char *config;
    std::function<bool(int port)> login;
    std::vector<Hostile> kinds;
    // What comes in the clear before the handshake (null: nothing).
    std::function<bool(int fd)> before = nullptr;
};

void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }

Match smpp_answer(uint32_t cmd, uint32_t status, uint32_t seq) {
    return [=](const std::string &got) {
        if (got.size() < 16) return 0;
        if (got.size() < zavtest::smpp_get32(got, 0)) return 0;
        return zavtest::smpp_get32(got, 4) == cmd && zavtest::smpp_get32(got, 8) == status &&
                       zavtest::smpp_get32(got, 12) == seq
                   ? 1
                   : -1;
    };
}

bool smpp_login(int port) {
    Tls c(port);
    std::string got;
    const std::string bind = zavtest::smpp_frame(
        0x09, 1,
        zavtest::smpp_cstr(kUser) + zavtest::smpp_cstr(kPassword) + zavtest::smpp_cstr("") +
            std::string("\x34\x00\x00", 3) + zavtest::smpp_cstr(""));
    return c.put(bind) && c.read_until(&got, [](const std::string &s) { return smpp_answer(0x80000009, 0, 1)(s) != 0; }) &&
           smpp_answer(0x80000009, 0, 1)(got) == 1;
}

Match http_answer(const std::string &status) {
    return [=](const std::string &got) {
        if (got.find("\r\n\r\n") == std::string::npos) return 0;
        return got.rfind("HTTP/1.1 " + status, 0) == 0 ? 1 : -1;
    };
}

// A send the connector answers with something else than 401 only when the
// credentials at the end of the body came whole; the body is longer than a
// stream's buffer.
std::string https_send(const std::string &text) {
    const std::string body = "PADDING=" + std::string(12000, 'p') + "&DESTADDR=4917000001&MESSAGE=" + text +
                             "&USERNAME=" + kUser + "&PASSWORD=" + kPassword;
    return "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Connection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool https_login(int port) {
    Tls c(port);
    std::string got;
    return c.put(https_send("hi")) &&
           c.read_until(&got, [](const std::string &s) { return s.find("\r\n\r\n") != std::string::npos; }) &&
           got.rfind("HTTP/1.1 ", 0) == 0 && got.rfind("HTTP/1.1 401", 0) != 0 && got.rfind("HTTP/1.1 400", 0) != 0;
}

auto line_of(const std::string &code) {
    return [code](const std::string &s) { return s.find(code) != std::string::npos && s.back() == '\n'; };
}

// SMTP over TLS from the first byte, or after STARTTLS (no greeting then),
// logging in with AUTH PLAIN.
bool smtp_tls_login(int port, bool upgrade) {
    Tls c(port, upgrade ? starttls : nullptr);
    std::string got;
    const std::string plain = std::string("\0", 1) + kUser + std::string("\0", 1) + kPassword;
    vbuf_owner b64;
    xsto64(plain.data(), static_cast<int>(plain.size()), &b64);
    return c.up() && (upgrade || c.read_until(&got, line_of("220 "))) && c.put("EHLO client.test\r\n") &&
           c.read_until(&got, line_of("250 AUTH")) && got.find("STARTTLS") == std::string::npos &&
           c.put(std::string("AUTH PLAIN ") + vbuf_tostring(&b64) + "\r\n") && c.read_until(&got, line_of("235 "));
}

bool smtps_login(int port) { return smtp_tls_login(port, false); }

bool starttls_login(int port) { return smtp_tls_login(port, true); }

// An SMTP answer after the greeting: the line that starts with code.
Match smtp_answer(const std::string &code) {
    return [=](const std::string &got) {
        const size_t at = got.find("\r\n" + code);
        if (at == std::string::npos || got.find("\r\n", at + 2) == std::string::npos) return 0;
        return got.rfind("220 ", 0) == 0 ? 1 : -1;
    };
}

std::string wrong_auth_plain() {
    // No user of the connector: a user's own wrong passwords would lock
    // its account.
    const std::string plain = std::string("\0", 1) + "mallory" + std::string("\0", 1) + "wrong";
    vbuf_owner b64;
    xsto64(plain.data(), static_cast<int>(plain.size()), &b64);
    return std::string("AUTH PLAIN ") + vbuf_tostring(&b64) + "\r\n";
}

std::vector<Family> families() {
    return {
        {"Smpp",
         "PROTOCOL=SMPP\n",
         smpp_login,
         {{"NoHandshake", "", nullptr, false},
          {"Silent", "", nullptr},
          {"EnquireLink", zavtest::smpp_frame(0x15, 7, ""), smpp_answer(0x80000015, 4, 7)}}},
        {"Https",
         "PROTOCOL=HTTP\n",
         https_login,
         {{"Silent", "", nullptr},
          {"IdleAfterA404", "GET /nothing HTTP/1.1\r\nHost: gw\r\n\r\n", http_answer("404")}}},
        {"Smtps",
         "PROTOCOL=SMTP\nXAUTH=PLAIN\n",
         smtps_login,
         {{"Silent", "", [](const std::string &got) {
               if (got.find("\r\n") == std::string::npos) return 0;
               return got.rfind("220 ", 0) == 0 ? 1 : -1;
           }},
          {"EhloWithoutAuth", "EHLO hostile.test\r\n", smtp_answer("250 AUTH PLAIN")},
          {"WrongAuthPlain", wrong_auth_plain(), smtp_answer("535 ")}}},
        // After STARTTLS the session answers over TLS without a greeting,
        // and no longer offers STARTTLS.
        {"StartTls",
         "PROTOCOL=SMTP\nXAUTH=PLAIN\nTLS=2\n",
         starttls_login,
         {{"NoHandshake", "", nullptr, false},
          {"Silent", "", nullptr},
          {"EhloWithoutAuth", "EHLO hostile.test\r\n",
           [](const std::string &got) {
               if (got.find("\r\n250 ") == std::string::npos || got.back() != '\n') return 0;
               return got.rfind("250-", 0) == 0 && got.find("250 AUTH PLAIN\r\n") != std::string::npos &&
                              got.find("STARTTLS") == std::string::npos
                          ? 1
                          : -1;
           }},
          {"MailWithoutAuth", "MAIL FROM:<a@b.example>\r\n", [](const std::string &got) {
               if (got.find("\r\n") == std::string::npos) return 0;
               return got == "530 Authentication required\r\n" ? 1 : -1;
           }},
          {"WrongAuthPlain", wrong_auth_plain(), [](const std::string &got) {
               if (got.find("\r\n") == std::string::npos) return 0;
               return got == "535 auth failure\r\n" ? 1 : -1;
           }}},
         starttls},
    };
}

class RoomRoadTls : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override {
        port_ = zavtest::free_tcp_port();
        zavd_ = std::make_unique<zavtest::ZavdProcess>(dir_.path());
        ASSERT_TRUE(zavtest::start_room_zavd(*zavd_, dir_.file("users.txt"), port_,
                                             std::string(GetParam().config) + "SSL_KEYFILE=" +
                                                 certs_.server_key_file() + "\n",
                                             kInstances, kLoginSecs, kUser, kPassword))
            << zavd_->output() << zavd_->log();
        ASSERT_TRUE(GetParam().login(port_)) << "no log-in before any attack\n" << zavd_->log();
    }
    void TearDown() override {
        if (zavd_ != nullptr) zavtest::stop_room_zavd(*zavd_);
    }

    // One hostile client: shakes hands, sends, reads the answer, waits for
    // zavd to end the connection, again until stop.  Faults are counted.
    void attack(const Hostile &h) {
        const auto deadline = std::chrono::seconds(kLoginSecs) + kSlack;
        while (!tally_.stop && !h.handshake) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const timeval tv{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const auto start = Clock::now();
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                (GetParam().before == nullptr || GetParam().before(fd))) {
                tally_.answered++;
                zavtest::hostile_ended(tally_, start, deadline, [fd](std::chrono::milliseconds limit) {
                    return zavtest::closed_within(fd, limit);
                });
            }
            close(fd);
        }
        while (!tally_.stop && h.handshake) {
            Tls c(port_, GetParam().before);
            if (!c.up() || (!h.bytes.empty() && !c.put(h.bytes))) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            const auto start = Clock::now();
            auto read = [&](std::string *got, const std::function<bool(const std::string &)> &done,
                            std::chrono::milliseconds limit) { return c.read_until(got, done, limit); };
            if (!zavtest::hostile_answered(tally_, read, h.answer,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(deadline)))
                continue;
            zavtest::hostile_ended(tally_, start, deadline,
                                   [&](std::chrono::milliseconds limit) { return c.closed_within(limit); });
        }
    }

    zavtest::TmpDir dir_;
    zavtest::Certs certs_{dir_.path()};
    int port_ = 0;
    std::unique_ptr<zavtest::ZavdProcess> zavd_;
    zavtest::HostileTally tally_;
};

TEST_P(RoomRoadTls, ClientsThatDoNotLogInHoldNoInstance) {
    for (const Hostile &h : GetParam().kinds) {
        SCOPED_TRACE(h.name);
        zavtest::hostile_round(std::string(GetParam().name) + " " + h.name, kHostile, tally_, [&] { attack(h); },
                               [&] { return GetParam().login(port_); },
                               std::chrono::duration_cast<std::chrono::milliseconds>(kServed),
                               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(2 * kLoginSecs) +
                                                                                     3 * kSlack));
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, RoomRoadTls, ::testing::ValuesIn(families()),
                         [](const ::testing::TestParamInfo<Family> &p) { return std::string(p.param.name); });

// A plain SMPP log-in on 127.0.0.1:port whose bind comes in two parts
// 100 ms apart (so it waits in the room for its rest): true when it is
// answered with success.
bool plain_smpp_login(int port) {
    const int fd = zavtest::dial_loopback(port);
    if (fd < 0) return false;
    const std::string bind = zavtest::smpp_frame(
        0x09, 1,
        zavtest::smpp_cstr(kUser) + zavtest::smpp_cstr(kPassword) + zavtest::smpp_cstr("") +
            std::string("\x34\x00\x00", 3) + zavtest::smpp_cstr(""));
    std::string got;
    bool ok = send(fd, bind.data(), 4, MSG_NOSIGNAL) == 4;
    std::this_thread::sleep_for(100ms);
    ok = ok && send(fd, bind.data() + 4, bind.size() - 4, MSG_NOSIGNAL) == static_cast<ssize_t>(bind.size() - 4);
    for (const auto end = Clock::now() + 30s; ok && smpp_answer(0x80000009, 0, 1)(got) == 0;) {
        pollfd p{fd, POLLIN, 0};
        if (Clock::now() > end || poll(&p, 1, 200) < 0) ok = false;
        if (!ok || (p.revents & POLLIN) == 0) continue;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) ok = false;
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return ok && smpp_answer(0x80000009, 0, 1)(got) == 1;
}

// A key file (certificate and key) with a 2048-bit RSA key, as servers use:
// each handshake signs with it for a few milliseconds.  "" when openssl
// made none.
std::string rsa_keyfile(zavtest::TmpDir &dir) {
    const std::string rsa_key = dir.file("rsa-key.pem"), rsa_cert = dir.file("rsa-cert.pem");
    zavtest::program_output({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", rsa_key, "-out",
                             rsa_cert, "-subj", "/CN=localhost", "-days", "2"});
    std::ifstream cert_in(rsa_cert), key_in(rsa_key);
    if (!cert_in.good() || !key_in.good()) return "";
    const std::string keyfile = dir.file("rsa.pem");
    std::ofstream(keyfile) << cert_in.rdbuf() << key_in.rdbuf();
    return keyfile;
}

// Clients that shake hands with a TLS connector, as many at once as the
// descriptors allow (up to a thousand), each again as soon as its
// handshake is done (under the sanitizers zavd takes tens of seconds for
// a thousand): the handshakes (each signs) run on threads of the
// room of their own, so plain log-ins on another connector are served
// within the bound meanwhile.
TEST(RoomRoadTlsHandshakes, AFloodOfHandshakesDelaysNoPlainLogIn) {
    constexpr auto kHandshakeServed = 1s;
    // A client whose connection zavd closed writes into it.
    signal(SIGPIPE, SIG_IGN);
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    const int clients = static_cast<int>(std::min<rlim_t>(1000, (rl.rlim_cur - 200) / 2));
    if (clients < 200) GTEST_SKIP() << "too few descriptors: " << rl.rlim_cur;
    zavtest::TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    const int tls_port = zavtest::free_tcp_port();
    const int plain_port = zavtest::free_tcp_port();
    const std::string users = dir.file("users.txt");
    std::ofstream(users, std::ios::trunc) << kUser << " " << kPassword << "\n";
    auto connector = [&](const std::string &name, int port, const std::string &extra) {
        return "CONNECTOR " + name + " <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=" + std::to_string(kInstances) +
               "\nIDLETIMEOUT=" + std::to_string(kLoginSecs) + "\nADDRESS=127.0.0.1:" + std::to_string(port) +
               "\nUSERS=" + users + "\n" + extra + ">\n";
    };
    const std::string keyfile = rsa_keyfile(dir);
    ASSERT_FALSE(keyfile.empty()) << "openssl made no RSA key";
    zavd.write_config(zavd.shmkey_line() + connector("tls", tls_port, "SSL_KEYFILE=" + keyfile + "\n") +
                      connector("plain", plain_port, ""));
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    ASSERT_TRUE(plain_smpp_login(plain_port)) << zavd.log();
    ASSERT_TRUE(smpp_login(tls_port)) << zavd.log();

    std::atomic<bool> stop{false};
    std::atomic<int> shaken{0};
    // One thread drives every client's handshake without blocking.
    std::thread flood([&] {
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        struct Client {
            int fd = -1;
            SSL *ssl = nullptr;
        };
        std::vector<Client> all(static_cast<size_t>(clients));
        auto open = [&](Client &c) {
            c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(tls_port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            c.ssl = SSL_new(ctx);
            SSL_set_fd(c.ssl, c.fd);
            SSL_set_connect_state(c.ssl);
        };
        auto shut = [](Client &c) {
            SSL_free(c.ssl);
            close(c.fd);
            c = Client{};
        };
        for (Client &c : all) open(c);
        std::vector<pollfd> fds(all.size());
        while (!stop) {
            for (size_t i = 0; i < all.size(); i++) {
                Client &c = all[i];
                const int r = SSL_do_handshake(c.ssl);
                const int kind = r == 1 ? SSL_ERROR_NONE : SSL_get_error(c.ssl, r);
                ERR_clear_error();
                if (r == 1) shaken++;
                if (r == 1 || (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE)) {
                    shut(c);
                    open(c);
                }
                fds[i] = {c.fd, static_cast<short>(kind == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            }
            poll(fds.data(), fds.size(), 100);
        }
        for (Client &c : all) shut(c);
        SSL_CTX_free(ctx);
    });
    // The flood is under way once a tenth of the clients are through.
    ASSERT_TRUE(wait_for([&] { return shaken >= clients / 10; }, 120s)) << shaken << " handshakes";
    Clock::duration slowest{};
    for (int i = 0; i < 5; i++) {
        const auto start = Clock::now();
        EXPECT_TRUE(plain_smpp_login(plain_port)) << "log-in " << i;
        slowest = std::max(slowest, Clock::now() - start);
    }
    const int during = shaken;
    stop = true;
    flood.join();
    std::printf("slowest of 5 plain log-ins took %lld ms while %d clients shook hands (%d handshakes)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
                clients, during);
    EXPECT_LT(slowest, 100ms + kHandshakeServed) << "plain log-ins waited behind TLS handshakes";
    zavtest::stop_room_zavd(zavd);
}

// A client hello as a TLS client writes it first (made once by a client
// session over a socket pair): what a storm of replayed hellos sends.
std::string client_hello() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return "";
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, sv[0]);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    SSL_connect(ssl);
    ERR_clear_error();
    std::string hello(16384, '\0');
    const ssize_t n = recv(sv[1], hello.data(), hello.size(), MSG_DONTWAIT);
    hello.resize(n > 0 ? static_cast<size_t>(n) : 0);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(sv[0]);
    close(sv[1]);
    return hello;
}

// One and four clients that write the same client hello to a TLS
// connector and reset the connection at once, again and again as fast as
// they can (no cryptography on their side): TLS log-ins on another
// connector are served while the storm goes on.  The slowest log-in is
// printed with the hellos replayed.
TEST(RoomRoadTlsHandshakes, ReplayedHellosOnOneConnectorLeaveTlsLogInsOnAnotherServed) {
    signal(SIGPIPE, SIG_IGN);
    zavtest::TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    const int storm_port = zavtest::free_tcp_port();
    const int login_port = zavtest::free_tcp_port();
    const std::string users = dir.file("users.txt");
    std::ofstream(users, std::ios::trunc) << kUser << " " << kPassword << "\n";
    const std::string keyfile = rsa_keyfile(dir);
    ASSERT_FALSE(keyfile.empty()) << "openssl made no RSA key";
    auto connector = [&](const std::string &name, int port) {
        return "CONNECTOR " + name + " <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=" + std::to_string(kInstances) +
               "\nIDLETIMEOUT=" + std::to_string(kLoginSecs) + "\nADDRESS=127.0.0.1:" + std::to_string(port) +
               "\nUSERS=" + users + "\nSSL_KEYFILE=" + keyfile + "\n>\n";
    };
    zavd.write_config(zavd.shmkey_line() + connector("storm", storm_port) + connector("login", login_port));
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    ASSERT_TRUE(smpp_login(login_port)) << zavd.log();
    const std::string hello = client_hello();
    ASSERT_GT(hello.size(), 5u);
    for (const int storms : {1, 4}) {
        SCOPED_TRACE(std::to_string(storms) + " replaying");
        std::atomic<bool> stop{false};
        std::atomic<int> replayed{0};
        std::vector<std::thread> storm;
        for (int i = 0; i < storms; i++)
            storm.emplace_back([&] {
                while (!stop) {
                    const int fd = zavtest::dial_loopback(storm_port);
                    if (fd < 0) continue;
                    if (send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size()))
                        replayed++;
                    const struct linger now = {1, 0};
                    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
                    close(fd);
                }
            });
        ASSERT_TRUE(wait_for([&] { return replayed >= 500; }, 120s)) << replayed << " hellos replayed";
        Clock::duration slowest{};
        for (int i = 0; i < 5; i++) {
            const auto start = Clock::now();
            EXPECT_TRUE(smpp_login(login_port)) << "log-in " << i;
            slowest = std::max(slowest, Clock::now() - start);
        }
        // The storm went on all the while.
        const int during = replayed;
        EXPECT_TRUE(wait_for([&] { return replayed > during; }, 60s));
        stop = true;
        for (auto &t : storm) t.join();
        std::printf("slowest of 5 TLS log-ins took %lld ms beside %d clients replaying a hello (%d hellos)\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
                    storms, replayed.load());
    }
    // The connector of the storm serves its own clients after it.
    EXPECT_TRUE(smpp_login(storm_port)) << zavd.log();
    zavtest::stop_room_zavd(zavd);
}

// Over HTTPS, a keep-alive client without an authorised user goes back to
// the room between requests with its session: a second request on the same
// connection, its start sent with the first and its rest (longer than a
// stream's buffer) later, is answered whole.
TEST(RoomRoadTlsHttp, AKeepAliveConnectionKeepsItsSessionThroughTheRoom) {
    zavtest::TmpDir dir;
    zavtest::Certs certs(dir.path());
    zavtest::ZavdProcess zavd(dir.path());
    const int port = zavtest::free_tcp_port();
    ASSERT_TRUE(zavtest::start_room_zavd(zavd, dir.file("users.txt"), port,
                                         "PROTOCOL=HTTP\nSSL_KEYFILE=" + certs.server_key_file() + "\n", 1, 600,
                                         kUser, kPassword))
        << zavd.output() << zavd.log();
    auto whole_head = [](const std::string &got) { return got.find("\r\n\r\n") != std::string::npos; };
    Tls c(port);
    ASSERT_TRUE(c.up());
    const std::string next = https_send("through the room");
    std::string got;
    ASSERT_TRUE(c.put("GET /nothing HTTP/1.1\r\nHost: gw\r\n\r\n" + next.substr(0, 40)));
    ASSERT_TRUE(c.read_until(&got, whole_head));
    EXPECT_EQ(got.rfind("HTTP/1.1 404", 0), 0u) << got;
    // With one instance, a second client is served only when the first
    // connection waits in the room, not on the instance.
    {
        Tls other(port);
        std::string page;
        ASSERT_TRUE(other.put("GET /nothing HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n"));
        ASSERT_TRUE(other.read_until(&page, whole_head, 5s)) << "the keep-alive connection held the instance";
        EXPECT_EQ(page.rfind("HTTP/1.1 404", 0), 0u) << page;
    }
    got.clear();
    ASSERT_TRUE(c.put(next.substr(40)));
    ASSERT_TRUE(c.read_until(&got, whole_head));
    EXPECT_EQ(got.rfind("HTTP/1.1 ", 0), 0u) << got;
    EXPECT_NE(got.rfind("HTTP/1.1 4", 0), 0u) << "the request did not come through whole: " << got;
    // A client that speaks plain HTTP to the port fails the handshake in the
    // room; its session is refused as before, with the connector's log line.
    const int plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(plain, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    const std::string get = "GET /nothing HTTP/1.1\r\nHost: gw\r\n\r\n";
    ASSERT_EQ(send(plain, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    pollfd p{plain, POLLIN, 0};
    char buf[256];
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_LE(recv(plain, buf, sizeof buf, 0), 0) << "no plain answer on a TLS port";
    close(plain);
    EXPECT_TRUE(wait_for([&] { return zavd.log().find("Connection from 127.0.0.1 rejected.") != std::string::npos; },
                         10s))
        << zavd.log();
    zavtest::stop_room_zavd(zavd);
}

// Over HTTPS, a client that has logged in on its kept-alive connection
// also waits for its next request in the room, with its log-in: with one
// instance a second client is served meanwhile, and the next request on
// the first connection, without credentials, is served as its user.
TEST(RoomRoadTlsHttp, ALoggedInKeepAliveConnectionKeepsItsLogInThroughTheRoom) {
    zavtest::TmpDir dir;
    zavtest::Certs certs(dir.path());
    zavtest::ZavdProcess zavd(dir.path());
    const int port = zavtest::free_tcp_port();
    ASSERT_TRUE(zavtest::start_room_zavd(zavd, dir.file("users.txt"), port,
                                         "PROTOCOL=HTTP\nSSL_KEYFILE=" + certs.server_key_file() + "\n", 1, 600,
                                         kUser, kPassword))
        << zavd.output() << zavd.log();
    auto whole_head = [](const std::string &got) { return got.find("\r\n\r\n") != std::string::npos; };
    const std::string send = "GET /bin/send?DESTADDR=4917000001&MESSAGE=";
    Tls c(port);
    ASSERT_TRUE(c.up());
    std::string got;
    ASSERT_TRUE(c.put(send + "first&USERNAME=" + kUser + "&PASSWORD=" + kPassword + " HTTP/1.1\r\nHost: gw\r\n\r\n"));
    ASSERT_TRUE(c.read_until(&got, whole_head));
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    {
        Tls other(port);
        std::string page;
        ASSERT_TRUE(other.put("GET /nothing HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n"));
        ASSERT_TRUE(other.read_until(&page, whole_head, 5s)) << "the logged-in connection held the instance";
        EXPECT_EQ(page.rfind("HTTP/1.1 404", 0), 0u) << page;
    }
    // The rest of the first answer (its body), then the next.
    ASSERT_TRUE(c.put(send + "carried HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(c.read_until(&got, [](const std::string &s) {
        const size_t next = s.find("HTTP/1.1 ", 1);
        return next != std::string::npos && s.find("\r\n\r\n", next) != std::string::npos;
    })) << got;
    const std::string second = got.substr(got.find("HTTP/1.1 ", 1));
    EXPECT_EQ(second.rfind("HTTP/1.1 200", 0), 0u) << "the log-in did not carry over: " << second;
    zavtest::stop_room_zavd(zavd);
}

// A closing refresh (`zavd --refresh`) ends every session, those of
// kept-alive HTTP clients that wait in the room with their log-in between
// requests included, in the clear and over TLS: a user removed from the
// users file before the refresh is served no more on the connections it
// logged in on (zavd closes them), and a new connection with its
// credentials is refused.
TEST(RoomRoadTlsHttp, AClosingRefreshEndsTheLogInsThatWaitInTheRoom) {
    zavtest::TmpDir dir;
    zavtest::Certs certs(dir.path());
    zavtest::ZavdProcess zavd(dir.path());
    const int plain_port = zavtest::free_tcp_port();
    const int tls_port = zavtest::free_tcp_port();
    const std::string users = dir.file("users.txt");
    std::ofstream(users) << kUser << " " << kPassword << "\nbob Other-pw-3\n";
    auto http = [&](const char *name, int port, const std::string &extra) {
        return std::string("CONNECTOR ") + name + " <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=" +
               std::to_string(kInstances) + "\nIDLETIMEOUT=600\nADDRESS=127.0.0.1:" + std::to_string(port) +
               "\nUSERS=" + users + "\n" + extra + ">\n";
    };
    zavd.write_config(zavd.shmkey_line() + http("plain", plain_port, "") +
                      http("tls", tls_port, "SSL_KEYFILE=" + certs.server_key_file() + "\n"));
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    const std::string login = std::string("GET /bin/send?DESTADDR=4917000001&MESSAGE=pooled&USERNAME=") + kUser +
                              "&PASSWORD=" + kPassword + " HTTP/1.1\r\nHost: gw\r\n\r\n";
    auto whole_head = [](const std::string &got) { return got.find("\r\n\r\n") != std::string::npos; };
    // A plain request and its answer's head.
    auto ask = [&](int fd, const std::string &request, std::string *got) {
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        char buf[4096];
        while (!whole_head(*got)) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) return false;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            got->append(buf, static_cast<size_t>(n));
        }
        return true;
    };
    const int plain = zavtest::dial_loopback(plain_port);
    ASSERT_GE(plain, 0);
    std::string got;
    ASSERT_TRUE(ask(plain, login, &got));
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    Tls tls(tls_port);
    got.clear();
    ASSERT_TRUE(tls.put(login) && tls.read_until(&got, whole_head));
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    std::ofstream(users, std::ios::trunc) << "bob Other-pw-3\n";
    std::string out;
    EXPECT_EQ(zavd.run({"--refresh"}, &out), 0) << out;
    EXPECT_TRUE(zavtest::closed_within(plain, 10s)) << "a plain connection kept its log-in past the refresh";
    EXPECT_TRUE(tls.closed_within(10s)) << "a TLS connection kept its log-in past the refresh";
    close(plain);
    const int again = zavtest::dial_loopback(plain_port);
    got.clear();
    EXPECT_TRUE(ask(again, login, &got));
    EXPECT_EQ(got.rfind("HTTP/1.1 401", 0), 0u) << got;
    close(again);
    zavtest::stop_room_zavd(zavd);
}

}  // namespace


namespace {

// Independent clients through the room over TLS: curl sends two requests
// on one HTTPS connection (the second after it went back to the room), and
// swaks logs in with AUTH PLAIN over SMTPS and sends a mail.
TEST(RoomRoadTlsPeers, CurlAndSwaksAreServedThroughTheRoom) {
    zavtest::TmpDir dir;
    zavtest::Certs certs(dir.path());
    zavtest::ZavdProcess zavd(dir.path());
    const int https = zavtest::free_tcp_port();
    const int smtps = zavtest::free_tcp_port();
    std::ofstream(dir.file("users.txt")) << kUser << " " << kPassword << "\n";
    auto connector = [&](const char *name, int port, const std::string &more) {
        return std::string("CONNECTOR ") + name + " <\n" + more + "TYPE=INCOMING\nINSTANCES=1\nIDLETIMEOUT=600\n" +
               "ADDRESS=127.0.0.1:" + std::to_string(port) + "\nUSERS=" + dir.file("users.txt") +
               "\nSSL_KEYFILE=" + certs.server_key_file() + "\n>\n";
    };
    zavd.write_config(zavd.shmkey_line() + connector("web", https, "PROTOCOL=HTTP\n") +
                      connector("mail", smtps, "PROTOCOL=SMTP\nXAUTH=PLAIN\n"));
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    const std::string base = "https://127.0.0.1:" + std::to_string(https);
    const std::string curl = zavtest::program_output(
        {"curl", "-k", "-s", "-w", "%{http_code} %{num_connects}\\n", "-o", "/dev/null", base + "/nothing", "-o",
         "/dev/null", base + "/bin/send?USERNAME=" + kUser + "&PASSWORD=" + kPassword +
                          "&DESTADDR=4917000001&MESSAGE=curl"});
    // The first answer opened the connection, the second (a send taken)
    // used it again.
    EXPECT_EQ(curl, "404 1\n200 0\n");

    const std::string swaks = zavtest::program_output(
        {"swaks", "--server", "127.0.0.1:" + std::to_string(smtps), "--tlsc", "--timeout", "30", "--auth", "PLAIN",
         "--auth-user", kUser, "--auth-password", kPassword, "--from", "a@b.example", "--to", "4917000001", "--body",
         "through the room"});
    EXPECT_NE(swaks.find("<~  220 "), std::string::npos) << swaks;
    EXPECT_NE(swaks.find("<~  235 "), std::string::npos) << swaks;
    EXPECT_NE(swaks.find("<~  250 Message accepted"), std::string::npos) << swaks;
    zavtest::stop_room_zavd(zavd);
}

}  // namespace
