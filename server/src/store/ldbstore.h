// A store's LevelDB database, shared by the store's threads, that stops
// writing after a failed write until it has reopened the database.
//
// Why: when a write fails (a full disk, a file-size limit) LevelDB keeps
// accepting later writes into a log whose tail it could not write, out of
// step with the log's block layout.  The next open drops those later writes
// with the damaged blocks, although every one of them was reported as
// saved.  So the first failure marks the handle broken: that write fails,
// and every later write first closes and opens the database again, which
// recovers the log up to the failure.  While the reopen fails (the disk is
// still full) writes fail; a reopen is tried at most once a second.
//
// Callers: the LevelDB backends of the delivery-report, queue-entry and
// queue-info stores.  Values and keys are theirs; the LevelDB layer (ldb.h)
// opens the database in the spool directory and logs library errors.
//
// Writes are queued in the order they are made and written in batches
// (one log write for all that waited): a write that must be in the
// database before its caller goes on (ldbstore_put, ldbstore_write) waits
// for its batch, and its thread writes the batch itself when no other is
// writing; one that may be lost with a crash (ldbstore_put_later: a
// route-log record) does not wait, and the store's
// own thread writes it within moments.  A read sees every write queued
// before it.  A crash (kill -9) keeps what was written, that is every
// write whose call returned, except the later ones not yet written.
//
// Thread-safety: reads and writes from any number of threads run at once;
// a reopen waits for the calls in progress and holds new ones back while
// it runs.  A callback of ldbstore_foreach must not write through the same
// handle.
//
// Lifecycle: ldbstore_open when the store opens (it starts the store's
// thread), ldbstore_close when it shuts down (everything queued is
// written first), with no other call on the handle running.
//
// Failure: reads and writes return -1 (the LevelDB layer logs the library's
// message); the switch to broken is logged at ERROR once per failure.
#pragma once

#include <leveldb/c.h>

#include "base/vbuf.h"
#include "store/ldb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ldbstore_t ldbstore_t;

// Opens or creates the database of that name (ldb_open); null on failure.
ldbstore_t *ldbstore_open(const char *name);
// As ldbstore_open, for a store that reads its database only by walking it
// (ldbstore_foreach): its changes are not kept for reads until written, and
// ldbstore_read first waits for every change queued.
ldbstore_t *ldbstore_open_walked(const char *name);
// Closes the database and frees the handle; null is ignored.
void ldbstore_close(ldbstore_t *store);

// As ldb_read_vbuf2: target emptied, then the value (missing: empty).  0 or
// -1; a null handle gives 0 with target emptied.
int ldbstore_read(ldbstore_t *store, const char *key, int keylen, vbuf_t *target);
// Stores the value under the key; a null or empty value deletes the key.
// keylen < 0: NUL-terminated key.  0, or -1 (also for a null handle).
int ldbstore_put(ldbstore_t *store, const char *key, int keylen, const vbuf_t *value);
// As ldbstore_put, without waiting: the change is written with the next
// batch (seen by reads at once).  0, or -1 for a null handle or key.
int ldbstore_put_later(ldbstore_t *store, const char *key, int keylen, const vbuf_t *value);
// Applies the batch atomically (all of it or none).  0 or -1.
int ldbstore_write(ldbstore_t *store, leveldb_writebatch_t *batch);
// As ldbstore_write, without waiting.
int ldbstore_write_later(ldbstore_t *store, leveldb_writebatch_t *batch);
// As ldbstore_put_later, for a change that must not be written before the
// changes this thread made earlier, in any store: within a deferral
// (ldbstore_defer_begin) it is queued only once they are written, and
// dropped when they failed; until then reads do not see it (the stores
// using it keep their records in memory).  The removal of a delivered
// message's entry or of a matched report record, which must never be
// saved while the report or the centre's id it depends on is not.
int ldbstore_put_after(ldbstore_t *store, const char *key, int keylen, const vbuf_t *value);
// Returns once every change queued so far is written.
void ldbstore_flush(ldbstore_t *store);
// ldb_foreach over the database (after ldbstore_flush); 0 for a null
// handle.
int ldbstore_foreach(ldbstore_t *store, ldb_foreach_func_t callback, void *arg);
// 1 while writes are refused until the next successful reopen.
int ldbstore_broken(ldbstore_t *store);

// Deferred waits for one thread: between ldbstore_defer_begin and its
// ldbstore_defer_end, this thread's ldbstore_put and ldbstore_write queue
// their changes and return 0 at once; ldbstore_defer_end then waits until
// every one of them is written, writing them itself when no other thread
// is, so that a thread with several changes to make pays one wait for
// all.  It returns -1 when a batch holding any of them (or a change
// queued between them) failed, else 0.  Nothing may be acknowledged to a
// peer on the strength of a deferred change before ldbstore_defer_end
// has returned 0.  Pairs nest; only the outermost end waits.
void ldbstore_defer_begin(void);
int ldbstore_defer_end(void);
// 1 while this thread's waits are deferred: a change it made is not yet
// known to be written.
int ldbstore_deferring(void);

#ifdef __cplusplus
}
#endif
