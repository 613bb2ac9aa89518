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
//
// The README's second gateway, an OIS client of the sample's "ois-in" with
// the configuration the README gives it, runs beside the sample with a key
// and spool of its own, carries its client's message to the centre and
// gives the client a receipt.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "model/confkeys.h"
#include "model/zrpframe.h"
#include "support/clientrun.h"
#include "support/httppeer.h"
#include "support/peerkit.h"
#include "support/sampleconf.h"
#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"

namespace {

using zavtest::TmpDir;

// The checkout's README.
std::string readme_text() { return TmpDir::read(std::string(ZAV_TEST_DATADIR) + "/../../../README.md"); }
// The README with each run of white space folded into one blank: a
// sentence is found whatever its line breaks.
std::string readme_folded() { return std::regex_replace(readme_text(), std::regex("\\s+"), " "); }

std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The sample as `scripts/dev.sh run` starts it, moved to free ports, with
// its SMPP centre: a zavsink with receipts that records what it takes.
struct SampleRun {
    TmpDir dir;
    zavtest::ZavdProcess zavd{dir.path()};
    std::map<int, int> ports = zavtest::install_sample(zavd);
    std::string record = dir.file("sink.record");
    zavtest::SinkProcess sink{ports[10000], {"--dlr", "--record", record}};

