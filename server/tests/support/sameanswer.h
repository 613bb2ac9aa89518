// The waiting room answers a client that has yet to log in in its
// session's stead (drivers/firstframe): a table runner that feeds the same
// bytes to the room's answer function and to a real session and expects
// the same bytes back and the same decision (the connection waits on for
// its log-in, ends, or has sent its log-in).  The session's decision shows
// in what it does next: a marker request behind the bytes is answered (it
// waits on), or the connection closes (it ends).
//
// Thread-safety: one runner per test thread.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/vbuf.h"
#include "engine/connector.h"
#include "support/hexstr.h"

namespace zavtest {

struct SameAnswer {
    const char *what;
    std::string bytes;
};

// The bytes that come on fd until they end with tail (kept) or the other
// end closes the connection (*closed set); nothing when neither happens in
// time.
inline std::optional<std::string> read_to_tail(int fd, const std::string &tail, bool *closed, int ms = 10000) {
    std::string got;
    *closed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0) return got;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            *closed = true;
            return got;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return std::nullopt;
}

// Each case through the room's answer (room, for connector c) and through
// a session of c (dial: a new connection to it, -1 when none yet): the
// bytes and marker in one write; marker_answer is the session's answer to
// the marker, a request both answer and wait on after.  A log-in (the room
// gives 0) must be answered by the session, which then waits on.
inline void expect_same_answers(const connector_t *c, int (*room)(const connector_t *, const char *, int, vbuf_t *),
                                const std::function<int()> &dial, const std::vector<SameAnswer> &cases,
                                const std::string &marker, const std::string &marker_answer) {
    for (const SameAnswer &k : cases) {
        SCOPED_TRACE(k.what);
        vbuf_owner words;
        const int decision = room(c, k.bytes.data(), static_cast<int>(k.bytes.size()), &words);
        const std::string room_bytes(vbuf_notnull(&words), static_cast<size_t>(vbuf_length(&words)));
        int fd = -1;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             fd < 0 && std::chrono::steady_clock::now() < end;)
            if ((fd = dial()) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_GE(fd, 0);
        const std::string out = k.bytes + marker;
        ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
        bool closed = false;
        const auto got = read_to_tail(fd, marker_answer, &closed);
        ::close(fd);
        ASSERT_TRUE(got.has_value()) << "the session neither answered the marker nor ended";
        EXPECT_EQ(closed, decision < 0) << "the room and the session decide differently";
        const std::string session_bytes = closed ? *got : got->substr(0, got->size() - marker_answer.size());
        if (decision == 0) {
            EXPECT_FALSE(session_bytes.empty()) << "the session did not answer the log-in";
            continue;
        }
        EXPECT_EQ(hexstr(session_bytes), hexstr(room_bytes));
        if (decision > 0) {
            EXPECT_EQ(decision, static_cast<int>(k.bytes.size()));
        }
    }
}

}  // namespace zavtest
