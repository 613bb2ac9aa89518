// zavsink's core: options, the reply queue and its writer, the loopback and
// "exit" rules, and the built program's start, refusals and stop.
#include "tools/sink.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/net_pair.h"
#include "tools/sink_client.h"

namespace {

using sinktest::Client;
using sinktest::Program;
using sinktest::Server;

// ---- Options -------------------------------------------------------------------

struct OptionCase {
    // Words that follow the program name. The test puts argv[0] in front itself, so a case never
    // lists it.
    std::vector<const char *> args;
    // 0 means the words were taken, -1 that they were refused and 1 that help was asked for. The
    // fields below count just for 0, which is why the other rows fill them with null and zeros.
    int rc;
    // Checked when rc is 0.
    const char *port;
    int threads, protocol, dlr, dlrmultiply, responsedelay, random_drop_response;
};

// Every case starts from freshly initialised options, so a row also pins the defaults of whatever
// it does not set: port 10000, one thread, no protocol, dlrmultiply 1. "CiMd2" shows that protocol
// names match in any letter case, and "ucp" followed by "x25" that an unknown name leaves the
// earlier choice in place.
TEST(SinkOptions, ParsesEachOptionAndRefusesOthers) {
    const OptionCase cases[] = {
        {{}, 0, "10000", 1, SINK_PROTO_NONE, 0, 1, 0, 0},
        {{"--port", "2775", "--threads", "8", "--protocol", "smpp"}, 0, "2775", 8, SINK_PROTO_SMPP, 0, 1, 0, 0},
        {{"--protocol", "CiMd2", "--dlr", "--dlrmultiply", "3"}, 0, "10000", 1, SINK_PROTO_CIMD2, 1, 3, 0, 0},
        // An unknown protocol name is ignored, not refused.
        {{"--protocol", "ucp", "--protocol", "x25"}, 0, "10000", 1, SINK_PROTO_UCP, 0, 1, 0, 0},
        {{"--responsedelay", "4", "--random_drop_response", "7"}, 0, "10000", 1, SINK_PROTO_NONE, 0, 1, 4, 7},
        // The first word without a dash ends the options.
        {{"--dlr", "rest", "--bogus"}, 0, "10000", 1, SINK_PROTO_NONE, 1, 1, 0, 0},
        {{"--bogus"}, -1, nullptr, 0, 0, 0, 0, 0, 0},
        {{"-dlr"}, -1, nullptr, 0, 0, 0, 0, 0, 0},
        {{"--port"}, -1, nullptr, 0, 0, 0, 0, 0, 0},
        {{"--smtp", "--protocol", "smtp"}, -1, nullptr, 0, 0, 0, 0, 0, 0},
        {{"--help"}, 1, nullptr, 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // The vector gets no null pointer at its end, unlike the argv of main, so the parser has
        // to go by the count alone. For "--port" without a value it must notice that the words
        // have run out instead of reading one more.
        std::vector<char *> argv{const_cast<char *>("zavsink")};
        std::string joined;
        for (const char *a : c.args) {
            argv.push_back(const_cast<char *>(a));
            joined += std::string(" ") + a;
        }
        SCOPED_TRACE(joined);
        sink_options_t o;
        sink_options_init(&o);
        ASSERT_EQ(c.rc, sink_get_options((int)argv.size(), argv.data(), &o));
        if (c.rc != 0) continue;
        EXPECT_STREQ(c.port, o.port);
        EXPECT_EQ(c.threads, o.threads);
        EXPECT_EQ(c.protocol, o.protocol);
        EXPECT_EQ(c.dlr, o.dlr);
        EXPECT_EQ(c.dlrmultiply, o.dlrmultiply);
        EXPECT_EQ(c.responsedelay, o.responsedelay);
        EXPECT_EQ(c.random_drop_response, o.random_drop_response);
    }
}

// ---- Loopback peers and the word "exit" ----------------------------------------------

TEST(SinkStop, OnlyLoopbackPeersMayStopTheProgram) {
    const std::pair<const char *, int> cases[] = {
        {"127.0.0.1", 1},  {"127.9.8.7", 1},     {"::1", 1},       {"::ffff:127.0.0.1", 1},
        {"10.0.0.1", 0},   {"192.0.2.10", 0},    {"128.0.0.1", 0}, {"::ffff:10.1.2.3", 0},
        {"2001:db8::1", 0}, {"", 0},             {"localhost", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(c.second, sink_is_loopback(c.first)) << c.first;
    EXPECT_EQ(0, sink_is_loopback(nullptr));
}

// The matcher gets one byte at a time and keeps its state in w, so the word is found however the
// bytes are split over reads. The sum of its results is the number of matches: "exitexit" gives 1,
// because the second word follows a letter and not a boundary.
TEST(SinkStop, ExitCountsOnlyAsTheWholeWordAtAFrameBoundary) {
    // White space may come before the word, but no other byte, not even a control character. The
    // literal with \x01 is written in two parts because "e" is a hex digit and would otherwise
    // become part of the escape.
    const std::pair<const char *, int> cases[] = {
        {"exit", 1},       {"\r\nexit", 1},  {" \texit", 1},   {"exitexit", 1},
        {"e1x2i3t", 0},    {"xexit", 0},     {"exi", 0},       {"EXIT", 0},
        {"ex it", 0},      {"\x01" "exit", 0},
    };
    for (const auto &c : cases) {
        sink_exitword_t w;
        sink_exitword_reset(&w);
        int hits = 0;
        for (const char *p = c.first; *p != '\0'; p++) hits += sink_exitword_feed(&w, (unsigned char)*p);
        EXPECT_EQ(c.second, hits) << c.first;
    }
}

// ---- The reply queue -------------------------------------------------------------------

sink_data_t *entry(msgtype_t type, time_t send_at, const std::string &text) {
    // The struct and its text share one malloc block, with the text right behind the struct.
    // d->data must therefore never be freed by itself.
    auto *d = static_cast<sink_data_t *>(malloc(sizeof(sink_data_t) + text.size()));
    d->msgtype = type;
    d->send_at = send_at;
    // Entries that agree in time and kind are told apart by this number, so callers set it before
    // they insert the entry.
    d->order = 0;
    // The text is stored without a terminating null byte; readers have to use len.
    d->len = (int)text.size();
    d->data = reinterpret_cast<char *>(d + 1);
    memcpy(d->data, text.data(), text.size());
    return d;
}

// A connection state without a socket, for looking at what is queued.
struct Queue {
    // Declared before c because the connection is created from this server's listener. The order
    // also matters at the end: the destructor body frees c first, and the server member goes after
    // it.
    Server server;
    sink_t *c;
    explicit Queue(std::initializer_list<const char *> words) : server(words, false) {
        // With -1 for the socket and no writer thread started here, what a test pushes stays in
        // the queue until drain() takes it out.
        c = sink_conn_create(sink_server_listener(server.get(), 0), -1, "127.0.0.1");
    }
    ~Queue() { sink_conn_free(c); }
    // Takes the entries out in the order the writer would see them, until the list gives null for
    // empty. They then belong to the caller, who has to release them with sink_data_free().
    std::vector<sink_data_t *> drain() {
        std::vector<sink_data_t *> out;
        while (auto *d = static_cast<sink_data_t *>(list_extractfirst(c->replies))) out.push_back(d);
        return out;
    }
};

// Time outranks kind, and kind outranks queuing order. Time 0 puts a and b first, then comes c at
// 99. At 100 the normal reply d goes before the reports e and e2, and the SAT reply f goes last
// although it was queued first. The two entries at 101 close the list.
TEST(SinkQueue, OrdersBySendTimeThenKindThenQueuingOrder) {
    Queue q({"--protocol", "smpp"});
    ASSERT_TRUE(q.server.ok());
    // Inserted in this order; the letters give the order expected out.
    const struct {
        msgtype_t type;
        time_t at;
        const char *name;
    } in[] = {
        {MSG_SATREPLY, 100, "f"}, {MSG_NORMAL, 100, "d"}, {MSG_DLR, 100, "e"},
        {MSG_NORMAL, 101, "h"}, {MSG_NODELAY, 0, "a"},  {MSG_NORMAL, 99, "c"},
        {MSG_NODELAY, 0, "b"},  {MSG_DLR, 100, "e2"},   {MSG_NORMAL, 101, "h2"},
    };
    uint64_t order = 0;
    for (const auto &e : in) {
        sink_data_t *d = entry(e.type, e.at, e.name);
        // Numbers the entries as they are queued, which is the last tie-breaker: "e" gets 2 and
        // "e2" gets 7, so they come out that way round.
        d->order = order++;
        ASSERT_EQ(0, list_insert(q.c->replies, d));
    }
    std::string got;
    for (sink_data_t *d : q.drain()) {
        got += std::string(d->data, (size_t)d->len) + " ";
        sink_data_free(d);
    }
    EXPECT_EQ("a b c d e e2 f h h2 ", got);
}

struct PushCase {
    // Options added after "--protocol ucp", which the test supplies for all rows.
    std::vector<const char *> words;
    msgtype_t type;
    int copies;          // entries queued (0: dropped)
    // Both ends are inclusive. The test widens the range by the time the push itself takes.
    int lo, hi;          // first entry's send time, seconds after now
    // Copy k is due k * step seconds after the first one.
    int step;            // between copies
};

// The rows show how the delays combine. With a response delay of 4 and a report delay of 2, a
// report is due 8 to 9 seconds on, while a response held back by --dlrbeforereply is due after 10
// to 13, behind that range. Multiplying and dropping depend on the kind: dlrmultiply leaves normal
// replies single, and a drop rate of 1 loses every normal reply but no report or SAT reply.
TEST(SinkQueue, SendTimesFollowTheDelayOptions) {
    const PushCase cases[] = {
        {{}, MSG_NORMAL, 1, 0, 0, 0},
        {{"--responsedelay", "4"}, MSG_NORMAL, 1, 0, 3, 0},
        {{"--responsedelay", "4", "--dlrdelay", "2", "--dlrbeforereply"}, MSG_NORMAL, 1, 10, 13, 0},
        {{"--responsedelay", "4", "--dlrdelay", "2"}, MSG_DLR, 1, 8, 9, 0},
        {{"--responsedelay", "4", "--satdelay", "3"}, MSG_SATREPLY, 1, 4, 6, 0},
        {{"--dlrdelay", "10", "--dlrmultiply", "3"}, MSG_DLR, 3, 0, 9, 10},
        {{"--dlrmultiply", "2"}, MSG_DLR, 2, 0, 0, 0},
        {{"--dlrmultiply", "3"}, MSG_NORMAL, 1, 0, 0, 0},
        {{"--random_drop_response", "1"}, MSG_NORMAL, 0, 0, 0, 0},
        {{"--random_drop_response", "1", "--dlr"}, MSG_DLR, 1, 0, 0, 0},
        {{"--random_drop_response", "1"}, MSG_SATREPLY, 1, 0, 0, 0},
    };
    for (const auto &pc : cases) {
        std::vector<const char *> words{"--protocol", "ucp"};
        std::string joined;
        for (const char *w : pc.words) {
            words.push_back(w);
            joined += std::string(" ") + w;
        }
        SCOPED_TRACE(joined + " type " + std::to_string(pc.type));
        sink_options_t o = sinktest::options({});
        std::vector<char *> argv{const_cast<char *>("zavsink")};
        for (const char *w : words) argv.push_back(const_cast<char *>(w));
        ASSERT_EQ(0, sink_get_options((int)argv.size(), argv.data(), &o));
        // Port 0 makes the system choose a free port, so the servers of the rows cannot clash with
        // one already in use. It is set after parsing, so that the parsed options cannot replace
        // it.
        snprintf(o.port, sizeof o.port, "0");
        sink_server_t *srv = sink_server_create(&o, "zavsink");
        ASSERT_NE(nullptr, srv);
        sink_t *c = sink_conn_create(sink_server_listener(srv, 0), -1, "127.0.0.1");
        // Random delays: enough pushes to see both ends of each range.
        for (int i = 0; i < 40; i++) {
            // The clock is read on both sides of the push because a second may turn in between. If
            // before is 100, after is 101 and the range is 0 to 3, send times from 100 to 104
            // pass.
            time_t before = time(nullptr);
            int rc = sink_writer_push(c, pc.type, "x", 1);
            time_t after = time(nullptr);
            std::vector<sink_data_t *> got;
            while (auto *d = static_cast<sink_data_t *>(list_extractfirst(c->replies))) got.push_back(d);
            // A dropped reply is reported as 1 and a queued one as 0, however many copies were
            // queued.
            EXPECT_EQ(pc.copies == 0 ? 1 : 0, rc);
            ASSERT_EQ((size_t)pc.copies, got.size());
            for (size_t k = 0; k < got.size(); k++) {
                EXPECT_EQ(pc.type, got[k]->msgtype);
                EXPECT_GE(got[k]->send_at, before + pc.lo + (time_t)k * pc.step);
                EXPECT_LE(got[k]->send_at, after + pc.hi + (time_t)k * pc.step);
                if (k > 0) {
                    // Copies are spaced exactly from the first, so the random part is drawn once
                    // per push and not once per copy. With a delay of 10 and three copies, a first
                    // one due at +7 means the others are due at +17 and +27.
                    EXPECT_EQ(got[0]->send_at + (time_t)k * pc.step, got[k]->send_at);
                }
            }
            for (sink_data_t *d : got) sink_data_free(d);
        }
        // The connection was made from the server's listener, so it has to go before the server.
        sink_conn_free(c);
        sink_server_free(srv);
    }
}

// Such a reply gets send time 0 instead of the current time. That is always in the past and sorts
// before real times, so even a response delay of 9 seconds does not hold it back.
TEST(SinkQueue, RepliesWithoutDelayGoOutAtOnce) {
    Queue q({"--protocol", "smtp", "--responsedelay", "9"});
    ASSERT_TRUE(q.server.ok());
    ASSERT_EQ(0, sink_writer_push(q.c, MSG_NODELAY, "x", 1));
    auto got = q.drain();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0, got[0]->send_at);
    sink_data_free(got[0]);
}

// ---- The writer -----------------------------------------------------------------------

// A connection over a real socket pair whose writer the test starts.
struct Wire {
    // First member for the same reason as in Queue: the listener has to exist before c and outlive
    // it.
    Server server;
    zavtest::TcpPair pair;
    sink_t *c = nullptr;
    std::unique_ptr<Client> peer;
    Wire() : server({"--protocol", "smpp"}, false) {
        // A fatal assertion cannot be used in a constructor, so a failure here is recorded and
        // construction goes on.
        EXPECT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
        // One end of the pair goes to the connection under test, the other to peer, from which the
        // tests read what the writer sends.
        c = sink_conn_create(sink_server_listener(server.get(), 0), pair.release_server(), "127.0.0.1");
        peer = std::make_unique<Client>(pair.release_client(), true);
    }
    // The writer thread uses c, so a test has to join it before the Wire goes out of scope.
    ~Wire() { sink_conn_free(c); }
};

TEST(SinkWriterConcurrency, SendsInQueueOrderAndNeverEarly) {
    Wire w;
    ASSERT_NE(nullptr, w.c);
    const time_t now = time(nullptr);
    const struct {
        msgtype_t type;
        time_t at;
        const char *text;
    } in[] = {
        {MSG_NORMAL, now + 2, "[late]"}, {MSG_DLR, now, "[dlr]"}, {MSG_NORMAL, now, "[resp]"},
        {MSG_NODELAY, 0, "[bind]"},     {MSG_SATREPLY, now - 5, "[old]"},
    };
    for (const auto &e : in) {
        sink_data_t *d = entry(e.type, e.at, e.text);
        // Taking the number from the connection's own counter also advances it, so replies pushed
        // later can go on counting from there.
        d->order = w.c->queued++;
        ASSERT_EQ(0, list_insertx(w.c->replies, d));
    }
    auto started = sinktest::Clock::now();
    // Started after all five entries are queued, so the order on the wire comes from the queue and
    // not from the timing of the threads.
    std::thread writer(sink_writer, w.c);
    std::string got;
    // [bind] has time 0 and [old] is five seconds overdue, so both precede the entries due now. Of
    // those, the normal reply goes before the report although it was queued after it. [late] must
    // not show up yet.
    ASSERT_TRUE(w.peer->read_exact(strlen("[bind][old][resp][dlr]"), &got));
    EXPECT_EQ("[bind][old][resp][dlr]", got);
    // Queued while the writer waits for the late entry: due now, so it
    // goes out before it.
    sink_writer_push(w.c, MSG_NODELAY, "[now]", 5);
    ASSERT_TRUE(w.peer->read_exact(5, &got));
    EXPECT_EQ("[now]", got);
    // The entry is due up to two seconds after the start, so this read gets an explicit, generous
    // limit.
    ASSERT_TRUE(w.peer->read_exact(6, &got, 10000));
    EXPECT_EQ("[late]", got);
    // Whole seconds: at least one second has passed when now + 2 is due.
    EXPECT_GE(sinktest::seconds_since(started), 1.0);
    // The flag has to be set before the wake-up. The other way round, the writer could wake, find
    // it still 0 and wait again, and join() would hang.
    w.c->done.store(1);
    list_wakeup(w.c->replies);
    writer.join();
}

// The queue holds one reply due now and one due in a minute. The flag is set before the thread
// starts, so the writer finds the connection already ended and has to send the first reply without
// waiting for the second.
TEST(SinkWriterConcurrency, AtTheEndDueRepliesGoOutAndLaterOnesAreDropped) {
    Wire w;
    ASSERT_NE(nullptr, w.c);
    sink_data_t *later = entry(MSG_DLR, time(nullptr) + 60, "[later]");
    later->order = w.c->queued++;
    ASSERT_EQ(0, list_insertx(w.c->replies, later));
    ASSERT_EQ(0, sink_writer_push(w.c, MSG_NORMAL, "[unbind_resp]", 13));
    w.c->done.store(1);
    std::thread writer(sink_writer, w.c);
    // Returns once the writer has finished; it must not take the 60 seconds until the later entry
    // is due.
    writer.join();
    std::string got;
    ASSERT_TRUE(w.peer->read_exact(13, &got));
    EXPECT_EQ("[unbind_resp]", got);
    EXPECT_TRUE(w.peer->silent(200));
    // The writer leaves the undue entry in the queue instead of sending it early.
    EXPECT_EQ(1, list_size(w.c->replies));
}

// ---- The program --------------------------------------------------------------------------

TEST(SinkProgram, HelpPrintsTheBannerAndTheOptions) {
    Program p({"--help"});
    // Asking for help ends the program with status 0, although sink_get_options() itself returns 1
    // for it.
    ASSERT_EQ(0, p.wait(30000));
    const std::string out = p.out();
    EXPECT_NE(std::string::npos, out.find("ZAVSINK 2.1.2.")) << out;
    EXPECT_NE(std::string::npos, out.find("\nOptions:\n--port           Server port (default: 10000)\n"));
    EXPECT_NE(std::string::npos, out.find("\n--random_drop_response  Drop every nth response (on average)\n"));
}

TEST(SinkProgram, RefusesToStartWithoutWhatItNeeds) {
    // Holds a port on all IPv4 addresses for the whole test, so the last case finds it taken.
    zavtest::Listener busy("0.0.0.0");
    ASSERT_TRUE(busy.ok());
    // Messages begin with the path the program was started by, so the expected texts are built
    // from the same path.
    const std::string bin = std::string(ZAV_BINARY_DIR) + "/zavsink";
    // Refusals come from different stages. An unknown protocol name passes the option parser and
    // is caught as a missing protocol, a wrong option is caught while parsing, and a busy port
    // when the listener is opened. All of them end with status 1.
    const struct {
        std::vector<std::string> args;
        std::string err, out;
    } cases[] = {
        {{}, bin + ": Missing protocol. Please use: \"--protocol [smtp|smpp|ucp|cimd2]\"\n",
         "\nUse --help to see options.\n"},
        {{"--protocol", "x25"}, "Missing protocol", ""},
        {{"--protocol", "smpp", "--bogus"}, bin + ": Invalid option --bogus\n", ""},
        {{"--protocol", "smpp", "--port"}, "Option --port requires an argument.\n", ""},
        {{"--protocol", "smpp", "--port", busy.port()},
         bin + ": Could not open listener on port " + busy.port() + "\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        Program p(c.args);
        ASSERT_EQ(1, p.wait(30000));
        EXPECT_NE(std::string::npos, p.err().find(c.err)) << p.err();
        EXPECT_NE(std::string::npos, p.out().find(c.out)) << p.out();
    }
}

// The shared modules' log lines (here: the listener's bind failure) go to
// standard output with their local time to the millisecond.
TEST(SinkProgram, LogLinesGoToStandardOutputWithTheirTime) {
    // A port already in use is a dependable way to make the shared listener code log a line.
    zavtest::Listener busy("0.0.0.0");
    ASSERT_TRUE(busy.ok());
    Program p({"--protocol", "smpp", "--port", busy.port()});
    ASSERT_EQ(1, p.wait(30000));
    // The pattern has to match from the start of a line, so the time must come first. The errno
    // value is left open, since its number differs between platforms.
    EXPECT_TRUE(std::regex_search(p.out(), std::regex("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                                                      "tcp_make_listener: bind failed errno=[0-9]+\n")))
        << p.out();
}

// "exit" from a loopback peer in each protocol's own framing ends the
// program with status 0 once the dialogues have ended.
TEST(SinkProgram, ExitFromLoopbackStopsTheProgram) {
    // SMTP sends the word as a line of its own and still gets a 250 for it. For SMPP, 12 zero
    // bytes fill it up to 16, the size of an SMPP header. UCP and CIMD2 take it between frames.
    const struct {
        const char *protocol;
        std::string bytes;
        const char *reply; // read before the connection ends, or ""
    } cases[] = {
        {"smtp", "EHLO me\r\nexit\r\n", "220 Hi\r\n250 Ok\r\n250 Ok\r\n"},
        {"smpp", std::string("exit") + std::string(12, '\0'), ""},
        {"ucp", "\r\nexit", ""},
        {"cimd2", "exit", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.protocol);
        std::string port = zavtest::closed_port("127.0.0.1");
        Program p({"--protocol", c.protocol, "--port", port, "--threads", "2"});
        Client other, client;
        // The program needs a moment before it listens, so the first connection is tried
        // repeatedly. The second can then connect at once.
        ASSERT_TRUE(sinktest::connect_retry(&client, atoi(port.c_str())));
        // A second, idle connection must not hold the program up for ever.
        ASSERT_TRUE(other.connect_to(atoi(port.c_str())));
        auto sent = sinktest::Clock::now();
        ASSERT_TRUE(client.send(c.bytes));
        if (*c.reply != '\0') {
            std::string got;
            ASSERT_TRUE(client.read_exact(strlen(c.reply), &got));
            EXPECT_EQ(c.reply, got);
        }
        EXPECT_TRUE(client.closed_within(10000));
        // The long limit leaves room for the idle connection to end first, as the program waits
        // for open dialogues.
        ASSERT_EQ(0, p.wait(60000)) << p.err();
        EXPECT_GE(sinktest::seconds_since(sent), 1.0);
        EXPECT_NE(std::string::npos, p.err().find("Got a signal to exit everything.\n"));
        EXPECT_NE(std::string::npos, p.out().find(": Starting 2 threads on port " + port + "\n"));
    }
}

}  // namespace
