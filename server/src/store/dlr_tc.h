// The Tokyo Cabinet backend of the delivery-report store: one hash file
// "dlr" in the spool directory, one record per pending report under its id.
//
// Loading with rebuild (the server's start) copies every admitted record
// into "dlr-rebuild", syncs it and renames it over "dlr", so expired and
// undecodable records are gone and a crash at any moment leaves either the
// old file or the complete new one.  The LevelDB backend (dlr_leveldb.h)
// opens an existing file of this backend as its legacy file and drains it.
//
// Thread-safety: one mutex (dblock) guards every call on the file and the
// close of an emptied file, so the close never meets a call in progress.
//
// Failure: a failed put or delete is logged at ERROR with the library's code
// and message; a save returns -1 and the record stays dirty.
#pragma once

#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Opens (flags 0: creates) "dlr"; with flag bit 0 (TC_FLAG_EXISTING) a
// missing or unopenable file is no error: 0 and no file.  0 or -1.
int dlr_tc_init2(int flags);
// dlr_tc_init2(0).
int dlr_tc_init(void);
void dlr_tc_shutdown(void);
// 0: stored, DLRF_IN_TC set.  -1 when no file is open or the put failed.
int dlr_tc_save(dlr_t *dlr);
// Deletes the record's copy (only with DLRF_IN_TC, which it clears).  0 or
// -1 (a missing record is no failure).
int dlr_tc_remove(dlr_t *dlr);
// Closes and deletes the file when it holds no records.
void dlr_tc_remove_if_empty(void);
// Loads every admitted record into the store, each marked DLRF_IN_TC.
// Without readonly the file is rebuilt with exactly the records loaded;
// with readonly only undecodable records are dropped (by a rebuild) and
// records whose id the store already held mark that record DLRF_IN_TC.
// 0, or the result of reopening the rebuilt file.
int dlr_tc_loadall(int readonly);
// Records in the open file (0 without one).
long long dlr_tc_count(void);

#ifdef __cplusplus
}
#endif
