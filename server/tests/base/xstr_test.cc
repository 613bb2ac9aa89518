/*
 * Checks the string helpers against tables of inputs and expected outputs, and sends pseudo-random
 * bytes through the base64 and quoted-printable encoders and back. Those codec tests mostly go
 * through small wrappers that hand a fresh vbuf_t to the call, compare the returned count with the
 * buffer's length and give the bytes back as a std::string. Text for the decoders' wrappers and
 * the glob table goes in as exact-size heap copies, so an overread shows up under
 * AddressSanitizer. The other tests call the helpers directly, mostly on local arrays, and the
 * tests share no variables.
 */
#include "base/xstr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Heap copy of exactly strlen+1 bytes, so a read past the terminator is
// caught by AddressSanitizer.
struct Exact {
    char* p;
    explicit Exact(const std::string& s) : p(static_cast<char*>(std::malloc(s.size() + 1))) {
        // The count comes from s.size(), not strlen, so NUL bytes inside s are copied too and the
        // terminator is the last byte of the block.
        std::memcpy(p, s.c_str(), s.size() + 1);
    }
    ~Exact() { std::free(p); }
    // A copied Exact would hold the same pointer, and the second destructor would free the block
    // again.
    Exact(const Exact&) = delete;
    Exact& operator=(const Exact&) = delete;
};

// The count f returns must equal the buffer's total length, which includes bytes f appended before
// the call under test. The string is built from pointer and length, so decoded NUL bytes survive,
// and it is built before the buffer is released. EXPECT_EQ lets the function go on after a
// mismatch, so the buffer is freed then as well.
template <typename F>
std::string with_buf(F&& f) {
    vbuf_t v;
    vbuf_init0(&v);
    int r = f(&v);
    std::string s(vbuf_tostring(&v), vbuf_length(&v));
    EXPECT_EQ(r, vbuf_length(&v));
    vbuf_freeptr(&v);
    return s;
}

// The encoder gets an explicit length, so NUL bytes in the input are encoded like any others.
std::string to64(const std::string& in) {
    return with_buf([&](vbuf_t* v) { return xsto64(in.data(), static_cast<int>(in.size()), v); });
}

// The decoder takes no length and relies on the terminator, which is why the input goes through
// Exact.
std::string from64(const std::string& in) {
    Exact e(in);
    return with_buf([&](vbuf_t* v) { return xsfrom64(e.p, v); });
}

std::string toqp(const std::string& in) {
    return with_buf([&](vbuf_t* v) { return xtoqp(in.data(), static_cast<int>(in.size()), v); });
}

std::string fromqp(const std::string& in, int header = 0) {
    Exact e(in);
    return with_buf([&](vbuf_t* v) { return xfromqp(e.p, v, header); });
}

// ---- base64 -------------------------------------------------------------------

TEST(XstrBase64, Rfc4648Vectors) {
    const struct {
        const char* plain;
        const char* encoded;
    } vectors[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(to64(v.plain), v.encoded);
        EXPECT_EQ(from64(v.encoded), v.plain);
    }
}

TEST(XstrBase64, LineBreaksAfterEvery72Characters) {
    // 54 bytes make 54 / 3 * 4 = 72 characters, a full line, and the break follows even though no
    // more text comes: 72 + 2 = 74.
    std::string e54 = to64(std::string(54, 'x'));
    EXPECT_EQ(e54.size(), 74u);
    EXPECT_EQ(e54.substr(72), "\r\n");
    // 57 bytes make 76 characters: 72, a break, then the last group of 4, so 78 in all. The short
    // second line gets no break of its own.
    std::string e57 = to64(std::string(57, 'x'));
    EXPECT_EQ(e57.substr(72, 2), "\r\n");
    EXPECT_EQ(e57.size(), 78u);
    EXPECT_EQ(e57.substr(74), "eHh4");
    // A byte with the top bit set must be taken as 255: its bits split into 63 (/) and 48 (w).
    // Sign extension would spoil the second character.
    std::string e1 = to64("\xFF");
    EXPECT_EQ(e1, "/w==");
    EXPECT_EQ(from64(e57), std::string(57, 'x'));
}

