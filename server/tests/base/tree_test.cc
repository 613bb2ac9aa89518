// Byte tries: windows, binary keys, visiting order, trimming and the free
// policy of values.
#include "base/tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/vbuf.h"

namespace {

// A key as a vbuf_t on the stack, any bytes allowed.
class Key {
public:
    // The length is passed explicitly, so NUL bytes inside the key survive; an empty string gives
    // a key of length 0.
    explicit Key(const std::string &s) {
        vbuf_init0(&v_);
        vbuf_append2(&v_, s.data(), static_cast<int>(s.size()));
    }
    ~Key() { vbuf_freeptr(&v_); }
    // The destructor frees the buffer, so a copied Key would free the same memory twice.
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    const vbuf_t *get() const { return &v_; }

private:
    vbuf_t v_;
};

// Values are heap strings holding their key, so order and identity show.
char *value(const std::string &s) { return xstrndup(s.data(), s.size()); }

// Texts of freed values in the order they were freed. It is global because the free callback
// receives nothing but the value pointer.
std::vector<std::string> g_freed;
// Copies the text before releasing it. The copy ends at the first NUL, so for binary values only
// the number of entries is meaningful.
void tracked_free(void *p) {
    g_freed.emplace_back(static_cast<char *>(p));
    oqa_free(p);
}

void collect(void *v, void *arg) { static_cast<std::vector<std::string> *>(arg)->emplace_back(static_cast<char *>(v)); }

// Returns copies of the values in visiting order, so the result stays valid after the trie changes
// or is freed.
std::vector<std::string> visit(tree_t *t) {
    std::vector<std::string> out;
    tree_foreach(t, collect, &out);
    return out;
}

// The key lives only for this call, so the trie cannot rely on its buffer later. A result of 0
// does not by itself mean that v was taken: an empty key also gives 0 and leaves v with the
// caller.
int set(tree_t *t, const std::string &k, void *v) {
    Key key(k);
    return tree_setvalue(t, key.get(), v);
}

void *get(tree_t *t, const std::string &k) {
    Key key(k);
    return tree_getvalue(t, key.get());
}

int remove_key(tree_t *t, const std::string &k) {
    Key key(k);
    // Starts at -1 so that a removal that returns 0 or 1 without writing the count fails the
    // comparison below.
    int count = -1;
    int r = tree_remove(t, key.get(), &count);
    EXPECT_EQ(r, count);
    return r;
}

// Slots up to used may be null, so a missing array and one holding nothing but null slots both
// count as empty.
bool has_content(const pbuf_t *a) {
    for (int i = 0; a != nullptr && i < a->used; i++)
        if (a->ptr[i] != nullptr) return true;
    return false;
}

class TreeTest : public ::testing::Test {
protected:
    // The record outlives each test, so entries of an earlier one would spoil the counts.
    void SetUp() override { g_freed.clear(); }
};

TEST_F(TreeTest, WindowStartsAtMultipleOf16AndShiftsDown) {
    tree_t *t = tree_create(nullptr);
    // -1 means that no window exists until the first key arrives.
    EXPECT_EQ(-1, t->floor_ix);
    ASSERT_EQ(0, set(t, "a", value("a")));
    // 'a' is 0x61, rounded down to 0x60, which puts its value at index 1. 'A' is 0x41 and lowers
    // the floor to 0x40, so 'a' moves to 0x61 - 0x40 = 0x21.
    EXPECT_EQ(0x60, t->floor_ix);
    EXPECT_STREQ("a", static_cast<char *>(pbuf_getat(t->v.values, 1)));
    ASSERT_EQ(0, set(t, "A", value("A")));
    EXPECT_EQ(0x40, t->floor_ix);
    // Both arrays moved up by 32.
    EXPECT_STREQ("a", static_cast<char *>(pbuf_getat(t->v.values, 0x21)));
    EXPECT_STREQ("A", static_cast<char *>(pbuf_getat(t->v.values, 1)));
    EXPECT_STREQ("a", static_cast<char *>(get(t, "a")));
    EXPECT_STREQ("A", static_cast<char *>(get(t, "A")));
    // Bytes below the window read as absent.
    EXPECT_EQ(nullptr, get(t, "0"));
    tree_free(t);
}

TEST_F(TreeTest, KeysWithNulAndFFBytes) {
    const std::vector<std::string> keys = {
        std::string("\0", 1), std::string("\xff"), std::string("a\0b", 3), std::string("a\0", 2),
        std::string("\xff\xff"), std::string("\0\0\0", 3), std::string("\0\xff", 2), "a",
        std::string("\xff\0", 2),
    };
    tree_t *t = tree_create(tracked_free);
    for (const std::string &k : keys) ASSERT_EQ(0, set(t, k, xstrndup(k.data(), k.size())));
    EXPECT_EQ(static_cast<int>(keys.size()), tree_count(t));
    for (const std::string &k : keys) {
        auto *v = static_cast<char *>(get(t, k));
        ASSERT_NE(nullptr, v) << k.size();
        // Compares the full key length, because a string comparison would stop at the first NUL.
        EXPECT_EQ(0, std::memcmp(v, k.data(), k.size()));
    }
    // Proper prefixes that were never stored are absent.
    EXPECT_EQ(nullptr, get(t, std::string("\0\0", 2)));
    // This key runs one byte past the stored "a\0b", so the lookup must also miss where the path
    // ends early.
    EXPECT_EQ(nullptr, get(t, std::string("a\0b\0", 4)));
    EXPECT_EQ(1, remove_key(t, std::string("\0", 1)));
    EXPECT_EQ(nullptr, get(t, std::string("\0", 1)));
    EXPECT_NE(nullptr, get(t, std::string("\0\0\0", 3)));
    EXPECT_EQ(0, remove_key(t, std::string("\0", 1)));
    tree_free(t);
    // One value was freed by the removal and the other eight by tree_free; the second removal
    // found nothing to free.
    EXPECT_EQ(keys.size(), g_freed.size());
}

TEST_F(TreeTest, EmptyOrNullKeyDoesNothing) {
    tree_t *t = tree_create(nullptr);
    char *v = value("x");
    EXPECT_EQ(0, set(t, "", v));
    EXPECT_EQ(0, tree_setvalue(t, nullptr, v));
    EXPECT_EQ(0, tree_count(t));
    EXPECT_EQ(nullptr, get(t, ""));
    EXPECT_EQ(0, remove_key(t, ""));
    // The calls above returned 0 without storing v, so it still belongs to the test.
    oqa_free(v);
    EXPECT_EQ(0, tree_setvalue(nullptr, nullptr, nullptr));
    EXPECT_EQ(nullptr, tree_getvalue(nullptr, nullptr));
    EXPECT_EQ(0, tree_count(nullptr));
    tree_free(t);
}

TEST_F(TreeTest, VisitingOrderPutsExtensionsFirst) {
    tree_t *t = tree_create(nullptr);
    for (const char *k : {"b", "a", "ab", "ba", "abc", "B"}) set(t, k, value(k));
    // A node visits its children in byte order before its own values. At the root that means the
    // subtree of "a" (abc, ab), the subtree of "b" (ba), then the one-byte keys B, a, b.
    EXPECT_EQ((std::vector<std::string>{"abc", "ab", "ba", "B", "a", "b"}), visit(t));

    auto starts_with_a = [](void *v, void *) -> int { return static_cast<char *>(v)[0] == 'a'; };
    pbuf_t *found = tree_extractbyfunc(t, starts_with_a, nullptr);
    ASSERT_NE(nullptr, found);
    ASSERT_EQ(3, pbuf_size(found));
    EXPECT_STREQ("abc", static_cast<char *>(pbuf_getat(found, 0)));
    EXPECT_STREQ("a", static_cast<char *>(pbuf_getat(found, 2)));
    // The array does not own the values and the trie still holds them.
    pbuf_free(found);
    EXPECT_EQ(6, tree_count(t));
    auto none = [](void *, void *) -> int { return 0; };
    // No match gives a null pointer, not an empty array.
    EXPECT_EQ(nullptr, tree_extractbyfunc(t, none, nullptr));
    tree_free(t);
}

TEST_F(TreeTest, ReplacingFreesTheOldValueOnly) {
    tree_t *t = tree_create(tracked_free);
    char *v1 = value("one");
    set(t, "k", v1);
    set(t, "k", v1);  // the same pointer again: kept, not freed
    EXPECT_TRUE(g_freed.empty());
    EXPECT_EQ(v1, get(t, "k"));
    set(t, "k", value("two"));
    EXPECT_EQ((std::vector<std::string>{"one"}), g_freed);
    // A null value removes the key.
    set(t, "k", nullptr);
    EXPECT_EQ(nullptr, get(t, "k"));
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), g_freed);
    tree_free(t);
}

