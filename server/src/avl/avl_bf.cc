// AVL tree with balance factors.  See avl_bf.h.
//
// Balance factors are kept as height(right) - height(left).  Rotations only
// relink nodes (items never move during a rotation), so a node pointer taken
// before a deletion still names the same item afterwards; only the
// two-children case of a deletion moves an item (the successor's) into
// another node.
#include "avl/avl_bf.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "base/vbuf.h"

namespace {

enum Side { kLeft, kRight };

// The tree object: the public tree plus a stock of spare nodes, so that a
// queue whose items come and go (the AVL list backend) does not allocate
// and free a node per item.
struct AvlTree {
    avltree pub;  // first, so that an avltree pointer is an AvlTree pointer
    avlnode *spare = nullptr;  // linked through left
    int nspare = 0;
};

// Spare nodes kept per tree; a burst beyond this goes back to the heap.
constexpr int kMaxSpare = 256;

AvlTree *stock_of(avltree *t) { return reinterpret_cast<AvlTree *>(t); }

avlnode *take_node(avltree *t) {
    AvlTree *stock = stock_of(t);
    avlnode *n = stock->spare;
    if (n == nullptr) return static_cast<avlnode *>(oqa_malloc(sizeof(avlnode)));
    stock->spare = n->left;
    stock->nspare--;
    return n;
}

void give_node(avltree *t, avlnode *n) {
    AvlTree *stock = stock_of(t);
    if (stock->nspare >= kMaxSpare) {
        oqa_free(n);
        return;
    }
    n->left = stock->spare;
    stock->spare = n;
    stock->nspare++;
}

bool is_nil(const avltree *t, const avlnode *n) { return n == t->nil; }

avlnode *real_root(const avltree *t) { return t->root->left; }

avlnode *leftmost(const avltree *t, avlnode *n) {
    while (!is_nil(t, n->left)) n = n->left;
    return n;
}

// Puts `to` where `from` hangs under its parent.
void replace_child(avltree *t, avlnode *from, avlnode *to) {
    avlnode *p = from->parent;
    if (p->left == from)
        p->left = to;
    else
        p->right = to;
    if (!is_nil(t, to)) to->parent = p;
}

// Left rotation at x; returns the subtree's new root.
avlnode *rotate_left(avltree *t, avlnode *x) {
    avlnode *y = x->right;
    avlnode *b = y->left;
    x->right = b;
    if (!is_nil(t, b)) b->parent = x;
    replace_child(t, x, y);
    y->left = x;
    x->parent = y;
    int xbf = x->bf - 1 - std::max<int>(y->bf, 0);
    int ybf = y->bf - 1 + std::min(xbf, 0);
    x->bf = static_cast<signed char>(xbf);
    y->bf = static_cast<signed char>(ybf);
    return y;
}

// Right rotation at x; returns the subtree's new root.
avlnode *rotate_right(avltree *t, avlnode *x) {
    avlnode *y = x->left;
    avlnode *b = y->right;
    x->left = b;
    if (!is_nil(t, b)) b->parent = x;
    replace_child(t, x, y);
    y->right = x;
    x->parent = y;
    int xbf = x->bf + 1 - std::min<int>(y->bf, 0);
    int ybf = y->bf + 1 + std::max(xbf, 0);
    x->bf = static_cast<signed char>(xbf);
    y->bf = static_cast<signed char>(ybf);
    return y;
}

// Restores balance at a node whose factor reached +-2; returns the new
// subtree root.
avlnode *rebalance(avltree *t, avlnode *p) {
    if (p->bf > 0) {
        if (p->right->bf < 0) rotate_right(t, p->right);
        return rotate_left(t, p);
    }
    if (p->left->bf > 0) rotate_left(t, p->left);
    return rotate_right(t, p);
}

Side side_of(const avlnode *n) { return n->parent->left == n ? kLeft : kRight; }

void destroy_nodes(avltree *t, avlnode *n) {
    // Post-order, so items go in the order the tree's owner expects; the
    // depth is logarithmic.
    if (is_nil(t, n)) return;
    destroy_nodes(t, n->left);
    destroy_nodes(t, n->right);
    if (t->destroy != nullptr && n->data != nullptr) t->destroy(n->data);
    oqa_free(n);
}

int apply_rec(avltree *t, avlnode *n, avl_apply_func_t func, void *arg, avltraversal order) {
    if (is_nil(t, n)) return 0;
    int r;
    if (order == PREORDER && (r = func(n->data, arg)) != 0) return r;
    if ((r = apply_rec(t, n->left, func, arg, order)) != 0) return r;
    if (order == INORDER && (r = func(n->data, arg)) != 0) return r;
    if ((r = apply_rec(t, n->right, func, arg, order)) != 0) return r;
    if (order == POSTORDER && (r = func(n->data, arg)) != 0) return r;
    return 0;
}

int height(const avltree *t, const avlnode *n) {
    if (is_nil(t, n)) return 0;
    return 1 + std::max(height(t, n->left), height(t, n->right));
}

// Height of a subtree, or -1 when a balance factor is wrong below it.
int checked_height(const avltree *t, const avlnode *n) {
    if (is_nil(t, n)) return 0;
    int l = checked_height(t, n->left);
    int r = checked_height(t, n->right);
    if (l < 0 || r < 0) return -1;
    if (n->bf != r - l || n->bf < -1 || n->bf > 1) return -1;
    return 1 + std::max(l, r);
}

bool links_ok(const avltree *t, const avlnode *n) {
    if (is_nil(t, n)) return true;
    if (!is_nil(t, n->left) && n->left->parent != n) return false;
    if (!is_nil(t, n->right) && n->right->parent != n) return false;
    return links_ok(t, n->left) && links_ok(t, n->right);
}

void print_rec(avltree *t, avlnode *n, int depth) {
    if (is_nil(t, n)) return;
    print_rec(t, n->right, depth + 1);
    std::printf("\n");
    for (int i = 0; i < depth; i++) std::printf("    ");
    if (t->print != nullptr)
        t->print(n->data);
    else
        std::printf("%p", n->data);
    std::printf(" [%d]", n->bf);
    print_rec(t, n->left, depth + 1);
}

}  // namespace

