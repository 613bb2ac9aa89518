// The in-memory mirror of the legacy spool tree: one node per directory of
// the per-entry files older installations kept under the spool directory,
// counting the files each holds.
//
// Layout on disk: spool directory / kind / NNN / NNN / NNN / basepart-id.dat,
// kind being "qe", "dlr", "dlr_in", "sat", "kwsession" or "trans"; each NNN
// level has at most dirinfo_maxcount (256) subdirectories named by their
// three-digit index, and a leaf holds at most that many files.  Six root
// nodes mirror the kinds; dlr_in has no base number and is only mirrored.
// A directory met on disk whose name is not a slot number ("old") is kept
// after the numbered slots and keeps its name in paths.
//
// Records loaded from such a file remember its node and name, and the store
// that removes the record deletes the file through its node, so the counts
// stay right.  The walk that loads the tree at start-up and the daily
// cleanup are the persist module's (persist.h).
//
// Thread-safety: each node's lock guards its count and children; the slot
// search holds a node's lock only while it reads or changes that node's
// children.  dirinfo_init and dirinfo_clear run while nothing else uses the
// mirror.
//
// Failure: dirinfo_unlink returns the removal's result (a missing file is
// no error); the slot and file-name calls give null when nothing fits.
#pragma once

#include "base/lock.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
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

typedef enum dirinfobase_t {
    DIRINFO_BASE_QE = 0,
    DIRINFO_BASE_DLR = 1,
    DIRINFO_BASE_SAT = 2,
    DIRINFO_BASE_KWSESSION = 3,
    DIRINFO_BASE_TRANSACTION = 4
} dirinfobase_t;

// Slots per level and files per leaf.
extern int dirinfo_maxcount;

// Creates the six roots (again after dirinfo_clear); a second call keeps
// the mirror.
void dirinfo_init(void);
// Frees the whole mirror.
void dirinfo_clear(void);
// The root of a base (null for other numbers or before dirinfo_init).
dirinfo_t *dirinfo_find(int basetype);
// The root of a kind by its directory name ("qe", "dlr", "dlr_in",
// "kwsession", "sat", "trans"); null for others.
dirinfo_t *dirinfo_find_kind(const char *kind);
dirinfo_t *dirinfo_get_parent(dirinfo_t *node);
// The first leaf with room, creating nodes on the way; null when every
// leaf is full or the base is unknown.
dirinfo_t *dirinfo_findslot(int basetype);
// The child node for a directory name met on disk (created when missing);
// null for a null node.
dirinfo_t *dirinfo_getchild(dirinfo_t *node, const char *name);
// One more file in the directory (null ignored).
void dirinfo_addchild(dirinfo_t *node);
// Removes the file (or the empty directory) at path and, when that
// succeeded, counts one file less in the node (never below 0; a null node
// is allowed).  A missing file changes nothing.  0, or -1 when the removal
// failed for another reason.
int dirinfo_unlink(dirinfo_t *node, const char *path);
// The path of a new legacy file in filename (basedir, the kind, the
// slot's three levels, "/", basepart, "-", idbuf or id as eight digits,
// ".dat") and its leaf.  With makedir missing directories are created
// (mode 0700) and the leaf counts the file when it does not exist yet;
// without it a missing directory gives null.
dirinfo_t *dirinfo_getfilename2(const char *basedir, int basetype, const char *basepart, int id,
                                const char *idbuf, vbuf_t *filename, int makedir);

#ifdef __cplusplus
}
#endif
