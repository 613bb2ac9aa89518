// The route log.
#include "engine/routelog.h"

#include <limits.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/log.h"
#include "base/xtime.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"
#include "model/qeinfo.h"
#include "store/db.h"
#include "store/qeinfo_db.h"

namespace {

std::atomic<int> g_size{0};    // ROUTELOGSIZE (100 with ROUTELOGDB); 0: off
std::atomic<int> g_db{0};      // ROUTELOGDB as configured (and not switched off)
std::mutex g_local_mu;         // opening of the local store
// Read without the mutex but set and cleared under g_local_mu, so a writer that finds it true
// skips the lock.
std::atomic<bool> g_local_open{false};

// QE.flags bit: a part merged into a whole message (the whole is logged).
constexpr int kMergedPart = 0x200;

struct Column {
    int key;
    const char *name;
    zrp_type_t type;
};

// The two username keys share one column. visit gathers a live name in a buffer before it would
// look here, so those two rows serve visit_deleted and the exported lookups. A key with no row,
// apart from those visit handles itself, goes to messageoption when the caller enables that table.
// The names are pasted into SQL as they stand, unquoted.
constexpr Column kColumns[] = {
    {ZRP_KEY_SOURCEADDR, "sourceaddr", ZRP_TYPE_STRING},
    {ZRP_KEY_SOURCEADDRTON, "sourceaddrton", ZRP_TYPE_STRING},
    {ZRP_KEY_SOURCEADDRNPI, "sourceaddrnpi", ZRP_TYPE_STRING},
    {ZRP_KEY_DESTADDR, "destaddr", ZRP_TYPE_STRING},
    {ZRP_KEY_DESTADDRTON, "destaddrton", ZRP_TYPE_STRING},
    {ZRP_KEY_DESTADDRNPI, "destaddrnpi", ZRP_TYPE_STRING},
    {ZRP_KEY_DLR, "dlrvalue", ZRP_TYPE_INT},
    {ZRP_KEY_USERNAME, "username", ZRP_TYPE_STRING},
    {ZRP_KEY_MSGTYPE, "msgtype", ZRP_TYPE_INT},
    {ZRP_KEY_CHARCODE, "charcode", ZRP_TYPE_INT},
    {ZRP_KEY_CONNECTOR, "inconnector", ZRP_TYPE_STRING},
    {ZRP_KEY_OUTCONNECTOR, "outconnector", ZRP_TYPE_STRING},
    {ZRP_KEY_STATUS, "status", ZRP_TYPE_INT},
    {ZRP_KEY_SMSCID, "smscid", ZRP_TYPE_STRING},
    {ZRP_KEY_STARTSECS, "starttime", ZRP_TYPE_TIME},
    {ZRP_KEY_STARTMSECS, "startmsecs", ZRP_TYPE_INT},
    {ZRP_KEY_ENDSECS, "endtime", ZRP_TYPE_TIME},
    {ZRP_KEY_ENDMSECS, "endmsecs", ZRP_TYPE_INT},
    {ZRP_KEY_NOTE, "note", ZRP_TYPE_STRING},
    {ZRP_KEY_REASON, "reason", ZRP_TYPE_STRING},
    {ZRP_KEY_XUSERNAME, "username", ZRP_TYPE_STRING},
    {ZRP_KEY_PDUSEQMAX, "npdus", ZRP_TYPE_INT},
    {ZRP_KEY_ORIGID, "origid", ZRP_TYPE_INT},
    {ZRP_KEY_REASONTEXT, "reasontext", ZRP_TYPE_STRING},
    {ZRP_KEY_LASTDLRSECS, "lastdlrsecs", ZRP_TYPE_INT64},
    {ZRP_KEY_LASTDLRMSECS, "lastdlrmsecs", ZRP_TYPE_INT},
    {ZRP_KEY_BUFFEREDSTATUS, "bufferedstatus", ZRP_TYPE_INT},
    {ZRP_KEY_CHARGE, "charge", ZRP_TYPE_STRING},
    {ZRP_KEY_CHARGE_COST, "charge_cost", ZRP_TYPE_STRING},
    {ZRP_KEY_CHARGE_PRICE_ID, "charge_price_id", ZRP_TYPE_INT},
    {ZRP_KEY_CHARGE_COST_PRICE_ID, "charge_cost_price_id", ZRP_TYPE_INT},
    {ZRP_KEY_CHARGE_RESELLER, "charge_reseller", ZRP_TYPE_STRING},
    {ZRP_KEY_CHARGE_RESELLER_PRICE_ID, "charge_reseller_price_id", ZRP_TYPE_INT},
    {ZRP_KEY_MCC, "mcc", ZRP_TYPE_INT},
    {ZRP_KEY_MNC, "mnc", ZRP_TYPE_INT},
    {ZRP_KEY_DLR_MCC, "dlr_mcc", ZRP_TYPE_INT},
    {ZRP_KEY_DLR_MNC, "dlr_mnc", ZRP_TYPE_INT},
};

// Finds the column by linear search, null when the key has none. Below ROUTELOG_MCC_SCHEMA the
// four MCC and MNC keys count as having no column, so statements for an older table do not name
// columns it lacks; visit then treats such an option like any extra one and may put it in
// messageoption.
const Column *column(int key, int schema) {
    bool mcc = key == ZRP_KEY_MCC || key == ZRP_KEY_MNC || key == ZRP_KEY_DLR_MCC || key == ZRP_KEY_DLR_MNC;
    if (mcc && schema < ROUTELOG_MCC_SCHEMA) return nullptr;
    for (const Column &c : kColumns)
        if (c.key == key) return &c;
    return nullptr;
}

// Options whose messageoption value is written as hexadecimal text.
bool hex_option(int key) {
    // These values are raw bytes that may include zeros or bytes invalid in the connection's
    // character set. Written as hex they stay plain text: the bytes 05 00 03 become the six digits
    // 050003.
    return key == ZRP_KEY_UDH || key == ZRP_KEY_HEADER || key == ZRP_KEY_SMPP_PDU_HEADER ||
           key == ZRP_KEY_SMPP_PDU_BODY || key == ZRP_KEY_ORIGINAL_UDH;
}

// The profile is tested as well as the switch because routelog_refresh sets g_db without looking
// at it. With the switch on and no profile, writers and lookups fall through to the local store.
bool use_db() { return g_db.load() != 0 && globalprofile != nullptr; }

bool enabled() { return g_db.load() != 0 || g_size.load() > 0; }

// The local store, opened when first needed (ROUTELOGDB may have been on
// at start, so that the store was not opened then).
bool local_ready() {
    // Double-checked: the first test keeps the usual path free of the lock, the second catches a
    // thread that opened the store while this one waited. A failed opening is not remembered, so
    // the next call tries again.
    if (g_local_open.load()) return true;
    std::lock_guard<std::mutex> l(g_local_mu);
    if (g_local_open.load()) return true;
    if (qeinfo_db_init() != 0) return false;
    g_local_open.store(true);
    return true;
}

void append_table(vbuf_t *sql, const char *name) { db_appendtablename(sql, name); }

// A value as the database layer quotes it for a type.
void append_value(DBH *dbh, vbuf_t *sql, const zrp_option_t *o, int type) { db_appendquoted(dbh, sql, o, type); }

// The number is wrapped in a temporary option so that it is quoted by the same routine as the
// option columns. The key 0 is a placeholder, and the option must be cleared afterwards.
void append_int64(DBH *dbh, vbuf_t *sql, int64_t v) {
    zrp_option_t o;
    zrp_option_init_int64(&o, 0, v);
    db_appendquoted(dbh, sql, &o, ZRP_TYPE_INT64);
    zrp_option_clear(&o);
}

void append_time(DBH *dbh, vbuf_t *sql, time_t v) {
    zrp_option_t o;
    zrp_option_init_time(&o, 0, v);
    db_appendquoted(dbh, sql, &o, ZRP_TYPE_TIME);
    zrp_option_clear(&o);
}

// The text of an option as quoted hexadecimal.
void append_hex(DBH *dbh, vbuf_t *sql, const zrp_option_t *o) {
    // A null value leaves the buffer empty, so an empty quoted string is written and the statement
    // stays well formed.
    int len = 0;
    const char *s = zrp_option_get2(o, &len);
    vbuf_t hex;
    vbuf_init0(&hex);
    if (s != nullptr) vbuf_appendhex2(&hex, s, len);
    db_appendstring2(dbh, sql, vbuf_tostring(&hex), vbuf_length(&hex));
    vbuf_freeptr(&hex);
}

void append_text(DBH *dbh, vbuf_t *sql, const zrp_option_t *o) {
    int len = 0;
    const char *s = zrp_option_get2(o, &len);
    db_appendstring2(dbh, sql, s != nullptr ? s : "", s != nullptr ? len : 0);
}

void append_extra_value(DBH *dbh, vbuf_t *sql, const zrp_option_t *o) {
    if (hex_option(o->key))
        append_hex(dbh, sql, o);
    else
        append_text(dbh, sql, o);
}

bool option_empty(const zrp_option_t *o) {
    int len = 0;
    const char *s = zrp_option_get2(o, &len);
    return s == nullptr || len == 0;
}

void mark_saved(zrp_option_t *o) { zrp_option_setstate(o, ZRP_STATE_SAVED); }

// True for an option that has been through a statement before, whether unchanged since or updated.
// The update path relies on it to choose between INSERT and UPDATE for the message body, and to
// ignore deleted options that never reached a table.
bool written(const zrp_option_t *o) { return o->state != ZRP_STATE_NEW; }

// Working state of the statements of one message.
struct routelog_lists_t {
    // Chooses the pass visit_cb makes: 0 for live options, 1 for deleted ones. sql_update flips it
    // between its two walks over the entry.
    int deleted = 0;
    int enable_messagebody = 0;
    int enable_messageoption = 0;
    int for_update = 0;
    // The got_ flags record what the walk met. sql_insert uses them to supply defaults for columns
    // no option filled, and got_username also tells visit_deleted that the name column is already
    // taken.
    int got_destaddr = 0;
    int got_charcode = 0;
    int got_username = 0;
    int schema = -1;
    // Set when the caller passes a target connector. That text is then written by sql_insert or
    // sql_update itself, and the entry's own OUTCONNECTOR option must be left out, or the
    // statement would name the column twice.
    bool outconnector_given = false;
    QE *qe = nullptr;
    DBH *dbh = nullptr;
    std::vector<std::string> update_externals;  // "SET data=... WHERE optionkey=N"
    vbuf_t username{}, insert_sql{}, body_sql{}, insert_external_sql{}, insert_sql_values{}, update_sql{},
        delete_sql_values{};

