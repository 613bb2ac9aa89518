#include "store/dynconf_db.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/log.h"
#include "base/ssl.h"
#include "base/xtime.h"
#include "store/db.h"
#include "store/seqno.h"

namespace {

constexpr int kLatin1 = CHARCODE_LATIN1;

std::string base_dir() {
    const char *d = zavdir_get();
    return d != nullptr ? d : ".";
}

std::string dbconfig_dir() { return base_dir() + "/dbconfig"; }

std::string table(const char *name) {
    vbuf_t *v = vbuf_create(64, 64);
    db_appendtablename(v, name);
    std::string out(vbuf_notnull(v), static_cast<size_t>(vbuf_length(v)));
    vbuf_destroy(v);
    return out;
}

std::string quoted(DBH *dbh, const std::string &text) {
    vbuf_t *v = vbuf_create(static_cast<int>(text.size()) + 8, 64);
    db_appendstring2(dbh, v, text.data(), static_cast<int>(text.size()));
    std::string out(vbuf_notnull(v), static_cast<size_t>(vbuf_length(v)));
    vbuf_destroy(v);
    return out;
}

std::string vtext(const vbuf_t *v) {
    return v == nullptr ? std::string() : std::string(vbuf_notnull(v), static_cast<size_t>(vbuf_length(v)));
}

void set_vbuf(vbuf_t *v, const std::string &text) {
    if (v == nullptr) return;
    vbuf_truncatehead(v, vbuf_length(v));
    vbuf_append2(v, text.data(), static_cast<int>(text.size()));
}

// A statement's rows as optional texts (nullopt: SQL NULL); false when it
// failed.
using Row = std::vector<std::optional<std::string>>;

bool query(DBH *dbh, const std::string &sql, std::vector<Row> *rows, int64_t *lastid = nullptr) {
    dbresult_t *r = dbh_fetch_sql(dbh, sql.c_str(), kLatin1);
    if (r == nullptr) return false;
    bool ok = r->err == 0;
    if (ok && rows != nullptr) {
        while (dbrow_t row = dbresult_fetchrow(r)) {
            Row out;
            for (int f = 0; f < r->nfields; f++) {
                if (row[f] == nullptr)
                    out.emplace_back(std::nullopt);
                else
                    out.emplace_back(vtext(row[f]));
            }
            rows->push_back(std::move(out));
        }
    }
    if (ok && lastid != nullptr) *lastid = r->lastid;
    dbresult_free(r);
    return ok;
}

bool run(DBH *dbh, const std::string &sql) { return query(dbh, sql, nullptr); }

std::string field(const Row &row, size_t i) {
    return i < row.size() && row[i].has_value() ? *row[i] : std::string();
}

long field_long(const Row &row, size_t i) { return strtol(field(row, i).c_str(), nullptr, 10); }

// ---- export -----------------------------------------------------------------------

// "# " before the note and after each newline inside it.
void print_as_comment(std::string *out, const std::string &note) {
    if (note.empty()) return;
    *out += "# ";
    for (char c : note) {
        *out += c;
        if (c == '\n') *out += "# ";
    }
    if (note.back() != '\n') {
        *out += '\n';
    } else {
        // The "# " after the final newline stands alone; drop it.
        out->resize(out->size() - 2);
    }
}

void print_param(std::string *out, const std::string &key, const std::optional<std::string> &value) {
    *out += key;
    if (value.has_value()) {
        *out += '=';
        *out += *value;
    }
    *out += '\n';
}

// Writes the body into dir/name, created afresh (0600, never through a link).
bool open_in_subdir(const std::string &dir, const char *name, const std::string &body) {
    static const char *const fn = "open_in_subdir";
    std::string path = dir + "/" + name;
    xlog(XLOG_DEBUG, "%s: create config file from DB in `%s'\n", fn, path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        xlog(XLOG_ERROR, "%s: could not create file `%s', errno %d\n", fn, path.c_str(), errno);
        return false;
    }
    size_t done = 0;
    while (done < body.size()) {
        ssize_t w = write(fd, body.data() + done, body.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            xlog(XLOG_ERROR, "%s: could not write file `%s', errno %d\n", fn, path.c_str(), errno);
            close(fd);
            return false;
        }
        done += static_cast<size_t>(w);
    }
    if (close(fd) != 0) {
        xlog(XLOG_ERROR, "%s: could not write file `%s', errno %d\n", fn, path.c_str(), errno);
        return false;
    }
    return true;
}

bool write_file(const std::string &dir, const char *name, const std::string &body, size_t rows) {
    return rows == 0 || open_in_subdir(dir, name, body);
}

bool write_connectors(DBH *dbh, const std::string &dir) {
    static const char *const fn = "dynconf_write_connectors";
    std::string sql = "SELECT c.id, c.name, c.note, co.keyname, co.value, co.note FROM " + table("cfg_connectors") +
                      " AS c CROSS JOIN " + table("cfg_connectoroptions") +
                      " AS co ON c.id=co.connectorid WHERE c.id IS NOT NULL AND c.name IS NOT NULL AND "
                      "c.disabled=0 AND co.keyname IS NOT NULL AND co.disabled=0 ORDER BY c.connector_order, "
                      "c.name, co.keyorder, co.keyname";
    std::vector<Row> rows;
    if (!query(dbh, sql, &rows)) return false;
    std::string out;
    std::optional<std::string> current;
    for (const Row &r : rows) {
        std::string id = field(r, 0);
        if (!current.has_value() || *current != id) {
            xlog(XLOG_DEBUG, "%s: load data for connector `%s'\n", fn, field(r, 1).c_str());
            if (current.has_value()) out += ">\n\n";
            print_as_comment(&out, field(r, 2));
            out += "CONNECTOR " + field(r, 1) + " <\n";
            current = id;
        }
        print_as_comment(&out, field(r, 5));
        print_param(&out, field(r, 3), r.size() > 4 ? r[4] : std::nullopt);
    }
    if (current.has_value()) out += ">\n\n";
    return write_file(dir, "connectors.cfg", out, rows.size());
}

bool write_general(DBH *dbh, const std::string &dir) {
    std::string sql = "SELECT keyname, value FROM " + table("cfg_general") +
                      " WHERE keyname IS NOT NULL ORDER BY keyorder, keyname";
    std::vector<Row> rows;
    if (!query(dbh, sql, &rows)) return false;
    std::string out;
    for (const Row &r : rows) print_param(&out, field(r, 0), r.size() > 1 ? r[1] : std::nullopt);
    return write_file(dir, "general.cfg", out, rows.size());
}

bool write_plugins(DBH *dbh, const std::string &dir) {
    std::string sql = "SELECT e.name, e.instances, e.offset, e.library, e.config, e.note, e.dbprofile FROM " +
                      table("cfg_plugins") + " AS e WHERE e.name IS NOT NULL AND e.disabled=0";
    std::vector<Row> rows;
    if (!query(dbh, sql, &rows)) return false;
    std::string out;
    for (const Row &r : rows) {
        print_as_comment(&out, field(r, 5));
        out += "PLUGIN " + field(r, 0) + " <\n";
        if (!field(r, 1).empty()) out += "INSTANCES=" + field(r, 1) + "\n";
        if (field_long(r, 2) != 0) out += "OFFSET=" + std::to_string(field_long(r, 2)) + "\n";
        if (!field(r, 3).empty()) out += "LIBRARY=" + field(r, 3) + "\n";
        if (!field(r, 4).empty()) out += "CONFIG=" + field(r, 4) + "\n";
        if (!field(r, 6).empty()) out += "DBPROFILE=" + field(r, 6) + "\n";
        out += ">\n\n";
    }
    return write_file(dir, "plugins.cfg", out, rows.size());
}

bool write_satpools(DBH *dbh, const std::string &dir) {
    bool softfail = globalprofile_schema > 43;
    std::string sql = "SELECT e.name, e.threaded, e.quoted_reply, e.ignore_destaddr, e.random, e.expire, "
                      "e.addressrange, e.note";
    if (softfail) sql += ", e.softfail ";
    sql += " FROM " + table("cfg_satpools") + " AS e WHERE name IS NOT NULL AND e.disabled=0";
    std::vector<Row> rows;
    if (!query(dbh, sql, &rows)) return false;
    std::string out;
    for (const Row &r : rows) {
        print_as_comment(&out, field(r, 7));
        out += "SATPOOL " + field(r, 0) + " <\n";
        if (field_long(r, 1) != 0) out += "THREADED\n";
        if (field_long(r, 2) != 0) out += "QUOTEDREPLY\n";
        if (field_long(r, 3) != 0) out += "IGNORE_DESTADDR\n";
        if (field_long(r, 4) != 0) out += "RANDOM\n";
        if (field_long(r, 5) > 0) out += "EXPIRE=" + std::to_string(field_long(r, 5)) + "\n";
        if (!field(r, 6).empty()) out += "ADDRESSRANGE=" + field(r, 6) + "\n";
        if (softfail && field_long(r, 8) != 0) out += "SOFTFAIL\n";
        out += ">\n\n";
    }
    return write_file(dir, "satpools.cfg", out, rows.size());
}

bool make_dir(const std::string &path) { return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

void remove_tree(const std::string &dir) {
    for (const char *name : {"connectors.cfg", "general.cfg", "plugins.cfg", "satpools.cfg"})
        unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

std::string stamp_of(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof(buf), "%Y-%m-%d_%H:%M:%S", &tm);
    return buf;
}

int export_tables(DBH *dbh, vbuf_t *tmbuf) {
    static const char *const fn = "dynconf_load_from_db";
    int64_t newest = 0;
    const char *failed = nullptr;
    for (const char *t : {"cfg_connectors", "cfg_connectoroptions", "cfg_plugins", "cfg_satpools", "cfg_general"}) {
        std::vector<Row> rows;
        if (!query(dbh, "SELECT UNIX_TIMESTAMP(COALESCE(MAX(updated), 0)) FROM " + table(t), &rows)) {
            failed = t;
            break;
        }
        int64_t at = rows.empty() ? 0 : strtoll(field(rows[0], 0).c_str(), nullptr, 10);
        xlog(XLOG_DEBUG2, "%s: table `%s' last updated at %ld\n", fn, t, static_cast<long>(at));
        if (at > newest) newest = at;
    }
    if (failed != nullptr) {
        xlog(XLOG_ERROR, "%s: Can't access database table `%s'\n", fn, failed);
        return 14;
    }
    if (newest == 0) {
        xlog(XLOG_INFO, "%s: Found no entries with column 'updated' set\n", fn);
        return 0;
    }
    std::string top = dbconfig_dir();
    if (!make_dir(top)) {
        xlog(XLOG_WARNING, "%s: Directory `%s' can't be created.\n", fn, top.c_str());
        return -1;
    }
    std::string stamp = stamp_of(static_cast<time_t>(newest));
    set_vbuf(tmbuf, stamp);
    std::string dir = top + "/" + stamp;
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        xlog(XLOG_DEBUG2, "%s: Directory `%s' already exists, no need to import anything.\n", fn, dir.c_str());
        return 0;
    }
    // Written aside and renamed into place whole, so that a directory under
    // the stamp's name is always a complete export.
    std::string scratch = top + "/.export-XXXXXX";
    std::vector<char> tmpl(scratch.begin(), scratch.end());
    tmpl.push_back('\0');
    if (mkdtemp(tmpl.data()) == nullptr) {
        xlog(XLOG_WARNING, "%s: Directory `%s' can't be created.\n", fn, dir.c_str());
        return -1;
    }
    scratch = tmpl.data();
    bool ok = write_connectors(dbh, scratch) && write_general(dbh, scratch) && write_plugins(dbh, scratch) &&
              write_satpools(dbh, scratch);
    if (ok && rename(scratch.c_str(), dir.c_str()) != 0) {
        xlog(XLOG_WARNING, "%s: Directory `%s' can't be created.\n", fn, dir.c_str());
        ok = false;
    }
    if (!ok) {
        remove_tree(scratch);
        return -1;
    }
    return 0;
}

// ---- import -----------------------------------------------------------------------

std::string trimmed_path(const import_info_t *info, const std::string &path) {
    std::string prefix = info->prefix;
    if (path.compare(0, prefix.size(), prefix) == 0) return path.substr(prefix.size());
    return path;
}

const char *level_name(long level) {
    switch (level) {
        case XLOG_DEBUG2: return "DEBUG2";
        case XLOG_DEBUG: return "DEBUG";
        case XLOG_INFO: return "INFO";
        case XLOG_ERROR: return "ERROR";
        case XLOG_CRITICAL: return "CRITICAL";
        default: return "WARNING";
    }
}

const char *ssl_version_name(long version) {
    for (const char *n : {"SSL3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3"})
        if (ssl_version_by_name(n) == version) return n;
    return nullptr;
}

// The value as it reads back from a configuration file; nullopt for the
// bare key.
std::optional<std::string> value_text(const import_info_t *info, const conf_value_t *v, const conf_entry_t *e) {
    static const char *const fn = "dynconf_import_connector";
    std::string s = vtext(v->string_value);
    switch (e->type) {
        case CONF_TYPE_ADDRESS:
        case CONF_TYPE_DATABASE_PROFILE:
        case CONF_TYPE_OPTIONAL_STRING:
        case CONF_TYPE_STRING:
        case CONF_TYPE_CONNECTOR_NAME:
            xlog(XLOG_DEBUG2, "%s: store string `%s'\n", fn, s.c_str());
            if (s.empty()) return std::nullopt;
            return s;
        case CONF_TYPE_DIRECTORY_NAME:
        case CONF_TYPE_FILE_NAME:
            s = trimmed_path(info, s);
            xlog(XLOG_DEBUG2, "%s: store trimmed path `%s'\n", fn, s.c_str());
            return s;
        case CONF_TYPE_FLOAT: {
            xlog(XLOG_DEBUG2, "%s: store float %lf\n", fn, v->float_value);
            if (!s.empty()) return s;  // the text as written keeps its precision
            char buf[64];
            snprintf(buf, sizeof(buf), "%lf", v->float_value);
            return std::string(buf);
        }
        case CONF_TYPE_LOGLEVEL:
            return std::string(level_name(v->long_value));
        case CONF_TYPE_SSL_VERSION: {
            const char *n = ssl_version_name(v->long_value);
            if (n != nullptr) return std::string(n);
            break;
        }
        default:
            break;
    }
    xlog(XLOG_DEBUG2, "%s: store integer %ld\n", fn, v->long_value);
    return std::to_string(v->long_value);
}

struct ConnectorValues {
    import_info_t *info;
    std::vector<std::pair<std::string, std::optional<std::string>>> values;
};

void collect_value(conf_value_t *value, conf_value_info_t *vi) {
    auto *cv = static_cast<ConnectorValues *>(vi->arg);
    const conf_entry_t *e = vi->entry;
    if (e == nullptr) return;
    const char *key = vbuf_notnull(&e->name);
    xlog(XLOG_DEBUG2, "%s: section has option %d (`%s') of type %d\n", "dynconf_import_connector", vi->name, key,
         static_cast<int>(e->type));
    cv->values.emplace_back(key, value_text(cv->info, value, e));
}

bool import_connector_rows(import_info_t *info, const char *name, conf_section_t *section) {
    static const char *const fn = "dynconf_import_connector";
    DBH *dbh = info->dbh;
    std::vector<Row> rows;
    info->id = -1;
    if (!query(dbh, "SELECT id FROM " + table("cfg_connectors") + " WHERE name=" + quoted(dbh, name), &rows))
        return false;
    if (!rows.empty()) info->id = field_long(rows[0], 0);
    if (info->id < 0) {
        rows.clear();
        if (!query(dbh, "SELECT COALESCE(MAX(connector_order), 0) + 1 FROM " + table("cfg_connectors"), &rows))
            return false;
        long order = rows.empty() ? 1 : field_long(rows[0], 0);
        int64_t lastid = -1;
        if (!query(dbh,
                   "INSERT INTO " + table("cfg_connectors") + " (name, connector_order, updated) VALUES (" +
                       quoted(dbh, name) + ", " + std::to_string(order) + ", NOW())",
                   nullptr, &lastid))
            return false;
        if (lastid > 0) info->id = static_cast<long>(lastid);
    }
    if (info->id < 0) {
        xlog(XLOG_WARNING, "%s: can't get id for connector `%s'\n", fn, name);
        return false;
    }
    std::string id = std::to_string(info->id);
    if (!run(dbh, "DELETE FROM " + table("cfg_connectoroptions") + " WHERE connectorid=" + id)) return false;
    ConnectorValues cv{info, {}};
    dynconf3_section_foreach_value(section, collect_value, &cv);
    if (cv.values.empty()) return true;
    std::string sql = "INSERT INTO " + table("cfg_connectoroptions") +
                      " (connectorid, keyorder, keyname, value, updated) VALUES ";
    info->i = 1;
    for (size_t k = 0; k < cv.values.size(); k++) {
        if (k > 0) sql += ", ";
        const auto &[key, value] = cv.values[k];
        sql += "(" + id + ", " + std::to_string(info->i++) + ", " + quoted(dbh, key) + ", " +
               (value.has_value() ? quoted(dbh, *value) : std::string("NULL")) + ", NOW())";
    }
    return run(dbh, sql);
}

void dynconf_import_connector(const char *name, conf_section_t *section, void *arg) {
    auto *info = static_cast<import_info_t *>(arg);
    // One transaction per connector: a connector whose options cannot be
    // written keeps the rows it had rather than losing them all.
    bool ok = run(info->dbh, "START TRANSACTION") && import_connector_rows(info, name, section) &&
              run(info->dbh, "COMMIT");
    if (ok) {
        info->nconnectors++;
        return;
    }
    run(info->dbh, "ROLLBACK");
    xlog(XLOG_ERROR, "%s: connector `%s' could not be written to the database\n", "dynconf_import_connector", name);
    info->nfailed++;
}

// Column lists of an insert (cols, vals) or of an update (set).
struct Columns {
    std::string cols, vals, set;
};

void append_int(Columns *c, const char *column, long value) {
    c->cols += std::string(", ") + column;
    c->vals += ", " + std::to_string(value);
    c->set += std::string(", ") + column + "=" + std::to_string(value);
}

void append_string(DBH *dbh, Columns *c, const char *column, const std::string &value) {
    if (value.empty()) return;
    std::string q = quoted(dbh, value);
    c->cols += std::string(", ") + column;
    c->vals += ", " + q;
    c->set += std::string(", ") + column + "=" + q;
}

std::string section_string(conf_section_t *section, conf_name_t key) {
    vbuf_t *v = nullptr;
    dynconf3_section_get_string_value(section, key, &v);
    std::string out = vtext(v);
    vbuf_destroy(v);
    return out;
}

bool upsert(import_info_t *info, const char *tablename, const char *name, const Columns &c) {
    DBH *dbh = info->dbh;
    std::vector<Row> rows;
    if (!query(dbh, "SELECT id FROM " + table(tablename) + " WHERE name=" + quoted(dbh, name), &rows)) return false;
    if (rows.empty()) {
        return run(dbh, "INSERT INTO " + table(tablename) + " (name, updated" + c.cols + ") VALUES (" +
                            quoted(dbh, name) + ", NOW()" + c.vals + ")");
    }
    info->id = field_long(rows[0], 0);
    return run(dbh, "UPDATE " + table(tablename) + " SET name=" + quoted(dbh, name) + ", updated=NOW()" + c.set +
                        " WHERE id=" + std::to_string(info->id));
}

void dynconf_import_plugin(const char *name, conf_section_t *section, void *arg) {
    auto *info = static_cast<import_info_t *>(arg);
    Columns c;
    append_int(&c, "instances", dynconf3_section_get_long_value(section, CONF_PLUGIN_INSTANCES, 1));
    // A reserved word in current MariaDB and MySQL servers.
    append_int(&c, "`offset`", dynconf3_section_get_long_value(section, CONF_PLUGIN_OFFSET, 0));
    append_string(info->dbh, &c, "library", trimmed_path(info, section_string(section, CONF_PLUGIN_LIBRARY)));
    append_string(info->dbh, &c, "config", section_string(section, CONF_PLUGIN_CONFIG));
    append_string(info->dbh, &c, "dbprofile", section_string(section, CONF_PLUGIN_DBPROFILE));
    if (upsert(info, "cfg_plugins", name, c)) {
        info->nplugins++;
    } else {
        xlog(XLOG_ERROR, "%s: plugin `%s' could not be written to the database\n", "dynconf_import_plugin", name);
        info->nfailed++;
    }
}

void dynconf_import_satpool(const char *name, conf_section_t *section, void *arg) {
    auto *info = static_cast<import_info_t *>(arg);
    Columns c;
    append_int(&c, "threaded", dynconf3_section_get_long_value(section, CONF_SAT_THREADED, 0));
    append_int(&c, "quoted_reply", dynconf3_section_get_long_value(section, CONF_SAT_QUOTEDREPLY, 0));
    append_int(&c, "ignore_destaddr", dynconf3_section_get_long_value(section, CONF_SAT_IGNORE_DESTADDR, 0));
    append_int(&c, "random", dynconf3_section_get_long_value(section, CONF_SAT_RANDOM, 0));
    append_int(&c, "expire", dynconf3_section_get_long_value(section, CONF_SAT_EXPIRE, 0));
    append_string(info->dbh, &c, "addressrange", section_string(section, CONF_SAT_ADDRESSRANGE));
    if (upsert(info, "cfg_satpools", name, c)) {
        info->nsatpools++;
    } else {
        xlog(XLOG_ERROR, "%s: sat pool `%s' could not be written to the database\n", "dynconf_import_satpool",
             name);
        info->nfailed++;
    }
}

const char *plural(int n) { return n == 1 ? "" : "s"; }

}  // namespace

