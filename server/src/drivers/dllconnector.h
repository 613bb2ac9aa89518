// Connectors whose protocol is a driver library (PROTOCOL DLL).
//
// Binding: connector_openlibrary loads the library named by the connector's
// LIBRARY through the shared use-counted loader (drivers/dll.h) and fills
// the connector's driver table (protodriver_t) from the functions the
// library exports: "driver_setup" (required; its result becomes the table's
// flags), the optional "driver_shutdown", "driver_init", "driver_free",
// "driver_encodelogin", "driver_encodemessage", "driver_encodepoll",
// "driver_encodelogout", "driver_setmessagestatus", and, when the driver
// brings its own transport (flags 0x1), "transport_init", "transport_free",
// "transport_write", "transport_write2", "transport_read" and
// "transport_read2".  A driver without its own transport gets the gateway's
// HTTP transport when one is installed in dll_hooks().  Perl scripts
// (".pl") go to the Perl bridge through dll_hooks().
//
// The library is unloaded at the start of every configuration pass (the
// engine's connector_unload_plugins, through connector_protocol_hooks()->dll_close)
// and loaded again, so a file replaced on disk is picked up by the next
// refresh and "driver_setup" sees the current LIBRARY_CONFIG.
//
// Thread-safety: binding runs from the configuration pass only, while every
// connector thread is paused.
#pragma once

#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/message.h"
#include "base/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Function numbers of the driver table's funcexists.
typedef enum dll_funcno_t {
    DLL_FUNCNO_DRIVER_INIT = 26,
    DLL_FUNCNO_ENCODE_LOGIN = 27,
    DLL_FUNCNO_ENCODE_MESSAGE = 28,
    DLL_FUNCNO_ENCODE_POLL = 29,
    DLL_FUNCNO_ENCODE_LOGOUT = 30,
    DLL_FUNCNO_SET_MESSAGE_STATUS = 31,
    DLL_FUNCNO_SET_MESSAGE_STATUS2 = 32,
    DLL_FUNCNO_TRANSPORT_INIT = 33,
    DLL_FUNCNO_TRANSPORT_FREE = 34,
    DLL_FUNCNO_TRANSPORT_WRITE = 35,
    DLL_FUNCNO_TRANSPORT_WRITE2 = 36,
    DLL_FUNCNO_TRANSPORT_READ = 37,
    DLL_FUNCNO_TRANSPORT_READ2 = 38,
    DLL_FUNCNO_URLHANDLER = 39,
    DLL_FUNCNO_LAST = 40
} dll_funcno_t;

// Driver table flags (the result of "driver_setup").
#define DLL_DRIVER_OWN_TRANSPORT 0x1
#define DLL_DRIVER_COUNT_ONLY 0x2
#define DLL_DRIVER_RAW_QE 0x8

// Argument block flags: in 0x2 on hold, 0x4 ignore transport status; out
// 0x1 stop when terminating, 0x2 hold the connector.
#define DLL_ARG_ONHOLD 0x2
#define DLL_ARG_IGNORE_TRANSPORT_STATUS 0x4
#define DLL_ARG_STOP 0x1
#define DLL_ARG_HOLD 0x2

typedef struct dll_http_request_t {
    int protocol;     // HTTP version of the request, 0 default
    int contenttype;  // -1 none
    vbuf_t urldata;   // appended to the connector's URL
    vbuf_t headers;   // extra request header lines
} dll_http_request_t;

struct dll_encoder_arg_t {
    int first;
    int smscop;
    vbuf_t vbuf;
    message_t *message;
    QE *qe;
    connectorthread_t *ct;
    int flags;
    char *username;
    char *password;
    int error;
    int forceclose;
    int timeout;
    vbuf_t *receipt;
    pbuf_t *dlrs;      // message_t, decoded delivery reports
    pbuf_t *messages;  // message_t, decoded incoming messages
    vbuf_t *errortext;
    dll_http_request_t *httpdata;
    vbuf_t outbuf;
};

// What this module reaches through start-up hooks: the Perl bridge and the
// gateway's HTTP client transport.
typedef struct dll_hooks_t {
    // Loads a Perl driver script for the connector: 1 or 0.
    int (*perl_open_library)(connector_t *c, const char *filename, const char *config);
    // Calls sub number funcno of the connector's Perl driver.
    int (*perl_call_dll_func)(connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg);
    void (*http_transport_init)(connectorchild_t *cc);
    void (*http_transport_free)(connectorchild_t *cc);
    int (*http_transport_read)(connectorchild_t *cc, dll_encoder_arg_t *arg);
    int (*http_transport_write)(connectorchild_t *cc, dll_encoder_arg_t *arg);
} dll_hooks_t;

dll_hooks_t *dll_hooks(void);
// Sets the engine's entries this module serves (the DLL instance thread,
// the unloading of driver libraries).  Once at start.
void dll_install(void);

// LIBRARY: 1 loaded (or nothing to load: no instances), 0 failed.
int connector_openlibrary(connector_t *c, const char *library, const char *config);
// Gives a driver without its own transport the HTTP transport.
void connector_protodriver_setdefault(connector_t *c);

#ifdef __cplusplus
}
#endif

// ---- the DLL connector -------------------------------------------------------
//
// Each instance thread (dll_serve) owns one argument block and talks to the
// driver in dialogs: the encoder writes a request into vbuf and answers 0
// (done), 1 (send vbuf and call again with the response) or 2 (failure,
// close); the transport sends and reads.  Delivery reports and incoming
// messages the driver decodes go to the engine after every step.
//
// Driver functions of one connector are called from several instance
// threads at once; the child is the key to per-instance state.

#ifdef __cplusplus
extern "C" {
#endif

dll_encoder_arg_t *dll_encoder_arg_create(void);
void dll_encoder_arg_free(dll_encoder_arg_t *arg);
// Empties vbuf, outbuf and receipt and resets the HTTP request.
void dll_encoder_arg_init(dll_encoder_arg_t *arg);
dll_http_request_t *dll_http_request_create(void);
void dll_http_request_free(dll_http_request_t *r);

// Fills the connector's logout, poll-receive and transaction-info slots.
void dll_func_setup(connector_t *c);
// The instance thread of a DLL connector; returns when it is to end.
int dll_serve(connectorthread_t *ct);
// One dialog (login 27, message 28, poll 29, logout 30): its final status.
int dll_dialog(connectorthread_t *ct, int funcno, dll_encoder_arg_t *arg, int *forceclose, int *error);
int dll_poll(connectorthread_t *ct, dll_encoder_arg_t *arg);
int dll_logout(connectorthread_t *ct);
// The driver's function of that number; 0 when it has none.
int dll_call_func(connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg, int first);
void dll_protodriver_init(dll_encoder_arg_t *arg);
void dll_protodriver_free(dll_encoder_arg_t *arg);
void dll_handle_incoming(connectorchild_t *cc, dll_encoder_arg_t *arg);
void dll_handle_dlr(message_t *m, connectorchild_t *cc);
int dll_handle_message(message_t *m, dll_encoder_arg_t *arg);
// One decoded incoming message to the engine: 0 accepted (the message's id
// becomes the new entry's id) or 2 refused; the result is also the
// message's status.
int dll_dohandle_message(message_t *m, connectorchild_t *cc);

#ifdef __cplusplus
}
#endif
