// The tests' own side of zavsink's dialogues: an in-process simulator on an
// ephemeral port, a plain blocking TCP client with time-limited reads and
// the frame readers of the four protocols, and a runner for the built
// program.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/net_pair.h"
#include "support/tmpdir.h"
#include "tools/sink.h"

extern char **environ;

namespace sinktest {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Options from argv-style words after the program name.
inline sink_options_t options(std::initializer_list<const char *> words) {
    std::vector<char *> argv{const_cast<char *>("zavsink")};
    for (const char *w : words) argv.push_back(const_cast<char *>(w));
    sink_options_t o;
    sink_options_init(&o);
    EXPECT_EQ(0, sink_get_options((int)argv.size(), argv.data(), &o));
    return o;
}

// An in-process simulator on an ephemeral port with its listener threads
// running; stopped and freed with the object.  Declare clients after it, so
// they are closed first.
class Server {
public:
    explicit Server(std::initializer_list<const char *> words, bool start = true) {
        sink_options_t o = options(words);
        snprintf(o.port, sizeof o.port, "0");
        srv_ = sink_server_create(&o, "zavsink");
        if (srv_ != nullptr && start) sink_server_start(srv_);
    }
    ~Server() {
        if (srv_ == nullptr) return;
        sink_server_exitall(srv_);
        sink_server_join(srv_);
        sink_server_free(srv_);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    bool ok() const { return srv_ != nullptr; }
    sink_server_t *get() { return srv_; }
    int port() const { return sink_server_port(srv_); }
    bool exiting() const { return sink_server_exiting(srv_) != 0; }

private:
    sink_server_t *srv_ = nullptr;
};

// A blocking client socket.  Reads take a time limit; a read that does not
// complete in time or meets the end of the stream fails.
class Client {
public:
    Client() = default;
    explicit Client(int port) { connect_to(port); }
    explicit Client(int fd, bool) : fd_(fd) {}
    ~Client() { close_now(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connect_to(int port) {
        close_now();
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
            close_now();
            return false;
        }
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close_now() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        buf_.clear();
    }

    bool send(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += (size_t)n;
        }
        return true;
    }

