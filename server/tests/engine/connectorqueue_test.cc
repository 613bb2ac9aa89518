// Connector queues: which list an entry goes to, queue order, eligibility
// of entries for children, whether a child may send, incoming users and
// instance binding, mail-domain limits, the routing sink's results, sizes,
// waking and waiting; the *Concurrency suites run under ThreadSanitizer.
#include "support/engine_seams.h"
#include "support/file_env.h"
#include "engine/connectorqueue.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <string.h>

#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/avl_kelvo.h"
#include "base/ll.h"
#include "base/oqathread.h"
#include "base/xtime.h"
#include "base/periodic.h"
#include "engine/connectorintake.h"
#include "engine/connectorops.h"
#include "engine/orphans.h"
#include "engine/queue.h"
#include "store/ldb.h"
#include "store/seqno.h"
#include "support/hook_standins.h"
#include "support/tmpdir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Global state that the connectors need before a fixture builds one: the two list implementations,
// the option table and the connector module. TearDown takes the options down before it drops the
// list registrars, the reverse of the order in SetUp.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register);
        zrp_init_options();
        connector_init();
    }
    void TearDown() override {
        zrp_options_shutdown();
        list_clear_registrars();
    }
};
// The constant exists for its initialiser, which hands the environment over during static
// initialisation, before a test can run.
const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

// A bound user stands in as any non-null record.
accessuser_t *const kUser = reinterpret_cast<accessuser_t *>(0x1000);

// Builds an entry that the caller owns until it is queued. A negative qpriority leaves the option
// unset, which sorts differently from 0 or 1. The default hold of 1000 s is long past on the real
// clock too, so the tests that pass no time of their own can also take such an entry.
QE *entry(long long id, int qpriority = -1, time_t hold = 1000, long hold_us = 0) {
    QE *qe = qe_create_at(hold);
    qe_option_add(qe, ZRP_KEY_ID, std::to_string(id).c_str());
    if (qpriority >= 0) qe_option_replaceint(qe, ZRP_KEY_QPRIORITY, qpriority);
    qe->holduntil.tv_usec = hold_us;
    return qe;
}

// The microseconds are not normalised, so callers keep them below 1000000.
struct timeval tv(time_t s, long us = 0) {
    struct timeval t;
    t.tv_sec = s;
    t.tv_usec = us;
    return t;
}

// Replaces name, record and address together under userlock, so whoever takes that lock sees one
// consistent user. The old strings are freed first, which lets a test rebind the same child, as
// from "alice" to "carol". Calling it without an address also clears the one set earlier.
void bind_user(connectorchild_t *cc, const char *user, const char *ip = nullptr) {
    mutex_hold h(cc->userlock);
    oqa_free(cc->username);
    cc->username = xstrdup(user);
    cc->au = kUser;
    oqa_free(cc->remoteip);
    cc->remoteip = ip != nullptr ? xstrdup(ip) : nullptr;
}

// Clears the record but leaves name and address in place: a child counts as unbound through au
// alone, even with a leftover name from an earlier bind_user.
void unbind(connectorchild_t *cc) {
    mutex_hold h(cc->userlock);
    cc->au = nullptr;
}

// Ids taken, in order.
std::vector<long long> take_all(connectorchild_t *cc, const struct timeval &now, int flags = 0) {
    // Callers pass no QMATCH_WAIT, so null means that nothing is eligible at `now` and ends the
    // loop at once. The entries are freed here; a test that takes this way must not touch its QE
    // pointers afterwards and compares ids instead.
    std::vector<long long> out;
    for (QE *qe; (qe = connector_getqeorwait(cc, flags, nullptr, &now, nullptr, nullptr)) != nullptr;) {
        out.push_back(qe_id_i(qe));
        qe_free0(qe);
    }
    return out;
}

class Queues : public ::testing::Test {
protected:
    void SetUp() override {
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        zavtest::fill_empty_hook_slots();
        // With saving switched off an add does not depend on a message store. The Store... tests
        // turn it on again to make every save fail.
        persistfiles = 0;
    }
    void TearDown() override {
        // The connectors go first, while the hooks and seams of the test are still installed,
        // since clearing them may still call through these. The array itself is freed next and its
        // pointer nulled, so the following test starts without connectors.
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        // Global limits changed by a test are put back here, so a test that fails half-way does
        // not pass its settings on to the next one.
        orphans_maxsize = default_orphans_maxsize;
        persistfiles = 1;
    }
    // A registered connector with n children (instances 0..n-1).
    connector_t *conn(const char *name, int type, int n) {
        connector_t *c = connector_create(name);
        // Throughout these tests type 1 is an incoming connector, with a list per user, and type 2
        // an outgoing one, where the entries share a single list.
        c->type = type;
        c->instances = n;
        c->force_dcs = -1;
        connector_add(c);
        // Room is made for at least one child even when n is 0; the loop below then creates none.
        EXPECT_EQ(connector_children_init(c, n > 0 ? n : 1), 0);
        for (int i = 0; i < n; i++) EXPECT_NE(connector_createchild(c), nullptr);
        return c;
    }
    connectorchild_t *child(connector_t *c, int i) { return connector_getchild(c, i); }
};

// ---- lists ---------------------------------------------------------------------------------

TEST_F(Queues, EntriesGoToTheListOfTheirUserOrTheSharedOne) {
    // For every row the test asks connector_getqueue where the entry belongs, then queues it and
    // looks for it in exactly that list, so lookup and add must agree. The key " " names the
    // shared list. An instance outranks a user: alice's entry with instance 1 is shared, because a
    // per-user list says nothing about instances.
    connector_t *in = conn("in", 1, 2);
    connector_t *out = conn("out", 2, 2);
    struct Case {
        connector_t *c;
        const char *xuser;  // null: none
        int instance;
        const char *key;    // the list's key
    } cases[] = {
        {in, "alice", -1, "alice"}, {in, "bob", -1, "bob"}, {in, "alice", 1, " "}, {in, nullptr, -1, " "},
        {out, "alice", -1, " "},    {out, nullptr, -1, " "}, {out, nullptr, 0, " "},
    };
    long long id = 1;
    for (const auto &k : cases) {
        QE *qe = entry(id++);
        if (k.xuser != nullptr) qe_option_add(qe, ZRP_KEY_XUSERNAME, k.xuser);
        if (k.instance >= 0) qe_option_addint(qe, ZRP_KEY_INSTANCE, k.instance);
        vbuf_t key;
        vbuf_init0(&key);
        // Asked before the entry is queued. The 1 goes with a lookup for an entry about to be
        // added; the lookups for a session further down pass 0 and no entry.
        list_t *want = connector_getqueue(connector_getdummychild(k.c), qe, 1, nullptr, &key);
        EXPECT_STREQ(vbuf_tostring(&key), k.key) << k.c->name << " " << (k.xuser ? k.xuser : "-");
        ASSERT_EQ(connector_add_to_user(k.c, qe, 0, 1), 0);
        EXPECT_NE(list_find(want, qe), nullptr) << id - 1;
        vbuf_freeptr(&key);
    }
    // The total counts the user lists as well: one entry for alice, one for bob and the two shared
    // ones make 4, while in->queue alone holds 2.
    EXPECT_EQ(connector_queuesize(in, 0, 0), 4);
    EXPECT_EQ(connector_queuesize(out, 0, 0), 3);
    EXPECT_EQ(list_size(out->queue), 3);  // outgoing: everything shared
    EXPECT_EQ(list_size(in->queue), 2);

    // A session bound as alice looks at her list first, then the shared one;
    // one bound as carol (no list of her own) at the shared one only.
    connectorchild_t *cc = child(in, 0);
    // The lookup for a session returns the list to search first and, through `second`, the one to
    // fall back on. When the user has no list, the shared one becomes the first and `second` is
    // null, so it is not searched twice.
    bind_user(cc, "alice");
    list_t *second = nullptr;
    list_t *first = connector_getqueue(cc, nullptr, 0, &second, nullptr);
    EXPECT_EQ(list_size(first), 1);
    EXPECT_EQ(second, in->queue);
    bind_user(cc, "carol");
    EXPECT_EQ(connector_getqueue(cc, nullptr, 0, &second, nullptr), in->queue);
    EXPECT_EQ(second, nullptr);
    // What carol's session could see is the shared list with its 2 entries; those of alice and bob
    // do not count.
    EXPECT_EQ(connectorchild_queuesize(cc), 2);
}

// Entries queued while a thread holds them back reach their lists only at
// the release, in their order; a nested release keeps them.
TEST_F(Queues, HeldEntriesReachTheirListsAtTheRelease) {
    // Holds nest. The second hold raises the depth to two, so the first release leaves the lists
    // empty, and the outermost one files the entries in the order in which they were added.
    connector_t *in = conn("in", 1, 1);
    connector_t *out = conn("out", 2, 1);
    connector_hold_entries();
    QE *a = entry(1), *b = entry(2), *c = entry(3);
    qe_option_add(c, ZRP_KEY_XUSERNAME, "alice");
    ASSERT_EQ(connector_add_to_user(out, a, 0, 1), 0);
    ASSERT_EQ(connector_add_to_user(out, b, 0, 1), 0);
    ASSERT_EQ(connector_add_to_user(in, c, 0, 1), 0);
    connector_hold_entries();
    // The argument tells whether the entries may go ahead: 0 files them, 1 withdraws them, as at
    // the end of this test.
    connector_release_entries(0);
    EXPECT_EQ(list_size(out->queue), 0);
    EXPECT_EQ(connector_queuesize(in, 0, 0), 0);
    connector_release_entries(0);
    EXPECT_EQ(list_size(out->queue), 2);
    EXPECT_EQ(connector_queuesize(in, 0, 0), 1);
    // Extracting by hand passes the entries back to the test, which therefore frees a and b
    // itself. c stays in alice's list.
    EXPECT_EQ(list_extractfirst(out->queue), a);
    EXPECT_EQ(list_extractfirst(out->queue), b);
    qe_free(a);
    qe_free(b);

    // Refused (their save failed), held entries are withdrawn.
    connector_hold_entries();
    ASSERT_EQ(connector_add_to_user(out, entry(4), 0, 1), 0);
    connector_release_entries(1);
    EXPECT_EQ(list_size(out->queue), 0);
}

