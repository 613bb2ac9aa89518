// Queue maintenance: requeueing failed messages (MAXTRIES, FAILOVER,
// REROUTE_ON_FAIL, joined messages, a queue that refuses), dissolving a
// child's operations at the end of its session, the current message,
// expiry, whole-queue re-routing and the merging of concatenated parts;
// then whole sessions over 127.0.0.1 with the line protocol whose
// connection is cut or never made (the *Concurrency suite).
#include "support/engine_seams.h"
#include "support/file_env.h"
#include "support/hook_standins.h"
#include "engine/connectorreroute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/charset.h"
#include "engine/connectorqueue.h"
#include "engine/connectortext.h"
#include "engine/connectorreader.h"
#include "engine/lineproto.h"
#include "store/ldb.h"
#include "store/seqno.h"
#include "store/storetypes.h"

namespace {

using namespace linetest;

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

time_t now_secs() { return xgetsecs2("test"); }

struct timeval at(time_t secs) {
    struct timeval t;
    t.tv_sec = secs;
    t.tv_usec = 0;
    return t;
}

// Ids of the entries of a list, in queue order.
std::vector<std::string> ids_of(list_t *list) {
    std::vector<std::string> out;
    list_foreach(
        list, [](void *qe, void *arg) { static_cast<std::vector<std::string> *>(arg)->push_back(qe_id_s(static_cast<QE *>(qe))); },
        &out);
    return out;
}

QE *find_in(list_t *list, const std::string &id) {
    struct Arg {
        std::string id;
        QE *found;
    } arg{id, nullptr};
    list_foreach(
        list,
        [](void *qe, void *a) {
            auto *w = static_cast<Arg *>(a);
            if (w->id == qe_id_s(static_cast<QE *>(qe))) w->found = static_cast<QE *>(qe);
        },
        &arg);
    return arg.found;
}

// Journal records of final states: "log" records with the ERR flag.
size_t failed_logs(const std::string &id, const std::string &text = "") {
    return journal().count([&](const Record &r) {
        return r.what == "log" && r.text == id && (r.flags & 0x1) == 0 &&
               (text.empty() || r.extra.find("text=" + text) != std::string::npos);
    });
}

// The engine's pipeline and termination with the real queues and this
// module's hooks; route-log updates, plugin results, orphans and routing
// as journal records.
class Requeue : public PipelineSessions {
protected:
    void SetUp() override {
        PipelineSessions::SetUp();
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        zavtest::fill_empty_hook_slots();
        persistfiles = 0;
        // The queues' own taking, putting back and re-routing.
        zavtest::EngineSeams &h = zavtest::engine_seams();
        h.ct_getqeorwait = nullptr;
        h.connector_retryqe = nullptr;
        h.connector_requeue = nullptr;
        h.connector_ccops_flush = nullptr;
        h.connector_reroute_queue = nullptr;
        h.connector_plugin_result = [](connectorchild_t *, int hook, QE *qe, int status, const char *) {
            journal().add({"plugin", "", hook, qe_id_s(qe), status, 0});
        };
        h.routelog_update = [](QE *qe, int status, const char *out, int, int) {
            journal().add({"routelog", out != nullptr ? out : "", -1, qe_id_s(qe), status, 0});
        };
        h.orphan_add = [](QE *qe, int save) {
            journal().add({"orphan", "", -1, qe_id_s(qe), save, 0});
            qe_free0(qe);
        };
    }
    void TearDown() override {
        Sessions::TearDown();  // the connectors free what their queues hold
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        zavtest::fill_empty_hook_slots();
        persistfiles = 1;
    }
    // A registered outgoing connector with one threadless child.
    connector_t *out(const std::string &name) {
        connector_t *c = line_connector(name, 2, 1, "9");
        threadless_child(c);
        return c;
    }
};

// ---- retry --------------------------------------------------------------------------------------

TEST_F(Requeue, AttemptsUntilMaxtriesThenFailed) {
    connector_t *c = out("out");
    c->qemaxtries = 3;
    connectorchild_t *cc = connector_getchild(c, 0);
    cc->holddelay = {5, 0};
    struct Case {
        int id;
        int tries;       // attempts made before this one
        int mode;        // MESSAGEMODE, -1 none
        int msgtype;     // MSGTYPE, -1 none
        bool proxied;
        bool requeued;
    } cases[] = {
        {1, 0, -1, -1, false, true}, {2, 1, -1, -1, false, true},  {3, 2, -1, -1, false, false},
        {4, 0, 2, -1, false, false}, {5, 0, -1, ZRP_MSGTYPE_LOGIN, false, false}, {6, 0, -1, -1, true, false},
    };
    const time_t before = now_secs();
    for (const Case &k : cases) {
        QE *qe = line_message(k.id, "x");
        qe->tries = k.tries;
        if (k.mode >= 0) qe_option_replaceint(qe, ZRP_KEY_MESSAGEMODE, k.mode);
        if (k.msgtype >= 0) qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, k.msgtype);
        if (k.proxied) qe->flags |= QE_FLAG_PROXY_ROUTED;
        connector_retryqe(cc, qe);
    }
    for (const Case &k : cases) {
        const std::string id = std::to_string(k.id);
        QE *queued = find_in(c->queue, id);
        EXPECT_EQ(queued != nullptr, k.requeued) << id;
        EXPECT_EQ(failed_logs(id, "maxtries reached"), k.requeued ? 0u : 1u) << id;
        if (queued == nullptr) continue;
        EXPECT_EQ(queued->tries, k.tries + 1) << id;
        EXPECT_GE(queued->holduntil.tv_sec, before + 5) << id;
        EXPECT_EQ(count_for("routelog", id), 1u);
        EXPECT_EQ(journal().count([&](const Record &r) {
                      return r.what == "plugin" && r.text == id && r.instance == 3 && r.code == ZRP_STATUS_EXPIRED;
                  }),
                  1u);
    }
    // Requeued later means queued later among equal hold times.
    EXPECT_LT(find_in(c->queue, "1")->retry_offset, find_in(c->queue, "2")->retry_offset);
    // No limit: any number of attempts.
    c->qemaxtries = 0;
    QE *many = line_message(7, "x");
    many->tries = 50;
    connector_retryqe(cc, many);
    EXPECT_NE(find_in(c->queue, "7"), nullptr);
}

