// OIS messages built from queue entries and read back with the codec, and
// received SUBMITSM and DELIVERSM turned into queue entries; texts go out
// and come back unchanged in both kinds.
#include "drivers/ois_msg.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/pbuf.h"
#include "base/xtime.h"
#include "engine/connectorintake.h"
#include "engine/connectorops.h"
#include "engine/connectorsend.h"
#include "engine/recode.h"
#include "model/tpdu.h"
#include "model/udh.h"
#include "support/engine_env.h"
#include "support/engine_seams.h"
#include "support/hexstr.h"

namespace {

// Checks the OIS message code in both directions without a network. The outgoing tests turn a
// queue entry into parts with connector_split, build and encode each one, and compare the decoded
// fields or the raw bytes; the incoming tests frame a hand-written body and pass it through
// ois_handle_submit. The two-way tests feed the bytes of the first path into the second. The
// OisMsg fixture holds one connector, its child and a thread record, and a fake pipeline records
// what ois_send hands over. Connectors, hooks and seams are process-wide, so SetUp and TearDown
// must stay paired, also when a test calls them between its cases.
const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

using zavtest::hexstr;
using zavtest::unhex;

// Takes the length from the buffer instead of stopping at a NUL, because GSM text holds @ as 00
// and binary headers hold zero bytes.
std::string str(const vbuf_t &v) { return std::string(vbuf_tostring(&v), vbuf_length(&v)); }

// Ties ois_op_init and ois_op_clear to a scope, so an ASSERT that leaves a test early still clears
// the operation. Copying is deleted because two copies would clear the same contents twice.
struct Op {
    Op() { ois_op_init(&op, nullptr, 0); }
    ~Op() { ois_op_clear(&op); }
    Op(const Op &) = delete;
    Op &operator=(const Op &) = delete;
    ois_op_t op;
};

// What a send slot call handed the pipeline.
struct Pushed {
    // The fake pipeline fills this by position in a braced list, so the order of the fields here
    // must match the order there.
    int flags = 0, trn = 0;
    unsigned long operation = 0;
    std::string bytes;
};
// Lives outside the fixture because the lambda that fills it captures nothing and so cannot reach
// a test's members. It keeps its contents between tests until SetUp clears it.
std::vector<Pushed> &pushed() {
    static std::vector<Pushed> p;
    return p;
}

// Gives a test a bound OIS connector on demand: SetUp prepares the global state, and make() then
// creates the connector of the wanted type. Tests that loop over cases call TearDown and SetUp
// themselves, which leaves each case free to call make() again with another type.
class OisMsg : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp runs many times in one process, through the framework and through the loops in the
        // tests, so the engine's set-up is done only while its lock does not exist yet.
        if (refno_lock == nullptr) connector_init();
        // Stands in for the pipeline and takes over the part as the real one must: it frees the
        // PDU and returns 0. After ois_send has returned 0 a test must therefore not touch or free
        // that PDU.
        zavtest::engine_seams().ct_push_encoded = [](connectorthread_t *ct, int flags, int trn,
                                                     unsigned long operation, qepdu_t *pdu, const vbuf_t *bytes,
                                                     int64_t answers) {
            // The bytes are copied out because the buffer belongs to the caller and the tests look
            // at them after ois_send has returned.
            pushed().push_back({flags, trn, operation, str(*bytes)});
            qepdu_free(pdu);
            // A negative count means that there is no answer to book for the connector's child.
            if (answers >= 0) connector_answer_given(ct->cc, answers);
            return 0;
        };
        pushed().clear();
        // Taken before ois_func_setup runs in make(), so that TearDown can put back the hooks as
        // they were before the test's connector existed.
        saved_ = *connector_hooks();
    }
    void TearDown() override {
        // The connectors go first, then the list that held them. The pointer is set to null
        // because it is global and would otherwise still point at the freed list when the next
        // SetUp and make() run.
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        *connector_hooks() = saved_;
        // Also takes away a connector_plugin fake that a case has installed, so a refusing plugin
        // does not reach the next case. The pipeline fake goes with it, which is why SetUp
        // installs it each time.
        zavtest::engine_seams_reset();
    }
    // An OIS connector (1 incoming, 2 outgoing) with one child, set up as
    // the loader sets up OIS.
    void make(int type) {
        // The ASSERTs further down leave only this function when they fail, not the test that
        // called it, so the test goes on with whatever cc_ and ct_ hold by then.
        c_ = connector_create(type == 1 ? "oisin" : "oisout");
        c_->type = type;
        c_->protocol = PROTOCOL_OIS;
        // With nothing forced, the DCS follows from the entry itself: the tests expect 0 for GSM
        // text and 8 for UCS-2.
        c_->force_dcs = -1;
        c_->force_dcs_text = -1;
        c_->force_charcode = INT_MIN;
        // The two-part submission case uses 161 characters, one more than this; changing the value
        // changes the number of parts the tests expect.
        c_->messagelength = 160;
        c_->longmessage = 10;
        c_->smscop = ZRP_SMSCOP_SEND;
        c_->default_charcode_text_in_soft = CHARCODE_GSM7;
        c_->default_charcode_text_out = CHARCODE_GSM7;
        c_->supported_output_encodings = ZRP_ENCODING_GSM_DEFAULT | ZRP_ENCODING_UTF16;
        c_->max_vp = -1;
        c_->default_vp = CONNECTOR_VP_UNSET;
        c_->force_vp = CONNECTOR_VP_UNSET;
        // Report requests as given, to a centre that sends receipts.
        c_->force_dlr_in = c_->force_dlr_out = c_->default_dlr_in = c_->default_dlr_out = -1;
        connector_setflags(c_, 1, CF1_DLR_SUPPORT);
        // Sets TON and NPI to -1, "not given", for both directions, both sides and each kind of
        // setting. The address test then fills in just three of them and expects the NPI it left
        // alone to read -1 and to be encoded as 0.
        for (auto &inout : c_->addressinfo)
            for (auto &side : inout)
                for (addressinfo_t &a : side) a.ton = a.npi = -1;
        ois_func_setup(c_);
        connector_add(c_);
        ASSERT_EQ(connector_children_init(c_, 1), 0);
        cc_ = connector_createchild(c_);
        ASSERT_NE(cc_, nullptr);
        // Reset as a whole because the fixture is reused by the loops and would otherwise carry
        // over values from the previous case. The state is then set to bound on both the thread
        // record and the child.
        ct_ = connectorthread_t{};
        ct_.cc = cc_;
        ct_.state = OQATHREADSTATE_BOUND;
        cc_setstate(cc_, OQATHREADSTATE_BOUND);
    }
    QE *message(const std::string &text, int charcode) {
        QE *qe = qe_create_at(1000);
        // Wider than 32 bits on purpose of the reference checks: the upper 12 is dropped and
        // 0x34567890 remains. Its bit 31 is clear, so cutting to 31 bits for SMEREFNO and to 32
        // bits for SMSCREFNO gives the same number.
        qe->id_private = 0x1234567890LL;
        qe_option_add(qe, ZRP_KEY_DESTADDR, "46701234567");
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
        // Added with its length, since the test texts hold 00 bytes that would end a C string.
        qe_option_add2(qe, ZRP_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
        qe_option_replaceint(qe, ZRP_KEY_CHARCODE, charcode);
        qe->udh = udh_create(UDH_FLAG_FORCE_CONCAT);
        return qe;
    }
    // Cuts the entry into parts and builds each as zav_op, encoded and
    // decoded again.  rcs gets the build results.
    std::vector<std::unique_ptr<Op>> build(QE *qe, int zav_op, std::vector<int> *rcs,
                                           std::vector<std::string> *bytes = nullptr) {
        // A part that fails to build adds its code to rcs but nothing to the returned list or to
        // bytes. The lists match index by index only when each code is 0, so callers check the
        // sizes first.
        std::vector<std::unique_ptr<Op>> out;
        // The list does not own its parts, so the loop below frees each one itself, whether or not
        // it could be built.
        pbuf_t *pdus = pbuf_create(8, 8, PBUF_FREE_NONE);
        int event = 0;
        EXPECT_EQ(connector_split(cc_, pdus, qe, &event), 0);
        for (int i = 0; i < pbuf_size(pdus); i++) {
            auto *pdu = static_cast<qepdu_t *>(pbuf_getat(pdus, i));
            Op built;
            const int rc = ois_build_message(&ct_, pdu, zav_op, &built.op);
            rcs->push_back(rc);
            if (rc == 0) {
                // A fixed transaction number makes the encoded frame predictable: 77 is 4D, and
                // the report test compares the whole frame starting with 4D000000.
                built.op.header.trn = 77;
                vbuf_t enc;
                vbuf_init0(&enc);
                EXPECT_GT(ois_encode_pdu(&built.op, &enc), 0);
                if (bytes != nullptr) bytes->push_back(str(enc));
                auto d = std::make_unique<Op>();
                // Decoding the encoded bytes lets the tests check what a peer would read, not just
                // what the builder had stored.
                const int drc = ois_decode(&d->op, vbuf_tostring(&enc), vbuf_length(&enc));
                // An EXTSUBMITSM is written but not read by the gateway.
                if (zav_op != OIS_EXTSUBMITSM) {
                    EXPECT_EQ(drc, 0);
                }
                out.push_back(std::move(d));
                vbuf_freeptr(&enc);
            }
            qepdu_free(pdu);
        }
        pbuf_free(pdus);
        return out;
    }
    // A received operation of the given bytes (body only) through the
    // intake's converter: the entry, or the RESULT in *result.
    QE *receive(int zav_op, const std::string &body, int *result) {
        Op o;
        // The ten header bytes: four for the transaction number, left 0, then the response mark,
        // the operation, two zero bytes and the body's length with its low byte first. A body of
        // 300 bytes (012C) gives 2C 01.
        std::string frame(10, '\0');
        // Codes from OIS_RESP upwards stand for responses; on the wire they are split into this
        // mark and the operation's own number, the remainder below.
        frame[4] = static_cast<char>(zav_op >= OIS_RESP ? 1 : 0);
        frame[5] = static_cast<char>(zav_op % OIS_RESP);
        frame[8] = static_cast<char>(body.size() & 0xFF);
        frame[9] = static_cast<char>(body.size() >> 8);
        frame += body;
        EXPECT_EQ(ois_decode(&o.op, frame.data(), static_cast<int>(frame.size())), 0);
        // Starts as null so that a test can see that a refused message produced no entry. An entry
        // that does come back belongs to the caller, who frees it with qe_free0.
        QE *qe = nullptr;
        *result = ois_handle_submit(&ct_, &o.op, &qe);
        return qe;
    }
    connector_hooks_t saved_{};
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t ct_{};
};

