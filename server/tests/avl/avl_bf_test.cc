// AVL tree: balance and order after every change, equal items in insertion
// order, the minimum pointer, and walks that delete as they go.
#include "avl/avl_bf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/vbuf.h"

namespace {

// Test payload for the tree: key is what the comparison sees, while seq records which of several
// equal keys was inserted first. Trees created with destroy_item own their heap-allocated items.
struct Item {
    int key;
    int seq;
};

// The sign of the difference gives the order. Subtraction cannot overflow for the small
// non-negative keys used here, but keys near the int limits would need real comparisons.
int cmp_key(void *a, const void *b) {
    return static_cast<Item *>(a)->key - static_cast<const Item *>(b)->key;
}

// Counts only the items freed through the tree's callback; an item the test deletes itself is not
// included.
int g_destroyed = 0;
void destroy_item(void *p) {
    g_destroyed++;
    delete static_cast<Item *>(p);
}

// Starts at t->min instead of descending from the root, so a stale minimum pointer or a broken
// successor step shows up as a wrong list.
std::vector<std::pair<int, int>> in_order(avltree *t) {
    std::vector<std::pair<int, int>> out;
    for (avlnode *n = t->min; n != nullptr; n = avl_successor(t, n)) {
        auto *it = static_cast<Item *>(n->data);
        out.emplace_back(it->key, it->seq);
    }
    return out;
}

class AvlTest : public ::testing::Test {
protected:
    // The counter is global, so it is zeroed before each test to keep exact counts independent of
    // test order.
    void SetUp() override { g_destroyed = 0; }
};

TEST_F(AvlTest, EmptyTree) {
    avltree *t = avl_create(cmp_key, destroy_item);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(nullptr, t->min);
    Item probe{1, 0};
    EXPECT_EQ(nullptr, avl_find(t, &probe));
    EXPECT_EQ(0, avl_check_order(t));
    EXPECT_EQ(0, avl_check_height(t));
    avl_destroy(t);
    avl_destroy(nullptr);
}

// Runs the same inserts and deletes on the tree and on a multiset, checking order and height after
// each step. The fixed seed makes a failing step number reproducible.
TEST_F(AvlTest, RandomChangesKeepOrderAndBalance) {
    std::mt19937 rng(7);
    avltree *t = avl_create(cmp_key, destroy_item);
    std::multiset<int> model;
    int seq = 0;
    for (int step = 0; step < 4000; step++) {
        // About two steps in three insert, so the tree grows while still seeing many deletes; an
        // empty model forces an insert.
        if (model.empty() || rng() % 3 != 0) {
            int key = static_cast<int>(rng() % 200);
            ASSERT_NE(nullptr, avl_insert(t, new Item{key, seq++}));
            model.insert(key);
        } else {
            Item probe{static_cast<int>(rng() % 200), 0};
            avlnode *n = avl_find(t, &probe);
            bool present = model.count(probe.key) > 0;
            ASSERT_EQ(present, n != nullptr);
            if (n != nullptr) {
                EXPECT_EQ(probe.key, static_cast<Item *>(n->data)->key);
                // With 0 as the last argument the tree destroys the item and returns null; with 1,
                // as in the draining loop further down, it hands the item back to the caller.
                EXPECT_EQ(nullptr, avl_delete(t, n, 0));
                // Erases through an iterator to drop a single copy; erasing by key would remove
                // all the duplicates and put the model out of step with the tree.
                model.erase(model.find(probe.key));
            }
        }
        ASSERT_EQ(0, avl_check_order(t)) << "step " << step;
        ASSERT_EQ(0, avl_check_height(t)) << "step " << step;
    }
    std::vector<int> keys;
    for (auto &[k, s] : in_order(t)) keys.push_back(k);
    EXPECT_EQ(std::vector<int>(model.begin(), model.end()), keys);
    int live = static_cast<int>(model.size());
    // Deletes in the loop have already raised the counter, so only the difference belongs to
    // avl_destroy.
    int before = g_destroyed;
    avl_destroy(t);
    EXPECT_EQ(live, g_destroyed - before);
}

TEST_F(AvlTest, EqualItemsKeepInsertionOrderAndMinMovesOnlyWhenBelow) {
    avltree *t = avl_create(cmp_key, destroy_item);
    std::vector<std::pair<int, int>> expect;
    // The starting key is above any inserted one, so the first insert replaces it.
    std::pair<int, int> min{1 << 30, 0};
    int seq = 0;
    for (int round = 0; round < 50; round++) {
        for (int key : {5, 3, 5, 8, 3, 5}) {
            ASSERT_NE(nullptr, avl_insert(t, new Item{key, seq}));
            expect.emplace_back(key, seq);
            // Strictly less, because an equal key goes after the existing ones. The minimum
            // becomes (5,0), then (3,1), and stays there for all later rounds.
            if (key < min.first) min = {key, seq};
            seq++;
            auto *m = static_cast<Item *>(t->min->data);
            EXPECT_EQ(min, std::make_pair(m->key, m->seq));
        }
    }
    // A stable sort keeps equal keys in seq order, so the expected list begins (3,1), (3,4),
    // (3,7).
    std::stable_sort(expect.begin(), expect.end(),
                     [](auto &a, auto &b) { return a.first < b.first; });
    EXPECT_EQ(expect, in_order(t));

    // Taking the minimum repeatedly yields equal items in insertion order.
    std::vector<std::pair<int, int>> taken;
    while (t->min != nullptr) {
        auto *it = static_cast<Item *>(avl_delete(t, t->min, 1));
        taken.emplace_back(it->key, it->seq);
        delete it;
        ASSERT_EQ(0, avl_check_order(t));
        ASSERT_EQ(0, avl_check_height(t));
    }
    EXPECT_EQ(expect, taken);
    avl_destroy(t);
}

TEST_F(AvlTest, DeletingWalkSkipsNothing) {
    // Delete every item with an odd key during one in-order walk; nodes with
    // two children receive their successor's item, and the walk must still
    // look at every item exactly once.
    for (int n : {1, 2, 3, 7, 64, 1000}) {
        avltree *t = avl_create(cmp_key, destroy_item);
        std::vector<int> order(n);
        for (int i = 0; i < n; i++) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(n));
        for (int k : order) avl_insert(t, new Item{k, k});
        std::vector<int> seen;
        avlnode *node = t->min;
        while (node != nullptr) {
            // The key is copied first because the delete below frees the item.
            int key = static_cast<Item *>(node->data)->key;
            seen.push_back(key);
            if (key % 2 != 0) {
                avlnode *next = nullptr;
                // The walk must resume from the node returned in next: after a delete, the old
                // node may be gone or may already hold the successor's item, which a plain
                // successor step would skip.
                EXPECT_EQ(nullptr, avl_delete_and_continue(t, node, 0, &next));
                node = next;
            } else {
                node = avl_successor(t, node);
            }
        }
        std::vector<int> all(n);
        for (int i = 0; i < n; i++) all[i] = i;
        EXPECT_EQ(all, seen) << n;
        ASSERT_EQ(0, avl_check_order(t));
        ASSERT_EQ(0, avl_check_height(t));
        std::vector<int> even;
        for (auto &[k, s] : in_order(t)) even.push_back(k);
        // Survivors are the even keys in order, so position i holds 2 * i; for n = 7 that is 0, 2,
        // 4, 6.
        for (size_t i = 0; i < even.size(); i++) EXPECT_EQ(static_cast<int>(2 * i), even[i]);
        avl_destroy(t);
    }
}

