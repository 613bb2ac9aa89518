// An outgoing SMPP session that ends under messages in flight, through the
// real zavd: refreshes (which close every session) while a client keeps
// ten submissions outstanding and a message centre answers slowly, and a
// centre that cuts its connection while the gateway writes to it.  What
// the client was told was taken reaches the centre, and reaches it once:
// a session closed by a refresh waits for the answers of what it sent, a
// message whose write found the connection gone is sent again over the
// next one, and once the gateway has stopped nothing waits to be sent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/net_pair.h"
#include "support/peerkit.h"
#include "support/smppclient.h"
#include "support/smppgateway.h"
#include "support/smppraw.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using namespace std::chrono_literals;
using zavtest::SmppClient;
using zavtest::SmppMessage;

// A user's text: every character a user may send, in UCS-2 (big-endian).
std::string user_text(int n) {
    std::string out = zavtest::smpp_ucs2("message " + std::to_string(n) + " @$_{}~");
    out += std::string("\x00\xE9\x20\xAC", 4);  // é €
    return out;
}

// Destination of message n: the message's name at the centre.
std::string destination(int n) { return "4793" + std::to_string(100000 + n); }

// zavd with an incoming SMPP connector for the client and an outgoing one
// to the centre on centre_port; every message goes from one to the other.
class OutGateway {
public:
    explicit OutGateway(int centre_port, const std::string &extra_out = "")
        : in_port_(zavtest::free_tcp_port()), zavd_(dir_.path()) {
        zavd_.write_file("users.txt", "alice secret1\n");
        zavd_.write_file("routing.txt", "smppin smppout\n");
        zavd_.write_config("ROUTING=" + dir_.file("routing.txt") +
                           "\n"
                           "CONNECTOR smppin <\n"
                           "PROTOCOL=SMPP\n"
                           "TYPE=INCOMING\n"
                           "INSTANCES=4\n"
                           "WINDOWSIZE=10\n"
                           "ADDRESS=127.0.0.1:" + std::to_string(in_port_) + "\n"
                           "USERS=" + dir_.file("users.txt") + "\n"
                           ">\n"
                           "CONNECTOR smppout <\n"
                           "PROTOCOL=SMPP\n"
                           "TYPE=OUTGOING\n"
                           "INSTANCES=1\n"
                           "ADDRESS=127.0.0.1:" + std::to_string(centre_port) + "\n"
                           "USERNAME=zav\n"
                           "PASSWORD=zavpw\n"
                           "WINDOWSIZE=10\n" +
                           extra_out + ">\n");
    }
    zavtest::ZavdProcess &zavd() { return zavd_; }
    int port() const { return in_port_; }
    std::string error_lines() const { return zavtest::error_lines(zavd_); }
    // Stops zavd, starts it again on the same spool and stops it: true
    // when that start found nothing queued (nothing left to send again).
    ::testing::AssertionResult stops_with_nothing_queued() {
        if (zavd_.stop() != 0) return ::testing::AssertionFailure() << "stop: " << zavd_.stop_output();
        if (!zavd_.start()) return ::testing::AssertionFailure() << "restart: " << zavd_.output();
        const std::string log = zavd_.log();
        const size_t loaded = log.rfind("queues_load: Done in ");
        const bool empty = loaded != std::string::npos && log.find(" 0 entries", loaded) != std::string::npos &&
                           log.find(" 0 entries", loaded) < log.find('\n', loaded);
        zavd_.stop();
        if (!empty)
            return ::testing::AssertionFailure()
                   << "queued after the stop: " << (loaded == std::string::npos ? "?" : log.substr(loaded, 120));
        return ::testing::AssertionSuccess();
    }

private:
    zavtest::TmpDir dir_;
    int in_port_;
    zavtest::ZavdProcess zavd_;
};

