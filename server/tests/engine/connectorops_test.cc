// The operation pipeline: transaction numbers, the send window and the
// order of parked operations, writes that fail, MSGDELAY, expiry and the
// adaptive window on a session the test drives itself; then whole sessions
// over 127.0.0.1 with the line protocol: the window against a peer that
// answers out of order, expiry with the session closed or kept, and peers
// that do not read.
#include <gtest/gtest.h>
#include <limits.h>

#include <chrono>
#include <set>
#include <thread>

#include "support/engine_seams.h"
#include "support/file_env.h"
#include "base/periodic.h"
#include "engine/connectorintake.h"
#include "engine/connectorqueue.h"
#include "engine/lineproto.h"

namespace {

using namespace linetest;

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

// A bound outgoing session whose writer is the test's own thread.
struct Bound {
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;
    std::unique_ptr<Peer> peer;
};

class PipelineSteps : public PipelineSessions {
protected:
    void TearDown() override {
        // The sessions close without putting the test's messages back; the
        // operations left go with their children.
        zavtest::engine_seams().connector_ccops_flush = [](connectorchild_t *) {};
        for (connectorthread_t *ct : snapshots_) {
            connector_disconnect(ct->cc);
            connectorthread_free(ct);
        }
        Sessions::TearDown();
        for (QE *qe : messages_) qe_free0(qe);
    }

    Bound bound(const std::string &name, int window) {
        Bound b;
        b.c = line_connector(name, 2, 1, "9");
        b.c->opsmaxoutstanding = b.c->opsmaxpending = window;
        b.cc = threadless_child(b.c);
        zavtest::TcpPair pair;
        EXPECT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
        cc_new_connection(b.cc, pair.release_server());
        b.peer = std::make_unique<Peer>(pair.release_client());
        cc_setstate(b.cc, OQATHREADSTATE_BOUND);
        b.ct = connectorthread_create(b.cc);
        snapshots_.push_back(b.ct);
        ct_update(b.ct);
        b.ct->flags = 2;
        return b;
    }

    // A message the test keeps (freed at the end).
    QE *message(int id, const std::string &text = "x") {
        QE *qe = line_message(id, text);
        messages_.push_back(qe);
        return qe;
    }

    // An operation of a message's PDU as the line driver builds it.
    static oppending_t *pdu_op(connectorchild_t *cc, QE *qe, int seq, int *trn = nullptr) {
        qepdu_t *pdu = qepdu_create();
        pdu->qe = qe;
        pdu->seqno = seq;
        oppending_t *op = oppending_create();
        op->trn = cc_trninc(cc);
        if (trn != nullptr) *trn = op->trn;
        op->flags = OPPENDING_MESSAGE | OPPENDING_RESPONSE | OPPENDING_ACTIVITY;
        op->operation = 1;
        op->qepdu = pdu;
        const std::string line = "MSG " + std::to_string(op->trn) + " " + qe_id_s(qe) + " " +
                                 std::to_string(seq) + "\n";
        vbuf_append(&op->vbuf, line.c_str());
        return op;
    }
    static oppending_t *plain_op(const std::string &line, int flags, int trn = 0) {
        oppending_t *op = oppending_create();
        op->flags = flags;
        op->trn = trn;
        vbuf_append(&op->vbuf, (line + "\n").c_str());
        return op;
    }
    static int outstanding(connectorchild_t *cc) {
        mutex_hold h(cc->opssent_lock);
        return pbuf_size(cc->opssent);
    }
    static int parked(connectorchild_t *cc) {
        mutex_hold h(cc->pending_messages_lock);
        return pbuf_size(cc->pending_messages);
    }

    std::vector<connectorthread_t *> snapshots_;
    std::vector<QE *> messages_;
};

TEST_F(PipelineSteps, TransactionNumbersFollowTheProtocol) {
    struct Case {
        const char *name;
        protocol_t protocol;
        int subprotocol;
        int first;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"cimd2", PROTOCOL_CIMD2, 0, 252, {252, 254, 0, 2}},
        {"smsci", PROTOCOL_CIMD2, 4, 252, {252, 254, 256, 258}},
        {"smpp", PROTOCOL_SMPP, 0, INT_MAX - 1, {INT_MAX - 1, INT_MAX, 1, 2}},
        {"ucp", PROTOCOL_UCP, 0, 98, {98, 99, 100, 101}},
    };
    for (const Case &k : cases) {
        connector_t *c = line_connector(k.name, 2, 1, "9");
        c->protocol = k.protocol;
        c->subprotocol = k.subprotocol;
        connectorchild_t *cc = threadless_child(c);
        cc->trn = k.first;
        std::vector<int> got;
        for (size_t i = 0; i < k.expected.size(); i++) got.push_back(cc_trninc(cc));
        EXPECT_EQ(got, k.expected) << k.name;
    }
    EXPECT_EQ(cc_trninc(nullptr), 0);
}

