// Resource pools with waiting takers, and their registry.
#include "base/pool.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <map>
#include <new>
#include <string>

#include "base/log.h"
#include "base/profiling.h"
#include "base/xtime.h"

namespace {

// The registry; only the configuring thread touches it.
std::map<std::string, pool_t*>* pools = nullptr;

// A waiting taker's wake-up cell: the write end of its pipe.
struct waitcell {
    int wfd;
};

void destroy_resource(pool_t* pool, resource_t r) {
    if (pool->destructor) {
        pool->destructor(r);
    } else {
        oqa_free(r);
    }
}

// Wakes the oldest waiting taker: one byte, then the write end is closed and
// the cell freed.  Under the pool lock.
void wake_oldest(pool_t* pool) {
    auto* cell = static_cast<waitcell*>(pbuf_extractfirst(pool->waiting));
    if (cell == nullptr) return;
    ssize_t n = write(cell->wfd, "", 1);
    (void)n;  // a full pipe or an error still closes the write end, which wakes too
    close(cell->wfd);
    delete cell;
}

void wake_all(pool_t* pool) {
    while (pbuf_size(pool->waiting) > 0) wake_oldest(pool);
}

bool readable_now(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Frees the pool record itself.  Nobody may hold or wait on its lock.
void pool_free_record(pool_t* pool) {
    mutex_destroy(pool->lock);
    pbuf_free(pool->available);
    pbuf_free(pool->waiting);
    vbuf_freeptr(&pool->name);
    delete pool;
}

// Whether a closed pool has no user left.  Under the pool lock.
bool closed_and_unused(const pool_t* pool) {
    return pool->closed && pool->size <= 0 && pool->takers == 0;
}

// Destroys a pool as the registry does.  Lent-out resources and waiting
// takers keep the record alive until they are gone.
void pool_destroy(pool_t* pool) {
    if (pool == nullptr) return;
    mutex_lock(pool->lock);
    pool->closed = 1;
    while (pbuf_size(pool->available) > 0) {
        resource_t r = pbuf_extractlast(pool->available);
        destroy_resource(pool, r);
        pool->size--;
    }
    pool->signal_func = nullptr;
    pool->signal_arg = nullptr;
    wake_all(pool);
    bool free_now = closed_and_unused(pool);
    mutex_unlock(pool->lock);
    if (free_now) pool_free_record(pool);
}

// Signal bookkeeping once a resource came back or went away.  Under the lock.
void check_signal_complete(pool_t* pool) {
    if (pool->signal_func && pbuf_size(pool->available) >= pool->size) {
        xlog(XLOG_DEBUG2, "%s: last resource signalled\n", "pool_release");
        pool->signal_func = nullptr;
        pool->signal_arg = nullptr;
    }
}

}  // namespace

extern "C" pool_t* pool_create(const char* name, int maxsize, resource_creator_t creator,
                               void* create_arg, resource_destructor_t destructor) {
    auto* pool = new (std::nothrow) pool_t{};
    if (pool == nullptr) return nullptr;
    vbuf_init0(&pool->name);
    vbuf_append(&pool->name, name ? name : "");
    pool->maxsize = maxsize;
    pool->lock = mutex_create2();
    pool->available = pbuf_create(4, 0, PBUF_FREE_NONE);
    pool->waiting = pbuf_create(4, 0, PBUF_FREE_NONE);
    pool->creator = creator;
    pool->destructor = destructor;
    pool->create_arg = create_arg;
    if (pool->lock == nullptr || pool->available == nullptr || pool->waiting == nullptr) {
        pool_free_record(pool);
        return nullptr;
    }
    try {
        if (pools == nullptr) pools = new std::map<std::string, pool_t*>();
        auto [it, inserted] = pools->try_emplace(vbuf_tostring(&pool->name), pool);
        if (!inserted) {
            pool_t* old = it->second;
            it->second = pool;
            pool_destroy(old);
        }
    } catch (...) {
        pool_free_record(pool);
        return nullptr;
    }
    return pool;
}

extern "C" resource_t pool_fetch(pool_t* pool) {
    if (pool == nullptr) return nullptr;
    xlog(XLOG_DEBUG2, "%s: enter for pool `%s'\n", "pool_fetch", vbuf_tostring(&pool->name));
    profiling_t prof = {};
    profiling_init(&prof);
    profiling_start(&prof);
    resource_t r = nullptr;
    int rfd = -1;             // read end of this taker's wake-up pipe
    waitcell* mine = nullptr; // its cell, while it may still be in `waiting`

    mutex_lock(pool->lock);
    pool->takers++;
    for (;;) {
        if (pool->closed) break;
        if (pool->signal_func) {
            xlog(XLOG_DEBUG2, "%s: busy signalling resources, waiting a while\n", "pool_fetch");
            mutex_unlock(pool->lock);
            xpause(1000);
            mutex_lock(pool->lock);
            continue;
        }
        if (pbuf_size(pool->available) > 0) {
            r = pbuf_extractlast(pool->available);
            break;
        }
        if (pool->maxsize <= 0) break;
        if (pool->size >= pool->maxsize) {
            if (rfd < 0) {
                int fds[2];
                if (pipe2(fds, O_CLOEXEC) != 0) break;
                mine = new (std::nothrow) waitcell{fds[1]};
                if (mine == nullptr || pbuf_append(pool->waiting, mine) != 0) {
                    delete mine;
                    mine = nullptr;
                    close(fds[0]);
                    close(fds[1]);
                    break;
                }
                rfd = fds[0];
            }
            mutex_unlock(pool->lock);
            struct pollfd p = {rfd, POLLIN, 0};
            int woke = poll(&p, 1, 1000);
            mutex_lock(pool->lock);
            if (woke > 0) {
                // The waker took the cell out of `waiting` and freed it.
                close(rfd);
                rfd = -1;
                mine = nullptr;
            }
            continue;
        }
        r = pool->creator ? pool->creator(pool->create_arg) : nullptr;
        if (r) {
            pool->size++;
            xlog(XLOG_DEBUG, "%s: created new resource %p (%d of %d)\n", "pool_fetch", r, pool->size,
                 pool->maxsize);
            break;
        }
        xlog(XLOG_WARNING, "%s: resource couldn't be created, waiting a while\n", "pool_fetch");
        mutex_unlock(pool->lock);
        xpause(1000);
        mutex_lock(pool->lock);
    }
    if (rfd >= 0) {
        // A cell still in `waiting` would later receive a wake-up meant for
        // another taker, written into a pipe nobody reads: take it out.  A
        // wake-up that did arrive is passed on when something is idle.
        if (readable_now(rfd)) {
            if (pbuf_size(pool->available) > 0) wake_oldest(pool);
        } else if (mine) {
            pbuf_remove2(pool->waiting, mine, PBUF_FREE_NONE);
            close(mine->wfd);
            delete mine;
        }
        close(rfd);
    }
    pool->takers--;
    bool free_now = closed_and_unused(pool);
    mutex_unlock(pool->lock);
    if (free_now) {
        pool_free_record(pool);
        xlog(XLOG_DEBUG, "%s: return %p\n", "pool_fetch", r);
        return r;
    }
    xlog(XLOG_DEBUG, "%s: return %p\n", "pool_fetch", r);
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "fetch from pool ");
    vbuf_appendbuf(&text, &pool->name);
    profiling_complete(&prof, &text);
    vbuf_freeptr(&text);
    profiling_release(&prof);
    return r;
}

