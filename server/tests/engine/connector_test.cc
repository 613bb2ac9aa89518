// Connectors, children and snapshots: the registry with retirement and
// shutdown, child slots, snapshots, reload clears, states, flags and
// signals, options, users, session counts, instances in use and the total
// queue size guard; the *Concurrency suites run under ThreadSanitizer too.
#include "engine/connector.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/charset.h"
#include "engine/connectorplugin.h"
#include "model/tpdu.h"
#include "support/engine_env.h"
#include "support/engine_seams.h"
#include "support/hook_standins.h"
#include "support/logdir.h"

namespace {

// Runs the connector code with its outward calls routed through hook tables and seams, which tests
// replace with lambdas that write to the Seen record behind g_seen. The Connector fixture starts
// each test with an empty registry and frees what the test made: loose() connectors one by one,
// registered() ones through the registry. TotalQueue adds a made-up queue total, so a test sets
// the load itself and counts how often the guard asks for it. The later tests use the same
// functions from several threads at once and compare the state left at the end.
const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

// What the hooks saw; each test starts from an empty hook table.
struct Seen {
    std::vector<int> events;
    // Child and new state of each notification, in the order they came.
    std::vector<std::pair<connectorchild_t *, int>> notified;
    int acl_freed = 0, throttle_freed = 0, flood_freed = 0, proxy_cleared = 0;
    int protocol_cleaned = 0, pluginconfig_freed = 0, qstats_made = 0, qstats_freed = 0;
    int released = 0;
    // Filled by the release hook, which tries the child's user lock at that moment.
    bool userlock_free_at_release = false;
};
// The hooks capture nothing, so they reach the running test's record through this pointer. Freeing
// connectors still calls hooks, so it must stay set until the fixture has freed them all.
Seen *g_seen = nullptr;

// Distinct non-null stand-ins for records other modules own.
template <typename T>
T *token() {
    // One byte is enough for a distinct address. A token may be passed around and compared but not
    // read as a T, and it has to go back through oqa_free.
    return static_cast<T *>(oqa_malloc(1));
}

// Call this before creating a connector. Its statistics are then tokens from the hook here, which
// the matching qstats_free hook can release; records made by another qstats_create would end up in
// the wrong release function.
void install_counting_hooks() {
    zavtest::EngineSeams &s = zavtest::engine_seams();
    // The 1 returned here comes back as the result of cc_setflags and cc_wakeup, which is how
    // tests see that an event was delivered.
    s.csm_handle_event = [](csm_t *, int event, int *) {
        g_seen->events.push_back(event);
        return 1;
    };
    s.csm_free = [](csm_t *csm) { oqa_free(csm); };
    s.notify_state_change = [](connectorchild_t *cc, int state) { g_seen->notified.emplace_back(cc, state); };
    s.qstats_create = []() {
        g_seen->qstats_made++;
        return token<qstats_t>();
    };
    // Null is let through without counting, here and in the four hooks below that do the same, so
    // the numbers stand for records released and not for calls made.
    s.qstats_free = [](qstats_t *q) {
        if (q == nullptr) return;
        g_seen->qstats_freed++;
        oqa_free(q);
    };
    s.acl_destroy = [](acl_t *a) {
        if (a == nullptr) return;
        g_seen->acl_freed++;
        oqa_free(a);
    };
    s.throttle_destroy = [](throttle_t *t) {
        if (t == nullptr) return;
        g_seen->throttle_freed++;
        oqa_free(t);
    };
    s.flood_free = [](flood_t *f) {
        if (f == nullptr) return;
        g_seen->flood_freed++;
        oqa_free(f);
    };
    s.proxyconfig_free = [](proxyconfig_t *p) {
        if (p == nullptr) return;
        g_seen->proxy_cleared++;
        oqa_free(p);
    };
    connector_protocol_hooks()->protocol_cleanup = [](connector_t *) { g_seen->protocol_cleaned++; };
    // There is no test for null here: the count rises with each call, so an exact count also shows
    // that no call was made without a record.
    connectorplugin_hooks()->http_pluginconfig_free = [](http_pluginconfig_t *p) {
        g_seen->pluginconfig_freed++;
        oqa_free(p);
    };
}

// Fixture for a test with its own registry, hook tables and Seen record.
class Connector : public ::testing::Test {
protected:
    // Hooks and seams are put back to their defaults before connector_init, and g_seen is set
    // before a test can install hooks that write to it.
    void SetUp() override {
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        g_seen = &seen_;
        connector_init();
    }
    // Order matters: all connectors are freed while the test's own hooks are still installed,
    // because tokens handed out by the counting hooks must be released by them. Only then are the
    // tables reset, and g_seen is cleared last, since those hooks write through it. The registry
    // pointer is set to null because its array was just freed.
    void TearDown() override {
        for (connector_t *c : loose_) connector_free(c);
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        *connectorplugin_hooks() = connectorplugin_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        g_seen = nullptr;
    }
    // A connector that is freed at the end of the test without being
    // registered.
    connector_t *loose(const char *name, int type = 2) {
        // Type 2 is an outgoing connector and type 1 an incoming one. The result belongs to
        // loose_, so a test must not free it, and connector_getbyname does not find it.
        connector_t *c = connector_create(name);
        c->type = type;
        loose_.push_back(c);
        return c;
    }
    // A registered connector with child lists for `n` instances.
    connector_t *registered(const char *name, int type, int n) {
        // No child exists afterwards: n is the wanted number, and tests call connector_createchild
        // to fill the slots. The registry owns the connector and TearDown frees it from there.
        connector_t *c = connector_create(name);
        c->type = type;
        c->instances = n;
        connector_add(c);
        EXPECT_EQ(connector_children_init(c, n), 0);
        return c;
    }