// A client that submits messages first to last, each once, with ten
// outstanding; a session the gateway closes (a refresh closes every
// session) is replaced by a new one, and the messages whose submission
// was not answered are left (a new submission would be another message).
class Submitter {
public:
    // room(next) tells whether message next may be submitted now (the
    // client keeps pace with the centre rather than fill the queues).
    Submitter(int port, int count, std::function<bool(int)> room)
        : port_(port), count_(count), room_(std::move(room)) {}
    ~Submitter() { join(); }

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // No message after the ones submitted.
    void stop() { stop_ = true; }
    // Messages answered so far (taken or not).
    int answered() const { return answered_.load(); }
    bool done() const { return done_.load(); }
    // Messages the gateway took (answered with status 0), by number.
    std::set<int> taken() const {
        std::lock_guard<std::mutex> l(lock_);
        return taken_;
    }
    std::string trouble() const {
        std::lock_guard<std::mutex> l(lock_);
        return trouble_;
    }

private:
    void run() {
        int next = 0;
        int failed_binds = 0;
        while (next < count_ && !stop_ && failed_binds < 50) {
            auto client = std::make_unique<SmppClient>();
            client->set_keepalive(2000);
            if (!client->connect(port_, 30000) || client->bind("alice", "secret1") != 0) {
                failed_binds++;
                note("bind failed");
                continue;
            }
            client->set_window(10);
            while (next < count_ && !stop_) {
                if (!room_(next)) {
                    std::this_thread::sleep_for(20ms);
                    continue;
                }
                SmppMessage m;
                m.destination = destination(next);
                m.data_coding = zavtest::kSmppUcs2;
                m.text = user_text(next);
                m.registered_delivery = 0;
                if (client->submit(m, std::to_string(next)).size() != 1) break;
                next++;
            }
            client->wait_answered(60000);
            collect(*client);
        }
        done_ = true;
    }
    void collect(const SmppClient &client) {
        std::lock_guard<std::mutex> l(lock_);
        for (const auto &s : client.submits()) {
            if (!s.answered) continue;
            answered_++;
            if (s.status == 0) taken_.insert(std::stoi(s.tag));
        }
    }
    void note(const std::string &what) {
        std::lock_guard<std::mutex> l(lock_);
        trouble_ += what + "\n";
    }

    int port_, count_;
    std::function<bool(int)> room_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::atomic<int> answered_{0};
    std::atomic<bool> done_{false};
    mutable std::mutex lock_;
    std::set<int> taken_;
    std::string trouble_;
};

// How often the centre took each message, by number.
std::map<int, int> arrivals(const std::vector<zavtest::SinkTaken> &taken) {
    std::map<int, int> out;
    for (const auto &t : taken)
        if (t.destination.rfind("4793", 0) == 0) out[std::stoi(t.destination.substr(4)) - 100000]++;
    return out;
}

// Messages the client was told were taken that the centre does not have
// (missing) or has more than once (twice); empty when all is well.
std::string compare(const std::set<int> &taken, const std::map<int, int> &arrived) {
    std::string missing, twice;
    for (int n : taken)
        if (arrived.count(n) == 0) missing += " " + std::to_string(n);
    for (const auto &[n, times] : arrived)
        if (times > 1) twice += " " + std::to_string(n) + "x" + std::to_string(times);
    if (missing.empty() && twice.empty()) return "";
    return "missing:" + missing + "\ntwice:" + twice + "\n";
}

