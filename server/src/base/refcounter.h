// Reference-counted current versions: the current configuration, for
// example, is held in a refcounter_t so that readers keep using the version
// they took while a writer installs a new one.
//
// refcounter_get takes a reference to the current version (refobj_t) and
// gives its payload; the reader uses it without any lock and drops it with
// refobj_release.  refcounter_set installs a new version and retires the
// old one; exactly one party frees a version: the setter when nobody held it
// at retirement, otherwise its last reader.
//
// Thread-safety: any thread gets, releases and sets.  Lock order: the
// counter's lock before a version's lock, never the reverse.
//
// Lifecycle: refcounter_create .. refcounter_free.  A version outlives the
// counter while a reader holds it.  A null counter or version is ignored
// (null results).
#pragma once

#include "base/oqathread.h"
#include "base/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// bit of refobj_t.flags: a newer version has replaced this one.
#define REFOBJ_RETIRED 0x1

typedef struct refobj_t {
    int refs;                    // readers holding it
    int flags;                   // REFOBJ_RETIRED
    mutex_t* lock;
    void* p;                     // the payload
    pbuf_func_free_t func_free;  // null: oqa_free; PBUF_FREE_NONE: not owned
} refobj_t;

typedef struct refcounter_t {
    mutex_t* lock;
    refobj_t* current;  // null when empty
} refcounter_t;

// New counter holding p as its first version (none for a null p).  Null
// when memory runs out.
refcounter_t* refcounter_create(void* p, pbuf_func_free_t func_free);
// Installs p (none for null) and retires the previous version.  0, or -1
// when memory runs out (nothing changed; p still belongs to the caller).
int refcounter_set(refcounter_t* rc, void* p, pbuf_func_free_t func_free);
// A reference to the current version (null when there is none); *payload
// (when given) receives its payload or null.  Release it with refobj_release.
refobj_t* refcounter_get(refcounter_t* rc, void** payload);
// Drops one reference; frees a retired version whose last reference it was.
void refobj_release(refobj_t* obj);
// Retires the current version (freed now when unreferenced, else by its
// last release), then frees the counter.
void refcounter_free(refcounter_t* rc);

#ifdef __cplusplus
}
#endif