TEST(XstrBase64, Decoding) {
    // Leftover bits decide the short cases: "Z" carries 6 bits, too few for a byte, while "Zm9=v"
    // has 18 bits before the "=" and gives two bytes. The plain side is a std::string with an
    // explicit length where it holds a NUL, since a bare literal would end there.
    const struct {
        const char* encoded;
        std::string plain;
    } cases[] = {
        {"Zm9v\r\nYmFy", "foobar"},
        {"  Zm9v YmFy\n", "foobar"},
        {"Zg", "f"},            // the end counts as "="
        {"Zm8", "fo"},
        {"Z", ""},
        {"Zm9vYg==Zm9v", "foob"},  // "=" ends the decoding
        {"=Zm9v", ""},
        {"Zm9=v", "fo"},
        {"Zm*9v", "foo"},       // characters outside the alphabet are skipped
        {"AAECAwQ=", std::string("\0\1\2\3\4", 5)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from64(c.encoded), c.plain) << c.encoded;
    }
    EXPECT_EQ(xsfrom64("Zg==", nullptr), 0);
    // With no input the result is empty and the returned count is 0, which with_buf checks. The
    // encoder must not trust the length of 3 when the pointer is null.
    EXPECT_EQ(with_buf([](vbuf_t* v) { return xsfrom64(nullptr, v); }), "");
    EXPECT_EQ(with_buf([](vbuf_t* v) { return xsto64(nullptr, 3, v); }), "");
}

// Decoding writes straight into reserved room, except into a buffer with a
// cap, where it appends under the cap rule: the same bytes, cut at the cap.
TEST(XstrBase64, CappedBufferGetsTheSameBytesCut) {
    std::string plain;
    // 7 and 256 have no common factor, so the first 256 steps already produce each byte value
    // once.
    for (int i = 0; i < 300; i++) plain += static_cast<char>(i * 7);
    std::string text = to64(plain);  // line breaks every 72 characters
    // The cap counts the three bytes of "pre" as well: 4 leaves room for one decoded byte, 303
    // fits the whole result exactly and 304 has one byte to spare.
    for (int cap : {1, 3, 4, 100, 303, 304, 400}) {
        Exact e(text);
        std::string got = with_buf([&](vbuf_t* v) {
            vbuf_append(v, "pre");
            vbuf_setmaxlen(v, cap);
            return xsfrom64(e.p, v);
        });
        // "pre" is in the buffer before the cap is set, and a cap below its length doesn't shorten
        // it. So caps 1 and 3 both give just "pre".
        std::string want = ("pre" + plain).substr(0, std::max<size_t>(cap, 3));
        EXPECT_EQ(got, want) << "cap " << cap;
    }
}

TEST(XstrBase64, RandomRoundTrip) {
    // A fixed seed makes the inputs the same on each run, so a failure can be repeated.
    std::mt19937 rng(4648);
    for (int i = 0; i < 200; i++) {
        std::string s(rng() % 300, '\0');
        for (auto& c : s) {
            c = static_cast<char>(rng());
        }
        std::string e = to64(s);
        size_t pos = 0;
        while ((pos = e.find("\r\n", pos)) != std::string::npos) {
            // A line is 72 characters plus two for the break, so breaks sit at 72, 146, 220 and so
            // on, each 72 modulo 74.
            EXPECT_EQ(pos % 74, 72u);
            // Stepping over the break is needed, or find would return the same position for ever.
            pos += 2;
        }
        EXPECT_EQ(from64(e), s);
    }
}

// ---- quoted-printable ---------------------------------------------------------

TEST(XstrQp, Rfc2045SoftBreakExample) {
    EXPECT_EQ(fromqp("Now's the time =\r\nfor all folk to come=\r\n to the aid of their country."),
              "Now's the time for all folk to come to the aid of their country.");
}

