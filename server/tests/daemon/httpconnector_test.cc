// An incoming HTTP connector of server.cfg in the real zavd: it starts,
// serves curl on a kept-alive connection (unknown paths get 404 with an
// empty body, HEAD 501 and the end of the session), writes its PDU log
// without the passwords of the requests, and zavd stops cleanly.  A
// connector of the retired HTTP-WS protocol is refused with its reason.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

TEST(HttpConnectorRoad, AnIncomingHttpConnectorOfTheConfigurationServes) {
    zavtest::TmpDir dir;
    const int port = zavtest::free_tcp_port();
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("webusers.txt", "alice A-pass-1\n");
    zavd.write_config("CONNECTOR web <\n"
                      "PROTOCOL=HTTP\n"
                      "TYPE=INCOMING\n"
                      "INSTANCES=2\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(port) + "\n"
                      "USERS=" + dir.file("webusers.txt") + "\n"
                      "PDULOG=1\n"
                      "LOGLEVEL=DEBUG2\n"
                      ">\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string out = run("curl -sS -v -o /dev/null -w '%{http_code}\\n' '" + base +
                                "/nothing?USERNAME=alice&PASSWORD=A-pass-1' '" + base + "/other.json' 2>&1");
    EXPECT_NE(out.find("404\n404\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
    EXPECT_NE(out.find("Transfer-Encoding: chunked"), std::string::npos) << out;
    const std::string head = run("curl -sS -I -o /dev/null -w '%{http_code}' '" + base + "/bin/send' 2>&1");
    EXPECT_EQ(head, "501");
    // The logs are complete once zavd has ended.
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    const std::string pdu = zavd.log("pdu.web");
    EXPECT_NE(pdu.find("Read op:GET PATH:/nothing?USERNAME=alice&PASSWORD=***"), std::string::npos)
        << pdu << run("ls " + dir.path() + "/log");
    EXPECT_NE(pdu.find("Write status:404 DATA:"), std::string::npos) << pdu;
    EXPECT_EQ(pdu.find("A-pass-1"), std::string::npos);
    EXPECT_EQ(zavd.log().find("A-pass-1"), std::string::npos);
    const std::string debug = zavd.log("debug");
    EXPECT_EQ(debug.find("A-pass-1"), std::string::npos) << debug.substr(debug.find("A-pass-1") - 300, 400);
    EXPECT_EQ(zavd.log().find("ERROR"), std::string::npos) << zavd.log();
}

// A server without the connector does not start: the terminal names it,
// the log says why.
TEST(HttpConnectorRoad, AnHttpWsConnectorIsRefusedWithItsReason) {
    zavtest::TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_config("CONNECTOR out <\nPROTOCOL=HTTP-WS\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=http://127.0.0.1:9/x\n>\n");
    EXPECT_FALSE(zavd.start()) << zavd.output() << zavd.log();
    EXPECT_NE(zavd.output().find("connector `out' was not created: Connector out uses protocol HTTP-WS, which is no "
                                 "longer supported. Consider using PROTOCOL=DLL instead.\nServer not started."),
              std::string::npos)
        << zavd.output();
    EXPECT_NE(zavd.log().find("Connector out uses protocol HTTP-WS, which is no longer supported. Consider using "
                              "PROTOCOL=DLL instead."),
              std::string::npos)
        << zavd.log();
}

}  // namespace
