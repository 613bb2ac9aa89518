// The refresh pause over running sessions (writers, readers, routing
// threads and pause gates), a refresh that fails because a thread does not
// pause, a reader that does not stop, the closing of all sessions with the
// shutdown of every thread, the forced close, and the bookkeeping of
// outstanding operations at pause points and closes.  The session tests
// run with the session loop and with the state machine.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <set>

#include "support/engine_seams.h"
#include "support/file_env.h"
#include "support/hook_standins.h"
#include "engine/lineproto.h"

#if !defined(__SANITIZE_THREAD__)
// Counts cancellations: no connector thread may ever be cancelled.
static std::atomic<int> g_cancels{0};
extern "C" int pthread_cancel(pthread_t thread) {
    using real_t = int (*)(pthread_t);
    static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "pthread_cancel"));
    g_cancels++;
    return real(thread);
}
#endif

namespace {

using namespace linetest;

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

using ConnectorRefreshConcurrency = SessionModes;
INSTANTIATE_TEST_SUITE_P(Mode, ConnectorRefreshConcurrency, ::testing::Bool(), mode_name);

// Behaviour of the session loop alone (its reader thread), and the
// bookkeeping without sessions.
using ConnectorLoopRefreshConcurrency = Sessions;

// Every child of every registered connector.
std::vector<connectorchild_t *> all_children() {
    std::vector<connectorchild_t *> out;
    for (int i = 0; i < pbuf_size(connectors); i++) {
        pbuf_t *kids = connector_get_children(static_cast<connector_t *>(pbuf_getat(connectors, i)));
        for (int k = 0; k < pbuf_size(kids); k++) out.push_back(static_cast<connectorchild_t *>(pbuf_getat(kids, k)));
        pbuf_free(kids);
    }
    return out;
}

constexpr int kPauseBits = CCF_PAUSE_WRITER | CCF_PAUSE_READER | CCF_WRITER_PAUSED | CCF_READER_PAUSED |
                           CCF_PAUSE_ROUTER | CCF_ROUTER_PAUSED | CCF_REFRESH_LOCKED;

// A thread that is no child's (the merge thread's stand-in) with a pause
// gate; it counts its passes and tells whether it stands in its gate.
class GatedThread {
public:
    GatedThread() : gate_(connector_pausegate_register("merge")) {
        thread_ = std::thread([this] {
            while (!stop_) {
                in_gate_ = true;
                if (connector_pausegate_check(gate_) == 1) pauses_++;
                in_gate_ = false;
                passes_++;
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~GatedThread() {
        stop_ = true;
        thread_.join();
        connector_pausegate_unregister(gate_);
    }
    int passes() const { return passes_; }
    // Times it was held in its gate and let go.
    int pauses() const { return pauses_; }
    bool in_gate() const { return in_gate_; }

private:
    connector_pausegate_t *gate_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> in_gate_{false};
    std::atomic<int> passes_{0};
    std::atomic<int> pauses_{0};
    std::thread thread_;
};

// The pause holds every writer, reader, routing thread and gate while the
// change is applied; the change reaches the threads once they run again.
TEST_P(ConnectorRefreshConcurrency, RefreshPausesEveryThreadAppliesAndResumes) {
    Centre centre;
    const std::string port = zavtest::closed_port("127.0.0.1");
    connector_t *in = line_connector("in", 1, 2, port);
    connector_setflags(in, 1, CF1_ROUTING_THREADS);
    connector_t *out = line_connector("out", 2, 1, centre.port());
    GatedThread merge;
    connector_start_threads();

    auto client = dial(port);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->send("ECHO before"));
    const std::string first = client->read();
    ASSERT_EQ(first.rfind("before ", 0), 0u) << first;
    const std::string instance = first.substr(7);
    auto peer = centre.accept_login("OK");
    ASSERT_NE(peer, nullptr);
    connectorchild_t *outcc = connector_getchild(out, 0);
    // The session loop reads on a reader thread, the state machine in its
    // own loop once bound.
    if (csm_) {
        ASSERT_TRUE(eventually([&] { return cc_getstate(outcc) == OQATHREADSTATE_BOUND; }));
    } else {
        ASSERT_TRUE(eventually([&] { return cc_getreaderstate(outcc) == OQATHREADSTATE_CONNECTED; }));
    }

    struct Check {
        connector_t *in, *out;
        Peer *client;
        GatedThread *merge;
        std::vector<std::string> problems;
        bool applied = false;
    } check{in, out, client.get(), &merge, {}, false};
    auto apply = [](void *arg) {
        auto *k = static_cast<Check *>(arg);
        for (connectorchild_t *cc : all_children()) {
            const int f = cc_getflags(cc);
            const std::string who = cc->nameno;
            if ((f & (CCF_WRITER_PAUSED | CCF_WAIT_ACCEPT)) == 0) k->problems.push_back(who + " writer runs");
            const int r = cc_getreaderstate(cc);
            if (r != OQATHREADSTATE_DEAD && (f & CCF_READER_PAUSED) == 0)
                k->problems.push_back(who + " reader runs");
            if (cc->connector == k->in && (f & CCF_ROUTER_PAUSED) == 0)
                k->problems.push_back(who + " routing thread runs");
        }
        // The gated thread stands in its gate until the release.
        const int passes = k->merge->passes();
        if (!k->merge->in_gate()) k->problems.push_back("gated thread runs");
        // A line sent now is read only after the release.
        k->client->send("ECHO during");
        std::this_thread::sleep_for(300ms);
        if (k->merge->passes() != passes || !k->merge->in_gate()) k->problems.push_back("gated thread runs");
        if (count_reads("in", "ECHO during") != 0) k->problems.push_back("reader read while paused");
        // Read by the threads on every pass: written only while they stand.
        k->out->keepalive = 1;
        k->in->opsmaxoutstanding = k->in->opsmaxpending = 2;
        k->applied = true;
    };
    EXPECT_EQ(connector_pause_and_apply(nullptr, apply, &check), 1);
    EXPECT_TRUE(check.applied);
    EXPECT_TRUE(check.problems.empty()) << ::testing::PrintToString(check.problems);

    EXPECT_EQ(client->read(), "during " + instance);
    EXPECT_EQ(peer->read_until([](const std::string &l) { return l == "PING"; }), "PING");
    // Each released thread clears its own bit once it runs again.
    for (connectorchild_t *cc : all_children()) {
        EXPECT_TRUE(eventually([&] { return (cc_getflags(cc) & kPauseBits) == 0; }))
            << cc->nameno << " flags " << cc_getflags(cc);
    }
}

// Every thread of the process on one CPU, and back: a thread woken by a
// release then runs only when the releasing thread lets it.
class OneCpu {
public:
    OneCpu() {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int i = 0; i < CPU_SETSIZE; i++) {
            if (CPU_ISSET(i, &saved_)) {
                CPU_SET(i, &one);
                break;
            }
        }
        set_all(one);
    }
    ~OneCpu() { set_all(saved_); }

private:
    static void set_all(const cpu_set_t &set) {
        DIR *d = opendir("/proc/self/task");
        if (d == nullptr) return;
        while (dirent *e = readdir(d)) {
            const int tid = atoi(e->d_name);
            if (tid > 0) sched_setaffinity(tid, sizeof set, &set);
        }
        closedir(d);
    }
    cpu_set_t saved_;
};

// Refreshes back to back: a thread released by one pause may still wait
// for its refreshlock when the next pause takes it again.  It is parked
// all the same and counts as paused; it must not make the next refresh
// wait out its limit and fail.
TEST_P(ConnectorRefreshConcurrency, BackToBackRefreshesCountThreadsStillParked) {
    Centre centre;
    connector_t *out = line_connector("out", 2, 1, centre.port());
    GatedThread merge;
    connector_start_threads();
    auto peer = centre.accept_login("OK");
    ASSERT_NE(peer, nullptr);
    connectorchild_t *outcc = connector_getchild(out, 0);
    ASSERT_TRUE(eventually([&] { return cc_getstate(outcc) == OQATHREADSTATE_BOUND; }));
    // A thread counted as not paused makes a refresh fail however long it
    // waits; a running one reaches its next pause point well within 20
    // checks (seconds) even on a loaded machine, pinned to one CPU.
    connector_set_wait_limits(20, 0, 0);

    int failed = 0;
    {
        OneCpu pinned;
        for (int i = 0; i < 10; i++) failed += connector_pause_and_apply(nullptr, nullptr, nullptr) == 1 ? 0 : 1;
    }
    EXPECT_EQ(failed, 0);
}

// A thread that does not reach a pause point in time makes the refresh
// fail: nothing is applied, every thread is released, and the late thread
// goes on once it comes back.
TEST_P(ConnectorRefreshConcurrency, ThreadThatDoesNotPauseFailsTheRefresh) {
    connector_set_wait_limits(2, 0, 0);
    Centre centre;
    const std::string port = zavtest::closed_port("127.0.0.1");
    line_connector("in", 1, 1, port);
    connector_t *out = line_connector("slow", 2, 1, centre.port());
    behaviour().stall_login = true;
    connector_start_threads();
    auto peer = centre.accept();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(eventually([] { return behaviour().logins == 1; }));

    bool applied = false;
    const auto started = Clock::now();
    EXPECT_EQ(connector_pause_and_apply(nullptr, [](void *a) { *static_cast<bool *>(a) = true; }, &applied),
              0);
    EXPECT_FALSE(applied);
    EXPECT_GE(Clock::now() - started, 1s);
    // The threads that paused clear their own bits once they run again.
    for (connectorchild_t *cc : all_children())
        EXPECT_TRUE(eventually([cc] { return (cc_getflags(cc) & kPauseBits) == 0; })) << cc->nameno;

    auto client = dial(port);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->send("ECHO released"));
    EXPECT_EQ(client->read(), "released 0");

    behaviour().release = true;
    EXPECT_EQ(peer->read().rfind("LOGIN slow", 0), 0u);
    peer->send("OK");
    EXPECT_TRUE(eventually([&] { return cc_getstate(connector_getchild(out, 0)) == OQATHREADSTATE_BOUND; }));
}

// While one thread is busy without a pause point, the refresh holds the
// threads that did pause at most about a second at a time: an incoming
// session answers all along, slowed by at most one round; once the busy
// thread reaches its pause point the others pause again and the change is
// applied.
TEST_P(ConnectorRefreshConcurrency, ThreadsThatPausedAreNotHeldWhileAnotherIsBusy) {
    connector_set_wait_limits(30, 0, 0);
    Centre centre;
    const std::string port = zavtest::closed_port("127.0.0.1");
    line_connector("in", 1, 1, port);
    connector_t *out = line_connector("slow", 2, 1, centre.port());
    behaviour().stall_login = true;
    connector_start_threads();
    auto peer = centre.accept();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(eventually([] { return behaviour().logins == 1; }));
    auto client = dial(port);
    ASSERT_NE(client, nullptr);

    bool applied = false;
    std::atomic<bool> done{false};
    std::thread refresh([&] {
        EXPECT_EQ(connector_pause_and_apply(nullptr, [](void *a) { *static_cast<bool *>(a) = true; }, &applied), 1);
        done = true;
    });
    // The busy thread stays busy for three seconds; the session is asked
    // all the while.
    double slowest = 0;
    int answered = 0;
    const auto busy_until = Clock::now() + 3s;
    while (Clock::now() < busy_until) {
        const auto asked = Clock::now();
        ASSERT_TRUE(client->send("ECHO n" + std::to_string(answered)));
        ASSERT_EQ(client->read(), "n" + std::to_string(answered) + " 0");
        slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - asked).count());
        answered++;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(done) << "applied before the busy thread paused";
    EXPECT_LT(slowest, 2.0) << answered << " answers";

