// Receipts: matching a receipt to its pending report (leading zeros,
// address endings under DLRMINMATCHLENGTH, DLRIGNOREKEYWORD), the report
// message routed back to the originating connector, the failover
// connector for unmatched receipts, DLR_IDSTRIP and DLR_ERR_HEX.  Real
// pending-report store on LevelDB in a temporary directory.
#include "engine/dlrreceipt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/orphans.h"
#include "base/list.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/xstr.h"
#include "base/xtime.h"
#include "engine/connectorops.h"
#include "engine/connectorqueue.h"
#include "engine/connectorroute.h"
#include "store/dlr_db.h"
#include "store/dlr_match.h"
#include "store/ldb.h"
#include "store/seqno.h"
#include "support/engine_env.h"
#include "support/fakeclock.h"
#include "support/hook_standins.h"
#include "support/logdir.h"
#include "support/tmpdir.h"

namespace {

const auto *const kEnv = zavtest::add_engine_environment();

// The answers written for held receipts: the receipt's sequence number and
// the matcher's result.
std::mutex g_answers_lock;
std::vector<std::pair<int, int>> g_answers;

void record_answer(dlrinfo_t *info, int result) {
    std::lock_guard<std::mutex> g(g_answers_lock);
    g_answers.emplace_back(info->answer_trn, result);
}

std::vector<std::pair<int, int>> answers() {
    std::lock_guard<std::mutex> g(g_answers_lock);
    std::vector<std::pair<int, int>> out;
    out.swap(g_answers);
    return out;
}

class Receipts : public ::testing::Test {
protected:
    void SetUp() override {
        if (refno_lock == nullptr) connector_init();
        persistfiles = 0;
        persistdlrs = 0;
        ldb_set_spooldir(spool_.path().c_str());
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_LEVELDB), 0);
        dlr_db_setbackend(BACKEND_LEVELDB);
        dlrreceipt_install();
        zavtest::engine_charge_nothing();
        ASSERT_EQ(dlr_init(), 0);
        in_ = conn("in", 1);
        out_ = conn("out", 2);
    }
    void TearDown() override {
        dlr_shutdown();
        dlr_set_engine(nullptr);
        zavtest::fill_empty_hook_slots();
        dlr_db_setbackend(BACKEND_TC);
        qe_seqno_shutdown();
        ldb_set_spooldir(nullptr);
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        persistfiles = 1;
        persistdlrs = 1;
    }
    connector_t *conn(const char *name, int type, int sessions = 1) {
        connector_t *c = connector_create(name);
        c->type = type;
        c->force_dcs = -1;
        connector_add(c);
        EXPECT_EQ(connector_children_init(c, sessions), 0);
        for (int i = 0; i < sessions; i++) EXPECT_NE(connector_createchild(c), nullptr);
        return c;
    }
    connectorchild_t *child(connector_t *c, int instance = 0) { return connector_getchild(c, instance); }
    // A message received on "in" that asked for a report, sent on "out"
    // and acknowledged with the centre's reference.
    void pending(const std::string &id, const std::string &dest, const std::string &reference,
                 dlrvalue_t value = DLRVALUE_FINAL) {
        QE *qe = qe_create_at(1000);
        qe_option_add(qe, ZRP_KEY_ID, id.c_str());
        qe_option_add(qe, ZRP_KEY_DESTADDR, dest.c_str());
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
        dlr_add(child(in_), qe, value);
        dlr_update(child(out_), qe, reference.c_str());
        qe_free0(qe);
    }
    // The id of the record a receipt finds (released again), or "".
    std::string find(const std::string &reference, const std::string &dest) {
        dlrinfo_t *info = dlrinfo_create();
        vbuf_append(&info->destaddr, dest.c_str());
        dlr_t *d = dlr_extract(child(out_), reference.c_str(), info);
        std::string id = d != nullptr && d->id != nullptr ? d->id : "";
        if (d != nullptr) dlr_keepifneeded(d, ZRP_STATUS_INPROCESS);  // listed again
        dlrinfo_free(info);
        return id;
    }
    int receipt(const std::string &reference, int status, const std::string &dest = "46701234567",
                const char *err = nullptr) {
        dlrinfo_t *info = dlrinfo_create();
        info->status = static_cast<zrp_status_t>(status);
        vbuf_append(&info->keyword, reference.c_str());
        if (err != nullptr) vbuf_append(&info->err, err);
        return dlr_extract_and_send(child(out_), "4670", dest.c_str(), info, nullptr);
    }
    // A receipt as a driver that can answer later hands it in, on
    // session `instance` of "out"; trn names it in the answers.
    int answerable(const std::string &reference, int trn, int instance = 0) {
        dlrinfo_t *info = dlrinfo_create();
        info->status = ZRP_STATUS_DELIVERED;
        vbuf_append(&info->keyword, reference.c_str());
        info->cc = child(out_, instance);
        info->answer = record_answer;
        info->answer_trn = trn;
        return dlr_extract_and_send(child(out_, instance), "4670", "46701234567", info, nullptr);
    }
    // The same receipt handed to the receipt workers.
    int answerable_later(const std::string &reference, int trn, int instance = 0) {
        dlrinfo_t *info = dlrinfo_create();
        info->status = ZRP_STATUS_DELIVERED;
        vbuf_append(&info->keyword, reference.c_str());
        info->cc = child(out_, instance);
        info->answer = record_answer;
        info->answer_trn = trn;
        return dlr_extract_and_send_later(child(out_, instance), "4670", "46701234567", info);
    }
    // A message that asked for a report and went out, its answer not yet
    // applied.
    QE *sent(const std::string &id) {
        QE *qe = qe_create_at(1000);
        qe_option_add(qe, ZRP_KEY_ID, id.c_str());
        qe_option_add(qe, ZRP_KEY_DESTADDR, "46701234567");
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
        dlr_add(child(in_), qe, DLRVALUE_FINAL);
        return qe;
    }
    // An operation written on session `instance` of "out", awaiting its
    // answer.
    void write_op(int trn, int instance) {
        opsent_t *op = opsent_create();
        op->trn = trn;
        cc_opssent_append(child(out_, instance), op);
    }
    // The answer to operation trn is read and applied: with a message it
    // gives the message's record the centre's reference, as the response
    // matching does.
    void apply_answer(int trn, int instance, QE *qe = nullptr, const char *reference = nullptr) {
        connectorchild_t *cc = child(out_, instance);
        opresponse_t r{};
        ASSERT_EQ(cc_response_take(cc, trn, &r), 1);
        if (qe != nullptr) dlr_update(cc, qe, reference);
        cc_answer_settled(cc, r.op->seq);
        opsent_free(r.op);
        dlr_retry_unmatched(cc);
    }
    // The messages queued on c, taken.
    std::vector<QE *> queued(connector_t *c) {
        std::vector<QE *> out;
        connector_foreach_queue(
            c,
            [](list_t *l, void *arg) {
                for (QE *qe; (qe = static_cast<QE *>(list_extractfirst(l))) != nullptr;)
                    static_cast<std::vector<QE *> *>(arg)->push_back(qe);
            },
            &out);
        return out;
    }
    zavtest::TmpDir spool_;
    connector_t *in_ = nullptr;
    connector_t *out_ = nullptr;
};

