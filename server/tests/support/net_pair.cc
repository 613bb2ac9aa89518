#include "support/net_pair.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <random>

#include "base/tcp.h"
#include "base/vbuf.h"

namespace zavtest {
namespace {

std::string local_port(int fd) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return "";
    char port[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<struct sockaddr*>(&ss), len, nullptr, 0, port, sizeof(port),
                    NI_NUMERICSERV) != 0)
        return "";
    return port;
}

int raw_listener(const std::string& host, int backlog) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), "0", &hints, &res) != 0) return -1;
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, backlog) != 0)) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

}  // namespace

bool ipv6_loopback_available() {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ALL | AI_ADDRCONFIG | AI_NUMERICSERV;
    struct addrinfo* res = nullptr;
    if (getaddrinfo("::1", "1", &hints, &res) != 0) return false;
    freeaddrinfo(res);
    int fd = raw_listener("::1", 1);
    if (fd < 0) return false;
    close(fd);
    return true;
}

Listener::Listener(const std::string& host, int backlog) : host_(host) {
    fd_ = raw_listener(host, backlog);
    if (fd_ >= 0) port_ = local_port(fd_);
}

Listener::~Listener() {
    if (fd_ >= 0) close(fd_);
}

int Listener::accept_one() {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return -1;
    char addr[64];
    return fd_accept(fd_, addr, sizeof(addr), nullptr, nullptr, 0);
}

TcpPair::~TcpPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
}

int TcpPair::release_client() {
    int fd = client;
    client = -1;
    return fd;
}

int TcpPair::release_server() {
    int fd = server;
    server = -1;
    return fd;
}

bool make_tcp_pair(const std::string& host, TcpPair* pair) {
    Listener l(host);
    if (!l.ok()) return false;
    vbuf_t h, p;
    vbuf_init0(&h);
    vbuf_init0(&p);
    vbuf_append(&h, host.c_str());
    vbuf_append(&p, l.port().c_str());
    pair->client = tcp_make_connection(&h, &p);
    vbuf_freeptr(&h);
    vbuf_freeptr(&p);
    if (pair->client < 0) return false;
    pair->server = l.accept_one();
    return pair->server >= 0;
}

namespace {

// Below the default ephemeral range (32768-60999), above the ports system
// services use.
constexpr int kFirstPort = 20000;
constexpr int kLastPort = 32767;

bool can_bind(const std::string& host, int port, int socktype) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = socktype;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    struct addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return false;
    int fd = socket(res->ai_family, socktype | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && bind(fd, res->ai_addr, res->ai_addrlen) == 0;
    if (ok && socktype == SOCK_STREAM) ok = listen(fd, 1) == 0;
    if (fd >= 0) close(fd);
    freeaddrinfo(res);
    return ok;
}

// A port is free when it is picked, and taken only once the server it is
// for has started (a zavd under the sanitizers, on a loaded machine, takes
// seconds): test programs running side by side must not pick the same one
// meanwhile.  Each port picked is reserved by a lock on a file of its own,
// held until the picking process ends or has picked kHeld more (by then
// the server has long bound it); a port another live process holds is not
// picked.
constexpr size_t kHeld = 256;

bool reserve(int port) {
    static const std::string dir = [] {
        const std::string d = "/tmp/zav-test-ports";
        if (mkdir(d.c_str(), 01777) == 0) chmod(d.c_str(), 01777);
        return d;
    }();
    // Opened for reading (a lock needs no more), and created only when
    // missing: the file may be another user's.
    const std::string file = dir + "/" + std::to_string(port);
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) fd = open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    // Without the file the port is picked as before, by bind alone.
    if (fd < 0) return true;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    // The descriptor stays open: the lock lasts until it is closed.
    static std::mutex m;
    static std::deque<int> held;
    std::lock_guard<std::mutex> l(m);
    held.push_back(fd);
    if (held.size() > kHeld) {
        close(held.front());
        held.pop_front();
    }
    return true;
}

int pick_port(const std::string& host, bool udp) {
    static std::mutex m;
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    // Never the same port twice in one process.
    static std::atomic<int> handed[kLastPort - kFirstPort + 1];
    for (int tries = 0; tries < 1000; tries++) {
        int port;
        {
            std::lock_guard<std::mutex> l(m);
            port = kFirstPort + static_cast<int>(rng() % (kLastPort - kFirstPort + 1));
        }
        if (handed[port - kFirstPort].exchange(1) != 0) continue;
        if (!reserve(port)) continue;
        if (!can_bind(host, port, SOCK_STREAM)) continue;
        if (udp && !can_bind(host, port, SOCK_DGRAM)) continue;
        return port;
    }
    return 0;
}

}  // namespace

std::string closed_port(const std::string& host) {
    const int port = pick_port(host, false);
    return port != 0 ? std::to_string(port) : "";
}

int free_loopback_port(bool udp) { return pick_port("127.0.0.1", udp); }

int pending_bytes(int fd) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0) return -1;
    return n;
}

std::string loopback_name(const ::testing::TestParamInfo<std::string>& info) {
    return info.param == "::1" ? "IPv6" : "IPv4";
}

deadline_t in_tenths(int tenths) {
    deadline_t d;
    deadline_init(tenths, &d);
    return d;
}

void close_holder(FaxData* holder) {
    if (holder == nullptr) return;
    fd_abort(holder);
    BUFF* b = fd_fb_get_for_close(holder);
    fd_fb_release(holder, b);
    fd_fb_release(holder, b);
    fd_free(holder);
}

}  // namespace zavtest
