// Threads, locks and deadlines: the thread table (joins at the next creation
// and at shutdown), the stop protocol, lock wrappers and deadline arithmetic.
#include "support/file_env.h"
#include "base/oqathread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/list.h"
#include "base/ll.h"
#include "base/vbuf.h"

namespace {

class LinkedListBackend : public ::testing::Environment {
public:
    void SetUp() override { list_add_registrar(LISTTYPE_LL, ll_register); }
    void TearDown() override { list_clear_registrars(); }
};
const ::testing::Environment *const kBackend = zavtest::add_file_environment(new LinkedListBackend);

long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Plain nanosleep: a thread cancelled in it unwinds through nothing that
// forbids exceptions.  Left out of AddressSanitizer like the library's own
// waits (a cancelled frame's stale redzone is a known false positive).
__attribute__((no_sanitize_address, noinline)) void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Set once the thread that armed it has completely ended: thread-local
// destructors run after the thread function and after the thread table's
// own bookkeeping for it.
struct ExitFlag {
    std::atomic<bool> *flag = nullptr;
    ~ExitFlag() {
        if (flag != nullptr) flag->store(true);
    }
};
thread_local ExitFlag t_exit;

::testing::AssertionResult eventually(const std::atomic<bool> &flag) {
    for (int i = 0; i < 2000 && !flag.load(); i++) sleep_ms(5);
    if (flag.load()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not within 10 s";
}

// ---- locks -------------------------------------------------------------------

TEST(Locks, MutexAndReaderWriterWrappers) {
    mutex_t *m = mutex_create2();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(LOCK_MUTEX, m->locktype);
    EXPECT_EQ(1, mutex_lock(m));
    EXPECT_EQ(EBUSY, pthread_mutex_trylock(&m->mutex));
    mutex_unlock(m);
    EXPECT_EQ(0, mutex_lock_long(m));
    mutex_unlock(m);
    struct Probe {
        mutex_t *m;
        int rc;
    } probe{m, -1};
    mutex_locked(
        m, [](void *arg) {
            auto *p = static_cast<Probe *>(arg);
            p->rc = pthread_mutex_trylock(&p->m->mutex);
        },
        &probe);
    EXPECT_EQ(EBUSY, probe.rc);
    EXPECT_EQ(0, pthread_mutex_trylock(&m->mutex));  // released afterwards
    mutex_unlock(m);
    mutex_destroy(m);
    mutex_destroy(mutex_create_spinlock2("name"));

    EXPECT_EQ(0, mutex_lock(nullptr));
    EXPECT_EQ(0, mutex_lock_long(nullptr));
    mutex_unlock(nullptr);
    mutex_destroy(nullptr);

    rwlock_t *rw = rwlock_create();
    EXPECT_EQ(1, rwlock_readlock(rw));
    rwlock_unlock_reader(rw);
    EXPECT_EQ(1, rwlock_writelock(rw));
    rwlock_unlock_writer(rw);
    rwlock_free(rw);
    EXPECT_EQ(0, rwlock_readlock(nullptr));
    EXPECT_EQ(0, rwlock_writelock(nullptr));
    rwlock_free(nullptr);
}

TEST(LocksConcurrency, ConditionWaits) {
    oqacond_t *c = oqacond_create();
    ASSERT_NE(nullptr, c);
    // A limited wait nobody signals runs out.
    oqacond_lock(c);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ETIMEDOUT, oqacond_wait(c, 150));
    EXPECT_GE(elapsed_ms(start), 140);
    oqacond_unlock(c);

    // 0 ms waits until signalled.
    std::atomic<bool> waiting{false}, done{false};
    bool go = false;
    std::thread waiter([&] {
        oqacond_lock(c);
        waiting = true;
        int rc = 0;
        while (!go && rc == 0) rc = oqacond_wait(c, 0);
        EXPECT_EQ(0, rc);
        oqacond_unlock(c);
        done = true;
    });
    while (!waiting) sleep_ms(1);
    oqacond_lock(c);
    go = true;
    oqacond_signal_locked(c);
    oqacond_unlock(c);
    waiter.join();
    EXPECT_TRUE(done);
    oqacond_signal(c);  // nobody waits: harmless
    oqacond_free(c);
    EXPECT_EQ(0, oqacond_wait(nullptr, 0));
    oqacond_free(nullptr);
}

// The wake-up counter: a sleeper never misses a raise that came after the
// value it decided on, however the two threads interleave, and a raise
// with nobody asleep costs no wake.
TEST(LocksConcurrency, WakeWordNeverMissesARaise) {
    int word = 0, sleepers = 0;
    // Nobody raises: a limited wait runs out; a moved word returns at once.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ETIMEDOUT, wakeword_wait(&word, &sleepers, 0, 120));
    EXPECT_GE(elapsed_ms(start), 110);
    wakeword_raise(&word, &sleepers);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, wakeword_wait(&word, &sleepers, 0, 60000));
    EXPECT_LT(elapsed_ms(start), 30000) << "waited for the minute's limit";
    EXPECT_EQ(0, sleepers);

