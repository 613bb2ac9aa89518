// Refreshes that close every session, and a stop, while clients of every
// incoming protocol submit through a real zavd to zavsink (the centre,
// behind an outgoing SMPP connector): SMPP with ten submissions in flight,
// UCP, CIMD2 and OIS with windows of their own, ZRP, SMTP and keep-alive
// HTTP clients.  Each client counts what its sessions were told: a message
// taken (its destination, unique to it), refused, or never answered because
// the session ended first; a session that ends is opened again and goes on.
//
// After the storm every road must hold its promises: each message the
// centre took was answered to its client as taken, and each message a
// client was told was taken reaches the centre.  A session the refresh
// closes answers what it has taken first, or keeps none of it; an HTTP
// request that comes while the close runs is refused with an answer that
// says so (503 with Connection: close), never reset.  A stop (SIGTERM)
// during HTTP load answers what it has taken the same way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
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
using zavtest::TmpDir;

constexpr char kUser[] = "storm";
constexpr char kPass[] = "St-pw1";  // six characters, as OIS carries them

// What one road's clients were told.
struct Tally {
    std::mutex lock;
    std::set<std::string> taken;  // destinations answered as taken
    size_t refused = 0;
    size_t unanswered = 0;  // sent, and the session ended without an answer
    size_t resets = 0;      // an HTTP request whose connection was reset
    size_t closing = 0;     // answered "503 Service Unavailable" (a close under way)

    void take(const std::string &dest) {
        std::lock_guard<std::mutex> l(lock);
        taken.insert(dest);
    }
    void count(size_t Tally::*what, size_t n = 1) {
        std::lock_guard<std::mutex> l(lock);
        this->*what += n;
    }
    size_t taken_count() {
        std::lock_guard<std::mutex> l(lock);
        return taken.size();
    }
};

// A road: a client that submits until told to stop, its sessions opened
// again whenever the gateway closes one.
struct Road {
    std::string prefix;  // of every destination of the road
    Tally tally;
    std::atomic<int> next{0};
    std::string dest() { return prefix + std::to_string(100000 + next++); }
};

// Between two attempts to open a session while the connector is closed: a
// client's back-off, not a wait for an event.
void back_off() { std::this_thread::sleep_for(50ms); }

// ---- the clients ----------------------------------------------------------------

void smpp_client(Road &road, int port, const std::atomic<bool> &stop) {
    while (!stop) {
        zavtest::SmppClient c;
        c.set_window(10);
        c.set_lean(
            [&road](const zavtest::SmppSubmit &s) {
                if (s.status == 0)
                    road.tally.take(s.tag);
                else
                    road.tally.count(&Tally::refused);
            },
            [](const zavtest::SmppReceipt &) {});
        if (!c.connect(port, 2000) || c.bind(kUser, kPass, 10000) != 0) {
            c.close();
            back_off();
            continue;
        }
        while (!stop && c.connected()) {
            zavtest::SmppMessage m;
            m.destination = road.dest();
            m.text = "storm over smpp";
            m.registered_delivery = 0;
            c.submit(m, m.destination, 10000);
        }
        c.wait_answered(30000);
        road.tally.count(&Tally::unanswered, c.submits().size());
        c.close();
    }
}

// UCP, CIMD2 and OIS: the answer-order clients, one session at a time; an
// answer's id begins with the destination it answers.
template <class Peer>
void framed_client(Road &road, int port, const std::atomic<bool> &stop,
                   const std::function<std::unique_ptr<Peer>()> &make, size_t window) {
    while (!stop) {
        std::unique_ptr<Peer> p = make();
        if (!p->connect_to(port) || !p->login(kUser, kPass)) {
            p->close();
            back_off();
            continue;
        }
        while (!stop && p->submit(road.dest(), "storm", window)) {
        }
        // What it still waits for is answered, or its session ends.
        zavtest::wait_for([&] { return p->outstanding() == 0 || p->ended(); }, 30s);
        road.tally.count(&Tally::unanswered, p->outstanding());
        p->close();
    }
}

