// Queue administration over real queues and the real message store
// (LevelDB files in a scratch spool): querying, deleting and rescheduling
// by id with the rights rule (queued, orphaned, in the sender's hands,
// finished, unknown and another user's ids), deleting a user's messages,
// moving, listing, the search by content behind replace and modify, a
// restart after a delete and a move, and administration racing a sending
// thread (the *Concurrency suite).
#include "support/engine_seams.h"
#include "support/file_env.h"
#include "engine/connectoradmin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/connectorqueue.h"
#include "engine/connectorresponse.h"
#include "engine/connectorreroute.h"
#include "engine/orphans.h"
#include "engine/queue.h"
#include "store/ldb.h"
#include "store/qe_db.h"
#include "support/engine_env.h"
#include "support/hook_standins.h"
#include "support/tmpdir.h"

namespace {

// The initialiser runs before main, so googletest already knows the environment when the first
// test of the program starts.
const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

// A final state as the connector log records it.
struct Ended {
    std::string id;
    int event;
    // Bit 0 of the flags the log call carried, so 0 or 1.
    int ok;
};

// The mutex guards both containers. The log hook appends from whichever thread ends a message, and
// in the concurrency test that is the sender's thread as well as the test's own.
struct World {
    std::mutex m;
    std::vector<Ended> ended;
    // Keyed by the child's address. A child with no entry, such as the sender, counts as having
    // permission 0.
    std::map<const connectorchild_t *, int> permissions;
};
// The hooks are lambdas without captures, so they can reach the running test's World only through
// this pointer. It has to be set before any hook can run and stay set until the teardown calls are
// done.
World *g_world = nullptr;

// Counts exact pairs of id and event, so 0 shows that a message never ended that way and 1 that it
// ended so just once. Records pile up for the whole test, which is why cases that share a test
// need ids of their own.
size_t ended_count(const std::string &id, int event) {
    std::lock_guard<std::mutex> l(g_world->m);
    return static_cast<size_t>(std::count_if(g_world->ended.begin(), g_world->ended.end(),
                                             [&](const Ended &e) { return e.id == id && e.event == event; }));
}

// Copies the ids in list order, front first, and leaves the messages where they are. The tests
// call it while no other thread works on the queues; the racing test uses connector_queuesize
// instead.
std::vector<std::string> ids_of(list_t *list) {
    std::vector<std::string> out;
    list_foreach(
        list, [](void *qe, void *arg) { static_cast<std::vector<std::string> *>(arg)->push_back(qe_id_s(static_cast<QE *>(qe))); },
        &out);
    return out;
}

// Returns a pointer to a message that is still in the list, or null if the id is absent. The list
// keeps ownership: don't free the result, and don't use it after a call that may take the message
// out, restart() above all.
QE *find_in(list_t *list, const std::string &id) {
    struct Arg {
        std::string id;
        QE *found;
    } arg{id, nullptr};
    list_foreach(
        list,
        [](void *qe, void *a) {
            auto *w = static_cast<Arg *>(a);
            if (w->id == qe_id_s(static_cast<QE *>(qe))) w->found = static_cast<QE *>(qe);
        },
        &arg);
    return arg.found;
}

// With a null user the user name option is left out altogether, which gives a message without an
// owner or, once a test adds ZRP_KEY_XUSERNAME, a report addressed to somebody. The caller owns
// the result until it is handed to connector_addqe or orphan_add.
QE *message(long long id, const char *user, const char *text = "hello") {
    QE *qe = qe_create_at(1000);
    qe_option_add(qe, ZRP_KEY_ID, std::to_string(id).c_str());
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670000001");
    qe_option_add(qe, ZRP_KEY_DESTADDR, "4670000002");
    qe_option_add(qe, ZRP_KEY_MESSAGE, text);
    if (user != nullptr) qe_option_add(qe, ZRP_KEY_USERNAME, user);
    return qe;
}

class ConnectorAdmin : public ::testing::Test {
protected:
    // The order matters: the World is published before hooks that read it are installed, hook
    // tables are reset before they are filled, and the store is open before connectors exist whose
    // queues write to it.
    void SetUp() override {
        g_world = &world_;
        *connector_hooks() = connector_hooks_t{};
        // Assigning a fresh table empties its slots, so the filling is repeated after each reset
        // and before engine code can call through an empty one.
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        zavtest::fill_empty_hook_slots();
        connector_init();
        persistfiles = 1;
        ldb_set_spooldir(spool_.path().c_str());
        qe_db_setbackend(BACKEND_LEVELDB);
        // A fatal failure in SetUp makes googletest skip the test body but still run TearDown, so
        // the teardown has to cope with a set-up that stopped half way.
        ASSERT_EQ(qe_db_init(), 0);
        ASSERT_EQ(orphans_init(), 10000);
        install();
        make_connectors();
    }
    // Takes things down in reverse: children before the connector they were created on, queues and
    // connectors before the store. The World pointer is cleared near the end, because the calls
    // before it may still reach a hook that reads it.
    void TearDown() override {
        drop_children();
        queues_flush(0);
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        orphans_shutdown();
        // A process-wide setting. MoveWithoutTargetOrphansOrFails sets it to -1, and that must not
        // leak into the next test.
        orphans_maxsize = default_orphans_maxsize;
        qe_db_shutdown();
        qe_db_setbackend(BACKEND_TC);
        qe_db_set_engine(nullptr);
        zavtest::fill_empty_hook_slots();
        ldb_set_spooldir(nullptr);
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        zavtest::fill_empty_hook_slots();
        g_world = nullptr;
    }

