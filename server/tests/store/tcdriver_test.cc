// The Tokyo Cabinet layer against real files in a scratch spool directory,
// numeric maps and the in-memory map walks.
#include "store/tcdriver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "store/ldb.h"
#include "support/tmpdir.h"

namespace {

using zavtest::TmpDir;

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Each test gets its own scratch directory, because gtest builds a fresh fixture per test. The
// spool setting is global, so TearDown resets it while dir_ still exists; members are destroyed
// only afterwards. The tests pass bare store names to the driver, and hdb() and bdb() build the
// path where the file should then appear.
class TcTest : public ::testing::Test {
protected:
    void SetUp() override { ldb_set_spooldir(dir_.path().c_str()); }
    void TearDown() override { ldb_set_spooldir(nullptr); }
    std::string hdb(const std::string &name) const { return dir_.file(name + ".hdb"); }
    std::string bdb(const std::string &name) const { return dir_.file(name + ".bdb"); }
    TmpDir dir_;
};

// One buffer serves both calls without being cleared in between, so the second path has to replace
// the first, not follow it.
TEST_F(TcTest, Paths) {
    vbuf_t p;
    vbuf_init0(&p);
    tc_getdbpath("qe", &p);
    EXPECT_EQ(std::string(vbuf_tostring(&p)), hdb("qe"));
    tc_getdbpath_b("qeinfo", &p);
    EXPECT_EQ(std::string(vbuf_tostring(&p)), bdb("qeinfo"));
    vbuf_freeptr(&p);
}

TEST_F(TcTest, ExistingOnlyFlagAndCreation) {
    // Starts as a non-null junk value, so the null check below proves that tc_init2 wrote the
    // handle itself.
    TCHDB *db = reinterpret_cast<TCHDB *>(1);
    // Under TC_FLAG_EXISTING a missing file is not a failure: the result is 0 and the handle is
    // null. A caller must therefore test the handle as well as the return code.
    EXPECT_EQ(tc_init2("sat", &db, 0, TC_FLAG_EXISTING), 0);
    EXPECT_EQ(db, nullptr);
    EXPECT_FALSE(exists(hdb("sat")));
    EXPECT_EQ(tc_init2("sat", &db, 1 << 20, 0), 0);
    ASSERT_NE(db, nullptr);
    EXPECT_TRUE(exists(hdb("sat")));
    tc_close(db);
    EXPECT_EQ(tc_init2("sat", &db, 0, TC_FLAG_EXISTING), 0);
    EXPECT_NE(db, nullptr);
    tc_close(db);
}

TEST_F(TcTest, ReopenAfterCloseKeepsEveryRecord) {
    TCHDB *db = nullptr;
    ASSERT_EQ(tc_init("dlr", &db, 0), 0);
    std::map<std::string, std::string> want;
    for (int i = 0; i < 500; ++i) {
        std::string k = "id" + std::to_string(i);
        // The explicit length 2 is needed because the literal starts with a NUL byte. For i = 3
        // the value is five bytes: NUL, 0xff and "vvv". Code that treated values as C strings
        // would store or return nothing of it.
        std::string v = std::string("\0\xff", 2) + std::string(static_cast<size_t>(i), 'v');
        want[k] = v;
        ASSERT_TRUE(tchdbput(db, k.data(), static_cast<int>(k.size()), v.data(), static_cast<int>(v.size())));
    }
    tc_close(db);
    ASSERT_EQ(tc_init("dlr", &db, 0), 0);
    EXPECT_EQ(tchdbrnum(db), 500u);
    for (const auto &[k, v] : want) {
        int size = 0;
        // The result is a heap copy owned by the caller, and its length comes back in size, the
        // only reliable end for values that contain NUL.
        void *got = tchdbget(db, k.data(), static_cast<int>(k.size()), &size);
        ASSERT_NE(got, nullptr) << k;
        EXPECT_EQ(std::string(static_cast<char *>(got), size), v);
        tcfree(got);
    }
    tc_close(db);

    TCBDB *b = nullptr;
    ASSERT_EQ(tc_init_b("qeinfo", &b, 0, tccmpint32, 0), 0);
    // Keys are the raw bytes of an int and go in from 5 down to 1, so finding 1 first cannot come
    // from insertion order.
    for (int i = 5; i > 0; --i) ASSERT_TRUE(tcbdbput(b, &i, sizeof i, "x", 1));
    tc_close_b(b);
    // The comparison is passed again on reopening: Tokyo Cabinet does not store a custom function
    // in the file, and a different one would search the tree in the wrong order.
    ASSERT_EQ(tc_init_b("qeinfo", &b, 0, tccmpint32, TC_FLAG_EXISTING), 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(tcbdbrnum(b), 5u);
    // The caller's comparison orders the keys.
    BDBCUR *cur = tcbdbcurnew(b);
    ASSERT_TRUE(tcbdbcurfirst(cur));
    int size = 0;
    // The pointer refers to memory inside the library, so it is not freed and has to be read
    // before the cursor or the database changes.
    const void *k = tcbdbcurkey3(cur, &size);
    EXPECT_EQ(*static_cast<const int *>(k), 1);
    tcbdbcurdel(cur);
    tc_close_b(b);
}

// Follows a damaged file through three opens: refused and left in place, refused and renamed to
// ".broken", then created anew under the old name.
TEST_F(TcTest, CorruptFileIsMovedAsideAndAFreshOneWorks) {
    dir_.write("kwsession.hdb", std::string(4096, 'Z'));
    TCHDB *db = nullptr;
    // Asked to leave it: it stays where it is.
    EXPECT_EQ(tc_init2("kwsession", &db, 0, TC_FLAG_KEEP_BROKEN), -1);
    EXPECT_EQ(db, nullptr);
    EXPECT_TRUE(exists(hdb("kwsession")));
    EXPECT_FALSE(exists(hdb("kwsession") + ".broken"));

    // The call that meets the damage still returns -1 after renaming the file. Only the next call
    // finds the name free and creates an empty database, so a caller sees one failure before the
    // store works again.
    EXPECT_EQ(tc_init("kwsession", &db, 0), -1);
    EXPECT_EQ(db, nullptr);
    EXPECT_FALSE(exists(hdb("kwsession")));
    // The renamed file holds the original bytes, so the damaged data stays available for
    // inspection.
    EXPECT_EQ(TmpDir::read(hdb("kwsession") + ".broken"), std::string(4096, 'Z'));

    ASSERT_EQ(tc_init("kwsession", &db, 0), 0);
    ASSERT_TRUE(tchdbput2(db, "k", "v"));
    tc_close(db);
    ASSERT_EQ(tc_init2("kwsession", &db, 0, TC_FLAG_EXISTING), 0);
    char *v = tchdbget2(db, "k");
    EXPECT_STREQ(v, "v");
    tcfree(v);
    tc_close(db);

    // B+tree files are always moved aside.
    dir_.write("qeinfo.bdb", std::string(4096, 'Q'));
    TCBDB *b = nullptr;
    EXPECT_EQ(tc_init_b("qeinfo", &b, 0, nullptr, 0), -1);
    EXPECT_TRUE(exists(bdb("qeinfo") + ".broken"));
    ASSERT_EQ(tc_init_b("qeinfo", &b, 0, nullptr, 0), 0);
    tc_close_b(b);
}

TEST_F(TcTest, CloseAndRemoveEmpty) {
    TCHDB *db = nullptr;
    mutex_t *lock = mutex_create2();
    ASSERT_EQ(tc_init("seqno", &db, 0), 0);
    ASSERT_TRUE(tchdbput2(db, "k", "v"));
    // One record is left, so this call must change nothing: handle, lock and file all stay. After
    // the record is deleted, the same call closes the database, deletes the file and sets both
    // pointers to null.
    tc_close_and_remove_empty(&db, &lock, "seqno");
    EXPECT_NE(db, nullptr);
    EXPECT_NE(lock, nullptr);
    EXPECT_TRUE(exists(hdb("seqno")));
    ASSERT_TRUE(tchdbout2(db, "k"));
    tc_close_and_remove_empty(&db, &lock, "seqno");
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(lock, nullptr);
    EXPECT_FALSE(exists(hdb("seqno")));

    TCBDB *b = nullptr;
    ASSERT_EQ(tc_init_b("qeinfo", &b, 0, nullptr, 0), 0);
    ASSERT_TRUE(tcbdbput2(b, "k", "v"));
    // The B+tree variant is given a null mutex throughout, which shows that a store without a lock
    // can use it too.
    mutex_t *block = nullptr;
    tc_close_and_remove_empty_b(&b, &block, "qeinfo");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(exists(bdb("qeinfo")));
    ASSERT_TRUE(tcbdbout2(b, "k"));
    tc_close_and_remove_empty_b(&b, &block, "qeinfo");
    EXPECT_EQ(b, nullptr);
    EXPECT_FALSE(exists(bdb("qeinfo")));
}

TEST_F(TcTest, RecreateOpenAndRemove) {
    TCHDB *db = nullptr;
    ASSERT_EQ(tc_init("sat", &db, 0), 0);
    ASSERT_TRUE(tchdbput2(db, "old", "1"));
    // The handle is passed by address because the open database is replaced; the pointer held
    // before the call must not be used afterwards.
    ASSERT_EQ(tc_recreate("sat", &db), 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(tchdbrnum(db), 0u);
    tc_close(db);

    TCHDB *plain = nullptr;
    EXPECT_EQ(tc_open("sat", &plain), 0);
    ASSERT_NE(plain, nullptr);
    tc_close(plain);
    // Unlike tc_init, tc_open does not create a missing file. It also differs from
    // TC_FLAG_EXISTING, which reports the same absence as 0 with a null handle.
    EXPECT_EQ(tc_open("missing", &plain), -1);
    EXPECT_EQ(plain, nullptr);

    tc_remove("sat");
    EXPECT_FALSE(exists(hdb("sat")));
    tc_remove("sat");  // a missing file is no error
    // The three close functions accept null, so cleanup code can call them for a store that was
    // never opened.
    tc_close(nullptr);
    tc_close_b(nullptr);
    tc_close_table(nullptr);
}

// A store moving from Tokyo Cabinet to LevelDB reads the old file, writes
// each record to LevelDB, empties the old file record by record and deletes
// it once it is empty.
TEST_F(TcTest, MoveToLevelDbEmptiesAndDeletesTheOldFile) {
    TCHDB *old = nullptr;
    ASSERT_EQ(tc_init("qe", &old, 0), 0);
    for (int i = 0; i < 10; ++i) {
        std::string k = std::string("k").append(std::to_string(i));
        ASSERT_TRUE(tchdbput2(old, k.c_str(), std::string("v").append(std::to_string(i)).c_str()));
    }
    tc_close(old);

    ASSERT_EQ(tc_init2("qe", &old, 0, TC_FLAG_EXISTING), 0);
    ASSERT_NE(old, nullptr);
    mutex_t *lock = mutex_create2();
    leveldb_t *db = ldb_open("qe");
    ASSERT_NE(db, nullptr);
    std::vector<std::string> keys;
    // All keys are collected before anything is deleted, so the walk has finished by the time the
    // loop below removes records and finally closes the handle.
    tchdbiterinit(old);
    while (char *k = tchdbiternext2(old)) {
        keys.push_back(k);
        tcfree(k);
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        char *v = tchdbget2(old, keys[i].c_str());
        vbuf_t value;
        vbuf_init0(&value);
        vbuf_append(&value, v);
        tcfree(v);
        // The record is written to LevelDB before it is deleted from the old file. An interruption
        // between the two steps leaves it in both stores, not in neither.
        ASSERT_EQ(ldb_update_record2(db, keys[i].c_str(), -1, &value), 0);
        vbuf_freeptr(&value);
        ASSERT_TRUE(tchdbout2(old, keys[i].c_str()));
        tc_close_and_remove_empty(&old, &lock, "qe");
        // With ten keys the file must exist after i = 0 to 8 and be gone after i = 9, where 9 + 1
        // < 10 is false. That last pass also nulls the old handle, so nothing may use it after the
        // loop.
        EXPECT_EQ(exists(hdb("qe")), i + 1 < keys.size()) << i;
    }
    EXPECT_EQ(old, nullptr);
    // With no callback the walk serves as a plain record count.
    EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), 10);
    ldb_close(db);
}

// ---- numeric maps --------------------------------------------------------------------

// A rebuild keeps exactly the records asked for; a leftover of an
// interrupted rebuild does not leak into the new file; at no point of the
// rewrite (a process killed there) is the file missing or half written.
TEST_F(TcTest, RebuildKeepsTheChosenRecordsAndSurvivesAKill) {
    // Writes 101 records, k0 to k99 plus "bad", and closes the database so that the file is
    // complete before anyone else opens it.
    auto fill = [&] {
        TCHDB *db = nullptr;
        ASSERT_EQ(tc_init("kw", &db, 0), 0);
        for (int i = 0; i < 100; ++i) tchdbput2(db, std::string("k").append(std::to_string(i)).c_str(), "v");
        tchdbput2(db, "bad", "x");
        tc_close(db);
    };
    // A nonzero result keeps the record. The key is compared through its length, without relying
    // on a terminator.
    auto keep = [](const char *k, int klen, const char *, int, void *) -> int {
        return std::string(k, static_cast<size_t>(klen)) != "bad";
    };
    // Opens the file afresh, which also proves that it is readable. Since tc_init creates a
    // missing file, a lost one would show up here as a count of 0, not as a failed open.
    auto count = [&](bool *has_bad) {
        TCHDB *db = nullptr;
        EXPECT_EQ(tc_init("kw", &db, 0), 0);
        int n = static_cast<int>(tchdbrnum(db));
        int size = 0;
        void *v = tchdbget(db, "bad", 3, &size);
        *has_bad = v != nullptr;
        tcfree(v);
        tc_close(db);
        return n;
    };
    fill();
    // Plants a leftover under the name the rebuild uses for its working file. If the rebuild
    // appended to it, the "stale" key would turn up in the result.
    TCHDB *stale = nullptr;
    ASSERT_EQ(tc_init("kw-rebuild", &stale, 0), 0);
    tchdbput2(stale, "stale", "1");
    tc_close(stale);
    TCHDB *db = nullptr;
    ASSERT_EQ(tc_init("kw", &db, 0), 0);
    ASSERT_EQ(tc_rebuild("kw", &db, keep, nullptr), 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(tchdbrnum(db), 100u);
    EXPECT_EQ(tchdbget2(db, "stale"), nullptr);
    tc_close(db);
    EXPECT_FALSE(exists(hdb("kw-rebuild")));

    // Stage 1 must leave the old content, 101 records with "bad"; stage 2 must leave the new
    // content, 100 without it. The switch from old file to new therefore lies between the two
    // probe points.
    for (int stage : {1, 2}) {
        SCOPED_TRACE(stage);
        tc_remove("kw");
        fill();
        // Static, so the probe lambda can read it without a capture; a capturing lambda would not
        // convert to a plain function pointer. The child inherits the value set just before
        // fork().
        static int kill_at = 0;
        kill_at = stage;
        pid_t pid = fork();
        if (pid == 0) {
            // Installed in the child only, so the parent's own driver calls are never interrupted.
            tc_set_rebuild_probe([](const char *, int s) {
                // SIGKILL cannot be caught, so no destructor, exit handler or buffered write gets
                // a chance to tidy up the files.
                if (s == kill_at) raise(SIGKILL);
            });
            TCHDB *h = nullptr;
            tc_init("kw", &h, 0);
            tc_rebuild("kw", &h, keep, nullptr);
            // Reached only if the probe never fired. The child then exits normally, WIFSIGNALED is
            // false and the test fails; _exit also keeps it from running the parent's test code
            // and exit handlers.
            _exit(2);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        bool has_bad = false;
        EXPECT_EQ(count(&has_bad), stage == 1 ? 101 : 100);
        EXPECT_EQ(has_bad, stage == 1);
    }
}

TEST(Map, LinesByType) {
    // Fields a type does not use are 0 or empty, and failing rows are checked for rc alone. The
    // "-3" row shows that leading blanks, signs and trailing text are accepted, while 99999999999
    // is refused because it does not fit an int. Text keeps its inner spaces, and "12abc" needs no
    // separator.
    struct Case {
        maptype_t type;
        std::string line;
        int rc;
        int key, v1, v2;
        std::string text;
    } cases[] = {
        {MAP_INT, "5 7", 0, 5, 7, 0, ""},
        {MAP_INT, "  -3\t+9 trailing", 0, -3, 9, 0, ""},
        {MAP_INT, "5", -1, 0, 0, 0, ""},
        {MAP_INT, "x 7", -1, 0, 0, 0, ""},
        {MAP_INT, "99999999999 1", -1, 0, 0, 0, ""},
        {MAP_INT_INT, "5 7", 0, 5, 7, 0, ""},
        {MAP_INT_INT, "5 7 8", 0, 5, 7, 8, ""},
        {MAP_INT_INT, "5", -1, 0, 0, 0, ""},
        {MAP_STRING, "12 Message  waiting", 0, 12, 0, 0, "Message  waiting"},
        {MAP_STRING, "12", -1, 0, 0, 0, ""},
        {MAP_STRING, "12abc", 0, 12, 0, 0, "abc"},
        {MAP_INT_STRING, "5 7", 0, 5, 7, 0, ""},
        {MAP_INT_STRING, "5 7 Unknown subscriber", 0, 5, 7, 0, "Unknown subscriber"},
        {MAP_INT_STRING, "5 x", -1, 0, 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        map_t *m = map_create(c.type);
        vbuf_t line;
        vbuf_init0(&line);
        vbuf_append(&line, c.line.c_str());
        EXPECT_EQ(map_reader(m, &line), c.rc);
        vbuf_freeptr(&line);
        if (c.rc == 0) {
            vbuf_t t;
            vbuf_init0(&t);
            // Both start at -1 so that a missing second number must be written as 0: "5 7" in a
            // MAP_INT_INT map has to set b to 0, not leave it alone.
            int a = -1, b = -1;
            switch (c.type) {
            case MAP_INT: EXPECT_EQ(map_get(m, c.key, -1), c.v1); break;
            case MAP_INT_INT:
                EXPECT_EQ(map_get_values(m, c.key, &a, &b), 1);
                EXPECT_EQ(a, c.v1);
                EXPECT_EQ(b, c.v2);
                EXPECT_EQ(map_get(m, c.key, -1), -1);  // not a MAP_INT map
                break;
            case MAP_STRING:
                EXPECT_EQ(map_get_string(m, c.key, &t), 1);
                EXPECT_EQ(std::string(vbuf_tostring(&t)), c.text);
                break;
            case MAP_INT_STRING:
                // Old content must be replaced even when the line has no text: "5 7" has to leave
                // the buffer empty.
                vbuf_append(&t, "stale");
                EXPECT_EQ(map_get_int_string(m, c.key, -1, &t), c.v1);
                EXPECT_EQ(std::string(vbuf_tostring(&t)), c.text);
                break;
            }
            vbuf_freeptr(&t);
        }
        map_free(m);
    }
}

TEST(Map, AbsentKeysAndNullMap) {
    map_t *m = map_create(MAP_INT_STRING);
    vbuf_t t;
    vbuf_init0(&t);
    // A failed lookup returns the default and leaves the buffer as it was, whereas a hit
    // overwrites it.
    vbuf_append(&t, "keep");
    EXPECT_EQ(map_get(nullptr, 1, 42), 42);
    EXPECT_EQ(map_get_values(nullptr, 1, nullptr, nullptr), 0);
    EXPECT_EQ(map_get_int_string(m, 1, 42, &t), 42);
    EXPECT_EQ(std::string(vbuf_tostring(&t)), "keep");
    EXPECT_EQ(map_get_string(m, 1, &t), 0);
    map_add_int_string(m, 1, 9, "nine");
    map_add_int_string(m, 1, 10, "ten");  // replaces
    EXPECT_EQ(map_get_int_string(m, 1, 42, &t), 10);
    EXPECT_EQ(std::string(vbuf_tostring(&t)), "ten");
    int a = 0;
    // map_get_values also reads the number of a MAP_INT_STRING entry, and a null pointer skips an
    // output the caller does not want.
    EXPECT_EQ(map_get_values(m, 1, &a, nullptr), 1);
    EXPECT_EQ(a, 10);
    vbuf_freeptr(&t);
    map_free(m);
    map_free(nullptr);
}

TEST(Map, ReadFileStopsAtTheFirstBadLine) {
    TmpDir dir;
    // Comments, blank lines and trailing spaces are skipped over. The line "3" has a key but no
    // value, so reading stops there and "4 400" is never reached. Entries 1 and 2 stay, so -1 does
    // not mean that the map is empty.
    const std::string path = dir.write("errors.map", "# code mapping\n1 100\n\n2 200   \n3\n4 400\n");
    map_t *m = map_create(MAP_INT);
    EXPECT_EQ(map_read(m, path.c_str()), -1);
    EXPECT_EQ(map_get(m, 1, -1), 100);
    EXPECT_EQ(map_get(m, 2, -1), 200);
    EXPECT_EQ(map_get(m, 4, -1), -1);
    EXPECT_EQ(map_read(m, dir.file("missing").c_str()), -1);
    map_free(m);
}

// A line far longer than any fixed buffer is stored whole.
TEST(Map, VeryLongTextLine) {
    TmpDir dir;
    const std::string text(10000, 'L');
    const std::string path = dir.write("long.map", "7 " + text + "\n");
    map_t *m = map_create(MAP_STRING);
    ASSERT_EQ(map_read(m, path.c_str()), 0);
    vbuf_t t;
    vbuf_init0(&t);
    EXPECT_EQ(map_get_string(m, 7, &t), 1);
    EXPECT_EQ(std::string(vbuf_tostring(&t)), text);
    vbuf_freeptr(&t);
    map_free(m);
}

// ---- in-memory map walks ------------------------------------------------------------------

TEST(TcmapWalk, PointersAndIntegers) {
    TCMAP *ptrs = tcmapnew();
    TCMAP *ints = tcmapnew();
    int objs[3] = {1, 2, 3};
    for (int i = 0; i < 3; ++i) {
        std::string k = "key" + std::to_string(i);
        int *p = &objs[i];
        // The value stored is the pointer itself, so the walk must hand the callback the address
        // of objs[i], not the address of the slot in the map. The key length includes the
        // terminator.
        tcmapput(ptrs, k.c_str(), static_cast<int>(k.size()) + 1, &p, sizeof p);
        // Values above 2^40 do not fit 32 bits, so a walk that narrowed them to int would be
        // noticed.
        int64_t v = (int64_t{1} << 40) + i;
        tcmapput(ints, k.c_str(), static_cast<int>(k.size()) + 1, &v, sizeof v);
    }
    std::vector<int> seen;
    tcmap_foreach(ptrs, [](void *v, void *arg) { static_cast<std::vector<int> *>(arg)->push_back(*static_cast<int *>(v)); },
                  &seen);
    // Tokyo Cabinet maps iterate in insertion order, which is why an exact sequence can be
    // expected.
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    std::vector<int64_t> nums;
    tcmap_foreach_ro(ints, [](int64_t v, void *arg) { static_cast<std::vector<int64_t> *>(arg)->push_back(v); }, &nums);
    EXPECT_EQ(nums, (std::vector<int64_t>{(int64_t{1} << 40), (int64_t{1} << 40) + 1, (int64_t{1} << 40) + 2}));
    tcmap_foreach(nullptr, nullptr, nullptr);
    tcmapdel(ptrs);
    tcmapdel(ints);
}

}  // namespace
