// Lock primitives.  See lock.h.
#include "base/lock.h"

#include <errno.h>
#include <linux/futex.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "base/vbuf.h"

// Wraps pthread mutexes and conditions in heap objects that tolerate null, and builds three small
// sleep-and-wake protocols directly on futex words. The wait calls turn a millisecond limit into a
// time: an absolute wall-clock one for the condition, a relative one for the futex. In the futex
// protocols the shared int is the whole state, and the kernel is entered only to sleep or to wake.
// The reader-writer lock is a thin layer over the mutex calls.
struct timespec deadline_abstime_ms(int ms) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += ms / 1000;
    // Both summands are below one second, so a single carry is enough: 2500 ms added at 700000000
    // ns gives 2 s and 1200000000 ns, which becomes 3 s and 200000000 ns.
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

extern "C" {

mutex_t *mutex_create2(void) {
    auto *m = static_cast<mutex_t *>(oqa_calloc(1, sizeof(mutex_t)));
    if (m == nullptr) return nullptr;
    if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
        oqa_free(m);
        return nullptr;
    }
    m->locktype = LOCK_MUTEX;
    return m;
}

mutex_t *mutex_create_spinlock2(const char *) { return mutex_create2(); }

void mutex_destroy(mutex_t *m) {
    if (m == nullptr) return;
    pthread_mutex_destroy(&m->mutex);
    oqa_free(m);
}

// Success is 0 here but 1 in mutex_lock, so swapping one for the other inverts the caller's test.
int mutex_lock_long(mutex_t *m) { return m != nullptr ? pthread_mutex_lock(&m->mutex) : 0; }

int mutex_lock(mutex_t *m) {
    if (m == nullptr) return 0;
    int rc = pthread_mutex_lock(&m->mutex);
    if (rc != 0) {
        printf("mutex_lock: failed, rc = %d\n", rc);
        return 0;
    }
    return 1;
}

void mutex_unlock(mutex_t *m) {
    if (m != nullptr) pthread_mutex_unlock(&m->mutex);
}

// Also 0 when the calling thread itself holds the mutex, since it is not recursive.
int mutex_trylock(mutex_t *m) { return m != nullptr && pthread_mutex_trylock(&m->mutex) == 0 ? 1 : 0; }

void mutex_locked(mutex_t *m, void (*func)(void *arg), void *arg) {
    if (m == nullptr || func == nullptr) return;
    // Unlocking in a destructor releases the mutex even when func leaves by an exception. func
    // must not lock m again, or the thread waits for itself.
    struct Unlock {
        mutex_t *m;
        ~Unlock() { pthread_mutex_unlock(&m->mutex); }
    };
    pthread_mutex_lock(&m->mutex);
    Unlock u{m};
    func(arg);
}

oqacond_t *oqacond_create(void) {
    auto *c = static_cast<oqacond_t *>(oqa_calloc(1, sizeof(oqacond_t)));
    if (c == nullptr) return nullptr;
    if (pthread_mutex_init(&c->mutex, nullptr) != 0) {
        oqa_free(c);
        return nullptr;
    }
    if (pthread_cond_init(&c->cond, nullptr) != 0) {
        pthread_mutex_destroy(&c->mutex);
        oqa_free(c);
        return nullptr;
    }
    return c;
}

void oqacond_free(oqacond_t *c) {
    if (c == nullptr) return;
    pthread_cond_destroy(&c->cond);
    pthread_mutex_destroy(&c->mutex);
    oqa_free(c);
}

void oqacond_lock(oqacond_t *c) {
    if (c != nullptr) pthread_mutex_lock(&c->mutex);
}

void oqacond_unlock(oqacond_t *c) {
    if (c != nullptr) pthread_mutex_unlock(&c->mutex);
}

void oqacond_signal_locked(oqacond_t *c) {
    if (c != nullptr) pthread_cond_signal(&c->cond);
}

// Taking the mutex keeps the signal from falling between a waiter's check of its state and its
// sleep, provided the waiter checks with the mutex held.
void oqacond_signal(oqacond_t *c) {
    if (c == nullptr) return;
    pthread_mutex_lock(&c->mutex);
    pthread_cond_signal(&c->cond);
    pthread_mutex_unlock(&c->mutex);
}

// The waits below are cancellation points; see do_wait in list.cc for why
// AddressSanitizer stays out of their frames.
__attribute__((no_sanitize_address, noinline)) int oqacond_wait(oqacond_t *c, int ms) {
    if (c == nullptr) return 0;
    if (ms <= 0) return pthread_cond_wait(&c->cond, &c->mutex);
    // The limit is counted afresh on each call, so a caller that loops after an early wake-up
    // starts the full ms again.
    struct timespec ts = deadline_abstime_ms(ms);
    return pthread_cond_timedwait(&c->cond, &c->mutex, &ts);
}

