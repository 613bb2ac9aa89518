// Connector groups built from a real configuration: weighted round robin
// sequences, failover with preferred routes, down, closed, removed and full
// members, the fallback (never a full member), weights lowered after a
// refresh, stale groups, the group information, and routing threads
// choosing members at once (ConnectorgroupConcurrency).
#include "support/engine_seams.h"
#include "support/file_env.h"
#include "daemon/connectorgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/connector.h"
#include "engine/connectorqueue.h"
#include "model/qe.h"
#include "plugin/plugin.h"
#include "store/storetypes.h"
#include "support/configbase.h"
#include "support/engine_env.h"
#include "support/hook_standins.h"
#include "support/logdir.h"

namespace {

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new zavtest::EngineEnvironment);

// Fixture with a fresh connector registry holding A, B and C, each with a single bound child.
// Tests change a member through the raw pointers in children_ and connectors_; these own nothing
// and go stale once TearDown clears the registry.
class Groups : public ::testing::Test {
protected:
    void SetUp() override {
        *connector_hooks() = connector_hooks_t{};
        // Has to come after the zeroing above, since it fills the slots that the reset left empty.
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        connector_init();
        // persistfiles is a process-wide setting: it is switched off for the test and put back in
        // TearDown, so other tests see the value they had.
        saved_persist_ = persistfiles;
        persistfiles = 0;
        for (const char *name : {"A", "B", "C"}) {
            connector_t *c = connector_create(name);
            ASSERT_NE(c, nullptr);
            // Both limits start at -1; fill() later replaces maxqueuesize with a small number to
            // make a member full.
            c->maxqueuesize = -1;
            c->maxqueuesize_soft = -1;
            connector_add(c);
            ASSERT_EQ(connector_children_init(c, 1), 0);
            connectorchild_t *cc = connector_createchild(c);  // owned by c
            ASSERT_NE(cc, nullptr);
            cc_setstate(cc, 8);  // bound
            children_[name] = cc;
            connectors_[name] = c;
        }
    }
    void TearDown() override {
        // Groups go before connectors because their items hold pointers to the connectors.
        connectorgroups_cleanup();
        connectors_clear();
        // The list object is released apart from its contents, and the pointer is nulled so that
        // the next connector_init does not meet a freed list.
        pbuf_free(connectors);
        connectors = nullptr;
        persistfiles = saved_persist_;
    }
    // Loads the text and builds the groups from it. Nothing is built when the text does not load,
    // hence the null checks in the tests. Groups live until TearDown, so a second call within one
    // test acts as a refresh of the first.
    dynconf3_t *configure(const std::string &groups) {
        dynconf3_t *conf = base_.load(groups);
        if (conf != nullptr) connectorgroup_create_all(conf);
        return conf;
    }
    // Gives the chosen member's name, or "-" when there is no target. With one-letter connector
    // names each message takes exactly one character in sequence().
    std::string route(const char *group, QE *qe = nullptr, int *error = nullptr) {
        connector_t *c = connector_get_routing_target(group, qe, error);
        return c != nullptr ? connector_name(c) : "-";
    }
    // The round robin position lives in the group, so each call here moves it on and a later
    // sequence() continues where this one stopped.
    std::string sequence(const char *group, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += route(group);
        return s;
    }
    // Takes the connector's sole child out of the bound state 8, which leaves the connector with
    // no bound child.
    void down(const char *name) { cc_setstate(children_[name], 4); }
    // Sets the limit to n and then queues n messages, so the connector stands exactly at its
    // limit: fill("A", 2) gives a limit of 2 with 2 waiting.
    void fill(const char *name, int n) {
        connectors_[name]->maxqueuesize = n;
        for (int i = 0; i < n; ++i) connector_add_to_list(children_[name], qe_create(), nullptr, 0, 1);
    }

    zavtest::LogDir logs_;
    zavtest::ConfigBase base_;
    int saved_persist_ = 1;
    std::map<std::string, connectorchild_t *> children_;
    std::map<std::string, connector_t *> connectors_;
};

