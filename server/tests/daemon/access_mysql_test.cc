// Users of a user database on a real MariaDB server (the tests skip
// themselves without one): the table of logins with their result codes and
// log lines, login names that carry SQL, the failed-login lock kept in the
// user's row, impersonation, temporary records, reloads of the changeable
// columns, and concurrent logins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/periodic.h"
#include "base/xtime.h"
#include "daemon/access.h"
#include "daemon/accessuser.h"
#include "daemon/ipaccess.h"
#include "store/db_mysql.h"
#include "support/access_env.h"
#include "support/configbase.h"
#include "support/engine_env.h"
#include "support/fakeclock.h"
#include "support/logdir.h"
#include "support/mysql_server.h"

namespace {

// Drives the login calls against rows that each test inserts itself, then checks the result code,
// the bound record, the LOGIN event, the log text and what the login wrote back to the row. The
// fixture builds a scratch database and loads a profile named `users` that points at it; uc()
// binds a connector to that profile by name. Tests reach the tables by two routes: the code under
// test goes through the profile, while add_user(), column() and sql_ use the scratch database's
// own client. Global state (clock, log levels, permit_localhost, database registrars) is set up
// per test and put back in TearDown, because the tests share one process.
const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

using zavtest::Link;
using zavtest::LogMark;
using zavtest::MysqlServer;
using zavtest::ScratchDatabase;
using zavtest::Session;
using zavtest::UsersConnector;

// Run one by one in SetUp, in this order. No collation is named, so the server's default for
// utf8mb4 applies, which ordinarily compares names without regard to case; the IVAN row depends on
// that. Username has no unique key, so a test that adds the same name twice gets two rows instead
// of an error.
const char *const kSchema[] = {
    "CREATE TABLE zavuser (userid INT AUTO_INCREMENT PRIMARY KEY, username VARCHAR(64) NOT NULL, "
    "password VARCHAR(20), md5password CHAR(32), crypt_password VARCHAR(255), creditssend INT DEFAULT 0, "
    "creditssenddec INT DEFAULT 0, usergroup VARCHAR(20), routing VARCHAR(255), clientconfig VARCHAR(255), "
    "charges VARCHAR(255), charge_balance NUMERIC(13,4), mode VARCHAR(64), cert_fingerprint VARCHAR(40), "
    "min_vp INT, max_vp INT, dlr_delay DECIMAL(4,3), expires_at DATETIME, satpoolcreate VARCHAR(80), "
    "route VARCHAR(80), routedlr VARCHAR(80), routesat VARCHAR(80), forcesourceaddr VARCHAR(64), "
    "throughput INT, maxsessions INT DEFAULT 0, idletimeout INT DEFAULT 0, lockeduntil DATETIME, "
    "failedlogins INT DEFAULT 0, valid_sources VARCHAR(255), lastlogin DATETIME, lastfailedlogin DATETIME, "
    "lastipstr VARCHAR(80)) CHARACTER SET utf8mb4",
    "CREATE TABLE zavuseraccess (userid INT, connector VARCHAR(255) NOT NULL, ipaddress BIGINT UNSIGNED, "
    "ipwidth BIGINT UNSIGNED, ipstr VARCHAR(80)) CHARACTER SET utf8mb4",
};

std::string q(const std::string &s) {
    std::string out = "'";
    for (char ch : s) {
        if (ch == '\'' || ch == '\\') out.push_back('\\');
        out.push_back(ch);
    }
    return out + "'";
}

class AccessMysqlTest : public ::testing::Test {
protected:
    // Steps depend on each other: sql_ works only once scratch_ exists, and the profile text needs
    // the scratch database's name. started_ is set last, so after a skip or a failed assertion
    // TearDown leaves its steps out.
    void SetUp() override {
        ZAV_REQUIRE_MYSQL(srv_);
        scratch_ = std::make_unique<ScratchDatabase>(srv_);
        ASSERT_TRUE(scratch_->ok());
        for (const char *sql : kSchema) ASSERT_TRUE(sql_.exec(sql)) << sql_.error();
        base_ = std::make_unique<zavtest::ConfigBase>();
        // The name given here is the one the profile's TYPE line uses, so the driver is registered
        // before the profile is loaded and its queues are created.
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        dynconf3_t *conf = base_->load("DB users <\nTYPE=MYSQL\nHOST=" + srv_.host + "\nPORT=" + srv_.port +
                                       "\nDBNAME=" + scratch_->name() + "\nUSERNAME=" + srv_.user +
                                       "\nPASSWORD=" + srv_.password + "\nINSTANCES=4\n>\n");
        ASSERT_NE(conf, nullptr);
        ASSERT_EQ(db_createall(conf), 0);
        globalprofile_schema = 46;
        // The tests search the log both for lines that must be there and for secrets that must
        // not, so the level goes up to XLOG_DEBUG2 for both kinds of search to mean something.
        log_setlevels2(0, 0, 0, XLOG_DEBUG2, -1, -1, -1);
        // A fixed start makes lock deadlines exact: a third failure at 1700000000 must store
        // 1700000060. The database server has its own clock, which this does not touch.
        zavtest::fakeclock_set(1700000000);
        started_ = true;
    }
    // Order matters: the connector goes before the queues it is bound to, and the scratch database
    // goes last, after db_destroy(). The globals are put back so that the next test in the process
    // starts from the usual values.
    void TearDown() override {
        if (!started_) return;
        zavtest::fakeclock_set(0);
        permit_localhost = 0;
        uc_.reset();
        db_destroy();
        db_clear_registrars();
        base_.reset();
        log_setlevels2(0, 0, 0, XLOG_INFO, -1, -1, -1);
        scratch_.reset();
    }