// ---- order and eligibility -------------------------------------------------------------------

TEST_F(Queues, TakesInQueueOrder) {
    // Traced by hand: 9 and 11 have priority 1 and tie on hold and retry, so the id decides. Then
    // come those with 3, set or by default: 12 for its earlier hold, 10 and 16 with retry 0, 14
    // with retry 2 and 13 with 5. Entry 15 has the earliest hold of all but priority 5, so it is
    // last.
    connector_t *c = conn("out", 2, 1);
    struct Item {
        long long id;
        int qprio;  // -1: unset (3)
        time_t hold;
        int64_t retry;
    } items[] = {
        {10, -1, 1000, 0}, {11, 1, 1000, 0}, {12, -1, 999, 0}, {13, -1, 1000, 5},
        {14, -1, 1000, 2}, {15, 5, 900, 0},  {16, 3, 1000, 0}, {9, 1, 1000, 0},
    };
    for (const auto &it : items) {
        QE *qe = entry(it.id, it.qprio, it.hold);
        // Set before the add, since the offset takes part in the ordering of the list.
        qe->retry_offset = it.retry;
        ASSERT_EQ(connector_add_to_user(c, qe, 0, 1), 0);
    }
    // QPRIORITY, then hold-until, then retry offset, then id.
    EXPECT_EQ(take_all(child(c, 0), tv(2000)), (std::vector<long long>{9, 11, 12, 10, 16, 14, 13, 15}));
}

// Asks qe_oktosend directly, one entry against one child, without a queue. `three` and `proxy` are
// registered as live sessions and so can be found by address; `plain` is bound but not registered,
// which does not stop it from taking entries for its own address.
TEST_F(Queues, EligibilityOfEntriesForChildren) {
    connector_t *c = conn("in", 1, 4);
    connectorchild_t *plain = child(c, 0);
    connectorchild_t *three = child(c, 3);
    connectorchild_t *proxy = child(c, 2);
    {
        // proxy_state belongs to threadlock, while the user fields set below belong to userlock.
        mutex_hold h(proxy->threadlock);
        proxy->proxy_state = PROXY_CONNECTED;
    }
    bind_user(plain, "alice", "10.0.0.1");
    bind_user(three, "alice", "10.0.0.3");
    bind_user(proxy, "alice", "10.0.0.2");
    cc_add_session(three);
    cc_add_session(proxy);

    enum Kind { kPlain, kHeld, kHeldSoon, kDeltime, kMerging, kBound3, kMyIp, kOtherIp, kGoneIp };
    // Makes an entry with a hold of 1000 s that is due at the test's time of 1000.1 s, then
    // changes the one property that the row is about.
    auto make = [](Kind k) {
        QE *qe = entry(1, -1, 1000);
        switch (k) {
        case kPlain: break;
        case kHeld: qe->holduntil = tv(1500); break;
        case kHeldSoon: qe->holduntil = tv(1000, 400000); break;
        case kDeltime: qe_option_addint(qe, ZRP_KEY_DELTIME, 1200); break;
        case kMerging: qe_setmerging(qe, 1); break;
        case kBound3: qe_option_addint(qe, ZRP_KEY_INSTANCE, 3); break;
        case kMyIp: qe_option_add(qe, ZRP_KEY_REMOTEIP_OUT, "10.0.0.1"); break;
        case kOtherIp: qe_option_add(qe, ZRP_KEY_REMOTEIP_OUT, "10.0.0.3"); break;
        case kGoneIp: qe_option_add(qe, ZRP_KEY_REMOTEIP_OUT, "10.0.0.9"); break;
        }
        return qe;
    };
    // QMATCH_IGNORE_HOLD lifts the hold time but not the merging mark, as the kMerging row shows.
    // DELTIME 1200 lies ahead of the clock, yet blocks the entry only under QMATCH_DELTIME.
    struct Case {
        Kind kind;
        connectorchild_t *cc;
        int flags;
        int want;
        long next_us;  // *next afterwards, as microseconds past 1001 s (starts at 1001 s)
    } cases[] = {
        {kPlain, plain, 0, 1, 0},
        {kHeld, plain, 0, 0, 0},                       // far ahead: next stays
        {kHeldSoon, plain, 0, 0, -600000},             // lowers next to its time
        {kHeld, plain, QMATCH_IGNORE_HOLD, 1, 0},
        {kDeltime, plain, 0, 1, 0},                    // DELTIME only with the filter
        {kDeltime, plain, QMATCH_DELTIME, 0, 0},
        {kMerging, plain, QMATCH_IGNORE_HOLD, 0, 0},
        {kBound3, plain, 0, 0, 0},
        {kBound3, three, 0, 1, 0},
        {kPlain, proxy, 0, 0, 0},                      // a proxy session: bound entries only
        {kMyIp, plain, 0, 1, 0},
        {kOtherIp, plain, 0, 0, 0},                    // waits for the session on 10.0.0.3
        {kOtherIp, three, 0, 1, 0},
        {kGoneIp, plain, 0, 1, 0},                     // nobody on 10.0.0.9: anyone
    };
    for (const auto &k : cases) {
        QE *qe = make(k.kind);
        // 1000.1 s lies between the two soonest holds: an entry held until 1000 is due, one held
        // until 1000.4 is not.
        struct timeval now = tv(1000, 100000);
        struct timeval next = tv(1001);
        qe_match_t m;
        qe_match_init(k.cc, &m, &now, k.flags);
        // A caller that is going to wait passes the end of its wait here. An entry that is held
        // back and falls due earlier pulls it forward, so that the wait ends in time for it.
        m.next = &next;
        EXPECT_EQ(qe_oktosend(qe, &m), k.want) << "kind " << k.kind << " child " << k.cc->instance;
        // For kHeldSoon next moves from 1001.0 to 1000.4 s, which gives -1 * 1000000 + 400000 =
        // -600000. For kHeld the hold of 1500 s is later than next, so the difference stays 0.
        long long got = (next.tv_sec - 1001) * 1000000LL + next.tv_usec;
        EXPECT_EQ(got, k.next_us) << "kind " << k.kind;
        qe_match_clear(&m);
        qe_free0(qe);
    }
}

TEST_F(Queues, ReportForAnotherLiveSessionWaitsForItUntilThatSessionEnds) {
    // Both sessions belong to alice and read the same list, so only the address on the report
    // decides between them.
    connector_t *c = conn("in", 1, 2);
    connectorchild_t *a = child(c, 0);
    connectorchild_t *b = child(c, 1);
    bind_user(a, "alice", "10.0.0.1");
    bind_user(b, "alice", "10.0.0.2");
    cc_add_session(a);
    cc_add_session(b);
    QE *dlr = entry(7);
    qe_option_add(dlr, ZRP_KEY_XUSERNAME, "alice");
    qe_option_add(dlr, ZRP_KEY_REMOTEIP_OUT, "10.0.0.2");
    ASSERT_EQ(connector_add_to_user(c, dlr, 0, 1), 0);
    // a looks at the report and passes it over, because a live session exists on 10.0.0.2. The
    // entry stays in the list.
    EXPECT_TRUE(take_all(a, tv(2000)).empty());
    // b stays bound as alice; what ends the reservation is that it no longer counts as a live
    // session. From then on any session of the user may take the report.
    cc_remove_session(b);  // the session it was meant for is gone
    EXPECT_EQ(take_all(a, tv(2000)), std::vector<long long>{7});
}

