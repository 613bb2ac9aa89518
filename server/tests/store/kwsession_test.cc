// Keyword sessions against real Tokyo Cabinet and LevelDB files: one
// session per pair, expiry at the boundary, holds that keep sessions alive,
// survival of a reopen and of a killed process, an older hash file moving
// to LevelDB, legacy files (stored before they are deleted), the export,
// and routers using targets while other threads replace and expire them.
#include "store/kwsession.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "store/kwsession_db.h"
#include "store/kwsession_tc.h"
#include "store/ldb.h"
#include "store/storage.h"
#include "store/tcdriver.h"
#include "support/fakeclock.h"
#include "support/hook_standins.h"
#include "support/logdir.h"
#include "support/spoolenv.h"

namespace {

using zavtest::any_contains;
using zavtest::capture_log;
using zavtest::LogDir;
using zavtest::SpoolEnv;

// Connectors as the router names them.
struct FakeConnector {
    const char *name;
};
FakeConnector smsc1{"smsc1"}, smsc2{"smsc2"};

// A connector_t here is really a FakeConnector behind a cast, so it may only be read through the
// kRouting callbacks or cast back as describe() does.
connector_t *conn(FakeConnector &f) { return reinterpret_cast<connector_t *>(&f); }

// Matches on the connector's current name, so changing FakeConnector::name makes a stored name
// unresolvable. An unknown name is logged and 0 is returned with outs unchanged, which is how a
// target can end up with no connectors.
int addout(routetarget_t *t, const char *name, const char *) {
    for (FakeConnector *f : {&smsc1, &smsc2}) {
        if (strcmp(f->name, name) == 0) return pbuf_append(t->outs, conn(*f));
    }
    xlog(XLOG_WARNING, "%s: route target connector `%s' not found, ignored\n", "rle_addout", name);
    return 0;
}

const storage_routing_t kRouting = {
    [](const connector_t *c) { return reinterpret_cast<const FakeConnector *>(c)->name; },
    nullptr,
    addout,
};

// A router's target: connectors, user and one option.
routetarget_t *target(std::initializer_list<FakeConnector *> outs, const char *user = nullptr) {
    // The caller owns the returned target and gives it back with routetarget_free().
    routetarget_t *t = routetarget_create();
    for (FakeConnector *f : outs) pbuf_append(t->outs, conn(*f));
    if (user != nullptr) t->username = xstrdup(user);
    // Exactly one option with value "5" is added; the concurrency test counts it and the export
    // test expects it in hex.
    pbuf_append(t->options, zrp_option_create_string(ZRP_KEY_CHARGE, "5", 1));
    return t;
}

// "smsc1,smsc2/user" of a target.
std::string describe(const routetarget_t *t) {
    // Two connectors and user ann give "smsc1,smsc2/ann"; without a user the slash stays, as in
    // "smsc1/", and an empty target gives "/".
    if (t == nullptr) return "null";
    std::string s;
    for (int i = 0; i < pbuf_size(t->outs); ++i) {
        if (i > 0) s += ",";
        s += reinterpret_cast<const FakeConnector *>(pbuf_getat(t->outs, i))->name;
    }
    return s + "/" + (t->username != nullptr ? t->username : "");
}

// A fixed start time lets the tests state expiry times as exact sums.
const time_t kStart = 1700000000;

// The parameter selects the backend for TEST_P tests. Derived fixtures used with TEST_F have no
// parameter and must name their backend when they call open().
class KwsessionTest : public ::testing::TestWithParam<backend_t> {
protected:
    void SetUp() override {
        zavtest::fakeclock_set(kStart);
        persistfiles = 1;
        storage_set_routing(&kRouting);
        zavtest::fill_empty_hook_slots();  // the slots this test leaves empty
    }
    void TearDown() override {
        // Runs while the routing callbacks are still installed, because a shutdown can itself save
        // sessions, as PersistFilesOffSavesAtShutdown shows.
        close();
        storage_set_routing(nullptr);
        zavtest::fill_empty_hook_slots();
        zavtest::fakeclock_set(0);
    }
    void open(backend_t backend) {
        kwsession_db_setbackend(backend);
        // A failed ASSERT leaves only this helper, not the calling test. open_ then stays false,
        // so close() does not shut down a store that did not start.
        ASSERT_EQ(kwsessions_init(), 0);
        ASSERT_EQ(kwsessions_load(), 0);
        open_ = true;
    }
    void close() {
        // The flag makes a second close() harmless, which TearDown() relies on after a test has
        // closed the store itself.
        if (open_) kwsessions_shutdown();
        open_ = false;
    }
    // Discards the sessions in memory and loads them again, so checks made afterwards see what was
    // really stored. Passing another backend than before exercises the move between stores.
    void reopen(backend_t backend) {
        close();
        open(backend);
    }
    void add(const std::string &s, const std::string &d, std::initializer_list<FakeConnector *> outs, int lifetime,
             const char *user = nullptr) {
        routetarget_t *t = target(outs, user);
        kwsession_add(s.c_str(), d.c_str(), t, lifetime);
        // The caller's reference goes as soon as the session is added, so the session has to keep
        // the target alive by its own means.
        routetarget_free(t);
    }
    // The target a router would use for the pair ("none" without a
    // session); the hold is given back.
    std::string route(const std::string &s, const std::string &d) {
        routetarget_t *t = nullptr;
        // A successful find hands out two things that are given back separately: a hold on the
        // session and a reference to its target.
        kwsession_t *session = kwsession_find2(s.c_str(), d.c_str(), &t);
        if (session == nullptr) return "none";
        std::string out = describe(t);
        routetarget_free(t);
        kwsession_release(session);
        return out;
    }

