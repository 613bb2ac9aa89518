/*
 * Checks that a zavd with one incoming connector still serves a good client while hostile ones
 * keep it busy. hostile_round runs the attack on one thread per client, waits until as many
 * answers as clients are counted, times a good log-in, then stops and joins the threads. The
 * threads report through the shared HostileTally, whose counters the helpers raise, so wrong and
 * late are judged only after the join.
 */
#include "support/hostileround.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "support/peerkit.h"
#include "support/zavdproc.h"

namespace zavtest {

bool start_room_zavd(ZavdProcess &zavd, const std::string &users_file, int port, const std::string &config,
                     int instances, int idle_secs, const std::string &user, const std::string &password) {
    std::ofstream(users_file, std::ios::trunc) << user << " " << password << "\n";
    // The caller's config must be empty or end in a newline, because TYPE follows it directly.
    zavd.write_config(zavd.shmkey_line() + "CONNECTOR in <\n" + config + "TYPE=INCOMING\nINSTANCES=" +
                      std::to_string(instances) + "\nIDLETIMEOUT=" + std::to_string(idle_secs) +
                      "\nADDRESS=127.0.0.1:" + std::to_string(port) + "\nUSERS=" + users_file + "\n>\n");
    return zavd.start();
}

void stop_room_zavd(ZavdProcess &zavd) {
    EXPECT_EQ(zavd.stop(), 0);
    // Searched after the stop, since leak reports are printed only at exit.
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
}

bool hostile_answered(HostileTally &tally, const HostileRead &read, const std::function<int(const std::string &)> &answer,
                      std::chrono::milliseconds limit) {
    if (answer != nullptr) {
        std::string got;
        int verdict = 0;
        // A verdict of 0 reads on, a positive one accepts and a negative one rejects. Running out
        // of time counts as wrong too.
        if (!read(&got, [&](const std::string &s) { return (verdict = answer(s)) != 0; }, limit) || verdict < 0) {
            tally.wrong++;
            return false;
        }
    }
    tally.answered++;
    return true;
}

bool closed_within(int fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 200 ms rechecks the limit, which is overrun by about one slice at
        // most. Data that arrives is thrown away.
        if (poll(&p, 1, 200) != 1) continue;
        char buf[4096];
        if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
}

void hostile_ended(HostileTally &tally, std::chrono::steady_clock::time_point start,
                   std::chrono::milliseconds deadline,
                   const std::function<bool(std::chrono::milliseconds)> &closed_within) {
    using namespace std::chrono_literals;
    // The extra 5 s let a late close still be seen: with a 10 s deadline, a close after 12 s
    // returns true here but counts as late below.
    const bool ended = closed_within(deadline + 5s);
    if (!ended || std::chrono::steady_clock::now() - start > deadline) tally.late++;
}

void hostile_round(const std::string &what, int clients, HostileTally &tally, const std::function<void()> &attack,
                   const std::function<bool()> &login, std::chrono::milliseconds served,
                   std::chrono::milliseconds round_bound) {
    using Clock = std::chrono::steady_clock;
    tally.stop = false;
    tally.answered = tally.wrong = tally.late = 0;
    std::vector<std::thread> attackers;
    for (int i = 0; i < clients; i++) attackers.emplace_back(attack);
    EXPECT_TRUE(wait_for([&] { return tally.answered >= clients; }, std::chrono::seconds(30)))
        << tally.answered << " answered";
    const auto start = Clock::now();
    const bool ok = login();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("%s: log-in took %lld ms under %d hostile clients\n", what.c_str(),
                static_cast<long long>(took.count()), clients);
    EXPECT_TRUE(ok && took < served) << "a good client waited behind hostile ones";
    // Each hostile client has been through at least one whole round.
    const int rounds = tally.answered;
    // A zero bound skips this wait. With 8 clients and 20 answers so far, it waits for 28.
    if (round_bound.count() > 0) {
        EXPECT_TRUE(wait_for([&] { return tally.answered >= rounds + clients; }, round_bound));
    }
    // Must precede the joins, or attackers that loop until stop would never return.
    tally.stop = true;
    for (auto &t : attackers) t.join();
    EXPECT_EQ(tally.wrong, 0) << "answers not as the session gives them";
    EXPECT_EQ(tally.late, 0) << "connections kept past their deadline";
}

}  // namespace zavtest
