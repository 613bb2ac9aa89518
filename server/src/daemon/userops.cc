#include "daemon/userops.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/ssl.h"
#include "base/xtime.h"
#include "daemon/filterlist.h"
#include "daemon/tws.h"
#include "base/charset.h"
#include "engine/connectorconv.h"
#include "store/chargejournal.h"
#include "store/seqno.h"
#include "store/service.h"

namespace {

const char *const kColumns[COL_COUNT] = {"creditslookup", "creditssend", "creditssenddec", "charge_balance"};
constexpr int64_t kBillion = 1000000000;

struct PendingOps {  // user_ops_t
    std::string username;
    std::string adds[COL_COUNT];
    std::string subs[COL_COUNT];
};

struct SqlUpdate {  // sql_update_t
    dbprofile_t *dbprofile = nullptr;
    int userid = 0;
    std::string username;
    user_column_t col = COL_CREDITSSEND;
    std::string adds;
    std::string subs;
    std::string requestid;  // the same for every try of the record
    std::string raw;        // a statement of its own (a credits correction)
};

struct ReplicationInfo {  // user_replication_info_t
    std::string username;
    std::string colname;
    time_t replicate_after = 0;
    int delta = 1;
    int flags = 0;  // bit 0: sum at the next flush
    double p = 0;
    double n = 0;
};

using OpsKey = std::pair<dbprofile_t *, int>;

std::mutex user_ops_lock;
std::map<OpsKey, PendingOps> user_ops;
std::mutex failed_lock;
std::vector<SqlUpdate> failed_updates;
std::mutex user_info_lock;
std::vector<ReplicationInfo> user_info;

std::mutex conf_lock;
amount_t default_charge = {0, 100000};
std::atomic<int> use_zavuser_credit{0};
std::atomic<int> nodeid{0};
tws_t *tws = nullptr;
std::atomic<uint64_t> request_seq{0};

const char *nonnull(const char *s) { return s != nullptr ? s : ""; }
bool empty(const char *s) { return s == nullptr || *s == '\0'; }

std::string amount_text(const amount_t &a) {
    vbuf_owner v;
    vbuf_appendamount(&v, &a);
    std::string out = vbuf_tostring(&v);
    return out;
}

// A charge text as an amount; false (zero) for anything that is not one.
bool parse_charge(const char *text, amount_t *out) { return accessuser_parse_charge(text, out) != 0; }

int64_t to_billionths(const amount_t &a) { return static_cast<int64_t>(a.i) * kBillion + a.d; }

void appendtable(std::string &sql, const char *name) {
    vbuf_owner v;
    db_appendtablename(&v, name);
    sql += vbuf_tostring(&v);
}

void appendquoted(DBH *dbh, std::string &sql, const std::string &text) {
    vbuf_owner v;
    db_appendstring2(dbh, &v, text.data(), static_cast<int>(text.size()));
    sql += vbuf_tostring(&v);
}

std::string json_string(const std::string &text) {
    vbuf_owner v;
    vbuf_append_json(&v, text.data(), static_cast<int>(text.size()));
    std::string out = "\"";
    out += vbuf_tostring(&v);
    out += '"';
    return out;
}

// Runs one statement on a handle of the profile; 0 when the server
// executed it.
int run_statement(dbprofile_t *profile, const std::string &sql) {
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr) return -1;
    dbresult_t *r = dbh_fetch_sql(dbh, sql.c_str(), CHARCODE_LATIN1);
    dbh_release(dbh);
    if (r == nullptr) return -1;
    dbresult_free(r);
    return 0;
}

// ---- replication ---------------------------------------------------------------

ReplicationInfo &user_info_find_or_create(const std::string &username, const std::string &colname) {
    for (ReplicationInfo &ri : user_info)
        if (ri.username == username && ri.colname == colname) return ri;
    user_info.push_back(ReplicationInfo{username, colname});
    return user_info.back();
}

void user_needs_summing_locked(const std::string &username, const std::string &colname) {
    ReplicationInfo &ri = user_info_find_or_create(username, colname);
    ri.flags |= 1;
    ri.delta = 2;
}

void user_needs_summing(const std::string &username, const std::string &colname) {
    std::lock_guard<std::mutex> g(user_info_lock);
    user_needs_summing_locked(username, colname);
}

void user_sum_into_zavuser(DBH *dbh, const std::string &username) {
    std::string sql = "UPDATE ";
    appendtable(sql, "zavuser");
    sql += " e SET e.charge_balance = (SELECT SUM(ec.p) - SUM(ec.n) FROM ";
    appendtable(sql, "zavuser_credits");
    sql += " ec WHERE ec.username = e.username AND ec.colname = 'charge_balance')";
    if (globalprofile_schema > 44) {
        sql += ", e.creditslookup = (SELECT SUM(ec2.p) - SUM(ec2.n) FROM ";
        appendtable(sql, "zavuser_credits");
        sql += " ec2 WHERE ec2.username = e.username AND ec2.colname = 'creditslookup')";
    }
    sql += " WHERE e.username = ";
    appendquoted(dbh, sql, username);
    dbh_run_sql(dbh, sql.c_str());
}

double field_number(dbrow_t row, int nf, int i) {
    if (i >= nf || row[i] == nullptr) return 0;
    return atof(vbuf_tostring(row[i]));
}

