/*
 * Carries out the database operations of a profile by passing each one as a request to a plugin
 * through plugin_call. db_plugin_init must succeed first: it stores a db_plugin_t in dbh->dbh,
 * holding the plugin's connection handle, and new_request copies that handle into later requests.
 * db_plugin_exec turns the plugin's rows into a dbresult_t and replaces the connection when it is
 * lost or given up. The append functions let the plugin write SQL text into the caller's buffer.
 * db_plugin_close tells the plugin to close and then drops the stored state.
 */
#include "plugin/db_plugin.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "base/charset.h"
#include "base/log.h"
#include "base/vbuf.h"

namespace {

char *dup_or_null(const char *s) { return s != nullptr ? xstrdup(s) : nullptr; }

// The port text as a number, 0 when it is not one.
int port_number(const vbuf_t *port) {
    // The whole text must be digits up to its end: "5432" gives 5432, while "5432x" stops at the x
    // and gives 0.
    const char *s = vbuf_tostring(port);
    if (s == nullptr || *s == '\0') return 0;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    return *end == '\0' ? static_cast<int>(v) : 0;
}

// A request with the profile's connection settings, copied.
pluginrequest_t *new_request(DBH *dbh, int function) {
    // value1 starts as the port; db_plugin_appendquoted and db_plugin_appendsql overwrite it with
    // their own argument, so the port reaches the plugin only in the other calls.
    pluginrequest_t *r = pluginrequest_create();
    if (r == nullptr) return nullptr;
    r->function = function;
    r->strings = pbuf_create(5, 5, nullptr);
    dbprofile_t *p = dbh->profile;
    // All settings are copied under one lock, so a request cannot mix old and new values and needs
    // no profile pointer after the unlock.
    dbprofile_lock(p);
    // The order host, dbname, username, password is what the plugin receives; db_plugin_appendid
    // adds its table name after these.
    for (const char *s : {p->host, p->dbname, p->username, p->password}) pbuf_append(r->strings, dup_or_null(s));
    r->value1 = port_number(&p->port);
    dbprofile_unlock(p);
    auto *st = static_cast<db_plugin_t *>(dbh->dbh);
    // Before the first successful init there is no state to take a handle from.
    if (st != nullptr) r->handle = st->handle;
    return r;
}

const char *profile_name(DBH *dbh) { return dbh->profile != nullptr ? dbh->profile->name : ""; }

const char *nn(const char *s) { return s != nullptr ? s : ""; }

// Drops only the local record and makes no call to the plugin. Deleting a null pointer does
// nothing, so db_plugin_init can use it on a dbh without state.
void free_state(DBH *dbh) {
    delete static_cast<db_plugin_t *>(dbh->dbh);
    dbh->dbh = nullptr;
}

// The number of elements of a returned list that are there to read.
int present(const pbuf_t *p) { return p != nullptr ? std::max(0, pbuf_size(p)) : 0; }

// The result of a statement, sized from what the plugin actually returned.
dbresult_t *make_result(DBH *dbh, pluginresponse_t *resp, int charset) {
    static const char *const fn = "db_plugin_exec";
    dbresult_t *r = dbresult_create();
    if (r == nullptr) return nullptr;
    const int from = dbprofile_charset(dbh->profile);
    const int nrows = present(resp->data);
    // The widest of the name list and the rows limits the column count. With 3 names, rows of 2
    // fields and a claimed count of 5, nfields becomes 3; a claim of 2 gives 2, and a negative
    // claim gives 0.
    int widest = present(resp->data2);
    for (int i = 0; i < nrows; i++) {
        auto *row = static_cast<db_row_t *>(pbuf_getat(resp->data, i));
        if (row != nullptr) widest = std::max(widest, present(row->fields));
    }
    // Columns beyond those claimed are dropped; claimed columns that no row
    // or name supplies are not made up.
    const int nfields = static_cast<int>(std::clamp<int64_t>(resp->value2, 0, widest));
    r->lastid = resp->value3;
    r->nfields = nfields;
    r->colnames = resp->data2;
    // The name list now belongs to the result. Clearing the pointer keeps the later
    // pluginresponse_free from reaching the same list.
    resp->data2 = nullptr;
    r->rows = nrows > 0 ? static_cast<dbrow_t *>(oqa_calloc(static_cast<size_t>(nrows), sizeof(dbrow_t))) : nullptr;
    for (int i = 0; i < nrows && r->rows != nullptr; i++) {
        xlog(XLOG_DEBUG2, "%s: copy row %d\n", fn, i);
        auto *row = static_cast<db_row_t *>(pbuf_getat(resp->data, i));
        // At least one slot is requested, so a result with no columns still gets a real row array.
        // Slots start null, and a field the plugin did not supply stays null.
        dbrow_t out = static_cast<dbrow_t>(oqa_calloc(static_cast<size_t>(std::max(nfields, 1)), sizeof(vbuf_t *)));
        r->rows[i] = out;
        // The count grows with each row, including a null one, so row numbers match the plugin's
        // list.
        r->nrows = i + 1;
        if (out == nullptr || row == nullptr) continue;
        const int have = std::min(nfields, present(row->fields));
        for (int f = 0; f < have; f++) {
            auto *v = static_cast<vbuf_t *>(pbuf_getat(row->fields, f));
            if (v == nullptr) continue;
            xlog(XLOG_DEBUG2, "%s: row %d field %d has length %d: %.*s\n", fn, i, f, vbuf_length(v), vbuf_length(v),
                 vbuf_notnull(v));
            out[f] = vbuf_create(vbuf_length(v) + 1, 64);
            // A plain copy serves when both charsets agree or the profile's is 0; otherwise the
            // text is converted from the profile's charset to the caller's.
            if (from == charset || from == 0)
                vbuf_appendbuf(out[f], v);
            else
                xstrcharset2(vbuf_notnull(v), vbuf_length(v), from, charset, out[f]);
        }
    }
    return r;
}

}  // namespace

