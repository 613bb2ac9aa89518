// Message ids against real LevelDB and Tokyo Cabinet stores in a scratch
// spool directory: node prefixes, windows, restarts, migration, refusal of
// bad stored values, crashes (a child killed with SIGKILL) and many threads.
#include "store/seqno.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/xtime.h"
#include "model/dynconf3.h"
#include "store/ldb.h"
#include "store/tcdriver.h"
#include "support/logdir.h"
#include "support/tmpdir.h"

namespace {

using zavtest::LogDir;
using zavtest::TmpDir;

constexpr int64_t kNode = SEQNO_NODE_FACTOR;

class SeqnoTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_zavdir_ = zavdir;
        zavdir = xstrdup(base_.path().c_str());
        zav_envp = nullptr;
        spool_ = base_.path() + "/spool";
        mkdir(spool_.c_str(), 0700);
        ldb_set_spooldir(spool_.c_str());
        ASSERT_EQ(dynconf3_init(), 0);
        seqno_start = -1;
        qe_seqno_set_schema(-1);
    }
    void TearDown() override {
        qe_seqno_shutdown();
        for (dynconf3_t *c : confs_) dynconf3_discard(c);
        dynconf3_destroy();
        ldb_set_spooldir(nullptr);
        seqno_start = -1;
        oqa_free(zavdir);
        zavdir = saved_zavdir_;
    }

    const dynconf3_t *conf(const std::string &text) {
        base_.write("server.cfg", text);
        dynconf3_t *c = dynconf3_new();
        EXPECT_NE(c, nullptr);
        confs_.push_back(c);
        return c;
    }

    static int64_t next() {
        int64_t id = 0;
        char text[SEQNO_TEXT_SIZE];
        EXPECT_EQ(xgetseqno(&id, text), 0);
        EXPECT_EQ(std::to_string(id), text);
        return id;
    }

    std::string spoolfile(const std::string &name) const { return spool_ + "/" + name; }
    bool exists(const std::string &path) const { return access(path.c_str(), F_OK) == 0; }

    // The LevelDB value under "seqno" (the module must be shut down).
    std::string stored_ldb() {
        leveldb_t *db = ldb_open("seqno");
        EXPECT_NE(db, nullptr);
        vbuf_t v;
        vbuf_init0(&v);
        ldb_read_vbuf2(db, "seqno", 5, &v);
        std::string s(vbuf_tostring(&v), vbuf_length(&v));
        vbuf_freeptr(&v);
        ldb_close(db);
        return s;
    }

    void put_ldb(const std::string &value) {
        leveldb_t *db = ldb_open("seqno");
        ASSERT_NE(db, nullptr);
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append2(&v, value.data(), static_cast<int>(value.size()));
        ASSERT_EQ(ldb_update_record2(db, "seqno", 5, &v), 0);
        vbuf_freeptr(&v);
        ldb_close(db);
    }

    void put_tc(const std::string &raw) {
        TCHDB *db = nullptr;
        ASSERT_EQ(tc_init("seqno", &db, 0), 0);
        ASSERT_TRUE(tchdbput(db, "seqno", 5, raw.data(), static_cast<int>(raw.size())));
        tc_close(db);
    }

    // A child process with the module open (c, backend) that runs body with
    // the write end of a pipe and then ends; the read end goes to *from
    // (the caller closes it).
    static pid_t child(const dynconf3_t *c, backend_t backend, int *from, const std::function<void(int)> &body) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            if (qe_seqno_init(c, backend) != 0) _exit(3);
            body(fds[1]);
            _exit(0);
        }
        close(fds[1]);
        *from = fds[0];
        return pid;
    }
    // Reads size bytes from fd; false when it ends first.
    static bool read_all(int fd, void *to, size_t size) {
        size_t have = 0;
        while (have < size) {
            const ssize_t n = read(fd, static_cast<char *>(to) + have, size - have);
            if (n <= 0) return false;
            have += static_cast<size_t>(n);
        }
        return true;
    }

    // Runs ids in a child process that is killed with SIGKILL after the
    // parent read `count` ids (or, with fsize_limit, once ids are refused);
    // with self_kill the child kills itself right after its count-th id.
    // Returns every id the child reported, in order.
    std::vector<int64_t> run_and_kill(const dynconf3_t *c, backend_t backend, int count,
                                      rlim_t fsize_limit = 0, int *refusals = nullptr,
                                      bool self_kill = false) {
        int from = -1;
        pid_t pid = child(c, backend, &from, [&](int to) {
            if (fsize_limit > 0) {
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit rl = {fsize_limit, fsize_limit};
                setrlimit(RLIMIT_FSIZE, &rl);
            }
            for (int n = 1;; ++n) {
                int64_t id = 0;
                if (xgetseqno(&id, nullptr) != 0) id = -1;
                if (write(to, &id, sizeof id) != sizeof id) _exit(4);
                if (self_kill && n == count) raise(SIGKILL);
            }
        });
        std::vector<int64_t> ids;
        int refused = 0;
        int64_t id = 0;
        while (read(from, &id, sizeof id) == sizeof id) {
            if (id == -1) {
                // Keep asking for a while after the first refusal.
                if (++refused == 50) break;
                continue;
            }
            EXPECT_EQ(refused, 0) << "an id after a refusal";
            ids.push_back(id);
            if (fsize_limit == 0 && static_cast<int>(ids.size()) == count) break;
        }
        kill(pid, SIGKILL);
        // Ids the child handed out before it died still count.
        while (read(from, &id, sizeof id) == sizeof id) {
            if (id == -1) {
                ++refused;
            } else {
                ids.push_back(id);
            }
        }
        close(from);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        if (refusals != nullptr) *refusals = refused;
        return ids;
    }

    TmpDir base_;
    std::string spool_;
    char *saved_zavdir_ = nullptr;
    std::vector<dynconf3_t *> confs_;
};

