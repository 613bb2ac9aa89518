// Byte-wise tries.  See tree.h.
//
// Walks over the whole trie use explicit stacks instead of recursion: a key
// may be long, and the depth of the trie is the length of its longest key.
#include "base/tree.h"

#include <new>
#include <vector>

namespace {

constexpr int kWindow = 16;  // arrays start at a multiple of this
constexpr int kTrimEvery = 100;

void free_subtree(tree_t *root);

// Free policy of every node's child array.
void free_child(void *node) { free_subtree(static_cast<tree_t *>(node)); }

tree_t *new_node(tree_func_free_t func_free) {
    auto *n = static_cast<tree_t *>(oqa_calloc(1, sizeof(tree_t)));
    if (n == nullptr) return nullptr;
    n->floor_ix = -1;
    n->trimcounter = 0;
    n->func_free = func_free;
    return n;
}

// Frees a node and everything below it.  Children are detached from their
// arrays before the arrays are freed, so no call nests.
void free_subtree(tree_t *root) {
    if (root == nullptr) return;
    std::vector<tree_t *> stack;
    tree_t *n = root;
    for (;;) {
        if (n->children != nullptr) {
            for (int i = 0; i < n->children->used; i++) {
                auto *c = static_cast<tree_t *>(n->children->ptr[i]);
                if (c == nullptr) continue;
                try {
                    stack.push_back(c);
                    n->children->ptr[i] = nullptr;
                } catch (const std::bad_alloc &) {
                    // No room to defer it: free it the nested way.
                }
            }
            pbuf_free(n->children);
        }
        pbuf_free(n->v.values);
        oqa_free(n);
        if (stack.empty()) return;
        n = stack.back();
        stack.pop_back();
    }
}

bool has_content(const pbuf_t *a) {
    if (a == nullptr) return false;
    for (int i = 0; i < a->used; i++)
        if (a->ptr[i] != nullptr) return true;
    return false;
}

bool node_empty(const tree_t *n) { return !has_content(n->children) && !has_content(n->v.values); }

tree_t *child_at(const tree_t *n, int idx) {
    return static_cast<tree_t *>(pbuf_getat(n->children, idx));
}

// Depth-first walk over `top` and every node below it, with an explicit
// stack.  enter(node) runs when a node is reached, the top included;
// leave(node, parent, slot) once everything below the node is done, with
// the parent's child slot that holds it (parent null for the top).  Child
// slots are read at the moment the walk moves on to them, so leave may
// clear the slot of the node it is given.  May throw std::bad_alloc.
template <typename Enter, typename Leave>
void walk_nodes(tree_t *top, Enter enter, Leave leave) {
    struct Frame {
        tree_t *node;
        int next;  // next child slot to look at
    };
    std::vector<Frame> stack;
    enter(top);
    stack.push_back({top, 0});
    while (!stack.empty()) {
        Frame &f = stack.back();
        tree_t *n = f.node;
        if (n->children != nullptr && f.next < n->children->used) {
            tree_t *c = child_at(n, f.next++);
            if (c != nullptr) {
                enter(c);
                stack.push_back({c, 0});
            }
            continue;
        }
        stack.pop_back();
        if (stack.empty()) {
            leave(n, static_cast<tree_t *>(nullptr), -1);
        } else {
            leave(n, stack.back().node, stack.back().next - 1);
        }
    }
}

void enter_nothing(tree_t *) {}

// Frees every empty subtree below `top`, depth first.
void trim_node(tree_t *top) {
    try {
        walk_nodes(top, enter_nothing, [](tree_t *n, tree_t *parent, int slot) {
            if (parent != nullptr && node_empty(n)) pbuf_clearat(parent->children, slot);
        });
    } catch (const std::bad_alloc &) {
        // Trimming is an economy; it simply happens at a later countdown.
    }
}

void trim_countdown(tree_t *n) {
    if (n->trimcounter >= 2) {
        n->trimcounter--;
        return;
    }
    trim_node(n);
    n->trimcounter = kTrimEvery;
}

// Makes the node's window cover byte b.  0, or -1 when memory runs out
// (the node is then unchanged).
int cover(tree_t *n, int b) {
    int base = b & ~(kWindow - 1);
    if (n->floor_ix < 0) {
        n->floor_ix = base;
        return 0;
    }
    if (base >= n->floor_ix) return 0;
    int diff = n->floor_ix - base;
    if (n->children != nullptr && pbuf_move(n->children, diff) != 0) return -1;
    if (n->v.values != nullptr && pbuf_move(n->v.values, diff) != 0) {
        // The slots just opened in the child array are empty: closing them
        // again frees nothing.
        if (n->children != nullptr) pbuf_move(n->children, -diff);
        return -1;
    }
    n->floor_ix = base;
    return 0;
}

bool key_usable(const vbuf_t *key) { return key != nullptr && key->ptr != nullptr && key->len > 0; }

// The node where the key's last byte indexes the values, or null when the
// key passes through no such node.  *idx gets the slot index.
tree_t *find_last(tree_t *t, const vbuf_t *key, int *idx) {
    const auto *k = reinterpret_cast<const unsigned char *>(key->ptr);
    tree_t *n = t;
    for (uint32_t i = 0; i < key->len; i++) {
        int b = k[i];
        if (n->floor_ix < 0 || b < n->floor_ix) return nullptr;
        int ix = b - n->floor_ix;
        if (i + 1 == key->len) {
            *idx = ix;
            return n;
        }
        n = child_at(n, ix);
        if (n == nullptr) return nullptr;
    }
    return nullptr;
}

int remove_key(tree_t *t, const vbuf_t *key) {
    int idx = 0;
    tree_t *n = find_last(t, key, &idx);
    int removed = n != nullptr ? pbuf_clearat(n->v.values, idx) : 0;
    trim_countdown(t);
    return removed;
}

// Visits values in the documented order: children subtrees first, then the
// node's own values, each in increasing byte order.
template <typename Visit>
void walk_values(tree_t *t, Visit visit) {
    walk_nodes(t, enter_nothing, [&](tree_t *n, tree_t *, int) {
        if (n->v.values == nullptr) return;
        for (int i = 0; i < n->v.values->used; i++)
            if (n->v.values->ptr[i] != nullptr) visit(n->v.values->ptr[i]);
    });
}

}  // namespace

