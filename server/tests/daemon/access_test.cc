// Logins of users-file users: the result codes and log lines of every kind
// of login (password forms, unknown user, session limit, lock, client
// certificates over real TLS), the failed-login lock on a clock the test
// moves, automatic login by address, secrets kept out of the logs, and
// concurrent logins counting sessions exactly.
#include "daemon/access.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "base/periodic.h"
#include "base/ssl.h"
#include "daemon/ipaccess.h"
#include "support/access_env.h"
#include "support/certs.h"
#include "support/engine_env.h"
#include "support/engine_seams.h"
#include "support/fakeclock.h"
#include "support/logdir.h"
#include "support/net_pair.h"

namespace {

// Checks logins against accounts that a connector loads from users-file text, with no database
// behind them. Each test loads a UsersConnector, takes children from it to stand for client
// connections, logs them in and compares the return code with the record, the LOGIN event and the
// log text. Account records belong to the connector here and outlast their sessions, so a test can
// fetch a record once and watch its session and failure counts change. Events and logs are shared
// between connectors, which is why they are cleared or marked just before the attempt that is
// examined.
const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

using zavtest::Link;
using zavtest::LogMark;
using zavtest::Session;
using zavtest::UsersConnector;
using zavtest::certs;

using zavtest::all_logs;

bool has(const std::string &haystack, const std::string &needle) { return haystack.find(needle) != std::string::npos; }

// Holds the clock at a known second, so lock deadlines can be compared exactly, and raises the log
// level so that the expected lines are written. The concurrency test at the end does without this
// fixture and sets neither.
class AccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_setlevels2(0, 0, 0, XLOG_DEBUG2, -1, -1, -1);
        zavtest::fakeclock_set(1700000000);
    }
    void TearDown() override {
        zavtest::fakeclock_set(0);
        log_setlevels2(0, 0, 0, XLOG_INFO, -1, -1, -1);
    }
    zavtest::LogDir logs_;
};

// ---- the table of logins ---------------------------------------------------------------

struct Users {
    std::string text;
    // Handed back beside the text so that a test can assert that it is not empty. An empty
    // fingerprint would make the certificate cases say nothing.
    std::string client_fp;
};

// Builds one account for each kind of check: plain, md5 and crypt passwords, a limit of one
// session, and two certificate fingerprints. erin has the fingerprint of the certificate the
// client presents, frank that of the server's, so frank is refused although a certificate is
// there.
Users users_file() {
    Users u;
    u.client_fp = zavtest::Certs::openssl_fingerprint(certs()->client_cert_file());
    std::string server_fp = zavtest::Certs::openssl_fingerprint(certs()->server_cert_file());
    std::string upper_md5 = zavtest::md5_hex("Bo-md5-pw");
    // The digest is stored in upper case so that bob's login succeeds only if the hex digits are
    // compared without regard to case.
    for (char &ch : upper_md5) ch = static_cast<char>(toupper(ch));
    u.text = "alice Al-plain-pw\n"
             "bob md5:" + upper_md5 + "\n"
             "carol unused-text CRYPT_PASSWORD=" + zavtest::crypt_sha512("Ca-crypt-pw", "saltsalt") + "\n"
             "dave Da-plain-pw MAXSESSIONS=1\n"
             "erin Er-plain-pw CERT_FINGERPRINT=" + u.client_fp + "\n"
             "frank Fr-plain-pw CERT_FINGERPRINT=" + server_fp + "\n";
    return u;
}

// The one connector-log record a login writes: LOGIN with its outcome.
void expect_one_login_event(const char *user, int rc) {
    // Expects a list cleared just before the attempt, as logins made while preparing a case write
    // events too. A failed ASSERT here leaves only this helper, and the calling test goes on.
    auto ev = UsersConnector::events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].event, CONNECTOR_EVENT_LOGIN);
    EXPECT_EQ(ev[0].flags, rc == 0 ? 1 : 0);
    EXPECT_EQ(ev[0].code, rc);
    EXPECT_EQ(ev[0].user, user);
}

// Used twice by the secrets test: every entry is tried on every account, and afterwards every
// entry is searched for in the logs. A password added to users_file() needs adding here to be
// covered.
const char *const kPasswords[] = {"Al-plain-pw", "Bo-md5-pw", "Ca-crypt-pw", "Da-plain-pw", "Er-plain-pw",
                                  "Fr-plain-pw", "Wr-ong-pw"};