    Seen seen_;
    // Owns the connectors made by loose(); freed before the registry is cleared.
    std::vector<connector_t *> loose_;
};

// ---- registry ---------------------------------------------------------------------

TEST_F(Connector, RegistryFindsByNameIgnoringTrailingBlanks) {
    connector_t *a = registered("smsc-a", 2, 1);
    connector_t *b = registered("smsc-b", 1, 1);
    // Blanks and tabs at the end of the name asked for are ignored, so "smsc-a  " finds a. What is
    // left must match in full: "smsc" and "smsc-a-x" find nothing, and neither do an empty name, a
    // blank one or null.
    struct Case {
        const char *name;
        connector_t *want;
    } cases[] = {
        {"smsc-a", a}, {"smsc-b", b}, {"smsc-a  ", a}, {"smsc-b\t", b},
        {"smsc", nullptr}, {"smsc-a-x", nullptr}, {"", nullptr}, {" ", nullptr}, {nullptr, nullptr},
    };
    for (const auto &c : cases)
        EXPECT_EQ(connector_getbyname(c.name), c.want) << (c.name ? c.name : "(null)");
    EXPECT_STREQ(connector_name(a), "smsc-a");
    EXPECT_EQ(connector_name(nullptr), nullptr);
    ASSERT_EQ(pbuf_size(connectors), 2);
    EXPECT_EQ(pbuf_getat(connectors, 0), a);  // creation order
}

// Retirement marks a connector and leaves it in the registry, because threads may still be using
// it. A plain lookup skips it, a lookup that asks for retired ones returns it, and the registry
// keeps its size.
TEST_F(Connector, RetiredConnectorIsFoundOnlyWhenAskedAndStaysRegistered) {
    connector_t *keep = registered("keep", 2, 1);
    connector_t *gone = registered("gone", 2, 1);
    ASSERT_NE(connector_createchild(keep), nullptr);
    ASSERT_NE(connector_createchild(gone), nullptr);
    // A reload: every connector is provisionally removed, the loader finds
    // "keep" again.
    keep->instances = gone->instances = 3;
    // First half of a reload: connector_reset_instances marks each connector as removed and sets
    // its wanted instances to 0, so whatever the loader does not mention stays retired.
    for (int i = 0; i < pbuf_size(connectors); i++)
        connector_reset_instances(static_cast<connector_t *>(pbuf_getat(connectors, i)));
    // Second half, for a section found again. Both steps are needed: the mark is cleared and the
    // number of instances is set again, as the reset took it to 0.
    connector_clearflags(keep, 1, CF1_REMOVED);
    keep->instances = 1;

    EXPECT_EQ(gone->instances, 0);
    EXPECT_EQ(connector_getbyname("gone"), nullptr);
    // The second argument, 1, asks for retired connectors as well.
    EXPECT_EQ(connector_getbyname2("gone", 1), gone);
    EXPECT_EQ(connector_getbyname("keep"), keep);
    EXPECT_EQ(pbuf_size(connectors), 2);

    // connector_foreach hands over children, not connectors, as plain pointers, and the lambda
    // gets the vector through its second argument. Two children exist, but the one of the retired
    // connector is left out.
    std::vector<connectorchild_t *> walked;
    connector_foreach(
        [](void *cc, void *arg) {
            static_cast<std::vector<connectorchild_t *> *>(arg)->push_back(
                static_cast<connectorchild_t *>(cc));
        },
        &walked);
    ASSERT_EQ(walked.size(), 1u);
    EXPECT_EQ(walked[0]->connector, keep);
}

TEST_F(Connector, OrderByNameSortsAnArrayOfConnectors) {
    // PBUF_FREE_NONE because the connectors belong to loose_; if the array released its elements,
    // TearDown would free them a second time.
    pbuf_t *list = pbuf_create(4, 0, PBUF_FREE_NONE);
    for (const char *n : {"delta", "alpha", "charlie", "bravo"}) pbuf_append(list, loose(n));
    pbuf_sort(list, connector_order_by_name);
    std::string order;
    for (int i = 0; i < pbuf_size(list); i++)
        order += std::string(static_cast<connector_t *>(pbuf_getat(list, i))->name) + " ";
    EXPECT_EQ(order, "alpha bravo charlie delta ");
    pbuf_free(list);
}

// ---- creation --------------------------------------------------------------------

TEST_F(Connector, CreationMakesWhatTheConnectorOwnsButNoChildSlots) {
    // Hooks and log levels are set before the connector is created, since creation calls
    // qstats_create and takes over the log level in force, here 3.
    install_counting_hooks();
    log_setlevels2(0, 0, 0, XLOG_INFO, 3, -1, -1);
    connector_t *c = loose("new");
    EXPECT_EQ(c->conntype, 1);
    EXPECT_EQ(c->loglevel, 3);
    EXPECT_EQ(c->default_vp, CONNECTOR_VP_UNSET);
    EXPECT_EQ(c->force_vp, CONNECTOR_VP_UNSET);
    // The locks a connector has from the start. The lock for the children is not among them: it is
    // still null here, like the child array.
    for (mutex_t *m : {c->flaglock, c->lock, c->mergelock, c->queuelock, c->queuesizelock,
                       c->registerlock, c->reroutelock, c->retry_offset_lock, c->expire_at_lock,
                       c->merge_in_lock, c->sessions_lock, c->log_lock})
        EXPECT_NE(m, nullptr);
    // Child slots come with connector_children_init, which loose() does not call. Tests with loose
    // connectors therefore make children directly with connectorchild_create and destroy them by
    // hand.
    EXPECT_EQ(c->childlock, nullptr);
    EXPECT_EQ(c->children, nullptr);
    EXPECT_EQ(c->deathrow, nullptr);
    EXPECT_EQ(c->unrouted, nullptr);
    ASSERT_NE(c->protodriver, nullptr);
    EXPECT_EQ(c->protodriver->shutdown, nullptr);
    ASSERT_NE(c->rotate_params, nullptr);
    EXPECT_EQ(c->rotate_params->secs, 0);
    EXPECT_EQ(c->rotate_params->size, 0);
    EXPECT_EQ(c->oh_default.noptions, 0);
    EXPECT_EQ(c->fd.nfd, 0);
    EXPECT_EQ(seen_.qstats_made, 2);  // the connector's and the dummy child's
    // The dummy child stands in where a child is needed but no instance runs. Instance -1 keeps it
    // apart from real ones, which count from 0, and it is released with the connector.
    ASSERT_NE(c->dummychild, nullptr);
    EXPECT_EQ(c->dummychild->instance, -1);
    EXPECT_STREQ(c->dummychild->nameno, "(new,-1)");
    EXPECT_EQ(connector_getdummychild(c), c->dummychild);
    EXPECT_EQ(connector_getdummychild(nullptr), nullptr);
    EXPECT_EQ(connector_getbyname("new"), nullptr);  // not registered
    // Log levels are global, so the default is put back for the tests that follow.
    log_setlevels2(0, 0, 0, XLOG_INFO, -1, -1, -1);
}

// Entries go in with priorities 5, 1 and 3, and the one with 1 comes out first: the lowest number
// leads the queue, whatever the order of insertion.
TEST_F(Connector, SharedQueueKeepsQueueOrder) {
    connector_t *c = loose("q");
    int64_t id = 0;
    for (int prio : {5, 1, 3}) {
        QE *qe = qe_create();
        qe_option_addint64(qe, ZRP_KEY_ID, ++id);
        qe_option_addint(qe, ZRP_KEY_QPRIORITY, prio);
        ASSERT_EQ(list_insert(c->queue, qe), 0);
    }
    // An extracted entry no longer belongs to the queue, so the test has to free it.
    QE *first = static_cast<QE *>(list_extractfirst(c->queue));
    EXPECT_EQ(qe_option_getint(first, ZRP_KEY_QPRIORITY, -1), 1);
    qe_free0(first);
    // The two left are released with the connector.
}

// ---- children ---------------------------------------------------------------------

TEST_F(Connector, ChildNamesCutLongConnectorNames) {
    // Longer than a child's name can hold. The connector's part is cut to 224 characters so that
    // the instance still fits: "(", 224 times x and ",7)" make 228 characters. Without that, the
    // children of one long-named connector would look alike in the logs.
    std::string long_name(300, 'x');
    struct Case {
        const char *connector;  // null: a child without connector
        int instance;
        std::string want;
    } cases[] = {
        {"smsc", 0, "(smsc,0)"},
        {"smsc", -1, "(smsc,-1)"},
        {long_name.c_str(), 7, "(" + std::string(224, 'x') + ",7)"},
        {nullptr, 5, "(<unknown>,5)"},
    };
    // A child can exist without a connector; its name then shows "<unknown>" and its connector
    // pointer stays null.
    for (const auto &k : cases) {
        connector_t *c = k.connector != nullptr ? loose(k.connector) : nullptr;
        connectorchild_t *cc = connectorchild_create(c, k.instance);
        ASSERT_NE(cc, nullptr);
        EXPECT_EQ(std::string(cc->nameno), k.want);
        EXPECT_EQ(cc->connector, c);
        connectorchild_destroy(cc);
    }
}

// The connector's settings must be in place before connector_createchild, because the child copies
// them: first_trn becomes its trn, and user name and password go into its info record.
TEST_F(Connector, NewChildStartsIdleWithItsRecords) {
    connector_t *c = registered("smsc", 2, 2);
    c->first_trn = 17;
    connector_option_add(c, ZRP_KEY_USERNAME, "sys");
    connector_option_add(c, ZRP_KEY_PASSWORD, "secret");
    connectorchild_t *cc = connector_createchild(c);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->instance, 0);
    EXPECT_EQ(cc_getstate(cc), OQATHREADSTATE_IDLE);
    // The child begins idle, but its reader counts as dead until something sets a reader state.
    EXPECT_EQ(cc_getreaderstate(cc), OQATHREADSTATE_DEAD);
    EXPECT_EQ(cc_getbindtype(cc), -1);
    connectorthread_t *ct = connectorthread_create(cc);
    ct_update(ct);
    EXPECT_EQ(ct->bindtype, BINDTYPE_UNSET);
    connectorthread_free(ct);
    EXPECT_EQ(cc->trn, 17);
    EXPECT_EQ(cc->lastlevel, -1);
    EXPECT_EQ(cc->error_limit, nullptr);
    ASSERT_NE(cc->info, nullptr);
    EXPECT_EQ(connectorchild_getinfo(cc), cc->info);
    EXPECT_EQ(cc->info->instance, 0);
    EXPECT_STREQ(cc->info->name, "smsc");
    EXPECT_STREQ(vbuf_tostring(&cc->info->username), "sys");
    EXPECT_STREQ(vbuf_tostring(&cc->info->password), "secret");
    // connector_createchild took the lowest slot, 0, and raised the used length to 1; slot 1 is
    // still empty.
    EXPECT_EQ(c->current_instances, 1);
    EXPECT_EQ(connector_getchild(c, 0), cc);
    EXPECT_EQ(connector_getchild(c, 1), nullptr);

    // The error window exists only when both of its settings are above 0.
    for (auto [interval, count, made] : {std::tuple{10, 3, true}, {10, 0, false}, {0, 3, false}}) {
        // These children are made with connectorchild_create, which enters them in no slot.
        // Instance 9 is therefore no problem for a connector with two, and each must be destroyed
        // here.
        c->error_limit_interval = interval;
        c->error_limit_maxcount = count;
        connectorchild_t *e = connectorchild_create(c, 9);
        EXPECT_EQ(e->error_limit != nullptr, made) << interval << "/" << count;
        connectorchild_destroy(e);
    }
}

// current_instances is the used length of the slot array, not the number of living children. A
// hole in the middle leaves it alone, so loops that run until it reaches instances do not start an
// ended instance again.
TEST_F(Connector, EndedInstanceLeavesItsSlotFreeUntilInstancesRise) {
    connector_t *c = registered("smsc", 2, 3);
    while (c->current_instances < c->instances) ASSERT_NE(connector_createchild(c), nullptr);
    connectorchild_t *one = connector_getchild(c, 1);
    connector_removechild(one);  // instance 1's thread ended
    EXPECT_EQ(connector_getchild(c, 1), nullptr);
    EXPECT_EQ(c->current_instances, 3);  // the used length is still 3
    // A removed child is moved to deathrow and not freed at once.
    EXPECT_EQ(pbuf_size(c->deathrow), 1);
    while (c->current_instances < c->instances) connector_createchild(c);  // nothing to do
    EXPECT_EQ(connector_getchild(c, 1), nullptr);

    // Raising the target to 4 makes the loop run again. The new child lands in the hole at slot 1,
    // and the length still goes from 3 to 4, so the loop ends after one child with instances 0, 1
    // and 2 alive.
    c->instances = 4;
    int made = 0;
    while (c->current_instances < c->instances) {
        connectorchild_t *cc = connector_createchild(c);
        ASSERT_NE(cc, nullptr);
        EXPECT_EQ(cc->instance, 1);
        made++;
    }
    EXPECT_EQ(made, 1);
    // The array is a copy that holds the living children without the gaps, and the caller frees
    // it.
    pbuf_t *copy = connector_get_children(c);
    EXPECT_EQ(pbuf_size(copy), 3);
    pbuf_free(copy);

    // The last instance ending shrinks the used length.
    connector_removechild(connector_getchild(c, 2));
    // With instance 2 gone, the highest slot in use is 1, so the length drops to 2.
    EXPECT_EQ(c->current_instances, 2);
}

// ---- snapshots ------------------------------------------------------------------------

TEST_F(Connector, FreshSnapshotHasOnlyItsClock) {
    connector_t *c = registered("smsc", 1, 1);
    connectorchild_t *cc = connector_createchild(c);
    // Flags are set on the child and the connector before the snapshot is made, so the zeros below
    // show that creation copies nothing; a snapshot tells about its child only after an update.
    cc_setflags(cc, CCF_ONE);
    connector_setflags(c, 0, CF0_STATIC);
    connectorthread_t *ct = connectorthread_create(cc);
    EXPECT_EQ(ct->flags, 3);
    EXPECT_EQ(ct->cc, cc);
    EXPECT_EQ(ct->state, 0);
    EXPECT_EQ(ct->reader_state, 0);
    EXPECT_EQ(ct->cc_flags, 0);
    EXPECT_EQ(ct->connector_flags[0], 0);
    EXPECT_EQ(ct->opsmaxoutstanding, 0);
    EXPECT_EQ(ct->opssent + ct->pending_messages + ct->pending_replies, 0);
    EXPECT_EQ(vbuf_length(&ct->username), 0);
    // The next tick lies exactly one second after the snapshot's time, with the same microseconds.
    EXPECT_EQ(ct->next.tv_sec - ct->now.tv_sec, 1);
    EXPECT_EQ(ct->next.tv_usec, ct->now.tv_usec);
    connectorthread_free(ct);
}

