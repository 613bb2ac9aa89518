// The queue-info store against real files: the B+tree variant's key order
// and trim, the LevelDB variant's insertion chain, count and legacy file.
#include "store/qeinfo_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "store/ldb.h"
#include "store/qeinfo_leveldb.h"
#include "store/qeinfo_tc.h"
#include "store/tcdriver.h"
#include "support/tmpdir.h"

namespace {

using zavtest::TmpDir;

// An entry with that id text (letters stand for UUID ids, which the store
// keeps as text).
QE *entry(const std::string &id, time_t start = 1700000000, const char *user = "alice") {
    QE *qe = qe_create_at(start);
    qe_option_add(qe, ZRP_KEY_ID, id.c_str());
    snprintf(qe->id_s, sizeof qe->id_s, "%s", id.c_str());
    qe_option_addtime(qe, ZRP_KEY_STARTSECS, start);
    if (user != nullptr) qe_option_add(qe, ZRP_KEY_USERNAME, user);
    return qe;
}

void update(const std::string &id, zrp_status_t status) {
    QE *qe = entry(id);
    qeinfo_db_update(qe, status);
    qe_free0(qe);
}

// -1 when the id has no record, else its status.
int status_of(const std::string &id) {
    qeinfo_t q;
    qeinfo_init(&q);
    int found = qeinfo_db_find(id.c_str(), &q);
    int status = found == 1 ? static_cast<int>(q.status) : -1;
    qeinfo_destroy(&q);
    return status;
}

class QeinfoTest : public ::testing::Test {
protected:
    void SetUp() override { ldb_set_spooldir(spool_.path().c_str()); }
    void TearDown() override {
        qeinfo_db_shutdown();
        qeinfo_db_setbackend(BACKEND_TC);
        ldb_set_spooldir(nullptr);
    }

    void open(backend_t backend) {
        qeinfo_db_setbackend(backend);
        ASSERT_EQ(qeinfo_db_init(), 0);
    }
    void reopen(backend_t backend) {
        qeinfo_db_shutdown();
        open(backend);
    }

    // Every key and value of the LevelDB database (the store must be shut
    // down).
    std::map<std::string, std::string> ldb_contents() {
        std::map<std::string, std::string> out;
        leveldb_t *db = ldb_open("qeinfo");
        EXPECT_NE(db, nullptr);
        ldb_foreach(
            db,
            [](const char *k, int kl, const char *v, int vl, time_t, void *arg) {
                (*static_cast<std::map<std::string, std::string> *>(arg))[std::string(k, kl)] =
                    std::string(v, vl);
                return 0;
            },
            &out);
        ldb_close(db);
        return out;
    }

    bool legacy_exists() const { return access((spool_.path() + "/qeinfo.bdb").c_str(), F_OK) == 0; }

