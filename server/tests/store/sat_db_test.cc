// The address-translation store against real Tokyo Cabinet and LevelDB
// files: translations survive a reopen and a crash (a child process killed
// with SIGKILL), nothing lost and nothing twice; refused records leave the
// hash file, also when the rewrite is interrupted; an older hash file moves
// to LevelDB; PERSISTFILES 0; legacy spool files; the XML export.
#include "store/sat_db.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "store/ldb.h"
#include "store/sat_tc.h"
#include "store/storage.h"
#include "store/tcdriver.h"
#include "support/fakeclock.h"
#include "support/hook_standins.h"
#include "support/logdir.h"
#include "support/spoolenv.h"

namespace {

using zavtest::LogDir;
using zavtest::SpoolEnv;

// Stands in for a connector child. Its address is cast to connectorchild_t and cast back by of()
// in the hooks, so it may only be handed on, not read as a real child. Both members borrow their
// pools: lookup is made with PBUF_FREE_NONE, and the destructor frees the list alone.
struct FakeChild {
    satpool_t *create = nullptr;
    pbuf_t *lookup = pbuf_create(4, 4, PBUF_FREE_NONE);
    ~FakeChild() { pbuf_free(lookup); }
    connectorchild_t *cc() { return reinterpret_cast<connectorchild_t *>(this); }
};

FakeChild *of(connectorchild_t *cc) { return reinterpret_cast<FakeChild *>(cc); }

// The first four slots stay null here and are filled by fill_empty_hook_slots. The last two return
// the pool for new translations and the list of pools to search for replies; both ignore their int
// argument.
const sat_hooks_t kHooks = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    [](connectorchild_t *cc, int) { return of(cc)->create; },
    [](connectorchild_t *cc, int) -> const pbuf_t * { return of(cc)->lookup; },
};

// A null buffer and an empty one both give "". The length is passed along, so a NUL byte inside
// the buffer would not cut the string short.
std::string text(const vbuf_t *v) { return v != nullptr ? std::string(vbuf_tostring(v), vbuf_length(v)) : ""; }

const char *kConfig = "SATPOOL p <\nADDRESSRANGE=1000-1999\n>\n";

// Expiry times in the tests are offsets from this faked time: kStart + 600 is still valid at load,
// kStart - 1 has just expired.
const time_t kStart = 1700000000;

class SatDbTest : public ::testing::TestWithParam<backend_t> {
protected:
    // persistfiles is a global that one test sets to 0, so it is put back to 1 here. The slots are
    // filled after sat_set_hooks, because the table just installed brings its null slots with it.
    void SetUp() override {
        zavtest::fakeclock_set(kStart);
        persistfiles = 1;
        sat_set_hooks(&kHooks);
        zavtest::fill_empty_hook_slots();  // the slots this test leaves empty
    }
    // The store is closed first, while its hooks and the faked time are still in place. The rest
    // undoes process-wide settings, so the next test does not inherit them.
    void TearDown() override {
        close();
        sat_set_hooks(nullptr);
        zavtest::fill_empty_hook_slots();
        tc_set_rebuild_probe(nullptr);
        zavtest::fakeclock_set(0);
    }

    // Start-up: the backend, the pools (which open the store), the load.
    void open(backend_t backend, const char *cfg = kConfig) {
        // The backend has to be chosen before satpool_createall, since creating the pools already
        // opens the store.
        sat_db_setbackend(backend);
        ASSERT_EQ(satpool_createall(env_.conf(cfg), 1), 0);
        ASSERT_EQ(sat_db_loadall(), 0);
        // close() frees the pools, so pointers from an earlier open are stale. Both are fetched
        // anew, and the list is cleared before the append so that a reopen leaves exactly one pool
        // in it.
        child_.create = satpool_find("p");
        pbuf_clear(child_.lookup);
        pbuf_append(child_.lookup, satpool_find("p"));
        open_ = true;
    }
    // May be called twice: a test can close the store itself and TearDown then finds open_ false.
    // The shutdown precedes the free because with PERSISTFILES 0 the entries are written only
    // then, and must still exist.
    void close() {
        if (!open_) return;
        satpools_shutdown();
        satpools_free();
        open_ = false;
    }
    void reopen(backend_t backend) {
        close();
        open(backend);
    }

