// Users of incoming connectors: the user record, its two sources (a users
// file, or the user database through a database profile), the per-connector
// user holder, look-up and release by name, reloads of the changeable
// database columns, the permission presets and the source-address rule.
//
// Every incoming connector that requires authentication has one holder
// (accessuserholder_t, connector_t.auh).  A users file (connector key USERS,
// accessuser_load) is read in advance; its records live until the next
// refresh reads the file again.  With a user database (USERDB,
// connector_set_userdb) a user is fetched when it logs in or is looked up
// and kept only while it has sessions (a temporary record).  A record that a
// refresh retires while sessions still use it stays allocated for those
// sessions only: new logins and look-ups see the current records alone.
// Login and session validation are in daemon/access.h.
//
// The user query binds the login name (outside input) only as a quoted
// value escaped by the database driver, never as statement text.
//
// Routing and charge lists are the routing files' and condition lists'
// own (called directly).  accessuser_install puts this module's own
// entries into the engine's hook tables.
//
// Thread-safety: the holder's lock guards its maps; a user's own lock
// guards sessions, failedlogins, lockeduntil, credit_check_at, the IP list
// and reloads of the changeable columns.  Lock order: the child's userlock,
// then the holder lock, then the user's lock.  Texts and lists a reload
// replaces are kept until the record is freed, so a pointer handed out under
// the user's lock stays valid for the record's life.
//
// Lifecycle: connector creation calls accessuser_load or
// connector_set_userdb (again at every refresh, with the other threads
// paused); the connector's destruction frees the holder
// (accessuserholder_free, installed as the engine's hook).
//
// Failure: loaders return -1 (logged); look-ups return null.
#pragma once

#include <sys/time.h>
#include <time.h>

#include "base/lock.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/amount.h"
#include "store/db.h"

