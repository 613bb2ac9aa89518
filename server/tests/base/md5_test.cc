/*
 * Checks MD5 and HMAC-MD5 against published vectors and against each other. Two helpers turn the
 * byte-oriented calls into lowercase hex strings: one drives a context through init, update and
 * final in pieces of a chosen size, the other makes a single keyed call. The remaining tests look
 * inside the context after each stage, compare a long key with its own digest, and pass null
 * pointers with zero lengths.
 */
#include "base/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The buffer takes two digits and the terminating NUL; the fixed width keeps leading zeros, so 16
// bytes always give 32 characters.
std::string hex(const unsigned char *p, size_t n) {
    std::string s;
    char b[3];
    for (size_t k = 0; k < n; ++k) {
        snprintf(b, sizeof b, "%02x", p[k]);
        s += b;
    }
    return s;
}

// The result must not depend on piece, which has to be non-zero or the loop would never advance.
// Empty text makes no update call at all, so that case covers init followed directly by final.
std::string md5_of(const std::string &text, size_t piece) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t off = 0; off < text.size(); off += piece) {
        // The last piece may be shorter: 26 bytes in pieces of 7 go in as 7, 7, 7 and 5.
        size_t n = std::min(piece, text.size() - off);
        MD5Update(&ctx, p + off, static_cast<unsigned>(n));
    }
    unsigned char out[16];
    MD5Final(out, &ctx);
    // The digest has to be left in the context as well as copied to the caller's buffer.
    EXPECT_EQ(hex(out, 16), hex(ctx.digest, 16));
    return hex(out, 16);
}

// Text comes before key here, while the vector table below lists the key first.
std::string hmac(const std::string &text, const std::string &key) {
    unsigned char out[16];
    hmac_md5(reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()),
             reinterpret_cast<const unsigned char *>(key.data()), static_cast<int>(key.size()), out);
    return hex(out, 16);
}

// RFC 1321, appendix A.5.
TEST(Md5, Rfc1321TestSuite) {
    const struct {
        std::string text;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        // Whole, byte by byte, and in pieces that straddle the 64-byte block.
        for (size_t piece : {size_t{1000}, size_t{1}, size_t{7}, size_t{63}}) {
            EXPECT_EQ(md5_of(c.text, piece), c.digest) << '"' << c.text << "\" piece " << piece;
        }
    }
}

TEST(Md5, ContextFieldsFollowTheClassicLayout) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    EXPECT_EQ(ctx.buf[0], 0x67452301u);
    EXPECT_EQ(ctx.buf[3], 0x10325476u);
    std::string text(70, 'x');
    // The second update crosses the block boundary: 14 of its 20 bytes complete the first 64-byte
    // block and 6 stay buffered.
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(text.data()), 50);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(text.data()), 20);
    // The length is counted in bits, low word first: 70 bytes are 560.
    EXPECT_EQ(ctx.i[0], 70u * 8);
    EXPECT_EQ(ctx.i[1], 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ctx.in), 6), "xxxxxx");  // 70 - 64 pending
    // With no output buffer the digest is still computed, and is read from the context below.
    MD5Final(nullptr, &ctx);
    EXPECT_EQ(ctx.engine, nullptr);
    // The final state words are the digest read as little-endian words.
    EXPECT_EQ(ctx.buf[0], static_cast<uint32_t>(ctx.digest[0]) | ctx.digest[1] << 8 |
                              ctx.digest[2] << 16 | static_cast<uint32_t>(ctx.digest[3]) << 24);
}

// RFC 2104 section 2 / RFC 2202 section 2.
TEST(HmacMd5, Rfc2104And2202Vectors) {
    const struct {
        std::string key, text;
        const char *mac;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
         "\x17\x18\x19",
         std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
        {"", "", "74e6f7298a9c2d168935f58c001bad88"},
    };
    for (const auto &c : cases) EXPECT_EQ(hmac(c.text, c.key), c.mac) << c.text;
}

TEST(HmacMd5, LongKeyEqualsItsDigest) {
    std::string key(80, '\0');
    // Values wrap at 256, so k = 73 gives 512, stored as a zero byte: the key must be taken by
    // length, not as a C string.
    for (size_t k = 0; k < key.size(); ++k) key[k] = static_cast<char>(k * 7 + 1);
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(key.data()), 80);
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    // HMAC replaces a key longer than the 64-byte block by its hash, so the 80-byte key and its
    // 16-byte digest must give the same result.
    EXPECT_EQ(hmac("challenge", key), hmac("challenge", std::string(reinterpret_cast<char *>(digest), 16)));
    // A key of exactly one block is used as it is.
    EXPECT_NE(hmac("challenge", key.substr(0, 64)), hmac("challenge", key.substr(0, 65)));
}

TEST(HmacMd5, NullInputsAreEmpty) {
    unsigned char a[16], b[16];
    hmac_md5(nullptr, 0, nullptr, 0, a);
    hmac_md5(reinterpret_cast<const unsigned char *>(""), 0, reinterpret_cast<const unsigned char *>(""),
             0, b);
    EXPECT_EQ(hex(a, 16), hex(b, 16));
    hmac_md5(nullptr, 0, nullptr, 0, nullptr);  // no output: nothing happens
}

}  // namespace
