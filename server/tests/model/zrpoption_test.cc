// The option model: keyword table as data, option values and states, the
// holder's growth and delete rules, and the printed forms.
#include "model/zrpoption.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/tableinfo.h"

namespace {

// One expected row of the keyword table. The two flags hold the answers wanted from
// zrp_issystemkwh and zrp_isdbcolumnkwh, so SOURCEADDR with false, true must be a database column
// but not a system keyword.
struct KeywordRow {
    // Unique within the table, but the numbers have gaps: 7, 13 and 30, for example, have no row,
    // and a lookup of such a key must find no record.
    int key;
    const char *name;
    bool system;
    bool column;
};

// The keyword table as published: the wire and storage contract.  Kept here
// as a literal copy so that any change to the code's table shows up.
const KeywordRow kPublished[] = {
    {1, "ID", true, true},
    {2, "SOURCEADDR", false, true},
    {3, "SOURCEADDRTON", false, true},
    {4, "SOURCEADDRNPI", false, true},
    {5, "SOURCESUBADDRESS", false, false},
    {6, "SOURCEPORT", false, false},
    {8, "DESTADDR", false, false},
    {9, "DESTADDRTON", false, false},
    {10, "DESTADDRNPI", false, false},
    {11, "DESTSUBADDRESS", false, false},
    {12, "DESTPORT", false, false},
    {14, "UDH", false, false},
    {15, "UDHLEN", false, false},
    {16, "MESSAGE", false, false},
    {17, "MESSAGELEN", false, false},
    {18, "VP", false, true},
    {19, "DLR", false, true},
    {20, "DELTIME", false, false},
    {21, "SCTS", false, false},
    {22, "USERNAME", true, false},
    {23, "PASSWORD", true, false},
    {24, "NEWPASSWORD", false, false},
    {25, "MSGTYPE", true, true},
    {26, "MSGSUBTYPE", false, false},
    {27, "MSGCLASS", false, false},
    {28, "CHARCODE", false, true},
    {29, "AUTHCODE", false, false},
    {31, "REPLYPATH", false, false},
    {32, "PRIORITY", false, false},
    {33, "TARIFFCLASS", false, false},
    {34, "REMOTEIP", true, true},
    {35, "SYSTEMTYPE", false, false},
    {36, "SMSCOP", false, false},
    {38, "ROUTE", true, false},
    {39, "ROUTEDLR", true, false},
    {40, "RETCODE", true, false},
    {41, "SERVICETYPE", false, false},
    {42, "MESSAGEMODE", false, false},
    {43, "PROTOCOLID", false, false},
    {44, "REPLACEIFPRESENT", false, false},
    {46, "USERRESPONSECODE", false, false},
    {52, "MESSAGESTATE", false, false},
    {54, "LONGMESSAGE", false, false},
    {55, "LONGMODE", false, false},
    {57, "CANCELMODE", false, false},
    {58, "INTERFACEVERSION", false, false},
    {59, "CONNECTOR", true, true},
    {60, "OUTCONNECTOR", true, true},
    {61, "STATUS", true, true},
    {62, "SOURCENETWORKTYPE", false, false},
    {64, "SMSCID", true, true},
    {65, "OPSENTEXPIRES", false, false},
    {66, "DLREXPIRES", false, false},
    {68, "TCPSOURCEPORT", false, false},
    {69, "MAPPING", false, false},
    {70, "DLRADDRESS", false, false},
    {71, "DLRPID", false, false},
    {72, "DOMAIN", false, false},
    {73, "CONCATSMSREF", false, false},
    {74, "CONCATSMSSEQ", false, false},
    {75, "CONCATSMSMAX", false, false},
    {76, "REQUIREPREFIX", false, false},
    {77, "AUTHTON", false, false},
    {78, "AUTHNPI", false, false},
    {79, "BILLINGID", false, false},
    {80, "SINGLESHOT", false, false},
    {81, "DLRID", false, false},
    {82, "CONNECTORNAME", false, false},
    {83, "STATE", true, false},
    {84, "PROTOCOL", true, false},
    {85, "INSTANCES", true, false},
    {86, "QUEUESIZE", true, false},
    {87, "TYPE", true, false},
    {88, "QSTATS1", true, false},
    {89, "QSTATS5", true, false},
    {90, "QSTATS15", true, false},
    {91, "INSTANCE", true, false},
    {93, "STARTSECS", true, true},
    {94, "STARTMSECS", true, true},
    {95, "ENDSECS", true, true},
    {96, "ENDMSECS", true, true},
    {97, "NOTE", false, false},
    {98, "CLIENTCONFIG", true, false},
    {99, "COMPANY", true, false},
    {100, "NAME", true, false},
    {101, "PBNAME", true, false},
    {102, "PBTYPE", true, false},
    {103, "REASON", false, false},
    {104, "PBID", true, false},
    {105, "ISADMIN", true, false},
    {106, "UDHI", false, false},
    {107, "REPLACEPID", false, false},
    {108, "LRADDR", false, false},
    {109, "LRPID", false, false},
    {110, "HPLMNADDR", false, false},
    {111, "SUBJECT", false, false},
    {113, "DCS", false, false},
    {115, "HEADER", true, false},
    {116, "KEYWORD", false, false},
    {117, "REMOVEPREFIX", false, false},
    {118, "QPRIORITY", true, true},
    {119, "XUSERNAME", true, false},
    {120, "MAXINSTANCES", false, false},
    {121, "AVGINSTANCES1", false, false},
    {123, "MODE", false, false},
    {124, "DBSQL", false, false},
    {125, "DBNAME", false, false},
    {126, "DBDATA", false, false},
    {127, "CREDITS", false, false},
    {128, "SOURCEADDRTYPE", false, false},
    {129, "DESTADDRTYPE", true, false},
    {130, "REQUIREPREFIX_SOURCEADDR", false, false},
    {131, "REMOVEPREFIX_SOURCEADDR", false, false},
    {132, "PDUSEQ", false, false},
    {133, "PDUSEQMAX", false, false},
    {134, "ORIGSOURCEADDR", true, false},
    {135, "ORIGDESTADDR", true, false},
    {136, "SERVICEDESCRIPTION", false, false},
    {137, "SENDERTS", false, false},
    {138, "IMSI", false, false},
    {139, "VLR", false, false},
    {140, "ORIGID", false, false},
    {142, "ACLENTRYWHOID", false, false},
    {143, "ACLENTRYWHEREID", false, false},
    {144, "PLUGINARG", false, false},
    {145, "MMSDESTADDR", true, false},
    {146, "MSISDN", false, false},
    {147, "XPRIORITY", false, false},
    {148, "TCPSOURCEIP", true, false},
    {149, "SENDERADDRESS", false, false},
    {150, "ORIGIN", false, false},
    {151, "SUBMITTS", false, false},
    {152, "DONETS", false, false},
    {153, "MESSAGEID", false, false},
    {154, "INREPLYTO", false, false},
    {155, "REFERENCES", false, false},
    {156, "QUOTEDREPLY", true, false},
    {157, "QUOTEDREPLY_SEPARATOR", true, false},
    {158, "SERVICETYPEIN", false, false},
    {159, "SOURCEFULLNAME", false, false},
    {160, "CONTENTTYPE", false, false},
    {161, "CONTENTLOCATION", false, false},
    {162, "DESTFULLNAME", false, false},
    {163, "MESSAGEIDIN", true, false},
    {164, "ARCOR_MOD", false, false},
    {165, "ARCOR_FUNC", false, false},
    {166, "ARCOR_UNIT", false, false},
    {167, "SCAADDR", true, false},
    {168, "SCAADDRTON", true, false},
    {169, "SCAADDRNPI", true, false},
    {170, "REASONTEXT", false, false},
    {171, "ITSSESSIONINFO", false, false},
    {172, "LASTDLRSECS", false, false},
    {173, "LASTDLRMSECS", false, false},
    {174, "SMTP_RET", true, false},
    {175, "INSTANCES_INUSE", true, false},
    {176, "DESTNETWORK", false, false},
    {177, "TARIFFNAME", false, false},
    {178, "SMPPOPTION", false, false},
    {179, "BUFFEREDSTATUS", true, false},
    {180, "WAPAPPLICATION", true, false},
    {181, "XSER_EXTRA", false, false},
    {182, "MMS_RELAY_SERVER_ID", false, false},
    {185, "OPERATOR", false, false},
    {186, "MESSAGE_ERROR", false, false},
    {187, "NETWORK_ERROR", false, false},
    {188, "AUROUTE", true, false},
    {189, "AUROUTELIST", true, false},
    {190, "PROXY", true, false},
    {191, "CHARGE", true, false},
    {192, "CHARGE_COST", true, false},
    {193, "CHARGE_PRICE_ID", false, false},
    {194, "CHARGE_COST_PRICE_ID", false, false},
    {195, "SMPP_PDU_HEADER", true, false},
    {196, "SMPP_PDU_BODY", true, false},
    {197, "MMS", false, false},
    {198, "SMPP_DLR_TEXT", false, false},
    {199, "CUSTOM_OPTION", false, false},
    {201, "CHARGE_RESELLER", true, false},
    {202, "CHARGE_RESELLER_PRICE_ID", false, false},
    {203, "SMPP_USSD_SERVICE_OP", false, false},
    {204, "MAXQUEUESIZE", false, false},
    {205, "MAXQUEUESIZE_SOFT", false, false},
    {206, "MCC", false, false},
    {207, "MNC", false, false},
    {208, "MSC", false, false},
    {209, "UCP_LRQ", false, false},
    {210, "ORIGINAL_UDH", true, false},
    {211, "ORIGINAL_DCS", true, false},
    {212, "MESSAGE_NOT_PERSISTED", false, false},
    {213, "ROUTESAT", true, false},
    {214, "GROUP", false, false},
    {215, "DLR_MCC", false, false},
    {216, "DLR_MNC", false, false},
    {217, "PART_ID", false, false},
    {218, "REMOTEIP_OUT", true, false},
    {219, "HTTP_HEADERS", false, false},
    {220, "REMOTEPORT", true, false},
    {221, "EXTRA_DESTADDR", false, false},
    {222, "IMPERSONATED", false, false},
    {223, "ORIGINAL_CHARGE", false, false},
    {224, "ADDRESS", false, false},
    {226, "ORIGINAL_CHARCODE", true, false},
    {227, "ORIGINAL_ID", false, false},
    {228, "ORIGINAL_DLR", false, false},
    {229, "CHARGE_RESERVED", true, false},
};

// gtest builds a new fixture object for each test, so each TEST_F here starts with a freshly built
// table and leaves none behind. KeywordTableLife below depends on that cleanup, because it first
// checks lookups with no table in place.
class KeywordTable : public ::testing::Test {
  protected:
    void SetUp() override { zrp_init_options(); }
    void TearDown() override { zrp_options_shutdown(); }
};

// Goes from the published rows to the code's table: each row must be reachable by number and by
// name, with the same flags. The reverse direction, records the code has beyond these rows, is
// left to the next test.
TEST_F(KeywordTable, EveryPublishedRowRoundTrips) {
    // Pins the row count, so a row lost from the literal copy fails here instead of quietly
    // shrinking what the loop checks.
    ASSERT_EQ(std::size(kPublished), 206u);
    for (const auto &row : kPublished) {
        SCOPED_TRACE(row.name);
        const zrp_kwh_t *byKey = zrp_getkwhfromkey(row.key);
        // An ASSERT, because the following lines dereference the record. It ends the whole test at
        // the first missing key, and the trace names the row.
        ASSERT_NE(byKey, nullptr);
        EXPECT_EQ(byKey->key, row.key);
        EXPECT_STREQ(byKey->keyword, row.name);
        EXPECT_EQ(zrp_issystemkwh(byKey) != 0, row.system);
        EXPECT_EQ(zrp_isdbcolumnkwh(byKey) != 0, row.column);
        // Compares pointers, not contents: the lookup by name and the lookup by number must arrive
        // at the same record.
        EXPECT_EQ(zrp_getkwh(row.name), byKey);
        EXPECT_EQ(zrp_getkey(row.name), row.key);
        EXPECT_EQ(zrp_option_key_get(row.name), row.key);
        EXPECT_STREQ(zrp_getkeyword(row.key), row.name);
        // For a known key the name must come back as the return value and also be written into the
        // caller's buffer, so both are checked. For an unknown key the return value is the buffer
        // itself, as UnknownKeyText shows.
        char buf[ZRP_KWNAME_SIZE];
        EXPECT_STREQ(zrp_getkeyword2(row.key, buf), row.name);
        EXPECT_STREQ(buf, row.name);
    }
}

// Scans a range of numbers and demands that a record exists exactly where a published row does.
// Together with the round trip above this makes the two tables equal, so adding a keyword means
// adding its row here and raising the three counts of 206 in these tests.
TEST_F(KeywordTable, NothingBeyondThePublishedRows) {
    std::set<int> keys;
    std::set<std::string> names;
    for (const auto &row : kPublished) {
        keys.insert(row.key);
        names.insert(row.name);
    }
    // A set drops duplicates, so a repeated key or name in the literal copy would make the size
    // fall below 206.
    EXPECT_EQ(keys.size(), 206u) << "duplicate key numbers in the published table";
    EXPECT_EQ(names.size(), 206u) << "duplicate keywords in the published table";
    int records = 0;
    std::set<std::string> seen;
    // The published keys run from 1 to 229. Starting at -5 and ending at 399 also probes both
    // sides of that range, where a lookup has to answer null instead of indexing outside its
    // storage.
    for (int key = -5; key < 400; key++) {
        const zrp_kwh_t *kwh = zrp_getkwhfromkey(key);
        if (kwh == nullptr) {
            EXPECT_EQ(keys.count(key), 0u) << key;
            continue;
        }
        records++;
        EXPECT_EQ(keys.count(key), 1u) << key;
        // insert returns false in its second member when the name is already present, so two
        // records sharing one keyword are caught even if their key numbers differ.
        EXPECT_TRUE(seen.insert(kwh->keyword).second) << kwh->keyword;
    }
    EXPECT_EQ(records, 206);
}

// Samples the compile-time constants against the table's numbers. The constants and the records
// are separate definitions, so a shift in one would not show up in the other without this.
TEST_F(KeywordTable, TheKeyEnumerationFollowsTheTable) {
    EXPECT_EQ(ZRP_KEY_ID, 1);
    EXPECT_EQ(ZRP_KEY_SOURCEADDR, 2);
    EXPECT_EQ(ZRP_KEY_MESSAGE, 16);
    EXPECT_EQ(ZRP_KEY_CUSTOM_OPTION, 199);
    EXPECT_EQ(ZRP_KEY_ORIGINAL_DLR, 228);
}

// Lookup text may be a keyword or a number. zrp_getkey hands back whatever number the text gives,
// even one with no record, while zrp_getkwh needs a record: "7" yields key 7 but no record. Text
// that is neither, or a number too large, gives -1 and null.
TEST_F(KeywordTable, TextLookups) {
    struct Case {
        const char *text;
        int key;           // zrp_getkey
        int recordKey;     // key of zrp_getkwh's record, 0 for none
    } cases[] = {
        {"SOURCEADDR", 2, 2},
        {"2", 2, 2},
        {"0x10", 16, 16},   // hexadecimal text names MESSAGE
        {"020", 16, 16},    // leading zero: octal
        {"sourceaddr", -1, 0},  // case-sensitive
        {"12abc", 12, 12},  // the leading digits count
        {"7", 7, 0},        // a number without a record
        {"", -1, 0},
        {"abc", -1, 0},
        {"99999999999999999999", -1, 0},  // overflow
        {"-3", -3, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(zrp_getkey(c.text), c.key);
        const zrp_kwh_t *kwh = zrp_getkwh(c.text);
        EXPECT_EQ(kwh != nullptr ? kwh->key : 0, c.recordKey);
    }
    // Null input has a defined answer in all four functions: -1 for the key, null for the record
    // and 0 for both flag tests.
    EXPECT_EQ(zrp_getkey(nullptr), -1);
    EXPECT_EQ(zrp_getkwh(nullptr), nullptr);
    EXPECT_EQ(zrp_issystemkwh(nullptr), 0);
    EXPECT_EQ(zrp_isdbcolumnkwh(nullptr), 0);
}

// For a key without a record, zrp_getkeyword answers null, while zrp_getkeyword2 writes the number
// as hexadecimal into the caller's buffer and returns that buffer. Key 7 becomes "0x7".
TEST_F(KeywordTable, UnknownKeyText) {
    char buf[ZRP_KWNAME_SIZE];
    EXPECT_EQ(zrp_getkeyword(7), nullptr);
    EXPECT_EQ(zrp_getkeyword2(7, buf), buf);
    EXPECT_STREQ(buf, "0x7");
    EXPECT_EQ(zrp_getkeyword2(7, nullptr), nullptr);
    // The key is formatted as an unsigned 32-bit value, so -1 appears as eight f digits. With the
    // prefix and the terminator that takes 11 bytes, which ZRP_KWNAME_SIZE has to cover.
    EXPECT_STREQ(zrp_getkeyword2(-1, buf), "0xffffffff");
    // A null buffer matters just for unknown keys: with a known key the name is still returned,
    // while key 7 above gives null.
    EXPECT_STREQ(zrp_getkeyword2(2, nullptr), "SOURCEADDR");
}

// A plain TEST, not TEST_F, so no fixture has built the table. A lookup before the build and one
// after the shutdown must both answer null, and repeating either the build or the shutdown must do
// no harm.
TEST(KeywordTableLife, LookupsNeedTheTableAndShutdownIsRepeatable) {
    EXPECT_EQ(zrp_getkwhfromkey(2), nullptr);
    zrp_init_options();
    zrp_init_options();  // a second build is ignored
    EXPECT_EQ(zrp_getkey("DESTADDR"), 8);
    zrp_options_shutdown();
    zrp_options_shutdown();
    EXPECT_EQ(zrp_getkeyword(8), nullptr);
    // Called after the shutdown on purpose: it has to return normally when there is no table.
    dumpstats();
}

// After the build the table is read by every thread without a lock.
TEST(KeywordTableConcurrency, ReadersWithoutLocks) {
    // The build must be finished before the first thread starts, and the shutdown at the end must
    // wait until the last one has joined, because the readers take no lock that would hold back
    // either of them.
    zrp_init_options();
    std::vector<std::thread> readers;
    // One counter per thread, sized before any thread starts. Each thread writes its own element
    // and the vector never grows, so the counting itself adds no data race that would blur the
    // result.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; t++) {
        // t is captured by value because the loop goes on changing it while the threads run;
        // mismatches is captured by reference because the results are read after the join.
        readers.emplace_back([t, &mismatches] {
            for (int round = 0; round < 200; round++) {
                for (const auto &row : kPublished) {
                    if (zrp_getkey(row.name) != row.key ||
                        strcmp(zrp_getkeyword(row.key), row.name) != 0) {
                        mismatches[static_cast<size_t>(t)]++;
                    }
                }
            }
        });
    }
    for (auto &r : readers) r.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
    zrp_options_shutdown();
}

// These tests build no keyword table, so status names have to work without zrp_init_options. Names
// are matched without regard to case, and digits are accepted in place of a name.
TEST(StatusNames, BothDirections) {
    const char *names[] = {"DELIVERED", "INPROCESS", "FAILED",   "DELETED", "EXPIRED", "REJECTED",
                           "CANCELED",  "QUEUED",    "ORPHANED", "RELAYED", "UNKNOWN"};
    // Status numbers start at 1 and the array at 0, hence the s - 1: DELIVERED is status 1 at
    // index 0 and UNKNOWN is status 11 at index 10.
    for (int s = 1; s <= 11; s++) {
        EXPECT_STREQ(zrp_getstatusstr(s), names[s - 1]);
        EXPECT_EQ(zrp_getstatus(names[s - 1]), s);
    }
    // A number is returned as it stands, even outside 1 to 11, as "42" shows. The whole text must
    // be digits, though: "8x" and " 8" give 0, unlike zrp_getkey, which takes the leading digits
    // of "12abc".
    struct Case {
        const char *text;
        int status;
    } cases[] = {{"queued", 8}, {"QuEuEd", 8}, {"42", 42}, {"007", 7}, {"nothing", 0},
                 {"", 0},       {"8x", 0},     {" 8", 0}};
    for (const auto &c : cases) EXPECT_EQ(zrp_getstatus(c.text), c.status) << c.text;
    // Null and unmatched text differ: null means UNKNOWN, 11, while an empty or unmatched text
    // gives 0, the value of ZRP_STATUS_NOT_SET.
    EXPECT_EQ(zrp_getstatus(nullptr), 11);
    EXPECT_STREQ(zrp_getstatusstr(0), "UNKNOWN");
    EXPECT_STREQ(zrp_getstatusstr(12), "UNKNOWN");
    EXPECT_STREQ(zrp_getstatusstr(-1), "UNKNOWN");
}

// Values that travel in options and stored records.
TEST(ValueSets, NumbersAsPublished) {
    // The position in the array is the expected number, so the order of this list is part of the
    // check. Inserting a name in the middle would shift the ones after it and fail the loop.
    const int statuses[] = {ZRP_STATUS_NOT_SET,  ZRP_STATUS_DELIVERED, ZRP_STATUS_INPROCESS,
                            ZRP_STATUS_FAILED,   ZRP_STATUS_DELETED,   ZRP_STATUS_EXPIRED,
                            ZRP_STATUS_REJECTED, ZRP_STATUS_CANCELED,  ZRP_STATUS_QUEUED,
                            ZRP_STATUS_ORPHANED, ZRP_STATUS_RELAYED,   ZRP_STATUS_UNKNOWN};
    for (int i = 0; i < 12; i++) EXPECT_EQ(statuses[i], i);
    EXPECT_EQ(ZRP_STATUS_FIRST, 1);
    EXPECT_EQ(ZRP_STATUS_LAST, 11);
    // Written as pairs because these numbers are not contiguous: they jump from 9 to 13, so the
    // position in the list could not serve as the expected value.
    const int msgtypes[][2] = {
        {ZRP_MSGTYPE_NOT_SET, 0},     {ZRP_MSGTYPE_NORMAL, 1},      {ZRP_MSGTYPE_NUMERIC, 2},
        {ZRP_MSGTYPE_BINARY, 3},      {ZRP_MSGTYPE_NOKIASMART, 4},  {ZRP_MSGTYPE_DLR, 5},
        {ZRP_MSGTYPE_EMAIL, 6},       {ZRP_MSGTYPE_MMS, 7},         {ZRP_MSGTYPE_FAX, 8},
        {ZRP_MSGTYPE_WAPPUSH, 9},     {ZRP_MSGTYPE_QUERY, 13},      {ZRP_MSGTYPE_DELETE, 14},
        {ZRP_MSGTYPE_QUERY_RESP, 15}, {ZRP_MSGTYPE_DELETE_RESP, 16}, {ZRP_MSGTYPE_MODIFY, 17},
        {ZRP_MSGTYPE_LOGIN, 18},      {ZRP_MSGTYPE_RAW, 19},        {ZRP_MSGTYPE_TUNNEL_DLR, 20},
        {ZRP_MSGTYPE_HLR_LOOKUP, 21}};
    for (const auto &m : msgtypes) EXPECT_EQ(m[0], m[1]);
    const int smscops[] = {ZRP_SMSCOP_NONE,     ZRP_SMSCOP_SEND,       ZRP_SMSCOP_SEND2,
                           ZRP_SMSCOP_SEND3,    ZRP_SMSCOP_SEND4,      ZRP_SMSCOP_SEND5,
                           ZRP_SMSCOP_DELETE,   ZRP_SMSCOP_REPLACE,    ZRP_SMSCOP_QUERY,
                           ZRP_SMSCOP_KEEPALIVE, ZRP_SMSCOP_CHANGEPASSWORD, ZRP_SMSCOP_BEFORESEND,
                           ZRP_SMSCOP_QUERY_RESP, ZRP_SMSCOP_DELETE_RESP};
    for (int i = 0; i < 14; i++) EXPECT_EQ(smscops[i], i);
    EXPECT_EQ(ZRP_PRIORITY_NOT_SET, -1);
    EXPECT_EQ(ZRP_PRIORITY_NORMAL, 0);
    EXPECT_EQ(ZRP_PRIORITY_HIGH, 1);
    EXPECT_EQ(ZRP_PRIORITY_LOW, 2);
    EXPECT_EQ(ZRP_LONGMODE_TRUNCATE, 0);
    EXPECT_EQ(ZRP_LONGMODE_REJECT, 1);
    EXPECT_EQ(ZRP_ADDRTYPE_NONE, -1);
    EXPECT_EQ(ZRP_ADDRTYPE_PN, 1);
    EXPECT_EQ(ZRP_ADDRTYPE_IPV4, 2);
    EXPECT_EQ(ZRP_ADDRTYPE_IPV6, 3);
    EXPECT_EQ(ZRP_ADDRTYPE_EMAIL, 4);
    EXPECT_EQ(ZRP_TYPE_NONE, -1);
    EXPECT_EQ(ZRP_TYPE_INT, 0);
    EXPECT_EQ(ZRP_TYPE_STRING, 1);
    EXPECT_EQ(ZRP_TYPE_TIME, 2);
    EXPECT_EQ(ZRP_TYPE_INT64, 3);
    EXPECT_EQ(ZRP_STATE_NEW, 1);
    EXPECT_EQ(ZRP_STATE_SAVED, 2);
    EXPECT_EQ(ZRP_STATE_UPDATED, 3);
    const int flags[] = {ZRP_FLAG_PERSISTED,    ZRP_FLAG_SKIP_OPTIONS,  ZRP_FLAG_HEX,
                         ZRP_FLAG_URLENCODED,   ZRP_FLAG_CDATAENCODED,  ZRP_FLAG_CUSTOM_OPTION,
                         ZRP_FLAG_CUSTOM_OPTION_FOR_MIME};
    // Each flag must be a single bit of its own, from 1 for PERSISTED up to 64 for
    // CUSTOM_OPTION_FOR_MIME, since callers combine them with a bitwise or.
    for (int i = 0; i < 7; i++) EXPECT_EQ(flags[i], 1 << i);
    EXPECT_EQ(ZRP_KWH_SYSTEM, 1);
    EXPECT_EQ(ZRP_KWH_DBCOLUMN, 8);
}

// A response carries its request's number plus 100 and the name plus _RESP: 14 is GETROUTELOG and
// 114 is GETROUTELOG_RESP. The UNKNOWN cases sit at the edges of the used ranges, 15 to 19 and
// from 39 on, and at the same edges shifted by 100.
TEST(OperationNames, RequestsResponsesAndGaps) {
    struct Case {
        int op;
        const char *name;
    } cases[] = {{1, "LOGON"},           {2, "SENDMESSAGE"},       {14, "GETROUTELOG"},
                 {20, "PBCREATE"},       {38, "GETTWINSITEINFO"},  {101, "LOGON_RESP"},
                 {114, "GETROUTELOG_RESP"}, {138, "GETTWINSITEINFO_RESP"}, {0, "UNKNOWN"},
                 {15, "UNKNOWN"},        {19, "UNKNOWN"},          {39, "UNKNOWN"},
                 {100, "UNKNOWN"},       {115, "UNKNOWN"},         {139, "UNKNOWN"},
                 {-1, "UNKNOWN"}};
    for (const auto &c : cases) EXPECT_STREQ(zrp_opname(c.op), c.name) << c.op;
}

// ---- single options -----------------------------------------------------

std::string text_of(const zrp_option_t *o) {
    // Builds the string from the reported length and not from a terminator, so texts with embedded
    // zero bytes can be compared in full. The "<null>" marker keeps an option without a live value
    // distinct from one whose text is empty.
    int len = 0;
    const char *t = zrp_option_get2(o, &len);
    return t != nullptr ? std::string(t, static_cast<size_t>(len)) : std::string("<null>");
}

// Initialising gives an option its key but no value, and an option without a value counts as
// deleted. Readers then fall back: null for the text and the caller's default, here 77, for a
// number.
TEST(Option, FreshOptionIsNotLive) {
    zrp_option_t o;
    zrp_option_init_with_key(&o, 5);
    EXPECT_EQ(o.valuetype, ZRP_TYPE_NONE);
    EXPECT_EQ(o.state, ZRP_STATE_NEW);
    EXPECT_TRUE(zrp_option_isdeleted(&o));
    EXPECT_EQ(zrp_option_get(&o), nullptr);
    EXPECT_EQ(zrp_option_getint(&o, 77), 77);
    // The option lives on the stack, so its contents are released with zrp_option_clear.
    // zrp_option_free is for options that came from one of the create functions or from
    // zrp_option_dup.
    zrp_option_clear(&o);
}

// The state follows real changes. NEW survives any set, because there is no stored version to
// differ from; SAVED stays when the same 4 is set again and turns to UPDATED when 4 becomes -5.
TEST(Option, SettingTheSameValueKeepsTheState) {
    zrp_option_t *o = zrp_option_create_int(ZRP_KEY_DLR, 3);
    EXPECT_EQ(o->state, ZRP_STATE_NEW);
    zrp_option_setint(o, 4);
    EXPECT_EQ(o->state, ZRP_STATE_NEW) << "an option never written stays NEW";
    zrp_option_setstate(o, ZRP_STATE_SAVED);
    zrp_option_setint(o, 4);
    EXPECT_EQ(o->state, ZRP_STATE_SAVED);
    zrp_option_setint(o, -5);
    EXPECT_EQ(o->state, ZRP_STATE_UPDATED);
    EXPECT_EQ(text_of(o), "-5");
    // The same number as another type is a change.
    zrp_option_setstate(o, ZRP_STATE_SAVED);
    zrp_option_setint64(o, -5);
    EXPECT_EQ(o->state, ZRP_STATE_UPDATED);
    EXPECT_EQ(o->valuetype, ZRP_TYPE_INT64);
    zrp_option_free(o);
}

TEST(Option, StringValuesCompareAllBytes) {
    // The texts carry a zero byte in the middle and differ in the byte after it. A comparison that
    // stopped at the terminator would take "a\0b" and "a\0c" for equal and leave the state at
    // SAVED. The explicit length 3 is needed for the same reason.
    zrp_option_t *o = zrp_option_create_string(ZRP_KEY_MESSAGE, "a\0b", 3);
    zrp_option_setstate(o, ZRP_STATE_SAVED);
    zrp_option_setstring(o, "a\0b", 3);
    EXPECT_EQ(o->state, ZRP_STATE_SAVED);
    zrp_option_setstring(o, "a\0c", 3);
    EXPECT_EQ(o->state, ZRP_STATE_UPDATED);
    EXPECT_EQ(text_of(o), std::string("a\0c", 3));
    // A null buffer of the current length only empties the text.
    zrp_option_setstate(o, ZRP_STATE_SAVED);
    zrp_option_setstring(o, nullptr, 3);
    EXPECT_EQ(text_of(o), "");
    EXPECT_EQ(o->state, ZRP_STATE_SAVED);
    // A length of -1 means the text ends at its terminator. The option held a short text until
    // now, so this also exercises the growth of a value already in use.
    zrp_option_setstring(o, "long enough to leave the inline storage of a buffer", -1);
    EXPECT_EQ(text_of(o), "long enough to leave the inline storage of a buffer");
    zrp_option_free(o);
}

TEST(Option, SettersReviveDeletedOptions) {
    // The same time is set again after the delete. A setter that stopped early on an equal value
    // would leave the option deleted, so the deleted mark has to be cleared even when the value
    // does not change.
    zrp_option_t *o = zrp_option_create_time(ZRP_KEY_SCTS, 1700000000);
    zrp_option_setdeleted(o, 1);
    // While the option is deleted its old value is hidden and the caller's default of 5 comes
    // back.
    EXPECT_EQ(zrp_option_gettime(o, 5), 5);
    zrp_option_settime(o, 1700000000);
    EXPECT_FALSE(zrp_option_isdeleted(o));
    EXPECT_EQ(text_of(o), "1700000000");
    zrp_option_free(o);
}

// One table for three getters, since each must be able to read each type. INT64 and text values
// too large for an int are clamped to INT_MAX or INT_MIN, text without leading digits gives the
// caller's default, and leading blanks are skipped. The cases at 2147483648 and -2147483649 lie
// one step outside the int range.
TEST(Option, IntegerReadingsOfEveryType) {
    struct Case {
        zrp_option_t *o;
        int asInt;
        int64_t asInt64;
    } cases[] = {
        {zrp_option_create_int(1, -42), -42, -42},
        {zrp_option_create_int64(1, 5000000000LL), INT_MAX, 5000000000LL},
        {zrp_option_create_int64(1, -5000000000LL), INT_MIN, -5000000000LL},
        {zrp_option_create_int64(1, 2147483648LL), INT_MAX, 2147483648LL},
        {zrp_option_create_int64(1, -2147483649LL), INT_MIN, -2147483649LL},
        // TIME as an int gives the low 32 bits of the seconds.
        {zrp_option_create_time(1, static_cast<time_t>(0x100000005LL)), 5, 0x100000005LL},
        {zrp_option_create_string(1, "  42abc", -1), 42, 42},
        {zrp_option_create_string(1, "-7", -1), -7, -7},
        {zrp_option_create_string(1, "5000000000", -1), INT_MAX, 5000000000LL},
        {zrp_option_create_string(1, "abc", -1), 99, 99},
        {zrp_option_create_string(1, "", 0), 99, 99},
    };
    for (auto &c : cases) {
        // The trace is built while the option is still alive; the loop body frees the option at
        // its end, so the table owns nothing afterwards.
        SCOPED_TRACE(text_of(c.o));
        EXPECT_EQ(zrp_option_getint(c.o, 99), c.asInt);
        EXPECT_EQ(zrp_option_getint64(c.o, 99), c.asInt64);
        // The time getter must agree with the 64-bit getter for each stored type, so the expected
        // column is reused. The TIME case above needs more than 32 bits, which assumes a 64-bit
        // time_t.
        EXPECT_EQ(zrp_option_gettime(c.o, 99), static_cast<time_t>(c.asInt64));
        zrp_option_free(c.o);
    }
    EXPECT_EQ(zrp_option_getint(nullptr, 3), 3);
    EXPECT_EQ(zrp_option_getint64(nullptr, 3), 3);
}

// Both functions copy the value, but they differ in state and storage. zrp_option_dup allocates a
// faithful copy that is still SAVED, while zrp_option_init_from fills storage the caller provides
// and starts it as NEW, as an option not yet written.
TEST(Option, DuplicateKeepsStateInitFromStartsNew) {
    zrp_option_t *o = zrp_option_create_string(ZRP_KEY_SUBJECT, "hello world, long enough for heap", -1);
    zrp_option_setstate(o, ZRP_STATE_SAVED);
    zrp_option_t *d = zrp_option_dup(o);
    EXPECT_EQ(d->state, ZRP_STATE_SAVED);
    EXPECT_EQ(text_of(d), text_of(o));
    // Different text pointers show that the copy has its own buffer. With a shared one, freeing
    // both options would release the same memory twice.
    EXPECT_NE(zrp_option_get(d), zrp_option_get(o));
    zrp_option_t f;
    zrp_option_init_from(&f, o);
    EXPECT_EQ(f.state, ZRP_STATE_NEW);
    EXPECT_EQ(f.key, ZRP_KEY_SUBJECT);
    EXPECT_EQ(text_of(&f), text_of(o));
    zrp_option_clear(&f);
    zrp_option_free(d);
    zrp_option_free(o);
    EXPECT_EQ(zrp_option_dup(nullptr), nullptr);
}

// ---- holders ------------------------------------------------------------

struct HolderDeleter {
    // Lets a unique_ptr release a holder through zrp_options_free, which also covers the options
    // inside it. The holder is therefore freed even when a failed ASSERT leaves the test early.
    // unique_ptr does not call its deleter for a null pointer.
    void operator()(zrp_oh_t *oh) const { zrp_options_free(oh); }
};
using Holder = std::unique_ptr<zrp_oh_t, HolderDeleter>;

// The array grows as soon as an add fills the last slot, not when the next one finds no room. Each
// step gives old + old / 2 + 2: 8 becomes 14, 14 becomes 23, and 23 becomes 23 + 11 + 2 = 36.
TEST(Holder, GrowthRule) {
    Holder oh(zrp_options_alloc(2));
    EXPECT_EQ(oh->maxoptions, 8);
    for (int i = 1; i <= 7; i++) zrp_option_addint(oh.get(), i, i);
    // Seven options in eight slots: one slot is still free, so no growth yet. The eighth add
    // triggers it.
    EXPECT_EQ(oh->maxoptions, 8);
    zrp_option_addint(oh.get(), 8, 8);
    EXPECT_EQ(oh->maxoptions, 14);
    for (int i = 9; i <= 14; i++) zrp_option_addint(oh.get(), i, i);
    EXPECT_EQ(oh->maxoptions, 23);
    for (int i = 15; i <= 23; i++) zrp_option_addint(oh.get(), i, i);
    EXPECT_EQ(oh->maxoptions, 36);
    // Reads each value back after three growths, to show that no option was lost or reordered into
    // another key while the array moved.
    for (int i = 1; i <= 23; i++) EXPECT_EQ(zrp_oh_getint(oh.get(), i, -1), i);
    EXPECT_EQ(zrp_options_alloc(-1), nullptr);
}

// Keys must be positive: 0 and -1 are both refused. The plain adders report a refusal with null,
// and zrp_oh_add0 reports it with -1.
TEST(Holder, AddersIgnoreBadKeysAndNullHolders) {
    Holder oh(zrp_options_alloc(0));
    EXPECT_EQ(zrp_option_add(oh.get(), 0, "x"), nullptr);
    EXPECT_EQ(zrp_option_addint(oh.get(), -1, 1), nullptr);
    EXPECT_EQ(zrp_option_add(nullptr, 2, "x"), nullptr);
    // A prepared option that is refused is still released (no leak).
    EXPECT_EQ(zrp_oh_add0(oh.get(), zrp_option_create_string(0, "lost", -1)), -1);
    EXPECT_EQ(zrp_oh_add0(nullptr, zrp_option_create_string(2, "lost", -1)), -1);
    EXPECT_EQ(oh->noptions, 0);
    // zrp_oh_add0 takes over the option whether it succeeds or not, which is why callers may pass
    // a freshly created one without keeping a pointer. On success the holder frees it later.
    EXPECT_EQ(zrp_oh_add0(oh.get(), zrp_option_create_string(2, "kept", -1)), 0);
    EXPECT_STREQ(zrp_oh_get(oh.get(), 2), "kept");
}

TEST(Holder, DeleteFreesNewOptionsAndMarksWrittenOnes) {
    // All three options here are NEW, so the delete removes both entries of key 2 and closes the
    // gap: three options become one, and B moves to index 0.
    Holder oh(zrp_options_alloc(0));
    zrp_option_add(oh.get(), 2, "A");
    zrp_option_add(oh.get(), 8, "B");
    zrp_option_add(oh.get(), 2, "C");
    zrp_option_delete(oh.get(), 2);
    ASSERT_EQ(oh->noptions, 1);
    EXPECT_STREQ(zrp_option_get(oh->options[0]), "B");

    // The same three options, but A has been written. It must stay, marked deleted, so that the
    // stored version can still be dealt with, while C is still NEW and is dropped. That leaves two
    // entries, with B in its old place.
    Holder oh2(zrp_options_alloc(0));
    zrp_option_t *a = zrp_option_add(oh2.get(), 2, "A");
    zrp_option_add(oh2.get(), 8, "B");
    zrp_option_add(oh2.get(), 2, "C");
    zrp_option_setstate(a, ZRP_STATE_SAVED);
    zrp_option_delete(oh2.get(), 2);
    ASSERT_EQ(oh2->noptions, 2);
    // The holder stores pointers to options, so the pointer returned by the add still names the
    // same option after others have been removed.
    EXPECT_EQ(oh2->options[0], a);
    EXPECT_TRUE(zrp_option_isdeleted(a));
    EXPECT_STREQ(zrp_option_get(oh2->options[1]), "B");
    // The ordinary getter hides the marked option. zrp_oh_get_deleted finds it, and
    // zrp_option_getraw decides by its last argument: 1 includes deleted options, 0 does not.
    EXPECT_EQ(zrp_oh_get(oh2.get(), 2), nullptr);
    EXPECT_EQ(zrp_oh_get_deleted(oh2.get(), 2), a);
    EXPECT_EQ(zrp_option_getraw(oh2.get(), 2, 1), a);
    EXPECT_EQ(zrp_option_getraw(oh2.get(), 2, 0), nullptr);
    // A later set revives the marked option in its place.
    zrp_option_replace(oh2.get(), 2, "again");
    EXPECT_EQ(oh2->noptions, 2);
    EXPECT_STREQ(zrp_oh_get(oh2.get(), 2), "again");
    // The option had been saved before, so reviving it with a new text leaves it UPDATED and not
    // NEW; its stored version is still the one to be changed.
    EXPECT_EQ(a->state, ZRP_STATE_UPDATED);
    // A null holder and key 0 are both accepted and change nothing.
    zrp_option_delete(nullptr, 2);
    zrp_option_delete(oh2.get(), 0);
}

// Each replace form sets the existing option of the key or adds one when there is none. The
// explicit length of 2 cuts "abc" to "ab".
TEST(Holder, ReplaceForms) {
    Holder oh(zrp_options_alloc(0));
    zrp_option_replace2(oh.get(), 70, "abc", 2);
    EXPECT_STREQ(zrp_oh_get(oh.get(), 70), "ab");
    zrp_option_replaceint(oh.get(), 70, 9);
    // Still one option: the integer took the place of the text under key 70, changing the value's
    // type in the same slot.
    EXPECT_EQ(oh->noptions, 1);
    EXPECT_EQ(zrp_oh_getint(oh.get(), 70, 0), 9);
    // 1LL << 40 does not fit into 32 bits, so a path that narrowed the value on its way in or out
    // would show up.
    zrp_option_replaceint64(oh.get(), 71, 1LL << 40);
    zrp_option_replacetime(oh.get(), 72, 1234);
    EXPECT_EQ(zrp_oh_getint64(oh.get(), 71, 0), 1LL << 40);
    EXPECT_EQ(zrp_oh_gettime(oh.get(), 72, 0), 1234);
    // Replacing with a null text deletes the option. It is NEW, so it is removed entirely and the
    // count falls from 3 to 2.
    zrp_option_replace(oh.get(), 70, nullptr);
    EXPECT_EQ(zrp_oh_get(oh.get(), 70), nullptr);
    EXPECT_EQ(oh->noptions, 2);
}

TEST(Holder, ReplacePreparedOptionTakesOverItsText) {
    Holder oh(zrp_options_alloc(0));
    // The slot is SAVED and then marked deleted, so the replacement has to reuse an option that
    // ordinary lookups no longer see. Searching live options alone would append a second entry
    // instead.
    zrp_option_t *slot = zrp_option_add(oh.get(), 111, "old");
    zrp_option_setstate(slot, ZRP_STATE_SAVED);
    zrp_option_setdeleted(slot, 1);
    // Inline text (short) and heap text (long) must both survive the move.
    zrp_oh_replace0(oh.get(), zrp_option_create_string(111, "short", -1));
    EXPECT_EQ(oh->options[0], slot);
    EXPECT_STREQ(zrp_oh_get(oh.get(), 111), "short");
    // The slot ends as NEW although it was SAVED before. That differs from zrp_option_replace,
    // which left a revived option UPDATED in the delete test above.
    EXPECT_EQ(slot->state, ZRP_STATE_NEW);
    std::string longText(300, 'x');
    zrp_oh_replace0(oh.get(), zrp_option_create_string(111, longText.c_str(), -1));
    EXPECT_EQ(zrp_oh_get(oh.get(), 111), longText);
    // Writing to the slot once more checks who owns the buffer. If the slot still pointed into the
    // released option, this set would touch freed memory.
    zrp_option_setstring(slot, "after the move the text is the slot's own", -1);
    EXPECT_STREQ(zrp_oh_get(oh.get(), 111), "after the move the text is the slot's own");
    zrp_oh_replace0(oh.get(), zrp_option_create_int(112, 5));  // no such key: appended
    EXPECT_EQ(oh->noptions, 2);
    zrp_oh_replace0(nullptr, zrp_option_create_int(112, 5));  // released, not leaked
}

// The source holds one option of each kind: key 8 saved, key 2 saved and then deleted, key 19 new.
// Copy and duplicate treat the three differently.
TEST(Holder, CopyDuplicateSavedSort) {
    Holder src(zrp_options_alloc(0));
    zrp_option_t *s = zrp_option_add(src.get(), 8, "dest");
    zrp_option_setstate(s, ZRP_STATE_SAVED);
    zrp_option_t *gone = zrp_option_add(src.get(), 2, "gone");
    zrp_option_setstate(gone, ZRP_STATE_SAVED);
    zrp_option_delete(src.get(), 2);
    zrp_option_addint(src.get(), 19, 1);

    Holder dest(zrp_options_alloc(0));
    // The copy puts the given text first, as the ID option, then takes the live options as NEW.
    // The deleted key 2 is left out, so the result has three entries: ID, 8 and 19.
    zrp_oh_copy("123", src.get(), dest.get());
    ASSERT_EQ(dest->noptions, 3);
    EXPECT_EQ(dest->options[0]->key, ZRP_KEY_ID);
    EXPECT_STREQ(zrp_option_get(dest->options[0]), "123");
    EXPECT_EQ(dest->options[1]->key, 8);
    EXPECT_EQ(dest->options[1]->state, ZRP_STATE_NEW);
    EXPECT_EQ(dest->options[2]->key, 19);

    // The duplicate keeps everything as it is, including the deleted option, the order and the
    // states, and adds no ID.
    Holder dup(zrp_oh_duplicate(src.get()));
    ASSERT_EQ(dup->noptions, 3);
    EXPECT_TRUE(zrp_option_isdeleted(dup->options[1]));
    EXPECT_EQ(dup->options[0]->state, ZRP_STATE_SAVED);
    EXPECT_EQ(zrp_oh_duplicate(nullptr), nullptr);

    // Marks the NEW option of key 19 as SAVED, as after a write.
    zrp_oh_saved(dup.get());
    EXPECT_EQ(dup->options[2]->state, ZRP_STATE_SAVED);
    // Sorts by ascending key: the order 8, 2, 19 becomes 2, 8, 19. The deleted option takes part
    // like the others.
    zrp_oh_sort(dup.get());
    EXPECT_EQ(dup->options[0]->key, 2);
    EXPECT_EQ(dup->options[1]->key, 8);
    EXPECT_EQ(dup->options[2]->key, 19);
}

TEST(Holder, AllTextsOfAKey) {
    Holder oh(zrp_options_alloc(0));
    zrp_option_add(oh.get(), 221, "one");
    zrp_option_add(oh.get(), 2, "x");
    zrp_option_add(oh.get(), 221, "two");
    // The list receives pointers to texts that belong to the holder, so it is created with
    // PBUF_FREE_NONE; a list that freed its entries would release them a second time. The pointers
    // are good just as long as the holder's options stay unchanged.
    pbuf_t *list = pbuf_create(4, 0, PBUF_FREE_NONE);
    // Returns the number of texts found, in the order the options were added; the option of key 2
    // between them is passed over.
    EXPECT_EQ(zrp_option_getpbuf(oh.get(), 221, list), 2);
    ASSERT_EQ(pbuf_size(list), 2);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(list, 0)), "one");
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(list, 1)), "two");
    pbuf_free(list);
}

