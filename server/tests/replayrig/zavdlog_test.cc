// The PDU logs zavd itself writes on the SMPP road, read back line by
// line as the replay runner reads them: every line is an event of its
// session, every Read and Write names its operation, and no logged key is
// unknown to the entry parser.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>

#include "replayrig/entry.h"
#include "replayrig/replay_support.h"
#include "support/smppclient.h"
#include "support/smppgateway.h"

namespace {

TEST(ReplayZavdLogs, EveryLineOfTheSmppRoadParses) {
    zavtest::SmppGateway gw("", "PDULOG=1\n", "PDULOG=1\n");
    ASSERT_TRUE(gw.start()) << gw.zavd().output() << gw.zavd().log();
    {
        zavtest::SmppClient client;
        ASSERT_TRUE(client.connect(gw.port()));
        ASSERT_EQ(client.bind(gw.user, gw.password), 0u);
        client.set_window(4);
        for (int i = 0; i < 8; i++) {
            zavtest::SmppMessage m;
            m.text = i % 2 == 0 ? "plain text " + std::to_string(i) : std::string(200, 'x');  // long: 2 parts
            client.submit(m);
        }
        ASSERT_TRUE(client.wait_answered(30000));
        ASSERT_TRUE(client.wait_receipts(8, 30000));
        client.unbind();
    }
    ASSERT_EQ(gw.zavd().stop(), 0);
    replaytest::Reports r;
    auto in = replaytest::connector("smppin", PROTOCOL_SMPP);
    auto out = replaytest::connector("smppout", PROTOCOL_SMPP);
    pdu_connector_t *both[] = {in.get(), out.get()};
    entry_set_connectors(both, 2);
    int reads = 0, writes = 0, connects = 0;
    for (const char *name : {"pdu.smppin", "pdu.smppout"}) {
        std::ifstream f(gw.zavd().dir() + "/log/" + name);
        ASSERT_TRUE(f.good()) << name;
        for (std::string line; std::getline(f, line);) {
            SCOPED_TRACE(line);
            entry_t *e = entry_create_line(line, nullptr);
            entry_parse(e, r.map());
            EXPECT_NE(e->instance, nullptr);
            if (e->operation == ENTRY_READ || e->operation == ENTRY_WRITE) {
                (e->operation == ENTRY_READ ? reads : writes)++;
                EXPECT_NE(e->smpp_op.header.command_id, 0u);
            } else if (e->operation == ENTRY_CONNECT || e->operation == ENTRY_ACCEPT) {
                connects++;
            }
            entry_free(e);
        }
    }
    entry_set_connectors(nullptr, 0);
    EXPECT_EQ(r.text(), "") << "no key of zavd's own logs is unknown";
    EXPECT_EQ(all_ok.load(), 1);
    EXPECT_GE(connects, 2);
    EXPECT_GT(reads, 20);
    EXPECT_GT(writes, 20);
}

}  // namespace
