// The keyword store's backend: one operation table, empty until the server
// chooses Tokyo Cabinet (kwstore_tc.h, the default) or LevelDB
// (kwstore_leveldb.h).  A record holds every entry under one key, one after
// the other (storage_pack_kwentry); kwstore_process_record reads, changes
// and writes a record through the get_entries and update_record slots.
//
// Callers: the keyword store (kwstore.h) and the server (setbackend).
//
// Thread-safety: each backend serialises the reads and writes of a record.
#pragma once

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "model/dynconf3.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// The operation table, slots in this order; an empty slot makes its call a
// no-op returning 0 or null.
typedef struct kwstore_db_ops_t {
    int (*init)(void);
    void (*shutdown)(void);
    void (*refresh)(const dynconf3_t *conf);
    int (*add)(const kwentry_t *entry, const char *source, const char *dest, const char *kw, int use_source);
    pbuf_t *(*get)(const char *source, const char *dest, const char *kw, int use_source);
    void (*remove)(const char *source, const char *dest, const char *kw, int use_source);
    void (*clear)(void);
    void (*expire)(void);
    // The decoded entries under key (a list freeing kwentry_t), or null.
    pbuf_t *(*get_entries)(void *db, const vbuf_t *key);
    // Writes the record; an empty one deletes the key.  0 or -1.
    int (*update_record)(void *db, const vbuf_t *key, const vbuf_t *record);
    // Takes the entry with kw out of the record under the key.  remove
    // keeps a finished message's entry, whose enquiries are answered from
    // the route log; a message deleted before it was sent has no other
    // trace, and its entry would answer enquiries as still queued.
    void (*drop)(const char *source, const char *dest, const char *kw, int use_source);
} kwstore_db_ops_t;

// BACKEND_TC or BACKEND_LEVELDB fill the table; any other value empties the
// first eight slots.
void kwstore_db_setbackend(backend_t backend);

int kwstore_db_init(void);
void kwstore_db_shutdown(void);
void kwstore_db_refresh(const dynconf3_t *conf);
int kwstore_db_add(const kwentry_t *entry, const char *source, const char *dest, const char *kw, int use_source);
pbuf_t *kwstore_db_get(const char *source, const char *dest, const char *kw, int use_source);
void kwstore_db_remove(const char *source, const char *dest, const char *kw, int use_source);
void kwstore_db_clear(void);
void kwstore_db_expire(void);
pbuf_t *kwstore_db_get_entries(void *db, const vbuf_t *key);
int kwstore_db_update_record(void *db, const vbuf_t *key, const vbuf_t *record);
void kwstore_db_drop(const char *source, const char *dest, const char *kw, int use_source);

#ifdef __cplusplus
}
#endif