TEST_F(SeqnoTest, NodePrefixAndText) {
    LogDir log;
    ASSERT_EQ(qe_seqno_init(conf("NODEID=3\n"), BACKEND_LEVELDB), 0);
    int64_t id = 0;
    char text[SEQNO_TEXT_SIZE];
    ASSERT_EQ(xgetseqno(&id, text), 0);
    EXPECT_EQ(id, 3 * kNode + 1);
    EXPECT_STREQ(text, "3000000000000001");
    EXPECT_EQ(seqno_nodeno(id), 3);
    EXPECT_EQ(seqno_nodemask(3), 3 * kNode);
    EXPECT_NE(log.read("general").find("qe_seqno_init: NODEID changed from 0 to 3"), std::string::npos);
}

TEST_F(SeqnoTest, NodeIdOutOfRangeGivesNodeZero) {
    LogDir log;
    EXPECT_EQ(qe_seqno_get_nodeid(conf("NODEID=9000\n")), 0);
    EXPECT_NE(log.read("general").find("NODEID can not be higher than 8999 => value 9000 ignored"),
              std::string::npos);
    EXPECT_EQ(get_nodeid(conf("NODEID=8999\n")), 8999);
}

TEST_F(SeqnoTest, StartValue) {
    struct Case {
        int node;
        int64_t want;
    } cases[] = {{0, 500}, {2, 2 * kNode + 500}};
    for (const auto &c : cases) {
        seqno_start = 500;
        ASSERT_EQ(qe_seqno_init(conf("NODEID=" + std::to_string(c.node) + "\n"), BACKEND_LEVELDB), 0);
        EXPECT_EQ(next(), c.want);
        qe_seqno_shutdown();
    }
}

TEST_F(SeqnoTest, CleanStopContinuesAndNodeChangeKeepsTheCounter) {
    seqno_start = 41;
    ASSERT_EQ(qe_seqno_init(conf("NODEID=1\n"), BACKEND_LEVELDB), 0);
    EXPECT_EQ(next(), kNode + 41);
    qe_seqno_shutdown();
    EXPECT_EQ(stored_ldb(), std::to_string(kNode + 41));
    seqno_start = -1;
    ASSERT_EQ(qe_seqno_init(conf("NODEID=2\n"), BACKEND_LEVELDB), 0);
    EXPECT_EQ(next(), 2 * kNode + 42);
    qe_seqno_shutdown();

    // The same through the Tokyo Cabinet backend (its own, new file).
    ASSERT_EQ(qe_seqno_init(conf("NODEID=2\n"), BACKEND_TC), 0);
    for (int i = 0; i < 7; ++i) next();
    qe_seqno_shutdown();
    ASSERT_EQ(qe_seqno_init(conf("NODEID=2\n"), BACKEND_TC), 0);
    EXPECT_EQ(next(), 2 * kNode + 8);
}