void zrp_client(Road &road, int port, const std::atomic<bool> &stop) {
    while (!stop) {
        zavtest::ZrpClient z;
        if (!z.connect(port) || z.logon(kUser, kPass) != 0) {
            back_off();
            continue;
        }
        while (!stop) {
            const std::string dest = road.dest();
            const zavtest::ZrpFrame r = z.request(ZRP_OP_SENDMESSAGE, {{ZRP_KEY_SOURCEADDR, "4790000000"},
                                                                       {ZRP_KEY_DESTADDR, dest},
                                                                       {ZRP_KEY_MESSAGE, "storm over zrp"}});
            if (r.op < 0) {
                road.tally.count(&Tally::unanswered);
                break;
            }
            if (r.rc() == 0)
                road.tally.take(dest);
            else
                road.tally.count(&Tally::refused);
        }
    }
}

void smtp_client(Road &road, int port, const std::atomic<bool> &stop) {
    while (!stop) {
        zavtest::StreamConn c(port);
        if (!c.ok() || zavtest::smtp_reply(c) != 220 || !c.put("EHLO storm.example\r\n") || zavtest::smtp_reply(c) != 250) {
            back_off();
            continue;
        }
        while (!stop) {
            const std::string dest = road.dest();
            // Nothing is taken before the final dot: a session that ends
            // earlier leaves the mail unsent.
            if (!c.put("MAIL FROM:<storm@client.example>\r\n") || zavtest::smtp_reply(c) != 250 ||
                !c.put("RCPT TO:<" + dest + ">\r\n") || zavtest::smtp_reply(c) != 250 || !c.put("DATA\r\n") ||
                zavtest::smtp_reply(c) != 354)
                break;
            if (!c.put("Subject: storm\r\n\r\nstorm over smtp\r\n.\r\n")) break;
            const int code = zavtest::smtp_reply(c);
            if (code == 250) {
                road.tally.take(dest);
            } else if (code == 0) {
                road.tally.count(&Tally::unanswered);
                break;
            } else {
                road.tally.count(&Tally::refused);
                break;
            }
        }
    }
}

// One /bin/send to dest on a kept-alive connection.
zavtest::HttpAnswer http_send(zavtest::StreamConn &c, int port, const std::string &dest) {
    return zavtest::http_exchange(c, "GET /bin/send?USERNAME=" + std::string(kUser) + "&PASSWORD=" + kPass +
                                         "&DESTADDR=" + dest + "&MESSAGE=storm+over+http HTTP/1.1\r\nHost: 127.0.0.1:" +
                                         std::to_string(port) + "\r\n\r\n");
}

void http_client(Road &road, int port, const std::atomic<bool> &stop) {
    while (!stop) {
        zavtest::StreamConn c(port);
        if (!c.ok()) {
            back_off();
            continue;
        }
        while (!stop) {
            const std::string dest = road.dest();
            const zavtest::HttpAnswer a = http_send(c, port, dest);
            if (a.status == 0) {
                road.tally.count(c.reset() ? &Tally::resets : &Tally::unanswered);
                break;
            }
            if (a.status == 200 && a.body.find("\n0\nOK") != std::string::npos)
                road.tally.take(dest);
            else
                road.tally.count(a.status == 503 ? &Tally::closing : &Tally::refused);
            if (!a.keep) break;
        }
    }
}

// ---- the gateway ----------------------------------------------------------------

