// The outgoing HTTP connector: every message queued for it goes to a web
// service as one HTTP request over the instance's own kept-alive
// connection (or, with MESSAGES_PER_REQUEST above 1, as part of a keyword
// batch); one reply is read per request, classified, and the outcome goes
// to the engine's after-send, which delivers, retries or fails the message.
// The dialect (the connector's sub-protocol) decides how the request is
// built (web/httpdialect) and how the reply is read (here).
//
// Reply classes: 200, 202 and 204 deliver; any other status fails with
// that status; a reply that cannot be read (garbage, a time-out, a reply
// that never ends, a refused body) fails with 400, a connection the peer
// closed before the reply was complete with 500, a request that could not
// be written with 13.  http_update_retries turns the status into the retry
// decision (13 and 101-399 retried, 400-499 not and counted against the
// connector, 500 and above retried and counted; nothing is retried for a
// batching connector).
//
// The connection is closed after FORCECLOSE, a message with its own URL,
// a failed write, a failed or unsuccessful reply, a reply that asks to
// close (HTTP/1.0 included) or a bounce; the next message reconnects.
//
// A delivery report with DLRADDRESS is posted to that URL: only reports
// (MSGTYPE 5) take it, and such a request carries none of the connector's
// credentials and uses a cookie jar of its own.
//
// Thread-safety: one instance thread per session; its jar, batch list and
// buffers are its own.  The keyword queues are shared (web/httpdialect).
#pragma once

#include "base/profiling.h"
#include "engine/connector.h"
#include "model/message.h"
#include "web/http.h"

#ifdef __cplusplus
extern "C" {
#endif

// The after-send of one batched message.
typedef struct after_send_t {
    connectorthread_t *ct;
    int smscop;
    http_response_t *res;
    zrp_status_t zrp_status;
    int flags;
} after_send_t;

// After-send flags of this connector.
#define CONNECTOR_EVENTFLAG_SENT 0x1000000
#define CONNECTOR_EVENTFLAG_OWN_URL 0x2000000

// Per-thread state of the state-machine pair: the one request
// outstanding and the thread's cookie jar.
typedef struct http_out_ct_t {
    int smscop;
    profiling_t profdata;
    QE *qe;
    cookiejar_t *jar;
} http_out_ct_t;

http_out_ct_t *http_out_ct_create(void);
void http_out_ct_init(http_out_ct_t *o, QE *qe);
void http_out_ct_free(void *o);
// The slots under the connector state machine (CSM): the send slot
// writes one request and tells the machine its window is full; the read
// slot reads the reply and settles the message (0, or -1 when nothing is
// outstanding or the reply failed).
int http_send_qepdu(connectorthread_t *ct, qepdu_t *pdu);
int http_read_data(connectorthread_t *ct, const deadline_t *deadline);

// Fills an HTTP connector's slots (incoming: the request reader;
// outgoing: the state-machine pair; every HTTP connector: the retry
// classes).  0.
int http_func_setup(connector_t *c);
// Releases the keyword queues (shutdown).
void http_cleanup(void);
// The instance loop of an outgoing HTTP connector.
int http_serve(connectorthread_t *ct);
// Builds and writes one request: 0, the builder's failure code, or 13
// when the write failed.
int http_send(connectorthread_t *ct, QE *qe, int operation, cookiejar_t *jar);
// Reads and classifies one reply: 0 or -1; *res always receives the reply
// read (null only when memory ran out), *close is set when the reply asks
// to close.
int http_read_response(connectorchild_t *cc, const deadline_t *deadline, int *close, http_response_t **res,
                       cookiejar_t *jar);
void http_update_retries(connectorchild_t *cc, int level, int operation, int status);
void http_save_response_fields(QE *qe, http_response_t *res);
void http_profiling_complete(profiling_t *prof, connectorchild_t *cc, QE *qe);
// The after-send of every message of a batch list (message_t*).
void kq_after_send(connectorthread_t *ct, pbuf_t *list, int operation, int result, http_response_t *res,
                   int flags);
void message_after_send(message_t *m, after_send_t *as);
// Installs http_serve in the engine.
void httpout_install(void);

#ifdef __cplusplus
}
#endif
