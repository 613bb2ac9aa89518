// The OIS codec against operations written out by hand from the protocol's
// definition: every operation the driver writes and reads, field by field
// and byte for byte both ways; bodies whose lengths lie (address, text and
// fixed-size lengths) refused without a read beyond them; the text coding
// of deliveries; the PDU log's texts; the reader over a real stream.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "drivers/ois_pdu.h"
#include "support/orderpeers.h"
#include "support/engine_seams.h"
#include "support/hexstr.h"

namespace {

using zavtest::hexstr;
using zavtest::unhex;

// An operation framed without the codec.
std::string frame(uint32_t trn, int result, int operation, const std::string &body) {
    // The arguments go in the order of the header: trn, then 0 for a request or 1 for a response,
    // then the operation number.
    return zavtest::ois_op_frame(trn, result, operation, body);
}

// Takes the length from the buffer rather than from a terminator, so NUL bytes and packed septets
// inside a value survive the comparison.
std::string str(const vbuf_t &v) { return std::string(vbuf_tostring(&v), vbuf_length(&v)); }

// Owns one operation together with the buffer it is set up on, and clears it on every way out of a
// test. Copying is deleted because two destructors would then clear the same operation.
struct Op {
    Op() { ois_op_init(&op, buf, sizeof buf); }
    ~Op() { ois_op_clear(&op); }
    Op(const Op &) = delete;
    Op &operator=(const Op &) = delete;
    // Gives 0 for an operation that was accepted and -1 for one that was refused; the tests below
    // rely on both.
    int decode(const std::string &bytes) { return ois_decode(&op, bytes.data(), static_cast<int>(bytes.size())); }
    std::string encode() {
        vbuf_t out;
        vbuf_init0(&out);
        // Only a positive return counts as written. Anything else becomes an empty string, which
        // is what the tests of refused values compare with.
        const int rc = ois_encode_pdu(&op, &out);
        std::string s = rc > 0 ? std::string(vbuf_tostring(&out), vbuf_length(&out)) : std::string();
        vbuf_freeptr(&out);
        return s;
    }
    // Joins the operation's name and its items with " | ", so that one string comparison covers
    // both texts of the log.
    std::string dump() {
        vbuf_t optext, items;
        vbuf_init0(&optext);
        vbuf_init0(&items);
        ois_pdudump_format(&op, &optext, &items);
        std::string s = str(optext) + " | " + str(items);
        vbuf_freeptr(&optext);
        vbuf_freeptr(&items);
        return s;
    }
    // Has to live as long as op, which is set up on it in the constructor.
    char buf[OIS_OP_BUFSIZE];
    ois_op_t op;
};

// Bodies written out by hand.
// MSISDN 4791234567 (TON 1, NPI 1), DUPMSGBEHAVIOR 2, SMEREFNO 0x12345678,
// PRIORITY 1, ORIGADDR "Zav" (TON 5, NPI 0), VPTYPE 2 with VPREL A7, DCS 0,
// STATUSREPORTREQ FF, PROTOCOLID 0, SUBMISSIONOPTIONS 08, SMTEXTSIZEC 5,
// the text length 5, "Hello"; then SUBLOGICALSMENUMBER (2 bytes) or
// OPTIONALFIELDIND (4 bytes).
const std::string kSubmitHead = "0C9001" "34373931323334353637" "02" "78563412" "01" "05D000" "5A6176" "02A7" "00" "FF"
                                "00" "08" "05" "05" "48656C6C6F";
// The head is 38 bytes, so this body is 40. An address length counts the TON and NPI bytes as well
// as the characters: 0C is 2 + 10 for the MSISDN and 05 is 2 + 3 for "Zav". TON sits in the upper
// half of its byte with the top bit set, so 90 reads as 1 and D0 as 5.
const std::string kSubmit = kSubmitHead + "0000";
const std::string kExtSubmit = kSubmitHead + "00000000";
// MSISDN 4790000 (1/1), SMSCREFNO 5, ORIGADDR 4791 (1/1), DCS 0,
// PROTOCOLID 0, ADDITIONALINFO 1, SMTEXTSIZEC 4 (septets of "Hi\^"), the
// packed length 4, the septets, ACCEPTTIME and INVOKETIME.
const std::string kDeliver = "099001" "34373930303030" "05000000" "069001" "34373931" "00" "00" "01" "04" "04"
                             "C834D70B" "3030303030303030303030303030" "3030303030303030303030303030";

TEST(OisPduCodec, LoginHeaderIsTheDefinitionsExample) {
    // A LOGIN with trn 1 and a name of four characters: 11 body bytes (the
    // length byte, the name, six password bytes).
    Op o;
    // Only trn and operation are filled in; the combined code and the body length are left to the
    // encoder, and the end of the test checks them.
    o.op.header.trn = 1;
    o.op.header.operation = OIS_LOGIN;
    vbuf_append(&o.op.username, "abcd");
    vbuf_append(&o.op.password, "secret");
    const std::string bytes = o.encode();
    ASSERT_EQ(bytes.size(), 21u);
    // The trn takes four bytes, low byte first, then come the result flag 00, the operation 0D,
    // two zero bytes and the length 0B00, which is 11, low byte first again.
    EXPECT_EQ(hexstr(bytes.substr(0, 10)), "01000000000D00000B00");
    EXPECT_EQ(hexstr(bytes.substr(10)), "04" "61626364" "736563726574");
    // Encoding also updates the header in memory, so a later log line shows the code and length
    // that were really written.
    EXPECT_EQ(o.op.header.zav_op, OIS_LOGIN);
    EXPECT_EQ(o.op.header.datalen, 11);
}

TEST(OisPduCodec, EveryOperationWeWriteReadsBackFieldByFieldAndByteForByte) {
    struct Case {
        const char *what;
        std::string bytes;
        std::function<void(const ois_op_t &)> check;
        // Left empty when the encoder must reproduce the input exactly, which the loop below takes
        // as the sign to compare with bytes.
        std::string rewritten = "";  // what the encoder writes, when not the bytes read
    };
    const std::vector<Case> cases = {
        {"LOGIN", frame(1, 0, 13, unhex("0461626364736563726574")),
         [](const ois_op_t &op) {
             EXPECT_EQ(str(op.username), "abcd");
             EXPECT_EQ(str(op.password), "secret");
         }},
        {"LOGIN with a NUL-terminated name", frame(2, 0, 13, unhex("00616263640031323334353600")),
         [](const ois_op_t &op) {
             // The length byte 0 means the name runs up to a NUL. The password follows as six
             // bytes with no length of its own, so the last 00 of the body belongs to no field.
             EXPECT_EQ(str(op.username), "abcd");
             EXPECT_EQ(hexstr(str(op.password)), "313233343536");
         },
         // Written with its length byte; the byte after the table is gone.
         frame(2, 0, 13, unhex("0461626364313233343536"))},
        {"LOGIN_RESP", frame(1, 1, 13, unhex("00")), [](const ois_op_t &op) { EXPECT_EQ(op.result, 0); }},
        {"SUBMITSM", frame(7, 0, 0, unhex(kSubmit.c_str())),
         [](const ois_op_t &op) {
             EXPECT_EQ(str(op.msisdn), "4791234567");
             EXPECT_EQ(op.dest_addr_ton, 1);
             EXPECT_EQ(op.dest_addr_npi, 1);
             EXPECT_EQ(str(op.orig_addr), "Zav");
             EXPECT_EQ(op.orig_addr_ton, 5);
             EXPECT_EQ(op.orig_addr_npi, 0);
             EXPECT_EQ(op.priority, 1);
             EXPECT_EQ(op.vp_type, 2);
             // Must compare equal to 0xA7, so the value may not be sign-extended on its way from
             // the byte. The same goes for 0xFF in the status report request.
             EXPECT_EQ(op.vp_relative, 0xA7);
             EXPECT_EQ(op.dcs, 0);
             EXPECT_EQ(op.status_report_request, 0xFF);
             EXPECT_EQ(op.protocol_id, 0);
             EXPECT_EQ(op.submission_options, 8);
             EXPECT_EQ(op.sm_text_size_c, 5);
             EXPECT_EQ(str(op.sm_text), "Hello");
             // Kept as options, not in their members.
             EXPECT_EQ(zrp_oh_getint(&op.oh, OIS_FIELD_DUPMSGBEHAVIOR, -1), 2);
             // The bytes on the wire are 78 56 34 12, low byte first. The default of -1 tells a
             // missing option from a stored value, which matters most for the zero checked next.
             EXPECT_EQ(zrp_oh_getint64(&op.oh, OIS_FIELD_SMEREFNO, -1), 0x12345678);
             EXPECT_EQ(zrp_oh_getint(&op.oh, OIS_FIELD_SUBLOGICALSMENUMBER, -1), 0);
             // Stays at its initial 0 although the body carried a reference: code that needs the
             // value of a parsed operation has to ask the option list.
             EXPECT_EQ(op.sme_ref_no, 0u);
         }},
        {"SUBMITSM_RESP accepted", frame(7, 1, 0, unhex("0004030201" "3230323430313032303330343035")),
         [](const ois_op_t &op) {
             EXPECT_EQ(op.result, 0);
             EXPECT_EQ(op.smsc_ref_no, 0x01020304u);
             EXPECT_STREQ(zrp_oh_get(&op.oh, OIS_FIELD_ACCEPTTIME), "20240102030405");
         }},
        {"SUBMITSM_RESP refused: one byte", frame(8, 1, 0, unhex("02")),
         [](const ois_op_t &op) {
             // A result other than 0 ends the body after its single byte, so no reference is read
             // and the member keeps its initial 0.
             EXPECT_EQ(op.result, 2);
             EXPECT_EQ(op.smsc_ref_no, 0u);
         }},
        {"EXTSUBMITSM_RESP", frame(9, 1, 15, unhex("01")), [](const ois_op_t &op) { EXPECT_EQ(op.result, 1); }},
        {"DELIVERSM", frame(9, 0, 9, unhex(kDeliver.c_str())),
         [](const ois_op_t &op) {
             EXPECT_EQ(str(op.msisdn), "4790000");
             EXPECT_EQ(op.smsc_ref_no, 5u);
             EXPECT_EQ(str(op.orig_addr), "4791");
             EXPECT_EQ(op.additional_info, 1);
             // The size counts septets while the length byte before the text counts octets. Both
             // are 4 here, because 4 septets are 28 bits and need 4 octets. The text itself is
             // kept packed.
             EXPECT_EQ(op.sm_text_size_c, 4);
             EXPECT_EQ(hexstr(str(op.sm_text)), "C834D70B");
             EXPECT_STREQ(zrp_oh_get(&op.oh, OIS_FIELD_ACCEPTTIME), "00000000000000");
             EXPECT_STREQ(zrp_oh_get(&op.oh, OIS_FIELD_INVOKETIME), "00000000000000");
         }},
        {"DELIVERSM_RESP", frame(9, 1, 9, unhex("00")), [](const ois_op_t &op) { EXPECT_EQ(op.result, 0); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Op o;
        // An operation that did not parse would make the field checks and the rewriting below
        // meaningless, so the test stops here.
        ASSERT_EQ(o.decode(k.bytes), 0);
        k.check(o.op);
        // Encodes the same object that was decoded, so values held only as options, such as
        // SMEREFNO, must find their way back into the bytes too.
        EXPECT_EQ(hexstr(o.encode()), hexstr(k.rewritten.empty() ? k.bytes : k.rewritten));
    }
}

TEST(OisPduCodec, ExtSubmitIsWrittenLikeSubmitButForItsLastField) {
    Op o;
    ASSERT_EQ(o.decode(frame(7, 0, 0, unhex(kSubmit.c_str()))), 0);
    o.op.header.operation = OIS_EXTSUBMITSM;
    // Decoding left the code of SUBMITSM here, which no longer matches the operation set on the
    // line above.
    o.op.header.zav_op = -1;
    // Takes away the two-byte field read from the SUBMITSM. The four-byte one that replaces it is
    // given through its member, so this write mixes values from options with values from members.
    zrp_option_delete(&o.op.oh, OIS_FIELD_SUBLOGICALSMENUMBER);
    o.op.optional_field_ind = 0;
    // The trn 7 from the decoded operation is kept; only the operation number and the end of the
    // body differ, and the body grows from 40 to 42 bytes.
    EXPECT_EQ(hexstr(o.encode()), hexstr(frame(7, 0, 15, unhex(kExtSubmit.c_str()))));
    // Read back, an EXTSUBMITSM parses nothing: the gateway refuses it.
    Op back;
    EXPECT_EQ(back.decode(frame(7, 0, 15, unhex(kExtSubmit.c_str()))), 0);
    EXPECT_EQ(vbuf_length(&back.op.msisdn), 0);
}

TEST(OisPduCodec, ResponsesCarryTheirResultAndOnlyWhatItAllows) {
    const struct {
        // A result of -1 stands for an absent one. The body is written as hex, two digits for each
        // byte expected after the header.
        const char *what;
        int zav_op;
        int result;
        const char *body;
    } cases[] = {
        {"SUBMITSM_RESP 2: one byte", OIS_SUBMITSM_RESP, 2, "02"},
        {"SUBMITSM_RESP 0: reference and 14 characters", OIS_SUBMITSM_RESP, 0, "00" "2A000000" "3030303030303030303030303030"},
        {"EXTSUBMITSM_RESP 1", OIS_EXTSUBMITSM_RESP, 1, "01"},
        {"DELIVERSM_RESP 0", OIS_DELIVERSM_RESP, 0, "00"},
        {"LOGIN_RESP 1", OIS_LOGIN_RESP, 1, "01"},
        {"LOGIN_RESP without RESULT", OIS_LOGIN_RESP, -1, ""},
        // What a client keeps its session alive with is answered without
        // a body, its refusal only in the record.
        {"another answer has no body", OIS_RESP + OIS_RETRIEVEREQUEST, 1, ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Op o;
        // This is the flag that marks a response. The outcome that goes into the body is the
        // separate op.result set below.
        o.op.header.result = 1;
        // Turns the combined code back into the number on the wire, for example 113 into 13 for
        // LOGIN_RESP.
        o.op.header.operation = static_cast<unsigned char>(k.zav_op - OIS_RESP);
        o.op.header.trn = 0x01020304;
        o.op.result = static_cast<int8_t>(k.result);
        // Reference and time are set in every case, also where the result forbids them, so that
        // the comparison of the body shows they are left out. As bytes, 42 is 2A000000.
        o.op.smsc_ref_no = 42;
        vbuf_append(&o.op.accept_time, "00000000000000");
        const std::string bytes = o.encode();
        ASSERT_GE(bytes.size(), 10u);
        EXPECT_EQ(hexstr(bytes.substr(0, 8)), "0403020101" + hexstr(std::string(1, static_cast<char>(k.zav_op - 100))) + "0000");
        // Looks at the low byte of the length only, which is enough because the longest body here
        // has 1 + 4 + 14 = 19 bytes.
        EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(bytes[8])), strlen(k.body) / 2);
        EXPECT_EQ(hexstr(bytes.substr(10)), k.body);
    }
}

TEST(OisPduCodec, AnEmptyResponseParsesNothingAndLeavesTheResultAbsent) {
    for (int op : {0, 9}) {
        Op o;
        ASSERT_EQ(o.decode(frame(3, 1, op, "")), 0);
        // The absent mark must stay apart from 0, which would read as an accepted message.
        EXPECT_EQ(o.op.result, -1) << op;
    }
    // An EXTSUBMITSM_RESP always has its result block.
    Op ext;
    EXPECT_EQ(ext.decode(frame(3, 1, 15, "")), -1);
}

TEST(OisPduCodec, CombinedCodesAndNames) {
    // A request keeps its number and a response adds 100 to it. The last rows guard the edges: 156
    // + 100 is 256, which would wrap to 0 in one byte and pass for SUBMITSM, and 28 + 100 is 128,
    // one more than a signed byte holds. A result flag of 2 is neither request nor response.
    const struct {
        int result, operation, code;
        const char *name;
    } cases[] = {
        {0, 0, 0, "SUBMITSM"},           {1, 0, 100, "SUBMITSM_RESP"},         {0, 9, 9, "DELIVERSM"},
        {1, 9, 109, "DELIVERSM_RESP"},   {0, 13, 13, "LOGIN"},                 {1, 13, 113, "LOGIN_RESP"},
        {0, 15, 15, "EXTSUBMITSM"},      {1, 16, 116, "EXTSTATUSREPORT_RESP"}, {0, 11, 11, "RETRIEVEREQUEST"},
        {0, 12, 12, "UNKNOWN"},          {1, 12, 112, "UNKNOWN"},              {0, 17, 17, "UNKNOWN"},
        {0, 99, 99, "UNKNOWN"},
        // No code a response could be mistaken for: never SUBMITSM.
        {1, 156, OIS_ZAV_OP_UNKNOWN, "UNKNOWN"}, {2, 0, OIS_ZAV_OP_UNKNOWN, "UNKNOWN"},
        {1, 28, OIS_ZAV_OP_UNKNOWN, "UNKNOWN"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.result) + "/" + std::to_string(k.operation));
        EXPECT_EQ(ois_zav_op(k.result, k.operation), k.code);
        Op o;
        const std::string head = frame(1, k.result, k.operation, "");
        // Only the header is parsed here, so an operation number without a known body can be
        // tested as well. The combined code is already set at this point.
        ois_parse_header(nullptr, reinterpret_cast<const unsigned char *>(head.data()), &o.op);
        EXPECT_EQ(o.op.header.zav_op, k.code);
        EXPECT_STREQ(ois_opname(o.op.header.zav_op), k.name);
    }
    // The position in this array is the field's number, so the order matters. Number 0 has no
    // name.
    const char *const names[] = {
        nullptr,          "ACCEPTTIME",     "ADDITIONALINFO",       "ASRREFNO",         "AVAILABLEFLAG",
        "COMPLETIONTIME", "DCS",            "DEFDELTIME",           "DELFAILREASON",    "DESTADDR",
        "DESTADDRLEN",    "DUPMSGBEHAVIOR", "ENQUIRYTYPE2",         "EXPIRYTIME",       "INTERMEDIATETIME",
        "INVOKETIME",     "LASTRESADDR",    "LASTRESADDRLEN",       "LASTRESPID",       "MSISDN",
        "MSISDNLEN",      "NOTIFICATIONADDR", "NOTIFICATIONADDRLEN", "NOTIFICATIONPID", "OPTIONALFIELDIND",
        "ORIGADDR",       "ORIGADDRLEN",    "PRIORITY",             "PROTOCOLID",       "RECEIVEREADYFLAG",
        "RESULT",         "RETRIEVEORDER",  "SMREFTYPE",            "SMRESULTADDITIONALINFO", "SMRESULTDCS",
        "SMRESULTPID",    "SMRESULTUD",     "SMRESULTUDL",          "SMSOURCE",         "SMSTATUS",
        "SMTEXT",         "SMTEXTSIZEO",    "SMTEXTSIZEC",          "SMEREFNO",         "SMERESULT",
        "SMSCREFNO",      "SRDESTADDR",     "SRDESTADDRLEN",        "SROPTIONALFIELDIND", "STATUSREPORTOVERRIDE",
        "STATUSREPORTREQ", "SUBLOGICALSMENUMBER", "SUBMISSIONOPTIONS", "UPDATEDFIELDLIST", "VPABS",
        "VPREL",          "VPTYPE",         "USERNAME",             "PASSWORD",         "IMSI",
        "MSCID",          "MSCTONNPI",      "SGSNID",               "SGSNTONNPI",       "SMLENGTH",
        "ORIGADDRTON",    "ORIGADDRNPI",    "DESTADDRTON",          "DESTADDRNPI",
    };
    ASSERT_EQ(std::size(names), 69u);
    for (int n = 0; n < 69; ++n) {
        if (names[n] == nullptr)
            EXPECT_EQ(ois_fieldname(n), nullptr);
        else
            EXPECT_STREQ(ois_fieldname(n), names[n]) << n;
    }
    for (int n : {69, 100, -1}) EXPECT_EQ(ois_fieldname(n), nullptr) << n;
    // The list holds SMTEXT alone and is ended by -1, so code that walks it has to stop there.
    EXPECT_EQ(ois_binaryfields[0], OIS_FIELD_SMTEXT);
    EXPECT_EQ(ois_binaryfields[1], -1);
}

// ---- lengths that lie ------------------------------------------------------------------

// Parses body over storage of exactly its size, so a read beyond it is an
// ASan error.
int parse_exact(const std::string &body, const ois_param_t *table, Op *o = nullptr) {
    Op local;
    Op *op = o != nullptr ? o : &local;
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[body.size() + 1]);
    memcpy(bytes.get(), body.data(), body.size());
    const unsigned char *p = bytes.get();
    // One past the end is never read: poison it for good measure.
    bytes[body.size()] = 0xEE;
    // The end passed in is that of the body, so the 0xEE byte lies outside the range the parser is
    // given.
    return ois_parse_params(nullptr, &op->op, &p, bytes.get() + body.size(), table);
}