int wakeword_wait(int *word, int *sleepers, int seen, int ms) {
    if (word == nullptr || sleepers == nullptr) return 0;
    // The count of sleepers rises before the word is looked at, and a
    // raise moves the word before it looks at the count (both sequentially
    // consistent): a raise either finds this thread counted and wakes it,
    // or happened before the look below, which then does not sleep.  The
    // kernel sleeps only while the word still holds seen.
    __atomic_add_fetch(sleepers, 1, __ATOMIC_SEQ_CST);
    int rc = 0;
    if (__atomic_load_n(word, __ATOMIC_SEQ_CST) == seen) {
        struct timespec rel;
        if (ms > 0) {
            rel.tv_sec = ms / 1000;
            rel.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
        }
        // Other failures, such as the word no longer holding seen or an interrupting signal, leave
        // rc at 0, so the caller simply looks again.
        if (syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, seen, ms > 0 ? &rel : nullptr, nullptr, 0) != 0 &&
            errno == ETIMEDOUT)
            rc = ETIMEDOUT;
    }
    __atomic_sub_fetch(sleepers, 1, __ATOMIC_SEQ_CST);
    return rc;
}

void wakeword_raise(int *word, int *sleepers) {
    if (word == nullptr || sleepers == nullptr) return;
    __atomic_add_fetch(word, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(sleepers, __ATOMIC_SEQ_CST) > 0)
        syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void wakeflag_wait(int *flag) {
    // The loop absorbs interrupted and stray wake-ups. The acquire load pairs with the release
    // store in wakeflag_set, so what the setter wrote beforehand is visible here.
    while (__atomic_load_n(flag, __ATOMIC_ACQUIRE) == 0)
        syscall(SYS_futex, flag, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

void wakeflag_set(int *flag) {
    __atomic_store_n(flag, 1, __ATOMIC_RELEASE);
    syscall(SYS_futex, flag, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The turn's word: 0 the owner at work, 1 lent, 2 borrowed, 3 borrowed
// with the owner waiting to take it back.
void sleepturn_lend(int *word) { __atomic_store_n(word, 1, __ATOMIC_SEQ_CST); }

// With the word at 2 the owner moves it to 3 and sleeps; sleepturn_return puts back 1 and wakes
// it, and the next round takes 1 to 0. If the borrower returns just before the move to 3, that
// exchange fails and the loop retries at once.
void sleepturn_reclaim(int *word) {
    for (;;) {
        int v = 1;
        if (__atomic_compare_exchange_n(word, &v, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
        if (v == 0) return;
        if (v == 2 && !__atomic_compare_exchange_n(word, &v, 3, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            continue;
        syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, 3, nullptr, nullptr, 0);
    }
}

int sleepturn_borrow(int *word) {
    int v = 1;
    // Only the step from 1 to 2 succeeds, so there is at most one borrower, and a refused caller
    // never blocks.
    return __atomic_compare_exchange_n(word, &v, 2, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 1 : 0;
}

void sleepturn_return(int *word) {
    // One exchange both gives the turn back and tells whether the owner waits; a separate read and
    // store could miss an owner that moved 2 to 3 in between.
    if (__atomic_exchange_n(word, 1, __ATOMIC_SEQ_CST) == 3)
        syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

rwlock_t *rwlock_create(void) {
    auto *l = static_cast<rwlock_t *>(oqa_calloc(1, sizeof(rwlock_t)));
    if (l == nullptr) return nullptr;
    l->data = static_cast<rwlockdata_t *>(oqa_calloc(1, sizeof(rwlockdata_t)));
    if (l->data != nullptr) l->data->mutex = mutex_create2();
    if (l->data == nullptr || l->data->mutex == nullptr) {
        oqa_free(l->data);
        oqa_free(l);
        return nullptr;
    }
    return l;
}

void rwlock_free(rwlock_t *l) {
    if (l == nullptr) return;
    if (l->data != nullptr) mutex_destroy(l->data->mutex);
    oqa_free(l->data);
    oqa_free(l);
}

// A thread that already holds the read lock must not take it again: the mutex underneath is not
// recursive.
int rwlock_readlock(rwlock_t *l) {
    return l != nullptr && l->data != nullptr ? mutex_lock(l->data->mutex) : 0;
}

int rwlock_writelock(rwlock_t *l) {
    return l != nullptr && l->data != nullptr ? mutex_lock(l->data->mutex) : 0;
}

void rwlock_unlock_reader(rwlock_t *l) {
    if (l != nullptr && l->data != nullptr) mutex_unlock(l->data->mutex);
}

void rwlock_unlock_writer(rwlock_t *l) {
    if (l != nullptr && l->data != nullptr) mutex_unlock(l->data->mutex);
}

}  // extern "C"
