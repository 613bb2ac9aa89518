// zavd killed with SIGKILL under mixed load, five times, and started again
// on the same spool each time: an SMPP client, a UCP client and an HTTP
// client ("/bin/send", one request at a time over HTTP/1.0) submit at
// once, without pause, through their own incoming connectors to one
// outgoing SMPP connector towards zavsink, which sends every receipt again
// until zavd acknowledges it.  After each restart new clients go on.
// Afterwards: every message acknowledged to any of them reached the
// centre, no id was given twice (SMPP and HTTP ids come from one counter,
// so they must not meet either; UCP's are destination and time stamp), and
// every acknowledged SMPP and UCP message's receipt reached a client of its
// protocol.  Messages delivered twice after a crash are counted and
// printed (they may happen).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/peerkit.h"
#include "support/smppclient.h"
#include "support/smppgateway.h"
#include "support/tmpdir.h"
#include "support/ucpclient.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCycles = 5;

std::string crash_text(int n) { return "crash " + std::to_string(n) + " " + std::string(20, 'x'); }
std::string destination(int n) { return "4693" + std::to_string(100000 + n); }

// What the clients of every cycle saw.
struct Tally {
    std::set<int> accepted;                       // message numbers acknowledged
    std::map<std::string, int> smpp_http_ids;     // id -> message number
    std::map<std::string, int> ucp_ids;           // destination:stamp -> message number
    std::vector<std::string> ids_given_twice;
    std::set<std::string> smpp_receipts, ucp_receipts;
    std::set<std::string> smpp_ids;               // acknowledged over SMPP

    void accept(std::map<std::string, int> *ids, const std::string &id, int n) {
        if (!ids->emplace(id, n).second) ids_given_twice.push_back(id);
        accepted.insert(n);
    }
    void add(const zavtest::SmppClient &c) {
        for (const auto &s : c.submits())
            if (s.answered && s.status == 0) {
                accept(&smpp_http_ids, s.message_id, atoi(s.tag.c_str()));
                smpp_ids.insert(s.message_id);
            }
        for (const auto &r : c.receipts()) smpp_receipts.insert(r.id);
    }
    void add(zavtest::UcpClient &c) {
        std::lock_guard<std::mutex> l(c.lock_);
        for (const auto &[id, n] : c.acked) accept(&ucp_ids, id, n);
        c.acked.clear();
        for (const auto &id : c.notified) ucp_receipts.insert(id);
        c.notified.clear();
    }
    size_t owed() const {
        size_t n = 0;
        for (const auto &id : smpp_ids) n += smpp_receipts.count(id) == 0;
        for (const auto &[id, num] : ucp_ids) n += ucp_receipts.count(id) == 0;
        return n;
    }
};