TEST(XstrQp, Encoding) {
    // Text that doesn't end in a line break gets a final "=", a soft break that decodes to
    // nothing. A blank before a line break is protected the same way: "a " becomes "a =", a soft
    // break, and then the real break. "From" and "." are escaped at a line start, including the
    // start of the text, but "." and "From" further in stay as they are.
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "abc", "abc="},
        {"trailing space before a line break", "a \nb", "a =\r\n\r\nb="},
        {"trailing tab", "a\t\n", "a\t=\r\n\r\n"},
        {"lf becomes crlf", "a\nb", "a\r\nb="},
        {"crlf stays", "a\r\nb", "a\r\nb="},
        {"From at a line start", "x\nFrom me", "x\r\n=46rom me="},
        {"From at the text start", "From x", "=46rom x="},
        {"From inside a line", "x From", "x From="},
        {"dot at a line start", ".\n.x.", "=2E\r\n=2Ex.="},
        {"equals sign", "a=b", "a=3Db="},
        {"eight-bit and controls", std::string("\xE9\x01\x7F\0", 4), "=E9=01=7F=00="},
        {"ends with a line break", "a\n", "a\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toqp(c.in), c.out) << c.name;
    }
    // A long line is cut after 73 characters and the "=" makes 74, which stays below the limit of
    // 76. The other 27 follow on the next line.
    std::string longline = toqp(std::string(100, 'a'));
    EXPECT_EQ(longline, std::string(73, 'a') + "=\r\n" + std::string(27, 'a') + "=");
}

TEST(XstrQp, Decoding) {
    // An escape with bad digits still uses up both characters and yields a zero byte, so "a=ZZb"
    // becomes three bytes. An escape cut off by the end of the text yields nothing. The header
    // flag matters for "_", which means a space there and stands for itself in a body.
    const struct {
        const char* name;
        std::string in;
        std::string out;
        int header;
    } cases[] = {
        {"hex", "a=3Db=E9", "a=b\xE9", 0},
        {"lower-case hex", "=e9", "\xE9", 0},
        {"soft break crlf", "ab=\r\ncd", "abcd", 0},
        {"soft break lf", "ab=\ncd", "abcd", 0},
        {"soft break cr", "ab=\rcd", "abcd", 0},
        {"not hex", "a=ZZb", std::string("a\0b", 3), 0},
        {"equals at the end", "abc=", "abc", 0},
        {"one character after equals", "ab=4", "ab", 0},
        {"underscore in a header", "a_b", "a b", 1},
        {"underscore in a body", "a_b", "a_b", 0},
        {"plain line breaks stay", "a\r\nb", "a\r\nb", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fromqp(c.in, c.header), c.out) << c.name;
    }
    // In the exact-size copy, reading a second digit beyond the terminator would leave the block.
    EXPECT_EQ(fromqp("=4"), "");
    EXPECT_EQ(fromqp("="), "");
    EXPECT_EQ(xfromqp("x", nullptr, 0), 0);
}

TEST(XstrQp, RandomRoundTripAndLineLength) {
    std::mt19937 rng(2045);
    const char alphabet[] = "From .=\t \r\n\xE9x";
    for (int i = 0; i < 300; i++) {
        std::string s(rng() % 400, 'a');
        for (auto& c : s) {
            // About a third of the characters are arbitrary bytes. The rest come from the set that
            // triggers the encoder's special cases; the - 1 keeps the literal's own terminator out
            // of the draw.
            c = (rng() % 3 == 0) ? static_cast<char>(rng()) : alphabet[rng() % (sizeof(alphabet) - 1)];
        }
        std::string e = toqp(s);
        // Every output line holds at most 76 characters.
        size_t start = 0;
        for (;;) {
            size_t end = e.find("\r\n", start);
            // The last line has no break after it, so its length runs to the end of the text.
            size_t n = (end == std::string::npos ? e.size() : end) - start;
            EXPECT_LE(n, 76u);
            if (end == std::string::npos) {
                break;
            }
            start = end + 2;
        }
        // Decoding gives the text back, with bare line feeds as CRLF.
        std::string want;
        for (size_t k = 0; k < s.size(); k++) {
            // "a\nb" is expected back as "a\r\nb", while an existing "\r\n" isn't doubled. The k
            // == 0 test comes first because s[k - 1] would otherwise index before the string.
            if (s[k] == '\n' && (k == 0 || s[k - 1] != '\r')) {
                want += '\r';
            }
            want += s[k];
        }
        ASSERT_EQ(fromqp(e), want) << "input " << i;
    }
}