extern "C" void pool_release(pool_t* pool, resource_t resource) {
    if (pool == nullptr || resource == nullptr) return;
    xlog(XLOG_DEBUG, "%s: enter, returning %p\n", "pool_release", resource);
    mutex_lock(pool->lock);
    if (pool->closed) {
        destroy_resource(pool, resource);
        pool->size--;
        bool free_now = closed_and_unused(pool);
        mutex_unlock(pool->lock);
        if (free_now) pool_free_record(pool);
        return;
    }
    if (pool->size > pool->maxsize || pbuf_append(pool->available, resource) != 0) {
        xlog(XLOG_DEBUG2, "%s: using %d resources with max at %d, destroying one\n", "pool_release",
             pool->size, pool->maxsize);
        destroy_resource(pool, resource);
        pool->size--;
        check_signal_complete(pool);
        mutex_unlock(pool->lock);
        return;
    }
    if (pool->signal_func) {
        pool->signal_func(resource, pool->signal_arg);
        check_signal_complete(pool);
    }
    xlog(XLOG_DEBUG2, "%s: now there are %d resources available\n", "pool_release",
         pbuf_size(pool->available));
    wake_oldest(pool);
    mutex_unlock(pool->lock);
}

extern "C" void pool_kill(pool_t* pool, resource_t resource) {
    if (pool == nullptr || resource == nullptr) return;
    xlog(XLOG_DEBUG, "%s: enter for resource %p\n", "pool_kill", resource);
    mutex_lock(pool->lock);
    destroy_resource(pool, resource);
    pool->size--;
    bool free_now = closed_and_unused(pool);
    if (!pool->closed) {
        check_signal_complete(pool);
        // There is room for a new resource now: no taker need wait a second.
        wake_oldest(pool);
    }
    mutex_unlock(pool->lock);
    if (free_now) pool_free_record(pool);
}

