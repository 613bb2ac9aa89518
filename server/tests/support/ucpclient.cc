/*
 * Acts as a UCP client on two threads: the caller's thread sends logins and submits, while a
 * reader thread started by connect_to decodes what comes back. They meet in outstanding_, which
 * maps the trn of an unanswered submit to the caller's number n, and in login_ok_ and gone_. lock_
 * guards outstanding_ and the result lists; write_lock_ keeps frames whole, since both threads
 * send. connect_to has to come first, and close ends the reader.
 */
#include "support/ucpclient.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/vbuf.h"
#include "drivers/ucp_pdu.h"
#include "support/peerkit.h"

namespace zavtest {

namespace {

using Clock = std::chrono::steady_clock;

std::string s(const vbuf_t &v) { return std::string(vbuf_tostring(&v), vbuf_length(&v)); }

}  // namespace

std::string ucp_frame(int trn, int ot, char o_r, const std::function<void(ucp_op_t *)> &fill) {
    char buf[UCP_READ_BUFSIZE];
    ucp_op_t op;
    ucp_op_init(&op, buf, sizeof buf);
    op.header.trn = trn;
    op.header.operation = ot;
    op.header.o_r = o_r;
    fill(&op);
    vbuf_t out;
    vbuf_init0(&out);
    ucp_op_encode(&op, &out, o_r == 'R' ? 1 : 0);
    std::string frame = s(out);
    vbuf_freeptr(&out);
    ucp_op_clear(&op);
    return frame;
}

void ucp_fill_login(ucp_op_t *op, const std::string &user, const std::string &pw) {
    vbuf_append(&op->field_oadc, user.c_str());
    op->field_styp = 1;
    vbuf_appendhex2(&op->field_pwd, pw.data(), static_cast<int>(pw.size()));
    vbuf_append(&op->field_vers, "0100");
}

void ucp_fill_submit(ucp_op_t *op, const std::string &dest, const std::string &text) {
    vbuf_append(&op->field_adc, dest.c_str());
    vbuf_append(&op->field_oadc, "4790000000");
    op->field_nrq = 1;
    op->field_nt = 3;
    op->field_mt = 3;
    vbuf_appendhex2(&op->field_msg, text.data(), static_cast<int>(text.size()));
}

bool UcpClient::connect_to(int port, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        fd_ = zavtest::dial_loopback(port);
        if (fd_ >= 0) {
            reader_ = std::thread([this] { read_loop(); });
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool UcpClient::login(const std::string &user, const std::string &pw) {
    // Reset before the write, as the answer may reach the reader thread before write returns. 0
    // means pending, 1 accepted, -1 refused or connection ended.
    login_ok_ = 0;
    if (!write(60, 'O', [&](ucp_op_t *op) { ucp_fill_login(op, user, pw); }, next_trn()))
        return false;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (login_ok_ == 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return login_ok_ == 1;
}

bool UcpClient::submit(int n, const std::string &dest, const std::string &text) {
    std::unique_lock<std::mutex> l(lock_);
    const auto end = Clock::now() + std::chrono::seconds(5);
    // Waits up to 5 seconds for room: with window_ at 2 and two submits unanswered, a third waits
    // here. The lock is released during the sleep so that take can erase an answered entry.
    while (outstanding_.size() >= window_ && !gone_ && Clock::now() < end) {
        l.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        l.lock();
    }
    if (gone_ || outstanding_.size() >= window_) return false;
    int trn = 0;
    // A trn still in use is skipped, or an answer could be matched to the wrong submit.
    do trn = next_trn();
    while (outstanding_.count(trn) != 0);
    // Stored before the frame is sent, since the answer may be handled before write returns.
    outstanding_[trn] = n;
    l.unlock();
    return write(51, 'O', [&](ucp_op_t *op) { ucp_fill_submit(op, dest, text); }, trn);
}

void UcpClient::close() {
    // The shutdown wakes the reader from its blocking recv. Closing only after the join keeps the
    // descriptor number from being reused while the reader still works with it.
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
        fd_ = -1;
    }
}

bool UcpClient::write(int ot, char o_r, const std::function<void(ucp_op_t *)> &fill, int trn) {
    const std::string frame = ucp_frame(trn, ot, o_r, fill);
    std::lock_guard<std::mutex> w(write_lock_);
    return fd_ >= 0 && ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

void UcpClient::read_loop() {
    // Outlives each recv, so a frame split over two reads can be completed by the second.
    std::string in;
    char chunk[4096];
    for (;;) {
        const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        in.append(chunk, static_cast<size_t>(got));
        zavtest::take_stx_frames(in, [&](const char *frame, int len) {
            char buf[UCP_READ_BUFSIZE];
            ucp_op_t op;
            ucp_op_init(&op, buf, sizeof buf);
            if (ucp_decode(&op, frame, len) == 0) take(&op);
            ucp_op_clear(&op);
        });
    }
    std::lock_guard<std::mutex> l(lock_);
    gone_ = true;
    // Releases a login that is still waiting, so it need not run out its 30 seconds.
    if (login_ok_ == 0) login_ok_ = -1;
}

void UcpClient::take(ucp_op_t *op) {
    const int ot = op->header.operation;
    if (op->header.o_r == 'O') {
        if (ot == 53) {
            {
                // The block ends before the reply is written, so lock_ is not held during a send
                // that may block.
                std::lock_guard<std::mutex> l(lock_);
                notified.push_back(s(op->field_oadc) + ":" + s(op->field_scts));
            }
            const int trn = op->header.trn;
            write(53, 'R', [](ucp_op_t *r) { r->a_or_n = 'A'; }, trn);
        }
        return;
    }
    if (ot == 60) {
        login_ok_ = op->a_or_n == 'A' ? 1 : -1;
        return;
    }
    if (ot != 51) return;
    std::lock_guard<std::mutex> l(lock_);
    auto it = outstanding_.find(op->header.trn);
    // An answer whose trn is unknown or was already answered changes nothing.
    if (it == outstanding_.end()) return;
    if (op->a_or_n == 'A')
        acked.emplace_back(s(op->field_adc) + ":" + s(op->field_scts), it->second);
    else
        ++refused;
    // Frees a place in the window and makes the trn usable again.
    outstanding_.erase(it);
}

}  // namespace zavtest
