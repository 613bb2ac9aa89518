// query_sm, cancel_sm and replace_sm: the requests built from queue entries
// and read back with the codec, the send slot's choice of request, and the
// message-centre side answered from a real route log (LevelDB), real
// queues and message store, and the real delivery-report store.
#include "drivers/smpp_query.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/smpp_msg.h"
#include "drivers/smpp_status.h"
#include "engine/connectoradmin.h"
#include "engine/connectorintake.h"
#include "engine/connectorops.h"
#include "engine/connectorqueue.h"
#include "engine/connectorresponse.h"
#include "engine/connectorsend.h"
#include "engine/dlrreceipt.h"
#include "engine/queue.h"
#include "engine/recode.h"
#include "engine/routelog.h"
#include "store/dlr.h"
#include "store/dlr_db.h"
#include "store/ldb.h"
#include "store/qe_db.h"
#include "store/qeinfo_db.h"
#include "store/seqno.h"
#include "support/configbase.h"
#include "support/engine_env.h"
#include "support/engine_seams.h"
#include "support/hook_standins.h"
#include "support/tmpdir.h"

namespace {

// Initialised at namespace scope, so the environment is registered before main runs any test.
const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

std::string str(const vbuf_t &v) { return std::string(vbuf_tostring(&v), vbuf_length(&v)); }

// Owns one decoded operation for the length of a scope. Copying is deleted because two copies
// would each clear the same operation.
struct Decoded {
    Decoded() { smpp_op_init(&op, nullptr, 0); }
    ~Decoded() { smpp_op_clear(&op); }
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;
    smpp_op_t op;
};

// What the send slot handed to the engine's pipeline: the commands, in
// order (0 for one handed elsewhere).
std::vector<uint32_t> *g_pushed = nullptr;

// Fixture for requests sent by a client connector. make() sets up a connector with one child,
// request() creates a queue entry, and build() takes that entry through split, builder, encoder
// and decoder, so the tests compare what a peer would read. SetUp swaps the engine's push for a
// recorder, which is what the send slot test looks at.
class SmppQuery : public ::testing::Test {
protected:
    void SetUp() override {
        // refno_lock is process-wide and neither fixture's TearDown resets it, so it serves as the
        // sign that the connector layer has already been initialised by an earlier test.
        if (refno_lock == nullptr) connector_init();
        *smpp_hooks() = smpp_hooks_t{};
        zavtest::fill_empty_hook_slots();
        // The two installs have to follow the clearing of the hook table above, which would
        // otherwise wipe their entries.
        smpp_msg_install();
        smpp_query_install();
        g_pushed = &pushed_;
        // Stands in for the engine's pipeline. The lambda captures nothing and so reaches the
        // running fixture's vector through g_pushed. Returning 0 means it has taken over the part,
        // which it frees itself; the caller must not touch the part afterwards.
        zavtest::engine_seams().ct_push_encoded = [](connectorthread_t *ct, int, int, unsigned long operation,
                                                     qepdu_t *qepdu, const vbuf_t *, int64_t answers) {
            g_pushed->push_back(static_cast<uint32_t>(operation));
            qepdu_free(qepdu);
            // A count of 0 or more is settled at once, as no peer will ever answer here; a
            // negative one is passed over.
            if (answers >= 0) connector_answer_given(ct->cc, answers);
            return 0;
        };
    }
    // The list's connectors are cleared before the list itself is freed, and the global is nulled
    // so that the next test does not use the freed list.
    void TearDown() override {
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        *smpp_hooks() = smpp_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        g_pushed = nullptr;
    }
    // Builds the connector, its child and the thread state afresh. It returns void because the
    // ASSERT macros need that.
    void make(int type, int version, int flags0 = 0) {
        c_ = connector_create(type == 1 ? "in" : "out");
        c_->type = type;
        c_->protocol = PROTOCOL_SMPP;
        c_->interfaceversion = version;
        c_->force_dcs = -1;
        c_->force_charcode = INT_MIN;
        // A text within this length stays in one part, which build() insists on; a test with
        // longer text has to raise the limit first.
        c_->messagelength = 160;
        c_->longmessage = 10;
        c_->supported_output_encodings = ZRP_ENCODING_GSM_DEFAULT | ZRP_ENCODING_UTF16 | ZRP_ENCODING_RAW;
        // Report requests as given, to a centre that sends receipts.
        c_->force_dlr_in = c_->force_dlr_out = c_->default_dlr_in = c_->default_dlr_out = -1;
        connector_setflags(c_, 1, CF1_DLR_SUPPORT);
        if (flags0 != 0) connector_setflags(c_, 0, flags0);
        connector_add(c_);
        ASSERT_EQ(connector_children_init(c_, 1), 0);
        cc_ = connector_createchild(c_);
        ASSERT_NE(cc_, nullptr);
        cc_->interfaceversion = version;
        ct_ = connectorthread_t{};
        ct_.cc = cc_;
        // The thread gets copies of the flag words, so they must be set on the connector before
        // this point. A flag set after make() would not reach ct_, which is why flags0 is a
        // parameter.
        ct_.connector_flags[0] = connector_getflags(c_, 0);
        ct_.connector_flags[1] = connector_getflags(c_, 1);
    }
    // The caller owns the entry and frees it with qe_free0. Building a part from it does not use
    // it up.
    static QE *request(int msgtype, const std::string &text = "") {
        QE *qe = qe_create_at(1000);
        qe->id_private = 77;
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, msgtype);
        qe_option_add(qe, ZRP_KEY_DESTADDR, "46701234567");
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
        // Added with its length, so an empty text still gives the entry a message option.
        qe_option_add2(qe, ZRP_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
        qe_option_replaceint(qe, ZRP_KEY_CHARCODE, 1);
        return qe;
    }
    // The entry cut into its one part, built and read back; null when the
    // builder refused (its result in *rc).
    std::unique_ptr<Decoded> build(QE *qe, uint32_t command, smpp_build_op_t builder, int *rc) {
        // The list does not own what it holds: the part is freed by qepdu_free below, and
        // pbuf_free releases just the list.
        pbuf_t *pdus = pbuf_create(4, 4, PBUF_FREE_NONE);
        int event = 0;
        // EXPECT rather than ASSERT, since this function returns a value. If the split yields no
        // part, *rc keeps the caller's -1 and the caller's check of rc fails.
        EXPECT_EQ(connector_split(cc_, pdus, qe, &event), 0);
        EXPECT_EQ(pbuf_size(pdus), 1);
        std::unique_ptr<Decoded> d;
        auto *pdu = static_cast<qepdu_t *>(pbuf_getat(pdus, 0));
        if (pdu != nullptr) {
            smpp_op_t op;
            smpp_op_init(&op, nullptr, 0);
            smpp_build_arg_t arg{};
            arg.command_id = command;
            arg.qepdu = pdu;
            arg.op = &op;
            *rc = builder(&ct_, &arg);
            // Encoding happens only when the builder accepted the request. After a refusal d stays
            // null and *rc tells why, so callers must look at rc before they use the result.
            if (*rc == 0) {
                // The builder gets the command through its argument, while the encoder works from
                // the header, so the command and a sequence number are filled in here.
                op.header.command_id = command;
                op.header.trn = 1;
                vbuf_t bytes;
                vbuf_init0(&bytes);
                smpp_build_record(&bytes, &op.header, &op.data);
                d = std::make_unique<Decoded>();
                // Decoded with the child's interface version, the same one make() gave the
                // connector.
                EXPECT_EQ(smpp_decode(&d->op, vbuf_tostring(&bytes), vbuf_length(&bytes), cc_->interfaceversion), 0);
                vbuf_freeptr(&bytes);
            }
            // The operation and the part are released whether or not the builder accepted; the
            // entry stays with the caller.
            smpp_op_clear(&op);
            qepdu_free(pdu);
        }
        pbuf_free(pdus);
        return d;
    }
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t ct_{};
    std::vector<uint32_t> pushed_;
};

// ---- outgoing -----------------------------------------------------------------------------------

TEST_F(SmppQuery, SendSlotPicksTheRequestByMessageType) {
    make(2, 34);
    ct_.state = OQATHREADSTATE_BOUND;  // the writer of a bound session
    const struct {
        int msgtype;
        uint32_t command;
    } cases[] = {{ZRP_MSGTYPE_QUERY, SMPP_QUERY_SM},
                 {ZRP_MSGTYPE_DELETE, SMPP_CANCEL_SM},
                 {ZRP_MSGTYPE_MODIFY, SMPP_REPLACE_SM},
                 {ZRP_MSGTYPE_NORMAL, SMPP_SUBMIT_SM}};
    for (const auto &k : cases) {
        QE *qe = request(k.msgtype, "x");
        // Both ids are present so that each request finds the one it uses: query and replace take
        // MESSAGEIDIN, cancel takes MESSAGEID.
        qe_option_add(qe, ZRP_KEY_MESSAGEIDIN, "4711");
        qe_option_add(qe, ZRP_KEY_MESSAGEID, "4712");
        qepdu_t *pdu = qepdu_create();
        // The part merely points at the entry. The two are freed separately, the entry last.
        pdu->qe = qe;
        pdu->seqno = 1;
        vbuf_append(&pdu->msg, "x");
        // Emptied for each case, so the comparison below also proves that exactly one command was
        // pushed.
        pushed_.clear();
        const int rc = smpp_send(&ct_, pdu);
        EXPECT_EQ(rc, 0) << k.msgtype;
        // On success the recorder has already freed the part; on failure it still belongs to this
        // test, and freeing it in both cases would be a double free.
        if (rc != 0) qepdu_free(pdu);
        EXPECT_EQ(pushed_, std::vector<uint32_t>{k.command}) << k.msgtype;
        qe_free0(qe);
    }
}

// Without HEXID on the connector, the id goes out exactly as stored: "1F2E" stays "1F2E".
TEST_F(SmppQuery, QuerySmAsksForTheIdTheRequestRefersTo) {
    make(2, 34);
    QE *qe = request(ZRP_MSGTYPE_QUERY);
    qe_option_add(qe, ZRP_KEY_MESSAGEIDIN, "1F2E");
    int rc = -1;
    auto d = build(qe, SMPP_QUERY_SM, smpp_build_query, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(str(d->op.messageid), "1F2E");
    EXPECT_EQ(str(d->op.sourceaddr), "4670");
    qe_free0(qe);
}

// By id the centre's id alone names the message (hexadecimal of at least 8
// digits under HEXID); without one, the addresses do.
TEST_F(SmppQuery, CancelSmByIdOrByAddresses) {
    // Worked ids under HEXID: 255 is FF and is padded to 000000FF; 81985529216486895 is
    // 123456789ABCDEF, already 15 digits, so nothing is padded or cut; AB12 is no decimal number
    // and passes through unchanged. A null pointer in a row means that the option is not added at
    // all.
    struct Case {
        const char *name;
        int flags0;
        const char *messageid;  // null: none
        const char *service_forced, *service_entry;
        std::string id, dest, service;
    } cases[] = {
        {"by id", 0, "255", nullptr, nullptr, "255", "", ""},
        {"by id, HEXID", CF0_HEXID, "255", nullptr, nullptr, "000000FF", "", ""},
        {"by id, HEXID, long", CF0_HEXID, "81985529216486895", nullptr, nullptr, "123456789ABCDEF", "", ""},
        {"by id, HEXID, not a number", CF0_HEXID, "AB12", nullptr, nullptr, "AB12", "", ""},
        {"by addresses", 0, nullptr, nullptr, "CMT", "", "46701234567", "CMT"},
        {"forced service type", 0, nullptr, "WAP", "CMT", "", "46701234567", "WAP"},
    };
    for (const Case &k : cases) {
        // Each case needs its own connector, because the flags are copied into the thread state
        // when it is made and a forced option would stay for the next case.
        make(2, 34, k.flags0);
        // A service type forced on the connector wins over the entry's own: with WAP forced and
        // CMT on the entry, WAP is sent.
        if (k.service_forced != nullptr) connector_foption_add(c_, ZRP_KEY_SERVICETYPE, k.service_forced);
        QE *qe = request(ZRP_MSGTYPE_DELETE);
        // Set in each case so that the check below can see whether it was removed.
        qe_option_replaceint(qe, ZRP_KEY_DESTADDRTON, 1);
        if (k.messageid != nullptr) qe_option_add(qe, ZRP_KEY_MESSAGEID, k.messageid);
        if (k.service_entry != nullptr) qe_option_add(qe, ZRP_KEY_SERVICETYPE, k.service_entry);
        int rc = -1;
        auto d = build(qe, SMPP_CANCEL_SM, smpp_build_cancel, &rc);
        ASSERT_EQ(rc, 0) << k.name;
        EXPECT_EQ(str(d->op.messageid), k.id) << k.name;
        EXPECT_EQ(str(d->op.destaddr), k.dest) << k.name;
        EXPECT_EQ(str(d->op.sourceaddr), "4670") << k.name;
        EXPECT_EQ(str(d->op.service_type), k.service) << k.name;
        if (k.messageid != nullptr) {
            // Naming the message by id takes the destination's type of number off the entry
            // itself, besides leaving the address out of the request.
            EXPECT_EQ(qe_option_get(qe, ZRP_KEY_DESTADDRTON), nullptr) << k.name;
        }
        qe_free0(qe);
        // Drops this round's connector so that the next make() starts with no list, as after
        // TearDown.
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
    }
}

// replace_sm carries its text in short_message only: a text that would
// need message_payload is refused, never sent empty.
TEST_F(SmppQuery, ReplaceSmCarriesTheNewTextOrIsRefused) {
    make(2, 34);
    // Keeps even the 300-character text in one part, so the refusal comes from the builder and not
    // from the split.
    c_->messagelength = 400;  // one part, however long
    // The limit lies between 254 and 255 characters: short_message holds at most 254 octets, so
    // 254 is sent whole and 255 is refused. A receipt wish of 1 comes out as registered_delivery
    // 1, and 0 as 0. In refused rows the registered column is not read.
    struct Case {
        std::string text;
        int dlr;
        int rc;
        int registered;
    } cases[] = {
        {"new text", 1, 0, 1},
        {"new text", 0, 0, 0},
        {std::string(254, 'a'), 0, 0, 0},
        {std::string(255, 'a'), 0, SMPP_BUILD_REFUSED, 0},
        {std::string(300, 'a'), 1, SMPP_BUILD_REFUSED, 0},
    };
    for (const Case &k : cases) {
        QE *qe = request(ZRP_MSGTYPE_MODIFY, k.text);
        qe_option_add(qe, ZRP_KEY_MESSAGEIDIN, "4711");
        qe_option_replaceint(qe, ZRP_KEY_DLR, k.dlr);
        int rc = -1;
        auto d = build(qe, SMPP_REPLACE_SM, smpp_build_replace, &rc);
        EXPECT_EQ(rc, k.rc) << k.text.size();
        // After a refusal there is no decoded operation to look at; d is null.
        if (rc == 0) {
            EXPECT_EQ(str(d->op.messageid), "4711");
            EXPECT_EQ(str(d->op.shortmessage), k.text);
            EXPECT_EQ(d->op.registered_delivery, k.registered);
            EXPECT_EQ(str(d->op.sourceaddr), "4670");
        }
        qe_free0(qe);
    }
}

// ---- message-centre side ------------------------------------------------------------------------

// The engine and stores a bound client's requests reach: the route log
// (local store), the message store and queues, the delivery-report store,
// and the cancel hooks; an incoming SMPP connector "in" with children
// logged in as users, an outgoing "out".
class SmppQueryCentre : public ::testing::Test {
protected:
    // Order matters here: tables are cleared before anything is installed in them, the spool
    // directory is set before the stores open their files, and each store's backend is chosen
    // before its init.
    void SetUp() override {
        if (refno_lock == nullptr) connector_init();
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        *smpp_hooks() = smpp_hooks_t{};
        // Needed a second time because the seam reset and the two cleared tables above have left
        // slots empty since the first call.
        zavtest::fill_empty_hook_slots();
        smpp_msg_install();
        smpp_query_install();
        zavtest::engine_charge_nothing();
        persistfiles = 1;
        // Process-wide setting; TearDown puts it back to 1.
        persistdlrs = 0;
        ldb_set_spooldir(spool_.path().c_str());
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_LEVELDB), 0);
        qe_db_setbackend(BACKEND_LEVELDB);
        ASSERT_EQ(qe_db_init(), 0);
        qeinfo_db_setbackend(BACKEND_LEVELDB);
        ASSERT_EQ(routelog_init(base_.load("ROUTELOGSIZE=1000\n")), 0);
        connectorqueue_init();
        connectoradmin_install();
        dlr_db_setbackend(BACKEND_LEVELDB);
        dlrreceipt_install();
        ASSERT_EQ(dlr_init(), 0);
        // Grants the wide permission mask to the user "root" alone; other names, a missing name
        // and a null child get 39. The administrator rows in the tests below rest on this.
        connector_user_hooks()->access_getpermission = [](connectorchild_t *cc) {
            return cc != nullptr && cc->username != nullptr && strcmp(cc->username, "root") == 0 ? 0xbffff : 39;
        };
        in_ = conn("in", 1);
        out_ = conn("out", 2);
    }
    // Undoes SetUp from the users down to the stores: children go before their connectors, queues
    // are drained while the connectors still exist, and the spool directory is unset after the
    // stores are shut down.
    void TearDown() override {
        for (connectorchild_t *cc : children_) connectorchild_destroy(cc);
        queues_flush_all();
        dlr_shutdown();
        dlr_set_engine(nullptr);
        dlr_cancel_set_engine(nullptr);
        zavtest::fill_empty_hook_slots();
        dlr_db_setbackend(BACKEND_TC);
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        routelog_destroy();
        qeinfo_db_setbackend(BACKEND_TC);
        qe_db_shutdown();
        qe_db_setbackend(BACKEND_TC);
        qe_db_set_engine(nullptr);
        zavtest::fill_empty_hook_slots();
        qe_seqno_shutdown();
        ldb_set_spooldir(nullptr);
        persistdlrs = 1;
        *smpp_hooks() = smpp_hooks_t{};
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        zavtest::fill_empty_hook_slots();
    }
    // Takes entries out one at a time until none is left, freeing each. Only in and out are
    // drained; a connector that a test adds itself is not.
    void queues_flush_all() {
        for (connector_t *c : {in_, out_})
            for (QE *qe; (qe = connector_queue_extractid(c, nullptr, nullptr, 1, nullptr)) != nullptr;) qe_free0(qe);
    }
    // The new connector joins the global list, so TearDown releases it along with the others.
    connector_t *conn(const char *name, int type, int flags0 = 0) {
        connector_t *c = connector_create(name);
        c->type = type;
        c->protocol = PROTOCOL_SMPP;
        c->interfaceversion = 34;
        c->force_dcs = -1;
        c->force_charcode = INT_MIN;
        c->supported_output_encodings = ZRP_ENCODING_GSM_DEFAULT | ZRP_ENCODING_UTF16;
        if (flags0 != 0) connector_setflags(c, 0, flags0);
        connector_add(c);
        EXPECT_EQ(connector_children_init(c, 4), 0);
        return c;
    }
    // Logs a user in on the given connector, or on "in" when none is given. The child is kept in
    // children_, which TearDown destroys, so tests must not free it.
    connectorchild_t *client(const char *user, connector_t *c = nullptr) {
        connectorchild_t *cc = connectorchild_create(c != nullptr ? c : in_, static_cast<int>(children_.size()));
        connector_set_username(cc, user);
        cc->interfaceversion = 34;
        children_.push_back(cc);
        return cc;
    }
    // A message the user submitted, logged and queued on out.
    QE *submitted(long long id, const char *user, int status = ZRP_STATUS_QUEUED, const char *idin = nullptr) {
        // Writes the route log but does not queue the entry: the caller either hands it to
        // connector_addqe, which then owns it, or frees it and leaves just the log row.
        QE *qe = qe_create_at(1000);
        qe_option_add(qe, ZRP_KEY_ID, std::to_string(id).c_str());
        qe_option_add(qe, ZRP_KEY_USERNAME, user);
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
        qe_option_add(qe, ZRP_KEY_DESTADDR, "46701234567");
        qe_option_add(qe, ZRP_KEY_MESSAGE, "old text");
        qe_option_replaceint(qe, ZRP_KEY_ORIGINAL_CHARCODE, 1);
        if (idin != nullptr) qe_option_add(qe, ZRP_KEY_MESSAGEIDIN, idin);
        // The row is first logged as queued, so that the update to another status has a row to
        // change.
        routelog_add(qe, ZRP_STATUS_QUEUED, "out", 0, 0);
        if (status != ZRP_STATUS_QUEUED) routelog_update(qe, status, "out", 0, 0);
        return qe;
    }
    static void set(vbuf_t *v, const std::string &s) {
        vbuf_init(v);
        vbuf_append2(v, s.data(), static_cast<int>(s.size()));
    }

