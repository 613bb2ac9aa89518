// The HTTP server of an incoming HTTP connector: the session loop, the
// reading of one request within its limits, the keep-alive decision and the
// dispatch of a request by its path.
//
// The connector engine accepts a connection on an instance thread and runs
// http_server on it until the session ends; http_read_request_and_process
// also fills the connector's readoperation slot.  A session stays open
// across requests until the client asks to close, sends HTTP/1.0, a
// request is refused or a submission fails, a reply cannot be written, the
// connector has FORCECLOSE, the client closes, the session is idle for
// IDLETIMEOUT seconds or the engine stops it.
//
// Dispatch, in order: URL handlers, "/bin/send", paths under "/admin/",
// "/parlayx", "/hlrlookup"; every other path gets 404 with an empty body.
// The handlers belong to later modules, which fill httpserver_handlers() at
// start-up.
//
// Waiting room: a connection is not given to an instance until the head of
// its request has arrived with its body (web/httpwait).  After each answer
// its next request is served on the same instance when it comes at once;
// otherwise (or when another connection needs the instance) the connection
// goes back to the room with its logged-in user, which the instance that
// takes its next request gets back: idle, slow and kept-alive clients do
// not hold the instances other clients need.
//
// Thread-safety: one instance thread serves one connection; the handler
// table is filled before the connectors start and only read afterwards.
#pragma once

#include "engine/connector.h"
#include "web/http.h"

#ifdef __cplusplus
extern "C" {
#endif

// Reply types a path's extension asks for; none leaves the choice to the
// handler.
#define HTTP_WANTED_NONE (-2)

typedef struct httpserver_handlers_t {
    // URL-handler plugins: 1 when one took the request (it has set status,
    // type and body).
    int (*url_handler)(http_request_t *request);
    // "/bin/send": 0, or non-zero to end the session after the reply.
    int (*exec_send)(http_request_t *request);
    // "/admin/" + operation: the path from the "/" after "/admin" and the
    // wanted type (HTTP_WANTED_NONE, JSON or XML).
    void (*exec_admin)(http_request_t *request, const char *path, int wanted);
    void (*exec_parlay)(http_request_t *request);
    void (*exec_hlrlookup)(http_request_t *request);
    // Requests of the incoming MMS connectors.
    void (*mms_process_request)(http_request_t *request);
    // Turns the collected results into a reply body when none is there.
    void (*build_response)(http_request_t *request);
} httpserver_handlers_t;

httpserver_handlers_t *httpserver_handlers(void);

// The session loop; returns when the session is over (0).
int http_server(connectorthread_t *ct);
// One request: 0 to go on, -1 or -2 to end the session.
int http_read_request_and_process(connectorthread_t *ct, const deadline_t *deadline);
// Processes the request and writes its reply; 0.
int http_action(http_request_t *request);
// Dispatches an HTTP connector's request by its target.
void http_process_request(http_request_t *request);
// Installs the server in the engine's hooks (and the waiting room).
void httpserver_install(void);

#ifdef __cplusplus
}
#endif
