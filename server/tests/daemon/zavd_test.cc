// The zavd program as an operator runs it: every option's text and exit
// code, the detached start with its start-up pipe, a second start beside a
// running server, the control clients (--stop, --refresh, --reload) and
// their failures, SIGTERM and SIGHUP, control segments that are not the
// server's own, and the 64-bit --seqno.  A start that would run without
// one of its connectors (not created, its users file faulty, its port
// taken, a routing file naming it wrongly) fails and names it; a reload
// that leaves something out says what, and a listener whose port was taken
// comes up once it is free.  Each test runs the built binary in
// a scratch base directory with its own control-segment key.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <leveldb/c.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/net_pair.h"
#include "support/peerkit.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kZavd = std::string(ZAV_BINARY_DIR) + "/zavd";

struct Result {
    int code = -1;  // exit code; 128 + signal when killed
    std::string out;
    std::string err;
};

// A base directory "etc", a spool and a log directory under a scratch
// folder, and a control-segment key no other test or server uses.
class Zavd : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        key_ = 0x5A000000 | ((getpid() & 0xffff) << 8) | (++counter & 0xff);
        mkdir(etc().c_str(), 0700);
        write_config("");
    }

    void TearDown() override {
        pid_t pid = server_pid();
        if (pid > 0) {
            kill(pid, SIGKILL);
            for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
        }
        int id = shmget(key_, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }

    std::string etc() const { return dir_.file("etc"); }
    std::string spool() const { return dir_.file("spool"); }
    std::string logfile() const { return dir_.file("log/general"); }
    std::string log() const { return zavtest::TmpDir::read(logfile()); }

    void write_config(const std::string &extra) {
        std::ofstream f(etc() + "/server.cfg");
        f << "SPOOLDIR=" << spool() << "\n"
          << "SHMKEY=" << key_ << "\n"
          << "EXPIRE_INTERVAL=1\n"
          << extra;
    }

    std::vector<std::string> env() const {
        std::vector<std::string> e;
        for (char **p = environ; *p != nullptr; ++p) {
            std::string s(*p);
            if (s.rfind("ZAV", 0) == 0) continue;
            e.push_back(s);
        }
        e.push_back("ZAVDIR=" + (client_etc_.empty() ? etc() : client_etc_));
        e.push_back("ZAVLOGDIR=" + dir_.file("log"));
        return e;
    }

    // Starts zavd with args in the scratch folder; its standard output and
    // error go to the given descriptors.
    pid_t spawn(const std::vector<std::string> &args, int outfd, int errfd) const {
        std::vector<std::string> e = env();
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.path().c_str()) != 0) _exit(127);
            dup2(outfd, 1);
            dup2(errfd, 2);
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            std::vector<char *> argv{const_cast<char *>(kZavd.c_str())};
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            std::vector<char *> envp;
            for (auto &s : e) envp.push_back(const_cast<char *>(s.c_str()));
            envp.push_back(nullptr);
            execve(kZavd.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        return pid;
    }

    static int wait_code(pid_t pid, std::chrono::seconds limit) {
        const auto end = Clock::now() + limit;
        int status = 0;
        for (;;) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) break;
            if (Clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -2;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
    }

    // Runs zavd to its end (the launcher only, for a detached start).
    Result run(const std::vector<std::string> &args, std::chrono::seconds limit = 120s) const {
        int out[2], err[2];
        // Close-on-exec: the detached server must not hold them open.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        pid_t pid = spawn(args, out[1], err[1]);
        close(out[1]);
        close(err[1]);
        Result r;
        // Read both until the launcher and everything holding its output
        // have closed them.
        struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        int open_fds = 2;
        const auto end = Clock::now() + limit;
        while (open_fds > 0 && Clock::now() < end) {
            if (poll(fds, 2, 200) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_fds;
                } else {
                    (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
                }
            }
        }
        for (auto &f : fds)
            if (f.fd >= 0) close(f.fd);
        r.code = wait_code(pid, limit);
        return r;
    }

    // The running server started from this test's base directory (found by
    // its environment), or -1.
    pid_t server_pid() const {
        const std::string mark = "ZAVDIR=" + etc();
        DIR *d = opendir("/proc");
        if (d == nullptr) return -1;
        pid_t found = -1;
        std::vector<std::pair<pid_t, pid_t>> matches;  // pid, parent
        while (struct dirent *de = readdir(d)) {
            pid_t pid = static_cast<pid_t>(atoi(de->d_name));
            if (pid <= 0 || pid == getpid()) continue;
            std::string cmd = zavtest::TmpDir::read("/proc/" + std::string(de->d_name) + "/cmdline");
            if (cmd.rfind(kZavd, 0) != 0) continue;
            std::string envs = zavtest::TmpDir::read("/proc/" + std::string(de->d_name) + "/environ");
            std::stringstream ss(envs);
            std::string item;
            bool mine = false;
            while (std::getline(ss, item, '\0'))
                if (item == mark) mine = true;
            std::string stat = zavtest::TmpDir::read("/proc/" + std::string(de->d_name) + "/stat");
            bool zombie = stat.find(") Z") != std::string::npos;
            if (mine && !zombie) {
                size_t close = stat.rfind(')');
                pid_t ppid = close != std::string::npos ? static_cast<pid_t>(atoi(stat.c_str() + close + 4)) : 0;
                matches.emplace_back(pid, ppid);
            }
        }
        closedir(d);
        // The server's own helper processes (the EBE fork helper) run the
        // same program: the server is the one whose parent is not a match.
        for (const auto &[pid, ppid] : matches) {
            bool child_of_match = false;
            for (const auto &m : matches)
                if (m.first == ppid) child_of_match = true;
            if (!child_of_match) found = pid;
        }
        return found;
    }

    bool segment(struct shmid_ds *ds = nullptr) const {
        int id = shmget(key_, 0, 0);
        if (id < 0) return false;
        struct shmid_ds tmp;
        if (shmctl(id, IPC_STAT, ds != nullptr ? ds : &tmp) != 0) return false;
        return true;
    }

    bool eventually(const std::function<bool()> &f, std::chrono::seconds limit = 60s) const {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return f();
    }

    static int count(const std::string &text, const std::string &what) {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }

    // Starts a detached server and checks that the launcher reported it up.
    void start_detached() {
        Result r = run({});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        ASSERT_TRUE(segment());
        ASSERT_TRUE(eventually([&] { return log().find("zavd started") != std::string::npos; }));
    }

    void stop_server() {
        Result r = run({"--stop"});
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_NE(r.out.find(" ok!\nServer stopped."), std::string::npos) << r.out;
        EXPECT_FALSE(segment());
        EXPECT_TRUE(eventually([&] { return server_pid() < 0; }));
    }

    zavtest::TmpDir dir_;
    int key_ = 0;
    std::string client_etc_;  // base directory of the control clients, when not etc()
};