    // The connector, bound to the user database.
    UsersConnector &uc() {
        // Built on first use and again after uc_.reset(), which is how the login table gets a
        // connector without records for each case. A reference or child pointer taken before a
        // reset must not be used after it.
        if (!uc_) {
            uc_ = std::make_unique<UsersConnector>();
            connector_set_userdb(uc_->connector(), "users");
        }
        return *uc_;
    }

    zavtest::MysqlClient &sql_client() { return scratch_->client(); }

    // Adds a user row (extra columns as "col=value" SQL) and access rows
    // ("connector ipstr width" or ipaddress given as number).
    int add_user(const std::string &name, const std::string &columns,
                 const std::vector<std::string> &access = {"'*', NULL, 8, '10.0.0.0'"}) {
        // Only the name is quoted here. The columns text goes into the statement as it stands, so
        // callers quote their values themselves, with q() where the value is computed.
        std::string cols = "username=" + q(name) + (columns.empty() ? "" : ", " + columns);
        EXPECT_TRUE(sql_.exec("INSERT INTO zavuser SET " + cols)) << sql_.error();
        // The id is looked up by name, so the name must be the only one in the table that the
        // collation treats as equal. A reply that is not a number makes std::stoi throw and ends
        // the test.
        int id = std::stoi(sql_.scalar("SELECT userid FROM zavuser WHERE username=" + q(name)));
        for (const std::string &a : access)
            EXPECT_TRUE(sql_.exec("INSERT INTO zavuseraccess (connector, ipaddress, ipwidth, ipstr, userid) VALUES (" +
                                  a + ", " + std::to_string(id) + ")"))
                << sql_.error();
        return id;
    }

    // Reads what the server has stored, through the test's client, and not what a record in memory
    // holds. col is pasted in unquoted, so it must be a column name or SQL expression written by
    // the test.
    std::string column(const std::string &name, const std::string &col) {
        return sql_.scalar("SELECT " + col + " FROM zavuser WHERE username=" + q(name));
    }

