// Numbers with unit letters: every unit, the scanner's states, overflow, and
// the warnings an operator sees for a bad value.
#include "model/dynconf_units.h"

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "support/logdir.h"

namespace {

// Holds what one parser call hands back, so that a test can compare return code, values, count and
// unit in one place.
struct Parsed {
    int rc;
    int64_t v0, v1;
    int n;
    char unit;
};

Parsed parse(const char *text) {
    // The starting values differ from every result in the table, so an output the parser leaves
    // unwritten fails the comparison. For "10m" the second value must change from -1 to 0,
    // although the text gives no second number.
    Parsed p{0, -1, -1, -7, '?'};
    int64_t vals[2] = {-1, -1};
    p.rc = dynconf_parse_rotate_values("ROTATELOGS", text, vals, &p.n, &p.unit);
    p.v0 = vals[0];
    p.v1 = vals[1];
    return p;
}

TEST(Units, Accepted) {
    struct Case {
        const char *text;
        int64_t v0, v1;
        int n;
        char unit;
    } cases[] = {
        {"10m", 10, 0, 1, 'm'},
        {"500M:5", 500, 5, 2, 'M'},
        {" 1h", 1, 0, 1, 'h'},
        {"1d:2147483647", 1, 2147483647, 2, 'd'},
        {"1x", 1, 0, 1, 'x'},  // any letter passes the scanner
        {"0", 0, 0, 1, 0},
        {"", 0, 0, 1, 0},
        {"   ", 0, 0, 1, 0},
        {"7:", 7, 0, 2, 0},
        {"7 : 3", 7, 3, 2, 0},
        {"0:5", 0, 5, 2, 0},
        {"\t12k\t:\t4", 12, 4, 2, 'k'},
        {"9223372036854775807", INT64_MAX, 0, 1, 0},
    };
    // The colon raises the count, not the number after it: "7:" gives 2 with a second value of 0,
    // while "10m" gives 1. Blanks may lead the text and surround the colon.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p = parse(c.text);
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.v0, c.v0);
        EXPECT_EQ(p.v1, c.v1);
        EXPECT_EQ(p.n, c.n);
        EXPECT_EQ(p.unit, c.unit);
    }
    int64_t vals[2];
    int n = 0;
    char unit = 0;
    // A null text gives the same result as an empty one, a count of 1, and the null name does no
    // harm here.
    EXPECT_EQ(dynconf_parse_rotate_values(nullptr, nullptr, vals, &n, &unit), 0);
    EXPECT_EQ(n, 1);
}

TEST(Units, RefusedWithThePlaceMarked) {
    zavtest::LogDir logs;
    struct Case {
        const char *text;
        const char *marked;  // what the warning shows
    } cases[] = {
        {"1 h", "1 ***h"},
        {"1hh", "1h***h"},
        {"0m", "0***m"},
        {"5:3x", "5:3***x"},
        {"1d:21474836470", "1d:2147483647***0"},
        {"1d:2147483648", "1d:214748364***8"},
        {"9223372036854775808", "922337203685477580***8"},  // 64-bit overflow
        {"-5", "***-5"},
        {"5%", "5***%"},
        {"1:2:3", "1:2***:3"},
        {"1: 2 ", "1: 2*** "},
        {"m", "***m"},
        {":5", "***:5"},
    };
    // The log is shared by all cases. Each marked text is different, and the prefix and newline
    // make the search match a whole message, so one left by an earlier case cannot satisfy a later
    // one. The stars stand before the first refused character: in 21474836470 the first ten digits
    // still fit 32 signed bits and the last 0 does not.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t vals[2] = {-1, -1};
        int n = -7;
        char unit = '?';
        EXPECT_EQ(dynconf_parse_rotate_values("FLOOD", c.text, vals, &n, &unit), -1);
        EXPECT_EQ(n, -7) << "nothing written on error";
        EXPECT_EQ(unit, '?');
        EXPECT_NE(logs.read("general").find(std::string("Syntax error in FLOOD: ") + c.marked + "\n"),
                  std::string::npos)
            << logs.read("general");
    }
}

TEST(Units, TimeAndSizeUnits) {
    struct Case {
        char unit;
        int secs;
        int64_t bytes;
    } cases[] = {
        {0, 1, 1},         {'s', 1, 1},          {'S', 1, 1},
        {'m', 60, 1048576}, {'M', 60, 1048576},  {'h', 3600, 1},
        {'H', 3600, 1},    {'d', 86400, 1},      {'D', 86400, 1},
        {'w', 604800, 1},  {'W', 604800, 1},     {'k', 1, 1024},
        {'K', 1, 1024},    {'g', 1, 1073741824}, {'G', 1, 1073741824},
    };
    zavtest::LogDir logs;
    // Every letter goes to both functions, also those that mean something to only one of them: 'h'
    // is 3600 as a time but counts 1 as a size.
    for (const auto &c : cases) {
        EXPECT_EQ(dynconf_time_unit(c.unit), c.secs) << c.unit;
        EXPECT_EQ(dynconf_size_unit(c.unit), c.bytes) << c.unit;
    }
    // 10m as a time and as a size; the default keyword-store rotation.
    Parsed p = parse("10m");
    // The parser returns number and letter unscaled, and the caller picks the meaning: 10 * 60
    // seconds here, 10 * 1048576 bytes below.
    EXPECT_EQ(p.v0 * dynconf_time_unit(p.unit), 600);
    EXPECT_EQ(p.v0 * dynconf_size_unit(p.unit), 10485760);
    p = parse("500M:5");
    EXPECT_EQ(p.v0 * dynconf_size_unit(p.unit), 524288000);
    EXPECT_EQ(p.v1, 5);
}

TEST(Units, UnknownUnitsWarnAndCountOne) {
    zavtest::LogDir logs;
    EXPECT_EQ(dynconf_time_unit('x'), 1);
    // 's' is a known time unit, yet the size function warns about it; the factor 1 leaves the
    // number as it was written.
    EXPECT_EQ(dynconf_size_unit('s'), 1);
    EXPECT_EQ(dynconf_size_unit('b'), 1);
    const std::string general = logs.read("general");
    EXPECT_NE(general.find("dynconf_time_unit: unknown unit 'x'"), std::string::npos) << general;
    EXPECT_NE(general.find("dynconf_size_unit: unknown unit 's'"), std::string::npos);
    EXPECT_NE(general.find("dynconf_size_unit: unknown unit 'b'"), std::string::npos);
}

}  // namespace