TEST_F(SeqnoTest, WindowBoundsTheIdsSkippedByACrash) {
    const dynconf3_t *c = conf("IDWINDOW=100\n");
    // Ids 1 to 100 wrote the limit 101 once; a crash after id 50 skips 51.
    std::vector<int64_t> ids = run_and_kill(c, BACKEND_LEVELDB, 50, 0, nullptr, true);
    ASSERT_EQ(ids.size(), 50u);
    ASSERT_EQ(ids.back(), 50);
    ASSERT_EQ(qe_seqno_init(c, BACKEND_LEVELDB), 0);
    EXPECT_EQ(next(), 102);
    qe_seqno_shutdown();
    // In a fresh store id 101 writes the next limit, 201.
    TmpDir spool;
    ldb_set_spooldir(spool.path().c_str());
    ids = run_and_kill(c, BACKEND_LEVELDB, 101, 0, nullptr, true);
    ASSERT_EQ(ids.size(), 101u);
    EXPECT_EQ(ids.back(), 101);
    ASSERT_EQ(qe_seqno_init(c, BACKEND_LEVELDB), 0);
    EXPECT_EQ(next(), 202);
    qe_seqno_shutdown();
    ldb_set_spooldir(spool_.c_str());
}

TEST_F(SeqnoTest, CrashNeverReusesAnId) {
    for (const char *window : {"1", "7"}) {
        for (backend_t backend : {BACKEND_LEVELDB, BACKEND_TC}) {
            SCOPED_TRACE(std::string("window ") + window + " backend " + std::to_string(backend));
            TmpDir spool;
            ldb_set_spooldir(spool.path().c_str());
            const dynconf3_t *c = conf(std::string("IDWINDOW=") + window + "\nNODEID=4\n");
            std::set<int64_t> seen;
            for (int round = 0; round < 3; ++round) {
                std::vector<int64_t> ids = run_and_kill(c, backend, 200 + 37 * round);
                ASSERT_FALSE(ids.empty());
                for (int64_t id : ids) {
                    EXPECT_EQ(seqno_nodeno(id), 4);
                    EXPECT_TRUE(seen.insert(id).second) << "id " << id << " handed out twice";
                }
            }
            ASSERT_EQ(qe_seqno_init(c, backend), 0);
            EXPECT_GT(next(), *seen.rbegin());
            qe_seqno_shutdown();
        }
    }
    ldb_set_spooldir(spool_.c_str());
}

// Polls seqno_ready until the next id lies below the limit on disk: the
// limit taken ahead is written in the background.  False when it never
// does (the bound only ends a run that lost it).
bool becomes_ready() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seqno_ready() == 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        usleep(1000);
    }
    return true;
}

// A thread that expects five ids takes them with its next call: the other
// four come without a write of the limit (and it knows it).  A crash after
// the first skips the four and the window (and the next id, when the limit
// taken ahead was on disk first); a clean stop continues after the five;
// ids taken ahead in one run are not handed out after a restart, and
// dropped ones are never handed out.
TEST_F(SeqnoTest, IdsTakenAheadComeWithOneLimit) {
    const dynconf3_t *c = conf("");
    int from = -1;
    pid_t pid = child(c, BACKEND_LEVELDB, &from, [](int to) {
        seqno_expect(5);
        int64_t got[2] = {0, 0};
        if (xgetseqno(&got[0], nullptr) != 0) got[0] = -1;
        got[1] = seqno_ahead();
        if (write(to, got, sizeof got) != static_cast<ssize_t>(sizeof got)) _exit(4);
        raise(SIGKILL);
    });
    int64_t got[2] = {0, 0};
    ASSERT_TRUE(read_all(from, got, sizeof got));
    close(from);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[1], 4);
    // The limit written was 6, or 7 taken ahead for id 6.
    ASSERT_EQ(qe_seqno_init(c, BACKEND_LEVELDB), 0);
    const int64_t a = next();
    EXPECT_TRUE(a == 7 || a == 8) << a;
    seqno_expect(5);
    EXPECT_EQ(next(), a + 1);
    EXPECT_EQ(next(), a + 2);
    EXPECT_EQ(seqno_ahead(), 3);
    EXPECT_EQ(seqno_ready(), 1);
    qe_seqno_shutdown();
    EXPECT_EQ(stored_ldb(), std::to_string(a + 5));
    ASSERT_EQ(qe_seqno_init(c, BACKEND_LEVELDB), 0);
    EXPECT_EQ(seqno_ahead(), 0);
    // With the window of 1 the first id of a run needs a write.
    EXPECT_EQ(seqno_ready(), 0);
    EXPECT_EQ(next(), a + 6);
    seqno_expect(3);
    EXPECT_EQ(next(), a + 7);
    seqno_drop_ahead();
    EXPECT_EQ(seqno_ahead(), 0);
    EXPECT_EQ(next(), a + 10);
}

