/*
 * Checks how SMS PDUs are written and read as hex text, from single septets up to whole messages.
 * The early tests pin the building blocks: 7-bit packing, swapped semi-octets, address fields,
 * user data lengths and the coding octet. The later ones build on these with fixed reference PDUs,
 * damaged input and round trips, where an encoded message goes through the parser and the
 * resulting queue entry is compared with what went in. Lengths are the recurring theme, since the
 * unit changes between septets, semi-octets, octets and hex digits. Several inputs are copied to
 * the heap at their exact size so that ASan can catch a read past the end.
 */
#include "model/tpdu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/charset.h"
#include "model/qe.h"
#include "support/logdir.h"

namespace {

// Returns the packed septets as hex text and, through semi, the count that gsm_encode reports. The
// buffer allows two octets more than there are septets, plus the NUL, which covers the fill bits
// of up to 6.
std::string encode(const std::string &septets, int fill, int *semi = nullptr) {
    std::vector<char> out(2 * (septets.size() + 2) + 1);
    int r = gsm_encode(septets.data(), out.data(), static_cast<int>(septets.size()), fill);
    if (semi != nullptr) *semi = r;
    return out.data();
}

// Unpacks count septets from hex, skipping fill bits first. The count comes from the caller
// because the text alone is ambiguous: seven octets can hold seven septets and seven spare bits,
// or eight septets.
std::string decode(const std::string &hex, int count, int fill) {
    // Exactly the text on the heap: a read past it is caught by ASan.
    char *exact = new char[hex.size() + 1];
    memcpy(exact, hex.c_str(), hex.size() + 1);
    std::vector<char> out(static_cast<size_t>(count) + 1);
    int r = gsm_decode(exact, out.data(), count, fill);
    delete[] exact;
    EXPECT_EQ(r, count > 0 ? count : 0);
    return std::string(out.data(), static_cast<size_t>(count > 0 ? count : 0));
}

// Reads the message by its stored length, because GSM and UCS-2 text may contain zero bytes. A
// missing message comes back as an empty string, so the two look the same to a caller.
std::string message_of(const QE *qe) {
    int len = 0;
    const char *p = qe_option_get2(qe, ZRP_KEY_MESSAGE, &len);
    return p != nullptr ? std::string(p, static_cast<size_t>(len)) : std::string();
}

// The semi column counts used semi-octets, not hex digits: hello has 35 bits, which need 9
// semi-octets, while its hex text is padded to 10 digits. With fill 2, the A (0x41) is shifted to
// 0x104 and written low octet first as 0401. Each row is also decoded back.
TEST(Septets, PackingExamples) {
    struct Case {
        std::string septets;
        int fill;
        const char *hex;
        int semi;
    } cases[] = {
        {"hello", 0, "E8329BFD06", 9},
        {"hellohello", 0, "E8329BFD4697D9EC37", 18},
        // Eight septets fill seven octets exactly.
        {"12345678", 0, "31D98C56B3DD70", 14},
        // After a 6-octet header: one fill bit, the text shifted left by one.
        {"hello", 1, "D06536FB0D", 9},
        // After a 5-octet header: two fill bits.
        {"A", 2, "0401", 3},
        {"", 0, "", 0},
        {"", 3, "00", 1},  // only the fill bits
        {std::string("\x7F\x00\x7F", 3), 0, "7FC01F", 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        int semi = -1;
        EXPECT_EQ(encode(c.septets, c.fill, &semi), c.hex);
        EXPECT_EQ(semi, c.semi);
        EXPECT_EQ(decode(c.hex, static_cast<int>(c.septets.size()), c.fill), c.septets);
    }
}

TEST(Septets, BinaryFormsAgreeWithHex) {
    std::string text = "The quick brown fox jumps over the lazy dog 0123456789";
    for (int fill = 0; fill < 7; ++fill) {
        SCOPED_TRACE(fill);
        std::vector<char> bin(text.size() + 2);
        int octets = gsm_encode2(text.data(), bin.data(), static_cast<int>(text.size()), fill);
        // Bits rounded up to whole octets: the 54 septets make 378 bits and 48 octets without
        // fill, and with 6 fill bits exactly 384 bits, again 48.
        EXPECT_EQ(octets, (fill + 7 * static_cast<int>(text.size()) + 7) / 8);
        vbuf_t hex;
        vbuf_init0(&hex);
        vbuf_appendhex2(&hex, bin.data(), octets);
        EXPECT_EQ(std::string(vbuf_tostring(&hex)), encode(text, fill));
        vbuf_freeptr(&hex);
        std::vector<char> back(text.size() + 1);
        gsm_decode2(bin.data(), back.data(), static_cast<int>(text.size()), fill);
        EXPECT_EQ(std::string(back.data(), text.size()), text);
    }
}

TEST(Septets, NullAndShortInput) {
    char out[8] = "x";
    // Null input gives 0 and an empty string, so the old content of the buffer does not survive.
    EXPECT_EQ(gsm_encode(nullptr, out, 3, 0), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(gsm_decode("E832", out, 0, 0), 0);
    // Septets beyond the end of the text read as 0, and nothing beyond the
    // text is read.
    EXPECT_EQ(decode("E8", 5, 0), std::string("h\x01\0\0\0", 5));
    EXPECT_EQ(decode("", 3, 0), std::string(3, '\0'));
}

// The pair is swapped, and an F that stood first is dropped as filler: F5 gives 5. In 5F the F
// ends up in front and is kept. A lone last digit is treated like 5F but advances by one, so the
// returned pointer does not pass the end of the text.
TEST(SemiOctets, SwappedPairs) {
    struct Case {
        const char *in;
        const char *out;
        int advance;
    } cases[] = {
        {"21", "12", 2}, {"F5", "5", 2}, {"5", "F5", 1}, {"f5", "5", 2}, {"5F", "F5", 2}, {"", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char buf[3];
        const char *next = get_octet_str_swapped(c.in, buf);
        EXPECT_STREQ(buf, c.out);
        EXPECT_EQ(next - c.in, c.advance);
    }
    int v = -1;
    const char *text = "a7x";
    // Lower-case digits are accepted and the pointer moves past exactly two characters.
    EXPECT_EQ(get_octet_val(text, &v), text + 2);
    EXPECT_EQ(v, 0xA7);
    // A character that is not a hex digit counts as 0 here and raises no error, so a caller that
    // must refuse such text has to check it separately.
    get_octet_val("Fz", &v);
    EXPECT_EQ(v, 0xF0);
}

TEST(TpduAddress, FieldAndTypeOctet) {
    vbuf_t v, a;
    vbuf_init0(&v);
    vbuf_init0(&a);
    vbuf_append(&a, "4912345");
    gsm_encode_address(&v, &a, 1, 1);
    // 07 is the number of digits, 91 the type octet, and then the digits follow in swapped pairs.
    // The seventh digit has no partner and is filled up with F.
    EXPECT_STREQ(vbuf_tostring(&v), "0791942143F5");
    vbuf_init(&v);
    // The octet is 0x80 plus the TON in bits 4 to 6 and the NPI in the low four: 5 and 0 give D0,
    // 2 and 8 give A8. Values out of range must not spill into other bits: -3 is written as TON 0,
    // and 99 (0x63) as 3.
    gsm_encode_tonnpi(&v, -3, 99);
    gsm_encode_tonnpi(&v, 5, 0);
    gsm_encode_tonnpi(&v, 2, 8);
    EXPECT_STREQ(vbuf_tostring(&v), "83D0A8");
    vbuf_freeptr(&v);
    vbuf_freeptr(&a);
}

// A numeric address is written as semi-octets of its digits and nothing
// else; TON 5 writes text as packed septets.  Whatever cannot be written is
// refused whole, so no half-written field reaches a PDU.
TEST(TpduAddress, NumericDigitsOnlyAndAlphanumericText) {
    struct Case {
        std::string addr;
        int ton;
        const char *field;  // null: refused; "XX*": the field starts with XX
    } cases[] = {
        {"", 1, "0090"},
        {"5", 1, "0190F5"},
        {"ABC", 5, "06D041E110"},
        {"Zav", 5, "06D0DAB01D"},
        {"", 5, "00D0"},
        // An "F" would read as the filler: "F1" would come back as "1".
        {"F1", 1, nullptr},
        {"F", 1, nullptr},
        {"12F4", 1, nullptr},
        {"f", 0, nullptr},
        {"+4912345", 1, nullptr},
        {"12a4", 1, nullptr},
        {"12 4", 1, nullptr},
        {"Info", 0, nullptr},
        // The count is one octet: 255 digits fit, 256 do not; 145 septets
        // fill 254 semi-octets, 146 would need 256.
        {std::string(255, '7'), 1, "FF*"},
        {std::string(256, '7'), 1, nullptr},
        {std::string(145, 'x'), 5, "FE*"},
        {std::string(146, 'x'), 5, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        vbuf_t v, a;
        vbuf_init0(&v);
        vbuf_init0(&a);
        vbuf_append(&a, c.addr.c_str());
        int rc = gsm_encode_address(&v, &a, c.ton, 0);
        // A refused address must leave the buffer empty, not just return -1. For the long rows it
        // is enough to compare the length octet, since that is where the limit lies.
        if (c.field == nullptr) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(v.len, 0u);
        } else if (std::string field = c.field; field.back() == '*') {
            EXPECT_EQ(rc, 0);
            field.pop_back();
            EXPECT_EQ(std::string(vbuf_tostring(&v)).substr(0, field.size()), field);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(vbuf_tostring(&v), c.field);
        }
        vbuf_freeptr(&v);
        vbuf_freeptr(&a);
    }
}

// The length octet counts septets for 7-bit text, header and fill bits included, and octets for
// the other codings. A 6-octet header has 48 bits and needs one fill bit to reach 49, or 7
// septets, so ten characters give 17. A 7-octet header is 56 bits, exactly 8 septets, and gives 18
// without any fill.
TEST(UserData, LengthsWithHeaders) {
    struct Case {
        const char *name;
        int charcode;
        std::string udh;
        std::string msg;
        int udl;
    } cases[] = {
        {"7-bit, 8-bit concat", CHARCODE_GSM7, std::string("\x05\x00\x03\x2A\x02\x01", 6), "0123456789", 17},
        {"7-bit, 16-bit concat", CHARCODE_GSM7, std::string("\x06\x08\x04\x01\x2A\x02\x01", 7), "0123456789", 18},
        {"empty 7-bit after concat", CHARCODE_GSM7, std::string("\x05\x00\x03\x2A\x02\x01", 6), "", 7},
        {"7-bit, no header", CHARCODE_GSM7, "", "hello", 5},
        {"8-bit", CHARCODE_8BIT, std::string("\x05\x00\x03\x2A\x02\x01", 6), "abc", 9},
        {"UCS-2", CHARCODE_UCS2, "", std::string("\x00\x41\x20\xAC", 4), 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vbuf_t v;
        vbuf_init0(&v);
        gsm_encode_message(&v, c.charcode, c.msg.data(), static_cast<int>(c.msg.size()),
                           c.udh.data(), static_cast<int>(c.udh.size()));
        std::string hex = vbuf_tostring(&v);
        int udl = std::stoi(hex.substr(0, 2), nullptr, 16);
        EXPECT_EQ(udl, c.udl);
        // For 7-bit text the octets follow from the septets: 17 make 119 bits, rounded up to 15
        // octets. The expected text is then 32 digits, two of them for the length itself.
        int ud_octets = (c.charcode == CHARCODE_GSM7) ? (7 * udl + 7) / 8 : udl;
        EXPECT_EQ(hex.size(), 2 + 2 * static_cast<size_t>(ud_octets));
        vbuf_freeptr(&v);
    }
    vbuf_t v;
    vbuf_init0(&v);
    // With no text after it, the header still needs its one fill bit, so a final zero octet
    // follows and the length is 7 septets.
    gsm_encode_message(&v, CHARCODE_GSM7, "", 0, "\x05\x00\x03\x2A\x02\x01", 6);
    EXPECT_STREQ(vbuf_tostring(&v), "070500032A020100");
    vbuf_freeptr(&v);
}

// In the general groups 0x10 says that the low two bits are a message class, so 0x18 is UCS-2 with
// class 0 while 0x08 has none. 0x24 has the compression bit set and is reported as unknown. In the
// F group the class is always present: F6 is 8-bit data with class 2.
TEST(Dcs, CodingGroups) {
    struct Case {
        int dcs, code, cls;
    } cases[] = {
        {0x00, CHARCODE_GSM7, -1}, {0x04, CHARCODE_8BIT, -1}, {0x08, CHARCODE_UCS2, -1},
        {0x18, CHARCODE_UCS2, 0},  {0x11, CHARCODE_GSM7, 1},  {0x24, CHARCODE_UNKNOWN, -1},
        {0xF1, CHARCODE_GSM7, 1},  {0xF6, CHARCODE_8BIT, 2},  {0xE0, CHARCODE_UCS2, -1},
        {0xC8, CHARCODE_GSM7, -1}, {0x48, CHARCODE_UCS2, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dcs);
        // Starts at a value that no row expects, so a missing write of -1 would be noticed.
        int cls = 99;
        EXPECT_EQ(gsm_dcs_charcode(c.dcs, &cls), c.code);
        EXPECT_EQ(cls, c.cls);
    }
    EXPECT_EQ(gsm_dcs_for(CHARCODE_GSM7, -1), 0x00);
    // The coding bits 0x04, the class flag 0x10 and class 1 add up to 0x15. A class of -1 leaves
    // the flag out, since class 0 is a real class.
    EXPECT_EQ(gsm_dcs_for(CHARCODE_8BIT, 1), 0x15);
    EXPECT_EQ(gsm_dcs_for(CHARCODE_UCS2, 0), 0x18);
}

// Gives each test its own LogDir, which lives as long as the test body, so that messages written
// by the parser can be read back from it.
class TpduTest : public ::testing::Test {
protected:
    zavtest::LogDir logs_;
};

TEST_F(TpduTest, SubmitMatchesReference) {
    vbuf_t v, dest;
    vbuf_init0(&v);
    vbuf_init0(&dest);
    vbuf_append(&dest, "46708251358");
    int n = gsm_encodepdu2(&v, 0, &dest, 1, 1, 0x00, CHARCODE_GSM7, nullptr, "hellohello", 10);
    // After the first octet 11 and the message reference 00 come the address with its 11 digits
    // (0B), protocol and coding octets, the validity A7 and the length 0A, counted in septets.
    EXPECT_STREQ(vbuf_tostring(&v), "11000B916407281553F80000A70AE8329BFD4697D9EC37");
    // The result counts hex digits, not octets.
    EXPECT_EQ(n, static_cast<int>(v.len));
    // Reply path and a header set their bits in the first octet.
    vbuf_init(&v);
    udh_t *udh = udh_create(0);
    udh->destport = 9200;
    udh->sourceport = 0;
    gsm_encodepdu2(&v, 1, &dest, 1, 1, 0x04, CHARCODE_8BIT, udh, "x", 1);
    // The plain first octet 0x11 gains 0x80 for the reply path and 0x40 for the header, which
    // makes 0xD1.
    EXPECT_EQ(std::string(vbuf_tostring(&v)).substr(0, 2), "D1");
    udh_free(udh);
    vbuf_freeptr(&v);
    vbuf_freeptr(&dest);
}

TEST_F(TpduTest, DeliverReferenceParses) {
    const std::string pdu =
        "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";
    // The flag tells the parser that a service centre address comes first: a length of 7 octets,
    // then those octets. Without it the text is taken to begin at the first octet of the message.
    QE *qe = gsm_unpack_tpdu2("test", pdu.data(), static_cast<int>(pdu.size()), GSM_TPDU_SCA);
    ASSERT_NE(qe, nullptr);
    EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_SOURCEADDR), "27838890001");
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_SOURCEADDRTON, -1), 4);
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_SOURCEADDRNPI, -1), 8);
    EXPECT_EQ(message_of(qe), "hellohello");
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_CHARCODE, -1), CHARCODE_GSM7);
    // The default of -1 coming back shows that the option is absent, not merely 0.
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_DLR, -1), -1);
    qe_free0(qe);
    // The same through the call of a connector-less caller.
    qe = gsm_unpack_tpdu(nullptr, pdu.data(), static_cast<int>(pdu.size()));
    ASSERT_NE(qe, nullptr);
    qe_free0(qe);
}