struct LoginCase {
    const char *name;
    const char *user;
    const char *password;
    Link link;
    int already_bound;  // sessions of the same user opened first
    // 3 stands for a name or secret that does not match, 10 for a login refused for another
    // reason.
    int rc;
    const char *log;    // a line fragment the attempt must write ("" none)
};

// An unknown user gets the same code as a wrong password. The session limit and certificate cases
// carry the right password and give 10, and so does an empty password. carol's first column holds
// text that is not her password, since CRYPT_PASSWORD takes its place.
const LoginCase kLogins[] = {
    {"plain, right", "alice", "Al-plain-pw", Link::Plain, 0, 0, "login of user `alice' from `10.0.0.7'"},
    {"plain, wrong", "alice", "Wr-ong-pw", Link::Plain, 0, 3, "User alice incorrect password"},
    {"md5 (stored upper-case), right", "bob", "Bo-md5-pw", Link::Plain, 0, 0, ""},
    {"md5, wrong", "bob", "Wr-ong-pw", Link::Plain, 0, 3, "User bob incorrect md5password"},
    {"crypt, right", "carol", "Ca-crypt-pw", Link::Plain, 0, 0, ""},
    {"crypt, the plain column is not a password", "carol", "unused-text", Link::Plain, 0, 3,
     "User carol incorrect crypt_password"},
    {"unknown user", "mallory", "Al-plain-pw", Link::Plain, 0, 3,
     "Invalid login/password on connector smppin from IP 10.0.0.7 by username mallory"},
    {"empty password", "alice", "", Link::Plain, 0, 10,
     "Access denied on connector smppin from IP 10.0.0.7 by username alice"},
    {"within the session limit", "dave", "Da-plain-pw", Link::Plain, 0, 0, ""},
    {"over the session limit", "dave", "Da-plain-pw", Link::Plain, 1, 10, "Already have 1 sessions for user dave"},
    {"certificate matching", "erin", "Er-plain-pw", Link::TlsClientCert, 0, 0, ""},
    {"certificate not matching", "frank", "Fr-plain-pw", Link::TlsClientCert, 0, 10,
     "Invalid SSL certificate for user `frank'"},
    {"fingerprint required, no TLS", "erin", "Er-plain-pw", Link::Plain, 0, 10,
     "Invalid SSL certificate for user `erin'"},
    {"fingerprint required, TLS without client certificate", "erin", "Er-plain-pw", Link::TlsNoClientCert, 0, 10,
     "Invalid SSL certificate for user `erin'"},
};

TEST_F(AccessTest, LoginsFromTheUsersFileGiveTheirResultAndLogLine) {
    Users users = users_file();
    ASSERT_FALSE(users.client_fp.empty());
    for (const LoginCase &k : kLogins) {
        SCOPED_TRACE(k.name);
        // A new connector with freshly loaded accounts for every case, so failure counts, locks
        // and sessions do not carry over and the order of the cases does not matter.
        UsersConnector uc;
        ASSERT_EQ(uc.load(users.text), 0);
        for (int i = 0; i < k.already_bound; i++)
            ASSERT_EQ(accessuser_login(uc.child("10.0.0.8"), k.user, k.password), 0);
        connectorchild_t *cc = uc.child("10.0.0.7");
        // Declared after uc and therefore destroyed before it, while the child it was given still
        // exists.
        Session link(cc, k.link);
        ASSERT_TRUE(link.ok());
        UsersConnector::clear_events();
        LogMark mark(logs_);
        EXPECT_EQ(accessuser_login(cc, k.user, k.password), k.rc);
        std::string written = mark.since();
        if (*k.log != '\0') {
            EXPECT_TRUE(has(written, k.log)) << written;
        }
        // The LOGIN record of the connector log, and the binding.
        expect_one_login_event(k.user, k.rc);
        accessuser_t *au = uc.user(k.user);
        // Compares pointers: the child must be bound to the connector's own record and not to a
        // copy, or the session count checked below would belong to another object.
        EXPECT_EQ(cc->au, k.rc == 0 ? au : nullptr);
        if (k.rc == 0) {
            EXPECT_EQ(cc_getstate(cc), OQATHREADSTATE_BOUND);
            EXPECT_STREQ(cc->username, k.user);
            EXPECT_EQ(au->sessions, k.already_bound + 1);
        } else if (au != nullptr) {
            // A refused login must leave the count where it was; a session taken before the last
            // check and not returned would show up here.
            EXPECT_EQ(au->sessions, k.already_bound);
        }
    }
}