    // Construction and destruction both go through bufs(), so a buffer added to the struct must be
    // added to that list too; otherwise it is used uninitialised and its memory is not released.
    routelog_lists_t() {
        for (vbuf_t *v : bufs()) vbuf_init0(v);
    }
    ~routelog_lists_t() {
        for (vbuf_t *v : bufs()) vbuf_freeptr(v);
    }
    // The buffers own their memory, and a copy would free it a second time.
    routelog_lists_t(const routelog_lists_t &) = delete;
    routelog_lists_t &operator=(const routelog_lists_t &) = delete;
    std::vector<vbuf_t *> bufs() {
        return {&username,          &insert_sql, &body_sql, &insert_external_sql, &insert_sql_values,
                &update_sql, &delete_sql_values};
    }

    void append_id(vbuf_t *sql) { db_appendstring(dbh, sql, qe_id_s(qe)); }

    // Adds one row to a multi-row VALUES list, with a comma before each row but the first. For key
    // 42 and the text abc the row reads (id, 42, 'abc'), with the quoted message id in front.
    // insert_externals puts the statement head before the list.
    void add_external(const zrp_option_t *o) {
        vbuf_t *v = &insert_external_sql;
        if (vbuf_length(v) > 0) vbuf_append(v, ",");
        vbuf_append(v, " (");
        append_id(v);
        vbuf_append(v, ", ");
        vbuf_appendint(v, o->key);
        vbuf_append(v, ", ");
        append_extra_value(dbh, v, o);
        vbuf_append(v, ")");
    }

