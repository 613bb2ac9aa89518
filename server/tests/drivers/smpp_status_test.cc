// SMPP states against message statuses, receipt stat words, and the
// UCP-to-SMPP error map with its file.
#include "drivers/smpp_status.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "store/tcdriver.h"
#include "support/engine_env.h"
#include "support/tmpdir.h"

namespace {

// Initialised during static start-up, before main, because gtest must know its environments before
// RUN_ALL_TESTS begins.
const auto *const kEnv = zavtest::add_engine_environment();

TEST(SmppStatus, MessageStateToStatus) {
    // States 1 to 8 are the defined ones; 0, 9, -1 and 255 lie outside that range and must fall
    // back to UNKNOWN.
    const std::pair<int, int> rows[] = {
        {1, ZRP_STATUS_INPROCESS}, {2, ZRP_STATUS_DELIVERED}, {3, ZRP_STATUS_EXPIRED},
        {4, ZRP_STATUS_DELETED},   {5, ZRP_STATUS_FAILED},    {6, ZRP_STATUS_RELAYED},
        // UNKNOWN from a message centre ends the message as failed.
        {7, ZRP_STATUS_FAILED},    {8, ZRP_STATUS_REJECTED},  {0, ZRP_STATUS_UNKNOWN},
        {9, ZRP_STATUS_UNKNOWN},   {-1, ZRP_STATUS_UNKNOWN},  {255, ZRP_STATUS_UNKNOWN},
    };
    for (const auto &r : rows) EXPECT_EQ(r.second, smpp_statustozrp(r.first)) << r.first;
}

// The two directions are not inverses: CANCELED goes out as state 4, which reads back as DELETED,
// and NOT_SET goes out as 7, which reads back as FAILED.
TEST(SmppStatus, StatusToMessageStateAndStatWord) {
    const struct {
        int status;
        int state;
        const char *stat;
    } rows[] = {
        {ZRP_STATUS_NOT_SET, 7, "UNKNOWN"},  {ZRP_STATUS_DELIVERED, 2, "DELIVRD"},
        {ZRP_STATUS_INPROCESS, 1, "UNKNOWN"}, {ZRP_STATUS_FAILED, 5, "UNDELIV"},
        {ZRP_STATUS_DELETED, 4, "DELETED"},  {ZRP_STATUS_EXPIRED, 3, "EXPIRED"},
        {ZRP_STATUS_REJECTED, 8, "REJECTD"}, {ZRP_STATUS_CANCELED, 4, "DELETED"},
        {ZRP_STATUS_QUEUED, 1, "UNKNOWN"},   {ZRP_STATUS_ORPHANED, 7, "UNKNOWN"},
        {ZRP_STATUS_RELAYED, 1, "BUFFERD"},  {ZRP_STATUS_UNKNOWN, 7, "UNKNOWN"},
        {-1, 7, "UNKNOWN"},                  {12, 7, "UNKNOWN"},
    };
    for (const auto &r : rows) {
        // Adds the status to the failure message of both checks below, which would otherwise not
        // show which row failed.
        SCOPED_TRACE(r.status);
        EXPECT_EQ(r.state, smpp_statusfromzrp(r.status));
        EXPECT_STREQ(r.stat, smpp_statustextfromzrp(r.status));
    }
}

// A connector freed with the test; its map goes with smpp_cleanup_connector.
struct Conn {
    connector_t *c = connector_create("ucpmap");
    // The cleanup has to come first, since it reaches the map through the connector. As a
    // destructor this also runs when a failed ASSERT leaves the test early.
    ~Conn() {
        smpp_cleanup_connector(c);
        connector_free(c);
    }
    // The default 255 equals 0xFF, so this result alone can't tell a row holding 0xFF from a
    // missing row.
    int lookup(int code) const { return map_get(static_cast<map_t *>(c->ucp_to_smpp_map), code, 255); }
};

TEST(SmppUcpMap, BuiltInRows) {
    Conn conn;
    populate_ucp_to_smpp_map(conn.c);
    ASSERT_NE(nullptr, conn.c->ucp_to_smpp_map);
    // Both ends of a range are included, so {3, 4, 0x03} checks codes 3 and 4.
    const struct {
        int from, to, status;
    } rows[] = {
        {1, 1, 0x08},   {2, 2, 0xFF},   {3, 4, 0x03},     {5, 5, 0x64},     {6, 6, 0x0B},
        {7, 7, 0x0D},   {8, 11, 0xFF},  {12, 13, 0x06},   {14, 21, 0xFF},   {22, 22, 0x62},
        {23, 23, 0x15}, {24, 24, 0xC2}, {25, 25, 0xFF},   {26, 26, 0x15},   {27, 27, 0x0C},
        {28, 30, 0xFF}, {31, 32, 0x15}, {33, 38, 0xFF},   {103, 103, 0x15}, {104, 104, 0x14},
    };
    int count = 0;
    for (const auto &r : rows)
        for (int code = r.from; code <= r.to; ++code, ++count) EXPECT_EQ(r.status, conn.lookup(code)) << code;
    // Codes 1 to 38 without a gap, plus 103 and 104, make 40; a range dropped from or added to the
    // table changes the sum.
    EXPECT_EQ(40, count);
    // A code without a row gives the caller's default (255 for responses).
    EXPECT_EQ(255, conn.lookup(200));
    // These codes sit just outside 1 to 38 and 103 to 104. No row holds -7, so getting it back
    // proves the row is absent.
    for (int missing : {0, 39, 102, 105})
        EXPECT_EQ(-7, map_get(static_cast<map_t *>(conn.c->ucp_to_smpp_map), missing, -7)) << missing;

    // Built once per connector.
    void *first = conn.c->ucp_to_smpp_map;
    populate_ucp_to_smpp_map(conn.c);
    EXPECT_EQ(first, conn.c->ucp_to_smpp_map);
}

TEST(SmppUcpMap, FileRowsGoOverTheBuiltInOnes) {
    zavtest::TmpDir tmp;
    // Covers a comment line and both separators, space and tab. Code 5 replaces a built-in row
    // (0x64 becomes 8), while 200 is new.
    const std::string file = tmp.write("ucp2smpp", "# operator's own codes\n5 8\n200\t17\n");
    Conn conn;
    // Without a built-in map yet, it is built first.
    ASSERT_EQ(0, smpp_read_ucp_to_smpp_map(conn.c, file.c_str()));
    EXPECT_EQ(0x08, conn.lookup(5));
    EXPECT_EQ(17, conn.lookup(200));
    // A code the file does not name keeps its built-in value.
    EXPECT_EQ(0xC2, conn.lookup(24));
}

TEST(SmppUcpMap, UnreadableFilesFail) {
    zavtest::TmpDir tmp;
    Conn conn;
    populate_ucp_to_smpp_map(conn.c);
    EXPECT_EQ(-1, smpp_read_ucp_to_smpp_map(conn.c, tmp.file("missing").c_str()));
    // Rows are applied as they are read, with no rollback: 6 changes from 0x0B to 9 before the
    // second line fails the call.
    EXPECT_EQ(-1, smpp_read_ucp_to_smpp_map(conn.c, tmp.write("bad", "6 9\nsix nine\n").c_str()));
    EXPECT_EQ(9, conn.lookup(6));  // rows before the bad line stay
    EXPECT_EQ(0x64, conn.lookup(5));
    EXPECT_EQ(-1, smpp_read_ucp_to_smpp_map(nullptr, tmp.file("missing").c_str()));
}

TEST(SmppUcpMap, CleanupFreesAndForgetsTheMap) {
    Conn conn;
    populate_ucp_to_smpp_map(conn.c);
    smpp_cleanup_connector(conn.c);
    EXPECT_EQ(nullptr, conn.c->ucp_to_smpp_map);
    // Repeating the cleanup, or passing null, must do nothing. The destructor of Conn relies on
    // this whenever a test has already cleaned up.
    smpp_cleanup_connector(conn.c);
    smpp_cleanup_connector(nullptr);
    // A cleared connector builds its map again.
    populate_ucp_to_smpp_map(conn.c);
    EXPECT_EQ(0xC2, conn.lookup(24));
}

}  // namespace
