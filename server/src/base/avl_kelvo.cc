// AVL backend of list_t.  See avl_kelvo.h.
#include "base/avl_kelvo.h"

#include "base/vbuf.h"

namespace {

// Does no check of its own: a null obj comes back as a null pointer, which the callers test before
// using it.
avl_kelvo_t *as_kelvo(void *obj) { return static_cast<avl_kelvo_t *>(obj); }

void free_with_oqa(void *item) { oqa_free(item); }

}  // namespace

extern "C" {

// The tree is built before the list is touched, so a return of -1 leaves l->list and its slots as
// they were.
int avl_kelvo_register(list_t *l, list_compare_func_t compare) {
    if (l == nullptr || compare == nullptr) return -1;
    auto *k = static_cast<avl_kelvo_t *>(oqa_calloc(1, sizeof(avl_kelvo_t)));
    if (k == nullptr) return -1;
    // The tree knows no "not owned" marker: null there means exactly that.
    avl_item_func_t destroy = free_with_oqa;
    // The marker has to be tested before the plain non-null case, or it would be handed to the
    // tree as a function to call. A null item_destroy_func keeps free_with_oqa.
    if (l->item_destroy_func == LIST_DESTROY_NONE)
        destroy = nullptr;
    else if (l->item_destroy_func != nullptr)
        destroy = l->item_destroy_func;
    k->tree = avl_create(compare, destroy);
    if (k->tree == nullptr) {
        oqa_free(k);
        return -1;
    }
    l->list = k;
    l->func_destroy = avl_kelvo_destroy;
    l->func_size = avl_kelvo_size;
    l->func_insert = avl_kelvo_insert;
    l->func_insertx = nullptr;
    l->func_extractfirst = avl_kelvo_extractfirst;
    l->func_foreach = avl_kelvo_foreach;
    l->func_xsearch = nullptr;
    l->func_find = avl_kelvo_find;
    l->func_extract = avl_kelvo_extract;
    l->func_extractbyfunc = avl_kelvo_extractbyfunc;
    l->func_extractbyfunc_skip = avl_kelvo_extractbyfunc_skip;
    l->func_extractall = avl_kelvo_extractall;
    return 0;
}

void avl_kelvo_destroy(void *obj, list_destroy_func_t) {
    avl_kelvo_t *k = as_kelvo(obj);
    if (k == nullptr) return;
    // Must precede freeing k, which holds the tree pointer. Extracted items are no longer in the
    // tree, so they are not destroyed here.
    avl_destroy(k->tree);
    oqa_free(k);
}

// The tree keeps no count, so every insertion and removal in this backend has to adjust size
// itself.
int avl_kelvo_size(void *obj) { return obj != nullptr ? as_kelvo(obj)->size : 0; }

int avl_kelvo_insert(void *obj, void *item) {
    avl_kelvo_t *k = as_kelvo(obj);
    if (k == nullptr || avl_insert(k->tree, item) == nullptr) return -1;
    k->size++;
    return 0;
}

void *avl_kelvo_extractfirst(void *obj) {
    avl_kelvo_t *k = as_kelvo(obj);
    if (k == nullptr || k->tree->min == nullptr) return nullptr;
    k->size--;
    // A keep of 1 passes the item to the caller undestroyed; the deletion moves min on to the next
    // node.
    return avl_delete(k->tree, k->tree->min, 1);
}

void avl_kelvo_foreach(void *obj, list_foreach_func_t func, void *arg) {
    avl_kelvo_t *k = as_kelvo(obj);
    if (k == nullptr || func == nullptr) return;
    // The successor is read from n after func returns, so func must not remove items from this
    // list.
    for (avlnode *n = k->tree->min; n != nullptr; n = avl_successor(k->tree, n)) func(n->data, arg);
}

void *avl_kelvo_find(void *obj, const void *key) {
    avl_kelvo_t *k = as_kelvo(obj);
    if (k == nullptr) return nullptr;
    avlnode *n = avl_find(k->tree, key);
    return n != nullptr ? n->data : nullptr;
}

void *avl_kelvo_extract(void *obj, const void *key) {
    avl_kelvo_t *k = as_kelvo(obj);
    if (k == nullptr) return nullptr;
    // Among equal items this is the one nearest the root, not the oldest: after inserting equal a,
    // b, c, a rotation puts b on top and b is found.
    avlnode *n = avl_find(k->tree, key);
    if (n == nullptr) return nullptr;
    k->size--;
    return avl_delete(k->tree, n, 1);
}

void *avl_kelvo_extractbyfunc(void *obj, list_extract_all_func_t func, void *arg) {
    avl_kelvo_t *k = as_kelvo(obj);
    if (k == nullptr || func == nullptr) return nullptr;
    for (avlnode *n = k->tree->min; n != nullptr; n = avl_successor(k->tree, n)) {
        if (func(n->data, arg) != 0) {
            k->size--;
            return avl_delete(k->tree, n, 1);
        }
    }
    return nullptr;
}

// Only a result of exactly 1 extracts, unlike avl_kelvo_extractbyfunc, which takes any non-zero
// result.
void *avl_kelvo_extractbyfunc_skip(void *obj, list_extract_all_func_t func, void *arg,
                                   const void *(*skipkey)(void *arg)) {
    avl_kelvo_t *k = as_kelvo(obj);
    if (k == nullptr || func == nullptr) return nullptr;
    avlnode *n = k->tree->min;
    while (n != nullptr) {
        const int r = func(n->data, arg);
        if (r == 1) {
            k->size--;
            return avl_delete(k->tree, n, 1);
        }
        // The jump passes every item equal to the key: in 1, 2, 2, 3 a key of 2 resumes at 3. The
        // key must not sort before the current item, or the walk goes back.
        n = r == LIST_SKIP && skipkey != nullptr ? avl_upper_bound(k->tree, skipkey(arg)) : avl_successor(k->tree, n);
    }
    return nullptr;
}

pbuf_t *avl_kelvo_extractall(void *obj, list_extract_all_func_t func, void *arg) {
    avl_kelvo_t *k = as_kelvo(obj);
    if (k == nullptr || func == nullptr) return nullptr;
    pbuf_t *out = pbuf_create(k->size > 0 ? k->size : 1, 0, PBUF_FREE_NONE);
    if (out == nullptr) return nullptr;
    avlnode *n = k->tree->min;
    while (n != nullptr) {
        if (func(n->data, arg) == 0) {
            n = avl_successor(k->tree, n);
            continue;
        }
        // The item leaves the tree only once the array holds it.
        if (pbuf_append(out, n->data) != 0) break;
        avlnode *next = nullptr;
        // The walk must resume from next, because n may now hold another item: with 2 above 1 and
        // 3, deleting 2 moves 3 into its node, and next is that same node.
        avl_delete_and_continue(k->tree, n, 1, &next);
        k->size--;
        n = next;
    }
    return out;
}

}  // extern "C"