    // The three body builders share body_sql and start by emptying it, so the last one called
    // decides and at most one body statement runs per message. The body is written as hex because
    // it may be binary in any character code.
    void body_insert(const zrp_option_t *o) {
        vbuf_init(&body_sql);
        vbuf_append(&body_sql, "INSERT INTO ");
        append_table(&body_sql, "messagebody");
        vbuf_append(&body_sql, " (id, data) VALUES (");
        append_id(&body_sql);
        vbuf_append(&body_sql, ", ");
        append_hex(dbh, &body_sql, o);
        vbuf_append(&body_sql, ")");
    }

    void body_update(const zrp_option_t *o) {
        vbuf_init(&body_sql);
        vbuf_append(&body_sql, "UPDATE ");
        append_table(&body_sql, "messagebody");
        vbuf_append(&body_sql, " SET data=");
        append_hex(dbh, &body_sql, o);
        vbuf_append(&body_sql, " WHERE id=");
        append_id(&body_sql);
    }

    void body_delete() {
        vbuf_init(&body_sql);
        vbuf_append(&body_sql, "DELETE FROM ");
        append_table(&body_sql, "messagebody");
        vbuf_append(&body_sql, " WHERE id=");
        append_id(&body_sql);
    }

    // One column of the insert (columns) with its value (values).
    void insert_column(const char *name, const zrp_option_t *o, int type) {
        // Columns and values grow in two buffers that must stay in step: each name added here gets
        // its value at the same position. The leading comma is right because sql_insert has
        // already started both lists with msgid and status.
        vbuf_append(&insert_sql, ", ");
        vbuf_append(&insert_sql, name);
        vbuf_append(&insert_sql_values, ", ");
        append_value(dbh, &insert_sql_values, o, type);
    }

    // One assignment of the update.
    void assign(const char *name, const zrp_option_t *o, int type) {
        // The leading comma relies on sql_update having begun the list with the status assignment.
        vbuf_append(&update_sql, ", ");
        vbuf_append(&update_sql, name);
        vbuf_append(&update_sql, "=");
        append_value(dbh, &update_sql, o, type);
    }

    // Writes one option to its column. The start and end times are stored twice, as a time value
    // (starttime, endtime) and as plain seconds (startsecs, endsecs), and sql_find falls back to
    // the second form when the first is null. A STARTSECS option therefore yields two assignments
    // or two column and value pairs.
    void column_option(zrp_option_t *o, const Column *c) {
        bool secs = o->key == ZRP_KEY_STARTSECS || o->key == ZRP_KEY_ENDSECS;
        const char *plain = o->key == ZRP_KEY_STARTSECS ? "startsecs" : "endsecs";
        zrp_option_t n;
        zrp_option_init_int64(&n, 0, zrp_option_getint64(o, 0));
        // The temporary copy takes over the deleted mark so that both forms of the time are quoted
        // alike; without it a deleted time would be written as a number in the plain column.
        if (zrp_option_isdeleted(o)) zrp_option_setdeleted(&n, 1);
        if (for_update) {
            assign(c->name, o, c->type);
            if (secs) assign(plain, &n, ZRP_TYPE_INT64);
        } else {
            insert_column(c->name, o, c->type);
            if (secs) insert_column(plain, &n, ZRP_TYPE_INT64);
        }
        zrp_option_clear(&n);
    }

