// Older delivery-report files on a real LevelDB backend: "dlrs.dat" with
// good and malformed records, per-report spool files, what survives a
// restart, which files are deleted and which are kept as ".bad"; the XML
// element of a report.
#include "store/dlr_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/xtime.h"
#include "store/dlr.h"
#include "store/dlr_db.h"
#include "store/ldb.h"
#include "support/fakeclock.h"
#include "support/tmpdir.h"

namespace {

using zavtest::TmpDir;

// The clock is pinned to the creation second used in the test records, so their expiry,
// 4102444800, lies far ahead on whatever day the tests run.
constexpr time_t kStart = 1700000000;

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Makes an unset field comparable: building a std::string from a null pointer is undefined, so
// null reads as "(null)".
std::string s(const char *p) { return p != nullptr ? p : "(null)"; }

// A "dlrs.dat" record: the ten values, ended by a blank line.
std::string dat_record(const std::string &id, const std::string &expires = "4102444800") {
    // The id is worked into several values so that swapped fields show up. Id "1" gives
    // destination 46701, reference S1, client reference C1 and route route1; the last value, 3,
    // ends up in the low byte of the flags.
    return "!" + id + "\n!1700000000\n!" + expires + "\n!4670" + id + "\n!S" + id + "\n!C" + id +
           "\n!smpp-in\n!route" + id + "\n!alice\n!3\n\n";
}

class DlrFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        zavtest::fakeclock_set(kStart);
        // zavdir is a process-wide heap string. The old pointer is kept and put back in TearDown,
        // which frees only the copy made here.
        saved_zavdir_ = zavdir;
        zavdir = xstrdup(base_.path().c_str());
        // The database goes under "spool" while "dlrs.dat" lies in the base directory itself, so a
        // test can wipe one and keep the other.
        mkdir((base_.path() + "/spool").c_str(), 0700);
        ldb_set_spooldir((base_.path() + "/spool").c_str());
        persistdlrs = 1;
        dlr_db_setbackend(BACKEND_LEVELDB);
    }
    void TearDown() override {
        // DlrsDat shuts the store down itself after each case; open_ keeps this from being done
        // twice. It comes before the spool directory is reset because a shutdown still writes
        // records.
        if (open_) dlr_shutdown();
        dlr_db_setbackend(BACKEND_TC);
        ldb_set_spooldir(nullptr);
        oqa_free(zavdir);
        zavdir = saved_zavdir_;
        zavtest::fakeclock_set(0);
    }

    // Opens the store without importing. PerReportSpoolFiles needs that gap, since dlr_load only
    // queues files until the import has run.
    void start() {
        ASSERT_EQ(dlr_init(), 0);
        // A failed ASSERT above leaves this function early, so open_ stays false and TearDown does
        // not shut down a store that never opened.
        open_ = true;
    }
    void import() { ASSERT_EQ(dlr_import(1), 0); }
    void restart() {
        dlr_shutdown();
        open_ = false;
        start();
        import();
    }
    // Probes a fixed list of ids, so the result follows the order of that list and not of the
    // store. A test that uses a new id must add it here, or the record goes unnoticed.
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const char *id : {"1", "2", "3", "4", "4711", "abc", "k"}) {
            dlr_t *d = dlr_extractbyid(id);
            if (d != nullptr) out.emplace_back(id);
            dlr_release(d);
        }
        return out;
    }

    TmpDir base_;
    char *saved_zavdir_ = nullptr;
    bool open_ = false;
};