TEST(Holder, OptionListsAndBrokenDownTimes) {
    // The list starts as null and is created by the first add that has a text. A null text returns
    // null and creates no list, so callers must expect the pointer to stay null.
    pbuf_t *list = nullptr;
    EXPECT_EQ(zrp_option_add2pbuf(&list, 5, nullptr), nullptr);
    EXPECT_EQ(list, nullptr);
    zrp_option_add2pbuf(&list, 5, "a");
    zrp_option_add2pbuf2(&list, 6, "bcd", 2);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(pbuf_size(list), 2);
    EXPECT_STREQ(zrp_option_get(static_cast<zrp_option_t *>(pbuf_getat(list, 1))), "bc");
    pbuf_free(list);  // frees the options

    Holder oh(zrp_options_alloc(0));
    struct tm tm = {};
    tm.tm_year = 124;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    // Leaves it to mktime to work out whether daylight saving applies. Both sides of the
    // comparison use local time, so the result does not depend on the time zone of the machine.
    tm.tm_isdst = -1;
    // mktime may normalise the structure it is given, so the expected value is computed from a
    // copy taken before the call.
    struct tm copy = tm;
    zrp_option_addtm(oh.get(), 21, &tm);
    EXPECT_EQ(zrp_oh_gettime(oh.get(), 21, 0), mktime(&copy));
}