    LogDir logs_;
    SpoolEnv env_;
    bool open_ = false;
};

TEST(RouteTarget, CopiesAndCountedReferences) {
    routetarget_t *t = target({&smsc1, &smsc2}, "ann");
    t->lb = 1;
    routetarget_t *copy = routetarget_dup(t);
    EXPECT_EQ(describe(copy), "smsc1,smsc2/ann");
    EXPECT_EQ(copy->lb, 1);
    ASSERT_EQ(pbuf_size(copy->options), 1);
    // The options must be different objects, or freeing the original would take the copy's option
    // with it.
    EXPECT_NE(pbuf_getat(copy->options, 0), pbuf_getat(t->options, 0));
    EXPECT_STREQ(zrp_option_get(static_cast<zrp_option_t *>(pbuf_getat(copy->options, 0))), "5");
    // The original goes; the copy owns its own options.
    EXPECT_EQ(routetarget_ref(t), t);
    routetarget_free(t);
    EXPECT_EQ(describe(t), "smsc1,smsc2/ann");  // one reference left
    routetarget_free(t);
    EXPECT_EQ(describe(copy), "smsc1,smsc2/ann");
    routetarget_free(copy);
    // Duplicating a null target yields an empty target that must be freed, not a null pointer.
    routetarget_t *empty = routetarget_dup(nullptr);
    EXPECT_EQ(describe(empty), "/");
    routetarget_free(empty);
}

TEST_P(KwsessionTest, AddingForAPairReplacesItsSession) {
    open(GetParam());
    add("4670", "100", {&smsc1}, 60, "ann");
    EXPECT_EQ(route("4670", "100"), "smsc1/ann");
    zavtest::fakeclock_advance(30);
    add("4670", "100", {&smsc2}, 120, "bob");
    EXPECT_EQ(kwsession_count(), 1);
    EXPECT_EQ(route("4670", "100"), "smsc2/bob");
    kwsession_t *s = kwsession_find("4670", "100");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->lifetime, 120);
    // Replacement counts from the time of the second add: 30 seconds after kStart plus the new
    // lifetime of 120 gives kStart + 150, not the first session's kStart + 60.
    EXPECT_EQ(s->expires, kStart + 30 + 120);
    kwsession_release(s);
    EXPECT_EQ(route("4670", "101"), "none");
    EXPECT_EQ(kwsession_find("", "100"), nullptr);
    // A missing destination adds nothing, so the count below stays at 1.
    kwsession_add("4670", nullptr, nullptr, 10);
    EXPECT_EQ(kwsession_count(), 1);
}