    TmpDir spool_;
};

TEST_F(QeinfoTest, RecordsCarryStatusStartAndUserInBothVariants) {
    for (backend_t backend : {BACKEND_TC, BACKEND_LEVELDB}) {
        SCOPED_TRACE(backend);
        TmpDir own;  // the other variant's file would be read as legacy
        ldb_set_spooldir(own.path().c_str());
        open(backend);
        EXPECT_EQ(status_of("42"), -1);
        QE *qe = entry("42", 1700000100, "bob");
        qeinfo_db_update(qe, ZRP_STATUS_QUEUED);
        qe_free0(qe);
        qeinfo_db_set_status("42", ZRP_STATUS_DELIVERED);
        qeinfo_db_set_status("43", ZRP_STATUS_DELIVERED);  // no record: nothing
        qeinfo_t q;
        qeinfo_init(&q);
        ASSERT_EQ(qeinfo_db_find("42", &q), 1);
        EXPECT_EQ(q.status, ZRP_STATUS_DELIVERED);
        EXPECT_EQ(q.startsecs, 1700000100);
        EXPECT_STREQ(vbuf_tostring(&q.username), "bob");
        qeinfo_destroy(&q);
        EXPECT_EQ(status_of("43"), -1);
        // The start time of a record is kept by later updates.
        QE *later = entry("42", 1700009999, "bob");
        qeinfo_db_update(later, ZRP_STATUS_FAILED);
        qe_free0(later);
        qeinfo_init(&q);
        ASSERT_EQ(qeinfo_db_find("42", &q), 1);
        EXPECT_EQ(q.startsecs, 1700000100);
        qeinfo_destroy(&q);
        qeinfo_db_clear();  // no backend implements it
        EXPECT_EQ(status_of("42"), ZRP_STATUS_FAILED);
        reopen(backend);
        EXPECT_EQ(status_of("42"), ZRP_STATUS_FAILED);
        qeinfo_db_shutdown();
    }
}

TEST_F(QeinfoTest, TreeOrdersByLengthThenBytesAndTrimsOncePerSecond) {
    open(BACKEND_TC);
    for (const char *id : {"100", "9", "10"}) update(id, ZRP_STATUS_QUEUED);
    qeinfo_db_trim(2, 1000);
    EXPECT_EQ(status_of("9"), -1);
    EXPECT_NE(status_of("10"), -1);
    EXPECT_NE(status_of("100"), -1);
    // Same second: nothing, however many records there are.
    update("101", ZRP_STATUS_QUEUED);
    qeinfo_db_trim(1, 1000);
    EXPECT_NE(status_of("10"), -1);
    qeinfo_db_trim(1, 1001);
    EXPECT_EQ(status_of("10"), -1);
    EXPECT_EQ(status_of("100"), -1);
    EXPECT_NE(status_of("101"), -1);
    // A maximum above the count removes nothing.
    qeinfo_db_trim(4000000000u, 1002);
    EXPECT_NE(status_of("101"), -1);
}

TEST_F(QeinfoTest, ChainKeysAndTrimOfTheLevelDBVariant) {
    open(BACKEND_LEVELDB);
    for (const char *id : {"A", "B", "C"}) update(id, ZRP_STATUS_QUEUED);
    // Updating an id that has a record neither extends the chain nor counts.
    update("B", ZRP_STATUS_DELIVERED);
    EXPECT_EQ(qeinfo_leveldb_count(), 3);
    qeinfo_db_shutdown();
    auto kv = ldb_contents();
    EXPECT_EQ(kv["first"], "A");
    EXPECT_EQ(kv["next-A"], "B");
    EXPECT_EQ(kv["next-B"], "C");
    EXPECT_EQ(kv["last"], "C");
    EXPECT_EQ(kv.count("next-C"), 0u);
    EXPECT_EQ(kv.size(), 7u);

    open(BACKEND_LEVELDB);
    EXPECT_EQ(qeinfo_leveldb_count(), 3);
    qeinfo_db_trim(1, 500);
    qeinfo_db_trim(0, 500);  // the same second: nothing
    EXPECT_EQ(qeinfo_leveldb_count(), 1);
    qeinfo_db_shutdown();
    kv = ldb_contents();
    EXPECT_EQ(kv.count("A"), 0u);
    EXPECT_EQ(kv.count("B"), 0u);
    EXPECT_EQ(kv.count("next-A"), 0u);
    EXPECT_EQ(kv.count("next-B"), 0u);
    EXPECT_EQ(kv["first"], "C");
    EXPECT_EQ(kv["last"], "C");
    EXPECT_EQ(kv.count("C"), 1u);

    // The count after a restart is the number of status records.
    open(BACKEND_LEVELDB);
    EXPECT_EQ(qeinfo_leveldb_count(), 1);
    update("D", ZRP_STATUS_QUEUED);
    qeinfo_db_shutdown();
    kv = ldb_contents();
    EXPECT_EQ(kv["next-C"], "D");
    EXPECT_EQ(kv["last"], "D");
}

// A message's record is changed by the thread that applies the centre's
// answer ("relayed", with the message) and by the one that applies its
// receipt (the final state, by id), in whichever order they come: a
// relayed, orphaned or unknown state never replaces a final one or "in
// process", as the SQL route log keeps it.  The other changes apply as
// they come.
TEST_F(QeinfoTest, ALaterRelayedStateDoesNotUndoTheFinalStateOfAReceipt) {
    const struct {
        zrp_status_t stored, next, kept;
    } cases[] = {
        {ZRP_STATUS_DELIVERED, ZRP_STATUS_RELAYED, ZRP_STATUS_DELIVERED},
        {ZRP_STATUS_FAILED, ZRP_STATUS_RELAYED, ZRP_STATUS_FAILED},
        {ZRP_STATUS_EXPIRED, ZRP_STATUS_ORPHANED, ZRP_STATUS_EXPIRED},
        {ZRP_STATUS_CANCELED, ZRP_STATUS_UNKNOWN, ZRP_STATUS_CANCELED},
        {ZRP_STATUS_INPROCESS, ZRP_STATUS_RELAYED, ZRP_STATUS_INPROCESS},
        {ZRP_STATUS_QUEUED, ZRP_STATUS_RELAYED, ZRP_STATUS_RELAYED},
        {ZRP_STATUS_RELAYED, ZRP_STATUS_DELIVERED, ZRP_STATUS_DELIVERED},
        {ZRP_STATUS_DELIVERED, ZRP_STATUS_FAILED, ZRP_STATUS_FAILED},
        {ZRP_STATUS_ORPHANED, ZRP_STATUS_UNKNOWN, ZRP_STATUS_UNKNOWN},
    };
    for (backend_t backend : {BACKEND_TC, BACKEND_LEVELDB}) {
        TmpDir own;
        ldb_set_spooldir(own.path().c_str());
        open(backend);
        int n = 0;
        for (const auto &c : cases) {
            SCOPED_TRACE(::testing::Message() << "backend " << backend << ": " << c.stored << " then " << c.next);
            // The receipt's state by id, then the answer's with the message.
            const std::string id = std::to_string(100 + n++);
            update(id, ZRP_STATUS_QUEUED);
            qeinfo_db_set_status(id.c_str(), c.stored);
            update(id, c.next);
            EXPECT_EQ(status_of(id), c.kept);
            // The same by id alone.
            const std::string other = std::to_string(100 + n++);
            update(other, c.stored);
            qeinfo_db_set_status(other.c_str(), c.next);
            EXPECT_EQ(status_of(other), c.kept);
        }
        // A new record takes whatever state it is given.
        update("999", ZRP_STATUS_RELAYED);
        EXPECT_EQ(status_of("999"), ZRP_STATUS_RELAYED);
        qeinfo_db_shutdown();
    }
}

// Status changes are applied by the store's own thread, in the order they
// were asked for; a read sees every change asked for before it, and a
// shutdown writes what is still waiting.
TEST_F(QeinfoTest, ChangesApplyInOrderAndReadsAndShutdownSeeThemAll) {
    open(BACKEND_LEVELDB);
    const zrp_status_t cycle[] = {ZRP_STATUS_QUEUED, ZRP_STATUS_RELAYED, ZRP_STATUS_DELIVERED, ZRP_STATUS_FAILED};
    constexpr int kIds = 300;
    for (int round = 0; round < 4; round++) {
        for (int i = 0; i < kIds; i++) {
            const std::string id = std::string("o").append(std::to_string(i));
            if (round == 0) {
                update(id, cycle[0]);
            } else {
                qeinfo_db_set_status(id.c_str(), cycle[round]);
            }
        }
    }
    // The first and the last of a record's changes: the last one holds.
    EXPECT_EQ(status_of("o0"), ZRP_STATUS_FAILED);
    EXPECT_EQ(status_of("o299"), ZRP_STATUS_FAILED);
    EXPECT_EQ(qeinfo_leveldb_count(), kIds);
    // A status alone for an id without a record makes none.
    qeinfo_db_set_status("none", ZRP_STATUS_DELIVERED);
    EXPECT_EQ(status_of("none"), -1);

    for (int i = 0; i < kIds; i++) update(std::string("s").append(std::to_string(i)), ZRP_STATUS_QUEUED);
    qeinfo_db_shutdown();
    auto kv = ldb_contents();
    EXPECT_EQ(kv["last"], "s299");
    for (int i = 0; i < kIds; i++) EXPECT_EQ(kv.count(std::string("s").append(std::to_string(i))), 1u) << i;
    open(BACKEND_LEVELDB);
    EXPECT_EQ(qeinfo_leveldb_count(), 2 * kIds);
    EXPECT_EQ(status_of("o17"), ZRP_STATUS_FAILED);
    EXPECT_EQ(status_of("s17"), ZRP_STATUS_QUEUED);
}

// Ids are decimal and mostly newer than every record, and a change of such
// an id reads nothing.  Records of an earlier open, and newer ids of this
// one, must still be found, or they would join the chain a second time.
TEST_F(QeinfoTest, RecordsAreFoundWhateverTheOrderOfTheirIds) {
    open(BACKEND_LEVELDB);
    update("900", ZRP_STATUS_QUEUED);
    update("12", ZRP_STATUS_QUEUED);
    reopen(BACKEND_LEVELDB);
    qeinfo_db_set_status("900", ZRP_STATUS_DELIVERED);
    EXPECT_EQ(status_of("900"), ZRP_STATUS_DELIVERED);
    update("900", ZRP_STATUS_FAILED);
    update("901", ZRP_STATUS_QUEUED);
    qeinfo_db_set_status("901", ZRP_STATUS_RELAYED);
    update("901", ZRP_STATUS_DELIVERED);
    update("13", ZRP_STATUS_QUEUED);  // new, below the highest
    qeinfo_db_set_status("5000", ZRP_STATUS_DELIVERED);  // no record: nothing
    EXPECT_EQ(qeinfo_leveldb_count(), 4);
    EXPECT_EQ(status_of("900"), ZRP_STATUS_FAILED);
    EXPECT_EQ(status_of("901"), ZRP_STATUS_DELIVERED);
    EXPECT_EQ(status_of("5000"), -1);
    qeinfo_db_shutdown();
    // Each record is chained once, in the order it first came.
    auto kv = ldb_contents();
    EXPECT_EQ(kv.size(), 4u + 4u + 1u);  // records, "first" and links, "last"
    EXPECT_EQ(kv["first"], "900");
    EXPECT_EQ(kv["next-900"], "12");
    EXPECT_EQ(kv["next-12"], "901");
    EXPECT_EQ(kv["next-901"], "13");
    EXPECT_EQ(kv["last"], "13");
}

TEST_F(QeinfoTest, LegacyTreeIsReadCopiedAndDrained) {
    // An earlier installation's B+tree with three records.
    open(BACKEND_TC);
    for (const char *id : {"7", "8", "9"}) update(id, ZRP_STATUS_QUEUED);
    qeinfo_db_shutdown();

    open(BACKEND_LEVELDB);
    EXPECT_TRUE(legacy_exists());
    EXPECT_EQ(status_of("7"), ZRP_STATUS_QUEUED);  // found in the legacy file
    // A status on its own copies the record outside the chain and the count;
    // an update makes it join both.
    qeinfo_db_set_status("7", ZRP_STATUS_DELIVERED);
    EXPECT_EQ(qeinfo_leveldb_count(), 0);
    update("8", ZRP_STATUS_FAILED);
    EXPECT_EQ(qeinfo_leveldb_count(), 1);
    EXPECT_EQ(status_of("7"), ZRP_STATUS_DELIVERED);
    EXPECT_EQ(status_of("8"), ZRP_STATUS_FAILED);
    qeinfo_db_shutdown();
    auto kv = ldb_contents();
    EXPECT_EQ(kv["first"], "8");
    EXPECT_EQ(kv.count("7"), 1u);

    // Trims drain the legacy file down to what the maximum leaves, then the
    // file goes.
    open(BACKEND_LEVELDB);
    EXPECT_EQ(qeinfo_leveldb_count(), 2);  // both status records count now
    qeinfo_db_trim(3, 100);
    EXPECT_TRUE(legacy_exists());
    EXPECT_EQ(status_of("9"), ZRP_STATUS_QUEUED);
    qeinfo_db_trim(2, 101);
    EXPECT_FALSE(legacy_exists());
    EXPECT_EQ(status_of("9"), -1);
}

// A trim that walks past the newest chained record empties the chain (the
// count also holds records outside it).  The next record must start the
// chain again, or no later trim would ever reach anything.
TEST_F(QeinfoTest, EmptiedChainStartsAgain) {
    open(BACKEND_TC);
    update("L1", ZRP_STATUS_QUEUED);
    qeinfo_db_shutdown();
    open(BACKEND_LEVELDB);
    qeinfo_db_set_status("L1", ZRP_STATUS_DELIVERED);  // copied, not chained
    update("A", ZRP_STATUS_QUEUED);
    qeinfo_db_shutdown();
    open(BACKEND_LEVELDB);
    EXPECT_EQ(qeinfo_leveldb_count(), 2);
    qeinfo_db_trim(0, 10);
    EXPECT_EQ(status_of("A"), -1);
    for (const char *id : {"B", "C", "D"}) update(id, ZRP_STATUS_QUEUED);
    // Four counted records (L1 among them): two go, oldest first.
    qeinfo_db_trim(2, 11);
    EXPECT_EQ(status_of("B"), -1);
    EXPECT_EQ(status_of("C"), -1);
    EXPECT_EQ(status_of("D"), ZRP_STATUS_QUEUED);
    qeinfo_db_shutdown();
    auto kv = ldb_contents();
    EXPECT_EQ(kv["first"], "D");
    EXPECT_EQ(kv["last"], "D");
}

TEST_F(QeinfoTest, ChainSurvivesManyRecordsAndTrimsKeepTheNewest) {
    open(BACKEND_LEVELDB);
    for (int i = 1; i <= 500; ++i) update(std::to_string(i), ZRP_STATUS_QUEUED);
    qeinfo_db_trim(100, 1);
    EXPECT_EQ(qeinfo_leveldb_count(), 100);
    EXPECT_EQ(status_of("400"), -1);
    EXPECT_EQ(status_of("401"), ZRP_STATUS_QUEUED);
    reopen(BACKEND_LEVELDB);
    EXPECT_EQ(qeinfo_leveldb_count(), 100);
    for (int i = 501; i <= 550; ++i) update(std::to_string(i), ZRP_STATUS_QUEUED);
    qeinfo_db_trim(100, 2);
    EXPECT_EQ(status_of("450"), -1);
    EXPECT_EQ(status_of("451"), ZRP_STATUS_QUEUED);
    EXPECT_EQ(status_of("550"), ZRP_STATUS_QUEUED);
}

// A trim that removes more than it cuts off under one hold of its locks
// goes on stretch by stretch (the caller cuts the first, the store's
// trimmer the rest), and leaves the chain exact.
TEST_F(QeinfoTest, TrimOfManyStretchesKeepsTheChainExact) {
    open(BACKEND_LEVELDB);
    for (int i = 1; i <= 2600; ++i) update(std::to_string(i), ZRP_STATUS_QUEUED);
    qeinfo_db_trim(10, 1);
    EXPECT_LE(qeinfo_leveldb_count(), 2600 - 1024);
    for (int i = 0; i < 500 && qeinfo_leveldb_count() > 10; i++) usleep(10 * 1000);
    EXPECT_EQ(qeinfo_leveldb_count(), 10);
    EXPECT_EQ(status_of("2590"), -1);
    EXPECT_EQ(status_of("2591"), ZRP_STATUS_QUEUED);
    qeinfo_db_shutdown();
    const auto kv = ldb_contents();
    EXPECT_EQ(kv.at("first"), "2591");
    EXPECT_EQ(kv.at("last"), "2600");
    // 10 records, 9 links, "first" and "last".
    EXPECT_EQ(kv.size(), 21u);
}

// A trim takes its place among the changes asked for: it counts those
// asked before it and cuts none asked after it.  A large excess is cut
// slice by slice, as more changes come, and the chain ends exact.
TEST_F(QeinfoTest, TrimsComeInOrderWithTheChangesAndCutInSlices) {
    open(BACKEND_LEVELDB);
    for (int i = 1; i <= 50; ++i) update(std::to_string(i), ZRP_STATUS_QUEUED);
    qeinfo_db_trim(10, 1);
    for (int i = 51; i <= 60; ++i) update(std::to_string(i), ZRP_STATUS_QUEUED);
    EXPECT_EQ(qeinfo_leveldb_count(), 20);
    EXPECT_EQ(status_of("40"), -1);
    EXPECT_EQ(status_of("41"), ZRP_STATUS_QUEUED);

    for (int i = 61; i <= 12000; ++i) update(std::to_string(i), ZRP_STATUS_QUEUED);
    qeinfo_db_trim(100, 2);
    for (int i = 12001; i <= 12300; ++i) {
        update(std::to_string(i), ZRP_STATUS_QUEUED);
        qeinfo_db_set_status(std::to_string(i - 50).c_str(), ZRP_STATUS_DELIVERED);
    }
    for (int i = 0; i < 500 && qeinfo_leveldb_count() > 400; i++) usleep(10 * 1000);
    // Whether the last slices came before or after some of the 300 later
    // records, what is left is the newest.
    const int count = qeinfo_leveldb_count();
    EXPECT_GE(count, 100);
    EXPECT_LE(count, 400);
    EXPECT_EQ(status_of("11900"), -1);
    EXPECT_EQ(status_of(std::to_string(12300 - count)), -1);
    EXPECT_NE(status_of(std::to_string(12301 - count)), -1) << count;
    EXPECT_EQ(status_of("12250"), ZRP_STATUS_DELIVERED);
    qeinfo_db_shutdown();
    const auto kv = ldb_contents();
    EXPECT_EQ(kv.at("first"), std::to_string(12301 - count));
    EXPECT_EQ(kv.at("last"), "12300");
    EXPECT_EQ(kv.size(), static_cast<size_t>(2 * count + 1));  // records, links, "first" and "last"
}

// A chain written before the open is walked from its head; once a trim
// reaches the records chained since the open (here in the middle of a
// stretch), the rest are cut without reading, and the chain stays exact.
TEST_F(QeinfoTest, TrimsWalkAnEarlierChainThenCutThisRunsRecords) {
    open(BACKEND_LEVELDB);
    for (int i = 1; i <= 30; ++i) update(std::to_string(i), ZRP_STATUS_QUEUED);
    reopen(BACKEND_LEVELDB);
    for (int i = 31; i <= 60; ++i) update(std::to_string(i), ZRP_STATUS_QUEUED);
    const struct {
        unsigned int maximum;
        int gone, kept;  // the newest id cut and the oldest kept
    } trims[] = {{40, 20, 21}, {25, 35, 36}, {10, 50, 51}, {10, 50, 51}};
    time_t now = 1;
    for (const auto &t : trims) {
        qeinfo_db_trim(t.maximum, now++);
        EXPECT_EQ(qeinfo_leveldb_count(), static_cast<int>(t.maximum));
        EXPECT_EQ(status_of(std::to_string(t.gone)), -1) << t.maximum;
        EXPECT_EQ(status_of(std::to_string(t.kept)), ZRP_STATUS_QUEUED) << t.maximum;
    }
    qeinfo_db_shutdown();
    auto kv = ldb_contents();
    EXPECT_EQ(kv["first"], "51");
    EXPECT_EQ(kv["last"], "60");
    EXPECT_EQ(kv.size(), 21u);  // 10 records, 9 links, "first" and "last"

    // Emptied from this run's records, the chain starts again.
    open(BACKEND_LEVELDB);
    update("61", ZRP_STATUS_QUEUED);
    qeinfo_db_trim(0, now++);
    EXPECT_EQ(qeinfo_leveldb_count(), 0);
    update("62", ZRP_STATUS_QUEUED);
    update("63", ZRP_STATUS_QUEUED);
    qeinfo_db_trim(1, now++);
    EXPECT_EQ(status_of("62"), -1);
    EXPECT_EQ(status_of("63"), ZRP_STATUS_QUEUED);
    qeinfo_db_shutdown();
    kv = ldb_contents();
    EXPECT_EQ(kv["first"], "63");
    EXPECT_EQ(kv["last"], "63");
    EXPECT_EQ(kv.size(), 3u);
}

TEST_F(QeinfoTest, UnknownBackendLeavesTheTable) {
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    qeinfo_db_setbackend(BACKEND_SERVICE);
    ASSERT_EQ(qeinfo_db_init(), 0);
    update("1", ZRP_STATUS_QUEUED);
    qeinfo_db_shutdown();
    EXPECT_EQ(ldb_contents().count("1"), 1u);
    EXPECT_FALSE(legacy_exists());
}

}  // namespace