    // Returns the pool address given to source for dest, or "" when sat_create refuses. The
    // address is read from s, which sat_create rewrites in place: on a fresh pool, alice to 4670
    // turns s into 1000.
    std::string translate(const std::string &source, const std::string &dest) {
        QE *qe = qe_create();
        vbuf_t s, d;
        vbuf_init0(&s);
        vbuf_init0(&d);
        vbuf_append(&s, source.c_str());
        vbuf_append(&d, dest.c_str());
        qe_option_add(qe, ZRP_KEY_DESTADDR, dest.c_str());
        std::string out = sat_create(child_.cc(), qe, 0, &s, &d) == 0 ? text(&s) : "";
        qe_free0(qe);
        vbuf_freeptr(&s);
        vbuf_freeptr(&d);
        return out;
    }
    // The originator a reply from `from` to pool address `to` reaches, or
    // "!<rc>" when refused.
    std::string reply(const std::string &from, const std::string &to) {
        QE *qe = qe_create();
        vbuf_t s, d;
        vbuf_init0(&s);
        vbuf_init0(&d);
        vbuf_append(&s, from.c_str());
        vbuf_append(&d, to.c_str());
        // The direction is reversed: s is the former destination, d the pool address, which
        // sat_restore replaces by the originator. From 4670 to 1100 gives "alice" if alice holds
        // that address; a return code of 8 gives "!8".
        int rc = sat_restore(child_.cc(), qe, 1, &s, &d);
        std::string out = rc == 0 ? text(&d) : std::string("!").append(std::to_string(rc));
        qe_free0(qe);
        vbuf_freeptr(&s);
        vbuf_freeptr(&d);
        return out;
    }
    // Counts the entries in memory, not the records on disk. A duplicate that was loaded would
    // therefore show up here even if replies still worked.
    static int entries() {
        int n = 0;
        sat_for_all_pools([](satpool_t *p, void *arg) { *static_cast<int *>(arg) += list_size(p->list_expires); },
                          &n);
        return n;
    }
    // Records in the LevelDB database (the store must be closed).
    static int leveldb_records() {
        // LevelDB locks a database to one opener, hence the need for a closed store. With no
        // callback, ldb_foreach serves only for its return value, the number of records.
        leveldb_t *db = ldb_open("sat");
        int n = ldb_foreach(db, nullptr, nullptr);
        ldb_close(db);
        return n;
    }
    // Puts records into the hash file by hand (the store must be closed).
    static void put_raw(const std::vector<std::pair<std::string, std::string>> &records) {
        TCHDB *db = nullptr;
        ASSERT_EQ(tc_init("sat", &db, 0), 0);
        // Putting under an existing key would overwrite the record, so callers give each record
        // its own key(n). Sizes are explicit because keys and values are binary.
        for (const auto &[k, v] : records) tchdbput(db, k.data(), static_cast<int>(k.size()), v.data(), static_cast<int>(v.size()));
        tc_close(db);
    }
    static std::string record(const std::string &source, const std::string &address, const std::string &dest,
                              time_t expire, const char *pool = "p") {
        // Packs with the store's own function, so the record decodes like a real one. Destination
        // and pool name are passed beside the entry, which lets a test name a pool that is not
        // configured.
        satentry_t *e = satentry_create();
        e->sourceaddr = vbuf_createbuf(source.c_str());
        e->sat_sourceaddr = vbuf_createbuf(address.c_str());
        e->expire = expire;
        vbuf_t v;
        vbuf_init0(&v);
        storage_pack_sat(&v, e, dest.c_str(), pool);
        std::string out(vbuf_tostring(&v), vbuf_length(&v));
        vbuf_freeptr(&v);
        satentry_free(e);
        return out;
    }
    // A key of full length that differs in its first byte only. Tests that need a malformed key
    // cut it short.
    static std::string key(int n) {
        std::string k(STORE_UUID_LEN, 'k');
        k[0] = static_cast<char>(n);
        return k;
    }

