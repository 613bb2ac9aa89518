// The waiting room of incoming connectors.  See connectorwait.h.
//
// Design.  The room's work is split into lanes, each a thread with its own
// epoll set and the connections it owns: the plain lanes hold the plain
// connections, the TLS lanes those whose TLS the room runs (handshakes
// sign, which takes milliseconds each, and must never delay a plain
// log-in).  A connection is parked by the accepting instance (its first
// look and its greeting happen there), handed to its lane through the
// lane's inbox, and from then on only that lane's thread touches it,
// without a lock: reads, handshake steps, the protocol's answers and their
// writes.  The one lock guards the tables the threads share: the protocols,
// the inboxes, the handshakes under way per lane and the queues of
// connections ready for an instance.
//
// A plain connection goes to the first plain lane, or to another while
// that one is at work on its turns (kept-alive connections passing through
// many times a second would otherwise queue behind one thread).  There is
// a TLS lane per processor, so handshakes use the machine's cores; a
// connection goes to the one with the fewest handshakes under way among
// those its connector and its peer may use: one connector's handshakes
// take at most half the TLS lanes, and those of one peer address of a
// connector a quarter, so a storm of handshakes on one connector (or from
// one address) leaves lanes free for the others.  A client that has reset
// its connection gets no handshake step (nothing is signed for it): the
// room closes it.
//
// Each turn of a lane gives every connection with something to do one
// bounded turn (kAnswersPerTurn answers, or one handshake step); one that
// has more goes to the back of the line, so a flood on one connection
// costs every other connection at most one turn's wait.
#include "engine/connectorwait.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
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
// Requests of a connection before its log-in, from its accept on: those
// answered in the room and the log-ins its sessions refused (the
// connection comes back to the room with its count).  No client needs
// more (a few keep-alives or a greeting exchange, a client trying each
// operation once before it logs on, a few mistyped passwords); one that
// sends more is ended, whatever its next request is.
constexpr int kAnswersMost = 64;
// Requests of one connection answered in one turn of its lane.
constexpr int kAnswersPerTurn = 4;
// Lanes for plain connections, and the fewest lanes that run TLS (else
// one per processor).
constexpr size_t kPlainLanes = 4;
constexpr size_t kTlsLanesLeast = 2;
// Turns a lane runs between two looks at its pause gate.
constexpr int kTurnsBetweenPauses = 32;

struct Protocol {
    connectorwait_whole_t whole = nullptr;
    connectorwait_most_t most = nullptr;
    connectorwait_greeting_t greeting = nullptr;
    connectorwait_answer_t answer = nullptr;
    // For a connection whose TLS its session started (null: answer).
    connectorwait_answer_t answer_secured = nullptr;
    bool always = false;
    time_t patience = 0;
    connectorwait_interim_t interim = nullptr;
    // Last words to a first request refused as too long (null: none).
    connectorwait_refused_t refused = nullptr;
    // Answers that keep a count per connection (connectorwait_answering_kept),
    // used instead of answer and answer_secured when set.
    connectorwait_answer_kept_t answer_kept = nullptr;
    connectorwait_answer_kept_t answer_kept_secured = nullptr;
};

// Whether the protocol answers requests before the log-in.
bool answers(const Protocol &p) { return p.answer != nullptr || p.answer_kept != nullptr; }

// The protocol's answer to a request of a connection (secured: its session
// started its TLS; kept: the connection's own int; challenge: one its
// prompts pose).
int answer_request(const Protocol &p, bool secured, const connector_t *c, const char *bytes, int n, vbuf_t *reply,
                   int *kept, vbuf_t *challenge) {
    if (p.answer_kept != nullptr) {
        const connectorwait_answer_kept_t kept_answer =
            secured && p.answer_kept_secured != nullptr ? p.answer_kept_secured : p.answer_kept;
        return kept_answer(c, bytes, n, reply, kept, challenge);
    }
    const connectorwait_answer_t answer = secured && p.answer_secured != nullptr ? p.answer_secured : p.answer;
    return answer(c, bytes, n, reply);
}

// What a connection has sent, as the room sees it.
enum class Seen {
    kClosed,    // the peer closed, or the connection failed
    kNothing,   // nothing yet
    kPart,      // some of a request
    kWhole,     // a whole request, or as much as the room looks at
    kTooLong,   // a request that announces more than a log-in
    kBegun,     // a request begun whose rest (a body) is still coming
};

// What one turn of a connection came to.
enum class Outcome {
    kWait,       // it waits for its peer
    kMore,       // its turn is over with requests still to look at
    kReady,      // for an instance
    kAsIs,       // for an instance, which runs the TLS the room could not start
    kClosed,     // to be closed
    kTlsFailed,  // for an instance, which refuses it
};

struct Waiting {
    connector_t *c = nullptr;
    int fd = -1;
    std::string addr, port;
    zav_ipaddr_t peer{};
    time_t since = 0;
    // Since when a request has been under way (0: none).
    time_t first_byte = 0;
    time_t idle = kIdleSeconds;
    // The room runs the connection's TLS: its handshake, then reading what
    // comes over it into carried.  The server session (ssl) is made when
    // the first byte comes: a silent connection costs what a plain one
    // costs.
    bool tls = false;
    struct ssl_st *ssl = nullptr;
    bool shaken = false;
    // An instance gave the connection back: no greeting and no answers.
    bool returned = false;
    // Its session started TLS on it (STARTTLS): greeted, and answered as
    // one over TLS.
    bool secured = false;
    bool greeted = false;
    // Answered in the room until it logs in; when its log-in deadline began
    // (its first answer, or the first request an instance served; 0 not
    // yet), the seconds it then has for its log-in, and how many requests
    // it has made before its log-in (kAnswersMost).  Both go with the
    // connection to an instance and come back with it, so a connection
    // never starts either anew.
    bool answers = false;
    time_t answered = 0;
    time_t login_secs = 0;
    int answers_given = 0;
    // The protocol's own int for the connection (connectorwait_answer_kept_t).
    int kept = 0;
    // The bytes of a request under way (CONNECTORWAIT_GOES_ON) that the
    // protocol has seen with nothing more to say (0: none).
    int goes_on = 0;
    // Since when the request has been begun but its rest is missing (0
    // not so).
    time_t begun = 0;
    // What an instance had read of the connection before it gave it back
    // (connectorwait_park_carrying), and over TLS all the room has read:
    // it comes before what the socket holds.
    std::string carried;
    // In its lane's line of turns.
    bool queued = false;
    // The interim words of its request are written.
    bool interim = false;
    // The log-in its session keeps (logged_in), and the challenge the
    // room's prompts posed, for the instance that takes it.
    bool logged_in = false;
    connectorwait_login_t login{};
    // Counted among its lane's handshakes under way.
    bool shaking = false;
};