    MysqlServer srv_;
    std::unique_ptr<ScratchDatabase> scratch_;
    zavtest::LogDir logs_;
    std::unique_ptr<zavtest::ConfigBase> base_;
    std::unique_ptr<UsersConnector> uc_;
    bool started_ = false;
    // Keeps a pointer to the fixture and looks up the client on every call, because scratch_ is
    // still null when the members are constructed. Calling it before SetUp has made scratch_ would
    // dereference that null pointer.
    struct SqlRef {
        AccessMysqlTest *t;
        bool exec(const std::string &s) { return t->scratch_->client().exec(s); }
        std::string scalar(const std::string &s) { return t->scratch_->client().scalar(s); }
        std::string error() { return t->scratch_->client().error(); }
    } sql_{this};
};

// ---- the table of logins ---------------------------------------------------------------

struct DbLoginCase {
    const char *name;
    const char *user;
    const char *password;
    // Address of the child under test and also of the sessions opened before it.
    const char *ip;
    Link link;
    // Sessions of the same user opened first, with the same password; these must succeed or the
    // case stops.
    int already_bound;
    // Expected both as the return value and as the code of the LOGIN event.
    int rc;
    // Fragment the attempt must write to the log; an empty string leaves the log unchecked.
    const char *log;
};

// Refusals here give 10 whatever the reason, a wrong password included. Rows stay in the database
// between cases and so do their failure counts: alice and bob each collect two refusals. A third
// for either would lock the row, so a case added after it for that user would be refused for the
// lock instead of for its own reason.
const DbLoginCase kDbLogins[] = {
    {"plain, right", "alice", "Al-db-pw", "10.0.0.7", Link::Plain, 0, 0, "login of user `alice' from `10.0.0.7'"},
    {"plain, wrong", "alice", "Wr-ong-pw", "10.0.0.7", Link::Plain, 0, 10, "User alice incorrect password"},
    {"md5, right", "bob", "Bo-db-pw", "10.0.0.7", Link::Plain, 0, 0, ""},
    {"md5, wrong", "bob", "Wr-ong-pw", "10.0.0.7", Link::Plain, 0, 10, "User bob incorrect md5password"},
    {"crypt, right", "carol", "Ca-db-pw", "10.0.0.7", Link::Plain, 0, 0, ""},
    {"crypt, wrong", "carol", "Wr-ong-pw", "10.0.0.7", Link::Plain, 0, 10, "User carol incorrect crypt_password"},
    {"crypt column of another shape", "cindy", "Ci-db-pw", "10.0.0.7", Link::Plain, 0, 10,
     "crypt_password has incorrect format for user `cindy'"},
    {"unknown user", "mallory", "Al-db-pw", "10.0.0.7", Link::Plain, 0, 10,
     "Access denied on connector smppin from IP 10.0.0.7 by username mallory"},
    {"address outside the list", "alice", "Al-db-pw", "192.168.1.1", Link::Plain, 0, 10,
     "Invalid connection from IP `192.168.1.1' for user `alice'"},
    {"single-address row, other address", "bob", "Bo-db-pw", "10.0.0.8", Link::Plain, 0, 10,
     "Invalid connection from IP `10.0.0.8' for user `bob'"},
    {"no access row for the connector", "gina", "Gi-db-pw", "10.0.0.7", Link::Plain, 0, 10, ""},
    {"expired", "henry", "He-db-pw", "10.0.0.7", Link::Plain, 0, 10, ""},
    {"name differs in case", "ivan", "Iv-db-pw", "10.0.0.7", Link::Plain, 0, 10, ""},
    {"locked in the database", "lena", "Le-db-pw", "10.0.0.7", Link::Plain, 0, 10, "Locked until"},
    {"over the session limit", "dave", "Da-db-pw", "10.0.0.7", Link::Plain, 1, 10,
     "Already have 1 sessions for user dave"},
    {"certificate matching", "erin", "Er-db-pw", "127.0.0.1", Link::TlsClientCert, 0, 0, ""},
    {"certificate not matching", "frank", "Fr-db-pw", "127.0.0.1", Link::TlsClientCert, 0, 10,
     "Invalid SSL certificate for user `frank'"},
    {"fingerprint required, no TLS", "erin", "Er-db-pw", "127.0.0.1", Link::Plain, 0, 10,
     "Invalid SSL certificate for user `erin'"},
    {"row with a width no address has, and a good one", "wide", "Wi-db-pw", "10.0.0.7", Link::Plain, 0, 0,
     "invalid ipwidth `200' for user `wide'"},
};

TEST_F(AccessMysqlTest, LoginsFromTheUserTableGiveTheirResultAndLogLine) {
    // erin gets the fingerprint of the certificate the client presents and frank that of the
    // server's certificate. Both log in with the client certificate, so frank's has a valid form
    // but does not match.
    std::string client_fp = zavtest::Certs::openssl_fingerprint(zavtest::certs()->client_cert_file());
    std::string server_fp = zavtest::Certs::openssl_fingerprint(zavtest::certs()->server_cert_file());
    add_user("alice", "password='Al-db-pw'");
    add_user("bob", "md5password=" + q(zavtest::md5_hex("Bo-db-pw")), {"'smppin', NULL, 32, '10.0.0.7'"});
    // 167772167 is 10.0.0.7 as a number.
    add_user("carol", "crypt_password=" + q(zavtest::crypt_sha512("Ca-db-pw", "dbsalt")) + ", password='ignored'",
             {"'smppin', 167772167, 32, NULL"});
    // The plain password is the right one, yet the login must fail: a crypt_password that cannot
    // be read does not fall back to the password column.
    add_user("cindy", "crypt_password='not-crypt', password='Ci-db-pw'");
    add_user("dave", "password='Da-db-pw', maxsessions=1");
    add_user("erin", "password='Er-db-pw', cert_fingerprint=" + q(client_fp), {"'*', NULL, 32, '127.0.0.1'"});
    add_user("frank", "password='Fr-db-pw', cert_fingerprint=" + q(server_fp), {"'*', NULL, 32, '127.0.0.1'"});
    add_user("gina", "password='Gi-db-pw'", {"'otherconn', NULL, 8, '10.0.0.0'"});
    // NOW() is the database server's clock, not the one the test sets, so the expiry date lies a
    // day back in the server's own time.
    add_user("henry", "password='He-db-pw', expires_at=NOW() - INTERVAL 1 DAY");
    // The case logs in as ivan. A case-insensitive comparison in the query finds this row, so the
    // login is refused only if the name is also compared exactly.
    add_user("IVAN", "password='Iv-db-pw'");
    // The date lies ahead of both the test's clock and the server's, so the lock holds whichever
    // of them is asked.
    add_user("lena", "password='Le-db-pw', lockeduntil='2099-01-01 00:00:00'");
    add_user("wide", "password='Wi-db-pw'",
             {"'*', NULL, 200, '10.0.0.7'", "'*', NULL, 4294967295, '10.0.0.7'", "'*', NULL, 8, '10.0.0.0'"});

    for (const DbLoginCase &k : kDbLogins) {
        SCOPED_TRACE(k.name);
        UsersConnector::clear_events();
        for (int i = 0; i < k.already_bound; i++)
            ASSERT_EQ(accessuser_login(uc().child(k.ip), k.user, k.password), 0);
        {
            connectorchild_t *cc = uc().child(k.ip);
            // Declared in an inner scope so that it is destroyed before uc_.reset() below; it was
            // given a child of that connector.
            Session link(cc, k.link);
            ASSERT_TRUE(link.ok());
            // The sessions opened above wrote LOGIN events of their own. Without this second
            // clearing, the case with one session already bound would find two events where
            // exactly one is expected.
            UsersConnector::clear_events();
            LogMark mark(logs_);
            EXPECT_EQ(accessuser_login(cc, k.user, k.password), k.rc);
            std::string written = mark.since();
            if (*k.log != '\0') {
                EXPECT_NE(written.find(k.log), std::string::npos) << written;
            }
            auto ev = UsersConnector::events();
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_EQ(ev[0].code, k.rc);
            if (k.rc == 0) {
                ASSERT_NE(cc->au, nullptr);
                EXPECT_STREQ(cc->au->user, k.user);
                EXPECT_EQ(cc->au->flags & AU_FLAG_TEMPORARY, AU_FLAG_TEMPORARY);
                EXPECT_GT(cc->au->userid, 0);
                EXPECT_EQ(column(k.user, "lastipstr"), k.ip);
                EXPECT_FALSE(column(k.user, "lastlogin").empty());
            } else {
                EXPECT_EQ(cc->au, nullptr);
            }
        }
        // Sessions end here, so that every case starts without records.
        uc_.reset();
    }
    // No password of the table, and no stored digest, reached the logs.
    std::string all = zavtest::all_logs(logs_);
    for (const char *pw : {"Al-db-pw", "Bo-db-pw", "Ca-db-pw", "Ci-db-pw", "Da-db-pw", "Er-db-pw", "Wr-ong-pw"})
        EXPECT_EQ(all.find(pw), std::string::npos) << pw;
    EXPECT_EQ(all.find(zavtest::md5_hex("Bo-db-pw")), std::string::npos);
}

// The user has no access rows at all, so any success comes from permit_localhost. The first login
// shows that the loopback address alone is not enough, and the last one that the switch does not
// open the connector to other addresses. TearDown sets the global back to 0.
TEST_F(AccessMysqlTest, LocalClientsNeedNoAccessRowUnderPermitLocalhost) {
    add_user("gina", "password='Gi-db-pw'", {});
    EXPECT_EQ(accessuser_login(uc().child("127.0.0.1"), "gina", "Gi-db-pw"), 10);
    permit_localhost = 1;
    EXPECT_EQ(accessuser_login(uc().child("127.0.0.1"), "gina", "Gi-db-pw"), 0);
    EXPECT_EQ(accessuser_login(uc().child("::1"), "gina", "Gi-db-pw"), 0);
    EXPECT_EQ(accessuser_login(uc().child("10.0.0.7"), "gina", "Gi-db-pw"), 10);
}

// ---- outside text in the query ------------------------------------------------------------------

TEST_F(AccessMysqlTest, LoginNamesReachTheDatabaseOnlyAsValues) {
    // The names with a backslash before the quote catch an escape that handles the quote alone: \'
    // would become \\', where the backslashes pair off and the quote ends the string. The last two
    // are LIKE patterns, and _lice would match alice if the query compared with LIKE.
    const std::string hostile[] = {
        "x\\' OR SLEEP(60)#", "' OR '1'='1", "alice'-- ", "alice' OR 1=1 -- ", "\\", "alice\\",
        "a'; DROP TABLE zavuser; --", "\\' UNION SELECT 1,2,3 #", "alice\"", "%", "_lice",
    };
    add_user("alice", "password='Al-db-pw'");
    // Each hostile name also exists as a user of its own, with its own password.
    for (size_t i = 0; i < std::size(hostile); i++) add_user(hostile[i], "password=" + q("pw" + std::to_string(i)));
    for (size_t i = 0; i < std::size(hostile); i++) {
        SCOPED_TRACE(hostile[i]);
        auto start = std::chrono::steady_clock::now();
        // The password is alice's, so a name that made the query return her row would log in here
        // instead of being refused.
        EXPECT_EQ(accessuser_login(uc().child("10.0.0.7"), hostile[i].c_str(), "Al-db-pw"), 10);
        // Measured on the real steady clock, since the fake one would not show a delay. The limit
        // of 30 seconds lies well below the 60 of the injected SLEEP and leaves room for a slow
        // server.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the injected SLEEP(60) ran";
        connectorchild_t *cc = uc().child("10.0.0.7");
        // Success with the row's own password shows that the name arrived unchanged, and was not
        // merely rejected for its characters.
        ASSERT_EQ(accessuser_login(cc, hostile[i].c_str(), ("pw" + std::to_string(i)).c_str()), 0);
        EXPECT_EQ(std::string(cc->au->user), hostile[i]);
    }
    // Eleven hostile names and alice make 12. The count also shows that the table is still there
    // after the name that carries DROP TABLE.
    EXPECT_EQ(sql_.scalar("SELECT COUNT(*) FROM zavuser"), std::to_string(std::size(hostile) + 1));
}

// ---- the lock in the row ----------------------------------------------------------------------

TEST_F(AccessMysqlTest, ThreeAddressFailuresLockTheUserInItsRow) {
    add_user("alice", "password='Al-db-pw'");
    // Each attempt uses a new child and no session stays open, so the count has to be carried from
    // one login to the next by the row.
    auto login = [&](const char *ip, const char *pw = "Al-db-pw") {
        return accessuser_login(uc().child(ip), "alice", pw);
    };
    for (int i = 0; i < 3; i++) EXPECT_EQ(login("192.168.1.1"), 10);
    EXPECT_EQ(column("alice", "failedlogins"), "3");
    std::string until = column("alice", "lockeduntil");
    EXPECT_EQ(calc_parsetime(until.c_str(), 0), zavtest::fakeclock_now() + 60);
    EXPECT_EQ(column("alice", "lastipstr"), "192.168.1.1");

    // An allowed address within the minute is refused and the lock stays.
    zavtest::fakeclock_advance(20);
    // Refusals by a lock are not counted and do not extend it. Otherwise a client that keeps
    // retrying would hold the account locked for good.
    EXPECT_EQ(login("10.0.0.7"), 10);
    EXPECT_EQ(column("alice", "lockeduntil"), until);
    EXPECT_EQ(column("alice", "failedlogins"), "3");

    // After the minute one more failure locks again at once.
    zavtest::fakeclock_advance(41);
    // 20 + 41 seconds put the clock at 61, one past the lock. The count of 3 has survived, so this
    // single failure sets a new lock, ending at 1700000121; the next step of 61 seconds reaches
    // 1700000122 and the login succeeds.
    EXPECT_EQ(login("192.168.1.1"), 10);
    EXPECT_EQ(calc_parsetime(column("alice", "lockeduntil").c_str(), 0), zavtest::fakeclock_now() + 60);
    zavtest::fakeclock_advance(61);
    EXPECT_EQ(login("10.0.0.7"), 0);
    EXPECT_EQ(column("alice", "failedlogins"), "0");
}

TEST_F(AccessMysqlTest, WrongPasswordsCountAndLock) {
    add_user("alice", "password='Al-db-pw'");
    for (const char *pw : {"w1", "w2", "w3"}) EXPECT_EQ(accessuser_login(uc().child("10.0.0.7"), "alice", pw), 10);
    EXPECT_EQ(column("alice", "failedlogins"), "3");
    EXPECT_FALSE(column("alice", "lastfailedlogin").empty());
    // The lock was set at second 0 for 60 seconds: the right password is still refused at 59 and
    // accepted at 61.
    zavtest::fakeclock_advance(59);
    EXPECT_EQ(accessuser_login(uc().child("10.0.0.7"), "alice", "Al-db-pw"), 10);
    zavtest::fakeclock_advance(2);
    EXPECT_EQ(accessuser_login(uc().child("10.0.0.7"), "alice", "Al-db-pw"), 0);
}

// ---- CRAM-MD5 --------------------------------------------------------------------------------------

TEST_F(AccessMysqlTest, CramMd5WithTheConnectorsSecretPassesTheAccountsChecks) {
    add_user("alice", "password='Al-db-pw', maxsessions=1");
    const char challenge[] = "<99.1@gw.example>";
    // key is what the client uses for its digest, secret is what the connector expects for that
    // name. With a null secret the account's own password would have to be the key.
    auto cram = [&](connectorchild_t *cc, const char *user, const std::string &key, const char *secret) {
        return accessuser_login_crammd5(cc, user, challenge, zavtest::hmac_md5_hex(challenge, key).c_str(), secret);
    };
    // The connector's own user name and password bind the account of that
    // name, as a login does.
    connectorchild_t *first = uc().child("10.0.0.7");
    ASSERT_EQ(cram(first, "alice", "Conn-pw", "Conn-pw"), 0);
    ASSERT_NE(first->au, nullptr);
    EXPECT_STREQ(first->au->user, "alice");
    // The account allows one session and first now holds it, which is what makes the next login
    // fail on the limit.
    EXPECT_EQ(first->au->sessions, 1);
    EXPECT_FALSE(column("alice", "lastlogin").empty());
    // Its session limit, its IP rows and a wrong digest: refused, and each
    // counted in its row, the third locking it.
    LogMark mark(logs_);
    EXPECT_EQ(cram(uc().child("10.0.0.7"), "alice", "Conn-pw", "Conn-pw"), 10);
    // Frees the one session, so that the next two refusals come from the address and the digest
    // and not from the limit again.
    connector_logout(first);
    EXPECT_EQ(cram(uc().child("192.168.1.1"), "alice", "Conn-pw", "Conn-pw"), 10);
    EXPECT_EQ(cram(uc().child("10.0.0.7"), "alice", "Wr-ong-pw", "Conn-pw"), 10);
    const std::string written = mark.since();
    EXPECT_NE(written.find("Already have 1 sessions for user alice"), std::string::npos) << written;
    EXPECT_NE(written.find("Invalid connection from IP `192.168.1.1' for user `alice'"), std::string::npos) << written;
    EXPECT_NE(written.find("User alice incorrect password"), std::string::npos) << written;
    EXPECT_EQ(column("alice", "failedlogins"), "3");
    EXPECT_EQ(calc_parsetime(column("alice", "lockeduntil").c_str(), 0), zavtest::fakeclock_now() + 60);
    // The record holds no password, so the account's own cannot key it:
    // refused with a warning, not counted.
    EXPECT_EQ(cram(uc().child("10.0.0.7"), "alice", "Al-db-pw", nullptr), 10);
    // The account is locked by now as well, so the warning is what tells this refusal apart from
    // one made by the lock.
    EXPECT_NE(mark.since().find("user `alice' keeps its password as database"), std::string::npos);
    EXPECT_EQ(column("alice", "failedlogins"), "3");
    // A name no row has logs in as nobody with the connector's secret.
    connectorchild_t *anon = uc().child("10.0.0.7");
    EXPECT_EQ(cram(anon, "xauth", "Conn-pw", "Conn-pw"), 0);
    EXPECT_EQ(anon->au, nullptr);
}

// ---- records and their sessions --------------------------------------------------------------

TEST_F(AccessMysqlTest, EveryLoginReadsThePasswordAgain) {
    add_user("alice", "password='old-pw', maxsessions=3");
    connectorchild_t *s1 = uc().child("10.0.0.7");
    ASSERT_EQ(accessuser_login(s1, "alice", "old-pw"), 0);
    // Kept to compare addresses later: logins made while s1 is open must share this record and not
    // build a second one.
    accessuser_t *rec = s1->au;
    ASSERT_TRUE(sql_.exec("UPDATE zavuser SET password='new-pw', maxsessions=1 WHERE username='alice'"));
    // The open record was filled when old-pw was valid, so the refusal shows that the password is
    // taken from the row at each login.
    EXPECT_EQ(accessuser_login(uc().child("10.0.0.7"), "alice", "old-pw"), 10);
    // The record of the open session serves the next login, with the new
    // session limit read at once.
    EXPECT_EQ(accessuser_login(uc().child("10.0.0.7"), "alice", "new-pw"), 10);
    EXPECT_EQ(rec->maxsessions, 1);
    // 0 means no limit, as the second session shows. Two refusals have been counted by now, so one
    // more before the next success would lock the account.
    ASSERT_TRUE(sql_.exec("UPDATE zavuser SET maxsessions=0 WHERE username='alice'"));
    connectorchild_t *s2 = uc().child("10.0.0.7");
    EXPECT_EQ(accessuser_login(s2, "alice", "new-pw"), 0);
    EXPECT_EQ(s2->au, rec);
    EXPECT_EQ(rec->sessions, 2);
    connector_logout(s1);
    connector_logout(s2);
    EXPECT_EQ(uc().user("alice"), nullptr) << "a temporary record goes with its last session";
}

// A successful impersonation binds the other account with that account's permissions, not the
// caller's. A user in the admin group who asks for it is not refused: the request is ignored and
// boss is bound as boss. A group name that is not known, such as wizard, gives plain user
// permissions.
TEST_F(AccessMysqlTest, ImpersonationActsAsTheOtherUserOnlyForInternal) {
    add_user("alice", "password='Al-db-pw'");
    add_user("root", "password='Ro-db-pw', usergroup='internal'");
    add_user("boss", "password='Bs-db-pw', usergroup='admin'");
    add_user("odd", "password='Od-db-pw', usergroup='wizard'");
    struct Case {
        const char *user;
        const char *password;
        const char *as;
        int rc;
        // The account bound afterwards; null means a refusal, and then neither the binding nor
        // perms is checked.
        const char *acting;
        int perms;
    } cases[] = {
        {"root", "Ro-db-pw", "alice", 0, "alice", AU_PERM_USER},
        {"root", "Ro-db-pw", "nobody", 10, nullptr, 0},
        {"boss", "Bs-db-pw", "alice", 0, "boss", AU_PERM_ADMIN},
        {"odd", "Od-db-pw", nullptr, 0, "odd", AU_PERM_USER},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.user) + " as " + (k.as != nullptr ? k.as : "-"));
        connectorchild_t *cc = uc().child("10.0.0.7");
        EXPECT_EQ(accessuser_login2(cc, k.user, k.password, k.as, 0, nullptr), k.rc);
        if (k.acting != nullptr) {
            ASSERT_NE(cc->au, nullptr);
            EXPECT_STREQ(cc->au->user, k.acting);
            EXPECT_STREQ(cc->username, k.acting);
            EXPECT_EQ(access_getpermission(cc), k.perms);
        }
    }
}

