// Database profiles served by a plugin built for the tests
// (tests/plugin/libs/dbplug.cc): statements with rows, NULL fields and text
// converted from the plugin's character set, insert ids, the plugin's
// quoting, dialect words and id expressions, counts that claim more than is
// sent, failing statements, a lost connection, a refused or missing plugin,
// and a plugin that does not answer in time.
#include "plugin/db_plugin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/charset.h"
#include "engine/connector.h"
#include "plugin/plugin.h"
#include "support/access_env.h"
#include "support/configbase.h"
#include "support/engine_env.h"
#include "support/hook_standins.h"
#include "support/logdir.h"

namespace {

using namespace std::chrono_literals;

const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

const std::string kLib = std::string(ZAV_PLUGIN_LIBDIR) + "/dbplug.so";

template <typename F>
F lib_symbol(const char *name) {
    void *h = dlopen(kLib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return nullptr;
    auto f = reinterpret_cast<F>(dlsym(h, name));
    dlclose(h);
    return f;
}

int lib_count(const char *name) {
    auto f = lib_symbol<int (*)()>(name);
    return f != nullptr ? f() : -1;
}

using Row = std::vector<std::optional<std::string>>;

class DbPluginConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        connector_init();
        plugin_install();
        // The section names a type as every DB section does; the plugin
        // takes its place.
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", [](dbprofile_t *) {});
    }
    void TearDown() override {
        db_destroy();
        db_clear_registrars();
        plugin_stop_all();
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        *connectorplugin_hooks() = connectorplugin_hooks_t{};
        zavtest::fill_empty_hook_slots();
    }

    // The plugin and a DB section served by it; the profile.
    dbprofile_t *profile(const std::string &dbname = "d", const std::string &plugin = "dbp",
                         const std::string &extra = "") {
        std::string body = "PLUGIN_TIMEOUT=1\nTABLE_PREFIX=t_\n" + extra + "PLUGIN dbp <\nLIBRARY=" + kLib +
                           "\nINSTANCES=2\nCONFIG=60000\n>\nDB main <\nTYPE=MYSQL\nPLUGIN=" + plugin +
                           "\nHOST=dbhost\nPORT=3306\nDBNAME=" + dbname +
                           "\nUSERNAME=u\nPASSWORD=marker-pw-81\nINSTANCES=1\n>\n";
        dynconf3_t *conf = cfg_.load(body);
        if (conf == nullptr) return nullptr;
        plugin_createall(conf);
        EXPECT_EQ(plugins_start(conf), 0);
        EXPECT_EQ(db_createall(conf), 0);
        return db_findprofile("main");
    }

    static std::vector<Row> rows(dbresult_t *r) {
        std::vector<Row> out;
        if (r == nullptr) return out;
        while (dbrow_t row = dbresult_fetchrow(r)) {
            Row o;
            for (int f = 0; f < r->nfields; f++)
                o.push_back(row[f] == nullptr ? std::nullopt
                                              : std::optional<std::string>(std::string(
                                                    vbuf_notnull(row[f]), static_cast<size_t>(vbuf_length(row[f])))));
            out.push_back(o);
        }
        return out;
    }

    std::string logs() const { return zavtest::all_logs(logs_); }

    zavtest::LogDir logs_;
    zavtest::ConfigBase cfg_;
};

TEST_F(DbPluginConcurrency, StatementsRowsAndTextComeThroughThePlugin) {
    dbprofile_t *p = profile();
    ASSERT_NE(p, nullptr);
    dbresult_t *r = db_fetch_sql2(p, "SELECT two", CHARCODE_LATIN1);
    ASSERT_NE(r, nullptr) << logs();
    EXPECT_EQ(r->nrows, 2);
    EXPECT_EQ(r->nfields, 2);
    ASSERT_EQ(pbuf_size(r->colnames), 2);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(r->colnames, 1)), "c2");
    // The plugin speaks UTF-8; the caller asked for ISO-8859-1.
    std::vector<Row> want = {{"a", std::nullopt}, {"Gr\xfc\xdf" "e", "x"}};
    EXPECT_EQ(rows(r), want);
    dbresult_free(r);
    EXPECT_EQ(dbprofile_charset(p), CHARCODE_UTF8);
    // The connection settings reach the plugin, the port as a number.
    auto seen = lib_symbol<const char *(*)()>("dbplug_seen");
    ASSERT_NE(seen, nullptr);
    EXPECT_STREQ(seen(), "dbhost|d|u|marker-pw-81|3306");

    r = db_fetch_sql(p, "INSERT something");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->lastid, 42);
    EXPECT_EQ(r->nrows, 0);
    dbresult_free(r);
    // The password never reaches a log.
    EXPECT_EQ(logs().find("marker-pw-81"), std::string::npos);
}

