// Database profiles, their handle pools, the quoting calls and the database
// log.
#include "store/db.h"

#include <time.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/log.h"
#include "base/profiling.h"
#include "base/url.h"
#include "base/xtime.h"
#include "store/dbsql.h"

// Does not own the profile. dbprofile_free clears it when the profile it points to is freed, and
// db_destroy resets it and the schema to these starting values.
dbprofile_t *globalprofile = nullptr;
int globalprofile_schema = -1;

namespace {

// Created on first use by db_createall or db_reloadall. The buffer owns its profiles, so a pointer
// got from db_findprofile is good only until db_destroy.
pbuf_t *dbs = nullptr;         // dbprofile_t, owned (dbprofile_free)
pbuf_t *registrars = nullptr;  // db_registrar_entry_t, owned
vbuf_t tableprefix;
db_registrar_t plugin_registrar = nullptr;
struct service_t *(*service_finder)(const char *) = nullptr;

// The profile names for log rotation, which walks them under the log lock:
// kept apart so that the walker takes a lock nobody holds while logging.
std::mutex names_lock;
std::vector<std::string> profile_names;
// Set only once the log has accepted the walker, so db_createall tries again after a failure. It
// stays set across db_destroy, which keeps a later db_createall from adding the walker twice.
bool walker_registered = false;

void rotate_walker(log_rotate_add_t add, void *ctx, void *) {
    std::lock_guard<std::mutex> g(names_lock);
    for (const std::string &n : profile_names) add(XLOG_FAC_DB, n.c_str(), ctx);
}

const char *nn(const char *s) { return s != nullptr ? s : ""; }

// A heap copy of the text, or null for an empty one.
char *nonempty_copy(const vbuf_t *v) { return vbuf_length(v) > 0 ? xstrdup(vbuf_tostring(v)) : nullptr; }

// Takes ownership of value, which may be null to clear the field. The old text is freed first, so
// value must not be the field's own string or point into it.
void replace(char **field, char *value) {
    oqa_free(*field);
    *field = value;
}

// The caller owns the returned text and frees it with oqa_free. It is null when the section lacks
// the key, and callers use that to tell an unset key from a set one.
char *section_text(const conf_section_t *section, conf_name_t key) {
    vbuf_t *buf = nullptr;
    char *s = dynconf3_section_get_string_value_or(section, key, nullptr, &buf);
    vbuf_destroy(buf);
    return s;
}

// Profile "main" gives "db.main". db_createone creates the pool under this name and dbprofile_free
// removes it by the same one, so both must go through here.
std::string pool_name(const char *profile) { return std::string("db.") + profile; }

void url_free_element(void *u) { url_free(static_cast<url_t *>(u)); }

// ---- handles ----------------------------------------------------------

void dbh_init(DBH *dbh) {
    dbprofile_t *p = dbh->profile;
    // A failed open does not lose the handle: dbh_create still returns it to the pool in the error
    // state, and db_exec tries func_init again before the next statement.
    if (p->func_init != nullptr && p->func_init(dbh) != 0) {
        xlog(XLOG_ERROR, "%s: Init failed, profile=%s, dbtype=%s\n", "dbh_init", nn(p->name), nn(p->dbtype));
        dbh->state = DB_STATE_ERROR;
        return;
    }
    dbh->state = DB_STATE_BOUND;
    int cs = dbprofile_charset(p);
    if (cs != CHARCODE_UNKNOWN && cs != CHARCODE_LATIN1 && cs != CHARCODE_UTF8)
        xlog(XLOG_DEBUG, "%s: Database profile %s has strange charset %d\n", "dbh_init", nn(p->name), cs);
}

// The pool's creator; runs under the pool lock.
resource_t dbh_create(void *arg) {
    auto *p = static_cast<dbprofile_t *>(arg);
    if (p->dbtype == nullptr && p->pluginname == nullptr) {
        xlog(XLOG_ERROR, "%s: No database type, profile %s\n", "dbh_create", nn(p->name));
        return nullptr;
    }
    // Zeroed memory matters here: before_exec, dbresult and flags have to start out empty.
    auto *dbh = static_cast<DBH *>(oqa_calloc(1, sizeof(DBH)));
    if (dbh == nullptr) return nullptr;
    dbh->lock = mutex_create2();
    if (dbh->lock == nullptr) {
        oqa_free(dbh);
        return nullptr;
    }
    dbh->profile = p;
    // The creator runs with the pool lock held, hence the locked variant of the size call. The
    // number ends up in the database log beside the profile name, as in "(main,2)", to tell the
    // handles apart.
    dbh->instance = pool_size_locked(p->dbhs);
    dbh->state = DB_STATE_CLOSED;
    dbh_init(dbh);
    return dbh;
}

void db_close(DBH *dbh) {
    // The driver closes its connection while the handle's lock still exists. The handle itself is
    // freed by the caller, dbh_free.
    if (dbh->profile != nullptr && dbh->profile->func_close != nullptr) dbh->profile->func_close(dbh);
    mutex_destroy(dbh->lock);
    dbh->lock = nullptr;
}

void dbh_free(resource_t r) {
    auto *dbh = static_cast<DBH *>(r);
    if (dbh == nullptr) return;
    db_close(dbh);
    oqa_free(dbh);
}

void dbh_flag_reopen(void *element, void *) {
    auto *dbh = static_cast<DBH *>(element);
    // Only marks the handle, under its own lock. The connection is not touched here, so a reload
    // does not close it under a running statement.
    mutex_guard l(&dbh->lock->mutex);
    dbh->flags |= DBH_FLAG_REOPEN;
}

// ---- profiles ---------------------------------------------------------

void dbprofile_free(void *element) {
    auto *p = static_cast<dbprofile_t *>(element);
    if (p == nullptr) return;
    // The pool goes before everything else. Its name is built from p->name, and its handles are
    // released through dbh_free, which reads func_close from this profile.
    if (p->dbhs != nullptr) pools_remove(pool_name(p->name).c_str());
    pbuf_free(p->addresses);
    vbuf_freeptr(&p->port);
    mutex_destroy(p->lock);
    for (char *s : {p->dbtype, p->name, p->host, p->dbname, p->username, p->password, p->socket, p->pluginname,
                    p->credit_service_name})
        oqa_free(s);
    // Keeps the global pointer from outliving the profile it names.
    if (globalprofile == p) globalprofile = nullptr;
    oqa_free(p);
}

// Reads the settings a reload may change; the caller holds the profile lock.
void dbprofile_set_reloadable_fields(dbprofile_t *p, const conf_section_t *section) {
    // A reload frees the old addresses and strings here, so whoever reads them must hold the
    // profile lock or work on a copy made under it, as db_get_credit_service does.
    pbuf_free(p->addresses);
    p->addresses = pbuf_create(4, 4, url_free_element);
    replace(&p->host, section_text(section, CONF_DB_HOST));
    replace(&p->dbname, section_text(section, CONF_DB_DBNAME));
    replace(&p->username, section_text(section, CONF_DB_USERNAME));
    replace(&p->password, section_text(section, CONF_DB_PASSWORD));
    replace(&p->socket, section_text(section, CONF_DB_SOCKET));
    replace(&p->credit_service_name, section_text(section, CONF_DB_CREDIT_SERVICE));
    vbuf_init(&p->port);
    vbuf_appendint(&p->port, dynconf3_section_get_long_value(section, CONF_DB_PORT, 3306));
    // The configured host becomes the first entry of the address list. Host "db1" with port 3306
    // gives "db1:3306", and "::1" gives "[::1]:3306"; a host already starting with a bracket is
    // left as it is.
    if (p->host != nullptr) {
        // An IPv6 literal needs brackets to keep its colons apart from the port.
        bool v6 = strchr(p->host, ':') != nullptr && p->host[0] != '[';
        // Appended piece by piece: GCC 12 at -O3 misreads `"[" + std::string` as an
        // overlapping copy (-Wrestrict).
        std::string text;
        if (v6) text += '[';
        text += p->host;
        if (v6) text += ']';
        text += ':';
        text += vbuf_tostring(&p->port);
        url_t *u = url_create(text.c_str());
        if (u != nullptr) pbuf_append(p->addresses, u);
    }
    // Appended after the entry made from the host, so the host and port pair keeps the first place
    // when both forms are configured.
    dynconf3_section_append_pbuf(section, CONF_DB_ADDRESS, CONF_TYPE_ADDRESS, p->addresses);
    // An explicit host wins over the address list. Only without one do the single fields below get
    // filled from the first address, and with no address either the host stays null.
    if (p->host != nullptr || pbuf_size(p->addresses) == 0) return;
    auto *first = static_cast<url_t *>(pbuf_getat(p->addresses, 0));
    // An address may stand for several alternatives; the first of them supplies the fields.
    if (url_alternatives(first) > 0) first = static_cast<url_t *>(pbuf_getat(first->alternatives, 0));
    replace(&p->host, xstrdup(vbuf_tostring(&first->host)));
    // Host and port are taken from the address whatever the section said, while user name and
    // password replace the configured ones only when the address carries them.
    vbuf_init(&p->port);
    vbuf_appendbuf(&p->port, &first->port);
    if (vbuf_length(&first->username) > 0) replace(&p->username, nonempty_copy(&first->username));
    if (vbuf_length(&first->password) > 0) replace(&p->password, nonempty_copy(&first->password));
    // The path without its slash is the database name: "/zav" has length 4 and gives "zav". A bare
    // "/" names no database, so the configured name is kept and the path is emptied.
    if (vbuf_length(&first->path) > 1) {
        replace(&p->dbname, xstrdup(vbuf_tostring(&first->path) + 1));
    } else if (vbuf_strcmp(&first->path, "/") == 0) {
        vbuf_init(&first->path);
    }
}

// The match is exact and case sensitive, and the first entry registered for a type wins. Null or
// empty types find nothing.
db_registrar_entry_t *find_registrar(const char *dbtype) {
    if (dbtype == nullptr || *dbtype == '\0') return nullptr;
    for (int i = 0; i < pbuf_size(registrars); i++) {
        auto *e = static_cast<db_registrar_entry_t *>(pbuf_getat(registrars, i));
        if (e != nullptr && e->dbtype != nullptr && strcmp(e->dbtype, dbtype) == 0) return e;
    }
    return nullptr;
}

void remember_name(const char *name) {
    // Nothing may be logged while this lock is held. Rotation takes the log lock first and this
    // one second, so logging here would take them in the reverse order and could deadlock.
    std::lock_guard<std::mutex> g(names_lock);
    profile_names.emplace_back(name);
}

void db_createone(const char *name, conf_section_t *section, void *arg) {
    static const char fn[] = "db_createone";
    // The callback returns nothing, so failures travel through info->rc. It is only ever set to -1
    // here, which means a later section that succeeds does not hide an earlier failure.
    auto *info = static_cast<db_createone_info_t *>(arg);
    xlog(XLOG_DEBUG2, "%s: profile `%s'\n", fn, name);
    long instances = dynconf3_section_get_long_value(section, CONF_DB_INSTANCES, 1);
    // Zero instances is the way to switch a profile off: it is not registered, and rc stays
    // unchanged because this is no error.
    if (instances == 0) {
        xlog(XLOG_DEBUG, "%s: No instances for %s, skipping...\n", fn, name);
        return;
    }
    char *plugin = section_text(section, CONF_DB_PLUGIN);
    char *type = section_text(section, CONF_DB_TYPE);
    db_registrar_entry_t *reg = nullptr;
    if (plugin == nullptr && type == nullptr) {
        // A plugin alone does not get past the next test: the type must be registered as well,
        // because its entry supplies p->type further down.
        xlog(XLOG_ERROR, "%s: Missing database type for profile %s\n", fn, name);
    } else if ((reg = find_registrar(type)) == nullptr) {
        xlog(XLOG_ERROR, "%s: Unrecognized database type `%s' for profile `%s'\n", fn, nn(type), name);
    } else if (plugin != nullptr && plugin_registrar == nullptr) {
        xlog(XLOG_ERROR, "%s: No plugin database driver for profile `%s' (plugin `%s')\n", fn, name, plugin);
        // Clearing reg sends this case through the common failure exit below.
        reg = nullptr;
    }
    // Until they are stored in the profile, plugin and type belong to this function, so each early
    // exit from here on has to free both.
    if (reg == nullptr) {
        oqa_free(plugin);
        oqa_free(type);
        info->rc = -1;
        return;
    }
    auto *p = static_cast<dbprofile_t *>(oqa_calloc(1, sizeof(dbprofile_t)));
    // One test covers both allocations: lock is null when either the profile or the mutex could
    // not be made.
    mutex_t *lock = p != nullptr ? mutex_create2() : nullptr;
    if (lock == nullptr) {
        oqa_free(p);
        oqa_free(plugin);
        oqa_free(type);
        info->rc = -1;
        return;
    }
    p->lock = lock;
    p->instances = static_cast<int>(instances);
    p->dbtype = type;
    p->name = xstrdup(name);
    vbuf_init0(&p->port);
    {
        // dbprofile_set_reloadable_fields expects the lock to be held, even though no lookup can
        // find the profile yet.
        mutex_guard l(&p->lock->mutex);
        dbprofile_set_reloadable_fields(p, section);
        p->pluginname = plugin;
        // The profile itself is the creator's argument; this is how dbh_create learns which
        // profile a new handle belongs to.
        p->dbhs = pool_create(pool_name(name).c_str(), p->instances, dbh_create, p, dbh_free);
    }
    p->type = static_cast<db_type_t>(reg->type);
    // The driver hooks (func_init, func_exec and the others) are still null from the calloc when a
    // registrar gets the profile. The plugin registrar takes precedence over the one of the type,
    // and the two are not both run.
    if (p->pluginname != nullptr)
        plugin_registrar(p);
    else if (reg->registrar != nullptr)
        reg->registrar(p);
    // Appended last, so db_findprofile does not return a profile whose registrar has not run.
    pbuf_append(dbs, p);
    remember_name(name);
}

void db_reload_one(const char *name, conf_section_t *section, void *arg) {
    static const char fn[] = "db_reload_one";
    xlog(XLOG_DEBUG, "%s: enter for profile `%s'\n", fn, name);
    dbprofile_t *p = db_findprofile(name);
    xlog(XLOG_DEBUG2, "%s: current profile `%s' at %p\n", fn, name, static_cast<void *>(p));
    // A section that is new since the start is created like any other, unless it asks for no
    // instances. Known profiles keep their type, plugin, driver hooks and pool; only the instance
    // count and the reloadable fields change.
    if (p == nullptr) {
        if (dynconf3_section_get_long_value(section, CONF_DB_INSTANCES, 1) > 0) db_createone(name, section, arg);
        return;
    }
    p->instances = static_cast<int>(dynconf3_section_get_long_value(section, CONF_DB_INSTANCES, 1));
    xlog(XLOG_DEBUG2, "%s: profile %s now has %d instances\n", fn, name, p->instances);
    {
        mutex_guard l(&p->lock->mutex);
        dbprofile_set_reloadable_fields(p, section);
    }
    // Flagged after the new settings are in place, so a handle that reopens because of the flag
    // reads the new host and login and not the old ones. The profile lock is already released
    // here.
    dbprofile_foreach_instance(p, dbh_flag_reopen, nullptr);
}

// The database log's summary of a result.
void append_summary(vbuf_t *v, const dbresult_t *r) {
    // A result without rows or insert id stays on one line, for example: result: { "returncode":
    // "0" }. Otherwise the parts are put on lines of their own.
    bool nl = r->nrows > 0 || r->lastid > 0;
    const char *sep = nl ? "\n" : " ";
    vbuf_append(v, "result: {");
    if (nl) vbuf_append(v, "\n");
    vbuf_append(v, " \"returncode\": \"");
    vbuf_appendint(v, r->err);
    vbuf_append(v, "\"");
    if (r->lastid > 0) {
        vbuf_append(v, sep);
        vbuf_append(v, " \"insertid\": \"");
        vbuf_appendint64(v, r->lastid);
        vbuf_append(v, "\"");
    }
    if (r->nrows > 0) {
        vbuf_append(v, ",\n \"nrows\": \"");
        vbuf_appendint(v, r->nrows);
        vbuf_append(v, "\",\n \"rows\": [");
        for (int i = 0; i < r->nrows; i++) {
            if (i > 0) vbuf_append(v, ",");
            vbuf_append(v, "\n  {");
            const dbrow_t row = r->rows != nullptr ? r->rows[i] : nullptr;
            bool first = true;
            bool after_secret_key = false;
            for (int f = 0; f < r->nfields; f++) {
                auto *col = static_cast<const char *>(pbuf_getat(r->colnames, f));
                const vbuf_t *val = row != nullptr ? row[f] : nullptr;
                // Some results hold a setting's name in one field and its value in the next. When
                // a field's value is a secret keyword, the field after it is masked, although its
                // column name gives nothing away.
                bool secret_key = val != nullptr && dbsql_is_secret_keyword(vbuf_tostring(val), vbuf_length(val));
                bool mask = after_secret_key;
                // Updated before unnamed columns are skipped, so the pairing follows the field
                // order and not what gets printed.
                after_secret_key = secret_key;
                if (col == nullptr) continue;
                if (!first) vbuf_append(v, ",");
                first = false;
                vbuf_append(v, "\n   \"");
                vbuf_append(v, col);
                vbuf_append(v, "\": \"");
                // Masked either because the previous field named a secret or because the column
                // itself does. A null value prints as an empty string.
                if (val != nullptr && (mask || dbsql_is_secret_name(col, -1)))
                    vbuf_append(v, "***");
                else if (val != nullptr)
                    vbuf_appendescaped2(v, vbuf_tostring(val), vbuf_length(val), '\\', "\"");
                vbuf_append(v, "\"");
            }
            vbuf_append(v, "\n  }");
        }
        vbuf_append(v, "\n ]");
    }
    vbuf_append(v, sep);
    vbuf_append(v, "}");
}

}  // namespace