// A message joined from concatenated parts: its report record lists the
// parts' ids, in order, once the centre's reference is known.
TEST_F(Receipts, TheRecordOfAJoinedMessageListsItsPartsIds) {
    QE *qe = qe_create_at(1000);
    qe_option_add(qe, ZRP_KEY_ID, "700");
    qe_option_add(qe, ZRP_KEY_DESTADDR, "4917");
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
    qe->parts = pbuf_create(2, 0, [](void *p) { qe_free0(static_cast<QE *>(p)); });
    for (const char *id : {"701", "702"}) {
        QE *part = qe_create_at(1000);
        qe_option_add(part, ZRP_KEY_ID, id);
        pbuf_append(qe->parts, part);
    }
    dlr_add(child(in_), qe, DLRVALUE_FINAL);
    dlr_update(child(out_), qe, "ref-700");
    dlr_t *dlr = dlr_extractbyqe(qe);
    ASSERT_NE(dlr, nullptr);
    std::vector<std::string> ids;
    for (int i = 0; i < pbuf_size(dlr->parts); i++) ids.emplace_back(static_cast<const char *>(pbuf_getat(dlr->parts, i)));
    EXPECT_EQ(ids, (std::vector<std::string>{"701", "702"}));
    dlr_release(dlr);
    qe_free0(qe);
}

