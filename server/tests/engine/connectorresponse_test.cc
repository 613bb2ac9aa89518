// Where a sent message ends: the retry scheme's decisions for failures of
// each level, termination of a message of separate parts, and whole
// sessions over 127.0.0.1 with the line protocol: a message of three PDUs
// whose second is refused, the peer's reference, and one message that is
// refused, retried, expires, is retried and fails for good.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <map>
#include <thread>

#include "support/file_env.h"
#include "engine/connectorretry.h"
#include "engine/lineproto.h"

namespace {

using namespace linetest;

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

// Loads scheme lines into a connector (freed with it).
void scheme(connector_t *c, std::initializer_list<const char *> lines) {
    if (c->retryscheme == nullptr) c->retryscheme = list_create2(LISTTYPE_LL, nullptr, nullptr, "scheme");
    for (const char *l : lines) ASSERT_EQ(connector_retryscheme_load_line(c->retryscheme, l), 0) << l;
}

const char *const kScheme[] = {
    "M1 8 15 0 0 2.5 1",   // throttled: retry in a while
    "M1 9 20 4 90 0 5",    // retry, and the session is at fault
    "M11 * 5 0 0 0 1",     // refused by a plugin before sending: retry
    "M1 * 30",             // any other refusal of a submit: fail
    "C2 * 60 3 120 30 1",  // a failed login: retry, hold the connector 30 s
};

class RetryDecisions : public PipelineSessions {
protected:
    void SetUp() override {
        PipelineSessions::SetUp();
        c_ = line_connector("decide", 2, 1, "9");
        for (const char *l : kScheme) scheme(c_, {l});
        cc_ = threadless_child(c_);
    }
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

// One failure of a message's attempt against what the scheme (or the
// connector's defaults without a matching line) decides.
TEST_F(RetryDecisions, MessageFailuresFollowTheScheme) {
    struct Case {
        const char *name;
        int operation;
        int status;
        int qeflags;
        bool driver_rule;  // a driver's func_update_retries decides without a line
        // expected
        bool retried;
        int retryflags;
        int retrytime;
        int maxfailedconnects;
        int maxfailedsleep;
        long hold_ms;
        int connection_failures;
    };
    const Case cases[] = {
        {"throttled", 1, 8, 0, false, true, 1, 15, 0, 0, 2500, 0},
        {"session at fault", 1, 9, 0, false, true, 5, 20, 4, 90, 0, 1},
        {"plugin refusal", 11, 3, 0, false, true, 1 | RETRYF_ANY_ERROR, 5, 0, 0, 0, 0},
        {"terminal refusal", 1, 77, 0, false, false, RETRYF_ANY_ERROR, 30, 0, 0, 0, 0},
        {"no line: defaults, no retry", 2, 8, 0, false, false, 0, 30, 3, 60, 30000, 0},
        {"no line: the driver decides", 2, 8, 0, true, true, 1, 30, 3, 60, 30000, 0},
        {"proxied: never retried", 1, 8, QE_FLAG_PROXY_ROUTED, false, false, 1, 15, 0, 0, 2500, 0},
    };
    int id = 100;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c_->func_update_retries = nullptr;
        if (k.driver_rule)
            c_->func_update_retries = [](connectorchild_t *cc, int, int, int) { cc->retryflags = RETRYF_RETRY; };
        cc_->failedconnects = 0;
        QE *qe = line_message(++id, "text");
        qe->flags |= k.qeflags;
        const std::string sid = qe_id_s(qe);
        connector_retry_or_terminate(cc_, qe, k.operation, CONNECTOR_EVENT_SEND, 0, k.status, "refused here");
        EXPECT_EQ(cc_->retryflags, k.retryflags);
        EXPECT_EQ(cc_->retrytime, k.retrytime);
        EXPECT_EQ(cc_->maxfailedconnects, k.maxfailedconnects);
        EXPECT_EQ(cc_->maxfailedsleep, k.maxfailedsleep);
        EXPECT_EQ(cc_->holddelay.tv_sec * 1000 + cc_->holddelay.tv_usec / 1000, k.hold_ms);
        EXPECT_EQ(cc_->lastlevel, 1);
        EXPECT_EQ(static_cast<int>(cc_->lastcommand), k.operation);
        EXPECT_EQ(cc_->lasterror, k.status);
        EXPECT_EQ(cc_->failedconnects, k.connection_failures);
        EXPECT_EQ(count_for("retry", sid), k.retried ? 1u : 0u);
        EXPECT_EQ(count_for("freed", sid), k.retried ? 0u : 1u);
        const auto logs = journal().take([&](const Record &r) { return r.what == "log" && r.text == sid; });
        ASSERT_EQ(logs.size(), 1u) << "one ERR line, retried or not";
        EXPECT_EQ(logs[0].flags & 1, 0);
        EXPECT_EQ(logs[0].code, k.status);
        EXPECT_NE(logs[0].extra.find("reason=" + std::to_string(k.status) + " "), std::string::npos)
            << logs[0].extra;
        EXPECT_NE(logs[0].extra.find("text=refused here"), std::string::npos) << logs[0].extra;
    }
}

// Connection-level failures with a message in hand: the message goes back
// to the queue without counting an attempt; a matching line holds the
// connector for its time, without one the connector's RETRYTIME holds it
// and the failure counts as a connection failure.
TEST_F(RetryDecisions, ConnectionFailuresHoldTheConnector) {
    struct Case {
        const char *name;
        int event;
        int retryflags;
        int failures;
        long hold;
    };
    const Case cases[] = {
        {"login, by the line", CONNECTOR_EVENT_LOGIN, 1 | RETRYF_ANY_ERROR, 0, 30},
        {"connect, by default", CONNECTOR_EVENT_CONNECT, RETRYF_RETRY | RETRYF_CONNFAIL, 1, 40},
    };
    c_->retrytime = 40;
    int id = 200;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        {
            mutex_hold h(c_->reroutelock);
            c_->holduntil = {0, 0};
        }
        cc_->failedconnects = 0;
        QE *qe = line_message(++id, "text");
        const std::string sid = qe_id_s(qe);
        const time_t before = time(nullptr);
        connector_update_and_fail(cc_, qe, 0, k.event, 0, 111);
        EXPECT_EQ(cc_->retryflags, k.retryflags);
        EXPECT_EQ(cc_->lastlevel, 0);
        EXPECT_EQ(cc_->failedconnects, k.failures);
        EXPECT_EQ(count_for("requeue", sid), 1u);
        EXPECT_EQ(count_for("retry", sid) + count_for("freed", sid), 0u);
        time_t held;
        {
            mutex_hold h(c_->reroutelock);
            held = c_->holduntil.tv_sec;
        }
        EXPECT_GE(held, before + k.hold);
        // The hold is reckoned from the precise clock; time() may still
        // show the second before for a moment after it has turned.
        struct timeval after;
        gettimeofday(&after, nullptr);
        EXPECT_LE(held, after.tv_sec + k.hold);
    }
    // A shorter hold never shortens a longer one.
    time_t held;
    {
        mutex_hold h(c_->reroutelock);
        c_->holduntil = {time(nullptr) + 1000, 0};
        held = c_->holduntil.tv_sec;
    }
    connector_update_retries(cc_, 0, CONNECTOR_EVENT_LOGIN, 1);
    mutex_hold h(c_->reroutelock);
    EXPECT_EQ(c_->holduntil.tv_sec, held);
}