    ::testing::AssertionResult start() {
        if (ports.empty()) return ::testing::AssertionFailure() << "no sample in " << zavtest::kSampleEtc;
        if (!sink.start()) return ::testing::AssertionFailure() << sink.output();
        if (!zavd.start()) return ::testing::AssertionFailure() << zavd.output() << zavd.log();
        return ::testing::AssertionSuccess();
    }
};

TEST(SampleConfig, GsmTextReachesTheCentreAsSentWithDataCodingZero) {
    SampleRun run;
    ASSERT_TRUE(run.start());
    zavtest::ZavdProcess &zavd = run.zavd;
    const int in_port = run.ports[2775], zrp_port = run.ports[2776], http_port = run.ports[8080];
    const std::string &record = run.record;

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

// The sample's centres take a text in at most four parts (612 GSM
// characters) and refuse a longer one rather than cut it: nothing of it is
// sent, and the receipt of the submitter says it was not delivered.
TEST(SampleConfig, ATextLongerThanFourPartsIsNotCutButRefused) {
    SampleRun run;
    ASSERT_TRUE(run.start());
    zavtest::ZavdProcess &zavd = run.zavd;
    const std::string &record = run.record;
    zavtest::ZrpClient zrp;
    ASSERT_TRUE(zrp.connect(run.ports[2776]));
    ASSERT_EQ(zrp.logon("sample", "changeme"), 0) << zavd.log();
    // The receipt of one message: its STATUS.
    auto receipt_status = [&](const std::string &id) {
        for (int i = 0; i < 300; ++i) {
            zavtest::ZrpFrame r = zrp.request(ZRP_OP_REQUESTMESSAGE, {{ZRP_KEY_QUEUESIZE, "1"}});
            if (r.op != ZRP_OP_REQUESTMESSAGE + ZRP_RESPONSE) return std::string("no answer");
            zavtest::ZrpFrame m = zrp.read(atoi(r.get(ZRP_KEY_QUEUESIZE, "0").c_str()) > 0 ? 50 : 2);
            if (m.op != ZRP_OP_SENDMESSAGE) continue;
            zrp.send(ZRP_OP_SENDMESSAGE + ZRP_RESPONSE, {{ZRP_KEY_RETCODE, "0"}});
            if (m.get(ZRP_KEY_ORIGID) == id) return m.get(ZRP_KEY_STATUS);
        }
        return std::string("no receipt");
    };
    struct Case {
        std::string destination;
        size_t length;
        size_t parts;  // taken by the centre
        std::string status;
    };
    const Case cases[] = {
        {"4915000000612", 612, 4, std::to_string(ZRP_STATUS_DELIVERED)},
        {"4915000000613", 613, 0, std::to_string(ZRP_STATUS_FAILED)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::string text;
        for (size_t i = 0; i < c.length; i++) text += static_cast<char>('a' + i % 26);
        zavtest::ZrpFrame sent = zrp.request(ZRP_OP_SENDMESSAGE, {{ZRP_KEY_SOURCEADDR, "12345"},
                                                                 {ZRP_KEY_DESTADDR, c.destination},
                                                                 {ZRP_KEY_MESSAGE, text},
                                                                 {ZRP_KEY_DLR, "1"}});
        ASSERT_EQ(sent.rc(), 0);
        EXPECT_EQ(receipt_status(sent.get(ZRP_KEY_ID)), c.status) << zavd.log("smpp-out");
        // The parts by their number in the header (05 00 03 ref total seq).
        std::map<int, std::string> parts;
        for (const zavtest::SinkMessage &m : zavtest::sink_messages(record))
            if (m.destination == c.destination && m.text.size() > 6)
                parts[static_cast<unsigned char>(m.text[5])] = m.text.substr(6);
        EXPECT_EQ(parts.size(), c.parts);
        std::string arrived;
        for (const auto &[seq, part] : parts) arrived += part;
        if (c.parts > 0) {
            EXPECT_EQ(arrived, text);
        }
    }
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output() << zavd.output();
}

// The README's table of administration paths, tried on the sample: each
// path answers an ordinary account as the table says (401 with an empty
// body where an administrator is needed), an administrator's GET acts, and
// an operation undone by another is undone by it.
TEST(SampleConfig, TheReadmesAdministrationPathsAnswerAndActAsItsTableSays) {
    struct Row {
        std::string path, who, undone_by;
    };
    std::vector<Row> rows;
    std::istringstream in(TmpDir::read(std::string(ZAV_TEST_DATADIR) + "/../../../README.md"));
    const std::regex row_text(R"(^    (/admin/\S+)\s+(any|admin)\s+.*\s(\S+( back)?)$)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, row_text)) rows.push_back({m[1], m[2], m[3]});
    }
    ASSERT_GE(rows.size(), 13u) << "the README's table of /admin/ paths";

    TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    std::map<int, int> ports = zavtest::install_sample(zavd);
    ASSERT_FALSE(ports.empty()) << zavtest::kSampleEtc;
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    const std::string base = "http://127.0.0.1:" + std::to_string(ports[8080]);
    // The body, a line break and the status.
    auto get = [&](const std::string &user, const std::string &path) {
        return zavtest::program_output({"curl", "-sS", "-w", "\n%{http_code}", "-u", user + ":changeme", base + path});
    };
    auto concrete = [](std::string path) {
        for (const auto &[from, to] : {std::pair<std::string, std::string>{"<name>", "smpp-out"},
                                       {"<connector>", "smpp-out"},
                                       {"<target>", "ucp-out"}})
            for (size_t at; (at = path.find(from)) != std::string::npos;) path.replace(at, from.size(), to);
        return path;
    };
    // smpp-out's state number in the connector list.
    auto state = [&] {
        const std::string list = get("admin", "/admin/connectors");
        std::smatch m;
        const std::regex re(R"re("name": "smpp-out", [^}]*"state": (\d+))re");
        return std::regex_search(list, m, re) ? std::stoi(m[1]) : -1;
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        const std::string path = concrete(r.path);
        const std::string plain = get("sample", path);
        if (r.who == "admin") {
            EXPECT_EQ(plain, "\n401");
        } else {
            EXPECT_EQ(plain.substr(plain.size() - 3), "200") << plain;
        }
        const std::string done = get("admin", path);
        EXPECT_EQ(done.substr(done.size() - 3), "200") << done;
        if (r.path.find("/connector/") != std::string::npos) {
            EXPECT_EQ(done, "{}\n200");
        }
    }
    // hold and unhold, one the other's reverse, as the connector's state shows.
    const int before = state();
    ASSERT_GE(before, 0);
    EXPECT_EQ(get("admin", "/admin/connector/smpp-out/hold"), "{}\n200");
    EXPECT_NE(state() & 0x10, 0);
    for (const Row &r : rows)
        if (r.path == "/admin/connector/<name>/hold") {
            EXPECT_EQ(r.undone_by, "unhold");
        }
    EXPECT_EQ(get("admin", "/admin/connector/smpp-out/unhold"), "{}\n200");
    EXPECT_EQ(state() & 0x10, 0);

    EXPECT_EQ(get("admin", "/admin/connector/smpp-out/pause"), "{ \"error\": \"Unknown operation pause\" }\n200");
    EXPECT_EQ(get("admin", "/admin/bogus"), "\n404");
    EXPECT_EQ(get("admin", "/admin/connector/nosuch/hold"), "\n404");
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output() << zavd.output();
}

// The receipts of an HTTP client, as the README tells it to ask for them:
// DLRADDRESS with a web address on "/bin/send" (its query or a JSON body),
// and the receipt is posted there by http-out; a DLRADDRESS that is no web
// address (a number) leaves the receipt to http-out's own web service.
TEST(SampleConfig, AnHttpClientsReceiptsArePostedToItsDlrAddress) {
    struct Seen {
        std::mutex m;
        std::vector<zavtest::HttpRequest> got;
        zavtest::HttpPeer peer{[this](const zavtest::HttpRequest &r) {
            std::lock_guard<std::mutex> l(m);
            got.push_back(r);
            zavtest::HttpResponse a;
            a.body = "OK";
            a.content_type = "text/plain";
            return a;
        }};
        std::vector<zavtest::HttpRequest> requests() {
            std::lock_guard<std::mutex> l(m);
            return got;
        }
    } receiver, service;
    ASSERT_TRUE(receiver.peer.ok() && service.peer.ok());
    // What the README promises: every account of http-users.txt routes its
    // receipts to http-out.
    const std::string readme = TmpDir::read(std::string(ZAV_TEST_DATADIR) + "/../../../README.md");
    ASSERT_NE(readme.find("`ROUTEDLR` connector, `http-out` for the sample's accounts"), std::string::npos);
    std::istringstream users(TmpDir::read(zavtest::kSampleEtc + "http-users.txt"));
    int accounts = 0;
    for (std::string line; std::getline(users, line);) {
        if (line.empty() || line[0] == '#') continue;
        ++accounts;
        EXPECT_NE((line + " ").find(" ROUTEDLR=http-out "), std::string::npos) << line;
    }
    EXPECT_EQ(accounts, 2);
    SampleRun run;
    ASSERT_FALSE(run.ports.empty());
    // http-out's web service is the test's.
    const std::string cfg = TmpDir::read(run.zavd.dir() + "/server.cfg");
    const std::string was = "127.0.0.1:" + std::to_string(run.ports[10003]) + "/";
    ASSERT_NE(cfg.find(was), std::string::npos) << cfg;
    run.zavd.write_file("server.cfg", std::regex_replace(cfg, std::regex(was), "127.0.0.1:" + service.peer.port() + "/"));
    ASSERT_TRUE(run.start());
    const std::string web = "http://127.0.0.1:" + std::to_string(run.ports[8080]);
    auto submit = [&](const std::vector<std::string> &args) {
        std::vector<std::string> a = {"-u", "sample:changeme"};
        a.insert(a.end(), args.begin(), args.end());
        const zavtest::StatusReply r = zavtest::curl_status(a);
        std::smatch m;
        EXPECT_EQ(r.status, 200) << r.body;
        return std::regex_search(r.body, m, std::regex("(\\d+)\n0\nOK|\"msgid\": \"(\\d+)\"")) ? m[1].str() + m[2].str()
                                                                                          : std::string();
    };
    const std::string hook = receiver.peer.url() + "/dlr?who=a";
    auto percent = [](const std::string &t) {
        std::string out;
        for (unsigned char c : t) {
            char b[4];
            snprintf(b, sizeof b, "%%%02X", c);
            out += isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(b);
        }
        return out;
    };
    const std::string by_query =
        submit({web + "/bin/send?DESTADDR=4915112340001&MESSAGE=receipt+please&DLRADDRESS=" +
                percent(hook)});
    const std::string by_json = submit(
        {"-H", "Content-Type: application/json", "--data-binary",
         "{\"destaddr\":\"4915112340002\",\"message\":\"json too\",\"dlraddress\":\"" + receiver.peer.url() +
             "/dlr2\"}",
         web + "/bin/send.json"});
    const std::string by_number = submit({web + "/bin/send?DESTADDR=4915112340003&MESSAGE=a+number&DLRADDRESS=4917000000"});
    ASSERT_FALSE(by_query.empty() || by_json.empty() || by_number.empty());
    // ORIGID names the message a receipt belongs to.
    auto has = [](const std::vector<zavtest::HttpRequest> &rs, const std::string &path, const std::string &id) {
        for (const auto &r : rs)
            if (r.path == path && ("&" + r.query + "&" + r.body + "&").find("&ORIGID=" + id + "&") != std::string::npos)
                return true;
        return false;
    };
    auto dump = [](const std::vector<zavtest::HttpRequest> &rs) {
        std::string out;
        for (const auto &r : rs) out += r.method + " " + r.path + "?" + r.query + " " + r.body + "\n";
        return out;
    };
    EXPECT_TRUE(zavtest::wait_for([&] {
        const auto rs = receiver.requests();
        return has(rs, "/dlr", by_query) && has(rs, "/dlr2", by_json);
    }, std::chrono::seconds(60)))
        << "query " << by_query << " json " << by_json << "\n" << dump(receiver.requests()) << dump(service.requests());
    EXPECT_TRUE(zavtest::wait_for([&] { return has(service.requests(), "/send", by_number); },
                                  std::chrono::seconds(60)))
        << run.zavd.log();
    for (const auto &r : receiver.requests()) {
        EXPECT_EQ(r.headers.at("host"), "127.0.0.1:" + receiver.peer.port());
        EXPECT_NE(("&" + r.query + "&" + r.body + "&").find("&MSGTYPE=5&"), std::string::npos) << r.query << r.body;
        if (r.path == "/dlr") {
            EXPECT_NE(r.query.find("who=a"), std::string::npos) << r.query;
        }
    }
    EXPECT_EQ(receiver.requests().size(), 2u);
    EXPECT_EQ(run.zavd.stop(), 0) << run.zavd.stop_output();
}

// A long text that an SMPP client sends in three parts (153, 153 and 94
// octets, as the README's OIS gateway or any client that splits its texts
// sends one) reaches the sample's web service (scripts/http-sink.py behind
// http-out) as one request and its mail server (zavsink behind smtp-out)
// as one mail, the whole text without a concatenation header: those
// connectors join the parts.  Each part's submitter has its receipt.
TEST(SampleConfig, ATextSentInPartsReachesTheWebServiceAndTheMailServerWhole) {
    SampleRun run;
    ASSERT_FALSE(run.ports.empty());
    const std::string mails = run.dir.file("smtp.record");
    zavtest::SinkProcess mail_server{run.ports[10004], {"--protocol", "smtp", "--record", mails}};
    zavtest::PeerProcess web({"/usr/bin/python3", std::string(ZAV_TEST_DATADIR) + "/../../../scripts/http-sink.py",
                              std::to_string(run.ports[10003])},
                             run.dir.file("http-sink.out"));
    ASSERT_TRUE(web.start());
    ASSERT_TRUE(mail_server.start()) << mail_server.output();
    ASSERT_TRUE(zavtest::wait_for([&] { return web.output().find("Starting") != std::string::npos; }))
        << web.output();
    ASSERT_TRUE(run.start());

    // 16 characters in 20 octets of the GSM default alphabet, twenty times:
    // 400 octets, no escape cut from its character by a part's end.
    std::string octets, text;
    for (int i = 0; i < 20; i++) {
        octets += std::string("Hello \x00\x02\x11\x05 \x1b\x28\x1b\x3d\x1b\x29\x1b\x65 ", 20);
        text += "Hello @$_\u00e9 {~}\u20ac ";
    }
    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(run.ports[2775]));
    ASSERT_EQ(client.bind("sample", "changeme"), 0u) << run.zavd.log();
    for (const std::string dest : {"4913000000400", "4916000000400"}) {
        zavtest::SmppMessage m;
        m.destination = dest;
        m.text = octets;
        ASSERT_EQ(client.submit(m).size(), 3u);
    }
    ASSERT_TRUE(client.wait_answered(30000));
    for (const auto &s : client.submits()) EXPECT_EQ(s.status, 0u);
    // A part is answered by the receipt of the message it went out in, so
    // whatever left for the parts has left once all six are back.
    ASSERT_TRUE(client.wait_receipts(6, 60000)) << run.zavd.log("http-out") << run.zavd.log("smtp-out");

    // The web service: one line per request (its request line, and the body
    // of a POST), the ZRP keywords as parameters.
    std::vector<std::map<std::string, std::string>> requests;
    std::istringstream lines(web.output());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("DESTADDR=4913000000400") == std::string::npos) continue;
        const size_t from = line.find(' ') + 1;
        std::string params = line.substr(from, line.find(' ', from) - from);
        params = params.find('?') != std::string::npos ? params.substr(params.find('?') + 1) : "";
        if (line.rfind("POST ", 0) == 0) params = line.substr(line.rfind(' ') + 1);
        requests.push_back(zavtest::query_of(params));
    }
    ASSERT_EQ(requests.size(), 1u) << web.output();
    EXPECT_EQ(requests[0].count("UDH"), 0u);
    std::string got = requests[0]["MESSAGE"];
    if (requests[0]["CHARCODE"] == "3") {
        std::string utf8;
        for (unsigned char c : got) {
            if (c < 0x80) {
                utf8 += static_cast<char>(c);
            } else {
                utf8 += static_cast<char>(0xC0 | (c >> 6));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        got = utf8;
    }
    EXPECT_EQ(got, text) << "CHARCODE " << requests[0]["CHARCODE"];

    // The mail server: one mail, the whole text.
    std::vector<zavtest::TakenMail> taken;
    for (const zavtest::TakenMail &m : zavtest::mails_taken(mails))
        if (m.to.rfind("4916000000400", 0) == 0) taken.push_back(m);
    ASSERT_EQ(taken.size(), 1u) << TmpDir::read(mails);
    EXPECT_EQ(taken[0].seq, 0);
    EXPECT_EQ(taken[0].text, text);

    EXPECT_TRUE(client.unbind());
    EXPECT_EQ(run.zavd.stop(), 0) << run.zavd.stop_output();
}

// The README's replay example, run as printed from the checkout after the
// road it records: the sample with the PDU logs of smpp-in and smpp-out on
// (as the README's `zavpdu` example turns them on), a message over HTTP to
// the UCP centre first (so the ids the replayed server gives differ from
// the logged ones, as after any earlier use of the gateway), then
// scripts/smpp-submit.pl with its receipt, and the gateway stopped.  Only
// the places the README names are moved: the checkout's sample and
// programs, the administrator's client.cfg and ./run/log are the test's,
// /tmp the test's directory.  The runner matches every PDU and says so.
TEST(SampleConfig, TheReadmesReplayExampleRunsAsPrinted) {
    std::string block;
    {
        std::istringstream in(readme_text());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        for (size_t i = 0; i < lines.size() && block.empty(); i++) {
            if (lines[i].rfind("    ", 0) != 0 || lines[i].find("replayrig --logdir") == std::string::npos) continue;
            size_t from = i, to = i;
            while (from > 0 && lines[from - 1].rfind("    ", 0) == 0) from--;
            while (to + 1 < lines.size() && lines[to + 1].rfind("    ", 0) == 0) to++;
            for (size_t j = from; j <= to; j++) block += lines[j].substr(4) + "\n";
        }
    }
    ASSERT_NE(block.find("build/release/server/replayrig"), std::string::npos) << "no replay example in the README";

    SampleRun run;
    ASSERT_FALSE(run.ports.empty());
    const std::string cfg_path = run.zavd.dir() + "/server.cfg";
    std::string cfg = TmpDir::read(cfg_path);
    for (const char *c : {"smpp-in", "smpp-out"}) {
        const std::string head = std::string("CONNECTOR ") + c + " <\n";
        ASSERT_NE(cfg.find(head), std::string::npos) << c;
        cfg.replace(cfg.find(head), head.size(), head + "PDULOG=1\n");
    }
    run.zavd.write_file("server.cfg", cfg);
    ASSERT_TRUE(run.start());
    const zavtest::StatusReply before = zavtest::curl_status(
        {"-u", "sample:changeme", "http://127.0.0.1:" + std::to_string(run.ports[8080]) +
                                      "/bin/send?DESTADDR=4911000000001&MESSAGE=before+the+log"});
    EXPECT_EQ(before.status, 200) << before.body;
    const std::string submitted = zavtest::program_output(
        {"perl", std::string(ZAV_TEST_DATADIR) + "/../../../scripts/smpp-submit.pl", "--port",
         std::to_string(run.ports[2775]), "--wait", "30", "4915112345678", "Hello", "from", "zav"});
    ASSERT_NE(submitted.find("\nreceipt id:"), std::string::npos) << submitted;
    ASSERT_EQ(run.zavd.stop(), 0) << run.zavd.stop_output();

    // The checkout's sample as the test moved it, without its PDU logs.
    TmpDir etc, admin, tmp;
    etc.write("server.cfg", TmpDir::read(cfg_path));
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(zavtest::kSampleEtc, ec))
        if (entry.is_regular_file() && entry.path().filename() != "server.cfg")
            etc.write(entry.path().filename().string(), TmpDir::read(entry.path().string()));
    const std::string client_cfg = admin.write(
        "client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(run.ports[2776]) + "\nUSERNAME=admin\nPASSWORD=changeme\n");
    chmod(client_cfg.c_str(), 0600);
    const std::vector<std::pair<std::string, std::string>> moved = {
        {"$PWD/build/release/server", ZAV_BINARY_DIR},
        {"build/release/server", ZAV_BINARY_DIR},
        {"server/etc", etc.path()},
        {"~/.zav-admin/client.cfg", client_cfg},
        {"run/log/", run.zavd.dir() + "/log/"},
        {"/tmp/replay", tmp.path() + "/replay"},
    };
    for (const auto &[from, to] : moved) {
        std::string out;
        size_t at = 0;
        for (size_t hit; (hit = block.find(from, at)) != std::string::npos; at = hit + from.size())
            out += block.substr(at, hit - at) + to;
        block = out + block.substr(at);
    }
    const std::string script = tmp.write("replay.sh", block);
    const std::string out = zavtest::program_output({"/bin/sh", "-c", "sh '" + script + "' 2>&1; echo \"exit $?\""});
    EXPECT_NE(out.find("\nreplayrig: "), std::string::npos) << block << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("replayrig: (\\d+) PDUs compared, all matched\n"))) << block << out;
    EXPECT_GE(std::stoi(m[1]), 6) << out;
    EXPECT_EQ(out.substr(out.rfind("exit ")), "exit 0\n") << out;
}

