/*
 * An SMPP client for tests: it binds, submits messages and records the answers, receipts and other
 * deliveries that come back. The caller's thread writes requests, while a reader thread cuts the
 * incoming stream into PDUs and passes each to handle(), which answers the peer, updates the
 * counters under lock_ and wakes the waiting calls through changed_. An optional keeper thread
 * sends enquire_link. Requests and answers are matched by sequence number, so each request is
 * registered before its bytes go out. Keepalive and read turns have to be set before connect(),
 * which starts the threads; close() joins them.
 */
#include "support/smppclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "drivers/smpp_pdu.h"

namespace zavtest {

namespace {

// The esm_class bit that says the text begins with a user data header.
constexpr int kEsmUdhi = 0x40;

// SMPP integers are big-endian: the octets 00 00 00 10 give 16.
uint32_t get32(const unsigned char *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

std::string text_of(const vbuf_t &v) {
    std::string s(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v)));
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

// The value after "key" in a receipt text, up to the next blank.
std::string receipt_word(const std::string &text, const std::string &key) {
    // Takes the first place where key stands: "id:17 stat:DELIVRD" gives "17" for "id:" and
    // "DELIVRD" for "stat:". A key that is missing gives "".
    size_t p = text.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    size_t e = text.find(' ', p);
    return text.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// A record with every one-octet field of a message at 0, as the encoder
// writes -1 as 0xFF.
void zero_message_fields(smpp_op_t *op) {
    op->sourceaddrton = 1;
    op->sourceaddrnpi = 1;
    op->destaddrton = 1;
    op->destaddrnpi = 1;
    op->esm_class = 0;
    op->protocol_id = 0;
    op->priority_flag = 0;
    op->registered_delivery = 0;
    op->replace_if_present = 0;
    op->data_coding = 0;
    op->sm_default_msg_id = 0;
}

// Encodes a PDU the fill function sets up.
template <typename Fill>
std::string encode(uint32_t command_id, uint32_t seq, uint32_t status, Fill fill) {
    // Gives an empty string when the record cannot be encoded, which send_bytes() then refuses, so
    // callers need check only the sending.
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    op.header.command_id = command_id;
    op.header.command_status = status;
    op.header.trn = static_cast<int>(seq);
    fill(&op);
    vbuf_t out;
    vbuf_init0(&out);
    std::string bytes;
    if (smpp_op_encode(&op, &out, 34) >= 0) bytes.assign(vbuf_tostring(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    smpp_op_clear(&op);
    return bytes;
}

}  // namespace

// Puts a zero octet before each character, big-endian: "Hi" becomes 00 48 00 69.
std::string smpp_ucs2(const std::string &ascii) {
    std::string s;
    for (char c : ascii) {
        s.push_back('\0');
        s.push_back(c);
    }
    return s;
}

// Each text has to fit one part, or the call fails. The final look covers every submit the client
// still holds, including those made before this call.
bool smpp_submit_each(SmppClient &client, const std::string &source, const std::vector<std::string> &dests) {
    for (const std::string &dest : dests) {
        SmppMessage m;
        m.source = source;
        m.destination = dest;
        m.text = "road to " + dest;
        if (client.submit(m, dest).size() != 1) return false;
    }
    if (!client.wait_answered(30000)) return false;
    for (const SmppSubmit &s : client.submits())
        if (s.status != 0) return false;
    return true;
}

// Text of at most 160 GSM characters or 140 octets goes out as it is. Longer text is cut into
// parts that each start with a 6-octet concatenation header: 05 00 03, reference, number of parts,
// part number. That header leaves room for 153 characters or 134 octets, and 134 is even, so no
// two-octet UCS-2 unit is cut. A GSM text of 161 characters gives (161 + 152) / 153 = 2 parts,
// with 153 and 8 characters.
std::vector<std::string> smpp_split_message(const SmppMessage &m, int ref) {
    const size_t single = m.data_coding == kSmppGsm ? 160 : 140;
    if (m.text.size() <= single) return {m.text};
    const size_t room = m.data_coding == kSmppGsm ? 153 : 134;
    const size_t parts = (m.text.size() + room - 1) / room;
    std::vector<std::string> out;
    for (size_t i = 0; i < parts; ++i) {
        std::string p{'\x05', '\x00', '\x03', static_cast<char>(ref & 0xff), static_cast<char>(parts),
                      static_cast<char>(i + 1)};
        p += m.text.substr(i * room, room);
        out.push_back(p);
    }
    return out;
}

SmppClient::~SmppClient() { close(); }

// Retries every 50 ms until timeout_ms has passed, so a test may call it while the server is still
// starting. A connection already open is closed first. Submits, receipts and the sequence counter
// are not reset and carry over to the new connection.
bool SmppClient::connect(int port, int timeout_ms) {
    close();
    const auto end = SmppClock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0) {
            int one = 1;
            // Small PDUs leave at once instead of waiting for earlier data to be acknowledged.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            {
                std::lock_guard<std::mutex> l(lock_);
                fd_ = fd;
                closed_ = false;
                unbound_ = false;
            }
            in_.clear();
            why_.clear();
            // Joins before the reader starts, because the reader passes turn_ on and a key without
            // a pump would end it at its first bytes.
            if (turns_ != nullptr) turn_ = turns_->join([this] { return pump(); });
            reader_ = std::thread([this] { reader(); });
            if (keepalive_ms_ > 0) keeper_ = std::thread([this] { keeper(); });
            return true;
        }
        ::close(fd);
        if (SmppClock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool SmppClient::send_bytes(const std::string &bytes) {
    if (bytes.empty()) return false;
    // The caller, the keeper and the reader all send, and one send may take only part of a PDU;
    // holding this lock for the whole PDU keeps them from mixing. It is separate from lock_, so a
    // blocked send does not hold up those who only look at the state.
    std::lock_guard<std::mutex> l(write_lock_);
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error here instead of a
        // SIGPIPE that would end the test.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Gives the peer's status, also when it refuses the bind or answers with generic_nack.
// kSmppNoAnswer stands for a failed send, a timeout or a connection that ended before the answer.
uint32_t SmppClient::bind(const std::string &system_id, const std::string &password, int timeout_ms) {
    uint32_t seq;
    {
        std::lock_guard<std::mutex> l(lock_);
        seq = next_seq_++;
        // Set before sending, as the reader may handle the answer before send_bytes() returns.
        bind_seq_ = seq;
        bind_status_ = kSmppNoAnswer;
    }
    std::string pdu = encode(SMPP_BIND_TRANSCEIVER, seq, 0, [&](smpp_op_t *op) {
        vbuf_append(&op->system_id, system_id.c_str());
        vbuf_append(&op->password, password.c_str());
        op->interface_version = 0x34;
        op->addr_ton = 0;
        op->addr_npi = 0;
    });
    if (!send_bytes(pdu)) return kSmppNoAnswer;
    std::unique_lock<std::mutex> l(lock_);
    changed_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                      [&] { return closed_ || bind_status_ != kSmppNoAnswer; });
    return bind_status_;
}

// connect() starts the keeper only for a value above 0, so this has to come first; a negative
// value counts as 0.
void SmppClient::set_keepalive(int ms) {
    std::lock_guard<std::mutex> l(lock_);
    keepalive_ms_ = ms < 0 ? 0 : ms;
}

void SmppClient::keeper() {
    for (;;) {
        uint32_t seq;
        {
            std::unique_lock<std::mutex> l(lock_);
            // Serves as a sleep that close() can cut short: true means the connection ended, a
            // timeout means the next enquire_link is due. Other wake-ups do not shorten the
            // interval.
            if (changed_.wait_for(l, std::chrono::milliseconds(keepalive_ms_), [&] { return closed_; })) return;
            seq = next_seq_++;
        }
        send_bytes(encode(SMPP_ENQUIRE_LINK, seq, 0, [](smpp_op_t *) {}));
    }
}

// handle() runs both callbacks with lock_ held, so they must not call methods of this client that
// take it. With on_answer an answered submit is forgotten after the call; with on_receipt receipts
// and other deliveries are counted but not kept, so memory does not grow with the traffic.
void SmppClient::set_lean(std::function<void(const SmppSubmit &)> on_answer,
                          std::function<void(const SmppReceipt &)> on_receipt) {
    std::lock_guard<std::mutex> l(lock_);
    on_answer_ = std::move(on_answer);
    on_receipt_ = std::move(on_receipt);
}

// Read without a lock by connect() and the reader, so it must be set while disconnected. The
// object has to outlive the connection, as close() still calls leave() on it.
void SmppClient::set_read_turns(ReadTurns *turns) { turns_ = turns; }

void SmppClient::set_window(int n) {
    std::lock_guard<std::mutex> l(lock_);
    window_ = n < 1 ? 1 : n;
    // A submit() waiting for room may now go on if the window grew.
    changed_.notify_all();
}

// Gives the sequence numbers of the parts sent, fewer than the message has when the window stays
// full, the connection ends or a send fails. timeout_ms counts anew for each part. With a window
// of 10, an eleventh request waits until one of the ten is answered.
std::vector<uint32_t> SmppClient::submit(const SmppMessage &m, const std::string &tag, int timeout_ms) {
    int ref;
    {
        std::lock_guard<std::mutex> l(lock_);
        ref = next_ref_++;
    }
    const std::vector<std::string> parts = smpp_split_message(m, ref);
    std::vector<uint32_t> seqs;
    for (size_t i = 0; i < parts.size(); ++i) {
        uint32_t seq;
        {
            std::unique_lock<std::mutex> l(lock_);
            if (!changed_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                                   [&] { return closed_ || outstanding_ < static_cast<size_t>(window_); }) ||
                closed_)
                return seqs;
            seq = next_seq_++;
            // Recorded before the PDU is sent, or a fast answer would find no entry and its slot
            // in the window would stay taken.
            SmppSubmit &s = submits_[seq];
            s.seq = seq;
            s.part = static_cast<int>(i + 1);
            s.parts = static_cast<int>(parts.size());
            s.tag = tag;
            s.sent = SmppClock::now();
            ++outstanding_;
        }
        std::string pdu = encode(SMPP_SUBMIT_SM, seq, 0, [&](smpp_op_t *op) {
            zero_message_fields(op);
            vbuf_append(&op->sourceaddr, m.source.c_str());
            vbuf_append(&op->destaddr, m.destination.c_str());
            op->esm_class = parts.size() > 1 ? kEsmUdhi : 0;
            op->registered_delivery = m.registered_delivery;
            op->data_coding = m.data_coding;
            vbuf_append2(&op->shortmessage, parts[i].data(), static_cast<int>(parts[i].size()));
        });
        if (!send_bytes(pdu)) {
            // Nothing will answer this part, so its record and its slot are given back.
            std::lock_guard<std::mutex> l(lock_);
            submits_.erase(seq);
            --outstanding_;
            changed_.notify_all();
            return seqs;
        }
        seqs.push_back(seq);
    }
    return seqs;
}

// A lost connection ends the wait early, but the result still depends on the count: true if
// everything had been answered by then, false otherwise.
bool SmppClient::wait_answered(int timeout_ms) {
    std::unique_lock<std::mutex> l(lock_);
    return changed_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return closed_ || outstanding_ == 0; }) &&
           outstanding_ == 0;
}

// n is a total over the client's life, not the number still to come. Receipts handed to on_receipt
// count too.
bool SmppClient::wait_receipts(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> l(lock_);
    return changed_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                             [&] { return closed_ || receipts_seen_ >= n; }) &&
           receipts_seen_ >= n;
}