struct Gateway {
    Gateway()
        : sink(sink_port, {"--record", dir.file("sink.record"), "--threads", "2"}), zavd(dir.path()) {
        std::string routing;
        for (const char *name : {"smpp", "ucp", "cimd2", "ois", "zrp", "smtp", "http"}) {
            ports[name] = zavtest::free_tcp_port();
            routing += std::string(name) + "in out\n";
        }
        zavd.write_file("users.txt", std::string(kUser) + " " + kPass + " USER\n");
        zavd.write_file("routing.txt", routing);
        auto in = [&](const std::string &name, const std::string &protocol, bool users) {
            return "CONNECTOR " + name + "in <\nPROTOCOL=" + protocol + "\nTYPE=INCOMING\nINSTANCES=4\n" +
                   "ADDRESS=127.0.0.1:" + std::to_string(ports[name]) + "\n" +
                   (users ? "USERS=" + dir.file("users.txt") + "\n" : std::string()) + ">\n";
        };
        zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\n" + in("smpp", "SMPP", true) +
                          in("ucp", "UCP", true) + in("cimd2", "CIMD2", true) + in("ois", "OIS", true) +
                          in("zrp", "ZRP", true) + in("smtp", "SMTP", false) + in("http", "HTTP", true) +
                          "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\nWINDOWSIZE=100\n"
                          "ADDRESS=127.0.0.1:" + std::to_string(sink_port) + "\nUSERNAME=zav\nPASSWORD=zavpw\n>\n");
    }
    bool start() { return sink.start() && zavd.start(); }
    // How many times the centre took each destination.
    std::map<std::string, int> centre() const {
        std::map<std::string, int> n;
        for (const zavtest::SinkMessage &m : zavtest::sink_messages(dir.file("sink.record"))) n[m.destination]++;
        return n;
    }

    TmpDir dir;
    int sink_port = zavtest::free_tcp_port();
    std::map<std::string, int> ports;
    zavtest::SinkProcess sink;
    zavtest::ZavdProcess zavd;
};

// The seconds each closing refresh took to close its sessions, from the
// general log's "close all" to its "all closed".
std::vector<double> close_times(const std::string &log) {
    std::vector<double> out;
    std::istringstream lines(log);
    const std::regex stamp(R"((\d\d):(\d\d):(\d\d)(?:[.,](\d+))?)");
    double began = -1;
    for (std::string line; std::getline(lines, line);) {
        const bool start = line.find("server_refresh: close all") != std::string::npos;
        const bool end = line.find("server_refresh: all closed") != std::string::npos;
        if (!start && !end) continue;
        std::smatch m;
        if (!std::regex_search(line, m, stamp)) continue;
        double t = std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]);
        if (m[4].matched) t += std::stod("0." + m[4].str());
        if (start) began = t;
        if (end && began >= 0) out.push_back(t - began);
    }
    return out;
}

