// The end of an SMPP session by unbind, on the wire: once zavd has answered
// a client's unbind it writes nothing more on that session (its waiting
// receipts stay queued for the client's next bind), and once zavd's own
// outgoing connector has sent its unbind it writes no further request on
// that session.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/smppclient.h"
#include "support/smppgateway.h"
#include "support/net_pair.h"
#include "support/smppraw.h"
#include "support/zavdproc.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zavtest::smpp_cstr;

constexpr uint32_t kBindTx = 0x02, kBindTrx = 0x09, kSubmit = 0x04, kDeliver = 0x05, kUnbind = 0x06, kResp = 0x80000000;

std::string bind_body(const std::string &user, const std::string &password) {
    return smpp_cstr(user) + smpp_cstr(password) + smpp_cstr("") + std::string("\x34\x01\x01", 3) + smpp_cstr("");
}

std::string submit_body(const std::string &dest, const std::string &text) {
    std::string b = smpp_cstr("") + std::string("\x01\x01", 2) + smpp_cstr("4790000000") + std::string("\x01\x01", 2) +
                    smpp_cstr(dest);
    b += std::string("\x00\x00\x00", 3) + smpp_cstr("") + smpp_cstr("");
    b += '\x01';  // registered_delivery
    b += std::string("\x00\x00\x00", 3);
    b += static_cast<char>(text.size());
    return b + text;
}

// Connects and binds with that command; false unless the bind is accepted.
bool bind_raw(zavtest::SmppRawClient *c, int port, uint32_t cmd, const std::string &user, const std::string &password) {
    if (!c->connect(port) || !c->send(cmd, 1, bind_body(user, password))) return false;
    auto r = c->read_cmd(kResp | cmd);
    return r != nullptr && r->status == 0;
}

bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
        if (done()) return true;
    return done();
}

// A binds, unbinds and reads its unbind_resp; at once another session of
// the same user (bound as transmitter, so no receipt can go to it) submits
// a message whose receipt comes back within moments, while A's session is
// still open.  The receipt waits for the user's next bind: A's session
// writes nothing after its unbind_resp.  In the end every receipt reaches
// the user, once each.
class SmppUnbind : public ::testing::TestWithParam<const char *> {};

TEST_P(SmppUnbind, NothingIsWrittenAfterTheAnswerToTheClientsUnbind) {
    constexpr int kRounds = 8;
    zavtest::SmppGateway gw("", "", std::string("RETRYTIME=1\n") + GetParam());
    ASSERT_TRUE(gw.start()) << gw.zavd().output() << gw.zavd().log();
    zavtest::SmppRawClient tx;
    ASSERT_TRUE(bind_raw(&tx, gw.port(), kBindTx, gw.user, gw.password));
    std::set<std::string> given;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        zavtest::SmppRawClient c;
        ASSERT_TRUE(bind_raw(&c, gw.port(), kBindTrx, gw.user, gw.password));
        ASSERT_TRUE(c.send(kUnbind, 2, ""));
        // Up to the unbind_resp zavd may still write (receipts waiting from
        // an earlier round cross the unbind); after it, nothing.
        bool answered = false;
        for (auto p = c.read(15000); p != nullptr; p = c.read(15000)) {
            if (p->cmd == (kResp | kUnbind)) {
                answered = true;
                break;
            }
            ASSERT_EQ(p->cmd, kDeliver);
        }
        ASSERT_TRUE(answered);
        ASSERT_TRUE(tx.send(kSubmit, 10 + round, submit_body(std::string("47910000").append(std::to_string(round)),
                                                       std::string("m").append(std::to_string(round)))));
        auto r = tx.read_cmd(kResp | kSubmit);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->status, 0u);
        given.insert(r->body.substr(0, r->body.find('\0')));
        EXPECT_TRUE(c.closed_silently()) << "zavd wrote after its unbind_resp";
    }
    // Every receipt, with a client that answers everything.
    zavtest::SmppClient last;
    ASSERT_TRUE(last.connect(gw.port()));
    ASSERT_EQ(last.bind(gw.user, gw.password), 0u);
    EXPECT_TRUE(wait_for([&] {
        std::set<std::string> all;
        for (const auto &r : last.receipts()) all.insert(r.id);
        return all == given;
    }, 60s));
    last.unbind();
    EXPECT_EQ(gw.error_lines(), "");
}

