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
#include "support/smppgateway.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCycles = 8;
constexpr int kWindow = 10;
constexpr int kDestinations = 7;

std::string s(const vbuf_t &v) { return std::string(vbuf_tostring(&v), vbuf_length(&v)); }

std::string destination(int n) { return "4692" + std::to_string(100000 + n % kDestinations); }

// A UCP client with a window of submissions; notifications are
// acknowledged and counted as they come.
class CrashClient {
public:
    struct Sent {
        int n;
        std::string dest;
    };
    ~CrashClient() { close(); }

    bool connect_to(int port, int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            fd_ = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
                reader_ = std::thread([this] { read_loop(); });
                return true;
            }
            ::close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    bool login(const std::string &user, const std::string &pw) {
        login_ok_ = 0;
        if (!write(60, 'O', [&](ucp_op_t *op) {
                vbuf_append(&op->field_oadc, user.c_str());
                op->field_styp = 1;
                vbuf_appendhex2(&op->field_pwd, pw.data(), static_cast<int>(pw.size()));
                vbuf_append(&op->field_vers, "0100");
            }, next_trn()))
            return false;
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (login_ok_ == 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return login_ok_ == 1;
    }
    // Submits message n, waiting while the window is full; false once the
    // connection is gone.
    bool submit(int n) {
        std::unique_lock<std::mutex> l(lock_);
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (outstanding_.size() >= kWindow && !gone_ && Clock::now() < end) {
            l.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            l.lock();
        }
        if (gone_ || outstanding_.size() >= kWindow) return false;
        int trn = 0;
        do trn = next_trn();
        while (outstanding_.count(trn) != 0);
        const std::string dest = destination(n);
        outstanding_[trn] = Sent{n, dest};
        l.unlock();
        const std::string text = "crash " + std::to_string(n) + " " + std::string(20, 'x');
        return write(51, 'O', [&](ucp_op_t *op) {
            vbuf_append(&op->field_adc, dest.c_str());
            vbuf_append(&op->field_oadc, "4790000000");
            op->field_nrq = 1;
            op->field_nt = 3;
            op->field_mt = 3;
            vbuf_appendhex2(&op->field_msg, text.data(), static_cast<int>(text.size()));
        }, trn);
    }
    void close() {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            if (reader_.joinable()) reader_.join();
            ::close(fd_);
            fd_ = -1;
        }
    }

    // What the client saw: acknowledged ids (destination:stamp) with their
    // message numbers, refusals, and notifications by id.
    std::mutex lock_;
    std::vector<std::pair<std::string, int>> acked;
    int refused = 0;
    std::vector<std::string> notified;

private:
    int next_trn() { return trn_ = trn_ % 99 + 1; }

    bool write(int ot, char o_r, const std::function<void(ucp_op_t *)> &fill, int trn) {
        char buf[UCP_READ_BUFSIZE];
        ucp_op_t op;
        ucp_op_init(&op, buf, sizeof buf);
        op.header.trn = trn;
        op.header.operation = ot;
        op.header.o_r = o_r;
        fill(&op);
        vbuf_t out;
        vbuf_init0(&out);
        ucp_op_encode(&op, &out, o_r == 'R' ? 1 : 0);
        std::lock_guard<std::mutex> w(write_lock_);
        const bool ok = fd_ >= 0 && ::send(fd_, vbuf_tostring(&out), vbuf_length(&out), MSG_NOSIGNAL) == vbuf_length(&out);
        vbuf_freeptr(&out);
        ucp_op_clear(&op);
        return ok;
    }

    void read_loop() {
        std::string in;
        char chunk[4096];
        for (;;) {
            const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            in.append(chunk, static_cast<size_t>(got));
            for (;;) {
                const size_t stx = in.find('\x02');
                const size_t etx = stx == std::string::npos ? std::string::npos : in.find('\x03', stx);
                if (etx == std::string::npos) break;
                char buf[UCP_READ_BUFSIZE];
                ucp_op_t op;
                ucp_op_init(&op, buf, sizeof buf);
                if (ucp_decode(&op, in.data() + stx, static_cast<int>(etx - stx + 1)) == 0) take(&op);
                ucp_op_clear(&op);
                in.erase(0, etx + 1);
            }
        }
        std::lock_guard<std::mutex> l(lock_);
        gone_ = true;
        if (login_ok_ == 0) login_ok_ = -1;
    }

