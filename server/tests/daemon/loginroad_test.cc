// Clients that never log in, against a real zavd: for every incoming
// protocol with a log-in (SMPP, UCP, CIMD2, OIS, ZRP and SMTP, whose log-in
// is its greeting exchange), a connector of eight instances with a minute's
// IDLETIMEOUT is first given eight connections that send one whole request
// that is no log-in and then nothing, then a thousand connections that send
// nothing and eight that send a log-in a byte every two seconds.  After each
// attack a well-behaved client logs in at once, and zavd is not much larger
// than before (and the attackers that sent a whole request are closed).
// A ZRP connector is also sent log-on lines of 4 MB, sixteen at a time.
//
// The log-in times are waited for with a bound far below the minute the
// attacks held a connector for (the figures measured are printed).
#include <errno.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/xstr.h"
#include "support/hostileround.h"
#include "support/smppraw.h"
#include "support/tmpdir.h"
#include "support/ucpclient.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kIdle = 1000;
constexpr int kInstances = 8;
// Far below the minute of IDLETIMEOUT the attacks held a connector for.
constexpr auto kLoginBound = 30s;
constexpr long kRssSlackKb = 64 * 1024;
const char kUser[] = "alice";
const char kPassword[] = "sixpwd";  // OIS passwords have six characters

// ---- the server process ------------------------------------------------------------------

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Connections on the port that zavd holds: ESTABLISHED with that local port
// (taken in, or about to be), as the kernel lists them.
int held_on(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (state == "01" && local.size() > 5 && local.substr(local.size() - 5) == want) n++;
    }
    return n;
}

bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
        if (done()) return true;
    return done();
}

// ---- the wire ----------------------------------------------------------------------------

int dial(int port, bool blocking = true) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!blocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

bool put(int fd, const std::string &bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads until done(what came) holds; false when the connection closed or
// the bound passed first.
bool read_until(int fd, std::string *got, const std::function<bool(const std::string &)> &done,
                std::chrono::milliseconds limit = kLoginBound) {
    const auto end = Clock::now() + limit;
    while (!done(*got)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<long>(left, 200))) != 1) continue;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got->append(buf, static_cast<size_t>(n));
    }
    return true;
}

using zavtest::closed_within;

std::string le16(size_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }

std::string ois_frame(uint32_t trn, int operation, const std::string &body) {
    std::string h;
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((trn >> (8 * i)) & 0xFF));
    h += std::string(1, '\0') + static_cast<char>(operation) + std::string(2, '\0') + le16(body.size());
    return h + body;
}

std::string cimd2_frame(const std::string &inner) {
    const std::string head = "\x02" + inner;
    unsigned sum = 0;
    for (unsigned char c : head) sum += c;
    char cc[3];
    snprintf(cc, sizeof cc, "%02X", sum & 0xFF);
    return head + cc + "\x03";
}

std::string smpp_bind() {
    return zavtest::smpp_frame(0x09, 1,
                               zavtest::smpp_cstr(kUser) + zavtest::smpp_cstr(kPassword) + zavtest::smpp_cstr("") +
                                   std::string("\x34\x00\x00", 3) + zavtest::smpp_cstr(""));
}

// ---- the protocols -----------------------------------------------------------------------

struct Protocol {
    const char *name;
    const char *config;  // PROTOCOL and what else the connector needs
    // A whole first request that is no log-in.
    std::string junk;
    // The bytes a slow client dribbles: the start of a log-in, never whole.
    std::string dribble;
    // Logs in on a new connection; false when it was not accepted in time.
    std::function<bool(int port)> login;
};

void PrintTo(const Protocol &p, std::ostream *os) { *os << p.name; }

bool smpp_login(int port) {
    zavtest::SmppRawClient c;
    if (!c.connect(port) || !c.send(smpp_bind())) return false;
    auto r = c.read_cmd(0x80000009, static_cast<int>(std::chrono::milliseconds(kLoginBound).count()));
    return r != nullptr && r->status == 0;
}

bool ucp_login(int port) {
    zavtest::UcpClient c;
    return c.connect_to(port, 5000) && c.login(kUser, kPassword);
}

bool cimd2_login(int port) {
    Fd c(dial(port));
    std::string got;
    return c.fd >= 0 && put(c.fd, cimd2_frame(std::string("01:001\t010:") + kUser + "\t011:" + kPassword + "\t")) &&
           read_until(c.fd, &got, [](const std::string &s) { return s.find('\x03') != std::string::npos; }) &&
           got.rfind("\x02" "51:001\t", 0) == 0 && got.find("\t900:") == std::string::npos;
}

bool ois_login(int port) {
    Fd c(dial(port));
    std::string got;
    return c.fd >= 0 &&
           put(c.fd, ois_frame(1, 13, std::string(1, static_cast<char>(strlen(kUser))) + kUser + kPassword)) &&
           read_until(c.fd, &got, [](const std::string &s) { return s.size() >= 11; }) && got[4] == 1 &&
           got[5] == 13 && got[10] == 0;
}

bool zrp_login(int port) {
    zavtest::ZrpClient c;
    return c.connect(port) && c.logon(kUser, kPassword) == 0;
}

bool smtp_login(int port) {
    Fd c(dial(port));
    std::string got;
    auto line_of = [](const std::string &code) {
        return [code](const std::string &s) { return s.find(code) != std::string::npos && s.back() == '\n'; };
    };
    return c.fd >= 0 && read_until(c.fd, &got, line_of("220 ")) && put(c.fd, "EHLO client.test\r\n") &&
           read_until(c.fd, &got, line_of("\n250 "));
}

const std::string kZrpLogonStart = "\x02" "001\n022:alice\n023:six";

std::vector<Protocol> protocols() {
    return {
        {"Smpp", "PROTOCOL=SMPP\n", zavtest::smpp_frame(0x15, 1, ""), smpp_bind().substr(0, 20), smpp_login},
        {"Ucp", "PROTOCOL=UCP\n", "\x02" "01/00026/O/31/4711/0539/C4\x03",
         "\x02" "01/00050/O/60/alice/6/5/1/", ucp_login},
        {"Cimd2", "PROTOCOL=CIMD2\n", cimd2_frame("40:001\t"), "\x02" "01:001\t010:alice\t011:", cimd2_login},
        {"Ois", "PROTOCOL=OIS\n", ois_frame(1, 5, ""), ois_frame(1, 13, std::string("\x05" "alicesixpwd", 12)).substr(0, 14),
         ois_login},
        {"Zrp", "PROTOCOL=ZRP\n", "\x02" "013\n\x03", kZrpLogonStart, zrp_login},
        {"Smtp", "PROTOCOL=SMTP\n", "NOOP\r\n", "EHLO slow.client.test", smtp_login},
    };
}

// ---- the attacks -------------------------------------------------------------------------

class LoginRoad : public ::testing::TestWithParam<Protocol> {
protected:
    void SetUp() override {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        if (rl.rlim_cur < 4096 && rl.rlim_max > rl.rlim_cur) {
            rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 8192);
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        if (rl.rlim_cur < 2 * kIdle + 200) GTEST_SKIP() << "too few descriptors: " << rl.rlim_cur;
        port_ = zavtest::free_tcp_port();
        zavd_ = std::make_unique<zavtest::ZavdProcess>(dir_.path());
        zavd_->write_file("users.txt", std::string(kUser) + " " + kPassword + "\n");
        zavd_->write_config(zavd_->shmkey_line() + "CONNECTOR in <\n" + GetParam().config + "TYPE=INCOMING\nINSTANCES=" +
                            std::to_string(kInstances) + "\nIDLETIMEOUT=60\nADDRESS=127.0.0.1:" + std::to_string(port_) +
                            "\nUSERS=" + dir_.file("users.txt") + "\n>\n");
        ASSERT_TRUE(zavd_->start()) << zavd_->output() << zavd_->log();
        ASSERT_TRUE(GetParam().login(port_)) << "no log-in before any attack\n" << zavd_->log();
    }
    void TearDown() override {
        stop_ = true;
        for (auto &t : dribblers_) t.join();
        attackers_.clear();
        if (zavd_ != nullptr) {
            EXPECT_EQ(zavd_->stop(), 0);
            EXPECT_EQ(zavd_->output().find("Sanitizer"), std::string::npos) << zavd_->output();
        }
    }

    // A well-behaved client's log-in, measured and bounded.
    void expect_login(const char *after) {
        const auto start = Clock::now();
        const bool ok = GetParam().login(port_);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        std::printf("%s: log-in after %s took %lld ms\n", GetParam().name, after, static_cast<long long>(ms));
        EXPECT_TRUE(ok) << "no log-in within " << kLoginBound.count() << " s after " << after;
    }

    void dribble(int count) {
        const std::string bytes = GetParam().dribble;
        for (int i = 0; i < count; i++) {
            const int fd = dial(port_);
            ASSERT_GE(fd, 0);
            attackers_.push_back(std::make_unique<Fd>(fd));
            dribblers_.emplace_back([this, fd, bytes] {
                for (size_t at = 0; at < bytes.size() && !stop_; at++) {
                    if (!put(fd, bytes.substr(at, 1))) return;
                    for (int k = 0; k < 20 && !stop_; k++) std::this_thread::sleep_for(100ms);
                }
            });
        }
    }

