// zavsink's CIMD2 side: the codec, and the dialogue driven by a small CIMD2
// client over loopback.
#include "tools/sink_cimd2.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/logdir.h"
#include "tools/sink_client.h"

namespace {

using sinktest::cimd2_frame;
using sinktest::Client;
using sinktest::Server;

bool like(const std::string &s, const std::string &pattern) { return zavtest::LogDir::like(s, pattern); }

// ---- Codec ---------------------------------------------------------------------------

TEST(SinkCimd2Codec, Headers) {
    // op and trn count only where rc is 0. The rejected texts keep the fixed layout's seven
    // characters and break one thing each: a misplaced or different separator, a letter among the
    // digits, or a space for the closing tab.
    const struct {
        const char *text;
        int rc, op = 0, trn = 0;
    } cases[] = {
        {"01:001\t", 0, 1, 1}, {"03:255\t", 0, 3, 255}, {"99:999\t", 0, 99, 999},
        {"1:001\t\t", -1},     {"01-001\t", -1},        {"01:0a1\t", -1},
        {"01:001 ", -1},       {"0x:001\t", -1},
    };
    for (const auto &c : cases) {
        sink_cimd2_header_t h;
        ASSERT_EQ(c.rc, sink_cimd2_parse_header(c.text, &h)) << c.text;
        // After a rejected header h was never initialised by the test, so its fields must not be
        // read.
        if (c.rc != 0) continue;
        EXPECT_EQ(c.op, h.operation);
        EXPECT_EQ(c.trn, h.trn);
    }
}

TEST(SinkCimd2Codec, ParametersAndFrames) {
    // The text carries the traps: 0211 begins with the code 021, 060 is present but empty, the
    // value of 033 contains a colon itself, and the last two characters have neither colon nor
    // tab, like a checksum.
    const std::string text = "021:4930123\t0211:x\t023:4711\t060:\t056:1\t033:a:b\t5A";
    const struct {
        const char *code;
        bool found;
        const char *value;
    } cases[] = {
        {"021", true, "4930123"}, {"023", true, "4711"}, {"056", true, "1"}, {"033", true, "a:b"},
        {"060", true, ""},        {"02", false, ""},     {"5A", false, ""},  {"061", false, ""},
    };
    // The return value tells an empty parameter from a missing one: 060 is found with "", 061 is
    // not found. The code must match whole, so "02" does not find 021 or 023.
    for (const auto &c : cases) {
        std::string_view v;
        ASSERT_EQ(c.found, sink_cimd2_param(text, c.code, &v)) << c.code;
        if (c.found) {
            EXPECT_EQ(c.value, v) << c.code;
        }
    }
    std::string_view v;
    EXPECT_FALSE(sink_cimd2_param("", "021", &v));

    // An empty value appends nothing, which is why 033 is missing from the expected text below.
    std::string t = sink_cimd2_start(53, 7);
    sink_cimd2_append_param(&t, "060", "251224180500");
    sink_cimd2_append_param(&t, "033", "");
    EXPECT_EQ("53:007\t060:251224180500\t", t);
    // The expected frame comes from the tests' own builder, so the codec's STX, checksum and ETX
    // are compared with a separate computation.
    EXPECT_EQ(cimd2_frame(53, 7, "060:251224180500\t"), sink_cimd2_frame(t));
}

// ---- Dialogue ------------------------------------------------------------------------

struct Packet {
    int op = -1, trn = -1;
    std::string params; // between the header and the checksum
};

// Returns false only when no whole frame arrives or it is shorter than 9 characters (7 of header,
// 2 of checksum). A wrong checksum or separator is recorded as a test failure, but the packet is
// still filled in.
bool read_cimd2(Client *c, Packet *p, int ms = 5000) {
    std::string inner;
    if (!sinktest::read_frame(c, &inner, ms)) return false;
    EXPECT_GE(inner.size(), 9u);
    if (inner.size() < 9) return false;
    // The checksum covers the STX, which read_frame has stripped, so it is put back before
    // summing.
    const std::string text = "\x02" + inner.substr(0, inner.size() - 2);
    EXPECT_EQ(sinktest::checksum(text), inner.substr(inner.size() - 2));
    p->op = atoi(inner.substr(0, 2).c_str());
    p->trn = atoi(inner.substr(3, 3).c_str());
    EXPECT_EQ('\t', inner[6]);
    p->params = inner.substr(7, inner.size() - 9);
    return true;
}

// A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
void expect_packet(Client *c, int op, int trn, const std::string &params) {
    Packet p;
    ASSERT_TRUE(read_cimd2(c, &p));
    EXPECT_EQ(op, p.op);
    EXPECT_EQ(trn, p.trn);
    EXPECT_EQ(params, p.params);
}

// The time stamp of a submit response.
std::string expect_submit_response(Client *c, int trn) {
    // Only EXPECT is possible here, because gtest's ASSERT macros need a function returning void.
    Packet p;
    EXPECT_TRUE(read_cimd2(c, &p));
    EXPECT_EQ(53, p.op);
    EXPECT_EQ(trn, p.trn);
    EXPECT_TRUE(like(p.params, "060:############\t")) << p.params;
    return p.params.substr(4, 12);
}

TEST(SinkCimd2Concurrency, AnswersLoginSubmitDeliverAndLogout) {
    Server server({"--protocol", "cimd2"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(cimd2_frame(1, 1, "010:user\t011:secret\t")));
    expect_packet(&c, 51, 1, "");
    ASSERT_TRUE(c.send(cimd2_frame(3, 3, "021:4930123\t033:hello\t")));
    expect_submit_response(&c, 3);
    // Responses from the peer are ignored.
    ASSERT_TRUE(c.send(cimd2_frame(73, 2, "") + cimd2_frame(20, 5, "021:1\t033:x\t")));
    // Packets arrive in order, so reading the answer to operation 20 next shows that the 73 sent
    // before it drew none.
    expect_packet(&c, 70, 5, "");
    ASSERT_TRUE(c.send(cimd2_frame(2, 7, "")));
    expect_packet(&c, 52, 7, "");
    EXPECT_TRUE(c.closed_within(5000));
}

TEST(SinkCimd2Concurrency, ReportsAndAddressSwappedRepliesAsTheOptionsSay) {
    Server server({"--protocol", "cimd2", "--dlr", "--satreply"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(c.send(cimd2_frame(3, 11 + round, "021:4930123\t023:4711\t056:1\t033:hi\t")));
        // The stamp is kept because the report must repeat it in its own 060.
        const std::string stamp = expect_submit_response(&c, 11 + round);
        // The reply is numbered first; which of the two goes out first
        // depends on whether the writer sent the reply before the report
        // was queued.
        Packet a, b;
        ASSERT_TRUE(read_cimd2(&c, &a));
        ASSERT_TRUE(read_cimd2(&c, &b));
        // Puts the reply in a and the report in b, whatever the order of arrival.
        if (a.op == 23) std::swap(a, b);
        EXPECT_EQ(3, a.op);
        // The simulator's own packets take odd numbers from 3 upwards: reply 3 and report 5 in
        // round 0, reply 7 and report 9 in round 1.
        EXPECT_EQ(3 + 4 * round, a.trn);
        EXPECT_EQ("023:4930123\t021:4711\t033:SAT reply\t", a.params);
        EXPECT_EQ(23, b.op);
        EXPECT_EQ(5 + 4 * round, b.trn);
        EXPECT_EQ("021:0\t060:" + stamp + "\t061:4\t", b.params);
    }
    // No report asked for, no originator to reply to: the response only.
    ASSERT_TRUE(c.send(cimd2_frame(3, 20, "021:4930123\t056:0\t") + cimd2_frame(1, 21, "")));
    expect_submit_response(&c, 20);
    // The login was sent right behind the submission as a marker: a reply or report queued ahead
    // of its answer would be read here instead and fail the check.
    expect_packet(&c, 51, 21, "");
}

TEST(SinkCimd2Concurrency, PacketNumbersOfStartedFramesWrapAfter255) {
    Server server({"--protocol", "cimd2", "--satreply"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    std::string burst;
    for (int i = 0; i < 130; i++) burst += cimd2_frame(3, i, "021:1\t023:2\t");
    ASSERT_TRUE(c.send(burst));
    std::vector<int> numbers;
    // Each of the 130 submissions brings two packets, its response and a reply, in no fixed
    // interleaving. Only the replies (operation 3) carry the simulator's own numbers.
    for (int i = 0; i < 260; i++) {
        Packet p;
        ASSERT_TRUE(read_cimd2(&c, &p)) << i;
        if (p.op == 3) numbers.push_back(p.trn);
    }
    ASSERT_EQ(130u, numbers.size());
    EXPECT_EQ(3, numbers[0]);
    // The number at index i is 3 + 2 * i up to 255, so index 126 gives 3 + 252 = 255. The next one
    // wraps to 1, and the odd sequence starts over.
    EXPECT_EQ(255, numbers[126]);
    EXPECT_EQ(1, numbers[127]);
    EXPECT_EQ(3, numbers[128]);
}

TEST(SinkCimd2Concurrency, UnknownRequestsAndOverlongFramesEndTheConnection) {
    Server server({"--protocol", "cimd2"});
    ASSERT_TRUE(server.ok());
    // The literals are split after \x02 because a hexadecimal escape would otherwise swallow the
    // digits that follow it.
    const std::string cases[] = {
        cimd2_frame(30, 1, ""),                   // alive: no response, the end
        cimd2_frame(50, 1, ""),
        "\x02" "01-001\t\x03",                    // not a header
        "\x02" "03:001\t" + std::string(1 << 20, 'x'), // 1 MiB without ETX
    };
    for (const auto &bytes : cases) {
        // Shortened so that the 1 MiB case does not flood the failure message.
        SCOPED_TRACE(bytes.substr(0, 12));
        Client c(server.port());
        ASSERT_TRUE(c.ok());
        c.send(bytes); // the simulator may close before all of it is sent
        EXPECT_TRUE(c.closed_within(15000));
    }
    // A new connection is still served, so the bad input ended only its own connection and not the
    // simulator.
    Client c(server.port());
    ASSERT_TRUE(c.send(cimd2_frame(1, 1, "")));
    expect_packet(&c, 51, 1, "");
}

TEST(SinkCimd2Concurrency, ExitBetweenFramesStopsTheProgramOnlyFromLoopback) {
    {
        // The peer address is just the text handed to the simulator; the bytes still travel over a
        // local socket pair.
        sinktest::Served foreign({"--protocol", "cimd2"}, "192.0.2.10");
        ASSERT_TRUE(foreign.ok());
        ASSERT_TRUE(foreign.client().send("exit" + cimd2_frame(1, 1, "")));
        expect_packet(&foreign.client(), 51, 1, "");
        // Checked after the login's answer, when the "exit" sent ahead of it has certainly been
        // consumed.
        EXPECT_FALSE(foreign.exiting());
    }
    Server server({"--protocol", "cimd2"});
    ASSERT_TRUE(server.ok());
    Client c(server.port());
    // The letters of the word with digits between them must not count as "exit", and the frame
    // behind them must still be answered.
    ASSERT_TRUE(c.send("e1x2i3t" + cimd2_frame(1, 1, "")));
    expect_packet(&c, 51, 1, "");
    EXPECT_FALSE(server.exiting());
    ASSERT_TRUE(c.send("exit"));
    // Waiting for the close first gives the simulator time to act on the word before the exit flag
    // is read.
    EXPECT_TRUE(c.closed_within(5000));
    EXPECT_TRUE(server.exiting());
}

}  // namespace