void user_info_reload(DBH *dbh, ReplicationInfo &ri) {
    static const char *const fn = "user_info_reload";
    std::string sql = "SELECT p, n FROM ";
    appendtable(sql, "zavuser_credits");
    sql += " WHERE username =";
    appendquoted(dbh, sql, ri.username);
    sql += " AND nodeid = " + std::to_string(nodeid.load()) + " AND colname = ";
    appendquoted(dbh, sql, ri.colname);
    dbresult_t *r = dbh_fetch_sql(dbh, sql.c_str(), CHARCODE_LATIN1);
    if (r == nullptr) return;
    dbrow_t row = dbresult_fetchrow(r);
    if (row != nullptr) {
        double p = field_number(row, r->nfields, 0);
        double n = field_number(row, r->nfields, 1);
        xlog(XLOG_DEBUG2, "%s: nodeid %d username `%s' colname `%s' p %.4lf db_p %.4lf n %.4lf db_n %.4lf\n", fn,
             nodeid.load(), ri.username.c_str(), ri.colname.c_str(), ri.p, p, ri.n, n);
        if (p > ri.p || n > ri.n) {
            xlog(XLOG_DEBUG2, "%s: nodeid %d username `%s' colname `%s' got updated values\n", fn, nodeid.load(),
                 ri.username.c_str(), ri.colname.c_str());
            std::string name = ri.username + "/" + ri.colname;
            tws_counter_value_t value{name.data(), nodeid.load(), 0, p, n};
            tws_set_counter(tws, &value);
            if (p > ri.p) ri.p = p;
            if (n > ri.n) ri.n = n;
        }
    }
    dbresult_free(r);
}

void user_info_init() {
    if (globalprofile == nullptr) return;
    std::string sql = "SELECT username, colname FROM ";
    appendtable(sql, "zavuser_credits");
    sql += " GROUP BY 1, 2";
    dbresult_t *r = db_fetch_sql(globalprofile, sql.c_str());
    if (r == nullptr) return;
    std::lock_guard<std::mutex> g(user_info_lock);
    for (dbrow_t row = dbresult_fetchrow(r); row != nullptr; row = dbresult_fetchrow(r)) {
        if (r->nfields < 2 || row[0] == nullptr || row[1] == nullptr) continue;
        user_needs_summing_locked(vbuf_tostring(row[0]), vbuf_tostring(row[1]));
    }
    dbresult_free(r);
}

void verify_zavuser_credits() {
    static const char *const fn = "verify_zavuser_credits";
    std::string sql = "DESCRIBE ";
    appendtable(sql, "zavuser_credits");
    dbresult_t *r = globalprofile != nullptr ? db_fetch_sql(globalprofile, sql.c_str()) : nullptr;
    if (r == nullptr) {
        xlog(XLOG_WARNING, "%s: USE_ZAVUSER_CREDIT is set, but the zavuser_credits table cannot be found.\n", fn);
        use_zavuser_credit = 0;
        return;
    }
    static const char *const wanted[] = {"id", "nodeid", "username", "colname", "p", "n"};
    bool found[6] = {};
    for (dbrow_t row = dbresult_fetchrow(r); row != nullptr; row = dbresult_fetchrow(r)) {
        if (r->nfields < 1 || row[0] == nullptr) continue;
        for (int i = 0; i < 6; i++)
            if (strcmp(vbuf_tostring(row[0]), wanted[i]) == 0) found[i] = true;
    }
    dbresult_free(r);
    for (int i = 0; i < 6; i++) {
        if (found[i]) continue;
        xlog(XLOG_WARNING, "%s: the zavuser_credits table is missing the %s column\n", fn, wanted[i]);
        use_zavuser_credit = 0;
    }
}

void user_counter_cb(tws_t *, const tws_counter_value_t *value) {
    static const char *const fn = "user_counter_cb";
    if (value == nullptr || value->name == nullptr || globalprofile == nullptr) return;
    xlog(XLOG_DEBUG, "%s: Twinsite update: username %s nodeid %d p %.4lf n %.4lf\n", fn, value->name,
         value->nodeid, value->p, value->n);
    std::string name = value->name;
    size_t slash = name.find('/');
    std::string user = slash == std::string::npos ? name : name.substr(0, slash);
    std::string col = slash == std::string::npos ? "charge_balance" : name.substr(slash + 1);
    DBH *dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) return;
    char p[64], n[64];
    snprintf(p, sizeof p, "%.4lf", value->p);
    snprintf(n, sizeof n, "%.4lf", value->n);
    std::string sql = "INSERT INTO ";
    appendtable(sql, "zavuser_credits");
    sql += " (nodeid, username, colname, p, n) VALUES (" + std::to_string(value->nodeid) + ", ";
    appendquoted(dbh, sql, user);
    sql += ", ";
    appendquoted(dbh, sql, col);
    sql += std::string(", ") + p + ", " + n + ") ON DUPLICATE KEY UPDATE p = GREATEST(COALESCE(p, 0), " + p +
           "), n = GREATEST(COALESCE(n, 0), " + n + ")";
    dbh_run_sql(dbh, sql.c_str());
    dbh_release(dbh);
    user_needs_summing(user, col);
}

// ---- writing ------------------------------------------------------------------------

std::string credit_service_post(const SqlUpdate &u) {
    return "{ \"userid\": " + std::to_string(u.userid) + ", \"column\": " + json_string(kColumns[u.col]) +
           ", \"adds\": " + json_string(u.adds) + ", \"subs\": " + json_string(u.subs) +
           ", \"requestid\": " + json_string(u.requestid) + " }";
}

// The condition under which a user of that kind may take npdus PDUs at
// `charge` per PDU; `balance` is the expression of a charge-balance user's
// balance (the column itself, or a sum of totals).
std::string credit_condition(int flags, int npdus, const amount_t &charge, const std::string &balance) {
    if (flags & AU_FLAG_CREDITS) {
        // The fraction in creditssenddec counts: the whole balance in
        // billionths against what the PDUs cost.
        return "allowpostpaid or creditssend * 1000000000 + COALESCE(creditssenddec, 0) >= " +
               std::to_string(static_cast<int64_t>(npdus) * to_billionths(charge));
    }
    return "(allowpostpaid and (charge_balance_postpaid_limit is null or " + balance +
           " > charge_balance_postpaid_limit)) or " + balance +
           " >= " + (npdus != 1 ? std::to_string(npdus) + " * " : std::string()) + amount_text(charge);
}

