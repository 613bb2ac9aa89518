// The GSM modem connector against a GSM modem of the tests' own on a
// pseudo-terminal: the preparation (echo, storage, PDU mode, a device that
// stops answering, a locked device), a message sent as a PDU and checked
// byte for byte, the service-centre address forms, every outcome of a
// send, a long message in parts, the poll (hand-over, deletion, the limit
// of a poll, a hand-over that fails for now, TPDUs whose lengths lie,
// status reports) and a line that hangs up.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "base/charset.h"
#include "base/lockfile.h"
#include "drivers/gsm.h"
#include "drivers/modem.h"
#include "drivers/modemsim.h"
#include "engine/connectorplugin.h"
#include "engine/connectorsend.h"
#include "engine/lineproto.h"
#include "engine/recode.h"
#include "model/tpdu.h"
#include "support/engine_seams.h"
#include "support/file_env.h"
#include "support/tmpdir.h"

extern char **environ;

namespace {

using namespace linetest;
using modemsim::Modem;
using modemsim::Stored;

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

// "Hello" from or to +46701234567.
const std::string kDest = "46701234567";
const std::string kSubmitHello = "11000B916407214365F70000A705C8329BFD06";
const std::string kDeliverHello = "04" "0B916407214365F7" "00" "00" "32105021000000" "05" "C8329BFD06";

// An SMS-DELIVER of the text (lower-case letters and digits only) with the
// service-centre field "00" in front.
std::string deliver(const std::string &text) {
    std::vector<char> hex(2 * text.size() + 2);
    gsm_encode(text.data(), hex.data(), static_cast<int>(text.size()), 0);
    char udl[3];
    snprintf(udl, sizeof udl, "%02X", static_cast<unsigned>(text.size()));
    return "00" "04" "0B916407214365F7" "00" "00" "32105021000000" + std::string(udl) + hex.data();
}

struct Received {
    std::string source;
    std::string text;
};

std::mutex g_received_mutex;
std::vector<Received> g_received;
std::atomic<int> g_intake_result{0};

int record_received(connectorchild_t *, QE *qe, qeid_t *) {
    const int rc = g_intake_result.load();
    if (rc == 0) {
        std::lock_guard<std::mutex> l(g_received_mutex);
        g_received.push_back({option_text(qe, ZRP_KEY_SOURCEADDR), option_text(qe, ZRP_KEY_MESSAGE)});
    }
    qe_free0(qe);
    return rc;
}

std::vector<Received> received() {
    std::lock_guard<std::mutex> l(g_received_mutex);
    return g_received;
}

class Gsm : public Sessions {
protected:
    void SetUp() override {
        Sessions::SetUp();
        zavtest::engine_seams().connector_handle_received = record_received;
        {
            std::lock_guard<std::mutex> l(g_received_mutex);
            g_received.clear();
        }
        g_intake_result = 0;
        lockfile_set_dir(locks_.path().c_str());
        ASSERT_TRUE(sim_.ok());
        c_ = connector_create("gsm");
        c_->type = 2;
        c_->conntype = 2;
        c_->protocol = PROTOCOL_GSM;
        c_->instances = 1;
        gsm_func_setup(c_);
        connector_add(c_);
        cc_ = threadless_child(c_);
        ASSERT_NE(cc_, nullptr);
        cc_->FD->line = strdup(sim_.path().c_str());
        ct_ = connectorthread_create(cc_);
    }
    void TearDown() override {
        modem_disconnect(cc_, 0);
        connectorthread_free(ct_);
        modem_set_timescale(100);
        lockfile_set_dir(nullptr);
        for (pid_t pid : spawned_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        Sessions::TearDown();
    }

    // Connection failures reported, by status.
    static std::vector<int> failures() {
        std::vector<int> out;
        for (const Record &r : journal().take([](const Record &r) { return r.what == "fail"; }))
            out.push_back(r.code);
        return out;
    }
    // A part of a message to kDest, as the engine hands it over.
    static qepdu_t *part(QE *qe, const std::string &text, int seqno = 1) {
        qepdu_t *pdu = qepdu_create();
        pdu->qe = qe;
        pdu->seqno = seqno;
        pdu->charcode = CHARCODE_GSM7;
        vbuf_append(&pdu->destaddr, kDest.c_str());
        vbuf_append(&pdu->msg, text.c_str());
        return pdu;
    }
    static QE *message() {
        QE *qe = qe_create();
        qe_option_add(qe, ZRP_KEY_DESTADDR, kDest.c_str());
        qe_option_addint(qe, ZRP_KEY_DESTADDRTON, 1);
        qe_option_addint(qe, ZRP_KEY_DESTADDRNPI, 1);
        return qe;
    }
    // gsm_send of one part; the part is freed whatever happened.
    int send(QE *qe, const std::string &text) {
        qepdu_t *pdu = part(qe, text);
        const int rc = gsm_send(ct_, pdu);
        if (rc != 0) qepdu_free(pdu);
        return rc;
    }
    void ready() {
        ASSERT_EQ(gsm_init(ct_), 0);
        ct_->state = OQATHREADSTATE_BOUND;
    }
    void lock_from_elsewhere() {
        pid_t pid = 0;
        char arg0[] = "sleep", arg1[] = "30";
        char *argv[] = {arg0, arg1, nullptr};
        ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
        spawned_.push_back(pid);
        char content[16];
        snprintf(content, sizeof content, "%10ld\n", static_cast<long>(pid));
        std::ofstream(locks_.file("LCK.." + sim_.path().substr(sim_.path().rfind('/') + 1))) << content;
    }
    std::vector<std::string> after_open() const {
        auto all = sim_.commands();
        // The modem line's own AT and initialisation come first.
        return std::vector<std::string>(all.begin() + std::min<size_t>(2, all.size()), all.end());
    }

    zavtest::TmpDir locks_;
    Modem sim_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
    std::vector<pid_t> spawned_;
};

TEST_F(Gsm, PreparationPerStorage) {
    struct Case {
        const char *store;
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {nullptr, {"ATE0", "AT+CMGF=0"}},
        {"ME", {"ATE0", "AT+CPMS=\"ME\",\"ME\"", "AT+CMGF=0"}},
        {"SM", {"ATE0", "AT+CPMS=\"SM\",\"SM\",\"SM\"", "AT+CMGF=0"}},
        {"XX", {"ATE0", "AT+CMGF=0"}},
    };
    size_t seen = 2;
    for (const Case &c : cases) {
        free(c_->gsmstore);
        c_->gsmstore = c.store != nullptr ? strdup(c.store) : nullptr;
        // The device still echoes: ATE0 is answered by its echo and OK.
        sim_.echo(true);
        EXPECT_EQ(gsm_init(ct_), 0) << (c.store != nullptr ? c.store : "(none)");
        auto all = sim_.commands();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(seen), all.end()), c.commands);
        seen = all.size();
    }
    EXPECT_EQ(cc_getstate(cc_), OQATHREADSTATE_BOUND);
    EXPECT_TRUE(failures().empty());
}