extern "C" {

// ---- handles ----------------------------------------------------------

DBH *dbh_fetch(dbprofile_t *profile) {
    if (profile == nullptr) return nullptr;
    return static_cast<DBH *>(pool_fetch(profile->dbhs));
}

void dbh_release(DBH *dbh) {
    if (dbh == nullptr) return;
    // Drops the pointer without freeing the result. db_fetch_sql2 depends on this: it hands the
    // result to its caller after the handle has gone back to the pool.
    dbh->dbresult = nullptr;
    pool_release(dbh->profile->dbhs, dbh);
}

int db_exec(DBH *dbh, const char *sql, int charset, int *err) {
    static const char fn[] = "db_exec";
    int ignored = 0;
    if (err == nullptr) err = &ignored;
    *err = 0;
    // An earlier result is forgotten, not freed, so its owner must have kept the pointer. Clearing
    // it also ensures that a result found afterwards comes from this statement.
    if (dbh != nullptr) dbh->dbresult = nullptr;
    if (dbh == nullptr || sql == nullptr) {
        xlog(XLOG_ERROR, "db_exec: Invalid argument\n");
        return -1;
    }
    // Taken off the handle whether or not the statement goes out.
    void (*const before)(void *) = dbh->before_exec;
    void *const before_arg = dbh->before_exec_arg;
    dbh->before_exec = nullptr;
    dbh->before_exec_arg = nullptr;
    dbprofile_t *p = dbh->profile;
    if (p->func_exec == nullptr) {
        xlog(XLOG_ERROR, "db_exec: No implementation available\n");
        return -1;
    }
    profiling_t prof{};
    profiling_start(&prof);
    // Second chance for a handle whose open failed in dbh_init or in an earlier call. If it fails
    // again the state stays at error, and the next statement tries once more.
    if (dbh->state == DB_STATE_ERROR && p->func_init != nullptr) {
        if (p->func_init(dbh) == -1) {
            xlog(XLOG_ERROR, "db_exec: Could not reopen database.\n");
            return -1;
        }
        dbh->state = DB_STATE_BOUND;
    }
    // The log lines and the profiling record get this masked copy; the original text goes to the
    // driver alone.
    vbuf_t shown;
    vbuf_init0(&shown);
    dbsql_append_masked(&shown, sql, -1);
    xlog(XLOG_DEBUG2, "%s: Running via backend: %s\n", fn, vbuf_tostring(&shown));
    xlog_cb2(nullptr, nullptr, p->name, XLOG_FAC_DB | XLOG_INFO, "(%s,%d) %s\n", p->name, dbh->instance,
             vbuf_tostring(&shown));
    // Placed after the last early return, so a missing driver or a failed reopen does not trigger
    // the hook. The statement itself may still fail afterwards.
    if (before != nullptr) before(before_arg);
    int rc = p->func_exec(dbh, sql, charset, err);
    if (dbh->dbresult != nullptr) {
        vbuf_t summary;
        vbuf_init0(&summary);
        append_summary(&summary, dbh->dbresult);
        xlog_cb2(nullptr, nullptr, p->name, XLOG_FAC_DB | XLOG_INFO, "(%s,%d) %s\n", p->name, dbh->instance,
                 vbuf_tostring(&summary));
        vbuf_freeptr(&summary);
    }
    profiling_complete(&prof, &shown);
    vbuf_freeptr(&shown);
    return rc;
}

dbresult_t *dbh_fetch_sql(DBH *dbh, const char *sql, int charset) {
    if (dbh == nullptr || sql == nullptr || *sql == '\0') return nullptr;
    vbuf_t converted;
    vbuf_init0(&converted);
    const char *run = sql;
    // CHARCODE_LATIN1 text is sent byte for byte; text in another charset is first converted to
    // the profile's charset.
    if (charset != CHARCODE_LATIN1) {
        xstrcharset2(sql, static_cast<int>(strlen(sql)), charset, dbprofile_charset(dbh->profile), &converted);
        run = vbuf_tostring(&converted);
    }
    int err = 0;
    db_exec(dbh, run, charset, &err);
    // Freed only after db_exec, because run may point into this buffer.
    vbuf_freeptr(&converted);
    // The result also stays on the handle until the next statement or dbh_release, but freeing it
    // is up to the caller. Null means the driver left no result.
    dbresult_t *r = dbh->dbresult;
    if (r != nullptr) r->err = err;
    return r;
}

void dbh_run_sql(DBH *dbh, const char *sql) {
    dbresult_t *r = dbh_fetch_sql(dbh, sql, CHARCODE_LATIN1);
    if (r != nullptr) {
        // Taken off the handle before it is freed, so the handle does not keep a dangling pointer.
        dbh->dbresult = nullptr;
        dbresult_free(r);
    }
}

dbresult_t *db_fetch_sql2(dbprofile_t *profile, const char *sql, int charset) {
    if (sql == nullptr || *sql == '\0') return nullptr;
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr) return nullptr;
    // The result outlives the handle, and the caller frees it with dbresult_free.
    dbresult_t *r = dbh_fetch_sql(dbh, sql, charset);
    dbh_release(dbh);
    return r;
}