TEST_F(AccessTest, ConnectorWithoutUsersTakesOnlyAnonymousLogins) {
    UsersConnector uc;
    connectorchild_t *cc = uc.child("10.0.0.7");
    // With no name and no password, a connector without users accepts the login but binds no
    // record, so code that runs after a successful login has to cope with a null au.
    EXPECT_EQ(accessuser_login(cc, nullptr, nullptr), 0);
    EXPECT_EQ(cc->au, nullptr);
    // A name that nobody can check is refused, not let in as anonymous.
    EXPECT_EQ(accessuser_login(cc, "alice", "x"), 10);
    // With a users file, a login needs a name and a password.
    ASSERT_EQ(uc.load("alice pw\n"), 0);
    EXPECT_EQ(accessuser_login(cc, "", ""), 10);
    EXPECT_EQ(accessuser_login(cc, "alice", nullptr), 10);
}

TEST_F(AccessTest, ConnectorAccessListRefusesAddressesAtAccept) {
    UsersConnector uc;
    connector_t *c = uc.connector();
    EXPECT_EQ(ipaccess_allows(c, "192.168.1.1"), 1) << "no list: everyone";
    c->aah = ipaccess_list_create();
    ASSERT_EQ(ipaccess_add(c->aah, "10.0.0.0", 8), 0);
    EXPECT_EQ(ipaccess_allows(c, "10.200.0.1"), 1);
    EXPECT_EQ(ipaccess_allows(c, "192.168.1.1"), 0);
}

// ---- the failed-login lock ---------------------------------------------------------------

const char kChallenge[] = "<1234.567@gw.example>";

// The client's answer to kChallenge: HMAC-MD5 keyed with key, in hex.
std::string cram_digest(const std::string &key, bool upper = false) {
    // The challenge is the message and the secret is the key, as CRAM-MD5 prescribes, so the same
    // secret gives another digest for another challenge.
    std::string hex = zavtest::hmac_md5_hex(kChallenge, key);
    if (upper)
        for (char &ch : hex) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return hex;
}


TEST_F(AccessTest, ThreeFailuresLockTheUserForAMinute) {
    // The same lock whichever way the client proves it knows the secret: a
    // password, a CRAM-MD5 digest keyed with it, or one keyed with the
    // connector's own password for that user name.
    struct Way {
        const char *name;
        bool cram;
        // Handed to the CRAM-MD5 call as the expected key; the password way does not use it.
        const char *secret;  // the connector's own password, or null
        const char *right;
    };
    // In the third way the right secret is Conn-pw and not the account's password, yet the
    // failures must be counted on the same account.
    for (const Way &w : {Way{"password", false, nullptr, "Al-plain-pw"}, Way{"CRAM-MD5", true, nullptr, "Al-plain-pw"},
                         Way{"CRAM-MD5 keyed with the connector's password", true, "Conn-pw", "Conn-pw"}}) {
        SCOPED_TRACE(w.name);
        UsersConnector uc;
        ASSERT_EQ(uc.load("alice Al-plain-pw\n"), 0);
        connectorchild_t *cc = uc.child("10.0.0.7");
        // Lets one sequence of steps serve all three ways. The wrong secrets are passed the same
        // way, so for CRAM-MD5 a failure is a digest keyed with the wrong text.
        auto login = [&](const char *pw) {
            return w.cram ? accessuser_login_crammd5(cc, "alice", kChallenge, cram_digest(pw).c_str(), w.secret)
                          : accessuser_login(cc, "alice", pw);
        };
        // Fetched once and read throughout: accounts from a users file stay in place when their
        // sessions end.
        accessuser_t *au = uc.user("alice");

        EXPECT_EQ(login("Wr-ong-1"), 3);
        EXPECT_EQ(login("Wr-ong-2"), 3);
        EXPECT_EQ(au->lockeduntil, 0);
        LogMark mark(logs_);
        EXPECT_EQ(login("Wr-ong-3"), 3);
        // Compared with the current fake time and not a fixed number, because the clock is moved
        // on in each pass of the loop and is not set back for the next way.
        EXPECT_EQ(au->lockeduntil, zavtest::fakeclock_now() + 60);
        EXPECT_TRUE(has(mark.since(), "Third failed login for alice"));

        // The right secret during the lock is refused and leaves the lock,
        // and so is the right password of any other protocol's login.
        zavtest::fakeclock_advance(30);
        time_t until = au->lockeduntil;
        // 30 seconds into the lock the right secret gives 10, not 3, so the refusal is by the
        // lock. It neither extends the deadline nor leaves a session counted.
        EXPECT_EQ(login(w.right), 10);
        EXPECT_EQ(accessuser_login(cc, "alice", "Al-plain-pw"), 10);
        EXPECT_EQ(au->lockeduntil, until);
        EXPECT_EQ(au->sessions, 0);

        // Once the minute is over the count is still there: one more
        // failure, a wrong password of any login, locks again at once.
        zavtest::fakeclock_advance(31);
        // 30 + 31 seconds make 61, one past the deadline. The three earlier failures still count,
        // so a single wrong password is enough to set a new lock of 60 seconds from now.
        EXPECT_EQ(accessuser_login(cc, "alice", "Wr-ong-4"), 3);
        EXPECT_EQ(au->lockeduntil, zavtest::fakeclock_now() + 60);
        EXPECT_EQ(login(w.right), 10);

        // After that lock a success resets the count.
        zavtest::fakeclock_advance(61);
        EXPECT_EQ(login(w.right), 0);
        EXPECT_EQ(au->failedlogins, 0);
        // One failure followed by a success works only because the count went back to 0; had it
        // stayed at its old value, this failure would have locked the account again.
        EXPECT_EQ(login("Wr-ong-5"), 3);
        EXPECT_EQ(login(w.right), 0);
    }
}

