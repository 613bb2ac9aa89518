// Delivery-report backends on real files: loading, the takeover of an
// older Tokyo Cabinet file, rebuilds, failing writes and processes killed
// at random moments, for both backends.
#include "store/dlr_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/xtime.h"
#include "store/dlr.h"
#include "store/dlr_leveldb.h"
#include "store/dlr_tc.h"
#include "store/ldb.h"
#include "store/storage.h"
#include "store/tcdriver.h"
#include "support/dlr_engine.h"
#include "support/spoolproc.h"
#include "support/store_files.h"
#include "support/tmpdir.h"

namespace {

using zavtest::FakeChild;
using zavtest::FakeDlrEngine;
using zavtest::TmpDir;

QE *entry(int id) {
    QE *qe = qe_create_at(0);
    qe_option_addint64(qe, ZRP_KEY_ID, id);
    qe_option_add(qe, ZRP_KEY_DESTADDR, "46700000002");
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "46700000001");
    return qe;
}

class DlrDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_time_offset(0);
        ldb_set_spooldir(spool_.path().c_str());
        persistdlrs = 1;
        child_ = engine_.child(engine_.add_connector("smpp-in"));
    }
    void TearDown() override {
        dlr_shutdown();
        dlr_db_setbackend(BACKEND_TC);
        ldb_set_spooldir(nullptr);
    }

    void start(backend_t backend, int convert = 1) {
        dlr_shutdown();
        dlr_db_setbackend(backend);
        ASSERT_EQ(dlr_init(), 0);
        ASSERT_EQ(dlr_import(convert), 0);
    }
    void add(int id) {
        QE *qe = entry(id);
        dlr_add(child_->cc(), qe, DLRVALUE_FINAL);
        qe_free0(qe);
    }
    void update(int id, const char *keyword) {
        QE *qe = entry(id);
        dlr_update(child_->cc(), qe, keyword);
        qe_free0(qe);
    }
    bool held(int id) {
        dlr_t *d = dlr_extractbyid(std::to_string(id).c_str());
        dlr_release(d);
        return d != nullptr;
    }
    std::set<int> held_ids(int below) {
        std::set<int> ids;
        for (int i = 0; i < below; ++i) {
            if (held(i)) ids.insert(i);
        }
        return ids;
    }
    bool tc_file() const { return access((spool_.path() + "/dlr.hdb").c_str(), F_OK) == 0; }
    // A raw value under key in the LevelDB database (the store shut down).
    static void put_ldb(const std::string &key, const std::string &value) {
        ASSERT_TRUE(zavtest::ldb_put_raw("dlr", key, value));
    }
    static int count_ldb() { return zavtest::ldb_count("dlr"); }
    static std::string packed(const std::string &id, time_t expires, const char *keyword) {
        dlr_t *d = dlr_create();
        d->id = xstrdup(id.c_str());
        d->created = expires - 100;
        d->expires = expires;
        d->destaddr = xstrdup("46700000002");
        if (keyword != nullptr) d->keyword = xstrdup(keyword);
        vbuf_t v;
        vbuf_init0(&v);
        storage_pack_dlr(&v, d);
        std::string out(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v)));
        vbuf_freeptr(&v);
        dlr_free(d);
        return out;
    }
    static dlr_t *find_by_reference(const char *kw) {
        dlr_lock();
        dlr_t *d = dlr_kwmap_walk(
            kw, static_cast<int>(strlen(kw)), [](dlr_t *, void *) { return 1; }, nullptr);
        dlr_unlock();
        return d;
    }

    TmpDir spool_;
    FakeDlrEngine engine_;
    FakeChild *child_ = nullptr;
};

TEST_F(DlrDbTest, LevelDBAloneCreatesNoTokyoCabinetFile) {
    start(BACKEND_LEVELDB);
    add(1);
    start(BACKEND_LEVELDB);
    EXPECT_TRUE(held(1));
    EXPECT_FALSE(tc_file());
    EXPECT_EQ(dlr_db_queue_internally(), 1);
}

TEST_F(DlrDbTest, OlderFileIsTakenOverRecordByRecord) {
    start(BACKEND_TC);
    add(1);
    add(2);
    dlr_shutdown();
    ASSERT_TRUE(tc_file());

    start(BACKEND_LEVELDB);
    EXPECT_TRUE(held(1));
    EXPECT_TRUE(held(2));
    EXPECT_EQ(dlr_tc_count(), 2);
    update(1, "77");  // its save moves it
    EXPECT_EQ(dlr_tc_count(), 1);
    EXPECT_TRUE(tc_file());
    dlr_t *d = dlr_extractbyid("2");
    dlr_keepifneeded(d, ZRP_STATUS_DELIVERED);  // its removal deletes it there
    EXPECT_FALSE(tc_file());
    start(BACKEND_LEVELDB);
    EXPECT_TRUE(held(1));
    EXPECT_FALSE(held(2));
    EXPECT_NE(find_by_reference("77"), nullptr);
}

