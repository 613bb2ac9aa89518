// Routing memory of concatenated messages.
//
// On incoming connectors with CMR, every later part of a concatenated
// message goes to the connector the first routed part went to, with the
// same route settings, so that load balancing or a changed queue cannot
// split one long message over several outgoing connectors.  The engine
// asks the memory first when it routes a message and records its choice
// afterwards; routing files record theirs themselves.
//
// A message is identified by its incoming connector, source and
// destination addresses, concatenation reference and number of parts, so
// two long messages that happen to share a reference never share an entry.
// An entry lives until its last part is routed or CMREXPIRE (default 60 s)
// has passed since the first; it is not persisted.
//
// Thread-safety: one lock guards the memory; what a hit hands out (the
// connector name and a copy of the target) is taken under it and applied
// after it is released.
#pragma once

#include "model/dynconf3.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connector_t connector_t;
typedef struct connectorchild_t connectorchild_t;
typedef struct QE QE;

// The connector an earlier part of the message went to (its target
// applied to the message), or null.  Only for a CMR connector and a
// message of more than one part.
connector_t *cmr_route(connectorchild_t *cc, QE *qe);
// Remembers where the message goes (target may be null).
void cmr_add_target(QE *qe, connector_t *in, connector_t *out, const routetarget_t *target);
void cmr_add(QE *qe, connector_t *in, connector_t *out);
// Removes entries older than CMREXPIRE (below 1: none).  The number removed.
int cmr_expire(dynconf3_t *conf);
void cmr_destroy(void);
// Entries held (for tests and status).
int cmr_count(void);

#ifdef __cplusplus
}
#endif
