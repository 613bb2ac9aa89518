// Reloads of a running gateway as operators ask for them, on the sample
// configuration (twelve connectors) moved to free ports, with an SMPP
// client submitting all the while: several administrators reload at once
// over HTTP ("/admin/info/reload") and ZRP (RELOAD), and `zavd --reload`
// from a shell.  A request waiting for another's reload must not keep that
// one from pausing the connector threads: every reload applies (status 0)
// within seconds, the traffic goes on through and after them, and the
// server still stops when asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/zrpframe.h"
#include "support/peerkit.h"
#include "support/sampleconf.h"
#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zavtest::TmpDir;

// What one reload request answered, and after how long.
struct Answer {
    std::string who;
    bool ok = false;
    std::string text;
    double seconds = 0;
};

TEST(ReloadRoad, ReloadsAtOnceOverHttpZrpAndTheControlSegmentAllApplyWhileTrafficFlows) {
    TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    std::map<int, int> ports = zavtest::install_sample(zavd);
    ASSERT_FALSE(ports.empty()) << zavtest::kSampleEtc;
    zavtest::SinkProcess sink(ports[10000], {"--dlr"});
    ASSERT_TRUE(sink.start()) << sink.output();
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    // Traffic: one client keeps ten messages outstanding until told to stop.
    std::atomic<int> accepted{0}, refused{0};
    zavtest::SmppClient client;
    client.set_window(10);
    client.set_lean([&](const zavtest::SmppSubmit &s) { (s.status == 0 ? accepted : refused)++; },
                    [](const zavtest::SmppReceipt &) {});
    ASSERT_TRUE(client.connect(ports[2775]));
    ASSERT_EQ(client.bind("sample", "changeme"), 0u) << zavd.log();
    std::atomic<bool> stop_traffic{false};
    std::thread traffic([&] {
        zavtest::SmppMessage m;
        m.destination = "4915112345678";
        m.text = "reload traffic";
        while (!stop_traffic && client.connected()) client.submit(m);
    });
    ASSERT_TRUE(zavtest::wait_for([&] { return accepted > 20; }, 60s)) << zavd.log();

    // The reloads, all at once.
    const int http_port = ports[8080], zrp_port = ports[2776];
    std::mutex lock;
    std::vector<Answer> answers;
    auto note = [&](Answer a, Clock::time_point began) {
        a.seconds = std::chrono::duration<double>(Clock::now() - began).count();
        std::lock_guard<std::mutex> g(lock);
        answers.push_back(std::move(a));
    };
    std::vector<std::thread> reloads;
    for (int i = 0; i < 4; ++i)
        reloads.emplace_back([&, i] {
            const auto began = Clock::now();
            Answer a;
            a.who = "http " + std::to_string(i);
            a.text = zavtest::program_output({"curl", "-sS", "-m", "300", "-u", "admin:changeme",
                                              "http://127.0.0.1:" + std::to_string(http_port) + "/admin/info/reload"});
            a.ok = a.text.find("\"status\": 0 ") != std::string::npos;
            note(a, began);
        });
    for (int i = 0; i < 2; ++i)
        reloads.emplace_back([&, i] {
            const auto began = Clock::now();
            Answer a;
            a.who = "zrp " + std::to_string(i);
            zavtest::ZrpClient zrp;
            if (zrp.connect(zrp_port) && zrp.logon("admin", "changeme") == 0) {
                zavtest::ZrpFrame r = zrp.request(ZRP_OP_RELOAD, {}, 3000);
                a.ok = r.op == ZRP_OP_RELOAD + ZRP_RESPONSE && r.rc() == 0;
                a.text = "op " + std::to_string(r.op) + " retcode " + std::to_string(r.rc());
            }
            note(a, began);
        });
    reloads.emplace_back([&] {
        const auto began = Clock::now();
        Answer a;
        a.who = "zavd --reload";
        a.ok = zavd.run({"--reload"}, &a.text, 300000) == 0;
        note(a, began);
    });
    for (auto &t : reloads) t.join();

    double slowest = 0;
    for (const Answer &a : answers) {
        EXPECT_TRUE(a.ok) << a.who << ": " << a.text;
        slowest = std::max(slowest, a.seconds);
        std::cout << "[ reload   ] " << a.who << " answered after " << a.seconds << " s\n";
    }
    EXPECT_EQ(answers.size(), 7u);
    // A stalled reload waits 45 s for threads to pause; seven that each
    // pause the connectors in turn finish well before that even on a
    // loaded machine.
    EXPECT_LT(slowest, 40.0) << zavd.log();

    // The traffic went on through the reloads and still goes on.
    const int after = accepted;
    EXPECT_TRUE(zavtest::wait_for([&] { return accepted > after + 20; }, 60s)) << zavd.log();
    stop_traffic = true;
    traffic.join();
    EXPECT_TRUE(client.wait_answered(60000));
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(client.unbind());
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output() << zavd.output();
    EXPECT_NE(zavd.stop_output().find("Server stopped."), std::string::npos) << zavd.stop_output();
}

