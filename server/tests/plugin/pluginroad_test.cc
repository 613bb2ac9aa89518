// Plugins in a running zavd: a ZRP connector whose receive filter bars
// some destinations, an SMPP connector whose send filter changes the text
// the message centre gets (zavsink records it), a refresh that keeps
// the plugins running, and a plugin whose receive hook does not come back:
// a refresh and a stop still end, each within a bound; and a send filter
// that ends the server for one message, which the next start holds until
// an operator releases or deletes it with zavclient.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/zrpframe.h"
#include "model/zrpoption.h"
#include "support/clientrun.h"
#include "support/hexstr.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <typename P>
bool wait_for(P pred, std::chrono::milliseconds limit = 30s) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The texts zavsink recorded, by destination.
std::multimap<std::string, std::string> centre_texts(const std::string &record) {
    std::multimap<std::string, std::string> out;
    std::istringstream lines(zavtest::TmpDir::read(record));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string id, source, dest, hex;
        int dc = 0, esm = 0;
        if (f >> id >> source >> dest >> dc >> esm >> hex) out.emplace(dest, zavtest::unhex(hex.c_str()));
    }
    return out;
}

TEST(PluginRoad, FiltersOnTheWayInAndOut) {
    zavtest::TmpDir dir;
    const int zrp_port = zavtest::free_tcp_port(), sink_port = zavtest::free_tcp_port();
    const std::string record = dir.file("sink.record");
    zavtest::SinkProcess sink(sink_port, {"--record", record});
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("users.txt", "alice secret1\n");
    zavd.write_file("routing.txt", "zrpin smppout\n");
    const std::string config =
        "ROUTING=" + dir.file("routing.txt") + "\nPLUGIN_TIMEOUT=20\n" +
        "PLUGIN filter <\nLIBRARY=" + std::string(ZAV_PLUGIN_LIBDIR) + "/destfilter.so\nINSTANCES=2\n>\n" +
        "CONNECTOR zrpin <\nPROTOCOL=ZRP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" + std::to_string(zrp_port) +
        "\nUSERS=" + dir.file("users.txt") + "\nPLUGIN=filter\n>\n" +
        "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
        std::to_string(sink_port) + "\nUSERNAME=zav\nPASSWORD=zavpw\nPLUGIN=filter\n>\n";
    zavd.write_config(config);
    ASSERT_TRUE(sink.start());
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    auto texts = [&] { return centre_texts(record); };
    zavtest::ZrpClient c;
    ASSERT_TRUE(c.connect(zrp_port));
    ASSERT_EQ(c.logon("alice", "secret1"), 0);
    auto send = [&](const std::string &dest, const std::string &text) {
        return c.request(ZRP_OP_SENDMESSAGE,
                         {{ZRP_KEY_SOURCEADDR, "12345"}, {ZRP_KEY_DESTADDR, dest}, {ZRP_KEY_MESSAGE, text}});
    };
    EXPECT_EQ(send("46711", "first").rc(), 0);
    EXPECT_EQ(send("99911", "barred").rc(), 5);
    ASSERT_TRUE(wait_for([&] { return texts().count("46711") == 1; }));
    EXPECT_EQ(texts().find("46711")->second, "[checked] first");

    // A refresh keeps the plugin and its connectors' bindings.
    zavd.write_config(config + "# refreshed\n");
    auto refreshes = [&] {
        size_t n = 0;
        const std::string log = zavd.log();
        for (size_t at = log.find("server_refresh: done"); at != std::string::npos;
             at = log.find("server_refresh: done", at + 1))
            n++;
        return n;
    };
    const size_t before = refreshes();
    kill(zavd.pid(), SIGHUP);
    ASSERT_TRUE(wait_for([&] { return refreshes() > before; }));
    EXPECT_EQ(send("46722", "second").rc(), 0);
    EXPECT_EQ(send("99922", "barred").rc(), 5);
    ASSERT_TRUE(wait_for([&] { return texts().count("46722") == 1; }));
    EXPECT_EQ(texts().find("46722")->second, "[checked] second");
    EXPECT_EQ(texts().count("99911") + texts().count("99922"), 0u);
    EXPECT_EQ(zavd.stop(), 0);
    sink.stop();
    std::istringstream lines(zavd.log());
    std::string line, errors;
    while (std::getline(lines, line))
        if (line.find("| ERROR ") != std::string::npos) errors += line + "\n";
    EXPECT_EQ(errors, "");
}