// Gives an empty string for an entry without a message, and uses the reported length so that 00
// bytes inside the text survive the comparison.
std::string message_of(QE *qe) {
    int len = 0;
    const char *m = qe_get_message(qe, &len, nullptr);
    return std::string(m != nullptr ? m : "", static_cast<size_t>(len));
}

// ---- outgoing ----------------------------------------------------------------------

TEST_F(OisMsg, SubmitsCarryEveryFieldAndTheTextRaw) {
    // Besides the fields, this checks that a submission carries its text unescaped and unpacked:
    // the parts with their headers removed must join to the original bytes.
    struct Case {
        const char *name;
        std::string text;
        int charcode;
        std::function<void(QE *)> more;
        int parts;
        int dcs;
        int priority;
        int vptype, vprel;
        // As the cases show, 0x01 marks a reply path and 0x02 a header, while 0x10 goes with a
        // given character code and 0x08 with none. Two parts with a header give 0x10 + 0x02 =
        // 0x12.
        int options;  // SUBMISSIONOPTIONS
    };
    const Case cases[] = {
        {"GSM with @ and an escape", std::string("Hi @ \x1b\x65", 7), CHARCODE_GSM7, nullptr, 1, 0, 1, 0, 0, 0x10},
        {"UCS-2", unhex("041F04400438043204350442"), CHARCODE_UCS2, nullptr, 1, 8, 1, 0, 0, 0x10},
        {"GSM of 2 parts with a header", std::string(161, 'a'), CHARCODE_GSM7, nullptr, 2, 0, 1, 0, 0, 0x12},
        {"high priority, an hour valid, reply path", "hello", CHARCODE_GSM7,
         [](QE *qe) {
             // On the wire the priority runs the other way round: the entry's 1 becomes 0, and an
             // entry without a priority goes out as 1.
             qe_option_replaceint(qe, ZRP_KEY_PRIORITY, 1);
             // 3600 seconds become a relative validity (type 2) of 11, since a value v in this GSM
             // range means (v + 1) * 5 minutes: 12 * 5 = 60 minutes.
             qe_option_replaceint(qe, ZRP_KEY_VP, 3600);
             qe_option_replaceint(qe, ZRP_KEY_REPLYPATH, 1);
         },
         1, 0, 0, 2, 11, 0x11},
        {"no character code given", "hello", CHARCODE_GSM7, [](QE *qe) { qe_option_delete(qe, ZRP_KEY_CHARCODE); }, 1,
         0, 1, 0, 0, 0x08},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        make(2);
        QE *qe = message(k.text, k.charcode);
        qe_option_replaceint(qe, ZRP_KEY_DLR, 1);
        // Cases without extra settings hold an empty std::function, and calling that would throw.
        if (k.more) k.more(qe);
        std::vector<int> rcs;
        auto got = build(qe, OIS_SUBMITSM, &rcs);
        ASSERT_EQ(static_cast<int>(got.size()), k.parts);
        std::string joined;
        // Stays -1 until the first part gives its concatenation reference, whose value is not
        // fixed; the later part must then repeat it.
        int ref = -1;
        for (int i = 0; i < k.parts; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(rcs[static_cast<size_t>(i)], 0);
            const ois_op_t &op = got[static_cast<size_t>(i)]->op;
            EXPECT_EQ(op.header.zav_op, OIS_SUBMITSM);
            EXPECT_EQ(str(op.msisdn), "46701234567");
            EXPECT_EQ(str(op.orig_addr), "4670");
            EXPECT_EQ(zrp_oh_getint(&op.oh, OIS_FIELD_DUPMSGBEHAVIOR, -1), 2);
            EXPECT_EQ(zrp_oh_getint64(&op.oh, OIS_FIELD_SMEREFNO, -1), 0x34567890);  // the id within 31 bits
            EXPECT_EQ(zrp_oh_getint(&op.oh, OIS_FIELD_SUBLOGICALSMENUMBER, -1), 0);
            EXPECT_EQ(op.priority, k.priority);
            EXPECT_EQ(op.vp_type, k.vptype);
            EXPECT_EQ(op.vp_relative, k.vprel);
            EXPECT_EQ(op.dcs, k.dcs);
            // Only the first part asks for a status report, so a message of two parts asks for one
            // report and not two.
            EXPECT_EQ(op.status_report_request, i == 0 ? 0xFF : 0);
            EXPECT_EQ(op.protocol_id, 0);
            EXPECT_EQ(op.submission_options, k.options);
            const std::string text = str(op.sm_text);
            // The count equals the number of bytes because a submission is not packed; in a
            // delivery it counts septets and exceeds the octets.
            EXPECT_EQ(op.sm_text_size_c, static_cast<int>(text.size()));
            if (k.parts > 1) {
                // Guards the indexing and substr calls below, which need the six header bytes to
                // be there.
                ASSERT_GE(text.size(), 6u);
                // Five header bytes follow: element 00 (concatenation with an 8-bit reference),
                // its length 3, then the reference, the number of parts and this part's number.
                // The second of two parts reads 05 00 03, reference, 02, 02.
                EXPECT_EQ(hexstr(text.substr(0, 3)), "050003");
                if (ref < 0) ref = static_cast<unsigned char>(text[3]);
                EXPECT_EQ(static_cast<unsigned char>(text[3]), ref);
                EXPECT_EQ(static_cast<unsigned char>(text[4]), k.parts);
                EXPECT_EQ(static_cast<unsigned char>(text[5]), i + 1);
                joined += text.substr(6);
            } else {
                joined += text;
            }
        }
        EXPECT_EQ(hexstr(joined), hexstr(k.text));
        qe_free0(qe);
        TearDown();
        // Runs after the last case too, so that the framework's own TearDown finds a fixture that
        // is set up.
        SetUp();
    }
}

