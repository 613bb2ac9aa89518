// The Tokyo Cabinet variant of the queue-info store: one B+tree file
// "qeinfo" in the spool directory whose key order (qeinfo_compare: shorter
// ids first, then bytewise) puts numeric message ids in the order they were
// handed out, so the first record is the oldest and a trim deletes from the
// front.
//
// Also opened by the LevelDB variant (qeinfo_leveldb.h) as the legacy file
// of an earlier installation: only when it exists, drained by that
// variant's trims and deleted when empty.
//
// Thread-safety: one mutex serialises every read, put, trim and the close
// of an emptied file, so a close never meets a call in progress.
//
// Failure: a put, delete or transaction failure is logged at ERROR with the
// library's code and message; a missing record reads as not found.
#pragma once

#include <time.h>

#include "model/qe.h"
#include "model/qeinfo.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

// qeinfo_tc_init2(0).
int qeinfo_tc_init(void);
// Opens (flags 0: creates) the file; with flag bit 0 (TC_FLAG_EXISTING) a
// missing or unopenable file is no error: 0 and no file.  0 or -1.
int qeinfo_tc_init2(int flags);
void qeinfo_tc_shutdown(void);
// Closes and deletes the file when it holds no records.
void qeinfo_tc_remove_if_empty(void);
// Whether the file is open (1) or not (0).
int qeinfo_tc_isopen(void);
// The slots of the operation table (see qeinfo_db.h).
int qeinfo_tc_find(const char *id, qeinfo_t *record);
void qeinfo_tc_update(QE *qe, zrp_status_t status);
void qeinfo_tc_set_status(const char *id, zrp_status_t status);
void qeinfo_tc_trim(unsigned int maximum, time_t now);
// The key order of the file (a TCCMP).
int qeinfo_tc_compare(const char *a, int alen, const char *b, int blen, void *op);

#ifdef __cplusplus
}
#endif
