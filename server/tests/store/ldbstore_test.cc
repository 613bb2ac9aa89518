// The store's LevelDB handle against a real database: after writes fail on
// a full disk (a file-size limit in a child process), later acknowledged
// writes must survive the process's death, and failed ones must not appear.
#include "store/ldbstore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/tmpdir.h"

namespace {

using zavtest::TmpDir;

std::string key_of(int i) { return std::string("k").append(std::to_string(i)); }

class LdbstoreTest : public ::testing::Test {
protected:
    void SetUp() override { ldb_set_spooldir(spool_.path().c_str()); }
    void TearDown() override { ldb_set_spooldir(nullptr); }

    static int put(ldbstore_t *s, int i, int size = 300) {
        std::string k = key_of(i);
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_memset(&v, 'a' + i % 26, size);
        int rc = ldbstore_put(s, k.data(), static_cast<int>(k.size()), &v);
        vbuf_freeptr(&v);
        return rc;
    }

    static bool present(ldbstore_t *s, int i) {
        std::string k = key_of(i);
        vbuf_t v;
        vbuf_init0(&v);
        EXPECT_EQ(ldbstore_read(s, k.data(), static_cast<int>(k.size()), &v), 0);
        bool found = vbuf_length(&v) > 0;
        vbuf_freeptr(&v);
        return found;
    }

    // Runs steps 0..steps-1 in a child process, which dies without closing
    // the store; writes of steps full_from..full_until-1 run into a
    // file-size limit, lifted before step full_until (with time for a
    // reopen).  Each step's result as the child reported it (1 done).
    static std::vector<char> steps_in_child(const char *name, int steps, int full_from, int full_until,
                                            const std::function<bool(ldbstore_t *, int)> &step) {
        int fds[2];
        if (pipe(fds) != 0) return {};
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            ldbstore_t *s = ldbstore_open(name);
            if (s == nullptr) _exit(3);
            signal(SIGXFSZ, SIG_IGN);
            for (int i = 0; i < steps; ++i) {
                if (i == full_from) {
                    struct rlimit rl = {60000, RLIM_INFINITY};
                    setrlimit(RLIMIT_FSIZE, &rl);
                }
                if (i == full_until) {
                    struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
                    setrlimit(RLIMIT_FSIZE, &rl);
                    // Reopens are tried at most once a second.
                    usleep(1100 * 1000);
                }
                char ok = step(s, i) ? 1 : 0;
                if (write(fds[1], &ok, 1) != 1) _exit(4);
            }
            _exit(0);
        }
        close(fds[1]);
        std::vector<char> ok;
        char c;
        while (read(fds[0], &c, 1) == 1) ok.push_back(c);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return ok;
    }

    TmpDir spool_;
};

TEST_F(LdbstoreTest, ReadWriteDeleteAndBatch) {
    ldbstore_t *s = ldbstore_open("plain");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(put(s, 1), 0);
    EXPECT_TRUE(present(s, 1));
    EXPECT_EQ(ldbstore_put(s, "k1", -1, nullptr), 0);
    EXPECT_FALSE(present(s, 1));

    leveldb_writebatch_t *b = leveldb_writebatch_create();
    leveldb_writebatch_put(b, "k2", 2, "x", 1);
    leveldb_writebatch_put(b, "k3", 2, "y", 1);
    EXPECT_EQ(ldbstore_write(s, b), 0);
    leveldb_writebatch_destroy(b);
    EXPECT_TRUE(present(s, 2));
    EXPECT_TRUE(present(s, 3));
    EXPECT_EQ(ldbstore_foreach(s, nullptr, nullptr), 2);
    EXPECT_EQ(ldbstore_broken(s), 0);
    ldbstore_close(s);

    // A null handle reads as empty and refuses writes.
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "stale");
    EXPECT_EQ(ldbstore_read(nullptr, "k", 1, &v), 0);
    EXPECT_EQ(vbuf_length(&v), 0);
    EXPECT_EQ(ldbstore_put(nullptr, "k", 1, &v), -1);
    vbuf_freeptr(&v);
}