    // Ping-pong between two threads, each waiting without limit for the
    // other's raise: a lost wake-up hangs the test.
    int ping = 0, pong = 0, ping_sleepers = 0, pong_sleepers = 0;
    constexpr int kRounds = 20000;
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            while (__atomic_load_n(&ping, __ATOMIC_SEQ_CST) == i) wakeword_wait(&ping, &ping_sleepers, i, 0);
            wakeword_raise(&pong, &pong_sleepers);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        wakeword_raise(&ping, &ping_sleepers);
        while (__atomic_load_n(&pong, __ATOMIC_SEQ_CST) == i) wakeword_wait(&pong, &pong_sleepers, i, 0);
    }
    other.join();
    EXPECT_EQ(kRounds, ping);
    EXPECT_EQ(kRounds, pong);
    EXPECT_EQ(0, ping_sleepers);
    EXPECT_EQ(0, pong_sleepers);
    EXPECT_EQ(0, wakeword_wait(nullptr, &sleepers, 0, 10));
    wakeword_raise(nullptr, nullptr);
}

// A sleeping owner's turn: borrowed only while lent, by one borrower at a
// time; the owner that wakes takes it back only once it is returned.  Two
// borrowers and an owner that keeps lending and reclaiming: the owner and
// a borrower are never at work together.
TEST(LocksConcurrency, ALentTurnIsHeldByOneThreadAtATime) {
    int turn = 0;
    EXPECT_EQ(0, sleepturn_borrow(&turn)) << "the owner is at work";
    sleepturn_lend(&turn);
    EXPECT_EQ(1, sleepturn_borrow(&turn));
    EXPECT_EQ(0, sleepturn_borrow(&turn)) << "borrowed already";
    std::atomic<bool> back{false};
    std::thread owner([&] {
        sleepturn_reclaim(&turn);
        back = true;
    });
    sleep_ms(100);
    EXPECT_FALSE(back) << "took it back while borrowed";
    sleepturn_return(&turn);
    owner.join();
    EXPECT_TRUE(back);
    EXPECT_EQ(0, sleepturn_borrow(&turn));

    std::atomic<int> at_work{1};  // the owner
    std::atomic<bool> overlap{false}, stop{false};
    std::atomic<int> borrowed{0};
    auto borrower = [&] {
        while (!stop) {
            if (!sleepturn_borrow(&turn)) continue;
            if (at_work.fetch_add(1) != 0) overlap = true;
            at_work.fetch_sub(1);
            borrowed++;
            sleepturn_return(&turn);
        }
    };
    std::thread b1(borrower), b2(borrower);
    for (int i = 0; i < 20000; ++i) {
        at_work.fetch_sub(1);
        sleepturn_lend(&turn);
        sleepturn_reclaim(&turn);
        if (at_work.fetch_add(1) != 0) overlap = true;
    }
    // However the threads were scheduled, a turn lent long enough is
    // borrowed.
    at_work.fetch_sub(1);
    sleepturn_lend(&turn);
    for (int i = 0; i < 1000 && borrowed == 0; ++i) sleep_ms(10);
    sleepturn_reclaim(&turn);
    if (at_work.fetch_add(1) != 0) overlap = true;
    stop = true;
    b1.join();
    b2.join();
    EXPECT_FALSE(overlap);
    EXPECT_GT(borrowed.load(), 0);
}

// ---- deadlines ---------------------------------------------------------------

