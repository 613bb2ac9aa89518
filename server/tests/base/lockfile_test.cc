/*
 * Drives the device lock functions on real files and real processes inside a scratch directory.
 * The fixture points the library's lock directory at a temporary path and puts a plain file in
 * place of a device. Tests then plant lock contents by hand or let create_lock write them, and
 * compare the answers of is_locked and get_lock_pid with the lock file itself. Where ownership
 * matters, forked children supply process ids that are alive, dead or competing. The lock
 * directory is process-wide state, set before a fixture test and reset after it. The last test
 * feeds the number parser from in-memory streams and needs no lock.
 */
#include "base/lockfile.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/tmpdir.h"

namespace {

using zavtest::TmpDir;

class LockFile : public ::testing::Test {
protected:
    void SetUp() override {
        lockdir_ = tmp_.file("lock");
        mkdir(lockdir_.c_str(), 0755);
        lockfile_set_dir(lockdir_.c_str());
        // A regular file stands in for the device: only its existence counts.
        device_ = tmp_.write("dev/ttyS9", "");
        // Spelled out here instead of asking get_lock_name, so a wrong name from the library shows
        // up as a mismatch.
        lock_ = lockdir_ + "/LCK..ttyS9";
    }
    void TearDown() override { lockfile_set_dir(nullptr); }

    void write_lock(const std::string &content) { tmp_.write("lock/LCK..ttyS9", content); }
    // lstat does not follow links, so a dangling symlink under the lock name still counts as
    // existing.
    bool lock_exists() const {
        struct stat st {};
        return lstat(lock_.c_str(), &st) == 0;
    }
    // The pid is right-aligned in ten columns plus a newline, 11 bytes in all: 4711 becomes six
    // blanks, the four digits and the line end.
    static std::string pid_line(long pid) {
        char b[32];
        snprintf(b, sizeof b, "%10ld\n", pid);
        return b;
    }

    // A process id that belonged to a child that has ended.
    static pid_t dead_pid() {
        pid_t pid = fork();
        if (pid == 0) _exit(0);
        // Until it is reaped, an ended child remains a zombie whose pid still exists, so returning
        // before this wait would hand out an id that does not look dead.
        waitpid(pid, nullptr, 0);
        return pid;
    }