// Writes that do not wait are read back at once, written by the store's
// thread (or with the next write that waits, in their order), and all of
// them are in the database once it is closed.  A store that keeps no
// overlay of its unwritten changes (one that only walks its database) reads
// them after waiting for them.
TEST_F(LdbstoreTest, WritesThatDoNotWaitAreSeenAtOnceAndKept) {
    for (auto *open : {ldbstore_open, ldbstore_open_walked}) {
        SCOPED_TRACE(open == ldbstore_open ? "overlay" : "walked");
        const std::string name = open == ldbstore_open ? "later" : "later-walked";
        ldbstore_t *s = open(name.c_str());
        ASSERT_NE(s, nullptr);
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append(&v, "first");
        EXPECT_EQ(ldbstore_put_later(s, "a", -1, &v), 0);
        vbuf_t got;
        vbuf_init0(&got);
        EXPECT_EQ(ldbstore_read(s, "a", -1, &got), 0);
        EXPECT_STREQ(vbuf_tostring(&got), "first");
        // A later change of the key wins, also over one that waits before it.
        vbuf_init(&v);
        vbuf_append(&v, "second");
        EXPECT_EQ(ldbstore_put_later(s, "a", -1, &v), 0);
        EXPECT_EQ(ldbstore_put_later(s, "b", -1, &v), 0);
        EXPECT_EQ(ldbstore_put_later(s, "b", -1, nullptr), 0);
        EXPECT_EQ(ldbstore_read(s, "a", -1, &got), 0);
        EXPECT_STREQ(vbuf_tostring(&got), "second");
        EXPECT_EQ(ldbstore_read(s, "b", -1, &got), 0);
        EXPECT_EQ(vbuf_length(&got), 0);
        leveldb_writebatch_t *b = leveldb_writebatch_create();
        leveldb_writebatch_put(b, "c", 1, "z", 1);
        EXPECT_EQ(ldbstore_write_later(s, b), 0);
        leveldb_writebatch_destroy(b);
        EXPECT_EQ(ldbstore_foreach(s, nullptr, nullptr), 2);  // a and c, written first
        EXPECT_EQ(put(s, 7), 0);
        ldbstore_close(s);
        s = open(name.c_str());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(ldbstore_read(s, "a", -1, &got), 0);
        EXPECT_STREQ(vbuf_tostring(&got), "second");
        EXPECT_TRUE(present(s, 7));
        EXPECT_EQ(ldbstore_foreach(s, nullptr, nullptr), 3);
        ldbstore_close(s);
        vbuf_freeptr(&got);
        vbuf_freeptr(&v);
    }
}

// Changes of one key queued together, with values that shrink, grow past
// what the key's waiting entry holds, and delete it, among enough other keys
// to make the waiting entries move: reads see the last of each, and the
// database keeps exactly that, in the order made.
TEST_F(LdbstoreTest, ChangesOfOneKeyQueuedTogetherKeepTheLast) {
    ldbstore_t *s = ldbstore_open("rekey");
    ASSERT_NE(s, nullptr);
    const std::string longkey(40, 'K');
    const std::string big(1000, 'b'), bigger(5000, 'B');
    struct Case {
        std::string key;
        std::vector<const std::string *> values;  // null: a deletion
        const std::string *last;                  // null: absent
    };
    const std::string small = "s", none;
    const std::vector<Case> cases = {
        {"k", {&small, &big, &small}, &small},
        {"g", {&small, &big, &bigger}, &bigger},
        {longkey, {&big, &small, &bigger}, &bigger},
        {longkey + "d", {&big, nullptr}, nullptr},
        {"d", {&small, nullptr, &big}, &big},
        {"e", {&none}, nullptr},  // a value of no bytes deletes
    };
    leveldb_writebatch_t *b = leveldb_writebatch_create();
    for (size_t round = 0; round < 3; ++round) {
        for (const Case &c : cases) {
            if (round >= c.values.size()) continue;
            if (c.values[round] == nullptr)
                leveldb_writebatch_delete(b, c.key.data(), c.key.size());
            else
                leveldb_writebatch_put(b, c.key.data(), c.key.size(), c.values[round]->data(),
                                       c.values[round]->size());
        }
        for (int i = 0; i < 100; ++i) {
            std::string k = key_of(static_cast<int>(round) * 100 + i) + longkey;
            leveldb_writebatch_put(b, k.data(), k.size(), "v", 1);
        }
    }
    EXPECT_EQ(ldbstore_write_later(s, b), 0);
    leveldb_writebatch_destroy(b);
    vbuf_t got;
    vbuf_init0(&got);
    for (int pass = 0; pass < 2; ++pass) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.key.substr(0, 8) + " pass " + std::to_string(pass));
            EXPECT_EQ(ldbstore_read(s, c.key.data(), static_cast<int>(c.key.size()), &got), 0);
            EXPECT_EQ(std::string(vbuf_tostring(&got), vbuf_length(&got)), c.last != nullptr ? *c.last : "");
        }
        EXPECT_EQ(ldbstore_foreach(s, nullptr, nullptr), 304);
        ldbstore_close(s);
        s = ldbstore_open("rekey");
        ASSERT_NE(s, nullptr);
    }
    ldbstore_close(s);
    vbuf_freeptr(&got);
}