// The gate queues a message before its sender hears the answer: a report
// on it that comes back meanwhile stays queued until the answer is given,
// and the sessions that passed it over are woken then.
TEST_F(Queues, ReportWaitsForTheAnswerToItsOwnSubmission) {
    // The set of owed ids is kept apart from the queues: connector_answer_owed records an id,
    // qe_oktosend holds back reports whose ORIGID is in the set, and connector_answer_given
    // removes it and wakes sessions if a report was passed over.
    connector_t *c = conn("in", 1, 2);
    connectorchild_t *a = child(c, 0);
    connectorchild_t *b = child(c, 1);
    bind_user(a, "alice");
    bind_user(b, "alice");
    // This message is never queued and only carries the id. Both forms, number and text, are
    // filled in by hand and have to agree.
    QE *msg = qe_create_at(1000);
    msg->id_private = 4200;
    snprintf(msg->id_s, sizeof msg->id_s, "%s", "4200");
    connector_answer_owed(msg);
    EXPECT_EQ(connector_answer_isowed(4200), 1);
    EXPECT_EQ(connector_answer_isowed(4201), 0);
    // Queues an entry for alice that refers to `orig`. Only the combination of a report type and
    // an ORIGID that is still owed holds it back; entries 8, 9 and 10 each miss one part of it.
    auto report = [&](long long id, const char *orig, int msgtype) {
        QE *qe = entry(id);
        qe_option_add(qe, ZRP_KEY_XUSERNAME, "alice");
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, msgtype);
        qe_option_add(qe, ZRP_KEY_ORIGID, orig);
        ASSERT_EQ(connector_add_to_user(c, qe, 0, 1), 0);
    };
    report(7, "4200", ZRP_MSGTYPE_DLR);     // on the message still owed its answer
    report(8, "4201", ZRP_MSGTYPE_DLR);     // on another message, answered
    report(9, "4200", ZRP_MSGTYPE_NORMAL);  // not a report: ORIGID means nothing
    report(10, "42x", ZRP_MSGTYPE_DLR);     // an id no answer can be owed for
    // 7 is missing from the result and is still queued. That a passed it over here is remembered,
    // and the wake-ups checked further down depend on it.
    EXPECT_EQ(take_all(a, tv(2000)), (std::vector<long long>{8, 9, 10}));
    // A session that discards its queue takes it regardless.
    {
        // Checked against qe_oktosend alone and never queued, so the test frees it itself.
        QE *qe = entry(11);
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
        qe_option_add(qe, ZRP_KEY_ORIGID, "4200");
        struct timeval now = tv(2000);
        qe_match_t m;
        qe_match_init(a, &m, &now, 0);
        EXPECT_EQ(qe_oktosend(qe, &m), 0);
        qe_match_clear(&m);
        // The same entry and time as before; the flag alone turns the answer from 0 to 1.
        qe_match_init(a, &m, &now, QMATCH_IGNORE_HOLD);
        EXPECT_EQ(qe_oktosend(qe, &m), 1);
        qe_match_clear(&m);
        qe_free0(qe);
    }
    // Baselines are read before the answer is given. The counters only need to grow, so the test
    // does not depend on how often a session is woken.
    const int woken_a = __atomic_load_n(&a->wakeups, __ATOMIC_RELAXED);
    const int woken_b = __atomic_load_n(&b->wakeups, __ATOMIC_RELAXED);
    // Only a has passed the report over, yet b is woken as well, and below it is b that takes the
    // entry.
    connector_answer_given(a, 4200);
    EXPECT_EQ(connector_answer_isowed(4200), 0);
    // Every session of the connector may hold the report: all are woken.
    EXPECT_GT(__atomic_load_n(&a->wakeups, __ATOMIC_RELAXED), woken_a);
    EXPECT_GT(__atomic_load_n(&b->wakeups, __ATOMIC_RELAXED), woken_b);
    EXPECT_EQ(take_all(b, tv(2000)), std::vector<long long>{7});

    // An answer given with no report passed over wakes nobody; one given
    // twice, or never owed, is ignored.
    connector_answer_owed(msg);
    // Nothing has been passed over since the id was recorded again, so none of the three calls may
    // raise the counter. The first still removes the id, the second finds it gone and 999 was
    // never there.
    const int before = __atomic_load_n(&a->wakeups, __ATOMIC_RELAXED);
    connector_answer_given(a, 4200);
    connector_answer_given(a, 4200);
    connector_answer_given(a, 999);
    EXPECT_EQ(__atomic_load_n(&a->wakeups, __ATOMIC_RELAXED), before);
    EXPECT_EQ(connector_answer_isowed(4200), 0);
    // A reply that names the id gives it when it leaves the pipeline,
    // written or dropped, and wakes the sessions a report waited on.
    connector_answer_owed(msg);
    // The id is owed once more at this point, so a passes report 12 over and thereby sets up the
    // wake-up that freeing the reply has to cause.
    report(12, "4200", ZRP_MSGTYPE_DLR);
    EXPECT_TRUE(take_all(a, tv(2000)).empty());
    oppending_t *reply = oppending_create();
    ASSERT_NE(reply, nullptr);
    // The pending reply carries the id and the session it goes to. No explicit
    // connector_answer_given follows: oppending_free does it, so a reply that is dropped unwritten
    // releases the report too.
    reply->answers = 4200;
    reply->answers_cc = a;
    EXPECT_EQ(connector_answer_isowed(4200), 1);
    const int woken = __atomic_load_n(&b->wakeups, __ATOMIC_RELAXED);
    oppending_free(reply);
    EXPECT_EQ(connector_answer_isowed(4200), 0);
    EXPECT_GT(__atomic_load_n(&b->wakeups, __ATOMIC_RELAXED), woken);
    EXPECT_EQ(take_all(a, tv(2000)), std::vector<long long>{12});
    // A recycled operation names no id.
    reply = oppending_create();
    // A reused operation that kept 4200 would give that answer a second time when it is freed,
    // possibly while a new one is owed.
    EXPECT_EQ(reply->answers, -1);
    oppending_free(reply);
    // An entry without an id cannot be owed an answer.
    QE *noid = qe_create_at(1000);
    // Such an entry has id 0, and recording it would hold back reports on an id that no message
    // has.
    connector_answer_owed(noid);
    EXPECT_EQ(connector_answer_isowed(0), 0);
    qe_free0(noid);
    qe_free0(msg);
}

// The session drains its user's list before it turns to the shared one, so the order holds within
// a list but not across the two.
TEST_F(Queues, IncomingSessionSendsItsUsersMessagesThenSharedOnes) {
    connector_t *c = conn("in", 1, 2);
    connectorchild_t *alice = child(c, 0);
    connectorchild_t *bob = child(c, 1);
    bind_user(alice, "alice");
    bind_user(bob, "bob");
    auto add = [&](long long id, const char *user, int instance) {
        QE *qe = entry(id);
        if (user != nullptr) qe_option_add(qe, ZRP_KEY_XUSERNAME, user);
        if (instance >= 0) qe_option_addint(qe, ZRP_KEY_INSTANCE, instance);
        ASSERT_EQ(connector_add_to_user(c, qe, 0, 1), 0);
    };
    // Because of its instance this entry lands in the shared list, although that instance is bound
    // as alice.
    add(1, nullptr, 0);  // shared (bound to alice's instance), older than hers
    add(2, "alice", -1);
    add(3, "bob", -1);
    add(4, "alice", -1);
    add(5, "victor", -1);
    // Entry 1 would sort before 2 and 4 if all were in one list; it comes last because it sits in
    // the list that is searched second.
    EXPECT_EQ(take_all(alice, tv(2000)), (std::vector<long long>{2, 4, 1}));
    EXPECT_EQ(take_all(bob, tv(2000)), std::vector<long long>{3});
    // Entry 5 lies in a list of its own that neither session searches. It still counts towards the
    // size of the connector.
    EXPECT_EQ(connector_queuesize(c, 0, 0), 1);  // victor's waits for victor
}

// A bound entry sits in the shared list where every child can see it, and each child but the named
// one has to skip it.
TEST_F(Queues, MessageBoundToAnInstanceWaitsForThatInstance) {
    connector_t *c = conn("out", 2, 4);
    QE *qe = entry(1);
    qe_option_addint(qe, ZRP_KEY_INSTANCE, 3);
    ASSERT_EQ(connector_add_to_user(c, qe, 0, 1), 0);
    // Queueing an entry with an instance marks it as internal. Reading qe after the add works here
    // because no other thread could have taken it.
    EXPECT_NE(qe->flags & QE_FLAG_INTERNAL, 0);
    for (int i = 0; i < 3; i++) EXPECT_TRUE(take_all(child(c, i), tv(2000)).empty()) << i;
    EXPECT_EQ(take_all(child(c, 3), tv(2000)), std::vector<long long>{1});

    // With no instance 5 at all, an entry bound to it stays queued.
    QE *nobody = entry(2);
    // The children are 0 to 3, so no child can match. The entry is neither failed nor handed to
    // another child; it just stays.
    qe_option_addint(nobody, ZRP_KEY_INSTANCE, 5);
    ASSERT_EQ(connector_add_to_user(c, nobody, 0, 1), 0);
    for (int i = 0; i < 4; i++) EXPECT_TRUE(take_all(child(c, i), tv(2000)).empty()) << i;
    EXPECT_EQ(list_size(c->queue), 1);
}

// The flag is set after the entry was queued, which shows that the delivery time is looked at when
// an entry is taken and not when it is added. An entry is due at exactly its time: 1400 gives
// nothing, 1500 gives it.
TEST_F(Queues, UseDeltimeHoldsMessagesUntilTheirDeliveryTime) {
    connector_t *c = conn("out", 2, 1);
    QE *qe = entry(1);
    qe_option_addint(qe, ZRP_KEY_DELTIME, 1500);
    ASSERT_EQ(connector_add_to_user(c, qe, 0, 1), 0);
    connector_setflags(c, 0, CF0_USEDELTIME);
    EXPECT_TRUE(take_all(child(c, 0), tv(1400)).empty());
    EXPECT_EQ(take_all(child(c, 0), tv(1500)), std::vector<long long>{1});
}

// ---- may the child send -------------------------------------------------------------------------

