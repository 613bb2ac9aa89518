// SMPP delivery receipts: receipt texts (the normal form in its variants,
// the fixed-column form, garbage) against the parsed record; ids made
// decimal from hexadecimal; outgoing receipt texts byte for byte; whole
// receipts (text and TLVs) matched to a pending report in a real report
// store on LevelDB in a temporary directory.
#include "drivers/smpp_dlr.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/list.h"
#include "base/protocol.h"
#include "base/xstr.h"
#include "base/xtime.h"
#include "drivers/smpp_session.h"
#include "drivers/smpp_status.h"
#include "engine/connectorops.h"
#include "engine/connectorqueue.h"
#include "engine/dlrreceipt.h"
#include "store/dlr_db.h"
#include "store/ldb.h"
#include "store/seqno.h"
#include "support/engine_env.h"
#include "support/hook_standins.h"
#include "support/tmpdir.h"

namespace {

// The call runs during static initialization, before gtest starts the first test. The pointer only
// gives that call a place at namespace scope.
const auto *const kEnv = zavtest::add_engine_environment();

// A copy of the fields of a dlrinfo_t, held in types of its own so that it outlives the record,
// which parse() frees before it returns.
struct Parsed {
    int result;
    std::string keyword;
    int status;
    std::string stat;
    std::string err;
    std::string text;
    time_t sdate;
    time_t ddate;
};

// Runs one receipt text through smpp_handle_dlr_body and hands back what it left in the record.
// The prior argument is the status the record holds beforehand, which decides what an unknown stat
// word leads to.
Parsed parse(const std::string &text, int prior = ZRP_STATUS_NOT_SET) {
    EXPECT_EQ(smpp_initialize_regexps(), 0);
    dlrinfo_t *info = dlrinfo_create();
    info->status = static_cast<zrp_status_t>(prior);
    // The record borrows the bytes of the string, which outlives it because the record is freed
    // within this call. The length goes along explicitly, so NUL bytes inside the text count as
    // text.
    info->mess = text.data();
    info->messlen = static_cast<int>(text.size());
    Parsed p;
    p.result = smpp_handle_dlr_body(nullptr, info);
    p.keyword = vbuf_tostring(&info->keyword);
    p.status = info->status;
    p.stat = vbuf_tostring(&info->statustext);
    p.err = vbuf_tostring(&info->err);
    p.text = vbuf_tostring(&info->infotext);
    p.sdate = info->sdate;
    p.ddate = info->ddate;
    dlrinfo_free(info);
    return p;
}

// Result 1 means that the text gave an id and a known status. Result 0 does not mean an untouched
// record: with stat:DELIVRDX the id "1" and err "000" are filled in and only the status stays
// unset, while a text that lacks the done date leaves every checked field empty.
TEST(SmppReceiptText, FormsOfTheTextGiveIdStatusErrAndText) {
    struct Case {
        const char *name;
        std::string text;
        int result;
        const char *keyword;
        int status;
        const char *err;
        const char *infotext;
    };
    // A fixed-column text is 10+3+3+10+10+7+3 = 46 characters: 0000000123, 001, 001, 2012141200,
    // 2012141201, DELIVRD, 000. One character less is refused, and the err column is not passed
    // on, so err is expected empty. The garbage row gives its length, 18, because a string made
    // from the bare pointer would end at the first NUL; the count takes in 17 bytes and the
    // closing NUL.
    const Case cases[] = {
        {"format 0", "id:123 sub:001 dlvrd:001 submit date:2012141200 done date:2012141201 stat:DELIVRD err:000 text:hello",
         1, "123", ZRP_STATUS_DELIVERED, "000", "hello"},
        {"capital labels", "id:123 sub:001 dlvrd:001 Submit date:2012141200 done date:2012141201 stat:UNDELIV err:001 Text:Hi there",
         1, "123", ZRP_STATUS_FAILED, "001", "Hi there"},
        {"format 1", "id:77 submit date:2012141200 done date:2012141201 stat:EXPIRED err:009", 1, "77",
         ZRP_STATUS_EXPIRED, "009", ""},
        {"format 3, no err", "id:77 submit date:2012141200 done date:2012141201 stat:DELETED", 1, "77",
         ZRP_STATUS_DELETED, "", ""},
        {"format 5, no submit date", "id:5 sub:001 dlvrd:001 done date:2012141201 stat:REJECTD err:00b", 1, "5",
         ZRP_STATUS_REJECTED, "00b", ""},
        {"format 7, seconds", "id:9 submit date:20201214120001 done date:20201214120102 stat:ENROUTE err:000", 1, "9",
         ZRP_STATUS_RELAYED, "000", ""},
        {"hexadecimal id", "id:1A2B3C4D5E6F sub:001 dlvrd:001 submit date:2012141200 done date:2012141201 stat:DELIVRD err:000 text:",
         1, "1A2B3C4D5E6F", ZRP_STATUS_DELIVERED, "000", ""},
        {"long decimal id", "id:18446744073709551615 done date:2012141201 stat:FAILED err:000", 1,
         "18446744073709551615", ZRP_STATUS_FAILED, "000", ""},
        {"network information", "id:1 done date:2012141201 stat:DELIVRD err:000 MCC:240 MNC:01 IMSI:24001123 text:x", 1,
         "1", ZRP_STATUS_DELIVERED, "000", "x"},
        {"UNKNOWN", "id:1 done date:2012141201 stat:UNKNOWN", 1, "1", ZRP_STATUS_FAILED, "", ""},
        {"BUFFERD", "id:1 done date:2012141201 stat:BUFFERD", 1, "1", ZRP_STATUS_RELAYED, "", ""},
        {"ACCEPTD", "id:1 done date:2012141201 stat:ACCEPTD", 1, "1", ZRP_STATUS_RELAYED, "", ""},
        // Whole-word comparison: one letter more is no stat word.
        {"stat word too long", "id:1 done date:2012141201 stat:DELIVRDX err:000", 0, "1", ZRP_STATUS_NOT_SET, "000", ""},
        {"lower-case stat", "id:1 done date:2012141201 stat:delivrd", 0, "1", ZRP_STATUS_NOT_SET, "", ""},
        {"no done date", "id:1 stat:DELIVRD err:000", 0, "", ZRP_STATUS_NOT_SET, "", ""},
        {"no id label", "msgid:1 done date:2012141201 stat:DELIVRD", 0, "", ZRP_STATUS_NOT_SET, "", ""},
        {"too short", "id:", 0, "", ZRP_STATUS_NOT_SET, "", ""},
        {"empty", "", 0, "", ZRP_STATUS_NOT_SET, "", ""},
        {"garbage", std::string("id:\xff\x00\x01 done\x00 date", 18), 0, "", ZRP_STATUS_NOT_SET, "", ""},
        // Fixed columns: id, sub, dlvrd, two dates, stat, err.
        {"fixed columns", "000000012300100120121412002012141201DELIVRD000", 1, "0000000123", ZRP_STATUS_DELIVERED,
         "", ""},
        {"fixed columns, word unknown to it", "000000012300100120121412002012141201ACCEPTD000", 0, "0000000123",
         ZRP_STATUS_NOT_SET, "", ""},
        {"fixed columns, too short", "000000012300100120121412002012141201DELIVRD00", 0, "", ZRP_STATUS_NOT_SET, "",
         ""},
        {"fixed columns, letters in the id", "00000001A300100120121412002012141201DELIVRD000", 0, "",
         ZRP_STATUS_NOT_SET, "", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Parsed p = parse(k.text);
        EXPECT_EQ(p.result, k.result);
        EXPECT_EQ(p.keyword, k.keyword);
        EXPECT_EQ(p.status, k.status);
        EXPECT_EQ(p.err, k.err);
        EXPECT_EQ(p.text, k.infotext);
    }
}

// The counterpart of the table's unknown words, which give result 0 when no status was set before.
// Here the earlier EXPIRED stands, the receipt counts as read, and the word itself is still passed
// on in the status text.
TEST(SmppReceiptText, AnUnknownWordKeepsAStatusAlreadySet) {
    Parsed p = parse("id:1 done date:2012141201 stat:WHATEVER", ZRP_STATUS_EXPIRED);
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.status, ZRP_STATUS_EXPIRED);
    EXPECT_EQ(p.stat, "WHATEVER");
}

TEST(SmppReceiptText, DatesAreReadInBothLengths) {
    Parsed p = parse("id:1 submit date:2012141200 done date:2012141201 stat:DELIVRD err:000");
    EXPECT_EQ(p.sdate, calc_parsetime("2012141200", PROTOCOL_SMPP));
    // The ten digits are year, month, day, hour and minute with two digits each, so 2012141200 and
    // 2012141201 are 12:00 and 12:01 on 14 December 2020, one minute apart.
    EXPECT_EQ(p.ddate, p.sdate + 60);
    p = parse("id:1 submit date:20201214120001 done date:20201214120001 stat:DELIVRD");
    EXPECT_GT(p.sdate, 0);
    EXPECT_EQ(p.ddate, p.sdate);
    // The fourteen-digit form has a four-digit year and seconds: 12:00:01 against 12:00 differs by
    // one second, which also shows that both forms are read in the same time zone.
    EXPECT_EQ(smpp_parsedate("20201214120001") - smpp_parsedate("2012141200"), 1);
    // Zero stands for "no time", so a caller has to test for it before using the value as a date.
    EXPECT_EQ(smpp_parsedate("1212"), 0);
    EXPECT_EQ(smpp_parsedate(""), 0);
    // A date that does not parse leaves no time; the receipt still counts.
    p = parse("id:1 submit date:xx done date:2012141201 stat:DELIVRD");
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.sdate, 0);
    EXPECT_GT(p.ddate, 0);
}

