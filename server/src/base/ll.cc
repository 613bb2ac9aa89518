// Linked-list backend of list_t.  See ll.h.
#include "base/ll.h"

#include <new>

#include "base/vbuf.h"

namespace {

// The backend object: the public list head plus a stock of spare nodes.
// A queue that items pass through then takes its nodes from the stock
// instead of the heap, so its operation lock is not held across malloc and
// free (and a node freed by a consumer thread is not handed back to the
// producer's heap arena).
struct LlList {
    ll_t pub;  // first, so that an ll_t pointer is an LlList pointer
    llnode_t *spare = nullptr;  // linked through next
    int nspare = 0;
};

// Spare nodes kept: 256, or a quarter of the items in the list when that is
// more, so that a long queue that is filled and drained at the same time
// (a backlog being worked off) recycles too, while a drained backlog hands
// its nodes back to the heap as it shrinks.
constexpr int kMinSpare = 256;

int spare_limit(int size) { return size / 4 > kMinSpare ? size / 4 : kMinSpare; }

ll_t *as_ll(void *obj) { return static_cast<ll_t *>(obj); }

LlList *stock_of(ll_t *l) { return reinterpret_cast<LlList *>(l); }

// Links `n` in front of `before` (null: at the tail).
void link_before(ll_t *l, llnode_t *n, llnode_t *before) {
    n->next = before;
    n->prev = before != nullptr ? before->prev : l->tail;
    if (n->prev != nullptr)
        n->prev->next = n;
    else
        l->head = n;
    if (before != nullptr)
        before->prev = n;
    else
        l->tail = n;
    l->size++;
}

void *unlink_node(ll_t *l, llnode_t *n) {
    if (n->prev != nullptr)
        n->prev->next = n->next;
    else
        l->head = n->next;
    if (n->next != nullptr)
        n->next->prev = n->prev;
    else
        l->tail = n->prev;
    l->size--;
    void *data = n->data;
    LlList *stock = stock_of(l);
    int limit = spare_limit(l->size);
    if (stock->nspare < limit) {
        n->next = stock->spare;
        stock->spare = n;
        stock->nspare++;
    } else {
        oqa_free(n);
        if (stock->nspare > limit) {
            llnode_t *extra = stock->spare;
            stock->spare = extra->next;
            stock->nspare--;
            oqa_free(extra);
        }
    }
    return data;
}

llnode_t *new_node(ll_t *l, void *item) {
    LlList *stock = stock_of(l);
    llnode_t *n = stock->spare;
    if (n != nullptr) {
        stock->spare = n->next;
        stock->nspare--;
    } else {
        n = static_cast<llnode_t *>(oqa_malloc(sizeof(llnode_t)));
        if (n == nullptr) return nullptr;
    }
    n->prev = n->next = nullptr;
    n->data = item;
    return n;
}

llnode_t *find_node(ll_t *l, const void *key) {
    for (llnode_t *n = l->head; n != nullptr; n = n->next) {
        if (l->func != nullptr ? l->func(n->data, key) == 0 : n->data == key) return n;
    }
    return nullptr;
}

}  // namespace

