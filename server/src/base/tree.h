// Byte-wise tries: maps from byte-string keys to values, used as name
// registries (resource pools, users, address-translation lists and more).
//
// A key is any byte string of length 1 or more (NUL and 0xFF bytes
// included), given as a vbuf_t.  Each node stands for one key prefix and
// holds two arrays over a window of byte values that starts at a multiple of
// 16 (`floor_ix`): its children, and the values of the keys that end at it.
// A node therefore only spans the byte values its keys use.  Removing values
// leaves empty nodes behind; every node trims its empty subtrees on its
// first removal and then on every 100th (see tree_trim).
//
// Values are owned by the tree according to its free policy: null means
// oqa_free, TREE_FREE_NONE means the tree never frees a value, any other
// function is called with each value the tree lets go of (replaced,
// removed, cleared).
//
// Visiting order (tree_foreach, tree_count, tree_extractbyfunc): at each
// node first every child subtree in increasing byte order, then the node's
// own values in increasing byte order; so "ab" comes before "a", and "a"
// before "b".
//
// Thread-safety: none; a shared trie is guarded by its owner's lock.
// Callbacks must not change the trie they walk.
// Lifecycle: tree_create, tree_free.  A null tree makes every call do
// nothing and return 0 or null.
// Failure: tree_setvalue returns -1 when memory runs out; the value was
// then not stored and stays the caller's.
#pragma once

#include <stdint.h>

#include "base/pbuf.h"
#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Free policy of the values.
typedef void (*tree_func_free_t)(void *value);
// Predicate of tree_removebyfunc: value, argument, address of its slot.
typedef int (*tree_func_remove_t)(void *value, void *arg, void **slot);
// Predicate of tree_extractbyfunc.
typedef int (*tree_func_find_t)(void *value, void *arg);
typedef void (*tree_func_foreach_t)(void *value, void *arg);

// The policy of a tree that does not own its values.
#define TREE_FREE_NONE ((tree_func_free_t)(intptr_t)-1)

typedef struct tree_t {
    int floor_ix;      // byte value of slot 0 of both arrays; -1 while empty
    int trimcounter;   // countdown to the next trim
    pbuf_t *children;  // child nodes by key byte - floor_ix
    union {
        pbuf_t *values; // values of keys ending here, by key byte - floor_ix
        void *single;   // not used
    } v;
    tree_func_free_t func_free; // free policy of the values
} tree_t;

// New empty trie; null when memory runs out.
tree_t *tree_create(tree_func_free_t func_free);
// Stores the value under the key; a different value already there is freed
// by the policy.  A null value removes the key (as tree_remove).  An empty
// or null key does nothing.  0, or -1 when memory runs out.
int tree_setvalue(tree_t *t, const vbuf_t *key, void *value);
// The value stored under exactly that key, or null.
void *tree_getvalue(tree_t *t, const vbuf_t *key);
// Removes the key, freeing its value by the policy, then runs the root's
// trim countdown.  Returns 1 when a value was removed, else 0; the same is
// written to *count when given.
int tree_remove(tree_t *t, const vbuf_t *key, int *count);
// Removes and frees every value for which func(value, arg, slot) is
// non-zero (values before children at each node); every node then runs its
// trim countdown.  Returns the number removed.
int tree_removebyfunc(tree_t *t, tree_func_remove_t func, void *arg);
// Calls func(value, arg) for every value in visiting order.
void tree_foreach(tree_t *t, tree_func_foreach_t func, void *arg);
// The values func accepts, in visiting order, in a new array that does not
// own them (the caller frees it with pbuf_free); null when none matched.
pbuf_t *tree_extractbyfunc(tree_t *t, tree_func_find_t func, void *arg);
int tree_count(tree_t *t);
// Frees every child node and value and empties the root.
void tree_clear(tree_t *t);
// Frees a node with everything below it (values by the policy).
void tree_free(tree_t *t);
// Frees every subtree that holds no value; the root is kept.
void tree_trim(tree_t *t);

#ifdef __cplusplus
}
#endif