// ---- options and exit codes ----------------------------------------------------

TEST_F(Zavd, EveryOptionPrintsItsTextAndExitsWithItsCode) {
    struct Case {
        std::vector<std::string> args;
        std::string extra_config;  // appended to server.cfg
        int code;
        std::string out;  // expected in standard output
        std::string err;  // expected in standard error
    };
    const std::vector<Case> cases = {
        {{"--help"}, "", 0, "Syntax:\nzavd [options]\nOptions:\n--help         Display this help information\n", ""},
        {{"--help"}, "", 0, "--verify       Check the configuration and exit\n", ""},
        {{"--help"}, "", 0, "Environment:\nZAVDIR         Directory of server.cfg (default /etc/zav)\nZAVLOGDIR", ""},
        {{"--help"}, "", 0, "Exit status:\n0 ", ""},
        {{"-h"}, "", 0, "--initdbconfig Copy settings from server.cfg to the database.\n", ""},
        {{"-help"}, "", 0, "--reload       Refresh running server, keeping all connectors open\n", ""},
        {{"--version"}, "", 0, "SSL support enabled, using OpenSSL version", ""},
        {{"-v"}, "", 0, "\n--\n", ""},
        {{"-version"}, "", 1, "Invalid option -version\nRun \"zavd --help\" for more information on options.\n", ""},
        {{"--bogus"}, "", 1, "Invalid option --bogus\nRun \"zavd --help\" for more information on options.\n", ""},
        {{"-fg", "foo"}, "", 1, "Invalid option foo\nRun \"zavd --help\" for more information on options.\nServer not started.\n", ""},
        {{"--seqno"}, "", 1, "", "Missing value for --seqno\n"},
        {{"--seqno", "12x", "--verify"}, "", 1, "Invalid option 12x\n", ""},
        {{"--seqno", "99999999999999999999", "--verify"}, "", 1, "Invalid option 99999999999999999999\n", ""},
        {{"--seqno", "5000000000", "--verify"}, "", 0, "Seqno will restart at 5000000000\n", ""},
        {{"--verify"}, "", 0, "The configuration is good (0 connectors).\n", ""},
        {{"-testing", "--yes", "--verify"}, "", 0, "", ""},
        {{"--verify"}, "CONNECTOR smpp <\nPROTOCOL=SMPP\n>\n", 1, "removing incorrect connector `smpp'", ""},
        {{"--verify"}, "CONNECTOR smpp <\nPROTOCOL=SMPP\n>\n", 1,
         "Could not create one or more connectors: the configuration has errors.\n", ""},
        {{"--verify"}, "PLUGIN p <\nINSTANCES=2\n>\n", 0, "", ""},
        {{"--verify"}, "NO_SUCH_KEY=1\n", 3, "", ""},
        {{"--verify"}, "BACKEND_DLR=nowhere\n", 1, "zavd: Can't find storage profile `nowhere'\n", ""},
        {{"--stop"}, "", 1, "About to stop zavd server... failed!\nIs server really running?\n", ""},
        {{"--refresh"}, "", 1, "Sending refresh signal to server... failed!\nIs server really running?\n", ""},
        {{"--reload"}, "", 1, "Sending refresh signal to server... failed!\nIs server really running?\n", ""},
        {{"--stop", "--refresh"}, "", 1, "Sending refresh signal", ""},
        {{"--upgradedb"}, "", 1, "", ""},
        {{"--initdbconfig"}, "", 1, "", ""},
    };
    for (const Case &c : cases) {
        write_config(c.extra_config);
        Result r = run(c.args);
        std::string what = ::testing::PrintToString(c.args) + " with " + ::testing::PrintToString(c.extra_config);
        EXPECT_EQ(r.code, c.code) << what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << what << "\n" << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << what << "\n" << r.err;
        EXPECT_FALSE(segment()) << what;
    }
}

