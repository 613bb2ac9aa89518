// Legacy "key: value" line parsers and the XML export elements.
#include "store/persist.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PersistParse, LinesAndKeys) {
    vbuf_t v;
    vbuf_init0(&v);
    EXPECT_EQ(persist_parsestring("route: abc", "route", &v), 1);
    EXPECT_STREQ(vbuf_tostring(&v), "abc");
    EXPECT_EQ(persist_parsestring("route: abc", "rout", &v), 0);
    EXPECT_EQ(persist_parsestring("routes: abc", "route", &v), 0);
    EXPECT_EQ(persist_parsestring("route:abc", "route", &v), 0);
    EXPECT_EQ(persist_parsestring("route: ", "route", &v), 1);
    EXPECT_STREQ(vbuf_tostring(&v), "");
    vbuf_freeptr(&v);

    struct {
        const char *line;
        int ok;
        long long value;
    } numbers[] = {
        {"n: 42", 1, 42},          {"n: 0x1f", 1, 31},  {"n: 010", 1, 8},         {"n: -3", 1, -3},
        {"n:", 0, 7},              {"n: x", 0, 7},      {"m: 5", 0, 7},           {"n: 99999999999", 0, 7},
    };
    for (const auto &c : numbers) {
        SCOPED_TRACE(c.line);
        int i = 7;
        EXPECT_EQ(persist_parseint(c.line, "n", &i), c.ok);
        EXPECT_EQ(i, c.value);
    }
    int64_t big = 0;
    EXPECT_EQ(persist_parseint64("n: 99999999999", "n", &big), 1);
    EXPECT_EQ(big, 99999999999LL);
    time_t t = 0;
    EXPECT_EQ(persist_parsetime("expires: 4102444800", "expires", &t), 1);
    EXPECT_EQ(t, 4102444800);
}

TEST(PersistXml, ElementsAndEscaping) {
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_t hex, latin, plain;
    vbuf_init0(&hex);
    vbuf_init0(&latin);
    vbuf_init0(&plain);
    vbuf_append(&hex, "hi");
    vbuf_append(&latin, "Jos\xE9");
    vbuf_append(&plain, "a&b<c");
    persist_appendxml_int(&out, "zero", 0);
    persist_appendxml_int(&out, "n", -5);
    persist_appendxml_time(&out, "t", 4102444800);
    persist_appendxml_string(&out, "empty", "");
    persist_appendxml_string(&out, "none", nullptr);
    persist_appendxml_vbuf(&out, "s", &plain);
    persist_appendxml_vbuf(&out, "l", &latin);
    persist_appendxml_vbuf_hex(&out, "h", &hex);
    EXPECT_EQ(std::string(vbuf_tostring(&out)),
              " <n>-5</n>\n <t>4102444800</t>\n <s>a&amp;b&lt;c</s>\n <l encoding='hex'>4A6F73E9</l>\n"
              " <h encoding='hex'>6869</h>\n");
    for (vbuf_t *v : {&out, &hex, &latin, &plain}) vbuf_freeptr(v);
}

}  // namespace
