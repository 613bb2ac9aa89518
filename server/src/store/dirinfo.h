// The in-memory mirror of the legacy spool tree: one node per directory of
// the per-entry files older installations kept under the spool directory,
// counting the files each holds.
//
// Records loaded from such a file remember its node and name, and the store
// that removes the record deletes the file through its node, so the counts
// stay right.  The walk that builds the mirror at start-up and the slot
// search for new files come with the spool tree's loader.
//
// Thread-safety: each node's lock guards its count and children.
//
// Failure: dirinfo_unlink returns the removal's result; a missing file is
// no error.
#pragma once

#include "base/lock.h"
#include "base/pbuf.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// One directory.  name is owned (null: the three-digit index names it);
// children (indexed by slot) are owned; parent is borrowed.
struct dirinfo_t {
    int count;
    int index;
    char *name;
    mutex_t *lock;
    dirinfo_t *parent;
    pbuf_t *children;
};

// Removes the file (or the empty directory) at path and, when that
// succeeded, counts one file less in the node (never below 0; a null node
// is allowed).  A missing file changes nothing.  0, or -1 when the removal
// failed for another reason.
int dirinfo_unlink(dirinfo_t *node, const char *path);

#ifdef __cplusplus
}
#endif