// The password is right in all three attempts; what fails is the certificate check that follows
// it. The account must then stay locked even for a login with the right certificate, and that
// refusal must leave the count at 3.
TEST_F(AccessTest, FailuresOfValidationCountTowardsTheLockToo) {
    UsersConnector uc;
    Users users = users_file();
    ASSERT_EQ(uc.load(users.text), 0);
    // erin needs a certificate: three plain logins with the right password.
    for (int i = 0; i < 3; i++) EXPECT_EQ(accessuser_login(uc.child("10.0.0.7"), "erin", "Er-plain-pw"), 10);
    accessuser_t *au = uc.user("erin");
    EXPECT_EQ(au->failedlogins, 3);
    EXPECT_GT(au->lockeduntil, 0);
    // Now even a login that passes every other step is refused by the lock.
    connectorchild_t *cc = uc.child("10.0.0.7");
    Session link(cc, Link::TlsClientCert);
    ASSERT_TRUE(link.ok());
    EXPECT_EQ(accessuser_login(cc, "erin", "Er-plain-pw"), 10);
    EXPECT_EQ(au->failedlogins, 3) << "refusals by the lock are not counted";
}

// ---- CRAM-MD5 ------------------------------------------------------------------------------------

struct CramCase {
    const char *name;
    const char *user;
    const char *key;     // what the client keys its digest with
    const char *secret;  // the connector's own password for that name, or null
    // Sessions opened beforehand with dave's password, so only a case for dave can use a value
    // above 0.
    int already_bound;
    int rc;
    const char *bound;   // the account bound ("" none)
    // Expected count on the account; for a name without an account there is nothing to compare.
    int counted;         // failedlogins afterwards
    const char *log;     // a line fragment the attempt must write
};

// HMAC needs the password itself as its key, so bob and carol, whose passwords are kept hashed,
// cannot log in this way and no failure is counted against them. Where the connector has a secret
// for the name, that secret alone is the key: dave's own password then fails and is counted.
// Checks after the digest still apply, so the session limit and the certificate refuse a right
// secret with 10.
const CramCase kCrams[] = {
    {"own password", "alice", "Al-plain-pw", nullptr, 0, 0, "alice", 0, "login of user `alice' from `10.0.0.7'"},
    {"wrong password", "alice", "Wr-ong-pw", nullptr, 0, 3, "", 1, "User alice incorrect password"},
    {"md5 password cannot key it", "bob", "Bo-md5-pw", nullptr, 0, 3, "", 0,
     "user `bob' keeps its password as md5: CRAM-MD5 needs it in the clear"},
    {"crypt password cannot key it", "carol", "Ca-crypt-pw", nullptr, 0, 3, "", 0,
     "user `carol' keeps its password as crypt"},
    {"unknown user", "mallory", "Al-plain-pw", nullptr, 0, 3, "", 0,
     "Invalid login/password on connector smppin from IP 10.0.0.7 by username mallory"},
    // The connector's own user name and password bind the account of that
    // name after its checks.
    {"connector's secret", "dave", "Conn-pw", "Conn-pw", 0, 0, "dave", 0, ""},
    {"account's password where the connector's is the key", "dave", "Da-plain-pw", "Conn-pw", 0, 3, "", 1,
     "User dave incorrect password"},
    {"connector's secret, session limit", "dave", "Conn-pw", "Conn-pw", 1, 10, "", 1,
     "Already have 1 sessions for user dave"},
    {"connector's secret, certificate required", "erin", "Conn-pw", "Conn-pw", 0, 10, "", 1,
     "Invalid SSL certificate for user `erin'"},
    {"connector's secret, no account", "xauth", "Conn-pw", "Conn-pw", 0, 0, "", 0, ""},
    {"wrong connector's secret, no account", "xauth", "Wr-ong-pw", "Conn-pw", 0, 3, "", 0,
     "Invalid login/password on connector smppin from IP 10.0.0.7 by username xauth"},
};