// The older file still holds X without a reference (its delete failed, or
// the process died after the LevelDB write); LevelDB holds X with
// reference 77.  After the start a receipt for 77 must find X.
TEST_F(DlrDbTest, LevelDBCopyWinsOverTheOlderFile) {
    for (int convert : {1, 0}) {
        SCOPED_TRACE(convert);
        TmpDir own;
        ldb_set_spooldir(own.path().c_str());
        dlr_db_setbackend(BACKEND_TC);
        ASSERT_EQ(dlr_init(), 0);
        add(5);
        dlr_shutdown();
        time_t now = xgetsecs2("test");
        put_ldb("5", packed("5", now + 1000, "77"));

        start(BACKEND_LEVELDB, convert);
        dlr_t *d = find_by_reference("77");
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->id, "5");
        EXPECT_EQ(dlr_count(), 1);
        // The stale copy is gone now (rebuild) or goes with the record.
        if (convert) {
            EXPECT_EQ(access((own.path() + "/dlr.hdb").c_str(), F_OK), -1);
        }
        d = dlr_extractbyid("5");
        dlr_keepifneeded(d, ZRP_STATUS_DELIVERED);
        start(BACKEND_LEVELDB, convert);
        EXPECT_EQ(dlr_count(), 0);
        EXPECT_EQ(access((own.path() + "/dlr.hdb").c_str(), F_OK), -1);
        dlr_shutdown();
    }
}

TEST_F(DlrDbTest, RecordsExpiredADayAgoAreNotLoaded) {
    time_t now = xgetsecs2("test");
    put_ldb("1", packed("1", now - DLR_LOAD_MAX_AGE - 5, nullptr));
    put_ldb("2", packed("2", now - 10, nullptr));
    put_ldb("3", "not a record");
    start(BACKEND_LEVELDB, 0);  // read-only: the old one stays stored
    EXPECT_EQ(held_ids(10), (std::set<int>{2}));
    dlr_shutdown();
    EXPECT_EQ(count_ldb(), 3);
    start(BACKEND_LEVELDB, 1);  // converting: it is deleted
    EXPECT_EQ(held_ids(10), (std::set<int>{2}));
    dlr_shutdown();
    EXPECT_EQ(count_ldb(), 2);  // the undecodable one stays, skipped
}

TEST_F(DlrDbTest, UndecodableTokyoCabinetRecordIsRebuiltAway) {
    for (int convert : {1, 0}) {
        SCOPED_TRACE(convert);
        TmpDir own;
        ldb_set_spooldir(own.path().c_str());
        start(BACKEND_TC);
        add(1);
        add(2);
        dlr_shutdown();
        ASSERT_TRUE(zavtest::tc_put_raw("dlr", "9", "garbage"));

        start(BACKEND_TC, convert);
        EXPECT_EQ(held_ids(10), (std::set<int>{1, 2}));
        EXPECT_EQ(dlr_tc_count(), 2);
        dlr_shutdown();
        EXPECT_EQ(access((own.path() + "/dlr-rebuild.hdb").c_str(), F_OK), -1);
    }
}

TEST_F(DlrDbTest, OtherBackendValuesKeepTheTokyoCabinetTable) {
    dlr_db_setbackend(BACKEND_SERVICE);
    ASSERT_EQ(dlr_init(), 0);
    add(1);
    EXPECT_TRUE(tc_file());
    EXPECT_EQ(dlr_tc_count(), 1);
}

// A save that fails is reported, leaves the record dirty in memory and is
// written again at shutdown, so the restart finds every record.
TEST_F(DlrDbTest, FailedSavesAreReportedAndWrittenAtShutdown) {
    for (backend_t backend : {BACKEND_TC, BACKEND_LEVELDB}) {
        SCOPED_TRACE(backend);
        TmpDir own;
        ldb_set_spooldir(own.path().c_str());
        int rc = zavtest::run_in_child([&] {
            dlr_db_setbackend(backend);
            if (dlr_init() != 0 || dlr_import(1) != 0) return 10;
            struct stat st;
            std::string file = own.path() + (backend == BACKEND_TC ? "/dlr.hdb" : "/leveldb/dlr/LOG");
            if (stat(file.c_str(), &st) != 0) return 11;
            zavtest::limit_file_size(backend == BACKEND_TC ? st.st_size : 1);
            int failed = 0;
            for (int i = 0; i < 2000 && failed < 5; ++i) {
                add(i);
                dlr_t *d = dlr_extractbyid(std::to_string(i).c_str());
                if (d == nullptr) return 12;
                if (d->flags & DLRF_DIRTY) {
                    ++failed;
                    if (d->flags & DLRF_SAVED) return 13;
                    if (dlr_save(d) != -1) return 14;  // reported again
                }
                dlr_release(d);
            }
            if (failed == 0) return 15;
            zavtest::lift_file_size_limit();
            sleep(1);  // a broken LevelDB handle reopens at most once a second
            dlr_shutdown();
            return 0;
        });
        ASSERT_EQ(rc, 0);
        int n = 0;
        start(backend);
        for (int i = 0; i < 2000 && held(i); ++i) ++n;
        EXPECT_GT(n, 0);
        EXPECT_EQ(dlr_count(), n);  // every record added, none lost
        dlr_shutdown();
    }
}