// The conversion works in place on the buffer. An id it cannot convert is left as it was, so the
// caller needs no second copy of the original.
TEST(SmppHexId, IdsBecomeDecimal) {
    struct Case {
        const char *in;
        const char *out;
    };
    // 1F is 1*16+15 = 31, in either letter case, and a row of zeros shrinks to a single 0. The
    // range goes past 64 bits: 32 digits F give 2^128-1, while an id of 33 digits stays unchanged,
    // as does one with a character that is no hexadecimal digit.
    const Case cases[] = {
        {"", ""},
        {"1F", "31"},
        {"1f", "31"},
        {"0", "0"},
        {"123456789abcdef", "81985529216486895"},
        {"FFFFFFFFFFFFFFFF", "18446744073709551615"},
        {"0123456789ABCDEF0123", "5373003642731685151011"},
        {"00000000000000000000", "0"},
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "340282366920938463463374607431768211455"},
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF1", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF1"},
        {"12XY", "12XY"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.in);
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append(&v, k.in);
        smpp_hex_to_decimal(nullptr, &v);
        EXPECT_STREQ(vbuf_tostring(&v), k.out);
        vbuf_freeptr(&v);
    }
}

// The dates come in as SMPP absolute times, YYMMDDhhmmss followed by the tenths and the offset.
// Formats 0 to 6 use the first ten digits; format 7 puts "20" before the first twelve and so shows
// seconds. The message text has 23 characters and is cut to 20, which drops "abc".
TEST(SmppReceiptOut, EachFormatByteForByte) {
    const char *sdate = "201214120001004+";
    const char *ddate = "201214120102004+";
    // The index is the format number. If SMPP_DLR_TEXT_FORMATS grows without a new text here, the
    // extra entries are null and the comparison below fails, so a new format cannot go unchecked.
    const char *want[SMPP_DLR_TEXT_FORMATS] = {
        "id:42 sub:001 dlvrd:001 submit date:2012141200 done date:2012141201 stat:DELIVRD err:000 text:12345678901234567890",
        "id:42 submit date:2012141200 done date:2012141201 stat:DELIVRD err:000",
        "id:42 submit date:2012141200 done date:2012141201 stat:DELIVRD err:000 text:12345678901234567890",
        "id:42 submit date:2012141200 done date:2012141201 stat:DELIVRD",
        "id:42 submit date:2012141200 done date:2012141201 stat:DELIVRD text:12345678901234567890",
        "id:42 sub:001 dlvrd:001 done date:2012141201 stat:DELIVRD err:000",
        "id:42 sub:001 dlvrd:001 done date:2012141201 stat:DELIVRD err:000 text:12345678901234567890",
        "id:42 submit date:20201214120001 done date:20201214120102 stat:DELIVRD err:000",
    };
    for (int f = 0; f < SMPP_DLR_TEXT_FORMATS; f++) {
        SCOPED_TRACE(f);
        vbuf_t v;
        vbuf_init0(&v);
        smpp_dlr_format_text(&v, f, "42", sdate, ddate, "DELIVRD", "000", "12345678901234567890abc", -1);
        EXPECT_STREQ(vbuf_tostring(&v), want[f]);
        // What we write, we read back.
        if (smpp_initialize_regexps() == 0) {
            // Each format carries the id, the done date and the stat word, so the id and status
            // can be checked for all of them, whichever other fields a format leaves out.
            Parsed p = parse(vbuf_tostring(&v));
            EXPECT_EQ(p.keyword, "42");
            EXPECT_EQ(p.status, ZRP_STATUS_DELIVERED);
        }
        vbuf_freeptr(&v);
    }
}