// Ten septets need 9 octets, or 18 hex digits, and two of these are cut off. The user data begins
// after 54 digits, so both numbers in the log count digits and not octets.
TEST_F(TpduTest, TruncatedDeliverFailsWithParseError) {
    std::string pdu = "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";
    pdu.resize(pdu.size() - 2);
    char *exact = new char[pdu.size()];
    memcpy(exact, pdu.data(), pdu.size());  // not NUL-terminated
    EXPECT_EQ(gsm_unpack_tpdu2("test", exact, static_cast<int>(pdu.size()), GSM_TPDU_SCA), nullptr);
    delete[] exact;
    std::string general = logs_.read("general");
    EXPECT_NE(general.find("gsm_unpack_tpdu: test parse error at offset 54"), std::string::npos)
        << general;
    EXPECT_NE(general.find("wanted 18 more bytes"), std::string::npos) << general;
}

TEST_F(TpduTest, EveryPrefixFailsCleanly) {
    const std::string pdu =
        "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37";
    // Steps by two because an odd length is refused before any field is read. Even the longest
    // prefix lacks the last octet of the text, and the empty one lacks everything, so none may
    // give an entry.
    for (size_t n = 0; n < pdu.size(); n += 2) {
        char *exact = new char[n + 1];
        memcpy(exact, pdu.data(), n);
        EXPECT_EQ(gsm_unpack_tpdu2("t", exact, static_cast<int>(n), GSM_TPDU_SCA), nullptr) << n;
        delete[] exact;
    }
}