TEST_F(OisMsg, AddressesTakeTheConnectorsTonAndNpiAndAreCut) {
    make(2);
    // The destination gets its TON and NPI from the connector's default, the source its TON from
    // the forced setting; the PDU has no values of its own, so both kinds take effect.
    c_->addressinfo[ADDRESSINFO_OUT][ADDRESSINFO_DEST][ADDRESSINFO_DEFAULT].ton = 1;
    c_->addressinfo[ADDRESSINFO_OUT][ADDRESSINFO_DEST][ADDRESSINFO_DEFAULT].npi = 1;
    c_->addressinfo[ADDRESSINFO_OUT][ADDRESSINFO_SOURCE][ADDRESSINFO_FORCED].ton = 5;
    QE *qe = qe_create_at(1000);
    // Made by hand instead of through connector_split, so that the destination can be too long and
    // the source empty. The PDU only points at the entry, and the test frees both.
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    vbuf_append(&pdu->destaddr, "12345678901234567890");
    vbuf_append(&pdu->msg, "x");
    Op o;
    ASSERT_EQ(ois_build_message(&ct_, pdu, OIS_SUBMITSM, &o.op), 0);
    EXPECT_EQ(str(o.op.msisdn), "123456789012345678");  // 18 characters at most
    EXPECT_EQ(o.op.dest_addr_ton, 1);
    EXPECT_EQ(o.op.dest_addr_npi, 1);
    EXPECT_EQ(str(o.op.orig_addr), "0");  // an empty source
    EXPECT_EQ(o.op.orig_addr_ton, 5);
    EXPECT_EQ(o.op.orig_addr_npi, -1);
    vbuf_t out;
    vbuf_init0(&out);
    ASSERT_GT(ois_encode_pdu(&o.op, &out), 0);
    // MSISDN: 20, TON 1 with bit 7, NPI 1; ORIGADDR: 3, TON 5 with bit 7,
    // no NPI (0), "0".
    const std::string body = str(out).substr(10);
    // The length 14 is 20: the 18 digits that were kept plus the TON and NPI bytes. The TON byte
    // is 80 + (1 << 4) = 90.
    EXPECT_EQ(hexstr(body.substr(0, 3)), "149001");
    // Skips MSISDN with its length byte (21), DUPMSGBEHAVIOR (1), SMEREFNO (4) and PRIORITY (1),
    // so ORIGADDR starts at offset 27. Its TON byte is 80 + (5 << 4) = D0.
    EXPECT_EQ(hexstr(body.substr(21 + 1 + 4 + 1, 4)), "03D00030");
    vbuf_freeptr(&out);
    qepdu_free(pdu);
    qe_free0(qe);
}

