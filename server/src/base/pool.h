// Resource pools: named sets of reusable, costly resources (database
// connections of a profile, instances of a remote service, plugin worker
// instances).
//
// A pool creates resources on demand up to its maximum, lends the most
// recently returned idle one first (the one most likely alive and warm),
// and makes takers wait when all are lent out: each waiting taker sleeps on
// its own pipe, woken oldest first, one per release, with a one-second
// re-check as a safety net.  pool_signal applies a function to every
// resource, the lent-out ones as they come back (used to make all instances
// reload or reconnect); takers wait until every resource has been signalled.
//
// Registry: every pool is registered under its name; pools_remove and
// pools_shutdown destroy them.  The registry is changed only by the thread
// that configures the server (start-up, refresh, shutdown) and is not locked.
//
// Destroying a pool that still has resources lent out or takers waiting is
// safe: the pool is closed, its idle resources are destroyed, every waiting
// taker wakes and gets null, a resource released later is destroyed, and the
// pool's memory goes when its last resource and taker have left.
//
// Thread-safety: any thread fetches and releases.  The creator, destructor
// and signal function run with the pool lock held (they must not call back
// into the same pool); the lock is released for sleeps and pipe waits.
//
// Failure: a creator failure never fails a fetch (WARNING, then a retry
// every second); a pipe that cannot be made, a closed pool, or a maximum of
// 0 or less with nothing idle give null.  A null pool makes every call do
// nothing and return 0 or null.
#pragma once

#include "base/oqathread.h"
#include "base/pbuf.h"
#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* resource_t;
// Makes a resource from the creation argument; null means failure.
typedef resource_t (*resource_creator_t)(void* create_arg);
// Destroys a resource; null in a pool means oqa_free.
typedef void (*resource_destructor_t)(resource_t resource);

typedef struct pool_t {
    int size;                          // resources that exist (idle + lent out)
    int maxsize;                       // <= 0: never creates any
    mutex_t* lock;                     // guards every field
    pbuf_t* available;                 // idle resources, a stack; not owning
    pbuf_t* waiting;                   // one cell per waiting taker, oldest first
    resource_creator_t creator;
    resource_destructor_t destructor;
    void* create_arg;
    pbuf_func_foreach_t signal_func;   // still to apply to returning resources
    void* signal_arg;
    vbuf_t name;                       // key in the registry
    int closed;                        // destroyed: no more lending
    int takers;                        // threads inside pool_fetch
} pool_t;

// New empty pool registered under `name` (a pool registered under that
// name before is destroyed).  Null when memory runs out.
pool_t* pool_create(const char* name, int maxsize, resource_creator_t creator, void* create_arg,
                    resource_destructor_t destructor);
// Lends a resource, waiting while all are lent out; see the essay for null.
resource_t pool_fetch(pool_t* pool);
// Gives a lent-out resource back (destroyed instead while the pool holds
// more than its maximum, or once it is closed).  Null is ignored.
void pool_release(pool_t* pool, resource_t resource);
// Destroys a lent-out resource instead of giving it back (a broken connection).
void pool_kill(pool_t* pool, resource_t resource);
// Sets the maximum; surplus idle resources are destroyed now, surplus
// lent-out ones as they are released.
void pool_resize(pool_t* pool, int maxsize);
// Applies func(resource, arg) to every idle resource now and to every
// lent-out one when it is released.
void pool_signal(pool_t* pool, pbuf_func_foreach_t func, void* arg);
int pool_size(pool_t* pool);
// For a caller that holds pool->lock.
int pool_size_locked(pool_t* pool);

// The registered pool of that name, or null.
pool_t* pools_find(const char* name);
// Removes the named pool from the registry and destroys it.
void pools_remove(const char* name);
// Destroys every registered pool and the registry.
void pools_shutdown(void);

#ifdef __cplusplus
}
#endif
