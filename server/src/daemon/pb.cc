/*
 * Creates, changes, deletes and lists phone books and their entries in the global profile's
 * database. Both pb_action and pb_genlist_to check the request's options first, then take a
 * handle, check the user's right through find_book and may_use unless the caller is an
 * administrator, and only then run the statement. Ids reach the SQL as parsed numbers and texts
 * through the driver's quoting. Return code 2 stands for unusable options, 10 for a refused user
 * and 14 for no handle or no result; other codes come from the database.
 */
#include "daemon/pb.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/log.h"
#include "base/vbuf.h"
#include "model/dbresult.h"
#include "model/zrpframe.h"

namespace {

constexpr int kCharset = 32;  // statements and results in UTF-8

// A whole decimal number that fits 63 bits; false for anything else
// ("1 OR 1=1", "0 UNION ...", "", "12abc").
bool to_id(const char *text, long long *out) {
    // An empty text must be caught here, because strtoll would stop at its end at once and it
    // would pass below as 0.
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    errno = 0;
    const long long v = strtoll(text, &end, 10);
    // Stopping before the end of the text means something other than a number followed, as in
    // "12abc", where end points at "a". ERANGE catches values that strtoll clamped to its limits.
    if (*end != '\0' || errno == ERANGE) return false;
    *out = v;
    return true;
}

// A handle of the global profile, given back at the end of the scope.
class Handle {
public:
    Handle() : dbh_(globalprofile != nullptr ? dbh_fetch(globalprofile) : nullptr) {}
    ~Handle() { dbh_release(dbh_); }
    // A copy would release the same handle a second time.
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    DBH *get() const { return dbh_; }

private:
    DBH *dbh_;
};

// One SQL statement built piece by piece: tables with the prefix, texts
// quoted for the handle.
class Sql {
public:
    Sql &operator<<(const char *text) {
        vbuf_append(&v_, text);
        return *this;
    }
    Sql &operator<<(long long n) {
        vbuf_append(&v_, std::to_string(n).c_str());
        return *this;
    }
    Sql &table(const char *name) {
        db_appendtablename(&v_, name);
        return *this;
    }
    Sql &str(DBH *dbh, const char *text) {
        // A null text is written as an empty string, so the statement keeps its full number of
        // values.
        db_appendstring(dbh, &v_, text != nullptr ? text : "");
        return *this;
    }
    vbuf_t *buf() { return &v_; }
    const char *c_str() const { return vbuf_tostring(&v_); }

private:
    vbuf_owner v_;
};

struct Book {
    bool found = false;
    int type = 0;
    std::string owner;
};

// The book of a book id (querytype 1) or of an entry id (2).
Book find_book(DBH *dbh, long long id, int querytype) {
    Sql sql;
    if (querytype == 1) {
        sql << "SELECT pbtype, username FROM ";
        sql.table("pb") << " WHERE pbid=" << id;
    } else {
        // An entry has no owner of its own, so the join leads to its book: entry 7 with pbid 3
        // yields the type and owner of book 3.
        sql << "SELECT pb1.pbtype, pb1.username FROM ";
        sql.table("pb") << " pb1, ";
        sql.table("pbentry") << " pbentry1 WHERE pb1.pbid=pbentry1.pbid AND pbentry1.id=" << id;
    }
    Book book;
    dbresult_t *r = dbh_fetch_sql(dbh, sql.c_str(), kCharset);
    // A failed query looks the same as a missing book, so may_use refuses access when the database
    // gives no answer.
    if (r == nullptr) return book;
    dbrow_t row = dbresult_fetchrow(r);
    if (row != nullptr && r->nfields >= 2) {
        book.found = true;
        book.type = row[0] != nullptr ? atoi(vbuf_tostring(row[0])) : 0;
        // Type and owner are copied out because the row belongs to the result, which is freed
        // below.
        book.owner = row[1] != nullptr ? vbuf_tostring(row[1]) : "";
    }
    dbresult_free(r);
    return book;
}

// Whether a user without phone-book administration may change (write) or
// read the book.
bool may_use(const Book &book, const char *username, bool write) {
    if (!book.found) return false;
    // A global book can be read by everyone but changed by nobody who reaches this test, whoever
    // its owner is.
    if (book.type == PB_TYPE_GLOBAL) return !write;
    // An empty user name is refused explicitly, as it would otherwise equal the empty owner of a
    // book stored without a user name.
    return username != nullptr && *username != '\0' && book.owner == username;
}

// Runs a statement: its error code, 14 when it gave no result.
int run(DBH *dbh, const char *sql) {
    dbresult_t *r = dbh_fetch_sql(dbh, sql, kCharset);
    if (r == nullptr) return 14;
    // The code has to be read before the result is freed.
    const int err = r->err;
    dbresult_free(r);
    return err;
}

// The driver's expression for a new key of the table followed by ", ",
// or nothing for drivers with automatic keys.
bool key_expression(DBH *dbh, const char *table, std::string *out) {
    vbuf_t v;
    vbuf_init0(&v);
    db_appendid(dbh, &v, table);
    out->assign(vbuf_tostring(&v), static_cast<size_t>(vbuf_length(&v)));
    vbuf_freeptr(&v);
    return !out->empty();
}

const char *opt(const zrp_oh_t *oh, int key) { return zrp_oh_get(oh, key); }

}  // namespace

