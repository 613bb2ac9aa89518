// Message PDUs built from queue entries and read back with the codec, and
// received message PDUs turned into queue entries.
#include "drivers/smpp_msg.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <string>
#include <vector>

#include "base/charset.h"
#include "base/pbuf.h"
#include "base/xtime.h"
#include "drivers/smpp_dlr.h"
#include "drivers/smpp_status.h"
#include "engine/connectorintake.h"
#include "engine/connectorsend.h"
#include "engine/queue.h"
#include "engine/recode.h"
#include "model/udh.h"
#include "support/engine_env.h"
#include "support/hook_standins.h"

namespace {

// Initialised before main runs, so the call is made before the test runner starts a test.
const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

// Copies by length and not up to the first NUL. UCS-2 text and the 00 octet inside a concatenation
// header would otherwise cut the string short and make the comparisons pass on a fragment.
std::string str(const vbuf_t &v) { return std::string(vbuf_tostring(&v), vbuf_length(&v)); }

// A decoded PDU.
struct Decoded {
    // Starts without a borrowed buffer, so nothing in the record points at memory of the caller.
    // The destructor's smpp_op_clear is the matching release.
    Decoded() { smpp_op_init(&op, nullptr, 0); }
    ~Decoded() { smpp_op_clear(&op); }
    // A copy would share the buffers inside op and both destructors would clear them. This is why
    // the builders below hand records around as unique_ptr.
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;
    smpp_op_t op;
};

class SmppMsg : public ::testing::Test {
protected:
    // The hook table is emptied first, then its empty slots are filled, and smpp_msg_install comes
    // last. Assigning the empty table any later would wipe what had been put into it.
    // connector_init is guarded by refno_lock because SetUp runs many times in one process.
    void SetUp() override {
        if (refno_lock == nullptr) connector_init();
        *smpp_hooks() = smpp_hooks_t{};
        zavtest::fill_empty_hook_slots();
        smpp_msg_install();
    }
    // The looping tests call TearDown and SetUp by hand between cases, and the framework calls
    // TearDown once more at the end. It must therefore leave the global connector list and the
    // hook table in a state from which SetUp can start again.
    void TearDown() override {
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        *smpp_hooks() = smpp_hooks_t{};
        zavtest::fill_empty_hook_slots();
    }
    // An SMPP connector (type 1 incoming, 2 outgoing) with one child.
    void make(int type, int version, int flags0 = 0) {
        // Fills c_, cc_ and ct_, which the other helpers use, so it must run before message parts
        // are built or a received record is handled. The name is fixed per direction, so a test
        // that needs a second connector of the same type tears the first one down beforehand.
        c_ = connector_create(type == 1 ? "in" : "out");
        c_->type = type;
        c_->protocol = PROTOCOL_SMPP;
        c_->interfaceversion = version;
        // With -1 and INT_MIN no coding and no character set is forced. The encoding cases rely on
        // this: they expect data_coding 0x00, 0x08 or 0xF5 purely from the entry's own CHARCODE.
        c_->force_dcs = -1;
        c_->force_charcode = INT_MIN;
        c_->messagelength = 160;
        c_->longmessage = 10;
        c_->supported_output_encodings = ZRP_ENCODING_GSM_DEFAULT | ZRP_ENCODING_UTF16 | ZRP_ENCODING_RAW;
        // Report requests as given, to a centre that sends receipts.
        c_->force_dlr_in = c_->force_dlr_out = c_->default_dlr_in = c_->default_dlr_out = -1;
        connector_setflags(c_, 1, CF1_DLR_SUPPORT);
        if (flags0 != 0) connector_setflags(c_, 0, flags0);
        connector_add(c_);
        // A failed ASSERT returns from this helper and not from the calling test. The children are
        // initialised for one child before the child is created.
        ASSERT_EQ(connector_children_init(c_, 1), 0);
        cc_ = connector_createchild(c_);
        ASSERT_NE(cc_, nullptr);
        // The child has its own copy of the version. build_one decodes with the child's value, and
        // one test raises it to 50 on the child alone without touching the connector.
        cc_->interfaceversion = version;
        // Reset as a whole because make runs several times on one fixture object, and values of
        // the previous case must not carry over.
        ct_ = connectorthread_t{};
        ct_.cc = cc_;
        // The thread structure receives a snapshot of the flag words. Flags set on the connector
        // after make are seen through c_ or cc_ but not through ct_, so flags which the code reads
        // from the thread have to be passed as flags0.
        ct_.connector_flags[0] = connector_getflags(c_, 0);
        ct_.connector_flags[1] = connector_getflags(c_, 1);
    }
    QE *message(const std::string &text, int charcode) {
        QE *qe = qe_create_at(1000);
        // The id is wider than 16 bits on purpose: 0x1FFFF is expected back as
        // user_message_reference 0xFFFF, which shows that the id is cut to two octets and not
        // refused or clamped.
        qe->id_private = 0x1FFFF;  // low 16 bits 0xFFFF
        qe_option_add(qe, ZRP_KEY_DESTADDR, "46701234567");
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
        // Added with an explicit length, since UCS-2 and 8-bit texts may contain NUL octets.
        qe_option_add2(qe, ZRP_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
        qe_option_replaceint(qe, ZRP_KEY_CHARCODE, charcode);
        // The header is left to the entry: the tests release the entry with qe_free0 and never
        // free this header themselves.
        qe->udh = udh_create(UDH_FLAG_FORCE_CONCAT);
        return qe;
    }
    // Cuts the entry into parts, builds each with the builder and decodes
    // what it wrote.  The results of the builder go to rcs.
    std::vector<std::unique_ptr<Decoded>> build(QE *qe, uint32_t command, smpp_build_op_t builder,
                                                std::vector<int> *rcs) {
        // Gives one element per part, in part order, and pushes one result to rcs for the same
        // index. A part that the builder refused has a null element, so a test checks rcs[i]
        // before it looks into got[i].
        std::vector<std::unique_ptr<Decoded>> out;
        // The list does not own its elements (PBUF_FREE_NONE), so the loop frees each part after
        // it has been built and the list afterwards.
        pbuf_t *pdus = pbuf_create(8, 8, PBUF_FREE_NONE);
        int event = 0;
        // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. If the
        // split fails the test is marked as failed and the loop handles whatever parts are in the
        // list.
        EXPECT_EQ(connector_split(cc_, pdus, qe, &event), 0);
        for (int i = 0; i < pbuf_size(pdus); i++) {
            auto *pdu = static_cast<qepdu_t *>(pbuf_getat(pdus, i));
            out.push_back(build_one(pdu, command, builder, rcs));
            qepdu_free(pdu);
        }
        pbuf_free(pdus);
        return out;
    }
    std::unique_ptr<Decoded> build_one(qepdu_t *pdu, uint32_t command, smpp_build_op_t builder,
                                       std::vector<int> *rcs) {
        // Runs one part through the whole outgoing path: builder, record bytes, decoder. The
        // record being built is local and cleared before returning; what the test gets is the
        // decoded one.
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        smpp_build_arg_t arg{};
        arg.command_id = command;
        arg.qepdu = pdu;
        arg.op = &op;
        const int rc = builder(&ct_, &arg);
        rcs->push_back(rc);
        std::unique_ptr<Decoded> d;
        if (rc == 0) {
            // The builder leaves the encoded body in op.data and its result says whether it is
            // usable. Command and sequence number are set here, and smpp_build_record then joins
            // the header and that body.
            op.header.command_id = command;
            op.header.trn = 1;
            vbuf_t bytes;
            vbuf_init0(&bytes);
            smpp_build_record(&bytes, &op.header, &op.data);
            d = std::make_unique<Decoded>();
            // Decoded with the child's version, which decides whether optional parameters are
            // read. A value that travels as a TLV is therefore not visible to a test running at
            // version 33.
            EXPECT_EQ(smpp_decode(&d->op, vbuf_tostring(&bytes), vbuf_length(&bytes), cc_->interfaceversion), 0);
            // The bytes are gone before the test reads the decoded record, so the record must hold
            // its own copies of the values.
            vbuf_freeptr(&bytes);
        }
        smpp_op_clear(&op);
        return d;
    }
    // TearDown does not reset these pointers. After it they must not be used until make has
    // assigned new ones.
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t ct_{};
};

std::string repeat(char ch, int n) { return std::string(static_cast<size_t>(n), ch); }

// ---- outgoing -------------------------------------------------------------------------------

TEST_F(SmppMsg, SubmitSmFromQueueEntriesCarriesEveryFieldByEncoding) {
    // The lengths are chosen around the split. One part holds 160 GSM characters, so 161 need two.
    // A part with a concatenation header holds 153, so 153 * 4 + 10 = 622 characters fill four
    // parts and leave 10 for a fifth.
    struct Case {
        const char *name;
        std::string text;
        int charcode;
        int version;
        int flags0;
        int parts;
        int dcs;
        bool payload;  // text in message_payload, segmentation as TLVs
    } cases[] = {
        {"GSM", "hello", CHARCODE_GSM7, 34, 0, 1, 0x00, false},
        {"UCS-2", std::string("\x04\x1f\x04\x40", 4), CHARCODE_UCS2, 34, 0, 1, 0x08, false},
        {"8-bit", std::string("\x01\x02\xff", 3), CHARCODE_8BIT, 34, 0, 1, 0xF5, false},
        {"GSM 2 parts UDH", repeat('a', 161), CHARCODE_GSM7, 34, 0, 2, 0x00, false},
        {"GSM 5 parts UDH", repeat('b', 153 * 4 + 10), CHARCODE_GSM7, 34, 0, 5, 0x00, false},
        {"2 parts as TLVs", repeat('c', 161), CHARCODE_GSM7, 34, CF0_UDHVIAOPTIONAL, 2, 0x00, true},
        {"5 parts as TLVs", repeat('d', 153 * 4 + 10), CHARCODE_GSM7, 34, CF0_UDHVIAOPTIONAL, 5, 0x00, true},
        {"3.3 GSM", "hi", CHARCODE_GSM7, 33, 0, 1, 0x00, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        make(2, k.version, k.flags0);
        QE *qe = message(k.text, k.charcode);
        // Asks for a report once per message. The check on registered_delivery below expects the
        // request in the first part and 0 in the later ones, so a text of five parts does not ask
        // for five reports.
        qe_option_replaceint(qe, ZRP_KEY_DLR, 0x1);
        std::vector<int> rcs;
        auto got = build(qe, SMPP_SUBMIT_SM, smpp_build_submit, &rcs);
        ASSERT_EQ(static_cast<int>(got.size()), k.parts);
        std::string joined;
        // Minus one means that no part has been seen yet. The first part sets the reference and
        // the following ones must repeat it, or a receiver could not join them.
        int ref = -1;
        for (int i = 0; i < k.parts; i++) {
            SCOPED_TRACE(i);
            ASSERT_EQ(rcs[static_cast<size_t>(i)], 0);
            const smpp_op_t &op = got[static_cast<size_t>(i)]->op;
            EXPECT_EQ(op.header.command_id, SMPP_SUBMIT_SM);
            EXPECT_EQ(str(op.sourceaddr), "4670");
            EXPECT_EQ(str(op.destaddr), "46701234567");
            EXPECT_EQ(op.data_coding, k.dcs);
            EXPECT_EQ(op.registered_delivery, i == 0 ? 1 : 0);
            EXPECT_EQ(op.priority_flag, 0);
            EXPECT_EQ(op.protocol_id, 0);
            EXPECT_EQ(op.replace_if_present, 0);
            // The entry gives no type or numbering plan for its addresses, so the test checks
            // bounds and leaves the exact values open.
            EXPECT_GE(op.sourceaddrton, 0);
            EXPECT_LE(op.sourceaddrton, 6);
            EXPECT_GE(op.destaddrton, 0);
            EXPECT_LE(op.destaddrnpi, 18);
            const bool multi = k.parts > 1;
            // The reference travels as a TLV, and the decoder reads none at version 33, so the 3.3
            // case cannot check it.
            if (k.version > 33) {
                EXPECT_EQ(op.user_message_reference, 0xFFFF);
            }
            if (multi && !k.payload) {
                // standard header: 05 00 03 ref max seq
                const std::string sm = str(op.shortmessage);
                // Fatal, because the lines below index up to sm[5] and cut the first six octets
                // off.
                ASSERT_GE(sm.size(), 6u);
                EXPECT_EQ(op.esm_class & 0x40, 0x40);
                EXPECT_EQ(sm[0], '\x05');
                EXPECT_EQ(sm[1], '\x00');
                // The casts matter where char is signed: a reference of 0x80 or more would
                // otherwise compare as a negative number, and the -1 test on ref would no longer
                // mean unset.
                EXPECT_EQ(static_cast<unsigned char>(sm[4]), k.parts);
                EXPECT_EQ(static_cast<unsigned char>(sm[5]), i + 1);
                if (ref < 0) ref = static_cast<unsigned char>(sm[3]);
                EXPECT_EQ(static_cast<unsigned char>(sm[3]), ref);
                joined += sm.substr(6);
            } else if (multi) {
                // With segmentation in TLVs the text has no header in front, so the header bit
                // 0x40 must be clear and the whole short message is joined without cutting
                // anything off.
                EXPECT_EQ(op.esm_class & 0x40, 0);
                EXPECT_EQ(op.sar_total_segments, k.parts);
                EXPECT_EQ(op.sar_segment_seqnum, i + 1);
                if (ref < 0) ref = op.sar_msg_ref_num;
                EXPECT_EQ(op.sar_msg_ref_num, ref);
                joined += str(op.shortmessage);
            } else {
                EXPECT_EQ(op.esm_class, 0);
                joined += str(op.shortmessage);
            }
        }
        // Joining the parts must give back the exact text, so a character lost or doubled at a cut
        // fails here even when every single part looks right.
        EXPECT_EQ(joined, k.text);
        qe_free0(qe);
        TearDown();
        SetUp();
    }
}

TEST_F(SmppMsg, LongTextGoesToMessagePayloadAndIsRefusedOnVersion33) {
    // The hand-made part carries a six-octet header. 200 + 6 = 206 octets fit the one-octet length
    // of short_message, but 250 + 6 = 256 do not and must move to message_payload. At version 33
    // that parameter does not exist, so 300 octets have nowhere to go and the build is refused.
    struct Case {
        const char *name;
        int version;
        int textlen;
        uint32_t command;
        smpp_build_op_t builder;
        int rc;
        bool payload;
    } cases[] = {
        {"200 bytes + header in short_message", 34, 200, SMPP_SUBMIT_SM, smpp_build_submit, 0, false},
        {"250 bytes + header in message_payload", 34, 250, SMPP_SUBMIT_SM, smpp_build_submit, 0, true},
        {"300 bytes on 3.4", 34, 300, SMPP_SUBMIT_SM, smpp_build_submit, 0, true},
        {"300 bytes on 3.3 refused, never sent empty", 33, 300, SMPP_SUBMIT_SM, smpp_build_submit,
         SMPP_BUILD_REFUSED, false},
        {"deliver_sm 300 bytes on 3.3 refused", 33, 300, SMPP_DELIVER_SM, smpp_build_submit, SMPP_BUILD_REFUSED,
         false},
        {"data_sm always message_payload", 34, 10, SMPP_DATA_SM, smpp_build_data, 0, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        make(k.command == SMPP_DELIVER_SM ? 1 : 2, k.version);
        // The entry's own text is empty. The text under test is placed in the part, so a builder
        // that took it from the entry would fail.
        QE *qe = message("", CHARCODE_8BIT);
        // The part is put together by hand instead of by connector_split, which would cut the text
        // to the connector's message length before the builder saw it.
        qepdu_t pdu{};
        pdu.qe = qe;
        pdu.charcode = CHARCODE_8BIT;
        pdu.udh = udh_create(0);
        // Reference 7, part 1 of 2. These values make the builder write a concatenation header,
        // which gives the extra six octets counted below.
        pdu.udh->concatref = 7;
        pdu.udh->concatmax = 2;
        pdu.udh->concatseq = 1;
        vbuf_init0(&pdu.sourceaddr);
        vbuf_init0(&pdu.destaddr);
        vbuf_init0(&pdu.msg);
        vbuf_append(&pdu.sourceaddr, "4670");
        vbuf_append(&pdu.destaddr, "4671");
        const std::string text = repeat('x', k.textlen);
        vbuf_append2(&pdu.msg, text.data(), k.textlen);
        std::vector<int> rcs;
        auto d = build_one(&pdu, k.command, k.builder, &rcs);
        EXPECT_EQ(rcs[0], k.rc);
        if (k.rc == 0) {
            ASSERT_NE(d, nullptr);
            const smpp_op_t &op = d->op;
            // Binding the temporary string to a const reference keeps it alive to the end of this
            // block. The next line checks that the other field is empty, so the text is not sent
            // twice.
            const std::string &where = k.payload ? str(op.message_payload) : str(op.shortmessage);
            EXPECT_EQ(k.payload ? str(op.shortmessage) : str(op.message_payload), "");
            ASSERT_GE(where.size(), static_cast<size_t>(k.textlen));
            // Compares the tail, because the header stands in front of the text. For data_sm the
            // exact size is left open; for the other commands it must be the text plus six.
            EXPECT_EQ(where.substr(where.size() - static_cast<size_t>(k.textlen)), text);
            if (k.command != SMPP_DATA_SM) {
                EXPECT_EQ(where.size(), static_cast<size_t>(k.textlen) + 6);
            }
        }
        // The part lives on the stack, so its header and its three buffers are freed one by one
        // and not with qepdu_free as in build.
        udh_free(pdu.udh);
        vbuf_freeptr(&pdu.sourceaddr);
        vbuf_freeptr(&pdu.destaddr);
        vbuf_freeptr(&pdu.msg);
        qe_free0(qe);
        TearDown();
        SetUp();
    }
}

TEST_F(SmppMsg, ReceiptsAndReportWishes) {
    // At version 33 a receipt has its own result code, different from the plain refusal, so a
    // caller can tell the two apart.
    make(2, 33);
    QE *qe = message("id:1 stat:DELIVRD", CHARCODE_GSM7);
    qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
    std::vector<int> rcs;
    auto got = build(qe, SMPP_SUBMIT_SM, smpp_build_submit, &rcs);
    ASSERT_EQ(rcs.size(), 1u);
    EXPECT_EQ(rcs[0], SMPP_BUILD_DLR_ON_33);
    qe_free0(qe);

    // Success and failure together give 0x11: 1 asks for the final receipt and 0x10 adds the
    // intermediate notification. Failure alone gives 2. Success alone gives 3, which the checks
    // below expect from version 5.0 on and as 0 before that.
    EXPECT_EQ(smpp_dlrvalue(cc_, 0x1 | 0x2, SMPP_SUBMIT_SM, 0), 0x11);
    EXPECT_EQ(smpp_dlrvalue(cc_, 0x8, SMPP_SUBMIT_SM, 0), 2);
    EXPECT_EQ(smpp_dlrvalue(cc_, 0x10, SMPP_SUBMIT_SM, 0), 0);  // needs 5.0
    cc_->interfaceversion = 50;
    EXPECT_EQ(smpp_dlrvalue(cc_, 0x10, SMPP_SUBMIT_SM, 0), 3);
    // With 1 as the last argument the same wish gives 0, as with the parts after the first in the
    // submit_sm cases.
    EXPECT_EQ(smpp_dlrvalue(cc_, 0x1, SMPP_SUBMIT_SM, 1), 0);
}

// A report message on 3.4 goes out as the receipt text of its connector's
// format, with its state and id as parameters too.
TEST_F(SmppMsg, ReportGoesOutAsReceiptTextWithStateAndId) {
    make(2, 34);
    QE *qe = message("the original text", CHARCODE_GSM7);
    qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
    qe_option_replace(qe, ZRP_KEY_MESSAGEIDIN, "ABC123");
    // The state is given in the engine's numbering. The expected TLV value below is computed with
    // smpp_statusfromzrp, so this test checks that the mapping is applied and not which number it
    // gives.
    qe_option_replaceint(qe, ZRP_KEY_STATUS, 2);
    std::vector<int> rcs;
    auto got = build(qe, SMPP_SUBMIT_SM, smpp_build_submit, &rcs);
    ASSERT_EQ(rcs.size(), 1u);
    ASSERT_EQ(rcs[0], 0);
    ASSERT_EQ(got.size(), 1u);
    const smpp_op_t &op = got[0]->op;
    const std::string text(vbuf_tostring(&op.shortmessage), vbuf_length(&op.shortmessage));
    // rfind with position 0 tests for a prefix. The entry's own text must not appear anywhere,
    // since the receipt text replaces it, and the receipt must not ask for a receipt itself.
    EXPECT_EQ(text.rfind("id:ABC123", 0), 0u) << text;
    EXPECT_EQ(text.find("the original text"), std::string::npos);
    EXPECT_EQ(op.message_state2, smpp_statusfromzrp(2));
    EXPECT_STREQ(vbuf_tostring(&op.receipted_message_id), "ABC123");
    EXPECT_EQ(op.registered_delivery, 0);
    qe_free0(qe);
}

// Under HEXID the client was given its id in hexadecimal: the receipt's
// text and its receipted_message_id both carry that form.
TEST_F(SmppMsg, ReceiptIdInTextAndParameterIsTheOneTheClientWasGiven) {
    struct Case {
        int flags0;
        const char *want;
    } cases[] = {{0, "31"}, {CF0_HEXID, "1F"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.want);
        // The id is stored as decimal text in both cases. 31 is 0x1F, so with the flag the client
        // has to see 1F. The flag is passed through make so that the thread's snapshot contains it
        // too.
        make(1, 34, k.flags0);
        QE *qe = message("x", CHARCODE_GSM7);
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
        qe_option_replace(qe, ZRP_KEY_MESSAGEIDIN, "31");
        qe_option_replaceint(qe, ZRP_KEY_STATUS, 1);
        std::vector<int> rcs;
        auto got = build(qe, SMPP_DELIVER_SM, smpp_build_submit, &rcs);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(rcs[0], 0);
        const std::string text = str(got[0]->op.shortmessage);
        // The blank after the id is part of the prefix, so a longer id such as 310 would not pass
        // for 31.
        EXPECT_EQ(text.rfind(std::string("id:") + k.want + " ", 0), 0u) << text;
        EXPECT_EQ(str(got[0]->op.receipted_message_id), k.want);
        qe_free0(qe);
        TearDown();
        SetUp();
    }
}

// ---- incoming -------------------------------------------------------------------------------

TEST_F(SmppMsg, ReceivedMessagesBecomeQueueEntries) {
    make(1, 34);
    // registered_delivery is mapped back the way smpp_dlrvalue maps it out: 0x11 becomes 0x3, 2
    // becomes 0x8 and 3 becomes 0x10. In the last row the header claims nine octets after its
    // length while three follow, so the message is refused.
    struct Case {
        const char *name;
        uint32_t command;
        std::string sm;
        int esm;
        int dcs;
        int regdel;
        int status;
        std::string message;
        int dlr;
        int charcode;
    } cases[] = {
        {"GSM submit_sm", SMPP_SUBMIT_SM, "hello", 0, 0, 0x11, 0, "hello", 0x3, CHARCODE_GSM7},
        {"UCS-2 deliver_sm", SMPP_DELIVER_SM, std::string("\x00\x41", 2), 0, 8, 2, 0, std::string("\x00\x41", 2),
         0x8, CHARCODE_UCS2},
        {"8-bit data with header", SMPP_SUBMIT_SM, std::string("\x05\x00\x03\x09\x02\x01\xAA\xBB", 8), 0x40, 4, 3,
         0, std::string("\xAA\xBB", 2), 0x10, CHARCODE_8BIT},
        {"header longer than the text", SMPP_SUBMIT_SM, std::string("\x09\x00\x03\x09", 4), 0x40, 4, 0,
         SMPP_STATUS_INVOPTPARAM, "", -1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        op.header.command_id = k.command;
        vbuf_append(&op.sourceaddr, "4670001");
        vbuf_append(&op.destaddr, "4670000");
        op.sourceaddrton = 1;
        op.sourceaddrnpi = 1;
        op.destaddrton = 2;
        op.destaddrnpi = 9;
        op.esm_class = k.esm;
        op.data_coding = k.dcs;
        op.registered_delivery = k.regdel;
        // more_messages_to_send 1 is expected as MMS 1, and dest_addr_subunit 3 as message class
        // 2, which is one lower.
        op.more_messages_to_send = 1;
        op.dest_addr_subunit = 3;
        vbuf_append(&op.service_type, "WAP");
        vbuf_append2(&op.shortmessage, k.sm.data(), static_cast<int>(k.sm.size()));
        smpp_op_t resp;
        smpp_op_init(&resp, nullptr, 0);
        // The handler receives the response record and returns the new entry in r.qe. On success
        // the test owns that entry and frees it; on refusal r.qe must still be null.
        connectorresp_t r{};
        r.respop = &resp;
        const int status = smpp_handle_submit(&ct_, &op, &r);
        EXPECT_EQ(status, k.status);
        if (status == 0) {
            ASSERT_NE(r.qe, nullptr);
            QE *qe = r.qe;
            EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_SOURCEADDR), "4670001");
            EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_DESTADDR), "4670000");
            EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_DESTADDRTON, -1), 2);
            EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_DESTADDRNPI, -1), 9);
            EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_DLR, -1), k.dlr);
            EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_CHARCODE, -1), k.charcode);
            EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_MMS, -1), 1);
            EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_MSGCLASS, -1), 2);
            EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_SERVICETYPE), "WAP");
            int len = 0;
            const char *m = qe_get_message(qe, &len, nullptr);
            EXPECT_EQ(std::string(m != nullptr ? m : "", static_cast<size_t>(len)), k.message);
            // Reached by the third row alone, since the other row with 0x40 is refused. Its header
            // 05 00 03 09 02 01 reads as reference 9, two parts, part 1, and the message that
            // remains is AA BB.
            if (k.esm == 0x40) {
                ASSERT_NE(qe->udh, nullptr);
                EXPECT_EQ(qe->udh->concatref, 9);
                EXPECT_EQ(qe->udh->concatmax, 2);
                EXPECT_EQ(qe->udh->concatseq, 1);
                // The header is also kept as received. Its length is 6: the length octet 05 and
                // the five octets it counts.
                int ulen = 0;
                qe_option_get2(qe, ZRP_KEY_ORIGINAL_UDH, &ulen);
                EXPECT_EQ(ulen, 6);
            }
            qe_free0(qe);
        } else {
            EXPECT_EQ(r.qe, nullptr);
        }
        // The handler leaves both records to its caller, whatever its status, so they are cleared
        // on both paths.
        smpp_op_clear(&resp);
        smpp_op_clear(&op);
    }
}

