// zavd killed with SIGKILL under load, thirty times, and started again on
// the same spool each time, at the default id window.  A client submits
// without pause, with ten submissions in flight in one cycle and one at a
// time (each message id asked for after the last one's answer, its limit
// written ahead meanwhile) in the next; after each restart a new client
// binds as the same user and goes on.
// The message centre sends every receipt again until zavd acknowledges it
// with status 0, on the next session when zavd died first.
// Afterwards: every message answered with status 0 reached the message
// centre, no message id was ever given twice, and every answered message's
// receipt reached a client of that user: a receipt zavd acknowledged was
// stored as its report first, one it had not was sent again.  Messages or
// receipts delivered twice after a crash are counted and printed (they may
// happen); lost messages, reused ids, receipts zavd acknowledged that never
// reached the client and messages without any receipt fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/peerkit.h"
#include "support/smppclient.h"
#include "support/smppgateway.h"

namespace {

using zavtest::SmppClient;
using zavtest::SmppMessage;

constexpr int kCycles = 30;

struct Tally {
    std::map<std::string, int> answered;      // message id -> message number
    std::set<int> accepted;                   // message numbers answered with 0
    std::vector<std::string> ids_given_twice;
    std::map<std::string, int> receipts;      // receipted id -> receipts seen
    int refused = 0;                          // answered, not with 0