// Runs the same steps on an incoming and an outgoing connector with equal settings, so any
// difference between the snapshots comes from the type.
TEST_F(Connector, SnapshotCopiesWhatItIsAskedFor) {
    connector_t *in = registered("in", 1, 1);
    connector_t *out = registered("out", 2, 1);
    in->opsmaxoutstanding = out->opsmaxoutstanding = 7;
    in->opsmaxpending = out->opsmaxpending = 9;
    for (connector_t *c : {in, out}) {
        connectorchild_t *cc = connector_createchild(c);
        cc_setstate(cc, OQATHREADSTATE_BOUND);
        cc_setreaderstate(cc, OQATHREADSTATE_CONNECTED);
        cc_setbindtype(cc, BINDTYPE_TRX);
        cc_setflags(cc, CCF_FIRST_READ);
        connector_setflags(c, 0, CF0_HOLD);
        connector_setflags(c, 1, CF1_MERGE);
        connector_setflags(c, 2, CF2_MERGE_IN);
        connector_set_username(cc, "alice");
        // The tokens stand in for messages, since the snapshot takes just the lengths of these
        // arrays. One sent and two pending replies are different numbers, so mixed-up counts would
        // show.
        pbuf_append(cc->opssent, token<void>());
        pbuf_append(cc->pending_replies, token<void>());
        pbuf_append(cc->pending_replies, token<void>());

        connectorthread_t *ct = connectorthread_create(cc);
        // ct_update2 refreshes the parts named in its mask and leaves the rest as it was;
        // ct_update below brings in everything.
        ct_update2(ct, CT_UPDATE_COUNTS);
        EXPECT_EQ(ct->state, 0);  // only the counts were asked for
        EXPECT_EQ(ct->opssent, 1);
        EXPECT_EQ(ct->pending_replies, 2);
        ct_update(ct);
        EXPECT_EQ(ct->state, OQATHREADSTATE_BOUND);
        EXPECT_EQ(ct->reader_state, OQATHREADSTATE_CONNECTED);
        EXPECT_EQ(ct->bindtype, BINDTYPE_TRX);
        EXPECT_EQ(ct->cc_flags, CCF_FIRST_READ);
        EXPECT_EQ(ct->connector_flags[0], CF0_HOLD);
        EXPECT_EQ(ct->connector_flags[1], CF1_MERGE);
        EXPECT_EQ(ct->connector_flags[2], CF2_MERGE_IN);
        EXPECT_EQ(ct->opsmaxoutstanding, 7);
        EXPECT_EQ(ct->opsmaxpending, 9);
        // Only an incoming child's snapshot carries the user.
        EXPECT_STREQ(vbuf_tostring(&ct->username), c == in ? "alice" : "");

        // An adaptive window replaces both limits.
        cc->wsinfo = static_cast<cc_windowsize_t *>(oqa_calloc(1, sizeof(cc_windowsize_t)));
        // A window of 4 takes the place of both 7 and 9, so the limits set on the connector no
        // longer show in the snapshot.
        cc->wsinfo->ws = 4;
        ct_update(ct);
        EXPECT_EQ(ct->opsmaxoutstanding, 4);
        EXPECT_EQ(ct->opsmaxpending, 4);
        // The snapshot already holds "alice", so an update has to empty the old text when the
        // child has no user any more.
        connector_set_username(cc, nullptr);
        ct_update(ct);
        EXPECT_EQ(vbuf_length(&ct->username), 0);
        connectorthread_free(ct);

        // The tokens are freed here, and the arrays emptied, before the child is released;
        // otherwise its cleanup would find pointers that are freed already or are not messages.
        for (pbuf_t *a : {cc->opssent, cc->pending_replies}) {
            for (int i = 0; i < pbuf_size(a); i++) oqa_free(pbuf_getat(a, i));
            pbuf_clear(a);
        }
    }
}

// ---- clear and reload ----------------------------------------------------------------------

TEST_F(Connector, TwoReloadClearsLeaveWhatOneLeaves) {
    install_counting_hooks();
    connector_t *c = registered("smsc", 2, 1);
    connectorchild_t *cc = connector_createchild(c);
    // Attaches new allocations on each call, as reading a section would. Calling it on a connector
    // that was not cleared would overwrite, and so lose, the pointers from the last call.
    auto load = [&] {  // what reading the section attaches
        c->address = xstrdup("127.0.0.1:2775");
        c->separator = xstrdup(" ");
        c->xauth = xstrdup("basic");
        c->addressinfo[1][0][1].address = xstrdup("4600");
        // Values other than -1 go into both kinds of slot, 0 included, because 0 is a real setting
        // and must not be taken for "not set".
        c->addressinfo[1][0][1].ton = 1;
        c->addressinfo[0][1][0].npi = 0;
        c->aah = pbuf_create(2, 0, nullptr);
        pbuf_append(c->aah, xstrdup("10.0.0.1"));
        c->replacements = list_create2(LISTTYPE_LL, nullptr, LIST_DESTROY_NONE, "test");
        auto *r = static_cast<replace_t *>(oqa_calloc(1, sizeof(replace_t)));
        vbuf_init0(&r->oldstr);
        vbuf_init0(&r->newstr);
        vbuf_append(&r->oldstr, "00");
        list_insertx(c->replacements, r);
        c->route = vbuf_createbuf("out");
        c->default_protocolid = vbuf_createbuf("65");
        c->aclblack = token<acl_t>();
        c->aclwhite = token<acl_t>();
        c->throttle = token<throttle_t>();
        c->flood_filter = token<void>();
        c->proxies = token<proxyconfig_t>();
        c->perlinfo = token<http_pluginconfig_t>();
        c->sslinfo = nullptr;
        connector_option_add(c, ZRP_KEY_TCPSOURCEIP, "10.0.0.2");
        connector_foption_addint(c, ZRP_KEY_DLR, 1);
        c->dcs_for_latin1 = 8;
        c->dcs_for_ia5 = 9;
    };
    // These addresses are compared after the reloads: threads may hold the lock, the queue and the
    // statistics meanwhile, so clearing must leave the same objects in place and not make new
    // ones.
    mutex_t *flaglock = c->flaglock;
    list_t *queue = c->queue;
    qstats_t *stats = c->qstats;
    // Two rounds show that a clear leaves the connector fit for loading again, and that the second
    // clear releases what the second load attached.
    for (int reload = 0; reload < 2; reload++) {
        load();
        connector_clear(c, 0);
        const std::vector<const void *> reloadable = {
            c->address, c->separator, c->xauth, c->addressinfo[1][0][1].address, c->aah,
            c->replacements, c->route, c->default_protocolid, c->aclblack, c->throttle,
            c->flood_filter, c->proxies, c->perlinfo};
        for (size_t i = 0; i < reloadable.size(); i++) EXPECT_EQ(reloadable[i], nullptr) << i;
        EXPECT_EQ(c->oh_default.noptions, 0);
        EXPECT_EQ(c->oh_forced.noptions, 0);
        // The two character set values fall back to 3 and 1, not to 0; load() had set them to 8
        // and 9.
        EXPECT_EQ(c->dcs_for_latin1, 3);
        EXPECT_EQ(c->dcs_for_ia5, 1);
        // Every TON and NPI slot back to "not set".
        for (auto &inout : c->addressinfo)
            for (auto &side : inout)
                for (auto &ai : side) {
                    EXPECT_EQ(ai.ton, -1);
                    EXPECT_EQ(ai.npi, -1);
                }
    }
    // Black and white list in each of two rounds make four; the other records come once per round.
    // A count too high would mean a record released twice, one too low a record lost.
    EXPECT_EQ(seen_.acl_freed, 4);
    EXPECT_EQ(seen_.throttle_freed, 2);
    EXPECT_EQ(seen_.flood_freed, 2);
    EXPECT_EQ(seen_.proxy_cleared, 2);
    EXPECT_EQ(seen_.pluginconfig_freed, 2);
    EXPECT_EQ(seen_.protocol_cleaned, 2);
    // What outlives reloads.
    EXPECT_EQ(c->flaglock, flaglock);
    EXPECT_EQ(c->queue, queue);
    EXPECT_EQ(c->qstats, stats);
    // The child stays in its slot, so its thread can go on working while the settings are read
    // anew.
    EXPECT_EQ(connector_getchild(c, 0), cc);
    EXPECT_STREQ(c->name, "smsc");
    EXPECT_EQ(seen_.qstats_freed, 0);
}

TEST_F(Connector, UnloadCallsTheDriverShutdown) {
    // Static, because a lambda without captures can reach it and the driver's shutdown slot gets
    // nothing from the test but the connector.
    static int shut = 0;
    connector_t *c = loose("dll");
    c->protodriver->shutdown = [](connector_t *) { shut++; };
    c->dllconfig = token<void>();
    // Unloading sets dllconfig to null without freeing it, as that is left to the driver. The
    // shutdown used here does not do so, so the test keeps the pointer and frees it.
    void *config = c->dllconfig;
    connector_unload_plugins(c, nullptr);
    EXPECT_EQ(shut, 1);
    EXPECT_EQ(c->dllconfig, nullptr);
    oqa_free(config);
    connector_free(nullptr);  // ignored
}

// ---- states ------------------------------------------------------------------------

TEST_F(Connector, StateChangesReachTheNotifiersExceptTheFirstIdle) {
    zavtest::LogDir logs;
    // The transitions are logged at DEBUG2. Both the general level and the connector's own level
    // below are raised so that the lines reach the debug file.
    log_setlevels2(0, 0, 0, XLOG_DEBUG2, XLOG_DEBUG2, -1, -1);
    install_counting_hooks();
    connector_t *c = registered("smsc", 2, 1);
    connector_set_loglevels(c, XLOG_DEBUG2, XLOG_DEBUG2);
    // Made without connector_createchild, which would hand back a child that is idle already; this
    // one starts at state 0, so the first step into IDLE can be watched.
    connectorchild_t *cc = connectorchild_create(c, 0);
    cc_setstate(cc, OQATHREADSTATE_IDLE);   // NULL -> IDLE
    cc_setstate(cc, OQATHREADSTATE_IDLE);   // no change
    cc_setstate(cc, OQATHREADSTATE_BOUND);  // IDLE -> BOUND
    // Three calls, one notification: the first step from 0 to IDLE is not passed on, the second
    // call changes nothing, and BOUND is reported.
    ASSERT_EQ(seen_.notified.size(), 1u);
    EXPECT_EQ(seen_.notified[0].second, OQATHREADSTATE_BOUND);
    std::string debug = logs.read("debug");
    // The log does show the first step, 0x00 to 0x02, although the notifiers were not told of it.
    EXPECT_NE(debug.find("cc_setstate: (smsc,0) state 0x00 -> 0x02"), std::string::npos) << debug;
    EXPECT_NE(debug.find("cc_setstate: (smsc,0) state 0x02 -> 0x08"), std::string::npos);

    // A child without connector notifies nobody.
    connectorchild_t *orphan = connectorchild_create(nullptr, 1);
    cc_setstate(orphan, OQATHREADSTATE_BOUND);
    EXPECT_EQ(seen_.notified.size(), 1u);
    connectorchild_destroy(orphan);
    connectorchild_destroy(cc);
    // Puts the global log levels back while the log directory still exists.
    log_setlevels2(0, 0, 0, XLOG_INFO, -1, -1, -1);
}