TEST_F(TpduTest, OddLengthAndNonHexAreRefused) {
    // The two inputs fail for different reasons, an odd number of digits and the letter G; the log
    // is searched for the message of the first.
    EXPECT_EQ(gsm_unpack_tpdu2("t", "0011000", 7, 0), nullptr);
    EXPECT_EQ(gsm_unpack_tpdu2("t", "00110G", 6, 0), nullptr);
    std::string general = logs_.read("general");
    EXPECT_NE(general.find("gsm_unpack_tpdu: t tpdu length is odd (7), hex data is invalid"),
              std::string::npos)
        << general;
}

TEST_F(TpduTest, StatusReportRequestSetsDlr) {
    // SMS-SUBMIT with 0x20 set, no SCA (as the drivers pass it).
    const std::string pdu = "3100" "0791942143F5" "0000" "A7" "05" "E8329BFD06";
    QE *qe = gsm_unpack_tpdu2("t", pdu.data(), static_cast<int>(pdu.size()), 0);
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_DLR, 0), 1);
    EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_DESTADDR), "4912345");
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_DESTADDRTON, -1), 1);
    EXPECT_EQ(message_of(qe), "hello");
    qe_free0(qe);
}

// The format bits in the first octet decide how many octets lie between the coding octet and the
// length: none, one for 0x10, seven for 0x08 and 0x18. A wrong width would shift the length octet,
// and the text would no longer come out as hello.
TEST_F(TpduTest, ValidityPeriodFormatsAreSkipped) {
    struct Case {
        int vpf;
        std::string vp;
    } cases[] = {{0x00, ""}, {0x10, "A7"}, {0x08, "01020304050607"}, {0x18, "99309251619580"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vpf);
        char fo[3];
        snprintf(fo, sizeof fo, "%02X", 0x01 | c.vpf);
        std::string pdu = std::string(fo) + "00" + "0791942143F5" + "0000" + c.vp + "05E8329BFD06";
        QE *qe = gsm_unpack_tpdu2("t", pdu.data(), static_cast<int>(pdu.size()), 0);
        ASSERT_NE(qe, nullptr);
        EXPECT_EQ(message_of(qe), "hello");
        qe_free0(qe);
    }
}