    // One live option not yet saved.
    void visit(zrp_option_t *o) {
        // Options already saved are skipped, so an update names just what changed since the last
        // write.
        if (o->state == ZRP_STATE_SAVED) return;
        int key = o->key;
        // The status in the entry is ignored in favour of the caller's argument, which the
        // statement already contains. The id is the row's key, and the remote address is not
        // logged. All three return before being marked, so their states stay as they were.
        if (key == ZRP_KEY_ID || key == ZRP_KEY_REMOTEIP || key == ZRP_KEY_STATUS) return;
        if (key == ZRP_KEY_MESSAGE) {
            if (!enable_messagebody) return;  // stays unsaved for a later writer
            // A body with text is updated when an earlier write handled it and inserted when it is
            // new. One that has become empty has its row removed, and one that was empty from the
            // start needs no statement.
            if (!option_empty(o)) {
                if (for_update && written(o))
                    body_update(o);
                else
                    body_insert(o);
            } else if (for_update && written(o)) {
                body_delete();
            }
            mark_saved(o);
            return;
        }
        if (key == ZRP_KEY_USERNAME || key == ZRP_KEY_XUSERNAME) {
            // An empty name neither claims the column nor hides a name the other key holds. When
            // both keys hold unsaved names, the one visited last wins, since the buffer is emptied
            // before each.
            if (option_empty(o)) return;
            int len = 0;
            const char *s = zrp_option_get2(o, &len);
            vbuf_init(&username);
            vbuf_append2(&username, s, len);
            got_username = 1;
            mark_saved(o);
            return;
        }
        // Noted before the column lookup so that sql_insert does not add its default for a column
        // this option is about to fill.
        if (key == ZRP_KEY_DESTADDR) got_destaddr = 1;
        if (key == ZRP_KEY_CHARCODE) got_charcode = 1;
        const Column *c = column(key, schema);
        if (c != nullptr) {
            // A target connector given by the caller is the one written.
            if (!(key == ZRP_KEY_OUTCONNECTOR && outconnector_given)) column_option(o, c);
        } else if (enable_messageoption && key != ZRP_KEY_MESSAGE_NOT_PERSISTED) {
            // An option changed since it was saved has a row to update. A new one needs a row of
            // its own, and in an insert every extra option takes that branch.
            if (for_update && o->state == ZRP_STATE_UPDATED) {
                vbuf_t v;
                vbuf_init0(&v);
                vbuf_append(&v, "SET data=");
                append_extra_value(dbh, &v, o);
                vbuf_append(&v, " WHERE optionkey=");
                vbuf_appendint(&v, key);
                // The fragment stops short of the message id; sql_update puts the table name
                // before it and the id condition after it. For key 42 the whole reads UPDATE table
                // SET data='...' WHERE optionkey=42 AND id='...'.
                update_externals.emplace_back(vbuf_tostring(&v), vbuf_length(&v));
                vbuf_freeptr(&v);
            } else {
                add_external(o);
            }
        }
        // Also reached when the caller's connector replaced the OUTCONNECTOR option, so the
        // option's own value does not overwrite the column in a later update.
        mark_saved(o);
    }

    // One deleted option of the update.
    void visit_deleted(zrp_option_t *o) {
        // An option deleted before it was ever written left nothing in the tables to remove.
        if (!written(o)) return;
        int key = o->key;
        if (key == ZRP_KEY_ID || key == ZRP_KEY_REMOTEIP || key == ZRP_KEY_STATUS ||
            key == ZRP_KEY_MESSAGE_NOT_PERSISTED)
            return;
        if (key == ZRP_KEY_MESSAGE) {
            if (enable_messagebody) body_delete();
            return;
        }
        if (key == ZRP_KEY_USERNAME || key == ZRP_KEY_XUSERNAME) {
            // The column is shared: it is emptied only when neither holds a name.
            if (got_username || deleted_username_done) return;
            // Both keys may be deleted in one update; the flag lets the first of them empty the
            // column and keeps the second from assigning it again.
            deleted_username_done = true;
        }
        const Column *c = column(key, schema);
        if (c != nullptr) {
            // The option carries its deleted mark into the quoting, so the same path that sets a
            // column also clears it. Extra options have a row instead, and their keys are
            // collected for one DELETE with an IN list.
            if (!(key == ZRP_KEY_OUTCONNECTOR && outconnector_given)) column_option(o, c);
        } else if (enable_messageoption) {
            if (vbuf_length(&delete_sql_values) > 0) vbuf_append(&delete_sql_values, ", ");
            vbuf_appendint(&delete_sql_values, key);
        }
    }
    bool deleted_username_done = false;

    static void visit_cb(zrp_option_t *o, void *arg) {
        auto *l = static_cast<routelog_lists_t *>(arg);
        if (l->deleted)
            l->visit_deleted(o);
        else
            l->visit(o);
    }
};

void run(DBH *dbh, const vbuf_t *sql) {
    if (vbuf_length(sql) > 0) dbh_run_sql(dbh, vbuf_tostring(sql));
}

// The new extra options of a message as one statement.
void insert_externals(DBH *dbh, const vbuf_t *values) {
    if (vbuf_length(values) == 0) return;
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "INSERT INTO ");
    append_table(&sql, "messageoption");
    vbuf_append(&sql, " (id, optionkey, data) VALUES");
    vbuf_appendbuf(&sql, values);
    run(dbh, &sql);
    vbuf_freeptr(&sql);
}

// The client library's code for a connection lost while a statement ran
// (MariaDB/MySQL CR_SERVER_LOST): the server may or may not have applied it.
constexpr int kLostWhileRunning = 2013;

// Writes of a row cut by a lost connection, the first included, after
// which the node gives the row up.
constexpr int kRowWrites = 3;

// Whether the row of the message is in the table: 1 yes, 0 no, -1 when the
// database cannot be asked.
int row_present(DBH *dbh, QE *qe) {
    // COUNT(*) yields a row even when nothing matches, so a missing row or a null value means that
    // the query itself failed. That is kept apart from a count of 0, because insert_row may write
    // again on 0 but must not on an unknown.
    vbuf_t check;
    vbuf_init0(&check);
    vbuf_append(&check, "SELECT COUNT(*) FROM ");
    append_table(&check, "routelog");
    vbuf_append(&check, " WHERE msgid=");
    db_appendstring(dbh, &check, qe_id_s(qe));
    dbresult_t *r = dbh_fetch_sql(dbh, vbuf_tostring(&check), CHARCODE_LATIN1);
    vbuf_freeptr(&check);
    dbrow_t row = r != nullptr ? dbresult_fetchrow(r) : nullptr;
    const bool known = row != nullptr && r->nfields > 0 && row[0] != nullptr;
    const bool absent = known && strcmp(vbuf_tostring(row[0]), "0") == 0;
    if (r != nullptr) {
        // The result is freed here, so the connection must not keep pointing at it: insert_row
        // goes on to use the same connection for the next write.
        dbh->dbresult = nullptr;
        dbresult_free(r);
    }
    return !known ? -1 : absent ? 0 : 1;
}

