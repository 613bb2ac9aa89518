// Threads, locks and deadlines.  See oqathread.h.
//
// Thread records.  Each oqathread_t handed to a thread function is the first
// member of a private record that also tracks where the thread stands:
// finished (its function returned), queued (it asked to be joined and sits
// in the "to join" list), claimed (shutdown is joining it) and detached
// (nobody will ever join it, so the thread frees its own record when it
// ends).  These marks and the table are guarded by one process-lifetime
// lock, so a detached thread that ends after shutdown still finds it.
//
// Shutdown refuses new threads from its first step on, so the table it
// empties cannot grow behind its back.
#include "base/oqathread.h"

#include <errno.h>
#include <stdio.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "base/list.h"
#include "base/log.h"
#include "base/vbuf.h"

namespace {

struct Record {
    oqathread_t pub;  // first: the public record is the private one
    bool finished;
    bool queued;
    bool claimed;
    bool detached;
};

// Guards the table, the marks above and the life of `tojoin`.
std::mutex tablelock;
pbuf_t *oqathread_table = nullptr;      // of Record, owned
std::atomic<list_t *> tojoin{nullptr};  // Records of finished threads to join
bool shutting_down = false;

constexpr int kTableSize = 256;
constexpr int kStopChecks = 100;
constexpr long kStopCheckNs = 100L * 1000 * 1000;
constexpr int kShutdownJoinSecs = 5;

Record *as_record(void *p) { return static_cast<Record *>(p); }

void free_record(void *p) {
    Record *r = as_record(p);
    if (r == nullptr) return;
    oqa_free(r->pub.thread);
    oqa_free(r);
}

long tid_of(const Record *r) { return static_cast<long>(*r->pub.thread); }

// The creation gate is the permanent lock of `tojoin`; held through a
// scope so a creator cancelled while it joins does not keep it.
class Gate {
public:
    explicit Gate(list_t *l) : l_(l) { list_lock(l_); }
    ~Gate() { list_unlock(l_); }
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

private:
    list_t *l_;
};

void join_one(Record *r) {
    if (r == nullptr) {
        xlog(XLOG_ERROR, "oqathread_join: thread is null\n");
        return;
    }
    xlog(XLOG_DEBUG2, "oqathread_join: thread %p (%ld)\n", static_cast<void *>(r), tid_of(r));
    int rc = pthread_join(*r->pub.thread, nullptr);
    int remains;
    {
        std::lock_guard<std::mutex> g(tablelock);
        pbuf_remove(oqathread_table, r);
        remains = pbuf_size(oqathread_table);
    }
    xlog(XLOG_DEBUG, "oqathread_join: ret=%d %p %d remains\n", rc, static_cast<void *>(r), remains);
}

// Joins every thread that queued itself; the caller holds the gate.
void join_finished(list_t *tj) {
    void *r;
    while ((r = list_extractfirst(tj)) != nullptr) join_one(as_record(r));
}

// Last code of every thread, on a normal end and on cancellation alike.
void finish(Record *r, bool returned, int rc) {
    std::unique_lock<std::mutex> g(tablelock);
    r->finished = true;
    if (r->detached) {
        g.unlock();
        free_record(r);
        return;
    }
    if (returned && rc != 0) {
        list_t *tj = tojoin.load();
        // Inserted under the table lock: shutdown frees the list under it.
        if (tj != nullptr && list_insertx(tj, r) == 0) r->queued = true;
    }
}

struct FinishGuard {
    Record *r;
    bool returned = false;
    int rc = 0;
    ~FinishGuard() { finish(r, returned, rc); }
};

void *worker(void *p) {
    Record *r = as_record(p);
    {
        // Wait until the creator has recorded this thread.
        list_t *tj = tojoin.load();
        if (tj != nullptr) {
            list_lock(tj);
            list_unlock(tj);
        }
    }
    FinishGuard guard{r};
    int rc = r->pub.func(r->pub.ptr, &r->pub);
    // The bookkeeping below takes locks; a cancellation inside it would
    // leave them held.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    xlog(XLOG_DEBUG2, "%s: worker for thread %08lx is closing down\n", "oqathread_worker",
         static_cast<unsigned long>(pthread_self()));
    guard.returned = true;
    guard.rc = rc;
    return nullptr;
}

void normalise(struct timeval *tv) {
    if (tv->tv_usec >= 1000000 || tv->tv_usec < 0) {
        long carry = tv->tv_usec / 1000000;
        tv->tv_usec %= 1000000;
        if (tv->tv_usec < 0) {
            tv->tv_usec += 1000000;
            carry--;
        }
        tv->tv_sec += carry;
    }
}

}  // namespace

