// The Tokyo Cabinet layer, numeric maps and walks over in-memory maps.
//
// Database files: stores keep Tokyo Cabinet hash files ("<name>.hdb") and
// B+tree files ("<name>.bdb") in the spool directory (the one set with
// ldb_set_spooldir, see ldb.h).  Every file is opened with one fixed tuning
// (library locking on, 1,048,576 buckets, 64-bit offsets, defragmentation
// unit 256, the caller's extra mapped memory).  A file that fails to open is
// renamed with ".broken" appended (unless the caller asks to leave it) so
// the next open starts an empty one; a store that no longer uses a file
// closes it and deletes it once empty.
//
// Numeric maps (map_t): small in-memory tables from an integer to an
// integer, an integer pair, a text, or an integer plus a text, loaded from a
// line-oriented file (the configuration-file line reader: relative names
// under the base directory, "#" comments).  The protocol drivers use them to
// translate status and error codes.
//
// Thread-safety: database handles are opened with the library's own locking
// so several threads may use one handle; stores add their own mutex for
// read-modify-write sequences, which tc_close_and_remove_empty takes.  Maps
// have no lock: fill a map completely before several threads read it.
//
// Failure: opens return -1 (logged at ERROR); a broken file is moved aside
// (logged at WARNING).  Map loading returns -1 for a missing file or a line
// that does not parse (entries before it stay).
#pragma once

#include <stdint.h>

#include <tcbdb.h>
#include <tchdb.h>
#include <tctdb.h>
#include <tcutil.h>

#include "base/oqathread.h"
#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Flags of tc_init2 and tc_init_b.
#define TC_FLAG_EXISTING 0x1   // open an existing file only; none: 0 and a null handle
#define TC_FLAG_KEEP_BROKEN 0x2  // leave a file that fails to open where it is (hash only)

// Bucket number and defragmentation unit of every store file.
#define TC_BUCKETS 1048576
#define TC_DFUNIT 256

// ---- paths and files ----------------------------------------------------------

// Spool directory, "/", name and ".hdb" (".bdb") into buf, replacing its
// content; the bare name plus ending without a spool directory.  Returns
// the length.
int tc_getdbpath(const char *name, vbuf_t *buf);
int tc_getdbpath_b(const char *name, vbuf_t *buf);

// Opens or creates the hash database of that name with the store tuning;
// *db is the handle, or null.  xmsiz > 0 sets the extra mapped memory.
// 0 or -1.  See the TC_FLAG_* bits.
int tc_init2(const char *name, TCHDB **db, int64_t xmsiz, int flags);
// tc_init2 with flags 0.
int tc_init(const char *name, TCHDB **db, int64_t xmsiz);
// The same for a B+tree with the caller's key comparison (null: the
// library's lexical order).  Only TC_FLAG_EXISTING applies; a file that
// fails to open is always moved aside.
int tc_init_b(const char *name, TCBDB **db, int64_t xmsiz, TCCMP cmpfunc, int flags);
// Opens the existing hash file for writing, without tuning and without the
// library's locking.  0 or -1.
int tc_open(const char *name, TCHDB **db);

// Renames the file at path to path + ".broken".  0 or -1.
int tc_move(const char *path);
// Deletes the hash file of that name (a failure is ignored).
void tc_remove(const char *name);

// Close and free a handle; the file stays; null is ignored.
void tc_close(TCHDB *db);
void tc_close_b(TCBDB *db);
void tc_close_table(TCTDB *db);

// At store shutdown: under *lock (when there is one) count the records;
// when there are none, close the database, clear *db, destroy the lock and
// clear *lock, and delete the file.  A database with records stays open.
void tc_close_and_remove_empty(TCHDB **db, mutex_t **lock, const char *name);
void tc_close_and_remove_empty_b(TCBDB **db, mutex_t **lock, const char *name);

