// Routing files read from real files against real connectors and groups:
// entry kinds and prefix forms, keywords and keyword sessions, the
// priority of results, route-target choice (LB, failover order, down,
// removed and full connectors), the settings a route applies, faulty
// lines, the routing memory of concatenated messages, and lists first
// named at routing time read by many sessions at once
// (RoutelistConcurrency).
#include "support/engine_seams.h"
#include "support/file_env.h"
#include "daemon/routelist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon/accessuser.h"
#include "daemon/cmr.h"
#include "daemon/connectorgroup.h"
#include "engine/connector.h"
#include "engine/connectorqueue.h"
#include "model/qe.h"
#include "model/udh.h"
#include "store/kwsession.h"
#include "store/kwsession_db.h"
#include "store/storage.h"
#include "support/engine_env.h"
#include "support/fakeclock.h"
#include "support/hook_standins.h"
#include "support/logdir.h"
#include "support/spoolenv.h"

namespace {

// The initialiser runs before main, so the environment is registered before the first test starts.
// The variable exists only to make that call happen.
const ::testing::Environment *const kEnv = zavtest::add_file_environment(new zavtest::EngineEnvironment);

// The tests fill this by position, as in {"1", "1", "in1", nullptr, "red"}, and the fields share
// one type, so reordering them would still compile but change what is tested. A null field makes
// make() leave that option out of the message, while a field not given keeps its default here.
struct Msg {
    const char *src = "4611";
    const char *dest = "4670123";
    const char *in = "in1";
    const char *keyword = nullptr;
    const char *network = nullptr;
};

// Each test starts from five connectors with one child each, loads a routing file with load(), and
// asks route() which connector a message gets. Connectors, lists, hooks and the clock are
// process-wide, so SetUp builds them afresh and TearDown puts them back.
class Routing : public ::testing::Test {
protected:
    void SetUp() override {
        *connector_hooks() = connector_hooks_t{};
        // Must come after the assignment above, which clears the whole hook table.
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        connector_init();
        // Kept so that TearDown can restore the global for tests outside this fixture.
        saved_persist_ = persistfiles;
        persistfiles = 0;
        for (const char *name : {"A", "B", "C", "in1", "in2"}) {
            connector_t *c = connector_create(name);
            ASSERT_NE(c, nullptr);
            // With -1 in both limits a connector does not count as full; fill() later lowers
            // maxqueuesize to 1 for the tests that need a full one.
            c->maxqueuesize = -1;
            c->maxqueuesize_soft = -1;
            connector_add(c);
            ASSERT_EQ(connector_children_init(c, 1), 0);
            connectorchild_t *cc = connector_createchild(c);
            ASSERT_NE(cc, nullptr);
            // In state 8 the child's connector can be chosen by routing; down() moves it to 4 to
            // take it out.
            cc_setstate(cc, 8);
            children_[name] = cc;
            connectors_[name] = c;
        }
        kwsession_db_setbackend(BACKEND_LEVELDB);
        ASSERT_EQ(routelist_init(1), 0);
        routelist_install();
    }
    // The routing memory and the lists refer to connectors and groups, so they are dropped first
    // and the connectors last.
    void TearDown() override {
        cmr_destroy();
        routelist_shutdown();
        kwsessions_shutdown();
        storage_set_routing(nullptr);
        zavtest::fill_empty_hook_slots();
        connectorgroups_cleanup();
        connectors_clear();
        pbuf_free(connectors);
        // Cleared so that no pointer to the freed list is left for the next SetUp.
        connectors = nullptr;
        persistfiles = saved_persist_;
        // MemoryExpiry moves the fake clock; resetting it here keeps later tests from inheriting
        // that time.
        zavtest::fakeclock_set(0);
    }
    // Loads the routing file (and any groups) as the global list.
    routelist_t *load(const std::string &routing, const std::string &groups = "") {
        env_.write("routing", routing);
        dynconf3_t *conf = env_.conf("ROUTING=routing\n" + groups);
        // Groups are created before the routing file is read, so a target such as g in
        // GroupTargetsAndMixing already names a group by then.
        connectorgroup_create_all(conf);
        routelist_refresh(conf);
        return routelist_global();
    }
    // The caller owns the message and releases it with qe_free0.
    QE *make(const Msg &m) {
        QE *qe = qe_create();
        if (m.src != nullptr) qe_option_add(qe, ZRP_KEY_SOURCEADDR, m.src);
        if (m.dest != nullptr) qe_option_add(qe, ZRP_KEY_DESTADDR, m.dest);
        if (m.in != nullptr) qe_option_add(qe, ZRP_KEY_CONNECTOR, m.in);
        if (m.keyword != nullptr) qe_option_add(qe, ZRP_KEY_KEYWORD, m.keyword);
        if (m.network != nullptr) qe_option_add(qe, ZRP_KEY_DESTNETWORK, m.network);
        return qe;
    }
    // Gives the name of the chosen connector, or "-" when there is none. The message is freed here
    // unless keep is given; then it passes to the caller, who can look at what routing set on it
    // and must free it. The connector belongs to the global list, not to the message, so its name
    // can be read after the free.
    std::string route(const Msg &m, int *error = nullptr, QE **keep = nullptr) {
        QE *qe = make(m);
        connector_t *c = routelist_route(children_[m.in != nullptr ? m.in : "in1"], routelist_global(), qe, error);
        if (keep != nullptr)
            *keep = qe;
        else
            qe_free0(qe);
        return c != nullptr ? connector_name(c) : "-";
    }
    void down(const char *name) { cc_setstate(children_[name], 4); }
    void fill(const char *name) {
        // A limit of 1 and one queued message put the queue exactly at its limit.
        connectors_[name]->maxqueuesize = 1;
        connector_add_to_list(children_[name], qe_create(), nullptr, 0, 1);
    }

