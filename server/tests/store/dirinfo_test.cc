// The mirror of the legacy spool tree: slots, file names, directories met
// on disk, counting on removal.
#include "store/dirinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/tmpdir.h"

namespace {

using zavtest::TmpDir;

class DirinfoTest : public ::testing::Test {
protected:
    void SetUp() override { dirinfo_init(); }
    void TearDown() override { dirinfo_clear(); }

    std::string path_of(int base, const char *part, int id, const char *idbuf = nullptr, int makedir = 1) {
        vbuf_t v;
        vbuf_init0(&v);
        dirinfo_t *leaf = dirinfo_getfilename2(dir_.path().c_str(), base, part, id, idbuf, &v, makedir);
        std::string out = leaf != nullptr ? std::string(vbuf_tostring(&v)).substr(dir_.path().size()) : "(null)";
        vbuf_freeptr(&v);
        return out;
    }

    TmpDir dir_;
};

TEST_F(DirinfoTest, SlotsFillLeafByLeaf) {
    dirinfo_t *leaf = dirinfo_findslot(DIRINFO_BASE_QE);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->index, 0);
    EXPECT_EQ(leaf->parent->index, 0);
    EXPECT_EQ(leaf->parent->parent, pbuf_getat(dirinfo_find(DIRINFO_BASE_QE)->children, 0));
    for (int i = 0; i < dirinfo_maxcount; ++i) dirinfo_addchild(leaf);
    dirinfo_t *next = dirinfo_findslot(DIRINFO_BASE_QE);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->index, 1);
    EXPECT_EQ(next->parent, leaf->parent);
    EXPECT_EQ(path_of(DIRINFO_BASE_QE, "qe", 7), "/qe/000/000/001/qe-00000007.dat");
    // Other bases are independent; unknown ones have no slot.
    EXPECT_EQ(dirinfo_findslot(DIRINFO_BASE_DLR)->index, 0);
    EXPECT_EQ(dirinfo_findslot(99), nullptr);
    EXPECT_EQ(dirinfo_find(99), nullptr);
    EXPECT_NE(dirinfo_find_kind("dlr_in"), nullptr);
}

TEST_F(DirinfoTest, FileNamesAndDirectories) {
    EXPECT_EQ(path_of(DIRINFO_BASE_KWSESSION, "kw", 42, nullptr, 0), "(null)");  // nothing on disk yet
    EXPECT_EQ(path_of(DIRINFO_BASE_KWSESSION, "kw", 42), "/kwsession/000/000/000/kw-00000042.dat");
    struct stat st;
    ASSERT_EQ(stat((dir_.path() + "/kwsession/000/000/000").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(path_of(DIRINFO_BASE_DLR, "dlr", 0, "4711"), "/dlr/000/000/000/dlr-4711.dat");
    EXPECT_EQ(path_of(DIRINFO_BASE_TRANSACTION, "t", 1), "/trans/000/000/000/t-00000001.dat");
    EXPECT_EQ(path_of(DIRINFO_BASE_SAT, "sat", 1), "/sat/000/000/000/sat-00000001.dat");
    // A name for a file that does not exist yet counts it; one that exists
    // does not count it again.
    dirinfo_t *leaf = dirinfo_findslot(DIRINFO_BASE_KWSESSION);
    EXPECT_EQ(leaf->count, 1);
    dir_.write("kwsession/000/000/000/kw-00000043.dat", "x");
    path_of(DIRINFO_BASE_KWSESSION, "kw", 43);
    EXPECT_EQ(leaf->count, 1);
}

TEST_F(DirinfoTest, DirectoriesMetOnDisk) {
    dirinfo_t *root = dirinfo_find(DIRINFO_BASE_QE);
    dirinfo_t *n5 = dirinfo_getchild(root, "005");
    ASSERT_NE(n5, nullptr);
    EXPECT_EQ(n5->index, 5);
    EXPECT_EQ(dirinfo_getchild(root, "5"), n5);
    dirinfo_t *old = dirinfo_getchild(root, "old");
    ASSERT_NE(old, nullptr);
    EXPECT_GE(old->index, dirinfo_maxcount);
    EXPECT_EQ(dirinfo_getchild(root, "old"), old);
    dirinfo_t *other = dirinfo_getchild(root, "other");
    EXPECT_GT(other->index, old->index);
    // A number past the slots is a name like any other.
    EXPECT_GE(dirinfo_getchild(root, "99999")->index, dirinfo_maxcount);
    EXPECT_EQ(dirinfo_getchild(nullptr, "x"), nullptr);
    EXPECT_EQ(dirinfo_get_parent(old), root);

    // A named directory keeps its name in the paths made under it.
    dirinfo_t *leaf = dirinfo_getchild(dirinfo_getchild(old, "000"), "000");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->parent->parent, old);
}

TEST_F(DirinfoTest, UnlinkCounts) {
    dirinfo_t *leaf = dirinfo_findslot(DIRINFO_BASE_DLR);
    std::string a = dir_.write("a.dat", "x");
    std::string b = dir_.write("b.dat", "x");
    dirinfo_addchild(leaf);
    EXPECT_EQ(dirinfo_unlink(leaf, a.c_str()), 0);
    EXPECT_EQ(leaf->count, 0);
    EXPECT_EQ(dirinfo_unlink(leaf, b.c_str()), 0);
    EXPECT_EQ(leaf->count, 0);  // never below 0
    EXPECT_EQ(dirinfo_unlink(leaf, a.c_str()), 0);  // missing: no error, no change
    EXPECT_EQ(dirinfo_unlink(nullptr, (dir_.path() + "/missing").c_str()), 0);
    dirinfo_addchild(nullptr);
    // An empty directory is removed; a directory with files is not.
    ASSERT_EQ(mkdir((dir_.path() + "/empty").c_str(), 0700), 0);
    EXPECT_EQ(dirinfo_unlink(nullptr, (dir_.path() + "/empty").c_str()), 0);
    struct stat st;
    EXPECT_NE(stat((dir_.path() + "/empty").c_str(), &st), 0);
    dir_.write("full/f", "x");
    EXPECT_EQ(dirinfo_unlink(nullptr, (dir_.path() + "/full").c_str()), -1);
}

}  // namespace
