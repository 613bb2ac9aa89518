// The waiting room of incoming connectors.  See connectorwait.h.
#include "engine/connectorwait.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/ssl.h"
#include "base/xtime.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorsession.h"

namespace {

// Seconds a first request may take once its first byte has come.
constexpr time_t kWholeSeconds = 30;
// Seconds a connection may stay silent when its connector has no
// IDLETIMEOUT.
constexpr time_t kIdleSeconds = 30;
constexpr size_t kProtocols = 32;

struct Protocol {
    connectorwait_whole_t whole = nullptr;
    connectorwait_most_t most = nullptr;
    connectorwait_greeting_t greeting = nullptr;
    connectorwait_answer_t answer = nullptr;
    // For a connection whose TLS its session started (null: answer).
    connectorwait_answer_t answer_secured = nullptr;
    bool always = false;
    time_t patience = 0;
};

struct Waiting {
    connector_t *c;
    std::string addr, port;
    zav_ipaddr_t peer;
    time_t since;
    time_t first_byte;
    time_t idle;
    // The room runs the connection's TLS: its handshake, then reading what
    // comes over it into carried.
    bool tls;
    struct ssl_st *ssl;
    bool shaken;
    // An instance gave the connection back: no greeting and no answers.
    bool returned;
    // Its session started TLS on it (STARTTLS): greeted, and answered as
    // one over TLS.
    bool secured;
    bool greeted;
    // Answered in the room until it logs in; when it was first answered (0
    // not yet) and the seconds it then has for its log-in.
    bool answers;
    time_t answered;
    time_t login_secs;
    // Since when the request has been begun but its rest is missing (0
    // not so).
    time_t begun;
    // What an instance had read of the connection before it gave it back
    // (connectorwait_park_carrying), and over TLS all the room has read:
    // it comes before what the socket holds.
    std::string carried;
};

struct Ready {
    int fd;
    std::string addr, port;
    zav_ipaddr_t peer;
    bool greeted;
    bool late;
    std::string carried;
    struct ssl_st *ssl;
    bool tls_failed;
};

struct Room {
    int efd = -1;
    std::deque<Ready> ready;
};

struct State {
    std::mutex m;
    std::array<Protocol, kProtocols> protocols{};
    std::unordered_map<connector_t *, Room> rooms;
    std::unordered_map<int, Waiting> waiting;
    int epfd = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    // Between connectorwait_install and connectorwait_shutdown.
    std::atomic<bool> open{false};
};

// Never destroyed: instances may still ask for the ready descriptor while
// the program exits.
State &st() {
    static State *s = new State;
    return *s;
}

// The caller holds the lock.  Null for a protocol that does not wait here.
const Protocol *protocol_of(State &s, const connector_t *c) {
    if (c == nullptr || c->protocol < 0 || static_cast<size_t>(c->protocol) >= kProtocols) return nullptr;
    const Protocol &p = s.protocols[static_cast<size_t>(c->protocol)];
    return p.whole != nullptr ? &p : nullptr;
}

bool starts_tls(const connector_t *c) { return c->sslinfo != nullptr && c->tls == 0; }

// Reads what came over the TLS session into carried, up to cap bytes:
// false when the peer closed or the session broke.
bool read_tls(Waiting &w, size_t cap) {
    char chunk[4096];
    while (w.carried.size() < cap) {
        const int got = ssl_read(w.ssl, chunk, static_cast<int>(std::min(sizeof chunk, cap - w.carried.size())));
        if (got > 0) {
            w.carried.append(chunk, static_cast<size_t>(got));
            continue;
        }
        return got == -1;
    }
    return true;
}

// What the protocol makes of the n bytes a connection has sent (cap: the
// most the room looks at), as look gives it.
int verdict(const Protocol &p, const Waiting &w, const char *bytes, size_t n, size_t cap) {
    if (n >= cap) return 2;
    const int whole = p.whole(w.c, bytes, static_cast<int>(n));
    if (whole < 0) return 3;
    if (whole == 2) return 4;
    return whole != 0 ? 2 : 1;
}

// Looks at what the peer sent: -1 closed or failed, 0 nothing, 1 some of a
// first request, 2 a whole one (or as much as one may take), 3 one that
// announces more than the room looks at, 4 one begun whose rest is still
// coming.  The caller holds the lock.
// bytes and *len: what was seen (valid until the next look of the thread).
int look(int fd, const Protocol &p, Waiting &w, const char **bytes = nullptr, int *len = nullptr) {
    thread_local std::vector<char> buf;
    const int most = p.most(w.c);
    const size_t cap = std::max(static_cast<size_t>(most > 0 ? most : 1), w.carried.size() + 1);
    if (w.tls) {
        if (!read_tls(w, cap)) return -1;
        if (bytes != nullptr) *bytes = w.carried.data();
        if (len != nullptr) *len = static_cast<int>(w.carried.size());
        return w.carried.empty() ? 0 : verdict(p, w, w.carried.data(), w.carried.size(), cap);
    }
    if (buf.size() < cap) buf.resize(cap);
    const size_t have = w.carried.size();
    std::copy(w.carried.begin(), w.carried.end(), buf.begin());
    ssize_t n = recv(fd, buf.data() + have, cap - have, MSG_PEEK | MSG_DONTWAIT);
    if (bytes != nullptr) *bytes = buf.data();
    if (n == 0) return -1;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (n < 0 && have == 0) {
        if (len != nullptr) *len = 0;
        return 0;
    }
    n = static_cast<ssize_t>(have) + std::max<ssize_t>(n, 0);
    if (len != nullptr) *len = static_cast<int>(n);
    return verdict(p, w, buf.data(), static_cast<size_t>(n), cap);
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
void make_ready(State &s, int fd, Waiting &w, bool late = false, bool tls_failed = false) {
    epoll_ctl(s.epfd, EPOLL_CTL_DEL, fd, nullptr);
    Room &room = s.rooms[w.c];
    if (tls_failed) {
        ssl_destroy(w.ssl);
        w.ssl = nullptr;
    }
    room.ready.push_back({fd, w.addr, w.port, w.peer, w.greeted, late, w.carried, w.ssl, tls_failed});
    const uint64_t one = 1;
    if (room_fd(room) >= 0 && write(room.efd, &one, sizeof one) < 0) {
        // The counter cannot overflow with one write per connection.
    }
    s.waiting.erase(fd);
}

void log_refused(const Waiting &w) {
    xlog(XLOG_INFO, "%s: closing a connection from %s whose first request announces more than a log-in\n",
         "connectorwait", w.addr.c_str());
}

void drop(State &s, int fd) {
    epoll_ctl(s.epfd, EPOLL_CTL_DEL, fd, nullptr);
    if (auto it = s.waiting.find(fd); it != s.waiting.end()) ssl_destroy(it->second.ssl);
    close(fd);
    s.waiting.erase(fd);
}

void close_ready(const Ready &r) {
    ssl_destroy(r.ssl);
    close(r.fd);
}

bool gone(connector_t *c) {
    return (connector_getflags(c, 1) & (CF1_REMOVED | CF1_FORCED_CLOSED)) != 0;
}

// Closes what waited too long or whose connector is gone.  A reload marks
// every connector removed until it finds it again in the configuration:
// while one runs, no connector counts as gone, and the connections
// waiting for those it keeps stay.
void sweep(State &s) {
    const time_t now = xtime_getsecs();
    const bool settled = connector_refresh_tryhold() != 0;
    std::vector<int> expired;
    std::vector<int> late;
    for (auto &[fd, w] : s.waiting) {
        time_t limit = w.first_byte != 0 ? w.first_byte + kWholeSeconds : w.since + w.idle;
        if (w.answered != 0) limit = std::min(limit, w.answered + w.login_secs);
        const Protocol *p = protocol_of(s, w.c);
        const bool settle_late = w.begun != 0 && p != nullptr && p->patience > 0 && now >= w.begun + p->patience;
        if (settled && gone(w.c))
            expired.push_back(fd);
        else if (settle_late)
            late.push_back(fd);
        else if (now >= limit)
            expired.push_back(fd);
    }
    for (int fd : late) make_ready(s, fd, s.waiting[fd], true);
    for (int fd : expired) {
        const Waiting &w = s.waiting[fd];
        if (w.answered != 0)
            xlog(XLOG_INFO, "%s: closing a connection from %s that did not log in %ld seconds after its first request\n",
                 "connectorwait", w.addr.c_str(), static_cast<long>(now - w.answered));
        else
            xlog(XLOG_DEBUG, "%s: closing a connection from %s that sent no request in time\n", "connectorwait",
                 w.addr.c_str());
        drop(s, fd);
    }
    if (!settled) return;
    for (auto &[c, room] : s.rooms) {
        if (!gone(c) || room.ready.empty()) continue;
        for (const Ready &r : room.ready) close_ready(r);
        room.ready.clear();
        drain(room);
    }
    connector_refresh_release();
}

enum class Outcome { kWait, kReady, kClosed, kTlsFailed };

// Writes the room's words whole (over the connection's TLS when it runs
// it), or fails: a peer that does not read its answers is not waited for.
bool say(int fd, const Waiting &w, const char *p, size_t len) {
    if (!w.tls) return len == 0 || send(fd, p, len, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(len);
    for (size_t done = 0; done < len;) {
        const int put = ssl_write(w.ssl, p + done, static_cast<int>(len - done));
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

bool say(int fd, const Waiting &w, const vbuf_t *reply) {
    return say(fd, w, vbuf_tostring(reply), static_cast<size_t>(vbuf_length(reply)));
}

// Takes the n bytes of an answered request, which the room has seen, off
// what it has read already and the socket.
bool consume(int fd, Waiting &w, int n) {
    const size_t read = std::min(w.carried.size(), static_cast<size_t>(n));
    w.carried.erase(0, read);
    n -= static_cast<int>(read);
    char scratch[4096];
    while (n > 0) {
        const ssize_t got = recv(fd, scratch, std::min(sizeof scratch, static_cast<size_t>(n)), MSG_DONTWAIT);
        if (got <= 0) return false;
        n -= static_cast<int>(got);
    }
    return true;
}

// The connector's prompt and the protocol's greeting, when the server
// speaks first.
std::string greeting_of(const connector_t *c, const Protocol &p) {
    vbuf_owner words;
    if (c->prompt != nullptr) vbuf_append2(&words, vbuf_tostring(c->prompt), vbuf_length(c->prompt));
    if (p.greeting != nullptr) p.greeting(c, &words);
    return std::string(vbuf_tostring(&words), static_cast<size_t>(vbuf_length(&words)));
}

// Runs the TLS handshake of a connection as far as the peer allows, and
// greets it once it is done: kReady when the room may read requests over
// it.  The caller holds the lock.
Outcome shake(int fd, Waiting &w, const Protocol *p) {
    int begun = 0;
    const int done = ssl_accept_step(w.ssl, &begun);
    if (done < 0) return Outcome::kTlsFailed;
    if (done == 0) {
        // A client that has sent nothing yet is idle.
        if (begun != 0 && w.first_byte == 0) w.first_byte = xtime_getsecs();
        return Outcome::kWait;
    }
    w.shaken = true;
    // The handshake is not the first request: silence after it is idle.
    w.first_byte = 0;
    if (p == nullptr || w.returned) return Outcome::kReady;
    const std::string words = greeting_of(w.c, *p);
    if (words.empty()) return Outcome::kReady;
    // A session's first flight fits the socket's buffer.
    if (!say(fd, w, words.data(), words.size())) return Outcome::kClosed;
    w.greeted = true;
    return Outcome::kReady;
}

// Looks at what a waiting connection sent, answering what comes before its
// log-in, until it has to wait on, is ready for an instance or is to be
// closed.  The caller holds the lock.
Outcome step(int fd, Waiting &w, const Protocol *p) {
    if (w.tls && !w.shaken) {
        const Outcome o = shake(fd, w, p);
        if (o != Outcome::kReady) return o;
    }
    for (;;) {
        const char *bytes = nullptr;
        int n = 0;
        const int seen = p != nullptr ? look(fd, *p, w, &bytes, &n) : 2;
        if (seen < 0) return Outcome::kClosed;
        if (seen == 3) {
            log_refused(w);
            return Outcome::kClosed;
        }
        if (seen == 0) return Outcome::kWait;
        if (seen == 1 || seen == 4) {
            const time_t now = xtime_getsecs();
            if (w.first_byte == 0) w.first_byte = now;
            if (seen == 4 && w.begun == 0) w.begun = now;
            return Outcome::kWait;
        }
        const connectorwait_answer_t answer =
            p == nullptr ? nullptr : w.secured && p->answer_secured != nullptr ? p->answer_secured : p->answer;
        if (!w.answers || answer == nullptr) return Outcome::kReady;
        vbuf_owner reply;
        const int used = answer(w.c, bytes, n, &reply);
        if (used == 0) return Outcome::kReady;
        if (!say(fd, w, &reply)) {
            xlog(XLOG_INFO, "%s: closing a connection from %s that does not read its answers\n", "connectorwait",
                 w.addr.c_str());
            return Outcome::kClosed;
        }
        if (used < 0 || !consume(fd, w, used)) return Outcome::kClosed;
        if (w.answered == 0) w.answered = xtime_getsecs();
        w.first_byte = 0;
    }
}

// Carries out what step found.  The caller holds the lock.
void settle(State &s, int fd, Waiting &w, Outcome o) {
    if (o == Outcome::kClosed) drop(s, fd);
    if (o == Outcome::kReady) make_ready(s, fd, w);
    // The instance refuses the session, as it would its own handshake.
    if (o == Outcome::kTlsFailed) make_ready(s, fd, w, false, true);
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
            settle(s, fd, w, step(fd, w, protocol_of(s, w.c)));
        }
        const time_t now = xtime_getsecs();
        if (now != last_sweep) {
            last_sweep = now;
            sweep(s);
        }
    }
}

// Writes the greeting of a connection that is to wait: false when it could
// not be written whole (the instance then finds out what happened).
bool greet(int fd, const Waiting &w, const Protocol &p) {
    // A new connection's send buffer takes a greeting whole.
    const std::string words = greeting_of(w.c, p);
    return say(fd, w, words.data(), words.size());
}

// Whether a client of c from that address has to log in before it is
// served: the protocol's clients always, else those of a connector with
// users or a proxy that the address does not log in.  Asked before the
// room's lock is taken.
bool must_log_in(connector_t *c, const char *addr, const char *port) {
    State &s = st();
    bool always;
    {
        std::lock_guard<std::mutex> l(s.m);
        const Protocol *p = protocol_of(s, c);
        if (p == nullptr || p->answer == nullptr) return false;
        always = p->always;
    }
    if (always) return true;
    if (c->auh == nullptr && c->proxies == nullptr) return false;
    return addr == nullptr ||
           connector_hooks()->users.access_autologs_in(c, addr, port != nullptr ? atoi(port) : 0) == 0;
}

// ssl: the TLS session of a connection an instance gives back (the room
// owns it once park gives 1; else it stays the caller's); secured: its
// session started it.
int park(connector_t *c, int fd, const char *addr, const char *port, const zav_ipaddr_t *peer,
         std::string carried = {}, struct ssl_st *ssl = nullptr, bool secured = false) {
    if (c == nullptr) return 0;
    const bool returned = !secured && (!carried.empty() || ssl != nullptr);
    // The room answers only a connection it has seen from its start, or
    // from the start of its TLS.
    const bool answers = !returned && must_log_in(c, addr, port);
    State &s = st();
    std::lock_guard<std::mutex> l(s.m);
    const Protocol *p = protocol_of(s, c);
    if (p == nullptr || s.stop.load()) return 0;
    const time_t now = xtime_getsecs();
    // A session started by the connection's own session brings its TLS.
    const bool tls = secured || starts_tls(c);
    if (returned && tls != (ssl != nullptr)) return 0;
    Waiting w{c, addr != nullptr ? addr : "", port != nullptr ? port : "", {}, now, 0,
              c->idletimeout > 0 ? c->idletimeout : kIdleSeconds, tls, ssl, ssl != nullptr, returned, secured,
              secured, answers, 0, static_cast<time_t>(connector_login_secs(c)), 0, std::move(carried)};
    if (peer != nullptr) w.peer = *peer;
    if (tls && w.ssl == nullptr) {
        // The handshake is the room's too; without a session the instance
        // tries its own.
        w.ssl = ssl_accept_new(c->sslinfo, fd);
        if (w.ssl == nullptr) return 0;
    }
    // Gives up on waiting here: the connection is served at once.
    auto serve_now = [&] {
        if (ssl == nullptr) ssl_destroy(w.ssl);
        return 0;
    };
    if (!tls) {
        const char *bytes = nullptr;
        int n = 0;
        const int seen = look(fd, *p, w, &bytes, &n);
        if (seen == 3) {
            log_refused(w);
            close(fd);
            return 1;
        }
        // A closed peer, and a whole log-in (or any request of a client
        // that need not log in), are served at once.
        if (seen < 0) return 0;
        if (seen == 2 && (!w.answers || p->answer == nullptr)) return 0;
        if (seen == 2) {
            vbuf_owner probe;
            if (p->answer(c, bytes, n, &probe) == 0) return 0;
        }
        // Over TLS the greeting follows the handshake.
        const bool speaks_first =
            !returned && ((c->prompt != nullptr && vbuf_length(c->prompt) > 0) || p->greeting != nullptr);
        if (speaks_first) {
            if (!greet(fd, w, *p)) return 0;
            w.greeted = true;
        }
    }
    if (s.epfd < 0) {
        s.epfd = epoll_create1(EPOLL_CLOEXEC);
        if (s.epfd < 0) return serve_now();
        s.thread = std::thread(run);
    }
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    // A handshake may wait for room to write as well as for input.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (tls ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.fd = fd;
    if (epoll_ctl(s.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        if (!w.greeted) return serve_now();
        // Greeted already: the instance would greet it a second time.
        close(fd);
        return 1;
    }
    Waiting &held = s.waiting[fd] = w;
    // What came before it was watched is not announced again.
    settle(s, fd, held, step(fd, held, p));
    return 1;
}

int readyfd(connector_t *c) {
    if (c == nullptr) return -1;
    State &s = st();
    std::lock_guard<std::mutex> l(s.m);
    if (protocol_of(s, c) == nullptr) return -1;
    return room_fd(s.rooms[c]);
}

int take(connector_t *c, int *fd, char *addr, int addrsize, char *port, int portsize, zav_ipaddr_t *peer,
         int *flags, vbuf_t *carried, struct ssl_st **ssl) {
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
    if (flags != nullptr)
        *flags = (r.greeted ? CCF_GREETED : 0) | (r.late ? CCF_LATE : 0) | (r.tls_failed ? CCF_TLS_FAILED : 0);
    if (ssl != nullptr)
        *ssl = r.ssl;
    else
        ssl_destroy(r.ssl);
    if (carried != nullptr && !r.carried.empty())
        vbuf_append2(carried, r.carried.data(), static_cast<int>(r.carried.size()));
    return 1;
}

}  // namespace

extern "C" {

void connectorwait_protocol(int protocol, connectorwait_whole_t whole, connectorwait_most_t most,
                            connectorwait_greeting_t greeting) {
    if (protocol < 0 || static_cast<size_t>(protocol) >= kProtocols) return;
    State &s = st();
    std::lock_guard<std::mutex> l(s.m);
    Protocol &p = s.protocols[static_cast<size_t>(protocol)];
    p.whole = most != nullptr ? whole : nullptr;
    p.most = most;
    p.greeting = greeting;
}

int connectorwait_framed(const char *bytes, int n, char start, char end) {
    if (bytes == nullptr || n <= 0) return 0;
    const std::string_view seen(bytes, static_cast<size_t>(n));
    if (start != 0 && seen.front() != start) return 1;
    return seen.find(end, start != 0 ? 1 : 0) != std::string_view::npos ? 1 : 0;
}

void connectorwait_answering(int protocol, connectorwait_answer_t answer, int always) {
    if (protocol < 0 || static_cast<size_t>(protocol) >= kProtocols) return;
    State &s = st();
    std::lock_guard<std::mutex> l(s.m);
    s.protocols[static_cast<size_t>(protocol)].answer = answer;
    s.protocols[static_cast<size_t>(protocol)].always = always != 0;
}

void connectorwait_patience(int protocol, int secs) {
    if (protocol < 0 || static_cast<size_t>(protocol) >= kProtocols) return;
    State &s = st();
    std::lock_guard<std::mutex> l(s.m);
    s.protocols[static_cast<size_t>(protocol)].patience = secs > 0 ? secs : 0;
}

void connectorwait_install(void) {
    st().stop = false;
    st().open = true;
}

void connectorwait_shutdown(void) {
    State &s = st();
    s.open = false;
    s.stop = true;
    if (s.thread.joinable()) s.thread.join();
    std::lock_guard<std::mutex> l(s.m);
    for (auto &[fd, w] : s.waiting) {
        ssl_destroy(w.ssl);
        close(fd);
    }
    s.waiting.clear();
    for (auto &[c, room] : s.rooms) {
        for (const Ready &r : room.ready) close_ready(r);
        if (room.efd >= 0) close(room.efd);
    }
    s.rooms.clear();
    if (s.epfd >= 0) close(s.epfd);
    s.epfd = -1;
}

int connectorwait_park(connector_t *c, int fd, const char *addr, const char *port, const zav_ipaddr_t *peer) {
    return st().open.load() ? park(c, fd, addr, port, peer) : 0;
}

int connectorwait_readyfd(connector_t *c) { return st().open.load() ? readyfd(c) : -1; }

int connectorwait_park_carrying(connector_t *c, int fd, const char *addr, const char *port,
                                const zav_ipaddr_t *peer, const char *carried, int n, struct ssl_st *ssl) {
    if (!st().open.load()) return 0;
    return park(c, fd, addr, port, peer,
                carried != nullptr && n > 0 ? std::string(carried, static_cast<size_t>(n)) : "", ssl);
}

int connectorwait_park_secured(connector_t *c, int fd, const char *addr, const char *port,
                               const zav_ipaddr_t *peer, struct ssl_st *ssl) {
    if (!st().open.load() || ssl == nullptr) return 0;
    return park(c, fd, addr, port, peer, "", ssl, true);
}

void connectorwait_answering_secured(int protocol, connectorwait_answer_t answer) {
    if (protocol < 0 || static_cast<size_t>(protocol) >= kProtocols) return;
    State &s = st();
    std::lock_guard<std::mutex> l(s.m);
    s.protocols[static_cast<size_t>(protocol)].answer_secured = answer;
}

int connectorwait_whole(const connector_t *c, const char *bytes, int n) {
    if (bytes == nullptr || n <= 0) return 0;
    State &s = st();
    connectorwait_whole_t whole;
    {
        std::lock_guard<std::mutex> l(s.m);
        const Protocol *p = protocol_of(s, c);
        if (p == nullptr) return 0;
        whole = p->whole;
    }
    return whole(c, bytes, n) == 1 ? 1 : 0;
}

int connectorwait_take(connector_t *c, int *fd, char *addr, int addrsize, char *port, int portsize,
                       zav_ipaddr_t *peer, int *flags, vbuf_t *carried, struct ssl_st **ssl) {
    if (ssl != nullptr) *ssl = nullptr;
    return st().open.load() ? take(c, fd, addr, addrsize, port, portsize, peer, flags, carried, ssl) : 0;
}

int connectorwait_waiting(void) {
    State &s = st();
    std::lock_guard<std::mutex> l(s.m);
    return static_cast<int>(s.waiting.size());
}

int connectorwait_ready(void) {
    State &s = st();
    std::lock_guard<std::mutex> l(s.m);
    size_t n = 0;
    for (auto &[c, room] : s.rooms) n += room.ready.size();
    return static_cast<int>(n);
}

}  // extern "C"
