// The session loop of one SMS-centre session (UCP, CIMD2, SMPP, OIS) in
// the thread-per-direction style: this thread writes, a reader thread
// reads.  Protocols with loops of their own (HTTP, SMTP, MMS, GSM modem,
// EBE, loadable drivers, the router) are entered from here and use the
// per-pass checks ct_update_for_outgoing / ct_update_for_incoming.
//
// One pass: refresh the snapshot, hand over a failure the reader recorded,
// pass the pause point, start the reader, then in turn close an idle or
// bounced session, expire outstanding operations, connect when work is due,
// write pending replies, take the next message and hand it to the
// pipeline, write pending messages within the window, poll and keep alive.
// The pass waits (on the child's condition, at most 1 s) only when nothing
// is due or the window is full; with work pending it goes on at once.
//
// Thread-safety: everything here runs on the child's instance thread; the
// reader and other threads reach the child through its locked fields and
// flags.  The operation lists are never locked two at once: a batch of
// pending messages is taken off its list under the list's lock and written
// without it.
#pragma once

#include "engine/connector.h"

#ifdef __cplusplus
extern "C" {
#endif

// Runs the child's session until it ends and closes the connection.
int connector_sms_serve(connectorthread_t *ct);

// Per-pass checks of the protocols' own loops: *brk when the loop is to
// end, *cont when this pass is to be skipped (the connector is held).
int ct_update_for_outgoing(connectorthread_t *ct, int *brk, int *cont);
int ct_update_for_incoming(connectorthread_t *ct, int *brk, int *cont);

// 1 when the thread must end (idle: the child has no session).
int ct_early_exit(connectorthread_t *ct, int idle);

// The steps of a pass; each returns 1 when it acted.
int connector_disconnect_if_needed(connectorthread_t *ct, int *brk);
int connector_should_disconnect(connectorthread_t *ct);
int connector_timedout(connectorthread_t *ct);
// Seconds an incoming session of c has, from its admission, to log in
// (CCF_LOGIN_PENDING); connector_timedout ends it then.
int connector_login_secs(const connector_t *c);
int connector_checktimeout(connectorthread_t *ct);
int connector_logout_outgoing(connectorthread_t *ct);
int connector_handle_expired(connectorthread_t *ct);
int connector_maxfailsleep(connectorthread_t *ct);
int connector_connect_if_needed(connectorthread_t *ct, int idle, int *brk);
// 1 to connect now; a message taken for this child goes to *qe (with its
// mail domain in *domain).
int connector_should_connect_now(connectorthread_t *ct, QE **qe, domaininfo_t **domain);
// 0 to go on, -1 when the message cannot be sent (no mail domain).
int connector_usedomain(connectorthread_t *ct, domaininfo_t *domain);
// 1 when a message was handed to the pipeline; *cont asks for the next pass.
int connector_queue_message(connectorthread_t *ct, int *cont);
// Hands a message to the pipeline (retried or terminated on failure);
// the pipeline's result.
int ct_send_qe(connectorthread_t *ct, QE *qe);
// Operations written, or -1 when the window is full.
int connector_send_all_messages(connectorthread_t *ct, int *brk);
// 1 when a receive poll is due (and, unless checkonly, was made).
int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg);
void ct_keepalive(connectorthread_t *ct);

#ifdef __cplusplus
}
#endif