// ---- printing -----------------------------------------------------------

std::string printed(const zrp_option_t *o, int flags) {
    // Prints into a temporary buffer and copies the result out by length before the buffer is
    // released, so zero bytes in the output would survive as well.
    vbuf_t v;
    vbuf_init0(&v);
    zrp_option_print(o, &v, flags);
    std::string s(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v)));
    vbuf_freeptr(&v);
    return s;
}

// One text with a blank, markup characters, a control byte and a byte above 7F shows how each form
// treats them. Hex prints two upper-case digits per byte. URL encoding turns the blank into a plus
// sign, while the CDATA form leaves it alone and writes the last two bytes as character references
// without padding.
TEST(Print, Forms) {
    zrp_option_t *o = zrp_option_create_string(ZRP_KEY_SUBJECT, "a b<&\x01\xE9", -1);
    EXPECT_EQ(printed(o, 0), "a b<&\x01\xE9");
    EXPECT_EQ(printed(o, ZRP_FLAG_HEX), "6120623C2601E9");
    EXPECT_EQ(printed(o, ZRP_FLAG_URLENCODED), "a+b%3C%26%01%E9");
    EXPECT_EQ(printed(o, ZRP_FLAG_CDATAENCODED), "a b&lt;&amp;&#x1;&#xE9;");
    // The first of HEX, URLENCODED, CDATAENCODED decides.
    EXPECT_EQ(printed(o, ZRP_FLAG_URLENCODED | ZRP_FLAG_HEX), "6120623C2601E9");
    zrp_option_free(o);
    zrp_option_t *n = zrp_option_create_int(ZRP_KEY_DLR, -12);
    EXPECT_EQ(printed(n, 0), "-12");
    zrp_option_free(n);
    // A null option prints nothing.
    EXPECT_EQ(printed(nullptr, 0), "");
}

