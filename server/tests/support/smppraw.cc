/*
 * Builds SMPP PDUs by hand and moves them over a plain loopback TCP socket. Outgoing data goes
 * from smpp_frame to the byte-string send; incoming data goes from read_exactly to read, which
 * decodes the header, and on to read_cmd, which picks out one command. The socket fd_ comes from
 * connect or adopt and lasts until close. Methods that wait fix a deadline on the steady clock
 * first, so their many short polls share one time limit.
 */
#include "support/smppraw.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace zavtest {

namespace {

using Clock = std::chrono::steady_clock;

long ms_left(Clock::time_point end) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
}

}  // namespace

// Writes the high byte first, the order SMPP uses: 0x80000015 becomes 80 00 00 15.
void smpp_put32(std::string *s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s->push_back(static_cast<char>((v >> shift) & 0xFF));
}

uint32_t smpp_get32(const std::string &s, size_t at) {
    uint32_t v = 0;
    // Without the unsigned cast a byte such as 0x80 could be negative and fill the upper bits with
    // ones.
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

std::string smpp_cstr(const std::string &s) { return s + std::string(1, '\0'); }

std::string smpp_frame(uint32_t cmd, uint32_t seq, const std::string &body, uint32_t status) {
    std::string out;
    smpp_put32(&out, static_cast<uint32_t>(body.size() + 16));
    smpp_put32(&out, cmd);
    smpp_put32(&out, status);
    smpp_put32(&out, seq);
    return out + body;
}

SmppRawClient::~SmppRawClient() { close(); }

bool SmppRawClient::connect(int port) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

void SmppRawClient::adopt(int fd) {
    close();
    fd_ = fd;
}

void SmppRawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool SmppRawClient::send(const std::string &bytes) {
    // A short write counts as failure, and MSG_NOSIGNAL turns a write to a closed peer into false
    // instead of a SIGPIPE that ends the test.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool SmppRawClient::send(uint32_t cmd, uint32_t seq, const std::string &body, uint32_t status) {
    return send(smpp_frame(cmd, seq, body, status));
}

std::unique_ptr<SmppRawPdu> SmppRawClient::read(int ms) {
    std::string head;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    if (!read_exactly(&head, 16, ms)) return nullptr;
    auto p = std::make_unique<SmppRawPdu>();
    const uint32_t len = smpp_get32(head, 0);
    p->cmd = smpp_get32(head, 4);
    p->status = smpp_get32(head, 8);
    p->seq = smpp_get32(head, 12);
    // Must come before the subtraction below, where a length under 16 would wrap to a huge size.
    if (len < 16 || len > 65536) return nullptr;
    if (len > 16 && !read_exactly(&p->body, len - 16, static_cast<int>(std::max(ms_left(end), 1L)))) return nullptr;
    return p;
}

std::unique_ptr<SmppRawPdu> SmppRawClient::read_cmd(uint32_t cmd, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        auto p = read(static_cast<int>(ms_left(end)));
        if (p == nullptr) return nullptr;
        if (p->cmd == cmd) return p;
        // The reply carries the request's own sequence number; PDUs of other commands are dropped.
        if (p->cmd == 0x15) send(0x80000015, p->seq, "");
    }
    return nullptr;
}

bool SmppRawClient::closed(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        char buf[256];
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // closed.
        if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
}

bool SmppRawClient::closed_silently(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        char c;
        // The first event decides: a byte gives false, an end or error gives true.
        return ::recv(fd_, &c, 1, 0) <= 0;
    }
    return false;
}

bool SmppRawClient::read_exactly(std::string *out, size_t n, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (out->size() < n) {
        const long left = ms_left(end);
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<long>(left, 100))) != 1) continue;
        char buf[4096];
        // Asks for no more than is still missing, so the start of the next PDU stays in the socket
        // for the next read.
        const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out->size()), 0);
        if (got <= 0) return false;
        out->append(buf, static_cast<size_t>(got));
    }
    return true;
}

}  // namespace zavtest
