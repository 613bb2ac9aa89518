// The schema version check and the upgrade run modes against a real
// MariaDB server (the tests skip themselves without one): a database
// without a version row taken through every step, older versions resumed,
// the printed statements of --upgradesql, the confirmation, versions that
// are refused (never reported as upgraded), and a step whose change the
// database refuses.
#include <gtest/gtest.h>

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "daemon/schema.h"
#include "store/db_mysql.h"
#include "support/configbase.h"
#include "support/engine_env.h"
#include "support/logdir.h"
#include "support/mysql_server.h"

namespace {

// Drives the schema check and the upgrade run modes against a scratch database that the fixture
// fills with the oldest tables. A test typically sets the version row, calls the code under test
// and then judges three things: the text written to a temporary output file, the messages caught
// by the pipelog hook, and the tables and version row read back over the scratch database's own
// client. The code under test is reached through process-wide state (the global profile, the
// streams, the hook), so SetUp installs it anew and TearDown detaches the streams and the hook
// before the files are closed.
const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

using zavtest::MysqlServer;
using zavtest::ScratchDatabase;

// The tables as the SQL script of the oldest schema made them: only the
// columns the chain changes without adding them first.
const char *const kVersion0[] = {
    "CREATE TABLE zavsystem (keyname VARCHAR(64), value VARCHAR(64), INDEX idx_zavsystem_keyname (keyname))",
    "CREATE TABLE zavuser (userid INT AUTO_INCREMENT PRIMARY KEY, username VARCHAR(64), password VARCHAR(16), "
    "creditssend INT)",
    "CREATE TABLE zavuseraccess (userid INT, connector VARCHAR(64))",
    "CREATE TABLE connectorlog (id INT, reason VARCHAR(64), sourceaddr VARCHAR(32), destaddr VARCHAR(32), "
    "smscop INT)",
    "CREATE TABLE messageoption (id INT, optionkey VARCHAR(32))",
    "CREATE TABLE routelog (msgid INT, username VARCHAR(16), startsecs INT, endsecs INT, retcode INT)",
    "CREATE TABLE pbentry (id INT, destaddr VARCHAR(32))",
    "CREATE TABLE monthlysummary (id INT)",
    "CREATE TABLE messagebody (id INT, INDEX idx_mbody (id))",
    "CREATE TABLE pdulog (id INT)",
    "CREATE TABLE cfg_connectors (id INT)",
    "CREATE TABLE cfg_connectoroptions (id INT)",
    "CREATE TABLE cfg_general (id INT)",
    "CREATE TABLE cfg_plugins (id INT, updated DATETIME)",
    "CREATE TABLE cfg_satpools (id INT, updated DATETIME)",
};

// Global because the hook is a plain function pointer and has no way to reach the fixture. SetUp
// empties it, so messages don't carry over between tests.
std::vector<std::pair<int, std::string>> g_piped;

void record_pipelog(int exitcode, int, const char *text) { g_piped.emplace_back(exitcode, text); }

class SchemaTest : public ::testing::Test {
protected:
    // started_ is set on the last line, so leaving early, as when no server is available, makes
    // TearDown skip its work.
    void SetUp() override {
        ZAV_REQUIRE_MYSQL(srv_);
        scratch_ = std::make_unique<ScratchDatabase>(srv_);
        ASSERT_TRUE(scratch_->ok());
        // As the script made them: single-byte text, so that a
        // VARCHAR(20000) still fits a row.
        ASSERT_TRUE(sql_().exec("ALTER DATABASE `" + scratch_->name() + "` CHARACTER SET latin1"));
        for (const char *sql : kVersion0) ASSERT_TRUE(sql_().exec(sql)) << sql_().error();
        base_ = std::make_unique<zavtest::ConfigBase>();
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        conf_ = base_->load("DBPROFILE=main\n" + section("main", srv_.user, srv_.password));
        ASSERT_NE(conf_, nullptr);
        ASSERT_EQ(db_createall(conf_), 0);
        globalprofile = db_findprofile("main");
        out_ = tmpfile();
        // No input stream is given here; a test that has to reply to the confirmation supplies one
        // with answer().
        zav_schema_set_streams(nullptr, out_);
        g_piped.clear();
        zav_schema_set_pipelog(record_pipelog);
        started_ = true;
    }
    void TearDown() override {
        if (!started_) return;
        // The streams are detached before the files are closed, so the schema code is not left
        // holding a closed FILE.
        zav_schema_set_streams(nullptr, nullptr);
        zav_schema_set_pipelog(nullptr);
        if (in_ != nullptr) fclose(in_);
        fclose(out_);
        db_destroy();
        db_clear_registrars();
        base_.reset();
        // Accounts belong to the server, not to the scratch database, and would outlive it. The
        // drop must come before scratch_.reset(), because sql_() goes through scratch_.
        if (!limited_.empty()) sql_().exec("DROP USER '" + limited_ + "'@'%'");
        scratch_.reset();
    }