// One caller asking for one id after the other, at the window of 1: once
// an id went out, the limit above the next one is written without anyone
// asking, so the next call finds its id covered; the ids still run on
// without a gap.  Killed right after the limit taken ahead is on disk, the
// next start continues above it; stopped cleanly, right after the last id.
TEST_F(SeqnoTest, TheLimitIsTakenAheadOfTheNextId) {
    const dynconf3_t *c = conf("");
    int from = -1;
    pid_t pid = child(c, BACKEND_LEVELDB, &from, [](int to) {
        int64_t got[2] = {0, 0};
        if (xgetseqno(&got[0], nullptr) != 0) got[0] = -1;
        got[1] = becomes_ready() ? 1 : 0;
        if (write(to, got, sizeof got) != static_cast<ssize_t>(sizeof got)) _exit(4);
        raise(SIGKILL);
    });
    int64_t got[2] = {0, 0};
    ASSERT_TRUE(read_all(from, got, sizeof got));
    close(from);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(got[0], 1);
    ASSERT_EQ(got[1], 1) << "the next id never became ready";
    // The limit above id 2 was on disk (3): the next start skips 2 and 3.
    ASSERT_EQ(qe_seqno_init(c, BACKEND_LEVELDB), 0);
    int64_t want = 4;
    EXPECT_EQ(next(), want);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(becomes_ready()) << "after id " << want;
        EXPECT_EQ(next(), ++want);
    }
    qe_seqno_shutdown();
    EXPECT_EQ(stored_ldb(), std::to_string(want));
}

// When the limit cannot be written (the store's files may not grow), ids are
// refused instead of handed out beyond the limit on disk; after the crash
// the next start still continues above every id handed out.
TEST_F(SeqnoTest, FailedLimitWriteRefusesIds) {
    const dynconf3_t *c = conf("");
    int refusals = 0;
    std::vector<int64_t> ids = run_and_kill(c, BACKEND_LEVELDB, 0, 16384, &refusals);
    ASSERT_FALSE(ids.empty());
    EXPECT_GT(refusals, 0);
    std::set<int64_t> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), ids.size());
    ASSERT_EQ(qe_seqno_init(c, BACKEND_LEVELDB), 0);
    EXPECT_GT(next(), ids.back());
}

TEST_F(SeqnoTest, NotOpenRefuses) {
    int64_t id = 5;
    char text[SEQNO_TEXT_SIZE] = "x";
    EXPECT_EQ(xgetseqno(&id, text), -1);
    EXPECT_EQ(id, 0);
    EXPECT_STREQ(text, "");
}

TEST_F(SeqnoTest, OlderTokyoCabinetValues) {
    struct Case {
        std::string raw;
        int64_t want;
    } cases[] = {
        {std::string("\xd2\x04\x00\x00", 4), 1235},                       // 4-byte older value
        {std::string("\x00\x10\xa5\xd4\xe8\x00\x00\x00", 8), 1000000000001},  // 8 bytes
    };
    for (const auto &c : cases) {
        put_tc(c.raw);
        ASSERT_EQ(qe_seqno_init(conf(""), BACKEND_TC), 0);
        EXPECT_EQ(next(), c.want);
        qe_seqno_shutdown();
        tc_remove("seqno");
    }
    // Whatever the file holds is logged as restored, 0 for a fresh file.
    LogDir log;
    log_setlevels_cmdline(XLOG_DEBUG);
    ASSERT_EQ(qe_seqno_init(conf(""), BACKEND_TC), 0);
    log_setlevels_cmdline(XLOG_INFO);
    EXPECT_NE(log.read("debug").find("qe_seqno_init: restored seqno 0"), std::string::npos);
}

