// The outgoing HTTP connector in the real zavd, against a web service of
// the tests' own that records every request byte for byte: messages are
// submitted over ZRP (so every option a client may set can be given),
// routed by destination prefix to one connector per dialect, and their
// receipts pulled back over ZRP to see how each ended.
//
// Shown: the exact request of each dialect for a table of messages, with
// every value that comes from a message encoded (no parameter, member or
// header can be added by a message); each kind of reply against the
// message's outcome and the number of attempts; a refused connection
// keeps the message until the service comes up; the SMPP road with the
// receipt back to the SMPP client, also through the Syniverse look-up
// dialect whose reply becomes the receipt.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/zrpframe.h"
#include "model/zrpoption.h"
#include "support/peerkit.h"
#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/webservice.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"

namespace {

using zavtest::WebAnswer;
using zavtest::WebRequest;
using zavtest::WebService;
using Clock = std::chrono::steady_clock;

// zavd with an incoming ZRP connector "zrpin" (user alice) and the given
// outgoing connectors, routed by the routing lines given.
struct Gateway {
    Gateway(const std::string &routing, const std::string &connectors, const std::string &in_extra = "")
        : zrp_port(zavtest::free_tcp_port()), zavd(dir.path()) {
        zavd.write_file("users.txt", "alice secret1\n");
        zavd.write_file("routing.txt", routing);
        zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\n" +
                          "CONNECTOR zrpin <\n"
                          "PROTOCOL=ZRP\n"
                          "TYPE=INCOMING\n"
                          "INSTANCES=4\n"
                          "ADDRESS=127.0.0.1:" + std::to_string(zrp_port) + "\n"
                          "USERS=" + dir.file("users.txt") + "\n" + in_extra +
                          ">\n" + connectors);
    }
    bool start() {
        if (!zavd.start()) return false;
        return zrp.connect(zrp_port) && zrp.logon("alice", "secret1") == 0;
    }
    // Submits; the message id, "" when refused.
    std::string submit(const zavtest::ZrpOptions &options) {
        zavtest::ZrpFrame r = zrp.request(ZRP_OP_SENDMESSAGE, options);
        last_rc = r.rc();
        return r.rc() == 0 ? r.get(ZRP_KEY_ID) : "";
    }
    // Pulls receipts until n came or ms passed: message id -> STATUS.
    std::map<std::string, int> receipts(size_t n, int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < n && Clock::now() < end) {
            zavtest::ZrpFrame r = zrp.request(ZRP_OP_REQUESTMESSAGE, {{ZRP_KEY_QUEUESIZE, "1"}});
            if (r.op != ZRP_OP_REQUESTMESSAGE + ZRP_RESPONSE) break;
            // A count above 0 may be reports still held back for
            // DLR_DELAY, with nothing following the answer.
            zavtest::ZrpFrame m = zrp.read(atoi(r.get(ZRP_KEY_QUEUESIZE, "0").c_str()) > 0 ? 10 : 2);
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
    int last_rc = 0;
};

std::string connector(const std::string &name, const std::string &protocol, const std::string &address,
                      const std::string &extra = "") {
    return "CONNECTOR " + name + " <\nPROTOCOL=" + protocol + "\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=" + address +
           "\nIDLETIMEOUT=2\nRETRYTIME=1\nMAXFAILEDCONNECTS=0\nPDULOG=1\n" + extra + ">\n";
}

// The parameter names of a form text, in order.
std::vector<std::string> names(const std::string &form) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= form.size()) {
        size_t amp = form.find('&', pos);
        if (amp == std::string::npos) amp = form.size();
        const std::string pair = form.substr(pos, amp - pos);
        out.push_back(pair.substr(0, pair.find('=')));
        pos = amp + 1;
    }
    return out;
}

std::string query(const WebRequest &r) {
    const size_t q = r.line.find('?');
    const size_t sp = r.line.rfind(' ');
    return q == std::string::npos ? "" : r.line.substr(q + 1, sp - q - 1);
}

const WebRequest *find_dest(const std::vector<WebRequest> &reqs, const std::string &dest) {
    for (const auto &r : reqs)
        if (r.raw.find(dest) != std::string::npos) return &r;
    return nullptr;
}

const std::string kHostile = "x&PASSWORD=evil\r\nHost: e\r\n\r\nGET /x \"q\"<>";
const std::string kHostileForm = "x%26PASSWORD%3Devil%0D%0AHost%3A+e%0D%0A%0D%0AGET+%2Fx+%22q%22%3C%3E";
const std::string kSource = "a b&DA=999";
const std::string kSourceForm = "a+b%26DA%3D999";