TEST_F(TpduTest, AlphanumericSender) {
    char packed[32];
    // The address length is given in semi-octets even for text: three septets are 21 bits, so 6
    // goes into the head. In the type octet D0 the TON is 5, which makes the parser unpack septets
    // instead of digits.
    int semi = gsm_encode("Zav", packed, 3, 0);
    char head[8];
    snprintf(head, sizeof head, "04%02XD0", semi);
    std::string pdu = std::string(head) + packed + "0000" + "99309251619580" + "02" + "C13A";
    QE *qe = gsm_unpack_tpdu2("t", pdu.data(), static_cast<int>(pdu.size()), 0);
    ASSERT_NE(qe, nullptr);
    EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_SOURCEADDR), "Zav");
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_SOURCEADDRTON, -1), 5);
    qe_free0(qe);
}

TEST_F(TpduTest, HeaderThatDoesNotParseGivesNull) {
    // UDHI set, UDHL 5 but the element claims 4 data octets.
    const std::string pdu = "5100" "0791942143F5" "0004" "A7" "08" "0500042A0201AA";
    EXPECT_EQ(gsm_unpack_tpdu2("t", pdu.data(), static_cast<int>(pdu.size()), 0), nullptr);
    // A header longer than the user data length announces.
    const std::string pdu2 = "5100" "0791942143F5" "0004" "A7" "03" "0500032A0201";
    EXPECT_EQ(gsm_unpack_tpdu2("t", pdu2.data(), static_cast<int>(pdu2.size()), 0), nullptr);
}

