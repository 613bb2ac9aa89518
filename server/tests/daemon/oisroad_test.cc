// OIS sessions through real processes, read back from zavd's PDU and
// connector logs, zavsink's record of what it took and the receipts of an
// SMPP client:
//   - zavd as message centre, Kannel's bearerbox (oisd smsc groups) as the
//     independent client: logged in by its address, kept alive with
//     RETRIEVEREQUESTs (answered without a body, so the link stays up),
//     its submissions routed on unchanged and acknowledged (Kannel reports
//     them accepted), a submission before any log-in refused (Kannel
//     reports it rejected), and zavd's deliveries taken by Kannel's
//     sms-service unchanged, with the receipt zavd makes of each;
//   - zavd as client of its own OIS server: log-in right and wrong, texts
//     with every character the escaping touches both as SUBMITSM and as
//     DELIVERSM, and the receipts of both.
// Kannel is started by the test on free ports from the configuration kept
// in tests/data/ois_kannel.conf and killed by pid; without it installed the
// Kannel test is skipped.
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

#include "drivers/ois_pdu.h"
#include "support/hexstr.h"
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
using zavtest::hexstr;
using zavtest::unhex;
using zavtest::http_get;
using zavtest::wait_for;
using zavtest::error_lines;
using zavtest::all_logs;

