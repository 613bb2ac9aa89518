// The queue-entry store: makes the message queues survive a restart.
//
// Every queue entry the connector engine puts on a connector, user or
// orphan queue is written under its message id (qe_db_save) and deleted
// when it reaches its final state (qe_db_remove); at start-up every stored
// entry is read back (qe_db_loadall) and handed to the engine, which puts it
// back on the queue of the connector named in the record.  The record is
// the codec's queue-entry record (storage.h): the holding connector's name,
// a zero byte, four reserved bytes and the entry's options; the id is the
// key, not part of the value.
//
// One operation table, filled once at start-up for the Tokyo Cabinet hash
// file "qe" (qe_tc.h) or the LevelDB database "qe" (qe_leveldb.h, the
// default, which also drains a "qe" hash file of an earlier installation).
// With both the queues live in memory and the store mirrors them
// (qe_db_queue_internally 1).  The third backend is a remote message store
// (service_qe.h, BACKEND_SERVICE): the queues live there and a sending
// child fetches one entry at a time (next, release, queuesize;
// qe_db_queue_internally 0).  Until a backend is chosen the table holds
// the Tokyo Cabinet operations.  The remaining slots of a store that keeps
// the queues itself (collect, find, move...) are part of the table; no
// backend fills them, so their calls do nothing.
//
// Marks in the entry's flag word: QE_FLAG_IN_TC and QE_FLAG_IN_LEVELDB say
// where a record of the entry is, QE_FLAG_FROM_SERVICE that it came from a
// remote store, and QE_FLAG_NOT_STORED (set by the engine) keeps an entry
// out of the store.  A removal touches only the places marked.
//
// Callers: the connector engine (saves, removals, the start-up load and the
// shutdown), the merge of concatenated parts (qe_db_pack_and_store and
// qe_db_add_from_data with its own store) and the offline XML export.  What
// the store needs of the engine (the loader, the connector registry, the
// orphan queue, connector names and log checks) it reaches through the
// hooks installed with qe_db_set_engine.
//
// Thread-safety: any connector thread may save or remove; an entry is
// saved and removed only by the thread that holds it, so there is no
// per-entry locking.  LevelDB writers are not serialised by this store.
// setbackend, init, loadall and shutdown run while no connector thread runs.
//
// Failure: a save that is not stored returns -1 (the engine then refuses or
// frees the entry); an undecodable record is skipped at start (and deleted
// from a Tokyo Cabinet file).
#pragma once

#include <stdio.h>
#include <time.h>

#include "base/list.h"
#include "base/log.h"
#include "base/vbuf.h"
#include "model/qe.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Marks of QE.flags owned by the store.
#define QE_FLAG_IN_TC 0x2          // a record is in the Tokyo Cabinet file
#define QE_FLAG_NOT_STORED 0x8     // never written (routed to a proxy target)
#define QE_FLAG_IN_LEVELDB 0x100   // a record is in the LevelDB database
#define QE_FLAG_FROM_SERVICE 0x400 // fetched from the remote store
// The message has ended: its removal need not be waited for (lost with a
// crash, it is only sent or reported once more).
#define QE_FLAG_REMOVE_LATER 0x800
#define QE_FLAG_STORED (QE_FLAG_IN_TC | QE_FLAG_IN_LEVELDB | QE_FLAG_FROM_SERVICE)

// Inline space of the encoding buffer of a save without a caller's buffer.
#define QE_DB_INLINE_BUFFER 4096

// Types of the engine the slots name (opaque here).
typedef struct qe_match_t qe_match_t;
typedef struct isnode_t isnode_t;
typedef struct connector_move_arg_t connector_move_arg_t;
typedef struct reroute_arg_t reroute_arg_t;

// Stores one encoded entry; 0 on success.
typedef int (*qe_store_qe_t)(connector_t *c, QE *qe, vbuf_t *buffer);
// Receives each decoded entry and owns it from then on; the result is not
// used.
typedef int (*qe_load_one_t)(QE *qe, const char *connectorname, void *arg);
// Test of qe_db_collect: non-zero takes the entry.
typedef int (*qe_find_func_t)(QE *qe, void *arg);

// The operation table, slots in this order; an empty slot makes its call a
// no-op returning 0 or null.
typedef struct qe_db_ops_t {
    int (*init)(void);
    void (*shutdown)(void);
    int (*save)(connector_t *c, QE *qe, vbuf_t *buffer);
    int (*remove)(QE *qe);
    void (*release)(QE *qe);
    int (*loadall)(void);
    void (*cleanup)(void);
    void (*exportxml)(FILE *fp);
    QE *(*next)(qe_match_t *match);
    int (*queuesize)(connector_t *c);
    int (*queuesize_cc)(connectorchild_t *cc, const char *username);
    int (*collect)(connectorchild_t *cc, qe_find_func_t find, const char *connectorname,
                   const char *username, qe_match_t *match);
    QE *(*extractid)(connector_t *c, isnode_t *node);
    QE *(*find)(qe_match_t *match);
    int (*move)(connectorchild_t *cc, connector_move_arg_t *arg);
    void (*clear)(void);
    void (*expire)(void);
    int (*reroute)(reroute_arg_t *arg);
    int queue_internally;
} qe_db_ops_t;

// ---- what the store needs of the connector engine ----------------------------

