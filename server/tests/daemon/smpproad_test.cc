// One message's road through real processes: an SMPP client binds to zavd's
// incoming connector, zavd routes each message to its outgoing connector,
// zavsink takes it and sends a receipt, zavd matches the receipt and hands
// it back to the client.  A mixed load (GSM, UCS-2, 8-bit, long messages
// of 2 to 5 parts) must come back with one final receipt per message id
// the client was given, and once zavd has stopped cleanly its spool holds
// nothing queued.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/answerorder.h"
#include "support/smppclient.h"
#include "support/smppgateway.h"

namespace {

using zavtest::SmppClient;
using zavtest::SmppMessage;
using Clock = std::chrono::steady_clock;

// Message n of the load: every third GSM, UCS-2 or 8-bit; every tenth long
// (2 to 5 parts).  The text starts with the message's number.
SmppMessage road_message(int n) {
    SmppMessage m;
    m.destination = "4791" + std::to_string(200000 + n);
    const int parts = n % 10 == 0 ? 2 + (n / 10) % 4 : 1;
    std::string text = "road " + std::to_string(n) + ":";
    switch (n % 3) {
    case 0: {
        m.data_coding = zavtest::kSmppGsm;
        const size_t len = parts == 1 ? 40 : 153 * (size_t)(parts - 1) + 20;
        while (text.size() < len) text += " abc";
        text.resize(len);
        m.text = text;
        break;
    }
    case 1: {
        m.data_coding = zavtest::kSmppUcs2;
        const size_t chars = parts == 1 ? 30 : 67 * (size_t)(parts - 1) + 10;
        while (text.size() < chars) text += " xyz";
        text.resize(chars);
        m.text = zavtest::smpp_ucs2(text);
        break;
    }
    default: {
        m.data_coding = zavtest::kSmppBinary;
        const size_t len = parts == 1 ? 50 : 134 * (size_t)(parts - 1) + 30;
        m.text = text;
        for (size_t i = m.text.size(); i < len; ++i) m.text.push_back((char)(i * 7 + n));
        break;
    }
    }
    return m;
}

TEST(SmppRoadEndToEnd, EveryMessageComesBackWithOneReceiptAndTheSpoolEndsEmpty) {
    const int kMessages = 1000;
    zavtest::SmppGateway gw;
    ASSERT_TRUE(gw.start()) << gw.zavd().output() << gw.zavd().log() << gw.sink().output();

    SmppClient client;
    client.set_keepalive(2000);
    ASSERT_TRUE(client.connect(gw.port())) << gw.zavd().log();
    ASSERT_EQ(client.bind(gw.user, gw.password), 0u) << gw.zavd().log();
    client.set_window(10);
    const auto start = Clock::now();
    size_t sent = 0;
    for (int n = 0; n < kMessages; ++n) {
        const SmppMessage m = road_message(n);
        const auto seqs = client.submit(m, std::to_string(n));
        ASSERT_EQ(seqs.size(), zavtest::smpp_split_message(m, 0).size()) << "message " << n << "\n" << gw.error_lines();
        sent += seqs.size();
    }
    ASSERT_TRUE(client.wait_answered(120000)) << client.outstanding() << " unanswered\n" << gw.error_lines();
    const auto answered = Clock::now();

    // Each id the client was given is receipted exactly once.
    std::map<std::string, int> given;  // id -> receipts
    for (const auto &s : client.submits()) {
        ASSERT_EQ(s.status, 0u) << "submit " << s.seq << " of " << s.tag;
        ASSERT_FALSE(s.message_id.empty());
        ASSERT_TRUE(given.emplace(s.message_id, 0).second) << "id given twice: " << s.message_id;
    }
    const size_t ids = given.size();
    const bool all = client.wait_receipts(ids, 120000);
    const auto receipted = Clock::now();
    std::vector<std::string> strangers;
    for (const auto &r : client.receipts()) {
        auto it = given.find(r.id);
        if (it == given.end())
            strangers.push_back(r.id);
        else
            ++it->second;
        EXPECT_EQ(r.stat, "DELIVRD") << r.text;
    }
    EXPECT_TRUE(all) << client.receipt_count() << " receipts for " << ids << " ids; connection: "
                     << client.end_reason() << "\n" << gw.error_lines();
    EXPECT_TRUE(strangers.empty()) << strangers.size() << " receipts for ids never given, e.g. " << strangers.front();
    int missing = 0, doubled = 0;
    for (const auto &[id, count] : given) {
        missing += count == 0;
        doubled += count > 1;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(doubled, 0);

    // The centre took every part once, and each message's first part once.
    size_t parts_expected = 0;
    for (int n = 0; n < kMessages; ++n) parts_expected += zavtest::smpp_split_message(road_message(n), 0).size();
    const auto taken = gw.taken();
    EXPECT_EQ(taken.size(), parts_expected);
    std::map<int, int> firsts;  // message number -> first parts taken
    for (const auto &t : taken) {
        std::string text = t.text;
        if ((t.esm_class & 0x40) != 0 && !text.empty()) text.erase(0, (size_t)(unsigned char)text[0] + 1);
        if (t.data_coding == zavtest::kSmppUcs2) {
            std::string narrow;
            for (size_t i = 1; i < text.size(); i += 2) narrow.push_back(text[i]);
            text = narrow;
        }
        int n = -1;
        if (text.rfind("road ", 0) == 0) n = atoi(text.c_str() + 5);
        if (n >= 0) ++firsts[n];
    }
    for (int n = 0; n < kMessages; ++n) EXPECT_EQ(firsts[n], 1) << "message " << n;

    EXPECT_TRUE(client.unbind());
    const double secs = std::chrono::duration<double>(answered - start).count();
    const double all_secs = std::chrono::duration<double>(receipted - start).count();
    printf("%zu submit_sm answered in %.2f s (%.0f/s); all %zu receipts after %.2f s\n", sent, secs, sent / secs,
           ids, all_secs);

    EXPECT_EQ(gw.zavd().stop(), 0) << gw.zavd().stop_output() << gw.zavd().output();
    EXPECT_EQ(gw.zavd().output().find("Sanitizer"), std::string::npos) << gw.zavd().output();
    EXPECT_EQ(gw.error_lines(), "");

    // Started again on the same spool, it finds nothing queued.
    ASSERT_TRUE(gw.zavd().start());
    const std::string log = gw.zavd().log();
    const size_t loaded = log.rfind("queues_load: Done in ");
    ASSERT_NE(loaded, std::string::npos);
    EXPECT_NE(log.find(" 0 entries", loaded), std::string::npos) << log.substr(loaded, 200);
    EXPECT_EQ(gw.zavd().stop(), 0);
}

// A centre that sends each receipt the moment it answers the message, and
// no report delay in zavd: the receipt races the answer to the client's
// own submission back to the client.  The client binds several times as
// one user, as a client spreading its load does, and a receipt goes out on
// whichever of its sessions is free: none may come before the
// submit_sm_resp that gives its id, on any of them.
TEST(SmppRoadAnswerOrder, NoReceiptReachesItsClientBeforeTheAnswerToItsSubmission) {
    constexpr int kBinds = 4;
    constexpr int kPerBind = 200;
    zavtest::SmppGateway gw("DLR_DELAY=0\nIDWINDOW=10000\n", "INSTANCES=4\nWINDOWSIZE=100\n", "WINDOWSIZE=100\n");
    ASSERT_TRUE(gw.start()) << gw.zavd().output() << gw.zavd().log() << gw.sink().output();

    // What the client's sessions read, in the order it reached them (they
    // read in turns).
    zavtest::OrderSeen seen;
    std::vector<std::unique_ptr<SmppClient>> binds;
    for (int i = 0; i < kBinds; ++i) {
        binds.push_back(std::make_unique<SmppClient>());
        SmppClient &c = *binds.back();
        c.set_read_turns(&seen.turns);
        c.set_lean(
            [&](const zavtest::SmppSubmit &s) {
                std::lock_guard<std::mutex> g(seen.lock);
                if (s.status == 0) seen.answered.insert(s.message_id);
            },
            [&](const zavtest::SmppReceipt &r) {
                std::lock_guard<std::mutex> g(seen.lock);
                seen.report(r.id);
            });
        ASSERT_TRUE(c.connect(gw.port())) << gw.zavd().log();
        ASSERT_EQ(c.bind(gw.user, gw.password), 0u) << gw.zavd().log();
        c.set_window(100);
    }
    std::vector<std::thread> senders;
    for (int i = 0; i < kBinds; ++i) {
        senders.emplace_back([&binds, i] {
            for (int n = 0; n < kPerBind; ++n) {
                SmppMessage m;
                m.destination = "4792" + std::to_string(100000 + i * kPerBind + n);
                m.text = "order " + std::to_string(n);
                if (binds[i]->submit(m).size() != 1) return;
            }
        });
    }
    for (auto &t : senders) t.join();
    for (auto &c : binds) ASSERT_TRUE(c->wait_answered(120000)) << c->outstanding() << " unanswered\n" << gw.error_lines();
    {
        std::lock_guard<std::mutex> g(seen.lock);
        ASSERT_EQ(seen.answered.size(), (size_t)(kBinds * kPerBind));
    }
    EXPECT_TRUE(zavtest::wait_for(
        [&] {
            std::lock_guard<std::mutex> g(seen.lock);
            return seen.judged >= (size_t)(kBinds * kPerBind);
        },
        std::chrono::seconds(120)))
        << gw.error_lines();
    {
        std::lock_guard<std::mutex> g(seen.lock);
        EXPECT_EQ(seen.reported, (size_t)(kBinds * kPerBind));
        printf("%zu of %zu receipts came before their answer\n", seen.early, seen.reported);
        EXPECT_EQ(seen.early, 0u) << "receipts read before the answer giving their id, e.g. " << seen.example;
    }
    for (auto &c : binds) EXPECT_TRUE(c->unbind());
    EXPECT_EQ(gw.zavd().stop(), 0) << gw.zavd().stop_output() << gw.zavd().output();
    EXPECT_EQ(gw.error_lines(), "");
}

// Past the queues' soft limit every submission is answered 100 ms late,
// but the reader does not stop reading for each one: what the client sent
// behind a paused submission (more submissions, the answers to its
// receipts) is taken in the same round and paused for once.  A client
// that keeps its window full is then answered a window per pause, and its
// receipts keep flowing, instead of one message per 100 ms (which kept the
// receipts queued, and so the queues past the limit, for good).
TEST(SmppRoadSoftLimit, AFullWindowIsAnsweredPerPauseAndReceiptsKeepFlowing) {
    constexpr int kMessages = 300;
    zavtest::SmppGateway gw("DLR_DELAY=0\nIDWINDOW=10000\nMAXTOTALQUEUESIZE_SOFT=1\n", "WINDOWSIZE=50\n",
                            "WINDOWSIZE=50\n");
    ASSERT_TRUE(gw.start()) << gw.zavd().output() << gw.zavd().log() << gw.sink().output();
    SmppClient c;
    std::mutex lock;
    std::vector<double> answer_ms;
    c.set_lean(
        [&](const zavtest::SmppSubmit &s) {
            std::lock_guard<std::mutex> g(lock);
            answer_ms.push_back(std::chrono::duration<double, std::milli>(s.answered_at - s.sent).count());
        },
        [](const zavtest::SmppReceipt &) {});
    ASSERT_TRUE(c.connect(gw.port())) << gw.zavd().log();
    ASSERT_EQ(c.bind(gw.user, gw.password), 0u) << gw.zavd().log();
    c.set_window(50);
    const auto t0 = Clock::now();
    for (int n = 0; n < kMessages; ++n) {
        SmppMessage m;
        m.destination = "4793" + std::to_string(100000 + n);
        m.text = "soft " + std::to_string(n);
        ASSERT_EQ(c.submit(m).size(), 1u) << gw.error_lines();
    }
    ASSERT_TRUE(c.wait_answered(120000)) << gw.error_lines();
    ASSERT_TRUE(c.wait_receipts(kMessages, 120000)) << c.receipt_count() << " receipts\n" << gw.error_lines();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // One message per pause would take 30 s.
    EXPECT_LT(seconds, 15.0) << "answers and receipts of " << kMessages << " messages";
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(answer_ms.size(), (size_t)kMessages);
    std::nth_element(answer_ms.begin(), answer_ms.begin() + kMessages / 2, answer_ms.end());
    EXPECT_GE(answer_ms[kMessages / 2], 95.0) << "submissions past the soft limit are answered 100 ms late";
    EXPECT_TRUE(c.unbind());
    EXPECT_EQ(gw.zavd().stop(), 0) << gw.zavd().stop_output() << gw.zavd().output();
    EXPECT_EQ(gw.error_lines(), "");
}

}  // namespace
