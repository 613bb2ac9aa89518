// The answer-order road shared by the UCP, CIMD2 and OIS road tests: four
// sessions of one account submit 150 messages each through an incoming
// connector routed to zavsink over SMPP, with no report delay in zavd and
// a centre that sends every receipt the moment it answers, so each report
// races the answer to its own submission back to the client on whichever
// of its sessions is free.  None may come before that answer.
//
// Client is the protocol's own test client (connect_to, login, submit,
// outstanding, close); its sessions share an OrderSeen, and read in its
// turns: a report counts as early only if its answer had not reached any
// of them when the report was read.  OrderSession below is such a client
// over a raw socket, less its protocol's framing, log-in and taking.
#ifndef ZAV_TESTS_SUPPORT_ANSWERORDER_H
#define ZAV_TESTS_SUPPORT_ANSWERORDER_H

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/peerkit.h"
#include "support/readturns.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace zavtest {

// The names of a process's threads (each once).
inline std::set<std::string> thread_names(pid_t pid) {
    std::set<std::string> names;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &task : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        if (std::getline(in, name)) names.insert(name);
    }
    return names;
}

// What the sessions of one client read, shared by them: the fields under
// lock; turns are the sessions' reading.
struct OrderSeen {
    std::mutex lock;
    std::set<std::string> answered;  // ids whose answer was read
    size_t refused = 0, reported = 0, early = 0;
    size_t judged = 0;    // reports known early or not
    std::string example;  // the first early report's id
    ReadTurns turns{[this](const std::string &id) { judge(id); }};

    // A report on the message id, read in a turn (lock held).
    void report(const std::string &id) {
        ++reported;
        if (answered.count(id) != 0)
            ++judged;
        else
            turns.suspect(id);
    }

private:
    void judge(const std::string &id) {
        std::lock_guard<std::mutex> l(lock);
        ++judged;
        if (answered.count(id) == 0 && early++ == 0) example = id;
    }
};

// One session of an answer-order client over a raw socket: a reader
// thread taking in the shared turns, writes under a lock of its own, and
// the count of unanswered submissions that holds submit() to its window.
// A protocol's class frames and decodes what arrives (take_frames), gives
// its log-in and submission frames, and reports what it takes: the log-in
// answer (logged_in), a submission's answer (answered) and a report
// (seen_->report).
//
// Thread-safety: submit() from one sender thread per session; put() from
// any; take_frames() only in a turn.  The reader calls into the protocol's
// class, so that class closes the session in its own destructor, before
// its members go.
class OrderSession {
public:
    explicit OrderSession(OrderSeen *seen) : seen_(seen) {}
    OrderSession(const OrderSession &) = delete;
    OrderSession &operator=(const OrderSession &) = delete;
    virtual ~OrderSession() = default;

    bool connect_to(int port) {
        fd_ = dial_loopback(port);
        if (fd_ < 0) return false;
        turn_ = seen_->turns.join([this] { return pump(); });
        reader_ = std::thread([this] { read_loop(); });
        return true;
    }
    size_t outstanding() {
        std::lock_guard<std::mutex> l(seen_->lock);
        return outstanding_;
    }
    // True once the session has ended (its reader saw the connection end).
    bool ended() {
        std::lock_guard<std::mutex> l(seen_->lock);
        return gone_;
    }
    void close() {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        seen_->turns.leave(turn_);
        ::close(fd_);
        fd_ = -1;
    }

protected:
    // In a turn: takes the whole frames off in, leaving a partial one.
    virtual void take_frames(std::string &in) = 0;

    bool put(const std::string &frame) {
        std::lock_guard<std::mutex> w(write_lock_);
        return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }
    // Sends the log-in and waits for its answer: true if accepted.
    bool log_in(const std::string &frame) {
        return put(frame) && wait_for([&] { return login_ != 0; }) && login_ == 1;
    }
    // In a turn: the answer to the log-in.
    void logged_in(bool ok) { login_ = ok ? 1 : -1; }
    // Waits while `window` submissions are unanswered, then counts one
    // more and sends the frame make gives (called under the seen lock, so
    // it may number the submission and note what it sent).  False once the
    // session has ended.
    bool submit_frame(size_t window, const std::function<std::string()> &make) {
        if (!wait_for([&] {
                std::lock_guard<std::mutex> l(seen_->lock);
                return outstanding_ < window || gone_;
            }))
            return false;
        std::string frame;
        {
            std::lock_guard<std::mutex> l(seen_->lock);
            if (gone_) return false;
            ++outstanding_;
            frame = make();
        }
        return put(frame);
    }
    // In a turn, the seen lock held: the answer to a submission, accepting
    // it as id or refusing it.
    void answered(const std::string &id, bool accepted) {
        if (outstanding_ > 0) --outstanding_;
        if (accepted)
            seen_->answered.insert(id);
        else
            ++seen_->refused;
    }

