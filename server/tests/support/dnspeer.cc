/*
 * Starts and stops loopback name servers and tells tests which queries reached them. Dnsmasq
 * launches the program on a free port, waits until that port accepts a connection, and later reads
 * the queries back from the program's log. StubDns listens itself: an acceptor thread starts one
 * thread per connection, which notes the name asked for, waits, and sends the query back marked as
 * a negative answer. Its threads share closing_ and the lists under lock_, and shutting down
 * relies on a fixed order: wake the threads, join them, then close the descriptors.
 */
#include "support/dnspeer.h"
#include "support/net_pair.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <resolv.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

// Declared by hand, as POSIX leaves that to the program; the spawn calls below pass it on so that
// dnsmasq inherits the test's environment.
extern char **environ;

namespace zavtest {

namespace {

// dnsmasq binds its port for TCP and UDP.
int free_port() { return free_loopback_port(true); }

// Serves as the readiness check: a completed TCP connection means that something is listening on
// the port. The connection is closed at once, without a query.
bool can_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0;
    ::close(fd);
    return ok;
}

// A TCP read may return fewer bytes than asked for, so this goes on until all n have come: with n
// = 2 and a first read of 1, p moves on by one and one more byte is read. An interrupted read is
// repeated; an error or the end of the stream gives false, even after part of the data.
bool read_all(int fd, unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= (size_t)got;
    }
    return true;
}

}  // namespace

Dnsmasq::Dnsmasq(const std::vector<std::string> &records) {
    // Started as root, dnsmasq switches to another account; naming the current one keeps it under
    // the account the test runs as. A uid without a passwd entry falls back to "root".
    struct passwd *pw = getpwuid(getuid());
    std::string user = pw != nullptr ? pw->pw_name : "root";
    // The port is only found here and bound later by dnsmasq, so another process can take it in
    // between. That is why a failed start is tried again with a new port, up to five times; port_
    // stays 0 if none succeeds.
    for (int attempt = 0; attempt < 5 && port_ == 0; attempt++) {
        int port = free_port();
        if (port == 0) continue;
        std::vector<std::string> args = {"dnsmasq",
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--no-hosts",
                                         "--no-resolv",
                                         "--bind-interfaces",
                                         "--listen-address=127.0.0.1",
                                         "--port=" + std::to_string(port),
                                         "--pid-file=",
                                         "--user=" + user,
                                         "--local-ttl=300",
                                         "--local=/test/",
                                         "--log-queries",
                                         "--log-facility=" + tmp_.file("queries.log")};
        args.insert(args.end(), records.begin(), records.end());
        std::vector<char *> argv;
        // The argument array points into the strings of args, so args must not change from here
        // until the program is spawned.
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, tmp_.file("stderr").c_str(), O_WRONLY | O_CREAT, 0600);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, "/usr/sbin/dnsmasq", &fa, nullptr, argv.data(), environ);
        // The fixed path is tried first because /usr/sbin is often absent from an ordinary user's
        // PATH; the second call searches PATH.
        if (rc != 0) rc = posix_spawnp(&pid, "dnsmasq", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // When neither call can start the program another port would not help, so the constructor
        // gives up with port_ still 0.
        if (rc != 0) return;
        // Up to 500 tries with 10 ms between them, so about 5 seconds for the program to come up.
        // Setting port_ on success also ends the outer loop.
        for (int i = 0; i < 500; i++) {
            if (can_connect(port)) {
                pid_ = pid;
                port_ = port;
                break;
            }
            int status;
            // The program may exit early, for instance when its port is taken or an option is
            // refused. This call has then already reaped it, so pid is reset to keep the code
            // below from signalling a number the system may have given to another process.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            usleep(10000);
        }
        // Still running but not reachable in time: it is killed and reaped before the next
        // attempt, so no stray process is left behind.
        if (port_ == 0 && pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
}

Dnsmasq::~Dnsmasq() {
    // pid_ is set only after a successful start. Waiting for the exit avoids a zombie and makes
    // sure the program has ended before tmp_, which holds its log, is destroyed.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::vector<std::string> Dnsmasq::queries() const {
    // "... query[MX] example.test from 127.0.0.1"
    std::vector<std::string> out;
    std::istringstream in(TmpDir::read(tmp_.file("queries.log")));
    std::string line;
    while (std::getline(in, line)) {
        size_t q = line.find(" query[");
        if (q == std::string::npos) continue;
        size_t close = line.find(']', q);
        size_t from = line.find(" from ", close);
        // Lines are read while dnsmasq may still be writing, so the last one can be incomplete. It
        // is skipped now and found whole by a later call.
        if (close == std::string::npos || from == std::string::npos) continue;
        out.push_back(line.substr(q + 7, close - q - 7) + " " + line.substr(close + 2, from - close - 2));
    }
    return out;
}

// If any socket call fails, port_ stays 0 and no thread is started; the destructor copes with that
// state.
StubDns::StubDns(int delay_ms) : delay_ms_(delay_ms) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) return;
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    // The port in sin is still 0, so the kernel picks a free one at bind, and getsockname writes
    // the choice back into sin.
    if (bind(listener_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 || listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&sin), &len) != 0) {
        ::close(listener_);
        listener_ = -1;
        return;
    }
    port_ = ntohs(sin.sin_port);
    // Started last, so the thread finds listener_ already set and can read it without the lock.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first, because until then it may add connections and threads. The