// With the window full a message operation is parked; once parked ones
// wait, a new one is parked even below the window, and they go out in
// their order.  A logout and a reply are written whatever the window.
TEST_F(PipelineSteps, TheWindowParksMessagesInTheirOrder) {
    Bound b = bound("window", 2);
    QE *qe = message(1);
    int t1 = 0, t2 = 0;
    EXPECT_EQ(ct_add_pending(b.ct, pdu_op(b.cc, qe, 1, &t1)), 0);
    EXPECT_EQ(ct_add_pending(b.ct, pdu_op(b.cc, qe, 2, &t2)), 0);
    EXPECT_EQ(ct_add_pending(b.ct, pdu_op(b.cc, qe, 3)), 0);
    EXPECT_EQ(outstanding(b.cc), 2);
    EXPECT_EQ(parked(b.cc), 1);
    EXPECT_EQ(ct_add_pending(b.ct, plain_op("BYE", OPPENDING_RESPONSE | OPPENDING_LOGOUT, 77)), 0);
    EXPECT_EQ(ct_add_pending(b.ct, plain_op("ACK 9", OPPENDING_ACTIVITY)), 0);
    EXPECT_EQ(outstanding(b.cc), 3) << "the logout waits for its answer outside the window";

    // Two answers: the outstanding count drops below the window, yet the
    // next message waits behind the parked one.
    opsent_free(connector_queue_extractopsent(b.cc, t1, 1));
    opsent_free(connector_queue_extractopsent(b.cc, 77, 1));
    ct_update(b.ct);
    EXPECT_EQ(ct_add_pending(b.ct, pdu_op(b.cc, qe, 4)), 0);
    EXPECT_EQ(parked(b.cc), 2);
    opsent_free(connector_queue_extractopsent(b.cc, t2, 1));
    ct_update(b.ct);
    int brk = 0;
    EXPECT_EQ(connector_send_all_messages(b.ct, &brk), 2);
    EXPECT_EQ(brk, 0);
    EXPECT_EQ(parked(b.cc), 0);

    std::vector<std::string> lines;
    for (int i = 0; i < 6; i++) lines.push_back(b.peer->read());
    const std::string id = qe_id_s(qe);
    EXPECT_EQ(lines[0].substr(lines[0].rfind(' ') + 1), "1");
    EXPECT_EQ(lines[1].substr(lines[1].rfind(' ') + 1), "2");
    EXPECT_EQ(lines[2], "BYE");
    EXPECT_EQ(lines[3], "ACK 9");
    EXPECT_EQ(lines[4].substr(lines[4].rfind(' ') + 1), "3");
    EXPECT_EQ(lines[5].substr(lines[5].rfind(' ') + 1), "4");
    // The writes are this thread's: whatever was written is there to read.
    EXPECT_EQ(b.peer->pending(), 0);
}

// Not connected: the operation is consumed, its PDU stays the caller's.
TEST_F(PipelineSteps, AnUnboundSessionWritesNothing) {
    Bound b = bound("unbound", 1);
    cc_setstate(b.cc, OQATHREADSTATE_IDLE);
    ct_update(b.ct);
    QE *qe = message(2);
    oppending_t *op = pdu_op(b.cc, qe, 1);
    qepdu_t *pdu = op->qepdu;
    EXPECT_EQ(ct_add_pending(b.ct, op), -1);
    EXPECT_EQ(pdu->qe, qe);
    qepdu_free(pdu);
    EXPECT_EQ(outstanding(b.cc), 0);
    EXPECT_EQ(b.peer->pending(), 0);
}

// How a driver's encoded operation goes out (ct_push_encoded) from each
// kind of thread view, and when the answer it carries stops being owed:
// once it is on the wire; from the reader, only once the writer has
// written it.
TEST_F(PipelineSteps, AnEncodedAnswerGoesItsWayAndIsGivenOnceOut) {
    enum View { kStateless, kWriter, kReader };
    struct Case {
        const char *name;
        View view;
        bool queued;  // waits for the writer's next write of replies
    };
    const Case cases[] = {
        {"no pipeline runs for the view", kStateless, false},
        {"the writer", kWriter, false},
        {"the reader", kReader, true},
    };
    Bound b = bound("encoded", 10);
    int64_t id = 4300;
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        QE *qe = message(static_cast<int>(++id));
        qe->id_private = id;
        snprintf(qe->id_s, sizeof qe->id_s, "%lld", static_cast<long long>(id));
        connector_answer_owed(qe);
        connectorthread_t *view = connectorthread_create(b.cc);
        snapshots_.push_back(view);
        ct_update(view);
        view->flags = t.view == kWriter ? 2 : t.view == kReader ? 1 : 0;
        if (t.view == kStateless) view->state = OQATHREADSTATE_NULL;
        const std::string line = "ACK " + std::to_string(id);
        vbuf_t bytes;
        vbuf_init0(&bytes);
        vbuf_append(&bytes, (line + "\n").c_str());
        // A part written without a pipeline is done: freed there.
        qepdu_t *pdu = t.view == kStateless ? qepdu_create() : nullptr;
        EXPECT_EQ(ct_push_encoded(view, OPPENDING_ACTIVITY, 7, 9, pdu, &bytes, id), 0);
        vbuf_freeptr(&bytes);
        if (t.queued) {
            EXPECT_EQ(connector_answer_isowed(id), 1);
            EXPECT_EQ(connector_send_replies(b.ct), 1);
        }
        EXPECT_EQ(connector_answer_isowed(id), 0);
        EXPECT_EQ(b.peer->read(), line);
    }
}

// Operations written at once (no pipeline runs for the views) by two
// threads of one child, as the reader's answers and the instance thread's
// requests are before a session is bound: each operation is larger than
// what the connection takes in one write, yet goes out whole.
using PipelineStepsConcurrency = PipelineSteps;

