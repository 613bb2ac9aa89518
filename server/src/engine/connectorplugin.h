// The connector's side of plugin calls: a connector's plugins are asked
// hook by hook (before_receive on intake, route in the routing chain,
// before_send before a message is cut into PDUs, after_send with the
// outcome of an attempt, before_dlr and after_dlr around a delivery
// report), each in the order of the connector's plugin list.
//
// One walk passes a request to every plugin of the connector that offers
// the hook.  The first plugin that answers non-zero ends the walk, and its
// answer is the result (a refusal code).  A route returned by one plugin is
// handed to the next one and kept unless a later plugin returns another;
// route data is handed on and replaced the same way.
//
// The plugins themselves (their registry, worker threads, Perl and HTTP
// forms) live in the plugin layer above the engine.  The engine reaches
// them through connectorplugin_hooks(), which the plugin layer fills at
// start-up: the call of one plugin, whether a plugin offers a hook, its
// name.  Until then a plugin call accepts (0) without doing anything, so a
// connector behaves as one without plugins.
//
// Callers: the intake (before_receive), the routing chain (route), the
// send path (before_send), the outcome of attempts (after_send), the
// delivery-report module (before_dlr, after_dlr), the routing threads
// (before_route).  A walk is synchronous; plugins that run on worker
// threads are waited for inside the plugin layer's call.
//
// Ownership: a request handed to the plugin call belongs to it (it frees
// it with pluginrequest_free); a response handed back belongs to the
// caller of the walk (pluginresponse_free).
#pragma once

#include <pthread.h>

#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/dlrinfo.h"
#include "model/qe.h"

#ifdef __cplusplus
extern "C" {
#endif

// Hook numbers the engine calls.
#define PLUGIN_HOOK_BEFORE_RECEIVE 1
#define PLUGIN_HOOK_BEFORE_SEND 2
#define PLUGIN_HOOK_AFTER_SEND 3
#define PLUGIN_HOOK_AFTER_DLR 4
#define PLUGIN_HOOK_ROUTE 5
#define PLUGIN_HOOK_BEFORE_ROUTE 6
#define PLUGIN_HOOK_AFTER_RELOAD 7
#define PLUGIN_HOOK_BEFORE_DLR 8

// One call into a plugin.  Texts are heap strings owned by the request
// (null when unset); vbuf, when set, is a heap buffer the request owns.
// Shared-object plugins see this record (plugin/zavext.h): the fields keep
// their order.  Made by pluginrequest_create or pluginrequest_dup only,
// which set still_waiting and make its lock.
typedef struct pluginrequest_t {
    int function;            // the hook number
    void *responseq;         // kept for the layout; answers are handed over by the plugin layer (null)
    connectorchild_t *cc;    // the calling child; borrowed
    QE *qe;                  // the message; borrowed
    connectorinfo_t *ci;     // the child's view, set by the plugin layer for the call
    int result;              // a status handed to result hooks
    char *ccarg;             // the connector's argument text for this plugin
    void *handle;            // a database handle (database hooks)
    pbuf_t *strings;         // texts of the database hooks; owned with its free policy
    vbuf_t *vbuf;            // a text handed to the plugin, or null
    void *threadlocal;       // the worker's per-thread data, set for the call
    zrp_option_t *option;    // one message option (database hooks); borrowed
    int value1;
    int value2;
    int still_waiting;       // 1 until the caller stops waiting for the answer
    pthread_mutex_t still_waiting_lock;  // guards still_waiting
    char *route;             // route chosen by the plugins called before
    char *route_data;        // route data handed on by them
    dlrinfo_t *dlrinfo;      // receipt data of the report hooks; borrowed
} pluginrequest_t;

// A plugin's answer.  Texts are heap strings owned by the response; data
// and data2 (database hooks: rows, column names) are owned with their free
// policies.
typedef struct pluginresponse_t {
    int result;
    int errorcode;
    char *errormessage;
    char *route;
    int64_t value1;
    int64_t value2;
    int64_t value3;
    void *handle;
    pbuf_t *data;
    pbuf_t *data2;
    char *route_data;
} pluginresponse_t;

// One plugin of a connector, as the loader attaches it (connector_t.plugins
// holds these; the array's free policy is connector_pluginentry_free).
typedef struct connector_pluginentry_t {
    http_pluginconfig_t *pc;  // the configured plugin; owned by the plugin registry
    char *ccarg;              // the connector's argument text, or null
} connector_pluginentry_t;

// The state of one hook call across a connector's plugins.
typedef struct pluginarg_t {
    int ret;                        // result of the last plugin called
    pluginrequest_t request;        // template of every request
    pluginresponse_t **responsep;   // where the last response is kept, or null
    vbuf_t route;                   // route chosen so far
    vbuf_t route_data;              // route data so far
} pluginarg_t;

// What the plugin layer installs.  Read without a lock after start-up.
typedef struct connectorplugin_hooks_t {
    // Runs the request on the plugin: takes the request in every case
    // (pluginrequest_free); stores the answer in *response when response
    // is given (null when there is none).  0 accepts.
    int (*plugin_call)(http_pluginconfig_t *pc, pluginrequest_t *request,
                       pluginresponse_t **response);
    // 1 when the plugin offers the hook.
    int (*pluginconfig_have)(http_pluginconfig_t *pc, int hook);
    // The plugin's name for log lines.
    const char *(*plugin_name)(http_pluginconfig_t *pc);
    // The hook's name for log lines.
    const char *(*plugin_function_name)(int hook);
    // Frees a child's plugin data; a script driver configuration.
    void (*http_plugin_info_free)(connectorchild_t *cc);
    void (*http_pluginconfig_free)(http_pluginconfig_t *pc);
} connectorplugin_hooks_t;

connectorplugin_hooks_t *connectorplugin_hooks(void);

// ---- records ----------------------------------------------------------------------

// A plugin entry of a connector (the argument copied); null when memory
// runs out.  The free function suits a pbuf free policy.
connector_pluginentry_t *connector_pluginentry_create(http_pluginconfig_t *pc, const char *ccarg);
void connector_pluginentry_free(void *entry);
// A zeroed request that still waits; null when memory runs out.
pluginrequest_t *pluginrequest_create(void);
// A copy with copied texts (the borrowed pointers stay shared); null for
// null.  Released with pluginrequest_free.
pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request);
void pluginrequest_free(pluginrequest_t *request);
// A zeroed response (result 0); null when memory runs out.
pluginresponse_t *pluginresponse_create(void);
void pluginresponse_free(pluginresponse_t *response);

