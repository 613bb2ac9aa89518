// zavsink's UCP side: the codec, and the dialogue driven by a small UCP
// client over loopback.
#include "tools/sink_ucp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/logdir.h"
#include "tools/sink_client.h"

namespace {

using sinktest::Client;
using sinktest::Server;
using sinktest::split;
using sinktest::ucp_frame;

bool like(const std::string &s, const std::string &pattern) { return zavtest::LogDir::like(s, pattern); }

// ---- Codec ---------------------------------------------------------------------------

TEST(SinkUcpCodec, HeadersOutsideTheRulesAreRefused) {
    // The accepted form is a two-digit number, five-digit length, O or R, and two-digit operation,
    // each followed by a slash: 14 characters. With two for the checksum, 16 is the smallest valid
    // length, so 00016 passes and 00015 does not. A sign, a letter or a space in a number is
    // refused as well.
    const struct {
        const char *text;
        // The defaults let a refused row list just its text and result.
        int rc, trn = 0, len = 0;
        char o_r = 0;
        int op = 0;
    } cases[] = {
        {"01/00045/O/51/", 0, 1, 45, 'O', 51},
        {"99/00016/R/60/", 0, 99, 16, 'R', 60},
        {"00/99999/O/31/", 0, 0, 99999, 'O', 31},
        {"01/00005/O/51/", -1},  // shorter than a header and a checksum
        {"01/00015/O/51/", -1},
        {"01/00000/O/51/", -1},
        {"01/-0020/O/51/", -1},
        {"01/0002x/O/51/", -1},
        {"01-00045/O/51/", -1},
        {"01/00045-O/51/", -1},
        {"01/00045/O-51/", -1},
        {"01/00045/O/51-", -1},
        {"x1/00045/O/51/", -1},
        {"01/00045/O/5 /", -1},
    };
    for (const auto &c : cases) {
        sink_ucp_header_t h;
        ASSERT_EQ(c.rc, sink_ucp_parse_header(c.text, &h)) << c.text;
        // After a refusal h may be unset, so its fields are not looked at.
        if (c.rc != 0) continue;
        EXPECT_EQ(c.trn, h.trn);
        EXPECT_EQ(c.len, h.datalen);
        EXPECT_EQ(c.o_r, h.o_r);
        EXPECT_EQ(c.op, h.operation);
    }
}

TEST(SinkUcpCodec, FieldsAndFrames) {
    // Fields count from 1. An empty field, the piece after the last slash and a number past the
    // end all give an empty string, and 0 gives the first field, like 1.
    const std::pair<int, const char *> fields[] = {
        {1, "4930123"}, {2, "4711"}, {3, ""}, {4, "1"}, {5, ""}, {9, ""}, {0, "4930123"},
    };
    for (const auto &f : fields) EXPECT_EQ(f.second, sink_ucp_field("4930123/4711//1/", f.first)) << f.first;
    EXPECT_EQ("", sink_ucp_field("", 1));
    // The last field needs no closing slash.
    EXPECT_EQ("tail", sink_ucp_field("a/tail", 2));

    // Compares with the frame built by the test's own helper; the literal below checks both
    // against fixed bytes.
    EXPECT_EQ(ucp_frame(7, 'R', 51, "A//0:x-1/"), sink_ucp_frame(7, 'R', 51, "A//0:x-1/"));
    // With no data the length is 14 + 2 = 16, as the start and end bytes are not counted. The
    // characters before the checksum add up to 712, and 712 modulo 256 is 200, which is C8. The
    // literal is split so that the hex escape does not take in the digits after it.
    EXPECT_EQ("\x02" "00/00016/O/60/" "C8" "\x03", sink_ucp_frame(0, 'O', 60, ""));
}

TEST(SinkUcpCodec, ReportAndReplyHaveThirtyThreeFields) {
    std::vector<std::string> r = split(sink_ucp_report_data("241225180500-7", "241225180500"), '/');
    ASSERT_EQ(34u, r.size()); // the last "/" leaves an empty piece
    for (size_t i = 0; i < 33; i++) {
        // i counts from 0 while fields count from 1: the message id is field 15 and the time stamp
        // field 18.
        const char *want = i == 0 || i == 1 ? "0"
                           : i == 14        ? "241225180500-7"
                           : i == 15        ? "0"
                           : i == 16        ? "000"
                           : i == 17        ? "241225180500"
                           : i == 18        ? "3"
                                            : "";
        EXPECT_EQ(want, r[i]) << "field " << i + 1;
    }
    // The arguments land in fields 1 and 2 as given, so swapping the addresses is up to the
    // caller.
    r = split(sink_ucp_satreply_data("4711", "4930123"), '/');
    ASSERT_EQ(34u, r.size());
    for (size_t i = 0; i < 33; i++) {
        const char *want = i == 0    ? "4711"
                           : i == 1  ? "4930123"
                           : i == 18 ? "3"
                           : i == 20 ? "5341542D7265706C79"
                                     : "";
        EXPECT_EQ(want, r[i]) << "field " << i + 1;
    }
}

// ---- Dialogue ------------------------------------------------------------------------

// The fields of an operation-51 message.
std::string message(const std::string &to, const std::string &from, const std::string &nrq) {
    // All 33 fields exist even when empty, because the server finds them by position. nrq goes
    // into field 4, which decides whether a report is wanted.
    std::vector<std::string> f(33);
    f[0] = to;
    f[1] = from;
    f[3] = nrq;
    f[18] = "3";
    f[20] = "48656C6C6F";
    std::string d;
    // A slash ends each field instead of separating two, so the text has exactly 33 slashes.
    for (const auto &x : f) d += x + "/";
    return d;
}

// A received frame: header fields, then the data fields; the checksum is
// checked.
struct Frame {
    // Values that no two-digit number can have, so a frame that was never filled in cannot pass
    // for a real one.
    int trn = -1, op = -1;
    char o_r = '?';
    std::vector<std::string> fields;
};

// Works by fixed positions in the text between the start and end bytes: number at 0, length at 3,
// O or R at 9, operation at 11 and data from 14 up to the two checksum characters. Returns false
// if no whole frame arrives in time.
bool read_ucp(Client *c, Frame *f, int ms = 5000) {
    std::string inner;
    if (!sinktest::read_frame(c, &inner, ms)) return false;
    EXPECT_GE(inner.size(), 16u);
    // The check above records the failure but does not stop, and the substr() calls below need at
    // least 16 characters.
    if (inner.size() < 16) return false;
    // The checksum covers everything before its own two characters, the header included.
    EXPECT_EQ(sinktest::checksum(inner.substr(0, inner.size() - 2)), inner.substr(inner.size() - 2));
    EXPECT_EQ(inner.size(), (size_t)atoi(inner.substr(3, 5).c_str()));
    f->trn = atoi(inner.substr(0, 2).c_str());
    f->o_r = inner[9];
    f->op = atoi(inner.substr(11, 2).c_str());
    f->fields = split(inner.substr(14, inner.size() - 16), '/');
    if (!f->fields.empty()) f->fields.pop_back(); // after the last "/"
    return true;
}

// Reads exactly one frame. A caller that expects a certain number therefore also shows that
// nothing was sent ahead of it.
void expect_ack(Client *c, int trn, int op) {
    Frame f;
    ASSERT_TRUE(read_ucp(c, &f));
    EXPECT_EQ(trn, f.trn);
    EXPECT_EQ('R', f.o_r);
    EXPECT_EQ(op, f.op);
    // The data is "A//": the A and one empty field.
    EXPECT_EQ((std::vector<std::string>{"A", ""}), f.fields);
}

// The system message "0:" + time stamp + "-" + number of a message's
// acknowledgement.
std::string expect_message_ack(Client *c, int trn) {
    // A function that returns a value cannot use fatal assertions, so failures are recorded and an
    // unusable frame gives an empty string.
    Frame f;
    EXPECT_TRUE(read_ucp(c, &f));
    EXPECT_EQ(trn, f.trn);
    EXPECT_EQ('R', f.o_r);
    EXPECT_EQ(51, f.op);
    EXPECT_EQ(3u, f.fields.size());
    if (f.fields.size() != 3) return "";
    EXPECT_EQ("A", f.fields[0]);
    EXPECT_EQ("", f.fields[1]);
    // After "0:" come the twelve digits of the time stamp, a dash and the message number.
    EXPECT_TRUE(like(f.fields[2], "0:############-*")) << f.fields[2];
    return f.fields[2];
}

TEST(SinkUcpConcurrency, AcknowledgesEveryOperationAndNumbersMessages) {
    Server server({"--protocol", "ucp"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(ucp_frame(1, 'O', 60, "sys/6/5/1/70617373/0100//////")));
    expect_ack(&c, 1, 60);
    ASSERT_TRUE(c.send(ucp_frame(2, 'O', 51, message("4930123", "4711", ""))));
    const std::string a = expect_message_ack(&c, 2);
    // Responses are ignored; unknown operations get a bare acknowledgement.
    ASSERT_TRUE(c.send(ucp_frame(3, 'R', 53, "A//") + ucp_frame(4, 'O', 31, "4711/0539/") +
                       ucp_frame(5, 'O', 51, message("4930123", "4711", ""))));
    // The acknowledgement of 4 is the next frame, so the response numbered 3 got no answer.
    expect_ack(&c, 4, 31);
    const std::string b = expect_message_ack(&c, 5);
    // The numbers count the accepting thread's messages.
    EXPECT_EQ("-1", a.substr(a.size() - 2));
    // Other operations do not use up a number: 60 came before the first message and 31 between the
    // two, yet the messages are 1 and 2.
    EXPECT_EQ("-2", b.substr(b.size() - 2));
}

TEST(SinkUcpConcurrency, ReportsAndAddressSwappedRepliesAsTheOptionsSay) {
    Server server({"--protocol", "ucp", "--dlr", "--satreply"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    // Two rounds show how the server numbers its own operations. The report and the reply of a
    // round share a number, 1 and then 2, whatever number the client used (11 and 12).
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(c.send(ucp_frame(10 + round, 'O', 51, message("4930123", "4711", "1"))));
        const std::string sm = expect_message_ack(&c, 10 + round);
        // The frames are read as acknowledgement, report, reply, the order in which the queue puts
        // these kinds when they are due in the same second.
        Frame r;
        ASSERT_TRUE(read_ucp(&c, &r));
        EXPECT_EQ(round, r.trn);
        EXPECT_EQ('O', r.o_r);
        EXPECT_EQ(53, r.op);
        ASSERT_EQ(33u, r.fields.size());
        // Dropping the leading "0:" leaves the time stamp and number, by which a client can match
        // the report to its message.
        EXPECT_EQ(sm.substr(2), r.fields[14]) << "the time stamp and number of the acknowledgement";
        EXPECT_EQ("0", r.fields[15]);
        EXPECT_EQ("000", r.fields[16]);
        Frame s;
        ASSERT_TRUE(read_ucp(&c, &s));
        EXPECT_EQ(round, s.trn);
        EXPECT_EQ(51, s.op);
        ASSERT_EQ(33u, s.fields.size());
        // The message went to 4930123 from 4711, so the reply has to name 4711 first.
        EXPECT_EQ("4711", s.fields[0]);
        EXPECT_EQ("4930123", s.fields[1]);
        EXPECT_EQ("5341542D7265706C79", s.fields[20]);
    }
    // Notification not requested: the reply, but no report.
    ASSERT_TRUE(c.send(ucp_frame(20, 'O', 51, message("4930123", "4711", "0"))));
    expect_message_ack(&c, 20);
    Frame s;
    ASSERT_TRUE(read_ucp(&c, &s));
    EXPECT_EQ(51, s.op);
    EXPECT_EQ('O', s.o_r);
    // Nothing else followed it: what the connection's replies hold goes out
    // in order, and the acknowledgement of an operation sent now is next.
    ASSERT_TRUE(c.send(ucp_frame(21, 'O', 31, "4711/0539/")));
    expect_ack(&c, 21, 31);
}

// Addresses as long as a frame allows would make an address-swapped reply
// longer than any frame (a length of six digits): it is not sent, and the
// message is still answered.
TEST(SinkUcpConcurrency, NoAddressSwappedReplyLongerThanAFrame) {
    Server server({"--protocol", "ucp", "--satreply"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    // The message itself fits: 50000 + 49980 digits and two slashes make 99982, and with 16 for
    // header and checksum 99998, just under the limit of 99999. The reply holds the same digits
    // plus 33 slashes and 19 characters of other fields, which comes to 100048.
    const std::string data = std::string(50000, '1') + "/" + std::string(49980, '2') + "/";
    ASSERT_TRUE(c.send(ucp_frame(1, 'O', 51, data)));
    expect_message_ack(&c, 1);
    // The longest addresses that fit still get their reply (and the
    // acknowledgement of that message is the next frame: no reply of the
    // first came before it).
    const std::string fits = std::string(50000, '1') + "/" + std::string(49880, '2') + "/";
    ASSERT_TRUE(c.send(ucp_frame(2, 'O', 51, fits)));
    expect_message_ack(&c, 2);
    Frame s;
    ASSERT_TRUE(read_ucp(&c, &s));
    EXPECT_EQ(51, s.op);
    EXPECT_EQ('O', s.o_r);
}

// With a skip of 2, two reports go unanswered and the third is acknowledged, so of six just 3 and
// 6 get a reply.
TEST(SinkUcpConcurrency, SkipsTheConfiguredNumberOfReportsBetweenAnsweredOnes) {
    Server server({"--protocol", "ucp", "--dlrskip", "2"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    std::string burst;
    for (int trn = 1; trn <= 6; trn++) burst += ucp_frame(trn, 'O', 53, "0/0/");
    // The operation 31 at the end marks the end of the answers: as its acknowledgement follows
    // that of 6 directly, nothing else was sent for the reports.
    ASSERT_TRUE(c.send(burst + ucp_frame(7, 'O', 31, "4711/0539/")));
    expect_ack(&c, 3, 53);
    expect_ack(&c, 6, 53);
    expect_ack(&c, 7, 31);
}

// The normal order is turned round: the server's own operation 53 arrives first, while the
// client's message is still unanswered. The reads get longer limits because the options hold
// frames back for seconds.
TEST(SinkUcpConcurrency, ReportsGoOutBeforeHeldBackResponses) {
    Server server({"--protocol", "ucp", "--dlr", "--dlrbeforereply", "--dlrdelay", "2"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(ucp_frame(1, 'O', 51, message("4930123", "4711", "1"))));
    Frame f;
    ASSERT_TRUE(read_ucp(&c, &f, 10000));
    EXPECT_EQ(53, f.op);
    EXPECT_EQ('O', f.o_r);
    ASSERT_TRUE(read_ucp(&c, &f, 10000));
    EXPECT_EQ(51, f.op);
    EXPECT_EQ('R', f.o_r);
}

TEST(SinkUcpConcurrency, FramesThatCannotBeReadEndTheConnectionCleanly) {
    Server server({"--protocol", "ucp"});
    ASSERT_TRUE(server.ok());
    const std::string cases[] = {
        "\x02" "01/00005/O/51/",          // length shorter than the header
        "\x02" "01/00000/O/51/xx\x03",
        "\x02" "01/0004x/O/51/",
        "\x02" "01/00045/O/51|",          // a separator missing
        "\x02" "01/00045/O/51/short",     // cut short by the peer's close
    };
    // Each case gets a connection of its own, as the server is expected to close it.
    for (const auto &bytes : cases) {
        SCOPED_TRACE(bytes);
        Client c(server.port());
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(bytes));
        // The header promises 45 characters, so the server goes on waiting for the rest. Shutting
        // down just the sending side gives it the end of input, while the client can still watch
        // the connection close.
        if (bytes.find("short") != std::string::npos) shutdown(c.fd(), SHUT_WR);
        EXPECT_TRUE(c.closed_within(15000));
    }
    // The listener goes on serving.
    Client c(server.port());
    // The same server has to accept and answer a new connection after all the broken ones.
    ASSERT_TRUE(c.send(ucp_frame(1, 'O', 31, "4711/0539/")));
    expect_ack(&c, 1, 31);
}

TEST(SinkUcpConcurrency, AnIdleConnectionEndsAfterFiveSeconds) {
    Server server({"--protocol", "ucp"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    auto start = sinktest::Clock::now();
    EXPECT_TRUE(c.closed_within(15000));
    // The lower bound is a second under the limit, to leave room for timing in whole seconds.
    EXPECT_GE(sinktest::seconds_since(start), 4.0);
}

// Only "exit" as the first word between frames, from a loopback peer,
// stops the program; scattered letters and foreign peers do not.
TEST(SinkUcpConcurrency, ExitBetweenFramesStopsTheProgramOnlyFromLoopback) {
    {
        // The peer address is handed over as text, so a foreign peer can be played without a real
        // remote connection.
        sinktest::Served foreign({"--protocol", "ucp"}, "192.0.2.10");
        ASSERT_TRUE(foreign.ok());
        ASSERT_TRUE(foreign.client().send("exit" + ucp_frame(1, 'O', 31, "4711/0539/")));
        // The word is skipped and the frame behind it is still served. As the acknowledgement
        // comes after the word was read, the check below cannot run too early.
        expect_ack(&foreign.client(), 1, 31);
        EXPECT_FALSE(foreign.exiting());
    }
    Server server({"--protocol", "ucp"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    // Neither the letters with digits between them nor "exi t" after a line break may count, and
    // frames on both sides of them are still found.
    ASSERT_TRUE(c.send("e1x2i3t" + ucp_frame(1, 'O', 31, "4711/0539/") + "\r\nexi t" +
                       ucp_frame(2, 'O', 31, "4711/0539/")));
    expect_ack(&c, 1, 31);
    expect_ack(&c, 2, 31);
    // Checked once both acknowledgements are in, when the scattered letters have surely been read.
    EXPECT_FALSE(server.exiting());
    ASSERT_TRUE(c.send("\r\nexit"));
    // Waiting for the close first makes sure the word has been handled before the flag is looked
    // at.
    EXPECT_TRUE(c.closed_within(5000));
    EXPECT_TRUE(server.exiting());
}

}  // namespace
