// Joining of received concatenated parts against a real "merge" store in
// a scratch spool directory, with a clock the tests drive: the arrival
// table (order, repeats, a missing part until the expiry, parts that are
// not mergeable, two senders), parts the store could not keep are never
// taken, held parts survive a restart, and the merge thread releases
// expired parts and stops on request.
#include "engine/merge_in.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/list.h"
#include "base/oqathread.h"
#include "engine/connectorintake.h"
#include "engine/connectorrefresh.h"
#include "engine/connectorqueue.h"
#include "engine/connectorroute.h"
#include "store/ldb.h"
#include "store/qe_db.h"
#include "store/seqno.h"
#include "store/storetypes.h"
#include "support/engine_env.h"
#include "support/engine_seams.h"
#include "support/fakeclock.h"
#include "support/hook_standins.h"
#include "support/spoolproc.h"
#include "support/tmpdir.h"

namespace {

// The call runs while the program's globals are initialised, before any test starts; the pointer
// only gives it a place to run.
const auto *const kEnv = zavtest::add_engine_environment();

// Every test starts at this fixed second, so expiry checks can be exact to the second instead of
// depending on real time.
constexpr time_t kStart = 1700000000;
// Kept at file scope because the charging hook is a lambda without captures. It goes back to 0 in
// SetUp and after each case of the arrival table.
int g_charged = 0;

struct Arrival {
    const char *src;
    const char *dst;
    int ref, max, seq;
    const char *text;
    // Expected answer of merge_in_add, true for 1 and false for 0. Only ArrivalTable reads it; the
    // other tests state the expected result in their own checks.
    bool taken;
};

// One row of the arrival table. Both expected lists are sorted before they are compared, so their
// order in a row carries no meaning.
struct Case {
    const char *name;
    std::vector<Arrival> arrivals;
    std::vector<std::string> at_once;        // routed before the expiry
    std::vector<std::string> after_expiry;   // routed at the first pass after it
    // -1 switches off the checks on joined messages in drain, for rows where nothing is joined.
    int part_ids;                            // PART_IDs of a joined message
};

class MergeIn : public ::testing::Test {
protected:
    // A failed ASSERT here or in make_connectors skips the test body, but TearDown still runs, so
    // the cleanup has to cope with a half-built fixture.
    void SetUp() override {
        // The lock outlives a single test, so its presence means an earlier test in this process
        // has already initialised the connectors.
        if (refno_lock == nullptr) connector_init();
        persistfiles = 0;
        g_charged = 0;
        zavtest::fakeclock_set(kStart);
        ldb_set_spooldir(spool_.path().c_str());
        ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_LEVELDB), 0);
        connectorqueue_init();  // the stored records name their connector
        *connectorroute_hooks() = connectorroute_hooks_t{};
        zavtest::fill_empty_hook_slots();
        // Counts charges instead of making them. Both the merge and the normal intake come through
        // this hook, which is how a part charged twice or not at all shows up.
        connector_credit_hooks()->access_charge = [](connectorchild_t *, QE *, connector_t *) {
            g_charged++;
            return 0;
        };
        make_connectors();
    }
    // The order matters: the merge thread is stopped first, then the merge store is closed, and
    // only then do the connectors go, so freeing held parts leaves their records alone. The id
    // store closes while the spool directory is still set.
    void TearDown() override {
        merge_in_shutdown();
        merge_in_cleanup();
        drop_connectors();
        qe_seqno_shutdown();
        ldb_set_spooldir(nullptr);
        connector_credit_hooks()->access_charge = nullptr;
        zavtest::fakeclock_set(0);
        persistfiles = 1;
    }
    // Builds "in", which merges and routes to "out", and "out", whose queue the tests read. Tests
    // call it again after drop_connectors to imitate a restart; the name "in" must stay the same,
    // as stored parts are matched to their connector by name.
    void make_connectors() {
        in_ = connector_create("in");
        in_->type = 1;
        in_->force_dcs = -1;
        in_->route = vbuf_create(0, 0);
        vbuf_append(in_->route, "out");
        connector_setflags(in_, 2, CF2_MERGE_IN);
        connector_add(in_);
        ASSERT_EQ(connector_children_init(in_, 1), 0);
        cc_ = connector_createchild(in_);
        ASSERT_NE(cc_, nullptr);
        out_ = connector_create("out");
        out_->type = 2;
        out_->force_dcs = -1;
        connector_add(out_);
        ASSERT_EQ(connector_children_init(out_, 1), 0);
        ASSERT_NE(connector_createchild(out_), nullptr);
    }
    // Drains first so that messages still queued on "out" are freed. Afterwards in_, out_ and cc_
    // still hold their old values, so make_connectors must run before anything uses them,
    // including the drain in TearDown.
    void drop_connectors() {
        drain();
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
    }
    QE *part(const Arrival &a) {
        // Builds the message on the receiving child. The caller owns the result until merge_in_add
        // takes it, the intake accepts it or the test frees it. The check below is an EXPECT
        // because ASSERT cannot be used in a function that returns a value.
        QE *qe = connector_createqe(cc_);
        EXPECT_NE(qe, nullptr);
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, a.src);
        qe_option_add(qe, ZRP_KEY_DESTADDR, a.dst);
        qe_option_add(qe, ZRP_KEY_MESSAGE, a.text);
        qe->udh->concatref = a.ref;
        qe->udh->concatmax = a.max;
        qe->udh->concatseq = a.seq;
        return qe;
    }
    // merge_in_add as the receiving session calls it; a part not taken
    // goes through the normal intake, as the driver does.
    int add(QE *qe, std::string *id = nullptr) {
        connectorthread_t ct{};
        ct.cc = cc_;
        connector_get_all_flags(in_, ct.connector_flags);
        // The merge gets the arrival time through this field, so it must come from the same fake
        // clock that the tests later pass to merge_connector.
        ct.now.tv_sec = zavtest::fakeclock_now();
        // Starts empty, so an id that was never written reads as "" in the caller's checks.
        char buf[MERGE_IN_ID_SIZE] = "";
        int taken = merge_in_add(&ct, qe, buf);
        if (id != nullptr) *id = buf;
        // Ownership turns on this result: with 0 the message is still ours and must be passed on,
        // with 1 the merge holds it and it must not be touched again.
        if (taken == 0) {
            EXPECT_EQ(connector_handle_received(cc_, qe, nullptr), 0);
        }
        return taken;
    }
    // Texts queued on "out" (sorted), each joined one checked for its
    // PART_IDs and its parts; the queue is emptied.
    std::vector<std::string> drain(int part_ids = -1) {
        std::vector<std::string> texts;
        // out_ is still null when SetUp stopped before make_connectors, and TearDown comes through
        // here all the same.
        if (out_ == nullptr) return texts;
        while (QE *qe = static_cast<QE *>(list_extractfirst(out_->queue))) {
            int len = 0;
            const char *m = qe_get_message(qe, &len, nullptr);
            texts.emplace_back(m != nullptr ? std::string(m, len) : "");
            // Ordinary messages have no merged_parts and skip this block, as does every message
            // when part_ids is negative.
            if (qe->merged_parts != nullptr && part_ids >= 0) {
                int n = 0;
                // Counts the PART_ID options through the void pointer. A message joined from three
                // parts must give 3 here and hold three messages in merged_parts.
                qe_foreach_keyed_option(qe, ZRP_KEY_PART_ID, [](zrp_option_t *, void *k) { ++*static_cast<int *>(k); },
                                        &n);
                EXPECT_EQ(n, part_ids) << texts.back();
                EXPECT_EQ(pbuf_size(qe->merged_parts), part_ids);
                for (int i = 0; i < pbuf_size(qe->merged_parts); i++)
                    EXPECT_NE(static_cast<QE *>(pbuf_getat(qe->merged_parts, i))->flags & QE_FLAG_MERGED_PART, 0);
                // The joined message must no longer look like a part itself, nor keep the received
                // id of any single part.
                EXPECT_EQ(qe->udh->concatmax, -1);
                EXPECT_EQ(qe_option_get(qe, ZRP_KEY_MESSAGEIDIN), nullptr);
            }
            qe_free0(qe);
        }
        std::sort(texts.begin(), texts.end());
        return texts;
    }
    std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    // gtest builds a new fixture object for each test, so each one gets its own directory, which
    // is removed only after TearDown has closed the stores in it.
    zavtest::TmpDir spool_;
    connector_t *in_ = nullptr;
    connector_t *out_ = nullptr;
    connectorchild_t *cc_ = nullptr;
};

