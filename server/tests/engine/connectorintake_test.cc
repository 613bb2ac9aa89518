// Intake of decoded messages and their opposite for sending: an invalid
// header is refused before the text is looked at, an empty text on a
// REJECT_EMPTY connector is refused both ways, the reception attributes of
// a new entry, and the before_receive plugins' refusal.
#include "engine/connectorintake.h"

#include <gtest/gtest.h>

#include <string>

#include "base/xstr.h"
#include "engine/connectorplugin.h"
#include "engine/recode.h"
#include "store/storetypes.h"
#include "support/engine_env.h"
#include "support/hook_standins.h"

namespace {

// Takes messages through both directions of the conversion: the fixture's incoming connector turns
// a decoded message into a queue entry, and a second, outgoing connector turns an entry back into
// a message. The calls lean on process-wide state, namely the connector list, the plugin hooks and
// persistfiles, which SetUp prepares and TearDown resets. A test frees its message after the call,
// refused or not, and frees an entry it gets back with qe_free0.
const auto *const kEnv = zavtest::add_engine_environment();

class Intake : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp runs before every test but the engine must be initialised once per process; a lock
        // that already exists shows that this has been done.
        if (refno_lock == nullptr) connector_init();
        *connectorplugin_hooks() = connectorplugin_hooks_t{};
        zavtest::fill_empty_hook_slots();
        persistfiles = 0;
        c_ = connector_create("in");
        c_->type = 1;
        c_->force_dcs = -1;
        c_->force_charcode = INT_MIN;
        c_->default_vp = CONNECTOR_VP_UNSET;
        c_->force_vp = CONNECTOR_VP_UNSET;
        c_->qpriority = 5;
        c_->supported_output_encodings = ZRP_ENCODING_GSM_DEFAULT | ZRP_ENCODING_UTF16;
        connector_add(c_);
        ASSERT_EQ(connector_children_init(c_, 1), 0);
        cc_ = connector_createchild(c_);
        ASSERT_NE(cc_, nullptr);
    }
    void TearDown() override {
        connectors_clear();
        pbuf_free(connectors);
        // Keeps the pointer to the freed list from reaching the next test's SetUp.
        connectors = nullptr;
        *connectorplugin_hooks() = connectorplugin_hooks_t{};
        zavtest::fill_empty_hook_slots();
        persistfiles = 1;
    }
    message_t *decoded(const char *text) {
        message_t *m = message_create();
        vbuf_append(&m->sourceaddr, "4670");
        vbuf_append(&m->destaddr, "46701234567");
        vbuf_append(&m->message, text);
        m->charcode = 3;
        m->vp = INT_MIN;
        return m;
    }
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

TEST_F(Intake, ANewEntryCarriesTheReceptionAttributes) {
    {
        // The lock guards both strings. The braces release it before connector_createqe reads them
        // from the same child.
        mutex_hold h(cc_->userlock);
        cc_->username = xstrdup("alice");
        cc_->remoteip = xstrdup("192.0.2.7");
    }
    connector_option_add(c_, ZRP_KEY_ORIGIN, "web");
    QE *qe = connector_createqe(cc_);
    ASSERT_NE(qe, nullptr);
    EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_CONNECTOR), "in");
    EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_USERNAME), "alice");
    EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_REMOTEIP), "192.0.2.7");
    EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_ORIGIN), "web");
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_QPRIORITY, 0), 5);
    EXPECT_NE(qe_option_getint(qe, ZRP_KEY_STARTSECS, 0), 0);
    ASSERT_NE(qe->udh, nullptr);
    EXPECT_EQ(qe->udh->flags & UDH_FLAG_FORCE_CONCAT, UDH_FLAG_FORCE_CONCAT);
    qe_free0(qe);
    // An outgoing connector keeps no user name.
    c_->type = 2;
    // The child still holds "alice", so the missing option is due to type 2 alone.
    qe = connector_createqe(cc_);
    EXPECT_EQ(qe_option_get(qe, ZRP_KEY_USERNAME), nullptr);
    qe_free0(qe);
}