    LogDir logs_;
    SpoolEnv env_;
    FakeChild child_;
    bool open_ = false;
};

// Translations by source -> (destination, pool address).
using Made = std::map<std::string, std::pair<std::string, std::string>>;

Made make_translations(int n, const std::function<std::string(const std::string &, const std::string &)> &fn) {
    Made made;
    for (int i = 0; i < n; ++i) {
        std::string source = "src" + std::to_string(i);
        // Destinations repeat in threes: src0 gets 4670, src1 4671, src2 4672, src3 4670 again.
        // Several sources thus share a destination and need different pool addresses.
        std::string dest = "467" + std::to_string(i % 3);
        made[source] = {dest, fn(source, dest)};
    }
    return made;
}

TEST_P(SatDbTest, TranslationsSurviveAReopen) {
    open(GetParam());
    Made made = make_translations(20, [&](auto &s, auto &d) { return translate(s, d); });
    reopen(GetParam());
    // The count shows that nothing was loaded twice, the replies below that nothing was lost.
    EXPECT_EQ(entries(), 20);
    for (const auto &[source, dp] : made) EXPECT_EQ(reply(dp.first, dp.second), source);
    // Allocation goes on from the loaded state: the same pair keeps its
    // address, a new one gets a free address.
    EXPECT_EQ(translate("src1", made["src1"].first), made["src1"].second);
    std::string fresh = translate("new", "4670");
    // Replies are resolved by destination and pool address together, so the new address has to
    // differ only from those in use for 4670.
    for (const auto &[source, dp] : made) {
        if (dp.first == "4670") {
            EXPECT_NE(fresh, dp.second);
        }
    }
    reopen(GetParam());
    // The 20 from before plus "new"; asking again for src1 added none.
    EXPECT_EQ(entries(), 21);
}

// A connector process killed with SIGKILL after its translations: the next
// start has every one of them, each once.
TEST_P(SatDbTest, TranslationsSurviveAKilledProcess) {
    const int kCount = 60;
    Made made;
    int rc = SpoolEnv::run_killed(
        [&](int fd) {
            open(GetParam());
            for (int i = 0; i < kCount; ++i) {
                std::string source = "src" + std::to_string(i);
                std::string dest = "467" + std::to_string(i % 4);
                // The line is sent after translate returns, so the parent hears only of finished
                // translations. The child never calls close(), so what the next start finds was
                // written before any shutdown.
                std::string line = source + " " + dest + " " + translate(source, dest) + "\n";
                if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
            }
        },
        [&](int fd) {
            std::string all;
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
            size_t pos = 0;
            while (pos < all.size()) {
                size_t end = all.find('\n', pos);
                std::string line = all.substr(pos, end - pos);
                pos = end + 1;
                // Splits at the first and last space. For "src5 4671 1005", a is 4 and b is 9,
                // giving the destination "4671" and the address "1005".
                size_t a = line.find(' '), b = line.rfind(' ');
                made[line.substr(0, a)] = {line.substr(a + 1, b - a - 1), line.substr(b + 1)};
            }
        });
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(made.size(), static_cast<size_t>(kCount));
    open(GetParam());
    EXPECT_EQ(entries(), kCount);
    for (const auto &[source, dp] : made) EXPECT_EQ(reply(dp.first, dp.second), source);
    // A second, orderly restart checks that loading after the kill did not store the entries again
    // under new records.
    reopen(GetParam());
    EXPECT_EQ(entries(), kCount);
}

TEST_P(SatDbTest, PersistFilesOffWritesOnlyAtShutdown) {
    persistfiles = 0;
    open(GetParam());
    Made made = make_translations(5, [&](auto &s, auto &d) { return translate(s, d); });
    // The hash file can be counted while the store is open; LevelDB records can only be counted
    // after close(), so each backend has its own check.
    if (GetParam() == BACKEND_TC) {
        EXPECT_EQ(sat_tc_count(), 0);
    }
    close();
    if (GetParam() == BACKEND_LEVELDB) {
        EXPECT_EQ(leveldb_records(), 5);
    }
    open(GetParam());
    EXPECT_EQ(entries(), 5);
    for (const auto &[source, dp] : made) EXPECT_EQ(reply(dp.first, dp.second), source);
}

