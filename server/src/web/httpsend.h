// Message submission over HTTP: "/bin/send" of an incoming HTTP connector.
//
// An application passes the ZRP option keywords (USERNAME, PASSWORD,
// SOURCEADDR, DESTADDR, MESSAGE, ...) as a GET query, a form POST or a
// JSON object and gets one result per message part: the ZRP result code,
// the message id and a text, as plain text (id, code, text per result), XML
// or JSON.  Each destination gets its own copy of the message, which passes
// the engine's reception gate exactly as a message received over SMPP or
// ZRP: when the answer goes out, every accepted message is queued and
// stored.
//
// The HTTP server (web/httpserver) calls http_exec_send with the reply
// status preset to 200 and the reply type chosen by the path's extension,
// and http_request_build_response after every request.  The result
// collection (http_request_set_response) also serves the administration
// interface (web/httpadmin).
//
// Texts in JSON and XML replies are escaped in full (JSON: every control
// character, non-ASCII as \u escapes of its ISO-8859-1 value; XML: the
// markup characters and every byte outside printable ASCII), since they
// carry addresses and plugin texts that come from outside.
//
// Thread-safety: everything runs on the thread that serves the session;
// the hook table is filled once at start-up.
#pragma once

#include "engine/connector.h"
#include "web/http.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct httpsend_hooks_t {
    // The user's charge balance as text (empty when none is kept); 0 or -1.
    int (*access_get_charge_balance)(connectorchild_t *cc, vbuf_t *balance, const char *colname,
                                     const char *username);
} httpsend_hooks_t;

httpsend_hooks_t *httpsend_hooks(void);

// The request's parameters (query of a GET; body of a POST, or its query
// when the body is empty; JSON bodies as a JSON object).  Null when there
// are none or the JSON is not an object.  A JSON body beyond the bounds of
// base/jsonbound.h is refused before it is parsed: null, and the reply
// status is set to 400.  The caller frees the result (postdata_free).
postdata_t *http_request_parse_postdata(connectorchild_t *cc, http_request_t *request);
// Runs one submission: 0 when the request was processed (some destinations
// may have failed), -1 when it was refused as a whole (the session is then
// closed after the reply).
int http_exec_send(http_request_t *request);
// One destination: takes qe (copy 0) or a copy of it (copy 1).  The ZRP
// result code of the first failing part; 0 when every part was accepted.
// *event (may be null) receives the split's event.
int http_handle_received(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, http_request_t *request,
                         int copy, int *event);
// One part; takes qe.  Its ZRP result code.
int http_receive_one(connectorchild_t *cc, QE *qe, http_request_t *request);
// Adds one result (id, t1, t2, t3 may be null; the texts are joined).
void http_request_set_response(http_request_t *request, const char *id, int status, const char *t1,
                               const char *t2, const char *t3);
// A JSON or XML reply body from the collected results, unless the request
// already has a body.
void http_request_build_response(http_request_t *request);
// Fills the HTTP server's "/bin/send" and reply-body entries.
void httpsend_install(void);

#ifdef __cplusplus
}
#endif
