// The replay runner end to end: a road recorded by zavd (an SMPP client,
// zavsink as the centre, receipts back) is replayed by the replayrig
// program against a fresh zavd that plays no part but its own: the runner
// is the client and the centre.  The unedited logs replay clean; a log
// edited to expect another text fails the run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/peerkit.h"
#include "support/smppclient.h"
#include "support/smppgateway.h"
#include "support/tmpdir.h"

namespace {

namespace fs = std::filesystem;

std::string read(const std::string &p) { return zavtest::TmpDir::read(p); }

// Runs a program with the environment given and returns its exit status;
// its output goes to out.
int run(const std::vector<std::string> &args, const std::vector<std::string> &env, const std::string &out) {
    const pid_t pid = fork();
    if (pid == 0) {
        FILE *f = fopen(out.c_str(), "w");
        if (f != nullptr) {
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
        }
        std::vector<char *> a, e;
        for (const auto &s : args) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        for (const auto &s : env) e.push_back(const_cast<char *>(s.c_str()));
        e.push_back(nullptr);
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The answers to receipts (deliver_sm_resp, data_sm_resp) that a PDU log
// has as way ("Read" or "Write").
int answers(const std::string &log, const std::string &way) {
    const std::regex answer(" " + way + " op:0x80000(005|103) ");
    return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), answer), std::sregex_iterator()));
}

class ReplayRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gw_ = new zavtest::SmppGateway("", "PDULOG=1\n", "PDULOG=1\n");
        ASSERT_TRUE(gw_->start()) << gw_->zavd().output();
        {
            zavtest::SmppClient client;
            ASSERT_TRUE(client.connect(gw_->port()));
            ASSERT_EQ(client.bind(gw_->user, gw_->password), 0u);
            // One message at a time, each until its receipt is answered on
            // both sides: the runner replays the log line by line, so the
            // road recorded must have one order of the server's writes on
            // each session, not whichever of two messages' steps came first.
            for (int i = 0; i < 3; i++) {
                zavtest::SmppMessage m;
                m.text = "replay " + std::to_string(i);
                ASSERT_EQ(client.submit(m).size(), 1u);
                ASSERT_TRUE(client.wait_answered(20000));
                ASSERT_TRUE(client.wait_receipts(i + 1, 30000)) << gw_->error_lines();
                ASSERT_TRUE(zavtest::wait_for([&] {
                    return answers(gw_->zavd().log("pdu.smppout"), "Write") > i &&
                           answers(gw_->zavd().log("pdu.smppin"), "Read") > i;
                })) << gw_->zavd().log("pdu.smppout") << gw_->zavd().log("pdu.smppin");
            }
            ASSERT_TRUE(client.unbind());
        }
        ASSERT_EQ(gw_->zavd().stop(), 0);
        ready_ = true;
    }
    static void TearDownTestSuite() {
        delete gw_;
        gw_ = nullptr;
    }

    // A fresh base directory with the recorded configuration (its own
    // spool and log), the recorded PDU logs (edited by edit) and a probe
    // of its own; then replayrig.  Its exit status.
    int replay(const std::function<void(std::string *)> &edit, std::string *output) {
        zavtest::TmpDir base;
        std::string cfg = read(gw_->zavd().dir() + "/server.cfg");
        cfg = std::regex_replace(cfg, std::regex("SPOOLDIR=[^\n]*"), "SPOOLDIR=" + base.path() + "/spool");
        base.write("server.cfg", cfg);
        for (const char *f : {"users.txt"})
            if (fs::exists(gw_->zavd().dir() + "/" + f)) base.write(f, read(gw_->zavd().dir() + "/" + f));
        fs::create_directories(base.path() + "/logs");
        for (const char *f : {"pdu.smppin", "pdu.smppout"}) {
            std::string text = read(gw_->zavd().dir() + "/log/" + f);
            // The client's bind password is logged as "*": the runner is
            // given it by name.
            text = std::regex_replace(text, std::regex("(Read op:0x00000009 \\(BIND_TRANSCEIVER\\).*) PASSWORD:\\*"),
                                      "$1 PASSWORD:$$pw");
            if (edit) edit(&text);
            std::ofstream(base.path() + "/logs/" + f) << text;
        }
        // The runner's liveness probe: the server's SMPP port answers.
        fs::create_directories(base.path() + "/bin");
        const std::string probe = base.path() + "/bin/zavstat";
        std::ofstream(probe) << "#!/bin/bash\nexec 3<>/dev/tcp/127.0.0.1/" << gw_->port() << " || exit 1\n";
        chmod(probe.c_str(), 0755);
        std::vector<std::string> env = {"ZAVDIR=" + base.path(), "PATH=" + base.path() + "/bin:/usr/bin:/bin",
                                        "REPLAYRIG_TIMEOUT_MS=20000",
                                        "REPLAYRIG_VALUE_pw=" + gw_->password};
        for (const char *k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *v = getenv(k)) env.push_back(std::string(k) + "=" + v);
        const int rc = run({std::string(ZAV_BINARY_DIR) + "/replayrig", "--logdir", base.path() + "/logs", "--zavd",
                            std::string(ZAV_BINARY_DIR) + "/zavd"},
                           env, base.path() + "/replayrig.out");
        *output = read(base.path() + "/replayrig.out");
        return rc;
    }

    static inline zavtest::SmppGateway *gw_ = nullptr;
    static inline bool ready_ = false;
};

