// Users files: the line and extras format with every keyword and its
// failures, automatic-login addresses, the source-address rule, look-up and
// release by name, and the refresh that retires records still in use.
#include "daemon/accessuser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "daemon/access.h"
#include "engine/connectorconv.h"
#include "store/sat.h"
#include "support/access_env.h"
#include "support/engine_env.h"
#include "support/engine_seams.h"
#include "support/logdir.h"

namespace {

// The initializer of this namespace-scope constant runs before main, so the call is made before
// any test starts.
const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

using zavtest::UsersConnector;

// Copies the entries in list order, so a comparison checks the order as well as the values. An
// empty list gives an empty vector.
std::vector<std::string> sources(const accessuser_t *au) {
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(au->valid_source_addresses); i++)
        out.emplace_back(static_cast<const char *>(pbuf_getat(au->valid_source_addresses, i)));
    return out;
}

// GoogleTest builds a new fixture for each test, so each test has its own LogDir. Within one test,
// the log text adds up over all loads.
class AccessUserTest : public ::testing::Test {
protected:
    std::string logs() const { return zavtest::all_logs(logs_); }
    zavtest::LogDir logs_;
};

TEST_F(AccessUserTest, ExtrasSetTheRecord) {
    UsersConnector uc;
    // The two lambdas below capture nothing, so they can only write to variables with static
    // storage. Statics outlive one run of the test, hence the clear() calls before use.
    static std::vector<std::string> routings;
    static std::vector<std::pair<int, int>> throttles;
    routings.clear();
    throttles.clear();
    // Records the file name and hands back no list. The load below still has to return 0, so a
    // null routing list does not count as a failure here.
    zavtest::engine_seams().routelist_load = [](routelist_t *, const char *f) {
        routings.emplace_back(f);
        return static_cast<routelist_t *>(nullptr);
    };
    zavtest::engine_seams().throttle_create = [](int in, int out) {
        throttles.emplace_back(in, out);
        return static_cast<throttle_t *>(nullptr);
    };
    // Each line is a name, a password and then extras, split by blanks or by commas as on b's
    // line. Comment and empty lines are skipped. Only the first = separates keyword from value, so
    // CLIENTCONFIG=x=y keeps "x=y".
    ASSERT_EQ(uc.load("# comment line\n"
                      "a md5:0123456789ABCDEF0123456789abcdef ADMIN MAXSESSIONS=2\n"
                      "\n"
                      "b pw GUEST,MODE=RX ROUTE=out1,ROUTEDLR=out2 ROUTESAT=out3\n"
                      "c pw CLIENTCONFIG=x=y THROUGHPUT=7 ROUTING=routes.txt FORCE_SOURCEADDR_IN=4711\n"
                      "d pw THROUGHPUT_IN=3 THROUGHPUT_OUT=4 MIN_VP=60 MAX_VP=3600 DLR_DELAY=1.25\n"
                      "e pw VALID_SOURCES=A|B|C CRYPT_PASSWORD=$6$s$h INTERNAL\n"),
              0);
    accessuser_t *a = uc.user("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->perms, AU_PERM_ADMIN);
    EXPECT_EQ(a->flags & AU_FLAG_MD5, AU_FLAG_MD5);
    // The stored digits keep the mixed case of the file; only the md5: prefix is gone, and the
    // flag stands in for it.
    EXPECT_STREQ(a->password, "0123456789ABCDEF0123456789abcdef");
    EXPECT_EQ(a->maxsessions, 2);
    EXPECT_EQ(a->userid, 0);
    accessuser_t *b = uc.user("b");
    EXPECT_EQ(b->perms, AU_PERM_GUEST);
    EXPECT_EQ(accessuser_isrx(b), 1);
    EXPECT_STREQ(b->route, "out1");
    EXPECT_STREQ(b->routedlr, "out2");
    EXPECT_STREQ(b->routesat, "out3");
    accessuser_t *c = uc.user("c");
    EXPECT_STREQ(c->clientconfig, "x=y");
    EXPECT_STREQ(accessuser_forcesourceaddr(c), "4711");
    // c's line has no permission keyword, so this is the default.
    EXPECT_EQ(c->perms, AU_PERM_USER);
    accessuser_t *d = uc.user("d");
    int min_vp = 0, max_vp = 0;
    accessuser_vp_limits(d, &min_vp, &max_vp);
    EXPECT_EQ(min_vp, 60);
    EXPECT_EQ(max_vp, 3600);
    // DLR_DELAY takes fractions of a second: 1.25 becomes 1 s and 250000 us.
    EXPECT_EQ(d->dlr_delay.tv_sec, 1);
    EXPECT_EQ(d->dlr_delay.tv_usec, 250000);
    // Unset is -1 rather than 0, which keeps it apart from a delay of zero.
    EXPECT_EQ(b->dlr_delay.tv_sec, -1) << "not set";
    accessuser_t *e = uc.user("e");
    EXPECT_EQ(sources(e), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_STREQ(e->crypt_password, "$6$s$h");
    EXPECT_EQ(e->perms, AU_PERM_INTERNAL);
    EXPECT_EQ(routings, std::vector<std::string>{"routes.txt"});
    // THROUGHPUT=7 sets both directions, giving {7, 7}. THROUGHPUT_IN=3 and THROUGHPUT_OUT=4 are
    // joined into one call, {3, 4}. Users without these keywords cause no call at all.
    EXPECT_EQ(throttles, (std::vector<std::pair<int, int>>{{7, 7}, {3, 4}}));
    // The seams are shared engine state, so they are cleared to keep these lambdas out of later
    // tests.
    zavtest::engine_seams().routelist_load = nullptr;
    zavtest::engine_seams().throttle_create = nullptr;
}

TEST_F(AccessUserTest, AFailingLineStopsTheFileAndKeepsWhatWasRead) {
    // Each line goes in as row 2 of a three-line file, which is why the one-word case expects "row
    // 2" in its message.
    struct Case {
        const char *name;
        const char *line;
        const char *log;
    } cases[] = {
        {"blanks around =", "bad pw MAXSESSIONS = 2", "missing value for parameter `MAXSESSIONS', for user `bad'"},
        {"unknown keyword", "bad pw COLOR=red", "Invalid keyword `COLOR' for user bad"},
        {"keywords are case-sensitive", "bad pw admin", "Invalid keyword `admin' for user bad"},
        {"missing value", "bad pw ROUTE=", "missing value for parameter `ROUTE', for user `bad'"},
        {"item without a name", "bad pw =x", "Invalid parameter `=x' for user bad"},
        {"bad MODE", "bad pw MODE=TX", "invalid MODE `TX' for user `bad'"},
        {"bad number", "bad pw MAXSESSIONS=many", "Invalid parameter `MAXSESSIONS' for user bad"},
        {"negative DLR_DELAY", "bad pw DLR_DELAY=-1", "Invalid parameter `DLR_DELAY' for user bad"},
        {"one word only", "bad", "Parse failed on row 2"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        UsersConnector uc;
        // All cases write to the same logs, so only the text added after this point may satisfy
        // the check for k.log.
        size_t before = logs().size();
        EXPECT_EQ(uc.load(std::string("first pw\n") + k.line + "\nafter pw\n"), -1);
        EXPECT_NE(uc.user("first"), nullptr);
        EXPECT_EQ(uc.user("after"), nullptr);
        bool one_word = std::string(k.line) == "bad";
        // A name and password are enough to enter the user, and a failure in the extras does not
        // take the record back. With one word there is no password, so no record is made.
        EXPECT_EQ(uc.user("bad") != nullptr, !one_word) << "the failing line's user is still entered";
        std::string written = logs().substr(before);
        EXPECT_NE(written.find(k.log), std::string::npos) << written;
    }
}

TEST_F(AccessUserTest, AnUnreadableFileFailsAndNoFileIsNoUsers) {
    UsersConnector uc;
    EXPECT_EQ(accessuser_load(uc.connector(), "/nonexistent/users.txt"), -1);
    // Unlike a path that can't be read, a null path is a valid setup: it succeeds, and the
    // holder's source is set to none.
    EXPECT_EQ(accessuser_load(uc.connector(), nullptr), 0);
    EXPECT_EQ(uc.holder()->source, AU_SOURCE_NONE);
    EXPECT_NE(logs().find("No file"), std::string::npos);
}

TEST_F(AccessUserTest, AuthipEntriesThatDoNotParseAreSkipped) {
    UsersConnector uc;
    // Entries are separated by semicolons. [::1] fails because a bracketed address needs a port
    // here, 99999 is above the highest port 65535, and x is no number. The load still returns 0
    // and goes on to the next line.
    ASSERT_EQ(uc.load("u pw AUTHIP=[::1];10.0.0.1:99999;[::2]:80;10.0.0.3:x;10.0.0.4:25\nafter pw\n"), 0);
    std::string written = logs();
    for (const char *e : {"[::1]", "10.0.0.1:99999", "10.0.0.3:x"})
        EXPECT_NE(written.find(std::string("Can't parse IP:host `") + e + "'"), std::string::npos) << e;
    // The look-up takes the IPv6 address without the brackets used in the file.
    EXPECT_EQ(accessuserholder_authip(uc.holder(), "::2", 80), uc.user("u"));
    EXPECT_EQ(accessuserholder_authip(uc.holder(), "10.0.0.4", 25), uc.user("u"));
    // An entry with a port matches that port only, so 25 does not cover 26.
    EXPECT_EQ(accessuserholder_authip(uc.holder(), "10.0.0.4", 26), nullptr);
    EXPECT_EQ(accessuserholder_authip(uc.holder(), "10.0.0.1", 0), nullptr);
    EXPECT_NE(uc.user("after"), nullptr);
}

// A duplicate address differs from one that can't be parsed: it ends the load with -1, so the line
// for three is never read.
TEST_F(AccessUserTest, AuthipClaimedTwiceStopsTheFileAndLogsNobodyIn) {
    UsersConnector uc;
    EXPECT_EQ(uc.load("one pw AUTHIP=10.5.5.5;10.5.5.6\n"
                      "two pw AUTHIP=10.5.5.5\n"
                      "three pw AUTHIP=10.5.5.7\n"),
              -1);
    std::string written = logs();
    EXPECT_NE(written.find("duplicate AUTHIP value 10.5.5.5 for user two"), std::string::npos);
    EXPECT_NE(written.find("the first user with IP:port 10.5.5.5 is one"), std::string::npos);
    // A contested address belongs to neither claimant, not even to the first. The other address of
    // user one is unaffected, and having no port it matches any, such as 123.
    EXPECT_EQ(accessuserholder_authip(uc.holder(), "10.5.5.5", 0), nullptr);
    EXPECT_EQ(accessuserholder_authip(uc.holder(), "10.5.5.6", 123), uc.user("one"));
    EXPECT_EQ(accessuserholder_authip(uc.holder(), "10.5.5.7", 0), nullptr) << "the file stopped before three";
    connectorchild_t *cc = uc.child("10.5.5.5");
    access_autologin(cc, 2000);
    EXPECT_EQ(cc->au, nullptr);
    // The same address twice for one user also stops the file.
    EXPECT_EQ(uc.load("one pw AUTHIP=10.5.5.5;10.5.5.5\n"), -1);
    // The reload dropped two's claim, so the address is no longer contested. A repeat within one
    // user fails the load but leaves the address with that user.
    EXPECT_EQ(accessuserholder_authip(uc.holder(), "10.5.5.5", 0), uc.user("one"));
}

TEST_F(AccessUserTest, ValidSourcesReplaceAnUnlistedSource) {
    UsersConnector uc;
    ASSERT_EQ(uc.load("u pw VALID_SOURCES=A|B\nfree pw\n"), 0);
    struct Case {
        const char *user;
        const char *source;
        const char *result;
        // An unlisted source is replaced by the first entry of the list: C becomes A, and the call
        // returns 1. A listed source is left alone with 0, and a user without a list accepts any
        // source.
        int changed;
    } cases[] = {{"u", "C", "A", 1}, {"u", "B", "B", 0}, {"u", "A", "A", 0}, {"free", "C", "C", 0}};
    for (const Case &k : cases) {
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append(&v, k.source);
        EXPECT_EQ(au_validate_source(uc.user(k.user), &v), k.changed);
        EXPECT_STREQ(vbuf_tostring(&v), k.result);
        vbuf_freeptr(&v);
    }
}

TEST_F(AccessUserTest, LookUpAndReleaseByName) {
    UsersConnector uc;
    ASSERT_EQ(uc.load("bob pw ROUTE=nowhere\n"), 0);
    connectorchild_t *cc = uc.child("10.0.0.1");
    // The look-up counts as a session on the record, so it has to be paired with
    // accessuser_release. uc.user() does not count: sessions is 1 after both calls.
    accessuser_t *bob = accessuser_getau(cc, "bob");
    ASSERT_EQ(bob, uc.user("bob"));
    EXPECT_EQ(bob->sessions, 1);
    EXPECT_EQ(accessuser_getau(cc, "nobody"), nullptr);
    accessuser_info_t info;
    vbuf_init0(&info.name);
    EXPECT_EQ(accessuser_getau_info(cc, "bob", &info), 0);
    EXPECT_STREQ(vbuf_tostring(&info.name), "bob");
    EXPECT_EQ(info.userid, 0);
    EXPECT_EQ(accessuser_getau_info(cc, nullptr, &info), -1);
    vbuf_freeptr(&info.name);
    vbuf_t route;
    vbuf_init0(&route);
    EXPECT_EQ(accessuser_getroute(bob, 0, &route), 0);
    EXPECT_STREQ(vbuf_tostring(&route), "nowhere");
    // Only ROUTE is set for bob, so asking with 1 finds nothing and returns -1.
    EXPECT_EQ(accessuser_getroute(bob, 1, &route), -1);
    vbuf_freeptr(&route);
    // Loading accepts a route to a connector that does not exist; the complaint is only logged by
    // this separate pass.
    accessuser_verify(uc.holder());
    EXPECT_NE(logs().find("Route to undefined connector nowhere for user bob"), std::string::npos);
    accessuser_release(cc, bob);
    // One release brings the count back to 0, so accessuser_getau_info above left no session
    // behind.
    EXPECT_EQ(bob->sessions, 0);
    EXPECT_EQ(uc.user("bob"), bob) << "users-file users stay";
}

TEST_F(AccessUserTest, RefreshRetiresUsersStillInUse) {
    UsersConnector uc;
    ASSERT_EQ(uc.load("bob old-pw\ncarl pw\n"), 0);
    connectorchild_t *s1 = uc.child("10.0.0.1");
    connectorchild_t *s2 = uc.child("10.0.0.2");
    ASSERT_EQ(accessuser_login(s1, "bob", "old-pw"), 0);
    ASSERT_EQ(accessuser_login(s2, "bob", "old-pw"), 0);
    // Kept to compare records later. The pointer stays valid as long as s1 or s2 is logged in.
    accessuser_t *old = s1->au;

    // bob is removed: his sessions keep their record, new logins fail.
    ASSERT_EQ(uc.load("carl pw\n"), 0);
    EXPECT_EQ(uc.user("bob"), nullptr);
    // The result is 3 for an unknown name as well as for a wrong password further down.
    EXPECT_EQ(accessuser_login(uc.child("10.0.0.3"), "bob", "old-pw"), 3);
    EXPECT_EQ(s1->au, old);
    // The list holds records, not sessions: bob's two sessions share one entry.
    EXPECT_EQ(pbuf_size(uc.holder()->deadusers), 1);

    // bob is back with a new password: only the new one works.
    ASSERT_EQ(uc.load("bob new-pw\ncarl pw\n"), 0);
    connectorchild_t *s3 = uc.child("10.0.0.3");
    EXPECT_EQ(accessuser_login(s3, "bob", "old-pw"), 3);
    EXPECT_EQ(accessuser_login(s3, "bob", "new-pw"), 0);
    // The old record is still allocated, so the new one can't have the same address and the
    // comparison is meaningful.
    EXPECT_NE(s3->au, old);
    EXPECT_EQ(pbuf_size(uc.holder()->deadusers), 1);

    // The retired record goes with its last session (ASan sees to the rest).
    connector_logout(s1);
    // s2 still uses the retired record, so the first logout must not remove it.
    EXPECT_EQ(pbuf_size(uc.holder()->deadusers), 1);
    connector_logout(s2);
    EXPECT_EQ(pbuf_size(uc.holder()->deadusers), 0);
    // The one session is s3's. Logging out s1 and s2 counted down the retired record, not the new
    // one of the same name.
    EXPECT_EQ(uc.user("bob")->sessions, 1);
}

TEST_F(AccessUserTest, EngineHooksReachTheBoundUser) {
    UsersConnector uc;
    ASSERT_EQ(uc.load("u pw VALID_SOURCES=S1 FORCE_SOURCEADDR_IN=F1 MIN_VP=5 MAX_VP=9 ROUTESAT=satout\n"), 0);
    connectorchild_t *cc = uc.child("10.0.0.1");
    ASSERT_EQ(accessuser_login(cc, "u", "pw"), 0);
    connectorconv_hooks_t *cv = connectorconv_hooks();
    // The lock is held across the three calls that are given cc->au. The limits are copied into lo
    // and hi, so they can be checked after the unlock.
    mutex_lock(cc->userlock);
    EXPECT_STREQ(cv->accessuser_forcesourceaddr(cc->au), "F1");
    EXPECT_EQ(pbuf_size(cv->accessuser_valid_sources(cc->au)), 1);
    int lo = 0, hi = 0;
    cv->accessuser_vp_limits(cc->au, &lo, &hi);
    mutex_unlock(cc->userlock);
    EXPECT_EQ(lo, 5);
    EXPECT_EQ(hi, 9);
    vbuf_t route;
    vbuf_init0(&route);
    sat_get_hooks()->user_routesat(cc, &route);
    EXPECT_STREQ(vbuf_tostring(&route), "satout");
    vbuf_freeptr(&route);
    EXPECT_EQ(sat_get_hooks()->user_pool(cc), nullptr);
    vbuf_t name;
    vbuf_init0(&name);
    EXPECT_EQ(connector_user_hooks()->accessuser_getname(cc->au, &name), 1);
    EXPECT_STREQ(vbuf_tostring(&name), "u");
    vbuf_freeptr(&name);
    mutex_t *lock = nullptr;
    // Without a THROUGHPUT keyword there is no throttle, yet the lock is still handed out, and it
    // is the user's own.
    EXPECT_EQ(accessuser_throttle(cc->au, &lock, nullptr), nullptr);
    EXPECT_EQ(lock, cc->au->lock);
}

// The prefix counts in either case but only at the start: MD5:abc is stored as abc with the flag
// set, while xmd5:abc stays whole without it.
TEST_F(AccessUserTest, CreateKeepsTheMd5PrefixOutOfThePassword) {
    struct Case {
        const char *given;
        const char *kept;
        int md5;
    } cases[] = {{"md5:abc", "abc", 1}, {"MD5:abc", "abc", 1}, {"abc", "abc", 0}, {"xmd5:abc", "xmd5:abc", 0}};
    for (const Case &k : cases) {
        accessuser_t *au = accessuser_create("n", k.given, AU_PERM_USER);
        EXPECT_STREQ(au->password, k.kept);
        EXPECT_EQ((au->flags & AU_FLAG_MD5) != 0, k.md5 == 1);
        // These records are made directly and never entered in a holder, so the test has to free
        // them itself.
        accessuser_free(au);
    }
}

}  // namespace
