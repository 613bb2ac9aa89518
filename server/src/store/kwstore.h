// The keyword store: what became of the messages the gateway accepted as a
// message centre, so that a client's status enquiry, cancel, delete or
// modify request about one of them can be answered.
//
// Under the pair of addresses a message arrived with (key: source, "-",
// destination; for a CIMD2 receiving connector the destination alone) it
// records the message's id, the id the client knows it by (MESSAGEIDIN, the
// "keyword"), the user who submitted it and, once the next message centre
// has answered, the addresses it was sent with and that centre's id
// (SMSCID).  Recording is switched on per connector (SAVE_SMSCIDS_IN on the
// receiving one, SAVE_SMSCIDS on the sending one): an entry is appended when
// a normal message is queued and updated when the centre acknowledges its
// first part.  Enquiries list the entries of a pair: entries still queued
// can be deleted from their queue, forwarded ones come back with the
// downstream id so the request can be passed on.  A caller only reaches the
// entries of its own user, unless its user may see all users' messages.
//
// Two backends (kwstore_db.h): Tokyo Cabinet hash files "kwstore-1"
// (current), "kwstore-2" and up (older), rotated by size and age (the
// default); or one LevelDB database "kwstore".
//
// Callers: the engine when it queues a message and on acknowledgements
// (kwstore_add), the protocol drivers acting as message centre
// (kwstore_query, kwstore_get), the delivery-report store (kwstore_remove),
// the server's start-up, reloads and shutdown.  What the store needs of
// connectors, users, queues and the cancel records it takes through
// kwstore_set_hooks, installed once at start-up.
//
// Thread-safety: recording runs on connector threads, enquiries on driver
// threads.  Lock order: the main lock, then the lock of the older files.
//
// Failure: a refused or failed recording returns -1 and marks the message
// (QE_FLAG_KWSTORE_FAILED) so that its later recording calls are skipped; a
// current file that cannot be opened at all ends the process (exit 1).
#pragma once

#include <stdint.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "model/dynconf3.h"
#include "model/qe.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorchild_t connectorchild_t;
// One message to cancel or to forward a cancel for (dlr_cancel.h).
typedef struct dlr_messageinfo_t dlr_messageinfo_t;

// Bit of QE.flags owned by this store: recording the message failed.
#define QE_FLAG_KWSTORE_FAILED 0x20

// Settings' defaults.
#define KWSTORE_EXPIRES_DEFAULT 259200
#define KWSTORE_ROTATE_SIZE_DEFAULT "500M:5"
#define KWSTORE_ROTATE_SIZE_FALLBACK 536870912LL
#define KWSTORE_ROTATE_COUNT_DEFAULT 5

typedef enum kwstore_process_op_t {
    PROCESS_UPDATE = 1,
    PROCESS_REMOVE = 2,
    PROCESS_GET = 3
} kwstore_process_op_t;

// Installed by the connector engine at start-up; zavd does not start with
// one of them empty unless its comment says it may stay so.
typedef struct kwstore_hooks_t {
    // The child's connector; the connector of that name; a connector's
    // protocol (protocol_t).
    connector_t *(*child_connector)(connectorchild_t *cc);
    connector_t *(*connector_getbyname)(const char *name);
    int (*connector_protocol)(const connector_t *c);
    // Appends the name of the user logged in on the child (nothing when
    // none).
    void (*child_username)(connectorchild_t *cc, vbuf_t *name);
    // 1 when the child's user may see every user's messages.
    int (*child_sees_all)(connectorchild_t *cc);
    // Deletes the queued message with that id from whichever connector
    // queue holds it, on behalf of the child.
    // 0 when the message was taken out of its queue, -1 when none held it.
    int (*delete_qe)(connectorchild_t *cc, const char *id);
    // A cancel record of a forwarded entry, and its release (the free
    // policy of the forwarded list).  Without them the cancel module's
    // dlr_messageinfo_create_from_kwentry and dlr_messageinfo_free.
    dlr_messageinfo_t *(*messageinfo_from_kwentry)(const kwentry_t *entry);
    void (*messageinfo_free)(void *info);
} kwstore_hooks_t;

// Copies the hooks (null removes them).  Call before threads start.
void kwstore_set_hooks(const kwstore_hooks_t *hooks);
// Copies the current hooks out.
void kwstore_get_hooks(kwstore_hooks_t *hooks);

// 0 for a CIMD2 connector, 1 otherwise (also for none).
int kwstore_use_source(const connector_t *c);
// key := source, "-", destination (use_source), or the destination alone.
void kwstore_build_key(vbuf_t *key, const char *source, const char *dest, int use_source);

// Opens the backend.  0 or its failure.
int kwstore_init(void);
// Reads KWSTORE_EXPIRES, KWSTORE_MAXENTRIES and (through the backend)
// KWSTORE_ROTATE_SIZE.  At start-up and every reload.
void kwstore_refresh(const dynconf3_t *conf);
void kwstore_shutdown(void);
// KWSTORE_EXPIRES in seconds; KWSTORE_MAXENTRIES (0 or less: no limit).
int kwstore_expires(void);
int kwstore_maxentries(void);

// Records a queued message (kw_out null) or, with kw_out (the centre's id)
// and the addresses it was sent with, updates its entry.  cc may be null.
// 0, or -1 (the message is then marked QE_FLAG_KWSTORE_FAILED).
int kwstore_add(connectorchild_t *cc, QE *qe, const char *source_out, const char *dest_out, const char *kw_out);
// The entries under the pair, only the one whose kw equals kw when kw is
// given, and of them only the caller's own (cc null: every entry).  A list
// of kwentry_t the caller frees with pbuf_free, or null.
pbuf_t *kwstore_get(connectorchild_t *cc, const char *source, const char *dest, const char *kw);
// Answers an enquiry: the kw of every entry still queued here (heap
// strings; with delete_it, a cancel: only those deleted from their queue,
// not one whose message is out of its queue being sent), and, when
// forwarded is given, a cancel record per forwarded entry appended to
// *forwarded (created on first use).  Null when no entry is queued.
pbuf_t *kwstore_query(connectorchild_t *cc, const char *source, const char *dest, const char *kw,
                      pbuf_t **forwarded, int delete_it);
// A final delivery report for the message: the stored entries stay (they
// go with their file at rotation).
void kwstore_remove(connector_t *c, const char *source, const char *dest, const char *kw);
// Reads, changes and writes the record under key in db (a backend handle):
// see kwstore_db.h.  1 when an entry matched kw, else 0.
int kwstore_process_record(void *db, int cmd, const vbuf_t *key, const char *kw, const kwentry_t *newentry,
                           pbuf_t **found);

#ifdef __cplusplus
}
#endif