// The statement that takes `diff` billionths (negative: gives them back)
// from a credits user's balance in one step: whole units from creditssend,
// the rest from creditssenddec, carrying so that the fraction stays in
// [0, 10^9).  The caller appends any further condition.
std::string credits_change_sql(int userid, int64_t diff) {
    // Whole units i (rounded down) and billionths 0 <= d < 10^9.
    int64_t i = diff / kBillion, d = diff % kBillion;
    if (d < 0) {
        d += kBillion;
        i -= 1;
    }
    const std::string x = "(COALESCE(creditssenddec, 0) - " + std::to_string(d) + ")";
    const std::string b = std::to_string(kBillion);
    std::string sql = "UPDATE ";
    appendtable(sql, "zavuser");
    // creditssend is assigned first, so both assignments read the old
    // creditssenddec; the fraction stays in [0, 10^9).
    sql += " SET creditssend = creditssend - (" + std::to_string(i) + ") + (" + x + " DIV " + b + ") - (" + x +
           " MOD " + b + " < 0), creditssenddec = (" + x + " MOD " + b + ") + " + b + " * (" + x + " MOD " + b +
           " < 0)";
    sql += " WHERE userid=" + std::to_string(userid);
    return sql;
}

// Rows a statement found; -1 when it failed.  A driver that cannot tell
// counts as finding the row (the balance is then only checked beforehand).
int64_t rows_found(DBH *dbh, const std::string &sql) {
    dbresult_t *r = dbh_fetch_sql(dbh, sql.c_str(), CHARCODE_LATIN1);
    if (r == nullptr) return -1;
    int64_t n = r->affected;
    dbresult_free(r);
    return n < 0 ? 1 : n;
}

// The reservation as one conditional update of the user's row: the check
// and the charge are one statement, so concurrent sessions, on this node or
// on others, can never both take the last credit.  `charge` is per PDU,
// `amount` the whole.
// The statement that takes `amount` (npdus at `charge`) from the user's
// row only while the balance covers it (or the user may go below 0).
std::string conditional_take_sql(const accessuser_info_t *user, int npdus, const amount_t &charge,
                                 const amount_t &amount) {
    std::string sql;
    if (user->flags & AU_FLAG_CREDITS) {
        sql = credits_change_sql(user->userid, to_billionths(amount));
    } else {
        sql = "UPDATE ";
        appendtable(sql, "zavuser");
        sql += " SET charge_balance = charge_balance - " + amount_text(amount) +
               " WHERE userid=" + std::to_string(user->userid);
    }
    sql += " AND (" + credit_condition(user->flags, npdus, charge, "charge_balance") + ")";
    return sql;
}

// The note of a charge taken for message msgid (see chargejournal.h).
chargejournal_entry_t journal_entry(dbprofile_t *profile, const accessuser_info_t *user, const char *col,
                                    const std::string &amount, const char *msgid) {
    chargejournal_entry_t e;
    e.id = msgid;
    e.profile = nonnull(profile->name);
    e.userid = user->userid;
    e.username = vbuf_tostring(const_cast<vbuf_t *>(&user->name));
    e.column = col;
    e.amount = amount;
    return e;
}

void note_charge(void *e) { chargejournal_note(*static_cast<const chargejournal_entry_t *>(e)); }

// Commits the transaction of dbh that took a charge, which began while
// the connection had made `opens` connections; 0, or
// ACCESS_RESERVE_DENIED when it is not known to be committed (the
// connection was lost before or while it was, and the new connection
// has no transaction to commit).  A note (when given) is journaled right
// before the COMMIT goes out, once it is logged: a server that ends before
// that has its transaction rolled back and nothing to give back, so the
// next start must not find the note; one that ends after it finds it.
int commit(DBH *dbh, unsigned opens, chargejournal_entry_t *note = nullptr) {
    if (note != nullptr) {
        dbh->before_exec = note_charge;
        dbh->before_exec_arg = note;
    }
    // The COMMIT takes the hook off the handle whether or not it goes out.
    if (rows_found(dbh, "COMMIT") < 0 || dbh->opens != opens) {
        xlog(XLOG_WARNING, "%s: the connection was lost before the charge was known to be committed\n",
             "accessuser_reserve_pdus");
        return ACCESS_RESERVE_DENIED;
    }
    return 0;
}

// Of a reservation for a message (msgid) while charges are journaled: the
// conditional update in a transaction, noted in the journal as its
// commit goes out, so that a server that ends before the message is stored
// finds the note at its next start and gives the charge back; a server that
// ends before the commit went out took nothing (the database rolls the
// transaction back with the connection) and left no note.
int reserve_in_row_noted(DBH *dbh, dbprofile_t *profile, const accessuser_info_t *user, int npdus,
                         const amount_t &charge, const amount_t &amount, const char *msgid) {
    if (rows_found(dbh, "START TRANSACTION") < 0) return ACCESS_RESERVE_DENIED;
    const unsigned opens = dbh->opens;
    const int64_t found = rows_found(dbh, conditional_take_sql(user, npdus, charge, amount));
    if (found <= 0) {
        if (dbh->opens == opens) dbh_run_sql(dbh, "ROLLBACK");
        return found < 0 ? ACCESS_RESERVE_DENIED : ACCESS_RESERVE_NO_CREDIT;
    }
    const char *col = (user->flags & AU_FLAG_CREDITS) ? "creditssend" : "charge_balance";
    chargejournal_entry_t note = journal_entry(profile, user, col, amount_text(amount), msgid);
    // A connection lost after START: the update ran on its own on the new
    // connection, committed already.
    if (dbh->opens != opens) {
        chargejournal_note(note);
        return 0;
    }
    const int rc = commit(dbh, opens, &note);
    if (rc != 0) chargejournal_settle(msgid);
    return rc;
}