// Zeroes the state and sets the hook and the child; destroy frees the
// route, the route data and the request's text buffer.
void pluginarg_init(pluginarg_t *state, int hook, connectorchild_t *cc);
void pluginarg_destroy(pluginarg_t *state);

// 1 when a plugin's log line with these flags is to be written: the level
// nibble of the flags at most the view's level; 1 for a null view.
int connectorinfo_logcheck(const connectorinfo_t *view, int flags);
// The hook's name ("unknown" for others).
const char *connector_plugin_hookname(int hook);

// ---- walks ------------------------------------------------------------------------

// One hook over the connector's plugins.  response (may be null) receives
// the last plugin's answer, which the caller frees.  0 when the connector
// has no plugins or every plugin accepted, else the refusal.
int connector_plugin(connectorchild_t *cc, int hook, QE *qe, pluginresponse_t **response);
// The route hook: the route name chosen by the plugins (the caller frees it
// with oqa_free), or null.  A refusal puts the plugin's error code (when
// not 0) into *error (may be null).
char *connector_plugin_route(connectorchild_t *cc, QE *qe, int *error);
// A report hook with the receipt data; the answers are discarded.
void connector_plugin_dlr(connectorchild_t *cc, int hook, QE *qe, dlrinfo_t *info);
// A result hook with the status and a text (may be null); answers are not
// collected.
void connector_plugin_result(connectorchild_t *cc, int hook, QE *qe, int status, const char *text);
// The before_send plugins: 0 or the refusal code, with the plugin's error
// message in errtext (emptied first; may be null).
int connector_plugin_before_send(connectorchild_t *cc, QE *qe, vbuf_t *errtext);
// The same, then what the message costs as it is now is covered
// (access_charge_before_send of the charging hooks, for one PDU), and a
// refusal is applied at once (the retry decision of the message, operation
// 11, event PLUGIN; one refused for credit ends REJECTED): the message is
// then no longer the caller's.
int connector_plugin_before_send2(connectorchild_t *cc, QE *qe);

#ifdef __cplusplus
}
#endif
