// Thread-safe lists: the collections threads share (connector queues,
// pending delivery reports, keyword sessions, address-translation entries,
// the thread table's finished threads, work queues of resolvers and
// plugins).
//
// A list wraps one of two backends chosen when it is made by type number:
// LISTTYPE_LL, an ordered doubly-linked list (ll.h), or LISTTYPE_AVL_KELVO,
// an AVL tree (avl_kelvo.h).  Backends are not linked to the list code:
// each program registers the ones it uses once at start, before the first
// list is made, with list_add_registrar(LISTTYPE_LL, ll_register) and
// list_add_registrar(LISTTYPE_AVL_KELVO, avl_kelvo_register), and frees the
// table at its end with list_clear_registrars.
//
// Order and equality come from the list's compare function (item, key) ->
// <0, 0, >0 like strcmp.  Without one, a linked list is a stack for
// list_insert and a queue for list_insertx, and equality is pointer
// identity.  The AVL backend needs a compare function.
//
// Thread-safety: every operation takes the list's operation lock for its
// duration, so each call is atomic.  Sequences that must be atomic hold the
// separate permanent lock (list_lock / list_unlock) around the calls; list
// operations never take it.  Callbacks run with the operation lock held and
// must not call operations of the same list.
//
// Waking consumers: every insertion and every successful extraction
// broadcasts the list's condition.  `isdirty` records a wake-up no consumer
// has seen yet (set by list_insertx, list_wakeup, list_setdirty; cleared by
// the extractions and by a wait that finds the list empty), so a consumer
// that loops on list_timedwait or list_timed_extractfirst never misses a
// stop request or an list_insertx that came while it was busy.
//
// Ownership: a list owns its items until they are extracted; list_destroy
// frees what is left with the item destroy function (null: oqa_free;
// LIST_DESTROY_NONE: items are not owned and never freed).
//
// Failure: an unknown type makes creation fail (an ERROR line, null); an
// insertion that runs out of memory returns -1 and the item stays the
// caller's.  A null list makes every call do nothing and return 0 or null.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "base/lock.h"
#include "base/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum listtype_t {
    LISTTYPE_LL = 0,
    LISTTYPE_AVL_KELVO = 1,
} listtype_t;

// Also declared by base/oqathread.h; C99 allows one
// typedef of a name.
#ifndef ZAV_LIST_T_DECLARED
#define ZAV_LIST_T_DECLARED
typedef struct list_t list_t;
#endif

// Ordering like strcmp; also defines equality for find and extract.
typedef int (*list_compare_func_t)(void *item, const void *key);
// Releases one item.
typedef void (*list_destroy_func_t)(void *item);
typedef void (*list_foreach_func_t)(void *item, void *arg);
// Predicate: non-zero selects the item.
typedef int (*list_extract_all_func_t)(void *item, void *arg);
// Creates the backend object in list->list and fills the eleven slots.
// 0, or -1 when the backend cannot be made.
typedef int (*list_registrar_t)(list_t *list, list_compare_func_t compare);

// The item destroy function of a list that does not own its items.
#define LIST_DESTROY_NONE ((list_destroy_func_t)(intptr_t)-1)

typedef struct list_registrarentry_t {
    listtype_t type;
    list_registrar_t registrar;
} list_registrarentry_t;

// Backend operation slots; `obj` is list->list.
typedef void (*list_func_destroy_t)(void *obj, list_destroy_func_t item_destroy);
typedef int (*list_func_size_t)(void *obj);
typedef int (*list_func_insert_t)(void *obj, void *item);
typedef void *(*list_func_extractfirst_t)(void *obj);
typedef void (*list_func_foreach_t)(void *obj, list_foreach_func_t func, void *arg);
typedef void *(*list_func_search_t)(void *obj, list_extract_all_func_t func, void *arg);
typedef void *(*list_func_find_t)(void *obj, const void *key);
typedef pbuf_t *(*list_func_extractall_t)(void *obj, list_extract_all_func_t func, void *arg);

