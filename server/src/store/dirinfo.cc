// Spool-tree nodes: file removal with counting.
#include "store/dirinfo.h"

#include <errno.h>

#include "base/xtime.h"

extern "C" int dirinfo_unlink(dirinfo_t *node, const char *path) {
    if (path == nullptr) return -1;
    if (oqa_unlink(path) != 0) return errno == ENOENT ? 0 : -1;
    if (node != nullptr) {
        mutex_lock(node->lock);
        if (node->count > 0) --node->count;
        mutex_unlock(node->lock);
    }
    return 0;
}
