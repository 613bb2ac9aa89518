// UCP sessions through real processes, read back from zavd's PDU and
// connector logs:
//   - zavd as message centre, Kannel's bearerbox (an emi smsc group) as the
//     independent client: log-in right and wrong, keep-alive, a burst of
//     operations 51 injected through smsbox's sendsms, every one answered
//     under its own transaction number, and the end of the session when
//     Kannel stops;
//   - zavd as client: of zavsink's UCP side (log-in, keep-alive, messages
//     routed from an SMPP client and acknowledged by the sink, numbered
//     within 1..99) and of zavd's own UCP server (log-in right and wrong).
// Kannel is started by the test on free ports from the configuration kept
// in tests/data/ucp_kannel.conf and killed by pid; without it installed the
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

#include "drivers/ucp_pdu.h"
#include "support/answerorder.h"
#include "support/orderpeers.h"
#include "support/peerkit.h"
#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/ucpclient.h"
#include "support/zavdproc.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using zavtest::hex;
using zavtest::http_get;
using zavtest::wait_for;
using zavtest::all_logs;
using zavtest::error_lines;

// One line of a PDU log.
struct Pdu {
    std::string dir;  // "Read" or "Write"
    int op = 0;
    std::string name;
    int trn = -1;
    std::string ack;  // "A", "N" or ""
    std::string fields;
};

// The lines "<tag> Read|Write op:<n> (<NAME>) trn:<n>[ ACK:A| NACK:N] datalen:...".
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

