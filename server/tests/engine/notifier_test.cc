// Notifiers: NOTIFY rules parsed (a table of good and bad rules), rule
// lists, and the three events against real connectors: a child's state
// change, a queue growing past its threshold while messages are queued,
// and a flood refused by flood control; each rule fires at most once per
// interval, its options go with the message, and a notification for a
// connector that does not exist is dropped.
#include "support/engine_seams.h"
#include "support/file_env.h"
#include "engine/notifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/connector.h"
#include "engine/connectorqueue.h"
#include "engine/flood.h"
#include "engine/queue.h"
#include "model/qe.h"
#include "store/ldb.h"
#include "store/seqno.h"
#include "store/storetypes.h"
#include "support/engine_env.h"
#include "support/hook_standins.h"
#include "support/logdir.h"
#include "support/tmpdir.h"

namespace {

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new zavtest::EngineEnvironment);

// One row of the parser table. In a refused row only the text and the type of -1 matter, since the
// loop moves on before it compares the other fields.
struct RuleCase {
    const char *text;
    int type;  // -1: refused
    int value, interval;
    const char *connector, *dest;
    int noptions;
};

TEST(Notifier, ParsesRules) {
    zavtest::LogDir logs;
    // Intervals are compared in seconds: "10" and "10s" both give 10, "2m" gives 120 and "5m"
    // gives 300. Only the QUEUESIZE row carries a value, the 100 after ">"; the other accepted
    // rows expect 0.
    const RuleCase cases[] = {
        {"STATECHANGE:10:out:4670001", NOTIFIER_STATE_CHANGE, 0, 10, "out", "4670001", 0},
        {"STATECHANGE:10s:out:4670001", NOTIFIER_STATE_CHANGE, 0, 10, "out", "4670001", 0},
        {"FLOOD:2m:sms:+46 70 1", NOTIFIER_FLOOD, 0, 120, "sms", "+46 70 1", 0},
        {"QUEUESIZE>100:5m:out:4670001", NOTIFIER_QUEUE_SIZE_OVER, 100, 300, "out", "4670001", 0},
        {"STATECHANGE:10:out:4670001:PRIORITY=1", NOTIFIER_STATE_CHANGE, 0, 10, "out", "4670001", 1},
        {"STATECHANGE:10:out:4670001:PRIORITY=1,SOURCEADDR=a:b", NOTIFIER_STATE_CHANGE, 0, 10, "out", "4670001", 2},
        {"STATECHANGE:0:out:x:SOURCEADDR=", NOTIFIER_STATE_CHANGE, 0, 0, "out", "x", 1},
        // refused
        {"STATECHANGE:10", -1, 0, 0, nullptr, nullptr, 0},           // ends after the interval
        {"STATECHANGE:10:out", -1, 0, 0, nullptr, nullptr, 0},       // no destination
        {"STATECHANGE:10:out:", -1, 0, 0, nullptr, nullptr, 0},      // empty destination
        {"STATECHANGE:10:out:467:PRIORITY", -1, 0, 0, nullptr, nullptr, 0},  // ends in a name
        {"STATECHANGE:10:out:467:PRIORITY=1,", -1, 0, 0, nullptr, nullptr, 0},
        {"RESTART:10:out:4670001", -1, 0, 0, nullptr, nullptr, 0},   // unknown type
        {"QUEUESIZE<5:10:out:4670001", -1, 0, 0, nullptr, nullptr, 0},
        {"FLOODS>1:10:out:4670001", -1, 0, 0, nullptr, nullptr, 0},
        {"QUEUESIZE>1x:10:out:4670001", -1, 0, 0, nullptr, nullptr, 0},
        {"STATECHANGE:10h:out:4670001", -1, 0, 0, nullptr, nullptr, 0},  // unknown unit
        {"STATECHANGE:10m5:out:4670001", -1, 0, 0, nullptr, nullptr, 0},
        {"STATECHANGE:x:out:4670001", -1, 0, 0, nullptr, nullptr, 0},
        {"STATECHANGE:10:out:467:NOSUCHOPTION=1", -1, 0, 0, nullptr, nullptr, 0},
        {"STATECHANGE:10:out:467:ID=1", -1, 0, 0, nullptr, nullptr, 0},   // set by the server only
        {"STATECHANGE:10:out:467:12=1", -1, 0, 0, nullptr, nullptr, 0},   // numbers are not names
        {"STATECHANGE:10:out:467:PRI-ORITY=1", -1, 0, 0, nullptr, nullptr, 0},
        {"", -1, 0, 0, nullptr, nullptr, 0},
    };
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.text);
        // Accepted rows expect a type of 0 or more, so a parser that left this untouched would
        // fail the comparison below.
        int type = -9;
        notifier_t *n = notifier_create_from_str(c.text, &type);
        // One check covers both directions: a good rule must give an object and a bad one must
        // give null. A mismatch ends the whole test, so later rows are not tried.
        ASSERT_EQ(n != nullptr, c.type >= 0);
        if (n == nullptr) continue;
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(n->value, c.value);
        EXPECT_EQ(n->interval, c.interval);
        EXPECT_STREQ(vbuf_tostring(&n->connector), c.connector);
        EXPECT_STREQ(vbuf_tostring(&n->destaddr), c.dest);
        // Options are separated by commas, so "PRIORITY=1,SOURCEADDR=a:b" counts as 2: the colon
        // inside the last value starts no new field.
        EXPECT_EQ(n->oh.noptions, c.noptions);
        notifier_free(n);
    }
    // The value may hold ":".
    notifier_t *n = notifier_create_from_str("FLOOD:1:out:467:SOURCEADDR=a:b", nullptr);
    // This call passes null for the type, so the parser has to work for a caller that does not ask
    // for it.
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(zrp_oh_get(&n->oh, ZRP_KEY_SOURCEADDR), "a:b");
    notifier_free(n);
}