TEST_F(PipelineStepsConcurrency, DirectWritesOfOneChildTakeTurns) {
    Bound b = bound("turns", 10);
    shrink_send_buffer_of(b.cc->FD, 4096);
    constexpr int kOps = 10;
    constexpr int kLines = 2000;  // some 200 KB an operation
    connectorthread_t *views[2];
    for (connectorthread_t *&view : views) {
        view = connectorthread_create(b.cc);
        snapshots_.push_back(view);
        view->state = OQATHREADSTATE_NULL;
    }
    std::atomic<int> failed_writes{0};
    auto write = [&](int writer) {
        const std::string pad(80, static_cast<char>('a' + writer));
        for (int op = 0; op < kOps; op++) {
            const std::string head = std::to_string(writer) + " " + std::to_string(op) + " ";
            std::string text;
            for (int line = 0; line < kLines; line++) text += head + std::to_string(line) + " " + pad + "\n";
            vbuf_t bytes;
            vbuf_init0(&bytes);
            vbuf_append2(&bytes, text.data(), static_cast<int>(text.size()));
            if (ct_push_encoded(views[writer], OPPENDING_ACTIVITY, 0, 1, nullptr, &bytes, -1) != 0)
                failed_writes++;
            vbuf_freeptr(&bytes);
        }
    };
    std::thread first(write, 0);
    std::thread second(write, 1);
    // Every line follows the one before it in its operation, and an
    // operation starts only after the one before it has ended.
    int next_op[2] = {0, 0};
    int writer = -1, op = -1, expected_line = kLines;
    std::string broken;
    for (int n = 0; n < 2 * kOps * kLines && broken.empty(); n++) {
        const std::string line = b.peer->read(600);
        int w = -1, o = -1, l = -1;
        if (sscanf(line.c_str(), "%d %d %d", &w, &o, &l) != 3 || w < 0 || w > 1) {
            broken = "unexpected line " + line.substr(0, 40);
        } else if (expected_line == kLines) {
            if (l != 0 || o != next_op[w]) broken = "an operation starts with " + line.substr(0, 40);
            writer = w;
            op = o;
            expected_line = 1;
            next_op[w]++;
        } else if (w != writer || o != op || l != expected_line) {
            broken = "operation " + std::to_string(writer) + "/" + std::to_string(op) + " broken at line " +
                     std::to_string(expected_line) + " by " + line.substr(0, 40);
        } else {
            expected_line++;
        }
    }
    // A failed check stops reading: the writers end on the closed connection.
    if (!broken.empty()) b.peer->close();
    first.join();
    second.join();
    EXPECT_EQ(broken, "");
    if (broken.empty()) {
        EXPECT_EQ(failed_writes.load(), 0);
    }
}

// A proxy pass-through operation releases its message only once written:
// after a failed write the PDU and the message are still the caller's,
// intact; after a good one the message goes when its send lock does.
TEST_F(PipelineSteps, PassThroughReleasesTheMessageOnlyAfterAWrite) {
    static std::vector<QE *> cleared;
    cleared.clear();
    zavtest::engine_seams().connector_clearcurrent = [](connectorchild_t *, QE *qe) { cleared.push_back(qe); };
    Bound b = bound("proxy", 1);
    QE *qe = line_message(3, "passed");
    auto op_for = [&] {
        oppending_t *op = pdu_op(b.cc, qe, 1);
        op->flags = OPPENDING_MESSAGE | OPPENDING_ACTIVITY | OPPENDING_PROXY;
        return op;
    };

    fd_abort(b.cc->FD);
    oppending_t *op = op_for();
    qepdu_t *pdu = op->qepdu;
    EXPECT_EQ(ct_add_pending(b.ct, op), -2);
    EXPECT_EQ(pdu->qe, qe);
    EXPECT_EQ(qe->op_after_unlock, QE_OP_NONE);
    EXPECT_TRUE(cleared.empty());
    qepdu_free(pdu);
    EXPECT_EQ(option_text(qe, ZRP_KEY_MESSAGE), "passed");

    zavtest::TcpPair pair;
    ASSERT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
    cc_new_connection(b.cc, pair.release_server());
    Peer peer(pair.release_client());
    qe_lock(qe);
    EXPECT_EQ(ct_add_pending(b.ct, op_for()), 0);
    EXPECT_EQ(qe->op_after_unlock, QE_OP_FREE);
    EXPECT_EQ(cleared, std::vector<QE *>{qe});
    EXPECT_EQ(outstanding(b.cc), 0);
    qe_unlock(qe, b.ct);
    EXPECT_EQ(count_for("freed", "3"), 1u);
    EXPECT_EQ(peer.read().rfind("MSG ", 0), 0u);
}

// Replies a reader holds (its requests' changes not yet written) stay off
// the session until released, a nested release keeps them, and a request
// awaiting a response is not held.  Released, they go out in their order;
// released as failed, each is first turned into a refusal.
TEST_F(PipelineSteps, HeldRepliesWaitForTheirReleaseAndKeepTheirOrder) {
    Bound b = bound("held", 10);
    auto replies = [&] {
        mutex_hold h(b.cc->pending_replies_lock);
        return pbuf_size(b.cc->pending_replies);
    };
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "refused" : "saved");
        cc_hold_replies(b.cc);
        for (int i = 0; i < 3; i++) cc_add_pending(b.cc, plain_op("ACK " + std::to_string(i), OPPENDING_ACTIVITY, i), 0);
        cc_hold_replies(b.cc);
        cc_release_replies(b.cc, nullptr);
        EXPECT_EQ(replies(), 0);
        cc_add_pending(b.cc, plain_op("REQ", OPPENDING_RESPONSE | OPPENDING_ACTIVITY, 9), 0);
        EXPECT_EQ(parked(b.cc), 1);
        void (*refuse)(oppending_t *) = [](oppending_t *op) {
            vbuf_init(&op->vbuf);
            vbuf_append(&op->vbuf, ("NAK " + std::to_string(op->trn) + "\n").c_str());
        };
        cc_release_replies(b.cc, fail ? refuse : nullptr);
        EXPECT_EQ(replies(), 3);
        connector_send_replies(b.ct);
        for (int i = 0; i < 3; i++) EXPECT_EQ(b.peer->read(), (fail ? "NAK " : "ACK ") + std::to_string(i));
        oppending_t *req = nullptr;
        {
            mutex_hold h(b.cc->pending_messages_lock);
            req = static_cast<oppending_t *>(pbuf_getat(b.cc->pending_messages, 0));
            pbuf_clear(b.cc->pending_messages);
        }
        oppending_free(req);
    }
}

