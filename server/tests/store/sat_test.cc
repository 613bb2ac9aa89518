// Address-translation pools: address ranges and files against the
// addresses a pool hands out, allocation (reuse, threading, recycling,
// shared lists), replies finding their originator with the threading
// options, delivery reports, refusals, expiry and reloads.  The store is
// the Tokyo Cabinet backend in a scratch spool directory; its persistence
// is tested in sat_db_test.
#include "store/sat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "store/sat_db.h"
#include "support/fakeclock.h"
#include "support/hook_standins.h"
#include "support/logdir.h"
#include "support/spoolenv.h"

namespace {

using zavtest::any_contains;
using zavtest::capture_log;
using zavtest::LogDir;
using zavtest::SpoolEnv;

// A connector child as the hooks see it.
struct FakeChild {
    satpool_t *create = nullptr;     // SATPOOL_CREATE
    satpool_t *create_in = nullptr;  // SATPOOL_CREATE_IN
    satpool_t *user = nullptr;       // the user's SATPOOL_CREATE
    // The child owns both look-up lists but not the pools in them. Tests put one pool into several
    // children, and TearDown frees the pools after the test's children are gone.
    pbuf_t *lookup = pbuf_create(4, 4, PBUF_FREE_NONE);
    pbuf_t *lookup_in = pbuf_create(4, 4, PBUF_FREE_NONE);
    std::string routesat;
    ~FakeChild() {
        pbuf_free(lookup);
        pbuf_free(lookup_in);
    }
    // The pool code gets this object as an opaque connectorchild_t. That works as long as it is
    // handed back to the hooks, which cast it back with of(), and is not read as a real connector
    // child.
    connectorchild_t *cc() { return reinterpret_cast<connectorchild_t *>(this); }
};

// Reverses FakeChild::cc(); valid only for pointers that came from there.
FakeChild *of(connectorchild_t *cc) { return reinterpret_cast<FakeChild *>(cc); }

// The entries are positional, so their order must follow sat_hooks_t. The last two pick the
// child's pool or look-up list by the incoming flag, which is why tests fill create and lookup for
// 0, create_in and lookup_in for 1.
const sat_hooks_t kHooks = {
    [](const connectorchild_t *) -> const char * { return "(test,0)"; },
    nullptr,
    [](connectorchild_t *cc) { return of(cc)->user; },
    [](connectorchild_t *cc, vbuf_t *route) { vbuf_append(route, of(cc)->routesat.c_str()); },
    [](connectorchild_t *cc, int incoming) { return incoming ? of(cc)->create_in : of(cc)->create; },
    [](connectorchild_t *cc, int incoming) -> const pbuf_t * { return incoming ? of(cc)->lookup_in : of(cc)->lookup; },
};

// Copies by length instead of stopping at a zero byte; a null buffer reads as "".
std::string text(const vbuf_t *v) { return v != nullptr ? std::string(vbuf_tostring(v), vbuf_length(v)) : ""; }

// An absent option and an empty one both give "", so a test expecting "" accepts either.
std::string opt(QE *qe, int key) {
    const char *t = qe_option_get(qe, key);
    return t != nullptr ? t : "";
}

// A message with its two address buffers.
struct Msg {
    QE *qe = qe_create();
    vbuf_t source, dest;
    // The destination goes into the message as an option as well as into its buffer; the source is
    // in the buffer alone. sat_create and sat_restore rewrite the buffers in place, so tests read
    // results from there.
    Msg(const std::string &s, const std::string &d) {
        vbuf_init0(&source);
        vbuf_init0(&dest);
        vbuf_append(&source, s.c_str());
        vbuf_append(&dest, d.c_str());
        qe_option_add(qe, ZRP_KEY_DESTADDR, d.c_str());
    }
    ~Msg() {
        qe_free0(qe);
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
    }
    // The destructor frees the message and both buffers, so a copy would free them a second time.
    Msg(const Msg &) = delete;
    Msg &operator=(const Msg &) = delete;
};

class SatTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With the clock pinned, entries age just by fakeclock_advance, which makes the expiry
        // order in the tests exact.
        zavtest::fakeclock_set(1700000000);
        // Set again for each test because the concurrency test switches it off.
        persistfiles = 1;
        sat_db_setbackend(BACKEND_TC);
        sat_set_hooks(&kHooks);
        // Has to follow sat_set_hooks, since kHooks leaves its second slot null.
        zavtest::fill_empty_hook_slots();  // the slots this test leaves empty
    }
    void TearDown() override {
        // The pools are shut down before they are freed, and the test's hooks stay installed until
        // both calls are done.
        satpools_shutdown();
        satpools_free();
        sat_set_hooks(nullptr);
        zavtest::fill_empty_hook_slots();
        zavtest::fakeclock_set(0);
    }

    // Creates the pools of the configuration text (SATPOOL sections).
    int pools(const std::string &cfg) { return satpool_createall(env_.conf(cfg), 1); }
    // Gives null for a name that was not registered, as
    // InvalidPoolFailsTheCreationAndIsNotRegistered relies on.
    satpool_t *pool(const std::string &name) { return satpool_find(name.c_str()); }

    // Sends a message from source to dest through the child's creation
    // pool; the pool address handed out ("" when refused or untranslated).
    std::string send(FakeChild &child, const std::string &source, const std::string &dest, int *rc = nullptr,
                     const std::function<void(QE *)> &setup = nullptr) {
        Msg m(source, dest);
        // Runs before sat_create so that the options it adds are there when the pool entry is
        // made.
        if (setup) setup(m.qe);
        int r = sat_create(child.cc(), m.qe, 0, &m.source, &m.dest);
        if (rc != nullptr) *rc = r;
        // On 0 the source buffer holds the result. If no pool applied, that is still the sender's
        // own address, so a test that needs a translation must compare the value.
        return r == 0 ? text(&m.source) : "";
    }

    // Members are destroyed in reverse order, so env_ goes first and the log directory outlives
    // it.
    LogDir logs_;
    SpoolEnv env_;
};

