// Database profiles without a server: profiles built from DB sections, the
// quoting calls, the statement path with its database log, handles whose
// driver cannot connect, reloads and character-set conversion.  A small
// driver of this file stands in for a database, so that what the profile
// layer hands to a driver and what it makes of the answer can be seen
// exactly; the MySQL driver is tested against a real server in
// db_mysql_test.
#include "store/db.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "base/charset.h"
#include "base/log.h"
#include "base/url.h"
#include "base/xtime.h"
#include "support/configbase.h"
#include "support/logdir.h"

namespace {

using zavtest::LogDir;

// ---- the stand-in driver ---------------------------------------------------

struct Fake {
    // Counts down: with 2 here the next two inits return -1 and the third connects.
    int init_failures = 0;  // the next inits that fail
    int inits = 0;
    int closes = 0;
    int cleared = 0;        // registrar calls with null
    int charset = CHARCODE_LATIN1;
    std::vector<std::string> statements;
    std::vector<int> charsets;
};
// One global for the whole driver, because its functions are plain function pointers that carry no
// context of their own. SetUp resets it, so counts start at zero in each test.
Fake fake;

// Connects by pointing the handle at the global record. A failed init returns before that, so it
// leaves dbh->dbh and the profile's character set as they were, while the attempt still counts in
// inits.
int fake_init(DBH *dbh) {
    fake.inits++;
    if (fake.init_failures > 0) {
        fake.init_failures--;
        return -1;
    }
    dbh->dbh = &fake;
    // The character set belongs to the profile, which all its handles share, so it is written
    // under the profile's lock.
    dbprofile_lock(dbh->profile);
    dbh->profile->charset = fake.charset;
    dbprofile_unlock(dbh->profile);
    return 0;
}

// Counts a close only for a handle that was connected, and clears the pointer so that a second
// close of the same handle is not counted.
void fake_close(DBH *dbh) {
    if (dbh->dbh != nullptr) fake.closes++;
    dbh->dbh = nullptr;
}

// Null stays null, which is how a row carries an SQL NULL, as opposed to an empty buffer.
vbuf_t *text(const char *s) { return s != nullptr ? vbuf_createbuf(s) : nullptr; }

// "FAIL..." fails; "ROWS..." answers two rows of (id, name, password);
// "INSERT..." answers insert id 42; anything else an empty success.
int fake_exec(DBH *dbh, const char *sql, int charset, int *err) {
    // Recorded before the outcome is decided, so a statement that fails is still on the list. A
    // statement missing from it never reached the driver.
    fake.statements.emplace_back(sql);
    fake.charsets.push_back(charset);
    std::string s(sql);
    if (s.rfind("FAIL", 0) == 0) {
        *err = 1;
        // A failure leaves no result on the handle; the caller has the return value and err to go
        // by.
        return -1;
    }
    dbresult_t *r = dbresult_create();
    // The result is handed back through the handle, not through the return value. With no further
    // fields set it stands for an empty success.
    dbh->dbresult = r;
    if (s.rfind("INSERT", 0) == 0) {
        r->lastid = 42;
    } else if (s.rfind("ROWS", 0) == 0) {
        r->nfields = 3;
        r->nrows = 2;
        r->colnames = pbuf_create(3, 0, nullptr);
        for (const char *c : {"id", "name", "password"}) pbuf_append(r->colnames, xstrdup(c));
        r->rows = static_cast<dbrow_t *>(oqa_calloc(2, sizeof(dbrow_t)));
        // The first name has quotes and a backslash, to show the escaping in the logged result;
        // the second is NULL. The password column has values that the log must mask.
        const char *values[2][3] = {{"1", "say \"hi\" \\o/", "hunter2"}, {"2", nullptr, "pw2"}};
        for (int i = 0; i < 2; i++) {
            r->rows[i] = static_cast<vbuf_t **>(oqa_calloc(3, sizeof(vbuf_t *)));
            for (int f = 0; f < 3; f++) r->rows[i][f] = text(values[i][f]);
        }
    }
    return 0;
}

// The return value tells whether the driver supplied the word: 1 after appending its own, 0 to
// leave the choice to the generic text. Only the date-time word differs here.
int fake_appendsql(DBH *, vbuf_t *v, int word) {
    if (word != DB_SQL_DATETIME) return 0;
    vbuf_append(v, "TIMESTAMP");
    return 1;
}

// Null is the sign that the registrar is being cleared, and is only counted. Otherwise the profile
// gets the three driver functions and no func_appendsql, so its SQL words are the generic ones.
void fake_register(dbprofile_t *p) {
    if (p == nullptr) {
        fake.cleared++;
        return;
    }
    p->func_init = fake_init;
    p->func_close = fake_close;
    p->func_exec = fake_exec;
}

// Returns on null before calling fake_register, so that clearing the plugin registrar does not add
// to the count in cleared.
void plugin_register(dbprofile_t *p) {
    if (p == nullptr) return;
    fake_register(p);
    p->func_appendsql = fake_appendsql;
}

// The address of a static stands in for a service: it is the same on each call, so tests can
// compare pointers, and nothing here looks inside it.
struct service_t *find_service(const char *name) {
    static int credits;
    return std::string(name) == "credits" ? reinterpret_cast<struct service_t *>(&credits) : nullptr;
}

// ---- fixture ---------------------------------------------------------------

class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the registrar is added and any profile is made, so that no counts or
        // pending failures are carried over from the previous test.
        fake = Fake{};
        db_add_registrar(DB_TYPE_MYSQL, "FAKE", fake_register);
    }
    // Profiles, registrars and the two hooks are global to the process, so all of them are taken
    // down here; otherwise the next test would start with this one's. The profiles go first, while
    // the driver that serves them is still registered.
    void TearDown() override {
        db_destroy();
        db_clear_registrars();
        db_set_plugin_registrar(nullptr);
        db_set_service_finder(nullptr);
    }

    dynconf3_t *conf(const std::string &body) { return base_.load(body); }

    // Creates the profiles of the sections; db_createall's result.
    int create(const std::string &body) {
        dynconf3_t *c = conf(body);
        // No test expects -2, so a configuration that does not load cannot pass for db_createall's
        // own 0 or -1.
        return c != nullptr ? db_createall(c) : -2;
    }

    // Makes a null string comparable in EXPECT_EQ and keeps it distinct from an empty one.
    static std::string str(const char *s) { return s != nullptr ? s : "(null)"; }

    LogDir logs_;
    zavtest::ConfigBase base_;
};

