// Outgoing MMS connectors in the real zavd against a relay and a push
// proxy of the tests' own: text messages are submitted over ZRP, routed by
// destination prefix to one MM7, one PAP and one EAIF connector, and each
// kind of reply is matched against how the message ended (its receipt).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/zrpframe.h"
#include "model/zrpoption.h"
#include "support/peerkit.h"
#include "support/tmpdir.h"
#include "support/webservice.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"

namespace {

using zavtest::WebAnswer;
using zavtest::WebRequest;
using zavtest::WebService;
using Clock = std::chrono::steady_clock;

// "@DIR@" in the connectors' text stands for the gateway's directory.
struct MmsGateway {
    MmsGateway(const std::string &routing, const std::string &connectors)
        : zrp_port(zavtest::free_tcp_port()), zavd(dir.path()) {
        zavd.write_file("users.txt", "alice secret1\n");
        zavd.write_file("routing.txt", routing);
        zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\n" +
                          "CONNECTOR zrpin <\nPROTOCOL=ZRP\nTYPE=INCOMING\nINSTANCES=2\n"
                          "ADDRESS=127.0.0.1:" + std::to_string(zrp_port) + "\n"
                          "USERS=" + dir.file("users.txt") + "\n>\n" +
                          zavtest::fill(connectors, {{"DIR", dir.path()}}));
    }
    bool start() {
        if (!zavd.start()) return false;
        return zrp.connect(zrp_port) && zrp.logon("alice", "secret1") == 0;
    }
    std::string submit(const zavtest::ZrpOptions &options) {
        zavtest::ZrpFrame r = zrp.request(ZRP_OP_SENDMESSAGE, options);
        return r.rc() == 0 ? r.get(ZRP_KEY_ID) : "";
    }
    std::map<std::string, int> receipts(size_t n, int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < n && Clock::now() < end) {
            zavtest::ZrpFrame r = zrp.request(ZRP_OP_REQUESTMESSAGE, {{ZRP_KEY_QUEUESIZE, "1"}});
            if (r.op != ZRP_OP_REQUESTMESSAGE + ZRP_RESPONSE) break;
            // A request does not always bring a waiting message at once:
            // ask again soon rather than wait long.
            zavtest::ZrpFrame m = zrp.read(atoi(r.get(ZRP_KEY_QUEUESIZE, "0").c_str()) > 0 ? 5 : 2);
            if (m.op != ZRP_OP_SENDMESSAGE) continue;
            zrp.send(ZRP_OP_SENDMESSAGE + ZRP_RESPONSE, {{ZRP_KEY_RETCODE, "0"}});
            got[m.get(ZRP_KEY_ORIGID)] = atoi(m.get(ZRP_KEY_STATUS, "-1").c_str());
        }
        return got;
    }
    zavtest::TmpDir dir;
    int zrp_port;
    zavtest::ZavdProcess zavd;
    zavtest::ZrpClient zrp;
    std::map<std::string, int> got;
};

std::string mms_connector(const std::string &name, const std::string &protocol, const std::string &address,
                          const std::string &extra = "") {
    return "CONNECTOR " + name + " <\nPROTOCOL=" + protocol + "\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=" + address +
           "\nIDLETIMEOUT=2\nRETRYTIME=1\nMAXTRIES=1\nMAXFAILEDCONNECTS=0\nPDULOG=1\n" + extra + ">\n";
}

const std::string kEnvHead =
    "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Body>";
const std::string kEnvTail = "</env:Body></env:Envelope>";
const std::string kPapHead = "<?xml version=\"1.0\"?><pap>";

std::string pap_response(int code) {
    return kPapHead + "<push-response push-id=\"p1\"><response-result code=\"" + std::to_string(code) +
           "\"/></push-response></pap>";
}