extern "C" {

// ---- Deadlines -------------------------------------------------------------

void deadline_init(int tenths, deadline_t *d) {
    if (d == nullptr) return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    d->tv.tv_sec = now.tv_sec + tenths / 10;
    d->tv.tv_usec = now.tv_usec + static_cast<suseconds_t>(tenths % 10) * 100000;
    // Without the carry the microseconds could reach 1.9 million, which
    // every timed wait rejects as an invalid time.
    normalise(&d->tv);
}

void deadline_init_usecs(int secs, int usecs, deadline_t *d) {
    if (d == nullptr) return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    d->tv.tv_sec = now.tv_sec + secs;
    d->tv.tv_usec = now.tv_usec + usecs;
    normalise(&d->tv);
}

int deadline_remains(const deadline_t *d, struct timeval *remaining) {
    if (d == nullptr) {
        if (remaining != nullptr) {
            remaining->tv_sec = 0;
            remaining->tv_usec = 1;
        }
        return 0;
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct timeval left;
    left.tv_sec = d->tv.tv_sec - now.tv_sec;
    left.tv_usec = d->tv.tv_usec - now.tv_usec;
    if (left.tv_usec < 0) {
        left.tv_usec += 1000000;
        left.tv_sec--;
    }
    if (remaining != nullptr) *remaining = left;
    return left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_usec == 0) ? -1 : 0;
}

// ---- Threads ---------------------------------------------------------------

int oqathread_init(void) {
    xlog(XLOG_DEBUG, "%s: enter\n", "oqathread_init");
    std::lock_guard<std::mutex> g(tablelock);
    if (oqathread_table != nullptr) return 0;
    // The list does not own the records: the table does.
    list_t *tj = list_create2(LISTTYPE_LL, nullptr, LIST_DESTROY_NONE, "oqathread_init");
    pbuf_t *table = pbuf_create(kTableSize, kTableSize, free_record);
    if (tj == nullptr || table == nullptr) {
        list_destroy(tj);
        pbuf_free(table);
        return -1;
    }
    oqathread_table = table;
    tojoin.store(tj);
    shutting_down = false;
    return 0;
}

int oqathread_create(oqathread_func_t func, void *arg) {
    auto *r = static_cast<Record *>(oqa_calloc(1, sizeof(Record)));
    auto *cell = static_cast<pthread_t *>(oqa_calloc(1, sizeof(pthread_t)));
    if (r == nullptr || cell == nullptr || func == nullptr) {
        oqa_free(r);
        oqa_free(cell);
        return -1;
    }
    r->pub.thread = cell;
    r->pub.ptr = arg;
    r->pub.func = func;

    list_t *tj = tojoin.load();
    if (tj == nullptr) xlog(XLOG_CRITICAL, "oqathread_create: tojoin is NULL\n");
    Gate gate(tj);
    bool tracked;
    {
        std::lock_guard<std::mutex> g(tablelock);
        if (shutting_down) {
            free_record(r);
            return -1;
        }
        tracked = oqathread_table != nullptr && tj != nullptr;
    }
    if (tracked) join_finished(tj);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (!tracked) {
        // No table to record it in: nobody will join it, so it frees its
        // own record when it ends.
        r->detached = true;
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    }
    // The id goes straight into the record's cell: a detached thread may
    // end (and free its record) before pthread_create returns here.
    int rc = pthread_create(cell, &attr, worker, r);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        int size;
        {
            std::lock_guard<std::mutex> g(tablelock);
            size = pbuf_size(oqathread_table);
        }
        xlog(XLOG_CRITICAL, "%s: Could not create thread! Has system limits been reached? (%d)\n",
             "oqathread_create", size);
        free_record(r);
        return -1;
    }
    if (!tracked) return 0;  // the record may already be gone

    // The new thread waits at the gate, which is still held: the record is
    // safe to complete.
    pthread_t tid = *cell;
    std::lock_guard<std::mutex> g(tablelock);
    if (pbuf_append(oqathread_table, r) != 0) {
        r->detached = true;
        pthread_detach(tid);
        return 0;
    }
    xlog(XLOG_DEBUG2, "%s: created thread %d: %p (%ld)\n", "oqathread_create",
         pbuf_size(oqathread_table), static_cast<void *>(r), static_cast<long>(tid));
    return 0;
}