// While the session's writer sleeps with nothing to do (it lends its
// turn), the thread that releases a few held replies writes them itself:
// nothing is left for the writer.  Replies queued for the writer before
// them keep theirs going first, and with the writer at work, or more than
// a few of them, they are queued.
TEST_F(PipelineSteps, ReleasedRepliesAreWrittenByTheReleaserWhileTheWriterSleeps) {
    Bound b = bound("lent", 10);
    auto replies = [&] {
        mutex_hold h(b.cc->pending_replies_lock);
        return pbuf_size(b.cc->pending_replies);
    };
    auto release = [&](const std::vector<std::string> &texts) {
        cc_hold_replies(b.cc);
        for (const std::string &t : texts) cc_add_pending(b.cc, plain_op(t, OPPENDING_ACTIVITY, 1), 0);
        cc_release_replies(b.cc, nullptr);
    };
    sleepturn_lend(&b.cc->writeturn);
    release({"ACK 1", "ACK 2"});
    EXPECT_EQ(replies(), 0);
    EXPECT_EQ(b.peer->read(), "ACK 1");
    EXPECT_EQ(b.peer->read(), "ACK 2");

    cc_add_pending(b.cc, plain_op("OLD", OPPENDING_ACTIVITY, 3), 0);
    release({"NEW"});
    EXPECT_EQ(replies(), 2) << "behind a reply queued for the writer";
    EXPECT_EQ(b.peer->pending(), 0);
    sleepturn_reclaim(&b.cc->writeturn);
    connector_send_replies(b.ct);
    EXPECT_EQ(b.peer->read(), "OLD");
    EXPECT_EQ(b.peer->read(), "NEW");

    release({"LATE"});
    EXPECT_EQ(replies(), 1) << "the writer is at work";
    connector_send_replies(b.ct);
    EXPECT_EQ(b.peer->read(), "LATE");

    // A busy session's round (more than a few replies) is left to the
    // writer even while it sleeps.
    sleepturn_lend(&b.cc->writeturn);
    release({"B1", "B2", "B3", "B4", "B5"});
    EXPECT_EQ(replies(), 5);
    EXPECT_EQ(b.peer->pending(), 0);
    sleepturn_reclaim(&b.cc->writeturn);
    connector_send_replies(b.ct);
    for (const char *t : {"B1", "B2", "B3", "B4", "B5"}) EXPECT_EQ(b.peer->read(), t);
}

// Replies that share one write and lose it (the connection is gone) are
// dropped together; those behind a message are left for the next pass.
TEST_F(PipelineSteps, RepliesOfAFailedSharedWriteAreDropped) {
    Bound b = bound("gone", 10);
    fd_abort(b.cc->FD);
    pbuf_t list{};
    ASSERT_EQ(pbuf_init(&list, 4, 0, PBUF_FREE_NONE), 0);
    for (int i = 0; i < 3; i++) pbuf_append(&list, plain_op("ACK " + std::to_string(i), OPPENDING_ACTIVITY, i));
    QE *qe = message(5);
    pbuf_append(&list, pdu_op(b.cc, qe, 1));
    int close_after = 0, activity = 0;
    EXPECT_EQ(connector_send_pendings(b.ct, &list, &close_after, &activity, -1), 1);
    EXPECT_EQ(close_after, 1);
    auto *left = static_cast<oppending_t *>(pbuf_getat(&list, 0));
    ASSERT_NE(left, nullptr);
    EXPECT_NE(left->qepdu, nullptr);
    qepdu_free(left->qepdu);
    left->qepdu = nullptr;
    oppending_free(left);
    pbuf_destroy(&list);
}

// MSGDELAY pauses after a message PDU, not after a reply.
TEST_F(PipelineSteps, MsgdelayFollowsMessagesOnly) {
    Bound b = bound("delayed", 5);
    b.c->msgdelay = 3000;
    QE *qe = message(4);
    auto took = [&](oppending_t *op) {
        const auto start = Clock::now();
        EXPECT_EQ(ct_add_pending(b.ct, op), 0);
        return Clock::now() - start;
    };
    EXPECT_GE(took(pdu_op(b.cc, qe, 1)), 2950ms);
    // Far short of the 3 s pause a message takes.
    EXPECT_LT(took(plain_op("ACK 1", OPPENDING_ACTIVITY)), 2000ms);
    EXPECT_LT(took(plain_op("PING", OPPENDING_RESPONSE | OPPENDING_ACTIVITY, 5)), 2000ms);
}

