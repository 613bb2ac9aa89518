// Real socket pairs for the stream, TCP and TLS tests: a listener on a
// loopback address with an ephemeral port, and a connected client/server
// pair made through the gateway's own tcp_make_listener,
// tcp_make_connection and fd_accept; the loopback parameters of the suites
// that run over both IP families; and the closing of a connection holder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/io.h"

namespace zavtest {

// True when "::1" resolves (with the connect hints, AI_ADDRCONFIG included)
// and a socket can listen on it.
bool ipv6_loopback_available();

// A listening socket on host (numeric loopback address) with an ephemeral
// port; closed with the object.
class Listener {
public:
    explicit Listener(const std::string& host, int backlog = 128);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& host() const { return host_; }
    const std::string& port() const { return port_; }
    // Accepts one connection (waiting up to 5 s); -1 on failure.
    int accept_one();

private:
    std::string host_, port_;
    int fd_ = -1;
};

// A connected TCP pair; both descriptors are closed with the object unless
// released.
struct TcpPair {
    int client = -1;
    int server = -1;
    TcpPair() = default;
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
    ~TcpPair();
    // Hands a descriptor over to the caller (it is then not closed here).
    int release_client();
    int release_server();
};

// Connects a pair over host ("127.0.0.1" or "::1").  false on failure.
bool make_tcp_pair(const std::string& host, TcpPair* pair);

// A port on host that nobody uses right now, for a server a test starts
// (bound once, then closed).  It comes from below the kernel's ephemeral
// range, picked at random: tests run side by side, and a port the kernel
// hands out for bind(0) or a client's connect() could be taken by another
// test's socket before the server binds it.  A port picked is reserved
// until the program ends (or has picked 256 more), so that test programs
// running side by side never pick the same one.  "" when none is free.
std::string closed_port(const std::string& host);

// The same as a number on 127.0.0.1 (TCP and, with udp, UDP too); 0 when
// none is free.
int free_loopback_port(bool udp = false);

// Bytes waiting to be read on a socket (FIONREAD).
int pending_bytes(int fd);

// The loopback addresses of a suite that runs over both IP families, and the
// names of its instances ("IPv4", "IPv6"):
//   INSTANTIATE_TEST_SUITE_P(Loopback, Suite, zavtest::loopback_addresses(),
//                            zavtest::loopback_name);
// The IPv6 instance skips itself where ipv6_loopback_available() is false.
inline auto loopback_addresses() { return ::testing::Values("127.0.0.1", "::1"); }
std::string loopback_name(const ::testing::TestParamInfo<std::string>& info);

// A deadline the given tenths of a second from now, as the stream reads
// take it.
deadline_t in_tenths(int tenths);

// Closes a holder the way the engine does: abort, borrow it for closing,
// then give back the borrow and the holder's own reference.  Null is
// ignored.
void close_holder(FaxData* holder);

}  // namespace zavtest
