// The UCP record codec against records written out by hand from the
// protocol's definition: every operation's request and the answers read
// field by field and written back byte for byte, the header checks and
// their results, records whose field count or length lies, the framing
// and checksum, the PDU log's texts and the reader over a real stream.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/io.h"
#include "drivers/ucp_pdu.h"
#include "support/engine_seams.h"
#include "support/logdir.h"

namespace {

// A record around the data, framed here without the codec: header, data,
// the byte sum of both in two upper-case digits.
std::string frame(int trn, char o_r, int ot, const std::string &data) {
    char head[32];
    // LEN counts the 14 header characters, the data and the two checksum digits, but not STX and
    // ETX. For "A//" that is 3 + 16 = 19, written as 00019.
    snprintf(head, sizeof head, "%02d/%05zu/%c/%02d/", trn, data.size() + 16, o_r, ot);
    const std::string body = head + data;
    unsigned sum = 0;
    // The sum runs over unsigned bytes, so values above 0x7F are added as they are and not as
    // negative numbers. STX and ETX are put on afterwards and do not count.
    for (unsigned char c : body) sum += c;
    char cs[3];
    snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
    return "\x02" + body + cs + "\x03";
}

// Fields joined, each followed by "/".
std::string fields(const std::vector<std::string> &f) {
    std::string out;
    // An empty value still adds its slash, which is how a record keeps the positions of the fields
    // behind it.
    for (const auto &v : f) out += v + "/";
    return out;
}

// The 33 fields of operations 50 to 59, by position (from 1); the others
// empty.
std::string op5x(const std::vector<std::pair<int, std::string>> &set) {
    std::vector<std::string> f(33);
    // Positions are given from 1 and the vector counts from 0. They must stay within 1 to 33, as
    // nothing checks them here.
    for (const auto &[pos, v] : set) f[pos - 1] = v;
    return fields(f);
}

std::string str(const vbuf_t &v) { return std::string(vbuf_tostring(&v), vbuf_length(&v)); }

// Holds one operation together with its first storage and releases both at the end of the scope.
// It cannot be copied, because the operation was initialised with the address of this object's own
// buffer, and a copy would go on using the buffer of the first.
struct Record {
    Record() { ucp_op_init(&op, buf, sizeof buf); }
    ~Record() { ucp_op_clear(&op); }
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
    // Passes the byte count along, so records that contain a NUL reach the decoder whole.
    int decode(const std::string &bytes) { return ucp_decode(&op, bytes.data(), static_cast<int>(bytes.size())); }
    // The record as the encoder writes it ("" when refused).
    std::string encode(bool response) {
        vbuf_t out;
        vbuf_init0(&out);
        const int rc = ucp_op_encode(&op, &out, response ? 1 : 0);
        // The encoder returns a positive value on success and -1 on refusal. A refusal becomes an
        // empty string, which no framed record can equal.
        std::string s = rc > 0 ? std::string(vbuf_tostring(&out), vbuf_length(&out)) : "";
        vbuf_freeptr(&out);
        return s;
    }
    // The three texts of the PDU log line.
    std::string dump(std::string *optext = nullptr, std::string *trntext = nullptr) {
        vbuf_t a, b, c;
        vbuf_init0(&a);
        vbuf_init0(&b);
        vbuf_init0(&c);
        // Fills three separate texts: the operation's name, the transaction part and the field
        // items. The items are returned and the other two are handed out on request.
        ucp_pdudump_format(&op, &a, &b, &c);
        if (optext != nullptr) *optext = str(a);
        if (trntext != nullptr) *trntext = str(b);
        std::string out = str(c);
        vbuf_freeptr(&a);
        vbuf_freeptr(&b);
        vbuf_freeptr(&c);
        return out;
    }
    char buf[UCP_READ_BUFSIZE];
    ucp_op_t op;
};

// The log states the length of the data alone, without the 16 that LEN adds for header and
// checksum.
std::string datalen(const std::string &data) { return "datalen:" + std::to_string(data.size()); }

// ---- requests ------------------------------------------------------------------------------

struct RequestCase {
    const char *what;
    int ot;
    // The data between the header and the checksum; the test adds the frame itself.
    std::string data;
    std::string fields;  // the PDU log's items after datalen
    std::string again;   // what the encoder writes back; "" the same data
};

TEST(UcpPduCodec, RequestsOfEveryOperationReadFieldByFieldAndWriteBack) {
    const std::string msg = "48656C6C6F";  // "Hello" as IA5 in hex
    // The log does not follow the order on the wire: in these rows integer fields come first, then
    // the text fields, with MSG at the end. Fields that were empty are left out, so the expected
    // text also shows that an empty integer field is not read as 0.
    const RequestCase cases[] = {
        {"01 call input", 1, fields({"0612345678", "0687654321", "1234", "3", msg}),
         " MT:3 AC:1234 ADC:0612345678 OADC:0687654321 MSG:" + msg, ""},
        {"03 call input with services", 3,
         fields({"0612345678", "0687654321", "", "0", "", "", "", "", "", "", "", "", "1", "010125120000", "3", msg}),
         " DD:1 MT:3 ADC:0612345678 DDT:010125120000 OADC:0687654321 MSG:" + msg, ""},
        // The NAD position is dropped when read, so it is written back empty.
        {"30 message transfer", 30,
         fields({"0612345678", "0687654321", "", "1", "0611111111", "0539", "1", "010125120000", "0201251200", msg}),
         " DD:1 NRQ:1 ADC:0612345678 DDT:010125120000 NPID:0539 OADC:0687654321 VP:0201251200 MSG:" + msg,
         fields({"0612345678", "0687654321", "", "1", "", "0539", "1", "010125120000", "0201251200", msg})},
        {"31 alert", 31, fields({"0612345678", "0539"}), " ADC:0612345678 NPID:0539", ""},
        {"51 submit", 51,
         op5x({{1, "0612345678"}, {2, "0687654321"}, {4, "1"}, {5, "0699999999"}, {6, "3"}, {7, "0100"},
               {13, "3112242359"}, {19, "3"}, {21, msg}, {25, "1"}, {29, "5039"}, {31, "0201F1"}}),
         " MCLS:1 MT:3 NT:3 NRQ:1 ADC:0612345678 NADC:0699999999 NPID:0100 OADC:0687654321 OTOA:5039 "
         "VP:3112242359 XSER:0201F1 MSG:" +
             msg,
         ""},
        {"52 delivery", 52,
         op5x({{1, "0687654321"}, {2, "0612345678"}, {15, "311224235959"}, {19, "3"}, {21, msg}, {23, "1"}}),
         " MT:3 PR:1 ADC:0687654321 OADC:0612345678 SCTS:311224235959 MSG:" + msg, ""},
        {"53 notification", 53,
         op5x({{1, "0612345678"}, {2, "0687654321"}, {15, "311224235959"}, {16, "0"}, {17, "000"},
               {18, "010125000030"}, {19, "3"}, {21, msg}}),
         " DST:0 MT:3 ADC:0612345678 DSCTS:010125000030 OADC:0687654321 RSN:000 SCTS:311224235959 MSG:" + msg, ""},
        {"54 modify", 54, op5x({{1, "0612345678"}, {2, "0687654321"}, {15, "311224235959"}, {8, "1"}, {9, "0611"}}),
         " LRQ:1 ADC:0612345678 LRAD:0611 OADC:0687654321 SCTS:311224235959", ""},
        {"55 inquiry", 55, op5x({{1, "0612345678"}, {2, "0687654321"}}), " ADC:0612345678 OADC:0687654321", ""},
        {"56 delete", 56, op5x({{1, "0612345678"}, {2, "0687654321"}, {15, "311224235959"}}),
         " ADC:0612345678 OADC:0687654321 SCTS:311224235959", ""},
        {"57 inquiry answer", 57,
         op5x({{1, "0612345678"}, {2, "0687654321"}, {15, "311224235959"}, {19, "3"}, {21, msg}}),
         " MT:3 ADC:0612345678 OADC:0687654321 SCTS:311224235959 MSG:" + msg, ""},
        {"58 delete answer", 58, op5x({{1, "0612345678"}, {2, "0687654321"}, {15, "311224235959"}}),
         " ADC:0612345678 OADC:0687654321 SCTS:311224235959", ""},
        // OTON, ONPI, VERS and OPID are kept as options; the password only
        // ever as "*".
        {"60 log-in", 60, fields({"zavuser", "6", "5", "1", "736563726574", "", "0100", "", "", "", "39", ""}),
         " STYP:1 OADC:zavuser PWD:* OTON:6 ONPI:5 VERS:0100 OPID:39", ""},
    };
    for (const RequestCase &k : cases) {
        SCOPED_TRACE(k.what);
        Record r;
        const std::string wire = frame(7, 'O', k.ot, k.data);
        // Asserted, because the fields of a record that was not decoded say nothing. Every record
        // carries TRN 7, which the header check and the log text both look for.
        ASSERT_EQ(r.decode(wire), 0);
        EXPECT_EQ(r.op.header.trn, 7);
        EXPECT_EQ(r.op.header.o_r, 'O');
        EXPECT_EQ(r.op.header.operation, k.ot);
        // A request has neither A nor N, so the marker must still be at its initial 0.
        EXPECT_EQ(r.op.a_or_n, 0);
        std::string optext, trntext;
        EXPECT_EQ(r.dump(&optext, &trntext), datalen(k.data) + k.fields);
        EXPECT_EQ(optext, std::to_string(k.ot) + " (" + ucp_opname(k.ot) + ")");
        EXPECT_EQ(trntext, "trn:7");
        // Encoding works from the fields that were read, so the bytes match only if each one was
        // kept and put back in its place. Only operation 30 gives its own expected text, because
        // its fifth field is dropped on reading.
        EXPECT_EQ(r.encode(false), frame(7, 'O', k.ot, k.again.empty() ? k.data : k.again));
    }
}

TEST(UcpPduCodec, FieldsTheReaderDropsOrKeepsAsOptions) {
    // NB, DCS, RPI, CPG and RPLY are read and dropped; MMS is kept as an
    // option; HPLMN is read but a request never carries it.
    const std::string data =
        op5x({{1, "0612345678"}, {19, "4"}, {20, "0016"}, {21, "0102"}, {22, "1"}, {24, "1"}, {26, "1"},
              {27, "2"}, {28, "1"}, {30, "20404"}});
    Record r;
    ASSERT_EQ(r.decode(frame(1, 'O', 51, data)), 0);
    // -1 marks an integer field as not given. NB was present as "0016" and must still end up like
    // that.
    EXPECT_EQ(r.op.field_nb, -1);
    EXPECT_EQ(vbuf_length(&r.op.field_rpi), 0);
    EXPECT_EQ(str(r.op.field_hplmn), "20404");
    EXPECT_STREQ(zrp_oh_get(&r.op.oh, UCP_FIELD_MMS), "1");
    EXPECT_EQ(zrp_oh_get(&r.op.oh, UCP_FIELD_DCS), nullptr);
    // Both HPLMN and MMS appear in the log, so the log shows more than the encoder sends.
    EXPECT_EQ(r.dump(), datalen(data) + " MT:4 ADC:0612345678 HPLMN:20404 MMS:1 MSG:0102");
    // Of the nine fields read, three go out again: the address, the message type and the message.
    EXPECT_EQ(r.encode(false), frame(1, 'O', 51, op5x({{1, "0612345678"}, {19, "4"}, {21, "0102"}})));
}

TEST(UcpPduCodec, RequestsBuiltFromFieldsHaveTheirExactLayout) {
    struct Case {
        const char *what;
        int ot;
        // Sets fields on a freshly initialised operation. Whatever it leaves alone keeps its "not
        // given" value and must come out as an empty position, apart from the fixed entries that
        // the rows name.
        std::function<void(ucp_op_t *)> fill;
        std::string data;
    };
    const Case cases[] = {
        {"51 with every kind of value", 51,
         [](ucp_op_t *op) {
             vbuf_append(&op->field_adc, "0612345678");
             vbuf_append(&op->field_oadc, "ALPHA");
             op->field_nrq = 1;
             // A zero is treated differently from field to field. NT, LRQ and DD disappear at 0,
             // while DST and MCLS are written, since 0 is one of their real values.
             op->field_nt = 0;  // written only above 0
             op->field_lrq = 0;
             op->field_dd = 0;
             op->field_dst = 0;  // written from 0 on
             op->field_mt = 4;
             op->field_nb = 16;
             vbuf_append(&op->field_msg, "0102");
             op->field_pr = 1;
             op->field_mcls = 0;
             vbuf_append(&op->field_rpi, "1");
             vbuf_append(&op->field_hplmn, "20404");  // never sent
             vbuf_append(&op->field_otoa, "5039");
             vbuf_append(&op->field_xser, "020108");
             zrp_option_add(&op->oh, UCP_FIELD_MMS, "1");  // never sent
         },
         op5x({{1, "0612345678"}, {2, "ALPHA"}, {4, "1"}, {16, "0"}, {19, "4"}, {20, "0016"}, {21, "0102"},
               {23, "1"}, {25, "0"}, {26, "1"}, {29, "5039"}, {31, "020108"}})},
        {"03 with its fixed NPL", 3,
         [](ucp_op_t *op) {
             // The expected data has twelve fields in front, the fourth being a fixed 0, and then
             // DD, DDT, MT and MSG. That makes the same sixteen fields that the reading test uses
             // for operation 03.
             vbuf_append(&op->field_adc, "0612345678");
             op->field_mt = 2;
             vbuf_append(&op->field_msg, "1234");
         },
         "0612345678///0/////////" + fields({"", "", "2", "1234"})},
        {"30 with NADC in the NAD place", 30,
         [](ucp_op_t *op) {
             // NADC goes into the fifth field, the position that is ignored when operation 30 is
             // read. A record built this way therefore does not come back with the address.
             vbuf_append(&op->field_adc, "0612345678");
             vbuf_append(&op->field_nadc, "0699");
             op->field_nrq = 1;
         },
         fields({"0612345678", "", "", "1", "0699", "", "", "", "", ""})},
        {"60 with STYP always and OPID in two digits", 60,
         [](ucp_op_t *op) {
             // STYP was not set and is still written as 0, whereas the other integer fields are
             // left empty. OPID 0 becomes "00", because 0 is a value here and the field has two
             // digits.
             vbuf_append(&op->field_oadc, "0");
             vbuf_append(&op->field_pwd, "41");
             vbuf_append(&op->field_vers, "0100");
             op->field_opid = 0;
         },
         fields({"0", "", "", "0", "41", "", "0100", "", "", "", "00", ""})},
        {"an operation without a layout", 61, [](ucp_op_t *) {}, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Record r;
        r.op.header.trn = 12;
        r.op.header.operation = k.ot;
        k.fill(&r.op);
        EXPECT_EQ(r.encode(false), frame(12, 'O', k.ot, k.data));
        // Besides filling the output, encoding leaves the data part and its length in the
        // operation, where the PDU log picks up the length.
        EXPECT_EQ(str(r.op.data), k.data);
        EXPECT_EQ(r.op.header.datalen, static_cast<int>(k.data.size()));
    }
}

// ---- answers -----------------------------------------------------------------------------------

TEST(UcpPduCodec, AnswersReadAndWriteInTheirFormPerOperation) {
    struct Case {
        const char *what;
        int ot;
        // The layouts differ by operation. Operations 01 and 03 have the address and stamp
        // straight after the A; 51 and 52 have the MVP field in between, so an ordinary answer
        // shows two slashes there.
        std::string data;
        char a_or_n;
        int ec;
        std::string fields;
        // False where reading accepts more than writing reproduces: an MVP, a text behind the A,
        // surplus fields, or an empty first field, which is written as N.
        bool writes_back;  // the encoder gives the same data
    };
    const Case cases[] = {
        {"ACK 01", 1, "A/0612345678:311224235959/", 'A', 0, " ADC:0612345678 SCTS:311224235959", true},
        {"ACK 03", 3, "A/0612345678:311224235959/", 'A', 0, " ADC:0612345678 SCTS:311224235959", true},
        {"ACK 51", 51, "A//0612345678:311224235959/", 'A', 0, " ADC:0612345678 SCTS:311224235959", true},
        {"ACK 52", 52, "A//0612345678:311224235959/", 'A', 0, " ADC:0612345678 SCTS:311224235959", true},
        {"ACK 51 with MVP", 51, "A/0201251200/0612345678:311224235959/", 'A', 0,
         " ADC:0612345678 MVP:0201251200 SCTS:311224235959", false},
        {"ACK 31", 31, "A//", 'A', 0, "", true},
        {"ACK 60", 60, "A//", 'A', 0, "", true},
        {"ACK 60 with a text", 60, "A/BIND AUTHENTICATED/", 'A', 0, "", false},
        {"ACK 61", 61, "A//", 'A', 0, "", true},
        // Operations 53 to 58 are answered with the A alone; further fields
        // are ignored.
        {"ACK 53", 53, "A///", 'A', 0, "", true},
        {"ACK 55 with more", 55, "A/x/y/z/", 'A', 0, "", false},
        {"ACK 58", 58, "A///", 'A', 0, "", true},
        {"NACK 51", 51, "N/02/Syntax error/", 'N', 2, " EC:2 SM:53796E746178206572726F72", true},
        {"NACK 60", 60, "N/07//", 'N', 7, " EC:7", true},
        {"NACK 53 without EC", 53, "N///", 'N', 0, "", true},
        {"an empty first field is a NACK", 31, "/03/x/", 0, 3, " EC:3 SM:78", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Record r;
        ASSERT_EQ(r.decode(frame(42, 'R', k.ot, k.data)), 0);
        EXPECT_EQ(r.op.a_or_n, k.a_or_n);
        // The code stays 0 for an ACK and also for a NACK whose EC field is empty, so the code
        // alone does not tell the two apart; the A or N has to be looked at.
        EXPECT_EQ(r.op.field_ec, k.ec);
        std::string optext, trntext;
        // The text of a refusal is logged in hex, so "Syntax error" shows up as 53796E74 and so
        // on. For an ACK the same position is split into address and stamp.
        EXPECT_EQ(r.dump(&optext, &trntext), datalen(k.data) + k.fields);
        EXPECT_EQ(optext, std::to_string(k.ot) + " (" + ucp_opname(k.ot) + "_RESP)");
        // With an empty first field the log names neither ACK nor NACK, although the code and text
        // were read as those of a refusal.
        EXPECT_EQ(trntext, std::string("trn:42") + (k.a_or_n == 'A' ? " ACK:A" : k.a_or_n == 'N' ? " NACK:N" : ""));
        if (k.writes_back) {
            EXPECT_EQ(r.encode(true), frame(42, 'R', k.ot, k.data));
        }
    }
}

TEST(UcpPduCodec, AcknowledgementsAndRefusalsBuiltForEachOperation) {
    struct Case {
        // The code is written with at least two digits and is not cut: 4 gives "04" and 104 stays
        // "104". Code 0 leaves the field empty, and a null text gives the same result as an empty
        // one.
        int ot;
        char a_or_n;
        int ec;
        const char *sm;
        std::string data;
    };
    const Case cases[] = {
        {1, 'A', 0, nullptr, "A/0612345678:311224235959/"},  {3, 'A', 0, nullptr, "A/0612345678:311224235959/"},
        {30, 'A', 0, nullptr, "A//0612345678:311224235959/"}, {51, 'A', 0, nullptr, "A//0612345678:311224235959/"},
        {52, 'A', 0, nullptr, "A//0612345678:311224235959/"}, {31, 'A', 0, nullptr, "A//"},
        {60, 'A', 0, nullptr, "A//"},                         {53, 'A', 0, nullptr, "A///"},
        {58, 'A', 0, nullptr, "A///"},                        {51, 'N', 4, nullptr, "N/04//"},
        {60, 'N', 7, "", "N/07//"},                           {51, 'N', 0, nullptr, "N///"},
        {51, 'N', 104, "Invalid", "N/104/Invalid/"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.ot) + k.data);
        Record r;
        r.op.header.trn = 99;
        r.op.header.operation = k.ot;
        // Address and stamp are set in every row, including those where they must not be sent. The
        // NACK rows and the short ACKs show that they stay out.
        vbuf_append(&r.op.field_adc, "0612345678");
        vbuf_append(&r.op.field_scts, "311224235959");
        if (k.a_or_n == 'A')
            r.op.a_or_n = 'A';
        else
            ucp_set_response_error(&r.op, k.ec, k.sm);
        EXPECT_EQ(r.encode(true), frame(99, 'R', k.ot, k.data));
    }
    Record r;
    r.op.header.operation = 51;
    // The form for a numeric text: the 17 is written as digits into the field that otherwise holds
    // words.
    ucp_set_response_error_int(&r.op, 4, 17);
    EXPECT_EQ(r.encode(true), frame(0, 'R', 51, "N/04/17/"));
    // An answer left without A or N still goes out as a NACK.
    Record unset;
    unset.op.header.operation = 31;
    EXPECT_EQ(unset.encode(true), frame(0, 'R', 31, "N///"));
}

// ---- framing -------------------------------------------------------------------------------------

TEST(UcpPduCodec, FramingCountsLengthAndChecksumsInUpperCase) {
    Record r;
    r.op.header.trn = 5;
    r.op.header.operation = 60;
    r.op.a_or_n = 'A';
    // Written out by hand: 14 header characters + "A//" + 2 = 19; the byte
    // sum of "05/00019/R/60/A//" is 0x...72.
    EXPECT_EQ(r.encode(true), std::string("\x02" "05/00019/R/60/A//72\x03"));
    // This is the length of the data alone; the 19 in the record is worked out from it while the
    // header is written.
    EXPECT_EQ(r.op.header.datalen, 3);

    // The length is left at 0 on purpose: building the record fills it in from the data, and the
    // header written below relies on that.
    ucp_header_t h{3, 0, 'O', 31};
    vbuf_t out, data;
    vbuf_init0(&out);
    vbuf_init0(&data);
    // The output is replaced and not extended, so nothing of the old content may be left in front
    // of the STX.
    vbuf_append(&out, "old content");
    vbuf_append(&data, "0612/0539/");
    ASSERT_GT(ucp_op_build_record(&h, &out, &data), 0);
    EXPECT_EQ(std::string(vbuf_tostring(&out), vbuf_length(&out)), frame(3, 'O', 31, "0612/0539/"));
    vbuf_init(&out);
    ucp_build_header(&out, &h);
    // The length is now 10, set by the call above, and 10 + 16 gives 00026. The header ends
    // without a slash; the one in front of the data belongs to the record and makes up the
    // fourteenth character.
    EXPECT_STREQ(vbuf_tostring(&out), "03/00026/O/31");
    vbuf_freeptr(&out);
    vbuf_freeptr(&data);
}

TEST(UcpPduCodec, ValuesThatWouldBreakTheFrameAreRefused) {
    struct Case {
        // A slash would add a field and move all that follow, and STX or ETX would end the record
        // early at the peer. The rows place such bytes in a plain field, an option, the text of a
        // refusal and the stamp of an acknowledgement, because each of these is written on a
        // different path.
        const char *what;
        int ot;
        bool response;
        std::function<void(ucp_op_t *)> fill;
    };
    const Case cases[] = {
        {"a slash in an address", 51, false, [](ucp_op_t *op) { vbuf_append(&op->field_adc, "12/34"); }},
        {"ETX in the message", 51, false, [](ucp_op_t *op) { vbuf_append(&op->field_msg, "AB\x03" "CD"); }},
        {"STX in an option", 60, false, [](ucp_op_t *op) { zrp_option_add(&op->oh, UCP_FIELD_LADC, "\x02"); }},
        {"NUL in the originator", 51, false, [](ucp_op_t *op) { vbuf_append2(&op->field_oadc, "12\0" "3", 4); }},
        {"a slash in a NACK's text", 51, true, [](ucp_op_t *op) { ucp_set_response_error(op, 2, "a/b"); }},
        {"a slash in an ACK's time stamp", 51, true,
         [](ucp_op_t *op) {
             // An acknowledgement has no text of its own, but it joins address and stamp into one
             // field, so the stamp needs the same check.
             op->a_or_n = 'A';
             vbuf_append(&op->field_scts, "31/12");
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Record r;
        r.op.header.operation = k.ot;
        k.fill(&r.op);
        vbuf_t out;
        vbuf_init0(&out);
        vbuf_append(&out, "kept");
        EXPECT_EQ(ucp_op_encode(&r.op, &out, k.response ? 1 : 0), -1);
        // A refused record must leave the output untouched, so a caller that has other bytes
        // waiting there does not send half a record.
        EXPECT_STREQ(vbuf_tostring(&out), "kept");
        vbuf_freeptr(&out);
    }
    // A data part too long for the five digits of LEN.
    Record big;
    big.op.header.operation = 51;
    // The message alone takes UCP_MAX_LEN characters, before the slashes, the other fields and the
    // frame are added.
    vbuf_memset(&big.op.field_msg, 'A', UCP_MAX_LEN);
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(ucp_op_encode(&big.op, &out, 0), -1);
    vbuf_freeptr(&out);
}

// ---- what a record may not be -------------------------------------------------------------------

TEST(UcpPduCodec, HeadersAndBodiesThatLieGetTheReadersAnswer) {
    const std::string ack60 = frame(1, 'R', 60, "A//");
    // Overwrites bytes in place on a copy, so the length stays the same and each row differs from
    // a good record in one spot.
    auto with = [](std::string s, size_t pos, const std::string &bytes) { return s.replace(pos, bytes.size(), bytes); };
    std::string wrong_sum = ack60;
    // Counted from the end: ETX, the second checksum digit, then the first one. The digit is
    // swapped for one that is certain to differ.
    wrong_sum[wrong_sum.size() - 3] = wrong_sum[wrong_sum.size() - 3] == '0' ? '1' : '0';
    std::string short_body = ack60;
    short_body.erase(15, 1);  // one data byte fewer than LEN says
    const struct {
        // Two failures are told apart. -2 means that the header cannot be read at all: a control
        // or non-ASCII byte, a slash out of place, or a LEN that is not a number or is too large.
        // -1 means that the header had its shape but the record is unusable, for example a LEN
        // below 16 or too few fields. The positions in the names count from after the STX, so "no
        // slash at 2" changes index 3.
        const char *what;
        std::string bytes;
        int rc;
    } cases[] = {
        {"a wrong checksum is not checked", wrong_sum, 0},
        {"a lower-case checksum", with(ack60, ack60.size() - 3, "ab"), 0},
        {"byte 13 is not checked", with(ack60, 14, "X"), 0},
        {"a control byte in the header", with(ack60, 6, "\x01"), -2},
        {"a byte above 0x7E in the header", with(ack60, 1, "\x80"), -2},
        {"no slash at 2", with(ack60, 3, "-"), -2},
        {"no slash at 8", with(ack60, 9, "-"), -2},
        {"no slash at 10", with(ack60, 11, "-"), -2},
        {"LEN 70000", with(ack60, 4, "70000"), -2},
        {"LEN with a letter", with(ack60, 4, "000A9"), -2},
        {"LEN 00005", with(ack60, 4, "00005"), -1},
        {"LEN 00012", with(ack60, 4, "00012"), -1},
        {"LEN 00015", with(ack60, 4, "00015"), -1},
        {"a transaction number that is not decimal", with(ack60, 1, "9x"), -1},
        {"an operation type that is not decimal", with(ack60, 12, "6 "), -1},
        {"fewer bytes than LEN", short_body, -1},
        {"no STX", ack60.substr(1), -1},
        {"request 02 has no table", frame(1, 'O', 2, "0612/"), -1},
        {"request 61 has no table", frame(1, 'O', 61, "x/"), -1},
        {"request 99 has no table", frame(1, 'O', 99, "x/"), -1},
        {"request 50 reads its fields", frame(1, 'O', 50, op5x({})), 0},
        {"request 59 reads its fields", frame(1, 'O', 59, op5x({})), 0},
        {"request 51 with 32 fields", frame(1, 'O', 51, fields(std::vector<std::string>(32, "1"))), -1},
        {"request 51 with 34 fields", frame(1, 'O', 51, fields(std::vector<std::string>(34, "1"))), 0},
        {"request 60 with 11 fields", frame(1, 'O', 60, fields(std::vector<std::string>(11, "1"))), -1},
        {"request 31 without data", frame(1, 'O', 31, ""), -1},
        {"a NACK without SM", frame(1, 'R', 51, "N/02/"), -1},
        {"an ACK of 51 without SM", frame(1, 'R', 51, "A//"), -1},
        {"an answer without data", frame(1, 'R', 53, ""), -1},
        {"a field with a NUL", frame(1, 'O', 31, std::string("06\0" "12/0539/", 10)), 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Record r;
        // Surplus fields are ignored while too few are refused: 34 fields pass for operation 51
        // and 32 do not. Operations 50 and 59 have a layout although ucp_opname has no name for
        // them, so a name must not be used to decide whether a request can be read.
        EXPECT_EQ(r.decode(k.bytes), k.rc);
    }
    // The largest LEN the digits allow passes the header check.
    Record r;
    EXPECT_EQ(ucp_parse_header(nullptr, "01/69999/O/51/", &r.op), 0);
    // After the header check alone this field holds LEN as it was written, with the 16 for header
    // and checksum still in it. The log tests above see the data length, so the value depends on
    // how far the record has been read.
    EXPECT_EQ(r.op.header.datalen, 69999);
    EXPECT_EQ(ucp_parse_header(nullptr, "01/00016/O/51/", &r.op), 0);
}

TEST(UcpPduCodec, CorruptedHeaderIsLoggedWithItsPosition) {
    // Created before the call that writes the line, so that the line lands in this test's own log.
    zavtest::LogDir logs;
    Record r;
    // The literal is split after \x01 because the digits that follow would otherwise be taken as
    // part of the escape. The bad byte is the sixth, so the log must say position 5, counted from
    // 0. The dump is in hex, which keeps the control byte out of the log text.
    EXPECT_EQ(ucp_parse_header(nullptr, "01/00\x01" "19/R/60/", &r.op), -2);
    EXPECT_NE(logs.read("general").find("corrupted UCP header at pos 5: 30312F3030013139"), std::string::npos)
        << logs.read("general");
}

TEST(UcpPduCodec, SmSplitsAtTheFirstColon) {
    const struct {
        // The first colon divides the text and later ones belong to the stamp: "0612:31:12" gives
        // "0612" and "31:12". Without a colon neither part is filled, so a free text is not
        // mistaken for an address.
        const char *sm;
        const char *adc;
        const char *scts;
    } cases[] = {
        {"0612:311224235959", "0612", "311224235959"},
        {"0612:31:12", "0612", "31:12"},
        {":311224235959", "", "311224235959"},
        {"0612311224235959", "", ""},
        {"", "", ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.sm);
        vbuf_t a, s;
        vbuf_init0(&a);
        vbuf_init0(&s);
        // Content from before shows that the parser empties its outputs, also when it finds
        // nothing to store.
        vbuf_append(&a, "old");
        ucp_parse_sm(k.sm, static_cast<int>(strlen(k.sm)), &a, &s);
        EXPECT_STREQ(vbuf_tostring(&a), k.adc);
        EXPECT_STREQ(vbuf_tostring(&s), k.scts);
        vbuf_freeptr(&a);
        vbuf_freeptr(&s);
    }
}

TEST(UcpPduCodec, NamesOfOperationsAndFields) {
    const struct {
        // The last rows are numbers without a name. They give the text UNKNOWN and not a null
        // pointer, so the result can go straight into a log line, unlike that of ucp_fieldname.
        int ot;
        const char *name;
    } ops[] = {{1, "CALL_INPUT"},
               {2, "CALL_INPUT_MULTI"},
               {3, "CALL_INPUT_SUPP"},
               {30, "SMS_MSG_TRANSFER"},
               {31, "MT_ALERT"},
               {51, "SUBMIT_SHORT_MESSAGE"},
               {52, "DELIVERY_SHORT_MESSAGE"},
               {53, "DELIVERY_NOTIFICATION"},
               {54, "MODIFY_SHORT_MESSAGE"},
               {55, "INQUIRY_MESSAGE"},
               {56, "DELETE_MESSAGE"},
               {57, "RESPONSE_INQUIRY_MESSAGE"},
               {58, "RESPONSE_DELETE_MESSAGE"},
               {60, "SESSION_MANAGEMENT"},
               {61, "PROVISIONING_ACTIONS"},
               {95, "SUBSCRIBER_INFO"},
               {96, "CHARGING_INFORMATION"},
               {99, "PROTOCOL_VERSION"},
               {0, "UNKNOWN"},
               {50, "UNKNOWN"},
               {59, "UNKNOWN"},
               {-1, "UNKNOWN"}};
    for (const auto &o : ops) EXPECT_STREQ(ucp_opname(o.ot), o.name) << o.ot;
    // The index is the field number, so the order of this table is the numbering itself. A field
    // inserted in the middle would move every name behind it.
    const char *const names[] = {nullptr, "ADC",   "OADC", "AC",   "NRQ",  "NADC", "NT",   "NPID",  "LRQ",  "LRAD",
                                 "LPID",  "DD",    "DDT",  "VP",   "RPID", "SCTS", "DST",  "RSN",   "DSCTS", "MT",
                                 "NB",    "MSG",   "MMS",  "PR",   "DCS",  "MCLS", "RPI",  "CPG",   "RPLY", "OTOA",
                                 "HPLMN", "XSER",  "MVP",  "EC",   "SM",   "OTON", "ONPI", "STYP",  "PWD",  "NPWD",
                                 "VERS",  "LADC",  "LTON", "LNPI", "OPID", "RES1", "RES2"};
    for (int n = 0; n < static_cast<int>(std::size(names)); ++n) {
        if (names[n] == nullptr)
            EXPECT_EQ(ucp_fieldname(n), nullptr);
        else
            EXPECT_STREQ(ucp_fieldname(n), names[n]) << n;
    }
    // 47 is the first number behind the table's last entry, and -3 lies below it. Both must give
    // null and not read outside the names.
    for (int n : {47, 98, 99, -3}) EXPECT_EQ(ucp_fieldname(n), nullptr) << n;
    EXPECT_EQ(ucp_binaryfields[0], -1);
}

TEST(UcpPduCodec, PduLogItemsKeepTheirFormsAndHidePasswords) {
    Record r;
    r.op.header.trn = 3;
    r.op.header.o_r = 'O';
    r.op.header.operation = 60;
    vbuf_append(&r.op.field_oadc, "user");
    vbuf_append(&r.op.field_pwd, "736563726574");
    zrp_option_add(&r.op.oh, UCP_FIELD_NPWD, "6E6577");
    // Options may have numbers that the name table does not know. They are logged as "?" with the
    // number, and the value goes out in hex because nothing says that it is printable.
    zrp_option_add(&r.op.oh, 77, "\x01z");  // a number without a name: hex
    r.op.field_styp = 1;
    // Nothing has been encoded or decoded here, so the data length is still 0. Both passwords are
    // replaced by "*" although one is a field and the other an option, which means that each path
    // needs its own check.
    EXPECT_EQ(r.dump(), "datalen:0 STYP:1 OADC:user PWD:* NPWD:* ?77:017A");

    vbuf_t out;
    vbuf_init0(&out);
    // A value of 0 is printed and -1 is not, since -1 stands for a field that was not given.
    ucp_pdudump_int(&out, 0, UCP_FIELD_DST, -1);
    ucp_pdudump_int(&out, -1, UCP_FIELD_DST, -1);
    // With the hex flag the same field that was logged as "user" above becomes 75736572.
    ucp_pdudump_vbuf(&out, &r.op.field_oadc, UCP_FIELD_OADC, ZRP_FLAG_HEX);
    ucp_pdudump_vbuf(&out, &r.op.field_adc, UCP_FIELD_ADC, 0);  // empty: nothing
    EXPECT_STREQ(vbuf_tostring(&out), " DST:0 OADC:75736572");
    vbuf_freeptr(&out);
}

// The pdulog row: direction, TRN, status (0 for an ACK, else EC) and the
// texts of the line.
struct Row {
    // For a received record incoming is 1. The status is 0 for an ACK and also for a request, so
    // the operation's text is needed to tell these apart.
    int incoming, trn, status;
    std::string op, fields;
};
std::vector<Row> &rows() {
    // A function-local static, so the logging hook, which captures nothing, can reach the same
    // list as the test.
    static std::vector<Row> r;
    return r;
}

TEST(UcpPduCodec, PduLogRowCarriesTheStatusOfTheAnswer) {
    zavtest::engine_seams().connector_logpdu = [](connectorchild_t *) { return 2; };
    // Copies each row while the call lasts; the texts are stored as strings, so the test does not
    // depend on the pointers later.
    zavtest::engine_seams().connector_logpdu_db = [](connectorchild_t *, int incoming, int trn, int status,
                                                     const char *op, const char *pdu) {
        rows().push_back({incoming, trn, status, op, pdu});
    };
    connectorchild_t *cc = connectorchild_create(nullptr, 0);
    const struct {
        std::string bytes;
        Row want;
    } cases[] = {
        {frame(8, 'R', 51, "N/22/late/"), {1, 8, 22, "51 (SUBMIT_SHORT_MESSAGE_RESP)", "datalen:10 EC:22 SM:6C617465"}},
        {frame(9, 'R', 31, "A//"), {1, 9, 0, "31 (MT_ALERT_RESP)", "datalen:3"}},
        {frame(10, 'O', 31, "0612/0539/"), {1, 10, 0, "31 (MT_ALERT)", "datalen:10 ADC:0612 NPID:0539"}},
    };
    for (const auto &k : cases) {
        // Emptied for each record so that the count of one below also catches a record logged
        // twice.
        rows().clear();
        Record r;
        ASSERT_EQ(r.decode(k.bytes), 0);
        ucp_pdudump(cc, &r.op, 1);
        ASSERT_EQ(rows().size(), 1u);
        EXPECT_EQ(rows()[0].incoming, k.want.incoming);
        EXPECT_EQ(rows()[0].trn, k.want.trn);
        EXPECT_EQ(rows()[0].status, k.want.status);
        EXPECT_EQ(rows()[0].op, k.want.op);
        EXPECT_EQ(rows()[0].fields, k.want.fields);
    }
    connectorchild_destroy(cc);
    // Puts the seams back, since later tests in this program would otherwise still write into the
    // list above.
    zavtest::engine_seams_reset();
}

// ---- reading from a stream -------------------------------------------------------------------------

class UcpPduReader : public ::testing::Test {
protected:
    void SetUp() override {
        // The connection reads from one end of the pair and the test writes to the other, so the
        // reader works on a real descriptor with real waiting and a real end of stream.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        cc_ = connectorchild_create(nullptr, 0);
        ASSERT_EQ(fd_fb_create(cc_->FD, sv_[0]), 0);
    }
    void TearDown() override {
        // A test may have closed its end already, which close_peer marks with -1. The reading end
        // is not closed here directly, because it was handed to the connection's descriptor.
        if (sv_[1] >= 0) ::close(sv_[1]);
        fd_abort(cc_->FD);
        BUFF *b = fd_fb_get_for_close(cc_->FD);
        fd_fb_release(cc_->FD, b);
        fd_fb_release(cc_->FD, b);
        connectorchild_destroy(cc_);
    }
    void send(const std::string &bytes) {
        // The tests write everything before they read, in the same thread. The bytes must
        // therefore fit into the socket's buffer, and a short write counts as a failure.
        ASSERT_EQ(::write(sv_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_peer() {
        ::close(sv_[1]);
        // Marks the descriptor as closed. Closing the number a second time could hit another file
        // that has been given it in the meantime.
        sv_[1] = -1;
    }
    // One read: its result, and the TRN of what it read.
    int read(int *trn = nullptr, int tenths = 10) {
        // Each read gets a new operation. Bytes of a following record that have already arrived
        // must therefore be kept with the connection and not with the operation.
        Record r;
        deadline_t d;
        deadline_init(tenths, &d);
        const int rc = ucp_read_operation(cc_, &r.op, &d);
        if (trn != nullptr) *trn = r.op.header.trn;
        return rc;
    }
    int sv_[2] = {-1, -1};
    connectorchild_t *cc_ = nullptr;
};

TEST_F(UcpPduReader, ReadsRecordByRecordAndFindsTheNextStxAfterABadOne) {
    // LEN 16 leaves no room for data, so operation 31 lacks its two fields. The checksum "XX" is
    // not the reason for the refusal, because it is not compared.
    std::string body16 = "\x02" "04/00016/O/31/XX\x03";
    // Everything up to the first STX is skipped, and so are the line ends between records. Each
    // damaged record is followed by a good one, which shows that the reader finds its place again.
    send("noise" + frame(1, 'R', 60, "A//") + "\r\n" +
         "\x02" "02/00005/O/51/" + frame(3, 'O', 31, "0612/0539/") +  // LEN 5: nothing of its body read
         body16 +                                                      // LEN 16: read, no fields
         frame(5, 'R', 31, "A//") + "\x02" "06/00\x01" "19/R/60/" +   // a corrupted header
         frame(7, 'R', 31, "A//"));
    // Pairs of result and TRN. A refused record still reports its number when the header could be
    // read, as 2 and 4 do; the corrupted header has none, and its -1 here means that the number is
    // not compared. The read after that -2 must still deliver record 7.
    const int want[][2] = {{0, 1}, {-1, 2}, {0, 3}, {-1, 4}, {0, 5}, {-2, -1}, {0, 7}};
    for (const auto &w : want) {
        int trn = -1;
        EXPECT_EQ(read(&trn), w[0]);
        if (w[1] >= 0) {
            EXPECT_EQ(trn, w[1]);
        }
    }
    // Nothing more: the deadline passes; then the peer is gone.
    EXPECT_EQ(read(nullptr, 1), -1);
    close_peer();
    // A closed connection gives the same -2 as the corrupted header above, while a deadline that
    // passes with the peer still there gives -1.
    EXPECT_EQ(read(), -2);
}

// A record whose LEN promises more than it holds ends where the next record
// begins (its STX), or at the one second a record has, and the record
// behind it is read whole.
TEST_F(UcpPduReader, ARecordCutShortEndsAtTheNextStxOrItsSecond) {
    // LEN 40 more than the record holds: the next record follows at once.
    std::string body_short = frame(1, 'O', 31, "0612/0539/");
    // Index 4 is the start of LEN, behind the STX and "01/". The record has 10 bytes of data, so
    // its true length is 26; writing 66 promises 40 bytes that are not part of it.
    body_short.replace(4, 5, "00066");
    // The header itself cut by the next record.
    const std::string head_short = "\x02" "02/000";
    send(body_short + head_short + frame(3, 'O', 31, "0612/0539/"));
    // Both cut records end in -1 and the third is read in full. The STX that ends a cut record
    // must be kept as the start of the next one; if it were swallowed, record 3 would be lost.
    for (const auto &w : std::vector<std::pair<int, int>>{{-1, -1}, {-1, -1}, {0, 3}}) {
        int trn = -1;
        EXPECT_EQ(read(&trn), w.first);
        if (w.second >= 0) {
            EXPECT_EQ(trn, w.second);
        }
    }
    // Nothing behind it: the record ends at its second, and the one sent
    // afterwards is read.
    send(body_short);
    // The deadline is set well beyond the one second a record may take, so the wait can end
    // through the record's own limit and the connection remains usable.
    EXPECT_EQ(read(nullptr, 30), -1);
    // Sent after the cut record was given up, so it must be read as a new record and not as the
    // rest of the old one.
    send(frame(4, 'O', 31, "0612/0539/"));
    int trn = -1;
    EXPECT_EQ(read(&trn), 0);
    EXPECT_EQ(trn, 4);
}

TEST_F(UcpPduReader, ARecordCutShortByTheClosingPeerEndsTheSession) {
    const std::string whole = frame(1, 'O', 51, op5x({{1, "0612"}}));
    // Thirty bytes take in the STX, the whole header and part of the data, so the stream ends
    // inside the body. Unlike the cut records above, this gives -2, as nothing more can follow.
    send(whole.substr(0, 30));
    close_peer();
    EXPECT_EQ(read(), -2);
}

TEST_F(UcpPduReader, LongRecordsGrowIntoHeapStorage) {
    // One field of 8000 characters, far longer than those of the other reader tests, so the
    // record's storage has to grow while it is being read.
    const std::string msg(8000, 'A');
    send(frame(11, 'O', 51, op5x({{1, "0612"}, {19, "3"}, {21, msg}})));
    // Declared here instead of using the read helper, because the helper's operation is gone when
    // it returns and this test looks at the message afterwards.
    Record r;
    deadline_t d;
    deadline_init(10, &d);
    ASSERT_EQ(ucp_read_operation(cc_, &r.op, &d), 0);
    EXPECT_EQ(str(r.op.field_msg), msg);
}

}  // namespace
