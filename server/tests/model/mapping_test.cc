/*
 * Checks how mapping files are read and how the loaded tables rewrite bytes. The fixture writes
 * the text to a temporary file, loads it, and runs the result over a source buffer into a
 * destination buffer. A file may hold an IN and an OUT section, each a separate ordered table, and
 * a fault makes the whole load return null. Each test that gets a mapping frees it after its last
 * use. The final test shares one mapping between threads that have their own buffers.
 */
#include "model/mapping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/logdir.h"
#include "support/tmpdir.h"

namespace {

// gtest builds a new fixture for each test, so neither log lines nor map files carry over from one
// test to the next.
class MappingTest : public ::testing::Test {
protected:
    // Returns null when the file is refused; otherwise the test must pass the result to
    // mapping_free. Each call writes to the same file name, map.txt.
    mapping_t *load(const std::string &content) {
        return mapping_load(tmp_.write("map.txt", content).c_str());
    }
    // The destination starts with `before`: the mapping appends to it.
    static std::string apply(const mapping_t *m, mappingtype_t type, const std::string &text,
                             int *rc = nullptr, const std::string &before = "") {
        // Text goes in with an explicit length, so a NUL byte inside it counts as data.
        vbuf_t src, dest;
        vbuf_init0(&src);
        vbuf_init0(&dest);
        vbuf_append2(&src, text.data(), static_cast<int>(text.size()));
        vbuf_append2(&dest, before.data(), static_cast<int>(before.size()));
        int r = mapping_apply(m, type, &src, &dest);
        if (rc != nullptr) *rc = r;
        // The copy is made by length, which keeps embedded NUL bytes, and before the buffer that
        // holds the bytes is released.
        std::string out(vbuf_tostring(&dest), dest.len);
        vbuf_freeptr(&src);
        vbuf_freeptr(&dest);
        return out;
    }
    zavtest::LogDir logs_;
    zavtest::TmpDir tmp_;
};

// The left side of an entry is what to find, the right side what to write; either may be hex bytes
// or a quoted literal. A backslash inside quotes is an ordinary character.
TEST_F(MappingTest, EntriesInBothDirections) {
    mapping_t *m = load(
        "# comment\n"
        "IN <\n"
        "41,42 \"C\"\n"         // AB -> C
        "41 \"\"\n"             // A removed
        "44 45,46   # trailing comment\n"  // D -> EF
        ">\n"
        "\n"
        "OUT <\n"
        "\"xy\" 7A\n"           // xy -> z
        "0 \"\\\"\n"            // NUL byte (single digit) -> a literal backslash
        ">\n");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->inentries, 3);
    EXPECT_EQ(m->outentries, 2);
    EXPECT_TRUE(mapping_for(m, MAPPINGTYPE_IN));
    EXPECT_TRUE(mapping_for(m, MAPPINGTYPE_OUT));
    EXPECT_FALSE(mapping_for(m, MAPPINGTYPE_NONE));

    struct Case {
        mappingtype_t type;
        // These are std::string because one input holds a NUL byte, at which a plain C string
        // would end.
        std::string in, out;
    } cases[] = {
        {MAPPINGTYPE_IN, "XABY", "XCY"},
        {MAPPINGTYPE_IN, "AAB", "C"},      // first A removed, then AB -> C
        {MAPPINGTYPE_IN, "BAD", "BEF"},
        {MAPPINGTYPE_IN, "", ""},
        {MAPPINGTYPE_OUT, "axyb", "azb"},
        {MAPPINGTYPE_OUT, std::string("a\0b", 3), "a\\b"},
        {MAPPINGTYPE_OUT, "XABY", "XABY"}, // the IN table is not used
    };
    // In "BAD" the B has no entry and is copied, A is dropped and D becomes EF, which gives "BEF".
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        int rc = 0;
        EXPECT_EQ(apply(m, c.type, c.in, &rc), c.out);
        // The destination starts empty here, so the return value is just the length of the mapped
        // text.
        EXPECT_EQ(rc, static_cast<int>(c.out.size()));
    }
    mapping_free(m);
}

// The longest match has no priority. With "41" first, A becomes 1 and B is copied; with "41,42"
// first, the pair becomes 2. Reordering the lines of a map file can therefore change its output.
TEST_F(MappingTest, FirstEntryInFileOrderWins) {
    mapping_t *m = load("IN <\n41 \"1\"\n41,42 \"2\"\n>\nOUT <\n41,42 \"2\"\n41 \"1\"\n>\n");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(apply(m, MAPPINGTYPE_IN, "AB"), "1B");
    EXPECT_EQ(apply(m, MAPPINGTYPE_OUT, "AB"), "2");
    mapping_free(m);
}

TEST_F(MappingTest, SourceEndingInZeroDoesNotMatchTheTerminator) {
    mapping_t *m = load("IN <\n41,00 \"Z\"\n>\n");
    ASSERT_NE(m, nullptr);
    // Only one byte is left at the A, so a two-byte entry must not match, whatever lies in memory
    // behind the source.
    EXPECT_EQ(apply(m, MAPPINGTYPE_IN, "BA"), "BA");
    EXPECT_EQ(apply(m, MAPPINGTYPE_IN, std::string("BA\0", 3)), "BZ");
    mapping_free(m);
}

