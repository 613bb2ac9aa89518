// The connector log and the PDU log: the two per-connector records kept for
// operators and for the tools that read them back.
//
// Connector log.  One line per message event (received, sent, refused,
// truncated, expired, deleted) and per connection event, written to the
// connector's own file ("connector." + name) as
//   <time stamp> (<instance>) <EVENT> OK|ERR[ (<details>)][ <key>:<value>...]
// The details are the notes of the record's flags, the PDU ("pdu=" seqno
// "/" NPDUS) and the info item ("info=\"" code [" " reason] "\"").  The
// message's options follow, each as its three-digit key, ":" and its value;
// the message text only as LOGMESSAGE bytes of hex.  Events whose bit is in
// the connector's logdb_mask are also written as rows of the SQL table
// `connectorlog` through the default database profile.
//
// PDU log.  The file "pdu." + connector name, written through the log
// facility's PDU trace (facility 0x50, level INFO), holds one line per
// protocol operation (written by the drivers) and per connection opened,
// refused or closed (connector_logpdu_connection); with PDULOGDB the same
// entries also go to the SQL table `pdulog`.  The replay runner and the
// traffic analysis tools read these lines, so their form never changes.
//
// Records: a logdata_t is made by the caller (logdata_create1/2) and every
// logging call consumes it, whether it writes a line or not.
//
// Callers: the engine's connection, pipeline, intake and access-list code
// (directly, or through connectorconv_hooks(), connectorsend_hooks() and
// the access lists' reject log, which connectorlog_install fills at
// start-up) and the protocol drivers.
//
// Thread-safety: any thread may log; the log facility serialises the files.
// SQL rows are written synchronously on the calling thread with a handle of
// the default profile (a slow database slows that thread).  The PDULOGDB
// bit is cleared under the connector's flag lock.
//
// Failure: nothing is reported to the caller; a row that cannot be written
// is lost (the database layer logs the failure in the profile's log).
#pragma once

#include "base/vbuf.h"
#include "engine/connector.h"

