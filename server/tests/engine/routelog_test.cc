// The route log: rows written, updated and found by id in real MariaDB
// tables (the tests skip without a server), status rules, values and ids
// that hold SQL text, option and body tables, and the local queue-info
// store with its trim and the fallback when the database cannot be used.
#include "support/file_env.h"
#include "engine/routelog.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/xtime.h"
#include "store/db.h"
#include "store/db_mysql.h"
#include "store/ldb.h"
#include "store/qeinfo_db.h"
#include "support/configbase.h"
#include "support/logdir.h"
#include "support/mysql_server.h"
#include "support/tmpdir.h"

namespace {

using zavtest::MysqlServer;
using zavtest::ScratchDatabase;
using zavtest::SqlRow;

// The tests build messages from options, so the option functions need zrp_init_options before them
// and zrp_options_shutdown after. Both calls live here and not in the fixtures, which leaves the
// option tables standing from one test to the next.
class Environment : public ::testing::Environment {
public:
    void SetUp() override { zrp_init_options(); }
    void TearDown() override { zrp_options_shutdown(); }
};
// The constant matters for its initialiser, which hands the environment over while the variables
// of this namespace are set up, before a test body runs. Nothing here reads it afterwards.
const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

// A fixed start makes the expected columns computable: a message that ends five seconds later must
// show kStart + 5, whatever the clock says when the test runs.
constexpr time_t kStart = 1700000000;

// A message as the engine holds it when it is queued.
QE *message(int64_t id, const char *dest = "4670000001") {
    QE *qe = qe_create_at(kStart);
    qe->id_private = id;
    // The id is held as a number and as text. The tests select rows by the number while
    // routelog_updatestatus and routelog_find take the text, so both forms must name the same
    // message.
    snprintf(qe->id_s, sizeof qe->id_s, "%lld", static_cast<long long>(id));
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "12345");
    // A null destination leaves the option out altogether, which is not the same as adding an
    // empty one.
    if (dest != nullptr) qe_option_add(qe, ZRP_KEY_DESTADDR, dest);
    qe_option_add(qe, ZRP_KEY_USERNAME, "alice");
    qe_option_add(qe, ZRP_KEY_CONNECTOR, "smpp-in");
    qe_option_add(qe, ZRP_KEY_MESSAGE, "hello");
    qe_option_addint(qe, ZRP_KEY_STARTSECS, static_cast<int>(kStart));
    qe_option_addint(qe, ZRP_KEY_STARTMSECS, 250);
    return qe;
}

// A cell has three outcomes: its text, nullopt for an SQL NULL, and "<no row>" when the position
// lies outside the result. A missing row therefore fails a comparison instead of passing for NULL
// or being read out of bounds. The column comes before the row, so cell(o, 1, 2) is the second
// column of the third row.
std::optional<std::string> cell(const std::vector<SqlRow> &rows, size_t col, size_t row = 0) {
    if (row >= rows.size() || col >= rows[row].size()) return std::string("<no row>");
    return rows[row][col];
}

// ---- SQL route log ----------------------------------------------------------------

class RouteLogDb : public ::testing::Test {
protected:
    // Each step leans on the one before: section() needs the name of the scratch database,
    // db_createall needs the registrar and the loaded configuration, and the route log is set up
    // last, once the profile it writes through has been found.
    void SetUp() override {
        ZAV_REQUIRE_MYSQL(srv_);
        scratch_ = std::make_unique<ScratchDatabase>(srv_);
        ASSERT_TRUE(scratch_->ok());
        for (const std::string &ddl : zavtest::routelog_tables("zt_")) ASSERT_TRUE(sql().exec(ddl)) << sql().error();
        base_ = std::make_unique<zavtest::ConfigBase>();
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        // Set as soon as there is global state to undo and before the assertions that follow, so
        // TearDown also cleans up after a set-up that stops halfway. A skipped test leaves it
        // false.
        started_ = true;
        // The prefix must match the zt_ tables created above, since the tests read those tables by
        // name.
        conf_ = base_->load("TABLE_PREFIX=zt_\nDBPROFILE=main\nROUTELOGDB=1\nROUTELOGSIZE=0\n" + section());
        ASSERT_NE(conf_, nullptr);
        ASSERT_EQ(db_createall(conf_), 0);
        globalprofile = db_findprofile("main");
        ASSERT_NE(globalprofile, nullptr);
        // Any value from 40 up puts the country and network codes in columns of their own.
        // MccAndMncFollowTheSchema changes this global, and setting it here gives the next test
        // the usual value again.
        globalprofile_schema = 46;
        ASSERT_EQ(routelog_init(conf_), 0);
        ASSERT_EQ(routelog_load(), 0);
        ASSERT_EQ(routelog_usedb(), 1);
    }
    // The reverse of SetUp: the route log lets go before the database profiles it uses, and the
    // scratch database is dropped last, when nothing is connected through a profile any more.
    void TearDown() override {
        if (!started_) return;
        routelog_destroy();
        db_destroy();
        db_clear_registrars();
        base_.reset();
        scratch_.reset();
    }