TEST(Notifier, ListIsRefusedWholeForOneBadRule) {
    zavtest::LogDir logs;
    // The entries are string literals, so the buffer must not free them; the const_cast only fits
    // them to the buffer's pointer type.
    pbuf_t *texts = pbuf_create(4, 4, PBUF_FREE_NONE);
    EXPECT_EQ(notifier_create_from_list(texts), nullptr);  // empty
    pbuf_append(texts, const_cast<char *>("STATECHANGE:10:out:1"));
    pbuf_append(texts, const_cast<char *>("QUEUESIZE>5:10:out:2"));
    pbuf_append(texts, const_cast<char *>("STATECHANGE:20:out:3"));
    pbuf_t *all = notifier_create_from_list(texts);
    ASSERT_NE(all, nullptr);
    // The result is indexed by notifier type. Each slot holds the list of that type's rules, or
    // null when no rule has the type, as the FLOOD check below shows.
    auto *state = static_cast<pbuf_t *>(pbuf_getat(all, NOTIFIER_STATE_CHANGE));
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(pbuf_size(state), 2);  // configuration order kept
    EXPECT_STREQ(vbuf_tostring(&static_cast<notifier_t *>(pbuf_getat(state, 1))->destaddr), "3");
    EXPECT_EQ(pbuf_size(static_cast<pbuf_t *>(pbuf_getat(all, NOTIFIER_QUEUE_SIZE_OVER))), 1);
    EXPECT_EQ(pbuf_getat(all, NOTIFIER_FLOOD), nullptr);
    pbuf_free(all);
    // The three rules that were accepted a moment ago are still in the list, so the null result
    // comes from this fourth text alone.
    pbuf_append(texts, const_cast<char *>("STATECHANGE:20"));
    EXPECT_EQ(notifier_create_from_list(texts), nullptr);
    pbuf_free(texts);
}