TEST_F(OisMsg, ExtSubmitEndsWithOptionalFieldIndicator) {
    make(2);
    QE *qe = message("hello", CHARCODE_GSM7);
    // This value makes ois_send choose EXTSUBMITSM; the other operation codes are not set anywhere
    // in the test.
    qe_option_replaceint(qe, ZRP_KEY_SMSCOP, 2);
    pbuf_t *pdus = pbuf_create(8, 8, PBUF_FREE_NONE);
    int event = 0;
    ASSERT_EQ(connector_split(cc_, pdus, qe, &event), 0);
    ASSERT_EQ(pbuf_size(pdus), 1);
    auto *pdu = static_cast<qepdu_t *>(pbuf_getat(pdus, 0));
    // From here on the PDU is gone, freed by the fake pipeline. The list still holds its pointer
    // but frees only itself.
    ASSERT_EQ(ois_send(&ct_, pdu), 0);  // taken by the pipeline
    ASSERT_EQ(pushed().size(), 1u);
    const std::string &b = pushed()[0].bytes;
    EXPECT_EQ(static_cast<unsigned char>(b[5]), OIS_EXTSUBMITSM);
    // The last nine bytes are the five of the text and four zero bytes after it.
    EXPECT_EQ(hexstr(b.substr(b.size() - 9)), hexstr("hello") + "00000000");
    EXPECT_EQ(pushed()[0].operation, static_cast<unsigned long>(OIS_EXTSUBMITSM));
    EXPECT_EQ(pushed()[0].flags, OIS_PENDING_MESSAGE | OIS_PENDING_RESPONSE | OIS_PENDING_ACTIVITY);
    pbuf_free(pdus);
    qe_free0(qe);
}