TEST_F(TreeTest, NotOwningTreeNeverFrees) {
    // The values are stack arrays and one of them is stored under two keys, which works only
    // because the trie never frees them.
    tree_t *t = tree_create(TREE_FREE_NONE);
    char a[] = "a", b[] = "b";
    set(t, "x", a);
    set(t, "x", b);
    set(t, "y", a);
    remove_key(t, "y");
    tree_clear(t);
    // Clearing drops the window as well, and the next key sets up a new one.
    EXPECT_EQ(-1, t->floor_ix);
    EXPECT_EQ(0, tree_count(t));
    set(t, "z", b);
    tree_free(t);
}

TEST_F(TreeTest, RemovalTrimsEmptyNodesOnFirstThenEveryHundredth) {
    tree_t *t = tree_create(nullptr);
    set(t, "ab", value("ab"));
    set(t, "a", value("a"));
    EXPECT_EQ((std::vector<std::string>{"ab", "a"}), visit(t));
    ASSERT_TRUE(has_content(t->children));
    EXPECT_EQ(1, remove_key(t, "ab"));
    // The root's first countdown trims: the node of "a" held only "ab".
    EXPECT_FALSE(has_content(t->children));
    EXPECT_EQ(100, t->trimcounter);
    EXPECT_STREQ("a", static_cast<char *>(get(t, "a")));

    // The next 99 countdowns only count; the 100th trims again.
    set(t, "xy", value("xy"));
    remove_key(t, "xy");
    EXPECT_TRUE(has_content(t->children));
    // Misses count too. Removing "xy" took the counter from 100 to 99, these 98 calls bring it to
    // 1, and the one after them trims and resets it to 100.
    for (int i = 0; i < 98; i++) remove_key(t, "nothing");
    EXPECT_EQ(1, t->trimcounter);
    EXPECT_TRUE(has_content(t->children));
    remove_key(t, "nothing");
    EXPECT_FALSE(has_content(t->children));
    EXPECT_EQ(100, t->trimcounter);

    // An explicit trim keeps the root and its window.
    set(t, "qq", value("qq"));
    set(t, "qq", nullptr);
    tree_trim(t);
    EXPECT_FALSE(has_content(t->children));
    EXPECT_NE(-1, t->floor_ix);
    tree_free(t);
}

