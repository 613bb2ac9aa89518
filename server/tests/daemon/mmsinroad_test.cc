// The incoming MMS connectors (MM7, PAP, EAIF, MM1) of the real zavd, asked
// by curl: per protocol a table of requests (valid, unauthenticated,
// malformed, without body, a missing content part, a recipient nobody
// routes) with the reply each must get and what each must submit.  What
// was submitted is seen at a relay of the tests' own behind an outgoing MM7
// connector: every recipient of a request has a number of its own, so the
// relay's record tells which request's message reached it.
//
// A PAP result notification for a push that left through an outgoing PAP
// connector becomes that message's delivery report.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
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
#include "web/mms.h"


namespace {

using zavtest::TmpDir;
using zavtest::WebAnswer;
using zavtest::WebRequest;
using zavtest::WebService;
using Clock = std::chrono::steady_clock;

struct Reply {
    int status = 0;
    std::string headers;
    std::string body;
    bool has(const std::string &text) const { return body.find(text) != std::string::npos; }
};

// One POST (or another method) by curl; the body goes from a file as it is.
Reply curl(const TmpDir &dir, const std::string &url, const std::string &ctype, const std::string &body,
           const std::string &auth = "", const std::string &method = "POST",
           const std::vector<std::string> &headers = {}) {
    static int serial = 0;
    const std::string n = std::to_string(++serial);
    const std::string in = dir.file("req" + n), out = dir.file("rsp" + n), head = dir.file("hdr" + n);
    std::ofstream(in, std::ios::binary) << body;
    std::vector<std::string> args = {"curl", "-sS", "--max-time", "30", "-o", out, "-D", head, "-w", "%{http_code}",
                                     "-X", method};
    if (method == "POST") args.insert(args.end(), {"--data-binary", "@" + in});
    if (!ctype.empty()) args.insert(args.end(), {"-H", "Content-Type: " + ctype});
    for (const std::string &h : headers) args.insert(args.end(), {"-H", h});
    if (!auth.empty()) args.insert(args.end(), {"-u", auth});
    args.push_back(url);
    Reply r;
    r.status = atoi(zavtest::program_output(args).c_str());
    r.headers = TmpDir::read(head);
    r.body = TmpDir::read(out);
    return r;
}

const char kVasp[] = "vasp:Vasp-pass-1";

// ---- request bodies ---------------------------------------------------------------

#define MM7NS "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-6-MM7-1-4"

const char kMm7Boundary[] = "mm7-outer";

std::string mm7_submit(const std::vector<std::string> &to, const std::string &href = "cid:content1",
                       const std::string &soap_override = "") {
    std::string rcpts;
    for (const std::string &t : to) rcpts += "<To><Number>" + t + "</Number></To>";
    const std::string soap =
        !soap_override.empty()
            ? soap_override
            : "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
              "<env:Header><mm7:TransactionID xmlns:mm7=\"" MM7NS "\" env:mustUnderstand=\"1\">T-42"
              "</mm7:TransactionID></env:Header><env:Body><SubmitReq xmlns=\"" MM7NS "\">"
              "<MM7Version>6.8.0</MM7Version><SenderIdentification><VASPID>v</VASPID>"
              "<SenderAddress><Number>4790000001</Number></SenderAddress></SenderIdentification>"
              "<Recipients>" + rcpts + "</Recipients><Subject>hello</Subject>"
              "<Content href=\"" + href + "\" allowAdaptations=\"true\"/></SubmitReq></env:Body></env:Envelope>";
    return std::string("--") + kMm7Boundary + "\r\nContent-Type: text/xml\r\nContent-ID: <soap1>\r\n\r\n" + soap +
           "\r\n--" + kMm7Boundary +
           "\r\nContent-Type: multipart/mixed; boundary=inner\r\nContent-ID: <content1>\r\n\r\n"
           "--inner\r\nContent-Type: text/plain\r\nContent-ID: <t1>\r\n\r\nhello there\r\n--inner--\r\n"
           "\r\n--" + kMm7Boundary + "--\r\n";
}

std::string mm7_ctype() {
    return std::string("multipart/related; boundary=\"") + kMm7Boundary + "\"; type=\"text/xml\"; start=\"<soap1>\"";
}

const char kPapBoundary[] = "pap-outer";

std::string pap_doc(const std::string &pushid, const std::vector<std::string> &to, const std::string &version = "2.0",
                    const std::string &notify = "") {
    std::string a;
    for (const std::string &t : to) a += "<address address-value=\"" + t + "\"/>";
    return "<?xml version=\"1.0\"?><!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP " + version +
           "//EN\" \"http://www.wapforum.org/DTD/pap_" + version + ".dtd\"><pap><push-message push-id=\"" + pushid +
           "\"" + (notify.empty() ? "" : " ppg-notify-requested-to=\"" + notify + "\"") + ">" + a +
           "</push-message></pap>";
}

std::string pap_push(const std::string &doc, const std::string &content_type, const std::string &content) {
    return std::string("--") + kPapBoundary + "\r\nContent-Type: application/xml\r\n\r\n" + doc + "\r\n--" +
           kPapBoundary + "\r\nContent-Type: " + content_type + "\r\n\r\n" + content + "\r\n--" + kPapBoundary +
           "--\r\n";
}

std::string pap_ctype() { return std::string("multipart/related; boundary=") + kPapBoundary + "; type=\"application/xml\""; }

std::string mms_content() {
    return "--in2\r\nContent-Type: text/plain\r\nContent-ID: <t>\r\n\r\npush text\r\n--in2--\r\n";
}

std::string resultnotification(const std::string &pushid, const std::string &state, const std::string &to) {
    return "<?xml version=\"1.0\"?><!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
           "\"http://www.wapforum.org/DTD/pap_2.0.dtd\"><pap><resultnotification-message push-id=\"" +
           pushid + "\" message-state=\"" + state + "\" code=\"1000\"><address address-value=\"" + to +
           "\"/></resultnotification-message></pap>";
}

// The header fields of an m-send-req with the transaction id from
// +4790000001 to the numbers given (each /TYPE=PLMN).
std::string sendreq_head(const std::string &tid, const std::vector<std::string> &to) {
    std::string b = "\x8C\x80";
    b += '\x98';
    b += tid;
    b += '\0';
    b += "\x8D\x90";
    const std::string from = "+4790000001/TYPE=PLMN";
    b += '\x89';
    b += static_cast<char>(from.size() + 2);
    b += '\x80';
    b += from;
    b += '\0';
    for (const std::string &t : to) {
        b += '\x97';
        b += t + "/TYPE=PLMN";
        b += '\0';
    }
    return b;
}

// A binary m-send-req from 4790000001 to the numbers given, one text part.
std::string mm1_sendreq(const std::vector<std::string> &to, const std::string &tid = "TX1") {
    std::string b = sendreq_head(tid, to);
    b += "\x84\xA3";
    b += std::string("\x01\x01\x02\x83", 4);
    b += "hi";
    return b;
}

std::string mm1_notifyresp() { return std::string("\x8C\x83\x98TX9\0\x8D\x90\x95\x81", 11); }

// The bytes of a small GIF, as a picture part of an MMS.
const std::string kGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xFF\xFF\xFF\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00"
                       "\x00\x02\x02\x44\x01\x00;",
                       35);

