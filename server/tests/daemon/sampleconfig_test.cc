// The sample configuration of server/etc as `scripts/dev.sh run` starts it
// (zavsink as the message centre, the sample user), moved to free ports:
// it starts, and text in the GSM alphabet, with the characters that are not
// ASCII or sit elsewhere in it ("@£€{}"), reaches the centre byte for byte
// with data_coding 0, the centre's default alphabet; its receipt comes back
// to the client.  A ZRP client logs on to the sample ZRP connector as the
// sample user, and its message reaches the centre too, its receipt pulled
// back over the session.  A curl submission to the sample HTTP connector
// as the sample user reaches the centre as well.
//
// The sample's administrator accounts do what the README shows: the
// console (zavclient) as "admin" of zrp-users.txt, and the administration
// paths of the HTTP connector with curl -u as "admin" of http-users.txt;
// the sample user may do neither.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "model/zrpframe.h"
#include "support/clientrun.h"
#include "support/peerkit.h"
#include "support/sampleconf.h"
#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"

namespace {

using zavtest::TmpDir;

std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

TEST(SampleConfig, GsmTextReachesTheCentreAsSentWithDataCodingZero) {
    TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    std::map<int, int> ports = zavtest::install_sample(zavd);
    ASSERT_FALSE(ports.empty()) << zavtest::kSampleEtc;
    const int in_port = ports[2775], sink_port = ports[10000], zrp_port = ports[2776], http_port = ports[8080];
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
                            "/bin/send?DESTADDR=4915112345679&MESSAGE=Hello+over+HTTP";
    std::string answer;
    if (FILE *p = popen(("curl -sS -u sample:changeme '" + url + "'").c_str(), "r"); p != nullptr) {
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

TEST(SampleConfig, AdminAccountsRunTheConsoleAndTheAdministrationPaths) {
    TmpDir dir, client_dir;
    zavtest::ZavdProcess zavd(dir.path());
    std::map<int, int> ports = zavtest::install_sample(zavd);
    ASSERT_FALSE(ports.empty()) << zavtest::kSampleEtc;
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    // The console, as the README sets it up: a client.cfg per account.
    auto console = [&](const std::string &user, const std::string &script) {
        const std::string cfg = client_dir.write(
            "client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(ports[2776]) + "\nUSERNAME=" + user +
                              "\nPASSWORD=changeme\n");
        chmod(cfg.c_str(), 0600);
        return zavtest::run_client("zavclient", client_dir.path(), {}, script);
    };
    const std::string script = "connector smpp-out\nhold 1\nqueue\nhold 0\n";
    zavtest::ClientRun admin = console("admin", script);
    EXPECT_EQ(admin.status, 0) << admin.out << admin.err;
    EXPECT_EQ(admin.out.find("Permission denied"), std::string::npos) << admin.out;
    zavtest::ClientRun sample = console("sample", script);
    EXPECT_EQ(sample.status, 6) << sample.out << sample.err;
    EXPECT_NE(sample.out.find("Permission denied"), std::string::npos) << sample.out;

    // The administration paths, with HTTP Basic credentials.
    const std::string base = "http://127.0.0.1:" + std::to_string(ports[8080]);
    auto get = [&](const std::string &user, const std::string &path) {
        return zavtest::program_output({"curl", "-sS", "-w", "\n%{http_code}", "-u", user + ":changeme", base + path});
    };
    const std::string connectors = get("admin", "/admin/connectors");
    EXPECT_NE(connectors.find("\"smpp-out\""), std::string::npos) << connectors;
    EXPECT_EQ(connectors.substr(connectors.size() - 3), "200") << connectors;
    const std::string refused = get("sample", "/admin/info/reload");
    EXPECT_EQ(refused.substr(refused.size() - 3), "401") << refused;

    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output() << zavd.output();
}

}  // namespace