    // As a member, the directory outlives TearDown, where the stores using it are shut down.
    zavtest::TmpDir spool_;
    zavtest::ConfigBase base_;
    connector_t *in_ = nullptr;
    connector_t *out_ = nullptr;
    std::vector<connectorchild_t *> children_;
};

// The state comes from the route log, for the client's own messages only;
// an id that is not a number above 0 (hexadecimal under HEXID) is refused
// before anything is looked up.
TEST_F(SmppQueryCentre, QuerySmAnswersFromTheRouteLog) {
    // The entries are freed at once and never queued, so the answers below can come from nothing
    // but the log.
    qe_free0(submitted(31, "alice"));
    qe_free0(submitted(32, "alice", ZRP_STATUS_DELIVERED));
    qe_free0(submitted(33, "bob", ZRP_STATUS_DELIVERED));
    qe_free0(submitted(34, "alice", ZRP_STATUS_DELETED));
    connector_t *hex = conn("hex", 1, CF0_HEXID);
    // An unknown id and another user's message both succeed with state UNKNOWN, so the client
    // cannot tell them apart. "1F" is 31 under HEXID, hence message 31 and ENROUTE, but is refused
    // without it. A number must fill the whole field: "31abc" fails although it starts with a
    // valid id, and twenty nines exceed 64 bits.
    struct Case {
        const char *name;
        const char *user;
        connector_t *c;  // null: in
        const char *id;
        uint32_t status;
        int state;
    } cases[] = {
        {"queued", "alice", nullptr, "31", 0, SMPP_STATE_ENROUTE},
        {"delivered", "alice", nullptr, "32", 0, SMPP_STATE_DELIVERED},
        {"deleted", "alice", nullptr, "34", 0, SMPP_STATE_DELETED},
        {"unknown", "alice", nullptr, "35", 0, SMPP_STATE_UNKNOWN},
        {"another user's", "alice", nullptr, "33", 0, SMPP_STATE_UNKNOWN},
        {"another user's, administrator", "root", nullptr, "33", 0, SMPP_STATE_DELIVERED},
        {"hexadecimal under HEXID", "alice", hex, "1F", 0, SMPP_STATE_ENROUTE},
        {"hexadecimal without HEXID", "alice", nullptr, "1F", SMPP_STATUS_INVMSGID, 0},
        {"zero", "alice", nullptr, "0", SMPP_STATUS_INVMSGID, 0},
        {"empty", "alice", nullptr, "", SMPP_STATUS_INVMSGID, 0},
        {"trailing text", "alice", nullptr, "31abc", SMPP_STATUS_INVMSGID, 0},
        {"quoted text", "alice", nullptr, "31' OR '1'='1", SMPP_STATUS_INVMSGID, 0},
        {"out of range", "alice", nullptr, "99999999999999999999", SMPP_STATUS_INVMSGID, 0},
    };
    for (const Case &k : cases) {
        connectorchild_t *cc = client(k.user, k.c);
        smpp_op_t op, resp;
        smpp_op_init(&op, nullptr, 0);
        smpp_op_init(&resp, nullptr, 0);
        set(&op.messageid, k.id);
        // Starts as success, so a refusal seen below must have been written by the handler.
        resp.header.command_status = 0;
        smpp_handle_query(cc, &op, &resp);
        EXPECT_EQ(resp.header.command_status, k.status) << k.name;
        if (k.status == 0) {
            // The response repeats the id as the client wrote it: "1F" comes back as "1F", not as
            // 31.
            EXPECT_EQ(str(resp.messageid), k.id) << k.name;
            EXPECT_EQ(resp.message_state, k.state) << k.name;
            EXPECT_EQ(resp.error_code, 0) << k.name;
        }
        smpp_op_clear(&op);
        smpp_op_clear(&resp);
    }
}