std::vector<int> trns(const std::vector<Pdu> &list) {
    std::vector<int> out;
    for (const Pdu &p : list) out.push_back(p.trn);
    return out;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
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

// The Kannel fixture with the @NAME@ values filled in.
std::string kannel_config(const std::vector<std::pair<std::string, std::string>> &values) {
    std::string text = zavtest::TmpDir::read(std::string(ZAV_TEST_DATADIR) + "/ucp_kannel.conf");
    for (const auto &[name, value] : values) {
        const std::string key = "@" + name + "@";
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

// A record of our own whose LEN promises `more` bytes than it holds.
std::string cut_record(int trn, int ot, const std::function<void(ucp_op_t *)> &fill, int more) {
    std::string r = zavtest::ucp_frame(trn, ot, 'O', fill);
    char len[6];
    snprintf(len, sizeof len, "%05d", std::stoi(r.substr(4, 5)) + more);
    r.replace(4, 5, len);
    return r;
}

// A raw connection to zavd: bytes written as they are, answers read by
// their numbers.
class RawUcp {
public:
    ~RawUcp() {
        if (fd_ >= 0) close(fd_);
    }
    bool connect_to(int port) { return (fd_ = zavtest::dial_loopback(port)) >= 0; }
    bool put(const std::string &bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The acknowledgement character of the answer (operation ot, number
    // trn), 0 when none came within ms.
    char answer(int ot, int trn, int ms = 30000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            char found = 0;
            zavtest::take_stx_frames(in_, [&](const char *f, int len) {
                char buf[UCP_READ_BUFSIZE];
                ucp_op_t op;
                ucp_op_init(&op, buf, sizeof buf);
                if (ucp_decode(&op, f, len) == 0 && op.header.o_r == 'R')
                    answers_[{op.header.operation, op.header.trn}] = op.a_or_n;
                ucp_op_clear(&op);
            });
            const auto it = answers_.find({ot, trn});
            if (it != answers_.end()) found = it->second;
            if (found != 0) return found;
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            char chunk[4096];
            const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0) return 0;
            in_.append(chunk, static_cast<size_t>(got));
        }
        return 0;
    }

private:
    int fd_ = -1;
    std::string in_;
    std::map<std::pair<int, int>, char> answers_;
};

// A record cut short (its LEN promises more than comes) ends where the
// next record begins, or after its second: the session goes on and the
// record behind it is answered.
TEST(UcpRoad, ARecordCutShortLeavesTheNextOneToBeAnswered) {
    zavtest::TmpDir dir;
    const int port = zavtest::free_tcp_port();
    const int sink_port = zavtest::free_tcp_port();
    zavtest::SinkProcess sink(sink_port, {});
    ASSERT_TRUE(sink.start()) << sink.output();
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("users.txt", "alice Alice-pw-1\n");
    zavd.write_file("routing.txt", "ucpin smppout\n");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\n"
                      "CONNECTOR ucpin <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=1\nPDULOG=1\nLOGLEVEL=DEBUG\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(port) + "\nUSERS=" + dir.file("users.txt") + "\n>\n"
                      "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(sink_port) + "\nUSERNAME=zav\nPASSWORD=zavpw\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    auto login = [](int trn, int more) {
        return cut_record(trn, UCP_OP_SESSION_MANAGEMENT,
                          [](ucp_op_t *op) { zavtest::ucp_fill_login(op, "alice", "Alice-pw-1"); }, more);
    };
    auto submit = [](int trn, int more) {
        return cut_record(trn, UCP_OP_SUBMIT, [](ucp_op_t *op) {
            vbuf_append(&op->field_adc, "4680000001");
            vbuf_append(&op->field_oadc, "4790000000");
            op->field_mt = 3;
            vbuf_appendhex2(&op->field_msg, "after a cut", 11);
        }, more);
    };
    RawUcp c;
    ASSERT_TRUE(c.connect_to(port));
    // The log-in behind a cut one, in the same write: the cut one would
    // take its first bytes for its own.
    ASSERT_TRUE(c.put(login(1, 40) + login(2, 0)));
    EXPECT_EQ(c.answer(UCP_OP_SESSION_MANAGEMENT, 2), 'A') << zavd.log("pdu.ucpin") << error_lines(zavd);
    // A cut submission with nothing behind it ends after its second; the
    // next one is answered.
    ASSERT_TRUE(c.put(submit(3, 40)));
    ASSERT_TRUE(wait_for([&] { return zavd.log("debug").find("body cut short") != std::string::npos; }))
        << zavd.log("debug");
    ASSERT_TRUE(c.put(submit(4, 0)));
    EXPECT_EQ(c.answer(UCP_OP_SUBMIT, 4), 'A') << zavd.log("pdu.ucpin");
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    EXPECT_EQ(error_lines(zavd), "");
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
}

// ---- zavd as message centre, Kannel as client --------------------------------------------------------

TEST(UcpRoad, KannelLogsInKeepsAliveAndEverySubmitIsAnsweredUnderItsNumber) {
    if (!have_kannel()) GTEST_SKIP() << "Kannel (Debian kannel) is not installed";
    zavtest::TmpDir dir;
    const int zport = zavtest::free_tcp_port();
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("ucpusers.txt", "kannel K-pass-1\nother O-pass-2\n");
    zavd.write_config("CONNECTOR ucpin <\n"
                      "PROTOCOL=UCP\n"
                      "TYPE=INCOMING\n"
                      "INSTANCES=2\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(zport) + "\n"
                      "USERS=" + dir.file("ucpusers.txt") + "\n"
                      "PDULOG=1\n"
                      "LOGLEVEL=DEBUG2\n"
                      ">\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    const struct {
        const char *what;
        const char *password;
        bool accepted;
        int messages;
    } cases[] = {
        {"wrong password", "not-the-one", false, 0},
        {"right password", "K-pass-1", true, 120},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const size_t logins_before = count(zavd.log("connector.ucpin"), "LOGIN");
        const size_t disconnects_before = count(zavd.log("connector.ucpin"), "DISCONNECT");
        const size_t pdus_before = pdus(zavd.log("pdu.ucpin")).size();
        const int sendsms = zavtest::free_tcp_port();
        const int admin = zavtest::free_tcp_port();
        const std::string admin_password = "adm-" + std::to_string(getpid());
        const std::string kdir = dir.file(std::string("kannel-") + (k.accepted ? "ok" : "bad"));
        ASSERT_EQ(system(("mkdir -p " + kdir).c_str()), 0);
        const std::string conf = kdir + "/kannel.conf";
        std::ofstream(conf) << kannel_config({{"ADMIN_PORT", std::to_string(admin)},
                                              {"ADMIN_PASSWORD", admin_password},
                                              {"SMSBOX_PORT", std::to_string(zavtest::free_tcp_port())},
                                              {"SENDSMS_PORT", std::to_string(sendsms)},
                                              {"SENDSMS_PASSWORD", "send-pw"},
                                              {"DIR", kdir},
                                              {"ZAVD_PORT", std::to_string(zport)},
                                              {"USER", "kannel"},
                                              {"PASSWORD", k.password}});
        KannelBox bearerbox(kBearerbox, conf, kdir + "/bearerbox.out");
        ASSERT_TRUE(bearerbox.start());
        auto since = [&] {
            auto all = pdus(zavd.log("pdu.ucpin"));
            return std::vector<Pdu>(all.begin() + static_cast<long>(std::min(pdus_before, all.size())), all.end());
        };
        // The log-in and its answer.
        ASSERT_TRUE(wait_for([&] { return !only(since(), "Write", "SESSION_MANAGEMENT_RESP").empty(); }))
            << zavd.log("pdu.ucpin") << zavtest::TmpDir::read(kdir + "/bearerbox.log");
        const auto in = since();
        const auto login = only(in, "Read", "SESSION_MANAGEMENT");
        ASSERT_FALSE(login.empty());
        EXPECT_NE(login[0].fields.find("STYP:1 OADC:kannel PWD:*"), std::string::npos) << login[0].fields;
        const Pdu answer = only(in, "Write", "SESSION_MANAGEMENT_RESP")[0];
        EXPECT_EQ(answer.trn, login[0].trn);
        if (!k.accepted) {
            EXPECT_EQ(answer.ack, "N");
            EXPECT_EQ(answer.fields, "datalen:6 EC:7");
            // The session ends once the refusal is written.
            EXPECT_TRUE(wait_for([&] { return count(zavd.log("connector.ucpin"), "DISCONNECT") > disconnects_before; }));
            EXPECT_NE(zavd.log("connector.ucpin").find("LOGIN ERR"), std::string::npos) << zavd.log("connector.ucpin");
            bearerbox.stop();
            continue;
        }
        EXPECT_EQ(answer.ack, "A");
        EXPECT_EQ(answer.fields, "datalen:3");
        EXPECT_TRUE(wait_for([&] { return count(zavd.log("connector.ucpin"), "LOGIN OK") > 0; }));
        EXPECT_GT(count(zavd.log("connector.ucpin"), "LOGIN"), logins_before);
        // Kannel keeps the link alive every second; each alert is answered
        // A and two slashes under its own number.
        ASSERT_TRUE(wait_for([&] { return only(since(), "Write", "MT_ALERT_RESP").size() >= 2; }));
        for (const Pdu &p : only(since(), "Write", "MT_ALERT_RESP")) {
            EXPECT_EQ(p.ack, "A");
            EXPECT_EQ(p.fields, "datalen:3");
        }

        // A burst of submissions: every one arrives as an operation 51 and
        // is answered under its own transaction number, in the order they came.
        KannelBox smsbox(kSmsbox, conf, kdir + "/smsbox.out");
        ASSERT_TRUE(smsbox.start());
        // smsbox opens its sendsms port before it has reached the bearerbox,
        // and a request it takes then ends it (a failed assertion): the
        // bearerbox's status names the smsbox once it is connected.
        ASSERT_TRUE(wait_for([&] {
            return http_get(admin, "/status.txt?password=" + admin_password).find("smsbox:") != std::string::npos;
        })) << http_get(admin, "/status.txt?password=" + admin_password) << zavtest::TmpDir::read(kdir + "/smsbox.log");
        ASSERT_TRUE(wait_for([&] {
            return http_get(sendsms, "/cgi-bin/sendsms?username=tester&password=send-pw&from=12345&to=0612345678&text=probe")
                       .find("Accepted") != std::string::npos;
        })) << zavtest::TmpDir::read(kdir + "/smsbox.log");
        for (int i = 1; i < k.messages; ++i) {
            const std::string r = http_get(sendsms, "/cgi-bin/sendsms?username=tester&password=send-pw&from=12345"
                                                    "&to=06" + std::to_string(10000000 + i) +
                                                    "&text=zav+" + std::to_string(i));
            ASSERT_NE(r.find("Accepted"), std::string::npos) << r;
        }
        ASSERT_TRUE(wait_for([&] {
            return only(since(), "Write", "SUBMIT_SHORT_MESSAGE_RESP").size() >= static_cast<size_t>(k.messages);
        }, 60s)) << only(since(), "Write", "SUBMIT_SHORT_MESSAGE_RESP").size() << " answers\n"
                 << zavtest::TmpDir::read(kdir + "/bearerbox.log");
        const auto all = since();
        const auto reads = only(all, "Read", "SUBMIT_SHORT_MESSAGE");
        const auto answers = only(all, "Write", "SUBMIT_SHORT_MESSAGE_RESP");
        EXPECT_EQ(trns(answers), trns(reads));
        // Each is taken and acknowledged with its destination and the
        // time stamp that names it from then on.
        ASSERT_EQ(answers.size(), reads.size());
        for (size_t i = 0; i < answers.size(); ++i) {
            const Pdu &p = answers[i];
            EXPECT_EQ(p.ack, "A") << p.fields;
            const std::string adc = reads[i].fields.substr(reads[i].fields.find("ADC:") + 4);
            const std::string want = "ADC:" + adc.substr(0, adc.find(' ')) + " SCTS:";
            EXPECT_EQ(p.fields.substr(p.fields.find(' ') + 1, want.size()), want) << p.fields;
            EXPECT_EQ(p.fields.size() - p.fields.find("SCTS:") - 5, 12u) << p.fields;
        }
        EXPECT_NE(reads.back().fields.find("ADC:06"), std::string::npos) << reads.back().fields;
        // Kannel numbers 0 to 99 and starts again: the numbers came round.
        std::vector<int> seen = trns(reads);
        EXPECT_NE(std::find(seen.begin(), seen.end(), 99), seen.end());
        EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end(), [](int a, int b) { return b < a; }) != seen.end());

        // Kannel stopping ends the session.
        smsbox.stop();
        bearerbox.stop();
        EXPECT_TRUE(wait_for([&] { return count(zavd.log("connector.ucpin"), "DISCONNECT") > disconnects_before; }));
    }
    const std::string logs = all_logs(zavd);
    EXPECT_EQ(logs.find("K-pass-1"), std::string::npos);
    EXPECT_EQ(logs.find(hex("K-pass-1")), std::string::npos);
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    EXPECT_EQ(error_lines(zavd), "");
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
    EXPECT_EQ(zavd.output().find("runtime error"), std::string::npos) << zavd.output();
}

// ---- zavd as client ----------------------------------------------------------------------------------------

TEST(UcpRoad, ZavdLogsInToZavsinkAndToItsOwnServerAndNumbersItsSubmissions) {
    const int kMessages = 300;
    zavtest::TmpDir dir;
    const int smpp_port = zavtest::free_tcp_port();
    const int ucp_port = zavtest::free_tcp_port();
    const int sink_port = zavtest::free_tcp_port();
    zavtest::SinkProcess sink(sink_port, {"--protocol", "ucp", "--threads", "2"});
    ASSERT_TRUE(sink.start()) << sink.output();
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("smppusers.txt", "alice secret1\n");
    zavd.write_file("ucpusers.txt", "loop Loop-pw-9\n");
    zavd.write_file("routing.txt", "smppin ucpout\n");
    auto outgoing = [](const std::string &name, int port, const std::string &user, const std::string &pw) {
        return "CONNECTOR " + name + " <\nPROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nSTATIC=1\nKEEPALIVE=1\nPDULOG=1\n"
               "LOGLEVEL=DEBUG2\n"
               "ADDRESS=127.0.0.1:" + std::to_string(port) + "\nUSERNAME=" + user + "\nPASSWORD=" + pw + "\n";
    };
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\n"
                      "CONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nWINDOWSIZE=20\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(smpp_port) + "\n"
                      "USERS=" + dir.file("smppusers.txt") + "\n>\n"
                      "CONNECTOR ucpin <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=4\nPDULOG=1\nLOGLEVEL=DEBUG2\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(ucp_port) + "\n"
                      "USERS=" + dir.file("ucpusers.txt") + "\n>\n" +
                      outgoing("ucpout", sink_port, "zav", "Zav-pw-7") + "WINDOWSIZE=150\n>\n" +
                      outgoing("ucploop", ucp_port, "loop", "Loop-pw-9") + ">\n" +
                      outgoing("ucpbad", ucp_port, "loop", "wrong-pw") + ">\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    // Log-in to the sink, keep-alive answered.
    ASSERT_TRUE(wait_for([&] {
        const auto p = pdus(zavd.log("pdu.ucpout"));
        return !only(p, "Read", "SESSION_MANAGEMENT_RESP").empty() && !only(p, "Read", "MT_ALERT_RESP").empty();
    })) << zavd.log("pdu.ucpout") << error_lines(zavd);
    {
        const auto p = pdus(zavd.log("pdu.ucpout"));
        const auto login = only(p, "Write", "SESSION_MANAGEMENT");
        ASSERT_FALSE(login.empty());
        EXPECT_EQ(login[0].trn, 1);
        EXPECT_EQ(login[0].fields.substr(0, login[0].fields.find(" VERS")), "datalen:36 STYP:1 OADC:zav PWD:*");
        EXPECT_EQ(only(p, "Read", "SESSION_MANAGEMENT_RESP")[0].ack, "A");
        EXPECT_EQ(only(p, "Read", "MT_ALERT_RESP")[0].ack, "A");
        EXPECT_NE(zavd.log("connector.ucpout").find("LOGIN OK"), std::string::npos);
    }

    // Messages from an SMPP client go out as operations 51 with numbers
    // 1 to 99 and come back acknowledged, every one under its number.
    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(smpp_port));
    ASSERT_EQ(client.bind("alice", "secret1"), 0u) << error_lines(zavd);
    client.set_window(20);
    for (int n = 0; n < kMessages; ++n) {
        zavtest::SmppMessage m;
        m.destination = "06" + std::to_string(20000000 + n);
        m.text = "ucp road " + std::to_string(n);
        m.registered_delivery = 0;
        ASSERT_EQ(client.submit(m).size(), 1u) << n << "\n" << error_lines(zavd);
    }
    ASSERT_TRUE(client.wait_answered(60000));
    for (const auto &s : client.submits()) EXPECT_EQ(s.status, 0u) << s.seq;
    ASSERT_TRUE(wait_for([&] {
        return only(pdus(zavd.log("pdu.ucpout")), "Read", "SUBMIT_SHORT_MESSAGE_RESP").size() >= kMessages;
    }, 60s)) << error_lines(zavd);
    {
        const auto p = pdus(zavd.log("pdu.ucpout"));
        const auto sent = only(p, "Write", "SUBMIT_SHORT_MESSAGE");
        const auto acks = only(p, "Read", "SUBMIT_SHORT_MESSAGE_RESP");
        EXPECT_EQ(sent.size(), static_cast<size_t>(kMessages));
        std::vector<int> a = trns(sent), b = trns(acks);
        for (int t : a) {
            EXPECT_GE(t, 1);
            EXPECT_LE(t, 99);
        }
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b);
        for (const Pdu &r : acks) EXPECT_EQ(r.ack, "A");
        // The client's international sender keeps its type (OTOA 1139);
        // the coding travels in the extended services.
        EXPECT_NE(sent[0].fields.find("MT:3 ADC:0620000000 OADC:4790000000 OTOA:1139 XSER:020100 MSG:" +
                                      hex("ucp road 0")),
                  std::string::npos)
            << sent[0].fields;
    }
    client.unbind();

    // zavd as client of its own server: the right log-in is acknowledged
    // and kept alive, the wrong one refused with 07.
    ASSERT_TRUE(wait_for([&] {
        const auto in = pdus(zavd.log("pdu.ucpin"));
        size_t ok = 0, refused = 0;
        for (const Pdu &w : only(in, "Write", "SESSION_MANAGEMENT_RESP")) (w.ack == "A" ? ok : refused)++;
        return ok > 0 && refused > 0 && !only(pdus(zavd.log("pdu.ucploop")), "Read", "MT_ALERT_RESP").empty();
    })) << zavd.log("pdu.ucpin") << zavd.log("connector.ucpbad");
    for (const Pdu &w : only(pdus(zavd.log("pdu.ucpin")), "Write", "SESSION_MANAGEMENT_RESP"))
        EXPECT_EQ(w.fields, w.ack == "A" ? "datalen:3" : "datalen:6 EC:7");
    EXPECT_NE(zavd.log("connector.ucploop").find("LOGIN OK"), std::string::npos) << zavd.log("connector.ucploop");
    EXPECT_TRUE(wait_for([&] { return zavd.log("connector.ucpbad").find("LOGIN ERR") != std::string::npos; }))
        << zavd.log("connector.ucpbad");

    const std::string logs = all_logs(zavd);
    for (const char *secret : {"Zav-pw-7", "Loop-pw-9", "wrong-pw"}) {
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
        EXPECT_EQ(logs.find(hex(secret)), std::string::npos) << secret;
    }
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    EXPECT_EQ(error_lines(zavd), "");
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
    EXPECT_EQ(zavd.output().find("runtime error"), std::string::npos) << zavd.output();
}

// ---- answers before notifications ---------------------------------------------------------------------

using OrderClient = zavtest::UcpOrderClient;

// A centre that sends each receipt the moment it answers the message, and
// no report delay in zavd: the notification races the answer to the
// client's own submission back to the client, on whichever of its
// sessions is free.  None may come before the answer that gives its id.
TEST(UcpRoadAnswerOrder, NoNotificationReachesItsClientBeforeTheAnswerToItsSubmission) {
    zavtest::OrderSeen seen;
    zavtest::run_answer_order<OrderClient>(
        {"UCP", "WINDOWSIZE=50\n", "alice", "Alice-pw-1", "4693", "notifications"}, seen,
        [&seen] { return std::make_unique<OrderClient>(&seen); });
}

}  // namespace
