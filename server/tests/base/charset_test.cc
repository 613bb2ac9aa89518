/*
 * Checks conversions between the GSM 7-bit alphabet, ISO-8859-1, big-endian UTF-16 and UTF-8,
 * along with the decoding cursors, the lossless shrink and the parsing of charset names. Most
 * conversions go through run(), which hands an exact-size copy of the input and a fresh vbuf_t to
 * a callback, then copies the result out as Bytes before the buffer is released. conv() puts the
 * general converter xstrcharset2 on top of run(), while shrink() wraps xstrshrink, which returns a
 * heap buffer instead. Expected values are literal byte lists, or come from utf16() and utf8(),
 * which call the library's own append functions; the literal cases therefore pin down byte order
 * and encoding independently.
 */
#include "base/charset.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;

// Takes ints so that values such as 0xE9 or a code point held in an int can be listed without
// casts; the cast keeps the low eight bits.
Bytes bytes(std::initializer_list<int> l) {
    Bytes b;
    for (int x : l) {
        b.push_back(static_cast<unsigned char>(x));
    }
    return b;
}

// A literal passed here first becomes a std::string, which ends at the first zero byte. Input
// containing zeros, such as UCS-2 text, has to use the list form above. A negative char such as
// '\xE9' becomes 0xE9.
Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Takes the length from the buffer and not from a terminator, because UCS-2 text contains zero
// bytes: "A" is 00 41. The result is a copy, so it stays valid after the buffer is freed.
Bytes out_of(const vbuf_t* v) {
    const auto* p = reinterpret_cast<const unsigned char*>(vbuf_tostring(v));
    return Bytes(p, p + vbuf_length(v));
}

std::string hexs(const Bytes& b) {
    std::string s;
    // Two hex digits, a space and the terminating zero fill these four bytes exactly.
    char t[4];
    for (unsigned char c : b) {
        std::snprintf(t, sizeof(t), "%02X ", c);
        s += t;
    }
    return s;
}

// An exact-size heap copy of some input, so that any read past its end is
// caught by AddressSanitizer.
class HeapCopy {
public:
    // Empty input still allocates one byte, because malloc(0) may return null and the conversions
    // treat null as a separate case. size() stays 0, so a conversion has no business reading that
    // byte.
    explicit HeapCopy(const Bytes& in)
        : p_(static_cast<unsigned char*>(std::malloc(in.empty() ? 1 : in.size()))),
          n_(static_cast<int>(in.size())) {
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // a length of zero.
        if (!in.empty()) {
            std::memcpy(p_, in.data(), in.size());
        }
    }
    ~HeapCopy() { std::free(p_); }
    // The destructor frees p_, so a copied object would free the same block a second time.
    HeapCopy(const HeapCopy&) = delete;
    HeapCopy& operator=(const HeapCopy&) = delete;
    const unsigned char* data() const { return p_; }
    int size() const { return n_; }

private:
    unsigned char* p_;
    int n_;
};

// Runs one conversion on a HeapCopy of the input.
template <typename F>
Bytes run(const Bytes& in, F&& f) {
    HeapCopy copy(in);
    vbuf_t v;
    vbuf_init0(&v);
    f(copy.data(), copy.size(), &v);
    Bytes r = out_of(&v);
    // Indexing at the length reads the byte just behind the text. It must be a terminating zero
    // even when the conversion added nothing or was cut by a cap.
    EXPECT_EQ(vbuf_tostring(&v)[vbuf_length(&v)], 0);
    vbuf_freeptr(&v);
    return r;
}

// Source code comes first, target second. The return value of xstrcharset2 is ignored here, so a
// conversion is judged by its bytes alone; NullInputsAppendNothing looks at return values.
Bytes conv(int from, int to, const Bytes& in) {
    return run(in, [&](const unsigned char* p, int n, vbuf_t* v) { xstrcharset2(p, n, from, to, v); });
}

// Yields big-endian units without a byte-order mark. A code point above U+FFFF becomes a surrogate
// pair, so U+1F600 takes four bytes: D8 3D DE 00.
Bytes utf16(std::initializer_list<int> cps) {
    vbuf_t v;
    vbuf_init0(&v);
    for (int cp : cps) {
        vbuf_append_utf16(&v, cp);
    }
    Bytes r = out_of(&v);
    vbuf_freeptr(&v);
    return r;
}

Bytes utf8(std::initializer_list<int> cps) {
    vbuf_t v;
    vbuf_init0(&v);
    for (int cp : cps) {
        vbuf_append_utf8(&v, cp);
    }
    Bytes r = out_of(&v);
    vbuf_freeptr(&v);
    return r;
}

// text and code mean something only when ok is true. After a failure text is empty, and code holds
// whatever the call left there, or the initial -1.
struct Shrunk {
    bool ok;
    Bytes text;
    int code;
};

Shrunk shrink(const Bytes& ucs2, int wanted) {
    // Starting from a pointer that is not null makes the failure check below meaningful: out can
    // only be null afterwards if xstrshrink cleared it.
    char* out = reinterpret_cast<char*>(1);
    int outlen = -1;
    int code = -1;
    Bytes in = ucs2;
    // An empty vector may have a null data pointer, and xstrshrink answers -1 for null input.
    // Empty text is therefore passed as a valid pointer with length 0, which has to succeed.
    int r = xstrshrink(in.empty() ? "" : reinterpret_cast<const char*>(in.data()), static_cast<int>(in.size()),
                       &out, &outlen, wanted, &code);
    Shrunk s{r == 0, {}, code};
    // On success the caller owns the buffer and releases it with free(). It holds outlen bytes of
    // text followed by a zero byte that outlen does not count.
    if (r == 0) {
        EXPECT_NE(out, nullptr);
        s.text = Bytes(out, out + outlen);
        EXPECT_EQ(out[outlen], 0);
        std::free(out);
    } else {
        EXPECT_EQ(out, nullptr);
    }
    return s;
}

