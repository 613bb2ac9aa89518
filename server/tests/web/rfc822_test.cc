// RFC 822 header blocks read from a real socket and from memory, finding a
// field, and the date of replies and mails.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "web/rfc822.h"

namespace {

// Checks that a header block gives the same fields whether it is parsed from memory or read from a
// socket, then how a field is looked up and how a date is written. One table of blocks feeds both
// readers, and this helper flattens the parsed list into key and value pairs in list order, so
// that order and duplicates are compared too. The lists belong to the tests, which free them with
// pbuf_free.
std::vector<std::pair<std::string, std::string>> fields(const pbuf_t *list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(list, i));
        out.emplace_back(f->key, f->value);
    }
    return out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Text behind the end of the block must not turn up in the fields: "rest" after the empty line is
// dropped, and so is "B: 2" after the line "x".
const struct {
    const char *what;
    std::string block;
    Fields want;
} kBlocks[] = {
    {"plain fields", "A: 1\r\nB:2\r\n\r\nrest", {{"A", "1"}, {"B", "2"}}},
    {"blanks after the colon go, the rest stays", "Key:  \t v a l \r\n\r\n", {{"Key", "v a l "}}},
    {"a tab continuation is kept unchanged", "Subject: one\r\n\ttwo\r\n\r\n", {{"Subject", "one\ttwo"}}},
    {"a line without colon is all key", "Nonsense\r\nA: b\r\n\r\n", {{"Nonsense", ""}, {"A", "b"}}},
    {"a field without value", "Empty:\r\n\r\n", {{"Empty", ""}}},
    {"a line of one character ends the block", "A: 1\r\nx\r\nB: 2\r\n\r\n", {{"A", "1"}}},
    {"the first colon splits", "Url: http://h:80/x\r\n\r\n", {{"Url", "http://h:80/x"}}},
};

TEST(Rfc822Headers, ABlockReadFromMemory) {
    for (const auto &c : kBlocks) {
        SCOPED_TRACE(c.what);
        pbuf_t *list = rfc822_parseheaders(c.block.data(), static_cast<int>(c.block.size()));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(fields(list), c.want);
        pbuf_free(list);
    }
}

TEST(Rfc822Headers, ABlockReadFromAConnection) {
    for (const auto &c : kBlocks) {
        SCOPED_TRACE(c.what);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The blocks are a few bytes, so they fit into the socket buffer and one thread can write
        // first and read afterwards. The writing end stays open until the list is checked, so the
        // reader has to stop at the end of the block and cannot wait for the connection to close.
        ASSERT_EQ(write(sv[1], c.block.data(), c.block.size()), static_cast<ssize_t>(c.block.size()));
        BUFF *fb = fb_create(sv[0]);
        deadline_t d;
        deadline_init(20, &d);
        pbuf_t *list = rfc822_readheaders(fb, &d);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(fields(list), c.want);
        pbuf_free(list);
        xbclose(fb);
        fb_destroy(fb);
        close(sv[1]);
    }
}

TEST(Rfc822Headers, AReadErrorOrAnEndlessBlockGivesNoList) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const std::string partial = "A: 1\r\nB: 2\r\n";
    ASSERT_EQ(write(sv[1], partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
    // Closing before the empty line was sent makes the reader meet the end of the stream inside
    // the block. The two complete fields are not returned either.
    close(sv[1]);
    BUFF *fb = fb_create(sv[0]);
    deadline_t d;
    deadline_init(20, &d);
    EXPECT_EQ(rfc822_readheaders(fb, &d), nullptr);
    xbclose(fb);
    fb_destroy(fb);

    // Ten bytes over the limit and without a line end.
    const std::string endless(RFC822_MAXBLOCK + 10, 'x');
    EXPECT_EQ(rfc822_parseheaders(endless.data(), static_cast<int>(endless.size())), nullptr);
}

TEST(Rfc822Headers, FindingAField) {
    pbuf_t *list = nullptr;
    ASSERT_EQ(rfc822_addfield(&list, "Content-Type", "text/plain"), 0);
    // A null value is stored as an empty string, as the lookup of "x-a" shows.
    ASSERT_EQ(rfc822_addfield(&list, "X-A", nullptr), 0);
    ASSERT_EQ(rfc822_addfield(&list, "content-type", "second"), 0);
    // Names match in any case, and of two equal names the one added first wins.
    EXPECT_STREQ(rfc822_findheader(list, "CONTENT-TYPE")->value, "text/plain");
    EXPECT_STREQ(rfc822_findheader(list, "x-a")->value, "");
    EXPECT_EQ(rfc822_findheader(list, "missing"), nullptr);
    EXPECT_EQ(rfc822_findheader(list, nullptr), nullptr);
    EXPECT_EQ(rfc822_findheader(nullptr, "X-A"), nullptr);
    // With an empty or null name this variant returns the first field, where rfc822_findheader
    // returns null for a null name.
    EXPECT_STREQ(rfc822_findheaderornull(list, "")->key, "Content-Type");
    EXPECT_STREQ(rfc822_findheaderornull(list, nullptr)->key, "Content-Type");
    pbuf_free(list);
}

TEST(Rfc822Date, UniversalTimeInTheMailForm) {
    const struct {
        time_t t;
        const char *want;
    } cases[] = {
        {1709629623, "Tue, 05 Mar 2024 09:07:03 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1735689599, "Tue, 31 Dec 2024 23:59:59 GMT"},
    };
    for (const auto &c : cases) {
        vbuf_t v;
        vbuf_init0(&v);
        rfc822_append_date(&v, c.t);
        EXPECT_STREQ(vbuf_tostring(&v), c.want);
        vbuf_freeptr(&v);
    }
}

}  // namespace
