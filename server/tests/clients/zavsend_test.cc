// The built zavsend as a user runs it: against a real zavd with incoming
// ZRP, SMPP, UCP and CIMD2 connectors (what zavd took is read from the
// message centre it forwards to, zavsink with --record), against Net::SMPP
// as an independent message centre, against small centres of the test's own
// that answer what a real one seldom does, and against an HTTP server of
// the test's own for MMS posts.  Every row checks the exit status and the
// text the user sees.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/cimd2_pdu.h"
#include "drivers/ucp_pdu.h"
#include "model/zrpframe.h"
#include "model/zrpoption.h"
#include "support/certs.h"
#include "support/peerkit.h"
#include "support/httppeer.h"
#include "support/perlpeer.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"

namespace {

using zavtest::wait_for;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string unhex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

std::string hex(const std::string &s) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

struct Result {
    int status = -1;
    std::string out, err;
};

// Runs prog in a session of its own (no controlling terminal) with
// ZAVDIR=zavdir (which keeps its output) and the extra environment; waits
// at most 60 s.
Result run_program(const std::string &prog, const std::string &zavdir, const std::vector<std::string> &args,
                   const std::vector<std::string> &env_extra = {}) {
    static std::atomic<int> serial{0};
    const std::string base = zavdir + "/run" + std::to_string(serial++);
    const std::string outf = base + ".out", errf = base + ".err";
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int o = open(outf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(errf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        const int nul = open("/dev/null", O_RDONLY);
        dup2(nul, 0);
        std::vector<std::string> env = {"ZAVDIR=" + zavdir, "PATH=/usr/bin:/bin",
                                        "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1"};
        if (const char *u = getenv("UBSAN_OPTIONS")) env.push_back(std::string("UBSAN_OPTIONS=") + u);
        env.insert(env.end(), env_extra.begin(), env_extra.end());
        std::vector<char *> argv = {const_cast<char *>(prog.c_str())};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (auto &e2 : env) envp.push_back(e2.data());
        envp.push_back(nullptr);
        execve(prog.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    Result r;
    int st = 0;
    const auto end = Clock::now() + 60s;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (Clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = zavtest::TmpDir::read(outf);
    r.err = zavtest::TmpDir::read(errf);
    return r;
}

// The built zavsend.
Result run(const std::string &zavdir, const std::vector<std::string> &args,
           const std::vector<std::string> &env_extra = {}) {
    return run_program(std::string(ZAV_BINARY_DIR) + "/zavsend", zavdir, args, env_extra);
}

void write_cfg(const zavtest::TmpDir &dir, const std::string &text, mode_t mode = 0600) {
    const std::string path = dir.write("client.cfg", text);
    chmod(path.c_str(), mode);
}

// ---- zavd with an incoming connector of each protocol ----------------------------------

const char kRefusedDest[] = "4679999999";

// One message as the centre behind zavd took it.
struct Taken {
    std::string source, dest;
    int coding = 0, esm = 0;
    std::string bytes;  // the user data header leads the text
};

class Gateway {
public:
    // sink_extra: more arguments for the centre (--dlr: it reports every
    // message, and the report travels back to the submitting account);
    // in_extra: more keys of the incoming connectors, each ending in LF.
    explicit Gateway(std::vector<std::string> sink_extra = {}, const std::string &in_extra = "")
        : record_(dir_.file("sink.record")),
          sink_port_(zavtest::free_tcp_port()),
          sink_(sink_port_, with(sink_extra, {"--threads", "2", "--record", record_})),
          zavd_(dir_.path()) {
        for (const char *p : {"zrp", "smpp", "ucp", "cimd2"}) ports_[p] = zavtest::free_tcp_port();
        // root administers: it holds and releases connectors.
        zavd_.write_file("users.txt", "alice secret1\nbob secret2\nroot secret3 ADMIN\n");
        zavd_.write_file("routing.txt", "zrpin smppout\nsmppin smppout\nucpin smppout\ncimd2in smppout\n");
        // One destination every intake refuses.
        zavd_.write_file("blacklist.txt", std::string(kRefusedDest) + "\tREJECT\tdestaddr\n");
        std::string cfg = "ROUTING=" + dir_.file("routing.txt") + "\nBLACKLIST=" + dir_.file("blacklist.txt") + "\n";
        for (const auto &[p, port] : ports_) {
            std::string proto = p;
            for (auto &c : proto) c = static_cast<char>(toupper(c));
            cfg += "CONNECTOR " + p + "in <\nPROTOCOL=" + proto + "\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:" +
                   std::to_string(port) + "\nUSERS=" + dir_.file("users.txt") + "\nPDULOG=1\nLOGLEVEL=DEBUG2\n" +
                   in_extra + ">\n";
        }
        cfg += "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
               std::to_string(sink_port_) + "\nUSERNAME=zav\nPASSWORD=zavpw\nWINDOWSIZE=20\n>\n";
        zavd_.write_config(cfg);
    }
    bool start() { return sink_.start() && zavd_.start(); }
    int port(const std::string &p) const { return ports_.at(p); }
    zavtest::ZavdProcess &zavd() { return zavd_; }
    const zavtest::TmpDir &dir() const { return dir_; }

    // Texts the centre behind zavd took, by destination.
    std::multimap<std::string, std::string> taken() const {
        std::multimap<std::string, std::string> out;
        for (const Taken &t : records()) out.emplace(t.dest, t.bytes);
        return out;
    }
    // Every message the centre took, in order.
    std::vector<Taken> records() const {
        std::vector<Taken> out;
        std::istringstream lines(zavtest::TmpDir::read(record_));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("report ", 0) == 0 || line.rfind("ack ", 0) == 0) continue;
            // id, source (may be empty), destination, coding, esm_class, text in hex.
            std::vector<std::string> f;
            size_t at = 0;
            for (size_t sp; (sp = line.find(' ', at)) != std::string::npos; at = sp + 1) f.push_back(line.substr(at, sp - at));
            f.push_back(line.substr(at));
            if (f.size() >= 6) out.push_back({f[1], f[2], atoi(f[3].c_str()), atoi(f[4].c_str()), unhex(f[5])});
        }
        return out;
    }
    // Holds a connector's queue (on), or releases it; true when zavd did.
    bool hold(const std::string &connector, bool on) const {
        zavtest::ZrpClient c;
        if (!c.connect(ports_.at("zrp")) || c.logon("root", "secret3") != 0) return false;
        return c.request(ZRP_OP_CONNECTORHOLD, {{ZRP_KEY_CONNECTOR, connector}, {ZRP_KEY_STATUS, on ? "1" : "0"}})
                   .rc() == 0;
    }
    // Messages waiting on a connector (reports for its users included), as
    // zavd answers over a ZRP session; -1 without an answer.
    int queued(const std::string &connector) const {
        zavtest::ZrpClient c;
        if (!c.connect(ports_.at("zrp")) || c.logon("alice", "secret1") != 0) return -1;
        return atoi(c.request(ZRP_OP_GETCONNECTORINFO, {{ZRP_KEY_CONNECTOR, connector}})
                        .get(ZRP_KEY_QUEUESIZE, "-1")
                        .c_str());
    }

private:
    static std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    zavtest::TmpDir dir_;
    std::string record_;
    int sink_port_;
    zavtest::SinkProcess sink_;
    zavtest::ZavdProcess zavd_;
    std::map<std::string, int> ports_;
};

// ---- what a handset would show ----------------------------------------------------------------

void put_utf8(std::string *out, uint32_t cp) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The text of a message a centre took, in UTF-8, read by its data coding
// as a handset reads it: the GSM default alphabet (0, and 1 as zavd's SMPP
// connectors write it), ISO-8859-1 (3) or UCS-2 (8).  "<coding N>" for
// any other.
std::string as_typed(int coding, const std::string &bytes) {
    // 3GPP TS 23.038, the default alphabet and its extension table.
    static const uint16_t kGsm[128] = {
        0x40,  0xA3,  0x24,  0xA5,  0xE8,  0xE9,  0xF9,  0xEC,  0xF2,  0xC7,  0x0A,  0xD8,  0xF8,  0x0D,  0xC5,  0xE5,
        0x394, 0x5F,  0x3A6, 0x393, 0x39B, 0x3A9, 0x3A0, 0x3A8, 0x3A3, 0x398, 0x39E, 0x1B,  0xC6,  0xE6,  0xDF,  0xC9,
        0x20,  0x21,  0x22,  0x23,  0xA4,  0x25,  0x26,  0x27,  0x28,  0x29,  0x2A,  0x2B,  0x2C,  0x2D,  0x2E,  0x2F,
        0x30,  0x31,  0x32,  0x33,  0x34,  0x35,  0x36,  0x37,  0x38,  0x39,  0x3A,  0x3B,  0x3C,  0x3D,  0x3E,  0x3F,
        0xA1,  0x41,  0x42,  0x43,  0x44,  0x45,  0x46,  0x47,  0x48,  0x49,  0x4A,  0x4B,  0x4C,  0x4D,  0x4E,  0x4F,
        0x50,  0x51,  0x52,  0x53,  0x54,  0x55,  0x56,  0x57,  0x58,  0x59,  0x5A,  0xC4,  0xD6,  0xD1,  0xDC,  0xA7,
        0xBF,  0x61,  0x62,  0x63,  0x64,  0x65,  0x66,  0x67,  0x68,  0x69,  0x6A,  0x6B,  0x6C,  0x6D,  0x6E,  0x6F,
        0x70,  0x71,  0x72,  0x73,  0x74,  0x75,  0x76,  0x77,  0x78,  0x79,  0x7A,  0xE4,  0xF6,  0xF1,  0xFC,  0xE0};
    static const std::map<int, uint32_t> kExtension = {{0x0A, 0x0C}, {0x14, '^'}, {0x28, '{'}, {0x29, '}'},
                                                       {0x2F, '\\'}, {0x3C, '['}, {0x3D, '~'}, {0x3E, ']'},
                                                       {0x40, '|'},  {0x65, 0x20AC}};
    std::string out;
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
    const size_t n = bytes.size();
    if (coding == 0 || coding == 1) {
        for (size_t i = 0; i < n; ++i) {
            if (b[i] == 0x1B && i + 1 < n) {
                const auto e = kExtension.find(b[++i]);
                put_utf8(&out, e != kExtension.end() ? e->second : 0xFFFD);
            } else {
                put_utf8(&out, b[i] < 128 ? kGsm[b[i]] : 0xFFFD);
            }
        }
    } else if (coding == 3) {
        for (size_t i = 0; i < n; ++i) put_utf8(&out, b[i]);
    } else if (coding == 8) {
        for (size_t i = 0; i + 1 < n; i += 2) {
            uint32_t u = (uint32_t{b[i]} << 8) | b[i + 1];
            if (u >= 0xD800 && u < 0xDC00 && i + 3 < n) {
                const uint32_t lo = (uint32_t{b[i + 2]} << 8) | b[i + 3];
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
            put_utf8(&out, u);
        }
    } else {
        out = "<coding " + std::to_string(coding) + ">";
    }
    return out;
}

// The tests of a suite share one gateway, started with the suite (the
// centre's extra arguments given) and stopped after it; each test has the
// sample account's client.cfg of its own.
class GatewayTest : public ::testing::Test {
protected:
    static void start(std::vector<std::string> sink_extra = {}, const std::string &in_extra = "") {
        gw_ = new Gateway(std::move(sink_extra), in_extra);
        ASSERT_TRUE(gw_->start()) << gw_->zavd().output() << gw_->zavd().log();
    }
    static void TearDownTestSuite() {
        if (gw_ != nullptr) {
            EXPECT_EQ(gw_->zavd().stop(), 0);
        }
        delete gw_;
        gw_ = nullptr;
    }
    void SetUp() override { write_cfg(cfg_, "# the sample account\nHOST=127.0.0.1\nUSERNAME=alice\nPASSWORD=secret1\n"); }
    // zavsend's arguments for the gateway's incoming connector of a protocol.
    std::vector<std::string> to(const std::string &proto, const std::vector<std::string> &args) const {
        std::vector<std::string> out = {"--port", std::to_string(gw_->port(proto))};
        if (proto != "zrp") {
            std::string p = proto;
            for (auto &c : p) c = static_cast<char>(toupper(c));
            out.insert(out.end(), {"--protocol", p});
        }
        out.insert(out.end(), args.begin(), args.end());
        return out;
    }
    zavtest::TmpDir cfg_;
    static inline Gateway *gw_ = nullptr;
};

class ZavsendRoad : public GatewayTest {
protected:
    static void SetUpTestSuite() { start(); }
    // Sends one message to dest over proto and waits until the centre took
    // it: zavd's one session to the centre sends in the order messages were
    // queued, so what zavd took before it has arrived too.
    bool sent_after(const std::string &proto, const std::string &dest) {
        const Result r = run(cfg_.path(), to(proto, {dest, "marker"}));
        return r.status == 0 && wait_for([&] { return gw_->taken().count(dest) == 1; });
    }
};

// Command lines against what zavd passed on and the exit status.
TEST_F(ZavsendRoad, CommandLinesAgainstWhatZavdTookAndTheExitStatus) {
    const std::string udh = std::string("\x05\x00\x03\x2A\x01\x01", 6);
    const std::string file = cfg_.write("body.txt", "text from a file\nsecond line");
    struct Row {
        const char *what;
        std::string proto;
        std::vector<std::string> args;
        int status;
        std::string out;     // expected in standard output ("" none; "ID" a message id line)
        std::string dest;    // reaches the centre behind zavd with text
        std::string text;
    } rows[] = {
        {"zrp text", "zrp", {"4670000001", "hello over zrp"}, 0, "ID", "4670000001", "hello over zrp"},
        {"zrp quiet", "zrp", {"-q", "4670000002", "quiet one"}, 0, "", "4670000002", "quiet one"},
        {"zrp hex", "zrp", {"--hex", "4670000003", hex("hex \x01 body")}, 0, "ID", "4670000003", "hex \x01 body"},
        {"zrp file", "zrp", {"--file", file, "4670000004"}, 0, "ID", "4670000004", "text from a file\nsecond line"},
        {"zrp options only", "zrp", {"-o", "DESTADDR=4670000005", "-o", "MESSAGE=all in options", "-o",
                                     "SOURCEADDR=777"}, 0, "ID", "4670000005", "all in options"},
        {"zrp file and destination option, no positional", "zrp", {"--file", file, "-o", "DESTADDR=4670000009"}, 0,
         "ID", "4670000009", "text from a file\nsecond line"},
        {"zrp unknown option key", "zrp", {"-o", "NOSUCHKEY=1", "4670000006", "still sent"}, 0,
         "Invalid message option NOSUCHKEY.", "4670000006", "still sent"},
        {"zrp udh from hex", "zrp", {"-o", "UDH=" + hex(udh), "4670000007", "part"}, 0, "ID", "4670000007", "part"},
        {"zrp refused: empty destination", "zrp", {"-o", "DESTADDR=", "-o", "MESSAGE=x"}, 8,
         "Invalid destination address", "", ""},
        {"zrp refused: destination refused", "zrp", {kRefusedDest, "x"}, 8, "Invalid destination address", "", ""},
        {"smpp refused: destination refused", "smpp", {kRefusedDest, "x"}, 11,
         "Refused by the server, SMPP status 11.\n", "", ""},
        {"cimd2 refused: destination refused", "cimd2", {kRefusedDest, "x"}, 255,
         "Refused by the server, CIMD2 status 300.\n", "", ""},
        {"zrp refused: header announced, none there", "zrp", {"-o", "UDHI=1", "4670000008", "AB"}, 15,
         "Failed, invalid UDH.", "", ""},
        {"smpp text", "smpp", {"4670000011", "hello over smpp"}, 0, "ID", "4670000011", "hello over smpp"},
        {"smpp quiet", "smpp", {"-q", "4670000013", "quiet over smpp"}, 0, "", "4670000013", "quiet over smpp"},
        {"smpp options", "smpp", {"-o", "SOURCEADDR=4612", "-o", "DLR=1", "4670000012", "with options"}, 0, "ID",
         "4670000012", "with options"},
        {"cimd2 text", "cimd2", {"-o", "SOURCEADDR=4614", "4670000031", "hello over cimd2"}, 0, "ID", "4670000031",
         "hello over cimd2"},
        {"cimd2 quiet", "cimd2", {"-q", "4670000032", "quiet over cimd2"}, 0, "", "4670000032", "quiet over cimd2"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const Result res = run(cfg_.path(), to(r.proto, r.args));
        if (r.status >= 0) {
            EXPECT_EQ(res.status, r.status) << res.out << res.err;
        } else {
            EXPECT_NE(res.status, 0) << res.out << res.err;
        }
        EXPECT_EQ(res.err.find("Sanitizer"), std::string::npos) << res.err;
        if (r.out == "ID") {
            ASSERT_FALSE(res.out.empty());
            EXPECT_GT(atoll(res.out.c_str()), 0) << res.out;
            EXPECT_EQ(res.out.back(), '\n');
        } else if (r.out.empty()) {
            EXPECT_EQ(res.out, "");
        } else {
            EXPECT_NE(res.out.find(r.out), std::string::npos) << res.out;
        }
        if (!r.dest.empty()) {
            ASSERT_TRUE(wait_for([&] { return gw_->taken().count(r.dest) == 1; })) << res.out;
            const std::string got = gw_->taken().find(r.dest)->second;
            EXPECT_EQ(got.substr(got.size() - r.text.size()), r.text);
        }
    }
}

// What the user typed arrives, whichever protocol carries it: the text is
// read as CHARCODE says (ISO-8859-1 without it, as zavd reads a ZRP
// submission) and leaves in the GSM default alphabet where every character
// has a place there, else in UCS-2.  ZRP's rows are the yardstick.
TEST_F(ZavsendRoad, TheTextArrivesAsTyped) {
    const std::string gsm = "@\u00a3\u20ac{}[]~^|\\ \u00e9\u00c4\u03a9";  // every one in the default alphabet
    const std::string wide = "\u00a3\u20ac \U0001F600 \u03c8\u00e7";        // an emoji, a small psi, c cedilla
    struct Row {
        std::string proto;
        std::vector<std::string> options;
        std::string typed;    // the argument's bytes
        std::string arrives;  // what the handset shows
        char alphabet;        // 'g' the default alphabet, 'u' UCS-2, '?' either
    };
    std::vector<Row> rows;
    for (const char *proto : {"zrp", "ucp", "cimd2", "smpp"}) {
        const bool zrp = std::string(proto) == "zrp";
        rows.push_back({proto, {"-o", "CHARCODE=UTF8"}, gsm, gsm, 'g'});
        rows.push_back({proto, {"-o", "CHARCODE=UTF8"}, wide, wide, 'u'});
        // zavd passes ZRP's ISO-8859-1 on as it is, and what fits it.
        rows.push_back({proto, {}, "\xA3\xE9 Latin-1", "\u00a3\u00e9 Latin-1", zrp ? '?' : 'g'});
        rows.push_back({proto, {}, "\xB5 not in GSM", "\u00b5 not in GSM", '?'});
    }
    // UCS-2 given in hexadecimal stays UCS-2.
    for (const char *proto : {"ucp", "cimd2", "smpp"})
        rows.push_back({proto, {"--hex", "-o", "CHARCODE=UCS2"}, hex(std::string("\0A\0@\x20\xAC", 6)), "A@\u20ac", '?'});
    long long dest = 4678000000LL;
    for (const Row &r : rows) {
        const std::string to_whom = std::to_string(++dest);
        SCOPED_TRACE(r.proto + " " + to_whom + " " + r.typed);
        std::vector<std::string> args = r.options;
        args.insert(args.end(), {to_whom, r.typed});
        const Result res = run(cfg_.path(), to(r.proto, args));
        EXPECT_EQ(res.status, 0) << res.out << res.err;
        ASSERT_TRUE(wait_for([&] { return gw_->taken().count(to_whom) == 1; })) << res.out;
        for (const Taken &t : gw_->records()) {
            if (t.dest != to_whom) continue;
            EXPECT_EQ(as_typed(t.coding, t.bytes), r.arrives) << t.coding << " " << hex(t.bytes);
            if (r.alphabet != '?') {
                EXPECT_EQ(t.coding == 8 ? 'u' : t.coding <= 1 ? 'g' : 'x', r.alphabet) << t.coding;
            }
        }
    }
    // Text that is not what CHARCODE says is refused, not sent cut or
    // changed; the message after it shows that nothing was sent.
    for (const char *proto : {"ucp", "cimd2", "smpp"}) {
        SCOPED_TRACE(proto);
        const std::string bad = std::to_string(++dest), marker = std::to_string(++dest);
        Result res = run(cfg_.path(), to(proto, {"-o", "CHARCODE=UTF8", bad, "ok \xFF\xFE cut here"}));
        EXPECT_EQ(res.status, 101) << res.out;
        EXPECT_NE(res.out.find("not valid UTF-8"), std::string::npos) << res.out;
        res = run(cfg_.path(), to(proto, {"-o", "CHARCODE=UCS2", "--hex", bad, "004100"}));
        EXPECT_EQ(res.status, 101) << res.out;
        EXPECT_NE(res.out.find("UCS-2"), std::string::npos) << res.out;
        res = run(cfg_.path(), to(proto, {marker, "after the refusals"}));
        EXPECT_EQ(res.status, 0) << res.out;
        ASSERT_TRUE(wait_for([&] { return gw_->taken().count(marker) == 1; }));
        EXPECT_EQ(gw_->taken().count(bad), 0u);
    }
}

// zavd's UCP intake logs the session in; whether it takes operation 51 or
// answers "not supported" (03), zavsend's status says which it was.
TEST_F(ZavsendRoad, UcpStatusIsWhatTheIntakeAnswered) {
    const Result r = run(cfg_.path(), to("ucp", {"-o", "SOURCEADDR=4613", "4670000021", "hello over ucp"}));
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    if (r.status == 0) {
        // The id: the time stamp of the intake's answer.
        EXPECT_EQ(r.out.size(), 13u) << r.out;
        EXPECT_EQ(r.out.find_first_not_of("0123456789"), 12u) << r.out;
        ASSERT_TRUE(wait_for([&] { return gw_->taken().count("4670000021") == 1; }));
        EXPECT_EQ(gw_->taken().find("4670000021")->second, "hello over ucp");
    } else {
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_EQ(r.out, "Refused by the server, UCP status 3.\n");
        EXPECT_TRUE(wait_for([&] { return gw_->zavd().log("connector.ucpin").find("LOGIN OK") != std::string::npos; }));
        // A message queued after it, on the same way to the centre, is
        // taken after anything the intake had queued.
        ASSERT_TRUE(sent_after("smpp", "4670000022"));
        EXPECT_EQ(gw_->taken().count("4670000021"), 0u);
    }
}

// The id zavsend printed for a ZRP submission, queried over zavd's SMPP
// intake by the same user.
TEST_F(ZavsendRoad, QueryOfAnIdZavdGave) {
    const Result sent = run(cfg_.path(), to("zrp", {"4670000051", "to be queried"}));
    ASSERT_EQ(sent.status, 0) << sent.out;
    const std::string id = sent.out.substr(0, sent.out.find('\n'));
    ASSERT_TRUE(wait_for([&] { return gw_->taken().count("4670000051") == 1; }));
    const Result q = run(cfg_.path(), to("smpp", {"--query", id}));
    EXPECT_EQ(q.status, 0) << q.out;
    EXPECT_EQ(q.out.rfind("Message " + id + " state ", 0), 0u) << q.out;
    // zavd answers an id it does not know with the state UNKNOWN (7).
    const Result none = run(cfg_.path(), to("smpp", {"--query", "999999999"}));
    EXPECT_EQ(none.status, 0) << none.out;
    EXPECT_EQ(none.out, "Message 999999999 state 7 error 0\n");
    // The id is the one argument; a query over any other protocol is a
    // wrong command line, said before anything is sent.
    const Result extra = run(cfg_.path(), to("smpp", {"--query", id, "x"}));
    EXPECT_EQ(extra.status, 4) << extra.out;
    EXPECT_EQ(extra.out, "Wrong arguments\n");
    const Result zrp = run(cfg_.path(), to("zrp", {"--query", id}));
    EXPECT_EQ(zrp.status, 4) << zrp.out;
    EXPECT_EQ(zrp.out, "--query needs --protocol SMPP.\nWrong arguments\n");
}

TEST_F(ZavsendRoad, WrongPasswordIsRefusedWithAClearMessage) {
    write_cfg(cfg_, "HOST=127.0.0.1\nUSERNAME=alice\nPASSWORD=not-hers\n");
    const struct {
        std::string proto;
        std::string message;
    } cases[] = {{"zrp", "Authentication failed."},
                 {"smpp", "Access to server denied."},
                 {"ucp", "Access to server denied."},
                 {"cimd2", "Access to server denied."}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.proto);
        const Result r = run(cfg_.path(), to(c.proto, {"4670000099", "never sent"}));
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.out, c.message + "\n");
    }
    EXPECT_EQ(gw_->taken().count("4670000099"), 0u);
}

// --debug shows the session's traffic, never the password (nor its hex form,
// which UCP's log-in carries).
TEST_F(ZavsendRoad, DebugOutputNeverShowsThePassword) {
    for (const char *proto : {"zrp", "smpp", "ucp", "cimd2"}) {
        SCOPED_TRACE(proto);
        const Result r = run(cfg_.path(), to(proto, {"--debug", "4670000041", "debug run"}));
        EXPECT_NE(r.out.find("DEBUG"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("secret1"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(hex("secret1")), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("736563726574"), std::string::npos) << r.out;
    }
}

TEST_F(ZavsendRoad, BatchesReportTheFirstFailure) {
    const std::string udh = std::string("\x05\x00\x03\x2B\x01\x01", 6);
    struct Case {
        const char *what;
        std::string proto;
        std::vector<std::string> options;
        std::string file;
        int status;
        std::vector<std::string> sent, not_sent;
    } cases[] = {
        {"zrp all good", "zrp", {}, "4671000001 first one\n\n4671000002   second one\n", 0,
         {"4671000001", "4671000002"}, {}},
        {"zrp half refused by the server", "zrp", {"--hex", "-o", "UDHI=1"},
         "4671000011 " + hex(udh + "with header") + "\n4671000012 " + hex("no header") + "\n", 15, {"4671000011"},
         {"4671000012"}},
        {"zrp third line unreadable", "zrp", {}, "4671000021 one\n4671000022 two\n4671000023\n4671000024 four\n",
         101, {"4671000021", "4671000022"}, {"4671000024"}},
        {"smpp third line unreadable", "smpp", {}, "4671000031 one\n4671000032 two\nlonely\n", 101,
         {"4671000031", "4671000032"}, {}},
        {"cimd2 third line unreadable", "cimd2", {}, "4671000041 one\n4671000042 two\n\t4671000043 x\n", 101,
         {"4671000041", "4671000042"}, {"4671000043"}},
        {"cimd2 half refused by zavd", "cimd2", {},
         "4671000051 one\n" + std::string(kRefusedDest) + " two\n4671000052 three\n", 255,
         {"4671000051", "4671000052"}, {kRefusedDest}},
        {"smpp half refused by zavd", "smpp", {},
         "4671000061 one\n" + std::string(kRefusedDest) + " two\n4671000062 three\n", 11,
         {"4671000061", "4671000062"}, {kRefusedDest}},
        {"zrp half refused by zavd", "zrp", {},
         "4671000071 one\n" + std::string(kRefusedDest) + " two\n4671000072 three\n", 8,
         {"4671000071", "4671000072"}, {kRefusedDest}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = cfg_.write("batch.txt", c.file);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-b", file});
        const Result r = run(cfg_.path(), to(c.proto, args));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.status == 101) {
            EXPECT_NE(r.err.find("parse error on line 3"), std::string::npos) << r.err;
        }
        for (const auto &d : c.sent) EXPECT_TRUE(wait_for([&] { return gw_->taken().count(d) == 1; })) << d;
        // Whatever of the batch zavd took is at the centre before a message
        // sent after it.
        ASSERT_TRUE(sent_after(c.proto, "467100" + std::to_string(9000 + (&c - cases))));
        for (const auto &d : c.not_sent) EXPECT_EQ(gw_->taken().count(d), 0u) << d;
    }
    const Result missing = run(cfg_.path(), to("zrp", {"-b", "/nonexistent/batch"}));
    EXPECT_EQ(missing.status, 101);
    EXPECT_NE(missing.out.find("Could not open batch file /nonexistent/batch."), std::string::npos);
}

// ---- start-up: client.cfg, options, the server --------------------------------------------

TEST_F(ZavsendRoad, StartUpFailuresExitWithTheirCodes) {
    const int closed = zavtest::free_tcp_port();
    zavtest::TmpDir empty;
    struct Case {
        const char *what;
        std::string cfg;  // "" no file
        mode_t mode;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string out, err;
    } cases[] = {
        {"no arguments", "HOST=127.0.0.1\n", 0600, {}, {}, 4, "Wrong arguments\n", ""},
        {"help", "HOST=127.0.0.1\n", 0600, {"--help"}, {}, 0, "Syntax:\nzavsend [options] recipient \"message\"\n", ""},
        {"blank before '=' is another key", "HOST =127.0.0.1\nPORT=1\n", 0600, {"1", "x"}, {}, 2,
         "Server host missing.\n", ""},
        {"a later line wins", "HOST=\nHOST=127.0.0.1\nUSERNAME=a\nPASSWORD=b\n", 0600,
         {"--port", std::to_string(closed), "1", "x"}, {}, 3, "Could not connect to server: Connection refused.\n", ""},
        {"file and destination option leave no room for a positional", "HOST=127.0.0.1\n", 0600,
         {"--file", "/dev/null", "-o", "DESTADDR=1", "x"}, {}, 4, "Wrong arguments\n", ""},
        {"odd hex", "HOST=127.0.0.1\n", 0600, {"--hex", "1", "ABC"}, {}, 4, "Not a valid hex message.\nWrong arguments\n", ""},
        {"unknown option", "HOST=127.0.0.1\n", 0600, {"--nosuch", "1", "x"}, {}, 4,
         "Invalid option --nosuch\nRun \"zavsend --help\" for more information on options.\nWrong arguments\n", ""},
        {"missing value", "HOST=127.0.0.1\n", 0600, {"1", "x", "--port"}, {}, 4, "Wrong arguments\n", ""},
        {"missing value at the end", "HOST=127.0.0.1\n", 0600, {"--port"}, {}, 1,
         "Option --port requires an argument.\n", ""},
        {"no client.cfg", "", 0600, {"--host", "127.0.0.1", "--port", "1", "1", "x"}, {}, 4, "", "could not open file"},
        {"no host", "PORT=1\n", 0600, {"1", "x"}, {}, 2, "Server host missing.\n", ""},
        {"no port", "HOST=127.0.0.1\n", 0600, {"1", "x"}, {}, 2, "Server port missing.\n", ""},
        {"no password", "HOST=127.0.0.1\nPORT=1\nUSERNAME=alice\n", 0600, {"1", "x"}, {}, 1,
         "Username and password must be specified.\n", ""},
        {"unreachable server", "HOST=127.0.0.1\nUSERNAME=a\nPASSWORD=b\n", 0600,
         {"--port", std::to_string(closed), "1", "x"}, {}, 3,
         "Could not connect to server: Connection refused.\nIs it running and does it have a connector for me?\n",
         ""},
        {"unreachable server, quiet", "HOST=127.0.0.1\nUSERNAME=a\nPASSWORD=b\n", 0600,
         {"-q", "--port", std::to_string(closed), "1", "x"}, {}, 3, "", ""},
        {"world-readable client.cfg with a password", "HOST=127.0.0.1\nUSERNAME=a\nPASSWORD=b\n", 0644,
         {"--port", std::to_string(closed), "1", "x"}, {}, 4, "", "others may read it"},
        {"group-readable client.cfg with a password", "HOST=127.0.0.1\nUSERNAME=a\nPASSWORD=b\n", 0640,
         {"--port", std::to_string(closed), "1", "x"}, {}, 4, "", "others may read it"},
        {"readable client.cfg without a password, password from the environment", "HOST=127.0.0.1\nUSERNAME=a\n",
         0644, {"--port", std::to_string(closed), "1", "x"}, {"ZAVPASSWORD=b"}, 3, "Could not connect", ""},
        {"--password without a terminal", "HOST=127.0.0.1\nUSERNAME=a\nPORT=1\n", 0600, {"--password", "1", "x"}, {},
         1, "No terminal to ask for the password.\n", ""},
        {"password given after --password is no password", "HOST=127.0.0.1\nUSERNAME=a\nPORT=1\n", 0600,
         {"--password", "MARKER", "1", "x"}, {}, 4, "Wrong arguments\n", ""},
        {"protocol not supported", "HOST=127.0.0.1\nUSERNAME=a\nPASSWORD=b\nPORT=1\n", 0600,
         {"--protocol", "OIS", "1", "x"}, {}, 4, "Protocol not supported.\n", ""},
        {"unknown protocol", "HOST=127.0.0.1\n", 0600, {"--protocol", "smpp", "1", "x"}, {}, 4,
         "Invalid protocol.\nWrong arguments\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zavtest::TmpDir d;
        if (!c.cfg.empty()) write_cfg(d, c.cfg, c.mode);
        const Result r = run(d.path(), c.args, c.env);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.out.empty()) {
            EXPECT_TRUE(r.out.empty() || c.status == 4) << r.out;
        } else {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        }
        if (!c.err.empty()) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
}

// A client.cfg with a password that another user owns is not trusted,
// whatever its mode.
TEST_F(ZavsendRoad, ClientCfgOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs to give a file away";
    zavtest::TmpDir d;
    write_cfg(d, "HOST=127.0.0.1\nUSERNAME=alice\nPASSWORD=secret1\n");
    ASSERT_EQ(chown(d.file("client.cfg").c_str(), 65534, 65534), 0);
    const Result r = run(d.path(), to("zrp", {"4672000003", "x"}));
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("another user owns it"), std::string::npos) << r.err;
}

TEST_F(ZavsendRoad, CommandLinePortWinsOverClientCfg) {
    write_cfg(cfg_, "HOST=127.0.0.1\nPORT=" + std::to_string(zavtest::free_tcp_port()) +
                        "\nUSERNAME=bob\nPASSWORD=secret2\nNOSUCH=1\nno equals sign here\n");
    const Result r = run(cfg_.path(), to("zrp", {"4672000001", "port from the command line"}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(wait_for([&] { return gw_->taken().count("4672000001") == 1; }));
}

// The password typed at a prompt without echo; it never appears in the
// process's command line.
TEST_F(ZavsendRoad, PasswordPromptedOnTheTerminal) {
    write_cfg(cfg_, "HOST=127.0.0.1\nUSERNAME=alice\n");
    const std::string prog = std::string(ZAV_BINARY_DIR) + "/zavsend";
    const std::string port = std::to_string(gw_->port("zrp"));
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("ZAVDIR", cfg_.path().c_str(), 1);
        execl(prog.c_str(), prog.c_str(), "--port", port.c_str(), "--password", "4672000002", "typed password",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    std::string seen;
    auto read_some = [&](int ms) {
        struct pollfd p = {master, POLLIN, 0};
        char buf[256];
        while (poll(&p, 1, ms) == 1) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<size_t>(n));
            if (seen.find("Password: ") != std::string::npos) break;
        }
    };
    read_some(20000);
    ASSERT_NE(seen.find("Password: "), std::string::npos) << seen;
    const std::string cmdline = zavtest::TmpDir::read("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_EQ(cmdline.find("secret1"), std::string::npos);
    ASSERT_EQ(write(master, "secret1\n", 8), 8);
    int st = 0;
    for (auto end = Clock::now() + 30s; waitpid(pid, &st, WNOHANG) == 0 && Clock::now() < end;) {
        seen.clear();
        read_some(100);
        EXPECT_EQ(seen.find("secret1"), std::string::npos) << "echoed";
    }
    close(master);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(wait_for([&] { return gw_->taken().count("4672000002") == 1; }));
}

// ---- reports that wait for the account --------------------------------------------------------

// A gateway whose centre reports every message; a report travels back to
// the submitting account over the protocol it submitted with, and waits on
// zavd while the account has no session.
class ZavsendReports : public GatewayTest {
protected:
    // A report offered to a session that ended before it was acknowledged
    // (zavsend leaves once it has its answer) is offered again after the
    // connector's retry time: a second here, not the default 30.
    static void SetUpTestSuite() { start({"--dlr"}, "RETRYTIME=1\n"); }
    // Sends a message that asks for a report and waits until the report is
    // back at zavd, waiting for the account on the protocol's connector.
    void leave_a_report(const std::string &proto, const std::string &dest) {
        const Result r = run(cfg_.path(), to(proto, {"-q", "-o", "DLR=1", dest, "asks for a report"}));
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(wait_for([&] { return gw_->queued(proto + "in") >= 1; }));
    }
    // How many of the account's answers to reports zavd read, by the PDU log.
    static size_t answers_read(const std::string &proto) {
        static const std::map<std::string, std::string> kAnswer = {
            {"ucp", "Read op:53 (DELIVERY_NOTIFICATION_RESP) trn:"},
            {"cimd2", "Read op:73 (DELIVER_STATUS_REPORT_RESPONSE)"},
            {"smpp", "Read op:0x80000005 (DELIVER_SM_RESP) status:0"}};
        const std::string log = gw_->zavd().log("pdu." + proto + "in");
        size_t n = 0;
        for (size_t at = 0; (at = log.find(kAnswer.at(proto), at)) != std::string::npos; ++at) ++n;
        return n;
    }
};

// UCP and CIMD2 centres hand a waiting report over right after the log-in,
// before the answer to the submission.  zavd holds a report that came back
// for the connector's retry time (a second here), and again after a
// session it was offered to ended without acknowledging it: a session that
// began while it was held may be offered it after its answer, when zavsend
// is gone.  So the account logs in once the hold is over, and again (after
// the hold) until zavsend has met the report.  Each message is sent once
// with exit status 0 and the id zavd gave; the report zavsend passes over
// is acknowledged, so zavd no longer holds it.
TEST_F(ZavsendReports, AReportWaitingAtTheLogInIsPassedOver) {
    long long dest = 4679000000LL;
    for (const std::string proto : {"ucp", "cimd2"}) {
        SCOPED_TRACE(proto);
        leave_a_report(proto, std::to_string(++dest));
        const size_t answered = answers_read(proto);
        // One message after the hold; true once zavd read the answer to the report.
        auto one_message = [&] {
            std::this_thread::sleep_for(2s);
            const std::string next = std::to_string(++dest);
            const Result r = run(cfg_.path(), to(proto, {next, "after the report"}));
            EXPECT_EQ(r.status, 0) << r.out;
            // The centre's time stamp of the message, twelve digits.
            EXPECT_EQ(r.out.size(), 13u) << r.out;
            EXPECT_EQ(r.out.find_first_not_of("0123456789"), 12u) << r.out;
            EXPECT_TRUE(wait_for([&] { return gw_->taken().count(next) == 1; })) << next;
            return r.status != 0 || answers_read(proto) > answered;
        };
        EXPECT_TRUE(wait_for(one_message, 60s));
        EXPECT_EQ(answers_read(proto), answered + 1);
        EXPECT_TRUE(wait_for([&] { return gw_->queued(proto + "in") == 0; }));
    }
}

// With --waitdlr the report of the message itself is shown, whatever
// waited before it.
TEST_F(ZavsendReports, TheReportAwaitedIsTheMessagesOwn) {
    long long dest = 4679100000LL;
    const struct {
        std::string proto;
        std::string report;  // what follows the id line
    } cases[] = {
        {"ucp", "Command 53 (err 0)\nState 0\n"},
        {"cimd2", "Command 23 (err 0)\nState 4\n"},
        {"smpp", "Command 5 (DLR)\nState 2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.proto);
        leave_a_report(c.proto, std::to_string(++dest));
        const Result r =
            run(cfg_.path(), to(c.proto, {"--waitdlr", "30", "-o", "DLR=1", std::to_string(++dest), "and mine"}));
        EXPECT_EQ(r.status, 0) << r.out;
        const size_t eol = r.out.find('\n');
        ASSERT_NE(eol, std::string::npos) << r.out;
        EXPECT_GT(eol, 0u) << r.out;
        EXPECT_EQ(r.out.substr(eol + 1), c.report) << r.out;
    }
}

// --waitdlr as a delivery check: a message held on zavd's way out gets no
// receipt, and the receipt of the account's earlier message, which zavd
// hands to the session meanwhile, is not taken for it.  zavsend says on
// standard error that no receipt came and exits 103, after the id.  Once
// the hold is released, a message's own receipt comes and zavsend exits 0.
class ZavsendWaitsForItsOwnReceipt : public ZavsendReports {
protected:
    static void SetUpTestSuite() { start({"--dlr"}, "RETRYTIME=1\n"); }
};

TEST_F(ZavsendWaitsForItsOwnReceipt, NoReceiptInTimeIsAFailureWithALine) {
    // The line and the exit status the README gives.
    const std::string readme = zavtest::TmpDir::read(std::string(ZAV_TEST_DATADIR) + "/../../../README.md");
    std::smatch said;
    ASSERT_TRUE(std::regex_search(readme, said, std::regex("\\(\"(no\\s+receipt\\s+of\\s+message\\s+<id>\\s+came\\s+"
                                                           "within\\s+<n>\\s+seconds)\"\\)\\s+and\\s+exits\\s+(\\d+)")))
        << "no --waitdlr failure in the README";
    const int status = std::stoi(said[2]);
    auto line = [&](const std::string &id, const std::string &secs) {
        std::string l = std::regex_replace(said[1].str(), std::regex("\\s+"), " ");
        l.replace(l.find("<id>"), 4, id);
        l.replace(l.find("<n>"), 3, secs);
        return "zavsend: " + l + "\n";
    };
    long long dest = 4679300000LL;
    for (const std::string proto : {"smpp", "ucp", "cimd2"}) {
        SCOPED_TRACE(proto);
        leave_a_report(proto, std::to_string(++dest));
        const size_t answered = answers_read(proto);
        ASSERT_TRUE(gw_->hold("smppout", true));
        const std::string held = std::to_string(++dest);
        const Result r = run(cfg_.path(), to(proto, {"--waitdlr", "3", "-o", "DLR=1", held, "held on its way"}));
        EXPECT_EQ(r.status, status) << r.out << r.err;
        const size_t eol = r.out.find('\n');
        ASSERT_NE(eol, std::string::npos) << r.out;
        EXPECT_EQ(r.out.size(), eol + 1) << r.out;
        EXPECT_EQ(r.err, line(r.out.substr(0, eol), "3"));
        // The earlier message's receipt reached the session and was passed over.
        EXPECT_TRUE(wait_for([&] { return answers_read(proto) == answered + 1; }));
        ASSERT_TRUE(gw_->hold("smppout", false));
        EXPECT_TRUE(wait_for([&] { return gw_->taken().count(held) == 1; }));
        // The held message's receipt comes after zavsend left; it waits on.
        EXPECT_TRUE(wait_for([&] { return gw_->queued(proto + "in") >= 1; }));
        const Result ok = run(cfg_.path(), to(proto, {"--waitdlr", "30", "-o", "DLR=1", std::to_string(++dest), "x"}));
        EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
        EXPECT_NE(ok.out.find("\nState "), std::string::npos) << ok.out;
        EXPECT_EQ(ok.err, "");
        EXPECT_TRUE(wait_for([&] { return gw_->queued(proto + "in") == 0; }));
    }
}

// ---- scripts/smpp-submit.pl ----------------------------------------------------------------

// The text a centre took for dest: the parts of a concatenated message put
// together in order (their headers taken off), read by the data coding.
std::string arrived(const std::vector<Taken> &records, const std::string &dest) {
    std::map<int, std::string> parts;
    int coding = -1;
    for (const Taken &t : records) {
        if (t.dest != dest) continue;
        coding = t.coding;
        if ((t.esm & 0x40) == 0 || t.bytes.empty()) {
            parts[0] += t.bytes;
            continue;
        }
        // Information elements: 00 (8-bit reference) or 08 (16-bit), the
        // part's number last.
        const auto *b = reinterpret_cast<const unsigned char *>(t.bytes.data());
        const size_t udhl = b[0];
        int seq = 0;
        for (size_t at = 1; at + 1 < udhl + 1; at += 2 + b[at + 1]) {
            if (b[at] == 0x00) seq = b[at + 4];
            if (b[at] == 0x08) seq = b[at + 5];
        }
        parts[seq] += t.bytes.substr(udhl + 1);
    }
    std::string bytes;
    for (const auto &[seq, text] : parts) bytes += text;
    return coding < 0 ? "<nothing>" : as_typed(coding, bytes);
}

// The sample SMPP client against zavd: what arrives at the centre is what
// it was given, the default alphabet where it fits, else UCS-2, and a long
// text arrives whole (in parts the gateway made); it shows the id zavd gave
// and that message's own receipt.  Text that is not UTF-8, or too long even
// for message_payload, is refused, not cut.
class SmppSubmitScript : public ZavsendReports {
protected:
    Result submit(const std::vector<std::string> &args) const {
        std::vector<std::string> all = {std::string(ZAV_TEST_DATADIR) + "/../../../scripts/smpp-submit.pl",
                                        "--port",  std::to_string(gw_->port("smpp")),
                                        "--user",  "bob",
                                        "--password", "secret2",
                                        "--from", "4613",
                                        "--wait", "30"};
        all.insert(all.end(), args.begin(), args.end());
        return run_program("/usr/bin/perl", cfg_.path(), all);
    }
};

TEST_F(SmppSubmitScript, WhatArrivesIsWhatItWasGiven) {
    std::string long_text;
    for (int i = 0; i < 300; ++i) long_text += static_cast<char>('A' + i % 26);
    // 120 units of UCS-2, two parts (zavd's connectors send at most
    // LONGMESSAGE parts of a message).
    std::string long_wide;
    for (int i = 0; i < 40; ++i) long_wide += "\u03c8\U0001F600";
    const struct {
        const char *what;
        std::vector<std::string> words;
        std::string arrives;
        char alphabet;  // 'g' the default alphabet, 'u' UCS-2
    } cases[] = {
        {"the default alphabet", {"@\u00a3\u20ac{}[]~^|\\ \u00e9"}, "@\u00a3\u20ac{}[]~^|\\ \u00e9", 'g'},
        {"words joined by blanks", {"Hello", "from", "zav"}, "Hello from zav", 'g'},
        {"beyond the alphabet", {"\u00a3\u20ac \U0001F600 \u03c8"}, "\u00a3\u20ac \U0001F600 \u03c8", 'u'},
        {"one message of 160 characters", {std::string(160, 'x')}, std::string(160, 'x'), 'g'},
        {"300 characters", {long_text}, long_text, 'g'},
        {"a long UCS-2 text", {long_wide}, long_wide, 'u'},
    };
    long long dest = 4679200000LL;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string to = std::to_string(++dest);
        std::vector<std::string> args = {to};
        args.insert(args.end(), c.words.begin(), c.words.end());
        const Result r = submit(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // "message id N", then the receipt of N.
        ASSERT_EQ(r.out.rfind("message id ", 0), 0u) << r.out;
        const std::string id = r.out.substr(11, r.out.find('\n') - 11);
        EXPECT_NE(r.out.find("\nreceipt id:" + id + " "), std::string::npos) << r.out;
        ASSERT_TRUE(wait_for([&] { return arrived(gw_->records(), to) == c.arrives; }))
            << arrived(gw_->records(), to);
        for (const Taken &t : gw_->records()) {
            if (t.dest == to) {
                EXPECT_EQ(t.coding == 8 ? 'u' : 'g', c.alphabet) << t.coding;
            }
        }
    }
    // Refused: nothing is sent, as the message after them shows.
    const std::string refused = std::to_string(++dest), marker = std::to_string(++dest);
    std::string too_long;
    for (int i = 0; i < 33000; ++i) too_long += "\u03c8";
    const struct {
        const char *what;
        std::string text;
        std::string says;
    } refusals[] = {
        {"not UTF-8", "ok \xFF\xFE cut here", "not UTF-8"},
        {"more than message_payload holds", too_long, "66000 octets"},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.what);
        const Result r = submit({refused, c.text});
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    const Result r = submit({marker, "after the refusals"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(wait_for([&] { return gw_->taken().count(marker) == 1; }));
    EXPECT_EQ(gw_->taken().count(refused), 0u);
}

// ---- Net::SMPP as the message centre ---------------------------------------------------------

TEST(ZavsendNetSmpp, SubmitsToAnIndependentCentreAndWaitsForTheReceipt) {
    zavtest::TmpDir dir;
    const std::string ready = dir.file("mc.ready"), record = dir.file("mc.rec");
    zavtest::PerlPeer mc("smpp_mc.pl", {"--ready", ready, "--record", record}, dir.file("mc.out"));
    ASSERT_TRUE(mc.start());
    ASSERT_TRUE(wait_for([&] { return !zavtest::TmpDir::read(ready).empty(); })) << mc.output();
    const std::string port = std::to_string(std::stoi(zavtest::TmpDir::read(ready)));
    write_cfg(dir, "HOST=127.0.0.1\nUSERNAME=esme\nPASSWORD=pw\nPORT=" + port + "\n");
    const Result r = run(dir.path(), {"--protocol", "SMPP", "--waitdlr", "10", "-o", "DLR=1", "-o", "SOURCEADDR=12345",
                                      "-o", "DESTADDRTON=1", "4673000001", "to Net::SMPP"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "1000\nCommand 5 (DLR)\nState 2\n");
    const auto all = zavtest::read_peer_records(record);
    const auto binds = zavtest::peer_records_of_kind(all, "bind");
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(zavtest::peer_field(binds[0], "cmd"), "0x00000009");
    EXPECT_EQ(zavtest::peer_field(binds[0], "system_id"), "esme");
    const auto subs = zavtest::peer_records_of_kind(all, "submit");
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(zavtest::peer_field(subs[0], "destination_addr"), "4673000001");
    EXPECT_EQ(zavtest::peer_field(subs[0], "dest_addr_ton"), "1");
    EXPECT_EQ(zavtest::peer_field(subs[0], "source_addr"), "12345");
    EXPECT_EQ(zavtest::peer_field(subs[0], "registered_delivery"), "1");
    EXPECT_EQ(unhex(zavtest::peer_field(subs[0], "short_message")), "to Net::SMPP");
}

// ---- centres of the test's own --------------------------------------------------------------

// zavsend speaking protocol to a centre of the test's own on port.
Result run_against(int port, const std::string &protocol, const std::vector<std::string> &args) {
    zavtest::TmpDir dir;
    write_cfg(dir, "HOST=127.0.0.1\nUSERNAME=esme\nPASSWORD=pw\n");
    std::vector<std::string> all = {"--port", std::to_string(port), "--protocol", protocol};
    all.insert(all.end(), args.begin(), args.end());
    return run(dir.path(), all);
}

// A one-connection SMPP centre that answers each PDU through the test's
// function (nothing when it returns "").
class StubCentre {
public:
    using Answer = std::function<std::string(uint32_t id, uint32_t seq, const std::string &body)>;
    explicit StubCentre(Answer answer) : answer_(std::move(answer)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~StubCentre() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    std::vector<std::pair<uint32_t, std::string>> seen() {
        std::lock_guard<std::mutex> l(m_);
        return seen_;
    }
    static std::string pdu(uint32_t id, uint32_t status, uint32_t seq, const std::string &body) {
        std::string out;
        for (uint32_t v : {static_cast<uint32_t>(16 + body.size()), id, status, seq})
            for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
        return out + body;
    }

private:
    static uint32_t be(const unsigned char *p) {
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    void serve() {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string in;
            char buf[4096];
            while (!stop_) {
                struct pollfd q = {c, POLLIN, 0};
                if (poll(&q, 1, 100) != 1) continue;
                const ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
                while (in.size() >= 16) {
                    const auto *h = reinterpret_cast<const unsigned char *>(in.data());
                    const uint32_t len = be(h);
                    if (in.size() < len) break;
                    const uint32_t id = be(h + 4), seq = be(h + 12);
                    const std::string body = in.substr(16, len - 16);
                    in.erase(0, len);
                    {
                        std::lock_guard<std::mutex> l(m_);
                        seen_.emplace_back(id, body);
                    }
                    const std::string out = answer_(id, seq, body);
                    if (!out.empty() && write(c, out.data(), out.size()) < 0) break;
                }
            }
            close(c);
        }
    }
    Answer answer_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<std::pair<uint32_t, std::string>> seen_;
};

TEST(ZavsendStubCentre, OnlyTheRightAnswerCountsAsSuccess) {
    // What the centre answers to the bind, submit_sm and query_sm.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::function<std::string(uint32_t, uint32_t, const std::string &)> answer;
        int status;
        std::string out;
    };
    auto bind_ok = [](uint32_t id, uint32_t seq) {
        return id == 0x09 ? StubCentre::pdu(0x80000009, 0, seq, std::string("mc\0", 3)) : std::string();
    };
    auto unbind_ok = [](uint32_t id, uint32_t seq) {
        return id == 0x06 ? StubCentre::pdu(0x80000006, 0, seq, "") : std::string();
    };
    // query_sm_resp: message_id, final_date, message_state, error_code.
    auto query_resp = [](uint32_t status, uint32_t seq, const std::string &id) {
        return StubCentre::pdu(0x80000003, status, seq, id + std::string("\0\0", 2) + "\x02\x07");
    };
    std::vector<Case> cases = {
        {"bind answered by generic_nack with status 0", {"4674000001", "x"},
         [](uint32_t id, uint32_t seq, const std::string &) {
             return id == 0x09 ? StubCentre::pdu(0x80000000, 0, seq, "") : std::string();
         },
         5, "Access to server denied.\n"},
        {"bind answered under another sequence number", {"4674000001", "x"},
         [](uint32_t id, uint32_t seq, const std::string &) {
             return id == 0x09 ? StubCentre::pdu(0x80000009, 0, seq + 1, std::string("mc\0", 3)) : std::string();
         },
         5, "Access to server denied.\n"},
        {"bind refused", {"4674000001", "x"},
         [](uint32_t id, uint32_t seq, const std::string &) {
             return id == 0x09 ? StubCentre::pdu(0x80000009, 0x0E, seq, std::string("mc\0", 3)) : std::string();
         },
         5, "Access to server denied.\n"},
        {"bind unanswered", {"4674000001", "x"}, [](uint32_t, uint32_t, const std::string &) { return std::string(); },
         5, "Communication error.\n"},
        {"submit refused with 0x45", {"4674000001", "x"},
         [&](uint32_t id, uint32_t seq, const std::string &) {
             if (id == 0x04) return StubCentre::pdu(0x80000004, 0x45, seq, std::string("\0", 1));
             return id == 0x09 ? bind_ok(id, seq) : unbind_ok(id, seq);
         },
         69, "Refused by the server, SMPP status 69.\n"},
        {"submit answered by generic_nack with status 0", {"4674000001", "x"},
         [&](uint32_t id, uint32_t seq, const std::string &) {
             if (id == 0x04) return StubCentre::pdu(0x80000000, 0, seq, "");
             return id == 0x09 ? bind_ok(id, seq) : unbind_ok(id, seq);
         },
         101, "Unknown error, -1.\n"},
        {"submit status above eight bits", {"4674000001", "x"},
         [&](uint32_t id, uint32_t seq, const std::string &) {
             if (id == 0x04) return StubCentre::pdu(0x80000004, 0x400, seq, std::string("\0", 1));
             return id == 0x09 ? bind_ok(id, seq) : unbind_ok(id, seq);
         },
         255, "Refused by the server, SMPP status 1024.\n"},
        {"query of the given id", {"--query", "42"},
         [&](uint32_t id, uint32_t seq, const std::string &) {
             if (id == 0x03) return query_resp(0, seq, "42");
             return id == 0x09 ? bind_ok(id, seq) : unbind_ok(id, seq);
         },
         0, "Message 42 state 2 error 7\n"},
        {"query refused with 0x67", {"--query", "42"},
         [&](uint32_t id, uint32_t seq, const std::string &) {
             if (id == 0x03) return query_resp(0x67, seq, "");
             return id == 0x09 ? bind_ok(id, seq) : unbind_ok(id, seq);
         },
         103, "Refused by the server, SMPP status 103.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StubCentre centre(c.answer);
        const Result r = run_against(centre.port(), "SMPP", c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
        if (std::string(c.what).rfind("query", 0) == 0) {
            bool asked = false;
            for (const auto &[id, body] : centre.seen())
                if (id == 0x03) asked = asked || body.rfind(std::string("42\0", 3), 0) == 0;
            EXPECT_TRUE(asked) << "message_id 42 not queried";
        }
    }
}

// The sequence, transaction or packet numbers of the reports a centre of
// the test saw answered, in order.
class Answered {
public:
    void add(int trn) {
        std::lock_guard<std::mutex> l(m_);
        trns_.push_back(trn);
    }
    std::vector<int> get() {
        std::lock_guard<std::mutex> l(m_);
        return trns_;
    }

private:
    std::mutex m_;
    std::vector<int> trns_;
};

// A receipt (deliver_sm, esm_class 0x04) for message id, with the id in
// receipted_message_id and message_state (state) when tlv, else only in
// the text; from is its source address (the message's recipient, as
// centres write it).
std::string smpp_receipt(uint32_t seq, const std::string &id, int state, bool tlv, const std::string &from = "4612") {
    const std::string text = "id:" + id + " sub:001 dlvrd:001 submit date:2612171200 done date:2612171200 stat:" +
                             (state == 2 ? "DELIVRD" : "UNDELIV") + " err:000 text:";
    std::string body;
    body += std::string("\0", 1);                                      // service_type
    body += std::string("\1\1", 2) + from + std::string("\0", 1);      // source
    body += std::string("\1\1", 2) + "4674000001" + std::string("\0", 1);  // destination
    body += std::string("\x04\0\0", 3);                                // esm_class, protocol_id, priority
    body += std::string("\0\0", 2);                                    // schedule, validity
    body += std::string("\0\0\0\0", 4);                                // registered, replace, coding, default id
    body += static_cast<char>(text.size());
    body += text;
    if (tlv) {
        const std::string idz = id + std::string("\0", 1);
        body += std::string("\x00\x1E\x00", 3) + static_cast<char>(idz.size()) + idz;
        body += std::string("\x04\x27\x00\x01", 4) + static_cast<char>(state);
    }
    return StubCentre::pdu(0x00000005, 0, seq, body);
}

// The same over SMPP: receipts of other messages come right after the bind
// and around the answer to submit_sm; zavsend takes its own answer, prints
// the id, and with --waitdlr the receipt that names that id (in
// receipted_message_id, or only in the text); every receipt it reads is
// answered with deliver_sm_resp.  When its own receipt does not come in
// time, the others' do not stand in for it: a line on standard error says
// so and the exit status is 103.  A centre that gives no id leaves the
// recipient to know the receipt by.
TEST(ZavsendStubCentre, SmppAnswerAndReceiptAreItsOwn) {
    const std::string none = "zavsend: no receipt of message 42 came within 1 seconds\n";
    const struct {
        const char *what;
        std::vector<std::string> args;
        bool tlv;
        std::string id;    // what submit_sm_resp gives
        bool own;          // its own receipt follows the others
        int status;
        std::string out, err;
        std::vector<int> answered;
    } cases[] = {
        {"its receipt by receipted_message_id", {"--waitdlr", "10", "4674000001", "x"}, true, "42", true, 0,
         "42\nCommand 5 (DLR)\nState 2\n", "", {900, 901, 902, 903}},
        {"its receipt by the text alone", {"--waitdlr", "10", "4674000001", "x"}, false, "42", true, 0,
         "42\nCommand 5 (DLR)\nState 0\n", "", {900, 901, 902, 903}},
        {"nothing awaited", {"4674000001", "x"}, true, "42", true, 0, "42\n", "", {900, 901}},
        {"only the receipts of other messages", {"--waitdlr", "1", "4674000001", "x"}, true, "42", false, 103, "42\n",
         none, {900, 901, 902}},
        {"the same in a batch", {"--waitdlr", "1", "-q", "-b", "@batch"}, true, "42", false, 103, "", none,
         {900, 901, 902}},
        {"no id, the receipt from its recipient", {"--waitdlr", "10", "4674000001", "x"}, true, "", true, 0,
         "Command 5 (DLR)\nState 2\n", "", {900, 901, 902, 903}},
        {"no id, only receipts from other recipients", {"--waitdlr", "1", "4674000001", "x"}, true, "", false, 103, "",
         "zavsend: no receipt of the message came within 1 seconds\n", {900, 901, 902}},
    };
    zavtest::TmpDir dir;
    const std::string batch = dir.write("batch.txt", "4674000001 x\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Answered answered;
        StubCentre centre([&](uint32_t id, uint32_t seq, const std::string &) {
            switch (id) {
            case 0x80000005:
                answered.add(static_cast<int>(seq));
                return std::string();
            case 0x09:
                return StubCentre::pdu(0x80000009, 0, seq, std::string("mc\0", 3)) +
                       smpp_receipt(900, "41", 5, c.tlv, "4674000001");
            case 0x04: {
                std::string out = smpp_receipt(901, "40", 2, c.tlv, "4674000009") +
                                  StubCentre::pdu(0x80000004, 0, seq, c.id + std::string("\0", 1)) +
                                  smpp_receipt(902, "43", 5, c.tlv, "4674000009");
                if (c.own) out += smpp_receipt(903, "42", 2, c.tlv, "4674000001");
                return out;
            }
            case 0x06:
                return StubCentre::pdu(0x80000006, 0, seq, "");
            default:
                return std::string();
            }
        });
        std::vector<std::string> args = c.args;
        for (auto &a : args)
            if (a == "@batch") a = batch;
        const Result r = run_against(centre.port(), "SMPP", args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(wait_for([&] { return answered.get() == c.answered; })) << answered.get().size();
    }
}

// A one-connection centre of STX..ETX frames (CIMD2): each frame read is
// answered with the frames the test's function returns.
class FrameCentre {
public:
    using Answer = std::function<std::vector<std::string>(const std::string &frame)>;
    explicit FrameCentre(Answer answer) : answer_(std::move(answer)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~FrameCentre() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    void serve() {
        struct pollfd p = {fd_, POLLIN, 0};
        while (!stop_ && poll(&p, 1, 100) != 1) {
        }
        if (stop_) return;
        const int c = accept(fd_, nullptr, nullptr);
        std::string in;
        char buf[4096];
        while (!stop_ && c >= 0) {
            struct pollfd q = {c, POLLIN, 0};
            if (poll(&q, 1, 100) != 1) continue;
            const ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            for (size_t end; (end = in.find('\x03')) != std::string::npos;) {
                const std::string frame = in.substr(0, end + 1);
                in.erase(0, end + 1);
                // zavsend may have what it waited for and be gone: a write
                // to it then fails, and must not kill the test with SIGPIPE.
                for (const std::string &out : answer_(frame))
                    if (send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
            }
        }
        if (c >= 0) close(c);
    }
    Answer answer_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string cimd2_frame(int op, int trn, const std::vector<std::pair<int, int>> &ints,
                        const std::string &dest = "", const std::string &scts = "") {
    cimd2_op_t o;
    cimd2_op_init(&o, nullptr, 0);
    o.header.operation = static_cast<cimd2_op_no_t>(op);
    o.header.trn = trn;
    for (const auto &[field, value] : ints) {
        if (field == CIMD2_FIELD_ERRORCODE) o.field_errorcode = value;
        if (field == CIMD2_FIELD_STATUSCODE) o.field_statuscode = value;
    }
    vbuf_append(&o.field_destaddr, dest.c_str());
    vbuf_append(&o.field_scts, scts.c_str());
    vbuf_t out;
    vbuf_init0(&out);
    cimd2_encode_pdu(&o, &out, 0);
    std::string s(vbuf_tostring(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    cimd2_op_clear(&o);
    return s;
}


// A ZRP server's result codes: those zavsend has a text for print it; any
// other positive code (a plugin's refusal, say) is the server's refusal
// with its number, and is the exit status (a refused log-on: 5).
TEST(ZavsendStubCentre, ZrpCodesWithoutATextAreRefusalsWithTheirNumber) {
    const struct {
        int logon, retcode;  // the answers to the log-on and to the message
        int status;
        std::string out;
    } cases[] = {
        {0, 69, 69, "Refused by the server, code 69.\n"},
        {0, 16, 16, "Insufficient credits\n"},
        {0, 6, 6, "Refused by the server, code 6.\n"},
        {0, 300, 255, "Refused by the server, code 300.\n"},
        {69, 0, 5, "Refused by the server, code 69.\n"},
        {3, 0, 5, "Authentication failed.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.logon) + " " + std::to_string(c.retcode));
        std::atomic<int> frames{0};
        FrameCentre centre([&](const std::string &) -> std::vector<std::string> {
            // The log-on, the message, the log-off.
            const int n = ++frames;
            zrp_oh_owner reply;
            zrp_option_addint(&reply, ZRP_KEY_RETCODE, n == 1 ? c.logon : n == 2 ? c.retcode : 0);
            vbuf_t v;
            vbuf_init0(&v);
            zrp_encode(n == 1 ? ZRP_OP_LOGON : n == 2 ? ZRP_OP_SENDMESSAGE : ZRP_OP_LOGOFF, &reply, &v);
            std::string out(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v)));
            vbuf_freeptr(&v);
            return {out};
        });
        const Result r = run_against(centre.port(), "ZRP", {"4678000001", "x"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// Status reports that wait for the account come before the answer and
// between the answer and the message's own report; zavsend takes its own
// answer and report (the one with its destination and time stamp) and
// acknowledges every report it reads.
TEST(ZavsendStubCentre, Cimd2ErrorsCountAndAStatusReportIsShown) {
    // The operation and packet number of a frame ("\x02" "03:005\t...").
    auto head = [](const std::string &f, int *op, int *trn) {
        *op = atoi(f.substr(1, 2).c_str());
        *trn = atoi(f.substr(4, 3).c_str());
    };
    const std::string dest = "4676000001", scts = "261217120000";
    auto report = [&](int trn, const std::string &to, const std::string &stamp, int status) {
        return cimd2_frame(CIMD2_OP_DELIVER_STATUS_REPORT, trn, {{CIMD2_FIELD_STATUSCODE, status}}, to, stamp);
    };
    const struct {
        const char *what;
        std::vector<std::string> args;
        int submit_error;  // 0 none
        int report_status; // 0 no report
        int status;
        std::string out;
        std::vector<int> answered;  // the reports zavsend acknowledged
        std::string err = "";
    } cases[] = {
        {"accepted, its own report awaited", {"--waitdlr", "10", dest, "x"}, 0, 4, 0,
         scts + "\nCommand 23 (err 0)\nState 4\n", {2, 4, 6, 8}},
        {"accepted, no report of its own in time", {"--waitdlr", "1", dest, "x"}, 0, 0, 103, scts + "\n", {2, 4},
         "zavsend: no receipt of message " + scts + " came within 1 seconds\n"},
        {"refused with error 300", {dest, "x"}, 300, 0, 255, "Refused by the server, CIMD2 status 300.\n", {2, 4}},
        {"refused with error 11", {dest, "x"}, 11, 0, 11, "Refused by the server, CIMD2 status 11.\n", {2, 4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Answered answered;
        FrameCentre centre([&](const std::string &f) -> std::vector<std::string> {
            int op = 0, trn = 0;
            head(f, &op, &trn);
            if (op == CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE) answered.add(trn);
            // A report of an earlier session's message waits for the account.
            if (op == CIMD2_OP_LOGIN)
                return {cimd2_frame(CIMD2_OP_LOGIN_RESP, trn, {}), report(2, dest, "261217110000", 4)};
            if (op == CIMD2_OP_SUBMIT_MESSAGE) {
                std::vector<std::string> out = {report(4, "4676000009", scts, 8)};
                if (c.submit_error != 0) {
                    out.push_back(
                        cimd2_frame(CIMD2_OP_SUBMIT_MESSAGE_RESP, trn, {{CIMD2_FIELD_ERRORCODE, c.submit_error}}));
                    return out;
                }
                out.push_back(cimd2_frame(CIMD2_OP_SUBMIT_MESSAGE_RESP, trn, {}, dest, scts));
                if (c.report_status != 0) {
                    out.push_back(report(6, dest, "261217120001", 9));
                    out.push_back(report(8, dest, scts, c.report_status));
                }
                return out;
            }
            return {};
        });
        const Result r = run_against(centre.port(), "CIMD2", c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(wait_for([&] { return answered.get() == c.answered; })) << answered.get().size();
    }
}

// A UCP record of the centre's own: a request, or an answer when ack is 'A'
// or 'N'.
std::string ucp_record(int op, int trn, char ack, const std::function<void(ucp_op_t *)> &fill) {
    ucp_op_t o;
    ucp_op_init(&o, nullptr, 0);
    o.header.operation = op;
    o.header.trn = trn;
    o.a_or_n = ack;
    fill(&o);
    vbuf_t out;
    vbuf_init0(&out);
    ucp_op_encode(&o, &out, ack != 0);
    std::string s(vbuf_tostring(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    ucp_op_clear(&o);
    return s;
}

// The same over UCP: notifications (53) of other messages come before the
// answer to the submission and after it; zavsend takes the answer under
// its transaction number, prints the time stamp it gave, and with
// --waitdlr the notification with that stamp and its recipient.
TEST(ZavsendStubCentre, UcpAnswerAndNotificationAreItsOwn) {
    const std::string dest = "4677000001", scts = "171226120000";
    auto notification = [&](int trn, const std::string &to, const std::string &stamp, int dst) {
        return ucp_record(UCP_OP_NOTIFICATION, trn, 0, [&](ucp_op_t *o) {
            vbuf_append(&o->field_adc, "4612");
            vbuf_append(&o->field_oadc, to.c_str());
            vbuf_append(&o->field_scts, stamp.c_str());
            o->field_dst = dst;
            vbuf_append(&o->field_rsn, dst == 0 ? "000" : "108");
            vbuf_append(&o->field_dscts, stamp.c_str());
            o->field_mt = 3;
            vbuf_append(&o->field_msg, "6F6B");
        });
    };
    const struct {
        const char *what;
        std::vector<std::string> args;
        int nack;        // 0: acknowledged
        int reports;     // after the answer: 1 another message's notification, 2 and then its own
        int status;
        std::string out;
        std::vector<int> answered;
        std::string err = "";
    } cases[] = {
        {"accepted, its own notification awaited", {"--waitdlr", "10", dest, "x"}, 0, 2, 0,
         scts + "\nCommand 53 (err 0)\nState 0\n", {90, 91, 92, 93}},
        {"accepted, only another message's notification", {"--waitdlr", "1", dest, "x"}, 0, 1, 103, scts + "\n",
         {90, 91, 92}, "zavsend: no receipt of message " + scts + " came within 1 seconds\n"},
        {"accepted, nothing awaited", {dest, "x"}, 0, 2, 0, scts + "\n", {90, 91}},
        {"refused", {dest, "x"}, 3, 0, 3, "Refused by the server, UCP status 3.\n", {90, 91}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Answered answered;
        FrameCentre centre([&](const std::string &f) -> std::vector<std::string> {
            // "\x02" "TT/LLLLL/O/OT/..."
            const int trn = atoi(f.substr(1, 2).c_str()), op = atoi(f.substr(12, 2).c_str());
            if (f[10] == 'R') {
                if (op == UCP_OP_NOTIFICATION && f.substr(15, 1) == "A") answered.add(trn);
                return {};
            }
            if (op == UCP_OP_SESSION_MANAGEMENT)
                return {ucp_record(op, trn, 'A', [](ucp_op_t *) {}), notification(90, dest, "161226120000", 0)};
            if (op != UCP_OP_SUBMIT) return {};
            std::vector<std::string> out = {notification(91, "4677000009", scts, 2)};
            out.push_back(ucp_record(op, trn, c.nack != 0 ? 'N' : 'A', [&](ucp_op_t *o) {
                o->field_ec = c.nack;
                vbuf_append(&o->field_adc, dest.c_str());
                vbuf_append(&o->field_scts, scts.c_str());
            }));
            if (c.reports >= 1) out.push_back(notification(92, dest, "171226120001", 2));
            if (c.reports >= 2) out.push_back(notification(93, dest, scts, 0));
            return out;
        });
        const Result r = run_against(centre.port(), "UCP", c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(wait_for([&] { return answered.get() == c.answered; })) << answered.get().size();
    }
}

// ---- MMS bodies over HTTP --------------------------------------------------------------------

TEST(ZavsendMms, BodiesArePostedAndOnlyA2xxAnswerIsSuccess) {
    std::mutex m;
    std::vector<zavtest::HttpRequest> got;
    int answer = 200;
    zavtest::HttpPeer peer([&](const zavtest::HttpRequest &req) {
        std::lock_guard<std::mutex> l(m);
        got.push_back(req);
        zavtest::HttpResponse r;
        r.status = answer;
        r.body = "ok";
        return r;
    });
    ASSERT_TRUE(peer.ok());
    zavtest::TmpDir dir;
    // client.cfg names the ZRP port of a server that is not there: a post
    // goes where its URL says, or where --host and --port say.
    const std::string closed = std::to_string(zavtest::free_tcp_port());
    write_cfg(dir, "HOST=127.0.0.1\nUSERNAME=u\nPASSWORD=p\nPORT=" + closed + "\n");
    const std::string body = std::string("\x8c\x80\x98", 3) + "mms-body";
    const std::string at_peer = "http://127.0.0.1:" + peer.port();
    const std::vector<std::string> to_peer = {"--host", "127.0.0.1", "--port", peer.port()};
    auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        const char *what;
        std::vector<std::string> args;
        int answer;
        int status;
        bool posted;
        std::string host, path;
    } cases[] = {
        {"MM1 to the URL's host and port",
         {"--protocol", "MM1", "--url", at_peer + "/mm1", "--hex", "4675000001", hex(body)}, 200, 0, true,
         "127.0.0.1:" + peer.port(), "/mm1"},
        {"EAIF accepted with 204, URL after the protocol",
         {"--url", at_peer + "/eaif?x=1", "--protocol", "EAIF", "4675000002", "plain"}, 204, 0, true,
         "127.0.0.1:" + peer.port(), "/eaif"},
        {"--host and --port win over the URL",
         with(to_peer, {"--protocol", "MM1", "--url", "http://mmsc.example/mm1", "4675000003", "x"}), 200, 0, true,
         "mmsc.example", "/mm1"},
        {"--port alone wins over the URL's port",
         {"--port", peer.port(), "--protocol", "MM1", "--url", "http://127.0.0.1:" + closed + "/p", "4675000004", "x"},
         200, 0, true, "127.0.0.1:" + closed, "/p"},
        {"MM1 refused with 500", {"--protocol", "MM1", "--url", at_peer + "/mm1", "4675000005", "x"}, 500, 101, true,
         "127.0.0.1:" + peer.port(), "/mm1"},
        {"MM1 without --url", with(to_peer, {"--protocol", "MM1", "4675000006", "x"}), 200, 101, false, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> l(m);
            got.clear();
            answer = c.answer;
        }
        const Result r = run(dir.path(), c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        std::lock_guard<std::mutex> l(m);
        ASSERT_EQ(got.size(), c.posted ? 1u : 0u) << r.out << r.err;
        if (!c.posted) continue;
        EXPECT_EQ(got[0].method, "POST");
        EXPECT_EQ(got[0].headers["content-type"], "application/vnd.wap.mms-message");
        EXPECT_EQ(got[0].headers["host"], c.host);
        EXPECT_EQ(got[0].path, c.path);
    }
    {
        std::lock_guard<std::mutex> l(m);
        got.clear();
        answer = 200;
    }
    const Result r = run(dir.path(), {"--protocol", "MM1", "--url", at_peer + "/mm1", "--hex", "1", hex(body)});
    EXPECT_EQ(r.status, 0);
    std::lock_guard<std::mutex> l(m);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, body);
}

// A web server of Python's over TLS (http.server behind the ssl module
// with the key file given, the test CA's server certificate): it records
// each POST as its path, Host header, Content-Type and body in hex, and
// answers 200.  With "-" for the key file, a plain one that records what
// it reads of each connection when it is a POST and answers 400 at once,
// whatever it read.
const char kWebServer[] = R"PY(
import http.server, os, socket, ssl, sys
keyfile, ready, record = sys.argv[1:4]
def say_ready(port):
    with open(ready + '.tmp', 'w') as f:
        f.write(str(port))
    os.rename(ready + '.tmp', ready)
if keyfile == '-':
    server = socket.socket()
    server.bind(('127.0.0.1', 0))
    server.listen(8)
    say_ready(server.getsockname()[1])
    while True:
        c, _ = server.accept()
        data = c.recv(65536)
        if data.startswith(b'POST'):
            with open(record, 'a') as f:
                f.write(data.hex().upper() + '\n')
        c.sendall(b'HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
        c.close()
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length') or 0))
        with open(record, 'a') as f:
            f.write('%s %s %s %s\n' % (self.path, self.headers.get('Host'), self.headers.get('Content-Type'), body.hex().upper()))
        self.send_response(200)
        self.send_header('Content-Length', '2')
        self.end_headers()
        self.wfile.write(b'ok')
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(keyfile)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
say_ready(server.server_address[1])
server.serve_forever()
)PY";

// An https URL is posted to over TLS, the server's certificate checked
// against the trust store (here the test CA, through OpenSSL's
// SSL_CERT_FILE) and the URL's host; a server that is not trusted, or that
// does not speak TLS, gets nothing, never the body in the clear, and the
// exit status says the post failed.
TEST(ZavsendMms, AnHttpsUrlIsPostedToOverTlsOrNotAtAll) {
    zavtest::TmpDir dir;
    const zavtest::Certs certs(dir.path());
    const std::string script = dir.write("webserver.py", kWebServer);
    // A server and its port, the posts it took in record.
    auto serve = [&](const std::string &keyfile, const std::string &name, std::string *port) {
        auto p = std::make_unique<zavtest::PeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", script, keyfile, dir.file(name + ".ready"),
                                     dir.file(name + ".record")},
            dir.file(name + ".out"));
        EXPECT_TRUE(p->start());
        EXPECT_TRUE(wait_for([&] { return !zavtest::TmpDir::read(dir.file(name + ".ready")).empty(); }))
            << p->output();
        *port = zavtest::TmpDir::read(dir.file(name + ".ready"));
        return p;
    };
    std::string tls_port, plain_port;
    const auto tls = serve(certs.server_key_file(), "tls", &tls_port);
    const auto plain = serve("-", "plain", &plain_port);
    const std::string record = dir.file("tls.record");
    write_cfg(dir, "HOST=127.0.0.1\nUSERNAME=u\nPASSWORD=p\nPORT=" + std::to_string(zavtest::free_tcp_port()) + "\n");
    const std::string body = std::string("\x8c\x80\x98", 3) + "mms-body";
    const std::string trust = "SSL_CERT_FILE=" + certs.ca_file();
    const struct {
        const char *what;
        std::string url;
        std::vector<std::string> env;
        int status;
        std::string recorded;
    } cases[] = {
        {"a trusted TLS server", "https://127.0.0.1:" + tls_port + "/mm1", {trust}, 0,
         "/mm1 127.0.0.1:" + tls_port + " application/vnd.wap.mms-message " + zavtest::hex(body) + "\n"},
        {"a TLS server whose certificate is not trusted", "https://127.0.0.1:" + tls_port + "/mm1", {}, 101, ""},
        {"a server without TLS", "https://127.0.0.1:" + plain_port + "/mm1", {trust}, 101, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(record.c_str());
        const Result r = run(dir.path(), {"--protocol", "MM1", "--url", c.url, "--hex", "4675000010", hex(body)}, c.env);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(zavtest::TmpDir::read(record), c.recorded) << tls->output();
        if (c.status != 0) {
            EXPECT_NE(r.out.find("TLS"), std::string::npos) << r.out;
        }
    }
    // Nothing went out in the clear.
    EXPECT_EQ(zavtest::TmpDir::read(dir.file("plain.record")), "") << plain->output();
}

}  // namespace