TEST_F(SmppMsg, SegmentationTlvsBecomeConcatenationValues) {
    // A data_sm has no short_message, so the text is given as message_payload. No header bit is
    // set, and the concatenation values have to come from the three sar parameters.
    make(1, 34);
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    op.header.command_id = SMPP_DATA_SM;
    vbuf_append(&op.sourceaddr, "4670001");
    vbuf_append(&op.destaddr, "4670000");
    op.esm_class = 0;
    op.data_coding = 0;
    op.sar_msg_ref_num = 77;
    op.sar_total_segments = 3;
    op.sar_segment_seqnum = 2;
    op.destport = 2948;
    // Relative form: zero years, zero months, one day. It is expected as 86400 seconds.
    vbuf_append(&op.validity_period, "000001000000000R");
    vbuf_append(&op.message_payload, "part two");
    smpp_op_t resp;
    smpp_op_init(&resp, nullptr, 0);
    connectorresp_t r{};
    r.respop = &resp;
    ASSERT_EQ(smpp_handle_submit(&ct_, &op, &r), 0);
    ASSERT_NE(r.qe, nullptr);
    EXPECT_EQ(qe_option_getint(r.qe, ZRP_KEY_CONCATSMSREF, -1), 77);
    EXPECT_EQ(qe_option_getint(r.qe, ZRP_KEY_CONCATSMSMAX, -1), 3);
    EXPECT_EQ(qe_option_getint(r.qe, ZRP_KEY_CONCATSMSSEQ, -1), 2);
    EXPECT_EQ(qe_option_getint(r.qe, ZRP_KEY_DESTPORT, -1), 2948);
    EXPECT_EQ(qe_option_gettime(r.qe, ZRP_KEY_VP, -1), 86400);
    int len = 0;
    const char *m = qe_get_message(r.qe, &len, nullptr);
    EXPECT_EQ(std::string(m, static_cast<size_t>(len)), "part two");
    qe_free0(r.qe);
    smpp_op_clear(&resp);
    smpp_op_clear(&op);
}

