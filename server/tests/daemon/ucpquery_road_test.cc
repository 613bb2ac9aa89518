// UCP inquiry (55), delete (56) and modify (54) through zavd as message
// centre, with a UCP client of the test's own over a real socket: a table
// of requests over messages still queued (towards a centre that never
// answers), messages already passed on to zavsink over SMPP, and unknown
// ones, by the submitting user and by another user, whose requests must
// not reach the first user's messages; and what is refused before the
// log-in.  The answers of inquiry and delete come as operations 57 and 58
// after the acknowledgement; a delete of a passed-on message reaches
// zavsink as a cancel.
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
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/ucp_pdu.h"
#include "support/peerkit.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using zavtest::error_lines;
using zavtest::wait_for;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string s(const vbuf_t &v) { return std::string(vbuf_tostring(&v), vbuf_length(&v)); }

// One record read from zavd.
struct Rec {
    int op = -1, trn = -1;
    char o_r = 0, ack = 0;
    int ec = 0;
    std::string adc, oadc, scts, msg, sm;
};

// A UCP client of our own, frames built and read with the codec.  Requests
// from zavd (57 and 58) are acknowledged as they come and kept.
class UcpClient {
public:
    ~UcpClient() {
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
    // Sends a request and returns its answer (requests from zavd that come
    // meanwhile are kept).
    Rec ask(int ot, const std::function<void(ucp_op_t *)> &fill) {
        if (!post(ot, fill)) return {};
        for (;;) {
            Rec r = next();
            if (r.op < 0) return r;
            if (r.o_r == 'R' && r.trn == trn_) return r;
        }
    }
    // Sends a request without waiting for its answer.
    bool post(int ot, const std::function<void(ucp_op_t *)> &fill) {
        trn_ = trn_ % 99 + 1;
        char buf[UCP_READ_BUFSIZE];
        ucp_op_t op;
        ucp_op_init(&op, buf, sizeof buf);
        op.header.trn = trn_;
        op.header.operation = ot;
        op.header.o_r = 'O';
        fill(&op);
        vbuf_t out;
        vbuf_init0(&out);
        ucp_op_encode(&op, &out, 0);
        const bool sent = ::send(fd_, vbuf_tostring(&out), vbuf_length(&out), MSG_NOSIGNAL) == vbuf_length(&out);
        vbuf_freeptr(&out);
        ucp_op_clear(&op);
        return sent;
    }
    // The next request zavd sent (57 or 58), waiting for it.
    Rec request(int ms = 10000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (requests_.empty() && Clock::now() < end) next(100);
        if (requests_.empty()) return {};
        Rec r = requests_.front();
        requests_.erase(requests_.begin());
        return r;
    }
    bool login(const std::string &user, const std::string &pw) {
        const Rec r = ask(UCP_OP_SESSION_MANAGEMENT, [&](ucp_op_t *op) {
            vbuf_append(&op->field_oadc, user.c_str());
            op->field_styp = 1;
            vbuf_appendhex2(&op->field_pwd, pw.data(), static_cast<int>(pw.size()));
            vbuf_append(&op->field_vers, "0100");
        });
        return r.ack == 'A';
    }
    // Submits a text; the stamp of the acknowledgement ("" when refused).
    std::string submit(const std::string &from, const std::string &to, const std::string &text) {
        const Rec r = ask(UCP_OP_SUBMIT, [&](ucp_op_t *op) {
            vbuf_append(&op->field_adc, to.c_str());
            vbuf_append(&op->field_oadc, from.c_str());
            op->field_mt = 3;
            vbuf_appendhex2(&op->field_msg, text.data(), static_cast<int>(text.size()));
        });
        return r.ack == 'A' ? r.scts : "";
    }

private:
    Rec next(int ms = 10000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const size_t stx = in_.find('\x02');
            const size_t etx = stx == std::string::npos ? std::string::npos : in_.find('\x03', stx);
            if (etx != std::string::npos) {
                char buf[UCP_READ_BUFSIZE];
                ucp_op_t op;
                ucp_op_init(&op, buf, sizeof buf);
                Rec r;
                if (ucp_decode(&op, in_.data() + stx, static_cast<int>(etx - stx + 1)) == 0) {
                    r.op = op.header.operation;
                    r.trn = op.header.trn;
                    r.o_r = op.header.o_r;
                    r.ack = op.a_or_n;
                    r.ec = op.field_ec;
                    r.adc = s(op.field_adc);
                    r.oadc = s(op.field_oadc);
                    r.scts = s(op.field_scts);
                    r.sm = s(op.field_sm);
                    const std::string m = s(op.field_msg);
                    for (size_t i = 0; i + 1 < m.size(); i += 2)
                        r.msg.push_back(static_cast<char>(std::stoi(m.substr(i, 2), nullptr, 16)));
                }
                ucp_op_clear(&op);
                in_.erase(0, etx + 1);
                if (r.o_r == 'O') {
                    requests_.push_back(r);
                    // Acknowledged under its own number.
                    char buf2[UCP_ACK_BUFSIZE];
                    ucp_op_t ack;
                    ucp_op_init(&ack, buf2, sizeof buf2);
                    ack.header.trn = r.trn;
                    ack.header.operation = r.op;
                    ack.header.o_r = 'R';
                    ack.a_or_n = 'A';
                    vbuf_t out;
                    vbuf_init0(&out);
                    ucp_op_encode(&ack, &out, 1);
                    (void)!::send(fd_, vbuf_tostring(&out), vbuf_length(&out), MSG_NOSIGNAL);
                    vbuf_freeptr(&out);
                    ucp_op_clear(&ack);
                }
                return r;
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

    int fd_ = -1;
    int trn_ = 0;
    std::string in_;
    std::vector<Rec> requests_;
};

// The ids of the requests of one kind ("query", "cancel", "replace") that
// zavsink recorded.
std::string sink_requests(const std::string &record, const std::string &kind) {
    std::istringstream lines(zavtest::TmpDir::read(record));
    std::string line, out;
    while (std::getline(lines, line))
        if (line.rfind(kind + " ", 0) == 0) out += line.substr(kind.size() + 1) + "\n";
    return out;
}
std::string sink_cancels(const std::string &record) { return sink_requests(record, "cancel"); }

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Messages an outgoing connector has finished with (its log's SEND lines,
// written once the centre's answer and the id it gave are stored).
size_t sent_through(const zavtest::ZavdProcess &zavd, const std::string &connector) {
    return occurrences(zavd.log("connector." + connector), ") SEND OK ");
}

TEST(UcpQueryRoad, InquiryDeleteAndModifyReachOnlyTheUsersOwnMessages) {
    zavtest::TmpDir dir;
    const int zport = zavtest::free_tcp_port();
    const int sink_port = zavtest::free_tcp_port();
    const int nowhere = zavtest::free_tcp_port();
    const std::string record = dir.file("sink.record");
    zavtest::SinkProcess sink(sink_port, {"--record", record});
    ASSERT_TRUE(sink.start()) << sink.output();
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("users.txt", "alice Alice-pw-1\nbob Bob-pw-2\n");
    // Messages to 4690... are passed on to zavsink; the others stay queued
    // towards a centre that never answers.
    zavd.write_file("routing.txt", ">4690 smppout\nucpin held\n");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\n"
                      "CONNECTOR ucpin <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=2\nPDULOG=1\nLOGLEVEL=DEBUG2\n"
                      "SAVE_SMSCIDS_IN=1\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(zport) + "\nUSERS=" + dir.file("users.txt") + "\n>\n"
                      "CONNECTOR held <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(nowhere) + "\nUSERNAME=x\nPASSWORD=Held-pw-1\n>\n"
                      "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nSTATIC=1\nSAVE_SMSCIDS=1\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(sink_port) + "\nUSERNAME=zav\nPASSWORD=Sink-pw-3\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    // Before the log-in every one of them is refused with 04.
    {
        UcpClient anon;
        ASSERT_TRUE(anon.connect_to(zport));
        for (int ot : {UCP_OP_MODIFY, UCP_OP_INQUIRY, UCP_OP_DELETE, UCP_OP_NOTIFICATION}) {
            const Rec r = anon.ask(ot, [](ucp_op_t *op) {
                vbuf_append(&op->field_adc, "4680000001");
                vbuf_append(&op->field_oadc, "4790000000");
                vbuf_append(&op->field_scts, "151226120000");
            });
            EXPECT_EQ(r.ack, 'N') << ot;
            EXPECT_EQ(r.ec, 4) << ot;
        }
    }

    UcpClient alice, bob;
    ASSERT_TRUE(alice.connect_to(zport));
    ASSERT_TRUE(alice.login("alice", "Alice-pw-1"));
    ASSERT_TRUE(bob.connect_to(zport));
    ASSERT_TRUE(bob.login("bob", "Bob-pw-2"));
    const std::string from = "4790000000";
    const std::string queued1 = alice.submit(from, "4680000001", "first");
    const std::string queued2 = alice.submit(from, "4680000001", "second");
    const std::string queued3 = alice.submit(from, "4680000003", "third");
    const std::string passed = alice.submit(from, "4690000001", "passed on");
    for (const auto &id : {queued1, queued2, queued3, passed}) ASSERT_EQ(id.size(), 12u) << error_lines(zavd);
    ASSERT_NE(queued1, queued2);
    ASSERT_TRUE(wait_for([&] { return zavtest::TmpDir::read(record).find(" 4690000001 ") != std::string::npos; }))
        << zavtest::TmpDir::read(record) << error_lines(zavd);
    // The centre's answer, and the id it gave, are recorded before the
    // test goes on.
    ASSERT_TRUE(wait_for([&] { return zavd.log("pdu.ucpin").find("SUBMIT_SHORT_MESSAGE_RESP") != std::string::npos; }));
    ASSERT_TRUE(wait_for([&] { return sent_through(zavd, "smppout") >= 1; })) << zavd.log("connector.smppout");

    auto inquiry = [&](UcpClient &c, const std::string &dest) {
        return c.ask(UCP_OP_INQUIRY, [&](ucp_op_t *op) {
            vbuf_append(&op->field_adc, dest.c_str());
            vbuf_append(&op->field_oadc, from.c_str());
        });
    };
    auto remove = [&](UcpClient &c, const std::string &dest, const std::string &ids) {
        return c.ask(UCP_OP_DELETE, [&](ucp_op_t *op) {
            vbuf_append(&op->field_adc, dest.c_str());
            vbuf_append(&op->field_oadc, from.c_str());
            if (!ids.empty()) {
                op->field_mt = 3;
                vbuf_appendhex2(&op->field_msg, ids.data(), static_cast<int>(ids.size()));
            }
        });
    };
    // Every answer (57 or 58) that follows an acknowledgement, by its text.
    // None more comes: the answer to an inquiry asked next, for a number
    // with nothing queued, is the next request (answers leave in the order
    // they were made, and the earlier ones were made by the time their
    // request was acknowledged).
    auto answers = [&](UcpClient &c, size_t n) {
        std::multiset<std::string> out;
        for (size_t i = 0; i < n; ++i) {
            const Rec r = c.request();
            out.insert(std::to_string(r.op) + " " + r.msg);
        }
        EXPECT_EQ(inquiry(c, "4680000097").ack, 'A');
        const Rec next = c.request();
        EXPECT_EQ(std::to_string(next.op) + " " + next.msg, "57 BUFFERED MESSAGES FOR 4680000097");
        return out;
    };
    using Set = std::multiset<std::string>;

    // ---- inquiry ----------------------------------------------------------------------------------
    {
        const struct {
            const char *what;
            UcpClient *c;
            std::string dest;
            Set want;
        } cases[] = {
            {"two queued", &alice, "4680000001",
             {"57 BUFFERED MESSAGES FOR 4680000001:" + queued1, "57 BUFFERED MESSAGES FOR 4680000001:" + queued2}},
            {"passed on", &alice, "4690000001", {"57 BUFFERED MESSAGES FOR 4690000001"}},
            {"unknown", &alice, "4680000099", {"57 BUFFERED MESSAGES FOR 4680000099"}},
            {"another user's", &bob, "4680000001", {"57 BUFFERED MESSAGES FOR 4680000001"}},
        };
        for (const auto &k : cases) {
            SCOPED_TRACE(k.what);
            const Rec r = inquiry(*k.c, k.dest);
            ASSERT_EQ(r.ack, 'A') << r.ec << zavd.output() << zavd.log("pdu.ucpin") << error_lines(zavd);
            EXPECT_EQ(answers(*k.c, k.want.size()), k.want);
        }
    }

    // ---- modify -----------------------------------------------------------------------------------
    {
        const struct {
            const char *what;
            UcpClient *c;
            std::string dest, id;
            std::function<void(ucp_op_t *)> extra;
            char ack;
            int ec;
        } cases[] = {
            {"another user's", &bob, "4680000003", queued3, nullptr, 'N', 27},
            {"unknown stamp", &alice, "4680000003", "010101000000", nullptr, 'N', 27},
            // Asked of the centre that took it (zavsink takes every change).
            {"passed on", &alice, "4690000001", passed, nullptr, 'A', 0},
            {"another user's passed on", &bob, "4690000001", passed, nullptr, 'N', 27},
            {"no stamp", &alice, "4680000003", "", nullptr, 'N', 27},
            {"last resort address without its PID", &alice, "4680000003", queued3,
             [](ucp_op_t *op) {
                 op->field_lrq = 1;
                 vbuf_append(&op->field_lrad, "4711");
             },
             'N', 27},
            {"unusable services", &alice, "4680000003", queued3,
             [](ucp_op_t *op) { vbuf_append(&op->field_xser, "01FF05"); }, 'N', 4},
            {"own queued message", &alice, "4680000003", queued3, nullptr, 'A', 0},
        };
        for (const auto &k : cases) {
            SCOPED_TRACE(k.what);
            const Rec r = k.c->ask(UCP_OP_MODIFY, [&](ucp_op_t *op) {
                vbuf_append(&op->field_adc, k.dest.c_str());
                vbuf_append(&op->field_oadc, from.c_str());
                vbuf_append(&op->field_scts, k.id.c_str());
                op->field_mt = 3;
                vbuf_appendhex2(&op->field_msg, "changed", 7);
                if (k.extra) k.extra(op);
            });
            EXPECT_EQ(r.ack, k.ack);
            EXPECT_EQ(r.ec, k.ec);
        }
        EXPECT_TRUE(wait_for([&] { return !sink_requests(record, "replace").empty(); }))
            << zavtest::TmpDir::read(record);
        // The changed message is still queued under its stamp.
        inquiry(alice, "4680000003");
        EXPECT_EQ(answers(alice, 1), Set{"57 BUFFERED MESSAGES FOR 4680000003:" + queued3});
    }

    // ---- delete -----------------------------------------------------------------------------------
    {
        const struct {
            const char *what;
            UcpClient *c;
            std::string dest, ids;
            Set want;
        } cases[] = {
            // Another user's message is not found for it, and stays.
            {"another user's", &bob, "4680000003", queued3, {"58 MESSAGE DELETED 4680000003:" + queued3}},
            {"unknown", &alice, "4680000099", "010101000000", {"58 MESSAGE DELETED 4680000099:010101000000"}},
            // Two ids separated by three blanks: both are checked.
            {"two queued", &alice, "4680000001", queued1 + "   " + queued2,
             {"58 MESSAGE DELETED 4680000001:" + queued1, "58 MESSAGE DELETED 4680000001:" + queued2}},
            {"passed on", &alice, "4690000001", passed, {"58 MESSAGE DELETED 4690000001:" + passed}},
        };
        for (const auto &k : cases) {
            SCOPED_TRACE(k.what);
            const Rec r = remove(*k.c, k.dest, k.ids);
            EXPECT_EQ(r.ack, 'A') << r.ec;
            EXPECT_EQ(answers(*k.c, k.want.size()), k.want);
        }
        // What was deleted is gone; the other user's attempt left its
        // message; the passed-on message was cancelled at the centre.
        inquiry(alice, "4680000001");
        EXPECT_EQ(answers(alice, 1), Set{"57 BUFFERED MESSAGES FOR 4680000001"});
        inquiry(alice, "4680000003");
        EXPECT_EQ(answers(alice, 1), Set{"57 BUFFERED MESSAGES FOR 4680000003:" + queued3});
        EXPECT_TRUE(wait_for([&] { return !sink_cancels(record).empty(); })) << zavtest::TmpDir::read(record);
    }

    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    EXPECT_EQ(error_lines(zavd), "");
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
    EXPECT_EQ(zavd.output().find("runtime error"), std::string::npos) << zavd.output();
}

// A change of a message still queued: a new text replaces the queued one,
// an empty one leaves it; the centre that takes them later gets the texts
// as changed.
TEST(UcpQueryRoad, AModifyOfAQueuedMessageChangesTheTextTheCentreGets) {
    zavtest::TmpDir dir;
    const int zport = zavtest::free_tcp_port();
    // Nobody listens here until the changes are made.
    const int later = zavtest::free_tcp_port();
    const std::string record = dir.file("sink.record");
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("users.txt", "alice Alice-pw-1\n");
    zavd.write_file("routing.txt", "ucpin later\n");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\n"
                      "CONNECTOR ucpin <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=1\nPDULOG=1\nLOGLEVEL=DEBUG2\n"
                      "SAVE_SMSCIDS_IN=1\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(zport) + "\nUSERS=" + dir.file("users.txt") + "\n>\n"
                      "CONNECTOR later <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nRETRYTIME=1\nMAXFAILEDCONNECTS=0\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(later) + "\nUSERNAME=zav\nPASSWORD=Sink-pw-3\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    UcpClient alice;
    ASSERT_TRUE(alice.connect_to(zport));
    ASSERT_TRUE(alice.login("alice", "Alice-pw-1"));
    const std::string from = "4790000000";
    const struct {
        const char *what;
        std::string dest, text, change, want;
    } cases[] = {
        {"a new text", "4680000011", "the old text", "the new text", "the new text"},
        {"no text: only the validity changes", "4680000012", "kept as it was", "", "kept as it was"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string id = alice.submit(from, k.dest, k.text);
        ASSERT_EQ(id.size(), 12u) << error_lines(zavd);
        // While its connector tries to connect the message is out of its
        // queue and cannot be found: the change is asked again until it is
        // taken.
        Rec r;
        EXPECT_TRUE(wait_for([&] {
            r = alice.ask(UCP_OP_MODIFY, [&](ucp_op_t *op) {
                vbuf_append(&op->field_adc, k.dest.c_str());
                vbuf_append(&op->field_oadc, from.c_str());
                vbuf_append(&op->field_scts, id.c_str());
                vbuf_append(&op->field_vp, "3112991200");
                if (!k.change.empty()) {
                    op->field_mt = 3;
                    vbuf_appendhex2(&op->field_msg, k.change.data(), static_cast<int>(k.change.size()));
                }
            });
            return r.ack == 'A' || r.ec != 27;
        }));
        EXPECT_EQ(r.ack, 'A') << r.ec << error_lines(zavd);
    }

    zavtest::SinkProcess sink(later, {"--record", record});
    ASSERT_TRUE(sink.start()) << sink.output();
    ASSERT_TRUE(wait_for([&] { return occurrences(zavtest::TmpDir::read(record), "\n") >= std::size(cases); }, 120s))
        << zavtest::TmpDir::read(record) << error_lines(zavd);
    const std::string got = zavtest::TmpDir::read(record);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_NE(got.find(" " + k.dest + " "), std::string::npos) << got;
        EXPECT_NE(got.find(zavtest::hex(k.want)), std::string::npos) << got;
    }
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    EXPECT_EQ(error_lines(zavd), "");
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
}

// Requests about messages already passed on go to the centres that took
// them and are answered from their answers: zavsink answers a query with
// the state it is told, takes every cancel and change.  Answers of
// several centres merge into one acknowledgement, and a forward that can
// no longer be routed (its partner removed by a reload) still ends in an
// answer.  A delete towards a UCP centre (zavsink's UCP side) goes as
// operation 56.  The sentences of ACISIONMODE show each answer's status.
TEST(UcpQueryRoad, ForwardedRequestsAreAnsweredFromTheCentresThatTookThem) {
    zavtest::TmpDir dir;
    const int zport = zavtest::free_tcp_port();
    struct Centre {
        std::string name, prefix, record;
        std::vector<std::string> args;
        std::string protocol = "SMPP";
        int port = 0;
    };
    Centre centres[] = {
        {"delivered", "4690", dir.file("delivered.record"), {}},
        {"enroute", "4691", dir.file("enroute.record"), {"--querystate", "1"}},
        {"gone", "4692", dir.file("gone.record"), {}},
        {"ucpcentre", "4693", dir.file("ucpcentre.record"), {"--protocol", "ucp"}, "UCP"},
    };
    std::vector<std::unique_ptr<zavtest::SinkProcess>> sinks;
    for (auto &c : centres) {
        c.port = zavtest::free_tcp_port();
        std::vector<std::string> args = {"--record", c.record};
        args.insert(args.end(), c.args.begin(), c.args.end());
        sinks.push_back(std::make_unique<zavtest::SinkProcess>(c.port, args));
        ASSERT_TRUE(sinks.back()->start()) << sinks.back()->output();
    }
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("users.txt", "alice Alice-pw-1\nbob Bob-pw-2\n");
    auto configure = [&](bool with_gone) {
        std::string routes, connectors;
        for (const auto &c : centres) {
            if (c.name == "gone" && !with_gone) continue;
            routes += ">" + c.prefix + " " + c.name + "\n";
            connectors += "CONNECTOR " + c.name + " <\nPROTOCOL=" + c.protocol +
                          "\nTYPE=OUTGOING\nINSTANCES=1\nSTATIC=1\nPDULOG=1\n"
                          "SAVE_SMSCIDS=1\nADDRESS=127.0.0.1:" + std::to_string(c.port) +
                          "\nUSERNAME=zav\nPASSWORD=Sink-pw-3\n>\n";
        }
        zavd.write_file("routing.txt", routes);
        zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\nORPHANSSIZE=-1\n"
                          "CONNECTOR ucpin <\nPROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=2\nPDULOG=1\nLOGLEVEL=DEBUG2\n"
                          "SAVE_SMSCIDS_IN=1\nACISIONMODE=1\n"
                          "ADDRESS=127.0.0.1:" + std::to_string(zport) + "\nUSERS=" + dir.file("users.txt") +
                          "\n>\n" + connectors);
    };
    configure(true);
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    UcpClient alice, bob;
    ASSERT_TRUE(alice.connect_to(zport));
    ASSERT_TRUE(alice.login("alice", "Alice-pw-1"));
    ASSERT_TRUE(bob.connect_to(zport));
    ASSERT_TRUE(bob.login("bob", "Bob-pw-2"));
    const std::string from = "4790000000";
    const std::string delivered = alice.submit(from, "4690000001", "one");
    const std::string enroute1 = alice.submit(from, "4691000001", "two");
    const std::string enroute2 = alice.submit(from, "4691000001", "three");
    const std::string gone = alice.submit(from, "4692000001", "four");
    const std::string ucp = alice.submit(from, "4693000001", "five");
    for (const auto &id : {delivered, enroute1, enroute2, gone, ucp})
        ASSERT_EQ(id.size(), 12u) << error_lines(zavd);
    // Every centre took its messages and zavd recorded their answers.
    for (const auto &c : centres)
        ASSERT_TRUE(wait_for([&] {
            return c.protocol == "UCP"
                       ? zavd.log("pdu." + c.name).find("SUBMIT_SHORT_MESSAGE_RESP") != std::string::npos
                       : zavtest::TmpDir::read(c.record).find(" " + c.prefix) != std::string::npos;
        })) << c.name << error_lines(zavd);
    ASSERT_TRUE(wait_for([&] { return occurrences(zavd.log("pdu.ucpin"), "SUBMIT_SHORT_MESSAGE_RESP") >= 5; }));
    for (const auto &c : centres) {
        const size_t n = c.name == "enroute" ? 2 : 1;
        ASSERT_TRUE(wait_for([&] { return sent_through(zavd, c.name) >= n; })) << zavd.log("connector." + c.name);
    }

    using Set = std::multiset<std::string>;
    auto inquiry = [&](UcpClient &c, const std::string &dest) {
        return c.ask(UCP_OP_INQUIRY, [&](ucp_op_t *op) {
            vbuf_append(&op->field_adc, dest.c_str());
            vbuf_append(&op->field_oadc, from.c_str());
        });
    };
    // The answers that follow an acknowledgement, and none more: the answer
    // to an inquiry asked next, for a number with nothing passed on, is the
    // next request (answers leave in the order they were made, and a
    // request is acknowledged once every answer of it was made).
    auto answers = [&](UcpClient &c, size_t n) {
        Set out;
        for (size_t i = 0; i < n; ++i) {
            const Rec r = c.request();
            out.insert(std::to_string(r.op) + " " + r.msg);
        }
        EXPECT_EQ(inquiry(c, "4690000097").ack, 'A');
        const Rec next = c.request();
        EXPECT_EQ(std::to_string(next.op) + " " + next.msg,
                  "57 There are no messages for 4690000097 waiting to be sent");
        return out;
    };
    auto remove = [&](UcpClient &c, const std::string &dest, const std::string &ids) {
        return c.ask(UCP_OP_DELETE, [&](ucp_op_t *op) {
            vbuf_append(&op->field_adc, dest.c_str());
            vbuf_append(&op->field_oadc, from.c_str());
            op->field_mt = 3;
            vbuf_appendhex2(&op->field_msg, ids.data(), static_cast<int>(ids.size()));
        });
    };
    auto modify = [&](UcpClient &c, const std::string &dest, const std::string &id) {
        return c.ask(UCP_OP_MODIFY, [&](ucp_op_t *op) {
            vbuf_append(&op->field_adc, dest.c_str());
            vbuf_append(&op->field_oadc, from.c_str());
            vbuf_append(&op->field_scts, id.c_str());
            op->field_mt = 3;
            vbuf_appendhex2(&op->field_msg, "changed", 7);
        });
    };
    const std::string &delivered_rec = centres[0].record, &enroute_rec = centres[1].record,
                      &gone_rec = centres[2].record;
    const std::string none_for_4690 = "57 There are no messages for 4690000001 waiting to be sent";
    const std::string none_for_4691 = "57 There are no messages for 4691000001 waiting to be sent";

    // ---- inquiry: one query per passed-on message, the answers merged -------------------------------
    {
        const struct {
            const char *what;
            UcpClient *c;
            std::string dest, record;
            size_t queries;  // the centre's query count afterwards
            Set want;
        } cases[] = {
            {"delivered there", &alice, "4690000001", delivered_rec, 1, {none_for_4690}},
            {"both still in process there", &alice, "4691000001", enroute_rec, 2,
             {"57 Message for 4691000001, is buffered " + enroute1,
              "57 Message for 4691000001, is buffered " + enroute2}},
            // Another user's passed-on messages are not asked about.
            {"another user's", &bob, "4691000001", enroute_rec, 2, {none_for_4691}},
        };
        for (const auto &k : cases) {
            SCOPED_TRACE(k.what);
            const Rec r = inquiry(*k.c, k.dest);
            ASSERT_EQ(r.ack, 'A') << r.ec << error_lines(zavd);
            EXPECT_EQ(answers(*k.c, k.want.size()), k.want);
            EXPECT_EQ(occurrences(sink_requests(k.record, "query"), "\n"), k.queries)
                << zavtest::TmpDir::read(k.record);
        }
    }

    // ---- modify: passed on as a replace, answered from its answer ------------------------------------
    {
        Rec r = modify(bob, "4690000001", delivered);
        EXPECT_EQ(r.ack, 'N');
        EXPECT_EQ(r.ec, 27);
        EXPECT_EQ(sink_requests(delivered_rec, "replace"), "");
        r = modify(alice, "4690000001", delivered);
        EXPECT_EQ(r.ack, 'A') << r.ec << error_lines(zavd);
        EXPECT_EQ(occurrences(sink_requests(delivered_rec, "replace"), "\n"), 1u);
    }

    // ---- delete: passed on as cancels; one acknowledgement after every answer -------------------------
    {
        Rec r = remove(bob, "4691000001", enroute1);
        EXPECT_EQ(r.ack, 'A');
        EXPECT_EQ(answers(bob, 1), Set{"58 Message for 4691000001 with timestamp " + enroute1 + " deletion failed"});
        EXPECT_EQ(sink_requests(enroute_rec, "cancel"), "");
        r = remove(alice, "4691000001", enroute1 + " " + enroute2);
        EXPECT_EQ(r.ack, 'A') << r.ec << error_lines(zavd);
        EXPECT_EQ(answers(alice, 2), (Set{"58 Message for 4691000001 with timestamp " + enroute1 + " has been deleted",
                                          "58 Message for 4691000001 with timestamp " + enroute2 +
                                              " has been deleted"}));
        EXPECT_EQ(occurrences(sink_requests(enroute_rec, "cancel"), "\n"), 2u);
        // No UCP operation asks about or changes a message taken: the
        // inquiry finds nothing, the change is refused, neither reaches
        // the centre as a new message.
        r = inquiry(alice, "4693000001");
        EXPECT_EQ(r.ack, 'A') << r.ec;
        EXPECT_EQ(answers(alice, 1), Set{"57 There are no messages for 4693000001 waiting to be sent"});
        r = modify(alice, "4693000001", ucp);
        EXPECT_EQ(r.ack, 'N');
        EXPECT_EQ(r.ec, 27);
        EXPECT_EQ(occurrences(zavd.log("pdu.ucpcentre"), "Write op:51"), 1u) << zavd.log("pdu.ucpcentre");
        r = remove(alice, "4693000001", ucp);
        EXPECT_EQ(r.ack, 'A') << r.ec << error_lines(zavd);
        EXPECT_EQ(answers(alice, 1), Set{"58 Message for 4693000001 with timestamp " + ucp + " has been deleted"});
        EXPECT_TRUE(wait_for([&] { return zavd.log("pdu.ucpcentre").find("DELETE_MESSAGE") != std::string::npos; }))
            << zavd.log("pdu.ucpcentre");
    }

    // ---- the partner removed: nothing can be passed on, every request is still answered ----------------
    {
        const std::string before = zavd.log();
        configure(false);
        ASSERT_EQ(kill(zavd.pid(), SIGHUP), 0);
        ASSERT_TRUE(wait_for([&] {
            const std::string l = zavd.log();
            return l.size() > before.size() && l.find("re-create all", before.size()) != std::string::npos;
        })) << zavd.log();
        // The new connectors are in place once the refresh is done.
        ASSERT_TRUE(wait_for([&] {
            const std::string l = zavd.log();
            const size_t at = l.find("re-create all", before.size());
            return at != std::string::npos && l.find("server_refresh: done", at) != std::string::npos;
        })) << zavd.log();
        Rec r = inquiry(alice, "4692000001");
        EXPECT_EQ(r.ack, 'A') << r.ec;
        EXPECT_EQ(answers(alice, 1), Set{"57 There are no messages for 4692000001 waiting to be sent"});
        r = remove(alice, "4692000001", gone);
        EXPECT_EQ(r.ack, 'A') << r.ec;
        EXPECT_EQ(answers(alice, 1), Set{"58 Message for 4692000001 with timestamp " + gone + " deletion failed"});
        r = modify(alice, "4692000001", gone);
        EXPECT_EQ(r.ack, 'N');
        EXPECT_EQ(r.ec, 27);
        // Each of the four changes was answered once: by the time the answer
        // to a later inquiry is in the PDU log, no second answer is.
        EXPECT_EQ(inquiry(alice, "4690000096").ack, 'A');
        EXPECT_EQ(alice.request().msg, "There are no messages for 4690000096 waiting to be sent");
        EXPECT_TRUE(wait_for([&] {
            std::istringstream lines(zavd.log("pdu.ucpin"));
            for (std::string line; std::getline(lines, line);)
                if (line.find("Write op:57 ") != std::string::npos && line.find("ADC:4690000096 ") != std::string::npos)
                    return true;
            return false;
        })) << zavd.log("pdu.ucpin");
        EXPECT_EQ(occurrences(zavd.log("pdu.ucpin"), "MODIFY_SHORT_MESSAGE_RESP"), 4u);
        // Both were found passed on and counted when their forward was
        // refused, not merely unknown here.
        const std::string l = zavd.log("debug") + zavd.log("connector.ucpin");
        EXPECT_NE(l.find("query remote message id"), std::string::npos);
        EXPECT_EQ(occurrences(l, "query_child_free: (ucpin"), 2u);
        EXPECT_NE(l.find("forwarding delete request for " + gone), std::string::npos);
        const std::string seen = zavtest::TmpDir::read(gone_rec);
        EXPECT_EQ(seen.find("query "), std::string::npos) << seen;
        EXPECT_EQ(seen.find("cancel "), std::string::npos) << seen;
    }

    // A centre that no longer answers: the inquiry waits for it, and a
    // stop of the server with it outstanding ends cleanly.
    sinks[0]->stop();
    ASSERT_TRUE(alice.post(UCP_OP_INQUIRY, [&](ucp_op_t *op) {
        vbuf_append(&op->field_adc, "4690000001");
        vbuf_append(&op->field_oadc, from.c_str());
    }));
    EXPECT_TRUE(wait_for([&] {
        return occurrences(zavd.log("debug"), "query remote message id") >= 5;
    })) << zavd.log("debug");

    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
    // The outstanding one was settled as the server stopped (its record
    // is not leaked).
    EXPECT_EQ(occurrences(zavd.log("debug"), "query_child_free: (ucpin"), 3u);
    EXPECT_EQ(error_lines(zavd), "");
    EXPECT_EQ(zavd.output().find("Sanitizer"), std::string::npos) << zavd.output();
    EXPECT_EQ(zavd.output().find("runtime error"), std::string::npos) << zavd.output();
}

}  // namespace
