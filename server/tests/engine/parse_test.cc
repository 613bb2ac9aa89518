// Keyword models: the options a model finds in a text.
#include "support/file_env.h"
#include "engine/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "base/charset.h"

namespace {

// Runs keyword models against short texts and compares the options found with the expected ones.
// The helper parse() gives parse_message a fresh option holder and flattens the result into one
// string, so a table row states keys, values and their order together. The second test walks a
// model on its own, feeding the pointer parse_getkeyword returns into the next call. The
// environment brackets the tests with zrp_init_options and zrp_options_shutdown.
class Environment : public ::testing::Environment {
public:
    void SetUp() override { zrp_init_options(); }
    void TearDown() override { zrp_options_shutdown(); }
};
const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

// Every option found, as "KEY=value" joined by "|".
std::string parse(const char *model, const std::string &text, int kwmax = 140,
                  int charcode = CHARCODE_LATIN1) {
    zrp_oh_t oh;
    zrp_oh_init(&oh, 0);
    // The length is passed explicitly because a text may hold a zero byte: "a\0b,rest" is 8 bytes,
    // and in the GSM alphabet its 0 is '@', hence SOURCEADDR=a@b.
    parse_message(&oh, model, text.data(), static_cast<int>(text.size()), kwmax, charcode);
    std::string found;
    for (int i = 0; i < oh.noptions; i++) {
        const zrp_option_t *o = oh.options[i];
        if (!found.empty()) found += "|";
        int len = 0;
        const char *v = zrp_option_get2(o, &len);
        // Built from pointer and length, so an empty value still shows up, as "DESTADDR=", and
        // differs from an option that was not found at all.
        found += std::string(zrp_getkeyword(o->key)) + "=" + std::string(v, static_cast<size_t>(len));
    }
    // Safe only after the loop: found holds its own copies of the values by now.
    zrp_oh_destroy(&oh);
    return found;
}

TEST(ParseMessage, ModelsAgainstTexts) {
    struct {
        const char *name;
        const char *model;
        std::string text;
        // Longest keyword kept. With 5, "HELLOWORLD rest" gives HELLO, and the message starts with
        // the cut keyword too: "HELLO rest".
        int kwmax;
        int charcode;
        std::string found;
    } cases[] = {
        {"keyword and message", "KEYWORD MESSAGE", "HELLO world", 140, CHARCODE_LATIN1,
         "KEYWORD=HELLO|MESSAGE=HELLO world"},
        {"options before the keyword are cut from the text", "SOURCEADDR,KEYWORD MESSAGE",
         "123,ABC rest", 140, CHARCODE_LATIN1, "SOURCEADDR=123|KEYWORD=ABC|MESSAGE=ABC rest"},
        {"keyword cut, whole word consumed", "KEYWORD MESSAGE", "HELLOWORLD rest", 5,
         CHARCODE_LATIN1, "KEYWORD=HELLO|MESSAGE=HELLO rest"},
        {"text ends after the value", "KEYWORD MESSAGE", "HELLO", 140, CHARCODE_LATIN1,
         "KEYWORD=HELLO"},
        {"text ends at the terminator", "KEYWORD MESSAGE", "HELLO ", 140, CHARCODE_LATIN1,
         "KEYWORD=HELLO"},
        {"unknown keyword consumes nothing", "FOO,KEYWORD MESSAGE", "ABC x", 140,
         CHARCODE_LATIN1, "KEYWORD=ABC|MESSAGE=ABC x"},
        {"origin dropped", "ORIGIN,KEYWORD MESSAGE", "me,HI there", 140, CHARCODE_LATIN1,
         "KEYWORD=HI|MESSAGE=HI there"},
        {"latin-1: white space ends a blank-separated value", "KEYWORD MESSAGE", "HI\tthere", 140,
         CHARCODE_LATIN1, "KEYWORD=HI|MESSAGE=HI\tthere"},
        {"latin-1: a control character ends any value", "SOURCEADDR,MESSAGE", "12\n34", 140,
         CHARCODE_LATIN1, "SOURCEADDR=12|MESSAGE=34"},
        {"gsm: a line feed ends a blank-separated value", "KEYWORD MESSAGE", "HI\nthere", 140,
         CHARCODE_GSM7, "KEYWORD=HI|MESSAGE=HI\nthere"},
        {"gsm: a tab does not", "KEYWORD MESSAGE", "HI\tthere you", 140, CHARCODE_GSM7,
         "KEYWORD=HI\tthere|MESSAGE=HI\tthere you"},
        {"option values read into latin-1", "SOURCEADDR,MESSAGE", std::string("a\0b,rest", 8), 140,
         CHARCODE_GSM7, "SOURCEADDR=a@b|MESSAGE=rest"},
        {"a model ending without message", "SOURCEADDR,DESTADDR", "1,2,3", 140, CHARCODE_LATIN1,
         "SOURCEADDR=1|DESTADDR=2,3"},
        {"empty value between separators", "SOURCEADDR,DESTADDR,MESSAGE", "1,,x", 140,
         CHARCODE_LATIN1, "SOURCEADDR=1|DESTADDR=|MESSAGE=x"},
        {"the text runs out before the model", "SOURCEADDR,DESTADDR,MESSAGE", "1", 140,
         CHARCODE_LATIN1, "SOURCEADDR=1"},
        {"empty model", "", "text", 140, CHARCODE_LATIN1, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse(c.model, c.text, c.kwmax, c.charcode), c.found) << c.name;
}

TEST(ParseMessage, ModelKeywords) {
    // One byte more than the longest keyword, for the terminator; the 300-character case below
    // fills it completely.
    char kw[PARSE_KEYWORD_MAX + 1];
    int sep = 0;
    const char *next = parse_getkeyword("SOURCEADDR,KEYWORD MESSAGE", kw, &sep);
    EXPECT_STREQ(kw, "SOURCEADDR");
    EXPECT_EQ(sep, ',');
    next = parse_getkeyword(next, kw, &sep);
    EXPECT_STREQ(kw, "KEYWORD");
    EXPECT_EQ(sep, ' ');
    // The last keyword returns nullptr but still fills kw, with sep -1, so a loop over a model
    // must use kw before it stops on the null.
    EXPECT_EQ(parse_getkeyword(next, kw, &sep), nullptr);
    EXPECT_STREQ(kw, "MESSAGE");
    EXPECT_EQ(sep, -1);
    // A keyword longer than the room is cut, and the whole run is skipped.
    std::string model = std::string(300, 'A') + ";B";
    next = parse_getkeyword(model.c_str(), kw, &sep);
    EXPECT_EQ(std::string(kw), std::string(PARSE_KEYWORD_MAX, 'A'));
    EXPECT_EQ(sep, ';');
    // Were the cut-off rest not skipped, next would point at the remaining A's and they would be
    // read as another keyword.
    EXPECT_STREQ(next, "B");
}

}  // namespace