// A bounce request is used up once the connection is gone. Were the bit to stay set in IDLE, ERROR
// or DEAD, it would close the next connection as well. CCF_ONE is set alongside to show that other
// bits are not touched.
TEST_F(Connector, IdleErrorAndDeadClearTheBounce) {
    connectorchild_t *cc = connectorchild_create(loose("s"), 0);
    struct Case {
        int from, to, bounce_left;
    } cases[] = {
        {OQATHREADSTATE_BOUND, OQATHREADSTATE_IDLE, 0},
        {OQATHREADSTATE_IDLE, OQATHREADSTATE_IDLE, 0},  // unchanged, still cleared
        {OQATHREADSTATE_BOUND, OQATHREADSTATE_ERROR, 0},
        {OQATHREADSTATE_BOUND, OQATHREADSTATE_DEAD, 0},
        {OQATHREADSTATE_IDLE, OQATHREADSTATE_CONNECTED, CCF_BOUNCE},
        {OQATHREADSTATE_CONNECTED, OQATHREADSTATE_BOUND, CCF_BOUNCE},
    };
    for (const auto &k : cases) {
        cc_setstate(cc, k.from);
        // Set after the starting state is entered, because entering IDLE would clear the bit again
        // before the step under test.
        cc_setflags(cc, CCF_BOUNCE | CCF_ONE);
        cc_setstate(cc, k.to);
        EXPECT_EQ(cc_getflags(cc), k.bounce_left | CCF_ONE) << k.from << "->" << k.to;
    }
    connectorchild_destroy(cc);
}

// cc_setidle must not cover up a failure: ERROR and DEAD stay, and the other states listed here
// become IDLE.
TEST_F(Connector, SetIdleKeepsErrorAndDead) {
    connectorchild_t *cc = connectorchild_create(loose("s"), 0);
    struct Case {
        int from, to;
    } cases[] = {
        {OQATHREADSTATE_ERROR, OQATHREADSTATE_ERROR},
        {OQATHREADSTATE_DEAD, OQATHREADSTATE_DEAD},
        {OQATHREADSTATE_BOUND, OQATHREADSTATE_IDLE},
        {OQATHREADSTATE_CONNECTED, OQATHREADSTATE_IDLE},
    };
    for (const auto &k : cases) {
        cc_setstate(cc, k.from);
        cc_setidle(cc);
        EXPECT_EQ(cc_getstate(cc), k.to);
    }
    // A missing child counts as idle.
    EXPECT_EQ(cc_isidle(nullptr), 1);
    // Zeroed and not tied to a child: ct_should_connect looks at the state in the snapshot, so
    // setting that field is enough. States 2 and 3 ask for a connection; 1 and 8 are the ones that
    // have it.
    connectorthread_t ct{};
    for (int s : {0, 1, 2, 3, 4, 8}) {
        ct.state = static_cast<thread_state_t>(s);
        EXPECT_EQ(ct_should_connect(&ct), s == 2 || s == 3) << s;
        EXPECT_EQ(connector_state_bound_or_connected(s), s == 1 || s == 8) << s;
    }
    connectorchild_destroy(cc);
}

TEST_F(Connector, AggregatedStateOfTheChildren) {
    struct Case {
        std::vector<int> states;
        // The low part is the state taken from the children, to which hold adds 0x10 and a forced
        // close adds 0x1000. Children {2, 8} on hold give 8 + 0x10 = 0x18. Children {2, 2} give 2,
        // but under a forced close they count as 4, hence 0x1004; a bound child keeps its 8 and
        // gives 0x1008.
        int flags0, flags1, want;
    } cases[] = {
        {{3, 3}, 0, 0, 3},
        {{3, 2}, 0, 0, 4},
        {{2, 8}, CF0_HOLD, 0, 0x18},
        {{2, 2}, 0, 0, 2},
        {{2, 1, 3}, 0, 0, 1},
        {{}, 0, 0, 4},
        {{4, 4}, 0, 0, 4},
        {{2, 2}, 0, CF1_FORCED_CLOSED, 0x1004},
        {{8}, 0, CF1_FORCED_CLOSED, 0x1008},
        {{2}, CF0_HOLD, CF1_FORCED_CLOSED, 0x1014},
    };
    // Numbers the connectors, so each case gets a fresh one with a name of its own; all stay
    // registered until TearDown.
    int n = 0;
    for (const auto &k : cases) {
        connector_t *c = registered(("agg" + std::to_string(n++)).c_str(), 2, 3);
        // connector_createchild returns an idle child in the next slot, and its state is then
        // forced to the one listed. Slots left over do not count: with no children at all the
        // result is 4.
        for (int s : k.states) cc_setstate(connector_createchild(c), s);
        connector_setflags(c, 0, k.flags0);
        connector_setflags(c, 1, k.flags1);
        EXPECT_EQ(connector_getstate(c), k.want) << c->name;
    }
    EXPECT_EQ(connector_getstate(nullptr), 4);
}

// ---- flags and signals ---------------------------------------------------------------------

TEST_F(Connector, StateMachineGetsOneEventPerFlagChange) {
    install_counting_hooks();
    connectorchild_t *cc = connectorchild_create(loose("s"), 0);
    // Bits handed to cc_setflags and the events expected from them. At most one event is sent per
    // call, so TERMINATE together with BOUNCE must not send an UNBIND as well.
    struct Case {
        int bits;
        std::vector<int> events;
    } cases[] = {
        {CCF_TERMINATE | CCF_BOUNCE, {CSM_EVENT_TERMINATE}},  // TERMINATE wins
        {CCF_BOUNCE, {CSM_EVENT_UNBIND}},
        {CCF_CLOSE_AFTER_REPLIES, {CSM_EVENT_UNBIND}},
        {CCF_ONE | CCF_FIRST_READ, {}},
    };
    for (const auto &k : cases) {
        seen_.events.clear();
        // The same bits are set twice, first without a state machine and then with one. They are
        // already set the second time and the event still comes, so it follows from the bits
        // passed in and not from a change of the flag word.
        cc->csm = nullptr;
        EXPECT_EQ(cc_setflags(cc, k.bits), 0);  // no machine, no event
        EXPECT_TRUE(seen_.events.empty());
        cc->csm = token<csm_t>();
        EXPECT_EQ(cc_setflags(cc, k.bits), k.events.empty() ? 0 : 1);
        EXPECT_EQ(seen_.events, k.events) << std::hex << k.bits;
        // The token is taken off the child by hand, so that connectorchild_destroy does not meet a
        // pointer that is already freed.
        oqa_free(cc->csm);
        cc->csm = nullptr;
        // Clears every bit, because flags add up and the next case must start from none.
        cc_clearflags(cc, ~0);
    }
    connectorchild_destroy(cc);
}

// CCF_ABORT reaches past the flag word into the child's stream: once it is set, fd_fb_get gives
// out nothing, so no thread can begin new work on a connection that is being torn down.
TEST_F(Connector, AbortBitStopsNewStreamBorrowers) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    connectorchild_t *cc = connectorchild_create(loose("s"), 0);
    ASSERT_EQ(fd_fb_create(cc->FD, sv[0]), 0);
    BUFF *fb = fd_fb_get(cc->FD);
    ASSERT_NE(fb, nullptr);
    // Each stream borrowed with fd_fb_get has to be handed back before the child is destroyed.
    fd_fb_release(cc->FD, fb);
    cc_setflags(cc, CCF_ABORT);
    EXPECT_EQ(fd_fb_get(cc->FD), nullptr);
    EXPECT_EQ(cc_clearflags(cc, CCF_ABORT), CCF_ABORT);  // the word before
    EXPECT_EQ(cc_getflags(cc), 0);
    connectorchild_destroy(cc);  // frees the stream, the descriptor is ours
    close(sv[0]);
    close(sv[1]);
}

// cc_signalone asks a child to end, and how depends on its connector and proxy state. A child with
// a state machine gets BOUNCE in addition to TERMINATE, and an outgoing proxy partner gets
// neither.
TEST_F(Connector, SignalsSetTheirBits) {
    install_counting_hooks();
    connector_t *out = loose("out", 2);
    connector_t *in = loose("in", 1);
    struct Case {
        connector_t *c;
        int proxy_state;
        bool csm;
        int want;
    } cases[] = {
        {in, PROXY_FREE, false, CCF_TERMINATE},
        {in, PROXY_CONNECTED, false, CCF_TERMINATE},
        {out, PROXY_FREE, false, CCF_TERMINATE},
        {out, PROXY_SLAVE, false, 0},  // an outgoing proxy partner is left alone
        {in, PROXY_FREE, true, CCF_TERMINATE | CCF_BOUNCE},
    };
    for (const auto &k : cases) {
        connectorchild_t *cc = connectorchild_create(k.c, 0);
        cc->proxy_state = static_cast<proxy_state_t>(k.proxy_state);
        if (k.csm) cc->csm = token<csm_t>();
        cc_signalone(cc, nullptr);
        EXPECT_EQ(cc_getflags(cc), k.want) << k.c->name << " " << k.proxy_state;
        // Also releases the token through the csm_free hook; here it is left on the child on
        // purpose.
        connectorchild_destroy(cc);
    }
    connectorchild_t *cc = connectorchild_create(in, 0);
    // A reader is stopped through CCF_ABORT, and the bounce that follows adds its bit without
    // removing that one.
    cc_signalreader(cc);
    EXPECT_EQ(cc_getflags(cc), CCF_ABORT);
    cc_bounce(cc);
    EXPECT_EQ(cc_getflags(cc), CCF_ABORT | CCF_BOUNCE);
    EXPECT_EQ(cc_bounce(nullptr), 0);
    connectorchild_destroy(cc);
}