extern "C" {

int dynconf_load_from_db(vbuf_t *tmbuf) {
    static const char *const fn = "dynconf_load_from_db";
    set_vbuf(tmbuf, "");
    if (globalprofile == nullptr) {
        xlog(XLOG_WARNING, "%s: DBCONFIG requires a DB section and DBPROFILE\n", fn);
        return 14;
    }
    DBH *dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) return 14;
    int rc = export_tables(dbh, tmbuf);
    if (rc != 0) set_vbuf(tmbuf, "");
    dbh_release(dbh);
    return rc;
}

int dynconf_read_dbconfig(dynconf3_t *conf, vbuf_t *tmbuf) {
    static const char *const fn = "dynconf_read_dbconfig";
    std::string top = dbconfig_dir();
    std::string stamp = vtext(tmbuf);
    std::string lastok = top + "/lastok";
    std::string dir;
    DIR *d = nullptr;
    if (!stamp.empty()) {
        dir = top + "/" + stamp;
        d = opendir(dir.c_str());
        xlog(XLOG_DEBUG, "%s: opendir `%s' returned %p\n", fn, dir.c_str(), static_cast<void *>(d));
    }
    if (d == nullptr) {
        dir = lastok;
        d = opendir(dir.c_str());
        xlog(XLOG_DEBUG, "%s: opendir `%s' returned %p\n", fn, dir.c_str(), static_cast<void *>(d));
    }
    if (d == nullptr) {
        if (stamp.empty()) {
            xlog(XLOG_INFO, "%s: Can't open `%s', but that is ok since the DB seems empty\n", fn, lastok.c_str());
            return 0;
        }
        xlog(XLOG_ERROR, "%s: Can't open neither `%s' nor sibling directory `%s'\n", fn, lastok.c_str(),
             stamp.c_str());
        return -1;
    }
    xlog(XLOG_INFO, "%s: Reading configuration files from `%s'\n", fn, dir.c_str());
    int rc = 0;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".cfg") != 0) continue;
        std::string path = dir + "/" + name;
        rc = dynconf3_parsefile(conf, path.c_str(), 1);
        if (rc != 0) {
            xlog(XLOG_DEBUG, "%s: dynconf_parsefile returned %d for `%s'\n", fn, rc, path.c_str());
            break;
        }
    }
    closedir(d);
    return rc;
}

