// The keyword-session store's Tokyo Cabinet backend: the hash file
// "kwsession" in the spool directory, one record per session under its
// 16-byte key, with its own lock for puts and deletes.  The LevelDB backend
// uses it to read and empty an older file.
//
// Callers: the operation table (kwsession_db.h), the LevelDB backend.
//
// Failure: as kwsession_db.h.
#pragma once

#include "store/kwsession.h"

#ifdef __cplusplus
extern "C" {
#endif

int kwsession_tc_init(void);
// flags bit 0: open only an existing file (none, or one that fails to
// open, leaves the store without a file and is no error).
int kwsession_tc_init2(int flags);
void kwsession_tc_shutdown(void);
// 0 without a file; -1 (logged) when the put fails.
int kwsession_tc_save(kwsession_t *session);
// 0 without a file, key or mark; -1 (logged) when the delete fails.
int kwsession_tc_remove(kwsession_t *session);
// Loads every record (mark KWSESSION_IN_TC); when any did not decode, the
// file is rewritten without the undecodable records (tc_rebuild).  0, or
// the rewrite's failure.
int kwsession_tc_loadall(void);
// Closes and deletes the file when it is open and empty.
void kwsession_tc_remove_if_empty(void);
// Records in the file (0 without one); for tests and diagnostics.
long long kwsession_tc_count(void);

#ifdef __cplusplus
}
#endif
