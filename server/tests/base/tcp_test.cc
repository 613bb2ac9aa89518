// TCP connections and listeners over real loopback sockets.
#include "base/tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/vbuf.h"
#include "support/net_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

// A vbuf_t holding a text for the duration of a call.
struct Text {
    vbuf_t v;
    // The length is passed explicitly, so the buffer is filled from the string's size and an empty
    // string appends nothing.
    explicit Text(const std::string &s) {
        vbuf_init0(&v);
        vbuf_append2(&v, s.data(), (int)s.size());
    }
    ~Text() { vbuf_freeptr(&v); }
    // With the address operator overloaded, &h on a Text yields the inner vbuf_t, so a Text can be
    // handed straight to functions that take a vbuf_t pointer.
    vbuf_t *operator&() { return &v; }
};

int connect_to(const std::string &host, const std::string &port, int timeout = 0,
               tcp_stop_cb_t stop = nullptr, void *obj = nullptr) {
    // Both buffers live until the return expression has been evaluated, so the callee can read
    // them throughout the connect and they are released on success and failure alike.
    Text h(host), p(port);
    return tcp_make_connection_unblocked(&h, &p, nullptr, 0, nullptr, timeout, stop, obj);
}

// Returns the local port of fd as decimal text. For a listener bound to port 0 this is the port
// the kernel chose; for a client socket it is the port the accepting side sees as its peer's.
std::string peer_port_of(int fd) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len);
    char port[NI_MAXSERV] = "";
    getnameinfo(reinterpret_cast<struct sockaddr *>(&ss), len, nullptr, 0, port, sizeof port,
                NI_NUMERICSERV);
    return port;
}

// Fills the accept queue of a listener with backlog 0 that never accepts;
// stops at the first connect that no longer completes.
std::vector<int> fill_backlog(const std::string &port) {
    std::vector<int> fillers;
    // At most four connects are tried, each limited to one second, so the one that finds the queue
    // full costs about a second. The caller has to close the returned descriptors, and must keep
    // them open while it needs the queue full.
    for (int i = 0; i < 4; i++) {
        int c = connect_to("127.0.0.1", port, 1);
        if (c < 0) break;
        fillers.push_back(c);
    }
    return fillers;
}

class TcpTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so the "::1" instances do not
        // fail on hosts without IPv6.
        if (GetParam() == "::1" && !zavtest::ipv6_loopback_available())
            GTEST_SKIP() << "IPv6 loopback is not available";
    }
};

INSTANTIATE_TEST_SUITE_P(Loopback, TcpTest, zavtest::loopback_addresses(),
                         zavtest::loopback_name);

TEST_P(TcpTest, ConnectAndAcceptReportPeer) {
    fdinfo_t fi = {0, nullptr};
    // Port 0 lets the kernel pick a free port, which is read back below for the clients to use.
    Text host(GetParam()), port("0");
    ASSERT_EQ(tcp_make_listener(&host, &port, &fi), 0);
    ASSERT_EQ(fi.nfd, 1);
    std::string lport = peer_port_of(fi.fds[0]);

    // Without and with a time-out the caller must get the same result, including a descriptor in
    // blocking mode.
    for (int timeout : {0, 5}) {
        SCOPED_TRACE(timeout);
        int c = connect_to(GetParam(), lport, timeout);
        ASSERT_GE(c, 0) << strerror(errno);
        EXPECT_FALSE(fcntl(c, F_GETFL) & O_NONBLOCK) << "the descriptor is blocking";
        char addr[64], pbuf[16];
        zav_ipaddr_t rec;
        // The kernel completes the connection into the listen queue, so one thread can connect
        // first and accept afterwards without a deadlock.
        int s = fd_accept(fi.fds[0], addr, sizeof addr, &rec, pbuf, sizeof pbuf);
        ASSERT_GE(s, 0);
        EXPECT_EQ(std::string(addr), GetParam());
        EXPECT_EQ(std::string(pbuf), peer_port_of(c));
        char name[64];
        EXPECT_EQ(std::string(ipaddr_name(&rec, name, sizeof name, 1)), GetParam());
        EXPECT_EQ(write(c, "hi", 2), 2);
        // Two bytes are read into four zeroed ones, which leaves the terminator that the string
        // comparison needs.
        char buf[4] = {0};
        EXPECT_EQ(read(s, buf, 2), 2);
        EXPECT_STREQ(buf, "hi");
        close(s);
        close(c);
    }
    fdinfo_close(&fi);
    EXPECT_FALSE(fdinfo_isopen(&fi));
}

