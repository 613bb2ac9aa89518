// zavd killed with SIGKILL under load from a UCP client, eight times, and
// started again on the same spool each time.  The client (a window of ten
// operations 51, without pause) logs in again after each restart and goes
// on; the messages go on over SMPP to zavsink, which sends every receipt
// again until zavd acknowledges it, on the next session when zavd died
// first.  The destinations are few, so that many messages share one and
// their time stamps run ahead of the clock.
// Afterwards: every message acknowledged reached zavsink, no destination
// and time stamp was ever handed out twice, and every acknowledged
// message's notification (operation 53) reached the client.  Messages or
// notifications delivered twice after a crash are counted and printed (they
// may happen); lost messages, reused ids and missing notifications fail.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drivers/ucp_pdu.h"
#include "support/peerkit.h"
#include "support/smppgateway.h"
#include "support/tmpdir.h"
#include "support/ucpclient.h"
#include "support/zavdproc.h"

namespace {


constexpr int kCycles = 8;
constexpr int kDestinations = 7;

std::string destination(int n) { return "4692" + std::to_string(100000 + n % kDestinations); }

struct Tally {
    std::map<std::string, int> answered;  // id -> message number
    std::set<int> accepted;
    std::vector<std::string> ids_given_twice;
    std::map<std::string, int> notifications;
    int refused = 0;

    void add(zavtest::UcpClient &c) {
        std::lock_guard<std::mutex> l(c.lock_);
        for (const auto &[id, n] : c.acked) {
            if (!answered.emplace(id, n).second) ids_given_twice.push_back(id);
            accepted.insert(n);
        }
        c.acked.clear();
        refused += c.refused;
        c.refused = 0;
        for (const auto &id : c.notified) ++notifications[id];
        c.notified.clear();
    }
    size_t notified() const {
        size_t n = 0;
        for (const auto &[id, num] : answered) n += notifications.count(id);
        return n;
    }
};

TEST(UcpCrash, KilledUnderLoadLosesNothingAndNeverReusesAnId) {
    zavtest::TmpDir dir;
    const int port = zavtest::free_tcp_port();
    const int sink_port = zavtest::free_tcp_port();
    const std::string record = dir.file("sink.record");
    zavtest::SinkProcess sink(sink_port, {"--threads", "2", "--dlr", "--dlrresend", "--record", record});
    ASSERT_TRUE(sink.start()) << sink.output();
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("users.txt", "alice Alice-pw-1\n");
    zavd.write_file("routing.txt", "ucpin smppout\n");
    // The outgoing connector stays bound (STATIC): the centre sends the
    // receipts a killed zavd left unanswered only on a session that binds,
    // and one opened for messages alone ends when they stop.
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\nDLR_DELAY=0\n"
                      "CONNECTOR ucpin <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=4\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(port) + "\nUSERS=" + dir.file("users.txt") + "\n>\n"
                      // STATIC: the centre keeps the receipts of a session
                      // that ended unanswered for the next one, which binds
                      // at every start, also with nothing left to send.
                      "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nWINDOWSIZE=10\nSTATIC=1\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(sink_port) + "\nUSERNAME=zav\nPASSWORD=zavpw\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    const unsigned seed = (unsigned)std::chrono::system_clock::now().time_since_epoch().count();
    std::mt19937 rng(seed);
    printf("seed %u\n", seed);
    Tally tally;
    std::atomic<int> next{0};

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        zavtest::UcpClient client;
        ASSERT_TRUE(client.connect_to(port, 30000)) << "cycle " << cycle;
        ASSERT_TRUE(client.login("alice", "Alice-pw-1")) << "cycle " << cycle << zavd.log();
        std::atomic<bool> stop{false};
        std::thread load([&] {
            while (!stop.load()) {
                const int n = next.fetch_add(1);
                if (!client.submit(n, destination(n), "crash " + std::to_string(n) + " " + std::string(20, 'x'))) break;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1200));
        zavd.kill9();
        stop = true;
        load.join();
        client.close();
        tally.add(client);
        ASSERT_TRUE(zavd.start()) << "restart " << cycle << "\n" << zavd.output() << zavd.log();
    }

    // The last client stays until every notification it is owed has come.
    // A notification can take a while: one written to a session that ended
    // waits the retry time, a receipt zavd held waits for the answers in
    // flight before it.
    zavtest::UcpClient last;
    ASSERT_TRUE(last.connect_to(port, 30000));
    ASSERT_TRUE(last.login("alice", "Alice-pw-1"));
    zavtest::wait_for_reported(
        [&] {
            tally.add(last);
            return tally.answered.size() == tally.notified();
        },
        std::chrono::minutes(5), "the last notification");
    last.close();
    tally.add(last);

    std::map<int, int> taken;
    for (const auto &t : zavtest::sink_taken(record))
        if (t.text.rfind("crash ", 0) == 0) ++taken[atoi(t.text.c_str() + 6)];
    int lost = 0, doubled = 0;
    std::string lost_list;
    for (int n : tally.accepted)
        if (taken.count(n) == 0) {
            ++lost;
            if (lost_list.size() < 200) lost_list.append(" ").append(std::to_string(n));
        }
    for (const auto &[n, count] : taken) doubled += count > 1;
    int missing = 0, twice = 0;
    std::string missing_list;
    for (const auto &[id, n] : tally.answered) {
        auto it = tally.notifications.find(id);
        if (it == tally.notifications.end()) {
            ++missing;
            if (missing_list.size() < 300) missing_list.append(" ").append(std::to_string(n)).append("(" + id + ")");
        } else if (it->second > 1) {
            ++twice;
        }
    }
    printf("%d cycles: %d submitted, %zu accepted, %d refused; centre took %zu (%d twice); notifications: %zu ids,"
           " %d twice, %d missing\n",
           kCycles, next.load(), tally.accepted.size(), tally.refused, taken.size(), doubled,
           tally.notifications.size(), twice, missing);

    EXPECT_TRUE(tally.ids_given_twice.empty())
        << tally.ids_given_twice.size() << " ids given twice, e.g. " << tally.ids_given_twice.front();
    EXPECT_EQ(lost, 0) << "accepted but never delivered:" << lost_list;
    EXPECT_EQ(missing, 0) << "acknowledged messages without a notification:" << missing_list;
    EXPECT_GT(tally.accepted.size(), static_cast<size_t>(kCycles));  // the load was real

    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output() << zavd.output();
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
}

}  // namespace
