// The database schema version of the global profile (DBPROFILE): the check
// at every start and the step-by-step upgrade of --upgradedb (statements
// run after a confirmation) and --upgradesql (statements printed for a
// database administrator).
//
// The version lives in table zavsystem, row keyname 'zavschema'.  The
// server is built for ZAV_SCHEMA_VERSION and runs against versions from
// ZAV_SCHEMA_OLDEST on (older ones only warn down to that).  An upgrade
// enters a chain of steps at the stored version; each step checks the
// tables it changes, changes them and writes its new version, so a run that
// stops resumes at the last step that completed.
//
// A step completes only when every statement was applied or found already
// done (a column or key that exists, something to drop that is absent);
// any other failure stops the run before that step's version update, and a
// version the chain does not know is refused, never reported as upgraded.
//
// Output: every text of the run modes and of the upgrade goes to standard
// error (zav_schema_set_streams changes that, and the confirmation's
// input, for tests).  Start-up refusals go through the daemon's pipelog,
// installed with zav_schema_set_pipelog.
//
// Thread-safety: runs on the main thread at start, before connector
// threads exist.
#pragma once

#include <stdio.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "model/dynconf3.h"
#include "store/db.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZAV_SCHEMA_VERSION 46
#define ZAV_SCHEMA_OLDEST 39

// One statement of an upgrade.
typedef struct db_cmd_t {
    int critical;  // 1: its failure stops the upgrade whatever it is
    vbuf_t sql;
    DBH *dbh;      // the one connection of the whole upgrade
} db_cmd_t;

// The run state of one upgrade.
typedef struct zav_runsql_t {
    int status;    // 0, or the first failure's database code (14: no result)
    int forreal;   // 1 execute, 0 print
    vbuf_t badcmd;  // the failed statement
} zav_runsql_t;

typedef void (*zav_pipelog_t)(int exitcode, int level, const char *text);

// The daemon's start-up failure report; null: log line and standard error.
void zav_schema_set_pipelog(zav_pipelog_t pipelog);
// Where the confirmation is read and the texts written (null: stdin and
// stderr).
void zav_schema_set_streams(FILE *in, FILE *out);

// The start-up check: 0 run, -1 refuse (reported through the pipelog).
// Sets globalprofile_schema.  0 without a global profile.
int zav_versioncheck(void);
// The stored version into *version; -1 when there is none.  Returns it.
int zav_loadversions(int *version);
// The upgrade of the global profile: 0, or the failure code (-1 refused
// confirmation or unknown version).  *any becomes 1 when the stored version
// was not the current one.  `yes` answers the confirmation.
int zav_upgradeschema(int forreal, int *any, int yes);
// The run modes --upgradedb (forreal 1) and --upgradesql (0): the profile
// named by DBPROFILE becomes the global one when none is set; prints the
// outcome.  Always returns the exit code 1.
int zav_upgrade_main(const dynconf3_t *conf, int forreal, int yes);

// Building the list of db_cmd_t (free function db_cmd_free).
void db_cmd_free(void *cmd);
void zav_append_describe(pbuf_t *commands, DBH *dbh, const char *table);
// command: "ALTER TABLE", "UPDATE", "DROP TABLE IF EXISTS", "INSERT INTO";
// arguments may be null.
void zav_append_cmd(pbuf_t *commands, DBH *dbh, int critical, const char *command, const char *table,
                    const char *arguments);
void zav_set_version(pbuf_t *commands, DBH *dbh, const char *schema_key, int version);
// Appends the statements of the chain from version `from` to the current
// one; 0, or -1 (nothing appended) for a version the chain does not know.
int zav_build_upgrade(pbuf_t *commands, DBH *dbh, int from);
// Runs or prints one statement.
void zav_runsql(db_cmd_t *cmd, zav_runsql_t *state);

#ifdef __cplusplus
}
#endif