// One /bin/send naming thousands of destinations runs for many seconds; a
// reload meanwhile pauses it between two destinations instead of waiting
// for the whole request, so the reload applies at once and another
// session's /bin/send is answered within a bound; the long request then
// goes on and every destination of it is accepted.
TEST(ReloadRoad, ALongSendHoldsNeitherAReloadNorTheOtherSessions) {
    TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    const int web_port = zavtest::free_tcp_port();
    zavtest::SinkProcess sink(zavtest::free_tcp_port(), {"--record", dir.file("sink.record")});
    ASSERT_TRUE(sink.start()) << sink.output();
    zavd.write_file("users.txt", "alice A-pass-1 USER\n");
    zavd.write_file("routing.txt", "web out\n");
    zavd.write_config("ROUTING=routing.txt\n"
                      "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:" +
                      std::to_string(web_port) + "\nUSERS=users.txt\n>\n"
                      "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nWINDOWSIZE=50\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(sink.port()) + "\nUSERNAME=zav\nPASSWORD=zavpw\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    const std::string url = "http://127.0.0.1:" + std::to_string(web_port) + "/bin/send";

    constexpr int kDestinations = 20000;
    std::string body = "USERNAME=alice&PASSWORD=A-pass-1&MESSAGE=many";
    for (int i = 0; i < kDestinations; i++) body += "&DESTADDR=4670" + std::to_string(1000000 + i);
    const std::string bodyfile = dir.file("long.body");
    zavd.write_file("long.body", body);
    std::string long_reply;
    Clock::time_point long_end;
    std::atomic<bool> long_done{false};
    std::thread long_send([&] {
        long_reply = zavtest::program_output({"curl", "-sS", "-m", "600", "--data-binary", "@" + bodyfile, url});
        long_end = Clock::now();
        long_done = true;
    });
    // The request is under way once its first messages reach the centre.
    ASSERT_TRUE(zavtest::wait_for([&] { return zavtest::sink_messages(dir.file("sink.record")).size() >= 20; },
                                  120s))
        << zavd.log();
    ASSERT_FALSE(long_done) << "the long request ended before the reload could meet it";

    std::string reload_out;
    int reload_rc = -1;
    Clock::time_point reload_end;
    std::thread reload([&] {
        reload_rc = zavd.run({"--reload"}, &reload_out, 300000);
        reload_end = Clock::now();
    });
    // Another session's submission while the reload runs.
    const auto began = Clock::now();
    const std::string short_reply = zavtest::program_output(
        {"curl", "-sS", "-m", "120", url + "?USERNAME=alice&PASSWORD=A-pass-1&DESTADDR=4670999&MESSAGE=short"});
    const double short_secs = std::chrono::duration<double>(Clock::now() - began).count();
    reload.join();
    std::cout << "[ reload   ] another session answered after " << short_secs << " s\n";
    EXPECT_NE(short_reply.find("\n0\nOK\r\n"), std::string::npos) << short_reply;
    EXPECT_LT(short_secs, 5.0) << zavd.log();
    EXPECT_EQ(reload_rc, 0) << reload_out << zavd.log();
    EXPECT_NE(reload_out.find("Server refreshed."), std::string::npos) << reload_out;
    EXPECT_FALSE(long_done) << "the reload waited for the long request";

    long_send.join();
    EXPECT_TRUE(reload_end < long_end);
    size_t ok = 0;
    for (size_t at = 0; (at = long_reply.find("\n0\nOK\r\n", at)) != std::string::npos; at++) ok++;
    EXPECT_EQ(ok, static_cast<size_t>(kDestinations)) << long_reply.substr(0, 400);
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output() << zavd.output();
}

}  // namespace