TEST_F(SmppMsg, TimeFieldsAreReadInEveryForm) {
    make(1, 34);
    const time_t now = 1700000000;  // 2023-11-14 22:13:20 UTC
    // The current time is passed in, so the absolute forms give fixed results. A relative time
    // does not depend on it.
    EXPECT_EQ(smpp_parsevp(cc_, "000001000000000R", now), 86400);
    // An ending that is neither R, + nor - gives 0, and so does a text that is too short. A null
    // pointer gives -1, which keeps a missing field apart from an unreadable one.
    EXPECT_EQ(smpp_parsevp(cc_, "000001000000000X", now), 0);
    EXPECT_EQ(smpp_parsevp(cc_, "0101", now), 0);
    EXPECT_EQ(smpp_parsevp(cc_, nullptr, now), -1);
    EXPECT_EQ(smpp_parsevp(cc_, "231114231320000+", now), 3600);  // one hour later, UTC
    // The two digits before the sign are quarter hours: 04 is one hour. 00:13:20 at UTC+1 is
    // 23:13:20 UTC, one hour after now. With a minus sign the hour is added instead, so 22:13:20
    // also becomes 23:13:20.
    EXPECT_EQ(smpp_parsevp(cc_, "231115001320004+", now), 3600);  // the same instant at UTC+1
    EXPECT_EQ(smpp_parsevp(cc_, "231114221320004-", now), 3600);  // and at UTC-1
}

