// The first request of a client of an incoming SMPP, UCP, CIMD2 (and
// SMSCI) or OIS connector, as the waiting room (engine/connectorwait)
// needs to know it: whether the bytes a connection has sent hold one whole
// frame, which the instance then reads and answers.  The frame is the
// protocol's own: SMPP's command_length, OIS's 10-byte header with its
// body length, UCP's and CIMD2's STX to ETX, SMSCI's "<" to line feed.
// A first request is normally the log-in, a few hundred bytes at most, so
// the room looks at no more than FIRSTFRAME_MOST bytes.
//
// Callers: the daemon at start-up (firstframe_install); tests.
// Thread-safety: pure functions.
#pragma once

#include "engine/connector.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FIRSTFRAME_MOST 4096

// 1 when bytes (n > 0) hold a whole first frame of a c's protocol, or a
// frame that cannot be one (a length that does not fit, a wrong first
// byte: the instance refuses it at once); 0 while more must come.
int firstframe_smpp(const connector_t *c, const char *bytes, int n);
int firstframe_ucp(const connector_t *c, const char *bytes, int n);
int firstframe_cimd2(const connector_t *c, const char *bytes, int n);
int firstframe_ois(const connector_t *c, const char *bytes, int n);

// Registers the four protocols with the waiting room.
void firstframe_install(void);

#ifdef __cplusplus
}
#endif