TEST_F(DlrDbTest, ReadOnlySpoolRefusesTheStartAndChangesNothing) {
    for (backend_t backend : {BACKEND_TC, BACKEND_LEVELDB}) {
        SCOPED_TRACE(backend);
        TmpDir own;
        ldb_set_spooldir(own.path().c_str());
        start(backend);
        add(1);
        dlr_shutdown();
        int rc = zavtest::run_in_child([&] {
            if (!zavtest::read_only_as_nobody(own.path())) return 20;
            dlr_db_setbackend(backend);
            return dlr_init() != 0 ? 0 : 21;
        });
        zavtest::make_writable(own.path());
        EXPECT_EQ(rc, 0);
        start(backend);
        EXPECT_TRUE(held(1));
        dlr_shutdown();
    }
}

// The start rebuilds the Tokyo Cabinet file.  A process killed at any
// moment of that rebuild leaves a file from which the next start loads
// every record.
TEST_F(DlrDbTest, KilledWhileRebuildingKeepsEveryRecord) {
    constexpr int kRecords = 3000;
    start(BACKEND_TC);
    for (int i = 0; i < kRecords; ++i) add(i);
    dlr_shutdown();
    auto t0 = std::chrono::steady_clock::now();
    start(BACKEND_TC);
    long load_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    dlr_shutdown();
    std::mt19937 rng(7);
    int killed = 0;
    for (int round = 0; round < 6; ++round) {
        long delay = static_cast<long>(rng() % static_cast<unsigned>(load_us + load_us / 2 + 1));
        killed += zavtest::run_and_kill_after(
            [] {
                dlr_db_setbackend(BACKEND_TC);
                if (dlr_init() != 0 || dlr_import(1) != 0) _exit(3);
                pause();
            },
            delay);
        start(BACKEND_TC, 0);  // read-only: this check rewrites nothing
        EXPECT_EQ(dlr_count(), kRecords) << "round " << round << " delay " << delay << " us";
        dlr_shutdown();
    }
    EXPECT_GT(killed, 0);
}

// A child adds reports (and drops every third) and is killed at a random
// moment, three times over on the same spool.  A fresh start holds exactly
// the reports whose add returned and whose removal had not, give or take
// the one step the child was in when it died.
TEST_F(DlrDbTest, KilledAtRandomMomentsLosesNothingThatWasSaved) {
    for (backend_t backend : {BACKEND_TC, BACKEND_LEVELDB}) {
        SCOPED_TRACE(backend);
        TmpDir own;
        ldb_set_spooldir(own.path().c_str());
        std::set<int> expected;
        for (int round = 0; round < 3; ++round) {
            int base = round * 10000;
            // Steps: 2n adds id base+n, 2n+1 removes id base+n-1 when n % 3 == 0.
            std::vector<int> steps = zavtest::run_and_kill(
                [&](const std::function<void(int)> &report) {
                    dlr_db_setbackend(backend);
                    if (dlr_init() != 0 || dlr_import(1) != 0) _exit(3);
                    for (int n = 0;; ++n) {
                        add(base + n);
                        report(2 * n);
                        if (n % 3 == 0 && n > 0) {
                            dlr_t *d = dlr_extractbyid(std::to_string(base + n - 1).c_str());
                            dlr_keepifneeded(d, ZRP_STATUS_DELIVERED);
                            report(2 * n + 1);
                        }
                    }
                },
                100, 600, 1234u + round * 7 + backend);
            ASSERT_FALSE(steps.empty());
            for (int step : steps) {
                int n = step / 2;
                if (step % 2 == 0) {
                    expected.insert(base + n);
                } else {
                    expected.erase(base + n - 1);
                }
            }
            // The step after the last report may or may not have happened.
            int last = steps.back();
            int n = last / 2;
            std::set<int> uncertain;
            if (last % 2 == 0 && n % 3 == 0 && n > 0) {
                uncertain.insert(base + n - 1);
            } else {
                uncertain.insert(base + n + 1);
            }
            start(backend);
            std::set<int> loaded;
            for (int id : expected) {
                if (held(id)) loaded.insert(id);
            }
            for (int id : uncertain) {
                if (held(id)) {
                    loaded.insert(id);
                    expected.insert(id);
                } else {
                    expected.erase(id);
                }
            }
            EXPECT_EQ(loaded, expected) << "round " << round;
            EXPECT_EQ(dlr_count(), static_cast<int>(expected.size())) << "round " << round;
            dlr_shutdown();
        }
    }
}

}  // namespace