// ---- URL form data and hex numbers --------------------------------------------

TEST(XstrUrl, UnescapeInPlace) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"a+b%41", "a bA"},
        {"%e9%2d", "\xE9-"},
        {"100%", "100"},       // too short: ends the decoding
        {"a%4", "a"},
        {"plain", "plain"},
        {"%zz", "S"},          // digits are not validated: (35*16+35) & 0xFF
        {"", ""},
    };
    for (const auto& c : cases) {
        // Exactly len bytes and no terminator: nothing may be written past.
        size_t n = c.in.size();
        // malloc(0) may return null, so an empty input still gets one byte.
        char* p = static_cast<char*>(std::malloc(n ? n : 1));
        std::memcpy(p, c.in.data(), n);
        int r = unescape_url(p, static_cast<int>(n));
        // When nothing was shortened there is no terminator, so the result is read by its length.
        // When it shrank, the byte after it must be NUL: "a+b%41" goes from 6 bytes to 4 and p[4]
        // is 0.
        EXPECT_EQ(std::string(p, r), c.out) << c.in;
        if (static_cast<size_t>(r) < n) {
            EXPECT_EQ(p[r], 0);
        }
        std::free(p);
    }
    // A length of -1 makes the function find the end itself, so this text does need a terminator.
    char text[] = "x%20y";
    EXPECT_EQ(unescape_url(text, -1), 3);
    EXPECT_STREQ(text, "x y");
    EXPECT_EQ(unescape_url(nullptr, 4), 0);
}

TEST(XstrHexNumber, Xitox) {
    // The width is fixed for positive digit counts: short values are padded on the left with the
    // fill character, and long ones keep their low digits, as 0x12345 in four digits gives 2345. A
    // negative value shows its two's complement digits.
    const struct {
        int value, digits, fill;
        const char* want;
    } cases[] = {
        {0x1A, 4, '0', "001A"}, {0x1A, 1, ' ', "A"},   {0, 3, ' ', "  0"},
        {0x12345, 4, '0', "2345"}, {0xABCD, 2, '0', "CD"}, {-1, 4, '0', "FFFF"},
        {0x1F, 6, '*', "****1F"},
    };
    for (const auto& c : cases) {
        char buf[16];
        std::memset(buf, 'Z', sizeof(buf));
        EXPECT_STREQ(xitox(c.value, buf, c.digits, c.fill), c.want);
    }
    char buf[] = "xxxxxx";
    // A negative count writes that many characters and no terminator, so the rest of the buffer
    // stays: three digits, then "xxx".
    xitox(0x1F, buf, -3, '0');
    EXPECT_STREQ(buf, "01Fxxx");
    char five[] = ".....";
    // With a count of 0, the five characters already in the buffer are all replaced and the string
    // keeps its length.
    xitox(0x1F, five, 0, '0');
    EXPECT_STREQ(five, "0001F");
    EXPECT_EQ(xitox(1, nullptr, 4, '0'), nullptr);
}

// ---- glob matching ------------------------------------------------------------