TEST_F(Requeue, FailoverAndRerouteOnFailChooseTheTarget) {
    connector_t *a = out("a");
    connector_t *b = out("b");
    connector_t *redirected = out("c");
    connector_t *d = out("d");
    connector_t *lost = out("e");
    a->failover = xstrdup("b");
    b->redirect = xstrdup("c");
    lost->failover = xstrdup("nosuch");
    connector_retryqe(connector_getchild(a, 0), line_message(1, "x"));
    connector_retryqe(connector_getchild(lost, 0), line_message(2, "x"));
    // REROUTE_ON_FAIL of the target routes again: the message's ROUTE.
    connector_setflags(d, 1, CF1_REROUTE_ON_FAIL);
    QE *routed = line_message(3, "x");
    qe_option_add(routed, ZRP_KEY_ROUTE, "a");
    connector_retryqe(connector_getchild(d, 0), routed);
    EXPECT_EQ(ids_of(redirected->queue), std::vector<std::string>{"1"});
    EXPECT_EQ(ids_of(lost->queue), std::vector<std::string>{"2"});
    EXPECT_EQ(ids_of(a->queue), std::vector<std::string>{"3"});
    EXPECT_TRUE(ids_of(b->queue).empty());
    EXPECT_TRUE(ids_of(d->queue).empty());
    EXPECT_EQ(journal().count([](const Record &r) { return r.what == "routelog" && r.text == "1" && r.connector == "c"; }),
              1u);
}

TEST_F(Requeue, JoinedMessageIsRetriedPartByPart) {
    connector_t *c = out("out");
    c->qemaxtries = 2;
    QE *joined = line_message(10, "whole");
    joined->parts = pbuf_create(2, 0, PBUF_FREE_NONE);
    QE *fresh = line_message(11, "one");
    QE *tired = line_message(12, "two");
    tired->tries = 1;
    pbuf_append(joined->parts, fresh);
    pbuf_append(joined->parts, tired);
    connector_retryqe(connector_getchild(c, 0), joined);
    EXPECT_EQ(ids_of(c->queue), std::vector<std::string>{"11"});
    EXPECT_EQ(failed_logs("12", "maxtries reached"), 1u);
    EXPECT_EQ(count_for("log", "10"), 0u) << "the joined message itself has no final state";
}

// A queue that refuses a message put back ends it FAILED with its report
// and route log, instead of dropping it.
TEST_F(Requeue, RefusedRequeueEndsFailed) {
    connector_t *c = out("out");
    persistfiles = 1;  // the message store is not open: every save fails
    connector_retryqe(connector_getchild(c, 0), line_message(20, "x"));
    EXPECT_TRUE(ids_of(c->queue).empty());
    EXPECT_EQ(failed_logs("20"), 1u);
    const auto routelog = journal().take([](const Record &r) { return r.what == "routelog" && r.text == "20"; });
    ASSERT_EQ(routelog.size(), 2u);
    EXPECT_EQ(routelog[0].code, ZRP_STATUS_QUEUED);
    EXPECT_EQ(routelog[1].code, ZRP_STATUS_FAILED);
    EXPECT_EQ(count_for("freed", "20"), 1u);
}

// ---- end of a session -------------------------------------------------------------------------

oppending_t *pdu_op(connectorchild_t *cc, QE *qe, int seq) {
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    pdu->seqno = seq;
    oppending_t *op = oppending_create();
    op->trn = cc_trninc(cc);
    op->flags = OPPENDING_MESSAGE | OPPENDING_RESPONSE;
    op->qepdu = pdu;
    vbuf_append(&op->vbuf, "MSG\n");
    return op;
}

void sent_op(connectorchild_t *cc, QE *qe, int seq) {
    opsent_t *op = opsent_create();
    op->trn = cc_trninc(cc);
    op->qepdu = qepdu_create();
    op->qepdu->qe = qe;
    op->qepdu->seqno = seq;
    cc_opssent_append(cc, op);
}

TEST_F(Requeue, FlushRetriesWrittenMessagesOnceAndPutsBackTheOthers) {
    static int cleared;
    cleared = 0;
    connector_t *c = out("out");
    c->retrytime = 7;
    c->func_clear_trn = [](connectorchild_t *, int) { cleared++; };
    connectorchild_t *cc = connector_getchild(c, 0);
    QE *written = line_message(1, "a");          // its only PDU awaits a response
    QE *unwritten = line_message(2, "b");        // never written
    QE *half = line_message(3, "c|d");           // one PDU written, one not
    QE *refused = line_message(4, "e|f");        // one PDU refused, one not written
    refused->npdusnaked = 1;
    sent_op(cc, written, 1);
    cc_add_pending(cc, pdu_op(cc, unwritten, 1), CSM_EVENT_DATA_TO_SEND);
    sent_op(cc, half, 1);
    cc_add_pending(cc, pdu_op(cc, half, 2), CSM_EVENT_DATA_TO_SEND);
    cc_add_pending(cc, pdu_op(cc, refused, 2), CSM_EVENT_DATA_TO_SEND);
    oppending_t *reply = oppending_create();
    vbuf_append(&reply->vbuf, "ACK 1\n");
    cc_add_pending(cc, reply, CSM_EVENT_DATA_TO_SEND);

    connector_ccops_flush(cc);

    std::vector<std::string> queued = ids_of(c->queue);
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, (std::vector<std::string>{"1", "2", "3", "4"})) << "each message once";
    EXPECT_EQ(find_in(c->queue, "1")->tries, 1);
    EXPECT_EQ(find_in(c->queue, "2")->tries, 0);
    EXPECT_EQ(find_in(c->queue, "3")->tries, 1);
    EXPECT_EQ(find_in(c->queue, "4")->tries, 1);
    EXPECT_EQ(cleared, 2);
    EXPECT_EQ(cc->holddelay.tv_sec, 7);
    EXPECT_EQ(pbuf_size(cc->opssent), 0);
    EXPECT_EQ(pbuf_size(cc->pending_messages), 0);
    EXPECT_EQ(pbuf_size(cc->pending_replies), 0);
}