    OrderSeen *seen_;

private:
    void read_loop() {
        seen_->turns.read(turn_, fd_);
        std::lock_guard<std::mutex> l(seen_->lock);
        gone_ = true;
        if (login_ == 0) login_ = -1;
    }

    // In a turn: takes what has reached the session.
    bool pump() {
        return take_arrived(fd_, in_, [this](std::string &in) {
            take_frames(in);
            return true;
        });
    }

    int fd_ = -1;
    int turn_ = 0;
    std::string in_;  // read, not yet taken (in a turn)
    std::thread reader_;
    std::mutex write_lock_;
    size_t outstanding_ = 0;  // under the seen lock
    bool gone_ = false;       // under the seen lock
    std::atomic<int> login_{0};
};

struct AnswerOrderRoad {
    std::string protocol;      // the incoming connector's PROTOCOL
    std::string extra;         // more keys of that connector, each ending in LF
    std::string user, password;
    std::string prefix;        // destinations are prefix + a number of their own
    std::string what;          // what the protocol calls a report, for messages
};

template <class Client>
void run_answer_order(const AnswerOrderRoad &road, OrderSeen &seen,
                      const std::function<std::unique_ptr<Client>()> &make) {
    using namespace std::chrono_literals;
    constexpr int kSessions = 4;
    constexpr int kPerSession = 150;
    TmpDir dir;
    const int port = free_tcp_port();
    const int sink_port = free_tcp_port();
    SinkProcess sink(sink_port, {"--threads", "2", "--dlr"});
    ASSERT_TRUE(sink.start()) << sink.output();
    ZavdProcess zavd(dir.path());
    zavd.write_file("users.txt", road.user + " " + road.password + "\n");
    zavd.write_file("routing.txt", "in smppout\n");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\nDLR_DELAY=0\n"
                      "CONNECTOR in <\nPROTOCOL=" + road.protocol + "\nTYPE=INCOMING\nINSTANCES=4\n" + road.extra +
                      "ADDRESS=127.0.0.1:" + std::to_string(port) + "\nUSERS=" + dir.file("users.txt") + "\n>\n"
                      "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\nWINDOWSIZE=100\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(sink_port) + "\nUSERNAME=zav\nPASSWORD=zavpw\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    std::vector<std::unique_ptr<Client>> sessions;
    for (int i = 0; i < kSessions; ++i) {
        sessions.push_back(make());
        ASSERT_TRUE(sessions.back()->connect_to(port)) << zavd.log();
        ASSERT_TRUE(sessions.back()->login(road.user, road.password)) << error_lines(zavd);
    }
    std::vector<std::thread> senders;
    for (int i = 0; i < kSessions; ++i) {
        senders.emplace_back([&sessions, &road, i] {
            for (int n = 0; n < kPerSession; ++n) {
                // Every destination its own: each id is given once.
                const std::string dest = road.prefix + std::to_string(100000 + i * kPerSession + n);
                if (!sessions[i]->submit(dest, "order " + std::to_string(n), 40)) return;
            }
        });
    }
    for (auto &t : senders) t.join();
    for (auto &c : sessions) ASSERT_TRUE(wait_for([&] { return c->outstanding() == 0; }, 120s)) << error_lines(zavd);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> l(seen.lock);
        return seen.judged >= seen.answered.size();
    }, 120s)) << error_lines(zavd);
    {
        std::lock_guard<std::mutex> l(seen.lock);
        EXPECT_EQ(seen.answered.size(), static_cast<size_t>(kSessions * kPerSession));
        EXPECT_EQ(seen.refused, 0u);
        printf("%zu of %zu %s came before their answer\n", seen.early, seen.reported, road.what.c_str());
        EXPECT_EQ(seen.early, 0u) << road.what << " read before the answer to their message, e.g. " << seen.example;
    }
    // Each thread is named after its work, as top -H and perf show it.
    const std::set<std::string> threads = thread_names(zavd.pid());
    for (const char *name : {"w0:smppout", "r0:smppout", "w1:smppout", "r1:smppout", "receipts", "ldb:qe"})
        EXPECT_EQ(threads.count(name), 1u) << name << " among " << ::testing::PrintToString(threads);
    for (auto &c : sessions) c->close();
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    EXPECT_EQ(error_lines(zavd), "");
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
}

}  // namespace zavtest

#endif
