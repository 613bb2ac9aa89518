// Value parsers of the connector loader as tables: prefix replacement lists
// with escapes, IP lists with widths, proxy target lists, domain lists, the
// anchored alternation of VALID_DESTADDR_IN and character codes.
#include "daemon/connectorparse.h"

// Has to be defined before pcre2.h is included: it makes the generic names, such as pcre2_match,
// stand for the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <string>
#include <utility>
#include <vector>

#include "daemon/ipaccess.h"
#include "support/engine_env.h"
#include "support/logdir.h"

namespace {

const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

// Builds the list of values that the parsers take, one vbuf for each string. The pbuf is given a
// destructor for its elements, so freeing p releases the strings too.
struct Strings {
    pbuf_t *p;
    explicit Strings(const std::vector<std::string> &values)
        : p(pbuf_create(4, 0, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); })) {
        for (const auto &v : values) pbuf_append(p, vbuf_createbuf(v.c_str()));
    }
    ~Strings() { pbuf_free(p); }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Flattens a replacement list into pairs that can be compared. A null list gives no pairs, and
// vbuf_notnull is there because a std::string must not be built from a null pointer.
Pairs pairs_of(list_t *list) {
    Pairs out;
    if (list == nullptr) return out;
    list_foreach(
        list,
        [](void *item, void *arg) {
            auto *r = static_cast<replace_t *>(item);
            static_cast<Pairs *>(arg)->emplace_back(vbuf_notnull(&r->oldstr), vbuf_notnull(&r->newstr));
        },
        &out);
    return out;
}

TEST(ConnectorParse, ReplaceEntries) {
    // In "0/46/1/47" the slash after 46 ends the pair just as a comma would, giving 0 to 46 and 1
    // to 47. A backslash makes the next slash or comma part of the text. Blanks are removed and do
    // not separate: "a b/c d" becomes ab and cd. Either side may be empty, as in "00/" and "/+".
    struct Case {
        std::vector<std::string> values;
        Pairs want;
    } const cases[] = {
        {{"0/46,1/47"}, {{"0", "46"}, {"1", "47"}}},
        {{"00/"}, {{"00", ""}}},
        {{"a\\/b/c"}, {{"a/b", "c"}}},
        {{"a b/c d"}, {{"ab", "cd"}}},
        {{"x/\\,y"}, {{"x", ",y"}}},
        {{"0/46/1/47"}, {{"0", "46"}, {"1", "47"}}},
        {{"/+"}, {{"", "+"}}},
        {{"nope,0/1"}, {{"0", "1"}}},  // an entry without "/" is dropped
        {{"trailing"}, {}},
        {{"0/1", "2/3"}, {{"0", "1"}, {"2", "3"}}},
        {{" , ,"}, {}},
    };
    for (const auto &c : cases) {
        Strings v(c.values);
        list_t *list = connector_parsereplacelist(v.p);
        EXPECT_EQ(pairs_of(list), c.want) << c.values[0];
        // pairs_of() gives the same result for a null list and an empty one, so this checks
        // separately that nothing usable means null.
        if (c.want.empty()) {
            EXPECT_EQ(list, nullptr) << c.values[0];
        }
        if (list != nullptr) list_destroy(list);
    }
    // No values at all is tested outside the table because the loop uses values[0] in its
    // messages.
    Strings none({});
    EXPECT_EQ(connector_parsereplacelist(none.p), nullptr);
}

TEST(ConnectorParse, IpLists) {
    zavtest::LogDir logs;
    struct Case {
        const char *text;
        bool ok;
        std::vector<unsigned> widths;  // of the entries, in order
    } const cases[] = {
        {"10.0.0.0/8, ::1", true, {8, 128}},
        {"127.0.0.1", true, {32}},
        {"", true, {}},
        {"192.168.1.0/24,10.1.0.0/16 172.16.0.0/12", true, {24, 16, 12}},
        {"10.0.0.x", false, {}},
        {"10.0.0.0/x8", false, {}},
        {"10.0.0.0/", false, {}},
        {"10.0.0.0/40", false, {}},   // wider than the family
        {"::1/200", false, {}},
        {"10.0.0.0/99999999999", false, {}},
        {"host.example", false, {}},
    };
    for (const auto &c : cases) {
        pbuf_t *list = connector_parseips(c.text);
        // Checks refusal in both directions, so the null test below skips just the cases that were
        // meant to fail.
        ASSERT_EQ(list != nullptr, c.ok) << c.text;
        if (list == nullptr) continue;
        std::vector<unsigned> widths;
        for (int i = 0; i < pbuf_size(list); i++)
            widths.push_back(static_cast<const ipaccess_t *>(pbuf_getat(list, i))->ipwidth);
        EXPECT_EQ(widths, c.widths) << c.text;
        pbuf_free(list);
    }
}

TEST(ConnectorParse, ParseErrorNamesThePosition) {
    zavtest::LogDir logs;
    // Capturing starts right before the call, so the list holds what this one parse logged.
    log_capture();
    EXPECT_EQ(connector_parseips("10.0.0.x"), nullptr);
    pbuf_t *lines = log_get_captured();
    ASSERT_NE(lines, nullptr);
    ASSERT_EQ(pbuf_size(lines), 1);
    // Positions count from 0: "10.0.0." takes 0 to 6, which puts the x at 7.
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(lines, 0)),
                 "connector_parseips: Parse error at pos 7 in `10.0.0.x'\n");
    pbuf_free(lines);
}

