// The cookie jar: parsing Set-Cookie, Set-Cookie2 and Cookie values into
// it, the domain rules, storing and replacing, expiry, and the Cookie and
// Set-Cookie lines written from it.
#include <gtest/gtest.h>

#include <string>

#include "base/xtime.h"
#include "web/cookie.h"

namespace {

// Owns one cookiejar_t for the length of a test. Copying is deleted because the destructor frees
// the jar, and a second copy would free it again.
struct Jar {
    Jar() : jar(cookiejar_create()) {}
    ~Jar() { cookiejar_free(jar); }
    Jar(const Jar &) = delete;
    Jar &operator=(const Jar &) = delete;
    int size() const { return pbuf_size(jar->cookies); }
    // The pointer is borrowed from the jar's list, so the tests fetch it again after each parse
    // instead of keeping it across one that may replace the cookie.
    cookie_t *at(int i) const { return static_cast<cookie_t *>(pbuf_getat(jar->cookies, i)); }
    // Copies the text into a std::string before the buffer is released, so the result outlives v.
    // With no matching cookie the string is empty.
    std::string request(const char *host, const char *url) {
        vbuf_t v;
        vbuf_init0(&v);
        cookie_appendformatted2(jar, host, url, &v);
        std::string s = vbuf_tostring(&v);
        vbuf_freeptr(&v);
        return s;
    }
    std::string reply(const char *host, const char *url) {
        vbuf_t v;
        vbuf_init0(&v);
        cookie_appendformattedreply2(jar, host, url, &v);
        std::string s = vbuf_tostring(&v);
        vbuf_freeptr(&v);
        return s;
    }
    cookiejar_t *jar;
};

// Rows without a Path attribute get /p/, the request path /p/q up to its last slash. In the flags,
// 8 comes with Max-Age or Expires, 4 with Domain and 2 with Secure.
TEST(CookieParse, ValuesAndAttributes) {
    const struct {
        const char *what;
        const char *value;
        const char *host;
        // name=value|domain|path|version|flags, one per stored cookie
        std::vector<std::string> want;
    } cases[] = {
        {"path from the attribute", "a=b; Path=/x; Max-Age=60", "h", {"a=b|h|/x|0|8"}},
        {"versioned, $-attributes", "$Version=1; a=b; $Path=/", "h", {"a=b|h|/|1|0"}},
        {"two cookies by comma", "a=b, c=d", "h", {"a=b|h|/p/|0|0", "c=d|h|/p/|0|0"}},
        {"two cookies of a Cookie line", "a=b; c=d", "h", {"a=b|h|/p/|0|0", "c=d|h|/p/|0|0"}},
        {"quoted value with ; and blank", "a=\"x; y\"", "h", {"a=x; y|h|/p/|0|0"}},
        {"domain with a leading dot", "a=b; Domain=.b.c", "a.b.c", {"a=b|.b.c|/p/|0|4"}},
        {"domain of a host too deep", "a=b; Domain=.b.c", "x.a.b.c", {}},
        {"domain without its dot", "a=b; Domain=b.c", "a.b.c", {}},
        {"Secure with a blank after it", "a=b; Secure ; Path=/p", "h", {"a=b|h|/p|0|2"}},
        {"Secure at the end of the value", "a=b; Path=/q; Secure", "h", {"a=b|h|/q|0|2"}},
        {"Expires date with its comma", "a=b; Expires=Wed, 09 Jun 2100 10:18:14 GMT; Path=/e", "h",
         {"a=b|h|/e|0|8"}},
        {"a cookie finished before a bad one stays", "a=b, c d", "h", {"a=b|h|/p/|0|0"}},
        {"no value", "a", "h", {}},
        {"value missing after =", "a=;", "h", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Jar j;
        // The return value is 0 for rejected cookies too, so a refusal shows only in the list
        // collected below.
        EXPECT_EQ(cookieparse(j.jar, c.value, c.host, "/p/q"), 0);
        std::vector<std::string> got;
        for (int i = 0; i < j.size(); i++) {
            cookie_t *k = j.at(i);
            got.push_back(std::string(k->name) + "=" + k->value + "|" + k->domain + "|" + k->path + "|" +
                          std::to_string(k->version) + "|" + std::to_string(k->flags));
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST(CookieParse, MaxAgeSetsTheExpiryAndASecondCookieReplacesTheFirst) {
    Jar j;
    // Taken before the parse, so a clock tick in between can only raise vp; the range now + 59 to
    // now + 62 leaves room for that.
    const time_t now = xgetsecs2("test");
    cookieparse(j.jar, "a=b; Path=/x; Max-Age=60", "h", "/");
    ASSERT_EQ(j.size(), 1);
    EXPECT_GE(j.at(0)->vp, now + 59);
    EXPECT_LE(j.at(0)->vp, now + 62);
    cookieparse(j.jar, "a=c; Path=/x", "h", "/");
    ASSERT_EQ(j.size(), 1);
    EXPECT_STREQ(j.at(0)->value, "c");
    EXPECT_GE(j.at(0)->vp, now + 59) << "a new value without expiry keeps the old expiry";
    // Max-Age=0 still replaces the stored cookie and leaves it in the jar; it goes only when
    // cookiejar_expire runs.
    cookieparse(j.jar, "a=d; Path=/x; Max-Age=0", "h", "/");
    ASSERT_EQ(j.size(), 1);
    EXPECT_STREQ(j.at(0)->value, "d");
    cookiejar_expire(j.jar);
    EXPECT_EQ(j.size(), 0);
}

TEST(CookieMatch, DomainRules) {
    // The two functions differ on two rows: a.b.c and .c match their hosts, yet neither passes
    // cookie_domainok. Only .b.c for a.b.c passes both, with its leading dot, a further dot inside
    // and a single label in front.
    const struct {
        const char *domain, *host;
        int match, ok;
    } cases[] = {
        {".b.c", "a.b.c", 1, 1}, {".b.c", "x.a.b.c", 0, 0}, {"b.c", "a.b.c", 0, 0}, {"a.b.c", "a.b.c", 1, 0},
        {".c", "b.c", 1, 0},     {nullptr, "h", 0, 0},      {".b.c", "b.c", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.domain != nullptr ? c.domain : "(none)") + " " + c.host);
        EXPECT_EQ(cookie_domain_match(c.domain, c.host), c.match);
        EXPECT_EQ(cookie_domainok(c.domain, c.host), c.ok);
    }
}

TEST(CookieFormat, RequestLinesMatchHostAndPath) {
    Jar j;
    cookieparse(j.jar, "a=b; Path=/x; Max-Age=60", "h", "/");
    cookieparse(j.jar, "$Version=1; v=w; $Path=/", "h", "/");
    cookieparse(j.jar, "d=e; Domain=.b.c; Path=/", "a.b.c", "/");
    // Each cookie has a line of its own. v was stored after a, yet its line comes first, so the
    // exact string also pins the order.
    EXPECT_EQ(j.request("h", "/x/y"), "Cookie: $Version=\"1\";v=\"w\"\r\nCookie: a=\"b\"\r\n");
    EXPECT_EQ(j.request("h", "/z"), "Cookie: $Version=\"1\";v=\"w\"\r\n");
    EXPECT_EQ(j.request("other", "/x"), "");
    // The cookie was set by a.b.c but reaches q.b.c, which also has one label before .b.c.
    EXPECT_EQ(j.request("q.b.c", "/"), "Cookie: d=\"e\";$Domain=\".b.c\"\r\n");
}

TEST(CookieFormat, ReplyLinesCarryTheVersionAndTheTimeLeft) {
    Jar j;
    // Without a Path the cookie takes /bin/ from the request path, which covers the /bin/send
    // asked for below.
    cookieparse(j.jar, "a=b", "gw", "/bin/send");
    cookieparse(j.jar, "t=u; Max-Age=30; Path=/", "gw", "/");
    const std::string lines = j.reply("gw", "/bin/send");
    // The time left is worked out when the line is written, so a second passing since the parse
    // turns 30 into 29.
    EXPECT_TRUE(lines == "Set-Cookie: a=b;Version=1;t=u;Version=1;Max-Age=30\r\n" ||
                lines == "Set-Cookie: a=b;Version=1;t=u;Version=1;Max-Age=29\r\n")
        << lines;
}

}  // namespace