// ---- profiles from the configuration ----------------------------------------

TEST_F(DbTest, ProfileFieldsFromHostOrAddress) {
    const struct {
        const char *section;
        int addresses;
        const char *host, *port, *user, *password, *dbname;
    } cases[] = {
        {"HOST=db1\n", 1, "db1", "3306", "(null)", "(null)", "(null)"},
        {"HOST=db1\nPORT=3310\nUSERNAME=zav\nPASSWORD=pw\nDBNAME=gw\n", 1, "db1", "3310", "zav", "pw", "gw"},
        {"ADDRESS=mysql://u:p@ss@h2:3307/msgdb\n", 1, "h2", "3307", "u", "p@ss", "msgdb"},
        {"ADDRESS=mysql://h3\nUSERNAME=zav\nDBNAME=gw\n", 1, "h3", "3306", "zav", "(null)", "gw"},
        {"ADDRESS=|mysql://a:1/x|mysql://b:2/y\nADDRESS=mysql://c/z\n", 2, "a", "1", "(null)", "(null)", "x"},
        {"HOST=db1\nADDRESS=mysql://db2/other\n", 2, "db1", "3306", "(null)", "(null)", "(null)"},
        {"HOST=::1\n", 1, "::1", "3306", "(null)", "(null)", "(null)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.section);
        ASSERT_EQ(create(std::string("DB main <\nTYPE=FAKE\n") + c.section + ">\n"), 0);
        dbprofile_t *p = db_findprofile("main");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(pbuf_size(p->addresses), c.addresses);
        EXPECT_EQ(str(p->host), c.host);
        EXPECT_EQ(str(vbuf_tostring(&p->port)), c.port);
        EXPECT_EQ(str(p->username), c.user);
        EXPECT_EQ(str(p->password), c.password);
        EXPECT_EQ(str(p->dbname), c.dbname);
        auto *first = static_cast<url_t *>(pbuf_getat(p->addresses, 0));
        ASSERT_NE(first, nullptr);
        // An entry made of alternatives is left out of this check; its first host has been
        // compared through p->host above.
        if (url_alternatives(first) == 0) {
            EXPECT_EQ(str(vbuf_tostring(&first->host)), c.host);
        }
        // All cases use the name main, so the profile goes before the next case creates its own.
        db_destroy();
    }
}

TEST_F(DbTest, SectionsThatMakeNoProfileOrFailTheStart) {
    // INSTANCES=0 is a valid way to switch a profile off: no profile, no error. Type names are
    // case-sensitive, so fake is not FAKE. PLUGIN without a plugin registrar fails even though the
    // type is known. In the last case section a fails the start with -1, yet b is still created,
    // hence one profile.
    const struct {
        const char *sections;
        int rc;
        int profiles;
        const char *error;  // a captured ERROR line holds this, "" for none
    } cases[] = {
        {"DB a <\nTYPE=FAKE\nINSTANCES=0\n>\n", 0, 0, ""},
        {"DB a <\nTYPE=ORACLE\n>\n", -1, 0, "Unrecognized database type `ORACLE' for profile `a'"},
        {"DB a <\nTYPE=fake\n>\n", -1, 0, "Unrecognized database type `fake'"},
        {"DB a <\nTYPE=FAKE\nPLUGIN=sqlite\n>\n", -1, 0, "No plugin database driver for profile `a'"},
        {"DB a <\nTYPE=ORACLE\n>\nDB b <\nTYPE=FAKE\n>\n", -1, 1, "Unrecognized database type"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sections);
        log_capture();
        EXPECT_EQ(create(c.sections), c.rc);
        pbuf_t *captured = log_get_captured();
        std::string errors;
        // The lines are joined into one string, so the search below finds the message whichever
        // line holds it.
        for (int i = 0; i < pbuf_size(captured); i++) errors += static_cast<char *>(pbuf_getat(captured, i));
        pbuf_free(captured);
        int n = 0;
        // The lambda captures nothing, so that it converts to a plain function pointer; the
        // counter travels through the void argument.
        db_foreachprofile([](dbprofile_t *, void *arg) { ++*static_cast<int *>(arg); }, &n);
        EXPECT_EQ(n, c.profiles);
        if (*c.error == '\0') {
            EXPECT_EQ(errors, "");
        } else {
            EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
        }
        db_destroy();
    }
}

TEST_F(DbTest, PluginProfilesGetThePluginDriverAndServicesAreFound) {
    // Both hooks have to be in place before create, which is when the driver of a PLUGIN section
    // is chosen.
    db_set_plugin_registrar(plugin_register);
    db_set_service_finder(find_service);
    ASSERT_EQ(create("DB p <\nTYPE=FAKE\nPLUGIN=sqlite\nCREDIT_SERVICE=credits\n>\n"
                     "DB q <\nTYPE=FAKE\nCREDIT_SERVICE=nothere\n>\nDB r <\nTYPE=FAKE\n>\n"),
              0);
    dbprofile_t *p = db_findprofile("p");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(str(p->pluginname), "sqlite");
    DBH *h = dbh_fetch(p);
    vbuf_t v;
    vbuf_init0(&v);
    // The plugin answers the first word itself and declines the second, which then comes from the
    // generic text: TIMESTAMP followed by VARCHAR.
    db_appendsql(h, &v, DB_SQL_DATETIME);
    db_appendsql(h, &v, DB_SQL_VARCHAR);
    EXPECT_STREQ(vbuf_tostring(&v), "TIMESTAMPVARCHAR");
    vbuf_freeptr(&v);
    dbh_release(h);
    EXPECT_EQ(db_get_credit_service(p), find_service("credits"));
    // A service name the finder does not know and a section without CREDIT_SERVICE look the same
    // to the caller: both give null.
    EXPECT_EQ(db_get_credit_service(db_findprofile("q")), nullptr);
    EXPECT_EQ(db_get_credit_service(db_findprofile("r")), nullptr);
    EXPECT_EQ(db_get_credit_service(nullptr), nullptr);
}

TEST_F(DbTest, ClearingTheRegistrarsCallsEachOnceWithNull) {
    // SetUp has already added one registrar, so this makes two. They share fake_register and
    // therefore one counter, which reaches 2; the second clearing finds none left and adds
    // nothing.
    db_add_registrar(DB_TYPE_MONGODB, "OTHER", fake_register);
    db_clear_registrars();
    EXPECT_EQ(fake.cleared, 2);
    db_clear_registrars();
    EXPECT_EQ(fake.cleared, 2);
}

// ---- building SQL text --------------------------------------------------------

TEST_F(DbTest, GenericQuotingTablePrefixAndWords) {
    // Times are written in local time, so the zone is fixed to make 1765796400 come out as
    // 11:00:00 on any machine. tzset makes the C library read the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(create("TABLE_PREFIX=test_\nDB main <\nTYPE=FAKE\n>\n"), 0);
    DBH *h = dbh_fetch(db_findprofile("main"));
    ASSERT_NE(h, nullptr);
    zrp_option_t deleted;
    // An option with a key and no value. It is quoted like a null option: NULL for a string, 0 for
    // a number.
    zrp_option_init_with_key(&deleted, 1);
    zrp_option_t *on = zrp_option_create_string(1, "O'Neil \\ 'x'", -1);
    zrp_option_t *in = zrp_option_create_int(1, -17);
    // Too large for 32 bits, so a conversion through int would show.
    zrp_option_t *i64 = zrp_option_create_int64(1, 5000000000LL);
    zrp_option_t *tm = zrp_option_create_time(1, 1765796400);
    const struct {
        const zrp_option_t *option;
        int type;
        const char *sql;
    } cases[] = {
        {&deleted, ZRP_TYPE_STRING, "NULL"}, {&deleted, ZRP_TYPE_INT, "0"},   {nullptr, ZRP_TYPE_STRING, "NULL"},
        {nullptr, ZRP_TYPE_TIME, "0"},       {on, ZRP_TYPE_STRING, "'O\\'Neil \\\\ \\'x\\''"},
        {in, ZRP_TYPE_INT, "-17"},           {i64, ZRP_TYPE_INT64, "5000000000"},
        {tm, ZRP_TYPE_TIME, "'2025-12-15 11:00:00'"},
        {in, ZRP_TYPE_NONE, ""},
    };
    // A fresh buffer for each case, since db_appendquoted adds to what is there. ZRP_TYPE_NONE
    // adds nothing, which leaves the empty string.
    for (const auto &c : cases) {
        vbuf_t v;
        vbuf_init0(&v);
        db_appendquoted(h, &v, c.option, c.type);
        EXPECT_STREQ(vbuf_tostring(&v), c.sql);
        vbuf_freeptr(&v);
    }
    vbuf_t v;
    vbuf_init0(&v);
    // Takes no handle: the prefix comes from TABLE_PREFIX, which stands outside the DB section.
    db_appendtablename(&v, "zavuser");
    vbuf_append(&v, " ");
    db_appendstring(h, &v, "it's");
    // Null adds nothing at all, not even a pair of quotes or NULL.
    db_appendstring(h, &v, nullptr);
    vbuf_append(&v, " ");
    // The length limits the source text: 1 takes only the a of a'b, so the quote after it is never
    // reached.
    db_appendstring2(h, &v, "a'b", 1);
    // 9 is not a known word and adds nothing, so only the space put before it remains at the end
    // of the text.
    for (int w : {DB_SQL_DESCRIBE, DB_SQL_DATETIME, DB_SQL_VARCHAR, 9}) {
        vbuf_append(&v, " ");
        db_appendsql(h, &v, w);
    }
    // Adds nothing with this driver; the comparison below ends at the space left by the loop.
    db_appendid(h, &v, "zavuser");
    EXPECT_STREQ(vbuf_tostring(&v), "test_zavuser 'it\\'s' 'a' DESCRIBE DATETIME VARCHAR ");
    vbuf_freeptr(&v);
    dbh_release(h);
    for (zrp_option_t *o : {on, in, i64, tm}) zrp_option_free(o);
    zrp_option_clear(&deleted);
    unsetenv("TZ");
    tzset();
}

// ---- statements -------------------------------------------------------------

TEST_F(DbTest, StatementsAndResultSummariesGoToTheDatabaseLog) {
    ASSERT_EQ(create("DB main <\nTYPE=FAKE\nINSTANCES=2\n>\n"), 0);
    dbprofile_t *p = db_findprofile("main");
    DBH *h = dbh_fetch(p);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->state, DB_STATE_BOUND);
    EXPECT_EQ(h->instance, 0);

    dbresult_t *r = dbh_fetch_sql(h, "ROWS FROM zavuser WHERE password='hunter2'", CHARCODE_LATIN1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nrows, 2);
    EXPECT_EQ(r->err, 0);
    dbresult_free(r);
    r = dbh_fetch_sql(h, "INSERT INTO t (name, pwd) VALUES ('amy', 'pw3')", CHARCODE_LATIN1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->lastid, 42);
    dbresult_free(r);
    // Unlike dbh_fetch_sql, this gives no result to the caller, and it leaves none on the handle
    // either.
    dbh_run_sql(h, "UPDATE t SET x=1");
    EXPECT_EQ(h->dbresult, nullptr);
    EXPECT_EQ(dbh_fetch_sql(h, "FAIL now", CHARCODE_LATIN1), nullptr);
    // An empty statement and a null handle give null like a failed statement, so a caller cannot
    // tell them apart by the result.
    EXPECT_EQ(dbh_fetch_sql(h, "", CHARCODE_LATIN1), nullptr);
    EXPECT_EQ(dbh_fetch_sql(nullptr, "ROWS", CHARCODE_LATIN1), nullptr);
    // Gives instance 0 back before db_run_sql borrows a handle for itself. The last line looked
    // for below has (main,0) for that reason; with h still lent out, the other instance would have
    // to serve.
    dbh_release(h);
    EXPECT_EQ(db_run_sql(p, "UPDATE t SET y=2"), 0);
    EXPECT_EQ(db_run_sql(p, "FAIL again"), -1);
    EXPECT_EQ(db_fetch_sql(p, ""), nullptr);
    EXPECT_EQ(db_fetch_sql(nullptr, "ROWS"), nullptr);

    std::string log = logs_.read("db.main");
    // Secrets are masked in the statements as well as in the results: by the name before the
    // equals sign, by the position of pwd in the column list of an INSERT, and by the column name
    // in rows. A NULL column is logged as an empty string.
    const char *expected[] = {
        " (main,0) ROWS FROM zavuser WHERE password='***'\n",
        " (main,0) result: {\n \"returncode\": \"0\",\n \"nrows\": \"2\",\n \"rows\": [\n"
        "  {\n   \"id\": \"1\",\n   \"name\": \"say \\\"hi\\\" \\\\o/\",\n   \"password\": \"***\"\n  },\n"
        "  {\n   \"id\": \"2\",\n   \"name\": \"\",\n   \"password\": \"***\"\n  }\n ]\n}\n",
        " (main,0) INSERT INTO t (name, pwd) VALUES ('amy', '***')\n",
        " (main,0) result: {\n \"returncode\": \"0\"\n \"insertid\": \"42\"\n}\n",
        " (main,0) UPDATE t SET x=1\n",
        " (main,0) result: { \"returncode\": \"0\" }\n",
        " (main,0) FAIL now\n",
        " (main,0) UPDATE t SET y=2\n",
    };
    size_t at = 0;
    for (const char *e : expected) {
        size_t found = log.find(e, at);
        EXPECT_NE(found, std::string::npos) << "missing in order: " << e << "\nlog:\n" << log;
        // The next search starts from this match, so the entries must appear in this order, while
        // other log text may stand between them.
        if (found != std::string::npos) at = found;
    }
    // The list above only shows that masked lines exist; these make sure that the plain values are
    // nowhere else in the log.
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
    EXPECT_EQ(log.find("pw2"), std::string::npos);
    EXPECT_EQ(log.find("pw3"), std::string::npos);
}

