// The delivery-report store: one pending report (dlr_t, storetypes.h) per
// accepted message that asked for one, from acceptance until the message's
// final status is reported, the record expires or it is trimmed away.
//
// A record remembers how to answer the originator (the addresses as given,
// the connector the message came in on, the report options, the user's
// report route and delay) and, once the message centre accepted the
// message, the centre's reference by which the receipt is matched.  The
// store indexes records by id (idmap) and by reference without leading
// zeros (kwmap: a list of records per reference), and keeps three sorted
// lists: trimlist by creation, list_expires by expiry, list_expired by the
// time the expiry was reported.  Every record is mirrored in the backend
// chosen for the store (dlr_db.h) when PERSISTDLRS is set.
//
// Use counts: every function that hands a record out raises its `busy`
// count, and every user ends with dlr_release.  Busy records, and records
// marked DLRF_FREEIT, are invisible to look-ups.  A record is freed only
// when its last user releases it; a removal of a busy record only marks
// it.  A record is held by one user at a time (look-ups skip busy ones), and
// that user alone changes the record's texts and times; its flags change
// under its stripe's lock.  Readers of records they do not hold (expiry, receipt
// matching) look at `busy` first and skip a busy record.
//
// Callers: connector threads (intake: dlr_allow_new, dlr_add; sending:
// dlr_setsubmitted_or_fake, dlr_update, dlr_send; receipts: dlr_extract*,
// dlr_keepifneeded, dlr_release), the main loop (dlr_checkexpire every
// EXPIRE_INTERVAL) and the server's start and stop (dlr_init, dlr_refresh,
// dlr_import, dlr_shutdown).  What the store needs of connectors, sessions
// and the report delivery it reaches through the hooks the connector engine
// installs with dlr_set_engine (this layer knows no connector).
//
// Thread-safety: the records are split into 32 stripes by a hash of the
// id, each with its own lock, which guards the id index, the three lists
// and the `busy` count and flags of its records: taking, releasing,
// flagging and listing a record lock one stripe.  The reference index is
// split into 16 shards by a hash of the reference, each with its own lock.
// A record is indexed and removed while it is in use (busy), so that
// nobody else looks at it meanwhile.  dlr_lock takes every shard and every
// stripe, so that a walk under it sees every record still;
// dlr_lock_reference takes the reference's shard and the stripes of the
// records listed under it, for the receipt matcher.  Building reports,
// logging and backend writes run outside all of them, protected by the use
// count.  Lock order: shards before stripes, each in ascending order; the
// engine's hooks may take a child's user lock and the user's lock, so they
// are never called with a store lock held.
//
// Lifecycle: dlr_set_engine and the backend (dlr_db_setbackend) before
// dlr_init; dlr_refresh at every configuration load; dlr_import after
// dlr_init at start; dlr_checkexpire from the main loop; dlr_shutdown at
// the end, when no connector thread runs.
//
// Failure: a message without DESTADDR gets no record (the caller goes on
// without one).  A backend write that fails leaves the record in memory,
// marked DLRF_DIRTY, and is tried again at the record's next release and at
// shutdown.
#pragma once

#include <sys/time.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "model/dlrinfo.h"
#include "model/dynconf3.h"
#include "model/qe.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Bits of the requested value (option DLR, dlr_t.status).
#define DLRVALUE_FINAL 0x1            // every final status
#define DLRVALUE_INTERMEDIATE 0x2     // intermediate statuses
#define DLRVALUE_FAKE 0x4             // no report asked for (never stored)
#define DLRVALUE_FAILED_ONLY 0x8      // final statuses except delivered
#define DLRVALUE_DELIVERED_ONLY 0x10  // only delivered
#define DLRVALUE_DROP_AT_EXPIRY 0x20  // expiry drops the record without a report