TEST(OisPduCodec, LengthsThatLieFailTheBodyWithoutReadingBeyondIt) {
    // The cuts below depend on the layout of this body. Its first 25 bytes end after ORIGADDR, so
    // the next byte is VPTYPE; its first 32 end after SMTEXTSIZEC, so the next byte is the length
    // of the text. A change to kSubmit has to keep these offsets in step.
    const std::string sub = unhex(kSubmit.c_str());
    // An address length below 2 cannot even cover the TON and NPI bytes, hence the cases with 0
    // and 1. In the DELIVERSM case the cut at 40 leaves 10 of the 14 characters of ACCEPTTIME,
    // which starts at offset 30.
    const struct {
        const char *what;
        std::string body;
        const ois_param_t *table;
    } cases[] = {
        {"MSISDN length 1", unhex("0190013437"), ois_submit_params},
        {"MSISDN length 0", unhex("00"), ois_submit_params},
        {"MSISDN length beyond the body", unhex("FF900134373931"), ois_submit_params},
        {"ORIGADDR length beyond the body", unhex("059001343702785634120109D00041"), ois_submit_params},
        {"RESULT 0 and only 3 bytes", unhex("00010203"), ois_submit_resp_params},
        {"RESULT 0 and 13 characters of ACCEPTTIME", unhex("0001020304") + std::string(13, '0'),
         ois_submit_resp_params},
        {"VPTYPE 1 and 5 characters of VPABS", sub.substr(0, 25) + unhex("01") + "24010", ois_submit_params},
        {"VPTYPE 2 without VPREL", sub.substr(0, 25) + unhex("02"), ois_submit_params},
        {"text of 200 bytes with 10 left", sub.substr(0, 32) + unhex("C8") + "0123456789", ois_submit_params},
        {"NUL-terminated text without its NUL", sub.substr(0, 32) + unhex("00") + "0123456789", ois_submit_params},
        {"name of 20 bytes with 4 left", unhex("1461626364"), ois_login_params},
        {"password cut short", unhex("0461626364") + "se", ois_login_params},
        {"DELIVERSM time cut short", unhex(kDeliver.c_str()).substr(0, 40), ois_deliver_params},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(parse_exact(k.body, k.table), -1);
    }
}