TEST(SmppReceiptOut, ErrIsDecimalOrHexadecimal) {
    struct Case {
        int status, code, hex;
        const char *want;
    };
    // Three digits are the least, not the most: 11 becomes 011 or 00b, but 1234 keeps all four. A
    // delivered message gives 000 whatever its code is, and so does the code -1.
    const Case cases[] = {
        {ZRP_STATUS_FAILED, 11, 1, "00b"}, {ZRP_STATUS_FAILED, 11, 0, "011"},
        {ZRP_STATUS_DELIVERED, 11, 0, "000"}, {ZRP_STATUS_FAILED, -1, 0, "000"},
        {ZRP_STATUS_FAILED, 1234, 0, "1234"},
    };
    for (const Case &k : cases) {
        vbuf_t v;
        vbuf_init0(&v);
        smpp_dlr_err(&v, k.status, k.code, k.hex);
        EXPECT_STREQ(vbuf_tostring(&v), k.want);
        vbuf_freeptr(&v);
    }
}

// Whole receipts through smpp_handle_dlr into a real report store.

// What the last report message queued for the originator carried.
struct Seen {
    std::string messageidin;
    // The value -1 stands for a report without the option; reports() passes the same default when
    // it reads it.
    int network_error = -1;
    std::string mcc, mnc, imsi, service_type;
};
// Lives outside the fixture, so SetUp has to reset it or a test could read the report of the one
// before.
Seen seen_;