TEST_F(SmppMsg, DeliverSmCarriesNoTimesAndSubmitSmDoes) {
    for (int type : {1, 2}) {
        SCOPED_TRACE(type);
        make(type, 34);
        QE *qe = message("hi", CHARCODE_GSM7);
        // One hour ahead on the engine's own clock, so that the time is still in the future when
        // the PDU is built.
        qe_option_replacetime(qe, ZRP_KEY_DELTIME, xgetsecs2("test") + 3600);
        std::vector<int> rcs;
        auto got = build(qe, type == 1 ? SMPP_DELIVER_SM : SMPP_SUBMIT_SM, smpp_build_submit, &rcs);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(rcs[0], 0);
        // An absolute time is 16 characters long. The length alone is compared, because the text
        // depends on when the test runs.
        EXPECT_EQ(str(got[0]->op.schedule_delivery_time).size(), type == 1 ? 0u : 16u);
        qe_free0(qe);
        TearDown();
        SetUp();
    }
}

// The connector's sender packing, replacement and USSD operation against
// the entry's own values.
TEST_F(SmppMsg, ConnectorSettingsForSenderReplacementAndUssd) {
    // The packed form of "ABC" can be followed by hand. The septets 41, 42 and 43 pack to 41 E1
    // 10. Their 21 bits fill six half octets, so 06 stands in front, and the address is sent as
    // the hexadecimal text 0641E110.
    struct Case {
        const char *name;
        uint32_t command;
        int version;
        int flags0;
        const char *source;
        int sourceton;       // entry's SOURCEADDRTON, -1 none
        int force_replace;   // FORCE_REPLACEIFPRESENT, -1 unset
        int entry_replace;   // entry's REPLACEIFPRESENT, -1 none
        int conn_ussd;       // USSD_SERVICE_OP, -1 unset
        int entry_ussd;      // entry's SMPP_USSD_SERVICE_OP, -1 none
        const char *want_source;
        int want_replace;
        int want_ussd;       // -1 absent
    } cases[] = {
        {"alphanumeric packed", SMPP_SUBMIT_SM, 34, CF0_SOURCEADDR_GSM, "ABC", 5, -1, -1, -1, -1, "0641E110", 0, -1},
        {"numeric not packed", SMPP_SUBMIT_SM, 34, CF0_SOURCEADDR_GSM, "4670", 1, -1, -1, -1, -1, "4670", 0, -1},
        {"alphanumeric without the setting", SMPP_SUBMIT_SM, 34, 0, "ABC", 5, -1, -1, -1, -1, "ABC", 0, -1},
        {"deliver_sm packed too", SMPP_DELIVER_SM, 34, CF0_SOURCEADDR_GSM, "ABC", 5, -1, -1, -1, -1, "0641E110", 0,
         -1},
        {"forced replacement", SMPP_SUBMIT_SM, 34, 0, "4670", -1, 1, -1, -1, -1, "4670", 1, -1},
        {"forced 0 leaves the entry's", SMPP_SUBMIT_SM, 34, 0, "4670", -1, 0, 1, -1, -1, "4670", 1, -1},
        {"entry's replacement", SMPP_SUBMIT_SM, 34, 0, "4670", -1, -1, 1, -1, -1, "4670", 1, -1},
        {"no replacement in deliver_sm", SMPP_DELIVER_SM, 34, 0, "4670", -1, 1, 1, -1, -1, "4670", 0, -1},
        {"connector's ussd operation", SMPP_SUBMIT_SM, 34, 0, "4670", -1, -1, -1, 17, -1, "4670", 0, 17},
        {"ussd operation 0 is sent", SMPP_SUBMIT_SM, 34, 0, "4670", -1, -1, -1, 0, -1, "4670", 0, 0},
        {"entry's ussd operation wins", SMPP_SUBMIT_SM, 34, 0, "4670", -1, -1, -1, 17, 3, "4670", 0, 3},
        {"no ussd operation on 3.3", SMPP_SUBMIT_SM, 33, 0, "4670", -1, -1, -1, 17, -1, "4670", 0, -1},
        {"no ussd operation in deliver_sm", SMPP_DELIVER_SM, 34, 0, "4670", -1, -1, -1, 17, -1, "4670", 0, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        make(k.command == SMPP_DELIVER_SM ? 1 : 2, k.version, k.flags0);
        // Takes away the forced type and numbering plan in both directions and for both addresses.
        // Otherwise a forced value could hide the entry's type 5, which marks the sender as
        // alphanumeric and decides about packing.
        for (auto &inout : c_->addressinfo)
            for (auto &side : inout) side[ADDRESSINFO_FORCED].ton = side[ADDRESSINFO_FORCED].npi = -1;
        c_->replace_if_present = k.force_replace;
        c_->smpp_ussd_service_op = k.conn_ussd;
        QE *qe = message("hi", CHARCODE_GSM7);
        // Replaces the sender that message already added; a second option under the same key would
        // leave two senders on the entry.
        qe_option_replace(qe, ZRP_KEY_SOURCEADDR, k.source);
        if (k.sourceton >= 0) qe_option_replaceint(qe, ZRP_KEY_SOURCEADDRTON, k.sourceton);
        if (k.entry_replace >= 0) qe_option_replaceint(qe, ZRP_KEY_REPLACEIFPRESENT, k.entry_replace);
        if (k.entry_ussd >= 0) qe_option_replaceint(qe, ZRP_KEY_SMPP_USSD_SERVICE_OP, k.entry_ussd);
        std::vector<int> rcs;
        auto got = build(qe, k.command, smpp_build_submit, &rcs);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(rcs[0], 0);
        const smpp_op_t &op = got[0]->op;
        EXPECT_EQ(str(op.sourceaddr), k.want_source);
        if (k.sourceton >= 0) {
            EXPECT_EQ(op.sourceaddrton, k.sourceton);
        }
        EXPECT_EQ(op.replace_if_present, k.want_replace);
        // The operation is read as an option with -1 as the default. That separates a parameter
        // that was not sent from an operation of 0, which is a valid value and has its own row.
        EXPECT_EQ(zrp_oh_getint(&op.oh, SMPP_TAG_USSD_SERVICE_OP, -1), k.want_ussd);
        qe_free0(qe);
        TearDown();
        SetUp();
    }
}

// The packed sender's readable form stays with the PDU for its log.
TEST_F(SmppMsg, PackedSenderKeepsItsReadableForm) {
    make(2, 34, CF0_SOURCEADDR_GSM);
    c_->addressinfo[ADDRESSINFO_OUT][ADDRESSINFO_SOURCE][ADDRESSINFO_FORCED].ton = -1;
    QE *qe = message("hi", CHARCODE_GSM7);
    qe_option_replace(qe, ZRP_KEY_SOURCEADDR, "Zav");
    qe_option_replaceint(qe, ZRP_KEY_SOURCEADDRTON, 5);
    // Splits and fills the record directly instead of going through build, because the readable
    // form is not sent and a decoded record would not have it.
    pbuf_t *pdus = pbuf_create(8, 8, PBUF_FREE_NONE);
    int event = 0;
    ASSERT_EQ(connector_split(cc_, pdus, qe, &event), 0);
    ASSERT_EQ(pbuf_size(pdus), 1);
    auto *pdu = static_cast<qepdu_t *>(pbuf_getat(pdus, 0));
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    smpp_add_addresses(cc_, &op, pdu, 0);
    EXPECT_EQ(str(op.sourceaddr_readable), "Zav");
    vbuf_t want;
    vbuf_init0(&want);
    // The expected address comes from the same encoder the code uses, so this shows that packing
    // took place. The exact octets are pinned by the ABC rows in the previous test.
    encode_alphanumeric_address("Zav", &want);
    EXPECT_EQ(str(op.sourceaddr), str(want));
    vbuf_freeptr(&want);
    smpp_op_clear(&op);
    qepdu_free(pdu);
    pbuf_free(pdus);
    qe_free0(qe);
}

TEST_F(SmppMsg, CustomAndNetworkTlvsGoOutAndComeIn) {
    make(2, 34);
    connector_setflags(c_, 1, CF1_ALLOW_CUSTOM_OPTIONS_OUT);
    // The network is sent as one value under the configured tag, MNC first: "01" and "262" give
    // 01262.
    c_->smpp_key_for_mncmcc = 0x1420;
    c_->smpp_key_for_msc = 0;  // off
    QE *qe = message("hi", CHARCODE_GSM7);
    qe_option_add(qe, ZRP_KEY_SMPPOPTION, "0x1500:4142");
    qe_option_add(qe, ZRP_KEY_SMPPOPTION, "0x0100:4344");  // below the custom range
    qe_option_add(qe, ZRP_KEY_MNC, "01");
    qe_option_add(qe, ZRP_KEY_MCC, "262");
    qe_option_add(qe, ZRP_KEY_MSC, "4912345");
    // Layout of a custom option: one octet with the length of the tag text, the tag in decimal
    // digits, then the value up to the end. Here 4, "5377", "xyz".
    const std::string custom = std::string("\x04") + "5377" + "xyz";  // tag 5377 = 0x1501
    qe_option_add2(qe, ZRP_KEY_CUSTOM_OPTION, custom.data(), static_cast<int>(custom.size()));
    std::vector<int> rcs;
    auto got = build(qe, SMPP_SUBMIT_SM, smpp_build_submit, &rcs);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(rcs[0], 0);
    const smpp_op_t &op = got[0]->op;
    int len = 0;
    const char *v = zrp_oh_get2(&op.oh, 0x1500, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v, static_cast<size_t>(len)), "AB");
    EXPECT_EQ(zrp_oh_get(&op.oh, 0x0100), nullptr);
    v = zrp_oh_get2(&op.oh, 0x1420, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v, static_cast<size_t>(len)), "01262");
    v = zrp_oh_get2(&op.oh, 0x1501, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v, static_cast<size_t>(len)), "xyz");
    qe_free0(qe);
    // The second half needs an incoming connector, so the outgoing one is removed first.
    TearDown();
    SetUp();

    // Incoming: an unknown TLV in the custom range is kept as SMPPOPTION.
    make(1, 34);
    connector_setflags(c_, 1, CF1_ALLOW_CUSTOM_OPTIONS_IN);
    smpp_op_t in;
    smpp_op_init(&in, nullptr, 0);
    in.header.command_id = SMPP_SUBMIT_SM;
    vbuf_append(&in.sourceaddr, "4670001");
    vbuf_append(&in.destaddr, "4670000");
    in.esm_class = 0;
    in.data_coding = 0;
    vbuf_append(&in.shortmessage, "x");
    zrp_option_replace2(&in.oh, 0x1500, "AB", 2);
    smpp_op_t resp;
    smpp_op_init(&resp, nullptr, 0);
    connectorresp_t r{};
    r.respop = &resp;
    ASSERT_EQ(smpp_handle_submit(&ct_, &in, &r), 0);
    ASSERT_NE(r.qe, nullptr);
    // Read back, the tag is decimal and the value hexadecimal: 0x1500 is 5376 and "AB" is 4142.
    // The outgoing half above writes the same tag as 0x1500.
    EXPECT_STREQ(qe_option_get(r.qe, ZRP_KEY_SMPPOPTION), "5376:4142");
    qe_free0(r.qe);
    smpp_op_clear(&resp);
    smpp_op_clear(&in);
}

