// The route log: for every message the gateway accepts, where it came
// from, where it was routed, its addresses, times and status, so that it
// can be looked up by id later and traffic can be audited.
//
// Two stores, chosen by the general settings (re-read at every refresh):
// - ROUTELOGDB on: the SQL tables routelog (one row per message),
//   messageoption (the options without a column) and messagebody (the text
//   in hex) of the global database profile (DBPROFILE), table names with the
//   configured prefix.  Each message option carries a write state; the first
//   call for a message inserts its row, every later one updates only what
//   changed since (NEW and UPDATED options are written, then marked SAVED).
// - Otherwise the local queue-info store (store/qeinfo_db.h): status, start
//   time and user per message, trimmed to ROUTELOGSIZE (default 100000)
//   entries.  ROUTELOGSIZE 0 (without ROUTELOGDB) switches the log off.
// Every value in a statement, the message id included, goes through the
// database layer's quoting, so no text of a message or a client changes a
// statement.  A status above QUEUED (ORPHANED, RELAYED, UNKNOWN) never
// replaces a final or in-process status already stored.
//
// Callers: the engine's enqueue (routelog_add), its requeue, termination and
// response handling (routelog_update), the delivery-report matching
// (routelog_updatestatus), the query operations of the drivers and the ZRP
// server (routelog_find); the daemon calls init, load, refresh and destroy.
//
// Thread-safety: any connector, report or routing thread may call; each SQL
// call takes its own handle of the global profile and gives it back; the
// local store is thread-safe.  The option states of a message are changed
// only by the thread that holds it.
//
// Failure: SQL errors are logged by the database layer; the route log does
// not retry and never stops a message.  ROUTELOGDB without a usable global
// profile falls back to the local store (opened when first needed) and no
// statement is sent.
#pragma once

#include "base/vbuf.h"
#include "model/dlrinfo.h"
#include "model/qe.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_t dynconf3_t;

// A looked-up entry: the id and the logged values as options (all SAVED).
typedef struct routelogentry_t {
    char *id;
    zrp_oh_t oh;
} routelogentry_t;

// Default of ROUTELOGSIZE.
#define ROUTELOG_DEFAULT_SIZE 100000
// Schema version from which the MCC and MNC options have columns.
#define ROUTELOG_MCC_SCHEMA 40

// Reads the settings and opens the local store unless ROUTELOGDB is on.  0,
// or the local store's error (the start then fails with "Can't open the
// qeinfo database.").
int routelog_init(const dynconf3_t *conf);
// Once the configuration is current: checks that the SQL route log can work
// (a global profile that hands out a handle), else switches it off.  0.
int routelog_load(void);
// Re-reads ROUTELOGSIZE and ROUTELOGDB (null: the current configuration).
void routelog_refresh(const dynconf3_t *conf);
// Closes the local store; the route log is off (nothing is written) until
// the next routelog_init.
void routelog_destroy(void);

// Logs a message as queued (8) or orphaned (9), with the target connector's
// name (may be null) and its ENABLE_MESSAGEBODY / ENABLE_MESSAGEOPTION
// settings.  A message already written is updated instead; query responses
// and tunnelled reports are not logged.
void routelog_add(QE *qe, int status, const char *outconnector, int enable_messagebody,
                  int enable_messageoption);
// Logs a change of a message already logged (requeued, terminated, failed,
// orphaned).  A part merged into a whole message is not logged.
void routelog_update(QE *qe, int status, const char *outconnector, int enable_messagebody,
                     int enable_messageoption);
// The status a delivery report (or an orphan's re-routing) brings; uses the
// data's status, buffered status (< 0: none) and part count (<= 0: unknown).
void routelog_updatestatus(const char *id, const dlrinfo_t *info);
// The logged entry of the id, or null; the caller frees it with
// routelogentry_free.
routelogentry_t *routelog_find(const char *id);

routelogentry_t *rle_create(const char *id);
void routelogentry_free(routelogentry_t *rle);

// The status as written into an assignment: the number up to 8, else an
// expression that keeps a stored status below 8.
void routelog_new_status_value(vbuf_t *sql, int status);
// Column and value type of an option in the routelog table; null / NONE for
// an option without column (schema: the global profile's version).
const char *routelog_colname(int key, int schema);
int routelog_valuetype(int key, int schema);

// The settings in force.
int routelog_getsize(void);
int routelog_usedb(void);

#ifdef __cplusplus
}
#endif
