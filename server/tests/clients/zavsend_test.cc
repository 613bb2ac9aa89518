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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/cimd2_pdu.h"
#include "support/peerkit.h"
#include "support/httppeer.h"
#include "support/perlpeer.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"
#include "support/suitegateway.h"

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

// Runs the built zavsend in a session of its own (no controlling terminal)
// with ZAVDIR=zavdir and the extra environment; waits at most 60 s.
Result run(const std::string &zavdir, const std::vector<std::string> &args,
           const std::vector<std::string> &env_extra = {}) {
    static std::atomic<int> serial{0};
    const std::string base = zavdir + "/run" + std::to_string(serial++);
    const std::string outf = base + ".out", errf = base + ".err";
    const std::string prog = std::string(ZAV_BINARY_DIR) + "/zavsend";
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

void write_cfg(const zavtest::TmpDir &dir, const std::string &text, mode_t mode = 0600) {
    const std::string path = dir.write("client.cfg", text);
    chmod(path.c_str(), mode);
}

// ---- zavd with an incoming connector of each protocol ----------------------------------

const char kRefusedDest[] = "4679999999";

class Gateway {
public:
    Gateway()
        : record_(dir_.file("sink.record")),
          sink_port_(zavtest::free_tcp_port()),
          sink_(sink_port_, {"--threads", "2", "--record", record_}),
          zavd_(dir_.path()) {
        for (const char *p : {"zrp", "smpp", "ucp", "cimd2"}) ports_[p] = zavtest::free_tcp_port();
        zavd_.write_file("users.txt", "alice secret1\nbob secret2\n");
        zavd_.write_file("routing.txt", "zrpin smppout\nsmppin smppout\nucpin smppout\ncimd2in smppout\n");
        // One destination every intake refuses.
        zavd_.write_file("blacklist.txt", std::string(kRefusedDest) + "\tREJECT\tdestaddr\n");
        std::string cfg = "ROUTING=" + dir_.file("routing.txt") + "\nBLACKLIST=" + dir_.file("blacklist.txt") + "\n";
        for (const auto &[p, port] : ports_) {
            std::string proto = p;
            for (auto &c : proto) c = static_cast<char>(toupper(c));
            cfg += "CONNECTOR " + p + "in <\nPROTOCOL=" + proto + "\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:" +
                   std::to_string(port) + "\nUSERS=" + dir_.file("users.txt") + "\nPDULOG=1\nLOGLEVEL=DEBUG2\n>\n";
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
        std::istringstream lines(zavtest::TmpDir::read(record_));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("report ", 0) == 0 || line.rfind("ack ", 0) == 0) continue;
            // id, source (may be empty), destination, coding, esm_class, text in hex.
            std::vector<std::string> f;
            size_t at = 0;
            for (size_t sp; (sp = line.find(' ', at)) != std::string::npos; at = sp + 1) f.push_back(line.substr(at, sp - at));
            f.push_back(line.substr(at));
            if (f.size() >= 6) out.emplace(f[2], unhex(f[5]));
        }
        return out;
    }

private:
    zavtest::TmpDir dir_;
    std::string record_;
    int sink_port_;
    zavtest::SinkProcess sink_;
    zavtest::ZavdProcess zavd_;
    std::map<std::string, int> ports_;
};