// Here the column name, value, gives no hint of a secret. The masking has to go by the content of
// the column before it: SSL_PASSWORD hides tls-secret, while HOST in the next row leaves its value
// readable.
TEST_F(DbTest, ResultRowAfterASecretKeyNameIsMasked) {
    ASSERT_EQ(create("DB main <\nTYPE=FAKE\n>\n"), 0);
    DBH *h = dbh_fetch(db_findprofile("main"));
    // Rows of (keyname, value) as the database-held configuration reads them.
    dbresult_t *r = dbresult_create();
    r->nfields = 2;
    r->nrows = 2;
    r->colnames = pbuf_create(2, 0, nullptr);
    pbuf_append(r->colnames, xstrdup("keyname"));
    pbuf_append(r->colnames, xstrdup("value"));
    r->rows = static_cast<dbrow_t *>(oqa_calloc(2, sizeof(dbrow_t)));
    const char *values[2][2] = {{"SSL_PASSWORD", "tls-secret"}, {"HOST", "db.example.net"}};
    for (int i = 0; i < 2; i++) {
        r->rows[i] = static_cast<vbuf_t **>(oqa_calloc(2, sizeof(vbuf_t *)));
        for (int f = 0; f < 2; f++) r->rows[i][f] = text(values[i][f]);
    }
    // A driver that answers with the prepared result.
    static dbresult_t *answer;
    answer = r;
    h->profile->func_exec = [](DBH *dbh, const char *, int, int *) {
        dbh->dbresult = answer;
        return 0;
    };
    dbresult_t *got = dbh_fetch_sql(h, "SELECT keyname, value FROM cfg_general", CHARCODE_LATIN1);
    // The caller gets the very object the driver put on the handle, so masking works on the log
    // text and not on the data. It is then the caller's to free.
    EXPECT_EQ(got, r);
    dbresult_free(got);
    dbh_release(h);
    std::string log = logs_.read("db.main");
    EXPECT_EQ(log.find("tls-secret"), std::string::npos) << log;
    EXPECT_NE(log.find("\"value\": \"***\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"value\": \"db.example.net\""), std::string::npos) << log;
}

