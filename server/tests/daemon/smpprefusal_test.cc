// A refused bind through the running gateway: whatever the reason (wrong
// password, unknown or empty system_id, a user locked after failed logins,
// a user over its MAXSESSIONS), the client gets its bind_resp with status
// 14 on the wire and only then sees the connection close, so it can tell
// "invalid password" from a broken link.  Both with the tests' own client
// and with Net::SMPP (tests/data/smpp_client.pl), an implementation
// independent of ours.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/perlpeer.h"
#include "support/smppclient.h"
#include "support/smppgateway.h"
#include "support/tmpdir.h"

namespace {

using namespace std::chrono_literals;
using zavtest::SmppClient;

constexpr uint32_t kInvalidPassword = 0x0E;

// A user that may hold one session, and one that gets locked by failed
// logins before its case.
const char kUsers[] =
    "alice secret1\n"
    "solo solo-pw MAXSESSIONS=1\n"
    "locky locky-pw\n";

struct Refusal {
    const char *what;
    std::string user, password;
};

const Refusal kRefusals[] = {
    {"wrong password", "alice", "not-it"},
    {"unknown system_id", "mallory", "secret1"},
    {"empty system_id", "", ""},
    {"locked user", "locky", "locky-pw"},
    {"over MAXSESSIONS", "solo", "solo-pw"},
};

// The incoming connector runs its sessions on reader and writer threads, or
// on the per-session state machine (CSM).
class SmppRefusal : public ::testing::TestWithParam<const char *> {
protected:
    SmppRefusal() : gw_("", "", GetParam()) {}

    void SetUp() override {
        gw_.zavd().write_file("users.txt", kUsers);
        ASSERT_TRUE(gw_.start()) << gw_.zavd().output() << gw_.zavd().log();
        // solo's one session, held through every case.
        ASSERT_TRUE(holder_.connect(gw_.port()));
        ASSERT_EQ(holder_.bind("solo", "solo-pw"), 0u) << gw_.zavd().log();
        // Three failed logins lock locky (for a minute, longer than the test).
        for (int i = 0; i < 3; ++i) {
            SmppClient c;
            ASSERT_TRUE(c.connect(gw_.port()));
            ASSERT_EQ(c.bind("locky", "wrong"), kInvalidPassword);
        }
    }

    zavtest::SmppGateway gw_;
    zavtest::TmpDir dir_;
    SmppClient holder_;
};

TEST_P(SmppRefusal, OurClientGetsStatus14AndThenTheClose) {
    for (const Refusal &r : kRefusals) {
        SCOPED_TRACE(r.what);
        SmppClient c;
        ASSERT_TRUE(c.connect(gw_.port()));
        EXPECT_EQ(c.bind(r.user, r.password), kInvalidPassword) << c.end_reason();
        EXPECT_TRUE(c.wait_closed(10000));
        EXPECT_EQ(c.end_reason(), "closed by the peer");
    }
    // The held session was never disturbed by the refusals of its user.
    EXPECT_TRUE(holder_.connected());
    EXPECT_EQ(gw_.error_lines(), "");
}

TEST_P(SmppRefusal, NetSmppGetsStatus14AndThenTheClose) {
    int n = 0;
    for (const Refusal &r : kRefusals) {
        SCOPED_TRACE(r.what);
        const std::string name = "client" + std::to_string(n++);
        const std::string rec = dir_.file(name + ".rec");
        zavtest::PerlPeer client("smpp_client.pl",
                                 {"--port", std::to_string(gw_.port()), "--user", r.user, "--password", r.password,
                                  "--submits", dir_.write(name + ".submits", ""), "--record", rec, "--timeout", "30"},
                                 dir_.file(name + ".out"));
        ASSERT_TRUE(client.start());
        EXPECT_EQ(client.wait(40s), 1) << client.output();
        const auto all = zavtest::read_peer_records(rec);
        std::vector<std::string> kinds;
        for (const auto &x : all) kinds.push_back(x.at("kind"));
        // The answer, then the close, and nothing in between.
        EXPECT_EQ(kinds, (std::vector<std::string>{"bind", "closed", "done"})) << client.output();
        if (!all.empty() && all[0].at("kind") == "bind") {
            EXPECT_EQ(zavtest::peer_field(all[0], "status"), "14");
        }
    }
    EXPECT_TRUE(holder_.connected());
    EXPECT_EQ(gw_.error_lines(), "");
}

INSTANTIATE_TEST_SUITE_P(Sessions, SmppRefusal, ::testing::Values("", "CSM=1\n"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                             return std::string(*p.param != 0 ? "StateMachine" : "Threads");
                         });

}  // namespace
