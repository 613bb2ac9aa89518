// WSP value writers, the bounded uintvar reader, and SI/SL push PDUs
// checked byte for byte against hand-worked encodings of the WAP Forum's
// SI and SL examples.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "web/wap.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies by length rather than by NUL, since the encodings hold zero octets inside them, and
// returns a vector of its own, so the result stays valid after the buffer is freed.
Bytes bytes_of(const vbuf_t *v) {
    const auto *p = reinterpret_cast<const unsigned char *>(v->ptr);
    return Bytes(p, p + v->len);
}

// Builds expected PDUs from octets and texts; texts are copied without NUL.
struct B {
    Bytes b;
    // Takes ints so that computed values such as c.si_token - 0x0B + base can stand in the list
    // without a narrowing error. Returning the builder itself lets calls be chained in wire order.
    B &o(std::initializer_list<int> octets) {
        for (int c : octets) b.push_back(static_cast<unsigned char>(c));
        return *this;
    }
    // No terminator is added, so the next o() call has to begin with 0x00 wherever the encoding
    // ends an inline or text string.
    B &s(const std::string &text) {
        b.insert(b.end(), text.begin(), text.end());
        return *this;
    }
};

// Runs one writer on a fresh buffer and returns what it wrote. The copy must be taken before
// vbuf_freeptr releases the storage. A writer that appends nothing gives an empty vector, which is
// how "writes nothing" cases are expressed.
Bytes written(const std::function<void(vbuf_t *)> &write) {
    vbuf_t v;
    vbuf_init0(&v);
    write(&v);
    Bytes out = bytes_of(&v);
    vbuf_freeptr(&v);
    return out;
}

