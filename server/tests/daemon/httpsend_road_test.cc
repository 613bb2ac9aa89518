// "/bin/send" and "/admin/" of an incoming HTTP connector in the real zavd,
// asked by real clients (curl and Python's urllib), with zavsink as the
// message centre behind an outgoing SMPP connector.
//
// Submissions: each row of a table is one request (GET, form POST or JSON;
// GSM text, UTF-8 text that leaves as UCS-2, UCS-2 in hex, binary with a
// user data header, a long message, several destinations, text, XML and
// JSON replies, bad and missing parameters, a wrong password) with the
// status and body it must get, and what the centre must receive for it:
// each row has destinations of its own, so the centre's record tells which
// message came from which request.
//
// Administration: every "/admin/" operation asked by an administrator and
// by a plain user, with the status each must get; no reply carries a
// password of the configuration, a user's password or the userinfo of a
// URL; the queue listing stays valid JSON whatever the queued addresses
// hold.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <json.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/peerkit.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using zavtest::TmpDir;

struct Reply {
    int status = 0;
    std::string body;
    std::string headers;
};

// curl: the status on the last line after the body; headers to a file.
Reply curl(const TmpDir &dir, std::vector<std::string> args) {
    const std::string headers = dir.file("curl.headers");
    args.insert(args.begin(), {"-D", headers});
    const zavtest::StatusReply got = zavtest::curl_status(args);
    Reply r;
    r.status = got.status;
    r.body = got.body;
    if (r.status != 0) r.headers = TmpDir::read(headers);
    return r;
}

const char kPython[] = R"(import sys, urllib.request, urllib.error
method, url, ctype, body = sys.argv[1:5]
req = urllib.request.Request(url, data=body.encode() if method == 'POST' else None, method=method)
if ctype:
    req.add_header('Content-Type', ctype)
try:
    with urllib.request.urlopen(req, timeout=60) as r:
        code, text = r.status, r.read()
except urllib.error.HTTPError as e:
    code, text = e.code, e.read()
sys.stdout.buffer.write(text + b'\n' + str(code).encode())
)";

Reply python(const TmpDir &dir, const std::string &method, const std::string &url, const std::string &ctype,
             const std::string &body) {
    const std::string script = dir.file("client.py");
    if (TmpDir::read(script).empty()) {
        std::ofstream(script) << kPython;
    }
    const zavtest::StatusReply got =
        zavtest::status_reply(zavtest::program_output({"python3", script, method, url, ctype, body}));
    Reply r;
    r.status = got.status;
    r.body = got.body;
    return r;
}

std::string hex(const std::string &bytes) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// One message the centre took: data coding, esm_class, short message in hex.
struct Taken {
    int dcs = -1;
    int esm = -1;
    std::string hex;
};

std::multimap<std::string, Taken> centre_record(const std::string &path) {
    std::multimap<std::string, Taken> out;
    std::istringstream lines(TmpDir::read(path));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("report ", 0) == 0 || line.rfind("ack ", 0) == 0) continue;
        // Fields are separated by one blank each; an empty source leaves two.
        std::vector<std::string> f;
        for (size_t at = 0;;) {
            const size_t sp = line.find(' ', at);
            f.push_back(line.substr(at, sp == std::string::npos ? sp : sp - at));
            if (sp == std::string::npos) break;
            at = sp + 1;
        }
        if (f.size() < 5) continue;
        Taken t{atoi(f[3].c_str()), atoi(f[4].c_str()), f.size() > 5 ? f[5] : ""};
        out.emplace(f[2], t);
    }
    return out;
}

size_t count_taken(const std::string &path) { return centre_record(path).size(); }

bool valid_json(const std::string &text) {
    json_value *v = json_parse(text.data(), text.size());
    const bool ok = v != nullptr;
    json_value_free(v);
    return ok;
}

const char kUser[] = "alice";
const char kPass[] = "A-pass-1";

