// Instance threads: their start, the listener turns of incoming instances,
// the serving of an accepted connection, routing threads, the router
// connector, the connector hold, the splitting of requests before routing
// and the re-routing of queues of connectors that are gone.
//
// Every connector instance has one thread (connector_work_incoming or
// connector_work_outgoing), started by connector_start_threads through the
// thread table.  Every instance, routing and router thread first passes the
// start gate (startlock), so nothing moves before the stores are loaded.
// The instances of an incoming connector take turns at the listening
// sockets: the holder of the connector's accept lock polls them for
// 1000 ms + 10 ms per instance number, accepts one connection, releases
// the lock at once so the next instance takes its turn, and serves that
// session to its end.  The wait for the accept lock lasts at most 1 s at a
// time, so terminate and pause requests are seen at least once a second.
//
// A thread ends when its child is told to terminate, its connector is
// removed, or its instance number is no longer below INSTANCES; its child
// then goes to the connector's deathrow and its slot is free for the next
// connector_start_threads.  A child whose reader did not end is kept (and
// its thread waits) until the reader is gone.
//
// Thread-safety: connector_start_threads runs on the starting or
// refreshing thread while the other connector threads run or are paused;
// everything else runs on the child's own threads.  Lock order in the
// accept turn: the accept lock, then (inside the pause point) the child's
// refreshlock.
#pragma once

#include "engine/connector.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starts what is missing: for every connector not removed, the child lists
// and the instance (and routing) threads up to INSTANCES.
void connector_start_threads(void);
// 0, or -1 when the connector is not incoming / outgoing or a thread
// cannot be created; an incoming one's listener failure is returned too.
int connector_register_incoming(connector_t *c);
int connector_register_outgoing(connector_t *c);

// Thread bodies (oqathread_create with the child).
int connector_work_incoming(void *cc, oqathread_t *self);
int connector_work_outgoing(void *cc, oqathread_t *self);
int connector_routeworker(void *cc, oqathread_t *self);
// The loop of a router connector (protocol ROUTE), entered from the
// session loop; returns when the child is to leave.
int router_serve(connectorthread_t *ct);

// Serves one accepted connection by protocol, then closes it.
void protocol_server(connectorchild_t *cc);

// The accept turn: 1 with the connector's accept lock held, 0 (lock not
// held) when the child is to terminate.
int cc_lock_connector(connectorchild_t *cc);
// One turn: 1 when the accept lock has been released here.
int connector_check(connectorchild_t *cc);
// Polls the listening sockets (or a modem line); 0 when a connection was
// taken.  *released is set once the accept lock was given back.
int cc_poll(connectorchild_t *cc, int timeout_ms, int *released);
// Accepts on the socket; 1 when the connection is the child's now.
int connector_checknet(int fd, connectorchild_t *cc, int *released);
// Gives the child's connection back to the waiting room, to wait there for
// its next request (a client between requests that has not logged in, or
// one whose session has just started TLS), with its TLS session when it
// runs one: 1 when the room holds it now and the child's session ends
// (closing its own descriptor leaves the connection open); 0 when the
// child serves on (a whole request read already, bytes read ahead of a
// session that started TLS, or no room).
int connector_return_to_room(connectorchild_t *cc);
// connector_return_to_room for a client whose log-in the session has just
// refused (its refusal written): the room answers it as before its log-in,
// without greeting it again, and its log-in deadline runs on from its
// admission.
int connector_return_refused_to_room(connectorchild_t *cc);
// connector_return_to_room for a plain connection whose session has
// accepted to start TLS (SMTP's STARTTLS, its answer written): the room
// runs the handshake and answers it over TLS until its log-in, the log-in
// deadline running on.  0: the session shakes hands itself.
int connector_return_to_room_for_tls(connectorchild_t *cc);
// connector_return_to_room for a client whose log-in carries over to its
// next requests (HTTP): the room keeps its user, with the idle limit of a
// logged-in session, and gives the user back to the instance that serves
// its next request.  Its next request is first waited for on the instance
// a short time (a quarter of a second), and served there (0) when it has
// come whole by then: only a connection that falls idle, or one whose
// instance another connection needs (waiting for an instance while none of
// the connector's is free for the accept turn), goes to the room.  A
// session that started TLS on its connection serves on (0).
int connector_return_to_room_keeping_login(connectorchild_t *cc);
// The challenge the waiting room wrote to the child's connection for the
// log-in its client is answering (SMTP's CRAM-MD5), which the session
// checks the answer against; null when the room wrote none.  The caller
// frees it (oqa_free).  It is given once: the next call gives null, and
// so does a call for a later connection of the child.
char *connector_take_challenge(connectorchild_t *cc);
// Reports a refused peer (access list, failed TLS start).
void cc_log_no_access(connectorchild_t *cc, const char *address);

// Sets or clears the connector's hold bit (c null: the child's
// connector); a release wakes the children.
void connector_hold(connectorchild_t *cc, connector_t *c, int hold);
// Splits a request into one message per PDU (with PRE_SPLIT; otherwise
// the message goes to the list as it is).  The list does not own the
// messages: the caller takes them.  0, a split failure, or the credit
// check's result.
int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, pbuf_t *list,
                        int *event);
// At start-up: moves the queues of removed or forced-closed connectors to
// their failover targets.
void connector_reroute_if_needed(void);
// 1 when the child's thread must end (idle: the child has no session).
int connector_early_exit(connectorchild_t *cc, int idle);

// Number of connector instance, reader and routing threads running.
int connector_threadcount(void);
// Bookkeeping of that count, for the thread bodies.
void connector_thread_enter(void);
void connector_thread_leave(void);
// Names the calling thread after its session: role ('r' the reader, 'w'
// the writer, 'q' the routing thread), instance, ':' and the connector's
// name, as far as the 15 bytes a thread name has go ("w0:smsc").
void connector_thread_name(connectorchild_t *cc, char role);

#ifdef __cplusplus
}
#endif
