/*
 * Drives and observes the outside parties of a test: it runs programs, talks to loopback ports,
 * collects what peers received, and turns their output and the daemon's logs into values a test
 * can compare. Short-lived tools go through program_output, which blocks until the tool closes its
 * output, and the curl, mail and WBXML helpers parse or fetch the result. Long-lived peers go
 * through PeerProcess, whose pid_ is positive from a successful start until the exit has been
 * collected. Since such peers work asynchronously, wait_for polls for a condition instead of
 * relying on a fixed delay. Inbox is filled by incoming HTTP requests and read by the test, so
 * both sides take its lock.
 */
#include "support/peerkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/tmpdir.h"

// POSIX leaves the declaration of environ to the program; program_output passes it on so that the
// child inherits PATH and the rest of the environment.
extern char **environ;

namespace zavtest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char kBearerbox[] = "/usr/sbin/bearerbox";
const char kSmsbox[] = "/usr/sbin/smsbox";
const char kWapbox[] = "/usr/sbin/wapbox";
const char kTestCimd2[] = "/usr/lib/kannel/test/test_cimd2";

// The condition is tested before the first sleep, so one that already holds returns at once even
// with a zero limit. It is tested once more when the limit has passed, which catches a change
// during the last 50 ms sleep. The limit does not interrupt cond, so a slow condition can overrun
// it.
bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() >= end) return cond();
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool wait_for_reported(const std::function<bool()> &cond, std::chrono::milliseconds limit, const std::string &what) {
    const auto from = Clock::now();
    const bool met = wait_for(cond, limit);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
    if (met)
        printf("%s came after %lld ms\n", what.c_str(), static_cast<long long>(took.count()));
    else
        printf("%s did not come in %lld ms\n", what.c_str(), static_cast<long long>(took.count()));
    return met;
}

