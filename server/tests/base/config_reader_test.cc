#include "base/config_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/xtime.h"
#include "support/logdir.h"
#include "support/tmpdir.h"

namespace {

using zavtest::TmpDir;

struct Seen {
    std::vector<std::pair<std::string, int>> lines;
    int reject_row = 0;  // row whose line the callback refuses
    int reject_with = 0;
};

int with_row(void *arg, vbuf_t *line, int row) {
    auto *seen = static_cast<Seen *>(arg);
    seen->lines.emplace_back(std::string(vbuf_tostring(line), vbuf_length(line)), row);
    if (row == seen->reject_row) {
        vbuf_init(line);  // callbacks may scribble on the line
        vbuf_append(line, "scribbled");
        return seen->reject_with;
    }
    return 0;
}

int plain(void *arg, vbuf_t *line) {
    auto *seen = static_cast<Seen *>(arg);
    seen->lines.emplace_back(std::string(vbuf_tostring(line), vbuf_length(line)), 0);
    return 0;
}

// Names without a leading "/" are read from the base directory, which each
// test points at its own scratch directory.
class LineReader : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = zavdir;
        zavdir = const_cast<char *>(tmp_.path().c_str());
    }
    void TearDown() override { zavdir = saved_; }

    // Reads `name` with the row callback and returns the result; the stderr
    // output lands in err_.
    int read(const char *name, Seen *seen, int flags = 0) {
        config_reader_t r;
        config_reader_init_with_row(&r, with_row, flags);
        testing::internal::CaptureStderr();
        int result = config_reader_read(&r, name, seen);
        err_ = testing::internal::GetCapturedStderr();
        return result;
    }

    TmpDir tmp_;
    char *saved_ = nullptr;
    std::string err_;
};

TEST_F(LineReader, CommentsTrailingBlanksAndEmptyLines) {
    tmp_.write("a.cfg", "A=1   # note\n\n# only a comment\n   B = 2  \nC=3\r\n\t \nlast without newline");
    Seen seen;
    ASSERT_EQ(read("a.cfg", &seen), 0);
    using L = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(seen.lines, (L{{"A=1", 1}, {"   B = 2", 4}, {"C=3", 5}, {"last without newline", 7}}));
    EXPECT_EQ(err_, "");
}

TEST_F(LineReader, HashCutsAnywhereUnlessKept) {
    tmp_.write("h.cfg", "NAME=a#b\n#x\n");
    Seen cut, kept;
    ASSERT_EQ(read("h.cfg", &cut), 0);
    ASSERT_EQ(read("h.cfg", &kept, CONFIG_READER_KEEP_HASH), 0);
    using L = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(cut.lines, (L{{"NAME=a", 1}}));
    EXPECT_EQ(kept.lines, (L{{"NAME=a#b", 1}, {"#x", 2}}));
}

TEST_F(LineReader, LongLinesAndEmbeddedBytesArriveWhole) {
    std::string big(10000, 'x');
    tmp_.write("big.cfg", big + "   \n" + std::string("K=\x01\xff") + "\n");
    Seen seen;
    ASSERT_EQ(read("big.cfg", &seen), 0);
    ASSERT_EQ(seen.lines.size(), 2u);
    EXPECT_EQ(seen.lines[0].first, big);
    EXPECT_EQ(seen.lines[1].first, "K=\x01\xff");
}

TEST_F(LineReader, NamesAreTakenUnderTheBaseDirectory) {
    Seen seen;
    EXPECT_EQ(read("routes", &seen), -1);
    EXPECT_EQ(read("routes", &seen, CONFIG_READER_MISSING_OK), 0);
    EXPECT_EQ(read("sub/routes", &seen, CONFIG_READER_MISSING_OK), 0);

    tmp_.write("routes", "R1\n");
    EXPECT_EQ(read("routes", &seen), 0);
    std::string abs = tmp_.write("elsewhere/abs.cfg", "R2\n");
    EXPECT_EQ(read(abs.c_str(), &seen), 0);
    ASSERT_EQ(seen.lines.size(), 2u);
    EXPECT_EQ(seen.lines[1].first, "R2");

    // A directory is not an empty file, optional or not.
    tmp_.write("adir/x", "");
    EXPECT_EQ(read("adir", &seen), -1);
    EXPECT_EQ(read("adir", &seen, CONFIG_READER_MISSING_OK), -1);

    config_reader_t r;
    config_reader_init(&r, plain, 0);
    EXPECT_EQ(config_reader_read(nullptr, "routes", &seen), 0);
    EXPECT_EQ(config_reader_read(&r, nullptr, &seen), 0);
}