TEST_F(Queues, WhetherAChildMaySend) {
    // These are static because the hooks are plain function pointers: a lambda that captured a
    // local could not be assigned to them.
    static int rx_user = 0;
    connectorqueue_hooks()->accessuser_isrx = [](accessuser_t *) { return rx_user; };
    static int proxy_flags = 0;
    zavtest::engine_seams().cc_getproxyflags = [](connectorchild_t *) { return proxy_flags; };
    connector_t *in = conn("in", 1, 1);
    connector_t *out = conn("out", 2, 1);
    // Inside this test kUser is the enumerator and hides the user record of the same name;
    // bind_user still stores the record.
    enum User { kNone, kUser, kRx };
    // A user who only receives on this connector may be sent to just while CCF_ONE or CCF_ALL is
    // set, and a hold on the connector beats both. A proxied child has no local user; it needs the
    // connected state and 0x20 in its flags, without 0x100 on top.
    struct Case {
        connector_t *c;
        int cflags0, cflags1;
        User user;
        int ccflags;
        int pstate, pflags;
        int want;
    } cases[] = {
        {out, 0, 0, kNone, 0, 0, 0, 1},
        {out, CF0_HOLD, 0, kNone, 0, 0, 0, 0},
        {out, 0, CF1_FORCED_CLOSED, kNone, 0, 0, 0, 0},
        {in, 0, 0, kUser, 0, 0, 0, 1},
        {in, 0, 0, kRx, 0, 0, 0, 0},
        {in, 0, 0, kRx, CCF_ONE, 0, 0, 1},
        {in, 0, 0, kRx, CCF_ALL, 0, 0, 1},
        {in, CF0_HOLD, 0, kRx, CCF_ALL, 0, 0, 0},
        {in, 0, 0, kNone, 0, PROXY_FREE, 0x20, 0},
        {in, 0, 0, kNone, 0, PROXY_CONNECTED, 0x20, 1},
        {in, 0, 0, kNone, 0, PROXY_CONNECTED, 0x00, 0},   // bind result not relayed yet
        {in, 0, 0, kNone, 0, PROXY_CONNECTED, 0x120, 0},  // disconnecting
    };
    int row = 0;
    for (const auto &k : cases) {
        row++;
        connectorchild_t *cc = child(k.c, 0);
        // The rows share two connectors, so everything an earlier row set is cleared before this
        // row's own flags go in. The same goes for the child's flags below.
        connector_clearflags(k.c, 0, ~0);
        connector_clearflags(k.c, 1, ~0);
        connector_setflags(k.c, 0, k.cflags0);
        connector_setflags(k.c, 1, k.cflags1);
        if (k.user == kNone)
            unbind(cc);
        else
            bind_user(cc, "u");
        // Read by the hook at the time of the call, so it must be set before
        // connectorchild_can_send.
        rx_user = k.user == kRx;
        cc_clearflags(cc, ~0);
        cc_setflags(cc, k.ccflags);
        {
            mutex_hold h(cc->threadlock);
            cc->proxy_state = static_cast<proxy_state_t>(k.pstate);
        }
        proxy_flags = k.pflags;
        EXPECT_EQ(connectorchild_can_send(cc), k.want) << "row " << row;
    }
}

TEST_F(Queues, HeldOrForcedClosedConnectorTakesNothingEvenWhenEmptying) {
    // The hold of 5000 s is far beyond the clock of 2000 s, so the entry can be taken only with
    // QMATCH_IGNORE_HOLD.
    connector_t *c = conn("out", 2, 1);
    ASSERT_EQ(connector_add_to_user(c, entry(1, -1, 5000), 0, 1), 0);
    for (int f : {0, 1}) {
        connector_setflags(c, f, f == 0 ? CF0_HOLD : CF1_FORCED_CLOSED);
        // The flag overrides the hold time of an entry but not the state of its connector.
        EXPECT_TRUE(take_all(child(c, 0), tv(2000), QMATCH_IGNORE_HOLD).empty()) << f;
        // Cleared again so that the second round tests CF1_FORCED_CLOSED on its own, and so that
        // the take after the loop can find the entry, still queued.
        connector_clearflags(c, f, ~0);
    }
    EXPECT_EQ(take_all(child(c, 0), tv(2000), QMATCH_IGNORE_HOLD), std::vector<long long>{1});
}

TEST_F(Queues, OneAndAllFlagsAreClearedWhenDone) {
    // The user counts as receive-only for the whole test, so without one of the two flags the
    // child could take nothing.
    connector_t *c = conn("in", 1, 1);
    connectorchild_t *cc = child(c, 0);
    bind_user(cc, "alice");
    static int rx = 1;
    connectorqueue_hooks()->accessuser_isrx = [](accessuser_t *) { return rx; };
    for (long long id = 1; id <= 3; id++) {
        QE *qe = entry(id);
        qe_option_add(qe, ZRP_KEY_XUSERNAME, "alice");
        ASSERT_EQ(connector_add_to_user(c, qe, 0, 1), 0);
    }
    // CCF_ONE is used up by the first entry: the second call inside take_all already finds the
    // child barred, which leaves 2 and 3 queued.
    cc_setflags(cc, CCF_ONE);
    EXPECT_EQ(take_all(cc, tv(2000)), std::vector<long long>{1});
    EXPECT_EQ(cc_getflags(cc) & CCF_ONE, 0);
    // CCF_ALL lasts until the queue has nothing more to give and is then cleared, so entries that
    // arrive later are not sent on the strength of it.
    cc_setflags(cc, CCF_ALL);
    EXPECT_EQ(take_all(cc, tv(2000)), (std::vector<long long>{2, 3}));
    EXPECT_EQ(cc_getflags(cc) & CCF_ALL, 0);
}

// ---- preferred routes, merging -----------------------------------------------------------------

TEST_F(Queues, RerouteMessageReturnsToItsConnectorOnceItIsUsable) {
    // The entry sits on the failover connector but remembers where it should have gone. Whether it
    // goes back is decided each time a child of the failover asks for work.
    connector_t *failing = conn("primary", 2, 1);
    connector_t *failover = conn("failover", 2, 1);
    cc_setstate(child(failing, 0), OQATHREADSTATE_ERROR);
    QE *qe = entry(1);
    // PBUF_FREE_NONE makes the route a list of borrowed pointers: freeing it with the entry must
    // not free the connector, which the global array still refers to.
    qe->preferredroute = pbuf_create(2, 0, PBUF_FREE_NONE);
    pbuf_append(qe->preferredroute, failing);
    ASSERT_EQ(connector_add_to_user(failover, qe, 0, 1), 0);
    // The preferred connector is not usable: sent where it is.
    QE *got = connector_getqeorwait(child(failover, 0), 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(got, qe);
    // The same entry goes back with its preferred route intact, so only the state of the other
    // connector differs in the second attempt.
    ASSERT_EQ(connector_add_to_user(failover, got, 0, 1), 0);
    cc_setstate(child(failing, 0), OQATHREADSTATE_BOUND);
    // The child gets null although an entry was queued: the call moved it to the preferred
    // connector instead of returning it, as the two list sizes show.
    EXPECT_EQ(connector_getqeorwait(child(failover, 0), 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(list_size(failing->queue), 1);
    EXPECT_EQ(list_size(failover->queue), 0);
}

TEST_F(Queues, MergeHoldsBackPartsAndExpiredPartsComeFirst) {
    // Handed out once and then nulled, since take_all calls until it gets null and would otherwise
    // receive the same entry for ever.
    static QE *expired = nullptr;
    zavtest::engine_seams().connector_merge_expired = [](connectorchild_t *, const struct timeval *) {
        QE *qe = expired;
        expired = nullptr;
        return qe;
    };
    // Odd ids are parts held back for their siblings.
    static std::vector<QE *> held;
    // Returning null means that the part was kept, not that the queue is empty; the caller goes on
    // to the next entry. With ids 1 to 4, 1 and 3 are kept and 2 and 4 come out. The cast gives
    // both return statements the same type, which a lambda without a declared return type needs.
    zavtest::engine_seams().connector_merge = [](connectorchild_t *, QE *qe, const struct timeval *) {
        if (qe_id_i(qe) % 2 == 0) return qe;
        held.push_back(qe);
        return static_cast<QE *>(nullptr);
    };
    connector_t *c = conn("out", 2, 1);
    for (long long id = 1; id <= 4; id++) ASSERT_EQ(connector_add_to_user(c, entry(id), 0, 1), 0);
    expired = entry(99);
    EXPECT_EQ(take_all(child(c, 0), tv(2000)), (std::vector<long long>{99, 2, 4}));
    EXPECT_EQ(held.size(), 2u);
    // Parts kept by the seam have left the queue, so neither take_all nor the teardown frees them.
    for (QE *qe : held) qe_free0(qe);
    held.clear();
}

// ---- mail domains -------------------------------------------------------------------------------

class MailQueues : public Queues {
protected:
    // The base comes first, then the thread layer and last the DNS module.
    void SetUp() override {
        Queues::SetUp();
        oqathread_init();
        ASSERT_EQ(dns_init(nullptr), 0);  // defaults: one session per domain
    }
    // Connectors and their children go before the domain table, and the thread layer goes last.
    void TearDown() override {
        Queues::TearDown();
        dns_shutdown();
        dns_destroy();
        oqathread_shutdown();
    }
    // An outgoing connector that delivers by mail domain. The protocol and the "#MX" address are
    // what distinguish it from the plain ones, and they bring the per-domain session limit into
    // play.
    connector_t *mx(int n) {
        connector_t *c = conn("mx", 2, n);
        c->protocol = PROTOCOL_SMTP;
        c->address = xstrdup("#MX");
        return c;
    }
    void add(connector_t *c, long long id, const char *to) {
        QE *qe = entry(id);
        qe_option_add(qe, ZRP_KEY_DESTADDR, to);
        ASSERT_EQ(connector_add_to_user(c, qe, 0, 1), 0);
    }
    // Null in *d means that no domain came with the entry. For a domain the child does not serve
    // yet, a session has been counted on it and the caller has to give it back with
    // dns_domainrelease.
    QE *take(connectorchild_t *cc, domaininfo_t **d) {
        struct timeval now = tv(2000);
        return connector_getqeorwait(cc, 0, d, &now, nullptr, nullptr);
    }
};

// With one session allowed per domain, the first child to take a message for one.example shuts the
// other child out of it until the session is released.
TEST_F(MailQueues, ChildServesOneDomainAtATimeWithinItsSessionLimit) {
    connector_t *c = mx(2);
    connectorchild_t *a = child(c, 0);
    connectorchild_t *b = child(c, 1);
    add(c, 1, "x@one.example");
    add(c, 2, "y@two.example");
    add(c, 3, "z@one.example");
    add(c, 4, "nobody");  // no domain: never eligible

    // A child serving no domain starts the first one it may open.
    domaininfo_t *d = nullptr;
    QE *qe = take(a, &d);
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe_id_i(qe), 1);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->domainname, "one.example");
    EXPECT_EQ(d->sessions, 1);
    // The take reports the domain but does not store it in the child. The caller does so, and the
    // next take reads from here which domain to stay with.
    a->domaininfo = d;
    qe_free(qe);

    // It keeps to its domain although another message is older.
    qe = take(a, &d);
    ASSERT_NE(qe, nullptr);
    // Message 2 is older but goes to two.example, so it is skipped for 3. The domain returned is
    // the child's own, and no second session is counted: one release at the end covers both takes.
    EXPECT_EQ(qe_id_i(qe), 3);
    EXPECT_EQ(d, a->domaininfo);
    qe_free(qe);

    // one.example has its one session: b starts two.example instead.
    add(c, 5, "w@one.example");
    domaininfo_t *db = nullptr;
    qe = take(b, &db);
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe_id_i(qe), 2);
    ASSERT_NE(db, nullptr);
    EXPECT_STREQ(db->domainname, "two.example");
    qe_free(qe);
    EXPECT_EQ(take(b, &db), nullptr);  // only one.example is left, and it is full
    // Messages 4, without a domain, and 5, for the full one.example, are left.
    EXPECT_EQ(connector_queuesize(c, 0, 0), 2);
    // db still points to two.example, because the take that returned nothing did not change it.
    dns_domainrelease(db);
    dns_domainrelease(a->domaininfo);
    // Nulled so that the child does not keep a pointer to a session it has already given back.
    a->domaininfo = nullptr;
}