struct list_t {
    int type;                      // left 0; the backend is told by its slots
    mutex_t *permanentlock;        // caller-held lock for sequences of calls
    mutex_t *singleoperationlock;  // held by every operation; mutex of nonempty
    pthread_cond_t nonempty;       // broadcast on arrival, removal, wake-up
    int isdirty;                   // a wake-up not yet seen by a consumer
    void *list;                    // the backend object
    list_destroy_func_t item_destroy_func; // null: oqa_free
    list_func_destroy_t func_destroy;
    list_func_size_t func_size;
    list_func_insert_t func_insert;
    list_func_insert_t func_insertx;
    list_func_extractfirst_t func_extractfirst;
    list_func_foreach_t func_foreach;
    list_func_search_t func_xsearch;
    list_func_find_t func_find;
    list_func_find_t func_extract;
    list_func_search_t func_extractbyfunc;
    // Optional (null: list_extractbyfunc_skip walks item by item).
    void *(*func_extractbyfunc_skip)(void *obj, list_extract_all_func_t func, void *arg,
                                     const void *(*skipkey)(void *arg));
    list_func_extractall_t func_extractall;
};

// Appends a backend to the registrar table (made on first use).  0 or -1.
int list_add_registrar(listtype_t type, list_registrar_t registrar);
// Frees the registrar table (at program end).
void list_clear_registrars(void);

// New list of the registered type.  Null (and "Internal error: Can't find
// list type" at ERROR) for an unregistered type, null when memory runs out.
// `name` names the caller and is not kept.
list_t *list_create2(int type, list_compare_func_t compare,
                     list_destroy_func_t item_destroy, const char *name);
// The same without an item destroy function (items freed with oqa_free).
list_t *list_create_fast(int type, list_compare_func_t compare);
// Destroys the list with every item still in it.  No thread may be using
// or waiting on it.
void list_destroy(list_t *l);

// Take and release the permanent lock.  list_lock returns 1 on success.
int list_lock(list_t *l);
void list_unlock(list_t *l);

int list_size(list_t *l);
// Ordered insert (linked list: before equal items; AVL: after them), then
// broadcast.  0, or -1 when memory runs out (the item stays the caller's).
int list_insert(list_t *l, void *item);
// Insert after equal items (linked list without compare: at the tail), set
// isdirty, broadcast.  Results as list_insert.
int list_insertx(list_t *l, void *item);
// Clears isdirty; removes and returns the first item, null when empty.
void *list_extractfirst(list_t *l);
// Calls func(item, arg) for every item in list order.
void list_foreach(list_t *l, list_foreach_func_t func, void *arg);
// First item the predicate accepts (linked lists only; null otherwise).
void *list_search(list_t *l, list_extract_all_func_t func, void *arg);
// The item equal to the key, not removed.
void *list_find(list_t *l, const void *key);
// Clears isdirty; removes and returns the item equal to the key.
void *list_extract(list_t *l, const void *key);
// Clears isdirty; removes and returns the first item the predicate accepts.
void *list_extractbyfunc(list_t *l, list_extract_all_func_t func, void *arg);
// As list_extractbyfunc, where func may also return LIST_SKIP: the walk
// goes on with the first item that compares greater than skipkey(arg) (an
// ordered list finds it without visiting what lies between; others go on
// with the next item).  For walks that can tell from one item that a run of
// the items after it does not qualify either.
#define LIST_SKIP 2
void *list_extractbyfunc_skip(list_t *l, list_extract_all_func_t func, void *arg,
                              const void *(*skipkey)(void *arg));
// Clears isdirty; removes every selected item and returns them in list
// order in a new array that does not own them (the caller frees the array
// with pbuf_free).  Nothing selected: null from a linked list, an empty
// array from an AVL list.
pbuf_t *list_extractall(list_t *l, list_extract_all_func_t func, void *arg);
// Sets isdirty and wakes every waiting consumer (used to stop workers).
void list_wakeup(list_t *l);
// Sets isdirty to the flag.
void list_setdirty(list_t *l, int flag);
// Unless isdirty is set, waits for a broadcast or until ms have passed
// (ms <= 0: no limit), even when the list holds items.  Then 1 when the
// list holds items; else isdirty is cleared and the wait's result is
// returned: 0 when woken, ETIMEDOUT (110) when the time ran out.
int list_timedwait(list_t *l, int ms);
// Removes and returns the first item; when the list is empty and no
// wake-up is pending, waits once up to ms (ms <= 0: no limit) and, when
// woken before that, tries again.  Null when still empty (and at once
// when a wake-up was pending, which it consumes).
void *list_timed_extractfirst(list_t *l, int ms);

#ifdef __cplusplus
}
#endif