    void take(ucp_op_t *op) {
        const int ot = op->header.operation;
        if (op->header.o_r == 'O') {
            if (ot == 53) {
                {
                    std::lock_guard<std::mutex> l(lock_);
                    notified.push_back(s(op->field_oadc) + ":" + s(op->field_scts));
                }
                const int trn = op->header.trn;
                write(53, 'R', [](ucp_op_t *r) { r->a_or_n = 'A'; }, trn);
            }
            return;
        }
        if (ot == 60) {
            login_ok_ = op->a_or_n == 'A' ? 1 : -1;
            return;
        }
        if (ot != 51) return;
        std::lock_guard<std::mutex> l(lock_);
        auto it = outstanding_.find(op->header.trn);
        if (it == outstanding_.end()) return;
        if (op->a_or_n == 'A')
            acked.emplace_back(s(op->field_adc) + ":" + s(op->field_scts), it->second.n);
        else
            ++refused;
        outstanding_.erase(it);
    }

    int fd_ = -1;
    int trn_ = 0;
    std::thread reader_;
    std::mutex write_lock_;
    std::map<int, Sent> outstanding_;
    bool gone_ = false;
    std::atomic<int> login_ok_{0};
};

struct Tally {
    std::map<std::string, int> answered;  // id -> message number
    std::set<int> accepted;
    std::vector<std::string> ids_given_twice;
    std::map<std::string, int> notifications;
    int refused = 0;

    void add(CrashClient &c) {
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
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\nDLR_DELAY=0\n"
                      "CONNECTOR ucpin <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=4\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(port) + "\nUSERS=" + dir.file("users.txt") + "\n>\n"
                      "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nWINDOWSIZE=10\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(sink_port) + "\nUSERNAME=zav\nPASSWORD=zavpw\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    const unsigned seed = (unsigned)std::chrono::system_clock::now().time_since_epoch().count();
    std::mt19937 rng(seed);
    printf("seed %u\n", seed);
    Tally tally;
    std::atomic<int> next{0};

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        CrashClient client;
        ASSERT_TRUE(client.connect_to(port, 30000)) << "cycle " << cycle;
        ASSERT_TRUE(client.login("alice", "Alice-pw-1")) << "cycle " << cycle << zavd.log();
        std::atomic<bool> stop{false};
        std::thread load([&] {
            while (!stop.load())
                if (!client.submit(next.fetch_add(1))) break;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1200));
        zavd.kill9();
        stop = true;
        load.join();
        client.close();
        tally.add(client);
        ASSERT_TRUE(zavd.start()) << "restart " << cycle << "\n" << zavd.output() << zavd.log();
    }

    // The last client stays until every notification it is owed has come
    // (or nothing more comes for a long while).
    CrashClient last;
    ASSERT_TRUE(last.connect_to(port, 30000));
    ASSERT_TRUE(last.login("alice", "Alice-pw-1"));
    auto owed = [&] {
        tally.add(last);
        return tally.answered.size() - tally.notified();
    };
    size_t left = owed();
    auto progress = Clock::now();
    while (left > 0 && Clock::now() - progress < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const size_t now = owed();
        if (now < left) progress = Clock::now();
        left = now;
    }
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
            if (lost_list.size() < 200) lost_list += " " + std::to_string(n);
        }
    for (const auto &[n, count] : taken) doubled += count > 1;
    int missing = 0, twice = 0;
    std::string missing_list;
    for (const auto &[id, n] : tally.answered) {
        auto it = tally.notifications.find(id);
        if (it == tally.notifications.end()) {
            ++missing;
            if (missing_list.size() < 300) missing_list += " " + std::to_string(n) + "(" + id + ")";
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
