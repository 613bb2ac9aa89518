// What an unauthenticated peer can do to the running gateway's logs: a bind
// whose system_id holds a line feed and a time stamp must not forge a line
// of its own in any log (general, connector, PDU), and 100 binds with 99 KB
// names must grow the logs by a bounded amount, not by their size.
#include <gtest/gtest.h>

#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "support/smppclient.h"
#include "support/smppgateway.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kInvalidPassword = 0x0E;

uintmax_t log_bytes(const std::string &dir) {
    uintmax_t n = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file(ec)) n += e.file_size(ec);
    return n;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The server flushes its logs once per main-loop pass: wait for what it wrote.
bool eventually(const std::function<bool()> &cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class LogSafety : public ::testing::Test {
protected:
    // The PDU log too, where the bind's fields are written.
    LogSafety() : gw_("", "", "LOGPDU=1\n") {}
    void SetUp() override { ASSERT_TRUE(gw_.start()) << gw_.zavd().output() << gw_.zavd().log(); }

    // A bind as that system_id: refused, and the session closed.
    void refused_bind(const std::string &system_id) {
        zavtest::SmppClient c;
        ASSERT_TRUE(c.connect(gw_.port()));
        EXPECT_EQ(c.bind(system_id, "pw"), kInvalidPassword);
        EXPECT_TRUE(c.wait_closed(10000));
    }

    zavtest::SmppGateway gw_;
};

TEST_F(LogSafety, ANameCannotForgeALine) {
    const std::string stamp = "2026-12-15 00:00:00.000000";
    refused_bind("x\n" + stamp + " CRITICAL zavd will shut down");
    const char *const files[] = {"general", "connector.smppin", "pdu.smppin"};
    for (const char *f : files) {
        SCOPED_TRACE(f);
        std::string text;
        // The attempt is there, on its own line and visibly escaped ...
        EXPECT_TRUE(eventually([&] {
            text = gw_.zavd().log(f);
            return text.find("x\\x0a" + stamp) != std::string::npos;
        })) << text;
        // ... and no line starts with the peer's time stamp.
        for (const std::string &line : lines_of(text)) EXPECT_NE(line.rfind(stamp, 0), 0u) << line;
    }
    // Nothing of it reached the log as a line of the server's own.
    EXPECT_EQ(gw_.zavd().log().find("\n" + stamp), std::string::npos);
}

TEST_F(LogSafety, HugeNamesCostABoundedAmountOfLog) {
    const std::string dir = gw_.zavd().dir() + "/log";
    refused_bind("warm-up");  // the files exist and carry their first lines
    ASSERT_TRUE(eventually([&] { return gw_.zavd().log("pdu.smppin").find("warm-up") != std::string::npos; }));
    const uintmax_t before = log_bytes(dir);
    constexpr int kBinds = 100;
    for (int i = 0; i < kBinds; i++) {
        char head[16];
        snprintf(head, sizeof head, "n%03d-", i);
        // As long as a bind may be: a first request of more than 4 KB is
        // refused before it is read.
        const std::string name = head + std::string(3900, static_cast<char>('a' + i % 26));
        refused_bind(name);
        if (HasFatalFailure()) return;
    }
    // The last attempt's lines are written: all before it are too.
    ASSERT_TRUE(eventually([&] {
        return gw_.zavd().log("pdu.smppin").find("n099-") != std::string::npos &&
               gw_.zavd().log("connector.smppin").find("n099-") != std::string::npos &&
               gw_.zavd().log().find("n099-") != std::string::npos;
    }));
    EXPECT_NE(gw_.zavd().log().find("...(3905 bytes)"), std::string::npos);
    const uintmax_t grown = log_bytes(dir) - before;
    printf("logs grew by %ju bytes for %d attempts\n", grown, kBinds);
    // Each attempt writes a few lines with at most 256 bytes of the name
    // each; the names themselves would be 390 KB, several times each.
    EXPECT_LT(grown, kBinds * 4096u) << grown << " bytes for " << kBinds << " attempts";
    EXPECT_GT(grown, kBinds * 256u) << "the attempts were not logged at all";
}

}  // namespace
