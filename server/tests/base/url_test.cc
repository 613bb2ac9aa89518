// URL parsing, failover between alternatives and the circuit breaker, with
// real TCP endpoints on 127.0.0.1 and a clock the test drives.
#include "base/url.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/periodic.h"
#include "base/tcp.h"
#include "support/fakeclock.h"
#include "support/logdir.h"
#include "support/net_pair.h"

// The breaker reads the wall clock through xtime_getsecs; the tests drive
// it so that pauses of minutes pass in no time.
static zavtest::FakeClock g_now;

namespace {

std::string s(const vbuf_t &v) { return std::string(vbuf_notnull(&v), (size_t)vbuf_length(&v)); }

url_t *alt(url_t *u, int i) { return static_cast<url_t *>(pbuf_getat(u->alternatives, i)); }

class UrlTest : public ::testing::Test {
protected:
    void SetUp() override { g_now = 1000000; }
    void TearDown() override { g_now = 0; }
};

TEST_F(UrlTest, ParsesSingleAddresses) {
    struct Case {
        const char *text;
        int ssl;
        const char *url, *host, *port, *path, *user, *password;
    } cases[] = {
        {"https://gw.example", 1, "gw.example", "gw.example", "443", "/", "", ""},
        {"http://gw.example", 0, "gw.example", "gw.example", "80", "/", "", ""},
        {"mysql://root:pw@db:3307/zav", 0, "root:pw@db:3307/zav", "db", "3307", "/zav", "root", "pw"},
        {"user:secret@host:8080/a/b?c=d", 0, "user:secret@host:8080/a/b?c=d", "host", "8080",
         "/a/b?c=d", "user", "secret"},
        {"alice@host", 0, "alice@host", "host", "", "/", "alice", ""},
        {"plainhost", 0, "plainhost", "plainhost", "", "/", "", ""},
        {"host:25", 0, "host:25", "host", "25", "/", "", ""},
        {"[::1]:8080/p", 0, "[::1]:8080/p", "::1", "8080", "/p", "", ""},
        {"http://[2001:db8::1]", 0, "[2001:db8::1]", "2001:db8::1", "80", "/", "", ""},
        // User information is split at the last "@" before the host, so a
        // password may hold "/", "@" and ":".
        {"http://u:p%2Fw@h:80/x", 0, "u:p%2Fw@h:80/x", "h", "80", "/x", "u", "p%2Fw"},
        {"http://u:p/w@h/x", 0, "u:p/w@h/x", "h", "80", "/x", "u", "p/w"},
        {"http://u:p@ss:w@rd@h/x", 0, "u:p@ss:w@rd@h/x", "h", "80", "/x", "u", "p@ss:w@rd"},
        // An "@" in the path or the query is not user information.
        {"http://host/send?to=a@b.example", 0, "host/send?to=a@b.example", "host", "80",
         "/send?to=a@b.example", "", ""},
        {"http://host:8080/users/a@b", 0, "host:8080/users/a@b", "host", "8080", "/users/a@b", "", ""},
        {"http://host/users/a@b", 0, "host/users/a@b", "host", "80", "/users/a@b", "", ""},
        // Any other scheme is dropped without a default port; its "//" is
        // neither a password nor a path.
        {"xyz://user@h", 0, "user@h", "h", "", "/", "user", ""},
        {"smpp://u:pw@gw.example:2775/x", 0, "u:pw@gw.example:2775/x", "gw.example", "2775", "/x", "u",
         "pw"},
        {"SVN+SSH://h", 0, "h", "h", "", "/", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        url_t *u = url_create(c.text);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->ssl, c.ssl);
        EXPECT_EQ(s(u->url), c.url);
        EXPECT_EQ(s(u->host), c.host);
        EXPECT_EQ(s(u->port), c.port);
        EXPECT_EQ(s(u->path), c.path);
        EXPECT_EQ(s(u->username), c.user);
        EXPECT_EQ(s(u->password), c.password);
        EXPECT_EQ(u->alternatives, nullptr);
        EXPECT_EQ(u->circuit_state, URL_CIRCUIT_CLOSED);
        EXPECT_EQ(u->blocked_for, 10);
        url_free(u);
    }
}

TEST_F(UrlTest, RejectsMalformedAddresses) {
    EXPECT_EQ(url_create(nullptr), nullptr);
    EXPECT_EQ(url_create("[::1]/x"), nullptr) << "only \":\" may follow a bracketed address";
    EXPECT_EQ(url_create("[::1"), nullptr);
    EXPECT_EQ(url_create("|||RR"), nullptr) << "a list without any address";
    url_free(nullptr);
    // A bracketed address at the end is the host (not an empty host).
    url_t *u = url_create("[::1]");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(s(u->host), "::1");
    EXPECT_EQ(s(u->path), "/");
    url_free(u);
}

TEST_F(UrlTest, ParsesAlternatives) {
    url_t *u = url_create("|http://a.example:1/x|https://u:pw@b.example/y|RR");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(url_alternatives(u), 2);
    EXPECT_TRUE(u->flags & URL_FLAG_RR);
    EXPECT_EQ(s(u->host), "a.example");
    EXPECT_EQ(s(u->port), "1");
    EXPECT_EQ(s(alt(u, 1)->host), "b.example");
    EXPECT_EQ(s(alt(u, 1)->port), "443");
    EXPECT_EQ(alt(u, 1)->ssl, 1);
    EXPECT_EQ(s(alt(u, 1)->password), "pw");
    EXPECT_EQ(s(alt(u, 1)->path), "/y");
    url_free(u);

    // Every alternative is kept, the one before the first "|" included.
    u = url_create("http://a.example|http://b.example");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(url_alternatives(u), 2);
    EXPECT_FALSE(u->flags & URL_FLAG_RR);
    EXPECT_EQ(s(alt(u, 0)->host), "a.example");
    EXPECT_EQ(s(alt(u, 0)->port), "80");
    EXPECT_EQ(s(alt(u, 1)->host), "b.example");
    EXPECT_EQ(s(u->host), "a.example");
    url_free(u);

    // "RR" counts only as the last element.
    u = url_create("|RR|c.example");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(url_alternatives(u), 2);
    EXPECT_FALSE(u->flags & URL_FLAG_RR);
    url_free(u);
}

TEST_F(UrlTest, MasksPasswords) {
    url_t *u = url_create("|http://u:topsecret@a/x|b:1|mysql://root:pa@ss@c/d");
    ASSERT_NE(u, nullptr);
    vbuf_t v;
    vbuf_init0(&v);
    url_append_masked(&v, u);
    EXPECT_EQ(s(v), "|http://u:***@a/x|b:1|mysql://root:***@c/d");
    vbuf_init(&v);
    url_append_masked(&v, alt(u, 2));
    EXPECT_EQ(s(v), "root:***@c/d");
    vbuf_freeptr(&v);
    url_free(u);

    // Parsed and unparsed forms agree on where a password is, whatever the
    // scheme: the text shown never holds what the parser took as one.
    const struct {
        const char *text;
        const char *record;  // url_append_masked of the parsed record
        const char *masked;  // url_append_masked_text of the text
    } cases[] = {
        {"xyz://user@h", "user@h", "xyz://user@h"},
        {"xyz://u:pw@h/p", "u:***@h/p", "xyz://u:***@h/p"},
        {"1x://u:pw@h", "1x:***@h", "1x:***@h"},  // not a scheme: "1x" is the user
        {"http://xyz://u:pw@h", "xyz:***@h", "http://xyz:***@h"},
        {"xyz://u:pw@a|xyz://v:pw@b|RR", "xyz://u:***@a|xyz://v:***@b|RR",
         "xyz://u:***@a|xyz://v:***@b|RR"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        u = url_create(c.text);
        ASSERT_NE(u, nullptr);
        vbuf_init0(&v);
        url_append_masked(&v, u);
        EXPECT_EQ(s(v), c.record);
        vbuf_init(&v);
        url_append_masked_text(&v, c.text, -1);
        EXPECT_EQ(s(v), c.masked);
        vbuf_freeptr(&v);
        url_free(u);
    }
}

// A list of many "|" is masked and parsed in one pass: a configuration line
// of 60,000 bars once overflowed the stack.
TEST_F(UrlTest, LongListsStayLinear) {
    std::string text = "u:p@h" + std::string(60000, '|');
    vbuf_t v;
    vbuf_init0(&v);
    url_append_masked_text(&v, text.c_str(), -1);
    EXPECT_EQ(s(v), "u:***@h" + std::string(60000, '|'));
    vbuf_freeptr(&v);
    url_t *u = url_create(text.c_str());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(url_alternatives(u), 1);
    EXPECT_EQ(s(alt(u, 0)->password), "p");
    vbuf_init0(&v);
    url_append_masked(&v, u);
    EXPECT_EQ(s(v), "u:***@h" + std::string(60000, '|'));
    vbuf_freeptr(&v);
    url_free(u);
}

// Operations that record which endpoints they were run on.
struct Calls {
    std::vector<std::string> hosts;
    std::map<std::string, bool> ok;  // by "host:port"
};

int recorded(url_t *u, void *arg) {
    auto *c = static_cast<Calls *>(arg);
    std::string key = s(u->host) + ":" + s(u->port);
    c->hosts.push_back(key);
    return c->ok[key] ? 0 : 1;
}

// A real connect to the alternative's host and port.
int tcp_probe(url_t *u, void *arg) {
    auto *c = static_cast<Calls *>(arg);
    c->hosts.push_back(s(u->port));
    int fd = tcp_make_connection_unblocked(&u->host, &u->port, nullptr, 0, nullptr, 2, nullptr, nullptr);
    if (fd < 0) return 1;
    close(fd);
    return 0;
}

// The first alternative is down: the next one is used, the first is paused
// and skipped, and the breaker lets it back in after its pause.
TEST_F(UrlTest, FailoverAndCircuitBreakerOverTcp) {
    std::string down = zavtest::closed_port("127.0.0.1");
    zavtest::Listener up("127.0.0.1");
    ASSERT_TRUE(up.ok());
    std::string text = "|http://127.0.0.1:" + down + "|http://127.0.0.1:" + up.port();
    url_t *u = url_create(text.c_str());
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(url_alternatives(u), 2);
    url_t *first = alt(u, 0), *second = alt(u, 1);

    Calls calls;
    EXPECT_EQ(url_perform(u, tcp_probe, &calls), second);
    EXPECT_EQ(calls.hosts, (std::vector<std::string>{down, up.port()}));
    EXPECT_EQ(first->circuit_state, URL_CIRCUIT_OPEN);
    EXPECT_EQ(first->blocked_for, 20);
    EXPECT_EQ(first->blocked_until, g_now.load() + 20);
    EXPECT_EQ(second->circuit_state, URL_CIRCUIT_CLOSED);

    // Within the pause the first is skipped without being tried.
    calls.hosts.clear();
    g_now += 19;
    EXPECT_EQ(url_perform(u, tcp_probe, &calls), second);
    EXPECT_EQ(calls.hosts, (std::vector<std::string>{up.port()}));

    // The first endpoint comes back; after its pause it is tried first again.
    fdinfo_t fi = {0, nullptr};
    vbuf_t h, p;
    vbuf_init0(&h);
    vbuf_init0(&p);
    vbuf_append(&h, "127.0.0.1");
    vbuf_append(&p, down.c_str());
    ASSERT_EQ(tcp_make_listener(&h, &p, &fi), 0);
    calls.hosts.clear();
    g_now += 2;
    EXPECT_EQ(url_perform(u, tcp_probe, &calls), first);
    EXPECT_EQ(calls.hosts, (std::vector<std::string>{down}));
    EXPECT_EQ(first->circuit_state, URL_CIRCUIT_CLOSED);
    EXPECT_EQ(first->blocked_for, 10);
    fdinfo_close(&fi);
    vbuf_freeptr(&h);
    vbuf_freeptr(&p);
    url_free(u);
}

TEST_F(UrlTest, PauseDoublesToFiveMinutesAndHalves) {
    url_t *u = url_create("h:1");
    ASSERT_NE(u, nullptr);
    Calls calls;
    calls.ok["h:1"] = false;
    for (int expect : {20, 40, 80, 160, 300, 300}) {
        EXPECT_EQ(url_perform(u, recorded, &calls), nullptr);
        EXPECT_EQ(u->blocked_for, expect);
        EXPECT_EQ(u->blocked_until, g_now.load() + expect);
        // Paused: not even tried.
        size_t n = calls.hosts.size();
        EXPECT_EQ(url_perform(u, recorded, &calls), nullptr);
        EXPECT_EQ(calls.hosts.size(), n);
        g_now += expect + 1;
    }
    calls.ok["h:1"] = true;
    for (int expect : {150, 75, 37, 18, 9, 9}) {
        EXPECT_EQ(url_perform(u, recorded, &calls), u);
        EXPECT_EQ(u->blocked_for, expect);
        EXPECT_EQ(u->circuit_state, URL_CIRCUIT_CLOSED);
    }
    EXPECT_EQ(url_perform(nullptr, recorded, &calls), nullptr);
    EXPECT_EQ(url_perform(u, nullptr, &calls), nullptr);
    url_free(u);
}

TEST_F(UrlTest, RoundRobinAndFixedOrder) {
    Calls calls;
    calls.ok["a:1"] = calls.ok["b:2"] = calls.ok["c:3"] = true;
    url_t *rr = url_create("|a:1|b:2|c:3|RR");
    url_t *fixed = url_create("|a:1|b:2|c:3");
    ASSERT_NE(rr, nullptr);
    ASSERT_NE(fixed, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < 4; i++) got.push_back(s(url_perform(rr, recorded, &calls)->host));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "a"}));
    got.clear();
    for (int i = 0; i < 3; i++) got.push_back(s(url_perform(fixed, recorded, &calls)->host));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "a", "a"}));
    // All down: every alternative tried once, then all are paused.
    calls.ok["a:1"] = calls.ok["b:2"] = calls.ok["c:3"] = false;
    calls.hosts.clear();
    EXPECT_EQ(url_perform(fixed, recorded, &calls), nullptr);
    EXPECT_EQ(calls.hosts.size(), 3u);
    EXPECT_EQ(url_perform(fixed, recorded, &calls), nullptr);
    EXPECT_EQ(calls.hosts.size(), 3u) << "paused alternatives are skipped";
    url_free(rr);
    url_free(fixed);
}

