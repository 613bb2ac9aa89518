/*
 * Checks sed-like substitution commands from parsing, through execution on a subject, to the text
 * left in a vbuf_t. A command is parsed once into a subst_t, or appended to a sublist_t that feeds
 * the result of one command to the next. Parsing and compiling fail differently: a command that
 * does not parse yields no object, while a bad expression yields one that fails at each run. The
 * threaded test relies on the list being complete before it is shared and freed after the last
 * join.
 */
#include "model/subst.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Takes one command through create, exec and free. The command has to parse, since the created
// object is not checked here. The result is copied by out.len rather than up to a NUL, so a zero
// byte would show in the comparison.
std::string run(const char *cmd, const char *subject, int *rc = nullptr) {
    subst_t *s = subst_create(cmd, -1);
    vbuf_t out;
    vbuf_init0(&out);
    int r = subst_exec(s, subject, &out);
    if (rc != nullptr) *rc = r;
    std::string result(vbuf_tostring(&out), out.len);
    vbuf_freeptr(&out);
    subst_free(s);
    return result;
}

// The character after the s is the separator. In the row with groups, 0049171 splits into $1 = 004
// and $2 = 9171, which gives 9171-004. A subject without a match is still a success: the text is
// copied and the result is 0.
TEST(Subst, Commands) {
    struct Case {
        const char *cmd;
        const char *subject;
        const char *expect;
    } cases[] = {
        {"s/^0/49/", "0171234", "49171234"},
        {"s/a/b/g", "banana", "bbnbnb"},
        {"s,a,b,", "banana", "bbnana"},
        {"s/A/x/i", "banana", "bxnana"},
        {"s:a:x:gi", "bAnana", "bxnxnx"},
        {"s/a/b", "banana", "bbnana"},           // without the third separator
        {"s,^(\\d{3})(\\d+),$2-$1,", "0049171", "9171-004"},
        {"s/x/y/", "banana", "banana"},         // no match: unchanged
        {"s/a//g", "banana", "bnn"},            // empty replacement removes
        {"s/n/$$/", "banana", "ba$ana"},        // PCRE2 replacement syntax
        {"s/a/b/gzq", "banana", "bbnbnb"},      // unknown flags ignored
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        int rc = -1;
        EXPECT_EQ(run(c.cmd, c.subject, &rc), c.expect);
        EXPECT_EQ(rc, 0);
    }
}

// The 100 input bytes become 300, well over the 116 of input plus sixteen, so the output has to
// grow while the substitution runs.
TEST(Subst, OutputGrowsPastInputPlusSixteen) {
    std::string subject(100, 'a'), expect;
    for (int i = 0; i < 100; ++i) expect += "xyz";
    EXPECT_EQ(run("s/a/xyz/g", subject.c_str()), expect);
}

TEST(Subst, CommandsThatDoNotParseAreDropped) {
    // The second separator is required and the third is not: s/a is refused here, while s/a/b runs
    // in the table above. The bar is not accepted as a separator.
    for (const char *cmd : {"", "x/a/b/", "s", "s/a", "s|a|b|", "y/a/b/"}) {
        SCOPED_TRACE(cmd);
        EXPECT_EQ(subst_create(cmd, -1), nullptr);
    }
    sublist_t *list = nullptr;
    // A refused command must not leave an empty list behind, so the caller's pointer stays null.
    EXPECT_EQ(sublist_append(&list, "s|a|b|", -1), -1);
    EXPECT_EQ(list, nullptr);
}

TEST(Subst, LengthLimitsTheCommand) {
    // Only the first 8 bytes are the command: the rest is not part of it.
    const char cmd[] = "s/a/b/g;garbage";
    EXPECT_EQ(run("s/a/b/", "banana"), "bbnana");
    // A length of 7 ends the command at the g flag, so the text from the semicolon on does not
    // reach the stored command. With -1 the command runs to its NUL.
    subst_t *s = subst_create(cmd, 7);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(vbuf_tostring(&s->cmd), "s/a/b/g");
    subst_free(s);
}

// The unclosed group parses as a command but not as an expression, so the object exists with a
// null code. Running it returns -1 and empties the output, which keeps a caller from taking the
// old text for a result.
TEST(Subst, ExpressionThatDoesNotCompileIsKeptAndFails) {
    subst_t *s = subst_create("s/(/x/", -1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->code, nullptr);
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_append(&out, "old");
    EXPECT_EQ(subst_exec(s, "abc", &out), -1);
    EXPECT_EQ(out.len, 0u);
    vbuf_freeptr(&out);
    subst_free(s);
}

