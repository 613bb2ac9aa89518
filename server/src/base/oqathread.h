// Threads, locks and deadlines.
//
// Threads.  Every thread of every program is started with oqathread_create,
// which records it in one process-wide thread table, lets the new thread run
// only once it is recorded, and joins threads that have finished as a side
// effect of the next creation (there is no reaper thread).  A thread
// function has the form int f(void *arg, oqathread_t *self); returning
// non-zero asks to be joined (the record goes to the "to join" list and is
// reaped by the next oqathread_create or by oqathread_shutdown); returning 0
// leaves the record in the table until shutdown.  oqathread_shutdown cancels
// every thread still in the table and joins it (a thread that does not end
// within a few seconds of its cancellation is detached and left alone).
// oqathread_init comes first and needs the linked-list backend registered
// (list_add_registrar(LISTTYPE_LL, ll_register)); without it threads still
// start but are detached and never reaped by the table.
//
// Stop protocol of long-running workers.  A worker owns a state word
// (thread_state_t) guarded by a state lock and sleeps on a list
// (list_timedwait / list_timed_extractfirst).  The requester calls
// thread_signal_one (sets OQATHREAD_STOP, 0x40, and wakes the list); the
// worker notices the bit, finishes its current item, releases what it holds
// and sets its state to exactly OQATHREADSTATE_DEAD (4) under the lock
// before it returns; thread_wait_for_one polls every 100 ms, at most 100
// times.  0x44 (DEAD with the stop bit still set) does not count as dead.
//
// Locks.  The lock primitives (mutex_t, oqacond_t, rwlock_t) live in
// lock.h, which this header includes: the list module needs them and the
// thread table needs lists, so neither may include the other's header.
//
// Deadlines.  deadline_t is an absolute wall-clock time (gettimeofday, no
// TIME_OFFSET), set in tenths of a second; every time-limited read, connect
// and wait takes one.  Its microseconds are always normalised (0..999999).
//
// Thread-safety: all calls may be used from any thread.  Lock order inside
// thread management: the creation gate (the "to join" list's permanent
// lock) before the table lock.
//
// Cancellation: waits here and in the list module are cancellation points
// that leave no lock held behind them, so a cancelled worker does not wedge
// a list it was sleeping on.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include "base/lock.h"

#ifdef __cplusplus
extern "C" {
#endif

// Also declared by base/list.h; C99 allows one
// typedef of a name.
#ifndef ZAV_LIST_T_DECLARED
#define ZAV_LIST_T_DECLARED
typedef struct list_t list_t;
#endif

// ---- Deadlines -----------------------------------------------------------

typedef struct deadline_t {
    struct timeval tv; // absolute wall-clock time
} deadline_t;

// Now plus the given tenths of a second (300 is 30 s).
void deadline_init(int tenths, deadline_t *d);
// Now plus seconds and microseconds.
void deadline_init_usecs(int secs, int usecs, deadline_t *d);
// Writes the time left (microseconds kept in 0..999999, seconds negative
// once passed) to `remaining` when given.  0 while time is left, -1 once
// the deadline has passed (time left 0 or below).  A null deadline writes
// 0 s and 1 us and returns 0.
int deadline_remains(const deadline_t *d, struct timeval *remaining);

// ---- Threads -------------------------------------------------------------

typedef struct oqathread_t oqathread_t;
// Thread function: non-zero asks to be joined at the next creation.
typedef int (*oqathread_func_t)(void *arg, oqathread_t *self);

struct oqathread_t {
    pthread_t *thread;     // heap cell holding the thread id
    void *ptr;             // argument of the thread function
    oqathread_func_t func; // the thread function
};

typedef enum thread_state_t {
    OQATHREADSTATE_NULL = 0,
    OQATHREADSTATE_CONNECTED = 1,
    OQATHREADSTATE_IDLE = 2,
    OQATHREADSTATE_ERROR = 3,
    OQATHREADSTATE_DEAD = 4,
    OQATHREADSTATE_BOUND = 8,
    OQATHREADSTATE_LAST = 9,
    OQATHREADSTATE_PREVENT_BEING_SMALLER_THAN_INT = 2147483647,
} thread_state_t;

// Bit of a worker's state word that requests its stop.
#define OQATHREAD_STOP 0x40

// Makes the thread table, its lock and the "to join" list.  0, or -1 when
// they cannot be made (the linked-list backend is not registered, or
// memory runs out).  A second call while initialised does nothing.
int oqathread_init(void);
// Starts a joinable thread running func(arg, its record).  0, or -1 when the
// system refuses the thread or oqathread_shutdown has begun.
int oqathread_create(oqathread_func_t func, void *arg);
// Refuses new threads, joins finished ones, cancels and joins every other
// thread still in the table (waiting at most 5 s in all; a thread that
// ignores its cancellation is detached and left running), and frees the
// table.  Meant for the main thread at the end of the program; threads
// not started through oqathread_create must not create threads meanwhile.
void oqathread_shutdown(void);
// Number of threads in the table (running, or finished and not yet joined).
int oqathread_count(void);
// Names the calling thread (its first 15 bytes) as ps, top -H, perf and
// gdb show it, so that an operator sees which session's reader or writer
// is busy.  A name the system refuses is left as it was.
void oqathread_setname(const char *name);
// Cancels the record's thread when it has a thread id.
void oqathread_cancel(oqathread_t *t);
// Removes the thread's record from the table and cancels the thread, which
// is then no longer joined (it is detached; its record is released when
// the thread ends).  Returns pthread_cancel's result.
int oqathread_cancelpthread(pthread_t thread);

// Sets OQATHREAD_STOP in *state under `lock`, then wakes `list`.
void thread_signal_one(mutex_t *lock, thread_state_t *state, list_t *list);
// Polls *state (under `lock`) every 100 ms, at most 100 times, until it is
// exactly OQATHREADSTATE_DEAD.  0 when the worker died, -1 when it is still
// running after the last check (it is then left alone).
int thread_wait_for_one(mutex_t *lock, thread_state_t *state);
// thread_signal_one, then thread_wait_for_one; returns the latter's result.
int thread_stopone(mutex_t *lock, thread_state_t *state, list_t *list);

#ifdef __cplusplus
}
#endif
