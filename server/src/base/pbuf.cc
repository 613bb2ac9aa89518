// Growable pointer arrays.  See pbuf.h.
#include "base/pbuf.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_set>
#include <vector>

#include "base/vbuf.h"

// Keeps pointers in one heap block whose first `used` slots count; a null slot among them is a
// hole, and slots from `used` up are kept null. Growth goes through pbuf_ensure, so a slot address
// is stale after an append while an index is not. Bulk removals first move `used` below the
// removed elements and then call release_removed, which compares them with what is left. A null
// policy means oqa_free, and PBUF_FREE_NONE leaves the element to someone else. Nothing here
// locks, so an array shared by threads needs a lock held by its callers, as the thread table does.
void pbuf_release(pbuf_func_free_t policy, void *element) {
    if (element == nullptr || policy == PBUF_FREE_NONE) return;
    if (policy == nullptr)
        oqa_free(element);
    else
        policy(element);
}

namespace {

constexpr int kMinChunk = 8;

// Frees elements taken out of an array: each distinct pointer once, and
// never one the array still holds in a kept slot (a pointer stored twice
// must not be freed twice, nor while it is still reachable).  The kept
// slots are a->ptr[0 .. a->used).
void release_removed(const pbuf_t *a, void *const *removed, int k, pbuf_func_free_t policy) {
    if (k <= 0 || policy == PBUF_FREE_NONE) return;
    auto kept = [a](void *e) {
        for (int i = 0; i < a->used; i++)
            if (a->ptr[i] == e) return true;
        return false;
    };
    if (k == 1) {
        if (removed[0] != nullptr && !kept(removed[0])) pbuf_release(policy, removed[0]);
        return;
    }
    // With removed {p, q, p} and q still kept, the set starts as {p, q}, loses q, and p is
    // released on its first visit only, since its second erase returns 0. The set is filled before
    // the first release, so running out of memory there leaves nothing half released for the scans
    // below.
    try {
        std::unordered_set<void *> pending;
        for (int i = 0; i < k; i++)
            if (removed[i] != nullptr) pending.insert(removed[i]);
        for (int i = 0; i < a->used && !pending.empty(); i++) pending.erase(a->ptr[i]);
        for (int i = 0; i < k; i++)
            if (pending.erase(removed[i]) == 1) pbuf_release(policy, removed[i]);
        return;
    } catch (const std::bad_alloc &) {
        // No memory for the index: the same rule by linear scans.
    }
    for (int i = 0; i < k; i++) {
        void *e = removed[i];
        if (e == nullptr || kept(e)) continue;
        bool seen = false;
        for (int j = 0; j < i && !seen; j++) seen = removed[j] == e;
        if (!seen) pbuf_release(policy, e);
    }
}

// Holes in the middle stay, so the remaining elements keep their indexes: [a, hole, b, hole] goes
// from 4 used slots to 3.
void drop_trailing_holes(pbuf_t *a) {
    while (a->used > 0 && a->ptr[a->used - 1] == nullptr) a->used--;
}

// Removes the holes; slots from the new `used` up are zeroed.
void pack(pbuf_t *a) {
    int w = 0;
    for (int r = 0; r < a->used; r++)
        if (a->ptr[r] != nullptr) a->ptr[w++] = a->ptr[r];
    for (int i = w; i < a->used; i++) a->ptr[i] = nullptr;
    a->used = w;
}

// Index of the first slot whose element does not compare below `e`.
int lower_bound_slot(const pbuf_t *a, void *const *e) {
    // The search relies on the slots already being in func_sort order. The comparator gets slot
    // addresses, as with qsort. For 10, 20, 20, 30 and a new 20 it ends at index 1, the first
    // equal slot, so the caller needs to test only that one for a duplicate.
    int lo = 0, hi = a->used;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (a->func_sort(&a->ptr[mid], e) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Sorted-set placement: 0 stored, 1 equal element present, -1 no memory.
int sorted_put(pbuf_t *a, void *e) {
    int pos = lower_bound_slot(a, &e);
    // On 1 the element was not stored, so it still belongs to the caller.
    if (pos < a->used && a->func_sort(&a->ptr[pos], &e) == 0) return 1;
    // Growing may move the block, which is why the position is held as an index.
    if (pbuf_ensure(a, 1) != 0) return -1;
    std::memmove(&a->ptr[pos + 1], &a->ptr[pos], sizeof(void *) * (a->used - pos));
    a->ptr[pos] = e;
    a->used++;
    return 0;
}

uint32_t random32(std::vector<uint32_t> &pool, size_t &next) {
    // An empty pool sends every draw to the fallback. The seed is set once per thread and then
    // carried on, so successive draws differ.
    if (next < pool.size()) return pool[next++];
    // The TLS library's generator failed: the C library's one will do for
    // a shuffle.
    static thread_local unsigned int seed = static_cast<unsigned int>(
        reinterpret_cast<uintptr_t>(&next) ^ static_cast<uintptr_t>(time(nullptr)));
    // One rand_r value does not fill 32 bits, so a second one is shifted in to reach the top bits.
    return static_cast<uint32_t>(rand_r(&seed)) ^ (static_cast<uint32_t>(rand_r(&seed)) << 16);
}

}  // namespace

extern "C" {

int pbuf_init(pbuf_t *a, int size, int chunksize, pbuf_func_free_t func_free) {
    if (a == nullptr) return 0;
    if (size <= 0) size = 1;
    // A missing chunk size becomes half the initial size, but at least 8: size 100 gives 50, size
    // 10 gives 5 and so 8.
    if (chunksize <= 0) chunksize = size / 2;
    if (chunksize < kMinChunk) chunksize = kMinChunk;
    a->used = 0;
    a->chunksize = chunksize;
    a->func_free = func_free;
    a->func_sort = nullptr;
    a->ptr = static_cast<void **>(oqa_calloc(static_cast<size_t>(size), sizeof(void *)));
    a->allocated = a->ptr != nullptr ? size : 0;
    return a->ptr != nullptr ? 0 : -1;
}

pbuf_t *pbuf_create(int size, int chunksize, pbuf_func_free_t func_free) {
    auto *a = static_cast<pbuf_t *>(oqa_malloc(sizeof(pbuf_t)));
    if (a == nullptr) return nullptr;
    if (pbuf_init(a, size, chunksize, func_free) != 0) {
        oqa_free(a);
        return nullptr;
    }
    return a;
}

void pbuf_clear(pbuf_t *a) {
    if (a == nullptr) return;
    int old = a->used;
    // Zeroing the count first is what lets the elements go: release_removed spares whatever lies
    // below `used`, so with the old count it would free nothing.
    a->used = 0;
    release_removed(a, a->ptr, old, a->func_free);
    for (int i = 0; i < old; i++) a->ptr[i] = nullptr;
}

void pbuf_destroy(pbuf_t *a) {
    if (a == nullptr) return;
    pbuf_clear(a);
    oqa_free(a->ptr);
    // With a null block and zero counts, a second destroy finds nothing to release.
    a->ptr = nullptr;
    a->allocated = 0;
}

void pbuf_free(pbuf_t *a) {
    if (a == nullptr) return;
    pbuf_destroy(a);
    oqa_free(a);
}

int pbuf_size(const pbuf_t *a) { return a != nullptr ? a->used : 0; }

int pbuf_ensure(pbuf_t *a, int n) {
    if (a == nullptr) return 0;
    int64_t need = static_cast<int64_t>(a->used) + (n > 0 ? n : 0);
    // The test is strict, so a full fit also grows. With 8 slots, 7 used and a chunk of 8, one
    // more needs 8 and the block becomes 8 * (8 / 8 + 1) = 16.
    if (need < a->allocated) return 0;
    int64_t chunk = a->chunksize >= kMinChunk ? a->chunksize : kMinChunk;
    int64_t grown = chunk * (need / chunk + 1);
    // Slot counts are stored as int; the sum is done in 64 bits so that this limit is seen before
    // it wraps.
    if (grown > INT32_MAX) return -1;
    void *p = oqa_realloc(a->ptr, static_cast<size_t>(grown) * sizeof(void *));
    if (p == nullptr) return -1;
    a->ptr = static_cast<void **>(p);
    // New slots must read as null, because pbuf_putat can raise `used` past slots nobody has
    // written and treats them as holes.
    std::memset(a->ptr + a->allocated, 0, sizeof(void *) * static_cast<size_t>(grown - a->allocated));
    a->allocated = static_cast<int>(grown);
    return 0;
}

int pbuf_append(pbuf_t *a, void *element) {
    if (a == nullptr) return 0;
    // A sorted array ignores the requested end: append and insert both place the element by order,
    // and may return 1 for an equal one.
    if (a->func_sort != nullptr) return sorted_put(a, element);
    if (pbuf_ensure(a, 1) != 0) return -1;
    a->ptr[a->used++] = element;
    return 0;
}

int pbuf_insert(pbuf_t *a, void *element) {
    if (a == nullptr) return 0;
    if (a->func_sort != nullptr) return sorted_put(a, element);
    if (pbuf_ensure(a, 1) != 0) return -1;
    std::memmove(&a->ptr[1], &a->ptr[0], sizeof(void *) * a->used);
    a->ptr[0] = element;
    a->used++;
    return 0;
}

void *pbuf_getat(const pbuf_t *a, int index) {
    if (a == nullptr || index < 0 || index >= a->used) return nullptr;
    return a->ptr[index];
}

int pbuf_putat(pbuf_t *a, int index, void *element) {
    if (a == nullptr) return 0;
    if (index < 0) return -1;
    // Writing past the end leaves holes: index 5 with 2 used slots makes 2, 3 and 4 holes and
    // `used` 6. Storing null there shrinks the array again just below.
    if (index >= a->used && pbuf_ensure(a, index + 1 - a->used) != 0) return -1;
    void *old = a->ptr[index];
    a->ptr[index] = element;
    if (index >= a->used) a->used = index + 1;
    drop_trailing_holes(a);
    // Putting the same pointer back must not free it, since the slot still holds it.
    if (old != element) pbuf_release(a->func_free, old);
    return 0;
}

int pbuf_clearat(pbuf_t *a, int index) {
    if (a == nullptr || index < 0 || index >= a->used || a->ptr[index] == nullptr) return 0;
    void *old = a->ptr[index];
    a->ptr[index] = nullptr;
    drop_trailing_holes(a);
    pbuf_release(a->func_free, old);
    return 1;
}

// Ownership passes to the caller: the free policy is not applied, and the slot becomes a hole
// unless it was the last.
void *pbuf_takeat(pbuf_t *a, int index) {
    if (a == nullptr || index < 0 || index >= a->used) return nullptr;
    void *old = a->ptr[index];
    a->ptr[index] = nullptr;
    drop_trailing_holes(a);
    return old;
}

void *pbuf_extractfirst(pbuf_t *a) {
    if (a == nullptr || a->used == 0 || a->ptr[0] == nullptr) return nullptr;
    void *first = a->ptr[0];
    int w = 0;
    // Every copy of the first pointer goes, and holes close up on the way, so [a, b, hole, a]
    // returns a and leaves [b]. The caller then holds the only reference the array had.
    for (int r = 0; r < a->used; r++)
        if (a->ptr[r] != nullptr && a->ptr[r] != first) a->ptr[w++] = a->ptr[r];
    for (int i = w; i < a->used; i++) a->ptr[i] = nullptr;
    a->used = w;
    return first;
}

void *pbuf_extractlast(pbuf_t *a) {
    if (a == nullptr || a->used == 0) return nullptr;
    void *last = a->ptr[a->used - 1];
    // Only one slot is given up, so [a, hole, b] yields b, then null, then a. A null result alone
    // does not prove that the array is empty.
    a->ptr[--a->used] = nullptr;
    return last;
}

void *pbuf_find(const pbuf_t *a, pbuf_func_find_t func, const void *arg) {
    if (a == nullptr || func == nullptr) return nullptr;
    for (int i = 0; i < a->used; i++)
        if (a->ptr[i] != nullptr && func(a->ptr[i], arg) != 0) return a->ptr[i];
    return nullptr;
}

void *pbuf_find_rw(const pbuf_t *a, pbuf_func_find_rw_t func, void *arg) {
    if (a == nullptr || func == nullptr) return nullptr;
    for (int i = 0; i < a->used; i++)
        if (a->ptr[i] != nullptr && func(a->ptr[i], arg) != 0) return a->ptr[i];
    return nullptr;
}

void pbuf_foreach(const pbuf_t *a, pbuf_func_foreach_t func, void *arg) {
    if (a == nullptr || func == nullptr) return;
    // The count and block are read anew on each turn, so elements the callback appends are visited
    // too.
    for (int i = 0; i < a->used; i++)
        if (a->ptr[i] != nullptr) func(a->ptr[i], arg);
}

void pbuf_foreach_ro(const pbuf_t *a, pbuf_func_foreach_ro_t func, const void *arg) {
    if (a == nullptr || func == nullptr) return;
    for (int i = 0; i < a->used; i++)
        if (a->ptr[i] != nullptr) func(a->ptr[i], arg);
}

int pbuf_removebyfunc2(pbuf_t *a, pbuf_func_find_t func, const void *arg,
                       pbuf_func_free_t func_free, int pack_flag) {
    if (a == nullptr || func == nullptr) return 0;
    int old = a->used;
    int count = 0;
    if (pack_flag) {
        // Kept elements close up at the front in their order; the removed
        // ones (and the holes) collect behind them until they are freed.
        int w = 0;
        for (int r = 0; r < old; r++) {
            void *e = a->ptr[r];
            if (e == nullptr) continue;
            if (func(e, arg) != 0) {
                count++;
                continue;
            }
            // Removing x from [a, x, b] swaps b forward to give [a, b, x] with w = 2. No side
            // buffer is needed, so this mode cannot fail for lack of memory.
            std::swap(a->ptr[w], a->ptr[r]);
            w++;
        }
        a->used = w;
        release_removed(a, a->ptr + w, old - w, func_free);
        for (int i = w; i < old; i++) a->ptr[i] = nullptr;
        return count;
    }
    std::vector<void *> removed;
    try {
        // Reserving for the worst case before the first match means no later push can fail with
        // slots already emptied; on failure nothing is removed.
        removed.reserve(static_cast<size_t>(old));
    } catch (const std::bad_alloc &) {
        return 0;
    }
    for (int r = 0; r < old; r++) {
        void *e = a->ptr[r];
        if (e != nullptr && func(e, arg) != 0) {
            removed.push_back(e);
            a->ptr[r] = nullptr;
        }
    }
    drop_trailing_holes(a);
    release_removed(a, removed.data(), static_cast<int>(removed.size()), func_free);
    return static_cast<int>(removed.size());
}

int pbuf_removebyfunc(pbuf_t *a, pbuf_func_find_t func, const void *arg) {
    if (a == nullptr) return 0;
    return pbuf_removebyfunc2(a, func, arg, a->func_free, 1);
}

int pbuf_remove2(pbuf_t *a, void *element, pbuf_func_free_t func_free) {
    if (a == nullptr || element == nullptr) return 0;
    // Every slot holding the pointer is dropped, yet the element is released at most once. Passing
    // PBUF_FREE_NONE takes it out alive, as oqathread_cancelpthread does with a running thread's
    // record.
    return pbuf_removebyfunc2(a, pbuf_cmp_pointer, element, func_free, 1);
}

int pbuf_remove(pbuf_t *a, void *element) {
    if (a == nullptr) return 0;
    return pbuf_remove2(a, element, a->func_free);
}

void pbuf_compress(pbuf_t *a) {
    if (a == nullptr) return;
    pack(a);
}

void pbuf_sort(pbuf_t *a, pbuf_func_sort_t func) {
    if (a == nullptr || func == nullptr || a->used < 2) return;
    // Holes are not skipped here: the comparator receives their slots as well and reads null from
    // them. The order is not remembered in func_sort.
    std::qsort(a->ptr, static_cast<size_t>(a->used), sizeof(void *), func);
}

int pbuf_appendall(pbuf_t *a, const pbuf_t *other) {
    if (a == nullptr || other == nullptr || other->used == 0) return 0;
    // Taken before any change, so appending an array to itself copies its old slots 0 to n - 1
    // into the free slots from n up, which cannot overlap.
    int n = other->used;
    if (pbuf_ensure(a, n) != 0) return -1;
    // `other` may be `a` itself: its slots are read after the growth.
    std::memcpy(&a->ptr[a->used], other->ptr, sizeof(void *) * static_cast<size_t>(n));
    a->used += n;
    if (a->func_sort != nullptr) pbuf_sort(a, a->func_sort);
    return 0;
}

void pbuf_unique(pbuf_t *a, pbuf_func_sort_t func) {
    if (a == nullptr || func == nullptr) return;
    pack(a);
    if (a->used < 2) return;
    int old = a->used;
    int w = 1;
    for (int r = 1; r < old; r++) {
        // Each element is compared with the last one kept, so only neighbours merge: 1, 1, 2, 1
        // becomes 1, 2, 1. Sort by the same function first to drop all duplicates.
        if (func(&a->ptr[w - 1], &a->ptr[r]) != 0) {
            std::swap(a->ptr[w], a->ptr[r]);
            w++;
        }
    }
    a->used = w;
    release_removed(a, a->ptr + w, old - w, a->func_free);
    for (int i = w; i < old; i++) a->ptr[i] = nullptr;
}

int pbuf_move(pbuf_t *a, int n) {
    if (a == nullptr || n == 0) return 0;
    // A positive n opens n holes at the front; a negative one drops that many leading slots and
    // releases their elements.
    if (n > 0) {
        if (pbuf_ensure(a, n) != 0) return -1;
        std::memmove(&a->ptr[n], &a->ptr[0], sizeof(void *) * static_cast<size_t>(a->used));
        for (int i = 0; i < n; i++) a->ptr[i] = nullptr;
        a->used += n;
        return 0;
    }
    int old = a->used;
    // The widening keeps the most negative int from overflowing when negated; asking for more than
    // there is drops everything.
    int k = -static_cast<int64_t>(n) > old ? old : -n;
    // Rotating puts the dropped slots behind the kept ones: with n = -1, [a, b, c, d] becomes [b,
    // c, d, a], then `used` falls to 3 and a is released.
    std::rotate(a->ptr, a->ptr + k, a->ptr + old);
    a->used = old - k;
    release_removed(a, a->ptr + a->used, k, a->func_free);
    for (int i = a->used; i < old; i++) a->ptr[i] = nullptr;
    return 0;
}

void pbuf_randomize(pbuf_t *a) {
    if (a == nullptr || a->used < 2) return;
    int count = a->used;
    std::vector<uint32_t> pool;
    size_t next = 0;
    try {
        pool.resize(static_cast<size_t>(count - 1));
    } catch (const std::bad_alloc &) {
    }
    if (!pool.empty() && RAND_bytes(reinterpret_cast<unsigned char *>(pool.data()),
                                    static_cast<int>(pool.size() * sizeof(uint32_t))) != 1)
        pool.clear();
    for (int i = 0; i < count - 1; i++) {
        uint32_t r = random32(pool, next);
        // The partner is always a later slot, never i itself: with 4 elements and i = 0, r % 3
        // gives 0 to 2 and j is 1 to 3. The result is one single cycle, so no slot keeps its
        // pointer.
        int j = i + 1 + static_cast<int>(r % static_cast<uint32_t>(count - i - 1));
        std::swap(a->ptr[i], a->ptr[j]);
    }
}

// Returns 1 on a match, as the find and remove callbacks expect, not 0 as a comparator would.
int pbuf_cmp_pointer(void *element, const void *arg) { return element == arg ? 1 : 0; }

int pbuf_diff_pointer(void *a, const void *b) {
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    // Compared rather than subtracted, because an address difference may not fit in an int.
    return x > y ? 1 : (x < y ? -1 : 0);
}

// Takes slot addresses instead of elements, which is the form func_sort, pbuf_sort and pbuf_unique
// call.
int pbuf_diff_pointer2(const void *slot_a, const void *slot_b) {
    auto x = reinterpret_cast<uintptr_t>(*static_cast<void *const *>(slot_a));
    auto y = reinterpret_cast<uintptr_t>(*static_cast<void *const *>(slot_b));
    return x > y ? 1 : (x < y ? -1 : 0);
}

}  // extern "C"