TEST_F(DbTest, HandleThatCannotConnectIsLentInErrorAndRetriedPerStatement) {
    ASSERT_EQ(create("DB main <\nTYPE=FAKE\n>\n"), 0);
    dbprofile_t *p = db_findprofile("main");
    // Set after create and used up one by one: the first failure hits dbh_fetch, the second hits
    // the reopening for the first statement, and the second statement connects. That makes the 3
    // inits checked below.
    fake.init_failures = 2;
    log_capture();
    DBH *h = dbh_fetch(p);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->state, DB_STATE_ERROR);
    EXPECT_EQ(dbh_fetch_sql(h, "ROWS", CHARCODE_LATIN1), nullptr);
    // The first statement was dropped before it got to the driver, not sent and refused.
    EXPECT_TRUE(fake.statements.empty());
    dbresult_t *r = dbh_fetch_sql(h, "ROWS", CHARCODE_LATIN1);
    ASSERT_NE(r, nullptr);
    dbresult_free(r);
    EXPECT_EQ(h->state, DB_STATE_BOUND);
    EXPECT_EQ(fake.inits, 3);
    dbh_release(h);
    pbuf_t *captured = log_get_captured();
    std::vector<std::string> lines;
    for (int i = 0; i < pbuf_size(captured); i++) lines.emplace_back(static_cast<char *>(pbuf_getat(captured, i)));
    pbuf_free(captured);
    // The failed first connection is reported by dbh_init. The failed retry adds only the db_exec
    // line, so the init message is not repeated for each statement.
    EXPECT_EQ(lines, (std::vector<std::string>{"dbh_init: Init failed, profile=main, dbtype=FAKE\n",
                                                "db_exec: Could not reopen database.\n"}));
}