TEST(Subst, ListRunsInOrderAndSkipsFailures) {
    sublist_t *list = nullptr;
    ASSERT_EQ(sublist_append(&list, "s/(/x/", -1), 0);  // kept, always fails
    ASSERT_EQ(sublist_append(&list, "s/^0/49/", -1), 0);
    ASSERT_EQ(sublist_append(&list, "s/^49(.*)/+49$1/", -1), 0);
    EXPECT_EQ(sublist_size(list), 3);
    vbuf_t out;
    vbuf_init0(&out);
    // The return value counts the substitutions that ran, here 2 of 3. The failed one hands its
    // text on unchanged: 0171234 becomes 49171234, then +49171234.
    EXPECT_EQ(sublist_exec(list, "0171234", &out), 2);
    EXPECT_STREQ(vbuf_tostring(&out), "+49171234");
    // A text that matches nothing still counts every substitution that ran.
    EXPECT_EQ(sublist_exec(list, "xyz", &out), 2);
    EXPECT_STREQ(vbuf_tostring(&out), "xyz");
    vbuf_freeptr(&out);
    sublist_free(list);
}

// When the first entry fails there is no earlier result to pass on, so the second one has to start
// from the subject itself.
TEST(Subst, FirstDoesNotCompileSecondRuns) {
    sublist_t *list = nullptr;
    sublist_append(&list, "s/[a/b/", -1);
    sublist_append(&list, "s/a/b/g", -1);
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(sublist_exec(list, "banana", &out), 1);
    EXPECT_STREQ(vbuf_tostring(&out), "bbnbnb");
    vbuf_freeptr(&out);
    sublist_free(list);
}

// A null list does not copy the subject: the result is 0 and the output keeps what it had. A
// caller must not read the output as the unchanged text in this case.
TEST(Subst, NullListLeavesOutputAlone) {
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_append(&out, "keep");
    EXPECT_EQ(sublist_exec(nullptr, "abc", &out), 0);
    EXPECT_STREQ(vbuf_tostring(&out), "keep");
    vbuf_freeptr(&out);
    sublist_free(nullptr);
}

// GSM text writes "@" as byte 0 and UCS-2 text has a 0 in every other
// byte: the substitution sees and keeps every byte, never stops at a NUL.
TEST(Subst, TextWithNulBytesIsNotCut) {
    sublist_t *list = nullptr;
    ASSERT_EQ(sublist_append(&list, "s/b/B/g", -1), 0);
    // This array has no terminator, so its size has to go along with each call.
    const char gsm[] = {'a', 0, 'b', 0, 'b'};
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(sublist_exec2(list, gsm, sizeof gsm, &out), 1);
    EXPECT_EQ(std::string(vbuf_tostring(&out), out.len), std::string("a\0B\0B", 5));
    // A subject of no bytes at all still runs every substitution.
    EXPECT_EQ(sublist_exec2(list, nullptr, 0, &out), 1);
    EXPECT_EQ(out.len, 0u);
    vbuf_freeptr(&out);
    sublist_free(list);

    subst_t *s = subst_create("s/\\x00/@/g", -1);
    vbuf_init0(&out);
    // The expression can name the zero byte itself: both NULs in the five bytes turn into @.
    EXPECT_EQ(subst_exec2(s, gsm, sizeof gsm, &out), 0);
    EXPECT_STREQ(vbuf_tostring(&out), "a@b@b");
    // A negative length is an error for the subject, unlike for the command, where -1 means up to
    // the NUL.
    EXPECT_EQ(subst_exec2(s, gsm, -1, &out), -1);
    vbuf_freeptr(&out);
    subst_free(s);
}

TEST(Subst, CappedOutputKeepsItsCap) {
    subst_t *s = subst_create("s/a/xx/g", -1);
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_setmaxlen(&out, 4);
    // Four times xx would be 8 bytes, and the cap keeps 4. The result is still 0, so the return
    // value does not tell a caller that the text was cut.
    EXPECT_EQ(subst_exec(s, "aaaa", &out), 0);
    EXPECT_STREQ(vbuf_tostring(&out), "xxxx");
    vbuf_freeptr(&out);
    subst_free(s);
}

}  // namespace

namespace {

// A built list is shared by the threads of a connector.
TEST(SubstConcurrency, SharedListFromManyThreads) {
    sublist_t *list = nullptr;
    sublist_append(&list, "s/^0/49/", -1);
    sublist_append(&list, "s/(\\d)(\\d)/$2$1/g", -1);
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        // The threads share the list and each has its own output buffer. Each round turns 0123
        // into 49123, then swaps digit pairs: 49 to 94, 12 to 21, and the odd 3 stays, giving
        // 94213.
        threads.emplace_back([&] {
            vbuf_t out;
            vbuf_init0(&out);
            for (int i = 0; i < 500; ++i) {
                if (sublist_exec(list, "0123", &out) != 2 || strcmp(vbuf_tostring(&out), "94213") != 0)
                    ++bad;
            }
            vbuf_freeptr(&out);
        });
    }
    // The join has to come before both the check of the counter and the free, because the threads
    // use the list until they end.
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    sublist_free(list);
}

}  // namespace