TEST_P(KwsessionTest, ValidUntilItsExpiryThenGone) {
    open(GetParam());
    add("4670", "100", {&smsc1}, 10);
    // The session expires at kStart + 10. It is still found at exactly that second and is gone at
    // kStart + 11, so the comparison has to be strict.
    zavtest::fakeclock_advance(10);
    EXPECT_EQ(route("4670", "100"), "smsc1/");  // expires == now
    zavtest::fakeclock_advance(1);
    EXPECT_EQ(route("4670", "100"), "none");
    // No periodic expiry has run here, so it was the failed look-up that removed the session.
    EXPECT_EQ(kwsession_count(), 0);
    reopen(GetParam());
    EXPECT_EQ(kwsession_count(), 0);  // its record went with it
}

// Each find is one hold; update renews without releasing; the periodic
// expiry and a look-up leave a held session alone.
TEST_P(KwsessionTest, HeldSessionsAreNeverRemoved) {
    open(GetParam());
    add("4670", "100", {&smsc1}, 10);
    kwsession_t *a = kwsession_find("4670", "100");
    kwsession_t *b = kwsession_find("4670", "100");
    ASSERT_EQ(a, b);
    EXPECT_EQ(a->busy, 2);
    // The clock has not moved since the add, so the renewed expiry is still kStart + 10 and the
    // session is overdue once the clock advances by 20.
    kwsession_update(a);
    kwsession_release(a);
    EXPECT_EQ(a->busy, 1);
    zavtest::fakeclock_advance(20);
    EXPECT_EQ(kwsessions_expire(), 0);
    // An overdue session is no longer handed out even though it is held; it merely stays in
    // memory, which the count of 1 confirms.
    EXPECT_EQ(kwsession_find("4670", "100"), nullptr);
    EXPECT_EQ(kwsession_count(), 1);
    kwsession_release(b);
    // This release has no matching hold. The count must stop at 0, since a negative value would
    // upset later holds.
    kwsession_release(b);
    // The session can still be read without a hold because nothing removes it until the expiry
    // call below.
    EXPECT_EQ(b->busy, 0);
    EXPECT_EQ(kwsessions_expire(), 1);
    EXPECT_EQ(kwsession_count(), 0);
}

TEST_P(KwsessionTest, UpdateRenewsFromNow) {
    open(GetParam());
    add("4670", "100", {&smsc1}, 10);
    zavtest::fakeclock_advance(8);
    kwsession_t *s = kwsession_find("4670", "100");
    ASSERT_NE(s, nullptr);
    // Moves the expiry from kStart + 10 to kStart + 18, so the session is still valid at kStart +
    // 16, where the original one would have ended.
    kwsession_update(s);
    kwsession_release(s);
    zavtest::fakeclock_advance(8);
    EXPECT_EQ(route("4670", "100"), "smsc1/");
    reopen(GetParam());
    EXPECT_EQ(route("4670", "100"), "smsc1/");  // the renewal was stored
}

TEST_P(KwsessionTest, SessionsSurviveAKilledProcess) {
    const int kCount = 40;
    // The store is not closed inside this block, so whatever the next open() finds was written by
    // the adds themselves and not by a shutdown.
    int rc = SpoolEnv::run_killed([&](int) {
        open(GetParam());
        for (int i = 0; i < kCount; ++i) add("src" + std::to_string(i), "100", {i % 2 ? &smsc1 : &smsc2}, 600, "u");
        // The last one replaced: stored once, with its newest target.
        add("src0", "100", {&smsc1, &smsc2}, 600, "v");
    });
    ASSERT_EQ(rc, 0);
    open(GetParam());
    EXPECT_EQ(kwsession_count(), kCount);
    EXPECT_EQ(route("src0", "100"), "smsc1,smsc2/v");
    // Starts at 1 because src0 was given a new target. Odd numbers were added with smsc1 and even
    // ones with smsc2.
    for (int i = 1; i < kCount; ++i) EXPECT_EQ(route("src" + std::to_string(i), "100"), i % 2 ? "smsc1/u" : "smsc2/u");
    reopen(GetParam());
    // An orderly shutdown and another load must neither lose nor duplicate sessions.
    EXPECT_EQ(kwsession_count(), kCount);
}