// Two connectors stand on either side of the report store: in_ is the originator, whose queue
// receives the reports, and out_ is the link to the centre, served by ct_. A test calls pending()
// to store a report that awaits its receipt, handle() to pass in the receipt, and reports() to
// take what was queued for the originator.
class SmppReceipts : public ::testing::Test {
protected:
    void SetUp() override {
        // TearDown does not undo this initialization, so it is done only once however many tests
        // run in the process.
        if (refno_lock == nullptr) connector_init();
        ASSERT_EQ(smpp_initialize_regexps(), 0);
        persistfiles = 0;
        persistdlrs = 0;
        // The directory and the backend have to be chosen before dlr_init, so that the store is
        // opened on LevelDB in this test's own directory.
        ldb_set_spooldir(spool_.path().c_str());
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_LEVELDB), 0);
        dlr_db_setbackend(BACKEND_LEVELDB);
        dlrreceipt_install();
        zavtest::engine_charge_nothing();
        seen_ = Seen{};
        ASSERT_EQ(dlr_init(), 0);
        in_ = conn("in", 1);
        out_ = conn("out", 2);
        ct_ = connectorthread_create(connector_getchild(out_, 0));
        ASSERT_NE(ct_, nullptr);
    }
    // Goes from the user to the used: the thread goes before the connectors whose child it serves,
    // and the store is shut down before its backend and directory are changed. The rest sets
    // process-wide state for the tests that follow, among it both persist flags, which SetUp had
    // turned off.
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
        // The pointer is global and outlives the fixture; left as it was, it would lead the next
        // test's connector_add into freed memory.
        connectors = nullptr;
        persistfiles = 1;
        persistdlrs = 1;
    }
    // Makes a connector with one child, because the tests work on child 0 of either side. The
    // setup checks are EXPECT, not ASSERT, since ASSERT cannot be used in a function that returns
    // a value.
    connector_t *conn(const char *name, int type) {
        connector_t *c = connector_create(name);
        c->type = type;
        c->force_dcs = -1;
        connector_add(c);
        EXPECT_EQ(connector_children_init(c, 1), 0);
        EXPECT_NE(connector_createchild(c), nullptr);
        return c;
    }
    // Stores a report that waits for the centre's receipt. The id is the message's own; the
    // reference is the id the centre gave it, and that is what a receipt is matched on. The
    // message is freed at the end, so a later match rests on the store alone.
    void pending(const std::string &id, const std::string &reference) {
        QE *qe = qe_create_at(1000);
        qe_option_add(qe, ZRP_KEY_ID, id.c_str());
        qe_option_add(qe, ZRP_KEY_DESTADDR, "46701234567");
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
        dlr_add(connector_getchild(in_, 0), qe, DLRVALUE_FINAL);
        dlr_update(connector_getchild(out_, 0), qe, reference.c_str());
        qe_free0(qe);
    }
    // A deliver_sm receipt from the centre: destination is the original
    // sender, source the original recipient.
    struct Receipt {
        // Zero and empty strings stand for parts the receipt does not carry. The default
        // constructor has to be declared because the one below would otherwise suppress it, and
        // TLV-only receipts need it.
        Receipt() = default;
        // Left implicit so that a test can write handle({"id:..."}, &resp) without naming the
        // type.
        Receipt(const char *t) : text(t) {}  // NOLINT: a text-only receipt
        std::string text;
        int message_state = 0;
        std::string receipted_id;
        std::string network_error;
    };
    // Builds a deliver_sm, passes it to smpp_handle_dlr and returns the status that call gave. It
    // comes back only once the workers are idle, so reports() can be called straight after it. The
    // resp object must live until then, which holds because it belongs to the caller.
    int handle(const Receipt &r, connectorresp_t *resp, const char *dest = "4670", connectorchild_t *partner = nullptr,
               const std::vector<std::pair<int, std::string>> &tlvs = {}) {
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        op.header.command_id = SMPP_DELIVER_SM;
        op.header.trn = 7;
        // In SMPP this bit of esm_class marks a deliver_sm as a delivery receipt and not an
        // ordinary incoming message.
        op.esm_class = 0x04;
        vbuf_append(&op.sourceaddr, "46701234567");
        vbuf_append(&op.destaddr, dest);
        vbuf_append(&op.service_type, "CMT");
        for (const auto &t : tlvs) smpp_add_string(&op, t.first, t.second.data(), static_cast<int>(t.second.size()));
        vbuf_append2(&op.shortmessage, r.text.data(), static_cast<int>(r.text.size()));
        op.message_state2 = r.message_state;
        vbuf_append(&op.receipted_message_id, r.receipted_id.c_str());
        // Appended with its length because the code is binary and may contain NUL bytes.
        vbuf_append2(&op.network_error_code, r.network_error.data(), static_cast<int>(r.network_error.size()));
        int status = smpp_handle_dlr(ct_, &op, resp, partner);
        // The operation is cleared before the wait for the worker, so whatever the worker needs
        // must have been taken out of it inside smpp_handle_dlr.
        smpp_op_clear(&op);
        // A receipt that can be answered later is dealt with by a worker.
        dlrreceipt_wait_idle();
        return status;
    }
    // Status of each report queued for the originator (taken).
    std::vector<int> reports() {
        std::vector<QE *> got;
        // The callback gets its context through a void pointer, so the lambda captures nothing and
        // the vector travels as the argument. The entries are only collected here and are read and
        // freed after the walk.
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
            // A missing option comes back as a null pointer, from which a std::string must not be
            // built; it becomes an empty string instead.
            auto opt = [qe](int key) {
                const char *v = qe_option_get(qe, key);
                return std::string(v != nullptr ? v : "");
            };
            seen_ = Seen{opt(ZRP_KEY_MESSAGEIDIN), qe_option_getint(qe, ZRP_KEY_NETWORK_ERROR, -1),
                         opt(ZRP_KEY_MCC), opt(ZRP_KEY_MNC), opt(ZRP_KEY_IMSI), ""};
            qe_free0(qe);
        }
        return out;
    }
    zavtest::TmpDir spool_;
    connector_t *in_ = nullptr;
    connector_t *out_ = nullptr;
    connectorthread_t *ct_ = nullptr;
};