TEST_F(Receipts, LeadingZerosOfTheReferenceAreIgnored) {
    pending("1001", "46701234567", "0012");
    EXPECT_EQ(find("12", ""), "1001");
    EXPECT_EQ(find("012", ""), "1001");
    EXPECT_EQ(find("0012", ""), "1001");
    EXPECT_EQ(find("000", ""), "");
    EXPECT_EQ(find("13", ""), "");
    in_->flags |= CF0_DLRIGNOREKEYWORD;  // zeros only find nothing here either
    out_->flags |= CF0_DLRIGNOREKEYWORD;
    EXPECT_EQ(find("000", "46701234567"), "");
}

TEST_F(Receipts, TwoRecordsUnderOneReferenceAreToldApartByTheirDestinationEnding) {
    // The receipt's destination shares its last 11 characters with the
    // first record's and its last 4 with the second's.
    const std::string receipt_dest = "0046701234567";
    struct Case {
        const char *name;
        int minmatch;
        std::vector<std::pair<std::string, std::string>> records;  // id, destination
        std::string want;
    } cases[] = {
        {"first listed first", 4, {{"1", "46701234567"}, {"2", "99994567"}}, "1"},
        {"first listed second", 4, {{"2", "99994567"}, {"1", "46701234567"}}, "1"},
        {"second alone", 4, {{"2", "99994567"}}, "2"},
        {"second alone, 5 needed", 5, {{"2", "99994567"}}, ""},
        {"no minimum: first idle", 0, {{"2", "99994567"}, {"1", "46701234567"}}, "2"},
        {"exact destination wins", 4, {{"2", "99994567"}, {"3", "0046701234567"}}, "3"},
    };
    int n = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        out_->dlrminmatchlength = k.minmatch;
        const std::string ref = "77" + std::to_string(n++);
        std::vector<std::string> ids;
        for (const auto &r : k.records) {
            ids.push_back(ref + "0" + r.first);
            pending(ids.back(), r.second, ref);
        }
        const std::string got = find(ref, receipt_dest);
        EXPECT_EQ(got, k.want.empty() ? "" : ref + "0" + k.want);
    }
}

TEST_F(Receipts, AReceiptBecomesAReportQueuedForTheOriginator) {
    pending("2001", "46701234567", "0099");
    EXPECT_EQ(receipt("99", ZRP_STATUS_DELIVERED), 1);
    std::vector<QE *> got = queued(in_);
    ASSERT_EQ(got.size(), 1u);
    QE *report = got[0];
    EXPECT_EQ(qe_option_getint(report, ZRP_KEY_MSGTYPE, 0), ZRP_MSGTYPE_DLR);
    EXPECT_EQ(qe_option_getint(report, ZRP_KEY_STATUS, 0), ZRP_STATUS_DELIVERED);
    EXPECT_STREQ(qe_option_get(report, ZRP_KEY_ORIGID), "2001");
    EXPECT_STREQ(qe_option_get(report, ZRP_KEY_DESTADDR), "46701234567");
    EXPECT_STREQ(qe_option_get(report, ZRP_KEY_ROUTEDLR), "in");
    qe_free0(report);
    // A final status ends the record: a second receipt finds nothing.
    EXPECT_EQ(receipt("99", ZRP_STATUS_DELIVERED), 0);
    EXPECT_TRUE(queued(in_).empty());
}

