// The waiting room of the HTTP server: connections accepted on an incoming
// HTTP (or MMS) connector wait here, on one thread with epoll, until the
// head of their first request has arrived; only then does an instance
// thread of the connector take them (engine hooks incoming_park,
// incoming_readyfd, incoming_take).  An instance is therefore never held
// by a client that connects and sends nothing, or sends its request a byte
// at a time: idle and slow clients cost a descriptor, not a thread.
//
// The room looks at the bytes without taking them (MSG_PEEK), so the
// instance reads the request from the socket as if it came straight from
// accept.  A TLS connection is handed over at its first byte (the
// handshake belongs to the instance).  A connection that sends nothing for
// the connector's IDLETIMEOUT (30 s when unset), or whose head is not
// complete 30 s after its first byte, is closed; so are those of a
// connector removed or forced closed.  A request already complete when it
// is accepted is served at once.
//
// Lifecycle: httpwait_install fills the engine hooks; the thread starts at
// the first parked connection; httpwait_shutdown (after every connector
// thread has ended, before the connectors are freed) stops it and closes
// what is still waiting.
//
// Thread-safety: one lock guards the room; the engine calls park from the
// accepting instance and readyfd/take from the instance holding the
// accept lock.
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