TEST_F(SeqnoTest, MoveFromTokyoCabinetToLevelDb) {
    const dynconf3_t *c = conf("");
    ASSERT_EQ(qe_seqno_init(c, BACKEND_TC), 0);
    for (int i = 0; i < 5; ++i) next();
    qe_seqno_shutdown();
    ASSERT_TRUE(exists(spoolfile("seqno.hdb")));

    ASSERT_EQ(qe_seqno_init(c, BACKEND_LEVELDB), 0);
    EXPECT_TRUE(exists(spoolfile("seqno.hdb")));
    EXPECT_EQ(next(), 6);
    // LevelDB took the limit: the old file was emptied and deleted.
    EXPECT_FALSE(exists(spoolfile("seqno.hdb")));
    EXPECT_EQ(next(), 7);
    qe_seqno_shutdown();
    EXPECT_EQ(stored_ldb(), "7");
    EXPECT_FALSE(exists(spoolfile("seqno.hdb")));
}

TEST_F(SeqnoTest, OlderTextFilesAreReadOnceAndDeleted) {
    base_.write("seqno", "900\n");
    const dynconf3_t *c = conf("");
    // The spool directory's file wins; both files go.
    base_.write("spool/seqno", "12345\n");
    std::vector<int64_t> ids = run_and_kill(c, BACKEND_LEVELDB, 1);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), 12346);
    EXPECT_FALSE(exists(spoolfile("seqno")));
    EXPECT_FALSE(exists(base_.file("seqno")));

    // Restored from the base directory alone, and kept even when the process
    // dies before it hands out any id.
    TmpDir spool;
    ldb_set_spooldir(spool.path().c_str());
    base_.write("seqno", "900\n");
    pid_t pid = fork();
    if (pid == 0) _exit(qe_seqno_init(c, BACKEND_LEVELDB) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(exists(base_.file("seqno")));
    ASSERT_EQ(qe_seqno_init(c, BACKEND_LEVELDB), 0);
    EXPECT_EQ(next(), 901);
    qe_seqno_shutdown();
    ldb_set_spooldir(spool_.c_str());
}

TEST_F(SeqnoTest, BadStoredValuesRefuseTheStart) {
    const dynconf3_t *c = conf("");
    put_ldb("12x");
    EXPECT_EQ(qe_seqno_init(c, BACKEND_LEVELDB), -1);
    EXPECT_EQ(xgetseqno(nullptr, nullptr), -1);
    put_ldb("99");

    put_tc("abc");
    EXPECT_EQ(qe_seqno_init(c, BACKEND_TC), -1);
    EXPECT_EQ(qe_seqno_init(c, BACKEND_LEVELDB), -1);
    tc_remove("seqno");

    base_.write("spool/seqno", "not a number\n");
    EXPECT_EQ(qe_seqno_init(c, BACKEND_TC), -1);
    EXPECT_TRUE(exists(spoolfile("seqno")));
    oqa_unlink(spoolfile("seqno").c_str());

    // A broken file stays where it is (moving it aside would lose the limit).
    base_.write("spool/seqno.hdb", std::string(2048, 'B'));
    EXPECT_EQ(qe_seqno_init(c, BACKEND_TC), -1);
    EXPECT_EQ(qe_seqno_init(c, BACKEND_LEVELDB), -1);
    EXPECT_TRUE(exists(spoolfile("seqno.hdb")));
    EXPECT_FALSE(exists(spoolfile("seqno.hdb.broken")));
    oqa_unlink(spoolfile("seqno.hdb").c_str());

    ASSERT_EQ(qe_seqno_init(c, BACKEND_LEVELDB), 0);
    EXPECT_EQ(next(), 100);
}

