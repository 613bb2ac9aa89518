// The MySQL / MariaDB driver.
#include "store/db_mysql.h"

#include <mysql.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/log.h"
#include "base/url.h"
#include "base/xtime.h"
#include "store/dbsql.h"

namespace {

// Error numbers of the server and the client library.
constexpr unsigned kErrUnknownCommand = 1047;  // also a cluster node not ready
constexpr unsigned kErrDeadlock = 1213;
constexpr unsigned kErrServerGone = 2006;      // the statement was not sent
constexpr unsigned kErrServerLost = 2013;      // lost while waiting for the reply
constexpr int kRetries1047 = 60;
// The connection's character set: four-byte UTF-8, so that no character
// the server can store is turned into "?" on the way.
constexpr char kCharset[] = "utf8mb4";

std::atomic<int> reopen_limit{15};
std::once_flag library_once;

const char *nn(const char *s) { return s != nullptr ? s : ""; }

MYSQL *conn(DBH *dbh) { return static_cast<MYSQL *>(dbh->dbh); }

std::string masked(const char *sql) {
    vbuf_owner v;
    dbsql_append_masked(&v, sql, -1);
    std::string s(vbuf_tostring(&v), vbuf_length(&v));
    return s;
}

void set_field(char **field, const char *value) {
    char *copy = xstrdup(value);
    oqa_free(*field);
    *field = copy;
}

void close_connection(DBH *dbh) {
    if (dbh->dbh == nullptr) return;
    if (dbh->profile != nullptr && dbh->profile->name != nullptr)
        xlog(XLOG_DEBUG, "db_mysql_close: profile %s\n", dbh->profile->name);
    mysql_close(conn(dbh));
    dbh->dbh = nullptr;
}

// The server has spoken without being asked: it closed the connection (a
// restart, an idle time-out, a kill) or sent a farewell error.  Either way
// the connection cannot carry a statement any more.
bool closed_by_server(MYSQL *m) {
    my_socket fd = mysql_get_socket(m);
    if (static_cast<int>(fd) < 0) return true;
    struct pollfd p {};
    p.fd = static_cast<int>(fd);
    p.events = POLLIN | POLLRDHUP;
    return poll(&p, 1, 0) > 0;
}

// Switches the session to UTF-8; the profile lock is held.
void db_mysql4_useutf8(dbprofile_t *p, MYSQL *m) {
    static const char fn[] = "db_mysql4_useutf8";
    const std::string set_cs = std::string("SET CHARACTER SET ") + kCharset;
    const std::string set_names = std::string("SET NAMES ") + kCharset;
    int rc = mysql_query(m, set_cs.c_str());
    xlog(XLOG_DEBUG, "%s: Exec `%s' -> return code %d\n", fn, set_cs.c_str(), rc);
    if (rc == 0) {
        rc = mysql_query(m, set_names.c_str());
        xlog(XLOG_DEBUG, "%s: Exec `%s' -> return code %d\n", fn, set_names.c_str(), rc);
    }
    if (rc == 0)
        p->charset = CHARCODE_UTF8;
    else
        mysql_options(m, MYSQL_SET_CHARSET_NAME, kCharset);
}

// One connection to one address on one port; the profile lock is held.
MYSQL *db_mysql_initprofile(dbprofile_t *p, url_t *url, int port) {
    static const char fn[] = "db_mysql_initprofile";
    if (url == nullptr) return nullptr;
    MYSQL *m = mysql_init(nullptr);
    if (m == nullptr) {
        xlog(XLOG_ERROR, "%s: can't initialize mysql\n", fn);
        return nullptr;
    }
    my_bool reconnect = 1;
    mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);
    // Set before connecting so that the client's escaping and every
    // reconnection of the library use the same character set as the session.
    mysql_options(m, MYSQL_SET_CHARSET_NAME, kCharset);
    const char *host = vbuf_tostring(&url->host);
    const char *user = vbuf_length(&url->username) > 0 ? vbuf_tostring(&url->username) : p->username;
    const char *password = vbuf_length(&url->password) > 0 ? vbuf_tostring(&url->password) : p->password;
    const char *path = vbuf_tostring(&url->path);
    const char *dbname = vbuf_length(&url->path) > 1 && path[0] == '/' ? path + 1 : p->dbname;
    xlog(XLOG_DEBUG2, "%s: Connecting to %s@%s:%d, %s/%s, socket `%s'\n", fn, nn(dbname), host, port, nn(user),
         password != nullptr && *password != '\0' ? "***" : "", nn(p->socket));
    // CLIENT_FOUND_ROWS: an UPDATE reports the rows its condition found,
    // also those it left unchanged, so a conditional update tells whether
    // its condition held.
    if (mysql_real_connect(m, host, user, password, dbname, static_cast<unsigned>(port), p->socket,
                           CLIENT_FOUND_ROWS) == nullptr) {
        xlog(XLOG_ERROR, "%s: profile %s could not be opened, errno=%d, error=%s\n", fn, nn(p->name),
             mysql_errno(m), mysql_error(m));
        mysql_close(m);
        return nullptr;
    }
    set_field(&p->host, host);
    vbuf_init(&p->port);
    vbuf_appendint(&p->port, port);
    if (vbuf_length(&url->username) > 0) set_field(&p->username, user);
    if (vbuf_length(&url->password) > 0) set_field(&p->password, password);
    if (dbname != nullptr && dbname != p->dbname) set_field(&p->dbname, dbname);
    db_mysql4_useutf8(p, m);
    return m;
}

