// Connection set-up, closing, failure handling and the connector hold.
//
// An outgoing child connects through connector_connect2: optional source
// address and port, the mail exchangers of its domain (per-domain
// connectors) or the connector's URL with its failover alternatives, TLS,
// a text to wait for, and the protocol's login.  An incoming child gets an
// accepted socket through cc_new_connection.  connector_disconnect closes
// at once; connector_gentleclose first aborts the I/O and waits (up to
// 10 s) for the reader to end.
//
// Failures: a failed connection or session is reported through
// connector_connect_error.  On a reader thread it is only recorded
// (connector_mark_fail) and handed to the writer, which picks it up at its
// next pass (connector_reader_has_failed).  Counted connection failures
// (the retry scheme's flag 4) pause the connector for the child's retry
// time, and after MAXFAILEDCONNECTS of them in a row move the queue to the
// failover target and pause it for MAXFAILEDSLEEP; the first successful
// read of a later connection resets the count.  The connector's hold time
// (holduntil, under reroutelock) stops connecting and sending until it
// passes; it only ever grows.
//
// Thread-safety: connect and close run on the child's own instance or
// writer thread; the reader only records.  Peer texts are under userlock,
// the child flags under threadlock.
#pragma once

#include "engine/connector.h"

#ifdef __cplusplus
extern "C" {
#endif

// Gives the child the connection (fd below 0: none): a new stream, the
// transaction numbers restart, the driver's per-connection data is made.
void cc_new_connection(connectorchild_t *cc, int fd);

// Connects to the URL (null: none; see the wrappers) with the message in
// hand (may be null).  0 connected (and logged in), -1 failed (already
// reported).
int connector_connect2(connectorthread_t *ct, url_t *url, QE *qe);
// The connector's URL with the child's current message; releases the
// child's mail domain on failure.
int connector_connect_ct(connectorthread_t *ct);
// The message's own URL when it has one, else the connector's.
int connector_connectqe(connectorthread_t *ct, QE *qe);
// The URL, or the connector's for null, without a message.
int connector_connecturl(connectorthread_t *ct, url_t *url);
// connector_connect_ct with a snapshot of its own.
int connector_connect(connectorchild_t *cc);

// The transport step: a connected descriptor or -1 (reported).  host and
// port receive what was connected to.
int ct_make_connection(connectorthread_t *ct, url_t *url, vbuf_t *host, vbuf_t *port);
// One attempt of the URL failover walk (arg: the walk's attempt record).
int ct_make_connection_url(url_t *u, void *attempt);

void connector_disconnect(connectorchild_t *cc);
void connector_gentleclose(connectorchild_t *cc);

// A connection failure with the message in hand (may be null).
void connector_connect_error(connectorchild_t *cc, QE *qe, int event, int flags, int status);
// The same for a list of messages (not freed; each is retried or put back).
void connector_connect_error_list(connectorchild_t *cc, pbuf_t *list, int event, int flags,
                                  int status);
void connector_handle_failed(connectorchild_t *cc, int event, int flags, int status);
void connector_handle_maxfailed(connectorchild_t *cc);
// Holds the connector (and the child) for that many seconds from now.
void connector_pause(connectorchild_t *cc, int seconds);
// 1 while the connector is held (after a sleep of up to 1 s), else 0.
int connector_blocked(connectorchild_t *cc, const struct timeval *now);

// Records a failure for the writer (nothing for status 0).
void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, int event, int status);
// CCF_FAILED when the snapshot shows a recorded failure (cleared in both).
int ct_isfailed(connectorthread_t *ct);
// 1 when a recorded failure was handled.
int connector_reader_has_failed(connectorthread_t *ct);
// The first successful read of a connection resets the failure count.
int connector_readok(connectorchild_t *cc);
// A LOGIN or RAW message stops being the child's current message and is
// freed (the login consumed it); other messages stay current.
void connector_clear_connect_qe(connectorchild_t *cc);

// Reads len bytes more into buf before the deadline (null: one attempt),
// restarting the deadline at the first data and after a pause of the
// reader.  The bytes still missing (0 complete), or -2 when the connection
// is closed.
int cc_interruptable_read(connectorchild_t *cc, vbuf_t *buf, int len, deadline_t *deadline);
// As cc_interruptable_read, but the read also ends before the byte `stop`
// (0 to 255; negative: none), which stays in the stream for the next read.
int cc_interruptable_read_until(connectorchild_t *cc, vbuf_t *buf, int len, int stop, deadline_t *deadline);

// The connection seams of the logs: a connector log line for an event
// (ok: "OK", else "ERR") and a PDU log connection entry.
void cc_log_event(int level, int event, connectorchild_t *cc, int ok, int code, const char *text);
void cc_log_connection(connectorchild_t *cc, int event, int incoming, int error, const char *address,
                       const char *port, const char *tlsversion);
// Stop callback of blocking connects, look-ups and handshakes (obj: the
// child): non-zero when the child is to give up.
int cc_stop_requested(void *cc);
// Closes the child's stream, given a borrow taken for closing (null: no
// stream): no new borrowers, then the borrow and the holder's own
// reference go; the last user closes the descriptor.
void cc_close_stream(connectorchild_t *cc, BUFF *borrowed);

// The general REFRESH_SLEEP: seconds new connections wait after a
// disconnect of an incoming connector (or one with a fixed source port);
// 0 off.  Set at every configuration load.
void connector_set_refresh_sleep(int seconds);

#ifdef __cplusplus
}
#endif