struct Ready {
    int fd = -1;
    std::string addr, port;
    zav_ipaddr_t peer{};
    bool greeted = false;
    bool late = false;
    std::string carried;
    struct ssl_st *ssl = nullptr;
    bool tls_failed = false;
    bool interim = false;
    connectorwait_login_t login{};
    // The connection's log-in deadline and count of requests (Waiting).
    time_t answered = 0;
    int requests = 0;
};

struct Room {
    int efd = -1;
    std::deque<Ready> ready;
};

struct Lane {
    int epfd = -1;
    // In epfd: readable when connections came to the inbox, or at stop.
    int wake = -1;
    std::thread thread;
    // Guarded by State::m: connections parked for the lane.
    std::vector<std::unique_ptr<Waiting>> inbox;
    // The lane's thread's alone.
    std::unordered_map<int, std::unique_ptr<Waiting>> held;
    std::deque<int> turns;
    time_t last_sweep = 0;
    // The last request to end the connections that wait with a log-in
    // (State::logins_ended_asked) the lane has carried out; under State::m.
    uint64_t logins_ended = 0;
    // The thread is at work on its turns (not waiting for its peers).
    std::atomic<bool> busy{false};
    // Guarded by State::m: TLS handshakes under way on the lane, by
    // connector and by connector and peer address.
    int shaking = 0;
    std::unordered_map<const connector_t *, int> shaking_for;
    std::map<std::pair<const connector_t *, std::string>, int> shaking_from;
};

struct State {
    std::mutex m;
    // Guarded by m.
    std::array<Protocol, kProtocols> protocols{};
    std::unordered_map<connector_t *, Room> rooms;
    bool started = false;
    // The plain lanes first, then the TLS lanes; made when the room starts.
    std::vector<std::unique_ptr<Lane>> lanes;
    size_t plain_lanes = 0;
    // Turns the choice among lanes equally placed.
    unsigned spread = 0;
    std::atomic<int> waiting{0};
    // One lane sweeps at a time: the others would find the refresh hold
    // taken (by that lane) and skip their check for connectors gone.
    std::mutex sweeping;
    std::atomic<bool> stop{false};
    // Between connectorwait_install and connectorwait_shutdown.
    std::atomic<bool> open{false};
    // Requests to end the connections that wait with a log-in
    // (connectorwait_end_logins), which each lane carries out for those it
    // holds; ended is signalled (under m) as a lane has done so.
    std::atomic<uint64_t> logins_ended_asked{0};
    std::condition_variable ended;
};

// Never destroyed: instances may still ask for the ready descriptor while
// the program exits.
State &st() {
    static State *s = new State;
    return *s;
}

using Protocols = std::array<Protocol, kProtocols>;

// A TLS connection's handshake is counted on its lane from its parking
// until it is done or the connection leaves the lane.  The caller holds
// the lock.
void count_shake(Lane &lane, Waiting &w) {
    w.shaking = true;
    lane.shaking++;
    lane.shaking_for[w.c]++;
    lane.shaking_from[{w.c, w.addr}]++;
}

void uncount_shake(Lane &lane, Waiting &w) {
    if (!w.shaking) return;
    std::lock_guard<std::mutex> l(st().m);
    w.shaking = false;
    lane.shaking--;
    if (--lane.shaking_for[w.c] == 0) lane.shaking_for.erase(w.c);
    const auto from = lane.shaking_from.find({w.c, w.addr});
    if (from != lane.shaking_from.end() && --from->second == 0) lane.shaking_from.erase(from);
}

// The plain lane for a connection: the first that is not at work on its
// turns, else one in turn.  The caller holds the lock.
size_t plain_lane(State &s) {
    for (size_t i = 0; i < s.plain_lanes; i++)
        if (!s.lanes[i]->busy.load()) return i;
    return s.spread++ % s.plain_lanes;
}

// The TLS lane for a connection of c from addr: the one with the fewest
// handshakes under way among those c and the address may use (c's
// handshakes on at most half the TLS lanes, the address's on at most a
// quarter: lanes they already have are theirs).  The caller holds the
// lock.
size_t tls_lane(State &s, const connector_t *c, const std::string &addr) {
    const size_t first = s.plain_lanes;
    const size_t n = s.lanes.size() - first;
    const size_t most_for = std::max<size_t>(1, n / 2);
    const size_t most_from = std::max<size_t>(1, n / 4);
    const std::pair<const connector_t *, std::string> from{c, addr};
    size_t used_for = 0, used_from = 0;
    for (size_t i = first; i < s.lanes.size(); i++) {
        used_for += s.lanes[i]->shaking_for.count(c);
        used_from += s.lanes[i]->shaking_from.count(from);
    }
    size_t best = first;
    int least = std::numeric_limits<int>::max();
    const unsigned start = s.spread++;
    for (size_t k = 0; k < n; k++) {
        const size_t i = first + (start + k) % n;
        const Lane &lane = *s.lanes[i];
        if (lane.shaking_for.count(c) == 0 && used_for >= most_for) continue;
        if (lane.shaking_from.count(from) == 0 && used_from >= most_from) continue;
        if (lane.shaking < least) {
            least = lane.shaking;
            best = i;
        }
    }
    return best;
}

// c's entry in the table; null for a protocol that does not wait here.
const Protocol *protocol_in(const Protocols &table, const connector_t *c) {
    if (c == nullptr || c->protocol < 0 || static_cast<size_t>(c->protocol) >= kProtocols) return nullptr;
    const Protocol &p = table[static_cast<size_t>(c->protocol)];
    return p.whole != nullptr ? &p : nullptr;
}

// The caller holds the lock.
const Protocol *protocol_of(State &s, const connector_t *c) { return protocol_in(s.protocols, c); }

// A copy of the table, for a lane's turn.
Protocols protocols_now() {
    State &s = st();
    std::lock_guard<std::mutex> l(s.m);
    return s.protocols;
}

