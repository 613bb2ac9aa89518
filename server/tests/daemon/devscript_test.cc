// scripts/dev.sh run as a developer uses it from a second terminal: its
// control commands (--verify, --reload, --stop) run the zavd already built
// on the run's settings and act on the running server at once; they never
// install packages or build.  The script runs from a copy of the tree's
// layout (scripts/, server/etc/, build/release/server/zavd) whose
// configuration names the test server's own control key, with stand-ins
// for the package and build tools that note every call and fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/peerkit.h"
#include "support/sampleconf.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using zavtest::TmpDir;

const std::string kDevScript = std::string(ZAV_TEST_DATADIR) + "/../../../scripts/dev.sh";

TEST(DevScript, ControlCommandsActOnTheRunningServerWithoutInstallingOrBuilding) {
    TmpDir server_dir, top;
    zavtest::ZavdProcess zavd(server_dir.path());
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    namespace fs = std::filesystem;
    fs::create_directories(top.file("scripts"));
    fs::create_directories(top.file("server/etc"));
    fs::create_directories(top.file("build/release/server"));
    fs::create_directories(top.file("bin"));
    fs::copy_file(kDevScript, top.file("scripts/dev.sh"));
    fs::copy_file(zavtest::kSampleEtc + "../../scripts/packages.txt", top.file("scripts/packages.txt"));
    fs::create_symlink(std::string(ZAV_BINARY_DIR) + "/zavd", top.file("build/release/server/zavd"));
    top.write("server/etc/server.cfg", zavd.shmkey_line());
    for (const char *tool : {"dpkg-query", "apt-get", "sudo", "cmake", "ninja"}) {
        const std::string path =
            top.write(std::string("bin/") + tool, "#!/bin/sh\necho " + std::string(tool) + " >> " + top.file("calls") +
                                                      "\nexit 1\n");
        chmod(path.c_str(), 0755);
    }
    auto dev = [&](const std::string &option) {
        return zavtest::program_output({"env", "PATH=" + top.file("bin") + ":/usr/bin:/bin",
                                        "ZAV_RUNDIR=" + top.file("run"), "sh", "-c",
                                        top.file("scripts/dev.sh") + " run " + option + " 2>&1; echo exit $?"});
    };

    const std::string verify = dev("--verify");
    EXPECT_NE(verify.find("The configuration is good (0 connectors).\n"), std::string::npos) << verify;
    EXPECT_NE(verify.find("exit 0\n"), std::string::npos) << verify;
    const std::string reload = dev("--reload");
    EXPECT_NE(reload.find(" ok!\nServer refreshed.\nexit 0\n"), std::string::npos) << reload << zavd.log();
    const std::string stop = dev("--stop");
    EXPECT_NE(stop.find(" ok!\nServer stopped.\nexit 0\n"), std::string::npos) << stop;
    EXPECT_TRUE(zavtest::wait_for([&] { return !zavd.running(); })) << zavd.output();
    EXPECT_EQ(TmpDir::read(top.file("calls")), "");
}

// The layout of the tree that dev.sh expects, copied into top, with
// stand-ins in top/bin for the package tools, cmake and ninja (each notes
// its arguments in top/calls; dpkg-query finds every package installed)
// and, in build/release/server, for the programs run starts: zavd says
// what it was given and ends at once, zavsink says "Starting" and waits.
void fake_tree(const TmpDir &top) {
    namespace fs = std::filesystem;
    for (const char *d : {"scripts", "server/etc", "build/release/server", "bin"}) fs::create_directories(top.file(d));
    fs::copy_file(kDevScript, top.file("scripts/dev.sh"));
    fs::copy_file(zavtest::kSampleEtc + "../../scripts/packages.txt", top.file("scripts/packages.txt"));
    auto script = [&](const std::string &name, const std::string &body) {
        chmod(top.write(name, "#!/bin/sh\n" + body).c_str(), 0755);
    };
    for (const char *tool : {"apt-get", "sudo", "cmake", "ninja"})
        script(std::string("bin/") + tool, "echo " + std::string(tool) + " \"$*\" >> " + top.file("calls") + "\n");
    script("bin/dpkg-query", "echo 'install ok installed'\n");
    script("build/release/server/zavd", "echo zavd \"$*\"\n");
    script("build/release/server/zavsink", "echo Starting\nexec sleep 60\n");
    top.write("scripts/http-sink.py", "import time\nprint('Starting', flush=True)\ntime.sleep(60)\n");
}

std::string dev_in(const TmpDir &top, const std::string &args) {
    return zavtest::program_output({"env", "PATH=" + top.file("bin") + ":/usr/bin:/bin", "ZAV_RUNDIR=" + top.file("run"),
                                    "sh", "-c", top.file("scripts/dev.sh") + " " + args + " 2>&1; echo exit $?"});
}