dbresult_t *db_fetch_sql(dbprofile_t *profile, const char *sql) {
    return db_fetch_sql2(profile, sql, CHARCODE_LATIN1);
}

int db_run_sql(dbprofile_t *profile, const char *sql) {
    dbresult_t *r = db_fetch_sql(profile, sql);
    // Zero tells only that a result came back; the driver's error code in r->err is not looked at
    // here.
    if (r == nullptr) return -1;
    dbresult_free(r);
    return 0;
}

// ---- building SQL text -------------------------------------------------

void db_appendtablename(vbuf_t *vbuf, const char *name) {
    // With prefix "zav_", the name "user" becomes "zav_user". The prefix is set by db_createall
    // and is empty before that; neither part is quoted or escaped.
    vbuf_appendbuf(vbuf, &tableprefix);
    vbuf_append(vbuf, name);
}

void db_append_quoted_option(vbuf_t *vbuf, const zrp_option_t *option, int valuetype) {
    switch (valuetype) {
        case ZRP_TYPE_INT:
            vbuf_appendint(vbuf, zrp_option_getint(option, 0));
            break;
        case ZRP_TYPE_INT64:
            vbuf_appendint64(vbuf, zrp_option_getint64(option, 0));
            break;
        case ZRP_TYPE_STRING: {
            int len = 0;
            const char *s = zrp_option_get2(option, &len);
            vbuf_appendbyte(vbuf, '\'');
            vbuf_appendescaped2(vbuf, s, len, '\\', "'");
            vbuf_appendbyte(vbuf, '\'');
            break;
        }
        case ZRP_TYPE_TIME: {
            // Written as local time of the server process, so the text depends on its time zone.
            time_t t = zrp_option_gettime(option, 0);
            struct tm tm {};
            localtime_r(&t, &tm);
            vbuf_appendbyte(vbuf, '\'');
            vbuf_appendtm(vbuf, &tm, ' ');
            vbuf_appendbyte(vbuf, '\'');
            break;
        }
        // An unlisted type appends nothing, which leaves a gap in the statement being built.
        default:
            break;
    }
}