TEST_F(OisMsg, SendSlotRefusesWhatItCannotSend) {
    const struct {
        const char *what;
        int type;
        std::string text;
        int smscop;
        int charcode;
        int rc;
        // Has a default and stands last so that a row can leave it out; only the report case names
        // another type.
        int msgtype = ZRP_MSGTYPE_NORMAL;
    } cases[] = {
        {"SMSCOP 3", 2, "hello", 3, CHARCODE_GSM7, -1},
        {"SMSCOP 3 on an incoming connector", 1, "hello", 3, CHARCODE_GSM7, -1},
        {"neither text nor header", 2, "", 1, CHARCODE_GSM7, OIS_SEND_EMPTY},
        {"empty delivery", 1, "", 1, CHARCODE_GSM7, OIS_SEND_EMPTY},
        // A report without a receipt text has nothing to tell the client.
        {"report without a receipt text", 1, "", 1, CHARCODE_GSM7, OIS_SEND_EMPTY, ZRP_MSGTYPE_DLR},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        make(k.type);
        QE *qe = qe_create_at(1000);
        qe_option_replaceint(qe, ZRP_KEY_SMSCOP, k.smscop);
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, k.msgtype);
        qepdu_t *pdu = qepdu_create();
        pdu->qe = qe;
        vbuf_append2(&pdu->msg, k.text.data(), static_cast<int>(k.text.size()));
        // A refused part never reaches the pipeline and stays with the caller, which is why the
        // PDU is freed here and not in the test where ois_send returns 0.
        EXPECT_EQ(ois_send(&ct_, pdu), k.rc);
        EXPECT_TRUE(pushed().empty());
        qepdu_free(pdu);
        qe_free0(qe);
        TearDown();
        SetUp();
    }
}

TEST_F(OisMsg, ATextThatWouldWrapItsLengthIsRefusedNeverCut) {
    // 140 bytes 80..8B escape to 280 septets: the one-byte count would
    // wrap to 24.
    std::string binary;
    // The twelve values 80 to 8B repeat, and each byte takes two septets once escaped, so 140
    // bytes need 280 and 280 - 256 = 24 is what a single byte would keep.
    for (int i = 0; i < 140; ++i) binary.push_back(static_cast<char>(0x80 + i % 12));
    vbuf_t none, msg;
    vbuf_init0(&none);
    vbuf_init0(&msg);
    vbuf_append2(&msg, binary.data(), static_cast<int>(binary.size()));
    Op deliver;
    // The last argument selects the form: 1 escapes and packs the text for a delivery, 0 leaves it
    // as it is for a submission.
    EXPECT_EQ(ois_set_message(&deliver.op, &none, &msg, 1), OIS_SEND_TOO_LONG);
    // 120 of them fit (240 septets) and come back whole.
    vbuf_init(&msg);
    vbuf_append2(&msg, binary.data(), 120);
    Op fits;
    ASSERT_EQ(ois_set_message(&fits.op, &none, &msg, 1), 0);
    EXPECT_EQ(fits.op.sm_text_size_c, 240);
    // 240 septets of 7 bits are 1680 bits, which is exactly 210 octets.
    EXPECT_EQ(vbuf_length(&fits.op.sm_text), 210);
    vbuf_t septets, back;
    vbuf_init0(&septets);
    vbuf_init0(&back);
    // Undoes the two steps in reverse order: first unpack the octets into septets, then remove the
    // escapes. The septet count must be passed on, as octets alone do not always tell where the
    // text ends.
    ois_unpack_septets(&septets, vbuf_tostring(&fits.op.sm_text), vbuf_length(&fits.op.sm_text), 240);
    ois_decode_message(&back, vbuf_tostring(&septets), vbuf_length(&septets));
    EXPECT_EQ(hexstr(str(back)), hexstr(binary.substr(0, 120)));
    // A submission carries its bytes as they are: 256 do not fit either.
    vbuf_init(&msg);
    // One more than the largest value a one-byte count can hold, 255.
    vbuf_append(&msg, std::string(256, 'x').c_str());
    Op submit;
    EXPECT_EQ(ois_set_message(&submit.op, &none, &msg, 0), OIS_SEND_TOO_LONG);
    vbuf_freeptr(&none);
    vbuf_freeptr(&msg);
    vbuf_freeptr(&septets);
    vbuf_freeptr(&back);
}

TEST_F(OisMsg, DeliveriesAreEscapedPackedAndNumberedFromTheMessage) {
    make(1);
    // GSM text holding @ (00), the escape (1B) and the characters the
    // escaping itself uses.
    const std::string text = std::string("\x00^\\`~ \x1b\x65 end", 12);
    // A GSM entry of 12 bytes, given with its length because the first one is 00.
    QE *qe = message(text, CHARCODE_GSM7);
    std::vector<int> rcs;
    std::vector<std::string> bytes;
    auto got = build(qe, OIS_DELIVERSM, &rcs, &bytes);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(rcs[0], 0);
    const ois_op_t &op = got[0]->op;
    EXPECT_EQ(op.header.zav_op, OIS_DELIVERSM);
    EXPECT_EQ(op.smsc_ref_no, 0x34567890u);
    EXPECT_EQ(op.additional_info, 0);  // no reply path, no header
    EXPECT_EQ(op.dcs, 0);
    EXPECT_STREQ(zrp_oh_get(&op.oh, OIS_FIELD_ACCEPTTIME), "00000000000000");
    EXPECT_STREQ(zrp_oh_get(&op.oh, OIS_FIELD_INVOKETIME), "00000000000000");
    // "^@" "\^" "\\" "\`" "\~" " " "^[" "e end": 18 septets, 16 octets.
    EXPECT_EQ(op.sm_text_size_c, 18);
    // 18 * 7 = 126 bits, rounded up to 16 octets with two bits to spare.
    EXPECT_EQ(vbuf_length(&op.sm_text), 16);
    vbuf_t septets;
    vbuf_init0(&septets);
    ois_unpack_septets(&septets, vbuf_tostring(&op.sm_text), vbuf_length(&op.sm_text), op.sm_text_size_c);
    // A control code becomes "^" and the character 40 (hex) higher, so 00 gives "^@" and 1B gives
    // "^["; a character the escaping uses itself gets a backslash in front.
    EXPECT_EQ(str(septets), "^@\\^\\\\\\`\\~ ^[e end");
    vbuf_freeptr(&septets);
    qe_free0(qe);
}