// A binary m-send-req as a handset sends it: from +4790000001 to the
// numbers in `to`, a copy to `cc`, a subject, and a multipart/mixed body of
// a text part and a GIF.
std::string mm1_sendreq_parts(const std::vector<std::string> &to, const std::string &cc, const std::string &subject,
                              const std::string &text) {
    std::string b = sendreq_head("TZ1", to);
    b += "\x82" + cc + "/TYPE=PLMN" + std::string(1, '\0');
    b += "\x96" + subject + std::string(1, '\0');
    b += "\x84\xA3";  // multipart/mixed
    b += '\x02';      // two parts
    b += '\x01';      // part 1: a header of one octet (text/plain) ...
    b += static_cast<char>(text.size());
    b += '\x83';
    b += text;
    b += '\x01';      // part 2: image/gif
    b += static_cast<char>(kGif.size());
    b += '\x9D';
    b += kGif;
    return b;
}

// ---- the gateway -------------------------------------------------------------------

std::string relay_reply(const std::string &id) {
    return zavtest::web_reply(
        200,
        "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Body>"
        "<SubmitRsp><Status><StatusCode>1000</StatusCode></Status><MessageID>" + id +
            "</MessageID></SubmitRsp></env:Body></env:Envelope>",
        "Content-Type: text/xml\r\n");
}

