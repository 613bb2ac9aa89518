// CIMD2 through real processes, with independent peers on both sides of
// zavd:
//   - zavd as message centre, Kannel's bearerbox (a cimd2 smsc group) and
//     smsbox as the client: Kannel logs in and keeps alive; texts it is
//     given through sendsms (GSM with characters only the CIMD2 escapes
//     carry, UCS-2, 8-bit, a long text in parts) are submitted to zavd,
//     which sends them on as a CIMD2 client to Kannel's CIMD2 centre
//     simulator (test_cimd2, Debian kannel-extras), whose log shows each
//     text as it arrived; messages with a status report request go to
//     zavsink's CIMD2 side, whose reports come back through zavd to Kannel
//     as status reports that Kannel itself matches (its dlr-url is
//     called); messages of an SMPP client are delivered to Kannel, whose
//     smsbox hands each text to the test's HTTP peer, and the SMPP client
//     gets its receipts;
//   - zavd as message centre of a client of the test's own, frame by frame:
//     what is refused before log-in and after a wrong one, stamps unique
//     per destination, status enquiries and cancellations of queued
//     messages with their error codes, delivery requests, keep-alive and
//     log-out; and zavd's own SMSCI client logged in to its SMSCI centre.
// Every peer is started by the test on free ports and killed by pid; without
// Kannel installed the test is skipped.  zavd's logs must hold no ERROR
// line and no password.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/cimd2_pdu.h"
#include "support/httppeer.h"
#include "support/answerorder.h"
#include "support/orderpeers.h"
#include "support/peerkit.h"
#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using zavtest::fill;
using zavtest::hex;
using zavtest::http_get;
using zavtest::kBearerbox;
using zavtest::kSmsbox;
using zavtest::kTestCimd2;
using zavtest::PeerProcess;
using zavtest::query_of;
using zavtest::urldecode;
using zavtest::urlencode;
using zavtest::wait_for;
using zavtest::error_lines;
using zavtest::all_logs;
using zavtest::Inbox;

bool have_peers() {
    return access(kBearerbox, X_OK) == 0 && access(kSmsbox, X_OK) == 0 && access(kTestCimd2, X_OK) == 0;
}

// One line of a CIMD2 PDU log: "<tag> Read|Write op:<n> (<NAME>) trn:<n>[ ERRORCODE:<n>][ items]".
struct Pdu {
    std::string dir;
    int op = 0;
    std::string name;
    int trn = -1;
    int errorcode = -1;
    std::string items;
};

std::vector<Pdu> pdus(const std::string &log) {
    std::vector<Pdu> out;
    std::istringstream in(log);
    std::string l;
    while (std::getline(in, l)) {
        Pdu p;
        size_t at = l.find(" Read op:");
        p.dir = "Read";
        if (at == std::string::npos) {
            at = l.find(" Write op:");
            p.dir = "Write";
        }
        if (at == std::string::npos) continue;
        std::istringstream f(l.substr(at + p.dir.size() + 5));
        std::string name, trn;
        if (!(f >> p.op >> name >> trn)) continue;
        if (name.size() < 3 || trn.rfind("trn:", 0) != 0) continue;
        p.name = name.substr(1, name.size() - 2);
        p.trn = std::stoi(trn.substr(4));
        std::string rest;
        std::getline(f, rest);
        if (rest.rfind(" ERRORCODE:", 0) == 0) {
            p.errorcode = std::stoi(rest.substr(11));
            const size_t sp = rest.find(' ', 1);
            rest = sp == std::string::npos ? "" : rest.substr(sp);
        }
        p.items = rest.empty() ? "" : rest.substr(1);
        out.push_back(p);
    }
    return out;
}

std::vector<Pdu> only(const std::vector<Pdu> &all, const std::string &dir, const std::string &name) {
    std::vector<Pdu> out;
    for (const Pdu &p : all)
        if (p.dir == dir && p.name == name) out.push_back(p);
    return out;
}

// The value of one item ("DESTADDR:4670 ..." → "4670"), "" when absent.
std::string item(const Pdu &p, const std::string &name) {
    const std::string key = name + ":";
    size_t at = 0;
    while ((at = p.items.find(key, at)) != std::string::npos) {
        if (at == 0 || p.items[at - 1] == ' ') {
            const size_t end = p.items.find(' ', at);
            return p.items.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
        }
        ++at;
    }
    return "";
}

// One submission test_cimd2 logged: "RCV: Submit to <dest>" and the lines
// indented under it.
struct Received {
    std::string dest, from, coding, udh, text, binary;
};