TEST_F(Receipts, TheRequestedValueDecidesWhetherTheReportGoesOut) {
    pending("3001", "46701234567", "31", DLRVALUE_FAILED_ONLY);
    EXPECT_EQ(receipt("31", ZRP_STATUS_DELIVERED), 1);
    EXPECT_TRUE(queued(in_).empty());
    EXPECT_EQ(find("31", ""), "");  // still removed
}

TEST_F(Receipts, AnUnmatchedReceiptGoesToTheFailoverConnector) {
    connector_t *spare = conn("spare", 2);
    out_->dlr_failover = xstrdup("spare");
    EXPECT_EQ(receipt("4242", ZRP_STATUS_DELIVERED), 1);
    std::vector<QE *> got = queued(spare);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(qe_option_getint(got[0], ZRP_KEY_MSGTYPE, 0), ZRP_MSGTYPE_TUNNEL_DLR);
    EXPECT_STREQ(qe_option_get(got[0], ZRP_KEY_MESSAGEIDIN), "4242");
    EXPECT_EQ(qe_option_getint(got[0], ZRP_KEY_STATUS, 0), ZRP_STATUS_DELIVERED);
    qe_free0(got[0]);
    // A failover name that names nothing drops the receipt.
    out_->dlr_failover[0] = 'x';
    EXPECT_EQ(receipt("4243", ZRP_STATUS_DELIVERED), 0);
}

// A centre that answers and reports at once: the receipt can be read (on
// any session of the connector) before the answer that gives the record
// its reference is applied.  It is held, unanswered, until every answer to
// an operation written before it has been applied, then matched again and
// answered; unmatched only after that.
class ReceiptsHeld : public Receipts {
protected:
    void SetUp() override {
        Receipts::SetUp();
        out2_ = conn("out2", 2, 2);
        out_ = out2_;
        answers();
    }
    void TearDown() override {
        zavtest::fakeclock_set(0);
        Receipts::TearDown();
    }
    connector_t *out2_ = nullptr;
};