TEST_F(Connector, TerminationTests) {
    connector_t *c = loose("s");
    connectorchild_t *cc = connectorchild_create(c, 0);
    struct Case {
        // word1 goes to the connector's flag word 1. CF1_REMOVED there ends a child that has no
        // bit of its own set, which is how retirement reaches the threads. CCF_BOUNCE does not
        // count as termination.
        int child_bits, word1, want;
    } cases[] = {
        {0, 0, 0},
        {CCF_ABORT, 0, 1},
        {CCF_REFRESH_LOCKED, 0, 1},
        {CCF_TERMINATE, 0, 1},
        {CCF_BOUNCE | CCF_ONE, 0, 0},
        {0, CF1_REMOVED, 1},
    };
    for (const auto &k : cases) {
        // Both flag words are emptied first; otherwise bits from earlier cases would remain and
        // make the later ones pass or fail for the wrong reason.
        cc_clearflags(cc, ~0);
        connector_clearflags(c, 1, ~0);
        cc_setflags(cc, k.child_bits);
        connector_setflags(c, 1, k.word1);
        EXPECT_EQ(connector_shouldterminate(cc), k.want) << std::hex << k.child_bits << " " << k.word1;
    }
    EXPECT_EQ(connector_shouldterminate(nullptr), 0);

    // A connected socket pair gives the child a healthy connection. Without one, ct_is_terminating
    // would report the closed socket and the flags could not be tested alone.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    connectorchild_t *live = connectorchild_create(c, 1);
    ASSERT_EQ(fd_fb_create(live->FD, sv[0]), 0);
    connectorthread_t *ct = connectorthread_create(live);
    EXPECT_EQ(ct_is_terminating(ct), 0);
    // Written into the snapshot directly: the flags are read from there and not from the child, so
    // a thread notices a request only after its next ct_update. The socket, in contrast, is looked
    // at live.
    ct->cc_flags = CCF_TERMINATE;
    EXPECT_EQ(ct_is_terminating(ct), 1);
    ct->cc_flags = 0;
    ct->connector_flags[1] = CF1_REMOVED;
    EXPECT_EQ(ct_is_terminating(ct), 1);
    ct->connector_flags[1] = 0;
    close(sv[1]);  // the peer goes away
    EXPECT_EQ(ct_is_terminating(ct), 1);
    // With no child there is no connection either, so it counts as closed.
    EXPECT_EQ(cc_socket_closed(nullptr), 1);
    connectorthread_free(ct);
    connectorchild_destroy(live);
    close(sv[0]);
    connectorchild_destroy(cc);
}

// A connector has three flag words, numbered 0 to 2, and each is changed alone. Setting word 3 has
// no effect and reading it gives 0.
TEST_F(Connector, ConnectorFlagWords) {
    connector_t *c = loose("s");
    connector_setflags(c, 0, CF0_STATIC | CF0_HOLD);
    connector_setflags(c, 1, CF1_FORCED_CLOSED);
    connector_setflags(c, 2, CF2_CSM);
    connector_setflags(c, 3, 0xff);  // no such word
    connector_clearflags(c, 0, CF0_STATIC);
    EXPECT_EQ(connector_getflags(c, 0), CF0_HOLD);
    EXPECT_EQ(connector_getflags(c, 1), CF1_FORCED_CLOSED);
    EXPECT_EQ(connector_getflags(c, 2), CF2_CSM);
    EXPECT_EQ(connector_getflags(c, 3), 0);
    EXPECT_EQ(connector_getflags(nullptr, 0), 0);
    int words[3] = {-1, -1, -1};
    connector_get_all_flags(c, words);
    EXPECT_EQ(words[0], CF0_HOLD);
    EXPECT_EQ(words[1], CF1_FORCED_CLOSED);
    EXPECT_EQ(words[2], CF2_CSM);
    // With a null connector only the first word is written. A caller that wants all three to be 0
    // has to set them before the call.
    int untouched[3] = {-1, -1, -1};
    connector_get_all_flags(nullptr, untouched);
    EXPECT_EQ(untouched[0], 0);
    EXPECT_EQ(untouched[1], -1);
    EXPECT_EQ(untouched[2], -1);
}

// A child with a state machine gets the event itself; a child without one is woken through its
// condition and has to look up for itself what changed.
TEST_F(Connector, WakeupGoesToTheStateMachineOrTheCondition) {
    install_counting_hooks();
    connector_t *c = registered("s", 1, 2);
    connectorchild_t *machine = connector_createchild(c);
    connectorchild_t *plain = connector_createchild(c);
    machine->csm = token<csm_t>();
    EXPECT_EQ(cc_wakeup(machine, CSM_EVENT_ENTRY_IN_QUEUE), 1);
    EXPECT_EQ(seen_.events, std::vector<int>{CSM_EVENT_ENTRY_IN_QUEUE});

    std::atomic<bool> waiting{false};
    int rc = -1;
    std::thread waiter([&] {
        oqacond_lock(plain->cond);
        waiting = true;
        // The 30 seconds only bound a failing run. A wake-up that arrives returns 0, and that is
        // what the test checks at the end.
        rc = oqacond_wait(plain->cond, 30000);
        oqacond_unlock(plain->cond);
    });
    while (!waiting) std::this_thread::yield();
    // Taking the condition's mutex waits until the waiter sleeps in it.
    oqacond_lock(plain->cond);
    oqacond_unlock(plain->cond);
    seen_.events.clear();
    // One call serves both children: the machine gets the event, and the waiting thread is
    // signalled.
    connector_wakeup(c, CSM_EVENT_OK_TO_CONNECT);
    waiter.join();
    EXPECT_EQ(rc, 0);  // signalled, not timed out
    EXPECT_EQ(seen_.events, std::vector<int>{CSM_EVENT_OK_TO_CONNECT});
}

// ---- options --------------------------------------------------------------------------

TEST_F(Connector, OptionGettersLookInTheirOrder) {
    // Each source gets a value of its own, so a result shows where it came from. Route, protocol
    // id and validity are held in fields of the connector and not among its options, yet the
    // getters answer for them under the same keys.
    connector_t *c = loose("s");
    connector_option_add(c, ZRP_KEY_SERVICETYPE, "default");
    connector_option_addint(c, ZRP_KEY_PRIORITY, 1);
    connector_foption_add(c, ZRP_KEY_SUBJECT, "forced");
    connector_foption_addint(c, ZRP_KEY_DLR, 7);
    c->route = vbuf_createbuf("routed");
    c->default_protocolid = vbuf_createbuf("0x41");
    c->force_protocolid = vbuf_createbuf("66");
    c->default_vp = 3600;
    QE *qe = qe_create();
    qe_option_add(qe, ZRP_KEY_SERVICETYPE, "message");
    qe_option_add(qe, ZRP_KEY_SUBJECT, "message");
    qe_option_addint(qe, ZRP_KEY_DLR, 3);
    qe_option_addint(qe, ZRP_KEY_PRIORITY, 2);

    // The getters run while the table is being filled, and the pointers they return are compared
    // afterwards, so the options must not be changed in between. The f getters ask the forced
    // value first, then the message, then the default. For the route, connector_qeoption_get gives
    // null where connector_fqeoption_get gives the default.
    struct Text {
        const char *what;
        const char *got;
        const char *want;
    } texts[] = {
        {"default", connector_option_get(c, ZRP_KEY_SERVICETYPE), "default"},
        {"route", connector_option_get(c, ZRP_KEY_ROUTE), "routed"},
        {"pid", connector_option_get(c, ZRP_KEY_PROTOCOLID), "0x41"},
        {"missing", connector_option_get(c, ZRP_KEY_NOTE), nullptr},
        {"nonnull", connector_option_getnonnull(c, ZRP_KEY_NOTE), ""},
        {"forced pid", connector_foption_get(c, ZRP_KEY_PROTOCOLID), "66"},
        {"forced route", connector_foption_get(c, ZRP_KEY_ROUTE), nullptr},
        {"forced", connector_foption_getnonnull(c, ZRP_KEY_SUBJECT), "forced"},
        {"qe first", connector_qeoption_get(c, qe, ZRP_KEY_SERVICETYPE), "message"},
        {"qe default", connector_qeoption_get(c, nullptr, ZRP_KEY_SERVICETYPE), "default"},
        {"qe no route", connector_qeoption_get(c, qe, ZRP_KEY_ROUTE), nullptr},
        {"f over qe", connector_fqeoption_get(c, qe, ZRP_KEY_SUBJECT), "forced"},
        {"qe over default", connector_fqeoption_get(c, qe, ZRP_KEY_SERVICETYPE), "message"},
        {"default route", connector_fqeoption_get(c, qe, ZRP_KEY_ROUTE), "routed"},
        {"null connector", connector_option_get(nullptr, ZRP_KEY_ROUTE), nullptr},
    };
    for (const auto &t : texts) {
        // EXPECT_STREQ would accept null too; the separate branch states plainly that no text is
        // expected.
        if (t.want == nullptr) {
            EXPECT_EQ(t.got, nullptr) << t.what;
        } else {
            EXPECT_STREQ(t.got, t.want) << t.what;
        }
    }
    // The length is written in both cases: 6 for "routed", and 0 for a missing option, so a value
    // left over from an earlier call does not survive.
    int len = -1;
    EXPECT_STREQ(connector_option_get2(c, ZRP_KEY_ROUTE, &len), "routed");
    EXPECT_EQ(len, 6);
    connector_fqeoption_get2(c, qe, ZRP_KEY_NOTE, &len);
    EXPECT_EQ(len, 0);

    // Numbers follow the same order of sources. Protocol ids are stored as text and parsed on
    // reading, in hexadecimal after 0x: "0x41" gives 65 and "66" gives 66. A validity that is not
    // set yields the caller's default.
    struct Int {
        const char *what;
        int got, want;
    } ints[] = {
        {"forced beats message", connector_fqeoption_getint(c, qe, ZRP_KEY_DLR, -1), 7},
        {"message beats default", connector_fqeoption_getint(c, qe, ZRP_KEY_PRIORITY, -1), 2},
        {"default", connector_fqeoption_getint(c, nullptr, ZRP_KEY_PRIORITY, -1), 1},
        {"given default", connector_fqeoption_getint(c, qe, ZRP_KEY_NOTE, -9), -9},
        {"vp", connector_option_getint(c, ZRP_KEY_VP, -1), 3600},
        {"forced vp unset", connector_foption_getint(c, ZRP_KEY_VP, -1), -1},
        {"pid parsed", connector_option_getint(c, ZRP_KEY_PROTOCOLID, -1), 0x41},
        {"forced pid parsed", connector_foption_getint(c, ZRP_KEY_PROTOCOLID, -1), 66},
        {"null connector", connector_option_getint(nullptr, ZRP_KEY_VP, -5), -5},
    };
    for (const auto &t : ints) EXPECT_EQ(t.got, t.want) << t.what;

    // The forced validity of 60 beats the default of 3600. Setting it back to CONNECTOR_VP_UNSET
    // lets the default through again, so this value and not 0 stands for "none".
    c->force_vp = 60;
    EXPECT_EQ(connector_fqeoption_getint(c, qe, ZRP_KEY_VP, -1), 60);
    c->force_vp = CONNECTOR_VP_UNSET;
    EXPECT_EQ(connector_fqeoption_getint(c, nullptr, ZRP_KEY_VP, -1), 3600);
    connector_option_delete(c, ZRP_KEY_SERVICETYPE);
    connector_foption_delete(c, ZRP_KEY_SUBJECT);
    EXPECT_EQ(connector_option_get(c, ZRP_KEY_SERVICETYPE), nullptr);
    EXPECT_EQ(connector_foption_get(c, ZRP_KEY_SUBJECT), nullptr);
    qe_free0(qe);
}