TEST(XstrGlob, Table) {
    // A "]" right after "[" or "[!" is a member of the set, not its end. An unclosed "[" stands
    // for itself, so "[abc" matches the text "[abc" but not "a". Range ends compare as signed
    // bytes: \x80-\xff is -128 to -1 and holds \x90, while \x01-\xff is 1 to -1 and does not hold
    // \x80.
    const struct {
        const char* pattern;
        const char* text;
        int want;
    } cases[] = {
        {"a*c", "abc", 1},       {"a*c", "ac", 1},         {"a*c", "abd", 0},
        {"[a-c]x", "bx", 1},     {"[a-c]x", "dx", 0},      {"[!a]", "b", 1},
        {"[!a]", "a", 0},        {"[]]", "]", 1},          {"[!]]", "]", 0},
        {"[a-a]", "a", 1},       {"[a-a]", "-", 1},        {"[a-a]", "b", 0},
        {"[a-]", "-", 1},        {"[-a]", "-", 1},         {"[z-a]", "-", 1},
        {"[z-a]", "m", 0},       {"*", "", 1},             {"?", "", 0},
        {"?", "x", 1},           {"*?", "", 0},            {"*?", "x", 1},
        {"a**b", "ab", 1},       {"a*?b", "ab", 0},        {"a*?b", "axb", 1},
        {"a*b*c", "aXbYc", 1},   {"a*b*c", "aXbY", 0},     {"*.txt", "a.b.txt", 1},
        {"+49*", "+4912345", 1}, {"+49*", "+4812345", 0},  {"abc", "ABC", 0},
        {"abc", "abcd", 0},      {"abcd", "abc", 0},       {"", "", 1},
        {"", "a", 0},            {"*[0-9]", "abc7", 1},    {"*[0-9]", "abc", 0},
        {"[abc", "a", 0},        {"[abc", "[abc", 1},      {"[!", "[!", 1},
        {"x[", "x[", 1},         {"[\x80-\xff]", "\x90", 1}, {"[\x01-\xff]", "\x80", 0},
    };
    for (const auto& c : cases) {
        // Exact-size copies: an unclosed set must not read past the pattern.
        Exact p(c.pattern);
        Exact t(c.text);
        EXPECT_EQ(xstr_wildcardmatch(p.p, t.p), c.want) << c.pattern << " / " << c.text;
    }
    EXPECT_EQ(xstr_wildcardmatch(nullptr, "a"), 0);
    EXPECT_EQ(xstr_wildcardmatch("*", nullptr), 0);
}

TEST(XstrGlob, ManyStarsStayFast) {
    // The missing "b" makes the first match fail. A matcher that retried each star at each
    // position would need an astronomical number of steps here; no time is measured, so such a
    // regression shows up as a test that hangs.
    std::string text(5000, 'a');
    EXPECT_EQ(xstr_wildcardmatch("*a*a*a*a*a*a*a*a*a*a*b", text.c_str()), 0);
    EXPECT_EQ(xstr_wildcardmatch("*a*a*a*a*a*a*a*a*a*a*", text.c_str()), 1);
}

TEST(XstrGlob, ContainsWildcard) {
    EXPECT_EQ(xstr_containswildcard("a*"), 1);
    EXPECT_EQ(xstr_containswildcard("?"), 1);
    EXPECT_EQ(xstr_containswildcard("x[y"), 1);
    // A lone "]" counts as a wildcard character too, although the matcher needs a "[" to open a
    // set.
    EXPECT_EQ(xstr_containswildcard("]"), 1);
    EXPECT_EQ(xstr_containswildcard("+4912"), 0);
    EXPECT_EQ(xstr_containswildcard(nullptr), 0);
}

// ---- small helpers ------------------------------------------------------------

TEST(XstrHelpers, ParseRange) {
    const struct {
        const char* text;
        int low, high;
    } cases[] = {
        {"10-20", 10, 20}, {"7", 7, 7}, {"0x10-0x20", 16, 32}, {nullptr, 0, 0}, {"5-", 5, 0},
    };
    for (const auto& c : cases) {
        // The -1 presets reveal an output that wasn't written. A single number sets both ends,
        // while a dash with nothing after it gives a high end of 0.
        int lo = -1;
        int hi = -1;
        xparse_range(c.text, &lo, &hi);
        EXPECT_EQ(lo, c.low) << (c.text ? c.text : "null");
        EXPECT_EQ(hi, c.high) << (c.text ? c.text : "null");
    }
    int lo = -1;
    xparse_range("3-4", &lo, nullptr);
    EXPECT_EQ(lo, 3);
    xparse_range("3-4", nullptr, nullptr);
}