// One line of the PDU log: "<child> Read|Write op:<code> (<NAME>) trn:<n> <items>".
struct Pdu {
    std::string dir;
    int code = -1;
    std::string name;
    long trn = -1;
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
        if (!(f >> p.code >> name >> trn)) continue;
        if (name.size() < 3 || trn.rfind("trn:", 0) != 0) continue;
        p.name = name.substr(1, name.size() - 2);
        p.trn = std::stol(trn.substr(4));
        std::getline(f, p.items);
        if (!p.items.empty() && p.items[0] == ' ') p.items.erase(0, 1);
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

// The value of " NAME:value" in the items ("" when absent).
std::string item(const std::string &items, const std::string &name) {
    const std::string all = " " + items + " ";
    const std::string key = " " + name + ":";
    const size_t at = all.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return all.substr(from, all.find(' ', from) - from);
}

// Whether something listens on 127.0.0.1:port.
bool port_open(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string url_decode(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string url_encode(const std::string &s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) != 0) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::map<std::string, std::string> query_of(const std::string &query) {
    std::map<std::string, std::string> out;
    std::istringstream in(query);
    std::string pair;
    while (std::getline(in, pair, '&')) {
        const size_t eq = pair.find('=');
        if (eq != std::string::npos) out[pair.substr(0, eq)] = url_decode(pair.substr(eq + 1));
    }
    return out;
}

// What zavsink took: "<id> <source> <destination> <data_coding> <esm_class> <hex>".
struct Taken {
    std::string source, destination, hex;
    int dcs = -1;
};

std::map<std::string, Taken> taken(const std::string &record) {
    std::map<std::string, Taken> out;
    std::istringstream in(record);
    std::string l;
    while (std::getline(in, l)) {
        std::istringstream f(l);
        std::string id;
        Taken t;
        int esm = 0;
        if (!(f >> id >> t.source >> t.destination >> t.dcs >> esm)) continue;
        f >> t.hex;
        out[t.destination] = t;
    }
    return out;
}

// A program of Kannel's, started on a configuration file and stopped by
// its pid.
class KannelBox {
public:
    KannelBox(std::string program, std::string conf, std::string out)
        : program_(std::move(program)), conf_(std::move(conf)), out_(std::move(out)) {}
    ~KannelBox() { stop(); }
    KannelBox(const KannelBox &) = delete;
    KannelBox &operator=(const KannelBox &) = delete;

    bool start() {
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execl(program_.c_str(), program_.c_str(), conf_.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return pid_ > 0;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        const auto end = Clock::now() + 10s;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() >= end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        pid_ = -1;
    }

private:
    std::string program_, conf_, out_;
    pid_t pid_ = -1;
};

const char kBearerbox[] = "/usr/sbin/bearerbox";
const char kSmsbox[] = "/usr/sbin/smsbox";

bool have_kannel() { return access(kBearerbox, X_OK) == 0 && access(kSmsbox, X_OK) == 0; }

std::string kannel_config(const std::vector<std::pair<std::string, std::string>> &values) {
    std::string text = zavtest::TmpDir::read(std::string(ZAV_TEST_DATADIR) + "/ois_kannel.conf");
    for (const auto &[name, value] : values) {
        const std::string key = "@" + name + "@";
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

// Kannel's bearerbox and smsbox as the OIS clients of zavd's two
// connectors (the fixture's "zav" on zport, "anon" on anonport), their
// files in dir's folder "kannel", sendsms on a port of their own; the
// sms-service hands every delivery to peer_url.
struct Kannel {
    std::string dir;
    int sendsms = 0;
    std::unique_ptr<KannelBox> bearerbox, smsbox;

    bool start(const zavtest::TmpDir &tmp, int zport, int anonport, const std::string &peer_url) {
        dir = tmp.file("kannel");
        if (system(("mkdir -p " + dir).c_str()) != 0) return false;
        sendsms = zavtest::free_tcp_port();
        const int smsboxport = zavtest::free_tcp_port();
        const std::string conf = dir + "/kannel.conf";
        std::ofstream(conf) << kannel_config({{"ADMIN_PORT", std::to_string(zavtest::free_tcp_port())},
                                              {"ADMIN_PASSWORD", "adm-" + std::to_string(getpid())},
                                              {"SMSBOX_PORT", std::to_string(smsboxport)},
                                              {"SENDSMS_PORT", std::to_string(sendsms)},
                                              {"SENDSMS_PASSWORD", "send-pw"},
                                              {"DIR", dir},
                                              {"ZAVD_PORT", std::to_string(zport)},
                                              {"ANON_PORT", std::to_string(anonport)},
                                              {"PEER_URL", peer_url}});
        bearerbox = std::make_unique<KannelBox>(kBearerbox, conf, dir + "/bearerbox.out");
        if (!bearerbox->start()) return false;
        // smsbox gives up at once when bearerbox does not take it yet.
        if (!wait_for([&] { return port_open(smsboxport); })) return false;
        smsbox = std::make_unique<KannelBox>(kSmsbox, conf, dir + "/smsbox.out");
        return smsbox->start();
    }
    void stop() {
        if (smsbox) smsbox->stop();
        if (bearerbox) bearerbox->stop();
    }
};

std::string incoming(const std::string &name, const std::string &protocol, int port, const std::string &users,
                     const std::string &more = "") {
    return "CONNECTOR " + name + " <\nPROTOCOL=" + protocol + "\nTYPE=INCOMING\nINSTANCES=2\nPDULOG=1\n"
           "LOGLEVEL=DEBUG2\nADDRESS=127.0.0.1:" + std::to_string(port) + "\nUSERS=" + users + "\n" + more + ">\n";
}

std::string to_sink(int port) {
    return "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
           std::to_string(port) + "\nUSERNAME=zav\nPASSWORD=zavpw\nWINDOWSIZE=10\n>\n";
}

// GSM octets of "@£$¥ ^{}\[~]|€ end": every escape of the default alphabet
// and the characters the delivery escaping itself uses.
const std::string kGsmSpecials = unhex("00010203201B141B281B291B2F1B3C1B3D1B3E1B401B65") + " end";
// UCS-2 of "Grüße, 世界 ✓".
const std::string kUcs2 = unhex("00470072" "00FC00DF" "0065002C" "00204E16" "754C0020" "2713");

// ---- zavd as message centre, Kannel as client ----------------------------------------------------------

TEST(OisRoad, KannelSubmitsThroughZavdAndTakesItsDeliveriesAndReceipts) {
    if (!have_kannel()) GTEST_SKIP() << "Kannel (Debian kannel) is not installed";
    zavtest::TmpDir dir;
    const int zport = zavtest::free_tcp_port();
    const int anonport = zavtest::free_tcp_port();
    const int smppport = zavtest::free_tcp_port();
    const int sinkport = zavtest::free_tcp_port();
    const std::string record = dir.file("sink.record");
    zavtest::SinkProcess sink(sinkport, {"--protocol", "smpp", "--record", record});
    ASSERT_TRUE(sink.start()) << sink.output();

    // What Kannel's smsbox hands on: deliveries and its own receipts.
    std::mutex m;
    std::vector<std::map<std::string, std::string>> mo, dlr;
    zavtest::HttpPeer peer([&](const zavtest::HttpRequest &r) {
        std::lock_guard<std::mutex> l(m);
        (r.path == "/dlr" ? dlr : mo).push_back(query_of(r.query));
        zavtest::HttpResponse resp;
        resp.content_type = "text/plain";
        return resp;
    });
    ASSERT_TRUE(peer.ok());
    auto count_of = [&](const std::vector<std::map<std::string, std::string>> &v) {
        std::lock_guard<std::mutex> l(m);
        return v.size();
    };

    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("oisusers.txt", "kannel K-pass AUTHIP=127.0.0.1\n");
    zavd.write_file("anonusers.txt", "kannel K-pass\n");
    zavd.write_file("smppusers.txt", "alice secret1\n");
    zavd.write_file("routing.txt", "%4799 oisin USERNAME=kannel\noisin smppout\noisanon smppout\nsmppin oisin\n");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\n" +
                      incoming("oisin", "OIS", zport, dir.file("oisusers.txt")) +
                      incoming("oisanon", "OIS", anonport, dir.file("anonusers.txt")) +
                      incoming("smppin", "SMPP", smppport, dir.file("smppusers.txt"), "WINDOWSIZE=10\n") +
                      to_sink(sinkport));
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    Kannel kannel;
    ASSERT_TRUE(kannel.start(dir, zport, anonport, peer.url()));
    const std::string &kdir = kannel.dir;
    const int sendsms = kannel.sendsms;

    // Kannel keeps both links alive: every RETRIEVEREQUEST is answered
    // under its number with an empty body (Kannel takes anything else as
    // a failed link and reconnects).
    ASSERT_TRUE(wait_for([&] {
        return only(pdus(zavd.log("pdu.oisin")), "Write", "RETRIEVEREQUEST_RESP").size() >= 2 &&
               only(pdus(zavd.log("pdu.oisanon")), "Write", "RETRIEVEREQUEST_RESP").size() >= 2;
    }, 60s)) << zavd.log("pdu.oisin") << zavtest::TmpDir::read(kdir + "/bearerbox.log");
    {
        const auto all = pdus(zavd.log("pdu.oisin"));
        const auto asks = only(all, "Read", "RETRIEVEREQUEST");
        const auto answers = only(all, "Write", "RETRIEVEREQUEST_RESP");
        ASSERT_GE(asks.size(), 2u);
        // Kannel's keep-alive carries its own number; nothing of it is read.
        EXPECT_EQ(asks[0].items, "datalen:12");
        for (size_t i = 0; i < answers.size(); ++i) {
            EXPECT_EQ(answers[i].trn, asks[i].trn);
            EXPECT_EQ(answers[i].items, "datalen:0 RESULT:1");
        }
    }

    // smsbox takes requests once it is connected to bearerbox.
    auto sendsms_get = [&](const std::string &query) {
        std::string out;
        const bool ok = wait_for(
            [&] {
                out = http_get(sendsms, "/cgi-bin/sendsms?username=tester&password=send-pw&" + query);
                return out.find("Accepted") != std::string::npos || out.find("Queued") != std::string::npos;
            },
            60s);
        if (ok) return out;
        const std::string log = zavtest::TmpDir::read(kdir + "/smsbox.log");
        return "sendsms answered: " + out + "\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    };
    const std::string dlr_url = url_encode(peer.url() + "/dlr?id=");
    // UCS-2 and 8-bit octets, accepted; the same from the connector that
    // logged nobody in, refused.
    const std::string eight = std::string("\x00\x01\x1b\x7f\x80\xfe\xff", 7);
    const std::vector<std::string> requests = {
        "smsc=zav&from=4790001&to=4791234567&coding=2&charset=UTF-16BE&text=" + url_encode(kUcs2) +
            "&dlr-mask=24&dlr-url=" + dlr_url + "ucs2" + url_encode("&type=%d"),
        "smsc=zav&from=4790001&to=4791234568&coding=1&text=" + url_encode(eight) + "&dlr-mask=24&dlr-url=" +
            dlr_url + "bin" + url_encode("&type=%d"),
        "smsc=anon&from=4790001&to=4791234569&text=refused&dlr-mask=24&dlr-url=" + dlr_url + "anon" +
            url_encode("&type=%d"),
    };
    for (const std::string &q : requests) {
        const std::string answer = sendsms_get(q);
        ASSERT_EQ(answer.find("sendsms answered"), std::string::npos) << answer;
    }
    ASSERT_TRUE(wait_for([&] { return count_of(dlr) >= 3; }, 60s))
        << zavd.log("pdu.oisin") << zavd.log("pdu.oisanon");
    {
        std::map<std::string, std::string> type_of;
        std::lock_guard<std::mutex> l(m);
        for (const auto &d : dlr) type_of[d.at("id")] = d.at("type");
        EXPECT_EQ(type_of["ucs2"], "8");  // the centre accepted it
        EXPECT_EQ(type_of["bin"], "8");
        EXPECT_EQ(type_of["anon"], "16");  // refused: no log-in
    }
    ASSERT_TRUE(wait_for([&] { return taken(zavtest::TmpDir::read(record)).size() >= 2; }));
    {
        const auto got = taken(zavtest::TmpDir::read(record));
        ASSERT_EQ(got.size(), 2u) << zavtest::TmpDir::read(record);
        // Kannel writes MSISDN without its TON and NPI bytes: read as the
        // definition has it, the first two digits are taken for them.
        ASSERT_EQ(got.count("91234567"), 1u) << zavtest::TmpDir::read(record);
        ASSERT_EQ(got.count("91234568"), 1u);
        const Taken &u = got.at("91234567");
        EXPECT_EQ(u.source, "4790001");
        EXPECT_EQ(u.dcs, 8);
        EXPECT_EQ(u.hex, hexstr(kUcs2));
        const Taken &b = got.at("91234568");
        EXPECT_EQ(b.source, "4790001");
        EXPECT_EQ(b.hex, hexstr(eight));
        // The PDU log reaches its file at the log's next flush, which may
        // come after the messages reached the centre.
        EXPECT_TRUE(wait_for([&] {
            return only(pdus(zavd.log("pdu.oisin")), "Write", "SUBMITSM_RESP").size() >= 2 &&
                   !only(pdus(zavd.log("pdu.oisanon")), "Write", "SUBMITSM_RESP").empty();
        }));
        const auto subs = only(pdus(zavd.log("pdu.oisin")), "Write", "SUBMITSM_RESP");
        ASSERT_EQ(subs.size(), 2u);
        for (const Pdu &p : subs) {
            // RESULT, SMSCREFNO and 14 characters of ACCEPTTIME.
            EXPECT_EQ(item(p.items, "datalen"), "19");
            EXPECT_EQ(item(p.items, "RESULT"), "0");
            EXPECT_NE(item(p.items, "SMSCREFNO"), "");
        }
        const auto refused = only(pdus(zavd.log("pdu.oisanon")), "Write", "SUBMITSM_RESP");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].items, "datalen:1 RESULT:1");
    }

    // zavd's deliveries: taken by Kannel's sms-service as they were sent,
    // and each one reported back to the SMPP client once Kannel answered.
    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(smppport));
    ASSERT_EQ(client.bind("alice", "secret1"), 0u);
    const std::vector<std::string> texts = {"Hello Kannel, from zavd 1", "A second one (2/2) with 123!"};
    for (size_t i = 0; i < texts.size(); ++i) {
        zavtest::SmppMessage msg;
        msg.destination = "479900000" + std::to_string(i + 1);
        msg.text = texts[i];
        ASSERT_EQ(client.submit(msg).size(), 1u);
    }
    ASSERT_TRUE(client.wait_answered(30000));
    ASSERT_TRUE(wait_for([&] { return count_of(mo) >= texts.size(); }, 60s)) << zavd.log("pdu.oisin");
    {
        std::lock_guard<std::mutex> l(m);
        std::map<std::string, std::map<std::string, std::string>> by_to;
        for (const auto &q : mo) by_to[q.at("to")] = q;
        for (size_t i = 0; i < texts.size(); ++i) {
            const auto &q = by_to["479900000" + std::to_string(i + 1)];
            EXPECT_EQ(q.at("text"), texts[i]);
            EXPECT_EQ(q.at("from"), "4790000000");
            EXPECT_EQ(q.at("coding"), "0");
            EXPECT_EQ(q.at("smsc"), "zav");
        }
    }
    ASSERT_TRUE(client.wait_receipts(texts.size(), 30000));
    for (const auto &r : client.receipts()) EXPECT_EQ(r.stat, "DELIVRD") << r.text;
    for (const Pdu &p : only(pdus(zavd.log("pdu.oisin")), "Read", "DELIVERSM_RESP")) EXPECT_EQ(item(p.items, "RESULT"), "0");
    client.unbind();

    // One connection each all along: the links never dropped.
    kannel.stop();
    EXPECT_TRUE(wait_for([&] { return count(zavd.log("connector.oisin"), "DISCONNECT") >= 1; }));
    EXPECT_EQ(count(zavd.log("connector.oisin"), " CONNECT"), 1u) << zavd.log("connector.oisin");
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    EXPECT_EQ(error_lines(zavd), "");
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
    EXPECT_EQ(zavd.output().find("runtime error"), std::string::npos) << zavd.output();
}

// A report Kannel asks for comes to it as a delivery: its text is the
// centre's receipt, whole, as a client pulling the report over ZRP would
// read it.
TEST(OisRoad, KannelAskingForAReportGetsTheReceiptTextInTheDelivery) {
    if (!have_kannel()) GTEST_SKIP() << "Kannel (Debian kannel) is not installed";
    zavtest::TmpDir dir;
    const int zport = zavtest::free_tcp_port();
    const int anonport = zavtest::free_tcp_port();
    const int sinkport = zavtest::free_tcp_port();
    zavtest::SinkProcess sink(sinkport, {"--protocol", "smpp", "--dlr"});
    ASSERT_TRUE(sink.start()) << sink.output();

    std::mutex m;
    std::vector<std::map<std::string, std::string>> mo;
    zavtest::HttpPeer peer([&](const zavtest::HttpRequest &r) {
        std::lock_guard<std::mutex> l(m);
        if (r.path == "/mo") mo.push_back(query_of(r.query));
        zavtest::HttpResponse resp;
        resp.content_type = "text/plain";
        return resp;
    });
    ASSERT_TRUE(peer.ok());

    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("oisusers.txt", "kannel K-pass AUTHIP=127.0.0.1\n");
    zavd.write_file("routing.txt", "oisin smppout\noisanon smppout\n");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\n" +
                      incoming("oisin", "OIS", zport, dir.file("oisusers.txt")) +
                      incoming("oisanon", "OIS", anonport, dir.file("oisusers.txt")) + to_sink(sinkport));
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    Kannel kannel;
    ASSERT_TRUE(kannel.start(dir, zport, anonport, peer.url()));

    // A final report wished (dlr-mask 1: delivered, 2: failed).
    std::string answer;
    ASSERT_TRUE(wait_for(
        [&] {
            answer = http_get(kannel.sendsms, "/cgi-bin/sendsms?username=tester&password=send-pw&smsc=zav&from=4790001"
                                       "&to=4791234570&text=report+me&dlr-mask=3&dlr-url=" +
                                           url_encode(peer.url() + "/dlr?type=%d"));
            return answer.find("Accepted") != std::string::npos || answer.find("Queued") != std::string::npos;
        },
        60s))
        << answer << zavtest::TmpDir::read(kannel.dir + "/smsbox.log");
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> l(m);
        return !mo.empty();
    }, 60s)) << zavd.log("pdu.oisin") << zavd.log("connector.oisin") << error_lines(zavd);
    {
        const auto sub = only(pdus(zavd.log("pdu.oisin")), "Read", "SUBMITSM");
        ASSERT_FALSE(sub.empty());
        EXPECT_NE(item(sub[0].items, "STATUSREPORTREQ"), "");
        EXPECT_NE(item(sub[0].items, "STATUSREPORTREQ"), "0");
    }
    std::string text;
    {
        std::lock_guard<std::mutex> l(m);
        ASSERT_EQ(mo.size(), 1u);
        text = mo[0].at("text");
        // The report comes from the recipient of the message it is about,
        // to that message's sender.  Kannel submitted the recipient in its
        // national form (TON 3), which the report gives back as it came.
        EXPECT_EQ(mo[0].at("from"), "91234570") << zavd.log("pdu.oisin");
        EXPECT_EQ(mo[0].at("to"), "4790001") << zavd.log("pdu.oisin");
    }
    EXPECT_EQ(text.rfind("id:", 0), 0u) << text;
    EXPECT_NE(text.find(" stat:DELIVRD"), std::string::npos) << text;
    EXPECT_NE(text.find(" err:"), std::string::npos) << text;
    kannel.stop();
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    EXPECT_EQ(error_lines(zavd), "");
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
}

