// A GSM modem of the tests' own on the far end of a pseudo-terminal pair:
// the code under test opens the slave side as its serial line, the
// simulator's thread reads commands (ended by CR) on the master side and
// answers them as a modem does in verbose mode:
//   AT, ATE0/ATE1 (echo), AT&F..., AT+CPMS=..., AT+CMGF=0: OK;
//   AT+CMGS=<n>: the prompt "> " (no line end), then the PDU up to Ctrl-Z,
//     answered "+CMGS: <mr>" and OK, or the result set for the next send;
//   AT+CMGL=4: one "+CMGL: <index>,<stat>,,<length>" line and the PDU line
//     per stored entry, then OK; AT+CMGD=<i>: the entry goes, OK;
//   ATDT...: the dial result set (default "CONNECT 9600");
//   anything else: ERROR.
// Switches: commands answered ERROR, unsolicited lines put before the next
// result, a delay before every answer, silence, numeric results, hang-up
// (the master side closes).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace modemsim {

using Clock = std::chrono::steady_clock;

struct Stored {
    int index;
    int stat;
    std::string pdu;  // hex, service-centre address included
};

class Modem {
public:
    Modem() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        // Not inherited by a server the test starts: the line must hang up
        // when the simulator closes its side.
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        const char *name = ptsname(master_);
        if (name == nullptr) return;
        slave_path_ = name;
        // Held open so the line does not hang up between the driver's
        // opens; raw, so nothing is echoed or translated before the driver
        // sets the line up itself.
        keep_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios t;
        if (keep_ >= 0 && tcgetattr(keep_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(keep_, TCSANOW, &t);
        }
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    ~Modem() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        hangup();
    }
    Modem(const Modem &) = delete;
    Modem &operator=(const Modem &) = delete;

    bool ok() const { return master_ >= 0 && keep_ >= 0 && !slave_path_.empty(); }
    const std::string &path() const { return slave_path_; }