// A report on a message the client submitted reaches the client as a
// DELIVERSM to the client's own address from the message's destination
// (the report carries the message's addresses as they were) that carries,
// as SMSCREFNO, the reference the client got in the answer to its
// submission (the low 32 bits of the message's id), not the report's own
// id.  With REVDLR the addresses go as the report has them.
TEST_F(OisMsg, AReportCarriesTheReferenceOfTheMessageItReportsOn) {
    make(1);
    struct Case {
        const char *name;
        const char *origid;  // nullptr: none
        uint32_t ref;
    };
    const Case cases[] = {
        {"answered id", "81985529216486895", 0x89ABCDEFu},  // 0x123456789ABCDEF
        {"small id", "7", 7u},
        // Without a number of its message it keeps its own.
        {"no id", nullptr, 0x34567890u},
        {"not a number", "12ab", 0x34567890u},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        QE *qe = qe_create_at(1000);
        qe->id_private = 0x1234567890LL;
        // The report holds the addresses of the submission. On the wire they change places: MSISDN
        // is expected to be 4790000000, the client's own address, and ORIGADDR 46951000.
        qe_option_add(qe, ZRP_KEY_DESTADDR, "46951000");
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4790000000");
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
        qe_option_replaceint(qe, ZRP_KEY_STATUS, 0);
        if (k.origid != nullptr) qe_option_add(qe, ZRP_KEY_ORIGID, k.origid);
        const std::string receipt = "id:55 sub:001 dlvrd:001 submit date:2612150810 done date:2612150810 stat:DELIVRD";
        qe_option_add2(qe, ZRP_KEY_MESSAGE, receipt.data(), static_cast<int>(receipt.size()));
        qe_option_replaceint(qe, ZRP_KEY_CHARCODE, CHARCODE_GSM7);
        std::vector<int> rcs;
        std::vector<std::string> bytes;
        auto got = build(qe, OIS_DELIVERSM, &rcs, &bytes);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(rcs[0], 0);
        EXPECT_EQ(got[0]->op.smsc_ref_no, k.ref);
        std::string ref;
        // The reference goes out with its low byte first: 89ABCDEF becomes EF CD AB 89.
        for (int i = 0; i < 4; ++i) ref.push_back(static_cast<char>((k.ref >> (8 * i)) & 0xFF));
        // The receipt text goes whole: OIS has no report operation of its
        // own, the delivery's text is all the client gets.
        const int n = static_cast<int>(receipt.size());
        std::vector<char> packed(receipt.size() + 1);
        // The receipt's 80 characters pack into 70 octets, so the two count bytes of the body are
        // 50 and 46 in hex.
        const int octets = gsm_encode2(receipt.data(), packed.data(), n, 0);
        // Header: trn 77, request, DELIVERSM, the body's length.  Body:
        // MSISDN (length 12, TON and NPI bytes, 10 digits); SMSCREFNO;
        // ORIGADDR; DCS 0, PROTOCOLID 0, ADDITIONALINFO 0; SMTEXTSIZEC (the
        // text has nothing to escape), the packed text's length and the
        // packed text; ACCEPTTIME and INVOKETIME.
        const std::string body = unhex("0C0000") + "4790000000" + ref + unhex("0A0000") + "46951000" +
                                 unhex("000000") + static_cast<char>(n) + static_cast<char>(octets) +
                                 std::string(packed.data(), static_cast<size_t>(octets)) +
                                 "00000000000000" "00000000000000";
        // The body is 13 + 4 + 11 + 3 + 2 + 70 + 28 = 131 bytes, so the length field reads 83 00.
        const std::string want = unhex("4D000000" "00" "09" "0000") + static_cast<char>(body.size() & 0xFF) +
                                 static_cast<char>(body.size() >> 8) + body;
        ASSERT_EQ(bytes.size(), 1u);
        EXPECT_EQ(hexstr(bytes[0]), hexstr(want));
        EXPECT_EQ(got[0]->op.sm_text_size_c, n);
        qe_free0(qe);
    }
    // Set on the same connector the loop used, so this must stay after the loop, whose cases
    // expect the exchanged addresses.
    connector_setflags(c_, 0, CF0_REVDLR);
    QE *qe = qe_create_at(1000);
    qe_option_add(qe, ZRP_KEY_DESTADDR, "46951000");
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4790000000");
    qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
    qe_option_add(qe, ZRP_KEY_MESSAGE, "id:55 stat:DELIVRD");
    std::vector<int> rcs;
    auto got = build(qe, OIS_DELIVERSM, &rcs);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(str(got[0]->op.msisdn), "46951000");
    EXPECT_EQ(str(got[0]->op.orig_addr), "4790000000");
    qe_free0(qe);
}

// ---- both ways ---------------------------------------------------------------------------

