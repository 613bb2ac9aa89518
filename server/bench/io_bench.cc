// Buffered line reads and writes over a loopback TCP connection: the path
// every session's traffic takes (bytes come from the 4096-byte read buffer,
// one system call per buffer fill or write).  Wall-clock time: a read that
// waits for the peer spends no CPU time.
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/tcp.h"

namespace {

// A connected loopback pair: [0] client, [1] server; -1 on failure.
bool loopback_pair(int fds[2]) {
    fds[0] = fds[1] = -1;
    vbuf_t host, port;
    vbuf_init0(&host);
    vbuf_init0(&port);
    vbuf_append(&host, "127.0.0.1");
    vbuf_append(&port, "0");
    fdinfo_t fi = {0, nullptr};
    bool ok = false;
    if (tcp_make_listener(&host, &port, &fi) == 0) {
        struct sockaddr_storage ss;
        socklen_t len = sizeof ss;
        char p[NI_MAXSERV];
        getsockname(fi.fds[0], reinterpret_cast<struct sockaddr *>(&ss), &len);
        getnameinfo(reinterpret_cast<struct sockaddr *>(&ss), len, nullptr, 0, p, sizeof p,
                    NI_NUMERICSERV);
        vbuf_init(&port);
        vbuf_append(&port, p);
        fds[0] = tcp_make_connection(&host, &port);
        char addr[64];
        if (fds[0] >= 0) fds[1] = fd_accept(fi.fds[0], addr, sizeof addr, nullptr, nullptr, 0);
        ok = fds[0] >= 0 && fds[1] >= 0;
        fdinfo_close(&fi);
    }
    vbuf_freeptr(&host);
    vbuf_freeptr(&port);
    return ok;
}

void close_holder(FaxData *fd) {
    fd_abort(fd);
    BUFF *b = fd_fb_get_for_close(fd);
    fd_fb_release(fd, b);
    fd_fb_release(fd, b);
    fd_free(fd);
}

std::string make_lines(int linelen, int count) {
    std::string line(linelen - 1, 'x');
    line += '\n';
    std::string all;
    for (int i = 0; i < count; i++) all += line;
    return all;
}

// A peer that writes lines until the reader goes away.
void pump(int fd, int linelen) {
    std::string block = make_lines(linelen, 64 * 1024 / linelen + 1);
    while (send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
}

// A peer that reads and discards until the writer goes away.
void drain(int fd) {
    std::vector<char> buf(65536);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
}

// A loopback connection whose client side is held by `fd` while a peer
// thread works the server side.  On the way out the holder is closed first,
// which ends the peer (it sees the connection go), then the peer is joined
// and the server side closed.
class Conn {
public:
    ~Conn() {
        if (fd != nullptr) close_holder(fd);
        if (peer_.joinable()) peer_.join();
        if (fds_[1] >= 0) close(fds_[1]);
    }
    // Connects and starts peer(server side, args...).  false (and the
    // benchmark is skipped) when no loopback connection can be made.
    template <typename Peer, typename... Args>
    bool open(benchmark::State &state, Peer peer, Args... args) {
        if (!loopback_pair(fds_)) {
            state.SkipWithError("no loopback connection");
            return false;
        }
        fd = fd_create();
        fd_fb_create(fd, fds_[0]);
        peer_ = std::thread(peer, fds_[1], args...);
        return true;
    }

    FaxData *fd = nullptr;

private:
    int fds_[2] = {-1, -1};
    std::thread peer_;
};

void BM_ReadLine(benchmark::State &state) {
    const int linelen = (int)state.range(0);
    Conn conn;
    if (!conn.open(state, pump, linelen)) return;
    FaxData *fd = conn.fd;
    std::vector<char> line((size_t)linelen + 1);
    int64_t bytes = 0;
    for (auto _ : state) {
        deadline_t d;
        deadline_init(50, &d);
        int n = fd_read_line(fd, line.data(), linelen, &d);
        if (n < 0) {
            state.SkipWithError("read failed");
            break;
        }
        bytes += n + 1;
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReadLine)->Arg(16)->Arg(64)->Arg(512)->UseRealTime();

void BM_ReadLineVbuf(benchmark::State &state) {
    const int linelen = (int)state.range(0);
    Conn conn;
    if (!conn.open(state, pump, linelen)) return;
    FaxData *fd = conn.fd;
    vbuf_t v;
    vbuf_init0(&v);
    int64_t bytes = 0;
    for (auto _ : state) {
        deadline_t d;
        deadline_init(50, &d);
        int n = fd_read_vbuf(fd, &v, &d);
        if (n < 0) {
            state.SkipWithError("read failed");
            break;
        }
        bytes += n + 1;
    }
    state.SetBytesProcessed(bytes);
    vbuf_freeptr(&v);
}
BENCHMARK(BM_ReadLineVbuf)->Arg(64)->Arg(2048)->UseRealTime();

// Counted reads, as the binary protocols read a PDU body of known length.
void BM_ReadCounted(benchmark::State &state) {
    const int len = (int)state.range(0);
    Conn conn;
    if (!conn.open(state, pump, 97)) return;
    FaxData *fd = conn.fd;
    vbuf_t v;
    vbuf_init0(&v);
    for (auto _ : state) {
        deadline_t d;
        deadline_init(50, &d);
        if (fd_read_until(fd, &v, -1, len, &d) != len) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * len);
    vbuf_freeptr(&v);
}
BENCHMARK(BM_ReadCounted)->Arg(16)->Arg(256)->UseRealTime();

void BM_WriteLine(benchmark::State &state) {
    const int linelen = (int)state.range(0);
    Conn conn;
    if (!conn.open(state, drain)) return;
    FaxData *fd = conn.fd;
    std::string line = make_lines(linelen, 1);
    for (auto _ : state) {
        if (fd_write(fd, line.data(), linelen) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * linelen);
}
BENCHMARK(BM_WriteLine)->Arg(16)->Arg(64)->Arg(512)->UseRealTime();

}  // namespace
