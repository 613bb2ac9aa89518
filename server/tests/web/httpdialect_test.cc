// The pieces of the web-service dialects that need no connection: the URL
// template, the ZRP keyword form of a record, the Syniverse reply and its
// result codes, the keyword queues (per connector, oldest first), and the
// retry classes of the outgoing connector.
#include <gtest/gtest.h>
#include <limits.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/connector.h"
#include "engine/connectorretry.h"
#include "model/message.h"
#include "model/qe.h"
#include "model/zrpoption.h"
#include "support/engine_env.h"
#include "web/httpdialect.h"
#include "web/httpout.h"

namespace {

const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

std::string str(const vbuf_t &v) { return std::string(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v))); }

struct Record {
    message_t *m = message_create();
    Record() {
        m->id = xstrdup("42");
        vbuf_append(&m->destaddr, "+49 170&1");
        vbuf_append(&m->sourceaddr, "Zav");
        m->charcode = 3;  // ISO-8859-1
        // What the unpacking leaves for a message without these values.
        m->sourceaddr_ton = m->sourceaddr_npi = m->destaddr_ton = m->destaddr_npi = -1;
        m->msgclass = -1;
        vbuf_append(&m->message, "h\xe9 you");
    }
    ~Record() { message_free(m); }
};

std::string expand(const char *tmpl, message_t *m) {
    vbuf_t out;
    vbuf_init0(&out);
    http_dynamic_expand(nullptr, tmpl, m, &out);
    std::string s = str(out);
    vbuf_freeptr(&out);
    return s;
}

TEST(HttpDialectTemplate, VariablesEncodingsAndEscapes) {
    Record r;
    struct Case {
        const char *tmpl, *want;
    } cases[] = {
        {"/s?to={DESTADDR}&t={MESSAGE/utf8}", "/s?to=%2B49+170%261%0D&t=h%C3%A9+you"},
        {"/s?h={MESSAGE/utf8/hex}", "/s?h=68C3A920796F75"},
        {"/s?h={MESSAGE/HEX}", "/s?h=68E920796F75"},
        {"/s?h={MESSAGE}", "/s?h=h%E9+you"},
        {"/s?i=\\{ID}", "/s?i={ID}"},
        {"/s?a\\\\b", "/s?a\\b"},
        {"/s?x={FOO}&y={ID}", "/s?x=&y=42"},
        {"/s?e={ID/bogus}", "/s?e=42"},
        {"/s?e={}", "/s?e="},
        {"/s?open={ID", "/s?open="},
        {"/s?f={SOURCEADDR}&d={DESTADDR/hex}", "/s?f=Zav&d=2B34392031373026310D"},
    };
    // A CR in the destination never reaches the target raw.
    vbuf_append(&r.m->destaddr, "\r");
    for (const Case &c : cases) EXPECT_EQ(expand(c.tmpl, r.m), c.want) << c.tmpl;
}

TEST(HttpDialectZrpForm, DefaultsAreLeftOutAndEveryValueIsEncoded) {
    Record r;
    http_zrpinfo_t info{"svc", "p&w"};
    vbuf_t v;
    vbuf_init0(&v);
    ASSERT_EQ(http_gendata_zrp(&v, "&", 1, &info, r.m), 0);
    EXPECT_EQ(str(v), "USERNAME=svc&PASSWORD=p%26w&ID=42&SOURCEADDR=Zav&DESTADDR=%2B49+170%261&CHARCODE=3&MESSAGE=h%E9+you");

    // A report, numbers that differ from their defaults, a header, an
    // option whose value tries to add a parameter, UCS-2 text in hex, and
    // an account left out (a message's own URL).
    vbuf_init(&v);
    r.m->messagetype = ZRP_MSGTYPE_DLR;
    vbuf_append(&r.m->messageid_in, "7 8");
    r.m->status = 3;
    r.m->dlr = 1;
    r.m->sourceaddr_ton = 5;
    r.m->vp = INT_MIN;
    r.m->charcode = 4;
    vbuf_init(&r.m->message);
    vbuf_append2(&r.m->message, "\0h\0i", 4);
    vbuf_append2(&r.m->udh, "\x05\x00", 2);
    zrp_option_t *o = zrp_option_create_string(ZRP_KEY_KEYWORD, "k&DESTADDR=1", 12);
    ASSERT_NE(o, nullptr);
    zrp_oh_add0(&r.m->oh, o);
    http_zrpinfo_t none{nullptr, nullptr};
    ASSERT_EQ(http_gendata_zrp(&v, "&", 1, &none, r.m), 0);
    EXPECT_EQ(str(v),
              "ID=42&SOURCEADDR=Zav&DESTADDR=%2B49+170%261&SOURCEADDRTON=5&DLR=1&MSGTYPE=5&DLRID=7+8&STATUS=3&"
              "KEYWORD=k%26DESTADDR%3D1&CHARCODE=4&UDH=0500&MESSAGE=00680069");
    vbuf_freeptr(&v);
}