// Encode an SMS-SUBMIT, parse it back, compare.
struct RoundTrip {
    const char *name;
    int charcode;
    std::string text;
    int concat;  // 0 none, 8 or 16 bit reference
    int port;    // -1 none
};

// Joins the log directory of TpduTest with the row that GetParam returns.
class TpduRoundTrip : public TpduTest, public ::testing::WithParamInterface<RoundTrip> {};

// A header is built only when the row asks for parts or a port; otherwise udh stays null, and the
// parsed entry must have none either. Fields that a row leaves unset are compared too, so the
// parser has to give them the same defaults as udh_create.
TEST_P(TpduRoundTrip, EncodeThenDecode) {
    const RoundTrip &c = GetParam();
    udh_t *udh = nullptr;
    if (c.concat != 0 || c.port >= 0) {
        udh = udh_create(0);
        if (c.concat != 0) {
            // The value is what asks for the wider form: 0x2A fits into one octet, 0x1234 does
            // not.
            udh->concatref = c.concat == 8 ? 0x2A : 0x1234;
            udh->concatmax = 3;
            udh->concatseq = 2;
        }
        if (c.port >= 0) {
            udh->destport = c.port;
            udh->sourceport = 0;
        }
    }
    vbuf_t pdu, dest;
    vbuf_init0(&pdu);
    vbuf_init0(&dest);
    vbuf_append(&dest, "491701234567");
    gsm_encodepdu2(&pdu, 0, &dest, 1, 1, gsm_dcs_for(c.charcode, -1), c.charcode, udh,
                   c.text.data(), static_cast<int>(c.text.size()));
    QE *qe = gsm_unpack_tpdu2("t", vbuf_tostring(&pdu), static_cast<int>(pdu.len), 0);
    ASSERT_NE(qe, nullptr) << vbuf_tostring(&pdu);
    EXPECT_EQ(message_of(qe), c.text);
    EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_DESTADDR), "491701234567");
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_CHARCODE, -1), c.charcode);
    if (udh != nullptr) {
        ASSERT_NE(qe->udh, nullptr);
        EXPECT_EQ(qe->udh->concatref, udh->concatref);
        EXPECT_EQ(qe->udh->concatseq, udh->concatseq);
        EXPECT_EQ(qe->udh->concatmax, udh->concatmax);
        EXPECT_EQ(qe->udh->destport, udh->destport);
    } else {
        EXPECT_EQ(qe->udh, nullptr);
    }
    qe_free0(qe);
    // For rows without a header this passes null, which udh_free has to accept.
    udh_free(udh);
    vbuf_freeptr(&pdu);
    vbuf_freeptr(&dest);
}