int reserve_in_row(DBH *dbh, dbprofile_t *profile, const accessuser_info_t *user, int npdus,
                   const amount_t &charge, const amount_t &amount, const char *msgid) {
    // The MySQL driver tells a new connection from the old one (DBH.opens).
    if (msgid != nullptr && chargejournal_enabled() && profile->type == DB_TYPE_MYSQL)
        return reserve_in_row_noted(dbh, profile, user, npdus, charge, amount, msgid);
    int64_t found = rows_found(dbh, conditional_take_sql(user, npdus, charge, amount));
    return found < 0 ? ACCESS_RESERVE_DENIED : found == 0 ? ACCESS_RESERVE_NO_CREDIT : 0;
}

// The reservation of a user whose balance in column col is the sum of the
// totals of every node (USE_ZAVUSER_CREDIT): a charge-balance user's
// charge_balance, a look-up in creditslookup.  One transaction: the user's
// row is updated under the condition (built for a balance expression),
// which locks it, so that the reservations of all nodes for one user follow
// each other; the row gets the new sum and this node's total the amount.  A
// failed transaction (a deadlock with a summing node, a lost connection) is
// tried again.
template <typename Condition>
int reserve_replicated(DBH *dbh, const accessuser_info_t *user, const char *col, const std::string &amount,
                       Condition condition, dbprofile_t *profile = nullptr, const char *msgid = nullptr) {
    std::string sum = "(SELECT COALESCE(SUM(ec.p) - SUM(ec.n), 0) FROM ";
    appendtable(sum, "zavuser_credits");
    sum += std::string(" ec WHERE ec.username = e.username AND ec.colname = '") + col + "')";
    std::string update = "UPDATE ";
    appendtable(update, "zavuser");
    update += std::string(" e SET e.") + col + " = " + sum + " - " + amount + " WHERE e.userid=" +
              std::to_string(user->userid) + " AND (" + condition(sum) + ")";
    std::string insert = "INSERT INTO ";
    appendtable(insert, "zavuser_credits");
    insert += " (nodeid, username, colname, p, n) VALUES (" + std::to_string(nodeid.load()) + ", ";
    appendquoted(dbh, insert, vbuf_tostring(const_cast<vbuf_t *>(&user->name)));
    insert += std::string(", '") + col + "', 0, " + amount + ") ON DUPLICATE KEY UPDATE n = n + " + amount;
    for (int attempt = 0; attempt < 3; attempt++) {
        // Read committed: the sum sees what another node committed while
        // this one waited for the row.
        if (rows_found(dbh, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED") < 0 ||
            rows_found(dbh, "START TRANSACTION") < 0)
            continue;
        const unsigned opens = dbh->opens;
        int64_t found = rows_found(dbh, update);
        if (found == 0) {
            dbh_run_sql(dbh, "ROLLBACK");
            return ACCESS_RESERVE_NO_CREDIT;
        }
        if (found > 0 && rows_found(dbh, insert) >= 0 && dbh->opens == opens) {
            const bool noted = msgid != nullptr && chargejournal_enabled() && profile != nullptr;
            chargejournal_entry_t note;
            if (noted) note = journal_entry(profile, user, col, amount, msgid);
            if (commit(dbh, opens, noted ? &note : nullptr) == 0) {
                user_needs_summing(vbuf_tostring(const_cast<vbuf_t *>(&user->name)), col);
                return 0;
            }
            // Lost with the connection, or committed: not known, so not
            // taken again.
            if (noted) chargejournal_settle(msgid);
            return ACCESS_RESERVE_DENIED;
        }
        dbh_run_sql(dbh, "ROLLBACK");
    }
    return ACCESS_RESERVE_DENIED;
}

// A statement of its own that failed, kept to be run again at the next
// flush.
void keep_failed(const char *fn, dbprofile_t *profile, const accessuser_info_t *user, const std::string &sql) {
    xlog(XLOG_ERROR, "%s: `%s' failed, kept for the next flush\n", fn, sql.c_str());
    SqlUpdate u;
    u.dbprofile = profile;
    u.userid = user->userid;
    u.username = vbuf_tostring(const_cast<vbuf_t *>(&user->name));
    u.raw = sql;
    std::lock_guard<std::mutex> g(failed_lock);
    failed_updates.push_back(std::move(u));
}

// Whether the user's balances of the global profile are kept as totals per
// node (USE_ZAVUSER_CREDIT on a node with an id).
bool replicated(dbprofile_t *profile) {
    return profile == globalprofile && use_zavuser_credit.load() && nodeid.load() > 0;
}

std::string update_statement(DBH *dbh, const SqlUpdate &u) {
    if (!u.raw.empty()) return u.raw;
    const char *col = kColumns[u.col];
    std::string sql;
    if (u.dbprofile == globalprofile && use_zavuser_credit.load() && nodeid.load() > 0) {
        sql = "INSERT INTO ";
        appendtable(sql, "zavuser_credits");
        sql += " (nodeid, username, colname, p, n) VALUES (" + std::to_string(nodeid.load()) + ", ";
        appendquoted(dbh, sql, u.username);
        sql += ",";
        appendquoted(dbh, sql, col);
        sql += "," + (u.adds.empty() ? std::string(" 0") : u.adds) + "," +
               (u.subs.empty() ? std::string(" 0") : u.subs) + ") ON DUPLICATE KEY UPDATE ";
        if (!u.adds.empty()) sql += "p = p" + u.adds;
        if (!u.adds.empty() && !u.subs.empty()) sql += ", ";
        if (!u.subs.empty()) sql += "n = n" + u.subs;
        return sql;
    }
    sql = "UPDATE ";
    appendtable(sql, "zavuser");
    sql += std::string(" SET ") + col + " = " + col + u.adds;
    if (!u.subs.empty()) sql += " - (" + u.subs + " )";
    sql += " WHERE userid=" + std::to_string(u.userid);
    return sql;
}

// 0 when the record is written.
int sql_update_flush(const SqlUpdate &u) {
    static const char *const fn = "sql_update_flush";
    service_t *service = u.raw.empty() ? db_get_credit_service(u.dbprofile) : nullptr;
    if (service != nullptr) {
        std::string post = credit_service_post(u);
        int rc = service_perform(service, nullptr, "/credits/update", nullptr, post.c_str(), nullptr);
        if (rc != 0)
            xlog(XLOG_ERROR, "%s: credit service refused `%s' (%d), kept for the next flush\n", fn, post.c_str(), rc);
        return rc == 0 ? 0 : -1;
    }
    DBH *dbh = dbh_fetch(u.dbprofile);
    if (dbh == nullptr) return -1;
    std::string sql = update_statement(dbh, u);
    dbresult_t *r = dbh_fetch_sql(dbh, sql.c_str(), CHARCODE_LATIN1);
    dbh_release(dbh);
    if (r == nullptr) {
        xlog(XLOG_ERROR, "%s: `%s' failed, kept for the next flush\n", fn, sql.c_str());
        return -1;
    }
    dbresult_free(r);
    return 0;
}

// Takes the pending terms of every user and column into records.
void user_ops_append_col(std::vector<SqlUpdate> &out) {
    std::lock_guard<std::mutex> g(user_ops_lock);
    for (auto &[key, ops] : user_ops) {
        for (int c = 0; c < COL_COUNT; c++) {
            if (ops.adds[c].empty() && ops.subs[c].empty()) continue;
            SqlUpdate u;
            u.dbprofile = key.first;
            u.userid = key.second;
            u.username = ops.username;
            u.col = static_cast<user_column_t>(c);
            u.adds.swap(ops.adds[c]);
            u.subs.swap(ops.subs[c]);
            u.requestid = std::to_string(nodeid.load()) + "-" + std::to_string(getpid()) + "-" +
                          std::to_string(++request_seq);
            if (key.first == globalprofile && use_zavuser_credit.load()) {
                std::lock_guard<std::mutex> gi(user_info_lock);
                user_needs_summing_locked(u.username, kColumns[c]);
            }
            out.push_back(std::move(u));
        }
    }
}

// Writes the records; those that fail go back to the failed list.
void write_records(std::vector<SqlUpdate> &records) {
    std::vector<SqlUpdate> again;
    for (SqlUpdate &u : records)
        if (sql_update_flush(u) != 0) again.push_back(std::move(u));
    if (again.empty()) return;
    std::lock_guard<std::mutex> g(failed_lock);
    for (SqlUpdate &u : again) failed_updates.push_back(std::move(u));
}

void flush_now(int summarize) {
    static const char *const fn = "user_ops_flush";
    std::vector<SqlUpdate> records;
    {
        std::lock_guard<std::mutex> g(failed_lock);
        records.swap(failed_updates);
    }
    user_ops_append_col(records);
    if (!records.empty())
        xlog(XLOG_DEBUG2, "%s: flush %d sql operation%s\n", fn, static_cast<int>(records.size()),
             records.size() == 1 ? "" : "s");
    write_records(records);
    if (!summarize || !use_zavuser_credit.load() || globalprofile == nullptr) return;
    DBH *dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) return;
    time_t now = xgetsecs2(fn);
    std::lock_guard<std::mutex> g(user_info_lock);
    for (ReplicationInfo &ri : user_info) {
        if (ri.flags & 1) {
            ri.flags &= ~1;
        } else if (ri.replicate_after <= now) {
            ri.delta *= 2;
            if (ri.delta > 3599) ri.delta = 3600 - static_cast<int>(static_cast<int64_t>(ssl_random()) % 300);
        } else {
            continue;
        }
        ri.replicate_after = now + ri.delta;
        user_sum_into_zavuser(dbh, ri.username);
        user_info_reload(dbh, ri);
    }
    dbh_release(dbh);
}

