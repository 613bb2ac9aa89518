// Thread-safe lists over registered backends.  See list.h.
//
// Every operation holds the operation lock through a scope guard: a thread
// cancelled while it sleeps in a list wait unwinds with the lock re-taken,
// and the guard gives it back, so a cancelled consumer never leaves the
// list locked.
#include "base/list.h"

#include <errno.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#include "base/log.h"
#include "base/vbuf.h"

namespace {

// The list object: the public list, the number of threads sleeping on its
// condition, and the number of broadcasts still to be made by calls that
// have given the operation lock back.
//
// A broadcast with nobody asleep is skipped: it would wake no one, and a
// busy queue then makes no condition-variable call per item.  A broadcast
// that is due is made just after the operation lock is released, so that
// the woken thread does not at once block on the lock its waker still
// holds; list_destroy waits for such trailing broadcasts.  (A thread that
// begins to wait in between is woken too, as by any spurious wake-up.)
// `waiters` changes and is read only under the operation lock.
struct ListBox {
    list_t pub;  // first, so that a list_t pointer is a ListBox pointer
    int waiters;
    std::atomic<int> trailing;
};

ListBox *box_of(list_t *l) { return reinterpret_cast<ListBox *>(l); }

int &waiters_of(list_t *l) { return box_of(l)->waiters; }

// The broadcast of one call.  Declared before the call's OpLock, so that
// its destructor runs after the lock is released.
class Wake {
public:
    explicit Wake(list_t *l) : l_(l) {}
    ~Wake() {
        if (due_) {
            pthread_cond_broadcast(&l_->nonempty);
            box_of(l_)->trailing.fetch_sub(1, std::memory_order_release);
        }
    }
    Wake(const Wake &) = delete;
    Wake &operator=(const Wake &) = delete;

    // Asks for the broadcast; with the operation lock held.
    void operator()() {
        if (!due_ && waiters_of(l_) > 0) {
            due_ = true;
            box_of(l_)->trailing.fetch_add(1, std::memory_order_relaxed);
        }
    }

private:
    list_t *l_;
    bool due_ = false;
};

// Counts the calling thread as asleep on the condition for a scope; a
// thread cancelled in the wait unwinds through the destructor with the
// operation lock re-taken.
class Sleeper {
public:
    explicit Sleeper(list_t *l) : n_(waiters_of(l)) { n_++; }
    ~Sleeper() { n_--; }
    Sleeper(const Sleeper &) = delete;
    Sleeper &operator=(const Sleeper &) = delete;

private:
    int &n_;
};

std::mutex registrar_lock;
pbuf_t *registrars = nullptr;  // of list_registrarentry_t, owned

// The operation lock of a list, held for a scope.
class OpLock : public mutex_guard {
public:
    explicit OpLock(list_t *l) : mutex_guard(&l->singleoperationlock->mutex) {}
};

list_registrar_t find_registrar(int type) {
    std::lock_guard<std::mutex> g(registrar_lock);
    if (registrars == nullptr) return nullptr;
    for (int i = 0; i < registrars->used; i++) {
        auto *e = static_cast<list_registrarentry_t *>(registrars->ptr[i]);
        if (e != nullptr && static_cast<int>(e->type) == type) return e->registrar;
    }
    return nullptr;
}

// One wait on the condition, with the operation lock held.  ms <= 0 waits
// for a broadcast only; otherwise until now plus ms on the wall clock.
//
// Not instrumented by AddressSanitizer: a thread cancelled in the wait
// unwinds past this frame without its epilogue, and the stale redzone of
// `ts` would be reported as soon as the unwinder calls back into the
// sanitizer (a known false positive of forced unwinding).
__attribute__((no_sanitize_address, noinline)) int do_wait(list_t *l, int ms) {
    Sleeper asleep(l);
    int rc;
    if (ms <= 0) {
        rc = pthread_cond_wait(&l->nonempty, &l->singleoperationlock->mutex);
    } else {
        struct timespec ts = deadline_abstime_ms(ms);
        rc = pthread_cond_timedwait(&l->nonempty, &l->singleoperationlock->mutex, &ts);
    }
    if (rc != 0 && rc != ETIMEDOUT)
        xlog(XLOG_DEBUG, "%s: list %p can't wait, ret %d errno %d\n", "list_do_wait",
             static_cast<void *>(l), rc, errno);
    return rc;
}

list_t *create(int type, list_compare_func_t compare, list_destroy_func_t item_destroy,
               mutex_t *(*make_lock)(void)) {
    list_registrar_t registrar = find_registrar(type);
    if (registrar == nullptr) {
        xlog(XLOG_ERROR, "%s: Internal error: Can't find list type %d\n", "list_create2", type);
        return nullptr;
    }
    void *block = oqa_malloc(sizeof(ListBox));
    if (block == nullptr) return nullptr;
    auto *box = new (block) ListBox{};
    list_t *l = &box->pub;
    l->permanentlock = make_lock();
    l->singleoperationlock = make_lock();
    l->item_destroy_func = item_destroy;
    if (l->permanentlock == nullptr || l->singleoperationlock == nullptr ||
        pthread_cond_init(&l->nonempty, nullptr) != 0) {
        mutex_destroy(l->permanentlock);
        mutex_destroy(l->singleoperationlock);
        oqa_free(l);
        return nullptr;
    }
    if (registrar(l, compare) != 0 || l->list == nullptr) {
        pthread_cond_destroy(&l->nonempty);
        mutex_destroy(l->permanentlock);
        mutex_destroy(l->singleoperationlock);
        oqa_free(l);
        return nullptr;
    }
    return l;
}

mutex_t *make_spinlock() { return mutex_create_spinlock2("list_create_fast"); }

}  // namespace

