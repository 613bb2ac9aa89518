// Marks of messages in plugins and the held list, on a scratch spool: what
// a worker leaves when the process ends with the mark set, what a cleared
// or closed mark leaves, and the held list's round trip.
#include "store/qemark.h"

#include <gtest/gtest.h>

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
        EXPECT_EQ(ids(qemark_take_all()), c.found) << c.name;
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
