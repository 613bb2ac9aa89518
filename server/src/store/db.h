// Database profiles: every SQL database the server talks to, with a pool of
// connection handles, the quoting calls every module builds its SQL with,
// and the per-profile database log.
//
// A DB section of "server.cfg" makes one profile (dbprofile_t): where to
// connect (HOST and PORT, or ADDRESS URLs tried in order), the account, the
// number of handles (INSTANCES) and the driver (TYPE, or a PLUGIN).  Drivers
// are not known here: a driver module registers a registrar under its TYPE
// text (db_add_registrar; the daemon registers the MySQL driver as "MYSQL"),
// and the registrar fills the profile's six operation slots.  A profile with
// a PLUGIN gets the plugin driver's slots instead, through the registrar the
// plugin layer installs with db_set_plugin_registrar.
//
// Callers: users, credits and phone books, the SQL log tables, the
// database-held configuration and plugins.  A caller takes a handle
// (dbh_fetch), runs statements on it (dbh_fetch_sql / dbh_run_sql), and gives
// it back (dbh_release); db_fetch_sql / db_run_sql do all three.  Every table
// name goes through db_appendtablename and every value through
// db_appendquoted / db_appendstring, so no outside text changes a statement.
//
// Database log: every statement and a summary of its result are written to
// "db." + profile name (facility 0x90) whatever the log level.  String
// literals bound to secret columns (names holding PASSWORD, PASSWD, PWD or
// SECRET) and the values of such columns in results are written as "***";
// the profile's password is never written to any log.
//
// Thread-safety: any thread may take handles; a handle is used by one thread
// between fetch and release, and a taker waits while all INSTANCES handles
// are lent out.  The profile lock guards the connection fields and charset
// against reloads and drivers.  Lock order: pool lock, handle lock, profile
// lock.  The profile list changes only at start and during a refresh or
// reload, while the other threads are paused.
//
// Lifecycle: db_add_registrar (start) -> db_createall (start) ->
// db_reloadall (each refresh or reload) -> db_destroy -> db_clear_registrars.
//
// Failure: a section without a usable type fails db_createall.  A handle
// that cannot connect is still handed out in state ERROR and its next
// statement tries again ("Could not reopen database.").  A failed statement
// leaves no result: dbh_fetch_sql gives null, db_run_sql -1.
#pragma once

#include <stdint.h>
#include <time.h>

#include "base/oqathread.h"
#include "base/pbuf.h"
#include "base/pool.h"
#include "base/vbuf.h"
#include "model/dbresult.h"
#include "model/dynconf3.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum db_type_t {
    DB_TYPE_MYSQL = 0,
    DB_TYPE_MONGODB = 1,  // no driver is registered for it
} db_type_t;

typedef enum db_state_t {
    DB_STATE_CLOSED = 0,
    DB_STATE_BOUND = 1,
    DB_STATE_ERROR = 2,
} db_state_t;

// Bit of DBH.flags: a reload asks for the connection to be reopened before
// the next statement.
#define DBH_FLAG_REOPEN 0x1

// Dialect words of db_appendsql.
#define DB_SQL_DESCRIBE 1
#define DB_SQL_DATETIME 2
#define DB_SQL_VARCHAR 3

struct DBH;
struct dbprofile_t;
struct service_t;

// Driver operations.  init: 0 when connected.  appendquoted: appends the
// quoted value.  appendsql: 1 when it wrote the word.  exec: 0 on success,
// the result (if any) left in dbh->dbresult, *err the driver's code (MySQL: the
// server's error number).
typedef int (*db_func_init_t)(struct DBH *dbh);
typedef void (*db_func_appendquoted_t)(struct DBH *dbh, vbuf_t *vbuf, const zrp_option_t *option,
                                       int valuetype);
typedef int (*db_func_appendsql_t)(struct DBH *dbh, vbuf_t *vbuf, int sqlword);
typedef void (*db_func_appendid_t)(struct DBH *dbh, vbuf_t *vbuf, const char *tablename);
typedef void (*db_func_close_t)(struct DBH *dbh);
typedef int (*db_func_exec_t)(struct DBH *dbh, const char *sql, int charset, int *err);

// Fills a profile's operations; called once with null when the registrars
// are cleared.
typedef void (*db_registrar_t)(struct dbprofile_t *profile);

typedef struct dbprofile_t {
    db_type_t type;
    int instances;   // configured handles
    int charset;     // of the text exchanged with the server: 0 unknown, 3 ISO-8859-1, 32 UTF-8
    char *dbtype;    // the TYPE text
    char *name;      // the section name
    // Connection fields, null when not configured; guarded by lock.
    char *host;
    char *dbname;
    char *username;
    char *password;
    char *socket;
    char *pluginname;
    mutex_t *lock;
    pbuf_t *addresses;  // url_t, where to connect, in order
    vbuf_t port;        // as text
    pool_t *dbhs;       // the handles, maximum `instances`
    db_func_init_t func_init;
    db_func_appendquoted_t func_appendquoted;
    db_func_appendsql_t func_appendsql;
    db_func_appendid_t func_appendid;
    db_func_close_t func_close;
    db_func_exec_t func_exec;
    char *credit_service_name;
} dbprofile_t;