TEST_F(TreeTest, RemoveByFunc) {
    tree_t *t = tree_create(tracked_free);
    for (const char *k : {"a", "ab", "abc", "b", "bc"}) set(t, k, value(k));
    auto has_b = [](void *v, void *, void **) -> int { return std::strchr(static_cast<char *>(v), 'b') != nullptr; };
    EXPECT_EQ(4, tree_removebyfunc(t, has_b, nullptr));
    EXPECT_EQ((std::vector<std::string>{"a"}), visit(t));
    EXPECT_EQ(4u, g_freed.size());
    // The one key left, "a", is a value of the root itself, so no child may hold anything.
    EXPECT_FALSE(has_content(t->children));

    // A predicate may take a value over by emptying its slot: removed, not freed.
    char *keep = nullptr;
    auto take = [](void *v, void *arg, void **slot) -> int {
        *static_cast<char **>(arg) = static_cast<char *>(v);
        *slot = nullptr;
        return 1;
    };
    EXPECT_EQ(1, tree_removebyfunc(t, take, &keep));
    ASSERT_NE(nullptr, keep);
    EXPECT_STREQ("a", keep);
    // Still four: the value taken over was not passed to the free function, so the test must free
    // it.
    EXPECT_EQ(4u, g_freed.size());
    EXPECT_EQ(0, tree_count(t));
    oqa_free(keep);
    tree_free(t);
}