    std::string section() const {
        return "DB main <\nTYPE=MYSQL\nHOST=" + srv_.host + "\nPORT=" + srv_.port + "\nDBNAME=" + scratch_->name() +
               "\nUSERNAME=" + srv_.user + "\nPASSWORD=" + srv_.password + "\n>\n";
    }
    zavtest::MysqlClient &sql() { return scratch_->client(); }
    // Reads through the test's own client and not through the route log, so an expectation sees
    // what the table really holds. An unknown id gives an empty result, not an error.
    std::vector<SqlRow> row(const std::string &cols, int64_t id) {
        return sql().query("SELECT " + cols + " FROM zt_routelog WHERE msgid=" + std::to_string(id));
    }
    // The option rows of a message, but for the queue priority every
    // message carries (QPRIORITY 3 unless set).
    std::vector<SqlRow> options(int64_t id) {
        // Sorting by key lets the tests address option rows by position: with keys 14, 41 and 116
        // present, these are rows 0, 1 and 2.
        return sql().query("SELECT optionkey, data FROM zt_messageoption WHERE id=" + std::to_string(id) +
                           " AND optionkey<>118 ORDER BY optionkey");
    }
    std::string count(const std::string &table) { return sql().scalar("SELECT COUNT(*) FROM " + table); }

    MysqlServer srv_;
    std::unique_ptr<ScratchDatabase> scratch_;
    zavtest::LogDir logs_;
    std::unique_ptr<zavtest::ConfigBase> base_;
    dynconf3_t *conf_ = nullptr;
    bool started_ = false;
};

