// The delivery-report store's backend: one operation table, filled once at
// start-up for the Tokyo Cabinet file "dlr" (dlr_tc.h) or the LevelDB
// database "dlr" (dlr_leveldb.h, the default, which also takes over an
// older Tokyo Cabinet file record by record).  Records are kept in memory by
// the store (dlr.h); the backend keeps a copy of each so that pending
// reports survive a restart.  Record values are the codec's
// (storage_pack_dlr), the key is the record's id.
//
// Until a backend is chosen the table holds the Tokyo Cabinet operations.
// The extraction slot belongs to the receipt matcher, which installs its
// search of the reference index with dlr_db_set_extract.
//
// Callers: the delivery-report store (dlr.h) and the server, which picks
// the backend with dlr_db_setbackend before dlr_init.
//
// Thread-safety: saves and removals come from any connector thread and the
// main loop; the backends guard their files.  setbackend, init, loadall and
// shutdown run while no connector thread runs.
//
// Failure: a failed write returns -1 and leaves the record marked
// DLRF_DIRTY, so it is written again at its next release and at shutdown.
#pragma once

#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Search arguments of the receipt matcher (opaque here).
typedef struct dlrfindarg_t dlrfindarg_t;

// The operation table, slots in this order; an empty slot makes its call a
// no-op returning 0 or null.
typedef struct dlr_db_ops_t {
    int (*init)(void);
    void (*shutdown)(void);
    int (*save)(dlr_t *dlr);
    dlr_t *(*extractbyid)(const char *id);
    dlr_t *(*extract)(dlrfindarg_t *args, const char *reference, int len);
    int (*remove)(dlr_t *dlr);
    int (*loadall)(int readonly);
    void (*cleanup)(void);
    void (*expire)(void);
    int (*del)(const char *query);
    int (*delete_for_user)(connectorchild_t *cc, pbuf_t *list);
    void (*clear)(void);
    int queue_internally;  // 1: the store keeps every record in memory
} dlr_db_ops_t;

// BACKEND_TC or BACKEND_LEVELDB fill the table; every value empties the
// cleanup slot; other values leave the rest as it was.
void dlr_db_setbackend(backend_t backend);
// The search of the reference index used by the extract slot of both
// backends (null: none).  Installed once before threads start.
void dlr_db_set_extract(dlr_t *(*extract)(dlrfindarg_t *args, const char *reference, int len));
// The installed search (null: none).
dlr_t *(*dlr_db_get_extract(void))(dlrfindarg_t *args, const char *reference, int len);

int dlr_db_init(void);
void dlr_db_shutdown(void);
// 0: the record gets DLRF_SAVED and loses DLRF_DIRTY; -1: it keeps (gets)
// DLRF_DIRTY.  The caller holds the record.
int dlr_db_save(dlr_t *dlr);
dlr_t *dlr_db_extractbyid(const char *id);
dlr_t *dlr_db_extract(dlrfindarg_t *args, const char *reference, int len);
// Only for records with DLRF_SAVED; 0 otherwise.
int dlr_db_remove(dlr_t *dlr);
int dlr_db_loadall(int readonly);
void dlr_db_cleanup(void);
void dlr_db_expire(void);
int dlr_db_delete(const char *query);
int dlr_db_delete_for_user(connectorchild_t *cc, pbuf_t *list);
void dlr_db_clear(void);
int dlr_db_queue_internally(void);

#ifdef __cplusplus
}
#endif
