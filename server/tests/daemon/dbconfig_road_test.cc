// zavd with its connectors held in the database (DBCONFIG), as real
// processes against the test MariaDB: the sections are copied into the
// tables with --initdbconfig, zavd starts from the tables alone and carries
// SMPP traffic to a zavsink centre, a changed row moves the traffic to
// another centre at the next --refresh, and tables or a database that cannot
// be read end the start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/mysql_server.h"
#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Run in this order by SetUp, so zavsystem exists before the row is inserted into it. Options
// belong to a connector through connectorid, and the disabled columns default to 0, so a row
// inserted without naming that column is active.
const char *const kTables[] = {
    "CREATE TABLE cfg_general (keyname VARCHAR(64), value VARCHAR(2000), keyorder INTEGER DEFAULT 0, "
    "updated DATETIME)",
    "CREATE TABLE cfg_connectors (id INTEGER AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), note VARCHAR(2000), "
    "connector_order INTEGER DEFAULT 0, disabled TINYINT DEFAULT 0 NOT NULL, updated DATETIME)",
    "CREATE TABLE cfg_connectoroptions (connectorid INTEGER, keyorder INTEGER, keyname VARCHAR(64), "
    "value VARCHAR(2000), note VARCHAR(2000), disabled TINYINT DEFAULT 0 NOT NULL, updated DATETIME)",
    "CREATE TABLE cfg_plugins (id INTEGER AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), instances INTEGER, "
    "`offset` INTEGER, library VARCHAR(255), config VARCHAR(255), note VARCHAR(2000), dbprofile VARCHAR(64), "
    "disabled TINYINT DEFAULT 0 NOT NULL, updated DATETIME)",
    "CREATE TABLE cfg_satpools (id INTEGER AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), threaded TINYINT, "
    "quoted_reply TINYINT, ignore_destaddr TINYINT, random TINYINT, expire INTEGER, addressrange VARCHAR(255), "
    "note VARCHAR(2000), softfail TINYINT DEFAULT 0, disabled TINYINT DEFAULT 0 NOT NULL, updated DATETIME)",
    "CREATE TABLE zavsystem (keyname VARCHAR(64) NOT NULL, value VARCHAR(255), UNIQUE KEY (keyname))",
    "INSERT INTO zavsystem (keyname, value) VALUES ('zavschema', '46')",
};

// Polls every 50 ms until the condition holds or the limit has passed. After the deadline the
// condition is tried once more, so one that came true during the last sleep still counts. It may
// be called many times and should change nothing.
bool eventually(const std::function<bool()> &cond, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > end) return cond();
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool contains(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// Prepares the tables and an empty base directory but starts no server, since each test writes its
// own server.cfg first. The tests then act from outside only: they run zavd with options, change
// rows over SQL, and look at the output, the log and the sinks' record files.
class DbconfigRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ZAV_REQUIRE_MYSQL(srv_);
        db_ = std::make_unique<zavtest::ScratchDatabase>(srv_);
        ASSERT_TRUE(db_->ok());
        for (const char *ddl : kTables) ASSERT_TRUE(db_->client().exec(ddl)) << db_->client().error();
        base_ = dir_.file("base");
        mkdir(base_.c_str(), 0700);
        zavd_ = std::make_unique<zavtest::ZavdProcess>(base_);
    }

    // The server is a parameter so that a test can point the profile at another address while the
    // database name stays the same. The text ends after the profile section, so a line appended to
    // it, such as DBCONFIG, is again a general setting.
    std::string general(const zavtest::MysqlServer &srv) const {
        return "DBPROFILE=main\nLOGLEVEL=DEBUG\nROUTING=routing\n" +
               zavtest::mysql_profile_section(srv, "main", db_->name(), 2);
    }

    // The incoming connector listens on in_port and the outgoing one connects to out_port. The
    // apostrophe in the password is a quote character in SQL, so the copy into the tables has to
    // escape it.
    static std::string connectors(int in_port, int out_port) {
        return "CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nIDLETIMEOUT=300\n"
               "ADDRESS=127.0.0.1:" + std::to_string(in_port) + "\nUSERS=users\n>\n"
               "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
               std::to_string(out_port) + "\nUSERNAME=zav\nPASSWORD=zav'pw\n>\n";
    }

    // Sends one message through the incoming connector; true once answered
    // with status 0.
    static bool send(int port, const std::string &dest) {
        zavtest::SmppClient c;
        // The name and password must match the line the test writes to the users file.
        if (!c.connect(port) || c.bind("alice", "secret1") != 0) return false;
        zavtest::SmppMessage m;
        m.destination = dest;
        m.text = "via the database";
        // Asks for no delivery report, so the answer to the submit is all the client has to wait
        // for.
        m.registered_delivery = 0;
        // The answer shows that zavd took the message, not that the centre has it, which is why
        // the callers poll the sink's record afterwards.
        if (c.submit(m).size() != 1 || !c.wait_answered(30000)) return false;
        c.unbind();
        return true;
    }

    zavtest::MysqlServer srv_;
    std::unique_ptr<zavtest::ScratchDatabase> db_;
    zavtest::TmpDir dir_;
    std::string base_;
    // Declared last and so destroyed first, before the directory and the database the process
    // works with.
    std::unique_ptr<zavtest::ZavdProcess> zavd_;
};