TEST_F(Gsm, PreparationFailures) {
    modem_set_timescale(5);
    {
        SCOPED_TRACE("PDU mode refused");
        sim_.answer("AT+CMGF=0", {"ERROR"});
        EXPECT_EQ(gsm_init(ct_), -1);
        EXPECT_EQ(failures(), (std::vector<int>{3}));
    }
    journal().clear();
    {
        SCOPED_TRACE("a modem that stops answering");
        sim_.silent(true);
        EXPECT_EQ(gsm_init(ct_), -1);
        EXPECT_EQ(failures(), (std::vector<int>{2}));
        EXPECT_EQ(sim_.count("ATE0"), 1u + 4u);
    }
}

TEST_F(Gsm, LockedDeviceIsAConnectFailure) {
    lock_from_elsewhere();
    EXPECT_EQ(gsm_init(ct_), -1);
    EXPECT_EQ(failures(), (std::vector<int>{1}));
    EXPECT_TRUE(sim_.commands().empty());
}

TEST_F(Gsm, MessageSentAsPduByteForByte) {
    ready();
    modem_set_timescale(30);
    struct Case {
        const char *sca;  // SCAADDR, or null
        bool nosca;
        std::string prefix;
    };
    const Case cases[] = {
        {"12345", false, "04912143F5"},
        {"4670000000", false, "0691" "6407000000"},
        {nullptr, false, "00"},
        {"12345", true, ""},
    };
    for (const Case &c : cases) {
        for (int key : {ZRP_KEY_SCAADDR, ZRP_KEY_SCAADDRTON, ZRP_KEY_SCAADDRNPI}) connector_option_delete(c_, key);
        if (c.sca != nullptr) {
            connector_option_add(c_, ZRP_KEY_SCAADDR, c.sca);
            connector_option_add(c_, ZRP_KEY_SCAADDRTON, "1");
            connector_option_add(c_, ZRP_KEY_SCAADDRNPI, "1");
        }
        if (c.nosca)
            connector_setflags(c_, 0, CF0_GSMNOSCA);
        else
            connector_clearflags(c_, 0, CF0_GSMNOSCA);
        QE *qe = message();
        EXPECT_EQ(send(qe, "Hello"), 0);
        ASSERT_FALSE(sim_.pdus().empty());
        EXPECT_EQ(sim_.pdus().back(), c.prefix + kSubmitHello);
        // The TPDU's octets, whatever the service-centre part.
        EXPECT_EQ(sim_.commands().back(), "AT+CMGS=19");
        // The device's reference, for its status report.
        EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_SMSCID, -1), static_cast<int>(sim_.pdus().size()));
        qe_free0(qe);
    }
}