// ---- the routing sink ----------------------------------------------------------------------------

struct SinkSeen {
    // What the seams record, in the order of the calls. Ids are kept as strings because the entry
    // itself may be gone when the test looks.
    std::vector<std::pair<int, int>> logged;  // (event, status)
    std::vector<std::pair<std::string, int>> routelog;
    std::vector<std::pair<std::string, int>> updates;
    std::vector<std::string> orphaned;
    std::vector<std::pair<std::string, int>> terminated;
    int kwstore = 0;
};
// The seams are function pointers without a context argument, so they reach the records of the
// running test through this pointer.
SinkSeen *g_sink = nullptr;

// Replaces logging, route log, orphan queue, keyword store and termination with recorders, so a
// test can compare exactly what connector_addqe_and_log and connector_addqe reported.
class Sink : public Queues {
protected:
    void SetUp() override {
        Queues::SetUp();
        g_sink = &seen_;
        zavtest::EngineSeams &h = zavtest::engine_seams();
        h.connector_log_received = [](connectorchild_t *, int event, QE *, int, int status) {
            g_sink->logged.emplace_back(event, status);
        };
        h.routelog_add = [](QE *qe, int status, const char *, int, int) {
            g_sink->routelog.emplace_back(qe_id_s(qe), status);
        };
        h.routelog_update = [](QE *qe, int status, const char *, int, int) {
            g_sink->updates.emplace_back(qe_id_s(qe), status);
        };
        h.orphan_add = [](QE *qe, int) {
            g_sink->orphaned.push_back(qe_id_s(qe));
            qe_free(qe);
        };
        h.kwstore_add = [](connectorchild_t *, QE *, const char *, const char *, const char *) {
            g_sink->kwstore++;
            return 0;
        };
        // Termination also takes the entry over, hence again the copy before the free.
        h.connector_terminateqe = [](connectorchild_t *, QE *qe, int, int, int status, int) {
            g_sink->terminated.emplace_back(qe_id_s(qe), status);
            qe_free(qe);
        };
        // A positive limit switches the orphan queue on; a test sets -1 to switch it off. The base
        // TearDown restores the default.
        orphans_maxsize = 10000;
    }
    // The base runs first because it may still call the seams, and they write through g_sink until
    // they are reset.
    void TearDown() override {
        Queues::TearDown();
        g_sink = nullptr;
    }
    SinkSeen seen_;
};

// The steps build on each other: the sizes and record counts checked later include the entries
// queued earlier in the same test.
TEST_F(Sink, ResultsOfTheRoutingSink) {
    connector_t *in = conn("in", 1, 1);
    connector_t *out = conn("out", 2, 2);
    connectorchild_t *cc = child(in, 0);

    // Queued on the target with the id handed back.
    QE *qe = entry(11);
    qeid_t id{};
    EXPECT_EQ(connector_addqe_and_log(cc, out, qe, QUEUE_FLAG_OK, &id), QUEUE_RC_OK);
    // The id comes back through the argument because the entry may already be taken and freed by
    // another thread once it is queued.
    EXPECT_EQ(id.i, 11);
    EXPECT_STREQ(id.s, "11");
    EXPECT_EQ(list_size(out->queue), 1);
    ASSERT_EQ(seen_.logged.size(), 1u);
    EXPECT_EQ(seen_.logged[0], std::make_pair(static_cast<int>(CONNECTOR_EVENT_RECEIVE),
                                               static_cast<int>(ZRP_STATUS_QUEUED)));
    EXPECT_EQ(seen_.routelog, (std::vector<std::pair<std::string, int>>{{"11", ZRP_STATUS_QUEUED}}));

    // No target: orphaned, or refused (with a recurring warning) when the
    // orphan queue is off.
    periodic_init();
    EXPECT_EQ(connector_addqe_and_log(cc, nullptr, entry(12), QUEUE_FLAG_OK, nullptr), QUEUE_RC_OK);
    EXPECT_EQ(seen_.orphaned, std::vector<std::string>{"12"});
    EXPECT_EQ(seen_.logged.back().second, ZRP_STATUS_ORPHANED);
    orphans_maxsize = -1;
    QE *lost = entry(13);
    qe_option_add(lost, ZRP_KEY_SOURCEADDR, "4670");
    EXPECT_EQ(connector_addqe_and_log(cc, nullptr, lost, QUEUE_FLAG_OK, nullptr), QUEUE_RC_NO_ROUTE);
    periodic_entry_t pe;
    // The expected text carries the connector, the instance 0, an empty user since the child is
    // not bound, and the source address set above. It must match exactly, as it is the key of the
    // lookup.
    EXPECT_EQ(periodic_lookup("message received on connector `(in,0)' by user `' with source '4670' has no "
                              "valid route and is therefore rejected",
                              &pe),
              0);
    EXPECT_EQ(seen_.orphaned.size(), 1u);

    // Logging flags: 0x100 nothing, 0x400 no route-log record.
    size_t logs = seen_.logged.size(), routes = seen_.routelog.size();
    // Entry 14 leaves no record at all, 15 only the one in the log. Hence the log grows by 1 over
    // the two calls and the route log by 0.
    EXPECT_EQ(connector_addqe_and_log(cc, out, entry(14), QUEUE_FLAG_NOLOG, nullptr), QUEUE_RC_OK);
    EXPECT_EQ(connector_addqe_and_log(cc, out, entry(15), QUEUE_FLAG_NOROUTELOG, nullptr), QUEUE_RC_OK);
    EXPECT_EQ(seen_.logged.size(), logs + 1);
    EXPECT_EQ(seen_.routelog.size(), routes);

    // The keyword store for SAVE_SMSCIDS targets.
    connector_setflags(out, 1, CF1_SAVE_SMSCIDS);
    EXPECT_EQ(connector_addqe_and_log(cc, out, entry(16), QUEUE_FLAG_OK, nullptr), QUEUE_RC_OK);
    EXPECT_EQ(seen_.kwstore, 1);
    // Entries 11, 14, 15 and 16 are queued here; 12 was orphaned and 13 refused.
    EXPECT_EQ(list_size(out->queue), 4);
    periodic_clear();
}

// The entries are bound to instance 1, so the state of that one child decides. A message for a
// session that has gone is refused right away instead of waiting for a child that cannot take it.
TEST_F(Sink, ProxyTargetThatIsGoneRefusesTheMessage) {
    static int pflags = 0;
    zavtest::engine_seams().cc_hasproxyentries = [](connectorchild_t *) { return 1; };
    zavtest::engine_seams().cc_getproxyflags = [](connectorchild_t *) { return pflags; };
    connector_t *in = conn("in", 1, 1);
    connector_t *out = conn("out", 2, 2);
    connectorchild_t *target = child(out, 1);
    struct Case {
        int state, flags, want;
    } cases[] = {
        {PROXY_FREE, 0, QUEUE_RC_PROXY_GONE},
        {PROXY_SLAVE, 0x100, QUEUE_RC_PROXY_GONE},
        {PROXY_SLAVE, 0x80, QUEUE_RC_PROXY_GONE},
        {PROXY_SLAVE, 0, QUEUE_RC_OK},
    };
    long long id = 1;
    for (const auto &k : cases) {
        {
            // The state is changed under threadlock, as the sink may read it from other threads.
            mutex_hold h(target->threadlock);
            target->proxy_state = static_cast<proxy_state_t>(k.state);
        }
        pflags = k.flags;
        QE *qe = entry(id++);
        qe_option_addint(qe, ZRP_KEY_INSTANCE, 1);
        EXPECT_EQ(connector_addqe_and_log(child(in, 0), out, qe, QUEUE_FLAG_OK, nullptr), k.want) << id - 1;
    }
    // Of the four entries only that of the last row got in, and child 0 must not take it since it
    // is bound to instance 1.
    EXPECT_EQ(list_size(out->queue), 1);
    EXPECT_EQ(connector_getqeorwait(child(out, 0), 0, nullptr, nullptr, nullptr, nullptr), nullptr);
}