bool SmppClient::wait_deliveries(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> l(lock_);
    return changed_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return closed_ || other_ >= n; }) &&
           other_ >= n;
}

// True only when the peer answered the unbind; a peer that closes right after its answer still
// counts. Once the unbind has been tried the connection is closed whatever the result, while one
// that had already ended gives false at once.
bool SmppClient::unbind(int timeout_ms) {
    uint32_t seq;
    {
        std::lock_guard<std::mutex> l(lock_);
        if (closed_) return false;
        seq = next_seq_++;
        unbind_seq_ = seq;
    }
    bool ok = send_bytes(encode(SMPP_UNBIND, seq, 0, [](smpp_op_t *) {}));
    if (ok) {
        std::unique_lock<std::mutex> l(lock_);
        ok = changed_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return closed_ || unbound_; }) &&
             unbound_;
    }
    close();
    return ok;
}

// The order matters. shutdown() wakes the reader but keeps the descriptor's number taken, so no
// thread reads a reused one. The reader then sets closed_, which also ends the keeper. Both joins
// and leave() run without lock_, because those threads, and a pump in another session's turn, may
// need it. Only after leave() can no turn touch the descriptor, and it is closed. It may be called
// repeatedly, but not from a callback, as the reader would then join itself.
void SmppClient::close() {
    {
        std::lock_guard<std::mutex> l(lock_);
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    }
    if (reader_.joinable()) reader_.join();
    if (keeper_.joinable()) keeper_.join();
    if (turn_ != 0) turns_->leave(turn_);
    turn_ = 0;
    std::lock_guard<std::mutex> l(lock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    closed_ = true;
    changed_.notify_all();
}

bool SmppClient::connected() const {
    std::lock_guard<std::mutex> l(lock_);
    return !closed_;
}

bool SmppClient::wait_closed(int timeout_ms) {
    std::unique_lock<std::mutex> l(lock_);
    return changed_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return closed_; });
}