    TmpDir tmp_;
    std::string lockdir_, device_, lock_;
};

TEST_F(LockFile, NameIsTheDeviceBaseNameInTheLockDirectory) {
    char buf[LOCKFILE_NAME_MAX];
    ASSERT_EQ(get_lock_name(device_.c_str(), buf), 0);
    EXPECT_EQ(std::string(buf), lock_);

    std::string byid = tmp_.write("serial/by-id/usb-x", "");
    ASSERT_EQ(get_lock_name(byid.c_str(), buf), 0);
    EXPECT_EQ(std::string(buf), lockdir_ + "/LCK..usb-x");

    // Shorter than "/dev/": no reading past the end.
    ASSERT_EQ(get_lock_name("/", buf), -1);
    ASSERT_EQ(get_lock_name("/tmp", buf), 0);
    EXPECT_EQ(std::string(buf), lockdir_ + "/LCK..tmp");

    // Filling the buffer first proves that the failing call itself empties it.
    strcpy(buf, "junk");
    EXPECT_EQ(get_lock_name(tmp_.file("dev/missing").c_str(), buf), -1);
    EXPECT_EQ(buf[0], '\0');
}

TEST_F(LockFile, CreateCheckAndRemove) {
    ASSERT_EQ(is_locked(device_.c_str()), 0);
    ASSERT_EQ(create_lock(device_.c_str()), 0);
    EXPECT_EQ(zavtest::TmpDir::read(lock_), pid_line(getpid()));
    struct stat st {};
    ASSERT_EQ(stat(lock_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(get_lock_pid(device_.c_str()), getpid());
    EXPECT_EQ(is_locked(device_.c_str()), 1);
    EXPECT_EQ(create_lock(device_.c_str()), -1);  // held, even by ourselves

    EXPECT_EQ(remove_lock(device_.c_str()), 0);
    EXPECT_FALSE(lock_exists());
    EXPECT_EQ(is_locked(device_.c_str()), 0);
}

// A missing device gives -1 from all four calls, which is_locked keeps apart from 0 for "free" and
// 1 for "held".
TEST_F(LockFile, MissingDevice) {
    std::string missing = tmp_.file("dev/ttyUSB7");
    EXPECT_EQ(is_locked(missing.c_str()), -1);
    EXPECT_EQ(create_lock(missing.c_str()), -1);
    EXPECT_EQ(get_lock_pid(missing.c_str()), -1);
    EXPECT_EQ(remove_lock(missing.c_str()), -1);
}

TEST_F(LockFile, StaleLockOfDeadProcessIsTakenOver) {
    write_lock(pid_line(dead_pid()));
    ASSERT_EQ(create_lock(device_.c_str()), 0);
    EXPECT_EQ(zavtest::TmpDir::read(lock_), pid_line(getpid()));

    write_lock(pid_line(0));  // pid 0 names nobody
    EXPECT_EQ(is_locked(device_.c_str()), 0);
    // Asking was enough: is_locked removes a stale lock as a side effect.
    EXPECT_FALSE(lock_exists());
}

TEST_F(LockFile, LiveLockIsRespected) {
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    // Must stop the test when fork fails: with child at -1, the kill below would signal every
    // process this user may signal.
    ASSERT_GT(child, 0);
    write_lock(pid_line(child));
    EXPECT_EQ(is_locked(device_.c_str()), 1);
    EXPECT_EQ(create_lock(device_.c_str()), -1);
    EXPECT_EQ(zavtest::TmpDir::read(lock_), pid_line(child));
    kill(child, SIGKILL);
    // The pid exists until the child is reaped, so without this wait the lock could still look
    // live.
    waitpid(child, nullptr, 0);
    // Once the owner is gone the same lock is stale.
    EXPECT_EQ(create_lock(device_.c_str()), 0);
}

// A lock whose owner cannot be determined counts as held, and create_lock must leave its bytes
// untouched instead of taking it over.
TEST_F(LockFile, UnreadableContentIsRespected) {
    const struct {
        const char *content;
        long pid;  // what get_lock_pid reads
    } cases[] = {
        {"12345", -1},       // digits run into the end of the file
        {"garbage\n", -1},   // no number at all
        {"", -1},            // empty
        {"99999999999999999999\n", LONG_MAX},  // absurd: saturated, never a pid
    };
    for (const auto &c : cases) {
        write_lock(c.content);
        EXPECT_EQ(get_lock_pid(device_.c_str()), c.pid) << c.content;
        EXPECT_EQ(is_locked(device_.c_str()), 1) << c.content;
        EXPECT_EQ(create_lock(device_.c_str()), -1) << c.content;
        EXPECT_EQ(zavtest::TmpDir::read(lock_), c.content);
    }
}

TEST_F(LockFile, SymlinkUnderLockNameIsNeverFollowed) {
    std::string target = tmp_.write("target", "keep");
    ASSERT_EQ(symlink(target.c_str(), lock_.c_str()), 0);
    EXPECT_EQ(create_lock(device_.c_str()), -1);
    EXPECT_EQ(zavtest::TmpDir::read(target), "keep");

    // A dangling link must not create its target either.
    unlink(lock_.c_str());
    std::string nowhere = tmp_.file("nowhere");
    ASSERT_EQ(symlink(nowhere.c_str(), lock_.c_str()), 0);
    EXPECT_EQ(create_lock(device_.c_str()), -1);
    // The question goes to the target path, since the link itself still exists.
    EXPECT_NE(access(nowhere.c_str(), F_OK), 0);
}

// The limit applies to a whole process, so a child takes it and reports through its exit status: 0
// means create_lock failed and no partial file remained.
TEST_F(LockFile, ShortWriteLeavesNoLock) {
    pid_t child = fork();
    if (child == 0) {
        // A file size limit of 5 bytes cuts the 11-byte write short.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {5, 5};
        setrlimit(RLIMIT_FSIZE, &rl);
        int r = create_lock(device_.c_str());
        _exit(r == -1 && access(lock_.c_str(), F_OK) != 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LockFile, RacingProcessesNeverBothWin) {
    constexpr int kRounds = 20, kRacers = 4;
    for (int round = 0; round < kRounds; ++round) {
        // The previous round's winner has exited, and its leftover lock would turn this round into
        // a takeover of a stale one.
        unlink(lock_.c_str());
        int start[2], results[2], release[2];
        ASSERT_EQ(pipe(start), 0);
        ASSERT_EQ(pipe(results), 0);
        ASSERT_EQ(pipe(release), 0);
        pid_t kids[kRacers];
        for (auto &kid : kids) {
            kid = fork();
            if (kid == 0) {
                // A pipe reports EOF only when no write end is open anywhere, so each child drops
                // its inherited copies or it would wait on itself.
                close(start[1]);
                close(results[0]);
                close(release[1]);
                char c;
                (void)!read(start[0], &c, 1);  // all start together at EOF
                char won = create_lock(device_.c_str()) == 0 ? 'W' : 'L';
                (void)!write(results[1], &won, 1);
                // Stay alive until everyone has tried: a dead winner's lock
                // would rightly be taken over.
                (void)!read(release[0], &c, 1);
                _exit(0);
            }
        }
        close(start[0]);
        close(results[1]);
        close(release[0]);
        // Closing the last write end is the starting signal for all the racers.
        close(start[1]);
        int winners = 0;
        for (int k = 0; k < kRacers; ++k) {
            char c = 0;
            ASSERT_EQ(read(results[0], &c, 1), 1);
            winners += c == 'W';
        }
        close(release[1]);
        for (pid_t kid : kids) waitpid(kid, nullptr, 0);
        close(results[0]);
        EXPECT_EQ(winners, 1) << "round " << round;
    }
}

TEST(LockFileParse, SkipSpaceAndReadInt) {
    const struct {
        const char *text;
        int result;
        // On success the result is the character after the number, which stays in the stream;
        // digits that run into the end give -1 and leave value alone.
        long value;  // -7: not set
    } cases[] = {
        {"      4711\n", '\n', 4711},
        {" \t\r\n# a comment #  42 rest", ' ', 42},
        {"#unterminated comment 12\n", EOF, -7},
        {"42", -1, -7},
        {"", EOF, -7},
        {"x12", 'x', -7},
    };
    for (const auto &c : cases) {
        FILE *fp = fmemopen(const_cast<char *>(c.text), strlen(c.text), "r");
        if (fp == nullptr) fp = tmpfile();  // fmemopen of an empty buffer
        ASSERT_NE(fp, nullptr);
        long value = -7;
        EXPECT_EQ(fget_int(fp, &value), c.result) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        if (c.result != EOF && c.result != -1) {
            EXPECT_EQ(getc(fp), c.result) << "pushed back";
        }
        fclose(fp);
    }
    // The length 11 covers the text up to the 7: blanks, the comment closed by its second #, the
    // newline and two more blanks are skipped.
    FILE *fp = fmemopen(const_cast<char *>("  # x #\n  7"), 11, "r");
    EXPECT_EQ(fskip_space(fp), '7');
    EXPECT_EQ(getc(fp), '7');
    fclose(fp);
}

}  // namespace
