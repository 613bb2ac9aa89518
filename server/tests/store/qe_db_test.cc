// The queue-entry store on real files, both backends: records, marks, the
// takeover of an older Tokyo Cabinet file, undecodable records, failing
// writes, a read-only spool, processes killed at random moments and many
// threads saving and removing at once.
#include "store/qe_db.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/avl_kelvo.h"
#include "base/ll.h"
#include "store/ldb.h"
#include "store/qe_leveldb.h"
#include "store/qe_tc.h"
#include "store/storage.h"
#include "store/tcdriver.h"
#include "support/hook_standins.h"
#include "support/model_typical.h"
#include "support/spoolproc.h"
#include "support/store_files.h"
#include "support/tmpdir.h"

namespace {

using zavtest::TmpDir;

// A connector as the store sees it: an opaque pointer with a name.
struct Conn {
    std::string name;
    connector_t *c() { return reinterpret_cast<connector_t *>(this); }
};

// What the engine's loader received at start.
struct Loaded {
    std::string connector;
    int flags = 0;
    std::string record;  // the entry's options as the codec writes them
};

std::mutex loaded_lock;
std::map<std::string, std::vector<Loaded>> loaded;  // by id: more than one is a duplicate
std::set<std::string> known = {"smpp-out", "smpp-in"};
list_t *orphans = nullptr;

std::string options_of(QE *qe) {
    vbuf_t v;
    vbuf_init0(&v);
    storage_pack_qe(&v, qe);
    std::string out(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v)));
    vbuf_freeptr(&v);
    return out;
}

// As the engine's loader: entries of a known connector are queued (here:
// recorded and freed), others go to the orphan queue.
int load_one(QE *qe, const char *name, void *) {
    {
        std::lock_guard<std::mutex> g(loaded_lock);
        loaded[qe_id_s(qe)].push_back({name, qe->flags, options_of(qe)});
    }
    if (known.count(name) != 0) {
        qe_free0(qe);
    } else {
        list_insert(orphans, qe);
    }
    return 0;
}

const char *connector_name(const connector_t *c) { return reinterpret_cast<const Conn *>(c)->name.c_str(); }

std::vector<std::pair<Conn *, QE *>> queued;

int foreach_queued(qe_db_queued_func_t func, void *arg) {
    int result = 0;
    for (auto &[c, qe] : queued) {
        int rc = func(c->c(), qe, arg);
        if (rc != 0) result = rc;
    }
    return result;
}

QE *entry(int64_t id) {
    QE *qe = qe_create_at(1700000000);
    zavtest::model_typical_qe(qe, id);
    return qe;
}

class QeDbTest : public ::testing::TestWithParam<backend_t> {
protected:
    static void SetUpTestSuite() {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
    }
    static void TearDownTestSuite() { list_clear_registrars(); }

    void SetUp() override {
        ldb_set_spooldir(spool_.path().c_str());
        orphans = list_create2(LISTTYPE_LL, nullptr, [](void *qe) { qe_free0(static_cast<QE *>(qe)); },
                               "orphans");
        qe_db_engine_t e{};
        e.connector_name = connector_name;
        e.load_one = load_one;
        e.foreach_queued = foreach_queued;
        e.orphans = orphans;
        qe_db_set_engine(&e);
        zavtest::fill_empty_hook_slots();  // the slots this test leaves empty
        loaded.clear();
    }
    void TearDown() override {
        qe_db_shutdown();
        qe_db_setbackend(BACKEND_TC);
        qe_db_set_engine(nullptr);
        zavtest::fill_empty_hook_slots();
        list_destroy(orphans);
        orphans = nullptr;
        for (auto &[c, qe] : queued) qe_free0(qe);
        queued.clear();
        ldb_set_spooldir(nullptr);
    }

    // Opens the store with a backend and loads it; loaded holds what came.
    void start(backend_t backend) {
        qe_db_shutdown();
        loaded.clear();
        qe_db_setbackend(backend);
        ASSERT_EQ(qe_db_init(), 0);
        ASSERT_EQ(qe_db_loadall(), 0);
    }
    void start() { start(GetParam()); }

