// The web-service dialects of the outgoing HTTP connector: how one queued
// message becomes a request (ZRP keyword form, MOBILEWAY text, SWAPCOM
// query, URL template, JSON document), the keyword queues that gather
// messages for the XML batch request, and the turning of a Syniverse HLR
// reply into a delivery report.  web/httpout makes the request object,
// calls the builder of the connector's dialect, writes it and reads the
// reply.
//
// Encoding: every value that comes from a message (addresses, ids, texts,
// option names and values, keywords) is form-encoded in a target or a form
// body, XML-escaped in a batch document and JSON-escaped in a JSON
// document, so no message can add a parameter, a member, an element or a
// header line.  A request to a message's own URL carries none of the
// connector's credentials.
//
// Keyword queues are kept per connector and keyword: a message queued by
// one connector is only ever sent by that connector's instances.  Every
// queue operation holds kqlock; a queue being sent is marked busy, so one
// thread at a time sends from it.
//
// Thread-safety: the builders work on the caller's own request and record;
// the queues are shared and locked.  Ownership: a record handed to kq_add
// belongs to its queue until kq_extractfirst moves it to the caller's
// list (which then frees it with message_free).
#pragma once

#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/message.h"
#include "web/http.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum http_url_state_t {
    STATE_COPY = 0,
    STATE_ESCAPE = 1,
    STATE_READ_VARIABLE = 2,
    STATE_READ_ENCODING = 3,
} http_url_state_t;

// Encoding flags of a template variable.
#define HTTP_DYNAMIC_UTF8 1
#define HTTP_DYNAMIC_HEX 2

typedef struct keywordqueue_t {
    int flags;             // bit 0: busy, the queue is being sent
    time_t first;          // arrival of the oldest waiting message
    char *keyword;         // owned
    connector_t *connector;  // the connector whose messages wait here
    struct kq_messages_t *messages;  // message_t*, arrival order
} keywordqueue_t;

// The account values a ZRP-form request carries (null or empty: none).
typedef struct http_zrpinfo_t {
    const char *username;
    const char *password;
} http_zrpinfo_t;

// ---- ZRP keyword form ---------------------------------------------------------

// Builds the form into the request (GET target, or a form-encoded POST
// body for operations 2 and 3): 0 or the unpack status.
int http_gendata_zrp_all(int operation, http_request_t *request, connectorthread_t *ct, QE *qe);
// Appends the parameters of the record, each followed by the separator;
// trailing separators are removed.  0.
int http_gendata_zrp(vbuf_t *v, const char *sep, int seplen, const http_zrpinfo_t *info, message_t *m);

// ---- MOBILEWAY, SWAPCOM --------------------------------------------------------

void http_gendata_mobileway(vbuf_t *body, connectorchild_t *cc, QE *qe, const vbuf_t *dest);
void http_gendata_swapcom(vbuf_t *target, connectorchild_t *cc, QE *qe, const vbuf_t *source,
                          const vbuf_t *dest);

// ---- URL template -------------------------------------------------------------

int http_gendata_dynamic(http_request_t *request, connectorthread_t *ct, QE *qe);
void http_dynamic_update_flags(connectorchild_t *cc, const char *encoding, int *flags);
void http_dynamic_copy_option(connectorchild_t *cc, vbuf_t *target, message_t *m, const char *name, int flags);
void http_dynamic_append_string(vbuf_t *target, const char *value, int len, int charcode, int flags);
void http_dynamic_append_vbuf(vbuf_t *target, const vbuf_t *value, int charcode, int flags);
// The template expanded (what http_gendata_dynamic puts in the target).
void http_dynamic_expand(connectorchild_t *cc, const char *tmpl, message_t *m, vbuf_t *out);

// ---- JSON document --------------------------------------------------------------

int http_gendata_json(http_request_t *request, connectorthread_t *ct, QE *qe);
void vbuf_append_json_string(vbuf_t *v, const char **prefix, const char *key, const char *value);
void vbuf_append_json_vbuf(vbuf_t *v, const char **prefix, const char *key, const vbuf_t *value);
void vbuf_append_json_vbuf_hex(vbuf_t *v, const char **prefix, const char *key, const vbuf_t *value);
void vbuf_append_json_vbuf_opaque(vbuf_t *v, const char **prefix, const char *key, const vbuf_t *value);
void vbuf_append_json_int(vbuf_t *v, const char **prefix, const char *key, int value);
void vbuf_append_json_int_if_larger_than(vbuf_t *v, const char **prefix, const char *key, int value, int floor);

// ---- form helpers -----------------------------------------------------------------

// key "=" value "&", the value form-encoded, when the value exists.
void http_append(vbuf_t *v, const char *key, const char *value);
// key "=" decimal value and the separator unless the value is the default
// or unset (INT_MIN).
void http_appendnondefault(vbuf_t *v, const char *key, int value, const char *sep, int def);

// ---- keyword batches ----------------------------------------------------------------

// Queues a record of connector c: its queue (marked busy) when that now
// holds at least size records and was not busy, else null.
keywordqueue_t *kq_add(connector_t *c, message_t *m, int size, time_t now);
// The oldest queue of c that waited more than 3 seconds and is not busy
// (marked busy), else null.
keywordqueue_t *kq_extractold(connector_t *c, time_t now);
// Moves up to count records from the front of the queue to the list.
int kq_extractfirst(keywordqueue_t *q, pbuf_t *list, int count);
// After a batch: frees an empty queue, else clears its busy mark.
void kq_release(keywordqueue_t *q);
// Records waiting in the queues of c (all connectors for null).
int kq_waiting(connector_t *c);
// Frees every queue and its records (shutdown).
void kq_cleanup(void);

// Writes the batch request for the records of list: 0, or 13 when the
// write failed.
int http_send_arcor(connectorthread_t *ct, pbuf_t *list, cookiejar_t *jar, const char *requestid, int forceclose);
// The request body of a batch (without writing it), for tests and logs.
void http_arcor_body(connectorchild_t *cc, pbuf_t *list, const char *requestid, const struct tm *tm,
                     vbuf_t *target, vbuf_t *body);

// ---- Syniverse HLR ----------------------------------------------------------------------

// Reads a 200 reply's body into the reply's fields; the number of fields
// read.
int http_parse_syniverse(http_response_t *response, vbuf_t *statustext, vbuf_t *msisdn, vbuf_t *prefix);
// The report status of a result code text: DELIVERED, FAILED, REJECTED or
// UNKNOWN; *errcode the error code text ("" for none).
int http_syniverse_status(const char *code, const char **errcode);
// Hands the reply of a query to the receipt matching (Syniverse
// connectors only, 200 replies only).
void http_handle_hlr_syniverse(connectorchild_t *cc, http_response_t *response);

#ifdef __cplusplus
}
#endif