    std::string section(const std::string &name, const std::string &user, const std::string &password) {
        return zavtest::mysql_profile_section(srv_, name, scratch_->name(), 1, user, password);
    }
    zavtest::MysqlClient &sql_() { return scratch_->client(); }
    // Empties the whole table first, so exactly one version row remains whatever the upgrade left
    // there. A failed ASSERT_TRUE returns from this helper only, not from the calling test.
    void set_version(int v) {
        sql_().exec("DELETE FROM zavsystem");
        ASSERT_TRUE(sql_().exec("INSERT INTO zavsystem VALUES ('zavschema', '" + std::to_string(v) + "')"));
    }
    std::string version() { return sql_().scalar("SELECT value FROM zavsystem WHERE keyname='zavschema'"); }
    // Counts in the server's catalogue, so a missing column gives "0" instead of an SQL error.
    bool has_column(const std::string &table, const std::string &col) {
        return sql_().scalar("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema='" +
                             scratch_->name() + "' AND table_name='" + table + "' AND column_name='" + col + "'") ==
               "1";
    }
    // Everything written to the output so far (and forgets it).
    std::string output() {
        // The same stream was written to until now; C requires a flush or a reposition before
        // reading from it.
        fflush(out_);
        rewind(out_);
        std::string all;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, out_)) > 0) all.append(buf, n);
        fclose(out_);
        out_ = tmpfile();
        // The old file is gone once closed, so the new one must be handed over at once. in_ is
        // passed again so that an answer already prepared stays in place.
        zav_schema_set_streams(in_, out_);
        return all;
    }
    // Replaces any earlier answer. The rewind lets the reader start at the first byte; an empty
    // text gives end of file immediately.
    void answer(const std::string &text) {
        if (in_ != nullptr) fclose(in_);
        in_ = tmpfile();
        fputs(text.c_str(), in_);
        rewind(in_);
        zav_schema_set_streams(in_, out_);
    }

    // Declared before scratch_, which is built from it, so that it is destroyed after it.
    MysqlServer srv_;
    std::unique_ptr<ScratchDatabase> scratch_;
    zavtest::LogDir logs_;
    std::unique_ptr<zavtest::ConfigBase> base_;
    dynconf3_t *conf_ = nullptr;
    FILE *out_ = nullptr;
    FILE *in_ = nullptr;
    // Stays empty unless a test creates a restricted account; TearDown drops the account named
    // here.
    std::string limited_;
    bool started_ = false;
};

TEST_F(SchemaTest, ADatabaseWithoutVersionRowIsTakenThroughEveryStep) {
    // zav_upgrade_main returns 1 throughout these tests, for success, refusal and a missing
    // profile alike. The outcome therefore has to be read from the output and the version row.
    EXPECT_EQ(zav_upgrade_main(conf_, 1, 1), 1);
    std::string out = output();
    EXPECT_NE(out.find("zavd: Schema upgraded successfully. Now you can restart zavd.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Have you made a complete backup"), std::string::npos);  // --yes
    EXPECT_NE(out.find("Applying: INSERT INTO zavsystem (keyname,value) VALUES ('zavschema','0')\n"),
              std::string::npos);
    EXPECT_EQ(version(), "46");
    for (const char *col : {"route", "creditssenddec", "charge_balance", "parent_id", "expires_at", "crypt_password",
                            "creditslookup", "valid_sources", "charge_balance_postpaid_limit", "extra9"})
        EXPECT_TRUE(has_column("zavuser", col)) << col;
    EXPECT_TRUE(has_column("routelog", "mcc"));
    EXPECT_TRUE(has_column("routelog", "bufferedstatus"));
    // retcode is part of the starting tables, so its absence shows that the chain dropped it.
    EXPECT_FALSE(has_column("routelog", "retcode"));
    EXPECT_FALSE(has_column("messageoption", "rowid"));
    EXPECT_TRUE(has_column("cfg_satpools", "softfail"));
    EXPECT_EQ(zav_versioncheck(), 0);
    EXPECT_EQ(globalprofile_schema, 46);

    // Again: already current, nothing asked.
    EXPECT_EQ(zav_upgrade_main(conf_, 1, 0), 1);
    EXPECT_EQ(output(), "zavd: The database schema is already up-to-date.\n");
}