// Every road's clients submit while `refreshes` closing refreshes run one
// after another, each once every road has had messages taken since the
// last; then the roads are judged.
void refresh_storm(int refreshes) {
    Gateway gw;
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log() << gw.sink.output();

    std::map<std::string, std::unique_ptr<Road>> roads;
    const std::vector<std::pair<std::string, std::string>> names = {
        {"smpp", "4791"}, {"ucp", "4792"}, {"cimd2", "4793"}, {"ois", "4794"},
        {"zrp", "4795"}, {"smtp", "4796"}, {"http", "4797"}};
    for (const auto &[name, prefix] : names) {
        roads[name] = std::make_unique<Road>();
        roads[name]->prefix = prefix;
    }
    zavtest::OrderSeen ucp_seen, cimd2_seen;
    zavtest::OisOrderPeer::Seen ois_seen;
    // Stopped and joined however the test ends.
    struct Clients {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        void end() {
            stop = true;
            for (auto &t : threads)
                if (t.joinable()) t.join();
        }
        ~Clients() { end(); }
    } running;
    std::atomic<bool> &stop = running.stop;
    std::vector<std::thread> &clients = running.threads;
    auto port = [&](const char *name) { return gw.ports[name]; };
    for (int i = 0; i < 2; i++) {
        clients.emplace_back([&] { smpp_client(*roads["smpp"], port("smpp"), stop); });
        clients.emplace_back([&] { smtp_client(*roads["smtp"], port("smtp"), stop); });
        clients.emplace_back([&] { http_client(*roads["http"], port("http"), stop); });
    }
    clients.emplace_back([&] { zrp_client(*roads["zrp"], port("zrp"), stop); });
    clients.emplace_back([&] {
        framed_client<zavtest::UcpOrderClient>(*roads["ucp"], port("ucp"), stop, [&] {
            return std::make_unique<zavtest::UcpOrderClient>(&ucp_seen);
        }, 10);
    });
    clients.emplace_back([&] {
        framed_client<zavtest::Cimd2OrderPeer>(*roads["cimd2"], port("cimd2"), stop, [&] {
            return std::make_unique<zavtest::Cimd2OrderPeer>(&cimd2_seen);
        }, 10);
    });
    clients.emplace_back([&] {
        framed_client<zavtest::OisOrderPeer>(*roads["ois"], port("ois"), stop, [&] {
            return std::make_unique<zavtest::OisOrderPeer>(&ois_seen);
        }, 10);
    });
    // The framed clients' answers: their ids begin with the destination.
    auto collect = [&] {
        for (auto [seen, name] : {std::pair<zavtest::OrderSeen *, const char *>{&ucp_seen, "ucp"},
                                  {&cimd2_seen, "cimd2"}, {&ois_seen, "ois"}}) {
            std::lock_guard<std::mutex> l(seen->lock);
            Tally &t = roads[name]->tally;
            std::lock_guard<std::mutex> g(t.lock);
            for (const std::string &id : seen->answered) t.taken.insert(id.substr(0, id.find(':')));
            t.refused = seen->refused;
        }
    };

    auto taken_by_road = [&] {
        collect();
        std::map<std::string, size_t> n;
        for (auto &[name, road] : roads) n[name] = road->tally.taken_count();
        return n;
    };
    for (int i = 0; i < refreshes; i++) {
        // Each refresh comes while every road carries traffic.
        const std::map<std::string, size_t> before = taken_by_road();
        ASSERT_TRUE(zavtest::wait_for([&] {
            const std::map<std::string, size_t> now = taken_by_road();
            for (auto &[name, n] : now)
                if (n < before.at(name) + 5) return false;
            return true;
        }, 120s)) << "a road carries nothing: " << ::testing::PrintToString(taken_by_road()) << gw.zavd.log();
        std::string out;
        EXPECT_EQ(gw.zavd.run({"--refresh"}, &out, 120000), 0) << out;
    }
    running.end();
    collect();

    // What the clients were told taken reaches the centre (the queue drains).
    size_t all_taken = 0;
    for (auto &[name, road] : roads) all_taken += road->tally.taken_count();
    zavtest::wait_for([&] {
        size_t n = 0;
        for (auto &[dest, times] : gw.centre()) n += times > 0 ? 1 : 0;
        return n >= all_taken;
    }, 180s);
    const std::map<std::string, int> centre = gw.centre();
    for (auto &[name, road] : roads) {
        Tally &t = road->tally;
        std::lock_guard<std::mutex> l(t.lock);
        std::vector<std::string> unanswered_at_centre, lost;
        size_t at_centre = 0, twice = 0;
        for (const auto &[dest, times] : centre) {
            if (dest.compare(0, road->prefix.size(), road->prefix) != 0) continue;
            at_centre++;
            if (times > 1) twice++;
            if (t.taken.count(dest) == 0) unanswered_at_centre.push_back(dest);
        }
        for (const std::string &dest : t.taken)
            if (centre.count(dest) == 0) lost.push_back(dest);
        printf("[ storm    ] %-5s taken %zu, refused %zu, closing %zu, unanswered %zu, resets %zu; at the centre %zu "
               "(%zu twice)\n",
               name.c_str(), t.taken.size(), t.refused, t.closing, t.unanswered, t.resets, at_centre, twice);
        EXPECT_TRUE(unanswered_at_centre.empty())
            << name << ": the centre took messages whose clients were not told they were taken: "
            << unanswered_at_centre.size() << ", e.g. " << unanswered_at_centre.front();
        EXPECT_TRUE(lost.empty()) << name << ": messages answered as taken never reached the centre: " << lost.size()
                                  << ", e.g. " << lost.front();
        EXPECT_EQ(t.resets, 0u) << name << ": requests reset instead of answered";
    }
    const std::vector<double> closes = close_times(gw.zavd.log());
    std::string shown;
    for (double s : closes) shown += " " + std::to_string(s).substr(0, 5);
    printf("[ storm    ] sessions closed in (s):%s\n", shown.c_str());
    EXPECT_EQ(closes.size(), static_cast<size_t>(refreshes));
    EXPECT_EQ(gw.zavd.stop(), 0) << gw.zavd.stop_output();
    EXPECT_EQ(gw.zavd.output().find("Sanitizer"), std::string::npos) << gw.zavd.output();
    EXPECT_EQ(gw.zavd.output().find("runtime error"), std::string::npos) << gw.zavd.output();
}

