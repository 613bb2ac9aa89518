// Growable arrays of pointers: the general list, stack, index-addressed
// table and result set of every module.
//
// An array owns its elements or not, as fixed by its free policy when it is
// made: a null policy means every element is released with oqa_free, the
// value PBUF_FREE_NONE (-1 cast to the function type) means the array never
// frees an element, and any other function is called once per element the
// array lets go of.  Slots below `used` may be empty (null "holes"); slots
// between `used` and `allocated` never hold elements.
//
// Sorted-set mode: when a caller stores a comparison in `func_sort`, appends
// and inserts keep the array ordered and refuse elements equal to one
// already present.  The comparison always receives the addresses of two
// slots (as qsort does), never the elements themselves.
//
// Thread-safety: none.  An array shared between threads is guarded by a lock
// of its owner, or built and changed by one thread only.
//
// Lifecycle: pbuf_create / pbuf_free for heap arrays; pbuf_init /
// pbuf_destroy for arrays embedded in another record.  Every call accepts a
// null array and then does nothing and returns 0 or null.
//
// Failure: an allocation failure is reported as -1 by the calls that grow
// the array; the element given to such a call was not stored and still
// belongs to the caller.  Nothing else fails.
//
// Ownership rule for a pointer stored more than once in one owning array:
// whenever several of its slots are released in one call (clear, remove,
// removebyfunc, move, unique), the pointer is freed once.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Free policy: called with one element the array releases.
typedef void (*pbuf_func_free_t)(void *element);
// Predicates: non-zero for a match.
typedef int (*pbuf_func_find_t)(void *element, const void *arg);
typedef int (*pbuf_func_find_rw_t)(void *element, void *arg);
typedef void (*pbuf_func_foreach_t)(void *element, void *arg);
typedef void (*pbuf_func_foreach_ro_t)(void *element, const void *arg);
// Ordering like strcmp; receives the addresses of two slots.
typedef int (*pbuf_func_sort_t)(const void *slot_a, const void *slot_b);

// The policy of an array that does not own its elements.
#define PBUF_FREE_NONE ((pbuf_func_free_t)(intptr_t)-1)

typedef struct pbuf_t {
    int used;                   // slots in use; slots below may be holes
    int allocated;              // slots allocated
    int chunksize;              // growth unit in slots, at least 8
    void **ptr;                 // the slots
    pbuf_func_free_t func_free; // free policy of the elements
    pbuf_func_sort_t func_sort; // sorted-set comparison, null normally
} pbuf_t;

// Size 0 or less becomes 1; a chunk of 0 or less becomes size/2 and any
// chunk below 8 becomes 8.  Returns 0, or -1 when the slots cannot be
// allocated (the array is then empty and still safe to destroy).
int pbuf_init(pbuf_t *a, int size, int chunksize, pbuf_func_free_t func_free);
// Heap array; null when memory runs out.  Release with pbuf_free.
pbuf_t *pbuf_create(int size, int chunksize, pbuf_func_free_t func_free);
// Frees every element by the policy and empties the array; storage kept.
void pbuf_clear(pbuf_t *a);
// pbuf_clear plus the slot storage, not the header (embedded arrays).
void pbuf_destroy(pbuf_t *a);
// pbuf_destroy plus the header.
void pbuf_free(pbuf_t *a);
int pbuf_size(const pbuf_t *a);

// Puts the element after the last slot (null is stored as a hole).  0 when
// stored, -1 on allocation failure; in sorted-set mode 1 when an equal
// element is present (not stored, not freed: the caller keeps it).
int pbuf_append(pbuf_t *a, void *element);
// Puts the element in front, shifting every slot up; results as append.
int pbuf_insert(pbuf_t *a, void *element);
// Null for an index outside 0..used-1 and for a hole.
void *pbuf_getat(const pbuf_t *a, int index);
// Grows the array to cover the index (new slots empty), frees the element
// already there by the policy (unless it is the very pointer stored again),
// stores the new one and drops trailing holes.  0, or -1 for a negative
// index or an allocation failure (the element is then not stored).
int pbuf_putat(pbuf_t *a, int index, void *element);
// 1 when the slot held an element, which is freed by the policy; else 0.
int pbuf_clearat(pbuf_t *a, int index);
// Empties the slot and hands its element to the caller, not freed.  Null
// for an index outside 0..used-1 and for a hole.
void *pbuf_takeat(pbuf_t *a, int index);
// Removes and returns slot 0's element with every other occurrence of it,
// without freeing it; the array is compacted (holes vanish).  Null when
// slot 0 is empty.
void *pbuf_extractfirst(pbuf_t *a);
// Removes and returns the last slot's element (a stack pop), not freed.
void *pbuf_extractlast(pbuf_t *a);