TEST_F(DbconfigRoad, StartsFromTheTablesCarriesTrafficAndAppliesAChangedRowOnRefresh) {
    // Each centre writes its own record file, which is how the test tells which one a message went
    // to.
    const std::string rec_a = dir_.file("a.rec"), rec_b = dir_.file("b.rec");
    const int port_a = zavtest::free_tcp_port(), port_b = zavtest::free_tcp_port();
    zavtest::SinkProcess sink_a(port_a, {"--record", rec_a});
    zavtest::SinkProcess sink_b(port_b, {"--record", rec_b});
    ASSERT_TRUE(sink_a.start());
    ASSERT_TRUE(sink_b.start());
    const int in_port = zavtest::free_tcp_port();
    // Only the connector sections move into the tables. The users and routing files stay in the
    // base directory, and the USERS option goes on naming the first of them.
    zavd_->write_file("users", "alice secret1\n");
    zavd_->write_file("routing", "smppin out\n");

    // The sections go into the tables; server.cfg keeps only the database.
    zavd_->write_config(general(srv_) + connectors(in_port, port_a));
    std::string out;
    // The run ends with status 1 even though the copy succeeds, so the message with the counts is
    // what proves it.
    EXPECT_EQ(zavd_->run({"--initdbconfig"}, &out), 1);
    EXPECT_TRUE(contains(out, "Added 2 connectors, 0 plugins, 0 sat pools to configuration in database.")) << out;
    EXPECT_EQ(db_->client().scalar("SELECT value FROM cfg_connectoroptions WHERE keyname='USERS'"), "users");
    // With the connector sections gone from server.cfg, a server that carries traffic can have
    // them only from the tables.
    zavd_->write_config(general(srv_) + "DBCONFIG\n");

    ASSERT_TRUE(zavd_->start()) << zavd_->output() << zavd_->log();
    ASSERT_TRUE(send(in_port, "4791000001")) << zavd_->log();
    EXPECT_TRUE(eventually([&] { return contains(zavtest::TmpDir::read(rec_a), "4791000001"); }, 30s));
    // The name of the last good export is kept twice, in this row and as the target of the link
    // dbconfig/lastok, and the two must agree.
    const std::string first = db_->client().scalar("SELECT value FROM zavsystem WHERE keyname='dbconfig_lastok'");
    ASSERT_FALSE(first.empty());
    char target[128] = {};
    // readlink does not terminate what it writes; the zeroed buffer and the byte held back do.
    ASSERT_GT(readlink((base_ + "/dbconfig/lastok").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(first, target);

    // The outgoing connector moves to the other centre.
    ASSERT_TRUE(db_->client().exec(
        "UPDATE cfg_connectoroptions SET value='127.0.0.1:" + std::to_string(port_b) +
        "', updated=NOW() + INTERVAL 1 MINUTE WHERE keyname='ADDRESS' AND connectorid=(SELECT id FROM "
        "cfg_connectors WHERE name='out')"));
    // The changed row was stamped a minute ahead, so it counts as newer than the first export even
    // if both fall within the same second.
    EXPECT_EQ(zavd_->run({"--refresh"}, &out), 0) << out;
    ASSERT_TRUE(send(in_port, "4791000002")) << zavd_->log();
    EXPECT_TRUE(eventually([&] { return contains(zavtest::TmpDir::read(rec_b), "4791000002"); }, 30s))
        << zavd_->log();
    // Looked at only after the message has reached the second centre, so its absence here is not a
    // matter of timing.
    EXPECT_FALSE(contains(zavtest::TmpDir::read(rec_a), "4791000002"));
    const std::string second = db_->client().scalar("SELECT value FROM zavsystem WHERE keyname='dbconfig_lastok'");
    // A refresh that reads well makes a new export and moves the record to it.
    EXPECT_NE(second, first);

    // A row that does not read: the refresh falls back to the last good
    // export, traffic goes on as before and the record stays.
    ASSERT_TRUE(db_->client().exec(
        "INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, value, updated) SELECT id, 99, "
        "'NO_SUCH_KEY', '1', NOW() + INTERVAL 2 MINUTE FROM cfg_connectors WHERE name='out'"));
    // The status is 0 here as well, so it does not tell a fallback from a refresh that took the
    // new rows; the unchanged record below does.
    EXPECT_EQ(zavd_->run({"--refresh"}, &out), 0) << out;
    ASSERT_TRUE(send(in_port, "4791000003")) << zavd_->log();
    // Arrival at the second centre shows that the fallback uses the latest good export, not the
    // first one, which pointed at the other centre.
    EXPECT_TRUE(eventually([&] { return contains(zavtest::TmpDir::read(rec_b), "4791000003"); }, 30s))
        << zavd_->log();
    EXPECT_EQ(db_->client().scalar("SELECT value FROM zavsystem WHERE keyname='dbconfig_lastok'"), second);
    EXPECT_EQ(zavd_->stop(), 0);
}

TEST_F(DbconfigRoad, UnreadableTablesOrADownDatabaseEndTheStart) {
    // The general settings name this file; an empty one keeps the start from ending over routing
    // instead of the tables.
    zavd_->write_file("routing", "");
    // One missing table is enough to end the start, even one whose contents no connector here
    // needs.
    ASSERT_TRUE(db_->client().exec("DROP TABLE cfg_plugins"));
    zavd_->write_config(general(srv_) + "DBCONFIG\n");
    // In the foreground the run lasts until the process ends, so its exit status can be checked
    // directly.
    EXPECT_EQ(zavd_->run({"--fg"}), 1);
    EXPECT_TRUE(contains(zavd_->log(), "Can't access database table `cfg_plugins'")) << zavd_->log();

    // Nothing listens where the profile points.
    zavtest::MysqlServer down = srv_;
    // A port that was just found free, so the connection attempt is refused.
    down.port = std::to_string(zavtest::free_tcp_port());
    // With a socket path still set, the client could reach the running server past the port.
    down.socket.clear();
    zavd_->write_config(general(down) + "DBCONFIG\n");
    std::string out;
    EXPECT_EQ(zavd_->run({"--fg"}, &out), 1);
    // The message is looked for in the printed output and in the log together, so the test does
    // not depend on which of them gets it.
    EXPECT_TRUE(contains(out + zavd_->log(), "can't open database profile main")) << out << zavd_->log();
}

}  // namespace
