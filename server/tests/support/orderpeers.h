// The protocol clients of the answer-order road (answerorder.h) for UCP,
// CIMD2 and OIS, also used by other roads that count what each session
// was answered: each submits with a window, records every answer (the id
// it gives, or a refusal) in its OrderSeen and acknowledges every report.
#ifndef ZAV_TESTS_SUPPORT_ORDERPEERS_H
#define ZAV_TESTS_SUPPORT_ORDERPEERS_H

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/cimd2_pdu.h"
#include "drivers/ois_pdu.h"
#include "drivers/ucp_pdu.h"
#include "support/answerorder.h"
#include "support/hexstr.h"
#include "support/peerkit.h"
#include "support/ucpclient.h"

namespace zavtest {

// A CIMD2 frame built without the codec.
inline std::string cimd2_frame(int op, int trn, const std::vector<std::pair<int, std::string>> &params) {
    char head[16];
    snprintf(head, sizeof head, "\x02%02d:%03d\t", op, trn);
    std::string text = head;
    for (const auto &[n, v] : params) {
        char num[8];
        snprintf(num, sizeof num, "%03d:", n);
        text += num + v + "\t";
    }
    unsigned sum = 0;
    for (unsigned char c : text) sum += c;
    char cs[3];
    snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
    return text + cs + "\x03";
}

// An OIS operation framed without the codec: the 10-byte header (every
// number least significant byte first), then the body.
inline std::string ois_op_frame(uint32_t trn, int result, int operation, const std::string &body) {
    std::string h;
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((trn >> (8 * i)) & 0xFF));
    h.push_back(static_cast<char>(result));
    h.push_back(static_cast<char>(operation));
    h.append(2, '\0');
    h.push_back(static_cast<char>(body.size() & 0xFF));
    h.push_back(static_cast<char>(body.size() >> 8));
    return h + body;
}

// A UCP client of several sessions that submits operations 51 with a
// notification wished and records, in the order they reach its sessions
// (which read in turns), the answers (the id each gives: ADC:SCTS) and
// the notifications (operation 53, naming the same id by OADC:SCTS),
// which it acknowledges.
class UcpOrderClient : public OrderSession {
public:
    explicit UcpOrderClient(OrderSeen *seen) : OrderSession(seen) {}
    ~UcpOrderClient() override { close(); }

    bool login(const std::string &user, const std::string &pw) {
        return log_in(
            ucp_frame(next_trn(), 60, 'O', [&](ucp_op_t *op) { ucp_fill_login(op, user, pw); }));
    }
    // Submits a text to dest, waiting while `window` submissions are
    // unanswered.
    bool submit(const std::string &dest, const std::string &text, size_t window) {
        return submit_frame(window, [&] {
            return ucp_frame(next_trn(), 51, 'O',
                                      [&](ucp_op_t *op) { ucp_fill_submit(op, dest, text); });
        });
    }

private:
    int next_trn() { return trn_ = trn_ % 99 + 1; }

    void take_frames(std::string &in) override {
        take_stx_frames(in, [this](const char *frame, int len) {
            char buf[UCP_READ_BUFSIZE];
            ucp_op_t op;
            ucp_op_init(&op, buf, sizeof buf);
            if (ucp_decode(&op, frame, len) == 0) take(&op);
            ucp_op_clear(&op);
        });
    }

    void take(ucp_op_t *op) {
        auto s = [](const vbuf_t &v) { return std::string(vbuf_tostring(&v), vbuf_length(&v)); };
        const int ot = op->header.operation;
        if (op->header.o_r == 'O') {
            if (ot != 53) return;
            {
                const std::string id = s(op->field_oadc) + ":" + s(op->field_scts);
                std::lock_guard<std::mutex> l(seen_->lock);
                seen_->report(id);
            }
            put(ucp_frame(op->header.trn, 53, 'R', [](ucp_op_t *r) { r->a_or_n = 'A'; }));
            return;
        }
        if (ot == 60) {
            logged_in(op->a_or_n == 'A');
            return;
        }
        if (ot != 51) return;
        std::lock_guard<std::mutex> l(seen_->lock);
        answered(s(op->field_adc) + ":" + s(op->field_scts), op->a_or_n == 'A');
    }

    int trn_ = 0;
};

// A CIMD2 client of several sessions that submits messages with a status
// report wished and records, in the order they reach its sessions (which
// read in turns), the answers (the id each gives: destination and stamp)
// and the status reports (operation 23, naming the same id), which it
// acknowledges.
class Cimd2OrderPeer : public OrderSession {
public:
    explicit Cimd2OrderPeer(OrderSeen *seen) : OrderSession(seen) {}
    ~Cimd2OrderPeer() override { close(); }

    bool login(const std::string &user, const std::string &pw) {
        return log_in(cimd2_frame(1, next_trn(), {{10, user}, {11, pw}}));
    }
    // Submits a text to dest, waiting while `window` submissions are
    // unanswered.
    bool submit(const std::string &dest, const std::string &text, size_t window) {
        return submit_frame(window, [&] { return cimd2_frame(3, next_trn(), {{21, dest}, {33, text}, {56, "62"}}); });
    }

private:
    // Odd packet numbers from 1 to 255, as a client numbers.
    int next_trn() { return trn_ = (trn_ + 2) % 256; }