// The password of an address never reaches a log file, at any level.
TEST_F(UrlTest, PasswordIsNotLogged) {
    zavtest::LogDir logs;
    log_setlevels2(0, 0, 1, XLOG_DEBUG2, XLOG_DEBUG2, XLOG_DEBUG2, XLOG_DEBUG2);
    periodic_init();
    const std::string marker = "Marker0Pw";
    std::string down = zavtest::closed_port("127.0.0.1");
    std::string text = "http://user:" + marker + "@127.0.0.1:" + down + "/path";
    url_t *u = url_create(text.c_str());
    ASSERT_NE(u, nullptr);
    Calls calls;
    EXPECT_EQ(url_perform(u, tcp_probe, &calls), nullptr);
    g_now += 100;
    EXPECT_EQ(url_perform(u, tcp_probe, &calls), nullptr);
    url_t *list = url_create(("|" + text + "|http://other:" + marker + "@127.0.0.1:" + down).c_str());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(url_perform(list, tcp_probe, &calls), nullptr);
    periodic_clear();
    logserver_flush();
    std::string all;
    for (const auto &f : logs.files()) all += logs.read(f);
    EXPECT_NE(all.find("is not working correctly"), std::string::npos) << all;
    EXPECT_NE(all.find("user:***@127.0.0.1"), std::string::npos) << all;
    EXPECT_EQ(all.find(marker), std::string::npos) << all;
    url_free(u);
    url_free(list);
    log_setlevels2(0, 0, 0, XLOG_INFO, -1, -1, -1);
}

// Eight threads fail over on one URL at once: the breaker fields and the
// round-robin index are shared safely.
TEST(UrlConcurrency, EightThreadsFailOver) {
    url_t *u = url_create("|down:1|up:2|up:3|RR");
    ASSERT_NE(u, nullptr);
    auto op = [](url_t *a, void *) -> int { return s(a->host) == "down" ? 1 : 0; };
    std::atomic<int> successes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; i++) {
                url_t *r = url_perform(u, op, nullptr);
                if (r != nullptr && s(r->host) == "up") successes++;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(successes.load(), 8 * 300);
    int next = __atomic_load_n(&u->next_alternative, __ATOMIC_RELAXED);
    EXPECT_GE(next, 0);
    EXPECT_LT(next, 3);
    url_free(u);
}

}  // namespace