// Refreshes while a client keeps ten submissions in flight and the centre
// answers each up to two seconds late: every refresh closes the outgoing
// session with submissions outstanding.  Each message the client was told
// was taken arrives at the centre once, and nothing is left to send again.
TEST(SmppOutCloseRoad, RefreshesWithSubmissionsInFlightDeliverEachTakenMessageOnce) {
    constexpr int kMessages = 2000;
    constexpr int kRefreshes = 6;
    zavtest::TmpDir sinkdir;
    const std::string record = sinkdir.file("sink.record");
    zavtest::SinkProcess sink(zavtest::free_tcp_port(), {"--responsedelay", "2", "--record", record});
    ASSERT_TRUE(sink.start()) << sink.output();
    OutGateway gw(sink.port());
    ASSERT_TRUE(gw.zavd().start()) << gw.zavd().output() << gw.zavd().log();

    // At most 40 messages on their way: every refresh finds the session busy.
    Submitter client(gw.port(), kMessages, [&](int next) {
        return next < 40 || zavtest::sink_taken(record).size() + 40 > static_cast<size_t>(next);
    });
    client.start();
    for (int i = 1; i <= kRefreshes; i++) {
        // Each refresh once the centre has taken more since the last one:
        // the outgoing session is bound and busy when it comes.
        const size_t before = zavtest::sink_taken(record).size();
        ASSERT_TRUE(zavtest::wait_for([&] { return zavtest::sink_taken(record).size() >= before + 30; }, 120s))
            << "refresh " << i << "\n" << gw.error_lines() << client.trouble();
        std::string out;
        EXPECT_EQ(gw.zavd().run({"--refresh"}, &out), 0) << out;
    }
    client.stop();
    ASSERT_TRUE(zavtest::wait_for([&] { return client.done(); }, 300s)) << client.trouble() << gw.error_lines();
    client.join();
    const std::set<int> taken = client.taken();
    EXPECT_GE(taken.size(), static_cast<size_t>(30 * kRefreshes)) << client.trouble();
    ASSERT_TRUE(zavtest::wait_for(
        [&] {
            const auto arrived = arrivals(zavtest::sink_taken(record));
            for (int n : taken)
                if (arrived.count(n) == 0) return false;
            return true;
        },
        300s))
        << compare(taken, arrivals(zavtest::sink_taken(record))) << gw.error_lines();
    EXPECT_TRUE(gw.stops_with_nothing_queued());
    EXPECT_EQ(compare(taken, arrivals(zavtest::sink_taken(record))), "");
    EXPECT_EQ(gw.zavd().output().find("Sanitizer"), std::string::npos) << gw.zavd().output();
    EXPECT_EQ(gw.error_lines(), "");
}

// The destination and the part number (1 when it has none) of a
// submit_sm's body.
struct SubmitSeen {
    std::string destination;
    int part = 1;
};
SubmitSeen read_submit(const std::string &body) {
    SubmitSeen out;
    size_t at = 0;
    auto cstr = [&] {
        const size_t end = body.find('\0', at);
        std::string v = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? body.size() : end + 1;
        return v;
    };
    cstr();   // service_type
    at += 2;  // source ton, npi
    cstr();
    at += 2;  // destination ton, npi
    out.destination = cstr();
    const int esm_class = at < body.size() ? static_cast<unsigned char>(body[at]) : 0;
    at += 3;  // esm_class, protocol_id, priority_flag
    cstr();   // schedule_delivery_time
    cstr();   // validity_period
    at += 4;  // registered_delivery, replace_if_present, data_coding, sm_default_msg_id
    at += 1;  // sm_length
    // 05 00 03 ref count seq in front of the text of a part.
    if ((esm_class & 0x40) != 0 && at + 6 <= body.size()) out.part = static_cast<unsigned char>(body[at + 5]);
    return out;
}