TEST_F(Requeue, FlushOfAProxySessionDropsItsMessages) {
    connector_t *c = out("out");
    connectorchild_t *cc = connector_getchild(c, 0);
    cc_setproxystate(cc, PROXY_CONNECTED);
    QE *relayed = line_message(1, "a|b");
    sent_op(cc, relayed, 1);
    cc_add_pending(cc, pdu_op(cc, relayed, 2), CSM_EVENT_DATA_TO_SEND);
    connector_ccops_flush(cc);
    EXPECT_TRUE(ids_of(c->queue).empty());
    EXPECT_EQ(count_for("freed", "1"), 1u);
    EXPECT_EQ(count_for("log", "1"), 0u);
    cc_setproxystate(cc, PROXY_FREE);
}

TEST_F(Requeue, ClearQueueDiscardsWithoutReports) {
    connector_t *c = out("out");
    connector_addqe(c, line_message(1, "a"));
    QE *later = line_message(2, "b");
    later->holduntil.tv_sec += 3600;
    connector_addqe(c, later);
    connector_clear_queue(connector_getchild(c, 0));
    EXPECT_TRUE(ids_of(c->queue).empty());
    EXPECT_EQ(journal().count([](const Record &r) { return r.what == "log"; }), 0u);
}

// The connector's hold, its forced close and a proxy session that is
// going away keep a child from taking messages, not from having them
// discarded.
TEST_F(Requeue, ClearQueueDiscardsWhileHeldOrClosed) {
    struct Case {
        const char *name;
        int word;
        int flag;
    } cases[] = {{"held", 0, CF0_HOLD}, {"closed", 1, CF1_FORCED_CLOSED}};
    for (const Case &k : cases) {
        connector_t *c = out(k.name);
        connectorchild_t *cc = connector_getchild(c, 0);
        connector_addqe(c, line_message(1, "a"));
        QE *later = line_message(2, "b");
        later->holduntil.tv_sec += 3600;
        connector_addqe(c, later);
        // Bound to another session: not this child's to discard.
        QE *theirs = line_message(3, "c");
        qe_option_addint(theirs, ZRP_KEY_INSTANCE, 5);
        connector_addqe(c, theirs);
        connector_setflags(c, k.word, k.flag);
        connector_clear_queue(cc);
        EXPECT_EQ(ids_of(c->queue), std::vector<std::string>{"3"}) << k.name;
        EXPECT_EQ(journal().count([](const Record &r) { return r.what == "log"; }), 0u) << k.name;
    }
}