extern "C" {

int list_add_registrar(listtype_t type, list_registrar_t registrar) {
    std::lock_guard<std::mutex> g(registrar_lock);
    if (registrars == nullptr) {
        registrars = pbuf_create(4, 0, nullptr);
        if (registrars == nullptr) return -1;
    }
    auto *e = static_cast<list_registrarentry_t *>(oqa_malloc(sizeof(list_registrarentry_t)));
    if (e == nullptr) return -1;
    e->type = type;
    e->registrar = registrar;
    if (pbuf_append(registrars, e) != 0) {
        oqa_free(e);
        return -1;
    }
    return 0;
}

void list_clear_registrars(void) {
    std::lock_guard<std::mutex> g(registrar_lock);
    pbuf_free(registrars);
    registrars = nullptr;
}

list_t *list_create2(int type, list_compare_func_t compare, list_destroy_func_t item_destroy,
                     const char *) {
    return create(type, compare, item_destroy, mutex_create2);
}

list_t *list_create_fast(int type, list_compare_func_t compare) {
    return create(type, compare, nullptr, make_spinlock);
}

void list_destroy(list_t *l) {
    if (l == nullptr) return;
    while (box_of(l)->trailing.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    mutex_destroy(l->permanentlock);
    mutex_destroy(l->singleoperationlock);
    pthread_cond_destroy(&l->nonempty);
    if (l->func_destroy != nullptr) l->func_destroy(l->list, l->item_destroy_func);
    oqa_free(l);
}

int list_lock(list_t *l) { return l != nullptr ? mutex_lock(l->permanentlock) : 0; }

void list_unlock(list_t *l) {
    if (l != nullptr) mutex_unlock(l->permanentlock);
}

int list_size(list_t *l) {
    if (l == nullptr) return 0;
    OpLock g(l);
    return l->func_size(l->list);
}

int list_insert(list_t *l, void *item) {
    if (l == nullptr) return 0;
    Wake wake(l);
    OpLock g(l);
    int rc = l->func_insert(l->list, item);
    if (rc == 0) wake();
    return rc;
}

int list_insertx(list_t *l, void *item) {
    if (l == nullptr) return 0;
    Wake wake(l);
    OpLock g(l);
    // A backend without its own insertx (the AVL tree) already places a new
    // item after its equals on an ordinary insert.
    list_func_insert_t insert = l->func_insertx != nullptr ? l->func_insertx : l->func_insert;
    int rc = insert(l->list, item);
    if (rc == 0) {
        l->isdirty = 1;
        wake();
    }
    return rc;
}

void *list_extractfirst(list_t *l) {
    if (l == nullptr) return nullptr;
    Wake wake(l);
    OpLock g(l);
    l->isdirty = 0;
    void *item = l->func_extractfirst(l->list);
    if (item != nullptr) wake();
    return item;
}

void list_foreach(list_t *l, list_foreach_func_t func, void *arg) {
    if (l == nullptr || func == nullptr) return;
    OpLock g(l);
    l->func_foreach(l->list, func, arg);
}

void *list_search(list_t *l, list_extract_all_func_t func, void *arg) {
    if (l == nullptr || func == nullptr) return nullptr;
    OpLock g(l);
    return l->func_xsearch != nullptr ? l->func_xsearch(l->list, func, arg) : nullptr;
}

void *list_find(list_t *l, const void *key) {
    if (l == nullptr) return nullptr;
    OpLock g(l);
    return l->func_find(l->list, key);
}

void *list_extract(list_t *l, const void *key) {
    if (l == nullptr) return nullptr;
    Wake wake(l);
    OpLock g(l);
    l->isdirty = 0;
    void *item = l->func_extract(l->list, key);
    if (item != nullptr) wake();
    return item;
}

void *list_extractbyfunc(list_t *l, list_extract_all_func_t func, void *arg) {
    if (l == nullptr || func == nullptr) return nullptr;
    Wake wake(l);
    OpLock g(l);
    l->isdirty = 0;
    void *item = l->func_extractbyfunc(l->list, func, arg);
    if (item != nullptr) wake();
    return item;
}

void *list_extractbyfunc_skip(list_t *l, list_extract_all_func_t func, void *arg,
                              const void *(*skipkey)(void *arg)) {
    if (l == nullptr || func == nullptr) return nullptr;
    if (l->func_extractbyfunc_skip == nullptr || skipkey == nullptr) {
        // Item by item: a skip is just a "no".
        struct Plain {
            list_extract_all_func_t func;
            void *arg;
        } plain{func, arg};
        return list_extractbyfunc(
            l,
            [](void *item, void *a) {
                auto *p = static_cast<Plain *>(a);
                return p->func(item, p->arg) == 1 ? 1 : 0;
            },
            &plain);
    }
    Wake wake(l);
    OpLock g(l);
    l->isdirty = 0;
    void *item = l->func_extractbyfunc_skip(l->list, func, arg, skipkey);
    if (item != nullptr) wake();
    return item;
}

pbuf_t *list_extractall(list_t *l, list_extract_all_func_t func, void *arg) {
    if (l == nullptr || func == nullptr) return nullptr;
    Wake wake(l);
    OpLock g(l);
    l->isdirty = 0;
    pbuf_t *out = l->func_extractall(l->list, func, arg);
    if (out != nullptr) wake();
    return out;
}

void list_wakeup(list_t *l) {
    if (l == nullptr) return;
    Wake wake(l);
    OpLock g(l);
    l->isdirty = 1;
    wake();
}

void list_setdirty(list_t *l, int flag) {
    if (l == nullptr) return;
    OpLock g(l);
    l->isdirty = flag;
}

int list_timedwait(list_t *l, int ms) {
    if (l == nullptr) return 0;
    OpLock g(l);
    int rc = 0;
    if (!l->isdirty) rc = do_wait(l, ms);
    if (l->func_size(l->list) > 0) return 1;
    l->isdirty = 0;
    return rc;
}

void *list_timed_extractfirst(list_t *l, int ms) {
    if (l == nullptr) return nullptr;
    Wake wake(l);
    OpLock g(l);
    void *item = l->func_extractfirst(l->list);
    // A wake-up that came while the consumer was busy ends the call at once
    // instead of being lost (a stop request would otherwise wait for the
    // whole time-out).
    if (item == nullptr && !l->isdirty && do_wait(l, ms) == 0)
        item = l->func_extractfirst(l->list);
    l->isdirty = 0;
    if (item != nullptr) wake();
    return item;
}

}  // extern "C"