TEST_P(KwsessionTest, SessionsWithoutConnectorsAreDroppedAtLoad) {
    open(GetParam());
    add("4670", "100", {&smsc1}, 600);
    add("4670", "101", {&smsc2}, 600);
    close();
    // smsc2 is no longer configured.
    FakeConnector gone = smsc2;
    // The stored session refers to its connector by name, so after this change addout() cannot
    // resolve "smsc2" and the session for 101 loads without connectors.
    smsc2.name = "renamed";
    std::vector<std::string> lines;
    lines = capture_log([&] { open(GetParam()); });
    // The connectors are globals shared by the whole test program, so the old name has to be back
    // before another test uses it.
    smsc2 = gone;
    EXPECT_EQ(kwsession_count(), 1);
    EXPECT_TRUE(any_contains(lines, "No connectors found, session 4670 -> 101 discarded"));
}

TEST_P(KwsessionTest, LegacySessionFileIsStoredBeforeItIsDeleted) {
    // Fields are identified by their position, one per line, and an empty line ends a record. In
    // the first record the third line is the expiry, the fifth is lb, then come the user ann, the
    // lifetime 300 and the connector names.
    std::string dat = env_.write(KWSESSIONS_DAT,
                                 // valid
                                 "4670\n100\n" + std::to_string(kStart + 600) +
                                     "\nx\n1\n0\nx\nx\nx\nann\n300\nsmsc1\nsmsc2\n\n"
                                     // only unknown connectors
                                     "4671\n100\n" +
                                     std::to_string(kStart + 600) +
                                     "\nx\n0\n0\nx\nx\nx\nbob\n300\nnosuch\n\n"
                                     // expired
                                     "4672\n100\n" +
                                     std::to_string(kStart - 1) +
                                     "\nx\n0\n0\nx\nx\nx\ncid\n300\nsmsc1\n\n"
                                     // incomplete
                                     "4673\n100\n");
    std::vector<std::string> lines = capture_log([&] { open(GetParam()); });
    EXPECT_FALSE(SpoolEnv::exists(dat));
    EXPECT_TRUE(any_contains(lines, "No connectors found, session discarded, sourceaddr=4671, destaddr=100"));
    // Only 4670 remains: 4671 has no known connector, 4672 expired a second before kStart, and
    // 4673 breaks off after its destination.
    EXPECT_EQ(kwsession_count(), 1);
    // Stop and start again without any traffic: the session was stored.
    reopen(GetParam());
    EXPECT_EQ(route("4670", "100"), "smsc1,smsc2/ann");
    kwsession_t *s = kwsession_find("4670", "100");
    ASSERT_NE(s, nullptr);
    // The lifetime comes from the file's own field, not from the 600 seconds that were left until
    // expiry.
    EXPECT_EQ(s->lifetime, 300);
    EXPECT_EQ(s->target->lb, 1);
    kwsession_release(s);
}

TEST_P(KwsessionTest, LegacySpoolFileWithoutExpiryLivesAnHour) {
    open(GetParam());
    // The file gives neither an expiry nor a lifetime, so both take the default of 3600 seconds.
    // The set line holds an option key and its value in hex: 61 62 63 is "abc".
    std::string path = env_.write("spool/kwsession/000/000/000/kw-00000001.dat",
                                  "sourceaddr: 4670\ndestaddr: 100\nlb: 1\nusername: ann\nout: smsc1\n"
                                  "set: 210 616263\n");
    kwsession_load(path.c_str(), nullptr);
    EXPECT_FALSE(SpoolEnv::exists(path));
    kwsession_t *s = kwsession_find("4670", "100");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->expires, kStart + 3600);
    EXPECT_EQ(s->lifetime, 3600);
    EXPECT_EQ(describe(s->target), "smsc1/ann");
    ASSERT_EQ(pbuf_size(s->target->options), 1);
    auto *o = static_cast<zrp_option_t *>(pbuf_getat(s->target->options, 0));
    EXPECT_EQ(o->key, 210);
    EXPECT_STREQ(zrp_option_get(o), "abc");
    kwsession_release(s);
    // The spool file is already deleted, so the session found after this can only come from the
    // store.
    reopen(GetParam());
    EXPECT_EQ(route("4670", "100"), "smsc1/ann");
}