// Changes made after others were written take over those changes' waiting
// entries: keys and values shorter and longer than the ones before, a key
// changed again and one deleted, read while they wait and after a reopen.
TEST_F(LdbstoreTest, ChangesAfterAWrittenRoundReadTheirOwnBytes) {
    ldbstore_t *s = ldbstore_open("reuse");
    ASSERT_NE(s, nullptr);
    auto later = [&s](const std::string &k, const std::string *value) {
        vbuf_t v;
        vbuf_init0(&v);
        if (value != nullptr) vbuf_append2(&v, value->data(), static_cast<int>(value->size()));
        EXPECT_EQ(ldbstore_put_later(s, k.data(), static_cast<int>(k.size()), &v), 0);
        vbuf_freeptr(&v);
    };
    auto read = [&s](const std::string &k) {
        vbuf_t v;
        vbuf_init0(&v);
        EXPECT_EQ(ldbstore_read(s, k.data(), static_cast<int>(k.size()), &v), 0);
        std::string got(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v)));
        vbuf_freeptr(&v);
        return got;
    };
    const std::string longkey(60, 'L'), longvalue(700, 'x'), shortvalue = "y";
    std::vector<std::pair<std::string, std::string>> first, second;
    for (int i = 0; i < 50; ++i) first.emplace_back(longkey + key_of(i), longvalue + key_of(i));
    for (int i = 0; i < 50; ++i)
        second.emplace_back(i % 2 == 0 ? key_of(i) : longkey + key_of(100 + i),
                            i % 3 == 0 ? shortvalue : longvalue + longvalue);
    for (const auto &[k, v] : first) later(k, &v);
    ldbstore_flush(s);
    for (const auto &[k, v] : second) later(k, &v);
    const std::string changed = "changed";
    later(first[0].first, &changed);
    later(first[1].first, nullptr);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "waiting" : "reopened");
        for (const auto &[k, v] : second) EXPECT_EQ(read(k), v) << k;
        EXPECT_EQ(read(first[0].first), changed);
        EXPECT_EQ(read(first[1].first), "");
        EXPECT_EQ(read(first[2].first), first[2].second);
        ldbstore_close(s);
        s = ldbstore_open("reuse");
        ASSERT_NE(s, nullptr);
    }
    EXPECT_EQ(ldbstore_foreach(s, nullptr, nullptr), 99);
    ldbstore_close(s);
}

// Many threads write at once, some waiting and some not, in batches of
// whatever is queued: every one of them is in the database after the
// close.
class LdbstoreConcurrency : public LdbstoreTest {};

TEST_F(LdbstoreConcurrency, EveryWriteOfManyThreadsIsKept) {
    ldbstore_t *s = ldbstore_open("many");
    ASSERT_NE(s, nullptr);
    constexpr int kThreads = 6, kEach = 300;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                const int n = t * kEach + i;
                std::string k = key_of(n);
                vbuf_t v;
                vbuf_init0(&v);
                vbuf_memset(&v, 'a' + n % 26, 40);
                if (n % 2 == 0) {
                    if (ldbstore_put(s, k.data(), static_cast<int>(k.size()), &v) != 0) failures++;
                } else if (ldbstore_put_later(s, k.data(), static_cast<int>(k.size()), &v) != 0) {
                    failures++;
                }
                vbuf_freeptr(&v);
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    ldbstore_close(s);
    s = ldbstore_open("many");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ldbstore_foreach(s, nullptr, nullptr), kThreads * kEach);
    ldbstore_close(s);
}

