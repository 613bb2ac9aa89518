// A user's own routes through the running gateway: the users file gives bob
// a ROUTE and carol a ROUTING list that both name the second outgoing
// connector, while the global routing file sends everything from the
// incoming connector to the first one.  Each user's message must reach the
// message centre behind the connector its user's route names, alice's (no
// route of her own) the one of the global routing file.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/smppclient.h"
#include "support/smppgateway.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string outgoing(const std::string &name, int port) {
    return "CONNECTOR " + name +
           " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" + std::to_string(port) +
           "\nUSERNAME=zav\nPASSWORD=zavpw\nWINDOWSIZE=10\n>\n";
}

TEST(UserRoute, EachUsersRouteDecidesWhereItsMessagesGo) {
    zavtest::TmpDir dir;
    const int in_port = zavtest::free_tcp_port();
    const int port1 = zavtest::free_tcp_port();
    const int port2 = zavtest::free_tcp_port();
    const std::string rec1 = dir.file("sink1.record"), rec2 = dir.file("sink2.record");
    zavtest::SinkProcess sink1(port1, {"--record", rec1});
    zavtest::SinkProcess sink2(port2, {"--record", rec2});
    ASSERT_TRUE(sink1.start()) << sink1.output();
    ASSERT_TRUE(sink2.start()) << sink2.output();

    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("routing.txt", "smppin smppout\n");
    zavd.write_file("carol.routing", "smppin smppout2\n");
    zavd.write_file("users.txt", "alice alice-pw\n"
                                 "bob bob-pw ROUTE=smppout2\n"
                                 "carol carol-pw ROUTING=" + dir.file("carol.routing") + "\n");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") +
                      "\nCONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:" +
                      std::to_string(in_port) + "\nUSERS=" + dir.file("users.txt") + "\n>\n" +
                      outgoing("smppout", port1) + outgoing("smppout2", port2));
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    // Who sends to which destination, and the centre it must reach.
    struct Case {
        std::string user, destination;
        int port;
    };
    const std::vector<Case> cases = {
        {"alice", "4791000001", port1},
        {"bob", "4791000002", port2},
        {"carol", "4791000003", port2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        zavtest::SmppClient client;
        ASSERT_TRUE(client.connect(in_port));
        ASSERT_EQ(client.bind(c.user, c.user + "-pw"), 0u) << zavd.log();
        zavtest::SmppMessage m;
        m.destination = c.destination;
        m.text = "from " + c.user;
        m.registered_delivery = 0;
        ASSERT_EQ(client.submit(m).size(), 1u);
        ASSERT_TRUE(client.wait_answered(30000));
        ASSERT_EQ(client.submits().at(0).status, 0u);
        client.unbind();
    }

    // Where each destination arrived.
    std::map<std::string, int> arrived;
    const auto end = Clock::now() + 60s;
    while (arrived.size() < cases.size() && Clock::now() < end) {
        arrived.clear();
        for (const auto &t : zavtest::sink_taken(rec1)) arrived[t.destination] = port1;
        for (const auto &t : zavtest::sink_taken(rec2)) arrived[t.destination] = port2;
        if (arrived.size() < cases.size()) std::this_thread::sleep_for(50ms);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        ASSERT_TRUE(arrived.count(c.destination)) << zavd.log();
        EXPECT_EQ(arrived[c.destination], c.port) << (c.port == port1 ? "expected at smppout" : "expected at smppout2");
    }
    EXPECT_EQ(zavtest::sink_taken(rec1).size() + zavtest::sink_taken(rec2).size(), cases.size());
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
}

}  // namespace