// ---- users ------------------------------------------------------------------------------

TEST_F(Connector, UserNameIsAnIncomingChildsOnly) {
    connector_t *in = loose("in", 1);
    connector_t *out = loose("out", 2);
    for (connector_t *c : {in, out}) {
        connectorchild_t *cc = connectorchild_create(c, 0);
        connector_set_username(cc, "bob");
        vbuf_t name;
        vbuf_init0(&name);
        // Text left in the buffer must be replaced and not added to: an incoming child gives
        // "bob", not "stalebob", and an outgoing one leaves the buffer empty.
        vbuf_append(&name, "stale");
        connector_get_username(cc, &name);
        EXPECT_STREQ(vbuf_tostring(&name), c == in ? "bob" : "") << c->name;
        vbuf_freeptr(&name);
        connectorchild_destroy(cc);
    }
}

TEST_F(Connector, BindAndLogoutOfAUser) {
    // Static, so that the release hook, which captures nothing, can compare the child it is given
    // with the one that logged in.
    static connectorchild_t *child = nullptr;
    connector_user_hooks()->accessuser_getname = [](accessuser_t *, vbuf_t *name) {
        vbuf_append(name, "carol");
        return 2;
    };
    connector_user_hooks()->accessuser_release = [](connectorchild_t *cc, accessuser_t *au) {
        // The user is released with the child's user lock free.
        g_seen->userlock_free_at_release = pthread_mutex_trylock(&cc->userlock->mutex) == 0;
        // The lock was taken just to see whether it was free. It must be given back at once, as
        // the code under test goes on using it.
        if (g_seen->userlock_free_at_release) pthread_mutex_unlock(&cc->userlock->mutex);
        g_seen->released++;
        EXPECT_EQ(cc, child);
        oqa_free(au);
    };
    connectorchild_t *cc = connectorchild_create(loose("in", 1), 0);
    child = cc;
    accessuser_t *au = token<accessuser_t>();
    // Binding also asks accessuser_getname for the name and keeps it in the child, so it can be
    // shown without touching the user record.
    connector_set_au(cc, au);
    EXPECT_EQ(cc->au, au);
    EXPECT_STREQ(cc->username, "carol");
    // Logout takes user and name off the child before the user is released. The second call finds
    // nobody bound and must not release the same record again.
    connector_logout(cc);
    EXPECT_EQ(cc->au, nullptr);
    EXPECT_EQ(cc->username, nullptr);
    EXPECT_EQ(seen_.released, 1);
    EXPECT_TRUE(seen_.userlock_free_at_release);
    connector_logout(cc);  // nobody bound: nothing released
    EXPECT_EQ(seen_.released, 1);
    connectorchild_destroy(cc);
}

// The hook grants 0x5. All bits asked for must be among them: 0x1 and 0x4 pass, while 0x3 fails
// because 0x2 is missing. Asking for 0 passes for any child, but a null child has no permission at
// all.
TEST_F(Connector, PermissionsAndBasicAuthentication) {
    connector_user_hooks()->access_getpermission = [](connectorchild_t *) { return 0x5; };
    connectorchild_t *cc = connectorchild_create(loose("s"), 0);
    struct Perm {
        int bits, want;
    } perms[] = {{0x1, 1}, {0x5, 1}, {0x4, 1}, {0x2, 0}, {0x3, 0}, {0, 1}};
    for (const auto &p : perms) EXPECT_EQ(connector_havepermission(cc, p.bits), p.want) << p.bits;
    EXPECT_EQ(connector_havepermission(nullptr, 0), 0);
    connectorchild_destroy(cc);

    connector_t *c = loose("http");
    struct Auth {
        const char *xauth;
        int want;
    } auths[] = {{nullptr, 0}, {"", 1}, {"basic", 1}, {"BASIC", 1}, {"digest", 0}, {"basics", 0}};
    // An empty setting means basic authentication just as the word does, in upper or lower case.
    // Null switches it off, and the word has to match as a whole, so "basics" is refused.
    for (const auto &a : auths) {
        // The connector owns the string, so the one from the previous case is freed before it is
        // replaced; the last one goes with the connector.
        oqa_free(c->xauth);
        c->xauth = a.xauth != nullptr ? xstrdup(a.xauth) : nullptr;
        EXPECT_EQ(connector_uses_xauth(c), a.want) << (a.xauth ? a.xauth : "(null)");
    }
}

// ---- sessions by IP ------------------------------------------------------------------------

int count_of(connectorchild_t *cc) {
    // With 0 as second argument a missing record is not created, so looking does not change what
    // is being tested. The result is -1 for no record and 0 for a record whose sessions have all
    // ended. The count is read under sessions_lock because other threads may be changing it.
    zavuser_ips_t *rec = zavuser_ips_lookup_or_create(cc, 0);
    if (rec == nullptr) return -1;
    mutex_lock(cc->connector->sessions_lock);
    int n = rec->count;
    mutex_unlock(cc->connector->sessions_lock);
    return n;
}

// Makes a child that looks logged in from an address, without counting it as a session yet. User
// or address may be null. The child belongs to the caller.
connectorchild_t *session_child(connector_t *c, const char *user, const char *ip) {
    connectorchild_t *cc = connectorchild_create(c, 0);
    connector_set_username(cc, user);
    cc->remoteip = ip != nullptr ? xstrdup(ip) : nullptr;
    return cc;
}

TEST_F(Connector, SessionsCountedPerUserAndAddress) {
    connector_t *c = loose("in", 1);
    connectorchild_t *a1 = session_child(c, "dave", "10.0.0.1");
    connectorchild_t *a2 = session_child(c, "dave", "10.0.0.1");
    connectorchild_t *b = session_child(c, "dave", "10.0.0.2");
    connectorchild_t *other = session_child(c, "erin", "10.0.0.3");
    connectorchild_t *nobody = session_child(c, nullptr, "10.0.0.4");
    connectorchild_t *noip = session_child(c, "dave", nullptr);

    // Removing a session that was not added must not leave a record behind, or users who never
    // logged in would pile up in the table.
    cc_remove_session(a1);  // never counted: no record appears
    EXPECT_EQ(zavuser_sessions_lookup(a1), nullptr);
    for (connectorchild_t *cc : {a1, a2, b, other, nobody, noip}) cc_add_session(cc);
    EXPECT_EQ(count_of(a1), 2);
    EXPECT_EQ(count_of(b), 1);
    EXPECT_EQ(count_of(other), 1);
    EXPECT_EQ(zavuser_sessions_lookup(nobody), nullptr);
    EXPECT_EQ(count_of(noip), -1);

    pbuf_t *ips = pbuf_create(4, 0, nullptr);
    cc_get_other_ips(b, ips);
    ASSERT_EQ(pbuf_size(ips), 1);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(ips, 0)), "10.0.0.1");
    pbuf_clear(ips);

    cc_remove_session(a1);
    cc_remove_session(a2);
    cc_remove_session(a2);  // once too often: stays at 0
    EXPECT_EQ(count_of(a1), 0);
    cc_get_other_ips(b, ips);  // an address with no session left is not offered
    EXPECT_EQ(pbuf_size(ips), 0);
    cc_add_session(a1);
    // If the surplus removal had taken the count to -1, this addition would have brought it to 0
    // and the session would be missed.
    EXPECT_EQ(count_of(a1), 1);
    pbuf_free(ips);
    for (connectorchild_t *cc : {a1, a2, b, other, nobody, noip}) connectorchild_destroy(cc);
}

// ---- instances in use --------------------------------------------------------------------------

TEST_F(Connector, AChildIsCountedInUseAtMostOnce) {
    connector_t *c = loose("s");
    connectorchild_t *x = connectorchild_create(c, 0);
    connectorchild_t *y = connectorchild_create(c, 1);
    // The child remembers that it is counted, so registering x twice adds one and the total with y
    // is 2.
    cc_register_instance(x);
    cc_register_instance(x);
    cc_register_instance(y);
    int inuse = -1, peak = -1;
    connector_instances_inuse(c, &inuse, &peak);
    EXPECT_EQ(inuse, 2);
    EXPECT_EQ(peak, 2);
    EXPECT_EQ(cc_unregister_instance(x), 1);
    EXPECT_EQ(cc_unregister_instance(x), 0);
    // Either result can be left out by passing null.
    connector_instances_inuse(c, &inuse, nullptr);
    EXPECT_EQ(inuse, 1);
    // These calls work on the connector without a child to remember anything, so each one counts.
    // From 1 they go up to 3, which becomes the peak, and back down to 2. They have to be paired
    // by the caller.
    connector_registerinstance(c);
    connector_registerinstance(c);
    connector_unregisterinstance(c);
    connector_instances_inuse(c, &inuse, &peak);
    EXPECT_EQ(inuse, 2);
    EXPECT_EQ(peak, 3);
    // With no connector both results are written as 0 and do not keep their old values.
    connector_instances_inuse(nullptr, &inuse, &peak);
    EXPECT_EQ(inuse + peak, 0);
    connectorchild_destroy(x);
    connectorchild_destroy(y);
}

// ---- total queue size guard ----------------------------------------------------------------

std::atomic<int> g_queued{0};
// How often the guard asked for the total. Like g_queued it is atomic, because intake threads
// reach it at the same time.
std::atomic<int> g_counts{0};

// Puts a total under the test's control behind the queue size guard and counts each request for
// it.
class TotalQueue : public Connector {
protected:
    // The seam is set after the base class has run, because that resets all seams.
    void SetUp() override {
        Connector::SetUp();
        g_queued = 0;
        g_counts = 0;
        zavtest::engine_seams().connectors_totalqueuesize = [](time_t) {
            g_counts++;
            return g_queued.load();
        };
        connector_totalqueuesize_init();
    }
    // Both limits are switched off and the guard's state cleared, since they are global and would
    // refuse or delay intake in other tests. Log levels are restored before the log directory is
    // removed, and the base class goes last, as it frees the connectors.
    void TearDown() override {
        connector_set_totalqueuesize_limits(-1, -1);
        connector_totalqueuesize_clear();
        if (logs_ != nullptr) log_setlevels2(0, 0, 0, XLOG_INFO, -1, -1, -1);
        logs_.reset();
        Connector::TearDown();
    }
    // A connector whose decisions are logged: pauses() counts the soft
    // limit's pauses it decided on (taken at once or owed for later).
    connector_t *watched(const char *name) {
        // Replaces the log directory, so a test can watch one connector at a time. The directory
        // must exist before the levels are raised and the first lines are written.
        logs_ = std::make_unique<zavtest::LogDir>();
        log_setlevels2(0, 0, 0, XLOG_DEBUG2, XLOG_DEBUG2, -1, -1);
        connector_t *c = loose(name, 1);
        connector_set_loglevels(c, XLOG_DEBUG2, XLOG_DEBUG2);
        return c;
    }
    // Reads the whole debug log and counts the message written for each pause. The number grows
    // through the test, so callers compare it with an earlier value or with the running total.
    size_t pauses() const {
        const std::string d = logs_->read("debug");
        size_t n = 0;
        for (size_t at = d.find(", sleeping 0.1 second"); at != std::string::npos;
             at = d.find(", sleeping 0.1 second", at + 1))
            ++n;
        return n;
    }
    std::unique_ptr<zavtest::LogDir> logs_;
};