TEST_F(AccessMysqlTest, RecordsCarryTheRowsColumns) {
    add_user("credits", "password='p', creditssend=12, creditssenddec=500, mode='RX', valid_sources='A | B', "
                        "min_vp=60, max_vp=600, dlr_delay=1.5, route='out1', forcesourceaddr='', idletimeout=30");
    add_user("balance", "password='p', charge_balance=5.25");
    connectorchild_t *cc = uc().child("10.0.0.7");
    // Finds the user without a password and counts a session on the record, which the test must
    // give back with accessuser_release().
    accessuser_t *au = accessuser_getau(cc, "credits");
    ASSERT_NE(au, nullptr);
    EXPECT_EQ(au->flags & (AU_FLAG_CREDITS | AU_FLAG_TEMPORARY | AU_FLAG_MODE_RX),
              AU_FLAG_CREDITS | AU_FLAG_TEMPORARY | AU_FLAG_MODE_RX);
    EXPECT_EQ(au->creditssend.i, 12);
    EXPECT_EQ(au->creditssend.d, 500);
    // The column is one string split at the bar: 'A | B' gives two entries.
    EXPECT_EQ(pbuf_size(au->valid_source_addresses), 2);
    EXPECT_EQ(au->min_vp, 60);
    EXPECT_EQ(au->max_vp, 600);
    // The decimal 1.5 is split into 1 second and 500000 microseconds.
    EXPECT_EQ(au->dlr_delay.tv_sec, 1);
    EXPECT_EQ(au->dlr_delay.tv_usec, 500000);
    EXPECT_STREQ(au->route, "out1");
    // An empty column becomes a null pointer, not an empty string, so readers of this field need a
    // null check and not a length check.
    EXPECT_EQ(au->forcesourceaddr, nullptr);
    EXPECT_EQ(accessuser_idletimeout(au), 30);
    EXPECT_STREQ(au->password, "") << "a look-up without password keeps none";
    EXPECT_EQ(accessuser_getau(cc, "credits"), au) << "the entered record serves further look-ups";
    EXPECT_EQ(au->sessions, 2);

    accessuser_info_t info;
    // The name buffer belongs to the caller: it is initialised before the call and freed with
    // vbuf_freeptr() after it.
    vbuf_init0(&info.name);
    ASSERT_EQ(accessuser_getau_info(cc, "balance", &info), 0);
    EXPECT_EQ(info.flags & AU_FLAG_CHARGE_BALANCE, AU_FLAG_CHARGE_BALANCE);
    EXPECT_GT(info.userid, 0);
    EXPECT_EQ(uc().user("balance"), nullptr) << "the info load is not kept";
    vbuf_freeptr(&info.name);

    // A reload picks up the changeable columns; an expression that yields
    // 0 refuses with 16, a vanished user with 10.
    ASSERT_TRUE(sql_.exec("UPDATE zavuser SET route='out2', valid_sources='C', maxsessions=4 WHERE username='credits'"));
    // Taken before the reload to show that the old list is replaced by a new one and not changed
    // in place, so a reader that still holds the pointer keeps its two entries.
    const pbuf_t *before = accessuser_valid_sources(au);
    // The reloads run with the record's lock held by the caller, here and again after the row is
    // deleted.
    mutex_lock(au->lock);
    EXPECT_EQ(accessuser_reload(cc, au, nullptr), 0);
    // The condition is worked out against the row: creditssend is 12, so 12 >= 100 refuses with 16
    // and 12 >= 10 below passes.
    EXPECT_EQ(accessuser_reload(cc, au, "creditssend >= 100"), 16);
    EXPECT_EQ(accessuser_reload(cc, au, "creditssend >= 10"), 0);
    mutex_unlock(au->lock);
    EXPECT_STREQ(au->route, "out2");
    EXPECT_EQ(au->maxsessions, 4);
    EXPECT_NE(accessuser_valid_sources(au), before);
    EXPECT_EQ(pbuf_size(before), 2) << "the replaced list stays readable";
    ASSERT_TRUE(sql_.exec("DELETE FROM zavuser WHERE username='credits'"));
    mutex_lock(au->lock);
    EXPECT_EQ(accessuser_reload(cc, au, nullptr), 10);
    mutex_unlock(au->lock);
    // One release for each of the two look-ups above. The second brings the sessions to 0, and the
    // temporary record goes with it.
    accessuser_release(cc, au);
    accessuser_release(cc, au);
    EXPECT_EQ(uc().user("credits"), nullptr);
}