TEST_F(DbTest, ReloadTakesNewSettingsAndFlagsEveryHandleForReopening) {
    ASSERT_EQ(create("DB main <\nTYPE=FAKE\nHOST=db1\nPASSWORD=old\nINSTANCES=2\n>\n"), 0);
    dbprofile_t *p = db_findprofile("main");
    DBH *idle = dbh_fetch(p);
    // Both instances are lent out at once, then one is returned, so that the reload meets one
    // handle in the pool and one in use.
    DBH *busy = dbh_fetch(p);
    ASSERT_NE(idle, busy);
    dbh_release(idle);

    db_reloadall(conf("DB main <\nTYPE=FAKE\nHOST=db2\nPASSWORD=new\nINSTANCES=3\n>\n"
                      "DB second <\nTYPE=FAKE\n>\nDB none <\nTYPE=FAKE\nINSTANCES=0\n>\n"));
    // The profile is changed in place, so pointers to it that were taken before the reload stay
    // valid.
    EXPECT_EQ(db_findprofile("main"), p);
    EXPECT_EQ(str(p->host), "db2");
    EXPECT_EQ(str(p->password), "new");
    EXPECT_EQ(p->instances, 3);
    // The new instance count is stored in the profile, but the pool made at the start keeps its
    // size of 2.
    EXPECT_EQ(p->dbhs->maxsize, 2);
    EXPECT_EQ(idle->flags & DBH_FLAG_REOPEN, DBH_FLAG_REOPEN);
    // A handle in use is left alone by the reload, so its borrower keeps the connection. It gets
    // the flag when it is released, two lines down.
    EXPECT_EQ(busy->flags & DBH_FLAG_REOPEN, 0);
    dbh_release(busy);
    EXPECT_EQ(busy->flags & DBH_FLAG_REOPEN, DBH_FLAG_REOPEN);
    EXPECT_NE(db_findprofile("second"), nullptr);
    EXPECT_EQ(db_findprofile("none"), nullptr);

    // A section that disappears leaves its profile in place.
    db_reloadall(conf("DB second <\nTYPE=FAKE\n>\n"));
    EXPECT_EQ(db_findprofile("main"), p);
}