TEST(HttpOutRoad, EachDialectWritesTheExactRequestWithEveryMessageValueEncoded) {
    WebService ws([](const WebRequest &, int) { return WebAnswer{zavtest::web_reply(200, "OK")}; });
    ASSERT_TRUE(ws.ok());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(ws.port()) + "\r\n";
    Gateway gw(">11 zget\n>12 zpost\n>13 mway\n>14 swap\n>15 dyn\n>16 json\n",
               connector("zget", "HTTP", ws.url("/zrp?fixed=1"), "DEFAULT_SMSCOP=1\nUSERNAME=svc\nPASSWORD=pw\n") +
                   connector("zpost", "HTTP", ws.url("/zrp"), "USERNAME=svc\nPASSWORD=pw\n") +
                   connector("mway", "HTTP-MOBILEWAY", ws.url("/mw"), "USERNAME=svc\nPASSWORD=pw\n") +
                   connector("swap", "HTTP-SWAPCOM", ws.url("/sw"), "USERNAME=svc\nPASSWORD=pw\n") +
                   connector("dyn", "HTTP-DYNAMIC",
                             ws.url("/d?to={DESTADDR}&t={MESSAGE/utf8}&h={MESSAGE/utf8/hex}&i=\\{ID}&f={SOURCEADDR}"
                                    "&x={FOO}&o={ID"),
                             "DEFAULT_SMSCOP=1\n") +
                   connector("json", "HTTP-JSON", ws.url("/j"), "USERNAME=svc\nPASSWORD=pw\n"));
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log();

    // A plain message per dialect, then a hostile one: its source, text
    // and options try to add parameters, members and header lines.
    std::map<std::string, std::string> plain, hostile;
    // A header with line breaks cannot travel in a ZRP frame: the client
    // refuses the message rather than send it without the value.
    EXPECT_TRUE(gw.submit({{ZRP_KEY_SOURCEADDR, kSource},
                           {ZRP_KEY_DESTADDR, "1100003"},
                           {ZRP_KEY_MESSAGE, "x"},
                           {ZRP_KEY_HTTP_HEADERS, "X-A: b\r\nContent-Length: 0\r\n\r\nGET /evil HTTP/1.1"}})
                    .empty());
    for (const char *p : {"11", "12", "13", "14", "15", "16"}) {
        const std::string prefix = p;
        plain[prefix] = gw.submit({{ZRP_KEY_SOURCEADDR, "4790000000"},
                                   {ZRP_KEY_DESTADDR, prefix + "00001"},
                                   {ZRP_KEY_MESSAGE, "Hello world"},
                                   {ZRP_KEY_DLR, "1"}});
        hostile[prefix] = gw.submit({{ZRP_KEY_SOURCEADDR, kSource},
                                     {ZRP_KEY_DESTADDR, prefix + "00002"},
                                     {ZRP_KEY_MESSAGE, kHostile},
                                     {ZRP_KEY_DLR, "1"},
                                     {ZRP_KEY_HTTP_HEADERS, "X-Trace: 7"},
                                     {ZRP_KEY_DLRADDRESS, ws.url("/elsewhere")}});
        ASSERT_FALSE(plain[prefix].empty());
        ASSERT_FALSE(hostile[prefix].empty());
    }
    ASSERT_TRUE(ws.wait_requests(12, 30000)) << gw.zavd.log();
    const std::vector<WebRequest> reqs = ws.requests();
    ASSERT_EQ(reqs.size(), 12u);
    auto at = [&](const std::string &dest) {
        const WebRequest *r = find_dest(reqs, dest);
        EXPECT_NE(r, nullptr) << dest;
        return r != nullptr ? *r : WebRequest{};
    };
    const std::string hello = "Hello+world";

    // Plain messages: the whole request.
    struct Exact {
        std::string prefix, raw;
    };
    const std::string zrp_params = "USERNAME=svc&PASSWORD=pw&ID=" + plain["11"] +
                                   "&SOURCEADDR=4790000000&DESTADDR=1100001&CHARCODE=3&MESSAGE=" + hello;
    const std::string post_body = "USERNAME=svc&PASSWORD=pw&ID=" + plain["12"] +
                                  "&SOURCEADDR=4790000000&DESTADDR=1200001&CHARCODE=3&MESSAGE=" + hello;
    const std::string mway_body = "Version=2.0\nSubject=" + plain["13"] +
                                  "\n\n[MSISDN]\nList=1300001\n\n[MESSAGE]\nText=Hello world\n\n";
    const std::string json_body = "{ \"id\": \"" + plain["16"] +
                                  "\", \"message\": \"Hello world\", \"sourceaddr\": \"4790000000\", \"destaddr\": "
                                  "\"1600001\", \"username\": \"svc\", \"password\": \"pw\" }";
    const std::vector<Exact> exact = {
        {"11", "GET /zrp?fixed=1&" + zrp_params + " HTTP/1.1\r\n" + host + "\r\n"},
        {"12", "POST /zrp HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(post_body.size()) +
                   "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + post_body},
        {"13", "POST /mw HTTP/1.1\r\n" + host + "Authorization: Basic c3ZjOnB3\r\nContent-Length: " +
                   std::to_string(mway_body.size()) + "\r\n\r\n" + mway_body},
        {"14", "GET /sw?UserName=svc&Password=pw&DA=1400001&SOA=4790000000&Flags=0&Content=" + hello +
                   " HTTP/1.1\r\n" + host + "\r\n"},
        {"15", "GET /d?to=1500001&t=" + hello + "&h=48656C6C6F20776F726C64&i={ID}&f=4790000000&x=&o= HTTP/1.1\r\n" +
                   host + "\r\n"},
        {"16", "POST /j HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(json_body.size()) +
                   "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + json_body},
    };
    for (const Exact &e : exact) EXPECT_EQ(at(e.prefix + "00001").raw, e.raw) << e.prefix;

    // Hostile messages: one request line, one Host, no added parameter,
    // member or header; the allowed extra header passes (a header with line
    // breaks never got here, see above); DLRADDRESS does not take an
    // ordinary message elsewhere (the ZRP form hands it on as one of the
    // message's further options).
    for (const WebRequest &r : reqs) {
        EXPECT_EQ(r.count("Host"), 1) << r.raw;
        EXPECT_EQ(r.line.find("/elsewhere"), std::string::npos) << r.raw;
        EXPECT_EQ(r.raw.find("GET /evil"), std::string::npos) << r.raw;
        EXPECT_LE(r.count("Content-Length"), 1) << r.raw;
        EXPECT_EQ(r.count("X-A"), 0) << r.raw;
    }
    const std::string id11 = hostile["11"];
    EXPECT_EQ(names(query(at("1100002"))),
              (std::vector<std::string>{"fixed", "USERNAME", "PASSWORD", "ID", "SOURCEADDR", "DESTADDR",
                                        "HTTP_HEADERS", "DLRADDRESS", "CHARCODE", "MESSAGE"}))
        << at("1100002").raw;
    EXPECT_NE(at("1100002").line.find("&SOURCEADDR=" + kSourceForm + "&"), std::string::npos);
    EXPECT_NE(at("1100002").line.find("&MESSAGE=" + kHostileForm + " HTTP/1.1"), std::string::npos);
    EXPECT_EQ(at("1100002").header("X-Trace"), "7");
    EXPECT_EQ(names(at("1200002").body),
              (std::vector<std::string>{"USERNAME", "PASSWORD", "ID", "SOURCEADDR", "DESTADDR", "HTTP_HEADERS",
                                        "DLRADDRESS", "CHARCODE", "MESSAGE"}));
    EXPECT_EQ(names(query(at("1400002"))),
              (std::vector<std::string>{"UserName", "Password", "DA", "SOA", "Flags", "Content"}));
    EXPECT_NE(at("1400002").line.find("&SOA=" + kSourceForm + "&"), std::string::npos);
    EXPECT_NE(at("1400002").line.find("&Content=" + kHostileForm + " HTTP/1.1"), std::string::npos);
    EXPECT_EQ(names(query(at("1500002"))), (std::vector<std::string>{"to", "t", "h", "i", "f", "x", "o"}));
    EXPECT_NE(at("1500002").line.find("&t=" + kHostileForm + "&"), std::string::npos);
    // The line-based body keeps every value on its own line.
    const std::string mw = at("1300002").body;
    EXPECT_NE(mw.find("\nText=x&PASSWORD=evil  Host: e    GET /x \"q\"<>\n"), std::string::npos) << mw;
    EXPECT_EQ(mw.find("[MSISDN]"), mw.rfind("[MSISDN]"));
    // JSON: the text and source stay inside their strings.
    const std::string js = at("1600002").body;
    EXPECT_NE(js.find("\"message\": \"x&PASSWORD=evil\\r\\nHost: e\\r\\n\\r\\nGET \\/x \\\"q\\\"<>\""),
              std::string::npos)
        << js;
    EXPECT_NE(js.find("\"sourceaddr\": \"a b&DA=999\""), std::string::npos) << js;

    // Every message was delivered.
    std::map<std::string, int> got = gw.receipts(12, 30000);
    for (const auto &[prefix, id] : plain) EXPECT_EQ(got[id], ZRP_STATUS_DELIVERED) << prefix;
    for (const auto &[prefix, id] : hostile) EXPECT_EQ(got[id], ZRP_STATUS_DELIVERED) << prefix;
    EXPECT_EQ(gw.zavd.stop(), 0);
    // The connector's password is not in its PDU log.
    EXPECT_EQ(gw.zavd.log("pdu.zget").find("=pw"), std::string::npos) << gw.zavd.log("pdu.zget");
    EXPECT_NE(gw.zavd.log("pdu.zget").find("PASSWORD=***"), std::string::npos) << gw.zavd.log("pdu.zget");
}

// The destination parameter of a ZRP-form request.
std::string dest_of(const WebRequest &r) {
    const std::string &text = r.body.empty() ? r.line : r.body;
    const size_t at = text.find("DESTADDR=");
    if (at == std::string::npos) return "";
    const size_t end = text.find_first_of("& ", at);
    return text.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
}

TEST(HttpOutRoad, EachKindOfReplyEndsTheMessageAsClassified) {
    struct Kind {
        const char *name;
        WebAnswer answer;
        int status;    // of the receipt
        int attempts;  // requests the service saw
    };
    const std::string http10 = "HTTP/1.0 200 OK\r\n\r\n";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const int kDelivered = ZRP_STATUS_DELIVERED, kFailed = ZRP_STATUS_FAILED;
    const std::vector<Kind> kinds = {
        {"200", {zavtest::web_reply(200, "OK")}, kDelivered, 1},
        {"202", {zavtest::web_reply(202, "")}, kDelivered, 1},
        {"204", {"HTTP/1.1 204 No Content\r\n\r\n"}, kDelivered, 1},
        {"100 then 200", {"HTTP/1.1 100 Continue\r\n\r\n" + zavtest::web_reply(200, "")}, kDelivered, 1},
        {"404", {zavtest::web_reply(404, "no")}, kFailed, 1},
        {"-1 body", {zavtest::web_reply(200, "-1 no credit")}, kFailed, 1},
        {"503", {zavtest::web_reply(503, "")}, kFailed, 2},
        {"302", {zavtest::web_reply(302, "", "Location: /x\r\n")}, kFailed, 2},
        {"garbage", {"NOT HTTP AT ALL\r\n\r\n", true}, kFailed, 1},
        {"HTTP/1.0 -1 to close", {http10 + "-1 no credit", true}, kFailed, 1},
        {"HTTP/1.0 OK to close", {http10 + "OK", true}, kDelivered, 1},
        {"chunked OK", {chunked + "2\r\nOK\r\n0\r\n\r\n"}, kDelivered, 1},
        {"chunked -1", {chunked + "3\r\n-1 \r\n4\r\nmore\r\n0\r\n\r\n"}, kFailed, 1},
        {"chunk size too big", {chunked + "FFFFFFFFFFFFFFFF\r\nOK\r\n0\r\n\r\n", true}, kFailed, 1},
        {"never ends", {http10, false, false, true}, kFailed, 1},
        {"no answer", {"", false, true}, kFailed, 1},
        {"closed before answering", {"", true}, kFailed, 2},
    };
    std::map<std::string, size_t> by_dest;
    for (size_t i = 0; i < kinds.size(); ++i) by_dest["2000" + std::to_string(100 + i)] = i;
    WebService ws([&](const WebRequest &r, int) {
        auto it = by_dest.find(dest_of(r));
        return it != by_dest.end() ? kinds[it->second].answer : WebAnswer{zavtest::web_reply(500, "")};
    });
    ASSERT_TRUE(ws.ok());
    Gateway gw(">2000 web\n", connector("web", "HTTP", ws.url("/send"), "MAXTRIES=2\n"));
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log();
    std::map<std::string, std::string> ids;  // destination -> message id
    for (const auto &[dest, i] : by_dest) {
        ids[dest] = gw.submit({{ZRP_KEY_SOURCEADDR, "4790000000"},
                               {ZRP_KEY_DESTADDR, dest},
                               {ZRP_KEY_MESSAGE, kinds[i].name},
                               {ZRP_KEY_DLR, "1"}});
        ASSERT_FALSE(ids[dest].empty()) << kinds[i].name;
    }
    std::map<std::string, int> got = gw.receipts(kinds.size(), 90000);
    std::map<std::string, int> attempts;
    for (const WebRequest &r : ws.requests()) ++attempts[dest_of(r)];
    for (const auto &[dest, i] : by_dest) {
        EXPECT_EQ(got.count(ids[dest]) ? got[ids[dest]] : -1, kinds[i].status) << kinds[i].name;
        EXPECT_EQ(attempts[dest], kinds[i].attempts) << kinds[i].name;
    }
    EXPECT_EQ(gw.zavd.stop(), 0);
}

TEST(HttpOutRoad, ARefusedConnectionKeepsTheMessageUntilTheServiceAnswers) {
    // A port nobody listens on yet.
    const int port = zavtest::free_tcp_port();
    Gateway gw(">3000 web\n",
               connector("web", "HTTP", "http://127.0.0.1:" + std::to_string(port) + "/send", "MAXTRIES=2\n"));
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log();
    const std::string id = gw.submit({{ZRP_KEY_SOURCEADDR, "4790000000"},
                                      {ZRP_KEY_DESTADDR, "3000100"},
                                      {ZRP_KEY_MESSAGE, "wait for me"},
                                      {ZRP_KEY_DLR, "1"}});
    ASSERT_FALSE(id.empty());
    // Refused connections end nothing.  Once a refusal is logged the service
    // comes up, and the first receipt is the delivery: a refusal that ended
    // the message would have made its receipt first.  (The address then
    // rests for the 20 s of its circuit breaker.)
    ASSERT_TRUE(zavtest::wait_for(
        [&] { return gw.zavd.log("connector.web").find("CONNECT ERR") != std::string::npos; }, std::chrono::seconds(60)))
        << gw.zavd.log("connector.web");
    WebService ws([](const WebRequest &, int) { return WebAnswer{zavtest::web_reply(200, "OK")}; }, port);
    ASSERT_TRUE(ws.ok());
    std::map<std::string, int> got = gw.receipts(1, 60000);
    EXPECT_EQ(got.size(), 1u) << gw.zavd.log();
    EXPECT_EQ(got[id], ZRP_STATUS_DELIVERED) << gw.zavd.log();
    ASSERT_EQ(ws.requests().size(), 1u);
    EXPECT_NE(ws.requests()[0].body.find("MESSAGE=wait+for+me"), std::string::npos);
    EXPECT_EQ(gw.zavd.stop(), 0);
}

// SMPP client -> zavd -> outgoing HTTP connectors -> the web service, and
// the receipts back to the SMPP client: an ordinary web service that
// accepts the message, and a Syniverse look-up service whose reply is the
// receipt (a result code that is not a number is no successful look-up).
TEST(HttpOutRoad, SmppClientGetsItsReceiptsBackOverTheHttpRoad) {
    std::atomic<int> queries{0};
    WebService ws([&](const WebRequest &r, int) {
        if (r.line.rfind("GET /hlr?", 0) == 0) {
            const int n = ++queries;
            const bool bad = r.line.find("msisdn=4892") != std::string::npos;
            return WebAnswer{zavtest::web_reply(
                200, std::string(bad ? "ERR" : "0") + "|OK|Q" + std::to_string(n) + "|4891|49||msc1|262|01\n")};
        }
        return WebAnswer{zavtest::web_reply(200, "OK")};
    });
    ASSERT_TRUE(ws.ok());
    zavtest::TmpDir dir;
    const int in_port = zavtest::free_tcp_port();
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("users.txt", "alice secret1\n");
    zavd.write_file("routing.txt", ">47 web\n>48 hlr\n");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\nCONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\n"
                      "INSTANCES=2\nADDRESS=127.0.0.1:" + std::to_string(in_port) + "\nUSERS=" +
                      dir.file("users.txt") + "\n>\n" + connector("web", "HTTP", ws.url("/send"), "INSTANCES=2\n") +
                      connector("hlr", "HTTP-SYNIVERSEHLR", ws.url("/hlr?msisdn={DESTADDR}")));
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(in_port));
    ASSERT_EQ(client.bind("alice", "secret1"), 0u) << zavd.log();
    client.set_window(10);
    // The last look-up comes after the failed one on the look-up connector's
    // one instance: its receipt comes after any the failed one was given.
    const std::vector<std::pair<std::string, std::string>> sends = {{"4791000001", "over the web"},
                                                                     {"4791000002", "and again"},
                                                                     {"4891000000", "look up"},
                                                                     {"4892000000", "x"},
                                                                     {"4891000009", "look up after"}};
    for (const auto &[dest, text] : sends) {
        zavtest::SmppMessage m;
        m.destination = dest;
        m.text = text;
        ASSERT_EQ(client.submit(m, dest).size(), 1u);
    }
    ASSERT_TRUE(client.wait_answered(30000));
    // A look-up whose result code is not a number is no success: it gets
    // no DELIVRD receipt.  The receipts of the web service's messages come
    // after the report delay, those of the look-ups without it: wait for
    // each one expected, the failed look-up's before the last look-up's.
    ASSERT_TRUE(zavtest::wait_for([&] {
        std::set<std::string> receipted;
        for (const auto &r : client.receipts())
            for (const auto &s : client.submits())
                if (s.message_id == r.id) receipted.insert(s.tag);
        for (const char *tag : {"4791000001", "4791000002", "4891000000", "4891000009"})
            if (receipted.count(tag) == 0) return false;
        return true;
    }, std::chrono::seconds(60))) << zavd.log();
    std::map<std::string, std::string> stat;  // tag -> receipt stat
    std::map<std::string, std::string> tag_of;
    for (const auto &s : client.submits()) {
        EXPECT_EQ(s.status, 0u) << s.tag;
        tag_of[s.message_id] = s.tag;
    }
    for (const auto &r : client.receipts()) stat[tag_of[r.id]] = r.stat;
    EXPECT_EQ(stat["4791000001"], "DELIVRD");
    EXPECT_EQ(stat["4791000002"], "DELIVRD");
    EXPECT_EQ(stat["4891000000"], "DELIVRD");
    EXPECT_EQ(stat["4891000009"], "DELIVRD");
    EXPECT_NE(stat["4892000000"], "DELIVRD");
    // The web messages went over kept-alive connections: at most one per
    // instance of each connector.
    int web = 0;
    for (const auto &r : ws.requests())
        if (r.line.rfind("POST /send ", 0) == 0) ++web;
    EXPECT_EQ(web, 2);
    EXPECT_LE(ws.connections(), 3) << zavd.log("connector.hlr") << zavd.log("connector.web");
    EXPECT_EQ(queries.load(), 3);
    EXPECT_TRUE(client.unbind());
    EXPECT_EQ(zavd.stop(), 0);
}