    zavtest::TmpDir dir_;
    int port_ = 0;
    std::unique_ptr<zavtest::ZavdProcess> zavd_;
    std::vector<std::unique_ptr<Fd>> attackers_;
    std::vector<std::thread> dribblers_;
    std::atomic<bool> stop_{false};
};

TEST_P(LoginRoad, ClientsThatDoNotLogInHoldNoInstance) {
    const pid_t pid = zavd_->pid();
    const long rss_before = rss_kb(pid);

    // Eight connections with one whole request that is no log-in, then
    // silence: they hold the instances only until their log-in deadline,
    // and zavd closes them then.
    if (!GetParam().junk.empty()) {
        std::vector<int> junk;
        for (int i = 0; i < kInstances; i++) {
            const int fd = dial(port_);
            ASSERT_GE(fd, 0);
            attackers_.push_back(std::make_unique<Fd>(fd));
            junk.push_back(fd);
            ASSERT_TRUE(put(fd, GetParam().junk));
        }
        expect_login("8 requests that are no log-in");
        for (int fd : junk) EXPECT_TRUE(closed_within(fd, kLoginBound)) << "zavd kept a connection that did not log in";
    }

    // A thousand silent connections, one after the other (a burst would
    // overflow the listening socket's queue, and the kernel drops such
    // connections without a word), then eight slow ones.
    for (int i = 0; i < kIdle; i++) {
        const int fd = dial(port_, false);
        ASSERT_GE(fd, 0) << i;
        attackers_.push_back(std::make_unique<Fd>(fd));
        pollfd p{fd, POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "connection " << i << " was not taken in";
    }
    EXPECT_TRUE(wait_for([&] { return held_on(port_) >= kIdle; }, 60s)) << "zavd holds " << held_on(port_);
    dribble(kInstances);
    expect_login("1000 silent and 8 slow connections");
    const long rss_after = rss_kb(pid);
    std::printf("%s: RSS %ld kB before, %ld kB after the attacks\n", GetParam().name, rss_before, rss_after);
    EXPECT_LT(rss_after - rss_before, kRssSlackKb);
}

// Log-on lines of 4 MB, sixteen at a time, twice: before its log-on a
// client is held to a log-on's size, so zavd stays about as large as it
// was, and a client logs on at once afterwards.
TEST(LoginRoadZrp, LongLinesBeforeTheLogOnCostNoMemory) {
    zavtest::TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    const int port = zavtest::free_tcp_port();
    zavd.write_file("users.txt", std::string(kUser) + " " + kPassword + "\n");
    zavd.write_config(zavd.shmkey_line() + "CONNECTOR in <\nPROTOCOL=ZRP\nTYPE=INCOMING\nINSTANCES=16\nIDLETIMEOUT=60\n"
                                           "ADDRESS=127.0.0.1:" + std::to_string(port) + "\nUSERS=" + dir.file("users.txt") +
                      "\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    ASSERT_TRUE(zrp_login(port));
    const long rss_before = rss_kb(zavd.pid());
    const std::string line = kZrpLogonStart + std::string(4 * 1024 * 1024 - 64, 'x') + "\n\x03";
    for (int round = 0; round < 2; round++) {
        std::vector<std::thread> senders;
        for (int i = 0; i < 16; i++)
            senders.emplace_back([&] {
                Fd c(dial(port));
                if (c.fd < 0) return;
                put(c.fd, line);
                std::string got;
                // Until zavd has answered or closed.
                read_until(c.fd, &got, [](const std::string &) { return false; }, 30s);
            });
        for (auto &t : senders) t.join();
    }
    const auto start = Clock::now();
    EXPECT_TRUE(zrp_login(port));
    std::printf("Zrp: log-in after 32 lines of 4 MB took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    const long rss_after = rss_kb(zavd.pid());
    std::printf("Zrp: RSS %ld kB before, %ld kB after the long lines\n", rss_before, rss_after);
    EXPECT_LT(rss_after - rss_before, kRssSlackKb);
    EXPECT_EQ(zavd.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, LoginRoad, ::testing::ValuesIn(protocols()),
                         [](const ::testing::TestParamInfo<Protocol> &p) { return std::string(p.param.name); });

// ---- requests before the log-in ----------------------------------------------------------
//
// For every protocol that logs in, a connector of eight instances is given,
// kind by kind, two dozen hostile clients that each send one request that
// is no log-in (or an oversized first header; for HTTP an anonymous request
// after which the connection stays idle, or a body that trickles; for SMTP
// with AUTH what comes before the AUTH; or a log-in with a wrong password),
// read what zavd answers and connect again as soon as zavd closes them.  Each such request is answered as the
// session answers it before the log-in, the connection is ended within the
// log-in deadline (at once where it announces more than a log-in or asks to
// end), and meanwhile a well-behaved client of the same connector logs in
// within a bound far below the deadline the hostile clients used to hold an
// instance for.  Log-in and close cycles faster than the instances are
// never stalled, and SMTP sessions without AUTH that make no progress are
// ended.

constexpr int kHostile = 24;
// Who hostile clients log in as: no user of the connector (a user's own
// wrong passwords would lock its account).
const char kStranger[] = "mallory";
// The connector's IDLETIMEOUT, and so its log-in deadline.
constexpr int kLoginSecs = 3;
constexpr auto kServed = 2s;
constexpr auto kSlack = 2s;

// What zavd's answer must look like: 1 whole and right, 0 more must come,
// -1 wrong.
using Match = std::function<int(const std::string &)>;

struct Hostile {
    const char *name;
    std::string bytes;
    Match answer;  // null: no answer
    bool ends;     // zavd closes the connection once it has answered
    // Sent a byte every 100 ms after the answer, until the attack ends (the
    // connection's end is then not waited for).
    std::string dribble = "";
};

struct Family {
    const char *name;
    const char *config;
    std::function<bool(int port)> login;
    std::vector<Hostile> kinds;
    // The kind a flood repeats (-1: none, the protocol is not answered in
    // the room).
    int flood = 0;
    // The connector has the users file (false: none, so no client logs in
    // with a name).
    bool users = true;
};

void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }

std::string be32(uint32_t v) {
    std::string s;
    zavtest::smpp_put32(&s, v);
    return s;
}

// An SMPP answer with that command, status and sequence number.
Match smpp_answer(uint32_t cmd, uint32_t status, uint32_t seq) {
    return [=](const std::string &got) {
        if (got.size() < 16) return 0;
        const uint32_t len = zavtest::smpp_get32(got, 0);
        if (got.size() < len) return 0;
        return zavtest::smpp_get32(got, 4) == cmd && zavtest::smpp_get32(got, 8) == status &&
                       zavtest::smpp_get32(got, 12) == seq
                   ? 1
                   : -1;
    };
}

// A framed answer (up to end) that starts with head and holds inner.
Match framed_answer(const std::string &head, const std::string &inner, char end) {
    return [=](const std::string &got) {
        const size_t at = got.find(end);
        if (at == std::string::npos) return 0;
        const std::string frame = got.substr(0, at + 1);
        return frame.rfind(head, 0) == 0 && frame.find(inner) != std::string::npos ? 1 : -1;
    };
}

// An OIS answer to the operation with that RESULT (-1: with an empty body,
// as every operation without a body of its own is answered).
Match ois_answer(int operation, int result) {
    return [=](const std::string &got) {
        if (got.size() < (result < 0 ? 10u : 11u)) return 0;
        const bool body = got[8] != 0 || got[9] != 0;
        return got[4] == 1 && got[5] == operation && (result < 0 ? !body : got[10] == result) ? 1 : -1;
    };
}

// A whole HTTP answer head with that status.
Match http_answer(const std::string &status) {
    return [=](const std::string &got) {
        if (got.find("\r\n\r\n") == std::string::npos) return 0;
        return got.rfind("HTTP/1.1 " + status, 0) == 0 ? 1 : -1;
    };
}

bool http_login(int port) {
    Fd c(dial(port));
    std::string got;
    return c.fd >= 0 &&
           put(c.fd, std::string("GET /bin/send?USERNAME=") + kUser + "&PASSWORD=" + kPassword +
                         "&DESTADDR=4917000001&MESSAGE=hi HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n") &&
           read_until(c.fd, &got, [](const std::string &s) { return s.find("\r\n\r\n") != std::string::npos; },
                      std::chrono::milliseconds(kLoginBound)) &&
           got.rfind("HTTP/1.1 ", 0) == 0 && got.rfind("HTTP/1.1 401", 0) != 0;
}

// SMTP with AUTH: the log-in is the AUTH (PLAIN, its credentials in the
// line).
bool smtp_auth_login(int port) {
    Fd c(dial(port));
    std::string got;
    const std::string plain = std::string("\0", 1) + kUser + std::string("\0", 1) + kPassword;
    vbuf_owner b64;
    xsto64(plain.data(), static_cast<int>(plain.size()), &b64);
    auto line_of = [](const std::string &code) {
        return [code](const std::string &s) { return s.find(code) != std::string::npos && s.back() == '\n'; };
    };
    return c.fd >= 0 && read_until(c.fd, &got, line_of("220 ")) && put(c.fd, "EHLO client.test\r\n") &&
           read_until(c.fd, &got, line_of("250 AUTH")) &&
           put(c.fd, std::string("AUTH PLAIN ") + vbuf_tostring(&b64) + "\r\n") &&
           read_until(c.fd, &got, line_of("235 "));
}

// AUTH PLAIN with the credentials of user and password.
std::string smtp_auth_plain(const std::string &user, const std::string &password) {
    const std::string plain = std::string("\0", 1) + user + std::string("\0", 1) + password;
    vbuf_owner b64;
    xsto64(plain.data(), static_cast<int>(plain.size()), &b64);
    return std::string("AUTH PLAIN ") + vbuf_tostring(&b64) + "\r\n";
}

// An SMTP answer after the greeting: the line that starts with code.
Match smtp_answer(const std::string &code) {
    return [=](const std::string &got) {
        const size_t at = got.find("\r\n" + code);
        if (at == std::string::npos || got.find("\r\n", at + 2) == std::string::npos) return 0;
        return got.rfind("220 ", 0) == 0 ? 1 : -1;
    };
}

// SMTP without AUTH: a mail, from the greeting to its acceptance.
bool smtp_mail(int port) {
    Fd c(dial(port));
    std::string got;
    auto line_of = [](const std::string &code) {
        return [code](const std::string &s) { return s.find(code) != std::string::npos && s.back() == '\n'; };
    };
    return c.fd >= 0 && read_until(c.fd, &got, line_of("220 ")) && put(c.fd, "EHLO client.test\r\n") &&
           read_until(c.fd, &got, line_of("\n250 ok")) &&
           put(c.fd, "MAIL FROM:<a@client.test>\r\nRCPT TO:<4917000001>\r\nDATA\r\n") &&
           read_until(c.fd, &got, line_of("354 ")) && put(c.fd, "Subject: hi\r\n\r\nHello\r\n.\r\n") &&
           read_until(c.fd, &got, line_of("250 Message accepted"));
}

std::vector<Family> families() {
    const std::string oversized_smpp = be32(65536) + be32(0x15) + be32(0) + be32(1);
    return {
        {"Smpp",
         "PROTOCOL=SMPP\n",
         smpp_login,
         {{"EnquireLink", zavtest::smpp_frame(0x15, 7, ""), smpp_answer(0x80000015, 4, 7), false},
          {"SubmitSm", zavtest::smpp_frame(0x04, 8, std::string(17, '\0')), smpp_answer(0x80000004, 4, 8), false},
          {"UnknownCommand", zavtest::smpp_frame(0x77, 9, ""), smpp_answer(0x80000000, 3, 9), false},
          {"Unbind", zavtest::smpp_frame(0x06, 10, ""), smpp_answer(0x80000006, 0, 10), true},
          {"WrongPassword",
           zavtest::smpp_frame(0x09, 11,
                               zavtest::smpp_cstr(kStranger) + zavtest::smpp_cstr("wrong") + zavtest::smpp_cstr("") +
                                   std::string("\x34\x00\x00", 3) + zavtest::smpp_cstr("")),
           smpp_answer(0x80000009, 0x0E, 11), true},
          // A command_length the room does not take: the session's answer to
          // one it cannot read, and the end.
          {"OversizedHeader", oversized_smpp, smpp_answer(0x80000000, 2, 1), true},
          {"LengthBelowAHeader", be32(8) + be32(0x15) + be32(0) + be32(12), smpp_answer(0x80000000, 2, 12), true}}},
        {"Ucp",
         "PROTOCOL=UCP\n",
         ucp_login,
         {{"Alert31", "\x02" "01/00026/O/31/4711/0539/C4\x03", framed_answer("\x02" "01/", "/R/31/A/", '\x03'), false},
          {"Submit51",
           zavtest::ucp_frame(2, 51, 'O', [](ucp_op_t *op) { zavtest::ucp_fill_submit(op, "123", "hi"); }),
           framed_answer("\x02" "02/", "/R/51/N/04/", '\x03'), false},
          // Refused, and ended once the refusal is out.
          {"WrongPassword",
           zavtest::ucp_frame(3, 60, 'O', [](ucp_op_t *op) { zavtest::ucp_fill_login(op, kStranger, "wrong"); }),
           framed_answer("\x02" "03/", "/R/60/N/07/", '\x03'), true}}},
        {"Cimd2",
         "PROTOCOL=CIMD2\n",
         cimd2_login,
         {{"Alive40", cimd2_frame("40:003\t"), framed_answer("\x02" "90:003\t", "", '\x03'), false},
          {"Submit3", cimd2_frame("03:005\t021:123\t033:hi\t"), framed_answer("\x02" "53:005\t", "\t900:", '\x03'),
           false},
          {"WrongPassword", cimd2_frame(std::string("01:007\t010:") + kStranger + "\t011:wrong\t"),
           framed_answer("\x02" "51:007\t", "\t900:100\t", '\x03'), true}}},
        {"Ois",
         "PROTOCOL=OIS\n",
         ois_login,
         {{"Op5", ois_frame(3, 5, ""), ois_answer(5, -1), false},
          {"SubmitSm", ois_frame(4, 0, std::string(8, '\0')), ois_answer(0, 1), false},
          {"WrongPassword",
           ois_frame(6, 13, std::string(1, static_cast<char>(strlen(kStranger))) + kStranger + "wrong!"),
           ois_answer(13, 1), true},
          {"OversizedHeader", ois_frame(5, 0, "").substr(0, 8) + le16(60000), nullptr, true}}},
        {"Http",
         "PROTOCOL=HTTP\n",
         http_login,
         {{"IdleAfterA404", "GET /nothing HTTP/1.1\r\nHost: gw\r\n\r\n", http_answer("404"), false},
          {"IdleAfterA401", "GET /bin/send?USERNAME=mallory&PASSWORD=wrong&DESTADDR=1&MESSAGE=x HTTP/1.1\r\nHost: gw\r\n\r\n",
           http_answer("401"), false},
          {"SlowBody", "POST /bin/send HTTP/1.1\r\nHost: gw\r\nContent-Length: 200\r\n\r\n", nullptr, false,
           "USERNAME=alice&PASSWORD=sixpwd&DESTADDR=4917000001&MESSAGE=" + std::string(140, 'x')},
          // The same body in chunks: framed and waited for in the room too.
          {"SlowChunkedBody", "POST /bin/send HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n", nullptr,
           false, "C8\r\nUSERNAME=alice&PASSWORD=sixpwd&DESTADDR=4917000001&MESSAGE=" + std::string(140, 'x') +
                      "\r\n0\r\n\r\n"},
          // "100 Continue" comes from the room, and the body is waited for
          // there.
          {"SlowBodyAfterContinue",
           "POST /bin/send HTTP/1.1\r\nHost: gw\r\nExpect: 100-continue\r\nContent-Length: 200\r\n\r\n",
           http_answer("100"), false,
           "USERNAME=alice&PASSWORD=sixpwd&DESTADDR=4917000001&MESSAGE=" + std::string(140, 'x')}},
         -1},
        {"SmtpAuth",
         "PROTOCOL=SMTP\nXAUTH=PLAIN\n",
         smtp_auth_login,
         {{"EhloWithoutAuth", "EHLO hostile.test\r\n", smtp_answer("250 AUTH PLAIN"), false},
          {"MailWithoutAuth", "MAIL FROM:<a@b.example>\r\n", smtp_answer("530 "), false},
          {"NoopWithoutAuth", "NOOP\r\nNOOP\r\nNOOP\r\n", smtp_answer("250 ok\r\n250 ok\r\n250 ok"), false},
          {"Quit", "QUIT\r\n", smtp_answer("221 "), true},
          // Refused AUTHs: the client may try again from the room until its
          // log-in deadline.
          {"WrongAuthPlain", smtp_auth_plain(kStranger, "wrong"), smtp_answer("535 "), false},
          {"EmptyAuthPlain", "AUTH PLAIN\r\n", smtp_answer("535 "), false},
          {"UnsupportedAuth", "AUTH GSSAPI\r\n", smtp_answer("504 "), false},
          // Longer than a command line may be, and no end in sight.
          {"OversizedLine", std::string(5000, 'x'), nullptr, true}},
         2},
        // Without AUTH everything before the first MAIL is answered in the
        // room as the session answers it.
        {"Smtp",
         "PROTOCOL=SMTP\n",
         smtp_mail,
         {{"EhloThenSilence", "EHLO hostile.test\r\n", smtp_answer("250 ok"), false},
          {"HeloNoopRsetHelp", "HELO h\r\nNOOP\r\nRSET\r\nHELP\r\n", smtp_answer("214 "), false},
          {"RcptWithoutMail", "EHLO h\r\nRCPT TO:<4917000001>\r\n", smtp_answer("503 "), false},
          {"RefusedMail", "EHLO h\r\nMAIL FROM:x\r\n", smtp_answer("555 "), false},
          // The session's bound on commands without progress.
          {"NoopsPastTheLimit", "EHLO h\r\n" + [] {
               std::string noops;
               for (int i = 0; i < 21; i++) noops += "NOOP\r\n";
               return noops;
           }(),
           smtp_answer("421 "), true},
          {"Quit", "EHLO h\r\nQUIT\r\n", smtp_answer("221 "), true},
          {"OversizedLine", std::string(5000, 'x'), nullptr, true}},
         0,
         false},
        {"Zrp",
         "PROTOCOL=ZRP\n",
         zrp_login,
         {{"KeepAlive", "\x02" "013\n\x03", framed_answer("\x02" "113\n", ":10\n", '\x03'), false},
          {"SendMessage", "\x02" "002\n003:123\n007:hi\n\x03", framed_answer("\x02" "102\n", ":10\n", '\x03'),
           false}}},
    };
}

class RoomRoad : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override {
        port_ = zavtest::free_tcp_port();
        zavd_ = std::make_unique<zavtest::ZavdProcess>(dir_.path());
        if (GetParam().users) {
            ASSERT_TRUE(zavtest::start_room_zavd(*zavd_, dir_.file("users.txt"), port_, GetParam().config, kInstances,
                                                 kLoginSecs, kUser, kPassword))
                << zavd_->output() << zavd_->log();
        } else {
            zavd_->write_config(zavd_->shmkey_line() + "CONNECTOR in <\n" + GetParam().config +
                                "TYPE=INCOMING\nINSTANCES=" + std::to_string(kInstances) +
                                "\nIDLETIMEOUT=" + std::to_string(kLoginSecs) +
                                "\nADDRESS=127.0.0.1:" + std::to_string(port_) + "\n>\n");
            ASSERT_TRUE(zavd_->start()) << zavd_->output() << zavd_->log();
        }
        ASSERT_TRUE(GetParam().login(port_)) << "no log-in before any attack\n" << zavd_->log();
    }
    void TearDown() override {
        if (zavd_ != nullptr) zavtest::stop_room_zavd(*zavd_);
    }

    // Whether a new connection c of a hostile client has sent its request
    // and had the answer its kind expects within deadline (a fault is
    // counted when not); after a failed connect, a pause first.
    bool answered(const Hostile &h, const Fd &c, std::chrono::milliseconds deadline) {
        if (c.fd < 0 || !put(c.fd, h.bytes)) {
            std::this_thread::sleep_for(50ms);
            return false;
        }
        auto read = [&](std::string *got, const std::function<bool(const std::string &)> &done,
                        std::chrono::milliseconds limit) { return read_until(c.fd, got, done, limit); };
        return zavtest::hostile_answered(tally_, read, h.answer, deadline);
    }

    // One hostile client: connects, sends, reads the answer, waits for zavd
    // to end the connection, again until stop.  Faults are counted.
    void attack(const Hostile &h) {
        const auto deadline = h.ends ? kSlack : std::chrono::seconds(kLoginSecs) + kSlack;
        while (!tally_.stop) {
            Fd c(dial(port_));
            const auto start = Clock::now();
            if (!answered(h, c, std::chrono::duration_cast<std::chrono::milliseconds>(deadline))) continue;
            if (!h.dribble.empty()) {
                for (size_t at = 0; at < h.dribble.size() && !tally_.stop && put(c.fd, h.dribble.substr(at, 1)); at++)
                    std::this_thread::sleep_for(100ms);
                continue;
            }
            zavtest::hostile_ended(tally_, start, deadline,
                                   [&](std::chrono::milliseconds limit) { return closed_within(c.fd, limit); });
        }
    }

    // One flooding client: after its first answer it sends the request
    // twenty times every 20 ms, reading what comes, until zavd ends the
    // connection; again until stop.
    void flood(const Hostile &h) {
        const auto deadline = std::chrono::seconds(kLoginSecs) + kSlack;
        std::string burst;
        for (int i = 0; i < 20; i++) burst += h.bytes;
        while (!tally_.stop) {
            Fd c(dial(port_));
            const auto start = Clock::now();
            if (!answered(h, c, std::chrono::duration_cast<std::chrono::milliseconds>(deadline))) continue;
            auto flooding_until_closed = [&](std::chrono::milliseconds limit) {
                const auto end = Clock::now() + limit;
                std::string pending;
                while (Clock::now() < end) {
                    if (pending.empty()) pending = burst;
                    const ssize_t n = send(c.fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) pending.erase(0, static_cast<size_t>(n));
                    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
                    char buf[65536];
                    for (;;) {
                        const ssize_t got = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
                        if (got < 0) break;
                    }
                    std::this_thread::sleep_for(20ms);
                }
                return false;
            };
            zavtest::hostile_ended(tally_, start, std::chrono::duration_cast<std::chrono::milliseconds>(deadline),
                                   flooding_until_closed);
        }
    }

    zavtest::TmpDir dir_;
    int port_ = 0;
    std::unique_ptr<zavtest::ZavdProcess> zavd_;
    zavtest::HostileTally tally_;
};

TEST_P(RoomRoad, RequestsBeforeTheLogInAreAnsweredWithoutAnInstance) {
    for (const Hostile &h : GetParam().kinds) {
        SCOPED_TRACE(h.name);
        zavtest::hostile_round(std::string(GetParam().name) + " " + h.name, kHostile, tally_, [&] { attack(h); },
                               [&] { return GetParam().login(port_); },
                               std::chrono::duration_cast<std::chrono::milliseconds>(kServed),
                               h.dribble.empty() ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::seconds(2 * kLoginSecs) + 3 * kSlack)
                                                 : 0ms);
    }
}

// Eighty clients that flood the connector with requests before their
// log-in, each answered: every flooding connection is ended by its log-in
// deadline at the latest (sooner, once it has sent more such requests than
// any client needs), and meanwhile a well-behaved client logs in within
// the bound.
TEST_P(RoomRoad, FloodsBeforeTheLogInStarveNoLogIn) {
    constexpr int kFlooders = 80;
    if (GetParam().flood < 0) GTEST_SKIP() << "not answered in the room";
    const Hostile &h = GetParam().kinds[static_cast<size_t>(GetParam().flood)];
    zavtest::hostile_round(std::string(GetParam().name) + " flood of " + h.name, kFlooders, tally_, [&] { flood(h); },
                           [&] { return GetParam().login(port_); },
                           std::chrono::duration_cast<std::chrono::milliseconds>(kServed),
                           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(2 * kLoginSecs) +
                                                                                 3 * kSlack));
}