TEST_F(SmppReceipts, ATextReceiptReachesThePendingReport) {
    // The receipt below names 123, the centre's reference; the message's own id 1001 does not
    // occur in it.
    pending("1001", "123");
    connectorresp_t resp{};
    EXPECT_EQ(handle({"id:123 sub:001 dlvrd:001 submit date:2012141200 done date:2012141201 stat:DELIVRD err:000 text:hello"},
                     &resp),
              0);
    // Answered by the receipt's worker once the report is stored.
    EXPECT_EQ(resp.delayed, 1);
    EXPECT_EQ(reports(), std::vector<int>{ZRP_STATUS_DELIVERED});
}

TEST_F(SmppReceipts, TheMessageStateTlvWinsOverTheText) {
    pending("1002", "124");
    connectorresp_t resp{};
    Receipt r{"id:124 done date:2012141201 stat:UNDELIV err:000"};
    r.message_state = 2;  // DELIVERED
    EXPECT_EQ(handle(r, &resp), 0);
    EXPECT_EQ(reports(), std::vector<int>{ZRP_STATUS_DELIVERED});
}

// With no text at all, the TLVs alone must give both the id and the status. The expected status is
// taken from smpp_statustozrp, so this checks that state 5 goes through that mapping, not which
// value comes out.
TEST_F(SmppReceipts, TlvOnlyReceiptsAreMatchedOnTheReceiptedId) {
    pending("1003", "ABC");
    connectorresp_t resp{};
    Receipt r;
    r.message_state = 5;  // UNDELIVERABLE
    r.receipted_id = "ABC";
    r.network_error = std::string("\x03\x01\x02", 3);
    EXPECT_EQ(handle(r, &resp), 0);
    EXPECT_EQ(reports(), std::vector<int>{smpp_statustozrp(5)});
}