// ---- ids ---------------------------------------------------------------------------------

TEST_F(SmppMsg, ResponseMessageIdIsHexOrDecimal) {
    struct Case {
        int flags0;
        uint32_t command;
        const char *want;
    } cases[] = {
        {0, SMPP_RESP | SMPP_SUBMIT_SM, "31"},
        {CF0_HEXID, SMPP_RESP | SMPP_SUBMIT_SM, "1F"},
        {CF0_HEXID, SMPP_RESP | SMPP_DATA_SM, "1F"},
        {0, SMPP_RESP | SMPP_DELIVER_SM, ""},
    };
    for (const Case &k : cases) {
        make(1, 34, k.flags0);
        // The id holds a number and its text side by side. 31 prints as 1F in hexadecimal, so the
        // two forms cannot be mixed up. The deliver_sm response stays without an id.
        qeid_t id{};
        id.i = 31;
        snprintf(id.s, sizeof id.s, "31");
        smpp_op_t resp;
        smpp_op_init(&resp, nullptr, 0);
        resp.header.command_id = k.command;
        smpp_add_message_id(&ct_, &id, &resp);
        EXPECT_EQ(str(resp.messageid), k.want);
        smpp_op_clear(&resp);
        TearDown();
        SetUp();
    }
    char buf[24];
    // The largest signed 64-bit value takes 16 digits and the terminating NUL, which fits the 24
    // octets.
    smpp_print_hexid_int(buf, 0x7FFFFFFFFFFFFFFFLL);
    EXPECT_STREQ(buf, "7FFFFFFFFFFFFFFF");

    // Both letter cases are converted, and a text that is not entirely hexadecimal is left as it
    // was, so an id of another form survives.
    for (auto [in, want] : {std::pair<const char *, const char *>{"1F", "31"}, {"1f", "31"}, {"abc-1", "abc-1"}}) {
        vbuf_t id;
        vbuf_init0(&id);
        vbuf_append(&id, in);
        smpp_hex_to_decimal(nullptr, &id);
        EXPECT_EQ(str(id), want) << in;
        vbuf_freeptr(&id);
    }
}