std::vector<Received> centre_log(const std::string &log) {
    std::vector<Received> out;
    std::istringstream in(log);
    std::string l;
    while (std::getline(in, l)) {
        if (l.rfind("RCV: Submit to ", 0) == 0) {
            out.push_back({});
            out.back().dest = l.substr(15);
            continue;
        }
        if (out.empty() || l.rfind("    ", 0) != 0) continue;
        const std::string v = l.substr(4);
        auto after = [&](const std::string &k) { return v.rfind(k, 0) == 0 ? v.substr(k.size()) : std::string(); };
        if (v.rfind("From: ", 0) == 0) out.back().from = after("From: ");
        if (v.rfind("Data coding: ", 0) == 0) out.back().coding = after("Data coding: ");
        if (v.rfind("User data header: ", 0) == 0) out.back().udh = after("User data header: ");
        if (v.rfind("Text (binary): ", 0) == 0) out.back().binary = after("Text (binary): ");
        else if (v.rfind("Text: ", 0) == 0) out.back().text = after("Text: ");
    }
    return out;
}

TEST(Cimd2Road, KannelSubmitsThroughZavdToAnIndependentCentreAndGetsMessagesAndStatusReports) {
    if (!have_peers()) GTEST_SKIP() << "Kannel (Debian kannel, kannel-extras) is not installed";
    zavtest::TmpDir dir;
    const int zport = zavtest::free_tcp_port();
    const int smpp_port = zavtest::free_tcp_port();
    const int tc_port = zavtest::free_tcp_port();
    const int sink_port = zavtest::free_tcp_port();

    // Line-buffered, so its log shows each frame as it is taken.
    PeerProcess centre({"/usr/bin/stdbuf", "-oL", "-eL", kTestCimd2, "--port", std::to_string(tc_port), "--activity", "1", "--logging", "2", "--user",
                        "zav", "--password", "Tc-pw-5"},
                       dir.file("test_cimd2.out"));
    ASSERT_TRUE(centre.start());
    zavtest::SinkProcess sink(sink_port, {"--protocol", "cimd2", "--dlr"});
    ASSERT_TRUE(sink.start()) << sink.output();

    Inbox inbox;
    zavtest::HttpPeer peer([&](const zavtest::HttpRequest &r) { return inbox.take(r); });
    ASSERT_TRUE(peer.ok());

    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("cimd2users.txt", "kannel K-pass-1\n");
    zavd.write_file("smppusers.txt", "alice secret1\n");
    zavd.write_file("routing.txt", ">4690 cimd2sink\n>4680 cimd2tc\nsmppin cimd2in USERNAME=kannel\n");
    auto outgoing = [](const std::string &name, int port, const std::string &pw) {
        return "CONNECTOR " + name + " <\nPROTOCOL=CIMD2\nTYPE=OUTGOING\nINSTANCES=1\nSTATIC=1\nPDULOG=1\n"
               "LOGLEVEL=DEBUG2\nADDRESS=127.0.0.1:" + std::to_string(port) + "\nUSERNAME=zav\nPASSWORD=" + pw + "\n";
    };
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\nDLR_DELAY=0\n"
                      "CONNECTOR cimd2in <\nPROTOCOL=CIMD2\nTYPE=INCOMING\nINSTANCES=2\nPDULOG=1\nLOGLEVEL=DEBUG2\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(zport) + "\n"
                      "USERS=" + dir.file("cimd2users.txt") + "\n>\n"
                      "CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(smpp_port) + "\n"
                      "USERS=" + dir.file("smppusers.txt") + "\n>\n" +
                      outgoing("cimd2tc", tc_port, "Tc-pw-5") + "KEEPALIVE=2\n>\n" +
                      outgoing("cimd2sink", sink_port, "Sink-pw-3") + "WINDOWSIZE=10\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    // zavd logs in to both centres.
    ASSERT_TRUE(wait_for([&] {
        return zavd.log("connector.cimd2tc").find("LOGIN OK") != std::string::npos &&
               zavd.log("connector.cimd2sink").find("LOGIN OK") != std::string::npos;
    })) << zavd.log("pdu.cimd2tc") << zavd.log("connector.cimd2tc") << centre.output() << error_lines(zavd);
    {
        const auto p = pdus(zavd.log("pdu.cimd2tc"));
        const auto login = only(p, "Write", "LOGIN");
        ASSERT_FALSE(login.empty());
        EXPECT_EQ(login[0].items, "PASSWORD:* USERIDENTITY:zav");
        EXPECT_EQ(only(p, "Read", "LOGIN_RESP")[0].errorcode, -1);
    }

    // Kannel logs in to zavd and keeps the link alive.
    const int sendsms = zavtest::free_tcp_port();
    const std::string kdir = dir.file("kannel");
    ASSERT_EQ(system(("mkdir -p " + kdir).c_str()), 0);
    const std::string conf = kdir + "/kannel.conf";
    std::ofstream(conf) << fill(zavtest::TmpDir::read(std::string(ZAV_TEST_DATADIR) + "/cimd2_kannel.conf"),
                                {{"ADMIN_PORT", std::to_string(zavtest::free_tcp_port())},
                                 {"ADMIN_PASSWORD", "adm-" + std::to_string(getpid())},
                                 {"SMSBOX_PORT", std::to_string(zavtest::free_tcp_port())},
                                 {"SENDSMS_PORT", std::to_string(sendsms)},
                                 {"SENDSMS_PASSWORD", "send-pw"},
                                 {"DIR", kdir},
                                 {"ZAVD_PORT", std::to_string(zport)},
                                 {"USER", "kannel"},
                                 {"PASSWORD", "K-pass-1"},
                                 {"PEER", peer.url()}});
    PeerProcess bearerbox({kBearerbox, conf}, kdir + "/bearerbox.out");
    ASSERT_TRUE(bearerbox.start());
    ASSERT_TRUE(wait_for([&] { return !only(pdus(zavd.log("pdu.cimd2in")), "Write", "LOGIN_RESP").empty(); }))
        << zavtest::TmpDir::read(kdir + "/bearerbox.log");
    {
        const auto p = pdus(zavd.log("pdu.cimd2in"));
        const auto login = only(p, "Read", "LOGIN");
        ASSERT_FALSE(login.empty());
        EXPECT_EQ(item(login[0], "USERIDENTITY"), "kannel");
        EXPECT_EQ(item(login[0], "PASSWORD"), "*");
        const Pdu answer = only(p, "Write", "LOGIN_RESP")[0];
        EXPECT_EQ(answer.trn, login[0].trn);
        EXPECT_EQ(answer.errorcode, -1) << answer.items;
    }
    PeerProcess smsbox({kSmsbox, conf}, kdir + "/smsbox.out");
    ASSERT_TRUE(smsbox.start());
    // smsbox accepts only once bearerbox has taken it in; on a loaded
    // machine both start slowly, and smsbox itself can die on a write to a
    // bearerbox connection it has not got yet (a fault of Kannel's): it is
    // started again then.
    ASSERT_TRUE(wait_for(
        [&] {
            if (!smsbox.running()) smsbox.start();
            return http_get(sendsms,
                            "/cgi-bin/sendsms?username=tester&password=send-pw&from=12345&to=4680000000&text=probe")
                       .find("Accepted") != std::string::npos;
        },
        std::chrono::seconds(90)))
        << zavtest::TmpDir::read(kdir + "/smsbox.log");
    ASSERT_TRUE(wait_for([&] { return !centre_log(centre.output()).empty(); })) << centre.output();

    // ---- Kannel's texts through zavd to the simulated centre --------------------------------
    const std::string long_text = [] {
        std::string t;
        for (int i = 0; i < 250; ++i) t += static_cast<char>('a' + i % 26);
        return t;
    }();
    const struct {
        const char *what;
        std::string query;  // sendsms parameters besides the addresses
        std::string coding, text, binary;  // as the centre logs them
        int parts;
    } mts[] = {
        // GSM text goes with DCS_FOR_IA5 (1 by default), 8-bit with class 1.
        {"plain GSM", "text=" + urlencode("Hello world"), "1", "Hello world", "", 1},
        {"GSM with the CIMD2 escapes", "charset=UTF-8&text=" + urlencode("Price $5 \xC2\xA5" "1 @ \xC3\xA9t\xC3\xA9 _x_ \xC3\x84"),
         "1", "Price $5 _Y-1 _Oa _e'" "t_e' _--x_-- _A\"", "", 1},
        {"UCS-2", "coding=2&charset=UTF-8&text=" + urlencode("\xD0\x9F\xD1\x80\xD0\xB8 \xE2\x82\xAC"), "8", "",
         "041F04400438002020AC", 1},
        {"8-bit", "coding=1&text=" + urlencode(std::string("\x00\x01\xFE\xFF", 4)), "245", "", "0001FEFF", 1},
        {"long GSM in parts", "text=" + long_text, "1", "", "", 2},
    };
    int n = 0;
    for (const auto &m : mts) {
        SCOPED_TRACE(m.what);
        const size_t before = centre_log(centre.output()).size();
        const std::string to = "46800000" + std::to_string(10 + n++);
        const std::string r = http_get(sendsms, "/cgi-bin/sendsms?username=tester&password=send-pw&from=12345&to=" +
                                                    to + "&" + m.query);
        ASSERT_NE(r.find("Accepted"), std::string::npos) << r;
        ASSERT_TRUE(wait_for([&] { return centre_log(centre.output()).size() >= before + m.parts; }))
            << centre.output() << zavd.log("pdu.cimd2in") << zavd.log("pdu.cimd2tc");
        const auto got = centre_log(centre.output());
        std::string joined;
        for (size_t i = before; i < before + m.parts; ++i) {
            const Received &g = got[i];
            EXPECT_EQ(g.dest, to);
            EXPECT_EQ(g.from, "12345");
            EXPECT_EQ(g.coding, m.coding);
            if (m.parts > 1) {
                // A concatenation header of the right count and position.
                ASSERT_EQ(g.udh.size(), 12u) << g.udh;
                EXPECT_EQ(g.udh.substr(0, 6), "050003");
                EXPECT_EQ(g.udh.substr(8, 2), "0" + std::to_string(m.parts));
                EXPECT_EQ(g.udh.substr(10, 2), "0" + std::to_string(i - before + 1));
                joined += g.text;
            } else {
                EXPECT_EQ(g.udh, "");
                EXPECT_EQ(g.text, m.text);
                EXPECT_EQ(g.binary, m.binary);
            }
        }
        if (m.parts > 1) {
            EXPECT_EQ(joined, long_text);
        }
    }

    // ---- status reports: zavsink's reports through zavd to Kannel -----------------------------
    const int kReports = 5;
    for (int i = 0; i < kReports; ++i) {
        const std::string to = "46900000" + std::to_string(10 + i);
        const std::string dlrurl = peer.url() + "/dlr?n=" + std::to_string(i) + "&type=%d&to=%p";
        const std::string r = http_get(sendsms, "/cgi-bin/sendsms?username=tester&password=send-pw&from=12345&to=" +
                                                    to + "&text=report+" + std::to_string(i) +
                                                    "&dlr-mask=3&dlr-url=" + urlencode(dlrurl));
        ASSERT_NE(r.find("Accepted"), std::string::npos) << r;
    }
    ASSERT_TRUE(wait_for([&] {
        size_t delivered = 0;
        for (const auto &q : inbox.of("/dlr"))
            if (q.at("type") == "1") ++delivered;
        return delivered >= kReports;
    }, 60s)) << zavd.log("pdu.cimd2in") << zavd.log("pdu.cimd2sink") << zavtest::TmpDir::read(kdir + "/bearerbox.log");
    // The PDU log is written behind the traffic: wait for its lines.
    ASSERT_TRUE(wait_for([&] {
        const auto in = pdus(zavd.log("pdu.cimd2in"));
        return only(in, "Write", "SUBMIT_MESSAGE_RESP").size() >= only(in, "Read", "SUBMIT_MESSAGE").size() &&
               only(in, "Read", "DELIVER_STATUS_REPORT_RESPONSE").size() >= kReports &&
               only(pdus(zavd.log("pdu.cimd2sink")), "Read", "DELIVER_STATUS_REPORT").size() >= kReports;
    })) << zavd.log("pdu.cimd2in");
    {
        const auto in = pdus(zavd.log("pdu.cimd2in"));
        const auto submits = only(in, "Read", "SUBMIT_MESSAGE");
        const auto answers = only(in, "Write", "SUBMIT_MESSAGE_RESP");
        // Every submission answered under its packet number, its stamp
        // unique per destination.
        std::map<std::string, std::string> stamp_of;  // destination + SCTS -> once
        size_t asked = 0;
        for (const Pdu &s : submits) {
            const auto a = std::find_if(answers.begin(), answers.end(), [&](const Pdu &x) { return x.trn == s.trn; });
            ASSERT_NE(a, answers.end()) << s.trn << "\n" << zavd.log("pdu.cimd2in");
            EXPECT_EQ(a->errorcode, -1) << a->items;
            EXPECT_EQ(item(*a, "DESTADDR"), item(s, "DESTADDR"));
            EXPECT_EQ(item(*a, "SCTS").size(), 12u);
            EXPECT_TRUE(stamp_of.emplace(item(*a, "DESTADDR") + "/" + item(*a, "SCTS"), "").second);
            if (!item(s, "STATUSREPORTREQ").empty()) ++asked;
        }
        EXPECT_GE(asked, static_cast<size_t>(kReports));
        // One status report per message, DELIVERED, under the stamp zavd
        // handed out for it.
        const auto reports = only(in, "Write", "DELIVER_STATUS_REPORT");
        ASSERT_EQ(reports.size(), static_cast<size_t>(kReports)) << zavd.log("pdu.cimd2in") << [&] {
            std::string d;
            for (const auto &q : inbox.of("/dlr")) d += q.at("n") + " " + q.at("type") + " " + q.at("to") + "\n";
            return d;
        }();
        for (const Pdu &r : reports) {
            EXPECT_EQ(item(r, "STATUSCODE"), "4");
            EXPECT_EQ(item(r, "STATUSERRORCODE"), "0");
            EXPECT_EQ(item(r, "ORIGADDR"), "12345");
            EXPECT_EQ(stamp_of.count(item(r, "DESTADDR") + "/" + item(r, "SCTS")), 1u) << r.items;
        }
        EXPECT_EQ(only(in, "Read", "DELIVER_STATUS_REPORT_RESPONSE").size(), reports.size());
        // The centre's reports were matched by its own stamps.
        const auto sink_pdus = pdus(zavd.log("pdu.cimd2sink"));
        EXPECT_EQ(only(sink_pdus, "Read", "DELIVER_STATUS_REPORT").size(), static_cast<size_t>(kReports));
        for (const Pdu &w : only(sink_pdus, "Write", "SUBMIT_MESSAGE")) EXPECT_EQ(item(w, "STATUSREPORTREQ"), "62");
    }

    // ---- messages of an SMPP client delivered to Kannel ------------------------------------------
    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(smpp_port));
    ASSERT_EQ(client.bind("alice", "secret1"), 0u) << error_lines(zavd);
    const struct {
        const char *what;
        zavtest::SmppMessage m;
        std::string coding;  // as smsbox gives it
        std::string text;    // as smsbox gives it (its own character set)
    } mos[] = {
        {"GSM with the CIMD2 escapes", {"4790000001", "4670000001", zavtest::kSmppGsm, std::string("A\x00" "B\x02" "C\x11" "D\x1B\x65", 9), 1},
         "0", "A@B$C_D\xE2\x82\xAC"},
        // Text GSM cannot carry stays UCS-2 all the way.
        {"UCS-2", {"4790000002", "4670000002", zavtest::kSmppUcs2, std::string("\x04\x1F\x04\x40\x04\x38\x00\x20\x20\xAC", 10), 1},
         "2", std::string("\x04\x1F\x04\x40\x04\x38\x00\x20\x20\xAC", 10)},
    };
    for (const auto &k : mos) ASSERT_EQ(client.submit(k.m, k.what).size(), 1u) << k.what;
    ASSERT_TRUE(client.wait_answered(30000));
    for (const auto &s : client.submits()) EXPECT_EQ(s.status, 0u) << s.tag;
    ASSERT_TRUE(wait_for([&] { return inbox.of("/mo").size() >= std::size(mos); }))
        << zavd.log("pdu.cimd2in") << zavtest::TmpDir::read(kdir + "/smsbox.log");
    ASSERT_TRUE(wait_for([&] {
        return only(pdus(zavd.log("pdu.cimd2in")), "Read", "DELIVER_MESSAGE_RESP").size() >= std::size(mos);
    }));
    for (const auto &k : mos) {
        SCOPED_TRACE(k.what);
        bool seen = false;
        for (const auto &q : inbox.of("/mo")) {
            if (q.at("to") != k.m.destination) continue;
            seen = true;
            EXPECT_EQ(q.at("from"), k.m.source);
            EXPECT_EQ(q.at("coding"), k.coding);
            EXPECT_EQ(hex(q.at("text")), hex(k.text)) << zavd.log("pdu.cimd2in");
        }
        EXPECT_TRUE(seen);
    }
    // Kannel took them: the SMPP client gets one receipt per message.
    EXPECT_TRUE(client.wait_receipts(std::size(mos), 30000));
    client.unbind();

    // Kannel keeps the link alive; every ALIVE is answered.
    EXPECT_TRUE(wait_for([&] { return !only(pdus(zavd.log("pdu.cimd2in")), "Write", "ALIVE_RESPONSE").empty(); }));

    smsbox.stop();
    bearerbox.stop();
    const std::string logs = all_logs(zavd);
    for (const char *secret : {"K-pass-1", "Tc-pw-5", "Sink-pw-3"}) EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    // zavd logged out of the centre on its way down.
    EXPECT_NE(centre.output().find("RCV: Logout"), std::string::npos) << centre.output();
    EXPECT_EQ(error_lines(zavd), "");
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
    EXPECT_EQ(zavd.output().find("runtime error"), std::string::npos) << zavd.output();
}

