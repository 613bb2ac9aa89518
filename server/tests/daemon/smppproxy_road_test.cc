// Raw SMPP proxy sessions through real processes: a client binds to zavd's
// PROXYRAW connector, zavd pairs the session with an instance of its
// outgoing connector and relays the client's PDUs to a message centre
// written with Net::SMPP (tests/data/smpp_proxy_mc.pl), which records every
// body as it came.  The client here writes its PDUs byte by byte, so what
// the centre saw can be compared with what the client wrote: only the
// sequence numbers may differ.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/hexstr.h"
#include "support/perlpeer.h"
#include "support/smppraw.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zavtest::PeerRecord;

// ---- the wire --------------------------------------------------------------------------

using RawClient = zavtest::SmppRawClient;
using zavtest::smpp_cstr;

std::string cstr(const std::string &s) { return smpp_cstr(s); }

std::string bind_body(const std::string &user, const std::string &password) {
    // system_id, password, system_type, interface_version, ton, npi, range
    return cstr(user) + cstr(password) + cstr("proxy") + std::string("\x34\x01\x01", 3) + cstr("");
}

// A submit_sm body with a text and a TLV the gateway has no use for: both
// must reach the centre as written.
std::string submit_body(const std::string &dest, const std::string &text, int registered = 1) {
    std::string b = cstr("") + std::string("\x01\x01", 2) + cstr("46700") + std::string("\x01\x01", 2) + cstr(dest);
    b += std::string("\x00\x00\x00", 3) + cstr("") + cstr("");
    b += static_cast<char>(registered);
    b += std::string("\x00\x00\x00", 3);
    b += static_cast<char>(text.size());
    b += text;
    b += std::string("\x14\x01\x00\x03", 4) + "abc";  // a user TLV
    return b;
}

// ---- the centre -------------------------------------------------------------------------

struct Centre {
    Centre(const zavtest::TmpDir &dir, std::vector<std::string> args)
        : record(dir.file("mc.rec")), ready(dir.file("mc.ready")) {
        args.insert(args.end(), {"--ready", ready, "--record", record});
        proc = std::make_unique<zavtest::PerlPeer>("smpp_proxy_mc.pl", args, dir.file("mc.out"));
    }
    int start() {
        if (!proc->start()) return 0;
        for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
            const std::string p = zavtest::TmpDir::read(ready);
            if (!p.empty()) return port = std::stoi(p);
        }
        return 0;
    }
    std::vector<PeerRecord> records() const { return zavtest::read_peer_records(record); }
    // The PDUs of that command the centre read.
    std::vector<PeerRecord> pdus(uint32_t cmd) const {
        char want[16];
        snprintf(want, sizeof want, "0x%08x", cmd);
        std::vector<PeerRecord> out;
        for (const auto &r : zavtest::peer_records_of_kind(records(), "pdu"))
            if (zavtest::peer_field(r, "cmd") == want) out.push_back(r);
        return out;
    }
    // Waits until the centre read n PDUs of that command.
    bool wait_pdus(uint32_t cmd, size_t n, int ms = 15000) const {
        for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;
             std::this_thread::sleep_for(20ms))
            if (pdus(cmd).size() >= n) return true;
        return false;
    }
    bool wait_closed(size_t n, int ms = 15000) const {
        for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;
             std::this_thread::sleep_for(20ms))
            if (zavtest::peer_records_of_kind(records(), "closed").size() >= n) return true;
        return false;
    }
    std::string record, ready;
    int port = 0;
    std::unique_ptr<zavtest::PerlPeer> proc;
};

std::string hex(const std::string &s) { return zavtest::hexstr(s); }

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