TEST_F(RouteLogDb, QueuedDeliveredThenReceipt) {
    QE *qe = message(1001);
    qe_option_add(qe, ZRP_KEY_SERVICETYPE, "svc");
    // The length is passed because the second byte is 0, where a plain C string would end after
    // the first.
    qe_option_add2(qe, ZRP_KEY_UDH, "\x05\x00\x03\x2a\x02\x01", 6);
    // The last two arguments switch on the body table and the option table, in that order. With
    // both set, one call writes the main row, the body and the options that have no column.
    routelog_add(qe, ZRP_STATUS_QUEUED, "smpp-out", 1, 1);

    // The start is stored both as seconds and as an SQL time. unix_timestamp turns the latter back
    // into seconds, so the two columns can be held against the same number.
    auto r = row("status, sourceaddr, destaddr, username, inconnector, outconnector, startsecs, "
                 "unix_timestamp(starttime), startmsecs, charcode, msgtype, endtime",
                 1001);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(cell(r, 0), "8");
    EXPECT_EQ(cell(r, 1), "12345");
    EXPECT_EQ(cell(r, 2), "4670000001");
    EXPECT_EQ(cell(r, 3), "alice");
    EXPECT_EQ(cell(r, 4), "smpp-in");
    EXPECT_EQ(cell(r, 5), "smpp-out");
    EXPECT_EQ(cell(r, 6), std::to_string(kStart));
    EXPECT_EQ(cell(r, 7), std::to_string(kStart));
    EXPECT_EQ(cell(r, 8), "250");
    EXPECT_EQ(cell(r, 9), "0");  // no CHARCODE: 0
    EXPECT_EQ(cell(r, 10), "1");
    // No end is known while the message is queued, and the column stays NULL instead of holding a
    // zero time.
    EXPECT_EQ(cell(r, 11), std::nullopt);
    auto o = options(1001);
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(cell(o, 0, 0), "14");
    EXPECT_EQ(cell(o, 1, 0), "0500032A0201");  // the header in hex
    EXPECT_EQ(cell(o, 0, 1), "41");
    EXPECT_EQ(cell(o, 1, 1), "svc");
    // Bodies are stored as hexadecimal text: "hello" is 68 65 6C 6C 6F.
    EXPECT_EQ(sql().scalar("SELECT data FROM zt_messagebody WHERE id=1001"), "68656C6C6F");
    EXPECT_EQ(sql().scalar("SELECT data FROM zt_messageoption WHERE id=1001 AND optionkey=118"), "3");

    // Delivered: only what changed is written.
    qe_option_replace(qe, ZRP_KEY_SERVICETYPE, "svc2");
    qe_option_add(qe, ZRP_KEY_KEYWORD, "kw");
    qe_option_replace(qe, ZRP_KEY_MESSAGE, "bye");
    qe_option_add(qe, ZRP_KEY_SMSCID, "C-77");
    // The end time travels in the fields of the message itself and not as an option. The update
    // below fills endsecs, endtime and endmsecs from it.
    qe->endsecs = kStart + 5;
    qe->endmsecs = 10;
    routelog_update(qe, ZRP_STATUS_DELIVERED, "smpp-out", 1, 1);
    r = row("status, smscid, endsecs, unix_timestamp(endtime), endmsecs, username", 1001);
    EXPECT_EQ(cell(r, 0), "1");
    EXPECT_EQ(cell(r, 1), "C-77");
    EXPECT_EQ(cell(r, 2), std::to_string(kStart + 5));
    EXPECT_EQ(cell(r, 3), std::to_string(kStart + 5));
    EXPECT_EQ(cell(r, 4), "10");
    EXPECT_EQ(cell(r, 5), "alice");
    o = options(1001);
    // The header under key 14 was not touched and keeps its row, key 41 gets its new value in
    // place, and the keyword adds a third row under 116.
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(cell(o, 1, 1), "svc2");
    EXPECT_EQ(cell(o, 0, 2), "116");
    EXPECT_EQ(cell(o, 1, 2), "kw");
    EXPECT_EQ(sql().scalar("SELECT data FROM zt_messagebody WHERE id=1001"), "627965");
    // The body was overwritten under the same id, from 68656C6C6F to 627965 ("bye"). A second
    // insert would have left two rows here.
    EXPECT_EQ(count("zt_messagebody"), "1");

    // The receipt: status, last report time, buffered status, parts.
    dlrinfo_t *info = dlrinfo_create();
    info->status = ZRP_STATUS_DELIVERED;
    info->bufferedstatus = 2;
    info->npdus = 3;
    // Taken before the call, so the stored report time can't be earlier. The upper bound leaves
    // five seconds for a slow machine.
    time_t before = xgetsecs2("test");
    routelog_updatestatus("1001", info);
    dlrinfo_free(info);
    r = row("status, lastdlrsecs, bufferedstatus, npdus, lastdlrmsecs", 1001);
    EXPECT_EQ(cell(r, 0), "1");
    // A NULL here would make the dereference below undefined, so the test has to stop first.
    ASSERT_TRUE(cell(r, 1).has_value());
    long long last = std::stoll(*cell(r, 1));
    EXPECT_GE(last, before);
    EXPECT_LE(last, before + 5);
    EXPECT_EQ(cell(r, 2), "2");
    EXPECT_EQ(cell(r, 3), "3");

    // Found by id.
    routelogentry_t *rle = routelog_find("1001");
    ASSERT_NE(rle, nullptr);
    EXPECT_STREQ(rle->id, "1001");
    EXPECT_EQ(zrp_oh_getint(&rle->oh, ZRP_KEY_STATUS, -1), 1);
    EXPECT_STREQ(zrp_oh_get(&rle->oh, ZRP_KEY_USERNAME), "alice");
    EXPECT_STREQ(zrp_oh_get(&rle->oh, ZRP_KEY_SOURCEADDR), "12345");
    EXPECT_STREQ(zrp_oh_get(&rle->oh, ZRP_KEY_OUTCONNECTOR), "smpp-out");
    EXPECT_STREQ(zrp_oh_get(&rle->oh, ZRP_KEY_CONNECTOR), "smpp-in");
    EXPECT_STREQ(zrp_oh_get(&rle->oh, ZRP_KEY_SMSCID), "C-77");
    EXPECT_EQ(zrp_oh_gettime(&rle->oh, ZRP_KEY_STARTSECS, 0), kStart);
    EXPECT_EQ(zrp_oh_gettime(&rle->oh, ZRP_KEY_ENDSECS, 0), kStart + 5);
    // A found entry offers the columns under option keys, and the names are not always alike:
    // npdus comes back as ZRP_KEY_PDUSEQMAX and inconnector as ZRP_KEY_CONNECTOR.
    EXPECT_EQ(zrp_oh_getint(&rle->oh, ZRP_KEY_PDUSEQMAX, -1), 3);
    EXPECT_EQ(zrp_oh_get(&rle->oh, ZRP_KEY_REASON), nullptr);  // NULL columns are left out
    // An option read from a row carries the mark of a value that is already stored.
    // zrp_option_get0 gives the option itself, as the getters used above return only its value.
    zrp_option_t *status = zrp_option_get0(&rle->oh, ZRP_KEY_STATUS);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->state, ZRP_STATE_SAVED);
    routelogentry_free(rle);
    EXPECT_EQ(routelog_find("1002"), nullptr);
    EXPECT_EQ(routelog_find(nullptr), nullptr);
    qe_free0(qe);
}