class ZavsendRoad : public zavtest::SuiteGateway<Gateway> {
protected:
    void SetUp() override { write_cfg(cfg_, "# the sample account\nHOST=127.0.0.1\nUSERNAME=alice\nPASSWORD=secret1\n"); }
    std::vector<std::string> to(const std::string &proto, std::vector<std::string> args) const {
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
        {"smpp text", "smpp", {"4670000011", "hello over smpp"}, 0, "", "4670000011", "hello over smpp"},
        {"smpp options", "smpp", {"-o", "SOURCEADDR=4612", "-o", "DLR=1", "4670000012", "with options"}, 0, "",
         "4670000012", "with options"},
        {"cimd2 text", "cimd2", {"-o", "SOURCEADDR=4614", "4670000031", "hello over cimd2"}, 0, "", "4670000031",
         "hello over cimd2"},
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

// zavd's UCP intake logs the session in; whether it takes operation 51 or
// answers "not supported" (03), zavsend's status says which it was.
TEST_F(ZavsendRoad, UcpStatusIsWhatTheIntakeAnswered) {
    const Result r = run(cfg_.path(), to("ucp", {"-o", "SOURCEADDR=4613", "4670000021", "hello over ucp"}));
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    if (r.status == 0) {
        EXPECT_EQ(r.out, "");
        ASSERT_TRUE(wait_for([&] { return gw_->taken().count("4670000021") == 1; }));
        EXPECT_EQ(gw_->taken().find("4670000021")->second, "hello over ucp");
    } else {
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_EQ(r.out, "Refused by the server, UCP status 3.\n");
        EXPECT_TRUE(wait_for([&] { return gw_->zavd().log("connector.ucpin").find("LOGIN OK") != std::string::npos; }));
        std::this_thread::sleep_for(200ms);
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
    const Result q = run(cfg_.path(), to("smpp", {"--query", id, "x"}));
    EXPECT_EQ(q.status, 0) << q.out;
    EXPECT_EQ(q.out.rfind("Message " + id + " state ", 0), 0u) << q.out;
    // zavd answers an id it does not know with the state UNKNOWN (7).
    const Result none = run(cfg_.path(), to("smpp", {"--query", "999999999", "x"}));
    EXPECT_EQ(none.status, 0) << none.out;
    EXPECT_EQ(none.out, "Message 999999999 state 7 error 0\n");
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
        // What was sent is through by now; nothing more follows.
        std::this_thread::sleep_for(200ms);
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
         {"--port", std::to_string(closed), "1", "x"}, {}, 3, "Could not connect to server, errno=111.\n", ""},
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
         "Could not connect to server, errno=111.\nIs it running and does it have a connector for me?\n", ""},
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
    EXPECT_EQ(r.out, "Command 5 (DLR)\nState 2\n");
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
        {"query of the given id", {"--query", "42", "x"},
         [&](uint32_t id, uint32_t seq, const std::string &) {
             if (id == 0x03) return query_resp(0, seq, "42");
             return id == 0x09 ? bind_ok(id, seq) : unbind_ok(id, seq);
         },
         0, "Message 42 state 2 error 7\n"},
        {"query refused with 0x67", {"--query", "42", "x"},
         [&](uint32_t id, uint32_t seq, const std::string &) {
             if (id == 0x03) return query_resp(0x67, seq, "");
             return id == 0x09 ? bind_ok(id, seq) : unbind_ok(id, seq);
         },
         103, "Refused by the server, SMPP status 103.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StubCentre centre(c.answer);
        zavtest::TmpDir dir;
        write_cfg(dir, "HOST=127.0.0.1\nUSERNAME=esme\nPASSWORD=pw\n");
        std::vector<std::string> args = {"--port", std::to_string(centre.port()), "--protocol", "SMPP"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run(dir.path(), args);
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
                for (const std::string &out : answer_(frame))
                    if (write(c, out.data(), out.size()) < 0) break;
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

std::string cimd2_frame(int op, int trn, const std::vector<std::pair<int, int>> &ints) {
    cimd2_op_t o;
    cimd2_op_init(&o, nullptr, 0);
    o.header.operation = static_cast<cimd2_op_no_t>(op);
    o.header.trn = trn;
    for (const auto &[field, value] : ints) {
        if (field == CIMD2_FIELD_ERRORCODE) o.field_errorcode = value;
        if (field == CIMD2_FIELD_STATUSCODE) o.field_statuscode = value;
    }
    vbuf_t out;
    vbuf_init0(&out);
    cimd2_encode_pdu(&o, &out, 0);
    std::string s(vbuf_tostring(&out), static_cast<size_t>(vbuf_length(&out)));
    vbuf_freeptr(&out);
    cimd2_op_clear(&o);
    return s;
}

TEST(ZavsendStubCentre, Cimd2ErrorsCountAndAStatusReportIsShown) {
    // The operation and packet number of a frame ("\x02" "03:005\t...").
    auto head = [](const std::string &f, int *op, int *trn) {
        *op = atoi(f.substr(1, 2).c_str());
        *trn = atoi(f.substr(4, 3).c_str());
    };
    const struct {
        const char *what;
        std::vector<std::string> args;
        int submit_error;  // 0 none
        int report_status; // 0 no report
        int status;
        std::string out;
    } cases[] = {
        {"accepted, report awaited", {"--waitdlr", "10", "4676000001", "x"}, 0, 4, 0, "Command 23 (err 0)\nState 4\n"},
        {"accepted, no report in time", {"--waitdlr", "1", "4676000001", "x"}, 0, 0, 0, ""},
        {"refused with error 300", {"4676000001", "x"}, 300, 0, 255, "Refused by the server, CIMD2 status 300.\n"},
        {"refused with error 11", {"4676000001", "x"}, 11, 0, 11, "Refused by the server, CIMD2 status 11.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FrameCentre centre([&](const std::string &f) -> std::vector<std::string> {
            int op = 0, trn = 0;
            head(f, &op, &trn);
            if (op == CIMD2_OP_LOGIN) return {cimd2_frame(CIMD2_OP_LOGIN_RESP, trn, {})};
            if (op == CIMD2_OP_SUBMIT_MESSAGE) {
                if (c.submit_error != 0)
                    return {cimd2_frame(CIMD2_OP_SUBMIT_MESSAGE_RESP, trn, {{CIMD2_FIELD_ERRORCODE, c.submit_error}})};
                std::vector<std::string> out = {cimd2_frame(CIMD2_OP_SUBMIT_MESSAGE_RESP, trn, {})};
                if (c.report_status != 0)
                    out.push_back(cimd2_frame(CIMD2_OP_DELIVER_STATUS_REPORT, 2,
                                              {{CIMD2_FIELD_STATUSCODE, c.report_status}}));
                return out;
            }
            return {};
        });
        zavtest::TmpDir dir;
        write_cfg(dir, "HOST=127.0.0.1\nUSERNAME=u\nPASSWORD=p\n");
        std::vector<std::string> args = {"--port", std::to_string(centre.port()), "--protocol", "CIMD2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run(dir.path(), args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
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
    write_cfg(dir, "HOST=127.0.0.1\nUSERNAME=u\nPASSWORD=p\nPORT=" + peer.port() + "\n");
    const std::string body = std::string("\x8c\x80\x98", 3) + "mms-body";
    const struct {
        const char *what;
        std::vector<std::string> args;
        int answer;
        int status;
        bool posted;
    } cases[] = {
        {"MM1 accepted", {"--protocol", "MM1", "--url", "http://mmsc.example/mm1", "--hex", "4675000001", hex(body)},
         200, 0, true},
        {"EAIF accepted with 204", {"--protocol", "EAIF", "--url", "http://mmsc.example/eaif", "4675000002", "plain"},
         204, 0, true},
        {"MM1 refused with 500", {"--protocol", "MM1", "--url", "http://mmsc.example/mm1", "4675000003", "x"}, 500,
         101, true},
        {"MM1 without --url", {"--protocol", "MM1", "4675000004", "x"}, 200, 101, false},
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
        ASSERT_EQ(got.size(), c.posted ? 1u : 0u);
        if (!c.posted) continue;
        EXPECT_EQ(got[0].method, "POST");
        EXPECT_EQ(got[0].headers["content-type"], "application/vnd.wap.mms-message");
        EXPECT_EQ(got[0].headers["host"], "mmsc.example");
        EXPECT_EQ(got[0].path, c.args[3].substr(c.args[3].rfind('/')));
    }
    {
        std::lock_guard<std::mutex> l(m);
        got.clear();
        answer = 200;
    }
    const Result r = run(dir.path(), {"--protocol", "MM1", "--url", "http://mmsc.example/mm1", "--hex", "1", hex(body)});
    EXPECT_EQ(r.status, 0);
    std::lock_guard<std::mutex> l(m);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, body);
}

}  // namespace