class SmppProxyRoad : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = dir_.file("base");
        mkdir(base_.c_str(), 0700);
        zavd_ = std::make_unique<zavtest::ZavdProcess>(base_);
    }
    void TearDown() override {
        if (HasFailure() && zavd_ != nullptr) {
            const std::string log = zavd_->log();
            std::printf("---- zavd output\n%s\n---- general log (tail)\n%s\n", zavd_->output().c_str(),
                        log.size() > 8000 ? log.substr(log.size() - 8000).c_str() : log.c_str());
        }
    }
    // Starts the centre with its arguments, then zavd with a PROXYRAW
    // connector in front of `partners` instances towards it.
    bool start(std::vector<std::string> centre_args, int partners = 2, const std::string &out_extra = "") {
        centre_ = std::make_unique<Centre>(dir_, std::move(centre_args));
        if (centre_->start() == 0) return false;
        in_port_ = zavtest::free_tcp_port();
        zavd_->write_config(zavd_->shmkey_line() + "CONNECTOR proxyin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=4\n"
                            "ADDRESS=127.0.0.1:" + std::to_string(in_port_) + "\nPROXYRAW=proxyout\n" + extra_ + ">\n"
                            "CONNECTOR proxyout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=" +
                            std::to_string(partners) + "\nADDRESS=127.0.0.1:" + std::to_string(centre_->port) +
                            "\nINTERFACEVERSION=34\n" + out_extra + extra_ + ">\n");
        return zavd_->start();
    }
    // A client bound as transceiver with that sequence number; the bind's
    // answer status (0xFFFFFFFF when none came).
    uint32_t bind(RawClient *c, const std::string &user, uint32_t seq = 7) {
        if (!c->connect(in_port_) || !c->send(0x09, seq, bind_body(user, "pw-" + user))) return 0xFFFFFFFF;
        auto r = c->read_cmd(0x80000009);
        if (r == nullptr) return 0xFFFFFFFF;
        EXPECT_EQ(r->seq, seq);
        return r->status;
    }

    // A bind once the instance serves again: after a centre's drop the
    // outgoing connector holds for its retry delay, and a client that finds
    // the instance still held when its wait for one ends is turned away.
    uint32_t bind_when_free(RawClient *c, const std::string &user) {
        uint32_t status = 0xFFFFFFFF;
        for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
            c->close();
            status = bind(c, user);
            if (status != 0xFFFFFFFF) break;
        }
        return status;
    }

    zavtest::TmpDir dir_;
    std::string base_;
    std::unique_ptr<zavtest::ZavdProcess> zavd_;
    std::unique_ptr<Centre> centre_;
    int in_port_ = 0;
    std::string extra_;  // keys for both connectors (a log level while looking into a failure)
};

TEST_F(SmppProxyRoad, BindSubmitReceiptAndEnquireLinkPassUnchangedButForSequenceNumbers) {
    extra_ = "PDULOG=1\n";
    ASSERT_TRUE(start({}));
    RawClient c;
    ASSERT_EQ(bind(&c, "alice"), 0u);
    ASSERT_TRUE(centre_->wait_pdus(0x09, 1));
    const PeerRecord b = centre_->pdus(0x09).front();
    EXPECT_EQ(zavtest::peer_field(b, "body"), lower(hex(bind_body("alice", "pw-alice"))));

    // The client's enquire_link is answered by the gateway.
    ASSERT_TRUE(c.send(0x15, 8, ""));
    auto e = c.read_cmd(0x80000015);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->seq, 8u);
    EXPECT_EQ(e->status, 0u);

    const std::string body = submit_body("4670001", "hello proxy");
    ASSERT_TRUE(c.send(0x04, 1, body));
    auto r = c.read_cmd(0x80000004);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->seq, 1u);
    EXPECT_EQ(r->status, 0u);
    EXPECT_EQ(r->body, cstr("mc5000"));
    ASSERT_TRUE(centre_->wait_pdus(0x04, 1));
    EXPECT_EQ(zavtest::peer_field(centre_->pdus(0x04).front(), "body"), lower(hex(body)));

    // The centre's receipt reaches the client, whose answer goes back
    // with the centre's own sequence number.
    auto d = c.read_cmd(0x05);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->body.find("id:mc5000"), std::string::npos);
    ASSERT_TRUE(c.send(0x80000005, d->seq, cstr("")));
    ASSERT_TRUE(centre_->wait_pdus(0x80000005, 1));
    const auto receipts = zavtest::peer_records_of_kind(centre_->records(), "receipt");
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(zavtest::peer_field(centre_->pdus(0x80000005).front(), "seq"), zavtest::peer_field(receipts[0], "seq"));

    // The centre's own enquire_link was answered, and the client's never
    // reached it.
    ASSERT_TRUE(centre_->wait_pdus(0x80000015, 1));
    EXPECT_TRUE(centre_->pdus(0x15).empty());

    ASSERT_TRUE(c.send(0x06, 9, ""));
    auto u = c.read_cmd(0x80000006);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->seq, 9u);
    EXPECT_TRUE(centre_->wait_pdus(0x06, 1));
    EXPECT_EQ(zavd_->stop(), 0) << zavd_->stop_output();
    EXPECT_EQ(zavd_->output().find("Sanitizer"), std::string::npos) << zavd_->output();
    // The relayed bind's password went to the centre only: no log or store
    // file of the gateway holds it.
    for (const auto &f : std::filesystem::recursive_directory_iterator(base_)) {
        if (!f.is_regular_file()) continue;
        EXPECT_EQ(zavtest::TmpDir::read(f.path().string()).find("pw-alice"), std::string::npos) << f.path();
    }
}