// A stop (SIGTERM) while keep-alive HTTP clients submit: every request is
// answered or its message not taken, none is reset, and what was answered
// as taken reaches the centre once the next start carries the queue on.
TEST(RefreshStormRoad, AStopDuringHttpLoadAnswersOrTakesNothingAndResetsNoRequest) {
    Gateway gw;
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log() << gw.sink.output();
    Road road;
    road.prefix = "4798";
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; i++) clients.emplace_back([&] { http_client(road, gw.ports["http"], stop); });
    ASSERT_TRUE(zavtest::wait_for([&] { return road.tally.taken_count() >= 200; }, 120s)) << gw.zavd.log();
    const auto sigterm = Clock::now();
    const int ended = gw.zavd.terminate();
    printf("[ stop     ] the process ended %.1f s after SIGTERM\n",
           std::chrono::duration<double>(Clock::now() - sigterm).count());
    stop = true;
    for (auto &t : clients) t.join();
    EXPECT_EQ(ended, 0) << gw.zavd.output();
    EXPECT_EQ(gw.zavd.output().find("Sanitizer"), std::string::npos) << gw.zavd.output();

    ASSERT_TRUE(gw.zavd.start()) << gw.zavd.output() << gw.zavd.log();
    const size_t taken = road.tally.taken_count();
    zavtest::wait_for([&] {
        size_t n = 0;
        for (auto &[dest, times] : gw.centre()) n += dest.compare(0, 4, road.prefix) == 0 ? 1 : 0;
        return n >= taken;
    }, 120s);
    const std::map<std::string, int> centre = gw.centre();
    std::lock_guard<std::mutex> l(road.tally.lock);
    printf("[ stop     ] http taken %zu, refused %zu, closing %zu, unanswered %zu, resets %zu\n", road.tally.taken.size(),
           road.tally.refused, road.tally.closing, road.tally.unanswered, road.tally.resets);
    for (const auto &[dest, times] : centre) {
        if (dest.compare(0, 4, road.prefix) != 0) continue;
        EXPECT_EQ(road.tally.taken.count(dest), 1u) << dest << " reached the centre, its client was not told";
    }
    for (const std::string &dest : road.tally.taken) EXPECT_EQ(centre.count(dest), 1u) << dest << " was lost";
    EXPECT_EQ(road.tally.resets, 0u);
    EXPECT_EQ(gw.zavd.stop(), 0) << gw.zavd.stop_output();
}

// Run under ThreadSanitizer as well.
TEST(RefreshStormConcurrency, EveryMessageTheCentreTookWasAnsweredTakenAndNoneAnsweredTakenIsLost) {
    refresh_storm(6);
}

}  // namespace