// Boundaries matter most here. A length up to 30 is one octet, while 31 is itself the quote octet
// 0x1F and so needs the quoted form: 0x80 becomes 0x1F, then the uintvar 0x81 0x00. Dates pack two
// digits per octet and drop trailing zero octets, so 20110430120000 shrinks from seven octets to
// the five 20 11 04 30 12.
TEST(WapValues, WritersEncodeAsWsp) {
    const struct {
        const char *what;
        std::function<void(vbuf_t *)> write;
        Bytes want;
    } cases[] = {
        {"short integer", [](vbuf_t *v) { wap_encode_short_integer(v, 5); }, {0x85}},
        {"short length keeps seven bits", [](vbuf_t *v) { wap_encode_short_length(v, 0x85); }, {0x05}},
        {"long integer 0", [](vbuf_t *v) { wap_encode_long_integer(v, 0); }, {0x01, 0x00}},
        {"long integer 0x0E10", [](vbuf_t *v) { wap_encode_long_integer(v, 0x0E10); }, {0x02, 0x0E, 0x10}},
        {"long integer 0x100", [](vbuf_t *v) { wap_encode_long_integer(v, 0x100); }, {0x02, 0x01, 0x00}},
        {"long integer of eight octets", [](vbuf_t *v) { wap_encode_long_integer(v, UINT64_MAX); },
         {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"value length 30 is one octet", [](vbuf_t *v) { wap_encode_value_length(v, 30); }, {0x1E}},
        {"value length 31 is quoted", [](vbuf_t *v) { wap_encode_value_length(v, 31); }, {0x1F, 0x1F}},
        {"value length 0x80", [](vbuf_t *v) { wap_encode_value_length(v, 0x80); }, {0x1F, 0x81, 0x00}},
        {"text string", [](vbuf_t *v) { wap_encode_text_string(v, "abc", -1); }, {'a', 'b', 'c', 0}},
        {"text string counted", [](vbuf_t *v) { wap_encode_text_string(v, "abc", 2); }, {'a', 'b', 0}},
        {"text string with high first octet is quoted",
         [](vbuf_t *v) { wap_encode_text_string(v, "\xC4x", -1); }, {0x7F, 0xC4, 'x', 0}},
        {"empty text string", [](vbuf_t *v) { wap_encode_text_string(v, "", -1); }, {0}},
        {"null text string", [](vbuf_t *v) { wap_encode_text_string(v, nullptr, 5); }, {0}},
        {"quoted string with high first octet",
         [](vbuf_t *v) { wap_encode_quoted_string(v, "\xC4x", -1); }, {0x22, 0xC4, 'x', 0}},
        {"quoted string with low first octet", [](vbuf_t *v) { wap_encode_quoted_string(v, "ab", -1); },
         {'a', 'b', 0}},
        {"no-value", [](vbuf_t *v) { wap_encode_parameter_value_empty(v); }, {0}},
        {"text value null", [](vbuf_t *v) { wap_encode_parameter_value_text_value(v, nullptr, -1); }, {0}},
        {"text value empty", [](vbuf_t *v) { wap_encode_parameter_value_text_value(v, "x", 0); }, {0}},
        {"text value", [](vbuf_t *v) { wap_encode_parameter_value_text_value(v, "\xE9t\xE9", -1); },
         {0x22, 0xE9, 't', 0xE9, 0}},
        {"integer value 127 is short", [](vbuf_t *v) { wap_encode_parameter_value_integer_value(v, 127); },
         {0xFF}},
        {"integer value 128 is long", [](vbuf_t *v) { wap_encode_parameter_value_integer_value(v, 128); },
         {0x01, 0x80}},
        {"opaque date", [](vbuf_t *v) { wap_addopaque(v, "2011-04-30T12:00:00Z"); },
         {0xC3, 0x05, 0x20, 0x11, 0x04, 0x30, 0x12}},
        {"opaque date of zeros only", [](vbuf_t *v) { wap_addopaque(v, "0000-00-00"); }, {0xC3, 0x00}},
        {"opaque odd digit dropped", [](vbuf_t *v) { wap_addopaque2(v, "12345", 5); }, {0xC3, 0x02, 0x12, 0x34}},
        {"opaque of no text writes nothing", [](vbuf_t *v) { wap_addopaque(v, nullptr); }, {}},
    };
    for (const auto &c : cases) EXPECT_EQ(written(c.write), c.want) << c.what;
}

// Unlike the long integer writer, this one stores bare octets without a length in front and
// returns their count. Zero still takes one octet, so a caller never gets an empty number.
TEST(WapValues, MultibyteIsBigEndianAndMinimal) {
    unsigned char buf[8];
    EXPECT_EQ(wap_encode_multibyte(0, buf), 1);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(wap_encode_multibyte(0x010203, buf), 3);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{1, 2, 3}));
}