// ---- the GSM alphabet through every path ----------------------------------

// 3GPP TS 23.038 default alphabet, code by code (the escape as U+001B).
const std::u32string kGsmDefault =
    U"@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞ\x1B" U"ÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
    U"¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà";

// A character from the default table has one code in gsm. An extension character has two, the
// escape first: the euro sign is 1B 65 with cp 0x20AC.
struct GsmChar {
    Bytes gsm;  // unpacked GSM codes
    int cp;
};

// Gives 136 characters: the 128 default codes without the escape, which is no character by itself,
// plus the nine extension characters.
std::vector<GsmChar> all_gsm_characters() {
    std::vector<GsmChar> all;
    for (int code = 0; code < 128; code++) {
        if (code != GSM_ESCAPE) {
            all.push_back({bytes({code}), static_cast<int>(kGsmDefault[code])});
        }
    }
    const struct {
        int code;
        char32_t cp;
    } ext[] = {{0x14, U'^'}, {0x28, U'{'}, {0x29, U'}'}, {0x2F, U'\\'}, {0x3C, U'['},
               {0x3D, U'~'}, {0x3E, U']'}, {0x40, U'|'}, {0x65, U'€'}};
    for (const auto& e : ext) {
        all.push_back({bytes({GSM_ESCAPE, e.code}), static_cast<int>(e.cp)});
    }
    return all;
}

TEST(CharsetGsm, AlphabetMatchesTheStandard) {
    // The loops index the string by GSM code up to 127, so a missing or extra character would
    // shift the codes after it or read past the end.
    ASSERT_EQ(kGsmDefault.size(), 128u);
    for (int code = 0; code < 128; code++) {
        // The table marks the escape with -2, whereas the string has U+001B as a placeholder in
        // that position.
        int want = code == GSM_ESCAPE ? -2 : static_cast<int>(kGsmDefault[code]);
        EXPECT_EQ(gsm_to_unicode[code], want) << "GSM code " << code;
    }
}

TEST(CharsetGsm, EveryCharacterThroughEveryPath) {
    for (const auto& c : all_gsm_characters()) {
        SCOPED_TRACE(testing::Message() << "GSM " << hexs(c.gsm) << "U+" << std::hex << c.cp);
        Bytes u16 = utf16({c.cp});
        Bytes u8 = utf8({c.cp});
        bool latin = c.cp <= 255;
        // xstrcharset2 writes a space for a character the target lacks, while the direct functions
        // write the replacement they are given. Greek delta, GSM 0x10, thus becomes 0x20 through
        // conv() and '?' through conv_gsm_to_iso88591.
        Bytes latin1 = latin ? bytes({c.cp}) : bytes({' '});

        // Decoding from GSM.
        EXPECT_EQ(run(c.gsm, [](auto p, int n, vbuf_t* v) { conv_gsm_to_ucs2(p, n, v); }), u16);
        EXPECT_EQ(conv(CHARCODE_GSM7, CHARCODE_UCS2, c.gsm), u16);
        EXPECT_EQ(conv(CHARCODE_GSM7, CHARCODE_UTF8, c.gsm), u8);
        EXPECT_EQ(conv(CHARCODE_GSM7, CHARCODE_LATIN1, c.gsm), latin1);
        EXPECT_EQ(run(c.gsm, [](auto p, int n, vbuf_t* v) { conv_gsm_to_iso88591(p, n, v, '?'); }),
                  latin ? latin1 : bytes({'?'}));

        // Encoding to GSM from every source that holds the character.
        EXPECT_EQ(conv(CHARCODE_UCS2, CHARCODE_GSM7, u16), c.gsm);
        EXPECT_EQ(conv(CHARCODE_UTF8, CHARCODE_GSM7, u8), c.gsm);
        EXPECT_EQ(run(u8, [](auto p, int n, vbuf_t* v) { conv_utf8_to_gsm(p, n, v, '?'); }), c.gsm);
        Shrunk s = shrink(u16, CHARCODE_GSM7);
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(s.text, c.gsm);
        EXPECT_EQ(s.code, CHARCODE_GSM7);
        vbuf_t v;
        vbuf_init0(&v);
        // The return value is the length of the whole buffer. It equals the one or two bytes just
        // added only because v starts empty.
        EXPECT_EQ(vbuf_append_gsm7(&v, c.cp), static_cast<int>(c.gsm.size()));
        EXPECT_EQ(out_of(&v), c.gsm);
        vbuf_freeptr(&v);
        if (latin) {
            // Carriage returns are dropped on the way from ISO-8859-1 only.
            Bytes want = c.cp == '\r' ? Bytes{} : c.gsm;
            EXPECT_EQ(conv(CHARCODE_LATIN1, CHARCODE_GSM7, latin1), want);
            EXPECT_EQ(run(latin1, [](auto p, int n, vbuf_t* v) { conv_iso88591_to_gsm(p, n, v, '?'); }),
                      want);
            // The 7-bit conversion maps only bytes below 128. A higher one such as 0xE9 would give
            // the replacement even though GSM has that character.
            if (c.cp < 128) {
                EXPECT_EQ(run(latin1, [](auto p, int n, vbuf_t* v) { conv_7bit_to_gsm(p, n, v, '?'); }),
                          want);
            }
            Shrunk l = shrink(u16, CHARCODE_LATIN1);
            EXPECT_TRUE(l.ok);
            EXPECT_EQ(l.text, latin1);
        } else {
            // Shrinking refuses a character the target lacks, where the conversions above
            // substitute one.
            EXPECT_FALSE(shrink(u16, CHARCODE_LATIN1).ok);
        }
        // Round trip through UTF-8 and UCS-2 and back to GSM.
        EXPECT_EQ(conv(CHARCODE_UTF8, CHARCODE_GSM7, conv(CHARCODE_UCS2, CHARCODE_UTF8, u16)), c.gsm);
    }
}