void dynconf_update_lastok(const vbuf_t *tmbuf) {
    static const char *const fn = "dynconf_update_lastok";
    std::string target = vtext(tmbuf);
    std::string link = dbconfig_dir() + "/lastok";
    unlink(link.c_str());
    if (symlink(target.c_str(), link.c_str()) == 0)
        xlog(XLOG_DEBUG2, "%s: Created symlink from `%s' to `%s'\n", fn, target.c_str(), link.c_str());
    else
        xlog(XLOG_DEBUG2, "%s: could not create symlink from `%s' to `%s'\n", fn, target.c_str(), link.c_str());
}

void dynconf_remove_current(void) {
    std::string link = dbconfig_dir() + "/current";
    xlog(XLOG_DEBUG, "%s: Couldn't use the configuration in `%s', removing the symlink\n", "dynconf_remove_current",
         link.c_str());
    unlink(link.c_str());
}

void dynconf3_update_dbconfig(const dynconf3_t *conf, const vbuf_t *tmbuf) {
    if (globalprofile == nullptr) return;
    DBH *dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) return;
    std::string key = "dbconfig_lastok";
    int node = get_nodeid(conf);
    if (node > 0) key += "_" + std::to_string(node);
    std::string v = quoted(dbh, vtext(tmbuf));
    run(dbh, "INSERT INTO " + table("zavsystem") + " (keyname, value) VALUES (" + quoted(dbh, key) + ", " + v +
                 ") ON DUPLICATE KEY UPDATE value=" + v);
    xlog(XLOG_DEBUG, "%s: Set zavsystem.%s to `%s'\n", "dynconf3_update_dbconfig", key.c_str(),
         vtext(tmbuf).c_str());
    dbh_release(dbh);
}