TEST(Deadline, TenthsOfASecond) {
    deadline_t d;
    deadline_init(25, &d);
    struct timeval left;
    EXPECT_EQ(0, deadline_remains(&d, &left));
    EXPECT_EQ(2, left.tv_sec);
    EXPECT_GT(left.tv_usec, 400000);
    EXPECT_LE(left.tv_usec, 500000);

    deadline_init(1, &d);
    sleep_ms(150);
    EXPECT_EQ(-1, deadline_remains(&d, &left));
    EXPECT_LT(left.tv_sec, 0);
    EXPECT_GE(left.tv_usec, 0);
    EXPECT_LT(left.tv_usec, 1000000);

    // A deadline equal to now has no time left.
    gettimeofday(&d.tv, nullptr);
    EXPECT_EQ(-1, deadline_remains(&d, nullptr));

    // No deadline: a token microsecond, never passed.
    EXPECT_EQ(0, deadline_remains(nullptr, &left));
    EXPECT_EQ(0, left.tv_sec);
    EXPECT_EQ(1, left.tv_usec);

    deadline_init_usecs(1, 1500000, &d);
    EXPECT_EQ(0, deadline_remains(&d, &left));
    EXPECT_EQ(2, left.tv_sec);
    EXPECT_LT(left.tv_usec, 1000000);
}

TEST(Deadline, MicrosecondsAreCarried) {
    deadline_t d;
    for (int tenths = -15; tenths < 30; tenths++) {
        deadline_init(tenths, &d);
        EXPECT_GE(d.tv.tv_usec, 0) << tenths;
        EXPECT_LT(d.tv.tv_usec, 1000000) << tenths;
    }
    // Taken late in a second, 5 tenths must carry; the deadline then works
    // with a timed wait (an uncarried one is rejected with EINVAL).
    struct timeval now;
    gettimeofday(&now, nullptr);
    if (now.tv_usec < 600000) std::this_thread::sleep_for(std::chrono::microseconds(600000 - now.tv_usec + 1000));
    deadline_init(5, &d);
    ASSERT_LT(d.tv.tv_usec, 1000000);
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    struct timespec until = {d.tv.tv_sec, static_cast<long>(d.tv.tv_usec) * 1000};
    pthread_mutex_lock(&mu);
    auto start = std::chrono::steady_clock::now();
    int rc;
    do {
        rc = pthread_cond_timedwait(&cv, &mu, &until);
    } while (rc == 0);
    pthread_mutex_unlock(&mu);
    EXPECT_EQ(ETIMEDOUT, rc);
    EXPECT_GE(elapsed_ms(start), 400);
}

// ---- the thread table ----------------------------------------------------------

TEST(Threads, InitNeedsTheLinkedListBackend) {
    list_clear_registrars();
    EXPECT_EQ(-1, oqathread_init());
    list_add_registrar(LISTTYPE_LL, ll_register);
    EXPECT_EQ(0, oqathread_init());
    EXPECT_EQ(0, oqathread_init());  // already made
    oqathread_shutdown();
    oqathread_shutdown();  // nothing left to do
}

struct Job {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> saw_itself{false};
    int result = 0;
};

int run_job(void *arg, oqathread_t *self) {
    auto *job = static_cast<Job *>(arg);
    t_exit.flag = &job->ended;
    // The creation gate: the record is in the table before this runs.
    job->saw_itself = self != nullptr && self->ptr == arg && pthread_equal(*self->thread, pthread_self()) &&
                      oqathread_count() >= 1;
    job->started = true;
    while (!job->release) sleep_ms(1);
    return job->result;
}

TEST(ThreadsConcurrency, JoinedAtTheNextCreation) {
    ASSERT_EQ(0, oqathread_init());
    Job asks{}, stays{}, next{};
    asks.result = 1;
    asks.release = true;
    ASSERT_EQ(0, oqathread_create(run_job, &asks));
    ASSERT_TRUE(eventually(asks.ended));
    EXPECT_TRUE(asks.saw_itself);
    // Finished, queued, but not yet joined.
    EXPECT_EQ(1, oqathread_count());

    stays.result = 0;
    stays.release = true;
    ASSERT_EQ(0, oqathread_create(run_job, &stays));
    // The creation joined the first thread: the table holds only the new one.
    EXPECT_EQ(1, oqathread_count());
    ASSERT_TRUE(eventually(stays.ended));

    // A thread that returned 0 stays in the table until shutdown.
    next.result = 1;
    next.release = true;
    ASSERT_EQ(0, oqathread_create(run_job, &next));
    EXPECT_EQ(2, oqathread_count());
    ASSERT_TRUE(eventually(next.ended));
    oqathread_shutdown();
    EXPECT_EQ(0, oqathread_count());
}

// A worker of the stop protocol: sleeps on its list, handles items, and on
// the stop bit sets its state to `final_state` first and to exactly DEAD
// after `linger_ms`.
struct Worker {
    mutex_t *lock = mutex_create2();
    thread_state_t state = OQATHREADSTATE_IDLE;
    list_t *work = list_create2(LISTTYPE_LL, nullptr, nullptr, "worker");
    std::atomic<int> handled{0};
    int final_state = OQATHREADSTATE_DEAD;
    int linger_ms = 0;
    std::atomic<bool> ended{false};
    std::atomic<pthread_t> tid{0};
    ~Worker() {
        list_destroy(work);
        mutex_destroy(lock);
    }
};