TEST(XstrHelpers, CopiesAndTrims) {
    char buf[64];
    // The literal is split because "d" is a hex digit and would otherwise become part of the \xC9
    // escape. Bytes outside ASCII keep their value.
    EXPECT_STREQ(xtolower("MiX\xC9" "d", buf), "mix\xC9" "d");
    EXPECT_STREQ(xtoupper("MiXed", buf), "MIXED");
    EXPECT_STREQ(xtolower(nullptr, buf), "");
    char inplace[] = "ABC";
    EXPECT_STREQ(xtolower(inplace, inplace), "abc");
    EXPECT_STREQ(xtrim(" \t a b \r\n", buf), "a b");
    EXPECT_STREQ(xtrim("   ", buf), "");
    EXPECT_STREQ(xtrim(nullptr, buf), "");
    char trim_inplace[] = "  x y  ";
    EXPECT_STREQ(xtrim(trim_inplace, trim_inplace), "x y");
    // left_justify strips spaces but not tabs, unlike xtrim, so both tabs stay.
    char lj[] = "  \tword\t  ";
    EXPECT_STREQ(left_justify(lj), "\tword\t");
    EXPECT_STREQ(skip_space(" \n x"), "x");
    EXPECT_EQ(skip_space(nullptr), nullptr);
    int s = -1;
    int e = -1;
    // The end index is exclusive: "ab c" occupies 2 to 5, so e is 6. For blank text both indexes
    // are equal, which is an empty range.
    xstrclean("  ab c \n", 0, 8, &s, &e);
    EXPECT_EQ(s, 2);
    EXPECT_EQ(e, 6);
    xstrclean("   ", 0, 3, &s, &e);
    EXPECT_EQ(s, e);
    EXPECT_STREQ(xgetnotnull(nullptr), "");
    EXPECT_STREQ(xgetnotnull("x"), "x");
}

TEST(XstrHelpers, Getword) {
    char buf[32];
    const char* line = "key=value=more";
    char* rest = xsgetword(line, '=', buf);
    EXPECT_STREQ(buf, "key");
    EXPECT_STREQ(rest, "value=more");
    rest = xsgetword(rest, '=', buf);
    EXPECT_STREQ(buf, "value");
    // The last word has no separator after it, so the return is null although buf holds "more". A
    // loop over words must use buf before it stops on null.
    EXPECT_EQ(xsgetword(rest, '=', buf), nullptr);
    EXPECT_STREQ(buf, "more");
    EXPECT_EQ(xsgetword(nullptr, '=', buf), nullptr);
    EXPECT_STREQ(buf, "");
}

TEST(XstrHelpers, StringPredicates) {
    EXPECT_EQ(string_ends_with("abc", "bc"), 1);
    // The text must be longer than the ending; an equal string doesn't count.
    EXPECT_EQ(string_ends_with("bc", "bc"), 0);
    EXPECT_EQ(string_ends_with("abc", "x"), 0);
    EXPECT_EQ(string_ends_with(nullptr, "x"), 0);
    EXPECT_EQ(string_equals("abcdef", "abc", 3), 1);
    // The second string must be exactly as long as the count, while the first may go on: "abc"
    // with 3 matches "abcdef", but "abcd" with 3 does not.
    EXPECT_EQ(string_equals("abcdef", "abcd", 3), 0);
    EXPECT_EQ(string_equals("ab", "abc", 3), 0);
    EXPECT_EQ(string_equals("abc", "abd", 3), 0);
    EXPECT_EQ(string_equals(nullptr, "a", 1), 0);
    char a[] = "same";
    // Here 1 means equal, the reverse of strcmp's convention, and two nulls count as equal.
    EXPECT_EQ(string_compare(a, "same"), 1);
    EXPECT_EQ(string_compare(a, "other"), 0);
    EXPECT_EQ(string_compare(nullptr, nullptr), 1);
    EXPECT_EQ(string_compare(a, nullptr), 0);
}

}  // namespace
