// The CIMD2 and SMSCI codec against frames written out by hand from the
// protocol's definition and frames captured from an independent message
// centre: every operation's parameters written in their order and read
// back, the reader's answers to frames that are cut, unended, badly summed
// or hold unknown and overlong parameter numbers, the CIMD2 character set,
// the PDU log's texts, and the reader over a real stream.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "drivers/cimd2_pdu.h"

namespace {

std::string str(const vbuf_t &v) { return std::string(vbuf_tostring(&v), vbuf_length(&v)); }

// "PPP:value" and TAB per parameter.
std::string params(const std::vector<std::pair<int, std::string>> &p) {
    std::string out;
    char num[8];
    for (const auto &[n, v] : p) {
        snprintf(num, sizeof num, "%03d:", n);
        out += num + v + "\t";
    }
    return out;
}

// A CIMD2 frame framed here without the codec: STX, header, parameters,
// the byte sum from STX to the last TAB in two upper-case digits, ETX.
std::string frame(int op, int trn, const std::string &body) {
    char head[16];
    snprintf(head, sizeof head, "\x02%02d:%03d\t", op, trn);
    const std::string text = head + body;
    unsigned sum = 0;
    for (unsigned char c : text) sum += c;
    char cs[3];
    snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
    return text + cs + "\x03";
}

struct Op {
    Op() { cimd2_op_init(&op, buf, sizeof buf); }
    ~Op() { cimd2_op_clear(&op); }
    Op(const Op &) = delete;
    Op &operator=(const Op &) = delete;
    int decode(const std::string &bytes, int sp = 0) {
        return cimd2_decode(&op, bytes.data(), static_cast<int>(bytes.size()), sp);
    }
    std::string encode(int sp = 0) {
        vbuf_t out;
        vbuf_init0(&out);
        const int n = cimd2_encode_pdu(&op, &out, sp);
        std::string s = n >= 0 ? std::string(vbuf_tostring(&out), vbuf_length(&out)) : "<refused>";
        vbuf_freeptr(&out);
        return s;
    }
    std::string items() {
        vbuf_t o, t, i;
        vbuf_init0(&o);
        vbuf_init0(&t);
        vbuf_init0(&i);
        cimd2_pdudump_format(&op, &o, &t, &i);
        std::string s = str(o) + " | " + str(t) + " | " + str(i);
        vbuf_freeptr(&o);
        vbuf_freeptr(&t);
        vbuf_freeptr(&i);
        return s;
    }
    char buf[512];
    cimd2_op_t op;
};

void set(vbuf_t *v, const std::string &s) {
    vbuf_init(v);
    vbuf_append2(v, s.data(), static_cast<int>(s.size()));
}

// ---- frames of an independent message centre --------------------------------------------

TEST(Cimd2PduCodec, FramesOfAnIndependentCentreReadAndWriteByteForByte) {
    // Answers captured from Kannel's CIMD2 message-centre simulator.
    const struct {
        std::string bytes;
        int op, trn, errorcode;
        std::string destaddr, scts, errortext;
    } cases[] = {
        {"\x02" "51:001\t3C\x03", 51, 1, -1, "", "", ""},
        {"\x02" "53:003\t021:12345\t060:261215021248\t50\x03", 53, 3, -1, "12345", "261215021248", ""},
        {"\x02" "90:005\t43\x03", 90, 5, -1, "", "", ""},
        {"\x02" "52:007\t43\x03", 52, 7, -1, "", "", ""},
        {"\x02" "51:007\t900:100\t901:invalid login\tAC\x03", 51, 7, 100, "", "", "invalid login"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.bytes);
        Op r;
        ASSERT_EQ(r.decode(k.bytes), 0);
        EXPECT_EQ(r.op.header.operation, k.op);
        EXPECT_EQ(r.op.header.trn, k.trn);
        EXPECT_EQ(r.op.field_errorcode, k.errorcode);
        EXPECT_EQ(str(r.op.field_destaddr), k.destaddr);
        EXPECT_EQ(str(r.op.field_scts), k.scts);
        EXPECT_EQ(str(r.op.field_errortext), k.errortext);
        EXPECT_EQ(r.encode(), k.bytes);
    }
}

// ---- writing -----------------------------------------------------------------------------------

TEST(Cimd2PduCodec, EveryOperationWritesItsParametersInItsOrder) {
    const struct {
        const char *what;
        int op;
        std::function<void(cimd2_op_t *)> fill;
        std::string body;
    } cases[] = {
        {"login", 1,
         [](cimd2_op_t *o) {
             set(&o->field_useridentity, "user");
             set(&o->field_password, "pw");
         },
         params({{10, "user"}, {11, "pw"}})},
        {"logout and alive carry nothing", 40, [](cimd2_op_t *o) { set(&o->field_destaddr, "123"); }, ""},
        {"submit: DCS written when 0, empty texts and absent numbers not", 3,
         [](cimd2_op_t *o) {
             set(&o->field_destaddr, "4670");
             set(&o->field_origaddr, "123");
             set(&o->field_userdata, "hi");
         },
         params({{21, "4670"}, {23, "123"}, {30, "0"}, {33, "hi"}})},
        {"submit: every parameter", 3,
         [](cimd2_op_t *o) {
             set(&o->field_destaddr, "4670");
             set(&o->field_origaddr_alphanum, "Zav");
             o->field_dcs = 8;
             set(&o->field_udh, "050003010201");
             set(&o->field_userdata_binary, "0041");
             o->field_vprel = 167;
             set(&o->field_vpabs, "250305140709");
             o->field_protocolid = 0;
             o->field_deltimerel = 0;
             set(&o->field_deltimeabs, "250305150000");
             o->field_replypath = 1;
             o->field_status_report_req = 63;
             o->field_tariff_class = 2;
             o->field_service_description = 0;
             o->field_priority = 1;
         },
         params({{21, "4670"}, {27, "Zav"}, {30, "8"}, {32, "050003010201"}, {34, "0041"}, {50, "167"},
                 {51, "250305140709"}, {52, "0"}, {53, "0"}, {54, "250305150000"}, {55, "1"}, {56, "63"},
                 {64, "2"}, {65, "0"}, {67, "1"}})},
        {"enquire", 4,
         [](cimd2_op_t *o) {
             set(&o->field_scts, "250305140709");
             set(&o->field_destaddr, "4670");
         },
         params({{21, "4670"}, {60, "250305140709"}})},
        {"delivery request: DLRMODE always", 5, [](cimd2_op_t *o) { o->field_dlrmode = 0; }, params({{68, "0"}})},
        {"cancel: SCTS before DESTADDR", 6,
         [](cimd2_op_t *o) {
             set(&o->field_destaddr, "4670");
             set(&o->field_scts, "250305140709");
             o->field_cancelmode = 2;
         },
         params({{60, "250305140709"}, {21, "4670"}, {59, "2"}})},
        {"deliver: SCTS after the addresses, DCS last", 20,
         [](cimd2_op_t *o) {
             set(&o->field_destaddr, "4670");
             set(&o->field_origaddr, "123");
             set(&o->field_scts, "250305140709");
             set(&o->field_userdata, "x");
             o->field_protocolid = 0;
         },
         params({{21, "4670"}, {23, "123"}, {60, "250305140709"}, {33, "x"}, {52, "0"}, {30, "0"}})},
        {"status report: codes always", 23,
         [](cimd2_op_t *o) {
             set(&o->field_destaddr, "4670");
             set(&o->field_scts, "250305140709");
             o->field_statuscode = 4;
             o->field_statuserrorcode = 0;
             set(&o->field_dischargetime, "250305140710");
             set(&o->field_origaddr, "123");
         },
         params({{21, "4670"}, {60, "250305140709"}, {61, "4"}, {62, "0"}, {63, "250305140710"}, {23, "123"}})},
        {"submit response", 53,
         [](cimd2_op_t *o) {
             set(&o->field_destaddr, "4670");
             set(&o->field_scts, "250305140709");
         },
         params({{21, "4670"}, {60, "250305140709"}})},
        {"refused submit", 53,
         [](cimd2_op_t *o) {
             o->field_errorcode = 1;
             set(&o->field_errortext, "Bound as TX, won't accept incoming messages.");
         },
         params({{900, "1"}, {901, "Bound as TX, won't accept incoming messages."}})},
        {"enquire response", 54,
         [](cimd2_op_t *o) {
             set(&o->field_destaddr, "4670");
             o->field_statuscode = 1;
             o->field_statuserrorcode = 0;
         },
         params({{21, "4670"}, {61, "1"}, {62, "0"}})},
        {"delivery request response: count always", 55, [](cimd2_op_t *o) { o->field_messagecount = 0; },
         params({{66, "0"}})},
        {"cancel response with error 0", 56, [](cimd2_op_t *o) { o->field_errorcode = 0; }, params({{900, "0"}})},
        {"deliver response", 70, [](cimd2_op_t *) {}, ""},
        {"an unknown code: header and trailer", 77, [](cimd2_op_t *o) { set(&o->field_destaddr, "1"); }, ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Op w;
        w.op.header.operation = static_cast<cimd2_op_no_t>(k.op);
        w.op.header.trn = 9;
        k.fill(&w.op);
        EXPECT_EQ(w.encode(), frame(k.op, 9, k.body));
        // And read back whole.
        Op r;
        ASSERT_EQ(r.decode(frame(k.op, 9, k.body)), k.body.empty() ? 0 : 0);
        EXPECT_EQ(r.encode(), frame(k.op, 9, k.body));
    }
}

TEST(Cimd2PduCodec, SmsciFramesHaveUndecoratedNumbersAndNoChecksum) {
    Op w;
    w.op.header.operation = CIMD2_OP_LOGIN;
    w.op.header.trn = 1;
    set(&w.op.field_useridentity, "user");
    set(&w.op.field_password, "pw");
    EXPECT_EQ(w.encode(CIMD2_SUBPROTOCOL_SMSCI), "<1:1\t010:user\t011:pw\t\r\n");
    EXPECT_EQ(w.encode(), "\x02" "01:001\t010:user\t011:pw\t" + std::string("86") + "\x03");
    w.op.header.trn = 1234;
    w.op.header.operation = CIMD2_OP_ALIVE;
    EXPECT_EQ(w.encode(CIMD2_SUBPROTOCOL_SMSCI), "<40:1234\t\r\n");
    // The CIMD2 header keeps its shape whatever the numbers.
    EXPECT_EQ(w.encode().substr(0, 8), "\x02" "40:234\t");
}

TEST(Cimd2PduCodec, ValuesThatWouldBreakTheFrameAreRefused) {
    const struct {
        std::string value;
        int sp;
        bool ok;
    } cases[] = {
        {"plain", 0, true},         {std::string("a\x03" "b"), 0, false}, {std::string("a\x02" "b"), 0, false},
        {"a\tb", 0, false},         {std::string("a\0b", 3), 0, false},  {"a\r\nb", 0, true},
        {"a\rb", CIMD2_SUBPROTOCOL_SMSCI, false}, {"a\nb", CIMD2_SUBPROTOCOL_SMSCI, false},
    };
    for (const auto &k : cases) {
        Op w;
        w.op.header.operation = CIMD2_OP_SUBMIT_MESSAGE;
        set(&w.op.field_destaddr, k.value);
        vbuf_t out;
        vbuf_init0(&out);
        vbuf_append(&out, "kept");
        const int n = cimd2_encode_pdu(&w.op, &out, k.sp);
        EXPECT_EQ(n >= 0, k.ok) << k.value;
        if (!k.ok) {
            EXPECT_EQ(str(out), "kept");
        }
        vbuf_freeptr(&out);
    }
}

// ---- reading -----------------------------------------------------------------------------------

TEST(Cimd2PduCodec, FramesThatLieGetTheReadersAnswer) {
    const std::string submit = params({{21, "4670"}, {33, "hi"}});
    const struct {
        const char *what;
        std::string bytes;
        int sp;
        int rc;
        std::string destaddr;
    } cases[] = {
        {"a wrong checksum is accepted", "\x02" "03:001\t" + submit + "00\x03", 0, 0, "4670"},
        {"no checksum at all", "\x02" "03:001\t" + submit + "\x03", 0, 0, "4670"},
        {"lower-case checksum digits", "\x02" "03:001\t" + submit + "ab\x03", 0, 0, "4670"},
        {"no ETX", "\x02" "03:001\t" + submit + "00", 0, -1, ""},
        {"cut in the header", "\x02" "03:0\x03", 0, -1, ""},
        {"header of letters", "\x02" "AB:001\t" + submit + "\x03", 0, -1, ""},
        {"the separator is not checked", "\x02" "03-001\t" + submit + "\x03", 0, 0, "4670"},
        {"a body of key digits only", "\x02" "03:001\t" "123\x03", 0, -1, ""},
        {"the same in SMSCI is accepted", "<3:1\t123\r\n", CIMD2_SUBPROTOCOL_SMSCI, 0, ""},
        {"a body under three bytes", "\x02" "03:001\t" "4\x03", 0, 0, ""},
        {"a value without its closing TAB is kept", "\x02" "03:001\t" "021:4670\x03", 0, 0, "4670"},
        {"a number and colon at the very end", "\x02" "03:001\t" "021:4670\t033:\x03", 0, -1, ""},
        {"leading zeros of a number", "\x02" "03:001\t" "0021:4670\t12\x03", 0, 0, "4670"},
        {"a number past three digits", "\x02" "03:001\t" "4294967317:x\t12\x03", 0, -1, ""},
        {"a stray byte among the keys", "\x02" "03:001\t" "021:4670\t!\x03", 0, -1, ""},
        {"SMSCI without CR", "<3:1\t" + submit, CIMD2_SUBPROTOCOL_SMSCI, -1, ""},
        {"SMSCI with LF", "<3:1\t" + submit + "\r\n", CIMD2_SUBPROTOCOL_SMSCI, 0, "4670"},
        {"an empty SMSCI header", "<\t" + submit + "\r", CIMD2_SUBPROTOCOL_SMSCI, 0, "4670"},
        {"a CIMD2 frame read as SMSCI", frame(3, 1, submit), CIMD2_SUBPROTOCOL_SMSCI, -1, ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Op r;
        EXPECT_EQ(r.decode(k.bytes, k.sp), k.rc);
        if (k.rc == 0) {
            EXPECT_EQ(str(r.op.field_destaddr), k.destaddr);
        }
    }
}

TEST(Cimd2PduCodec, ParametersLandInTheirMembersOrAmongTheOptions) {
    Op r;
    ASSERT_EQ(r.decode(frame(3, 11,
                             params({{21, "4670"},
                                     {30, "x8"},
                                     {44, "1"},
                                     {777, "ab"},
                                     {56, "63"},
                                     {66, "12"},
                                     {33, "a:b"},
                                     {50, "12abc"},
                                     {21, "4671"}}))),
              0);
    EXPECT_EQ(str(r.op.field_destaddr), "4671");  // the last one wins
    EXPECT_EQ(r.op.field_dcs, 0);                 // not a number: 0
    EXPECT_EQ(r.op.field_vprel, 12);
    EXPECT_EQ(r.op.field_status_report_req, 63);
    EXPECT_EQ(str(r.op.field_userdata), "a:b");
    EXPECT_STREQ(zrp_oh_get(&r.op.oh, 44), "1");
    EXPECT_STREQ(zrp_oh_get(&r.op.oh, 777), "ab");
    EXPECT_STREQ(zrp_oh_get(&r.op.oh, 66), "12");
    EXPECT_EQ(r.op.field_messagecount, 0);
    EXPECT_EQ(r.items(), "3 (SUBMIT_MESSAGE) | trn:11 | STATUSREPORTREQ:63 VPREL:12 DESTADDR:4671 USERDATA:613A62 "
                         "MMS:1 ?777:6162 MESSAGECOUNT:12");
}

TEST(Cimd2PduCodec, PduLogItemsFollowTheirOrderAndHideThePassword) {
    const struct {
        std::string bytes;
        std::string want;
    } cases[] = {
        {frame(1, 1, params({{10, "zav"}, {11, "Secret-77"}})),
         "1 (LOGIN) | trn:1 | PASSWORD:* USERIDENTITY:zav"},
        {frame(51, 1, params({{900, "100"}, {901, "Invalid login"}})),
         "51 (LOGIN_RESP) | trn:1 ERRORCODE:100 | ERRORTEXT:Invalid login"},
        {frame(40, 3, ""), "40 (ALIVE) | trn:3 | "},
        {frame(23, 5, params({{21, "4670"}, {60, "250305140709"}, {61, "4"}, {62, "0"}, {59, "1"}, {68, "0"}})),
         "23 (DELIVER_STATUS_REPORT) | trn:5 | CANCELMODE:1 DLRMODE:0 STATUSCODE:4 STATUSERRORCODE:0 "
         "DESTADDR:4670 SCTS:250305140709"},
        {frame(8, 5, ""), "8 (SET) | trn:5 | "},
        {frame(12, 5, ""), "12 (UNKNOWN) | trn:5 | "},
    };
    for (const auto &k : cases) {
        Op r;
        ASSERT_EQ(r.decode(k.bytes), 0) << k.bytes;
        EXPECT_EQ(r.items(), k.want);
    }
}

TEST(Cimd2PduCodec, NamesAndStatusMaps) {
    EXPECT_STREQ(cimd2_opname(73), "DELIVER_STATUS_REPORT_RESPONSE");
    EXPECT_STREQ(cimd2_opname(7), "UNKNOWN");
    EXPECT_STREQ(cimd2_fieldname(901), "ERRORTEXT");
    EXPECT_EQ(cimd2_fieldname(29), nullptr);
    const int from[][2] = {{1, 4}, {2, 1}, {10, 1}, {3, 3}, {4, 8}, {5, 2}, {7, 9}, {6, 0}, {11, 0}, {0, 0}};
    for (const auto &f : from) EXPECT_EQ(cimd2_statusfromzrp(f[0]), f[1]) << f[0];
    const int to[][2] = {{1, 2}, {2, 5}, {3, 3}, {4, 1}, {7, 7}, {8, 4}, {9, 4}, {5, 11}, {0, 11}, {-1, 11}};
    for (const auto &t : to) EXPECT_EQ(cimd2_statustozrp(t[0]), t[1]) << t[0];
}

// ---- the character set ----------------------------------------------------------------------

std::string to_text(const std::string &gsm) {
    vbuf_t out;
    vbuf_init0(&out);
    cimd2_gsm_to_text(gsm.data(), static_cast<int>(gsm.size()), &out);
    std::string s = str(out);
    vbuf_freeptr(&out);
    return s;
}

std::string to_gsm(const std::string &text) {
    vbuf_t out;
    vbuf_init0(&out);
    cimd2_text_to_gsm(text.data(), static_cast<int>(text.size()), &out);
    std::string s = str(out);
    vbuf_freeptr(&out);
    return s;
}

TEST(Cimd2PduCodec, GsmTextTravelsInTheCimd2CharacterSet) {
    const struct {
        std::string gsm;
        std::string text;
    } cases[] = {
        {"Hello", "Hello"},
        // "Price $5 ¥1 @": $ is GSM 0x02, ¥ 0x03, @ 0x00.
        {std::string("Price \x02" "5 \x03" "1 \x00", 13), "Price $5 _Y-1 _Oa"},
        {"\x09\x0A\x0D", "_C,\n\r"},
        // An extension code is "_XX" and the code's own form.
        {"\x11\x1B\x65\x1B\x3C\x1B\x14", "_--_XXe_XX<_XX_gl"},
        {"\x5B\x5C\x5D\x5E\x5F\x60\x7B\x7C\x7D\x7E\x7F\x40\x24", "_A\"_O\"_N~_U\"_so_??_a\"_o\"_n~_u\"_a`_!!_ox"},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(to_text(k.gsm), k.text);
        EXPECT_EQ(to_gsm(k.text), k.gsm) << k.text;
    }
    // Every GSM code goes there and back, and no framing byte appears.
    std::string all;
    for (int c = 0; c < 128; ++c) all += static_cast<char>(c);
    const std::string text = to_text(all);
    for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 || c == '\n' || c == '\r') << int(c);
    EXPECT_EQ(to_gsm(text), all);
}

TEST(Cimd2PduCodec, Cimd2TextFromPeersReadsAsGsm) {
    const struct {
        std::string text;
        std::string gsm;
    } cases[] = {
        {"a@b$c", std::string("a\x00" "b\x02" "c", 5)},
        {"[x]{|}~\\^", "\x1B\x3Cx\x1B\x3E\x1B\x28\x1B\x40\x1B\x29\x1B\x3D\x1B\x2F\x1B\x14"},
        {"my_name", "my\x11name"},  // no combination "_na": an underscore
        {"end_", "end\x11"},
        {"e_", "e\x11"},
        {"_qq", "\""},
        {"`\xE9", "??"},
    };
    for (const auto &k : cases) EXPECT_EQ(to_gsm(k.text), k.gsm) << k.text;
}

// ---- reading from a stream ----------------------------------------------------------------------

class Cimd2PduReader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        cc_ = connectorchild_create(nullptr, 0);
        ASSERT_EQ(fd_fb_create(cc_->FD, sv_[0]), 0);
    }
    void TearDown() override {
        if (sv_[1] >= 0) ::close(sv_[1]);
        fd_abort(cc_->FD);
        BUFF *b = fd_fb_get_for_close(cc_->FD);
        fd_fb_release(cc_->FD, b);
        fd_fb_release(cc_->FD, b);
        cc_->connector = nullptr;
        connectorchild_destroy(cc_);
    }
    void smsci() {
        conn_.subprotocol = CIMD2_SUBPROTOCOL_SMSCI;
        cc_->connector = &conn_;
    }
    void send(const std::string &bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::write(sv_[1], bytes.data() + at, bytes.size() - at);
            ASSERT_GT(n, 0);
            at += static_cast<size_t>(n);
        }
    }
    void close_peer() {
        ::close(sv_[1]);
        sv_[1] = -1;
    }
    int read(int *trn = nullptr, std::string *dest = nullptr, int tenths = 10) {
        Op r;
        deadline_t d;
        deadline_init(tenths, &d);
        const int rc = cimd2_read_operation(cc_, &r.op, &d);
        if (trn != nullptr) *trn = r.op.header.trn;
        if (dest != nullptr) *dest = str(r.op.field_destaddr);
        return rc;
    }
    int sv_[2] = {-1, -1};
    connectorchild_t *cc_ = nullptr;
    // Only the framing of the connector is read.
    connector_t conn_{};
};