TEST_F(AccessTest, CramMd5LoginsGiveTheirResultLogLineAndCount) {
    Users users = users_file();
    for (const CramCase &k : kCrams) {
        SCOPED_TRACE(k.name);
        UsersConnector uc;
        ASSERT_EQ(uc.load(users.text), 0);
        for (int i = 0; i < k.already_bound; i++)
            ASSERT_EQ(accessuser_login(uc.child("10.0.0.8"), k.user, "Da-plain-pw"), 0);
        connectorchild_t *cc = uc.child("10.0.0.7");
        UsersConnector::clear_events();
        LogMark mark(logs_);
        // Read after the preparing logins, which compare secrets too, so the difference below
        // belongs to this attempt alone.
        const long compares = accessuser_secret_compare_count();
        EXPECT_EQ(accessuser_login_crammd5(cc, k.user, kChallenge, cram_digest(k.key).c_str(), k.secret), k.rc);
        const std::string written = mark.since();
        // An empty fragment is found in any text, so cases without an expected line pass here.
        EXPECT_TRUE(has(written, k.log)) << written;
        // A digest is compared once, in constant time, when there is a key:
        // not for a password kept hashed, nor for an unknown user without
        // the connector's secret.
        const bool keyed = k.secret != nullptr || (uc.user(k.user) != nullptr && !has(k.log, "keeps its password"));
        EXPECT_EQ(accessuser_secret_compare_count() - compares, keyed ? 1 : 0);
        expect_one_login_event(k.user, k.rc);
        accessuser_t *au = uc.user(k.user);
        if (*k.bound != '\0') {
            ASSERT_NE(au, nullptr);
            EXPECT_EQ(cc->au, au);
            EXPECT_STREQ(cc->username, k.bound);
            EXPECT_EQ(au->sessions, k.already_bound + 1);
        } else {
            // Also holds for the login that succeeds with the connector's secret but no account:
            // it returns 0 and leaves both the record and the name null.
            EXPECT_EQ(cc->au, nullptr);
            EXPECT_EQ(cc->username, nullptr);
            if (au != nullptr) {
                EXPECT_EQ(au->sessions, k.already_bound);
            }
        }
        if (au != nullptr) {
            EXPECT_EQ(au->failedlogins, k.counted);
        }
    }
}

TEST_F(AccessTest, CramMd5DigestIsReadInEitherCaseAndNeedsItsChallenge) {
    UsersConnector uc;
    ASSERT_EQ(uc.load("alice Al-plain-pw\n"), 0);
    // The digest is sent in upper case hex and must match all the same.
    EXPECT_EQ(accessuser_login_crammd5(uc.child("10.0.0.7"), "alice", kChallenge,
                                       cram_digest("Al-plain-pw", true).c_str(), nullptr),
              0);
    // The digest of another challenge, and none at all.
    EXPECT_EQ(accessuser_login_crammd5(uc.child("10.0.0.7"), "alice", "<1234.568@gw.example>",
                                       cram_digest("Al-plain-pw").c_str(), nullptr),
              3);
    // An empty digest gives 10, like an empty password, and not the 3 of a wrong one.
    EXPECT_EQ(accessuser_login_crammd5(uc.child("10.0.0.7"), "alice", kChallenge, "", nullptr), 10);
    // A connector without users knows only its own user name and password.
    UsersConnector none;
    // No accounts are loaded, so the secret passed with the call is the sole thing to check
    // against: the right key gives 0, a wrong one 3, and a null secret leaves nothing to match and
    // gives 3 as well.
    EXPECT_EQ(accessuser_login_crammd5(none.child("10.0.0.7"), "xauth", kChallenge, cram_digest("Conn-pw").c_str(),
                                       "Conn-pw"),
              0);
    EXPECT_EQ(accessuser_login_crammd5(none.child("10.0.0.7"), "xauth", kChallenge, cram_digest("Wr-ong").c_str(),
                                       "Conn-pw"),
              3);
    EXPECT_EQ(accessuser_login_crammd5(none.child("10.0.0.7"), "alice", kChallenge,
                                       cram_digest("Al-plain-pw").c_str(), nullptr),
              3);
}