TEST(ConnectorParse, ProxyTargets) {
    // A known word after the slash sets the flags. Otherwise they follow from the number of names:
    // several give PROXYCONFIG_ORDERED and a single one gives 0. In "a, b ,c/lb" the lower-case
    // word is not recognised, so three names mean ordered, and the word does not become part of
    // the name c.
    struct Case {
        const char *text;
        std::vector<std::string> names;
        int flags;
    } const cases[] = {
        {"smsc1 smsc2/LB", {"smsc1", "smsc2"}, PROXYCONFIG_LB},
        {"smsc1,smsc2", {"smsc1", "smsc2"}, PROXYCONFIG_ORDERED},
        {"smsc1/MULTI", {"smsc1"}, PROXYCONFIG_MULTI},
        {"smsc1", {"smsc1"}, 0},
        {"a, b ,c/lb", {"a", "b", "c"}, PROXYCONFIG_ORDERED},  // flags words compare exactly
        {"a/OTHER", {"a"}, 0},
    };
    for (const auto &c : cases) {
        proxyconfig_t *p = proxy_parse(c.text);
        ASSERT_NE(p, nullptr) << c.text;
        std::vector<std::string> names;
        for (int i = 0; i < pbuf_size(p->entries); i++) {
            auto *e = static_cast<proxyentry_t *>(pbuf_getat(p->entries, i));
            names.emplace_back(e->name);
            // Parsing records names and leaves the connector pointer null; it does not look the
            // connectors up.
            EXPECT_EQ(e->connector, nullptr);
        }
        EXPECT_EQ(names, c.names) << c.text;
        EXPECT_EQ(p->flags, c.flags) << c.text;
        proxyconfig_free(p);
    }
    EXPECT_EQ(proxy_parse(""), nullptr);
    EXPECT_EQ(proxy_parse(nullptr), nullptr);
}

TEST(ConnectorParse, Domains) {
    // Commas and runs of blanks both separate, and blanks at either end add no empty entries.
    pbuf_t *d = connector_parsedomains(" example.com,mail.example.org  x.test ");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(pbuf_size(d), 3);
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(d, 0)), "example.com");
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(d, 1)), "mail.example.org");
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(d, 2)), "x.test");
    pbuf_free(d);
    // Separators alone give null, not an empty list, unlike connector_parseips, which returns an
    // empty list for empty text.
    EXPECT_EQ(connector_parsedomains(" , "), nullptr);
    EXPECT_EQ(connector_parsedomains(""), nullptr);
}

// pcre2_match returns a negative number both for no match and for an error, so either one reads as
// false here. The match data is sized from the pattern and freed before returning.
bool matches(connector_pattern_t *p, const char *subject) {
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(p, nullptr);
    int rc = pcre2_match(p, reinterpret_cast<PCRE2_SPTR>(subject), PCRE2_ZERO_TERMINATED, 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
}

TEST(ConnectorParse, ValidDestaddrIsAnchoredAlternation) {
    Strings v({"46[0-9]+", "47"});
    connector_pattern_t *p = connector_compile_regexplist(nullptr, v.p);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(matches(p, "4612345"));
    // Matches through the second alternative, 47. The pattern is tied to the start but not to the
    // end, so the trailing 99 does no harm.
    EXPECT_TRUE(matches(p, "4799"));
    EXPECT_FALSE(matches(p, "004612345"));  // anchored at the start
    EXPECT_FALSE(matches(p, "48"));
    pcre2_code_free(p);
    // A pattern that does not compile gives null for the list, the same result as an empty list
    // below.
    Strings bad({"(unclosed"});
    EXPECT_EQ(connector_compile_regexplist(nullptr, bad.p), nullptr);
    Strings none({});
    EXPECT_EQ(connector_compile_regexplist(nullptr, none.p), nullptr);
}

TEST(ConnectorParse, RegexpListKeepsOrderAndDropsBadOnes) {
    Strings v({"s/^00/+/", "not a command", "s/@.*//"});
    sublist_t *l = connector_parseregexplist(v.p);
    ASSERT_NE(l, nullptr);
    // The middle entry is not a substitution command and is dropped; the other two stay, unlike
    // the pattern list above, where a bad entry gives null.
    EXPECT_EQ(sublist_size(l), 2);
    vbuf_t out;
    vbuf_init0(&out);
    // The first command turns 0046@x into +46@x, and the second cuts from the @ on, leaving +46.
    sublist_exec(l, "0046@x", &out);
    EXPECT_STREQ(vbuf_notnull(&out), "+46");
    // out lives on the stack, so its buffer is released here and not the vbuf itself.
    vbuf_freeptr(&out);
    sublist_free(l);
    Strings none({});
    EXPECT_EQ(connector_parseregexplist(none.p), nullptr);
}

TEST(ConnectorParse, CharacterCodes) {
    zavtest::LogDir logs;
    EXPECT_EQ(connector_parse_charcode(nullptr, "CHARCODE", "GSM7"), 1);
    EXPECT_EQ(connector_parse_charcode(nullptr, "CHARCODE", "latin1"), 3);
    EXPECT_EQ(connector_parse_charcode(nullptr, "CHARCODE", "UCS2"), 4);
    EXPECT_EQ(connector_parse_charcode(nullptr, "CHARCODE", "UTF-8"), 32);
    // A plain number is accepted as well as a name; 3 is the code that latin1 gives above.
    EXPECT_EQ(connector_parse_charcode(nullptr, "CHARCODE", "3"), 3);
    // Started after the accepted values, so the single line expected below belongs to the refused
    // one.
    log_capture();
    // An unknown name gives a negative result, which cannot be confused with a code. The logged
    // line names both the key and the value.
    EXPECT_LT(connector_parse_charcode(nullptr, "CHARCODE", "KLINGON"), 0);
    pbuf_t *lines = log_get_captured();
    ASSERT_EQ(pbuf_size(lines), 1);
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(lines, 0)),
                 "connector_parse_charcode: unknown value for CHARCODE: `KLINGON'\n");
    pbuf_free(lines);
}

}  // namespace