// What reached a carrier connector.
struct Sent {
    // Copies, not pointers, because the message is freed as soon as it has been recorded. An empty
    // priority means that the option was not set.
    std::string target, message, route, dest, priority;
};
std::vector<Sent> *g_sent = nullptr;

QE *test_createqe(connectorchild_t *) { return qe_create(); }

// Takes over the message: it copies what the tests compare, frees it and reports success. ROUTE
// and DESTADDR must be set, since they go straight into strings; only the message text and the
// priority may be absent.
int test_routeto(connectorchild_t *, QE *qe, int, connector_t *target, qeid_t *) {
    const char *prio = qe_option_get(qe, ZRP_KEY_PRIORITY);
    int len = 0;
    const char *msg = qe_option_get2(qe, ZRP_KEY_MESSAGE, &len);
    g_sent->push_back({connector_name(target), std::string(msg != nullptr ? msg : "", len),
                       qe_option_get(qe, ZRP_KEY_ROUTE), qe_option_get(qe, ZRP_KEY_DESTADDR),
                       prio != nullptr ? prio : ""});
    qe_free0(qe);
    return 0;
}

class Notify : public ::testing::Test {
protected:
    void SetUp() override {
        g_sent = &sent_;
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        zavtest::fill_empty_hook_slots();
        connector_init();
        zavtest::engine_seams().connector_createqe = test_createqe;
        zavtest::engine_seams().connector_routeto = test_routeto;
        saved_persist_ = persistfiles;
        // Queued test messages are kept off the disk. The flag is global, so TearDown puts the
        // saved value back.
        persistfiles = 0;
        in_ = connector_create("in");
        in_->type = 1;
        connector_add(in_);
        out_ = connector_create("out");
        connector_add(out_);
        ASSERT_EQ(connector_children_init(in_, 1), 0);
        cc_ = connectorchild_create(in_, 0);
        ASSERT_NE(cc_, nullptr);
    }
    void TearDown() override {
        // The child goes first, while the connector it was created on still exists.
        connectorchild_destroy(cc_);
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        zavtest::fill_empty_hook_slots();
        persistfiles = saved_persist_;
        g_sent = nullptr;
    }
    // Replaces nothing: call it once per test, before the event. A failed assertion here returns
    // only from this helper, not from the calling test.
    void rules(std::vector<const char *> texts) {
        pbuf_t *list = pbuf_create(4, 4, PBUF_FREE_NONE);
        for (const char *t : texts) pbuf_append(list, const_cast<char *>(t));
        in_->notifiers = notifier_create_from_list(list);
        pbuf_free(list);
        ASSERT_NE(in_->notifiers, nullptr);
    }
    // The index counts within one type, in configuration order. The pointer is to the live rule,
    // so a test can change its not_before.
    notifier_t *rule(int type, int i) {
        return static_cast<notifier_t *>(pbuf_getat(static_cast<pbuf_t *>(pbuf_getat(in_->notifiers, type)), i));
    }

    zavtest::LogDir logs_;
    std::vector<Sent> sent_;
    int saved_persist_ = 1;
    connector_t *in_ = nullptr, *out_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

TEST_F(Notify, StateChangeCarriesTheRuleOptionsAndFiresOncePerInterval) {
    rules({"STATECHANGE:1m:out:4670001:PRIORITY=1", "STATECHANGE:0:nosuchconnector:4670002"});
    cc_setstate(cc_, 8);
    ASSERT_EQ(sent_.size(), 1u);  // the second rule's carrier does not exist: dropped
    EXPECT_EQ(sent_[0].target, "out");
    EXPECT_EQ(sent_[0].message, "Connector instance (in,0) has new state BOUND.\n");
    EXPECT_EQ(sent_[0].route, "out");
    EXPECT_EQ(sent_[0].dest, "4670001");
    EXPECT_EQ(sent_[0].priority, "1");

    cc_setstate(cc_, 3);  // within the minute: nothing
    EXPECT_EQ(sent_.size(), 1u);
    rule(NOTIFIER_STATE_CHANGE, 0)->not_before = {};  // the minute has passed
    cc_setstate(cc_, 3);                               // no change: no event
    // The rule was still open here, because the repeated state 3 sent nothing. Had it fired, the
    // second message would name that state and this change would fall inside the new interval.
    cc_setstate(cc_, 1);
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[1].message, "Connector instance (in,0) has new state CONN.\n");
}

