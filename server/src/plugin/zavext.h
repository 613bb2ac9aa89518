// The one header an extension of the server includes: a shared-object
// plugin, a shared-object URL handler or a loadable connector driver,
// written in C or C++.  It compiles as C (C99, C11 or later, with or
// without gcc's GNU extensions) and as C++.  The server's records use
// POSIX.1-2008 types (pthread_spinlock_t), which a strict C dialect
// (-std=c99, -std=c11) hides unless _POSIX_C_SOURCE is 200809L or more:
// this header asks for that itself when it is the first one a C file
// includes; a file that includes a system header before it defines
// _POSIX_C_SOURCE (or _GNU_SOURCE) first, on the command line or at its
// top.  Build the
// extension with the server's source directory (server/src) on the include
// path, as a shared object whose undefined symbols the server resolves when
// it loads it (the server exports its functions).
//
// What an extension sees:
// - A plugin exports any of the hooks "before_receive", "before_route",
//   "before_send", "after_send", "before_dlr", "after_dlr", "route",
//   "after_reload" and the database hooks "db_init" ... "db_appendid", each
//   a plugin_func_t, and optionally "create_config" (plugin_createconfigfunc_t),
//   "destroy_config", "plugin_thread_start" and "plugin_thread_stop".  A
//   hook gets the configuration pointer create_config returned, the
//   request (pluginrequest_t, with ci and threadlocal set) and a response
//   whose result is 0; it returns its result (non-zero refuses on the
//   receive and send hooks).  The request's cc is null: a hook may still
//   run after its caller stopped waiting and the calling child is gone, so
//   ci (the call's own copy) is what it learns of the child.
// - A URL handler exports the function its URLHANDLER entry names, an
//   http_plugin_callback_t taking the request's http_plugindata_t.
// - A connector driver exports "driver_setup" and the other functions of
//   its table (drivers/dllconnector.h: protodriver_t, the argument block
//   dll_encode_t and the decoded message_t).
//
// Functions an extension may call, and nothing else of the server:
// - memory: oqa_malloc, oqa_calloc, oqa_realloc, oqa_free, xstrdup (texts
//   and lists put into a response, a data block or a driver's argument
//   block are freed by the server with these);
// - buffers: the vbuf_* functions of base/vbuf.h; lists: pbuf_create,
//   pbuf_append, pbuf_getat, pbuf_size, pbuf_free (base/pbuf.h);
// - messages: qe_option_get, qe_option_get2, qe_option_getint,
//   qe_option_replace, qe_option_replace2, qe_option_replaceint,
//   qe_option_add, qe_option_add2, qe_option_delete (model/qe.h), the
//   ZRP_KEY_* option numbers and ZRP_STATUS_* values (model/zrpoption.h);
// - a driver's decoded reports and incoming messages: message_create
//   (model/message.h); the server frees what it is handed;
// - option holders (a URL handler's oh): zrp_option_add,
//   zrp_option_add2 (a value of given length, such as the bytes of a
//   binary MMS as MESSAGE), zrp_option_addint, zrp_option_get,
//   zrp_oh_getint (model/zrpoption.h);
// - logging: xlog with the XLOG_* levels (base/log.h).
// Everything else in these headers is the server's own and may change.
#pragma once

#if !defined(__cplusplus) && !defined(_GNU_SOURCE) && !defined(_DEFAULT_SOURCE) && \
    !defined(_XOPEN_SOURCE) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L
#endif

#include <pthread.h>

#include "base/log.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "drivers/dllconnector.h"
#include "engine/connectorplugin.h"
#include "model/qe.h"
#include "model/zrpoption.h"
#include "plugin/urlhandler.h"

#ifdef __cplusplus
extern "C" {
#endif

// The forms of a plugin's exported functions.
typedef int (*plugin_func_t)(void *config, pluginrequest_t *request, pluginresponse_t *response);
typedef void *(*plugin_createconfigfunc_t)(const char *name, const char *config);
typedef void (*plugin_destroyconfigfunc_t)(void *config);
typedef void *(*plugin_createthreadconfigfunc_t)(void *config, http_pluginconfig_t *plugin);

#ifdef __cplusplus
}
#endif