void read_settings(const dynconf3_t *conf) {
    vbuf_t *v = nullptr;
    dynconf3_get_string_value(conf, CONF_DEFAULT_CHARGE, &v);
    amount_t a;
    const char *text = v != nullptr ? vbuf_tostring(v) : "";
    if (empty(text)) {
        parse_charge(USER_OPS_DEFAULT_CHARGE, &a);
    } else if (!parse_charge(text, &a) || a.i < 0 || a.d < 0) {
        xlog(XLOG_ERROR, "user_ops_init: DEFAULT_CHARGE `%s' is not an amount, %s is used\n", text,
             USER_OPS_DEFAULT_CHARGE);
        parse_charge(USER_OPS_DEFAULT_CHARGE, &a);
    }
    vbuf_destroy(v);
    {
        std::lock_guard<std::mutex> g(conf_lock);
        default_charge = a;
    }
    nodeid = get_nodeid(conf);
    use_zavuser_credit = dynconf3_get_long_value(conf, CONF_USE_ZAVUSER_CREDIT, 0) > 0 ? 1 : 0;
}

}  // namespace

extern "C" {

const char *user_column_name(user_column_t col) {
    return col >= 0 && col < COL_COUNT ? kColumns[col] : "";
}

int user_ops_is_identifier(const char *name) {
    if (empty(name)) return 0;
    size_t n = 0;
    for (const char *p = name; *p != '\0'; p++, n++) {
        char ch = *p;
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'))
            return 0;
    }
    return n <= 64 ? 1 : 0;
}

int user_ops_init(const dynconf3_t *conf) {
    static const char *const fn = "user_ops_init";
    read_settings(conf);
    if (nodeid.load() > 0) {
        if (use_zavuser_credit.load()) verify_zavuser_credits();
        vbuf_t *me = nullptr;
        dynconf3_get_string_value(conf, CONF_TWINSITE_ME, &me);
        if (me != nullptr && vbuf_length(me) > 0) {
            vbuf_t *listen = nullptr;
            dynconf3_get_string_value(conf, CONF_TWINSITE_LISTEN, &listen);
            tws = tws_init(vbuf_tostring(me), nodeid.load(), listen != nullptr ? vbuf_tostring(listen) : "");
            vbuf_destroy(listen);
            if (tws == nullptr) {
                xlog(XLOG_ERROR, "%s: TWINSITE_ME is set, but Twinsite cannot be started\n", fn);
            } else {
                tws_set_counter_cb(tws, user_counter_cb);
                vbuf_t *peers = nullptr;
                dynconf3_get_string_value(conf, CONF_TWINSITE_PEER, &peers);
                int npeers = peers != nullptr && vbuf_length(peers) > 0 ? 1 : 0;
                xlog(XLOG_DEBUG2, "%s: found %d peers\n", fn, npeers);
                if (npeers > 0) tws_contact(tws, vbuf_tostring(peers));
                vbuf_destroy(peers);
            }
        }
        vbuf_destroy(me);
        if (use_zavuser_credit.load()) user_info_init();
    } else if (use_zavuser_credit.load()) {
        xlog(XLOG_WARNING,
             "%s: USE_ZAVUSER_CREDIT is set, but NODEID is not. USE_ZAVUSER_CREDIT is therefore disabled.\n", fn);
        use_zavuser_credit = 0;
    }
    return 0;
}

void user_ops_reload(const dynconf3_t *conf) {
    read_settings(conf);
    if (nodeid.load() <= 0) use_zavuser_credit = 0;
    if (use_zavuser_credit.load()) verify_zavuser_credits();
    if (use_zavuser_credit.load()) user_info_init();
}

void user_ops_flush(int summarize) { flush_now(summarize); }

void user_ops_shutdown(void) {
    static const char *const fn = "user_ops_shutdown";
    xlog(XLOG_DEBUG2, "%s\n", fn);
    // Charges of the last second and of the sessions closed at shutdown are
    // written before anything is freed; a record the database still refuses
    // after a few tries is logged with its statement so it can be applied
    // by hand.
    for (int attempt = 0; attempt < 3; attempt++) {
        flush_now(0);
        if (user_ops_failed_count() == 0) break;
        xpause(1000);
    }
    std::vector<SqlUpdate> lost;
    {
        std::lock_guard<std::mutex> g(failed_lock);
        lost.swap(failed_updates);
    }
    for (const SqlUpdate &u : lost) {
        DBH *dbh = !u.raw.empty() || db_get_credit_service(u.dbprofile) == nullptr ? dbh_fetch(u.dbprofile) : nullptr;
        std::string what = dbh != nullptr ? update_statement(dbh, u) : credit_service_post(u);
        dbh_release(dbh);
        xlog(XLOG_CRITICAL, "%s: charges of user `%s' could not be written: %s\n", fn, u.username.c_str(),
             what.c_str());
    }
    {
        std::lock_guard<std::mutex> g(user_ops_lock);
        user_ops.clear();
    }
    {
        std::lock_guard<std::mutex> g(user_info_lock);
        user_info.clear();
    }
    tws_shutdown(&tws);
}

int user_ops_failed_count(void) {
    std::lock_guard<std::mutex> g(failed_lock);
    return static_cast<int>(failed_updates.size());
}

void user_ops_default_charge(amount_t *out) {
    std::lock_guard<std::mutex> g(conf_lock);
    *out = default_charge;
}

int user_ops_replicating(void) { return use_zavuser_credit.load(); }

void user_add_op(dbprofile_t *profile, int userid, const char *username, user_column_t col, const char *adds,
                 const char *subs, int batched) {
    if (profile == nullptr || col < 0 || col >= COL_COUNT) return;
    size_t pending;
    {
        std::lock_guard<std::mutex> g(user_ops_lock);
        PendingOps &ops = user_ops[OpsKey(profile, userid)];
        if (ops.username.empty()) ops.username = nonnull(username);
        if (adds != nullptr) ops.adds[col] += adds;
        if (subs != nullptr) ops.subs[col] += subs;
        pending = ops.adds[col].size() + ops.subs[col].size();
    }
    if (!batched || pending > USER_OPS_FLUSH_BYTES) flush_now(0);
}

int accessuser_parse_charge(const char *text, amount_t *out) {
    *out = {0, 0};
    if (empty(text)) return 0;
    // All of it: digits with an optional sign and fraction, blanks around.
    // A column of amounts takes nothing else.
    const char *p = text;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '-' || *p == '+') p++;
    if (*p < '0' || *p > '9') return 0;
    while (*p >= '0' && *p <= '9') p++;
    if (*p == '.') {
        p++;
        while (*p >= '0' && *p <= '9') p++;
    }
    while (*p == ' ' || *p == '\t') p++;
    if (*p != '\0') return 0;
    return amount_parseptr(out, text) == 0 ? 1 : 0;
}