TEST_F(SeqnoTest, LargerOfTwoStoredValuesWins) {
    const dynconf3_t *c = conf("");
    put_ldb("50");
    std::string raw(8, '\0');
    int64_t v = 70;
    memcpy(raw.data(), &v, 8);
    put_tc(raw);
    ASSERT_EQ(qe_seqno_init(c, BACKEND_LEVELDB), 0);
    EXPECT_EQ(next(), 71);
}

TEST_F(SeqnoTest, UuidTextsNeedSchema46) {
    LogDir log;
    const dynconf3_t *c = conf("UUID=1\n");
    qe_seqno_set_schema(45);
    ASSERT_EQ(qe_seqno_init(c, BACKEND_LEVELDB), 0);
    EXPECT_EQ(next(), 1);
    qe_seqno_shutdown();
    EXPECT_NE(log.read("general").find("global option UUID requires database schema 46 or later, but the "
                                       "database has schema 45"),
              std::string::npos);

    qe_seqno_set_schema(46);
    ASSERT_EQ(qe_seqno_init(c, BACKEND_LEVELDB), 0);
    int64_t a = 0, b = 0;
    char ta[SEQNO_TEXT_SIZE], tb[SEQNO_TEXT_SIZE];
    ASSERT_EQ(xgetseqno(&a, ta), 0);
    ASSERT_EQ(xgetseqno(&b, tb), 0);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(strlen(ta), 36u);
    EXPECT_EQ(strlen(tb), 36u);
    EXPECT_STRNE(ta, tb);
    for (const char *p = ta; *p; ++p) EXPECT_TRUE((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || *p == '-');
}

// ---- many threads ------------------------------------------------------------------------

class SeqnoConcurrency : public SeqnoTest {};

// Many threads of a child process take ids at once, so that callers queue
// behind one write of the limit; the child is killed in the middle.  No id
// is handed out twice across the crash, and the ids skipped are bounded by
// the window, the ids taken ahead and one per thread: each is either
// waiting for the limit or holds an id handed out but not reported before
// the kill, never both.
TEST_F(SeqnoConcurrency, CrashWhileManyThreadsWaitForTheLimit) {
    constexpr int kThreads = 16;
    for (int window : {1, 1000}) {
        SCOPED_TRACE("window " + std::to_string(window));
        TmpDir spool;
        ldb_set_spooldir(spool.path().c_str());
        const dynconf3_t *c = conf("IDWINDOW=" + std::to_string(window) + "\n");
        std::set<int64_t> seen;
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            int from = -1;
            pid_t pid = child(c, BACKEND_LEVELDB, &from, [](int to) {
                std::vector<std::thread> threads;
                for (int t = 0; t < kThreads; ++t)
                    threads.emplace_back([to] {
                        for (;;) {
                            int64_t id = 0;
                            if (xgetseqno(&id, nullptr) != 0) id = -1;
                            if (write(to, &id, sizeof id) != sizeof id) _exit(4);
                        }
                    });
                for (auto &t : threads) t.join();
            });
            std::vector<int64_t> ids;
            int64_t id = 0;
            const size_t stop_at = 3000 + 517 * round;
            while (ids.size() < stop_at && read(from, &id, sizeof id) == sizeof id) ids.push_back(id);
            kill(pid, SIGKILL);
            while (read(from, &id, sizeof id) == sizeof id) ids.push_back(id);
            close(from);
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            ASSERT_GE(ids.size(), stop_at);
            for (int64_t got : ids) {
                ASSERT_GT(got, 0) << "an id was refused";
                EXPECT_TRUE(seen.insert(got).second) << "id " << got << " handed out twice";
            }
            ASSERT_EQ(qe_seqno_init(c, BACKEND_LEVELDB), 0);
            const int64_t after = next();
            qe_seqno_shutdown();
            EXPECT_GT(after, *seen.rbegin());
            EXPECT_LE(after - *seen.rbegin() - 1, kThreads + window + SEQNO_AHEAD_MOST);
            seen.insert(after);
        }
    }
    ldb_set_spooldir(spool_.c_str());
}