// Every septet value from 0 to 127 in order, so a coder that stops at the zero septet or mixes up
// a value is noticed.
std::string all_septets() {
    std::string s;
    for (int i = 0; i < 128; ++i) s.push_back(static_cast<char>(i));
    return s;
}

// Since 37 is odd, the sequence 11, 48, 85 and so on repeats no byte within 256 steps. At the
// sizes used here, a lost, doubled or moved byte therefore changes the text.
std::string all_bytes(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    return s;
}

// The binary rows fill the 140 octets of user data: with parts and a port the header takes 1 + 5 +
// 6 = 12, which leaves 128. The UCS-2 row has an even 132 octets after a header of 7. The lambda
// turns the name field into the test name, so names must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Codings, TpduRoundTrip,
    ::testing::Values(RoundTrip{"gsm", CHARCODE_GSM7, "Hello world", 0, -1},
                      RoundTrip{"gsm_all", CHARCODE_GSM7, all_septets().substr(0, 160), 0, -1},
                      RoundTrip{"gsm_concat8", CHARCODE_GSM7, all_septets().substr(1, 153), 8, -1},
                      RoundTrip{"gsm_concat16", CHARCODE_GSM7, all_septets().substr(5, 152), 16, -1},
                      RoundTrip{"gsm_ports", CHARCODE_GSM7, "ports", 0, 9200},
                      RoundTrip{"gsm_empty_concat", CHARCODE_GSM7, "", 8, -1},
                      RoundTrip{"bin", CHARCODE_8BIT, all_bytes(140), 0, -1},
                      RoundTrip{"bin_concat_ports", CHARCODE_8BIT, all_bytes(128), 8, 2948},
                      RoundTrip{"ucs2", CHARCODE_UCS2, std::string("\x04\x1F\x04\x40\x20\xAC", 6), 0, -1},
                      RoundTrip{"ucs2_concat16", CHARCODE_UCS2, all_bytes(132), 16, -1}),
    [](const ::testing::TestParamInfo<RoundTrip> &info) { return std::string(info.param.name); });

