#include "web/httpwait.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/xtime.h"
#include "web/http.h"

namespace {

// Seconds a head may take once its first byte has come.
constexpr time_t kHeadSeconds = 30;

struct Waiting {
    connector_t *c;
    std::string addr, port;
    zav_ipaddr_t peer;
    time_t since;
    time_t first_byte;
    time_t idle;
    bool tls;
};

struct Ready {
    int fd;
    std::string addr, port;
    zav_ipaddr_t peer;
};

struct Room {
    int efd = -1;
    std::deque<Ready> ready;
};

struct State {
    std::mutex m;
    std::unordered_map<connector_t *, Room> rooms;
    std::unordered_map<int, Waiting> waiting;
    int epfd = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
};

// Never destroyed: instances may still ask for the ready descriptor while
// the program exits.
State &st() {
    static State *s = new State;
    return *s;
}

bool serves_http(const connector_t *c) {
    switch (c->protocol) {
    case PROTOCOL_HTTP:
    case PROTOCOL_MM1:
    case PROTOCOL_EAIF:
    case PROTOCOL_MM7:
    case PROTOCOL_PAP:
    case PROTOCOL_CMGPAP: return true;
    default: return false;
    }
}

size_t head_cap() {
    const http_limits_t *l = http_get_limits();
    return static_cast<size_t>(l->requestline) + static_cast<size_t>(l->headerblock) + 16;
}

// Looks at what the peer sent: -1 closed or failed, 0 nothing, 1 some of a
// head, 2 a whole head (or as much as a head may hold).
int look(int fd) {
    thread_local std::vector<char> buf;
    const size_t cap = head_cap();
    if (buf.size() < cap) buf.resize(cap);
    const ssize_t n = recv(fd, buf.data(), cap, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return -1;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    const std::string_view seen(buf.data(), static_cast<size_t>(n));
    // An empty first line is whole too: the instance ends the session.
    if (seen.front() == '\n' || seen.substr(0, 2) == "\r\n") return 2;
    if (static_cast<size_t>(n) >= cap || seen.find("\n\r\n") != std::string_view::npos ||
        seen.find("\n\n") != std::string_view::npos)
        return 2;
    return 1;
}

int room_fd(Room &room) {
    if (room.efd < 0) room.efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return room.efd;
}

void drain(Room &room) {
    uint64_t v;
    if (room.efd >= 0) while (read(room.efd, &v, sizeof v) > 0) {
        }
}

// The caller holds the lock.
void make_ready(State &s, int fd, Waiting &w) {
    epoll_ctl(s.epfd, EPOLL_CTL_DEL, fd, nullptr);
    Room &room = s.rooms[w.c];
    room.ready.push_back({fd, w.addr, w.port, w.peer});
    const uint64_t one = 1;
    if (room_fd(room) >= 0 && write(room.efd, &one, sizeof one) < 0) {
        // The counter cannot overflow with one write per connection.
    }
    s.waiting.erase(fd);
}

void drop(State &s, int fd) {
    epoll_ctl(s.epfd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    s.waiting.erase(fd);
}

bool gone(connector_t *c) {
    return (connector_getflags(c, 1) & (CF1_REMOVED | CF1_FORCED_CLOSED)) != 0;
}

// Closes what waited too long or whose connector is gone.
void sweep(State &s) {
    const time_t now = xtime_getsecs();
    std::vector<int> expired;
    for (auto &[fd, w] : s.waiting) {
        const time_t limit = w.first_byte != 0 ? w.first_byte + kHeadSeconds : w.since + w.idle;
        if (now >= limit || gone(w.c)) expired.push_back(fd);
    }
    for (int fd : expired) {
        xlog(XLOG_DEBUG, "%s: closing a connection from %s that sent no request in time\n", "httpwait",
             s.waiting[fd].addr.c_str());
        drop(s, fd);
    }
    for (auto &[c, room] : s.rooms) {
        if (!gone(c) || room.ready.empty()) continue;
        for (const Ready &r : room.ready) close(r.fd);
        room.ready.clear();
        drain(room);
    }
}

void run() {
    State &s = st();
    std::vector<struct epoll_event> events(256);
    time_t last_sweep = 0;
    while (!s.stop.load()) {
        const int n = epoll_wait(s.epfd, events.data(), static_cast<int>(events.size()), 200);
        std::lock_guard<std::mutex> l(s.m);
        for (int i = 0; i < n; i++) {
            const int fd = events[i].data.fd;
            auto it = s.waiting.find(fd);
            if (it == s.waiting.end()) continue;
            Waiting &w = it->second;
            const int seen = look(fd);
            if (seen < 0) {
                drop(s, fd);
            } else if (seen == 2 || (seen == 1 && w.tls)) {
                make_ready(s, fd, w);
            } else if (seen == 1 && w.first_byte == 0) {
                w.first_byte = xtime_getsecs();
            }
        }
        const time_t now = xtime_getsecs();
        if (now != last_sweep) {
            last_sweep = now;
            sweep(s);
        }
    }
}

int park(connector_t *c, int fd, const char *addr, const char *port, const zav_ipaddr_t *peer) {
    if (c == nullptr || !serves_http(c)) return 0;
    const bool tls = c->sslinfo != nullptr && c->tls == 0;
    const int seen = look(fd);
    // A whole request (or a closed peer) is served at once.
    if (seen < 0 || seen == 2 || (seen == 1 && tls)) return 0;
    State &s = st();
    std::lock_guard<std::mutex> l(s.m);
    if (s.stop.load()) return 0;
    if (s.epfd < 0) {
        s.epfd = epoll_create1(EPOLL_CLOEXEC);
        if (s.epfd < 0) return 0;
        s.thread = std::thread(run);
    }
    const time_t now = xtime_getsecs();
    Waiting w{c, addr != nullptr ? addr : "", port != nullptr ? port : "", {}, now, seen == 1 ? now : 0,
              c->idletimeout > 0 ? c->idletimeout : 30, tls};
    if (peer != nullptr) w.peer = *peer;
    s.waiting[fd] = w;
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd;
    if (epoll_ctl(s.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        s.waiting.erase(fd);
        return 0;
    }
    return 1;
}

int readyfd(connector_t *c) {
    if (c == nullptr || !serves_http(c)) return -1;
    State &s = st();
    std::lock_guard<std::mutex> l(s.m);
    return room_fd(s.rooms[c]);
}

int take(connector_t *c, int *fd, char *addr, int addrsize, char *port, int portsize, zav_ipaddr_t *peer) {
    State &s = st();
    std::lock_guard<std::mutex> l(s.m);
    auto it = s.rooms.find(c);
    if (it == s.rooms.end()) return 0;
    Room &room = it->second;
    if (room.ready.empty()) {
        drain(room);
        return 0;
    }
    Ready r = room.ready.front();
    room.ready.pop_front();
    if (room.ready.empty()) drain(room);
    *fd = r.fd;
    snprintf(addr, static_cast<size_t>(addrsize), "%s", r.addr.c_str());
    snprintf(port, static_cast<size_t>(portsize), "%s", r.port.c_str());
    if (peer != nullptr) *peer = r.peer;
    return 1;
}

}  // namespace

extern "C" {

void httpwait_install(void) {
    connector_hooks_t *h = connector_hooks();
    h->incoming_park = park;
    h->incoming_readyfd = readyfd;
    h->incoming_take = take;
    st().stop = false;
}

void httpwait_shutdown(void) {
    State &s = st();
    s.stop = true;
    if (s.thread.joinable()) s.thread.join();
    std::lock_guard<std::mutex> l(s.m);
    for (auto &[fd, w] : s.waiting) close(fd);
    s.waiting.clear();
    for (auto &[c, room] : s.rooms) {
        for (const Ready &r : room.ready) close(r.fd);
        if (room.efd >= 0) close(room.efd);
    }
    s.rooms.clear();
    if (s.epfd >= 0) close(s.epfd);
    s.epfd = -1;
    connector_hooks_t *h = connector_hooks();
    if (h->incoming_park == park) {
        h->incoming_park = nullptr;
        h->incoming_readyfd = nullptr;
        h->incoming_take = nullptr;
    }
}

int httpwait_waiting(void) {
    State &s = st();
    std::lock_guard<std::mutex> l(s.m);
    return static_cast<int>(s.waiting.size());
}

int httpwait_ready(void) {
    State &s = st();
    std::lock_guard<std::mutex> l(s.m);
    size_t n = 0;
    for (auto &[c, room] : s.rooms) n += room.ready.size();
    return static_cast<int>(n);
}

}  // extern "C"