// Rounds down to whole milliseconds, which is one reason why the checks below ask for 95 where the
// pause is 100.
long ms_since(std::chrono::steady_clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - t)
                                 .count());
}

// Counting all queues is costly, so the guard keeps the last total for a while. Three stages check
// this: far below the limits, above the hard limit, and exactly at it.
TEST_F(TotalQueue, HardLimitRefusesAndCountsAtMostOncePerSecond) {
    connector_t *c = loose("in", 1);
    connector_t *exempt = loose("exempt", 1);
    connector_setflags(exempt, 0, CF0_IGNOREMAXTOTALQUEUESIZE);
    // Below the limits one count serves the snapshot's second.
    connector_set_totalqueuesize_limits(1000, 1000);
    g_queued = 10;
    connectorthread_t *ct = connectorthread_create(connector_getdummychild(c));
    ct_update(ct);
    // Twenty admissions raise the known total from 10 to 30, far from 1000, so the single count
    // made at the start is enough for all.
    for (int i = 0; i < 20; i++) EXPECT_EQ(connectors_totalqueuesizeexceeded(c, ct), 0);
    EXPECT_EQ(g_counts.load(), 1);
    connectorthread_free(ct);

    // Over the limit it is counted again, but not on every call.
    connector_set_totalqueuesize_limits(100, -1);
    g_queued = 150;
    g_counts = 0;
    ct = connectorthread_create(connector_getdummychild(c));
    ct_update(ct);
    // Moves the snapshot's clock forward, so the total kept from the first stage is too old to be
    // used and a new count is needed.
    ct->now.tv_sec += 5;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; i++) EXPECT_EQ(connectors_totalqueuesizeexceeded(c, ct), 1);
    EXPECT_GE(g_counts.load(), 1);
    // Allows the first count and one more per 20 ms elapsed: if the twenty calls took 45 ms, at
    // most 1 + 2 = 3. Measuring the time keeps this valid on a slow machine.
    EXPECT_LE(g_counts.load(), 1 + ms_since(t0) / 20);
    // The flag on this connector lets it take messages although the total is over the limit.
    EXPECT_EQ(connectors_totalqueuesizeexceeded(exempt, nullptr), 0);
    connectorthread_free(ct);

    // At the limit a message is still taken; the one it adds closes the
    // door until the next count.
    connector_set_totalqueuesize_limits(100, -1);
    g_queued = 100;
    ct = connectorthread_create(connector_getdummychild(c));
    ct_update(ct);
    ct->now.tv_sec += 10;  // a new second
    // A total of 100 is not above 100, so the message is taken and the known total becomes 101.
    // The next call sees 101 and refuses.
    EXPECT_EQ(connectors_totalqueuesizeexceeded(c, ct), 0);
    EXPECT_EQ(connectors_totalqueuesizeexceeded(c, ct), 1);
    connectorthread_free(ct);
}

// Messages admitted since the last count are added to it, so that many
// intake threads in one second cannot pass the limit together.  The queues
// drain meanwhile: a total put over a limit that way is counted again, and
// does not refuse or pause intake on queues that are not full.
TEST_F(TotalQueue, AdmissionsOverALimitAreCountedAgainAsTheQueuesDrain) {
    connector_t *c = watched("in");
    connectorthread_t *ct = connectorthread_create(connector_getdummychild(c));
    ct_update(ct);

    connector_set_totalqueuesize_limits(100, -1);
    g_queued = 50;  // what leaves the queues keeps pace with what comes
    // The count gives 50, and each admission adds one to what the guard remembers. The 51 calls
    // see 50 up to 100, none above the limit, and leave 101 behind although the real queues still
    // hold 50.
    for (int i = 0; i < 51; i++) ASSERT_EQ(connectors_totalqueuesizeexceeded(c, ct), 0) << i;
    const int refused = connectors_totalqueuesizeexceeded(c, ct);
    EXPECT_LE(refused, 1) << "refused or not, depending on when the last count was";
    // Longer than the 20 ms between recounts, so the next call counts anew, finds 50 and admits.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(connectors_totalqueuesizeexceeded(c, ct), 0) << "counted again: the queues are not full";
    // Full for real: refused from the next count on, and counting again
    // keeps it refused.
    g_queued = 150;
    // A new second makes the guard drop the total it remembers and find the 150. The pauses in the
    // loop let it recount in between, and each recount has to refuse again.
    ct->now.tv_sec += 1;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(connectors_totalqueuesizeexceeded(c, ct), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }

    // The soft limit: 60 messages over 50 queued and a soft limit of 100
    // pause once or twice, not for each of the ten the count would put over.
    connector_set_totalqueuesize_limits(-1, 100);
    g_queued = 50;
    ct->now.tv_sec += 5;
    // The log already holds lines from before, so the pauses are taken as a difference.
    const size_t before = pauses();
    // 60 admissions on top of 50 would reach 110. Without recounting, each message past 100 would
    // pause; with it, the first pause outlasts the recount interval and the next look finds 50
    // again.
    for (int i = 0; i < 60; i++) EXPECT_EQ(connectors_totalqueuesizeexceeded(c, ct), 0);
    EXPECT_LE(pauses() - before, 2u) << logs_->read("debug");
    connectorthread_free(ct);
}

// Neither -1 nor 0 sets a limit. With none set the guard must not count at all, since that work
// would be done for each message without any use.
TEST_F(TotalQueue, NoLimitNeedsNoCount) {
    connector_set_totalqueuesize_limits(-1, 0);
    g_queued = 1000000;
    EXPECT_EQ(connectors_totalqueuesizeexceeded(loose("in", 1), nullptr), 0);
    EXPECT_EQ(g_counts.load(), 0);
}

// The soft limit slows senders down and still takes their messages: the result is 0, but the call
// itself lasts about a tenth of a second.
TEST_F(TotalQueue, SoftLimitDelaysButAccepts) {
    connector_t *c = watched("in");
    connector_set_totalqueuesize_limits(-1, 100);
    g_queued = 150;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(connectors_totalqueuesizeexceeded(c, nullptr), 0);
    EXPECT_GE(ms_since(t0), 95);
    EXPECT_EQ(pauses(), 1u);
    g_queued = 10;
    connectorthread_t *ct = connectorthread_create(connector_getdummychild(c));
    // Without a later second the guard could go on using the 150 it had counted, and the lower
    // total would go unnoticed.
    ct->now.tv_sec += 100;  // a new second: counted afresh, below the limit
    EXPECT_EQ(connectors_totalqueuesizeexceeded(c, ct), 0);
    EXPECT_EQ(pauses(), 1u) << "no pause needed";
    connectorthread_free(ct);
}

// A reader's round takes the pauses of its messages as one, at its end:
// each message is accepted at once, and the end sleeps until 100 ms after
// the last one over the limit.  A round with none sleeps not at all.
TEST_F(TotalQueue, DeferredPausesAreTakenOnceAtTheRoundsEnd) {
    connector_t *c = watched("in");
    connector_set_totalqueuesize_limits(-1, 100);
    g_queued = 150;
    auto t0 = std::chrono::steady_clock::now();
    // From here until the call with 0, pauses are noted and not slept. The nine messages below
    // return at once, and the tenth is timed separately.
    connectors_defer_pause(1);
    for (int i = 0; i < 9; i++) EXPECT_EQ(connectors_totalqueuesizeexceeded(c, nullptr), 0);
    // Taken before the last message is looked at: the pause owed runs from
    // that look, which a loaded machine may delay past any time taken after.
    const auto last = std::chrono::steady_clock::now();
    EXPECT_EQ(connectors_totalqueuesizeexceeded(c, nullptr), 0);
    // The log line is written when a pause is decided, not when it is slept, so all ten appear
    // although no sleep has happened yet.
    EXPECT_EQ(pauses(), 10u) << "ten messages over the soft limit";
    connectors_defer_pause(0);
    // None was paused for on its own: the round's end still pauses until
    // 100 ms after the last one (after ten pauses of their own, nothing
    // would be left of that).
    EXPECT_GE(ms_since(last), 95) << "the round's end pauses for them";
    // A very wide limit of 5190 ms, so that a loaded machine does not fail the test; it merely
    // rules out a wait that is plainly too long.
    EXPECT_LT(ms_since(t0), 95 * 2 + 5000);

    // A round of messages under the limit owes nothing; after it pauses
    // are taken per message again.
    g_queued = 10;
    connectorthread_t *ct = connectorthread_create(connector_getdummychild(c));
    // Moves past the second in which 150 was counted, so the guard counts again and finds 10.
    ct->now.tv_sec += 100;
    connectors_defer_pause(1);
    EXPECT_EQ(connectors_totalqueuesizeexceeded(c, ct), 0);
    EXPECT_EQ(pauses(), 10u) << "no pause owed";
    connectors_defer_pause(0);
    connectorthread_free(ct);
    g_queued = 150;
    ct = connectorthread_create(connector_getdummychild(c));
    // Must lie beyond the +100 used above, otherwise the count of 10 would still be in force and
    // no pause would be due.
    ct->now.tv_sec += 200;
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(connectors_totalqueuesizeexceeded(c, ct), 0);
    // The round was closed above, so the pause is taken inside the call again, as without
    // deferring.
    EXPECT_GE(ms_since(t0), 95);
    connectorthread_free(ct);
}

// ---- concurrency -----------------------------------------------------------------------------

using ConnectorConcurrency = Connector;