TEST_P(TcpTest, ClosedPortIsRefused) {
    std::string port = zavtest::closed_port(GetParam());
    ASSERT_FALSE(port.empty());
    for (int timeout : {0, 3}) {
        SCOPED_TRACE(timeout);
        // Clearing errno first makes sure the value checked below was set by this connect and not
        // left from an earlier round.
        errno = 0;
        EXPECT_EQ(connect_to(GetParam(), port, timeout), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    // The short forms (the clients' connect) report the same errno.
    Text h(GetParam()), p(port);
    EXPECT_EQ(tcp_make_connection(&h, &p), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_P(TcpTest, LocalAddressAndPortAreBound) {
    zavtest::Listener l(GetParam());
    ASSERT_TRUE(l.ok());
    // The port found closed serves here as the client's own source port, not as a destination.
    std::string lport = zavtest::closed_port(GetParam());
    Text h(GetParam()), p(l.port());
    int c = tcp_make_connection2(&h, &p, GetParam().c_str(), atoi(lport.c_str()));
    ASSERT_GE(c, 0) << strerror(errno);
    EXPECT_EQ(peer_port_of(c), lport);
    close(c);
    // The client end is already closed, but its completed connection still waits in the queue and
    // can be accepted.
    int s = l.accept_one();
    EXPECT_GE(s, 0);
    close(s);
    // A local address that is not ours: the bind fails and so does the call.
    EXPECT_EQ(tcp_make_connection2(&h, &p, GetParam() == "::1" ? "2001:db8::7" : "192.0.2.77", 0), -1);
}

// The address record of a resolved peer: its port is set from the port
// text and that one address is connected.
TEST_P(TcpTest, AddressRecordIsUsed) {
    zavtest::Listener l(GetParam());
    ASSERT_TRUE(l.ok());
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    // The parameter is already an address literal, so no name lookup takes place.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    ASSERT_EQ(getaddrinfo(GetParam().c_str(), "0", &hints, &res), 0);
    zav_ipaddr_t rec;
    // The resolver's list is freed right after this, so the record has to hold the address itself
    // and not point into the list.
    ipaddr_set(&rec, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    // The ".invalid" domain never resolves, so a successful connect proves that the record was
    // used in place of the name. The record was made with port 0, so the right port can only have
    // come from p.
    Text h("no-such-host.invalid"), p(l.port());
    int c = tcp_make_connection3(&h, &p, nullptr, 0, &rec);
    ASSERT_GE(c, 0) << strerror(errno);
    close(c);
    char name[64];
    ipaddr_name(&rec, name, sizeof name, 1);
    EXPECT_EQ(std::string(name), GetParam());
}

// A listener whose backlog is full drops further connection requests: the
// connect does not complete within its time-out and ends with ETIMEDOUT.
TEST(TcpTimeout, SilentPeerTimesOut) {
    zavtest::Listener l("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    std::vector<int> fillers = fill_backlog(l.port());
    auto t0 = Clock::now();
    errno = 0;
    int c = connect_to("127.0.0.1", l.port(), 2);
    // Saved at once, before later calls can change errno.
    int err = errno;
    auto took = Clock::now() - t0;
    EXPECT_EQ(c, -1);
    EXPECT_EQ(err, ETIMEDOUT);
    // The lower bound sits slightly under the two seconds asked for, to tolerate timer rounding;
    // the upper one is generous for loaded machines.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(10));
    for (int f : fillers) close(f);
}

TEST(TcpTimeout, StopCallbackEndsTheWait) {
    zavtest::Listener l("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    std::vector<int> fillers = fill_backlog(l.port());
    std::atomic<int> asked{0};
    // The first call raises the counter from 0 to 1 and already returns true, so the wait should
    // end the first time the callback is asked.
    auto stop = [](void *obj) -> int { return ++*static_cast<std::atomic<int> *>(obj) >= 1; };
    auto t0 = Clock::now();
    EXPECT_EQ(connect_to("127.0.0.1", l.port(), 30, stop, &asked), -1);
    EXPECT_GE(asked.load(), 1);
    // The time-out is 30 seconds, so finishing in under 5 shows that the callback ended the wait.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "stopped after the first second";
    for (int f : fillers) close(f);
}

TEST(TcpResolve, BadHostsAndPorts) {
    EXPECT_EQ(connect_to("127.0.0.1", "http"), -1) << "service names are not accepted";
    EXPECT_EQ(connect_to("no-such-host.invalid", "80"), -1);
    EXPECT_EQ(connect_to("", ""), -1);
    fdinfo_t fi = {0, nullptr};
    Text h("127.0.0.1"), p("smtp");
    EXPECT_EQ(tcp_make_listener(&h, &p, &fi), -1);
    EXPECT_EQ(fi.nfd, 0);
}

TEST(TcpListener, AllLocalAddressesAndAddressInUse) {
    // Find a port free on both families, then listen on every local address.
    fdinfo_t fi = {0, nullptr};
    // The empty host text asks for the wildcard addresses rather than one particular interface.
    Text any(""), port(zavtest::closed_port("127.0.0.1"));
    ASSERT_EQ(tcp_make_listener(&any, &port, &fi), 0);
    bool v6 = zavtest::ipv6_loopback_available();
    if (v6) {
        EXPECT_EQ(fi.nfd, 2) << "one socket per family";
    } else {
        EXPECT_GE(fi.nfd, 1);
    }
    vbuf_t list;
    vbuf_init0(&list);
    fdinfo_print(&fi, &list);
    // The expected text is the descriptors joined by slashes: descriptors 5 and 6 give "5/6", a
    // single 5 gives "5".
    std::string expect = std::to_string(fi.fds[0]);
    for (int i = 1; i < fi.nfd; i++) {
        expect += '/';
        expect += std::to_string(fi.fds[i]);
    }
    EXPECT_EQ(std::string(vbuf_tostring(&list)), expect);
    vbuf_freeptr(&list);
    int n = 0;
    struct pollfd *pfd = fdinfo_pollfd(&fi, &n);
    ASSERT_NE(pfd, nullptr);
    EXPECT_EQ(n, fi.nfd);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(pfd[i].fd, fi.fds[i]);
        EXPECT_EQ(pfd[i].events, POLLIN);
    }
    // The poll array belongs to the caller and is separate from fi, which stays usable.
    oqa_free(pfd);

    // Connecting through both families reaches the listener.
    for (const char *h : {"127.0.0.1", "::1"}) {
        if (std::string(h) == "::1" && !v6) continue;
        int c = connect_to(h, vbuf_tostring(&port), 3);
        EXPECT_GE(c, 0) << h;
        if (c >= 0) close(c);
    }

    // The same port again: every bind finds it in use.
    fdinfo_t again = {0, nullptr};
    EXPECT_EQ(tcp_make_listener(&any, &port, &again), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(again.nfd, 0);
    EXPECT_EQ(again.fds, nullptr);
    fdinfo_close(&fi);
    // A closed set has no descriptors left, so there is no array to free and the count is reset to
    // 0.
    EXPECT_EQ(fdinfo_pollfd(&fi, &n), nullptr);
    EXPECT_EQ(n, 0);
}

// Test programs run side by side, and the port one picked is free until
// the server it is for binds it: a port another live program picked is
// reserved (a lock on its file in /tmp/zav-test-ports) and not picked.
TEST(TestPorts, APortAnotherLiveProgramPickedIsReservedUntilItEnds) {
    constexpr int kPicks = 100;
    // The first pipe carries the child's picks to the parent. The second carries no data: the
    // child stays alive, holding its locks, until the parent closes the write end.
    int ports[2], hold[2];
    ASSERT_EQ(pipe(ports), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ports[0]);
        // The child must drop its own copy of the write end, or its read below would never see end
        // of file.
        close(hold[1]);
        for (int i = 0; i < kPicks; i++) {
            const int port = zavtest::free_loopback_port();
            if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
        }
        close(ports[1]);
        char c;
        while (read(hold[0], &c, 1) > 0) {
        }
        // _exit leaves without running the exit handlers and test framework state inherited from
        // the parent.
        _exit(0);
    }
    // While the parent kept this write end open, its reading loop would never reach end of file.
    close(ports[1]);
    close(hold[0]);
    std::set<int> theirs;
    int port;
    while (read(ports[0], &port, sizeof port) == sizeof port) theirs.insert(port);
    close(ports[0]);
    // A set drops duplicates, so the full size shows that the child never got the same port twice.
    ASSERT_EQ(theirs.size(), static_cast<size_t>(kPicks));
    ASSERT_EQ(theirs.count(0), 0u);
    // Probes a port's file with a non-blocking exclusive lock. A flock lock belongs to the open
    // file description, so this fresh open conflicts with any other holder. If the probe gets the
    // lock, close releases it again; a file that cannot be opened counts as not locked.
    const auto locked = [](int port) {
        const int fd = open(("/tmp/zav-test-ports/" + std::to_string(port)).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(fd);
        return held;
    };
    for (int p : theirs) EXPECT_TRUE(locked(p)) << p;
    // The child is still waiting on its pipe here, so its reservations are in force while the
    // parent picks.
    for (int i = 0; i < kPicks; i++) EXPECT_EQ(theirs.count(zavtest::free_loopback_port()), 0u);
    close(hold[1]);
    int status = 0;
    // The child must have ended before the locks are probed again, since they go away only when
    // its descriptors are closed.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int p : theirs) EXPECT_FALSE(locked(p)) << p;
}

// A name with an IPv6 and an IPv4 address where the first refuses: the
// second is tried.  Only where the resolver gives "localhost" both.
TEST(TcpResolve, NextAddressAfterRefusal) {
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    // Fixing the socket type avoids repeated entries for the same address, which would upset the
    // comparison of the first two families.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ALL | AI_ADDRCONFIG | AI_NUMERICSERV;
    if (getaddrinfo("localhost", "1", &hints, &res) != 0) GTEST_SKIP() << "no localhost";
    std::vector<int> families;
    for (auto *a = res; a != nullptr; a = a->ai_next) families.push_back(a->ai_family);
    freeaddrinfo(res);
    if (families.size() < 2 || families[0] == families[1])
        GTEST_SKIP() << "localhost does not resolve to both families here";
    std::string second = families[1] == AF_INET6 ? "::1" : "127.0.0.1";
    std::string first = families[0] == AF_INET6 ? "::1" : "127.0.0.1";
    // Listen only on the second family, on a port closed on the first.
    for (int tries = 0; tries < 10; tries++) {
        zavtest::Listener l(second);
        ASSERT_TRUE(l.ok());
        if (zavtest::closed_port(first).empty()) continue;
        int c = connect_to("localhost", l.port(), 3);
        ASSERT_GE(c, 0) << strerror(errno);
        close(c);
        return;
    }
}

TEST(TcpAddress, RecordsAndNames) {
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(25);
    inet_pton(AF_INET, "192.0.2.10", &sin.sin_addr);
    zav_ipaddr_t a, b;
    ipaddr_set(&a, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin);
    EXPECT_EQ(a.addrlen, sizeof sin);
    ipaddr_copy(&b, &a);
    EXPECT_TRUE(ipaddr_compare(&a, &b));
    sin.sin_port = htons(26);
    // Same address but port 26 instead of 25: the records must differ, so the port takes part in
    // the comparison.
    ipaddr_set(&b, reinterpret_cast<struct sockaddr *>(&sin), sizeof sin);
    EXPECT_FALSE(ipaddr_compare(&a, &b));
    char name[64];
    EXPECT_STREQ(ipaddr_name(&a, name, sizeof name, 1), "192.0.2.10");
    ipaddr_set(&b, nullptr, 0);
    EXPECT_EQ(b.addrlen, 0u);
    // rfind with position 0 tests for a prefix, so the error code after it may be any value.
    EXPECT_EQ(std::string(ipaddr_name(&b, name, sizeof name, 1)).rfind("?, rc ", 0), 0u);
    EXPECT_STREQ(xinet_ntoa(sin.sin_addr, name, sizeof name), "192.0.2.10");

    int s = -1;
    EXPECT_EQ(tcp_set_nonblocking(s, nullptr), -1);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int old = -1;
    EXPECT_EQ(tcp_set_nonblocking(p[0], &old), 0);
    // The old flags are those from before the change, so a caller can restore them later.
    EXPECT_FALSE(old & O_NONBLOCK);
    EXPECT_TRUE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
    close(p[0]);
    close(p[1]);
    EXPECT_FALSE(fdinfo_isopen(nullptr));
    // There is no result to check; the call only has to return when given a null pointer.
    fdinfo_clear(nullptr);
}

}  // namespace