// A cancel names a message or an address; addresses the connector refuses
// and cancels that reach nothing are refused.  One that reaches a message
// still queued deletes it.
TEST_F(SmppQueryCentre, CancelSmDeletesTheClientsQueuedMessage) {
    connectorchild_t *alice = client("alice");
    connectorchild_t *bob = client("bob");
    QE *qe = submitted(41, "alice");
    // Done before the entry is queued, since from then on it belongs to the queue.
    dlr_add(alice, qe, DLRVALUE_FINAL);
    ASSERT_EQ(connector_addqe(out_, qe), 0);
    // The rows share message 41 and must run in this order: the first four fail and leave it
    // queued, the fifth removes it, and the sixth finds nothing more to cancel.
    struct Case {
        const char *name;
        connectorchild_t *cc;
        const char *source, *dest, *id;
        int status;
        bool gone;
    } cases[] = {
        {"nothing named", alice, "", "", "", SMPP_STATUS_CANCELFAIL, false},
        {"unknown id", alice, "", "", "999", SMPP_STATUS_CANCELFAIL, false},
        {"another user's", bob, "", "", "41", SMPP_STATUS_CANCELFAIL, false},
        {"wrong source", alice, "4671", "", "41", SMPP_STATUS_CANCELFAIL, false},
        {"by id", alice, "", "", "41", 0, true},
        {"already cancelled", alice, "", "", "41", SMPP_STATUS_CANCELFAIL, true},
    };
    for (const Case &k : cases) {
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        set(&op.sourceaddr, k.source);
        set(&op.destaddr, k.dest);
        set(&op.messageid, k.id);
        EXPECT_EQ(smpp_handle_cancel(k.cc, &op), k.status) << k.name;
        EXPECT_EQ(connector_queuesize(out_, 0, 0), k.gone ? 0 : 1) << k.name;
        smpp_op_clear(&op);
    }
    // The log row outlives the queue entry and now reads as deleted, which a later query_sm would
    // report. The row returned is the test's to free.
    routelogentry_t *rle = routelog_find("41");
    ASSERT_NE(rle, nullptr);
    EXPECT_EQ(zrp_oh_getint(&rle->oh, ZRP_KEY_STATUS, -1), ZRP_STATUS_DELETED);
    routelogentry_free(rle);
}