namespace {

// Route-log calls from many connector threads: new records, status
// updates and trims at once.  The chain and the count must stay exact.
class QeinfoConcurrency : public QeinfoTest {};

TEST_F(QeinfoConcurrency, UpdatesStatusesAndTrimsAtOnce) {
    open(BACKEND_LEVELDB);
    constexpr int kThreads = 6;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::string id = std::to_string(t * 100000 + i);
                update(id, ZRP_STATUS_QUEUED);
                qeinfo_db_set_status(id.c_str(), ZRP_STATUS_DELIVERED);
                qeinfo_db_trim(50, 1000 + t * kPerThread + i);
                status_of(id);
            }
        });
    }
    for (auto &th : threads) th.join();
    qeinfo_db_trim(50, 1000000);
    EXPECT_EQ(qeinfo_leveldb_count(), 50);
    reopen(BACKEND_LEVELDB);
    EXPECT_EQ(qeinfo_leveldb_count(), 50);
    // Walk the chain: exactly the 50 records, in insertion order.
    qeinfo_db_shutdown();
    const auto kv = ldb_contents();
    auto value = [&kv](const std::string &key) {
        auto it = kv.find(key);
        return it != kv.end() ? it->second : std::string();
    };
    int chained = 0;
    for (std::string id = value("first"); !id.empty(); id = value("next-" + id)) {
        ++chained;
        EXPECT_EQ(kv.count(id), 1u) << id;
        ASSERT_LE(chained, 50);
    }
    EXPECT_EQ(chained, 50);
    // Nothing outside the chain: 50 records, 49 links, "first" and "last".
    EXPECT_EQ(kv.size(), 101u);
}