// Threads that take their ids seven at a time beside threads that take
// them one by one, with the window of 1: no id is handed out twice, each
// thread's ids increase, and a start after a crash continues above all.
TEST_F(SeqnoConcurrency, IdsTakenAheadAndOneByOneNeverMeet) {
    constexpr int kThreads = 8;
    constexpr int kPer = 300;
    int from = -1;
    pid_t pid = child(conf("IDWINDOW=1\n"), BACKEND_LEVELDB, &from, [](int to) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t, to] {
                int64_t got[kPer];
                for (int i = 0; i < kPer; ++i) {
                    if (t % 2 == 0 && seqno_ahead() == 0) seqno_expect(7);
                    if (xgetseqno(&got[i], nullptr) != 0) got[i] = -1;
                }
                if (write(to, got, sizeof got) != static_cast<ssize_t>(sizeof got)) _exit(4);
            });
        for (auto &th : threads) th.join();
        raise(SIGKILL);
    });
    std::set<int64_t> all;
    for (int t = 0; t < kThreads; ++t) {
        int64_t got[kPer];
        ASSERT_TRUE(read_all(from, got, sizeof got));
        EXPECT_TRUE(std::is_sorted(got, got + kPer));
        for (int64_t id : got) {
            ASSERT_GT(id, 0);
            EXPECT_TRUE(all.insert(id).second) << "id " << id << " handed out twice";
        }
    }
    close(from);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(qe_seqno_init(conf("IDWINDOW=1\n"), BACKEND_LEVELDB), 0);
    EXPECT_GT(next(), *all.rbegin());
}

// seqno_ready is asked without the module's lock while other threads take
// ids: it says whether the next id lies below the limit on disk.  The
// window's last id going out has the next limit written ahead, and the id
// after it becomes ready without anyone asking.
TEST_F(SeqnoConcurrency, ReadyIsAskedWhileIdsAreTaken) {
    ASSERT_EQ(qe_seqno_init(conf("IDWINDOW=10\n"), BACKEND_LEVELDB), 0);
    EXPECT_EQ(seqno_ready(), 0);
    EXPECT_EQ(next(), 1);
    for (int64_t want = 2; want <= 10; ++want) {
        EXPECT_EQ(seqno_ready(), 1) << want;
        EXPECT_EQ(next(), want);
    }
    EXPECT_TRUE(becomes_ready());
    EXPECT_EQ(next(), 11);
    std::atomic<bool> done{false};
    std::thread asker([&] {
        while (!done.load()) {
            const int r = seqno_ready();
            EXPECT_TRUE(r == 0 || r == 1) << r;
        }
    });
    std::vector<std::thread> takers;
    for (int t = 0; t < 4; ++t)
        takers.emplace_back([] {
            for (int i = 0; i < 500; ++i) next();
        });
    for (auto &th : takers) th.join();
    done = true;
    asker.join();
    // Alone again: once the thread waited for a write without company (its
    // window runs out within eleven ids), each next id becomes ready without
    // a call waiting for it.
    for (int i = 0; i < 11; ++i) next();
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(becomes_ready()) << i;
        next();
    }
}

TEST_F(SeqnoConcurrency, UniqueAndIncreasingAcrossThreads) {
    for (const char *window : {"1", "50"}) {
        SCOPED_TRACE(window);
        ASSERT_EQ(qe_seqno_init(conf(std::string("IDWINDOW=") + window + "\n"), BACKEND_LEVELDB), 0);
        constexpr int kThreads = 8;
        const int per = window[0] == '1' ? 100 : 1000;
        std::vector<std::vector<int64_t>> got(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&got, t, per] {
                for (int i = 0; i < per; ++i) {
                    int64_t id = 0;
                    char text[SEQNO_TEXT_SIZE];
                    if (xgetseqno(&id, text) == 0) got[t].push_back(id);
                }
            });
        }
        for (auto &th : threads) th.join();
        std::set<int64_t> all;
        for (const auto &v : got) {
            EXPECT_EQ(static_cast<int>(v.size()), per);
            EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
            all.insert(v.begin(), v.end());
        }
        EXPECT_EQ(static_cast<int>(all.size()), kThreads * per);
        const int64_t top = *all.rbegin();
        qe_seqno_shutdown();
        ASSERT_EQ(qe_seqno_init(conf(std::string("IDWINDOW=") + window + "\n"), BACKEND_LEVELDB), 0);
        EXPECT_EQ(next(), top + 1);
        qe_seqno_shutdown();
    }
}

}  // namespace