TEST_F(LineReader, RejectedLineStopsWithItsRowAndExactMessage) {
    tmp_.write("stop.cfg", "# header\nONE=1\n\nTWO=2   # two\nTHREE=3\n");
    Seen seen;
    seen.reject_row = 4;
    seen.reject_with = 7;
    ASSERT_EQ(read("stop.cfg", &seen), 7);
    ASSERT_EQ(seen.lines.size(), 2u);  // rows 2 and 4; row 5 never read
    EXPECT_EQ(seen.lines[1].second, 4);
    EXPECT_EQ(err_, "config_reader_read: Parse failed on row 4 in file " + tmp_.file("stop.cfg") +
                        ": `TWO=2'\n");
}

TEST_F(LineReader, PlainCallbackAndShortcuts) {
    tmp_.write("p.cfg", "x\ny\n");
    Seen seen;
    EXPECT_EQ(config_read("p.cfg", &seen, plain), 0);
    EXPECT_EQ(seen.lines.size(), 2u);
    EXPECT_EQ(config_read_with_row("p.cfg", &seen, with_row), 0);
    EXPECT_EQ(seen.lines.back(), (std::pair<std::string, int>{"y", 2}));
    EXPECT_EQ(config_read("missing.cfg", &seen, plain), -1);
    config_reader_t none;
    config_reader_init(&none, nullptr, 0);  // no callback: lines are skipped
    EXPECT_EQ(config_reader_read(&none, "p.cfg", &seen), 0);
}

TEST(LineReaderMask, SecretsNeverReachTheReport) {
    const struct {
        const char *line;
        int flags;
        const char *shown;
    } cases[] = {
        {"PASSWORD=marker", 0, "PASSWORD=***"},
        {"  SSL_PASSWORD = my marker", 0, "  SSL_PASSWORD =***"},
        {"xauthpassword=marker", 0, "xauthpassword=***"},
        {"ADDRESS=http://user:marker@host:80/x", 0, "ADDRESS=http://user:***@host:80/x"},
        {"ADDRESS=http://u:p/marker@h/x|https://v:marker@h2/", 0,
         "ADDRESS=http://u:***@h/x|https://v:***@h2/"},
        // User information without a scheme, alone, after blanks, in lists.
        {"ADDRESS=user:marker@host:2775", 0, "ADDRESS=user:***@host:2775"},
        {"ADDRESS=user:marker@host", 0, "ADDRESS=user:***@host"},
        {"ADDRESS = user:p/marker@host/x", 0, "ADDRESS = user:***@host/x"},
        {"ADDRESS=u:mark@er@h1|v:marker@h2:80|RR", 0, "ADDRESS=u:***@h1|v:***@h2:80|RR"},
        {"SMSC u:marker@h1 v:marker@h2", 0, "SMSC u:***@h1 v:***@h2"},
        {"ADDRESS=HTTPS://user:marker@host", 0, "ADDRESS=HTTPS://user:***@host"},
        // Not a valid address: the password is still found and hidden.
        {"ADDRESS=u:marker@[::1", 0, "ADDRESS=u:***@[::1"},
        {"alice x CRYPT_PASSWORD=marker,ADMIN", 0, "alice x CRYPT_PASSWORD=***,ADMIN"},
        {"alice marker ADMIN", CONFIG_READER_SECRET_FIELDS, "alice ***"},
        {"  alice", CONFIG_READER_SECRET_FIELDS, "  alice"},
        // Nothing secret: shown as read.
        {"LOGLEVEL=5", 0, "LOGLEVEL=5"},
        {"URL=http://host/x@y", 0, "URL=http://host/x@y"},
        {"ADDRESS=http://user@host/", 0, "ADDRESS=http://user@host/"},
        {"ADDRESS=host:2775", 0, "ADDRESS=host:2775"},
        {"ADDRESS=user@host:2775", 0, "ADDRESS=user@host:2775"},
        {"ADDRESS=host:8080/a@b", 0, "ADDRESS=host:8080/a@b"},
        {"FROM=ops@example.com  TO=a:b", 0, "FROM=ops@example.com  TO=a:b"},
        {"CONNECTOR smsc <", 0, "CONNECTOR smsc <"},
    };
    for (const auto &c : cases) {
        vbuf_t out;
        vbuf_init0(&out);
        config_reader_mask_line(&out, c.line, -1, c.flags);
        EXPECT_STREQ(vbuf_tostring(&out), c.shown) << c.line;
        vbuf_freeptr(&out);
    }
    {
        // A NUL byte inside a word (a binary file read as text).
        const char line[] = "ADDRESS=u:marker@h\0-------------------x";
        vbuf_t out;
        vbuf_init0(&out);
        config_reader_mask_line(&out, line, sizeof line - 1, 0);
        std::string shown(vbuf_tostring(&out), vbuf_length(&out));
        EXPECT_EQ(shown, "ADDRESS=***");
        vbuf_freeptr(&out);
    }
    {
        // An unknown scheme is a scheme: its "//" is not a password, and a
        // real password after it is hidden.
        vbuf_t out;
        vbuf_init0(&out);
        config_reader_mask_line(&out, "ADDRESS=xyz://user@h NOTIFY=xyz://u:marker@h", -1, 0);
        EXPECT_STREQ(vbuf_tostring(&out), "ADDRESS=xyz://user@h NOTIFY=xyz://u:***@h");
        vbuf_freeptr(&out);
    }
    EXPECT_EQ(config_reader_is_secret_key("DB_Passwd", -1), 1);
    EXPECT_EQ(config_reader_is_secret_key("SECRET_X", 6), 1);
    EXPECT_EQ(config_reader_is_secret_key("SECRET_X", 5), 0);
    EXPECT_EQ(config_reader_is_secret_key("USERNAME", -1), 0);
}