int accessuser_subtract_default(dbprofile_t *profile, const accessuser_info_t *user, int batched,
                                amount_t *reserved) {
    return accessuser_reserve_pdus(profile, user, 1, nullptr, batched, reserved, nullptr);
}

int accessuser_charge_per_pdu(QE *qe, filterlist_t *charges, amount_t *out) {
    static const char *const fn = "accessuser_charge_per_pdu";
    const char *qcharge = qe != nullptr ? qe_option_get(qe, ZRP_KEY_CHARGE) : nullptr;
    if (!empty(qcharge)) {
        if (parse_charge(qcharge, out)) return ACCESSUSER_CHARGE_FROM_MESSAGE;
        xlog(XLOG_WARNING, "%s: CHARGE `%s' of message `%s' is not an amount\n", fn, qcharge, qe_id_s(qe));
    }
    if (charges != nullptr && qe != nullptr) {
        // The amount text of the list's matching line, if one holds.
        vbuf_owner text;
        if (filterlist_match(charges, qe, &text) != 0 && parse_charge(vbuf_tostring(&text), out))
            return ACCESSUSER_CHARGE_FROM_LIST;
    }
    user_ops_default_charge(out);
    return ACCESSUSER_CHARGE_DEFAULT;
}

int accessuser_reserve_pdus(dbprofile_t *profile, const accessuser_info_t *user, int npdus, const amount_t *charge,
                            int batched, amount_t *reserved, const char *msgid) {
    static const char *const fn = "accessuser_reserve_pdus";
    *reserved = {0, 0};
    if (user == nullptr || profile == nullptr || !(user->flags & (AU_FLAG_CREDITS | AU_FLAG_CHARGE_BALANCE)))
        return 0;
    if (npdus < 1) npdus = 1;
    const char *name = vbuf_tostring(const_cast<vbuf_t *>(&user->name));
    amount_t unit;
    if (charge != nullptr)
        unit = *charge;
    else
        user_ops_default_charge(&unit);
    // A negative charge is never reserved: a credit is no reservation.
    if (to_billionths(unit) < 0) unit = {0, 0};
    amount_t amount;
    amount_multiply(&unit, npdus, &amount);
    if (db_get_credit_service(profile) != nullptr) {
        // The service keeps the balance: it gets the term like any other.
        *reserved = amount;
        std::string term = " + " + amount_text(amount);
        user_add_op(profile, user->userid, name,
                    (user->flags & AU_FLAG_CREDITS) ? COL_CREDITSSEND : COL_CHARGE_BALANCE, nullptr, term.c_str(),
                    batched);
        return 0;
    }
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr) return ACCESS_RESERVE_DENIED;
    int rc;
    if (!(user->flags & AU_FLAG_CREDITS) && replicated(profile))
        rc = reserve_replicated(
            dbh, user, "charge_balance", amount_text(amount),
            [&](const std::string &sum) { return credit_condition(user->flags, npdus, unit, sum); }, profile, msgid);
    else
        rc = reserve_in_row(dbh, profile, user, npdus, unit, amount, msgid);
    dbh_release(dbh);
    if (rc == 0) {
        *reserved = amount;
    } else {
        xlog(rc == ACCESS_RESERVE_NO_CREDIT ? XLOG_DEBUG : XLOG_ERROR, "%s: %s of user `%s' not reserved (%d)\n", fn,
             amount_text(amount).c_str(), name, rc);
    }
    return rc;
}

