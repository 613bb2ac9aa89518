// Log facility: line layout, files, levels, capture, rotation by size and time.
#include "base/log.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/profiling.h"
#include "base/xtime.h"
#include "model/baseconf.h"
#include "model/dynconf3.h"
#include "support/logdir.h"
#include "support/tmpdir.h"

using zavtest::LogDir;
using zavtest::TmpDir;

namespace {

// Gives the calling thread's id as the log prints it: the bytes of pthread_t in memory order, two
// hex digits each. On a little-endian machine 0x00007F0102030405 becomes 05040302017F0000. The id
// must fit the eight bytes of b.
std::string my_tid() {
    pthread_t self = pthread_self();
    unsigned char b[8] = {0};
    memcpy(b, &self, sizeof self);
    char out[17];
    // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
    // out[16], which is why out has 17 bytes.
    for (int i = 0; i < 8; i++) snprintf(out + 2 * i, 3, "%02X", b[i]);
    return out;
}

// Returns the 16 characters between the first bar and a second one exactly 17 places later. A line
// without that shape, such as a connector line that carries no thread id, gives an empty string.
// The length test comes first so that the index stays inside the line.
std::string tid_of(const std::string& line) {
    size_t pos = line.find('|');
    if (pos == std::string::npos || pos + 17 >= line.size() || line[pos + 17] != '|') return "";
    return line.substr(pos + 1, 16);
}

// Restores the time zone, the clock offset, the levels and the rotation
// settings that the tests change.
class LogTest : public ::testing::Test {
protected:
    // An unset TZ and an empty one mean different zones to the C library, so the flag is kept
    // beside the text. The text is copied because a later setenv may invalidate the pointer from
    // getenv.
    void SetUp() override {
        const char* tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (tz) old_tz_ = tz;
    }
    void TearDown() override {
        set_time_offset(0);
        if (had_tz_) {
            setenv("TZ", old_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // The C library notices the restored variable only after tzset, so this has to follow the
        // setenv or unsetenv above.
        tzset();
        logstdout = 0;
        profiling_configure(-1);
        log_clear_rotate_walkers();
        // Besides choosing stamps with a year, this call clears the general rotation settings, so
        // a tiny size limit from one test cannot rotate files in the next.
        logserver_initvalues2(0, 1);
        // The -1 arguments mean "not configured" and make the connector, dlr and sat levels follow
        // the general INFO. This also takes back levels that tests assign directly.
        log_setlevels2(0, 0, 0, XLOG_INFO, -1, -1, -1);
    }
    static void set_tz(const char* tz) {
        setenv("TZ", tz, 1);
        // localtime_r is not required to look at TZ again by itself, so the change is made
        // effective here.
        tzset();
    }
    // Moves the log clock to `target` (seconds since the epoch) plus a little.
    static void jump_to(time_t target) {
        // The offset is taken from the real clock and not from an earlier jump, so repeated calls
        // replace each other: at real time 1000, a target of 1006 sets 6.
        set_time_offset(static_cast<int>(target - time(nullptr)));
    }
    // Formats in whatever zone is current, so a test must call set_tz before it, or the expected
    // file suffix would not match the one the log builds.
    static std::string local_digits(time_t t, const char* fmt) {
        struct tm tm;
        localtime_r(&t, &tm);
        char buf[32];
        strftime(buf, sizeof buf, fmt, &tm);
        return buf;
    }

private:
    bool had_tz_ = false;
    std::string old_tz_;
};

// ---- layout -----------------------------------------------------------------------

enum Call { XLOG, CB2, GROUP };

// The high hex digit of flags selects the facility and the low one the level, so 0x42 is a plugin
// line at ERROR. The expected text has its time stamp replaced by T and its thread id by TID,
// since both vary from run to run.
struct LayoutCase {
    const char* what;
    Call call;
    int flags;
    const char* name;
    const char* file;
    const char* expected;  // masked
};

// The rows cover three layouts: thread id and level word, level word alone (connector, plugin,
// pdu, orphans), and thread id alone (db, service, group). A level above 6 has no word, a slash in
// an object name becomes an underscore, and a per-object facility without a name falls back to the
// general file.
const LayoutCase kLayout[] = {
    {"general info", XLOG, 0x04, nullptr, "general", "T |TID| INFO     f: v=7"},
    {"general fatal", XLOG, 0x00, nullptr, "general", "T |TID| FATAL    f: v=7"},
    {"general critical", XLOG, 0x01, nullptr, "general", "T |TID| CRITICAL f: v=7"},
    {"general error", XLOG, 0x02, nullptr, "general", "T |TID| ERROR    f: v=7"},
    {"general warning", XLOG, 0x03, nullptr, "general", "T |TID| WARNING  f: v=7"},
    {"dlr as general", XLOG, 0x64, nullptr, "general", "T |TID| INFO     f: v=7"},
    {"sat as general", XLOG, 0x82, nullptr, "general", "T |TID| ERROR    f: v=7"},
    {"unknown facility", XLOG, 0xE4, nullptr, "general", "T |TID| INFO     f: v=7"},
    {"orphans", XLOG, 0x34, nullptr, "orphans", "T INFO     f: v=7"},
    {"twinsite", XLOG, 0xB3, nullptr, "twinsite", "T |TID| WARNING  f: v=7"},
    {"connector", CB2, 0x14, "c1", "connector.c1", "T INFO     f: v=7"},
    {"plugin", CB2, 0x42, "p1", "plugin.p1", "T ERROR    f: v=7"},
    {"pdu", CB2, 0x54, "c1", "pdu.c1", "T INFO     f: v=7"},
    {"db", CB2, 0x94, "d1", "db.d1", "T |TID| f: v=7"},
    {"service", CB2, 0xA4, "s1", "service.s1", "T |TID| f: v=7"},
    {"group via cb2", CB2, 0xC4, "g1", "group.g1", "T |TID| f: v=7"},
    {"group", GROUP, 0, "g2", "group.g2", "T |TID| f: v=7"},
    {"level above 6", CB2, 0x17, "c1", "connector.c1", "T f: v=7"},
    {"slash in name", CB2, 0x14, "a/b", "connector.a_b", "T INFO     f: v=7"},
    {"per-object without name", CB2, 0x54, nullptr, "general", "T |TID| INFO     f: v=7"},
};

TEST_F(LogTest, LineLayoutPerFacilityAndLevel) {
    for (const auto& c : kLayout) {
        SCOPED_TRACE(c.what);
        // A new log directory for each row lets the check on files() prove that the line went to
        // the expected file and to no other.
        LogDir log;
        switch (c.call) {
            case XLOG: xlog(c.flags, "%s: v=%d\n", "f", 7); break;
            case CB2: xlog_cb2(nullptr, nullptr, c.name, c.flags, "%s: v=%d\n", "f", 7); break;
            case GROUP: {
                vbuf_t g;
                // The name buffer must be initialised before the append and released after the
                // call, because xlog_group takes the group name as a vbuf_t and not as a C string.
                vbuf_init0(&g);
                vbuf_append(&g, c.name);
                xlog_group(&g, "%s: v=%d\n", "f", 7);
                vbuf_freeptr(&g);
                break;
            }
        }
        EXPECT_EQ(log.files(), std::vector<std::string>{c.file});
        auto lines = log.lines(c.file);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(LogDir::mask(lines[0]), c.expected);
        // Masking has hidden the id, so the real one is compared here for the layouts that show
        // it.
        if (std::string(c.expected).find("|TID|") != std::string::npos) {
            EXPECT_EQ(tid_of(lines[0]), my_tid());
        }
        // The time stamp is exactly 26 characters followed by a blank.
        EXPECT_TRUE(LogDir::like(lines[0], "####-##-## ##:##:##.###### *"));
    }
}

TEST_F(LogTest, ProfilingLinesPassWheneverProfilingIsOn) {
    LogDir log;
    xlog(0x75, "%s: off\n", "p");  // level 5 above INFO, profiling off
    EXPECT_FALSE(log.exists("profiling"));
    profiling_configure(0);
    // Only the profiling switch has changed since the first call, so the level filter still at
    // work there does not apply to this facility once profiling is on.
    xlog(0x75, "%s: on\n", "p");
    auto lines = log.lines("profiling");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(LogDir::mask(lines[0]), "T |TID| p: on");
}

// With 5000 characters in one argument, the line must come out neither cut nor split in two.
TEST_F(LogTest, LongLinesAreWrittenWhole) {
    LogDir log;
    std::string big(5000, 'x');
    xlog(XLOG_INFO, "%s: %s\n", "f", big.c_str());
    auto lines = log.lines("general");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(LogDir::mask(lines[0]), "T |TID| INFO     f: " + big);
}

TEST_F(LogTest, TimeStampWithoutYear) {
    set_tz("UTC0");
    LogDir log;
    struct tm tm = {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 5;
    tm.tm_hour = 9;
    tm.tm_min = 3;
    tm.tm_sec = 7;
    // timegm reads the fields as UTC, which agrees with the UTC0 zone set above; in another zone
    // the printed hour would differ from 09.
    jump_to(timegm(&tm));
    logserver_initvalues2(0, 0);
    char buf[LOG_TIMESTAMP_MAX + 1];
    time_t now = 0;
    int n = log_gettime(buf, &now);
    // The result is one more than the length of the text: "Jan  5 09:03:07.000000" has 22
    // characters and gives 23, and the form with a year has 26 and gives 27.
    EXPECT_EQ(n, 23);
    EXPECT_EQ(strlen(buf), 22u);
    // The day is padded with a blank, not a zero. The comparison stops before the seconds, which
    // may have moved on since the jump.
    EXPECT_EQ(std::string(buf).substr(0, 13), "Jan  5 09:03:") << buf;
    EXPECT_TRUE(LogDir::like(buf, "Jan  5 09:0#:##.######")) << buf;
    EXPECT_GE(now, timegm(&tm));

    logserver_initvalues2(0, 1);
    n = log_gettime(buf, nullptr);
    EXPECT_EQ(n, 27);
    EXPECT_TRUE(LogDir::like(buf, "2026-01-05 09:0#:##.######")) << buf;

    logserver_initvalues2(0, 0);
    xlog(XLOG_INFO, "%s: x\n", "f");
    auto lines = log.lines("general");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(LogDir::mask(lines[0]), "T |TID| INFO     f: x");
    // The mask reduces both stamp forms to T, so the form without a year has to be checked on the
    // raw line.
    EXPECT_EQ(lines[0].substr(0, 7), "Jan  5 ");
}

// ---- levels -----------------------------------------------------------------------

struct LevelCase {
    const char* what;
    int debug, loglevel, dlr, sat;  // log_setlevels2 arguments (-1: not configured)
    int flags;
    bool in_general, in_debug;
};

// A line passes if the general level or its facility's own level admits it: dlr info passes at
// DLR_LOGLEVEL 2 because the general level is 4. The general file then takes levels up to INFO,
// while the debug file takes whatever passes once some level is above 4. So dlr debug with
// DLR_LOGLEVEL 5 reaches the debug file alone.
const LevelCase kLevels[] = {
    {"debug line at INFO", 0, 4, -1, -1, 0x05, false, false},
    {"debug line at DEBUG2", 0, 6, -1, -1, 0x05, false, true},
    {"info line at DEBUG2", 0, 6, -1, -1, 0x04, true, true},
    {"DEBUG key gives 6", 1, 2, -1, -1, 0x06, false, true},
    {"dlr debug with DLR_LOGLEVEL 5", 0, 4, 5, -1, 0x65, false, true},
    {"dlr debug2 with DLR_LOGLEVEL 5", 0, 4, 5, -1, 0x66, false, false},
    {"dlr info with DLR_LOGLEVEL 2", 0, 4, 2, -1, 0x64, true, false},
    {"sat debug with SAT_LOGLEVEL 5", 0, 4, -1, 5, 0x85, false, true},
    {"warning at ERROR", 0, 2, -1, -1, 0x03, false, false},
};

TEST_F(LogTest, LevelFilterAndDebugFile) {
    for (const auto& c : kLevels) {
        SCOPED_TRACE(c.what);
        LogDir log;
        // The fifth argument, the connector level, stays at -1 because no row uses that facility.
        log_setlevels2(0, 0, c.debug, c.loglevel, -1, c.dlr, c.sat);
        xlog(c.flags, "%s: line\n", "f");
        std::string g = log.read("general");
        std::string d = log.read("debug");
        EXPECT_EQ(g.find("f: line") != std::string::npos, c.in_general) << g;
        EXPECT_EQ(d.find("f: line") != std::string::npos, c.in_debug) << d;
        if (c.in_debug) {
            auto lines = log.lines("debug");
            // The last line is taken because the debug file can also hold the message that
            // log_setlevels2 writes about the new levels.
            std::string last = LogDir::mask(lines.back());
            EXPECT_EQ(last.substr(0, 8), "T |TID| ");
        }
    }
}

TEST_F(LogTest, SetLevels) {
    LogDir log;
    // The debug argument outranks the level 3 beside it and gives 6, and the three unset levels
    // follow the general one.
    log_setlevels2(0, 0, 1, 3, -1, -1, -1);
    EXPECT_EQ(xloglevel, 6);
    EXPECT_EQ(cc_loglevel, 6);
    EXPECT_EQ(dlr_loglevel, 6);
    EXPECT_EQ(sat_loglevel, 6);
    EXPECT_EQ(debug_enabled, 1);
    EXPECT_NE(log.read("debug").find("log_setlevels: loglevels 6/6/6/6"), std::string::npos);

    log_setlevels2(0, 0, 0, 4, 2, 5, 3);
    EXPECT_EQ(xloglevel, 4);
    EXPECT_EQ(cc_loglevel, 2);
    EXPECT_EQ(dlr_loglevel, 5);
    EXPECT_EQ(sat_loglevel, 3);
    EXPECT_EQ(debug_enabled, 1);  // the report level is above 4

    log_setlevels2(0, 0, 0, 4, -1, -1, -1);
    // With all four levels back at 4 nothing can reach the debug file, so the flag drops again.
    EXPECT_EQ(debug_enabled, 0);

    // Levels from the command line stay at the first load, not at a refresh.
    log_setlevels_cmdline(6);
    EXPECT_EQ(xloglevel, 6);
    EXPECT_EQ(debug_enabled, 1);
    // The first argument says that levels came from the command line, the second that this is the
    // first load. With both set the 6 survives; with the second cleared, as below, the configured
    // 2 replaces it.
    log_setlevels2(1, 1, 0, 2, -1, -1, -1);
    EXPECT_EQ(xloglevel, 6);
    log_setlevels2(1, 0, 0, 2, -1, -1, -1);
    EXPECT_EQ(xloglevel, 2);
}

TEST_F(LogTest, DebugLineTurnsDebugOutputOn) {
    LogDir log;
    log_setlevels2(0, 0, 0, 4, -1, -1, -1);
    xloglevel = 5;  // as a module setting the level directly would
    EXPECT_EQ(debug_enabled, 0);
    xlog(XLOG_DEBUG, "%s: d\n", "f");
    // The flag was still off when the line arrived; a line above INFO that passes the filter
    // switches it on, so code that assigns xloglevel directly needs no further call.
    EXPECT_EQ(debug_enabled, 1);
    xlog(XLOG_INFO, "%s: i\n", "f");
    // Both lines are in the debug file, but the general file holds only the INFO line.
    EXPECT_EQ(log.lines("debug").size(), 2u);
    EXPECT_EQ(log.lines("general").size(), 1u);
}

// Names must match exactly: lower case, a trailing blank, an empty text and even FATAL fall back
// to 3, WARNING. A null text gives -1, the same value log_setlevels2 reads as "not configured".
TEST_F(LogTest, LevelNames) {
    LogDir log;
    const std::pair<const char*, int> cases[] = {
        {"DEBUG2", 6}, {"DEBUG", 5},  {"INFO", 4},   {"WARNING", 3}, {"ERROR", 2},
        {"CRITICAL", 1}, {"FATAL", 3}, {"debug", 3}, {"", 3},        {"INFO ", 3},
    };
    for (const auto& [text, level] : cases) EXPECT_EQ(getloglevelfromstr(text), level) << text;
    EXPECT_EQ(getloglevelfromstr(nullptr), -1);
}

// ---- callbacks, capture, stdout, connector lines -----------------------------

int approve_odd(void* obj, int flags) {
    (void)flags;
    // obj is the pointer handed to the log call, so each test line picks approval or refusal
    // through the integer it passes: odd approves, even refuses.
    return (*static_cast<int*>(obj) & 1) ? 1 : 0;
}

TEST_F(LogTest, CallbackDecidesInsteadOfGeneralLevel) {
    LogDir log;
    int yes = 1, no = 2;
    // Approval lets a level 6 line through although the general level is lower, but the general
    // file still holds nothing above INFO, so the text appears only in the debug file.
    xlog_cb(approve_odd, &yes, nullptr, 0x06, "%s: approved debug2\n", "f");
    // Refusal works the other way: an ERROR line that the general level would admit is dropped.
    xlog_cb(approve_odd, &no, nullptr, 0x02, "%s: refused error\n", "f");
    dlr_loglevel = 4;
    // The dlr facility's own level is a second way in: the callback refuses, yet level 4 is within
    // dlr_loglevel.
    xlog_cb(approve_odd, &no, nullptr, 0x64, "%s: dlr rule\n", "f");
    xlog_cb3(approve_odd, &yes, "c9", nullptr, 0x56, "%s: pdu\n", "f");
    xlog_cb3(approve_odd, &no, "c9", nullptr, 0x54, "%s: pdu refused\n", "f");
    std::string d = log.read("debug");
    std::string g = log.read("general");
    EXPECT_NE(d.find("approved debug2"), std::string::npos);
    EXPECT_EQ(g.find("approved debug2"), std::string::npos);
    EXPECT_EQ(g.find("refused"), std::string::npos);
    EXPECT_NE(g.find("dlr rule"), std::string::npos);
    auto pdu = log.lines("pdu.c9");
    ASSERT_EQ(pdu.size(), 1u);
    EXPECT_EQ(LogDir::mask(pdu[0]), "T DEBUG2   f: pdu");
}

// Capturing keeps copies at WARNING or worse as bare message text, without stamp, thread id or
// level word. Of the five lines logged here two qualify; the group line carries no level and is
// left out.
TEST_F(LogTest, CaptureKeepsWarningsAndWorseWithoutPrefix) {
    LogDir log;
    EXPECT_EQ(log_get_captured(), nullptr);
    log_capture();
    xlog(XLOG_WARNING, "%s: w%d\n", "f", 1);
    xlog(XLOG_INFO, "%s: info\n", "f");
    xlog(XLOG_DEBUG, "%s: filtered\n", "f");
    xlog_cb2(nullptr, nullptr, "c1", 0x12, "%s: e%d\n", "f", 2);
    vbuf_t g;
    vbuf_init0(&g);
    vbuf_append(&g, "g");
    xlog_group(&g, "%s: group\n", "f");
    vbuf_freeptr(&g);
    // Fetching ends the capture and hands the buffer to the caller, who must free it. A second
    // fetch therefore gives null, and the ERROR line logged afterwards is not collected.
    pbuf_t* got = log_get_captured();
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(pbuf_size(got), 2);
    EXPECT_STREQ(static_cast<char*>(pbuf_getat(got, 0)), "f: w1\n");
    EXPECT_STREQ(static_cast<char*>(pbuf_getat(got, 1)), "f: e2\n");
    pbuf_free(got);
    EXPECT_EQ(log_get_captured(), nullptr);
    xlog(XLOG_ERROR, "%s: after\n", "f");
    EXPECT_EQ(log_get_captured(), nullptr);
}

TEST_F(LogTest, EchoToStandardOutput) {
    LogDir log;
    logstdout = 1;
    testing::internal::CaptureStdout();
    xlog(XLOG_INFO, "%s: echoed\n", "f");
    xlogconnector(0x10, "c1", nullptr, "whole line\n", time(nullptr));
    std::string out = testing::internal::GetCapturedStdout();
    // Switched off before the checks, so that nothing logged later in the test is echoed.
    logstdout = 0;
    std::istringstream in(out);
    std::string l1, l2;
    std::getline(in, l1);
    std::getline(in, l2);
    EXPECT_EQ(LogDir::mask(l1), "T |TID| INFO     f: echoed");
    // Connector text is echoed as it was passed in, with no stamp added, because xlogconnector
    // expects a finished line.
    EXPECT_EQ(l2, "whole line");
}

TEST_F(LogTest, ConnectorLineWrittenAsGiven) {
    LogDir log;
    char stamp[LOG_TIMESTAMP_MAX + 1];
    time_t now;
    int n = log_gettime(stamp, &now);
    // n counts one more than the characters of the stamp, so n - 1 copies exactly the stamp and
    // the blank is added by hand.
    std::string line = std::string(stamp, static_cast<size_t>(n - 1)) + " (1) SEND OK\n";
    xlogconnector(0x10, "smsc", nullptr, line.c_str(), now);
    xlogconnector(0x50, "smsc", nullptr, "pdu line\n", now);
    // Compared as whole file contents, so an added prefix or a second newline would fail.
    EXPECT_EQ(log.read("connector.smsc"), line);
    EXPECT_EQ(log.read("pdu.smsc"), "pdu line\n");
}

// A line stamped before another thread's, but written after it, takes the
// stamp of the line before it: a file's stamps never go back.  A stamp a
// second or more behind (the clock set back), of another day or no stamp
// at all is written as it is.
TEST_F(LogTest, StampsOfAFileNeverGoBackByAnOvertakenLine) {
    LogDir log;
    const time_t now = time(nullptr);
    const std::vector<std::pair<std::string, std::string>> lines = {
        // as given,                                        as written
        {"2026-12-15 22:52:01.500000 (1) first\n", "2026-12-15 22:52:01.500000 (1) first\n"},
        {"2026-12-15 22:52:01.499990 (2) overtaken\n", "2026-12-15 22:52:01.500000 (2) overtaken\n"},
        {"2026-12-15 22:52:00.600000 (3) overtaken\n", "2026-12-15 22:52:01.500000 (3) overtaken\n"},
        {"2026-12-15 22:52:01.700000 (4) later\n", "2026-12-15 22:52:01.700000 (4) later\n"},
        {"2026-12-15 21:52:01.700000 (5) set back\n", "2026-12-15 21:52:01.700000 (5) set back\n"},
        {"2026-12-15 21:52:01.600000 (6) overtaken\n", "2026-12-15 21:52:01.700000 (6) overtaken\n"},
        {"2026-12-14 23:59:59.999999 (7) a day back\n", "2026-12-14 23:59:59.999999 (7) a day back\n"},
        {"no stamp\n", "no stamp\n"},
        {"Dec 14 23:59:59.999999 (8) no year\n", "Dec 14 23:59:59.999999 (8) no year\n"},
        {"Dec 14 23:59:59.999998 (9) no year\n", "Dec 14 23:59:59.999999 (9) no year\n"},
    };
    std::string expected;
    for (const auto &[given, written] : lines) {
        // The time argument is the same for all the lines, so any correction must come from
        // comparing the stamps in the text.
        xlogconnector(0x50, "smsc", nullptr, given.c_str(), now);
        expected += written;
    }
    EXPECT_EQ(log.read("pdu.smsc"), expected);
}

// ---- directories and file names ---------------------------------------------------

TEST_F(LogTest, DirectoryFromBaseDirectory) {
    TmpDir base;
    // zavdir is a global pointer. It borrows the string inside base for this test and must get its
    // old value back before base is destroyed.
    char* saved = zavdir;
    zavdir = const_cast<char*>(base.path().c_str());
    // With the variable unset, the directory is "log" below the base directory.
    unsetenv("ZAVLOGDIR");
    logserver_alloc();
    xlog(XLOG_INFO, "%s: default dir\n", "f");
    logserver_free();
    // A value that does not start with a slash is resolved below the base directory, not below the
    // current one.
    setenv("ZAVLOGDIR", "rel/logs", 1);
    // The parent has to exist already; the log then creates the last component, "logs".
    mkdir(base.file("rel").c_str(), 0700);
    logserver_alloc();
    xlog(XLOG_INFO, "%s: relative dir\n", "f");
    logserver_free();
    unsetenv("ZAVLOGDIR");
    zavdir = saved;
    EXPECT_NE(TmpDir::read(base.file("log/general")).find("default dir"), std::string::npos);
    EXPECT_NE(TmpDir::read(base.file("rel/logs/general")).find("relative dir"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(base.file("log").c_str(), &st), 0);
    // The directory that the log created is open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No probe file is left behind.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(base.file("log"))) {
        (void)e;
        entries++;
    }
    // Only the general file may be there. The log has to find out whether it can create files, and
    // any trace of that would be counted here.
    EXPECT_EQ(entries, 1);
}

TEST_F(LogTest, UnusableDirectoryIsReportedNotFatal) {
    TmpDir tmp;
    // A regular file in the middle of the path makes creating a directory below it fail even for
    // root, so the case does not depend on who runs the test. The same holds for new files in
    // /proc.
    tmp.write("plainfile", "x");
    struct Case {
        std::string dir;
        std::string message;
    };
    const Case cases[] = {
        {tmp.file("plainfile/log"), "log_getfilename: Can't create log directory `" +
                                        tmp.file("plainfile/log") + "'\n"},
        {"/proc", "log_getfilename: Can't create files in the log directory `/proc'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        setenv("ZAVLOGDIR", c.dir.c_str(), 1);
        logserver_alloc();
        // Capturing starts after logserver_alloc because the directory is tried at the first line
        // written, not at allocation.
        testing::internal::CaptureStderr();
        xlog(XLOG_ERROR, "%s: dropped\n", "f");
        xlog_cb2(nullptr, nullptr, "c1", 0x14, "%s: dropped too\n", "f");
        std::string err = testing::internal::GetCapturedStderr();
        logserver_free();
        unsetenv("ZAVLOGDIR");
        EXPECT_EQ(err, c.message);  // once, not per line
    }
}

TEST_F(LogTest, NothingBeforeAllocOrAfterFree) {
    TmpDir tmp;
    setenv("ZAVLOGDIR", tmp.file("log").c_str(), 1);
    xlog(XLOG_ERROR, "%s: before\n", "f");
    logserver_alloc();
    // A second allocation is refused with -1 and leaves the running log intact, as the next line
    // shows by reaching the file.
    EXPECT_EQ(logserver_alloc(), -1);
    xlog(XLOG_ERROR, "%s: during\n", "f");
    logserver_free();
    xlog(XLOG_ERROR, "%s: after\n", "f");
    // After logserver_free the remaining calls, including a flush and a second free, must do
    // nothing; only the text written in between may be in the file.
    xlogconnector(0x10, "c", nullptr, "after\n", 0);
    logserver_flush();
    logserver_free();
    unsetenv("ZAVLOGDIR");
    std::string g = TmpDir::read(tmp.file("log/general"));
    EXPECT_EQ(g.find("before"), std::string::npos);
    EXPECT_NE(g.find("during"), std::string::npos);
    EXPECT_EQ(g.find("after"), std::string::npos);
}

TEST_F(LogTest, FilesReopenedAfterBeingMovedAway) {
    LogDir log;
    set_tz("UTC0");
    xlog(XLOG_INFO, "%s: one\n", "f");
    // A rename does not disturb an open file, so the log would go on writing to "moved" until it
    // opens the name again. The jump of 6 seconds passes the idle limit of five and brings that
    // about.
    std::filesystem::rename(log.file("general"), log.file("moved"));
    jump_to(time(nullptr) + 6);  // idle for more than five seconds
    xlog(XLOG_INFO, "%s: two\n", "f");
    EXPECT_NE(log.read("moved").find("one"), std::string::npos);
    EXPECT_EQ(log.read("moved").find("two"), std::string::npos);
    EXPECT_NE(log.read("general").find("two"), std::string::npos);
}

// ---- rotation settings ----------------------------------------------------------------

TEST_F(LogTest, RotationSettings) {
    LogDir log;
    rotate_params_t g, d;
    // A null text and an empty one both mean "not configured" and give 1 GiB with 10 generations.
    log_update_rotate_values2(nullptr, "");
    log_get_rotate_params(&g, &d);
    EXPECT_EQ(g.secs, 0);
    EXPECT_EQ(g.size, int64_t{1} << 30);
    EXPECT_EQ(g.count, 10);
    EXPECT_EQ(d.size, int64_t{1} << 30);

    // Period and size exclude each other: "1d" sets 86400 seconds and clears the size, while
    // "100M:3" does the reverse and also replaces the count. Without a colon part the count stays
    // at 10.
    log_update_rotate_values2("1d", "100M:3");
    log_get_rotate_params(&g, &d);
    EXPECT_EQ(g.secs, 86400);
    EXPECT_EQ(g.size, 0);
    EXPECT_EQ(g.count, 10);
    EXPECT_EQ(d.secs, 0);
    EXPECT_EQ(d.size, 100 * 1048576);
    EXPECT_EQ(d.count, 3);

    // The general settings are cleared here and stay at zero until they are configured again.
    logserver_initvalues2(0, 1);
    log_get_rotate_params(&g, nullptr);
    EXPECT_EQ(g.secs, 0);
    EXPECT_EQ(g.size, 0);

    struct Case {
        const char* text;
        int result;
        rotate_params_t expect;
    };
    // The result tells what was parsed: 1 a period, 2 a size, 0 neither. "2w" is 2 * 7 * 86400 =
    // 1209600 seconds and "10k:4" is 10240 bytes with 4 generations. The rejected texts must leave
    // 11, 22 and 7 as they were, even "5:3x", whose first half is valid.
    const Case cases[] = {
        {"1h", 1, {3600, 0, 7}},
        {"30", 1, {30, 0, 7}},
        {"2w", 1, {1209600, 0, 7}},
        {"10k:4", 2, {0, 10240, 4}},
        {"2G:1", 2, {0, int64_t{2} << 30, 1}},
        {"1 h", 0, {11, 22, 7}},
        {"0m", 0, {11, 22, 7}},
        {"5:3x", 0, {11, 22, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        rotate_params_t rp = {11, 22, 7};
        EXPECT_EQ(log_parse_rotate_values("ROTATELOGS", c.text, &rp), c.result);
        EXPECT_EQ(rp.secs, c.expect.secs);
        EXPECT_EQ(rp.size, c.expect.size);
        EXPECT_EQ(rp.count, c.expect.count);
    }
    // A huge period is clamped instead of wrapping into a negative one.
    rotate_params_t rp = {0, 0, 0};
    EXPECT_EQ(log_parse_rotate_values("ROTATELOGS", "99999999999w", &rp), 1);
    EXPECT_GT(rp.secs, 0);
}

// ---- size rotation ---------------------------------------------------------------------

TEST_F(LogTest, FileOfExactlyTheLimitIsNotRotated) {
    LogDir log;
    xlog(XLOG_INFO, "%s: line %d\n", "f", 1);
    int64_t one = static_cast<int64_t>(std::filesystem::file_size(log.file("general")));
    // The lines are equally long, as the stamp, the level column and the one-digit number have
    // fixed widths. Two lines therefore fill the limit exactly, which is still allowed, and the
    // third exceeds it.
    rotate_params_t rp = {0, 2 * one, 2};
    log_set_rotate_params(&rp, nullptr);
    xlog(XLOG_INFO, "%s: line %d\n", "f", 2);
    EXPECT_FALSE(log.exists("general.1"));
    xlog(XLOG_INFO, "%s: line %d\n", "f", 3);
    ASSERT_TRUE(log.exists("general.1"));
    // The size is checked after a line is written, so the line that crossed the limit moves away
    // with the old file.
    EXPECT_EQ(log.lines("general.1").size(), 3u);
    // The new file starts with the version banner.
    auto fresh = log.lines("general");
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_TRUE(LogDir::like(LogDir::mask(fresh[0]),
                             "T |TID| INFO     zavd running (version 7.2.35.%%%%%%/####-##-##, "
                             "Linux 64-bit)"))
        << fresh[0];
}

TEST_F(LogTest, SizeRotationKeepsExactlyTheConfiguredGenerations) {
    set_tz("UTC0");
    LogDir log;
    // Ten bytes are less than any log line, so each line written can trigger a rotation of its
    // own.
    rotate_params_t rp = {0, 10, 3};
    log_set_rotate_params(&rp, nullptr);
    time_t base = time(nullptr);
    for (int i = 1; i <= 6; i++) {
        jump_to(base + 2 * i);  // at most one size rotation per second
        xlog(XLOG_INFO, "%s: gen %d\n", "f", i);
    }
    EXPECT_EQ(log.files(),
              (std::vector<std::string>{"general", "general.1", "general.2", "general.3"}));
    // Newest first: general.1 holds line 6, general.3 line 4.
    for (int g = 1; g <= 3; g++) {
        std::string content = log.read("general." + std::to_string(g));
        EXPECT_NE(content.find("f: gen " + std::to_string(7 - g) + "\n"), std::string::npos)
            << g << ": " << content;
    }
}

TEST_F(LogTest, OneSizeRotationPerSecond) {
    set_tz("UTC0");
    LogDir log;
    rotate_params_t rp = {0, 10, 5};
    log_set_rotate_params(&rp, nullptr);
    jump_to(time(nullptr) + 100);
    for (int i = 0; i < 5; i++) xlog(XLOG_INFO, "%s: burst %d\n", "f", i);
    // The burst may straddle one second boundary, never more.
    EXPECT_TRUE(log.exists("general.1"));
    // Each of the five lines exceeds the limit, but one rotation a second allows two at most if
    // the burst crosses a boundary. So general.2 may exist and general.3 may not.
    EXPECT_FALSE(log.exists("general.3"));
}

TEST_F(LogTest, DebugFileRotatesWithItsOwnSettings) {
    set_tz("UTC0");
    LogDir log;
    log_setlevels2(0, 0, 0, 6, -1, -1, -1);
    // The general file gets 1 MiB and the debug file 10 bytes, so one short debug line rotates the
    // debug file and cannot touch the other.
    rotate_params_t g = {0, 1 << 20, 2}, d = {0, 10, 2};
    log_set_rotate_params(&g, &d);
    jump_to(time(nullptr) + 5);
    xlog(XLOG_DEBUG, "%s: d1\n", "f");
    EXPECT_TRUE(log.exists("debug.1"));
    EXPECT_FALSE(log.exists("general.1"));
}

TEST_F(LogTest, ConnectorOwnSizeSettings) {
    LogDir log;
    rotate_params_t own = {0, 10, 2};
    xlogconnector(0x10, "c1", &own, "first line of the connector\n", xgetsecs2("t"));
    EXPECT_TRUE(log.exists("connector.c1.1"));
    // Unlike the general file, which starts again with a version banner, a connector file is not
    // recreated until its next line.
    EXPECT_FALSE(log.exists("connector.c1"));
    // A PDU line through xlog_cb3 uses the connector's size too.
    xlog_cb3(nullptr, nullptr, "c1", &own, 0x54, "%s: pdu line longer than ten\n", "f");
    EXPECT_TRUE(log.exists("pdu.c1.1"));
}

// ---- time rotation ---------------------------------------------------------------------

TEST_F(LogTest, DailyRotationNamesTheDayThatEnded) {
    set_tz("XST-9");  // east of UTC
    LogDir log;
    rotate_params_t rp = {86400, 0, 0};
    log_set_rotate_params(&rp, nullptr);
    time_t now = xgetsecs2("t");
    xlog(XLOG_INFO, "%s: yesterday\n", "f");
    xlog(0x34, "%s: orphan\n", "f");
    // Taken before the jump, because the suffix names the day whose lines are in the file and not
    // the day of the rotation.
    std::string day = local_digits(now, "%Y%m%d");
    // Finds the next local midnight as UTC seconds: shift to local time, round down to the day,
    // add a day, shift back. For now = 72000, which is 05:00 local on day 1, 104400 rounds down to
    // 86400, plus 86400 is 172800, minus 32400 is 140400, the start of local day 2.
    time_t midnight = (now + 9 * 3600) / 86400 * 86400 + 86400 - 9 * 3600;
    jump_to(midnight + 1);
    xlog(XLOG_INFO, "%s: today\n", "f");
    EXPECT_TRUE(log.exists("general." + day)) << ::testing::PrintToString(log.files());
    EXPECT_NE(log.read("general." + day).find("yesterday"), std::string::npos);
    EXPECT_EQ(log.read("general." + day).find("today"), std::string::npos);
    EXPECT_NE(log.read("general").find("today"), std::string::npos);
    // The orphans file was rotated although no new orphan line arrived; the general line after
    // midnight moved it too. It does not reappear, since nothing was written to it.
    EXPECT_TRUE(log.exists("orphans." + day));
    EXPECT_FALSE(log.exists("orphans"));
}

TEST_F(LogTest, HourlyRotationNamesTheHourStart) {
    set_tz("UTC0");
    LogDir log;
    rotate_params_t rp = {3600, 0, 0};
    log_set_rotate_params(&rp, nullptr);
    time_t now = xgetsecs2("t");
    xlog(XLOG_INFO, "%s: this hour\n", "f");
    // Dividing and multiplying by 3600 rounds down to the start of the hour. A period shorter than
    // a day needs the long suffix of 14 digits, where daily rotation uses 8.
    std::string stamp = local_digits(now / 3600 * 3600, "%Y%m%d%H%M%S");
    jump_to(now / 3600 * 3600 + 3600);
    logserver_flush();  // the main loop's pass rotates too
    EXPECT_TRUE(log.exists("general." + stamp)) << ::testing::PrintToString(log.files());
    EXPECT_EQ(stamp.size(), 14u);
    EXPECT_EQ(stamp.substr(10), "0000");
}

TEST_F(LogTest, SizeRotationRightAfterTimeRotationEastOfUtc) {
    set_tz("XST-9");
    LogDir log;
    rotate_params_t rp = {3600, 0, 0};
    log_set_rotate_params(&rp, nullptr);
    time_t now = xgetsecs2("t");
    xlog(XLOG_INFO, "%s: before\n", "f");
    jump_to(now / 3600 * 3600 + 3600);
    xlog(XLOG_INFO, "%s: after the period\n", "f");
    // The size limit is added only now, so that the rotation at the hour is purely one by time.
    // The next line must then rotate by size at once. Nine hours east of UTC, a last rotation
    // noted in local seconds and compared with UTC ones would seem to lie in the future and hold
    // this back.
    rotate_params_t both = {3600, 10, 2};
    log_set_rotate_params(&both, nullptr);
    xlog(XLOG_INFO, "%s: past the size limit\n", "f");
    EXPECT_TRUE(log.exists("general.1")) << ::testing::PrintToString(log.files());
}

// Stands in for a module that knows its own objects. It names each one by facility, with the level
// digit left at zero, and by name, and passes ctx through unchanged. Without such a walker the log
// would not be told which per-object files are due at a period's end.
void walk_objects(log_rotate_add_t add, void* ctx, void* arg) {
    (void)arg;
    add(0x10, "c1", ctx);
    add(0x50, "c1", ctx);
    add(0x40, "p1", ctx);
    add(0x90, "d1", ctx);
    add(0xC0, "g1", ctx);
    add(0xA0, "s1", ctx);
}

TEST_F(LogTest, TimeRotationWalksRegisteredObjects) {
    set_tz("UTC0");
    LogDir log;
    // The registration is global, so the fixture's TearDown clears it.
    ASSERT_EQ(log_add_rotate_walker(walk_objects, nullptr), 0);
    rotate_params_t rp = {3600, 0, 0};
    log_set_rotate_params(&rp, nullptr);
    time_t now = xgetsecs2("t");
    const char* names[] = {"c1", "c1", "p1", "d1", "g1", "s1"};
    // Paired by index with names; the facility digits match those that walk_objects reports, while
    // the 4 adds the INFO level needed for writing a line.
    const int facs[] = {0x14, 0x54, 0x44, 0x94, 0xC4, 0xA4};
    for (int i = 0; i < 6; i++) xlog_cb2(nullptr, nullptr, names[i], facs[i], "%s: x\n", "f");
    std::string stamp = local_digits(now / 3600 * 3600, "%Y%m%d%H%M%S");
    jump_to(now / 3600 * 3600 + 3600);
    // One general line in the new hour is enough to rotate the files of all the objects walked,
    // none of which is written to again.
    xlog(XLOG_INFO, "%s: next hour\n", "f");
    for (const char* f : {"connector.c1", "pdu.c1", "plugin.p1", "db.d1", "group.g1"}) {
        EXPECT_TRUE(log.exists(std::string(f) + "." + stamp)) << f;
        // Rotation renames the file, so the old name is free until that object logs again.
        EXPECT_FALSE(log.exists(f)) << f;
    }
    // Service files are not rotated by time.
    EXPECT_TRUE(log.exists("service.s1"));
}

TEST_F(LogTest, ConnectorOwnPeriod) {
    set_tz("UTC0");
    LogDir log;
    // The period comes with each call and not from the global settings, which remain without one.
    rotate_params_t own = {3600, 0, 0};
    time_t now = xgetsecs2("t");
    xlogconnector(0x10, "c1", &own, "first hour\n", now);
    std::string stamp = local_digits(now / 3600 * 3600, "%Y%m%d%H%M%S");
    jump_to(now / 3600 * 3600 + 3600);
    xlogconnector(0x10, "c1", &own, "second hour\n", xgetsecs2("t"));
    EXPECT_EQ(log.read("connector.c1." + stamp), "first hour\n");
    EXPECT_EQ(log.read("connector.c1"), "second hour\n");
    // The global period is 0: the general file is not rotated.
    xlog(XLOG_INFO, "%s: general\n", "f");
    // The three are the rotated connector file, its successor and general; a rotated general file
    // would make a fourth.
    EXPECT_EQ(log.files().size(), 3u);
}

// ---- version -------------------------------------------------------------------------

TEST_F(LogTest, VersionTexts) {
    char buf[VERSION_BUFSIZE];
    // The caller's buffer is also the return value, so the call can be used directly as an
    // argument.
    EXPECT_EQ(version_get(buf, "7.2.35"), buf);
    EXPECT_TRUE(LogDir::like(buf, "7.2.35.%%%%%%/####-##-##")) << buf;
    EXPECT_STREQ(version_getos(), "Linux 64-bit");
    testing::internal::CaptureStdout();
    version_info2("ZAVSINK", "2.1.2");
    std::string out = testing::internal::GetCapturedStdout();
    std::istringstream in(out);
    std::string a, b, c;
    std::getline(in, a);
    std::getline(in, b);
    std::getline(in, c);
    EXPECT_TRUE(LogDir::like(b, "ZAVSINK 2.1.2.%%%%%%/####-##-## (Linux 64-bit)")) << b;
    // The frame is as long as the text it encloses, so it must be computed from the version line
    // and not be a fixed row of dashes.
    EXPECT_EQ(a, std::string(b.size(), '-'));
    EXPECT_EQ(c, a);
}

// ---- settings read from "server.cfg" -------------------------------------------------

// A scratch base directory whose "server.cfg" the tests write and load
// through the configuration store.
class LogConfTest : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        saved_zavdir_ = zavdir;
        // A heap copy is needed because TearDown releases zavdir with oqa_free. It has to be in
        // place before dynconf3_init, and the old pointer is kept so that it can be put back.
        zavdir = xstrdup(base_.path().c_str());
        zav_envp = nullptr;
        ASSERT_EQ(dynconf3_init(), 0);
    }
    // Undoes SetUp in reverse: the store goes first while zavdir is still valid, then the path,
    // and the base class last.
    void TearDown() override {
        dynconf3_destroy();
        oqa_free(zavdir);
        zavdir = saved_zavdir_;
        LogTest::TearDown();
    }
    // Loads `text` as "server.cfg"; the caller discards or uses the result.
    dynconf3_t* load(const std::string& text) {
        base_.write("server.cfg", text);
        dynconf3_t* conf = dynconf3_new();
        // ASSERT_NE would need a function returning void, so this only records the failure and
        // each caller that dereferences the result checks it again.
        EXPECT_NE(conf, nullptr) << text;
        return conf;
    }

private:
    TmpDir base_;
    char* saved_zavdir_ = nullptr;
};

struct ConfLevelCase {
    const char* what;
    const char* cfg;
    int general, cc, dlr, sat, debug;
};

// Keys that are absent follow LOGLEVEL, and LOGLEVEL itself defaults to INFO. DEBUG beats LOGLEVEL
// unless its value is 0. The debug column is 1 as soon as one of the four levels is above 4, so
// SAT_LOGLEVEL=DEBUG2 alone gives 4, 4, 4, 6 and 1.
const ConfLevelCase kConfLevels[] = {
    {"nothing configured", "", 4, 4, 4, 4, 0},
    {"level name", "LOGLEVEL=ERROR\n", 2, 2, 2, 2, 0},
    {"DEBUG means DEBUG2", "DEBUG=1\nLOGLEVEL=ERROR\n", 6, 6, 6, 6, 1},
    {"DEBUG as a bare key", "DEBUG\n", 6, 6, 6, 6, 1},
    {"DEBUG=0 is off", "DEBUG=0\nLOGLEVEL=WARNING\n", 3, 3, 3, 3, 0},
    {"own levels", "LOGLEVEL=WARNING\nCONNECTOR_LOGLEVEL=CRITICAL\nDLR_LOGLEVEL=DEBUG\nSAT_LOGLEVEL=INFO\n",
     3, 1, 5, 4, 1},
    {"report level alone turns debug output on", "SAT_LOGLEVEL=DEBUG2\n", 4, 4, 4, 6, 1},
    // The level type takes level names only; any other text is WARNING.
    {"number is not a level name", "LOGLEVEL=6\n", 3, 3, 3, 3, 0},
    {"lower case is not a level name", "LOGLEVEL=debug\n", 3, 3, 3, 3, 0},
};

TEST_F(LogConfTest, LevelsFromConfiguration) {
    for (const auto& c : kConfLevels) {
        SCOPED_TRACE(c.what);
        LogDir log;
        dynconf3_t* conf = load(c.cfg);
        ASSERT_NE(conf, nullptr);
        log_setlevels2(0, 0, 0, 0, 0, 0, 0);  // something the configuration must replace
        log_setlevels(conf, 0, 1);
        EXPECT_EQ(xloglevel, c.general);
        EXPECT_EQ(cc_loglevel, c.cc);
        EXPECT_EQ(dlr_loglevel, c.dlr);
        EXPECT_EQ(sat_loglevel, c.sat);
        EXPECT_EQ(debug_enabled, c.debug);
        // Each row loads its own configuration and never makes it the current one, so the test has
        // to discard it.
        dynconf3_discard(conf);
    }
}

TEST_F(LogConfTest, CommandLineLevelsWinOnlyAtTheFirstLoad) {
    LogDir log;
    dynconf3_t* conf = load("LOGLEVEL=ERROR\n");
    ASSERT_NE(conf, nullptr);
    log_setlevels_cmdline(XLOG_DEBUG2);
    log_setlevels(conf, 1, 1);
    EXPECT_EQ(xloglevel, 6);
    EXPECT_EQ(debug_enabled, 1);
    log_setlevels(conf, 1, 0);  // a refresh applies the configured levels
    EXPECT_EQ(xloglevel, 2);
    EXPECT_EQ(cc_loglevel, 2);
    EXPECT_EQ(debug_enabled, 0);

    // A null configuration is the current one.
    dynconf3_use(conf);
    // Moves the levels away from 2 first, so the 2 expected below can only come from the current
    // configuration.
    log_setlevels_cmdline(XLOG_INFO);
    log_setlevels(nullptr, 0, 0);
    EXPECT_EQ(xloglevel, 2);
    // Without a current configuration every key takes its default.
    dynconf3_use(nullptr);
    log_setlevels(nullptr, 0, 0);
    EXPECT_EQ(xloglevel, 4);
    EXPECT_EQ(sat_loglevel, 4);
}

TEST_F(LogConfTest, InitValuesFromConfiguration) {
    {
        LogDir log;
        dynconf3_t* conf = load("NOLOGSERVER=1\nLOGYEAR=0\n");
        ASSERT_NE(conf, nullptr);
        // Non-zero start values make the difference visible: logserver_initvalues clears the
        // general settings but leaves the debug ones, so d.secs is still 3600.
        rotate_params_t rp = {3600, 1000, 2};
        log_set_rotate_params(&rp, &rp);
        logserver_initvalues(conf);
        rotate_params_t g, d;
        log_get_rotate_params(&g, &d);
        EXPECT_EQ(g.secs, 0);  // until log_update_rotate_values
        EXPECT_EQ(g.size, 0);
        EXPECT_EQ(g.count, 0);
        EXPECT_EQ(d.secs, 3600);
        EXPECT_EQ(logyear, 0);
        log_enable_flushlogs();
        xlog(XLOG_INFO, "%s: flushed\n", "f");
        auto lines = log.lines("general");
        ASSERT_EQ(lines.size(), 1u);  // NOLOGSERVER: flushed after every line
        EXPECT_EQ(LogDir::mask(lines[0]), "T |TID| INFO     f: flushed");
        // The two ? before # leave room for a month name and for a day padded with a blank, as
        // LOGYEAR=0 asks for.
        EXPECT_TRUE(LogDir::like(lines[0].substr(0, 22), "??? ?# ##:##:##.######")) << lines[0];
        dynconf3_discard(conf);
    }
    {
        LogDir log;
        dynconf3_t* conf = load("");
        ASSERT_NE(conf, nullptr);
        // Sets the opposite of both defaults, so an empty configuration has to change them back to
        // a year in the stamp and no flush after each line.
        logserver_initvalues2(1, 0);
        logserver_initvalues(conf);
        EXPECT_EQ(logyear, 1);
        // Same call as in the first block, but without NOLOGSERVER it does not flush each line:
        // the file stays empty until logserver_flush.
        log_enable_flushlogs();
        xlog(XLOG_INFO, "%s: buffered\n", "f");
        EXPECT_EQ(log.read("general"), "");  // left to the standard library
        logserver_flush();
        auto lines = log.lines("general");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(LogDir::like(lines[0].substr(0, 26), "####-##-## ##:##:##.######")) << lines[0];
        dynconf3_discard(conf);
    }
}

TEST_F(LogConfTest, RotationFromConfiguration) {
    struct Case {
        const char* what;
        const char* cfg;
        rotate_params_t global, debug;
    };
    const int64_t G = int64_t{1} << 30;
    // The debug settings start as a copy of the general result and then apply their own key. With
    // ROTATELOGS=5k:2 and ROTATELOGS_DEBUG=2h, the general file gets 5120 bytes and count 2; the
    // debug file gets 7200 seconds, loses the size and keeps the count 2.
    const Case cases[] = {
        {"absent: 1 GiB, 10 generations", "", {0, G, 10}, {0, G, 10}},
        {"empty values", "ROTATELOGS=\nROTATELOGS_DEBUG=\n", {0, G, 10}, {0, G, 10}},
        {"period and size", "ROTATELOGS=1d\nROTATELOGS_DEBUG=100M:3\n", {86400, 0, 10},
         {0, 100 * 1048576, 3}},
        {"debug starts from the general result", "ROTATELOGS=5k:2\nROTATELOGS_DEBUG=2h\n",
         {0, 5120, 2}, {7200, 0, 2}},
        {"debug only", "ROTATELOGS_DEBUG=2h\n", {0, G, 10}, {7200, 0, 10}},
        {"syntax error keeps the defaults", "ROTATELOGS=1 h\n", {0, G, 10}, {0, G, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogDir log;
        dynconf3_t* conf = load(c.cfg);
        ASSERT_NE(conf, nullptr);
        log_update_rotate_values(conf);
        rotate_params_t g, d;
        log_get_rotate_params(&g, &d);
        EXPECT_EQ(g.secs, c.global.secs);
        EXPECT_EQ(g.size, c.global.size);
        EXPECT_EQ(g.count, c.global.count);
        EXPECT_EQ(d.secs, c.debug.secs);
        EXPECT_EQ(d.size, c.debug.size);
        EXPECT_EQ(d.count, c.debug.count);
        dynconf3_discard(conf);
    }

    // A null configuration is the current one.
    LogDir log;
    // The loaded configuration goes straight to the store, so there is nothing to discard here.
    dynconf3_use(load("ROTATELOGS=1h\n"));
    log_update_rotate_values(nullptr);
    rotate_params_t g;
    log_get_rotate_params(&g, nullptr);
    EXPECT_EQ(g.secs, 3600);
}

// ---- concurrency ------------------------------------------------------------------------

// Every line written by many threads while the file is rotated by size is
// found afterwards, once, in the file or one of its generations.
TEST(LogConcurrency, NoLineLostDuringSizeRotation) {
    LogDir log;
    log_enable_flushlogs();
    // At most one size rotation happens in a second and the wait below lasts about 10 seconds, so
    // 50 generations are never used up and no line can be lost by falling off the end.
    rotate_params_t rp = {0, 32 * 1024, 50};
    log_set_rotate_params(&rp, nullptr);
    constexpr int kThreads = 8;
    std::atomic<bool> stop{false};
    // One slot for each thread, written once just before the thread ends and read after the join,
    // so it needs no lock.
    std::vector<int> written(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // Size rotation happens at most once a second, so the writers run
            // for a few seconds; a short pause now and then keeps the files small.
            int n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                xlog(XLOG_INFO, "%s: t=%d n=%d\n", "worker", t, n);
                if (++n % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            written[static_cast<size_t>(t)] = n;
        });
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends as soon as two rotations have happened under load; the deadline keeps a log that never
    // rotates from hanging the test.
    while (!log.exists("general.2") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    for (auto& th : threads) th.join();
    // Joining comes first so that no writer is left, then the flush, so the files are complete
    // when they are read.
    logserver_flush();
    EXPECT_TRUE(log.exists("general.2"));
    EXPECT_FALSE(log.exists("general.51"));

    std::vector<std::vector<int>> seen(kThreads);
    for (const auto& name : log.files()) {
        for (const auto& line : log.lines(name)) {
            size_t pos = line.find("worker: t=");
            // Skips the version banner that begins each rotated general file.
            if (pos == std::string::npos) continue;
            int t = -1, n = -1;
            ASSERT_EQ(sscanf(line.c_str() + pos, "worker: t=%d n=%d", &t, &n), 2) << line;
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            seen[static_cast<size_t>(t)].push_back(n);
        }
    }
    for (int t = 0; t < kThreads; t++) {
        auto& v = seen[static_cast<size_t>(t)];
        // The files are visited by name, not by age, so the numbers come out of order. Once
        // sorted, the right count together with v[i] == i rules out both a missing line and a
        // repeated one.
        std::sort(v.begin(), v.end());
        ASSERT_EQ(static_cast<int>(v.size()), written[static_cast<size_t>(t)]) << "thread " << t;
        for (int i = 0; i < static_cast<int>(v.size()); i++) ASSERT_EQ(v[static_cast<size_t>(i)], i);
    }
}

// Buffered lines leave in chunks written outside the log's locks: each
// thread's lines of one file still reach it whole and in the order written.
TEST(LogConcurrency, BufferedLinesKeepEachThreadsOrder) {
    LogDir log;
    log_enable_flushlogs();
    constexpr int kThreads = 6;
    constexpr int kLines = 3000;  // some 200 KB a file: many chunks
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            std::string name = "c";
            // Six threads share two names, so three threads compete for each file.
            name += std::to_string(t % 2);
            for (int i = 0; i < kLines; i++) {
                char line[128];
                snprintf(line, sizeof line, "t=%d n=%d %s\n", t, i, "................................");
                xlogconnector(0x10, name.c_str(), nullptr, line, xgetsecs2("t"));
                // Mixes in traffic to a third file. The condition holds for i = 0, 500 up to 2500,
                // six lines a thread and 36 in all, which is the figure checked at the end.
                if (i % 500 == 0) xlog(XLOG_INFO, "%s: t=%d n=%d\n", "worker", t, i);
            }
        });
    }
    for (auto& th : threads) th.join();
    logserver_flush();
    // Holds the number each thread's next line must carry. The lines are not sorted here, so a
    // lost, repeated or swapped line fails at the spot where it occurs.
    std::vector<int> next(kThreads, 0);
    for (const char* file : {"connector.c0", "connector.c1"}) {
        for (const auto& line : log.lines(file)) {
            int t = -1, n = -1;
            ASSERT_EQ(sscanf(line.c_str(), "t=%d n=%d", &t, &n), 2) << line;
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            ASSERT_EQ(n, next[static_cast<size_t>(t)]) << "thread " << t << " in " << file;
            ++next[static_cast<size_t>(t)];
        }
    }
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(next[static_cast<size_t>(t)], kLines) << "thread " << t;
    EXPECT_EQ(log.lines("general").size(), static_cast<size_t>(kThreads * kLines / 500));
}

// Levels, capture and connector lines change and flow from several threads.
TEST(LogConcurrency, SettingsChangeWhileThreadsLog) {
    LogDir log;
    // Started before the threads, so no warning can be logged too early to be captured.
    log_capture();
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            std::string name = "c";
            name += std::to_string(t % 2);
            for (int i = 0; i < kLines; i++) {
                xlog(XLOG_WARNING, "%s: w %d %d\n", "f", t, i);
                xlog(XLOG_DEBUG, "%s: maybe\n", "f");
                xlogconnector(0x10, name.c_str(), nullptr, "conn\n", xgetsecs2("t"));
            }
        });
    }
    for (int i = 0; i < 200; i++) {
        // The level flips between 6 and 3. WARNING passes at both, so its lines can be counted
        // exactly; whether a DEBUG line passes depends on the moment, so those are not counted.
        log_setlevels2(0, 0, 0, (i % 2) ? 6 : 3, -1, -1, -1);
        // One GiB is never reached, so the settings are replaced during logging without a rotation
        // that would spread lines over more files.
        rotate_params_t rp = {0, int64_t{1} << 30, 3};
        log_set_rotate_params(&rp, nullptr);
    }
    for (auto& th : threads) th.join();
    pbuf_t* got = log_get_captured();
    ASSERT_NE(got, nullptr);
    // Four threads with 300 warnings each must give 1200 captured lines, whatever the level was at
    // the time.
    EXPECT_EQ(pbuf_size(got), kThreads * kLines);
    pbuf_free(got);
    EXPECT_EQ(log.lines("connector.c0").size() + log.lines("connector.c1").size(),
              static_cast<size_t>(kThreads * kLines));
}

// The configured settings are applied from the current configuration while
// other threads log and the current configuration is swapped.
TEST(LogConcurrency, ConfiguredSettingsWhileConfigurationSwaps) {
    TmpDir base;
    // This test has no fixture, so it swaps zavdir and starts the store by hand, and undoes both
    // at the end in reverse order.
    char* saved_zavdir = zavdir;
    zavdir = xstrdup(base.path().c_str());
    zav_envp = nullptr;
    ASSERT_EQ(dynconf3_init(), 0);
    {
        // The inner block closes the log directory before the store is destroyed and zavdir is
        // freed.
        LogDir log;
        const char* texts[] = {"LOGLEVEL=DEBUG\nROTATELOGS=1d\n",
                               "LOGLEVEL=ERROR\nDLR_LOGLEVEL=INFO\nROTATELOGS=10M:2\n"};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; t++) {
            threads.emplace_back([&stop, t] {
                int i = 0;
                // At least 50 passes are made even if stop is set early, so a slow-starting thread
                // still overlaps with some work.
                while (!stop.load() || i < 50) {
                    xlog(XLOG_WARNING, "%s: w %d %d\n", "f", t, i);
                    xlog(XLOG_DEBUG, "%s: d\n", "f");
                    // One worker applies settings from the current configuration while the main
                    // thread does the same and also replaces it, so the two compete over both the
                    // levels and the pointer.
                    if (t == 0) {
                        log_setlevels(nullptr, 0, 0);
                        log_update_rotate_values(nullptr);
                    }
                    ++i;
                }
            });
        }
        for (int i = 0; i < 60; i++) {
            base.write("server.cfg", texts[i % 2]);
            dynconf3_t* conf = dynconf3_new();
            if (conf == nullptr) {
                ADD_FAILURE() << "load " << i;
                // Leaves the loop instead of returning, because the threads must still be joined:
                // destroying a joinable std::thread ends the program.
                break;
            }
            // conf is still known to this thread alone; the next call makes it the current one for
            // the others.
            logserver_initvalues(conf);
            dynconf3_use(conf);
            log_setlevels(nullptr, 0, 0);
            log_update_rotate_values(nullptr);
        }
        stop = true;
        for (auto& th : threads) th.join();
        // A reader may have mixed two configurations while they swapped;
        // one more pass settles on the current one.
        log_setlevels(nullptr, 0, 0);
        log_update_rotate_values(nullptr);
        // The last pass has i = 59, which is odd, so the second text is in force: ERROR, INFO for
        // dlr, and 10M:2.
        EXPECT_EQ(xloglevel, XLOG_ERROR);
        EXPECT_EQ(dlr_loglevel, XLOG_INFO);
        rotate_params_t g;
        log_get_rotate_params(&g, nullptr);
        EXPECT_EQ(g.size, 10 * 1048576);
        EXPECT_EQ(g.count, 2);
        // There is no TearDown to reset the levels, so they are put back here for the tests that
        // follow.
        log_setlevels2(0, 0, 0, XLOG_INFO, -1, -1, -1);
    }
    dynconf3_destroy();
    oqa_free(zavdir);
    zavdir = saved_zavdir;
}

// ---- text from outside ---------------------------------------------------------

struct SafeCase {
    const char* what;
    // A std::string and not a C string, because one case has a NUL in the middle.
    std::string text;
    bool with_len;  // pass the length (else up to the NUL)
    std::string expected;
};

// Longer than LOG_SAFE_SHOWN. It must stay above kSafe, since objects at this scope are
// initialised in order of definition.
const std::string k300(300, 'a');

// Control bytes become \x and two hex digits, and a backslash is doubled, so a text that merely
// looks like an escape can be told from a real one. Bytes above 0x7f pass unchanged, which keeps
// UTF-8 readable. The cap counts input bytes: 300 of them show the first LOG_SAFE_SHOWN and then
// the full length.
const SafeCase kSafe[] = {
    {"plain", "alice", false, "alice"},
    {"empty", "", false, ""},
    {"line feed", "x\n2026-12-15 00:00:00.000000 CRITICAL zavd will shut down", false,
     "x\\x0a2026-12-15 00:00:00.000000 CRITICAL zavd will shut down"},
    {"carriage return and tab", "a\r\tb", false, "a\\x0d\\x09b"},
    {"escape and delete", "\x1b[2J\x7f", false, "\\x1b[2J\\x7f"},
    {"backslash is not mistaken for an escape", "a\\x0ab", false, "a\\\\x0ab"},
    {"NUL inside a counted text", std::string("a\0b", 3), true, "a\\x00b"},
    {"UTF-8 kept", "Gr\xc3\xbc\xc3\x9f" "e", false, "Gr\xc3\xbc\xc3\x9f" "e"},
    {"exactly the shown length", std::string(LOG_SAFE_SHOWN, 'a'), false, std::string(LOG_SAFE_SHOWN, 'a')},
    {"one byte more", std::string(LOG_SAFE_SHOWN + 1, 'a'), false,
     std::string(LOG_SAFE_SHOWN, 'a') + "...(257 bytes)"},
    {"counted text shorter than its buffer", k300, true, std::string(LOG_SAFE_SHOWN, 'a') + "...(300 bytes)"},
    {"99 KB name", std::string(99 * 1024, 'n'), false, std::string(LOG_SAFE_SHOWN, 'n') + "...(101376 bytes)"},
};

TEST(LogSafeText, EscapesControlBytesAndCapsLength) {
    for (const SafeCase& c : kSafe) {
        SCOPED_TRACE(c.what);
        logsafe_t out;
        const char* r = log_safe(&out, c.text.data(), c.with_len ? static_cast<int>(c.text.size()) : -1);
        EXPECT_EQ(r, out.text);
        EXPECT_EQ(std::string(r), c.expected);
        // The wrapper class must give the same text as the function. Its temporary lives to the
        // end of the full expression, so c_str() stays valid for the comparison.
        EXPECT_EQ(LogSafe(c.text.data(), c.with_len ? static_cast<int>(c.text.size()) : -1).c_str(), c.expected);
    }
    logsafe_t out;
    // A null text gives an empty string, and a length of 0 does so even when the text is not
    // empty.
    EXPECT_STREQ(log_safe(&out, nullptr, -1), "");
    EXPECT_STREQ(log_safe(&out, "abc", 0), "");
    // The worst case fits: every shown byte escaped, and the longest count.
    const std::string worst(100000, '\n');
    const std::string r = log_safe(&out, worst.data(), static_cast<int>(worst.size()));
    // An escape turns one byte into four, so the shown part grows to LOG_SAFE_SHOWN * 4 characters
    // before the count is appended. The strict comparison below leaves room for the NUL.
    EXPECT_EQ(r.size(), LOG_SAFE_SHOWN * 4 + std::string("...(100000 bytes)").size());
    EXPECT_LT(r.size(), sizeof out.text);
    EXPECT_EQ(r.find('\n'), std::string::npos);
}

// Through the facility: a name that tries to forge a line stays inside its
// own line, and a huge one costs a bounded line.
TEST_F(LogTest, OutsideTextStaysOnItsLine) {
    LogDir log;
    const std::string forged = "x\n2026-12-15 00:00:00.000000 CRITICAL zavd will shut down";
    // The LogSafe temporary exists until xlog returns, so its pointer can be passed straight in;
    // storing that pointer for later use would leave it dangling.
    xlog(XLOG_WARNING, "%s: login by `%s'\n", "f", LogSafe(forged.c_str()).c_str());
    const std::string huge(99 * 1024, 'n');
    xlog(XLOG_WARNING, "%s: login by `%s'\n", "f", LogSafe(huge.c_str()).c_str());
    const auto lines = log.lines("general");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("login by `x\\x0a2026-12-15"), std::string::npos) << lines[0];
    // The cap gives a line of roughly 340 characters: prefix, message, shown part and byte count,
    // in place of more than 100000.
    EXPECT_LT(lines[1].size(), 400u);
    EXPECT_NE(lines[1].find("...(101376 bytes)'"), std::string::npos);
}

TEST_F(LogTest, EnabledFollowsTheLevelFilter) {
    LogDir log;
    // Only the dlr level is raised above INFO, so the same DEBUG level is refused for a general
    // line and accepted for a dlr one. DEBUG2 is above both.
    log_setlevels2(0, 0, 0, XLOG_INFO, -1, XLOG_DEBUG, -1);
    EXPECT_TRUE(xlog_enabled(XLOG_INFO));
    EXPECT_FALSE(xlog_enabled(XLOG_DEBUG));
    EXPECT_TRUE(xlog_enabled(XLOG_FAC_DLR | XLOG_DEBUG));
    EXPECT_FALSE(xlog_enabled(XLOG_FAC_DLR | XLOG_DEBUG2));
}

}  // namespace