TEST_F(SchemaTest, OlderVersionsResumeFromTheirStepAndSkipWhatIsThere) {
    ASSERT_EQ(zav_upgrade_main(conf_, 1, 1), 1);
    ASSERT_EQ(version(), "46");
    // The last two steps undone: both columns come back.
    ASSERT_TRUE(sql_().exec("ALTER TABLE zavuser DROP COLUMN creditslookup, DROP COLUMN valid_sources"));
    // Only the version row is set back, the tables stay as upgraded. From 44 the two dropped
    // columns are added again; from 23 the steps up to 46 meet columns that already exist,
    // including those two from the first pass, and must get past them without an error.
    for (int v : {44, 23}) {
        SCOPED_TRACE(v);
        set_version(v);
        // Called only to throw away the text of the previous run.
        output();
        int any = 0;
        EXPECT_EQ(zav_upgradeschema(1, &any, 1), 0);
        EXPECT_EQ(any, 1);
        EXPECT_EQ(version(), "46");
        EXPECT_TRUE(has_column("zavuser", "valid_sources"));
        EXPECT_TRUE(has_column("zavuser", "creditslookup"));
    }
}

TEST_F(SchemaTest, UpgradeSqlPrintsTheStatementsWithoutRunningThem) {
    set_version(44);
    // The second argument 0 selects printing. From 44 two steps remain, and each prints its
    // version update last, so someone who stops halfway through the script keeps the number of the
    // last finished step.
    EXPECT_EQ(zav_upgrade_main(conf_, 0, 0), 1);
    EXPECT_EQ(output(),
              "DESCRIBE zavuser;\n"
              "ALTER TABLE zavuser ADD creditslookup INTEGER default 0;\n"
              "UPDATE zavsystem SET value=45 WHERE keyname='zavschema';\n"
              "DESCRIBE zavuser;\n"
              "ALTER TABLE zavuser ADD valid_sources VARCHAR(255);\n"
              "UPDATE zavsystem SET value=46 WHERE keyname='zavschema';\n"
              "zavd: After running the SQL commands above, you can restart zavd.\n");
    EXPECT_EQ(version(), "44");
    EXPECT_FALSE(has_column("zavuser", "creditslookup"));
}

TEST_F(SchemaTest, OnlyTheExactAnswerYesGoesOn) {
    struct Case {
        const char *answer;
        // Blanks around the word are ignored but case matters, and end of input counts as a
        // refusal. The accepted answer comes last, so the refused ones all run against tables the
        // upgrade has not touched.
        bool runs;
    } cases[] = {{"Yes\n", false}, {"y\n", false}, {"", false}, {"no\n", false}, {"  yes \n", true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.answer);
        set_version(45);
        answer(k.answer);
        EXPECT_EQ(zav_upgrade_main(conf_, 1, 0), 1);
        std::string out = output();
        EXPECT_NE(out.find("\n*** ZAV is about to modify your database tables! ***\n\n"), std::string::npos);
        EXPECT_NE(out.find("Have you made a complete backup and want to continue (yes/no)? "), std::string::npos);
        if (k.runs) {
            EXPECT_NE(out.find("zavd: Schema upgraded successfully."), std::string::npos) << out;
            EXPECT_EQ(version(), "46");
        } else {
            EXPECT_NE(out.find("zavd: Schema upgrade aborted or failed."), std::string::npos) << out;
            EXPECT_EQ(version(), "45");
        }
    }
}

TEST_F(SchemaTest, AnUnknownVersionIsRefusedNeverReportedAsUpgraded) {
    // One version above the newest known, 46, and one below zero.
    for (int v : {47, -5}) {
        SCOPED_TRACE(v);
        set_version(v);
        EXPECT_EQ(zav_upgrade_main(conf_, 1, 1), 1);
        std::string out = output();
        EXPECT_NE(out.find("zavd: Schema upgrade aborted or failed."), std::string::npos) << out;
        EXPECT_EQ(out.find("successfully"), std::string::npos);
        EXPECT_EQ(version(), std::to_string(v));
    }
}