// Trims that empty the chain while other threads add records to it: a
// trim walks the chain's head without holding the adders off, so it must
// not cut at an end that a new record has since extended.  Afterwards a
// last trim empties it completely: nothing is left outside the chain.
TEST_F(QeinfoConcurrency, TrimsThatEmptyTheChainWhileRecordsJoinIt) {
    open(BACKEND_LEVELDB);
    constexpr int kRounds = 3, kThreads = 4, kEach = 400;
    time_t now = 1;
    for (int round = 0; round < kRounds; round++) {
        std::atomic<int> adders{kThreads};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([round, t, &adders] {
                for (int i = 0; i < kEach; i++)
                    update(std::to_string(round) + "-" + std::to_string(t) + "-" + std::to_string(i), ZRP_STATUS_QUEUED);
                adders--;
            });
        }
        while (adders.load() > 0) qeinfo_db_trim(0, now++);
        for (auto &th : threads) th.join();
    }
    // Until the trimmer is done with what it was handed.
    for (int i = 0; i < 500 && qeinfo_leveldb_count() > 0; i++) {
        qeinfo_db_trim(0, now++);
        usleep(10 * 1000);
    }
    EXPECT_EQ(qeinfo_leveldb_count(), 0);
    reopen(BACKEND_LEVELDB);
    EXPECT_EQ(qeinfo_leveldb_count(), 0);
    qeinfo_db_shutdown();
    EXPECT_TRUE(ldb_contents().empty());
}

}  // namespace