// The client's message, found by the id it was given (MESSAGEIDIN) and its
// source, gets the new text and receipt wish and goes back to its queue;
// anyone else's, another source or an id without message gets 0x0C and
// changes nothing.
TEST_F(SmppQueryCentre, ReplaceSmChangesTheClientsQueuedMessage) {
    connectorchild_t *alice = client("alice");
    connectorchild_t *bob = client("bob");
    connectorchild_t *root = client("root");
    // The same number serves as log id and as the id given to the client; replace goes by the
    // second.
    ASSERT_EQ(connector_addqe(out_, submitted(51, "alice", ZRP_STATUS_QUEUED, "51")), 0);
    ASSERT_EQ(connector_addqe(out_, submitted(52, "alice")), 0);  // no id kept for the client
    // The rows build on one another, as message 51 keeps what earlier rows did. After "own" sets
    // "new text", the next row sends an empty text, which leaves the text alone but still turns
    // the receipt off. The last row succeeds for a user who is not the sender, thanks to the
    // administrator mask.
    struct Case {
        const char *name;
        connectorchild_t *cc;
        const char *id, *source, *text;
        int registered;
        uint32_t status;
        const char *expect_text;  // of message 51 afterwards
        int expect_dlr;
    } cases[] = {
        {"another user's", bob, "51", "4670", "bob's", 1, SMPP_STATUS_INVMSGID, "old text", 0},
        {"another source", alice, "51", "4671", "x", 1, SMPP_STATUS_INVMSGID, "old text", 0},
        {"no such id", alice, "53", "4670", "x", 1, SMPP_STATUS_INVMSGID, "old text", 0},
        {"no id", alice, "", "4670", "x", 1, SMPP_STATUS_INVMSGID, "old text", 0},
        {"no id kept", alice, "52", "4670", "x", 1, SMPP_STATUS_INVMSGID, "old text", 0},
        {"own", alice, "51", "4670", "new text", 1, 0, "new text", DLRVALUE_FINAL},
        {"own, receipt off, text kept", alice, "51", "4670", "", 0, 0, "new text", 0},
        {"administrator", root, "51", "4670", "root's", 0, 0, "root's", 0},
    };
    for (const Case &k : cases) {
        // The handler learns who is asking from the child in the thread state, so nothing else
        // needs setting.
        connectorthread_t ct{};
        ct.cc = k.cc;
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        set(&op.messageid, k.id);
        set(&op.sourceaddr, k.source);
        set(&op.shortmessage, k.text);
        op.registered_delivery = k.registered;
        EXPECT_EQ(smpp_handle_replace(&ct, &op), k.status) << k.name;
        smpp_op_clear(&op);
        QE *found = nullptr;
        // Looks through the queue without taking anything out, so found points at an entry the
        // queue still owns. It is searched again for each row, because a replaced entry has left
        // the queue and come back.
        list_foreach(
            out_->queue,
            [](void *item, void *arg) {
                if (strcmp(qe_id_s(static_cast<QE *>(item)), "51") == 0) *static_cast<QE **>(arg) = static_cast<QE *>(item);
            },
            &found);
        ASSERT_NE(found, nullptr) << k.name << ": back in its queue";
        EXPECT_STREQ(qe_option_get(found, ZRP_KEY_MESSAGE), k.expect_text) << k.name;
        // A missing option reads as 0, the same as no receipt wanted.
        EXPECT_EQ(qe_option_getint(found, ZRP_KEY_DLR, 0), k.expect_dlr) << k.name;
    }
    // Messages 51 and 52 are both still there: no replace has lost an entry or queued a second
    // copy.
    EXPECT_EQ(connector_queuesize(out_, 0, 0), 2);
}

}  // namespace