// A message of separate parts ends part by part; without CHARGE_SENT_PDUS
// a failure with an error code counts every part refused, and the first
// part carries the counts.
TEST_F(RetryDecisions, SeparatePartsEndWithTheirMessage) {
    for (const bool charge_sent : {false, true}) {
        SCOPED_TRACE(charge_sent ? "CHARGE_SENT_PDUS" : "without CHARGE_SENT_PDUS");
        journal().clear();
        if (charge_sent) connector_setflags(c_, 2, CF2_CHARGE_SENT_PDUS);
        QE *qe = line_message(300, "whole");
        qe->npdusacked = 2;
        qe->npdusnaked = 1;
        qe->parts = pbuf_create(4, 0, PBUF_FREE_NONE);
        for (int i = 1; i <= 3; i++) pbuf_append(qe->parts, line_message(300 + i, "part"));
        connector_terminateqe2(cc_, qe, CONNECTOR_EVENT_SEND, 0, ZRP_STATUS_FAILED, 5, "refused");
        for (int i = 1; i <= 3; i++) {
            const std::string sid = std::to_string(300 + i);
            EXPECT_EQ(count_for("freed", sid), 1u) << sid;
            const auto logs = journal().take([&](const Record &r) { return r.what == "log" && r.text == sid; });
            ASSERT_EQ(logs.size(), 1u) << sid;
            EXPECT_EQ(logs[0].code, 5);
            if (i == 1) {
                EXPECT_NE(logs[0].extra.find(charge_sent ? "npdus=3 acked=2 naked=1" : "npdus=3 acked=0 naked=3"),
                          std::string::npos)
                    << logs[0].extra;
            }
        }
        EXPECT_EQ(count_for("freed", "300"), 1u);
        EXPECT_EQ(count_for("log", "300"), 0u) << "the parts speak for the message";
    }
}

