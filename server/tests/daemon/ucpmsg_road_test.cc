// UCP messages through real processes, with independent peers on both
// sides of zavd:
//   - Kannel's bearerbox (an emi smsc group) and smsbox as zavd's UCP
//     client: texts it is given through sendsms (GSM with "@£€{}", UCS-2
//     with a character beyond U+FFFF, 8-bit data, long texts in 2 and 5
//     parts, an alphanumeric sender) are submitted to zavd as operations
//     51, routed to an SMPP connector and taken by zavsink, whose record
//     shows each text byte for byte; zavsink's receipts come back through
//     zavd to Kannel as operations 53 that Kannel itself matches (its
//     dlr-url is called with "delivered"); one more goes to zavsink's UCP
//     side, whose notification (operation 53 in) is matched by the stamp of
//     its acknowledgement and travels on to Kannel the same way;
//   - the reverse: an SMPP client's messages reach Kannel as operations 52
//     and smsbox hands each text to the test's HTTP peer.
// Every peer is started by the test on free ports and killed by pid; without
// Kannel installed the test is skipped.  zavd's logs must hold no ERROR
// line.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/httppeer.h"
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
using zavtest::PeerProcess;
using zavtest::query_of;
using zavtest::urldecode;
using zavtest::urlencode;
using zavtest::wait_for;
using zavtest::error_lines;
using zavtest::all_logs;
using zavtest::Inbox;

bool have_peers() { return access(kBearerbox, X_OK) == 0 && access(kSmsbox, X_OK) == 0; }

// One line of a UCP PDU log: "<tag> Read|Write op:<n> (<NAME>) trn:<n>[ ACK:A| NACK:N] datalen:<n> items".
struct Pdu {
    std::string dir;
    int op = 0;
    std::string name;
    int trn = -1;
    std::string ack;
    std::string fields;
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
        std::string name, trn, next;
        if (!(f >> p.op >> name >> trn >> next)) continue;
        if (name.size() < 3 || trn.rfind("trn:", 0) != 0) continue;
        p.name = name.substr(1, name.size() - 2);
        p.trn = std::stoi(trn.substr(4));
        if (next == "ACK:A" || next == "NACK:N") {
            p.ack = next == "ACK:A" ? "A" : "N";
            f >> next;
        }
        std::string rest;
        std::getline(f, rest);
        p.fields = next + rest;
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

// The value of one item ("ADC:4670 ..." gives "4670"), "" when absent.
std::string item(const Pdu &p, const std::string &name) {
    const std::string key = name + ":";
    size_t at = 0;
    while ((at = p.fields.find(key, at)) != std::string::npos) {
        if (at == 0 || p.fields[at - 1] == ' ') {
            const size_t end = p.fields.find(' ', at);
            return p.fields.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
        }
        ++at;
    }
    return "";
}

// One message zavsink took, from its record: id, addresses, data coding,
// esm_class and the octets of short_message.
struct Taken {
    std::string id, source, dest;
    int coding = 0, esm = 0;
    std::string octets;
};

std::vector<Taken> taken(const std::string &path) {
    std::vector<Taken> out;
    std::istringstream lines(zavtest::TmpDir::read(path));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        Taken t;
        std::string hexed;
        if (!(f >> t.id >> t.source >> t.dest >> t.coding >> t.esm)) continue;
        if (t.id == "report" || t.id == "ack") continue;
        f >> hexed;
        for (size_t i = 0; i + 1 < hexed.size(); i += 2)
            t.octets.push_back(static_cast<char>(std::stoi(hexed.substr(i, 2), nullptr, 16)));
        out.push_back(std::move(t));
    }
    return out;
}

// The parts a destination got, in the order they were taken.
std::vector<Taken> to(const std::vector<Taken> &all, const std::string &dest) {
    std::vector<Taken> out;
    for (const Taken &t : all)
        if (t.dest == dest) out.push_back(t);
    return out;
}

// The text of the parts, each without its concatenation header.
std::string joined(const std::vector<Taken> &parts) {
    std::string out;
    for (const Taken &t : parts) {
        if ((t.esm & 0x40) != 0 && !t.octets.empty())
            out += t.octets.substr(1 + static_cast<unsigned char>(t.octets[0]));
        else
            out += t.octets;
    }
    return out;
}