// One address: its own port (the profile's when it has none), looked up as
// a TCP service when it is not a number.  The profile lock is held.
MYSQL *db_mysql_init_with_url(dbprofile_t *p, url_t *url) {
    static const char fn[] = "db_mysql_init_with_url";
    std::string text = vbuf_length(&url->port) > 0 ? vbuf_tostring(&url->port) : vbuf_tostring(&p->port);
    int port = atoi(text.c_str());
    if (port > 0) return db_mysql_initprofile(p, url, port);
    std::string service = text.empty() ? "mysql" : text;
    struct addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(nullptr, service.c_str(), &hints, &res);
    if (rc != 0) {
        if (service == "mysql") return db_mysql_initprofile(p, url, 3306);
        xlog(XLOG_ERROR, "%s: Service lookup failure: %s\n", fn, gai_strerror(rc));
        return nullptr;
    }
    MYSQL *m = nullptr;
    for (struct addrinfo *ai = res; ai != nullptr && m == nullptr; ai = ai->ai_next) {
        int found = 0;
        if (ai->ai_family == AF_INET)
            found = ntohs(reinterpret_cast<struct sockaddr_in *>(ai->ai_addr)->sin_port);
        else if (ai->ai_family == AF_INET6)
            found = ntohs(reinterpret_cast<struct sockaddr_in6 *>(ai->ai_addr)->sin6_port);
        if (found > 0) m = db_mysql_initprofile(p, url, found);
    }
    freeaddrinfo(res);
    return m;
}

struct ConnectAttempt {
    dbprofile_t *profile;
    MYSQL *m;
    std::set<url_t *> tried;
};

// The operation url_perform runs on an address or one of its alternatives.
int db_mysql_init_url(url_t *url, void *arg) {
    auto *a = static_cast<ConnectAttempt *>(arg);
    a->tried.insert(url);
    a->m = db_mysql_init_with_url(a->profile, url);
    return a->m != nullptr ? 0 : -1;
}

// Addresses whose breaker kept them out of the first round, in order.
void untried(url_t *u, const ConnectAttempt &a, std::vector<url_t *> *out) {
    if (url_alternatives(u) == 0) {
        if (a.tried.count(u) == 0) out->push_back(u);
        return;
    }
    for (int i = 0; i < url_alternatives(u); i++) {
        auto *alt = static_cast<url_t *>(pbuf_getat(u->alternatives, i));
        if (alt != nullptr && a.tried.count(alt) == 0) out->push_back(alt);
    }
}

[[noreturn]] void panic_exit(dbprofile_t *p) {
    xlog(XLOG_CRITICAL, "%s: DB profile %s can't be reopened. Panic exit.\n", "db_mysql_ensured_connection",
         p != nullptr ? nn(p->name) : "");
    logserver_flush();
    _exit(1);
}

// Returns an open connection with the handle lock held; the caller releases
// it.  Reopens a missing, flagged or server-closed connection, ending the
// process when that fails for longer than the reopen limit.
MYSQL *db_mysql_ensured_connection(DBH *dbh) {
    static const char fn[] = "db_mysql_ensured_connection";
    mutex_lock(dbh->lock);
    time_t start = xtime_getsecs();
    int level = XLOG_WARNING;
    if (dbh->flags & DBH_FLAG_REOPEN) {
        dbh->flags &= ~DBH_FLAG_REOPEN;
        close_connection(dbh);
        level = XLOG_DEBUG;
    }
    if (dbh->dbh != nullptr) {
        if (!closed_by_server(conn(dbh))) return conn(dbh);
        xlog(XLOG_INFO, "%s: profile %s: the server closed the connection\n", fn, nn(dbh->profile->name));
        close_connection(dbh);
    }
    xlog(level, "%s: NULL database handle, trying to reopen\n", fn);
    for (;;) {
        time_t now = xtime_getsecs();
        if (db_mysql_init(dbh) == 0) {
            dbh->opened_at = now;
            return conn(dbh);
        }
        if (xtime_getsecs() - start > reopen_limit.load()) panic_exit(dbh->profile);
        xpause(1000);
    }
}

}  // namespace

