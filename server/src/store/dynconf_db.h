// Database-held configuration: connectors, plugins, address-translation
// pools and general keys kept in the "cfg_" tables of the global database
// profile (DBPROFILE), exported into ordinary configuration files and read
// into the configuration object that already holds "server.cfg".
//
// Export (dynconf_load_from_db): the newest `updated` of the tables names a
// directory under "<base>/dbconfig" ("YYYY-MM-DD_hh:mm:ss", local time).  A
// directory of that name is complete by construction: the files are written
// into a hidden scratch directory that is renamed to the stamp only once all
// four files were written, so a failed export never leaves a partial
// configuration for the next refresh to pick up.  Directories are 0700 and
// files 0600: they hold account passwords and the plugin library paths that
// the server loads as code.
//
// Read (dynconf_read_dbconfig): every "*.cfg" of the stamped directory, or
// of "lastok" when there is no stamp or its directory cannot be opened.
// After the configuration applied, dynconf_update_lastok points "lastok" at
// the stamp and dynconf3_update_dbconfig records it in the zavsystem table; after a failure
// dynconf_remove_current drops the "current" link.
//
// Import (dynconf_init_dbconfig, run mode --initdbconfig): copies the
// CONNECTOR, PLUGIN and SATPOOL sections of a configuration into the tables,
// each connector in its own transaction.  Log levels and TLS versions are
// written as their names, so that they read back as the same values.
//
// Every table name carries the TABLE_PREFIX and every value goes through the
// profile's quoting.
//
// Thread-safety: run on the thread that loads the configuration; each call
// takes one handle of the global profile and gives it back.
#pragma once

#include "base/vbuf.h"
#include "model/dynconf3.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DBH;

// The state of one import.
typedef struct import_info_t {
    int nconnectors;
    int nplugins;
    int nsatpools;
    int nfailed;       // sections that could not be written
    struct DBH *dbh;
    int i;             // next keyorder within a connector
    long id;           // the row being written
    int keyorder;
    vbuf_t *sql;
    const char *prefix;  // base directory + "/"
} import_info_t;

// Exports the tables; tmbuf receives the directory name (empty when the
// tables hold no dated rows, and after any failure).  0; 14 without a
// global profile or when a table cannot be read; -1 when a directory or file
// cannot be written or a query fails.
int dynconf_load_from_db(vbuf_t *tmbuf);
// Reads the export named by tmbuf (or "lastok") into conf.  0, or the
// failing parse's result, or -1 when neither directory opens.
int dynconf_read_dbconfig(dynconf3_t *conf, vbuf_t *tmbuf);
// Points "lastok" at tmbuf.
void dynconf_update_lastok(const vbuf_t *tmbuf);
void dynconf_remove_current(void);
// Records tmbuf as the last directory that applied ("dbconfig_lastok", with
// "_" and the node id when it is above 0).
void dynconf3_update_dbconfig(const dynconf3_t *conf, const vbuf_t *tmbuf);
// Copies the sections into the tables.  0 when every section was written,
// 1 when any failed or there is no global profile.
int dynconf_init_dbconfig(dynconf3_t *conf);

#ifdef __cplusplus
}
#endif