    // Takes what one client saw before its server went away.
    void add(const SmppClient &client) {
        for (const auto &s : client.submits()) {
            if (!s.answered) continue;
            if (s.status != 0) {
                ++refused;
                continue;
            }
            const int n = atoi(s.tag.c_str());
            if (!answered.emplace(s.message_id, n).second) ids_given_twice.push_back(s.message_id);
            accepted.insert(n);
        }
        for (const auto &r : client.receipts()) ++receipts[r.id];
    }
    size_t receipted() const {
        size_t n = 0;
        for (const auto &[id, num] : answered) n += receipts.count(id);
        return n;
    }
};

SmppMessage crash_message(int n) {
    SmppMessage m;
    m.destination = "4792" + std::to_string(100000 + n);
    m.text = "crash " + std::to_string(n) + " " + std::string(20, 'x');
    return m;
}

// The message numbers the centre took, with how often.
std::map<int, int> taken_numbers(const zavtest::SmppGateway &gw) {
    std::map<int, int> out;
    for (const auto &t : gw.taken())
        if (t.text.rfind("crash ", 0) == 0) ++out[atoi(t.text.c_str() + 6)];
    return out;
}

TEST(SmppCrash, KilledUnderLoadLosesNothingAndNeverReusesAnId) {
    // The outgoing connector stays bound (STATIC): the centre sends the
    // receipts a killed zavd left unanswered only on a session that binds,
    // also when zavd has nothing left to send, and one opened for messages
    // alone ends when they stop.
    zavtest::SmppGateway gw("", "STATIC=1\n");
    ASSERT_TRUE(gw.start()) << gw.zavd().output() << gw.zavd().log();
    const unsigned seed = (unsigned)std::chrono::system_clock::now().time_since_epoch().count();
    std::mt19937 rng(seed);
    printf("seed %u\n", seed);
    Tally tally;
    std::atomic<int> next{0};

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SmppClient client;
        client.set_keepalive(2000);
        ASSERT_TRUE(client.connect(gw.port(), 30000)) << "cycle " << cycle << "\n" << gw.zavd().log();
        ASSERT_EQ(client.bind(gw.user, gw.password), 0u) << "cycle " << cycle;
        client.set_window(cycle % 2 == 0 ? 10 : 1);
        std::atomic<bool> stop{false};
        std::thread load([&] {
            while (!stop.load()) {
                const int n = next.fetch_add(1);
                if (client.submit(crash_message(n), std::to_string(n), 5000).empty()) break;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1200));
        gw.zavd().kill9();
        stop = true;
        load.join();
        client.close();
        tally.add(client);
        ASSERT_TRUE(gw.zavd().start()) << "restart " << cycle << "\n" << gw.zavd().output() << gw.zavd().log();
    }

    // The last client stays bound until every receipt it is owed has come
    // (the bound is only there to end a run that lost one): one zavd held
    // waits for the answers in flight before it, and a message held for a
    // retry after a restart brings its receipt 30 s later.
    SmppClient last;
    last.set_keepalive(2000);
    ASSERT_TRUE(last.connect(gw.port(), 30000));
    ASSERT_EQ(last.bind(gw.user, gw.password), 0u);
    zavtest::wait_for_reported(
        [&] {
            Tally t = tally;
            t.add(last);
            return t.answered.size() == t.receipted();
        },
        std::chrono::minutes(5), "the last receipt");
    last.unbind();
    tally.add(last);

    // Every accepted message reached the centre.
    std::map<int, int> taken = taken_numbers(gw);
    int lost = 0, doubled = 0, unanswered_taken = 0;
    std::string lost_list;
    for (int n : tally.accepted) {
        auto it = taken.find(n);
        if (it == taken.end()) {
            ++lost;
            if (lost_list.size() < 200) lost_list.append(" ").append(std::to_string(n));
        }
    }
    for (const auto &[n, count] : taken) {
        doubled += count > 1;
        unanswered_taken += tally.accepted.count(n) == 0;
    }
    // A receipt zavd acknowledged must reach the client; one it did not is
    // sent again by the centre, so in the end every message has its receipt.
    std::map<int, std::vector<std::string>> sink_ids;  // message number -> the centre's ids
    for (const auto &t : gw.taken())
        if (t.text.rfind("crash ", 0) == 0) sink_ids[atoi(t.text.c_str() + 6)].push_back(t.sink_id);
    const std::map<std::string, bool> reports = gw.reports();
    int receipts_missing = 0, receipts_doubled = 0, receipts_strange = 0, receipts_unanswered = 0;
    std::string missing_list;
    for (const auto &[id, n] : tally.answered) {
        auto it = tally.receipts.find(id);
        if (it == tally.receipts.end()) {
            bool acked = false;
            for (const auto &sid : sink_ids[n]) {
                auto r = reports.find(sid);
                acked = acked || (r != reports.end() && r->second);
            }
            if (!acked) {
                ++receipts_unanswered;
                if (missing_list.size() < 400)
                    missing_list.append(" ").append(std::to_string(n)).append("(id " + id + ", never acknowledged)");
                continue;
            }
            ++receipts_missing;
            if (missing_list.size() < 400)
                missing_list.append(" ").append(std::to_string(n)).append("(id " + id + ", taken ")
                    .append(std::to_string(taken[n]))
                    .append(")");
        }
        else if (it->second > 1)
            ++receipts_doubled;
    }
    for (const auto &[id, count] : tally.receipts) receipts_strange += tally.answered.count(id) == 0;

    printf("%d cycles: %d submitted, %zu accepted, %d refused; centre took %zu (%d twice, %d never answered);"
           " receipts: %zu ids, %d twice, %d for unanswered submissions, %d never acknowledged\n",
           kCycles, next.load(), tally.accepted.size(), tally.refused, taken.size(), doubled, unanswered_taken,
           tally.receipts.size(), receipts_doubled, receipts_strange, receipts_unanswered);

    EXPECT_TRUE(tally.ids_given_twice.empty())
        << tally.ids_given_twice.size() << " ids given twice, e.g. " << tally.ids_given_twice.front();
    EXPECT_EQ(lost, 0) << "accepted but never delivered:" << lost_list;
    // A receipt zavd has answered is stored as its report for the client
    // first: none may be missing, crash or not.
    if (receipts_missing + receipts_unanswered > 0) printf("receipts never delivered:%s\n", missing_list.c_str());
    EXPECT_EQ(receipts_missing, 0) << "receipts acknowledged by zavd, never delivered:" << missing_list;
    EXPECT_EQ(receipts_unanswered, 0) << "messages without a receipt:" << missing_list;
    EXPECT_GT(tally.accepted.size(), (size_t)kCycles);  // the load was real

    EXPECT_EQ(gw.zavd().stop(), 0) << gw.zavd().stop_output() << gw.zavd().output();
    EXPECT_EQ(gw.zavd().output().find("Sanitizer"), std::string::npos) << gw.zavd().output();
}

}  // namespace