std::string hex(const std::string &s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a byte such as 0xE9 would be negative in a signed char, and its
    // shift would index before the table. Here it gives digits 14 and 9, "E9".
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A space becomes "%20" rather than "+", and bytes above 0x7F are escaped one by one, so UTF-8
// text survives as its separate octets.
std::string urlencode(const std::string &s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string urldecode(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::map<std::string, std::string> query_of(const std::string &q) {
    std::map<std::string, std::string> out;
    std::istringstream in(q);
    std::string item;
    // Splitting comes before decoding, so a "%26" inside a value does not end it. Names are kept
    // undecoded, an item without "=" is dropped, and a repeated name keeps its last value:
    // "a=1&b&a=2" gives just a=2.
    while (std::getline(in, item, '&')) {
        const size_t eq = item.find('=');
        if (eq != std::string::npos) out[item.substr(0, eq)] = urldecode(item.substr(eq + 1));
    }
    return out;
}

// Returns what the program wrote to standard output; its standard error goes wherever the test's
// own goes, and its exit status is discarded. A failed spawn gives an empty string, the same as a
// silent program. The list must begin with the program name, which is looked up in PATH.
std::string program_output(const std::vector<std::string> &args) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to drop its write end before reading: while it stayed open, read would not
    // report end of file after the child exits, and the loop would hang.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    // Collecting the child after its output has ended keeps it from lingering as a zombie.
    if (rc == 0) waitpid(pid, nullptr, 0);
    return out;
}

// The caller owns the returned descriptor and closes it.
int dial_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

// Bytes before a start octet are discarded along with the frame that follows, and an incomplete
// frame stays in the buffer until more input arrives. With 02 41 03 02 42 buffered, take gets the
// first three octets and 02 42 remains.
void take_stx_frames(std::string &in, const std::function<void(const char *frame, int len)> &take) {
    for (;;) {
        const size_t stx = in.find('\x02');
        const size_t etx = stx == std::string::npos ? std::string::npos : in.find('\x03', stx);
        if (etx == std::string::npos) return;
        take(in.data() + stx, static_cast<int>(etx - stx + 1));
        // The frame pointer given to take refers into this buffer, so it is valid just for the
        // duration of the call.
        in.erase(0, etx + 1);
    }
}

// Returns the raw response, status line and headers included. The request is HTTP/1.0 without
// keep-alive, so the server's close marks the end. The 10 second limit applies to each wait for
// data, not to the whole exchange, and on a timeout whatever had arrived is returned.
std::string http_get(int port, const std::string &path) {
    const int fd = dial_loopback(port);
    if (fd < 0) return "";
    std::string out;
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        for (;;) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) break;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return out;
}

StatusReply status_reply(const std::string &out) {
    StatusReply r;
    // The last newline is the one curl_status has curl write before the code, so newlines in the
    // body do no harm: "a\nb\n200" splits into body "a\nb" and status 200.
    const size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return r;
    r.status = atoi(out.c_str() + nl + 1);
    r.body = out.substr(0, nl);
    return r;
}

StatusReply curl_status(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"curl", "-sS", "--max-time", "60", "-w", "\n%{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    return status_reply(program_output(all));
}

std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>> &values) {
    for (const auto &[name, value] : values) {
        const std::string key = "@" + name + "@";
        // The search resumes after the inserted value, so a value containing its own key cannot
        // loop forever. Keys of later names inside an inserted value are still replaced, which
        // makes the order of values significant.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

std::vector<SinkMessage> sink_messages(const std::string &record) {
    std::vector<SinkMessage> out;
    std::istringstream lines(TmpDir::read(record));
    for (std::string line; std::getline(lines, line);) {
        // id, source, destination, coding, esm_class, text in hex.
        std::vector<std::string> f;
        size_t at = 0;
        for (size_t sp; (sp = line.find(' ', at)) != std::string::npos; at = sp + 1) f.push_back(line.substr(at, sp - at));
        f.push_back(line.substr(at));
        if (f.size() < 6 || f[0] == "report" || f[0] == "ack") continue;
        std::string text;
        for (size_t i = 0; i + 1 < f[5].size(); i += 2)
            text += static_cast<char>(std::stoi(f[5].substr(i, 2), nullptr, 16));
        // An empty address is recorded as "-".
        out.push_back({f[0], f[1] == "-" ? "" : f[1], f[2] == "-" ? "" : f[2], text, atoi(f[3].c_str()),
                       atoi(f[4].c_str())});
    }
    return out;
}

std::vector<TakenMail> mails_taken(const std::string &record) {
    static const char kRead[] = R"PY(
import email, email.policy, sys
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) < 6:
        continue
    m = email.message_from_bytes(bytes.fromhex(f[5]), policy=email.policy.default)
    udh = m.get('X-ZAV-Option-UDH', '')
    seq = int(udh[-2:], 16) if len(udh) >= 12 else 0
    text = m.get_content()
    if text.endswith('\n'):
        text = text[:-1]
    print(f[2], seq, text.encode('utf-8').hex() or '-')
)PY";
    std::vector<TakenMail> out;
    std::istringstream lines(program_output({"python3", "-c", kRead, record}));
    TakenMail m;
    // Extraction by whitespace cannot yield an empty field, so the script prints "-" for an empty
    // text and the loop here turns it back into an empty string.
    for (std::string hex; lines >> m.to >> m.seq >> hex;) {
        m.text.clear();
        for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
            m.text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        out.push_back(m);
    }
    return out;
}

// Expects a transaction octet, the push type 0x06, then the header length in groups of seven bits,
// high bit set on all but the last: 81 05 means 1 * 128 + 5 = 133. The document is what follows
// the headers. A media type not given as a well-known number is reported as -1, and out is left
// untouched on failure.
bool read_push(const std::string &pdu, WspPush *out) {
    if (pdu.size() < 3 || static_cast<unsigned char>(pdu[1]) != 0x06) return false;
    size_t i = 2;
    uint32_t hlen = 0;
    for (int n = 0; i < pdu.size() && n < 5; n++) {
        const auto c = static_cast<unsigned char>(pdu[i++]);
        hlen = (hlen << 7) | (c & 0x7F);
        if ((c & 0x80) == 0) break;
    }
    if (hlen == 0 || i + hlen > pdu.size()) return false;
    // A bare well-known type is one octet with the high bit; with
    // parameters it follows a short Value-length.
    const auto first = static_cast<unsigned char>(pdu[i]);
    const auto media = first >= 0x80 ? first : static_cast<unsigned char>(pdu[i + 1]);
    out->media = media >= 0x80 ? media & 0x7F : -1;
    out->document = pdu.substr(i + hlen);
    return true;
}