TEST_F(RetryDecisions, TheOutcomeOfAnAttempt) {
    connectorthread_t *ct = connectorthread_create(cc_);
    ct_update(ct);
    EXPECT_EQ(connector_zrp_status_after_send(ct, AFTERSEND_ACKED), ZRP_STATUS_DELIVERED);
    EXPECT_EQ(connector_zrp_status_after_send(ct, 0), ZRP_STATUS_FAILED);
    connector_setflags(c_, 1, CF1_DLR_SUPPORT);
    ct_update(ct);
    EXPECT_EQ(connector_zrp_status_after_send(ct, AFTERSEND_ACKED), ZRP_STATUS_RELAYED);
    EXPECT_EQ(connector_zrp_status_after_send(ct, 0), ZRP_STATUS_FAILED);
    EXPECT_EQ(connector_zrp_status_after_send(nullptr, AFTERSEND_ACKED), ZRP_STATUS_DELIVERED);

    // The reference for the report: SCTS first (and copied into SMSCID).
    QE *qe = line_message(400, "x");
    qe_option_add(qe, ZRP_KEY_SCTS, "240101120000");
    connector_after_send(ct, qe, 1, 0, nullptr, AFTERSEND_ACKED);
    const auto logs = journal().take([](const Record &r) { return r.what == "log" && r.text == "400"; });
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].flags & 1, 1);
    EXPECT_NE(logs[0].extra.find("smscid=240101120000 "), std::string::npos) << logs[0].extra;
    EXPECT_EQ(count_for("freed", "400"), 1u);
    connectorthread_free(ct);
}

// The writer and the reader of one session handle failures at once (a
// refused message on one, the connection lost on the other): each decision
// works on the values it set, and a copy of the child's values is always
// one failure's whole set, never a mix of two.
class RetryDecisionsConcurrency : public RetryDecisions {};

TEST_F(RetryDecisionsConcurrency, TwoThreadsFailuresEachGetTheirOwnValues) {
    constexpr int kRounds = 3000;
    std::atomic<int> wrong{0}, mixed{0};
    std::atomic<bool> done{false};
    // Throttled: the line "M1 8 15 0 0 2.5 1".  Lost connection: no line,
    // the defaults (RETRYTIME 30 s), no retry.
    auto throttled = [](const cc_retryvalues_t &v) {
        return v.retryflags == 1 && v.retrytime == 15 && v.holddelay.tv_sec == 2 && v.lastcommand == 1;
    };
    auto lost = [](const cc_retryvalues_t &v) {
        return v.retryflags == 0 && v.retrytime == 30 && v.holddelay.tv_sec == 30 && v.lastcommand == 4;
    };
    std::thread writer([&] {
        for (int i = 0; i < kRounds; i++) {
            cc_retryvalues_t v;
            connector_update_retries2(cc_, 1, 1, 8, &v);
            if (!throttled(v)) wrong++;
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < kRounds; i++) {
            cc_retryvalues_t v;
            connector_update_retries2(cc_, 1, CONNECTOR_EVENT_SEND, -2, &v);
            if (!lost(v)) wrong++;
        }
    });
    std::thread looker([&] {
        while (!done) {
            cc_retryvalues_t v;
            cc_getretryvalues(cc_, &v);
            if (v.lastlevel == 1 && !throttled(v) && !lost(v)) mixed++;
        }
    });
    writer.join();
    reader.join();
    done = true;
    looker.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(mixed, 0);
}

// ---- whole sessions over 127.0.0.1 ----------------------------------------------------------------