TEST_F(Zavd, MissingConfigurationExitsThreeAndBadSpoolDirectoryOne) {
    unlink((etc() + "/server.cfg").c_str());
    Result r = run({"--verify"});
    EXPECT_EQ(r.code, 3) << r.out << r.err;

    // A spool directory that cannot be made (its parent is a file).
    std::ofstream(dir_.file("plainfile")) << "x";
    {
        std::ofstream f(etc() + "/server.cfg");
        f << "SPOOLDIR=" << dir_.file("plainfile/spool") << "\nSHMKEY=" << key_ << "\n";
    }
    r = run({});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Invalid spool directory: (missing, bad permissions, etc)\n"), std::string::npos) << r.out;
    EXPECT_FALSE(segment());
}

TEST_F(Zavd, SeqnoRestartsAtASixtyFourBitValue) {
    Result r = run({"--seqno", "5000000000", "--debug", "--exportxml"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Seqno will restart at 5000000000\n"), std::string::npos);
    EXPECT_NE(r.out.find("next sequence no is 5000000000 "), std::string::npos) << r.out;
    // The export wrote its file; a second export leaves it alone.
    std::string xml = zavtest::TmpDir::read(dir_.file("zav.xml"));
    EXPECT_NE(xml.find("<zav>"), std::string::npos);
    std::ofstream(dir_.file("zav.xml")) << "keep";
    r = run({"--exportxml"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(zavtest::TmpDir::read(dir_.file("zav.xml")), "keep");
}

// ---- the running server -------------------------------------------------------------

TEST_F(Zavd, DetachedServerIsControlledThroughItsSegment) {
    start_detached();
    struct shmid_ds ds;
    ASSERT_TRUE(segment(&ds));
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.shm_perm.uid, geteuid());
    const pid_t pid = server_pid();
    ASSERT_GT(pid, 0);

    // A second server refuses beside the first.
    Result second = run({"--fg"});
    EXPECT_EQ(second.code, 1);
    EXPECT_NE(second.out.find("Server could not be started. Is it already running?\n"
                              "Permission denied to shared memory segment with key=0x"),
              std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("Display existing segments with \"ipcs -m\".\n"), std::string::npos);
    EXPECT_EQ(server_pid(), pid);
    // The README quotes these lines for two servers without SHMKEY (key 0);
    // under this server's key they are what it prints.
    {
        const std::string readme = zavtest::TmpDir::read(std::string(ZAV_TEST_DATADIR) + "/../../../README.md");
        const std::string first = "    Server could not be started. Is it already running?\n";
        const size_t at = readme.find(first);
        ASSERT_NE(at, std::string::npos) << "the README does not quote the refusal";
        size_t end = at;
        for (int i = 0; i < 3 && end != std::string::npos; i++) end = readme.find('\n', end + 1);
        ASSERT_NE(end, std::string::npos);
        std::string quoted = readme.substr(at, end + 1 - at), text;
        std::istringstream lines(quoted);
        for (std::string line; std::getline(lines, line);) text += line.substr(line.rfind("    ", 0) == 0 ? 4 : 0) + "\n";
        char key[16];
        snprintf(key, sizeof key, "0x%08x", static_cast<unsigned>(key_));
        const size_t zero = text.find("key=0x00000000.");
        ASSERT_NE(zero, std::string::npos) << text;
        text.replace(zero + 4, 10, key);
        EXPECT_NE(second.out.find(text), std::string::npos) << text << "\n" << second.out;
    }

    Result r = run({"--reload"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("Sending refresh signal to server... ok!\nWaiting for refresh to complete"),
              std::string::npos);
    EXPECT_NE(r.out.find(" ok!\nServer refreshed.\n"), std::string::npos) << r.out;
    r = run({"--refresh"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(log().find("server_refresh: close all"), std::string::npos);
    ASSERT_TRUE(segment(&ds));
    EXPECT_EQ(ds.shm_perm.uid, geteuid());  // clients never take the segment over

    // A configuration that no longer loads: the refresh fails, the server
    // keeps running on the old one.  (The client reads its own copy: it
    // needs only the key.)
    client_etc_ = dir_.file("etc2");
    mkdir(client_etc_.c_str(), 0700);
    std::ofstream(client_etc_ + "/server.cfg") << "SPOOLDIR=" << spool() << "\nSHMKEY=" << key_ << "\n";
    write_config("NO_SUCH_KEY=1\n");
    r = run({"--reload"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(" failed!\nServer could not be refreshed.\n"), std::string::npos) << r.out;
    // A plugin section is taken up by a refresh.
    write_config("PLUGIN p <\n>\n");
    r = run({"--refresh"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(server_pid(), pid);
    write_config("");
    client_etc_.clear();

    // Two refreshes at once both finish and both succeed.
    Result a, b;
    std::thread ta([&] { a = run({"--reload"}); });
    std::thread tb([&] { b = run({"--refresh"}); });
    ta.join();
    tb.join();
    EXPECT_EQ(a.code, 0) << a.out;
    EXPECT_EQ(b.code, 0) << b.out;

    // SIGHUP reloads.
    const int before = count(log(), "server_refresh: re-create all");
    kill(pid, SIGHUP);
    EXPECT_TRUE(eventually([&] { return count(log(), "server_refresh: re-create all") > before; }));

    stop_server();
    EXPECT_NE(log().find("zavd will shut down"), std::string::npos);
}

TEST_F(Zavd, SigtermStopsAForegroundServerInOrder) {
    int out = open(dir_.file("fg.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    pid_t pid = spawn({"--fg"}, out, out);
    close(out);
    ASSERT_TRUE(eventually([&] { return log().find("zavd started") != std::string::npos; }));
    EXPECT_TRUE(segment());
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_code(pid, 120s), 0) << zavtest::TmpDir::read(dir_.file("fg.out"));
    EXPECT_FALSE(segment());
    const std::string l = log();
    EXPECT_LT(l.find("zavd started"), l.find("zavd will shut down"));
    EXPECT_EQ(zavtest::TmpDir::read(dir_.file("fg.out")).find("Sanitizer"), std::string::npos);
}

// A start-up that fails after the fork reaches the launching terminal
// with its message and exit code 1, and leaves no segment behind.
TEST_F(Zavd, StartupFailureReachesTheLauncherThroughThePipe) {
    // Run once so that the spool exists, then hold the message store's
    // LevelDB lock so that the next start cannot open it.
    start_detached();
    stop_server();
    char *error = nullptr;
    leveldb_options_t *opts = leveldb_options_create();
    leveldb_t *db = leveldb_open(opts, (spool() + "/leveldb/qe").c_str(), &error);
    ASSERT_NE(db, nullptr) << (error != nullptr ? error : "");

    Result r = run({});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Could not initialize message store, qe_db_init returned"), std::string::npos) << r.out;
    EXPECT_TRUE(eventually([&] { return server_pid() < 0; }));
    EXPECT_FALSE(segment());

    leveldb_close(db);
    leveldb_options_destroy(opts);
}

// ---- a start or reload that would lose a connector ----------------------------------

std::string connector(const std::string &name, const std::string &keys) {
    return "CONNECTOR " + name + " <\n" + keys + ">\n";
}

// Each fault that would have a server run without a connector, or route
// past one, refuses the start with the connector named on the terminal, and
// fails --verify too (but for a taken port, which only the start finds).
TEST_F(Zavd, AStartThatWouldLoseAConnectorFailsAndNamesIt) {
    zavtest::Listener holder("127.0.0.1");
    ASSERT_TRUE(holder.ok());
    const std::string in = "PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                           std::to_string(zavtest::free_tcp_port()) + "\n";
    const std::string out = "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                            std::to_string(zavtest::free_tcp_port()) + "\n";
    std::ofstream(etc() + "/users.txt") << "alice secret\nbob\n";
    std::ofstream(etc() + "/routing.txt") << ">4911 out\n>4912 nowhere\nin out\n";
    struct Case {
        std::string what;
        std::string config;
        std::string named;  // on the terminal
        bool verify_fails;
    };
    const std::vector<Case> cases = {
        {"a bad address", connector("in", in) + connector("out", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n"
                                                                 "ADDRESS=127.0.0.1:x\n"),
         "Could not create one or more connectors:\nconnector `out' was not created: invalid address format "
         "`127.0.0.1:x'\nServer not started.\nCheck your configuration for errors, \"zavd --verify\".\n",
         true},
        {"a bad protocol", connector("in", in) + connector("tap", "PROTOCOL=TAP\nTYPE=OUTGOING\nINSTANCES=1\n"),
         "connector `tap' was not created: Invalid protocol TAP, connectorname tap, exiting\n", true},
        {"a users file with a bad row", connector("in", in + "USERS=" + etc() + "/users.txt\n"),
         "connector `in': errors in the users file `" + etc() + "/users.txt'\n", true},
        {"a routing file naming no connector",
         "ROUTING=" + etc() + "/routing.txt\n" + connector("in", in) + connector("out", out),
         "routing file `" + etc() + "/routing.txt' row 2: connector `nowhere' does not exist\nServer not started.\n",
         true},
        {"a taken port",
         connector("in", "PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" + holder.port() + "\n"),
         "connector `in' cannot listen on 127.0.0.1:" + holder.port() + ": Address already in use\nServer not started.\n",
         false},
    };
    for (const Case &c : cases) {
        write_config(c.config);
        Result r = run({});
        EXPECT_EQ(r.code, 1) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.named), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_FALSE(segment()) << c.what;
        EXPECT_TRUE(eventually([&] { return server_pid() < 0; })) << c.what;
        Result v = run({"--verify"});
        EXPECT_EQ(v.code, c.verify_fails ? 1 : 0) << c.what << "\n" << v.out;
        // A check starts nothing, so it never says it did not.
        EXPECT_EQ(v.out.find("Server not started"), std::string::npos) << c.what << "\n" << v.out;
    }
}

// In the foreground the terminal hears of the start, with the number of
// connectors, and of the end.
TEST_F(Zavd, AForegroundServerSaysWhenItServesAndWhenItHasStopped) {
    write_config(connector("in", "PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                                     std::to_string(zavtest::free_tcp_port()) + "\n") +
                 connector("out", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                                      std::to_string(zavtest::free_tcp_port()) + "\n"));
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = spawn({"--fg"}, out[1], out[1]);
    close(out[1]);
    std::string said;
    auto read_until = [&](const std::string &line) {
        const auto end = Clock::now() + 60s;
        while (said.find(line) == std::string::npos && Clock::now() < end) {
            struct pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[512];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, static_cast<size_t>(n));
        }
        return said.find(line) != std::string::npos;
    };
    EXPECT_TRUE(read_until("zavd started: 2 connectors up.\n")) << said << log();
    Result stop = run({"--stop"});
    EXPECT_EQ(stop.code, 0) << stop.out;
    EXPECT_TRUE(read_until("zavd stopped.\n")) << said;
    EXPECT_EQ(wait_code(pid, 60s), 0);
    close(out[0]);
}

// A relative base directory is taken from where zavd starts: the users
// file named relative to it is read once, from the right place, by
// --verify and by a detached server.
TEST_F(Zavd, ARelativeBaseDirectoryFindsItsFiles) {
    std::ofstream(etc() + "/users.txt") << "alice secret\n";
    const std::string in = "PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                           std::to_string(zavtest::free_tcp_port()) + "\n";
    client_etc_ = "etc";  // relative to the directory zavd starts in
    write_config(connector("in", in + "USERS=users.txt\n"));
    Result good = run({"--verify"});
    EXPECT_EQ(good.code, 0) << good.out;
    EXPECT_NE(good.out.find("The configuration is good (1 connector).\n"), std::string::npos) << good.out;

    // And the server itself starts there and finds its users.
    start_detached();
    EXPECT_EQ(log().find("Errors when loading the users file"), std::string::npos) << log();
    stop_server();
    client_etc_.clear();
}

// A reload cannot move a listening connector: a changed ADDRESS is listed
// as left out (the old port keeps listening), and what --verify refuses in
// a connector a reload refuses too, keeping the connector as it was.
TEST_F(Zavd, AReloadListsAChangedListeningAddressAndRefusesWhatVerifyRefuses) {
    const int was = zavtest::free_tcp_port();
    const std::string keys = "PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\n";
    write_config(connector("in", keys + "ADDRESS=127.0.0.1:" + std::to_string(was) + "\n"));
    start_detached();

    const int now = zavtest::free_tcp_port();
    write_config(connector("in", keys + "ADDRESS=127.0.0.1:" + std::to_string(now) + "\n"));
    Result moved = run({"--reload"});
    EXPECT_EQ(moved.code, 1) << moved.out;
    EXPECT_NE(moved.out.find(" incomplete!\nServer refreshed, except for:\nconnector `in': ADDRESS 127.0.0.1:" +
                             std::to_string(now) + " (it listens on 127.0.0.1:" + std::to_string(was) +
                             " until the server is restarted)\n"),
              std::string::npos)
        << moved.out;
    int fd = zavtest::dial_loopback(was);
    EXPECT_GE(fd, 0) << "the old port no longer listens";
    if (fd >= 0) close(fd);

    struct Case {
        std::string what, keys, reason;
    };
    const Case cases[] = {
        {"a port that is no number", keys + "ADDRESS=127.0.0.1:x\n", "invalid address format `127.0.0.1:x'"},
        {"a key of another protocol", keys + "ADDRESS=127.0.0.1:" + std::to_string(was) + "\nWINDOWSIZE=5\nDSN=1\n",
         "DSN"},
    };
    for (const Case &c : cases) {
        write_config(connector("in", c.keys));
        Result v = run({"--verify"});
        EXPECT_EQ(v.code, 1) << c.what << "\n" << v.out;
        Result r = run({"--reload"});
        EXPECT_EQ(r.code, 1) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find("Server refreshed, except for:\nconnector `in' keeps its previous configuration: "),
                  std::string::npos)
            << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << c.what << "\n" << r.out;
    }
    // Still there, on its old port.
    fd = zavtest::dial_loopback(was);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    write_config(connector("in", keys + "ADDRESS=127.0.0.1:" + std::to_string(was) + "\n"));
    Result back = run({"--reload"});
    EXPECT_EQ(back.code, 0) << back.out;
    stop_server();
}

// A reload that cannot apply a connector says so, not "Server refreshed.";
// a connector that cannot listen yet is tried again, and listens once its
// port is free.
TEST_F(Zavd, AReloadSaysWhatItLeftOutAndAListenerComesUpOnceItsPortIsFree) {
    const std::string out = "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                            std::to_string(zavtest::free_tcp_port()) + "\n";
    write_config(connector("out", out));
    start_detached();

    auto holder = std::make_unique<zavtest::Listener>("127.0.0.1");
    ASSERT_TRUE(holder->ok());
    const std::string port = holder->port();
    client_etc_ = dir_.file("etc2");
    mkdir(client_etc_.c_str(), 0700);
    std::ofstream(client_etc_ + "/server.cfg") << "SPOOLDIR=" << spool() << "\nSHMKEY=" << key_ << "\n";
    write_config(connector("out", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:x\n") +
                 connector("in", "PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" + port + "\n"));
    Result r = run({"--reload"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(" incomplete!\nServer refreshed, except for:\nconnector `out' keeps its previous configuration: "
                         "invalid address format `127.0.0.1:x'\n"
                         "connector `in' cannot listen on 127.0.0.1:" + port + ": Address already in use\n"
                         "The log says why.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Server refreshed.\n"), std::string::npos) << r.out;

    holder.reset();
    EXPECT_TRUE(eventually([&] { return log().find("connector `in' listens on 127.0.0.1:" + port + " now") !=
                                        std::string::npos; }))
        << log();
    const int fd = zavtest::dial_loopback(std::stoi(port));
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);

    // Everything applies now.
    write_config(connector("out", out) +
                 connector("in", "PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" + port + "\n"));
    r = run({"--reload"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find(" ok!\nServer refreshed.\n"), std::string::npos) << r.out;
    client_etc_.clear();
    stop_server();
}

// ---- segments that are not the server's ----------------------------------------------

TEST_F(Zavd, ForeignSegmentIsNeverAdopted) {
    // Same user, but open to everyone: refused and left as it is.
    int id = shmget(key_, 1000, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(id, 0);
    Result r = run({"--fg"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("Server could not be started. Is it already running?"), std::string::npos);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);
    // A control client does not write to it either.
    unsigned char *p = static_cast<unsigned char *>(shmat(id, nullptr, 0));
    ASSERT_NE(p, reinterpret_cast<unsigned char *>(-1));
    p[0] = 1;
    r = run({"--stop"});
    EXPECT_NE(r.out.find(" failed!\nIs server really running?"), std::string::npos) << r.out;
    EXPECT_EQ(p[0], 1);
    shmdt(p);
    shmctl(id, IPC_RMID, nullptr);

    if (geteuid() == 0) {
        // Another user's 0600 segment.
        id = shmget(key_, 1000, IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_GE(id, 0);
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        ds.shm_perm.uid = 65534;
        ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
        r = run({"--fg"});
        EXPECT_EQ(r.code, 1) << r.out;
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_perm.uid, 65534u);
        shmctl(id, IPC_RMID, nullptr);
    }

    // A stale segment of our own that nothing is attached to is replaced.
    id = shmget(key_, 1000, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    start_detached();
    stop_server();
}

// ---- the process harness of the end-to-end tests ----------------------------------

// Two foreground servers side by side, each in its own folder with its own
// key; one is stopped by its control client, the other killed with SIGKILL
// and started again on the same spool beside the stale segment it left.
TEST(ZavdProcess, ServersSideBySideStopAndSurviveAKill) {
    zavtest::TmpDir a_dir, b_dir;
    zavtest::ZavdProcess a(a_dir.path()), b(b_dir.path());
    ASSERT_NE(a.shmkey(), b.shmkey());
    a.write_config("EXPIRE_INTERVAL=1\n");
    ASSERT_TRUE(a.start()) << a.output() << a.log();
    ASSERT_TRUE(b.start()) << b.output() << b.log();
    EXPECT_TRUE(a.running());
    EXPECT_GT(a.pid(), 0);
    EXPECT_NE(a.log().find("zavd started"), std::string::npos);

    EXPECT_EQ(a.stop(), 0) << a.stop_output() << a.output();
    EXPECT_NE(a.stop_output().find("Server stopped."), std::string::npos) << a.stop_output();
    EXPECT_FALSE(a.running());
    EXPECT_EQ(a.stop(), -1);  // nothing left to stop

    // The server's fork helper dies with it: the segment is free at once,
    // not at the helper's next look at its parent (a second or more).
    const auto killed = Clock::now();
    b.kill9();
    EXPECT_LT(Clock::now() - killed, 1s);
    EXPECT_FALSE(b.running());
    EXPECT_GE(shmget(b.shmkey(), 0, 0), 0);  // left behind, as after a crash
    ASSERT_TRUE(b.start()) << b.output() << b.log();
    EXPECT_TRUE(b.running());
    EXPECT_EQ(b.stop(), 0) << b.stop_output() << b.output();
    EXPECT_EQ(b.output().find("Sanitizer"), std::string::npos) << b.output();
    EXPECT_LT(shmget(b.shmkey(), 0, 0), 0);
}

TEST(ZavdProcess, StartFailsWhenTheServerCannotStart) {
    zavtest::TmpDir dir;
    zavtest::ZavdProcess z(dir.path());
    z.write_config("NO_SUCH_KEY=1\n");
    EXPECT_FALSE(z.start(30000));
    EXPECT_FALSE(z.running());
}

TEST(ZavdProcess, FreePortsAndKeysDiffer) {
    const int p1 = zavtest::free_tcp_port(), p2 = zavtest::free_tcp_port();
    EXPECT_GT(p1, 0);
    EXPECT_GT(p2, 0);
    EXPECT_NE(zavtest::unique_shmkey(), zavtest::unique_shmkey());
}

}  // namespace
