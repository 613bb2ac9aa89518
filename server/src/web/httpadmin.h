// The administration interface of an incoming HTTP connector: paths under
// "/admin/" read the server's state and act on its connectors, answering
// small JSON documents.
//
//   /admin/info            version and activation time; /admin/info/reload
//                          reloads the configuration (permission 0x80)
//   /admin/config          the running configuration as text or JSON
//                          (permission 0x80; secrets masked)
//   /admin/connectors      connectors, instances, queue statistics
//   /admin/queue/C         the first queued messages of connector C
//   /admin/connector/C/OP[/T]  hold, unhold (0x100), release, forceclose,
//                          bounce (0x1000), clear (0x20000), moveall to T
//                          (0x2000)
//   /admin/satpools        the address-translation pools
//
// The caller must be logged in: with XAUTH by the request's Basic
// credentials, otherwise by an earlier request of the same session (for
// instance a "/bin/send").  A missing login answers 401 "Login failed", a
// missing permission 401 with an empty body, an unknown operation or
// object 404.  No reply carries a password, a key or the userinfo of a
// URL: secret values of the configuration are written as "***", and
// values are escaped for the document they are written into.
//
// Thread-safety: runs on the session's thread; connector flags, instance
// states and user data are read under the engine's locks.  The hook table
// is filled once at start-up.
#pragma once

#include "engine/connector.h"
#include "web/http.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct httpadmin_hooks_t {
    // Reloads the configuration on behalf of the session (close-all flag);
    // 0 when the new configuration applied.
    int (*zavd_refresh)(int closeall, connectorchild_t *initiator);
} httpadmin_hooks_t;

httpadmin_hooks_t *httpadmin_hooks(void);

// The state of one configuration dump.
typedef struct http_exec_admin_config_t {
    http_request_t *req;
    int prev_type;  // section kind written last, -1 at the start
    int wanted_response_type;
} http_exec_admin_config_t;

// path: from the "/" after "/admin"; wanted: HTTP_WANTED_NONE, JSON or XML.
void http_exec_admin(http_request_t *request, const char *path, int wanted);
void http_exec_admin_info(http_request_t *request, const char *rest);
void http_exec_admin_config(http_request_t *request, int wanted);
void http_exec_admin_connectors(http_request_t *request);
void http_exec_admin_queue(http_request_t *request, const char *rest);
void http_exec_admin_connector(http_request_t *request, const char *rest);
void http_exec_admin_satpools(http_request_t *request);
// 1 when a configuration key holds a secret (its value is never shown).
int http_admin_secret_key(const char *name);
// Appends text with the userinfo of every URL in it replaced by "***".
void http_admin_append_without_userinfo(vbuf_t *v, const char *text);
// Fills the HTTP server's "/admin/" entry.
void httpadmin_install(void);

#ifdef __cplusplus
}
#endif
