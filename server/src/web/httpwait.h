// The HTTP server's use of the waiting room (engine/connectorwait): an
// accepted connection of an incoming HTTP (or MMS) connector waits there,
// costing no instance, until the head of its first request has arrived
// (or as much as a head may hold) with the body its Content-Length or its
// chunks announce (up to 32 KB of it: a longer body goes to the instance
// once that much has come).  The room reads the head with the session's
// own reader and checks (web/httpparse): a head the session refuses goes
// to an instance at once, which refuses it.  A client that expects
// "100 Continue" gets it from the room, which then waits for the body (the
// session does not write it again: CCF_INTERIM).  A body not there 5 s
// after its head goes to an instance as it is (CCF_LATE: refused at once
// when cut).  An empty first line counts as whole too, and the instance
// ends that session.  A kept-alive connection goes back to the room
// between its requests (http_server), with its log-in when it has one, once
// its next request is slow to come or another connection needs its
// instance.  Idle and slow clients cost a descriptor, not a thread.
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
// What the room makes of the n bytes a client has sent (pure): 1 a request
// an instance takes now (whole, or one the session refuses), 0 its head is
// still coming, 2 its head accepted and its body still coming; the interim
// answer the room writes meanwhile is appended to interim (may be null).
int httpwait_judge(const char *bytes, int n, vbuf_t *interim);
// Connections waiting for their first request and connections ready for an
// instance (all connectors).
int httpwait_waiting(void);
int httpwait_ready(void);

#ifdef __cplusplus
}
#endif