// Form-decodes a value.
std::string unform(const std::string &v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
            out.push_back(' ');
        } else if (v[i] == '%' && i + 2 < v.size()) {
            out.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(v[i]);
        }
    }
    return out;
}

std::string param(const std::string &form, const std::string &name) {
    size_t pos = 0;
    while (pos <= form.size()) {
        size_t amp = form.find('&', pos);
        if (amp == std::string::npos) amp = form.size();
        const std::string pair = form.substr(pos, amp - pos);
        if (pair.compare(0, name.size() + 1, name + "=") == 0) return unform(pair.substr(name.size() + 1));
        pos = amp + 1;
    }
    return "";
}

// A web service in Python (http.server, HTTP/1.1 with kept-alive
// connections) that answers every request 200 "OK" and writes one line per
// request to its journal: the method, the target and the body in hex,
// separated by tabs.  It writes its port to the file named first.
const char kPyService[] = R"PY(
import http.server, os, sys
portfile, journal = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def answer(self, body):
        with open(journal, 'a') as f:
            f.write('%s\t%s\t%s\n' % (self.command, self.path, body.hex()))
        out = b'OK'
        self.send_response(200)
        self.send_header('Content-Type', 'text/plain')
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def do_GET(self):
        self.answer(b'')
    def do_POST(self):
        self.answer(self.rfile.read(int(self.headers.get('Content-Length', '0'))))
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
with open(portfile + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + '.tmp', portfile)
server.serve_forever()
)PY";