class ConnectorResponseConcurrency : public PipelineSessions {
protected:
    // The message's PDUs as the peer reads them: trn by seq ("n/count").
    static std::map<std::string, int> read_pdus(Peer &peer, const std::string &id, int n) {
        std::map<std::string, int> out;
        while (static_cast<int>(out.size()) < n) {
            const std::string line = peer.read(80);
            int trn = 0;
            char got[64] = "", seq[32] = "";
            if (sscanf(line.c_str(), "MSG %d %63s %31s", &trn, got, seq) != 3 || got != id) {
                ADD_FAILURE() << "read `" << line << "'";
                return out;
            }
            out[seq] = trn;
        }
        return out;
    }
    static std::vector<Record> logs_of(const std::string &id) {
        return journal().take([&](const Record &r) { return r.what == "log" && r.text == id; });
    }
    static std::vector<Record> pdu_logs_of(const std::string &id) {
        return journal().take([&](const Record &r) { return r.what == "logpdu" && r.text == id; });
    }


    // The second of three PDUs is refused: one line per PDU (OK, ERR, OK),
    // REASON set, one decision for the whole message.  Without a retry line
    // it fails; with one it is put back once, sent again whole and
    // delivered.  Either way it is freed once and never put back twice.
    void second_pdu_refused(bool retry) {
        Centre centre;
        connector_t *c = outgoing("refused", 5, centre);
        if (retry) scheme(c, {"M1 45 10 0 0 0 1"});
        const std::string id = "500";
        queue_push(line_message(500, "one|two|three"));
        connector_start_threads();
        auto peer = centre.accept_login("OK");
        ASSERT_NE(peer, nullptr);
        auto trns = read_pdus(*peer, id, 3);
        ASSERT_EQ(trns.size(), 3u);
        ASSERT_TRUE(peer->send("RESP " + std::to_string(trns["1/3"]) + " 0 ref-a"));
        ASSERT_TRUE(peer->send("RESP " + std::to_string(trns["2/3"]) + " 45"));
        ASSERT_TRUE(peer->send("RESP " + std::to_string(trns["3/3"]) + " 0 ref-c"));
        if (retry) {
            trns = read_pdus(*peer, id, 3);
            ASSERT_EQ(trns.size(), 3u);
            for (const auto &[seq, trn] : trns) ASSERT_TRUE(peer->send("RESP " + std::to_string(trn) + " 0 ref2"));
        }
        ASSERT_TRUE(eventually([&] { return count_for("freed", id) == 1; }));
        // Nothing more of it: a message queued now is the next PDU.
        queue_push(line_message(509, "after"));
        const std::string next = peer->read(80);
        EXPECT_EQ(next.rfind("MSG ", 0), 0u) << next;
        EXPECT_NE(next.find(" 509 "), std::string::npos) << next;

        const auto pdus = pdu_logs_of(id);
        ASSERT_EQ(pdus.size(), retry ? 6u : 3u);
        // By sequence number: 1 OK, 2 ERR with the status, 3 OK.
        for (size_t i = 0; i < 3; i++) {
            const int seq = pdus[i].flags >> 8;
            EXPECT_EQ(pdus[i].flags & 1, seq == 2 ? 0 : 1) << "PDU " << seq;
            EXPECT_EQ(pdus[i].code, seq == 2 ? 45 : 0) << "PDU " << seq;
        }
        const auto logs = logs_of(id);
        ASSERT_EQ(logs.size(), retry ? 2u : 1u);
        EXPECT_EQ(logs[0].flags & 1, 0);
        EXPECT_EQ(logs[0].code, 45);
        EXPECT_NE(logs[0].extra.find("smscid=ref-a reason=45 npdus=3 acked=2 naked=1"), std::string::npos)
            << logs[0].extra;
        if (retry) {
            EXPECT_EQ(logs[1].flags & 1, 1);
            EXPECT_NE(logs[1].extra.find("smscid=ref2 "), std::string::npos) << logs[1].extra;
        }
        EXPECT_EQ(count_for("retry", id), retry ? 1u : 0u);
        EXPECT_EQ(count_for("requeue", id) + count_for("flushed", id), 0u);
    }
};

TEST_F(ConnectorResponseConcurrency, ASecondPduRefusedFailsTheMessage) { second_pdu_refused(false); }
TEST_F(ConnectorResponseConcurrency, ASecondPduRefusedIsRetriedOnce) { second_pdu_refused(true); }