// A copy of c's protocol entry, taken under the lock; false for a protocol
// that does not wait here.
bool protocol_copy(const connector_t *c, Protocol *out) {
    State &s = st();
    std::lock_guard<std::mutex> l(s.m);
    const Protocol *p = protocol_of(s, c);
    if (p == nullptr) return false;
    *out = *p;
    return true;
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
// most the room looks at).
Seen judge(const Protocol &p, const Waiting &w, const char *bytes, size_t n, size_t cap) {
    if (n == 0) return Seen::kNothing;
    // A request refused by what the room has seen is refused however much
    // more of it came.
    const int whole = p.whole(w.c, bytes, static_cast<int>(n));
    if (whole < 0) return Seen::kTooLong;
    if (n >= cap) return Seen::kWhole;
    if (whole == 0) return Seen::kPart;
    return whole == 2 ? Seen::kBegun : Seen::kWhole;
}

// What a look found, with the bytes seen (valid until the thread's next
// look).
struct Look {
    Seen seen = Seen::kNothing;
    const char *bytes = nullptr;
    int n = 0;
};

// Looks at what the peer sent without taking it from the socket (over TLS
// it is read into carried).
Look look(const Protocol &p, Waiting &w) {
    thread_local std::vector<char> buf;
    const int most = p.most(w.c);
    const size_t cap = std::max(static_cast<size_t>(most > 0 ? most : 1), w.carried.size() + 1);
    Look l;
    if (w.tls) {
        if (!read_tls(w, cap)) {
            l.seen = Seen::kClosed;
            return l;
        }
        l.bytes = w.carried.data();
        l.n = static_cast<int>(w.carried.size());
        l.seen = judge(p, w, w.carried.data(), w.carried.size(), cap);
        return l;
    }
    if (buf.size() < cap) buf.resize(cap);
    const size_t have = w.carried.size();
    std::copy(w.carried.begin(), w.carried.end(), buf.begin());
    const ssize_t got = recv(w.fd, buf.data() + have, cap - have, MSG_PEEK | MSG_DONTWAIT);
    l.bytes = buf.data();
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        l.seen = Seen::kClosed;
        return l;
    }
    const size_t n = have + static_cast<size_t>(std::max<ssize_t>(got, 0));
    l.n = static_cast<int>(n);
    l.seen = judge(p, w, buf.data(), n, cap);
    return l;
}

// The caller holds the lock.
int room_fd(Room &room) {
    if (room.efd < 0) room.efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return room.efd;
}

void drain(int efd) {
    uint64_t v;
    if (efd >= 0) while (read(efd, &v, sizeof v) > 0) {
        }
}

void log_refused(const Waiting &w) {
    xlog(XLOG_INFO, "%s: closing a connection from %s whose first request announces more than a log-in\n",
         "connectorwait", w.addr.c_str());
}

// Ends the user's session a log-in held (its connection is closed).
void release_login(connectorwait_login_t &login) {
    if (login.au != nullptr) connector_hooks()->users.accessuser_release(nullptr, login.au);
    oqa_free(login.username);
    oqa_free(login.challenge);
    login = connectorwait_login_t{};
}

// Whether a log-in a connection keeps holds a user's session.
bool holds_login(const connectorwait_login_t &login) { return login.au != nullptr || login.username != nullptr; }

void close_ready(Ready &r) {
    ssl_destroy(r.ssl);
    close(r.fd);
    release_login(r.login);
}

bool gone(connector_t *c) {
    return (connector_getflags(c, 1) & (CF1_REMOVED | CF1_FORCED_CLOSED)) != 0;
}


// ---- a lane's connections (its thread alone) ---------------------------------------

// Hands a connection to an instance of its connector.  late: its request's
// rest did not come in time; tls_failed: its handshake failed (the
// instance refuses it, as it would its own).
void make_ready(Lane &lane, int fd, bool late = false, bool tls_failed = false) {
    auto it = lane.held.find(fd);
    if (it == lane.held.end()) return;
    Waiting &w = *it->second;
    uncount_shake(lane, w);
    epoll_ctl(lane.epfd, EPOLL_CTL_DEL, fd, nullptr);
    if (tls_failed) {
        ssl_destroy(w.ssl);
        w.ssl = nullptr;
    }
    Ready r;
    r.fd = fd;
    r.addr = std::move(w.addr);
    r.port = std::move(w.port);
    r.peer = w.peer;
    r.greeted = w.greeted;
    r.late = late;
    r.carried = std::move(w.carried);
    r.ssl = w.ssl;
    r.tls_failed = tls_failed;
    r.interim = w.interim;
    r.login = w.login;
    w.login = connectorwait_login_t{};
    r.answered = w.answered;
    r.requests = w.answers_given;
    {
        State &s = st();
        std::lock_guard<std::mutex> l(s.m);
        Room &room = s.rooms[w.c];
        room.ready.push_back(std::move(r));
        const uint64_t one = 1;
        if (room_fd(room) >= 0 && write(room.efd, &one, sizeof one) < 0) {
            // The counter cannot overflow with one write per connection.
        }
    }
    lane.held.erase(it);
    st().waiting--;
}

// The descriptor stays open when the caller is to end it (close_fd false).
void drop(Lane &lane, int fd, bool close_fd = true) {
    auto it = lane.held.find(fd);
    if (it == lane.held.end()) return;
    uncount_shake(lane, *it->second);
    epoll_ctl(lane.epfd, EPOLL_CTL_DEL, fd, nullptr);
    ssl_destroy(it->second->ssl);
    if (close_fd) close(fd);
    release_login(it->second->login);
    lane.held.erase(it);
    st().waiting--;
}

