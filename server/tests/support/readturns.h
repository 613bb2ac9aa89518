// The readers of one client's several sessions, taking turns, for tests
// that judge what one session reads by what reached the client on the
// others (a report read before the answer that gives its message's id).
//
// Each session has a reader thread of its own, and the kernel has no
// order across connections for them: the answer the gateway wrote on one
// session may sit unread in that socket, or in its reader's hands, while a
// thread scheduled earlier reads the report the gateway wrote later on
// another.  So a session's reader waits for bytes by itself but takes them
// only in its turn, and a report whose answer has not been read yet is
// only suspected: once every session has taken, in the same turn, what had
// reached it by then, judge() is called for it, and an answer still
// missing then had not reached the client when the report was read.
//
// Thread-safety: suspect() is called from a pump (always in a turn);
// join() and leave() from any thread.  A session leaves before its socket
// is closed, so that no turn reads a closed (or reused) descriptor.
#ifndef ZAV_TESTS_SUPPORT_READTURNS_H
#define ZAV_TESTS_SUPPORT_READTURNS_H

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zavtest {

class ReadTurns {
public:
    // Reads without waiting what has reached one session and takes its
    // whole frames; false once its connection has ended.
    using Pump = std::function<bool()>;

    explicit ReadTurns(std::function<void(const std::string &id)> judge) : judge_(std::move(judge)) {}

    // A session and its pump; the key to leave() with.
    int join(Pump pump) {
        std::lock_guard<std::mutex> t(turn_);
        pumps_.emplace(++last_, std::move(pump));
        return last_;
    }
    void leave(int key) {
        std::lock_guard<std::mutex> t(turn_);
        pumps_.erase(key);
    }

    // The reader of the session that joined as key, until its connection
    // ends: waits for bytes on fd, then takes them in its turn.
    void read(int key, int fd) {
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            std::lock_guard<std::mutex> t(turn_);
            const auto own = pumps_.find(key);
            const bool open = own != pumps_.end() && own->second();
            settle();
            if (!open) return;
        }
    }

    // A report on the message id whose answer the client has not read.
    void suspect(const std::string &id) { suspects_.push_back(id); }

private:
    // In the turn: every session takes what has reached it, then each
    // suspected report is judged.  Reports suspected meanwhile are judged
    // after the next round.
    void settle() {
        std::vector<std::string> judged;
        while (!suspects_.empty()) {
            judged.swap(suspects_);
            for (auto &[key, pump] : pumps_) pump();
            for (const std::string &id : judged) judge_(id);
            judged.clear();
        }
    }

    std::function<void(const std::string &)> judge_;
    std::mutex turn_;  // held while a session reads; guards the rest
    std::map<int, Pump> pumps_;
    int last_ = 0;
    std::vector<std::string> suspects_;
};

// A pump's reading: takes what has reached fd without waiting onto in,
// handing in to frames (which takes the whole frames off it, false when
// the stream can be read no further) after each read.  True while the
// connection lasts; false once it has ended (errno 0: by the peer) or
// frames refused it.
inline bool take_arrived(int fd, std::string &in, const std::function<bool(std::string &)> &frames) {
    char chunk[4096];
    for (;;) {
        const ssize_t got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            in.append(chunk, static_cast<size_t>(got));
            if (!frames(in)) return false;
        } else if (got == 0) {
            errno = 0;
            return false;
        } else if (errno != EINTR) {
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
}

}  // namespace zavtest

#endif
