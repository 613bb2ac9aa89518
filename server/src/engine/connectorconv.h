// Services the address and text conversion of connectors asks of modules
// built on it or beside it: address access lists, address-translation
// pools, users (forced and valid sources, validity-period bounds, credits)
// and the connector log.
//
// Each module installs its entries once at start-up, before connector
// threads exist; an empty entry gives the answer that lets a message pass
// unchanged (allowed, no translation, no user rule, credit available, no
// log record).  Read without a lock afterwards.
//
// Callers: engine/connectoraddr and engine/connectortext.
#pragma once

#include "base/log.h"
#include "base/pbuf.h"
#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/qe.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorconv_hooks_t {
    // Users, called with the child's userlock held and a bound user: the
    // user's forced source address (null or "" for none) and its list of
    // valid source addresses (char* elements; null or empty for none).  The
    // results stay valid while the userlock is held.
    const char *(*accessuser_forcesourceaddr)(accessuser_t *au);
    const pbuf_t *(*accessuser_valid_sources)(accessuser_t *au);
    // The user's validity-period bounds (0 or less: none), read under the
    // user's own lock (taken by the entry); the caller holds the userlock.
    void (*accessuser_vp_limits)(accessuser_t *au, int *min_vp, int *max_vp);
} connectorconv_hooks_t;

// The process-wide table.
connectorconv_hooks_t *connectorconv_hooks(void);

// A connector's name in log lines ("" for none); a session's is
// cc_nameno (engine/connector.h).
const char *connectorconv_cname(const connector_t *c);


#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// A text buffer that starts in N bytes of the caller's frame and moves to
// the heap only when it outgrows them; released at the end of its scope.
// Keeps the short texts of the message path off the heap.
template <int N>
struct connectorconv_stackbuf {
    char room[N];
    vbuf_t v;
    connectorconv_stackbuf() { vbuf_initbuf(&v, room, N); }
    ~connectorconv_stackbuf() { vbuf_freeptr(&v); }
    connectorconv_stackbuf(const connectorconv_stackbuf &) = delete;
    connectorconv_stackbuf &operator=(const connectorconv_stackbuf &) = delete;
};
#endif