TEST_F(SmppReceipts, NetworkErrorAndHlrAnswerReachTheReport) {
    pending("1010", "130");
    pending("1011", "131");
    connectorresp_t resp{};
    Receipt r{"id:130 done date:2012141201 stat:UNDELIV err:000"};
    r.network_error = std::string("\x03\x01\x02", 3);
    EXPECT_EQ(handle(r, &resp), 0);
    EXPECT_EQ(reports(), std::vector<int>{ZRP_STATUS_FAILED});
    // The first of the three bytes is the network type, the other two are the code with the high
    // byte first: 01 02 gives 1*256+2 = 0x102.
    EXPECT_EQ(seen_.network_error, 0x102);
    // Only three bytes make a network error code; an answer to an HLR
    // look-up carries MCC and MNC in one TLV and the IMSI in another.
    r = Receipt{"id:131 done date:2012141201 stat:DELIVRD err:000"};
    // Two bytes are too few, so the report carries no code and the -1 checked below is the default
    // from reports().
    r.network_error = std::string("\x03\x01", 2);
    EXPECT_EQ(handle(r, &resp, "HLR", nullptr, {{SMPP_TAG_HLR_MCCMNC, "240001"}, {SMPP_TAG_HLR_IMSI, "240011234"}}),
              0);
    EXPECT_EQ(reports(), std::vector<int>{ZRP_STATUS_DELIVERED});
    EXPECT_EQ(seen_.network_error, -1);
    // The TLV held 240001: the first three digits are the MCC, and what remains, 001, is the MNC
    // with its leading zeros kept.
    EXPECT_EQ(seen_.mcc, "240");
    EXPECT_EQ(seen_.mnc, "001");
    EXPECT_EQ(seen_.imsi, "240011234");
}

// With a partner, an unknown id is reported at once and nothing is delayed. A known id returns 0
// with delayed set, so the final answer comes later.
TEST_F(SmppReceipts, WithAProxyPartnerTheAnswerWaitsOrRefuses) {
    connectorchild_t *partner = connector_getchild(in_, 0);
    connectorresp_t resp{};
    // Nothing pending: the centre hears that the id is unknown.
    EXPECT_EQ(handle({"id:140 done date:2012141201 stat:DELIVRD"}, &resp, "4670", partner), SMPP_STATUS_INVMSGID);
    EXPECT_EQ(resp.delayed, 0);
    pending("1020", "141");
    EXPECT_EQ(handle({"id:141 done date:2012141201 stat:DELIVRD"}, &resp, "4670", partner), 0);
    EXPECT_EQ(resp.delayed, 1);
    // Takes the queued report out and frees it, so that none is left in the queue at teardown. The
    // vector returned by the lambda lives as long as the loop does.
    for (QE *qe : [&] {
             std::vector<QE *> got;
             connector_foreach_queue(
                 in_,
                 [](list_t *l, void *arg) {
                     for (QE *q; (q = static_cast<QE *>(list_extractfirst(l))) != nullptr;)
                         static_cast<std::vector<QE *> *>(arg)->push_back(q);
                 },
                 &got);
             return got;
         }())
        qe_free0(qe);
}

TEST_F(SmppReceipts, TheReceiptedIdReplacesTheTextIdUnlessIgnored) {
    pending("1004", "ABC");
    pending("1005", "123");
    connectorresp_t resp{};
    Receipt r{"id:123 done date:2012141201 stat:DELIVRD err:000"};
    r.receipted_id = "ABC";
    // The TLV's ABC takes the place of the text's 123, so this uses up report 1004 and leaves 1005
    // pending.
    EXPECT_EQ(handle(r, &resp), 0);
    EXPECT_EQ(reports().size(), 1u);
    // ABC is gone; with the TLV ignored the text's 123 is matched.
    connector_setflags(out_, 1, CF1_DLR_IGNORE_RECEIPTED_MESSAGE_ID);
    EXPECT_EQ(handle(r, &resp), 0);
    EXPECT_EQ(reports().size(), 1u);
    // The same receipt a third time: 1005 was used up by the call before, so the answer is still 0
    // but no report is queued.
    EXPECT_EQ(handle(r, &resp), 0);
    EXPECT_TRUE(reports().empty());
}

// Neither text yields a usable status, yet both are answered with 0. The last receipt uses the
// same id 125 and still finds its report, which proves that the unreadable one did not consume it.
TEST_F(SmppReceipts, AnUnreadableReceiptIsAnsweredAndDropped) {
    pending("1006", "125");
    connectorresp_t resp{};
    EXPECT_EQ(handle({"id:125 done date:2012141201 stat:NOPE"}, &resp), 0);
    EXPECT_EQ(handle({"\x01\x02garbage"}, &resp), 0);
    EXPECT_TRUE(reports().empty());
    // The report is still pending.
    EXPECT_EQ(handle({"id:125 done date:2012141201 stat:EXPIRED"}, &resp), 0);
    EXPECT_EQ(reports(), std::vector<int>{ZRP_STATUS_EXPIRED});
}

