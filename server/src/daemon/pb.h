// Phone books: named lists of destinations kept in the database tables
// `pb` (pbid, pbtype, pbname, username) and `pbentry` (id, pbid, company,
// name, destaddr), with the table prefix of the database layer, on the
// global database profile (DBPROFILE).  The ZRP operations PBCREATE,
// PBDELETE, PBADD, PBUPDATE, PBREMOVE (pb_action) and PBLIST
// (pb_genlist_to) work on them.
//
// Rights: a book of type 1 is global, readable by every user.  A user with
// permission bit 16 (phone-book administration) may do anything; any other
// user creates only private books (owned by its own user name), changes,
// fills, empties, deletes and lists the entries of only the books it owns,
// and may list the entries of global books.  Deleting a book deletes its
// entries too.
//
// Outside text never changes a statement: PBID and PBTYPE must be whole
// numbers (else result 2) and every string goes through the database
// driver's quoting.
//
// Callers: the ZRP server, on the session's thread.  Each call takes one
// handle of the global profile for its duration (dbh_fetch), so it may
// wait while all handles are lent out.
//
// Results are ZRP result codes: 0; 2 a required option missing or not a
// number; 10 not allowed; 14 no database (no global profile, or a
// statement that gave no result); otherwise the statement's error code.
#pragma once

#include "model/zrpoption.h"
#include "store/db.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PB_TYPE_GLOBAL 1

// Operations 20 to 24 with the request's options; username is the
// session's user, isadmin non-zero when it holds permission bit 16.
int pb_action(const zrp_oh_t *options, int operation, const char *username, int isadmin);
// Fills a PBLIST reply: RETCODE first (exactly once), then the books
// (PBID, PBTYPE, PBNAME) or, with PBID in the request, that book's entries
// (PBID, COMPANY, NAME, DESTADDR).
void pb_genlist_to(const zrp_oh_t *request, const char *username, int isadmin, zrp_oh_t *reply);
// The type of a book (querytype 1: id is a book's id; 2: an entry's id),
// 0 when there is none or id is not a number.
int pb_gettype(DBH *dbh, const char *id, int querytype);

#ifdef __cplusplus
}
#endif
