/*
 * Stands in for the cluster layer: tws_init yields null, and the other calls accept that null
 * handle without dereferencing it.
 */
#include "daemon/tws.h"

extern "C" {

tws_t *tws_init(const char *, int, const char *) { return nullptr; }

void tws_shutdown(tws_t **tws) {
    // Nothing to free, since tws_init allocates nothing.
    if (tws != nullptr) *tws = nullptr;
}

int tws_contact(tws_t *, const char *) { return -1; }

int tws_cluster_size(tws_t *) { return 0; }

void tws_set_counter(tws_t *, const tws_counter_value_t *) {}

void tws_set_counter_locked(tws_t *, const tws_counter_value_t *) {}

void tws_set_counter_cb(tws_t *, tws_counter_cb_t) {}

// Callers must initialise reply->rc themselves, because it is read back unchanged.
void tws_generate_zrp(tws_t *, tws_zrp_reply_t *) {}

void tws_handle_field_credit(tws_t *, const char *, const char *, int) {}

}  // extern "C"