int run_worker(void *arg, oqathread_t *) {
    auto *w = static_cast<Worker *>(arg);
    t_exit.flag = &w->ended;
    for (;;) {
        mutex_lock(w->lock);
        bool stop = (w->state & OQATHREAD_STOP) != 0;
        mutex_unlock(w->lock);
        if (stop) break;
        if (void *item = list_timed_extractfirst(w->work, 60000)) {
            oqa_free(item);
            w->handled++;
        }
    }
    mutex_lock(w->lock);
    w->state = static_cast<thread_state_t>(w->final_state);
    mutex_unlock(w->lock);
    if (w->linger_ms > 0) {
        sleep_ms(w->linger_ms);
        mutex_lock(w->lock);
        w->state = OQATHREADSTATE_DEAD;
        mutex_unlock(w->lock);
    }
    return 1;
}

TEST(ThreadsConcurrency, StoppedWorkerReachesStateDead) {
    ASSERT_EQ(0, oqathread_init());
    Worker w;
    ASSERT_EQ(0, oqathread_create(run_worker, &w));
    for (int i = 0; i < 5; i++) list_insertx(w.work, oqa_malloc(8));
    for (int i = 0; i < 400 && w.handled < 5; i++) sleep_ms(5);
    EXPECT_EQ(5, w.handled.load());

    // The worker sleeps for up to a minute at a time, longer than the stop
    // waits for it (10 s): only the wake-up of its list makes it notice the
    // stop bit in time.
    EXPECT_EQ(0, thread_stopone(w.lock, &w.state, w.work));
    EXPECT_EQ(OQATHREADSTATE_DEAD, w.state);
    ASSERT_TRUE(eventually(w.ended));
    oqathread_shutdown();
}

TEST(ThreadsConcurrency, StopBitStillSetIsNotDead) {
    ASSERT_EQ(0, oqathread_init());
    Worker w;
    // 0x44: DEAD or'ed into a state that still carries the stop bit.
    w.final_state = OQATHREAD_STOP | OQATHREADSTATE_DEAD;
    w.linger_ms = 300;
    ASSERT_EQ(0, oqathread_create(run_worker, &w));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, thread_stopone(w.lock, &w.state, w.work));
    // Only the exact DEAD written after 300 ms ends the wait: the checks
    // come every 100 ms, so the third or a later one saw it.
    EXPECT_GE(elapsed_ms(start), 290);
    EXPECT_EQ(OQATHREADSTATE_DEAD, w.state);
    ASSERT_TRUE(eventually(w.ended));
    oqathread_shutdown();
}

// Cancellation is tested under AddressSanitizer only (suites without
// "Concurrency"): ThreadSanitizer loses track of the locks a thread takes
// while it unwinds from a cancellation and reports false races.
int sleep_on_list(void *arg, oqathread_t *self) {
    auto *w = static_cast<Worker *>(arg);
    t_exit.flag = &w->ended;
    w->tid = *self->thread;
    for (;;) list_timedwait(w->work, 0);  // ended only by cancellation
    return 0;
}

int sleep_forever(void *arg, oqathread_t *) {
    t_exit.flag = static_cast<std::atomic<bool> *>(arg);
    for (;;) sleep_ms(1000);
    return 0;
}

TEST(ThreadsCancel, ShutdownCancelsAndJoinsWhatRemains) {
    ASSERT_EQ(0, oqathread_init());
    Worker a, b;
    std::atomic<bool> sleeper_ended{false};
    ASSERT_EQ(0, oqathread_create(sleep_on_list, &a));
    ASSERT_EQ(0, oqathread_create(sleep_on_list, &b));
    ASSERT_EQ(0, oqathread_create(sleep_forever, &sleeper_ended));
    Job finished{};
    finished.release = true;
    finished.result = 1;
    ASSERT_EQ(0, oqathread_create(run_job, &finished));
    EXPECT_EQ(4, oqathread_count());
    sleep_ms(50);  // let the sleepers get into their waits

    oqathread_shutdown();
    // Joined: every thread has completely ended when shutdown returns.
    EXPECT_TRUE(a.ended);
    EXPECT_TRUE(b.ended);
    EXPECT_TRUE(sleeper_ended);
    EXPECT_TRUE(finished.ended);
    EXPECT_EQ(0, oqathread_count());
    // The cancelled waiters left their lists usable (no lock held behind).
    EXPECT_EQ(0, list_insert(a.work, oqa_malloc(4)));
    EXPECT_EQ(1, list_size(a.work));
    EXPECT_EQ(ETIMEDOUT, list_timedwait(b.work, 1));
}