    behaviour().release = true;
    EXPECT_EQ(peer->read().rfind("LOGIN slow", 0), 0u);
    peer->send("OK");
    refresh.join();
    EXPECT_TRUE(applied);
    EXPECT_TRUE(eventually([&] { return cc_getstate(connector_getchild(out, 0)) == OQATHREADSTATE_BOUND; }));
    ASSERT_TRUE(client->send("ECHO after"));
    EXPECT_EQ(client->read(), "after 0");
}

// Two sessions late for one pause: one whose reader pauses only after the
// first round is let go once it has paused, not held while another session
// stays busy; the change is applied once the busy one pauses too.
TEST_F(ConnectorLoopRefreshConcurrency, SessionThatPausesLateIsNotHeldWhileAnotherIsBusy) {
    connector_set_wait_limits(30, 0, 0);
    Centre late_centre, busy_centre;
    connector_t *late = line_connector("late", 2, 1, late_centre.port());
    connector_t *busy = line_connector("busy", 2, 1, busy_centre.port());
    GatedThread merge;
    connector_start_threads();
    auto late_peer = late_centre.accept_login("OK");
    auto busy_peer = busy_centre.accept_login("OK");
    ASSERT_NE(late_peer, nullptr);
    ASSERT_NE(busy_peer, nullptr);
    for (connector_t *c : {late, busy})
        ASSERT_TRUE(eventually([c] { return cc_getreaderstate(connector_getchild(c, 0)) == OQATHREADSTATE_CONNECTED; }));
    Behaviour &b = behaviour();
    b.stall_reads_of("late");
    b.stall_reads_of("busy");
    ASSERT_TRUE(eventually([&] { return b.read_stands("late") && b.read_stands("busy"); }));

    bool applied = false;
    std::thread refresh([&] {
        EXPECT_EQ(connector_pause_and_apply(nullptr, [](void *a) { *static_cast<bool *>(a) = true; }, &applied), 1);
    });
    // The gate is let go when the first round ends with both readers busy.
    ASSERT_TRUE(eventually([&] { return merge.pauses() >= 1; }));
    b.let_reads_go("late");
    ASSERT_TRUE(late_peer->send("after the pause"));
    EXPECT_TRUE(eventually([] { return count_reads("late", "after the pause") == 1; }))
        << "held while another session was busy";

    b.let_reads_go("busy");
    refresh.join();
    EXPECT_TRUE(applied);
}

// A reader stuck in a driver read that holds a lock is never cancelled:
// the stop gives up, the lock is released when the read ends, and the
// child serves no new session before its old reader is gone.
TEST_F(ConnectorLoopRefreshConcurrency, StuckReaderIsLeftToEndNeverCancelled) {
#if !defined(__SANITIZE_THREAD__)
    g_cancels = 0;
#endif
    connector_set_wait_limits(0, 10, 0);
    Centre centre;
    connector_t *c = line_connector("stuck", 2, 1, centre.port());
    connector_start_threads();
    auto peer = centre.accept_login("OK");
    ASSERT_NE(peer, nullptr);
    connectorchild_t *cc = connector_getchild(c, 0);
    ASSERT_TRUE(eventually([&] { return cc_getreaderstate(cc) == OQATHREADSTATE_CONNECTED; }));
    Behaviour &b = behaviour();
    b.stall_reads = true;
    ASSERT_TRUE(eventually([&] { return b.stalled.load(); }));

    peer->close();
    // The writer gives up on the reader after its polls; the child waits.
    EXPECT_EQ(centre.accept(nullptr, 2500), nullptr) << "a new session while the old reader runs";
    EXPECT_TRUE(cc_reader_running(cc));
    EXPECT_FALSE(b.held.try_lock()) << "the stuck read lost its lock";

    b.stall_reads = false;
    b.release = true;
    EXPECT_TRUE(eventually([&] { return !cc_reader_running(cc); }));
    ASSERT_TRUE(b.held.try_lock());
    b.held.unlock();
    auto again = centre.accept_login("OK");
    EXPECT_NE(again, nullptr) << "the child stayed out of use after its reader ended";
#if !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(g_cancels, 0);
#endif
}

// Closing all sessions logs outgoing sessions out before closing them and
// closes incoming ones; the shutdown then ends every thread.
TEST_P(ConnectorRefreshConcurrency, CloseAllAndShutdownEndEverySessionAndThread) {
    Centre centre;
    const std::string port = zavtest::closed_port("127.0.0.1");
    connector_t *in = line_connector("in", 1, 2, port);
    connector_setflags(in, 1, CF1_ROUTING_THREADS);
    connector_t *out = line_connector("out", 2, 2, centre.port());
    connector_start_threads();
    auto client = dial(port);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->send("ECHO x"));
    ASSERT_EQ(client->read().rfind("x ", 0), 0u);
    auto a = centre.accept_login("OK");
    auto b = centre.accept_login("OK");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Instances, routing threads and the reader of "in"; instances and
    // readers of "out".  The state machine has no readers.
    const int readers = csm_ ? 0 : 1 + 2;
    ASSERT_TRUE(eventually([&] { return connector_threadcount() == 2 + 2 + 2 + readers; }))
        << connector_threadcount();
    // Both bound: a session still waiting for its bind answer is dropped
    // without a logout.
    ASSERT_TRUE(eventually([&] {
        return cc_getstate(connector_getchild(out, 0)) == OQATHREADSTATE_BOUND &&
               cc_getstate(connector_getchild(out, 1)) == OQATHREADSTATE_BOUND;
    }));

