// The sample configuration of server/etc as `scripts/dev.sh run` starts it
// (zavsink as the message centre, the sample user), moved to free ports:
// it starts, and text in the GSM alphabet, with the characters that are not
// ASCII or sit elsewhere in it ("@£€{}"), reaches the centre byte for byte
// with data_coding 0, the centre's default alphabet; its receipt comes back
// to the client.  A ZRP client logs on to the sample ZRP connector as the
// sample user, and its message reaches the centre too, its receipt pulled
// back over the session.  A curl submission to the sample HTTP connector
// as the sample user reaches the centre as well.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>

#include "model/zrpframe.h"
#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"

namespace {

using zavtest::TmpDir;

const std::string kEtc = std::string(ZAV_TEST_DATADIR) + "/../../etc/";

// Replaces the one occurrence of `from`; false when there is none.
bool replace_once(std::string *text, const std::string &from, const std::string &to) {
    const size_t at = text->find(from);
    if (at == std::string::npos || text->find(from, at + 1) != std::string::npos) return false;
    text->replace(at, from.size(), to);
    return true;
}

std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

TEST(SampleConfig, GsmTextReachesTheCentreAsSentWithDataCodingZero) {
    TmpDir dir;
    const int in_port = zavtest::free_tcp_port(), sink_port = zavtest::free_tcp_port();
    const int zrp_port = zavtest::free_tcp_port(), http_port = zavtest::free_tcp_port();
    std::string cfg = TmpDir::read(kEtc + "server.cfg");
    ASSERT_FALSE(cfg.empty()) << kEtc;
    ASSERT_TRUE(replace_once(&cfg, "ADDRESS=127.0.0.1:2775\n", "ADDRESS=127.0.0.1:" + std::to_string(in_port) + "\n"));
    ASSERT_TRUE(replace_once(&cfg, "ADDRESS=127.0.0.1:10000\n", "ADDRESS=127.0.0.1:" + std::to_string(sink_port) + "\n"));
    ASSERT_TRUE(replace_once(&cfg, "ADDRESS=127.0.0.1:2776\n", "ADDRESS=127.0.0.1:" + std::to_string(zrp_port) + "\n"));
    ASSERT_TRUE(replace_once(&cfg, "ADDRESS=127.0.0.1:8080\n", "ADDRESS=127.0.0.1:" + std::to_string(http_port) + "\n"));
    // The other roads (every-road test) on free ports too, so that this
    // server never takes a port of another run.
    for (const char *other : {"2777", "2778", "2779", "2525", "10001", "10002", "10004"})
        ASSERT_TRUE(replace_once(&cfg, std::string("ADDRESS=127.0.0.1:") + other + "\n",
                                 "ADDRESS=127.0.0.1:" + std::to_string(zavtest::free_tcp_port()) + "\n"))
            << other;
    ASSERT_TRUE(replace_once(&cfg, "127.0.0.1:10003/", "127.0.0.1:" + std::to_string(zavtest::free_tcp_port()) + "/"));

    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_config(cfg);
    for (const char *name : {"routing.txt", "smpp-users.txt", "zrp-users.txt", "http-users.txt", "ucp-users.txt",
                             "cimd2-users.txt", "ois-users.txt"})
        zavd.write_file(name, TmpDir::read(kEtc + name));
    const std::string record = dir.file("sink.record");
    zavtest::SinkProcess sink(sink_port, {"--dlr", "--record", record});
    ASSERT_TRUE(sink.start()) << sink.output();
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    // @ £ € { } in the GSM default alphabet, one octet per septet.
    const std::string gsm("\x00\x01\x1b\x65\x1b\x28\x1b\x29", 8);
    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(in_port));
    ASSERT_EQ(client.bind("sample", "changeme"), 0u) << zavd.log();
    zavtest::SmppMessage m;
    m.data_coding = zavtest::kSmppGsm;
    m.text = gsm;
    ASSERT_EQ(client.submit(m).size(), 1u);
    ASSERT_TRUE(client.wait_answered(30000));
    ASSERT_EQ(client.submits().at(0).status, 0u);
    EXPECT_TRUE(client.wait_receipts(1, 60000)) << zavd.log();