// A client that logs in and closes, again and again, faster than the
// connector has instances: every log-in is answered at once, as the
// instance of a session that ended is free for the next one.
TEST_P(RoomRoad, RapidLogInCyclesAreNeverStalled) {
    constexpr int kCycles = 4 * kInstances;
    constexpr auto kCycleBound = 500ms;
    Clock::duration slowest{};
    for (int i = 0; i < kCycles; i++) {
        const auto start = Clock::now();
        ASSERT_TRUE(GetParam().login(port_)) << "cycle " << i;
        slowest = std::max(slowest, Clock::now() - start);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
    std::printf("%s: slowest of %d log-in cycles took %lld ms\n", GetParam().name, kCycles,
                static_cast<long long>(ms));
    EXPECT_LT(slowest, kCycleBound) << "a log-in waited for an instance of a session that had ended";
}

// SMTP without AUTH, where the greeting exchange is the log-in: as many
// sessions as the connector has instances that make no progress (NOOP
// after NOOP, or a DATA that trickles in) are each ended within their
// bound, and a well-behaved client is served after them.
TEST(RoomRoadSmtp, SessionsWithoutProgressAreEnded) {
    zavtest::TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    const int port = zavtest::free_tcp_port();
    zavd.write_config(zavd.shmkey_line() + "CONNECTOR in <\nPROTOCOL=SMTP\nTYPE=INCOMING\nINSTANCES=" +
                      std::to_string(kInstances) + "\nIDLETIMEOUT=600\nADDRESS=127.0.0.1:" + std::to_string(port) +
                      "\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    auto reply = [](const std::string &code) {
        return [code](const std::string &s) { return s.find(code) != std::string::npos && s.back() == '\n'; };
    };
    const struct {
        const char *name;
        std::string opening;  // after the greeting exchange
        const char *ready;    // the reply that opens the trickle
        std::string each;     // sent every 100 ms
        std::chrono::seconds bound;
    } kinds[] = {
        {"NoopLoop", "", "", "NOOP\r\n", 10s},
        {"SlowData", "MAIL FROM:<a@b.example>\r\nRCPT TO:<4917000001>\r\nDATA\r\n", "354 ", "x", 25s},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        std::atomic<int> ended{0}, late{0};
        std::vector<std::thread> sessions;
        for (int i = 0; i < kInstances; i++)
            sessions.emplace_back([&] {
                Fd c(dial(port));
                std::string got;
                if (c.fd < 0 || !read_until(c.fd, &got, reply("220 ")) || !put(c.fd, "EHLO slow.test\r\n" + k.opening) ||
                    !read_until(c.fd, &got, reply(*k.ready != '\0' ? k.ready : "250 "))) {
                    late++;
                    return;
                }
                const auto start = Clock::now();
                while (Clock::now() - start < k.bound + 10s && put(c.fd, k.each)) {
                    std::this_thread::sleep_for(100ms);
                    char buf[4096];
                    while (recv(c.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                    }
                }
                if (closed_within(c.fd, 5s) && Clock::now() - start < k.bound)
                    ended++;
                else
                    late++;
            });
        for (auto &t : sessions) t.join();
        EXPECT_EQ(ended, kInstances);
        EXPECT_EQ(late, 0) << "sessions without progress kept past their bound";
        const auto start = Clock::now();
        EXPECT_TRUE(smtp_login(port));
        EXPECT_LT(Clock::now() - start, kServed);
    }
    zavtest::stop_room_zavd(zavd);
}

// SMTP with AUTH: clients that start an AUTH exchange (LOGIN, CRAM-MD5)
// and then send nothing more, as many as the connector has instances, are
// each ended within the log-in deadline.  AUTH LOGIN's prompts come from
// the waiting room, so meanwhile a client that logs in with AUTH LOGIN is
// served at once (CRAM-MD5's challenge comes from the room too: see
// ACramMd5LogInIsServedBesideStalledExchanges), and the next AUTH is taken
// by an instance at once after them.
TEST(RoomRoadSmtp, AnAuthExchangeLeftUnfinishedEndsAtTheLogInDeadline) {
    auto reply = [](const std::string &code) {
        return [code](const std::string &s) { return s.find(code) != std::string::npos && s.back() == '\n'; };
    };
    vbuf_owner user, password;
    xsto64(kUser, static_cast<int>(strlen(kUser)), &user);
    xsto64(kPassword, static_cast<int>(strlen(kPassword)), &password);
    auto line64 = [](const vbuf_owner &b) {
        std::string s = vbuf_tostring(&b);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s + "\r\n";
    };
    const struct {
        const char *name;
        const char *method;  // the connector's XAUTH
        std::string lines;   // sent after the greeting
        const char *prompt;  // the last prompt before the silence
        bool in_room;        // the exchange waits in the room
    } kinds[] = {
        {"LoginBeforeTheUser", "LOGIN", "AUTH LOGIN\r\n", "334 VXNlcm5hbWU6", true},
        {"LoginBeforeThePassword", "LOGIN", "AUTH LOGIN\r\n" + line64(user), "334 UGFzc3dvcmQ6", true},
        {"CramMd5", "CRAM-MD5", "AUTH CRAM-MD5\r\n", "334 ", false},
    };
    const auto bound = std::chrono::seconds(kLoginSecs) + kSlack;
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        zavtest::TmpDir dir;
        zavtest::ZavdProcess zavd(dir.path());
        const int port = zavtest::free_tcp_port();
        ASSERT_TRUE(zavtest::start_room_zavd(zavd, dir.file("users.txt"), port,
                                             std::string("PROTOCOL=SMTP\nXAUTH=") + k.method + "\n", kInstances,
                                             kLoginSecs, kUser, kPassword))
            << zavd.output() << zavd.log();
        std::atomic<int> prompted{0}, ended{0}, late{0};
        std::vector<std::thread> sessions;
        for (int i = 0; i < kInstances; i++)
            sessions.emplace_back([&] {
                Fd c(dial(port));
                std::string got;
                if (c.fd < 0 || !read_until(c.fd, &got, reply("220 ")) || !put(c.fd, k.lines) ||
                    !read_until(c.fd, &got, reply(k.prompt))) {
                    late++;
                    prompted++;
                    return;
                }
                const auto start = Clock::now();
                prompted++;
                // Ended (an instance refuses it first) once the deadline has
                // passed.
                if (closed_within(c.fd, bound + 5s) && Clock::now() - start < bound)
                    ended++;
                else
                    late++;
            });
        ASSERT_TRUE(wait_for([&] { return prompted.load() == kInstances; }, 60s));
        if (k.in_room) {
            // Every stalled exchange waits in the room: a whole AUTH LOGIN is
            // served meanwhile.
            const auto start = Clock::now();
            Fd c(dial(port));
            std::string got;
            EXPECT_TRUE(read_until(c.fd, &got, reply("220 ")) && put(c.fd, "AUTH LOGIN\r\n") &&
                        read_until(c.fd, &got, reply("334 VXNlcm5hbWU6")) && put(c.fd, line64(user)) &&
                        read_until(c.fd, &got, reply("334 UGFzc3dvcmQ6")) && put(c.fd, line64(password)) &&
                        read_until(c.fd, &got, reply("235 ")))
                << got;
            const auto took = Clock::now() - start;
            std::printf("%s: AUTH LOGIN beside %d stalled exchanges took %lld ms\n", k.name, kInstances,
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
            EXPECT_LT(took, kServed);
        }
        for (auto &t : sessions) t.join();
        EXPECT_EQ(ended, kInstances);
        EXPECT_EQ(late, 0) << "AUTH exchanges left unfinished kept past the log-in deadline";
        // An instance takes the next AUTH at once.
        const auto start = Clock::now();
        Fd c(dial(port));
        std::string got;
        EXPECT_TRUE(read_until(c.fd, &got, reply("220 ")) && put(c.fd, std::string("AUTH ") + k.method + "\r\n") &&
                    read_until(c.fd, &got, reply("334 ")));
        EXPECT_LT(Clock::now() - start, kServed);
        zavtest::stop_room_zavd(zavd);
    }
}

// CRAM-MD5 as its client computes it: the base64 answer line to the
// challenge posed by a "334 " line, for user with key.
std::string cram_answer(const std::string &posed_b64, const std::string &user, const std::string &key) {
    std::string challenge(posed_b64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(challenge.data()),
                                  reinterpret_cast<const unsigned char *>(posed_b64.data()),
                                  static_cast<int>(posed_b64.size()));
    challenge.resize(static_cast<size_t>(std::max(n, 0)));
    while (!challenge.empty() && challenge.back() == '\0') challenge.pop_back();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(challenge.data()),
         challenge.size(), digest, &len);
    std::string text = user + " ";
    for (unsigned int i = 0; i < len; i++) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", digest[i]);
        text += hex;
    }
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int m = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(std::max(m, 0)));
    return out + "\r\n";
}

