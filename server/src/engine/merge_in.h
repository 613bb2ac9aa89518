// Joining of received concatenated short messages.  A connector with
// MERGE_IN takes each part of a concatenated message as it arrives, answers
// it with a message id of its own (a UUID), stores it in the "merge" store
// and files it under a key made of its addresses, reference and number of
// parts.  When every part of a key is present the parts are joined into one
// new message (carrying every part's id as PART_ID) that is routed like any
// received message; parts that do not complete within MERGE_EXPIRES seconds
// are routed one by one.  One merge thread makes a joining pass over every
// connector once a second; each new part also triggers a pass at once.
//
// A part is answered only after its store write succeeded: a part that
// cannot be stored is not taken (merge_in_add gives 0) and goes through the
// normal intake, so no submitter is told "accepted" for a part a restart
// would lose.  A sequence number above the header's maximum is not taken
// either.  The stored record of a part is deleted only after its entry was
// joined or released and the resulting messages were handed to routing.
//
// Callers: drivers that take submitted messages call merge_in_add before
// the intake gate (the SMPP driver through its hook, merge_in_add_vbuf);
// the server calls merge_in_init once after the queues were loaded, and at
// shutdown, after the connector threads ended and before the connectors
// are freed, merge_in_shutdown and merge_in_cleanup.  The cleanup closes
// the store first, so that freeing the held entries with their connectors
// keeps the stored records for the next start.
//
// Failure: a store that cannot be opened or written makes every part go
// through the normal intake; an unreadable stored record is skipped; parts
// of a connector no longer configured keep their records.
//
// Thread-safety: parts are taken on the receiving thread; a connector's
// merge_in_lock guards its entries; routing happens after that lock is
// released.  The merge thread stands at a refresh pause gate at the top of
// every pass and after every wait.
#pragma once

#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/qe.h"

#ifdef __cplusplus
extern "C" {
#endif

// Size of the id buffer merge_in_add fills (a UUID's text and its NUL).
#define MERGE_IN_ID_SIZE 37
#define MERGE_EXPIRES_DEFAULT 10

typedef struct merge_in_qe_and_id_t {
    QE *qe;       // owned until joined or released
    char id[40];  // the part's message id, the key of its stored record
} merge_in_qe_and_id_t;

typedef struct merge_in_info_t {
    time_t expires;  // first arrival + MERGE_EXPIRES
    int concatmax;   // parts expected
    vbuf_t key;
    pbuf_t *parts;  // slot per sequence - 1 (merge_in_qe_and_id_t)
} merge_in_info_t;

typedef struct merge_load_info_t {
    time_t now;
    pbuf_t *deathrow;  // parts of unknown connectors
} merge_load_info_t;

// 1 when the part was taken (id holds the id to answer with, at least
// MERGE_IN_ID_SIZE bytes; the part belongs to the merge from then on), 0
// when it is not a mergeable part or could not be stored (the caller goes
// on with the intake gate and keeps the part).
int merge_in_add(connectorthread_t *ct, QE *qe, char *id);
// merge_in_add with the id put into a buffer (emptied first), the form the
// SMPP driver's hook takes.
int merge_in_add_vbuf(connectorthread_t *ct, QE *qe, vbuf_t *id);
// Files a part under its key and runs a joining pass at once.  Takes the
// part in every case.
void merge_add_part(connectorchild_t *cc, QE *qe, time_t now);
// One joining pass over the connector's entries.
void merge_connector(connector_t *c, time_t now);
// 1 when the entry is finished (its messages moved to output), 0 while it
// waits.
int merge_check_parts(connectorchild_t *cc, merge_in_info_t *entry, time_t now, pbuf_t *output);
// Writes the packed part under its id; 0, or -1 (also when the store is
// not open).
int merge_store(connector_t *c, QE *qe, vbuf_t *buffer);

// Opens the store, files the stored parts again, starts the merge thread.
// 0, or -1 when the thread could not be started.  Once, after the queues
// were loaded.
int merge_in_init(void);
// The first half of merge_in_init: opens the store and files the stored
// parts again (each waits a fresh MERGE_EXPIRES).  0, or -1 when the store
// could not be opened (parts are then not taken).
int merge_in_open(void);
// Number of parts in the store (-1 when it is not open).
int merge_in_stored(void);
// Stops the merge thread and waits for it.
void merge_in_shutdown(void);
// Frees the thread's lock, wait list and pause gate, closes the store.
void merge_in_cleanup(void);
// The expiry in force: MERGE_EXPIRES of the current configuration.
int merge_in_expires(void);

merge_in_info_t *merge_in_info_create(int concatmax, time_t expires);
// The free function of connector_t.merge_in_entries.
void merge_in_info_free(void *entry);
merge_in_qe_and_id_t *merge_in_qe_and_id_create(QE *qe);
// Deletes the stored record under the slot's id and frees a part it still
// holds.
void merge_in_qe_and_id_free(void *slot);
int merge_in_match_key(const merge_in_info_t *entry, const char *key);
// For a PART_ID option appends a copy of its text (oqa_malloc) to the
// pbuf_t list.
void merge_save_part_id(zrp_option_t *option, void *list);
int merge_load_one(const char *key, int keylen, const char *value, int valuelen, time_t now, void *state);
int merge_load_unpacked(QE *qe, const char *connectorname, void *state);

// Merge key of a part: SOURCEADDR "/" DESTADDR "/" reference "/" maximum.
void connector_build_mergekey(connectorchild_t *cc, QE *qe, vbuf_t *key);
// Option-walk callback copying one option of a part into the merged
// message (a QE); the id is not copied.
void connector_copyfrompart(zrp_option_t *option, void *target);

#ifdef __cplusplus
}
#endif
