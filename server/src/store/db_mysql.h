// The MySQL / MariaDB driver of database profiles (TYPE "MYSQL"), on the
// MariaDB Connector/C client library.
//
// db_mysql_register fills a profile's operations (store/db.h): open, close,
// run a statement, quote a value; dialect words and id expressions stay with
// the generic code.  The daemon registers it at start:
//   db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
//
// Connecting: with a SOCKET, once through the socket; otherwise the
// profile's addresses in order, each through its failover list and circuit
// breaker (base/url.h), with the addresses whose breaker is open tried last
// rather than never, so that a one-address profile can always reconnect.
// An address's own port is used; a port that is not a number is looked up
// as a TCP service ("mysql" falls back to 3306).  Connections talk utf8mb4
// from the handshake on (also after the client library reconnects by
// itself), and the profile's charset becomes 32.
//
// Statements run on the handle's connection with the handle lock held.  A
// connection the server has already closed (it restarted, or dropped an
// idle session) is noticed before the statement is sent and reopened, so
// the statement never went out on it.  Transient errors: 1047 is retried up
// to 60 times one second apart on a fresh connection, a deadlock (1213)
// once at once, a gone server (2006: the statement was not sent) once on a
// fresh connection; a connection lost during the statement (2013) is
// repeated only for a statement that may run twice (dbsql_is_repeatable),
// because an INSERT or a credit UPDATE may already have been applied.
//
// Unreachable server: when a connection is needed (a statement on a handle
// that was open, a quoting call) and cannot be reopened within the reopen
// limit (15 s, one attempt a second), the process ends with exit code 1
// after a CRITICAL line.  A handle that never connected is in state ERROR
// and its statements fail instead (store/db.h).
//
// Result fields are converted from the connection's character set to the
// caller's; NULL and empty fields are null.  Quoted strings are taken as
// ISO-8859-1 and sent as UTF-8, escaped by the server's own rules
// (mysql_real_escape_string, which also honours NO_BACKSLASH_ESCAPES).
//
// Secrets: the password is never logged; statements are logged through
// dbsql_append_masked.
//
// Thread-safety: a handle is used by one thread at a time (the pool); its
// lock is held while the driver uses its connection, including the reopen
// loop, and released before every pause.  The profile lock is taken inside
// it (charset, connection fields).
#pragma once

#include "store/db.h"

#ifdef __cplusplus
extern "C" {
#endif

// Fills the profile's operations; null is ignored.
void db_mysql_register(dbprofile_t *profile);

int db_mysql_init(DBH *dbh);
void db_mysql_close(DBH *dbh);
int db_mysql_exec(DBH *dbh, const char *sql, int charset, int *err);
void db_mysql_appendquoted(DBH *dbh, vbuf_t *vbuf, const zrp_option_t *option, int valuetype);

// Seconds of reopen attempts before the process ends (default 15); for
// tests that restart the server.
void db_mysql_set_reopen_limit(int secs);

#ifdef __cplusplus
}
#endif