    // Members are constructed before SetUp and destroyed after TearDown, so the directories
    // outlast the engine state that uses them.
    zavtest::LogDir logs_;
    zavtest::SpoolEnv env_;
    int saved_persist_ = 1;
    // Plain pointers into the global connector list; the maps own nothing.
    std::map<std::string, connectorchild_t *> children_;
    std::map<std::string, connector_t *> connectors_;
};

TEST_F(Routing, EntryKindsAndPrefixForms) {
    env_.write("prefixes", ">4680\n<999\n");
    // For the messages below these entries do not overlap, so each result shows that one
    // particular entry matched. The default incoming connector in1 does not fit in[2], which is
    // why a miss gives "-" and not C.
    ASSERT_NE(load(">4670 A\n"
                   "<4612 B\n"
                   "%/^45[0-9]+$ C\n"
                   "%/3[0-9]+$ A\n"
                   ">47?9* A,B\n"
                   ">=4811 B\n"
                   "@prefixes C\n"
                   "?DESTNETWORK=red B\n"
                   "in[2] C\n"),
              nullptr);
    EXPECT_EQ(route({"4611", "4670123"}), "A");
    EXPECT_EQ(route({"4612", "1234"}), "B");            // source prefix
    EXPECT_EQ(route({"4612", nullptr}), "-");           // a source prefix needs a destination
    EXPECT_EQ(route({"1", "4512"}), "C");               // regular expression
    EXPECT_EQ(route({"1", "4512x"}), "-");
    EXPECT_EQ(route({"1", "3123"}), "A");               // anchored at the start when written without "^"
    // The tail 3123 would fit the expression if it were searched for anywhere in the address.
    EXPECT_EQ(route({"1", "43123"}), "-");
    // Here "?" takes the 1 and "*" the final 1; A is the first of the entry's two targets.
    EXPECT_EQ(route({"1", "47191"}), "A");              // wildcard, whole address
    EXPECT_EQ(route({"1", "4811"}), "B");               // exact
    EXPECT_EQ(route({"1", "48111"}), "-");
    EXPECT_EQ(route({"1", "4680"}), "C");               // prefix file
    EXPECT_EQ(route({"999", "1"}), "C");
    EXPECT_EQ(route({"1", "1", "in1", nullptr, "red"}), "B");  // condition list
    EXPECT_EQ(route({"1", "1", "in2"}), "C");           // incoming connector pattern
}

TEST_F(Routing, EarlierEntryWinsAndCaseBlindPrefixes) {
    // Both prefixes fit ABCD once case is ignored, and the second entry's keyword fits as well,
    // yet file order decides.
    ASSERT_NE(load(">abc A\n>ABC B KEYWORD=*:x\n"), nullptr);
    EXPECT_EQ(route({"1", "ABCD", "in1", "x"}), "A");
}

TEST_F(Routing, KeywordsAndSessions) {
    // Only the first entry carries KEYWORDSESSION, so only a match on it opens a session.
    ASSERT_NE(load(">4670 A KEYWORD=*:info,KEYWORDSESSION=60\n"
                   ">4670 B KEYWORD=*:*\n"
                   "in1 C\n"),
              nullptr);
    EXPECT_EQ(route({"4611", "4670", "in1", "INFOX"}), "A");   // prefix, without regard to case
    // The session (4611, 4670) now exists: "*" is skipped, the connector
    // entry ranks below the session.
    EXPECT_EQ(route({"4611", "4670", "in1", nullptr}), "A");
    // Another pair has no session: "*" matches.
    EXPECT_EQ(route({"4622", "4670", "in1", nullptr}), "B");
    // The message from 4622 went through the "*" entry, which opens no session, so the one from
    // 4611 is still the only one.
    EXPECT_EQ(kwsession_count(), 1);
}

TEST_F(Routing, ConditionEntryWinsOverItsKeyword) {
    ASSERT_NE(load("?DESTADDR^46 A KEYWORD=*:stop\n>46 B\n"), nullptr);
    // The message has no keyword at all, so the condition alone is enough for A despite
    // KEYWORD=*:stop.
    EXPECT_EQ(route({"1", "4670", "in1", nullptr}), "A");
}

TEST_F(Routing, TargetChoice) {
    ASSERT_NE(load(">1 A,B,C LB\n>2 A,B,C\n"), nullptr);
    // A removed target is passed over by the round robin: four messages go A, C, A, C with no turn
    // lost on B.
    connector_setflags(connectors_["B"], 1, CF1_REMOVED);
    std::string seq;
    for (int i = 0; i < 4; ++i) seq += route({"1", "1"});
    EXPECT_EQ(seq, "ACAC");
    connector_clearflags(connectors_["B"], 1, CF1_REMOVED);

    down("A");
    // Kept to check that the message remembers A, the target failover passed over, as its
    // preferred route.
    QE *qe = nullptr;
    EXPECT_EQ(route({"1", "2"}, nullptr, &qe), "B");
    ASSERT_NE(qe->preferredroute, nullptr);
    ASSERT_EQ(pbuf_size(qe->preferredroute), 1);
    EXPECT_EQ(pbuf_getat(qe->preferredroute, 0), connectors_["A"]);
    qe_free0(qe);

    down("B");
    down("C");
    // The -1 is a marker: a successful choice leaves it alone, so a changed value can only come
    // from a refusal.
    int error = -1;
    EXPECT_EQ(route({"1", "2"}, &error), "A");  // all down, none full: the first
    EXPECT_EQ(error, -1);
    fill("A");
    fill("B");
    fill("C");
    // All three are brought back up so that the refusal below comes from the full queues and not
    // from the connectors being down.
    for (const char *name : {"A", "B", "C"}) cc_setstate(children_[name], 8);
    EXPECT_EQ(route({"1", "2"}, &error), "-");
    EXPECT_EQ(error, 17);
}

TEST_F(Routing, GroupTargetsAndMixing) {
    // The group lists C before B and does not hold A, so the result tells whether the group or the
    // single connector was used. The first target found settles which kind the entry has, and the
    // unknown name is skipped.
    ASSERT_NE(load(">1 g\n>2 A,g\n>3 g,A\n>4 nosuch,B\n",
                   "CONNECTORGROUP g <\nTYPE=FAILOVER\nCONNECTOR=C\nCONNECTOR=B\n>\n"),
              nullptr);
    QE *qe = nullptr;
    EXPECT_EQ(route({"1", "1"}, nullptr, &qe), "C");
    EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_GROUP), "g");
    qe_free0(qe);
    EXPECT_EQ(route({"1", "2"}), "A");  // the group was not added to connectors
    EXPECT_EQ(route({"1", "3"}), "C");  // nor a connector to the group
    EXPECT_EQ(route({"1", "4"}), "B");
}