// ---- a client of the test's own ----------------------------------------------------------------

struct Answer {
    int op = -1, trn = -1, errorcode = -1, statuscode = -1;
    std::string errortext, destaddr, scts, count;
};

class Cimd2Peer {
public:
    ~Cimd2Peer() {
        if (fd_ >= 0) close(fd_);
    }
    bool connect_to(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    // Sends one request with the next odd packet number and reads the next
    // frame.
    Answer ask(int op, const std::vector<std::pair<int, std::string>> &params) {
        trn_ = (trn_ + 2) % 256;
        const std::string f = zavtest::cimd2_frame(op, trn_, params);
        if (send(fd_, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) return {};
        return next();
    }
    // The next frame; a status report from zavd (23) is acknowledged and
    // kept (reports()) instead.
    Answer next(int ms = 10000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const size_t stx = in_.find('\x02');
            const size_t etx = stx == std::string::npos ? std::string::npos : in_.find('\x03', stx);
            if (etx != std::string::npos) {
                char buf[CIMD2_READ_BUFSIZE];
                cimd2_op_t op;
                cimd2_op_init(&op, buf, sizeof buf);
                Answer a;
                if (cimd2_decode(&op, in_.data() + stx, static_cast<int>(etx - stx + 1), 0) == 0) {
                    a.op = op.header.operation;
                    a.trn = op.header.trn;
                    a.errorcode = op.field_errorcode;
                    a.statuscode = op.field_statuscode;
                    auto s = [](const vbuf_t &v) { return std::string(vbuf_tostring(&v), vbuf_length(&v)); };
                    a.errortext = s(op.field_errortext);
                    a.destaddr = s(op.field_destaddr);
                    a.scts = s(op.field_scts);
                    const char *count = zrp_oh_get(&op.oh, CIMD2_FIELD_MESSAGECOUNT);
                    a.count = count != nullptr ? count : "";
                }
                cimd2_op_clear(&op);
                in_.erase(0, etx + 1);
                if (a.op == 23) {
                    const std::string ack = zavtest::cimd2_frame(73, a.trn, {});
                    (void)!::send(fd_, ack.data(), ack.size(), MSG_NOSIGNAL);
                    reports_.push_back(a);
                    continue;
                }
                return a;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return {};
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::min<long>(left, 100))) != 1) continue;
            char buf[4096];
            const ssize_t got = recv(fd_, buf, sizeof buf, 0);
            if (got <= 0) return {};
            in_.append(buf, static_cast<size_t>(got));
        }
    }
    // A new connection in place of the old one.
    bool reconnect(int port) {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        in_.clear();
        return connect_to(port);
    }
    bool closed(int ms = 10000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            char c;
            if (recv(fd_, &c, 1, 0) <= 0) return true;
        }
        return false;
    }
    int trn() const { return trn_; }
    // The status reports read so far, reading on for up to ms while there
    // are fewer than n.
    std::vector<Answer> reports(size_t n = 0, int ms = 10000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (reports_.size() < n && Clock::now() < end) next(100);
        return reports_;
    }