// SMTP with AUTH CRAM-MD5: the waiting room writes the challenge and hands
// the exchange to an instance only once its answer is in, and the instance
// checks the answer against that challenge.  Two dozen clients that send
// AUTH CRAM-MD5 and then nothing, and connect again once zavd has ended
// them at the log-in deadline, therefore hold no instance: meanwhile a
// client answers a first challenge with a wrong digest (refused with the
// session's 535), a second one with the right digest, and sends a mail,
// all within the bound, and the mail reaches the message centre behind
// the gateway.
TEST(RoomRoadSmtp, ACramMd5LogInIsServedBesideStalledExchanges) {
    zavtest::TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    const int port = zavtest::free_tcp_port();
    zavtest::SinkProcess sink(zavtest::free_tcp_port(), {"--record", dir.file("sink.record")});
    zavd.write_file("users.txt", std::string(kUser) + " " + kPassword + " USER\n");
    zavd.write_file("routing.txt", "in out\n");
    zavd.write_config(zavd.shmkey_line() + "ROUTING=routing.txt\nCONNECTOR in <\nPROTOCOL=SMTP\nXAUTH=CRAM-MD5\n" +
                      "TYPE=INCOMING\nINSTANCES=" + std::to_string(kInstances) +
                      "\nIDLETIMEOUT=" + std::to_string(kLoginSecs) + "\nADDRESS=127.0.0.1:" + std::to_string(port) +
                      "\nUSERS=users.txt\n>\nCONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n" +
                      "ADDRESS=127.0.0.1:" + std::to_string(sink.port()) +
                      "\nUSERNAME=sink\nPASSWORD=Centre-secret-7\nDCS_FOR_IA5=0\n>\n");
    ASSERT_TRUE(sink.start()) << sink.output();
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    const auto deadline =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(kLoginSecs) + kSlack);
    zavtest::HostileTally tally;
    auto stall = [&] {
        while (!tally.stop) {
            Fd c(dial(port));
            const auto start = Clock::now();
            if (c.fd < 0 || !put(c.fd, "AUTH CRAM-MD5\r\n")) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            auto read = [&](std::string *got, const std::function<bool(const std::string &)> &done,
                            std::chrono::milliseconds limit) { return read_until(c.fd, got, done, limit); };
            if (!zavtest::hostile_answered(tally, read, smtp_answer("334 "), deadline)) continue;
            zavtest::hostile_ended(tally, start, deadline,
                                   [&](std::chrono::milliseconds limit) { return closed_within(c.fd, limit); });
        }
    };
    const char kDest[] = "4917000091";
    std::string got;
    auto login_and_mail = [&] {
        Fd c(dial(port));
        // The last line came whole and starts with code.
        auto line_of = [](const std::string &code) {
            return [code](const std::string &s) {
                if (s.size() < 3 || s.compare(s.size() - 2, 2, "\r\n") != 0) return false;
                const size_t before = s.rfind("\r\n", s.size() - 3);
                return s.compare(before == std::string::npos ? 0 : before + 2, code.size(), code) == 0;
            };
        };
        // The challenge a "334 " reply posed (its base64 form).
        auto posed = [&] {
            const size_t at = got.rfind("334 ");
            return got.substr(at + 4, got.size() - at - 6);
        };
        if (c.fd < 0 || !read_until(c.fd, &got, line_of("220 ")) || !put(c.fd, "EHLO good.client.test\r\n") ||
            !read_until(c.fd, &got, line_of("250 ")) || !put(c.fd, "AUTH CRAM-MD5\r\n") ||
            !read_until(c.fd, &got, line_of("334 ")))
            return false;
        const std::string first = posed();
        if (!put(c.fd, cram_answer(first, kUser, "not-the-password")) || !read_until(c.fd, &got, line_of("535 ")) ||
            !put(c.fd, "AUTH CRAM-MD5\r\n") || !read_until(c.fd, &got, line_of("334 ")))
            return false;
        // Every exchange has a challenge of its own.
        const std::string second = posed();
        EXPECT_NE(first, second);
        return put(c.fd, cram_answer(second, kUser, kPassword)) && read_until(c.fd, &got, line_of("235 ")) &&
               put(c.fd, std::string("MAIL FROM:<cram@good.client.test>\r\nRCPT TO:<") + kDest + ">\r\nDATA\r\n") &&
               read_until(c.fd, &got, line_of("354 ")) && put(c.fd, "Subject: cram\r\n\r\nBeside the stalled\r\n.\r\n") &&
               read_until(c.fd, &got, line_of("250 ")) && put(c.fd, "QUIT\r\n") &&
               read_until(c.fd, &got, line_of("221 "));
    };
    zavtest::hostile_round("SmtpCramMd5 StalledExchange", kHostile, tally, stall, login_and_mail,
                           std::chrono::duration_cast<std::chrono::milliseconds>(kServed),
                           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(2 * kLoginSecs) +
                                                                                 3 * kSlack));
    EXPECT_NE(got.find("\r\n535 auth failure\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\n235 Go Ahead\r\n"), std::string::npos) << got;
    // The mail reaches the centre.
    EXPECT_TRUE(wait_for([&] { return zavtest::TmpDir::read(dir.file("sink.record")).find(kDest) != std::string::npos; },
                         60s))
        << zavtest::TmpDir::read(dir.file("sink.record")) << zavd.log();
    zavtest::stop_room_zavd(zavd);
}