// The route log's row of a message.  An insert cut by a lost connection is
// looked for on the new connection and written again when it is not there,
// each write checked as the first: an accepted message must not lose its
// row, which an operator's reconciliation of credits counts.  When the
// database cannot be asked, or the row is still not there after the last
// write, its fate is unknown and the log says so.
void insert_row(DBH *dbh, QE *qe, const vbuf_t *sql) {
    static const char *const kFn = "routelog_add";
    for (int write = 1;; write++) {
        int err = 0;
        if (db_exec(dbh, vbuf_tostring(sql), CHARCODE_LATIN1, &err) == 0) {
            dbresult_free(dbh->dbresult);
            dbh->dbresult = nullptr;
            return;
        }
        // Any other error is an answer from the database or a failure that leaves no doubt worth
        // checking, so the write is not repeated. Just the lost connection leaves open whether the
        // row went in.
        if (err != kLostWhileRunning) {
            if (write > 1)
                xlog(XLOG_WARNING, "%s: the route log's row of message `%s' may be missing: written again after the "
                     "connection was lost, it failed (%d)\n", kFn, qe_id_s(qe), err);
            return;
        }
        // The table is asked after the last write too, before the limit is tested, so a row that
        // did arrive is not reported as missing. With three writes cut and the row absent each
        // time, the loop asks three times, writes again twice and then logs the warning.
        const int present = row_present(dbh, qe);
        if (present < 0) {
            xlog(XLOG_WARNING, "%s: the route log's row of message `%s' may be missing: the connection was lost "
                 "while it was written, and the database could not be asked\n", kFn, qe_id_s(qe));
            return;
        }
        // The server had applied the insert before the connection broke; writing again would risk
        // a second row for the message.
        if (present > 0) return;
        if (write == kRowWrites) {
            xlog(XLOG_WARNING, "%s: the route log's row of message `%s' may be missing: the connection was lost "
                 "each of the %d times it was written\n", kFn, qe_id_s(qe), kRowWrites);
            return;
        }
        xlog(XLOG_INFO, "%s: the route log's row of message `%s' was lost with the connection, written again\n",
             kFn, qe_id_s(qe));
    }
}

void sql_insert(QE *qe, int status, const char *outconnector, int body, int options) {
    DBH *dbh = dbh_fetch(globalprofile);
    // Without a connection the function returns before any option is visited. Their states stay
    // new, so a later routelog_add still takes the insert path.
    if (dbh == nullptr) return;
    routelog_lists_t l;
    l.qe = qe;
    l.dbh = dbh;
    l.enable_messagebody = body;
    l.enable_messageoption = options;
    l.schema = globalprofile_schema;
    l.outconnector_given = outconnector != nullptr;
    vbuf_append(&l.insert_sql, "INSERT INTO ");
    append_table(&l.insert_sql, "routelog");
    vbuf_append(&l.insert_sql, " (msgid, status");
    // The values start with the id and status to match the column list just begun. A CHARCODE
    // option of 1 then turns the lists into (msgid, status, charcode and (id, status, 1, and the
    // closing brackets are added after all columns are in.
    l.append_id(&l.insert_sql_values);
    vbuf_append(&l.insert_sql_values, ", ");
    vbuf_appendint(&l.insert_sql_values, status);
    qe_foreach_option2(qe, routelog_lists_t::visit_cb, &l, 0);
    // The defaults come after the walk, when it is known which columns the options filled.
    // charcode and destaddr get 0 and an empty string; a missing username is simply left out of
    // the statement.
    if (!l.got_charcode) {
        vbuf_append(&l.insert_sql, ", charcode");
        vbuf_append(&l.insert_sql_values, ", 0");
    }
    if (l.got_username) {
        vbuf_append(&l.insert_sql, ", username");
        vbuf_append(&l.insert_sql_values, ", ");
        db_appendstring2(dbh, &l.insert_sql_values, vbuf_tostring(&l.username), vbuf_length(&l.username));
    }
    if (!l.got_destaddr) {
        vbuf_append(&l.insert_sql, ", destaddr");
        vbuf_append(&l.insert_sql_values, ", ''");
    }
    if (outconnector != nullptr) {
        vbuf_append(&l.insert_sql, ", outconnector");
        vbuf_append(&l.insert_sql_values, ", ");
        db_appendstring(dbh, &l.insert_sql_values, outconnector);
    }
    vbuf_append(&l.insert_sql, ") VALUES (");
    vbuf_appendbuf(&l.insert_sql, &l.insert_sql_values);
    vbuf_append(&l.insert_sql, ")");
    // The message's main row is written first, then its extra options and its body, all on the
    // same connection.
    insert_row(dbh, qe, &l.insert_sql);
    insert_externals(dbh, &l.insert_external_sql);
    run(dbh, &l.body_sql);
    dbh_release(dbh);
}