TEST_F(DlrFileTest, DlrsDat) {
    struct Case {
        const char *name;
        std::string content;
        std::vector<std::string> loaded;
        bool kept;
    };
    // Reading stops at the first malformed record: with garbage after record 2, the well-formed 3
    // and 4 are not loaded either, and the file is kept. A short record counts as whole if a blank
    // line ends it ("values stop early") and as malformed if the file just ends ("record cut
    // off"). Ten complete values need no blank line at the end of the file.
    const std::vector<Case> cases = {
        {"two records", dat_record("1") + dat_record("2"), {"1", "2"}, false},
        {"last record without a line after it", dat_record("1") + dat_record("2").substr(0, dat_record("2").size() - 1),
         {"1", "2"}, false},
        {"malformed record in the middle", dat_record("1") + dat_record("2") + "garbage\n" + dat_record("3") +
                                               dat_record("4"),
         {"1", "2"}, true},
        {"older format", "1 1700000000 4102444800\n", {}, true},
        {"record cut off", dat_record("1") + "!2\n!1700000000\n", {"1"}, true},
        {"values stop early", "!1\n!1700000000\n!4102444800\n\n" + dat_record("2"), {"1", "2"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dat = base_.write(DLRS_DAT, c.content);
        start();
        import();
        EXPECT_EQ(ids(), c.loaded);
        EXPECT_FALSE(exists(dat));
        EXPECT_EQ(exists(dat + DLR_BAD_SUFFIX), c.kept);
        if (c.kept) {
            // The kept file holds the full original content, including the records that were
            // loaded from it.
            EXPECT_EQ(TmpDir::read(dat + DLR_BAD_SUFFIX), c.content);
        }
        // Stored: a restart finds them in the backend, and a kept file is
        // not read again.
        restart();
        EXPECT_EQ(ids(), c.loaded);
        dlr_shutdown();
        open_ = false;
        oqa_unlink((dat + DLR_BAD_SUFFIX).c_str());
        // The cases share one directory. Without this wipe, records stored by one case would show
        // up in the next; the store has to be closed first because the database lies in this
        // directory.
        ASSERT_EQ(system(("rm -rf '" + base_.path() + "/spool/leveldb'").c_str()), 0);
    }
}

TEST_F(DlrFileTest, DlrsDatFields) {
    base_.write(DLRS_DAT, dat_record("1") + "!2\n!1700000000\n\n");  // record 2 stops early
    start();
    dlr_t *d = dlr_extractbyid("1");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->created, 1700000000);
    EXPECT_EQ(d->expires, 4102444800);
    EXPECT_EQ(s(d->destaddr), "46701");
    EXPECT_EQ(s(d->keyword), "S1");
    EXPECT_EQ(s(d->keywordin), "C1");
    EXPECT_EQ(s(d->connectorname), "smpp-in");
    EXPECT_EQ(s(d->route), "route1");
    EXPECT_EQ(s(d->xusername), "alice");
    // Only the low byte comes from the file; the store keeps its own marks, such as
    // DLRF_IN_LEVELDB, in higher bits.
    EXPECT_EQ(d->flags & 0xff, 3);
    EXPECT_TRUE(d->flags & DLRF_IN_LEVELDB);
    dlr_release(d);
    d = dlr_extractbyid("2");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->created, 1700000000);
    EXPECT_EQ(d->destaddr, nullptr);
    dlr_release(d);
    // The reference finds the record.
    EXPECT_EQ(dlr_count(), 2);
}

