// A database served by a plugin, for the plugin database driver's tests.
// db_init opens a "connection" (refused for the database "refuse"); its
// text is UTF-8.  db_exec answers by the statement:
//   "SELECT two"  two rows of two columns, one field NULL, one non-ASCII;
//   "SELECT lies" claims 5 rows of 1 column and sends 2 rows of 3 fields;
//   "FAIL"        refuses with 1064 and a message;
//   "LOST"        reports a lost connection (-3) unless reconnected since;
//   "HANG"        waits until the test calls dbplug_release() (each call
//                 lets one go), CONFIG milliseconds at most, then answers;
//   anything else succeeds without rows, insert id 42.
// Quoting doubles single quotes; the only dialect word it writes is
// DATETIME; an id expression is the table name and "_seq.nextval".
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "engine/connectorplugin.h"
#include "model/zrpoption.h"

// The server's row calls.  The server's own database headers are not
// included: their functions share names with the hooks defined here.
struct db_row_t {
    pbuf_t *fields;
};
extern "C" db_row_t *db_row_create(void);
extern "C" void db_row_free(db_row_t *row);
constexpr int kSqlDatetime = 2;

namespace {

struct Conn {
    int serial;
    bool fresh = true;  // no statement run yet on this connection
};

std::atomic<int> g_opens{0};
std::atomic<int> g_closes{0};
long g_hang_ms = 0;
std::mutex g_hang_lock;
std::condition_variable g_hang;
int g_hang_releases = 0;
// Connections come from a fixed pool, not the heap: one a hung statement
// keeps is never closed, and the library may be unloaded before it ends.
Conn g_pool[256];
std::string g_seen;  // what db_init was given, for the tests

const char *str(pluginrequest_t *r, int i) {
    return r->strings != nullptr && i < pbuf_size(r->strings) ? static_cast<const char *>(pbuf_getat(r->strings, i))
                                                              : nullptr;
}

db_row_t *row(std::initializer_list<const char *> fields) {
    db_row_t *r = db_row_create();
    for (const char *f : fields) pbuf_append(r->fields, f != nullptr ? vbuf_createbuf(f) : nullptr);
    return r;
}

}  // namespace

extern "C" {

int dbplug_opens(void) { return g_opens.load(); }

int dbplug_release(void) {
    std::lock_guard<std::mutex> l(g_hang_lock);
    g_hang.notify_all();
    return ++g_hang_releases;
}
int dbplug_closes(void) { return g_closes.load(); }
const char *dbplug_seen(void) { return g_seen.c_str(); }

void *create_config(const char *, const char *config) {
    g_hang_ms = config != nullptr ? atol(config) : 0;
    return &g_hang_ms;
}

int db_init(void *, pluginrequest_t *request, pluginresponse_t *response) {
    const char *db = str(request, 1);
    g_seen = std::string(str(request, 0) ? str(request, 0) : "(null)") + "|" + (db ? db : "(null)") + "|" +
             (str(request, 2) ? str(request, 2) : "(null)") + "|" + (str(request, 3) ? str(request, 3) : "(null)") +
             "|" + std::to_string(request->value1);
    if (db != nullptr && strcmp(db, "refuse") == 0) {
        response->errorcode = 1045;
        response->errormessage = strdup("access denied");
        return 1;
    }
    const int serial = ++g_opens;
    Conn *conn = &g_pool[serial % 256];
    *conn = Conn{serial};
    response->handle = conn;
    response->value1 = 32;
    return 0;
}

int db_close(void *, pluginrequest_t *request, pluginresponse_t *) {
    (void)request;
    g_closes++;
    return 0;
}

int db_exec(void *config, pluginrequest_t *request, pluginresponse_t *response) {
    auto *conn = static_cast<Conn *>(request->handle);
    std::string sql = vbuf_notnull(request->vbuf);
    bool fresh = conn->fresh;
    conn->fresh = false;
    if (sql == "SELECT two") {
        response->data = pbuf_create(2, 2, reinterpret_cast<pbuf_func_free_t>(db_row_free));
        pbuf_append(response->data, row({"a", nullptr}));
        pbuf_append(response->data, row({"Gr\xc3\xbc\xc3\x9f" "e", "x"}));
        response->data2 = pbuf_create(2, 2, nullptr);
        pbuf_append(response->data2, strdup("c1"));
        pbuf_append(response->data2, strdup("c2"));
        response->value1 = 2;
        response->value2 = 2;
        return 0;
    }
    if (sql == "SELECT lies") {
        response->data = pbuf_create(2, 2, reinterpret_cast<pbuf_func_free_t>(db_row_free));
        pbuf_append(response->data, row({"1", "2", "3"}));
        pbuf_append(response->data, row({"4", "5", "6"}));
        response->value1 = 5;
        response->value2 = 1;
        return 0;
    }
    if (sql == "FAIL") {
        response->errorcode = 1064;
        response->errormessage = strdup("syntax error");
        return 1064;
    }
    if (sql == "LOST" && !fresh) return -3;
    if (sql == "HANG") {
        std::unique_lock<std::mutex> l(g_hang_lock);
        if (g_hang.wait_for(l, std::chrono::milliseconds(*static_cast<long *>(config)),
                            [] { return g_hang_releases > 0; }))
            g_hang_releases--;
    }
    response->value3 = 42;
    return 0;
}

int db_appendquoted(void *, pluginrequest_t *request, pluginresponse_t *) {
    int len = 0;
    const char *v = request->option != nullptr ? zrp_option_get2(request->option, &len) : nullptr;
    vbuf_append(request->vbuf, "'");
    for (int i = 0; v != nullptr && i < len; i++) {
        if (v[i] == '\'') vbuf_append(request->vbuf, "'");
        vbuf_append2(request->vbuf, v + i, 1);
    }
    vbuf_append(request->vbuf, "'");
    return 0;
}

int db_appendsql(void *, pluginrequest_t *request, pluginresponse_t *) {
    if (request->value1 != kSqlDatetime) return 1;
    vbuf_append(request->vbuf, "TIMESTAMP");
    return 0;
}

int db_appendid(void *, pluginrequest_t *request, pluginresponse_t *) {
    const char *t = str(request, 4);
    vbuf_append(request->vbuf, t != nullptr ? t : "?");
    vbuf_append(request->vbuf, "_seq.nextval");
    return 0;
}

}  // extern "C"