// Without a command, or with --help, the script says what each command
// does and does nothing else.
TEST(DevScript, NoCommandOrHelpPrintsTheUsageAndRunsNothing) {
    TmpDir top;
    fake_tree(top);
    const std::string none = dev_in(top, "");
    EXPECT_NE(none.find("usage: scripts/dev.sh deps|test|build|run"), std::string::npos) << none;
    EXPECT_NE(none.find("\nexit 2\n"), std::string::npos) << none;
    const std::string help = dev_in(top, "--help");
    EXPECT_NE(help.find("\nexit 0\n"), std::string::npos) << help;
    for (const char *named : {"--stop", "--reload", "--refresh", "--verify", "ZAV_RUNDIR", "deps", "test", "build"})
        EXPECT_NE(help.find(named), std::string::npos) << named << "\n" << help;
    EXPECT_EQ(TmpDir::read(top.file("calls")), "");
}

// run builds every program the README runs, and a second run keeps what
// the centres recorded in the first.
TEST(DevScript, RunBuildsEveryProgramAndKeepsTheCentresRecords) {
    TmpDir top;
    fake_tree(top);
    const std::string first = dev_in(top, "run");
    EXPECT_NE(first.find("zavd --fg\nexit 0\n"), std::string::npos) << first;
    const std::string calls = TmpDir::read(top.file("calls"));
    for (const char *program : {"zavd", "zavsink", "zavsend", "zavclient", "zavstat", "zavpdu", "zavlfa", "replayrig"})
        EXPECT_NE(calls.find(std::string(" ") + program), std::string::npos) << program << "\n" << calls;
    EXPECT_EQ(calls.find("_test"), std::string::npos) << calls;

    const std::string record = top.file("run/log/zavsink.log");
    const std::string taken = "1 12345 4915112345678 0 0 48656C6C6F\n";
    std::ofstream(record, std::ios::app) << taken;
    const std::string second = dev_in(top, "run");
    EXPECT_NE(second.find("zavd --fg\nexit 0\n"), std::string::npos) << second;
    const std::string kept = TmpDir::read(record);
    EXPECT_NE(kept.find(taken), std::string::npos) << kept;
    EXPECT_EQ(kept.rfind("Starting"), kept.size() - std::string("Starting\n").size()) << kept;
}

}  // namespace

namespace {

// The two helper scripts answer --help with their usage and exit 0, and
// take nothing else for their argument: the benchmark builds nothing and
// the web service starts no server for a word it does not know (a stand-in
// for the build tools notes any call and fails).
TEST(DevScript, HelperScriptsAnswerHelpWithoutDoingTheirWork) {
    TmpDir top;
    for (const char *tool : {"cmake", "ninja", "wrk"}) {
        const std::string path =
            top.write(std::string("bin/") + tool, "#!/bin/sh\necho " + std::string(tool) + " >> " + top.file("calls") +
                                                      "\nexit 1\n");
        chmod(path.c_str(), 0755);
    }
    const std::string scripts = std::string(ZAV_TEST_DATADIR) + "/../../../scripts/";
    auto run = [&](const std::string &command) {
        return zavtest::program_output({"env", "PATH=" + top.file("bin") + ":/usr/bin:/bin", "sh", "-c",
                                        command + " 2>&1; echo exit $?"});
    };
    struct Row {
        std::string command, says, status;
    } const rows[] = {
        {scripts + "http-bench.sh --help", "usage: scripts/http-bench.sh [seconds]\n", "exit 0\n"},
        {scripts + "http-bench.sh -h", "usage: scripts/http-bench.sh [seconds]\n", "exit 0\n"},
        {scripts + "http-bench.sh --bogus", "usage: scripts/http-bench.sh [seconds]\n", "exit 2\n"},
        {scripts + "http-bench.sh 5 6", "usage: scripts/http-bench.sh [seconds]\n", "exit 2\n"},
        {"python3 " + scripts + "http-sink.py --help", "Usage: http-sink.py [port]", "exit 0\n"},
        {"python3 " + scripts + "http-sink.py --bogus", "usage: http-sink.py [port]\n", "exit 2\n"},
    };
    for (const Row &row : rows) {
        const std::string out = run(row.command);
        EXPECT_NE(out.find(row.says), std::string::npos) << row.command << "\n" << out;
        EXPECT_NE(out.find(row.status), std::string::npos) << row.command << "\n" << out;
        EXPECT_EQ(out.find("Traceback"), std::string::npos) << row.command << "\n" << out;
    }
    EXPECT_EQ(TmpDir::read(top.file("calls")), "") << "a build tool was run";
}

}  // namespace