TEST_F(ReceiptsHeld, MatchedOnceTheAnswersInFlightAreApplied) {
    // Written on session 1, its receipt read on session 0.
    QE *qe = sent("6001");
    write_op(11, 1);
    EXPECT_EQ(answerable("61", 101, 0), 2);
    EXPECT_TRUE(queued(in_).empty());
    EXPECT_TRUE(answers().empty());
    // An operation written after the receipt was read does not hold it.
    write_op(12, 0);
    apply_answer(11, 1, qe, "61");
    std::vector<QE *> got = queued(in_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(qe_option_get(got[0], ZRP_KEY_ORIGID), "6001");
    EXPECT_EQ(qe_option_getint(got[0], ZRP_KEY_STATUS, 0), ZRP_STATUS_DELIVERED);
    qe_free0(got[0]);
    EXPECT_EQ(answers(), (std::vector<std::pair<int, int>>{{101, 1}}));
    EXPECT_EQ(out_->dlr_held, 0);
    apply_answer(12, 0);
    qe_free0(qe);
}

TEST_F(ReceiptsHeld, UnmatchedOnlyWhenNothingWrittenBeforeItIsInFlight) {
    // Nothing in flight: unmatched at once, answered by the driver itself.
    QE *qe = sent("6002");
    EXPECT_EQ(answerable("62", 102), 0);
    dlr_update(child(out_), qe, "62");
    dlr_retry_unmatched(child(out_));
    EXPECT_TRUE(queued(in_).empty());
    EXPECT_TRUE(answers().empty());
    qe_free0(qe);

    // Held for an answer that links another message: unmatched after it,
    // and answered then.
    write_op(21, 1);
    EXPECT_EQ(answerable("63", 103), 2);
    apply_answer(21, 1);
    EXPECT_TRUE(queued(in_).empty());
    EXPECT_EQ(answers(), (std::vector<std::pair<int, int>>{{103, 0}}));

    // Receipts behind a held one wait for it; an expiring operation's
    // answer never comes, and after 10 s they are matched regardless.
    write_op(22, 0);
    EXPECT_EQ(answerable("64", 104), 2);
    EXPECT_EQ(answerable("65", 105, 1), 2);
    zavtest::fakeclock_set(xgetsecs2("test") + 9);
    dlr_retry_unmatched(child(out_));
    EXPECT_TRUE(answers().empty());
    zavtest::fakeclock_advance(1);
    dlr_retry_unmatched(child(out_));
    EXPECT_EQ(answers(), (std::vector<std::pair<int, int>>{{104, 0}, {105, 0}}));
    apply_answer(22, 0);
}

TEST_F(ReceiptsHeld, DroppedUnansweredWhenItsSessionEnds) {
    QE *qe = sent("6006");
    write_op(31, 1);
    EXPECT_EQ(answerable("66", 106, 0), 2);
    EXPECT_EQ(answerable("67", 107, 1), 2);
    dlr_clear_unmatched(child(out_, 0));
    EXPECT_EQ(answers(), (std::vector<std::pair<int, int>>{{106, -2}}));
    EXPECT_EQ(out_->dlr_held, 1);
    // The centre sends it again on its next session; the one of the
    // session still up is matched once the answer is applied.
    apply_answer(31, 1, qe, "66");
    EXPECT_TRUE(queued(in_).empty());
    EXPECT_EQ(answers(), (std::vector<std::pair<int, int>>{{107, 0}}));
    EXPECT_EQ(answerable("66", 108, 0), 1);
    std::vector<QE *> got = queued(in_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(qe_option_get(got[0], ZRP_KEY_ORIGID), "6006");
    qe_free0(got[0]);
    qe_free0(qe);
}

// A session's receipts go to a worker: the reader is back at once, and
// each receipt is answered once its report is stored, in the order they
// came; one whose answer is still in flight is answered once it is applied.
TEST_F(ReceiptsHeld, ReceiptsHandedToTheWorkersAreAnsweredInTheirOrderOnceStored) {
    std::vector<QE *> msgs;
    for (int i = 1; i <= 3; i++) {
        msgs.push_back(sent("620" + std::to_string(i)));
        dlr_update(child(out_), msgs.back(), ("62" + std::to_string(i)).c_str());
    }
    QE *late = sent("6204");
    write_op(41, 1);
    for (int i = 1; i <= 4; i++) EXPECT_EQ(answerable_later("62" + std::to_string(i), 200 + i), 2);
    dlrreceipt_wait_idle();
    EXPECT_EQ(answers(), (std::vector<std::pair<int, int>>{{201, 1}, {202, 1}, {203, 1}}));
    apply_answer(41, 1, late, "624");
    EXPECT_EQ(answers(), (std::vector<std::pair<int, int>>{{204, 1}}));
    std::vector<QE *> got = queued(in_);
    EXPECT_EQ(got.size(), 4u);
    for (QE *qe : got) qe_free0(qe);
    for (QE *qe : msgs) qe_free0(qe);
    qe_free0(late);
}

// Receipts waiting for a worker count in the gateway's total queue size,
// so that intake slows down when receipts come back faster than the
// workers match them; taken up, they no longer count.
std::atomic<int> g_answer_gate{0};  // 1: a worker waits in its answer; 2: let it go

void gated_answer(dlrinfo_t *info, int result) {
    g_answer_gate = 1;
    while (g_answer_gate.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    record_answer(info, result);
}

TEST_F(ReceiptsHeld, ReceiptsWaitingForAWorkerCountInTheTotalQueueSize) {
    ASSERT_EQ(dlrreceipt_waiting(), 0);
    const int before = connectors_totalqueuesize(time(nullptr));
    // The first receipt holds its worker in its answer.
    g_answer_gate = 0;
    dlrinfo_t *info = dlrinfo_create();
    info->status = ZRP_STATUS_DELIVERED;
    vbuf_append(&info->keyword, "650");
    info->cc = child(out_, 0);
    info->answer = gated_answer;
    info->answer_trn = 500;
    ASSERT_EQ(dlr_extract_and_send_later(child(out_, 0), "4670", "46701234567", info), 2);
    for (int i = 0; i < 5000 && g_answer_gate.load() != 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(g_answer_gate.load(), 1);
    EXPECT_EQ(dlrreceipt_waiting(), 0) << "taken up";
    // The next ones of its session wait for it.
    for (int i = 1; i <= 3; i++) EXPECT_EQ(answerable_later("65" + std::to_string(i), 500 + i), 2);
    EXPECT_EQ(dlrreceipt_waiting(), 3);
    EXPECT_EQ(connectors_totalqueuesize(time(nullptr)), before + 3);
    g_answer_gate = 2;
    dlrreceipt_wait_idle();
    EXPECT_EQ(dlrreceipt_waiting(), 0);
    EXPECT_EQ(connectors_totalqueuesize(time(nullptr)), before);
    EXPECT_EQ(answers().size(), 4u);
}

// A reader with nothing read behind a receipt handles it itself while the
// receipt's worker is idle and the report's id needs no write of the id
// limit (the reader holds ids taken ahead): the result is the reader's to
// answer, and a receipt whose answer is still in flight is held as on a
// worker.  When the id would have the reader wait for a write of the
// limit, the receipt goes to the worker.
TEST_F(ReceiptsHeld, AReceiptOfAnIdleWorkerIsHandledByItsReader) {
    QE *msg = sent("6301");
    dlr_update(child(out_), msg, "631");
    QE *late = sent("6302");
    QE *third = sent("6303");
    dlr_update(child(out_), third, "633");
    write_op(42, 1);
    int64_t id = 0;
    seqno_expect(3);
    ASSERT_EQ(xgetseqno(&id, nullptr), 0);
    ASSERT_EQ(seqno_ready(), 1);
    dlr_receipts_inline(1);
    EXPECT_EQ(answerable_later("631", 301), 1);
    EXPECT_EQ(answerable_later("632", 302), 2);
    dlr_receipts_inline(0);
    EXPECT_TRUE(answers().empty()) << "the matched one is answered by the reader";
    apply_answer(42, 1, late, "632");
    EXPECT_EQ(answers(), (std::vector<std::pair<int, int>>{{302, 1}}));
    // A fresh start of the id store: its first id waits for a write of the
    // limit (later ones find theirs written ahead).
    seqno_drop_ahead();
    qe_seqno_shutdown();
    ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_LEVELDB), 0);
    ASSERT_EQ(seqno_ready(), 0);
    dlr_receipts_inline(1);
    EXPECT_EQ(answerable_later("633", 303), 2);
    dlr_receipts_inline(0);
    dlrreceipt_wait_idle();
    EXPECT_EQ(answers(), (std::vector<std::pair<int, int>>{{303, 1}}));
    std::vector<QE *> got = queued(in_);
    EXPECT_EQ(got.size(), 3u);
    for (QE *qe : got) qe_free0(qe);
    qe_free0(msg);
    qe_free0(late);
    qe_free0(third);
}

// The report is stored before the record goes: a report that cannot be
// queued leaves the record, so the receipt the centre sends again (it is
// answered with a temporary error) still finds it.
TEST_F(Receipts, AReportThatCannotBeQueuedKeepsItsRecord) {
    pending("6101", "46701234567", "0611");
    const int saved = orphans_maxsize;
    orphans_maxsize = -1;  // no orphan queue
    in_->flags2 |= CF1_REMOVED;  // the report's route leads nowhere
    EXPECT_EQ(receipt("611", ZRP_STATUS_DELIVERED), -1);
    EXPECT_EQ(find("611", ""), "6101");
    in_->flags2 &= ~CF1_REMOVED;
    orphans_maxsize = saved;
    EXPECT_EQ(receipt("611", ZRP_STATUS_DELIVERED), 1);
    std::vector<QE *> got = queued(in_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(qe_option_get(got[0], ZRP_KEY_ORIGID), "6101");
    qe_free0(got[0]);
    EXPECT_EQ(find("611", ""), "");
}

TEST_F(Receipts, IdStripAndHexErrorCodes) {
    out_->dlr_idstrip = 3;
    pending("5001", "46701234567", "d");
    EXPECT_EQ(receipt("abc", ZRP_STATUS_DELIVERED), 0);  // nothing left to look up
    out_->flags2 |= CF1_DLR_ERR_HEX;
    EXPECT_EQ(receipt("abcd", ZRP_STATUS_FAILED, "46701234567", "0A"), 1);
    std::vector<QE *> got = queued(in_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(qe_option_getint(got[0], ZRP_KEY_BUFFEREDSTATUS, 0), 10);
    EXPECT_STREQ(qe_option_get(got[0], ZRP_KEY_REASONTEXT), "0A");
    qe_free0(got[0]);
}

// The centre answers a submission and sends its receipt at once: the
// reader can meet the record while the writer that has just given it the
// centre's reference still holds it.  The receipt waits for the record
// (passed over, it would be answered as taken and then dropped).
class ReceiptsConcurrency : public Receipts {};

TEST_F(ReceiptsConcurrency, AReceiptWaitsForTheRecordTheWriterStillHolds) {
    zavtest::LogDir logs;
    log_setlevels2(0, 0, 0, XLOG_DEBUG2, -1, XLOG_DEBUG2, -1);
    pending("6001", "46701234567", "61");
    dlr_t *writer = dlr_extractbyid("6001");
    ASSERT_NE(writer, nullptr);
    std::atomic<int> matched{-1};
    std::thread reader([&] { matched = receipt("61", ZRP_STATUS_DELIVERED); });
    // The reader met the record in use and keeps coming back to it: it
    // waits (one look-up that passes over it meets it twice at most).
    auto looks = [&] {
        const std::string d = logs.read("debug");
        size_t n = 0;
        for (size_t at = d.find("dlr_isnode: dlr 6001 "); at != std::string::npos;
             at = d.find("dlr_isnode: dlr 6001 ", at + 1))
            n += d.compare(d.find(" busy ", at), 8, " busy 1 ") == 0;
        return n;
    };
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         looks() < 10 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(looks(), 10u) << logs.read("debug");
    EXPECT_EQ(matched.load(), -1);  // still waiting for the record
    dlr_release(writer);
    reader.join();
    EXPECT_EQ(matched.load(), 1);
    log_setlevels2(0, 0, 0, XLOG_INFO, -1, -1, -1);
    std::vector<QE *> got = queued(in_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(qe_option_get(got[0], ZRP_KEY_ORIGID), "6001");
    qe_free0(got[0]);
}

// Receipts read on one session while another applies the answers that
// link them, in any interleaving: every receipt is matched exactly once and
// answered once, none is lost as unmatched.
class ReceiptsHeldConcurrency : public ReceiptsHeld {};

TEST_F(ReceiptsHeldConcurrency, EveryReceiptFindsItsAnswerWhateverTheInterleaving) {
    constexpr int kMessages = 300;
    std::vector<QE *> msgs;
    for (int i = 0; i < kMessages; i++) {
        msgs.push_back(sent(std::to_string(8000 + i)));
        write_op(1000 + i, 1);
    }
    std::atomic<int> immediate{0};
    std::thread answerer([&] {
        for (int i = 0; i < kMessages; i++)
            apply_answer(1000 + i, 1, msgs[i], std::string("8").append(std::to_string(1000 + i)).c_str());
    });
    for (int i = 0; i < kMessages; i++) {
        const int rc = answerable(std::string("8").append(std::to_string(1000 + i)), 5000 + i, 0);
        if (rc == 1) ++immediate;
        else EXPECT_EQ(rc, 2) << i;
    }
    answerer.join();
    std::vector<QE *> got = queued(in_);
    EXPECT_EQ(got.size(), static_cast<size_t>(kMessages));
    for (QE *qe : got) qe_free0(qe);
    const auto held = answers();
    EXPECT_EQ(held.size() + immediate.load(), static_cast<size_t>(kMessages));
    for (const auto &[trn, result] : held) EXPECT_EQ(result, 1) << trn;
    EXPECT_EQ(out_->dlr_held, 0);
    for (QE *qe : msgs) qe_free0(qe);
}

}  // namespace