// Destinations that once gave a PDU with a NUL byte or stray characters
// in it (which the parser then refused) are refused by the writer; an
// alphanumeric destination comes back from the parser as it was written.
TEST_F(TpduTest, SubmitDestinationIsRefusedOrComesBack) {
    struct Case {
        const char *dest;
        int ton;
        const char *back;  // null: refused
    } cases[] = {
        {"F1", 1, nullptr},
        {"F", 1, nullptr},
        {"12F4", 1, nullptr},
        {"+491701234567", 1, nullptr},
        {"0171-234", 0, nullptr},
        {"491701234567", 1, "491701234567"},
        {"12345", 0, "12345"},
        {"Zav", 5, "Zav"},
        {"Info 24", 5, "Info 24"},
        {"a@b_$", 5, "a@b_$"},
        {"\xE9t\xE9", 5, "\xE9t\xE9"},  // ISO-8859-1 letters of the GSM alphabet
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dest);
        vbuf_t pdu, dest;
        vbuf_init0(&pdu);
        vbuf_init0(&dest);
        // Text already in the buffer shows both behaviours: a refused call leaves it as it was,
        // and a successful one appends behind it.
        vbuf_append(&pdu, "kept");
        vbuf_append(&dest, c.dest);
        int n = gsm_encodepdu2(&pdu, 0, &dest, c.ton, 1, 0x00, CHARCODE_GSM7, nullptr, "hi", 2);
        if (c.back == nullptr) {
            EXPECT_EQ(n, -1);
            EXPECT_STREQ(vbuf_tostring(&pdu), "kept");
        } else {
            ASSERT_GT(n, 0);
            // A zero byte inside the PDU would end strlen early while len still counts the rest.
            EXPECT_EQ(strlen(vbuf_tostring(&pdu)), pdu.len) << "a NUL inside the PDU";
            // Skips the four characters of the earlier text; n covers just what the call added.
            QE *qe = gsm_unpack_tpdu2("t", vbuf_tostring(&pdu) + 4, n, 0);
            ASSERT_NE(qe, nullptr) << vbuf_tostring(&pdu);
            EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_DESTADDR), c.back);
            EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_DESTADDRTON, -1), c.ton);
            EXPECT_EQ(message_of(qe), "hi");
            qe_free0(qe);
        }
        vbuf_freeptr(&pdu);
        vbuf_freeptr(&dest);
    }
    // The entry form refuses the same way.
    QE *qe = qe_create();
    qe_option_add(qe, ZRP_KEY_DESTADDR, "12F4");
    qe_option_add(qe, ZRP_KEY_MESSAGE, "hello");
    vbuf_t v;
    vbuf_init0(&v);
    // Here the address also comes without a TON, and the failure leaves the buffer empty.
    EXPECT_EQ(gsm_encode_qe(&v, nullptr, qe), -1);
    EXPECT_EQ(v.len, 0u);
    vbuf_freeptr(&v);
    qe_free0(qe);
}

