// The LevelDB variant of the queue-info store (the default): the database
// "qeinfo" holds one record per message id and, because LevelDB orders keys
// as plain bytes, its own insertion chain for trimming oldest first:
//
//   "first"          id of the oldest record still chained
//   "next-" + id     id of the record added right after that one
//   "last"           id of the newest record
//
// A new record and its chain keys are written in one atomic batch, and a
// trim deletes its records and chain keys and moves "first" in one batch,
// so a crash never leaves the chain cut short (which would stop trimming
// for good) or a record outside it.  The record count is kept in memory and
// recounted at every open.
//
// A B+tree file "qeinfo" of an earlier installation (qeinfo_tc.h) is opened
// when it exists: its records are still found (a find falls back to it), a status update copies a
// record into LevelDB, trims drain it after the LevelDB records are within
// the maximum, and it is deleted once empty.
//
// Thread-safety: status changes are applied by the store's own thread in
// the order they were asked for (finds, counts and saves wait for those
// asked before them).  An update reads and writes its record under a lock
// of the record's own (one of 64 stripes by id), a record that joins the
// chain writes its chain keys under the chain mutex (the chain, the count
// and the last id change only under it), and a trim (at most once a
// second) walks the chain's head without them and excludes both only while
// it cuts a stretch of up to 1024 records off; finds read without a lock.
// A trim is asked of the same thread and cut there, in its place among the
// changes, a slice of up to 4096 records between two rounds of them; while
// a legacy file is drained, or when that thread is gone, the caller cuts
// the first stretch and the store's trimmer thread the rest.  The ids
// chained since the open are kept in memory in order (up to 262,144), so
// that a trim that reaches them cuts them without reading; the part of the
// chain written before the open is walked.
//
// Failure: a failed open gives -1 from init; a failed write leaves count
// and chain as they were (logged by the LevelDB layer).
#pragma once

#include <time.h>

#include "base/vbuf.h"
#include "model/qe.h"
#include "model/qeinfo.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

// The slots of the operation table (see qeinfo_db.h).
int qeinfo_leveldb_init(void);
void qeinfo_leveldb_shutdown(void);
int qeinfo_leveldb_find(const char *id, qeinfo_t *record);
void qeinfo_leveldb_update(QE *qe, zrp_status_t status);
void qeinfo_leveldb_set_status(const char *id, zrp_status_t status);
void qeinfo_leveldb_trim(unsigned int maximum, time_t now);

// Writes the record under id; with increase set (and no record stored under
// the id yet) it also joins the chain and the count.  0 or -1.
int qeinfo_leveldb_save(const char *id, const qeinfo_t *record, int increase);
// "next-" followed by id, replacing key's content.
void qeinfo_leveldb_build_next_key(vbuf_t *key, const char *id);
// Counts the status records of the open database and restores the last id;
// returns the count.
int qeinfo_leveldb_count_records(void);
// The record count kept in memory (for status and tests).
int qeinfo_leveldb_count(void);

#ifdef __cplusplus
}
#endif