// HTTP clients that pipeline requests and never read the answers: once a
// client's socket takes no more (zavd's send buffer grows to a few MB, so
// it takes tens of thousands of answers), the instance answering it gives
// up at once instead of waiting the whole write time-out (30 s).  More such
// clients than the connector has instances are all closed well within that
// time, and a good client is served after them.
TEST(RoomRoadHttp, ClientsThatPipelineAndNeverReadAreClosed) {
    constexpr int kFew = 2;  // instances: each client costs zavd some CPU
    zavtest::TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    const int port = zavtest::free_tcp_port();
    ASSERT_TRUE(zavtest::start_room_zavd(zavd, dir.file("users.txt"), port, "PROTOCOL=HTTP\n", kFew, 600, kUser,
                                         kPassword))
        << zavd.output() << zavd.log();
    constexpr int kPipeliners = kFew + 1;
    const std::string request = "GET /nothing HTTP/1.1\r\nHost: gw\r\n\r\n";
    std::atomic<int> closed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kPipeliners; i++)
        clients.emplace_back([&] {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            Fd c(fd);
            const int small = 4096;  // the client's window closes soon
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            size_t at = 0;  // into the request being sent
            while (!stop) {
                const ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
                if (n > 0) {
                    at = (at + static_cast<size_t>(n)) % request.size();
                    continue;
                }
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
                pollfd p{fd, POLLOUT | POLLRDHUP, 0};
                if (poll(&p, 1, 20) == 1 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0) break;
            }
            if (!stop) closed++;
        });
    const auto start = Clock::now();
    const bool all = wait_for([&] { return closed >= kPipeliners; }, 20s);
    const auto took = Clock::now() - start;
    stop = true;
    for (auto &t : clients) t.join();
    std::printf("%d of %d clients that never read closed after %lld ms\n", closed.load(), kPipeliners,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_TRUE(all) << "instances held for the write time-out by clients that never read";
    const auto login = Clock::now();
    EXPECT_TRUE(http_login(port));
    EXPECT_LT(Clock::now() - login, kServed);
    zavtest::stop_room_zavd(zavd);
}