TEST_F(Cimd2PduReader, ReadsFrameByFrameAndStartsAgainAtTheNextStx) {
    const std::string ok = params({{21, "4670"}});
    send("noise\r\n" + frame(3, 1, ok) +
         "\x02" "03:003\t021:cut" +              // lost its end: the next STX starts the frame
         frame(3, 5, ok) +                        //
         "\x02" "3:7\x03" +                       // a header cut short
         frame(3, 9, "021:4670\t044:\x01\t") +    // odd bytes in a value are the value's
         "\x02" "ZZ:011\t" + ok + "00\x03" +      // a header of letters
         frame(3, 13, ok));
    const struct {
        int rc, trn;
    } want[] = {{0, 1}, {0, 5}, {-1, -1}, {0, 9}, {-1, -1}, {0, 13}};
    for (const auto &w : want) {
        int trn = -1;
        std::string dest;
        EXPECT_EQ(read(&trn, &dest), w.rc);
        if (w.rc == 0) {
            EXPECT_EQ(trn, w.trn);
            EXPECT_EQ(dest, "4670");
        }
    }
    EXPECT_EQ(read(nullptr, nullptr, 1), -1);
    close_peer();
    EXPECT_EQ(read(), -2);
}

TEST_F(Cimd2PduReader, AFrameWithoutEndIsDroppedAtItsLimitAndReadingGoesOn) {
    // A mebibyte without ETX: never held whole, never more than the limit.
    send("\x02" "03:001\t021:");
    std::thread writer([this] {
        const std::string chunk(64 * 1024, 'A');
        for (int i = 0; i < 16; ++i) send(chunk);
        send(frame(3, 3, params({{21, "4670"}})));
    });
    EXPECT_EQ(read(nullptr, nullptr, 50), -1);
    int trn = -1, rc = -1;
    for (int i = 0; i < 40 && rc != 0; ++i) rc = read(&trn, nullptr, 50);
    writer.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(trn, 3);
}

TEST_F(Cimd2PduReader, SmsciFramesEndAtCrAndTheLfIsSkipped) {
    smsci();
    send("><51:1\t\r\n<53:3\t021:4670\t060:250305140709\t\r\n>");
    int trn = -1;
    std::string dest;
    EXPECT_EQ(read(&trn), 0);
    EXPECT_EQ(trn, 1);
    EXPECT_EQ(read(&trn, &dest), 0);
    EXPECT_EQ(trn, 3);
    EXPECT_EQ(dest, "4670");
    close_peer();
    EXPECT_EQ(read(), -2);
}

TEST_F(Cimd2PduReader, AFrameCutShortByTheClosingPeerEndsTheSession) {
    send(frame(3, 1, params({{21, "4670"}})).substr(0, 12));
    close_peer();
    EXPECT_EQ(read(), -2);
}

}  // namespace
