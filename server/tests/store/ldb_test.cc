// The LevelDB layer against real databases in a scratch spool directory.
#include "store/ldb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "support/tmpdir.h"

namespace {

using zavtest::TmpDir;


// Runs the LevelDB wrapper on databases opened by name under a scratch spool directory, checking
// return codes, stored bytes and the count of open handles. The fixture sets that directory before
// a test and resets it afterwards. Buf frees its buffer even when a failed ASSERT returns early,
// but database handles have no such owner, so tests close them by hand.
class Buf {
public:
    Buf() { vbuf_init0(&v_); }
    explicit Buf(const std::string &s) {
        vbuf_init0(&v_);
        vbuf_append2(&v_, s.data(), static_cast<int>(s.size()));
    }
    ~Buf() { vbuf_freeptr(&v_); }
    vbuf_t *get() { return &v_; }
    // Built from pointer and length, so zero bytes inside a value survive the comparison.
    std::string s() const { return std::string(v_.ptr, v_.len); }

private:
    vbuf_t v_;
};

class LdbTest : public ::testing::Test {
protected:
    void SetUp() override { ldb_set_spooldir(dir_.path().c_str()); }
    // Runs before dir_ is destroyed, so the setting never outlives the directory it names.
    void TearDown() override { ldb_set_spooldir(nullptr); }
    TmpDir dir_;
};

using Records = std::vector<std::pair<std::string, std::string>>;

// arg must point to a Records. Returning 0 lets the walk go on to the next record.
int collect(const char *k, int kl, const char *v, int vl, time_t now, void *arg) {
    EXPECT_GT(now, 1600000000);
    static_cast<Records *>(arg)->emplace_back(std::string(k, kl), std::string(v, vl));
    return 0;
}

TEST_F(LdbTest, PathAndDirectory) {
    Buf path;
    ldb_build_path(path.get(), "qe");
    EXPECT_EQ(path.s(), dir_.path() + "/leveldb/qe");
    struct stat st;
    // No database has been opened yet, so building the path is what creates the directory.
    ASSERT_EQ(stat((dir_.path() + "/leveldb").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The umask can only be read by setting it, so it is put back at once.
    mode_t mask = umask(0);
    umask(mask);
    // With a umask of 022, for example, 0770 becomes 0750.
    EXPECT_EQ(st.st_mode & 0777, 0770u & ~mask);
    ldb_set_spooldir(nullptr);
    ldb_build_path(path.get(), "qe");
    EXPECT_EQ(path.s(), "qe");
}

TEST_F(LdbTest, ReopenKeepsEveryRecordInKeyOrder) {
    // Listed in LevelDB's default order, bytes compared as unsigned: 0x00, 'a', 'b', 0xff. The
    // comparison with got depends on it.
    const Records want = {
        {std::string("\0key", 4), std::string("v\0\xff", 3)},
        {"a", std::string(100000, 'x')},
        {"b", "1"},
        {"\xff", "last"},
    };
    leveldb_t *db = ldb_open("dlr");
    ASSERT_NE(db, nullptr);
    // Written last to first, so insertion order cannot pass for key order.
    for (auto it = want.rbegin(); it != want.rend(); ++it) {
        Buf v(it->second);
        ASSERT_EQ(ldb_update_record2(db, it->first.data(), static_cast<int>(it->first.size()), v.get()), 0);
    }
    ldb_close(db);
    EXPECT_EQ(ldb_open_count(), 0);

    db = ldb_open("dlr");
    ASSERT_NE(db, nullptr);
    Records got;
    EXPECT_EQ(ldb_foreach(db, collect, &got), 4);
    EXPECT_EQ(got, want);
    // Without a callback the walk just counts.
    EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), 4);
    Buf key(want[2].first);
    Buf out;
    ASSERT_EQ(ldb_read_vbuf(db, key.get(), out.get()), 0);
    EXPECT_EQ(out.s(), "1");
    ldb_close(db);
}

TEST_F(LdbTest, EmptyValueDeletesAndMissingKeyReadsEmpty) {
    leveldb_t *db = ldb_open("sat");
    ASSERT_NE(db, nullptr);
    Buf v("value");
    ASSERT_EQ(ldb_update_record2(db, "k", -1, v.get()), 0);
    Buf empty;
    ASSERT_EQ(ldb_update_record2(db, "k", -1, empty.get()), 0);
    ASSERT_EQ(ldb_update_record2(db, "gone", -1, nullptr), 0);
    // Starts non-empty to show that reading a missing key clears the buffer.
    Buf out("stale");
    EXPECT_EQ(ldb_read_vbuf2(db, "k", -1, out.get()), 0);
    EXPECT_EQ(out.s(), "");
    // Zero records shows the key was removed, not stored with an empty value.
    EXPECT_EQ(ldb_foreach(db, nullptr, nullptr), 0);
    // Synced writes read back alike.
    ASSERT_EQ(ldb_update_record3(db, "s", 1, v.get(), 1), 0);
    EXPECT_EQ(ldb_read_vbuf2(db, "s", 1, out.get()), 0);
    EXPECT_EQ(out.s(), "value");
    ldb_close(db);
}

TEST_F(LdbTest, NullHandleAndKey) {
    Buf out("untouched");
    Buf v("x");
    EXPECT_EQ(ldb_read_vbuf2(nullptr, "k", -1, out.get()), 0);
    EXPECT_EQ(ldb_read_vbuf2(nullptr, nullptr, 0, out.get()), 0);
    // Unlike a missing key, a null handle leaves the buffer as it was, though both return 0.
    EXPECT_EQ(out.s(), "untouched");
    EXPECT_EQ(ldb_update_record2(nullptr, "k", -1, v.get()), 0);
    EXPECT_EQ(ldb_foreach(nullptr, collect, nullptr), 0);
    ldb_close(nullptr);
}

TEST_F(LdbTest, SharedOptionsFollowTheOpenCount) {
    leveldb_t *a = ldb_open("a");
    leveldb_t *b = ldb_open("b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ldb_open_count(), 2);
    ldb_close(a);
    ldb_close(b);
    EXPECT_EQ(ldb_open_count(), 0);
    // Created again by the next open.
    leveldb_t *c = ldb_open("a");
    ASSERT_NE(c, nullptr);
    Buf v("1");
    EXPECT_EQ(ldb_update_record2(c, "k", -1, v.get()), 0);
    ldb_close(c);
    EXPECT_EQ(ldb_open_count(), 0);
}

TEST_F(LdbTest, OpenFailureGivesNull) {
    // A plain file where the database directory should be.
    mkdir((dir_.path() + "/leveldb").c_str(), 0770);
    dir_.write("leveldb/x", "not a database");
    EXPECT_EQ(ldb_open("x"), nullptr);
    EXPECT_EQ(ldb_open_count(), 0);
    // The same name opened twice: LevelDB's own lock refuses the second.
    leveldb_t *db = ldb_open("y");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(ldb_open("y"), nullptr);
    // The refused open is not counted, so the total stays at 1.
    EXPECT_EQ(ldb_open_count(), 1);
    ldb_close(db);
}

}  // namespace
