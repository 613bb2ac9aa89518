// The queue-info store: a small status record (status, start time, user)
// per accepted message, keyed by message id, so that a status query still
// answers once the message has left every queue; trimmed to the newest
// ROUTELOGSIZE records.
//
// The store is one operation table filled for one backend at start-up:
// the Tokyo Cabinet B+tree "qeinfo" (qeinfo_tc.h), whose key order puts the
// oldest id first, or the LevelDB database "qeinfo" (qeinfo_leveldb.h, the
// default), which keeps its own insertion chain and drains a B+tree left by
// an earlier installation.  Until a backend is chosen the table holds the
// Tokyo Cabinet operations.
//
// Callers: only the route log of the connector engine, when no route-log
// database table is configured: it opens the store at start, adds a record
// per accepted message, updates statuses (also from delivery reports),
// reads records for status queries, trims after every new record and
// closes the store at shutdown.
//
// Thread-safety: every operation may be called from any connector thread;
// the backends serialise what must be (see their headers).  setbackend,
// init and shutdown run while no other thread uses the store.
//
// Failure: writes that fail are logged by the backend; a missing or
// unreadable record reads as not found.
#pragma once

#include <time.h>

#include "model/qe.h"
#include "model/qeinfo.h"
#include "model/zrpoption.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// The operation table, slots in this order; an empty slot makes its call a
// no-op returning 0.
typedef struct qeinfo_db_ops_t {
    int (*init)(void);
    void (*shutdown)(void);
    void (*update)(QE *qe, zrp_status_t status);
    void (*set_status)(const char *id, zrp_status_t status);
    int (*find)(const char *id, qeinfo_t *record);
    void (*trim)(unsigned int maximum, time_t now);
    void (*clear)(void);
} qeinfo_db_ops_t;

// BACKEND_TC or BACKEND_LEVELDB fill the table; any other value leaves it.
void qeinfo_db_setbackend(backend_t backend);

int qeinfo_db_init(void);
void qeinfo_db_shutdown(void);
// Creates or updates the record of the entry's id: the status, the start
// time (only when the record has none yet) and the user (XUSERNAME, else
// USERNAME).
void qeinfo_db_update(QE *qe, zrp_status_t status);
// Sets the status of an existing record; an id without record is left alone.
void qeinfo_db_set_status(const char *id, zrp_status_t status);
// 1 with record filled (it must be initialised; its user name is
// replaced), 0 when the id has no record.
int qeinfo_db_find(const char *id, qeinfo_t *record);
// Removes the oldest records beyond maximum, at most once per value of now
// (seconds).  A maximum larger than any count removes nothing.
void qeinfo_db_trim(unsigned int maximum, time_t now);
// No backend implements it: a no-op.
void qeinfo_db_clear(void);

#ifdef __cplusplus
}
#endif