private:
    int fd_ = -1;
    int trn_ = 255;
    std::string in_;
    std::vector<Answer> reports_;
};

TEST(Cimd2Road, AClientOfOurOwnIsServedByTheRulesAndZavdSpeaksSmsciToItself) {
    zavtest::TmpDir dir;
    const int zport = zavtest::free_tcp_port();
    const int smsci_port = zavtest::free_tcp_port();
    const int nowhere = zavtest::free_tcp_port();
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("users.txt", "bob Bob-pw-2\nloop Loop-pw-4\n");
    // Messages stay queued towards a centre that never answers.  The
    // connector to it is static: it tries to connect by itself, not by
    // taking a message first, so no message is out of its queue (where no
    // cancel reaches it) while the client cancels and enquires.  What zavd's
    // SMSCI centre takes is held too, before the rule that sends it to the
    // SMSCI client: the first matching rule wins, and the message would
    // otherwise go round between the two sides for good.
    zavd.write_file("routing.txt", "smsciin held\n>4699 smsciout\ncimd2in held\n");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\n"
                      "CONNECTOR cimd2in <\nPROTOCOL=CIMD2\nTYPE=INCOMING\nINSTANCES=1\nPDULOG=1\nLOGLEVEL=DEBUG2\n"
                      "SAVE_SMSCIDS_IN=1\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(zport) + "\nUSERS=" + dir.file("users.txt") + "\n>\n"
                      "CONNECTOR held <\nPROTOCOL=CIMD2\nTYPE=OUTGOING\nINSTANCES=1\nSTATIC=1\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(nowhere) + "\nUSERNAME=x\nPASSWORD=Held-pw-1\n>\n"
                      "CONNECTOR smsciin <\nPROTOCOL=SMSCI\nTYPE=INCOMING\nINSTANCES=1\nPDULOG=1\nLOGLEVEL=DEBUG2\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(smsci_port) + "\nUSERS=" + dir.file("users.txt") + "\n>\n"
                      "CONNECTOR smsciout <\nPROTOCOL=SMSCI\nTYPE=OUTGOING\nINSTANCES=1\nSTATIC=1\nKEEPALIVE=1\n"
                      "PDULOG=1\nLOGLEVEL=DEBUG2\nWAITFOR=\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(smsci_port) + "\nUSERNAME=loop\nPASSWORD=Loop-pw-4\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    Cimd2Peer c;
    ASSERT_TRUE(c.connect_to(zport));
    const std::string kNotBound = "Bound as TX, won't accept incoming messages.";
    const std::vector<std::pair<int, std::string>> to1 = {{21, "4670000001"}, {33, "one"}};

    // Before a log-in nothing but LOGIN and ALIVE is served; a wrong log-in
    // is answered and ends the session, and the next connection is again
    // served nothing else before its log-in.
    const struct {
        int op;
        std::vector<std::pair<int, std::string>> params;
    } refused[] = {
        {3, to1},
        {4, {{21, "4670000001"}, {60, "250305140709"}}},
        {6, {{21, "4670000001"}, {59, "0"}}},
        {5, {{68, "2"}}},
        {23, {{21, "4670000001"}, {60, "250305140709"}, {61, "4"}}},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto &r : refused) {
            const Answer a = c.ask(r.op, r.params);
            EXPECT_EQ(a.op, r.op + 50);
            EXPECT_EQ(a.trn, c.trn());
            EXPECT_EQ(a.errorcode, 1) << r.op;
            EXPECT_EQ(a.errortext, kNotBound);
        }
        if (round == 0) {
            const Answer bad = c.ask(1, {{10, "bob"}, {11, "not-it"}});
            EXPECT_EQ(bad.op, 51);
            EXPECT_EQ(bad.errorcode, 100);
            EXPECT_EQ(bad.errortext, "Invalid login");
            EXPECT_TRUE(c.closed());
            ASSERT_TRUE(c.reconnect(zport));
        }
    }
    EXPECT_EQ(c.ask(40, {}).op, 90);
    const Answer login = c.ask(1, {{10, "bob"}, {11, "Bob-pw-2"}});
    EXPECT_EQ(login.op, 51);
    EXPECT_EQ(login.errorcode, -1);

    // Two messages to one destination within a second get stamps of their
    // own; both are queued.
    const Answer s1 = c.ask(3, to1);
    const Answer s2 = c.ask(3, {{21, "4670000001"}, {33, "two"}});
    for (const Answer &s : {s1, s2}) {
        EXPECT_EQ(s.op, 53);
        EXPECT_EQ(s.errorcode, -1) << s.errortext;
        EXPECT_EQ(s.destaddr, "4670000001");
        EXPECT_EQ(s.scts.size(), 12u);
    }
    EXPECT_NE(s1.scts, s2.scts);
    const Answer q1 = c.ask(4, {{21, "4670000001"}, {60, s1.scts}});
    EXPECT_EQ(q1.op, 54);
    EXPECT_EQ(q1.errorcode, -1);
    EXPECT_EQ(q1.statuscode, 1);
    EXPECT_EQ(q1.scts, s1.scts);

    // Cancellations: the refusals, a destination with nothing to cancel,
    // then the first message by its stamp; the second stays.
    const struct {
        std::vector<std::pair<int, std::string>> params;
        int errorcode;
        std::string text;
    } cancels[] = {
        {{{21, "4670000001"}, {60, s1.scts}}, 602, "Invalid mode"},
        {{{21, "4670000001"}, {59, "7"}}, 602, "Invalid mode"},
        {{{21, "4670000001"}, {59, "2"}}, 600, "Service center time stamp missing"},
        {{{59, "0"}}, 601, "Destination address missing"},
        {{{21, "4670009999"}, {59, "0"}}, 7, "Can't find message"},
        {{{21, "4670000001"}, {60, s1.scts}, {59, "2"}}, -1, ""},
    };
    for (const auto &k : cancels) {
        const Answer a = c.ask(6, k.params);
        EXPECT_EQ(a.op, 56);
        EXPECT_EQ(a.errorcode, k.errorcode) << k.text;
        EXPECT_EQ(a.errortext, k.text);
    }
    EXPECT_EQ(c.ask(4, {{21, "4670000001"}, {60, s2.scts}}).statuscode, 1);
    // The cancelled message is out of its queue: no enquiry finds it.
    const Answer gone = c.ask(4, {{21, "4670000001"}, {60, s1.scts}});
    EXPECT_EQ(gone.errorcode, 7);
    EXPECT_EQ(gone.errortext, "Can't find message");
    EXPECT_EQ(c.ask(4, {{60, s2.scts}}).errorcode, 400);
    EXPECT_EQ(c.ask(4, {{21, "4670000001"}}).errorcode, 401);

    // Delivery requests: mode 1 when absent, the queue size for mode 0.
    const struct {
        std::vector<std::pair<int, std::string>> params;
        int errorcode;
        std::string count;
    } requests[] = {{{}, -1, "0"}, {{{68, "0"}}, -1, "0"}, {{{68, "2"}}, -1, "0"}, {{{68, "3"}}, 501, "0"}};
    for (const auto &k : requests) {
        const Answer a = c.ask(5, k.params);
        EXPECT_EQ(a.op, 55);
        EXPECT_EQ(a.errorcode, k.errorcode);
        EXPECT_EQ(a.count, k.count);
    }
    // A header that is no header, a report from a client, an operation
    // without handler.
    EXPECT_EQ(c.ask(3, {{21, "4670000002"}, {32, "0500"}, {33, "x"}}).errorcode, 8);
    EXPECT_EQ(c.ask(23, {{21, "4670000001"}, {60, s2.scts}, {61, "4"}}).errorcode, 1);
    const Answer set = c.ask(8, {{501, "1"}});
    EXPECT_EQ(set.op, 58);
    EXPECT_EQ(set.errorcode, -1);

    // Log-out: answered, then the session ends.
    const Answer out = c.ask(2, {});
    EXPECT_EQ(out.op, 52);
    EXPECT_TRUE(c.closed());

    // zavd's SMSCI client logged in to its SMSCI centre, keeps the link
    // alive and hands over a message.
    Cimd2Peer c2;
    ASSERT_TRUE(c2.connect_to(zport));
    ASSERT_EQ(c2.ask(1, {{10, "bob"}, {11, "Bob-pw-2"}}).errorcode, -1);
    EXPECT_EQ(c2.ask(3, {{21, "4699000001"}, {33, "over smsci"}}).errorcode, -1);
    // The client logs the answer once it has read it, after the centre
    // logged writing it.
    ASSERT_TRUE(wait_for([&] {
        const auto in = pdus(zavd.log("pdu.smsciin"));
        return !only(in, "Write", "SUBMIT_MESSAGE_RESP").empty() && !only(in, "Write", "ALIVE_RESPONSE").empty() &&
               !only(pdus(zavd.log("pdu.smsciout")), "Read", "SUBMIT_MESSAGE_RESP").empty();
    })) << zavd.log("pdu.smsciin") << zavd.log("pdu.smsciout") << error_lines(zavd);
    {
        const auto in = pdus(zavd.log("pdu.smsciin"));
        EXPECT_EQ(only(in, "Read", "LOGIN")[0].items, "PASSWORD:* USERIDENTITY:loop");
        EXPECT_EQ(only(in, "Write", "LOGIN_RESP")[0].errorcode, -1);
        const auto sub = only(in, "Read", "SUBMIT_MESSAGE");
        ASSERT_EQ(sub.size(), 1u);  // taken once, not sent round again
        EXPECT_EQ(item(sub[0], "DESTADDR"), "4699000001");
        EXPECT_EQ(item(sub[0], "USERDATA"), hex("over smsci"));
        // Packet numbers of the SMSCI client go up by two.
        const auto out_pdus = pdus(zavd.log("pdu.smsciout"));
        const auto writes = only(out_pdus, "Write", "LOGIN");
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(only(out_pdus, "Write", "SUBMIT_MESSAGE")[0].trn % 2, writes[0].trn % 2);
        EXPECT_EQ(item(only(out_pdus, "Read", "SUBMIT_MESSAGE_RESP")[0], "SCTS").size(), 12u);
    }

    const std::string logs = all_logs(zavd);
    for (const char *secret : {"Bob-pw-2", "Loop-pw-4", "not-it"}) EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    EXPECT_EQ(error_lines(zavd), "");
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
    EXPECT_EQ(zavd.output().find("runtime error"), std::string::npos) << zavd.output();
}