TEST_F(TpduTest, EntryFormsWithoutConnector) {
    QE *qe = qe_create();
    qe_option_add(qe, ZRP_KEY_DESTADDR, "4912345");
    qe_option_addint(qe, ZRP_KEY_DESTADDRTON, 1);
    qe_option_addint(qe, ZRP_KEY_DESTADDRNPI, 1);
    qe_option_add(qe, ZRP_KEY_MESSAGE, "hello");
    vbuf_t v;
    vbuf_init0(&v);
    // The entry has no coding set and is written as 7-bit text with coding octet 00.
    EXPECT_GT(gsm_encode_qe(&v, nullptr, qe), 0);
    EXPECT_STREQ(vbuf_tostring(&v), "11000791942143F50000A705E8329BFD06");
    // A connector child or snapshot needs the engine's rules.
    vbuf_init(&v);
    // These pointers lead to a vbuf_t, not to a connector, so the calls have to refuse on seeing a
    // non-null pointer and must not read through it.
    EXPECT_EQ(gsm_encode_qe(&v, reinterpret_cast<connectorchild_t *>(&v), qe), -1);
    EXPECT_EQ(gsm_encodepdu(&v, reinterpret_cast<connectorthread_t *>(&v), qe, 1, nullptr,
                            nullptr, nullptr),
              -1);
    EXPECT_EQ(v.len, 0u);
    EXPECT_EQ(gsm_unpack_tpdu(reinterpret_cast<connectorchild_t *>(&v), "00", 2), nullptr);
    vbuf_freeptr(&v);
    qe_free0(qe);
}

}  // namespace
