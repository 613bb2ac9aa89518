// Lock primitives: plain mutexes, conditions with their own mutex and the
// reader-writer lock, as every module of every program uses them.
//
// mutex_t is a plain (non-recursive) POSIX mutex; oqacond_t a condition
// variable with its own mutex; rwlock_t one mutex, so readers exclude each
// other too.  Every lock call accepts null and does nothing.
//
// This module sits below both the thread-safe lists and the thread table:
// lists need locks and the thread table needs lists, so the primitives both
// use live here and include nothing but the system's headers and the
// memory wrappers.
//
// Thread-safety: all calls may be used from any thread.  Waits are
// cancellation points that leave no lock held behind them.
#pragma once

#include <pthread.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum mutex_locktype_t {
    LOCK_MUTEX = 0,
    LOCK_SPINLOCK = 1,
} mutex_locktype_t;

typedef struct mutex_t {
    pthread_mutex_t mutex;       // default attributes: not recursive
    pthread_spinlock_t spinlock; // not used
    mutex_locktype_t locktype;   // always LOCK_MUTEX
} mutex_t;

typedef struct oqacond_t {
    pthread_cond_t cond;
    pthread_mutex_t mutex; // the mutex that goes with the condition
} oqacond_t;

typedef struct rwlockdata_t {
    mutex_t *mutex;
} rwlockdata_t;

typedef struct rwlock_t {
    rwlockdata_t *data;
} rwlock_t;

// Heap mutex with default attributes; null when memory runs out.
mutex_t *mutex_create2(void);
// The same as mutex_create2; the name is not used.
mutex_t *mutex_create_spinlock2(const char *name);
// Destroys and frees; the mutex must not be held.
void mutex_destroy(mutex_t *m);
// Locks; returns the POSIX result (0 also for null).
int mutex_lock_long(mutex_t *m);
// Locks; 1 on success.  A failure prints "mutex_lock: failed, rc = %d" to
// standard output and returns 0 (0 for null as well).
int mutex_lock(mutex_t *m);
void mutex_unlock(mutex_t *m);
// Locks only when the mutex is free: 1 when taken, else 0 at once (also
// for null).
int mutex_trylock(mutex_t *m);
// Calls func(arg) with the mutex held.
void mutex_locked(mutex_t *m, void (*func)(void *arg), void *arg);

// Heap condition (both parts initialised); null when memory runs out.
oqacond_t *oqacond_create(void);
void oqacond_free(oqacond_t *c);
void oqacond_lock(oqacond_t *c);
void oqacond_unlock(oqacond_t *c);
// Signals one waiter; the caller holds the condition's mutex.
void oqacond_signal_locked(oqacond_t *c);
// Takes the mutex, signals one waiter, releases it.
void oqacond_signal(oqacond_t *c);
// Waits with the mutex held by the caller (and held again on return).
// ms <= 0 waits without limit, else until now (wall clock) plus ms.
// Returns 0 when signalled, ETIMEDOUT (110) at the limit, another POSIX
// error otherwise; 0 at once for null.
int oqacond_wait(oqacond_t *c, int ms);

// Wake-up counters: a word that wakers raise and sleepers wait on, with no
// mutex on either side (one system call to sleep, one to wake a sleeper,
// none to raise the count while nobody sleeps).  `sleepers` counts the
// threads in wakeword_wait; both ints belong to the caller, start at 0
// and are only touched through these calls and atomic loads.
//
// Sleeps while *word still equals seen, for at most ms milliseconds (ms <=
// 0: without limit); a raise after seen was read is never missed.  0 when
// the word had moved on (or moved meanwhile), ETIMEDOUT (110) at the
// limit; a spurious return is possible, so callers look again.
int wakeword_wait(int *word, int *sleepers, int seen, int ms);
// Adds one to *word and wakes every thread sleeping on it.
void wakeword_raise(int *word, int *sleepers);
// One-shot flags for a single sleeper whose flag may be gone as soon as
// it is set (a waiter's own stack): wakeflag_wait sleeps until *flag is
// not 0; wakeflag_set sets it and wakes the sleeper, the setter's last
// touch of it (a wake of a flag whose waiter has left finds nobody, or a
// later waiter at the same address, which looks again).
void wakeflag_wait(int *flag);
void wakeflag_set(int *flag);

// A sleeping thread's turn, lent out: a thread that owns some work (a
// connection's writes) lends its turn while it sleeps (sleepturn_lend),
// another may borrow it meanwhile (sleepturn_borrow: 1 when it did, 0
// when the owner is at work or another borrower has it) and gives it back
// (sleepturn_return), and the owner, woken, takes it back
// (sleepturn_reclaim), waiting while it is borrowed.  The word belongs to
// the caller and starts at 0: the owner at work, nothing to borrow.
void sleepturn_lend(int *word);
void sleepturn_reclaim(int *word);
int sleepturn_borrow(int *word);
void sleepturn_return(int *word);

rwlock_t *rwlock_create(void);
void rwlock_free(rwlock_t *l);
// Both take the one mutex; mutex_lock's result (0 for null).
int rwlock_readlock(rwlock_t *l);
int rwlock_writelock(rwlock_t *l);
void rwlock_unlock_reader(rwlock_t *l);
void rwlock_unlock_writer(rwlock_t *l);

#ifdef __cplusplus
}

// For the C++ inside of the modules.

// Holds a POSIX mutex for a scope (std::lock_guard wants a lock() member).
// A thread cancelled while it waits on a condition with the mutex unwinds
// through the destructor, which gives the re-taken mutex back.
class mutex_guard {
public:
    explicit mutex_guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~mutex_guard() { pthread_mutex_unlock(m_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

private:
    pthread_mutex_t *m_;
};

// A mutex whose waiter spins a little before it sleeps (the POSIX adaptive
// kind), for locks that many threads take for well under a microsecond at
// a time: there a sleep and a wake-up cost far more than the wait.
// Satisfies Lockable (std::lock_guard, std::unique_lock,
// std::condition_variable_any).
class adaptive_mutex {
public:
    adaptive_mutex() {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_, &a);
        pthread_mutexattr_destroy(&a);
    }
    ~adaptive_mutex() { pthread_mutex_destroy(&m_); }
    adaptive_mutex(const adaptive_mutex &) = delete;
    adaptive_mutex &operator=(const adaptive_mutex &) = delete;
    void lock() { pthread_mutex_lock(&m_); }
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
    void unlock() { pthread_mutex_unlock(&m_); }

private:
    pthread_mutex_t m_;
};

// Holds a mutex_t for a scope; a null lock is no lock, as with mutex_lock.
class mutex_hold {
public:
    explicit mutex_hold(mutex_t *m) : m_(m) { mutex_lock(m_); }
    ~mutex_hold() { mutex_unlock(m_); }
    mutex_hold(const mutex_hold &) = delete;
    mutex_hold &operator=(const mutex_hold &) = delete;

private:
    mutex_t *m_;
};

// The wall-clock (CLOCK_REALTIME) time ms milliseconds from now, as
// pthread_cond_timedwait takes its limit.
struct timespec deadline_abstime_ms(int ms);
#endif