// Walks the 256 Latin-1 bytes and follows each mapping back. A negative entry means no GSM form,
// GSM_ESCAPE means the second byte is in iso88591_to_gsm2, and another value is the GSM code
// itself. For '[' the path is 0x5B to 1B 3C and back through gsm_to_iso88591_2[0x3C] to 0x5B.
TEST(CharsetGsm, InverseTablesAgree) {
    for (int b = 0; b < 256; b++) {
        SCOPED_TRACE(b);
        int g = iso88591_to_gsm[b];
        if (g < 0) {
            EXPECT_EQ(iso88591_to_gsm2[b], -1);
            continue;
        }
        if (g == GSM_ESCAPE) {
            int e = iso88591_to_gsm2[b];
            // Has to stop the test on failure, since e is used as an array index in the next
            // statement.
            ASSERT_GE(e, 0);
            EXPECT_EQ(gsm_to_iso88591_2[e], b);
        } else if (b == 0xA0) {
            EXPECT_EQ(g, ' ');
        } else {
            EXPECT_EQ(gsm_to_unicode[g], b);
            EXPECT_EQ(iso88591_to_gsm2[b], -1);
        }
        // For bytes below 128 both tables must agree, including the escape entry of extension
        // characters. Bytes without a GSM form have left the loop earlier and are not compared
        // here.
        EXPECT_EQ(sevenbit_to_gsm[b], b < 128 ? g : -1);
    }
    // Includes 0xE7, the small c-cedilla: the default alphabet has only the capital one.
    for (int b : {0x60, 0x7F, 0x80, 0x9F, 0xE7, 0x01, 0x09, 0x0C, 0xE2}) {
        EXPECT_EQ(iso88591_to_gsm[b], -1) << b;
    }
    EXPECT_EQ(gsm_to_iso88591_2[0x0A], -1) << "form feed is not used";
    // This entry is what turns a doubled escape, 1B 1B, into a single space.
    EXPECT_EQ(gsm_to_iso88591_2[0x1B], ' ');
}

// Through xstrcharset2 an unmappable character becomes one space, however many bytes it took in
// the source: the three UTF-8 bytes E4 B8 AD give a single 0x20. Carriage returns vanish from
// Latin-1 input but survive from UTF-8, and a source of unknown charset is copied without mapping.
TEST(CharsetGsm, EncodingCases) {
    struct Case {
        const char* name;
        int from;
        Bytes in;
        Bytes want;
    } cases[] = {
        {"latin1 bracket", CHARCODE_LATIN1, bytes("a[b"), bytes({0x61, 0x1B, 0x3C, 0x62})},
        {"latin1 grave", CHARCODE_LATIN1, bytes("a`b"), bytes({0x61, 0x20, 0x62})},
        {"latin1 bar", CHARCODE_LATIN1, bytes("|"), bytes({0x1B, 0x40})},
        {"latin1 cr", CHARCODE_LATIN1, bytes("a\r\nb"), bytes({0x61, 0x0A, 0x62})},
        {"latin1 nbsp", CHARCODE_LATIN1, bytes({0xA0}), bytes({0x20})},
        {"unknown is copied", CHARCODE_UNKNOWN, bytes("a`[\r"), bytes("a`[\r")},
        {"utf8 bracket", CHARCODE_UTF8, bytes("a[b"), bytes({0x61, 0x1B, 0x3C, 0x62})},
        {"utf8 A-umlaut", CHARCODE_UTF8, bytes("\xC3\x84"), bytes({0x5B})},
        {"utf8 keeps cr", CHARCODE_UTF8, bytes("a\r"), bytes({0x61, 0x0D})},
        {"utf8 euro and omega", CHARCODE_UTF8, bytes("\xE2\x82\xAC\xCE\xA9"),
         bytes({0x1B, 0x65, 0x15})},
        {"utf8 unmappable", CHARCODE_UTF8, bytes("\xE4\xB8\xAD" "c\xC3\xA7"), bytes({0x20, 0x63, 0x20})},
        {"ucs2 mixed", CHARCODE_UCS2, utf16({'x', 0x4E2D, '{', 0x1F600}),
         bytes({0x78, 0x20, 0x1B, 0x28, 0x20})},
    };
    // Comparing hex strings instead of byte vectors makes a failure print both sides as readable
    // codes.
    for (const auto& c : cases) {
        EXPECT_EQ(hexs(conv(c.from, CHARCODE_GSM7, c.in)), hexs(c.want)) << c.name;
    }
    EXPECT_EQ(hexs(run(bytes("|"), [](auto p, int n, vbuf_t* v) { conv_7bit_to_gsm(p, n, v, '?'); })),
              hexs(bytes({0x1B, 0x40})));
    EXPECT_EQ(hexs(run(bytes({0xE9}), [](auto p, int n, vbuf_t* v) { conv_7bit_to_gsm(p, n, v, '?'); })),
              hexs(bytes({'?'})));
}

