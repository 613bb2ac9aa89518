// Several nodes on one database: three zavd processes with NODEID 1, 2
// and 3 share one MariaDB database (the global profile): its users (one
// credits user logs in to every node), their credits and the route log.
// One zavsink with receipts is the message centre of all three.  An SMPP
// client per node submits under load at the same time as the others.
//
// Shown: every message id is unique over the nodes and carries its node
// (the route log's primary key would refuse a second row under one id);
// the user's credits go down by exactly the number of messages accepted
// on all nodes together; each client gets the receipt of every message it
// sent and no other, so each node's receipts reach its own clients.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/mysql_server.h"
#include "support/peerkit.h"
#include "support/smppclient.h"
#include "support/smppgateway.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using namespace std::chrono_literals;

// The shared database: schema 46, the users and the route log.
class MultiNode : public zavtest::ScratchDatabaseTest {
protected:
    void SetUp() override {
        ScratchDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        create_users_database();
        create(zavtest::routelog_tables());
    }
};

constexpr int kNodes = 3;
constexpr int kPerNode = 60;
constexpr int kCredits = 10000;

struct Node {
    zavtest::TmpDir dir;
    int port = zavtest::free_tcp_port();
    zavtest::ZavdProcess zavd{dir.path()};
    zavtest::SmppClient client;

    // Node n on the shared database: SMPP in (users of the database) to
    // the sink; `general` adds settings.
    void configure(int n, const zavtest::MysqlServer &srv, const std::string &dbname, int sinkport,
                   const std::string &general, int handles, const std::string &charge = "1") {
        zavd.write_file("routing.txt", "smppin smppout\n");
        zavd.write_config(
            "NODEID=" + std::to_string(n) + "\nDBPROFILE=main\nDEFAULT_CHARGE=" + charge + "\n" + general +
            "ROUTING=" + dir.file("routing.txt") + "\n" + zavtest::mysql_profile_section(srv, "main", dbname, handles) +
            "CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=4\nWINDOWSIZE=10\nUSERDB=main\n"
            "ADDRESS=127.0.0.1:" + std::to_string(port) + "\n>\n"
            "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nWINDOWSIZE=10\nUSERNAME=zav\n"
            "PASSWORD=zavpw\nADDRESS=127.0.0.1:" + std::to_string(sinkport) + "\n>\n");
    }
};

TEST_F(MultiNode, ThreeNodesOnOneDatabaseKeepIdsCreditsAndReceiptsApart) {
    auto &sql = this->sql();
    add_credits_user("alice", "A-pass-1", kCredits);

    zavtest::TmpDir sinkdir;
    const std::string record = sinkdir.file("sink.record");
    zavtest::SinkProcess sink(zavtest::free_tcp_port(), {"--dlr", "--threads", "4", "--record", record});
    ASSERT_TRUE(sink.start()) << sink.output();

    std::vector<std::unique_ptr<Node>> nodes;
    for (int n = 1; n <= kNodes; ++n) {
        auto node = std::make_unique<Node>();
        node->configure(n, srv_, dbname(), sink.port(), "ROUTELOGDB=1\n", 4);
        ASSERT_TRUE(node->zavd.start()) << node->zavd.output() << node->zavd.log();
        ASSERT_TRUE(node->client.connect(node->port));
        ASSERT_EQ(node->client.bind("alice", "A-pass-1"), 0u) << node->zavd.log();
        node->client.set_window(10);
        nodes.push_back(std::move(node));
    }

    // All three at once.
    std::vector<std::thread> load;
    for (int n = 0; n < kNodes; ++n)
        load.emplace_back([&, n] {
            for (int i = 0; i < kPerNode; ++i) {
                zavtest::SmppMessage m;
                m.destination = "46" + std::to_string(n + 1) + std::to_string(100000 + i);
                m.text = "node " + std::to_string(n + 1) + " message " + std::to_string(i);
                nodes[n]->client.submit(m, m.destination);
            }
        });
    for (auto &t : load) t.join();

    std::set<std::string> ids;
    for (int n = 0; n < kNodes; ++n) {
        SCOPED_TRACE("node " + std::to_string(n + 1));
        auto &client = nodes[n]->client;
        ASSERT_TRUE(client.wait_answered(60000))
            << client.end_reason() << "\n" << zavtest::error_lines(nodes[n]->zavd) << nodes[n]->zavd.output();
        const auto subs = client.submits();
        ASSERT_EQ(subs.size(), (size_t)kPerNode);
        for (const auto &s : subs) {
            ASSERT_EQ(s.status, 0u) << s.tag;
            EXPECT_TRUE(ids.insert(s.message_id).second) << "id " << s.message_id << " given twice";
        }
        // Each node's receipts to its own client: one for every message it
        // sent, none of another node's.
        EXPECT_TRUE(client.wait_receipts(kPerNode, 60000)) << client.receipt_count();
        std::set<std::string> mine;
        for (const auto &s : subs) mine.insert(s.message_id);
        for (const auto &r : client.receipts()) {
            EXPECT_EQ(mine.count(r.id), 1u) << "receipt " << r.id << " of another node";
            EXPECT_EQ(r.stat, "DELIVRD") << r.text << "\n" << zavtest::error_lines(nodes[n]->zavd);
        }
        EXPECT_EQ(client.receipts().size(), (size_t)kPerNode);
    }
    EXPECT_EQ(ids.size(), (size_t)(kNodes * kPerNode));
    EXPECT_EQ(zavtest::sink_taken(record).size(), (size_t)(kNodes * kPerNode));

    // The route log: a row per message and per receipt made of one (each
    // under an id of its own), all under the ids of the node that took it.
    const std::string rows = std::to_string(2 * kNodes * kPerNode);
    EXPECT_TRUE(zavtest::wait_for([&] { return sql.scalar("SELECT COUNT(*) FROM routelog") == rows; }, 30s))
        << sql.scalar("SELECT COUNT(*) FROM routelog");
    for (int n = 1; n <= kNodes; ++n)
        EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM routelog WHERE inconnector='smppin' AND "
                             "FLOOR(msgid / 1000000000000000) = " + std::to_string(n)),
                  std::to_string(kPerNode))
            << "node " << n;
    EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM routelog WHERE FLOOR(msgid / 1000000000000000) NOT IN (1, 2, 3)"),
              "0");

    // Credits: every accepted message charged once, over all nodes, once
    // the nodes have written what they hold.
    for (auto &node : nodes) {
        EXPECT_TRUE(node->client.unbind());
        EXPECT_EQ(node->zavd.stop(), 0) << node->zavd.stop_output();
        EXPECT_EQ(zavtest::error_lines(node->zavd), "");
    }
    EXPECT_EQ(sql.scalar("SELECT creditssend FROM zavuser WHERE username='alice'"),
              std::to_string(kCredits - kNodes * kPerNode));
    EXPECT_EQ(sql.scalar("SELECT creditssenddec FROM zavuser WHERE username='alice'"), "0");
}