TEST_F(MergeIn, ArrivalTable) {
    ASSERT_EQ(merge_in_open(), 0);
    // All rows share one store and one connector, so each uses its own references and must leave
    // nothing held. In the row with a sequence above the maximum, "z" is part 3 of 2 and goes out
    // at once through the intake, while "a" is part 1 of 2 and waits for a partner until the
    // expiry.
    const Case cases[] = {
        {"in order",
         {{"111", "222", 1, 3, 1, "a", true}, {"111", "222", 1, 3, 2, "b", true}, {"111", "222", 1, 3, 3, "c", true}},
         {"abc"}, {}, 3},
        {"reversed 3,1,2 joins as 1,2,3",
         {{"111", "222", 2, 3, 3, "c", true}, {"111", "222", 2, 3, 1, "a", true}, {"111", "222", 2, 3, 2, "b", true}},
         {"abc"}, {}, 3},
        {"a repeated part replaces the earlier one",
         {{"111", "222", 3, 2, 1, "x", true}, {"111", "222", 3, 2, 1, "a", true}, {"111", "222", 3, 2, 2, "b", true}},
         {"ab"}, {}, 2},
        {"one missing until the expiry: released one by one",
         {{"111", "222", 4, 3, 1, "a", true}, {"111", "222", 4, 3, 3, "c", true}},
         {}, {"a", "c"}, -1},
        {"a sequence above the maximum is an ordinary message",
         {{"111", "222", 5, 2, 3, "z", false}, {"111", "222", 5, 2, 1, "a", true}},
         {"z"}, {"a"}, -1},
        {"two senders with the same reference",
         {{"111", "222", 6, 2, 1, "A1", true}, {"333", "222", 6, 2, 1, "B1", true},
          {"333", "222", 6, 2, 2, "B2", true}, {"111", "222", 6, 2, 2, "A2", true}},
         {"A1A2", "B1B2"}, {}, 2},
        {"differing destination, reference or maximum never join",
         {{"111", "222", 7, 2, 1, "a", true}, {"111", "999", 7, 2, 2, "b", true}, {"111", "222", 8, 2, 2, "c", true},
          {"111", "222", 7, 3, 2, "d", true}},
         {}, {"a", "b", "c", "d"}, -1},
        {"sequence 0 or a maximum of 1 is not merged",
         {{"111", "222", 9, 2, 0, "s0", false}, {"111", "222", 9, 1, 1, "m1", false}},
         {"m1", "s0"}, {}, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int taken = 0;
        for (const Arrival &a : k.arrivals) {
            std::string id;
            const int got = add(part(a), &id);
            EXPECT_EQ(got, a.taken ? 1 : 0) << a.text;
            if (got == 1) {
                taken++;
                EXPECT_EQ(id.size(), 36u);
            } else {
                EXPECT_EQ(id, "");
            }
        }
        // Every part is charged once: by the merge when it takes it, by the
        // intake otherwise.
        EXPECT_EQ(g_charged, static_cast<int>(k.arrivals.size()));
        g_charged = 0;
        EXPECT_EQ(drain(k.part_ids), sorted(k.at_once));
        // Nothing more goes before the expiry, all of it at the first pass
        // after it; then nothing is left held or stored.
        zavtest::fakeclock_advance(MERGE_EXPIRES_DEFAULT);
        // No merge thread runs in this test; the pass is made by hand. A part that arrived at T is
        // still held at T + MERGE_EXPIRES_DEFAULT and goes at one second more, so the limit itself
        // does not count as expired.
        merge_connector(in_, zavtest::fakeclock_now());
        EXPECT_EQ(drain(), std::vector<std::string>{});
        zavtest::fakeclock_advance(1);
        merge_connector(in_, zavtest::fakeclock_now());
        EXPECT_EQ(drain(), sorted(k.after_expiry));
        EXPECT_EQ(pbuf_size(in_->merge_in_entries), 0);
        EXPECT_EQ(merge_in_stored(), 0);
    }
}

// Follows the record count: "x" makes it 1, "a" takes the place of "x" and keeps it at 1, and "b"
// completes the message, which removes both records. A leftover record for "x" would be loaded
// again at the next start.
TEST_F(MergeIn, ARepeatedPartDeletesTheEarlierStoredRecord) {
    ASSERT_EQ(merge_in_open(), 0);
    EXPECT_EQ(add(part({"1", "2", 1, 2, 1, "x", true})), 1);
    EXPECT_EQ(merge_in_stored(), 1);
    EXPECT_EQ(add(part({"1", "2", 1, 2, 1, "a", true})), 1);
    EXPECT_EQ(merge_in_stored(), 1);
    EXPECT_EQ(add(part({"1", "2", 1, 2, 2, "b", true})), 1);
    EXPECT_EQ(merge_in_stored(), 0);
    EXPECT_EQ(drain(2), std::vector<std::string>{"ab"});
}

TEST_F(MergeIn, APartTheStoreCannotKeepIsNotTaken) {
    // Another holder keeps the store locked: it cannot be opened.
    leveldb_t *holder = ldb_open("merge");
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(merge_in_open(), -1);
    std::string id;
    // Calls merge_in_add directly instead of through add(), which would hand the refused part to
    // the intake before it could be inspected.
    QE *qe = part({"1", "2", 1, 2, 1, "a", false});
    connectorthread_t ct{};
    ct.cc = cc_;
    connector_get_all_flags(in_, ct.connector_flags);
    char buf[MERGE_IN_ID_SIZE] = "";
    EXPECT_EQ(merge_in_add(&ct, qe, buf), 0);
    EXPECT_STREQ(buf, "");
    // A refused part must come back unchanged: an id left on it would belong to no stored part,
    // and a charge made here would be repeated by the intake.
    EXPECT_EQ(qe_option_get(qe, ZRP_KEY_MESSAGEIDIN), nullptr);
    EXPECT_EQ(g_charged, 0);
    // The caller still owns it and the normal intake delivers it.
    EXPECT_EQ(connector_handle_received(cc_, qe, nullptr), 0);
    EXPECT_EQ(drain(), std::vector<std::string>{"a"});
    EXPECT_EQ(pbuf_size(in_->merge_in_entries), 0);
    ldb_close(holder);
}

TEST_F(MergeIn, TheDriversFormAnswersWithTheSameId) {
    ASSERT_EQ(merge_in_open(), 0);
    connectorthread_t ct{};
    ct.cc = cc_;
    connector_get_all_flags(in_, ct.connector_flags);
    ct.now.tv_sec = zavtest::fakeclock_now();
    vbuf_t id;
    vbuf_init0(&id);
    QE *qe = part({"1", "2", 1, 2, 1, "a", true});
    ASSERT_EQ(merge_in_add_vbuf(&ct, qe, &id), 1);
    EXPECT_EQ(vbuf_length(&id), 36);
    // The part carries the id it was answered with.
    auto *e = static_cast<merge_in_info_t *>(pbuf_getat(in_->merge_in_entries, 0));
    ASSERT_NE(e, nullptr);
    auto *slot = static_cast<merge_in_qe_and_id_t *>(pbuf_getat(e->parts, 0));
    ASSERT_NE(slot, nullptr);
    EXPECT_STREQ(qe_option_get(slot->qe, ZRP_KEY_MESSAGEIDIN), vbuf_tostring(&id));
    // A maximum of 1 is not mergeable. The buffer still holds the 36 characters of the first
    // answer, so a length of 0 afterwards proves that a refusal clears it.
    QE *other = part({"1", "2", 1, 1, 1, "x", false});
    EXPECT_EQ(merge_in_add_vbuf(&ct, other, &id), 0);
    EXPECT_EQ(vbuf_length(&id), 0);
    // Only the refused message is freed here; the first one belongs to the merge.
    qe_free0(other);
    vbuf_freeptr(&id);
}

TEST_F(MergeIn, AConnectorWithoutMergeInTakesNothing) {
    ASSERT_EQ(merge_in_open(), 0);
    // add() reads the connector's flags afresh for each part, so clearing the flag now affects the
    // next one.
    connector_clearflags(in_, 2, CF2_MERGE_IN);
    EXPECT_EQ(add(part({"1", "2", 1, 2, 1, "a", false})), 0);
    EXPECT_EQ(drain(), std::vector<std::string>{"a"});
    EXPECT_EQ(merge_in_stored(), 0);
}

TEST_F(MergeIn, HeldPartsSurviveARestart) {
    ASSERT_EQ(merge_in_open(), 0);
    EXPECT_EQ(add(part({"1", "2", 1, 2, 1, "a", true})), 1);
    // Part 1 of 3 that never gets its partners, so it is still held when the expiry is tested
    // after the restart.
    EXPECT_EQ(add(part({"1", "2", 2, 3, 1, "p", true})), 1);
    EXPECT_EQ(merge_in_stored(), 2);
    // Stop: the store closes first, so freeing the memory deletes nothing.
    merge_in_cleanup();
    drop_connectors();
    make_connectors();
    zavtest::fakeclock_advance(1000);
    ASSERT_EQ(merge_in_open(), 0);
    EXPECT_EQ(merge_in_stored(), 2);
    EXPECT_EQ(pbuf_size(in_->merge_in_entries), 2);
    // The reloaded part waits a fresh expiry, and still joins its partner.
    EXPECT_EQ(add(part({"1", "2", 1, 2, 2, "b", true})), 1);
    EXPECT_EQ(drain(2), std::vector<std::string>{"ab"});
    // Counted from its first arrival, "p" is now 1000 seconds past the limit, yet only
    // MERGE_EXPIRES_DEFAULT old since the reload. That it stays held shows the wait began again at
    // the restart.
    zavtest::fakeclock_advance(MERGE_EXPIRES_DEFAULT);
    merge_connector(in_, zavtest::fakeclock_now());
    EXPECT_EQ(drain(), std::vector<std::string>{});
    zavtest::fakeclock_advance(1);
    merge_connector(in_, zavtest::fakeclock_now());
    EXPECT_EQ(drain(), std::vector<std::string>{"p"});
    EXPECT_EQ(merge_in_stored(), 0);
}

TEST_F(MergeIn, PartsOfAnUnknownConnectorKeepTheirRecords) {
    ASSERT_EQ(merge_in_open(), 0);
    EXPECT_EQ(add(part({"1", "2", 1, 2, 1, "a", true})), 1);
    merge_in_cleanup();
    drop_connectors();
    ASSERT_EQ(merge_in_open(), 0);  // no connector "in" now
    EXPECT_EQ(merge_in_stored(), 1);
    // Stored parts are filed under their connectors when the store opens, so it has to be closed
    // and opened again once "in" exists.
    merge_in_cleanup();
    make_connectors();
    ASSERT_EQ(merge_in_open(), 0);
    EXPECT_EQ(pbuf_size(in_->merge_in_entries), 1);
}

TEST_F(MergeIn, HeldPartsSurviveAKilledProcess) {
    // A server process takes a part and is killed with SIGKILL.  The id
    // store is its own while it runs.
    qe_seqno_shutdown();
    // The step is reported only after merge_in_add has returned 1, so the record must already
    // outlast the process by then. If opening fails, the lambda returns without a report and the
    // check on the steps fails.
    const auto steps = zavtest::run_and_kill(
        [this](const std::function<void(int)> &report) {
            if (qe_seqno_init(nullptr, BACKEND_LEVELDB) != 0 || merge_in_open() != 0) return;
            if (add(part({"1", "2", 1, 2, 1, "a", true})) == 1) report(1);
            // Keeps the child alive until it is killed, so none of its closing code can run and
            // help the record to disk.
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        },
        1, 1, 1);
    ASSERT_EQ(steps, std::vector<int>{1});
    // The next start continues the ids above the dead one's and files the
    // held part again.
    ASSERT_EQ(qe_seqno_init(nullptr, BACKEND_LEVELDB), 0);
    ASSERT_EQ(merge_in_open(), 0);
    EXPECT_EQ(merge_in_stored(), 1);
    EXPECT_EQ(add(part({"1", "2", 1, 2, 2, "b", true})), 1);
    EXPECT_EQ(drain(2), std::vector<std::string>{"ab"});
    EXPECT_EQ(merge_in_stored(), 0);
}

TEST_F(MergeIn, AReadOnlyStoreTakesNoPart) {
    // The store exists but the process may not write the spool.
    ASSERT_EQ(merge_in_open(), 0);
    merge_in_cleanup();
    // Runs in a child because the privileges given up are not wanted back in this process. The
    // result travels as an exit code: 0 is success, 1 a part taken or altered, 2 no way to drop
    // privileges, 3 a store that opened although it is read-only.
    const int rc = zavtest::run_in_child([this] {
        if (!zavtest::read_only_as_nobody(spool_.path())) return 2;
        if (merge_in_open() == 0) return 3;
        QE *qe = qe_create_at(kStart);
        qe_db_set_id(qe, "4711", 4);
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "1");
        qe_option_add(qe, ZRP_KEY_DESTADDR, "2");
        qe->udh = connector_createudh(in_);
        qe->udh->concatref = 1;
        qe->udh->concatmax = 2;
        qe->udh->concatseq = 1;
        connectorthread_t ct{};
        ct.cc = cc_;
        connector_get_all_flags(in_, ct.connector_flags);
        char buf[MERGE_IN_ID_SIZE] = "";
        const int taken = merge_in_add(&ct, qe, buf);
        const bool clean = buf[0] == '\0' && qe_option_get(qe, ZRP_KEY_MESSAGEIDIN) == nullptr && g_charged == 0;
        qe_free0(qe);
        return taken == 0 && clean ? 0 : 1;
    });
    // Comes before the skip, which returns from the test at once; the cleanup needs a writable
    // directory on either way out.
    zavtest::make_writable(spool_.path());
    if (rc == 2) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(rc, 0);
}

