// AVL backend of list_t (LISTTYPE_AVL_KELVO): an ordered list with
// logarithmic insertion and removal of the minimum, for queues that are
// searched and reordered often (connector queues, delivery-report expiry,
// keyword sessions, address translation, service-centre time stamps).
//
// Programs register it once at start with
// list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register); the list's
// compare function is mandatory (registration fails without one).  Equal
// items keep their insertion order.  The backend has no insertx and no
// search slot: list_insertx falls back to the ordinary insert (which already
// puts an item after its equals) and list_search finds nothing.
//
// The tree itself is avl/avl_bf.h.
//
// Thread-safety: none of its own; list_t serialises every call.
// Failure: avl_kelvo_insert returns -1 when a node cannot be allocated.
#pragma once

#include "avl/avl_bf.h"
#include "base/list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct avl_kelvo_t {
    avltree *tree;
    int size;
} avl_kelvo_t;

// Registrar: makes the avl_kelvo_t in l->list (items destroyed with
// l->item_destroy_func) and fills the slots it has.  -1 without a compare
// function or when memory runs out.
int avl_kelvo_register(list_t *l, list_compare_func_t compare);

// Destroys every item (post-order) and the tree.  The item destroy function
// was fixed at registration; the argument is not used.
void avl_kelvo_destroy(void *obj, list_destroy_func_t item_destroy);
int avl_kelvo_size(void *obj);
int avl_kelvo_insert(void *obj, void *item);
void *avl_kelvo_extractfirst(void *obj);
void avl_kelvo_foreach(void *obj, list_foreach_func_t func, void *arg);
void *avl_kelvo_find(void *obj, const void *key);
void *avl_kelvo_extract(void *obj, const void *key);
void *avl_kelvo_extractbyfunc(void *obj, list_extract_all_func_t func, void *arg);
// The same, skipping with avl_upper_bound where func returns LIST_SKIP.
void *avl_kelvo_extractbyfunc_skip(void *obj, list_extract_all_func_t func, void *arg,
                                   const void *(*skipkey)(void *arg));
// Always an array (empty when nothing matched); null only when memory runs
// out before anything was moved.
pbuf_t *avl_kelvo_extractall(void *obj, list_extract_all_func_t func, void *arg);

#ifdef __cplusplus
}
#endif