    int save(int64_t id, Conn *c, int extra_flags = 0) {
        QE *qe = entry(id);
        qe->flags |= extra_flags;
        int rc = qe_db_save(c != nullptr ? c->c() : nullptr, qe, nullptr);
        qe_free0(qe);
        return rc;
    }
    // Saves and keeps the entry (with its marks) for a later removal.
    QE *saved(int64_t id, Conn *c) {
        QE *qe = entry(id);
        EXPECT_EQ(qe_db_save(c->c(), qe, nullptr), 0);
        return qe;
    }
    int remove_and_free(QE *qe) {
        int rc = qe_db_remove(qe);
        qe_free0(qe);
        return rc;
    }

    std::set<std::string> loaded_ids() {
        std::set<std::string> ids;
        for (auto &[id, v] : loaded) {
            EXPECT_EQ(v.size(), 1u) << "loaded twice: " << id;
            ids.insert(id);
        }
        return ids;
    }
    bool qe_file() const { return access((spool_.path() + "/qe.hdb").c_str(), F_OK) == 0; }

    // A raw record under key, in the backend's own database (store closed).
    static void put_raw(backend_t backend, const std::string &key, const std::string &value) {
        if (backend == BACKEND_TC) {
            ASSERT_TRUE(zavtest::tc_put_raw("qe", key, value));
        } else {
            ASSERT_TRUE(zavtest::ldb_put_raw("qe", key, value));
        }
    }

    TmpDir spool_;
    Conn out_{"smpp-out"};
    Conn gone_{"gone"};
};

int mark_of(backend_t backend) { return backend == BACKEND_TC ? QE_FLAG_IN_TC : QE_FLAG_IN_LEVELDB; }

TEST_P(QeDbTest, EntryRoundTripsWithItsConnector) {
    start();
    QE *qe = saved(1000000000000001LL, &out_);
    EXPECT_EQ(qe->flags & QE_FLAG_STORED, mark_of(GetParam()));
    std::string options = options_of(qe);
    qe_free0(qe);
    EXPECT_EQ(save(1000000000000002LL, nullptr), 0);  // held by no connector
    start();
    ASSERT_EQ(loaded_ids(), (std::set<std::string>{"1000000000000001", "1000000000000002"}));
    const Loaded &l = loaded["1000000000000001"][0];
    EXPECT_EQ(l.connector, "smpp-out");
    EXPECT_EQ(l.flags & QE_FLAG_STORED, mark_of(GetParam()));
    EXPECT_EQ(l.record, options);
    EXPECT_EQ(loaded["1000000000000002"][0].connector, "");
    EXPECT_EQ(list_size(orphans), 1);
    EXPECT_EQ(qe_db_queue_internally(), 1);
}

TEST_P(QeDbTest, UnstoredAndIdlessEntriesNeverTouchTheStore) {
    start();
    QE *kept = saved(5, &out_);
    // A copy marked not-to-store: not written, and its removal (no marks)
    // leaves the stored record alone.
    QE *proxied = entry(5);
    proxied->flags |= QE_FLAG_NOT_STORED;
    EXPECT_EQ(qe_db_save(out_.c(), proxied, nullptr), 0);
    EXPECT_EQ(proxied->flags & QE_FLAG_STORED, 0);
    EXPECT_EQ(qe_db_remove(proxied), 0);
    qe_free0(proxied);
    EXPECT_EQ(save(6, &out_, QE_FLAG_NOT_STORED), 0);
    // Without an id nothing can be stored.
    QE *noid = qe_create_at(0);
    qe_option_add(noid, ZRP_KEY_DESTADDR, "1");
    EXPECT_EQ(qe_db_save(out_.c(), noid, nullptr), -1);
    qe_free0(noid);
    start();
    EXPECT_EQ(loaded_ids(), (std::set<std::string>{"5"}));
    qe_free0(kept);
}

TEST_P(QeDbTest, MinimalRecordLoadsWithItsKeyAsId) {
    put_raw(GetParam(), "77", std::string("conn\0\0\0\0\0", 9));
    known.insert("conn");
    start();
    known.erase("conn");
    ASSERT_EQ(loaded_ids(), (std::set<std::string>{"77"}));
    EXPECT_EQ(loaded["77"][0].connector, "conn");
    QE *fresh = qe_create_at(0);
    EXPECT_EQ(loaded["77"][0].record, options_of(fresh));  // nothing but defaults
    qe_free0(fresh);
}

