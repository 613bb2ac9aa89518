// AVL tree with balance factors and parent links: the ordered container
// behind the AVL list backend (base/avl_kelvo.h).
//
// Items are ordered by the tree's compare function.  Insertion descends left
// when compare(new, node) < 0 and right otherwise, so equal items keep their
// insertion order in an in-order walk.  `min` always names the node with
// the smallest item (the first in order), so taking the first item is a
// pointer read plus one deletion.  Deleting a node with two children moves
// its in-order successor's item into it and removes the successor's node;
// avl_delete_and_continue tells an in-order walk where to go on, so a walk
// that deletes as it goes skips nothing although items move between nodes.
//
// Sentinels: every tree has its own `nil` leaf and a `root` sentinel whose
// left child is the real root, so trees never share writable state and
// different trees may be used by different threads at once.
//
// Nodes: a tree keeps up to 256 nodes of deleted items for its next
// insertions (a queue then does not go to the heap per item); avl_destroy
// frees them.  Trees are only made by avl_create.
//
// Thread-safety: none; the owner (a list_t) serialises all calls.
// Lifecycle: avl_create / avl_destroy; avl_destroy releases every item still
// in the tree with `destroy` (null: items are not owned).
// Failure: avl_create and avl_insert return null when memory runs out.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*avl_compare_func_t)(void *item, const void *other);
typedef void (*avl_item_func_t)(void *item);
typedef int (*avl_apply_func_t)(void *item, void *arg);

typedef struct avlnode {
    struct avlnode *left;
    struct avlnode *right;
    struct avlnode *parent;
    signed char bf; // height(right) - height(left), -1..1
    void *data;
} avlnode;

typedef struct avltree {
    avl_compare_func_t compare;
    avl_item_func_t print;   // prints one item for avl_print; may be null
    avl_item_func_t destroy; // releases one item; null: items not owned
    avlnode *root;           // sentinel; root->left is the real root
    avlnode *nil;            // this tree's sentinel leaf
    avlnode *min;            // node of the smallest item, null when empty
} avltree;

typedef enum avltraversal {
    PREORDER = 0,
    INORDER = 1,
    POSTORDER = 2,
} avltraversal;

avltree *avl_create(avl_compare_func_t compare, avl_item_func_t destroy);
// Releases every item (post-order) with the tree's destroy function, then
// the nodes and the tree.
void avl_destroy(avltree *t);
// Returns the new node, or null when it cannot be allocated.
avlnode *avl_insert(avltree *t, void *item);
// First node on the search path with compare(key, item) == 0, or null.
avlnode *avl_find(avltree *t, const void *key);
// In-order next node, or null.
avlnode *avl_successor(avltree *t, avlnode *node);
// The node of the first item that compares greater than key (compare(key,
// item) < 0), or null: O(log n).
avlnode *avl_upper_bound(avltree *t, const void *key);
// Removes the node.  keep != 0: returns its item; else destroys the item
// and returns null.  The node pointer is invalid afterwards.
void *avl_delete(avltree *t, avlnode *node, int keep);
// avl_delete, and stores in *next the node an in-order walk continues at
// (null at the end).
void *avl_delete_and_continue(avltree *t, avlnode *node, int keep, avlnode **next);
// Calls func(item, arg) for every item in the given order and stops at the
// first non-zero result, which it returns; 0 when all returned 0.
int avl_apply(avltree *t, avl_apply_func_t func, void *arg, avltraversal order);

// Diagnostics.  avl_print writes the tree sideways (right subtree on top)
// to standard output.  The checks return 0 for a sound tree, -1 otherwise:
// avl_check_order checks the in-order sequence never decreases and the
// parent links and `min`; avl_check_height checks every balance factor
// against the real subtree heights.
void avl_print(avltree *t);
int avl_check_order(avltree *t);
int avl_check_height(avltree *t);

#ifdef __cplusplus
}
#endif