int dynconf_init_dbconfig(dynconf3_t *conf) {
    static const char *const fn = "dynconf_init_dbconfig";
    DBH *dbh = globalprofile != nullptr ? dbh_fetch(globalprofile) : nullptr;
    if (dbh == nullptr) {
        xlog(XLOG_WARNING, "%s: this operation requires a DB section and DBPROFILE\n", fn);
        return 1;
    }
    std::string prefix = base_dir() + "/";
    import_info_t info{};
    info.dbh = dbh;
    info.prefix = prefix.c_str();
    dynconf3_foreach_section(conf, CONF_SECTION_CONNECTOR, dynconf_import_connector, &info);
    dynconf3_foreach_section(conf, CONF_SECTION_PLUGIN, dynconf_import_plugin, &info);
    dynconf3_foreach_section(conf, CONF_SECTION_SATPOOL, dynconf_import_satpool, &info);
    const int saved = log_level_get(&logstdout);
    log_level_set(&logstdout, 1);
    xlog(XLOG_INFO, "Added %d connector%s, %d plugin%s, %d sat pool%s to configuration in database.\n",
         info.nconnectors, plural(info.nconnectors), info.nplugins, plural(info.nplugins), info.nsatpools,
         plural(info.nsatpools));
    xlog(XLOG_INFO, "Not importing general options into the database.\n");
    if (info.nfailed > 0)
        xlog(XLOG_ERROR, "%d section%s could not be written to the database.\n", info.nfailed, plural(info.nfailed));
    log_level_set(&logstdout, saved);
    dbh_release(dbh);
    return info.nfailed > 0 ? 1 : 0;
}

}  // extern "C"