TEST(OisPduCodec, EveryCutOfABodyFailsAndOnlyTheWholeOneParses) {
    // The SUBMITSM_RESP has to carry result 0. With another result its first byte alone would be a
    // whole body, and the cut after one byte would parse.
    const struct {
        const char *what;
        std::string body;
        const ois_param_t *table;
    } bodies[] = {
        {"SUBMITSM", unhex(kSubmit.c_str()), ois_submit_params},
        {"DELIVERSM", unhex(kDeliver.c_str()), ois_deliver_params},
        {"LOGIN", unhex("0461626364736563726574"), ois_login_params},
        {"SUBMITSM_RESP", unhex("0004030201" "3230323430313032303330343035"), ois_submit_resp_params},
    };
    for (const auto &b : bodies) {
        SCOPED_TRACE(b.what);
        for (size_t n = 0; n < b.body.size(); ++n) EXPECT_EQ(parse_exact(b.body.substr(0, n), b.table), -1) << n;
        EXPECT_EQ(parse_exact(b.body, b.table), 0);
        // Bytes after the last field are not an error.
        EXPECT_EQ(parse_exact(b.body + "xyz", b.table), 0);
    }
}

TEST(OisPduCodec, AWholeOperationMustBeAsLongAsItsHeaderSays) {
    const std::string whole = frame(4, 1, 0, unhex("02"));
    Op a, b, c;
    // The header announces one body byte, making 11 in all. The three checks cover one byte too
    // many, a missing body and a header cut to 9 of its 10 bytes.
    EXPECT_EQ(a.decode(whole + "x"), -1);
    EXPECT_EQ(b.decode(whole.substr(0, whole.size() - 1)), -1);
    EXPECT_EQ(c.decode(whole.substr(0, 9)), -1);
}

