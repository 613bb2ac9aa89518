// HTTP plugins: a PLUGIN section with a URL.  Every hook call becomes one
// POST of a JSON document to the endpoint ("<URL>/<hook name>"), and the
// endpoint answers with key "=" value lines that set the call's result,
// route, route data, error and message options.
//
// Each worker of the plugin is one call slot: it owns one libcurl easy
// handle, made when the slot starts and reused for every call.  A hook
// whose URL answered 404 is no longer offered until the next load or
// reload of the plugin.  The connector's password is never sent, and
// addresses are logged with their password masked.
//
// Threads: plugin_http_make_call runs in the slot's worker; the hook
// bytes are read and written under the plugin's configuration lock.
#pragma once

#include <curl/curl.h>

#include "base/vbuf.h"
#include "plugin/plugin.h"

// The per-slot data (the worker's thread data).
typedef struct plugin_http_threadlocal_t {
    CURL *curl_handle;
    struct curl_slist *headers;  // "Content-Type: application/json"
    vbuf_t respbuf;              // the response body of the current attempt
    pluginthread_t *thread;      // the slot, for the abort test
} plugin_http_threadlocal_t;

// One attempt against one URL alternative.
typedef struct plugin_http_make_call_t {
    pluginthread_t *thread;
    pluginrequest_t *request;
    int res;  // libcurl result of the last attempt
} plugin_http_make_call_t;

// State while the connector and group parts are written.
typedef struct plugin_http_info_t {
    time_t now;  // 0 until the first entry is written
    vbuf_t *postdata;
} plugin_http_info_t;

extern "C" {

// Makes pc an HTTP plugin and offers hooks 1 to 8 again.  1.
int plugin_http_init(http_pluginconfig_t *pc);
void *plugin_http_thread_start(void *config, http_pluginconfig_t *pc);
void plugin_http_thread_stop(void *threadlocal);
// The call of one hook on slot t.  1.
int plugin_http_make_call(pluginthread_t *t, pluginrequest_t *request, pluginresponse_t *response, int *timedout);

// The JSON document of a call.
void plugin_http_append_request(vbuf_t *out, const pluginrequest_t *request, const char *connectors);
// Reads an answer body into response (and the request's message and
// receipt data).
void plugin_http_parse_response(const char *body, pluginrequest_t *request, pluginresponse_t *response);

}  // extern "C"