std::string repeat(const std::string &unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(UcpMsgRoad, KannelSubmitsThroughZavdAndGetsItsNotificationsAndMessages) {
    if (!have_peers()) GTEST_SKIP() << "Kannel (Debian kannel) is not installed";
    zavtest::TmpDir dir;
    const int zport = zavtest::free_tcp_port();
    const int smpp_port = zavtest::free_tcp_port();
    const int sink_port = zavtest::free_tcp_port();
    const std::string record = dir.file("sink.record");
    zavtest::SinkProcess sink(sink_port, {"--dlr", "--record", record});
    ASSERT_TRUE(sink.start()) << sink.output();
    const int ucpsink_port = zavtest::free_tcp_port();
    zavtest::SinkProcess ucpsink(ucpsink_port, {"--protocol", "ucp", "--dlr"});
    ASSERT_TRUE(ucpsink.start()) << ucpsink.output();

    Inbox inbox;
    zavtest::HttpPeer peer([&](const zavtest::HttpRequest &r) { return inbox.take(r); });
    ASSERT_TRUE(peer.ok());

    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("ucpusers.txt", "kannel K-pass-1\n");
    zavd.write_file("smppusers.txt", "alice secret1\n");
    zavd.write_file("routing.txt", ">4681 ucpout\nucpin smppout\nsmppin ucpin USERNAME=kannel\n");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\nDLR_DELAY=0\n"
                      "CONNECTOR ucpin <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=2\nPDULOG=1\nLOGLEVEL=DEBUG2\n"
                      "SAVE_SMSCIDS_IN=1\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(zport) + "\n"
                      "USERS=" + dir.file("ucpusers.txt") + "\n>\n"
                      "CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(smpp_port) + "\n"
                      "USERS=" + dir.file("smppusers.txt") + "\n>\n"
                      "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nSTATIC=1\nWINDOWSIZE=10\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(sink_port) + "\nUSERNAME=zav\nPASSWORD=Sink-pw-3\n>\n"
                      "CONNECTOR ucpout <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nSTATIC=1\nPDULOG=1\n"
                      "LOGLEVEL=DEBUG2\nADDRESS=127.0.0.1:" + std::to_string(ucpsink_port) +
                      "\nUSERNAME=zav\nPASSWORD=Ucp-pw-4\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    const int sendsms = zavtest::free_tcp_port();
    const std::string kdir = dir.file("kannel");
    ASSERT_EQ(system(("mkdir -p " + kdir).c_str()), 0);
    const std::string conf = kdir + "/kannel.conf";
    std::ofstream(conf) << fill(zavtest::TmpDir::read(std::string(ZAV_TEST_DATADIR) + "/ucp_kannel_road.conf"),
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
    ASSERT_TRUE(wait_for([&] { return zavd.log("connector.ucpin").find("LOGIN OK") != std::string::npos; }))
        << zavd.log("pdu.ucpin") << zavtest::TmpDir::read(kdir + "/bearerbox.log");
    PeerProcess smsbox({kSmsbox, conf}, kdir + "/smsbox.out");
    ASSERT_TRUE(smsbox.start());
    // smsbox can die on a write to a bearerbox connection it has not got
    // yet (a fault of Kannel's): it is started again then.
    ASSERT_TRUE(wait_for(
        [&] {
            if (!smsbox.running()) smsbox.start();
            return http_get(sendsms,
                            "/cgi-bin/sendsms?username=tester&password=send-pw&from=12345&to=4680000000&text=probe")
                       .find("Accepted") != std::string::npos;
        },
        std::chrono::seconds(90)))
        << zavtest::TmpDir::read(kdir + "/smsbox.log");

    // ---- Kannel's texts through zavd to zavsink, notifications back -------------------------------
    const std::string two = repeat("abcdefghij", 25);   // 250 characters: 2 parts
    const std::string five = repeat("0123456789", 70);  // 700 characters: 5 parts
    const struct {
        const char *what;
        std::string from, query;  // sendsms parameters besides the addresses
        int coding;               // SMPP data_coding at the sink (GSM goes as DCS_FOR_IA5, 1)
        std::string octets;       // the text as the sink took it
        size_t parts;
    } mts[] = {
        {"GSM with @£€{}", "12345", "charset=UTF-8&text=" + urlencode("Gsm @\xC2\xA3\xE2\x82\xAC{}"), 1,
         std::string("Gsm \x00\x01\x1B\x65\x1B\x28\x1B\x29", 12), 1},
        {"UCS-2 beyond U+FFFF", "12345", "coding=2&charset=UTF-8&text=" + urlencode("Hi \xF0\x9F\x98\x80 \xE2\x82\xAC"), 8,
         std::string("\x00H\x00i\x00 \xD8\x3D\xDE\x00\x00 \x20\xAC", 14), 1},
        {"8-bit", "12345", "coding=1&text=" + urlencode(std::string("\x00\x01\x7F\xFE\xFF", 5)), 245,
         std::string("\x00\x01\x7F\xFE\xFF", 5), 1},
        {"long text in 2 parts", "12345", "text=" + two, 1, two, 2},
        {"long text in 5 parts", "12345", "text=" + five, 1, five, 5},
        {"alphanumeric sender", "Company", "text=" + urlencode("From a name"), 1, "From a name", 1},
    };
    int n = 0;
    for (const auto &m : mts) {
        SCOPED_TRACE(m.what);
        const std::string dest = "46800000" + std::to_string(10 + n);
        const std::string dlrurl = peer.url() + "/dlr?n=" + std::to_string(n) + "&type=%d";
        ++n;
        const std::string r = http_get(sendsms, "/cgi-bin/sendsms?username=tester&password=send-pw&from=" + m.from +
                                                    "&to=" + dest + "&" + m.query + "&dlr-mask=3&dlr-url=" +
                                                    urlencode(dlrurl));
        ASSERT_NE(r.find("Accepted"), std::string::npos) << r;
        ASSERT_TRUE(wait_for([&] { return to(taken(record), dest).size() >= m.parts; }))
            << zavd.log("pdu.ucpin") << error_lines(zavd) << zavtest::TmpDir::read(kdir + "/bearerbox.log");
        const auto parts = to(taken(record), dest);
        EXPECT_EQ(parts.size(), m.parts);
        for (const Taken &t : parts) {
            EXPECT_EQ(t.source, m.from);
            EXPECT_EQ(t.coding, m.coding);
            EXPECT_EQ((t.esm & 0x40) != 0, m.parts > 1);
        }
        EXPECT_EQ(hex(joined(parts)), hex(m.octets)) << zavd.log("pdu.ucpin");
    }
    // Every message's notification reached Kannel and was matched there:
    // its dlr-url was called with "delivered" (1).
    ASSERT_TRUE(wait_for([&] {
        std::set<std::string> delivered;
        for (const auto &q : inbox.of("/dlr"))
            if (q.at("type") == "1") delivered.insert(q.at("n"));
        return delivered.size() >= std::size(mts);
    }, 60s)) << zavd.log("pdu.ucpin") << zavtest::TmpDir::read(kdir + "/bearerbox.log");
    // The PDU log is written behind the traffic: wait for its lines.
    ASSERT_TRUE(wait_for([&] {
        return only(pdus(zavd.log("pdu.ucpin")), "Read", "DELIVERY_NOTIFICATION_RESP").size() >= std::size(mts);
    })) << zavd.log("pdu.ucpin");
    {
        const auto in = pdus(zavd.log("pdu.ucpin"));
        // Every submission acknowledged with its destination and a stamp
        // unique per destination; every notification names one of them.
        std::set<std::string> stamps;
        for (const Pdu &a : only(in, "Write", "SUBMIT_SHORT_MESSAGE_RESP")) {
            ASSERT_EQ(a.ack, "A") << a.fields;
            const std::string sm = item(a, "SCTS");
            EXPECT_EQ(sm.size(), 12u) << a.fields;
            EXPECT_TRUE(stamps.insert(item(a, "ADC") + ":" + sm).second) << a.fields;
        }
        for (const Pdu &d : only(in, "Write", "DELIVERY_NOTIFICATION")) {
            EXPECT_EQ(item(d, "DST"), "0") << d.fields;
            EXPECT_EQ(item(d, "RSN"), "000") << d.fields;
            EXPECT_EQ(stamps.count(item(d, "OADC") + ":" + item(d, "SCTS")), 1u) << d.fields;
        }
        EXPECT_GE(only(in, "Read", "DELIVERY_NOTIFICATION_RESP").size(), std::size(mts));
    }

    // ---- through a UCP centre: its notification (53 in) matched by its stamp -----------------------
    {
        const std::string text = "Via UCP @\xC2\xA3";
        const std::string r = http_get(sendsms, "/cgi-bin/sendsms?username=tester&password=send-pw&from=12345"
                                                "&to=4681000001&charset=UTF-8&text=" + urlencode(text) +
                                                "&dlr-mask=3&dlr-url=" + urlencode(peer.url() + "/dlr?n=ucp&type=%d"));
        ASSERT_NE(r.find("Accepted"), std::string::npos) << r;
        ASSERT_TRUE(wait_for([&] {
            for (const auto &q : inbox.of("/dlr"))
                if (q.at("n") == "ucp" && q.at("type") == "1") return true;
            return false;
        }, 60s)) << zavd.log("pdu.ucpout") << zavd.log("pdu.ucpin") << error_lines(zavd);
        ASSERT_TRUE(wait_for([&] {
            return !only(pdus(zavd.log("pdu.ucpout")), "Write", "DELIVERY_NOTIFICATION_RESP").empty();
        })) << zavd.log("pdu.ucpout");
        const auto out = pdus(zavd.log("pdu.ucpout"));
        const auto sent = only(out, "Write", "SUBMIT_SHORT_MESSAGE");
        ASSERT_EQ(sent.size(), 1u) << zavd.log("pdu.ucpout");
        // GSM text as its septet values, the report wished for.
        EXPECT_EQ(item(sent[0], "MSG"), hex(std::string("Via UCP \x00\x01", 10))) << sent[0].fields;
        EXPECT_EQ(item(sent[0], "NRQ"), "1") << sent[0].fields;
        const auto ack = only(out, "Read", "SUBMIT_SHORT_MESSAGE_RESP");
        const auto dlr = only(out, "Read", "DELIVERY_NOTIFICATION");
        ASSERT_EQ(ack.size(), 1u);
        ASSERT_EQ(dlr.size(), 1u);
        EXPECT_EQ(item(dlr[0], "SCTS"), item(ack[0], "SCTS"));
        EXPECT_EQ(only(out, "Write", "DELIVERY_NOTIFICATION_RESP")[0].ack, "A");
    }

    // ---- the reverse: an SMPP client's messages reach Kannel as operations 52 ------------------------
    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(smpp_port));
    ASSERT_EQ(client.bind("alice", "secret1"), 0u) << error_lines(zavd);
    const struct {
        const char *what;
        zavtest::SmppMessage m;
        std::string coding;  // as smsbox gives it
        std::string text;    // as smsbox gives it
    } mos[] = {
        {"GSM with @£€{}", {"4790000001", "4670000001", zavtest::kSmppGsm, std::string("A\x00\x01\x1B\x65\x1B\x28\x1B\x29", 9), 0},
         "0", "A@\xC2\xA3\xE2\x82\xAC{}"},
        {"UCS-2 beyond U+FFFF", {"4790000002", "4670000002", zavtest::kSmppUcs2, std::string("\x00H\xD8\x3D\xDE\x00\x20\xAC", 8), 0},
         "2", std::string("\x00H\xD8\x3D\xDE\x00\x20\xAC", 8)},
    };
    for (const auto &k : mos) ASSERT_EQ(client.submit(k.m, k.what).size(), 1u) << k.what;
    ASSERT_TRUE(client.wait_answered(30000));
    for (const auto &s : client.submits()) EXPECT_EQ(s.status, 0u) << s.tag;
    ASSERT_TRUE(wait_for([&] { return inbox.of("/mo").size() >= std::size(mos); }))
        << zavd.log("pdu.ucpin") << zavtest::TmpDir::read(kdir + "/smsbox.log") << error_lines(zavd);
    for (const auto &k : mos) {
        SCOPED_TRACE(k.what);
        bool seen = false;
        for (const auto &q : inbox.of("/mo")) {
            if (q.at("to") != k.m.destination) continue;
            seen = true;
            EXPECT_EQ(q.at("from"), k.m.source);
            EXPECT_EQ(q.at("coding"), k.coding);
            EXPECT_EQ(hex(q.at("text")), hex(k.text)) << zavd.log("pdu.ucpin");
        }
        EXPECT_TRUE(seen);
    }
    ASSERT_TRUE(wait_for([&] {
        return only(pdus(zavd.log("pdu.ucpin")), "Read", "DELIVERY_SHORT_MESSAGE_RESP").size() >= std::size(mos);
    })) << zavd.log("pdu.ucpin");
    {
        const auto in = pdus(zavd.log("pdu.ucpin"));
        EXPECT_GE(only(in, "Write", "DELIVERY_SHORT_MESSAGE").size(), std::size(mos));
        for (const Pdu &a : only(in, "Read", "DELIVERY_SHORT_MESSAGE_RESP")) EXPECT_EQ(a.ack, "A") << a.fields;
    }
    client.unbind();

    smsbox.stop();
    bearerbox.stop();
    const std::string logs = all_logs(zavd);
    for (const char *secret : {"K-pass-1", "Sink-pw-3"}) EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    EXPECT_EQ(error_lines(zavd), "");
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
    EXPECT_EQ(zavd.output().find("runtime error"), std::string::npos) << zavd.output();
}

}  // namespace
