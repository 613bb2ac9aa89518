// Time rotation in the real zavd: with a period of a few seconds, every
// object file that the rotation walks (a connector's connector and PDU
// files, a connector group's file, a plugin's file) gets its stamped
// predecessor at the turn of the period, as the general file does, and the
// PDU log tools read the stamped set with the current file as one road.  A
// reload keeps the walk right: a group added by it is rotated, and a
// connector that got a period of its own leaves the walk.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "support/peerkit.h"
#include "support/program_symbols.h"
#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using namespace std::chrono_literals;
using zavtest::TmpDir;

constexpr int kPeriod = 3;  // seconds

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

long count(const std::string &text, const std::regex &what) {
    return std::distance(std::sregex_iterator(text.begin(), text.end(), what), std::sregex_iterator());
}

class Road {
public:
    Road()
        : in_port_(zavtest::free_tcp_port()),
          sink_port_(zavtest::free_tcp_port()),
          sink_(sink_port_, {"--dlr", "--record", dir_.file("sink.record")}),
          zavd_(dir_.path()) {
        zavd_.write_file("users.txt", "alice secret1\n");
        configure("smppin grp\n", "", "");
    }

    // The routing file, what the outgoing connector's section adds and
    // further sections.
    void configure(const std::string &routing, const std::string &out_extra, const std::string &sections) {
        zavd_.write_file("routing.txt", routing);
        zavd_.write_config("ROUTING=" + dir_.file("routing.txt") + "\nROTATELOGS=" + std::to_string(kPeriod) +
                           "\n"
                           "PLUGIN hooklog <\nLIBRARY=" ZAV_PLUGIN_LIBDIR "/hooklog.so\n>\n"
                           "CONNECTORGROUP grp <\nTYPE=LB\nCONNECTOR=smppout\n>\n" +
                           sections +
                           "CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                           std::to_string(in_port_) + "\nUSERS=" + dir_.file("users.txt") +
                           "\nPDULOG=1\nPLUGIN=hooklog\n>\n"
                           "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                           std::to_string(sink_port_) + "\nUSERNAME=zav\nPASSWORD=zavpw\nPDULOG=1\n" + out_extra +
                           ">\n");
    }

    bool start() { return sink_.start() && zavd_.start(); }

    // One client session: bind, one message to dest, its receipt, unbind.
    void session(const std::string &dest) {
        zavtest::SmppClient client;
        ASSERT_TRUE(client.connect(in_port_));
        ASSERT_EQ(client.bind("alice", "secret1"), 0u) << zavd_.log();
        zavtest::SmppMessage m;
        m.source = "4900000000";
        m.destination = dest;
        m.text = "rotation " + dest;
        ASSERT_EQ(client.submit(m).size(), 1u);
        ASSERT_TRUE(client.wait_receipts(1, 30000)) << zavd_.log();
        EXPECT_EQ(client.receipts().at(0).stat, "DELIVRD");
        EXPECT_TRUE(client.unbind());
    }

    std::string logdir() const { return zavd_.dir() + "/log"; }