#ifdef __cplusplus
extern "C" {
#endif

// accessuser_t.flags
#define AU_FLAG_CREDITS 0x01         // credits user (charge_balance is null)
#define AU_FLAG_TEMPORARY 0x08       // loaded from the database for its sessions
#define AU_FLAG_MD5 0x10             // password holds the MD5 hex digest
#define AU_FLAG_CHARGE_BALANCE 0x20  // charge-balance user
#define AU_FLAG_MODE_RX 0x40         // sent to only on the user's request

// The permission presets and bits of accessuser_t.perms (AU_PERM_*) are
// engine/connector.h's, beside connector_havepermission.

// Where a holder's users come from (accessuserholder_t.source).
#define AU_SOURCE_NONE 0
#define AU_SOURCE_FILE 1
#define AU_SOURCE_DB 2

struct accessuser_t {
    char *user;
    char *password;  // plain, or the MD5 hex digest with AU_FLAG_MD5
    int flags;
    int perms;
    amount_t creditssend;
    int userid;  // database key; 0 for users-file users
    int failedlogins;
    int idletimeout;  // seconds; 0: the connector's
    int sessions;
    int maxsessions;  // 0: no limit
    time_t lockeduntil;
    pbuf_t *access;  // IP allow list (ipaccess_t) from the database, or null
    char *clientconfig;
    char *route;
    char *routedlr;
    char *routesat;
    char *forcesourceaddr;
    routelist_t *routelist;
    throttle_t *throttle;
    satpool_t *satpool_create;
    mutex_t *lock;
    filterlist_t *charges;
    char *cert_fp;  // required client certificate (SHA-1, upper-case hex)
    int min_vp;
    int max_vp;
    struct timeval dlr_delay;  // tv_sec -1: not set
    time_t credit_check_at;
    time_t access_loaded_at;
    char *crypt_password;
    pbuf_t *valid_source_addresses;  // char*
    // Kept by this module.
    accessuserholder_t *holder;  // null until entered into a holder
    int throughput_in;           // messages per second, 0: none
    int throughput_out;
    int retired_flag;            // 1 while held in the holder's retired users
    pbuf_t *retired_texts;       // replaced texts, freed with the record
    pbuf_t *retired_lists;       // replaced lists, freed with the record
};

typedef struct accessuser_map_t accessuser_map_t;    // name -> user
typedef struct accessuser_ipmap_t accessuser_ipmap_t;  // address + port -> user

struct accessuserholder_t {
    accessuser_map_t *accessusers;  // current users (not owned by the map)
    pbuf_t *deadusers;              // retired users with sessions (owned)
    char *dbname;                   // USERDB profile name, or null
    dbprofile_t *dbprofile;         // null when the name is unknown
    mutex_t *lock;
    accessuser_ipmap_t *authip;     // automatic-login addresses
    int source;                     // AU_SOURCE_*
    char *filename;                 // the users file, or null
    connector_t *connector;         // owner, for names in log lines
};

// What accessuser_getau_info copies out.
typedef struct accessuser_info_t {
    int userid;
    int flags;
    filterlist_t *charges;
    vbuf_t name;  // the caller initialises and frees it
} accessuser_info_t;

// Installs this module's entries in the engine's hook tables (users in
// connector_user_hooks(), sources and validity bounds in connectorconv_hooks(),
// the user's pool and SAT route in the address-translation hooks).  Once
// at start-up, before connector threads run.
void accessuser_install(void);

// ---- records ----------------------------------------------------------------

// A user with permission `perms`; a password starting with "md5:" (any case)
// is kept without the prefix as an MD5 digest.  Null when memory runs out.
accessuser_t *accessuser_create(const char *name, const char *password, int perms);
// Frees the record and everything it owns (null ignored).
void accessuser_free(accessuser_t *au);

// ---- holders and sources ------------------------------------------------------

// Empties the connector's holder (making one when missing): users without
// sessions are freed, users with sessions retired; the automatic-login map
// and the database binding are removed.
void accessuserholder_clear(connector_t *c);
// Frees a holder and every user it knows (at connector destruction).
void accessuserholder_free(accessuserholder_t *auh);
// The current user of that name, or null; the caller holds the holder lock.
accessuser_t *accessuserholder_find(accessuserholder_t *auh, const char *name);
// Enters a database record as temporary user under its name; the caller
// holds the holder lock.
void accessuserholder_enter(accessuserholder_t *auh, accessuser_t *au);
// The automatic-login user of the address with that source port, else with
// port 0; null when none or when two users claim the address.  Takes the
// holder lock.
accessuser_t *accessuserholder_authip(accessuserholder_t *auh, const char *ip, int port);
// Reads the users file into the connector's holder.  0 on success (also
// without a file name: "No file"), -1 when the file cannot be read or a line
// fails (the users before it, and the failing line's user, stay loaded).
int accessuser_load(connector_t *c, const char *filename);
// Empties the holder and binds it to the database profile of that name.
void connector_set_userdb(connector_t *c, const char *profile_name);

// ---- look-up by name ------------------------------------------------------------

// The current user of that name, else for a database holder a temporary
// record loaded without password (with the IP check against the child's
// address); one session is counted on it.  Null when not found.
accessuser_t *accessuser_getau(connectorchild_t *cc, const char *name);
// Copies userid, flags, charges and the name of that user (a temporary load
// is freed again).  -1 without holder or name, else 0 (also when not found:
// the record then stays zero).
int accessuser_getau_info(connectorchild_t *cc, const char *name, accessuser_info_t *info);
// One session less; at zero a retired or temporary record is freed.
void accessuser_release(connectorchild_t *cc, accessuser_t *au);
// One session more (under the user's lock).
void accessuser_addsession(accessuser_t *au);
// For every user whose route, routedlr or routesat names no connector, logs
// "Route... to undefined connector"; after all connectors exist.
void accessuser_verify(accessuserholder_t *auh);

// ---- the database -----------------------------------------------------------------

// Outcome of accessuser_dbload.
#define AU_LOAD_FOUND 0
#define AU_LOAD_NOT_FOUND 1
#define AU_LOAD_BAD_PASSWORD 2  // the record is returned for failure counting
#define AU_LOAD_ERROR 3         // no profile or the query failed

// Queries one user.  password null: no password check.  remoteip non-null:
// the IP check for the holder's connector (skipped for a local client under
// PERMIT_LOCALHOST).  The record (not entered anywhere) or null; *outcome
// (may be null) tells why.  For AU_LOAD_BAD_PASSWORD the record is returned
// too: the caller counts the failure and frees it.
accessuser_t *accessuser_dbload(accessuserholder_t *auh, connectorchild_t *cc, const char *name,
                                const char *password, const char *remoteip, int *outcome);
// Takes the changeable columns and the IP list of a record just read from
// the database into the record `au` that serves sessions already (under
// its lock); `fresh` is then freed by the caller.
void accessuser_refresh_from(accessuser_t *au, accessuser_t *fresh);
// Re-reads the changeable columns of a database user; the caller holds the
// user's lock.  `expression` (may be null) is a credit expression whose
// value 0 refuses.  0, 10 (gone, expired, no profile) or 16.  A holder
// without database gives 0.
int accessuser_reload(connectorchild_t *cc, accessuser_t *au, const char *expression);
// Re-reads the user's IP allow list from `zavuseraccess` unless it was read
// in this second; the caller holds the user's lock.  Nothing for users-file
// users.
void accessuser_reload_access(connectorchild_t *cc, accessuser_t *au);
// Records a login attempt in the user's row (database holders only); the
// caller holds the user's lock.
void accessuser_record_attempt(connectorchild_t *cc, accessuser_t *au, int success, const char *remoteip);

// ---- passwords ------------------------------------------------------------------------

// 1 when the password matches the user's stored form (crypt, MD5 digest or
// plain), compared in constant time; logs the mismatch.
int accessuser_checkpassword(connectorchild_t *cc, accessuser_t *au, const char *password);
// 1 when the digest (32 hexadecimal digits, either case) is the HMAC-MD5
// of the challenge keyed with key (CRAM-MD5), compared in constant time.
int accessuser_digest_equal(const char *challenge, const char *digest, const char *key);
// A CRAM-MD5 digest against the user: keyed with secret when given, else
// with the user's own password.  1 when it matches; 0 when not (logged as
// an incorrect password); -1 when the user keeps no password in the clear
// (an MD5 digest, a crypt value, a database user) and secret is null,
// with a warning that names the stored form.
int accessuser_checkdigest(connectorchild_t *cc, accessuser_t *au, const char *challenge, const char *digest,
                           const char *secret);
// Constant-time equality of two secrets (lengths may differ: then 0, after
// the same work as an equal-length compare).
int accessuser_secret_equal(const void *a, size_t alen, const void *b, size_t blen);
// Number of accessuser_secret_equal calls so far (diagnostics).
long accessuser_secret_compare_count(void);

// ---- what other modules read -----------------------------------------------------------

// A copy of the user's name (under its lock); the result is its session
// count.
int accessuser_getname(accessuser_t *au, vbuf_t *name);
// Idle time-out in seconds (0: the connector's).
int accessuser_idletimeout(accessuser_t *au);
// 1 for a user in mode RX.
int accessuser_isrx(accessuser_t *au);
// The forced source address (null for none) and the valid sources (null or
// empty for none); valid for the record's life.
const char *accessuser_forcesourceaddr(accessuser_t *au);
const pbuf_t *accessuser_valid_sources(accessuser_t *au);
// Validity-period bounds (0: none).
void accessuser_vp_limits(accessuser_t *au, int *min_vp, int *max_vp);
// Copies route (which 0), routedlr (1) or routesat (2) into out; 0 when the
// user has one, else -1.
int accessuser_getroute(accessuser_t *au, int which, vbuf_t *out);
// The bound user's address-translation pool; the bound user's ROUTESAT
// appended to route.
satpool_t *accessuser_satpool(connectorchild_t *cc);
void accessuser_routesat(connectorchild_t *cc, vbuf_t *route);
// What a message's report record takes from the session it came in on: the
// child's remote address, the user's ROUTEDLR and DLR_DELAY when set.
void accessuser_dlr_session(connectorchild_t *cc, struct dlr_session_t *out);
// The routing chain's copy of a user's routes onto a message: appends the
// user's ROUTE, the file name of its ROUTING list (through the routing
// chain's routelist_filename hook) and its ROUTESAT, each only when the user
// has one.  The caller holds the child's userlock; this takes the user's lock.
void accessuser_routes(accessuser_t *au, vbuf_t *route, vbuf_t *routelist, vbuf_t *routesat);
// The user's throughput limiter with its lock and a copy of its name (for
// the throttle module's user hook).
throttle_t *accessuser_throttle(accessuser_t *au, mutex_t **lock, vbuf_t *name);
// Source-address rule: when the user has valid sources and the address is
// none of them, it becomes the first one and the result is 1; else 0.
int au_validate_source(accessuser_t *au, vbuf_t *source);

#ifdef __cplusplus
}
#endif