TEST_P(KwsessionTest, PersistFilesOffSavesAtShutdown) {
    // Set before open() so that it covers the whole life of the store; SetUp() turns it back on
    // for the next test.
    persistfiles = 0;
    open(GetParam());
    add("4670", "100", {&smsc1}, 600);
    reopen(GetParam());
    EXPECT_EQ(route("4670", "100"), "smsc1/");
}

INSTANTIATE_TEST_SUITE_P(Backends, KwsessionTest, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) { return info.param == BACKEND_TC ? "TokyoCabinet" : "LevelDB"; });

// Kept apart from the parameterised tests because these cases need a particular backend or switch
// between two.
class KwsessionStoreTest : public KwsessionTest {};

// The first save of a session from an older hash file writes it to LevelDB
// and deletes its old record; the file goes with its last record.
TEST_F(KwsessionStoreTest, OlderHashFileMovesToLevelDb) {
    open(BACKEND_TC);
    add("4670", "100", {&smsc1}, 600);
    add("4671", "100", {&smsc2}, 600);
    // Loading with LevelDB selected still reads the sessions left in the hash file, and their
    // flags keep telling where each record lives.
    reopen(BACKEND_LEVELDB);
    EXPECT_EQ(kwsession_count(), 2);
    std::string hdb = env_.spoolfile("kwsession.hdb");
    for (const char *src : {"4670", "4671"}) {
        // Holds in both rounds: after the first session has moved, the record of 4671 still keeps
        // the file in place.
        EXPECT_TRUE(SpoolEnv::exists(hdb));
        kwsession_t *s = kwsession_find(src, "100");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->flags, KWSESSION_IN_TC);
        // Renewing saves the session, and that save is what moves its record.
        kwsession_update(s);
        EXPECT_EQ(s->flags, KWSESSION_IN_LEVELDB);
        kwsession_release(s);
    }
    EXPECT_FALSE(SpoolEnv::exists(hdb));
    reopen(BACKEND_LEVELDB);
    EXPECT_EQ(route("4670", "100"), "smsc1/");
    EXPECT_EQ(route("4671", "100"), "smsc2/");
}

TEST_F(KwsessionStoreTest, UndecodableRecordsLeaveTheHashFile) {
    open(BACKEND_TC);
    add("4670", "100", {&smsc1}, 600);
    add("4671", "100", {&smsc2}, 600);
    close();
    TCHDB *db = nullptr;
    ASSERT_EQ(tc_init("kwsession", &db, 0), 0);
    // Written directly into the hash file while the session store is closed. Five bytes are too
    // short to decode as a session.
    tchdbput(db, "0123456789abcdef", 16, "short", 5);
    tc_close(db);
    open(BACKEND_TC);
    EXPECT_EQ(kwsession_count(), 2);
    // Counts the records in the file itself, which shows that the bad one was deleted and not just
    // skipped while loading.
    EXPECT_EQ(kwsession_tc_count(), 2);
}

// While the store cannot write, the legacy file stays for the next start.
TEST_F(KwsessionStoreTest, LegacyFileStaysWhenItsSessionsCannotBeStored) {
    std::string dat =
        env_.write(KWSESSIONS_DAT, "4670\n100\n" + std::to_string(kStart + 600) + "\nx\n0\n0\nx\nx\nx\nann\n300\nsmsc1\n");
    // Selects the backend without kwsessions_init(), so loading can read the legacy file but has
    // nowhere to write its sessions.
    kwsession_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(kwsessions_load(), 0);  // the database was never opened
    EXPECT_TRUE(SpoolEnv::exists(dat));
    // Called directly because open_ is still false and close() would do nothing.
    kwsessions_shutdown();
    open(BACKEND_LEVELDB);
    EXPECT_FALSE(SpoolEnv::exists(dat));
    EXPECT_EQ(route("4670", "100"), "smsc1/ann");
}

