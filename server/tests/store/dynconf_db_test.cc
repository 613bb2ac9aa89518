// The database-held configuration against a real MariaDB server: sections
// copied into the tables and exported back read as the same values, key by
// key; the shape of the exported files; repeated and failed exports; the
// "lastok" record; and the import's handling of a connector it cannot write.
#include "store/dynconf_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/xtime.h"
#include "store/db.h"
#include "store/db_mysql.h"
#include "support/configbase.h"
#include "support/logdir.h"
#include "support/mysql_server.h"

namespace {

using zavtest::MysqlServer;
using zavtest::ScratchDatabase;

// SetUp runs these in a fresh scratch database. Options point to their connector by id with no
// foreign key, so tests can insert rows freely. The unique key on zavsystem.keyname allows just
// one row per key, so a second write of the same key has to update it.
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
};

// One value as the getters see it.
std::string describe(const conf_value_t *v) {
    // Both number readings are printed next to the text, so two values compare equal only if all
    // parsed forms agree. A null string leaves out "text=", which keeps a bare key apart from a
    // key with an empty text.
    std::string s = "long=" + std::to_string(v->long_value) + " float=" + std::to_string(v->float_value);
    if (v->string_value != nullptr)
        s += " text=" + std::string(vbuf_notnull(v->string_value), static_cast<size_t>(vbuf_length(v->string_value)));
    return s;
}

using Values = std::vector<std::pair<std::string, std::string>>;

// Values are appended in the order visited, so comparing two Values vectors also checks the order
// of the keys.
void collect(conf_value_t *v, conf_value_info_t *info) {
    static_cast<Values *>(info->arg)->emplace_back(vbuf_notnull(&info->entry->name), describe(v));
}

// Every section of the kinds copied, with its own values in order.
std::map<std::string, Values> sections_of(dynconf3_t *conf) {
    // The map key joins kind and name, as in "CONNECTOR base", so a plugin and a connector of the
    // same name do not share an entry.
    std::map<std::string, Values> out;
    struct Arg {
        std::map<std::string, Values> *out;
        const char *kind;
    };
    for (auto [kind, label] : {std::pair{CONF_SECTION_CONNECTOR, "CONNECTOR"}, std::pair{CONF_SECTION_PLUGIN, "PLUGIN"},
                               std::pair{CONF_SECTION_SATPOOL, "SATPOOL"}}) {
        // The callback is a plain function pointer and its lambda can capture nothing, so the
        // output map and the label travel through this struct.
        Arg a{&out, label};
        dynconf3_foreach_section(
            conf, kind,
            [](const char *name, conf_section_t *section, void *arg) {
                auto *a = static_cast<Arg *>(arg);
                // operator[] creates the entry even when the section has no values, so an empty
                // section still counts in size().
                Values &vals = (*a->out)[std::string(a->kind) + " " + name];
                dynconf3_section_foreach_value(section, collect, &vals);
            },
            &a);
    }
    return out;
}

