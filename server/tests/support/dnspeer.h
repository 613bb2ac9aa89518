// Name servers on 127.0.0.1 for resolver tests.
//
// Dnsmasq runs the real dnsmasq program on a free port, serving only the
// records given as its options (nothing is forwarded: every other name
// under .test is unknown) and logging every query it receives.  StubDns is
// a TCP name server of the test's own for what dnsmasq cannot be made to
// do: answer late, or never.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/tmpdir.h"

namespace zavtest {

class Dnsmasq {
public:
    // `records`: dnsmasq options such as "--mx-host=example.test,mx.example.test,10".
    // Local records get a time to live of 300 s unless an option says else.
    explicit Dnsmasq(const std::vector<std::string>& records);
    // Stops the program.
    ~Dnsmasq();
    Dnsmasq(const Dnsmasq&) = delete;
    Dnsmasq& operator=(const Dnsmasq&) = delete;

    // 0 when the program could not be started.
    int port() const { return port_; }
    // Queries received so far, as "TYPE name" ("MX example.test").
    std::vector<std::string> queries() const;

private:
    TmpDir tmp_;
    pid_t pid_ = -1;
    int port_ = 0;
};

class StubDns {
public:
    // Answers every query over TCP after `delay_ms` with "no such name";
    // a negative delay never answers.
    explicit StubDns(int delay_ms);
    // close(), then joins its threads.
    ~StubDns();
    StubDns(const StubDns&) = delete;
    StubDns& operator=(const StubDns&) = delete;

    int port() const { return port_; }
    // Names asked for so far, in order.
    std::vector<std::string> queries() const;
    // Stops accepting and drops every connection (a client blocked in a
    // read sees the end of the stream).
    void close();

private:
    void accept_loop();
    void serve(int fd);

    int delay_ms_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> closing_{false};
    mutable std::mutex lock_;
    std::vector<int> conns_;
    std::vector<std::string> queries_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace zavtest
