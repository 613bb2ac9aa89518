/*
 * Tests the limits on nesting depth and value count that JSON text must meet before it is parsed.
 * A table runs jsonbound_check on raw text, and a second test runs jsonbound_parse, which reports
 * the bound result apart from the parsed value. Both take inputs from two generators that land
 * exactly on a limit or one past it.
 */
#include "base/jsonbound.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// nested(2) gives {"a":{"a":1}}: depth levels but only depth + 1 values, so 65 levels stay far
// below a limit of 1000 values and only depth can fail.
std::string nested(int depth, const std::string &inner = "1") {
    std::string s;
    for (int i = 0; i < depth; i++) s += "{\"a\":";
    s += inner;
    return s + std::string(static_cast<size_t>(depth), '}');
}

// The object itself counts as a value, so members(9999) holds exactly 10000 and members(10000) one
// more.
std::string members(int n) {
    std::string s = "{";
    for (int i = 0; i < n; i++) s += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return s + "}";
}

TEST(JsonBound, DepthAndValuesAreCountedWithoutParsing) {
    const struct {
        const char *what;
        std::string text;
        // Both limits are inclusive; a lone scalar has depth 0.
        int maxdepth;
        long maxvalues;
        int want;
    } cases[] = {
        {"a flat object: the object and two values", R"({"a":1,"b":"x"})", 1, 3, JSONBOUND_OK},
        {"one value too many", R"({"a":1,"b":"x"})", 1, 2, JSONBOUND_TOO_MANY},
        {"names are not values", R"({"name":"value"})", 1, 2, JSONBOUND_OK},
        {"an array and its elements", "[1, 22, true, null, \"s\"]", 1, 6, JSONBOUND_OK},
        {"a scalar counts once whatever its length", "[123456789, -1.5e10]", 1, 3, JSONBOUND_OK},
        {"a lone string", "\"x\"", 0, 1, JSONBOUND_OK},
        {"brackets inside strings are text", R"({"a":"{[{[{[","b":"\"}]"})", 1, 3, JSONBOUND_OK},
        {"an escaped backslash ends before the quote", R"({"a":"\\","b":[[1]]})", 3, 5, JSONBOUND_OK},
        {"deep enough", nested(64), 64, 1000, JSONBOUND_OK},
        {"one level too deep", nested(65), 64, 1000, JSONBOUND_TOO_DEEP},
        {"arrays nest too", std::string(65, '[') + std::string(65, ']'), 64, 1000, JSONBOUND_TOO_DEEP},
        {"an unclosed document is judged as far as it goes", std::string(70, '['), 64, 1000, JSONBOUND_TOO_DEEP},
        {"a million levels, unclosed", [] {
             // This text exceeds both limits, but depth runs out first and decides the result.
             std::string s;
             for (int i = 0; i < 1000000; i++) s += "{\"a\":";
             return s;
         }(),
         JSONBOUND_MAXDEPTH, JSONBOUND_MAXVALUES, JSONBOUND_TOO_DEEP},
        {"ten thousand values", members(9999), JSONBOUND_MAXDEPTH, JSONBOUND_MAXVALUES, JSONBOUND_OK},
        {"one more", members(10000), JSONBOUND_MAXDEPTH, JSONBOUND_MAXVALUES, JSONBOUND_TOO_MANY},
        {"not JSON at all is left to the parser", "USERNAME=u&PASSWORD=p", 64, 10, JSONBOUND_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(jsonbound_check(c.text.data(), c.text.size(), c.maxdepth, c.maxvalues), c.want);
    }
    // Null text passes even with a nonzero length.
    EXPECT_EQ(jsonbound_check(nullptr, 5, 1, 1), JSONBOUND_OK);
}

TEST(JsonBound, ParseOnlyWithinTheBounds) {
    int bound = 99;
    // The two temporaries have equal contents, so the size fits the data, and both live until the
    // call returns.
    json_value *v = jsonbound_parse(nested(64).data(), nested(64).size(), &bound);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(bound, JSONBOUND_OK);
    EXPECT_EQ(v->type, json_object);
    json_value_free(v);
    const std::string deep = nested(65);
    EXPECT_EQ(jsonbound_parse(deep.data(), deep.size(), &bound), nullptr);
    EXPECT_EQ(bound, JSONBOUND_TOO_DEEP);
    const std::string many = members(10000);
    EXPECT_EQ(jsonbound_parse(many.data(), many.size(), nullptr), nullptr);
    // A syntax error also returns null; bound, still JSONBOUND_TOO_DEEP from above, must be reset
    // to tell the two failures apart.
    EXPECT_EQ(jsonbound_parse("{ nope", 6, &bound), nullptr);
    EXPECT_EQ(bound, JSONBOUND_OK);
}

}  // namespace
