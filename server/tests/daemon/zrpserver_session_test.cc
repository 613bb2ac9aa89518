// ZRP sessions served in-process, side by side on one connector (under
// ThreadSanitizer too): each session is a socket pair whose server end is a
// child of an incoming ZRP connector with a users file, served by
// zrp_server on a thread of its own, and whose other end is the tests' ZRP
// client.  Log-on, answers, refusals and the end of each session are
// checked while the others run.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "daemon/zrpserver.h"
#include "engine/connector.h"
#include "engine/connectorconnect.h"
#include "model/zrpframe.h"
#include "support/access_env.h"
#include "support/engine_env.h"
#include "support/zrpclient.h"

namespace {

const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

struct Served {
    connectorchild_t *cc = nullptr;
    zavtest::ZrpClient client;
    std::thread server;
};

// Attaches a socket pair to the child and serves its server end.
void serve(Served &s) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(fd_fb_create(s.cc->FD, sv[0]), 0);
    ASSERT_TRUE(s.client.attach(sv[1]));
    connectorchild_t *cc = s.cc;
    s.server = std::thread([cc] {
        connectorthread_t *ct = connectorthread_create(cc);
        zrp_server(ct);
        connectorthread_free(ct);
        connector_logout(cc);
        cc_close_stream(cc, fd_fb_get_for_close(cc->FD));
    });
}

TEST(ZrpServerConcurrency, SessionsSideBySide) {
    zavtest::UsersConnector uc("zrpin");
    uc.connector()->protocol = PROTOCOL_ZRP;
    ASSERT_EQ(uc.load("alice secret1\nbob secret2\nroot rootpw ADMIN\n"), 0);
    constexpr int kSessions = 6;
    std::vector<std::unique_ptr<Served>> sessions;
    for (int i = 0; i < kSessions; ++i) {
        sessions.push_back(std::make_unique<Served>());
        sessions.back()->cc = uc.child("127.0.0.1");
        serve(*sessions.back());
    }
    static const char *const kUsers[] = {"alice", "bob", "root"};
    static const char *const kPasswords[] = {"secret1", "secret2", "rootpw"};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kSessions; ++i) {
        clients.emplace_back([&, i] {
            zavtest::ZrpClient &c = sessions[i]->client;
            auto expect = [&](bool ok) {
                if (!ok) ++failures;
            };
            if (i == kSessions - 1) {
                // A wrong password beside the others: refused and closed.
                expect(c.logon("alice", "nope") == 3);
                expect(c.closed_by_peer(10000));
                return;
            }
            expect(c.logon(kUsers[i % 3], kPasswords[i % 3]) == 0);
            for (int k = 0; k < 50; ++k) {
                expect(c.request(ZRP_OP_KEEPALIVE).rc() == 6);
                expect(c.request(ZRP_OP_GETCONNECTORINFO, {{ZRP_KEY_CONNECTOR, "nosuch"}}).rc() == 5);
                // No global database: phone books answer 14.
                expect(c.request(ZRP_OP_PBLIST).rc() == 14);
                expect(c.request(ZRP_OP_CONNECTORHOLD, {{ZRP_KEY_CONNECTOR, "nosuch"}}).rc() == (i % 3 == 2 ? 5 : 10));
            }
            expect(c.request(ZRP_OP_LOGOFF).rc() == 0);
            expect(c.closed_by_peer(10000));
        });
    }
    for (auto &t : clients) t.join();
    for (auto &s : sessions) s->server.join();
    EXPECT_EQ(failures.load(), 0);
    for (auto &s : sessions) s->client.close();
}

}  // namespace