// ---- zavd as client of its own server --------------------------------------------------------------------

TEST(OisRoad, ZavdAsClientOfItsOwnServerCarriesTextsBothWaysWithReceipts) {
    zavtest::TmpDir dir;
    const int oisport = zavtest::free_tcp_port();
    const int smppport = zavtest::free_tcp_port();
    const int sinkport = zavtest::free_tcp_port();
    const std::string record = dir.file("sink.record");
    zavtest::SinkProcess sink(sinkport, {"--protocol", "smpp", "--record", record});
    ASSERT_TRUE(sink.start()) << sink.output();
    zavtest::ZavdProcess zavd(dir.path());
    // A password of four characters: the client pads it to six.
    zavd.write_file("oisusers.txt", "loop Lp-4\n");
    zavd.write_file("smppusers.txt", "alice secret1\n");
    zavd.write_file("routing.txt", "oisout smppout\noisin smppout\n%4798 oisin USERNAME=loop\nsmppin oisout\n");
    auto outgoing = [&](const std::string &name, const std::string &password) {
        return "CONNECTOR " + name + " <\nPROTOCOL=OIS\nTYPE=OUTGOING\nINSTANCES=1\nSTATIC=1\nPDULOG=1\n"
               "LOGLEVEL=DEBUG2\nWINDOWSIZE=10\nADDRESS=127.0.0.1:" + std::to_string(oisport) +
               "\nUSERNAME=loop\nPASSWORD=" + password + "\n>\n";
    };
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\n" +
                      incoming("oisin", "OIS", oisport, dir.file("oisusers.txt")) +
                      incoming("smppin", "SMPP", smppport, dir.file("smppusers.txt"), "WINDOWSIZE=10\n") +
                      outgoing("oisout", "Lp-4") + outgoing("oisbad", "wrong9") + to_sink(sinkport));
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    // The right log-in binds, the wrong one is refused.
    ASSERT_TRUE(wait_for([&] {
        return zavd.log("connector.oisout").find("LOGIN OK") != std::string::npos &&
               zavd.log("connector.oisbad").find("LOGIN ERR") != std::string::npos;
    })) << zavd.log("pdu.oisin") << zavd.log("connector.oisbad");
    {
        const auto out = pdus(zavd.log("pdu.oisout"));
        const auto login = only(out, "Write", "LOGIN");
        ASSERT_FALSE(login.empty());
        EXPECT_EQ(login[0].items, "datalen:11 USERNAME:loop PASSWORD:*");
        EXPECT_EQ(only(out, "Read", "LOGIN_RESP")[0].items, "datalen:1 RESULT:0");
        const auto bad = only(pdus(zavd.log("pdu.oisbad")), "Read", "LOGIN_RESP");
        ASSERT_FALSE(bad.empty());
        EXPECT_EQ(bad[0].items, "datalen:1 RESULT:1");
    }

    // Texts with every character the escaping touches, GSM and UCS-2, as
    // submissions (to 4791...) and as deliveries (to 4798...), each with a
    // receipt wished.
    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(smppport));
    ASSERT_EQ(client.bind("alice", "secret1"), 0u);
    struct Sent {
        std::string destination, text;
        int coding;
    };
    const std::vector<Sent> sent = {
        {"4791000001", kGsmSpecials, zavtest::kSmppGsm},
        {"4791000002", kUcs2, zavtest::kSmppUcs2},
        {"4798000001", kGsmSpecials, zavtest::kSmppGsm},
        {"4798000002", kUcs2, zavtest::kSmppUcs2},
    };
    for (const Sent &s : sent) {
        zavtest::SmppMessage msg;
        msg.destination = s.destination;
        msg.text = s.text;
        msg.data_coding = s.coding;
        ASSERT_EQ(client.submit(msg).size(), 1u) << error_lines(zavd);
    }
    ASSERT_TRUE(client.wait_answered(30000));
    for (const auto &s : client.submits()) EXPECT_EQ(s.status, 0u) << s.seq;
    ASSERT_TRUE(wait_for([&] { return taken(zavtest::TmpDir::read(record)).size() >= sent.size(); }, 60s))
        << zavtest::TmpDir::read(record) << error_lines(zavd);
    const auto got = taken(zavtest::TmpDir::read(record));
    for (const Sent &s : sent) {
        SCOPED_TRACE(s.destination);
        ASSERT_EQ(got.count(s.destination), 1u) << zavtest::TmpDir::read(record);
        const Taken &t = got.at(s.destination);
        EXPECT_EQ(t.source, "4790000000");
        EXPECT_EQ(t.hex, hexstr(s.text));
        if (s.coding == zavtest::kSmppUcs2) {
            EXPECT_EQ(t.dcs, 8);
        } else {
            EXPECT_LE(t.dcs, 1);
        }
    }
    // Each kind went over OIS once, and the deliveries' texts escaped (the
    // PDU log reaches its file at the log's next flush).
    EXPECT_TRUE(wait_for([&] {
        const auto all = pdus(zavd.log("pdu.oisout"));
        return only(all, "Write", "SUBMITSM").size() >= 2 && only(all, "Read", "DELIVERSM").size() >= 2;
    }));
    const auto out = pdus(zavd.log("pdu.oisout"));
    EXPECT_EQ(only(out, "Write", "SUBMITSM").size(), 2u);
    EXPECT_EQ(only(out, "Read", "DELIVERSM").size(), 2u);
    for (const Pdu &p : only(out, "Read", "SUBMITSM_RESP")) {
        EXPECT_EQ(item(p.items, "RESULT"), "0");
        EXPECT_NE(item(p.items, "SMSCREFNO"), "");
    }
    for (const Pdu &p : only(out, "Write", "DELIVERSM_RESP")) EXPECT_EQ(p.items, "datalen:1 RESULT:0");
    // Every message is reported delivered once OIS acknowledged it.
    ASSERT_TRUE(client.wait_receipts(sent.size(), 30000)) << client.receipt_count();
    for (const auto &r : client.receipts()) EXPECT_EQ(r.stat, "DELIVRD") << r.text;
    client.unbind();

    const std::string logs = all_logs(zavd);
    for (const char *secret : {"Lp-4", "wrong9"}) {
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
        EXPECT_EQ(logs.find(hexstr(secret)), std::string::npos) << secret;
    }
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    EXPECT_EQ(error_lines(zavd), "");
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
    EXPECT_EQ(zavd.output().find("runtime error"), std::string::npos) << zavd.output();
}

// ---- answers before reports ----------------------------------------------------------------------

using OrderPeer = zavtest::OisOrderPeer;

// A centre that sends each receipt the moment it answers the message, and
// no report delay in zavd: the report races the answer to the client's
// own submission back to the client, on whichever of its sessions is
// free.  None may come before the answer to its message.
TEST(OisRoadAnswerOrder, NoReportReachesItsClientBeforeTheAnswerToItsSubmission) {
    OrderPeer::Seen seen;
    zavtest::run_answer_order<OrderPeer>({"OIS", "", "carol", "Ca-pw1", "4695", "reports"}, seen,
                                         [&seen] { return std::make_unique<OrderPeer>(&seen); });
    // Each report names its message by the reference its answer gave.
    std::lock_guard<std::mutex> l(seen.lock);
    EXPECT_EQ(seen.report_refs.size(), seen.reported);
    for (const auto &[dest, ref] : seen.report_refs) {
        const auto answer = seen.refs.find(dest);
        ASSERT_NE(answer, seen.refs.end()) << dest;
        EXPECT_EQ(ref, answer->second) << dest;
    }
}

}  // namespace
