// SQL text as the database layer logs and classifies it.
//
// Every statement the server runs is written to the profile's database log,
// to the profiling log and, when it fails, to the general log.  Statements
// carry user records and credentials (a login's password in a WHERE clause,
// a users table INSERT, a configuration row whose key is PASSWORD), so they
// are written through dbsql_append_masked, which replaces the string
// literals that belong to a secret column with '***':
//   - the right side of `column = ...` (also :=, <>, !=, <=>, LIKE) up to
//     the end of that expression, and a literal on the left of such a
//     comparison;
//   - the values of an INSERT or REPLACE whose column list names the column;
//   - a literal that follows, after a comma, a literal naming a secret key
//     ('PASSWORD', 'x' in a key/value row);
//   - the arguments of a secret-named function (PASSWORD('x')) and what
//     follows IDENTIFIED in an account statement.
// A column or key is secret when its name contains PASSWORD, PASSWD, PWD or
// SECRET in any case.
//
// dbsql_is_repeatable tells whether running a statement twice is the same
// as running it once (reads and session settings), which decides whether a
// statement whose connection was lost before the reply may be run again.
//
// Pure functions: no state, no locks, no log; any thread.  Input is any byte
// string (never read past len); quoting of unterminated literals and
// comments ends at the end of the text.
#pragma once

#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Appends sql (len bytes, < 0: strlen) with secret literals masked.
// Returns the buffer's new length.
int dbsql_append_masked(vbuf_t *out, const char *sql, int len);
// 1 when a column or key of that name holds a secret.  len < 0: strlen.
int dbsql_is_secret_name(const char *name, int len);
// 1 when the text is a secret key's name: an identifier (letters, digits,
// "_") that dbsql_is_secret_name accepts.
int dbsql_is_secret_keyword(const char *text, int len);
// 1 when the statement's first word is SELECT, SHOW, DESCRIBE, DESC,
// EXPLAIN, SET or USE (leading blanks, comments and "(" skipped) and it
// holds no INTO (no SELECT ... INTO a file or variable); 0 otherwise.
int dbsql_is_repeatable(const char *sql, int len);

#ifdef __cplusplus
}
#endif
