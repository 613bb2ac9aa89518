// The ZRP server: the server side of the gateway's own client protocol on
// an incoming connector with PROTOCOL ZRP.
//
// The connector engine accepts a TCP session and calls zrp_server on the
// instance thread that accepted it (connector_protocol_hooks()->zrp_server, set by
// zrpserver_install).  zrp_server reads one operation at a time (framing:
// model/zrpframe.h), dispatches it, and writes exactly one response per
// operation (the operation's number plus 100), except in batch mode and in
// the pull-mode delivery of a message, where the server itself sends an
// operation and reads the client's answer.
//
// Log-on: every operation but LOGON needs a successful LOGON on the
// session (else RETCODE 10; LOGOFF answers 6).  A failed LOGON ends the
// session.  Operations with a permission bit test it on the logged-in
// user (connector_havepermission): 128 REFRESH and RELOAD, 256
// CONNECTORHOLD, 512 DBREQUEST, 4096 FORCECLOSE, 8192 MOVEMESSAGE; 16
// marks a phone-book administrator, 64 lets QUERYMESSAGE see every user's
// messages.
//
// The stream: a frame that starts must arrive whole within 30 seconds; a
// frame cut off, a byte other than STX where a frame starts, an unparsable
// line or a frame over the reader's limits ends the session, since the
// stream can no longer be trusted.  Nothing complete within one second is
// not an error: the loop checks its child and reads again.
//
// Queue administration by message id (GETCONNECTORQUEUE, GETORPHANS,
// DELETEMESSAGE, MOVEMESSAGE, RESCHEDULEMESSAGE and the queue half of
// QUERYMESSAGE) is the engine's, after the log-on and permission checks.
//
// Thread-safety: each session is served by its own connector instance
// thread; the handlers touch shared connectors, queues, stores and the
// database only through the engine, the stores and the database layer,
// which hold their own locks.  REFRESH and RELOAD run the whole refresh on
// the session's thread while every other connector thread is paused.
#pragma once

#include "engine/connector.h"
#include "model/qe.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

// Deadline of the client's answer to a pushed message and of each byte in
// batch mode, in seconds.
#define ZRP_ANSWER_SECS 30
// Longest line and frame a client may send before it has logged on: a
// log-on is a few hundred bytes.
#define ZRP_LOGON_MAX_LINE 1024
#define ZRP_LOGON_MAX_FRAME 4096
// Longest batch item (bytes between STX and ETX) the server collects.
#define ZRP_MAX_BATCH_ITEM (4 * 1024 * 1024 + 4096)

// Puts zrp_server into the engine's hook table.  Once at start-up.
void zrpserver_install(void);

// Serves one session to its end; returns 0.
int zrp_server(connectorthread_t *ct);

// Reads one request: the operation number; -1 when no frame started
// within one second; -2 when the connection is closed or the stream cannot
// be trusted any more.
int zrp_read_operation2(connectorchild_t *cc, zrp_oh_t *oh);
// Writes the operation with holder, or, when holder is null, with a holder
// holding only RETCODE = retcode.  0, or -1 when the write failed.
int zrp_post_operation(connectorchild_t *cc, int operation, zrp_oh_t *holder, int retcode);
// The PDU log line (and pdulog row) of an operation; PASSWORD and
// NEWPASSWORD are shown as "***".
void zrp_pdudump(connectorchild_t *cc, int operation, const zrp_oh_t *holder, int incoming);

// Reply builders.
// Every connector not retired, or only c, sorted by name.
void zrp_genconnectorinfo(connector_t *c, zrp_oh_t *holder, time_t now);
// QSTATS1, QSTATS5, QSTATS15 of the statistics record ("%.2f").
void zrp_add_qstats(zrp_oh_t *holder, qstats_t *qstats, time_t now);
// The named profile or every profile; 5 for an unknown name, else 0.
int zrp_gendbinfo(const char *profile, zrp_oh_t *holder);
// Per registered plugin with a queue (plugin_status): NAME, INSTANCES,
// QUEUESIZE (requests waiting) and QSTATS1/5/15, then per worker INSTANCE,
// STATE and, while it serves one, the CONNECTORNAME of the child.  0.
int zrp_genplugininfo(connectorthread_t *ct, zrp_oh_t *holder);
// Runs sql on the profile; the reply options before RETCODE.  Result: 5
// unknown profile, 14 no result, else the result's error code.
int do_dbrequest(const char *profile, const char *sql, zrp_oh_t *holder);
// Route log, then the queues; 7 without an id or when nothing is found, 10
// when the message belongs to another user and isadmin is 0.
int connector_query_message(connectorchild_t *cc, const char *id, zrp_oh_t *holder, const char *username,
                            int isadmin);

// Message transfer to the client (pull mode).
// Every option of the message except MESSAGE, then MESSAGE formatted for
// the connector (left out when empty).
void zrpserver_appendqe_to(connectorchild_t *cc, QE *qe, zrp_oh_t *holder);
zrp_oh_t *zrpserver_appendqe(connectorchild_t *cc, QE *qe);
void zrpserver_append_option(zrp_option_t *option, zrp_oh_t *holder);
// Writes the message as a SENDMESSAGE, reads the client's answer (30 s) and
// confirms the message by it.  Takes the message.
void zrpserver_sendmessage(connectorthread_t *ct, QE *qe);
// RETCODE of the answer (2 without one or without an answer): 0 ends the
// message as delivered, any other value goes to the retry decision.
// Takes the message.
void zrpserver_confirmqe(connectorchild_t *cc, const zrp_oh_t *answer, QE *qe);
// CREDITS with the user's charge balance when there is one.
void zrpserver_add_current_credit(connectorchild_t *cc, zrp_oh_t *holder);

#ifdef __cplusplus
}
#endif