// Two clients at once, each starting its sequence numbers at 1: each gets
// the answer to its own message.
TEST_F(SmppProxyRoad, TwoClientsWithTheSameSequenceNumbersGetTheirOwnAnswers) {
    ASSERT_TRUE(start({}));
    RawClient a, b;
    ASSERT_EQ(bind(&a, "alice", 1), 0u);
    ASSERT_EQ(bind(&b, "bob", 1), 0u);
    ASSERT_TRUE(a.send(0x04, 2, submit_body("4670001", "from alice", 0)));
    ASSERT_TRUE(b.send(0x04, 2, submit_body("4670002", "from bob", 0)));
    auto ra = a.read_cmd(0x80000004);
    auto rb = b.read_cmd(0x80000004);
    ASSERT_NE(ra, nullptr);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(ra->seq, 2u);
    EXPECT_EQ(rb->seq, 2u);
    ASSERT_TRUE(centre_->wait_pdus(0x04, 2));
    // The id each client got is the one the centre gave its own text.
    for (const auto &r : zavtest::peer_records_of_kind(centre_->records(), "pdu")) {
        if (zavtest::peer_field(r, "cmd") != "0x00000004") continue;
        const std::string body = zavtest::peer_field(r, "body");
        const bool alice = body.find(lower(hex("from alice"))) != std::string::npos;
        const std::string expect_id = alice ? ra->body : rb->body;
        EXPECT_TRUE(expect_id == cstr("mc5000") || expect_id == cstr("mc5001")) << expect_id;
    }
    EXPECT_NE(ra->body, rb->body);
    const auto submits = centre_->pdus(0x04);
    const bool alice_first = submits[0].at("body").find(lower(hex("from alice"))) != std::string::npos;
    EXPECT_EQ(ra->body, cstr(alice_first ? "mc5000" : "mc5001"));
    EXPECT_EQ(rb->body, cstr(alice_first ? "mc5001" : "mc5000"));
}

// The centre's refusal is the client's, and a client the centre has not
// accepted relays nothing.
TEST_F(SmppProxyRoad, ARefusedOrMissingBindRelaysNothing) {
    ASSERT_TRUE(start({"--refuse", "mallory=13"}));
    RawClient nobind;
    ASSERT_TRUE(nobind.connect(in_port_));
    ASSERT_TRUE(nobind.send(0x04, 1, submit_body("4670001", "sneaky")));
    auto r = nobind.read_cmd(0x80000004);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 0x04u);

    RawClient m;
    EXPECT_EQ(bind(&m, "mallory"), 0x0Du);
    ASSERT_TRUE(m.send(0x04, 8, submit_body("4670001", "still sneaky")));
    auto r2 = m.read_cmd(0x80000004);
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(r2->status, 0x04u);
    EXPECT_EQ(r2->seq, 8u);

    ASSERT_TRUE(centre_->wait_pdus(0x09, 1));
    EXPECT_EQ(centre_->pdus(0x09).size(), 1u);  // the unbound client never reached the centre
    EXPECT_TRUE(centre_->pdus(0x04).empty());
}

