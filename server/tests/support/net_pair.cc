#include "support/net_pair.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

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

std::string closed_port(const std::string& host) {
    int fd = raw_listener(host, 1);
    if (fd < 0) return "";
    std::string port = local_port(fd);
    close(fd);
    return port;
}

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