    // Exactly n bytes within ms.
    bool read_exact(size_t n, std::string *out, int ms = 5000) {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (buf_.size() < n)
            if (!fill(end)) return false;
        out->assign(buf_, 0, n);
        buf_.erase(0, n);
        return true;
    }
    // Up to and including `stop`, within ms.
    bool read_through(char stop, std::string *out, int ms = 5000) {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        size_t pos;
        while ((pos = buf_.find(stop)) == std::string::npos)
            if (!fill(end)) return false;
        out->assign(buf_, 0, pos + 1);
        buf_.erase(0, pos + 1);
        return true;
    }
    // True when nothing arrives within ms (the connection may stay open).
    bool silent(int ms) {
        if (!buf_.empty()) return false;
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        return !fill(end) && buf_.empty();
    }
    // True when the peer closes within ms; bytes before the end are dropped.
    bool closed_within(int ms) {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if (!fill(end)) return eof_;
            buf_.clear();
        }
        return false;
    }

private:
    // One read of what arrives before `end`; false on time-out or end.
    bool fill(Clock::time_point end) {
        if (fd_ < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        struct pollfd p {fd_, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0) return false;
        char tmp[16384];
        ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(tmp, (size_t)n);
        return true;
    }
    int fd_ = -1;
    bool eof_ = false;
    std::string buf_;
};

// One connection served in-process as if accepted from `peer` (a numeric
// address), over a real loopback socket pair; no listener threads run.
class Served {
public:
    Served(std::initializer_list<const char *> words, const char *peer) : server_(words, false) {
        zavtest::TcpPair pair;
        if (!server_.ok() || !zavtest::make_tcp_pair("127.0.0.1", &pair)) return;
        sink_t *listener = sink_server_listener(server_.get(), 0);
        int fd = pair.release_server();
        std::string addr = peer;
        thread_ = std::thread([listener, fd, addr] { sink_accept_connection(listener, fd, addr.c_str()); });
        client_ = std::make_unique<Client>(pair.release_client(), true);
    }
    ~Served() {
        client_.reset();
        if (thread_.joinable()) thread_.join();
    }
    Served(const Served &) = delete;
    Served &operator=(const Served &) = delete;
    bool ok() const { return client_ != nullptr; }
    Client &client() { return *client_; }
    bool exiting() const { return server_.exiting(); }

private:
    Server server_;
    std::thread thread_;
    std::unique_ptr<Client> client_;
};

// ---- SMPP ----------------------------------------------------------------------

inline void put32(std::string *s, uint32_t v) {
    s->push_back((char)(v >> 24));
    s->push_back((char)(v >> 16));
    s->push_back((char)(v >> 8));
    s->push_back((char)v);
}
inline uint32_t get32(const std::string &s, size_t at) {
    auto b = [&](size_t i) { return (uint32_t)(unsigned char)s[at + i]; };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

struct Pdu {
    uint32_t id = 0, status = 0, seq = 0;
    std::string body;
};

inline std::string smpp_pdu(uint32_t id, uint32_t seq, const std::string &body = "") {
    std::string s;
    put32(&s, (uint32_t)(16 + body.size()));
    put32(&s, id);
    put32(&s, 0);
    put32(&s, seq);
    return s + body;
}

// A submit_sm (or deliver_sm) body with the given service type, addresses
// and registered_delivery.
inline std::string submit_body(const std::string &service, const std::string &src,
                               const std::string &dst, int registered) {
    std::string b = service + '\0';
    b += std::string("\x01\x01", 2) + src + '\0';
    b += std::string("\x01\x01", 2) + dst + '\0';
    b += std::string("\x00\x00\x00", 3);      // esm_class, protocol_id, priority_flag
    b += std::string("\0\0", 2);              // schedule, validity
    b += (char)registered;
    b += std::string("\x00\x00\x00\x05", 4);  // replace, data_coding, sm_default, sm_length
    b += "hello";
    return b;
}

inline bool read_pdu(Client *c, Pdu *p, int ms = 5000) {
    std::string h;
    if (!c->read_exact(16, &h, ms)) return false;
    uint32_t len = get32(h, 0);
    p->id = get32(h, 4);
    p->status = get32(h, 8);
    p->seq = get32(h, 12);
    if (len < 16) return false;
    return c->read_exact(len - 16, &p->body, ms);
}

// The C string at *pos of a body; *pos moves past its NUL.
inline std::string cstring_at(const std::string &body, size_t *pos) {
    size_t nul = body.find('\0', *pos);
    if (nul == std::string::npos) nul = body.size();
    std::string s = body.substr(*pos, nul - *pos);
    *pos = nul + 1;
    return s;
}

// A data_sm as the simulator writes it.
struct DataSm {
    std::string service, src, dst;
    int esm_class = -1;
    std::vector<std::pair<uint16_t, std::string>> tlvs;
    std::string tlv(uint16_t tag) const {
        for (auto &t : tlvs)
            if (t.first == tag) return t.second;
        return "<none>";
    }
};

inline DataSm parse_data_sm(const std::string &b) {
    DataSm d;
    size_t pos = 0;
    d.service = cstring_at(b, &pos);
    pos += 2;
    d.src = cstring_at(b, &pos);
    pos += 2;
    d.dst = cstring_at(b, &pos);
    d.esm_class = (unsigned char)b[pos];
    pos += 3;
    while (pos + 4 <= b.size()) {
        uint16_t tag = (uint16_t)((unsigned char)b[pos] << 8 | (unsigned char)b[pos + 1]);
        size_t len = (size_t)((unsigned char)b[pos + 2] << 8 | (unsigned char)b[pos + 3]);
        d.tlvs.emplace_back(tag, b.substr(pos + 4, len));
        pos += 4 + len;
    }
    return d;
}

// ---- UCP and CIMD2 ---------------------------------------------------------------

// The text between STX and ETX of the next frame.
inline bool read_frame(Client *c, std::string *inner, int ms = 5000) {
    std::string f;
    if (!c->read_through('\x03', &f, ms)) return false;
    size_t stx = f.find('\x02');
    if (stx == std::string::npos) return false;
    *inner = f.substr(stx + 1, f.size() - stx - 2);
    return true;
}

// Two upper-case hex digits of the byte sum modulo 256.
inline std::string checksum(const std::string &s) {
    unsigned sum = 0;
    for (unsigned char ch : s) sum += ch;
    char t[3];
    snprintf(t, sizeof t, "%02X", sum & 0xFF);
    return t;
}

inline std::string ucp_frame(int trn, char o_r, int op, const std::string &data) {
    char h[32];
    snprintf(h, sizeof h, "%02d/%05d/%c/%02d/", trn, (int)(16 + data.size()), o_r, op);
    std::string body = h + data;
    return "\x02" + body + checksum(body) + "\x03";
}

// Fields of a UCP frame's inner text (header fields first).
inline std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t e = s.find(sep, pos);
        out.push_back(s.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
        if (e == std::string::npos) return out;
        pos = e + 1;
    }
}

inline std::string cimd2_frame(int op, int pkt, const std::string &params) {
    char h[16];
    snprintf(h, sizeof h, "%02d:%03d\t", op, pkt);
    std::string text = "\x02" + std::string(h) + params;
    return text + checksum(text) + "\x03";
}

// ---- The built program ---------------------------------------------------------

// Runs the built zavsink with arguments; standard output and error go to
// files in a scratch directory.
class Program {
public:
    explicit Program(const std::vector<std::string> &args) {
        std::vector<std::string> all{std::string(ZAV_BINARY_DIR) + "/zavsink"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, tmp_.file("out").c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, tmp_.file("err").c_str(), O_WRONLY | O_CREAT, 0600);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Program() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // The exit status once the program ended within ms; -1 when it still
    // runs (or was killed by a signal).
    int wait(int ms) {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (pid_ > 0 && status_ < 0) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 256;
                break;
            }
            if (Clock::now() >= end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_ == 256 ? -1 : status_;
    }
    std::string out() const { return zavtest::TmpDir::read(tmp_.file("out")); }
    std::string err() const { return zavtest::TmpDir::read(tmp_.file("err")); }

private:
    zavtest::TmpDir tmp_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Connects to a program starting on port; retries for up to ms.
inline bool connect_retry(Client *c, int port, int ms = 10000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (c->connect_to(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace sinktest