TEST_F(AvlTest, UpperBoundFindsTheFirstGreaterItem) {
    avltree *t = avl_create(cmp_key, destroy_item);
    for (int k : {10, 20, 20, 30, 40}) avl_insert(t, new Item{k, 0});
    const struct {
        int key;
        // Covers absent keys as well as present ones: 20 must pass both equal items and give 30,
        // 15 gives the first 20, and 40 has nothing above it.
        int want;  // -1: none
    } cases[] = {{5, 10}, {10, 20}, {15, 20}, {20, 30}, {39, 40}, {40, -1}, {99, -1}};
    for (const auto &c : cases) {
        Item key{c.key, 0};
        avlnode *n = avl_upper_bound(t, &key);
        if (c.want < 0) {
            EXPECT_EQ(n, nullptr) << c.key;
        } else {
            ASSERT_NE(n, nullptr) << c.key;
            EXPECT_EQ(static_cast<Item *>(n->data)->key, c.want) << c.key;
        }
    }
    avl_destroy(t);
}

TEST_F(AvlTest, ApplyOrdersAndEarlyStop) {
    avltree *t = avl_create(cmp_key, destroy_item);
    for (int k : {2, 1, 3}) avl_insert(t, new Item{k, 0});
    auto record = [](void *item, void *arg) -> int {
        static_cast<std::vector<int> *>(arg)->push_back(static_cast<Item *>(item)->key);
        return 0;
    };
    struct Case {
        avltraversal order;
        std::vector<int> keys;
    };
    // Inserting 2, 1, 3 leaves 2 at the root with 1 and 3 below it, so each traversal order gives
    // a different list.
    for (const Case &c : {Case{PREORDER, {2, 1, 3}}, Case{INORDER, {1, 2, 3}}, Case{POSTORDER, {1, 3, 2}}}) {
        std::vector<int> got;
        EXPECT_EQ(0, avl_apply(t, record, &got, c.order));
        EXPECT_EQ(c.keys, got);
    }
    auto stop_at_3 = [](void *item, void *) -> int { return static_cast<Item *>(item)->key == 3 ? 42 : 0; };
    EXPECT_EQ(42, avl_apply(t, stop_at_3, nullptr, INORDER));
    // Postorder visits 1, 3, 2, so 3 is not last here: the 42 has to stop the walk and survive the
    // return through the root, whose own callback result would be 0.
    EXPECT_EQ(42, avl_apply(t, stop_at_3, nullptr, POSTORDER));
    avl_destroy(t);
    EXPECT_EQ(3, g_destroyed);
}

