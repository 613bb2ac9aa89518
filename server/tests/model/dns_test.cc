// Mail-domain resolver and delivery limits, against real name servers on
// 127.0.0.1: dnsmasq serving the records each test gives it, and a TCP
// server of the test's own that answers late or never.  The tests set the
// clock the module reads to cross validity periods and hold times.
#include "support/fakeclock.h"
#include "support/file_env.h"
#include "model/dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/avl_kelvo.h"
#include "base/list.h"
#include "base/ll.h"
#include "base/log.h"
#include "base/xtime.h"
#include "model/dynconf3.h"
#include "support/dnspeer.h"
#include "support/logdir.h"
#include "support/tmpdir.h"

namespace {

// The seconds the module reads (time stamps, validity, holds); waits and
// deadlines keep the real clock.  0: the real clock.
zavtest::FakeClock g_clock;

}  // namespace

namespace {

using zavtest::Dnsmasq;
using zavtest::LogDir;
using zavtest::StubDns;
using zavtest::TmpDir;

class Runtime : public ::testing::Environment {
public:
    void SetUp() override {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
        oqathread_init();
    }
    void TearDown() override {
        oqathread_shutdown();
        list_clear_registrars();
    }
};
const ::testing::Environment *const kRuntime = zavtest::add_file_environment(new Runtime);

std::string text(const zav_ipaddr_t &a) {
    char buf[64];
    return a.addrlen == 0 ? "" : ipaddr_name(&a, buf, sizeof(buf), 1);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Stops the module's clock at a fixed second; `at` moves it relative to
// that second.
class FrozenClock {
public:
    FrozenClock() : base_(time(nullptr)) { g_clock = base_; }
    ~FrozenClock() { g_clock = 0; }
    void at(long offset) { g_clock = base_ + offset; }
    time_t now() const { return g_clock.load(); }

private:
    time_t base_;
};

// The configuration, the log and the module's life for one test.
class DnsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        saved_zavdir_ = zavdir;
        zavdir = xstrdup(base_.path().c_str());
        zav_envp = nullptr;
        ASSERT_EQ(dynconf3_init(), 0);
        // Every line is formatted, the debug ones included.
        log_setlevels2(0, 0, 0, XLOG_DEBUG2, -1, -1, -1);
    }
    void TearDown() override {
        dns_shutdown();
        dns_destroy();
        dns_set_nameserver(nullptr, 0);
        if (conf_ != nullptr) dynconf3_discard(conf_);
        dynconf3_destroy();
        oqa_free(zavdir);
        zavdir = saved_zavdir_;
    }

    // Loads `cfg` and starts the module with its resolver threads pointed
    // at `port` (0: no name server of the test's).
    void start(const std::string &cfg, int port) {
        base_.write("server.cfg", cfg);
        conf_ = dynconf3_new();
        ASSERT_NE(conf_, nullptr);
        if (port != 0) {
            ASSERT_EQ(dns_set_nameserver("127.0.0.1", port), 0);
        }
        ASSERT_EQ(dns_init(conf_), 0);
    }

    // The record of `host` (default port), unlocked.
    static domaininfo_t *domain(const char *host) {
        domaininfo_t *d = dns_getlockeddomain(host, nullptr);
        dns_domainunlock(d);
        return d;
    }

    static std::string lookup(domaininfo_t *d, int *rc = nullptr, int timeout = 10) {
        zav_ipaddr_t a;
        int r = dns_lookup(d, &a, timeout, nullptr, nullptr);
        if (rc != nullptr) *rc = r;
        return text(a);
    }

    // "prio host" of every exchanger, in order.
    static std::vector<std::string> exchangers(domaininfo_t *d) {
        std::vector<std::string> out;
        dns_domainlock(d);
        for (int i = 0; i < pbuf_size(&d->records); i++) {
            auto *mx = static_cast<mxrecord_t *>(pbuf_getat(&d->records, i));
            out.push_back(std::to_string(mx->prio) + " " + mx->hostname);
        }
        dns_domainunlock(d);
        return out;
    }

    std::string general_log() const { return log_.read("general"); }

