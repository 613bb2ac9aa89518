// The built zavsink as the end-to-end tests run it, driven by the tests'
// own pipelined SMPP client (support/smppclient): every part of every
// message answered with its own id, one receipt per part carrying that id,
// the --record file holding each message taken; and the client's own
// splitting, window and broken-connection behaviour.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/net_pair.h"
#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using zavtest::SmppClient;
using zavtest::SmppMessage;

std::string hex_of(const std::string &s) {
    static const char *digits = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : s) {
        h.push_back(digits[c >> 4]);
        h.push_back(digits[c & 15]);
    }
    return h;
}

std::string upper(std::string s) {
    for (auto &c : s) c = (char)toupper((unsigned char)c);
    return s;
}

// Message n of a mixed load: GSM, UCS-2 and 8-bit, every seventh one long.
SmppMessage mixed_message(int n) {
    SmppMessage m;
    m.destination = "4791" + std::to_string(100000 + n);
    std::string text = "msg " + std::to_string(n) + " ";
    const size_t len = n % 7 == 0 ? 200 + (size_t)(n % 5) * 130 : 20;
    while (text.size() < len) text += "abcdefghij";
    text.resize(len);
    switch (n % 3) {
    case 0:
        m.data_coding = zavtest::kSmppGsm;
        m.text = text;
        break;
    case 1:
        m.data_coding = zavtest::kSmppUcs2;
        m.text = zavtest::smpp_ucs2(text.substr(0, len / 2));
        break;
    default:
        m.data_coding = zavtest::kSmppBinary;
        for (size_t i = 0; i < len; ++i) m.text.push_back((char)(n + i));
        break;
    }
    return m;
}

TEST(SmppClient, LongMessagesSplitWithAConcatenationHeader) {
    const struct {
        int coding;
        size_t octets;
        std::vector<size_t> parts;  // short_message sizes, header included
    } cases[] = {
        {zavtest::kSmppGsm, 160, {160}},
        {zavtest::kSmppGsm, 161, {159, 14}},
        {zavtest::kSmppGsm, 459, {159, 159, 159}},
        {zavtest::kSmppUcs2, 140, {140}},
        {zavtest::kSmppUcs2, 142, {140, 14}},
        {zavtest::kSmppBinary, 5 * 134, {140, 140, 140, 140, 140}},
        {zavtest::kSmppBinary, 0, {0}},
    };
    for (const auto &c : cases) {
        SmppMessage m;
        m.data_coding = c.coding;
        for (size_t i = 0; i < c.octets; ++i) m.text.push_back((char)('a' + i % 26));
        const std::vector<std::string> parts = zavtest::smpp_split_message(m, 0x1A7);
        ASSERT_EQ(parts.size(), c.parts.size()) << c.coding << "/" << c.octets;
        std::string joined;
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].size(), c.parts[i]);
            if (parts.size() == 1) {
                joined = parts[i];
                continue;
            }
            EXPECT_EQ(parts[i].substr(0, 6), std::string({5, 0, 3, (char)0xA7, (char)parts.size(), (char)(i + 1)}));
            joined += parts[i].substr(6);
        }
        EXPECT_EQ(joined, m.text);
    }
}