// An HTTP client without an authorised user that sends the start of its
// next request with the last one: after the answer the connection goes
// back to the room with what the instance had read of it, and the request
// is served whole once its rest comes.  Clients that never finish such a
// request wait in the room, not on an instance.
TEST(RoomRoadHttp, APipelinedRequestCutShortWaitsInTheRoom) {
    zavtest::TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    const int port = zavtest::free_tcp_port();
    ASSERT_TRUE(zavtest::start_room_zavd(zavd, dir.file("users.txt"), port, "PROTOCOL=HTTP\n", kInstances, 600,
                                         kUser, kPassword))
        << zavd.output() << zavd.log();
    const std::string first = "GET /nothing HTTP/1.1\r\nHost: gw\r\n\r\n";
    const std::string next = std::string("GET /bin/send?USERNAME=") + kUser + "&PASSWORD=" + kPassword +
                             "&DESTADDR=4917000001&MESSAGE=cut HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n";
    auto whole_head = [](const std::string &got) { return got.find("\r\n\r\n") != std::string::npos; };
    {
        // Nothing of the second request is lost on the way through the room.
        Fd c(dial(port));
        std::string got;
        ASSERT_TRUE(put(c.fd, first + next.substr(0, 40)));
        ASSERT_TRUE(read_until(c.fd, &got, whole_head));
        EXPECT_EQ(got.rfind("HTTP/1.1 404", 0), 0u) << got;
        std::this_thread::sleep_for(300ms);  // the rest comes later
        got.clear();
        ASSERT_TRUE(put(c.fd, next.substr(40)));
        ASSERT_TRUE(read_until(c.fd, &got, whole_head));
        EXPECT_EQ(got.rfind("HTTP/1.1 ", 0), 0u) << got;
        EXPECT_NE(got.rfind("HTTP/1.1 4", 0), 0u) << got;
    }
    // More clients than instances that never finish their second request.
    std::vector<std::unique_ptr<Fd>> cut;
    for (int i = 0; i < kInstances + 2; i++) {
        cut.push_back(std::make_unique<Fd>(dial(port)));
        std::string got;
        ASSERT_TRUE(put(cut.back()->fd, first + "GET /nothing HTTP/1.1\r\nX-Slow: "));
        ASSERT_TRUE(read_until(cut.back()->fd, &got, whole_head))
            << "client " << i << " not served: the instances wait for requests cut short";
    }
    for (int round = 0; round < 3; round++)
        for (auto &c : cut) ASSERT_TRUE(put(c->fd, "x"));
    const auto start = Clock::now();
    EXPECT_TRUE(http_login(port));
    EXPECT_LT(Clock::now() - start, kServed) << "a good client waited behind requests cut short";
    zavtest::stop_room_zavd(zavd);
}

// A chunked body that comes in pieces is framed in the room: the request
// reaches an instance whole and is served, and with one instance a
// second client is served meanwhile.
TEST(RoomRoadHttp, AChunkedBodyIsWaitedForInTheRoom) {
    zavtest::TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    const int port = zavtest::free_tcp_port();
    ASSERT_TRUE(zavtest::start_room_zavd(zavd, dir.file("users.txt"), port, "PROTOCOL=HTTP\n", 1, 600, kUser,
                                         kPassword))
        << zavd.output() << zavd.log();
    const std::string body = std::string("USERNAME=") + kUser + "&PASSWORD=" + kPassword +
                             "&DESTADDR=4917000001&MESSAGE=chunked";
    char size[16];
    snprintf(size, sizeof size, "%zX\r\n", body.size());
    const std::string request = "POST /bin/send HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                std::string(size) + body + "\r\n0\r\n\r\n";
    auto whole_head = [](const std::string &got) { return got.find("\r\n\r\n") != std::string::npos; };
    Fd c(dial(port));
    const size_t cut = request.find("USERNAME") + 10;
    ASSERT_TRUE(put(c.fd, request.substr(0, cut)));
    // The instance is free for another client while the body is missing.
    const auto start = Clock::now();
    EXPECT_TRUE(http_login(port));
    EXPECT_LT(Clock::now() - start, kServed) << "the chunked request held the only instance";
    std::string got;
    ASSERT_TRUE(put(c.fd, request.substr(cut)));
    ASSERT_TRUE(read_until(c.fd, &got, whole_head));
    EXPECT_EQ(got.rfind("HTTP/1.1 ", 0), 0u) << got;
    EXPECT_NE(got.rfind("HTTP/1.1 4", 0), 0u) << "the body did not come through whole: " << got;
    zavtest::stop_room_zavd(zavd);
}