TEST_F(Routing, SettingsAppliedAndFaultyLinesDropped) {
    ASSERT_NE(load(">1 A USERNAME=bob,PLUGINARG=p1 SET:SMPPOPTION=0x1401:a,SET:SMPPOPTION=0x1402:b\n"
                   ">2 A FOO=1\n"
                   ">2 B SET:ID=5\n"
                   ">2 C SET:NOSUCH=5\n"
                   ">2 A KEYWORD\n"
                   ">2 A URL=http://[::1\n"
                   ">2 B\n"),
              nullptr);
    // Seven lines minus five faulty ones: an unknown setting, two refused SET options, a KEYWORD
    // without a value and a malformed URL. What remains is the line for 1 and the last line for 2.
    EXPECT_EQ(routelist_size(routelist_global()), 2);
    // Built by hand and not through route(), because the message needs an option of its own before
    // it is routed.
    QE *qe = make({"1", "1"});
    qe_option_add(qe, ZRP_KEY_SMPPOPTION, "0x1409:own");  // replaced by the route's values
    ASSERT_NE(routelist_route(children_["in1"], routelist_global(), qe, nullptr), nullptr);
    EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_XUSERNAME), "bob");
    EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_PLUGINARG), "p1");
    // The list does not own the strings put in it, so it is read and freed while the message still
    // exists.
    pbuf_t *values = pbuf_create(4, 4, PBUF_FREE_NONE);
    zrp_option_getpbuf(&qe->oh, ZRP_KEY_SMPPOPTION, values);
    ASSERT_EQ(pbuf_size(values), 2);
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(values, 0)), "0x1401:a");
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(values, 1)), "0x1402:b");
    pbuf_free(values);
    qe_free0(qe);
    // Had one of the faulty lines for A stayed in the list, it would come earlier in the file and
    // win over B.
    EXPECT_EQ(route({"1", "2"}), "B");
}

