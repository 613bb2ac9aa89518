/*
 * Checks how an expected pattern is matched against a received value and what gets printed about
 * it. The Reports object that opens each test collects the printed text and holds the map of
 * captured values. ok() takes no map, so the matcher reaches that one as shared state, and a row's
 * result can depend on the rows before it.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "replayrig/compare.h"
#include "replayrig/instance.h"
#include "replayrig/report.h"
#include "replayrig/replay_support.h"

namespace {

// tm_year counts from 1900, so 126 gives "2026" and, with a delta of -1, "2025"; the year is that
// of local time.
std::string current_year(int delta = 0) {
    const time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    return std::to_string(tm.tm_year + 1900 + delta);
}

int ok(const std::string &expected, const std::string &received) {
    return string_is_ok(-1, "field", expected.data(), static_cast<int>(expected.size()), nullptr, received.data(),
                        static_cast<int>(received.size()));
}

// The matching language, as a table; the map carries over from row to
// row, as captures do through a run.
TEST(ReplayStringMatching, WildcardsExpressionsMacrosAndCaptures) {
    replaytest::Reports r;
    struct Case {
        std::string expected, received;
        int result;
        const char *report;  // part of the report when it fails
    };
    const std::string year = current_year();
    const Case cases[] = {
        {"*", "x", 1, nullptr},
        {"*", "", 0, "option -1 (field) should not be empty"},
        {"/[0-9]+", "123abc", 1, nullptr},
        {"/[0-9]+", "abc123", 0, "expected field to be `/[0-9]+'"},
        {"/[0-9+", "1", 0, "Parse error of regexp /[0-9+ at"},
        {"", "", 1, nullptr},
        {"", "a", 0, "expected field to be empty but got `a'"},
        {"abc", "abc", 1, nullptr},
        {"abc", "abcd", 0, nullptr},
        {"abcd", "abc", 0, nullptr},
        {"${YEAR}1231", year + "1231", 1, nullptr},
        {"${YEAR}1231", current_year(-1) + "1231", 0, "bad year"},
        {"abc$tail", "abcdef", 1, nullptr},   // stores "def"
        {"abc$tail", "abcxyz", 0, nullptr},   // a second use must agree
        {"abc$tail", "abcdef", 1, nullptr},
        {"${tail}", "def", 1, nullptr},
        {"${never_set}x", "x", 1, nullptr},
        {"${}", "x", 0, "empty macro"},
        {"id$x", "id", 0, nullptr},           // nothing left to capture
        {"id$", "id", 1, nullptr},            // a lone "$" captures nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected + " | " + c.received);
        // Text piles up in r over the rows, so only what follows this length belongs to the
        // current row; otherwise an earlier row's report could satisfy the search.
        const std::string before = r.text();
        EXPECT_EQ(ok(c.expected, c.received), c.result);
        if (c.report != nullptr) {
            EXPECT_NE(r.text().substr(before.size()).find(c.report), std::string::npos) << r.text();
        }
    }
}

TEST(ReplayStringMatching, HexMacroOfCapturedBytes) {
    replaytest::Reports r;
    tcmapput(r.map(), "k", 1, "\x01\xAB", 2);
    // The two bytes 01 and AB become four upper-case digits, and the comparison is case-sensitive,
    // so "01ab" fails.
    EXPECT_EQ(ok("$#{k}", "01AB"), 1);
    EXPECT_EQ(ok("$#{k}", "01ab"), 0);
    EXPECT_EQ(ok("${k}", std::string("\x01\xAB", 2)), 1);
}

// Reports start with "*** " and always print; details only when asked.
TEST(ReplayReports, LevelsAndPrefix) {
    replaytest::Reports r;
    prlog(0, "mismatch %d\n", 1);
    // Dropped, because verbosity is still below 2 here; the same level prints once it is raised.
    prlog(2, "detail\n");
    verbosity = 2;
    prlog(2, "detail %s\n", "shown");
    EXPECT_EQ(r.text(), "*** mismatch 1\ndetail shown\n");
}

}  // namespace