TEST_P(SatDbTest, LegacySpoolFileIsStoredAndDeleted) {
    open(GetParam());
    std::string path = env_.write("spool/sat/p/000/000/000/sat-1.dat",
                                  "poolname: p\ndestaddr: 4670\nsourceaddr: alice\nsat: 1500\n"
                                  "username: al\nexpire: " +
                                      std::to_string(kStart + 3600) + "\norigmessage: 6869\n");
    satentry_load(nullptr, path.c_str(), kStart);
    EXPECT_FALSE(SpoolEnv::exists(path));
    EXPECT_EQ(reply("4670", "1500"), "alice");
    // The spool file is gone by now, so the second answer can only come from the database.
    reopen(GetParam());
    EXPECT_EQ(reply("4670", "1500"), "alice");
}

INSTANTIATE_TEST_SUITE_P(Backends, SatDbTest, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) { return info.param == BACKEND_TC ? "TokyoCabinet" : "LevelDB"; });

// ---- the hash file ---------------------------------------------------------------------

class SatTcTest : public SatDbTest {};

// Expired, undecodable, foreign, out-of-range and duplicate records do not
// load; the file is rewritten without them and keeps every valid one.
TEST_F(SatTcTest, RefusedRecordsLeaveTheFile) {
    // Only bob and one of alice and twin can load: 1102 expired a second ago, 2500 lies outside
    // 1000-1999, nopool is not configured, and the last key has 5 bytes instead of STORE_UUID_LEN.
    put_raw({{key(1), record("alice", "1100", "4670", kStart + 600)},
             {key(2), record("bob", "1101", "4670", kStart + 600)},
             {key(3), record("old", "1102", "4670", kStart - 1)},
             {key(4), "garbage"},
             {key(5), record("eve", "1200", "4670", kStart + 600, "nopool")},
             {key(6), record("far", "2500", "4670", kStart + 600)},
             {key(7), record("twin", "1100", "4670", kStart + 600)},
             {key(8).substr(0, 5), record("short", "1103", "4670", kStart + 600)}});
    // The backend is named outright because TEST_F tests carry no parameter, and GetParam() would
    // fail in them.
    open(BACKEND_TC);
    EXPECT_EQ(entries(), 2);
    EXPECT_EQ(sat_tc_count(), 2);
    // Of two records for one pool address and destination, the one read
    // first holds it.
    std::string first = reply("4670", "1100");
    EXPECT_TRUE(first == "alice" || first == "twin") << first;
    EXPECT_EQ(reply("4670", "1101"), "bob");
    EXPECT_EQ(reply("4670", "1102"), "!8");
    EXPECT_FALSE(SpoolEnv::exists(env_.spoolfile("sat-rebuild.hdb")));
}

// A crash while the file is rewritten loses nothing: before the rename the
// old file is whole, after it the new one.
TEST_F(SatTcTest, KilledRewriteLosesNothing) {
    for (int stage : {1, 2}) {
        SCOPED_TRACE(stage);
        // The first round leaves the store open, so it is closed before its file is replaced. Both
        // stages then start from the same three records.
        close();
        std::remove(env_.spoolfile("sat.hdb").c_str());
        put_raw({{key(1), record("alice", "1100", "4670", kStart + 600)},
                 {key(2), record("bob", "1101", "4671", kStart + 600)},
                 {key(3), "garbage"}});
        static int kill_at = 0;
        // The probe is a plain function pointer and cannot capture stage, hence the static. It is
        // set before run_killed so that the child sees it.
        kill_at = stage;
        int rc = SpoolEnv::run_killed([&](int) {
            tc_set_rebuild_probe([](const char *, int s) {
                if (s == kill_at) raise(SIGKILL);
            });
            open(BACKEND_TC);
            _exit(2);  // the probe did not fire
        });
        ASSERT_EQ(rc, 0);
        open(BACKEND_TC);
        EXPECT_EQ(entries(), 2);
        EXPECT_EQ(reply("4670", "1100"), "alice");
        EXPECT_EQ(reply("4671", "1101"), "bob");
        // Two records at either stage: the restart also drops the garbage if the killed rewrite
        // had not got that far.
        EXPECT_EQ(sat_tc_count(), 2);
    }
}

