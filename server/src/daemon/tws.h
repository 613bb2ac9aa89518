// The cluster layer that would exchange per-user credit counters between
// gateway nodes (TWINSITE_ME, TWINSITE_LISTEN, TWINSITE_PEER).
//
// This build has no cluster transport: every entry point is inert.  tws_init
// answers that the layer is not available (null), so the batched credit
// updates report that it cannot be started and go on without it, and the
// ZRP request for cluster information answers with result 0 and no fields.
// The entry points keep no state; any thread may call them.
#pragma once

#include <stdint.h>
#include <time.h>

#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tws_t tws_t;  // a running cluster layer; never made here

// One node's running totals of one counter.
typedef struct tws_counter_value_t {
    char *name;
    int nodeid;
    uint32_t flags;
    double p;  // added on that node
    double n;  // subtracted on that node
} tws_counter_value_t;

// The ZRP reply the layer may fill: result code, the request's time and the
// reply's options.
typedef struct tws_zrp_reply_t {
    int rc;
    time_t now;
    zrp_oh_t *oh;
} tws_zrp_reply_t;

typedef void (*tws_counter_cb_t)(tws_t *tws, const tws_counter_value_t *value);

// Null: the layer is not available.
tws_t *tws_init(const char *me, int nodeid, const char *listen);
// Clears *tws.
void tws_shutdown(tws_t **tws);
// -1: no peer can be contacted.
int tws_contact(tws_t *tws, const char *peer);
// 0 nodes.
int tws_cluster_size(tws_t *tws);
void tws_set_counter(tws_t *tws, const tws_counter_value_t *value);
void tws_set_counter_locked(tws_t *tws, const tws_counter_value_t *value);
void tws_set_counter_cb(tws_t *tws, tws_counter_cb_t cb);
// Leaves the reply as it is (result 0, no fields).
void tws_generate_zrp(tws_t *tws, tws_zrp_reply_t *reply);
void tws_handle_field_credit(tws_t *tws, const char *peer, const char *field, int len);

#ifdef __cplusplus
}
#endif
