// Address access lists: black lists (addresses to reject or to log) and
// white lists (addresses allowed; everything else rejected), checked for the
// sender and receiver of every message a connector receives.
//
// A list is read from a text file (the configuration-file reader: relative
// to the base directory, "#" comments, trailing blanks cut).  Each line is
// an address or wildcard pattern up to the first TAB, optionally followed by
// the action (OK, LOG, REJECT) and the address type ("sourceaddr" or
// "destaddr", any case; default the sender).  Entries keep file order:
// patterns one by one, runs of exact addresses grouped in one tree, and the
// first entry that decides an address gives the action.
//
// Lists exist once for the whole server (BLACKLIST, WHITELIST general keys,
// reloaded at each refresh) and once per connector (its aclblack, aclwhite).
// The checks run in this order, the first rejection ending them: the
// connector's black list, the server's black list, the connector's white
// list (when it has one), the server's white list (when there is one).  A
// LOG answer lets the address pass and records a periodic warning naming the
// list; a rejection does the same with "rejected".
//
// Callers: the address checks of received messages (security_docheck,
// security_check), the connector loader (acl_load for a connector's keys)
// and the refresh (acl_refresh for the server's lists); connector_clear
// releases a connector's lists.
//
// Thread-safety: a list never changes after loading, so look-ups take no
// lock.  The server's lists are replaced only while every connector thread
// is paused (refresh); a connector's only while its threads are.
//
// Failure: a configured file that cannot be read gives an empty list (an
// empty black list rejects nothing, an empty white list everything); a line
// that does not match stops the reading there, keeping the entries before.
#pragma once

#include "base/pbuf.h"
#include "base/tree.h"
#include "base/vbuf.h"
#include "model/matcher.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorchild_t connectorchild_t;
typedef struct dynconf3_t dynconf3_t;
typedef struct QE QE;

typedef enum acl_type_t {
    ACL_TYPE_BLACK = 0,
    ACL_TYPE_WHITE = 1,
} acl_type_t;

typedef enum acl_user_type_t {
    ACL_USER_SOURCEADDR = 0,
    ACL_USER_DESTADDR = 1,
} acl_user_type_t;

typedef enum acl_action_t {
    ACL_ACCESS_NONE = 0,
    ACL_ACCESS_OK = 1,
    ACL_ACCESS_LOG = 2,
    ACL_ACCESS_REJECT = 3,
} acl_action_t;

// Bit of aclentry_t.flags: user is a wildcard pattern.
#define ACLENTRY_PATTERN 0x1

typedef struct aclentry_t {
    int flags;
    char *user;          // address or pattern; null once the entry is a tree
    acl_action_t action;
    tree_t *tree;        // exact addresses -> action, or null
} aclentry_t;

typedef struct acl_t {
    int type;                // left 0: a list's kind matters only while loading
    pbuf_t *sourceaddrlist;  // aclentry_t, for senders; null when none
    pbuf_t *destaddrlist;    // aclentry_t, for receivers; null when none
} acl_t;

typedef struct aclinfo_t {
    const char *user;     // the address asked for
    acl_action_t action;  // the action found
} aclinfo_t;

typedef struct acl_load_info_t {
    regexp_matcher_t matcher;
    acl_type_t acltype;
    acl_t *acl;
} acl_load_info_t;

// The server-wide lists; null when not configured.
extern acl_t *blacklist;
extern acl_t *whitelist;

// ---- lists ----------------------------------------------------------------

// Reads the file into a new list of that kind.  Null for a null or empty
// name or when the line pattern does not compile; a file that cannot be
// read gives an empty list.
acl_t *acl_load(const char *filename, int acltype);
acl_t *acl_create(void);
void acl_destroy(acl_t *acl);
// Appends one entry (see the header essay for the grouping).
void acl_add(acl_t *acl, const char *address, int action, int usertype);
// One line of a file: 0, or -1 when it does not match at all.
int acl_load_line(acl_load_info_t *info, vbuf_t *line);
// The action for the address: NONE for a null list or address and when no
// entry decides; OK when only the other address type has entries.
int xacl_get(acl_t *acl, const char *address, int usertype);
// 1 when the entry decides the address (info->action then holds its
// action).
int xacl_matchuser(aclentry_t *entry, aclinfo_t *info);
void aclentry_destroy(void *entry);

// ---- checks ------------------------------------------------------------------

// The entry's SOURCEADDR (type 0) or DESTADDR (type 1) through
// security_docheck; any other type passes (ACL_ACCESS_OK).  A rejection is
// written to the connector log (event REJECT, code 3, reason "acl").
int security_check(connectorchild_t *cc, QE *qe, int usertype);
// ACL_ACCESS_OK or ACL_ACCESS_REJECT; a null or empty address passes.
// Lists that logged or rejected it get a periodic warning.
int security_docheck(connectorchild_t *cc, const char *address, int usertype);
// The checks in order; *logger and *rejector (may be null) receive the name
// of the list that logged or rejected the address (unchanged otherwise).
int security_findaddress(connectorchild_t *cc, const char *address, int usertype, const char **logger,
                         const char **rejector);
// The warning text: "<kind> <address>[ from IP <ip>] acccessing connector
// <name> <verb> by the <list>" (replaces text).
void security_build_entry(connectorchild_t *cc, vbuf_t *text, const char *kind, const char *address,
                          const char *verb, const char *listname);

// ---- set-up ---------------------------------------------------------------------

// Loads the server's lists again from BLACKLIST and WHITELIST of the
// configuration (null: the current one).  At start and at every refresh,
// while connector threads are paused.
void acl_refresh(const dynconf3_t *conf);
// Frees the server's lists (shutdown).
void acl_shutdown(void);

#ifdef __cplusplus
}
#endif