struct PyRequest {
    std::string method, target, body;
};

struct PyService {
    explicit PyService(const zavtest::TmpDir &dir)
        : journal(dir.file("web.journal")),
          proc({"/usr/bin/python3", dir.write("web.py", kPyService), dir.file("web.port"), journal},
               dir.file("web.out")) {
        EXPECT_TRUE(proc.start());
        EXPECT_TRUE(zavtest::wait_for([&] { return access(dir.file("web.port").c_str(), F_OK) == 0; }))
            << proc.output();
        port = atoi(zavtest::TmpDir::read(dir.file("web.port")).c_str());
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::vector<PyRequest> requests() const {
        std::vector<PyRequest> out;
        std::istringstream lines(zavtest::TmpDir::read(journal));
        for (std::string line; std::getline(lines, line);) {
            const size_t a = line.find('\t'), b = line.find('\t', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            PyRequest r{line.substr(0, a), line.substr(a + 1, b - a - 1), ""};
            for (size_t i = b + 1; i + 1 < line.size(); i += 2)
                r.body += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
            out.push_back(r);
        }
        return out;
    }
    std::string journal;
    zavtest::PeerProcess proc;
    int port = 0;
};

// Delivery reports routed (ROUTEDLR) to outgoing HTTP connectors: the
// centre's receipt text reaches the web service whole, in the ZRP form
// beside the report's type and status, and in the URL template, which has
// no report form and sends the report as an ordinary message.  A report
// the gateway made itself has no text: the ZRP form still names it, the
// template does not send it, and the log says why.
TEST(HttpOutRoad, AReportCarriesItsReceiptTextWholeOrIsNotSentWithoutOne) {
    zavtest::TmpDir dir;
    PyService web(dir);
    ASSERT_GT(web.port, 0) << web.proc.output();
    const int in_port = zavtest::free_tcp_port();
    const int sink_port = zavtest::free_tcp_port();
    zavtest::SinkProcess sink(sink_port, {"--protocol", "smpp", "--dlr"});
    ASSERT_TRUE(sink.start()) << sink.output();
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("users.txt", "alice secret1\n");
    zavd.write_file("routing.txt", ">4791 tpl\n>4792 form\n>4793 tplself\n>4794 formself\n");
    // One connector to the centre per report road: those ending in "self"
    // have no report support, so the gateway reports itself.
    auto centre = [&](const std::string &name, const std::string &reports, bool self) {
        return zavtest::report_centre(name, sink_port, reports, self);
    };
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\nCONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\n"
                      "INSTANCES=1\nADDRESS=127.0.0.1:" + std::to_string(in_port) + "\nUSERS=" +
                      dir.file("users.txt") + "\n>\n" + centre("tpl", "dyn", false) + centre("form", "zrp", false) +
                      centre("tplself", "dyn", true) + centre("formself", "zrp", true) +
                      connector("dyn", "HTTP-DYNAMIC", web.url("/dyn?to={DESTADDR}&text={MESSAGE}"),
                                "DEFAULT_SMSCOP=1\n") +
                      connector("zrp", "HTTP", web.url("/zrp")));
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(in_port));
    ASSERT_EQ(client.bind("alice", "secret1"), 0u) << zavd.log();
    ASSERT_TRUE(zavtest::smpp_submit_each(client, "4790001", {"4793000001", "4794000001", "4791000001", "4792000001"}))
        << zavd.log();

