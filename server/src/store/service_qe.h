// The remote message store: the queue-entry store's backend that keeps
// every queue in a remote service instead of in local files.
//
// With it the queues do not live in memory: a queued entry is posted to
// "/qe/store" and freed; a child ready to send asks "/qe/next" for one entry
// of its connector (and user); once that entry is final it is deleted with
// "/qe/remove"; "/qe/queuesize" counts a connector's entries.  Bodies are
// one line of JSON whose member values are all strings (numbers in
// decimal); option values are written one byte per code point and read
// back the same way, so binary options survive the trip.  What "next"
// hands back must be what a save wrote: a member in a form no save writes
// (a number as other text or beyond its field, an id that is not a
// decimal number) is refused with a warning and the entry keeps what it
// had, and a header that its bytes cannot carry is kept as it reads back,
// so that save -> next -> save gives the same body.
//
// No message is sent twice because of a removal that did not reach the
// store: a failed "/qe/remove" is kept and retried before the next entry
// is fetched for that connector; while it keeps failing that connector gets
// no entry (others go on), and an entry whose removal is pending is never
// handed out.  Pending removals live in memory only.
//
// Callers: the queue-entry store (qe_db.h) through its table, filled with
// qe_db_setbackend(BACKEND_SERVICE); the server selects it with
// qe_db_use_service when BACKEND_QE names a SERVICE section.
//
// Thread-safety: any connector thread saves, fetches and removes; the list
// of pending removals has its own lock, not held during requests.
//
// Failure: a save that fails returns 14 (the database-error result); a
// failed or unparsable "next" gives no entry; a failed removal returns -1
// (and is retried as above); a failed queue size counts as 0.
#pragma once

#include "base/vbuf.h"
#include "model/qe.h"
#include "store/qe_db.h"
#include "store/service.h"

#ifdef __cplusplus
extern "C" {
#endif

// The result of a failed save.
#define QE_SERVICE_SAVE_FAILED 14

// Makes service the message store and selects BACKEND_SERVICE; null
// changes nothing.
void qe_db_use_service(service_t *service);
// The message store in use (null: none).
service_t *qe_service_get(void);

// The table slots.
int qe_service_save(connector_t *c, QE *qe, vbuf_t *buffer);
int qe_service_remove(QE *qe);
void qe_service_release(QE *qe);
QE *qe_service_next(qe_match_t *match);
int qe_service_queuesize(connector_t *c);

// The body of a save of qe held by connector `connector` (null: ""),
// replacing the buffer's content.
void qe_service_build_save_body(vbuf_t *body, const char *connector, QE *qe);
// A new entry from a "/qe/next" reply, or null (no object, empty object,
// not JSON).  The caller frees it.
QE *qe_service_parse_entry(const char *reply, int len);
// Removals not yet accepted by the store.
int qe_service_pending_removals(void);
// Forgets the message store and its pending removals (the services are
// being freed).
void qe_service_reset(void);

#ifdef __cplusplus
}
#endif