// A message centre of the test's own: it accepts binds and answers every
// submit_sm, but never answers an unbind, and records each PDU it reads
// with the number of its connection.
class SilentUnbindCentre {
public:
    struct Seen {
        int conn;
        uint32_t cmd;
        std::string body;
    };
    SilentUnbindCentre() : listener_("127.0.0.1") {
        thread_ = std::thread([this] { run(); });
    }
    ~SilentUnbindCentre() {
        stop_ = true;
        thread_.join();
        for (auto &t : sessions_) t.join();
    }
    int port() const { return std::stoi(listener_.port()); }
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> l(m_);
        return seen_;
    }

private:
    void run() {
        int n = 0;
        while (!stop_) {
            pollfd p{listener_.fd(), POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            const int fd = ::accept(listener_.fd(), nullptr, nullptr);
            if (fd < 0) continue;
            sessions_.emplace_back([this, fd, conn = ++n] { serve(fd, conn); });
        }
    }
    void serve(int fd, int conn) {
        zavtest::SmppRawClient s;
        s.adopt(fd);
        int id = 0;
        while (!stop_) {
            pollfd w{fd, POLLIN, 0};
            if (poll(&w, 1, 100) != 1) continue;
            auto p = s.read();
            if (p == nullptr) break;
            {
                std::lock_guard<std::mutex> l(m_);
                seen_.push_back({conn, p->cmd, p->body});
            }
            if (p->cmd == kBindTrx || p->cmd == kBindTx) s.send(kResp | p->cmd, p->seq, smpp_cstr("mc"));
            if (p->cmd == kSubmit) s.send(kResp | kSubmit, p->seq, smpp_cstr("mc" + std::to_string(conn) + "-" + std::to_string(++id)));
            if (p->cmd == 0x15) s.send(kResp | 0x15, p->seq, "");
        }
    }
    zavtest::Listener listener_;
    std::thread thread_;
    std::vector<std::thread> sessions_;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    std::vector<Seen> seen_;
};

// zavd's outgoing connector ends an idle session with its unbind, which the
// centre leaves unanswered (its window of ten has room beside the unbind).
// A message that comes meanwhile is not written on that session, and no
// second unbind is: the message goes out on the next session, once the
// unbind has expired and the session is closed.
TEST_P(SmppUnbind, NoRequestFollowsTheConnectorsOwnUnbind) {
    SilentUnbindCentre centre;
    zavtest::TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    const int in_port = zavtest::free_tcp_port();
    zavd.write_file("routing.txt", "smppin smppout\n");
    zavd.write_file("users.txt", "alice secret1\n");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\n"
                      "CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(in_port) + "\nUSERS=" + dir.file("users.txt") + "\n>\n"
                      "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(centre.port()) + "\nUSERNAME=zav\nPASSWORD=pw\n"
                      "WINDOWSIZE=10\nIDLETIMEOUT=2\nOPSENTEXPIRES=3\nRETRYTIME=1\n" + GetParam() + ">\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    zavtest::SmppRawClient c;
    ASSERT_TRUE(bind_raw(&c, in_port, kBindTx, "alice", "secret1"));
    auto submit = [&](uint32_t seq, const std::string &text) {
        ASSERT_TRUE(c.send(kSubmit, seq, submit_body("4791000001", text)));
        auto r = c.read_cmd(kResp | kSubmit);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->status, 0u);
    };
    auto count = [&](uint32_t cmd) {
        int n = 0;
        for (const auto &p : centre.seen()) n += p.cmd == cmd ? 1 : 0;
        return n;
    };
    submit(2, "first");
    ASSERT_TRUE(wait_for([&] { return count(kUnbind) == 1; }, 30s)) << zavd.log();
    submit(3, "second");
    ASSERT_TRUE(wait_for([&] { return count(kSubmit) == 2; }, 30s)) << zavd.log();
    const auto seen = centre.seen();
    EXPECT_EQ(count(kUnbind), 1);
    int unbind_conn = 0;
    for (const auto &p : seen) {
        if (p.cmd == kUnbind) unbind_conn = p.conn;
        if (p.cmd == kSubmit && p.body.find("second") != std::string::npos) {
            EXPECT_NE(p.conn, unbind_conn) << "a submit_sm after the session's own unbind";
        }
    }
    // The stop ends the second session by one unbind too.
    EXPECT_EQ(zavd.stop(), 0);
    std::map<int, int> unbinds;
    for (const auto &p : centre.seen()) unbinds[p.conn] += p.cmd == kUnbind ? 1 : 0;
    for (const auto &[conn, n] : unbinds) EXPECT_LE(n, 1) << "unbinds on connection " << conn;
}

INSTANTIATE_TEST_SUITE_P(Sessions, SmppUnbind, ::testing::Values("", "CSM=1\n"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                             return std::string(*p.param != 0 ? "StateMachine" : "Threads");
                         });

}  // namespace