TEST(OisPduCodec, AnEmptyTextIsWrittenSoThatItReadsBackEmpty) {
    // Its length byte 0 sends the reader looking for a NUL, so one follows.
    Op login;
    login.op.header.operation = OIS_LOGIN;
    vbuf_append(&login.op.password, "secret");
    const std::string bytes = login.encode();
    // The first 00 is the length and the second the terminator. Without the second, the reader
    // would search for a NUL through "secret", find none and refuse the body.
    EXPECT_EQ(hexstr(bytes.substr(10)), "0000" + hexstr("secret"));
    Op back;
    ASSERT_EQ(back.decode(bytes), 0);
    EXPECT_EQ(vbuf_length(&back.op.username), 0);
    EXPECT_EQ(str(back.op.password), "secret");

    Op submit;
    ASSERT_EQ(submit.decode(frame(7, 0, 0, unhex(kSubmit.c_str()))), 0);
    // Empties the text that was read while all other fields stay valid, so only the empty text
    // differs from kSubmit.
    vbuf_init(&submit.op.sm_text);
    const std::string empty = submit.encode();
    Op again;
    ASSERT_EQ(again.decode(empty), 0);
    EXPECT_EQ(vbuf_length(&again.op.sm_text), 0);
    // Shows that the reader is still in step after the text. Had the terminator not been written,
    // the first zero byte of this two-byte field would have been taken for it, leaving one byte
    // too few.
    EXPECT_EQ(zrp_oh_getint(&again.op.oh, OIS_FIELD_SUBLOGICALSMENUMBER, -1), 0);
}

