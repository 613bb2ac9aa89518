// GSM status reports becoming receipts: a message sent through a modem of
// the tests' own on a pseudo-terminal is pending in a real report store (on
// LevelDB in a temporary directory) under the reference the device gave;
// the device's status report, stored and listed, or passed on at once as
// +CDS in the middle of another exchange, completes it, and the report
// message goes to the connector the message came in on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/charset.h"
#include "base/list.h"
#include "base/lockfile.h"
#include "drivers/gsm.h"
#include "drivers/modem.h"
#include "drivers/modemsim.h"
#include "engine/connectorqueue.h"
#include "engine/dlrreceipt.h"
#include "store/dlr_db.h"
#include "store/ldb.h"
#include "store/seqno.h"
#include "support/engine_env.h"
#include "support/hook_standins.h"
#include "support/tmpdir.h"

namespace {

const auto *const kEnv = zavtest::add_engine_environment();

const std::string kRecipient = "46701234567";

// A stored status report (with the service-centre field "00") for the
// reference with the status.
std::string report_pdu(int reference, int status) {
    char head[8], st[4];
    snprintf(head, sizeof head, "0006%02X", reference);
    snprintf(st, sizeof st, "%02X", status);
    return std::string(head) + "0B916407214365F7" + "32105021000000" + "32105021100000" + st;
}

class GsmReceipts : public ::testing::Test {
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
        lockfile_set_dir(locks_.path().c_str());
        ASSERT_TRUE(sim_.ok());
        in_ = conn("in", 1);
        out_ = conn("gsm", 2);
        out_->conntype = 2;
        out_->protocol = PROTOCOL_GSM;
        gsm_func_setup(out_);
        cc_ = connector_getchild(out_, 0);
        cc_->FD->line = strdup(sim_.path().c_str());
        ct_ = connectorthread_create(cc_);
        ASSERT_NE(ct_, nullptr);
        ASSERT_EQ(gsm_init(ct_), 0);
    }
    void TearDown() override {
        modem_disconnect(cc_, 0);
        connectorthread_free(ct_);
        lockfile_set_dir(nullptr);
        dlrreceipt_wait_idle();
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
    // A message that came in on "in" and went out here with the device's
    // reference.
    void pending(const std::string &id, int reference) {
        QE *qe = qe_create_at(1000);
        qe_option_add(qe, ZRP_KEY_ID, id.c_str());
        qe_option_add(qe, ZRP_KEY_DESTADDR, kRecipient.c_str());
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
        dlr_add(connector_getchild(in_, 0), qe, DLRVALUE_FINAL);
        dlr_update(cc_, qe, std::to_string(reference).c_str());
        qe_free0(qe);
    }
    // Status of each report queued for the originator (taken).
    std::vector<int> reports() {
        dlrreceipt_wait_idle();
        std::vector<QE *> got;
        connector_foreach_queue(
            in_,
            [](list_t *l, void *arg) {
                for (QE *qe; (qe = static_cast<QE *>(list_extractfirst(l))) != nullptr;)
                    static_cast<std::vector<QE *> *>(arg)->push_back(qe);
            },
            &got);
        std::vector<int> out;
        for (QE *qe : got) {
            out.push_back(qe_option_getint(qe, ZRP_KEY_STATUS, 0));
            qe_free0(qe);
        }
        return out;
    }

    zavtest::TmpDir spool_;
    zavtest::TmpDir locks_;
    modemsim::Modem sim_;
    connector_t *in_ = nullptr;
    connector_t *out_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
};

TEST_F(GsmReceipts, StoredStatusReportBecomesAReceipt) {
    pending("1001", 5);
    pending("1002", 6);
    sim_.store({{3, 0, report_pdu(5, 0x00)}, {4, 0, report_pdu(6, 0x46)}});
    gsm_poll(ct_, nullptr);
    EXPECT_EQ(reports(), (std::vector<int>{ZRP_STATUS_DELIVERED, ZRP_STATUS_FAILED}));
    EXPECT_EQ(sim_.count("AT+CMGD=3"), 1u);
    EXPECT_EQ(sim_.count("AT+CMGD=4"), 1u);
    // A report for nothing pending is deleted as well, and makes none.
    sim_.store({{5, 0, report_pdu(99, 0x00)}});
    gsm_poll(ct_, nullptr);
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(sim_.stored().empty());
}

TEST_F(GsmReceipts, ReportPassedOnDuringASend) {
    pending("2001", 7);
    // The report arrives between the prompt and the send's own result.
    sim_.unsolicited({"+CDS: 25", report_pdu(7, 0x00)});
    QE *qe = qe_create();
    qe_option_add(qe, ZRP_KEY_DESTADDR, kRecipient.c_str());
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    pdu->seqno = 1;
    pdu->charcode = CHARCODE_GSM7;
    vbuf_append(&pdu->destaddr, kRecipient.c_str());
    vbuf_append(&pdu->msg, "Hi");
    const int rc = gsm_send(ct_, pdu);
    if (rc != 0) qepdu_free(pdu);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_SMSCID, -1), 1);
    qe_free0(qe);
    EXPECT_EQ(reports(), (std::vector<int>{ZRP_STATUS_DELIVERED}));
}

}  // namespace