// descriptors are closed only after every thread has ended, so that none of them can read from a
// number that has been reused for something else.
StubDns::~StubDns() {
    close();
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lk(lock_);
        // The threads are moved out and joined without the lock: serve takes lock_ to record a
        // name, so joining while holding it could deadlock.
        threads.swap(threads_);
    }
    for (std::thread &t : threads) t.join();
    std::lock_guard<std::mutex> lk(lock_);
    for (int fd : conns_) ::close(fd);
    conns_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

void StubDns::close() {
    // Set before the lock is taken, so that accept_loop, which checks it again under the lock,
    // either has its connection in conns_ for the loop below or drops it.
    closing_ = true;
    std::lock_guard<std::mutex> lk(lock_);
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    // Shut down, not closed: this wakes a thread blocked in read while the descriptor stays valid
    // until the destructor closes it. Calling close() more than once is therefore fine.
    for (int fd : conns_) shutdown(fd, SHUT_RDWR);
}

std::vector<std::string> StubDns::queries() const {
    std::lock_guard<std::mutex> lk(lock_);
    return queries_;
}

void StubDns::accept_loop() {
    while (!closing_) {
        struct pollfd p = {listener_, POLLIN, 0};
        // The 100 ms limit lets the loop look at closing_ again even when no client connects.
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lk(lock_);
        // close() may have run between the accept and this lock. A connection added now would miss
        // its shutdown, and its thread could block in read for as long as the client stays
        // connected.
        if (closing_) {
            ::close(fd);
            break;
        }
        // From here conns_ owns the descriptor until the destructor. serve returns without closing
        // it, so a client whose thread has ended sees the end of the stream only after close().
        conns_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

// One TCP connection: length-prefixed queries, each answered (after the
// delay) by the query itself marked as a response with "no such name".
void StubDns::serve(int fd) {
    for (;;) {
        unsigned char head[2];
        if (!read_all(fd, head, 2)) return;
        // The length prefix is big-endian: the bytes 0x01 0x2C give 256 + 44 = 300.
        size_t n = (size_t)head[0] << 8 | head[1];
        std::vector<unsigned char> msg(n);
        // A message shorter than the 12-byte DNS header ends the connection; the flag bytes
        // changed below lie within that header.
        if (n < HFIXEDSZ || !read_all(fd, msg.data(), n)) return;
        ns_msg parsed;
        ns_rr q;
        // Only the first question is recorded. A message that does not parse adds no name but is
        // still answered.
        if (ns_initparse(msg.data(), (int)n, &parsed) == 0 && ns_parserr(&parsed, ns_s_qd, 0, &q) == 0) {
            // The lock is held for the recording only, not for the delay, so slow answers on one
            // connection do not hold up the others or queries().
            std::lock_guard<std::mutex> lk(lock_);
            queries_.push_back(ns_rr_name(q));
        }
        // Goes back to reading instead of returning, so later queries on the connection are
        // recorded too while the client keeps waiting for its answer.
        if (delay_ms_ < 0) continue;
        // The wait is made of 10 ms steps that check closing_, so close() cuts even a long delay
        // short. The steady clock keeps it independent of changes to the system time.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms_);
        while (!closing_ && std::chrono::steady_clock::now() < until) usleep(10000);
        if (closing_) return;
        msg[2] |= 0x80;                        // QR
        // The response code is the low half of this byte; the flags in the upper half are kept, so
        // 0x20 becomes 0x23, as "no such name" is code 3.
        msg[3] = (unsigned char)((msg[3] & 0xF0) | ns_r_nxdomain);
        // The reply is as long as the query, so the length prefix is sent back unchanged.
        unsigned char out[2] = {head[0], head[1]};
        if (write(fd, out, 2) != 2 || write(fd, msg.data(), n) != (ssize_t)n) return;
    }
}

}  // namespace zavtest