// Every message of an expired operation loses its other operations (also
// those written later and not yet expired, and the parked ones) and is put
// back once; a logout that expires gives no warning.
TEST_F(PipelineSteps, ExpiryPutsEachMessageBackOnce) {
    static int cleared_trns;
    cleared_trns = 0;
    periodic_init();
    Bound b = bound("expiring", 10);
    b.c->opsentexpires = 1;
    b.c->func_clear_trn = [](connectorchild_t *, int) { cleared_trns++; };
    const std::string warning =
        "disconnecting expiring due to missing response within 1 seconds, is OPSENTEXPIRES set correctly?";
    periodic_entry_t entry;
    const time_t t0 = b.ct->now.tv_sec;

    EXPECT_EQ(ct_add_pending(b.ct, plain_op("BYE", OPPENDING_RESPONSE | OPPENDING_LOGOUT, 50)), 0);
    b.ct->now.tv_sec = t0 + 3;
    EXPECT_EQ(connector_ccops_expired(b.ct), 1);
    EXPECT_EQ(periodic_lookup(warning.c_str(), &entry), -1) << "a logout's expiry is no warning";

    QE *two = line_message(5, "a|b");
    QE *one = line_message(6, "c");
    b.ct->now.tv_sec = t0 + 10;
    ASSERT_EQ(ct_add_pending(b.ct, pdu_op(b.cc, two, 1)), 0);
    ASSERT_EQ(ct_add_pending(b.ct, pdu_op(b.cc, one, 1)), 0);
    b.ct->now.tv_sec = t0 + 12;
    ASSERT_EQ(ct_add_pending(b.ct, pdu_op(b.cc, two, 2)), 0);
    cc_add_pending(b.cc, pdu_op(b.cc, two, 3), CSM_EVENT_WINDOW_IS_FULL);
    EXPECT_EQ(outstanding(b.cc), 3);
    const int before = cleared_trns;

    // The first PDUs are past their time, the second one of "two" is not:
    // it goes with its message all the same, as does the parked third.
    EXPECT_EQ(connector_ccops_expired(b.ct), 2);
    EXPECT_EQ(outstanding(b.cc), 0);
    EXPECT_EQ(parked(b.cc), 0);
    EXPECT_EQ(cleared_trns - before, 3);
    EXPECT_EQ(count_for("retry", "5"), 1u);
    EXPECT_EQ(count_for("retry", "6"), 1u);
    EXPECT_EQ(periodic_lookup(warning.c_str(), &entry), 0);

    // At most one pass per second.
    QE *three = line_message(7, "d");
    b.ct->now.tv_sec = t0 + 5;
    ASSERT_EQ(ct_add_pending(b.ct, pdu_op(b.cc, three, 1)), 0);
    b.ct->now.tv_sec = t0 + 12;
    EXPECT_EQ(connector_ccops_expired(b.ct), 0);
    b.ct->now.tv_sec = t0 + 13;
    EXPECT_EQ(connector_ccops_expired(b.ct), 1);
    EXPECT_EQ(count_for("retry", "7"), 1u);
    EXPECT_EQ(count_for("retry", "5"), 1u);
    periodic_clear();
}

// The adaptive window stays 1 for the first ten seconds of traffic, then
// moves by one step per measuring period, turns back when the rate drops
// and never passes 99.
TEST_F(PipelineSteps, AdaptiveWindowMovesOncePerPeriod) {
    Bound b = bound("adaptive", 1);
    connector_setflags(b.c, 1, CF1_ADAPTIVE_WINDOW);
    ASSERT_NE(cc_windowsize_init(b.cc, 2), nullptr);
    ct_update(b.ct);
    EXPECT_EQ(b.ct->opsmaxoutstanding, 1);
    opsent_t op{};
    op.created = 1;
    const time_t t0 = 1700000000;
    // n responses spread over one period of ten seconds from `start`.
    auto period = [&](time_t start, int n) {
        for (int i = 0; i < n; i++) {
            b.ct->now.tv_sec = start + (i * 10) / n;
            b.ct->now.tv_usec = 0;
            ct_update_windowsize(b.ct, &op);
        }
        b.ct->now.tv_sec = start + 10;
        ct_update_windowsize(b.ct, &op);
        ct_update(b.ct);
        return b.ct->opsmaxoutstanding;
    };
    b.ct->now.tv_sec = t0;
    for (int i = 0; i < 50; i++) ct_update_windowsize(b.ct, &op);
    b.ct->now.tv_sec = t0 + 9;
    ct_update_windowsize(b.ct, &op);
    ct_update(b.ct);
    EXPECT_EQ(b.ct->opsmaxoutstanding, 1) << "before the first period ends";
    b.ct->now.tv_sec = t0 + 10;
    ct_update_windowsize(b.ct, &op);
    ct_update(b.ct);
    EXPECT_EQ(b.ct->opsmaxoutstanding, 2);
    EXPECT_EQ(period(t0 + 20, 200), 3) << "a better rate climbs";
    EXPECT_EQ(period(t0 + 40, 400), 4);
    EXPECT_EQ(period(t0 + 60, 50), 3) << "a worse rate turns back";
    EXPECT_EQ(period(t0 + 80, 50), 2);
    {
        mutex_hold h(b.cc->threadlock);
        b.cc->wsinfo->ws = 99;
        b.cc->wsinfo->delta = 1;
    }
    EXPECT_EQ(period(t0 + 100, 1000), 99);
    EXPECT_EQ(period(t0 + 120, 2000), 99);

    connector_clearflags(b.c, 1, CF1_ADAPTIVE_WINDOW);
    ct_update(b.ct);
    ct_update_windowsize(b.ct, &op);
    ct_update(b.ct);
    EXPECT_EQ(b.cc->wsinfo, nullptr);
    EXPECT_EQ(b.ct->opsmaxoutstanding, 1) << "back to WINDOWSIZE";
}

// ---- whole sessions over 127.0.0.1 ----------------------------------------------------------------

class ConnectorPipelineConcurrency : public PipelineSessions {};

struct Msg {
    int trn = 0;
    std::string id;
    std::string seq;  // "n/count"
};