TEST(Print, CustomOptions) {
    // The value starts with one byte giving the length of the name: 2 takes "ab" as the name and
    // leaves "x y" as the value. The literal is split because a and b are hexadecimal digits and
    // would otherwise be read as part of the escape.
    zrp_option_t *o = zrp_option_create_string(ZRP_KEY_CUSTOM_OPTION, "\x02" "abx y", -1);
    EXPECT_EQ(printed(o, ZRP_FLAG_CUSTOM_OPTION), "ab=x+y");
    // By default the value is URL encoded after an equals sign, so the blank becomes a plus sign.
    // The MIME flag switches to a header form with a colon and leaves the value as it is.
    EXPECT_EQ(printed(o, ZRP_FLAG_CUSTOM_OPTION | ZRP_FLAG_CUSTOM_OPTION_FOR_MIME), "ab: x y");
    zrp_option_free(o);
    // An empty name is still a name.
    o = zrp_option_create_string(ZRP_KEY_CUSTOM_OPTION, "\x00v", 2);
    EXPECT_EQ(printed(o, ZRP_FLAG_CUSTOM_OPTION), "=v");
    zrp_option_free(o);
}

TEST(Print, MalformedCustomOptionsAreNotReadPastTheirEnd) {
    // A client value of the single byte 7F claims a 127-byte name.
    const std::string bad[] = {std::string("\x7F"), std::string("\x05" "abc"), std::string()};
    for (const auto &b : bad) {
        zrp_option_t *o =
            zrp_option_create_string(ZRP_KEY_CUSTOM_OPTION, b.data(), static_cast<int>(b.size()));
        EXPECT_EQ(printed(o, ZRP_FLAG_CUSTOM_OPTION), "");
        EXPECT_EQ(printed(o, ZRP_FLAG_CUSTOM_OPTION | ZRP_FLAG_CUSTOM_OPTION_FOR_MIME), "");
        zrp_option_free(o);
    }
    // A name that uses every byte leaves an empty value.
    zrp_option_t *o = zrp_option_create_string(ZRP_KEY_CUSTOM_OPTION, "\x03" "abc", -1);
    EXPECT_EQ(printed(o, ZRP_FLAG_CUSTOM_OPTION), "abc=");
    zrp_option_free(o);
}