// Texts of the terminated messages, with "(part)" added for those flagged as merged parts. At file
// scope because the lambda that fills it captures nothing.
std::vector<std::string> g_terminated;

TEST_F(MergeIn, AJoinedMessageWithoutARouteIsTerminatedNotDropped) {
    ASSERT_EQ(merge_in_open(), 0);
    vbuf_destroy(in_->route);
    // Cleared after the destroy so that dropping the connectors later does not meet a freed route.
    in_->route = nullptr;
    g_terminated.clear();
    zavtest::engine_seams().connector_queue_delete = [](connectorchild_t *, QE *qe) {
        int len = 0;
        const char *m = qe_get_message(qe, &len, nullptr);
        g_terminated.emplace_back(std::string(m != nullptr ? m : "", len) +
                                  ((qe->flags & QE_FLAG_MERGED_PART) != 0 ? "(part)" : ""));
    };
    for (int seq : {1, 2}) {
        QE *qe = part({"1", "2", 1, 2, seq, seq == 1 ? "a" : "b", true});
        qe_option_replaceint(qe, ZRP_KEY_DLR, 1);
        EXPECT_EQ(add(qe), 1);
    }
    // Removed before the checks and TearDown, so later deletions are not recorded.
    zavtest::engine_seams().connector_queue_delete = nullptr;
    // Three terminations are expected from two arrivals: one for each part and one for the message
    // joined from them.
    EXPECT_EQ(sorted(g_terminated), sorted({"a(part)", "b(part)", "ab"}));
    EXPECT_EQ(drain(), std::vector<std::string>{});
    EXPECT_EQ(merge_in_stored(), 0);
}