TEST_F(DlrFileTest, PerReportSpoolFiles) {
    std::string dir = "spool/dlr/000/000/000/";
    std::string full = base_.write(dir + "dlr-4711.dat",
                                   "status: 2\nflags: 0x10\ncreated: 1700000000\nexpires: 4102444800\n"
                                   "expired: 0\nsubmitted: 1700000100\ndone: 1700000200\nsourceaddr: 111\n"
                                   "destaddr: 222\ndestaddrin: 0222\nkeyword: S4711\nkeywordin: C4711\n"
                                   "connector: smpp-in\nroute: r\nusername: alice\ndlraddress: 333\n"
                                   "dlrpid: 64\nstate: 7\nunknown: x\n");
    // The id comes from the file name: "abc.x.dat" gives "abc", cut at the first dot, and
    // "dlr-4711.dat" gives "4711" without its prefix.
    std::string named = base_.write(dir + "abc.x.dat", "destaddr: 1\nkeyword: K\nexpires: 4102444800\n");
    std::string noblank = base_.write(dir + "dlr-k.dat", "keyword:K\ndestaddr: 1\nexpires: 4102444800\n");
    start();
    dirinfo_init();
    // The node for spool/dlr/000/000/000. Its count goes up by one for each file below, and the
    // import has to bring it back to zero.
    dirinfo_t *leaf = dirinfo_getchild(
        dirinfo_getchild(dirinfo_getchild(dirinfo_find(DIRINFO_BASE_DLR), "000"), "000"), "000");
    for (const std::string &f : {full, named, noblank}) {
        dirinfo_addchild(leaf);
        dlr_load(f.c_str(), leaf);
    }
    // No such file exists. The path is queued all the same, which makes four pending, and the
    // import has to get past it.
    dlr_load((base_.path() + "/" + dir + "dlr-missing.dat").c_str(), leaf);
    EXPECT_EQ(dlr_load_pending(), 4);
    EXPECT_EQ(dlr_count(), 0);
    import();
    EXPECT_EQ(dlr_load_pending(), 0);
    EXPECT_EQ(leaf->count, 0);
    for (const std::string &f : {full, named, noblank}) EXPECT_FALSE(exists(f)) << f;

    dlr_t *d = dlr_extractbyid("4711");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->status, 2);
    // The value was written as "0x10", so the flags are read with their hexadecimal prefix.
    EXPECT_EQ(d->flags & 0xff, 0x10);
    EXPECT_EQ(d->created, 1700000000);
    EXPECT_EQ(d->expires, 4102444800);
    EXPECT_EQ(d->submitted, 1700000100);
    EXPECT_EQ(d->donets, 1700000200);
    EXPECT_EQ(s(d->sourceaddr), "111");
    EXPECT_EQ(s(d->destaddr), "222");
    EXPECT_STREQ(vbuf_tostring(&d->destaddrin->address), "0222");
    EXPECT_EQ(s(d->keyword), "S4711");
    EXPECT_EQ(s(d->keywordin), "C4711");
    EXPECT_EQ(s(d->connectorname), "smpp-in");
    EXPECT_EQ(s(d->route), "r");
    EXPECT_EQ(s(d->xusername), "alice");
    EXPECT_EQ(s(d->dlraddress), "333");
    EXPECT_EQ(s(d->dlrpid), "64");
    EXPECT_EQ(d->filename, nullptr);  // the file went once the record was stored
    dlr_release(d);
    d = dlr_extractbyid("abc");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(s(d->keyword), "K");
    dlr_release(d);
    d = dlr_extractbyid("k");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->keyword, nullptr);  // "keyword:K" has no blank
    dlr_release(d);

    // A file found after the import is imported at once.
    std::string late = base_.write(dir + "dlr-1.dat", "destaddr: 5\nexpires: 4102444800\n");
    dlr_load(late.c_str(), leaf);
    EXPECT_FALSE(exists(late));
    restart();
    // The spool files are deleted by now, so these four records can only come from the backend.
    EXPECT_EQ(ids(), (std::vector<std::string>{"1", "4711", "abc", "k"}));
    dirinfo_clear();
}

TEST_F(DlrFileTest, ExportElement) {
    start();
    dlr_t *d = dlr_create();
    d->id = xstrdup("9");
    d->status = 1;
    d->created = 1700000000;
    d->expires = 4102444800;
    d->destaddr = xstrdup("4670");
    typed_address_set(d->destaddrin, "0700", 1, 2);
    // The byte E9 is not ASCII, so the whole value is written in hex, "K" included: 4B E9.
    d->keyword = xstrdup("K\xe9");
    d->dlrpid = xstrdup("64");
    d->delay = {2, 500000};
    vbuf_t out;
    vbuf_init0(&out);
    dlr_appendxml(&out, d);
    std::string x = vbuf_tostring(&out);
    vbuf_freeptr(&out);
    // rfind limited to position 0 is a prefix check; what follows the delay element is left open.
    EXPECT_EQ(x.rfind("<dlr>\n <id>9</id>\n <status>1</status>\n <created>1700000000</created>\n"
                      " <expires>4102444800</expires>\n <destaddr>4670</destaddr>\n <destaddrin>0700</destaddrin>\n"
                      " <destaddrton>1</destaddrton>\n <destaddrnpi>2</destaddrnpi>\n"
                      " <keyword encoding='hex'>4BE9</keyword>\n <dlrpid>64</dlrpid>\n <delay>2.500000</delay>\n",
                      0),
              0u)
        << x;
    EXPECT_EQ(x.substr(x.size() - 7), "</dlr>\n");
    ASSERT_EQ(dlr_import_record(d), 0);
    FILE *fp = tmpfile();
    dlr_export(fp);
    long n = ftell(fp);
    // The store holds just this record, so an export of the same length as its element has no
    // header or trailer around it.
    EXPECT_EQ(static_cast<size_t>(n), x.size());
    fclose(fp);
}

}  // namespace