TEST(MmsOutRoad, EachKindOfRelayReplyEndsTheMessageAsClassified) {
    struct Kind {
        const char *name;
        const char *prefix;  // routes to the connector
        WebAnswer answer;
        int status;  // of the receipt; 0: accepted, waiting for the relay's report
        int code;    // the outcome logged
        const char *request_has;
    };
    const int kFailed = ZRP_STATUS_FAILED;
    const std::vector<Kind> kinds = {
        {"mm7 1000", "31",
         {zavtest::web_reply(200, kEnvHead + "<SubmitRsp><Status><StatusCode>1000</StatusCode></Status>"
                                             "<MessageID>R1</MessageID></SubmitRsp>" + kEnvTail)},
         0, 1000, "text.txt"},
        {"mm7 client fault", "31",
         {zavtest::web_reply(500, kEnvHead + "<env:Fault><faultcode>env:Client</faultcode><faultstring>x</faultstring>"
                                             "</env:Fault>" + kEnvTail)},
         kFailed, 2000, "SubmitReq"},
        {"mm7 proxy page", "31", {zavtest::web_reply(200, "<?xml version=\"1.0\"?><html/>")}, kFailed, 2007,
         "SubmitReq"},
        {"pap 1001", "32", {zavtest::web_reply(202, pap_response(1001))}, 0, 1001, "push-message"},
        {"pap 2002", "32", {zavtest::web_reply(202, pap_response(2002))}, kFailed, 2002, "push-message"},
        {"pap not pap", "32", {zavtest::web_reply(202, "<?xml version=\"1.0\"?><html/>")}, kFailed, 2000,
         "push-message"},
        {"eaif 204", "33", {zavtest::web_reply(204, "", "X-Nokia-Mmsc-message-id: E1\r\n")}, 0, 204,
         "application/vnd.wap.mms-message"},
        {"eaif 403", "33", {zavtest::web_reply(403, "")}, kFailed, 403, "application/vnd.wap.mms-message"},
    };
    std::map<std::string, size_t> by_dest;
    for (size_t i = 0; i < kinds.size(); ++i) by_dest[std::string(kinds[i].prefix) + std::to_string(7000 + i)] = i;
    auto dest_of = [&](const WebRequest &r) -> std::string {
        for (const auto &[dest, i] : by_dest)
            if (r.raw.find(dest) != std::string::npos) return dest;
        return "";
    };
    WebService ws([&](const WebRequest &r, int) {
        auto it = by_dest.find(dest_of(r));
        return it != by_dest.end() ? kinds[it->second].answer : WebAnswer{zavtest::web_reply(500, "")};
    });
    ASSERT_TRUE(ws.ok());
    MmsGateway gw(">31 mm7\n>32 pap\n>33 eaif\n",
                  mms_connector("mm7", "MM7", ws.url("/mm7")) + mms_connector("pap", "PAP", ws.url("/pap")) +
                      mms_connector("eaif", "EAIF", ws.url("/eaif")));
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log();
    std::map<std::string, std::string> ids;
    for (const auto &[dest, i] : by_dest) {
        ids[dest] = gw.submit({{ZRP_KEY_SOURCEADDR, "4790000000"},
                               {ZRP_KEY_DESTADDR, dest},
                               {ZRP_KEY_MESSAGE, kinds[i].name},
                               {ZRP_KEY_DLR, "1"}});
        ASSERT_FALSE(ids[dest].empty()) << kinds[i].name;
    }
    size_t failing = 0;
    for (const Kind &k : kinds) failing += k.status != 0 ? 1 : 0;
    std::map<std::string, int> got = gw.receipts(failing, 60000);
    const std::string log = gw.zavd.log();
    std::map<std::string, const WebRequest *> first;
    const std::vector<WebRequest> reqs = ws.requests();
    for (const WebRequest &r : reqs) first.emplace(dest_of(r), &r);
    for (const auto &[dest, i] : by_dest) {
        SCOPED_TRACE(kinds[i].name);
        if (kinds[i].status != 0) EXPECT_EQ(got.count(ids[dest]) ? got[ids[dest]] : -1, kinds[i].status);
        else EXPECT_EQ(got.count(ids[dest]), 0u);
        const std::string line =
            std::string(kinds[i].status != 0 ? "status failed" : "status ok") + ", statuscode=" + std::to_string(kinds[i].code);
        EXPECT_NE(log.find(line), std::string::npos) << line;
        ASSERT_TRUE(first.count(dest));
        EXPECT_EQ(first[dest]->line.rfind("POST /", 0), 0u) << first[dest]->line;
        EXPECT_NE(first[dest]->raw.find(kinds[i].request_has), std::string::npos) << first[dest]->raw;
    }
    // Each message leaves its line in the connector's PDU log.
    for (const auto &[dest, i] : by_dest) {
        const std::string pdu = gw.zavd.log(std::string("pdu.") + (kinds[i].prefix == std::string("31") ? "mm7"
                                                                   : kinds[i].prefix == std::string("32") ? "pap"
                                                                                                          : "eaif"));
        EXPECT_NE(pdu.find("Write SOURCEADDR:4790000000 DESTADDR:" + dest), std::string::npos) << pdu;
    }
    EXPECT_EQ(gw.zavd.stop(), 0);
}

