// One round of hostile clients against a connector and a well-behaved
// client among them: the harness the waiting-room road tests share.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace zavtest {

class ZavdProcess;

// Starts zavd with one incoming connector "in" on 127.0.0.1:port (config:
// its PROTOCOL and whatever else it needs, one setting a line) of that many
// instances and that IDLETIMEOUT, whose users file (written to the full
// path users_file) holds user with password.  false when zavd does not start.
bool start_room_zavd(ZavdProcess &zavd, const std::string &users_file, int port, const std::string &config,
                     int instances, int idle_secs, const std::string &user, const std::string &password);
// Stops zavd, which must end with 0 and without a sanitizer's report
// (checked with gtest).
void stop_room_zavd(ZavdProcess &zavd);

// What the hostile clients of a round found, shared with their threads:
// answers as the session gives them, wrong ones, and connections zavd kept
// past their deadline.  Each client loops until stop.
struct HostileTally {
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, wrong{0}, late{0};
};

// Reads from a hostile client's connection into got until done holds;
// false when it closed or the bound passed first.
using HostileRead = std::function<bool(std::string *got, const std::function<bool(const std::string &)> &done,
                                       std::chrono::milliseconds limit)>;
// Waits for zavd's answer in a hostile exchange, read with read, until
// answer says it is whole (1: whole and right, 0: more must come, -1:
// wrong); a null answer is not waited for.  Counts the exchange answered,
// or wrong (false).
bool hostile_answered(HostileTally &tally, const HostileRead &read, const std::function<int(const std::string &)> &answer,
                      std::chrono::milliseconds limit);

// True once the peer has closed the connection on fd (what it wrote
// meanwhile is dropped); false when the bound passed first.
bool closed_within(int fd, std::chrono::milliseconds limit);

// Waits for zavd to end a hostile connection answered at start, with
// closed_within of its connection; counts it late when zavd kept it past
// deadline.  The wait covers the deadline and then some, so what zavd kept
// too long is told from what it ended in time.
void hostile_ended(HostileTally &tally, std::chrono::steady_clock::time_point start,
                   std::chrono::milliseconds deadline,
                   const std::function<bool(std::chrono::milliseconds)> &closed_within);

// Starts `clients` threads of attack and waits until each has been
// answered once; then a well-behaved client logs in (login), and must be
// served within `served` (the time it took is printed with what).  With a
// round_bound above zero every hostile client then goes through one more
// round within it.  The threads are stopped and joined, and no wrong answer
// and no connection kept late may have been counted (checked with gtest).
void hostile_round(const std::string &what, int clients, HostileTally &tally, const std::function<void()> &attack,
                   const std::function<bool()> &login, std::chrono::milliseconds served,
                   std::chrono::milliseconds round_bound);

}  // namespace zavtest