TEST(OisPduCodec, WritingRefusesValuesThatDoNotFitTheirFields) {
    Op text;
    ASSERT_EQ(text.decode(frame(7, 0, 0, unhex(kSubmit.c_str()))), 0);
    vbuf_init(&text.op.sm_text);
    // One more than the 255 that fit into the text's one-byte length.
    vbuf_append(&text.op.sm_text, std::string(256, 'x').c_str());
    EXPECT_EQ(text.encode(), "");
    // A refused write leaves no partly written body behind in the operation.
    EXPECT_EQ(vbuf_length(&text.op.data), 0);

    Op addr;
    ASSERT_EQ(addr.decode(frame(7, 0, 0, unhex(kSubmit.c_str()))), 0);
    vbuf_init(&addr.op.msisdn);
    // The length byte also counts TON and NPI: 254 + 2 is 256, one too many, so 253 characters are
    // the most an address can have.
    vbuf_append(&addr.op.msisdn, std::string(254, '1').c_str());
    EXPECT_EQ(addr.encode(), "");

    // A name longer than 16 bytes is cut to 16, and its length byte says so.
    Op login;
    login.op.header.operation = OIS_LOGIN;
    vbuf_append(&login.op.username, "abcdefghijklmnopqrstu");
    vbuf_append(&login.op.password, "pw");
    const std::string bytes = login.encode();
    // The password field is always six bytes and has no length byte, so "pw" is filled up with
    // spaces.
    EXPECT_EQ(hexstr(bytes.substr(10)), "10" + hexstr("abcdefghijklmnop") + hexstr("pw    "));
}