// Application servers that pool their connections (Python's http.client
// here, one kept-alive connection each), as many as the connector has
// instances, each logged in on its connection: a ninth client is served at
// once, as the pooled connections wait for their next requests in the room,
// and a request without credentials on each pooled connection is still
// served as the user who logged in on it.
TEST(RoomRoadHttp, PooledConnectionsOfLoggedInClientsHoldNoInstance) {
    zavtest::TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    const int port = zavtest::free_tcp_port();
    ASSERT_TRUE(zavtest::start_room_zavd(zavd, dir.file("users.txt"), port, "PROTOCOL=HTTP\n", kInstances, 600,
                                         kUser, kPassword))
        << zavd.output() << zavd.log();
    const std::string script = dir.file("pool.py");
    std::ofstream(script) << R"(import http.client, sys, time
port, user, password, pooled = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
send = "/bin/send?DESTADDR=4917000001&MESSAGE="
def ask(c, target):
    c.request("GET", target)
    r = c.getresponse()
    r.read()
    return r.status
pool = [http.client.HTTPConnection("127.0.0.1", port, timeout=30) for _ in range(pooled)]
for i, c in enumerate(pool):
    print("login", i, ask(c, send + "pooled%d&USERNAME=%s&PASSWORD=%s" % (i, user, password)))
ends = [c.sock.getsockname() for c in pool]
start = time.monotonic()
other = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
print("other", ask(other, send + "other&USERNAME=%s&PASSWORD=%s" % (user, password)))
print("ms", int((time.monotonic() - start) * 1000), file=sys.stderr)
for i, c in enumerate(pool):
    print("carried", i, ask(c, send + "carried%d" % i), c.sock is not None and c.sock.getsockname() == ends[i])
)";
    FILE *p = popen(("python3 " + script + " " + std::to_string(port) + " " + kUser + " " + kPassword + " " +
                     std::to_string(kInstances) + " 2>&1")
                        .c_str(),
                    "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    std::string want;
    for (int i = 0; i < kInstances; i++) want += "login " + std::to_string(i) + " 200\n";
    want += "other 200\n";
    const size_t ms = out.find("ms ");
    ASSERT_NE(ms, std::string::npos) << out;
    const long took = std::stol(out.substr(ms + 3));
    out.erase(ms, out.find('\n', ms) + 1 - ms);
    for (int i = 0; i < kInstances; i++) want += "carried " + std::to_string(i) + " 200 True\n";
    EXPECT_EQ(out, want);
    std::printf("a client beside %d pooled logged-in connections served in %ld ms\n", kInstances, took);
    EXPECT_LT(std::chrono::milliseconds(took), kServed) << "the pooled connections held the instances";
    zavtest::stop_room_zavd(zavd);
}

// How many clients log in with a wrong password at once: a thousand, but
// under the sanitizers, where each session costs zavd tens of times what
// it costs a release build (its threads' stacks are tracked), three for
// each instance, which two busy cores serve in well under the bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kWrongAtOnce = 24;
#else
constexpr int kWrongAtOnce = 1000;
#endif

// Clients that log in with a wrong password all at once, each refusal
// ending its session (SMPP, UCP, CIMD2, OIS), on a connector whose silent
// connections wait while the others connect: an instance is free again as
// soon as its refusal is written, so a right log-in that comes behind them
// all is served within a second, and every wrong one is refused and ended.
TEST(RoomRoadRefusals, WrongPasswordsAtOnceKeepNoLogInWaiting) {
    constexpr auto kServedBehind = 1s;
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 2 * kWrongAtOnce + 200 && rl.rlim_max > rl.rlim_cur) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < 2 * kWrongAtOnce + 200) GTEST_SKIP() << "too few descriptors: " << rl.rlim_cur;
    for (const Family &f : families()) {
        const Hostile *wrong = nullptr;
        for (const Hostile &h : f.kinds)
            if (std::string(h.name) == "WrongPassword" && h.ends) wrong = &h;
        if (wrong == nullptr) continue;
        SCOPED_TRACE(f.name);
        zavtest::TmpDir dir;
        zavtest::ZavdProcess zavd(dir.path());
        const int port = zavtest::free_tcp_port();
        ASSERT_TRUE(zavtest::start_room_zavd(zavd, dir.file("users.txt"), port, f.config, kInstances, 600, kUser,
                                             kPassword))
            << zavd.output() << zavd.log();
        // Connected one after the other (a burst would overflow the
        // listening socket's queue), then all refused at once.
        std::vector<std::unique_ptr<Fd>> clients;
        for (int i = 0; i < kWrongAtOnce; i++) {
            clients.push_back(std::make_unique<Fd>(dial(port, false)));
            ASSERT_GE(clients.back()->fd, 0);
            pollfd p{clients.back()->fd, POLLOUT, 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1) << "connection " << i << " was not taken in";
        }
        for (auto &c : clients) ASSERT_TRUE(put(c->fd, wrong->bytes));
        const auto start = Clock::now();
        const bool ok = f.login(port);
        const auto took = Clock::now() - start;
        std::printf("%s: a right log-in behind %d wrong ones at once took %lld ms\n", f.name, kWrongAtOnce,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_TRUE(ok);
        EXPECT_LT(took, kServedBehind) << "instances held by sessions whose log-in was refused";
        int refused = 0, ended = 0;
        for (auto &c : clients) {
            std::string got;
            int verdict = 0;
            if (read_until(c->fd, &got, [&](const std::string &s) { return (verdict = wrong->answer(s)) != 0; }) &&
                verdict == 1)
                refused++;
            if (closed_within(c->fd, kLoginBound)) ended++;
        }
        EXPECT_EQ(refused, kWrongAtOnce);
        EXPECT_EQ(ended, kWrongAtOnce);
        zavtest::stop_room_zavd(zavd);
    }
}

// One connection that guesses passwords with AUTH PLAIN, every guess
// refused and the connection back in the room after each, as fast as the
// answers come and at a person's pace.  The log-in deadline runs from the
// connection's first request (here its accept) and the room's bound counts
// every request before the log-in, refused log-ins included, across every
// return: zavd ends the connection by its deadline at the latest, after at
// most 64 requests (its EHLO among them).  A right log-in is served after.
TEST(RoomRoadSmtp, OneConnectionGuessingPasswordsIsEndedAtItsDeadline) {
    constexpr int kBound = 64;
    zavtest::TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    const int port = zavtest::free_tcp_port();
    ASSERT_TRUE(zavtest::start_room_zavd(zavd, dir.file("users.txt"), port, "PROTOCOL=SMTP\nXAUTH=PLAIN\n",
                                         kInstances, kLoginSecs, kUser, kPassword))
        << zavd.output() << zavd.log();
    const std::string guess = smtp_auth_plain(kStranger, "wrong");
    auto refusals = [](const std::string &got) {
        size_t n = 0;
        for (size_t at = got.find("\r\n535 auth failure\r\n"); at != std::string::npos;
             at = got.find("\r\n535 auth failure\r\n", at + 1))
            n++;
        return n;
    };
    const auto deadline = std::chrono::seconds(kLoginSecs) + kSlack;
    const struct {
        const char *name;
        std::chrono::milliseconds pace;  // between an answer and the next guess
    } kinds[] = {{"AsFastAsAnswered", 0ms}, {"Paced", 100ms}};
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        Fd c(dial(port));
        const auto start = Clock::now();
        std::string got;
        auto has = [](const char *what) {
            return [what](const std::string &s) { return s.find(what) != std::string::npos; };
        };
        ASSERT_TRUE(read_until(c.fd, &got, has("\r\n")));
        ASSERT_TRUE(put(c.fd, "EHLO guesser.test\r\n"));
        ASSERT_TRUE(read_until(c.fd, &got, has("\r\n250 AUTH PLAIN\r\n")));
        size_t refused = 0;
        bool closed = false;
        while (!closed && Clock::now() - start < deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - (Clock::now() - start));
            closed = !put(c.fd, guess) ||
                     !read_until(c.fd, &got, [&](const std::string &s) { return refusals(s) > refused; }, left);
            refused = refusals(got);
            if (!closed && k.pace.count() > 0) std::this_thread::sleep_for(k.pace);
        }
        const auto took = Clock::now() - start;
        const bool ended = closed_within(c.fd, 1s);
        std::printf("%s: %zu wrong AUTH answered on one connection, ended after %lld ms\n", k.name, refused,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_TRUE(ended && took < deadline) << "a connection guessing passwords outlived its log-in deadline";
        EXPECT_LE(1 + refused, static_cast<size_t>(kBound)) << "more requests before the log-in than the bound";
    }
    EXPECT_TRUE(smtp_auth_login(port));
    zavtest::stop_room_zavd(zavd);
}