// What the relay of the tests saw: the path of each request and when it
// arrived.
struct Arrivals {
    std::mutex lock;
    std::map<std::string, std::vector<Clock::time_point>> at;
    void note(const WebRequest &r) {
        const std::string path = r.line.substr(5, r.line.find(' ', 5) - 5);
        std::lock_guard<std::mutex> g(lock);
        at[path].push_back(Clock::now());
    }
    std::vector<Clock::time_point> of(const std::string &path) {
        std::lock_guard<std::mutex> g(lock);
        std::vector<Clock::time_point> out = at[path];
        std::sort(out.begin(), out.end());
        return out;
    }
    // The service counts a request before its handler notes it: waits
    // until n were noted.
    bool wait_noted(size_t n, int ms) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t noted = 0;
            {
                std::lock_guard<std::mutex> g(lock);
                for (const auto &[path, times] : at) noted += times.size();
            }
            if (noted >= n) return true;
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

const std::string kMm7Accepted =
    kEnvHead + "<SubmitRsp><Status><StatusCode>1000</StatusCode></Status><MessageID>R</MessageID></SubmitRsp>" +
    kEnvTail;

TEST(MmsOutRoad, RefusalsBeforeSendingAndThePaceOfSending) {
    Arrivals arrivals;
    WebService ws([&](const WebRequest &r, int) {
        arrivals.note(r);
        return WebAnswer{zavtest::web_reply(200, kMm7Accepted)};
    });
    ASSERT_TRUE(ws.ok());
    // 31: plain; 34: a plugin refuses every message before sending; 35: a
    // pause of 0.3 s after each message; 36: at most 2 messages a second.
    MmsGateway gw(">31 mm7\n>34 refused\n>35 delayed\n>36 throttled\n",
                  "PLUGIN refuser <\nLIBRARY=" + std::string(ZAV_PLUGIN_LIBDIR) + "/refuse.so\nINSTANCES=1\n>\n" +
                      mms_connector("mm7", "MM7", ws.url("/mm7")) +
                      mms_connector("refused", "MM7", ws.url("/refused"), "PLUGIN=refuser\n") +
                      mms_connector("delayed", "MM7", ws.url("/delayed"), "MSGDELAY=3\n") +
                      mms_connector("throttled", "MM7", ws.url("/throttled"), "THROUGHPUT_OUT=2\n"));
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log();
    auto submit = [&](const std::string &dest, const std::string &msgtype = "") {
        zavtest::ZrpOptions o = {{ZRP_KEY_SOURCEADDR, "4790000000"},
                                 {ZRP_KEY_DESTADDR, dest},
                                 {ZRP_KEY_MESSAGE, "pace " + dest},
                                 {ZRP_KEY_DLR, "1"}};
        if (!msgtype.empty()) o.push_back({ZRP_KEY_MSGTYPE, msgtype});
        const std::string id = gw.submit(o);
        EXPECT_FALSE(id.empty()) << dest;
        return id;
    };
    // A WAP push is no message an MMS connector sends.
    const std::string push = submit("317000", "9");
    const std::string refused = submit("347000");
    for (int i = 0; i < 4; ++i) submit("35700" + std::to_string(i));
    for (int i = 0; i < 5; ++i) submit("36700" + std::to_string(i));
    std::map<std::string, int> got = gw.receipts(2, 30000);
    EXPECT_EQ(got.count(push) ? got[push] : -1, ZRP_STATUS_FAILED);
    EXPECT_EQ(got.count(refused) ? got[refused] : -1, ZRP_STATUS_FAILED);
    ASSERT_TRUE(ws.wait_requests(9, 30000)) << ws.requests().size();
    ASSERT_TRUE(arrivals.wait_noted(9, 5000));
    EXPECT_TRUE(arrivals.of("/mm7").empty());
    EXPECT_TRUE(arrivals.of("/refused").empty());
    const std::string log = zavtest::all_logs(gw.zavd);
    // The plugin's own refusal text ends the refused message.
    EXPECT_NE(log.find("not from this sender"), std::string::npos) << log;
    EXPECT_NE(log.find("SEND ERR (info=\"501 Invalid message type for outgoing MMS\")"), std::string::npos) << log;
    // Each message of the delayed connector comes at least the pause after
    // the one before it.
    const std::vector<Clock::time_point> delayed = arrivals.of("/delayed");
    ASSERT_EQ(delayed.size(), 4u);
    for (size_t i = 1; i < delayed.size(); ++i)
        EXPECT_GE(delayed[i] - delayed[i - 1], std::chrono::milliseconds(280)) << i;
    // Five messages at two a second take two seconds at least.
    const std::vector<Clock::time_point> throttled = arrivals.of("/throttled");
    ASSERT_EQ(throttled.size(), 5u);
    EXPECT_GE(throttled.back() - throttled.front(), std::chrono::milliseconds(1900));
    EXPECT_EQ(gw.zavd.stop(), 0);
}

// The relay's delivery reports come back over the reporting side of the
// tests' relay: a ZRP connector that may hand in reports, keyed by the id
// the relay gave in its reply.
TEST(MmsOutRoad, RelayReportsCompleteTheReceiptsOfAcceptedMessages) {
    std::mutex lock;
    std::map<std::string, std::string> relay_id;  // path -> the id the relay gave
    WebService ws([&](const WebRequest &r, int number) {
        const bool mm7 = r.line.rfind("POST /mm7 ", 0) == 0;
        const std::string id = (mm7 ? "R-" : "E-") + std::to_string(number);
        {
            std::lock_guard<std::mutex> g(lock);
            relay_id[mm7 ? "mm7" : "eaif"] = id;
        }
        if (mm7)
            return WebAnswer{zavtest::web_reply(
                200, kEnvHead + "<SubmitRsp><Status><StatusCode>1000</StatusCode></Status><MessageID>" + id +
                         "</MessageID></SubmitRsp>" + kEnvTail)};
        return WebAnswer{zavtest::web_reply(204, "", "X-Nokia-Mmsc-message-id: " + id + "\r\n")};
    });
    ASSERT_TRUE(ws.ok());
    const int reports_port = zavtest::free_tcp_port();
    MmsGateway gw(">31 mm7\n>33 eaif\n",
                  "CONNECTOR reports <\nPROTOCOL=ZRP\nTYPE=INCOMING\nINSTANCES=1\nALLOW_INJECT_DLR=1\nADDRESS=127.0.0.1:" +
                      std::to_string(reports_port) + "\nUSERS=@DIR@/relay.txt\n>\n" +
                      mms_connector("mm7", "MM7", ws.url("/mm7")) + mms_connector("eaif", "EAIF", ws.url("/eaif")));
    gw.zavd.write_file("relay.txt", "relay secret2\n");
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log();
    const std::string mm7_msg = gw.submit(
        {{ZRP_KEY_SOURCEADDR, "4790000000"}, {ZRP_KEY_DESTADDR, "317100"}, {ZRP_KEY_MESSAGE, "to mm7"}, {ZRP_KEY_DLR, "1"}});
    const std::string eaif_msg = gw.submit(
        {{ZRP_KEY_SOURCEADDR, "4790000000"}, {ZRP_KEY_DESTADDR, "337100"}, {ZRP_KEY_MESSAGE, "to eaif"}, {ZRP_KEY_DLR, "1"}});
    ASSERT_FALSE(mm7_msg.empty());
    ASSERT_FALSE(eaif_msg.empty());
    // The relay has given both ids once its script has answered both
    // requests (a request counts as arrived before it is answered).
    std::map<std::string, std::string> ids;
    ASSERT_TRUE(zavtest::wait_for([&] {
        std::lock_guard<std::mutex> g(lock);
        ids = relay_id;
        return ids.size() == 2;
    })) << ws.requests().size();
    zavtest::ZrpClient relay;
    ASSERT_TRUE(relay.connect(reports_port));
    ASSERT_EQ(relay.logon("relay", "secret2"), 0);
    // A report comes from the recipient to the sender.
    const struct {
        const char *kind, *recipient, *state;
        std::string msg;
        int status;
    } reports[] = {{"mm7", "317100", "DELIVERED", mm7_msg, ZRP_STATUS_DELIVERED},
                   {"eaif", "337100", "FAILED", eaif_msg, ZRP_STATUS_FAILED}};
    for (const auto &r : reports) {
        ASSERT_FALSE(ids[r.kind].empty()) << r.kind;
        const zavtest::ZrpFrame f = relay.request(ZRP_OP_SENDMESSAGE, {{ZRP_KEY_MSGTYPE, "5"},
                                                                        {ZRP_KEY_SOURCEADDR, r.recipient},
                                                                        {ZRP_KEY_DESTADDR, "4790000000"},
                                                                        {ZRP_KEY_ORIGID, ids[r.kind]},
                                                                        {ZRP_KEY_MESSAGESTATE, r.state}});
        EXPECT_EQ(f.rc(), 0) << r.kind;
    }
    std::map<std::string, int> got = gw.receipts(2, 30000);
    for (const auto &r : reports) {
        SCOPED_TRACE(r.kind);
        EXPECT_EQ(got.count(r.msg) ? got[r.msg] : -1, r.status) << zavtest::all_logs(gw.zavd);
    }
    EXPECT_EQ(gw.zavd.stop(), 0);
}

// Kannel's push proxy gateway as an independent peer: our PAP pushes are
// read by another implementation, and its own PAP replies decide how the
// messages end.
TEST(MmsOutRoad, KannelsPushProxyGatewayAnswersOurPushes) {
    if (access(zavtest::kBearerbox, X_OK) != 0 || access(zavtest::kWapbox, X_OK) != 0)
        GTEST_SKIP() << "Kannel's bearerbox and wapbox are not installed";
    const int ppg_port = zavtest::free_tcp_port();
    // 3201: a terminal the gateway can address; 3202: an address without
    // the WAPPUSH form, which the gateway refuses.
    MmsGateway gw(">3201 ppg SET:MMSDESTADDR=WAPPUSH=+4791000000/TYPE=PLMN@ppg.example.com\n"
                  ">3202 ppg SET:MMSDESTADDR=4791000001\n",
                  mms_connector("ppg", "PAP-PPG", "http://127.0.0.1:" + std::to_string(ppg_port) + "/wappush"));
    const std::string kdir = gw.dir.file("kannel");
    ASSERT_EQ(mkdir(kdir.c_str(), 0700), 0);
    const std::string conf = kdir + "/kannel.conf";
    // Ours once bearerbox's own status page lists the wapbox: a port picked
    // free may be taken before bearerbox binds it (bearerbox then ends, and
    // a wapbox may join whatever listens there); then again on new ports.
    std::unique_ptr<zavtest::PeerProcess> bearerbox, wapbox;
    bool joined = false;
    for (int attempt = 0; attempt < 3 && !joined; attempt++) {
        if (wapbox) wapbox->stop();
        if (bearerbox) bearerbox->stop();
        const int admin_port = zavtest::free_tcp_port();
        {
            std::ofstream out(conf);
            out << zavtest::fill(zavtest::TmpDir::read(std::string(ZAV_TEST_DATADIR) + "/pap_kannel.conf"),
                                 {{"ADMIN_PORT", std::to_string(admin_port)},
                                  {"ADMIN_PASSWORD", "adm-pw"},
                                  {"WAPBOX_PORT", std::to_string(zavtest::free_tcp_port())},
                                  {"PPG_PORT", std::to_string(ppg_port)},
                                  {"DIR", kdir}});
        }
        bearerbox = std::make_unique<zavtest::PeerProcess>(std::vector<std::string>{zavtest::kBearerbox, conf},
                                                           kdir + "/bearerbox.out");
        ASSERT_TRUE(bearerbox->start());
        wapbox = std::make_unique<zavtest::PeerProcess>(std::vector<std::string>{zavtest::kWapbox, conf},
                                                        kdir + "/wapbox.out");
        // wapbox listens once it has joined bearerbox; it is started again
        // should it give up before bearerbox takes boxes.
        zavtest::wait_for(
            [&] {
                if (!bearerbox->running()) return true;
                if (!wapbox->running()) wapbox->start();
                joined = zavtest::http_get(admin_port, "/status.txt?password=adm-pw").find("wapbox, IP 127.0.0.1") !=
                         std::string::npos;
                return joined;
            },
            std::chrono::seconds(60));
        joined = joined && bearerbox->running();
    }
    ASSERT_TRUE(joined) << zavtest::TmpDir::read(kdir + "/wapbox.log") << zavtest::TmpDir::read(kdir + "/bearerbox.log");
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log();
    const std::string good = gw.submit(
        {{ZRP_KEY_SOURCEADDR, "4790000000"}, {ZRP_KEY_DESTADDR, "3201"}, {ZRP_KEY_MESSAGE, "push"}, {ZRP_KEY_DLR, "1"}});
    const std::string bad = gw.submit(
        {{ZRP_KEY_SOURCEADDR, "4790000000"}, {ZRP_KEY_DESTADDR, "3202"}, {ZRP_KEY_MESSAGE, "push"}, {ZRP_KEY_DLR, "1"}});
    ASSERT_FALSE(good.empty());
    ASSERT_FALSE(bad.empty());
    std::map<std::string, int> got = gw.receipts(1, 60000);
    const std::string log = gw.zavd.log();
    const std::string wlog = zavtest::TmpDir::read(kdir + "/wapbox.log");
    // The gateway took the first push for processing (1001) and refused
    // the second with its bad-message response (2000).
    EXPECT_NE(log.find("(ppg,0) status ok, statuscode=1001"), std::string::npos) << log;
    EXPECT_NE(log.find("(ppg,0) status failed, statuscode=2000"), std::string::npos) << log;
    EXPECT_NE(wlog.find("push message accepted for processing"), std::string::npos) << wlog;
    EXPECT_NE(wlog.find("send_bad_message_response"), std::string::npos) << wlog;
    EXPECT_EQ(got.count(bad) ? got[bad] : -1, ZRP_STATUS_FAILED);
    // The accepted push waits for its report, linked by the push-id the
    // gateway returned: our own id.
    EXPECT_EQ(got.count(good), 0u);
    const std::string all = zavtest::all_logs(gw.zavd);
    EXPECT_NE(all.find("SEND OK 001:" + good + " "), std::string::npos) << all;
    EXPECT_NE(all.find(" 064:" + good + " "), std::string::npos) << all;
    EXPECT_EQ(gw.zavd.stop(), 0);
    wapbox->stop();
    bearerbox->stop();
}

}  // namespace
