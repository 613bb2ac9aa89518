// The keyword store's LevelDB backend: one database "kwstore", a record per
// key.  Appends and updates read, change and write a record under one
// lock, so two threads recording under one key never lose an entry.
// KWSTORE_MAXENTRIES and the rotation do not apply; entries stay.
//
// Callers: the operation table (kwstore_db.h).
//
// Failure: a database that cannot be opened fails init (-1).
#pragma once

#include "store/kwstore_db.h"

#ifdef __cplusplus
extern "C" {
#endif

int kwstore_leveldb_init(void);
void kwstore_leveldb_shutdown(void);
void kwstore_leveldb_refresh(const dynconf3_t *conf);
int kwstore_leveldb_add(const kwentry_t *entry, const char *source, const char *dest, const char *kw,
                        int use_source);
pbuf_t *kwstore_leveldb_get(const char *source, const char *dest, const char *kw, int use_source);
void kwstore_leveldb_remove(const char *source, const char *dest, const char *kw, int use_source);
void kwstore_leveldb_drop(const char *source, const char *dest, const char *kw, int use_source);
pbuf_t *kwstore_leveldb_get_entries(void *db, const vbuf_t *key);
int kwstore_leveldb_update_record(void *db, const vbuf_t *key, const vbuf_t *record);

#ifdef __cplusplus
}
#endif