// Wrong Basic log-ins on one kept-alive HTTP connection, on each path that
// logs a client in: the refusal ends the connection after its answer, as
// /bin/send's does, so a connection cannot guess passwords without end; a
// second guess on it is never answered.
TEST(RoomRoadHttp, ARefusedLogInEndsItsKeptAliveConnection) {
    zavtest::TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    const int port = zavtest::free_tcp_port();
    ASSERT_TRUE(zavtest::start_room_zavd(zavd, dir.file("users.txt"), port, "PROTOCOL=HTTP\nXAUTH=basic\n",
                                         kInstances, 600, kUser, kPassword))
        << zavd.output() << zavd.log();
    auto basic_of = [](const std::string &user, const std::string &password) {
        const std::string credentials = user + ":" + password;
        vbuf_owner b64;
        xsto64(credentials.data(), static_cast<int>(credentials.size()), &b64);
        std::string basic = vbuf_tostring(&b64);
        while (!basic.empty() && (basic.back() == '\n' || basic.back() == '\r')) basic.pop_back();
        return basic;
    };
    const std::string basic = basic_of(kStranger, "wrong");
    const std::string notification = "<soapenv:Envelope/>";
    const struct {
        const char *path;
        std::string request;
    } kinds[] = {
        {"/admin/info", "GET /admin/info HTTP/1.1\r\nHost: gw\r\nAuthorization: Basic " + basic + "\r\n\r\n"},
        {"/hlrlookup", "GET /hlrlookup?MSISDN=4917000001 HTTP/1.1\r\nHost: gw\r\nAuthorization: Basic " + basic +
                           "\r\n\r\n"},
        {"/parlayx", "POST /parlayx HTTP/1.1\r\nHost: gw\r\nAuthorization: Basic " + basic +
                         "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(notification.size()) +
                         "\r\n\r\n" + notification},
    };
    auto answers = [](const std::string &got) {
        size_t n = 0;
        for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) n++;
        return n;
    };
    auto whole_head = [](const std::string &s) { return s.find("\r\n\r\n") != std::string::npos; };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.path);
        Fd c(dial(port));
        std::string got;
        ASSERT_TRUE(put(c.fd, k.request));
        ASSERT_TRUE(read_until(c.fd, &got, whole_head));
        EXPECT_EQ(got.rfind("HTTP/1.1 401", 0), 0u) << got;
        EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
        // The next guess on the same connection.
        put(c.fd, k.request);
        read_until(c.fd, &got, [](const std::string &) { return false; }, kLoginBound);
        EXPECT_EQ(answers(got), 1u) << "the connection went on after a refused log-in: " << got;
    }
    Fd right(dial(port));
    std::string got;
    ASSERT_TRUE(put(right.fd, "GET /admin/info HTTP/1.1\r\nHost: gw\r\nAuthorization: Basic " +
                                  basic_of(kUser, kPassword) + "\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(read_until(right.fd, &got, whole_head));
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    zavtest::stop_room_zavd(zavd);
}

// The state of zavd's end of the connection from client_port to port in
// the kernel's table ("01" established; "" when it is gone).
std::string server_end(int port, int client_port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char local[8], remote[8];
    snprintf(local, sizeof local, ":%04X", port);
    snprintf(remote, sizeof remote, ":%04X", client_port);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, l, r, state;
        f >> slot >> l >> r >> state;
        if (l.size() > 5 && r.size() > 5 && l.substr(l.size() - 5) == local && r.substr(r.size() - 5) == remote)
            return state;
    }
    return "";
}

// A client that sends more requests before its log-in than the room
// answers, all at once, and reads nothing until zavd has closed its end
// (its receive window small, so most answers still wait in zavd's send
// buffer then): every answer up to the bound of 64 arrives, then the end
// of the connection, not a reset that drops the answers written.
TEST(RoomRoadBound, EveryAnswerBeforeTheBoundArrives) {
    constexpr int kBound = 64;
    constexpr int kSent = 100;
    const struct {
        const char *name;
        const char *config;
        std::string request;
        std::string marker;  // once in each answer
    } kinds[] = {
        {"Smpp", "PROTOCOL=SMPP\n", zavtest::smpp_frame(0x15, 7, ""), std::string("\x80\x00\x00\x15", 4)},
        {"Ucp", "PROTOCOL=UCP\n", "\x02" "01/00026/O/31/4711/0539/C4\x03", "/R/31/A/"},
        {"Cimd2", "PROTOCOL=CIMD2\n", cimd2_frame("40:003\t"), "\x02" "90:003\t"},
        {"Ois", "PROTOCOL=OIS\n", ois_frame(3, 5, ""), std::string("\x01\x05", 2)},
        {"Zrp", "PROTOCOL=ZRP\n", "\x02" "013\n\x03", "\x02" "113\n"},
        {"SmtpAuth", "PROTOCOL=SMTP\nXAUTH=PLAIN\n", "EHLO chatty.test\r\n", "\r\n250 AUTH PLAIN\r\n"},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        zavtest::TmpDir dir;
        zavtest::ZavdProcess zavd(dir.path());
        const int port = zavtest::free_tcp_port();
        ASSERT_TRUE(zavtest::start_room_zavd(zavd, dir.file("users.txt"), port, k.config, kInstances, 600, kUser,
                                             kPassword))
            << zavd.output() << zavd.log();
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Fd c(fd);
        const int small = 1;  // the kernel's least
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        sockaddr_in mine{};
        socklen_t len = sizeof mine;
        getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &len);
        std::string burst;
        for (int i = 0; i < kSent; i++) burst += k.request;
        ASSERT_TRUE(put(fd, burst));
        ASSERT_TRUE(wait_for([&] { return server_end(port, ntohs(mine.sin_port)) != "01"; }, 30s))
            << "zavd kept a connection past the room's bound";
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(n, 0) << "the connection was reset, errno " << errno;
        size_t answers = 0;
        for (size_t at = got.find(k.marker); at != std::string::npos; at = got.find(k.marker, at + 1)) answers++;
        EXPECT_EQ(answers, static_cast<size_t>(kBound));
        zavtest::stop_room_zavd(zavd);
    }
}

// Whether got holds a whole HTTP answer: its head and its body (chunked or
// of a Content-Length).
bool whole_answer(const std::string &got) {
    const size_t head = got.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    const size_t length = got.find("Content-Length: ");
    if (length != std::string::npos && length < head)
        return got.size() >= head + 4 + std::stoul(got.substr(length + 16));
    return got.find("\r\n0\r\n\r\n", head) != std::string::npos;
}

// As many logged-in clients as the connector has instances, each sending
// its next request on its kept-alive connection as soon as the last is
// answered (so none falls idle): a ninth client is served while they go
// on, their connections still open and their log-ins carried (a request
// without credentials is answered 200 only for a logged-in connection).
TEST(RoomRoadHttp, KeptAliveConnectionsInUseLeaveANinthClientServed) {
    zavtest::TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    const int port = zavtest::free_tcp_port();
    ASSERT_TRUE(zavtest::start_room_zavd(zavd, dir.file("users.txt"), port, "PROTOCOL=HTTP\n", kInstances, 600,
                                         kUser, kPassword))
        << zavd.output() << zavd.log();
    const std::string send = "GET /bin/send?DESTADDR=4917000001&MESSAGE=";
    const std::string credentials = std::string("&USERNAME=") + kUser + "&PASSWORD=" + kPassword;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, wrong{0};
    std::vector<std::thread> busy;
    for (int i = 0; i < kInstances; i++)
        busy.emplace_back([&, i] {
            Fd c(dial(port));
            for (int n = 0; !stop; n++) {
                std::string got;
                const std::string target = send + "busy" + std::to_string(i) + "-" + std::to_string(n) +
                                           (n == 0 ? credentials : "");
                if (!put(c.fd, target + " HTTP/1.1\r\nHost: gw\r\n\r\n") || !read_until(c.fd, &got, whole_answer) ||
                    got.rfind("HTTP/1.1 200", 0) != 0) {
                    wrong++;
                    return;
                }
                answered++;
            }
        });
    ASSERT_TRUE(wait_for([&] { return answered >= 4 * kInstances || wrong > 0; }, kLoginBound));
    std::string got;
    const auto start = Clock::now();
    {
        Fd ninth(dial(port));
        EXPECT_TRUE(put(ninth.fd, send + "ninth" + credentials + " HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n") &&
                    read_until(ninth.fd, &got, whole_answer))
            << "the ninth client was not served beside the busy connections";
    }
    const long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    // The busy connections went on meanwhile and go on after it.
    const int after = answered;
    EXPECT_TRUE(wait_for([&] { return answered >= after + kInstances || wrong > 0; }, kLoginBound));
    stop = true;
    for (auto &t : busy) t.join();
    EXPECT_EQ(wrong.load(), 0) << "a busy connection was closed or not served as its user";
    std::printf("a client beside %d busy kept-alive connections served in %ld ms (%d requests on them)\n", kInstances,
                took, answered.load());
    zavtest::stop_room_zavd(zavd);
}

INSTANTIATE_TEST_SUITE_P(Protocols, RoomRoad, ::testing::ValuesIn(families()),
                         [](const ::testing::TestParamInfo<Family> &p) { return std::string(p.param.name); });

}  // namespace
