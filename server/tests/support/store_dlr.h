// Release of delivery-report records that the record codec's tests,
// benchmark and fuzz harness build by hand or decode.  The record's own
// constructor and release belong to the delivery-report store; until that
// exists, this frees every member the record owns (see dlr_t).
//
// Header-only on purpose: the benchmark and the fuzz harness link only the
// core library, so they include this file by its path
// ("../tests/support/store_dlr.h").
#pragma once

#include "base/vbuf.h"
#include "store/storetypes.h"

namespace zavtest {

// Frees what the record owns (its members are left dangling), not the
// record itself.
inline void store_dlr_clear(dlr_t *d) {
    for (char *s : {d->id, d->sourceaddr, d->destaddr, d->keyword, d->keywordin, d->connectorname,
                    d->route, d->xusername, d->dlraddress, d->dlrpid, d->pluginarg, d->filename,
                    d->remoteip})
        oqa_free(s);
    typed_address_free(d->sourceaddrin);
    typed_address_free(d->destaddrin);
    pbuf_free(d->parts);
    zrp_oh_destroy(&d->options);
}

// store_dlr_clear and the record (allocated with oqa_calloc).
inline void store_dlr_free(dlr_t *d) {
    store_dlr_clear(d);
    oqa_free(d);
}

}  // namespace zavtest