// The parts of a "MSG <trn> <id> <seq>/<count> <text>" line; trn 0 for
// any other line.
Msg parse(const std::string &line) {
    Msg m;
    if (line.rfind("MSG ", 0) != 0) return m;
    char id[64] = "", seq[32] = "";
    if (sscanf(line.c_str() + 4, "%d %63s %31s", &m.trn, id, seq) < 3) return Msg{};
    m.id = id;
    m.seq = seq;
    return m;
}

bool logged_ok(const Record &r, const std::string &id) {
    return r.what == "log" && r.text == id && (r.flags & 0x1) != 0 && (r.flags >> 8) == CONNECTOR_EVENT_SEND;
}

// A window of N: the peer sees at most N messages before it answers, and
// answers in reverse order; every message ends with its own reference.  A
// window of 32 is waited on for several answers at once when full.
class ConnectorWindowConcurrency : public ConnectorPipelineConcurrency,
                                   public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Window, ConnectorWindowConcurrency, ::testing::Values(1, 10, 32));

TEST_P(ConnectorWindowConcurrency, TheWindowBoundsOutstandingMessages) {
    const int window = GetParam();
    Centre centre;
    connector_t *c = outgoing("window", window, centre);
    const int total = 3 * window + 1;
    for (int i = 0; i < total; i++) queue_push(line_message(1000 + i, "text"));
    connector_start_threads();
    auto peer = centre.accept_login("OK");
    ASSERT_NE(peer, nullptr);
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_NE(cc, nullptr);
    int seen = 0;
    while (seen < total) {
        std::vector<Msg> batch;
        const int expect = std::min(window, total - seen);
        while (static_cast<int>(batch.size()) < expect) {
            Msg m = parse(peer->read());
            ASSERT_NE(m.trn, 0) << "after " << seen + batch.size() << " messages";
            batch.push_back(m);
        }
        // The session sleeps with its window full, nothing more written.
        ASSERT_TRUE(eventually([&] { return __atomic_load_n(&cc->wakesleepers, __ATOMIC_SEQ_CST) > 0; }));
        EXPECT_EQ(peer->pending(), 0) << "more than " << window << " outstanding";
        seen += expect;
        const int wakeups = __atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST);
        for (auto it = batch.rbegin(); it != batch.rend(); ++it)
            ASSERT_TRUE(peer->send("RESP " + std::to_string(it->trn) + " 0 ref-" + it->id));
        // The answers that free the window wake the session (one that
        // slept on until its wait ran out would take a second a round).
        if (seen < total) {
            EXPECT_TRUE(eventually([&] { return __atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST) != wakeups; }))
                << "the answers did not wake the session";
        }
    }
    ASSERT_TRUE(eventually([&] {
        return static_cast<int>(journal().count([](const Record &r) { return r.what == "freed"; })) == total;
    }));
    for (int i = 0; i < total; i++) {
        const std::string id = std::to_string(1000 + i);
        const auto logs = journal().take([&](const Record &r) { return logged_ok(r, id); });
        ASSERT_EQ(logs.size(), 1u) << id;
        EXPECT_NE(logs[0].extra.find("smscid=ref-" + id + " "), std::string::npos) << logs[0].extra;
        EXPECT_EQ(count_for("freed", id), 1u);
    }
    EXPECT_EQ(journal().count([](const Record &r) { return r.what == "retry" || r.what == "requeue"; }), 0u);
}

// A session that waits with room in its window is not woken by answers;
// once a message waits for the window, each answer must wake it.  Here
// every message comes while the one before is still unanswered (window 1):
// a session that slept through the answer would take a second a message.
TEST_F(ConnectorPipelineConcurrency, AMessageWaitingForTheWindowGoesOutAtTheAnswer) {
    Centre centre;
    connector_t *c = outgoing("trickle", 1, centre);
    connector_start_threads();
    queue_push(line_message(2000, "text"));
    auto peer = centre.accept_login("OK");
    ASSERT_NE(peer, nullptr);
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_NE(cc, nullptr);
    constexpr int kMessages = 6;
    for (int i = 0; i < kMessages; i++) {
        Msg m = parse(peer->read());
        ASSERT_EQ(m.id, std::to_string(2000 + i));
        if (i + 1 < kMessages) {
            // The next message waits for the window, the session sleeps.
            queue_push(line_message(2001 + i, "text"));
            ASSERT_TRUE(eventually([&] { return __atomic_load_n(&cc->wakesleepers, __ATOMIC_SEQ_CST) > 0; }));
        }
        const int wakeups = __atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST);
        ASSERT_TRUE(peer->send("RESP " + std::to_string(m.trn) + " 0 ref-" + m.id));
        if (i + 1 < kMessages) {
            EXPECT_TRUE(eventually([&] { return __atomic_load_n(&cc->wakeups, __ATOMIC_SEQ_CST) != wakeups; }))
                << "the answer did not wake the session";
        }
    }
    ASSERT_TRUE(eventually([&] {
        return static_cast<int>(journal().count([](const Record &r) { return r.what == "freed"; })) == kMessages;
    }));
}

// An operation without response expires after OPSENTEXPIRES; its message
// is put back once per expiry and sent again.  The session is closed at
// the first expiry, kept with NO_DISCONNECT_ON_EXPIRE, or closed at the
// second with OPS_MAXEXPIRED 2.
struct ExpiryCase {
    const char *name;
    int maxexpired;
    bool keep_open;
    int silences;       // attempts the peer leaves unanswered
    int expect_closes;  // sessions closed by expiry
};

class ConnectorExpiryConcurrency : public ConnectorPipelineConcurrency,
                                   public ::testing::WithParamInterface<ExpiryCase> {};