// An escape waits for the next valid code. In 1B 80 3C the high byte is skipped and the escape
// still applies to 3C, giving '['. An escape with nothing after it produces no output.
TEST(CharsetGsm, DecodingCases) {
    struct Case {
        const char* name;
        Bytes gsm;
        Bytes ucs2;
        Bytes latin1;
    } cases[] = {
        {"euro", bytes({0x1B, 0x65}), bytes({0x20, 0xAC}), bytes({' '})},
        {"double escape is a space", bytes({0x1B, 0x1B}), bytes({0x00, 0x20}), bytes({' '})},
        // An extension code without meaning stands for its default character,
        // and the text after it is read normally.
        {"unknown extension", bytes({0x1B, 0x0A, 0x41, 0x42}),
         bytes({0x00, 0x0A, 0x00, 0x41, 0x00, 0x42}), bytes({0x0A, 0x41, 0x42})},
        {"unknown extension then e", bytes({0x1B, 0x0A, 0x65}), bytes({0x00, 0x0A, 0x00, 0x65}),
         bytes({0x0A, 0x65})},
        {"escape at the end", bytes({0x41, 0x1B}), bytes({0x00, 0x41}), bytes({0x41})},
        {"high bytes ignored", bytes({0x80, 0x41, 0xFF}), bytes({0x00, 0x41}), bytes({0x41})},
        {"escape, high byte, code", bytes({0x1B, 0x80, 0x3C}), bytes({0x00, 0x5B}), bytes({0x5B})},
        {"greek", bytes({0x13}), bytes({0x03, 0x93}), bytes({' '})},
        {"empty", Bytes{}, Bytes{}, Bytes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hexs(conv(CHARCODE_GSM7, CHARCODE_UCS2, c.gsm)), hexs(c.ucs2));
        EXPECT_EQ(hexs(conv(CHARCODE_GSM7, CHARCODE_LATIN1, c.gsm)), hexs(c.latin1));
    }
}

// ---- cursors ---------------------------------------------------------------

std::vector<int> ucs2_points(const Bytes& in) {
    std::vector<int> cps;
    HeapCopy copy(in);
    // The library takes a plain function pointer, so the lambda cannot capture; the vector travels
    // through the last argument and comes back as obj.
    ucs2_foreach(copy.data(), copy.size(),
                 [](void* obj, int cp) { static_cast<std::vector<int>*>(obj)->push_back(cp); }, &cps);
    return cps;
}

// Without a mark the units are read as big-endian. Surrogate halves join in either order: D83D and
// DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A half without a partner is dropped and
// reading goes on; after two highs and a low, the second high forms the pair. An odd last byte is
// ignored.
TEST(CharsetCursor, Utf16) {
    struct Case {
        const char* name;
        Bytes in;
        std::vector<int> want;
    } cases[] = {
        {"little-endian mark", bytes({0xFF, 0xFE, 0x41, 0x00}), {0x41}},
        {"big-endian mark", bytes({0xFE, 0xFF, 0x00, 0x41}), {0x41}},
        {"no mark", bytes({0x00, 0x41, 0x20, 0xAC}), {0x41, 0x20AC}},
        {"pair", bytes({0xD8, 0x3D, 0xDE, 0x00}), {0x1F600}},
        {"pair reversed", bytes({0xDE, 0x00, 0xD8, 0x3D}), {0x1F600}},
        {"little-endian pair", bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), {0x1F600}},
        {"odd length", bytes({0x00, 0x41, 0x00}), {0x41}},
        {"single byte", bytes({0x41}), {}},
        {"lone high then text", bytes({0xD8, 0x3D, 0x00, 0x41}), {0x41}},
        {"lone low then text", bytes({0xDE, 0x00, 0x00, 0x42}), {0x42}},
        {"half at the end", bytes({0x00, 0x41, 0xD8, 0x3D}), {0x41}},
        {"two highs and a low", bytes({0xD8, 0x3D, 0xD8, 0x3D, 0xDE, 0x00}), {0x1F600}},
        {"mark later is skipped", bytes({0x00, 0x41, 0xFE, 0xFF, 0x00, 0x42}), {0x41, 0x42}},
        {"swapped mark switches order", bytes({0x00, 0x41, 0xFF, 0xFE, 0x42, 0x00}), {0x41, 0x42}},
        {"empty", Bytes{}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ucs2_points(c.in), c.want) << c.name;
    }
    conv_t cur;
    // A null pointer must count as empty text despite the length of 10, so both cursors report the
    // end at once.
    conv_init(&cur, nullptr, 10);
    EXPECT_EQ(get_ucs2(&cur), -1);
    EXPECT_EQ(get_utf8(&cur), -1);
    // Null data must not reach the callback, which would fail the test, and in the next call a
    // missing callback must be tolerated for valid data.
    ucs2_foreach(nullptr, 4, [](void*, int) { FAIL(); }, nullptr);
    ucs2_foreach("\0A", 2, nullptr, nullptr);
}

