// The SAT store's LevelDB backend (the default): the database "sat" in the
// spool directory's "leveldb" directory, one record per entry under its
// 16-byte key.  An older Tokyo Cabinet file "sat" is opened when it exists:
// its entries load first and are written to LevelDB as they are added to
// their pools; each record leaves the old file when its entry is removed,
// and the file is deleted once empty.
//
// Callers: the operation table (sat_db.h).
//
// Failure: as sat_db.h; a database that cannot be opened fails init (-1).
#pragma once

#include "store/sat_db.h"

#ifdef __cplusplus
extern "C" {
#endif

int sat_leveldb_init(void);
void sat_leveldb_shutdown(void);
int sat_leveldb_save_data(satentry_t *entry, const vbuf_t *value);
void sat_leveldb_remove_entry(satentry_t *entry);
int sat_leveldb_loadall(void);

#ifdef __cplusplus
}
#endif