// Writes the room's words whole (over the connection's TLS when it runs
// it), or fails: a peer that does not read its answers is not waited for.
bool say(const Waiting &w, const char *p, size_t len) {
    if (!w.tls) return len == 0 || send(w.fd, p, len, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(len);
    for (size_t done = 0; done < len;) {
        const int put = ssl_write(w.ssl, p + done, static_cast<int>(len - done));
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

bool say(const Waiting &w, const vbuf_t *reply) {
    return say(w, vbuf_tostring(reply), static_cast<size_t>(vbuf_length(reply)));
}

// Writes the interim words of a begun request, if it has any (once: the
// connection is then marked): false when they could not be written.
bool say_interim(Waiting &w, const Protocol &p, const Look &l) {
    if (p.interim == nullptr) return true;
    vbuf_owner words;
    p.interim(w.c, l.bytes, l.n, &words);
    if (vbuf_length(&words) == 0) return true;
    w.interim = true;
    return say(w, &words);
}


// Takes the n bytes of an answered request, which the room has seen, off
// what it has read already and the socket.
bool consume(Waiting &w, int n) {
    const size_t read = std::min(w.carried.size(), static_cast<size_t>(n));
    w.carried.erase(0, read);
    n -= static_cast<int>(read);
    char scratch[4096];
    while (n > 0) {
        const ssize_t got = recv(w.fd, scratch, std::min(sizeof scratch, static_cast<size_t>(n)), MSG_DONTWAIT);
        if (got <= 0) return false;
        n -= static_cast<int>(got);
    }
    return true;
}

// Reads away what a plain connection has sent that the room will not
// answer (at most 64 KB), before it closes the connection after its last
// words: a close with input unread resets the connection, and the reset
// may overtake those words.
void read_away(const Waiting &w) {
    if (w.tls) return;
    char scratch[4096];
    for (size_t left = 64 * 1024; left > 0;) {
        const ssize_t got = recv(w.fd, scratch, std::min(sizeof scratch, left), MSG_DONTWAIT);
        if (got <= 0) return;
        left -= static_cast<size_t>(got);
    }
}

// Whether a connection has had every answer the room gives before a
// log-in; it is then to be closed, what it sent behind read away first.
bool past_bound(const Waiting &w) {
    if (w.answers_given < kAnswersMost) return false;
    xlog(XLOG_INFO, "%s: closing a connection from %s that sent %d requests without logging in\n", "connectorwait",
         w.addr.c_str(), w.answers_given + 1);
    read_away(w);
    return true;
}

// Closes on a request that announces more than the room takes: the
// protocol's last words, if it has some, go first.
void refuse(Waiting &w, const Protocol &p, const char *bytes, int n) {
    log_refused(w);
    if (p.refused == nullptr) return;
    vbuf_owner words;
    p.refused(w.c, bytes, n, &words);
    if (vbuf_length(&words) > 0 && say(w, &words)) read_away(w);
}

// The connector's prompt and the protocol's greeting, when the server
// speaks first.  Reads c's settings: on a lane's thread (a pause gate) or
// on the parking instance's.
std::string greeting_of(const connector_t *c, const Protocol &p) {
    vbuf_owner words;
    if (c->prompt != nullptr) vbuf_append2(&words, vbuf_tostring(c->prompt), vbuf_length(c->prompt));
    if (p.greeting != nullptr) p.greeting(c, &words);
    return std::string(vbuf_tostring(&words), static_cast<size_t>(vbuf_length(&words)));
}

// Makes the server session of a TLS connection once its first byte has
// come (kWait while none has).
Outcome open_tls(Lane &lane, Waiting &w) {
    char first;
    const ssize_t got = recv(w.fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) return Outcome::kClosed;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Outcome::kWait : Outcome::kClosed;
    // What a client sent before it reset its connection is still there to
    // read: no handshake is begun for it.
    if (ssl_peer_gone(w.fd)) return Outcome::kClosed;
    w.ssl = ssl_accept_new(w.c->sslinfo, w.fd);
    if (w.ssl == nullptr) return Outcome::kAsIs;
    if (w.first_byte == 0) w.first_byte = xtime_getsecs();
    // A handshake may wait for room to write as well as for input.
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | EPOLLOUT;
    ev.data.fd = w.fd;
    epoll_ctl(lane.epfd, EPOLL_CTL_MOD, w.fd, &ev);
    return Outcome::kReady;
}

// Runs the TLS handshake of a connection as far as the peer allows, and
// greets it once it is done: kReady when the room may read requests over
// it.
Outcome shake(Lane &lane, Waiting &w, const Protocol *p) {
    int begun = 0;
    const int done = ssl_accept_step(w.ssl, &begun);
    // A client gone before its handshake is done is closed without a word.
    if (done == -2) return Outcome::kClosed;
    if (done < 0) return Outcome::kTlsFailed;
    if (done == 0) {
        if (begun != 0 && w.first_byte == 0) w.first_byte = xtime_getsecs();
        return Outcome::kWait;
    }
    w.shaken = true;
    uncount_shake(lane, w);
    // The handshake is not the first request: silence after it is idle.
    w.first_byte = 0;
    // A session that started TLS on its connection greeted it before.
    if (p == nullptr || w.returned || w.greeted) return Outcome::kReady;
    const std::string words = greeting_of(w.c, *p);
    if (words.empty()) return Outcome::kReady;
    // A session's first flight fits the socket's buffer.
    if (!say(w, words.data(), words.size())) return Outcome::kClosed;
    w.greeted = true;
    return Outcome::kReady;
}

// One turn of a waiting connection: its handshake's next step, or what it
// sent looked at and answered (at most kAnswersPerTurn requests before its
// log-in), until it has to wait on, its turn is over, it is ready for an
// instance or it is to be closed.
Outcome step(Lane &lane, Waiting &w, const Protocol *p) {
    if (w.tls && w.ssl == nullptr) {
        const Outcome o = open_tls(lane, w);
        if (o != Outcome::kReady) return o;
    }
    if (w.tls && !w.shaken) {
        const Outcome o = shake(lane, w, p);
        if (o != Outcome::kReady) return o;
    }
    for (int answered = 0;; answered++) {
        if (p == nullptr) return Outcome::kReady;
        if (answered == kAnswersPerTurn) return Outcome::kMore;
        const Look l = look(*p, w);
        switch (l.seen) {
        case Seen::kClosed: return Outcome::kClosed;
        case Seen::kTooLong: refuse(w, *p, l.bytes, l.n); return Outcome::kClosed;
        case Seen::kNothing: return Outcome::kWait;
        case Seen::kPart:
        case Seen::kBegun: {
            const time_t now = xtime_getsecs();
            if (w.first_byte == 0) w.first_byte = now;
            if (l.seen == Seen::kBegun && w.begun == 0) w.begun = now;
            if (l.seen == Seen::kBegun && !w.interim && !say_interim(w, *p, l)) return Outcome::kClosed;
            return Outcome::kWait;
        }
        case Seen::kWhole: break;
        }
        if (!w.answers || !answers(*p)) return Outcome::kReady;
        if (w.goes_on > 0 && l.n <= w.goes_on) return Outcome::kWait;
        vbuf_owner reply, challenge;
        const int used = answer_request(*p, w.secured, w.c, l.bytes, l.n, &reply, &w.kept, &challenge);
        if (vbuf_length(&challenge) > 0) {
            // A challenge is answered once: the one posed last replaces it.
            oqa_free(w.login.challenge);
            w.login.challenge = xstrdup(vbuf_tostring(&challenge));
        }
        if (used == CONNECTORWAIT_GOES_ON && vbuf_length(&reply) == 0) {
            w.goes_on = l.n;
            return Outcome::kWait;
        }
        // A log-in too: the tries of a connection that guesses passwords
        // count with the rest.  What the client sent behind the request is
        // read away, so the close does not reset away the answers written.
        if ((used >= 0 || used == CONNECTORWAIT_GOES_ON) && past_bound(w)) return Outcome::kClosed;
        if (used == 0) return Outcome::kReady;
        if (!say(w, &reply)) {
            xlog(XLOG_INFO, "%s: closing a connection from %s that does not read its answers\n", "connectorwait",
                 w.addr.c_str());
            return Outcome::kClosed;
        }
        if (used < 0 && used != CONNECTORWAIT_GOES_ON) {
            read_away(w);
            return Outcome::kClosed;
        }
        if (used > 0) {
            if (!consume(w, used)) return Outcome::kClosed;
            w.interim = false;
        }
        w.goes_on = 0;
        w.answers_given++;
        if (w.answered == 0) w.answered = xtime_getsecs();
        w.first_byte = 0;
    }
}

// Lines the connection up for a turn of its lane.
void queue_turn(Lane &lane, Waiting &w) {
    if (w.queued) return;
    w.queued = true;
    lane.turns.push_back(w.fd);
}

// Carries out what a turn found.
void settle(Lane &lane, Waiting &w, Outcome o) {
    const int fd = w.fd;
    switch (o) {
    case Outcome::kWait: break;
    case Outcome::kMore: queue_turn(lane, w); break;
    case Outcome::kReady:
    case Outcome::kAsIs: make_ready(lane, fd); break;
    case Outcome::kClosed: drop(lane, fd); break;
    case Outcome::kTlsFailed: make_ready(lane, fd, false, true); break;
    }
}

// Closes what waited too long or whose connector is gone.  A reload marks
// every connector removed until it finds it again in the configuration:
// while one runs, no connector counts as gone, and the connections
// waiting for those it keeps stay.  Lane 0 also closes the ready
// connections of connectors gone.
void sweep(Lane &lane, const Protocols &protocols, bool first_lane) {
    const time_t now = xtime_getsecs();
    std::lock_guard<std::mutex> one_at_a_time(st().sweeping);
    const bool settled = connector_refresh_tryhold() != 0;
    std::vector<int> expired;
    std::vector<int> late;
    for (auto &[fd, wp] : lane.held) {
        const Waiting &w = *wp;
        time_t limit = w.first_byte != 0 ? w.first_byte + kWholeSeconds : w.since + w.idle;
        if (w.answered != 0) limit = std::min(limit, w.answered + w.login_secs);
        const Protocol *p = protocol_in(protocols, w.c);
        const bool settle_late = w.begun != 0 && p != nullptr && p->patience > 0 && now >= w.begun + p->patience;
        if (settled && gone(w.c))
            expired.push_back(fd);
        else if (settle_late)
            late.push_back(fd);
        else if (now >= limit)
            expired.push_back(fd);
    }
    for (int fd : late) make_ready(lane, fd, true);
    for (int fd : expired) {
        const Waiting &w = *lane.held[fd];
        if (w.answered != 0)
            xlog(XLOG_INFO, "%s: closing a connection from %s that did not log in %ld seconds after its first request\n",
                 "connectorwait", w.addr.c_str(), static_cast<long>(now - w.answered));
        else
            xlog(XLOG_DEBUG, "%s: closing a connection from %s that sent no request in time\n", "connectorwait",
                 w.addr.c_str());
        drop(lane, fd);
    }
    if (!settled) return;
    if (first_lane) {
        State &s = st();
        std::lock_guard<std::mutex> l(s.m);
        for (auto &[c, room] : s.rooms) {
            if (!gone(c) || room.ready.empty()) continue;
            for (Ready &r : room.ready) close_ready(r);
            room.ready.clear();
            drain(room.efd);
        }
    }
    connector_refresh_release();
}

// Defined with the room's end, in its C-linkage part.
extern "C" {
void close_gently(std::vector<int> fds);
}

// Ends the connections of the lane that wait with a log-in, when a request
// to end them (connectorwait_end_logins) came since the lane last did so.
void end_logins_if_asked(Lane &lane) {
    State &s = st();
    const uint64_t asked = s.logins_ended_asked.load();
    if (asked == lane.logins_ended) return;
    std::vector<int> ending;
    for (auto &[fd, w] : lane.held) {
        if (!w->logged_in || !holds_login(w->login)) continue;
        xlog(XLOG_DEBUG, "%s: closing a connection from %s that waits with its log-in: every session ends\n",
             "connectorwait", w->addr.c_str());
        ending.push_back(fd);
    }
    // The client may be sending its next request: it is told the end first
    // and its request read away, not reset.
    for (int fd : ending) drop(lane, fd, false);
    close_gently(std::move(ending));
    {
        std::lock_guard<std::mutex> l(s.m);
        lane.logins_ended = asked;
    }
    s.ended.notify_all();
}

// Closes the connections ready for an instance that bring a log-in.  The
// caller holds the lock.
void end_ready_logins(State &s) {
    for (auto &[c, room] : s.rooms) {
        std::erase_if(room.ready, [](Ready &r) {
            if (!holds_login(r.login)) return false;
            // Its client may be writing: it is told the end first (no
            // wait here, under the room's lock).
            sock_end_without_reset(r.fd, 0);
            close_ready(r);
            return true;
        });
        if (room.ready.empty()) drain(room.efd);
    }
}

// Takes the connections parked for the lane: each gets a turn at once,
// for what came before it was watched.
void adopt(Lane &lane) {
    std::vector<std::unique_ptr<Waiting>> parked;
    {
        State &s = st();
        std::lock_guard<std::mutex> l(s.m);
        parked.swap(lane.inbox);
    }
    for (auto &w : parked) {
        const int fd = w->fd;
        Waiting &held = *(lane.held[fd] = std::move(w));
        queue_turn(lane, held);
    }
}

void run(Lane *own, size_t index) {
    State &s = st();
    Lane &lane = *own;
    // A refresh frees the settings it replaces while every thread that
    // reads them stands still: the lane is one of them.
    const std::string name = "connectorwait lane " + std::to_string(index);
    connector_pausegate_t *gate = connector_pausegate_register(name.c_str());
    std::vector<struct epoll_event> events(64);
    while (!s.stop.load()) {
        connector_pausegate_check(gate);
        lane.busy = !lane.turns.empty();
        const int n = epoll_wait(lane.epfd, events.data(), static_cast<int>(events.size()),
                                 lane.turns.empty() ? 200 : 0);
        lane.busy = true;
        for (int i = 0; i < n; i++) {
            const int fd = events[i].data.fd;
            if (fd == lane.wake) {
                drain(lane.wake);
                continue;
            }
            // Connections closed this turn, or not yet adopted (adopt
            // gives those a turn), are not found.
            auto it = lane.held.find(fd);
            if (it != lane.held.end()) queue_turn(lane, *it->second);
        }
        adopt(lane);
        end_logins_if_asked(lane);
        const Protocols protocols = protocols_now();
        // One turn of each connection lined up; those with more to do line
        // up again behind the others.
        const size_t due = lane.turns.size();
        for (size_t i = 0; i < due && !s.stop.load(); i++) {
            if (i > 0 && i % kTurnsBetweenPauses == 0) connector_pausegate_check(gate);
            const int fd = lane.turns.front();
            lane.turns.pop_front();
            auto it = lane.held.find(fd);
            if (it == lane.held.end()) continue;
            Waiting &w = *it->second;
            w.queued = false;
            settle(lane, w, step(lane, w, protocol_in(protocols, w.c)));
        }
        const time_t now = xtime_getsecs();
        if (now != lane.last_sweep && (index == 0 || !lane.held.empty())) {
            lane.last_sweep = now;
            sweep(lane, protocols, index == 0);
        }
    }
    connector_pausegate_unregister(gate);
}

// Opens the lanes' epoll sets and starts their threads.  The caller holds
// the lock.  false when the room cannot run (nothing is left started).
bool start_lanes(State &s) {
    const size_t processors = std::thread::hardware_concurrency();
    s.plain_lanes = kPlainLanes;
    s.lanes.clear();
    for (size_t i = 0, n = kPlainLanes + std::max(kTlsLanesLeast, processors); i < n; i++)
        s.lanes.push_back(std::make_unique<Lane>());
    for (auto &own : s.lanes) {
        Lane &lane = *own;
        lane.epfd = epoll_create1(EPOLL_CLOEXEC);
        lane.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        struct epoll_event ev;
        memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN;
        ev.data.fd = lane.wake;
        if (lane.epfd < 0 || lane.wake < 0 || epoll_ctl(lane.epfd, EPOLL_CTL_ADD, lane.wake, &ev) != 0) {
            for (auto &l : s.lanes) {
                if (l->epfd >= 0) close(l->epfd);
                if (l->wake >= 0) close(l->wake);
            }
            s.lanes.clear();
            return false;
        }
    }
    for (size_t i = 0; i < s.lanes.size(); i++) s.lanes[i]->thread = std::thread(run, s.lanes[i].get(), i);
    s.started = true;
    return true;
}

// Writes the greeting of a connection that is to wait: false when it could
// not be written whole (the instance then finds out what happened).
bool greet(const Waiting &w, const Protocol &p) {
    // A new connection's send buffer takes a greeting whole.
    const std::string words = greeting_of(w.c, p);
    return say(w, words.data(), words.size());
}

// Whether a client of c from that address has to log in before it is
// served: the protocol's clients always, else those of a connector with
// users or a proxy that the address does not log in.
bool must_log_in(connector_t *c, const Protocol &p, const char *addr, const char *port) {
    if (!answers(p)) return false;
    if (p.always) return true;
    if (c->auh == nullptr && c->proxies == nullptr) return false;
    return addr == nullptr ||
           connector_hooks()->users.access_autologs_in(c, addr, port != nullptr ? atoi(port) : 0) == 0;
}

// ssl: the TLS session of a connection an instance gives back (the room
// owns it once park gives 1; else it stays the caller's); secured: its
// session started it (ssl null: the room runs the handshake its session
// has just accepted).  since: a session before its log-in gives the
// connection back, greeted, to be answered as it was, with the log-in
// deadline running from then and the requests it has made so far.
// login: the log-in of a connection given back between its requests by a
// session that keeps it (null: none kept), which the room owns once park
// gives 1, with its idle limit (0: none).
int park(connector_t *c, int fd, const char *addr, const char *port, const zav_ipaddr_t *peer,
         std::string carried = {}, struct ssl_st *ssl = nullptr, bool secured = false, time_t since = 0,
         int requests = 0, const connectorwait_login_t *login = nullptr, int login_idle = 0) {
    if (c == nullptr) return 0;
    State &s = st();
    Protocol p;
    if (!protocol_copy(c, &p) || s.stop.load()) return 0;
    auto w = std::make_unique<Waiting>();
    w->c = c;
    w->fd = fd;
    w->addr = addr != nullptr ? addr : "";
    w->port = port != nullptr ? port : "";
    if (peer != nullptr) w->peer = *peer;
    w->since = xtime_getsecs();
    w->idle = c->idletimeout > 0 ? c->idletimeout : kIdleSeconds;
    const bool resumed = since > 0;
    w->returned = !secured && !resumed && (!carried.empty() || ssl != nullptr || login != nullptr);
    if (login != nullptr) {
        // Logged in: no answers before a log-in, and the idle limit of a
        // logged-in session (none: until the peer closes).
        w->logged_in = true;
        w->idle = login_idle > 0 ? login_idle : std::numeric_limits<int>::max() / 2;
    }
    // A session started by the connection's own session brings its TLS.
    w->tls = secured || starts_tls(c);
    if ((w->returned || (resumed && !secured)) && w->tls != (ssl != nullptr)) return 0;
    w->ssl = ssl;
    w->shaken = ssl != nullptr;
    w->secured = secured;
    w->greeted = secured || resumed;
    w->answered = resumed ? since : 0;
    w->answers_given = resumed ? std::max(requests, 0) : 0;
    // The room answers only a connection it has seen from its start, or
    // from the start of its TLS.
    w->answers = !w->returned && must_log_in(c, p, addr, port);
    w->login_secs = static_cast<time_t>(connector_login_secs(c));
    w->carried = std::move(carried);
    // The log-in is the room's from here on, once it holds the connection.
    auto keep_login = [&] {
        if (login != nullptr) w->login = *login;
    };
    if (!w->tls) {
        const Look l = look(p, *w);
        if (l.seen == Seen::kTooLong) {
            refuse(*w, p, l.bytes, l.n);
            close(fd);
            keep_login();
            release_login(w->login);
            return 1;
        }
        // A connection back from a session that refused its log-in, with
        // its next request here already, is past the bound whatever that
        // request is (as in step).
        if (resumed && w->answers && l.seen == Seen::kWhole && past_bound(*w)) {
            close(fd);
            return 1;
        }
        // A closed peer, and a whole log-in (or any request of a client
        // that need not log in), are served at once.
        if (l.seen == Seen::kClosed) return 0;
        if (l.seen == Seen::kWhole && (!w->answers || !answers(p))) return 0;
        if (l.seen == Seen::kWhole) {
            vbuf_owner probe, posed;
            int kept = 0;
            if (answer_request(p, false, c, l.bytes, l.n, &probe, &kept, &posed) == 0) return 0;
        }
        // Over TLS the greeting follows the handshake.
        const bool speaks_first =
            !w->returned && !resumed && ((c->prompt != nullptr && vbuf_length(c->prompt) > 0) || p.greeting != nullptr);
        if (speaks_first) {
            if (!greet(*w, p)) return 0;
            w->greeted = true;
        }
    }
    std::lock_guard<std::mutex> l(s.m);
    // Gives up on waiting here: the connection is served at once, unless
    // it was greeted (the instance would greet it a second time).
    auto give_up = [&] {
        if (!w->greeted) return 0;
        close(fd);
        return 1;
    };
    if (s.stop.load() || (!s.started && !start_lanes(s))) return give_up();
    Lane &lane = *s.lanes[w->tls ? tls_lane(s, c, w->addr) : plain_lane(s)];
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    // A handshake under way may wait for room to write as well as for
    // input; one not begun waits for its first byte.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (w->ssl != nullptr ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.fd = fd;
    if (epoll_ctl(lane.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return give_up();
    keep_login();
    if (w->tls && !w->shaken) count_shake(lane, *w);
    lane.inbox.push_back(std::move(w));
    s.waiting++;
    const uint64_t one = 1;
    if (write(lane.wake, &one, sizeof one) < 0) {
        // The counter cannot overflow with one write per connection.
    }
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
         int *flags, vbuf_t *carried, struct ssl_st **ssl, connectorwait_login_t *login = nullptr) {
    State &s = st();
    Ready r;
    {
        std::lock_guard<std::mutex> l(s.m);
        auto it = s.rooms.find(c);
        if (it == s.rooms.end()) return 0;
        Room &room = it->second;
        if (room.ready.empty()) {
            drain(room.efd);
            return 0;
        }
        r = std::move(room.ready.front());
        room.ready.pop_front();
        if (room.ready.empty()) drain(room.efd);
    }
    *fd = r.fd;
    snprintf(addr, static_cast<size_t>(addrsize), "%s", r.addr.c_str());
    snprintf(port, static_cast<size_t>(portsize), "%s", r.port.c_str());
    if (peer != nullptr) *peer = r.peer;
    if (flags != nullptr)
        *flags = (r.greeted ? CCF_GREETED : 0) | (r.late ? CCF_LATE : 0) | (r.tls_failed ? CCF_TLS_FAILED : 0) |
                 (r.interim ? CCF_INTERIM : 0);
    if (login != nullptr) {
        *login = r.login;
        r.login = connectorwait_login_t{};
        login->since = r.answered;
        login->requests = r.requests;
    } else {
        release_login(r.login);
    }
    if (ssl != nullptr)
        *ssl = r.ssl;
    else
        ssl_destroy(r.ssl);
    if (carried != nullptr && !r.carried.empty())
        vbuf_append2(carried, r.carried.data(), static_cast<int>(r.carried.size()));
    return 1;
}

// Changes a protocol's entry under the lock (an unknown protocol: nothing).
template <typename Change>
void set_protocol(int protocol, Change change) {
    if (protocol < 0 || static_cast<size_t>(protocol) >= kProtocols) return;
    State &s = st();
    std::lock_guard<std::mutex> l(s.m);
    change(s.protocols[static_cast<size_t>(protocol)]);
}

}  // namespace

extern "C" {

void connectorwait_release_login(connectorwait_login_t *login) {
    if (login != nullptr) release_login(*login);
}

void connectorwait_protocol(int protocol, connectorwait_whole_t whole, connectorwait_most_t most,
                            connectorwait_greeting_t greeting) {
    set_protocol(protocol, [&](Protocol &p) {
        p.whole = most != nullptr ? whole : nullptr;
        p.most = most;
        p.greeting = greeting;
    });
}

int connectorwait_framed(const char *bytes, int n, char start, char end) {
    if (bytes == nullptr || n <= 0) return 0;
    const std::string_view seen(bytes, static_cast<size_t>(n));
    if (start != 0 && seen.front() != start) return 1;
    return seen.find(end, start != 0 ? 1 : 0) != std::string_view::npos ? 1 : 0;
}

void connectorwait_answering(int protocol, connectorwait_answer_t answer, int always) {
    set_protocol(protocol, [&](Protocol &p) {
        p.answer = answer;
        p.always = always != 0;
    });
}

void connectorwait_refusing(int protocol, connectorwait_refused_t refused) {
    set_protocol(protocol, [&](Protocol &p) {
        p.refused = refused;
    });
}

void connectorwait_patience(int protocol, int secs) {
    set_protocol(protocol, [&](Protocol &p) {
        p.patience = secs > 0 ? secs : 0;
    });
}

void connectorwait_install(void) {
    st().stop = false;
    st().open = true;
}

namespace {

// Closes plain connections without resetting them: a close with input
// unread resets a connection, and its client then hears of a reset where a
// closed connection tells it that its request was not taken.  Each is
// half-closed, so its client sees the end, and what it still sends is read
// away until it closes too or a second has passed.
void close_gently(std::vector<int> fds) {
    for (int fd : fds) shutdown(fd, SHUT_WR);
    // Reads what has come; false once the peer has closed (or failed).
    auto read_all = [](int fd) {
        char scratch[4096];
        for (int pass = 0; pass < 16; pass++) {
            const ssize_t got = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
            if (got > 0) continue;
            return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        }
        return true;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::vector<struct pollfd> polled;
    while (!fds.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        polled.clear();
        for (int fd : fds) polled.push_back({fd, POLLIN, 0});
        if (poll(polled.data(), polled.size(), static_cast<int>(left)) <= 0) break;
        std::erase_if(fds, [&](int fd) {
            const auto p = std::find_if(polled.begin(), polled.end(), [fd](const struct pollfd &q) { return q.fd == fd; });
            if (p->revents == 0 || read_all(fd)) return false;
            close(fd);
            return true;
        });
    }
    for (int fd : fds) {
        read_all(fd);
        close(fd);
    }
}

}  // namespace

void connectorwait_shutdown(void) {
    State &s = st();
    s.open = false;
    s.stop = true;
    {
        std::lock_guard<std::mutex> l(s.m);
        const uint64_t one = 1;
        for (auto &lane : s.lanes)
            if (lane->wake >= 0 && write(lane->wake, &one, sizeof one) < 0) {
                // A lane also looks at stop every 200 ms.
            }
    }
    for (auto &lane : s.lanes)
        if (lane->thread.joinable()) lane->thread.join();
    std::lock_guard<std::mutex> l(s.m);
    // Plain connections still waiting, closed together at the end.
    std::vector<int> plain;
    auto end = [&plain](int fd, struct ssl_st *ssl, bool tls) {
        ssl_destroy(ssl);
        if (tls)
            close(fd);
        else
            plain.push_back(fd);
    };
    for (auto &own : s.lanes) {
        Lane &lane = *own;
        for (auto &[fd, w] : lane.held) {
            end(fd, w->ssl, w->tls);
            release_login(w->login);
        }
        for (auto &w : lane.inbox) {
            end(w->fd, w->ssl, w->tls);
            release_login(w->login);
        }
        if (lane.epfd >= 0) close(lane.epfd);
        if (lane.wake >= 0) close(lane.wake);
    }
    s.lanes.clear();
    s.started = false;
    s.waiting = 0;
    for (auto &[c, room] : s.rooms) {
        for (Ready &r : room.ready) {
            end(r.fd, r.ssl, r.ssl != nullptr);
            release_login(r.login);
        }
        if (room.efd >= 0) close(room.efd);
    }
    s.rooms.clear();
    close_gently(std::move(plain));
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

int connectorwait_park_resumed(connector_t *c, int fd, const char *addr, const char *port,
                               const zav_ipaddr_t *peer, const char *carried, int n, struct ssl_st *ssl,
                               int secured, time_t since, int requests) {
    if (!st().open.load() || since <= 0 || (secured != 0 && c != nullptr && c->sslinfo == nullptr)) return 0;
    std::string ahead = carried != nullptr && n > 0 ? std::string(carried, static_cast<size_t>(n)) : "";
    return park(c, fd, addr, port, peer, std::move(ahead), ssl, secured != 0, since, requests);
}

int connectorwait_park_logged_in(connector_t *c, int fd, const char *addr, const char *port,
                                 const zav_ipaddr_t *peer, const char *carried, int n, struct ssl_st *ssl,
                                 const connectorwait_login_t *login, int idle_secs) {
    if (!st().open.load() || login == nullptr) return 0;
    return park(c, fd, addr, port, peer,
                carried != nullptr && n > 0 ? std::string(carried, static_cast<size_t>(n)) : "", ssl, false, 0, 0,
                login, idle_secs);
}

int connectorwait_take_login(connector_t *c, int *fd, char *addr, int addrsize, char *port, int portsize,
                             zav_ipaddr_t *peer, int *flags, vbuf_t *carried, struct ssl_st **ssl,
                             connectorwait_login_t *login) {
    if (ssl != nullptr) *ssl = nullptr;
    if (login != nullptr) *login = connectorwait_login_t{};
    return st().open.load() ? take(c, fd, addr, addrsize, port, portsize, peer, flags, carried, ssl, login) : 0;
}

void connectorwait_interim(int protocol, connectorwait_interim_t interim) {
    set_protocol(protocol, [&](Protocol &p) {
        p.interim = interim;
    });
}

void connectorwait_answering_secured(int protocol, connectorwait_answer_t answer) {
    set_protocol(protocol, [&](Protocol &p) {
        p.answer_secured = answer;
    });
}

void connectorwait_answering_kept(int protocol, connectorwait_answer_kept_t answer,
                                  connectorwait_answer_kept_t secured, int always) {
    set_protocol(protocol, [&](Protocol &p) {
        p.answer_kept = answer;
        p.answer_kept_secured = secured;
        p.always = always != 0;
    });
}

int connectorwait_whole(const connector_t *c, const char *bytes, int n) {
    if (bytes == nullptr || n <= 0) return 0;
    Protocol p;
    if (!protocol_copy(c, &p)) return 0;
    return p.whole(c, bytes, n) == 1 ? 1 : 0;
}

int connectorwait_take(connector_t *c, int *fd, char *addr, int addrsize, char *port, int portsize,
                       zav_ipaddr_t *peer, int *flags, vbuf_t *carried, struct ssl_st **ssl) {
    if (ssl != nullptr) *ssl = nullptr;
    return st().open.load() ? take(c, fd, addr, addrsize, port, portsize, peer, flags, carried, ssl) : 0;
}

void connectorwait_end_logins(void) {
    State &s = st();
    if (!s.open.load()) return;
    std::unique_lock<std::mutex> l(s.m);
    const uint64_t ticket = ++s.logins_ended_asked;
    end_ready_logins(s);
    if (!s.started) return;
    const uint64_t one = 1;
    for (auto &lane : s.lanes)
        if (lane->wake >= 0 && write(lane->wake, &one, sizeof one) < 0) {
            // A lane also looks at the request every 200 ms.
        }
    // A lane takes a turn in well under a second; the bound only keeps a
    // refresh from hanging on a room that stops meanwhile.
    s.ended.wait_for(l, std::chrono::seconds(5), [&] {
        if (s.stop.load()) return true;
        for (const auto &lane : s.lanes)
            if (lane->logins_ended < ticket) return false;
        return true;
    });
    // Those a lane handed over while it had yet to look.
    end_ready_logins(s);
}

int connectorwait_waiting(void) { return st().waiting.load(); }

int connectorwait_ready_for(connector_t *c) {
    State &s = st();
    std::lock_guard<std::mutex> l(s.m);
    auto it = s.rooms.find(c);
    return it != s.rooms.end() ? static_cast<int>(it->second.ready.size()) : 0;
}

int connectorwait_ready(void) {
    State &s = st();
    std::lock_guard<std::mutex> l(s.m);
    size_t n = 0;
    for (auto &[c, room] : s.rooms) n += room.ready.size();
    return static_cast<int>(n);
}

}  // extern "C"