// A plugin whose before_receive sleeps two minutes, with two workers and
// PLUGIN_TIMEOUT 2: two submissions at once take both workers, and each is
// answered 17 when its caller stops waiting.
class HungPlugin : public ::testing::Test {
protected:
    void SetUp() override { start(2); }

    void start(int plugin_timeout) {
        zavd_ = std::make_unique<zavtest::ZavdProcess>(dir_.path());
        zavd_->write_file("users.txt", "alice secret1\n");
        zavd_->write_config("LOGLEVEL=DEBUG2\nPLUGIN_TIMEOUT=" + std::to_string(plugin_timeout) +
                            "\nPLUGIN slow <\nLIBRARY=" + std::string(ZAV_PLUGIN_LIBDIR) +
                            "/sleepy.so\nINSTANCES=2\nCONFIG=120000\n>\n"
                            "CONNECTOR zrpin <\nPROTOCOL=ZRP\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:" +
                            std::to_string(port_) + "\nUSERS=" + dir_.file("users.txt") + "\nPLUGIN=slow\n>\n");
        ASSERT_TRUE(zavd_->start()) << zavd_->output() << zavd_->log();
    }

    // Two submissions at once, each answered (into rc) by the threads
    // returned; both workers run one of them in the hook.
    std::array<std::thread, 2> submit_two(std::array<int, 2> *rc) {
        std::array<std::thread, 2> clients;
        for (size_t i = 0; i < clients.size(); i++)
            clients[i] = std::thread([this, rc, i] {
                zavtest::ZrpClient c;
                if (!c.connect(port_) || c.logon("alice", "secret1") != 0) return;
                (*rc)[i] = c.request(ZRP_OP_SENDMESSAGE,
                                     {{ZRP_KEY_SOURCEADDR, "12345"},
                                      {ZRP_KEY_DESTADDR, "4670000" + std::to_string(i)},
                                      {ZRP_KEY_MESSAGE, "held"}},
                                     1200)
                               .rc();
            });
        return clients;
    }

    void hang_both_workers() {
        std::array<int, 2> rc = {-1, -1};
        for (auto &t : submit_two(&rc)) t.join();
        EXPECT_EQ(rc[0], 17);
        EXPECT_EQ(rc[1], 17);
    }

    // Both workers are inside the hook.
    bool both_inside() {
        const std::string log = zavd_->log("debug");
        int n = 0;
        for (size_t at = log.find("calling plugin slow/"); at != std::string::npos;
             at = log.find("calling plugin slow/", at + 1))
            n++;
        return n >= 2;
    }

    // A new session is answered.
    bool serves() {
        zavtest::ZrpClient c;
        return c.connect(port_) && c.logon("alice", "secret1") == 0;
    }

    zavtest::TmpDir dir_;
    const int port_ = zavtest::free_tcp_port();
    std::unique_ptr<zavtest::ZavdProcess> zavd_;
};

TEST_F(HungPlugin, ARefreshSkipsTheWorkersInsideACallAndTheServerGoesOn) {
    hang_both_workers();
    std::string said;
    EXPECT_EQ(zavd_->run({"--refresh"}, &said, 20000), 0) << said << zavd_->log();
    for (const char *instance : {"instance 0", "instance 1"})
        EXPECT_NE(zavd_->log().find("plugin_signal_reload: Plugin slow " + std::string(instance) +
                                    " is inside a call; it takes the reload up when the call returns"),
                  std::string::npos)
            << zavd_->log();
    EXPECT_TRUE(serves());
    const auto asked = Clock::now();
    EXPECT_EQ(zavd_->terminate(15000), 0) << zavd_->output();
    EXPECT_LT(Clock::now() - asked, 15s);
}