    // The queues, the store's loader, termination and the orphan queue as
    // a running server has them; the connector log and the users'
    // permissions as the test's.
    static void install() {
        connectorqueue_init();
        zavtest::engine_seams().connector_log_qe2 = [](connectorchild_t *, int event, QE *qe, int flags, int,
                                                       const char *) {
            std::lock_guard<std::mutex> l(g_world->m);
            // The id is copied into a string here because the message may be freed as soon as its
            // final state is logged.
            g_world->ended.push_back({qe_id_s(qe), event, flags & 1});
        };
        connector_user_hooks()->access_getpermission = [](connectorchild_t *cc) {
            std::lock_guard<std::mutex> l(g_world->m);
            auto it = g_world->permissions.find(cc);
            return it != g_world->permissions.end() ? it->second : 0;
        };
    }

    // Registers a connector with four instances. The tests use type 1 for the incoming connector
    // and type 2 for the outgoing ones. The check on the children is an EXPECT, since googletest's
    // ASSERT macros can't be used in a function that returns a value.
    connector_t *conn(const char *name, int type) {
        connector_t *c = connector_create(name);
        c->type = type;
        c->instances = 4;
        connector_add(c);
        EXPECT_EQ(connector_children_init(c, 4), 0);
        return c;
    }
    // Runs in SetUp and again in restart(), and overwrites the member pointers each time. A
    // connector pointer that a test copied before a restart is stale afterwards, so read out_,
    // other_ and in_ anew.
    void make_connectors() {
        out_ = conn("out", 2);
        other_ = conn("other", 2);
        in_ = conn("in", 1);
        sender_ = connector_createchild(out_);
    }
    // A child of the incoming connector logged in as user (null: none).
    connectorchild_t *requester(const char *user, int permissions = 39) {
        // The child's number is the count of requesters made so far, so it differs among those
        // alive: the 21 rows of the table by id get 0 to 20. The fixture keeps ownership; tests
        // don't destroy what they get here.
        connectorchild_t *cc = connectorchild_create(in_, static_cast<int>(children_.size()));
        if (user != nullptr) connector_set_username(cc, user);
        children_.push_back(cc);
        std::lock_guard<std::mutex> l(world_.m);
        world_.permissions[cc] = permissions;
        return cc;
    }
    // The permissions go together with the children. A later child could be allocated at the same
    // address and would otherwise inherit the rights of the one destroyed here.
    void drop_children() {
        for (connectorchild_t *cc : children_) connectorchild_destroy(cc);
        children_.clear();
        std::lock_guard<std::mutex> l(world_.m);
        world_.permissions.clear();
    }
    // Stops and starts the connectors and the store without flushing the
    // queues: what is stored is what every change wrote on its way.
    void restart() {
        // Destroys the requesters too, so a child from before the restart can't be used after it,
        // and a connectorthread_t made from one has to be freed first.
        drop_children();
        queues_flush(0);
        qe_db_shutdown();
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        // The connectors must be back before the load, which puts the stored messages on their
        // queues. The two ASSERTs below leave only this helper: the calling test goes on after a
        // failure, with queues that may be empty.
        make_connectors();
        ASSERT_EQ(qe_db_init(), 0);
        ASSERT_EQ(qe_db_loadall(), 0);
    }