extern "C" {

tree_t *tree_create(tree_func_free_t func_free) { return new_node(func_free); }

int tree_setvalue(tree_t *t, const vbuf_t *key, void *value) {
    if (t == nullptr || !key_usable(key)) return 0;
    if (value == nullptr) {
        remove_key(t, key);
        return 0;
    }
    const auto *k = reinterpret_cast<const unsigned char *>(key->ptr);
    tree_t *n = t;
    for (uint32_t i = 0; i < key->len; i++) {
        int b = k[i];
        if (cover(n, b) != 0) return -1;
        int ix = b - n->floor_ix;
        if (i + 1 == key->len) {
            if (n->v.values == nullptr) {
                n->v.values = pbuf_create(kWindow, kWindow, t->func_free);
                if (n->v.values == nullptr) return -1;
            }
            // pbuf_putat frees a different value it replaces, never the
            // same pointer stored again.
            return pbuf_putat(n->v.values, ix, value);
        }
        tree_t *c = child_at(n, ix);
        if (c == nullptr) {
            if (n->children == nullptr) {
                n->children = pbuf_create(kWindow, kWindow, free_child);
                if (n->children == nullptr) return -1;
            }
            c = new_node(t->func_free);
            if (c == nullptr) return -1;
            if (pbuf_putat(n->children, ix, c) != 0) {
                oqa_free(c);
                return -1;
            }
        }
        n = c;
    }
    return 0;
}

void *tree_getvalue(tree_t *t, const vbuf_t *key) {
    if (t == nullptr || !key_usable(key)) return nullptr;
    int idx = 0;
    tree_t *n = find_last(t, key, &idx);
    return n != nullptr ? pbuf_getat(n->v.values, idx) : nullptr;
}

int tree_remove(tree_t *t, const vbuf_t *key, int *count) {
    int removed = 0;
    if (t != nullptr && key_usable(key)) removed = remove_key(t, key);
    if (count != nullptr) *count = removed;
    return removed;
}

int tree_removebyfunc(tree_t *t, tree_func_remove_t func, void *arg) {
    if (t == nullptr || func == nullptr) return 0;
    int removed = 0;
    auto sweep_values = [&](tree_t *n) {
        pbuf_t *vals = n->v.values;
        if (vals == nullptr) return;
        for (int i = 0; i < vals->used; i++) {
            void *v = vals->ptr[i];
            if (v == nullptr || func(v, arg, &vals->ptr[i]) == 0) continue;
            // A predicate that takes the value over empties the slot itself;
            // whatever the slot holds now is what the tree lets go of.
            void *cur = vals->ptr[i];
            vals->ptr[i] = nullptr;
            removed++;
            pbuf_release(t->func_free, cur);
        }
        while (vals->used > 0 && vals->ptr[vals->used - 1] == nullptr) vals->used--;
    };
    try {
        walk_nodes(t, sweep_values, [](tree_t *n, tree_t *, int) { trim_countdown(n); });
    } catch (const std::bad_alloc &) {
    }
    return removed;
}

void tree_foreach(tree_t *t, tree_func_foreach_t func, void *arg) {
    if (t == nullptr || func == nullptr) return;
    try {
        walk_values(t, [&](void *v) { func(v, arg); });
    } catch (const std::bad_alloc &) {
    }
}

pbuf_t *tree_extractbyfunc(tree_t *t, tree_func_find_t func, void *arg) {
    if (t == nullptr || func == nullptr) return nullptr;
    pbuf_t *out = nullptr;
    try {
        walk_values(t, [&](void *v) {
            if (func(v, arg) == 0) return;
            if (out == nullptr) out = pbuf_create(4, 0, PBUF_FREE_NONE);
            pbuf_append(out, v);
        });
    } catch (const std::bad_alloc &) {
    }
    if (out != nullptr && out->used == 0) {
        pbuf_free(out);
        out = nullptr;
    }
    return out;
}

int tree_count(tree_t *t) {
    if (t == nullptr) return 0;
    int count = 0;
    try {
        walk_values(t, [&](void *) { count++; });
    } catch (const std::bad_alloc &) {
    }
    return count;
}

void tree_clear(tree_t *t) {
    if (t == nullptr) return;
    if (t->children != nullptr) {
        // Detach the children first so each subtree is freed without nesting.
        pbuf_t *children = t->children;
        t->children = nullptr;
        for (int i = 0; i < children->used; i++) {
            auto *c = static_cast<tree_t *>(children->ptr[i]);
            children->ptr[i] = nullptr;
            free_subtree(c);
        }
        pbuf_free(children);
    }
    pbuf_free(t->v.values);
    t->v.values = nullptr;
    t->floor_ix = -1;
    t->trimcounter = 0;
}

void tree_free(tree_t *t) { free_subtree(t); }

void tree_trim(tree_t *t) {
    if (t == nullptr) return;
    trim_node(t);
}

}  // extern "C"
