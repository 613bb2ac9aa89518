// zavsink's SMTP side: the state machine, and the dialogue driven by a
// small mail client over loopback.
#include "tools/sink_smtp.h"

#include <gtest/gtest.h>

#include <string>

#include "support/tmpdir.h"
#include "tools/sink_client.h"

namespace {

using sinktest::Client;
using sinktest::Server;

constexpr const char *kOk = "250 Ok\r\n";

// ---- State machine ---------------------------------------------------------------------

TEST(SinkSmtpStateMachine, RepliesAndStates) {
    const std::string longline(SINK_SMTP_MAXLINE, 'a');
    const struct {
        int state;
        std::string line;
        int overlong;
        int next;
        const char *reply;
        msgtype_t type = MSG_NODELAY;
        int counts = 0, start = 0, stop = 0, end = 0;
    } cases[] = {
        {0, "HELO client", 0, 1, kOk, MSG_NODELAY, 0, 1},
        {0, "ehlo client", 0, 1, kOk, MSG_NODELAY, 0, 1},
        {0, "MAIL FROM:<a@b>", 0, 0, kOk},
        {0, "QUIT", 0, 0, kOk},
        {1, "mail from:<a@b>", 0, 2, kOk},
        {1, "RCPT TO:<c@d>", 0, 1, kOk},
        {2, "RCPT TO:<c@d>", 0, 3, kOk},
        {2, "DATA", 0, 2, kOk},
        {3, "rcpt to:<e@f>", 0, 3, kOk},
        {3, "DATA", 0, 4, "354 Ok\r\n", MSG_NODELAY, 1},
        {4, ".", 0, 5, kOk, MSG_NORMAL, 0, 0, 1},
        {4, "Exit here", 0, 4, nullptr},
        {4, "RSET me", 0, 4, nullptr},
        {4, "QUIT", 0, 4, nullptr},
        {4, "..", 0, 4, nullptr},
        {4, "", 0, 4, nullptr},
        {4, ".", 1, 4, nullptr},  // the cut-off tail of a long body line
        {5, "quit", 0, 5, kOk, MSG_NODELAY, 0, 0, 0, 1},
        {5, "MAIL FROM:<x@y>", 0, 2, kOk},
        {5, "NOOP", 0, 5, kOk},
        {2, "RSET", 0, 0, kOk},
        {5, "rset", 0, 0, kOk},
        {1, "250-continued", 0, 1, nullptr},
        {3, "abc-", 0, 3, nullptr},
        {1, longline, 1, 1, "500 Line too long\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " " + c.line.substr(0, 20));
        sink_smtp_reply_t r;
        EXPECT_EQ(c.next, sink_smtp_step(c.state, c.line.c_str(), c.overlong, &r));
        if (c.reply == nullptr) {
            EXPECT_EQ(nullptr, r.reply);
        } else {
            EXPECT_STREQ(c.reply, r.reply);
            EXPECT_EQ(c.type, r.msgtype);
        }
        EXPECT_EQ(c.counts, r.counts);
        EXPECT_EQ(c.start, r.start);
        EXPECT_EQ(c.stop, r.stop);
        EXPECT_EQ(c.end, r.end);
    }
    const std::pair<const char *, int> words[] = {
        {"exit", 1}, {"EXIT", 1}, {"Exit", 1}, {"exit now", 0}, {"exi", 0}, {"", 0}, {" exit", 0},
    };
    for (const auto &w : words) EXPECT_EQ(w.second, sink_smtp_is_exit(w.first)) << w.first;
}

// ---- Dialogue ------------------------------------------------------------------------

std::string line(Client *c) {
    std::string l;
    EXPECT_TRUE(c->read_through('\n', &l));
    return l;
}

// Sends the lines and checks one reply per line (in order).
void exchange(Client *c, std::initializer_list<std::pair<const char *, const char *>> steps) {
    for (const auto &s : steps) {
        ASSERT_TRUE(c->send(std::string(s.first) + "\r\n"));
        EXPECT_EQ(s.second, line(c)) << s.first;
    }
}

void start_mail(Client *c) {
    EXPECT_EQ("220 Hi\r\n", line(c));
    exchange(c, {{"EHLO client", kOk}, {"MAIL FROM:<a@b>", kOk}, {"RCPT TO:<c@d>", kOk},
                 {"RCPT TO:<e@f>", kOk}, {"DATA", "354 Ok\r\n"}});
}

TEST(SinkSmtpConcurrency, BodyLinesAreNeverTakenAsCommands) {
    Server server({"--protocol", "smtp"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    start_mail(&c);
    // One long body line whose cut-off tail would read as the end of data.
    ASSERT_TRUE(c.send("Subject: test\r\n\r\nExit here\r\nRSET me\r\nexit\r\nQUIT\r\n" +
                       std::string(SINK_SMTP_MAXLINE, 'a') + ".\r\n.\r\n"));
    EXPECT_EQ(kOk, line(&c));
    EXPECT_FALSE(server.exiting());
    // Exactly one reply to the mail, and the session goes on in step: a
    // second mail (a reply too many would answer its MAIL and leave the
    // replies one behind, up to the 354 of its DATA), then quit.
    exchange(&c, {{"MAIL FROM:<a@b>", kOk}, {"RCPT TO:<c@d>", kOk}, {"DATA", "354 Ok\r\n"}});
    ASSERT_TRUE(c.send("second\r\n.\r\n"));
    EXPECT_EQ(kOk, line(&c));
    exchange(&c, {{"QUIT", kOk}});
    EXPECT_TRUE(c.closed_within(5000));
}

TEST(SinkSmtpConcurrency, OverlongCommandLinesAreRefusedAndContinuationsIgnored) {
    Server server({"--protocol", "smtp"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ("220 Hi\r\n", line(&c));
    ASSERT_TRUE(c.send("HELO " + std::string(100000, 'x') + "\r\n"));
    EXPECT_EQ("500 Line too long\r\n", line(&c));
    // A continuation line gets no reply; the session is still at its start.
    ASSERT_TRUE(c.send("250-more\r\n"));
    exchange(&c, {{"HELO client", kOk}, {"MAIL FROM:<a@b>", kOk}, {"RCPT TO:<c@d>", kOk},
                  {"DATA", "354 Ok\r\n"}});
    // A body line far over the limit is skipped whole.
    ASSERT_TRUE(c.send(std::string(100000, 'b') + "\r\n.\r\n"));
    EXPECT_EQ(kOk, line(&c));
    // Nothing more: the reply to a line sent now is the next one.
    ASSERT_TRUE(c.send("NOOP " + std::string(100000, 'n') + "\r\n"));
    EXPECT_EQ("500 Line too long\r\n", line(&c));
}

// --record: one line per mail with its sender, first recipient and the mail
// as the client meant it (dot-stuffing undone); a second mail of the same
// session with its own sender.
TEST(SinkSmtpConcurrency, MailsAreRecordedUnstuffed) {
    zavtest::TmpDir dir;
    const std::string record = dir.file("record");
    Server server({"--protocol", "smtp", "--record", record.c_str()});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    start_mail(&c);
    ASSERT_TRUE(c.send("Subject: s\r\n\r\n..dot\r\nx\r\n.\r\n"));
    EXPECT_EQ(kOk, line(&c));
    exchange(&c, {{"MAIL FROM: g@h", kOk}, {"RCPT TO:<i@j> NOTIFY=NEVER", kOk}, {"DATA", "354 Ok\r\n"}});
    ASSERT_TRUE(c.send("two\r\n.\r\nQUIT\r\n"));
    EXPECT_EQ(kOk, line(&c));
    EXPECT_TRUE(c.closed_within(5000));
    // "Subject: s\r\n\r\n.dot\r\nx\r\n" and "two\r\n" in hex.
    EXPECT_EQ("1 a@b c@d 0 0 5375626A6563743A20730D0A0D0A2E646F740D0A780D0A\n"
              "2 g@h i@j 0 0 74776F0D0A\n",
              zavtest::TmpDir::read(record));
}

TEST(SinkSmtpConcurrency, DroppedMailRepliesLeaveTheOthers) {
    Server server({"--protocol", "smtp", "--random_drop_response", "1"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    start_mail(&c);
    ASSERT_TRUE(c.send("body\r\n.\r\nQUIT\r\n"));
    EXPECT_EQ(kOk, line(&c)) << "the answer to quit; the mail's was dropped";
    EXPECT_TRUE(c.closed_within(5000));
}

TEST(SinkSmtpConcurrency, ExitLineStopsTheProgramOnlyFromLoopback) {
    {
        sinktest::Served foreign({"--protocol", "smtp"}, "192.0.2.10");
        ASSERT_TRUE(foreign.ok());
        Client &c = foreign.client();
        EXPECT_EQ("220 Hi\r\n", line(&c));
        exchange(&c, {{"EHLO client", kOk}, {"exit", kOk}, {"MAIL FROM:<a@b>", kOk}});
        EXPECT_FALSE(foreign.exiting());
    }
    Server server({"--protocol", "smtp"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ("220 Hi\r\n", line(&c));
    exchange(&c, {{"EHLO client", kOk}, {"Exit now", kOk}});
    EXPECT_FALSE(server.exiting()) << "only the word itself";
    exchange(&c, {{"EXIT", kOk}});
    EXPECT_TRUE(c.closed_within(5000));
    EXPECT_TRUE(server.exiting());
}

}  // namespace