    FrozenClock clock_;
    TmpDir base_;
    LogDir log_;
    dynconf3_t *conf_ = nullptr;
    char *saved_zavdir_ = nullptr;
};

// ---- host names, configuration, limits -------------------------------------

TEST(DnsHostnames, ValidNames) {
    struct Case {
        const char *name;
        int valid;
    } cases[] = {
        {"example.com", 1},        {"mail-1.example.com", 1}, {"_srv.example.com", 1},
        {"xn--bcher-kva.example", 1}, {"localhost", 1},       {"192.0.2.1", 1},
        {"10.1", 1},               {"", 0},                   {"-a.example", 0},
        {".example", 0},           {"a..example", 0},         {"a.-b.example", 0},
        {"a-.example", 0},         {"example.", 0},           {"example-", 0},
        {"a b.example", 0},        {"ex@mple.com", 0},        {"192.0.2.256", 0},
        {"1-2-3", 0},              {"2001:db8::1", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(validhostname(c.name), c.valid) << c.name;
    EXPECT_EQ(validhostname(nullptr), 0);
}

TEST_F(DnsFixture, DomainSectionsSetLimitsAndPorts) {
    struct Case {
        const char *cfg;
        const char *host;
        const char *port;
        int sessions, mailspersession, mailsperminute, retrytime;
        bool configured;
    } cases[] = {
        {"", "plain.test", "25", 1, 0, 0, 300, false},
        {"DOMAIN * <\nPORT=2525\n>\n", "plain.test", "2525", 1, 0, 0, 300, false},
        {"DOMAIN * <\nPORT=2525\nSESSIONS=4\nRETRYTIME=60\n>\nDOMAIN special.test <\nMAILSPERMINUTE=5\n>\n",
         "special.test", "2525", 4, 0, 5, 60, true},
        {"DOMAIN * <\nSESSIONS=4\n>\nDOMAIN special.test <\nPORT=587\nSESSIONS=2\nMAILSPERSESSION=10\n>\n",
         "special.test", "587", 2, 10, 0, 300, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cfg);
        start(c.cfg, 0);
        domaininfo_t *d = dns_getlockeddomain(c.host, nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(vbuf_notnull(&d->port), c.port);
        EXPECT_EQ(d->maxsessions, c.sessions);
        EXPECT_EQ(d->mailspersession, c.mailspersession);
        EXPECT_EQ(d->mailsperminute, c.mailsperminute);
        EXPECT_EQ(d->retrytime, c.retrytime);
        EXPECT_EQ((d->flags & DNS_DOMAIN_CONFIGURED) != 0, c.configured);
        EXPECT_EQ(d->minute_filter != nullptr, c.mailsperminute > 0);
        dns_domainunlock(d);
        dns_shutdown();
        dns_destroy();
        dynconf3_discard(conf_);
        conf_ = nullptr;
    }
}

TEST_F(DnsFixture, RecordsAreFoundByNameAndPort) {
    start("", 0);
    vbuf_t *p25 = vbuf_createbuf("25");
    vbuf_t *p2525 = vbuf_createbuf("2525");
    domaininfo_t *a = dns_getlockeddomain("a.test", p25);
    dns_domainunlock(a);
    domaininfo_t *b = dns_getlockeddomain("a.test", p2525);
    dns_domainunlock(b);
    EXPECT_NE(a, b);
    EXPECT_STREQ(vbuf_notnull(&b->port), "2525");
    EXPECT_EQ(dns_getlockeddomain("a.test", p2525), b);
    dns_domainunlock(b);
    // Without a port any record of the name will do.
    for (int i = 0; i < 3; i++) {
        domaininfo_t *any = domain("a.test");
        EXPECT_TRUE(any == a || any == b);
    }
    EXPECT_EQ(dns_domaincount(), 2);
    vbuf_destroy(p25);
    vbuf_destroy(p2525);

    EXPECT_EQ(dns_getlockeddomain("bad..name", nullptr), nullptr);
    EXPECT_NE(general_log().find("dns_getlockeddomain: Invalid hostname `bad..name'"), std::string::npos);
    EXPECT_EQ(dns_domaincount(), 2);
}

TEST_F(DnsFixture, MailsPerMinuteRefuseTheThirdMailWithinAMinute) {
    start("DOMAIN limited.test <\nMAILSPERMINUTE=2\n>\n", 0);
    domaininfo_t *d = domain("limited.test");
    EXPECT_EQ(dns_throttleok(d, 1), 1);
    dns_mailsent(d, clock_.now());
    clock_.at(30);
    EXPECT_EQ(dns_throttleok(d, 1), 1);
    dns_mailsent(d, clock_.now());
    EXPECT_EQ(dns_throttleok(d, 1), 0);
    EXPECT_NE(general_log().find("dns_throttleok: Domain limited.test has already sent at least 2 emails the last "
                                 "minute, pausing."),
              std::string::npos);
    clock_.at(59);
    EXPECT_EQ(dns_throttleok(d, 1), 0);
    clock_.at(60);
    EXPECT_EQ(dns_throttleok(d, 1), 1);
}

TEST_F(DnsFixture, MailsPerSessionWaitUntilEverySessionHasClosed) {
    start("DOMAIN * <\nMAILSPERSESSION=3\nSESSIONS=2\n>\n", 0);
    domaininfo_t *d = dns_getlockeddomain("session.test", nullptr);
    d->sessions = 2;  // two sessions opened by the caller
    dns_domainunlock(d);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(dns_throttleok(d, 1), 1) << i;
        dns_mailsent(d, clock_.now());
    }
    EXPECT_EQ(dns_throttleok(d, 1), 0);
    dns_domainrelease(d);
    EXPECT_EQ(dns_throttleok(d, 1), 0) << "one session still open";
    dns_domainrelease(d);
    EXPECT_EQ(dns_throttleok(d, 1), 1);
    EXPECT_EQ(d->mailsthissession, 0);
    dns_domainrelease(d);  // nothing open: unchanged
    EXPECT_EQ(d->sessions, 0);
}

TEST_F(DnsFixture, PauseHoldsTheDomainForItsRetryTime) {
    start("DOMAIN held.test <\nRETRYTIME=120\n>\n", 0);
    domaininfo_t *d = domain("held.test");
    dns_pause(d);
    EXPECT_EQ(dns_throttleok(d, 1), 0);
    clock_.at(119);
    EXPECT_EQ(dns_throttleok(d, 1), 0);
    clock_.at(120);
    EXPECT_EQ(dns_throttleok(d, 1), 1);
}

TEST_F(DnsFixture, QueuedMessagesAreCountedUnderTheCallersLock) {
    start("", 0);
    domaininfo_t *d = dns_getlockeddomain("count.test", nullptr);
    dns_usedomain(d);
    dns_usedomain(d);
    dns_domainunlock(d);
    dns_releasedomain(d);
    EXPECT_EQ(d->entries, 1);
    dns_releasedomain(d);
    dns_releasedomain(d);
    EXPECT_EQ(d->entries, 0);
    dns_usedomain(nullptr);
    dns_releasedomain(nullptr);
    EXPECT_EQ(dns_failedaddr(nullptr, nullptr), -1);
    EXPECT_EQ(dns_throttleok(nullptr, 1), 0);
}

TEST_F(DnsFixture, NumericDestinationsAndLocalhostNeverAsk) {
    StubDns stub(0);
    ASSERT_NE(stub.port(), 0);
    start("", stub.port());
    struct Case {
        const char *host;
        const char *addr;
        const char *exchanger;
    } cases[] = {{"192.0.2.1", "192.0.2.1", "1 192.0.2.1"}, {"localhost", "127.0.0.1", "1 127.0.0.1"}};
    for (const Case &c : cases) {
        domaininfo_t *d = domain(c.host);
        EXPECT_EQ(exchangers(d), std::vector<std::string>{c.exchanger});
        EXPECT_EQ(lookup(d), c.addr);
        // Long after every validity period has ended.
        clock_.at(30 * 86400);
        EXPECT_EQ(lookup(d), c.addr) << c.host;
        EXPECT_EQ(dns_throttleok(d, 1), 1) << c.host;
        clock_.at(0);
    }
    EXPECT_TRUE(stub.queries().empty());
}

TEST_F(DnsFixture, LeastRecentlyUsedIdleDomainsArePurgedAbove1000) {
    start("DOMAIN conf.test <\nSESSIONS=2\n>\n", 0);
    auto create = [this](const std::string &host, long offset, auto &&mark) {
        clock_.at(offset);
        domaininfo_t *d = dns_getlockeddomain(host.c_str(), nullptr);
        mark(d);
        dns_domainunlock(d);
    };
    auto marker = [](domaininfo_t *d) { d->mailsthissession = 7; };
    // The oldest records, but in use.
    create("busy.test", -300, [](domaininfo_t *d) { d->sessions = 1; });
    create("queued.test", -300, [](domaininfo_t *d) { dns_usedomain(d); });
    for (int i = 0; i < 5; i++) create("old-" + std::to_string(i) + ".test", -200, marker);
    for (int i = 0; i < 1000; i++) create("d-" + std::to_string(i) + ".test", 0, [](domaininfo_t *) {});
    create("recent.test", 100, marker);
    for (int i = 0; i < 100 && dns_domaincount() != 1000; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(dns_domaincount(), 1000);

    for (int i = 0; i < 5; i++) {
        domaininfo_t *d = domain(("old-" + std::to_string(i) + ".test").c_str());
        EXPECT_EQ(d->mailsthissession, 0) << "old-" << i << " was kept";
    }
    EXPECT_EQ(domain("recent.test")->mailsthissession, 7);
    EXPECT_EQ(domain("busy.test")->sessions, 1);
    EXPECT_EQ(domain("queued.test")->entries, 1);
    domaininfo_t *conf = domain("conf.test");
    EXPECT_NE(conf->flags & DNS_DOMAIN_CONFIGURED, 0);
    EXPECT_EQ(conf->maxsessions, 2);
}

// ---- resolution against dnsmasq --------------------------------------------

std::vector<std::string> zone() {
    std::vector<std::string> z = {
        // Two exchangers, the lower preference listed last.
        "--mx-host=example.test,mx20.example.test,20",
        "--mx-host=example.test,mx10.example.test,10",
        "--host-record=mx10.example.test,192.0.2.10,2001:db8::10",
        "--host-record=mx20.example.test,192.0.2.20",
        // No MX record: the domain is its own exchanger.
        "--host-record=nomx.test,192.0.2.40",
        "--host-record=v6only.test,2001:db8::41",
        // CNAME chains.
        "--mx-host=chain.test,a1.chain.test,5",
        "--cname=a1.chain.test,a2.chain.test",
        "--cname=a2.chain.test,t.chain.test",
        "--host-record=t.chain.test,192.0.2.30",
        "--cname=away.test,w.elsewhere.test",
        "--address=/elsewhere.test/192.0.2.50",
        "--cname=numeric.test,192.0.2.51",
        // Time to live 0.
        "--host-record=zero.test,192.0.2.60,0",
        // MX pointing at names that do not exist, and at a numeric address.
        "--mx-host=dead.test,gone.dead.test,10",
        "--mx-host=numericmx.test,192.0.2.70,10",
    };
    // 25 exchangers with long names: well over 512 bytes.
    for (int i = 1; i <= 25; i++) {
        std::string host = "mx" + std::to_string(i) + "-a-long-exchanger-name-for-padding.big.test";
        z.push_back("--mx-host=big.test," + host + "," + std::to_string(i));
        z.push_back("--host-record=" + host + ",192.0.2." + std::to_string(100 + i));
    }
    return z;
}

class DnsResolve : public DnsFixture {
protected:
    void SetUp() override {
        DnsFixture::SetUp();
        ASSERT_NE(ns_.port(), 0) << "dnsmasq could not be started";
        start("DNSTHREADS=2\n", ns_.port());
    }
    Dnsmasq ns_{zone()};
};

TEST_F(DnsResolve, ExchangersInPreferenceOrderAndAddressesInTurn) {
    domaininfo_t *d = domain("example.test");
    std::set<std::string> seen;
    for (int i = 0; i < 4; i++) seen.insert(lookup(d));
    EXPECT_EQ(seen, (std::set<std::string>{"192.0.2.10", "2001:db8::10"}));
    EXPECT_EQ(exchangers(d), (std::vector<std::string>{"10 mx10.example.test", "20 mx20.example.test"}));
    // Everything after the first answer came from the record.
    EXPECT_EQ(ns_.queries(), (std::vector<std::string>{"MX example.test", "AAAA mx10.example.test",
                                                       "A mx10.example.test"}));
    dns_domainlock(d);
    EXPECT_EQ(static_cast<mxrecord_t *>(pbuf_getat(&d->records, 0))->vp, clock_.now() + 300);
    dns_domainunlock(d);
}

TEST_F(DnsResolve, AddressesFollowCnamesAndFallBackWithoutMx) {
    struct Case {
        const char *domain;
        const char *addr;
        const char *exchanger;
    } cases[] = {
        {"chain.test", "192.0.2.30", "5 a1.chain.test"},       // MX -> CNAME -> CNAME -> A
        {"away.test", "192.0.2.50", "0 away.test"},            // CNAME whose target is asked anew
        {"numeric.test", "192.0.2.51", "0 numeric.test"},      // CNAME to a numeric address
        {"nomx.test", "192.0.2.40", "0 nomx.test"},            // A record only
        {"v6only.test", "2001:db8::41", "0 v6only.test"},      // AAAA record only
        {"numericmx.test", "192.0.2.70", "10 192.0.2.70"},     // MX naming an address
    };
    for (const Case &c : cases) {
        domaininfo_t *d = domain(c.domain);
        int rc = -1;
        EXPECT_EQ(lookup(d, &rc), c.addr) << c.domain;
        EXPECT_EQ(rc, 0) << c.domain;
        EXPECT_EQ(exchangers(d), std::vector<std::string>{c.exchanger}) << c.domain;
    }
    // The fallback exchanger is valid for 900 seconds.
    domaininfo_t *d = domain("nomx.test");
    dns_domainlock(d);
    EXPECT_EQ(static_cast<mxrecord_t *>(pbuf_getat(&d->records, 0))->vp, clock_.now() + 900);
    dns_domainunlock(d);
}

TEST_F(DnsResolve, LargeAnswerOverTcpIsReadWhole) {
    domaininfo_t *d = domain("big.test");
    int rc = -1;
    EXPECT_EQ(lookup(d, &rc), "192.0.2.101");
    EXPECT_EQ(rc, 0);
    std::vector<std::string> mx = exchangers(d);
    ASSERT_EQ(mx.size(), 25u);
    EXPECT_EQ(mx.front(), "1 mx1-a-long-exchanger-name-for-padding.big.test");
    EXPECT_EQ(mx.back(), "25 mx25-a-long-exchanger-name-for-padding.big.test");
    EXPECT_EQ(d->holduntil, 0);
    EXPECT_EQ(dns_throttleok(d, 1), 1);
}

TEST_F(DnsResolve, UnknownDomainsAndDeadExchangersHoldTheDomain) {
    for (const char *name : {"nosuch.test", "dead.test"}) {
        domaininfo_t *d = domain(name);
        int rc = 0;
        EXPECT_EQ(lookup(d, &rc), "") << name;
        EXPECT_EQ(rc, -1) << name;
        EXPECT_EQ(dns_throttleok(d, 1), 0) << name;
        clock_.at(300);
        EXPECT_EQ(dns_throttleok(d, 1), 1) << name;
        clock_.at(0);
    }
    // The exchanger without address was dropped; the MX records, just
    // looked up, are not asked again within the same resolution.
    std::vector<std::string> q = ns_.queries();
    EXPECT_EQ(std::count(q.begin(), q.end(), "MX dead.test"), 1);
    EXPECT_EQ(exchangers(domain("dead.test")), std::vector<std::string>{});
}

TEST_F(DnsResolve, FailedAddressesMoveOnAndFinallyHoldTheDomain) {
    domaininfo_t *d = domain("example.test");
    EXPECT_FALSE(lookup(d).empty());
    for (const char *failed : {"192.0.2.10", "2001:db8::10"}) {
        zav_ipaddr_t a;
        struct sockaddr_storage ss = {};
        if (strchr(failed, ':') == nullptr) {
            auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
            sin->sin_family = AF_INET;
            sin->sin_port = htons(25);  // the port does not matter
            inet_pton(AF_INET, failed, &sin->sin_addr);
            ipaddr_set(&a, reinterpret_cast<sockaddr *>(&ss), sizeof(sockaddr_in));
        } else {
            auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            sin6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, failed, &sin6->sin6_addr);
            ipaddr_set(&a, reinterpret_cast<sockaddr *>(&ss), sizeof(sockaddr_in6));
        }
        EXPECT_EQ(dns_failedaddr(d, &a), 0) << failed;
    }
    // mx10 has no address left: the next exchanger takes over.
    EXPECT_EQ(exchangers(d), std::vector<std::string>{"20 mx20.example.test"});
    EXPECT_EQ(lookup(d), "192.0.2.20");
    zav_ipaddr_t last;
    ASSERT_EQ(dns_lookup(d, &last, 10, nullptr, nullptr), 0);
    EXPECT_EQ(dns_failedaddr(d, &last), -1);
    EXPECT_EQ(dns_throttleok(d, 1), 0);
    clock_.at(299);
    EXPECT_EQ(dns_throttleok(d, 1), 0);
    clock_.at(300);
    EXPECT_EQ(dns_throttleok(d, 1), 1);
    // Without exchangers there is nothing to fail.
    EXPECT_EQ(dns_failedaddr(d, &last), 0);
}

TEST_F(DnsResolve, ExpiredAnswersAreAskedAgain) {
    // A time to live of 0 still gives an address, asked for each time.
    domaininfo_t *zero = domain("zero.test");
    EXPECT_EQ(lookup(zero), "192.0.2.60");
    EXPECT_EQ(lookup(zero), "192.0.2.60");
    std::vector<std::string> q = ns_.queries();
    EXPECT_EQ(std::count(q.begin(), q.end(), "A zero.test"), 2);

    domaininfo_t *d = domain("nomx.test");
    EXPECT_EQ(lookup(d), "192.0.2.40");
    size_t before = ns_.queries().size();
    EXPECT_EQ(lookup(d), "192.0.2.40");
    EXPECT_EQ(ns_.queries().size(), before);
    clock_.at(300);
    EXPECT_EQ(lookup(d), "192.0.2.40");
    q = ns_.queries();
    EXPECT_EQ(std::count(q.begin(), q.end(), "A nomx.test"), 2);
}

// ---- requests that wait ----------------------------------------------------

int always_stop(void *) { return 1; }

TEST_F(DnsFixture, ServerThatNeverAnswersTimesOutEveryWaiter) {
    StubDns stub(-1);
    ASSERT_NE(stub.port(), 0);
    start("DNSTHREADS=1\n", stub.port());
    domaininfo_t *first = domain("first.test");
    domaininfo_t *second = domain("second.test");
    domaininfo_t *third = domain("third.test");

    // The only resolver thread takes the first request and waits for ever.
    auto t0 = std::chrono::steady_clock::now();
    int rc = 0;
    EXPECT_EQ(lookup(first, &rc, 1), "");
    EXPECT_EQ(rc, -1);
    // The second waits in the queue, times out and is taken out of it.
    EXPECT_EQ(lookup(second, &rc, 1), "");
    EXPECT_EQ(rc, -1);
    // The third is told to stop after its first second.
    zav_ipaddr_t a;
    memset(&a, 0xAB, sizeof(a));
    EXPECT_EQ(dns_lookup(third, &a, 30, always_stop, nullptr), DNS_RC_STOPPED);
    EXPECT_EQ(a.addrlen, 0u);
    EXPECT_LT(seconds_since(t0), 20.0) << "the third waited for its 30 s";

    // Once the server goes away the thread is free again; the abandoned
    // first request is answered into the void and freed, the others never
    // reach a server.
    stub.close();
    EXPECT_EQ(stub.queries(), std::vector<std::string>{"first.test"});
}

TEST_F(DnsFixture, ShutdownAnswersQueuedLookups) {
    StubDns stub(1500);
    ASSERT_NE(stub.port(), 0);
    start("DNSTHREADS=1\n", stub.port());
    domaininfo_t *busy = domain("busy.test");
    domaininfo_t *queued = domain("queued.test");
    std::thread first([&] { lookup(busy, nullptr, 30); });
    while (stub.queries().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int rc = 0;
    double took = 0;
    std::thread second([&] {
        auto t0 = std::chrono::steady_clock::now();
        lookup(queued, &rc, 120);
        took = seconds_since(t0);
    });
    for (int i = 0; i < 500 && log_.read("debug").find("dns_lookup: request for queued.test") == std::string::npos;
         i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    dns_shutdown();
    first.join();
    second.join();
    EXPECT_EQ(rc, -1);
    EXPECT_LT(took, 60.0) << "answered at its own 120 s time-out, not by the shutdown";
    // After the stop nothing is queued any more.
    EXPECT_EQ(lookup(queued, &rc, 30), "");
    EXPECT_EQ(rc, -1);
}

// ---- many threads ----------------------------------------------------------

class DnsConcurrency : public DnsFixture {};

TEST_F(DnsConcurrency, RequestersThatGiveUpLeaveNothingBehind) {
    // One resolver thread stuck for a minute on the first request; 50
    // requesters with a 1 s time-out each give up on their own, whether
    // their request is still queued or already taken.
    StubDns stub(60000);
    ASSERT_NE(stub.port(), 0);
    start("DNSTHREADS=1\n", stub.port());
    std::vector<domaininfo_t *> domains;
    for (int i = 0; i < 50; i++) domains.push_back(domain(("slow-" + std::to_string(i) + ".test").c_str()));
    std::vector<int> rcs(50, 0);
    std::vector<double> took(50, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; i++) {
        threads.emplace_back([&, i] {
            auto t0 = std::chrono::steady_clock::now();
            zav_ipaddr_t a;
            rcs[i] = dns_lookup(domains[i], &a, 1, nullptr, nullptr);
            took[i] = seconds_since(t0);
        });
    }
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < 50; i++) {
        EXPECT_EQ(rcs[i], -1) << i;
        EXPECT_LT(took[i], 30.0) << i << " waited for the stuck request";
    }
    EXPECT_EQ(stub.queries().size(), 1u);
    // The server goes away: the resolver thread is free again.
    stub.close();
    // The shutdown waits for the resolver thread, which answers the request
    // it had taken after its requester left and frees it.
}

TEST_F(DnsConcurrency, EveryWaiterGetsItsOwnAnswer) {
    constexpr int kDomains = 24;
    std::vector<std::string> records;
    for (int i = 0; i < kDomains; i++) {
        // Half of them with a time to live of 0, so they are asked for
        // every time and the resolver threads stay busy.
        records.push_back("--host-record=h" + std::to_string(i) + ".test,198.51.100." + std::to_string(i + 1) +
                          (i % 2 == 0 ? ",0" : ""));
    }
    Dnsmasq ns(records);
    ASSERT_NE(ns.port(), 0);
    start("DNSTHREADS=4\n", ns.port());

    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < 40; n++) {
                int i = (t * 7 + n * 5) % kDomains;
                std::string host = std::string("h").append(std::to_string(i)).append(".test");
                domaininfo_t *d = dns_getlockeddomain(host.c_str(), nullptr);
                d->sessions++;
                dns_domainunlock(d);
                zav_ipaddr_t a;
                if (dns_lookup(d, &a, 30, nullptr, nullptr) != 0) {
                    failed++;
                } else if (text(a) != "198.51.100." + std::to_string(i + 1)) {
                    wrong++;
                }
                dns_mailsent(d, xgetsecs2("test"));
                dns_throttleok(d, 1);
                dns_domainrelease(d);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
