// A message in flight on every incoming road while zavd closes every
// session: a refresh that closes them (--refresh), a stop (SIGTERM), and a
// stop that comes while a refresh waits for the sessions it closes.  The
// message is held in a receive filter (the C plugin gate.so, which lets a
// call go once the test creates its gate file and marks the call's coming
// with the file's name followed by ".in") until the close has come to its
// session; then the filter lets it go.
//
// The client must be answered: taken (and the message reaches the centre,
// zavsink, once the queue is carried on) or refused (and the message
// never reaches it).  Nothing taken goes unanswered, nothing answered as
// taken is lost.  A stop asked for while a refresh waits ends that wait,
// and the process ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/zrpframe.h"
#include "model/zrpoption.h"
#include "support/orderpeers.h"
#include "support/peerkit.h"
#include "support/smppclient.h"
#include "support/streamconn.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zavtest::wait_for;

constexpr char kUser[] = "held";
constexpr char kPass[] = "Hd-pw1";  // six characters, as OIS carries them

// What the client was told of its message.
enum class Told { kNothing, kTaken, kRefused };

const char *told_name(Told t) { return t == Told::kTaken ? "taken" : t == Told::kRefused ? "refused" : "nothing"; }

// One road: its connector and a client that submits one message to dest
// and waits for the answer (at most a minute and a half).
struct Road {
    const char *connector;
    std::function<Told(int port, const std::string &dest)> submit;
};

Told smpp_submit(int port, const std::string &dest) {
    zavtest::SmppClient c;
    if (!c.connect(port) || c.bind(kUser, kPass) != 0) return Told::kNothing;
    zavtest::SmppMessage m;
    m.destination = dest;
    m.text = "held over smpp";
    m.registered_delivery = 0;
    if (c.submit(m).empty() || !c.wait_answered(90000)) return Told::kNothing;
    return c.submits().front().status == 0 ? Told::kTaken : Told::kRefused;
}

// UCP, CIMD2 and OIS: an answer's id begins with the destination.
template <class Peer, class Seen = zavtest::OrderSeen>
Told framed_submit(int port, const std::string &dest) {
    Seen seen;
    Told told = Told::kNothing;
    {
        Peer p(&seen);
        if (!p.connect_to(port) || !p.login(kUser, kPass) || !p.submit(dest, "held", 1)) return Told::kNothing;
        wait_for([&] { return p.outstanding() == 0 || p.ended(); }, 90s);
        p.close();
    }
    std::lock_guard<std::mutex> l(seen.lock);
    for (const std::string &id : seen.answered)
        if (id.substr(0, id.find(':')) == dest) told = Told::kTaken;
    if (seen.refused > 0) told = Told::kRefused;
    return told;
}

Told zrp_submit(int port, const std::string &dest) {
    zavtest::ZrpClient z;
    if (!z.connect(port) || z.logon(kUser, kPass) != 0) return Told::kNothing;
    const zavtest::ZrpFrame r = z.request(
        ZRP_OP_SENDMESSAGE,
        {{ZRP_KEY_SOURCEADDR, "4790000000"}, {ZRP_KEY_DESTADDR, dest}, {ZRP_KEY_MESSAGE, "held over zrp"}}, 900);
    if (r.op < 0) return Told::kNothing;
    return r.rc() == 0 ? Told::kTaken : Told::kRefused;
}

Told smtp_submit(int port, const std::string &dest) {
    zavtest::StreamConn c(port);
    if (!c.ok() || zavtest::smtp_reply(c) != 220 || !c.put("EHLO held.example\r\n") || zavtest::smtp_reply(c) != 250 ||
        !c.put("MAIL FROM:<held@client.example>\r\n") || zavtest::smtp_reply(c) != 250 ||
        !c.put("RCPT TO:<" + dest + ">\r\n") || zavtest::smtp_reply(c) != 250 || !c.put("DATA\r\n") ||
        zavtest::smtp_reply(c) != 354 || !c.put("Subject: held\r\n\r\nheld over smtp\r\n.\r\n"))
        return Told::kNothing;
    const int code = zavtest::smtp_reply(c);
    return code == 250 ? Told::kTaken : code == 0 ? Told::kNothing : Told::kRefused;
}

