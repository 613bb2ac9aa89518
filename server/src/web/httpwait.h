// The HTTP server's use of the waiting room (engine/connectorwait): an
// accepted connection of an incoming HTTP (or MMS) connector waits there,
// costing no instance, until the head of its first request has arrived
// (or as much as a head may hold) with the body its Content-Length
// announces (up to 32 KB of it: a longer body goes to the instance once
// that much has come).  A body not there 5 s after its head goes to an
// instance as it is (CCF_LATE: refused at once when cut); a length the
// instance refuses, and a client that expects "100 Continue", go with the
// head.  An empty first line counts as whole too, and the instance ends
// that session.  A connection whose requests were served
// without an authorised user goes back to the room between its requests
// (http_server).  Idle and slow clients cost a descriptor, not a thread.
//
// Lifecycle: httpwait_install registers the protocols with the room and
// installs the room; httpwait_shutdown stops the room (connectorwait_shutdown).
//
// Thread-safety: as the room's.
#pragma once

#include "engine/connector.h"

#ifdef __cplusplus
extern "C" {
#endif

void httpwait_install(void);
void httpwait_shutdown(void);
// Connections waiting for their first request and connections ready for an
// instance (all connectors).
int httpwait_waiting(void);
int httpwait_ready(void);

#ifdef __cplusplus
}
#endif
