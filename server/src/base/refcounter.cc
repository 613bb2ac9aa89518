// Reference-counted current versions.
#include "base/refcounter.h"

#include <new>

#include "base/vbuf.h"

namespace {

// Call with no lock held and no reader left: this destroys the version's own lock along with it.
void refobj_free(refobj_t* obj) {
    if (obj->func_free == PBUF_FREE_NONE) {
        // The payload is not owned by the version.
    } else if (obj->func_free) {
        obj->func_free(obj->p);
    } else {
        oqa_free(obj->p);
    }
    mutex_destroy(obj->lock);
    delete obj;
}

refobj_t* refobj_create(void* p, pbuf_func_free_t func_free) {
    // The count starts at 0 because being current is not counted as a reference. Zero therefore
    // means idle, and only together with REFOBJ_RETIRED does it mean dead.
    auto* obj = new (std::nothrow) refobj_t{0, 0, nullptr, p, func_free};
    if (obj == nullptr) return nullptr;
    obj->lock = mutex_create2();
    if (obj->lock == nullptr) {
        delete obj;
        return nullptr;
    }
    return obj;
}

// Retires the counter's current version and installs `next`.  Returns the
// old version when nobody holds it (the caller frees it after releasing the
// counter lock), else null.
refobj_t* swap_current(refcounter_t* rc, refobj_t* next) {
    mutex_lock(rc->lock);
    refobj_t* old = rc->current;
    int refs = 0;
    if (old) {
        // Flag and count are handled under the lock that refobj_release takes, so exactly one side
        // sees the end. With two readers, refs is 2 and null is returned; the releases leave 1,
        // then 0 with the flag set, and the second one frees.
        mutex_lock(old->lock);
        old->flags |= REFOBJ_RETIRED;
        refs = old->refs;
        mutex_unlock(old->lock);
    }
    rc->current = next;
    mutex_unlock(rc->lock);
    return (old && refs == 0) ? old : nullptr;
}

}  // namespace

extern "C" refcounter_t* refcounter_create(void* p, pbuf_func_free_t func_free) {
    auto* rc = new (std::nothrow) refcounter_t{nullptr, nullptr};
    if (rc == nullptr) return nullptr;
    rc->lock = mutex_create2();
    if (rc->lock == nullptr) {
        delete rc;
        return nullptr;
    }
    if (p) {
        rc->current = refobj_create(p, func_free);
        if (rc->current == nullptr) {
            mutex_destroy(rc->lock);
            delete rc;
            return nullptr;
        }
    }
    return rc;
}

extern "C" int refcounter_set(refcounter_t* rc, void* p, pbuf_func_free_t func_free) {
    if (rc == nullptr) return -1;
    refobj_t* next = nullptr;
    if (p) {
        next = refobj_create(p, func_free);
        if (next == nullptr) return -1;
    }
    refobj_t* dead = swap_current(rc, next);
    if (dead) refobj_free(dead);
    return 0;
}

extern "C" refobj_t* refcounter_get(refcounter_t* rc, void** payload) {
    if (payload) *payload = nullptr;
    if (rc == nullptr) return nullptr;
    mutex_lock(rc->lock);
    refobj_t* obj = rc->current;
    if (obj) {
        // The reference is counted while the counter's lock is still held. Otherwise a setter
        // could retire the version in between, see 0 references and free it under this reader.
        mutex_lock(obj->lock);
        obj->refs++;
        mutex_unlock(obj->lock);
        if (payload) *payload = obj->p;
    }
    mutex_unlock(rc->lock);
    return obj;
}

extern "C" void refobj_release(refobj_t* obj) {
    if (obj == nullptr) return;
    mutex_lock(obj->lock);
    obj->refs--;
    // Decided under the lock but acted on after the unlock, since refobj_free destroys that very
    // lock.
    bool last = obj->refs <= 0 && (obj->flags & REFOBJ_RETIRED);
    mutex_unlock(obj->lock);
    if (last) refobj_free(obj);
}

extern "C" void refcounter_free(refcounter_t* rc) {
    if (rc == nullptr) return;
    refobj_t* dead = swap_current(rc, nullptr);
    if (dead) refobj_free(dead);
    // Readers may still hold versions here, but no thread may still be using the counter itself.
    mutex_destroy(rc->lock);
    delete rc;
}