    const std::string skipped = "has no receipt text to deliver, not sent";
    ASSERT_TRUE(zavtest::wait_for([&] { return web.requests().size() >= 3; }, std::chrono::seconds(60)))
        << zavd.log("connector.dyn") << zavd.log("connector.zrp") << zavd.log();
    ASSERT_TRUE(zavtest::wait_for([&] { return zavd.log().find(skipped) != std::string::npos; },
                                  std::chrono::seconds(60)))
        << zavd.log("connector.dyn") << zavd.log();
    const auto reqs = web.requests();
    ASSERT_EQ(reqs.size(), 3u);
    const PyRequest *tpl = nullptr;
    std::vector<const PyRequest *> forms;
    for (const auto &r : reqs) {
        if (r.target.rfind("/dyn?", 0) == 0) tpl = &r;
        if (r.target == "/zrp") forms.push_back(&r);
    }
    ASSERT_NE(tpl, nullptr);
    ASSERT_EQ(forms.size(), 2u);
    const std::string tpltext = param(tpl->target.substr(5), "text");
    EXPECT_EQ(tpltext.rfind("id:", 0), 0u) << tpl->target;
    EXPECT_NE(tpltext.find(" stat:DELIVRD err:000"), std::string::npos) << tpl->target;
    std::map<std::string, std::string> text_of;  // DESTADDR -> MESSAGE
    for (const PyRequest *f : forms) {
        EXPECT_EQ(f->method, "POST");
        EXPECT_EQ(param(f->body, "MSGTYPE"), "5") << f->body;
        EXPECT_EQ(param(f->body, "STATUS"), "1") << f->body;
        text_of[param(f->body, "DESTADDR")] = param(f->body, "MESSAGE");
    }
    ASSERT_EQ(text_of.count("4792000001"), 1u) << forms[0]->body << "\n" << forms[1]->body;
    EXPECT_EQ(text_of["4792000001"].rfind("id:", 0), 0u) << text_of["4792000001"];
    EXPECT_NE(text_of["4792000001"].find(" stat:DELIVRD err:000"), std::string::npos) << text_of["4792000001"];
    ASSERT_EQ(text_of.count("4794000001"), 1u);
    EXPECT_EQ(text_of["4794000001"], "");
    EXPECT_TRUE(client.unbind());
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    EXPECT_EQ(zavtest::error_lines(zavd), "");
}