// ---- automatic login, validation of a found user, permissions -------------------------------

TEST_F(AccessTest, AutomaticLoginByAddressAndPort) {
    UsersConnector uc;
    ASSERT_EQ(uc.load("auto1 pw1 AUTHIP=10.1.1.1;10.1.1.2:7000\n"
                      "auto2 pw2 MAXSESSIONS=1 AUTHIP=10.1.1.3\n"),
              0);
    struct Case {
        const char *ip;
        int port;
        const char *user;  // null: nobody
    } cases[] = {
        {"10.1.1.1", 4000, "auto1"},  // any port
        {"10.1.1.2", 7000, "auto1"},
        {"10.1.1.2", 7001, nullptr},
        {"10.9.9.9", 4000, nullptr},
        {"10.1.1.3", 1, "auto2"},
        {"10.1.1.3", 2, nullptr},  // auto2 has its one session already
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.ip) + ":" + std::to_string(k.port));
        // Each case takes a new child and leaves it bound, which is why auto2, limited to one
        // session, is no longer found for the last one.
        connectorchild_t *cc = uc.child(k.ip);
        access_autologin(cc, k.port);
        if (k.user == nullptr) {
            EXPECT_EQ(cc->au, nullptr);
        } else {
            ASSERT_NE(cc->au, nullptr);
            EXPECT_STREQ(cc->au->user, k.user);
            EXPECT_STREQ(cc->username, k.user);
            EXPECT_EQ(cc_getstate(cc), OQATHREADSTATE_BOUND);
        }
    }
    // The two sessions come from the first two cases, one through each of auto1's addresses.
    EXPECT_EQ(uc.user("auto1")->sessions, 2);
    EXPECT_EQ(uc.user("auto2")->sessions, 1);
}

// The expected permissions are written as numbers, so a change to the value of a group shows up
// here. The child is asked before its login too, as a connection with nobody bound must have no
// permission. Of the four groups only INTERNAL may impersonate; ADMIN may not.
TEST_F(AccessTest, PermissionsOfTheBoundUser) {
    UsersConnector uc;
    ASSERT_EQ(uc.load("g pw GUEST\nu pw\na pw ADMIN\ni pw INTERNAL\n"), 0);
    struct Case {
        const char *user;
        int perms;
        bool admin;
    } cases[] = {{"g", 3, false}, {"u", 39, false}, {"a", 0xBFFFF, true}, {"i", 0xFFFFF, true}};
    for (const Case &k : cases) {
        connectorchild_t *cc = uc.child("10.0.0.7");
        EXPECT_EQ(connector_havepermission(cc, AU_PERM_REFRESH), 0) << "nobody bound";
        ASSERT_EQ(accessuser_login(cc, k.user, "pw"), 0);
        EXPECT_EQ(access_getpermission(cc), k.perms);
        EXPECT_EQ(connector_havepermission(cc, AU_PERM_ADMIN), k.admin ? 1 : 0);
        EXPECT_EQ(connector_havepermission(cc, AU_PERM_IMPERSONATE), k.perms == AU_PERM_INTERNAL ? 1 : 0);
    }
}

// access_validate() counts a session on a record the caller has already found, without a password.
// The caller owes one accessuser_release() for the success; the refused second call takes no
// session, so a single release brings the count back to 0.
TEST_F(AccessTest, ValidateCountsASessionOnAFoundUser) {
    UsersConnector uc;
    ASSERT_EQ(uc.load("smtpuser pw MAXSESSIONS=1\n"), 0);
    accessuser_t *au = uc.user("smtpuser");
    connectorchild_t *cc = uc.child("10.0.0.7");
    EXPECT_EQ(access_validate(cc, au), 0);
    EXPECT_EQ(au->sessions, 1);
    EXPECT_EQ(access_validate(cc, au), 10);
    accessuser_release(cc, au);
    EXPECT_EQ(au->sessions, 0);
}