// Each test gets a new fixture object and scratch database, but globalprofile, the registrars and
// the umask belong to the whole process. SetUp changes them and TearDown puts them back, so that
// one test does not influence the next.
class DynconfDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZAV_REQUIRE_MYSQL(srv_);
        scratch_ = std::make_unique<ScratchDatabase>(srv_);
        ASSERT_TRUE(scratch_->ok());
        for (const char *ddl : kTables) ASSERT_TRUE(scratch_->client().exec(ddl)) << scratch_->client().error();
        base_ = std::make_unique<zavtest::ConfigBase>();
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        // Set only once the database and the registrar are in place; gtest runs TearDown even
        // after SetUp stopped early.
        started_ = true;
        // With a umask of 0 the modes seen on disk are exactly those the export asked for. A usual
        // 022 would hide group or other write bits that were requested by mistake.
        umask_ = umask(0);
    }
    void TearDown() override {
        // Without this check, an early stop in SetUp would set the umask to the member's default,
        // not to the value the process had.
        if (!started_) return;
        umask(umask_);
        // Cleared before db_destroy so that it does not outlive the profiles. load() also takes
        // null as the sign that the next test must create them again.
        globalprofile = nullptr;
        globalprofile_schema = -1;
        db_destroy();
        db_clear_registrars();
        base_.reset();
        scratch_.reset();
    }

    std::string db_section() const {
        // "main" appears twice, as the DBPROFILE value and as the section name, and load() looks
        // the profile up under the same name.
        return "DBPROFILE=main\nDB main <\nTYPE=MYSQL\nHOST=" + srv_.host + "\nPORT=" + srv_.port +
               "\nDBNAME=" + scratch_->name() + "\nUSERNAME=" + srv_.user + "\nPASSWORD=" + srv_.password +
               "\n>\n";
    }

    // Loads server.cfg (the DB section is added) and makes its profiles.
    dynconf3_t *load(const std::string &body) {
        dynconf3_t *c = base_->load(db_section() + body);
        if (c == nullptr) return nullptr;
        // Only the first load in a test creates the profiles. Later loads just parse another
        // configuration and keep using the same global profile.
        if (globalprofile == nullptr) {
            // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be
            // used in a function that returns a pointer.
            EXPECT_EQ(db_createall(c), 0);
            globalprofile = db_findprofile("main");
        }
        return c;
    }

    bool exec(const std::string &sql) {
        // A failed statement is recorded with its SQL and the test goes on; callers that cannot
        // continue wrap the call in ASSERT_TRUE.
        bool ok = scratch_->client().exec(sql);
        EXPECT_TRUE(ok) << sql << ": " << scratch_->client().error();
        return ok;
    }
    std::string scalar(const std::string &sql) { return scratch_->client().scalar(sql); }

    std::string dir(const std::string &stamp = "") const {
        return base_->dir().path() + "/dbconfig" + (stamp.empty() ? "" : "/" + stamp);
    }
    static std::string read(const std::string &path) { return zavtest::TmpDir::read(path); }

    // Exports; the stamp, or "" (with a test failure when rc is not `want`).
    std::string do_export(int want = 0) {
        vbuf_t *tm = vbuf_create(32, 32);
        int rc = dynconf_load_from_db(tm);
        EXPECT_EQ(rc, want);
        // Copied out with its length before the buffer is destroyed. The stamp is returned even if
        // rc was not the expected one.
        std::string s(vbuf_notnull(tm), static_cast<size_t>(vbuf_length(tm)));
        vbuf_destroy(tm);
        return s;
    }

    int read_into(dynconf3_t *conf, const std::string &stamp) {
        vbuf_t *tm = vbuf_createbuf(stamp.c_str());
        // The result is passed on unjudged, since the tests expect 0, -1 or just something other
        // than 0.
        int rc = dynconf_read_dbconfig(conf, tm);
        vbuf_destroy(tm);
        return rc;
    }

    // Declared before scratch_, which is built from it, so it is also destroyed after it.
    MysqlServer srv_;
    std::unique_ptr<ScratchDatabase> scratch_;
    zavtest::LogDir logs_;
    std::unique_ptr<zavtest::ConfigBase> base_;
    bool started_ = false;
    mode_t umask_ = 022;
};

// ---- round trip ------------------------------------------------------------------