    connector_gentlecloseall(1, nullptr);
    for (Peer *p : {a.get(), b.get()}) {
        EXPECT_EQ(p->read_until([](const std::string &l) { return l == "BYE"; }), "BYE");
        EXPECT_EQ(p->read(), "<closed>");
    }
    EXPECT_EQ(client->read(), "<closed>");
    EXPECT_EQ(behaviour().logouts, 2);

    connector_shutdown();
    stopped_ = true;
    EXPECT_TRUE(eventually([] { return connector_threadcount() == 0; }));
    EXPECT_TRUE(all_children().empty());
    // Ended threads asked to be joined: the next creation joins them.
    ASSERT_EQ(oqathread_create([](void *, oqathread_t *) { return 1; }, nullptr), 0);
    EXPECT_TRUE(eventually([] { return oqathread_count() <= 1; })) << oqathread_count();
}

TEST_P(ConnectorRefreshConcurrency, ForcedCloseKeepsClosedBouncesAndReopens) {
    static std::atomic<int> saved{0};
    saved = 0;
    zavtest::engine_seams().connectorstate_save = [](connector_t *) {
        saved++;
        return 0;
    };
    const std::string port = zavtest::closed_port("127.0.0.1");
    connector_t *c = line_connector("forced", 1, 1, port);
    connector_start_threads();

    EXPECT_EQ(connector_force_close(nullptr, 1, -1, nullptr), 5);
    EXPECT_EQ(connector_force_close(c, 7, -1, nullptr), 5);
    EXPECT_EQ(saved, 0);

    EXPECT_EQ(connector_force_close(c, 1, -1, nullptr), 0);
    EXPECT_NE(connector_getflags(c, 1) & CF1_FORCED_CLOSED, 0);
    EXPECT_EQ(journal().count([](const Record &r) { return r.what == "reroute" && r.connector == "forced"; }),
              1u);
    // A poll that was under way when the bit was set still takes its
    // connection (and closes it at once); the turns after it do not listen.
    // On a loaded machine that turn can outlast any fixed wait, so dial
    // again while connections are taken and closed.
    std::this_thread::sleep_for(1500ms);
    std::unique_ptr<Peer> client;
    std::string got;
    for (int i = 0; i < 10; i++) {
        client = dial(port);
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(client->send("ECHO waiting"));
        got = client->read(15);
        if (got != "<closed>") break;
    }
    EXPECT_EQ(got, "<timeout>") << "served while forced closed";

    EXPECT_EQ(connector_force_close(c, 0, -1, nullptr), 0);
    EXPECT_EQ(client->read(), "waiting 0");

    connectorchild_t *cc = connector_getchild(c, 0);
    connector_set_username(cc, "alice");
    EXPECT_EQ(connector_force_close(c, 2, 5, nullptr), 5);
    EXPECT_EQ(connector_force_close(c, 2, -1, "bob"), 0);
    ASSERT_TRUE(client->send("ECHO still"));
    EXPECT_EQ(client->read(), "still 0");
    EXPECT_EQ(connector_force_close(c, 2, -1, "alice"), 0);
    EXPECT_EQ(client->read(), "<closed>");
    EXPECT_EQ(connector_getflags(c, 1) & CF1_FORCED_CLOSED, 0);
    EXPECT_EQ(saved, 5);
}