TEST(HttpDialectSyniverse, FieldsAndResultCodes) {
    struct Case {
        const char *body;
        int fields;
        const char *code, *id, *msc, *mnc;
    } cases[] = {
        {"0|OK|Q1|4912|49||msc1|262|01\n", 8, "0", "Q1", "msc1", "01\n"},
        {"5|rej|Q2|4912|49|x|m|262|01", 5, "5", "Q2", "", ""},
        {"", 0, "", "", "", ""},
        {"9|gone", 2, "9", "", "", ""},
        {"|a|b", 0, "", "", "", ""},
    };
    for (const Case &c : cases) {
        http_response_t *res = http_response_create();
        vbuf_append(&res->data, c.body);
        vbuf_t st, ms, pf;
        vbuf_init0(&st);
        vbuf_init0(&ms);
        vbuf_init0(&pf);
        EXPECT_EQ(http_parse_syniverse(res, &st, &ms, &pf), c.fields) << c.body;
        EXPECT_EQ(str(res->hlrstatus), c.code) << c.body;
        EXPECT_EQ(str(res->id), c.id) << c.body;
        EXPECT_EQ(str(res->msc), c.msc) << c.body;
        EXPECT_EQ(str(res->mnc), c.mnc) << c.body;
        vbuf_freeptr(&st);
        vbuf_freeptr(&ms);
        vbuf_freeptr(&pf);
        http_response_destroy(res);
    }
    struct Status {
        const char *code;
        int status;
        const char *err;
    } statuses[] = {
        {"0", ZRP_STATUS_DELIVERED, ""}, {"3", ZRP_STATUS_FAILED, "9"},  {"31", ZRP_STATUS_FAILED, "9"},
        {"241", ZRP_STATUS_FAILED, "9"}, {"5", ZRP_STATUS_REJECTED, ""}, {"9", ZRP_STATUS_FAILED, "1"},
        {"7", ZRP_STATUS_UNKNOWN, ""},   {"", ZRP_STATUS_UNKNOWN, ""},   {"ERR", ZRP_STATUS_UNKNOWN, ""},
        {"0x", ZRP_STATUS_UNKNOWN, ""},  {"-0", ZRP_STATUS_UNKNOWN, ""}, {"00\n", ZRP_STATUS_DELIVERED, ""},
    };
    for (const Status &s : statuses) {
        const char *err = nullptr;
        EXPECT_EQ(http_syniverse_status(s.code, &err), s.status) << s.code;
        EXPECT_STREQ(err, s.err) << s.code;
    }
}

// Queue records with a keyword.
struct Queued {
    QE *qe = qe_create();
    message_t *m = message_create();
    explicit Queued(const char *keyword) {
        if (keyword != nullptr) qe_option_replace(qe, ZRP_KEY_KEYWORD, keyword);
        m->qe = qe;
    }
};