TEST_F(DynconfDbTest, SectionsImportedAndExportedReadBackKeyByKey) {
    // USERS and LIBRARY below both name this empty file, so their path exists.
    base_->dir().write("users.txt", "");
    // The values are picked to break careless quoting: a single quote in USERNAME, a backslash
    // with both quote characters in PASSWORD, multi-byte UTF-8 in NOTE, a space and a quote in
    // CONFIG. DEFAULT_DLR is negative, and THREADED and RANDOM have no value at all.
    std::string body =
        "CONNECTOR base <\nTYPE=SMPP\nLOGLEVEL=DEBUG\nSSL_MIN_PROTO=TLS1_2\n"
        "USERS=users.txt\n>\n"
        "CONNECTOR child <\nINHERIT=base\nADDRESS=smpp://127.0.0.1:2775\nUSERNAME=o'brien\n"
        "PASSWORD=s3cr\\et'\"x\nNOTE=Grüße aus Zürich — ☺\nDEFAULT_DLR=-3\n>\n"
        "PLUGIN hooks <\nINSTANCES=2\nOFFSET=5\nLIBRARY=users.txt\nCONFIG=a b'c\nDBPROFILE=main\n>\n"
        "SATPOOL pool <\nTHREADED\nRANDOM\nEXPIRE=60\nADDRESSRANGE=4600-4699\n>\n";
    dynconf3_t *src = load(body);
    ASSERT_NE(src, nullptr);
    ASSERT_EQ(dynconf_init_dbconfig(src), 0);
    // The file name is stored relative to the base directory.
    EXPECT_EQ(scalar("SELECT value FROM cfg_connectoroptions WHERE keyname='USERS'"), "users.txt");
    // The table holds the word from the file, while the last check of this test reads the same
    // setting as the number 5.
    EXPECT_EQ(scalar("SELECT value FROM cfg_connectoroptions WHERE keyname='LOGLEVEL'"), "DEBUG");

    std::string stamp = do_export();
    ASSERT_FALSE(stamp.empty());
    // Loaded with the DB section alone, so the connectors, plugin and pool found in it later can
    // only come from the export.
    dynconf3_t *back = load("");
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(read_into(back, stamp), 0);

    auto want = sections_of(src);
    auto got = sections_of(back);
    // Two connectors, one plugin and one pool. The loop below walks only the expected names, so
    // this count is what catches a surplus section.
    ASSERT_EQ(got.size(), 4u);
    for (const auto &[name, values] : want) {
        SCOPED_TRACE(name);
        // A missing section makes got[name] an empty list, which fails the comparison under its
        // traced name.
        EXPECT_EQ(got[name], values);
    }
    // Inheritance still resolves through the exported sections.
    conf_section_t *child = dynconf3_find_section(back, CONF_SECTION_CONNECTOR, "child");
    ASSERT_NE(child, nullptr);
    // child sets no LOGLEVEL itself: the 5 is DEBUG from base, reached through INHERIT. A broken
    // link would give the default 0.
    EXPECT_EQ(dynconf3_section_get_long_value(child, CONF_CONNECTOR_LOGLEVEL, 0), 5);
}

TEST_F(DynconfDbTest, ImportingTwiceReplacesOptionsAndKeepsTheId) {
    dynconf3_t *a = load("CONNECTOR c <\nTYPE=SMPP\nDEFAULT_DLR=1\n>\n");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(dynconf_init_dbconfig(a), 0);
    std::string id = scalar("SELECT id FROM cfg_connectors WHERE name='c'");
    // Calls base_->load directly, as the first load already created the profiles.
    dynconf3_t *b = base_->load(db_section() + "CONNECTOR c <\nTYPE=HTTP\n>\n");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(dynconf_init_dbconfig(b), 0);
    // Option rows refer to the connector by id, so a new id would cut the link to them.
    EXPECT_EQ(scalar("SELECT id FROM cfg_connectors WHERE name='c'"), id);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM cfg_connectors"), "1");
    // There is no WHERE, so a leftover DEFAULT_DLR=1 row, under whatever connector id, would show
    // up in the string.
    EXPECT_EQ(scalar("SELECT GROUP_CONCAT(keyname, '=', value) FROM cfg_connectoroptions"), "TYPE=HTTP");
}