TEST_F(Routing, RouteTargetCopiesKeepEverything) {
    routetarget_t *t = routetarget_create();
    ASSERT_EQ(rle_addout(t, "A", "f"), 0);
    t->lb = 1;
    t->pluginarg = xstrdup("arg");
    t->url = url_create("https://u:pw@h:8080/x");
    // The copy is freed separately from the original, so pluginarg and url must be duplicated;
    // shared pointers would be freed twice.
    routetarget_t *copy = routetarget_dup(t);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->lb, 1);
    EXPECT_STREQ(copy->pluginarg, "arg");
    ASSERT_NE(copy->url, nullptr);
    EXPECT_STREQ(vbuf_tostring(&copy->url->host), "h");
    EXPECT_EQ(copy->url->ssl, 1);
    EXPECT_STREQ(vbuf_tostring(&copy->url->password), "pw");
    routetarget_free(copy);
    routetarget_free(t);
}

// ---- routing memory -----------------------------------------------------------

QE *part(QE *qe, int ref, int max, int seq) {
    // Marks the message as part seq of max under reference ref. The same message is returned so
    // that the call can wrap make().
    qe->udh = udh_create(0);
    qe->udh->concatref = ref;
    qe->udh->concatmax = max;
    qe->udh->concatseq = seq;
    return qe;
}