struct MmsInGateway {
    MmsInGateway()
        : relay([](const WebRequest &, int n) { return WebAnswer{relay_reply(std::string("R").append(std::to_string(n)))}; }),
          ppg([](const WebRequest &, int) {
              return WebAnswer{zavtest::web_reply(
                  202,
                  "<?xml version=\"1.0\"?><pap><push-response push-id=\"ppg-77\"><response-result code=\"1001\"/>"
                  "</push-response></pap>",
                  "Content-Type: application/xml\r\n")};
          }),
          mm7(zavtest::free_tcp_port()), multi(zavtest::free_tcp_port()), pap(zavtest::free_tcp_port()),
          eaif(zavtest::free_tcp_port()), mm1(zavtest::free_tcp_port()), zrp_port(zavtest::free_tcp_port()),
          handlers(zavtest::free_tcp_port()),
          zavd(dir.path()) {
        zavd.write_file("users.txt", "vasp Vasp-pass-1\nalice secret1\n");
        // Numbers from 47 go to the relay, 48 to the push proxy, 49 to the
        // ZRP client; nothing else has a route.
        zavd.write_file("routing.txt", ">47 relay\n>48 ppg\n>49 zrpin\n");
        auto in = [this](const std::string &name, const std::string &proto, int port, const std::string &extra) {
            return "CONNECTOR " + name + " <\nPROTOCOL=" + proto + "\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                   std::to_string(port) + "\nUSERS=" + dir.file("users.txt") + "\n" + extra + ">\n";
        };
        auto out = [](const std::string &name, const std::string &proto, const std::string &url) {
            return "CONNECTOR " + name + " <\nPROTOCOL=" + proto + "\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=" + url +
                   "\nIDLETIMEOUT=2\nRETRYTIME=1\nMAXTRIES=1\nMAXFAILEDCONNECTS=0\nPDULOG=1\n>\n";
        };
        zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\nORPHANSSIZE=-1\n" + in("mm7in", "MM7", mm7, "XAUTH=basic\n") +
                          in("mm1multi", "MM1", multi, "ALLOW_MULTIPLE_RECIPIENTS=1\n") +
                          in("papin", "PAP", pap, "PDULOG=1\n") + in("eaifin", "EAIF", eaif, "") +
                          in("mm1in", "MM1", mm1, "") +
                          "CONNECTOR zrpin <\nPROTOCOL=ZRP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                          std::to_string(zrp_port) + "\nUSERS=" + dir.file("users.txt") + "\n>\n" +
                          in("handlersin", "HTTP", handlers,
                             "URLHANDLER=/c/:" ZAV_PLUGIN_LIBDIR "/curlhandler.so:c_handle\n") +
                          out("relay", "MM7", relay.url("/relay")) + out("ppg", "PAP", ppg.url("/ppg")));
    }
    bool start() { return relay.ok() && ppg.ok() && zavd.start(); }
    // start, and zrp logged on to zrpin as alice.
    bool start(zavtest::ZrpClient &zrp) {
        return start() && zrp.connect(zrp_port) && zrp.logon("alice", "secret1") == 0;
    }
    static std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/mms"; }
    // How many relay requests name the number.
    int at_relay(const std::string &number) const {
        int n = 0;
        for (const WebRequest &r : relay.requests()) n += r.body.find(number) != std::string::npos ? 1 : 0;
        return n;
    }
    TmpDir dir;
    WebService relay, ppg;
    int mm7, multi, pap, eaif, mm1, zrp_port;
    int handlers;  // an HTTP connector with a URL handler of C (tests/plugin/libs/curlhandler.c)
    zavtest::ZavdProcess zavd;
};

struct Row {
    const char *name;
    int port;  // 0: mm7 ... filled by the test
    std::string ctype, body, auth, method;
    int status;                     // HTTP status of the reply
    std::vector<std::string> has;   // texts the reply body holds
    std::vector<std::string> hasnt; // texts it must not hold
    std::map<std::string, int> submitted;  // number -> relay requests it must get
};

// Submits one valid MM7 message to a number of its own and waits until the
// relay has it: the relay connector sends in the order messages were
// queued, so whatever the requests before it queued has reached the relay
// by then.  Returns the relay's request count then.
size_t after_marker(MmsInGateway &gw) {
    static int next = 900;
    const std::string number = "4700000" + std::to_string(next++);
    const Reply r = curl(gw.dir, MmsInGateway::url(gw.mm7), mm7_ctype(), mm7_submit({number}), kVasp);
    EXPECT_EQ(r.status, 200) << r.headers << r.body;
    EXPECT_TRUE(zavtest::wait_for([&] { return gw.at_relay(number) == 1; }, std::chrono::seconds(60)))
        << gw.zavd.log();
    return gw.relay.requests().size();
}

void run_rows(MmsInGateway &gw, const std::vector<Row> &rows) {
    size_t expected = gw.relay.requests().size();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Reply r = curl(gw.dir, MmsInGateway::url(row.port), row.ctype, row.body, row.auth,
                             row.method.empty() ? "POST" : row.method);
        EXPECT_EQ(r.status, row.status) << r.headers << r.body;
        for (const std::string &h : row.has) EXPECT_TRUE(r.has(h)) << h << "\n" << r.body;
        for (const std::string &h : row.hasnt) EXPECT_FALSE(r.has(h)) << h << "\n" << r.body;
        for (const auto &[num, n] : row.submitted) expected += static_cast<size_t>(n);
    }
    // Every message submitted reaches the relay, and none more: a message
    // submitted after them is the next to come.
    EXPECT_TRUE(gw.relay.wait_requests(expected, 30000)) << gw.zavd.log();
    EXPECT_EQ(after_marker(gw), expected + 1);
    for (const Row &row : rows)
        for (const auto &[num, n] : row.submitted) EXPECT_EQ(gw.at_relay(num), n) << row.name << " " << num;
}