TEST_F(SchemaTest, TheStartUpCheckRunsOnlyOnKnownVersions) {
    struct Case {
        int version;  // -1: no row
        int rc;
        const char *piped;
    } cases[] = {
        {46, 0, ""},
        {39, 0, ""},
        {45, 0, ""},
        {38, -1, "zavd: database profile main has old schema version 38, and must be upgraded to version 46.\n"},
        {47, -1, "zavd: database profile main has schema version 47, which is newer than the current version 46.\n"},
        {-1, -1, "zavd: can't open database profile main\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.version);
        if (k.version >= 0)
            set_version(k.version);
        else
            sql_().exec("DELETE FROM zavsystem");
        g_piped.clear();
        // Reset so that a value left by the previous case can't satisfy the comparison below.
        globalprofile_schema = -1;
        EXPECT_EQ(zav_versioncheck(), k.rc);
        if (*k.piped == '\0') {
            EXPECT_TRUE(g_piped.empty());
            EXPECT_EQ(globalprofile_schema, k.version);
        } else {
            ASSERT_EQ(g_piped.size(), 1u);
            EXPECT_EQ(g_piped[0].first, 1);
            // rfind with position 0 matches only at the start, so the message may continue after
            // the expected text.
            EXPECT_EQ(g_piped[0].second.rfind(k.piped, 0), 0u) << g_piped[0].second;
        }
    }
    // Without a global profile nothing is checked.
    globalprofile = nullptr;
    // The last case left the table without a version row, which gave -1 while a profile was set; 0
    // here shows that the database was not consulted.
    EXPECT_EQ(zav_versioncheck(), 0);
}

TEST_F(SchemaTest, AChangeTheDatabaseRefusesStopsBeforeTheVersionUpdate) {
    set_version(44);
    // Takes at most the last 20 characters of the scratch name, so the account name is at most 23
    // long. With a name of 30 characters, substr starts at 10.
    limited_ = "lim" + scratch_->name().substr(scratch_->name().size() > 20 ? scratch_->name().size() - 20 : 0);
    ASSERT_TRUE(sql_().exec("CREATE USER '" + limited_ + "'@'%' IDENTIFIED BY 'Lim-pw-1'")) << sql_().error();
    // ALTER is left out on purpose while UPDATE is granted: the account could write the version
    // row, so an unchanged 44 shows that the upgrade itself stopped after the failed step.
    ASSERT_TRUE(sql_().exec("GRANT SELECT, INSERT, UPDATE, DELETE ON `" + scratch_->name() + "`.* TO '" + limited_ +
                            "'@'%'"))
        << sql_().error();
    // The profiles opened by SetUp are destroyed first, which is why globalprofile has to be
    // looked up again below.
    db_destroy();
    dynconf3_t *conf = base_->load("DBPROFILE=lim\n" + section("lim", limited_, "Lim-pw-1"));
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(db_createall(conf), 0);
    globalprofile = db_findprofile("lim");
    EXPECT_EQ(zav_upgrade_main(conf, 1, 1), 1);
    std::string out = output();
    EXPECT_NE(out.find("zavd: Schema upgrade aborted or failed."), std::string::npos) << out;
    EXPECT_EQ(out.find("UPDATE zavsystem SET value=45"), std::string::npos) << out;
    EXPECT_EQ(version(), "44");
    ASSERT_FALSE(g_piped.empty());
    // Only the last piped message is examined; others may come before it.
    EXPECT_NE(g_piped.back().second.find("failed SQL command: ALTER TABLE zavuser ADD creditslookup"),
              std::string::npos);
}

TEST_F(SchemaTest, TheRunModesNeedANamedProfile) {
    // globalprofile still points to the profile from SetUp, so the error shows that the run mode
    // takes the name from the configuration passed in.
    dynconf3_t *none = base_->load(section("main", srv_.user, srv_.password));
    EXPECT_EQ(zav_upgrade_main(none, 1, 1), 1);
    EXPECT_EQ(output(), "zavd: The parameter DBPROFILE must be set in the server.cfg file.\n");
    dynconf3_t *other = base_->load("DBPROFILE=nothere\n" + section("main", srv_.user, srv_.password));
    // Uses the printing mode, which has to find the profile as well.
    EXPECT_EQ(zav_upgrade_main(other, 0, 1), 1);
    EXPECT_EQ(output(), "zavd: Can't find DB profile `nothere'\n");
}

}  // namespace