// Keyword batches: two connectors with MESSAGES_PER_REQUEST 2, each with
// its own service.  Two messages of one keyword leave together in one XML
// document; a lone message of another keyword leaves once it waited more
// than 3 seconds; messages routed to one connector never reach the other's
// service; a reply beginning "ok" delivers the whole batch, any other fails
// it without a retry.  Message values cannot add parameters or elements.
TEST(HttpOutRoad, KeywordBatchesLeaveTogetherThroughTheirOwnConnector) {
    WebService pa([](const WebRequest &r, int) {
        return WebAnswer{zavtest::web_reply(200, r.body.find("refuse") != std::string::npos ? "ERROR" : "OK fine")};
    });
    WebService pb([](const WebRequest &, int) { return WebAnswer{zavtest::web_reply(200, "ok")}; });
    ASSERT_TRUE(pa.ok() && pb.ok());
    const std::string batch = "MESSAGES_PER_REQUEST=2\nUSERNAME=svc\nPASSWORD=pw\nARCOR_MOD=m1\nMAXTRIES=3\n";
    Gateway gw(">41 ka\n>42 kb\n", connector("ka", "HTTP", pa.url("/batch"), batch) +
                                      connector("kb", "HTTP", pb.url("/batch"), batch));
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log();
    auto send = [&](const std::string &dest, const std::string &keyword, const std::string &text,
                    const zavtest::ZrpOptions &more = {}) {
        zavtest::ZrpOptions o = {{ZRP_KEY_SOURCEADDR, "a<b>&\"c\""},
                                 {ZRP_KEY_DESTADDR, dest},
                                 {ZRP_KEY_MESSAGE, text},
                                 {ZRP_KEY_KEYWORD, keyword},
                                 {ZRP_KEY_DLR, "1"}};
        o.insert(o.end(), more.begin(), more.end());
        const std::string id = gw.submit(o);
        EXPECT_FALSE(id.empty()) << dest;
        return id;
    };
    const auto start = Clock::now();
    const std::string a1 = send("4100001", "A", "first <x>&", {{ZRP_KEY_ARCOR_UNIT, "u 1&Password=x"}});
    const std::string a2 = send("4100002", "A", "second");
    ASSERT_TRUE(pa.wait_requests(1, 20000)) << gw.zavd.log();
    const auto together = Clock::now() - start;
    const std::string lone = send("4100003", "B", "alone");
    const std::string b1 = send("4200001", "A", "to kb");
    const std::string r1 = send("4100004", "C", "refuse me");
    const std::string r2 = send("4100005", "C", "and me");
    ASSERT_TRUE(pa.wait_requests(3, 20000)) << gw.zavd.log();
    ASSERT_TRUE(pb.wait_requests(1, 20000)) << gw.zavd.log();
    std::map<std::string, int> got = gw.receipts(6, 30000);
    EXPECT_LT(together, std::chrono::seconds(3));

    const std::vector<WebRequest> ra = pa.requests(), rb = pb.requests();
    ASSERT_EQ(ra.size(), 3u);
    ASSERT_EQ(rb.size(), 1u);
    // The first batch: target and body, every value encoded.
    const WebRequest &first = ra[0];
    EXPECT_EQ(first.line, "POST /batch?Mod=m1&UserID=svc&Password=pw&Unit=u+1%26Password%3Dx HTTP/1.1");
    EXPECT_EQ(first.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(names(first.body), (std::vector<std::string>{"RequestID", "Content", "Keyword"}));
    EXPECT_EQ(param(first.body, "Keyword"), "A");
    const std::string rid = param(first.body, "RequestID");
    EXPECT_EQ(rid.substr(0, 1), "-") << rid;
    EXPECT_EQ(std::count(rid.begin(), rid.end(), '-'), 4) << rid;
    const std::string doc = param(first.body, "Content");
    const size_t ts = doc.find("<TIMESTAMP>");
    ASSERT_NE(ts, std::string::npos) << doc;
    const std::string stamp = doc.substr(ts + 11, 19);
    const std::string msg = "<SMS2HTTP_MSG><TIMESTAMP>" + stamp + "</TIMESTAMP><RECEIVER>%s</RECEIVER>"
                            "<ORIGINATOR>a&lt;b&gt;&amp;&quot;c&quot;</ORIGINATOR><SMS TYPE=\"ALPHANUM\">%t</SMS>"
                            "</SMS2HTTP_MSG>";
    auto element = [&](const std::string &dest, const std::string &text) {
        std::string m = msg;
        m.replace(m.find("%s"), 2, dest);
        m.replace(m.find("%t"), 2, text);
        return m;
    };
    EXPECT_EQ(doc, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MESSAGES>" + element("4100001", "first &lt;x&gt;&amp;") +
                       element("4100002", "second") + "</MESSAGES>");
    // The lone keyword waited more than 3 s, then left alone.
    const WebRequest *alone = nullptr;
    for (const WebRequest &r : ra)
        if (param(r.body, "Keyword") == "B") alone = &r;
    ASSERT_NE(alone, nullptr);
    EXPECT_NE(param(alone->body, "Content").find("<RECEIVER>4100003</RECEIVER>"), std::string::npos);
    EXPECT_EQ(param(alone->body, "Content").find("<RECEIVER>4100004</RECEIVER>"), std::string::npos);
    // kb's message went to kb's service only.
    EXPECT_NE(param(rb[0].body, "Content").find("<RECEIVER>4200001</RECEIVER>"), std::string::npos);
    for (const WebRequest &r : ra) EXPECT_EQ(r.body.find("4200001"), std::string::npos);
    // Outcomes: "OK fine" and "ok" deliver, "ERROR" fails both of its
    // batch at the first attempt.
    EXPECT_EQ(got[a1], ZRP_STATUS_DELIVERED);
    EXPECT_EQ(got[a2], ZRP_STATUS_DELIVERED);
    EXPECT_EQ(got[lone], ZRP_STATUS_DELIVERED);
    EXPECT_EQ(got[b1], ZRP_STATUS_DELIVERED);
    EXPECT_EQ(got[r1], ZRP_STATUS_FAILED);
    EXPECT_EQ(got[r2], ZRP_STATUS_FAILED);
    EXPECT_EQ(pa.requests().size(), 3u);
    EXPECT_EQ(gw.zavd.stop(), 0);
}

// Under the connector state machine (CSM) the engine drives the send and
// read slots: one request outstanding at a time, replies settled as in the
// instance loop, and a reply that says to close ends the session, after
// which the next message connects again.
TEST(HttpOutRoad, UnderTheStateMachineEachReplySettlesItsMessage) {
    WebService ws([](const WebRequest &r, int) {
        const std::string d = dest_of(r);
        if (d == "6100003") return WebAnswer{zavtest::web_reply(404, "no")};
        if (d == "6100002") return WebAnswer{zavtest::web_reply(200, "OK", "Connection: close\r\n"), true};
        return WebAnswer{zavtest::web_reply(200, "OK")};
    });
    ASSERT_TRUE(ws.ok());
    Gateway gw(">61 csm\n", connector("csm", "HTTP", ws.url("/csm"), "CSM=1\n"));
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log();
    std::map<std::string, std::string> ids;
    for (const char *d : {"6100001", "6100002", "6100003", "6100004"}) {
        ids[d] = gw.submit({{ZRP_KEY_SOURCEADDR, "4790000000"}, {ZRP_KEY_DESTADDR, d}, {ZRP_KEY_MESSAGE, "m"},
                            {ZRP_KEY_DLR, "1"}});
        ASSERT_FALSE(ids[d].empty()) << "rc " << gw.last_rc << "\n" << gw.zavd.output();
    }
    std::map<std::string, int> got = gw.receipts(4, 30000);
    EXPECT_EQ(got[ids["6100001"]], ZRP_STATUS_DELIVERED) << gw.zavd.log();
    EXPECT_EQ(got[ids["6100002"]], ZRP_STATUS_DELIVERED);
    EXPECT_EQ(got[ids["6100003"]], ZRP_STATUS_FAILED);
    EXPECT_EQ(got[ids["6100004"]], ZRP_STATUS_DELIVERED);
    EXPECT_EQ(ws.requests().size(), 4u);
    EXPECT_GE(ws.connections(), 2);
    EXPECT_EQ(gw.zavd.stop(), 0);
}

}  // namespace