void oqathread_shutdown(void) {
    xlog(XLOG_DEBUG, "oqathread_shutdown: enter\n");
    list_t *tj;
    {
        std::lock_guard<std::mutex> g(tablelock);
        if (oqathread_table == nullptr) return;
        shutting_down = true;
        tj = tojoin.load();
    }
    {
        // A creator that got past the refusal finishes before this.
        Gate gate(tj);
        join_finished(tj);
    }

    // Cancel everything left, then join it.  From here on the table
    // changes only here: creations are refused, and
    // oqathread_cancelpthread leaves claimed and detached records alone.
    const pthread_t self = pthread_self();
    int n;
    {
        std::lock_guard<std::mutex> g(tablelock);
        n = oqathread_table->used;
        for (int i = 0; i < n; i++) {
            Record *r = as_record(oqathread_table->ptr[i]);
            if (r == nullptr) continue;
            if (pthread_equal(*r->pub.thread, self)) {
                // Called from a recorded thread: it frees its own record.
                r->detached = true;
                pthread_detach(self);
                oqathread_table->ptr[i] = nullptr;
                continue;
            }
            r->claimed = true;
            if (!r->finished) pthread_cancel(*r->pub.thread);
        }
    }
    struct timespec until = deadline_abstime_ms(kShutdownJoinSecs * 1000);
    for (int i = 0; i < n; i++) {
        Record *r = as_record(oqathread_table->ptr[i]);
        if (r == nullptr) continue;
        int rc = pthread_timedjoin_np(*r->pub.thread, nullptr, &until);
        std::lock_guard<std::mutex> g(tablelock);
        oqathread_table->ptr[i] = nullptr;
        if (rc == 0) {
            free_record(r);
            continue;
        }
        // It ignores its cancellation: leave it running on its own.
        xlog(XLOG_WARNING, "%s: thread %ld did not end, ret %d\n", "oqathread_shutdown", tid_of(r), rc);
        r->detached = true;
        pthread_detach(*r->pub.thread);
    }

    std::lock_guard<std::mutex> g(tablelock);
    oqathread_table->used = 0;
    pbuf_free(oqathread_table);
    oqathread_table = nullptr;
    // The records are gone; the list only borrowed them.
    list_destroy(tj);
    tojoin.store(nullptr);
    shutting_down = false;
    xlog(XLOG_DEBUG, "oqathread_shutdown: after\n");
}

void oqathread_setname(const char *name) {
    if (name == nullptr) return;
    char shown[16];
    snprintf(shown, sizeof shown, "%s", name);
    pthread_setname_np(pthread_self(), shown);
}

int oqathread_count(void) {
    std::lock_guard<std::mutex> g(tablelock);
    return pbuf_size(oqathread_table);
}

void oqathread_cancel(oqathread_t *t) {
    if (t != nullptr && t->thread != nullptr && *t->thread != 0) pthread_cancel(*t->thread);
}

int oqathread_cancelpthread(pthread_t thread) {
    std::lock_guard<std::mutex> g(tablelock);
    Record *r = nullptr;
    for (int i = 0; oqathread_table != nullptr && i < oqathread_table->used; i++) {
        Record *c = as_record(oqathread_table->ptr[i]);
        if (c != nullptr && pthread_equal(*c->pub.thread, thread)) {
            r = c;
            break;
        }
    }
    // Unknown threads, threads already queued for their join and threads
    // shutdown is joining are only cancelled; their records are dealt with
    // by whoever joins them.
    if (r == nullptr || r->queued || r->claimed || r->detached) return pthread_cancel(thread);
    pbuf_remove2(oqathread_table, r, PBUF_FREE_NONE);
    // The thread stays joinable (so its id stays valid) until detached here.
    int rc = pthread_cancel(thread);
    pthread_detach(thread);
    if (r->finished)
        free_record(r);
    else
        r->detached = true;
    return rc;
}

void thread_signal_one(mutex_t *lock, thread_state_t *state, list_t *list) {
    if (state != nullptr) {
        mutex_lock(lock);
        *state = static_cast<thread_state_t>(*state | OQATHREAD_STOP);
        mutex_unlock(lock);
    }
    list_wakeup(list);
}

__attribute__((no_sanitize_address, noinline)) int thread_wait_for_one(mutex_t *lock,
                                                                         thread_state_t *state) {
    if (state == nullptr) return -1;
    int tries = 0;
    bool dead = false;
    while (tries < kStopChecks) {
        struct timespec pause = {0, kStopCheckNs};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        tries++;
        mutex_lock(lock);
        int s = *state;
        mutex_unlock(lock);
        if (s == OQATHREADSTATE_DEAD) {
            dead = true;
            break;
        }
        xlog(XLOG_DEBUG2, "%s: Still not dead (in state %d - 0x%02x), waiting a while\n",
             "thread_wait_for_one", s, static_cast<unsigned>(s));
    }
    xlog(XLOG_DEBUG2, "%s: exit after %d tries\n", "thread_wait_for_one", tries);
    return dead ? 0 : -1;
}

int thread_stopone(mutex_t *lock, thread_state_t *state, list_t *list) {
    thread_signal_one(lock, state, list);
    return thread_wait_for_one(lock, state);
}

}  // extern "C"