void accessuser_charge_lookup(dbprofile_t *profile, const accessuser_info_t *user, int batched) {
    if (user == nullptr || globalprofile_schema < 45) return;
    user_add_op(profile, user->userid, vbuf_tostring(const_cast<vbuf_t *>(&user->name)), COL_CREDITSLOOKUP,
                nullptr, " + 1", batched);
}

int accessuser_reserve_lookup(dbprofile_t *profile, const accessuser_info_t *user, int batched) {
    static const char *const fn = "accessuser_reserve_lookup";
    if (user == nullptr || profile == nullptr || globalprofile_schema < 45) return 0;
    const char *name = vbuf_tostring(const_cast<vbuf_t *>(&user->name));
    if (db_get_credit_service(profile) != nullptr) {
        // The service keeps the balance: it gets the term like any other.
        user_add_op(profile, user->userid, name, COL_CREDITSLOOKUP, nullptr, " + 1", batched);
        return 0;
    }
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr) return ACCESS_RESERVE_DENIED;
    int rc;
    if (replicated(profile)) {
        rc = reserve_replicated(dbh, user, "creditslookup", "1",
                                [](const std::string &sum) { return sum + " >= 1"; });
    } else {
        std::string sql = "UPDATE ";
        appendtable(sql, "zavuser");
        sql += " SET creditslookup = creditslookup - 1 WHERE userid=" + std::to_string(user->userid) +
               " AND creditslookup >= 1";
        const int64_t found = rows_found(dbh, sql);
        rc = found < 0 ? ACCESS_RESERVE_DENIED : found == 0 ? ACCESS_RESERVE_NO_CREDIT : 0;
    }
    dbh_release(dbh);
    if (rc != 0)
        xlog(rc == ACCESS_RESERVE_NO_CREDIT ? XLOG_DEBUG : XLOG_ERROR, "%s: look-up of user `%s' not reserved (%d)\n",
             fn, name, rc);
    return rc;
}

void accessuser_refund_lookup(dbprofile_t *profile, const accessuser_info_t *user, int batched) {
    if (user == nullptr || globalprofile_schema < 45) return;
    user_add_op(profile, user->userid, vbuf_tostring(const_cast<vbuf_t *>(&user->name)), COL_CREDITSLOOKUP,
                " + 1", nullptr, batched);
}

