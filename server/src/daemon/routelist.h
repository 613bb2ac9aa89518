// Routing files: which outgoing connector receives a message.
//
// A routing file is a list of entries in file order; the first entry that
// matches a message decides, refined by keywords and keyword sessions.
// Each line is
//   [kind] FIELD OUTGOING [options]
// where kind is none (FIELD names the incoming connector, or a pattern of
// them), "%" or ">" (destination prefix), "<" (source prefix), "?" (a
// condition list) or "@" (a file of prefixes).  OUTGOING is a comma list
// of connectors, or one connector group.  Options: LB, KEYWORD=dest:kw,
// WEAKKEYWORD=dest:kw, DESTNETWORK=, USERNAME=, KEYWORDSESSION=seconds,
// URL=, PLUGINARG=, SET:KEY=value.  A faulty line is logged and skipped.
//
// Lists are registered by file name (one list per name, shared by every
// connector and user naming it): the general ROUTING file is the global
// list, connectors and users have their own.  A refresh empties and parses
// every list again while the connector threads are paused.  A list is
// published only once completely parsed, so a list first named at routing
// time (a user's list) is never read half-built.
//
// Thread-safety: routing reads the published entries without locks; the
// registry and parsing are under routelist_lock; a route target's lock
// guards its round-robin index; groups have their own lock.
#pragma once

#include "base/vbuf.h"
#include "model/dynconf3.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connector_t connector_t;
typedef struct connectorchild_t connectorchild_t;
typedef struct routelist_t routelist_t;
typedef struct QE QE;

// Creates the registry; with open_kwsessions also opens the keyword
// session store and returns its result.  0 otherwise.
int routelist_init(int open_kwsessions);
void routelist_shutdown(void);

// Empties old (when given), then the list registered under filename (a new
// empty one when none); null for a null or empty name.  Not parsed yet.
routelist_t *routelist_load(routelist_t *old, const char *filename);
// Parses every registered list not parsed yet: 1 when every file could be
// read, 0 when one could not.
int routelist_loadall(void);
int routelist_loadit(routelist_t *list);
// The list registered under filename, parsed now unless it was before (a
// database user's list, named at login); null for a null or empty name.
routelist_t *routelist_load_now(const char *filename);
// Empties every list, makes the configuration's ROUTING file the global
// list and parses all again; routelist_loadall's result.
int routelist_refresh(dynconf3_t *conf);
// The names of routing files parsed since the last routelist_refresh that
// reach no connector or group (such an entry is skipped, and its messages
// go by a later entry): one line each ("routing file `f' row 3: connector
// `x' does not exist"), appended to out (may be null); the number of lines.
int routelist_unknown_names(vbuf_t *out);
const char *routelist_filename(const routelist_t *list);
routelist_t *routelist_global(void);
// Published entries (0 until parsed).
int routelist_size(const routelist_t *list);

// The connector for the message by the list, or null.  *error (may be
// null) becomes 17 only when every candidate's queue was full.  The chosen
// route's settings are applied and the choice remembered for the later
// parts of a concatenated message.
connector_t *routelist_route(connectorchild_t *cc, routelist_t *list, QE *qe, int *error);
// Applies a target's user name, URL, plugin argument and SET options.
void routelist_apply_target(connectorchild_t *cc, QE *qe, const routetarget_t *target);
// One connector of the target for the message (see the group module for
// group targets), or null.
connector_t *rle_getnext(routetarget_t *target, QE *qe, int *error);
// Adds a connector or a group by name; 0, or -1 when refused (logged).
int rle_addout(routetarget_t *target, const char *name, const char *filename);

// Installs the keyword-session store's naming hooks and the engine's
// routing hooks (routing targets by name, routing lists, the routing
// memory).  Once at start.
void routelist_install(void);

#ifdef __cplusplus
}
#endif