TEST(MmsInRoad, RequestsOfEveryProtocolAreAnsweredWithWhatTheGatewayDid) {
    MmsInGateway gw;
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log();
    const std::string bad_xml = "<?xml version=\"1.0\"?><env:Envelope><env:Body><SubmitReq>";
    const std::vector<Row> mm7 = {
        {"valid, three recipients", gw.mm7, mm7_ctype(), mm7_submit({"4700000011", "4700000012", "4700000013"}),
         kVasp, "", 200, {"<StatusCode>1000</StatusCode>", "<MessageID>", "T-42"}, {},
         {{"4700000011", 1}, {"4700000012", 1}, {"4700000013", 1}}},
        {"unauthenticated", gw.mm7, mm7_ctype(), mm7_submit({"4700000021"}), "", "", 401, {}, {"MessageID"},
         {{"4700000021", 0}}},
        {"wrong password", gw.mm7, mm7_ctype(), mm7_submit({"4700000022"}), "vasp:nope", "", 401, {}, {"MessageID"},
         {{"4700000022", 0}}},
        {"malformed", gw.mm7, mm7_ctype(), mm7_submit({"4700000031"}, "cid:content1", bad_xml), kVasp, "", 400, {},
         {"MessageID"}, {{"4700000031", 0}}},
        {"no body", gw.mm7, mm7_ctype(), "", kVasp, "", 400, {}, {"MessageID"}, {}},
        {"not a post", gw.mm7, "", "", kVasp, "GET", 400, {}, {}, {}},
        {"missing content part", gw.mm7, mm7_ctype(), mm7_submit({"4700000041"}, "cid:missing"), kVasp, "", 200,
         {"<StatusCode>2007</StatusCode>"}, {"<MessageID>"}, {{"4700000041", 0}}},
        {"recipient without a route", gw.mm7, mm7_ctype(), mm7_submit({"4400000052", "4700000051"}), kVasp, "", 200,
         {"<StatusCode>2002</StatusCode>"}, {"<MessageID>"}, {{"4700000051", 0}}},
    };
    run_rows(gw, mm7);
    // The refused log-on asks for Basic credentials.
    const Reply anon = curl(gw.dir, MmsInGateway::url(gw.mm7), mm7_ctype(), mm7_submit({"4700000023"}));
    EXPECT_NE(anon.headers.find("WWW-Authenticate: Basic"), std::string::npos) << anon.headers;

    const std::vector<Row> pap = {
        {"valid push of an MMS", gw.pap, pap_ctype(),
         pap_push(pap_doc("push-1", {"4700000111", "4700000112"}), "multipart/related; boundary=in2", mms_content()),
         "", "", 202, {"push-response", "push-id=\"push-1\"", "code=\"1001\""}, {}, {{"4700000111", 1}, {"4700000112", 1}}},
        {"malformed", gw.pap, pap_ctype(), pap_push("<pap><push-message", "multipart/related; boundary=in2", mms_content()),
         "", "", 202, {"badmessage-response", "code=\"2000\""}, {}, {}},
        {"no body", gw.pap, pap_ctype(), "", "", "", 400, {"badmessage-response", "code=\"2000\""}, {}, {}},
        {"PAP 2.1", gw.pap, pap_ctype(),
         pap_push(pap_doc("push-3", {"4700000131"}, "2.1"), "multipart/related; boundary=in2", mms_content()), "", "",
         202, {"badmessage-response", "code=\"3002\""}, {}, {{"4700000131", 0}}},
        {"no usable content part", gw.pap, pap_ctype(),
         pap_push(pap_doc("push-4", {"4700000141"}), "text/plain", "just text"), "", "", 202,
         {"badmessage-response", "code=\"3001\""}, {}, {{"4700000141", 0}}},
        {"recipient without a route", gw.pap, pap_ctype(),
         pap_push(pap_doc("push-5", {"4400000151"}), "multipart/related; boundary=in2", mms_content()), "", "", 202,
         {"push-response", "code=\"2001\""}, {}, {}},
    };
    run_rows(gw, pap);
    // Each decoded push leaves its line in the connector's PDU log.
    const std::string line = "Read TYPE:0x90 PUSHID:push-1 PAPVERSION:2.0";
    std::string paplog;
    for (auto t = Clock::now() + std::chrono::seconds(10);
         (paplog = gw.zavd.log("pdu.papin")).find(line) == std::string::npos && Clock::now() < t;)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(paplog.find(line), std::string::npos) << paplog;

    const std::vector<Row> eaif = {
        {"valid", gw.eaif, "application/vnd.wap.mms-message", mm1_sendreq({"4700000211"}), "", "", 204, {}, {},
         {{"4700000211", 1}}},
        {"malformed", gw.eaif, "application/vnd.wap.mms-message", std::string("\x8C\x80\x98\x41", 4), "", "", 400, {},
         {}, {}},
        {"no body", gw.eaif, "application/vnd.wap.mms-message", "", "", "", 400, {}, {}, {}},
        {"recipient without a route", gw.eaif, "application/vnd.wap.mms-message", mm1_sendreq({"4400000231"}), "",
         "", 400, {}, {}, {}},
    };
    run_rows(gw, eaif);
    const Reply e = curl(gw.dir, MmsInGateway::url(gw.eaif), "application/vnd.wap.mms-message",
                         mm1_sendreq({"4700000212"}));
    EXPECT_EQ(e.status, 204);
    EXPECT_NE(e.headers.find("X-Nokia-Mmsc-message-id: "), std::string::npos) << e.headers;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (gw.at_relay("4700000212") == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(gw.at_relay("4700000212"), 1);

    // MM1: the reply is a binary m-send-conf.
    struct Mm1Row {
        const char *name;
        std::string body;
        int status;
        int respstatus;  // -1: no m-send-conf (empty body)
        bool id;
        const char *number;
        int submitted;
        const char *text;  // in X-Mms-Response-Text and the reason phrase; "" none
    };
    const std::vector<Mm1Row> mm1 = {
        {"valid", mm1_sendreq({"4700000311"}), 200, 128, true, "4700000311", 1, ""},
        {"notify response", mm1_notifyresp(), 200, -1, false, "", 0, ""},
        {"recipient without a route", mm1_sendreq({"4400000331"}), 400, 130, false, "4400000331", 0,
         "4400000331/TYPE=PLMN: not accepted"},
        {"malformed", std::string("\x8C\x80\x98\x41\x00\x89\x1F\xFF\xFF\xFF\xFF\x0F", 12), 400, -1, false, "", 0,
         "400 "},
        {"no body", "", 400, -1, false, "", 0, ""},
    };
    size_t before = gw.relay.requests().size();
    for (const Mm1Row &row : mm1) {
        SCOPED_TRACE(row.name);
        const Reply r = curl(gw.dir, MmsInGateway::url(gw.mm1), "application/vnd.wap.mms-message", row.body);
        EXPECT_EQ(r.status, row.status) << r.headers;
        // The status line says what went wrong.
        if (*row.text != '\0') {
            EXPECT_NE(r.headers.substr(0, r.headers.find('\n')).find(row.text), std::string::npos) << r.headers;
        }
        if (row.respstatus < 0) {
            EXPECT_TRUE(r.body.empty());
            continue;
        }
        int st = 0;
        mms_t *conf = mms_decode(nullptr, r.body.data(), static_cast<int>(r.body.size()), &st, nullptr);
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(conf->messagetype, MMS_M_SEND_CONF);
        EXPECT_EQ(conf->respstatus, row.respstatus);
        EXPECT_EQ(conf->messageid != nullptr, row.id);
        EXPECT_STREQ(conf->transactionid, "TX1");
        if (*row.text != '\0') {
            EXPECT_NE(std::string(conf->resptext != nullptr ? conf->resptext : "").find(row.text), std::string::npos);
        }
        mms_destroy(conf);
        before += static_cast<size_t>(row.submitted);
    }
    EXPECT_TRUE(gw.relay.wait_requests(before, 30000));
    EXPECT_EQ(after_marker(gw), ++before);
    EXPECT_EQ(gw.at_relay("4700000311"), 1);

    // With ALLOW_MULTIPLE_RECIPIENTS the recipients share one message: the
    // first is its destination, the others ride along as EXTRA_DESTADDR.
    const Reply m = curl(gw.dir, MmsInGateway::url(gw.multi), "application/vnd.wap.mms-message",
                         mm1_sendreq({"4700000361", "4700000362"}));
    EXPECT_EQ(m.status, 200);
    ASSERT_TRUE(gw.relay.wait_requests(before + 1, 30000));
    EXPECT_EQ(gw.at_relay("4700000361"), 1);
    std::string pdu;
    for (auto t = Clock::now() + std::chrono::seconds(10);
         (pdu = gw.zavd.log("pdu.relay")).find("4700000361") == std::string::npos && Clock::now() < t;)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(pdu.find("DESTADDR:4700000361"), std::string::npos) << pdu;
    EXPECT_NE(pdu.find("EXTRA_DESTADDR:4700000362"), std::string::npos) << pdu;
    const std::string log = gw.zavd.log();
    EXPECT_EQ(log.find("Inserting qe with address 4700000361"), std::string::npos);
    EXPECT_NE(log.find("Inserting qe with address 4700000311"), std::string::npos);
    // No password reaches a log, in clear or in base64.
    for (const char *file : {"general", "pdu.papin", "pdu.relay"}) {
        const std::string text = gw.zavd.log(file);
        EXPECT_EQ(text.find("Vasp-pass-1"), std::string::npos) << file;
        EXPECT_EQ(text.find("dmFzcDpWYXNwLXBhc3MtMQ"), std::string::npos) << file;
    }
    EXPECT_EQ(gw.zavd.stop(), 0);
}

// The messages a ZRP client of the gateway is given, by destination.
std::map<std::string, zavtest::ZrpFrame> fetch(zavtest::ZrpClient &zrp, size_t n, int seconds = 30) {
    std::map<std::string, zavtest::ZrpFrame> got;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (got.size() < n && Clock::now() < end) {
        zavtest::ZrpFrame q = zrp.request(ZRP_OP_REQUESTMESSAGE, {{ZRP_KEY_QUEUESIZE, "1"}});
        if (q.op != ZRP_OP_REQUESTMESSAGE + ZRP_RESPONSE) break;
        zavtest::ZrpFrame m = zrp.read(atoi(q.get(ZRP_KEY_QUEUESIZE, "0").c_str()) > 0 ? 50 : 2);
        if (m.op != ZRP_OP_SENDMESSAGE) continue;
        zrp.send(ZRP_OP_SENDMESSAGE + ZRP_RESPONSE, {{ZRP_KEY_RETCODE, "0"}});
        got[m.get(ZRP_KEY_DESTADDR)] = m;
    }
    return got;
}

TEST(MmsInRoad, ServiceIndicationsAndWapPushRecipientsBecomeWapPushes) {
    MmsInGateway gw;
    zavtest::ZrpClient zrp;
    ASSERT_TRUE(gw.start(zrp)) << gw.zavd.output() << gw.zavd.log();
    const std::string si =
        "<?xml version=\"1.0\"?><!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
        "\"http://www.wapforum.org/DTD/si.dtd\"><si><indication href=\"http://example.com/a\" "
        "si-id=\"1\">New mail</indication></si>";
    const Reply p = curl(gw.dir, MmsInGateway::url(gw.pap), pap_ctype(),
                         pap_push(pap_doc("push-si", {"4900000501"}), "text/vnd.wap.si", si));
    EXPECT_EQ(p.status, 202);
    EXPECT_NE(p.body.find("code=\"1001\""), std::string::npos) << p.body;
    const Reply m = curl(gw.dir, MmsInGateway::url(gw.mm7), mm7_ctype(),
                         mm7_submit({"wappush=4900000502"}), kVasp);
    EXPECT_NE(m.body.find("<StatusCode>1000</StatusCode>"), std::string::npos) << m.body;
    // A provisioning document needs the PIN its MAC is keyed with; with
    // none configured the push is refused and nothing is queued.
    const std::string prov =
        "<?xml version=\"1.0\"?><wap-provisioningdoc><characteristic type=\"BOOTSTRAP\">"
        "<parm name=\"NAME\" value=\"x\"/></characteristic></wap-provisioningdoc>";
    const Reply pv = curl(gw.dir, MmsInGateway::url(gw.pap), pap_ctype(),
                          pap_push(pap_doc("push-prov", {"4900000503"}), "text/vnd.wap.connectivity-xml", prov));
    EXPECT_EQ(pv.status, 202);
    EXPECT_NE(pv.body.find("badmessage-response"), std::string::npos) << pv.body;
    auto got = fetch(zrp, 2);
    EXPECT_TRUE(fetch(zrp, 1, 2).empty());
    ASSERT_EQ(got.count("4900000501"), 1u) << gw.zavd.log();
    ASSERT_EQ(got.count("4900000502"), 1u) << gw.zavd.log();
    const zavtest::ZrpFrame &push = got["4900000501"];
    EXPECT_EQ(push.get(ZRP_KEY_MSGTYPE), "9");
    EXPECT_FALSE(push.get(ZRP_KEY_MESSAGE).empty());
    EXPECT_EQ(push.get(ZRP_KEY_MESSAGEIDIN), "push-si");
    const zavtest::ZrpFrame &wp = got["4900000502"];
    EXPECT_EQ(wp.get(ZRP_KEY_MSGTYPE), "9");
    EXPECT_EQ(wp.get(ZRP_KEY_MMSDESTADDR), "wappush=4900000502/TYPE=PLMN");
    EXPECT_EQ(gw.zavd.stop(), 0);
}

// The leaf parts of a request body under its Content-Type, as Python's
// email package reads them: per part its content type and its bytes with
// the transfer encoding undone.
using Leaves = std::vector<std::pair<std::string, std::string>>;
Leaves mime_leaves(const TmpDir &dir, const WebRequest &r) {
    static int serial = 0;
    const std::string in = dir.file("mime" + std::to_string(++serial));
    std::ofstream(in, std::ios::binary) << "Content-Type: " << r.header("Content-Type") << "\r\n\r\n" << r.body;
    const std::string out = zavtest::program_output(
        {"python3", "-c",
         "import sys, email\nfrom email import policy\n"
         "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)\n"
         "for p in m.walk():\n"
         "    if not p.is_multipart():\n"
         "        print(p.get_content_type(), (p.get_payload(decode=True) or b'').hex())\n",
         in});
    Leaves leaves;
    std::istringstream lines(out);
    std::string type, hex;
    while (lines >> type >> hex) leaves.emplace_back(type, zavtest::zrp_unhex(hex));
    return leaves;
}

// The text between the first `from` and the `to` after it ("" when absent).
std::string between(const std::string &text, const std::string &from, const std::string &to) {
    const size_t a = text.find(from);
    const size_t b = a == std::string::npos ? a : text.find(to, a);
    return b == std::string::npos ? "" : text.substr(a, b - a);
}

std::string leaf(const Leaves &leaves, const std::string &type) {
    for (const auto &[t, bytes] : leaves)
        if (t == type) return bytes;
    return "";
}

// A binary MMS submitted by a ZRP client (MSGTYPE 7, the PDU in the
// MESSAGE option, hexadecimal on the wire) or handed in by a URL handler
// (the PDU's bytes) is decoded and sent on to each of its recipients: the
// relay behind the outgoing MM7 connector gets it with its sender, subject
// and both parts.
TEST(MmsInRoad, AnMmsFromAZrpClientOrAUrlHandlerReachesTheRelayWithItsPartsSubjectAndRecipients) {
    MmsInGateway gw;
    zavtest::ZrpClient zrp;
    ASSERT_TRUE(gw.start(zrp)) << gw.zavd.output() << gw.zavd.log();
    struct Row {
        const char *name;
        zavtest::ZrpOptions options;
        int rc;
        std::string sender, subject, text;
        std::vector<std::string> reached;  // the numbers the relay gets it for
        bool handler = false;  // handed in by a URL handler (MESSAGE only) instead of over ZRP
    };
    const std::vector<Row> rows = {
        {"recipients of the MMS, a copy included",
         {{ZRP_KEY_MSGTYPE, "7"},
          {ZRP_KEY_MESSAGE,
           mm1_sendreq_parts({"4700000601", "4700000602"}, "4700000603", "Holiday photos", "see you at eight")}},
         0, "+4790000001", "Holiday photos", "see you at eight", {"4700000601", "4700000602", "4700000603"}},
        {"the client's addresses replace the sender and every recipient",
         {{ZRP_KEY_MSGTYPE, "7"},
          {ZRP_KEY_SOURCEADDR, "4790000099"},
          {ZRP_KEY_DESTADDR, "4700000611"},
          {ZRP_KEY_MESSAGE, mm1_sendreq_parts({"4700000612"}, "4700000613", "Only one", "just for you")}},
         0, "4790000099", "Only one", "just for you", {"4700000611"}},
        {"a broken m-send-req", {{ZRP_KEY_MSGTYPE, "7"}, {ZRP_KEY_MESSAGE, std::string("\x8C\x80\x98\x41", 4)}}, 11,
         "", "", "", {}},
        {"not an MMS at all", {{ZRP_KEY_MSGTYPE, "7"}, {ZRP_KEY_MESSAGE, "hello"}}, 11, "", "", "", {}},
        {"handed in by a URL handler",
         {{ZRP_KEY_MESSAGE, mm1_sendreq_parts({"4700000621"}, "4700000622", "From a handler", "handed in")}}, 0,
         "+4790000001", "From a handler", "handed in", {"4700000621", "4700000622"}, true},
        {"a broken one handed in by a URL handler", {{ZRP_KEY_MESSAGE, std::string("\x8C\x80\x98\x41", 4)}}, 11,
         "", "", "", {}, true},
    };
    size_t expected = gw.relay.requests().size();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        expected += row.reached.size();
        if (row.handler) {
            // The handler answers with the id and the submission's result.
            const std::string pdu = zavtest::zrp_hex(row.options.front().second);
            const Reply r = curl(gw.dir, "http://127.0.0.1:" + std::to_string(gw.handlers) + "/c/", "", "mms=" + pdu);
            const size_t status = r.body.find(" status=");
            ASSERT_NE(status, std::string::npos) << r.body;
            EXPECT_EQ(r.body.substr(status), " status=" + std::to_string(row.rc)) << r.body << gw.zavd.log();
            // An id only for what was taken.
            EXPECT_EQ(r.body.substr(0, status) == "queued id=", row.rc != 0) << r.body;
            continue;
        }
        zavtest::ZrpFrame r = zrp.request(ZRP_OP_SENDMESSAGE, row.options);
        EXPECT_EQ(r.rc(), row.rc) << gw.zavd.log();
        EXPECT_EQ(r.get(ZRP_KEY_ID).empty(), row.rc != 0);
    }
    // Every recipient's message and none more: the marker submitted after
    // them is the next to come.
    EXPECT_TRUE(gw.relay.wait_requests(expected, 30000)) << gw.zavd.log();
    EXPECT_EQ(after_marker(gw), expected + 1);
    for (const char *never : {"4700000612", "4700000613"}) EXPECT_EQ(gw.at_relay(never), 0) << never;
    for (const Row &row : rows)
        for (const std::string &number : row.reached) {
            SCOPED_TRACE(number);
            ASSERT_EQ(gw.at_relay(number), 1);
            for (const WebRequest &req : gw.relay.requests()) {
                if (req.body.find(number) == std::string::npos) continue;
                const Leaves leaves = mime_leaves(gw.dir, req);
                const std::string soap = leaf(leaves, "text/xml");
                EXPECT_NE(between(soap, "<Recipients>", "</Recipients>").find(">" + number + "</Number>"),
                          std::string::npos)
                    << soap;
                EXPECT_NE(between(soap, "<SenderAddress>", "</SenderAddress>").find(">" + row.sender + "</Number>"),
                          std::string::npos)
                    << soap;
                EXPECT_NE(soap.find("<Subject>" + row.subject + "</Subject>"), std::string::npos) << soap;
                EXPECT_EQ(leaf(leaves, "text/plain"), row.text);
                EXPECT_EQ(leaf(leaves, "image/gif"), kGif);
            }
        }
    // Why the broken ones were refused is in the general log.
    for (const char *why : {"Header X-Mms-Transaction-ID: value runs past the end of the message",
                            "Missing initial Message-Type header"}) {
        const std::string line = std::string("MMS Parse Error 131: ") + why + "\n";
        EXPECT_TRUE(zavtest::wait_for([&] {
            const std::string log = gw.zavd.log();
            const size_t at = log.find(line);
            if (at == std::string::npos) return false;
            const size_t bol = log.rfind('\n', at);
            return log.substr(bol + 1, at - bol - 1).find("job_to_queue: (zrpin,") != std::string::npos;
        })) << line << gw.zavd.log();
    }
    EXPECT_EQ(gw.zavd.stop(), 0);
}