// A connector whose options cannot be written keeps its old rows, is not
// counted, and the import reports the failure.
TEST_F(DynconfDbTest, ImportOfAnUnwritableConnectorRollsBackAndFails) {
    dynconf3_t *a = load("CONNECTOR c <\nTYPE=SMPP\n>\nCONNECTOR ok <\nTYPE=SMPP\n>\n");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(dynconf_init_dbconfig(a), 0);
    // The stored "SMPP" fits in 5 characters, so the ALTER succeeds, but the 10 characters of
    // "TEN_CHARS_" do not fit when imported below.
    ASSERT_TRUE(exec("ALTER TABLE cfg_connectoroptions MODIFY value VARCHAR(5)"));
    // Rolling back needs a transactional engine; with one that is not, the deleted old options
    // would stay deleted.
    ASSERT_TRUE(exec("ALTER TABLE cfg_connectoroptions ENGINE=InnoDB"));
    dynconf3_t *b = base_->load(db_section() + "CONNECTOR c <\nTYPE=TEN_CHARS_\n>\n");
    ASSERT_NE(b, nullptr);
    // The counts are only printed, so stdout is captured around this one call.
    testing::internal::CaptureStdout();
    int rc = dynconf_init_dbconfig(b);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("Added 0 connectors, 0 plugins, 0 sat pools to configuration in database."),
              std::string::npos)
        << out;
    EXPECT_EQ(scalar("SELECT GROUP_CONCAT(co.value) FROM cfg_connectoroptions co JOIN cfg_connectors c "
                     "ON c.id=co.connectorid WHERE c.name='c'"),
              "SMPP");
}

TEST_F(DynconfDbTest, ImportWithoutGlobalProfileStops) {
    // base_->load skips the fixture's load(), so there is no DB section and globalprofile stays
    // null.
    dynconf3_t *c = base_->load("CONNECTOR c <\nTYPE=SMPP\n>\n");
    ASSERT_NE(c, nullptr);
    EXPECT_NE(dynconf_init_dbconfig(c), 0);
    vbuf_t *tm = vbuf_create(8, 8);
    // This case has its own result, different from the -1 of an export whose query fails, and the
    // stamp buffer stays empty.
    EXPECT_EQ(dynconf_load_from_db(tm), 14);
    EXPECT_EQ(vbuf_length(tm), 0);
    vbuf_destroy(tm);
}

// ---- export ----------------------------------------------------------------------