TEST_F(Notify, QueueSizeFiresWhenTheThresholdIsPassedThenOncePerInterval) {
    rules({"QUEUESIZE>100:5m:out:4670001"});
    for (int i = 0; i < 100; ++i) ASSERT_EQ(connector_add_to_list(cc_, qe_create(), nullptr, 0, 1), 0);
    EXPECT_TRUE(sent_.empty());  // the 100th made the size 100: not above
    ASSERT_EQ(connector_add_to_list(cc_, qe_create(), nullptr, 0, 1), 0);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].message, "Connector in has queue size 101.\n");
    // Nothing takes messages off the queue, so the size goes from 101 to 151. All 50 additions are
    // above the threshold, and only the interval keeps the rule quiet. The next one, after the
    // reset, reports 152.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(connector_add_to_list(cc_, qe_create(), nullptr, 0, 1), 0);
    EXPECT_EQ(sent_.size(), 1u);  // at most once per 300 s
    rule(NOTIFIER_QUEUE_SIZE_OVER, 0)->not_before = {};
    ASSERT_EQ(connector_add_to_list(cc_, qe_create(), nullptr, 0, 1), 0);
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[1].message, "Connector in has queue size 152.\n");
}

// The engine's own creator and routing sink: the notification is queued
// on the carrier connector.
TEST_F(Notify, RealRoutingQueuesTheNotificationOnTheCarrier) {
    zavtest::TmpDir spool;
    // The spool directory is set before the numbering starts and cleared after it shuts down, so
    // the numbering has its directory for as long as it runs.
    ldb_set_spooldir(spool.path().c_str());
    ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_LEVELDB), 0);  // message ids
    zavtest::engine_seams().connector_createqe = nullptr;
    zavtest::engine_seams().connector_routeto = nullptr;
    rules({"STATECHANGE:1m:out:4670001"});
    cc_setstate(cc_, 8);
    EXPECT_EQ(connector_queuesize(out_, time(nullptr), 0), 1);
    // The connector whose state changed gets nothing itself; the notification goes only to the
    // carrier named in the rule.
    EXPECT_EQ(connector_queuesize(in_, time(nullptr), 0), 0);
    qe_seqno_shutdown();
    ldb_set_spooldir(nullptr);
}

TEST_F(Notify, FloodFiresOncePerWindowAndNamesTheUser) {
    rules({"FLOOD:1m:out:4670009"});
    in_->flood_filter = flood_from_string("10:2");
    connector_set_username(cc_, "alice");
    QE *qe = qe_create();
    qe_option_add(qe, ZRP_KEY_DESTADDR, "4670001");
    // A fixed time handed to the flood check makes the outcome independent of the clock. With
    // "10:2", two calls at this second pass and the five made one second later are refused with 8.
    const time_t now = 1'800'000'000;
    EXPECT_EQ(flood_isok(cc_, qe, now), 0);
    EXPECT_EQ(flood_isok(cc_, qe, now), 0);
    EXPECT_TRUE(sent_.empty());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(flood_isok(cc_, qe, now + 1), 8);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].message, "Flooding by alice on (in,0) to destination 4670001.\n");
    EXPECT_EQ(sent_[0].dest, "4670009");
    // The check does not take the message over: the same one served all seven calls and is still
    // the test's to free.
    qe_free0(qe);
}

}  // namespace