extern "C" {

db_row_t *db_row_create(void) {
    auto *row = static_cast<db_row_t *>(oqa_calloc(1, sizeof(db_row_t)));
    // The list gets vbuf_destroy as its element free function, so db_row_free releases the fields
    // by freeing the list.
    if (row != nullptr) row->fields = pbuf_create(4, 4, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    return row;
}

void db_row_free(db_row_t *row) {
    if (row == nullptr) return;
    pbuf_free(row->fields);
    oqa_free(row);
}

// Only stores the function pointers; no connection is opened until func_init is called.
void db_plugin_register(dbprofile_t *profile) {
    if (profile == nullptr) return;
    profile->func_init = db_plugin_init;
    profile->func_close = db_plugin_close;
    profile->func_exec = db_plugin_exec;
    profile->func_appendquoted = db_plugin_appendquoted;
    profile->func_appendsql = db_plugin_appendsql;
    profile->func_appendid = db_plugin_appendid;
}

int db_plugin_init(DBH *dbh) {
    static const char *const fn = "db_plugin_init";
    xlog(XLOG_DEBUG2, "%s: enter\n", fn);
    if (dbh == nullptr || dbh->profile == nullptr) return -1;
    dbprofile_t *p = dbh->profile;
    if (p->pluginname == nullptr) {
        xlog(XLOG_ERROR, "%s: DB %s missing plugin name\n", fn, profile_name(dbh));
        return -1;
    }
    xlog(XLOG_DEBUG, "%s: %s connecting to plugin %s\n", fn, profile_name(dbh), p->pluginname);
    http_pluginconfig_t *pc = plugin_find(p->pluginname);
    if (pc == nullptr || pc->queue == nullptr) {
        xlog(XLOG_ERROR, "%s: DB %s can't find plugin %s\n", fn, profile_name(dbh), p->pluginname);
        return -1;
    }
    // The password is never logged.
    xlog(XLOG_DEBUG2, "%s: Connecting to %s@%s:%s, %s/%s\n", fn, nn(p->dbname), nn(p->host),
         vbuf_notnull(&p->port), nn(p->username), p->password != nullptr ? "***" : "");
    pluginrequest_t *req = new_request(dbh, PLUGIN_HOOK_DB_INIT);
    // On a repeated init new_request has copied the old handle; clearing it makes this a request
    // for a new connection.
    req->handle = nullptr;
    pluginresponse_t *resp = nullptr;
    int rc = plugin_call(pc, req, &resp);
    if (resp == nullptr) {
        xlog(XLOG_ERROR, "%s: could not call init function for DB profile %s, result=%d\n", fn, profile_name(dbh), rc);
        return -1;
    }
    if (resp->result != 0) {
        xlog(XLOG_ERROR, "%s: DB profile %s could not be opened, rc=%d, errno=%d, error=%s\n", fn, profile_name(dbh),
             rc, resp->errorcode, nn(resp->errormessage));
        pluginresponse_free(resp);
        return -1;
    }
    // The old state is replaced only after the plugin has accepted, so a failed init leaves an
    // existing state in place.
    free_state(dbh);
    dbh->dbh = new db_plugin_t{pc->queue, resp->handle, pc};
    dbprofile_lock(p);
    // The plugin reports its charset in value1, with 0 meaning Latin-1. make_result later converts
    // fields from the profile's charset.
    p->charset = resp->value1 != 0 ? static_cast<int>(resp->value1) : CHARCODE_LATIN1;
    dbprofile_unlock(p);
    pluginresponse_free(resp);
    return 0;
}

void db_plugin_close(DBH *dbh) {
    static const char *const fn = "db_plugin_close";
    xlog(XLOG_DEBUG2, "%s: enter\n", fn);
    if (dbh == nullptr || dbh->dbh == nullptr) return;
    auto *st = static_cast<db_plugin_t *>(dbh->dbh);
    // Built before free_state, because the request takes its handle from the state. The outcome is
    // only logged, and the state goes away even when the plugin reports an error.
    pluginrequest_t *req = new_request(dbh, PLUGIN_HOOK_DB_CLOSE);
    pluginresponse_t *resp = nullptr;
    int rc = plugin_call(st->pluginconfig, req, &resp);
    xlog(XLOG_DEBUG, "%s: close DB %s returned %d, status %d\n", fn, profile_name(dbh), rc,
         resp != nullptr ? resp->result : -1);
    pluginresponse_free(resp);
    free_state(dbh);
}

// Returns plugin_call's code, or -1 without a dbh or state. err receives the plugin's own result,
// or the call's code when there was no response; it is not set on the early returns.
int db_plugin_exec(DBH *dbh, const char *sql, int charset, int *err) {
    static const char *const fn = "db_plugin_exec";
    xlog(XLOG_DEBUG2, "%s: enter\n", fn);
    int ignored = 0;
    if (err == nullptr) err = &ignored;
    if (dbh == nullptr) return -1;
    // Cleared first, so a failed statement cannot leave an earlier result to be read as its own.
    dbh->dbresult = nullptr;
    if (dbh->dbh == nullptr) return -1;
    // A null handle marks a connection given up by an earlier statement, so a new one is opened
    // before this statement runs.
    if (static_cast<db_plugin_t *>(dbh->dbh)->handle == nullptr) {
        db_plugin_close(dbh);
        int rc = db_plugin_init(dbh);
        if (rc != 0) return rc;
    }
    bool reconnected = false;
    for (;;) {
        // Fetched again on each pass, because a reconnection deletes the old state and creates
        // another.
        auto *st = static_cast<db_plugin_t *>(dbh->dbh);
        pluginrequest_t *req = new_request(dbh, PLUGIN_HOOK_DB_EXEC);
        req->vbuf = vbuf_createbuf(sql);
        xlog(XLOG_DEBUG, "%s: %s run %s\n", fn, profile_name(dbh), sql);
        pluginresponse_t *resp = nullptr;
        int rc = plugin_call(st->pluginconfig, req, &resp);
        xlog(XLOG_DEBUG, "%s: %s exec `%s' returned %d, status %d, err %d: %s\n", fn, profile_name(dbh), sql, rc,
             resp != nullptr ? resp->result : -1, resp != nullptr ? resp->errorcode : 0,
             resp != nullptr ? nn(resp->errormessage) : "");
        // A second -3 does not enter here: it is logged below as a failure and returned to the
        // caller.
        if (rc == -3 && !reconnected) {
            // The plugin lost its connection: one reconnection per statement.
            pluginresponse_free(resp);
            reconnected = true;
            db_plugin_close(dbh);
            int orc = db_plugin_init(dbh);
            if (orc != 0) return orc;
            continue;
        }
        if (resp == nullptr) {
            // No answer in time: the plugin may still be working on this
            // connection, which must never be used by two calls at once.
            // It is left to that call, and the next statement opens another.
            st->handle = nullptr;
        }
        *err = resp != nullptr ? resp->result : rc;
        if (rc != 0)
            xlog(XLOG_ERROR, "%s: %s statement failed, rc=%d, errno=%d, error=%s\n", fn, profile_name(dbh), rc,
                 resp != nullptr ? resp->errorcode : 0, resp != nullptr ? nn(resp->errormessage) : "no answer");
        if (rc == 0 && resp != nullptr) {
            // The plugin may hand back a different handle for later calls; null keeps the current
            // one.
            if (resp->handle != nullptr) st->handle = resp->handle;
            xlog(XLOG_DEBUG, "%s: %s returned %d, status %d, %d rows with %d cols\n", fn, profile_name(dbh), rc,
                 resp->result, static_cast<int>(resp->value1), static_cast<int>(resp->value2));
            dbh->dbresult = make_result(dbh, resp, charset);
        }
        pluginresponse_free(resp);
        return rc;
    }
}

void db_plugin_appendquoted(DBH *dbh, vbuf_t *dest, const zrp_option_t *option, int valuetype) {
    xlog(XLOG_DEBUG2, "%s: enter\n", "db_plugin_appendquoted");
    if (dbh == nullptr || dbh->dbh == nullptr) return;
    auto *st = static_cast<db_plugin_t *>(dbh->dbh);
    pluginrequest_t *req = new_request(dbh, PLUGIN_HOOK_DB_APPENDQUOTED);
    req->option = const_cast<zrp_option_t *>(option);
    req->value1 = valuetype;
    // The plugin writes straight into the caller's buffer, so no response is requested.
    req->vbuf = dest;
    plugin_call(st->pluginconfig, req, nullptr);
}

// Returns 1 only when the plugin has this function and its call returned 0. Every other case gives
// 0, which tells the caller that the plugin did not supply the SQL.
int db_plugin_appendsql(DBH *dbh, vbuf_t *dest, int sqlword) {
    xlog(XLOG_DEBUG2, "%s: enter\n", "db_plugin_appendsql");
    if (dbh == nullptr || dbh->dbh == nullptr) return 0;
    auto *st = static_cast<db_plugin_t *>(dbh->dbh);
    if (plugin_get_c_function(st->plugin, PLUGIN_HOOK_DB_APPENDSQL) == nullptr) return 0;
    pluginrequest_t *req = new_request(dbh, PLUGIN_HOOK_DB_APPENDSQL);
    req->value1 = sqlword;
    req->vbuf = dest;
    return plugin_call(st->pluginconfig, req, nullptr) == 0 ? 1 : 0;
}

void db_plugin_appendid(DBH *dbh, vbuf_t *dest, const char *tablename) {
    xlog(XLOG_DEBUG2, "%s: enter\n", "db_plugin_appendid");
    if (dbh == nullptr || dbh->dbh == nullptr) return;
    auto *st = static_cast<db_plugin_t *>(dbh->dbh);
    if (plugin_get_c_function(st->plugin, PLUGIN_HOOK_DB_APPENDID) == nullptr) return;
    // Placed after the check for the plugin's function, so dest stays unchanged when the plugin
    // has none.
    db_appendtablename(dest, "");
    pluginrequest_t *req = new_request(dbh, PLUGIN_HOOK_DB_APPENDID);
    pbuf_append(req->strings, dup_or_null(tablename));
    req->vbuf = dest;
    plugin_call(st->pluginconfig, req, nullptr);
}

}  // extern "C"
