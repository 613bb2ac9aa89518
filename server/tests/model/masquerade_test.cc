/*
 * Checks the keyed conversion of digit strings into longer digit strings and back. Two helpers
 * wrap the C-style calls, supply an output buffer of a chosen size and return the text along with
 * the result code. The tests cover round trips, the influence of the key, and the codes for a bad
 * key, bad input or too little space. Leading zeros must survive, so inputs are compared as text
 * and not as numbers.
 */
#include "model/masquerade.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr char kKey[] = "a1b2c";

std::string masq(const char *key, const std::string &in, int *rc, int space = 256) {
    std::string out(static_cast<size_t>(space), '\0');
    // The length argument works both ways: it passes the buffer's capacity in and brings the
    // number of characters written back, to which the string is then cut.
    int outlen = space;
    *rc = masquerade(key, in.data(), static_cast<int>(in.size()), out.data(), &outlen);
    out.resize(static_cast<size_t>(outlen));
    return out;
}

std::string demasq(const char *key, const std::string &in, int *rc, int space = 256) {
    std::string out(static_cast<size_t>(space), '\0');
    int outlen = space;
    *rc = demasquerade(key, in.data(), static_cast<int>(in.size()), out.data(), &outlen);
    out.resize(static_cast<size_t>(outlen));
    return out;
}

TEST(Masquerade, ElevenDigitsRoundTrip) {
    int rc = 0;
    std::string m = masq(kKey, "12345678901", &rc);
    ASSERT_EQ(rc, 0);
    // Digits are taken in groups of nine, and each group becomes ten characters, enough for any
    // 32-bit value. Eleven digits make two groups plus one count digit: 2 * 10 + 1 = 21.
    ASSERT_EQ(m.size(), 21u);
    EXPECT_EQ(m[10], '2');  // digit count of the last group "01"
    EXPECT_EQ(m.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(demasq(kKey, m, &rc), "12345678901");
    EXPECT_EQ(rc, 0);
}

TEST(Masquerade, LengthsAndLeadingZerosSurvive) {
    // n digits become 10 * ceil(n / 9) + 1 characters and come back whole.
    const char *cases[] = {"0", "7", "000000000", "123456789", "0123456789", "999999999999999999",
                           "4917012345678901234567", "00000000000000000001"};
    for (const char *in : cases) {
        SCOPED_TRACE(in);
        int rc = 0;
        std::string s(in);
        std::string m = masq(kKey, s, &rc);
        ASSERT_EQ(rc, 0);
        // Adding 8 before the division rounds up: 22 digits give 30 / 9 = 3 groups and 31
        // characters, while exactly nine digits give one group and 11.
        EXPECT_EQ(m.size(), 10 * ((s.size() + 8) / 9) + 1);
        EXPECT_EQ(demasq(kKey, m, &rc), s);
        EXPECT_EQ(rc, 0);
    }
}

// The first key character counts only through its low five bits, so 'a' gives 1 and 'b' gives 2.
// Two different keys can therefore produce the same text.
TEST(Masquerade, KeyMattersAndRotationIsFromFirstCharacter) {
    int rc = 0;
    std::string a = masq("abcde", "491701234", &rc);
    std::string b = masq("bbcde", "491701234", &rc);   // other rotation
    std::string c = masq("abcdf", "491701234", &rc);   // other XOR word
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    // 'a' (0x61) and 'A' (0x41) share their low five bits: same rotation.
    EXPECT_EQ(masq("Abcde", "491701234", &rc), a);
    EXPECT_NE(demasq("abcdf", a, &rc), "491701234");
}

TEST(Masquerade, KeyMustBeExactlyFiveCharacters) {
    char out[64];
    for (const char *key : {"", "ab", "abcd", "abcdef", "abcdefghij"}) {
        SCOPED_TRACE(key);
        // The length is set again before each call because the call may overwrite it.
        int outlen = sizeof out;
        EXPECT_EQ(masquerade(key, "123", 3, out, &outlen), -1);
        outlen = sizeof out;
        EXPECT_EQ(demasquerade(key, "100000000000", 11, out, &outlen), -1);
    }
    int outlen = sizeof out;
    EXPECT_EQ(masquerade(nullptr, "123", 3, out, &outlen), -1);
}

TEST(Masquerade, ShortKeyIsNotReadPastItsEnd) {
    // Exactly two bytes on the heap: a longer read is caught by ASan.
    char *key = new char[3]{'a', 'b', '\0'};
    char out[64];
    int outlen = sizeof out;
    EXPECT_EQ(masquerade(key, "123", 3, out, &outlen), -1);
    delete[] key;
}

TEST(Masquerade, Errors) {
    // The code -1 is kept for keys, -2 means unusable input and -3 too little room when
    // masquerading. "123" needs 11 characters and gets 10; "1234567890" needs 21 and gets 15. In
    // "19999999999" the count digit 1 is followed by 9999999999, which exceeds the 32-bit maximum
    // 4294967295. Empty input needs no room, so its result is 0.
    struct Case {
        const char *name;
        bool forward;
        std::string in;
        int space;
        int rc;
    } cases[] = {
        {"non-digit in clear text", true, "49+171", 64, -2},
        {"letter in clear text", true, "12a", 64, -2},
        {"output too small for first group", true, "123", 10, -3},
        {"output too small for second group", true, "1234567890", 15, -3},
        {"masqueraded text too short", false, "123", 64, -2},
        {"count digit zero", false, "00000000000", 64, -2},
        {"letter in masqueraded text", false, "1000000000x", 64, -2},
        {"value above 32 bits", false, "19999999999", 64, -2},
        {"output too small on the way back", false, "", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 0;
        if (c.forward)
            masq(kKey, c.in, &rc, c.space);
        else
            demasq(kKey, c.in, &rc, c.space);
        EXPECT_EQ(rc, c.rc);
    }
    // A real masqueraded text into too little space: -2 when going back.
    int rc = 0;
    std::string m = masq(kKey, "12345678901", &rc);
    demasq(kKey, m, &rc, 5);
    EXPECT_EQ(rc, -2);
}

// Empty input is outside the length formula: not even the count digit is written, and the way back
// accepts the empty text.
TEST(Masquerade, EmptyInputGivesEmptyOutput) {
    int rc = -9;
    EXPECT_EQ(masq(kKey, "", &rc), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(demasq(kKey, "", &rc), "");
    EXPECT_EQ(rc, 0);
}

}  // namespace