TEST_F(MappingTest, AppendsToDestination) {
    mapping_t *m = load("IN <\n61 62\n>\n");
    ASSERT_NE(m, nullptr);
    int rc = 0;
    EXPECT_EQ(apply(m, MAPPINGTYPE_IN, "aa", &rc, "x:"), "x:bb");
    // The return value is the whole destination length: two bytes that were there before plus two
    // mapped ones.
    EXPECT_EQ(rc, 4);
    mapping_free(m);
}

// -1 tells "no table" apart from an empty result, whose length is 0, and the destination keeps its
// content.
TEST_F(MappingTest, MissingDirectionOrMappingGivesMinusOne) {
    mapping_t *m = load("OUT <\n41 42\n>\n");
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(mapping_for(m, MAPPINGTYPE_IN));
    int rc = 0;
    EXPECT_EQ(apply(m, MAPPINGTYPE_IN, "A", &rc, "untouched"), "untouched");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(apply(nullptr, MAPPINGTYPE_OUT, "A", &rc, "untouched"), "untouched");
    EXPECT_EQ(rc, -1);
    mapping_free(m);
}

// A section without entries copies its input unchanged, whereas an absent section makes the apply
// call return -1.
TEST_F(MappingTest, EmptySectionIsATable) {
    mapping_t *m = load("IN <\n>\n");
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(mapping_for(m, MAPPINGTYPE_IN));
    EXPECT_EQ(apply(m, MAPPINGTYPE_IN, "abc"), "abc");
    mapping_free(m);
}

TEST_F(MappingTest, BadFilesAreRefused) {
    struct Case {
        const char *name;
        const char *content;
    } cases[] = {
        {"no closing >", "IN <\n41 42\n41 43\n"},
        {"unknown section", "SIDEWAYS <\n41 42\n>\n"},
        {"entry outside a section", "41 42\n"},
        {"> outside a section", ">\n"},
        {"single word", "IN <\n41\n>\n"},
        {"three hex digits", "IN <\n414 42\n>\n"},
        {"not hex", "IN <\n4G 42\n>\n"},
        {"empty value between commas", "IN <\n41,,42 43\n>\n"},
        {"empty source", "IN <\n\"\" 42\n>\n"},
        {"literal without end", "IN <\n\"abc 42\n>\n"},
        {"section opened twice", "IN <\nOUT <\n>\n"},
    };
    // Good entries do not rescue a file: the first case has two of them and still loads as null.
    // The name goes into the trace to identify the failing case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(c.content), nullptr);
    }
    EXPECT_EQ(mapping_load(nullptr), nullptr);
    EXPECT_EQ(mapping_load(tmp_.file("missing").c_str()), nullptr);
}

// Both messages are looked up in one log after the two loads. The hex message quotes the complete
// field, not just its empty part.
TEST_F(MappingTest, MissingCloseAndBadHexAreLogged) {
    EXPECT_EQ(load("IN <\n41 42\n"), nullptr);
    EXPECT_EQ(load("IN <\n41,,42 43\n>\n"), nullptr);
    std::string general = logs_.read("general");
    EXPECT_NE(general.find("seems to be missing a final '>'"), std::string::npos) << general;
    EXPECT_NE(general.find("mapping_parse: Invalid hex value: `41,,42'"), std::string::npos)
        << general;
}

TEST_F(MappingTest, RelativeNameIsNotTheWorkingDirectory) {
    // A name without "/" is looked up under the base directory, which the
    // test does not have: nothing is loaded from the working directory.
    EXPECT_EQ(mapping_load("surely-not-a-mapping-file"), nullptr);
}

}  // namespace

namespace {

TEST(MappingConcurrency, SharedMappingFromManyThreads) {
    zavtest::TmpDir tmp;
    mapping_t *m = mapping_load(tmp.write("m", "IN <\n41,42 \"C\"\n>\n").c_str());
    ASSERT_NE(m, nullptr);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // The threads share the mapping and the error counter by reference, while source and
    // destination belong to each thread.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            vbuf_t src, dest;
            vbuf_init0(&src);
            vbuf_init0(&dest);
            vbuf_append(&src, "XABYAB");
            for (int i = 0; i < 500; ++i) {
                // Apply appends and returns the total length, so the destination must be emptied
                // each round. "XABYAB" becomes "XCYC", length 4; without the reset the second
                // round would return 8.
                vbuf_init(&dest);
                if (mapping_apply(m, MAPPINGTYPE_IN, &src, &dest) != 4) ++bad;
            }
            vbuf_freeptr(&src);
            vbuf_freeptr(&dest);
        });
    }
    // Joining comes before the counter is read and the mapping freed, since the threads use both.
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    mapping_free(m);
}

}  // namespace