void sql_update(QE *qe, int status, const char *outconnector, int body, int options) {
    DBH *dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) return;
    routelog_lists_t l;
    l.qe = qe;
    l.dbh = dbh;
    l.for_update = 1;
    l.enable_messagebody = body;
    l.enable_messageoption = options;
    l.schema = globalprofile_schema;
    l.outconnector_given = outconnector != nullptr;
    vbuf_append(&l.update_sql, "status=");
    routelog_new_status_value(&l.update_sql, status);
    if (outconnector != nullptr) {
        vbuf_append(&l.update_sql, ", outconnector=");
        db_appendstring(dbh, &l.update_sql, outconnector);
    }
    // Live options must come before deleted ones: a name found in this pass sets got_username,
    // which stops visit_deleted from assigning the username column a second time when the other
    // name key was deleted.
    qe_foreach_option2(qe, routelog_lists_t::visit_cb, &l, 0);
    l.deleted = 1;
    qe_foreach_option2(qe, routelog_lists_t::visit_cb, &l, 1);
    if (l.got_username) {
        vbuf_append(&l.update_sql, ", username=");
        db_appendstring2(dbh, &l.update_sql, vbuf_tostring(&l.username), vbuf_length(&l.username));
    }
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "UPDATE ");
    append_table(&sql, "routelog");
    vbuf_append(&sql, " SET ");
    vbuf_appendbuf(&sql, &l.update_sql);
    vbuf_append(&sql, " WHERE msgid=");
    l.append_id(&sql);
    run(dbh, &sql);
    // The deletions run before the inserts. If a key was deleted and then set anew, the reverse
    // order would remove the row just inserted.
    if (vbuf_length(&l.delete_sql_values) > 0) {
        vbuf_init(&sql);
        vbuf_append(&sql, "DELETE FROM ");
        append_table(&sql, "messageoption");
        vbuf_append(&sql, " WHERE id=");
        l.append_id(&sql);
        vbuf_append(&sql, " AND optionkey IN (");
        vbuf_appendbuf(&sql, &l.delete_sql_values);
        vbuf_append(&sql, ")");
        run(dbh, &sql);
    }
    insert_externals(dbh, &l.insert_external_sql);
    for (const std::string &frag : l.update_externals) {
        vbuf_init(&sql);
        vbuf_append(&sql, "UPDATE ");
        append_table(&sql, "messageoption");
        vbuf_append(&sql, " ");
        vbuf_append2(&sql, frag.data(), static_cast<int>(frag.size()));
        vbuf_append(&sql, " AND id=");
        l.append_id(&sql);
        run(dbh, &sql);
    }
    run(dbh, &l.body_sql);
    vbuf_freeptr(&sql);
    dbh_release(dbh);
}

// Tells whether an earlier write has handled the entry, judged by the states of its live options.
// routelog_add uses it to choose between inserting a row and updating one.
bool any_written(QE *qe) {
    bool found = false;
    qe_foreach_option2(
        qe,
        [](zrp_option_t *o, void *arg) {
            if (o->state != ZRP_STATE_NEW) *static_cast<bool *>(arg) = true;
        },
        &found, 0);
    return found;
}

// The text belongs to the fetched row, so it may be used only until the result is freed. A null
// column gives null, and the add_ helpers then leave the option out, which keeps null distinct
// from 0 or an empty text.
const char *field(dbrow_t row, int i) { return row[i] != nullptr ? vbuf_tostring(row[i]) : nullptr; }

void add_text(zrp_oh_t *oh, int key, const char *v) {
    if (v != nullptr) zrp_option_add(oh, key, v);
}

void add_int(zrp_oh_t *oh, int key, const char *v) {
    if (v != nullptr) zrp_option_addint(oh, key, static_cast<int>(strtol(v, nullptr, 10)));
}

void add_time(zrp_oh_t *oh, int key, const char *v) {
    if (v != nullptr) zrp_option_addtime(oh, key, static_cast<time_t>(strtoll(v, nullptr, 10)));
}

routelogentry_t *sql_find(const char *id) {
    DBH *dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) return nullptr;
    vbuf_t sql;
    vbuf_init0(&sql);
    // The code below reads columns by position, from 0 for msgid to 21 for charcode, so a change
    // to this list must be carried through to the indexes and to the check for 22 fields. The MCC
    // and MNC columns are not selected, which keeps the statement valid for older schemas.
    vbuf_append(&sql,
                "SELECT msgid, startsecs, startmsecs, endsecs, endmsecs, status, username, sourceaddr, destaddr, "
                "reason, note, smscid, inconnector, outconnector, reasontext, npdus, msgtype, origid, "
                "unix_timestamp(starttime), unix_timestamp(endtime), lastdlrsecs, charcode FROM ");
    append_table(&sql, "routelog");
    vbuf_append(&sql, " WHERE msgid=");
    db_appendstring(dbh, &sql, id);
    dbresult_t *r = dbh_fetch_sql(dbh, vbuf_tostring(&sql), CHARCODE_LATIN1);
    vbuf_freeptr(&sql);
    dbh_release(dbh);
    if (r == nullptr) return nullptr;
    routelogentry_t *rle = nullptr;
    dbrow_t row = r->nfields >= 22 ? dbresult_fetchrow(r) : nullptr;
    if (row != nullptr) {
        rle = rle_create(id);
        if (rle != nullptr) {
            zrp_oh_t *oh = &rle->oh;
            // The time column, converted by the database to seconds, is preferred, and the plain
            // seconds column stands in when it is null. The end time is read the same way from
            // columns 19 and 3.
            add_time(oh, ZRP_KEY_STARTSECS, field(row, 18) != nullptr ? field(row, 18) : field(row, 1));
            add_int(oh, ZRP_KEY_STARTMSECS, field(row, 2));
            add_time(oh, ZRP_KEY_ENDSECS, field(row, 19) != nullptr ? field(row, 19) : field(row, 3));
            add_int(oh, ZRP_KEY_ENDMSECS, field(row, 4));
            add_int(oh, ZRP_KEY_STATUS, field(row, 5));
            add_text(oh, ZRP_KEY_USERNAME, field(row, 6));
            add_text(oh, ZRP_KEY_SOURCEADDR, field(row, 7));
            add_text(oh, ZRP_KEY_DESTADDR, field(row, 8));
            add_text(oh, ZRP_KEY_REASON, field(row, 9));
            add_text(oh, ZRP_KEY_NOTE, field(row, 10));
            add_text(oh, ZRP_KEY_SMSCID, field(row, 11));
            add_text(oh, ZRP_KEY_CONNECTOR, field(row, 12));
            add_text(oh, ZRP_KEY_OUTCONNECTOR, field(row, 13));
            add_text(oh, ZRP_KEY_REASONTEXT, field(row, 14));
            add_int(oh, ZRP_KEY_PDUSEQMAX, field(row, 15));
            add_int(oh, ZRP_KEY_MSGTYPE, field(row, 16));
            add_int(oh, ZRP_KEY_ORIGID, field(row, 17));
            add_time(oh, ZRP_KEY_LASTDLRSECS, field(row, 20));
            add_int(oh, ZRP_KEY_CHARCODE, field(row, 21));
            // Values just read from the table are marked as saved, so they do not look like
            // changes waiting to be written.
            zrp_oh_saved(oh);
            xlog(XLOG_DEBUG, "%s: loaded routelogentry %s, username %s, status %s\n", "routelog_find", id,
                 field(row, 6) != nullptr ? field(row, 6) : "", field(row, 5) != nullptr ? field(row, 5) : "");
        }
    }
    dbresult_free(r);
    return rle;
}