// A later status above 8 (queued) gives way to a final one already stored: delivered (1) stays 1
// when orphaned (9) arrives. A later status below 8 does replace it, so failed (3) overwrites
// delivered. From queued or in process, each later status in the table is taken.
TEST_F(RouteLogDb, StatusAboveQueuedNeverReplacesAFinalStatus) {
    struct Case {
        int first;       // status the row is inserted with (then updated to, when final)
        int later;       // status brought by a receipt or an orphaning
        // Chooses the road: routelog_updatestatus with only the id and a report, or
        // routelog_update with the message at hand.
        bool via_receipt;
        int stored;
        // In these cases only an orphaning brought by a receipt sets the end time, and it does so
        // even when the status itself is kept. The update road writes none, because the messages
        // carry no end of their own.
        bool endtime_set;
    };
    const Case cases[] = {
        {ZRP_STATUS_DELIVERED, ZRP_STATUS_ORPHANED, true, 1, true},
        {ZRP_STATUS_QUEUED, ZRP_STATUS_ORPHANED, true, 9, true},
        {ZRP_STATUS_FAILED, ZRP_STATUS_ORPHANED, false, 3, false},
        {ZRP_STATUS_QUEUED, ZRP_STATUS_ORPHANED, false, 9, false},
        {ZRP_STATUS_INPROCESS, ZRP_STATUS_RELAYED, true, 2, false},
        {ZRP_STATUS_QUEUED, ZRP_STATUS_UNKNOWN, false, 11, false},
        {ZRP_STATUS_DELIVERED, ZRP_STATUS_FAILED, true, 3, false},
    };
    int64_t id = 2000;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.later));
        // A fresh id for each case, from 2001 on, keeps the rows independent of one another.
        QE *qe = message(++id);
        routelog_add(qe, ZRP_STATUS_QUEUED, nullptr, 0, 0);
        // The row always starts as queued, so a final first status arrives by an update, just as
        // it would for a real message.
        if (c.first != ZRP_STATUS_QUEUED) routelog_update(qe, c.first, nullptr, 0, 0);
        if (c.via_receipt) {
            dlrinfo_t *info = dlrinfo_create();
            info->status = static_cast<zrp_status_t>(c.later);
            routelog_updatestatus(qe_id_s(qe), info);
            dlrinfo_free(info);
        } else {
            routelog_update(qe, c.later, nullptr, 0, 0);
        }
        auto r = row("status, endtime IS NOT NULL, bufferedstatus", id);
        EXPECT_EQ(cell(r, 0), std::to_string(c.stored));
        EXPECT_EQ(cell(r, 1), c.endtime_set ? "1" : "0");
        EXPECT_EQ(cell(r, 2), std::nullopt);  // -1: none written
        qe_free0(qe);
    }
}