class MergeInConcurrency : public MergeIn {
protected:
    // The base goes first because it asks the merge thread to stop; joining before that would wait
    // for a thread that is still running.
    void TearDown() override {
        MergeIn::TearDown();
        oqathread_shutdown();  // joins the ended merge thread
    }
};

TEST_F(MergeInConcurrency, TheThreadStandsStillWhileARefreshPauses) {
    for (connector_t *c : {in_, out_}) {
        connectorchild_t *cc = connector_getchild(c, 0);
        cc_setstate(cc, OQATHREADSTATE_DEAD);
        cc_setreaderstate(cc, OQATHREADSTATE_DEAD);
    }
    ASSERT_EQ(oqathread_init(), 0);
    ASSERT_EQ(merge_in_init(), 0);
    EXPECT_EQ(add(part({"1", "2", 1, 2, 1, "a", true})), 1);
    pbuf_t *children = nullptr;
    ASSERT_EQ(connector_lockall(nullptr, &children), 1);
    zavtest::fakeclock_advance(MERGE_EXPIRES_DEFAULT + 1);
    // Real time, unlike the expiry: the part is already overdue on the fake clock, and the pause
    // gives the thread a chance to release it wrongly while the lock is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(list_size(out_->queue), 0);
    connector_unlockall(nullptr, children);
    pbuf_free(children);
    // Waits at most 100 times 100 ms, about ten seconds, and leaves early once the message is
    // queued. A timeout is not reported here but by the comparison after it.
    for (int i = 0; i < 100 && list_size(out_->queue) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The thread is stopped before the queue is drained, so the test reads it alone.
    merge_in_shutdown();
    EXPECT_EQ(drain(), std::vector<std::string>{"a"});
}

TEST_F(MergeInConcurrency, TheThreadReleasesExpiredPartsAndStops) {
    ASSERT_EQ(oqathread_init(), 0);
    ASSERT_EQ(merge_in_init(), 0);
    EXPECT_EQ(add(part({"1", "2", 1, 2, 1, "a", true})), 1);
    // Moving the fake clock is enough to make the part overdue; the thread finds it on a pass of
    // its own, with no call to merge_connector from the test.
    zavtest::fakeclock_advance(MERGE_EXPIRES_DEFAULT + 1);
    for (int i = 0; i < 100 && list_size(out_->queue) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    merge_in_shutdown();
    EXPECT_EQ(drain(), std::vector<std::string>{"a"});
    EXPECT_EQ(merge_in_stored(), 0);
}

}  // namespace