// With the default PLUGIN_TIMEOUT the callers still wait in the hung hook
// when the stop comes: they are answered 17 and the server ends within a
// bound all the same.
TEST_F(HungPlugin, AStopDoesNotWaitForTheCallersOfAHungHook) {
    ASSERT_EQ(zavd_->stop(), 0);
    start(900);
    std::array<int, 2> rc = {-1, -1};
    auto clients = submit_two(&rc);
    EXPECT_TRUE(wait_for([&] { return both_inside(); })) << zavd_->log();
    const auto asked = Clock::now();
    const int stopped = zavd_->stop(15000);
    const auto took = Clock::now() - asked;
    for (auto &t : clients) t.join();
    EXPECT_EQ(stopped, 0) << zavd_->stop_output() << zavd_->output();
    EXPECT_LT(took, 15s);
    EXPECT_EQ(rc[0], 17);
    EXPECT_EQ(rc[1], 17);
}

TEST_F(HungPlugin, AStopEndsWithinABound) {
    hang_both_workers();
    const auto asked = Clock::now();
    EXPECT_EQ(zavd_->stop(12000), 0) << zavd_->stop_output() << zavd_->output();
    EXPECT_LT(Clock::now() - asked, 12s);
    EXPECT_NE(zavd_->log().find("plugin_stopqueue: Plugin queue slow: a worker does not end; its plugin stays loaded"),
              std::string::npos)
        << zavd_->log();
}

// The server started by the test ends by a fault's own signal, as a
// server built without the sanitizers would, and leaves no core file.
class FaultEndsTheServer {
public:
    FaultEndsTheServer() {
        for (Saved &v : saved_) {
            const char *now = getenv(v.name);
            v.had = now != nullptr;
            if (v.had) v.value = now;
            setenv(v.name, (v.had ? v.value + ":" : std::string()).append("handle_segv=0").c_str(), 1);
        }
        getrlimit(RLIMIT_CORE, &core_);
        const rlimit none = {0, core_.rlim_max};
        setrlimit(RLIMIT_CORE, &none);
    }
    ~FaultEndsTheServer() {
        for (const Saved &v : saved_) {
            if (v.had)
                setenv(v.name, v.value.c_str(), 1);
            else
                unsetenv(v.name);
        }
        setrlimit(RLIMIT_CORE, &core_);
    }
    FaultEndsTheServer(const FaultEndsTheServer &) = delete;
    FaultEndsTheServer &operator=(const FaultEndsTheServer &) = delete;

private:
    struct Saved {
        const char *name;
        bool had;
        std::string value;
    };
    std::array<Saved, 2> saved_ = {{{"ASAN_OPTIONS", false, ""}, {"TSAN_OPTIONS", false, ""}}};
    rlimit core_{};
};