routelogentry_t *local_find(const char *id) {
    if (!local_ready()) return nullptr;
    qeinfo_t q;
    qeinfo_init(&q);
    routelogentry_t *rle = nullptr;
    // The local store supplies just the status and, when there is one, the user name, so an entry
    // found here holds far less than one from the SQL table.
    if (qeinfo_db_find(id, &q) == 1) {
        rle = rle_create(id);
        if (rle != nullptr) {
            zrp_option_addint(&rle->oh, ZRP_KEY_STATUS, q.status);
            if (vbuf_length(&q.username) > 0) zrp_option_addbuf(&rle->oh, ZRP_KEY_USERNAME, &q.username);
            zrp_oh_saved(&rle->oh);
        }
    }
    qeinfo_destroy(&q);
    return rle;
}

}  // namespace

extern "C" {

// ---- settings and lifecycle ------------------------------------------------

void routelog_refresh(const dynconf3_t *conf) {
    long size = dynconf3_get_long_value(conf, CONF_ROUTELOGSIZE, ROUTELOG_DEFAULT_SIZE);
    long db = dynconf3_get_long_value(conf, CONF_ROUTELOGDB, 0);
    // A negative size becomes 0, which turns the local log off, and a large one is cut to INT_MAX
    // so that the cast to int below cannot change its value.
    if (size < 0) size = 0;
    if (size > INT_MAX) size = INT_MAX;
    // The SQL log is on whatever ROUTELOGSIZE says.
    if (db != 0) size = 100;
    g_size.store(static_cast<int>(size));
    g_db.store(db != 0 ? 1 : 0);
    xlog(XLOG_DEBUG, "%s: routelog size=%d\n", "routelog_refresh", g_size.load());
}

int routelog_init(const dynconf3_t *conf) {
    routelog_refresh(conf);
    // With the SQL log configured the local store stays closed; local_ready opens it later if
    // writers fall back to it.
    if (g_db.load() != 0) return 0;
    std::lock_guard<std::mutex> l(g_local_mu);
    if (g_local_open.load()) return 0;
    int rc = qeinfo_db_init();
    if (rc == 0) g_local_open.store(true);
    return rc;
}

int routelog_load(void) {
    static const char fn[] = "routelog_load";
    if (g_db.load() == 0) return 0;
    if (globalprofile == nullptr) {
        xlog(XLOG_ERROR, "%s: Can't use ROUTELOGDB without DBPROFILE\n", fn);
        // Switching the SQL log off does not stop logging: routelog_refresh has already set the
        // size to 100, so enabled() stays true and messages go to the local store. The same holds
        // when no connection can be had below.
        g_db.store(0);
        return 0;
    }
    DBH *dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) {
        xlog(XLOG_ERROR, "%s: Can't find handler for the global database queue, ROUTELOGDB ignored!\n", fn);
        g_db.store(0);
        return 0;
    }
    // The connection was fetched just to prove that one can be had, and goes straight back.
    dbh_release(dbh);
    return 0;
}

void routelog_destroy(void) {
    // Off until the next set-up: a late writer would open the closed store
    // again (where the spool setting then points) and leave it open.
    g_size.store(0);
    g_db.store(0);
    // local_ready opens the store under the same mutex, so an opening already under way finishes
    // before the flag is read here, and its store is closed as well.
    std::lock_guard<std::mutex> l(g_local_mu);
    if (!g_local_open.load()) return;
    qeinfo_db_shutdown();
    g_local_open.store(false);
}

int routelog_getsize(void) { return g_size.load(); }

int routelog_usedb(void) { return use_db() ? 1 : 0; }

// ---- writing ------------------------------------------------------------------

void routelog_new_status_value(vbuf_t *sql, int status) {
    if (sql == nullptr) return;
    // Up to ZRP_STATUS_QUEUED the status is written outright. A higher one is written only if the
    // row does not already hold a status below 8, so a late interim report cannot undo an outcome:
    // with 3 in the row the CASE gives back 3, with 8 it gives the new status.
    if (status <= ZRP_STATUS_QUEUED) {
        vbuf_appendint(sql, status);
        return;
    }
    vbuf_append(sql, "CASE WHEN status<8 THEN status ELSE ");
    vbuf_appendint(sql, status);
    vbuf_append(sql, " END");
}