TEST_F(Intake, DecodedMessagesAreRefusedForABadHeaderOrAnEmptyText) {
    message_t *m = decoded("hello");
    // The length is passed because the header has a zero byte inside, where a plain string append
    // would stop after one byte. The text is valid, so the refusal can only come from the header.
    vbuf_append2(&m->udh, "\x05\x00\x03", 3);  // claims 5 bytes, has 2
    int rc = 0;
    EXPECT_EQ(connector_message_to_qe(cc_, m, nullptr, &rc), nullptr);
    EXPECT_EQ(rc, INTAKE_RC_BAD_HEADER);
    message_free(m);

    connector_setflags(c_, 0, CF0_REJECT_EMPTY);
    m = decoded("");
    EXPECT_EQ(connector_message_to_qe(cc_, m, nullptr, &rc), nullptr);
    EXPECT_EQ(rc, INTAKE_RC_EMPTY);
    message_free(m);

    m = decoded("hello");
    m->dlr = 1;
    QE *qe = connector_message_to_qe(cc_, m, nullptr, &rc);
    ASSERT_NE(qe, nullptr);
    // rc still held INTAKE_RC_EMPTY from the call before, so this proves that success resets it.
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_DESTADDR), "46701234567");
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_DLR, 0), 1);
    qe_free0(qe);
    message_free(m);
}

TEST_F(Intake, ABeforeReceiveRefusalIsTheAnswer) {
    // The hook owns the request and has to free it. The response pointer may be null, so it is
    // tested before it is written.
    connectorplugin_hooks()->plugin_call = [](http_pluginconfig_t *, pluginrequest_t *req, pluginresponse_t **r) {
        EXPECT_EQ(req->function, PLUGIN_HOOK_BEFORE_RECEIVE);
        pluginrequest_free(req);
        if (r != nullptr) *r = nullptr;
        return 33;
    };
    c_->plugins = pbuf_create(1, 1, connector_pluginentry_free);
    // The pointer 0x10 leads to no object. It will do here because the hook above ignores its
    // first argument, so a hook that reads its configuration would need a real one.
    pbuf_append(c_->plugins, connector_pluginentry_create(reinterpret_cast<http_pluginconfig_t *>(0x10), "arg"));
    message_t *m = decoded("hello");
    qeid_t id{};
    EXPECT_EQ(connector_handle_message(cc_, m, &id), 33);
    EXPECT_EQ(id.i, 0);
    message_free(m);
}

TEST_F(Intake, UnpackForSending) {
    connector_t *out = connector_create("out");
    out->type = 2;
    out->force_dcs = -1;
    out->force_charcode = INT_MIN;
    out->supported_output_encodings = ZRP_ENCODING_GSM_DEFAULT | ZRP_ENCODING_UTF16;
    connector_add(out);
    ASSERT_EQ(connector_children_init(out, 1), 0);
    connectorthread_t ct{};
    ct.cc = connector_createchild(out);
    QE *qe = qe_create_at(1000);
    qe_option_add(qe, ZRP_KEY_DESTADDR, "46701234567");
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
    qe_option_add(qe, ZRP_KEY_MESSAGE, "hi there");
    qe_option_replaceint(qe, ZRP_KEY_CHARCODE, 3);
    qe_option_add(qe, ZRP_KEY_SUBJECT, "kept");
    qe_option_add(qe, ZRP_KEY_ROUTE, "not sent");
    message_t *m = message_create();
    int status = -1;
    ASSERT_EQ(qe_unpack(&ct, qe, m, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(vbuf_tostring(&m->destaddr), "46701234567");
    EXPECT_EQ(m->len, 8);
    EXPECT_EQ(m->qe, qe);
    EXPECT_STREQ(zrp_oh_get(&m->oh, ZRP_KEY_SUBJECT), "kept");
    EXPECT_EQ(zrp_oh_get(&m->oh, ZRP_KEY_ROUTE), nullptr);
    // Frees the message but not the entry m->qe points to, which is unpacked twice more below.
    message_free(m);

    // Cut into PDUs with SPLIT.
    connector_setflags(out, 1, CF1_SPLIT);
    m = message_create();
    ASSERT_EQ(qe_unpack(&ct, qe, m, &status), 0);
    ASSERT_NE(m->pdus, nullptr);
    // Eight characters fit into one PDU, and SPLIT still gives a list, with a single element.
    EXPECT_EQ(pbuf_size(m->pdus), 1);
    message_free(m);

    // No text on a REJECT_EMPTY connector.
    connector_clearflags(out, 1, CF1_SPLIT);
    connector_setflags(out, 0, CF0_REJECT_EMPTY);
    qe_option_replace(qe, ZRP_KEY_MESSAGE, "");
    m = message_create();
    // Here the return value 2 reports the refusal and status gives its reason, whereas
    // connector_message_to_qe reports one with a null entry.
    EXPECT_EQ(qe_unpack(&ct, qe, m, &status), 2);
    EXPECT_EQ(status, INTAKE_RC_EMPTY);
    message_free(m);
    qe_free0(qe);
}

}  // namespace