std::vector<int> utf8_points(const Bytes& in) {
    std::vector<int> cps;
    HeapCopy copy(in);
    conv_t c;
    conv_init(&c, copy.data(), copy.size());
    // Tests for a negative value and not for zero, because U+0000 is a valid code point.
    for (int cp = get_utf8(&c); cp >= 0; cp = get_utf8(&c)) {
        cps.push_back(cp);
    }
    EXPECT_EQ(get_utf8(&c), -1) << "a stop is final";
    return cps;
}

// An invalid sequence ends the text: what came before is kept, and valid bytes behind it, such as
// the 'b' after a cut lead, are not returned. Overlong forms, surrogates (ED A0 80 would be
// U+D800) and values above U+10FFFF (F4 90 80 80 would be U+110000) count as invalid. With two
// marks in a row, the first has text behind it and is skipped, while the second is the last three
// bytes and is returned.
TEST(CharsetCursor, Utf8StopsAtTheFirstInvalidSequence) {
    struct Case {
        const char* name;
        Bytes in;
        std::vector<int> want;
    } cases[] = {
        {"ascii", bytes("ab"), {'a', 'b'}},
        {"two, three, four bytes", bytes("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), {0xE9, 0x20AC, 0x1F600}},
        {"largest", bytes("\xF4\x8F\xBF\xBF"), {0x10FFFF}},
        {"mark skipped anywhere", bytes("\xEF\xBB\xBF" "a\xEF\xBB\xBF" "b"), {'a', 'b'}},
        // Only a mark with more text behind it is skipped; as the last three
        // bytes it is the character U+FEFF.
        {"mark as the last three bytes", bytes("\xEF\xBB\xBF" "a\xEF\xBB\xBF"), {'a', 0xFEFF}},
        {"nothing but a mark", bytes("\xEF\xBB\xBF"), {0xFEFF}},
        {"two marks", bytes("\xEF\xBB\xBF\xEF\xBB\xBF"), {0xFEFF}},
        {"cut lead", bytes({'a', 0xC3, 'b'}), {'a'}},
        {"truncated at the end", bytes({'a', 0xE2, 0x82}), {'a'}},
        {"lone continuation", bytes({'a', 0x80, 'b'}), {'a'}},
        {"overlong two", bytes({'a', 0xC0, 0x80}), {'a'}},
        {"overlong C1", bytes({'a', 0xC1, 0xBF}), {'a'}},
        {"overlong three", bytes({'a', 0xE0, 0x80, 0x80}), {'a'}},
        {"overlong four", bytes({'a', 0xF0, 0x80, 0x80, 0x80}), {'a'}},
        {"surrogate", bytes({'a', 0xED, 0xA0, 0x80}), {'a'}},
        {"above U+10FFFF", bytes({'a', 0xF4, 0x90, 0x80, 0x80}), {'a'}},
        {"F5 lead", bytes({'a', 0xF5, 0x80, 0x80, 0x80}), {'a'}},
        {"five bytes", bytes({'a', 0xF8, 0x88, 0x80, 0x80, 0x80}), {'a'}},
        {"FF and six continuations", bytes({0xFF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 0x41}), {}},
        {"FE lead", bytes({0xFE, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_points(c.in), c.want) << c.name;
    }
}

// ---- conversions -------------------------------------------------------------

TEST(CharsetConvert, Utf8ToUcs2MakesSurrogatePairs) {
    auto to_ucs2 = [](const Bytes& in) {
        return run(in, [](auto p, int n, vbuf_t* v) { conv_utf8_to_ucs2(p, n, v); });
    };
    EXPECT_EQ(to_ucs2(bytes({0xF0, 0x9F, 0x98, 0x80})), bytes({0xD8, 0x3D, 0xDE, 0x00}));
    EXPECT_EQ(to_ucs2(bytes("\xEF\xBB\xBF" "A")), bytes({0x00, 0x41}));
    EXPECT_EQ(to_ucs2(bytes({'A', 0xEF, 0xBF, 0xBE, 'B'})), bytes({0x00, 0x41, 0x00, 0x42}))
        << "U+FFFE would swap the order of the text that follows";
    // Conversion inherits the stop of the UTF-8 cursor: C3 needs a continuation byte, so neither
    // it nor the 'b' reaches the output.
    EXPECT_EQ(to_ucs2(bytes({'a', 0xC3, 'b'})), bytes({0x00, 'a'}));
    // And back: the pair decodes to the same character.
    EXPECT_EQ(conv(CHARCODE_UCS2, CHARCODE_UTF8, bytes({0xD8, 0x3D, 0xDE, 0x00})),
              bytes("\xF0\x9F\x98\x80"));
}

// conv_ucs2_to_latin1 turns a run of unmappable characters into one space, and into nothing when
// the run opens the text. Two CJK characters, 'a', two more and 'b' therefore become "a b", and a
// lone U+1F600 leaves the output empty.
TEST(CharsetConvert, Ucs2ToLatin1Runs) {
    auto to_latin1 = [](const Bytes& in) {
        return run(in, [](auto p, int n, vbuf_t* v) { conv_ucs2_to_latin1(p, n, v); });
    };
    EXPECT_EQ(to_latin1(utf16({0x20AC, 'a', 0x20AC})), bytes("a "));
    EXPECT_EQ(to_latin1(utf16({0x4E2D, 0x4E2D, 'a', 0x4E2D, 0x4E2D, 'b', 0xE9})), bytes("a b\xE9"));
    EXPECT_EQ(to_latin1(utf16({0x1F600})), Bytes{});
}

TEST(CharsetConvert, Utf8ToLatin1) {
    EXPECT_EQ(run(bytes("\xC3\xA9\xE2\x82\xAC" "a"),
                  [](auto p, int n, vbuf_t* v) { conv_utf8_to_latin1(p, n, v, '?'); }),
              bytes("\xE9?a"));
    // A lead byte cut off at the end is dropped without a replacement, unlike a complete character
    // that Latin-1 lacks, such as the euro sign above.
    EXPECT_EQ(run(bytes("e\xCC"), [](auto p, int n, vbuf_t* v) { conv_utf8_to_latin1(p, n, v, '?'); }),
              bytes("e"));
    EXPECT_EQ(run(bytes("\xFF\xE9"), [](auto p, int n, vbuf_t* v) { conv_latin1_to_ucs2(p, n, v); }),
              bytes({0x00, 0xFF, 0x00, 0xE9}));
}

TEST(CharsetConvert, Matrix) {
    Bytes latin = bytes("a\xE9[");
    Bytes u16 = utf16({'a', 0xE9, '[', 0x20AC});
    Bytes u8 = bytes("a\xC3\xA9[\xE2\x82\xAC");
    Bytes gsm = bytes({'a', 0x05, 0x1B, 0x3C, 0x1B, 0x65});
    // The numbers are the codes named in ParseAndName: 0 unknown, 1 GSM-7, 2 8-bit, 3 ISO-8859-1,
    // 4 UCS-2, 16 numeric, 32 UTF-8. Unknown input is read as Latin-1 when the target is UCS-2 or
    // UTF-8 but is copied unchanged to GSM, and 8-bit input is copied as it stands.
    struct Case {
        int from, to;
        Bytes in, want;
    } cases[] = {
        {3, 3, latin, latin},
        {0, 3, latin, latin},
        {3, 0, latin, latin},
        {3, 1, latin, bytes({'a', 0x05, 0x1B, 0x3C})},
        {0, 1, latin, latin},  // unknown goes to GSM unchanged
        {3, 4, latin, utf16({'a', 0xE9, '['})},
        {0, 32, latin, bytes("a\xC3\xA9[")},
        {1, 3, gsm, bytes("a\xE9[ ")},
        {1, 1, gsm, gsm},
        {1, 4, gsm, u16},
        {1, 32, gsm, u8},
        {2, 3, bytes({0x00, 0xFF}), bytes({0x00, 0xFF})},
        {2, 32, bytes({0xFF}), bytes({0xFF})},
        {4, 3, u16, bytes("a\xE9[ ")},
        {4, 0, u16, bytes("a\xE9[ ")},
        {4, 1, u16, gsm},
        {4, 4, u16, u16},
        {4, 32, u16, u8},
        {32, 3, u8, bytes("a\xE9[ ")},
        {32, 1, u8, gsm},
        {32, 4, u8, u16},
        {32, 32, u8, u8},
        {4, 2, u16, u16},       // other targets copy
        {32, 99, u8, u8},
        {16, 3, bytes("123"), Bytes{}},  // unsupported sources give nothing
        {16, 1, bytes("123"), Bytes{}},
        {7, 32, bytes("x"), Bytes{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexs(conv(c.from, c.to, c.in)), hexs(c.want)) << c.from << " -> " << c.to;
    }
    // xstrcharset returns a new buffer owned by the caller. It is released with vbuf_destroy,
    // whereas the buffers on the stack in these tests use vbuf_freeptr.
    vbuf_t* v = xstrcharset(u8.data(), static_cast<int>(u8.size()), 32, 4);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(out_of(v), u16);
    vbuf_destroy(v);
}

// A byte-order mark with nothing behind it is the character U+FEFF: UCS-2
// output drops it, the GSM and Latin-1 conversions write their replacement.
TEST(CharsetConvert, TrailingByteOrderMarkIsACharacter) {
    Bytes trailing = bytes("A\xEF\xBB\xBF");
    Bytes leading = bytes("\xEF\xBB\xBF" "A");
    auto gsm = [](auto p, int n, vbuf_t* v) { conv_utf8_to_gsm(p, n, v, '?'); };
    auto latin1 = [](auto p, int n, vbuf_t* v) { conv_utf8_to_latin1(p, n, v, '?'); };
    auto ucs2 = [](auto p, int n, vbuf_t* v) { conv_utf8_to_ucs2(p, n, v); };
    EXPECT_EQ(run(trailing, gsm), bytes("A?"));
    EXPECT_EQ(run(trailing, latin1), bytes("A?"));
    EXPECT_EQ(run(trailing, ucs2), bytes({0x00, 0x41}));
    // The general converter takes no replacement argument and writes a space, so the same trailing
    // mark ends up as 0x20 here and as '?' in the direct call.
    EXPECT_EQ(conv(CHARCODE_UTF8, CHARCODE_GSM7, trailing), bytes("A "));
    EXPECT_EQ(run(leading, gsm), bytes("A"));
    EXPECT_EQ(run(leading, latin1), bytes("A"));
}

// Conversions write straight into room they reserve, except into a buffer
// with a cap, which they append to under the cap rule.  Both ways give the
// same text, the capped one cut at the cap.
TEST(CharsetConvert, CappedBufferGetsTheSameTextCut) {
    struct Conversion {
        const char* name;
        void (*fn)(const unsigned char*, int, vbuf_t*);
    } conversions[] = {
        {"utf8->gsm", [](const unsigned char* p, int n, vbuf_t* v) { conv_utf8_to_gsm(p, n, v, '?'); }},
        {"utf8->ucs2", [](const unsigned char* p, int n, vbuf_t* v) { conv_utf8_to_ucs2(p, n, v); }},
        {"utf8->latin1", [](const unsigned char* p, int n, vbuf_t* v) { conv_utf8_to_latin1(p, n, v, '?'); }},
        {"latin1->gsm", [](const unsigned char* p, int n, vbuf_t* v) { conv_iso88591_to_gsm(p, n, v, '?'); }},
        {"7bit->gsm", [](const unsigned char* p, int n, vbuf_t* v) { conv_7bit_to_gsm(p, n, v, '?'); }},
        {"gsm->latin1", [](const unsigned char* p, int n, vbuf_t* v) { conv_gsm_to_iso88591(p, n, v, '?'); }},
        {"gsm->ucs2", [](const unsigned char* p, int n, vbuf_t* v) { conv_gsm_to_ucs2(p, n, v); }},
        {"latin1->ucs2", [](const unsigned char* p, int n, vbuf_t* v) { conv_latin1_to_ucs2(p, n, v); }},
        {"ucs2->latin1", [](const unsigned char* p, int n, vbuf_t* v) { conv_ucs2_to_latin1(p, n, v); }},
        {"ucs2->utf8", [](const unsigned char* p, int n, vbuf_t* v) { conv_ucs2_to_utf8(p, n, v); }},
        {"matrix 1->32", [](const unsigned char* p, int n, vbuf_t* v) { xstrcharset2(p, n, 1, 32, v); }},
        {"matrix 3->32", [](const unsigned char* p, int n, vbuf_t* v) { xstrcharset2(p, n, 3, 32, v); }},
        {"matrix 4->1", [](const unsigned char* p, int n, vbuf_t* v) { xstrcharset2(p, n, 4, 1, v); }},
        {"matrix 32->3", [](const unsigned char* p, int n, vbuf_t* v) { xstrcharset2(p, n, 32, 3, v); }},
    };
    // Each input is fed to each conversion, even where it is not text in that source charset. Only
    // the agreement between the uncapped and the capped result matters here, not what the text
    // means.
    const Bytes inputs[] = {
        bytes("Plain ASCII text, 160 characters or so, with [brackets] and {braces}\r\n"),
        bytes("Hej! Saldo \xC3\xA4r 12,50 \xE2\x82\xAC \xCE\xA9 \xF0\x9F\x98\x80 ~|^"),
        utf16({'a', 0xE9, 0x20AC, 0x3A9, 0x1F600, '[', 0x4E2D, 'z'}),
        bytes({'a', 0x1B, 0x65, 0x1B, 0x3C, 0x10, 0x80, 0x1B, 0x0A, 0x41, 0x1B}),
        // The most output per input byte: extension characters, high
        // Latin-1 bytes, Greek capitals.
        bytes("[]{}~|^\\[]{}~|^\\[]{}~|^\\[]{}~|^\\[]{}~|^\\[]{}~|^\\[]{}~|^\\"),
        bytes(std::string(64, '\xE9')),
        bytes(std::string(64, '\x10')),
        utf16({0x800, 0xFFFD, 0x800, 0xFFFD, 0x800, 0xFFFD, 0x800, 0xFFFD, 0x800, 0xFFFD, 0x800, 0xFFFD}),
    };
    const std::string prefix = "pre";
    for (const auto& c : conversions) {
        for (const Bytes& in : inputs) {
            SCOPED_TRACE(testing::Message() << c.name << " of " << hexs(in));
            Bytes full = run(in, [&](const unsigned char* p, int n, vbuf_t* v) { c.fn(p, n, v); });
            // The caps fall below the prefix, one byte above it, halfway through the text, exactly
            // at its end and 7 bytes beyond. With 10 bytes of output these are 2, 4, 8, 13 and 20.
            for (size_t cap : {size_t{2}, prefix.size() + 1, prefix.size() + full.size() / 2,
                               prefix.size() + full.size(), prefix.size() + full.size() + 7}) {
                Bytes got = run(in, [&](const unsigned char* p, int n, vbuf_t* v) {
                    // The prefix goes in before the cap is set, which is how a buffer can already
                    // be longer than its cap when the conversion starts.
                    vbuf_append(v, prefix.c_str());
                    vbuf_setmaxlen(v, static_cast<int>(cap));
                    c.fn(p, n, v);
                });
                Bytes want = bytes(prefix);
                want.insert(want.end(), full.begin(), full.end());
                // The cap counts bytes and may split a character. With cap 4 one converted byte
                // follows "pre"; with cap 2 the three prefix bytes stay and nothing is added.
                if (want.size() > cap) {
                    want.resize(std::max(cap, prefix.size()));  // a cap below the length adds nothing
                }
                EXPECT_EQ(hexs(got), hexs(want)) << "cap " << cap;
            }
        }
    }
}

// These functions return the buffer length after the call, so 1 means that only the "x" is there.
// A negative length counts as no input, and a null buffer gives 0. The euro sign adds two bytes,
// hence 3.
TEST(CharsetConvert, NullInputsAppendNothing) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "x");
    EXPECT_EQ(xstrcharset2(nullptr, 5, 32, 4, &v), 1);
    EXPECT_EQ(conv_utf8_to_gsm(nullptr, 3, &v, ' '), 1);
    EXPECT_EQ(conv_gsm_to_ucs2(nullptr, 3, &v), 1);
    EXPECT_EQ(conv_iso88591_to_gsm("a", -1, &v, ' '), 1);
    EXPECT_EQ(vbuf_append_ucs2_cdata2(&v, nullptr, 2), 1);
    EXPECT_EQ(xstrcharset2("a", 1, 3, 4, nullptr), 0);
    EXPECT_EQ(vbuf_append_gsm7(nullptr, 'a'), 0);
    EXPECT_EQ(vbuf_append_gsm7(&v, 0x4E2D), 1) << "no GSM form: nothing appended";
    EXPECT_EQ(vbuf_append_gsm7(&v, 0x20AC), 3);
    vbuf_freeptr(&v);
}

TEST(CharsetConvert, XmlAndJsonFromUcs2) {
    Bytes in = utf16({'a', '<', '&', '"', '\'', '>', '\n', 0xE9, 0x20AC, 0x1F600, 0x7F});
    // The XML form uses named entities for the five markup characters and hexadecimal references
    // for the newline and for characters above 0x7F. A surrogate pair becomes one reference,
    // &#x1F600;, and 0x7F itself passes unchanged.
    Bytes xml = run(in, [](auto p, int n, vbuf_t* v) { vbuf_append_ucs2_cdata2(v, p, n); });
    EXPECT_EQ(std::string(xml.begin(), xml.end()),
              "a&lt;&amp;&quot;&apos;&gt;&#xA;&#xE9;&#x20AC;&#x1F600;\x7F");
    Bytes json = run(in, [](auto p, int n, vbuf_t* v) { vbuf_append_json_from_ucs2(v, p, n); });
    EXPECT_EQ(std::string(json.begin(), json.end()),
              "a<&\\\"'>\\n\\u00E9\\u20AC\xF0\x9F\x98\x80\x7F");
}

// ---- shrinking ---------------------------------------------------------------

TEST(CharsetShrink, Cases) {
    struct Case {
        const char* name;
        Bytes ucs2;
        int wanted;
        bool ok;
        Bytes want;
    } cases[] = {
        {"omega and one", utf16({0x3A9, '1'}), 1, true, bytes({0x15, 0x31})},
        {"extension characters", utf16({'[', 0x20AC, '\r'}), 1, true, bytes({0x1B, 0x3C, 0x1B, 0x65, 0x0D})},
        {"c-cedilla is not GSM", utf16({0xE7}), 1, false, {}},
        {"cjk is not GSM", utf16({'a', 0x4E2D}), 1, false, {}},
        {"latin1", utf16({0xE9, 'x'}), 3, true, bytes("\xE9x")},
        // ISO-8859-1 has no euro sign: 0xA4 would read back as the currency sign.
        {"euro is not latin1", utf16({0xE9, 0x20AC}), 3, false, {}},
        {"greek is not latin1", utf16({0x3A9}), 3, false, {}},
        {"unknown code like latin1", utf16({0xE9}), 0, true, bytes({0xE9})},
        {"utf8 always fits", utf16({0xE9, 0x20AC, 0x1F600}), 32, true,
         bytes("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")},
        {"mark skipped", bytes({0xFF, 0xFE, 0x41, 0x00}), 1, true, bytes({0x41})},
        {"odd length", bytes({0x00, 0x41, 0x00}), 1, false, {}},
        {"empty", Bytes{}, 1, true, Bytes{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shrunk s = shrink(c.ucs2, c.wanted);
        EXPECT_EQ(s.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(hexs(s.text), hexs(c.want));
            EXPECT_EQ(s.code, c.wanted);
        }
    }
    char* out = reinterpret_cast<char*>(1);
    // The length and code pointers are null here, and the call must still return -1 and clear out.
    // In the last call the input is valid, 00 41, but there is nowhere to put the result, so it
    // fails as well.
    EXPECT_EQ(xstrshrink(nullptr, 2, &out, nullptr, 1, nullptr), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(xstrshrink("\0A", 2, nullptr, nullptr, 1, nullptr), -1);
}

// ---- names -------------------------------------------------------------------

TEST(CharsetNames, ParseAndName) {
    struct Case {
        const char* text;
        int want;
    } cases[] = {
        {"utf-8", 32}, {"UTF8", 32},  {"7", 7},        {"0x20", 32},    {"", 0},
        {"KOI8", -1},  {"ucs-2", 4},  {"Ucs2", 4},     {"ia5", 1},      {"GSM7", 1},
        {"gsm-7", 1},  {"8bit", 2},   {"latin1", 3},   {"LATIN-1", 3},  {"iso-8859-1", 3},
        {"3x", -1},    {nullptr, -1}, {"99999999999", -1},
    };
    for (const auto& c : cases) {
        // The message replaces a null text because streaming a null char pointer is undefined.
        EXPECT_EQ(charcode_parse(c.text), c.want) << (c.text ? c.text : "(null)");
    }
    // Several spellings lead to one code but each code has one name, so "latin1" parses to 3 and
    // comes back as "ISO-8859-1". Code 0 is "UNKNOWN" in capitals, while codes without a name give
    // "Unknown"; EXPECT_STREQ tells the two apart.
    const struct {
        int code;
        const char* name;
    } names[] = {{0, "UNKNOWN"}, {1, "GSM-7"}, {2, "8BIT"},  {3, "ISO-8859-1"},
                 {4, "UCS2"},    {16, "NUMERIC"}, {32, "UTF8"}, {5, "Unknown"}, {-1, "Unknown"}};
    for (const auto& n : names) {
        EXPECT_STREQ(charset_name(n.code), n.name);
    }
}

}  // namespace