// Paused threads keep their outstanding operations from expiring: every
// deadline earlier than now + OPSENTEXPIRES + 10 s is moved there.
TEST_F(ConnectorLoopRefreshConcurrency, PauseMovesOutstandingDeadlines) {
    connector_t *c = connector_create("ops");
    c->type = 2;
    c->instances = 1;
    c->opsentexpires = 30;
    connector_add(c);
    ASSERT_EQ(connector_children_init(c, 1), 0);
    connectorchild_t *cc = connector_createchild(c);
    const time_t now = xgetsecs2("test");
    opsent_t *soon = static_cast<opsent_t *>(oqa_calloc(1, sizeof(opsent_t)));
    opsent_t *late = static_cast<opsent_t *>(oqa_calloc(1, sizeof(opsent_t)));
    soon->trn = 1;
    soon->expires = now + 1;
    late->trn = 2;
    late->expires = now + 1000;
    pbuf_append(cc->opssent, soon);
    pbuf_append(cc->opssent, late);

    std::atomic<bool> stop{false};
    std::atomic<int> pauses{0};
    std::thread writer([&] {
        while (!stop) {
            pauses += connector_checkrefresh(cc, CC_PAUSE_WRITER);
            std::this_thread::sleep_for(10ms);
        }
    });
    pbuf_t *kids = nullptr;
    EXPECT_EQ(connector_lockall(nullptr, &kids), 1);
    std::this_thread::sleep_for(200ms);
    connector_unlockall(nullptr, kids);
    pbuf_free(kids);
    ASSERT_TRUE(eventually([&] { return pauses == 1; }));
    stop = true;
    writer.join();
    EXPECT_GE(soon->expires, now + 40);
    EXPECT_LE(soon->expires, xgetsecs2("test") + 40);
    EXPECT_EQ(late->expires, now + 1000);
    EXPECT_EQ(cc_getflags(cc) & kPauseBits, 0);
    pbuf_clear(cc->opssent);
    oqa_free(soon);
    oqa_free(late);
    cc_setstate(cc, OQATHREADSTATE_DEAD);
}