    World world_;
    zavtest::TmpDir spool_;
    connector_t *out_ = nullptr;
    connector_t *other_ = nullptr;
    connector_t *in_ = nullptr;
    // Made with connector_createchild and not kept in children_, so drop_children leaves it alone.
    // Each make_connectors replaces it with a child of the new out_.
    connectorchild_t *sender_ = nullptr;
    std::vector<connectorchild_t *> children_;
};

// ---- by id --------------------------------------------------------------------------------------

// Each operation on each kind of id, by each kind of requester; every row
// runs on messages of its own.  Another user's message and a requester
// without a user name answer exactly as an id nobody has.
TEST_F(ConnectorAdmin, OperationsByIdOverEveryKindOfMessage) {
    enum Op { kQuery, kDelete, kReschedule };
    enum Kind { kQueued, kOrphan, kInHand, kFinished, kUnknown, kBobs };
    struct Case {
        Op op;
        Kind kind;
        const char *user;  // the requester (null: none)
        bool admin;
        // 0 when the operation was done and 7 when it found nothing it may touch. A message in the
        // sender's hands, a finished one, an unknown id and another user's message share the 7, so
        // the answer doesn't tell a requester which of them it was.
        int rc;
    } cases[] = {
        {kQuery, kQueued, "alice", false, 0},    {kQuery, kOrphan, "alice", false, 0},
        {kQuery, kInHand, "alice", false, 7},    {kQuery, kFinished, "alice", false, 7},
        {kQuery, kUnknown, "alice", false, 7},   {kQuery, kBobs, "alice", false, 7},
        {kQuery, kBobs, "root", true, 0},        {kQuery, kQueued, nullptr, false, 7},
        {kDelete, kQueued, "alice", false, 0},   {kDelete, kOrphan, "alice", false, 0},
        {kDelete, kInHand, "alice", false, 7},   {kDelete, kFinished, "alice", false, 7},
        {kDelete, kUnknown, "alice", false, 7},  {kDelete, kBobs, "alice", false, 7},
        {kDelete, kBobs, "root", true, 0},       {kDelete, kQueued, nullptr, false, 7},
        {kReschedule, kQueued, "alice", false, 0}, {kReschedule, kOrphan, "alice", false, 0},
        {kReschedule, kInHand, "alice", false, 7}, {kReschedule, kBobs, "alice", false, 7},
        {kReschedule, kBobs, "root", true, 0},
    };
    // Each row takes a block of ten ids: the first uses 101 to 105, the second 111 to 115 and the
    // last 301 to 305. The log isn't cleared between rows, so distinct ids keep the counts per row
    // apart, and 99999 is never reached.
    long long next = 100;
    for (const Case &k : cases) {
        // Empties out_ and then, with a null connector, the orphan queue of what the previous row
        // left. With administrator rights and no id or user given, each call takes out one
        // message, which then has to be freed here.
        for (QE *qe; (qe = connector_queue_extractid(out_, nullptr, nullptr, 1, nullptr)) != nullptr;) qe_free(qe);
        for (QE *qe; (qe = connector_queue_extractid(nullptr, nullptr, nullptr, 1, nullptr)) != nullptr;) qe_free(qe);
        const long long base = next;
        next += 10;
        const std::string queued = std::to_string(base + 1), bobs = std::to_string(base + 2),
                          orphan = std::to_string(base + 3), inhand = std::to_string(base + 4),
                          finished = std::to_string(base + 5);
        // The queue holds nothing else when each of the first two messages is fetched, so the
        // sender can't get a different one. Adding the queued and bob's messages earlier would
        // leave it open which message ends up in hand.
        QE *first = message(base + 4, "alice");  // taken by the sender before the others are queued
        ASSERT_EQ(connector_addqe(out_, first), 0);
        QE *taken = connector_getqeorwait(sender_, QMATCH_IGNORE_HOLD, nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(taken, first);
        ASSERT_EQ(connector_addqe(out_, message(base + 5, "alice")), 0);
        QE *done = connector_getqeorwait(sender_, QMATCH_IGNORE_HOLD, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(done, nullptr);
        // Ends the message as delivered, so its id is then in no queue and in nobody's hands. The
        // message in taken stays out until the end of the row.
        connector_terminateqe(sender_, done, CONNECTOR_EVENT_SEND, 0, ZRP_STATUS_DELIVERED, 0);
        ASSERT_EQ(connector_addqe(out_, message(base + 1, "alice")), 0);
        ASSERT_EQ(connector_addqe(out_, message(base + 2, "bob")), 0);
        orphan_add(message(base + 3, "alice"), 1);

        const std::string id = k.kind == kQueued ? queued
                               : k.kind == kOrphan ? orphan
                               : k.kind == kInHand ? inhand
                               : k.kind == kFinished ? finished
                               : k.kind == kBobs ? bobs
                                                 : std::string("99999");
        const bool on_out = k.kind == kQueued || k.kind == kBobs;
        connectorchild_t *cc = requester(k.user, k.admin ? ADMIN_PERMISSION_ADMIN : 39);
        const std::string trace = std::to_string(k.op) + "/" + std::to_string(k.kind) + "/" + (k.user ? k.user : "-");
        zrp_oh_t oh;
        zrp_oh_init(&oh, 8);
        int rc = -1;
        connectorthread_t *ct = connectorthread_create(cc);
        ct_update(ct);
        // The time is read before the operation, which makes it the base for the bounds on a
        // reschedule. With now = 5000 and a delay of 600 the hold has to end at 5600 or 5601; the
        // spare second covers a clock that ticks in between.
        const time_t now = ct->now.tv_sec;
        switch (k.op) {
        case kQuery: rc = connector_query(cc, id.c_str(), &oh, k.user, k.admin ? 1 : 0); break;
        case kDelete: rc = connector_delete_message(cc, id.c_str(), k.user, k.admin ? 1 : 0); break;
        case kReschedule: rc = ct_reschedule_message(ct, k.admin ? 1 : 0, id.c_str(), 600, nullptr); break;
        }
        connectorthread_free(ct);
        EXPECT_EQ(rc, k.rc) << trace;
        // Whatever the answer, nothing else moved, and the message in the
        // sender's hands was not touched.
        for (const std::string &x : {queued, bobs, orphan}) {
            // The message operated on is judged further down. If the row asks for the one in hand,
            // the finished one or an unknown id, none of the three is skipped.
            if (x == id) continue;
            EXPECT_NE(find_in(x == orphan ? orphans : out_->queue, x), nullptr) << trace << " " << x;
        }
        EXPECT_EQ(ended_count(inhand, CONNECTOR_EVENT_DELETE), 0u) << trace;
        // Null from the start for the kinds that are in no queue, so the refusal branch demands
        // that the message is still there only for the queued, bob's and orphaned kinds.
        QE *there = on_out ? find_in(out_->queue, id) : k.kind == kOrphan ? find_in(orphans, id) : nullptr;
        if (k.rc != 0) {
            EXPECT_EQ(ended_count(id, CONNECTOR_EVENT_DELETE), 0u) << trace;
            if (on_out || k.kind == kOrphan) {
                EXPECT_NE(there, nullptr) << trace;
            }
        } else if (k.op == kQuery) {
            ASSERT_NE(there, nullptr) << trace << ": a query leaves the message where it was";
            EXPECT_EQ(zrp_oh_getint(&oh, ZRP_KEY_STATUS, -1), k.kind == kOrphan ? ZRP_STATUS_ORPHANED
                                                                                 : ZRP_STATUS_QUEUED)
                << trace;
            EXPECT_STREQ(zrp_oh_get(&oh, ZRP_KEY_ID), id.c_str()) << trace;
            EXPECT_STREQ(zrp_oh_get(&oh, ZRP_KEY_MESSAGE), "hello") << trace;
        } else if (k.op == kDelete) {
            EXPECT_EQ(there, nullptr) << trace;
            EXPECT_EQ(ended_count(id, CONNECTOR_EVENT_DELETE), 1u) << trace;
        } else {
            ASSERT_NE(there, nullptr) << trace;
            EXPECT_GE(there->holduntil.tv_sec, now + 600) << trace;
            EXPECT_LE(there->holduntil.tv_sec, now + 601) << trace;
        }
        zrp_oh_destroy(&oh);
        // This message left the queue at the start of the row and was never put back, so the
        // draining loops wouldn't find it.
        qe_free(taken);
    }
}

TEST_F(ConnectorAdmin, QueryLeavesTheMessageToBeSentLater) {
    ASSERT_EQ(connector_addqe(out_, message(11, "alice")), 0);
    connectorchild_t *alice = requester("alice");
    // Passing no holder is allowed when only the return code matters. Repeating the query shows
    // that none of them uses the message up.
    for (int i = 0; i < 3; i++) EXPECT_EQ(connector_query(alice, "11", nullptr, "alice", 0), 0);
    QE *qe = connector_getqeorwait(sender_, QMATCH_IGNORE_HOLD, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(qe, nullptr);
    EXPECT_STREQ(qe_id_s(qe), "11");
    qe_free(qe);
}

// Rescheduling moves a deferred delivery with the hold-until time; a delay
// of 0 makes the message due at once and drops the deferral.
TEST_F(ConnectorAdmin, RescheduleMovesOrDropsTheDeferredDelivery) {
    connectorchild_t *root = requester("root", ADMIN_PERMISSION_ADMIN);
    connectorthread_t *ct = connectorthread_create(root);
    ct_update(ct);
    const time_t now = ct->now.tv_sec;
    // Both messages start with a delivery time and a hold an hour ahead. Message 21 is then set to
    // no delay and 22 to 120 seconds, so a change that updated only one of the two fields would
    // show.
    for (long long id : {21, 22}) {
        QE *qe = message(id, "alice");
        qe_option_replacetime(qe, ZRP_KEY_DELTIME, now + 3600);
        qe->holduntil.tv_sec = now + 3600;
        ASSERT_EQ(connector_addqe(out_, qe), 0);
    }
    EXPECT_EQ(ct_reschedule_message(ct, 1, "21", 0, "out"), 0);
    EXPECT_EQ(ct_reschedule_message(ct, 1, "22", 120, "out"), 0);
    EXPECT_EQ(ct_reschedule_message(ct, 1, "22", 120, "nosuch"), 7) << "an unknown connector finds nothing";
    connectorthread_free(ct);
    QE *due = find_in(out_->queue, "21");
    ASSERT_NE(due, nullptr);
    EXPECT_LE(due->holduntil.tv_sec, now + 1);
    // The default of 0 lets a removed option pass as well as one that holds no future time.
    EXPECT_LE(qe_option_gettime(due, ZRP_KEY_DELTIME, 0), 0);
    EXPECT_EQ(ids_of(out_->queue).front(), "21") << "due first now";
    QE *later = find_in(out_->queue, "22");
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(qe_option_gettime(later, ZRP_KEY_DELTIME, 0), now + 120);
    // What the store holds came with the change: after a restart the
    // deferral is gone, and the other one moved.
    restart();
    // Looked up again because the restart replaced the connector and its messages; due and later
    // no longer point to anything valid.
    QE *reloaded = find_in(out_->queue, "21");
    ASSERT_NE(reloaded, nullptr);
    EXPECT_LE(qe_option_gettime(reloaded, ZRP_KEY_DELTIME, 0), 0);
    ASSERT_NE(find_in(out_->queue, "22"), nullptr);
    EXPECT_EQ(qe_option_gettime(find_in(out_->queue, "22"), ZRP_KEY_DELTIME, 0), now + 120);
}

TEST_F(ConnectorAdmin, DeleteAllOfAUserLeavesTheOthersAndTheOrphans) {
    ASSERT_EQ(connector_addqe(out_, message(31, "alice")), 0);
    ASSERT_EQ(connector_addqe(out_, message(32, "bob")), 0);
    ASSERT_EQ(connector_addqe(out_, message(33, "alice")), 0);
    ASSERT_EQ(connector_addqe(out_, message(34, nullptr)), 0);
    orphan_add(message(35, "alice"), 1);
    // Without a user name and without administrator rights nothing matches, and the answer is a
    // count of 0. A missing connector, tested last, answers -1 instead, so callers can tell the
    // two apart.
    EXPECT_EQ(connector_deletemessages(out_, nullptr, 0), 0);
    EXPECT_EQ(ids_of(out_->queue).size(), 4u) << "no user name: nothing";
    // Takes 31 and 33. Message 34 has no user name and stays, and 35 is alice's but lies in the
    // orphan queue, which a call naming a connector doesn't touch.
    EXPECT_EQ(connector_deletemessages(out_, "alice", 0), 2);
    EXPECT_EQ(ids_of(out_->queue), (std::vector<std::string>{"32", "34"}));
    EXPECT_EQ(ids_of(orphans), std::vector<std::string>{"35"});
    EXPECT_EQ(ended_count("31", CONNECTOR_EVENT_DELETE) + ended_count("33", CONNECTOR_EVENT_DELETE), 2u);
    EXPECT_EQ(connector_deletemessages(out_, nullptr, 1), 2);
    EXPECT_TRUE(ids_of(out_->queue).empty()) << "an administrator: every message";
    EXPECT_EQ(connector_deletemessages(nullptr, "alice", 1), -1);
}

TEST_F(ConnectorAdmin, OwnMessageByIdOnTheChildsConnector) {
    connector_t *in = in_;
    // The report has no user name of its own; ZRP_KEY_XUSERNAME alone says whom it is for. It goes
    // on in_ because requester() creates its children there and connector_getqefromid looks at the
    // child's own connector.
    QE *dlr = message(41, nullptr);
    qe_option_add(dlr, ZRP_KEY_XUSERNAME, "alice");
    ASSERT_EQ(connector_addqe(in, dlr), 0);
    QE *bobs = message(42, nullptr);
    qe_option_add(bobs, ZRP_KEY_XUSERNAME, "bob");
    ASSERT_EQ(connector_addqe(in, bobs), 0);
    connectorchild_t *alice = requester("alice");
    EXPECT_EQ(connector_getqefromid(alice, "42"), nullptr);
    QE *mine = connector_getqefromid(alice, "41");
    ASSERT_NE(mine, nullptr);
    EXPECT_STREQ(qe_id_s(mine), "41");
    // The lookup hands the message over, so the caller has to free it or queue it again.
    qe_free(mine);
}

// ---- moving ---------------------------------------------------------------------------------------

TEST_F(ConnectorAdmin, MoveTakesEachListedIdOnceAndOnlyWhatTheRequesterMayReach) {
    for (long long id : {51, 52, 53}) ASSERT_EQ(connector_addqe(out_, message(id, id == 52 ? "bob" : "alice")), 0);
    connectorchild_t *alice = requester("alice");
    pbuf_t *ids = pbuf_create(4, 0, PBUF_FREE_NONE);
    // The second 51 finds nothing, since the first has already moved the message. Of the four
    // entries one therefore counts. The entries are string literals, which is why the buffer is
    // created so that it doesn't free them.
    for (const char *id : {"51", "59", "52", "51"}) pbuf_append(ids, const_cast<char *>(id));
    EXPECT_EQ(connector_movemessages(alice, out_, other_, ids), 1) << "59 is not queued, 52 is bob's";
    pbuf_free(ids);
    EXPECT_EQ(ids_of(other_->queue), std::vector<std::string>{"51"});
    EXPECT_EQ(ids_of(out_->queue), (std::vector<std::string>{"52", "53"}));
    // An administrator with no list moves everything.
    connectorchild_t *root = requester("root", ADMIN_PERMISSION_ADMIN);
    EXPECT_EQ(connector_movemessages(root, out_, other_, nullptr), 2);
    EXPECT_TRUE(ids_of(out_->queue).empty());
    EXPECT_EQ(ids_of(other_->queue).size(), 3u);
    // Moved messages were written again: a restart finds them on the target.
    restart();
    // Sorted before comparing, because the order in which the store gives the messages back isn't
    // part of what is tested.
    std::vector<std::string> there = ids_of(other_->queue);
    std::sort(there.begin(), there.end());
    EXPECT_EQ(there, (std::vector<std::string>{"51", "52", "53"}));
    EXPECT_TRUE(ids_of(out_->queue).empty());
}

// A message bound to a session of its connector is unbound when it moves:
// no session of the target has that instance.
TEST_F(ConnectorAdmin, MovedMessageLosesItsSessionBinding) {
    QE *bound = message(61, "alice");
    // Binds the message to instance 2 of out_. If the binding survived the move, instance would
    // still be 2 instead of -1 and a child of other_ with another number would be passed over.
    qe_option_addint(bound, ZRP_KEY_INSTANCE, 2);
    ASSERT_EQ(connector_addqe(out_, bound), 0);
    connectorchild_t *root = requester("root", ADMIN_PERMISSION_ADMIN);
    EXPECT_EQ(connector_movemessages(root, out_, other_, nullptr), 1);
    QE *moved = find_in(other_->queue, "61");
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->instance, -1);
    QE *qe = connector_getqeorwait(connector_createchild(other_), QMATCH_IGNORE_HOLD, nullptr, nullptr, nullptr,
                                   nullptr);
    ASSERT_NE(qe, nullptr) << "a child of the target takes it";
    qe_free(qe);
}

// Moving to no connector orphans the messages; with the orphan queue off
// they end FAILED (with their reports), never silently.
TEST_F(ConnectorAdmin, MoveWithoutTargetOrphansOrFails) {
    ASSERT_EQ(connector_addqe(out_, message(71, "alice")), 0);
    connectorchild_t *root = requester("root", ADMIN_PERMISSION_ADMIN);
    EXPECT_EQ(connector_movemessages(root, out_, nullptr, nullptr), 1);
    EXPECT_EQ(ids_of(orphans), std::vector<std::string>{"71"});
    ASSERT_EQ(connector_addqe(out_, message(72, "alice")), 0);
    // Switches the orphan queue off. The move still answers 1, because the message left the
    // connector, but it now ends with a SEND event in the log and message 71 remains the only
    // orphan.
    orphans_maxsize = -1;
    EXPECT_EQ(connector_movemessages(root, out_, nullptr, nullptr), 1);
    EXPECT_EQ(ids_of(orphans), std::vector<std::string>{"71"});
    EXPECT_EQ(ended_count("72", CONNECTOR_EVENT_SEND), 1u);
    orphans_maxsize = default_orphans_maxsize;
    restart();
    EXPECT_TRUE(ids_of(out_->queue).empty()) << "the failed message is not resurrected";
    EXPECT_EQ(ids_of(orphans), std::vector<std::string>{"71"});
}

// ---- restart ----------------------------------------------------------------------------------------

// A delete and a move between two starts: the deleted message does not come
// back, the moved one comes back where it went, the rest as it was.
TEST_F(ConnectorAdmin, RestartAfterDeleteAndMoveLosesNothingAndResurrectsNothing) {
    // Of 81 to 86 on out_, 82 is deleted and 84 moves to other_, while 85 is only queried. That
    // leaves 81, 83, 85 and 86 on out_. The orphan 87 is deleted as well, so the orphan queue has
    // to come back empty.
    for (long long id = 81; id <= 86; id++) ASSERT_EQ(connector_addqe(out_, message(id, "alice")), 0);
    orphan_add(message(87, "alice"), 1);
    connectorchild_t *alice = requester("alice");
    ASSERT_EQ(connector_delete_message(alice, "82", "alice", 0), 0);
    ASSERT_EQ(connector_delete_message(alice, "87", "alice", 0), 0);
    pbuf_t *ids = pbuf_create(2, 0, PBUF_FREE_NONE);
    pbuf_append(ids, const_cast<char *>("84"));
    ASSERT_EQ(connector_movemessages(alice, out_, other_, ids), 1);
    pbuf_free(ids);
    ASSERT_EQ(connector_query(alice, "85", nullptr, "alice", 0), 0);
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    restart();
    EXPECT_EQ(sorted(ids_of(out_->queue)), (std::vector<std::string>{"81", "83", "85", "86"}));
    EXPECT_EQ(ids_of(other_->queue), std::vector<std::string>{"84"});
    EXPECT_TRUE(ids_of(orphans).empty());
    // And once more: a second start finds the same.
    restart();
    // Loading works on the store too, so a second round shows that the first neither dropped an
    // entry nor wrote one twice.
    EXPECT_EQ(sorted(ids_of(out_->queue)), (std::vector<std::string>{"81", "83", "85", "86"}));
    EXPECT_EQ(ids_of(other_->queue), std::vector<std::string>{"84"});
}

// ---- listing ------------------------------------------------------------------------------------------

struct Listed {
    std::vector<std::string> ids;
};

// Keeps a copy of the id and not the message, which still belongs to the queue being listed.
void list_into(QE *qe, void *arg) { static_cast<Listed *>(arg)->ids.push_back(qe_id_s(qe)); }

TEST_F(ConnectorAdmin, ListingHandsOverTheLastEntriesAndCountsAll) {
    for (long long id = 1; id <= 25; id++) ASSERT_EQ(connector_addqe(out_, message(id, "alice")), 0);
    for (long long id = 26; id <= 28; id++) ASSERT_EQ(connector_addqe(out_, message(id, "bob")), 0);
    struct Case {
        const char *requester;
        bool admin;
        const char *user;  // the requested user
        int maxsize;
        // The return value counts all matching messages, while maxsize limits only how many are
        // handed over. Alice with a limit of 10 gets 16 to 25 and the answer 25; a limit of 0
        // hands over nothing and still answers 28 for root.
        int size;
        std::vector<std::string> ids;
    } cases[] = {
        {"alice", false, nullptr, 10, 25, {"16", "17", "18", "19", "20", "21", "22", "23", "24", "25"}},
        {"alice", false, "bob", 2, 25, {"24", "25"}},  // anyone else's name is not the requester's
        {"root", true, nullptr, 3, 28, {"26", "27", "28"}},
        {"root", true, "bob", 5, 3, {"26", "27", "28"}},
        {nullptr, false, nullptr, 5, 0, {}},
        {"carol", false, nullptr, 5, 0, {}},
        {"root", true, nullptr, 0, 28, {}},
    };
    for (const Case &k : cases) {
        // The administrator here has only the right to see everything, not ADMIN_PERMISSION_ADMIN,
        // and that is enough to list other users' messages.
        connectorchild_t *cc = requester(k.requester, k.admin ? ADMIN_PERMISSION_SEE_ALL : 39);
        connectorthread_t *ct = connectorthread_create(cc);
        ct_update(ct);
        Listed got;
        EXPECT_EQ(connectorqueue_collect(ct, "out", k.user, k.maxsize, list_into, &got), k.size)
            << (k.requester ? k.requester : "-");
        EXPECT_EQ(got.ids, k.ids) << (k.requester ? k.requester : "-");
        connectorthread_free(ct);
    }
    EXPECT_EQ(ids_of(out_->queue).size(), 28u) << "a listing takes nothing";
    // An unknown connector lists nothing; no connector lists the orphans.
    orphan_add(message(29, "alice"), 1);
    connectorchild_t *alice = requester("alice");
    connectorthread_t *ct = connectorthread_create(alice);
    ct_update(ct);
    Listed none, lost;
    EXPECT_EQ(connectorqueue_collect(ct, "nosuch", nullptr, 5, list_into, &none), 0);
    EXPECT_EQ(connectorqueue_collect(ct, nullptr, nullptr, 5, list_into, &lost), 1);
    EXPECT_EQ(lost.ids, std::vector<std::string>{"29"});
    // Without a function the options go into a holder.
    zrp_oh_t oh;
    zrp_oh_init(&oh, 8);
    // The last argument changes its meaning with the function: with one it is passed on as that
    // function's own argument, without one it must point to an initialised zrp_oh_t.
    EXPECT_EQ(connectorqueue_collect(ct, nullptr, nullptr, 5, nullptr, &oh), 1);
    EXPECT_STREQ(zrp_oh_get(&oh, ZRP_KEY_ID), "29");
    zrp_oh_destroy(&oh);
    connectorthread_free(ct);
}

// On an incoming connector the listing of user U is U's own list (the
// reports addressed to U), whichever connector the requester is on.
TEST_F(ConnectorAdmin, ListingOfAUserOnAnIncomingConnector) {
    for (long long id : {91, 92}) {
        // The owner is given only by ZRP_KEY_XUSERNAME. Both reports are on the same queue, so the
        // answer 1 shows that bob's 92 isn't counted for alice.
        QE *dlr = message(id, nullptr);
        qe_option_replaceint(dlr, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
        qe_option_add(dlr, ZRP_KEY_XUSERNAME, id == 91 ? "alice" : "bob");
        ASSERT_EQ(connector_addqe(in_, dlr), 0);
    }
    connectorchild_t *alice = requester("alice");
    connectorthread_t *ct = connectorthread_create(alice);
    ct_update(ct);
    Listed mine;
    EXPECT_EQ(connectorqueue_collect(ct, "in", nullptr, 5, list_into, &mine), 1);
    EXPECT_EQ(mine.ids, std::vector<std::string>{"91"});
    connectorthread_free(ct);
}

// ---- search by content ------------------------------------------------------------------------------

TEST_F(ConnectorAdmin, SearchByContentMatchesTheRequestersOwnMessages) {
    // Source and destination are replaced, not added, since message() has already set both. A null
    // idin leaves the option out, which the rows on a required id depend on.
    auto entry = [](long long id, const char *user, const char *idin, const char *source, const char *dest) {
        QE *qe = message(id, user);
        if (idin != nullptr) qe_option_add(qe, ZRP_KEY_MESSAGEIDIN, idin);
        qe_option_replace(qe, ZRP_KEY_SOURCEADDR, source);
        qe_option_replace(qe, ZRP_KEY_DESTADDR, dest);
        return qe;
    };
    struct Case {
        const char *name;
        QE *qe;
        const char *requester;
        bool admin;
        // With 0xC the rows need a MESSAGEIDIN equal to the wanted id. In the row without that
        // option the wanted id is "1", the message's own id, and still doesn't match; with flags 0
        // the addresses alone decide.
        int flags;
        const char *id, *source, *dest;
        bool match;
    } cases[] = {
        {"own, id and source", entry(1, "alice", "A1", "111", "222"), "alice", false, 0xC, "A1", "111", nullptr, true},
        {"other id", entry(1, "alice", "A1", "111", "222"), "alice", false, 0xC, "A2", "111", nullptr, false},
        {"other source", entry(1, "alice", "A1", "111", "222"), "alice", false, 0xC, "A1", "999", nullptr, false},
        {"no MESSAGEIDIN, required", entry(1, "alice", nullptr, "111", "222"), "alice", false, 0xC, "1", "111",
         nullptr, false},
        {"no MESSAGEIDIN, not required", entry(1, "alice", nullptr, "111", "222"), "alice", false, 0, nullptr,
         "111", "222", true},
        {"other destination", entry(1, "alice", nullptr, "111", "222"), "alice", false, 0, nullptr, nullptr, "333",
         false},
        {"another user's", entry(1, "bob", "A1", "111", "222"), "alice", false, 0xC, "A1", "111", nullptr, false},
        {"another user's, administrator", entry(1, "bob", "A1", "111", "222"), "root", true, 0xC, "A1", "111",
         nullptr, true},
        {"addressed to the requester", entry(1, nullptr, "A1", "111", "222"), "alice", false, 0xC, "A1", "111",
         nullptr, true},
        {"no user name", entry(1, "alice", "A1", "111", "222"), nullptr, false, 0xC, "A1", "111", nullptr, false},
    };
    for (const Case &k : cases) {
        // Picked by the row's name because entry() has no parameter for it. Renaming the row
        // without changing this text would leave the message without an addressee.
        if (strcmp(k.name, "addressed to the requester") == 0) qe_option_add(k.qe, ZRP_KEY_XUSERNAME, "alice");
        k.qe->holduntil.tv_sec = 0;
        // A raw relayed PDU never matches; it waits in front of the entry.
        QE *raw = entry(2, "alice", "A1", "111", "222");
        qe_option_replaceint(raw, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_RAW);
        ASSERT_EQ(connector_addqe(out_, raw), 0);
        ASSERT_EQ(connector_addqe(other_, k.qe), 0);
        connectorchild_t *cc = requester(k.requester, k.admin ? ADMIN_PERMISSION_ADMIN : 39);
        qe_match_t m;
        qe_match_init(cc, &m, nullptr, k.flags);
        m.isadmin = k.admin ? 1 : 0;
        m.id = k.id;
        m.source = k.source;
        m.dest = k.dest;
        connector_find_qe(&m);
        EXPECT_EQ(m.qe != nullptr, k.match) << k.name;
        if (m.qe != nullptr) {
            EXPECT_STREQ(qe_id_s(m.qe), "1") << k.name;
            EXPECT_EQ(m.target, other_) << k.name;
            EXPECT_TRUE(ids_of(other_->queue).empty()) << k.name << ": taken out";
            // A match comes back taken out of its queue, with m.target naming where it was.
            // Putting it back lets the draining loop below free it like an unmatched one.
            connector_addqe(m.target, m.qe);
        }
        qe_match_clear(&m);
        for (connector_t *c : {out_, other_})
            for (QE *qe; (qe = connector_queue_extractid(c, nullptr, nullptr, 1, nullptr)) != nullptr;) qe_free(qe);
    }
}

// ---- administration racing a sending thread ---------------------------------------------------------

class ConnectorAdminConcurrency : public ConnectorAdmin {};

// A sender takes and finishes alice's messages while another thread deletes
// every other message by id and queries the rest.  Each message is either
// deleted (and never sent) or sent exactly once; a query never loses or
// doubles one; after a restart nothing comes back.
TEST_F(ConnectorAdminConcurrency, AdministrationRacingTheSenderLosesAndDoublesNothing) {
    constexpr int kMessages = 300;
    for (int i = 1; i <= kMessages; i++) ASSERT_EQ(connector_addqe(out_, message(1000 + i, "alice")), 0);
    connectorchild_t *alice = requester("alice");
    std::atomic<bool> admin_done{false};
    std::mutex sent_mu;
    std::map<std::string, int> sent;
    std::thread sender([&] {
        for (;;) {
            QE *qe = connector_getqeorwait(sender_, QMATCH_IGNORE_HOLD, nullptr, nullptr, nullptr, nullptr);
            if (qe == nullptr) {
                // An empty answer isn't the end while the other thread is still working. The flag
                // is read before the size: once it is set no more administration follows, so an
                // empty queue seen after that stays empty.
                if (admin_done.load() && connector_queuesize(out_, 0, 0) == 0) return;
                std::this_thread::yield();
                continue;
            }
            {
                std::lock_guard<std::mutex> l(sent_mu);
                sent[qe_id_s(qe)]++;
            }
            connector_terminateqe(sender_, qe, CONNECTOR_EVENT_SEND, 0, ZRP_STATUS_DELIVERED, 0);
        }
    });
    std::map<std::string, int> deleted, queried;
    for (int i = 1; i <= kMessages; i++) {
        const std::string id = std::to_string(1000 + i);
        // Even numbers are deleted and odd ones queried, 150 of each. A query may rightly answer
        // either way, depending on whether the sender was faster, so its result isn't checked.
        if (i % 2 == 0)
            deleted[id] = connector_delete_message(alice, id.c_str(), "alice", 0);
        else
            queried[id] = connector_query(alice, id.c_str(), nullptr, "alice", 0);
    }
    admin_done = true;
    sender.join();
    int ndeleted = 0, nsent = 0;
    for (int i = 1; i <= kMessages; i++) {
        const std::string id = std::to_string(1000 + i);
        const int times = sent.count(id) != 0 ? sent[id] : 0;
        nsent += times;
        // A delete that answered 0 won the race, so the sender must never have had the message.
        // Any other answer means the sender was first, and then the message must have been sent
        // once and not logged as deleted.
        if (deleted.count(id) != 0 && deleted[id] == 0) {
            ndeleted++;
            EXPECT_EQ(times, 0) << id << " deleted and sent";
            EXPECT_EQ(ended_count(id, CONNECTOR_EVENT_DELETE), 1u) << id;
        } else {
            EXPECT_EQ(times, 1) << id << (deleted.count(id) != 0 ? " not deleted" : " queried");
            EXPECT_EQ(ended_count(id, CONNECTOR_EVENT_DELETE), 0u) << id;
        }
    }
    // If 40 deletes succeed, 260 messages must have been sent. A lost message makes the sum too
    // small and a doubled one too large.
    EXPECT_EQ(ndeleted + nsent, kMessages);
    restart();
    EXPECT_EQ(connector_queuesize(out_, 0, 0), 0) << "nothing resurrected";
}

}  // namespace