typedef struct DBH {
    dbprofile_t *profile;
    int instance;        // the pool's size when the handle was made
    int flags;           // DBH_FLAG_REOPEN, under lock
    db_state_t state;
    void *dbh;           // the driver's connection state
    dbresult_t *dbresult;  // the last statement's result; the caller owns it
    mutex_t *lock;       // held by the driver while it uses the connection
    time_t opened_at;    // when the driver last opened the connection
    unsigned opens;      // connections the driver opened for the handle so far
    // Called once, right before the next statement goes to the driver (after
    // it is logged), then cleared: what must be done as close as possible
    // before the database can act on it.
    void (*before_exec)(void *arg);
    void *before_exec_arg;
} DBH;

typedef struct db_registrar_entry_t {
    int type;
    char *dbtype;
    db_registrar_t registrar;
} db_registrar_entry_t;

typedef struct db_createone_info_t {
    int rc;  // -1 once any section failed
    dynconf3_t *conf;
} db_createone_info_t;

// The profile named by the general key DBPROFILE; set by the daemon.
extern dbprofile_t *globalprofile;
// The database schema version of globalprofile: -1 until the daemon's
// schema check has read it (and without a global profile).
extern int globalprofile_schema;

// ---- handles -------------------------------------------------------------

// A handle of the profile's pool, waiting while all are lent out; null for
// a null profile.  Give it back with dbh_release.
DBH *dbh_fetch(dbprofile_t *profile);
// Forgets the handle's result (the caller owns it) and returns the handle to
// its pool.  Null is ignored.
void dbh_release(DBH *dbh);

// Runs one statement.  charset is the caller's: 3 (ISO-8859-1) runs the
// statement as it is, any other converts it to the profile's character set
// first, and result fields come back in it.  The result (caller frees with
// dbresult_free) carries the driver's code in err; null for a null handle,
// an empty statement or a failed one.
dbresult_t *dbh_fetch_sql(DBH *dbh, const char *sql, int charset);
// dbh_fetch_sql with charset 3; the result is freed.
void dbh_run_sql(DBH *dbh, const char *sql);
// Take a handle, dbh_fetch_sql, give it back.
dbresult_t *db_fetch_sql2(dbprofile_t *profile, const char *sql, int charset);
dbresult_t *db_fetch_sql(dbprofile_t *profile, const char *sql);
// 0 when a result came back (it is freed), else -1.
int db_run_sql(dbprofile_t *profile, const char *sql);

// The statement through the driver, logged and profiled; the driver's
// result (0 success).  *err is set to 0 first, then by the driver.
int db_exec(DBH *dbh, const char *sql, int charset, int *err);

// ---- building SQL text -----------------------------------------------------

// TABLE_PREFIX followed by name.
void db_appendtablename(vbuf_t *vbuf, const char *name);
// A null or deleted option: "NULL" for ZRP_TYPE_STRING, "0" for any other
// type.  Otherwise the driver's quoting, or the generic one.
void db_appendquoted(DBH *dbh, vbuf_t *vbuf, const zrp_option_t *option, int valuetype);
// Generic quoting: INT and INT64 in decimal; STRING between single quotes
// with every "'" and backslash preceded by a backslash; TIME as
// 'YYYY-MM-DD hh:mm:ss' in local time; any other type nothing.
void db_append_quoted_option(vbuf_t *vbuf, const zrp_option_t *option, int valuetype);
// The text quoted as a STRING; nothing for a null text.  len < 0: strlen.
void db_appendstring2(DBH *dbh, vbuf_t *vbuf, const char *str, int len);
void db_appendstring(DBH *dbh, vbuf_t *vbuf, const char *str);
// The driver's word when it has one, else DESCRIBE, DATETIME or VARCHAR.
void db_appendsql(DBH *dbh, vbuf_t *vbuf, int sqlword);
// The driver's id expression; nothing when it has none.
void db_appendid(DBH *dbh, vbuf_t *vbuf, const char *tablename);

// ---- profiles --------------------------------------------------------------

// Appends a driver registrar (the list is made on first use).
void db_add_registrar(int type, const char *dbtype, db_registrar_t registrar);
// Calls every registrar once with null and forgets them.
void db_clear_registrars(void);
// The registrar that fills a profile with a PLUGIN; installed by the plugin
// layer.  Null removes it: such profiles then fail to be created.
void db_set_plugin_registrar(db_registrar_t registrar);
// Finds a remote service by name for db_get_credit_service; installed by the
// layer that owns the services.
void db_set_service_finder(struct service_t *(*finder)(const char *name));

// Profiles of every DB section (TABLE_PREFIX is read too).  0, or -1 when
// any section failed (each failure logged).
int db_createall(dynconf3_t *conf);
// Re-reads every DB section: existing profiles take the new settings and
// reopen each connection before its next statement; new sections become
// profiles; profiles whose section disappeared stay.
void db_reloadall(dynconf3_t *conf);
// Frees every profile (its handles are closed) and the table prefix.  Every
// handle must have been given back: a handle's release and close use its
// profile.
void db_destroy(void);

dbprofile_t *db_findprofile(const char *name);
void db_foreachprofile(void (*func)(dbprofile_t *profile, void *arg), void *arg);
// func(handle, arg) for every handle of the profile: the idle ones now, the
// lent-out ones as they come back (takers wait until all have had it).
void dbprofile_foreach_instance(dbprofile_t *profile, pbuf_func_foreach_t func, void *arg);
void dbprofile_lock(dbprofile_t *profile);
void dbprofile_unlock(dbprofile_t *profile);
// The profile's charset, read under its lock.
int dbprofile_charset(dbprofile_t *profile);
// The service named by CREDIT_SERVICE, or null.
struct service_t *db_get_credit_service(dbprofile_t *profile);

#ifdef __cplusplus
}
#endif