TEST_F(SmppMsg, DelayedAnswerToAnIdleChildIsDroppedAndItsRecordFreed) {
    make(1, 34);
    // States the precondition: with no session on the child there is nobody to send the answer to.
    ASSERT_TRUE(cc_isidle(cc_));
    QE *qe = qe_create_at(1000);
    // The record and its free function are set together. After the first call the pointer must be
    // null, otherwise freeing the entry at the end could release the record a second time.
    qe->proxydata = smpp_pd_create(SMPP_SUBMIT_SM, 7, cc_);
    qe->proxydata_free = smpp_pd_free;
    qe->post_response = smpp_post_response;
    smpp_post_response(cc_, qe, 0);
    EXPECT_EQ(qe->proxydata, nullptr);
    EXPECT_EQ(qe->post_response, nullptr);
    smpp_post_response(cc_, qe, 0);  // nothing left: only the callback is cleared
    qe_free0(qe);
}

TEST_F(SmppMsg, GatewayIdIsKeptForLaterRequests) {
    struct Case {
        int flags0;
        int flags1;
        const char *want;
    } cases[] = {{0, 0, nullptr}, {0, CF1_SAVE_SMSCIDS_IN, "31"}, {CF0_HEXID, CF1_SAVE_SMSCIDS_IN, "1F"}};
    for (const Case &k : cases) {
        make(1, 34, k.flags0);
        if (k.flags1 != 0) connector_setflags(c_, 1, k.flags1);
        // Without CF1_SAVE_SMSCIDS_IN the entry gets no MESSAGEIDIN. With it the id is stored in
        // the form the client sees, so 31 becomes 1F under HEXID.
        QE *qe = qe_create_at(1000);
        qe->id_private = 31;
        smpp_update_id(cc_, nullptr, qe);
        const char *got = qe_option_get(qe, ZRP_KEY_MESSAGEIDIN);
        if (k.want == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, k.want);
        qe_free0(qe);
        TearDown();
        SetUp();
    }
}

TEST_F(SmppMsg, RetryHintOnQueueFullOrThrottled) {
    make(2, 34);
    // The first call passes 0 as its second argument and must leave the low bit of retryflags
    // clear. The second passes 1 with the throttling status 0x58 and must set the bit together
    // with a hold of one second.
    smpp_update_retries(cc_, 0, 4, SMPP_STATUS_MSGQFUL);
    EXPECT_EQ(cc_->retryflags & 1, 0);
    smpp_update_retries(cc_, 1, 4, 0x58);
    EXPECT_EQ(cc_->retryflags & 1, 1);
    EXPECT_EQ(cc_->holddelay.tv_sec, 1);
}

}  // namespace
