// Money amounts: parsing, exact sums, differences, products, comparison and
// printing at the billionth.
#include "model/amount.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <string>

#include "base/vbuf.h"

namespace {

// Units and billionths. In the amounts these tests use, both parts carry the same sign or one is
// zero, so -1.5 is A(-1, -500000000) and -0.5 is A(0, -500000000), where only d shows the sign.
amount_t A(int i, int d) { return amount_t{i, d}; }

// The text is copied into a std::string before the buffer is freed, so the result outlives v.
std::string print(const amount_t &a) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_appendamount(&v, &a);
    std::string s = vbuf_tostring(&v);
    vbuf_freeptr(&v);
    return s;
}

// The 77s are a marker: a parse that reports success without writing both fields fails the
// caller's comparison. EXPECT is used because the fatal ASSERT macros cannot stand in a function
// that returns a value.
amount_t parsed(const char *text) {
    amount_t a{77, 77};
    EXPECT_EQ(amount_parseptr(&a, text), 0) << text;
    return a;
}

TEST(Amount, Parse) {
    struct Case {
        const char *text;
        int i, d;
    } cases[] = {
        {"12.5", 12, 500000000},
        {"-3.25", -3, -250000000},
        {"7", 7, 0},
        {"0.000000001", 0, 1},
        {"-0.5", 0, -500000000},  // the sign of the text, not of the units
        {"-.5", 0, -500000000},
        {"  +4.10abc", 4, 100000000},  // blanks, sign, trailing text ignored
        {"3.", 3, 0},
        {"0.999999999", 0, 999999999},
        {"2147483647.999999999", INT_MAX, 999999999},
        {"-2147483648", INT_MIN, 0},
        {"abc", 0, 0},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        amount_t a = parsed(c.text);
        EXPECT_EQ(a.i, c.i) << c.text;
        EXPECT_EQ(a.d, c.d) << c.text;
    }
    // A null text counts as zero and overwrites the old 5s; only a null destination is an error.
    amount_t a{5, 5};
    EXPECT_EQ(amount_parseptr(&a, nullptr), 0);
    EXPECT_EQ(a.i, 0);
    EXPECT_EQ(a.d, 0);
    EXPECT_EQ(amount_parseptr(nullptr, "1"), -1);
}

TEST(Amount, ParseRefusals) {
    // Ten fraction digits cannot be held in billionths; units beyond 32 bits
    // would be stored truncated.
    const char *bad[] = {"1.0000000001", "0.1234567890", "2147483648", "-2147483649",
                         "99999999999999999999999"};
    // Only the return code is checked here; the contents of a after a refusal are not pinned down.
    for (const char *t : bad) {
        amount_t a{5, 5};
        EXPECT_EQ(amount_parseptr(&a, t), -1) << t;
    }
}

TEST(Amount, ParseBuffer) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "1.25");
    amount_t a{};
    EXPECT_EQ(amount_parse(&a, &v), 0);
    EXPECT_EQ(amount_cmp(&a, 1, 250000000), 0);
    EXPECT_EQ(amount_parse(nullptr, &v), -1);
    // The 1.25 still held from the first parse shows that a null buffer resets the amount to zero.
    EXPECT_EQ(amount_parse(&a, nullptr), 0);
    EXPECT_EQ(amount_cmp(&a, 0, 0), 0);
    vbuf_freeptr(&v);
}

// 0.6 + 0.7 gives 1300000000 billionths, which carries to 1 and 300000000. 1 - 0.000000001 gives
// units 1 and fraction -1; the signs differ, so one unit is borrowed, leaving 0 and 999999999.
TEST(Amount, AddCarriesAndSigns) {
    struct Case {
        amount_t sum, add, want;
    } cases[] = {
        {A(0, 600000000), A(0, 700000000), A(1, 300000000)},
        {A(-1, -500000000), A(1, 200000000), A(0, -300000000)},
        {A(0, 999999999), A(0, 1), A(1, 0)},
        {A(-2, -999999999), A(0, -1), A(-3, 0)},
        {A(5, 0), A(-5, 0), A(0, 0)},
        {A(1, 0), A(0, -1), A(0, 999999999)},
        {A(0, 1), A(-1, 0), A(0, -999999999)},
        {A(100, 250000000), A(-300, -750000000), A(-200, -500000000)},
        // Beyond the unit range the sum saturates instead of wrapping.
        {A(INT_MAX, 999999999), A(0, 1), A(INT_MAX, 999999999)},
        {A(INT_MIN, 0), A(-1, 0), A(INT_MIN, -999999999)},
    };
    for (const auto &c : cases) {
        // amount_add writes its result into the first operand, so each case works on a copy and
        // the message can still print the original.
        amount_t s = c.sum;
        amount_add(&s, &c.add);
        EXPECT_EQ(s.i, c.want.i) << print(c.sum) << " + " << print(c.add);
        EXPECT_EQ(s.d, c.want.d) << print(c.sum) << " + " << print(c.add);
    }
    // A null on either side leaves the other operand as it was.
    amount_t s = A(1, 0);
    amount_add(&s, nullptr);
    amount_add(nullptr, &s);
    EXPECT_EQ(s.i, 1);
}