TEST(MixedCrash, KilledUnderSmppUcpAndHttpLoadLosesNothingAndNeverReusesAnId) {
    zavtest::TmpDir users;
    const int ucp_port = zavtest::free_tcp_port(), http_port = zavtest::free_tcp_port();
    auto in = [&](const std::string &name, const std::string &protocol, int port) {
        return "CONNECTOR " + name + " <\nPROTOCOL=" + protocol + "\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:" +
               std::to_string(port) + "\nUSERS=" + users.write(name + ".txt", "alice secret1\n") + "\n>\n";
    };
    // The outgoing connector stays bound (STATIC): the centre sends the
    // receipts a killed zavd left unanswered only on a session that binds,
    // and one opened for messages alone ends when they stop.
    zavtest::SmppGateway gw(in("ucpin", "UCP", ucp_port) + in("httpin", "HTTP", http_port), "STATIC=1\n");
    gw.zavd().write_file("routing.txt", "smppin smppout\nucpin smppout\nhttpin smppout\n");
    ASSERT_TRUE(gw.start()) << gw.zavd().output() << gw.zavd().log();
    const unsigned seed = (unsigned)std::chrono::system_clock::now().time_since_epoch().count();
    std::mt19937 rng(seed);
    printf("seed %u\n", seed);
    Tally tally;
    std::atomic<int> next{0};
    int http_refused = 0;

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        zavtest::SmppClient smpp;
        smpp.set_keepalive(2000);
        ASSERT_TRUE(smpp.connect(gw.port(), 30000)) << gw.zavd().log();
        ASSERT_EQ(smpp.bind(gw.user, gw.password), 0u);
        smpp.set_window(10);
        zavtest::UcpClient ucp;
        ASSERT_TRUE(ucp.connect_to(ucp_port, 30000));
        ASSERT_TRUE(ucp.login("alice", "secret1"));
        std::atomic<bool> stop{false};
        std::mutex http_lock;
        std::vector<std::pair<std::string, int>> http_acked;
        std::vector<std::thread> load;
        load.emplace_back([&] {
            while (!stop.load()) {
                const int n = next.fetch_add(1);
                zavtest::SmppMessage m;
                m.destination = destination(n);
                m.text = crash_text(n);
                if (smpp.submit(m, std::to_string(n), 5000).empty()) break;
            }
        });
        load.emplace_back([&] {
            while (!stop.load()) {
                const int n = next.fetch_add(1);
                if (!ucp.submit(n, destination(n), crash_text(n))) break;
            }
        });
        load.emplace_back([&] {
            while (!stop.load()) {
                const int n = next.fetch_add(1);
                const std::string answer = zavtest::http_get(
                    http_port, "/bin/send?USERNAME=alice&PASSWORD=secret1&SOURCEADDR=4790000000&DESTADDR=" + destination(n) +
                                   "&MESSAGE=" + zavtest::urlencode(crash_text(n)));
                // The body: the id, the result code and "OK".
                const size_t body = answer.find("\r\n\r\n");
                if (body == std::string::npos) break;
                const std::string text = answer.substr(body + 4);
                std::lock_guard<std::mutex> l(http_lock);
                if (text.find("\n0\nOK") != std::string::npos)
                    http_acked.emplace_back(text.substr(0, text.find('\n')), n);
                else
                    ++http_refused;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500 + rng() % 1000));
        gw.zavd().kill9();
        stop = true;
        for (auto &t : load) t.join();
        smpp.close();
        ucp.close();
        tally.add(smpp);
        tally.add(ucp);
        for (const auto &[id, n] : http_acked) tally.accept(&tally.smpp_http_ids, id, n);
        ASSERT_TRUE(gw.zavd().start()) << gw.zavd().output() << gw.zavd().log();
    }

    // Clients of the last run stay until every receipt owed has come (the
    // bound is only there to end a run that lost one; a message held for a
    // retry after a restart brings its receipt 30 s later).
    zavtest::SmppClient smpp;
    smpp.set_keepalive(2000);
    ASSERT_TRUE(smpp.connect(gw.port(), 30000));
    ASSERT_EQ(smpp.bind(gw.user, gw.password), 0u);
    zavtest::UcpClient ucp;
    ASSERT_TRUE(ucp.connect_to(ucp_port, 30000));
    ASSERT_TRUE(ucp.login("alice", "secret1"));
    const auto give_up = Clock::now() + std::chrono::seconds(300);
    while (tally.owed() > 0 && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        tally.add(smpp);
        tally.add(ucp);
    }
    smpp.unbind();
    ucp.close();
    tally.add(smpp);
    tally.add(ucp);

    std::map<int, int> taken;
    for (const auto &t : gw.taken())
        if (t.text.rfind("crash ", 0) == 0) ++taken[atoi(t.text.c_str() + 6)];
    int lost = 0, doubled = 0;
    std::string lost_list;
    std::map<int, std::string> road;  // message number -> how it came
    for (const auto &[id, n] : tally.smpp_http_ids) road[n] = tally.smpp_ids.count(id) != 0 ? "smpp" : "http";
    for (const auto &[id, n] : tally.ucp_ids) road[n] = "ucp";
    for (int n : tally.accepted)
        if (taken.count(n) == 0 && ++lost < 20) lost_list += " " + std::to_string(n) + "(" + road[n] + ")";
    for (const auto &[n, count] : taken) doubled += count > 1;
    printf("%d cycles: %d submitted, %zu accepted (%zu SMPP, %zu UCP, %zu HTTP), %d HTTP refused; centre took %zu "
           "(%d twice); receipts owed at the end: %zu\n",
           kCycles, next.load(), tally.accepted.size(), tally.smpp_ids.size(), tally.ucp_ids.size(),
           tally.smpp_http_ids.size() - tally.smpp_ids.size(), http_refused, taken.size(), doubled, tally.owed());

    EXPECT_TRUE(tally.ids_given_twice.empty())
        << tally.ids_given_twice.size() << " ids given twice, e.g. " << tally.ids_given_twice.front();
    EXPECT_EQ(lost, 0) << "acknowledged but never delivered:" << lost_list;
    EXPECT_EQ(tally.owed(), 0u) << "acknowledged messages without their receipt\n" << zavtest::error_lines(gw.zavd());
    // The load was real on every road.
    EXPECT_GT(tally.smpp_ids.size(), (size_t)kCycles);
    EXPECT_GT(tally.ucp_ids.size(), (size_t)kCycles);
    EXPECT_GT(tally.smpp_http_ids.size() - tally.smpp_ids.size(), (size_t)kCycles);

    EXPECT_EQ(gw.zavd().stop(), 0) << gw.zavd().stop_output() << gw.zavd().output();
    EXPECT_EQ(gw.zavd().output().find("Sanitizer"), std::string::npos) << gw.zavd().output();
}

}  // namespace
