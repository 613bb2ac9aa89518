// The LevelDB backend of the delivery-report store (the default): the
// database "dlr" in the spool directory's "leveldb" directory, one record
// per pending report under its id.
//
// An older Tokyo Cabinet file "dlr" (dlr_tc.h) is taken over record by
// record: it is opened only when it exists, loaded after the LevelDB
// records (so that where both hold an id, the LevelDB copy, always the
// newer one, wins), and each record loaded from it is deleted there once
// LevelDB holds it (its next save) or once it is removed; the file is
// deleted when empty.
//
// Thread-safety: LevelDB calls need no lock of ours (concurrent writers are
// batched by LevelDB); the legacy file has its own.  A failed write stops
// writes until the database has been reopened (ldbstore.h).
//
// Failure: init returns -1 when the database cannot be opened; save and
// remove return -1 on a failed write (logged by the LevelDB layer).
#pragma once

#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

int dlr_leveldb_init(void);
void dlr_leveldb_shutdown(void);
// 0: stored, DLRF_IN_LEVELDB set (and a legacy copy deleted).  -1 otherwise.
int dlr_leveldb_save(dlr_t *dlr);
// Deletes the legacy copy (DLRF_IN_TC) and the LevelDB copy
// (DLRF_IN_LEVELDB).  0 or -1.
int dlr_leveldb_remove(dlr_t *dlr);
// Loads the LevelDB records, then the legacy file's; records not admitted
// are deleted unless readonly.  0.
int dlr_leveldb_loadall(int readonly);
// Adds one stored record to the store (the walk's visitor; arg: the walk's
// own state).
int dlr_leveldb_loadone(const char *key, int keylen, const char *value, int valuelen, time_t now,
                        void *arg);
// Deletes the record's legacy copy and the legacy file once it is empty.
void dlr_leveldb_tc_remove(dlr_t *dlr);

#ifdef __cplusplus
}
#endif
