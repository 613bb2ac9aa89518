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
// of them when the report was read.
#ifndef ZAV_TESTS_SUPPORT_ANSWERORDER_H
#define ZAV_TESTS_SUPPORT_ANSWERORDER_H

#include <gtest/gtest.h>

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
