// The keyword-session store's LevelDB backend (the default): the database
// "kwsession", one record per session under its 16-byte key.  An older
// hash file "kwsession" is read at load; a session from it is written to
// LevelDB at its next save and its old record deleted, and the file goes
// with its last record.
//
// Callers: the operation table (kwsession_db.h).
//
// Failure: as kwsession_db.h; a database that cannot be opened fails init.
#pragma once

#include "store/kwsession.h"

#ifdef __cplusplus
extern "C" {
#endif

int kwsession_leveldb_init(void);
void kwsession_leveldb_shutdown(void);
int kwsession_leveldb_save(kwsession_t *session);
int kwsession_leveldb_remove(kwsession_t *session);
int kwsession_leveldb_loadall(void);

#ifdef __cplusplus
}
#endif