TEST_F(Gsm, SendOutcomes) {
    ready();
    modem_set_timescale(20);
    struct Case {
        const char *name;
        std::vector<std::string> cmgs_answer;  // answer to AT+CMGS (">" the prompt)
        std::vector<std::string> result;       // after the PDU
        std::vector<std::string> unsolicited;
        int rc;
        bool pdu_written;
    };
    const Case cases[] = {
        {"accepted", {">"}, {"+CMGS: 7", "OK"}, {}, 0, true},
        {"CMS error", {">"}, {"+CMS ERROR: 500"}, {}, 13, true},
        {"CMS error 38", {">"}, {"+CMS ERROR: 38"}, {}, 13, true},
        {"error", {">"}, {"ERROR"}, {}, 13, true},
        {"no OK after the reference", {">"}, {"+CMGS: 7", "ERROR"}, {}, 13, true},
        {"refused before the PDU", {"ERROR"}, {}, {}, 13, false},
        {"noise between", {">"}, {"+CMGS: 8", "OK"}, {"RING", "+CMTI: \"SM\",3", "^BOOT:1", "CONNECTED"}, 0, true},
        {"nothing after the PDU", {">"}, {"+CMGS: 9"}, {}, 13, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_.answer("AT+CMGS=", c.cmgs_answer);
        if (c.pdu_written) sim_.send_results({c.result});
        sim_.unsolicited(c.unsolicited);
        const size_t before = sim_.pdus().size();
        QE *qe = message();
        EXPECT_EQ(send(qe, "Hello"), c.rc);
        EXPECT_EQ(sim_.pdus().size(), before + (c.pdu_written ? 1 : 0));
        qe_free0(qe);
        // Whatever is left over is read away before the next case.
        deadline_t d;
        modem_deadline(5, &d);
        while (mread_message(cc_->FD, &d) == 0) {
        }
    }
}

TEST_F(Gsm, SlowAnswerIsWaitedFor) {
    ready();
    sim_.delay(std::chrono::milliseconds(1500));
    QE *qe = message();
    EXPECT_EQ(send(qe, "Hello"), 0);
    qe_free0(qe);
}

TEST_F(Gsm, ModemThatStopsAnsweringFailsTheSend) {
    ready();
    // A hundredth of the usual limits: the send ends at a fraction of the
    // bound, and one that waited for an unscaled limit would pass it.
    modem_set_timescale(1);
    sim_.silent(true);
    QE *qe = message();
    const auto start = Clock::now();
    EXPECT_EQ(send(qe, "Hello"), 13);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
    qe_free0(qe);
}

TEST_F(Gsm, LongMessageInParts) {
    ready();
    c_->messagelength = 160;
    c_->longmessage = 4;
    c_->supported_output_encodings = ZRP_ENCODING_GSM_DEFAULT;
    std::string text;
    for (int i = 0; i < 200; i++) text.push_back(static_cast<char>('a' + i % 26));
    QE *qe = message();
    qe_option_add(qe, ZRP_KEY_MESSAGE, text.c_str());
    qe_option_addint(qe, ZRP_KEY_CHARCODE, CHARCODE_GSM7);
    int event = 0;
    vbuf_t err;
    vbuf_init0(&err);
    ASSERT_EQ(connector_send(ct_, qe, &event, &err), 0) << vbuf_tostring(&err);
    vbuf_freeptr(&err);
    const auto pdus = sim_.pdus();
    ASSERT_EQ(pdus.size(), 2u);
    std::string joined;
    int ref = -1;
    for (size_t i = 0; i < pdus.size(); i++) {
        // "00" service centre, then a SUBMIT with a user data header.
        ASSERT_EQ(pdus[i].substr(0, 4), "0051");
        QE *back = gsm_unpack_tpdu2("test", pdus[i].data() + 2, static_cast<int>(pdus[i].size()) - 2, 0);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(option_text(back, ZRP_KEY_DESTADDR), kDest);
        vbuf_t h;
        vbuf_init0(&h);
        ASSERT_NE(back->udh, nullptr);
        udh_generate(back->udh, &h);
        const std::string udh(vbuf_tostring(&h), vbuf_length(&h));
        vbuf_freeptr(&h);
        // The concatenation element: reference, count, sequence.
        ASSERT_EQ(udh.size(), 6u);
        EXPECT_EQ(udh.substr(0, 3), std::string("\x05\x00\x03", 3));
        if (ref < 0) ref = static_cast<unsigned char>(udh[3]);
        EXPECT_EQ(static_cast<unsigned char>(udh[3]), ref);
        EXPECT_EQ(udh[4], 2);
        EXPECT_EQ(udh[5], static_cast<char>(i + 1));
        joined += option_text(back, ZRP_KEY_MESSAGE);
        qe_free0(back);
        const std::string cmgs = "AT+CMGS=" + std::to_string(pdus[i].size() / 2 - 1);
        EXPECT_EQ(sim_.count(cmgs), 1u) << cmgs;
    }
    EXPECT_EQ(joined, text);
    qe_free0(qe);
}

TEST_F(Gsm, PollHandsOverAndDeletes) {
    ready();
    const std::string hello = "00" + kDeliverHello;
    // Stored unread, read, unsent and sent.
    sim_.store({{1, 0, hello}, {2, 1, deliver("second")}, {3, 2, "00" + kSubmitHello}, {4, 3, "00" + kSubmitHello}});
    // A new-message indication in the middle of the listing is passed over.
    sim_.listing_extras({"+CMTI: \"SM\",5"});
    gsm_poll(ct_, nullptr);
    const auto got = received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].source, kDest);
    EXPECT_EQ(got[0].text, "Hello");
    EXPECT_EQ(got[1].text, "second");
    for (const char *del : {"AT+CMGD=1", "AT+CMGD=2", "AT+CMGD=3", "AT+CMGD=4"}) EXPECT_EQ(sim_.count(del), 1u) << del;
    EXPECT_TRUE(sim_.stored().empty());
    // The whole preparation before the listing, every poll.
    EXPECT_EQ(after_open().front(), "ATE0");
    EXPECT_EQ(sim_.count("AT+CMGF=0"), 2u);
}

