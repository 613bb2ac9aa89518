// What a shared-object URL handler exchanges with the server: the data
// block of one HTTP request that a URLHANDLER entry took over, and the form
// of the handler function.  A C header: a handler may be written in C or
// C++ (plugin/zavext.h is the one header an extension includes).
//
// The handler function is called once with operation
// HTTP_OPERATION_HANDLE_DATA; when it filled options into oh (and its
// credentials, when the connector asks for them, are accepted), the
// message is submitted and the function is called a second time with
// HTTP_OPERATION_AFTER_RECEIVE, messageid set and status the submission's
// result.  A dlrstatus above 0 asks for a delivery report to be delivered.
// The server owns the block; texts put into its buffers are copied out.
#pragma once

#include <time.h>

#include "base/vbuf.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HTTP_OPERATION_HANDLE_DATA 0
#define HTTP_OPERATION_AFTER_RECEIVE 1
typedef int http_pluginoperation_t;

// What a shared-object URL handler gets and fills.
typedef struct http_plugindata_t {
    char *document;  // the target after the prefix
    char *body;      // the POST body, or the query after "?"
    char messageid[40];
    http_pluginoperation_t operation;
    int status;      // the HTTP status; after queuing, the submission's result
    vbuf_t reply;
    int contenttype;
    int transferencoding;
    zrp_oh_t oh;     // options of one message to submit
    vbuf_t source;
    vbuf_t dest;
    vbuf_t keyword;
    time_t submitdate;
    time_t donedate;
    int dlrstatus;   // > 0: a report to deliver
    vbuf_t reason;
    vbuf_t message;
    vbuf_t username;
    vbuf_t password;
} http_plugindata_t;

typedef void (*http_plugin_callback_t)(http_plugindata_t *data);

#ifdef __cplusplus
}
#endif