// A read sees the newest change of its key, whether the change still
// waits, is being written or is written: a writer always reads back what
// it just wrote, and a reader never sees a key's value go back, while
// batches are written and their changes leave the unwritten ones.
TEST_F(LdbstoreConcurrency, ReadsNeverSeeAnOlderValueWhileBatchesAreWritten) {
    ldbstore_t *s = ldbstore_open("newest");
    ASSERT_NE(s, nullptr);
    constexpr int kWriters = 3, kEach = 2000;
    std::atomic<int> stale{0}, backwards{0}, writers_left{kWriters};
    auto read_value = [s](const std::string &k) {
        vbuf_t v;
        vbuf_init0(&v);
        ldbstore_read(s, k.data(), static_cast<int>(k.size()), &v);
        std::string out(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v)));
        vbuf_freeptr(&v);
        return out.empty() ? 0 : std::stoi(out);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; t++) {
        threads.emplace_back([&, t] {
            const std::string k = std::string("w").append(std::to_string(t));
            for (int n = 1; n <= kEach; n++) {
                char text[16];
                snprintf(text, sizeof text, "%08d", n);
                vbuf_t v;
                vbuf_init0(&v);
                vbuf_append(&v, text);
                // Other keys' changes fill the batches around it.
                const std::string other = k + "-" + std::to_string(n);
                if (n % 3 == 0)
                    ldbstore_put(s, k.data(), static_cast<int>(k.size()), &v);
                else
                    ldbstore_put_later(s, k.data(), static_cast<int>(k.size()), &v);
                ldbstore_put_later(s, other.data(), static_cast<int>(other.size()), &v);
                vbuf_freeptr(&v);
                if (read_value(k) != n) stale++;
            }
            writers_left--;
        });
    }
    for (int r = 0; r < 2; r++) {
        threads.emplace_back([&] {
            int seen[kWriters] = {};
            while (writers_left.load() > 0) {
                for (int t = 0; t < kWriters; t++) {
                    const int n = read_value(std::string("w").append(std::to_string(t)));
                    if (n < seen[t]) backwards++;
                    seen[t] = n;
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(stale.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    ldbstore_close(s);
}

// Threads that wait for their writes hand the writing to each other (one
// writes what all queued, the others are woken when their change is in a
// written batch).  Killed in the middle, the process keeps every write
// whose call had returned, whichever thread wrote it.
TEST_F(LdbstoreTest, WaitedWritesOfManyThreadsSurviveAKill) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    constexpr int kThreads = 6, kReports = 6000;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ldbstore_t *s = ldbstore_open("killed");
        if (s == nullptr) _exit(3);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([s, t, fd = fds[1]] {
                for (int i = 0;; i++) {
                    const int n = t * 1000000 + i;
                    if (put(s, n, 100) != 0) _exit(5);
                    if (write(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(4);
                }
            });
        }
        for (auto &t : threads) t.join();
        _exit(0);
    }
    close(fds[1]);
    std::vector<int> done;
    int n;
    while (read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
        done.push_back(n);
        if (done.size() == static_cast<size_t>(kReports)) kill(pid, SIGKILL);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    ASSERT_GE(done.size(), static_cast<size_t>(kReports));

    ldbstore_t *s = ldbstore_open("killed");
    ASSERT_NE(s, nullptr);
    int lost = 0;
    for (int k : done) lost += present(s, k) ? 0 : 1;
    EXPECT_EQ(lost, 0) << "of " << done.size() << " writes reported done";
    ldbstore_close(s);
}

// A child writes 3000 records; writes 1000 to 1299 run into a file-size
// limit, the rest run after the limit is lifted (and the handle had time
// to reopen).  The child dies without
// closing.  Every write it reported as done must be there afterwards, and
// no write it reported as failed.
TEST_F(LdbstoreTest, WritesAfterAFailureSurviveACrash) {
    const std::vector<char> ok = steps_in_child("full", 3000, 1000, 1300, [](ldbstore_t *s, int i) { return put(s, i) == 0; });
    ASSERT_EQ(ok.size(), 3000u);

    int failed = 0;
    for (int i = 0; i < 3000; ++i) failed += ok[static_cast<size_t>(i)] == 0;
    EXPECT_GT(failed, 0) << "the limit never made a write fail";
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(ok[static_cast<size_t>(i)], 1) << i;
    for (int i = 1300; i < 3000; ++i) EXPECT_EQ(ok[static_cast<size_t>(i)], 1) << i;

    ldbstore_t *s = ldbstore_open("full");
    ASSERT_NE(s, nullptr);
    int lost = 0;
    int ghosts = 0;
    for (int i = 0; i < 3000; ++i) {
        bool there = present(s, i);
        if (ok[static_cast<size_t>(i)] && !there) ++lost;
        if (!ok[static_cast<size_t>(i)] && there) ++ghosts;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(ghosts, 0);
    ldbstore_close(s);
}

// A thread that defers its waits queues rounds of ten writes and waits
// once per round.  Within a round each write returns at once and is read
// back; a nested round's end does not wait.  The child's writes run into
// a file-size limit for a while and it dies without closing: every round
// whose end reported success must be there whole, and rounds ended while
// the disk was full must have reported failure.
TEST_F(LdbstoreTest, DeferredRoundsAreKeptOnceTheirEndReportsThemSaved) {
    constexpr int kRounds = 300, kEach = 10;
    const std::vector<char> ok = steps_in_child("deferred", kRounds, 100, 130, [](ldbstore_t *s, int r) {
        ldbstore_defer_begin();
        for (int i = 0; i < kEach; ++i) {
            if (put(s, r * kEach + i) != 0) _exit(5);
            if (!present(s, r * kEach + i)) _exit(6);
            ldbstore_defer_begin();
            if (ldbstore_defer_end() != 0) _exit(7);
        }
        return ldbstore_defer_end() == 0;
    });
    ASSERT_EQ(ok.size(), static_cast<size_t>(kRounds));
    int failed = 0;
    for (int r = 100; r < 130; ++r) failed += ok[static_cast<size_t>(r)] == 0;
    EXPECT_GT(failed, 0) << "no round ended under the limit reported a failure";
    for (int r = 0; r < 100; ++r) EXPECT_EQ(ok[static_cast<size_t>(r)], 1) << r;
    for (int r = 130; r < kRounds; ++r) EXPECT_EQ(ok[static_cast<size_t>(r)], 1) << r;

    ldbstore_t *s = ldbstore_open("deferred");
    ASSERT_NE(s, nullptr);
    int lost = 0;
    for (int r = 0; r < kRounds; ++r) {
        if (!ok[static_cast<size_t>(r)]) continue;
        for (int i = 0; i < kEach; ++i) lost += present(s, r * kEach + i) ? 0 : 1;
    }
    EXPECT_EQ(lost, 0);
    ldbstore_close(s);
}

// A change made "after" within a deferral (the removal of a record whose
// replacement is being saved elsewhere) is queued only once the deferred
// changes are written, so it can never be saved without them.
TEST_F(LdbstoreTest, ChangesAfterTheDeferredOnesWaitForTheirEnd) {
    ldbstore_t *s = ldbstore_open("after");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(put(s, 1), 0);
    std::string k1 = key_of(1);
    ldbstore_defer_begin();
    ASSERT_EQ(put(s, 2), 0);
    ASSERT_EQ(ldbstore_put_after(s, k1.data(), static_cast<int>(k1.size()), nullptr), 0);
    EXPECT_TRUE(present(s, 1)) << "queued before the deferred changes were written";
    EXPECT_EQ(ldbstore_defer_end(), 0);
    EXPECT_FALSE(present(s, 1));
    // Outside a deferral it is an ordinary later change.
    std::string k2 = key_of(2);
    ASSERT_EQ(ldbstore_put_after(s, k2.data(), static_cast<int>(k2.size()), nullptr), 0);
    EXPECT_FALSE(present(s, 2));
    ASSERT_EQ(put(s, 3), 0);
    ldbstore_close(s);
    s = ldbstore_open("after");
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(present(s, 1));
    EXPECT_FALSE(present(s, 2));
    EXPECT_TRUE(present(s, 3));
    ldbstore_close(s);
}

}  // namespace