TEST_F(Gsm, PollTakesAtMostAHundred) {
    ready();
    std::vector<Stored> many;
    for (int i = 1; i <= 120; i++) many.push_back({i, 0, deliver(std::string("m").append(std::to_string(i)))});
    sim_.store(many);
    gsm_poll(ct_, nullptr);
    EXPECT_EQ(received().size(), 100u);
    const auto left = sim_.stored();
    ASSERT_EQ(left.size(), 20u);
    EXPECT_EQ(left.front().index, 101);
    gsm_poll(ct_, nullptr);
    EXPECT_EQ(received().size(), 120u);
    EXPECT_TRUE(sim_.stored().empty());
}

TEST_F(Gsm, MessageNotTakenStaysInTheDevice) {
    ready();
    sim_.store({{7, 0, deliver("keepme")}});
    g_intake_result = 17;  // the queue is full for now
    gsm_poll(ct_, nullptr);
    EXPECT_EQ(sim_.count("AT+CMGD=7"), 0u);
    EXPECT_EQ(sim_.stored().size(), 1u);
    g_intake_result = 0;
    gsm_poll(ct_, nullptr);
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].text, "keepme");
    EXPECT_EQ(sim_.count("AT+CMGD=7"), 1u);
    // Refused for good (empty): deleted without being taken.
    sim_.store({{8, 0, deliver("x")}});
    g_intake_result = 11;
    gsm_poll(ct_, nullptr);
    EXPECT_EQ(sim_.count("AT+CMGD=8"), 1u);
}

