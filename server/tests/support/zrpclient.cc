/*
 * Drives a ZRP connection from a test, one operation at a time, over the project's own frame
 * codec. A connection comes from connect() or attach(), and is held in `fb_` until close();
 * without one, calls fail quietly instead of crashing. send() and read() copy between the codec's
 * option lists and plain strings, request() and logon() pair them and keep the answer in `last_`,
 * while send_raw() and closed_by_peer() go around the codec to the socket itself.
 */
#include "support/zrpclient.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/io.h"
#include "base/oqathread.h"
#include "model/zrpframe.h"
#include "model/zrpoption.h"

namespace zavtest {

std::string ZrpFrame::get(int key, const std::string &def) const {
    for (const auto &o : options)
        if (o.first == key) return o.second;
    return def;
}

std::vector<std::string> ZrpFrame::all(int key) const {
    std::vector<std::string> out;
    for (const auto &o : options)
        if (o.first == key) out.push_back(o.second);
    return out;
}

bool ZrpFrame::has(int key) const {
    for (const auto &o : options)
        if (o.first == key) return true;
    return false;
}

int ZrpFrame::rc() const {
    const std::string v = get(ZRP_KEY_RETCODE, "");
    // A missing or empty return code gives -1, so it cannot be mistaken for 0.
    if (v.empty()) return -1;
    return atoi(v.c_str());
}

std::string zrp_hex(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from becoming negative indexes; 0xAF gives "AF".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string zrp_unhex(const std::string &hex) {
    std::string out;
    // An odd number of digits gives an empty string; "4F6B" gives "Ok". A pair that does not start
    // like a number makes stoi throw.
    if (hex.size() % 2 != 0) return out;
    for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

ZrpClient::~ZrpClient() { close(); }

bool ZrpClient::connect(int port) {
    // Drops an earlier connection first, so one client can be connected again and again.
    close();
    fb_ = zrp_connect("127.0.0.1", port);
    return fb_ != nullptr;
}

bool ZrpClient::attach(int fd) {
    close();
    fb_ = fb_create(fd);
    return fb_ != nullptr;
}

void ZrpClient::close() {
    if (fb_ != nullptr) zrp_close(fb_);
    // Clearing the pointer makes a second close(), such as the destructor's, do nothing.
    fb_ = nullptr;
}

int ZrpClient::logon(const std::string &user, const std::string &password) {
    if (fb_ == nullptr || zrp_logon(fb_, user.c_str(), password.c_str()) != 0) return -1;
    last_ = read();
    // The answer must be the log-on's own response; anything else, a timeout included, gives -1,
    // and `last_` then shows what came instead.
    return last_.op == ZRP_OP_LOGON + ZRP_RESPONSE ? last_.rc() : -1;
}

bool ZrpClient::send(int op, const ZrpOptions &options) {
    if (fb_ == nullptr) return false;
    zrp_oh_t oh;
    zrp_oh_init(&oh, static_cast<int>(options.size()) + 1);
    // The length is passed along, so a value may contain null bytes.
    for (const auto &o : options) zrp_option_add2(&oh, o.first, o.second.data(), static_cast<int>(o.second.size()));
    const int rc = zrp_send_operation(fb_, op, &oh);
    // The option list is released whether or not the send worked.
    zrp_oh_destroy(&oh);
    return rc == 0;
}

// Writes the bytes unframed, so a test can send broken or partial frames.
bool ZrpClient::send_raw(const std::string &bytes) {
    if (fb_ == nullptr) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fb_->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // A full socket buffer is no failure: wait up to a second for room and try again, as often
        // as it takes.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            struct pollfd p = {fb_->fd, POLLOUT, 0};
            poll(&p, 1, 1000);
            continue;
        }
        return false;
    }
    return true;
}

ZrpFrame ZrpClient::read(int tenths) {
    ZrpFrame f;
    if (fb_ == nullptr) return f;
    zrp_oh_t oh;
    zrp_oh_init(&oh, 16);
    deadline_t d;
    deadline_init(tenths, &d);
    f.op = zrp_read_operation_with_deadline(fb_, &oh, &d);
    for (int i = 0; i < oh.noptions; ++i) {
        const zrp_option_t *o = oh.options[i];
        // Options marked as deleted are left out of the frame.
        if (o == nullptr || zrp_option_isdeleted(o)) continue;
        int len = 0;
        const char *v = zrp_option_get2(o, &len);
        // Copied into strings of the frame's own, because the list is destroyed below.
        f.options.emplace_back(o->key, std::string(v != nullptr ? v : "", static_cast<size_t>(len)));
    }
    zrp_oh_destroy(&oh);
    return f;
}

ZrpFrame ZrpClient::request(int op, const ZrpOptions &options, int tenths) {
    // When the send fails, `last_` keeps the previous answer.
    if (!send(op, options)) return ZrpFrame{};
    last_ = read(tenths);
    return last_;
}

bool ZrpClient::closed_by_peer(int ms) {
    if (fb_ == nullptr) return true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    // Bytes the stream already buffered do not tell; the socket does.
    while (std::chrono::steady_clock::now() < end) {
        // Waits in slices of 100 ms, so the call can run slightly over ms.
        struct pollfd p = {fb_->fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        // Data that arrives is thrown away, so no read() should be expected to work after this
        // call. An end of stream or a hard error such as a reset counts as closed.
        const ssize_t n = recv(fb_->fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
    }
    return false;
}

}  // namespace zavtest
