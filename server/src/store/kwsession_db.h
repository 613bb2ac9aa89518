// The keyword-session store: one operation table, filled once at start-up
// for the Tokyo Cabinet hash file "kwsession" (kwsession_tc.h) or the
// LevelDB database "kwsession" (kwsession_leveldb.h, the default, which
// also reads an older hash file and moves each session to LevelDB at its
// next save).  The in-memory operations (kwsession.h) are the same for both
// backends.  A record's key is the session's 16 random bytes (uuid, made at
// its first save); its value is the codec's (storage_pack_kwsession).
//
// Callers: the session list (kwsession.h) and the server, which picks the
// backend with kwsession_db_setbackend before kwsessions_init.
//
// Thread-safety: as kwsession.h; the hash file has its own lock.
//
// Failure: a failed write returns non-zero (logged); the session keeps its
// marks of where it is stored.
#pragma once

#include <time.h>

#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// The operation table, slots in this order; an empty slot makes its call a
// no-op returning 0 or null.  find also hands out the target reference
// (see kwsession_find2).
typedef struct kwsession_db_ops_t {
    int (*init)(void);
    void (*shutdown)(void);
    int (*loadall)(void);
    void (*add)(const char *source, const char *dest, const routetarget_t *target, int lifetime);
    kwsession_t *(*find)(const char *source, const char *dest, routetarget_t **target);
    int (*save)(kwsession_t *session);
    void (*update)(kwsession_t *session);
    void (*release)(kwsession_t *session);
    int (*remove)(kwsession_t *session);
    int (*expire)(time_t now);
    void (*cleanup)(void);
    void (*clear)(void);
} kwsession_db_ops_t;

// BACKEND_TC or BACKEND_LEVELDB fill the table; other values leave it as it
// is.  Before a call the table holds the Tokyo Cabinet column.
void kwsession_db_setbackend(backend_t backend);

int kwsession_db_init(void);
void kwsession_db_shutdown(void);
int kwsession_db_loadall(void);
void kwsession_db_add(const char *source, const char *dest, const routetarget_t *target, int lifetime);
kwsession_t *kwsession_db_find(const char *source, const char *dest, routetarget_t **target);
int kwsession_db_save(kwsession_t *session);
void kwsession_db_update(kwsession_t *session);
void kwsession_db_release(kwsession_t *session);
int kwsession_db_remove_record(kwsession_t *session);
int kwsession_db_expire(time_t now);
void kwsession_db_cleanup(void);
void kwsession_db_clear(void);

#ifdef __cplusplus
}
#endif