// Rewrites the hash file of that name without the records a load refused
// (corrupt, expired, unknown...).  The records keep() accepts (null: none)
// are copied into "<name>-rebuild", which is synced and then renamed over
// the file; *db is then the reopened file (tc_init, no extra mapped
// memory).  The file is never missing and never half written: a crash at
// any point leaves either the old file or the complete new one.  A leftover
// rebuild file of an interrupted run is discarded first.  0, or -1 (logged)
// when the rebuild could not be written or put in place; *db is then the
// old file, unchanged (or null when it could not be reopened either).
typedef int (*tc_keep_func_t)(const char *key, int keylen, const char *value, int valuelen,
                              void *arg);
int tc_rebuild(const char *name, TCHDB **db, tc_keep_func_t keep, void *arg);
// The start-up load of a store's hash file: load(key, value) for every
// record (keys are read first and each value on its own, so load may write
// to the same file); when load refused any record (non-zero), the file is
// rewritten without those (tc_rebuild).  Nothing else may use the file
// while it loads.  0 (also without a file), or the rewrite's failure.
int tc_loadall(const char *name, TCHDB **db, tc_keep_func_t load, void *arg);
// tc_rebuild keeping nothing: the file is replaced by an empty one.
int tc_recreate(const char *name, TCHDB **db);
// Test seam: called by tc_rebuild with stage 1 once the rebuild file is
// synced (before the rename) and stage 2 right after the rename.  Null
// removes it.
void tc_set_rebuild_probe(void (*probe)(const char *name, int stage));

// ---- numeric maps ---------------------------------------------------------------

typedef enum maptype_t {
    MAP_INT = 0,
    MAP_INT_INT = 1,
    MAP_STRING = 2,
    MAP_INT_STRING = 3
} maptype_t;

typedef struct map_t {
    maptype_t maptype;
    TCMAP *map;  // key: the 4-byte integer in host order
} map_t;

// Null only when memory runs out.
map_t *map_create(maptype_t maptype);
// Null is ignored.
void map_free(map_t *map);

// Each sets the entry, replacing an earlier one.  Texts may be null
// (empty).
void map_add(map_t *map, int key, int value);
void map_add2(map_t *map, int key, int value1, int value2);
void map_add_string(map_t *map, int key, const char *text);
void map_add_int_string(map_t *map, int key, int value, const char *text);

// Per-line function of map_read (arg: the map_t).  0, or -1 when the line
// does not hold what the map's type needs.
int map_reader(void *arg, vbuf_t *line);
// Loads the file into the map.  0, or -1 when the file cannot be opened or
// a line does not parse.
int map_read(map_t *map, const char *filename);

// The integer of a MAP_INT entry, else def (also for a null map).
int map_get(const map_t *map, int key, int def);
// 1 with both integers (a one-integer entry gives 0 as the second; either
// destination may be null), or 0 when absent.
int map_get_values(const map_t *map, int key, int *value1, int *value2);
// Appends the text and returns 1, or 0 when absent.
int map_get_string(const map_t *map, int key, vbuf_t *buffer);
// For an entry of at least 4 bytes: empties buffer, puts the text (if any)
// in it and returns the integer; otherwise def, buffer untouched.
int map_get_int_string(const map_t *map, int key, int def, vbuf_t *buffer);

// ---- walks over in-memory maps ----------------------------------------------------

// For a map whose keys are NUL-terminated texts and whose values start with
// a pointer (tcmap_foreach) or a 64-bit integer (tcmap_foreach_ro): call
// func for every entry in the map's order.  The map must not change during
// the walk.
typedef void (*tcmap_func_t)(void *value, void *arg);
typedef void (*tcmap_func_ro_t)(int64_t value, void *arg);
void tcmap_foreach(TCMAP *map, tcmap_func_t func, void *arg);
void tcmap_foreach_ro(TCMAP *map, tcmap_func_ro_t func, void *arg);

#ifdef __cplusplus
}
#endif