TEST_F(TreeTest, LongKeysAndClear) {
    tree_t *t = tree_create(nullptr);
    std::string long_key(20000, 'k');
    ASSERT_EQ(0, set(t, long_key, value("deep")));
    // The two keys share 19,999 bytes and differ in the last one, so they part only at the deepest
    // level.
    long_key.back() = 'j';
    ASSERT_EQ(0, set(t, long_key, value("deeper")));
    EXPECT_EQ(2, tree_count(t));
    EXPECT_STREQ("deeper", static_cast<char *>(get(t, long_key)));
    tree_clear(t);
    EXPECT_EQ(0, tree_count(t));
    EXPECT_EQ(nullptr, get(t, long_key));
    ASSERT_EQ(0, set(t, long_key, value("again")));
    EXPECT_EQ(1, tree_count(t));
    tree_free(t);
}

TEST_F(TreeTest, AgreesWithAMapUnderRandomOperations) {
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(12345);
    std::map<std::string, std::string> model;
    tree_t *t = tree_create(nullptr);
    auto random_key = [&] {
        // Lengths run from 1 to 4. An empty key would be stored by the map but ignored by the
        // trie, and the two would disagree.
        std::string k(1 + rng() % 4, '\0');
        // Few distinct bytes so keys share prefixes; 0 and 0xFF included.
        static const unsigned char alphabet[] = {0x00, 0x01, 0x0f, 0x10, 0x41, 0x7f, 0x80, 0xfe, 0xff};
        for (char &c : k) c = static_cast<char>(alphabet[rng() % sizeof(alphabet)]);
        return k;
    };
    for (int i = 0; i < 5000; i++) {
        std::string k = random_key();
        switch (rng() % 3) {
        case 0:
        case 1: {
            std::string v = "v";
            // The step number makes each value unique, so a stale value left by a failed
            // replacement shows up.
            v += std::to_string(i);
            ASSERT_EQ(0, set(t, k, value(v)));
            model[k] = v;
            break;
        }
        default:
            EXPECT_EQ(model.erase(k) == 1 ? 1 : 0, remove_key(t, k));
        }
    }
    // Equal counts together with every model key being found below rule out extra keys in the
    // trie.
    EXPECT_EQ(static_cast<int>(model.size()), tree_count(t));
    for (const auto &[k, v] : model) {
        auto *got = static_cast<char *>(get(t, k));
        ASSERT_NE(nullptr, got);
        EXPECT_EQ(v, got);
    }
    tree_free(t);
}

// A nonzero result makes the allocation fail, whatever its size.
int fail_all(size_t) { return 1; }

TEST_F(TreeTest, AllocationFailureKeepsValueWithCaller) {
    tree_t *t = tree_create(nullptr);
    set(t, "a", value("a"));
    char *v = value("b");
    // Set only after both values are allocated, so the failure falls within the insertion of
    // "bcd".
    oqa_set_failure_hook(fail_all);
    EXPECT_EQ(-1, set(t, "bcd", v));
    oqa_set_failure_hook(nullptr);
    EXPECT_EQ(nullptr, get(t, "bcd"));
    // The failed insertion leaves the earlier key in place and adds nothing, so v is freed here by
    // the caller.
    EXPECT_EQ(1, tree_count(t));
    oqa_free(v);
    tree_free(t);
}

}  // namespace