void db_appendquoted(DBH *dbh, vbuf_t *vbuf, const zrp_option_t *option, int valuetype) {
    // A missing or deleted option becomes NULL for strings and 0 for the other types, times
    // included. This is decided before the driver is asked, so its hook does not see such options.
    if (option == nullptr || zrp_option_isdeleted(option)) {
        vbuf_append(vbuf, valuetype == ZRP_TYPE_STRING ? "NULL" : "0");
        return;
    }
    if (dbh != nullptr && dbh->profile != nullptr && dbh->profile->func_appendquoted != nullptr)
        dbh->profile->func_appendquoted(dbh, vbuf, option, valuetype);
    else
        db_append_quoted_option(vbuf, option, valuetype);
}

void db_appendstring2(DBH *dbh, vbuf_t *vbuf, const char *str, int len) {
    // A null string appends nothing at all, not even NULL as db_appendquoted does for a null
    // option, so callers must deal with null themselves where SQL needs a value.
    if (str == nullptr) return;
    zrp_option_t option;
    zrp_option_init_string(&option, 0, str, len < 0 ? static_cast<int>(strlen(str)) : len);
    db_appendquoted(dbh, vbuf, &option, ZRP_TYPE_STRING);
    zrp_option_clear(&option);
}

void db_appendstring(DBH *dbh, vbuf_t *vbuf, const char *str) { db_appendstring2(dbh, vbuf, str, -1); }