INSTANTIATE_TEST_SUITE_P(Expiry, ConnectorExpiryConcurrency,
                         ::testing::Values(ExpiryCase{"Closes", 0, false, 1, 1},
                                           ExpiryCase{"NoDisconnect", 0, true, 1, 0},
                                           ExpiryCase{"ClosesAtTheSecond", 2, false, 2, 1}),
                         [](const ::testing::TestParamInfo<ExpiryCase> &i) { return std::string(i.param.name); });

TEST_P(ConnectorExpiryConcurrency, AnExpiredMessageIsSentAgain) {
    const ExpiryCase &k = GetParam();
    Centre centre;
    connector_t *c = outgoing("late", 1, centre);
    c->opsentexpires = 1;
    c->opsmaxexpired = k.maxexpired;
    if (k.keep_open) connector_setflags(c, 2, CF2_NO_DISCONNECT_ON_EXPIRE);
    queue_push(line_message(55, "late"));
    connector_start_threads();
    // The first read of a connection proves it works: without one an
    // expiry counts as a failed connection.
    auto login = [&] {
        auto p = centre.accept_login("OK");
        if (p != nullptr) p->send("HELLO");
        return p;
    };
    auto peer = login();
    ASSERT_NE(peer, nullptr);
    int closes = 0;
    for (int attempt = 0; attempt <= k.silences; attempt++) {
        Msg m = parse(peer->read(80));
        if (m.trn == 0 && attempt > 0) {
            // The session was closed: the instance connects again.
            closes++;
            peer = login();
            ASSERT_NE(peer, nullptr);
            m = parse(peer->read(80));
        }
        ASSERT_EQ(m.id, "55") << "attempt " << attempt;
        if (attempt == k.silences) {
            ASSERT_TRUE(peer->send("RESP " + std::to_string(m.trn) + " 0 done"));
        }
    }
    ASSERT_TRUE(eventually([&] { return count_for("freed", "55") == 1; }));
    EXPECT_EQ(closes, k.expect_closes);
    EXPECT_EQ(count_for("retry", "55"), static_cast<size_t>(k.silences));
    EXPECT_EQ(count_for("requeue", "55") + count_for("flushed", "55"), 0u);
    EXPECT_EQ(journal().count([](const Record &r) { return logged_ok(r, "55"); }), 1u);
    if (k.expect_closes == 0) {
        // The session stays: a message queued now comes over it.
        queue_push(line_message(56, "after"));
        EXPECT_EQ(parse(peer->read(80)).id, "56") << "the session stays";
    }
}

// Two operations of one message written in different passes expire in
// different passes: the third PDU waits for the window until the first is
// answered, then the peer falls silent.  The message is put back once and
// sent again once.
TEST_F(ConnectorPipelineConcurrency, PdusExpiringInDifferentPassesPutTheMessageBackOnce) {
    Centre centre;
    connector_t *c = outgoing("split", 2, centre);
    c->opsentexpires = 3;
    connector_setflags(c, 2, CF2_NO_DISCONNECT_ON_EXPIRE);
    queue_push(line_message(77, "one|two|three"));
    connector_start_threads();
    auto peer = centre.accept_login("OK");
    ASSERT_NE(peer, nullptr);
    const Msg first = parse(peer->read(80));
    ASSERT_EQ(parse(peer->read(80)).seq, "2/3");
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(peer->send("RESP " + std::to_string(first.trn) + " 0 r1"));
    ASSERT_EQ(parse(peer->read(80)).seq, "3/3");
    // Silence: the second and third PDUs expire.
    std::vector<Msg> again;
    for (int i = 0; i < 2; i++) again.push_back(parse(peer->read(100)));
    ASSERT_EQ(again[0].id, "77");
    ASSERT_EQ(again[0].seq, "1/3");
    for (const Msg &m : again) ASSERT_TRUE(peer->send("RESP " + std::to_string(m.trn) + " 0 r"));
    const Msg last = parse(peer->read(80));
    ASSERT_EQ(last.seq, "3/3");
    ASSERT_TRUE(peer->send("RESP " + std::to_string(last.trn) + " 0 r"));
    ASSERT_TRUE(eventually([] { return count_for("freed", "77") == 1; }));
    EXPECT_EQ(count_for("retry", "77"), 1u);
    // Not sent a third time: a message queued now is the next PDU.
    queue_push(line_message(78, "after"));
    EXPECT_EQ(parse(peer->read(80)).id, "78") << "sent a third time";
    EXPECT_EQ(count_for("retry", "77"), 1u);
}

// A peer that sends 30,000 requests before it reads anything, over small
// send buffers: our writes block, yet the reader goes on taking requests
// and queueing replies, and every reply arrives in order.
TEST_F(ConnectorPipelineConcurrency, RepliesReachAPeerThatReadsOnlyAfterSending) {
    Centre centre;
    connector_t *c = outgoing("chatty", 1, centre);
    connector_start_threads();
    auto peer = centre.accept_login("OK");
    ASSERT_NE(peer, nullptr);
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_TRUE(eventually([&] { return cc_getstate(cc) == OQATHREADSTATE_BOUND; }));
    peer->shrink_send_buffer(4096);
    shrink_send_buffer_of(cc->FD, 4096);
    // Well beyond what the receive windows take, in both directions.
    constexpr int kRequests = 30000;
    std::atomic<int> answered{0};
    std::atomic<bool> in_order{true};
    std::thread client([&] {
        for (int i = 0; i < kRequests; i++)
            if (!peer->send("REQ " + std::to_string(i))) return;
        for (int i = 0; i < kRequests; i++) {
            const std::string line = peer->read(100);
            if (line != "ACK " + std::to_string(i)) {
                in_order = false;
                return;
            }
            answered++;
        }
    });
    const bool done = eventually([&] { return answered.load() == kRequests || !in_order; }, 60000ms);
    client.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(in_order.load());
    EXPECT_EQ(answered.load(), kRequests);
}

