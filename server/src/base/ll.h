// Linked-list backend of list_t (LISTTYPE_LL): an ordered doubly-linked
// list, used for short FIFO queues and stacks.
//
// Programs register it once at start with
// list_add_registrar(LISTTYPE_LL, ll_register); afterwards lists of that
// type are made with list_create2 and used only through list.h.  The other
// functions are the backend's operation slots and are exported for the
// list module and for tests.
//
// Placement: ll_insert walks from the head and puts the item before the
// first item that does not compare below it (before equal items; without a
// compare function at the head); ll_insertx walks from the tail and puts it
// after the last item that does not compare above it (after equal items;
// without a compare function at the tail).  Equality for find and extract
// is compare(item, key) == 0, or pointer identity without a compare
// function.
//
// Nodes: a list keeps nodes of removed items for its next insertions (256,
// or a quarter of its item count when that is more), so a busy queue does
// not go to the heap under its lock; ll_destroy frees them.  The functions below work only on an ll_t that
// ll_register made.
//
// Thread-safety: none of its own; list_t serialises every call.
// Failure: ll_insert / ll_insertx return -1 when a node cannot be
// allocated; ll_register returns -1 likewise.
#pragma once

#include "base/list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct llnode_t {
    struct llnode_t *prev;
    struct llnode_t *next;
    void *data;
} llnode_t;

typedef struct ll_t {
    llnode_t *head;
    llnode_t *tail;
    int size;
    list_compare_func_t func; // null: unordered (stack / queue)
} ll_t;

// Registrar: makes the ll_t in l->list and fills the eleven slots.
int ll_register(list_t *l, list_compare_func_t compare);

// Frees every item from the head (item_destroy null: oqa_free;
// LIST_DESTROY_NONE: items untouched) and the ll_t.
void ll_destroy(void *obj, list_destroy_func_t item_destroy);
int ll_size(void *obj);
int ll_insert(void *obj, void *item);
int ll_insertx(void *obj, void *item);
void *ll_extractfirst(void *obj);
void ll_foreach(void *obj, list_foreach_func_t func, void *arg);
// First item from the head the predicate accepts, not removed.
void *ll_xsearch(void *obj, list_extract_all_func_t func, void *arg);
void *ll_find(void *obj, const void *key);
void *ll_extract(void *obj, const void *key);
void *ll_extractbyfunc(void *obj, list_extract_all_func_t func, void *arg);
// Null when nothing matched (or memory ran out before anything was moved).
pbuf_t *ll_extractall(void *obj, list_extract_all_func_t func, void *arg);

#ifdef __cplusplus
}
#endif
