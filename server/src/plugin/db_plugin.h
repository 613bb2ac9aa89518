// The plugin database driver: a database profile whose DB section names a
// PLUGIN is served by that plugin's db_init, db_close, db_exec,
// db_appendquoted, db_appendsql and db_appendid functions (hooks 20 to 25),
// called through plugin_call like every other plugin hook.  The plugin keeps
// its own connection behind an opaque handle that the driver stores in the
// connection handle and hands back on every call.
//
// Each request carries copies of the profile's host, database, user and
// password (strings 0 to 3) and its port as a number (value1), so that a
// plugin that answers after its caller gave up never reads freed settings.
// A statement's result is sized from the rows and fields the plugin
// actually returned, never from the counts it claims.
//
// Thread-safety: the calls run on the thread that holds the connection
// handle and wait for the plugin's answer (at most PLUGIN_TIMEOUT seconds);
// a plugin that does not answer in time makes the call fail (17).
#pragma once

#include "base/pbuf.h"
#include "plugin/plugin.h"
#include "store/db.h"

// The driver state kept in a handle's connection field.
typedef struct db_plugin_t {
    pluginq_t *plugin;
    void *handle;  // the plugin's connection handle
    http_pluginconfig_t *pluginconfig;
} db_plugin_t;

// One row a plugin returns: fields are text buffers (vbuf_destroy); a null
// element is an SQL NULL.
typedef struct db_row_t {
    pbuf_t *fields;
} db_row_t;

extern "C" {
// Exported for plugins, which build their rows with them.
db_row_t *db_row_create(void);
void db_row_free(db_row_t *row);

// Sets the six operations of a profile; null is ignored.
void db_plugin_register(dbprofile_t *profile);

int db_plugin_init(DBH *dbh);
void db_plugin_close(DBH *dbh);
int db_plugin_exec(DBH *dbh, const char *sql, int charset, int *err);
void db_plugin_appendquoted(DBH *dbh, vbuf_t *dest, const zrp_option_t *option, int valuetype);
int db_plugin_appendsql(DBH *dbh, vbuf_t *dest, int sqlword);
void db_plugin_appendid(DBH *dbh, vbuf_t *dest, const char *tablename);
}
