// The LevelDB layer: one LevelDB database per store, in the directory
// "leveldb" of the spool directory, reached through LevelDB's C interface.
//
// Stores open their database by name ("qe", "dlr", "sat", "kwsession",
// "seqno", "connectorstate", "qeinfo", "merge", "kwstore" ...), read a
// value into a vbuf, write a value (an empty value deletes the key) and
// walk every record in key order.  Record contents are the codec's
// (storage.h); keys, locking and what a failure means are the stores'.
//
// Spool directory: the server sets it once at start (ldb_set_spooldir)
// before any store opens; the Tokyo Cabinet layer (tcdriver.h) uses the same
// setting.  Without one, databases and files are opened by their bare name
// in the working directory.
//
// Thread-safety: LevelDB handles are safe for concurrent use.  The read and
// write options shared by all databases are created by the first open and
// destroyed when the last database closes; opens and closes may come from
// any thread (a counter under a lock keeps them paired).
//
// Lifecycle: ldb_open / ldb_close per store, at start-up and shutdown.
//
// Failure: every library error is logged at ERROR with the library's
// message; opens give null, reads and writes -1.
#pragma once

#include <stdint.h>
#include <time.h>

#include <leveldb/c.h>

#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// The spool directory in force (copied); null or "" forgets it.  Set once
// at start-up, before any store opens.
void ldb_set_spooldir(const char *path);
// The spool directory in force, or null when none was set.  The pointer
// stays valid until the next ldb_set_spooldir.
const char *ldb_get_spooldir(void);

// Puts the spool directory, "/leveldb/" and the name into buf (replacing
// its content), creating the "leveldb" directory (mode 0770) when a status
// query on it fails.  Without a spool directory: the bare name.  Returns
// the buffer's length.
int ldb_build_path(vbuf_t *buf, const char *name);

// Opens or creates the database; null on failure (logged).
leveldb_t *ldb_open(const char *name);
// With the caller's key comparator (may be null; it must outlive the
// database).
leveldb_t *ldb_open2(const char *name, leveldb_comparator_t *comparator);
// Null is ignored.
void ldb_close(leveldb_t *db);
// For a store's open at start-up: opens the database into *db unless it is
// open already.  0, or -1 (logged) when it cannot be opened.
int ldb_open_once(leveldb_t **db, const char *name);

// Empties target and puts the stored value in it (a missing key leaves it
// empty).  keylen < 0 means the key is NUL-terminated.  0, or -1 on a
// database error.  A null handle or key returns 0 and leaves target alone.
int ldb_read_vbuf2(leveldb_t *db, const char *key, int keylen, vbuf_t *target);
int ldb_read_vbuf(leveldb_t *db, const vbuf_t *key, vbuf_t *target);

// Stores the value under the key; a null or empty value deletes the key.
// 0 or -1; a null handle returns 0.  Not synced to disk (a process crash
// loses nothing, a system crash may lose the last writes).
int ldb_update_record2(leveldb_t *db, const char *key, int keylen, const vbuf_t *value);
int ldb_update_record(leveldb_t *db, const vbuf_t *key, const vbuf_t *value);
// As ldb_update_record2; with sync non-zero the write is on disk when the
// call returns 0 (for values whose loss would break a promise, such as the
// message-id limit).
int ldb_update_record3(leveldb_t *db, const char *key, int keylen, const vbuf_t *value, int sync);

// Visitor of ldb_foreach; its result is not used.  The key and value are
// valid during the call only.
typedef int (*ldb_foreach_func_t)(const char *key, int keylen, const char *value, int valuelen,
                                  time_t now, void *arg);
// Calls callback for every record in key order, "now" being the current
// time (offset applied) taken once before the walk.  A null callback only
// counts.  Returns the number of records visited (0 for a null handle).
int ldb_foreach(leveldb_t *db, ldb_foreach_func_t callback, void *arg);

// Number of databases open (for tests and shutdown checks).
int ldb_open_count(void);

#ifdef __cplusplus
}
#endif
