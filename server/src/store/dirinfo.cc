// Spool-tree nodes: the mirror, slot search, file names and removal with
// counting.
#include "store/dirinfo.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "base/log.h"
#include "base/xtime.h"

// Besides the limits, this is the border in a node's children between numbered slots and named
// directories. Changing it once nodes exist would move that border under them.
int dirinfo_maxcount = 256;

namespace {

// Roots in this order; the base numbers index the first five kinds by
// their own order below.
constexpr const char *kKinds[] = {"qe", "dlr", "dlr_in", "kwsession", "sat", "trans"};
// Must equal the number of entries in kKinds; roots uses the same indexes.
constexpr int kKindCount = 6;
dirinfo_t *roots[kKindCount] = {};

// Base numbers are not indexes into kKinds: "dlr_in" sits at 2 without a base, so
// DIRINFO_BASE_SAT, which is 2, maps to 4.
int kind_of_base(int basetype) {
    switch (basetype) {
    case DIRINFO_BASE_QE: return 0;
    case DIRINFO_BASE_DLR: return 1;
    case DIRINFO_BASE_KWSESSION: return 3;
    case DIRINFO_BASE_SAT: return 4;
    case DIRINFO_BASE_TRANSACTION: return 5;
    default: return -1;
    }
}

// Takes void * because it is handed to pbuf_create as the children's free function, which makes
// freeing a node free its subtree. node_create also calls it on half-built nodes.
void node_free(void *p) {
    auto *n = static_cast<dirinfo_t *>(p);
    if (n == nullptr) return;
    pbuf_free(n->children);
    mutex_destroy(n->lock);
    oqa_free(n->name);
    oqa_free(n);
}

// Sets the link to the parent but does not enter the node in the parent's children; slot_locked
// does that.
dirinfo_t *node_create(dirinfo_t *parent, int index, const char *name) {
    auto *n = static_cast<dirinfo_t *>(oqa_calloc(1, sizeof(dirinfo_t)));
    if (n == nullptr) return nullptr;
    n->index = index;
    n->parent = parent;
    n->lock = mutex_create2();
    n->children = pbuf_create(4, 16, node_free);
    n->name = name != nullptr ? xstrdup(name) : nullptr;
    if (n->lock == nullptr || n->children == nullptr || (name != nullptr && n->name == nullptr)) {
        node_free(n);
        return nullptr;
    }
    return n;
}

// The child in slot `index`, created when missing (node's lock held).
dirinfo_t *slot_locked(dirinfo_t *node, int index, const char *name) {
    // Look-up and creation must share one hold of the lock, or two threads could each create a
    // node for the same slot. An existing child keeps the name it was created with.
    auto *child = static_cast<dirinfo_t *>(pbuf_getat(node->children, index));
    if (child != nullptr) return child;
    child = node_create(node, index, name);
    if (child != nullptr && pbuf_putat(node->children, index, child) != 0) {
        // The child never got into the parent's list, so nothing else would free it.
        node_free(child);
        child = nullptr;
    }
    return child;
}

// Depth-first search for a leaf with room below node, at `depth` levels
// above the leaves.
dirinfo_t *find_leaf(dirinfo_t *node, int depth) {
    // Lowest index first, so earlier directories fill up before later ones are used. Named
    // directories lie from dirinfo_maxcount on and are never chosen.
    for (int i = 0; i < dirinfo_maxcount; ++i) {
        dirinfo_t *child;
        {
            // Let go before the child is locked or searched, so the search holds one node's lock
            // at a time. The child stays valid because nodes in the tree are freed only by
            // dirinfo_clear.
            mutex_hold g(node->lock);
            child = slot_locked(node, i, nullptr);
        }
        if (child == nullptr) return nullptr;
        if (depth == 1) {
            mutex_hold g(child->lock);
            // Room is only looked at here; the count goes up later, through dirinfo_addchild.
            if (child->count < dirinfo_maxcount) return child;
            continue;
        }
        dirinfo_t *leaf = find_leaf(child, depth - 1);
        if (leaf != nullptr) return leaf;
    }
    return nullptr;
}

std::string node_name(const dirinfo_t *n) {
    // A stored name wins, so the path matches the directory's spelling on disk. Nodes made by the
    // slot search have none: index 7 gives "007".
    if (n->name != nullptr) return n->name;
    char buf[16];
    snprintf(buf, sizeof buf, "%03d", n->index);
    return buf;
}

bool ensure_dir(const std::string &path, bool makedir) {
    struct stat st;
    // Something at the path that is not a directory is a failure, even with makedir.
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (!makedir) return false;
    // EEXIST is accepted because another thread or process can create the directory between stat
    // and mkdir. Only the last level is made, so callers must go from the top down.
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

bool all_digits(const char *s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

}  // namespace

extern "C" {

void dirinfo_init(void) {
    for (int i = 0; i < kKindCount; ++i) {
        // Fills only empty entries, so a root that could not be created is tried again by the next
        // call.
        if (roots[i] == nullptr) roots[i] = node_create(nullptr, 0, kKinds[i]);
    }
}

void dirinfo_clear(void) {
    for (dirinfo_t *&r : roots) {
        // Frees the whole tree below the root, so node pointers handed out earlier are invalid
        // afterwards.
        node_free(r);
        r = nullptr;
    }
}

dirinfo_t *dirinfo_find(int basetype) {
    int k = kind_of_base(basetype);
    return k < 0 ? nullptr : roots[k];
}

dirinfo_t *dirinfo_find_kind(const char *kind) {
    if (kind == nullptr) return nullptr;
    for (int i = 0; i < kKindCount; ++i) {
        if (strcmp(kKinds[i], kind) == 0) return roots[i];
    }
    return nullptr;
}

dirinfo_t *dirinfo_get_parent(dirinfo_t *node) { return node != nullptr ? node->parent : nullptr; }

dirinfo_t *dirinfo_findslot(int basetype) {
    dirinfo_t *root = dirinfo_find(basetype);
    // Three levels of numbered directories lie below a root; depth 1 in find_leaf is the leaf
    // level.
    return root != nullptr ? find_leaf(root, 3) : nullptr;
}

dirinfo_t *dirinfo_getchild(dirinfo_t *node, const char *name) {
    if (node == nullptr || name == nullptr) return nullptr;
    mutex_hold g(node->lock);
    // At most three digits keeps atoi within 0 to 999. "012" goes to slot 12, while "300" is
    // beyond the default 256 slots and is treated as a named directory like "old".
    if (all_digits(name) && strlen(name) <= 3) {
        int index = atoi(name);
        if (index < dirinfo_maxcount) return slot_locked(node, index, name);
    }
    for (int i = dirinfo_maxcount; i < pbuf_size(node->children); ++i) {
        auto *child = static_cast<dirinfo_t *>(pbuf_getat(node->children, i));
        if (child != nullptr && child->name != nullptr && strcmp(child->name, name) == 0) return child;
    }
    // The first named child goes to slot dirinfo_maxcount even when few numbered slots are in use,
    // and later ones follow at the end, so a name never takes a numbered slot.
    int index = pbuf_size(node->children) > dirinfo_maxcount ? pbuf_size(node->children) : dirinfo_maxcount;
    return slot_locked(node, index, name);
}

void dirinfo_addchild(dirinfo_t *node) {
    if (node == nullptr) return;
    mutex_hold g(node->lock);
    ++node->count;
}

int dirinfo_unlink(dirinfo_t *node, const char *path) {
    if (path == nullptr) return -1;
    // The count is touched only after the file is really gone, so a failed removal leaves it
    // counted.
    if (oqa_unlink(path) != 0) return errno == ENOENT ? 0 : -1;
    if (node != nullptr) {
        mutex_hold g(node->lock);
        if (node->count > 0) --node->count;
    }
    return 0;
}

dirinfo_t *dirinfo_getfilename2(const char *basedir, int basetype, const char *basepart, int id,
                                const char *idbuf, vbuf_t *filename, int makedir) {
    int k = kind_of_base(basetype);
    if (basedir == nullptr || filename == nullptr || k < 0) return nullptr;
    std::string path = std::string(basedir) + "/" + kKinds[k];
    // Checked before the slot search, so without makedir a missing kind directory creates no nodes
    // in the mirror.
    if (!ensure_dir(path, makedir != 0)) return nullptr;
    dirinfo_t *leaf = dirinfo_findslot(basetype);
    if (leaf == nullptr) return nullptr;
    // Top level first, as each directory must exist before the next is made in it. The root is
    // left out because the kind's name is already in the path.
    const dirinfo_t *levels[] = {leaf->parent != nullptr ? leaf->parent->parent : nullptr, leaf->parent, leaf};
    for (const dirinfo_t *n : levels) {
        if (n == nullptr) return nullptr;
        path += '/';
        path += node_name(n);
        if (!ensure_dir(path, makedir != 0)) return nullptr;
    }
    char idtext[16];
    // Filled only when idbuf is null, the same condition that selects it below. For the dlr base,
    // basepart "x" and id 42 in the first leaf, the path ends in dlr/000/000/000/x-00000042.dat.
    if (idbuf == nullptr) snprintf(idtext, sizeof idtext, "%08d", id);
    path += std::string("/") + (basepart != nullptr ? basepart : "") + "-" + (idbuf != nullptr ? idbuf : idtext) + ".dat";
    vbuf_init(filename);
    vbuf_append(filename, path.c_str());
    if (makedir) {
        struct stat st;
        // The file itself is not created here. One that already exists is not counted again.
        if (stat(path.c_str(), &st) != 0) dirinfo_addchild(leaf);
    }
    xlog(XLOG_DEBUG, "%s: type %d basename %s id %d -> `%s', dir at %p\n", "dirinfo_getfilename2", basetype,
         basepart != nullptr ? basepart : "", id, path.c_str(), static_cast<void *>(leaf));
    return leaf;
}

}  // extern "C"