// First non-empty element, in slot order, the predicate accepts.
void *pbuf_find(const pbuf_t *a, pbuf_func_find_t func, const void *arg);
void *pbuf_find_rw(const pbuf_t *a, pbuf_func_find_rw_t func, void *arg);
// Calls the function for every non-empty element in slot order.  The
// function must not change the array.
void pbuf_foreach(const pbuf_t *a, pbuf_func_foreach_t func, void *arg);
void pbuf_foreach_ro(const pbuf_t *a, pbuf_func_foreach_ro_t func, const void *arg);

// Removes every non-empty element the predicate accepts, freeing each by
// `func_free` (not the array's policy; PBUF_FREE_NONE frees nothing).  With
// `pack` the kept elements close up; without it they keep their slots and
// only trailing holes are dropped.  Returns the number of slots removed.
int pbuf_removebyfunc2(pbuf_t *a, pbuf_func_find_t func, const void *arg,
                       pbuf_func_free_t func_free, int pack);
// pbuf_removebyfunc2 with the array's own policy, packing.
int pbuf_removebyfunc(pbuf_t *a, pbuf_func_find_t func, const void *arg);
// Removes every occurrence of the pointer, packing, and frees it once by
// `func_free`.  Returns the number of slots it occupied.
int pbuf_remove2(pbuf_t *a, void *element, pbuf_func_free_t func_free);
// pbuf_remove2 with the array's own policy.
int pbuf_remove(pbuf_t *a, void *element);
// Removes every hole, keeping the order.
void pbuf_compress(pbuf_t *a);
// qsort of the slots (holes included) when there are at least two.
void pbuf_sort(pbuf_t *a, pbuf_func_sort_t func);
// Appends every slot of `other`, holes included; `other` is unchanged and
// both arrays then hold the same pointers: the caller decides which of the
// two owns them.  0, or -1 on allocation failure (nothing appended).
int pbuf_appendall(pbuf_t *a, const pbuf_t *other);
// For a sorted array: packs it and keeps only the first of each run of
// elements the comparison calls equal; the others are freed by the policy.
void pbuf_unique(pbuf_t *a, pbuf_func_sort_t func);
// n > 0: shifts every slot up by n, the first n slots become empty.
// n < 0: frees the first -n elements and shifts the rest down.
// `used` changes by n.  0, or -1 on allocation failure (array unchanged).
int pbuf_move(pbuf_t *a, int n);
// Random cyclic shuffle: every element leaves its slot.
void pbuf_randomize(pbuf_t *a);
// Makes room for n more slots.  0, or -1 on allocation failure.
int pbuf_ensure(pbuf_t *a, int n);

// Predicate: the element is the argument itself.
int pbuf_cmp_pointer(void *element, const void *arg);
// Orderings by pointer value (1, -1 or 0).  pbuf_diff_pointer compares the
// two pointers it is given (a list compare function); pbuf_diff_pointer2
// compares the elements in two slots (for pbuf_sort and pbuf_unique).
int pbuf_diff_pointer(void *a, const void *b);
int pbuf_diff_pointer2(const void *slot_a, const void *slot_b);

#ifdef __cplusplus
}

// Lets go of one element by a free policy: null calls oqa_free,
// PBUF_FREE_NONE does nothing, any other function is called; a null element
// is left alone.  Trees (TREE_FREE_NONE) and list items (LIST_DESTROY_NONE)
// follow the same rule with the same marker value and release through this
// too.
void pbuf_release(pbuf_func_free_t policy, void *element);

// For the C++ inside of the modules: an embedded array destroyed
// (pbuf_destroy, elements by its policy) at the end of its scope.  It is a
// pbuf_t, so &a goes to every pbuf_ function.  Check ok() where a failed
// first allocation matters.  Never copied or moved.
struct pbuf_owner : pbuf_t {
    pbuf_owner(int size, int chunksize, pbuf_func_free_t func_free) : pbuf_t() {
        ok_ = pbuf_init(this, size, chunksize, func_free) == 0;
    }
    ~pbuf_owner() { pbuf_destroy(this); }
    pbuf_owner(const pbuf_owner &) = delete;
    pbuf_owner &operator=(const pbuf_owner &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};
#endif
