// The first request of a client of an incoming SMPP, UCP, CIMD2 (and
// SMSCI) or OIS connector, as the waiting room (engine/connectorwait)
// needs to know it: whether the bytes a connection has sent hold one whole
// frame, and, for a client that has yet to log in, the answer to a frame
// that is no log-in (the room gives it; only the log-in goes to an
// instance).  The frame is the
// protocol's own: SMPP's command_length, OIS's 10-byte header with its
// body length, UCP's and CIMD2's STX to ETX, SMSCI's "<" to line feed.
// A first request is normally the log-in, a few hundred bytes at most, so
// the room looks at no more than FIRSTFRAME_MOST bytes.
//
// Callers: the daemon at start-up (firstframe_install); tests.
// Thread-safety: pure functions, but for the PDU log lines the answers
// write (connector_logpdu_room).
#pragma once

#include "base/vbuf.h"
#include "engine/connector.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FIRSTFRAME_MOST 4096

// 1 when bytes (n > 0) hold a whole first frame of a c's protocol, or a
// frame that cannot be one (a length below a header once the header is
// here, a wrong first byte: the instance refuses it at once); 0 while more
// must come; -1 for a frame announcing more than FIRSTFRAME_MOST bytes (the
// room closes the connection).
int firstframe_smpp(const connector_t *c, const char *bytes, int n);
int firstframe_ucp(const connector_t *c, const char *bytes, int n);
int firstframe_cimd2(const connector_t *c, const char *bytes, int n);
int firstframe_ois(const connector_t *c, const char *bytes, int n);

// A whole first frame (as the functions above said) of a client that has
// to log in, answered as its session would answer it before the log-in
// (connectorwait_answer_t): SMPP's requests get their response with status
// 4 (an unknown one generic_nack 3, an alert nothing, an unbind its
// response and the end of the session); UCP's message requests and
// notifications NACK 04, an alert ACK, any other operation NACK 03;
// CIMD2's message, enquiry, delivery-request, cancel and status-report
// requests error 1, ALIVE and the rest their plain response, LOGOUT its
// response and the end; OIS's RESULT 1.  Responses are taken without an
// answer.  0 for the log-in itself (bind, 60, LOGIN): an instance serves
// it.  A frame that cannot be read ends the connection (-1).  The answers
// and decisions are the sessions' own, from the same functions
// (smpp_unbound_answer, ucp_unbound_answer, cimd2_unbound_answer,
// ois_unbound_answer): the room cannot answer otherwise than a session.
// An SMPP command_length below 16 or above FIRSTFRAME_MOST gets the
// session's answer to a length it cannot read (smpp_unreadable_answer).
int firstframe_answer_smpp(const connector_t *c, const char *bytes, int n, vbuf_t *reply);
int firstframe_answer_ucp(const connector_t *c, const char *bytes, int n, vbuf_t *reply);
int firstframe_answer_cimd2(const connector_t *c, const char *bytes, int n, vbuf_t *reply);
int firstframe_answer_ois(const connector_t *c, const char *bytes, int n, vbuf_t *reply);

// The last words to a connection whose first frame announces more than
// FIRSTFRAME_MOST bytes (connectorwait_refused_t): SMPP's generic_nack with
// status 2, as its session answers a command_length it cannot take.
void firstframe_refuse_smpp(const connector_t *c, const char *bytes, int n, vbuf_t *reply);

// Registers the four protocols with the waiting room.
void firstframe_install(void);

#ifdef __cplusplus
}
#endif