TEST(HttpDialectKeywordQueues, PerConnectorDueBySizeOrAgeOldestFirst) {
    connector_t *a = connector_create("qa");
    connector_t *b = connector_create("qb");
    std::vector<Queued *> all;
    auto rec = [&](const char *kw) {
        all.push_back(new Queued(kw));
        return all.back()->m;
    };
    // Two of keyword K on connector a make a due queue; the same keyword
    // on b is a queue of its own.
    EXPECT_EQ(kq_add(a, rec("K"), 2, 100), nullptr);
    EXPECT_EQ(kq_add(b, rec("K"), 2, 100), nullptr);
    keywordqueue_t *due = kq_add(a, rec("K"), 2, 101);
    ASSERT_NE(due, nullptr);
    EXPECT_STREQ(due->keyword, "K");
    EXPECT_EQ(due->connector, a);
    // Busy: a third one does not make it due again.
    EXPECT_EQ(kq_add(a, rec("K"), 2, 101), nullptr);
    pbuf_t *list = pbuf_create(4, 4, [](void *m) { message_free(static_cast<message_t *>(m)); });
    EXPECT_EQ(kq_extractfirst(due, list, 2), 2);
    EXPECT_EQ(static_cast<message_t *>(pbuf_getat(list, 0)), all[0]->m);
    EXPECT_EQ(static_cast<message_t *>(pbuf_getat(list, 1)), all[2]->m);
    kq_release(due);  // one left: it stays, no longer busy
    EXPECT_EQ(kq_waiting(a), 1);
    EXPECT_EQ(kq_waiting(b), 1);

    // Age: a lone message of keyword L (no keyword: the empty one on b).
    EXPECT_EQ(kq_add(a, rec("L"), 5, 102), nullptr);
    EXPECT_EQ(kq_add(b, rec(nullptr), 5, 102), nullptr);
    // Nothing has waited more than 3 seconds at 103.
    EXPECT_EQ(kq_extractold(a, 103), nullptr);
    // At 106 the oldest of a's queues is K (first 100), then L (102);
    // b's are never a's.
    keywordqueue_t *old = kq_extractold(a, 106);
    ASSERT_NE(old, nullptr);
    EXPECT_STREQ(old->keyword, "K");
    keywordqueue_t *next = kq_extractold(a, 106);
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next->keyword, "L");
    EXPECT_EQ(kq_extractold(a, 106), nullptr);  // both busy
    keywordqueue_t *onb = kq_extractold(b, 106);
    ASSERT_NE(onb, nullptr);
    EXPECT_EQ(onb->connector, b);
    // A queue that keeps refilling does not hold back an older one.
    pbuf_clear(list);
    kq_extractfirst(old, list, 5);
    kq_release(old);
    kq_extractfirst(next, list, 5);
    kq_release(next);
    kq_extractfirst(onb, list, 5);
    kq_release(onb);
    EXPECT_EQ(kq_waiting(nullptr), 1);  // b's K
    EXPECT_EQ(kq_add(a, rec("K1"), 10, 200), nullptr);
    EXPECT_EQ(kq_add(a, rec("K2"), 10, 201), nullptr);
    for (int t = 202; t < 210; ++t) EXPECT_EQ(kq_add(a, rec("K1"), 100, t), nullptr);
    keywordqueue_t *first = kq_extractold(a, 205);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->keyword, "K1");  // first arrival 200
    keywordqueue_t *second = kq_extractold(a, 205);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->keyword, "K2");
    kq_release(first);
    kq_release(second);
    kq_cleanup();
    EXPECT_EQ(kq_waiting(nullptr), 0);
    pbuf_free(list);
    // The records were freed with their queues or with the list.
    for (Queued *q : all) qe_free0(q->qe);
    for (Queued *q : all) delete q;
    connector_free(a);
    connector_free(b);
}

