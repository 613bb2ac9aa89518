// The PCRE2 matcher: named line patterns, groups of the last match, and
// expressions that do not compile.
#include "model/matcher.h"

#include <gtest/gtest.h>

#include <string>

#include "support/logdir.h"

namespace {

// Holds one compiled expression for as long as a test needs it: a constructor compiles into m, the
// test matches through &m and reads the groups back from the same struct, and the destructor
// releases it. A new match replaces the results of the last one, so groups have to be read before
// the next call of matcher_match.
struct Matcher {
    // Zeroed before the init call. A zeroed matcher refuses a match with -1 and can be destroyed,
    // so the destructor may run whether or not the compile worked.
    regexp_matcher_t m{};
    explicit Matcher(int pattern) { EXPECT_EQ(matcher_init(&m, pattern), 0); }
    explicit Matcher(const char *re, int want = 0) { EXPECT_EQ(matcher_init_regexp(&m, re), want); }
    ~Matcher() { matcher_destroy(&m); }
};

TEST(Matcher, HostAndPort) {
    Matcher hp(REGEXP_MATCHER_HOST_PORT);
    EXPECT_GT(matcher_match(&hp.m, "[::1]:8080"), 0);
    // The brackets are dropped and the colons inside them are not taken for the port separator, so
    // [::1]:8080 splits into ::1 and 8080.
    EXPECT_STREQ(matcher_result_host(&hp.m), "::1");
    EXPECT_STREQ(matcher_result_port(&hp.m), "8080");
    EXPECT_GT(matcher_match(&hp.m, "mailhost:smtp"), 0);
    EXPECT_STREQ(matcher_result_host(&hp.m), "mailhost");
    EXPECT_STREQ(matcher_result_port(&hp.m), "smtp");
    EXPECT_GT(matcher_match(&hp.m, "example.org"), 0);
    EXPECT_STREQ(matcher_result_host(&hp.m), "example.org");
    // A missing port reads as null. This differs from matcher_result, which gives empty text for a
    // group that took no part.
    EXPECT_EQ(matcher_result_port(&hp.m), nullptr);
}

TEST(Matcher, EveryNamedPatternCompiles) {
    // Valid pattern numbers run from 0 to REGEXP_MATCHER_NPATTERNS - 1; the numbers just outside
    // both ends are refused below.
    for (int p = 0; p < REGEXP_MATCHER_NPATTERNS; p++) {
        regexp_matcher_t m{};
        EXPECT_EQ(matcher_init(&m, p), 0) << p;
        matcher_destroy(&m);
    }
    regexp_matcher_t m{};
    EXPECT_EQ(matcher_init(&m, -1), -1);
    EXPECT_EQ(matcher_init(&m, REGEXP_MATCHER_NPATTERNS), -1);
}

TEST(Matcher, LinePatterns) {
    // A row checks one group of one line. Group numbers need not be consecutive: the action of an
    // ACLENTRY is group 3 and the rest after the semicolon in KEY_EQ_VALUE_SEMI_REST is group 4.
    // An added or removed capture in a pattern would shift the numbers this table reads.
    struct Case {
        int pattern;
        const char *line;
        int group;
        const char *text;
    } cases[] = {
        {REGEXP_MATCHER_ROUTE_LIST, "> 4670 smsc1 extra words", 1, ">"},
        {REGEXP_MATCHER_ROUTE_LIST, "> 4670 smsc1 extra words", 2, "4670"},
        {REGEXP_MATCHER_ROUTE_LIST, "> 4670 smsc1 extra words", 3, "smsc1"},
        {REGEXP_MATCHER_ROUTE_LIST, "> 4670 smsc1 extra words", 4, "extra words"},
        {REGEXP_MATCHER_ACLENTRY, "4670*\tREJECT", 1, "4670*"},
        {REGEXP_MATCHER_ACLENTRY, "4670*\tREJECT", 3, "REJECT"},
        {REGEXP_MATCHER_KEY_EQ_VALUE, "  status = ok done  ", 1, "status"},
        {REGEXP_MATCHER_KEY_EQ_VALUE, "  status = ok done  ", 2, "ok done"},
        {REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST, "charset=utf-8; x=y", 2, "utf-8"},
        {REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST, "charset=utf-8; x=y", 4, "x=y"},
        {REGEXP_MATCHER_VALUE_SEMI_REST, "text/plain; charset=x", 1, "text/plain"},
        {REGEXP_MATCHER_LIST_HEAD, " a, b c", 1, "a"},
        {REGEXP_MATCHER_USERLIST, "alice secret rest of it", 3, "rest of it"},
        {REGEXP_MATCHER_MAPPING_ENTRY, "0x41 0x61", 2, "0x61"},
        {REGEXP_MATCHER_WORD_REST, "key  the rest", 2, "the rest"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Matcher m(c.pattern);
        EXPECT_GT(matcher_match(&m.m, c.line), 0);
        EXPECT_STREQ(matcher_result(&m.m, c.group), c.text);
    }
}

TEST(Matcher, EmptyAlternativeAndEmptyGroupsReadAsEmptyText) {
    Matcher m(REGEXP_MATCHER_ROUTE_LIST);
    // As in PCRE2, the result is one more than the highest group that took part. Here 1 means that
    // the blank line matched with only group 0 set.
    EXPECT_EQ(matcher_match(&m.m, "   "), 1);
    EXPECT_STREQ(matcher_result(&m.m, 0), "   ");
    for (int g = 1; g < 8; g++) EXPECT_STREQ(matcher_result(&m.m, g), "") << g;
    EXPECT_EQ(matcher_match(&m.m, ""), 1);
    for (int g = 0; g < 8; g++) EXPECT_STREQ(matcher_result(&m.m, g), "") << g;
    // A group that matched an empty text is stored like one that did not
    // take part.
    Matcher e("(a*)(b)");
    // Group 1 matches nothing and group 2 matches b, so the highest group is 2 and the result is
    // 3.
    EXPECT_EQ(matcher_match(&e.m, "b"), 3);
    EXPECT_STREQ(matcher_result(&e.m, 1), "");
    EXPECT_STREQ(matcher_result(&e.m, 2), "b");
    // A group number outside the pattern, too high or negative, reads as empty text and not as
    // null.
    EXPECT_STREQ(matcher_result(&e.m, 99), "");
    EXPECT_STREQ(matcher_result(&e.m, -1), "");
}

TEST(Matcher, AnchoredAtTheStartOnlyAndResultsReplaced) {
    Matcher m("([a-z]+)([0-9]+)?");
    // Letters do follow at offset 1, so a search through the subject would find them; -1 shows
    // that a match has to begin at the first byte. The end is open, as the next subject shows with
    // its trailing words.
    EXPECT_EQ(matcher_match(&m.m, "1abc"), -1);
    EXPECT_EQ(matcher_match(&m.m, "abc12 and more"), 3);
    EXPECT_STREQ(matcher_result(&m.m, 0), "abc12");
    EXPECT_STREQ(matcher_result(&m.m, 2), "12");
    EXPECT_EQ(matcher_match(&m.m, "xyz"), 2);
    EXPECT_STREQ(matcher_result(&m.m, 2), "") << "results of the previous match are gone";
    // A failed match clears the results too: group 1 held xyz until this call.
    EXPECT_EQ(matcher_match(&m.m, "9"), -1);
    EXPECT_STREQ(matcher_result(&m.m, 1), "");
}

TEST(Matcher, MoreThanThirtyGroups) {
    std::string re, subject;
    for (int i = 0; i < 31; i++) {
        re += "(a)";
        subject += "a";
    }
    Matcher m(re.c_str());
    // 31 groups and the whole match need 32 result pairs. PCRE2 returns 0 when the expression
    // matched but the pairs did not fit, so a caller that tests for more than 0 treats this as no
    // match, and the groups read as empty.
    EXPECT_EQ(matcher_match(&m.m, subject.c_str()), 0);
    EXPECT_STREQ(matcher_result(&m.m, 1), "");
}

TEST(Matcher, BadExpressionsFailAtCompileAndNeverCrashALaterMatch) {
    zavtest::LogDir logs;
    // In order: a group left open, a class left open, a range with its bounds reversed, a repeat
    // with nothing before it, one name used for two groups, and a backslash with nothing after it.
    const char *bad[] = {"(unclosed", "[a-", "a{2,1}", "*lead", "(?<n>x)(?<n>y)", "\\"};
    for (const char *re : bad) {
        SCOPED_TRACE(re);
        regexp_matcher_t m{};
        EXPECT_EQ(matcher_init_regexp(&m, re), -1);
        EXPECT_EQ(m.regexp, nullptr);
        EXPECT_LT(matcher_match(&m, "anything"), 0);
        EXPECT_STREQ(matcher_result(&m, 0), "");
        EXPECT_EQ(matcher_result_port(&m), nullptr);
        matcher_destroy(&m);
        matcher_destroy(&m);  // twice is harmless
    }
    const std::string general = logs.read("general");
    EXPECT_NE(general.find("matcher_init_regexp: regexp at "), std::string::npos) << general;
    // The position is the offset where the compile stopped: (unclosed has 9 characters, so 9 is
    // its end.
    EXPECT_NE(general.find("errorpos 9: `missing closing parenthesis'"), std::string::npos)
        << general;
}

TEST(Matcher, NullArguments) {
    regexp_matcher_t m{};
    EXPECT_EQ(matcher_init_regexp(nullptr, "a"), -1);
    EXPECT_EQ(matcher_init_regexp(&m, nullptr), -1);
    EXPECT_EQ(matcher_match(&m, "a"), -1);
    matcher_destroy(&m);
    EXPECT_EQ(matcher_match(nullptr, "a"), -1);
    // With no matcher at all the result is null, while a matcher without a match gives empty text
    // for the same group.
    EXPECT_EQ(matcher_result(nullptr, 0), nullptr);
    EXPECT_EQ(matcher_result_host(nullptr), nullptr);
    EXPECT_EQ(matcher_result_port(nullptr), nullptr);
    matcher_destroy(nullptr);
    Matcher ok("a");
    EXPECT_EQ(matcher_match(&ok.m, nullptr), -1);
}

}  // namespace