    // The stamped predecessors of a log file (name "." and fourteen
    // digits), oldest first.
    std::vector<std::string> stamped(const std::string &name) const {
        std::vector<std::string> out;
        const std::regex form(std::regex_replace(name, std::regex(R"([.])"), R"(\.)") + R"(\.[0-9]{14})");
        if (DIR *d = opendir(logdir().c_str())) {
            while (struct dirent *e = readdir(d))
                if (std::regex_match(e->d_name, form)) out.emplace_back(e->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Every stamped predecessor's text, joined, oldest first.
    std::string stamped_text(const std::string &name) const {
        std::string out;
        for (const std::string &f : stamped(name)) out += TmpDir::read(logdir() + "/" + f);
        return out;
    }

    // The PDU log tools over the stamped files of a connector and its
    // current file, as an operator hands them over.
    std::string tool(const std::string &program, const std::string &args, const std::string &connector) const {
        std::string files;
        for (const std::string &f : stamped("pdu." + connector))
            files += (program == "zavpdu" ? " -f " : " ") + logdir() + "/" + f;
        files += (program == "zavpdu" ? " -f " : " ") + logdir() + "/pdu." + connector;
        return zavtest::command_output("ZAVDIR=" + zavd_.dir() + " " + ZAV_BINARY_DIR + "/" + program + " " + args +
                                       files + " 2>&1");
    }

    zavtest::ZavdProcess &zavd() { return zavd_; }

private:
    TmpDir dir_;
    int in_port_, sink_port_;
    zavtest::SinkProcess sink_;
    zavtest::ZavdProcess zavd_;
};

// The object files the walk renames, each of which the first session
// writes to.
const std::vector<std::string> kWalked = {"pdu.smppin", "pdu.smppout", "connector.smppin", "connector.smppout",
                                          "group.grp", "plugin.hooklog"};

TEST(LogRotateRoad, EveryObjectFileGetsItsStampedPredecessorAndTheToolsReadTheSet) {
    Road road;
    ASSERT_TRUE(road.start()) << road.zavd().output() << road.zavd().log();
    ASSERT_NO_FATAL_FAILURE(road.session("4917000001"));
    // The first session is written; once the period turned its lines are
    // in stamped files only, and the current files (if any) hold none.
    const bool rotated = zavtest::wait_for(
        [&] {
            for (const std::string &f : kWalked)
                if (road.stamped(f).empty()) return false;
            return !has(road.zavd().log("pdu.smppin"), "4917000001") &&
                   !has(road.zavd().log("plugin.hooklog"), "4917000001");
        },
        std::chrono::seconds(10 * kPeriod));
    std::string seen;
    for (const std::string &f : kWalked)
        seen += f + ": " + std::to_string(road.stamped(f).size()) + " stamped\n";
    ASSERT_TRUE(rotated) << seen;
    EXPECT_FALSE(road.stamped("general").empty());
    // What each object wrote is in its own stamped files.
    EXPECT_TRUE(has(road.stamped_text("pdu.smppin"), "SUBMIT_SM")) << road.stamped_text("pdu.smppin");
    EXPECT_TRUE(has(road.stamped_text("pdu.smppout"), "SUBMIT_SM")) << road.stamped_text("pdu.smppout");
    EXPECT_TRUE(has(road.stamped_text("group.grp"), "to smppout")) << road.stamped_text("group.grp");
    EXPECT_TRUE(has(road.stamped_text("plugin.hooklog"), "hooklog: before_receive 4917000001"))
        << road.stamped_text("plugin.hooklog");

    ASSERT_NO_FATAL_FAILURE(road.session("4917000002"));
    // The second session's end is logged (in whichever file is current).
    ASSERT_TRUE(zavtest::wait_for([&] {
        const std::string all = road.stamped_text("pdu.smppin") + road.zavd().log("pdu.smppin");
        return count(all, std::regex("Disconnected from")) == 2;
    }));

    // zavpdu reads the stamped set and the current file as one log: both
    // sessions of the client, the older first.
    const std::string pdu = road.tool("zavpdu", "-c alice", "smppin");
    const size_t first = pdu.find("4917000001"), second = pdu.find("4917000002");
    ASSERT_NE(first, std::string::npos) << pdu;
    ASSERT_NE(second, std::string::npos) << pdu;
    EXPECT_LT(first, second) << pdu;
    const std::regex bind(R"(\(BIND_TRANSCEIVER\) .*SYSTEMID:alice)");
    EXPECT_EQ(count(pdu, bind), 2) << pdu;
    // zavlfa over the same files: both sessions' requests (bind, submission
    // and unbind each) are measured.
    const std::string lfa = road.tool("zavlfa", "", "smppin");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lfa, m, std::regex("Total incoming roundtrips on connector smppin: ([0-9]+)"))) << lfa;
    EXPECT_EQ(m[1], "6") << lfa;
    EXPECT_EQ(road.zavd().stop(), 0);
}

TEST(LogRotateRoad, AReloadKeepsTheWalkRight) {
    Road road;
    ASSERT_TRUE(road.start()) << road.zavd().output() << road.zavd().log();
    // A new group carries the traffic; the outgoing connector gets a period
    // of its own (an hour), which takes its files out of the global walk.
    road.configure("smppin grp2\n", "ROTATELOGS=1h\n", "CONNECTORGROUP grp2 <\nTYPE=LB\nCONNECTOR=smppout\n>\n");
    std::string out;
    ASSERT_EQ(road.zavd().run({"--reload"}, &out), 0) << out;
    // The outgoing connector's log-in to the centre may have been rotated
    // before the reload; nothing of it is after.
    const std::vector<std::string> out_before = road.stamped("pdu.smppout");
    ASSERT_NO_FATAL_FAILURE(road.session("4917000003"));
    ASSERT_TRUE(zavtest::wait_for(
        [&] {
            return !road.stamped("group.grp2").empty() && has(road.stamped_text("pdu.smppin"), "4917000003") &&
                   !has(road.zavd().log("pdu.smppin"), "4917000003");
        },
        std::chrono::seconds(10 * kPeriod)))
        << "group.grp2: " << road.stamped("group.grp2").size() << " stamped, pdu.smppin: "
        << road.stamped("pdu.smppin").size() << " stamped";
    EXPECT_TRUE(has(road.stamped_text("group.grp2"), "to smppout")) << road.stamped_text("group.grp2");
    // The session's lines went to stamped files of the incoming connector,
    // while the outgoing connector's PDU file kept the message.
    EXPECT_EQ(road.stamped("pdu.smppout"), out_before);
    EXPECT_TRUE(has(road.zavd().log("pdu.smppout"), "4917000003")) << road.zavd().log("pdu.smppout");
    EXPECT_EQ(road.zavd().stop(), 0);
}

}  // namespace
