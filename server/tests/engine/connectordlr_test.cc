// Delivery-report decisions: on intake, for the outgoing PDU, at
// termination, and whether a connector can ask for reports at all.
#include "support/engine_seams.h"
#include "support/file_env.h"
#include "engine/connectordlr.h"

#include <gtest/gtest.h>

#include "engine/lineproto.h"
#include "store/dlr.h"

namespace {

using namespace linetest;

// Drives the report decisions through one connector and one child and compares the number each
// call returns with a fixed value. The inputs are the connector's override fields and flag words,
// the options of a message, and the proxy flags, which a replaced seam reads from a global. SetUp
// puts this shared state at a neutral start. Inside a test it carries over from call to call, so a
// loop rewrites what its rows vary before it calls.
const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

// Marks an override field without a setting, and in message() a missing option. Zero can't serve
// for this, as it is a real value: force 0 turns a request of 1 into 0.
constexpr int kUnset = -1;
int g_proxyflags = 0;

class DlrDecisions : public Sessions {
protected:
    void SetUp() override {
        Sessions::SetUp();
        g_proxyflags = 0;
        zavtest::engine_seams().cc_getproxyflags = [](connectorchild_t *) { return g_proxyflags; };
        c_ = line_connector("reports", 2, 1, "9");
        c_->default_dlr_in = c_->force_dlr_in = c_->default_dlr_out = c_->force_dlr_out = kUnset;
        cc_ = threadless_child(c_);
    }
    // Frees the messages for the tests, so the connector calls must not take one over: it would be
    // freed a second time here.
    void TearDown() override {
        for (QE *qe : messages_) qe_free0(qe);
        Sessions::TearDown();
    }
    // Without an argument the message gets no DLR option at all, which differs from message(0): a
    // default_dlr_in of 1 fills the first with 1 and leaves the second at 0. The list owns the
    // result, so a test must not free it.
    QE *message(int dlr = kUnset) {
        QE *qe = line_message(static_cast<int>(messages_.size()) + 1, "x");
        if (dlr != kUnset) qe_option_addint(qe, ZRP_KEY_DLR, dlr);
        messages_.push_back(qe);
        return qe;
    }
    // Clears the four flags the tables use, in both words, before it sets one, so a row inherits
    // none from the row before. CF0_REVDLR is not among them.
    void flags(int word, int set) {
        for (int f : {CF0_NODLR, CF0_DSN}) connector_clearflags(c_, 0, f);
        for (int f : {CF1_DLR_SUPPORT, CF1_SUPPRESS_FAKE_DLR}) connector_clearflags(c_, 1, f);
        if (set != 0) connector_setflags(c_, word, set);
    }

    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    std::vector<QE *> messages_;
};

TEST_F(DlrDecisions, Intake) {
    struct Case {
        int force_in, default_in, value, expected;
    };
    // Just one row lets the message win over a set force_in: force 4 with value 1 gives 1. In {1,
    // 2, 2, 1} the forced 1 replaces a request for 2, so the result is not simply the higher of
    // the two.
    const Case cases[] = {
        {kUnset, kUnset, kUnset, 0},  // nothing asked, nothing set
        {kUnset, 1, kUnset, 1},       // the default fills a message without value
        {kUnset, 1, 0, 0},            // ... not one that said none
        {kUnset, 1, 3, 3},
        {4, kUnset, 1, 1},            // a forced fake does not downgrade a real request
        {4, kUnset, 0, 4},
        {4, kUnset, 6, 4},            // a fake request is no real one
        {1, kUnset, 4, 1},            // a forced real request wins over a fake
        {1, 2, 2, 1},
        {0, 1, 1, 0},                 // forced off
    };
    for (const Case &k : cases) {
        c_->force_dlr_in = k.force_in;
        c_->default_dlr_in = k.default_in;
        EXPECT_EQ(connector_should_create_dlr2(cc_, k.value), k.expected)
            << "force " << k.force_in << " default " << k.default_in << " value " << k.value;
    }

    // The message's option follows: set above 0, removed otherwise.
    c_->force_dlr_in = kUnset;
    c_->default_dlr_in = kUnset;
    QE *none = message();
    EXPECT_EQ(connector_should_create_dlr(cc_, none), 0);
    EXPECT_EQ(qe_option_get(none, ZRP_KEY_DLR), nullptr);
    QE *zero = message(0);
    EXPECT_EQ(connector_should_create_dlr(cc_, zero), 0);
    EXPECT_EQ(qe_option_get(zero, ZRP_KEY_DLR), nullptr);
    c_->default_dlr_in = 1;
    QE *filled = message();
    EXPECT_EQ(connector_should_create_dlr(cc_, filled), 1);
    EXPECT_EQ(qe_option_getint(filled, ZRP_KEY_DLR, 0), 1);

    // A proxy pass-through session neither creates nor asks.
    g_proxyflags = 0x8;
    // Force 1 and a request of 1 would give 1 without the proxy flag, so the zeros below can come
    // from nothing but that flag.
    c_->force_dlr_in = 1;
    EXPECT_EQ(connector_should_create_dlr2(cc_, 1), 0);
    EXPECT_EQ(connector_should_create_dlr(cc_, message(1)), 0);
}

TEST_F(DlrDecisions, TheValueToRequest) {
    // Starts at a value that is neither 0 nor 1, so the first check proves that the call writes it
    // even when nothing is forced.
    int forced = -5;
    EXPECT_EQ(connector_getdlrvalue(cc_, message(), &forced), kUnset);
    EXPECT_EQ(forced, 0);
    c_->default_dlr_out = 2;
    EXPECT_EQ(connector_getdlrvalue(cc_, message(), &forced), 2);
    EXPECT_EQ(connector_getdlrvalue(cc_, message(1), &forced), 1);
    EXPECT_EQ(forced, 0);
    c_->force_dlr_out = 3;
    EXPECT_EQ(connector_getdlrvalue(cc_, message(1), &forced), 3);
    EXPECT_EQ(forced, 1);
    EXPECT_EQ(connector_getdlrvalue(cc_, message(1), nullptr), 3);
    // A message that carries its original id (a report, a copy) asks
    // for nothing.
    QE *copy = message(1);
    // force_dlr_out is still 3 here, so the 0 shows that an original id outranks a forced value;
    // forced goes back from 1 to 0 with it.
    qe_option_add(copy, ZRP_KEY_ORIGINAL_ID, "77");
    EXPECT_EQ(connector_getdlrvalue(cc_, copy, &forced), 0);
    EXPECT_EQ(forced, 0);
}

// The value put into the PDU: only asked of the next hop when a receipt
// will come (DLR_SUPPORT), none ever will (NODLR) or it is forced;
// otherwise the gateway keeps the report itself.
TEST_F(DlrDecisions, TheValueOfTheOutgoingPdu) {
    struct Case {
        const char *name;
        int word, flag;
        int force_out;
        int value;
        int msgtype;
        int proxyflags;
        int expected;
    };
    const int normal = ZRP_MSGTYPE_NORMAL;
    // The rows for a report, a delete and a delete answer repeat the setup of "receipts come",
    // value 1 with DLR_SUPPORT, which gives 1 for a normal message, so the type alone makes them
    // 0. Likewise the pass-through row would give its forced 3 if the proxy flag were not set.
    const Case cases[] = {
        {"plain connector: the gateway reports", 0, 0, kUnset, 1, normal, 0, 0},
        {"receipts come", 1, CF1_DLR_SUPPORT, kUnset, 1, normal, 0, 1},
        {"no receipt ever", 0, CF0_NODLR, kUnset, 1, normal, 0, 1},
        {"forced", 0, 0, 3, 1, normal, 0, 3},
        {"nothing asked", 1, CF1_DLR_SUPPORT, kUnset, 0, normal, 0, 0},
        {"fake, honoured", 1, CF1_DLR_SUPPORT, kUnset, 5, normal, 0, 5},
        {"fake, suppressed", 1, CF1_SUPPRESS_FAKE_DLR, 5, 5, normal, 0, 0},
        {"a report itself", 1, CF1_DLR_SUPPORT, kUnset, 1, ZRP_MSGTYPE_DLR, 0, 0},
        {"a delete", 1, CF1_DLR_SUPPORT, kUnset, 1, ZRP_MSGTYPE_DELETE, 0, 0},
        {"a delete answer", 1, CF1_DLR_SUPPORT, kUnset, 1, ZRP_MSGTYPE_DELETE_RESP, 0, 0},
        {"pass-through", 1, CF1_DLR_SUPPORT, 3, 1, normal, 0x8, 0},
    };
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    vbuf_append(&src, "4670000001");
    vbuf_append(&dst, "4670000002");
    for (const Case &k : cases) {
        flags(k.word, k.flag);
        c_->force_dlr_out = k.force_out;
        g_proxyflags = k.proxyflags;
        QE *qe = message(k.value);
        qe_option_addint(qe, ZRP_KEY_MSGTYPE, k.msgtype);
        EXPECT_EQ(connector_dlrvalue(cc_, qe, &src, &dst), k.expected) << k.name;
    }
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
}

TEST_F(DlrDecisions, TerminationAndCapability) {
    struct Case {
        const char *name;
        int word, flag;
        int status;
        int qeflags;
        int expected;
    };
    // The NODLR row uses the failed status and the proxied row the delivered one. Both give 1 on a
    // plain connector, so the 0 is due to the flag and not to the status.
    const Case cases[] = {
        {"delivered", 0, 0, ZRP_STATUS_DELIVERED, 0, 1},
        {"failed", 0, 0, ZRP_STATUS_FAILED, 0, 1},
        {"receipt completes it", 1, CF1_DLR_SUPPORT, ZRP_STATUS_DELIVERED, 0, 0},
        {"relayed, receipt completes it", 1, CF1_DLR_SUPPORT, ZRP_STATUS_RELAYED, 0, 0},
        {"failed, no receipt will come", 1, CF1_DLR_SUPPORT, ZRP_STATUS_FAILED, 0, 1},
        {"NODLR", 0, CF0_NODLR, ZRP_STATUS_FAILED, 0, 0},
        {"proxied", 0, 0, ZRP_STATUS_DELIVERED, QE_FLAG_PROXY_ROUTED, 0},
    };
    for (const Case &k : cases) {
        flags(k.word, k.flag);
        QE *qe = message(1);
        qe->flags |= k.qeflags;
        EXPECT_EQ(connector_generate_dlr(c_, qe, k.status), k.expected) << k.name;
    }
    EXPECT_EQ(connector_generate_dlr(nullptr, message(1), ZRP_STATUS_DELIVERED), 1);

    struct Support {
        protocol_t protocol;
        int type;
        bool dsn;
        int expected;
    };
    // The type matters for UCP and CIMD2, which give 0 at type 1 and 1 at type 2. SMPP gives 1 for
    // both types, and SMTP follows the DSN flag.
    const Support support[] = {
        {PROTOCOL_ZRP, 2, false, 0},   {PROTOCOL_HTTP, 2, false, 0},  {PROTOCOL_OIS, 2, false, 0},
        {PROTOCOL_GSM, 2, false, 0},   {PROTOCOL_EBE, 2, false, 0},   {PROTOCOL_FAX, 2, false, 0},
        {PROTOCOL_SMTP, 2, false, 0},  {PROTOCOL_SMTP, 2, true, 1},   {PROTOCOL_UCP, 1, false, 0},
        {PROTOCOL_UCP, 2, false, 1},   {PROTOCOL_CIMD2, 1, false, 0}, {PROTOCOL_CIMD2, 2, false, 1},
        {PROTOCOL_SMPP, 1, false, 1},  {PROTOCOL_SMPP, 2, false, 1},
    };
    for (const Support &k : support) {
        c_->protocol = k.protocol;
        c_->type = k.type;
        // Also clears CF1_DLR_SUPPORT, so the answer comes from protocol, type and DSN alone.
        flags(0, k.dsn ? CF0_DSN : 0);
        EXPECT_EQ(connector_dlrsupport(c_), k.expected) << "protocol " << k.protocol << " type " << k.type;
    }
    EXPECT_EQ(connector_dlrsupport(nullptr), 0);
    c_->protocol = PROTOCOL_UCP;
    c_->type = 2;
}

// A report sent as an ordinary message goes back to the sender of the
// message it reports on, unless the connector has REVDLR.
TEST_F(DlrDecisions, OnlyAReportIsTurnedRoundAndREVDLRKeepsItsAddresses) {
    const struct {
        int msgtype;
        bool revdlr;
        int expected;
    } cases[] = {
        {ZRP_MSGTYPE_DLR, false, 1},
        {ZRP_MSGTYPE_DLR, true, 0},
        {ZRP_MSGTYPE_NORMAL, false, 0},
        {ZRP_MSGTYPE_TUNNEL_DLR, false, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.msgtype);
        QE *qe = message();
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, k.msgtype);
        // flags() leaves this bit alone, so it is cleared for each row; otherwise the second row
        // would pass REVDLR on to the rows after it.
        connector_clearflags(c_, 0, CF0_REVDLR);
        if (k.revdlr) connector_setflags(c_, 0, CF0_REVDLR);
        EXPECT_EQ(connector_dlr_reversed(cc_, qe), k.expected);
    }
    connector_clearflags(c_, 0, CF0_REVDLR);
    EXPECT_EQ(connector_dlr_reversed(cc_, nullptr), 0);
}

}  // namespace