extern "C" {

avltree *avl_create(avl_compare_func_t compare, avl_item_func_t destroy) {
    void *block = oqa_malloc(sizeof(AvlTree));
    auto *nil = static_cast<avlnode *>(oqa_calloc(1, sizeof(avlnode)));
    auto *root = static_cast<avlnode *>(oqa_calloc(1, sizeof(avlnode)));
    if (block == nullptr || nil == nullptr || root == nullptr) {
        oqa_free(block);
        oqa_free(nil);
        oqa_free(root);
        return nullptr;
    }
    avltree *t = &(new (block) AvlTree{})->pub;
    nil->left = nil->right = nil->parent = nil;
    root->left = root->right = root->parent = nil;
    t->compare = compare;
    t->destroy = destroy;
    t->nil = nil;
    t->root = root;
    t->min = nullptr;
    return t;
}

void avl_destroy(avltree *t) {
    if (t == nullptr) return;
    destroy_nodes(t, real_root(t));
    oqa_free(t->root);
    oqa_free(t->nil);
    AvlTree *stock = stock_of(t);
    while (stock->spare != nullptr) {
        avlnode *n = stock->spare;
        stock->spare = n->left;
        oqa_free(n);
    }
    stock->~AvlTree();
    oqa_free(stock);
}

avlnode *avl_insert(avltree *t, void *item) {
    if (t == nullptr || t->compare == nullptr) return nullptr;
    avlnode *node = take_node(t);
    if (node == nullptr) return nullptr;
    node->left = node->right = t->nil;
    node->bf = 0;
    node->data = item;

    avlnode *p = t->root;
    avlnode *cur = real_root(t);
    Side side = kLeft;
    while (!is_nil(t, cur)) {
        p = cur;
        if (t->compare(item, cur->data) < 0) {
            side = kLeft;
            cur = cur->left;
        } else {
            side = kRight;
            cur = cur->right;
        }
    }
    node->parent = p;
    if (side == kLeft)
        p->left = node;
    else
        p->right = node;
    if (t->min == nullptr || t->compare(item, t->min->data) < 0) t->min = node;

    // Retrace: the first factor that becomes 0 ends it, and so does one
    // rotation (the subtree regains its old height).
    avlnode *child = node;
    for (p = node->parent; p != t->root; child = p, p = p->parent) {
        p->bf = static_cast<signed char>(p->bf + (p->left == child ? -1 : 1));
        if (p->bf == 0) break;
        if (p->bf == 1 || p->bf == -1) continue;
        rebalance(t, p);
        break;
    }
    return node;
}

avlnode *avl_find(avltree *t, const void *key) {
    if (t == nullptr || t->compare == nullptr) return nullptr;
    avlnode *cur = real_root(t);
    while (!is_nil(t, cur)) {
        int c = t->compare(const_cast<void *>(key), cur->data);
        if (c == 0) return cur;
        cur = c < 0 ? cur->left : cur->right;
    }
    return nullptr;
}

avlnode *avl_upper_bound(avltree *t, const void *key) {
    if (t == nullptr || t->compare == nullptr) return nullptr;
    avlnode *cur = real_root(t);
    avlnode *best = nullptr;
    while (!is_nil(t, cur)) {
        if (t->compare(const_cast<void *>(key), cur->data) < 0) {
            best = cur;
            cur = cur->left;
        } else {
            cur = cur->right;
        }
    }
    return best;
}

avlnode *avl_successor(avltree *t, avlnode *node) {
    if (t == nullptr || node == nullptr || is_nil(t, node)) return nullptr;
    if (!is_nil(t, node->right)) return leftmost(t, node->right);
    avlnode *p = node->parent;
    while (p != t->root && node == p->right) {
        node = p;
        p = p->parent;
    }
    return p == t->root ? nullptr : p;
}

void *avl_delete_and_continue(avltree *t, avlnode *node, int keep, avlnode **next) {
    if (next != nullptr) *next = nullptr;
    if (t == nullptr || node == nullptr || is_nil(t, node)) return nullptr;
    void *item = node->data;
    avlnode *target = node;
    avlnode *cont;
    if (!is_nil(t, node->left) && !is_nil(t, node->right)) {
        // The successor's item moves up into this node, and the walk goes
        // on right here.
        target = leftmost(t, node->right);
        node->data = target->data;
        cont = node;
    } else {
        cont = avl_successor(t, node);
    }
    if (t->min == target) t->min = avl_successor(t, target);

    // Unlink the target, which has at most one child.
    avlnode *child = !is_nil(t, target->left) ? target->left : target->right;
    avlnode *p = target->parent;
    Side side = side_of(target);
    replace_child(t, target, child);
    give_node(t, target);

    // Retrace: a factor that becomes +-1 keeps the height and ends it; a
    // rotation that leaves its subtree as high as before ends it too.
    while (p != t->root) {
        p->bf = static_cast<signed char>(p->bf + (side == kLeft ? 1 : -1));
        if (p->bf == 1 || p->bf == -1) break;
        if (p->bf != 0) {
            avlnode *up = p->parent;
            Side upside = side_of(p);
            avlnode *top = rebalance(t, p);
            if (top->bf != 0) break;
            p = up;
            side = upside;
            continue;
        }
        side = side_of(p);
        p = p->parent;
    }

    if (next != nullptr) *next = cont;
    if (keep) return item;
    if (t->destroy != nullptr && item != nullptr) t->destroy(item);
    return nullptr;
}

void *avl_delete(avltree *t, avlnode *node, int keep) {
    return avl_delete_and_continue(t, node, keep, nullptr);
}

int avl_apply(avltree *t, avl_apply_func_t func, void *arg, avltraversal order) {
    if (t == nullptr || func == nullptr) return 0;
    if (order == INORDER) {
        for (avlnode *n = t->min; n != nullptr; n = avl_successor(t, n)) {
            int r = func(n->data, arg);
            if (r != 0) return r;
        }
        return 0;
    }
    return apply_rec(t, real_root(t), func, arg, order);
}

void avl_print(avltree *t) {
    if (t == nullptr) return;
    std::printf("\n--");
    print_rec(t, real_root(t), 0);
    std::printf("\nheight = %d\n", height(t, real_root(t)));
}

int avl_check_order(avltree *t) {
    if (t == nullptr) return -1;
    avlnode *r = real_root(t);
    if (!is_nil(t, r) && r->parent != t->root) return -1;
    if (!links_ok(t, r)) return -1;
    avlnode *first = is_nil(t, r) ? nullptr : leftmost(t, r);
    if (t->min != first) return -1;
    avlnode *prev = nullptr;
    for (avlnode *n = first; n != nullptr; n = avl_successor(t, n)) {
        if (prev != nullptr && t->compare(n->data, prev->data) < 0) return -1;
        prev = n;
    }
    return 0;
}

int avl_check_height(avltree *t) {
    if (t == nullptr) return -1;
    return checked_height(t, real_root(t)) < 0 ? -1 : 0;
}

}  // extern "C"