TEST_F(AvlTest, AscendingInsertsStayShallow) {
    avltree *t = avl_create(cmp_key, nullptr);  // items not owned
    // Sized up front so the addresses given to the tree stay valid; the vector must outlive the
    // tree's use of them.
    std::vector<Item> items(4095);
    for (int i = 0; i < 4095; i++) {
        items[i] = Item{i, i};
        avl_insert(t, &items[i]);
    }
    EXPECT_EQ(0, avl_check_height(t));
    int depth_of_max = 0;
    // The real top node hangs off root->left, and nil, not a null pointer, ends a branch.
    // Following right links counts the nodes down to the largest key.
    for (avlnode *n = t->root->left; n != t->nil; n = n->right) depth_of_max++;
    // An AVL tree of 4095 nodes is at most 1.44 log2(n) high.
    EXPECT_LE(depth_of_max, 17);
    avl_destroy(t);
    EXPECT_EQ(0, g_destroyed);
}

TEST_F(AvlTest, PrintShowsTheTreeSideways) {
    avltree *t = avl_create(cmp_key, destroy_item);
    for (int k : {2, 1, 3}) avl_insert(t, new Item{k, 0});
    // avl_print needs this callback to show an item, so it is set before the call.
    t->print = [](void *item) { std::printf("%d", static_cast<Item *>(item)->key); };
    testing::internal::CaptureStdout();
    avl_print(t);
    std::string out = testing::internal::GetCapturedStdout();
    // The right subtree is printed first and each level is indented four spaces, so the picture
    // reads as the tree turned on its side.
    EXPECT_EQ("\n--\n    3 [0]\n2 [0]\n    1 [0]\nheight = 2\n", out);
    avl_destroy(t);
}

// A nonzero result makes the hooked allocation fail, whatever its size.
int fail_all(size_t) { return 1; }

TEST_F(AvlTest, InsertFailsCleanlyWithoutMemory) {
    avltree *t = avl_create(cmp_key, destroy_item);
    avl_insert(t, new Item{1, 0});
    // Allocated before the hook is installed, so that the failure under test falls on the tree's
    // own allocation.
    auto *it = new Item{2, 0};
    oqa_set_failure_hook(fail_all);
    EXPECT_EQ(nullptr, avl_insert(t, it));
    EXPECT_EQ(nullptr, avl_create(cmp_key, nullptr));
    // The hook is global state and must be cleared before later code allocates.
    oqa_set_failure_hook(nullptr);
    // A failed insert leaves ownership with the caller, which is why the final count is 1: only
    // the first item was freed by the tree.
    delete it;
    EXPECT_EQ(0, avl_check_order(t));
    avl_destroy(t);
    EXPECT_EQ(1, g_destroyed);
}

}  // namespace
