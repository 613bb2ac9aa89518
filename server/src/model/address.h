// A mail or MMS recipient address with its kind.
//
// Made by the SMTP and MMS interfaces for senders and recipients: the
// address as received and the address after the connector's formatting
// rules.  A plain record with no lock; whoever creates it frees it (or hands
// it to a list that owns its elements, freeing with address_free).
#pragma once

#include "base/vbuf.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct address_t {
    int msgtype;              // -1 = unset
    zrp_addrtype_t addrtype;  // ZRP_ADDRTYPE_PN at creation
    int dlr;                  // -1 = unset
    vbuf_t orig;              // as given
    vbuf_t formatted;         // after formatting
} address_t;

// Null only when memory runs out.
address_t *address_create(void);
// Accepts null; takes void* so it can be a list's free policy.
void address_free(void *a);

#ifdef __cplusplus
}
#endif