// The request for a report is held twice, in the wants_dlr field and in the DLR option, and both
// have to be switched off. The option is set to 0 rather than removed.
TEST_F(Sink, ExtraDestinationsAskForNoReport) {
    connector_t *in = conn("in", 1, 1);
    connector_t *out = conn("out", 2, 1);
    QE *qe = entry(1);
    qe->wants_dlr = 1;
    qe_option_replaceint(qe, ZRP_KEY_DLR, 1);
    qe_option_add(qe, ZRP_KEY_EXTRA_DESTADDR, "4671");
    ASSERT_EQ(connector_addqe_and_log(child(in, 0), out, qe, QUEUE_FLAG_OK, nullptr), QUEUE_RC_OK);
    QE *got = connector_getqeorwait(child(out, 0), 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(got, qe);
    EXPECT_EQ(got->wants_dlr, 0);
    EXPECT_EQ(qe_option_getint(got, ZRP_KEY_DLR, -1), 0);
    qe_free0(got);
}

// A copy needs an id of its own, so this test opens a real id sequence in a temporary directory.
// The other Sink tests set their ids by hand and do without it.
TEST_F(Sink, CopyToGetsItsOwnIdAndNoReport) {
    zavtest::TmpDir spool;
    ldb_set_spooldir(spool.path().c_str());
    ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_LEVELDB), 0);
    connector_t *in = conn("in", 1, 1);
    connector_t *out = conn("out", 2, 1);
    connector_t *archive = conn("archive", 2, 1);
    in->copy_to = xstrdup("archive");
    // Given by hand, so that the original can be told from the copy, whose id comes from the
    // sequence.
    QE *qe = entry(900001);
    qe_option_replaceint(qe, ZRP_KEY_DLR, 3);
    qe_option_add(qe, ZRP_KEY_DESTADDR, "4670");
    ASSERT_EQ(connector_addqe_and_log(child(in, 0), out, qe, QUEUE_FLAG_OK, nullptr), QUEUE_RC_OK);
    QE *copy = connector_getqeorwait(child(archive, 0), 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_STRNE(qe_id_s(copy), "900001");
    EXPECT_STRNE(qe_id_s(copy), "");
    // The copy remembers the original's id and report request under separate keys, while DLR
    // itself is absent. Thus no second report is asked for, yet the values are not lost.
    EXPECT_STREQ(qe_option_get(copy, ZRP_KEY_ORIGINAL_ID), "900001");
    EXPECT_EQ(qe_option_getint(copy, ZRP_KEY_ORIGINAL_DLR, -1), 3);
    EXPECT_EQ(qe_option_get(copy, ZRP_KEY_DLR), nullptr);
    EXPECT_STREQ(qe_option_get(copy, ZRP_KEY_DESTADDR), "4670");
    qe_free0(copy);
    // The received message goes on unchanged.
    QE *sent = connector_getqeorwait(child(out, 0), 0, nullptr, nullptr, nullptr, nullptr);
    // The same pointer proves that the original was queued and the duplicate went to the archive,
    // not the other way round.
    ASSERT_EQ(sent, qe);
    EXPECT_EQ(qe_option_getint(sent, ZRP_KEY_DLR, -1), 3);
    qe_free0(sent);

    // A name that names no connector is only logged.
    in->copy_to[0] = 'x';
    ASSERT_EQ(connector_addqe_and_log(child(in, 0), out, entry(900003), QUEUE_FLAG_OK, nullptr), QUEUE_RC_OK);
    EXPECT_EQ(list_size(archive->queue), 0);
    EXPECT_EQ(list_size(out->queue), 1);
    // The sequence is closed before the spool directory is unset, and both before `spool` goes out
    // of scope.
    qe_seqno_shutdown();
    ldb_set_spooldir(nullptr);
}

TEST_F(Sink, StoreThatRefusesANewMessageLeavesNoTraceOfIt) {
    connector_t *in = conn("in", 1, 1);
    connector_t *out = conn("out", 2, 1);
    persistfiles = 1;  // the message store is not open here: every save fails
    QE *qe = entry(21);
    EXPECT_EQ(connector_addqe_and_log(child(in, 0), out, qe, QUEUE_FLAG_OK, nullptr), QUEUE_RC_REFUSED);
    EXPECT_EQ(list_size(out->queue), 0);
    // The route record is written before the save is tried, so a failed save cannot take it back.
    // It is corrected to FAILED by an update instead.
    EXPECT_EQ(seen_.routelog, (std::vector<std::pair<std::string, int>>{{"21", ZRP_STATUS_QUEUED}}));
    EXPECT_EQ(seen_.updates, (std::vector<std::pair<std::string, int>>{{"21", ZRP_STATUS_FAILED}}));
    EXPECT_TRUE(seen_.terminated.empty());  // its sender hears of it; no report on top
}

// connector_addqe serves entries that were accepted earlier. Their sender is not waiting for a
// result, so a failed save ends the message with a status rather than only returning an error.
TEST_F(Sink, StoreThatRefusesARequeueFailsTheMessage) {
    connector_t *out = conn("out", 2, 1);
    persistfiles = 1;
    EXPECT_NE(connector_addqe(out, entry(31)), 0);
    EXPECT_EQ(seen_.terminated, (std::vector<std::pair<std::string, int>>{{"31", ZRP_STATUS_FAILED}}));
    // A login relayed through the queue is never written, so it is queued.
    QE *login = entry(32);
    // The store still refuses every save, so the success shows that for this message type no save
    // is attempted.
    qe_option_replaceint(login, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_LOGIN);
    EXPECT_EQ(connector_addqe(out, login), 0);
    EXPECT_EQ(list_size(out->queue), 1);
}

// ---- sizes ----------------------------------------------------------------------------------------

TEST_F(Queues, TotalQueueSizeSkipsRetiredConnectors) {
    connectorqueue_init();
    connector_t *a = conn("a", 2, 1);
    connector_t *b = conn("b", 1, 1);
    connector_t *gone = conn("gone", 2, 1);
    for (long long id = 1; id <= 3; id++) ASSERT_EQ(connector_add_to_user(a, entry(id), 0, 1), 0);
    for (const char *u : {"u1", "u2"}) {
        // u[1] is the digit as a character, so the ids are 10 + 49 = 59 and 10 + 50 = 60, distinct
        // from each other and from the rest.
        QE *qe = entry(10 + u[1]);
        qe_option_add(qe, ZRP_KEY_XUSERNAME, u);
        ASSERT_EQ(connector_add_to_user(b, qe, 0, 1), 0);
    }
    ASSERT_EQ(connector_add_to_user(gone, entry(20), 0, 1), 0);
    // Marked only after its entry is queued, so the list is not empty and would add 1 to the total
    // if it were counted.
    connector_setflags(gone, 1, CF1_REMOVED);
    EXPECT_EQ(connector_queuesize(b, 0, 0), 2);
    // 3 entries on a and 2 on b. The result is the same whether the argument equals the total or
    // exceeds it.
    EXPECT_EQ(connectors_totalqueuesize(5), 5);
    EXPECT_EQ(connectors_totalqueuesize(6), 5);
}

// An entry expires at STARTSECS + VP, and expire_at keeps the earliest such time. 1000 + 3000 =
// 4000 lowers the 5000; 1000 + 3500 = 4500 leaves 4000 in place; without a VP the field is not
// touched.
TEST_F(Queues, EnqueueLowersTheNextExpiryOnly) {
    connector_t *c = conn("out", 2, 1);
    c->expire_at = 5000;
    auto add = [&](long long id, int startsecs, int vp) {
        QE *qe = entry(id);
        qe_option_replaceint(qe, ZRP_KEY_STARTSECS, startsecs);
        if (vp > 0) qe_option_replaceint(qe, ZRP_KEY_VP, vp);
        ASSERT_EQ(connector_add_to_user(c, qe, 0, 1), 0);
    };
    add(1, 1000, 0);  // never expires
    EXPECT_EQ(c->expire_at, 5000);
    add(2, 1000, 3000);
    EXPECT_EQ(c->expire_at, 4000);
    add(3, 1000, 3500);
    EXPECT_EQ(c->expire_at, 4000);
}

// ---- waking and waiting ------------------------------------------------------------------------------

// Suites with threads of their own also run under ThreadSanitizer.
class QueueConcurrency : public Queues {};

// A child's sending loop: takes whatever comes, counting it.
struct Runner {
    connectorchild_t *cc;
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::atomic<int> foreign{0};  // entries of another user than `user`
    const char *user = nullptr;
    std::thread t;
    // The thread captures `this`, so a Runner must stay where it was built; tests that need
    // several hold them by unique_ptr. The thread starts in the constructor body, when the flags
    // and counters already have their values.
    explicit Runner(connectorchild_t *child, const char *own_user = nullptr) : cc(child), user(own_user) {
        t = std::thread([this] {
            connectorthread_t *ct = connectorthread_create(cc);
            while (!stop.load()) {
                // Every pass has to begin with this: it refreshes the time and the wake-up
                // snapshot that the following wait is compared with.
                ct_update(ct);
                QE *qe = ct_getqeorwait(ct, QMATCH_WAIT, nullptr);
                // The wait ended without an entry, by timeout or wake-up, so the loop looks at the
                // stop flag again.
                if (qe == nullptr) continue;
                const char *x = qe_option_get(qe, ZRP_KEY_XUSERNAME);
                if (user != nullptr && (x == nullptr || strcmp(x, user) != 0)) foreign.fetch_add(1);
                taken.fetch_add(1);
                qe_free0(qe);
            }
            connectorthread_free(ct);
        });
    }
    // The flag is stored before the wake-up. In the other order the thread could wake, still read
    // false and go back to sleep for a whole wait. It must be called before the Runner is
    // destroyed, as destroying a joinable std::thread ends the process.
    void join() {
        stop.store(true);
        cc_wakeup(cc, CSM_EVENT_ENTRY_IN_QUEUE);
        t.join();
    }
};