// The writer blocks in the write of a long second PDU, holding the
// message's send lock, because the peer does not read.  The reader still
// reads: the answer to the first PDU waits for the lock without holding
// the reader up, and a request behind it is read and answered later.
TEST_F(ConnectorPipelineConcurrency, AWriteBlockedUnderTheSendLockDoesNotStopTheReader) {
    Centre centre;
    connector_t *c = outgoing("blocked", 5, centre);
    connector_start_threads();
    auto peer = centre.accept_login("OK");
    ASSERT_NE(peer, nullptr);
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_TRUE(eventually([&] { return cc_getstate(cc) == OQATHREADSTATE_BOUND; }));
    shrink_send_buffer_of(cc->FD, 4096);
    queue_push(line_message(88, "head|" + std::string(400000, 'x') + "|tail"));
    connector_wakeup(c, CSM_EVENT_ENTRY_IN_QUEUE);
    const Msg first = parse(peer->read(50));
    ASSERT_EQ(first.seq, "1/3");
    ASSERT_TRUE(peer->send("RESP " + std::to_string(first.trn) + " 0 ref88"));
    ASSERT_TRUE(peer->send("REQ 1"));
    EXPECT_TRUE(eventually([] { return count_reads("blocked", "REQ 1") == 1; }))
        << "the reader stopped behind the blocked write";
    EXPECT_EQ(journal().count([](const Record &r) { return r.what == "logpdu"; }), 0u)
        << "the answer was counted while the message was still being handed in";

    std::vector<Msg> rest;
    bool acked = false;
    while (rest.size() < 2 || !acked) {
        const std::string line = peer->read_until(
            [](const std::string &l) { return l.rfind("MSG ", 0) == 0 || l.rfind("ACK ", 0) == 0; }, 100);
        if (line == "ACK 1") {
            acked = true;
            continue;
        }
        const Msg m = parse(line);
        ASSERT_NE(m.trn, 0) << line.substr(0, 40);
        rest.push_back(m);
    }
    for (const Msg &m : rest) ASSERT_TRUE(peer->send("RESP " + std::to_string(m.trn) + " 0 r"));
    ASSERT_TRUE(eventually([] { return count_for("freed", "88") == 1; }));
    const auto logs = journal().take([](const Record &r) { return logged_ok(r, "88"); });
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].extra.find("smscid=ref88 "), std::string::npos) << logs[0].extra;
    EXPECT_EQ(journal().count([](const Record &r) { return r.what == "logpdu" && (r.flags & 1) != 0; }), 3u);
}

// A refused log-in: its answer, queued behind the replies still owed, is
// written before the session ends, and the instance then serves the next
// client.  Once with the session loop (the reader queues, the writer
// writes) and once with the state machine.
// An outgoing session that connects only when there is work waits, while
// idle, as one of the queue's waiting sessions: the first message queued
// wakes it and it connects and sends at once instead of at the end of its
// wait.
TEST_F(ConnectorPipelineConcurrency, IdleOutgoingSessionConnectsWhenTheFirstMessageIsQueued) {
    zavtest::engine_seams().ct_getqeorwait = nullptr;  // the queues' own
    Centre centre;
    connector_t *c = outgoing("ondemand", 10, centre);
    c->persistent_instances = 0;
    connector_clearflags(c, 0, CF0_STATIC);
    connector_start_threads();
    ASSERT_TRUE(eventually([&] { return connector_waiting(c) == 1; }))
        << "the idle session does not wait as one of the queue's";
    ASSERT_EQ(connector_add_to_user(c, line_message(7, "first"), 0, 1), 0);
    auto peer = centre.accept_login("OK");
    ASSERT_NE(peer, nullptr);
    const std::string line = peer->read();
    EXPECT_EQ(line.rfind("MSG ", 0), 0u) << line;
    EXPECT_NE(line.find(" 7 1/1 first"), std::string::npos) << line;
    ASSERT_TRUE(peer->send("RESP " + line.substr(4, line.find(' ', 4) - 4) + " 0 ref7"));
    EXPECT_TRUE(eventually([] { return count_for("freed", "7") == 1; }));
}

class ConnectorRefusalConcurrency : public PipelineSessions, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        csm_ = GetParam();
        PipelineSessions::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, ConnectorRefusalConcurrency, ::testing::Bool(), mode_name);

TEST_P(ConnectorRefusalConcurrency, TheRefusalIsWrittenBeforeTheClose) {
    const std::string port = zavtest::closed_port("127.0.0.1");
    connector_t *c = line_connector("refusing", 1, 1, port);
    connector_start_threads();
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        std::unique_ptr<Peer> client;
        ASSERT_TRUE(eventually([&] { return (client = dial(port)) != nullptr; }));
        // Sent back to back: the refusal comes while the replies before it
        // may still be queued.
        ASSERT_TRUE(client->send("REQ 1"));
        ASSERT_TRUE(client->send("REQ 2"));
        ASSERT_TRUE(client->send("REFUSE 3"));
        EXPECT_EQ(client->read(), "ACK 1");
        EXPECT_EQ(client->read(), "ACK 2");
        EXPECT_EQ(client->read(), "NO 3");
        EXPECT_EQ(client->read(), "<closed>");
    }
    EXPECT_TRUE(eventually([&] { return cc_getstate(connector_getchild(c, 0)) != OQATHREADSTATE_CONNECTED; }));
}

}  // namespace