// Instances of two connectors queue and send side by side: every record
// leaves exactly once, through a queue of its own connector, and a busy
// queue is never handed to two senders.
TEST(HttpDialectKeywordQueuesConcurrency, EveryRecordLeavesOnceThroughItsOwnConnector) {
    connector_t *conns[2] = {connector_create("ca"), connector_create("cb")};
    constexpr int kThreads = 6, kPerThread = 300;
    std::atomic<int> sent[2] = {{0}, {0}};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Another thread may send a record of ours: the entries live until all
    // threads are done.
    std::vector<std::vector<QE *>> entries(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            connector_t *c = conns[t % 2];
            static const char *const kKeywords[] = {"A", "B", "C"};
            pbuf_t *list = pbuf_create(8, 8, [](void *m) { message_free(static_cast<message_t *>(m)); });
            std::vector<QE *> &mine = entries[t];
            auto send = [&](keywordqueue_t *q) {
                if (q->connector != c) ++wrong;
                const int n = kq_extractfirst(q, list, 4);
                for (int i = 0; i < pbuf_size(list); ++i) {
                    auto *m = static_cast<message_t *>(pbuf_getat(list, i));
                    if (m->qe == nullptr || qe_option_getint(m->qe, ZRP_KEY_PRIORITY, -1) != t % 2) ++wrong;
                }
                pbuf_clear(list);
                sent[t % 2] += n;
                kq_release(q);
            };
            for (int i = 0; i < kPerThread; ++i) {
                QE *qe = qe_create();
                qe_option_replace(qe, ZRP_KEY_KEYWORD, kKeywords[i % 3]);
                qe_option_replaceint(qe, ZRP_KEY_PRIORITY, t % 2);
                mine.push_back(qe);
                message_t *m = message_create();
                m->qe = qe;
                if (keywordqueue_t *q = kq_add(c, m, 4, 1000 + i / 50); q != nullptr) send(q);
                if (keywordqueue_t *q = kq_extractold(c, 1000 + i / 50); q != nullptr) send(q);
            }
            // What is left leaves as old queues.
            for (int round = 0; round < 1000; ++round) {
                keywordqueue_t *q = kq_extractold(c, 100000);
                if (q == nullptr) {
                    if (kq_waiting(c) == 0) break;
                    std::this_thread::yield();
                    continue;
                }
                send(q);
            }
            pbuf_free(list);
        });
    for (auto &th : threads) th.join();
    for (auto &list : entries)
        for (QE *qe : list) qe_free0(qe);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(sent[0].load() + sent[1].load(), kThreads * kPerThread);
    EXPECT_EQ(sent[0].load(), kThreads / 2 * kPerThread);
    EXPECT_EQ(kq_waiting(nullptr), 0);
    kq_cleanup();
    connector_free(conns[0]);
    connector_free(conns[1]);
}

TEST(HttpOutRetries, StatusDecidesRetryAndConnectorFailure) {
    connector_t *c = connector_create("rt");
    connectorchild_t *cc = connectorchild_create(c, 0);
    ASSERT_NE(cc, nullptr);
    struct Case {
        int status, batch;
        bool retry, connfail;
    } cases[] = {
        {13, 1, true, false},  {101, 1, true, false}, {302, 1, true, false},  {399, 1, true, false},
        {400, 1, false, true}, {404, 1, false, true}, {499, 1, false, true},  {500, 1, true, true},
        {503, 1, true, true},  {0, 1, false, true},   {-1, 1, false, false},  {12, 1, false, false},
        {100, 1, false, false}, {503, 2, false, true}, {13, 2, false, false}, {200, 2, true, false},
    };
    for (const Case &k : cases) {
        c->messages_per_request = k.batch;
        cc->retryflags = 0;
        http_update_retries(cc, 1, 3, k.status);
        EXPECT_EQ((cc->retryflags & RETRYF_RETRY) != 0, k.retry) << k.status << " batch " << k.batch;
        EXPECT_EQ((cc->retryflags & RETRYF_CONNFAIL) != 0, k.connfail) << k.status << " batch " << k.batch;
    }
    // Connecting (level 0) keeps what the engine set.
    cc->retryflags = RETRYF_RETRY | RETRYF_CONNFAIL;
    http_update_retries(cc, 0, 3, 404);
    EXPECT_EQ(cc->retryflags, RETRYF_RETRY | RETRYF_CONNFAIL);
    connectorchild_destroy(cc);
    connector_free(c);
}

}  // namespace