void db_appendsql(DBH *dbh, vbuf_t *vbuf, int sqlword) {
    // The driver's hook returns 1 when it has written the word itself; with another answer the
    // default spelling below is used.
    if (dbh != nullptr && dbh->profile->func_appendsql != nullptr &&
        dbh->profile->func_appendsql(dbh, vbuf, sqlword) == 1)
        return;
    switch (sqlword) {
        case DB_SQL_DESCRIBE:
            vbuf_append(vbuf, "DESCRIBE");
            break;
        case DB_SQL_DATETIME:
            vbuf_append(vbuf, "DATETIME");
            break;
        case DB_SQL_VARCHAR:
            vbuf_append(vbuf, "VARCHAR");
            break;
        default:
            break;
    }
}

void db_appendid(DBH *dbh, vbuf_t *vbuf, const char *tablename) {
    // There is no default: without a handle or a driver hook the buffer is left unchanged.
    if (dbh != nullptr && dbh->profile->func_appendid != nullptr) dbh->profile->func_appendid(dbh, vbuf, tablename);
}

// ---- registry ------------------------------------------------------------

void db_add_registrar(int type, const char *dbtype, db_registrar_t registrar) {
    // The list has no free function, so db_clear_registrars releases each entry itself.
    if (registrars == nullptr) registrars = pbuf_create(4, 4, nullptr);
    auto *e = static_cast<db_registrar_entry_t *>(oqa_calloc(1, sizeof(db_registrar_entry_t)));
    if (e == nullptr) return;
    e->type = type;
    e->dbtype = xstrdup(dbtype);
    e->registrar = registrar;
    if (pbuf_append(registrars, e) != 0) {
        oqa_free(e->dbtype);
        oqa_free(e);
    }
}