// A copy taken under the lock, so answers that come later do not show in it.
std::vector<SmppSubmit> SmppClient::submits() const {
    std::lock_guard<std::mutex> l(lock_);
    std::vector<SmppSubmit> out;
    out.reserve(submits_.size());
    for (const auto &[seq, s] : submits_) out.push_back(s);
    return out;
}

std::vector<SmppReceipt> SmppClient::receipts() const {
    std::lock_guard<std::mutex> l(lock_);
    return receipts_;
}

// May exceed the size of receipts(), which lacks those handed to on_receipt.
size_t SmppClient::receipt_count() const {
    std::lock_guard<std::mutex> l(lock_);
    return receipts_seen_;
}

size_t SmppClient::outstanding() const {
    std::lock_guard<std::mutex> l(lock_);
    return outstanding_;
}

std::vector<SmppDelivery> SmppClient::deliveries() const {
    std::lock_guard<std::mutex> l(lock_);
    return deliveries_;
}

// Also counts deliveries that are not in deliveries(): those that failed to decode and those that
// came while on_receipt was set.
size_t SmppClient::other_deliveries() const {
    std::lock_guard<std::mutex> l(lock_);
    return other_;
}

size_t SmppClient::enquire_links() const {
    std::lock_guard<std::mutex> l(lock_);
    return enquire_;
}

