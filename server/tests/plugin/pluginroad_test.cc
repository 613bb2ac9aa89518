// Plugins in a running zavd: a ZRP connector whose receive filter bars
// some destinations, an SMPP connector whose send filter changes the text
// the message centre gets (zavsink records it), a refresh that keeps
// the plugins running, and a plugin whose receive hook does not come back:
// a refresh and a stop still end, each within a bound; and a send filter
// that ends the server for one message, which the next start holds until
// an operator releases or deletes it with zavclient.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <iostream>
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
#include "support/peerkit.h"
#include "support/smppops.h"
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

// zavd with the crasher as the send filter of smppout (to zavsink, two
// sessions): clients submit over ZRP (zrpin) and SMPP (smppin); zavclient
// and zavstat log in to zrpin as root; /admin/ is on the HTTP connector
// adm.  The filter faults for 4670666 while the file "faulty" exists.
class CrashGateway {
public:
    // The send filter is the crasher, or the Perl script perl_script
    // (written as "crasher.pl") with the same CONFIG.
    explicit CrashGateway(const std::string &slow_ms = "", const std::string &perl_script = "")
        : zrp_port_(zavtest::free_tcp_port()), smpp_port_(zavtest::free_tcp_port()),
          adm_port_(zavtest::free_tcp_port()), sink_port_(zavtest::free_tcp_port()),
          sink_(sink_port_, {"--record", dir_.file("sink.record")}), zavd_(dir_.path()) {
        zavd_.write_file("users.txt", "root R00t-pass-9 ADMIN\nalice Al1ce-pass-7\n");
        zavd_.write_file("routing.txt", "zrpin smppout\nsmppin smppout\n");
        if (!perl_script.empty()) zavd_.write_file("crasher.pl", perl_script);
        const std::string library =
            perl_script.empty() ? std::string(ZAV_PLUGIN_LIBDIR) + "/crasher.so" : dir_.file("crasher.pl");
        zavd_.write_config("ROUTING=" + dir_.file("routing.txt") + "\nPLUGIN_TIMEOUT=20\nPLUGIN crasher <\nLIBRARY=" +
                           library + "\nINSTANCES=2\nCONFIG=4670666 " +
                           faulty() + (slow_ms.empty() ? "" : " " + slow_ms) + "\n>\n" +
                           "CONNECTOR zrpin <\nPROTOCOL=ZRP\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:" +
                           std::to_string(zrp_port_) + "\nUSERS=" + dir_.file("users.txt") + "\n>\n" +
                           "CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:" +
                           std::to_string(smpp_port_) + "\nUSERS=" + dir_.file("users.txt") + "\n>\n" +
                           "CONNECTOR adm <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nXAUTH=basic\nADDRESS=127.0.0.1:" +
                           std::to_string(adm_port_) + "\nUSERS=" + dir_.file("users.txt") + "\n>\n" +
                           "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                           std::to_string(sink_port_) + "\nUSERNAME=zav\nPASSWORD=zavpw\nPLUGIN=crasher\n>\n");
        const std::string client_dir = dir_.file("client");
        mkdir(client_dir.c_str(), 0700);
        zavd_.write_file("client/client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(zrp_port_) +
                                                  "\nUSERNAME=root\nPASSWORD=R00t-pass-9\n");
        chmod((client_dir + "/client.cfg").c_str(), 0600);
    }

    bool start_sink() { return sink_.start(); }
    zavtest::ZavdProcess &zavd() { return zavd_; }
    std::string faulty() const { return dir_.file("faulty"); }
    int smpp_port() const { return smpp_port_; }
    std::string file(const std::string &name) const { return dir_.file(name); }

    // A message over ZRP as root: its id, "" when it was not accepted.
    std::string submit(const std::string &dest, const std::string &text) {
        zavtest::ZrpClient c;
        if (!c.connect(zrp_port_) || c.logon("root", "R00t-pass-9") != 0) return std::string();
        const zavtest::ZrpFrame r = c.request(
            ZRP_OP_SENDMESSAGE, {{ZRP_KEY_SOURCEADDR, "12345"}, {ZRP_KEY_DESTADDR, dest}, {ZRP_KEY_MESSAGE, text}});
        return r.rc() == 0 ? r.get(ZRP_KEY_ID) : std::string();
    }
    // The texts zavsink took, by destination.
    std::multimap<std::string, std::string> texts() const { return centre_texts(dir_.file("sink.record")); }
    zavtest::ClientRun console(const std::string &script) {
        return zavtest::run_client("zavclient", dir_.file("client"), {}, script);
    }
    zavtest::ClientRun stat(const std::vector<std::string> &args) {
        return zavtest::run_client("zavstat", dir_.file("client"), args);
    }
    std::string admin(const std::string &path) {
        return zavtest::curl_status({"-u", "root:R00t-pass-9", "http://127.0.0.1:" + std::to_string(adm_port_) + path})
            .body;
    }

    // The CRITICAL lines holding a message that the log has from `from` on:
    // the message's id and what the line says of it after the connector.
    std::vector<std::pair<std::string, std::string>> held_lines(size_t from = 0) const {
        const std::string head = "CRITICAL qehold_loaded: message ", mid = " of connector smppout ";
        std::vector<std::pair<std::string, std::string>> out;
        const std::string log = zavd_.log();
        for (size_t at = log.find(head, from); at != std::string::npos; at = log.find(head, at + 1)) {
            const size_t id = at + head.size(), end = log.find(mid, id), nl = log.find('\n', at);
            if (end == std::string::npos || end > nl) continue;
            out.emplace_back(log.substr(id, end - id), log.substr(end + mid.size(), nl - end - mid.size()));
        }
        return out;
    }
    size_t log_size() const { return zavd_.log().size(); }

private:
    zavtest::TmpDir dir_;
    const int zrp_port_, smpp_port_, adm_port_, sink_port_;
    zavtest::SinkProcess sink_;
    zavtest::ZavdProcess zavd_;
};

const char kFatalHold[] =
    "was in plugin crasher (before_send) when the server went down on a fatal signal in that call; it is held and "
    "not sent";
const char kStaysHeld[] = "stays held (it was in plugin crasher, before_send, when the server went down)";

// A message for 4670666 ends the server with SIGSEGV; the next start holds
// it (a CRITICAL line names it, its connector and the plugin) and serves
// the others.  Held messages stay held across a further crash, with a
// CRITICAL line at every start; zavclient deletes one, and releases the
// other once the filter is mended: the centre gets it.
TEST(PluginCrash, AMessageThatEndsTheServerIsHeldUntilReleasedOrDeleted) {
    FaultEndsTheServer fault;
    CrashGateway gw;
    zavtest::ZavdProcess &zavd = gw.zavd();
    zavd.write_file("faulty", "");
    ASSERT_TRUE(gw.start_sink());

    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    // The answer may or may not come before the server goes down.
    const std::string answered_first = gw.submit("4670666", "first of the faulty");
    ASSERT_EQ(zavd.wait_end(30000), 128 + SIGSEGV) << zavd.log();

    // The next start holds it and serves the others.
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    auto held = gw.held_lines();
    ASSERT_EQ(held.size(), 1u) << zavd.log();
    const std::string first = held[0].first;
    EXPECT_EQ(held[0].second.substr(0, sizeof kFatalHold - 1), kFatalHold) << zavd.log();
    if (!answered_first.empty()) {
        EXPECT_EQ(first, answered_first);
    }
    ASSERT_NE(gw.submit("4670001", "served meanwhile"), "");
    ASSERT_TRUE(wait_for([&] { return gw.texts().count("4670001") == 1; })) << zavd.log();
    EXPECT_EQ(gw.texts().find("4670001")->second, "served meanwhile");
    EXPECT_TRUE(zavd.running());

    // Another one ends it again; the first stays held, said at CRITICAL again.
    gw.submit("4670666", "second of the faulty");
    ASSERT_EQ(zavd.wait_end(30000), 128 + SIGSEGV) << zavd.log();
    const size_t third_start = gw.log_size();
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    held = gw.held_lines(third_start);
    ASSERT_EQ(held.size(), 2u) << zavd.log();
    EXPECT_EQ(held[0].first, first);
    EXPECT_EQ(held[0].second.substr(0, sizeof kStaysHeld - 1), kStaysHeld);
    const std::string second = held[1].first;
    EXPECT_NE(second, first);
    EXPECT_EQ(held[1].second.substr(0, sizeof kFatalHold - 1), kFatalHold);

    // Deleted, the second is gone; released after the mend, the first is sent.
    zavtest::ClientRun r = gw.console("delete " + second + "\nquit\n");
    EXPECT_NE(r.out.find("Message deleted"), std::string::npos) << r.out << r.err;
    unlink(gw.faulty().c_str());
    r = gw.console("release " + first + "\nquit\n");
    EXPECT_NE(r.out.find("Message released"), std::string::npos) << r.out << r.err;
    ASSERT_TRUE(wait_for([&] { return gw.texts().count("4670666") == 1; })) << zavd.log();
    EXPECT_EQ(gw.texts().find("4670666")->second, "first of the faulty");
    r = gw.console("release " + second + "\nquit\n");
    EXPECT_NE(r.out.find("No such message"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(zavd.stop(), 0) << zavd.output();

    // Nothing is held or left in the store: a further start sends nothing more.
    const size_t last_start = gw.log_size();
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    EXPECT_TRUE(gw.held_lines(last_start).empty()) << zavd.log();
    ASSERT_NE(gw.submit("4670002", "after all"), "");
    ASSERT_TRUE(wait_for([&] { return gw.texts().count("4670002") == 1; })) << zavd.log();
    EXPECT_EQ(gw.texts().count("4670666"), 1u);
    EXPECT_EQ(zavd.stop(), 0) << zavd.output();
}

// A held message is where an operator looks: query, the queue listings of
// zavclient and /admin/queue, the queue sizes of zavstat and
// /admin/connectors.  It ends as a queued message does, with the receipt
// its submitter asked for: EXPIRED when its validity ends, DELETED when an
// operator deletes it (and the route log says so).
TEST(PluginCrash, AHeldMessageIsSeenAndEndsAsAQueuedOneDoes) {
    FaultEndsTheServer fault;
    CrashGateway gw;
    zavtest::ZavdProcess &zavd = gw.zavd();
    zavd.write_file("faulty", "");
    ASSERT_TRUE(gw.start_sink());
    const auto submit = [&](const std::string &source, const std::string &validity) {
        zavtest::SmppOps alice(gw.smpp_port(), "alice", "Al1ce-pass-7", gw.file("alice.err"));
        if (zavtest::smppops_field(alice.next("bind"), "status") != "0") return false;
        alice.call("submit\tsource=" + source + "\tdest=4670666\tsm=" + zavtest::hexstr("to the faulty") +
                       "\tregistered_delivery=1" + (validity.empty() ? "" : "\tvalidity=" + validity),
                   "submit_resp");
        return true;
    };

    // D (from 4670101) is deleted later; E (from 4670102) is valid for 20 s.
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    ASSERT_TRUE(submit("4670101", ""));
    ASSERT_EQ(zavd.wait_end(30000), 128 + SIGSEGV) << zavd.log();
    const size_t second_start = gw.log_size();
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    ASSERT_FALSE(gw.held_lines(second_start).empty()) << zavd.log();
    const std::string d = gw.held_lines(second_start)[0].first;
    ASSERT_TRUE(submit("4670102", "000000000020000R"));
    ASSERT_EQ(zavd.wait_end(30000), 128 + SIGSEGV) << zavd.log();
    const size_t third_start = gw.log_size();
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    const auto held = gw.held_lines(third_start);
    ASSERT_FALSE(held.empty()) << zavd.log();
    EXPECT_EQ(held.size(), 2u) << zavd.log();
    const std::string e = held.back().first;
    EXPECT_NE(e, d);

    zavtest::ClientRun r = gw.console("query " + d + "\nquit\n");
    EXPECT_NE(r.out.find("Message status: QUEUED, held in plugin crasher (before_send)\n"), std::string::npos)
        << r.out << r.err;
    r = gw.console("connector smppout\nqueue\nquit\n");
    EXPECT_NE(r.out.find("Displayed entries: 2 out of 2\n"), std::string::npos) << r.out;
    for (const std::string &id : {d, e}) {
        const size_t at = r.out.find("ID:" + id + " ");
        EXPECT_NE(at, std::string::npos) << r.out;
        if (at != std::string::npos) {
            EXPECT_NE(r.out.find("NOTE:held in plugin crasher (before_send) ", at), std::string::npos) << r.out;
        }
    }
    const std::string queue = gw.admin("/admin/queue/smppout");
    EXPECT_NE(queue.find("\"id\": \"" + d + "\""), std::string::npos) << queue;
    EXPECT_NE(queue.find("\"held\": \"held in plugin crasher (before_send)\""), std::string::npos) << queue;
    EXPECT_NE(queue.find("\"queuesize\": 2 }"), std::string::npos) << queue;
    const std::string connectors = gw.admin("/admin/connectors");
    const size_t out_at = connectors.find("\"name\": \"smppout\"");
    EXPECT_NE(out_at, std::string::npos) << connectors;
    EXPECT_EQ(connectors.find("\"queuesize\": 2, \"held\": 2,", out_at), connectors.find("\"queuesize\"", out_at))
        << connectors;
    r = gw.stat({"--entry", "smppout"});
    const size_t row = r.out.find("\nsmppout ");
    EXPECT_NE(row, std::string::npos) << r.out;
    if (row != std::string::npos) {
        EXPECT_EQ(r.out.substr(row + 1 + 43, 7), "     2 ") << r.out;
    }

    // D is deleted: DELETED to its submitter and in the route log; E
    // expires at the end of its validity.  Neither reaches the centre.
    zavtest::SmppOps alice(gw.smpp_port(), "alice", "Al1ce-pass-7", gw.file("alice.err"));
    ASSERT_EQ(zavtest::smppops_field(alice.next("bind"), "status"), "0");
    r = gw.console("delete " + d + "\nquery " + d + "\nquit\n");
    EXPECT_NE(r.out.find("Message deleted\nMessage status: DELETED\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(zavtest::smppops_field(alice.call("receipts\tn=2", "receipts"), "count"), "2") << zavd.log();
    std::map<std::string, std::string> stat;  // the source of the message -> its receipt's stat word
    for (const zavtest::SmppOpsRecord &m : alice.delivered) {
        const std::string text = zavtest::unhex(zavtest::smppops_field(m, "text").c_str());
        const size_t st = text.find("stat:");
        if (st != std::string::npos) stat[zavtest::smppops_field(m, "dest")] = text.substr(st + 5, 7);
    }
    EXPECT_EQ(stat["4670101"], "DELETED");
    EXPECT_EQ(stat["4670102"], "EXPIRED");
    EXPECT_EQ(stat.size(), 2u);
    r = gw.console("release " + e + "\nquit\n");
    EXPECT_NE(r.out.find("No such message"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(gw.texts().count("4670666"), 0u);
    EXPECT_EQ(zavd.stop(), 0) << zavd.output();

    // Nothing is held any more.
    const size_t last_start = gw.log_size();
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    EXPECT_TRUE(gw.held_lines(last_start).empty()) << zavd.log();
    EXPECT_EQ(zavd.stop(), 0) << zavd.output();
}

// A plugin that gets the server killed (SIGKILL, as the kernel's OOM killer
// does) leaves no fatal mark: its message is queued again after the first
// end, and held once it was in the plugin at two unclean ends in a row.
TEST(PluginCrash, AMessageInAPluginAtTwoUncleanEndsInARowIsHeld) {
    CrashGateway gw;
    zavtest::ZavdProcess &zavd = gw.zavd();
    zavd.write_file("faulty", "kill\n");
    ASSERT_TRUE(gw.start_sink());
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    gw.submit("4670666", "gets the server killed");
    ASSERT_EQ(zavd.wait_end(30000), 128 + SIGKILL) << zavd.log();
    // Queued again, handed to the plugin again, killed again.
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    EXPECT_TRUE(gw.held_lines().empty()) << zavd.log();
    EXPECT_NE(zavd.log().find("qehold_start: message "), std::string::npos) << zavd.log();
    ASSERT_EQ(zavd.wait_end(30000), 128 + SIGKILL) << zavd.log();
    const size_t third_start = gw.log_size();
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    const auto held = gw.held_lines(third_start);
    ASSERT_EQ(held.size(), 1u) << zavd.log();
    EXPECT_EQ(held[0].second.substr(0, 72), "was in plugin crasher (before_send) at the last two unclean ends of the ")
        << held[0].second;
    ASSERT_NE(gw.submit("4670001", "served"), "");
    ASSERT_TRUE(wait_for([&] { return gw.texts().count("4670001") == 1; })) << zavd.log();
    EXPECT_TRUE(zavd.running());
    EXPECT_EQ(zavd.stop(), 0) << zavd.output();
}

// Starts the gateway's server again after each end, as a supervisor does,
// until a start holds the message to dest or the centre took it: the
// number of ends (at most `most` starts).  The message goes in once the
// file `ready` is there (when named): a filter that has not been set up
// yet is no filter at all, and the message would pass it by.  A filter
// that signalled its server (the file `signalled` is there) ends it, even
// after its message reached the centre: that end is waited for.
int supervise(CrashGateway &gw, const std::string &dest, int most, const std::string &ready = "",
              const std::string &signalled = "") {
    zavtest::ZavdProcess &zavd = gw.zavd();
    int ends = 0;
    for (int start = 0; start < most; start++) {
        const size_t from = gw.log_size();
        if (!signalled.empty()) unlink(signalled.c_str());
        if (!zavd.running()) {
            EXPECT_TRUE(zavd.start()) << zavd.output() << zavd.log();
        }
        if (start == 0) {
            if (!ready.empty()) {
                EXPECT_TRUE(wait_for([&] { return access(ready.c_str(), F_OK) == 0; })) << zavd.log();
            }
            gw.submit(dest, "signals its own server");
        }
        bool ended = false;
        EXPECT_TRUE(wait_for([&] {
            ended = !zavd.running();
            return ended || !gw.held_lines(from).empty() || gw.texts().count(dest) > 0;
        }, 60s)) << zavd.log();
        if (!ended && !signalled.empty() && access(signalled.c_str(), F_OK) == 0) {
            EXPECT_NE(zavd.wait_end(30000), 0) << zavd.log();
            ended = !zavd.running();
        }
        if (!ended) break;
        zavd.wait_end(30000);
        ends++;
    }
    return ends;
}

// A send filter that sends its own server a fatal signal (kill with the
// process's id, as C's kill(getpid(), SIGABRT) and Perl's CORE::dump() do)
// and goes on: the signal may land on any thread while the call returns
// and the message goes out.  The message is held after at most two ends
// under a supervisor, and the centre never takes it twice.
TEST(PluginCrash, APluginThatSignalsItsOwnServerHasItsMessageHeld) {
    const std::string perl = R"PL(
use strict;
our ($dest, $file);
sub create_config {
    my ($name, $config) = @_;
    ($dest, $file) = split / /, $config;
    open my $fh, '>', "$file.ready";
    close $fh;
}
sub before_send {
    my ($req, $resp) = @_;
    if ($req->{qe}{DESTADDR} eq $dest && -e $file) {
        open my $fh, '>', "$file.signalled";
        close $fh;
        CORE::dump();
    }
    return 0;
}
1;
)PL";
    for (const std::string &script : {std::string(), perl}) {
        SCOPED_TRACE(script.empty() ? "C" : "Perl");
        FaultEndsTheServer fault;
        CrashGateway gw("", script);
        zavtest::ZavdProcess &zavd = gw.zavd();
        zavd.write_file("faulty", "abort\n");
        ASSERT_TRUE(gw.start_sink());
        const int ends = supervise(gw, "4670666", 5, script.empty() ? "" : gw.faulty() + ".ready",
                                   gw.faulty() + ".signalled");
        EXPECT_GE(ends, 1) << zavd.log();
        EXPECT_LE(ends, 2) << zavd.log();
        EXPECT_LE(gw.texts().count("4670666"), 1u);
        ASSERT_TRUE(zavd.running()) << zavd.log();
        // Held, or (the signal having landed once its end was written) gone
        // out once and not offered to the filter again.
        ASSERT_TRUE(!gw.held_lines().empty() || gw.texts().count("4670666") == 1) << zavd.log();
        EXPECT_NE(gw.submit("4670001", "served"), "");
        EXPECT_TRUE(wait_for([&] { return gw.texts().count("4670001") == 1; })) << zavd.log();
        EXPECT_EQ(zavd.stop(), 0) << zavd.output();
        EXPECT_LE(gw.texts().count("4670666"), 1u);
    }
}

// A fatal signal that another process sends to a worker's thread while it
// is inside its call (kill -SEGV <thread id>) is no doing of the plugin:
// the message is queued again at the next start, not held, and goes out
// once the filter lets it.
TEST(PluginCrash, ASignalFromAnotherProcessHoldsNothing) {
    FaultEndsTheServer fault;
    CrashGateway gw;
    zavtest::ZavdProcess &zavd = gw.zavd();
    zavd.write_file("faulty", "wait\n");
    ASSERT_TRUE(gw.start_sink());
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    gw.submit("4670666", "inside when signalled");
    const std::string tidfile = gw.faulty() + ".tid";
    ASSERT_TRUE(wait_for([&] { return access(tidfile.c_str(), F_OK) == 0; })) << zavd.log();
    const pid_t tid = std::stoi(zavtest::TmpDir::read(tidfile));
    unlink(tidfile.c_str());
    ASSERT_EQ(kill(tid, SIGSEGV), 0);
    ASSERT_EQ(zavd.wait_end(30000), 128 + SIGSEGV) << zavd.log();
    const size_t second_start = gw.log_size();
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    EXPECT_TRUE(gw.held_lines(second_start).empty()) << zavd.log();
    EXPECT_NE(zavd.log().find("was in plugin crasher (before_send) when the server ended uncleanly", second_start),
              std::string::npos)
        << zavd.log();
    // Queued again and in the filter again; mended, it goes out once.
    ASSERT_TRUE(wait_for([&] { return access(tidfile.c_str(), F_OK) == 0; })) << zavd.log();
    unlink(gw.faulty().c_str());
    EXPECT_TRUE(wait_for([&] { return gw.texts().count("4670666") == 1; })) << zavd.log();
    EXPECT_EQ(zavd.stop(), 0) << zavd.output();
    EXPECT_EQ(gw.texts().count("4670666"), 1u);
}

// Whether a worker of the plugin is inside a call on a message right now
// (its mark file in the spool says so).
bool a_call_is_marked(const std::string &spool) {
    const std::string marks = spool + "/pluginmarks";
    DIR *d = opendir(marks.c_str());
    if (d == nullptr) return false;
    bool inside = false;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string text = zavtest::TmpDir::read(marks + "/" + e->d_name);
        inside = inside || (text.size() > 1 && text[0] != '\n');
    }
    closedir(d);
    return inside;
}

// kill -9 while the slow but healthy send filter (50 ms a call, two
// workers) has messages: twelve times, each time once the messages queued
// again after the last kill went through.  No message is held and none is
// lost (one sent before a kill may be sent twice).
TEST(PluginCrash, KillsUnderASlowHealthyPluginHoldNoMessageAndLoseNone) {
    CrashGateway gw("50");
    zavtest::ZavdProcess &zavd = gw.zavd();
    ASSERT_TRUE(gw.start_sink());
    std::vector<std::string> accepted;  // destinations
    int n = 0;
    auto all_arrived = [&] {
        const auto texts = gw.texts();
        for (const std::string &dest : accepted)
            if (texts.count(dest) == 0) return false;
        return true;
    };
    for (int round = 0; round < 12; round++) {
        ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
        ASSERT_TRUE(wait_for([&] { return all_arrived(); }, 60s)) << "round " << round << "\n" << zavd.log();
        bool marked = false;
        for (int i = 0; i < 50 && !marked; i++) {
            const std::string dest = std::to_string(4671000000 + n++);
            if (gw.submit(dest, "text " + dest) != "") accepted.push_back(dest);
            marked = a_call_is_marked(zavd.spool());
        }
        ASSERT_TRUE(marked) << zavd.log();
        zavd.kill9();
    }
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    EXPECT_TRUE(wait_for([&] { return all_arrived(); }, 60s)) << zavd.log();
    EXPECT_EQ(zavd.stop(), 0) << zavd.output();
    EXPECT_TRUE(gw.held_lines().empty()) << zavd.log();
    size_t queued_again = 0;
    const std::string log = zavd.log(), again = "it is queued again";
    for (size_t at = log.find(again); at != std::string::npos; at = log.find(again, at + 1)) queued_again++;
    EXPECT_GE(queued_again, 1u) << "no kill came while a message was in the plugin";
    std::cout << "kills: 12, messages " << accepted.size() << ", marks queued again " << queued_again << "\n";
}

}  // namespace
