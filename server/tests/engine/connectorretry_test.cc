// Retry-scheme files: the line syntax, the loading of several files with a
// refused line in one, and which line a failure finds.
#include "engine/connectorretry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ll.h"
#include "support/tmpdir.h"

namespace {

class RetrySchemeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { list_add_registrar(LISTTYPE_LL, ll_register); }
    static void TearDownTestSuite() { list_clear_registrars(); }
    void SetUp() override { list_ = list_create2(LISTTYPE_LL, nullptr, nullptr, "test"); }
    void TearDown() override { connector_retryscheme_destroy(list_); }

    static std::vector<retryinfo_t> lines(list_t *l) {
        std::vector<retryinfo_t> out;
        list_foreach(
            l, [](void *item, void *arg) {
                static_cast<std::vector<retryinfo_t> *>(arg)->push_back(*static_cast<retryinfo_t *>(item));
            },
            &out);
        return out;
    }

    list_t *list_ = nullptr;
};

TEST_F(RetrySchemeTest, LinesParseIntoTheirFields) {
    struct Case {
        const char *line;
        int level, cmd_low, cmd_high, err_low, err_high, retrytime, connects, maxsleep;
        long hold_sec, hold_usec;
        int flags;
    };
    const Case cases[] = {
        // Connection level, anything, retried with the connector held.
        {"C* * 60 3 120 30 1", 0, 0, 0, 0, 0, 60, 3, 120, 30, 0, 1 | RETRYF_ANY_COMMAND | RETRYF_ANY_ERROR},
        // Only three fields: the rest stays 0, so the message fails.
        {"M0x45 * 10", 1, 69, 69, 0, 0, 10, 0, 0, 0, 0, RETRYF_ANY_ERROR},
        // No prefix is level 1; ranges, octal and tabs.
        {"4-0x10\t010-12 5 1 2 2.5 5", 1, 4, 16, 8, 12, 5, 1, 2, 2, 500000, 5},
        // Two asterisks are not "any": the number 0.
        {"** * 1", 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, RETRYF_ANY_ERROR},
        // A negative hold counts as none; fields beyond the seventh are ignored.
        {"C2 7 9 0 0 -4 4 extra", 0, 2, 2, 7, 7, 9, 0, 0, 0, 0, 4},
    };
    for (const Case &k : cases) {
        list_t *l = list_create2(LISTTYPE_LL, nullptr, nullptr, "case");
        ASSERT_EQ(connector_retryscheme_load_line(l, k.line), 0) << k.line;
        const std::vector<retryinfo_t> got = lines(l);
        ASSERT_EQ(got.size(), 1u);
        const retryinfo_t &r = got[0];
        EXPECT_EQ(r.level, k.level) << k.line;
        EXPECT_EQ(r.command_low, k.cmd_low) << k.line;
        EXPECT_EQ(r.command_high, k.cmd_high) << k.line;
        EXPECT_EQ(r.error_low, k.err_low) << k.line;
        EXPECT_EQ(r.error_high, k.err_high) << k.line;
        EXPECT_EQ(r.retrytime, k.retrytime) << k.line;
        EXPECT_EQ(r.connects, k.connects) << k.line;
        EXPECT_EQ(r.maxsleep, k.maxsleep) << k.line;
        EXPECT_EQ(r.maxconnects, 0) << k.line;
        EXPECT_EQ(r.holddelay.tv_sec, k.hold_sec) << k.line;
        EXPECT_EQ(r.holddelay.tv_usec, k.hold_usec) << k.line;
        EXPECT_EQ(r.flags, k.flags) << k.line;
        connector_retryscheme_destroy(l);
    }
    for (const char *bad : {"", "M*", "C* *", "   \t "})
        EXPECT_EQ(connector_retryscheme_load_line(list_, bad), -1) << '"' << bad << '"';
    EXPECT_EQ(list_size(list_), 0);
}

// A refused line ends its file: the lines before it stay, the next file
// still loads; a file that cannot be opened adds nothing.
TEST_F(RetrySchemeTest, ARefusedLineEndsOnlyItsFile) {
    zavtest::TmpDir dir;
    const std::string first = dir.write("first", "# connection problems\n"
                                                 "C* * 60 3 120 30 1\n"
                                                 "\n"
                                                 "M4 8 10 0 0 0 1   # throttled\n"
                                                 "M4 9\n"
                                                 "M4 * 20 0 0 0 0\n");
    const std::string second = dir.write("second", "M* * 30 0 0 0 1\n");
    const std::string missing = dir.file("missing");
    pbuf_t *files = pbuf_create(4, 0, PBUF_FREE_NONE);
    for (const std::string *f : {&first, &missing, &second})
        pbuf_append(files, const_cast<char *>(f->c_str()));
    list_t *l = connector_retryscheme_loadlist(files);
    ASSERT_NE(l, nullptr);
    const std::vector<retryinfo_t> got = lines(l);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].level, 0);
    EXPECT_EQ(got[1].error_low, 8);
    EXPECT_EQ(got[2].retrytime, 30) << "the second file";

    // File order decides: operation 4 with error 8 finds the first message
    // line, with error 9 the catch-all of the second file (the refused
    // line's successor never loaded).
    EXPECT_EQ(connector_retryscheme_find(l, 1, 4, 8)->retrytime, 10);
    EXPECT_EQ(connector_retryscheme_find(l, 1, 4, 9)->retrytime, 30);
    EXPECT_EQ(connector_retryscheme_find(l, 0, 2, 7)->retrytime, 60);
    connector_retryscheme_destroy(l);

    EXPECT_NE(connector_retryscheme_load(missing.c_str(), list_), 0);
    EXPECT_EQ(list_size(list_), 0);
    pbuf_clear(files);
    EXPECT_EQ(connector_retryscheme_loadlist(files), nullptr) << "no file named";
    pbuf_free(files);
}

TEST_F(RetrySchemeTest, AFailureFindsTheFirstMatchingLine) {
    for (const char *line : {"M0x45 * 10", "M4-6 1-3 11 0 0 0 1", "M* 100 12", "C4 * 13 0 0 0 5"})
        ASSERT_EQ(connector_retryscheme_load_line(list_, line), 0);
    struct Case {
        int level, command, error;
        int retrytime;  // 0: no line
    };
    const Case cases[] = {
        {1, 69, 0, 10},  {1, 69, 12345, 10}, {1, 4, 1, 11}, {1, 6, 3, 11}, {1, 7, 3, 0},
        {1, 5, 4, 0},    {1, 5, 100, 12},    {1, 3, 100, 12}, {0, 4, 100, 13}, {0, 69, 0, 0},
        {0, 3, 1, 0},
    };
    for (const Case &k : cases) {
        const retryinfo_t *r = connector_retryscheme_find(list_, k.level, k.command, k.error);
        EXPECT_EQ(r != nullptr ? r->retrytime : 0, k.retrytime)
            << "level " << k.level << " command " << k.command << " error " << k.error;
    }
    EXPECT_EQ(connector_retryscheme_find(nullptr, 1, 69, 0), nullptr);
}

}  // namespace