TEST_F(DynconfDbTest, ExportWritesNotesNullValuesAndSkipsDisabledRows) {
    ASSERT_NE(load(""), nullptr);
    exec("INSERT INTO cfg_connectors (id, name, note, connector_order, disabled, updated) VALUES "
         "(1, 'a', 'first line\nsecond line', 2, 0, '2026-03-04 05:06:07'), "
         "(2, 'off', NULL, 1, 1, '2026-01-01 00:00:00'), "
         "(3, 'empty', NULL, 3, 0, '2026-01-01 00:00:00')");
    // keyorder, not insertion order, decides the output: PASSWORD (1) comes before TYPE (2).
    // Connector 2 is disabled although its option is not, and connector 3 is enabled but its only
    // option is disabled; neither may appear in the file.
    exec("INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, value, note, disabled, updated) VALUES "
         "(1, 2, 'TYPE', 'SMPP', NULL, 0, '2026-01-01 00:00:00'), "
         "(1, 1, 'PASSWORD', NULL, 'bare key', 0, '2026-01-01 00:00:00'), "
         "(1, 3, 'USERNAME', 'x', NULL, 1, '2026-01-01 00:00:00'), "
         "(2, 1, 'TYPE', 'SMPP', NULL, 0, '2026-01-01 00:00:00'), "
         "(3, 1, 'TYPE', 'SMPP', NULL, 1, '2026-01-01 00:00:00')");
    exec("INSERT INTO cfg_general (keyname, value, keyorder, updated) VALUES ('SERVERNAME', 'gw', 1, NULL)");
    // The zero offset, the empty library and the null dbprofile must each leave no line in
    // plugins.cfg.
    exec("INSERT INTO cfg_plugins (name, instances, `offset`, library, config, note, dbprofile, disabled, updated) "
         "VALUES ('p', 2, 0, '', 'c', NULL, NULL, 0, NULL)");
    std::string stamp = do_export();
    struct tm tm = {};
    // The stamp is the newest "updated" in the tables, here that of connector a. tm_year counts
    // from 1900 and tm_mon from 0, so 126 and 2 mean March 2026; tm_isdst = -1 lets mktime work
    // out daylight saving time.
    tm.tm_year = 126, tm.tm_mon = 2, tm.tm_mday = 4, tm.tm_hour = 5, tm.tm_min = 6, tm.tm_sec = 7, tm.tm_isdst = -1;
    char want[32];
    time_t t = mktime(&tm);
    strftime(want, sizeof want, "%Y-%m-%d_%H:%M:%S", localtime(&t));
    ASSERT_EQ(stamp, want);
    EXPECT_EQ(read(dir(stamp) + "/connectors.cfg"),
              "# first line\n# second line\nCONNECTOR a <\n# bare key\nPASSWORD\nTYPE=SMPP\n>\n\n");
    EXPECT_EQ(read(dir(stamp) + "/general.cfg"), "SERVERNAME=gw\n");
    EXPECT_EQ(read(dir(stamp) + "/plugins.cfg"), "PLUGIN p <\nINSTANCES=2\nCONFIG=c\n>\n\n");
    // cfg_satpools has no rows, and a table without rows gives no file.
    EXPECT_EQ(access((dir(stamp) + "/satpools.cfg").c_str(), F_OK), -1);
    // Secrets and library paths: only the owner may read or change them,
    // whatever the umask.
    struct stat st;
    ASSERT_EQ(stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(dir(stamp).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir(stamp) + "/connectors.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The bare key reads as a key without value.
    dynconf3_t *back = load("");
    ASSERT_EQ(read_into(back, stamp), 0);
    conf_section_t *a = dynconf3_find_section(back, CONF_SECTION_CONNECTOR, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(dynconf3_find_section(back, CONF_SECTION_CONNECTOR, "off"), nullptr);
    EXPECT_EQ(dynconf3_find_section(back, CONF_SECTION_CONNECTOR, "empty"), nullptr);
}

TEST_F(DynconfDbTest, SecondExportReusesTheDirectoryAndAFailedOneLeavesNothing) {
    ASSERT_NE(load(""), nullptr);
    exec("INSERT INTO cfg_general (keyname, value, keyorder, updated) VALUES ('SERVERNAME', 'gw', 1, NOW())");
    std::string first = do_export();
    ASSERT_FALSE(first.empty());
    // Unchanged tables: the directory is used as it is (a file changed by
    // hand there stays).
    base_->dir().write("dbconfig/" + first + "/general.cfg.keep", "x");
    // The stamp comes from the newest "updated" value, so unchanged rows lead to the same name.
    EXPECT_EQ(do_export(), first);

    // A plugins query that fails after connectors and general were written.
    exec("INSERT INTO cfg_connectors (id, name, connector_order, updated) VALUES (1, 'c', 1, NOW() + INTERVAL 1 "
         "DAY)");
    // The connector above is dated a day ahead, which gives this export a newer stamp than the
    // first. Otherwise the existing directory would be reused and the failing query might not be
    // reached.
    exec("INSERT INTO cfg_connectoroptions (connectorid, keyorder, keyname, value, updated) VALUES "
         "(1, 1, 'TYPE', 'SMPP', NOW())");
    exec("ALTER TABLE cfg_plugins CHANGE config config_broken VARCHAR(255)");
    EXPECT_EQ(do_export(-1), "");
    std::set<std::string> entries;
    for (const auto &e : std::filesystem::directory_iterator(dir())) entries.insert(e.path().filename());
    // The whole listing is compared, so a half-written directory is noticed whatever its name.
    EXPECT_EQ(entries, std::set<std::string>{first}) << "no partial export stays";

    // Repaired: the next export writes the whole directory.
    exec("ALTER TABLE cfg_plugins CHANGE config_broken config VARCHAR(255)");
    // plugins.cfg is written only if there is a plugin row, and its presence is checked below.
    exec("INSERT INTO cfg_plugins (name, instances, updated) VALUES ('p', 1, NOW())");
    std::string second = do_export();
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, first);
    EXPECT_EQ(access((dir(second) + "/plugins.cfg").c_str(), F_OK), 0);
    EXPECT_EQ(access((dir(second) + "/connectors.cfg").c_str(), F_OK), 0);
}

TEST_F(DynconfDbTest, EmptyTablesReadLastokWhenThereAndAcceptItsAbsence) {
    dynconf3_t *c = load("");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(do_export(), "");
    EXPECT_EQ(access(dir().c_str(), F_OK), -1);
    // An empty stamp with no "lastok" counts as nothing to read and succeeds, unlike a named stamp
    // that cannot be found, which gives -1 further down.
    EXPECT_EQ(read_into(c, ""), 0);

    // A stamp whose directory is gone falls back to "lastok".
    std::filesystem::create_directories(dir() + "/old");
    base_->dir().write("dbconfig/old/general.cfg", "SERVERNAME=from-lastok\n");
    // The target is relative, so it resolves next to the link, inside dbconfig.
    ASSERT_EQ(symlink("old", (dir() + "/lastok").c_str()), 0);
    // A fresh configuration without SERVERNAME, so the value read below can only come from the
    // linked directory.
    dynconf3_t *d = load("");
    ASSERT_EQ(read_into(d, "2001-01-01_00:00:00"), 0);
    vbuf_t *v = nullptr;
    dynconf3_get_string_value(d, CONF_SERVERNAME, &v);
    EXPECT_STREQ(vbuf_notnull(v), "from-lastok");
    vbuf_destroy(v);

    // Neither there: a failure.
    unlink((dir() + "/lastok").c_str());
    EXPECT_EQ(read_into(load(""), "2001-01-01_00:00:00"), -1);
    // A file that does not parse ends the read with its result.
    std::filesystem::create_directories(dir() + "/bad");
    base_->dir().write("dbconfig/bad/general.cfg", "NO_SUCH_KEY_HERE=1\n");
    EXPECT_NE(read_into(load(""), "bad"), 0);
}

TEST_F(DynconfDbTest, LastokLinkAndRecordWithNodeId) {
    struct Case {
        std::string extra;
        std::string key;
    } cases[] = {{"", "dbconfig_lastok"}, {"NODEID=3\n", "dbconfig_lastok_3"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        dynconf3_t *conf = load(c.extra);
        ASSERT_NE(conf, nullptr);
        // create_directories returns false when the directory is already there, as it is on the
        // second pass of the loop.
        ASSERT_TRUE(std::filesystem::create_directories(dir("2026-01-02_03:04:05")) ||
                    std::filesystem::exists(dir("2026-01-02_03:04:05")));
        vbuf_t *tm = vbuf_createbuf("2026-01-02_03:04:05");
        dynconf3_update_dbconfig(conf, tm);
        dynconf3_update_dbconfig(conf, tm);  // the second write updates the row
        vbuf_destroy(tm);
        // NODEID=3 adds "_3" to the key, so nodes sharing one database keep separate records.
        EXPECT_EQ(scalar("SELECT value FROM zavsystem WHERE keyname='" + c.key + "'"), "2026-01-02_03:04:05");
    }
    vbuf_t *tm = vbuf_createbuf("2026-01-02_03:04:05");
    dynconf_update_lastok(tm);
    vbuf_destroy(tm);
    char target[256] = {};
    // readlink does not terminate its result; the zeroed buffer and the byte held back by "- 1"
    // do.
    ASSERT_GT(readlink((dir() + "/lastok").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "2026-01-02_03:04:05");
    // "x" does not exist, so this link dangles. That is why lstat is used below: stat would fail
    // on it even if the link had not been removed.
    ASSERT_EQ(symlink("x", (dir() + "/current").c_str()), 0);
    dynconf_remove_current();
    struct stat st;
    EXPECT_NE(lstat((dir() + "/current").c_str(), &st), 0);
}

}  // namespace
