// CIMD2 status reports from the centre an outgoing connector logged in to,
// matched in a real report store on LevelDB in a temporary directory: a
// report read before the answer to its submission was applied is held,
// unanswered, and answered once it found its record.
#include "drivers/cimd2_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/list.h"
#include "base/pbuf.h"
#include "base/protocol.h"
#include "engine/connectorops.h"
#include "engine/connectorqueue.h"
#include "engine/dlrreceipt.h"
#include "store/dlr_db.h"
#include "store/ldb.h"
#include "store/seqno.h"
#include "support/engine_env.h"
#include "support/engine_seams.h"
#include "support/hook_standins.h"
#include "support/tmpdir.h"

namespace {

const auto *const kEnv = zavtest::add_engine_environment();

class Cimd2HeldReport : public ::testing::Test {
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
        out_->protocol = PROTOCOL_CIMD2;
        cc_ = connector_getchild(out_, 0);
        cc_setstate(cc_, OQATHREADSTATE_BOUND);
        ct_ = connectorthread_create(cc_);
        ASSERT_NE(ct_, nullptr);
        ct_update2(ct_, CT_UPDATE_STATE);
        // The reader's view: its answers are queued for the writer.
        ct_->flags = 0x1;
    }
    void TearDown() override {
        connectorthread_free(ct_);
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
    connector_t *conn(const char *name, int type) {
        connector_t *c = connector_create(name);
        c->type = type;
        c->force_dcs = -1;
        connector_add(c);
        EXPECT_EQ(connector_children_init(c, 1), 0);
        EXPECT_NE(connector_createchild(c), nullptr);
        return c;
    }
    // The centre's DELIVER_STATUS_REPORT on the message it knows as scts,
    // read by the session.
    void report(int trn, const char *scts) {
        cimd2_op_t op;
        cimd2_op_init(&op, nullptr, 0);
        op.header.operation = CIMD2_OP_DELIVER_STATUS_REPORT;
        op.header.trn = trn;
        vbuf_append(&op.field_destaddr, "46701234567");
        vbuf_append(&op.field_origaddr, "4670");
        vbuf_append(&op.field_scts, scts);
        op.field_statuscode = 4;  // delivered
        cimd2_process(ct_, &op, nullptr);
        cimd2_op_clear(&op);
    }
    // The answers queued for the writer (operation, trn), taken; their
    // bytes go to *bytes when given.
    std::vector<std::pair<int, int>> replies(connectorchild_t *cc = nullptr, std::vector<std::string> *bytes = nullptr) {
        if (cc == nullptr) cc = cc_;
        std::vector<std::pair<int, int>> out;
        mutex_lock(cc->pending_replies_lock);
        for (oppending_t *op; (op = static_cast<oppending_t *>(pbuf_extractfirst(cc->pending_replies))) != nullptr;) {
            out.emplace_back(static_cast<int>(op->operation), op->trn);
            if (bytes != nullptr) bytes->emplace_back(vbuf_tostring(&op->vbuf), vbuf_length(&op->vbuf));
            oppending_free(op);
        }
        mutex_unlock(cc->pending_replies_lock);
        return out;
    }
    int reports() {
        std::vector<QE *> got;
        connector_foreach_queue(
            in_,
            [](list_t *l, void *arg) {
                for (QE *qe; (qe = static_cast<QE *>(list_extractfirst(l))) != nullptr;)
                    static_cast<std::vector<QE *> *>(arg)->push_back(qe);
            },
            &got);
        for (QE *qe : got) qe_free0(qe);
        return static_cast<int>(got.size());
    }
    zavtest::TmpDir spool_;
    connector_t *in_ = nullptr;
    connector_t *out_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
};

TEST_F(Cimd2HeldReport, AnsweredOnceTheSubmissionsAnswerGaveItsRecord) {
    QE *qe = qe_create_at(1000);
    qe_option_add(qe, ZRP_KEY_ID, "7101");
    qe_option_add(qe, ZRP_KEY_DESTADDR, "46701234567");
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
    dlr_add(connector_getchild(in_, 0), qe, DLRVALUE_FINAL);
    // The submission is written; the centre's report comes first.
    opsent_t *sent = opsent_create();
    sent->trn = 11;
    cc_opssent_append(cc_, sent);
    report(41, "151226120000");
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(reports(), 0);
    // The answer to the submission is applied: the report finds the record
    // it gave its reference, and only now the centre is answered.
    opresponse_t r{};
    ASSERT_EQ(cc_response_take(cc_, 11, &r), 1);
    dlr_update(cc_, qe, "151226120000");
    cc_answer_settled(cc_, r.op->seq);
    opsent_free(r.op);
    dlr_retry_unmatched(cc_);
    EXPECT_EQ(replies(), (std::vector<std::pair<int, int>>{{CIMD2_OP_DELIVER_STATUS_REPORT + 50, 41}}));
    EXPECT_EQ(reports(), 1);
    EXPECT_EQ(out_->dlr_held, 0);

    // Nothing in flight: one that matches nothing is answered at once.
    report(43, "151226120001");
    EXPECT_EQ(replies(), (std::vector<std::pair<int, int>>{{CIMD2_OP_DELIVER_STATUS_REPORT + 50, 43}}));
    EXPECT_EQ(reports(), 0);
    qe_free0(qe);
}

// A submission the intake refuses is answered with error 9; when the
// reservation of the user's charge found no credit (16) the text says so,
// as the credit check before the intake does.
TEST_F(Cimd2HeldReport, ASubmissionRefusedForWantOfCreditSaysSo) {
    connectorchild_t *cc = connector_getchild(in_, 0);
    cc_setstate(cc, OQATHREADSTATE_BOUND);
    connectorthread_t *ct = connectorthread_create(cc);
    ASSERT_NE(ct, nullptr);
    ct_update2(ct, CT_UPDATE_STATE);
    ct->flags = 0x1;
    static int result;
    const auto saved = zavtest::engine_seams().connector_handle_received;
    zavtest::engine_seams().connector_handle_received = [](connectorchild_t *, QE *qe, qeid_t *) {
        qe_free0(qe);
        return result;
    };
    const struct {
        int result;
        const char *text;
    } cases[] = {{16, "Not enough credits"}, {20, "Message rejected."}, {17, "Message rejected."}};
    int trn = 1;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.result);
        result = k.result;
        cimd2_op_t op;
        cimd2_op_init(&op, nullptr, 0);
        op.header.operation = CIMD2_OP_SUBMIT_MESSAGE;
        op.header.trn = trn += 2;
        vbuf_append(&op.field_destaddr, "46701234567");
        vbuf_append(&op.field_userdata, "hello");
        cimd2_process(ct, &op, nullptr);
        cimd2_op_clear(&op);
        std::vector<std::string> bytes;
        EXPECT_EQ(replies(cc, &bytes), (std::vector<std::pair<int, int>>{{CIMD2_OP_SUBMIT_MESSAGE + 50, trn}}));
        ASSERT_EQ(bytes.size(), 1u);
        EXPECT_NE(bytes[0].find("\t900:9\t"), std::string::npos) << bytes[0];
        EXPECT_NE(bytes[0].find(std::string("\t901:") + k.text + "\t"), std::string::npos) << bytes[0];
    }
    zavtest::engine_seams().connector_handle_received = saved;
    connectorthread_free(ct);
}

}  // namespace