TEST_F(OisMsg, TextsComeBackUnchangedThroughEitherKind) {
    const struct {
        const char *what;
        std::string text;
        int charcode;
        std::function<void(QE *)> more;
    } cases[] = {
        {"GSM with every escape", std::string("\x00\x01\x02 ^\\`~{}[]|\x1b\x65 \x1b\x14\x1b\x2f", 20),
         CHARCODE_GSM7, nullptr},
        {"UCS-2 with bytes above 7F", unhex("00E900740020263A4E2D6587FFFD"), CHARCODE_UCS2, nullptr},
        {"GSM with reply path and a report wished", "reply to me", CHARCODE_GSM7,
         [](QE *qe) {
             qe_option_replaceint(qe, ZRP_KEY_REPLYPATH, 1);
             qe_option_replaceint(qe, ZRP_KEY_DLR, 1);
         }},
    };
    for (int zav_op : {OIS_SUBMITSM, OIS_DELIVERSM}) {
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(ois_opname(zav_op)) + ": " + k.what);
            // Each kind is built by the side that sends it: submissions by an outgoing connector,
            // deliveries by an incoming one. The receiving connector made further down has the
            // opposite type.
            make(zav_op == OIS_DELIVERSM ? 1 : 2);
            QE *qe = message(k.text, k.charcode);
            if (k.more) k.more(qe);
            std::vector<int> rcs;
            std::vector<std::string> bytes;
            build(qe, zav_op, &rcs, &bytes);
            ASSERT_EQ(bytes.size(), 1u);
            // The sending connector goes away before the receiving one is made, while the entry is
            // kept, since its options are compared with those of the received entry.
            TearDown();
            SetUp();
            make(zav_op == OIS_DELIVERSM ? 2 : 1);
            int result = -1;
            // The ten header bytes are cut off because receive() puts its own header in front of a
            // body.
            QE *in = receive(zav_op, bytes[0].substr(10), &result);
            ASSERT_EQ(result, 0);
            ASSERT_NE(in, nullptr);
            EXPECT_EQ(hexstr(message_of(in)), hexstr(k.text));
            EXPECT_EQ(qe_option_getint(in, ZRP_KEY_CHARCODE, -1), k.charcode);
            EXPECT_STREQ(qe_option_get(in, ZRP_KEY_DESTADDR), "46701234567");
            EXPECT_STREQ(qe_option_get(in, ZRP_KEY_SOURCEADDR), "4670");
            EXPECT_EQ(qe_option_getint(in, ZRP_KEY_REPLYPATH, 0), qe_option_getint(qe, ZRP_KEY_REPLYPATH, 0));
            // A report wish travels in submissions only.
            EXPECT_EQ(qe_option_getint(in, ZRP_KEY_DLR, 0),
                      zav_op == OIS_SUBMITSM ? qe_option_getint(qe, ZRP_KEY_DLR, 0) : 0);
            qe_free0(in);
            qe_free0(qe);
            TearDown();
            SetUp();
        }
    }
}

TEST_F(OisMsg, PartsOfALongMessageCarryTheirHeaderThroughEitherKind) {
    std::string text;
    // Every second character is "^", which a delivery writes as two septets. The 200 characters
    // thus grow to 300 septets over the two parts, and each part must still fit its one-byte
    // count.
    for (int i = 0; i < 200; ++i) text.push_back(static_cast<char>(i % 2 == 0 ? 'a' + i % 26 : '^'));
    for (int zav_op : {OIS_SUBMITSM, OIS_DELIVERSM}) {
        SCOPED_TRACE(ois_opname(zav_op));
        make(zav_op == OIS_DELIVERSM ? 1 : 2);
        QE *qe = message(text, CHARCODE_GSM7);
        std::vector<int> rcs;
        std::vector<std::string> bytes;
        auto got = build(qe, zav_op, &rcs, &bytes);
        ASSERT_EQ(bytes.size(), 2u);
        for (const auto &o : got) {
            // The mask belongs to the submission branch alone: a delivery's ADDITIONALINFO must be
            // exactly 02, while in SUBMISSIONOPTIONS other bits may be set beside it.
            EXPECT_EQ(zav_op == OIS_DELIVERSM ? o->op.additional_info : o->op.submission_options & 0x02, 0x02);
        }
        TearDown();
        SetUp();
        make(zav_op == OIS_DELIVERSM ? 2 : 1);
        std::string joined;
        int ref = -1;
        for (int i = 0; i < 2; ++i) {
            int result = -1;
            QE *in = receive(zav_op, bytes[static_cast<size_t>(i)].substr(10), &result);
            ASSERT_EQ(result, 0);
            ASSERT_NE(in, nullptr);
            ASSERT_NE(in->udh, nullptr);
            if (ref < 0) ref = in->udh->concatref;
            EXPECT_EQ(in->udh->concatref, ref);
            EXPECT_EQ(in->udh->concatmax, 2);
            EXPECT_EQ(in->udh->concatseq, i + 1);
            // The joined text matches only if the header was taken out of the message and put into
            // the entry's udh.
            joined += message_of(in);
            qe_free0(in);
        }
        EXPECT_EQ(joined, text);
        qe_free0(qe);
        TearDown();
        SetUp();
    }
}

// ---- incoming ----------------------------------------------------------------------------