TEST_P(QeDbTest, UuidIdsSurviveARestart) {
    start();
    QE *qe = entry(0);
    snprintf(qe->id_s, sizeof qe->id_s, "%s", "0f8fad5b-d9cb-469f-a165-70867728950e");
    qe->id_private = 0;
    EXPECT_EQ(qe_db_save(out_.c(), qe, nullptr), 0);
    start();
    EXPECT_EQ(loaded_ids(), (std::set<std::string>{"0f8fad5b-d9cb-469f-a165-70867728950e"}));
    EXPECT_EQ(qe_db_remove(qe), 0);
    qe_free0(qe);
    start();
    EXPECT_TRUE(loaded.empty());
}

TEST_P(QeDbTest, SaveAllWritesEveryQueuedEntry) {
    start();
    queued.push_back({&out_, entry(11)});
    queued.push_back({&gone_, entry(12)});
    QE *unstored = entry(13);
    unstored->flags |= QE_FLAG_NOT_STORED;
    queued.push_back({&out_, unstored});
    EXPECT_EQ(qe_db_save_all(), 0);
    start();
    EXPECT_EQ(loaded_ids(), (std::set<std::string>{"11", "12"}));
    EXPECT_EQ(loaded["12"][0].connector, "gone");
}

TEST_P(QeDbTest, ExportWritesEveryEntryOnce) {
    start();
    qe_free0(saved(21, &out_));
    qe_free0(saved(22, &gone_));
    start();  // 22 is an orphan now
    char *text = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&text, &size);
    qe_export(fp);
    fclose(fp);
    std::string xml(text, size);
    free(text);
    size_t count = 0;
    for (size_t pos = xml.find("<qe>"); pos != std::string::npos; pos = xml.find("<qe>", pos + 1)) ++count;
    // The stored entries, then the orphans: 22 twice (stored and orphaned).
    EXPECT_EQ(count, 3u) << xml;
}

TEST_P(QeDbTest, FailingSavesAreReportedAndNothingHalfWritten) {
    backend_t backend = GetParam();
    start();
    qe_db_shutdown();
    std::vector<int> steps = zavtest::run_and_kill(
        [&](const std::function<void(int)> &report) {
            qe_db_setbackend(backend);
            if (qe_db_init() != 0) _exit(3);
            struct stat st;
            std::string file = spool_.path() + (backend == BACKEND_TC ? "/qe.hdb" : "/leveldb/qe/LOG");
            if (stat(file.c_str(), &st) != 0) _exit(5);
            zavtest::limit_file_size(backend == BACKEND_TC ? st.st_size : 1);
            int failed = 0;
            int n = 0;
            for (; n < 5000 && failed < 5; ++n) {
                int rc = save(100 + n, &out_);
                if (rc != 0) ++failed;
                report(rc == 0 ? n : -n - 1);
            }
            zavtest::lift_file_size_limit();
            sleep(1);  // a broken LevelDB handle reopens at most once a second
            for (int m = n; m < n + 50; ++m) report(save(100 + m, &out_) == 0 ? m : -m - 1);
            report(1000000);
            _exit(0);  // dies without closing anything
        },
        1000000, 0, 1);
    ASSERT_FALSE(steps.empty());
    ASSERT_EQ(steps.back(), 1000000);
    steps.pop_back();
    std::set<std::string> ok;
    int failed = 0;
    for (int s : steps) {
        if (s >= 0) {
            ok.insert(std::to_string(100 + s));
        } else {
            ++failed;
        }
    }
    EXPECT_EQ(failed, 5);
    EXPECT_EQ(steps.size(), ok.size() + 5);
    for (size_t i = steps.size() - 50; i < steps.size(); ++i) {
        EXPECT_GE(steps[i], 0) << "after lifting";
    }
    start();
    EXPECT_EQ(loaded_ids(), ok);
}

TEST_P(QeDbTest, ReadOnlySpoolRefusesTheStartAndChangesNothing) {
    start();
    qe_free0(saved(31, &out_));
    qe_db_shutdown();
    backend_t backend = GetParam();
    int rc = zavtest::run_in_child([&] {
        if (!zavtest::read_only_as_nobody(spool_.path())) return 20;
        qe_db_setbackend(backend);
        return qe_db_init() != 0 ? 0 : 21;
    });
    zavtest::make_writable(spool_.path());
    EXPECT_EQ(rc, 0);
    start();
    EXPECT_EQ(loaded_ids(), (std::set<std::string>{"31"}));
}