void routelog_update(QE *qe, int status, const char *outconnector, int enable_messagebody,
                     int enable_messageoption) {
    if (qe == nullptr || !enabled()) return;
    xlog(XLOG_DEBUG, "%s: id=`%s' status=%d flags=0x%02x\n", "routelog_update", qe_id_s(qe), status, qe->flags);
    if ((qe->flags & kMergedPart) != 0) return;
    if (use_db()) {
        sql_update(qe, status, outconnector, enable_messagebody, enable_messageoption);
    } else if (local_ready()) {
        qeinfo_db_update(qe, static_cast<zrp_status_t>(status));
    }
}

void routelog_add(QE *qe, int status, const char *outconnector, int enable_messagebody, int enable_messageoption) {
    if (qe == nullptr || !enabled()) return;
    // An entry some of whose options were written before already has its row, so a repeated add
    // becomes an update. This comes before the message type test, which therefore applies to first
    // writes alone.
    if (any_written(qe)) {
        routelog_update(qe, status, outconnector, enable_messagebody, enable_messageoption);
        return;
    }
    int msgtype = qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL);
    if (msgtype == ZRP_MSGTYPE_QUERY_RESP || msgtype == ZRP_MSGTYPE_TUNNEL_DLR) return;
    xlog(XLOG_DEBUG, "%s: id=%s status=%d\n", "routelog_add", qe_id_s(qe), status);
    if (use_db()) {
        sql_insert(qe, status, outconnector, enable_messagebody, enable_messageoption);
    } else if (local_ready()) {
        qeinfo_db_update(qe, static_cast<zrp_status_t>(status));
        int size = g_size.load();
        // Each new message trims the local store to the configured size, which is what keeps it
        // bounded. The SQL table is not trimmed here.
        if (size > 0)
            qeinfo_db_trim(static_cast<unsigned int>(size), qe_option_gettime(qe, ZRP_KEY_STARTSECS, 0));
    }
}

// Records a delivery report when only the message id is known, without a queue entry, so no option
// states are touched. The local store takes just the status; the SQL row also gets the time of the
// report.
void routelog_updatestatus(const char *id, const dlrinfo_t *info) {
    if (id == nullptr || *id == '\0' || info == nullptr || !enabled()) return;
    int status = info->status;
    if (!use_db()) {
        if (local_ready()) qeinfo_db_set_status(id, static_cast<zrp_status_t>(status));
        return;
    }
    DBH *dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) return;
    time_t secs = 0;
    long msecs = 0;
    xgettime(&secs, &msecs);
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "routelog");
    vbuf_append(&sql, " SET status=");
    routelog_new_status_value(&sql, status);
    vbuf_append(&sql, ", lastdlrsecs=");
    append_int64(dbh, &sql, secs);
    vbuf_append(&sql, ", lastdlrmsecs=");
    vbuf_appendint(&sql, static_cast<int>(msecs));
    // A bufferedstatus below 0 and an npdus of 0 or less mean that the report does not carry them,
    // and the columns keep their values.
    if (info->bufferedstatus >= 0) {
        vbuf_append(&sql, ", bufferedstatus=");
        vbuf_appendint(&sql, info->bufferedstatus);
    }
    if (info->npdus > 0) {
        vbuf_append(&sql, ", npdus=");
        vbuf_appendint(&sql, info->npdus);
    }
    // An orphaned message gets its end time from this report, in both the time column and the
    // plain seconds, as column_option does for an entry.
    if (status == ZRP_STATUS_ORPHANED) {
        vbuf_append(&sql, ", endtime=");
        append_time(dbh, &sql, secs);
        vbuf_append(&sql, ", endsecs=");
        append_int64(dbh, &sql, secs);
        vbuf_append(&sql, ", endmsecs=");
        vbuf_appendint(&sql, static_cast<int>(msecs));
    }
    vbuf_append(&sql, " WHERE msgid=");
    db_appendstring(dbh, &sql, id);
    dbh_run_sql(dbh, vbuf_tostring(&sql));
    vbuf_freeptr(&sql);
    dbh_release(dbh);
}

// ---- looking up ----------------------------------------------------------------

routelogentry_t *rle_create(const char *id) {
    // The entry owns a copy of the id, with null stored as an empty string, and an empty option
    // set. It must be released with routelogentry_free, which frees both before the entry itself.
    auto *rle = static_cast<routelogentry_t *>(oqa_calloc(1, sizeof(routelogentry_t)));
    if (rle == nullptr) return nullptr;
    rle->id = xstrdup(id != nullptr ? id : "");
    zrp_oh_init(&rle->oh, 15);
    return rle;
}

void routelogentry_free(routelogentry_t *rle) {
    if (rle == nullptr) return;
    oqa_free(rle->id);
    zrp_oh_destroy(&rle->oh);
    oqa_free(rle);
}

routelogentry_t *routelog_find(const char *id) {
    // Null stands for an unusable id, a log that is off, a failed query and an unknown message
    // alike. The caller frees an entry that is returned.
    if (id == nullptr || *id == '\0' || !enabled()) return nullptr;
    return use_db() ? sql_find(id) : local_find(id);
}

// ---- the routelog table's columns ------------------------------------------------

const char *routelog_colname(int key, int schema) {
    const Column *c = column(key, schema);
    return c != nullptr ? c->name : nullptr;
}

int routelog_valuetype(int key, int schema) {
    // ZRP_TYPE_NONE marks a key without a column under this schema, matching the null
    // routelog_colname returns for it.
    const Column *c = column(key, schema);
    return c != nullptr ? c->type : ZRP_TYPE_NONE;
}

}  // extern "C"