TEST_F(RouteLogDb, IdsAndValuesHoldingSqlAreOnlyValues) {
    // Two rows with different users, written around the route log, make it visible which row a
    // lookup returned.
    ASSERT_TRUE(sql().exec("INSERT INTO zt_routelog (msgid, status, username) VALUES (5, 1, 'u5'), (6, 1, 'u6')"));
    // The first three try to leave a quoted value, by a quote, by a second statement and by a
    // backslash ahead of the quote. The last has no quote at all and would only matter if the id
    // stood bare in the statement.
    const char *hostile[] = {"5' OR '1'='1", "5'; DELETE FROM zt_routelog; --", "5\\' OR 1=1 -- ",
                             "6 OR 1=1"};
    for (const char *id : hostile) {
        SCOPED_TRACE(id);
        routelogentry_t *rle = routelog_find(id);
        // Either nothing, or the row the number at the front names (the
        // server reads a text compared with a number that way); never
        // another row and never a changed table.
        if (rle != nullptr) {
            const char *user = zrp_oh_get(&rle->oh, ZRP_KEY_USERNAME);
            ASSERT_NE(user, nullptr);
            EXPECT_EQ(std::string(user), id[0] == '5' ? "u5" : "u6");
            routelogentry_free(rle);
        }
        dlrinfo_t *info = dlrinfo_create();
        info->status = ZRP_STATUS_FAILED;
        // This may change the status of the row that the leading number names, so the check below
        // counts the rows and does not compare their statuses.
        routelog_updatestatus(id, info);
        dlrinfo_free(info);
        EXPECT_EQ(count("zt_routelog"), "2");
    }
    EXPECT_EQ(sql().scalar("SELECT GROUP_CONCAT(msgid ORDER BY msgid) FROM zt_routelog"), "5,6");

    // Values from a peer go in and come back exactly.
    QE *qe = message(7, "x'); DROP TABLE zt_routelog; --");
    qe_option_replace(qe, ZRP_KEY_SOURCEADDR, "a\\'b\"c");
    // Pasted in unescaped, this text would close its own tuple and open another one, which is why
    // exactly one option row is expected below.
    qe_option_add(qe, ZRP_KEY_SERVICETYPE, "'),(7,1,'x");
    routelog_add(qe, ZRP_STATUS_QUEUED, "o'ut", 1, 1);
    auto r = row("destaddr, sourceaddr, outconnector", 7);
    EXPECT_EQ(cell(r, 0), "x'); DROP TABLE zt_routelog; --");
    EXPECT_EQ(cell(r, 1), "a\\'b\"c");
    EXPECT_EQ(cell(r, 2), "o'ut");
    auto o = options(7);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(cell(o, 1), "'),(7,1,'x");
    qe_free0(qe);
}

TEST_F(RouteLogDb, WhatIsAndIsNotWritten) {
    // No destination: destaddr ''.
    QE *nodest = message(3001, nullptr);
    routelog_add(nodest, ZRP_STATUS_QUEUED, nullptr, 0, 0);
    // An empty text and not NULL: nullopt would not compare equal to "", and neither would "<no
    // row>".
    EXPECT_EQ(cell(row("destaddr", 3001), 0), "");
    qe_free0(nodest);

    // Query responses and tunnelled reports leave no row.
    for (int type : {ZRP_MSGTYPE_QUERY_RESP, ZRP_MSGTYPE_TUNNEL_DLR}) {
        QE *qe = message(3100 + type);
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, type);
        routelog_add(qe, ZRP_STATUS_QUEUED, nullptr, 1, 1);
        EXPECT_TRUE(row("status", 3100 + type).empty()) << type;
        qe_free0(qe);
    }

    // A part merged into a whole message is not updated on its own.
    QE *part = message(3200);
    routelog_add(part, ZRP_STATUS_QUEUED, nullptr, 0, 0);
    // Set after the first write, so a queued row exists that the update could change. It must
    // still read 8 afterwards.
    part->flags |= 0x200;
    routelog_update(part, ZRP_STATUS_DELIVERED, nullptr, 0, 0);
    EXPECT_EQ(cell(row("status", 3200), 0), "8");
    qe_free0(part);

    // Without bodies and options enabled only the row is written.
    QE *plain = message(3300);
    qe_option_add(plain, ZRP_KEY_SERVICETYPE, "svc");
    routelog_add(plain, ZRP_STATUS_QUEUED, nullptr, 0, 0);
    EXPECT_TRUE(options(3300).empty());
    EXPECT_EQ(sql().scalar("SELECT COUNT(*) FROM zt_messagebody WHERE id=3300"), "0");
    // The body was left unsaved: a later writer with bodies on inserts it.
    routelog_update(plain, ZRP_STATUS_DELIVERED, nullptr, 1, 0);
    EXPECT_EQ(sql().scalar("SELECT data FROM zt_messagebody WHERE id=3300"), "68656C6C6F");
    qe_free0(plain);

    // Removed options: the column becomes NULL, the option row goes.
    QE *qe = message(3400);
    qe_option_add(qe, ZRP_KEY_NOTE, "first");
    qe_option_add(qe, ZRP_KEY_SERVICETYPE, "svc");
    routelog_add(qe, ZRP_STATUS_QUEUED, nullptr, 1, 1);
    EXPECT_EQ(cell(row("note", 3400), 0), "first");
    qe_option_delete(qe, ZRP_KEY_NOTE);
    qe_option_delete(qe, ZRP_KEY_SERVICETYPE);
    // The status stays the same, so the two removals are all that this update has to carry to the
    // tables.
    routelog_update(qe, ZRP_STATUS_QUEUED, nullptr, 1, 1);
    EXPECT_EQ(cell(row("note", 3400), 0), std::nullopt);
    EXPECT_TRUE(options(3400).empty());
    qe_free0(qe);
}

