// Login and session validation: the one way every protocol logs a client in
// on an incoming connector (ZRP logon, SMPP bind, UCP and CIMD2 login, OIS,
// SMTP authentication, HTTP submission and administration, MMS).
//
// accessuser_login2 finds the user (daemon/accessuser.h), checks the
// password in the form it is stored (crypt, MD5 digest or plain, all
// compared in constant time), then the validation steps: the client
// certificate, the session limit, the user's IP allow list, a database
// user's changeable columns and the user's lock.  It counts the session,
// binds the user to the child (state BOUND) and logs the LOGIN event.  No
// password is ever written to a log line.
//
// Failed-login lock: every failed attempt of a known user, a wrong password
// or CRAM-MD5 digest included, adds one to its failedlogins; the third
// consecutive failure locks the user for 60 seconds, during which even the
// right password is refused (10).  Refusals because of the lock are not
// counted and do not extend it; a success resets the count.  The count is
// not reset when a lock ends, so after a lock every further failure locks
// again at once.
// For database users count and lock are written to the user's row at every
// attempt and read again at every login.
//
// Results (the ZRP result codes): 0 accepted, 3 invalid user name or
// password (users file), 10 access denied, 16 no credit.
//
// Thread-safety: logins run on many connector threads at once.  Lock order:
// the child's userlock, then the holder lock, then the user's lock; the
// child's userlock is only held briefly (address copy, binding).  Session
// counts change only under the user's lock, and a login counts its session
// before it releases the holder lock, so concurrent logins count exactly.
#pragma once

#include "daemon/accessuser.h"
#include "engine/connector.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results of the log-in and credit checks (ZRP result codes).
#define ACCESS_RC_OK ZRP_RC_OK
#define ACCESS_RC_INVALID_LOGIN ZRP_RC_AUTH_FAILED
#define ACCESS_RC_DENIED ZRP_RC_NOT_PERMITTED
#define ACCESS_RC_NO_CREDIT ZRP_RC_NO_CREDIT

// Flag of accessuser_login2: no LOGIN event (HTTP logs in per request).
#define ACCESS_LOGIN_NO_EVENT 0x08

// Consecutive failures that lock a user, and the lock's length in seconds.
#define ACCESS_MAX_FAILED_LOGINS 3
#define ACCESS_LOCK_SECONDS 60

// The state of one login.
typedef struct validateinfo_t {
    const char *user;
    const char *password;
    const char *impersonated;  // name to act as, or null
    connectorchild_t *cc;
    int ret;
    accessuser_t *au;          // the user found
    const char *remoteip;      // the client's address ("" unknown)
} validateinfo_t;

// accessuser_login2 without impersonation, flags or credit column.
int accessuser_login(connectorchild_t *cc, const char *user, const char *password);
// The full login; returns the result code.  `impersonated` (may be null)
// is honoured only for a database user holding AU_PERM_IMPERSONATE;
// `credit_column` (may be null) adds a credit check of one PDU.
int accessuser_login2(connectorchild_t *cc, const char *user, const char *password, const char *impersonated,
                      int flags, const char *credit_column);
// The login of SMTP AUTH CRAM-MD5: digest (32 hexadecimal digits) must be
// the HMAC-MD5 of challenge keyed with secret when given (the connector's
// own XAUTHPASSWORD, for its XAUTHUSERNAME), else with the user's password
// kept in the clear.  Everything else is accessuser_login: a wrong digest
// of a known user counts towards the failed-login lock as a wrong password
// does; the right one passes the validation steps (a database account of
// the connector's own user name is loaded without the query's IP check,
// which validation then makes), counts a session, binds the user and logs
// LOGIN.  When no account has the name, the right digest with secret
// gives 0 and binds nobody.  A user whose password is not kept in the
// clear and no secret: 3 or 10 with a warning, never counted.
int accessuser_login_crammd5(connectorchild_t *cc, const char *user, const char *challenge, const char *digest,
                             const char *secret);
// The validation steps (without reload) on an already found user, counting
// a session on success; for SMTP authentication.  The result code.
int access_validate(connectorchild_t *cc, accessuser_t *au);
// Automatic login of a freshly accepted connection by its address and
// source port (AUTHIP of the users file).
void access_autologin(connectorchild_t *cc, int port);
// 1 when access_autologin would log a peer of c at ip and port in.
int access_autologs_in(connector_t *c, const char *ip, int port);
// Binds a user without credentials: nothing when its session limit is
// reached; else counts a session, binds, sets BOUND and logs LOGIN.
void access_set_current(connectorchild_t *cc, accessuser_t *au);
// Permission bits of the child's bound user; 0 without one.
int access_getpermission(connectorchild_t *cc);
// Installs the engine hooks of this module (permissions, IP allow lists,
// automatic login, the login of protocol binds).
void access_install(void);

#ifdef __cplusplus
}
#endif
