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

}  // namespace