TEST_F(RouteLogDb, MccAndMncFollowTheSchema) {
    // 39 and 40 lie on either side of the boundary: 40 is the first schema whose main table takes
    // the two codes.
    for (int schema : {39, 40}) {
        globalprofile_schema = schema;
        QE *qe = message(4000 + schema);
        qe_option_addint(qe, ZRP_KEY_MCC, 240);
        qe_option_addint(qe, ZRP_KEY_MNC, 8);
        // The option table has to be on, since under schema 39 it is where the codes end up.
        routelog_add(qe, ZRP_STATUS_QUEUED, nullptr, 0, 1);
        auto r = row("mcc, mnc", 4000 + schema);
        auto o = options(4000 + schema);
        if (schema < 40) {
            EXPECT_EQ(cell(r, 0), std::nullopt);
            ASSERT_EQ(o.size(), 2u);
            EXPECT_EQ(cell(o, 0, 0), "206");
            EXPECT_EQ(cell(o, 1, 0), "240");
        } else {
            EXPECT_EQ(cell(r, 0), "240");
            EXPECT_EQ(cell(r, 1), "8");
            // Under schema 40 the codes go to the columns alone and are not repeated as options.
            EXPECT_TRUE(o.empty());
        }
        qe_free0(qe);
    }
}

TEST_F(RouteLogDb, OnWhateverTheLocalSizeSays) {
    // ROUTELOGSIZE=0 in the fixture's configuration: the SQL log is on.
    EXPECT_EQ(routelog_getsize(), 100);
    QE *qe = message(5001);
    // A first insert has no earlier status to protect, so orphaned is stored as it is.
    routelog_add(qe, ZRP_STATUS_ORPHANED, nullptr, 0, 0);
    EXPECT_EQ(cell(row("status", 5001), 0), "9");
    qe_free0(qe);
}

// ---- local store ------------------------------------------------------------------

class RouteLogLocal : public ::testing::Test {
protected:
    // The directory and the backend must be chosen before routelog_init, which opens the store.
    // The path belongs to spool_, which lives until after TearDown, so the pointer handed over
    // stays valid for the whole test.
    void SetUp() override {
        ldb_set_spooldir(spool_.path().c_str());
        qeinfo_db_setbackend(BACKEND_LEVELDB);
    }
    // The route log closes its store first, while the directory and backend it was opened with are
    // still set. Only then do the globals go back for other tests.
    void TearDown() override {
        routelog_destroy();
        globalprofile = nullptr;
        qeinfo_db_setbackend(BACKEND_TC);
        ldb_set_spooldir(nullptr);
    }
    // Gives -1 both for an unknown id and for an entry without a status, and frees the entry so
    // callers can compare in one line.
    int status_of(const char *id) {
        routelogentry_t *rle = routelog_find(id);
        if (rle == nullptr) return -1;
        int s = zrp_oh_getint(&rle->oh, ZRP_KEY_STATUS, -1);
        routelogentry_free(rle);
        return s;
    }
    zavtest::TmpDir spool_;
    zavtest::LogDir logs_;
    zavtest::ConfigBase base_;
};