    void take_frames(std::string &in) override {
        take_stx_frames(in, [this](const char *f, int len) {
            char buf[CIMD2_READ_BUFSIZE];
            cimd2_op_t op;
            cimd2_op_init(&op, buf, sizeof buf);
            if (cimd2_decode(&op, f, len, 0) == 0) take(&op);
            cimd2_op_clear(&op);
        });
    }

    void take(cimd2_op_t *op) {
        auto s = [](const vbuf_t &v) { return std::string(vbuf_tostring(&v), vbuf_length(&v)); };
        const int code = op->header.operation;
        const std::string id = s(op->field_destaddr) + ":" + s(op->field_scts);
        if (code == 23) {
            {
                std::lock_guard<std::mutex> l(seen_->lock);
                seen_->report(id);
            }
            put(cimd2_frame(73, op->header.trn, {}));
            return;
        }
        if (code == 51) {
            logged_in(op->field_errorcode < 0);
            return;
        }
        if (code != 53) return;
        std::lock_guard<std::mutex> l(seen_->lock);
        answered(id, op->field_errorcode < 0);
    }

    int trn_ = 255;
};

// An OIS client of several sessions that submits messages with a status
// report wished, each to a destination of its own, and records, in the
// order they reach its sessions (which read in turns), the answers (by the
// destination of the submission they answer, with the reference each
// gave) and the reports (deliveries from the destination, with the
// reference each carries), which it acknowledges.
class OisOrderPeer : public OrderSession {
public:
    struct Seen : OrderSeen {
        // The reference each answer gave, and each report carried, by
        // destination.
        std::map<std::string, uint32_t> refs, report_refs;
    };
    explicit OisOrderPeer(Seen *seen) : OrderSession(seen), refs_(seen) {}
    ~OisOrderPeer() override { close(); }

    // The password padded to its six characters.
    bool login(const std::string &user, const std::string &password6) {
        return log_in(frame(++trn_, 0, OIS_LOGIN, std::string(1, static_cast<char>(user.size())) + user + password6));
    }
    // Submits a text to dest with a report wished, waiting while `window`
    // submissions are unanswered.
    bool submit(const std::string &dest, const std::string &text, size_t window) {
        auto addr = [](const std::string &digits) {
            return std::string(1, static_cast<char>(digits.size() + 2)) + unhex("9001") + digits;
        };
        // No validity period, GSM text, a report wished, no options.
        const std::string body = addr(dest) + unhex("02" "01000000" "01") + addr("4790000000") +
                                 unhex("00" "00" "FF" "00" "00") + std::string(2, static_cast<char>(text.size())) +
                                 text + unhex("0000");
        return submit_frame(window, [&] {
            const uint32_t trn = ++trn_;
            sent_[trn] = dest;
            return frame(trn, 0, OIS_SUBMITSM, body);
        });
    }

private:
    static std::string frame(uint32_t trn, int result, int operation, const std::string &body) {
        return ois_op_frame(trn, result, operation, body);
    }

    void take_frames(std::string &in) override {
        while (in.size() >= 10) {
            const size_t len = static_cast<unsigned char>(in[8]) | static_cast<unsigned char>(in[9]) << 8;
            if (in.size() < 10 + len) break;
            ois_op_t op;
            ois_op_init(&op, nullptr, 0);
            if (ois_decode(&op, in.data(), static_cast<int>(10 + len)) == 0) take(&op);
            ois_op_clear(&op);
            in.erase(0, 10 + len);
        }
    }

    void take(ois_op_t *op) {
        const int code = op->header.zav_op;
        if (code == OIS_DELIVERSM) {
            // A report comes from the recipient of its message.
            const std::string from(vbuf_tostring(&op->orig_addr), vbuf_length(&op->orig_addr));
            {
                std::lock_guard<std::mutex> l(seen_->lock);
                seen_->report(from);
                refs_->report_refs[from] = op->smsc_ref_no;
            }
            put(frame(op->header.trn, 1, OIS_DELIVERSM, unhex("00")));
            return;
        }
        if (code == OIS_LOGIN_RESP) {
            logged_in(op->result == 0);
            return;
        }
        if (code != OIS_SUBMITSM_RESP) return;
        std::lock_guard<std::mutex> l(seen_->lock);
        auto it = sent_.find(op->header.trn);
        if (it == sent_.end()) return;
        answered(it->second, op->result == 0);
        if (op->result == 0) refs_->refs[it->second] = op->smsc_ref_no;
        sent_.erase(it);
    }

    Seen *refs_;  // seen_, with the references
    uint32_t trn_ = 0;
    std::map<uint32_t, std::string> sent_;  // destination by number, until answered (under the seen lock)
};

}  // namespace zavtest

#endif