#ifdef __cplusplus
extern "C" {
#endif

// Flags of a connector log record.
#define LOGDATA_OK 0x1            // the line says "OK" instead of "ERR"
#define LOGDATA_ORPHANED 0x2      // the message went to the orphan queue
#define LOGDATA_DLR 0x4           // the message is a delivery report
#define LOGDATA_NOTIFICATION 0x8
#define LOGDATA_BEGIN 0x10
#define LOGDATA_END 0x20
#define LOGDATA_QUERY 0x40        // a QUERY_RESP message
#define LOGDATA_DELETE 0x80       // a DELETE_RESP message
#define LOGDATA_MODIFY 0x200      // a MODIFY message

// Bits of connector_logpdu.
#define LOGPDU_FILE 0x1
#define LOGPDU_DB 0x2

// The content of one connector log line.
typedef struct logdata_t {
    int errcode;
    int flags;
    const char *reason;  // not owned; null (an empty text counts as null) for none
    QE *qe;              // the message the line is about; not owned
    qepdu_t *qepdu;      // the PDU the line is about; not owned
    vbuf_t *udhbuf;      // owned, freed with the record
    vbuf_t notebuf;      // the line without the options (the SQL `reason`)
    char notedata[1024];
} logdata_t;

// Null only when memory runs out (the logging calls accept null).
logdata_t *logdata_create1(int flags, int code);
logdata_t *logdata_create2(int flags, int code, const char *reason);
// Null is ignored.
void logdata_free(logdata_t *ld);

// The event's name in log lines ("CONNECT" .. "DELETE"); "unknown" out of
// range.
const char *connector_event_name(int event);

// One line (and row) when the connector's level is at least `level`; the
// record is always freed.  Nothing for a null child or when the
// connector's loadable driver keeps its own log.
void connector_log(int level, int event, connectorchild_t *cc, logdata_t *ld);
// Attaches the message and its type's flags and logs at INFO; a TUNNEL_DLR
// message writes nothing.  Consumes the record, not the message.
void connector_log_qe(connectorchild_t *cc, int event, QE *qe, logdata_t *ld);
// Attaches the PDU and logs its message under SEND.
void connector_log_qepdu(connectorchild_t *cc, qepdu_t *pdu, logdata_t *ld);
// The same three with the record made here: flags 0x1 OK, else ERR; the
// code and text (may be null) fill the line's info item.
void connector_log_event(int level, int event, connectorchild_t *cc, int flags, int code, const char *text);
void connector_log_qe2(connectorchild_t *cc, int event, QE *qe, int flags, int code, const char *text);
// One record of a message refused (by the address lists: event REJECT,
// errcode 3, reason "acl"), in the connector's log as connector_log_qe2.
void connector_log_reject(connectorchild_t *cc, QE *qe, int event, int errcode, const char *reason);
void connector_log_qepdu2(connectorchild_t *cc, qepdu_t *pdu, int flags, int code, const char *text);
// The record of a message the routing sink took: its flags (1 for OK; the
// queue flag 0x4 of a report is the record's "dlr" note) and the note
// "orphaned" for status ORPHANED.
void connector_log_received(connectorchild_t *cc, int event, QE *qe, int flags, int status);

// Appends the line (time text given, without the trailing options) to
// `line` and copies it into the record's notebuf, then the options and a
// line feed.
void logdata_printon(connectorchild_t *cc, logdata_t *ld, int event, const char *timetext,
                     vbuf_t *line);
// Appends one option in its connector log form (nothing for an empty one).
void logdata_print_option(connector_t *c, const zrp_option_t *option, QE *qe, vbuf_t *line);

// The `connectorlog` row of the record (the default profile's handle is
// fetched and given back here); `secs` is the line's time.
void logdata_savedb(connectorchild_t *cc, logdata_t *ld, int event, time_t secs);
// The column and value lists of one row being built by logdata_savedb.
// Each append adds one column, named by the key's lower-case keyword and
// quoted for the column's type, only when the table has that column and it
// is not in the row yet; empty texts are left out.
typedef struct logdata_row_t logdata_row_t;
void logdata_append_sql_int(logdata_row_t *row, int key, int value);
// len < 0: strlen.
void logdata_append_sql_str(logdata_row_t *row, int key, const char *text, int len);
void logdata_append_sql_vbuf(logdata_row_t *row, int key, const vbuf_t *text);
void logdata_append_sql_time(logdata_row_t *row, int key, time_t secs);
void logdata_append_option(logdata_row_t *row, const zrp_option_t *option);

// The PDU-logging mask of a child (LOGPDU_*): the file line when the
// connector's level is above INFO or PDULOG is set; the row when PDULOGDB
// is set and a default database profile exists.  PDULOGDB without one is
// warned about once and cleared on the connector.
int connector_logpdu(connectorchild_t *cc);
// A PDU log file line of a connection that no child serves (the waiting
// room answers it): "(name,-) Read TEXT" or "Write", where the
// connector's PDU lines go to its file (text as the protocol's own lines
// have it after the direction).
void connector_logpdu_room(const connector_t *c, int incoming, const char *text);
// One PDU log entry for a connection event (CONNECT or DISCONNECT; other
// events write nothing): error below 0 is an errno (negated), above 0 a
// result code; address, port and tlsversion may be null.  Always 0.
int connector_logpdu_connection(connectorchild_t *cc, int event, int incoming, int error,
                                const char *address, const char *port, const char *tlsversion);
// One `pdulog` row: direction, transaction number and status (-1: none),
// the operation text and the PDU text (null: empty).  Nothing without a
// default profile or a free handle.
void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *operation, const char *pdu);
// The connection text of a PDU log entry ("Connected to ...", "Incoming
// connection from ... accepted, ..." and so on) appended to `text`; 0, or
// -1 for an event that has no entry.
int connector_logpdu_text(vbuf_t *text, int event, int incoming, int error, const char *address,
                          const char *port, const char *tlsversion);

// Fills the log entries of connectorsend_hooks() (connector_log_qe),
// connectorconv_hooks() (connector_log), connectorqueue_hooks()
// (connector_log_qe), the periodic warnings' hooks and the access lists'
// reject log.  Once at start-up.
void connectorlog_install(void);

#ifdef __cplusplus
}
#endif