void db_clear_registrars(void) {
    // Detached first, so a registrar called below does not find a half-freed list.
    pbuf_t *all = registrars;
    registrars = nullptr;
    for (int i = 0; i < pbuf_size(all); i++) {
        auto *e = static_cast<db_registrar_entry_t *>(pbuf_getat(all, i));
        if (e == nullptr) continue;
        // A null profile is the sign that the driver is being dropped, so every registrar has to
        // accept null.
        if (e->registrar != nullptr) e->registrar(nullptr);
        oqa_free(e->dbtype);
    }
    pbuf_free(all);
}

// Must be set before the configuration is read: db_createone rejects a plugin profile while it is
// null.
void db_set_plugin_registrar(db_registrar_t registrar) { plugin_registrar = registrar; }

void db_set_service_finder(struct service_t *(*finder)(const char *name)) { service_finder = finder; }

int db_createall(dynconf3_t *conf) {
    static const char fn[] = "db_createall";
    xlog(XLOG_DEBUG2, "%s: enter\n", fn);
    vbuf_t *prefix = nullptr;
    dynconf3_get_string_value(conf, CONF_TABLE_PREFIX, &prefix);
    vbuf_init(&tableprefix);
    vbuf_appendbuf(&tableprefix, prefix);
    vbuf_destroy(prefix);
    if (dbs == nullptr) dbs = pbuf_create(4, 4, dbprofile_free);
    if (!walker_registered) walker_registered = log_add_rotate_walker(rotate_walker, nullptr) == 0;
    db_createone_info_t info{0, conf};
    dynconf3_foreach_section(conf, CONF_SECTION_DB, db_createone, &info);
    xlog(XLOG_DEBUG2, "%s: registered %d database profiles\n", fn, pbuf_size(dbs));
    // It is -1 when at least one section failed; the profiles that could be created stay
    // registered all the same.
    return info.rc;
}