// The client against the running program: a mixed load through a window
// of 10, each part answered with a fresh id, each id receipted once, each
// part recorded with its octets.
TEST(SmppClientConcurrency, EveryPartIsAnsweredRecordedAndReceipted) {
    zavtest::TmpDir dir;
    const std::string record = dir.file("record");
    const int port = zavtest::free_tcp_port();
    zavtest::SinkProcess sink(port, {"--threads", "2", "--dlr", "--record", record});
    ASSERT_TRUE(sink.start()) << sink.output();

    SmppClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_EQ(client.bind("any", "thing"), 0u);
    client.set_window(10);
    const int kMessages = 150;
    std::map<std::string, std::string> text_of;  // tag -> the octets of each part, joined
    size_t parts = 0;
    for (int n = 0; n < kMessages; ++n) {
        SmppMessage m = mixed_message(n);
        const std::string tag = std::to_string(n);
        const auto seqs = client.submit(m, tag);
        ASSERT_EQ(seqs.size(), zavtest::smpp_split_message(m, 0).size());
        parts += seqs.size();
        for (const auto &p : zavtest::smpp_split_message(m, 0)) text_of[tag] += p.size() > 6 && seqs.size() > 1 ? p.substr(6) : p;
    }
    ASSERT_TRUE(client.wait_answered(60000));
    ASSERT_TRUE(client.wait_receipts(parts, 60000)) << client.receipt_count() << " of " << parts;

    std::set<std::string> ids;
    for (const auto &s : client.submits()) {
        EXPECT_TRUE(s.answered);
        EXPECT_EQ(s.status, 0u);
        EXPECT_FALSE(s.message_id.empty());
        EXPECT_LE(s.sent, s.answered_at);
        EXPECT_TRUE(ids.insert(s.message_id).second) << "id given twice: " << s.message_id;
    }
    EXPECT_EQ(ids.size(), parts);
    std::set<std::string> receipted;
    for (const auto &r : client.receipts()) {
        EXPECT_EQ(r.stat, "DELIVRD") << r.text;
        EXPECT_TRUE(ids.count(r.id)) << "receipt for an id never given: " << r.id;
        EXPECT_TRUE(receipted.insert(r.id).second) << "second receipt for " << r.id;
    }
    EXPECT_EQ(client.other_deliveries(), 0u);
    EXPECT_TRUE(client.unbind());
    EXPECT_FALSE(client.connected());

    // One recorded line per part, under the id it was answered with.
    std::map<std::string, std::string> recorded;  // id -> text in hex
    std::istringstream lines(zavtest::TmpDir::read(record));
    std::string id, src, dst, hex;
    int coding, esm;
    while (lines >> id >> src >> dst >> coding >> esm) {
        std::getline(lines, hex);
        hex.erase(0, hex.find_first_not_of(' '));
        EXPECT_TRUE(recorded.emplace(id, upper(hex)).second) << id;
    }
    EXPECT_EQ(recorded.size(), parts);
    std::map<std::string, std::string> joined;  // tag -> recorded octets without headers
    for (const auto &s : client.submits()) {
        auto it = recorded.find(s.message_id);
        ASSERT_NE(it, recorded.end()) << s.message_id;
        joined[s.tag] += s.parts > 1 ? it->second.substr(12) : it->second;
    }
    for (const auto &[tag, text] : text_of) EXPECT_EQ(joined[tag], hex_of(text)) << tag;
    sink.stop();
    EXPECT_FALSE(sink.running());
}

// The window holds back what does not fit; a peer that goes away ends the
// waits at once.
TEST(SmppClientConcurrency, WindowHoldsBackAndABrokenPeerEndsTheWaits) {
    zavtest::Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.ok());
    SmppClient client;
    ASSERT_TRUE(client.connect(std::stoi(listener.port())));
    int peer = listener.accept_one();
    ASSERT_GE(peer, 0);
    client.set_window(2);
    SmppMessage m;
    m.text = "hello";
    EXPECT_EQ(client.submit(m, "a").size(), 1u);
    EXPECT_EQ(client.submit(m, "b").size(), 1u);
    EXPECT_TRUE(client.submit(m, "c", 300).empty());
    EXPECT_EQ(client.outstanding(), 2u);
    EXPECT_FALSE(client.wait_answered(100));

    close(peer);
    EXPECT_FALSE(client.wait_answered(30000));
    EXPECT_FALSE(client.connected());
    EXPECT_TRUE(client.submit(m, "d", 30000).empty());
    for (const auto &s : client.submits()) {
        EXPECT_FALSE(s.answered);
        EXPECT_EQ(s.status, zavtest::kSmppNoAnswer);
    }
}

}  // namespace
