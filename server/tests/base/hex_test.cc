#include "base/hex.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Hex, Encode) {
    char out[32];
    std::memset(out, 'Z', sizeof(out));
    EXPECT_EQ(hex_encode2(out, "\x00\xAB\x7F", 3), 6);
    EXPECT_STREQ(out, "00AB7F");
    EXPECT_EQ(hex_encode2(out, nullptr, 3), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(hex_encode3(out, "\x01\xFE\x20", 3), 8);
    EXPECT_STREQ(out, "01 FE 20");
    EXPECT_EQ(hex_encode3(out, "\x01", 1), 2);
    EXPECT_STREQ(out, "01");
    EXPECT_EQ(hex_encode3(out, "", 0), 0);
    EXPECT_STREQ(out, "");
}

TEST(Hex, Decode) {
    const struct {
        const char* hex;
        int ndigits;
        int want_count;
        std::string want;
    } cases[] = {
        {"00ab7F", 6, 3, std::string("\x00\xAB\x7F", 3)},
        {"4142", 4, 2, "AB"},
        {"414", 3, 0, ""},               // odd: nothing
        {"41zz42", 6, 3, std::string("A\0B", 3)},  // a bad pair gives 0
        {"4142", 2, 1, "A"},
        {"41", 6, 3, std::string("A\0\0", 3)},  // never read past the NUL
        {"", 0, 0, ""},
    };
    for (const auto& c : cases) {
        char out[16];
        std::memset(out, 'Z', sizeof(out));
        // Exact-size copy of the text.
        size_t n = std::strlen(c.hex);
        char* hex = static_cast<char*>(std::malloc(n + 1));
        std::memcpy(hex, c.hex, n + 1);
        int r = hex_decode2(hex, out, c.ndigits);
        EXPECT_EQ(r, c.want_count) << c.hex;
        if (c.want_count > 0 || c.ndigits == 0) {
            EXPECT_EQ(std::string(out, r), c.want) << c.hex;
            EXPECT_EQ(out[r], 0);
        } else {
            EXPECT_EQ(out[0], 'Z') << "nothing written";
        }
        std::free(hex);
    }
    char out[8];
    EXPECT_EQ(hex_decode2("41", nullptr, 2), 0);
    EXPECT_EQ(hex_decode2(nullptr, out, 2), 0);
    EXPECT_EQ(hex_decode("4a4B", out), 2);
    EXPECT_STREQ(out, "JK");
}

TEST(Hex, Valid) {
    EXPECT_EQ(valid_hexmessage("00aaFF"), 1);
    EXPECT_EQ(valid_hexmessage(""), 1);
    EXPECT_EQ(valid_hexmessage(nullptr), 1);
    EXPECT_EQ(valid_hexmessage("abc"), 0);
    EXPECT_EQ(valid_hexmessage("0g"), 0);
    EXPECT_EQ(valid_hexmessage("0 "), 0);
}

}  // namespace