// A message centre of the test's own: it answers binds, enquire_links and
// each submit_sm at once, and on each of its first `cuts` connections,
// once it has taken two messages there, it resets the connection as the
// first part of the next one arrives (that part not taken): the gateway,
// pausing MSGDELAY between a message's parts, writes the second part into
// a connection that is gone.
class CuttingCentre {
public:
    explicit CuttingCentre(int cuts) : listener_("127.0.0.1"), cuts_left_(cuts) {
        thread_ = std::thread([this] { run(); });
    }
    ~CuttingCentre() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return std::stoi(listener_.port()); }
    int cuts_left() const { return cuts_left_.load(); }
    // Parts taken, by destination ("1", "2" in the order they came).
    std::map<std::string, std::string> taken() const {
        std::lock_guard<std::mutex> l(lock_);
        return taken_;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{listener_.fd(), POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            const int fd = listener_.accept_one();
            if (fd < 0) continue;
            // Each answer leaves at once: none is still unsent at a reset.
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            zavtest::SmppRawClient conn;
            conn.adopt(fd);
            serve(conn);
        }
    }
    void serve(zavtest::SmppRawClient &conn) {
        const bool cut = cuts_left_ > 0;
        int whole = 0;
        while (!stop_) {
            pollfd p{conn.fd(), POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            auto pdu = conn.read(10000);
            if (pdu == nullptr) return;  // closed
            if (pdu->cmd == 0x02 || pdu->cmd == 0x09) {
                conn.send(0x80000000 | pdu->cmd, pdu->seq, zavtest::smpp_cstr("centre"));
            } else if (pdu->cmd == 0x15) {
                conn.send(0x80000015, pdu->seq, "");
            } else if (pdu->cmd == 0x06) {
                conn.send(0x80000006, pdu->seq, "");
                return;
            } else if (pdu->cmd == 0x04) {
                const SubmitSeen seen = read_submit(pdu->body);
                if (cut && whole == 2 && seen.part == 1) {
                    cuts_left_--;
                    struct linger off = {1, 0};
                    setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
                    conn.close();
                    return;
                }
                {
                    std::lock_guard<std::mutex> l(lock_);
                    taken_[seen.destination] += std::to_string(seen.part);
                }
                if (seen.part == 2) whole++;
                conn.send(0x80000004, pdu->seq, zavtest::smpp_cstr("c" + std::to_string(++ids_)));
            }
        }
    }

    zavtest::Listener listener_;
    std::atomic<int> cuts_left_;
    std::atomic<bool> stop_{false};
    int ids_ = 0;
    mutable std::mutex lock_;
    std::map<std::string, std::string> taken_;
    std::thread thread_;
};

// A centre that resets the connection while the gateway writes a message
// (between its two parts): the message, taken from the client, is not
// failed but goes out whole over the next connection, and every message
// arrives once.
TEST(SmppOutCloseRoad, AMessageCutMidWriteArrivesAfterTheReconnect) {
    constexpr int kMessages = 30;
    constexpr int kCuts = 5;
    CuttingCentre centre(kCuts);
    // The gateway cuts each message into two parts of at most 33
    // characters, and pauses 200 ms after each part it writes.
    OutGateway gw(centre.port(), "MSGDELAY=2\nMESSAGELENGTH=40\n");
    ASSERT_TRUE(gw.zavd().start()) << gw.zavd().output() << gw.zavd().log();
    SmppClient client;
    ASSERT_TRUE(client.connect(gw.port()));
    ASSERT_EQ(client.bind("alice", "secret1"), 0u) << gw.zavd().log();
    client.set_window(10);
    std::set<std::string> sent;
    for (int n = 0; n < kMessages; n++) {
        SmppMessage m;
        m.destination = destination(n);
        m.text = "message " + std::to_string(n) + " @$_{}~";
        while (m.text.size() < 50) m.text += static_cast<char>('a' + m.text.size() % 26);
        m.registered_delivery = 0;
        ASSERT_EQ(client.submit(m, m.destination).size(), 1u) << gw.error_lines();
        sent.insert(m.destination);
    }
    ASSERT_TRUE(client.wait_answered(60000)) << gw.error_lines();
    for (const auto &s : client.submits()) ASSERT_EQ(s.status, 0u) << s.tag;
    EXPECT_TRUE(zavtest::wait_for(
        [&] {
            const auto taken = centre.taken();
            for (const auto &d : sent)
                if (taken.count(d) == 0 || taken.at(d).size() < 2) return false;
            return true;
        },
        120s))
        << gw.error_lines();
    EXPECT_EQ(centre.cuts_left(), 0);
    EXPECT_TRUE(gw.stops_with_nothing_queued());
    std::string wrong;
    for (const auto &[d, parts] : centre.taken())
        if (parts != "12") wrong += " " + d + ":" + parts;
    EXPECT_EQ(wrong, "") << "each message's parts, once each, in order";
    EXPECT_EQ(gw.zavd().output().find("Sanitizer"), std::string::npos) << gw.zavd().output();
}

}  // namespace
