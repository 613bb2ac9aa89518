// The SAT store: keeps the address-translation entries of the pools
// (sat.h) across restarts, in the Tokyo Cabinet hash file "sat"
// (sat_tc.h) or the LevelDB database "sat" (sat_leveldb.h, the default).
//
// One operation table routes every SAT operation: the in-memory ones
// (allocation, look-up, expiry, pool structures) are the same for both
// backends; saving, deleting and loading records go to the backend.  A
// record's key is the entry's 16 random bytes (uuid, made at its first
// save); its value is the codec's (storage_pack_sat: the entry, its list's
// destination key and its pool's name).  Entry marks say where a record
// lives (SATENTRY_IN_TC, SATENTRY_IN_LEVELDB, SATENTRY_FROM_FILE) and a
// removal deletes only those.
//
// At start-up the stored entries are loaded back into their pools
// (sat_db_loadall); entries of an older Tokyo Cabinet file, of legacy spool
// files or of the XML import are written to the current backend as they
// are added.  A record that does not decode, names an unknown pool, has
// expired, lies outside its pool's range or duplicates a mapping is not
// loaded; the Tokyo Cabinet file is then rewritten without it (safely: see
// tc_rebuild), a LevelDB record stays and is skipped again.
//
// Callers: the pools (sat.h), the server's start-up and shutdown, the spool
// walk (satentry_load) and the XML export and import.
//
// Thread-safety: saves and deletes run on connector threads under their
// pool's lock; the Tokyo Cabinet file has its own mutex; LevelDB needs
// none.  Loading, import and the final save run on the main thread while no
// connector thread works.
//
// Failure: save and delete errors are logged and returned; the in-memory
// entry stays valid.
#pragma once

#include <stdio.h>
#include <time.h>

#include "store/sat.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// A walk over every entry: format 0 saves each, 1 writes each as XML to fp.
// destaddr is used for an entry without a list; poolname is set per pool.
typedef struct satarg_t {
    list_t *list;
    time_t now;
    int format;
    FILE *fp;
    const vbuf_t *destaddr;
    const char *poolname;
} satarg_t;

// The operation table, slots in this order; an empty slot makes its call a
// no-op returning 0 or null.
typedef struct sat_db_ops_t {
    int (*init)(void);
    void (*shutdown)(void);
    void (*pool_init)(satpool_t *pool);
    void (*pool_clear)(satpool_t *pool);
    int (*loadall)(void);
    int (*save)(satentry_t *entry);
    int (*save_data)(satentry_t *entry, const vbuf_t *value);
    void (*remove)(satentry_t *entry, int from_pool_list);
    void (*remove_entry)(satentry_t *entry);
    void (*expire)(time_t now);
    int (*create)(connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr, const vbuf_t *destkey);
    void (*restore)(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, const vbuf_t *destkey);
    void (*persist)(satarg_t *arg);
    int (*add_if_new)(satpool_t *pool, const vbuf_t *destkey, satentry_t *entry);
    void (*clear)(void);
} sat_db_ops_t;

// BACKEND_TC or BACKEND_LEVELDB fill the table; other values leave it as it
// is.  Before a call the table holds the Tokyo Cabinet column.
void sat_db_setbackend(backend_t backend);

int sat_db_init(void);
void sat_db_shutdown(void);
void sat_db_pool_init(satpool_t *pool);
void sat_db_pool_clear(satpool_t *pool);
// Loads every stored entry into its pool; call once the pools exist.
int sat_db_loadall(void);
int sat_db_save(satentry_t *entry);
int sat_db_save_data(satentry_t *entry, const vbuf_t *value);
void sat_db_remove(satentry_t *entry, int from_pool_list);
void sat_db_remove_entry(satentry_t *entry);
void sat_db_expire(time_t now);
int sat_db_create(connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr, const vbuf_t *destkey);
void sat_db_restore(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, const vbuf_t *destkey);
void sat_db_persist(satarg_t *arg);
int sat_db_add_if_new(satpool_t *pool, const vbuf_t *destkey, satentry_t *entry);
void sat_db_clear(void);

// One stored record into its pool (flags: the mark of where it was read).
// 0, or -1 when it does not decode or its pool refused it.
int sat_add_loaded(const char *key, int keylen, const char *value, int valuelen, int flags, time_t now);
// A loaded entry into the pool (by name for the second): accepted when its
// addresses are set, it has not expired and its pool address lies in the
// pool, and no entry holds that pool address for the destination key yet.
// It is then saved through the current backend.  0, or -1 after freeing
// the entry.
int sat_add_entry(satpool_t *pool, const vbuf_t *destkey, satentry_t *entry, time_t now);
int sat_add_for_pool(const char *poolname, const vbuf_t *destkey, satentry_t *entry, time_t now);
// Imports one legacy spool file of a pool's spool directory (pool may be
// null: the file names it).  The entry is saved to the current backend
// before the file is deleted; a file whose entry could not be saved stays
// for the next start.
void satentry_load(satpool_t *pool, const char *path, time_t now);
// Deletes the legacy spool file of an entry (PERSISTFILES on and a file
// name).  0.
int sat_file_remove(satentry_t *entry);
// Saves every entry of every pool.
void satpools_persistall(void);
// Writes every entry as one "sat" element of the XML export.
void sat_export(FILE *fp);
// Final save (every entry when PERSISTFILES is off) and close.
void satpools_shutdown(void);

#ifdef __cplusplus
}
#endif