// zavd with an incoming HTTP connector "web" (users of users.txt), an
// administration connector "adm" (Basic credentials) and "out" to zavsink.
struct Gateway {
    explicit Gateway(const std::string &extra_web = "")
        : web_port(zavtest::free_tcp_port()), adm_port(zavtest::free_tcp_port()),
          sink_port(zavtest::free_tcp_port()), zavd(dir.path()),
          sink(sink_port, {"--dlr", "--record", dir.file("sink.record")}) {
        zavd.write_file("users.txt", std::string(kUser) + " " + kPass + " USER\nroot R00t-pass-9 ADMIN\n");
        zavd.write_file("routing.txt", "web out\n");
        zavd.write_config("ROUTING=routing.txt\n"
                          "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=4\nADDRESS=127.0.0.1:" +
                          std::to_string(web_port) + "\nUSERS=users.txt\n" + extra_web +
                          ">\n"
                          "CONNECTOR adm <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nXAUTH=basic\nADDRESS=127.0.0.1:" +
                          std::to_string(adm_port) +
                          "\nUSERS=users.txt\nDEFAULT_DLRADDRESS=http://hook:U5erinfo-secret@127.0.0.1:9/dlr\n>\n"
                          "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          std::to_string(sink_port) +
                          "\nUSERNAME=sink\nPASSWORD=Centre-secret-7\nWINDOWSIZE=10\nDCS_FOR_IA5=0\n>\n");
    }
    bool start() { return sink.start() && zavd.start(); }
    std::string web(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(web_port) + path; }
    std::string adm(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(adm_port) + path; }
    std::string record() const { return dir.file("sink.record"); }
    TmpDir dir;
    int web_port, adm_port, sink_port;
    zavtest::ZavdProcess zavd;
    zavtest::SinkProcess sink;
};

std::string login() { return std::string("USERNAME=") + kUser + "&PASSWORD=" + kPass; }