// The send filter on smppout writes through a null pointer for 4670666
// while the file "faulty" exists.  A message for it ends the server with
// SIGSEGV; the next start holds it (a CRITICAL line names it, its
// connector and the plugin) and serves the others.  Held messages stay
// held across a further crash; zavclient deletes one, and releases the
// other once the filter is mended: the centre gets it.
TEST(PluginCrash, AMessageThatEndsTheServerIsHeldUntilReleasedOrDeleted) {
    FaultEndsTheServer fault;
    zavtest::TmpDir dir;
    const int zrp_port = zavtest::free_tcp_port(), sink_port = zavtest::free_tcp_port();
    const std::string record = dir.file("sink.record"), faulty = dir.file("faulty");
    zavtest::SinkProcess sink(sink_port, {"--record", record});
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("users.txt", "root rootpw ADMIN\n");
    zavd.write_file("routing.txt", "zrpin smppout\n");
    zavd.write_file("faulty", "");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\nPLUGIN_TIMEOUT=20\nPLUGIN crasher <\nLIBRARY=" +
                      std::string(ZAV_PLUGIN_LIBDIR) + "/crasher.so\nCONFIG=4670666 " + faulty + "\n>\n" +
                      "CONNECTOR zrpin <\nPROTOCOL=ZRP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                      std::to_string(zrp_port) + "\nUSERS=" + dir.file("users.txt") + "\n>\n" +
                      "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                      std::to_string(sink_port) + "\nUSERNAME=zav\nPASSWORD=zavpw\nPLUGIN=crasher\n>\n");
    const std::string client_dir = dir.file("client");
    mkdir(client_dir.c_str(), 0700);
    zavd.write_file("client/client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(zrp_port) +
                                             "\nUSERNAME=root\nPASSWORD=rootpw\n");
    chmod((client_dir + "/client.cfg").c_str(), 0600);
    ASSERT_TRUE(sink.start());

    auto texts = [&] { return centre_texts(record); };
    auto submit = [&](const std::string &dest, const std::string &text) {
        zavtest::ZrpClient c;
        if (!c.connect(zrp_port) || c.logon("root", "rootpw") != 0) return std::string();
        const zavtest::ZrpFrame r = c.request(
            ZRP_OP_SENDMESSAGE, {{ZRP_KEY_SOURCEADDR, "12345"}, {ZRP_KEY_DESTADDR, dest}, {ZRP_KEY_MESSAGE, text}});
        return r.rc() == 0 ? r.get(ZRP_KEY_ID) : std::string();
    };
    // The ids of the CRITICAL lines holding a message, in log order.
    auto held = [&] {
        const std::string head = "CRITICAL qehold_loaded: message ";
        const std::string tail =
            " of connector smppout was in plugin crasher (before_send) when the server ended uncleanly; it is held "
            "and not sent";
        std::vector<std::string> ids;
        const std::string log = zavd.log();
        for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
            const size_t end = log.find(tail, at);
            const size_t id = at + head.size();
            if (end != std::string::npos && log.find('\n', at) > end) ids.push_back(log.substr(id, end - id));
        }
        return ids;
    };
    auto console = [&](const std::string &script) { return zavtest::run_client("zavclient", client_dir, {}, script); };

    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    // The answer may or may not come before the server goes down.
    const std::string answered_first = submit("4670666", "first of the faulty");
    ASSERT_EQ(zavd.wait_end(30000), 128 + SIGSEGV) << zavd.log();

    // The next start holds it and serves the others.
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    ASSERT_EQ(held().size(), 1u) << zavd.log();
    const std::string first = held()[0];
    if (!answered_first.empty()) {
        EXPECT_EQ(first, answered_first);
    }
    ASSERT_NE(submit("4670001", "served meanwhile"), "");
    ASSERT_TRUE(wait_for([&] { return texts().count("4670001") == 1; })) << zavd.log();
    EXPECT_EQ(texts().find("4670001")->second, "served meanwhile");
    EXPECT_TRUE(zavd.running());

    // Another one ends it again; the first stays held.
    submit("4670666", "second of the faulty");
    ASSERT_EQ(zavd.wait_end(30000), 128 + SIGSEGV) << zavd.log();
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    ASSERT_EQ(held().size(), 2u) << zavd.log();
    const std::string second = held()[1];
    EXPECT_NE(second, first);
    EXPECT_NE(zavd.log().find("WARNING  qehold_loaded: message " + first + " of connector smppout stays held"),
              std::string::npos)
        << zavd.log();

    // Deleted, the second is gone; released after the mend, the first is sent.
    zavtest::ClientRun r = console("delete " + second + "\nquit\n");
    EXPECT_NE(r.out.find("Message deleted"), std::string::npos) << r.out << r.err;
    unlink(faulty.c_str());
    r = console("release " + first + "\nquit\n");
    EXPECT_NE(r.out.find("Message released"), std::string::npos) << r.out << r.err;
    ASSERT_TRUE(wait_for([&] { return texts().count("4670666") == 1; })) << zavd.log();
    EXPECT_EQ(texts().find("4670666")->second, "first of the faulty");
    r = console("release " + second + "\nquit\n");
    EXPECT_NE(r.out.find("No such message"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(zavd.stop(), 0) << zavd.output();

    // Nothing is held or left in the store: a further start sends nothing more.
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    ASSERT_NE(submit("4670002", "after all"), "");
    ASSERT_TRUE(wait_for([&] { return texts().count("4670002") == 1; })) << zavd.log();
    EXPECT_EQ(texts().count("4670666"), 1u);
    EXPECT_EQ(zavd.stop(), 0) << zavd.output();
    sink.stop();
}

}  // namespace