// Polls every 2 ms up to a deadline. The condition is checked at least once, so one that already
// holds succeeds at any timeout.
bool wait_until(const std::function<bool()> &cond, int ms = 10000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(QueueConcurrency, WaitingChildWakesWhenAMessageIsQueued) {
    connector_t *c = conn("out", 2, 1);
    Runner r(child(c, 0));
    // An entry queued before the child waits would be found by its ordinary search and prove
    // nothing about waking.
    ASSERT_TRUE(wait_until([&] { return connector_waiting(c) == 1; }));
    // Well into its one-second wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int raised = __atomic_load_n(&child(c, 0)->wakeups, __ATOMIC_SEQ_CST);
    ASSERT_EQ(connector_add_to_user(c, qe_create(), 0, 1), 0);
    // The entry raised the waiting child's wake-up (one it missed would
    // leave it asleep for the rest of its second).
    EXPECT_GT(__atomic_load_n(&child(c, 0)->wakeups, __ATOMIC_SEQ_CST), raised);
    ASSERT_TRUE(wait_until([&] { return r.taken.load() == 1; }));
    r.join();
}

// A session pass decides from its snapshot whether it may take anything
// (the window against its outstanding operations); a wake-up after the
// snapshot, such as the response that opened the window, arrives before
// the pass's wait and must keep that wait from starting.
TEST_F(Queues, WakeUpAfterThePassSnapshotKeepsTheWaitFromStarting) {
    // The sequence matters: ct_update takes the snapshot, the wake-up comes after it, and only
    // then does the wait begin. A wait that compared with a value read at its own start would miss
    // it.
    connector_t *c = conn("out", 2, 1);
    connectorthread_t *ct = connectorthread_create(child(c, 0));
    ct_update(ct);
    // The wait may last far longer than the 500 ms checked below, so a missed wake-up shows
    // clearly.
    ct->next.tv_sec = ct->now.tv_sec + 5;
    cc_wakeup(child(c, 0), CSM_EVENT_ENTRY_IN_QUEUE);
    auto start = Clock::now();
    EXPECT_EQ(ct_getqeorwait(ct, QMATCH_WAIT | QMATCH_ONLY_WAIT, nullptr), nullptr);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_LT(waited, 500);
    // Without one it waits as before.
    ct_update(ct);
    ct->next = ct->now;
    // Sets the end 300 ms ahead and carries the overflow: 800000 + 300000 = 1100000 becomes one
    // second more and 100000. The lower bound of 200 ms leaves slack for clock differences.
    ct->next.tv_usec += 300000;
    if (ct->next.tv_usec >= 1000000) {
        ct->next.tv_sec++;
        ct->next.tv_usec -= 1000000;
    }
    start = Clock::now();
    EXPECT_EQ(ct_getqeorwait(ct, QMATCH_WAIT | QMATCH_ONLY_WAIT, nullptr), nullptr);
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(waited, 200);
    connectorthread_free(ct);
}

// The clock starts before the entry is created, so the measured time cannot come out shorter than
// the hold for that reason.
TEST_F(Queues, HeldMessageIsTakenWhenItsHoldEndsNotAtTheEndOfTheWait) {
    connector_t *c = conn("out", 2, 1);
    auto start = Clock::now();
    QE *qe = qe_create();
    qe->holduntil.tv_usec += 250000;
    if (qe->holduntil.tv_usec >= 1000000) {
        qe->holduntil.tv_sec++;
        qe->holduntil.tv_usec -= 1000000;
    }
    connectorthread_t *ct = connectorthread_create(child(c, 0));
    ct_update(ct);
    ASSERT_EQ(connector_add_to_user(c, qe, 0, 1), 0);
    QE *got = nullptr;
    int passes = 0;
    // A pass may end without the entry, so it is repeated with a fresh time. The cap keeps the
    // test from looping for ever if the entry never comes.
    while (got == nullptr && passes++ < 20) {
        ct_update(ct);
        got = ct_getqeorwait(ct, QMATCH_WAIT, nullptr);
    }
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    connectorthread_free(ct);
    ASSERT_EQ(got, qe);
    qe_free0(got);
    EXPECT_GE(waited, 200);  // not before its hold ends
    EXPECT_LT(waited, 900);  // the wait ended at the hold time, not after a whole second
}

// Any waiting child of an outgoing connector, and any waiting session of
// the user on an incoming one, can take the entry: one is woken, not all
// (the others would only find it taken).
TEST_F(QueueConcurrency, EnqueueWakesOneWaitingChildOfAnOutgoingConnectorAndOneSessionOfTheUser) {
    for (int type : {2, 1}) {
        connector_t *c = conn(type == 2 ? "out" : "in", type, 4);
        std::vector<std::unique_ptr<Runner>> runners;
        for (int i = 0; i < 4; i++) {
            // Bound before its thread starts, so the session waits on alice's list from the first
            // pass.
            if (type == 1) bind_user(child(c, i), "alice");
            runners.push_back(std::make_unique<Runner>(child(c, i)));
        }
        ASSERT_TRUE(wait_until([&] { return connector_waiting(c) == 4; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Which child is woken is left open; only the sum over the four counters is compared. It
        // is read again before the Runners are joined, because join() raises wake-ups too.
        int before = 0;
        for (int i = 0; i < 4; i++) before += __atomic_load_n(&child(c, i)->wakeups, __ATOMIC_RELAXED);
        QE *qe = qe_create();
        qe_option_add(qe, ZRP_KEY_ID, "77");
        if (type == 1) qe_option_add(qe, ZRP_KEY_XUSERNAME, "alice");
        ASSERT_EQ(connector_add_to_user(c, qe, 0, 1), 0);
        int after = 0;
        for (int i = 0; i < 4; i++) after += __atomic_load_n(&child(c, i)->wakeups, __ATOMIC_RELAXED);
        EXPECT_EQ(after - before, 1) << "type " << type;
        int taken = 0;
        ASSERT_TRUE(wait_until([&] {
            taken = 0;
            for (auto &r : runners) taken += r->taken.load();
            // Exactly one: a sum of 2 would mean that a single entry was handed out twice.
            return taken == 1;
        }));
        for (auto &r : runners) r->join();
    }
}

// A child that may take nothing now (its window is full) waits for its
// answers, not for entries: an entry queued meanwhile wakes a child that
// can take it, even when the full one waited last.
TEST_F(QueueConcurrency, EntryWakesAChildThatCanTakeItNotOneWithAFullWindow) {
    for (int type : {2, 1}) {
        connector_t *c = conn(type == 2 ? "out" : "in", type, 2);
        if (type == 1) {
            bind_user(child(c, 0), "alice");
            bind_user(child(c, 1), "alice");
        }
        Runner free_window(child(c, 0));
        // The child with the free window must be waiting before the other thread starts, so that
        // the full one is the latest to wait, the case in which picking the last waiter would go
        // wrong.
        ASSERT_TRUE(wait_until([&] { return connector_waiting(c) == 1; }));
        std::atomic<bool> stop{false};
        std::atomic<int> passes{0};
        std::thread full_window([&] {
            connectorthread_t *ct = connectorthread_create(child(c, 1));
            while (!stop.load()) {
                ct_update(ct);
                // QMATCH_ONLY_WAIT makes the pass wait without taking anything, as a session with
                // a full window does, so the result is null even with an entry in the queue.
                EXPECT_EQ(ct_getqeorwait(ct, QMATCH_WAIT | QMATCH_ONLY_WAIT, nullptr), nullptr);
                passes.fetch_add(1);
            }
            connectorthread_free(ct);
        });
        // One finished pass shows that the thread is running and that this child has come back for
        // another wait.
        ASSERT_TRUE(wait_until([&] { return passes.load() >= 1; }));
        // Both well into their one-second waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        QE *qe = qe_create();
        if (type == 1) qe_option_add(qe, ZRP_KEY_XUSERNAME, "alice");
        const int raised = __atomic_load_n(&child(c, 0)->wakeups, __ATOMIC_SEQ_CST);
        ASSERT_EQ(connector_add_to_user(c, qe, 0, 1), 0);
        // The entry raised the wake-up of the child that can take it.
        EXPECT_GT(__atomic_load_n(&child(c, 0)->wakeups, __ATOMIC_SEQ_CST), raised)
            << "type " << type << ": the wake-up went to the child with the full window";
        ASSERT_TRUE(wait_until([&] { return free_window.taken.load() == 1; }));
        stop.store(true);
        // After the stop flag, so the thread sees it as soon as it wakes rather than after the
        // rest of its wait.
        cc_wakeup(child(c, 1), CSM_EVENT_ENTRY_IN_QUEUE);
        full_window.join();
        free_window.join();
    }
}

// Reports held (DLR_DELAY) in a user's queue fall due one after another;
// of the user's waiting sessions one wakes for each, not all of them, and
// none comes late for it.
TEST_F(QueueConcurrency, HeldEntriesWakeOneSessionOfTheQueueEachOnTime) {
    constexpr int kSessions = 4, kEntries = 20;
    connector_t *c = conn("in", 1, kSessions);
    for (int i = 0; i < kSessions; i++) bind_user(child(c, i), "alice");
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0}, taken{0}, early{0};
    std::atomic<long long> worst_late_us{0};
    std::vector<std::thread> sessions;
    for (int i = 0; i < kSessions; i++) {
        // The child is captured by value under its own name: i changes, and a reference to it
        // would be read too late by the thread.
        sessions.emplace_back([&, cc = child(c, i)] {
            connectorthread_t *ct = connectorthread_create(cc);
            while (!stop.load()) {
                ct_update(ct);
                QE *qe = ct_getqeorwait(ct, QMATCH_WAIT, nullptr);
                // Counted before the null check, so wake-ups that found nothing are included. They
                // are what the last check limits.
                passes.fetch_add(1);
                if (qe == nullptr) continue;
                struct timeval now;
                gettimeofday(&now, nullptr);
                const long long late = (now.tv_sec - qe->holduntil.tv_sec) * 1000000LL +
                                       (now.tv_usec - qe->holduntil.tv_usec);
                if (late < 0) early.fetch_add(1);
                long long worst = worst_late_us.load();
                // Keeps a maximum without a lock: when another thread got in first, the failed
                // exchange reloads worst, and the loop ends once this value is stored or no longer
                // the larger.
                while (late > worst && !worst_late_us.compare_exchange_weak(worst, late)) {
                }
                // Counted after the lateness has been recorded, so once taken reaches kEntries the
                // early and worst values are complete.
                taken.fetch_add(1);
                qe_free0(qe);
            }
            connectorthread_free(ct);
        });
    }
    ASSERT_TRUE(wait_until([&] { return connector_waiting(c) == kSessions; }));
    struct timeval base;
    gettimeofday(&base, nullptr);
    for (int i = 0; i < kEntries; i++) {
        QE *qe = qe_create();
        qe_option_add(qe, ZRP_KEY_XUSERNAME, "alice");
        // Worked in microseconds to avoid carrying by hand. The first entry falls due 300 ms after
        // base, which leaves time to queue them all, and the last one at 300 + 19 * 25 = 775 ms.
        long long at = base.tv_sec * 1000000LL + base.tv_usec + 300000 + i * 25000LL;
        qe->holduntil.tv_sec = at / 1000000;
        qe->holduntil.tv_usec = at % 1000000;
        ASSERT_EQ(connector_add_to_user(c, qe, 0, 1), 0);
    }
    const int before = passes.load();
    ASSERT_TRUE(wait_until([&] { return taken.load() == kEntries; }, 5000));
    const int used = passes.load() - before;
    stop.store(true);
    for (int i = 0; i < kSessions; i++) cc_wakeup(child(c, i), CSM_EVENT_ENTRY_IN_QUEUE);
    for (auto &t : sessions) t.join();
    EXPECT_EQ(early.load(), 0);
    // A session left asleep for its whole second would show here.
    EXPECT_LT(worst_late_us.load(), 300000);
    // Every session waking for every entry would take about
    // kSessions * kEntries passes (80), plus each enqueue's wake-up.
    EXPECT_LT(used, 2 * kEntries + 2 * kSessions + kEntries) << "passes " << used;
}

// Children run by a state machine have no thread asleep in a wait, so there is no single waiter to
// pick: each child gets the event, two for one entry.
TEST_F(Queues, StateMachineChildrenAreWokenThroughTheirMachines) {
    static std::vector<int> events;
    zavtest::engine_seams().csm_handle_event = [](csm_t *, int event, int *) {
        events.push_back(event);
        return 1;
    };
    connector_t *c = conn("out", 2, 2);
    connector_setflags(c, 2, CF2_CSM);
    // Serves only as a non-null address; the seam above ignores the machine it is given.
    static char machine;
    for (int i = 0; i < 2; i++) {
        connectorchild_t *cc = child(c, i);
        mutex_hold h(cc->threadlock);
        cc->csm = reinterpret_cast<csm_t *>(&machine);
    }
    ASSERT_EQ(connector_add_to_user(c, entry(1), 0, 1), 0);
    EXPECT_EQ(events, (std::vector<int>{CSM_EVENT_ENTRY_IN_QUEUE, CSM_EVENT_ENTRY_IN_QUEUE}));
    // The pointers are taken out before the teardown, which must not treat this address as a real
    // machine.
    for (int i = 0; i < 2; i++) {
        connectorchild_t *cc = child(c, i);
        mutex_hold h(cc->threadlock);
        cc->csm = nullptr;
    }
    zavtest::engine_seams().csm_handle_event = nullptr;
    // The vector is static and would otherwise carry its events into a repeated run.
    events.clear();
}

// ---- many threads ------------------------------------------------------------------------------------

TEST_F(QueueConcurrency, EveryMessageIsTakenExactlyOnce) {
    // Eight children compete for the 4 * 2000 = 8000 entries of four producers on one shared list.
    connector_t *c = conn("out", 2, 8);
    std::vector<std::unique_ptr<Runner>> runners;
    for (int i = 0; i < 8; i++) runners.push_back(std::make_unique<Runner>(child(c, i)));
    constexpr int kProducers = 4, kEach = 2000;
    std::vector<std::thread> producers;
    std::atomic<long long> next_id{1};
    for (int p = 0; p < kProducers; p++) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; i++) {
                QE *qe = qe_create();
                qe_option_add(qe, ZRP_KEY_ID, std::to_string(next_id.fetch_add(1)).c_str());
                // One entry in seven goes ahead of the ordinary ones, so entries are not just
                // appended at the end while others take from the front.
                if (i % 7 == 0) qe_option_replaceint(qe, ZRP_KEY_QPRIORITY, 1);
                ASSERT_EQ(connector_add_to_user(c, qe, 0, 1), 0);
                // Producer p pauses at i = p, 50 + p, 100 + p and so on. The pauses are spread
                // over the producers and give the children a chance to empty the queue and go to
                // sleep.
                if (i % 50 == p) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (auto &t : producers) t.join();
    auto total = [&] {
        int n = 0;
        for (auto &r : runners) n += r->taken.load();
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return total() == kProducers * kEach; }, 60000)) << total();
    for (auto &r : runners) r->join();
    // Checked again after the threads have ended: an entry handed out twice could raise the sum
    // after the wait had already seen 8000.
    EXPECT_EQ(total(), kProducers * kEach);
    EXPECT_EQ(list_size(c->queue), 0);
    // Each child that leaves its wait has to take itself off the count, whether it got an entry or
    // was stopped.
    EXPECT_EQ(connector_waiting(c), 0);
}

TEST_F(QueueConcurrency, UsersOfAnIncomingConnectorGetOnlyTheirOwnMessages) {
    connector_t *c = conn("in", 1, 6);
    const char *users[] = {"alice", "bob", "carol"};
    std::vector<std::unique_ptr<Runner>> runners;
    for (int i = 0; i < 6; i++) {
        // Two sessions per user: children 0 and 3 are alice, 1 and 4 bob, 2 and 5 carol. Sessions
        // of one user thus compete for a list while the others must leave it alone.
        bind_user(child(c, i), users[i % 3]);
        runners.push_back(std::make_unique<Runner>(child(c, i), users[i % 3]));
    }
    constexpr int kEach = 600;
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; p++) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; i++) {
                QE *qe = qe_create();
                // Gives each producer its own range, 1 to 600, 100001 to 100600 and 200001 to
                // 200600, so ids stay unique without a shared counter.
                qe_option_add(qe, ZRP_KEY_ID, std::to_string(p * 100000 + i + 1).c_str());
                qe_option_add(qe, ZRP_KEY_XUSERNAME, users[p]);
                ASSERT_EQ(connector_add_to_user(c, qe, 0, 1), 0);
            }
        });
    }
    for (auto &t : producers) t.join();
    auto total = [&] {
        int n = 0;
        for (auto &r : runners) n += r->taken.load();
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return total() == 3 * kEach; }, 60000)) << total();
    for (auto &r : runners) r->join();
    // A Runner counts an entry as foreign when its user differs or is absent, so entries that
    // slipped into the shared list would show as well.
    for (int i = 0; i < 6; i++) EXPECT_EQ(runners[i]->foreign.load(), 0) << "child " << i;
}