TEST(HttpSendRoad, SubmissionsOfCurlAndPythonGetTheirRepliesAndReachTheCentre) {
    // PRE_SPLIT: a long message is cut into its parts on the way in, and
    // each part gets an id and a result of its own.
    Gateway gw("PRE_SPLIT=1\n");
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log() << gw.sink.output();
    const std::string ok_text = R"(\d+\n0\nOK\r\n)";
    const std::string long_text(200, 'a');
    struct Row {
        const char *what;
        char client;  // 'c' curl GET, 'f' curl form POST, 'p' Python
        std::string method, path, ctype, data;
        int status;
        std::string body;  // whole-body pattern
        std::vector<std::string> dests;
        std::vector<Taken> taken;  // per destination, each part
    };
    const std::vector<Row> rows = {
        {"GSM text by GET", 'c', "GET", "/bin/send?" + login() + "&SOURCEADDR=12345&DESTADDR=4917000001&MESSAGE=Hello+world",
         "", "", 200, ok_text, {"4917000001"}, {{0, 0, hex("Hello world")}}},
        {"UTF-8 text by form POST leaves as UCS-2", 'p', "POST", "/bin/send", "application/x-www-form-urlencoded",
         login() + "&DESTADDR=4917000002&CHARCODE=UTF8&MESSAGE=%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82", 200, ok_text,
         {"4917000002"}, {{8, 0, "041F04400438043204350442"}}},
        {"UCS-2 as hex", 'c', "GET", "/bin/send?" + login() + "&DESTADDR=4917000003&CHARCODE=UCS2&MESSAGE=041F0440",
         "", "", 200, ok_text, {"4917000003"}, {{8, 0, "041F0440"}}},
        {"JSON body, JSON reply, text outside ASCII in GSM", 'p', "POST", "/bin/send.json", "application/json",
         R"({"username":"alice","password":"A-pass-1","destaddr":"4917000004","message":"Grüße €"})", 200,
         R"(\{\n\t"results": \[\n\t\{\n\t\t"status": "0",\n\t\t"msgid": "\d+",\n\t\t"statustext": "OK"\n\t\}\n\t\]\n\}\r\n)",
         {"4917000004"}, {{0, 0, "47727E1E65201B65"}}},
        {"binary with a user data header", 'c', "GET",
         "/bin/send?" + login() + "&DESTADDR=4917000005&CHARCODE=8BIT&UDH=060504158A0000&MESSAGE=DEADBEEF", "", "", 200,
         ok_text, {"4917000005"}, {{0xF5, 64, "060504158A0000DEADBEEF"}}},
        {"header elements without their length octet", 'f', "POST", "/bin/send", "",
         login() + "&DESTADDR=4917000006&UDH=0003CC0201&MESSAGE=Hi", 200, ok_text, {"4917000006"},
         {{0, 64, "050003CC0201" + hex("Hi")}}},
        {"long message leaves in two parts", 'p', "POST", "/bin/send", "application/x-www-form-urlencoded",
         login() + "&DESTADDR=4917000007&MESSAGE=" + long_text, 200, "(" + ok_text + "){2}", {"4917000007"},
         {{0, 64, ""}, {0, 64, ""}}},
        {"two destinations, XML reply", 'c', "GET",
         "/bin/send.xml?" + login() + "&DESTADDR=4917000008&DESTADDR=4917000009&MESSAGE=twice", "", "", 200,
         R"(<response>\n  <results>\n(    <result>\n      <status>0</status>\n      <msgid>\d+</msgid>\n      <statustext>OK</statustext>\n    </result>\n){2}  </results>\n</response>\r\n)",
         {"4917000008", "4917000009"}, {{0, 0, hex("twice")}, {0, 0, hex("twice")}}},
        {"a receipt URL", 'c', "GET",
         "/bin/send?" + login() + "&DESTADDR=4917000010&MESSAGE=receipt&DLRADDRESS=http%3A%2F%2F127.0.0.1%3A9%2Fdlr", "",
         "", 200, ok_text, {"4917000010"}, {{0, 0, hex("receipt")}}},
        {"ROUTE of a user without the right is dropped", 'c', "GET",
         "/bin/send?" + login() + "&DESTADDR=4917000017&ROUTE=adm&MESSAGE=routed", "", "", 200, ok_text,
         {"4917000017"}, {{0, 0, hex("routed")}}},
        {"ROUTE of a user with the right is taken (the message waits on adm)", 'c', "GET",
         "/bin/send?USERNAME=root&PASSWORD=R00t-pass-9&DESTADDR=4917000018&ROUTE=adm&MESSAGE=routed", "", "", 200,
         ok_text, {}, {}},
        {"no destination", 'c', "GET", "/bin/send?" + login() + "&MESSAGE=x", "", "", 200,
         "-1\n8\nRecipient \\(DESTADDR\\) is missing\r\n", {}, {}},
        {"no parameters", 'p', "GET", "/bin/send", "", "", 200, "-1\n2\nMandatory parameters are missing\r\n", {}, {}},
        {"JSON that is no object", 'p', "POST", "/bin/send.json", "application/json", "[1,2]", 200,
         R"(\{\n\t"results": \[\n\t\{\n\t\t"status": "2",\n\t\t"statustext": "Mandatory parameters are missing"\n\t\}\n\t\]\n\}\r\n)",
         {}, {}},
        {"wrong password", 'c', "GET", "/bin/send?USERNAME=alice&PASSWORD=wrong&DESTADDR=4917000011&MESSAGE=x", "", "",
         401, "-1\n3\nLogin failed\r\n", {}, {}},
        {"hexadecimal text that is not", 'c', "GET",
         "/bin/send?" + login() + "&DESTADDR=4917000012&CHARCODE=UCS2&MESSAGE=0Z", "", "", 200,
         "-1\n11\nInvalid message data.\r\n", {}, {}},
        {"header that does not parse", 'c', "GET", "/bin/send?" + login() + "&DESTADDR=4917000013&UDH=05000&MESSAGE=x",
         "", "", 200, "-1\n15\nInconsistent UDH values:05000\r\n", {}, {}},
        {"delivery report without ALLOW_INJECT_DLR", 'c', "GET",
         "/bin/send?" + login() + "&DESTADDR=4917000014&MSGTYPE=5&MESSAGE=x", "", "", 200,
         "-1\n10\nInjecting delivery report not allowed\r\n", {}, {}},
    };
    size_t expected = 0;
    for (const Row &row : rows) {
        Reply r;
        if (row.client == 'p') {
            r = python(gw.dir, row.method, gw.web(row.path), row.ctype, row.data);
        } else if (row.client == 'f') {
            r = curl(gw.dir, {"--data-binary", row.data, gw.web(row.path)});
        } else {
            r = curl(gw.dir, {gw.web(row.path)});
        }
        EXPECT_EQ(r.status, row.status) << row.what << "\n" << r.body;
        EXPECT_TRUE(std::regex_match(r.body, std::regex(row.body))) << row.what << "\n[" << r.body << "]";
        expected += row.taken.size();
    }
    // The second request of a kept-alive session, without credentials,
    // is served as the user the first logged in.
    Reply kept = curl(gw.dir, {gw.web("/bin/send?" + login() + "&DESTADDR=4917000015&MESSAGE=first"),
                               gw.web("/bin/send?DESTADDR=4917000016&MESSAGE=second")});
    EXPECT_EQ(kept.status, 200);
    EXPECT_TRUE(std::regex_match(kept.body, std::regex(R"(\d+\n0\nOK\r\n\n200\d+\n0\nOK\r\n)"))) << kept.body;
    expected += 2;
    for (auto end = std::chrono::steady_clock::now() + 60s;
         count_taken(gw.record()) < expected && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    const auto record = centre_record(gw.record());
    EXPECT_EQ(record.size(), expected) << TmpDir::read(gw.record());
    for (const Row &row : rows) {
        size_t next = 0;
        for (const std::string &dest : row.dests) {
            auto [from, to] = record.equal_range(dest);
            const size_t parts = row.taken.size() / row.dests.size();
            EXPECT_EQ(static_cast<size_t>(std::distance(from, to)), parts) << row.what << " " << dest;
            for (auto it = from; it != to && next < row.taken.size(); ++it, ++next) {
                const Taken &want = row.taken[next];
                EXPECT_EQ(it->second.dcs, want.dcs) << row.what;
                EXPECT_EQ(it->second.esm, want.esm) << row.what;
                if (!want.hex.empty()) {
                    EXPECT_EQ(it->second.hex, want.hex) << row.what;
                }
            }
        }
    }
    // The route the administrator chose kept the message from the centre.
    EXPECT_EQ(record.count("4917000018"), 0u);
    // The two parts of the long message carry the whole text between them.
    auto [from, to] = record.equal_range("4917000007");
    size_t text_octets = 0;
    for (auto it = from; it != to; ++it) text_octets += it->second.hex.size() / 2 - 6;
    EXPECT_EQ(text_octets, long_text.size());
    EXPECT_EQ(gw.zavd.stop(), 0) << gw.zavd.stop_output();
    EXPECT_EQ(gw.zavd.log().find("ERROR"), std::string::npos) << gw.zavd.log();
    EXPECT_EQ(gw.zavd.log().find(kPass), std::string::npos);
}

// The resident memory of a process in kB (0 when it cannot be read).
long rss_kb(pid_t pid) {
    std::istringstream status(TmpDir::read("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return 0;
}

// A JSON document nested a million levels deep, sent before any log-in,
// costs the server nothing: it is refused (400) before it is parsed.  Ten
// in a row, then four at once; then a well-behaved client is served.
TEST(HttpSendRoad, DeepJsonBeforeTheLoginIsRefusedBeforeItCostsMemory) {
    Gateway gw;
    // What the address sanitizer holds back of freed memory (its
    // quarantine) is not what a request costs the server.
    const char *asan = getenv("ASAN_OPTIONS");
    const std::string saved = asan != nullptr ? asan : "";
    setenv("ASAN_OPTIONS", (saved.empty() ? std::string() : saved + ":").append("quarantine_size_mb=0").c_str(), 1);
    const bool started = gw.start();
    if (asan != nullptr) setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(started) << gw.zavd.output() << gw.zavd.log() << gw.sink.output();
    std::string deep;
    for (int i = 0; i < 1000000; i++) deep += "{\"a\":";
    const std::string file = gw.dir.file("deep.json");
    std::ofstream(file, std::ios::binary) << deep;
    auto attack = [&] {
        return curl(gw.dir, {"-H", "Content-Type: application/json", "--data-binary", "@" + file,
                             gw.web("/bin/send.json")});
    };
    auto served = [&](const std::string &dest) {
        return python(gw.dir, "POST", gw.web("/bin/send.json"), "application/json",
                      std::string("{\"username\":\"") + kUser + "\",\"password\":\"" + kPass +
                          "\",\"destaddr\":\"" + dest + "\",\"message\":\"served\"}");
    };
    // The level before: after one request of each kind has been served.
    EXPECT_EQ(served("4918100001").status, 200);
    EXPECT_EQ(attack().status, 400);
    const long before = rss_kb(gw.zavd.pid());
    ASSERT_GT(before, 0);
    long highest = before;
    for (int i = 0; i < 10; i++) {
        const Reply r = attack();
        EXPECT_EQ(r.status, 400) << r.body;
        highest = std::max(highest, rss_kb(gw.zavd.pid()));
    }
    std::vector<int> statuses(4, 0);
    {
        std::vector<std::thread> at_once;
        for (int i = 0; i < 4; i++) at_once.emplace_back([&, i] { statuses[static_cast<size_t>(i)] = attack().status; });
        for (std::thread &t : at_once) t.join();
    }
    for (int st : statuses) EXPECT_EQ(st, 400);
    highest = std::max(highest, rss_kb(gw.zavd.pid()));
    EXPECT_LT(highest - before, 64 * 1024) << "RSS before " << before << " kB, highest " << highest << " kB";
    // Nothing of it was queued, and the next client is served.
    const Reply ok = served("4918100002");
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_TRUE(std::regex_search(ok.body, std::regex("\"msgid\": \"\\d+\""))) << ok.body;
    for (auto end = std::chrono::steady_clock::now() + 60s;
         count_taken(gw.record()) < 2 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    const auto record = centre_record(gw.record());
    EXPECT_EQ(record.size(), 2u) << TmpDir::read(gw.record());
    EXPECT_EQ(record.count("4918100002"), 1u);
    EXPECT_EQ(gw.zavd.stop(), 0) << gw.zavd.stop_output();
}

// An accepted message is stored before it is answered: with the centre
// away, zavd is killed the moment the replies are in; started again, it
// delivers every message it answered with an id, and gives the next
// message an id above all of them (the limit of the ids, written ahead of
// each next request at the default window, holds across the kill).
TEST(HttpSendRoad, EveryAnsweredMessageSurvivesAKillAfterTheAnswer) {
    Gateway gw;
    ASSERT_TRUE(gw.zavd.start()) << gw.zavd.output() << gw.zavd.log();
    const int n = 20;
    int accepted = 0;
    long long top = 0;
    const std::regex answer(R"((\d+)\n0\nOK\r\n)");
    auto send = [&](const std::string &dest, const std::string &text) {
        Reply r = curl(gw.dir, {gw.web("/bin/send?" + login() + "&DESTADDR=" + dest + "&MESSAGE=" + text)});
        std::smatch m;
        if (r.status != 200 || !std::regex_match(r.body, m, answer)) return 0LL;
        return std::stoll(m[1].str());
    };
    for (int i = 0; i < n; i++) {
        const long long id = send("49180000" + std::to_string(10 + i), "kept+" + std::to_string(i));
        if (id > 0) accepted++;
        EXPECT_GT(id, top) << i;
        top = std::max(top, id);
    }
    EXPECT_EQ(accepted, n);
    gw.zavd.kill9();
    ASSERT_TRUE(gw.sink.start()) << gw.sink.output();
    ASSERT_TRUE(gw.zavd.start()) << gw.zavd.output() << gw.zavd.log();
    EXPECT_GT(send("4918000099", "after"), top);
    for (auto end = std::chrono::steady_clock::now() + 60s;
         count_taken(gw.record()) < static_cast<size_t>(n + 1) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    const auto record = centre_record(gw.record());
    for (int i = 0; i < n; i++)
        EXPECT_EQ(record.count("49180000" + std::to_string(10 + i)), 1u) << i << "\n" << TmpDir::read(gw.record());
    EXPECT_EQ(record.count("4918000099"), 1u) << TmpDir::read(gw.record());
    EXPECT_EQ(gw.zavd.stop(), 0);
}

// A receipt URL of the test's own: every request it gets, one line each
// (request line, then the body), appended to a file.
const char kReceiver[] = R"(import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode("latin-1") if n else ""
        with open(sys.argv[2], "a") as f:
            f.write(self.requestline + " " + body + "\n")
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"OK")
    do_GET = answer
    do_POST = answer
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)";

// Receipts of messages submitted with DLRADDRESS are posted there by an
// outgoing HTTP connector, which every receipt is routed to.
TEST(HttpSendRoad, ReceiptsReachTheReceiptUrl) {
    const int receiver_port = zavtest::free_tcp_port();
    Gateway gw;
    std::string cfg = TmpDir::read(gw.dir.file("server.cfg"));
    cfg += "ROUTEDLR=dlrpost\nCONNECTOR dlrpost <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=http://127.0.0.1:" +
           std::to_string(receiver_port) + "/unused\n>\n";
    gw.zavd.write_file("server.cfg", cfg);
    const std::string script = gw.dir.file("receiver.py"), seen = gw.dir.file("receiver.seen");
    std::ofstream(script) << kReceiver;
    pid_t receiver = -1;
    {
        std::vector<std::string> args = {"python3", script, std::to_string(receiver_port), seen};
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawnp(&receiver, "python3", nullptr, nullptr, argv.data(), environ), 0);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{receiver};
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log();
    std::vector<std::string> ids;
    for (int i = 0; i < 3; i++) {
        const std::string url = "http://127.0.0.1:" + std::to_string(receiver_port) + "/dlr?n=" + std::to_string(i);
        Reply r = python(gw.dir, "POST", gw.web("/bin/send.json"), "application/json",
                         std::string("{\"username\":\"") + kUser + "\",\"password\":\"" + kPass +
                             "\",\"destaddr\":\"492000000" + std::to_string(i) + "\",\"message\":\"with receipt\"," +
                             "\"dlraddress\":\"" + url + "\"}");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.body, m, std::regex("\"msgid\": \"(\\d+)\""))) << r.body;
        ids.push_back(m[1]);
    }
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        const std::string got = TmpDir::read(seen);
        if (std::count(got.begin(), got.end(), '\n') >= 3) break;
        std::this_thread::sleep_for(50ms);
    }
    const std::string got = TmpDir::read(seen);
    for (int i = 0; i < 3; i++) {
        const std::string line_start = "/dlr?n=" + std::to_string(i);
        const size_t at = got.find(line_start);
        ASSERT_NE(at, std::string::npos) << got << gw.zavd.log();
        const std::string line = got.substr(at, got.find('\n', at) - at);
        EXPECT_NE(line.find(ids[static_cast<size_t>(i)]), std::string::npos) << line;
    }
    EXPECT_EQ(gw.zavd.stop(), 0) << gw.zavd.stop_output();
}