    // ---- switches ----
    void echo(bool on) {
        std::lock_guard<std::mutex> l(m_);
        echo_ = on;
    }
    void numeric(bool on) {
        std::lock_guard<std::mutex> l(m_);
        numeric_ = on;
    }
    // Commands beginning with this text are answered with these lines
    // instead (each written as "\r\n<line>\r\n"; an empty list: nothing).
    void answer(const std::string &prefix, std::vector<std::string> lines) {
        std::lock_guard<std::mutex> l(m_);
        answers_[prefix] = std::move(lines);
    }
    // Commands beginning with this text are answered with exactly these
    // bytes (after the echo).
    void answer_raw(const std::string &prefix, std::string bytes) {
        std::lock_guard<std::mutex> l(m_);
        raw_answers_[prefix] = std::move(bytes);
    }
    // Lines sent before the result of the next command.
    void unsolicited(std::vector<std::string> lines) {
        std::lock_guard<std::mutex> l(m_);
        for (auto &s : lines) unsolicited_.push_back(std::move(s));
    }
    // The outcome of the next PDUs sent, one per PDU ("" for the normal
    // "+CMGS: <mr>" and OK); after the list runs out the normal one.
    void send_results(std::vector<std::vector<std::string>> results) {
        std::lock_guard<std::mutex> l(m_);
        for (auto &r : results) send_results_.push_back(std::move(r));
    }
    void delay(std::chrono::milliseconds d) {
        std::lock_guard<std::mutex> l(m_);
        delay_ = d;
    }
    // No answer at all any more (commands are still recorded).
    void silent(bool on) { silent_ = on; }
    void store(std::vector<Stored> entries) {
        std::lock_guard<std::mutex> l(m_);
        stored_ = std::move(entries);
    }
    // Lines put after every entry of a listing; the listing's last line.
    void listing_extras(std::vector<std::string> between, std::string last = "OK") {
        std::lock_guard<std::mutex> l(m_);
        between_ = std::move(between);
        list_result_ = std::move(last);
    }
    // Closes the master side: the line hangs up.
    void hangup() {
        std::lock_guard<std::mutex> l(io_);
        if (master_ >= 0) ::close(master_);
        if (keep_ >= 0) ::close(keep_);
        master_ = keep_ = -1;
    }
    // Writes raw bytes to the line.
    void write_raw(const std::string &bytes) {
        std::lock_guard<std::mutex> l(io_);
        if (master_ < 0) return;
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + at, bytes.size() - at);
            if (n > 0) {
                at += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return;
            }
        }
    }

    // Writes bytes on the line's own side, as the code under test writes
    // its commands: they come after whatever it wrote before.
    void write_as_terminal(const std::string &bytes) {
        std::lock_guard<std::mutex> l(io_);
        if (keep_ >= 0) (void)!::write(keep_, bytes.data(), bytes.size());
    }

    // ---- what happened ----
    std::vector<std::string> commands() const {
        std::lock_guard<std::mutex> l(m_);
        return commands_;
    }
    std::vector<std::string> pdus() const {
        std::lock_guard<std::mutex> l(m_);
        return pdus_;
    }
    std::vector<Stored> stored() const {
        std::lock_guard<std::mutex> l(m_);
        return stored_;
    }
    size_t count(const std::string &prefix) const {
        size_t n = 0;
        for (const auto &c : commands())
            if (c.rfind(prefix, 0) == 0) n++;
        return n;
    }
    // Waits until a command beginning with the text has come.
    bool wait_command(const std::string &prefix, size_t times = 1, int ms = 15000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if (count(prefix) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return count(prefix) >= times;
    }

private:
    void run() {
        std::string in;
        while (!stop_) {
            int fd;
            {
                std::lock_guard<std::mutex> l(io_);
                fd = master_;
            }
            if (fd < 0) return;
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            char buf[512];
            ssize_t n;
            {
                std::lock_guard<std::mutex> l(io_);
                n = master_ >= 0 ? ::read(master_, buf, sizeof buf) : -1;
            }
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                // The slave side is not open right now.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            in.append(buf, static_cast<size_t>(n));
            consume(&in);
        }
    }

    void consume(std::string *in) {
        for (;;) {
            if (pdu_len_ >= 0) {
                const size_t z = in->find('\x1a');
                if (z == std::string::npos) return;
                const std::string pdu = in->substr(0, z);
                in->erase(0, z + 1);
                pdu_len_ = -1;
                on_pdu(pdu);
                continue;
            }
            // Commands end with CR; a session's data lines (after CONNECT)
            // with LF.
            const size_t cr = in->find_first_of("\r\n");
            if (cr == std::string::npos) return;
            std::string cmd = in->substr(0, cr);
            in->erase(0, cr + 1);
            while (!in->empty() && (*in)[0] == '\n') in->erase(0, 1);
            if (cmd.empty()) continue;
            on_command(cmd);
        }
    }

    void pause() {
        std::chrono::milliseconds d;
        {
            std::lock_guard<std::mutex> l(m_);
            d = delay_;
        }
        if (d.count() > 0) std::this_thread::sleep_for(d);
    }

    std::string result(const std::string &word) {
        if (!numeric_) return "\r\n" + word + "\r\n";
        static const std::map<std::string, std::string> kCodes = {
            {"OK", "0"}, {"CONNECT", "1"}, {"RING", "2"}, {"NO CARRIER", "3"}, {"ERROR", "4"},
            {"NO DIALTONE", "6"}, {"BUSY", "7"}, {"NO ANSWER", "8"}};
        auto it = kCodes.find(word);
        return it != kCodes.end() ? it->second + "\r" : "\r\n" + word + "\r\n";
    }

    void reply(const std::string &cmd, std::vector<std::string> lines, const std::string &raw_tail = "") {
        if (silent_) return;
        pause();
        std::string out;
        {
            std::lock_guard<std::mutex> l(m_);
            if (echo_) out += cmd + "\r";
            for (const auto &u : unsolicited_) out += "\r\n" + u + "\r\n";
            unsolicited_.clear();
            for (const auto &line : lines) out += result(line);
        }
        write_raw(out + raw_tail);
    }

    void on_command(const std::string &cmd) {
        std::vector<std::string> canned;
        bool have_canned = false;
        std::string raw;
        bool have_raw = false;
        {
            std::lock_guard<std::mutex> l(m_);
            commands_.push_back(cmd);
            for (const auto &[prefix, bytes] : raw_answers_) {
                if (cmd.rfind(prefix, 0) == 0) {
                    raw = bytes;
                    have_raw = true;
                }
            }
            for (const auto &[prefix, lines] : answers_) {
                if (cmd.rfind(prefix, 0) == 0) {
                    canned = lines;
                    have_canned = true;
                }
            }
        }
        if (have_raw) {
            reply(cmd, {}, raw);
            return;
        }
        if (have_canned) {
            if (cmd.rfind("AT+CMGS=", 0) == 0 && !canned.empty() && canned[0] == ">") {
                std::lock_guard<std::mutex> l(m_);
                pdu_len_ = atoi(cmd.c_str() + 8);
            }
            if (cmd.rfind("AT+CMGS=", 0) == 0 && !canned.empty() && canned[0] == ">")
                reply(cmd, {}, "\r\n> ");
            else
                reply(cmd, canned);
            return;
        }
        if (cmd == "ATE0" || cmd == "ATE1") {
            // The echo of the command itself still follows the old setting.
            reply(cmd, {"OK"});
            echo(cmd == "ATE1");
            return;
        }
        if (cmd == "AT" || cmd.rfind("AT&F", 0) == 0 || cmd == "AT+CMGF=0") {
            reply(cmd, {"OK"});
            return;
        }
        if (cmd.rfind("AT+CPMS=", 0) == 0) {
            reply(cmd, {"+CPMS: 1,30,1,30,1,30", "OK"});
            return;
        }
        if (cmd.rfind("ATDT", 0) == 0) {
            reply(cmd, {"CONNECT 9600"});
            return;
        }
        if (cmd.rfind("AT+CMGS=", 0) == 0) {
            {
                std::lock_guard<std::mutex> l(m_);
                pdu_len_ = atoi(cmd.c_str() + 8);
            }
            reply(cmd, {}, "\r\n> ");
            return;
        }
        if (cmd == "AT+CMGL=4") {
            // Information lines follow each other without blank lines.
            std::string listing;
            {
                std::lock_guard<std::mutex> l(m_);
                for (const auto &e : stored_) {
                    listing += "\r\n+CMGL: " + std::to_string(e.index) + "," + std::to_string(e.stat) + ",," +
                               std::to_string(tpdu_octets(e.pdu)) + "\r\n" + e.pdu;
                    for (const auto &u : between_) listing += "\r\n" + u;
                }
                if (!stored_.empty()) listing += "\r\n";
            }
            reply(cmd, {}, listing + result(list_result_));
            return;
        }
        if (cmd.rfind("AT+CMGD=", 0) == 0) {
            const int index = atoi(cmd.c_str() + 8);
            {
                std::lock_guard<std::mutex> l(m_);
                for (auto it = stored_.begin(); it != stored_.end(); ++it) {
                    if (it->index == index) {
                        stored_.erase(it);
                        break;
                    }
                }
            }
            reply(cmd, {"OK"});
            return;
        }
        reply(cmd, {"ERROR"});
    }

    void on_pdu(const std::string &pdu) {
        std::vector<std::string> lines;
        {
            std::lock_guard<std::mutex> l(m_);
            pdus_.push_back(pdu);
            if (!send_results_.empty()) {
                lines = send_results_.front();
                send_results_.pop_front();
            }
            if (lines.empty()) lines = {"+CMGS: " + std::to_string(++mr_), "OK"};
        }
        // The PDU is not echoed.
        if (silent_) return;
        pause();
        std::string out;
        {
            std::lock_guard<std::mutex> l(m_);
            for (const auto &u : unsolicited_) out += "\r\n" + u + "\r\n";
            unsolicited_.clear();
        }
        for (const auto &line : lines) out += result(line);
        write_raw(out);
    }

    // The TPDU's octets: what follows the service-centre address.
    static int tpdu_octets(const std::string &hex) {
        if (hex.size() < 2) return 0;
        const int sca = static_cast<int>(strtol(hex.substr(0, 2).c_str(), nullptr, 16));
        return static_cast<int>(hex.size() / 2) - 1 - sca;
    }

    int master_ = -1;
    int keep_ = -1;
    std::string slave_path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    mutable std::mutex m_;
    std::mutex io_;
    bool echo_ = true;
    bool numeric_ = false;
    int pdu_len_ = -1;
    int mr_ = 0;
    std::chrono::milliseconds delay_{0};
    std::map<std::string, std::vector<std::string>> answers_;
    std::map<std::string, std::string> raw_answers_;
    std::vector<std::string> unsolicited_;
    std::vector<std::string> between_;
    std::string list_result_ = "OK";
    std::deque<std::vector<std::string>> send_results_;
    std::vector<std::string> commands_;
    std::vector<std::string> pdus_;
    std::vector<Stored> stored_;
};

}  // namespace modemsim