TEST_F(SmppReceipts, InstalledAsTheSessionsReceiptHandler) {
    // The hook table is shared by the whole process, so it is copied and put back at the end. The
    // checks between are EXPECT, which do not return early and so cannot skip the restoring.
    smpp_hooks_t saved = *smpp_hooks();
    smpp_dlr_install();
    EXPECT_EQ(smpp_hooks()->receive_receipt, smpp_receive_receipt);
    EXPECT_EQ(smpp_hooks()->hex_to_decimal, smpp_hex_to_decimal);
    EXPECT_NE(smpp_hooks()->initialize_regexps, nullptr);
    smpp_hooks()->initialize_regexps();
    *smpp_hooks() = saved;
}

// The answers a receipt worker gives in one round are held and go out
// together once the round is over, through the session's writer, never
// one write each on the centre's connection.
TEST_F(SmppReceipts, AnswersOfARoundAreHeldAndWrittenTogether) {
    connectorchild_t *cc = connector_getchild(out_, 0);
    int sv[2];
    // The child's connection gets sv[0]; sv[1] plays the centre and shows exactly what was written
    // and when.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(fd_fb_create(cc->FD, sv[0]), 0);
    cc_setstate(cc, OQATHREADSTATE_BOUND);
    ct_update2(ct_, CT_UPDATE_STATE);
    ct_->flags = 2;  // the session's writer
    // Result and status are paired: 0 and 1 are both answered with OK, while -1 becomes
    // SMPP_STATUS_RX_T_APPN, the temporary application error of SMPP.
    const struct {
        int trn;
        int result;
        uint32_t status;
    } answers[] = {{21, 0, SMPP_STATUS_OK}, {22, -1, SMPP_STATUS_RX_T_APPN}, {23, 1, SMPP_STATUS_OK}};
    cc_hold_replies(cc);
    for (const auto &a : answers) {
        dlrinfo_t info{};
        info.cc = cc;
        info.answer_operation = SMPP_DELIVER_SM;
        info.answer_trn = a.trn;
        // Stamps the answer with the child's current readerno, as the answer is given apart from
        // the read that brought the receipt in.
        info.answer_conn = __atomic_load_n(&cc->readerno, __ATOMIC_SEQ_CST);
        smpp_dlr_answer(&info, a.result);
    }
    pollfd p{sv[1], POLLIN, 0};
    // Zero from poll means that 100 ms passed with nothing to read, so all three answers are still
    // held.
    EXPECT_EQ(poll(&p, 1, 100), 0) << "an answer went out while the round was still open";
    // Two steps are needed: the first ends the hold, the second lets the session's writer put the
    // answers on the connection.
    cc_release_replies(cc, nullptr);
    connector_send_replies(ct_);
    std::string got;
    char buf[512];
    // Reads four bytes as a big-endian number, the form of SMPP header fields: length at offset 0,
    // command id at 4, status at 8 and sequence number at 12.
    auto word = [&got](size_t at) {
        const auto *b = reinterpret_cast<const unsigned char *>(got.data() + at);
        return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    };
    // The offsets of the whole PDUs read so far.
    auto pdus = [&] {
        std::vector<size_t> at;
        // Stops at the first PDU that is not complete yet. The lower bound on the length also
        // keeps the loop moving: a length of 0 would leave i where it is for ever.
        for (size_t i = 0; i + SMPP_HEADER_SIZE <= got.size() && word(i) >= SMPP_HEADER_SIZE && i + word(i) <= got.size();
             i += word(i))
            at.push_back(i);
        return at;
    };
    // A stream socket keeps no message borders, so one read may bring part of a PDU or several.
    // Reading goes on until three are whole, or until 2 seconds pass without data.
    while (pdus().size() < 3 && poll(&p, 1, 2000) == 1) {
        const ssize_t n = read(sv[1], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    const std::vector<size_t> at = pdus();
    // Has to be an ASSERT, because the loop below indexes three offsets. That loop also checks the
    // order: answers leave in the order in which they were given.
    ASSERT_EQ(at.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(answers[i].trn);
        EXPECT_EQ(word(at[i] + 4), SMPP_DELIVER_SM | SMPP_RESP);
        EXPECT_EQ(word(at[i] + 8), answers[i].status);
        EXPECT_EQ(word(at[i] + 12), static_cast<uint32_t>(answers[i].trn));
    }
    close(sv[1]);
}

// Formats a time through calc_prototime, so the expected dates below do not depend on a time zone
// written into the test.
std::string smpp_time(time_t t) {
    vbuf_t v;
    vbuf_init0(&v);
    calc_prototime(&v, t, PROTOCOL_SMPP, nullptr, 0);
    std::string out = vbuf_tostring(&v);
    vbuf_freeptr(&v);
    return out;
}

TEST_F(SmppReceipts, AReportBecomesTheConfiguredReceiptText) {
    const time_t submit = 1607947201;  // seconds of its own, so that format 7 shows them
    const time_t done = submit + 62;
    QE *qe = qe_create_at(1000);
    qe_option_add(qe, ZRP_KEY_MESSAGEIDIN, "255");
    qe_option_addint(qe, ZRP_KEY_STATUS, ZRP_STATUS_FAILED);
    qe_option_addint(qe, ZRP_KEY_MESSAGE_ERROR, 11);
    qe_option_addtime(qe, ZRP_KEY_SUBMITTS, submit);
    qe_option_addtime(qe, ZRP_KEY_DONETS, done);
    qe_option_add(qe, ZRP_KEY_SMPP_DLR_TEXT, "the text of the message");
    const std::string s = smpp_time(submit), d = smpp_time(done);
    vbuf_t v;
    vbuf_init0(&v);
    smpp_dlr_build_text(out_, qe, &v);
    // Format 0 applies as long as none is configured. The text is cut after 20 characters, which
    // is why it ends in "mess".
    EXPECT_EQ(std::string(vbuf_tostring(&v)), "id:255 sub:001 dlvrd:001 submit date:" + s.substr(0, 10) +
                                                  " done date:" + d.substr(0, 10) +
                                                  " stat:UNDELIV err:011 text:the text of the mess");
    // From here on the id is written in hexadecimal, 255 as FF, and the error too, 11 as 00b.
    connector_setflags(out_, 0, CF0_HEXID);
    connector_setflags(out_, 1, CF1_DLR_ERR_HEX);
    out_->dlr_text_format = 7;
    // The buffer still holds the first receipt; the check below expects the new text alone, so
    // smpp_dlr_build_text must replace the content, not add to it.
    smpp_dlr_build_text(out_, qe, &v);
    EXPECT_EQ(std::string(vbuf_tostring(&v)), "id:FF submit date:20" + s.substr(0, 12) + " done date:20" +
                                                  d.substr(0, 12) + " stat:UNDELIV err:00b");
    // Without dates the message's own start time stands for both.
    QE *bare = qe_create_at(1000);
    qe_option_addint(bare, ZRP_KEY_STATUS, ZRP_STATUS_DELIVERED);
    out_->dlr_text_format = 3;
    smpp_dlr_build_text(out_, bare, &v);
    const std::string start = smpp_time(qe_option_gettime(bare, ZRP_KEY_STARTSECS, 0));
    EXPECT_EQ(std::string(vbuf_tostring(&v)), "id: submit date:" + start.substr(0, 10) + " done date:" +
                                                  start.substr(0, 10) + " stat:DELIVRD");
    vbuf_freeptr(&v);

    // network_error_code: NETWORK_ERROR, else MESSAGE_ERROR, as GSM 0x03.
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    EXPECT_EQ(smpp_set_network_error_code(nullptr, &op, qe), 1);
    // The length 3 is given on both sides because the middle byte is NUL: 11 is 0x000b, sent as 00
    // 0b after the type byte.
    EXPECT_EQ(std::string(vbuf_tostring(&op.network_error_code), 3), std::string("\x03\x00\x0b", 3));
    qe_option_addint(qe, ZRP_KEY_NETWORK_ERROR, 0x1234);
    EXPECT_EQ(smpp_set_network_error_code(nullptr, &op, qe), 1);
    EXPECT_EQ(std::string(vbuf_tostring(&op.network_error_code), 3), std::string("\x03\x12\x34", 3));
    smpp_op_clear(&op);
    // Starts from a fresh operation, since the old one still held a code and would hide whether
    // this call sets one. The bare report has neither error option, so the result is 0 and the
    // field stays empty.
    smpp_op_init(&op, nullptr, 0);
    EXPECT_EQ(smpp_set_network_error_code(nullptr, &op, bare), 0);
    EXPECT_EQ(vbuf_length(&op.network_error_code), 0);
    smpp_op_clear(&op);
    qe_free0(qe);
    qe_free0(bare);
}

// The second cleanup in a row finds nothing to release and must do no harm. The tests can run in
// any order around this one, because parse() and SetUp both build the expressions themselves.
TEST(SmppReceiptCleanup, TheExpressionCanBeBuiltAgainAfterCleanup) {
    EXPECT_EQ(smpp_initialize_regexps(), 0);
    smpp_cleanup();
    Parsed p = parse("id:1 done date:2012141201 stat:DELIVRD");  // compiles again
    EXPECT_EQ(p.status, ZRP_STATUS_DELIVERED);
    smpp_cleanup();
    smpp_cleanup();
}

}  // namespace