// The receive filters see each message before the intake: a refusal
// deletes it from the device without handing it over, a busy answer (a
// plugin that did not answer in time) keeps it for the next poll.
TEST_F(Gsm, ReceiveFiltersJudgeEachMessageBeforeTheIntake) {
    static std::atomic<int> answer{0};
    static std::atomic<int> asked{0};
    zavtest::engine_seams().connector_plugin = [](connectorchild_t *, int hook, QE *, pluginresponse_t **) {
        EXPECT_EQ(hook, PLUGIN_HOOK_BEFORE_RECEIVE);
        asked++;
        return answer.load();
    };
    ready();
    const struct {
        int answer;
        bool kept;
    } cases[] = {{6, false}, {-1, false}, {17, true}, {0, false}};
    int index = 1;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.answer);
        answer = k.answer;
        asked = 0;
        sim_.store({{index, 0, deliver("judged")}});
        const size_t before = received().size();
        gsm_poll(ct_, nullptr);
        EXPECT_EQ(asked.load(), 1);
        EXPECT_EQ(received().size(), before + (k.answer == 0 ? 1 : 0));
        EXPECT_EQ(sim_.count("AT+CMGD=" + std::to_string(index)), k.kept ? 0u : 1u);
        EXPECT_EQ(sim_.stored().size(), k.kept ? 1u : 0u);
        index++;
    }
}

TEST_F(Gsm, ListingEntriesThatDoNotParse) {
    ready();
    const std::string lying_udl = "00" "04" "0B916407214365F7" "00" "00" "32105021000000" "FF" "C8329BFD06";
    const std::string lying_oa = "00" "04" "FF916407214365F7" "00" "00";
    const std::string lying_sca = "FF" + kDeliverHello;
    sim_.store({{1, 0, lying_udl}, {2, 0, lying_oa}, {3, 0, lying_sca}, {4, 0, "XYZ"}, {5, 0, "00" + kDeliverHello}});
    gsm_poll(ct_, nullptr);
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].text, "Hello");
    // Undecodable entries would block the storage for ever: they go.
    EXPECT_TRUE(sim_.stored().empty());
}

TEST_F(Gsm, ListingRefused) {
    ready();
    sim_.store({{1, 0, "00" + kDeliverHello}});
    sim_.answer("AT+CMGL=4", {"ERROR"});
    gsm_poll(ct_, nullptr);
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(sim_.count("AT+CMGD"), 0u);
}