using zavtest::read_push;
using zavtest::wbxml2xml;
using zavtest::WspPush;

// A Service Indication and a Service Loading pushed through PAP reach the
// ZRP client the numbers route to as WAP pushes whose document is WBXML
// that an independent decoder reads back to the same link, text and
// action.
TEST(MmsInRoad, PushedServiceIndicationsAndLoadingsArriveAsTheirWbxmlDocuments) {
    MmsInGateway gw;
    zavtest::ZrpClient zrp;
    ASSERT_TRUE(gw.start(zrp)) << gw.zavd.output() << gw.zavd.log();
    struct Row {
        const char *number, *type, *document;
        int media;                         // WSP content type of the push
        std::vector<std::string> decoded;  // what the decoded document holds
    };
    const std::vector<Row> rows = {
        {"4900000701", "text/vnd.wap.si",
         "<?xml version=\"1.0\"?><!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
         "\"http://www.wapforum.org/DTD/si.dtd\"><si><indication href=\"http://www.example.com/mail/7\" "
         "si-id=\"mail-7\" action=\"signal-high\">You have new mail</indication></si>",
         0x2E,
         {"<si>", "href=\"http://www.example.com/mail/7\"", "si-id=\"mail-7\"", "action=\"signal-high\"",
          ">You have new mail</indication>"}},
        {"4900000702", "text/vnd.wap.sl",
         "<?xml version=\"1.0\"?><!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL 1.0//EN\" "
         "\"http://www.wapforum.org/DTD/sl.dtd\"><sl href=\"https://shop.example.org/offer?id=42\" "
         "action=\"execute-low\"/>",
         0x30, {"<sl ", "href=\"https://shop.example.org/offer?id=42\"", "action=\"execute-low\""}},
    };
    for (const Row &row : rows) {
        const Reply p = curl(gw.dir, MmsInGateway::url(gw.pap), pap_ctype(),
                             pap_push(pap_doc(std::string("push-") + row.number, {row.number}), row.type, row.document));
        EXPECT_EQ(p.status, 202);
        EXPECT_NE(p.body.find("code=\"1001\""), std::string::npos) << p.body;
    }
    auto got = fetch(zrp, rows.size());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.number);
        ASSERT_EQ(got.count(row.number), 1u) << gw.zavd.log();
        const zavtest::ZrpFrame &m = got[row.number];
        EXPECT_EQ(m.get(ZRP_KEY_MSGTYPE), "9");
        WspPush push;
        ASSERT_TRUE(read_push(zavtest::zrp_unhex(m.get(ZRP_KEY_MESSAGE)), &push)) << m.get(ZRP_KEY_MESSAGE);
        EXPECT_EQ(push.media, row.media);
        ASSERT_FALSE(push.document.empty()) << "the push has no document";
        const std::string xml = wbxml2xml(gw.dir, push.document);
        for (const std::string &text : row.decoded) EXPECT_NE(xml.find(text), std::string::npos) << text << "\n" << xml;
    }
    EXPECT_EQ(gw.zavd.stop(), 0);
}