TEST_F(DbTest, StatementsAreConvertedToTheProfileCharacterSet) {
    fake.charset = CHARCODE_LATIN1;
    ASSERT_EQ(create("DB main <\nTYPE=FAKE\n>\n"), 0);
    DBH *h = dbh_fetch(db_findprofile("main"));
    // In UTF-8 the accented letter is the two bytes C3 A9, in Latin-1 the single byte E9. Both
    // statements must therefore reach the driver as the same bytes, the second one unchanged.
    dbresult_free(dbh_fetch_sql(h, "SELECT 'caf\xC3\xA9'", CHARCODE_UTF8));
    dbresult_free(dbh_fetch_sql(h, "SELECT 'caf\xE9'", CHARCODE_LATIN1));
    dbh_release(h);
    ASSERT_EQ(fake.statements.size(), 2u);
    EXPECT_EQ(fake.statements[0], "SELECT 'caf\xE9'");
    // The driver is told the character set the caller named, not the one the text was converted
    // to.
    EXPECT_EQ(fake.charsets[0], CHARCODE_UTF8);
    EXPECT_EQ(fake.statements[1], "SELECT 'caf\xE9'");
    EXPECT_EQ(fake.charsets[1], CHARCODE_LATIN1);
}

// What is set to run before a statement runs once, after the statement is
// logged and before the driver has it; a statement that does not go out
// (the connection cannot be made again) takes it off the handle too, so
// that it never runs before a later one.
TEST_F(DbTest, WhatRunsBeforeAStatementRunsOnceAfterItIsLogged) {
    ASSERT_EQ(create("DB main <\nTYPE=FAKE\n>\n"), 0);
    DBH *h = dbh_fetch(db_findprofile("main"));
    struct Seen {
        LogDir *logs;
        std::vector<std::string> when;  // the statements the driver had, the log's statements
    } seen{&logs_, {}};
    // Captures nothing, so it can be stored as a plain function pointer and gets seen through its
    // argument. It notes how many statements the driver has had so far and whether COMMIT is in
    // the log yet.
    const auto look = [](void *arg) {
        auto *s = static_cast<Seen *>(arg);
        const std::string log = s->logs->read("db.main");
        s->when.push_back(std::to_string(fake.statements.size()) + " " +
                          (log.find("COMMIT") != std::string::npos ? "logged" : "not logged"));
    };
    dbresult_free(dbh_fetch_sql(h, "START", CHARCODE_LATIN1));
    h->before_exec = look;
    h->before_exec_arg = &seen;
    dbresult_free(dbh_fetch_sql(h, "COMMIT", CHARCODE_LATIN1));
    dbresult_free(dbh_fetch_sql(h, "SELECT 1", CHARCODE_LATIN1));
    // The 1 is START alone: the driver did not have COMMIT yet, though the log did. After the
    // driver's turn it would read 2. There is one entry, so SELECT 1 did not run it again.
    EXPECT_EQ(seen.when, (std::vector<std::string>{"1 logged"}));
    EXPECT_EQ(h->before_exec, nullptr);

    // Puts the handle in the state that makes the next statement connect again, and the single
    // failure set below makes that attempt fail.
    h->state = DB_STATE_ERROR;
    fake.init_failures = 1;
    h->before_exec = look;
    h->before_exec_arg = &seen;
    EXPECT_EQ(dbh_fetch_sql(h, "COMMIT", CHARCODE_LATIN1), nullptr);
    EXPECT_EQ(h->before_exec, nullptr);
    // Connects again, as the failure is used up. Had the callback stayed on the handle it would
    // run here and add a second entry.
    dbresult_free(dbh_fetch_sql(h, "SELECT 2", CHARCODE_LATIN1));
    EXPECT_EQ(seen.when.size(), 1u);
    dbh_release(h);
}

TEST_F(DbTest, ExecWithoutHandleStatementOrDriver) {
    // Starts at a value other than 0, to show that err is cleared even when there is no handle.
    int err = 5;
    EXPECT_EQ(db_exec(nullptr, "SELECT 1", CHARCODE_LATIN1, &err), -1);
    EXPECT_EQ(err, 0);
    ASSERT_EQ(create("DB main <\nTYPE=FAKE\n>\n"), 0);
    DBH *h = dbh_fetch(db_findprofile("main"));
    EXPECT_EQ(db_exec(h, nullptr, CHARCODE_LATIN1, &err), -1);
    // A profile whose driver has no exec function makes the statement fail with -1 instead of
    // calling through a null pointer.
    h->profile->func_exec = nullptr;
    EXPECT_EQ(db_exec(h, "SELECT 1", CHARCODE_LATIN1, &err), -1);
    dbh_release(h);
    EXPECT_EQ(dbh_fetch(nullptr), nullptr);
    // Nothing to compare here: the release of a null handle passes by returning.
    dbh_release(nullptr);
}

}  // namespace
