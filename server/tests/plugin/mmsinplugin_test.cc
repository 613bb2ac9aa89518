// A before_receive plugin on an incoming MM7 connector of the real zavd:
// a recipient the plugin refuses fails the request (2002, no message id),
// and the refusal is what the relay is told, not an acknowledgement.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "model/zrpframe.h"
#include "model/zrpoption.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// curl posting body as text/xml multipart; the reply's status line code and body.
std::pair<int, std::string> post(const zavtest::TmpDir &dir, const std::string &url, const std::string &ctype,
                                 const std::string &body) {
    const std::string in = dir.file("mm7.req"), out = dir.file("mm7.rsp");
    std::ofstream(in, std::ios::binary) << body;
    std::vector<std::string> args = {"curl", "-sS", "--max-time", "30", "-o", out, "-w", "%{http_code}",
                                     "--data-binary", "@" + in, "-H", "Content-Type: " + ctype, url};
    int fds[2];
    if (pipe(fds) != 0) return {0, ""};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string status;
    char buf[256];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) status.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (rc == 0) waitpid(pid, nullptr, 0);
    return {atoi(status.c_str()), zavtest::TmpDir::read(out)};
}

std::string submitreq(const std::string &to) {
    const std::string soap =
        "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<env:Header><mm7:TransactionID xmlns:mm7=\"x\">T-1</mm7:TransactionID></env:Header><env:Body>"
        "<SubmitReq><MM7Version>6.8.0</MM7Version><SenderIdentification><SenderAddress><Number>4790000001"
        "</Number></SenderAddress></SenderIdentification><Recipients><To><Number>" + to +
        "</Number></To></Recipients><Content href=\"cid:c1\"/></SubmitReq></env:Body></env:Envelope>";
    return "--b1\r\nContent-Type: text/xml\r\nContent-ID: <s1>\r\n\r\n" + soap +
           "\r\n--b1\r\nContent-Type: text/plain\r\nContent-ID: <c1>\r\n\r\nhello\r\n--b1--\r\n";
}

TEST(MmsInPlugin, ARecipientThePluginRefusesFailsTheRequest) {
    zavtest::TmpDir dir;
    const int mm7 = zavtest::free_tcp_port(), zrp_port = zavtest::free_tcp_port();
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("users.txt", "alice secret1\n");
    // Both numbers have a route: only the plugin stands in the way.
    zavd.write_file("routing.txt", ">999 zrpin\n>47 zrpin\n");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\nPLUGIN_TIMEOUT=20\n" +
                      "PLUGIN filter <\nLIBRARY=" + std::string(ZAV_PLUGIN_LIBDIR) +
                      "/destfilter.so\nINSTANCES=2\n>\n"
                      "CONNECTOR mm7in <\nPROTOCOL=MM7\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                      std::to_string(mm7) + "\nPLUGIN=filter\n>\n" +
                      "CONNECTOR zrpin <\nPROTOCOL=ZRP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                      std::to_string(zrp_port) + "\nUSERS=" + dir.file("users.txt") + "\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    const std::string url = "http://127.0.0.1:" + std::to_string(mm7) + "/mm7";
    const std::string ctype = "multipart/related; boundary=b1; type=\"text/xml\"; start=\"<s1>\"";
    const auto barred = post(dir, url, ctype, submitreq("9990000001"));
    EXPECT_EQ(barred.first, 200);
    EXPECT_NE(barred.second.find("<StatusCode>2002</StatusCode>"), std::string::npos) << barred.second;
    EXPECT_EQ(barred.second.find("<MessageID>"), std::string::npos) << barred.second;
    const auto fine = post(dir, url, ctype, submitreq("4700000001"));
    EXPECT_NE(fine.second.find("<StatusCode>1000</StatusCode>"), std::string::npos) << fine.second;

    // Only the message the plugin let through is queued for the client.
    // Each request was answered after what it queued was queued, the
    // barred one first: the first message the client gets is the one let
    // through, and then nothing is left.
    zavtest::ZrpClient zrp;
    ASSERT_TRUE(zrp.connect(zrp_port));
    ASSERT_EQ(zrp.logon("alice", "secret1"), 0);
    std::vector<std::string> dests;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
        zavtest::ZrpFrame q = zrp.request(ZRP_OP_REQUESTMESSAGE, {{ZRP_KEY_QUEUESIZE, "1"}});
        if (q.op != ZRP_OP_REQUESTMESSAGE + ZRP_RESPONSE) break;
        zavtest::ZrpFrame m = zrp.read(atoi(q.get(ZRP_KEY_QUEUESIZE, "0").c_str()) > 0 ? 50 : 2);
        if (m.op != ZRP_OP_SENDMESSAGE) continue;
        zrp.send(ZRP_OP_SENDMESSAGE + ZRP_RESPONSE, {{ZRP_KEY_RETCODE, "0"}});
        dests.push_back(m.get(ZRP_KEY_DESTADDR));
        if (dests.size() == 1) break;
    }
    zavtest::ZrpFrame q = zrp.request(ZRP_OP_REQUESTMESSAGE, {{ZRP_KEY_QUEUESIZE, "1"}});
    EXPECT_EQ(dests, std::vector<std::string>{"4700000001"});
    EXPECT_EQ(q.get(ZRP_KEY_QUEUESIZE, "0"), "0");
    EXPECT_EQ(zavd.stop(), 0);
}

}  // namespace