TEST_F(AccessTest, CreditCheckOfTheLoginReleasesTheSessionItRefuses) {
    UsersConnector uc;
    ASSERT_EQ(uc.load("alice pw\n"), 0);
    // Static so that the lambda can read it without a capture; the test changes it between the two
    // logins.
    static int answer;
    // Stands in for the credit check and answers whatever the test has set. It also checks what
    // the login asks for: one message, and the column name given to accessuser_login2().
    zavtest::engine_seams().access_checkcredit_for_au = [](connectorchild_t *, accessuser_t *, int npdus,
                                                            const char *column) {
        EXPECT_EQ(npdus, 1);
        EXPECT_STREQ(column, "creditslookup");
        return answer;
    };
    connectorchild_t *cc = uc.child("10.0.0.7");
    answer = 16;
    // The check's answer, 16, becomes the result of the login. The session must be given back by
    // then, or each refusal for lack of credit would use up one of the user's sessions.
    EXPECT_EQ(accessuser_login2(cc, "alice", "pw", nullptr, ACCESS_LOGIN_NO_EVENT, "creditslookup"), 16);
    EXPECT_EQ(uc.user("alice")->sessions, 0);
    EXPECT_EQ(cc->au, nullptr);
    EXPECT_TRUE(UsersConnector::events().empty()) << "flag 0x08 suppresses the LOGIN event";
    answer = 0;
    EXPECT_EQ(accessuser_login2(cc, "alice", "pw", nullptr, 0, "creditslookup"), 0);
    EXPECT_EQ(uc.user("alice")->sessions, 1);
    zavtest::engine_seams().access_checkcredit_for_au = nullptr;
}

// ---- secrets ----------------------------------------------------------------------------------

TEST_F(AccessTest, NoPasswordReachesAnyLogLine) {
    // Started before the first login, so that captured lines can be searched as well as those in
    // the log files.
    log_capture();
    Users users = users_file();
    {
        UsersConnector uc;
        ASSERT_EQ(uc.load(users.text), 0);
        // Seven names with seven passwords give 49 logins, which take in right and wrong secrets,
        // locked accounts and a user that does not exist.
        for (const char *user : {"alice", "bob", "carol", "dave", "erin", "frank", "nobody"})
            for (const char *pw : kPasswords) accessuser_login(uc.child("10.0.0.7"), user, pw);
        // A line that stops the file is reported by its user name only.
        EXPECT_EQ(uc.load("zed Ze-line-pw MAXSESSIONS = 2\n"), -1);
        // The file loads although the crypt text is malformed; the fault is reported only at the
        // login below, a second place where the secret could slip into a line.
        EXPECT_EQ(uc.load("zed Ze-line-pw CRYPT_PASSWORD=Ze-bad-crypt\n"), 0);
        accessuser_login(uc.child("10.0.0.7"), "zed", "Ze-line-pw");
        // Flushed inside the block, before the connector is destroyed and before the logs are
        // read.
        periodic_flush();
    }
    pbuf_t *captured = log_get_captured();
    std::string all = all_logs(logs_);
    for (int i = 0; i < pbuf_size(captured); i++) all += static_cast<char *>(pbuf_getat(captured, i));
    pbuf_free(captured);
    // These three lines must be present first. A search for secrets in an empty or incomplete text
    // would pass without proving anything.
    EXPECT_TRUE(has(all, "incorrect password"));
    EXPECT_TRUE(has(all, "Parse failed on row 1"));
    EXPECT_TRUE(has(all, "crypt_password has incorrect format for user `zed'"));
    std::vector<std::string> secrets(std::begin(kPasswords), std::end(kPasswords));
    secrets.push_back("Ze-line-pw");
    secrets.push_back("Ze-bad-crypt");
    secrets.push_back(zavtest::md5_hex("Bo-md5-pw"));
    // Skips the 12 characters of $6$saltsalt$ (3 for the method, 8 for the salt, 1 for the closing
    // sign), so the hash itself is searched for.
    secrets.push_back(zavtest::crypt_sha512("Ca-crypt-pw", "saltsalt").substr(12));
    for (const std::string &s : secrets) {
        size_t at = all.find(s);
        // On failure it shows up to 300 characters, starting 200 before the find, or at the
        // beginning when the find lies nearer than that.
        EXPECT_EQ(at, std::string::npos) << s << " is in the logs: "
                                         << (at == std::string::npos ? "" : all.substr(at < 200 ? 0 : at - 200, 300));
    }
}