extern "C" {

void db_mysql_set_reopen_limit(int secs) { reopen_limit.store(secs); }

void db_mysql_register(dbprofile_t *profile) {
    if (profile == nullptr) return;
    std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
    profile->func_init = db_mysql_init;
    profile->func_close = db_mysql_close;
    profile->func_exec = db_mysql_exec;
    profile->func_appendquoted = db_mysql_appendquoted;
    profile->func_appendsql = nullptr;
    profile->func_appendid = nullptr;
}

int db_mysql_init(DBH *dbh) {
    static const char fn[] = "db_mysql_init";
    if (dbh == nullptr) {
        xlog(XLOG_ERROR, "%s: No database handle\n", fn);
        return -1;
    }
    dbprofile_t *p = dbh->profile;
    MYSQL *m = nullptr;
    {
        mutex_guard l(&p->lock->mutex);
        close_connection(dbh);
        if (pbuf_size(p->addresses) == 0) return -1;
        auto *first = static_cast<url_t *>(pbuf_getat(p->addresses, 0));
        if (p->socket != nullptr) {
            m = db_mysql_initprofile(p, first, 0);
        } else {
            ConnectAttempt a{p, nullptr, {}};
            for (int i = 0; i < pbuf_size(p->addresses) && a.m == nullptr; i++)
                url_perform(static_cast<url_t *>(pbuf_getat(p->addresses, i)), db_mysql_init_url, &a);
            if (a.m == nullptr) {
                std::vector<url_t *> rest;
                for (int i = 0; i < pbuf_size(p->addresses); i++)
                    untried(static_cast<url_t *>(pbuf_getat(p->addresses, i)), a, &rest);
                for (url_t *u : rest) {
                    a.m = db_mysql_init_with_url(p, u);
                    if (a.m != nullptr) break;
                }
            }
            m = a.m;
        }
    }
    if (m == nullptr) return -1;
    dbh->dbh = m;
    dbh->opened_at = xtime_getsecs();
    // A statement after a new connection runs outside any transaction the
    // old one had begun: callers compare this to tell.
    dbh->opens++;
    xlog(XLOG_DEBUG, "%s profile %s ok\n", fn, nn(p->name));
    return 0;
}

void db_mysql_close(DBH *dbh) {
    if (dbh == nullptr) return;
    close_connection(dbh);
}

void db_mysql_appendquoted(DBH *dbh, vbuf_t *vbuf, const zrp_option_t *option, int valuetype) {
    if (valuetype != ZRP_TYPE_STRING || dbh == nullptr) {
        db_append_quoted_option(vbuf, option, valuetype);
        return;
    }
    int len = 0;
    const char *s = zrp_option_get2(option, &len);
    vbuf_owner utf8;
    xstrcharset2(s, len, CHARCODE_LATIN1, CHARCODE_UTF8, &utf8);
    int n = vbuf_length(&utf8);
    if (memchr(vbuf_tostring(&utf8), 0, static_cast<size_t>(n)) != nullptr) {
        // A statement is NUL-terminated text, and a session in
        // NO_BACKSLASH_ESCAPES mode has no escape for a NUL byte: such a text
        // goes as a hex literal of the session's character set.
        vbuf_append(vbuf, "_utf8mb4 X'");
        vbuf_appendhex2(vbuf, vbuf_tostring(&utf8), n);
        vbuf_appendbyte(vbuf, '\'');
        return;
    }
    std::string escaped(static_cast<size_t>(n) * 2 + 1, '\0');
    MYSQL *m = db_mysql_ensured_connection(dbh);
    unsigned long out = mysql_real_escape_string(m, escaped.data(), vbuf_tostring(&utf8), static_cast<unsigned long>(n));
    mutex_unlock(dbh->lock);
    vbuf_freeptr(&utf8);
    vbuf_appendbyte(vbuf, '\'');
    vbuf_append2(vbuf, escaped.data(), static_cast<int>(out));
    vbuf_appendbyte(vbuf, '\'');
}

int db_mysql_exec(DBH *dbh, const char *sql, int charset, int *err) {
    static const char fn[] = "db_mysql_exec";
    if (dbh == nullptr) {
        xlog(XLOG_ERROR, "db_mysql_exec: No database handle\n");
        return -1;
    }
    int ignored = 0;
    if (err == nullptr) err = &ignored;
    xlog(XLOG_DEBUG2, "db_mysql_exec: enter\n");
    dbh->dbresult = nullptr;
    dbprofile_t *p = dbh->profile;
    MYSQL *m = db_mysql_ensured_connection(dbh);
    const unsigned long len = static_cast<unsigned long>(strlen(sql));
    int retries = kRetries1047;
    bool last_try = false;  // a repeat whose outcome decides
    unsigned first_errno = 0;
    unsigned last_errno = 0;
    std::string errtext;
    for (;;) {
        *err = mysql_real_query(m, sql, len);
        if (*err == 0) break;
        unsigned e = mysql_errno(m);
        if (first_errno == 0) first_errno = e;
        last_errno = e;
        errtext = mysql_error(m);
        xlog(XLOG_INFO, "%s: got error %u for query `%s'\n", fn, e, masked(sql).c_str());
        if (last_try) break;
        if (e == kErrUnknownCommand && retries > 0) {
            retries--;
            xlog(XLOG_WARNING, "%s: got error 1047, will attempt %d more times, sql `%s'\n", fn, retries,
                 masked(sql).c_str());
            close_connection(dbh);
            mutex_unlock(dbh->lock);
            xpause(1000);
            m = db_mysql_ensured_connection(dbh);
            continue;
        }
        if (e == kErrDeadlock) {
            xlog(XLOG_DEBUG, "%s: Got a deadlock, retrying operation.\n", fn);
            last_try = true;
            continue;
        }
        if (e == kErrServerGone || e == kErrServerLost) {
            close_connection(dbh);
            if (e == kErrServerLost && !dbsql_is_repeatable(sql, static_cast<int>(len))) {
                xlog(XLOG_WARNING, "%s: connection lost while the statement may have run, not repeated: `%s'\n",
                     fn, masked(sql).c_str());
                break;
            }
            mutex_unlock(dbh->lock);
            m = db_mysql_ensured_connection(dbh);
            xlog(XLOG_INFO, "db_mysql_exec: Database reopened.\n");
            last_try = true;
            continue;
        }
        break;
    }
    if (*err != 0) {
        xlog(XLOG_ERROR, "%s: err=%d errno=%u: `%s', sql=`%s'\n", fn, *err, first_errno, errtext.c_str(),
             masked(sql).c_str());
        // Callers tell "already there" from real failures by the server's
        // code (duplicate column 1060, and so on).
        if (last_errno != 0) *err = static_cast<int>(last_errno);
        mutex_unlock(dbh->lock);
        return -1;
    }
    dbresult_t *r = dbresult_create();
    if (r == nullptr) {
        mutex_unlock(dbh->lock);
        return -1;
    }
    r->nfields = static_cast<int>(mysql_field_count(m));
    dbh->dbresult = r;
    if (r->nfields == 0) {
        r->lastid = static_cast<int64_t>(mysql_insert_id(m));
        r->affected = static_cast<int64_t>(mysql_affected_rows(m));
        mutex_unlock(dbh->lock);
        return 0;
    }
    MYSQL_RES *res = mysql_store_result(m);
    if (res == nullptr) {
        xlog(XLOG_ERROR, "%s: Resultset error\n", fn);
        dbh->dbresult = nullptr;
        dbresult_free(r);
        mutex_unlock(dbh->lock);
        return -1;
    }
    r->nrows = static_cast<int>(mysql_num_rows(res));
    r->colnames = pbuf_create(r->nfields > 0 ? r->nfields : 1, 0, nullptr);
    MYSQL_FIELD *fields = mysql_fetch_fields(res);
    for (int f = 0; f < r->nfields; f++) pbuf_append(r->colnames, xstrdup(fields[f].name));
    int from = dbprofile_charset(p);
    r->rows = static_cast<dbrow_t *>(oqa_calloc(r->nrows > 0 ? r->nrows : 1, sizeof(dbrow_t)));
    for (int i = 0; i < r->nrows && r->rows != nullptr; i++) {
        MYSQL_ROW row = mysql_fetch_row(res);
        unsigned long *lengths = mysql_fetch_lengths(res);
        if (row == nullptr || lengths == nullptr) break;
        auto *out = static_cast<vbuf_t **>(oqa_calloc(r->nfields, sizeof(vbuf_t *)));
        r->rows[i] = out;
        if (out == nullptr) continue;
        for (int f = 0; f < r->nfields; f++) {
            if (row[f] == nullptr || lengths[f] == 0) continue;
            out[f] = vbuf_create(static_cast<int>(lengths[f]) + 1, 0);
            xstrcharset2(row[f], static_cast<int>(lengths[f]), from, charset, out[f]);
        }
    }
    xlog(XLOG_DEBUG, "%s: fetched %d rows\n", fn, r->nrows);
    mysql_free_result(res);
    mutex_unlock(dbh->lock);
    return 0;
}

}  // extern "C"