// A message bound to a session of a failing connector loses the binding
// when it moves to another connector, so a child there can take it.
TEST_F(Requeue, MessagesMovedToAnotherConnectorLoseTheirSessionBinding) {
    connector_t *a = out("a");
    connector_t *b = out("b");
    a->failover = xstrdup("b");
    QE *retried = line_message(1, "x");
    qe_option_addint(retried, ZRP_KEY_INSTANCE, 3);
    connector_retryqe(connector_getchild(a, 0), retried);
    connector_t *self = out("self");
    QE *kept = line_message(2, "x");
    qe_option_addint(kept, ZRP_KEY_INSTANCE, 0);
    connector_retryqe(connector_getchild(self, 0), kept);
    connector_t *c = out("c");
    c->failover_all = xstrdup("b");
    QE *rerouted = line_message(3, "x");
    qe_option_addint(rerouted, ZRP_KEY_INSTANCE, 2);
    connector_addqe(c, rerouted);
    EXPECT_EQ(connector_reroute_queue(c, 0), 1);
    EXPECT_EQ(find_in(self->queue, "2")->instance, 0) << "on its own connector it keeps its session";
    std::vector<std::string> there = ids_of(b->queue);
    std::sort(there.begin(), there.end());
    ASSERT_EQ(there, (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(find_in(b->queue, "3")->instance, -1);
    QE *qe = connector_getqeorwait(connector_getchild(b, 0), QMATCH_IGNORE_HOLD, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(qe, nullptr);
    EXPECT_STREQ(qe_id_s(qe), "1");
    EXPECT_EQ(qe->instance, -1);
    qe_free0(qe);
}

TEST_F(Requeue, CurrentMessageIsForgottenPutBackOrFailed) {
    connector_t *c = out("out");
    connectorchild_t *cc = connector_getchild(c, 0);
    QE *mine = line_message(1, "a");
    QE *other = line_message(2, "b");
    cc->qe = mine;
    connector_clearcurrent(cc, other);
    EXPECT_EQ(cc->qe, mine) << "another message is not the current one";
    connector_clearcurrent(cc, mine);
    EXPECT_EQ(cc->qe, nullptr);
    EXPECT_TRUE(ids_of(c->queue).empty()) << "the caller keeps a message it names";
    // Without a name: the current message was never written, it goes back
    // without an attempt counted.
    cc->qe = mine;
    connector_clearcurrent(cc, nullptr);
    EXPECT_EQ(cc->qe, nullptr);
    ASSERT_EQ(ids_of(c->queue), std::vector<std::string>{"1"});
    EXPECT_EQ(find_in(c->queue, "1")->tries, 0);
    // A mail message without a domain fails (no retry scheme line).
    cc->qe = other;
    connector_failcurrent(cc);
    EXPECT_EQ(cc->qe, nullptr);
    EXPECT_EQ(failed_logs("2", "Domain Missing"), 1u);
    connector_failcurrent(cc);  // nothing current: nothing happens
}

// ---- expiry ------------------------------------------------------------------------------------

TEST_F(Requeue, ExpiryEndsMessagesWhoseValidityRanOut) {
    connector_t *c = out("out");
    connector_t *retired = out("retired");
    const time_t now = now_secs();
    auto with_vp = [&](int id, time_t start, int vp) {
        QE *qe = line_message(id, "x");
        qe_option_replacetime(qe, ZRP_KEY_STARTSECS, start);
        if (vp > 0) qe_option_replaceint(qe, ZRP_KEY_VP, vp);
        return qe;
    };
    connector_addqe(c, with_vp(1, now - 20, 10));    // ran out
    connector_addqe(c, with_vp(2, now, 100));        // still valid
    connector_addqe(c, with_vp(3, now - 5000, 0));   // no validity period: never
    connector_addqe(retired, with_vp(4, now - 20, 10));
    connector_setflags(retired, 1, CF1_REMOVED);
    connector_checkexpire();
    EXPECT_EQ(ids_of(c->queue), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(journal().count([](const Record &r) {
                  return r.what == "log" && r.text == "1" && (r.flags >> 8) == CONNECTOR_EVENT_EXPIRE;
              }),
              1u);
    EXPECT_EQ(c->expire_at, now + 100);
    EXPECT_EQ(ids_of(retired->queue), std::vector<std::string>{"4"});
    // Before the next expiry time nothing is looked at.
    connector_addqe(c, with_vp(5, now - 20, 10));
    c->expire_at = now + 100;
    connector_checkexpire();
    EXPECT_NE(find_in(c->queue, "5"), nullptr);
}

// ---- re-routing a whole queue -------------------------------------------------------------------

TEST_F(Requeue, FailoverTargetOfAQueue) {
    connector_t *a = out("a");
    connector_t *b = out("b");
    connector_t *target = out("c");
    struct Case {
        const char *failover_all;  // null: none
        const char *redirect_b;
        const char *redirect_a;
        bool to_self;
        connector_t *expect;
    } cases[] = {
        {nullptr, nullptr, nullptr, false, nullptr}, {"nosuch", nullptr, nullptr, false, nullptr},
        {"b", nullptr, nullptr, false, b},           {"b", "c", nullptr, false, target},
        {"b", "nosuch", nullptr, false, nullptr},    {nullptr, nullptr, nullptr, true, a},
        {nullptr, nullptr, "c", true, target},
    };
    for (const Case &k : cases) {
        oqa_free(a->failover_all);
        oqa_free(b->redirect);
        oqa_free(a->redirect);
        a->failover_all = k.failover_all != nullptr ? xstrdup(k.failover_all) : nullptr;
        b->redirect = k.redirect_b != nullptr ? xstrdup(k.redirect_b) : nullptr;
        a->redirect = k.redirect_a != nullptr ? xstrdup(k.redirect_a) : nullptr;
        if (k.to_self)
            connector_setflags(a, 1, CF1_FAILOVER_ALL_TO_SELF);
        else
            connector_clearflags(a, 1, CF1_FAILOVER_ALL_TO_SELF);
        EXPECT_EQ(connector_failover_target(a), k.expect)
            << (k.failover_all != nullptr ? k.failover_all : "-") << " self " << k.to_self;
    }
}

TEST_F(Requeue, QueueMovesToItsFailoverWithTheWayBackPreferred) {
    connector_t *a = out("a");
    connector_t *b = out("b");
    a->failover_all = xstrdup("b");
    connector_addqe(a, line_message(1, "x"));
    connector_addqe(a, line_message(2, "y"));
    EXPECT_EQ(connector_reroute_queue(a, 0), 2);
    EXPECT_TRUE(ids_of(a->queue).empty());
    ASSERT_EQ(ids_of(b->queue), (std::vector<std::string>{"1", "2"}));
    QE *moved = find_in(b->queue, "1");
    ASSERT_EQ(pbuf_size(moved->preferredroute), 1);
    EXPECT_EQ(pbuf_getat(moved->preferredroute, 0), a);
    // A second failure within seconds moves nothing.
    connector_addqe(a, line_message(3, "z"));
    EXPECT_EQ(connector_reroute_queue(a, 0), 0);
    EXPECT_EQ(ids_of(a->queue), std::vector<std::string>{"3"});
}

TEST_F(Requeue, QueueToSelfOrThroughRoutingOrToTheOrphans) {
    connector_t *a = out("a");
    connector_t *in = out("in");
    connector_t *d = out("d");
    connector_setflags(a, 1, CF1_FAILOVER_ALL_TO_SELF);
    connector_addqe(a, line_message(1, "x"));
    EXPECT_EQ(connector_reroute_queue(a, 0), 1);
    ASSERT_EQ(ids_of(a->queue), std::vector<std::string>{"1"});
    EXPECT_EQ(pbuf_size(find_in(a->queue, "1")->preferredroute), 0);

    // No target: routed again as received on its CONNECTOR; unrouted ones
    // become orphans.
    static connector_t *route_to;
    route_to = d;
    zavtest::engine_seams().connector_route2 = [](connector_t *from, QE *, int) {
        return strcmp(from->name, "in") == 0 ? route_to : nullptr;
    };
    connector_t *b = out("b");
    QE *routable = line_message(2, "x");
    qe_option_add(routable, ZRP_KEY_CONNECTOR, "in");
    QE *unknown = line_message(3, "x");
    qe_option_add(unknown, ZRP_KEY_CONNECTOR, "nosuch");
    connector_addqe(b, routable);
    connector_addqe(b, unknown);
    EXPECT_EQ(connector_reroute_queue(b, 1), 2);
    EXPECT_EQ(ids_of(d->queue), std::vector<std::string>{"2"});
    EXPECT_EQ(count_for("orphan", "3"), 1u);
    EXPECT_TRUE(ids_of(in->queue).empty());
}

// ---- merging --------------------------------------------------------------------------------------

class Merge : public Requeue {
protected:
    void SetUp() override {
        Requeue::SetUp();
        ldb_set_spooldir(spool_.path().c_str());
        seqno_start = 900000;  // ids of joined messages apart from the parts'
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_LEVELDB), 0);
        default_charcode_text = 3;
        c_ = out("out");
        c_->default_charcode_text_out = -1;  // not set
        connector_setflags(c_, 1, CF1_MERGE);
        cc_ = connector_getchild(c_, 0);
    }
    void TearDown() override {
        for (QE *qe : taken_) qe_free0(qe);
        Requeue::TearDown();
        qe_seqno_shutdown();
        seqno_start = -1;
        ldb_set_spooldir(nullptr);
        default_charcode_text = 0;
    }
    // Part seq of max of a message with that reference.
    static QE *part(int id, int ref, int max, int seq, const std::string &text, int charcode = -1,
                    const char *source = "4670000001") {
        QE *qe = line_message(id, "");
        qe_option_replace2(qe, ZRP_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
        qe_option_replace(qe, ZRP_KEY_SOURCEADDR, source);
        qe_option_addint(qe, ZRP_KEY_CONCATSMSREF, ref);
        qe_option_addint(qe, ZRP_KEY_CONCATSMSMAX, max);
        qe_option_addint(qe, ZRP_KEY_CONCATSMSSEQ, seq);
        if (charcode >= 0) qe_option_replaceint(qe, ZRP_KEY_CHARCODE, charcode);
        return qe;
    }
    // What the merge gives for a part arriving at the second t.
    QE *merge(QE *qe, time_t t) {
        const struct timeval now = at(t);
        QE *r = connector_merge(cc_, qe, &now);
        if (r != nullptr) taken_.push_back(r);
        return r;
    }
    QE *expired(time_t t) {
        const struct timeval now = at(t);
        QE *r = connector_merge_expired(cc_, &now);
        if (r != nullptr) taken_.push_back(r);
        return r;
    }
    std::string text_of(QE *qe) {
        int len = 0;
        const char *m = qe_get_message(qe, &len, nullptr);
        return std::string(m != nullptr ? m : "", static_cast<size_t>(len));
    }
    static std::string ucs2(const std::string &ascii) {
        std::string out;
        for (char ch : ascii) {
            out.push_back('\0');
            out.push_back(ch);
        }
        return out;
    }
    zavtest::TmpDir spool_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    std::vector<QE *> taken_;
};

TEST_F(Merge, WhatIsAPartToMerge) {
    QE *plain = line_message(1, "x");
    EXPECT_EQ(connector_shouldmerge(cc_, plain), 0);
    QE *single = part(2, 7, 1, 1, "x");
    EXPECT_EQ(connector_shouldmerge(cc_, single), 0);
    QE *beyond = part(3, 7, 2, 3, "x");
    EXPECT_EQ(connector_shouldmerge(cc_, beyond), 0);
    QE *ok = part(4, 7, 2, 2, "x");
    EXPECT_EQ(connector_shouldmerge(cc_, ok), 1);
    connector_clearflags(c_, 1, CF1_MERGE);
    EXPECT_EQ(connector_shouldmerge(cc_, ok), 0);
    EXPECT_EQ(merge(plain, 100), plain) << "no part: sent as it is";
    for (QE *qe : {single, beyond, ok}) qe_free0(qe);
}

TEST_F(Merge, AllPartsJoinIntoOneMessageHoldingThem) {
    const time_t t = 1000;
    QE *p2 = part(2, 9, 3, 2, "lo wo", 3);
    QE *p3 = part(3, 9, 3, 3, "rld", 3);
    QE *p1 = part(1, 9, 3, 1, "Hel", 3);
    qe_option_add(p1, ZRP_KEY_DLR, "1");
    EXPECT_EQ(merge(p2, t), nullptr);
    EXPECT_EQ(merge(p3, t), nullptr);
    QE *joined = merge(p1, t);
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(text_of(joined), "Hello world");
    EXPECT_EQ(qe_option_getint(joined, ZRP_KEY_CHARCODE, -1), 3);
    EXPECT_EQ(qe_id_i(joined) % SEQNO_NODE_FACTOR, 900000) << "an id of its own";
    EXPECT_EQ(option_text(joined, ZRP_KEY_DLR), "1");
    EXPECT_EQ(option_text(joined, ZRP_KEY_DESTADDR), "4670000002");
    ASSERT_NE(joined->udh, nullptr);
    EXPECT_EQ(joined->udh->concatmax, -1);
    ASSERT_EQ(pbuf_size(joined->parts), 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(qe_id_s(static_cast<QE *>(pbuf_getat(joined->parts, i))), std::to_string(i + 1));
    EXPECT_EQ(tree_count(c_->parts), 0);
    EXPECT_EQ(expired(t + 100), nullptr);
}

TEST_F(Merge, CharacterCodesOfTheJoinedMessage) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, int>> parts;  // text, CHARCODE (-1 none)
        bool no_downgrade;
        int charcode;
        std::string text;
    } cases[] = {
        {"gsm and ucs2 that fits", {{"Hello ", 1}, {ucs2("world"), 4}}, false, 3, "Hello world"},
        {"ucs2 that does not fit", {{"ab", 3}, {std::string("\x4e\x2d", 2), 4}}, false, 4,
         ucs2("ab") + std::string("\x4e\x2d", 2)},
        {"no downgrade of ucs2", {{"ab", 3}, {ucs2("c"), 4}}, true, 4, ucs2("abc")},
        {"binary first", {{std::string("\x01\xff", 2), 2}, {std::string("\x00\x80", 2), 4}}, false, 2,
         std::string("\x01\xff\x00\x80", 4)},
        {"no codes", {{"ab", -1}, {"cd", -1}}, false, -1, "abcd"},
    };
    int id = 1;
    int ref = 1;
    for (const Case &k : cases) {
        if (k.no_downgrade)
            connector_setflags(c_, 1, CF1_DISABLE_UCS2_DOWNGRADE);
        else
            connector_clearflags(c_, 1, CF1_DISABLE_UCS2_DOWNGRADE);
        const int n = static_cast<int>(k.parts.size());
        QE *joined = nullptr;
        for (int i = 0; i < n; i++) joined = merge(part(id++, ref, n, i + 1, k.parts[i].first, k.parts[i].second), 50);
        ref++;
        ASSERT_NE(joined, nullptr) << k.name;
        EXPECT_EQ(qe_option_getint(joined, ZRP_KEY_CHARCODE, -1), k.charcode) << k.name;
        EXPECT_EQ(text_of(joined), k.text) << k.name;
    }
}

// Parts 1 and 3 of 3 wait; after MERGE_EXPIRES (10 s) without a new part
// they go out one by one, lowest first.
TEST_F(Merge, IncompleteSetGivesItsPartsBackAfterExpiry) {
    const time_t t = 2000;
    EXPECT_EQ(merge(part(1, 5, 3, 1, "a"), t), nullptr);
    EXPECT_EQ(merge(part(3, 5, 3, 3, "c"), t + 5), nullptr);
    EXPECT_EQ(expired(t + 10), nullptr) << "still within 10 s of the last part";
    QE *first = expired(t + 16);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(qe_id_s(first), "1");
    EXPECT_EQ(qe_ismerging(first), 0);
    QE *second = expired(t + 17);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(qe_id_s(second), "3");
    EXPECT_EQ(expired(t + 18), nullptr);
}

// An expired set whose parts are all gone never keeps another expired
// set's parts waiting.
TEST_F(Merge, EmptyExpiredSetDoesNotStallOthers) {
    const time_t t = 3000;
    EXPECT_EQ(merge(part(1, 5, 2, 1, "a", -1, "111"), t), nullptr);
    EXPECT_EQ(merge(part(2, 6, 2, 1, "b", -1, "222"), t), nullptr);
    QE *one = expired(t + 20);
    ASSERT_NE(one, nullptr);
    QE *two = expired(t + 21);
    ASSERT_NE(two, nullptr);
    EXPECT_NE(std::string(qe_id_s(one)), std::string(qe_id_s(two)));
    // A late part re-arms a set and waits again.
    EXPECT_EQ(merge(part(3, 5, 2, 2, "c", -1, "111"), t + 30), nullptr);
    EXPECT_EQ(expired(t + 31), nullptr);
}

TEST_F(Merge, DuplicatePartSendsTheEarlierOneAndWaits) {
    const time_t t = 4000;
    EXPECT_EQ(merge(part(1, 5, 3, 2, "b"), t), nullptr);
    QE *earlier = merge(part(2, 5, 3, 2, "B"), t);
    ASSERT_NE(earlier, nullptr);
    EXPECT_STREQ(qe_id_s(earlier), "1");
    EXPECT_EQ(merge(part(3, 5, 3, 1, "a"), t), nullptr);
    QE *joined = merge(part(4, 5, 3, 3, "c"), t);
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(text_of(joined), "aBc");
}

TEST_F(Merge, UnmergedPartLeavesTheTable) {
    QE *p = part(1, 5, 2, 1, "a");
    EXPECT_EQ(merge(p, 100), nullptr);
    EXPECT_EQ(tree_count(c_->parts), 1);
    connector_queue_delete(cc_, p);
    EXPECT_EQ(tree_count(c_->parts), 0);
    qe_free0(p);
    EXPECT_EQ(expired(1000), nullptr);
}

// A joined message put back without an attempt goes back as its parts.
TEST_F(Merge, JoinedMessagePutBackUnchangedGoesBackAsItsParts) {
    EXPECT_EQ(merge(part(1, 5, 2, 1, "a"), 100), nullptr);
    QE *joined = merge(part(2, 5, 2, 2, "b"), 100);
    ASSERT_NE(joined, nullptr);
    taken_.pop_back();
    connector_putback(cc_, joined, 0);
    EXPECT_EQ(ids_of(c_->queue), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(find_in(c_->queue, "1")->tries, 0);
}

// ---- whole sessions -------------------------------------------------------------------------------

class RerouteSessionConcurrency : public Requeue {};

// The session's operations are dissolved on its writer while its reader
// still runs: the reader is stopped first, so a response read afterwards is
// not applied to a message being put back.
TEST_F(RerouteSessionConcurrency, FlushStopsARunningReaderFirst) {
    connector_t *c = out("flushed");
    c->retrytime = 60;
    connectorchild_t *cc = connector_getchild(c, 0);
    zavtest::TcpPair pair;
    ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
    cc_new_connection(cc, pair.release_client());
    Peer peer(pair.release_server());
    cc_setstate(cc, OQATHREADSTATE_CONNECTED);
    connectorthread_t *ct = connectorthread_create(cc);
    ct_update(ct);
    connector_start_reader(ct);
    ASSERT_TRUE(eventually([&] { return cc_reader_running(cc) == 1; }));
    ASSERT_TRUE(peer.send("PING"));
    ASSERT_TRUE(eventually([&] { return count_reads("flushed", "PING") == 1; }));
    QE *qe = line_message(91, "x");
    sent_op(cc, qe, 1);
    const int trn = cc->trn - 1;
    BUFF *fb = fd_fb_get(cc->FD);
    ASSERT_NE(fb, nullptr);
    const int sock = fb->fd;
    fd_fb_release(cc->FD, fb);
    connector_ccops_flush(cc);
    EXPECT_EQ(cc_reader_running(cc), 0);
    const std::string resp = "RESP " + std::to_string(trn) + " 0 ref";
    ASSERT_TRUE(peer.send(resp));
    // The answer arrives at the session's socket and stays there: nobody
    // reads after the flush.
    auto unread = [&] { return zavtest::pending_bytes(sock); };
    EXPECT_TRUE(eventually([&] { return unread() == static_cast<int>(resp.size()) + 1; })) << unread();
    EXPECT_EQ(count_reads("flushed", resp), 0u) << "read after the flush";
    ASSERT_EQ(ids_of(c->queue), std::vector<std::string>{"91"});
    EXPECT_EQ(find_in(c->queue, "91")->tries, 1);
    EXPECT_EQ(count_for("log", "91"), 0u);
    connectorthread_free(ct);
    connector_disconnect(cc);
}

// The only PDU of a message is written, then the connection goes before
// its response: the message is retried exactly once (an attempt counted,
// held for RETRYTIME), neither lost nor queued twice.
TEST_F(RerouteSessionConcurrency, CutBeforeTheResponseRetriesOnce) {
    Centre centre;
    connector_t *c = outgoing("cut", 1, centre);
    c->retrytime = 60;
    connector_addqe(c, line_message(61, "hello"));
    connector_start_threads();
    {
        auto peer = centre.accept_login("OK");
        ASSERT_NE(peer, nullptr);
        const std::string line = peer->read(80);
        ASSERT_EQ(line.rfind("MSG ", 0), 0u) << line;
        ASSERT_NE(line.find(" 61 1/1 hello"), std::string::npos) << line;
    }  // closed without an answer
    ASSERT_TRUE(eventually([&] { return find_in(c->queue, "61") != nullptr; }));
    auto again = centre.accept_login("OK");
    ASSERT_NE(again, nullptr);
    // Held for RETRYTIME: a message queued after it goes first.
    connector_addqe(c, line_message(62, "after"));
    const std::string next = again->read(80);
    EXPECT_NE(next.find(" 62 1/1 after"), std::string::npos) << next << " (held for RETRYTIME)";
    EXPECT_EQ(ids_of(c->queue), std::vector<std::string>{"61"});
    EXPECT_EQ(find_in(c->queue, "61")->tries, 1);
    EXPECT_EQ(count_for("log", "61"), 0u);
    EXPECT_EQ(count_for("freed", "61"), 0u);
}

// The connection is gone by the time the message is written (the peer
// reset it; the reader, standing in a read, has yet to notice): the
// message was never sent, so it is not failed and no attempt is counted.
// It goes back to its queue and out over the next connection.
TEST_F(RerouteSessionConcurrency, AMessageWhoseWriteFindsTheConnectionGoneGoesOutOverTheNext) {
    Centre centre;
    connector_t *c = outgoing("reset", 1, centre);
    // The reader never reads on this connection, so its end counts as a
    // connection that failed: the connector is held for RETRYTIME.
    c->retrytime = 1;
    connector_start_threads();
    {
        auto peer = centre.accept_login("OK");
        ASSERT_NE(peer, nullptr);
        behaviour().stall_reads_of("reset");
        ASSERT_TRUE(eventually([] { return behaviour().read_stands("reset"); }));
        peer->reset();
    }
    connector_addqe(c, line_message(63, "hello @$_{}~\xC3\xA9\xE2\x82\xAC"));
    connectorchild_t *cc = connector_getchild(c, 0);
    // Its write found the connection gone (the session bounced), or the
    // session's own look at its socket found it first and ended before the
    // message was taken: either way the message was not written.
    ASSERT_TRUE(eventually([&] {
        return failed_logs("63") > 0 || (cc_getflags(cc) & CCF_BOUNCE) != 0 ||
               !connector_state_bound_or_connected(cc_getstate(cc));
    }));
    EXPECT_EQ(failed_logs("63"), 0u) << "failed without being sent";
    QE *back = find_in(c->queue, "63");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->tries, 0);
    behaviour().let_reads_go("reset");
    auto again = centre.accept_login("OK");
    ASSERT_NE(again, nullptr);
    const std::string line = again->read(80);
    ASSERT_NE(line.find(" 63 1/1 hello @$_{}~\xC3\xA9\xE2\x82\xAC"), std::string::npos) << line;
    ASSERT_TRUE(again->send("RESP " + line.substr(4, line.find(' ', 4) - 4) + " 0 ref63"));
    EXPECT_TRUE(eventually([] {
        return journal().count([](const Record &r) { return r.what == "log" && r.text == "63" && (r.flags & 0x1) != 0; }) == 1;
    }));
    EXPECT_EQ(failed_logs("63"), 0u);
}

// A centre of the line protocol on a thread of its own: it logs every
// session in, takes each message PDU and answers it `delay` later, and
// ends a session at its "BYE".  Asked to cut, it takes nothing more on the
// session, gives the answers it owes and then resets the connection, so
// that what it took was answered and what it did not take is lost with the
// connection.
class SlowCentre {
public:
    explicit SlowCentre(std::chrono::milliseconds delay) : delay_(delay) {
        thread_ = std::thread([this] { run(); });
    }
    ~SlowCentre() {
        stop_ = true;
        thread_.join();
    }
    const std::string &port() const { return centre_.port(); }
    void cut() { cut_ = true; }
    // Times each message id was taken.
    std::map<std::string, int> taken() const {
        std::lock_guard<std::mutex> l(lock_);
        return taken_;
    }
    size_t taken_count() const {
        std::lock_guard<std::mutex> l(lock_);
        return taken_.size();
    }

private:
    void run() {
        while (!stop_) {
            auto peer = centre_.accept(nullptr, 200);
            if (peer == nullptr) continue;
            peer->nodelay();
            serve(*peer);
        }
    }
    void serve(Peer &peer) {
        std::vector<std::pair<Clock::time_point, std::string>> owed;
        bool cutting = false;
        while (!stop_) {
            const std::string line = peer.read(1);
            if (line == "<closed>" || line == "BYE") return;
            if (line.rfind("LOGIN ", 0) == 0) peer.send("OK");
            if (cut_.exchange(false)) cutting = true;
            int trn = 0;
            char id[64] = "";
            if (!cutting && sscanf(line.c_str(), "MSG %d %63s", &trn, id) == 2) {
                {
                    std::lock_guard<std::mutex> l(lock_);
                    taken_[id]++;
                }
                owed.emplace_back(Clock::now() + delay_, "RESP " + std::to_string(trn) + " 0 c" + id);
            }
            while (!owed.empty() && (cutting || owed.front().first <= Clock::now())) {
                peer.send(owed.front().second);
                owed.erase(owed.begin());
            }
            if (cutting) {
                peer.reset();
                return;
            }
        }
    }

    Centre centre_;
    const std::chrono::milliseconds delay_;
    std::atomic<bool> stop_{false}, cut_{false};
    mutable std::mutex lock_;
    std::map<std::string, int> taken_;
    std::thread thread_;
};

// Refreshes close the outgoing session again and again while messages are
// in flight to a centre that answers each 300 ms late, and now and then the
// centre cuts the connection as well.  Each message reaches the centre
// once: a closed session waits for its answers and opens no new session
// behind the close, and a message cut off unanswered, or not written, goes
// out once more; none fails.  (Under ThreadSanitizer: the writer's and the
// reader's failure handling of one child share nothing unsynchronised.)
// Once with the session loop, once with the state machine.
class RerouteStormConcurrency : public RerouteSessionConcurrency {
protected:
    void storm(bool csm);
};

TEST_F(RerouteStormConcurrency, RefreshesAndCutsWithMessagesInFlightSendEachMessageOnce) { storm(false); }
TEST_F(RerouteStormConcurrency, RefreshesAndCutsOfAStateMachineSendEachMessageOnce) { storm(true); }

void RerouteStormConcurrency::storm(bool csm) {
    csm_ = csm;
    constexpr int kMessages = 300;
    constexpr int kRefreshes = 6;
    SlowCentre centre(300ms);
    connector_t *c = line_connector("storm", 2, 1, centre.port());
    c->opsmaxoutstanding = c->opsmaxpending = 10;
    c->retrytime = 1;
    // Not persistent: only the messages bring the session back.
    c->persistent_instances = 0;
    connector_clearflags(c, 0, CF0_STATIC);
    std::vector<std::string> ids;
    for (int i = 0; i < kMessages; i++) {
        QE *qe = line_message(2000 + i, "storm " + std::to_string(i) + " @$_{}~\xC3\xA9\xE2\x82\xAC");
        ids.push_back(qe_id_s(qe));
        connector_addqe(c, qe);
    }
    auto connects = [] {
        return journal().count([](const Record &r) { return is_event(r, "storm", CONNECTOR_EVENT_CONNECT); });
    };
    connector_start_threads();
    for (int r = 1; r <= kRefreshes; r++) {
        SCOPED_TRACE("refresh " + std::to_string(r));
        ASSERT_TRUE(eventually([&] { return centre.taken_count() >= static_cast<size_t>(r * kMessages / (kRefreshes + 2)); },
                               60000ms));
        if (r % 2 == 0) {
            const size_t n = connects();
            centre.cut();
            ASSERT_TRUE(eventually([&] { return connects() > n; }));
        }
        const size_t before = connects();
        connector_gentlecloseall(0, nullptr);
        EXPECT_EQ(connects(), before) << "a session opened behind the close";
        EXPECT_EQ(connector_pause_and_apply(nullptr, nullptr, nullptr), 1);
    }
    // Every message ends delivered (its answer came): nothing of it is on
    // its way any more.
    auto delivered = [&] {
        return journal().count([](const Record &r) { return r.what == "log" && (r.flags & 0x1) != 0; });
    };
    EXPECT_TRUE(eventually([&] { return delivered() >= static_cast<size_t>(kMessages); }, 60000ms))
        << delivered() << " of " << kMessages << " delivered, " << centre.taken_count() << " taken";
    std::string twice, failed;
    for (const auto &[id, times] : centre.taken())
        if (times != 1) twice += " " + id + "x" + std::to_string(times);
    for (const std::string &id : ids)
        if (failed_logs(id) > 0) failed += " " + id;
    EXPECT_EQ(twice, "");
    EXPECT_EQ(failed, "");
}

// A connection that cannot be made puts the message taken for it back,
// with no attempt counted.
TEST_F(RerouteSessionConcurrency, ConnectFailurePutsTheTakenMessageBack) {
    std::string port;
    {
        Centre gone;
        port = gone.port();
    }
    connector_t *c = line_connector("nowhere", 2, 1, port);
    c->persistent_instances = 0;
    connector_clearflags(c, 0, CF0_STATIC);
    connector_addqe(c, line_message(71, "hello"));
    connector_start_threads();
    ASSERT_TRUE(eventually([&] {
        return journal().count([](const Record &r) { return is_event(r, "nowhere", CONNECTOR_EVENT_CONNECT); }) > 0;
    }));
    ASSERT_TRUE(eventually([&] { return find_in(c->queue, "71") != nullptr; }));
    EXPECT_EQ(find_in(c->queue, "71")->tries, 0);
    EXPECT_EQ(count_for("log", "71"), 0u);
}

// MAXFAILEDCONNECTS reached: the queue of the failing connector moves to
// its FAILOVER_ALL connector, preferring the way back.
TEST_F(RerouteSessionConcurrency, MaxFailedConnectsMovesTheQueueToTheFailover) {
    std::string port;
    {
        Centre gone;
        port = gone.port();
    }
    connector_t *spare = line_connector("spare", 2, 0, "9");  // no instances: it only holds the queue
    connector_t *c = line_connector("down", 2, 1, port);
    c->persistent_instances = 0;
    connector_clearflags(c, 0, CF0_STATIC);
    c->maxfailedconnects = 1;
    c->failover_all = xstrdup("spare");
    connector_addqe(c, line_message(81, "hello"));
    connector_start_threads();
    ASSERT_TRUE(eventually([&] { return find_in(spare->queue, "81") != nullptr; }));
    QE *moved = find_in(spare->queue, "81");
    EXPECT_EQ(moved->tries, 0);
    ASSERT_EQ(pbuf_size(moved->preferredroute), 1);
    EXPECT_EQ(pbuf_getat(moved->preferredroute, 0), c);
    EXPECT_TRUE(ids_of(c->queue).empty());
}

}  // namespace