// Counts calls of the comparing function instead of measuring time: each login, right or wrong and
// in each of the three password forms, must go through it exactly once. A shortcut on a mismatch
// in length, as with x, would leave the difference at 0.
TEST_F(AccessTest, AllPasswordFormsCompareInConstantTime) {
    UsersConnector uc;
    ASSERT_EQ(uc.load(users_file().text), 0);
    struct Case {
        const char *user;
        const char *password;
    } cases[] = {{"alice", "Al-plain-pw"}, {"bob", "Bo-md5-pw"}, {"carol", "Ca-crypt-pw"},
                 {"alice", "x"},           {"bob", "x"},         {"carol", "x"}};
    for (const Case &k : cases) {
        long before = accessuser_secret_compare_count();
        accessuser_login(uc.child("10.0.0.7"), k.user, k.password);
        EXPECT_EQ(accessuser_secret_compare_count() - before, 1) << k.user << " " << k.password;
    }
    struct Eq {
        const char *a;
        const char *b;
        int equal;
    } eqs[] = {{"abc", "abc", 1}, {"abc", "abd", 0}, {"abc", "ab", 0}, {"", "", 1}, {"xbc", "abc", 0}};
    // The pairs cover a difference in the last character, in the first, in the length alone, and
    // two empty strings, which count as equal.
    for (const Eq &e : eqs) EXPECT_EQ(accessuser_secret_equal(e.a, strlen(e.a), e.b, strlen(e.b)), e.equal);
}

// ---- concurrency --------------------------------------------------------------------------------

TEST(AccessConcurrency, LoginsFromManyThreadsCountSessionsExactly) {
    zavtest::LogDir logs;
    UsersConnector uc;
    ASSERT_EQ(uc.load("many pw\nfew pw MAXSESSIONS=5\n"), 0);
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    // Filled before the threads start, four children per thread. Each thread touches its own four,
    // so what they share is the two accounts.
    std::vector<std::vector<connectorchild_t *>> children(kThreads);
    for (auto &list : children)
        for (int i = 0; i < 4; i++) list.push_back(uc.child("10.0.0." + std::to_string(i + 1)));
    accessuser_t *many = uc.user("many");
    accessuser_t *few = uc.user("few");

    std::atomic<int> few_ok{0}, failures{0};
    // Holds the threads back until all of them exist. Without it the first could finish many
    // rounds before the last is created, and few logins would overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int r = 0; r < kRounds; r++) {
                for (connectorchild_t *cc : children[t])
                    if (accessuser_login(cc, "many", "pw") != 0) failures++;
                // Logging out only after all four are in keeps several sessions per thread open at
                // a time, so the count rises and falls under contention.
                for (connectorchild_t *cc : children[t]) connector_logout(cc);
            }
            // Every thread's children bound at once for the count below.
            for (connectorchild_t *cc : children[t])
                if (accessuser_login(cc, "many", "pw") != 0) failures++;
            // The first child is still bound to many when it logs in as few. It gives up that
            // session even if few refuses it, which is why many ends at 8 * 3 = 24 and not
            // somewhere between 24 and 27.
            if (accessuser_login(children[t][0], "few", "pw") == 0) few_ok++;
        });
    }
    go = true;
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(many->sessions, kThreads * 3);  // each thread's first child moved on to "few"
    // Eight threads try for five places. Refusals start only when all five are taken, so the
    // number of successes does not depend on the order of the threads.
    EXPECT_EQ(few_ok.load(), 5);
    EXPECT_EQ(few->sessions, 5);
    // The threads have been joined, so their objects can be dropped and the vector used again for
    // the second batch.
    threads.clear();
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            // Three of the children hold no session because few refused them, so a logout without
            // a bound user must not lower any count. Both records still exist afterwards with 0
            // sessions, as accounts from a users file do not go with their last session.
            for (connectorchild_t *cc : children[t]) connector_logout(cc);
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(many->sessions, 0);
    EXPECT_EQ(few->sessions, 0);
}

}  // namespace
