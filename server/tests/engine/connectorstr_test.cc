// Display names of states and directions, and the debug dump.
#include "engine/connectorstr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/log.h"
#include "support/logdir.h"

namespace {

TEST(ConnectorStr, StatesAndDirections) {
    const char *states[] = {"", "CONN", "IDLE", "ERROR", "DEAD", "", "", "", "BOUND"};
    for (int i = 0; i < 9; i++) EXPECT_STREQ(connector_getstatestr(i), states[i]) << i;
    EXPECT_STREQ(connector_getstatestr(9), "");
    EXPECT_STREQ(connector_getstatestr(-1), "");
    EXPECT_STREQ(connector_gettypestr(1), "IN");
    EXPECT_STREQ(connector_gettypestr(2), "OUT");
    EXPECT_STREQ(connector_gettypestr(0), "UNK");
    EXPECT_STREQ(connector_gettypestr(3), "UNK");
}

TEST(ConnectorStr, DumpOnlyAboveInfo) {
    zavtest::LogDir logs;
    const unsigned char pdu[] = {0x00, 0x1F, 0xAB};
    xpdudump("submit", pdu, 3);  // INFO: nothing
    xloglevel = XLOG_DEBUG;
    xpdudump("submit", pdu, 3);
    xpdudump(nullptr, pdu, 1);
    xpdudump("empty", pdu, 0);
    xloglevel = XLOG_INFO;
    std::vector<std::string> lines;
    for (const auto &l : logs.lines("debug")) lines.push_back(zavtest::LogDir::mask(l));
    std::vector<std::string> want = {"T |TID| DEBUG    xpdudump: submit 00 1F AB ",
                                     "T |TID| DEBUG    xpdudump: 00 "};
    EXPECT_EQ(lines, want);
}

// A refresh sets the levels while session threads dump what they read
// and write: every dump reads the level the refresh stores, atomically,
// and once the refresh is over the dumps follow its last level.
TEST(ConnectorStrConcurrency, DumpsWhileARefreshSetsTheLevels) {
    zavtest::LogDir logs;
    const unsigned char pdu[] = {0x40, 0x24, 0x5F};  // "@$_"
    std::atomic<bool> done{false};
    std::thread session([&] {
        while (!done) xpdudump("busy", pdu, 3);
    });
    for (int i = 0; i < 2000; i++) log_setlevels2(0, 0, 0, i % 2 == 0 ? XLOG_DEBUG : XLOG_INFO, -1, -1, -1);
    done = true;
    session.join();
    log_setlevels2(0, 0, 0, XLOG_DEBUG, -1, -1, -1);
    xpdudump("last", pdu, 3);
    log_setlevels2(0, 0, 0, XLOG_INFO, -1, -1, -1);
    xpdudump("after", pdu, 3);
    const auto lines = logs.lines("debug");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("xpdudump: last 40 24 5F "), std::string::npos) << lines.back();
}

}  // namespace