Told http_submit(int port, const std::string &dest) {
    zavtest::StreamConn c(port);
    if (!c.ok()) return Told::kNothing;
    const zavtest::HttpAnswer a = zavtest::http_exchange(
        c, "GET /bin/send?USERNAME=" + std::string(kUser) + "&PASSWORD=" + kPass + "&DESTADDR=" + dest +
               "&MESSAGE=held+over+http HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    if (a.status == 0) return Told::kNothing;
    return a.status == 200 && a.body.find("\n0\nOK") != std::string::npos ? Told::kTaken : Told::kRefused;
}

const std::vector<Road> &roads() {
    static const std::vector<Road> all = {
        {"smppin", smpp_submit},
        {"ucpin", framed_submit<zavtest::UcpOrderClient>},
        {"cimd2in", framed_submit<zavtest::Cimd2OrderPeer>},
        {"oisin", framed_submit<zavtest::OisOrderPeer, zavtest::OisOrderPeer::Seen>},
        {"zrpin", zrp_submit},
        {"smtpin", smtp_submit},
        {"httpin", http_submit},
    };
    return all;
}

// zavd with every road's incoming connector behind the gate, zavsink as the
// centre; its spool outlives a stop, so a later start carries the queue on.
struct Gateway {
    Gateway() : sink(sink_port, {"--record", dir.file("sink.record")}), zavd(dir.path()) {
        std::string routing, connectors;
        for (const auto &[name, protocol] : std::vector<std::pair<std::string, std::string>>{
                 {"smppin", "SMPP"}, {"ucpin", "UCP"}, {"cimd2in", "CIMD2"}, {"oisin", "OIS"}, {"zrpin", "ZRP"},
                 {"smtpin", "SMTP"}, {"httpin", "HTTP"}}) {
            ports[name] = zavtest::free_tcp_port();
            routing += name + " out\n";
            connectors += "CONNECTOR " + name + " <\nPROTOCOL=" + protocol + "\nTYPE=INCOMING\nINSTANCES=2\n" +
                          "ADDRESS=127.0.0.1:" + std::to_string(ports[name]) + "\nPLUGIN=gate\nLOGLEVEL=DEBUG\n" +
                          (protocol != "SMTP" ? "USERS=" + dir.file("users.txt") + "\n" : "") + ">\n";
        }
        zavd.write_file("users.txt", std::string(kUser) + " " + kPass + " USER\n");
        zavd.write_file("routing.txt", routing);
        zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\nPLUGIN_TIMEOUT=60\nPLUGIN gate <\nLIBRARY=" +
                          std::string(ZAV_PLUGIN_LIBDIR) + "/gate.so\nCONFIG=" + gate() + "\nINSTANCES=2\n>\n" +
                          connectors + "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          std::to_string(sink_port) + "\nUSERNAME=zav\nPASSWORD=zavpw\n>\n");
    }
    std::string gate() const { return dir.file("gate"); }
    // Closes the gate: the next message is held until open().
    void shut() {
        std::filesystem::remove(gate());
        std::filesystem::remove(gate() + ".in");
    }
    void open() { std::ofstream(gate()) << "open\n"; }
    bool holding() const { return std::filesystem::exists(gate() + ".in"); }
    bool at_centre(const std::string &dest) const {
        for (const zavtest::SinkMessage &m : zavtest::sink_messages(dir.file("sink.record")))
            if (m.destination == dest) return true;
        return false;
    }
    // Lines of every log saying what the close of every session did to a
    // session of the connector.
    size_t asked(const std::string &connector) const {
        return zavtest::closeall_lines(zavtest::all_logs(zavd), connector);
    }

    zavtest::TmpDir dir;
    int sink_port = zavtest::free_tcp_port();
    std::map<std::string, int> ports;
    zavtest::SinkProcess sink;
    zavtest::ZavdProcess zavd;
};

// A road's message, held in the filter, then let go once `close` has begun
// and come to its session (came() says when); what its client was told.
Told held_through(Gateway &gw, const Road &road, const std::string &dest, const std::function<void()> &close,
                  const std::function<bool()> &came) {
    gw.shut();
    std::future<Told> told =
        std::async(std::launch::async, [&gw, &road, dest] { return road.submit(gw.ports[road.connector], dest); });
    EXPECT_TRUE(wait_for([&] { return gw.holding(); }, 60s)) << gw.zavd.log();
    close();
    EXPECT_TRUE(wait_for(came, 60s)) << zavtest::all_logs(gw.zavd);
    gw.open();
    return told.get();
}

TEST(ClosingRoad, ARefreshAnswersTheMessageEachRoadHasTakenBeforeItClosesTheSession) {
    Gateway gw;
    ASSERT_TRUE(gw.sink.start()) << gw.sink.output();
    ASSERT_TRUE(gw.zavd.start()) << gw.zavd.output() << gw.zavd.log();
    int n = 0;
    for (const Road &road : roads()) {
        SCOPED_TRACE(road.connector);
        const std::string dest = "4672" + std::to_string(100000 + n++);
        const size_t before = gw.asked(road.connector);
        int refreshed = -2;
        std::string said;
        std::thread refresher;
        const Told told = held_through(
            gw, road, dest, [&] { refresher = std::thread([&] { refreshed = gw.zavd.run({"--refresh"}, &said, 120000); }); },
            [&] { return gw.asked(road.connector) > before; });
        refresher.join();
        EXPECT_EQ(refreshed, 0) << said;
        // The filter let it go at once: taken, answered so, and sent on.
        EXPECT_EQ(told_name(told), std::string("taken"));
        EXPECT_TRUE(wait_for([&] { return gw.at_centre(dest); })) << zavtest::all_logs(gw.zavd);
    }
    EXPECT_EQ(gw.zavd.stop(), 0) << gw.zavd.stop_output();
    EXPECT_EQ(zavtest::error_lines(gw.zavd), "");
    EXPECT_EQ(gw.zavd.output().find("Sanitizer"), std::string::npos) << gw.zavd.output();
}

// A stop answers too; a call into the filter is waited for only a few
// seconds once a stop has begun, so the message may be refused instead.
// Either way the client hears of it, and what was taken reaches the centre
// once the next start carries the queue on.  A stop that comes while a
// refresh waits for the sessions it closes ends that wait.
TEST(ClosingRoad, AStopAnswersTheMessageEachRoadHasTakenAlsoDuringARefresh) {
    Gateway gw;
    ASSERT_TRUE(gw.sink.start()) << gw.sink.output();
    std::map<std::string, Told> told;
    int n = 0;
    auto stop_with = [&](const Road &road, bool during_refresh) {
        SCOPED_TRACE(std::string(road.connector) + (during_refresh ? " during a refresh" : ""));
        ASSERT_TRUE(gw.zavd.start()) << gw.zavd.output() << gw.zavd.log();
        const std::string dest = "4673" + std::to_string(100000 + n++);
        const size_t before = gw.asked(road.connector);
        const std::string cut = "a stop was asked for";
        const int cuts = zavtest::count_of(zavtest::all_logs(gw.zavd), cut);
        int stopped = -2;
        Clock::time_point sigterm;
        double secs = 0;
        std::thread refresher, stopper;
        std::string said;
        auto stop = [&] {
            sigterm = Clock::now();
            stopper = std::thread([&] {
                stopped = gw.zavd.terminate();
                secs = std::chrono::duration<double>(Clock::now() - sigterm).count();
            });
        };
        told[dest] = held_through(
            gw, road, dest,
            [&] {
                if (!during_refresh) return stop();
                refresher = std::thread([&] { gw.zavd.run({"--refresh"}, &said, 120000); });
                // The refresh waits for the held session; the stop ends
                // that wait.
                EXPECT_TRUE(wait_for([&] { return gw.asked(road.connector) > before; }, 60s)) << gw.zavd.log();
                stop();
                EXPECT_TRUE(wait_for([&] { return zavtest::count_of(zavtest::all_logs(gw.zavd), cut) > cuts; }, 60s))
                    << zavtest::all_logs(gw.zavd);
            },
            [&] { return gw.asked(road.connector) > before + (during_refresh ? 1 : 0); });
        stopper.join();
        if (refresher.joinable()) refresher.join();
        printf("[ stop     ] %s%s: %s, the process ended %.1f s after SIGTERM\n", road.connector,
               during_refresh ? " during a refresh" : "", told_name(told[dest]), secs);
        EXPECT_EQ(stopped, 0) << gw.zavd.output();
        EXPECT_NE(told[dest], Told::kNothing) << "its client was not answered";
        EXPECT_EQ(gw.zavd.output().find("Sanitizer"), std::string::npos) << gw.zavd.output();
    };
    for (const Road &road : roads()) stop_with(road, false);
    for (const Road &road : roads())
        if (std::string(road.connector) == "smppin" || std::string(road.connector) == "smtpin") stop_with(road, true);

    // The next start carries the queue on: each message taken reaches the
    // centre, and none refused does.
    gw.shut();
    gw.open();
    ASSERT_TRUE(gw.zavd.start()) << gw.zavd.output() << gw.zavd.log();
    for (const auto &[dest, t] : told)
        if (t == Told::kTaken) {
            EXPECT_TRUE(wait_for([&] { return gw.at_centre(dest); })) << dest;
        }
    EXPECT_EQ(gw.zavd.stop(), 0) << gw.zavd.stop_output();
    for (const auto &[dest, t] : told)
        if (t != Told::kTaken) {
            EXPECT_FALSE(gw.at_centre(dest)) << dest << " was not answered as taken";
        }
}

}  // namespace