TEST(MmsInRoad, AResultNotificationBecomesTheReportOfThePushItNames) {
    MmsInGateway gw;
    zavtest::ZrpClient zrp;
    ASSERT_TRUE(gw.start(zrp)) << gw.zavd.output() << gw.zavd.log();
    zavtest::ZrpFrame sent = zrp.request(ZRP_OP_SENDMESSAGE, {{ZRP_KEY_SOURCEADDR, "4790000001"},
                                                             {ZRP_KEY_DESTADDR, "4800000401"},
                                                             {ZRP_KEY_MESSAGE, "push me"},
                                                             {ZRP_KEY_DLR, "1"}});
    const std::string id = sent.get(ZRP_KEY_ID);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(gw.ppg.wait_requests(1, 30000)) << gw.zavd.log();
    // The push proxy's id reaches the store with the reply it came in.
    for (auto t = Clock::now() + std::chrono::seconds(30);
         gw.zavd.log().find("statuscode=1001") == std::string::npos && Clock::now() < t;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Reply r = curl(gw.dir, MmsInGateway::url(gw.pap), "application/xml",
                         resultnotification("ppg-77", "delivered", "4800000401"));
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_NE(r.body.find("resultnotification-response"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("code=\"1000\""), std::string::npos) << r.body;
    std::string status;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (status.empty() && Clock::now() < end) {
        zavtest::ZrpFrame q = zrp.request(ZRP_OP_REQUESTMESSAGE, {{ZRP_KEY_QUEUESIZE, "1"}});
        if (q.op != ZRP_OP_REQUESTMESSAGE + ZRP_RESPONSE) break;
        zavtest::ZrpFrame m = zrp.read(atoi(q.get(ZRP_KEY_QUEUESIZE, "0").c_str()) > 0 ? 50 : 2);
        if (m.op != ZRP_OP_SENDMESSAGE) continue;
        zrp.send(ZRP_OP_SENDMESSAGE + ZRP_RESPONSE, {{ZRP_KEY_RETCODE, "0"}});
        if (m.get(ZRP_KEY_ORIGID) == id) status = m.get(ZRP_KEY_STATUS, "-1");
    }
    EXPECT_EQ(atoi(status.c_str()), ZRP_STATUS_DELIVERED) << gw.zavd.log();
    EXPECT_EQ(gw.zavd.stop(), 0);
}

}  // namespace