void SmppClient::reader() {
    if (turns_ != nullptr) {
        turns_->read(turn_, fd_);
    } else {
        for (;;) {
            struct pollfd p = {fd_, POLLIN, 0};
            // After EINTR it goes on to pump(), which does no harm: it reads without waiting and
            // gives true when nothing has arrived.
            if (poll(&p, 1, -1) < 0 && errno != EINTR) {
                why_ = std::string("poll: ") + strerror(errno);
                break;
            }
            if (!pump()) break;
        }
    }
    std::lock_guard<std::mutex> l(lock_);
    // Published before closed_ wakes the waiters, so a caller who has seen the end finds its
    // reason.
    end_reason_ = why_;
    closed_ = true;
    changed_.notify_all();
}

// Takes what has reached the connection (by the reader, or in a turn).
bool SmppClient::pump() {
    // Another session's turn may call this after the connection ended; the first reason is kept
    // and nothing more is read.
    if (!why_.empty()) return false;
    if (take_arrived(fd_, in_, [this](std::string &in) { return take_pdus(in); })) return true;
    // take_pdus() leaves its own reason when it refuses the stream; otherwise errno tells a close
    // by the peer (0) from a failed read.
    if (why_.empty()) why_ = errno == 0 ? "closed by the peer" : std::string("recv: ") + strerror(errno);
    return false;
}

// Handles the whole PDUs at the start of in and takes them off; false
// when a length cannot be (why_ says it).
bool SmppClient::take_pdus(std::string &in) {
    // A read may bring several PDUs, or part of one.
    size_t at = 0;
    while (in.size() - at >= SMPP_HEADER_SIZE) {
        const uint32_t len = get32(reinterpret_cast<const unsigned char *>(in.data() + at));
        // With an impossible length the start of the next PDU cannot be found, so reading ends
        // here, keeping up to 64 octets for the reason.
        if (len < SMPP_HEADER_SIZE || len > SMPP_HEADER_SIZE + SMPP_MAX_DATALEN) {
            char text[160];
            snprintf(text, sizeof text, "command_length %u; the stream from there: ", len);
            why_ = text + std::string(in, at, std::min<size_t>(in.size() - at, 64));
            return false;
        }
        if (in.size() - at < len) break;
        handle(in.data() + at, len);
        at += len;
    }
    // With 40 octets holding a PDU of 16 and the start of one of 30, the first is handled and the
    // remaining 24 stay for the next read.
    in.erase(0, at);
    return true;
}