TEST_F(ReplayRoad, TheRecordedRoadReplaysClean) {
    ASSERT_TRUE(ready_);
    std::string out;
    EXPECT_EQ(replay(nullptr, &out), 0) << out;
    // The success says how much it rests on.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("replayrig: (\\d+) PDUs compared, all matched\n"))) << out;
    EXPECT_GT(std::stol(m[1]), 0) << out;
}

// Every logged length edited into "*": any length is accepted, and the
// fields are compared as before.
TEST_F(ReplayRoad, ALogWhoseLengthsAreAnyReplaysClean) {
    ASSERT_TRUE(ready_);
    std::string out;
    EXPECT_EQ(replay([](std::string *t) { *t = std::regex_replace(*t, std::regex("datalen:[0-9]+"), "datalen:*"); },
                     &out),
              0)
        << out;
}

TEST_F(ReplayRoad, AnotherTextFailsTheRun) {
    ASSERT_TRUE(ready_);
    std::string out;
    // zavd is to write "replay 1" to the centre; the edited log expects
    // other bytes there (the client still sends "replay 1").
    const int rc = replay(
        [](std::string *t) {
            std::istringstream in(*t);
            std::string out, line;
            while (std::getline(in, line)) {
                if (line.find("(smppout,") != std::string::npos && line.find(" Write ") != std::string::npos)
                    line = std::regex_replace(line, std::regex("SHORTMESSAGE:7265706C61792031"),
                                              "SHORTMESSAGE:7265706C61792039");
                out += line + "\n";
            }
            *t = out;
        },
        &out);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("*** "), std::string::npos) << out;
}

TEST_F(ReplayRoad, AnEmptyLogDirectoryComparesNothingAndFails) {
    ASSERT_TRUE(ready_);
    std::string out;
    EXPECT_EQ(replay([](std::string *t) { t->clear(); }, &out), 1) << out;
    EXPECT_NE(out.find("nothing compared"), std::string::npos) << out;
}

}  // namespace

namespace {

TEST(ReplayCommandLine, UsageAndDirectoryErrors) {
    zavtest::TmpDir dir;
    const std::string bin = std::string(ZAV_BINARY_DIR) + "/replayrig";
    const std::vector<std::string> env = {"ZAVDIR=" + dir.path(), "PATH=/usr/bin:/bin"};
    struct Case {
        std::vector<std::string> args;
        const char *says;
        int code = 1;
    };
    const char *const kUsage = "usage: replayrig [-h/--help] [-v]... [--zavd path] --logdir dir\n";
    const Case cases[] = {
        {{bin}, kUsage},
        // The help is asked for: it exits 0.
        {{bin, "-h"}, kUsage, 0},
        {{bin, "--help"}, "  --zavd path   the server program to start", 0},
        {{bin, "--help"}, "REPLAYRIG_VALUE_<name>", 0},
        {{bin, "--help"}, "it\n                               needs a client.cfg", 0},
        {{bin, "--logdir", dir.path(), "extra"}, kUsage},
        {{bin, "--logdir", ""}, "Parameter `--logdir' cannot be empty."},
        {{bin, "--logdir", dir.path() + "/none"}, "as given by parameter `--logdir'"},
        // No server.cfg in the base directory.
        {{bin, "--logdir", dir.path()}, "Cannot create configuration object."},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run(c.args, env, dir.path() + "/out"), c.code) << c.says;
        EXPECT_NE(read(dir.path() + "/out").find(c.says), std::string::npos) << read(dir.path() + "/out");
    }
}

}  // namespace

namespace {

// A probe that cannot succeed (here: no client.cfg for zavstat) is shown
// with what it said, not taken in silence for a server that did not start.
TEST(ReplayCommandLine, AFailedStartShowsWhatTheProbeSaid) {
    zavtest::TmpDir dir;
    dir.write("server.cfg", "");
    fs::create_directories(dir.path() + "/logs");
    fs::create_directories(dir.path() + "/bin");
    const std::string probe = dir.path() + "/bin/zavstat";
    std::ofstream(probe) << "#!/bin/sh\necho \"client_config_read: could not open file \\`$ZAVDIR/client.cfg'\" >&2\n"
                            "exit 4\n";
    chmod(probe.c_str(), 0755);
    // A server that ends at once: the runner stops probing.
    const std::string zavd = dir.path() + "/bin/zavd";
    std::ofstream(zavd) << "#!/bin/sh\nexit 0\n";
    chmod(zavd.c_str(), 0755);
    std::vector<std::string> env = {"ZAVDIR=" + dir.path(), "PATH=" + dir.path() + "/bin:/usr/bin:/bin"};
    for (const char *k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *v = getenv(k)) env.push_back(std::string(k) + "=" + v);
    EXPECT_EQ(run({std::string(ZAV_BINARY_DIR) + "/replayrig", "--logdir", dir.path() + "/logs", "--zavd", zavd}, env,
                  dir.path() + "/out"),
              1);
    const std::string out = read(dir.path() + "/out");
    EXPECT_NE(out.find("the probe zavstat last exited with status 4, saying:\nclient_config_read: could not open file `" +
                       dir.path() + "/client.cfg'"),
              std::string::npos)
        << out;
}

}  // namespace
