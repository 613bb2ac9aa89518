// Condition lists (a table of lists and messages against the answer, and
// of texts that must not parse) and filter lists read from real files:
// first matching line wins, a broken file gives no result until fixed,
// refresh re-reads, names are shared; readers and refreshes at once
// (FilterlistConcurrency).
#include "support/file_env.h"
#include "daemon/filterlist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "model/qe.h"
#include "support/engine_env.h"
#include "support/logdir.h"
#include "support/tmpdir.h"

namespace {

// A namespace-scope initialiser runs before main, so the engine environment is registered before
// gtest starts any test.
const ::testing::Environment *const kEnv = zavtest::add_file_environment(new zavtest::EngineEnvironment);

// One message for the tables, with a value in each field that means the option is left out
// altogether. That matters because an absent option and one that is present are different inputs
// to a condition.
struct Msg {
    const char *dest;  // null: no DESTADDR
    int msgtype;       // 0: not set
    // Each entry is a "tag:value" text and is added as its own option, so a message can carry
    // several under the same key.
    std::vector<const char *> smppoptions;
    const char *network;  // DESTNETWORK, null: absent
};

// Builds the message from only the options that are set. The caller owns the result and frees it
// with qe_free0.
QE *make(const Msg &m) {
    QE *qe = qe_create();
    if (m.dest != nullptr) qe_option_add(qe, ZRP_KEY_DESTADDR, m.dest);
    // Added as an integer, not as text: the MSGTYPE rows of the table depend on it, such as 10
    // being greater than 1 and a regexp on it failing.
    if (m.msgtype != 0) qe_option_addint(qe, ZRP_KEY_MSGTYPE, m.msgtype);
    for (const char *o : m.smppoptions) qe_option_add(qe, ZRP_KEY_SMPPOPTION, o);
    if (m.network != nullptr) qe_option_add(qe, ZRP_KEY_DESTNETWORK, m.network);
    return qe;
}

struct MatchCase {
    const char *conditions;
    Msg msg;
    int expected;
};

TEST(Conditions, MatchTable) {
    zavtest::LogDir logs;
    // Rows sit close to each other's limits, so a change of rule shows up in one of them.
    // "DESTADDR<5" holds for 46701234 because the first byte '4' sorts before '5', although the
    // number is far larger.
    const MatchCase cases[] = {
        {"DESTADDR^4670,MSGTYPE=1", {"46701234", 1, {}, nullptr}, 1},
        {"DESTADDR^4670,MSGTYPE=1", {"46701234", 2, {}, nullptr}, 0},
        {"DESTADDR^4670,MSGTYPE=1", {"45701234", 1, {}, nullptr}, 0},
        {"DESTADDR$1234", {"46701234", 1, {}, nullptr}, 1},
        {"DESTADDR$12345", {"1234", 1, {}, nullptr}, 0},      // longer than the text
        {"DESTADDR=46701234", {"46701234", 1, {}, nullptr}, 1},
        {"DESTADDR=4670123", {"46701234", 1, {}, nullptr}, 0},  // equal length required
        {"DESTADDR<5", {"46701234", 1, {}, nullptr}, 1},        // byte-wise
        {"DESTADDR>5", {"46701234", 1, {}, nullptr}, 0},
        {"MSGTYPE<2", {"1", 1, {}, nullptr}, 1},
        {"MSGTYPE>1", {"1", 10, {}, nullptr}, 1},               // as integers, not text
        {"MSGTYPE^1", {"1", 10, {}, nullptr}, 1},               // text form of an integer
        {"8=123", {"123", 1, {}, nullptr}, 1},                  // key by number
        {"0x8=123", {"123", 1, {}, nullptr}, 1},
        {"010=123", {"123", 1, {}, nullptr}, 1},                // octal 8
        {"DESTADDR~^46", {"4670", 1, {}, nullptr}, 1},
        {"DESTADDR~70", {"4670", 1, {}, nullptr}, 1},            // anywhere
        {"DESTADDR~^70", {"4670", 1, {}, nullptr}, 0},
        {"MSGTYPE~1", {"4670", 1, {}, nullptr}, 0},              // regexp on an integer fails
        {"DESTADDR = 123", {"123", 1, {}, nullptr}, 1},          // blanks before operator and value
        {"DESTADDR=123 ,MSGTYPE=1", {"123", 1, {}, nullptr}, 0},  // trailing blank kept
        {"DESTADDR=123 ,MSGTYPE=1", {"123 ", 1, {}, nullptr}, 1},
        {"DESTADDR=123, MSGTYPE=1", {"123", 1, {}, nullptr}, 1},  // blanks after the comma skipped
        {"0x1401=abc", {"1", 1, {"0x1402:abc", "0x1401:abc"}, nullptr}, 1},
        {"0x1401=abc", {"1", 1, {"0x1402:abc"}, nullptr}, 0},
        {"5121=abc", {"1", 1, {"0x1401:abc"}, nullptr}, 1},      // tag numbers in any notation
        {"0x1401^ab", {"1", 1, {"5121:abc"}, nullptr}, 1},
        {"0x1401=abc", {"1", 1, {"0x1401abc", "0:abc"}, nullptr}, 0},
        // An absent option reads as empty text compared with the value.
        {"DESTADDR=123", {nullptr, 1, {}, nullptr}, 0},
        {"DESTNETWORK=free", {"1", 1, {}, nullptr}, 0},
        {"DESTNETWORK=free", {"1", 1, {}, "free"}, 1},
        {"DESTNETWORK^fr", {"1", 1, {}, nullptr}, 0},
        {"DESTNETWORK$ee", {"1", 1, {}, nullptr}, 0},
        {"DESTNETWORK<a", {"1", 1, {}, nullptr}, 1},              // "" sorts first
        {"DESTNETWORK~^$", {"1", 1, {}, nullptr}, 1},
        {"DESTADDR=", {nullptr, 1, {}, nullptr}, 1},               // operator at the end: no condition
        {"", {"1", 1, {}, nullptr}, 1},                            // empty list holds
    };
    for (const MatchCase &c : cases) {
        SCOPED_TRACE(c.conditions);
        pbuf_t *list = conditions_parse(c.conditions);
        // Must stop here on a failed parse: a null list matches everything, so a row expecting 1
        // would otherwise pass without its conditions being tested.
        ASSERT_NE(list, nullptr);
        QE *qe = make(c.msg);
        EXPECT_EQ(conditions_match(list, qe), c.expected);
        qe_free0(qe);
        conditions_free(list);
    }
    QE *qe = qe_create();
    // No list at all holds just as an empty one does.
    EXPECT_EQ(conditions_match(nullptr, qe), 1);
    qe_free0(qe);
}

TEST(Conditions, InvalidTextsAreRefusedWhole) {
    zavtest::LogDir logs;
    // One bad condition spoils the whole text, even after a good one: "DESTADDR=1,MSGTYPE?1"
    // yields no list rather than a list of its first half. A blank is skipped after a comma but
    // refused at the very start.
    for (const char *text : {" DESTADDR=1", "DESTADDR", "DESTADDR!1", "NOSUCHKEY=1", "DEST_ADDR=1",
                             "DESTADDR=1,", "DESTADDR=1,,MSGTYPE=1", "=1", "DESTADDR~(", "12x=1",
                             "DESTADDR=1,MSGTYPE?1"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(conditions_parse(text), nullptr);
    }
    // Null text is refused, unlike empty text, which parses to a list that holds for any message.
    EXPECT_EQ(conditions_parse(nullptr), nullptr);
}

class Filterlists : public ::testing::Test {
protected:
    // Lists are shared by name across the process, so they are dropped after each test. gtest
    // calls this before the fixture's members are destroyed, while the directory object still
    // exists.
    void TearDown() override { filterlists_cleanup(); }
    // Replaces any earlier content. The temporary stream is closed at the end of its statement, so
    // the file is complete before the path, which doubles as the list's name, is returned.
    std::string write(const std::string &name, const std::string &content) {
        std::string path = dir_.path() + "/" + name;
        std::ofstream(path) << content;
        return path;
    }
    std::string match(filterlist_t *fl, const Msg &m, int *rc = nullptr) {
        QE *qe = make(m);
        vbuf_t out{};
        vbuf_init(&out);
        // The result must replace what the buffer held: an implementation that appended would
        // return "stale0.02" and fail the comparison.
        vbuf_append(&out, "stale");
        int r = filterlist_match(fl, qe, &out);
        if (rc != nullptr) *rc = r;
        std::string s = r != 0 ? vbuf_tostring(&out) : "<none>";
        vbuf_freeptr(&out);
        qe_free0(qe);
        return s;
    }
    zavtest::LogDir logs_;
    zavtest::TmpDir dir_;
};

TEST_F(Filterlists, FirstHoldingLineGivesTheResult) {
    std::string path = write("charges",
                             "# charge list\n"
                             "0\tDESTNETWORK=free\n"
                             "\n"
                             "0.02\tDESTADDR^4670,MSGTYPE=1   # cheap\n"
                             "0.03\tDESTADDR^4670\n"
                             "0.05\t\n");
    filterlist_t *fl = filterlist_findbyname(path.c_str());
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(filterlist_findbyname(path.c_str()), fl);  // shared by name
    // This message also satisfies the 0.02, 0.03 and 0.05 lines, so "0" shows that order decides
    // and not the most specific line.
    EXPECT_EQ(match(fl, {"467011", 1, {}, "free"}), "0");
    EXPECT_EQ(match(fl, {"467011", 1, {}, nullptr}), "0.02");  // absent DESTNETWORK is not "free"
    EXPECT_EQ(match(fl, {"467011", 2, {}, nullptr}), "0.03");
    // Falls through to the last line, whose empty condition list holds for every message.
    EXPECT_EQ(match(fl, {"1", 2, {}, nullptr}), "0.05");
    EXPECT_EQ(filterlist_match(nullptr, nullptr, nullptr), 0);
}

TEST_F(Filterlists, BrokenFileGivesNoResultUntilFixedAndRefreshRereads) {
    // The first line is valid and would match 4670, yet the fault in the second withholds the
    // result of the whole file.
    std::string path = write("broken", "0.01\tDESTADDR^46\n0.02 DESTADDR^45\n");
    filterlist_t *fl = filterlist_findbyname(path.c_str());
    int rc = -1;
    EXPECT_EQ(match(fl, {"4670", 1, {}, nullptr}, &rc), "<none>");  // line 2 has no tab
    EXPECT_EQ(rc, 0);
    write("broken", "0.01\tDESTADDR^46\n0.02\tDESTADDR^45\n");
    // No refresh is needed here, because a list that failed to load is tried again on its next
    // use.
    EXPECT_EQ(match(fl, {"4570", 1, {}, nullptr}), "0.02");  // read again at the next match
    write("broken", "0.07\t\n");
    EXPECT_EQ(match(fl, {"4570", 1, {}, nullptr}), "0.02");  // loaded: kept until a refresh
    filterlists_refresh();
    EXPECT_EQ(match(fl, {"4570", 1, {}, nullptr}), "0.07");

    // The tab is present this time; it is the unknown operator that makes the file unusable.
    filterlist_t *badcond = filterlist_findbyname(write("badcond", "1\tDESTADDR!1\n").c_str());
    EXPECT_EQ(match(badcond, {"1", 1, {}, nullptr}), "<none>");
    filterlist_t *missing = filterlist_findbyname((dir_.path() + "/nosuchfile").c_str());
    EXPECT_EQ(match(missing, {"1", 1, {}, nullptr}), "<none>");
    EXPECT_EQ(filterlist_findbyname(""), nullptr);
    // A name too long to be opened as a file still gets a list, which then matches nothing.
    EXPECT_EQ(filterlist_findbyname(std::string(5000, 'a').c_str()) != nullptr, true);
    EXPECT_EQ(match(filterlist_findbyname(std::string(5000, 'a').c_str()), {"1", 1, {}, nullptr}), "<none>");
}

// A suite name of its own lets the threaded test be selected or left out by a gtest filter.
class FilterlistConcurrency : public Filterlists {};

TEST_F(FilterlistConcurrency, ReadersAndRefreshes) {
    std::string path = write("busy", "1\tMSGTYPE=1\n2\tMSGTYPE=2\n");
    filterlist_t *fl = filterlist_findbyname(path.c_str());
    std::atomic<bool> stop{false};
    // Readers count mismatches here, and the total is checked once after they have finished.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            // Readers 0 and 2 ask for type 1, readers 1 and 3 for type 2, so both lines of the
            // file are in use at once. Each has its own message and buffer; the list is what they
            // share.
            int type = 1 + t % 2;
            QE *qe = make({"1", type, {}, nullptr});
            vbuf_t out{};
            vbuf_init(&out);
            for (int i = 0; i < 2000; ++i) {
                // The file never changes, so every match must find a line, and its result equals
                // the message type. A list seen empty or half loaded during a refresh would be
                // counted.
                if (filterlist_match(fl, qe, &out) != 1 || std::to_string(type) != vbuf_tostring(&out)) wrong++;
            }
            vbuf_freeptr(&out);
            qe_free0(qe);
        });
    }
    std::thread refresher([&] {
        while (!stop) filterlists_refresh();
    });
    // Readers are joined before stop is set, so refreshing goes on until the last of them is done;
    // the refresher would not end without the flag.
    for (auto &r : readers) r.join();
    stop = true;
    refresher.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