TEST(GsmStatusReport, Parse) {
    struct Case {
        std::string hex;
        bool sca;
        bool ok;
        int reference;
        std::string recipient;
        int status;
    };
    // fo 06, MR 2A, RA 11 digits international, SCTS, DT, ST.
    const std::string report = "06" "2A" "0B916407214365F7" "32105021000000" "32105021100000" "00";
    const Case cases[] = {
        {report, false, true, 0x2A, kDest, 0},
        {"07911326040000F0" + report, true, true, 0x2A, kDest, 0},
        {report.substr(0, report.size() - 2) + "46", false, true, 0x2A, kDest, 0x46},
        {report.substr(0, report.size() - 2), false, false, 0, "", 0},  // no TP-ST
        {"06" "2A" "FF91" "6407", false, false, 0, "", 0},          // address longer than the TPDU
        {"04" + report.substr(2), false, false, 0, "", 0},        // a DELIVER
        {"FF" + report, true, false, 0, "", 0},                   // service centre past the end
        {report + "0", false, false, 0, "", 0},                   // odd length
        {"", false, false, 0, "", 0},
    };
    for (const Case &c : cases) {
        gsm_status_report_t r;
        // Exactly the text's bytes, so that a read past them is caught.
        std::vector<char> exact(c.hex.begin(), c.hex.end());
        EXPECT_EQ(gsm_parse_status_report(exact.data(), static_cast<int>(exact.size()), c.sca, &r), c.ok) << c.hex;
        if (!c.ok) continue;
        EXPECT_EQ(r.reference, c.reference);
        EXPECT_EQ(r.recipient, c.recipient);
        EXPECT_EQ(r.status, c.status);
    }
    EXPECT_EQ(gsm_report_status(0x00), ZRP_STATUS_DELIVERED);
    EXPECT_EQ(gsm_report_status(0x20), ZRP_STATUS_INPROCESS);
    EXPECT_EQ(gsm_report_status(0x46), ZRP_STATUS_FAILED);
}

// The instance loop on the test's thread: prepare, poll, send what is
// queued until a send fails, then (the queue empty) end and give the line
// up.
struct Ended {
    std::string id;
    int status;
    bool acked;
};
std::deque<QE *> g_queue;
std::vector<Ended> g_ended;

// The engine's after-send hook: what became of each message, in g_ended.
void record_ended() {
    zavtest::engine_seams().connector_after_send = [](connectorthread_t *, QE *qe, int, int status, const char *,
                                                 int flags) {
        g_ended.push_back({qe_id_s(qe), status, (flags & AFTERSEND_ACKED) != 0});
        qe_free0(qe);
    };
}

TEST_F(Gsm, InstanceLoopPollsAndSends) {
    zavtest::engine_seams().ct_getqeorwait = [](connectorthread_t *ct, int, domaininfo_t **) -> QE * {
        if (g_queue.empty()) {
            cc_setflags(ct->cc, CCF_TERMINATE);
            return nullptr;
        }
        QE *qe = g_queue.front();
        g_queue.pop_front();
        return qe;
    };
    record_ended();
    g_ended.clear();
    c_->pollreceive = 1;
    c_->supported_output_encodings = ZRP_ENCODING_GSM_DEFAULT;
    for (const char *id : {"11", "12", "13"}) {
        QE *qe = message();
        qe_option_add(qe, ZRP_KEY_ID, id);
        qe_option_add(qe, ZRP_KEY_MESSAGE, "Hello");
        qe_option_addint(qe, ZRP_KEY_CHARCODE, CHARCODE_GSM7);
        g_queue.push_back(qe);
    }
    sim_.store({{1, 0, "00" + kDeliverHello}});
    // The second message is refused: the pass ends there, the third goes
    // in the next pass.
    sim_.send_results({{}, {"+CMS ERROR: 500"}});
    modem_set_timescale(30);
    EXPECT_EQ(gsm_serve(ct_), 0);
    ASSERT_EQ(g_ended.size(), 3u);
    EXPECT_EQ(g_ended[0].id, "11");
    EXPECT_TRUE(g_ended[0].acked);
    EXPECT_EQ(g_ended[1].id, "12");
    EXPECT_EQ(g_ended[1].status, 13);
    EXPECT_FALSE(g_ended[1].acked);
    EXPECT_EQ(g_ended[2].id, "13");
    EXPECT_TRUE(g_ended[2].acked);
    for (const std::string &pdu : sim_.pdus()) EXPECT_EQ(pdu, "00" + kSubmitHello);
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].text, "Hello");
    EXPECT_TRUE(sim_.stored().empty());
    // The line and its lock are given up at the end.
    EXPECT_EQ(cc_->FD->fb, nullptr);
    EXPECT_TRUE(zavtest::TmpDir::read(locks_.file("LCK.." + sim_.path().substr(sim_.path().rfind('/') + 1))).empty());
}