void accessuser_adjust(connectorchild_t *cc, dbprofile_t *profile, QE *qe, filterlist_t *charges,
                       const accessuser_info_t *user, int npdus, const amount_t *reserved, int batched) {
    static const char *const fn = "accessuser_adjust";
    if (user == nullptr || profile == nullptr) return;
    amount_t charge;
    accessuser_charge_per_pdu(qe, charges, &charge);
    std::string charge_text = amount_text(charge);
    const char *cname = cc_nameno(cc);
    xlog(XLOG_DEBUG, "%s: %s correct charge for message `%s' with %d pdus is %s (per pdu)\n", fn, cname,
         qe != nullptr ? qe_id_s(qe) : "", npdus, charge_text.c_str());
    const amount_t back = reserved != nullptr ? *reserved : amount_t{0, 0};
    const char *name = vbuf_tostring(const_cast<vbuf_t *>(&user->name));
    amount_t total;
    amount_multiply(&charge, npdus, &total);
    const int64_t diff = to_billionths(total) - to_billionths(back);
    // Nothing changed since the reservation: nothing to write.
    if (diff == 0) return;
    if (diff > 0 && (user->flags & (AU_FLAG_CREDITS | AU_FLAG_CHARGE_BALANCE))) {
        // More than was reserved is taken only as a reservation is: while
        // the balance covers it (or the user may go below 0).
        const amount_t extra = {static_cast<int>(diff / kBillion), static_cast<int>(diff % kBillion)};
        const char *id = qe != nullptr ? qe_id_s(qe) : "";
        if (db_get_credit_service(profile) != nullptr || (!(user->flags & AU_FLAG_CREDITS) && replicated(profile))) {
            amount_t taken;
            const int rc = accessuser_reserve_pdus(profile, user, 1, &extra, batched, &taken, nullptr);
            if (rc != 0)
                xlog(XLOG_WARNING, "%s: %s %s more than reserved for message `%s' of user `%s' not taken (%d)\n", fn,
                     cname, amount_text(extra).c_str(), id, name, rc);
            return;
        }
        const std::string sql = conditional_take_sql(user, 1, extra, extra);
        DBH *dbh = dbh_fetch(profile);
        const int64_t found = dbh != nullptr ? rows_found(dbh, sql) : -1;
        dbh_release(dbh);
        if (found == 0)
            xlog(XLOG_WARNING, "%s: %s %s more than reserved for message `%s' of user `%s' not taken: the balance "
                 "does not cover it\n", fn, cname, amount_text(extra).c_str(), id, name);
        // Tried again at the next flush, under the same condition.
        if (found < 0) keep_failed(fn, profile, user, sql);
        return;
    }
    if (user->flags & AU_FLAG_CREDITS) {
        std::string sql = credits_change_sql(user->userid, diff);
        if (run_statement(profile, sql) != 0) keep_failed(fn, profile, user, sql);
        return;
    }
    if (user->flags & AU_FLAG_CHARGE_BALANCE) {
        std::string subs = " + " + (npdus != 1 ? std::to_string(npdus) + " * " : std::string()) + charge_text;
        std::string adds = " + " + amount_text(back);
        user_add_op(profile, user->userid, name, COL_CHARGE_BALANCE, adds.c_str(), subs.c_str(), batched);
    }
}

int accessuser_build_creditcheck_sql(int flags, int npdus, const char *colname, vbuf_t *sql) {
    if (sql == nullptr) return -1;
    if (colname != nullptr) {
        if (!user_ops_is_identifier(colname)) return -1;
        vbuf_init(sql);
        vbuf_append(sql, colname);
        vbuf_append(sql, " >= 1");
        return 0;
    }
    if (!(flags & (AU_FLAG_CREDITS | AU_FLAG_CHARGE_BALANCE))) return 0;
    amount_t a;
    user_ops_default_charge(&a);
    vbuf_init(sql);
    vbuf_append(sql, credit_condition(flags, npdus, a, "charge_balance").c_str());
    if (!(flags & AU_FLAG_CREDITS)) vbuf_append(sql, " AS cansend");
    return 0;
}

int zavuser_get_balance(connectorchild_t *cc, dbprofile_t *profile, vbuf_t *balance, const char *colname,
                        const char *username) {
    if (profile == nullptr || balance == nullptr) return -1;
    if (colname != nullptr && !user_ops_is_identifier(colname)) return -1;
    int userid = 0;
    if (empty(username)) {
        if (cc == nullptr) return -1;
        mutex_lock(cc->userlock);
        accessuser_t *au = cc->au;
        int flags = au != nullptr ? au->flags : 0;
        userid = au != nullptr ? au->userid : 0;
        mutex_unlock(cc->userlock);
        if (au == nullptr || (colname == nullptr && !(flags & AU_FLAG_CHARGE_BALANCE))) return -1;
    }
    DBH *dbh = dbh_fetch(profile);
    if (dbh == nullptr) return -1;
    std::string sql = std::string("SELECT ") + (colname != nullptr ? colname : "charge_balance") + " from ";
    appendtable(sql, "zavuser");
    if (!empty(username)) {
        sql += " WHERE username = ";
        appendquoted(dbh, sql, username);
    } else {
        sql += " WHERE userid = " + std::to_string(userid);
    }
    dbresult_t *r = dbh_fetch_sql(dbh, sql.c_str(), CHARCODE_LATIN1);
    dbh_release(dbh);
    if (r == nullptr) return -1;
    int rc = -1;
    dbrow_t row = dbresult_fetchrow(r);
    if (row != nullptr && r->nfields > 0 && row[0] != nullptr) {
        vbuf_appendbuf(balance, row[0]);
        rc = 0;
    }
    dbresult_free(r);
    return rc;
}

int zrp_gentwinsiteinfo(connectorthread_t *, zrp_oh_t *holder) {
    tws_zrp_reply_t reply{0, xgetsecs2("zrp_gentwinsiteinfo"), holder};
    tws_generate_zrp(tws, &reply);
    return reply.rc;
}

}  // extern "C"