// ---- text coding ----------------------------------------------------------------------------

std::string escaped(const std::string &bytes) {
    vbuf_t out;
    vbuf_init0(&out);
    ois_encode_message(&out, bytes.data(), static_cast<int>(bytes.size()));
    std::string s = str(out);
    vbuf_freeptr(&out);
    return s;
}

// The reverse of escaped(), used to check that each escape leads back to the byte it came from.
std::string unescaped(const std::string &text) {
    vbuf_t out;
    vbuf_init0(&out);
    ois_decode_message(&out, text.data(), static_cast<int>(text.size()));
    std::string s = str(out);
    vbuf_freeptr(&out);
    return s;
}

TEST(OisPduCodec, DeliveryTextEscapesEveryByteTheTableNames) {
    // The samples follow ranges. Control bytes become ^ and the byte plus 0x40, so 0A gives ^J.
    // From 80 to 9F it is ~ and the byte minus 0x40, and from A0 to FE it is ` and the byte minus
    // 0x80, so E9 gives `i. FF is written as ~~ because FF minus 0x80 would be 7F, a control byte.
    // The four lead characters are themselves escaped with a backslash.
    const struct {
        // A std::string and not a C string, so that the NUL case has length 1 instead of 0.
        std::string byte;
        const char *written;
    } cases[] = {
        {std::string(1, '\0'), "^@"}, {"\n", "^J"},    {"\x1F", "^_"},  {"\\", "\\\\"}, {"^", "\\^"},
        {"`", "\\`"},                 {"~", "\\~"},    {"\x7F", "^~"},  {"\x80", "~@"},  {"\x9F", "~_"},
        {"\xA0", "` "},               {"\xE9", "`i"},  {"\xFE", "`~"},  {"\xFF", "~~"},  {"A", "A"},
        {" ", " "},                   {"}", "}"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(hexstr(k.byte));
        EXPECT_EQ(escaped(k.byte), k.written);
        EXPECT_EQ(unescaped(k.written), k.byte);
    }
    // Every byte there is: 7-bit when escaped, and back unchanged.
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string e = escaped(all);
    // The loop variable must be unsigned. As a signed char, a byte above 127 would be negative and
    // pass the check.
    for (unsigned char c : e) EXPECT_LT(c, 128u);
    EXPECT_EQ(unescaped(e), all);
    EXPECT_EQ(escaped("Hi^ there\\ `~ {x}\n"), "Hi\\^ there\\\\ \\`\\~ {x}^J");
}

TEST(OisPduCodec, AnEscapeCharacterAtTheEndEndsTheText) {
    // A lead character with nothing after it is dropped, and the text before it is kept.
    for (const char *t : {"ab\\", "ab^", "ab`", "ab~"}) EXPECT_EQ(unescaped(t), "ab") << t;
}

TEST(OisPduCodec, SeptetsPackAndUnpackWithinTheOctetsGiven) {
    vbuf_t out;
    vbuf_init0(&out);
    // Ten septets are 70 bits, which need 9 octets. The return value is the number of octets
    // written.
    EXPECT_EQ(ois_pack_septets(&out, "hellohello", 10), 9);
    EXPECT_EQ(hexstr(str(out)), "E8329BFD4697D9EC37");
    vbuf_init(&out);
    const std::string packed = unhex("E8329BFD4697D9EC37");
    EXPECT_EQ(ois_unpack_septets(&out, packed.data(), 9, 10), 10);
    EXPECT_EQ(str(out), "hellohello");
    // A count that claims more septets than four octets hold gives four,
    // read from storage of exactly four octets.
    std::unique_ptr<char[]> four(new char[4]);
    memcpy(four.get(), unhex("C834D70B").data(), 4);
    vbuf_init(&out);
    // Four octets are 32 bits and hold 4 whole septets with 4 bits over. The octet count limits
    // the result, whatever the septet count claims, as that count comes from the peer's
    // SMTEXTSIZEC.
    EXPECT_EQ(ois_unpack_septets(&out, four.get(), 4, 255), 4);
    // The first septet is the low 7 bits of C8, which is 48 or "H". The second joins the top bit
    // of C8 with the low 6 bits of 34, giving 69 or "i".
    EXPECT_EQ(str(out), "Hi\\^");
    vbuf_freeptr(&out);
}

// ---- the PDU log ---------------------------------------------------------------------------

TEST(OisPduCodec, PduLogItemsInTheirOrderWithThePasswordHidden) {
    // The items follow an order of the log's own, not that of the wire: PROTOCOLID comes before
    // STATUSREPORTREQ, and fields kept as options come last. The text appears as hex, and numbers
    // in decimal, so 0x12345678 shows as 305419896. A line break in an address is written as \x0a,
    // which keeps the entry on one line.
    const struct {
        const char *what;
        std::string bytes;
        const char *line;
    } cases[] = {
        {"LOGIN", frame(1, 0, 13, unhex("0461626364736563726574")),
         "13 (LOGIN) | datalen:11 USERNAME:abcd PASSWORD:*"},
        {"SUBMITSM", frame(7, 0, 0, unhex(kSubmit.c_str())),
         "0 (SUBMITSM) | datalen:40 DESTADDRTON:1 DESTADDRNPI:1 MSISDN:4791234567 ORIGADDRTON:5 ORIGADDRNPI:0 "
         "ORIGADDR:Zav PRIORITY:1 PROTOCOLID:0 STATUSREPORTREQ:255 SUBMISSIONOPTIONS:8 VPTYPE:2 SMTEXTSIZEC:5 "
         "SMTEXT:48656C6C6F DUPMSGBEHAVIOR:2 SMEREFNO:305419896 SUBLOGICALSMENUMBER:0"},
        {"SUBMITSM_RESP", frame(7, 1, 0, unhex("0004030201" "3230323430313032303330343035")),
         "100 (SUBMITSM_RESP) | datalen:19 RESULT:0 SMSCREFNO:16909060 ACCEPTTIME:20240102030405"},
        {"a response without RESULT", frame(7, 1, 9, ""), "109 (DELIVERSM_RESP) | datalen:0"},
        {"an address holding a line break", frame(2, 0, 9, unhex("069001") + "12\n4" + unhex(kDeliver.c_str()).substr(10)),
         "9 (DELIVERSM) | datalen:55 DESTADDRTON:1 DESTADDRNPI:1 MSISDN:12\\x0a4 ORIGADDRTON:1 ORIGADDRNPI:1 "
         "ORIGADDR:4791 ADDITIONALINFO:1 PROTOCOLID:0 SMSCREFNO:5 SMTEXTSIZEC:4 SMTEXT:C834D70B "
         "ACCEPTTIME:00000000000000 INVOKETIME:00000000000000"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Op o;
        ASSERT_EQ(o.decode(k.bytes), 0);
        EXPECT_EQ(o.dump(), k.line);
    }
    // A written LOGIN: the password in its member is hidden too.
    Op w;
    w.op.header.operation = OIS_LOGIN;
    vbuf_append(&w.op.username, "zav");
    vbuf_append(&w.op.password, "S3cret");
    // Has to come before the dump, because encoding fills in the length shown there: 1 + 3 + 6 =
    // 10.
    ASSERT_NE(w.encode(), "");
    EXPECT_EQ(w.dump(), "13 (LOGIN) | datalen:10 USERNAME:zav PASSWORD:*");
}

// One call to the log's database seam, with the texts copied so that they can be checked after the
// call has returned.
struct PduRow {
    int incoming, trn, status;
    std::string op, pdu;
};
// Kept in a static because the lambda that fills it captures nothing.
std::vector<PduRow> &pdu_rows() {
    static std::vector<PduRow> r;
    return r;
}

TEST(OisPduCodec, PduLogRowCarriesTheTrnAndTheResult) {
    zavtest::engine_seams().connector_logpdu = [](connectorchild_t *) { return 2; };
    // Stands in for the database writer and collects the rows for the checks below.
    zavtest::engine_seams().connector_logpdu_db = [](connectorchild_t *, int incoming, int trn, int status,
                                                     const char *op, const char *pdu) {
        pdu_rows().push_back({incoming, trn, status, op, pdu});
    };
    connectorchild_t *cc = connectorchild_create(nullptr, 0);
    // The status is the RESULT of a response. The LOGIN request has none and is logged with -1.
    const struct {
        std::string bytes;
        PduRow want;
    } cases[] = {
        {frame(8, 1, 0, unhex("02")), {1, 8, 2, "100 (SUBMITSM_RESP)", "datalen:1 RESULT:2"}},
        {frame(9, 1, 13, unhex("00")), {1, 9, 0, "113 (LOGIN_RESP)", "datalen:1 RESULT:0"}},
        {frame(10, 0, 13, unhex("0461626364736563726574")),
         {1, 10, -1, "13 (LOGIN)", "datalen:11 USERNAME:abcd PASSWORD:*"}},
    };
    for (const auto &k : cases) {
        // The rows outlive each case, so without this the check for exactly one row would fail
        // from the second case on.
        pdu_rows().clear();
        Op o;
        ASSERT_EQ(o.decode(k.bytes), 0);
        ois_pdudump(cc, &o.op, 1);
        ASSERT_EQ(pdu_rows().size(), 1u);
        EXPECT_EQ(pdu_rows()[0].incoming, k.want.incoming);
        EXPECT_EQ(pdu_rows()[0].trn, k.want.trn);
        EXPECT_EQ(pdu_rows()[0].status, k.want.status);
        EXPECT_EQ(pdu_rows()[0].op, k.want.op);
        EXPECT_EQ(pdu_rows()[0].pdu, k.want.pdu);
    }
    connectorchild_destroy(cc);
    // The seams are shared by the whole program; left in place, they would go on collecting rows
    // in later tests.
    zavtest::engine_seams_reset();
}

// ---- reading from a stream -------------------------------------------------------------------

class OisPduReader : public ::testing::Test {
protected:
    // The reader under test gets sv_[0] through the connector's FD, while the test plays the peer
    // on sv_[1].
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        cc_ = connectorchild_create(nullptr, 0);
        ASSERT_EQ(fd_fb_create(cc_->FD, sv_[0]), 0);
    }
    void TearDown() override {
        // Already closed and set to -1 if the test called close_peer(). Closing the old number
        // again could hit a descriptor opened since.
        if (sv_[1] >= 0) ::close(sv_[1]);
        fd_abort(cc_->FD);
        BUFF *b = fd_fb_get_for_close(cc_->FD);
        fd_fb_release(cc_->FD, b);
        fd_fb_release(cc_->FD, b);
        // Comes last, as the calls above still reach the stream through cc_->FD.
        connectorchild_destroy(cc_);
    }
    void send(const std::string &bytes) {
        // Tests write everything before they read, on one thread, so what is sent has to fit into
        // the socket's own buffer.
        ASSERT_EQ(::write(sv_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_peer() {
        ::close(sv_[1]);
        sv_[1] = -1;
    }
    // Each call gets a fresh deadline. The results are 0 for an operation read, -1 for one that
    // did not parse or did not arrive in time, and -2 once the peer is gone.
    int read(Op *o, int tenths = 10) {
        deadline_t d;
        deadline_init(tenths, &d);
        return ois_read_operation(cc_, &o->op, &d);
    }
    int sv_[2] = {-1, -1};
    connectorchild_t *cc_ = nullptr;
};

TEST_F(OisPduReader, ReadsOperationByOperationAndGoesOnAfterOneThatDoesNotParse) {
    // All four go out in one write, so the reader has to find each boundary from the length in the
    // header.
    send(frame(1, 1, 13, unhex("00")) + frame(2, 0, 0, unhex("0190013437")) +  // MSISDN length 1
         frame(3, 1, 0, unhex("02")) + frame(4, 0, 11, unhex("07424431323334350100")));
    // Pairs of return value and trn. The second operation is refused, yet its trn is known and the
    // third is read intact, because the whole body was taken off the stream.
    const int want[][2] = {{0, 1}, {-1, 2}, {0, 3}, {0, 4}};
    for (const auto &w : want) {
        Op o;
        EXPECT_EQ(read(&o), w[0]);
        EXPECT_EQ(static_cast<int>(o.op.header.trn), w[1]);
    }
    // Nothing more: the deadline passes; then the peer is gone.
    Op idle;
    // A short deadline, since this read is meant to run out of time while the peer is still
    // connected.
    EXPECT_EQ(read(&idle, 1), -1);
    close_peer();
    Op gone;
    EXPECT_EQ(read(&gone), -2);
}

TEST_F(OisPduReader, AnOperationCutShortByTheClosingPeerEndsTheSession) {
    // The header is 10 bytes, so 4 cuts inside it and 14 leaves 4 of the 40 body bytes.
    for (size_t cut : {size_t{4}, size_t{14}}) {
        SCOPED_TRACE(cut);
        // The previous round closed its peer, so each cut needs a new socket pair and connector.
        TearDown();
        SetUp();
        send(frame(1, 0, 0, unhex(kSubmit.c_str())).substr(0, cut));
        close_peer();
        Op o;
        // Must be -2 and not -1: after a -1 a caller may go on reading, but here nothing more can
        // come.
        EXPECT_EQ(read(&o), -2);
    }
}

TEST_F(OisPduReader, LongBodiesGrowIntoHeapStorage) {
    // A LOGIN whose name is long: parsed whole, written back cut to 16.
    const std::string name(5000, 'n');
    send(frame(5, 0, 13, std::string(1, '\0') + name + std::string(1, '\0') + "abcdef"));
    Op o;
    ASSERT_EQ(read(&o), 0);
    // The length byte, 5000 characters, the NUL and six password bytes: 1 + 5000 + 1 + 6.
    EXPECT_EQ(o.op.header.datalen, 5008);
    // The limit of 16 bytes for a name applies when writing. A name that is read is kept at its
    // full length.
    EXPECT_EQ(str(o.op.username), name);
    EXPECT_EQ(str(o.op.password), "abcdef");
}

}  // namespace