// Defaults of the settings.
#define DLR_DEFAULT_DLRSSIZE 1000000
#define DLR_DEFAULT_REJECT_MARGIN 5000
#define DLR_DEFAULT_DLRVP 3600
#define DLR_DEFAULT_EXPIRES 262800     // connector DLREXPIRES, seconds
#define DLR_ANCIENT_SECS 3600          // past expiry: removed by the sweep
#define DLR_LOAD_MAX_AGE 86400         // past expiry: not loaded at start

// ---- what the store needs of the connector engine --------------------------

// The settings of one connector that the store uses, filled by the engine.
// The store initialises and frees the buffers.
typedef struct dlr_connsettings_t {
    vbuf_t name;            // the connector's name
    int dlrexpires;         // DLREXPIRES (seconds)
    int expires_status;     // DLR_EXPIRES_STATUS; 0: the global one
    vbuf_t dlraddress;      // DLRADDRESS; empty when unset
    int dlr_to_same_ip;     // DLR_TO_SAME_IP
    int dlrminmatchlength;  // DLRMINMATCHLENGTH
    int set_dlr_text;       // SET_DLR_TEXT
} dlr_connsettings_t;

// What the session on which a message arrived adds to its record, read by
// the engine under the child's user lock and the user's lock.
typedef struct dlr_session_t {
    vbuf_t remoteip;         // the child's remote IP address
    vbuf_t routedlr;         // the logged-in user's report route; empty: none
    int has_delay;           // 1 when the user has a report delay of 0 s or more
    struct timeval delay;    // that delay
} dlr_session_t;

// Hooks installed by the connector engine before any connector thread runs;
// zavd does not start with one of them empty unless its comment says it may
// stay so.
typedef struct dlr_engine_t {
    // The connector of a child (null: none).
    connector_t *(*child_connector)(connectorchild_t *cc);
    // A connector by name (retired ones are not found).
    connector_t *(*find_connector)(const char *name);
    // Fills the connector's settings; the buffers arrive empty.
    void (*connector_settings)(connector_t *c, dlr_connsettings_t *out);
    // Fills the session data of a child; the buffers arrive empty.
    void (*session)(connectorchild_t *cc, dlr_session_t *out);
    // The child that delivers a connector's locally made reports.
    connectorchild_t *(*dummychild)(connector_t *c);
    // Appends the ids (heap strings, oqa_free) of the entry's separate
    // parts to ids; returns how many.
    int (*part_ids)(QE *qe, pbuf_t *ids);
    // Plugin hook before_dlr with the receipt data.
    void (*before_dlr)(connectorchild_t *cc, QE *qe, dlrinfo_t *info);
    // Delivers a status to the originator: the report delivery of the
    // receipt matcher (dlr_send2).  It ends the caller's use of the record
    // (dlr_keepifneeded, directly or when the report ends); the receipt
    // data stays the caller's.
    int (*send2)(connectorchild_t *cc, dlr_t *dlr, const char *sourceaddr, const char *destaddr,
                 dlrinfo_t *info, const char *id);
    // The originator cancelled before the centre's reference was known:
    // build and route a cancel for the new reference (the record is held).
    // Without it the cancel module's own forwarding (dlr_cancel.h) does it.
    void (*forward_cancel)(connectorchild_t *cc, dlr_t *dlr, QE *qe);
} dlr_engine_t;

// Copies the hooks; null removes them.  Call before threads start.
void dlr_set_engine(const dlr_engine_t *engine);
// Copies the hooks in force into *engine, so that one entry can be changed.
void dlr_get_engine(dlr_engine_t *engine);

// ---- settings -------------------------------------------------------------

// PERSISTDLRS: write every change to the backend (the server sets it at
// start from PERSISTDLRS, else PERSISTFILES; default 1).
extern int persistdlrs;

// ---- start, stop, settings -------------------------------------------------