// The body must end with its own newline, so that the closing bracket starts a line: name p and
// body "EXPIRE=1\n" give "SATPOOL p <\nEXPIRE=1\n>\n".
std::string section(const std::string &name, const std::string &body) {
    return "SATPOOL " + name + " <\n" + body + ">\n";
}

// ---- address ranges -----------------------------------------------------------------

struct RangeCase {
    const char *range;
    // Expected both as the return value of satpool_setaddresses and as the pool's size afterwards.
    int count;
    const char *first;  // smallest address ("" for none)
    const char *last;
    const char *logged;  // a captured WARNING/ERROR text, or null
};

TEST_F(SatTest, RangesGiveTheirAddresses) {
    // Both ends count: 100-199 gives 199 - 100 + 1 = 100 addresses. Of the two 20-digit ranges,
    // the one whose ends differ in the last digit is accepted with 10 addresses and the one
    // differing in all 20 is refused, so the 18-digit limit is not about the length of the
    // address.
    const RangeCase cases[] = {
        {"100-199", 100, "100", "199", nullptr},
        {"555-555", 1, "555", "555", nullptr},
        {"100-99", 0, "", "", "different lengths"},
        {"a1-a3", 3, "a1", "a3", nullptr},
        {"1,2 3\t4", 4, "1", "4", nullptr},
        {"10- 12", 3, "10", "12", nullptr},
        {"10-", 0, "", "", nullptr},
        // The configured upper end holds even for wide ranges.
        {"1999999-2000001", 3, "1999999", "2000001", nullptr},
        {"00000000000000000000-00000000000000000009", 10, "00000000000000000000", "00000000000000000009", nullptr},
        {"00000000000000000000-99999999999999999999", 0, "", "", "wider than 18 digits"},
        {"abc-abd", 0, "", "", "not numeric"},
    };
    for (const RangeCase &c : cases) {
        SCOPED_TRACE(c.range);
        // This pool is made directly and not from a configuration, so the loop destroys it itself.
        satpool_t *p = satpool_create("t");
        int added = 0;
        auto lines = capture_log([&] { added = satpool_setaddresses(p, c.range); });
        EXPECT_EQ(added, c.count);
        EXPECT_EQ(satpool_size(p), c.count);
        // The set drops duplicates, so its size falls below the count if an address was added
        // twice. Its first and last elements are the smallest and largest in byte order, which is
        // what the table's first and last mean.
        std::set<std::string> all;
        for (int i = 0; i < satpool_size(p); ++i) all.insert(static_cast<const char *>(pbuf_getat(p->addresses, i)));
        EXPECT_EQ(static_cast<int>(all.size()), c.count) << "duplicates";
        EXPECT_EQ(all.empty() ? "" : *all.begin(), c.first);
        EXPECT_EQ(all.empty() ? "" : *all.rbegin(), c.last);
        // A null text means the log is not checked, not that nothing may be logged.
        if (c.logged != nullptr) {
            EXPECT_TRUE(any_contains(lines, c.logged));
        }
        satpool_destroy(p);
    }
}