    // The sink's record line: id, source, destination, data coding,
    // esm_class, the text in hex.
    std::istringstream lines(TmpDir::read(record));
    std::string line;
    int taken = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("report ", 0) == 0 || line.rfind("ack ", 0) == 0) continue;
        std::istringstream f(line);
        std::string id, source, destination, hex;
        int data_coding = -1, esm_class = -1;
        ASSERT_TRUE(f >> id >> source >> destination >> data_coding >> esm_class >> hex) << line;
        ++taken;
        EXPECT_EQ(destination, m.destination);
        EXPECT_EQ(data_coding, 0) << line;
        EXPECT_EQ(unhex(hex), gsm) << line;
    }
    EXPECT_EQ(taken, 1) << TmpDir::read(record);

    // The ZRP road of the sample: log on, submit with a receipt, pull it.
    zavtest::ZrpClient zrp;
    ASSERT_TRUE(zrp.connect(zrp_port));
    ASSERT_EQ(zrp.logon("sample", "changeme"), 0) << zavd.log();
    zavtest::ZrpFrame sent = zrp.request(ZRP_OP_SENDMESSAGE, {{ZRP_KEY_SOURCEADDR, "12345"},
                                                             {ZRP_KEY_DESTADDR, "4915112345678"},
                                                             {ZRP_KEY_MESSAGE, "Hello over ZRP"},
                                                             {ZRP_KEY_DLR, "1"}});
    ASSERT_EQ(sent.rc(), 0);
    zavtest::ZrpFrame receipt;
    for (int i = 0; i < 300 && receipt.op != ZRP_OP_SENDMESSAGE; ++i) {
        zavtest::ZrpFrame r = zrp.request(ZRP_OP_REQUESTMESSAGE, {{ZRP_KEY_QUEUESIZE, "1"}});
        ASSERT_EQ(r.op, ZRP_OP_REQUESTMESSAGE + ZRP_RESPONSE);
        receipt = zrp.read(atoi(r.get(ZRP_KEY_QUEUESIZE, "0").c_str()) > 0 ? 50 : 2);
    }
    ASSERT_EQ(receipt.op, ZRP_OP_SENDMESSAGE) << zavd.log();
    EXPECT_TRUE(zrp.send(ZRP_OP_SENDMESSAGE + ZRP_RESPONSE, {{ZRP_KEY_RETCODE, "0"}}));
    EXPECT_EQ(receipt.get(ZRP_KEY_ORIGID), sent.get(ZRP_KEY_ID));
    EXPECT_EQ(zrp.request(ZRP_OP_LOGOFF).rc(), 0);
    EXPECT_NE(TmpDir::read(record).find(zavtest::zrp_hex("Hello over ZRP")), std::string::npos);

    // The HTTP road of the sample, as the README shows it.
    const std::string url = "http://127.0.0.1:" + std::to_string(http_port) +
                            "/bin/send?USERNAME=sample&PASSWORD=changeme&DESTADDR=4915112345679&MESSAGE=Hello+over+HTTP";
    std::string answer;
    if (FILE *p = popen(("curl -sS '" + url + "'").c_str(), "r"); p != nullptr) {
        char buf[256];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) answer.append(buf, n);
        pclose(p);
    }
    EXPECT_NE(answer.find("\n0\nOK\r\n"), std::string::npos) << answer;
    for (int i = 0; i < 600 && TmpDir::read(record).find(zavtest::zrp_hex("Hello over HTTP")) == std::string::npos; ++i)
        usleep(50000);
    EXPECT_NE(TmpDir::read(record).find(zavtest::zrp_hex("Hello over HTTP")), std::string::npos)
        << TmpDir::read(record);

    EXPECT_TRUE(client.unbind());
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output() << zavd.output();
}

}  // namespace