TEST_F(Groups, WeightedRoundRobinSequences) {
    ASSERT_NE(configure("CONNECTORGROUP g31 <\nTYPE=LB\nCONNECTOR=A:3\nCONNECTOR=B:1\n>\n"
                        "CONNECTORGROUP g24 <\nTYPE=LB\nCONNECTOR=A:2\nCONNECTOR=B:4\n>\n"),
              nullptr);
    // Weights 3 and 1 make a round of four messages, AAAB; twelve messages are three rounds.
    EXPECT_EQ(sequence("g31", 12), "AAABAAABAAAB");
    // Weights 2 and 4 reduce to 1 and 2, so the pattern BAB repeats after three messages. Over six
    // messages that is four for B and two for A, interleaved instead of sent in blocks.
    EXPECT_EQ(sequence("g24", 6), "BABBAB");
    QE *qe = qe_create();
    route("g31", qe);
    // Routing with a message also records on it the group it was routed through; sequence() passes
    // no message, so this needs a call of its own.
    EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_GROUP), "g31");
    qe_free0(qe);
}

TEST_F(Groups, FailoverPrefersEarlierMembersAndSkipsUnusableOnes) {
    ASSERT_NE(configure("CONNECTORGROUP f <\nTYPE=FAILOVER\nCONNECTOR=A\nCONNECTOR=B\nCONNECTOR=C\n>\n"), nullptr);
    EXPECT_EQ(sequence("f", 3), "AAA");
    down("A");
    QE *qe = qe_create();
    // The member passed over on the way to B is noted in the message's preferredroute, which is
    // how A ends up there.
    EXPECT_EQ(route("f", qe), "B");
    ASSERT_NE(qe->preferredroute, nullptr);
    ASSERT_EQ(pbuf_size(qe->preferredroute), 1);
    EXPECT_EQ(pbuf_getat(qe->preferredroute, 0), connectors_["A"]);
    // Forced closed and removed members are passed over too.
    connector_setflags(connectors_["B"], 1, CF1_FORCED_CLOSED);
    EXPECT_EQ(route("f", qe), "C");
    // The same message is routed again and A is passed over a second time, yet the list holds two
    // entries, A and B: a member is not listed twice.
    EXPECT_EQ(pbuf_size(qe->preferredroute), 2);
    connector_setflags(connectors_["C"], 1, CF1_REMOVED);
    // A value the router is not expected to return, so the later check for 0 proves that error was
    // really written.
    int error = -5;
    // Nothing usable: the first member not removed is the fallback.
    EXPECT_EQ(route("f", qe, &error), "A");
    EXPECT_EQ(error, 0);
    qe_free0(qe);
}

TEST_F(Groups, FullMemberIsNeverTheFallback) {
    ASSERT_NE(configure("CONNECTORGROUP f <\nTYPE=FAILOVER\nCONNECTOR=A\nCONNECTOR=B\n>\n"), nullptr);
    fill("A", 2);
    int error = -5;
    EXPECT_EQ(route("f", nullptr, &error), "B");  // A is full
    EXPECT_EQ(error, 0);
    down("B");
    error = -5;
    EXPECT_EQ(route("f", nullptr, &error), "B");  // B down but not full: fallback
    EXPECT_EQ(error, 0);
    // B is now both down and full while A is still full, so no member is left even as a fallback:
    // the result is null and error becomes 17.
    fill("B", 1);
    error = -5;
    EXPECT_EQ(route("f", nullptr, &error), "-");
    EXPECT_EQ(error, 17);
    // A connector name is returned as it is, full or not.
    EXPECT_EQ(route("A"), "A");
    EXPECT_EQ(route("nosuch"), "-");
}