// Opens the backend (dlr_db_init) on empty indices and imports an older
// "dlrs.dat" (dlr_file.h); the backend's result.
int dlr_init(void);
// Reads DLRSSIZE, DLRSSIZE_REJECT, DLRVP, DLR_DELAY, DLR_EXPIRES_STATUS and
// DLR_EXPIRES_ERROR (null: the current configuration).
void dlr_refresh(const dynconf3_t *conf);
// Loads the backend's records (read-only unless convert), then the
// per-report spool files queued by the spool walk.  0 or -1.
int dlr_import(int convert);
// Saves what is not yet saved, frees every record, closes the backend.
void dlr_shutdown(void);

// The settings in force (limits -1: none).
int dlr_get_maxsize(void);
int dlr_get_reject_size(void);
int dlr_get_dlrvp(void);
// Number of records held (idmap).
int dlr_count(void);
// Number of records in list_expires, the figure the limits compare with.
int dlr_pending(void);

// ---- use by the connector engine and drivers ---------------------------------

// 1 when a new message may ask for a report.
int dlr_allow_new(void);
// Creates or refreshes the record of an accepted entry (value: its DLR
// option) and writes it; cc is the session the message arrived on.
void dlr_add(connectorchild_t *cc, QE *qe, dlrvalue_t value);
// The creating step: a new record, indexed and handed out busy (caller
// releases it), or null without DESTADDR or when the id already has one.
dlr_t *dlr_add0(connectorchild_t *cc, QE *qe, dlrvalue_t value);
// Records that the entry was handed to the centre (creating a fake record
// when it had none); sourceaddr and destaddr are the addresses sent.
// 0, or -1 when there is no record.
int dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, const vbuf_t *sourceaddr,
                             const vbuf_t *destaddr);
// Stores the centre's reference of the entry and writes the record.
void dlr_update(connectorchild_t *cc, QE *qe, const char *keyword);
// Updates the record's ORIGINAL_CHARGE from the entry (record held).
void dlr_update_charge(connectorchild_t *cc, dlr_t *dlr, QE *qe);
// Reports a status the server determined itself (rejection, failure,
// expiry in a queue) to the originator.
void dlr_send(connectorchild_t *cc, QE *qe, int status, int protostatus, const char *errtext);

// Take a record for use (raise busy); null when none is usable.  Types 5,
// 15 and 17 and an entry without id have none.
dlr_t *dlr_extractbyid(const char *id);
dlr_t *dlr_extractbyqe(QE *qe);
// Ends one use; the last one writes a changed record and removes a record
// marked for removal.  A record whose count is 0 is left alone.
void dlr_release(dlr_t *dlr);
// Removes the record (at its last release when busy).
void dlr_remove(dlr_t *dlr);
// Sets and clears flag bits under the record's stripe lock: every change
// of a record's flags goes through that lock (or happens before the record
// is indexed or after it left the indices), so that the expiry pass may
// look at any record's flags under it.
void dlr_flags_update(dlr_t *dlr, int set, int clear);
// Indexes the record and writes it (record held).  The backend's result, 0
// without PERSISTDLRS.
int dlr_save(dlr_t *dlr);
// Indexes the record without writing it.
void dlr_cache(dlr_t *dlr);
// After a report with that status: a final status marks the record for
// removal and releases it (0); otherwise it is saved and released (1).  A
// null record gives 1.
int dlr_keepifneeded(dlr_t *dlr, int status);
// The main loop's pass: removes ancient records, expires due ones,
// trims beyond DLRSSIZE.
void dlr_checkexpire(void);
// Expires one record taken for use: reports the expiry status and drops it.
void dlr_expire(dlr_t *dlr);
// Writes (when forced, or without PERSISTDLRS, or when not yet written) and
// frees every record.
void dlr_flush(int forced);

// ---- loading (the backends) ---------------------------------------------------