// Stands in for a protocol's own field numbers, which are separate from the keyword table: key 1
// is short_message here, not ID. A null return tells the printing functions that the field is
// unknown.
const char *field_names(int key) {
    switch (key) {
        case 1:
            return "short_message";
        case 2:
            return "source_addr";
        case 3:
            return "payload";
        default:
            return nullptr;
    }
}

// Each live option becomes name:value, separated by blanks. A key without a name is printed as a
// question mark with its number, and its value is always in hexadecimal: "xy" under key 9 gives
// ?9:7879.
TEST(Print, PduLogForm) {
    Holder oh(zrp_options_alloc(0));
    zrp_option_add(oh.get(), 2, "4711");
    zrp_option_add2(oh.get(), 3, "\x01\x02", 2);
    zrp_option_add(oh.get(), 9, "xy");
    zrp_option_t *gone = zrp_option_add(oh.get(), 1, "gone");
    // The option must be SAVED before the delete. A NEW one would be removed from the holder, and
    // the printing code would never meet a deleted option to skip.
    zrp_option_setstate(gone, ZRP_STATE_SAVED);
    zrp_option_delete(oh.get(), 1);
    // Lists the keys whose values are printed in hexadecimal; -1 ends the list. Null in place of
    // the list means that no named key is treated as binary, and control bytes are then escaped
    // instead.
    const int binary[] = {3, -1};
    vbuf_t v;
    vbuf_init0(&v);
    zrp_print(oh.get(), &v, field_names, binary);
    EXPECT_STREQ(vbuf_tostring(&v), "source_addr:4711 payload:0102 ?9:7879");
    // Empties the buffer for the next expected string. vbuf_init0 was for the first use, when the
    // structure held nothing yet.
    vbuf_init(&v);
    zrp_print(oh.get(), &v, field_names, nullptr);
    // Text from a peer never puts control bytes into a log line.
    EXPECT_STREQ(vbuf_tostring(&v), "source_addr:4711 payload:\\x01\\x02 ?9:7879");
    vbuf_init(&v);
    vbuf_append(&v, "head");
    // The separating blank comes from the printing function, because the buffer already has text
    // in it. The first field of an empty buffer gets none, as the strings above show.
    zrp_print_int(&v, -3, 2, field_names);
    EXPECT_STREQ(vbuf_tostring(&v), "head source_addr:-3");
    vbuf_t val;
    vbuf_init0(&val);
    // With an empty value not even the blank is written; the final comparison would show a doubled
    // one otherwise.
    zrp_print_vbuf(&v, &val, 2, field_names, 0);  // empty value: nothing
    vbuf_append(&val, "ab");
    zrp_print_vbuf(&v, &val, 2, field_names, 0);
    zrp_print_vbuf(&v, &val, 2, field_names, ZRP_FLAG_HEX);
    // Key 8 has no name, so the value is printed in hexadecimal although no flag asks for it.
    zrp_print_vbuf(&v, &val, 8, field_names, 0);
    EXPECT_STREQ(vbuf_tostring(&v), "head source_addr:-3 source_addr:ab source_addr:6162 ?8:6162");
    vbuf_freeptr(&val);
    vbuf_freeptr(&v);
}