TEST_F(Groups, MembersWeightsTypesAndRefresh) {
    ASSERT_NE(configure("CONNECTORGROUP g <\nTYPE=lb\nCONNECTOR=A:0\nCONNECTOR=nosuch:3\nCONNECTOR=B:5000\n"
                        "CONNECTOR=C\n>\n"),
              nullptr);
    connectorgroup_t *g = connectorgroup_get("g");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->type, CONNECTORGROUP_TYPE_FAILOVER);  // "lb" is not a type
    // Two of the four lines survive: A is left out for its weight of 0 and nosuch because no such
    // connector exists. B and C keep their configured order.
    ASSERT_EQ(pbuf_size(g->items), 2);
    // The configured 5000 is capped at 999.
    EXPECT_EQ(static_cast<connectoritem_t *>(pbuf_getat(g->items, 0))->weight, 999);
    EXPECT_EQ(static_cast<connectoritem_t *>(pbuf_getat(g->items, 1))->connector, connectors_["C"]);

    // LB with high weights, then a refresh lowers them: every message is
    // still routed.
    ASSERT_NE(configure("CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=A:999\nCONNECTOR=B:999\n>\n"), nullptr);
    // A refresh keeps the group object and replaces its contents, so a pointer to the group taken
    // earlier still refers to the current one.
    EXPECT_EQ(connectorgroup_get("g"), g);  // rebuilt in place
    // One message is routed under the weights of 999, so the group is already in use when the next
    // refresh lowers them to 1.
    EXPECT_EQ(sequence("g", 1).size(), 1u);
    ASSERT_NE(configure("CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=A:1\nCONNECTOR=B:1\n>\n"), nullptr);
    EXPECT_EQ(sequence("g", 10).find('-'), std::string::npos);

    // Dropped from the configuration: not found, still listed.
    ASSERT_NE(configure("CONNECTORGROUP other <\nCONNECTOR=A\n>\n"), nullptr);
    EXPECT_EQ(connectorgroup_get("g"), nullptr);
    EXPECT_EQ(route("g"), "-");
    zrp_oh_t oh;
    zrp_oh_init(&oh, 8);
    EXPECT_EQ(zrp_gengroupinfo(nullptr, &oh), 0);
    // PBUF_FREE_NONE because the strings are not the list's to free; the list is released before
    // oh is destroyed.
    pbuf_t *names = pbuf_create(4, 4, PBUF_FREE_NONE);
    zrp_option_getpbuf(&oh, ZRP_KEY_NAME, names);
    ASSERT_EQ(pbuf_size(names), 2);
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(names, 0)), "g");
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(names, 1)), "other");
    EXPECT_STREQ(zrp_oh_get(&oh, ZRP_KEY_CONNECTORNAME), "A");
    pbuf_free(names);
    zrp_oh_destroy(&oh);
}

// What the plugins' documents are shown: every group with its members and
// weights in configuration order, through the hook the server installs.
TEST_F(Groups, PluginsSeeEveryGroupWithItsMembersWeights) {
    ASSERT_NE(configure("CONNECTORGROUP lb <\nTYPE=LB\nCONNECTOR=B:3\nCONNECTOR=A\n>\n"
                        "CONNECTORGROUP none <\nCONNECTOR=nosuch\n>\n"),
              nullptr);
    // The hook table is shared by the whole process, so it is copied here and put back once the
    // groups have been collected.
    const plugin_group_hooks_t saved = *plugin_group_hooks();
    connectorgroup_install();
    ASSERT_NE(plugin_group_hooks()->connectorgroup_foreach, nullptr);
    std::vector<std::string> seen;
    // The first callback receives a group's name and the second each of its members. The lambdas
    // capture nothing so that they convert to plain function pointers; the vector travels through
    // arg.
    plugin_group_hooks()->connectorgroup_foreach(
        [](const char *name, void *arg) { static_cast<std::vector<std::string> *>(arg)->push_back(name); },
        [](const char *connector, int weight, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(std::string(" ") + connector + ":" +
                                                                     std::to_string(weight));
        },
        &seen);
    *plugin_group_hooks() = saved;
    // A has no weight in the configuration and is reported with 1. The group none is still
    // reported, without members, although its one connector does not exist.
    EXPECT_EQ(seen, (std::vector<std::string>{"lb", " B:3", " A:1", "none"}));
}

// Routing threads share one LB group: the counts follow the weights
// exactly over whole rounds.
class ConnectorgroupConcurrency : public Groups {};

TEST_F(ConnectorgroupConcurrency, RoutingThreadsShareOneGroup) {
    ASSERT_NE(configure("CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=A:3\nCONNECTOR=B:1\n>\n"), nullptr);
    // Atomic because four threads add to the same counters.
    std::atomic<int> a{0}, b{0}, none{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                connector_t *c = connector_get_routing_target("g", nullptr, nullptr);
                // at() counts as a read of the map, so threads may call it together; operator[]
                // may insert and would need a lock.
                if (c == connectors_.at("A")) a++;
                else if (c == connectors_.at("B")) b++;
                else none++;
            }
        });
    }
    // The threads have to end before the counts are compared and before TearDown frees the
    // connectors they look up.
    for (auto &t : threads) t.join();
    EXPECT_EQ(none.load(), 0);
    // Four threads of 1000 make 4000 messages, or 1000 rounds of AAAB: 3000 for A and 1000 for B.
    // The totals do not depend on how the threads interleave, but two threads taking the same
    // position in a round would upset them.
    EXPECT_EQ(a.load(), 3000);
    EXPECT_EQ(b.load(), 1000);
}

}  // namespace