// The row and the password are right, so the refusal can only come from the profile name, which no
// loaded profile has. The connector must turn users away here, not treat itself as one without a
// user database.
TEST_F(AccessMysqlTest, UnknownProfileRefusesEveryone) {
    add_user("alice", "password='Al-db-pw'");
    UsersConnector other("otherin");
    connector_set_userdb(other.connector(), "nosuchprofile");
    LogMark mark(logs_);
    EXPECT_EQ(accessuser_login(other.child("10.0.0.7"), "alice", "Al-db-pw"), 10);
    EXPECT_NE(mark.since().find("Can't find dbqueue `nosuchprofile'!"), std::string::npos);
}

// ---- concurrency --------------------------------------------------------------------------------

class AccessMysqlConcurrency : public AccessMysqlTest {};

TEST_F(AccessMysqlConcurrency, LoginsCountSessionsOnOneRecord) {
    add_user("alice", "password='Al-db-pw'");
    add_user("few", "password='Fe-db-pw', maxsessions=3");
    constexpr int kThreads = 6;
    std::vector<connectorchild_t *> children;
    // The children are made before the threads start, so neither uc()'s first construction nor
    // child() runs concurrently. Each thread has two of its own: the even index for alice, the odd
    // one for few.
    for (int i = 0; i < kThreads * 2; i++) children.push_back(uc().child("10.0.0.7"));
    std::atomic<int> failures{0}, few_ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            // Repeated login and logout lets alice's temporary record lose its last session and be
            // loaded again while other threads log in, which is where a count could be lost or a
            // second record appear.
            for (int r = 0; r < 5; r++) {
                if (accessuser_login(children[2 * t], "alice", "Al-db-pw") != 0) failures++;
                connector_logout(children[2 * t]);
            }
            if (accessuser_login(children[2 * t], "alice", "Al-db-pw") != 0) failures++;
            // Refusals begin only once three sessions are held, so exactly three of the six
            // threads succeed. The other three failures may lock the row, but by then no place is
            // left to be lost.
            if (accessuser_login(children[2 * t + 1], "few", "Fe-db-pw") == 0) few_ok++;
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(few_ok.load(), 3);
    accessuser_t *alice = uc().user("alice");
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->sessions, kThreads);
    EXPECT_EQ(uc().user("few")->sessions, 3);
    // Covers all twelve children, including the three that few refused, so logging out a child
    // without a bound user must do no harm.
    for (connectorchild_t *cc : children) connector_logout(cc);
    EXPECT_EQ(uc().user("alice"), nullptr);
    EXPECT_EQ(uc().user("few"), nullptr);
}

}  // namespace