TEST_F(KwsessionStoreTest, ExportWritesEverySession) {
    open(BACKEND_TC);
    routetarget_t *t = target({&smsc1, &smsc2}, "ann");
    t->lb = 1;
    kwsession_add("4670", "100", t, 300);
    routetarget_free(t);
    std::string path = env_.basefile("zav.xml");
    FILE *fp = fopen(path.c_str(), "w");
    kwsession_export(fp);
    fclose(fp);
    // The expiry is an absolute time, kStart + 300, and the option value "5" appears as 35, the
    // hex code of that character.
    std::string want = "<keywordsession>\n <lifetime>300</lifetime>\n <expires>" + std::to_string(kStart + 300) +
                       "</expires>\n <lb>1</lb>\n <sourceaddr>4670</sourceaddr>\n <destaddr>100</destaddr>\n"
                       " <username>ann</username>\n <out>smsc1</out>\n <out>smsc2</out>\n <set>\n <key>" +
                       std::to_string(ZRP_KEY_CHARGE) + "</key>\n <value encoding='hex'>35</value>\n </set>\n</keywordsession>\n";
    EXPECT_EQ(zavtest::TmpDir::read(path), want);
}

// Routers find sessions and route with their targets while another thread
// replaces the targets and the main loop expires the sessions.
class KwsessionConcurrency : public KwsessionTest {};

TEST_F(KwsessionConcurrency, RoutersUseTargetsWhileTheyAreReplacedAndExpire) {
    // Returns to the real clock, so that the short lifetimes below run out while the threads work.
    zavtest::fakeclock_set(0);
    open(BACKEND_LEVELDB);
    const int kPairs = 4;
    std::atomic<bool> stop{false};
    std::atomic<long> routed{0};
    std::atomic<int> bad{0};
    auto pair_src = [](int i) { return "src" + std::to_string(i); };
    std::vector<std::thread> threads;
    for (int r = 0; r < 4; ++r) {
        // r is captured by value because the loop variable changes and ends before the thread
        // does.
        threads.emplace_back([&, r] {
            for (int n = 0; !stop; ++n) {
                routetarget_t *t = nullptr;
                // Adding r starts each router on a different pair: router 1 begins with src1 and
                // reaches src0 in its fourth round.
                kwsession_t *s = kwsession_find2(pair_src((n + r) % kPairs).c_str(), "100", &t);
                // Nothing was handed out, so there is nothing to give back before the next round.
                if (s == nullptr) continue;
                // Route with the target: every part of it must be alive.
                std::string d = describe(t);
                // The main thread adds only these two combinations, so any other text means the
                // target was changed or freed while in use.
                if (d != "smsc1/a" && d != "smsc2/b") ++bad;
                if (pbuf_size(t->options) != 1) ++bad;
                // Every third round also renews the session, so that saves overlap with
                // replacement and expiry.
                if (n % 3 == 0) kwsession_update(s);
                routetarget_free(t);
                kwsession_release(s);
                ++routed;
            }
        });
    }
    std::thread expirer([&] {
        while (!stop) kwsessions_expire();
    });
    for (int i = 0; i < 10000; ++i) {
        // Lifetimes of 0 and 1 second make sessions expire under the routers.
        add(pair_src(i % kPairs), "100", {i % 2 ? &smsc1 : &smsc2}, i % 7 == 0 ? 0 : 1, i % 2 ? "a" : "b");
    }
    // Must come before the joins, since the router and expiry loops end only when they see it.
    stop = true;
    for (auto &t : threads) t.join();
    expirer.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(routed, 0);
    // Every hold was given back: once expired, every session goes.
    zavtest::fakeclock_set(time(nullptr) + 10);
    kwsessions_expire();
    EXPECT_EQ(kwsession_count(), 0);
}

}  // namespace