TEST_F(ConnectorConcurrency, FlagsFromManyThreadsStayConsistent) {
    // With the log server alive every accessor's debug line asks the
    // connector's level, which a reload may change meanwhile.
    zavtest::LogDir logs;
    connector_t *c = registered("s", 1, 4);
    std::vector<connectorchild_t *> kids;
    for (int i = 0; i < 4; i++) kids.push_back(connector_createchild(c));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Each setter owns one bit of every child and of connector word 0.
    const int bits[] = {CCF_ONE, CCF_ALL, CCF_FIRST_READ, CCF_PAUSE_WRITER, CCF_PAUSE_READER};
    // Five threads each set and clear their own bit in words they all share. An update lost
    // between reading and writing would show as a bit that vanished or came back.
    for (int bit : bits) {
        threads.emplace_back([&, bit] {
            for (int round = 0; round < 2000; round++) {
                for (connectorchild_t *cc : kids) {
                    cc_setflags(cc, bit);
                    // Each thread tests just its own bit, since the others may change at any
                    // moment.
                    EXPECT_NE(cc_getflags(cc) & bit, 0);
                    EXPECT_NE(cc_clearflags(cc, bit) & bit, 0);
                }
                connector_setflags(c, 0, bit);
                connector_clearflags(c, 0, bit);
            }
        });
    }
    threads.emplace_back([&] {
        // Switches the level between 3 and 4 for as long as the setters run, so their log checks
        // meet a value in motion.
        for (int i = 0; !stop; i++) connector_set_loglevels(c, 3 + i % 2, 3);
    });
    // One reader per child. The results are not checked; the calls are there to run against the
    // setters.
    for (connectorchild_t *cc : kids) {
        threads.emplace_back([&, cc] {
            connectorthread_t *ct = connectorthread_create(cc);
            while (!stop) {
                ct_update(ct);
                connector_getstate(c);
                connector_shouldterminate(cc);
                cc_wakeup(cc, CSM_EVENT_DATA_TO_SEND);
            }
            connectorthread_free(ct);
        });
    }
    // The setters come first in the vector and end by themselves, so they are joined first. Only
    // then is stop set for the level thread and the readers, which keeps them running during the
    // whole contest.
    for (size_t i = 0; i < std::size(bits); i++) threads[i].join();
    stop = true;
    for (size_t i = std::size(bits); i < threads.size(); i++) threads[i].join();
    // Each setter's last act was to clear its bit, so any bit left over means an update was lost.
    for (connectorchild_t *cc : kids) EXPECT_EQ(cc_getflags(cc), 0);
    EXPECT_EQ(connector_getflags(c, 0), 0);
}

// Plays the handshake between a child that waits for a flag and a thread that sets it, 200 times.
// A wake-up that got lost would leave the child asleep for the full 30 seconds and be counted as a
// timeout.
TEST_F(ConnectorConcurrency, WaitingChildSeesAFlagWithinOneWait) {
    connector_t *c = registered("s", 1, 1);
    connectorchild_t *cc = connector_createchild(c);
    constexpr int kRounds = 200;
    std::atomic<int> seen{0};
    std::atomic<int> timeouts{0};
    std::thread child([&] {
        for (int round = 0; round < kRounds; round++) {
            // The flag is tested under the condition's mutex, which the
            // waker takes to signal: a wake-up between test and wait
            // cannot be lost.
            oqacond_lock(cc->cond);
            // A loop and not a single test, because a condition can wake without a signal and the
            // child has to look at the flag again.
            while ((cc_getflags(cc) & CCF_BOUNCE) == 0) {
                if (oqacond_wait(cc->cond, 30000) != 0) timeouts++;
            }
            oqacond_unlock(cc->cond);
            // Cleared before seen goes up, so the main thread cannot set the bit for the next
            // round and have it wiped by this one.
            cc_clearflags(cc, CCF_BOUNCE);
            seen++;
        }
    });
    // Waits until the child has finished the previous round and the bit is gone. Two bounces in a
    // row would otherwise merge into one, and the child would wait for a round that never comes.
    for (int round = 0; round < kRounds; round++) {
        while (seen.load() < round) std::this_thread::yield();
        while ((cc_getflags(cc) & CCF_BOUNCE) != 0) std::this_thread::yield();
        // The flag is set before the wake-up. In the other order the child could wake, find no
        // flag and go back to sleep with no further signal to come.
        cc_bounce(cc);
        cc_wakeup(cc, CSM_EVENT_UNBIND);
    }
    child.join();
    EXPECT_EQ(seen.load(), kRounds);
    EXPECT_EQ(timeouts.load(), 0);
}

TEST_F(ConnectorConcurrency, SessionCountsNeverGoNegative) {
    connector_t *c = loose("in", 1);
    constexpr int kThreads = 8;
    std::vector<connectorchild_t *> kids;
    for (int i = 0; i < kThreads; i++) {
        // Two users, two addresses each, shared between threads.
        std::string ip = "10.0.0." + std::to_string(i % 4);
        kids.push_back(session_child(c, i % 2 == 0 ? "frank" : "grace", ip.c_str()));
    }
    std::atomic<bool> negative{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            connectorchild_t *cc = kids[t];
            pbuf_t *ips = pbuf_create(4, 0, nullptr);
            for (int round = 0; round < 1000; round++) {
                cc_add_session(cc);
                // count_of also gives -1 when there is no record, so this check covers both a
                // count below zero and a record that disappeared after the first session was
                // added.
                if (count_of(cc) < 0) negative = true;
                cc_get_other_ips(cc, ips);
                pbuf_clear(ips);
                cc_remove_session(cc);
                // An extra removal, as a doubled disconnect would do.
                if (round % 7 == 0) cc_remove_session(cc);
                if (count_of(cc) < 0) negative = true;
                cc_register_instance(cc);
                cc_unregister_instance(cc);
            }
            pbuf_free(ips);
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_FALSE(negative.load());
    for (connectorchild_t *cc : kids) {
        // The end is 0 in any order of events. A surplus removal may take away the partner's
        // session, but the partner's own removal then finds 0 and leaves it there.
        EXPECT_EQ(count_of(cc), 0);
        connectorchild_destroy(cc);
    }
    int inuse = -1;
    connector_instances_inuse(c, &inuse, nullptr);
    EXPECT_EQ(inuse, 0);
}

using TotalQueueConcurrency = TotalQueue;

// Eight threads push messages in as fast as the guard lets them, and nothing leaves the queue. The
// limit must hold although all of them ask at the same time.
TEST_F(TotalQueueConcurrency, ConcurrentIntakeStaysAtTheLimit) {
    constexpr int kLimit = 50;
    constexpr int kThreads = 8;
    connector_set_totalqueuesize_limits(kLimit, -1);
    connector_t *c = loose("in", 1);
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            while (!stop) {
                if (connectors_totalqueuesizeexceeded(c, nullptr) == 0) {
                    // Admission and queueing are two steps. A count taken between them misses this
                    // message, which is why the check at the end allows some excess.
                    g_queued++;  // queued at once
                } else {
                    refused++;
                }
            }
        });
    }
    // Until several recounts were made and refused some.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         (g_counts.load() < 3 || refused.load() == 0) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    for (auto &t : threads) t.join();
    EXPECT_GT(refused.load(), 0);
    EXPECT_GE(g_counts.load(), 2);
    // The guard admits while the total is at most the limit; a recount can
    // miss at most one admission per intake thread still on its way.
    EXPECT_LE(g_queued.load(), kLimit + 1 + kThreads);
}

// Reloads while an instance thread of a connector that is about to be retired is still running.
// Connector and child must stay usable until that thread has left by itself.
TEST_F(ConnectorConcurrency, RetiredConnectorOutlivesTheThreadThatHoldsIt) {
    connector_t *keep = registered("keep", 2, 1);
    connector_t *gone = registered("gone", 2, 1);
    connectorchild_t *kept_child = connector_createchild(keep);
    connectorchild_t *held = connector_createchild(gone);
    std::atomic<bool> stop{false};
    std::atomic<bool> saw_removed{false};
    std::thread worker([&] {
        // An instance thread of "gone": it keeps using its child and
        // connector until it notices the retirement.
        connectorthread_t *ct = connectorthread_create(held);
        while (!stop) {
            ct_update(ct);
            // The thread learns of the retirement from its own snapshot, so it is noticed at the
            // earliest on the update after the mark was set.
            if (ct_is_terminating(ct) && (ct->connector_flags[1] & CF1_REMOVED) != 0) saw_removed = true;
            cc_setflags(held, CCF_ONE);
            cc_clearflags(held, CCF_ONE);
            connector_option_getint(held->connector, ZRP_KEY_VP, 0);
        }
        connectorthread_free(ct);
        // The thread reports itself dead and then gives up its slot, as its last steps. From then
        // on the child belongs to deathrow and this thread must not touch it.
        cc_setstate(held, OQATHREADSTATE_DEAD);
        connector_removechild(held);
    });
    // The reload.
    for (int i = 0; i < pbuf_size(connectors); i++)
        connector_reset_instances(static_cast<connector_t *>(pbuf_getat(connectors, i)));
    // What the loader does for a section it finds again: it takes the mark off and then clears the
    // old settings. The worker goes on using the other connector meanwhile.
    connector_clearflags(keep, 1, CF1_REMOVED);
    connector_clear(keep, 0);
    EXPECT_EQ(connector_getbyname("gone"), nullptr);
    EXPECT_EQ(connector_getbyname2("gone", 1), gone);
    while (!saw_removed) std::this_thread::yield();
    // Set once the worker has seen the mark; stopping earlier could end its loop before it looked
    // and prove nothing.
    stop = true;
    worker.join();
    EXPECT_EQ(connector_getchild(gone, 0), nullptr);
    EXPECT_EQ(pbuf_size(gone->deathrow), 1);
    // The connector that was kept still has its child in the slot: neither the reload nor the
    // other's retirement disturbed it.
    EXPECT_EQ(connector_getchild(keep, 0), kept_child);
    // Shutdown (TearDown): connectors_clear, then the registry frees both.
}

// One outgoing part of a message as the GSM modem sends it: the part's
// own destination, character code and text, the entry's address type.
TEST(GsmEncodeQepdu, WritesThePartsSubmit) {
    QE *qe = qe_create();
    qe_option_addint(qe, ZRP_KEY_DESTADDRTON, 1);
    qe_option_addint(qe, ZRP_KEY_DESTADDRNPI, 1);
    qepdu_t *part = qepdu_create();
    // The part refers to the entry for its address type. Both are freed separately at the end, the
    // part first.
    part->qe = qe;
    part->charcode = CHARCODE_GSM7;
    vbuf_append(&part->destaddr, "4912345");
    vbuf_append(&part->msg, "hello");
    vbuf_t v;
    vbuf_init0(&v);
    // The result is the number of hexadecimal characters written, 34 for 17 octets, and equals the
    // length of the text. Without a part it is 0, as the second call shows.
    EXPECT_EQ(gsm_encode_qepdu(&v, nullptr, part), 34);
    EXPECT_STREQ(vbuf_tostring(&v), "11000791942143F50000A705E8329BFD06");
    EXPECT_EQ(gsm_encode_qepdu(&v, nullptr, nullptr), 0);
    vbuf_freeptr(&v);
    qepdu_free(part);
    qe_free0(qe);
}

}  // namespace
