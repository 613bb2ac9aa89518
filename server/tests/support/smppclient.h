// An SMPP client (ESME) of the tests' own over a real socket, speaking
// through the gateway's codec (drivers/smpp_pdu.h): bind_transceiver,
// pipelined submit_sm with a window of outstanding requests, a reader
// thread that matches every response to its request by sequence number,
// answers deliver_sm, data_sm and enquire_link and records every delivery
// receipt, and unbind.
//
// Messages go out as the caller gives their octets: GSM default alphabet
// (data_coding 0, one octet per character), UCS-2 (8, big-endian pairs) or
// 8-bit data (4).  A text longer than one short message is split into parts
// with a concatenation header (esm_class 0x40).
//
// Thread-safety: one client is one bind.  submit() may be called from one
// thread while the reader runs; the accessors may be called from any
// thread.  Several clients run side by side in their own threads.
//
// Failure: a broken connection ends the reader; submit() then returns
// nothing and waits end at once.  Requests without an answer stay
// `answered == false`.
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/readturns.h"

namespace zavtest {

using SmppClock = std::chrono::steady_clock;

// Data coding values of the messages.
constexpr int kSmppGsm = 0;
constexpr int kSmppBinary = 4;
constexpr int kSmppUcs2 = 8;

// Response status recorded until a response arrives.
constexpr uint32_t kSmppNoAnswer = 0xFFFFFFFFu;

struct SmppMessage {
    std::string source = "4790000000";
    std::string destination = "4791000000";
    int data_coding = kSmppGsm;
    std::string text;  // the octets of short_message (before splitting)
    int registered_delivery = 1;
};

// The short_message octets of each part: the text itself when it fits one
// message (160 octets for GSM, 140 otherwise), else parts of 153 (GSM) or
// 134 octets, each after a 6-octet concatenation header with reference ref.
std::vector<std::string> smpp_split_message(const SmppMessage &m, int ref);
// A UCS-2 (big-endian) text of ASCII characters.
std::string smpp_ucs2(const std::string &ascii);

// One submit_sm sent.
struct SmppSubmit {
    uint32_t seq = 0;
    int part = 1;   // 1-based part number
    int parts = 1;  // parts of the message
    std::string tag;  // the caller's name of the message
    SmppClock::time_point sent{}, answered_at{};
    bool answered = false;
    uint32_t status = kSmppNoAnswer;
    std::string message_id;
};

// One delivery receipt (deliver_sm or data_sm carrying one).
struct SmppReceipt {
    std::string id;     // receipted_message_id, else the "id:" of the text
    std::string stat;   // the "stat:" word of the text ("" when absent)
    int message_state = 0;  // the TLV (0 when absent)
    std::string text;
    uint32_t command_id = 0;
    SmppClock::time_point at{};
};

// One message delivered to the client that is not a receipt.
struct SmppDelivery {
    std::string source, destination;
    int data_coding = 0;
    int esm_class = 0;
    std::string text;  // the octets as they came (short_message or payload)
};

class SmppClient {
public:
    SmppClient() = default;
    ~SmppClient();
    SmppClient(const SmppClient &) = delete;
    SmppClient &operator=(const SmppClient &) = delete;

    // Connects to 127.0.0.1:port (retrying up to timeout_ms) and starts the
    // reader.
    bool connect(int port, int timeout_ms = 10000);
    // bind_transceiver; the bind_resp status, kSmppNoAnswer when none came.
    uint32_t bind(const std::string &system_id, const std::string &password, int timeout_ms = 30000);
    // Outstanding submit_sm at most (1 by default).
    void set_window(int n);
    // Lean mode for long loads: every answered submit_sm and every receipt
    // is handed to these (on the reader thread, under the client's lock:
    // keep them short) and not kept, so submits() lists only those still
    // unanswered and receipts() stays empty (receipt_count() still counts).
    // Set before submitting.
    void set_lean(std::function<void(const SmppSubmit &)> on_answer,
                  std::function<void(const SmppReceipt &)> on_receipt);
    // Reads in turns with the other sessions of one client (set before
    // connect; the turns outlive the client's connection).  A receipt the
    // lean handler finds unanswered it hands to turns->suspect().
    void set_read_turns(ReadTurns *turns);
    // An enquire_link every ms while connected (0, the default: none), as
    // an ESME keeps an otherwise quiet session from its idle time-out.
    // Takes effect at the next connect().
    void set_keepalive(int ms);
    // Sends every part of m, each once the window has room; the sequence
    // numbers sent (fewer than the parts, or none, when the connection broke
    // or the window stayed full for timeout_ms).
    std::vector<uint32_t> submit(const SmppMessage &m, const std::string &tag = "", int timeout_ms = 60000);
    // True once every submit_sm sent so far has its answer.
    bool wait_answered(int timeout_ms);
    // True once at least n receipts arrived.
    bool wait_receipts(size_t n, int timeout_ms);
    // True once at least n other deliveries arrived.
    bool wait_deliveries(size_t n, int timeout_ms);
    // unbind and its answer; the connection is closed afterwards.
    bool unbind(int timeout_ms = 10000);
    // Closes the connection and stops the reader.
    void close();
    // False once the connection has broken or was closed.
    bool connected() const;
    // True once the connection has broken or was closed (within timeout_ms).
    bool wait_closed(int timeout_ms);
    // Why the reader ended ("closed by the peer", a read error, a length
    // that cannot be); "" while it runs or after close().
    std::string end_reason() const;

    std::vector<SmppSubmit> submits() const;
    std::vector<SmppReceipt> receipts() const;
    size_t receipt_count() const;
    size_t outstanding() const;
    // Messages delivered that are not receipts, and enquire_link answered.
    size_t other_deliveries() const;
    // Those messages (not kept in lean mode).
    std::vector<SmppDelivery> deliveries() const;
    size_t enquire_links() const;

private:
    bool send_bytes(const std::string &bytes);
    void reader();
    bool pump();
    bool take_pdus(std::string &in);
    void keeper();
    void handle(const char *pdu, size_t len);

    int fd_ = -1;
    ReadTurns *turns_ = nullptr;
    int turn_ = 0;     // the key in turns_ while connected
    std::string in_;   // read, not yet taken (by the reader, or in a turn)
    std::string why_;  // why the reading ended (as in_)
    std::thread reader_, keeper_;
    int keepalive_ms_ = 0;
    std::mutex write_lock_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool closed_ = true;
    int window_ = 1;
    size_t outstanding_ = 0;
    uint32_t next_seq_ = 1;
    int next_ref_ = 1;
    uint32_t bind_seq_ = 0, bind_status_ = kSmppNoAnswer;
    uint32_t unbind_seq_ = 0;
    bool unbound_ = false;
    std::string end_reason_;
    std::map<uint32_t, SmppSubmit> submits_;
    std::vector<SmppReceipt> receipts_;
    std::vector<SmppDelivery> deliveries_;
    size_t receipts_seen_ = 0;
    std::function<void(const SmppSubmit &)> on_answer_;
    std::function<void(const SmppReceipt &)> on_receipt_;
    size_t other_ = 0, enquire_ = 0;
};

// Submits one message from source to each destination (its text "road to "
// and the destination, tagged with the destination) and waits for the
// answers: true when every one came and took the message (status 0).
bool smpp_submit_each(SmppClient &client, const std::string &source, const std::vector<std::string> &dests);

}  // namespace zavtest