TEST(ThreadsCancel, CancelledByIdLeavesTheTable) {
    ASSERT_EQ(0, oqathread_init());
    Worker w;
    ASSERT_EQ(0, oqathread_create(sleep_on_list, &w));
    Job other{};
    ASSERT_EQ(0, oqathread_create(run_job, &other));
    ASSERT_TRUE(eventually(other.started));
    for (int i = 0; i < 2000 && w.tid.load() == 0; i++) sleep_ms(5);
    EXPECT_EQ(2, oqathread_count());
    EXPECT_EQ(0, oqathread_cancelpthread(w.tid.load()));
    EXPECT_EQ(1, oqathread_count());
    // It ends on its own and frees its record (the leak check would say).
    ASSERT_TRUE(eventually(w.ended));
    other.release = true;
    oqathread_shutdown();
    EXPECT_TRUE(other.ended);
}

int cancel_myself(void *arg, oqathread_t *self) {
    t_exit.flag = static_cast<std::atomic<bool> *>(arg);
    oqathread_cancelpthread(*self->thread);
    for (;;) sleep_ms(10);  // the cancellation takes effect here
    return 0;
}

TEST(ThreadsCancel, ThreadCancelledByItsIdFreesItsOwnRecord) {
    ASSERT_EQ(0, oqathread_init());
    std::atomic<bool> ended{false};
    ASSERT_EQ(0, oqathread_create(cancel_myself, &ended));
    ASSERT_TRUE(eventually(ended));
    // No longer in the table, never joined, and its record not leaked
    // (AddressSanitizer's leak check would report it).
    EXPECT_EQ(0, oqathread_count());
    oqathread_shutdown();
}

int quick(void *arg, oqathread_t *) {
    static_cast<std::atomic<int> *>(arg)->fetch_add(1);
    return 1;
}

std::atomic<int> g_spawners_done{0};

int spawner(void *arg, oqathread_t *) {
    for (int i = 0; i < 40; i++) EXPECT_EQ(0, oqathread_create(quick, arg));
    g_spawners_done++;
    return 1;
}

TEST(ThreadsConcurrency, ManyCreatorsAtOnce) {
    ASSERT_EQ(0, oqathread_init());
    std::atomic<int> ran{0};
    for (int i = 0; i < 6; i++) ASSERT_EQ(0, oqathread_create(spawner, &ran));
    for (int i = 0; i < 2000 && (ran < 240 || g_spawners_done < 6); i++) sleep_ms(5);
    oqathread_shutdown();
    EXPECT_EQ(240, ran.load());
    EXPECT_EQ(0, oqathread_count());
}

TEST(ThreadsConcurrency, WithoutTableThreadsStillRun) {
    // Not initialised: the thread runs detached and frees its own record.
    std::atomic<int> ran{0};
    ASSERT_EQ(0, oqathread_create(quick, &ran));
    for (int i = 0; i < 2000 && ran == 0; i++) sleep_ms(5);
    EXPECT_EQ(1, ran.load());
    EXPECT_EQ(0, oqathread_count());
    sleep_ms(20);  // let it finish freeing before the leak check at exit
}

}  // namespace

namespace {

// The calling thread's name as the system keeps it (what ps shows).
std::string name_of_this_thread() {
    char buf[16] = {};
    return pthread_getname_np(pthread_self(), buf, sizeof buf) == 0 ? std::string(buf) : std::string();
}

// A thread's name is what ps and top -H show: cut to the 15 bytes the
// system keeps, and left alone when there is none.
TEST(OqathreadName, TheCallingThreadIsNamedWithinFifteenBytes) {
    std::string shown, longer, after_null;
    std::thread t([&] {
        oqathread_setname("w0:smsc");
        shown = name_of_this_thread();
        oqathread_setname("r12:a-very-long-connector-name");
        longer = name_of_this_thread();
        oqathread_setname(nullptr);
        after_null = name_of_this_thread();
    });
    t.join();
    EXPECT_EQ(shown, "w0:smsc");
    EXPECT_EQ(longer, "r12:a-very-long");
    EXPECT_EQ(longer.size(), 15u);
    EXPECT_EQ(after_null, longer);
}

}  // namespace