TEST_F(SatTest, AddressFilesNestAndStopAtCycles) {
    env_.write("plain", "12,13 # two numbers\n\n# only a comment\n");
    // The file names itself before its one number: the inner include is refused, but reading goes
    // on and 7 is still added.
    env_.write("self", "@self\n7\n");
    // A cycle over two files. Starting at a, b is opened, its include of a is refused, 2 is added,
    // and back in a the 1 follows, so both numbers arrive.
    env_.write("a", "@b\n1\n");
    env_.write("b", "@a\n2\n");
    env_.write("outer", "@plain\n20-21\n");
    // write returns the full path, used below to show that an include takes an absolute name as
    // well as one relative to the scratch directory.
    std::string abs = env_.write("abs", "30\n");
    struct {
        std::string range;
        std::set<std::string> want;
        bool error;
    } cases[] = {
        {"@plain", {"12", "13"}, false},
        {"@outer", {"12", "13", "20", "21"}, false},
        {"@self", {"7"}, true},
        {"@a", {"1", "2"}, true},
        {"@missing", {}, false},
        {"@" + abs, {"30"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range);
        satpool_t *p = satpool_create("t");
        auto lines = capture_log([&] { satpool_setaddresses(p, c.range.c_str()); });
        std::set<std::string> got;
        for (int i = 0; i < satpool_size(p); ++i) got.insert(static_cast<const char *>(pbuf_getat(p->addresses, i)));
        EXPECT_EQ(got, c.want);
        // Checks for the cycle message alone. A missing file must not be reported as a cycle,
        // whatever else is logged about it.
        EXPECT_EQ(any_contains(lines, "includes itself"), c.error);
        satpool_destroy(p);
    }
}

// Every address of a pool is handed out once per destination before one
// is recycled, and nothing outside the pool is ever handed out.
TEST_F(SatTest, HandsOutExactlyThePoolAddresses) {
    env_.write("numbers", "7001-7003\n@more\n");
    env_.write("more", "8001\n");
    struct {
        const char *range;
        std::set<std::string> want;
    } cases[] = {
        {"1999999-2000001", {"1999999", "2000000", "2000001"}},
        {"@numbers", {"7001", "7002", "7003", "8001"}},
        {"555-555", {"555"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range);
        // Without this the second round would count as a reload of p, and a reload keeps the old
        // addresses.
        satpools_free();
        ASSERT_EQ(pools(section("p", std::string("ADDRESSRANGE=") + c.range + "\n")), 0);
        FakeChild child;
        child.create = pool("p");
        std::set<std::string> got;
        for (size_t i = 0; i < c.want.size(); ++i) {
            // Gives the entries different expiry times.
            zavtest::fakeclock_advance(1);
            // A new source each time, because a repeated source and destination pair would get its
            // earlier address back.
            std::string a = send(child, "src" + std::to_string(i), "4670");
            EXPECT_TRUE(got.insert(a).second) << a << " handed out twice";
        }
        EXPECT_EQ(got, c.want);
        // The list for 4670 is full now, so an address has to be recycled. Which one is left open;
        // a refusal would give "" and fail the check below.
        std::string again = send(child, "another", "4670");
        EXPECT_EQ(c.want.count(again), 1u) << again;
    }
}

// A range of more than a million numbers is cut to its first million.
TEST_F(SatTest, WideRangeIsCutAndHandsOutFromItsFirstAddress) {
    // The range spans ten million numbers. The first million ends at 46700000000 + 1000000 - 1 =
    // 46700999999, the top named in the warning.
    auto lines = capture_log([&] { ASSERT_EQ(pools(section("p", "ADDRESSRANGE=46700000000-46709999999\n")), 0); });
    EXPECT_TRUE(any_contains(lines, "very large address range (46700000000 - 46709999999), top set to 46700999999"));
    FakeChild child;
    child.create = pool("p");
    EXPECT_EQ(satpool_size(pool("p")), SATPOOL_RANGE_MAX);
    EXPECT_EQ(text(pool("p")->first_address), "46700000000");
    EXPECT_EQ(text(pool("p")->last_address), "46700999999");
    EXPECT_EQ(send(child, "a", "1"), "46700000000");
    EXPECT_EQ(send(child, "b", "1"), "46700000001");
    // Another destination starts again at the first address: an address has to be unique per
    // destination, not across the pool.
    EXPECT_EQ(send(child, "a", "2"), "46700000000");
}

TEST_F(SatTest, InvalidPoolFailsTheCreationAndIsNotRegistered) {
    std::vector<std::string> lines = capture_log([&] {
        // The bad section makes the whole call return -1, yet the good pool created before it
        // stays registered.
        EXPECT_EQ(pools(section("good", "ADDRESSRANGE=1-3\n") + section("bad", "ADDRESSRANGE=100-99\n")), -1);
    });
    EXPECT_NE(pool("good"), nullptr);
    EXPECT_EQ(pool("bad"), nullptr);
    EXPECT_TRUE(any_contains(lines, "SATPOOL bad has invalid ADDRESSRANGE `100-99'"));
}

TEST_F(SatTest, ReloadKeepsAddressesAndTakesNewSettings) {
    ASSERT_EQ(pools(section("p", "ADDRESSRANGE=1-3\nEXPIRE=10\n")), 0);
    satpool_t *p = pool("p");
    ASSERT_EQ(pools(section("p", "ADDRESSRANGE=5-9\nEXPIRE=20\nTHREADED=1\n")), 0);
    // The pool object itself survives the reload, so pointers to it stay valid.
    EXPECT_EQ(pool("p"), p);
    EXPECT_EQ(satpool_size(p), 3);
    // EXPIRE is configured in minutes and kept in seconds: 20 * 60 = 1200.
    EXPECT_EQ(p->expire, 1200);
    EXPECT_EQ(p->flags, SATPOOL_THREADED);
    EXPECT_EQ(satpool_maxexpire, 1200);
}

TEST_F(SatTest, MembershipIsARangeTestInByteOrder) {
    // The pool has three addresses, but membership compares with the first and last alone, byte by
    // byte. So 125 is in without being listed, 1000 is in because it sorts between 100 and 199,
    // and 99 and 2 are out because they sort after 199.
    ASSERT_EQ(pools(section("p", "ADDRESSRANGE=100,150,199\n")), 0);
    satpool_t *p = pool("p");
    for (const auto &[addr, in] : std::vector<std::pair<std::string, bool>>{
             {"100", true}, {"125", true}, {"199", true}, {"1000", true}, {"99", false}, {"2", false}, {"", false}}) {
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append(&v, addr.c_str());
        EXPECT_EQ(satpool_contains(p, &v) != 0, in) << addr;
        vbuf_freeptr(&v);
    }
}

// ---- allocation -----------------------------------------------------------------------

TEST_F(SatTest, PairsReuseTheirAddressUnlessThreaded) {
    ASSERT_EQ(pools(section("plain", "ADDRESSRANGE=10-19\n") + section("thr", "ADDRESSRANGE=20-29\nTHREADED=1\n")), 0);
    FakeChild plain, threaded;
    plain.create = pool("plain");
    threaded.create = pool("thr");
    EXPECT_EQ(send(plain, "alice", "4670"), send(plain, "alice", "4670"));
    EXPECT_NE(send(plain, "alice", "4670"), send(plain, "bob", "4670"));
    // In a threaded pool a second message of the same pair takes a new address, so that a reply
    // can be tied to one message.
    EXPECT_NE(send(threaded, "alice", "4670"), send(threaded, "alice", "4670"));
}

TEST_F(SatTest, FullListRecyclesTheEntryThatExpiresFirst) {
    ASSERT_EQ(pools(section("p", "ADDRESSRANGE=1-2\n")), 0);
    FakeChild child;
    child.create = pool("p");
    // lookup, not lookup_in, because the reply below is restored with incoming 0.
    pbuf_append(child.lookup, pool("p"));
    std::string a = send(child, "alice", "4670");
    // Puts bob's entry ten seconds behind alice's. With both addresses taken, carol must then get
    // alice's, the one that expires first.
    zavtest::fakeclock_advance(10);
    std::string b = send(child, "bob", "4670");
    zavtest::fakeclock_advance(10);
    std::string c = send(child, "carol", "4670");
    EXPECT_NE(a, b);
    EXPECT_EQ(c, a);
    // The reply to that address now reaches carol; alice's entry is gone.
    Msg reply("4670", a);
    EXPECT_EQ(sat_restore(child.cc(), reply.qe, 0, &reply.source, &reply.dest), 0);
    EXPECT_EQ(text(&reply.dest), "carol");
}

TEST_F(SatTest, IgnoredDestinationsShareOneList) {
    // The three destinations below would otherwise have a list each and never fill the two
    // addresses. Sharing one list, the third message finds it full and recycles alice's address.
    ASSERT_EQ(pools(section("p", "ADDRESSRANGE=1-2\nIGNORE_DESTADDR=1\n")), 0);
    FakeChild child;
    child.create = pool("p");
    std::string a = send(child, "alice", "111");
    zavtest::fakeclock_advance(1);
    std::string b = send(child, "bob", "222");
    zavtest::fakeclock_advance(1);
    std::string c = send(child, "carol", "333");
    EXPECT_NE(a, b);
    EXPECT_EQ(c, a);
    EXPECT_EQ(tree_count(pool("p")->entries), 1);
}

TEST_F(SatTest, PoolChoiceAndUntranslatedMessages) {
    ASSERT_EQ(pools(section("user", "ADDRESSRANGE=1\n") + section("in", "ADDRESSRANGE=2\n") +
                    section("out", "ADDRESSRANGE=3\n")),
              0);
    FakeChild child;
    child.create = pool("out");
    child.create_in = pool("in");
    // Returns "source/original source" after the call; an empty second half shows that no
    // translation was recorded.
    auto create = [&](int incoming, const std::string &source) {
        Msg m(source, "9");
        EXPECT_EQ(sat_create(child.cc(), m.qe, incoming, &m.source, &m.dest), 0);
        return text(&m.source) + "/" + opt(m.qe, ZRP_KEY_ORIGSOURCEADDR);
    };
    EXPECT_EQ(create(0, "a"), "3/a");
    EXPECT_EQ(create(1, "a"), "2/a");
    child.user = pool("user");
    // For incoming messages the user's pool wins over the child's own create_in.
    EXPECT_EQ(create(1, "a"), "1/a");
    EXPECT_EQ(create(0, ""), "/");  // nothing to translate
    child.create = nullptr;
    // child.user is still set here, so the user's pool does not step in for a missing pool of the
    // non-incoming direction.
    EXPECT_EQ(create(0, "a"), "a/");  // no pool
}

TEST_F(SatTest, NoFreeAddressIsServerBusy) {
    ASSERT_EQ(pools(section("p", "ADDRESSRANGE=1-2\nTHREADED=1\n")), 0);
    FakeChild child;
    child.create = pool("p");
    // A list that holds fewer entries than addresses while every address is
    // taken cannot happen; a pool whose addresses are all mapped under the
    // destination while the list is short is made by hand.
    vbuf_t key, addr, dest;
    vbuf_init0(&key);
    vbuf_init0(&addr);
    vbuf_init0(&dest);
    // Must equal the destination sent below, because the destination is part of the map key.
    vbuf_append(&dest, "9");
    // One entry serves for both addresses; the map stores the pointer's bytes, not the entry.
    satentry_t *fake = satentry_create();
    for (const char *a : {"1", "2"}) {
        // Starts the buffer over; otherwise the second key would be built from 12 instead of 2.
        vbuf_init(&addr);
        vbuf_append(&addr, a);
        sat_buildkey(&key, &addr, &dest);
        tcmapput(pool("p")->sat_map, vbuf_tostring(&key), vbuf_length(&key), &fake, sizeof fake);
    }
    int rc = 0;
    auto lines = capture_log([&] { send(child, "x", "9", &rc); });
    EXPECT_EQ(rc, 17);
    EXPECT_TRUE(any_contains(lines, "has no usable address for source `x' and destination `9'"));
    // The map has to be emptied before the entry is freed, or TearDown would shut down a pool
    // whose map points to freed memory.
    tcmapclear(pool("p")->sat_map);
    satentry_free(fake);
    vbuf_freeptr(&key);
    vbuf_freeptr(&addr);
    vbuf_freeptr(&dest);
}

// ---- replies ------------------------------------------------------------------------------

TEST_F(SatTest, ReplyFindsItsOriginatorWithTheThreadingOptions) {
    ASSERT_EQ(pools(section("p", "ADDRESSRANGE=500-599\nTHREADED=1\nQUOTEDREPLY=1\nIGNORE_DESTADDR=1\n")), 0);
    FakeChild out, in;
    out.create = pool("p");
    // Set on the sending child alone. The reply goes through the other child, whose routesat is
    // empty, so the route expected below must have been kept when the entry was made.
    out.routesat = "user-route";
    pbuf_append(in.lookup_in, pool("p"));
    // These options come back changed in role: the message id becomes the In-Reply-To, the user
    // name the XUSERNAME, the two full names change places and the subject gains "Re: ".
    std::string a = send(out, "alice@example.com", "4670", nullptr, [](QE *qe) {
        qe_option_addint64(qe, ZRP_KEY_ID, 4711);
        qe_option_add(qe, ZRP_KEY_USERNAME, "alice");
        qe_option_add(qe, ZRP_KEY_MESSAGEID, "<m1@example.com>");
        qe_option_add(qe, ZRP_KEY_REFERENCES, "<m0@example.com>");
        qe_option_add(qe, ZRP_KEY_SUBJECT, "lunch");
        qe_option_add(qe, ZRP_KEY_SOURCEFULLNAME, "Alice A");
        qe_option_add(qe, ZRP_KEY_DESTFULLNAME, "Bob B");
        qe_option_add(qe, ZRP_KEY_MESSAGE, "hi there");
    });
    ASSERT_FALSE(a.empty());
    Msg reply("4670", a);
    ASSERT_EQ(sat_restore(in.cc(), reply.qe, 1, &reply.source, &reply.dest), 0);
    EXPECT_EQ(text(&reply.dest), "alice@example.com");
    EXPECT_EQ(text(&reply.source), "4670");
    const std::pair<int, const char *> want[] = {
        {ZRP_KEY_XUSERNAME, "alice"},           {ZRP_KEY_ORIGID, "4711"},
        {ZRP_KEY_INREPLYTO, "<m1@example.com>"}, {ZRP_KEY_REFERENCES, "<m0@example.com>"},
        {ZRP_KEY_ROUTE, "user-route"},          {ZRP_KEY_QUOTEDREPLY, "hi there"},
        {ZRP_KEY_DESTFULLNAME, "Alice A"},      {ZRP_KEY_SOURCEFULLNAME, "Bob B"},
        {ZRP_KEY_SUBJECT, "Re: lunch"},
    };
    for (const auto &[key, value] : want) EXPECT_EQ(opt(reply.qe, key), value) << zrp_getkeyword(key);
}

TEST_F(SatTest, RefusedAndPassedReplies) {
    ASSERT_EQ(pools(section("hard", "ADDRESSRANGE=100-199\n") + section("soft", "ADDRESSRANGE=200-299\nSOFTFAIL=1\n")),
              0);
    FakeChild out, in;
    out.create = pool("hard");
    pbuf_append(in.lookup_in, pool("hard"));
    pbuf_append(in.lookup_in, pool("soft"));
    std::string a = send(out, "alice", "4670");
    // The table below is written for the address 100, so the test stops if another one was handed
    // out.
    ASSERT_EQ(a, "100");
    struct {
        const char *from, *to;
        int rc;
        const char *dest_after;
    } cases[] = {
        {"4670", "100", 0, "alice"},   // the translation
        {"4670", "101", 8, "101"},     // a pool address without an entry
        {"4671", "100", 9, "100"},     // nobody of the pool wrote to 4671
        {"4670", "250", 0, "250"},     // SOFTFAIL passes it unchanged
        {"4670", "999", 0, "999"},     // in no look-up pool
    };
    // The refusals differ by what is known: 8 when 4670 has entries but none for that address, 9
    // when the pool has nothing for the sender at all. In both the destination must be left as it
    // was.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        Msg reply(c.from, c.to);
        EXPECT_EQ(sat_restore(in.cc(), reply.qe, 1, &reply.source, &reply.dest), c.rc);
        EXPECT_EQ(text(&reply.dest), c.dest_after);
    }
}

TEST_F(SatTest, DeliveryReportIsReaddressedWithTheRolesExchanged) {
    ASSERT_EQ(pools(section("p", "ADDRESSRANGE=100-199\n")), 0);
    FakeChild out, in;
    out.create = pool("p");
    pbuf_append(in.lookup, pool("p"));
    std::string a = send(out, "alice", "4670");
    // The report about the message sent from the pool address to 4670.
    Msg report(a, "4670");
    // A report travels from the pool address to 4670, the opposite of a reply, so the pool address
    // is its source. The type must be set before sat_restore, which has no other sign of this.
    qe_option_replaceint(report.qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
    ASSERT_EQ(sat_restore(in.cc(), report.qe, 0, &report.source, &report.dest), 0);
    EXPECT_EQ(text(&report.source), "4670");
    EXPECT_EQ(text(&report.dest), "alice");
    EXPECT_EQ(opt(report.qe, ZRP_KEY_ORIGID), "");
}

// ---- expiry -----------------------------------------------------------------------------

TEST_F(SatTest, EntriesExpireAfterTheirLastUse) {
    // One minute, so each entry lives 60 seconds from its last use.
    ASSERT_EQ(pools(section("p", "ADDRESSRANGE=100-199\nEXPIRE=1\n")), 0);
    FakeChild out, in;
    out.create = pool("p");
    pbuf_append(in.lookup_in, pool("p"));
    std::string a = send(out, "alice", "4670");
    std::string b = send(out, "bob", "4671");
    auto reply = [&](const std::string &from, const std::string &to) {
        Msg m(from, to);
        return sat_restore(in.cc(), m.qe, 1, &m.source, &m.dest);
    };
    // Timeline in seconds: both entries are made at 0 and would end at 60. The reply at 50 moves
    // alice's end to 110, so the run at 80 removes bob's alone. The reply at 80 moves hers to 140,
    // and the run at 141 removes it.
    zavtest::fakeclock_advance(50);
    EXPECT_EQ(reply("4670", a), 0);  // renews alice's entry
    zavtest::fakeclock_advance(30);
    satpools_expire();
    EXPECT_EQ(reply("4670", a), 0);
    EXPECT_EQ(reply("4671", b), 9);  // bob's list went with his entry
    zavtest::fakeclock_advance(61);
    satpools_expire();
    EXPECT_EQ(reply("4670", a), 9);
    // An expired entry has to leave the expiry list, and its emptied destination list the tree.
    EXPECT_EQ(list_size(pool("p")->list_expires), 0);
    EXPECT_EQ(tree_count(pool("p")->entries), 0);
}

// ---- threads --------------------------------------------------------------------------

// Eight threads allocate and reply through one pool while the main loop
// expires: every reply finds its own originator.
class SatConcurrency : public SatTest {};

TEST_F(SatConcurrency, ThreadsAllocateAndReplyWhileTheMainLoopExpires) {
    zavtest::fakeclock_set(0);
    persistfiles = 0;
    // No address may be recycled between a create and its reply. A thread's 300 pairs are all
    // different (i % 50 with i % 7 repeats after 350), at most 43 of them per destination, so 8
    // threads put at most 344 entries in one list of 10000 addresses.
    ASSERT_EQ(pools(section("p", "ADDRESSRANGE=10000-19999\n")), 0);
    FakeChild child;
    child.create = pool("p");
    pbuf_append(child.lookup_in, pool("p"));
    std::atomic<bool> stop{false};
    // Counted atomically and checked once after the joins, instead of asserting inside the
    // threads.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it; the rest may go by reference since
        // the threads are joined before those locals end.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // The thread number is part of the source, so a reply that reaches another
                // thread's originator shows as a mismatch.
                std::string src = std::string("s").append(std::to_string(t)).append("-").append(std::to_string(i % 50));
                std::string dst = std::string("d").append(std::to_string(i % 7));
                Msg m(src, dst);
                if (sat_create(child.cc(), m.qe, 0, &m.source, &m.dest) != 0) {
                    ++wrong;
                    continue;
                }
                Msg r(dst, text(&m.source));
                if (sat_restore(child.cc(), r.qe, 1, &r.source, &r.dest) != 0 || text(&r.dest) != src) ++wrong;
            }
        });
    }
    std::thread expirer([&] {
        while (!stop) satpools_expire();
    });
    for (auto &t : threads) t.join();
    // Set after the workers are joined, so that expiry keeps running beside them to the end.
    stop = true;
    expirer.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
