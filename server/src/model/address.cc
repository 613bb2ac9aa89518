// Recipient addresses of mails and MMS.
#include "model/address.h"

extern "C" {

// The memory comes uncleared, so each field gets its start value here; a field added to the record
// needs one too.
address_t *address_create(void) {
    auto *a = static_cast<address_t *>(oqa_malloc(sizeof(address_t)));
    if (a == nullptr) return nullptr;
    a->msgtype = -1;
    a->addrtype = ZRP_ADDRTYPE_PN;
    a->dlr = -1;
    vbuf_init0(&a->orig);
    vbuf_init0(&a->formatted);
    return a;
}

void address_free(void *p) {
    auto *a = static_cast<address_t *>(p);
    if (a == nullptr) return;
    // The buffers are members of the record, so they go first.
    vbuf_freeptr(&a->orig);
    vbuf_freeptr(&a->formatted);
    oqa_free(a);
}

}  // extern "C"
