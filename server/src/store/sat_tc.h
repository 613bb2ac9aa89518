// The SAT store's in-memory operations (the same for both backends) and its
// Tokyo Cabinet backend, the hash file "sat" in the spool directory.
//
// The in-memory operations work on a pool's structures under its lock
// (sat.h): allocation (sat_tc_create), reply look-up (sat_tc_restore),
// expiry, adding a loaded entry, removing one, and the walk over every
// entry.  The file operations keep one record per entry under its 16-byte
// key; the file has its own lock for puts and deletes.
//
// Callers: the operation table (sat_db.h); the LevelDB backend uses the
// file operations to take over an older file.
//
// Failure: as sat_db.h.
#pragma once

#include "store/sat_db.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- in memory ------------------------------------------------------------------

// Creates the pool's trie, expiry list and maps; pool_clear frees them with
// every entry (records stay stored).
void sat_tc_pool_init(satpool_t *pool);
void sat_tc_pool_clear(satpool_t *pool);
int sat_tc_create(connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr, const vbuf_t *destkey);
void sat_tc_restore(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, const vbuf_t *destkey);
void sat_tc_expire(time_t now);
// 0 when added (and saved), -1 for a duplicate mapping.
int sat_tc_add_if_new(satpool_t *pool, const vbuf_t *destkey, satentry_t *entry);
void sat_tc_remove(satentry_t *entry, int from_pool_list);
void sat_tc_persist(satarg_t *arg);
// Gives the entry its key when it has none, encodes it and calls the
// save_data slot.
int sat_tc_save(satentry_t *entry);

// ---- the hash file ----------------------------------------------------------------

int sat_tc_init(void);
// flags bit 0: open only an existing file (none, or one that fails, is no
// error and leaves the store without a file).
int sat_tc_init2(int flags);
void sat_tc_shutdown(void);
int sat_tc_save_data(satentry_t *entry, const vbuf_t *value);
void sat_tc_remove_entry(satentry_t *entry);
// Loads every record (mark SATENTRY_IN_TC); when any was refused, the file
// is rewritten without the refused records.  0, or the open's or the
// rewrite's failure.
int sat_tc_loadall(void);
// Closes and deletes the file when it is open and empty.
void sat_tc_remove_if_empty(void);
// Records in the file (0 without one); for tests and diagnostics.
long long sat_tc_count(void);

#ifdef __cplusplus
}
#endif