TEST_F(Routing, ConcatenatedPartsFollowTheFirst) {
    ASSERT_NE(load(">46 A,B,C LB SET:PRIORITY=1\n"), nullptr);
    // The memory works only for incoming connectors with this flag; in2 is left without it for the
    // check further down.
    connector_setflags(connectors_["in1"], 0, CF0_CMR);
    std::vector<std::string> got;
    for (int seq = 1; seq <= 3; ++seq) {
        QE *qe = part(make({"1", "4670"}), 7, 3, seq);
        connectorchild_t *cc = children_["in1"];
        // The memory is asked first. It has nothing for part 1, so the list chooses and the choice
        // is remembered; parts 2 and 3 are answered from the memory and skip the list.
        connector_t *c = cmr_route(cc, qe);
        if (c == nullptr) c = routelist_route(cc, routelist_global(), qe, nullptr);
        ASSERT_NE(c, nullptr);
        got.push_back(connector_name(c));
        EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_PRIORITY), "1");  // the route's settings too
        qe_free0(qe);
        // Between parts, other messages move the round robin on.
        route({"2", "4671"});
    }
    // Without the memory, a round robin starting at A would give part 1 A, the message in between
    // B, part 2 C, the next one A and part 3 B.
    EXPECT_EQ(got[1], got[0]);
    EXPECT_EQ(got[2], got[0]);
    EXPECT_EQ(cmr_count(), 0);  // gone after the last part

    // Another sender's message with the same reference is its own.
    QE *a = part(make({"1", "4670"}), 9, 2, 1);
    // Same destination, reference and part count as a; only the source address differs.
    QE *b = part(make({"2", "4670"}), 9, 2, 1);
    EXPECT_EQ(cmr_route(children_["in1"], a), nullptr);
    cmr_add(a, connectors_["in1"], connectors_["A"]);
    EXPECT_EQ(cmr_route(children_["in1"], b), nullptr);
    qe_free0(a);
    qe_free0(b);
    // Not concatenated, or no CMR: the memory is not touched.
    QE *single = make({"1", "4670"});
    // This message has no concatenation header, so nothing is stored; the count of 1 below is the
    // entry made for a.
    cmr_add(single, connectors_["in1"], connectors_["A"]);
    // Part 2 of the same message as a, so only the incoming connector keeps it from being found.
    QE *other = part(make({"1", "4670"}), 9, 2, 2);
    EXPECT_EQ(cmr_route(children_["in2"], other), nullptr);
    EXPECT_EQ(cmr_count(), 1);
    qe_free0(single);
    qe_free0(other);
}

TEST_F(Routing, MemoryExpiry) {
    zavtest::fakeclock_set(1'800'000'000);
    connector_setflags(connectors_["in1"], 0, CF0_CMR);
    // Part 1 of 3: the later parts never arrive, so only expiry can remove the entry.
    QE *qe = part(make({"1", "4670"}), 5, 3, 1);
    cmr_add(qe, connectors_["in1"], connectors_["A"]);
    qe_free0(qe);
    // A value of 0 turns expiry off: the entry is still there after 1000 seconds.
    dynconf3_t *never = env_.conf("CMREXPIRE=0\n");
    dynconf3_t *dflt = env_.conf("\n");
    zavtest::fakeclock_advance(1000);
    EXPECT_EQ(cmr_expire(never), 0);
    EXPECT_EQ(cmr_count(), 1);
    // Sets the clock back from 1000 to 60 seconds after the entry was made, to test the default
    // limit at its edge: 60 keeps it, 61 removes it.
    zavtest::fakeclock_set(1'800'000'000 + 60);
    EXPECT_EQ(cmr_expire(dflt), 0);  // exactly 60 s: not yet
    zavtest::fakeclock_advance(1);
    EXPECT_EQ(cmr_expire(dflt), 1);
    EXPECT_EQ(cmr_count(), 0);
}

// Sessions of a database user name their routing list right after login:
// each registers and parses it on the spot; none may see it half-built.
class RoutelistConcurrency : public Routing {};

TEST_F(RoutelistConcurrency, ListNamedAtRoutingTime) {
    std::string big;
    for (int i = 0; i < 3000; ++i) big += ">9" + std::to_string(i) + " C\n";
    // The only entry that fits 4670 comes last, after 3000 others, so a session that saw a partly
    // read list would find no route.
    big += ">46 A\n";
    env_.write("userlist", big);
    std::atomic<int> routed{0};
    std::vector<std::thread> sessions;
    for (int t = 0; t < 8; ++t) {
        sessions.emplace_back([&] {
            routelist_t *list = routelist_load_now("userlist");
            QE *qe = make({"1", "4670"});
            // Lookups use at() because operator[] may insert into the map, which is not allowed
            // while other threads read it.
            connector_t *c = routelist_route(children_.at("in1"), list, qe, nullptr);
            if (c == connectors_.at("A")) routed++;
            qe_free0(qe);
        });
    }
    for (auto &s : sessions) s.join();
    EXPECT_EQ(routed.load(), 8);
}

}  // namespace