// A client that writes its first request in the same write as its bind
// (npm smpp does): the request waits for the bind's answer and follows it,
// relayed to the centre once the centre has accepted the bind, refused
// with status 4 (the centre never sees it) once it has refused it.
TEST_F(SmppProxyRoad, ARequestWrittenWithTheBindFollowsTheBindsAnswer) {
    ASSERT_TRUE(start({"--refuse", "mallory=13"}));
    const struct {
        std::string user;
        uint32_t bind_status;
        uint32_t submit_status;
        std::string id;
    } cases[] = {{"alice", 0, 0, "mc5000"}, {"mallory", 0x0D, 0x04, ""}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.user);
        RawClient c;
        ASSERT_TRUE(c.connect(in_port_));
        ASSERT_TRUE(c.send(zavtest::smpp_frame(0x09, 1, bind_body(k.user, "pw-" + k.user)) +
                           zavtest::smpp_frame(0x04, 2, submit_body("4670001", "with the bind " + k.user, 0))));
        // What comes, in the order it comes (an enquire_link of the
        // gateway's is answered and skipped).
        auto next = [&c] {
            for (;;) {
                auto p = c.read();
                if (p == nullptr || p->cmd != 0x15) return p;
                c.send(0x80000015, p->seq, "");
            }
        };
        auto b = next();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->cmd, 0x80000009u);
        EXPECT_EQ(b->seq, 1u);
        EXPECT_EQ(b->status, k.bind_status);
        auto r = next();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cmd, 0x80000004u);
        EXPECT_EQ(r->seq, 2u);
        EXPECT_EQ(r->status, k.submit_status);
        if (!k.id.empty()) {
            EXPECT_EQ(r->body, cstr(k.id));
        }
    }
    // The centre got the accepted client's submission, and only that.
    ASSERT_TRUE(centre_->wait_pdus(0x04, 1));
    const auto submits = centre_->pdus(0x04);
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(zavtest::peer_field(submits[0], "body"), lower(hex(submit_body("4670001", "with the bind alice", 0))));
}

// A bind the centre refuses for good (wrong password 0x0E, system id 0x0F,
// system type 0x53) reaches the client with the centre's status and the
// client's own sequence number, and only then does the session end.
TEST_F(SmppProxyRoad, AFatalBindRefusalIsAnsweredBeforeTheSessionEnds) {
    ASSERT_TRUE(start({"--refuse", "pw=14", "--refuse", "sysid=15", "--refuse", "systype=83", "--refuse", "other=13"}));
    const struct {
        std::string user;
        uint32_t status;
        bool ends;
    } cases[] = {{"pw", 0x0E, true}, {"sysid", 0x0F, true}, {"systype", 0x53, true}, {"other", 0x0D, false}};
    uint32_t seq = 40;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.user);
        RawClient c;
        std::unique_ptr<zavtest::SmppRawPdu> r;
        // A client that finds no partner free in time is closed before its
        // bind is relayed, and tries again.  A bind the centre read is
        // always answered.
        for (auto end = Clock::now() + 20s; r == nullptr && Clock::now() < end;) {
            const size_t relayed = centre_->pdus(0x09).size();
            c.close();
            ++seq;
            ASSERT_TRUE(c.connect(in_port_));
            ASSERT_TRUE(c.send(0x09, seq, bind_body(k.user, "pw")));
            r = c.read_cmd(0x80000009);
            if (r == nullptr) {
                ASSERT_EQ(centre_->pdus(0x09).size(), relayed) << "the centre read the bind, the client has no answer";
                std::this_thread::sleep_for(100ms);
            }
        }
        ASSERT_NE(r, nullptr) << "no answer to the refused bind";
        EXPECT_EQ(r->seq, seq);
        EXPECT_EQ(r->status, k.status);
        if (k.ends) {
            EXPECT_TRUE(c.closed());
        } else {
            // The session stays for another try: its enquire_link is answered.
            ASSERT_TRUE(c.send(0x15, seq + 100, ""));
            auto e = c.read_cmd(0x80000015);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->seq, seq + 100);
        }
    }
}