// Every uintvar length from one to five octets, at both ends of its range.
const struct {
    // Seven bits go into each octet, highest group first, and the top bit marks that more follow.
    // 0x80 splits into groups 1 and 0, giving 0x81 0x00. 0xFFFFFFFF has four bits left for the
    // first of its five octets, hence 0x8F.
    uint32_t value;
    Bytes octets;
} kUintvars[] = {
    {0, {0x00}},
    {0x7F, {0x7F}},
    {0x80, {0x81, 0x00}},
    {0x3FFF, {0xFF, 0x7F}},
    {0x4000, {0x81, 0x80, 0x00}},
    {0x1FFFFF, {0xFF, 0xFF, 0x7F}},
    {0x200000, {0x81, 0x80, 0x80, 0x00}},
    {0xFFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
    {0x10000000, {0x81, 0x80, 0x80, 0x80, 0x00}},
    {0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
};

TEST(WapUintvar, EveryLengthWrittenAndReadBack) {
    for (const auto &c : kUintvars) {
        EXPECT_EQ(written([&](vbuf_t *v) { wap_encode_uintvar_integer(v, c.value); }), c.octets) << c.value;
        // Exactly sized heap copy, then the same with a following octet that
        // must be left for the caller.
        for (int extra = 0; extra < 2; extra++) {
            Bytes in = c.octets;
            // 0xAA has its top bit set, so a reader that went one octet too far would take it for
            // part of the number.
            if (extra) in.push_back(0xAA);
            const unsigned char *p = in.data();
            // The result is a signed 64-bit number, which keeps the largest value, 0xFFFFFFFF,
            // distinct from the -1 that reports failure.
            EXPECT_EQ(wap_decode_varint(&p, in.data() + in.size()), static_cast<int64_t>(c.value));
            // On success the reader moves the caller's pointer just past the number, ready for the
            // next field.
            EXPECT_EQ(p, in.data() + c.octets.size());
        }
    }
}

TEST(WapUintvar, TruncatedOrOversizedRefused) {
    // Every proper prefix of every multi-octet uintvar stops at its end.
    for (const auto &c : kUintvars) {
        // The loop starts at 0, so the one-octet values take part too, as empty input. It stops
        // short of the full size, because the whole encoding would be accepted.
        for (size_t n = 0; n < c.octets.size(); n++) {
            auto *in = new unsigned char[n + 1];  // never read beyond n
            std::copy(c.octets.begin(), c.octets.begin() + n, in);
            const unsigned char *p = in;
            EXPECT_EQ(wap_decode_varint(&p, in + n), -1) << c.value << " cut to " << n;
            // A refused read must leave the pointer where it was, so a caller can't mistake a
            // partly consumed number for progress.
            EXPECT_EQ(p, in);
            delete[] in;
        }
    }
    // Two separate limits are tested. The six-octet input has the value 0 and fails on length
    // alone. The five-octet ones fail on value: the first octet may carry at most 0x0F in its low
    // bits, and 0x90 carries 0x10, which shifted by 28 is 2^32.
    const struct {
        const char *what;
        Bytes in;
    } refused[] = {
        {"six octets", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
        {"a run of continuation octets", Bytes(64, 0x80)},
        {"2^32", {0x90, 0x80, 0x80, 0x80, 0x00}},
        {"2^35 - 1", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto &c : refused) {
        const unsigned char *p = c.in.data();
        EXPECT_EQ(wap_decode_varint(&p, c.in.data() + c.in.size()), -1) << c.what;
        EXPECT_EQ(p, c.in.data()) << c.what;
    }
    // A null start equal to a null end is an empty range and is refused like other empty input,
    // without being dereferenced.
    const unsigned char *none = nullptr;
    EXPECT_EQ(wap_decode_varint(&none, nullptr), -1);
    // Leading zero groups are not minimal but still mean the value.
    const Bytes padded = {0x80, 0x80, 0x01};
    const unsigned char *p = padded.data();
    EXPECT_EQ(wap_decode_varint(&p, padded.data() + padded.size()), 1);
}

// The expected octets are the low octet of the id (0x1234 gives 0x34), the push type 0x06, the
// length of what follows, the content type and then the extra headers. A numbered type is written
// with its top bit set, so 46 becomes 0xAE. With parameters present, the type and parameters get a
// length of their own: "a/b" with its NUL and two parameter octets make 6, and the outer length is
// 1 + 6 + 2 = 9.
TEST(WapPushHeader, ContentTypeForms) {
    const unsigned char charset[] = {0x81, 0xEA};
    const unsigned char header[] = {0xAF, 0x83};  // X-Wap-Application-Id: 3
    // Forty letters and a NUL make 41 octets. With two parameter octets that is 43, above the
    // one-octet limit of 30, so the length is written as 0x1F 43 and the outer length becomes 2 +
    // 43 = 45.
    const std::string longname(40, 'a');
    const struct {
        const char *what;
        std::function<void(vbuf_t *)> write;
        Bytes want;
    } cases[] = {
        {"well-known type with two parameter octets",
         [&](vbuf_t *v) { wsp_buildheader_push(v, 0x1234, 46, nullptr, 2, charset, 0, nullptr); },
         {0x34, 0x06, 0x04, 0x03, 0xAE, 0x81, 0xEA}},
        {"well-known type alone", [&](vbuf_t *v) { wsp_buildheader_push(v, 7, 48, nullptr, 0, nullptr, 0, nullptr); },
         {0x07, 0x06, 0x01, 0xB0}},
        {"named type with a header",
         [&](vbuf_t *v) { wsp_buildheader_push(v, 1, 0, "a/b", 0, nullptr, 2, header); },
         B().o({0x01, 0x06, 0x06}).s("a/b").o({0x00, 0xAF, 0x83}).b},
        {"named type with parameters",
         [&](vbuf_t *v) { wsp_buildheader_push(v, 2, 0, "a/b", 2, charset, 2, header); },
         B().o({0x02, 0x06, 0x09, 0x06}).s("a/b").o({0x00, 0x81, 0xEA, 0xAF, 0x83}).b},
        // 41 + 2 octets of type and parameters exceed a one-octet length.
        {"long named type with parameters",
         [&](vbuf_t *v) { wsp_buildheader_push(v, 3, 0, longname.c_str(), 2, charset, 0, nullptr); },
         B().o({0x03, 0x06, 45, 0x1F, 43}).s(longname).o({0x00, 0x81, 0xEA}).b},
    };
    for (const auto &c : cases) EXPECT_EQ(written(c.write), c.want) << c.what;
}

// Lets unique_ptr release the C record through its own free function, also when a failed ASSERT
// leaves a test early.
struct WapDataDeleter {
    void operator()(wapdata_t *w) const { wapdata_free(w); }
};
using WapData = std::unique_ptr<wapdata_t, WapDataDeleter>;

// Makes a record holding just a type, charset and address. The other fields keep their defaults,
// so a test sets what it wants to see encoded, and may change pushtype afterwards.
WapData si(const char *href, int charset = WAP_MIBENUM_LATIN1) {
    WapData w(wapdata_create());
    w->pushtype = WAP_PUSHTYPE_SI;
    w->charset = charset;
    vbuf_append(&w->href, href);
    return w;
}

TEST(WapPushBody, ServiceIndicationExample) {
    // The WAP Forum's Service Indication example (href, created, si-expires
    // and a text); the URL after its prefix is written as one inline string.
    WapData w = si("http://www.xyz.com/email/123/abc.wml", WAP_MIBENUM_UTF8);
    w->si_created = xstrdup("1999-06-25T15:23:15Z");
    w->si_expires = xstrdup("1999-06-30T00:00:00Z");
    w->si_desc = xstrdup("You have 4 new emails");
    const Bytes want = B().o({0x02, 0x05, 0x6A, 0x00, 0x45, 0xC6, 0x0D, 0x03})
                           .s("xyz.com/email/123/abc.wml")
                           .o({0x00, 0x0A, 0xC3, 0x07, 0x19, 0x99, 0x06, 0x25, 0x15, 0x23, 0x15})
                           .o({0x10, 0xC3, 0x04, 0x19, 0x99, 0x06, 0x30, 0x01, 0x03})
                           .s("You have 4 new emails")
                           .o({0x00, 0x01, 0x01})
                           .b;
    EXPECT_EQ(written([&](vbuf_t *v) { wap_builddata_push(v, 0x02, 5, w.get()); }), want);

    // With an si-id and action signal-high, which come before the dates.
    w->si_id = xstrdup("123@xyz.com");
    // The action is written as a bare attribute token after the si-id string. In the first
    // encoding it was absent because a new record holds -1 there.
    w->action = 0x08;
    const Bytes with_id = B().o({0x02, 0x05, 0x6A, 0x00, 0x45, 0xC6, 0x0D, 0x03})
                              .s("xyz.com/email/123/abc.wml")
                              .o({0x00, 0x11, 0x03})
                              .s("123@xyz.com")
                              .o({0x00, 0x08, 0x0A, 0xC3, 0x07, 0x19, 0x99, 0x06, 0x25, 0x15, 0x23, 0x15})
                              .o({0x10, 0xC3, 0x04, 0x19, 0x99, 0x06, 0x30, 0x01, 0x03})
                              .s("You have 4 new emails")
                              .o({0x00, 0x01, 0x01})
                              .b;
    EXPECT_EQ(written([&](vbuf_t *v) { wap_builddata_push(v, 0x02, 5, w.get()); }), with_id);
}

TEST(WapPushBody, ServiceLoadingExample) {
    WapData w = si("http://www.xyz.com/ppaid/123/abc.wml", WAP_MIBENUM_UTF8);
    w->pushtype = WAP_PUSHTYPE_SL;
    // 0x85 marks a tag with attributes but no content, so the single 0x01 that ends the attribute
    // list also ends the body. The address token is 0x0A, three below the 0x0D that the indication
    // uses for the same prefix.
    const Bytes want =
        B().o({0x02, 0x06, 0x6A, 0x00, 0x85, 0x0A, 0x03}).s("xyz.com/ppaid/123/abc.wml").o({0x00, 0x01}).b;
    EXPECT_EQ(written([&](vbuf_t *v) { wap_builddata_push(v, 0x02, 6, w.get()); }), want);
    // Here the action token precedes the address, whereas in a service indication it follows both
    // address and id.
    w->action = 0x07;  // cache
    const Bytes cached =
        B().o({0x02, 0x06, 0x6A, 0x00, 0x85, 0x07, 0x0A, 0x03}).s("xyz.com/ppaid/123/abc.wml").o({0x00, 0x01}).b;
    EXPECT_EQ(written([&](vbuf_t *v) { wap_builddata_push(v, 0x02, 6, w.get()); }), cached);
}

TEST(WapPushBody, HrefPrefixTokens) {
    const struct {
        const char *url;
        // Listed for the indication's base, 0x0B. The five tokens keep the same order from either
        // base, so the test shifts them: 0x0F becomes 0x0F - 0x0B + 0x08 = 0x0C for base 0x08.
        int si_token;
        const char *rest;
    } cases[] = {
        {"https://www.a.b/", 0x0F, "a.b/"},
        {"https://a.b/", 0x0E, "a.b/"},
        {"http://www.a.b/", 0x0D, "a.b/"},
        {"http://a.b/", 0x0C, "a.b/"},
        {"ftp://a.b/", 0x0B, "ftp://a.b/"},
        {"HTTP://a.b/", 0x0B, "HTTP://a.b/"},
        {"http://", 0x0C, ""},
        // A repeated prefix stays text: one href attribute only.
        {"https://www.http://x", 0x0F, "http://x"},
    };
    for (const auto &c : cases) {
        for (int base : {0x0B, 0x08}) {
            vbuf_t url;
            vbuf_init0(&url);
            vbuf_append(&url, c.url);
            // The longest matching prefix is replaced by its token, and matching is
            // case-sensitive. An address that is nothing but a prefix still gets an inline string,
            // an empty one: 0x0C 0x03 0x00.
            const Bytes want = B().o({c.si_token - 0x0B + base, 0x03}).s(c.rest).o({0}).b;
            EXPECT_EQ(written([&](vbuf_t *v) { wap_appendhref(v, &url, base); }), want) << c.url;
            vbuf_freeptr(&url);
        }
    }
    // With no address at all the attribute is left out entirely, token included.
    vbuf_t empty;
    vbuf_init0(&empty);
    EXPECT_EQ(written([&](vbuf_t *v) { wap_appendhref(v, &empty, 0x0B); }), Bytes{});
}

TEST(WapPushBody, MinimalIndicationAndWholePushes) {
    WapData w = si("http://a/");
    const Bytes href = B().o({0x0C, 0x03}).s("a/").o({0x00}).b;
    Bytes minimal = {0x02, 0x05, 0x04, 0x00, 0x45, 0xC6};
    minimal.insert(minimal.end(), href.begin(), href.end());
    // With no text set, the end of the attribute list is followed directly by the two element
    // ends, with no inline string between them.
    minimal.insert(minimal.end(), {0x01, 0x01, 0x01});
    EXPECT_EQ(written([&](vbuf_t *v) { wap_builddata_push(v, 0x02, 5, w.get()); }), minimal);

    const struct {
        int pushtype;
        Bytes head;  // WSP header plus the body's version and public id
    } cases[] = {
        {WAP_PUSHTYPE_SI, {0xF5, 0x06, 0x04, 0x03, 0xAE, 0x81, 0xEA, 0x02, 0x05}},
        {WAP_PUSHTYPE_SL, {0xF5, 0x06, 0x04, 0x03, 0xB0, 0x81, 0xEA, 0x02, 0x06}},
        {WAP_PUSHTYPE_MMS, {0xF5, 0x06, 0x04, 0x03, 0xBE, 0x81, 0xEA, 0x04, 0x05}},
        {7, {0xF5, 0x06, 0x04, 0x03, 0xFF, 0x81, 0xEA, 0x01, 0x07}},
    };
    w->id = 0x1F5;
    for (const auto &c : cases) {
        // The same record is re-sent under a different type, so differences in the output come
        // from the type alone.
        w->pushtype = c.pushtype;
        const Bytes got = written([&](vbuf_t *v) { wap_composepush(v, w.get()); });
        // Has to be an ASSERT: the slices below would run past the end of a shorter result.
        ASSERT_GE(got.size(), c.head.size());
        EXPECT_EQ(Bytes(got.begin(), got.begin() + c.head.size()), c.head) << c.pushtype;
        const int publicid = c.head.back();
        // The last two octets of head are the version and public id. Passing them to the body
        // writer on its own must reproduce what follows the seven header octets, which ties the
        // composed push to header plus body.
        Bytes body = written([&](vbuf_t *v) { wap_builddata_push(v, c.head[c.head.size() - 2], publicid, w.get()); });
        EXPECT_EQ(Bytes(got.begin() + 7, got.end()), body) << c.pushtype;
    }
    // For a type with no body layout of its own, the record's address is not written: the four
    // leading octets are followed by a single 0x01.
    w->pushtype = 7;
    EXPECT_EQ(written([&](vbuf_t *v) { wap_builddata_push(v, 0x01, 7, w.get()); }),
              (Bytes{0x01, 0x07, 0x04, 0x00, 0x01}));
}

TEST(WapPushBody, RecordDefaults) {
    WapData w(wapdata_create());
    EXPECT_EQ(w->action, -1);
    EXPECT_EQ(w->charset, WAP_MIBENUM_LATIN1);
    EXPECT_EQ(w->id, 0);
    EXPECT_EQ(w->si_desc, nullptr);
    // The argument is a character code, not a MIB number: 32 selects UTF-8, while 3 gives Latin-1.
    WapData utf8(wapdata_create2(32));
    EXPECT_EQ(utf8->charset, WAP_MIBENUM_UTF8);
    WapData latin(wapdata_create2(3));
    EXPECT_EQ(latin->charset, WAP_MIBENUM_LATIN1);
    // Freeing null must be harmless.
    wapdata_free(nullptr);
}

// The push a text with a web address becomes: a WSP push header of content
// type 46 without parameters, then the SI with the address and the text.
TEST(WapPushBody, AutomaticIndicationOfATextsAddress) {
    const struct {
        int charcode;
        int mibenum;
    } codes[] = {{3, WAP_MIBENUM_LATIN1}, {32, WAP_MIBENUM_UTF8}};
    for (const auto &c : codes) {
        // The character code shows up solely as the charset octet of the body. The header length
        // is 1 because the content type 0xAE stands alone, and the id 0x1234 is again cut to 0x34.
        const Bytes want = B().o({0x34, 0x06, 0x01, 0xAE, 0x02, 0x05, c.mibenum, 0x00, 0x45, 0xC6, 0x0C, 0x03})
                               .s("example.com/news")
                               .o({0x00, 0x01, 0x03})
                               .s("Read this today")
                               .o({0x00, 0x01, 0x01})
                               .b;
        EXPECT_EQ(written([&](vbuf_t *v) {
                      // The return value is checked inside the writer, so one call yields both the
                      // status and the octets compared outside.
                      EXPECT_EQ(wap_push_si("http://example.com/news", "Read this today", c.charcode, 0x1234, v), 0);
                  }),
                  want)
            << c.charcode;
    }
}

}  // namespace