// Reads from fd until the bytes read hold `until` (true), or the peer
// closes or 30 s pass (false).
bool read_until(int fd, const std::string &until, std::string *got) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[4096];
    while (got->find(until) == std::string::npos) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) != 1) return false;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        got->append(buf, static_cast<size_t>(n));
    }
    return true;
}

// What the README says of the waiting room and /admin/connectors, on the
// sample: a logged-in HTTP client's kept-alive connection (once its next
// request is slow to come) and an SMTP client that has said EHLO wait in
// the room, so neither is listed among
// their connector's sessions nor counted in use; the SMTP client's MAIL
// takes an instance, which is listed.  The HTTP connection is still the
// logged-in user's: a request on it without credentials is served.
TEST(SampleConfig, ConnectionsInTheWaitingRoomAreNotListedAsSessions) {
    SampleRun run;
    ASSERT_TRUE(run.start());
    EXPECT_NE(readme_folded().find("a connection in the room, logged in or not, is neither listed among a connector's "
                        "`children` (in `zavstat -x`, its instances) nor counted in its `inuse`"),
              std::string::npos);
    // The incoming connector's inuse and its sessions' users.
    auto sessions = [&](const std::string &name, int *inuse) {
        const std::string list = zavtest::program_output(
            {"curl", "-sS", "-u", "admin:changeme", "http://127.0.0.1:" + std::to_string(run.ports[8080]) +
                                                         "/admin/connectors"});
        std::smatch m;
        const std::regex entry("\\{ \"name\": \"" + name + "\", [^\\[]*\"inuse\": (\\d+)[^\\[]*\"children\": \\[([^\\]]*)\\]");
        if (!std::regex_search(list, m, entry)) {
            ADD_FAILURE() << list;
            return std::vector<std::string>{};
        }
        *inuse = std::stoi(m[1]);
        std::vector<std::string> users;
        const std::string children = m[2];
        const std::regex user("\"username\": \"([^\"]*)\"");
        for (auto it = std::sregex_iterator(children.begin(), children.end(), user); it != std::sregex_iterator(); ++it)
            users.push_back((*it)[1]);
        return users;
    };
    const int web = zavtest::dial_loopback(run.ports[8080]);
    ASSERT_GE(web, 0);
    const std::string ask = "GET /bin/send?DESTADDR=4913000000009&MESSAGE=kept HTTP/1.1\r\nHost: zav\r\n"
                            "Authorization: Basic c2FtcGxlOmNoYW5nZW1l\r\n\r\n";
    ASSERT_EQ(write(web, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    std::string answer;
    ASSERT_TRUE(read_until(web, "\n0\nOK\r\n", &answer)) << answer;
    const int mail = zavtest::dial_loopback(run.ports[2525]);
    ASSERT_GE(mail, 0);
    std::string said;
    ASSERT_TRUE(read_until(mail, "\r\n", &said)) << said;
    ASSERT_EQ(write(mail, "EHLO me\r\n", 9), 9);
    ASSERT_TRUE(read_until(mail, "\r\n250 ", &said)) << said;

    int inuse = -1;
    // The administrator's own request is the one session of http-in, once
    // the kept-alive connection (its next request slow to come) waits in
    // the room.
    EXPECT_TRUE(zavtest::wait_for([&] { return sessions("http-in", &inuse) == std::vector<std::string>{"admin"}; }));
    EXPECT_EQ(inuse, 1);
    EXPECT_EQ(sessions("smtp-in", &inuse), std::vector<std::string>{});
    EXPECT_EQ(inuse, 0);
    const std::string from = "MAIL FROM:<me@example.org>\r\n";
    ASSERT_EQ(write(mail, from.data(), from.size()), static_cast<ssize_t>(from.size()));
    said.clear();
    ASSERT_TRUE(read_until(mail, "\r\n", &said)) << said;
    EXPECT_EQ(said.substr(0, 4), "250 ") << said;
    EXPECT_EQ(sessions("smtp-in", &inuse).size(), 1u);
    EXPECT_EQ(inuse, 1);

    const std::string again = "GET /admin/info HTTP/1.1\r\nHost: zav\r\n\r\n";
    ASSERT_EQ(write(web, again.data(), again.size()), static_cast<ssize_t>(again.size()));
    answer.clear();
    ASSERT_TRUE(read_until(web, "\"version\"", &answer)) << answer;
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
    close(web);
    close(mail);
    EXPECT_EQ(run.zavd.stop(), 0) << run.zavd.stop_output();
}

// `zavd --verify` on the sample with a connector that cannot be made and a
// routing-file line naming no connector: as the README says, the first
// run names the connector only, the run after its fix the routing line,
// the run after that finds the configuration good.
TEST(SampleConfig, VerifyReportsOneLayerOfErrorsPerRun) {
    EXPECT_NE(readme_folded().find("one layer at a time: the connectors (with the users' routes that name them) first, the "
                          "routing files only once every connector can be made"),
              std::string::npos);
    TmpDir dir;
    zavtest::ZavdProcess zavd(dir.path());
    std::map<int, int> ports = zavtest::install_sample(zavd);
    ASSERT_FALSE(ports.empty());
    const std::string cfg = TmpDir::read(dir.path() + "/server.cfg");
    const std::regex address("ADDRESS=http://127\\.0\\.0\\.1:\\d+/send\n");
    ASSERT_TRUE(std::regex_search(cfg, address)) << cfg;
    zavd.write_file("server.cfg", std::regex_replace(cfg, address, "ADDRESS=\n"));
    const std::string routing = TmpDir::read(dir.path() + "/routing.txt");
    zavd.write_file("routing.txt", routing + ">4999 nosuch-out\n");
    std::string out;
    EXPECT_EQ(zavd.run({"--verify"}, &out), 1) << out;
    EXPECT_NE(out.find("http-out"), std::string::npos) << out;
    EXPECT_EQ(out.find("nosuch-out"), std::string::npos) << out;
    zavd.write_file("server.cfg", cfg);
    EXPECT_EQ(zavd.run({"--verify"}, &out), 1) << out;
    EXPECT_NE(out.find("connector `nosuch-out' does not exist"), std::string::npos) << out;
    zavd.write_file("routing.txt", routing);
    EXPECT_EQ(zavd.run({"--verify"}, &out), 0) << out;
    EXPECT_NE(out.find("The configuration is good"), std::string::npos) << out;
}

// The keys the README gives a PLUGIN section are the loader's, all of them.
TEST(SampleConfig, TheReadmesPluginKeysAreTheLoaders) {
    const std::string readme = readme_folded();
    const size_t from = readme.find("A `PLUGIN <name> <` section");
    ASSERT_NE(from, std::string::npos) << "no PLUGIN section in the README";
    const std::string sentence = readme.substr(from, readme.find(" A connector's `PLUGIN` value", from) - from);
    std::set<std::string> said, loader;
    const std::regex key("`([A-Z_]+)` \\(");
    for (auto it = std::sregex_iterator(sentence.begin(), sentence.end(), key); it != std::sregex_iterator(); ++it)
        said.insert((*it)[1]);
    for (int i = 0; i < confkeys_count; i++)
        if (confkeys_table[i].section_no == CONF_SECTION_PLUGIN) loader.insert(confkeys_table[i].name);
    EXPECT_EQ(said, loader) << sentence;
}

// The connectors the README says join the parts of a long text are those
// of the sample that have MERGE.
TEST(SampleConfig, TheReadmesJoiningConnectorsAreTheSamplesWithMerge) {
    const std::string readme = readme_folded();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(readme, m, std::regex("with `MERGE`: the sample's `([a-z0-9-]+)` and `([a-z0-9-]+)` have it")))
        << "no MERGE in the README";
    std::set<std::string> merging;
    std::istringstream cfg(TmpDir::read(zavtest::kSampleEtc + "server.cfg"));
    std::string section;
    for (std::string line; std::getline(cfg, line);) {
        if (line.rfind("CONNECTOR ", 0) == 0) section = line.substr(10, line.find(' ', 10) - 10);
        if (line == "MERGE=1") merging.insert(section);
    }
    EXPECT_EQ(merging, (std::set<std::string>{m[1], m[2]}));
}

// The README's indented block that follows the line `after`, up to `end`.
std::string readme_block(const std::string &after, const std::string &end) {
    std::istringstream in(TmpDir::read(std::string(ZAV_TEST_DATADIR) + "/../../../README.md"));
    std::string line, block;
    bool inside = false;
    while (std::getline(in, line)) {
        const std::string text = line.rfind("    ", 0) == 0 ? line.substr(4) : line;
        if (inside && text == end) return block;
        if (inside) block += text + "\n";
        if (text == after) inside = true;
    }
    return "";
}

TEST(SampleConfig, TheReadmesOisGatewayRunsBesideTheSampleAndItsClientGetsAReceipt) {
    // Beside the sample gateway: a control key and a spool of its own.
    const std::string block = readme_block("cat > ~/zav-ois/server.cfg <<'EOF'", "EOF");
    ASSERT_NE(block.find("CONNECTOR to-zav <"), std::string::npos) << "no OIS block in the README";
    // No text leaves the second gateway cut either.
    EXPECT_NE(block.substr(block.find("CONNECTOR to-zav <")).find("\nLONGMODE=REJECT\n"), std::string::npos) << block;
    std::smatch key;
    ASSERT_TRUE(std::regex_search(block, key, std::regex("SHMKEY=(0x[0-9a-fA-F]+)\n"))) << block;
    EXPECT_NE(std::stoul(key[1].str(), nullptr, 16), 0x98548131ul);
    EXPECT_EQ(TmpDir::read(zavtest::kSampleEtc + "server.cfg").find("SHMKEY="), std::string::npos);
    const std::string readme = TmpDir::read(std::string(ZAV_TEST_DATADIR) + "/../../../README.md");
    EXPECT_NE(readme.find("ZAVDIR=~/zav-ois ZAVLOGDIR=~/zav-ois/log ZAV_SPOOLDIR=~/zav-ois/spool "
                          "build/release/server/zavd --fg"),
              std::string::npos);

    SampleRun run;
    ASSERT_TRUE(run.start());
    zavtest::ZavdProcess &zavd = run.zavd;
    std::map<int, int> &ports = run.ports;
    const std::string &record = run.record;
    TmpDir front_dir;
    zavtest::ZavdProcess front(front_dir.path());

    // The second gateway as the README sets it up, on free ports and with
    // the key the test harness gives every server.
    const std::string cfg = std::regex_replace(block, std::regex("SHMKEY=[^\n]*\n"), "");
    const int front_port = zavtest::free_tcp_port();
    std::map<int, int> front_ports = {{2779, ports[2779]}, {2785, front_port}};
    front.write_config(zavtest::move_ports(cfg, &front_ports));
    ASSERT_EQ(front_ports.size(), 2u) << cfg;
    front.write_file("smpp-users.txt", TmpDir::read(zavtest::kSampleEtc + "smpp-users.txt"));
    front.write_file("routing.txt", "smpp-in to-zav\n");
    ASSERT_TRUE(front.start()) << front.output() << front.log();

    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(front_port));
    ASSERT_EQ(client.bind("sample", "changeme"), 0u) << front.log();
    zavtest::SmppMessage m;
    m.destination = "4915112345678";
    m.text = "Hello over OIS";
    ASSERT_EQ(client.submit(m).size(), 1u);
    ASSERT_TRUE(client.wait_answered(30000));
    ASSERT_EQ(client.submits().at(0).status, 0u);
    EXPECT_TRUE(zavtest::wait_for(
        [&] { return TmpDir::read(record).find(zavtest::zrp_hex("Hello over OIS")) != std::string::npos; },
        std::chrono::seconds(60)))
        << TmpDir::read(record);
    ASSERT_TRUE(client.wait_receipts(1, 60000)) << front.log();
    EXPECT_EQ(client.receipts().at(0).stat, "DELIVRD") << client.receipts().at(0).text;
    EXPECT_TRUE(client.unbind());
    EXPECT_EQ(front.stop(), 0) << front.stop_output();
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
}

}  // namespace
