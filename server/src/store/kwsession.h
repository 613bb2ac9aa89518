// Keyword sessions: for a pair of source and destination addresses, where
// messages of that pair were last routed because of a keyword.
//
// When a message matches a routing entry by its keyword and that entry has
// a keyword-session lifetime, the router records a session (source,
// destination) pointing at a copy of the entry's route target; later
// messages of the pair without a keyword go to the same target while the
// session lives, and every such use renews it.  Sessions are held in one
// sorted list (one session per pair) and mirrored in a store (the Tokyo
// Cabinet hash file "kwsession" or the LevelDB database "kwsession", the
// default; kwsession_db.h) so that they survive restarts.  Legacy session
// files of older installations ("kwsessions.dat" in the base directory,
// per-session spool files) are imported once: each imported session is
// stored before its file is deleted, and a file whose sessions could not
// all be stored is kept for the next start.
//
// The router is the only user.  Per routing it looks the pair up once with
// kwsession_find2, which raises the session's busy count and hands out a
// counted reference of the session's target; it routes with that target,
// drops the reference (routetarget_free), renews the session it used
// (kwsession_update) and gives up its hold (kwsession_release).  A
// concurrent kwsession_add for the pair replaces the session's target and
// drops only the session's own reference, so a router never sees its
// target freed.  A session held by a router (busy above 0) is never
// removed; each find is matched by exactly one release.
//
// Callers: the router (find, add, update, release), the server's start-up
// (kwsessions_init from the router's initialisation, kwsessions_load after
// the SAT entries), the main loop (kwsessions_expire), shutdown
// (kwsessions_shutdown), the spool walk (kwsession_load), the XML export and
// import.
//
// Thread-safety: the list's lock (list_lock on the session list) guards the
// list and every session's busy, expires, lifetime and target, and the save
// done by add and update.  A target, once a session holds it, never changes.
//
// Failure: a store that cannot be opened fails kwsessions_init; save and
// delete errors are logged, the in-memory session stays valid; a session
// whose connectors no longer exist is dropped at load with a WARNING.
#pragma once

#include <stdio.h>
#include <time.h>

#include "base/list.h"
#include "store/dirinfo.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Lifetime and expiry of a session read from a spool file without them.
#define KWSESSION_DEFAULT_LIFETIME 3600
// The legacy session file in the base directory.
#define KWSESSIONS_DAT "kwsessions.dat"

// Creates the session list and opens the store.  0, or the store's failure.
int kwsessions_init(void);
// Loads the store, then imports "kwsessions.dat".  0, or the load's failure.
int kwsessions_load(void);

// The valid session of the pair with busy raised by one, or null (also for
// a missing address).  An expired session nobody holds is removed on the
// way.  With target, *target receives a counted reference of the session's
// target (drop it with routetarget_free); null when no session.
kwsession_t *kwsession_find(const char *source, const char *dest);
kwsession_t *kwsession_find2(const char *source, const char *dest, routetarget_t **target);
// Creates or replaces the pair's session: lifetime, expiry now + lifetime,
// and a copy of target (routetarget_dup).  Saved with PERSISTFILES.
// Nothing for a missing address.
void kwsession_add(const char *source, const char *dest, const routetarget_t *target, int lifetime);
// Renews the session (expiry now + lifetime); saved with PERSISTFILES.  The
// hold stays.
void kwsession_update(kwsession_t *session);
// Ends one hold (busy never goes below 0).
void kwsession_release(kwsession_t *session);
// Removes expired sessions nobody holds, with their records; the number.
int kwsessions_expire(void);
// Saves (PERSISTFILES off) and frees every session, closes the store.
void kwsessions_shutdown(void);
// Every session as one "keywordsession" element of the XML export.
void kwsession_export(FILE *fp);
// Imports one legacy spool file (see above).
void kwsession_load(const char *path, dirinfo_t *dirinfo);
// The save slot.  0 or the backend's failure.
int kwsession_save(kwsession_t *session);
// Saves every listed session; the last non-zero result, else 0.
int kwsessions_save_all(void);
// Number of listed sessions.
int kwsession_count(void);

// ---- records ---------------------------------------------------------------------

// A new session for the pair (no target); null when memory runs out.
kwsession_t *kwsession_create(const char *source, const char *dest);
// Inline room of a record being written.
#define KWSESSION_SAVE_INLINE 1024
// For the backends' saves: gives the session its key when it has none,
// logs the save for fn and packs the record into value.  0, or -1 when
// memory runs out.
int kwsession_encode(kwsession_t *session, vbuf_t *value, const char *fn);
// Frees a session, deleting its stored records first when remove_it.
void kwsession_free2(kwsession_t *session, int remove_it);
// Puts a loaded session into the list.  -1 (session freed, records kept)
// for a null session or a target without connectors.  A session of a pair
// already listed is merged: the same record (same key) keeps the listed
// session; otherwise the later-expiring one stays and the other is freed
// with its records.  0 otherwise.
int kwsessions_add_entry(kwsession_t *session);
// One stored record into the list (flags: where it was read).  0, also when
// the list refused it; -1 when it does not decode.
int kwsession_db_add_from_data(const char *key, int keylen, const char *value, int valuelen, int flags);
// Deletes the session's legacy spool file and its stored records (by its
// marks).
void kwsession_db_remove(kwsession_t *session);

// ---- in-memory operations of the store's table ----------------------------------

void kwsession_add_internal(const char *source, const char *dest, const routetarget_t *target, int lifetime);
kwsession_t *kwsession_find_internal(const char *source, const char *dest, routetarget_t **target);
void kwsession_update_internal(kwsession_t *session);
void kwsession_release_internal(kwsession_t *session);
int kwsession_expire_internal(time_t now);

#ifdef __cplusplus
}
#endif