// A refused line is reported however long it is: an address list of
// 60,000 "|" once overflowed the stack while its passwords were masked.
TEST_F(LineReader, RefusedLongListIsReportedMasked) {
    const std::string bars(60000, '|');
    tmp_.write("server.cfg", "LOGLEVEL=5\nNOSUCHKEY=u:marker@h" + bars + "\n");
    Seen seen;
    seen.reject_row = 2;
    seen.reject_with = 7;
    ASSERT_EQ(read("server.cfg", &seen), 7);
    EXPECT_NE(err_.find("on row 2 in file " + tmp_.file("server.cfg") + ": `NOSUCHKEY=u:***@h" + bars +
                        "'"),
              std::string::npos);
    EXPECT_EQ(err_.find("marker"), std::string::npos);
}

TEST_F(LineReader, RejectedSecretLineIsMasked) {
    zavtest::LogDir log;
    log_setlevels2(0, 0, 0, XLOG_DEBUG2, -1, -1, -1);
    tmp_.write("server.cfg",
               "PASSWORD=marker\nADDRESS=http://u:marker@h/\nSSL_PASSWORD=marker\n"
               "ADDRESS=user:marker@host:2775\n");
    for (int row = 1; row <= 4; ++row) {
        Seen seen;
        seen.reject_row = row;
        seen.reject_with = 1;
        ASSERT_EQ(read("server.cfg", &seen), 1);
        EXPECT_NE(err_.find("on row " + std::to_string(row)), std::string::npos) << err_;
        EXPECT_EQ(err_.find("marker"), std::string::npos) << err_;
    }
    tmp_.write("users", "alice marker ADMIN\n");
    Seen seen;
    seen.reject_row = 1;
    seen.reject_with = 1;
    ASSERT_EQ(read("users", &seen, CONFIG_READER_SECRET_FIELDS), 1);
    EXPECT_NE(err_.find("`alice ***'"), std::string::npos) << err_;

    std::string general = log.read("general"), debug = log.read("debug");
    EXPECT_NE(general.find("WARNING  config_reader_read: Parse failed on row 3 in file " +
                           tmp_.file("server.cfg") + ": `SSL_PASSWORD=***'"),
              std::string::npos)
        << general;
    EXPECT_NE(general.find("Parse failed on row 4 in file " + tmp_.file("server.cfg") +
                           ": `ADDRESS=user:***@host:2775'"),
              std::string::npos)
        << general;
    EXPECT_NE(debug.find("Reading `" + tmp_.file("users") + "'"), std::string::npos) << debug;
    EXPECT_EQ(general.find("marker"), std::string::npos) << general;
    EXPECT_EQ(debug.find("marker"), std::string::npos) << debug;
}

}  // namespace
