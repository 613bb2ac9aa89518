// Both PDU log tools on logs written by zavd itself: a road with a refused
// bind and a client's session long enough to span rotated log files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/smppclient.h"
#include "support/program_symbols.h"
#include "support/smppgateway.h"
#include "tools/lfa.h"
#include "tools/pduextract.h"
#include "tools/pdutool_run.h"

namespace {

bool exists(const std::string &path) { return std::ifstream(path).good(); }

class PduToolsRoad : public ::testing::Test {
protected:
    static constexpr int kMessages = 60;

    // One road for both tools' tests.
    static void SetUpTestSuite() {
        // Small rotation of the incoming connector's PDU log, so that the
        // client's session is spread over several files.
        gw_ = new zavtest::SmppGateway("", "PDULOG=1\n", "PDULOG=1\nROTATELOGS=6k:9\n");
        ASSERT_TRUE(gw_->start()) << gw_->zavd().output() << gw_->zavd().log();
        {
            zavtest::SmppClient stranger;
            ASSERT_TRUE(stranger.connect(gw_->port()));
            EXPECT_NE(stranger.bind("mallory", "guess"), 0u);
            stranger.close();
        }
        zavtest::SmppClient client;
        ASSERT_TRUE(client.connect(gw_->port()));
        ASSERT_EQ(client.bind(gw_->user, gw_->password), 0u);
        client.set_window(5);
        for (int i = 0; i < kMessages; i++) {
            zavtest::SmppMessage m;
            m.text = "message " + std::to_string(i);
            ASSERT_EQ(client.submit(m).size(), 1u);
        }
        ASSERT_TRUE(client.wait_answered(30000));
        ASSERT_TRUE(client.wait_receipts(kMessages, 30000)) << gw_->error_lines();
        EXPECT_TRUE(client.unbind());
        ASSERT_EQ(gw_->zavd().stop(), 0);
        log_ = gw_->zavd().dir() + "/log";
        ready_ = true;
    }
    static void TearDownTestSuite() {
        delete gw_;
        gw_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ready_) << "the road did not run"; }

    static inline zavtest::SmppGateway *gw_ = nullptr;
    static inline std::string log_;
    static inline bool ready_ = false;
};

TEST_F(PduToolsRoad, ZavpduExtractsTheClientsSessionAcrossRotations) {
    ASSERT_TRUE(exists(log_ + "/pdu.smppin.1")) << "the log did not rotate";
    const auto r = pdutool::run(zavpdu_main, gw_->zavd().dir(), {"zavpdu", "-c", "alice", "smppin"});
    const auto lines = r.lines();
    ASSERT_GE(lines.size(), 4u) << r.out << r.err;
    EXPECT_NE(lines.front().find("Incoming connection from 127.0.0.1:"), std::string::npos) << lines.front();
    EXPECT_NE(lines[1].find("(BIND_TRANSCEIVER) "), std::string::npos);
    EXPECT_NE(lines[1].find(" SYSTEMID:alice"), std::string::npos);
    EXPECT_NE(lines.back().find("Disconnected from 127.0.0.1"), std::string::npos) << lines.back();
    auto count = [&](const std::string &what) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(what) != std::string::npos; });
    };
    EXPECT_EQ(count("(SUBMIT_SM) "), kMessages);
    EXPECT_EQ(count("(SUBMIT_SM_RESP) "), kMessages);
    EXPECT_EQ(count("(DELIVER_SM) "), kMessages);
    EXPECT_EQ(count("mallory"), 0);
    EXPECT_EQ(count("Incoming connection"), 1);
    // Oldest file first: the time stamps never go back.
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end(),
                               [](const std::string &a, const std::string &b) { return a.substr(0, 26) < b.substr(0, 26); }));
}

TEST_F(PduToolsRoad, ZavlfaRoundTripsMatchAnIndependentComputation) {
    // The files of the incoming connector, oldest first, for the check.
    std::string files;
    for (int n = 9; n >= 1; n--)
        if (exists(log_ + "/pdu.smppin." + std::to_string(n))) files += " " + log_ + "/pdu.smppin." + std::to_string(n);
    if (exists(log_ + "/pdu.smppin")) files += " " + log_ + "/pdu.smppin";
    const std::string check = zavtest::command_output("python3 " ZAV_TEST_DATADIR "/lfa_check.py" + files);
    const auto r = pdutool::run(zavlfa_main, gw_->zavd().dir(), {"zavlfa", "-c", "smppin"});
    for (const std::string direction : {"incoming", "outgoing"}) {
        SCOPED_TRACE(direction);
        std::smatch m;
        const std::regex ours("Total " + direction +
                              " roundtrips on connector smppin: ([0-9]+), slow [0-9.]+ really slow [0-9.]+ left "
                              "([0-9]+) mean ([0-9]+) right ([0-9]+)");
        ASSERT_TRUE(std::regex_search(r.out, m, ours)) << r.out;
        std::smatch c;
        ASSERT_TRUE(std::regex_search(check, c, std::regex(direction + " ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+)"))) << check;
        EXPECT_EQ(m[1], c[1]);
        for (int i = 2; i <= 4; i++) EXPECT_NEAR(std::stol(m[i]), std::stol(c[i]), 1) << m[0] << " | " << c[0];
    }
    // Incoming: the two binds, every submission and the unbind.  Outgoing:
    // the receipts' answers, less any the reader logged before the writer
    // logged its receipt (left out by both).
    EXPECT_NE(check.find("incoming " + std::to_string(kMessages + 3) + " "), std::string::npos) << check;
    std::smatch out;
    ASSERT_TRUE(std::regex_search(check, out, std::regex("outgoing ([0-9]+) "))) << check;
    EXPECT_GT(std::stoi(out[1]), kMessages / 2);
    EXPECT_LE(std::stoi(out[1]), kMessages);
}

}  // namespace