extern "C" void pool_resize(pool_t* pool, int maxsize) {
    if (pool == nullptr) return;
    mutex_lock(pool->lock);
    int old = pool->maxsize;
    pool->maxsize = maxsize;
    while (pool->size > pool->maxsize && pbuf_size(pool->available) > 0) {
        destroy_resource(pool, pbuf_extractlast(pool->available));
        pool->size--;
    }
    if (!pool->closed) {
        check_signal_complete(pool);
        if (maxsize > old) wake_all(pool);
    }
    mutex_unlock(pool->lock);
}

extern "C" void pool_signal(pool_t* pool, pbuf_func_foreach_t func, void* arg) {
    if (pool == nullptr || func == nullptr) return;
    mutex_lock(pool->lock);
    if (!pool->closed) {
        pbuf_foreach(pool->available, func, arg);
        int idle = pbuf_size(pool->available);
        xlog(XLOG_DEBUG2, "%s: signalled %d of %d resources\n", "pool_signal", idle, pool->size);
        if (idle < pool->size) {
            pool->signal_func = func;
            pool->signal_arg = arg;
        }
    }
    mutex_unlock(pool->lock);
}

extern "C" int pool_size(pool_t* pool) {
    if (pool == nullptr) return 0;
    mutex_lock(pool->lock);
    int n = pool->size;
    mutex_unlock(pool->lock);
    return n;
}

extern "C" int pool_size_locked(pool_t* pool) { return pool ? pool->size : 0; }

extern "C" pool_t* pools_find(const char* name) {
    if (pools == nullptr || name == nullptr) return nullptr;
    auto it = pools->find(name);
    return it == pools->end() ? nullptr : it->second;
}

extern "C" void pools_remove(const char* name) {
    if (pools == nullptr || name == nullptr) return;
    auto it = pools->find(name);
    if (it == pools->end()) return;
    pool_t* pool = it->second;
    pools->erase(it);
    pool_destroy(pool);
}

extern "C" void pools_shutdown(void) {
    int n = pools ? static_cast<int>(pools->size()) : 0;
    xlog(XLOG_DEBUG2, "%s: enter for %d pools\n", "pools_shutdown", n);
    if (pools == nullptr) return;
    auto* all = pools;
    pools = nullptr;
    for (auto& [name, pool] : *all) pool_destroy(pool);
    delete all;
}
