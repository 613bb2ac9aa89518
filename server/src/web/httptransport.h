// The HTTP transport of driver libraries: a DLL connector whose driver
// brings no transport of its own talks HTTP to the connector's URL through
// these.  Kept apart from the HTTP message layer so that programs using
// only the message layer (the client tools) do not pull in the connector
// engine.
#ifndef ZAV_WEB_HTTPTRANSPORT_H
#define ZAV_WEB_HTTPTRANSPORT_H

#include "drivers/dllconnector.h"
#include "web/cookie.h"

#ifdef __cplusplus
extern "C" {
#endif

// A DLL connector whose driver brings no transport of its own talks HTTP
// to the connector's URL through these (installed in the DLL connector's
// hooks by httptransport_install).  One exchange is a write and a read on
// the instance's stream, with the session's cookie jar.  The driver's
// argument block chooses the method (smscop 2 POST, 3 form POST, else GET
// with the data as query), adds target text, header lines and the HTTP
// version (httpdata), and the read's time-out (timeout, in seconds; 25
// when 0).  An exchange that ends with the connection (the connector's
// FORCECLOSE, or the server's close) closes the stream; the next write
// opens a new one, the session staying logged in.

// Per instance, from httptransport_init to httptransport_free.
typedef struct httptransportinfo_t {
    cookiejar_t *jar;  // the session's cookies
    int pending;       // a request was written and awaits its response
} httptransportinfo_t;

void httptransport_init(connectorchild_t *cc);
void httptransport_free(connectorchild_t *cc);
// 0 written (or nothing to write), 2 failed.
int httptransport_write(connectorchild_t *cc, dll_encoder_arg_t *arg);
// Appends the response body to arg->vbuf, sets arg->error to the HTTP
// status (negative when no response could be read) and arg->forceclose.
// 0 for a 2xx status, or any status when arg->flags has the ignore bit
// (0x4); 2 otherwise, and always when no response could be read.
int httptransport_read(connectorchild_t *cc, dll_encoder_arg_t *arg);
// Fills the HTTP transport slots of the DLL connector's hooks.  Once at
// start.
void httptransport_install(void);

#ifdef __cplusplus
}
#endif

#endif