// Only the first PDU's reference counts; without one the message id is the
// reference, unless the peer will send receipts (DLR_SUPPORT), when the
// reference stays unset.
struct ReferenceCase {
    const char *name;
    bool dlr_support;
    const char *ref1;  // "" none
    const char *ref2;
    const char *smscid;  // "<id>": the message id
};

class ConnectorReferenceConcurrency : public ConnectorResponseConcurrency,
                                      public ::testing::WithParamInterface<ReferenceCase> {};

INSTANTIATE_TEST_SUITE_P(Reference, ConnectorReferenceConcurrency,
                         ::testing::Values(ReferenceCase{"FirstGiven", false, "r1", "r2", "r1"},
                                           ReferenceCase{"SecondOnly", false, "", "r2", "<id>"},
                                           ReferenceCase{"ReceiptsComingNoneGiven", true, "", "r2", ""}),
                         [](const ::testing::TestParamInfo<ReferenceCase> &i) { return std::string(i.param.name); });

TEST_P(ConnectorReferenceConcurrency, TheReferenceComesFromTheFirstPdu) {
    const ReferenceCase &k = GetParam();
    Centre centre;
    connector_t *c = outgoing("refs", 5, centre);
    if (k.dlr_support) connector_setflags(c, 1, CF1_DLR_SUPPORT);
    queue_push(line_message(600, "a|b"));
    connector_start_threads();
    auto peer = centre.accept_login("OK");
    ASSERT_NE(peer, nullptr);
    auto trns = read_pdus(*peer, "600", 2);
    ASSERT_EQ(trns.size(), 2u);
    // The second PDU is answered first.
    ASSERT_TRUE(peer->send("RESP " + std::to_string(trns["2/2"]) + " 0 " + k.ref2));
    ASSERT_TRUE(peer->send("RESP " + std::to_string(trns["1/2"]) + " 0 " + k.ref1));
    ASSERT_TRUE(eventually([&] { return count_for("freed", "600") == 1; }));
    const auto logs = logs_of("600");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].flags & 1, 1);
    const std::string want = std::string(k.smscid) == "<id>" ? "600" : k.smscid;
    EXPECT_NE(logs[0].extra.find("smscid=" + want + " "), std::string::npos) << logs[0].extra;
}

// One message through every kind of attempt: refused with a status the
// scheme retries, then unanswered until OPSENTEXPIRES (put back again),
// then refused with a status the scheme fails.  Two retries, one ERR line
// per failed attempt, one free.
TEST_F(ConnectorResponseConcurrency, RefusedExpiredAndFailedForGood) {
    Centre centre;
    connector_t *c = outgoing("attempts", 1, centre);
    c->opsentexpires = 1;
    connector_setflags(c, 2, CF2_NO_DISCONNECT_ON_EXPIRE);
    scheme(c, {"M1 8 10 0 0 0 1", "M1 * 10"});
    queue_push(line_message(700, "text"));
    connector_start_threads();
    auto peer = centre.accept_login("OK");
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->send("HELLO"));
    auto trns = read_pdus(*peer, "700", 1);
    ASSERT_TRUE(peer->send("RESP " + std::to_string(trns["1/1"]) + " 8"));
    ASSERT_EQ(read_pdus(*peer, "700", 1).size(), 1u);  // expires unanswered
    trns = read_pdus(*peer, "700", 1);
    ASSERT_EQ(trns.size(), 1u);
    EXPECT_EQ(count_for("retry", "700"), 2u);
    ASSERT_TRUE(peer->send("RESP " + std::to_string(trns["1/1"]) + " 99"));
    ASSERT_TRUE(eventually([] { return count_for("freed", "700") == 1; }));
    // Nothing more of it: a message queued now is the next PDU.
    queue_push(line_message(709, "after"));
    const std::string next = peer->read(80);
    EXPECT_EQ(next.rfind("MSG ", 0), 0u) << next;
    EXPECT_NE(next.find(" 709 "), std::string::npos) << next;
    EXPECT_EQ(count_for("retry", "700"), 2u);
    const auto logs = logs_of("700");
    ASSERT_EQ(logs.size(), 2u) << "the expiry writes no line of its own";
    EXPECT_EQ(logs[0].code, 8);
    EXPECT_EQ(logs[1].code, 99);
    EXPECT_EQ(logs[1].flags & 1, 0);
}

}  // namespace
