// The route log across a crash: messages with options and a body wait in
// zavd's spool for a message centre that is down, zavd is killed with
// SIGKILL and started again on the same spool with the centre up, and the
// messages are sent.  The restored entries were logged before the crash:
// their route-log rows are updated, no option row is written twice, the
// body is not inserted again, and the database reports no error.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/mysql_server.h"
#include "support/peerkit.h"
#include "support/smppclient.h"
#include "support/smppgateway.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using namespace std::chrono_literals;

constexpr int kMessages = 20;

class RouteLogCrash : public zavtest::ScratchDatabaseTest {};

TEST_F(RouteLogCrash, EntriesRestoredAfterAKillAreNotLoggedTwice) {
    // The tables as the schema upgrade leaves them: messagebody keyed by
    // the message id, messageoption without a key.
    create(zavtest::zavsystem_table(46));
    create(zavtest::routelog_tables("", true));
    auto &sql = this->sql();

    zavtest::TmpDir dir;
    zavtest::TmpDir sinkdir;
    const std::string record = sinkdir.file("sink.record");
    const int sinkport = zavtest::free_tcp_port();
    const int port = zavtest::free_tcp_port();
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("routing.txt", "smppin smppout\n");
    zavd.write_file("users.txt", "carl C-pass-1\n");
    zavd.write_config("DBPROFILE=main\nROUTELOGDB=1\nROUTING=" + dir.file("routing.txt") + "\n" +
                      zavtest::mysql_profile_section(srv_, "main", dbname(), 4) +
                      "CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nWINDOWSIZE=10\nUSERS=" +
                      dir.file("users.txt") + "\nADDRESS=127.0.0.1:" + std::to_string(port) + "\n>\n"
                      "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nWINDOWSIZE=10\n"
                      "ENABLE_MESSAGEBODY=1\nENABLE_MESSAGEOPTION=1\nUSERNAME=zav\nPASSWORD=zavpw\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(sinkport) + "\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    {
        // The centre is down: the messages wait in the spool.
        zavtest::SmppClient client;
        ASSERT_TRUE(client.connect(port));
        ASSERT_EQ(client.bind("carl", "C-pass-1"), 0u) << zavd.log();
        client.set_window(10);
        for (int i = 0; i < kMessages; ++i) {
            zavtest::SmppMessage m;
            m.destination = "4681" + std::to_string(100000 + i);
            m.text = "restored message " + std::to_string(i);
            client.submit(m, m.destination);
        }
        ASSERT_TRUE(client.wait_answered(60000)) << client.end_reason();
        for (const auto &s : client.submits()) ASSERT_EQ(s.status, 0u) << s.tag;
    }
    const std::string n = std::to_string(kMessages);
    ASSERT_TRUE(zavtest::wait_for([&] { return sql.scalar("SELECT COUNT(*) FROM messagebody") == n; }, 30s))
        << sql.scalar("SELECT COUNT(*) FROM messagebody");
    const std::string options = sql.scalar("SELECT COUNT(*) FROM messageoption");
    ASSERT_NE(options, "0");
    zavd.kill9();

    zavtest::SinkProcess sink(sinkport, {"--record", record});
    ASSERT_TRUE(sink.start()) << sink.output();
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    ASSERT_TRUE(zavtest::wait_for([&] { return zavtest::sink_taken(record).size() == static_cast<size_t>(kMessages); }, 60s))
        << zavtest::sink_taken(record).size();
    // Sent: every row leaves the queued status.
    ASSERT_TRUE(zavtest::wait_for([&] { return sql.scalar("SELECT COUNT(*) FROM routelog WHERE status<>8") == n; },
                                  30s))
        << sql.scalar("SELECT COUNT(*) FROM routelog WHERE status<>8");
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();

    EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM routelog"), n);
    EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM messagebody"), n);
    EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM messageoption"),
              sql.scalar("SELECT COUNT(*) FROM (SELECT DISTINCT id, optionkey FROM messageoption) d"));
    EXPECT_EQ(zavtest::error_lines(zavd), "");
}

}  // namespace