// The line's stream is gone when a message is taken for it (closed for
// being idle, say): the loop opens the device again and sends, and when
// the device cannot be opened the message goes back to its queue instead
// of failing on a line it never reached.
std::vector<std::string> g_put_back;
Modem *g_sim = nullptr;
connectorchild_t *g_cc = nullptr;
bool g_device_gone = false;

TEST_F(Gsm, AMessageForALineWithoutStreamReopensItOrGoesBack) {
    modem_install();
    zavtest::engine_seams().ct_getqeorwait = [](connectorthread_t *ct, int, domaininfo_t **) -> QE * {
        if (g_queue.empty()) {
            cc_setflags(ct->cc, CCF_TERMINATE);
            return nullptr;
        }
        connector_disconnect(ct->cc);
        if (g_device_gone) g_sim->hangup();
        QE *qe = g_queue.front();
        g_queue.pop_front();
        return qe;
    };
    record_ended();
    // Nothing else is queued: once the message is back the loop may end.
    zavtest::engine_seams().connector_requeue = [](connector_t *, QE *qe) {
        g_put_back.push_back(qe_id_s(qe));
        qe_free0(qe);
        cc_setflags(g_cc, CCF_TERMINATE);
        return 0;
    };
    const struct {
        const char *what;
        bool device_gone;
        size_t sent, put_back;
    } cases[] = {
        {"device still there: opened again, sent", false, 1, 0},
        {"device gone: back to the queue", true, 0, 1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        g_ended.clear();
        g_put_back.clear();
        g_sim = &sim_;
        g_cc = cc_;
        g_device_gone = k.device_gone;
        c_->supported_output_encodings = ZRP_ENCODING_GSM_DEFAULT;
        ready();
        QE *qe = message();
        qe_option_add(qe, ZRP_KEY_ID, "21");
        qe_option_add(qe, ZRP_KEY_MESSAGE, "Hello");
        qe_option_addint(qe, ZRP_KEY_CHARCODE, CHARCODE_GSM7);
        g_queue.push_back(qe);
        const size_t before = sim_.pdus().size();
        EXPECT_EQ(gsm_serve(ct_), 0);
        EXPECT_EQ(g_ended.size(), k.sent);
        for (const Ended &e : g_ended) EXPECT_TRUE(e.acked);
        EXPECT_EQ(g_put_back.size(), k.put_back);
        EXPECT_EQ(sim_.pdus().size() - before, k.sent);
        cc_clearflags(cc_, CCF_TERMINATE);
    }
}

TEST_F(Gsm, LineThatHangsUp) {
    ready();
    sim_.hangup();
    // Ten times the usual limits: a send that waited for one would take far
    // longer than the bound.
    modem_set_timescale(1000);
    QE *qe = message();
    const auto start = Clock::now();
    EXPECT_EQ(send(qe, "Hello"), 13);
    qe_free0(qe);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 30.0);
    modem_set_timescale(100);
    // Preparing again finds the line gone: the device cannot be opened.
    journal().clear();
    EXPECT_EQ(gsm_init(ct_), -1);
    EXPECT_EQ(failures(), (std::vector<int>{1}));
}

}  // namespace