std::string wbxml2xml(const TmpDir &dir, const std::string &wbxml) {
    static int serial = 0;
    const std::string n = std::to_string(++serial);
    const std::string in = dir.file("doc" + n + ".wbxml"), out = dir.file("doc" + n + ".xml");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the converter opens it.
    std::ofstream(in, std::ios::binary) << wbxml;
    zavtest::program_output({"wbxml2xml", "-o", out, in});
    return TmpDir::read(out);
}

std::string report_centre(const std::string &name, int sink_port, const std::string &reports, bool self) {
    return "CONNECTOR " + name + " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
           std::to_string(sink_port) + "\nUSERNAME=zav\nPASSWORD=zavpw\nROUTEDLR=" + reports + "\n" +
           (self ? "DLR_SUPPORT=0\n" : "") + ">\n";
}

// Writes the user and routing files into the daemon's directory and returns the configuration text
// naming them. Both outgoing connectors reach the same sink; they differ in name and in the
// DLR_SUPPORT=0 line that "plain" gets.
std::string report_roads(ZavdProcess &zavd, int smpp_port, int sink_port, const std::string &reports) {
    zavd.write_file("smppusers.txt", "alice secret1\n");
    zavd.write_file("routing.txt", ">4791 smppout\n>4792 plain\n");
    return "ROUTING=" + zavd.dir() + "/routing.txt\n"
           "CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
           std::to_string(smpp_port) + "\nUSERS=" + zavd.dir() + "/smppusers.txt\n>\n" +
           report_centre("smppout", sink_port, reports, false) + report_centre("plain", sink_port, reports, true);
}

// Start and shutdown notices are filtered out although they are logged at these levels, so a clean
// run yields an empty string.
std::string error_lines(const ZavdProcess &zavd) {
    std::istringstream lines(zavd.log());
    std::string line, out;
    while (std::getline(lines, line))
        if ((line.find("| ERROR ") != std::string::npos || line.find("| CRITICAL ") != std::string::npos) &&
            line.find("zavd will start") == std::string::npos && line.find("zavd started") == std::string::npos &&
            line.find("zavd will shut down") == std::string::npos)
            out += line + "\n";
    return out;
}

std::string all_logs(const ZavdProcess &zavd) {
    std::string out;
    // Directory iteration has no defined order, so lines from different log files are not in time
    // order.
    for (const auto &e : std::filesystem::directory_iterator(zavd.dir() + "/log")) out += TmpDir::read(e.path().string());
    return out;
}

// Matching the opening parenthesis and the comma around the name keeps "smpp" from counting lines
// of "smppout".
size_t closeall_lines(const std::string &logs, const std::string &connector) {
    size_t n = 0;
    std::istringstream lines(logs);
    for (std::string line; std::getline(lines, line);)
        if (line.find("connectorchild_closeall1: ") != std::string::npos && line.find(" enter ") == std::string::npos &&
            line.find("(" + connector + ",") != std::string::npos)
            n++;
    return n;
}

HttpResponse Inbox::take(const HttpRequest &r) {
    std::lock_guard<std::mutex> l(lock_);
    got_.push_back({r.path, query_of(r.query)});
    return HttpResponse{200, "", "text/plain", "", 0};
}

std::vector<std::map<std::string, std::string>> Inbox::of(const std::string &path) {
    std::lock_guard<std::mutex> l(lock_);
    std::vector<std::map<std::string, std::string>> out;
    for (const auto &g : got_)
        if (g.first == path) out.push_back(g.second);
    return out;
}

// True means that the fork worked, not that the program runs: a failed execv ends the child with
// status 127, which shows up later through running().
bool PeerProcess::start() {
    pid_ = fork();
    if (pid_ == 0) {
        const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> args;
        for (auto &a : argv_) args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid_ > 0;
}

// Asks with SIGTERM, and after 10 seconds forces the end with SIGKILL. Calling it again, or
// without a started process, does nothing.
void PeerProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto end = Clock::now() + 10s;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    pid_ = -1;
}

// Also collects an exited child and clears pid_, so that a later stop() does not signal a process
// number the system may have reused.
bool PeerProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
}

std::string PeerProcess::output() const { return TmpDir::read(out_); }

}  // namespace zavtest