// ---- SQL log tables -----------------------------------------------------

TEST(TableInfo, DescriptionsAndColumns) {
    const tableinfo_t *cl = tableinfo_find("connectorlog");
    ASSERT_NE(cl, nullptr);
    EXPECT_STREQ(cl->name, "CONNECTORLOG");
    EXPECT_STREQ(cl->idname, "logid");
    // The column array carries no count; an entry with key 0 ends it. A table without that entry
    // would send this loop, and any code walking it the same way, past the end.
    int n = 0;
    while (cl->dbcols[n].key != 0) n++;
    EXPECT_EQ(n, 33);
    const tableinfo_t *fl = tableinfo_find("FilterLog");
    ASSERT_NE(fl, nullptr);
    n = 0;
    while (fl->dbcols[n].key != 0) n++;
    EXPECT_EQ(n, 24);
    EXPECT_EQ(tableinfo_find("routelog"), nullptr);
    EXPECT_EQ(tableinfo_find(nullptr), nullptr);
    ASSERT_NE(tableinfo_findcol(cl, ZRP_KEY_ID), nullptr);
    // The same key may have a different type in each table: the ID is 64 bits wide in the
    // connector log and an int in the filter log, so a column's type has to be taken from its own
    // table.
    EXPECT_EQ(tableinfo_findcol(cl, ZRP_KEY_ID)->valuetype, ZRP_TYPE_INT64);
    EXPECT_EQ(tableinfo_findcol(fl, ZRP_KEY_ID)->valuetype, ZRP_TYPE_INT);
    EXPECT_EQ(tableinfo_findcol(cl, ZRP_KEY_SCTS)->valuetype, ZRP_TYPE_TIME);
    // STATUS is a column of the filter log but not of the connector log; asking for a column the
    // table lacks gives null, as does a null table.
    EXPECT_EQ(tableinfo_findcol(cl, ZRP_KEY_STATUS), nullptr);
    EXPECT_NE(tableinfo_findcol(fl, ZRP_KEY_STATUS), nullptr);
    EXPECT_EQ(tableinfo_findcol(nullptr, ZRP_KEY_ID), nullptr);
}

}  // namespace
