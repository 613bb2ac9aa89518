// Text recoding: the encoding chosen for a text and a set of allowed
// encodings, the bytes written, and that no character is lost unless the
// chosen encoding is one of the stripped ones; the unconverted pass.
#include "engine/recode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/charset.h"
#include "support/hexstr.h"
#include "support/logdir.h"

namespace {

std::string H(const char *hex) { return zavtest::unhex(hex); }
std::string hex(const std::string &s) { return zavtest::hexstr(s); }

// The code points a text in `code` stands for, read with the foundation's
// own readers (independent of the recoder).
std::vector<int> code_points(const std::string &s, int code) {
    // GSM text is first turned into UCS-2, and any code other than Latin-1 and UTF-8 is then read
    // as UCS-2. The readers give a character beyond U+FFFF as one number, so a surrogate pair
    // compares equal to its four UTF-8 bytes.
    std::vector<int> cps;
    std::string ucs2 = s;
    if (code == CHARCODE_GSM7) {
        vbuf_t v;
        vbuf_init0(&v);
        conv_gsm_to_ucs2(s.data(), static_cast<int>(s.size()), &v);
        ucs2.assign(vbuf_tostring(&v), v.len);
        vbuf_freeptr(&v);
    }
    if (code == CHARCODE_LATIN1) {
        // The char must be unsigned: as a signed one, F1 would become a negative number instead of
        // 241.
        for (unsigned char ch : s) cps.push_back(ch);
        return cps;
    }
    conv_t c;
    if (code == CHARCODE_UTF8) {
        conv_init(&c, s.data(), static_cast<int>(s.size()));
        // The loop ends at the first negative result, so that value never gets into the list.
        for (int cp = get_utf8(&c); cp >= 0; cp = get_utf8(&c)) cps.push_back(cp);
    } else {
        conv_init(&c, ucs2.data(), static_cast<int>(ucs2.size()));
        for (int cp = get_ucs2(&c); cp >= 0; cp = get_ucs2(&c)) cps.push_back(cp);
    }
    return cps;
}

// These are bits to be combined into the set of allowed encodings. They are not the CHARCODE_
// numbers used for the source and the result, and the two must not be mixed.
constexpr uint32_t GSM = ZRP_ENCODING_GSM_DEFAULT;
constexpr uint32_t PACKED = ZRP_ENCODING_GSM_PACKED;
constexpr uint32_t UTF8 = ZRP_ENCODING_UTF8;
constexpr uint32_t UTF16 = ZRP_ENCODING_UTF16;
constexpr uint32_t LATIN1 = ZRP_ENCODING_LATIN1;
constexpr uint32_t JSON = ZRP_ENCODING_UTF8_JSON;

struct Case {
    const char *name;
    int src;
    std::string in;
    uint32_t allowed;
    int code;          // chosen
    std::string out;   // bytes written
    const char *text;  // UTF-8 of what the output must still say; null for a stripped output
};

TEST(Recode, ChoosesTheEncodingAndKeepsEveryCharacter) {
    // When Unicode is needed, the shorter form wins. "hello 日" takes 9 bytes in UTF-8 and 14 in
    // UTF-16, "日本語" takes 9 and 6, and "ññ" takes 4 in both, where UTF-8 is chosen. If no allowed
    // encoding holds the text, a run of characters that cannot be written becomes one blank: the
    // two emoji give a single 20. For "Ωmega Жук" GSM is preferred to Latin-1 and keeps the Ω.
    const Case cases[] = {
        {"gsm only", CHARCODE_UTF8, "Hello @£ {x}", GSM | UTF16, CHARCODE_GSM7,
         H("48656C6C6F200001201B28781B29"), "Hello @£ {x}"},
        {"euro by escape", CHARCODE_UTF8, "5€", GSM | UTF16, CHARCODE_GSM7, H("351B65"), "5€"},
        // GSM packed (the modem connector packs the septets into its TPDU)
        // is GSM text too.
        {"gsm packed", CHARCODE_LATIN1, "Hello GSM world", PACKED | UTF16, CHARCODE_GSM7,
         "Hello GSM world", "Hello GSM world"},
        {"gsm packed, one character beyond it", CHARCODE_UTF8, "Hi 😀", PACKED | UTF16, CHARCODE_UCS2,
         H("004800690020D83DDE00"), "Hi 😀"},
        {"latin-1 allowed", CHARCODE_UTF8, "ñandú", GSM | UTF16 | LATIN1, CHARCODE_LATIN1,
         H("F1616E64FA"), "ñandú"},
        {"one latin-1 char, latin-1 not allowed", CHARCODE_UTF8, "ñandú", GSM | UTF16,
         CHARCODE_UCS2, H("00F10061006E006400FA"), "ñandú"},
        {"3-byte characters: utf-16 shorter", CHARCODE_UTF8, "日本語", UTF8 | UTF16, CHARCODE_UCS2,
         H("65E5672C8A9E"), "日本語"},
        {"ascii heavy: utf-8 shorter", CHARCODE_UTF8, "hello 日", UTF8 | UTF16, CHARCODE_UTF8,
         H("68656C6C6F20E697A5"), "hello 日"},
        {"equal lengths choose utf-8", CHARCODE_UTF8, "ññ", UTF8 | UTF16, CHARCODE_UTF8,
         H("C3B1C3B1"), "ññ"},
        {"emoji as a surrogate pair", CHARCODE_UTF8, "Hi 😀", GSM | UTF16, CHARCODE_UCS2,
         H("004800690020D83DDE00"), "Hi 😀"},
        {"emoji in utf-8 without utf-16", CHARCODE_UTF8, "Hi 😀", GSM | UTF8, CHARCODE_UTF8,
         H("486920F09F9880"), "Hi 😀"},
        {"emoji, gsm only: one blank", CHARCODE_UTF8, "Hi 😀😀!", GSM, CHARCODE_GSM7,
         H("4869202021"), nullptr},
        {"mixed scripts, gsm and latin-1", CHARCODE_UTF8, "Ωmega Жук", GSM | LATIN1,
         CHARCODE_GSM7, H("156D6567612020"), nullptr},
        {"mixed scripts, latin-1 only", CHARCODE_UTF8, "Ωmega Жук", LATIN1, CHARCODE_LATIN1,
         H("206D6567612020"), nullptr},
        {"mixed scripts, json", CHARCODE_UTF8, "Ωmega \"Жук\"", JSON, CHARCODE_UTF8,
         "\\u03A9mega \\\"\\u0416\\u0443\\u043A\\\"", nullptr},
        {"mixed scripts, utf-16 only", CHARCODE_UTF8, "Ωmega Жук", UTF16, CHARCODE_UCS2,
         H("03A9006D006500670061002004160443043A"), "Ωmega Жук"},
        {"nothing the recoder writes", CHARCODE_UTF8, "abc", ZRP_ENCODING_RAW, CHARCODE_UNKNOWN,
         "", nullptr},
        {"gsm euro escape read", CHARCODE_GSM7, H("1B65"), UTF8, CHARCODE_UTF8, H("E282AC"), "€"},
        {"gsm unknown escape reads on", CHARCODE_GSM7, H("1B0A4142"), UTF8, CHARCODE_UTF8,
         H("0A4142"), "\nAB"},
        {"gsm top-bit byte skipped, cancels escape", CHARCODE_GSM7, H("41C1421BC165"), UTF8,
         CHARCODE_UTF8, H("414265"), "ABe"},
        {"gsm escape at the end", CHARCODE_GSM7, H("411B"), UTF8, CHARCODE_UTF8, H("41"), "A"},
        {"gsm double escape is a blank", CHARCODE_GSM7, H("1B1B41"), GSM, CHARCODE_GSM7,
         H("2041"), " A"},
        {"latin-1 source into gsm", CHARCODE_LATIN1, H("E9E8"), GSM, CHARCODE_GSM7, H("0504"),
         "éè"},
        {"ucs-2 source, pair beyond U+FFFF", CHARCODE_UCS2, H("D83DDE00"), UTF8, CHARCODE_UTF8,
         H("F09F9880"), "😀"},
        {"8-bit source read byte by byte", CHARCODE_8BIT, H("80E9"), LATIN1, CHARCODE_LATIN1,
         H("80E9"), "\xC2\x80\xC3\xA9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vbuf_t out;
        vbuf_init0(&out);
        vbuf_append(&out, "kept>");  // recode appends
        // The length is passed along because UCS-2 input may contain zero bytes.
        int code = recode(c.in.data(), static_cast<int>(c.in.size()), c.src, &out, c.allowed);
        std::string got(vbuf_tostring(&out), out.len);
        vbuf_freeptr(&out);
        EXPECT_EQ(code, c.code);
        // Stops here if the text already in the buffer was changed, since the next line cuts off
        // exactly those five bytes.
        ASSERT_EQ(got.substr(0, 5), "kept>");
        got.erase(0, 5);
        // Compared as hex, so a failure shows control and non-ASCII bytes readably.
        EXPECT_EQ(hex(got), hex(c.out));
        if (c.text != nullptr) {
            // Reads the output in the encoding that recode reported, so a wrong code shows up even
            // when the bytes are right.
            EXPECT_EQ(code_points(got, code), code_points(c.text, CHARCODE_UTF8));
        }
    }
}

// Malformed Unicode input and codes the recoder cannot read are reported,
// never dropped in silence.
TEST(Recode, WhatCannotBeReadIsReported) {
    zavtest::LogDir logs;
    // What was read before the bad byte is still written, so the first row gives "ab". Positions
    // count from 0: FF is byte 2 of 5, and the odd last byte of the UCS-2 text is byte 2 of 3. The
    // literal "ab\xFF" "cd" is split because c and d are hex digits and would otherwise join the
    // escape.
    struct {
        int src;
        std::string in;
        std::string out;
        const char *line;
    } cases[] = {
        {CHARCODE_UTF8, "ab\xFF" "cd", "ab",
         "T |TID| WARNING  recode_read: invalid UTF-8 at byte 2 of 5, the rest is dropped"},
        {CHARCODE_UCS2, H("004100"), "A",
         "T |TID| WARNING  recode_read: invalid UCS-2 at byte 2 of 3, the rest is dropped"},
        {CHARCODE_NUMERIC, "123", "",
         "T |TID| WARNING  recode_read: can't read character code 16, 3 bytes dropped"},
    };
    for (const auto &c : cases) {
        vbuf_t out;
        vbuf_init0(&out);
        recode(c.in.data(), static_cast<int>(c.in.size()), c.src, &out, GSM);
        EXPECT_EQ(std::string(vbuf_tostring(&out), out.len), c.out);
        vbuf_freeptr(&out);
    }
    std::vector<std::string> lines;
    // The time and the thread id differ in each run, so they are masked before comparing; the
    // expected lines show T and TID in their place.
    for (const auto &l : logs.lines("general")) lines.push_back(zavtest::LogDir::mask(l));
    for (const auto &c : cases) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
    }
}

// A text longer than the stack room of the candidates goes through whole.
TEST(Recode, LongTextLeavesStackRoom) {
    std::string text;
    for (int i = 0; i < 700; i++) text += "é€";  // 2100 GSM bytes, 3500 UTF-8 bytes
    vbuf_t out;
    vbuf_init0(&out);
    // Both allowed encodings can hold this text, and GSM is chosen as the shorter one. An é takes
    // one GSM byte and a € two, which makes 3 x 700 = 2100.
    EXPECT_EQ(recode(text.data(), static_cast<int>(text.size()), CHARCODE_UTF8, &out, GSM | UTF8),
              CHARCODE_GSM7);
    EXPECT_EQ(out.len, 2100u);
    // The length alone would not show a damaged character in the middle, so the whole text is read
    // back as well.
    EXPECT_EQ(code_points(std::string(vbuf_tostring(&out), out.len), CHARCODE_GSM7),
              code_points(text, CHARCODE_UTF8));
    vbuf_freeptr(&out);
}

TEST(Recode, KeepItRule) {
    const int IN = MAPPINGTYPE_IN, OUT = MAPPINGTYPE_OUT;
    const uint32_t HEX = ZRP_ENCODING_HEX;
    // A keep of 1 means the text passes unconverted. Going out, text is kept only when its own
    // encoding is the single one allowed: Latin-1 with LATIN1 is kept, with LATIN1 and GSM it is
    // not. UCS-2 is converted even then. Coming in, it is enough that the source is among the
    // allowed ones, unless hex is allowed too.
    struct {
        int src;
        uint32_t allowed;
        int direction;
        int keep;
    } cases[] = {
        {CHARCODE_8BIT, HEX | GSM, OUT, 1},   // binary where binary may pass
        {CHARCODE_8BIT, GSM | LATIN1, OUT, 1},  // neither JSON nor hex: never converted
        {CHARCODE_8BIT, JSON | GSM, OUT, 0},
        {CHARCODE_LATIN1, LATIN1, OUT, 1},
        {CHARCODE_LATIN1, LATIN1 | GSM, OUT, 0},
        {CHARCODE_GSM7, GSM, OUT, 1},
        {CHARCODE_GSM7, GSM | UTF16, OUT, 0},
        {CHARCODE_UCS2, UTF16, OUT, 0},
        {CHARCODE_GSM7, GSM | UTF16, IN, 1},
        {CHARCODE_LATIN1, GSM | LATIN1, IN, 1},
        {CHARCODE_UCS2, GSM | UTF8 | UTF16 | LATIN1, IN, 1},
        {CHARCODE_UCS2, GSM | LATIN1, IN, 0},
        {CHARCODE_UTF8, UTF8, IN, 1},
        {CHARCODE_UTF8, UTF16, IN, 0},
        {CHARCODE_UNKNOWN, GSM | UTF8 | UTF16 | LATIN1, IN, 0},
        {-1, GSM, IN, 1},
        {CHARCODE_LATIN1, LATIN1 | HEX, IN, 0},  // hex allowed forces conversion
        {CHARCODE_UTF8, UTF8, MAPPINGTYPE_NONE, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(recode_keep_it(c.src, c.allowed, c.direction), c.keep)
            << "src " << c.src << " allowed " << c.allowed << " direction " << c.direction;
}

}  // namespace
