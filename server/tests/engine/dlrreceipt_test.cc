// Receipts: matching a receipt to its pending report (leading zeros,
// address endings under DLRMINMATCHLENGTH, DLRIGNOREKEYWORD), the report
// message routed back to the originating connector, the failover
// connector for unmatched receipts, DLR_IDSTRIP and DLR_ERR_HEX.  Real
// pending-report store on LevelDB in a temporary directory.
#include "engine/dlrreceipt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/list.h"
#include "base/lock.h"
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
#include "support/tmpdir.h"

namespace {

const auto *const kEnv = zavtest::add_engine_environment();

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
        ASSERT_EQ(dlr_init(), 0);
        in_ = conn("in", 1);
        out_ = conn("out", 2);
    }
    void TearDown() override {
        dlr_shutdown();
        dlr_set_engine(nullptr);
        dlr_db_setbackend(BACKEND_TC);
        qe_seqno_shutdown();
        ldb_set_spooldir(nullptr);
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        persistfiles = 1;
        persistdlrs = 1;
    }
    connector_t *conn(const char *name, int type) {
        connector_t *c = connector_create(name);
        c->type = type;
        c->force_dcs = -1;
        connector_add(c);
        EXPECT_EQ(connector_children_init(c, 1), 0);
        EXPECT_NE(connector_createchild(c), nullptr);
        return c;
    }
    connectorchild_t *child(connector_t *c) { return connector_getchild(c, 0); }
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

// A centre that answers and reports at once: the receipt is read while the
// answer that links its reference still waits for the message's send lock.
// It is held and matched once the session's waiting answers are applied;
// with none waiting, or when the session ends first, it goes unmatched.
TEST_F(Receipts, AReceiptThatOvertakesItsAnswerIsMatchedOnceTheAnswerIsApplied) {
    connectorchild_t *cc = child(out_);
    auto set_parked = [&](int n) {
        mutex_lock(cc->opssent_lock);
        cc->parked_applying = n;
        mutex_unlock(cc->opssent_lock);
    };
    auto early = [&](const std::string &id) {
        // Received and sent, but the answer with the reference not applied.
        QE *qe = qe_create_at(1000);
        qe_option_add(qe, ZRP_KEY_ID, id.c_str());
        qe_option_add(qe, ZRP_KEY_DESTADDR, "46701234567");
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
        dlr_add(child(in_), qe, DLRVALUE_FINAL);
        return qe;
    };

    // Held while an answer waits; matched when it has been applied.
    QE *qe = early("6001");
    set_parked(1);
    EXPECT_EQ(receipt("61", ZRP_STATUS_DELIVERED), 0);
    EXPECT_TRUE(queued(in_).empty());
    dlr_update(cc, qe, "61");
    set_parked(0);
    dlr_retry_unmatched(cc);
    std::vector<QE *> got = queued(in_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(qe_option_get(got[0], ZRP_KEY_ORIGID), "6001");
    EXPECT_EQ(qe_option_getint(got[0], ZRP_KEY_STATUS, 0), ZRP_STATUS_DELIVERED);
    qe_free0(got[0]);
    qe_free0(qe);

    // Nothing waiting: unmatched at once, never matched later.
    qe = early("6002");
    EXPECT_EQ(receipt("62", ZRP_STATUS_DELIVERED), 0);
    dlr_update(cc, qe, "62");
    dlr_retry_unmatched(cc);
    EXPECT_TRUE(queued(in_).empty());
    qe_free0(qe);

    // An answer that never links it: unmatched after the retry.
    set_parked(1);
    EXPECT_EQ(receipt("63", ZRP_STATUS_DELIVERED), 0);
    set_parked(0);
    dlr_retry_unmatched(cc);
    EXPECT_TRUE(queued(in_).empty());

    // The session ends while it is held: dropped with it.
    qe = early("6004");
    set_parked(1);
    EXPECT_EQ(receipt("64", ZRP_STATUS_DELIVERED), 0);
    dlr_clear_unmatched(cc);
    dlr_update(cc, qe, "64");
    set_parked(0);
    dlr_retry_unmatched(cc);
    EXPECT_TRUE(queued(in_).empty());
    qe_free0(qe);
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
    pending("6001", "46701234567", "61");
    dlr_t *writer = dlr_extractbyid("6001");
    ASSERT_NE(writer, nullptr);
    std::atomic<int> matched{-1};
    std::thread reader([&] { matched = receipt("61", ZRP_STATUS_DELIVERED); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(matched.load(), -1);  // still waiting for the record
    dlr_release(writer);
    reader.join();
    EXPECT_EQ(matched.load(), 1);
    std::vector<QE *> got = queued(in_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(qe_option_get(got[0], ZRP_KEY_ORIGID), "6001");
    qe_free0(got[0]);
}

TEST_F(ReceiptsConcurrency, AReceiptWaitsForTheAnswersItsSessionIsApplying) {
    // The message's record exists, but the answer carrying the centre's
    // reference is being applied by the writer when the receipt is read.
    QE *qe = qe_create_at(1000);
    qe_option_add(qe, ZRP_KEY_ID, "7001");
    qe_option_add(qe, ZRP_KEY_DESTADDR, "46701234567");
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
    dlr_add(child(in_), qe, DLRVALUE_FINAL);
    {
        mutex_hold h(child(out_)->opssent_lock);
        child(out_)->parked_applying = 1;
    }
    std::atomic<int> matched{-1};
    std::thread reader([&] { matched = receipt("71", ZRP_STATUS_DELIVERED); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(matched.load(), -1);  // still waiting for the answer
    dlr_update(child(out_), qe, "71");
    cc_parked_applied(child(out_), 1);
    reader.join();
    qe_free0(qe);
    EXPECT_EQ(matched.load(), 1);
    std::vector<QE *> got = queued(in_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(qe_option_get(got[0], ZRP_KEY_ORIGID), "7001");
    qe_free0(got[0]);
}

}  // namespace
