// The Tokyo Cabinet backend of the queue-entry store: one hash file "qe" in
// the spool directory, one record per stored entry under its id.  The
// LevelDB backend (qe_leveldb.h) opens an existing file of this backend as
// its legacy file, drains it entry by entry and deletes it when empty.
//
// At load an undecodable record is deleted from the file on its own; every
// other record stays where it is, so no moment exists at which the only
// copy of the queues is in memory.
//
// Thread-safety: one mutex guards every put and delete and the close of an
// emptied file, so a close never meets a removal in progress.
//
// Failure: failed puts and deletes are logged at ERROR with the library's
// message and return -1.
#pragma once

#include <stdio.h>

#include "base/vbuf.h"
#include "model/qe.h"
#include "store/qe_db.h"

#ifdef __cplusplus
extern "C" {
#endif

// qe_tc_init2(0).
int qe_tc_init(void);
// Opens (flags 0: creates) "qe"; with flag bit 0 (TC_FLAG_EXISTING) a
// missing or unopenable file is no error: 0 and no file.  0 or -1.
int qe_tc_init2(int flags);
void qe_tc_shutdown(void);
// The save slot: qe_db_pack_and_store with qe_tc_store_qe.
int qe_tc_save(connector_t *c, QE *qe, vbuf_t *buffer);
int qe_tc_store(connector_t *c, QE *qe, vbuf_t *buffer);
// Puts the encoded entry under its id; 0 sets QE_FLAG_IN_TC.
int qe_tc_store_qe(connector_t *c, QE *qe, vbuf_t *buffer);
// Deletes the entry's record (no file: 0; a missing record is no failure).
// 0 or -1.
int qe_tc_remove(QE *qe);
// Closes and deletes the file when it holds no records.
void qe_tc_remove_if_empty(void);
// The loadall slot: every record to the engine's loader.
int qe_tc_loadall(void);
// Every record of the file, in the file's order, to func (entries marked
// QE_FLAG_IN_TC); undecodable records are deleted.  0.
int qe_tc_loadall_with(qe_load_one_t func, void *arg);
// Every record of the file, then the orphans, as <qe> elements.
void qe_tc_export(FILE *fp);
// Records in the open file (0 without one).
long long qe_tc_count(void);

#ifdef __cplusplus
}
#endif