// A bind the centre refuses for good with requests written behind it in
// the same write: the client gets the refusal, then each request refused
// with status 4 under its own sequence number, in order and once, and the
// session ends at once; its partner instance serves the next client's
// first try.
TEST_F(SmppProxyRoad, AFatalBindAnswersTheRequestsBehindItAndFreesThePartnerAtOnce) {
    ASSERT_TRUE(start({"--refuse", "mallory=14"}, 1));
    uint32_t seq = 1;
    for (int n : {1, 2, 5}) {
        SCOPED_TRACE(n);
        RawClient m;
        ASSERT_TRUE(m.connect(in_port_));
        const uint32_t bind_seq = seq++;
        std::string bytes = zavtest::smpp_frame(0x09, bind_seq, bind_body("mallory", "wrong"));
        std::vector<uint32_t> submits;
        for (int i = 0; i < n; i++) {
            submits.push_back(seq);
            bytes += zavtest::smpp_frame(0x04, seq++, submit_body("4670001", "behind the bind", 0));
        }
        ASSERT_TRUE(m.send(bytes));
        auto b = m.read();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->cmd, 0x80000009u);
        EXPECT_EQ(b->seq, bind_seq);
        EXPECT_EQ(b->status, 0x0Eu);
        for (uint32_t want : submits) {
            auto r = m.read();
            ASSERT_NE(r, nullptr) << "no answer to the request " << want;
            EXPECT_EQ(r->cmd, 0x80000004u);
            EXPECT_EQ(r->seq, want);
            EXPECT_EQ(r->status, 0x04u);
        }
        EXPECT_TRUE(m.closed_silently());

        RawClient a;
        ASSERT_EQ(bind(&a, "alice", seq++), 0u);
        ASSERT_TRUE(a.send(0x04, seq, submit_body("4670001", "after mallory", 0)));
        auto r = a.read_cmd(0x80000004);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->seq, seq++);
        EXPECT_EQ(r->status, 0u);
        ASSERT_TRUE(a.send(0x06, seq, ""));
        auto u = a.read_cmd(0x80000006);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->seq, seq++);
    }
    // Nothing the refused client wrote reached the centre.
    ASSERT_TRUE(centre_->wait_pdus(0x04, 3));
    for (const auto &p : centre_->pdus(0x04))
        EXPECT_EQ(zavtest::peer_field(p, "body").find(lower(hex("behind the bind"))), std::string::npos);
}

// One partner instance: a client that comes as soon as the session before
// it has ended (by its unbind, by its close, by a bind the centre refused
// for good) is served on its first try, never closed unanswered while the
// instance is still being given back.
TEST_F(SmppProxyRoad, AClientRightAfterASessionEndsIsServed) {
    ASSERT_TRUE(start({"--refuse", "mallory=14"}, 1));
    enum class End { kUnbind, kClose, kRefused };
    const struct {
        const char *name;
        End end;
    } cases[] = {{"unbind", End::kUnbind}, {"close", End::kClose}, {"refused bind", End::kRefused}};
    // Each session's bind comes right after the end of the one before.
    uint32_t seq = 1;
    for (int round = 0; round < 3; round++) {
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(k.name) + " round " + std::to_string(round));
            RawClient c;
            if (k.end == End::kRefused) {
                EXPECT_EQ(bind(&c, "mallory", seq++), 0x0Eu);
                EXPECT_TRUE(c.closed());
                continue;
            }
            ASSERT_EQ(bind(&c, "alice", seq++), 0u);
            if (k.end == End::kUnbind) {
                ASSERT_TRUE(c.send(0x06, seq, ""));
                auto u = c.read_cmd(0x80000006);
                ASSERT_NE(u, nullptr);
                EXPECT_EQ(u->seq, seq++);
            }
            c.close();
        }
    }
}

