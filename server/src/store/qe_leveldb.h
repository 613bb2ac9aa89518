// The LevelDB backend of the queue-entry store (the default): the database
// "qe" in the spool directory's "leveldb" directory, one record per stored
// entry under its id.
//
// A "qe" hash file of an earlier installation (qe_tc.h) is opened only when
// it exists.  Its entries load marked QE_FLAG_IN_TC; an entry's record
// there is deleted as soon as LevelDB holds the entry (its next save) or
// when the entry is removed, and the file is deleted once empty.  The
// LevelDB records load first and an id loads once: where both places hold
// an entry (a crash between the LevelDB write and the legacy delete) the
// LevelDB copy, the newer one, is queued and the legacy copy deleted.
//
// Thread-safety: no lock of ours around LevelDB calls, so LevelDB batches
// concurrent writers; a failed write stops writes until the database is
// reopened (ldbstore.h).
//
// Failure: init returns -1 when the database cannot be opened; save and
// remove return -1 on a failed write (logged by the LevelDB layer).
#pragma once

#include <stdio.h>

#include "base/vbuf.h"
#include "model/qe.h"
#include "store/qe_db.h"

#ifdef __cplusplus
extern "C" {
#endif

int qe_leveldb_init(void);
void qe_leveldb_shutdown(void);
// The save slot: qe_db_pack_and_store with qe_leveldb_store_qe.
int qe_leveldb_save(connector_t *c, QE *qe, vbuf_t *buffer);
// Puts the encoded entry under its id; 0 sets QE_FLAG_IN_LEVELDB and
// deletes a legacy record of the entry.
int qe_leveldb_store_qe(connector_t *c, QE *qe, vbuf_t *buffer);
// Deletes the entry's legacy record (when marked) and its LevelDB record.
// -1 without a database or id, or when the delete failed.
int qe_leveldb_remove(QE *qe);
// The loadall slot: the LevelDB entries, then the legacy file's, each id
// once, to the engine's loader.  0.
int qe_leveldb_loadall(void);
// Every LevelDB record to func (entries marked QE_FLAG_IN_LEVELDB);
// undecodable records are skipped.  0.
int qe_leveldb_loadall_with(qe_load_one_t func, void *arg);
// The LevelDB entries, then the legacy file's and the orphans.
void qe_leveldb_export(FILE *fp);

#ifdef __cplusplus
}
#endif