// A message passed on to the next centre and reported delivered: a status
// enquiry names it by the stamp the client was given and answers the state
// the status report gave.
TEST(Cimd2Road, AnEnquiryOfAMessagePassedOnAnswersItsReportedStateUnderTheClientsStamp) {
    zavtest::TmpDir dir;
    const int zport = zavtest::free_tcp_port();
    const int sink_port = zavtest::free_tcp_port();
    // An SMPP centre: its ids look nothing like a CIMD2 stamp.
    zavtest::SinkProcess sink(sink_port, {"--dlr"});
    ASSERT_TRUE(sink.start()) << sink.output();
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("users.txt", "bob Bob-pw-2\n");
    zavd.write_file("routing.txt", "cimd2in smppsink\n");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\n"
                      "CONNECTOR cimd2in <\nPROTOCOL=CIMD2\nTYPE=INCOMING\nINSTANCES=1\nPDULOG=1\nLOGLEVEL=DEBUG2\n"
                      "SAVE_SMSCIDS_IN=1\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(zport) + "\nUSERS=" + dir.file("users.txt") + "\n>\n"
                      "CONNECTOR smppsink <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nSTATIC=1\nPDULOG=1\n"
                      "SAVE_SMSCIDS=1\nADDRESS=127.0.0.1:" + std::to_string(sink_port) +
                      "\nUSERNAME=zav\nPASSWORD=Sink-pw-3\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    Cimd2Peer c;
    ASSERT_TRUE(c.connect_to(zport));
    ASSERT_EQ(c.ask(1, {{10, "bob"}, {11, "Bob-pw-2"}}).errorcode, -1);
    const std::string dest = "4691000001";
    const Answer sub = c.ask(3, {{21, dest}, {33, "report me"}, {56, "1"}});
    ASSERT_EQ(sub.op, 53);
    ASSERT_EQ(sub.errorcode, -1) << sub.errortext;
    ASSERT_EQ(sub.scts.size(), 12u);
    const auto reports = c.reports(1, 30000);
    ASSERT_EQ(reports.size(), 1u) << zavd.log("pdu.cimd2in") << zavd.log("pdu.smppsink") << error_lines(zavd);
    EXPECT_EQ(reports[0].destaddr, dest);
    EXPECT_EQ(reports[0].scts, sub.scts);
    EXPECT_EQ(reports[0].statuscode, 4);

    // The report left before its state was written down: the enquiry is
    // asked again until it answers a final state.
    Answer q;
    EXPECT_TRUE(wait_for([&] {
        q = c.ask(4, {{21, dest}, {60, sub.scts}});
        return q.op != 54 || q.errorcode != -1 || q.statuscode != 1;
    })) << zavd.log("pdu.cimd2in");
    EXPECT_EQ(q.op, 54);
    EXPECT_EQ(q.errorcode, -1) << q.errortext;
    EXPECT_EQ(q.statuscode, 4);
    EXPECT_EQ(q.destaddr, dest);
    EXPECT_EQ(q.scts, sub.scts);

    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    EXPECT_EQ(error_lines(zavd), "");
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
}

// ---- answers before status reports ----------------------------------------------------------------

using OrderPeer = zavtest::Cimd2OrderPeer;

// A centre that sends each receipt the moment it answers the message, and
// no report delay in zavd: the status report races the answer to the
// client's own submission back to the client, on whichever of its
// sessions is free.  None may come before the answer that gives its id.
TEST(Cimd2RoadAnswerOrder, NoStatusReportReachesItsClientBeforeTheAnswerToItsSubmission) {
    zavtest::OrderSeen seen;
    zavtest::run_answer_order<OrderPeer>({"CIMD2", "", "bob", "Bob-pw-2", "4694", "status reports"}, seen,
                                         [&seen] { return std::make_unique<OrderPeer>(&seen); });
}

}  // namespace