// A receipt routed back to the incoming HTTP connector, which nothing
// takes from, waits there only for its validity (DLRVP) and then leaves
// the queue.
TEST(HttpSendRoad, AReceiptNothingTakesExpiresWithItsValidity) {
    Gateway gw;
    std::string cfg = TmpDir::read(gw.dir.file("server.cfg"));
    gw.zavd.write_file("server.cfg", "DLRVP=4\nEXPIRE_INTERVAL=1\n" + cfg);
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log();
    const Reply sent = curl(gw.dir, {gw.web("/bin/send?" + login() + "&DESTADDR=4919100001&MESSAGE=x&DLR=1")});
    ASSERT_EQ(sent.status, 200) << sent.body;
    auto queued = [&] {
        const Reply q = curl(gw.dir, {"-u", "root:R00t-pass-9", gw.adm("/admin/queue/web")});
        std::smatch m;
        return std::regex_search(q.body, m, std::regex("\"queuesize\": (\\d+)")) ? std::stoi(m[1]) : -1;
    };
    ASSERT_TRUE(zavtest::wait_for([&] { return queued() == 1; }, std::chrono::seconds(60))) << gw.zavd.log();
    EXPECT_TRUE(zavtest::wait_for([&] { return queued() == 0; }, std::chrono::seconds(60))) << gw.zavd.log();
    EXPECT_EQ(gw.zavd.stop(), 0) << gw.zavd.stop_output();
}