TEST(Amount, SubtractByNegatedAdd) {
    // Credits are charged by adding the negated price.
    amount_t credit = parsed("10.1");
    amount_t price = parsed("0.35");
    for (int k = 0; k < 28; k++) {
        // amount_neg works in place. Negating price itself would flip its sign on every turn, so
        // that charges and refunds alternate.
        amount_t p = price;
        amount_neg(&p);
        amount_add(&credit, &p);
    }
    // 28 x 0.35 is 9.8, which leaves exactly 0.3 of 10.1. One more charge crosses zero to -0.05,
    // where the units are 0 and the fraction alone is negative.
    EXPECT_EQ(print(credit), "0.3");
    amount_t p = price;
    amount_neg(&p);
    amount_add(&credit, &p);
    EXPECT_EQ(print(credit), "-0.05");
    EXPECT_EQ(amount_cmp(&credit, 0, 0), -1);
    // A billion additions of one billionth are exactly one unit; checked in
    // closed form through multiply, and step by step over a smaller run.
    amount_t tiny = A(0, 1);
    amount_t many{};
    amount_multiply(&tiny, 1000000000, &many);
    EXPECT_EQ(amount_cmp(&many, 1, 0), 0);
    amount_t acc{};
    // The run ends at 100000 billionths, far below a unit, so it checks exact accumulation and no
    // carry.
    for (int k = 0; k < 100000; k++) amount_add(&acc, &tiny);
    EXPECT_EQ(amount_cmp(&acc, 0, 100000), 0);
    amount_neg(nullptr);
}

TEST(Amount, Multiply) {
    struct Case {
        amount_t a;
        int factor;
        amount_t want;
    } cases[] = {
        {A(0, 250000000), 10, A(2, 500000000)},
        {A(1, 500000000), 3, A(4, 500000000)},
        {A(-1, -500000000), 3, A(-4, -500000000)},
        {A(1, 500000000), -2, A(-3, 0)},
        {A(7, 7), 0, A(0, 0)},
        {A(INT_MAX, 0), 2, A(INT_MAX, 999999999)},
    };
    for (const auto &c : cases) {
        // The 9s expose a product that leaves a field of the result unwritten, as in the factor 0
        // case, which must store 0 and 0.
        amount_t r{9, 9};
        amount_multiply(&c.a, c.factor, &r);
        EXPECT_EQ(r.i, c.want.i) << print(c.a) << " x " << c.factor;
        EXPECT_EQ(r.d, c.want.d) << print(c.a) << " x " << c.factor;
    }
    amount_t r{9, 9};
    amount_multiply(nullptr, 3, &r);
    EXPECT_EQ(r.i, 0);
    EXPECT_EQ(r.d, 0);
}

// Units decide first, so 0.999999999 is below 1 whatever its fraction. With equal units the signed
// fractions decide: -500000000 is less than -200000000.
TEST(Amount, Compare) {
    struct Case {
        amount_t a;
        int i, d;
        int want;
    } cases[] = {
        {A(1, 0), 1, 0, 0},
        {A(1, 1), 1, 0, 1},
        {A(0, 999999999), 1, 0, -1},
        {A(0, -500000000), 0, 0, -1},
        {A(-1, -500000000), -1, -200000000, -1},  // -1.5 < -1.2
        {A(-1, 0), -2, -999999999, 1},
        {A(2, 0), 1, 999999999, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(amount_cmp(&c.a, c.i, c.d), c.want) << print(c.a);
    }
    // A null amount yields 0, the same result as equality, so a caller cannot tell the two apart.
    EXPECT_EQ(amount_cmp(nullptr, 5, 5), 0);
}

TEST(Amount, PrintsAtTheBillionth) {
    struct Case {
        const char *text;
        const char *printed;
    } cases[] = {
        {"1.5", "1.5"},           {"12", "12"},
        {"0.000000001", "0.000000001"}, {"-3.25", "-3.25"},
        {"-0.5", "-0.5"},         {"100.100000000", "100.1"},
        {"0.0", "0"},
    };
    // Each text goes through the parser and then the printer, so a mismatch may come from either.
    // Trailing zeros are dropped, and the point too when no fraction remains.
    for (const auto &c : cases) EXPECT_EQ(print(parsed(c.text)), c.printed) << c.text;
}

}  // namespace