extern "C" {

int pb_gettype(DBH *dbh, const char *id, int querytype) {
    long long n = 0;
    if (dbh == nullptr || !to_id(id, &n)) return 0;
    const Book b = find_book(dbh, n, querytype);
    // A found book whose type cell is null also gives 0, so 0 alone does not prove that the book
    // is missing.
    return b.found ? b.type : 0;
}

int pb_action(const zrp_oh_t *options, int operation, const char *username, int isadmin) {
    static const char *const kFn = "pb_action";
    const char *pbid = opt(options, ZRP_KEY_PBID);
    const char *company = opt(options, ZRP_KEY_COMPANY);
    const char *name = opt(options, ZRP_KEY_NAME);
    const char *dest = opt(options, ZRP_KEY_DESTADDR);
    const char *pbname = opt(options, ZRP_KEY_PBNAME);
    long long id = 0;
    long long type = -1;
    // Options are checked before a handle is taken, so an incomplete request costs no database
    // work. It also fixes what id means: the book for delete and add, but the entry for remove and
    // update, although both arrive in the PBID option.
    switch (operation) {
    case ZRP_OP_PBCREATE:
        if (pbname == nullptr || !to_id(opt(options, ZRP_KEY_PBTYPE), &type)) return 2;
        break;
    case ZRP_OP_PBDELETE:
    case ZRP_OP_PBREMOVE:
        if (!to_id(pbid, &id)) return 2;
        break;
    case ZRP_OP_PBADD:
    case ZRP_OP_PBUPDATE:
        if (!to_id(pbid, &id) || company == nullptr || name == nullptr || dest == nullptr) return 2;
        break;
    default:
        return 2;
    }
    // Creation has no existing book to test with may_use, so this is its only permission check.
    // Without it any user could add a book that everyone sees.
    if (operation == ZRP_OP_PBCREATE && type == PB_TYPE_GLOBAL && !isadmin) return 10;
    Handle h;
    DBH *dbh = h.get();
    if (dbh == nullptr) return 14;
    if (!isadmin && operation != ZRP_OP_PBCREATE) {
        // Update and remove carry an entry id, so the owner is looked up through the entry. Using
        // 1 for them would check whichever book happens to have the same number as the entry.
        const int querytype = operation == ZRP_OP_PBUPDATE || operation == ZRP_OP_PBREMOVE ? 2 : 1;
        if (!may_use(find_book(dbh, id, querytype), username, true)) {
            xlog(XLOG_INFO, "%s: operation %d on phone book %lld refused\n", kFn, operation, id);
            return 10;
        }
    }
    Sql sql;
    std::string key;
    switch (operation) {
    case ZRP_OP_PBCREATE:
        sql << "INSERT INTO ";
        sql.table("pb");
        if (key_expression(dbh, "pb", &key))
            sql << " (pbid, pbtype, pbname, username) VALUES (" << key.c_str() << ", ";
        else
            sql << " (pbtype, pbname, username) VALUES (";
        sql << type << ", ";
        sql.str(dbh, pbname) << ", ";
        // The owner is the username argument and not a request option, so a request cannot create
        // a book in another user's name.
        sql.str(dbh, username) << ")";
        return run(dbh, sql.c_str());
    case ZRP_OP_PBDELETE: {
        // A book's entries go with it.
        Sql entries;
        entries << "DELETE FROM ";
        entries.table("pbentry") << " WHERE pbid=" << id;
        const int rc = run(dbh, entries.c_str());
        // Entries are deleted first and the book only if that worked. On an error the book row
        // remains, so its owner still passes may_use and can repeat the deletion.
        if (rc != 0) return rc;
        sql << "DELETE FROM ";
        sql.table("pb") << " WHERE pbid=" << id;
        return run(dbh, sql.c_str());
    }
    case ZRP_OP_PBADD:
        sql << "INSERT INTO ";
        sql.table("pbentry");
        if (key_expression(dbh, "pbentry", &key))
            sql << " (id, pbid, company, name, destaddr) VALUES (" << key.c_str() << ", ";
        else
            sql << " (pbid, company, name, destaddr) VALUES (";
        // The values must follow the order of the column list above: book id, company, name,
        // address.
        sql << id << ", ";
        sql.str(dbh, company) << ", ";
        sql.str(dbh, name) << ", ";
        sql.str(dbh, dest) << ")";
        return run(dbh, sql.c_str());
    case ZRP_OP_PBUPDATE:
        sql << "UPDATE ";
        // All three columns are overwritten, which is why an update lacking any of these options
        // was refused above.
        sql.table("pbentry") << " SET " << "company=";
        sql.str(dbh, company) << ", " << "name=";
        sql.str(dbh, name) << ", " << "destaddr=";
        sql.str(dbh, dest) << " WHERE id=" << id;
        return run(dbh, sql.c_str());
    case ZRP_OP_PBREMOVE:
        sql << "DELETE FROM ";
        sql.table("pbentry") << " WHERE id=" << id;
        return run(dbh, sql.c_str());
    // Not reached in practice, since the first switch has already returned 2 for other operations.
    default:
        return 2;
    }
}

// Without a PBID option the reply lists books, with one it lists the entries of that book. Results
// are reported only through reply: one RETCODE option, then the cells of the rows in order. A null
// reply ends the call before any work.
void pb_genlist_to(const zrp_oh_t *request, const char *username, int isadmin, zrp_oh_t *reply) {
    static const char *const kFn = "pb_genlist_to";
    xlog(XLOG_DEBUG, "%s: enter\n", kFn);
    if (reply == nullptr) return;
    const char *pbid = opt(request, ZRP_KEY_PBID);
    long long id = 0;
    // A missing id is valid and selects the list of books; only an id that is present but not a
    // number is an error.
    if (pbid != nullptr && !to_id(pbid, &id)) {
        zrp_option_addint(reply, ZRP_KEY_RETCODE, 2);
        return;
    }
    Handle h;
    DBH *dbh = h.get();
    if (dbh == nullptr) {
        zrp_option_addint(reply, ZRP_KEY_RETCODE, 14);
        return;
    }
    Sql sql;
    if (pbid == nullptr) {
        sql << "SELECT pbid, pbtype, pbname FROM ";
        sql.table("pb");
        if (!isadmin) {
            sql << " WHERE username=";
            // Users see their own books and the global ones, in line with what may_use lets them
            // read. The cast selects the number overload of the operator, since a constant 0 would
            // fit the text overload equally well.
            sql.str(dbh, username) << " OR pbtype=" << static_cast<long long>(PB_TYPE_GLOBAL);
        }
    } else {
        // Only read access is asked for, so the entries of a global book are open to users who may
        // not change them.
        if (!isadmin && !may_use(find_book(dbh, id, 1), username, false)) {
            zrp_option_addint(reply, ZRP_KEY_RETCODE, 10);
            return;
        }
        sql << "SELECT id, company, name, destaddr FROM ";
        sql.table("pbentry") << " WHERE pbid=" << id;
    }
    dbresult_t *r = dbh_fetch_sql(dbh, sql.c_str(), kCharset);
    if (r == nullptr) {
        zrp_option_addint(reply, ZRP_KEY_RETCODE, 14);
        return;
    }
    xlog(XLOG_DEBUG, "%s: err=%d\n", kFn, r->err);
    // Added before the rows, so the code is in the reply even when no row follows.
    zrp_option_addint(reply, ZRP_KEY_RETCODE, r->err);
    static const int kBookKeys[] = {ZRP_KEY_PBID, ZRP_KEY_PBTYPE, ZRP_KEY_PBNAME};
    // The order matches the columns of the SELECT above, and a column added there needs its key
    // here. The first cell of an entry is its own id, sent as PBID, which is the value that update
    // and remove expect back.
    static const int kEntryKeys[] = {ZRP_KEY_PBID, ZRP_KEY_COMPANY, ZRP_KEY_NAME, ZRP_KEY_DESTADDR};
    const int *keys = pbid == nullptr ? kBookKeys : kEntryKeys;
    const int nkeys = pbid == nullptr ? 3 : 4;
    while (dbrow_t row = dbresult_fetchrow(r)) {
        // The second bound keeps the loop inside the row if the result has fewer columns than
        // keys.
        for (int i = 0; i < nkeys && i < r->nfields; ++i) {
            const vbuf_t *cell = row[i];
            if (i == 0) xlog(XLOG_DEBUG2, "%s: field 1=%s\n", kFn, cell != nullptr ? vbuf_tostring(cell) : "");
            // A null cell is added as an empty value instead of being skipped, so each row
            // supplies the same run of keys and a reader can tell where the next row begins.
            zrp_option_add2(reply, keys[i], cell != nullptr ? vbuf_tostring(cell) : "",
                            cell != nullptr ? vbuf_length(cell) : 0);
        }
    }
    dbresult_free(r);
}

}  // extern "C"
