// User data headers: parse then build reproduces the bytes; truncated,
// over-long and inconsistent headers are refused without reading beyond the
// bytes given.
#include "model/udh.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Two upper-case digits a byte, high half first, so 0x2A gives "2A" and a failed comparison prints
// a header that can be read.
std::string hex(const Bytes &b) {
    static const char *d = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Copies the bytes out before vbuf_freeptr releases the buffer that p points into. The length
// comes from vbuf_length, since a header usually holds zero bytes. A null header is passed on as
// it is and must yield no bytes.
Bytes generated(const udh_t *udh) {
    vbuf_t v;
    vbuf_init0(&v);
    udh_generate(udh, &v);
    const auto *p = reinterpret_cast<const unsigned char *>(vbuf_tostring(&v));
    Bytes b(p, p + vbuf_length(&v));
    vbuf_freeptr(&v);
    return b;
}

// Parses from a heap block of exactly the input's size, so that ASan sees
// any read beyond it.
udh_t *parse(const Bytes &in, int *xlen, udh_t *into = nullptr, int maxlen = -1) {
    std::unique_ptr<char[]> exact(new char[in.size() ? in.size() : 1]);
    std::copy(in.begin(), in.end(), exact.get());
    // The block is gone once this returns, so a parsed header that still pointed into it would be
    // caught by ASan at the next generated(). On success the caller frees the result; on failure
    // udh_parse has already freed into.
    return udh_parse(into, exact.get(), xlen, maxlen < 0 ? static_cast<int>(in.size()) : maxlen);
}

// The first byte counts the bytes after itself, so 0x05 opens a header of six and xlen must come
// back as 6. Where a case combines elements, ports come first, then concatenation, then the kept
// elements, and generating must write them in that same order to match.
TEST(Udh, ParseThenGenerateReproducesTheBytes) {
    const Bytes cases[] = {
        {0x05, 0x00, 0x03, 0x2A, 0x02, 0x01},              // concatenation, 8-bit ref
        {0x06, 0x08, 0x04, 0x12, 0x34, 0x03, 0x02},        // concatenation, 16-bit ref
        {0x04, 0x04, 0x02, 0x50, 0x00},                    // ports, 8-bit
        {0x06, 0x05, 0x04, 0x23, 0xF0, 0x00, 0x00},        // ports, 16-bit
        {0x0B, 0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0, 0x00, 0x03, 0x07, 0x03, 0x01},  // both
        {0x03, 0x0A, 0x01, 0x7F},                          // opaque element
        {0x08, 0x0A, 0x01, 0x01, 0x0A, 0x01, 0x02, 0x06, 0x00},  // repeatable kept twice, empty one
        {0x0E, 0x05, 0x04, 0x00, 0x10, 0x00, 0x20, 0x00, 0x03, 0x01, 0x02, 0x02, 0x0C, 0x01, 0x55},
    };
    for (const auto &in : cases) {
        SCOPED_TRACE(hex(in));
        int xlen = -1;
        udh_t *udh = parse(in, &xlen);
        ASSERT_NE(udh, nullptr);
        EXPECT_EQ(xlen, static_cast<int>(in.size()));
        EXPECT_EQ(hex(generated(udh)), hex(in));
        EXPECT_EQ(udh_length(udh), static_cast<int>(in.size()));
        udh_t *copy = udh_duplicate(udh);
        // The source is freed before the copy is used, so a copy sharing its elements would fail
        // here.
        udh_free(udh);
        EXPECT_EQ(hex(generated(copy)), hex(in));
        udh_free(copy);
    }
}

TEST(Udh, ConcatenationValues) {
    int xlen = 0;
    udh_t *udh = parse({0x05, 0x00, 0x03, 0x2A, 0x02, 0x01}, &xlen);
    ASSERT_NE(udh, nullptr);
    EXPECT_EQ(udh->concatref, 42);
    EXPECT_EQ(udh->concatmax, 2);
    EXPECT_EQ(udh->concatseq, 1);
    // -1 marks a port that the header did not carry; 0 is a real value, as the source port in the
    // next test shows.
    EXPECT_EQ(udh->destport, -1);
    EXPECT_EQ(udh->sourceport, -1);
    EXPECT_EQ(xlen, 6);
    udh_free(udh);
    // The header is followed by the message text: only the header is taken.
    udh = parse({0x05, 0x00, 0x03, 0x2A, 0x02, 0x01, 'h', 'i'}, &xlen);
    ASSERT_NE(udh, nullptr);
    EXPECT_EQ(xlen, 6);
    udh_free(udh);
}

TEST(Udh, EightBitPortsAndTheWideForm) {
    int xlen = 0;
    udh_t *udh = parse({0x04, 0x04, 0x02, 0x50, 0x00}, &xlen);
    ASSERT_NE(udh, nullptr);
    EXPECT_EQ(udh->port_tag, 4);
    EXPECT_EQ(udh->destport, 80);
    EXPECT_EQ(udh->sourceport, 0);
    // 9200 is 0x23F0 and no longer fits one byte. Although port_tag still says 4, generating must
    // switch to element 05 with two bytes a port: 05 04 23 F0 00 00, with 06 in front.
    udh->destport = 9200;
    EXPECT_EQ(hex(generated(udh)), "0605042" "3F00000");
    udh_free(udh);
}

TEST(Udh, OnePartConcatenationOnlyWhenForced) {
    udh_t *udh = udh_create(0);
    udh->concatref = 5;
    udh->concatmax = 1;
    udh->concatseq = 1;
    // A message of one part needs no concatenation element, so the values alone write nothing
    // until the flag asks for it.
    EXPECT_EQ(hex(generated(udh)), "");
    udh->flags |= UDH_FLAG_FORCE_CONCAT;
    EXPECT_EQ(hex(generated(udh)), "050003050101");
    udh->concatref = 300;  // above 255: the 16-bit reference element
    // 300 is 0x012C. The wider reference makes the element 08 04 01 2C 01 01, and the leading
    // length grows from 5 to 6.
    EXPECT_EQ(hex(generated(udh)), "060804012C0101");
    udh_free(udh);
}

TEST(Udh, EmptyHeaderGeneratesNothing) {
    udh_t *udh = udh_create(0);
    EXPECT_EQ(hex(generated(udh)), "");
    EXPECT_EQ(udh_length(udh), 0);
    vbuf_t v;
    vbuf_init0(&v);
    // Text left in the buffer shows that udh_generatehex replaces the content, even when the
    // header is empty and it returns 0.
    vbuf_append(&v, "old content");
    EXPECT_EQ(udh_generatehex(udh, &v), 0);
    EXPECT_EQ(vbuf_length(&v), 0);
    udh->destport = 2948;
    udh->sourceport = 9200;
    // The result counts hex characters, not bytes: a seven-byte header gives 14. 2948 is 0x0B84
    // and 9200 is 0x23F0, destination first.
    EXPECT_EQ(udh_generatehex(udh, &v), 14);
    EXPECT_STREQ(vbuf_tostring(&v), "0605040B8423F0");
    vbuf_freeptr(&v);
    udh_free(udh);
    EXPECT_EQ(udh_length(nullptr), 0);
    EXPECT_EQ(hex(generated(nullptr)), "");
}

TEST(Udh, RepeatableAndReplacedElements) {
    int xlen = 0;
    udh_t *udh = parse({0x08, 0x0A, 0x01, 0x01, 0x0A, 0x01, 0x02, 0x06, 0x00}, &xlen);
    ASSERT_NE(udh, nullptr);
    // Both elements of type 0x0A stay, and so does the type 6 element with no data, which makes
    // three.
    EXPECT_EQ(pbuf_size(udh->fields), 3);
    udh_free(udh);
    // Type 6 is not repeatable: the second replaces the first.
    udh = parse({0x06, 0x06, 0x01, 0x01, 0x06, 0x01, 0x02}, &xlen);
    ASSERT_NE(udh, nullptr);
    ASSERT_EQ(pbuf_size(udh->fields), 1);
    EXPECT_EQ(hex(generated(udh)), "03060102");
    udh_free(udh);
}

TEST(Udh, ShiftTablesAreKeptButNotWritten) {
    int xlen = 0;
    udh_t *udh = parse({0x06, 0x24, 0x01, 0x02, 0x25, 0x01, 0x03}, &xlen);
    ASSERT_NE(udh, nullptr);
    EXPECT_EQ(udh->shift_table, 2);
    EXPECT_EQ(udh->locking_table, 3);
    // These two elements land in fields of their own and not in the list that is written back, so
    // seven bytes parse well and generate none. The round trip of the first test does not hold for
    // them.
    EXPECT_EQ(hex(generated(udh)), "");
    udh_free(udh);
}

TEST(Udh, ReusedHeaderKeepsWhatTheNewOneDoesNotSet) {
    udh_t *udh = udh_create(0);
    udh->destport = 9200;
    udh->sourceport = 1;
    udhfield_t *f = udhfield_create(0x0A, "\x01", 1);
    // udhfield_free is handed over as the list's release function, so f belongs to the list once
    // appended and is not freed here.
    udh->fields = pbuf_create(4, 0, udhfield_free);
    pbuf_append(udh->fields, f);
    int xlen = 0;
    udh_t *same = parse({0x05, 0x00, 0x03, 0x2A, 0x02, 0x01}, &xlen, udh);
    // A successful parse fills the header passed in and returns that same pointer, so there is
    // still one object to free.
    ASSERT_EQ(same, udh);
    EXPECT_EQ(udh->destport, 9200);
    EXPECT_EQ(udh->sourceport, 1);
    EXPECT_EQ(udh->concatref, 42);
    EXPECT_EQ(pbuf_size(udh->fields), 0) << "kept elements are dropped";
    udh_free(udh);
}

TEST(Udh, BrokenHeadersAreRefusedAndFreed) {
    // In the wrong-IEDL cases UDHL agrees with the bytes present, so the element's own length is
    // what must be refused. In the case that runs past UDHL, the five data bytes do exist, but
    // UDHL 4 covers just two of them.
    struct Case {
        const char *why;
        Bytes in;
        int maxlen;  // -1: the input's size
    } cases[] = {
        {"UDHL+1 beyond the bytes given", {0x05, 0x00, 0x03, 0x2A, 0x02}, 5},
        {"UDHL far beyond", {0xFF, 0x00, 0x03}, -1},
        {"part number above the number of parts", {0x05, 0x00, 0x03, 0x2A, 0x02, 0x03}, -1},
        {"16-bit reference, part above parts", {0x06, 0x08, 0x04, 0x00, 0x01, 0x02, 0x03}, -1},
        {"wrong IEDL for concatenation", {0x06, 0x00, 0x04, 0x2A, 0x02, 0x01, 0x00}, -1},
        {"wrong IEDL for 16-bit ports", {0x04, 0x05, 0x02, 0x00, 0x00}, -1},
        {"wrong IEDL for 8-bit ports", {0x05, 0x04, 0x03, 0x00, 0x00, 0x00}, -1},
        {"wrong IEDL for a shift table", {0x04, 0x24, 0x02, 0x00, 0x00}, -1},
        {"element runs past UDHL", {0x04, 0x0A, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05}, -1},
        {"one stray byte at the end", {0x03, 0x0A, 0x00, 0x01}, -1},
        {"empty input", {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        int xlen = -1;
        EXPECT_EQ(parse(c.in, &xlen, nullptr, c.maxlen), nullptr);
        // xlen starts at -1, so the 0 proves that a failed parse writes it: nothing was consumed.
        EXPECT_EQ(xlen, 0);
        // A header handed in is freed on failure (ASan reports a leak
        // otherwise).
        udh_t *old = udh_create(0);
        // A null xlen is allowed too. old is not freed afterwards, because the failed parse has
        // done so.
        EXPECT_EQ(parse(c.in, nullptr, old, c.maxlen), nullptr);
    }
    int xlen = -1;
    EXPECT_EQ(udh_parse(udh_create(0), nullptr, &xlen, 10), nullptr);
    EXPECT_EQ(xlen, 0);
}

TEST(Udh, EveryTruncationOfAValidHeaderIsRefused) {
    const Bytes full = {0x0B, 0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0, 0x00, 0x03, 0x07, 0x03, 0x01};
    // The first byte, 0x0B, asks for twelve bytes in total, so each prefix of 0 to 11 bytes falls
    // short, even where it ends exactly between two elements.
    for (size_t n = 0; n < full.size(); n++) {
        Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
        int xlen = -1;
        EXPECT_EQ(parse(cut, &xlen), nullptr) << n;
    }
}

TEST(Udh, GeneratedHeaderNeverExceeds256Bytes) {
    udh_t *udh = udh_create(0);
    udh->fields = pbuf_create(4, 0, udhfield_free);
    std::string big(200, 'x');
    pbuf_append(udh->fields, udhfield_create(0x20, big.data(), 200));
    pbuf_append(udh->fields, udhfield_create(0x21, big.data(), 100));  // cannot fit whole
    pbuf_append(udh->fields, udhfield_create(0x22, big.data(), 10));
    Bytes b = generated(udh);
    // One length byte can describe at most 255 bytes. The first element takes 202 with its type
    // and length, the second would need 102 more and is left out whole, and the third still fits
    // with 12: 202 + 12 = 214, plus the length byte itself.
    ASSERT_EQ(b.size(), 1u + 202u + 12u);
    EXPECT_EQ(b[0], 214);
    int xlen = 0;
    udh_t *back = parse(b, &xlen);
    ASSERT_NE(back, nullptr) << "what is generated always parses";
    EXPECT_EQ(pbuf_size(back->fields), 2);
    udh_free(back);
    udh_free(udh);
}

TEST(Udh, CdmaForm) {
    udh_t *udh = udh_create(0);
    vbuf_t v;
    vbuf_init0(&v);
    EXPECT_EQ(udh_generate_cdma(udh, &v), 0);  // no ports
    udh->destport = 2948;
    EXPECT_EQ(udh_generate_cdma(udh, &v), 4);
    EXPECT_EQ(udh->concatmax, 1);
    EXPECT_EQ(udh->concatseq, 1);
    // The source port goes first. It is unset here and is written as FF FF; 2948 follows as 0B 84.
    EXPECT_EQ(std::string(vbuf_tostring(&v), 4), std::string("\xFF\xFF\x0B\x84", 4));
    udh->concatseq = 2;
    // Only the first part of a message carries the ports in this form, so part 2 yields no bytes.
    EXPECT_EQ(udh_generate_cdma(udh, &v), 0);
    vbuf_freeptr(&v);

    udh_t *in = udh_create(0);
    in->concatseq = 1;
    int xlen = -1;
    // The casts are needed because 0xF0 and 0x84 do not fit a signed char, and a braced
    // initialiser refuses the narrowing.
    const char bytes[] = {0x23, (char)0xF0, 0x0B, (char)0x84};
    ASSERT_EQ(udh_parse_cdma(in, bytes, &xlen, 4), in);
    EXPECT_EQ(xlen, 4);
    EXPECT_EQ(in->sourceport, 9200);
    EXPECT_EQ(in->destport, 2948);
    in->concatseq = 2;
    in->destport = 1;
    ASSERT_EQ(udh_parse_cdma(in, bytes, &xlen, 4), in);
    // For part 2 the same four bytes are message text: none are consumed and destport keeps its 1.
    EXPECT_EQ(xlen, 0);
    EXPECT_EQ(in->destport, 1);
    // Two 16-bit ports need four bytes. Three are refused although this header stands at part 2,
    // so the length check does not depend on the part.
    EXPECT_EQ(udh_parse_cdma(in, bytes, &xlen, 3), nullptr);  // frees in
    EXPECT_EQ(udh_parse_cdma(nullptr, bytes, &xlen, 4), nullptr);
    udh_free(udh);
}

}  // namespace