TEST_F(OisMsg, ReceivedSubmissionsBecomeEntriesFieldByField) {
    make(1);
    // MSISDN 4790 (TON 1, NPI 1), DUPMSGBEHAVIOR 2, SMEREFNO 9, PRIORITY 0,
    // ORIGADDR 4791 (no TON, no NPI), VPTYPE 2 with an hour, DCS 0,
    // STATUSREPORTREQ FF, PROTOCOLID 3F, SUBMISSIONOPTIONS 01 (reply path),
    // "Hello", SUBLOGICALSMENUMBER 0.
    const std::string body =
        unhex("069001" "34373930" "02" "09000000" "00" "060000" "34373931" "020B" "00" "FF" "3F" "01" "0505") + "Hello" +
        unhex("0000");
    int result = -1;
    QE *qe = receive(OIS_SUBMITSM, body, &result);
    ASSERT_EQ(result, 0);
    ASSERT_NE(qe, nullptr);
    EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_DESTADDR), "4790");
    EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_SOURCEADDR), "4791");
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_DESTADDRTON, -1), 1);
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_DESTADDRNPI, -1), 1);
    // 0 counts as not given.
    EXPECT_EQ(qe_option_get(qe, ZRP_KEY_SOURCEADDRTON), nullptr);
    EXPECT_EQ(qe_option_get(qe, ZRP_KEY_SOURCEADDRNPI), nullptr);
    // The wire's 0 is the entry's 1, the reverse of what the submission test sees on the way out.
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_PRIORITY, -1), 1);
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_PROTOCOLID, -1), 0x3F);
    // The relative value 0B is 11, and (11 + 1) * 300 seconds = 3600.
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_VP, -1), 3600);
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_REPLYPATH, -1), 1);
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_DLR, -1), 1);
    EXPECT_EQ(message_of(qe), "Hello");
    qe_free0(qe);
}

TEST_F(OisMsg, HeadersAndRefusalsOfReceivedMessages) {
    // The head of a SUBMITSM up to SUBMISSIONOPTIONS, and its text.
    auto submit = [](int options, const std::string &text) {
        // The text's size is written twice, as SMTEXTSIZEC and as the length in octets, which are
        // equal in a submission. VPTYPE is 00 here, so no validity byte follows it and the DCS 08
        // comes next.
        return unhex("069001" "34373930" "02" "09000000" "01" "060000" "34373931" "00" "08" "00" "00") +
               std::string(1, static_cast<char>(options)) + std::string(2, static_cast<char>(text.size())) + text +
               unhex("0000");
    };
    const std::string ucs2 = unhex("00480069");
    struct Case {
        const char *what;
        std::string body;
        std::function<void()> setup;
        int result;
        std::string message;
        int concatref;
    };
    // The good header gives reference 9, two parts, part 1. The bad one announces 9 bytes while
    // only 8 follow its length byte. The plugin cases show that a positive code becomes the RESULT
    // itself and a negative one is replaced by OIS_RESULT_PLUGIN.
    const Case cases[] = {
        {"a concatenation header", submit(0x02, unhex("050003090201") + ucs2), nullptr, 0, ucs2, 9},
        {"the header mark without a header that parses", submit(0x02, unhex("0900030902") + ucs2), nullptr,
         OIS_RESULT_INVALID, "", -1},
        {"a plugin refusing with its code", submit(0, ucs2),
         [] {
             zavtest::engine_seams().connector_plugin = [](connectorchild_t *, int, QE *, pluginresponse_t **) {
                 return 42;
             };
         },
         42, "", -1},
        {"a plugin refusing without a code", submit(0, ucs2),
         [] {
             zavtest::engine_seams().connector_plugin = [](connectorchild_t *, int, QE *, pluginresponse_t **) {
                 return -5;
             };
         },
         OIS_RESULT_PLUGIN, "", -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        make(1);
        // Must come before receive(), which is where the plugin is asked.
        if (k.setup) k.setup();
        int result = -1;
        QE *qe = receive(OIS_SUBMITSM, k.body, &result);
        EXPECT_EQ(result, k.result);
        if (k.result == 0) {
            ASSERT_NE(qe, nullptr);
            EXPECT_EQ(hexstr(message_of(qe)), hexstr(k.message));
            // Holds because the one accepted case carries a header with two parts, part 1; an
            // accepted case without a header would need its own check here.
            ASSERT_NE(qe->udh, nullptr);
            EXPECT_EQ(qe->udh->concatref, k.concatref);
            EXPECT_EQ(qe->udh->concatmax, 2);
            EXPECT_EQ(qe->udh->concatseq, 1);
        } else {
            EXPECT_EQ(qe, nullptr);
        }
        qe_free0(qe);
        TearDown();
        SetUp();
    }
}

TEST_F(OisMsg, ADeliveryCountingMoreSeptetsThanItHoldsIsCut) {
    make(2);
    // SMTEXTSIZEC 255 over four octets ("Hi\^" packed): four septets are
    // read, and the escape undone.
    const std::string body = unhex("099001" "34373930303030" "05000000" "069001" "34373931" "00" "00" "01" "FF" "04" "C834D70B") +
                             std::string(28, '0');
    int result = -1;
    // Four octets are 32 bits, room for four whole septets with four bits left over, so the
    // claimed 255 cannot be met and reading stops at the data's end.
    QE *qe = receive(OIS_DELIVERSM, body, &result);
    ASSERT_EQ(result, 0);
    ASSERT_NE(qe, nullptr);
    // The four septets are H, i, backslash and "^"; undoing the escape turns the last two into one
    // character.
    EXPECT_EQ(message_of(qe), "Hi^");
    qe_free0(qe);
}

}  // namespace