TEST_F(DbPluginConcurrency, QuotingDialectWordsAndIdExpressions) {
    dbprofile_t *p = profile();
    ASSERT_NE(p, nullptr);
    DBH *h = dbh_fetch(p);
    ASSERT_NE(h, nullptr);
    dbh_run_sql(h, "SELECT 1");  // opens the connection
    vbuf_t *v = vbuf_create(64, 64);
    struct Case {
        std::function<void()> write;
        const char *want;
    } cases[] = {
        {[&] { db_appendstring(h, v, "o'brien"); }, "'o''brien'"},
        {[&] { db_appendsql(h, v, DB_SQL_DATETIME); }, "TIMESTAMP"},
        {[&] { db_appendsql(h, v, DB_SQL_DESCRIBE); }, "DESCRIBE"},  // not handled: the generic word
        {[&] { db_appendid(h, v, "users"); }, "t_users_seq.nextval"},
    };
    for (const auto &c : cases) {
        vbuf_truncatehead(v, vbuf_length(v));
        vbuf_append(v, "x=");
        c.write();
        EXPECT_EQ(std::string(vbuf_notnull(v)), std::string("x=") + c.want);
    }
    vbuf_destroy(v);
    dbh_release(h);
}

// The plugin claims 5 rows of 1 column and sends 2 rows of 3 fields.
TEST_F(DbPluginConcurrency, ClaimedCountsNeverReachBeyondWhatWasSent) {
    dbprofile_t *p = profile();
    ASSERT_NE(p, nullptr);
    dbresult_t *r = db_fetch_sql(p, "SELECT lies");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nrows, 2);
    EXPECT_EQ(r->nfields, 1);
    std::vector<Row> want = {{"1"}, {"4"}};
    EXPECT_EQ(rows(r), want);
    dbresult_free(r);
}

TEST_F(DbPluginConcurrency, FailuresLostConnectionsAndRefusals) {
    dbprofile_t *p = profile();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(db_run_sql(p, "FAIL"), -1);
    EXPECT_NE(logs().find("syntax error"), std::string::npos);

    // A lost connection: one reconnection, and the statement runs again.
    ASSERT_EQ(db_run_sql(p, "SELECT 1"), 0);
    const int opens = lib_count("dbplug_opens"), closes = lib_count("dbplug_closes");
    EXPECT_EQ(db_run_sql(p, "LOST"), 0);
    EXPECT_EQ(lib_count("dbplug_opens"), opens + 1);
    EXPECT_EQ(lib_count("dbplug_closes"), closes + 1);
}

TEST_F(DbPluginConcurrency, ARefusedOrMissingPluginFailsEveryStatement) {
    struct Case {
        std::string dbname, plugin, log;
    } cases[] = {
        {"refuse", "dbp", "could not be opened, rc=1, errno=1045, error=access denied"},
        {"d", "nosuch", "DB main can't find plugin nosuch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plugin + "/" + c.dbname);
        dbprofile_t *p = profile(c.dbname, c.plugin);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(db_run_sql(p, "SELECT two"), -1);
        EXPECT_EQ(db_run_sql(p, "SELECT two"), -1);
        EXPECT_NE(logs().find(c.log), std::string::npos) << logs();
        db_destroy();
    }
}

// The plugin hangs (for up to a minute, until the test lets it go) longer
// than PLUGIN_TIMEOUT: the statement fails in time, and the late answer
// touches nothing of the caller's (ASan).
TEST_F(DbPluginConcurrency, APluginThatHangsFailsTheStatementInTime) {
    dbprofile_t *p = profile();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(db_run_sql(p, "SELECT 1"), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(db_run_sql(p, "HANG"), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "waited for the plugin, not PLUGIN_TIMEOUT";
    // The other worker still serves the profile, on a connection of its
    // own: the hung call keeps the one it was given.
    const int opens = lib_count("dbplug_opens");
    dbresult_t *r = db_fetch_sql(p, "SELECT two");
    EXPECT_NE(r, nullptr);
    dbresult_free(r);
    EXPECT_EQ(lib_count("dbplug_opens"), opens + 1);
    lib_count("dbplug_release");
}

}  // namespace