extern "C" {

int ll_register(list_t *l, list_compare_func_t compare) {
    if (l == nullptr) return -1;
    void *block = oqa_malloc(sizeof(LlList));
    if (block == nullptr) return -1;
    auto *stock = new (block) LlList{};
    ll_t *ll = &stock->pub;
    ll->func = compare;
    l->list = ll;
    l->func_destroy = ll_destroy;
    l->func_size = ll_size;
    l->func_insert = ll_insert;
    l->func_insertx = ll_insertx;
    l->func_extractfirst = ll_extractfirst;
    l->func_foreach = ll_foreach;
    l->func_xsearch = ll_xsearch;
    l->func_find = ll_find;
    l->func_extract = ll_extract;
    l->func_extractbyfunc = ll_extractbyfunc;
    l->func_extractall = ll_extractall;
    return 0;
}

void ll_destroy(void *obj, list_destroy_func_t item_destroy) {
    ll_t *l = as_ll(obj);
    if (l == nullptr) return;
    while (l->head != nullptr) pbuf_release(item_destroy, unlink_node(l, l->head));
    LlList *stock = stock_of(l);
    while (stock->spare != nullptr) {
        llnode_t *n = stock->spare;
        stock->spare = n->next;
        oqa_free(n);
    }
    stock->~LlList();
    oqa_free(stock);
}

int ll_size(void *obj) { return obj != nullptr ? as_ll(obj)->size : 0; }

int ll_insert(void *obj, void *item) {
    ll_t *l = as_ll(obj);
    if (l == nullptr) return -1;
    llnode_t *n = new_node(l, item);
    if (n == nullptr) return -1;
    if (l->func == nullptr) {
        link_before(l, n, l->head);
        return 0;
    }
    llnode_t *at = l->head;
    while (at != nullptr && l->func(item, at->data) > 0) at = at->next;
    link_before(l, n, at);
    return 0;
}

int ll_insertx(void *obj, void *item) {
    ll_t *l = as_ll(obj);
    if (l == nullptr) return -1;
    llnode_t *n = new_node(l, item);
    if (n == nullptr) return -1;
    if (l->func == nullptr) {
        link_before(l, n, nullptr);
        return 0;
    }
    // From the tail, the last node that does not compare above the item.
    llnode_t *at = l->tail;
    while (at != nullptr && l->func(item, at->data) < 0) at = at->prev;
    link_before(l, n, at != nullptr ? at->next : l->head);
    return 0;
}

void *ll_extractfirst(void *obj) {
    ll_t *l = as_ll(obj);
    if (l == nullptr || l->head == nullptr) return nullptr;
    return unlink_node(l, l->head);
}

void ll_foreach(void *obj, list_foreach_func_t func, void *arg) {
    ll_t *l = as_ll(obj);
    if (l == nullptr || func == nullptr) return;
    for (llnode_t *n = l->head; n != nullptr; n = n->next) func(n->data, arg);
}

void *ll_xsearch(void *obj, list_extract_all_func_t func, void *arg) {
    ll_t *l = as_ll(obj);
    if (l == nullptr || func == nullptr) return nullptr;
    for (llnode_t *n = l->head; n != nullptr; n = n->next)
        if (func(n->data, arg) != 0) return n->data;
    return nullptr;
}

void *ll_find(void *obj, const void *key) {
    ll_t *l = as_ll(obj);
    if (l == nullptr) return nullptr;
    llnode_t *n = find_node(l, key);
    return n != nullptr ? n->data : nullptr;
}

void *ll_extract(void *obj, const void *key) {
    ll_t *l = as_ll(obj);
    if (l == nullptr) return nullptr;
    llnode_t *n = find_node(l, key);
    return n != nullptr ? unlink_node(l, n) : nullptr;
}

void *ll_extractbyfunc(void *obj, list_extract_all_func_t func, void *arg) {
    ll_t *l = as_ll(obj);
    if (l == nullptr || func == nullptr) return nullptr;
    for (llnode_t *n = l->head; n != nullptr; n = n->next)
        if (func(n->data, arg) != 0) return unlink_node(l, n);
    return nullptr;
}

pbuf_t *ll_extractall(void *obj, list_extract_all_func_t func, void *arg) {
    ll_t *l = as_ll(obj);
    if (l == nullptr || func == nullptr) return nullptr;
    pbuf_t *out = nullptr;
    llnode_t *n = l->head;
    while (n != nullptr) {
        llnode_t *next = n->next;
        if (func(n->data, arg) != 0) {
            if (out == nullptr) {
                out = pbuf_create(l->size, 0, PBUF_FREE_NONE);
                if (out == nullptr) return nullptr;
            }
            // The item leaves the list only once the array holds it.
            if (pbuf_append(out, n->data) != 0) break;
            unlink_node(l, n);
        }
        n = next;
    }
    return out;
}

}  // extern "C"