// With LevelDB, the entries of an older hash file load, are written to
// LevelDB at once, and the file goes when its last record does.
TEST_F(SatTcTest, OlderHashFileMovesToLevelDb) {
    put_raw({{key(1), record("alice", "1100", "4670", kStart + 600)},
             {key(2), record("bob", "1101", "4670", kStart + 1200)}});
    open(BACKEND_LEVELDB);
    int marks = 0;
    sat_for_all_pools(
        [](satpool_t *p, void *arg) {
            list_foreach(p->list_expires, [](void *e, void *a) { *static_cast<int *>(a) |= static_cast<satentry_t *>(e)->flags; },
                         arg);
        },
        &marks);
    EXPECT_EQ(marks, SATENTRY_IN_TC | SATENTRY_IN_LEVELDB);
    EXPECT_TRUE(SpoolEnv::exists(env_.spoolfile("sat.hdb")));
    // At 900 seconds alice (600) has expired and bob (1200) has not, so the file must stay. At
    // 1800 bob goes too, and the file with him.
    zavtest::fakeclock_advance(900);
    satpools_expire();
    EXPECT_TRUE(SpoolEnv::exists(env_.spoolfile("sat.hdb")));
    zavtest::fakeclock_advance(900);
    satpools_expire();
    EXPECT_FALSE(SpoolEnv::exists(env_.spoolfile("sat.hdb")));
    close();
    EXPECT_EQ(leveldb_records(), 0);
}

TEST_F(SatTcTest, ChangedRangeDropsOldEntriesAtLoad) {
    // Lets the debug message through that the last check looks for in the log.
    log_setlevels2(0, 0, 0, XLOG_INFO, -1, -1, XLOG_DEBUG);
    put_raw({{key(1), record("alice", "1100", "4670", kStart + 600)},
             {key(2), record("bob", "1600", "4670", kStart + 600)}});
    // 1100 would fit the usual range but lies below 1500, so alice is dropped; 1600 is still
    // inside and bob stays.
    open(BACKEND_TC, "SATPOOL p <\nADDRESSRANGE=1500-1999\n>\n");
    EXPECT_EQ(entries(), 1);
    EXPECT_EQ(reply("4670", "1600"), "bob");
    EXPECT_NE(logs_.read("debug").find("sat_add_entry: ignoring old SAT record with address 1100"), std::string::npos);
}

TEST_F(SatTcTest, ExportWritesEveryEntry) {
    // With IGNORE_DESTADDR the entry is not tied to one destination: the export shows "x" as
    // destaddr and keeps the real 4670 in origdestaddr.
    open(BACKEND_TC, "SATPOOL p <\nADDRESSRANGE=1000-1999\nTHREADED=1\nIGNORE_DESTADDR=1\n>\n");
    ASSERT_EQ(translate("alice", "4670"), "1000");
    std::string path = env_.basefile("zav.xml");
    FILE *fp = fopen(path.c_str(), "w");
    sat_export(fp);
    fclose(fp);
    std::string xml = zavtest::TmpDir::read(path);
    for (const char *want : {"<sat>\n <pool>p</pool>\n <destaddr>x</destaddr>\n", " <sourceaddr>alice</sourceaddr>\n",
                             " <sat_sourceaddr>1000</sat_sourceaddr>\n", " <origdestaddr>4670</origdestaddr>\n</sat>\n"}) {
        EXPECT_NE(xml.find(want), std::string::npos) << want << "\n" << xml;
    }
}

}  // namespace