void db_reloadall(dynconf3_t *conf) {
    if (dbs == nullptr) dbs = pbuf_create(4, 4, dbprofile_free);
    db_createone_info_t info{0, conf};
    // Only sections present in the new configuration are visited. A profile whose section is gone
    // stays as it was, and neither the table prefix nor info.rc is passed on from here.
    dynconf3_foreach_section(conf, CONF_SECTION_DB, db_reload_one, &info);
}

void db_destroy(void) {
    static const char fn[] = "db_destroy";
    xlog(XLOG_DEBUG, "%s: enter\n", fn);
    {
        std::lock_guard<std::mutex> g(names_lock);
        profile_names.clear();
    }
    pbuf_t *all = dbs;
    // Cleared before the profiles are freed, so code reached during their teardown cannot look up
    // one that is already gone.
    dbs = nullptr;
    pbuf_free(all);
    globalprofile = nullptr;
    globalprofile_schema = -1;
    vbuf_freeptr(&tableprefix);
    xlog(XLOG_DEBUG, "%s: exit\n", fn);
}

dbprofile_t *db_findprofile(const char *name) {
    static const char fn[] = "db_findprofile";
    if (name == nullptr) return nullptr;
    xlog(XLOG_DEBUG, "%s: enter, has %d dbs, look for `%s'\n", fn, pbuf_size(dbs), name);
    for (int i = 0; i < pbuf_size(dbs); i++) {
        auto *p = static_cast<dbprofile_t *>(pbuf_getat(dbs, i));
        if (p != nullptr && strcmp(p->name, name) == 0) {
            xlog(XLOG_DEBUG2, "%s: found profile %s\n", fn, name);
            return p;
        }
    }
    return nullptr;
}