std::string SmppClient::end_reason() const {
    std::lock_guard<std::mutex> l(lock_);
    return end_reason_;
}

// Runs in the reader's thread, or in another session's turn. The header decides what is done even
// when decoding reports a failure; text fields are used only when rc is 0.
void SmppClient::handle(const char *bytes, size_t size) {
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    const int rc = smpp_decode(&op, bytes, static_cast<int>(size), 34);
    const uint32_t cmd = op.header.command_id;
    const uint32_t seq = static_cast<uint32_t>(op.header.trn);
    const auto now = SmppClock::now();
    // The answer goes out before what it answers is counted: a caller that
    // has seen the count and then unbinds writes its unbind after it.
    std::string reply;
    if (cmd == SMPP_DELIVER_SM || cmd == SMPP_DATA_SM || cmd == SMPP_ENQUIRE_LINK || cmd == SMPP_UNBIND)
        reply = encode(cmd | SMPP_RESP, seq, 0, [](smpp_op_t *) {});
    if (!reply.empty()) send_bytes(reply);
    {
        std::lock_guard<std::mutex> l(lock_);
        if (cmd == (SMPP_SUBMIT_SM | SMPP_RESP) || cmd == SMPP_GENERIC_NACK) {
            auto it = submits_.find(seq);
            // The answered flag keeps a repeated answer from lowering outstanding_ twice.
            if (it != submits_.end() && !it->second.answered) {
                it->second.answered = true;
                it->second.answered_at = now;
                it->second.status = op.header.command_status;
                if (rc == 0) it->second.message_id = text_of(op.messageid);
                --outstanding_;
                if (on_answer_) {
                    on_answer_(it->second);
                    // The reference given to on_answer is valid only during the call.
                    submits_.erase(it);
                }
            } else if (cmd == SMPP_GENERIC_NACK && seq == bind_seq_) {
                // A generic_nack names no command, so one that matches no open submit is checked
                // against the bind's sequence number.
                bind_status_ = op.header.command_status;
            }
        } else if (cmd == (SMPP_BIND_TRANSCEIVER | SMPP_RESP) && seq == bind_seq_) {
            bind_status_ = op.header.command_status;
        } else if (cmd == (SMPP_UNBIND | SMPP_RESP) && seq == unbind_seq_) {
            unbound_ = true;
        } else if (cmd == SMPP_DELIVER_SM || cmd == SMPP_DATA_SM) {
            int len = 0;
            const char *text = rc == 0 ? smpp_op_message(&op, &len) : nullptr;
            std::string t = text != nullptr ? std::string(text, static_cast<size_t>(len)) : "";
            std::string id = rc == 0 ? text_of(op.receipted_message_id) : "";
            // The mask picks the message type bits of esm_class: 0x04, a delivery receipt, passes,
            // while 0x40 alone, a part with a header, gives 0. A receipted_message_id is enough by
            // itself.
            const bool receipt = rc == 0 && ((op.esm_class & 0x3C) != 0 || !id.empty());
            if (receipt) {
                SmppReceipt r;
                // The id from the optional parameter goes before the one in the text, which is
                // read only when the parameter is empty.
                r.id = id.empty() ? receipt_word(t, "id:") : id;
                r.stat = receipt_word(t, "stat:");
                r.message_state = op.message_state2;
                r.text = t;
                r.command_id = cmd;
                r.at = now;
                ++receipts_seen_;
                if (on_receipt_)
                    on_receipt_(r);
                else
                    receipts_.push_back(std::move(r));
            } else {
                ++other_;
                if (rc == 0 && !on_receipt_) {
                    SmppDelivery d;
                    d.source = text_of(op.sourceaddr);
                    d.destination = text_of(op.destaddr);
                    d.data_coding = op.data_coding;
                    d.esm_class = op.esm_class;
                    d.text = t;
                    deliveries_.push_back(std::move(d));
                }
            }
        } else if (cmd == SMPP_ENQUIRE_LINK) {
            ++enquire_;
        }
        // Every PDU wakes all waiters; each checks its own condition again.
        changed_.notify_all();
    }
    smpp_op_clear(&op);
}

}  // namespace zavtest