// 1 when a loaded record is admitted at now.
int dlr_allow_load(const dlr_t *dlr, time_t now);
// Joins a loaded record to the store idle with DLRF_SAVED: 0, or -1 when
// the id is held already (the held record stays; the caller frees this one).
int dlr_cache_from_load(dlr_t *dlr);
// Encodes the record (1,024 bytes of inline space, more on the heap) and
// hands its id and value to store; store's result, -1 without an id.
int dlr_pack_and_store(dlr_t *dlr, int (*store)(const char *id, const vbuf_t *value));
// One step of the start-up progress note of the loaders.
void dlr_load_progress(int loaded, int skipped);
// ORs flags into the record held under id (loading only).  0, or -1 when none.
int dlr_addflags_byid(const char *id, int flags);

// ---- for the receipt matcher: the reference index and its locks -------------

// Takes every shard and every stripe: what the walks below need; every
// record's `busy` and flags may be read and changed under it.
void dlr_lock(void);
void dlr_unlock(void);
// Takes the reference's shard and the stripes of the records listed under
// it (leading zeros stripped; null or len <= 0: every shard and stripe), so
// that a walk of that reference may read and take its records.  Ended by
// dlr_unlock_reference on the same thread.
void dlr_lock_reference(const char *keyword, int len);
void dlr_unlock_reference(void);
// Visitor: non-zero stops the walk at that record.
typedef int (*dlr_kwmap_func_t)(dlr_t *dlr, void *arg);
// With the lock held (dlr_lock, or dlr_lock_reference of this reference):
// visits the records listed under the reference (its leading zeros already
// stripped) in list order; the record it stopped at, or null.
dlr_t *dlr_kwmap_walk(const char *keyword, int len, dlr_kwmap_func_t func, void *arg);
// With dlr_lock held (or dlr_lock_reference without a reference): every
// list in turn.
dlr_t *dlr_kwmap_walkall(dlr_kwmap_func_t func, void *arg);
// With the lock held: takes the record out of its reference's list (it is
// listed again by its next dlr_save).
void dlr_kwmap_unlist(dlr_t *dlr);
// With the lock held: every record held by id, in no particular order; the
// record the visitor stopped at, or null.
dlr_t *dlr_idmap_walk(dlr_kwmap_func_t func, void *arg);

// ---- the engine's view, for the store's other modules -------------------------

// Appends the connector's name (nothing without the engine's hooks).
void dlr_connector_name(connector_t *c, vbuf_t *out);
// Appends the name of the child's connector.
void dlr_child_connector_name(connectorchild_t *cc, vbuf_t *out);
// The child that delivers the connector's locally made reports (null
// without the hook).
connectorchild_t *dlr_dummychild(connector_t *c);

// ---- construction and small functions ----------------------------------------

// A zeroed record with both typed addresses and the global delay.  Null only
// when memory runs out.
dlr_t *dlr_create(void);
// A record decoded from a stored key (its id) and value; null when the
// value does not decode.
dlr_t *dlr_create_from_record(const char *key, int keylen, const char *value, int valuelen);
// Frees the record and what it owns (not its backend copy); null ignored.
void dlr_free(dlr_t *dlr);
// Frees what an embedded record owns; its members are left dangling.
void dlr_clear(dlr_t *dlr);
void dlr_setsubmitted2(dlr_t *dlr, time_t when);
void dlr_setdone2(dlr_t *dlr, time_t when);
// The connector's DLR_EXPIRES_STATUS when not 0, else the global one.
int dlr_get_expires_status(connector_t *c);
// 1 for the final statuses 1, 3 to 7 and 9.
int dlr_permanentstatus(int status);
// Orders of the three lists: (created, id), (expires, id), (expired, id).
int dlr_compare(const dlr_t *a, const dlr_t *b);
int dlr_compare_expires(const dlr_t *a, const dlr_t *b);
int dlr_compare_expired(const dlr_t *a, const dlr_t *b);
// More than an hour past its expiry, or past its reported expiry.
int dlr_isancient(const dlr_t *dlr, time_t now);

#ifdef __cplusplus
}
#endif