class MailQueueConcurrency : public MailQueues {};

// Four children for three domains of one session each: at least one child finds every domain taken
// at any moment, so openings and releases keep racing for the limit.
TEST_F(MailQueueConcurrency, DomainsNeverHaveMoreSessionsThanTheirLimit) {
    connector_t *c = mx(4);
    const char *domains[] = {"a.example", "b.example", "c.example"};
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0}, over_limit{0};
    std::vector<std::thread> children;
    for (int i = 0; i < 4; i++) {
        children.emplace_back([&, i] {
            connectorchild_t *cc = child(c, i);
            connectorthread_t *ct = connectorthread_create(cc);
            while (!stop.load()) {
                ct_update(ct);
                domaininfo_t *d = nullptr;
                QE *qe = ct_getqeorwait(ct, QMATCH_WAIT, &d);
                if (qe == nullptr) continue;
                // When d is the child's own domain no new session was counted, and releasing here
                // would give up the one in use.
                if (d != nullptr && d != cc->domaininfo) {
                    // The child switches to the new domain.
                    dns_domainrelease(cc->domaininfo);
                    cc->domaininfo = d;
                }
                // Other children change the count at the same time, so it is compared with the
                // limit under the lock of the domain.
                dns_domainlock(d);
                if (d->sessions > d->maxsessions) over_limit.fetch_add(1);
                dns_domainunlock(d);
                taken.fetch_add(1);
                qe_free(qe);
            }
            // Each child gives its last session back before it ends; the pointer is cleared so
            // that the child does not refer to it any longer.
            dns_domainrelease(cc->domaininfo);
            cc->domaininfo = nullptr;
            connectorthread_free(ct);
        });
    }
    constexpr int kMessages = 600;
    for (int i = 0; i < kMessages; i++) {
        QE *qe = qe_create();
        qe_option_add(qe, ZRP_KEY_ID, std::to_string(i + 1).c_str());
        // The domains take turns, 200 messages each.
        qe_option_add(qe, ZRP_KEY_DESTADDR, (std::string("u@") + domains[i % 3]).c_str());
        ASSERT_EQ(connector_add_to_user(c, qe, 0, 1), 0);
    }
    // An EXPECT, so that a timeout still reaches the lines that stop and join the children.
    // Returning here would destroy running threads and end the process.
    EXPECT_TRUE(wait_until([&] { return taken.load() == kMessages; }, 60000)) << taken.load();
    stop.store(true);
    for (int i = 0; i < 4; i++) cc_wakeup(child(c, i), CSM_EVENT_ENTRY_IN_QUEUE);
    for (auto &t : children) t.join();
    EXPECT_EQ(over_limit.load(), 0);
    EXPECT_EQ(connector_queuesize(c, 0, 0), 0);
}

}  // namespace