// A child saves entries and removes every third one's predecessor and is
// killed at a random moment, three times on the same spool.  A fresh start
// loads every entry whose save returned and whose removal had not, each
// once, give or take the step the child was in when it died.
TEST_P(QeDbTest, KilledAtRandomMomentsLoadsExactlyWhatWasSaved) {
    backend_t backend = GetParam();
    std::set<std::string> expected;
    for (int round = 0; round < 3; ++round) {
        qe_db_shutdown();
        int64_t base = 1000000LL * (round + 1);
        std::vector<int> steps = zavtest::run_and_kill(
            [&](const std::function<void(int)> &report) {
                qe_db_setbackend(backend);
                if (qe_db_init() != 0 || qe_db_loadall() != 0) _exit(3);
                QE *previous = nullptr;
                for (int n = 0;; ++n) {
                    QE *qe = entry(base + n);
                    if (qe_db_save(out_.c(), qe, nullptr) != 0) _exit(5);
                    report(2 * n);
                    if (n % 3 == 0 && previous != nullptr) {
                        if (qe_db_remove(previous) != 0) _exit(6);
                        report(2 * n + 1);
                    }
                    qe_free0(previous);
                    previous = qe;
                }
            },
            200, 1500, 99u + static_cast<unsigned>(round) * 13 + backend);
        ASSERT_FALSE(steps.empty());
        for (int step : steps) {
            int n = step / 2;
            if (step % 2 == 0) {
                expected.insert(std::to_string(base + n));
            } else {
                expected.erase(std::to_string(base + n - 1));
            }
        }
        int last = steps.back();
        int n = last / 2;
        std::string uncertain = (last % 2 == 0 && n % 3 == 0 && n > 0) ? std::to_string(base + n - 1)
                                                                      : std::to_string(base + n + 1);
        start();
        std::set<std::string> got = loaded_ids();
        if (got.count(uncertain) != 0) {
            expected.insert(uncertain);
        } else {
            expected.erase(uncertain);
        }
        EXPECT_EQ(got, expected) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, QeDbTest, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB),
                         [](const auto &info) {
                             return info.param == BACKEND_TC ? "TokyoCabinet" : "LevelDB";
                         });

// ---- the move from Tokyo Cabinet to LevelDB ------------------------------------

class QeLegacyTest : public QeDbTest {};

TEST_F(QeLegacyTest, OlderFileDrainsEntryByEntry) {
    start(BACKEND_TC);
    QE *e1 = saved(1, &out_);
    QE *e2 = saved(2, &out_);
    start(BACKEND_LEVELDB);
    EXPECT_EQ(loaded_ids(), (std::set<std::string>{"1", "2"}));
    EXPECT_EQ(loaded["1"][0].flags & QE_FLAG_STORED, QE_FLAG_IN_TC);
    EXPECT_EQ(remove_and_free(e1), 0);
    EXPECT_EQ(qe_tc_count(), 1);
    EXPECT_TRUE(qe_file());
    EXPECT_EQ(remove_and_free(e2), 0);
    EXPECT_FALSE(qe_file());
    start(BACKEND_LEVELDB);
    EXPECT_TRUE(loaded.empty());
}

// An entry from the older file is retried: saved again, now to LevelDB.
// A restart must queue it once, not from both places.
TEST_F(QeLegacyTest, RetriedEntryLoadsOnce) {
    start(BACKEND_TC);
    qe_free0(saved(7, &out_));
    start(BACKEND_LEVELDB);
    QE *e = entry(7);
    e->flags |= QE_FLAG_IN_TC;  // as loaded
    qe_option_add(e, ZRP_KEY_SUBJECT, "retried");
    EXPECT_EQ(qe_db_save(out_.c(), e, nullptr), 0);
    EXPECT_EQ(e->flags & QE_FLAG_STORED, QE_FLAG_IN_LEVELDB);
    EXPECT_FALSE(qe_file());
    qe_free0(e);
    start(BACKEND_LEVELDB);
    ASSERT_EQ(loaded_ids(), (std::set<std::string>{"7"}));
    EXPECT_EQ(loaded["7"][0].flags & QE_FLAG_STORED, QE_FLAG_IN_LEVELDB);
}