// With room for three, adding 100 to 104 pushes out 100 and 101. The later steps work on 103 and
// 104, which are still inside the limit.
TEST_F(RouteLogLocal, KeepsTheNewestAndFollowsReceipts) {
    dynconf3_t *conf = base_.load("ROUTELOGSIZE=3\n");
    ASSERT_EQ(routelog_init(conf), 0);
    EXPECT_EQ(routelog_usedb(), 0);
    for (int i = 0; i < 5; i++) {
        QE *qe = message(100 + i);
        // Starts one second apart leave no doubt about which messages are the oldest. The option
        // is replaced because message() has already added kStart.
        qe_option_replace(qe, ZRP_KEY_STARTSECS, std::to_string(kStart + i).c_str());
        routelog_add(qe, ZRP_STATUS_QUEUED, "out", 0, 0);
        qe_free0(qe);
    }
    EXPECT_EQ(status_of("100"), -1);
    EXPECT_EQ(status_of("101"), -1);
    EXPECT_EQ(status_of("104"), ZRP_STATUS_QUEUED);

    dlrinfo_t *info = dlrinfo_create();
    info->status = ZRP_STATUS_DELIVERED;
    routelog_updatestatus("104", info);
    dlrinfo_free(info);
    routelogentry_t *rle = routelog_find("104");
    ASSERT_NE(rle, nullptr);
    EXPECT_EQ(zrp_oh_getint(&rle->oh, ZRP_KEY_STATUS, -1), ZRP_STATUS_DELIVERED);
    // The receipt carries no user name, so finding it here shows that the record was amended and
    // not written anew from the report.
    EXPECT_STREQ(zrp_oh_get(&rle->oh, ZRP_KEY_USERNAME), "alice");
    routelogentry_free(rle);

    // A new object with the same id: the update reaches the record through the id and needs no tie
    // to the message that was first logged.
    QE *qe = message(103);
    routelog_update(qe, ZRP_STATUS_FAILED, nullptr, 0, 0);
    EXPECT_EQ(status_of("103"), ZRP_STATUS_FAILED);
    qe_free0(qe);
}

TEST_F(RouteLogLocal, SizeZeroLogsNothing) {
    ASSERT_EQ(routelog_init(base_.load("ROUTELOGSIZE=0\n")), 0);
    QE *qe = message(200);
    routelog_add(qe, ZRP_STATUS_QUEUED, nullptr, 0, 0);
    EXPECT_EQ(status_of("200"), -1);
    // A refresh alone turns the log on, with no destroy and init between, and the message that was
    // ignored before is accepted now.
    routelog_refresh(base_.load("ROUTELOGSIZE=10\n"));
    routelog_add(qe, ZRP_STATUS_QUEUED, nullptr, 0, 0);
    EXPECT_EQ(status_of("200"), ZRP_STATUS_QUEUED);
    qe_free0(qe);
}

// Once destroyed the route log is off until it is set up again: a late
// writer neither reopens the closed store nor leaves a record in it.
TEST_F(RouteLogLocal, AfterDestroyNothingIsWritten) {
    ASSERT_EQ(routelog_init(base_.load("ROUTELOGSIZE=10\n")), 0);
    routelog_destroy();
    EXPECT_EQ(routelog_getsize(), 0);
    QE *qe = message(250);
    routelog_add(qe, ZRP_STATUS_QUEUED, nullptr, 0, 0);
    routelog_update(qe, ZRP_STATUS_DELIVERED, nullptr, 0, 0);
    // The second init opens the same directory, so a record left by the late calls would be found
    // here.
    ASSERT_EQ(routelog_init(base_.load("ROUTELOGSIZE=10\n")), 0);
    EXPECT_EQ(status_of("250"), -1);
    qe_free0(qe);
}

TEST_F(RouteLogLocal, DatabaseWithoutProfileFallsBackToTheLocalStore) {
    // ROUTELOGDB on at start: the local store is not opened then.
    ASSERT_EQ(routelog_init(base_.load("ROUTELOGDB=1\n")), 0);
    // With no profile to write through, routelog_load turns the database off and still returns 0.
    // The fallback counts as a successful start.
    globalprofile = nullptr;
    EXPECT_EQ(routelog_load(), 0);
    EXPECT_EQ(routelog_usedb(), 0);
    QE *qe = message(300);
    routelog_add(qe, ZRP_STATUS_QUEUED, nullptr, 0, 0);
    // The configuration names no ROUTELOGSIZE, so the default size must be above zero for this
    // record to be kept.
    EXPECT_EQ(status_of("300"), ZRP_STATUS_QUEUED);
    qe_free0(qe);
    // The switch is silent for the caller, and the log line is what tells an operator that the
    // database is not in use.
    bool said = false;
    for (const auto &l : logs_.lines("general"))
        if (l.find("Can't use ROUTELOGDB without DBPROFILE") != std::string::npos) said = true;
    EXPECT_TRUE(said);
}

}  // namespace
