// Shared-object plugins and URL handlers: opening a plugin library and
// resolving its entry points, the file check that flags a changed library
// for reload, whether a plugin offers a hook, and the URL handlers of an
// incoming HTTP connector (a prefix, a library and a function that takes
// over every request whose target starts with the prefix).
//
// A URL handler's library stays loaded while a call runs in it: each call
// takes a use of the library under the handler's lock and drops it after
// its last callback, so a refresh or reload that replaces the library
// closes the old one only when no call is inside it.  A handler entry is
// shared by the connector's old and new handler lists across a refresh and
// by the calls running in it; it is freed with its last holder.
//
// Threads: http_call_plugin from any session thread; the list building
// from the connector loader; the configuration lock guards the flags, the
// handles and the callback.
#pragma once

#include "model/message.h"
#include "plugin/plugin.h"
#include "plugin/urlhandler.h"
#include "web/http.h"

extern "C" {

// A file under watch.
typedef struct pluginfile_t {
    int function;
    int flags;
    time_t timestamp;
    void *dead_dllhandle;
    char *filename;
} pluginfile_t;

// One handler's state for one connection.
typedef struct plugininfo_t {
    http_pluginconfig_t *config;
    void *driverinfo;
    void (*func_free)(void *driverinfo);
} plugininfo_t;

// The ZRP submission (daemon) a handler's job goes to; filled by the
// server at start-up.
typedef struct httpplugin_hooks_t {
    int (*job_to_queue)(connectorchild_t *cc, zrp_oh_t *options, qeid_t *id, int hexmessage);
} httpplugin_hooks_t;

httpplugin_hooks_t *httpplugin_hooks(void);

http_pluginconfig_t *http_pluginconfig_create(void);
// Drops one holder; the last frees the queue, the libraries and the texts.
void http_pluginconfig_free(http_pluginconfig_t *config);
// One more holder of a handler entry.
void http_pluginconfig_hold(http_pluginconfig_t *config);
// Opens filename and resolves the entry points: 1, or 0.  Lock held.
int http_pluginconfig_open(http_pluginconfig_t *config);
// Reopens when flagged or not open: 1 when a library is open.  Lock held.
int http_pluginconfig_reload(http_pluginconfig_t *config);
void http_pluginconfig_checktimestamp(http_pluginconfig_t *config);
void http_pluginconfig_set_flags(http_pluginconfig_t *config, int flags);
int http_pluginconfig_get_flags(http_pluginconfig_t *config);
int pluginconfig_have(http_pluginconfig_t *config, int function);
int pluginfile_checktimestamp(pluginfile_t *file, const char *name);

// The connector's URLHANDLER values ("prefix:file:function") as its handler
// list; entries of the live connector with the same file and function are
// kept.  0, or -1 when memory runs out.
int http_pluginconfig_setlist(connector_t *c, const pbuf_t *values);

// Offers the request to the connector's handlers: 1 when one took it.
int http_call_plugin(http_request_t *req);
// The first working handler whose prefix starts document (held: release
// with http_pluginconfig_free), or null.
http_pluginconfig_t *http_plugin_find_handler(connectorchild_t *cc, const char *document);
plugininfo_t *http_plugin_find_or_create_info(connectorchild_t *cc, http_pluginconfig_t *handler);
void http_plugin_info_free(connectorchild_t *cc);

plugininfo_t *plugininfo_create(http_pluginconfig_t *config);
void plugininfo_free(plugininfo_t *info);
pluginfile_t *pluginfile_create(const http_pluginconfig_t *config);
http_plugindata_t *http_plugindata_create(void);
http_plugindata_t *http_plugindata_createfrom(http_request_t *req, int prefixlen);
void http_plugindata_free(http_plugindata_t *data);

}  // extern "C"