void db_foreachprofile(void (*func)(dbprofile_t *profile, void *arg), void *arg) {
    if (func == nullptr) return;
    for (int i = 0; i < pbuf_size(dbs); i++) {
        auto *p = static_cast<dbprofile_t *>(pbuf_getat(dbs, i));
        if (p != nullptr) func(p, arg);
    }
}

void dbprofile_foreach_instance(dbprofile_t *profile, pbuf_func_foreach_t func, void *arg) {
    if (profile != nullptr) pool_signal(profile->dbhs, func, arg);
}

void dbprofile_lock(dbprofile_t *profile) {
    if (profile != nullptr) mutex_lock(profile->lock);
}

void dbprofile_unlock(dbprofile_t *profile) {
    if (profile != nullptr) mutex_unlock(profile->lock);
}

int dbprofile_charset(dbprofile_t *profile) {
    if (profile == nullptr) return CHARCODE_UNKNOWN;
    mutex_guard l(&profile->lock->mutex);
    return profile->charset;
}

struct service_t *db_get_credit_service(dbprofile_t *profile) {
    if (profile == nullptr || service_finder == nullptr) return nullptr;
    char *name = nullptr;
    {
        mutex_guard l(&profile->lock->mutex);
        // Copied under the lock because a reload may free the name at any moment. The finder then
        // runs without the lock, so it may itself call functions that take it.
        name = xstrdup(profile->credit_service_name);
    }
    struct service_t *s = name != nullptr ? service_finder(name) : nullptr;
    oqa_free(name);
    return s;
}

}  // extern "C"