// Visitor of the engine's walk over queued entries: the connector holding
// the entry and the entry.  Its result: 0, or a save's failure.
typedef int (*qe_db_queued_func_t)(connector_t *c, QE *qe, void *arg);

// Installed by the engine before the store loads; zavd does not start with
// one of the functions empty.
typedef struct qe_db_engine_t {
    const char *(*connector_name)(const connector_t *c);
    // The connector log's level check (obj: the connector).
    xlog_callback_t connector_logcheck;
    // The loader for entries read at start (connector_load_one).
    qe_load_one_t load_one;
    // Calls func for every entry queued on every connector not removed by
    // a reload, under the engine's flag, queue and list locks; returns the
    // last non-zero result of func, or 0.
    int (*foreach_queued)(qe_db_queued_func_t func, void *arg);
    // The orphan queue (entries of no connector), for the export; set by
    // qe_db_set_orphans, so empty when the hooks are checked at start.
    list_t *orphans;
} qe_db_engine_t;

// Copies the hooks; null removes them (the orphan queue included).  A
// table without orphan queue keeps the one installed before (by
// qe_db_set_engine or qe_db_set_orphans).  Call before threads start.
void qe_db_set_engine(const qe_db_engine_t *engine);
// Installs the orphan queue alone (null removes it); the orphan queue's own
// start-up does it.
void qe_db_set_orphans(list_t *orphans);
// Copies the hooks in force into *engine, so that modules that fill
// different entries can each add theirs.
void qe_db_get_engine(qe_db_engine_t *engine);
// Sees each entry the start-up load reads, before the engine's loader owns
// it (it may set the entry's flags).
typedef void (*qe_load_watch_t)(QE *qe, const char *connectorname);
// Adds a watcher of the start-up load, called in the order added; the same
// one again is not added twice.  qe_db_set_engine(null) removes them.
// Call before the load.
void qe_db_watch_load(qe_load_watch_t watch);

// ---- the table -------------------------------------------------------------

// BACKEND_TC, BACKEND_LEVELDB or BACKEND_SERVICE fill the table; any other
// value leaves it (logged).
void qe_db_setbackend(backend_t backend);

// Opens the backend; a second call while it is open does nothing (0).
int qe_db_init(void);
void qe_db_shutdown(void);
// Gives an entry without id the next message id (xgetseqno) and returns
// that result; an entry with an id is left alone (0).
int qe_db_getid(QE *qe);
// Stores the entry as held by c (null: by no connector).  An entry marked
// QE_FLAG_NOT_STORED is not stored (0).  buffer: the caller's reusable
// encoding buffer, or null for a local one.  0, or -1 when not stored.
int qe_db_save(connector_t *c, QE *qe, vbuf_t *buffer);
// Deletes the entry's records where it is marked stored; 0 without marks.
int qe_db_remove(QE *qe);
// Hands every stored entry to the engine's loader.  0, or the backend's
// failure.
int qe_db_loadall(void);
void qe_db_cleanup(void);
// Writes every stored entry, then the orphans, as <qe> elements.
void qe_export(FILE *fp);
int qe_db_queue_internally(void);
QE *qe_db_next(qe_match_t *match);
void qe_db_release(QE *qe);
int qe_db_queuesize(connector_t *c);
int qe_db_queuesize_cc(connectorchild_t *cc, const char *username);
int qe_db_collect(connectorchild_t *cc, qe_find_func_t find, const char *connectorname,
                  const char *username, qe_match_t *match);
QE *qe_db_extractid(connector_t *c, isnode_t *node);
QE *qe_db_find(qe_match_t *match);
int qe_db_move(connectorchild_t *cc, connector_move_arg_t *arg);
void qe_db_clear(void);
void qe_db_expire(void);
int qe_db_reroute(reroute_arg_t *arg);

// ---- shared encoding steps (also the merge store's) ---------------------------

// Gives the entry the id text (a stored key, a remote store's or an
// imported id).  Numeric ids go through the option call; an id it cannot
// read as a number (a UUID) keeps its text.  0, or -1 for an empty or
// too long id.
int qe_db_set_id(QE *qe, const char *id, int len);

// Encodes the entry into buffer (emptied first) and calls store; -1
// without calling it when the entry has no id.
int qe_db_pack_and_store(connector_t *c, QE *qe, vbuf_t *buffer, qe_store_qe_t store);
// One stored value as a new entry stamped now (caller frees it); the
// connector name goes to name.  Null when the value does not decode.
QE *qe_db_unpack_qe(const char *value, int len, time_t now, vbuf_t *name);
// Decodes one record, gives it the key as id, ORs flags into its flag word
// and hands it to func.  0, or -1 when it could not be decoded.
int qe_db_add_from_data(const char *key, int keylen, const char *value, int valuelen, time_t now,
                        qe_load_one_t func, void *arg, int flags);
// Saves every queued entry of every connector again.  The last non-zero
// save result, or 0.
int qe_db_save_all(void);

// ---- for the backends -----------------------------------------------------------

// The loader of the start-up load: the engine's, behind the watchers
// (null: none).
qe_load_one_t qe_db_loader(void);
// The orphan queue the engine installed (null: none).
list_t *qe_db_orphans(void);
// The name of the connector (null or "" for none).
const char *qe_db_connector_name(const connector_t *c);
// One line about connector c: its log when the engine installed a level
// check, else the general log; level is XLOG_ERROR .. XLOG_DEBUG2.
void qe_db_connector_log(connector_t *c, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