TEST(HttpSendRoad, AdministrationAnswersEachUserByPermissionAndShowsNoSecret) {
    Gateway gw;
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log();
    // Two messages wait on "out" while it is held; their addresses would
    // break a listing that did not escape them.
    Reply held = curl(gw.dir, {"-u", "root:R00t-pass-9", gw.adm("/admin/connector/out/hold")});
    ASSERT_EQ(held.status, 200) << held.body;
    for (const char *source : {"a%22%7D%2C%7B%22id%22%3A%221", "%3Cx%3E%26"}) {
        Reply r = curl(gw.dir, {gw.web("/bin/send?" + login() + "&SOURCEADDR=" + source +
                                       "&DESTADDR=4919000001&MESSAGE=queued")});
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // The held queue lists both messages as two entries of valid JSON.
    Reply queue = curl(gw.dir, {"-u", "root:R00t-pass-9", gw.adm("/admin/queue/out.json")});
    ASSERT_EQ(queue.status, 200);
    json_value *doc = json_parse(queue.body.data(), queue.body.size());
    ASSERT_NE(doc, nullptr) << queue.body;
    const json_value &list = (*doc)["queue"];
    ASSERT_EQ(list.type, json_array) << queue.body;
    EXPECT_EQ(list.u.array.length, 2u) << queue.body;
    std::vector<std::string> sources;
    for (unsigned i = 0; i < list.u.array.length; i++) {
        const json_value &s = (*list.u.array.values[i])["sourceaddr"];
        if (s.type == json_string) sources.emplace_back(s.u.string.ptr, s.u.string.length);
    }
    json_value_free(doc);
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, (std::vector<std::string>{"<x>&", "a\"},{\"id\":\"1"})) << queue.body;
    // A plain user sees its own messages.
    Reply own = curl(gw.dir, {"-u", std::string(kUser) + ":" + kPass, gw.adm("/admin/queue/out")});
    EXPECT_NE(own.body.find("\"queuesize\": 2"), std::string::npos) << own.body;
    // Without credentials the administration connector refuses.
    Reply anonymous = curl(gw.dir, {gw.adm("/admin/info")});
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_TRUE(std::regex_match(anonymous.body, std::regex("-1\n\\d+\nLogin failed\r\n"))) << anonymous.body;
    // A connector without XAUTH lets only a session's earlier login through.
    Reply first = curl(gw.dir, {gw.web("/admin/info")});
    EXPECT_EQ(first.status, 401);
    EXPECT_NE(first.body.find("Login failed"), std::string::npos);

    struct Row {
        std::string path;
        int admin_status;
        int user_status;
        std::string admin_body;  // pattern; empty: any
    };
    const std::vector<Row> rows = {
        {"/admin/info", 200, 200, R"(\{ "info": \{ "version": "[^"]+", "activated_at": "[-0-9: ]+" \} \})"},
        {"/admin/info.json", 200, 200, ""},
        {"/admin/connectors", 200, 200, ""},
        {"/admin/queue/out", 200, 200, ""},
        {"/admin/queue/nosuch", 404, 404, ""},
        {"/admin/satpools", 200, 200, R"(\{ "list": \[ \] \})"},
        {"/admin/config", 200, 401, ""},
        {"/admin/config.json", 200, 401, ""},
        {"/admin/info/reload", 200, 401, R"(\{ "status": 0 \})"},
        {"/admin/connector/out/pause", 200, 200, R"(\{ "error": "Unknown operation pause" \})"},
        {"/admin/connector/nosuch/hold", 404, 404, ""},
        {"/admin/connector/out/moveall/nosuch", 404, 404, ""},
        {"/admin/connector/web/hold", 200, 401, R"(\{\})"},
        {"/admin/connector/web/unhold", 200, 401, R"(\{\})"},
        {"/admin/connector/web/bounce", 200, 401, R"(\{\})"},
        {"/admin/connector/web/forceclose", 200, 401, R"(\{\})"},
        {"/admin/connector/web/release", 200, 401, R"(\{\})"},
        {"/admin/connector/adm/moveall/out", 200, 401, R"(\{\})"},
        {"/admin/connector/adm/clear", 200, 401, R"(\{\})"},
        {"/admin/nothing", 404, 404, ""},
    };
    const std::vector<std::string> secrets = {"Centre-secret-7", "U5erinfo-secret", "R00t-pass-9", kPass};
    std::string every_body;
    for (const Row &row : rows) {
        for (const bool admin : {true, false}) {
            const std::string who = admin ? "root:R00t-pass-9" : std::string(kUser) + ":" + kPass;
            Reply r = curl(gw.dir, {"-u", who, gw.adm(row.path)});
            EXPECT_EQ(r.status, admin ? row.admin_status : row.user_status) << row.path << " " << who << "\n" << r.body;
            if (admin && !row.admin_body.empty()) {
                EXPECT_TRUE(std::regex_match(r.body, std::regex(row.admin_body))) << row.path << "\n" << r.body;
            }
            if (r.status == 200 && row.path.find(".json") != std::string::npos) {
                EXPECT_TRUE(valid_json(r.body)) << row.path << "\n" << r.body;
            }
            every_body += r.body;
        }
    }
    // The configuration dump masks secrets and URL userinfo, and names the key.
    Reply config = curl(gw.dir, {"-u", "root:R00t-pass-9", gw.adm("/admin/config")});
    EXPECT_NE(config.body.find("\nPASSWORD=***"), std::string::npos) << config.body;
    EXPECT_NE(config.body.find("http://***@127.0.0.1:9/dlr"), std::string::npos) << config.body;
    EXPECT_NE(config.body.find("\nCONNECTOR out <"), std::string::npos) << config.body;
    for (const std::string &s : secrets) EXPECT_EQ(every_body.find(s), std::string::npos) << s;

    EXPECT_EQ(gw.zavd.stop(), 0) << gw.zavd.stop_output();
}

}  // namespace