// At a close, outstanding logins are dropped and not counted, logouts are
// dropped too (a state machine hears the unbind response); the rest count.
TEST(ConnectorOutstanding, LoginsAndLogoutsLeaveTheCountAtAClose) {
    static int events = 0;
    events = 0;
    *connector_hooks() = connector_hooks_t{};
    zavtest::fill_empty_hook_slots();
    zavtest::engine_seams_reset();
    zavtest::engine_seams().csm_handle_event = [](csm_t *, int event, int *) {
        if (event == CSM_EVENT_GOT_UNBIND_RESPONSE) events++;
        return 7;
    };
    struct Case {
        std::vector<int> flags;  // of the outstanding operations
        bool csm;
        int counted, left, raised;
    };
    const Case cases[] = {
        {{}, false, 0, 0, 0},
        {{OPSENT_LOGIN, 0, 0}, false, 2, 2, 0},
        {{OPSENT_LOGOUT, 0}, false, 2, 1, 0},
        {{OPSENT_LOGOUT, OPSENT_LOGIN, OPSENT_LOGOUT}, true, 2, 0, 1},
    };
    for (const Case &k : cases) {
        connectorchild_t *cc = connectorchild_create(nullptr, 0);
        if (k.csm) cc->csm = static_cast<csm_t *>(oqa_malloc(1));
        for (int f : k.flags) {
            auto *op = static_cast<opsent_t *>(oqa_calloc(1, sizeof(opsent_t)));
            op->flags = f;
            pbuf_append(cc->opssent, op);
        }
        events = 0;
        int counted = 0;
        cc_count_outstanding(cc, &counted);
        EXPECT_EQ(counted, k.counted);
        EXPECT_EQ(pbuf_size(cc->opssent), k.left);
        EXPECT_EQ(events, k.raised);
        // A paused child is not touched.
        cc_setflags(cc, CCF_WRITER_PAUSED);
        int again = 0;
        cc_count_outstanding(cc, &again);
        EXPECT_EQ(again, 0);
        EXPECT_EQ(pbuf_size(cc->opssent), k.left);
        for (int i = 0; i < pbuf_size(cc->opssent); i++) opsent_free(static_cast<opsent_t *>(pbuf_getat(cc->opssent, i)));
        pbuf_clear(cc->opssent);
        if (k.csm) {
            oqa_free(cc->csm);
            cc->csm = nullptr;
        }
        connectorchild_destroy(cc);
    }
    *connector_hooks() = connector_hooks_t{};
    zavtest::fill_empty_hook_slots();
    zavtest::engine_seams_reset();
}

}  // namespace