// Both places hold the entry (the process died between the LevelDB write
// and the delete from the older file): the LevelDB copy is the newer one.
TEST_F(QeLegacyTest, BothCopiesLoadOnceTheNewerOne) {
    QE *older = entry(8);
    qe_option_add(older, ZRP_KEY_SUBJECT, "older");
    vbuf_t v;
    vbuf_init0(&v);
    storage_pack_qe_record(&v, "smpp-out", older);
    put_raw(BACKEND_TC, "8", std::string(vbuf_tostring(&v), vbuf_length(&v)));
    QE *newer = entry(8);
    qe_option_add(newer, ZRP_KEY_SUBJECT, "newer");
    vbuf_init(&v);
    storage_pack_qe_record(&v, "smpp-out", newer);
    put_raw(BACKEND_LEVELDB, "8", std::string(vbuf_tostring(&v), vbuf_length(&v)));
    vbuf_freeptr(&v);
    std::string want = options_of(newer);
    qe_free0(older);
    qe_free0(newer);

    start(BACKEND_LEVELDB);
    ASSERT_EQ(loaded_ids(), (std::set<std::string>{"8"}));
    EXPECT_EQ(loaded["8"][0].record, want);
    EXPECT_FALSE(qe_file());
    start(BACKEND_LEVELDB);
    EXPECT_EQ(loaded_ids(), (std::set<std::string>{"8"}));
}

// One undecodable record in the Tokyo Cabinet file: only it goes.  The
// entries stay stored, orphans included, across two restarts.
TEST_F(QeLegacyTest, UndecodableRecordCostsNothingElse) {
    start(BACKEND_TC);
    qe_free0(saved(41, &out_));
    qe_free0(saved(42, &gone_));
    qe_db_shutdown();
    put_raw(BACKEND_TC, "43", "no zero byte here");
    put_raw(BACKEND_TC, "44", std::string("smpp-out\0\0\0", 11));  // too short
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        start(BACKEND_TC);
        EXPECT_EQ(loaded_ids(), (std::set<std::string>{"41", "42"}));
        EXPECT_EQ(list_size(orphans), restart + 1);
        EXPECT_EQ(qe_tc_count(), 2);
    }
}

TEST_F(QeLegacyTest, TableAndDispatchers) {
    qe_db_setbackend(BACKEND_LEVELDB);
    qe_db_setbackend(BACKEND_MYSQL);  // not a queue store: the table stays
    ASSERT_EQ(qe_db_init(), 0);
    EXPECT_EQ(save(1, &out_), 0);
    EXPECT_FALSE(qe_file());
    EXPECT_EQ(qe_db_queue_internally(), 1);
    EXPECT_EQ(qe_db_next(nullptr), nullptr);
    EXPECT_EQ(qe_db_queuesize(out_.c()), 0);
    EXPECT_EQ(qe_db_queuesize_cc(nullptr, "u"), 0);
    EXPECT_EQ(qe_db_find(nullptr), nullptr);
    EXPECT_EQ(qe_db_extractid(out_.c(), nullptr), nullptr);
    qe_db_clear();
    qe_db_expire();
    qe_db_cleanup();
    start(BACKEND_LEVELDB);
    EXPECT_EQ(loaded_ids(), (std::set<std::string>{"1"}));  // clear deleted nothing

    // An entry with an id keeps it; without the id store none is given.
    QE *qe = entry(5);
    EXPECT_EQ(qe_db_getid(qe), 0);
    EXPECT_STREQ(qe_id_s(qe), "5");
    qe_free0(qe);
    QE *fresh = qe_create_at(0);
    EXPECT_EQ(qe_db_getid(fresh), -1);
    EXPECT_STREQ(qe_id_s(fresh), "");
    qe_free0(fresh);
}

// Eight connector threads save and remove their own entries through
// LevelDB at once; afterwards the store holds exactly the survivors.
class QeDbConcurrency : public QeDbTest {};

TEST_F(QeDbConcurrency, ThreadsSaveAndRemoveAtOnce) {
    start(BACKEND_LEVELDB);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            vbuf_t buffer;  // a connector thread's reusable encoding buffer
            vbuf_init0(&buffer);
            Conn *c = t % 2 ? &out_ : &gone_;
            for (int i = 0; i < kPerThread; ++i) {
                QE *qe = entry(int64_t{t} * 100000 + i);
                EXPECT_EQ(qe_db_save(c->c(), qe, &buffer), 0);
                if (i % 2 == 0) {
                    EXPECT_EQ(qe_db_remove(qe), 0);
                }
                qe_free0(qe);
            }
            vbuf_freeptr(&buffer);
        });
    }
    for (auto &th : threads) th.join();
    start(BACKEND_LEVELDB);
    std::set<std::string> want;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 1; i < kPerThread; i += 2) want.insert(std::to_string(int64_t{t} * 100000 + i));
    }
    EXPECT_EQ(loaded_ids(), want);
}

}  // namespace
