// Marks of messages in plugins and the held list, on a scratch spool: what
// a worker leaves when the process ends with the mark set, what a cleared
// or closed mark leaves, what a fatal signal in a marked call adds to the
// mark, and the round trips of the held list and the last end's list.
#include "store/qemark.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/tmpdir.h"

namespace {

class QemarkTest : public ::testing::Test {
protected:
    void SetUp() override { qemark_enable(dir_.path().c_str()); }
    void TearDown() override { qemark_enable(nullptr); }

    static std::string ids(const std::vector<qemark_entry_t> &v) {
        std::string out;
        for (const auto &e : v) out += e.id + "/" + e.connector + "/" + e.plugin + "/" + e.hook + ";";
        return out;
    }

    zavtest::TmpDir dir_;
};

TEST_F(QemarkTest, AMarkLeftSetIsFoundOnceAndACleanOneIsNot) {
    struct Case {
        const char *name;
        void (*end)(qemark_t *m);  // how the worker's call ended
        const char *found;
        bool closed;  // the end closed the mark
    };
    const Case cases[] = {
        {"the process ended inside the call", [](qemark_t *) {}, "17/smppout/filter/before_send;", false},
        {"the call returned", [](qemark_t *m) { qemark_clear(m); }, "", false},
        {"the worker ended", [](qemark_t *m) { qemark_close(m); }, "", true},
    };
    for (const Case &c : cases) {
        qemark_t *m = qemark_open();
        ASSERT_NE(m, nullptr) << c.name;
        // A longer mark before: the later, shorter one is what counts.
        qemark_set(m, "1234567890", "a-longer-connector-name", "filter", "before_route");
        qemark_clear(m);
        qemark_set(m, "17", "smppout", "filter", "before_send");
        c.end(m);
        const std::vector<qemark_entry_t> found = qemark_take_all();
        EXPECT_EQ(ids(found), c.found) << c.name;
        for (const qemark_entry_t &e : found) EXPECT_FALSE(e.fatal) << c.name;
        EXPECT_EQ(ids(qemark_take_all()), "") << c.name << ": taken once";
        if (!c.closed) qemark_close(m);
    }
}

TEST_F(QemarkTest, AStopClearsTheMarksOfWorkersThatDidNotEnd) {
    qemark_t *m = qemark_open();
    qemark_set(m, "5", "out", "p", "before_send");
    qemark_clear_all();
    EXPECT_EQ(ids(qemark_take_all()), "");
    qemark_close(m);
}

TEST_F(QemarkTest, TheHeldListKeepsItsEntriesAndSeparatorsStayOutOfFields) {
    EXPECT_EQ(ids(qemark_held_read()), "");
    ASSERT_EQ(qemark_held_write({{"1", "out", "p", "before_send"}, {"2", "o\tut", "p\nq", "after_send"}}), 0);
    EXPECT_EQ(ids(qemark_held_read()), "1/out/p/before_send;2/o ut/p q/after_send;");
    ASSERT_EQ(qemark_held_write({}), 0);
    EXPECT_EQ(ids(qemark_held_read()), "");
    // The last end's list is a file of its own.
    ASSERT_EQ(qemark_last_write({{"3", "out", "p", "before_send"}}), 0);
    EXPECT_EQ(ids(qemark_last_read()), "3/out/p/before_send;");
    EXPECT_EQ(ids(qemark_held_read()), "");
    ASSERT_EQ(qemark_last_write({}), 0);
    EXPECT_EQ(ids(qemark_last_read()), "");
}

__attribute__((no_sanitize_address, no_sanitize_undefined, noinline)) void write_through(volatile int *where) {
    *where = 1;
}

// The process goes down on a fatal signal: the mark of a call in progress
// on that thread says so, by a fault (the handler lets it run again under
// the action from before) or by a signal raised (raised again).  A mark
// cleared before the signal leaves nothing; the process still ends by it.
// A fatal signal the process sends itself with kill lands on any thread,
// while the call that sent it goes on and may return: every call under
// way, and every returned one, is marked fatal by it; the worker's last
// settled one too, since the store may not have written its end yet (a
// message that is no longer stored holds nothing).  A call that another
// process's signal ends is not, even on the call's own thread, nor a
// settled one that a fault on another thread ends.
TEST_F(QemarkTest, AFatalSignalOfTheCallsDoingIsWrittenIntoTheMark) {
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        const char *name;
        void (*before)(qemark_t *m);  // after the mark is set
        void (*down)();
        const char *found;
        bool fatal;
    };
    const auto inside = [](qemark_t *) {};
    const auto returned = [](qemark_t *m) { qemark_clear(m); };
    const auto self_abort = [] { kill(getpid(), SIGABRT); };
    const Case cases[] = {
        {"a fault", inside, [] { write_through(nullptr); }, "9/out/p/before_send;", true},
        {"abort", inside, [] { abort(); }, "9/out/p/before_send;", true},
        {"a raised SIGFPE", inside, [] { raise(SIGFPE); }, "9/out/p/before_send;", true},
        {"a fault after the call", returned, [] { write_through(nullptr); }, "", false},
        {"kill to itself inside the call", inside, self_abort, "9/out/p/before_send;", true},
        {"kill to itself after the call returned", returned, self_abort, "9/out/p/before_send;", true},
        {"kill to itself once the message was settled",
         [](qemark_t *m) {
             qemark_clear(m);
             qemark_settle("9");
         },
         self_abort, "9/out/p/before_send;", true},
        {"a fault once the message was settled",
         [](qemark_t *m) {
             qemark_clear(m);
             qemark_settle("9");
         },
         [] { write_through(nullptr); }, "", false},
        {"kill to itself once another message was settled",
         [](qemark_t *m) {
             qemark_clear(m);
             qemark_settle("10");
         },
         self_abort, "9/out/p/before_send;", true},
        {"SIGSEGV from another process inside the call", inside,
         [] {
             const pid_t self = getpid();
             if (fork() == 0) {
                 kill(self, SIGSEGV);
                 _exit(0);
             }
             // The signal ends this process while it waits.
             for (;;) pause();
         },
         "9/out/p/before_send;", false},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                qemark_t *m = qemark_open();
                qemark_set(m, "9", "out", "p", "before_send");
                c.before(m);
                c.down();
                _exit(0);
            },
            [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }, "")
            << c.name;
        const std::vector<qemark_entry_t> found = qemark_take_all();
        EXPECT_EQ(ids(found), c.found) << c.name;
        for (const qemark_entry_t &e : found) EXPECT_EQ(e.fatal, c.fatal) << c.name;
    }
}

TEST(QemarkOff, WithoutASpoolNothingIsMarked) {
    qemark_enable(nullptr);
    EXPECT_EQ(qemark_open(), nullptr);
    qemark_set(nullptr, "1", "c", "p", "h");
    qemark_clear(nullptr);
    EXPECT_TRUE(qemark_take_all().empty());
    EXPECT_EQ(qemark_held_write({{"1", "c", "p", "h"}}), -1);
}

}  // namespace