// Either side dropping its session ends the pair: the other side's session
// ends too, nothing unanswered is acknowledged, and the instance serves the
// next client (once the outgoing connector's retry delay after a lost
// connection, made short here, has passed).
TEST_F(SmppProxyRoad, ADropOnEitherSideEndsThePairAndFreesTheInstance) {
    ASSERT_TRUE(start({"--drop-at", "2"}, 1, "RETRYTIME=1\n"));
    {
        RawClient c;
        ASSERT_EQ(bind(&c, "alice"), 0u);
        ASSERT_TRUE(c.send(0x04, 1, submit_body("4670001", "one", 0)));
        auto r = c.read_cmd(0x80000004);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->status, 0u);
        // The centre drops the session on this one without answering.
        ASSERT_TRUE(c.send(0x04, 2, submit_body("4670001", "two", 0)));
        auto lost = c.read_cmd(0x80000004, 10000);
        EXPECT_TRUE(lost == nullptr || lost->status != 0) << "acknowledged a message the centre never took";
        EXPECT_TRUE(c.closed());
    }
    ASSERT_TRUE(centre_->wait_closed(1));
    {
        // The client drops: the centre's session goes with it.
        RawClient c;
        ASSERT_EQ(bind_when_free(&c, "bob"), 0u);
        c.close();
        ASSERT_TRUE(centre_->wait_closed(2));
    }
    RawClient again;
    EXPECT_EQ(bind_when_free(&again, "carol"), 0u);
}

// A bind the centre never answers: once the partner's session gives up
// (its idle time-out), the client is told its bind failed, the request it
// wrote behind the bind is refused after that, and the pair ends on both
// sides.  (The outgoing connector then holds for its retry delay, as after
// any centre that does not answer.)
TEST_F(SmppProxyRoad, AnUnansweredBindEndsThePair) {
    ASSERT_TRUE(start({"--silent", "carl"}, 1, "IDLETIMEOUT=2\n"));
    RawClient c;
    ASSERT_TRUE(c.connect(in_port_));
    ASSERT_TRUE(c.send(zavtest::smpp_frame(0x09, 3, bind_body("carl", "pw")) +
                       zavtest::smpp_frame(0x04, 4, submit_body("4670001", "behind the bind", 0))));
    auto r = c.read_cmd(0x80000009, 30000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->seq, 3u);
    EXPECT_NE(r->status, 0u);
    auto s = c.read();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->cmd, 0x80000004u);
    EXPECT_EQ(s->seq, 4u);
    EXPECT_EQ(s->status, 0x04u);
    EXPECT_TRUE(c.closed_silently());
    EXPECT_TRUE(centre_->wait_closed(1));
}

// An independent client (Net::SMPP, tests/data/smpp_client.pl) through the
// proxy: its bind is the centre's to accept, its messages are answered with
// the centre's ids and the centre's receipts reach it.
TEST_F(SmppProxyRoad, AnIndependentClientBindsSubmitsAndGetsItsReceipts) {
    ASSERT_TRUE(start({}));
    const std::string in = dir_.write("client.submits", "dest=4670001\tdata_coding=0\tesm_class=0\tregistered_delivery=1\tsm=" +
                                                            zavtest::hexstr("first") +
                                                            "\ndest=4670002\tdata_coding=0\tesm_class=0\tregistered_delivery=1\tsm=" +
                                                            zavtest::hexstr("second") + "\n");
    zavtest::PerlPeer client("smpp_client.pl",
                             {"--port", std::to_string(in_port_), "--user", "erin", "--password", "pw-erin", "--submits",
                              in, "--record", dir_.file("client.rec"), "--receipts", "2", "--timeout", "60"},
                             dir_.file("client.out"));
    ASSERT_TRUE(client.start());
    EXPECT_EQ(client.wait(std::chrono::milliseconds(90000)), 0) << client.output();
    const auto recs = zavtest::read_peer_records(dir_.file("client.rec"));
    const auto binds = zavtest::peer_records_of_kind(recs, "bind");
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(zavtest::peer_field(binds[0], "status"), "0");
    const auto resps = zavtest::peer_records_of_kind(recs, "submit_resp");
    ASSERT_EQ(resps.size(), 2u);
    EXPECT_EQ(zavtest::peer_field(resps[0], "id"), "mc5000");
    EXPECT_EQ(zavtest::peer_field(resps[1], "id"), "mc5001");
    EXPECT_EQ(zavtest::peer_records_of_kind(recs, "deliver").size(), 2u);
    ASSERT_TRUE(centre_->wait_pdus(0x09, 1));
    EXPECT_NE(zavtest::peer_field(centre_->pdus(0x09).front(), "body").find(lower(hex(cstr("erin") + cstr("pw-erin")))),
              std::string::npos);
    EXPECT_TRUE(centre_->wait_pdus(0x80000005, 2));
}

}  // namespace
