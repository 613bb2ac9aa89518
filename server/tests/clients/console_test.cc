// The console's command-line parser on its own: words, quoted groups, the
// syntax error that ends the console and the limits of one line.
#include "clients/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One line to parse and what must come of it. Rows that expect a refusal leave cmd and args empty,
// because the loop compares them only after PARSECMD_OK.
struct ParseCase {
    const char *what;
    std::string line;
    int result;
    std::string cmd;
    // The leading arguments in order; a slot past the end of this list must read as an empty
    // string.
    std::vector<std::string> args;
};

TEST(ConsoleParse, WordsQuotesAndLimits) {
    // The longest argument accepted: the row with these 255 characters parses, and the one with
    // another 'a' added gives PARSECMD_LIMIT.
    const std::string arg255(255, 'a');
    // The last row reaches 263 characters without a long word: 1 for the command, 131 blanks, 18
    // for the nine digits with their blanks, and 113 for the tenth argument.
    const ParseCase cases[] = {
        {"plain words, runs of blanks", "  send   123  hello \n", PARSECMD_OK, "send", {"123", "hello"}},
        {"a quoted group keeps its blanks", "send 123 \"two  words\"", PARSECMD_OK, "send", {"123", "two  words"}},
        {"a quote inside a word is a character", "send a\"b c", PARSECMD_OK, "send", {"a\"b", "c"}},
        {"tabs are not separators", "send 1\t2 x", PARSECMD_OK, "send", {"1\t2", "x"}},
        {"an open quote at the end is taken whole", "send 1 \"open text", PARSECMD_OK, "send", {"1", "open text"}},
        {"an empty open quote is dropped", "send 1 \"", PARSECMD_OK, "send", {"1"}},
        {"an empty quoted group is an empty argument", "send \"\" x", PARSECMD_OK, "send", {"", "x"}},
        {"a closing quote followed by a character", "send 1 \"two words\"x", PARSECMD_SYNTAX, "", {}},
        {"an empty line", "   \n", PARSECMD_OK, "", {}},
        {"the command word alone", "help", PARSECMD_OK, "help", {}},
        {"ten arguments", "c 1 2 3 4 5 6 7 8 9 10", PARSECMD_OK, "c", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
        {"eleven arguments", "c 1 2 3 4 5 6 7 8 9 10 11", PARSECMD_LIMIT, "", {}},
        {"an argument of 255 characters", "c " + arg255, PARSECMD_OK, "c", {arg255}},
        {"an argument of 256 characters", "c " + arg255 + "a", PARSECMD_LIMIT, "", {}},
        {"263 characters with one word over 255", "c " + std::string(261, 'x') + "\n", PARSECMD_LIMIT, "", {}},
        {"a line of 264 characters", "c " + std::string(262, 'x'), PARSECMD_LIMIT, "", {}},
        {"263 characters in short words", "c" + std::string(131, ' ') + "1 2 3 4 5 6 7 8 9 " + std::string(113, 'y'),
         PARSECMD_OK, "c", {"1", "2", "3", "4", "5", "6", "7", "8", "9", std::string(113, 'y')}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Nothing is filled in before the call, so the values compared below owe nothing to the
        // expected ones.
        cmd_t cmd;
        const int r = parsecmd(c.line.c_str(), &cmd);
        // A wrong result ends the whole test here, so the rows after it do not run.
        ASSERT_EQ(r, c.result);
        if (r != PARSECMD_OK) continue;
        EXPECT_EQ(cmd.cmd, c.cmd);
        // Goes over every slot, not just the expected ones, so a stray extra argument fails: after
        // "help" alone all must be empty.
        for (int i = 0; i < CONSOLE_MAX_ARGS; ++i)
            EXPECT_EQ(cmd.args[i], i < static_cast<int>(c.args.size()) ? c.args[static_cast<size_t>(i)] : "") << i;
    }
}

}  // namespace