// Sessions on two nodes race for a user's last credits: in every trial
// four sessions (two per node) submit eight messages each at once against
// ten credits, at DEFAULT_CHARGE 1, 2 and 0.5 per message.  Exactly as
// many are accepted as the ten credits pay (ten, five, twenty), the others
// are refused with the no-credit status, and the balance ends at 0, never
// below.
TEST_F(MultiNode, SessionsOnTwoNodesNeverTakeMoreThanTheLastCredits) {
    auto &sql = this->sql();
    add_credits_user("bert", "B-pass-1", 0);
    zavtest::SinkProcess sink(zavtest::free_tcp_port(), {"--threads", "2"});
    ASSERT_TRUE(sink.start()) << sink.output();

    constexpr int kNodesHere = 2;
    constexpr int kSessionsPerNode = 2;
    constexpr int kEach = 8;
    constexpr int kLast = 10;
    struct Case {
        const char *charge;
        int covered;
        int trials;
    } cases[] = {{"1", 10, 6}, {"2", 5, 3}, {"0.5", 20, 3}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string("DEFAULT_CHARGE ") + k.charge);
        std::vector<std::unique_ptr<Node>> nodes;
        std::vector<std::unique_ptr<zavtest::SmppClient>> clients;
        for (int n = 1; n <= kNodesHere; ++n) {
            auto node = std::make_unique<Node>();
            node->configure(n, srv_, dbname(), sink.port(), "", 8, k.charge);
            ASSERT_TRUE(node->zavd.start()) << node->zavd.output() << node->zavd.log();
            for (int s = 0; s < kSessionsPerNode; ++s) {
                auto client = std::make_unique<zavtest::SmppClient>();
                ASSERT_TRUE(client->connect(node->port));
                ASSERT_EQ(client->bind("bert", "B-pass-1"), 0u) << node->zavd.log();
                client->set_window(kEach);
                clients.push_back(std::move(client));
            }
            nodes.push_back(std::move(node));
        }

        for (int trial = 0; trial < k.trials; ++trial) {
            SCOPED_TRACE("trial " + std::to_string(trial));
            ASSERT_TRUE(sql.exec("UPDATE zavuser SET creditssend=" + std::to_string(kLast) +
                                 ", creditssenddec=0 WHERE username='bert'"));
            std::vector<size_t> before;
            for (auto &c : clients) before.push_back(c->submits().size());
            std::vector<std::thread> load;
            for (size_t c = 0; c < clients.size(); ++c)
                load.emplace_back([&, c] {
                    for (int i = 0; i < kEach; ++i) {
                        zavtest::SmppMessage m;
                        m.destination = "4670" + std::to_string(trial) + std::to_string(c) + std::to_string(1000 + i);
                        m.text = "race " + std::to_string(trial);
                        clients[c]->submit(m, m.destination);
                    }
                });
            for (auto &t : load) t.join();
            int accepted = 0;
            for (size_t c = 0; c < clients.size(); ++c) {
                ASSERT_TRUE(clients[c]->wait_answered(60000)) << clients[c]->end_reason();
                const auto subs = clients[c]->submits();
                ASSERT_EQ(subs.size(), before[c] + kEach);
                for (size_t i = before[c]; i < subs.size(); ++i) {
                    if (subs[i].status == 0)
                        ++accepted;
                    else
                        EXPECT_EQ(subs[i].status, 0x08u) << subs[i].tag;
                }
            }
            EXPECT_EQ(accepted, k.covered);
            EXPECT_EQ(sql.scalar("SELECT CONCAT(creditssend, '/', creditssenddec) FROM zavuser WHERE username='bert'"),
                      "0/0");
        }
        for (auto &c : clients) EXPECT_TRUE(c->unbind());
        for (auto &node : nodes) {
            EXPECT_EQ(node->zavd.stop(), 0) << node->zavd.stop_output();
            EXPECT_EQ(zavtest::error_lines(node->zavd), "");
        }
        // Sent at the charge reserved: nothing given back or taken after.
        EXPECT_EQ(sql.scalar("SELECT CONCAT(creditssend, '/', creditssenddec) FROM zavuser WHERE username='bert'"),
                  "0/0");
    }
}

}  // namespace
