// UCP/EMI records: the one record every UCP path works on (ucp_op_t), its
// framing with checksum, its decoding from bytes, the reading of one record
// from a connector child's connection, and the PDU log line that the
// replay runner and the log analysers read back.
//
// One code path serves both roles: the gateway as client of a message
// centre (outgoing connector) and as message centre towards its own
// clients (incoming connector).  A record on the wire is
//   STX "TT/LLLLL/O/OT/" fields... checksum ETX
// where TT is the transaction number (00..99), LLLLL the number of
// characters from the first TT digit to the last checksum digit, O the
// letter O (request) or R (response), OT the operation type; every field
// is followed by "/"; the checksum is two upper-case hexadecimal digits of
// the byte sum (modulo 256) of everything after STX up to the last "/".
//
// Design.  Every field is described once, in one constant table (number,
// log name, the record's slot, whether the value is a secret); every
// operation once, with the layout of its request (which fields in which
// order, which the reader keeps and how the encoder writes each).  The
// parse tables, the request encoders, the field names and the PDU log's
// items are all driven from those tables.  A field the reader keeps that
// has no slot of its own is stored as an option of the record's `oh`
// under its field number.
//
// Callers: the UCP session (reading, dispatch, answers, log-in and
// keep-alive), the message, notification and inquiry paths (filling and
// reading fields), the submission tool and the replay runner.
//
// Purity.  ucp_decode, the parse, field and encode functions touch no
// socket and no lock.  ucp_read_operation is the only I/O: it reads one
// record from the child's stream under a deadline; ucp_pdudump writes the
// PDU log line.
//
// Limits.  LEN must have the form 0NNNN..6NNNN (at most 69999) and be at
// least 16; a shorter one is refused before anything of the body is read.
// Every field is read within the record's bytes.  The received checksum is
// not verified: peers that get it wrong are still served.  The encoder refuses a value that would break the frame (a
// "/", NUL, STX or ETX in it) and a record too long for LEN.
//
// Thread-safety: records belong to one thread at a time; the tables are
// read-only.  The reader hook (ucp_set_reader) is set by every UCP
// connector's set-up (always to the same reader); it is read and written
// atomically.
//
// Lifecycle: ucp_op_init (over a caller's buffer, usually on the stack),
// then ucp_op_clear.
//
// Failure: readers return 0, -1 (a short or unparsable record, an unknown
// request type, nothing before the deadline) or -2 (a corrupted header, a
// connection closed); encoders return -1 for a record that cannot be put
// on the wire and leave the output as it was.
//
// Secrets: no log line of this module shows a password: the PDU log writes
// PWD and NPWD as "*", and the bytes of a log-in request are never logged.
#pragma once

#include <stdint.h>

#include "base/oqathread.h"
#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- wire constants -----------------------------------------------------------

#define UCP_STX 0x02
#define UCP_ETX 0x03
// "TT/LLLLL/O/OT/": the header after STX.
#define UCP_HEADER_SIZE 14
// The smallest LEN: a header and a checksum, no data.
#define UCP_MIN_LEN 16
// The largest LEN the header's digits allow (first digit 0 to 6).
#define UCP_MAX_LEN 69999
// Inline sizes of the data buffers: a read record, a keep-alive and a
// bare acknowledgement.
#define UCP_READ_BUFSIZE 4096
#define UCP_KEEPALIVE_BUFSIZE 1024
#define UCP_ACK_BUFSIZE 256

// Operation types.
#define UCP_OP_CALL_INPUT 1
#define UCP_OP_CALL_INPUT_MULTI 2
#define UCP_OP_CALL_INPUT_SUPP 3
#define UCP_OP_SMS_MSG_TRANSFER 30
#define UCP_OP_MT_ALERT 31
#define UCP_OP_SUBMIT 51
#define UCP_OP_DELIVERY 52
#define UCP_OP_NOTIFICATION 53
#define UCP_OP_MODIFY 54
#define UCP_OP_INQUIRY 55
#define UCP_OP_DELETE 56
#define UCP_OP_RESPONSE_INQUIRY 57
#define UCP_OP_RESPONSE_DELETE 58
#define UCP_OP_SESSION_MANAGEMENT 60
#define UCP_OP_PROVISIONING 61

// Field numbers (the keys of `oh` and the names of the PDU log).
#define UCP_FIELD_ADC 1
#define UCP_FIELD_OADC 2
#define UCP_FIELD_AC 3
#define UCP_FIELD_NRQ 4
#define UCP_FIELD_NADC 5
#define UCP_FIELD_NT 6
#define UCP_FIELD_NPID 7
#define UCP_FIELD_LRQ 8
#define UCP_FIELD_LRAD 9
#define UCP_FIELD_LPID 10
#define UCP_FIELD_DD 11
#define UCP_FIELD_DDT 12
#define UCP_FIELD_VP 13
#define UCP_FIELD_RPID 14
#define UCP_FIELD_SCTS 15
#define UCP_FIELD_DST 16
#define UCP_FIELD_RSN 17
#define UCP_FIELD_DSCTS 18
#define UCP_FIELD_MT 19
#define UCP_FIELD_NB 20
#define UCP_FIELD_MSG 21
#define UCP_FIELD_MMS 22
#define UCP_FIELD_PR 23
#define UCP_FIELD_DCS 24
#define UCP_FIELD_MCLS 25
#define UCP_FIELD_RPI 26
#define UCP_FIELD_CPG 27
#define UCP_FIELD_RPLY 28
#define UCP_FIELD_OTOA 29
#define UCP_FIELD_HPLMN 30
#define UCP_FIELD_XSER 31
#define UCP_FIELD_MVP 32
#define UCP_FIELD_EC 33
#define UCP_FIELD_SM 34
#define UCP_FIELD_OTON 35
#define UCP_FIELD_ONPI 36
#define UCP_FIELD_STYP 37
#define UCP_FIELD_PWD 38
#define UCP_FIELD_NPWD 39
#define UCP_FIELD_VERS 40
#define UCP_FIELD_LADC 41
#define UCP_FIELD_LTON 42
#define UCP_FIELD_LNPI 43
#define UCP_FIELD_OPID 44
#define UCP_FIELD_RES1 45
#define UCP_FIELD_RES2 46
// Pseudo-fields of the parse tables only: the ACK/NACK character, and an
// SM of the form ADC:SCTS split into the ADC and SCTS slots.
#define UCP_FIELD_ACKNAK 98
#define UCP_FIELD_SM_ADC_SCTS 99

// ---- records ----------------------------------------------------------------------

typedef struct ucp_header_t {
    int trn;        // transaction number
    // The data part's length (fields and their slashes); LEN itself until
    // the body is parsed.  An int: LEN goes up to 69999.
    int datalen;
    char o_r;       // 'O' or 'R'
    int operation;  // operation type
} ucp_header_t;

// One decoded or to-be-encoded record.  Integer fields start at -1
// ("absent") unless their comment says 0; text fields start empty.
typedef struct ucp_op_t {
    ucp_header_t header;
    zrp_oh_t oh;     // fields without a slot, keyed by field number
    char a_or_n;     // 'A', 'N' or 0 (not a response, or not set)
    int field_dd;    // 0
    int field_dst;
    int field_ec;    // 0
    int field_lrq;
    int field_mcls;
    int field_mt;
    int field_nb;
    int field_nt;
    int field_nrq;   // 0
    int field_opid;
    int field_pr;    // 0
    int field_styp;  // 0
    vbuf_t field_ac;
    vbuf_t field_adc;
    vbuf_t field_ddt;
    vbuf_t field_dscts;
    vbuf_t field_hplmn;
    vbuf_t field_lpid;
    vbuf_t field_lrad;
    vbuf_t field_msg;
    vbuf_t field_mvp;
    vbuf_t field_nadc;
    vbuf_t field_npid;
    vbuf_t field_oadc;
    vbuf_t field_onpi;
    vbuf_t field_otoa;
    vbuf_t field_oton;
    vbuf_t field_pwd;
    vbuf_t field_rpi;
    vbuf_t field_rpid;
    vbuf_t field_rsn;
    vbuf_t field_scts;
    vbuf_t field_sm;
    vbuf_t field_vers;
    vbuf_t field_vp;
    vbuf_t field_xser;
    // The raw body when reading, the encoded data part when writing.
    vbuf_t data;
} ucp_op_t;

// ---- record life ------------------------------------------------------------------

// Sets every field to its initial value and makes `data` borrow the
// caller's buffer of datasize bytes (null and 0: an ordinary buffer).  The
// caller keeps databuf alive while the record uses it.
void ucp_op_init(ucp_op_t *op, char *databuf, int datasize);
// Frees the options, every text field and `data`; the record must be
// initialised again before reuse.
void ucp_op_clear(ucp_op_t *op);

// ---- names ------------------------------------------------------------------------

// Log name of an operation type ("SUBMIT_SHORT_MESSAGE"); "UNKNOWN" for
// any other value.
const char *ucp_opname(int operation);
// Log name of a field number ("ADC"); null for a number without one.
const char *ucp_fieldname(int field);
// Field numbers whose option values the PDU log prints in hexadecimal;
// ended by -1 (empty: every named field prints as it stands).
extern const int *const ucp_binaryfields;

// ---- reading ----------------------------------------------------------------------

// Checks the 14 header bytes after STX and fills op->header (datalen =
// LEN).  0; -2 for a non-printable byte (WARNING with its position), a
// missing slash at 2, 8 or 10, or LEN digits that are not 0-6 then 0-9;
// -1 for a LEN below 16, or a transaction number or operation type that is
// not two digits.  cc may be null (it only names the log lines).
int ucp_parse_header(connectorchild_t *cc, const char *buf, ucp_op_t *op);
// Parses bodylen body bytes (the data, the checksum and usually ETX) into
// op: the answer's fields for an "R" record, the request's table for any
// other.  0, or -1 for a record with fewer fields than its table or a
// request type without a table.
int ucp_parse_data(connectorchild_t *cc, ucp_op_t *op, const char *data, int bodylen);
// Walks a parse table from *ptr (moved on) to end.  0, or -1 when the data
// ends before the table does (fields after the table are ignored).
int ucp_parse_fields(ucp_op_t *op, const char **ptr, const char *end, const int *fields);
// One field at *pptr (moved past it and one "/") stored under key: 0 drops
// it, UCP_FIELD_ACKNAK sets a_or_n, UCP_FIELD_SM_ADC_SCTS splits it.  0, or
// -1 when *pptr is at end already.
int ucp_getfield(const char **pptr, const char *end, ucp_op_t *op, int key);
// Splits "ADC:SCTS" at the first colon; without a colon both stay empty.
// recipient and scts are emptied first.
void ucp_parse_sm(const char *ptr, int len, vbuf_t *recipient, vbuf_t *scts);
// Decodes one whole record of len bytes (STX to ETX) into op (initialised
// by the caller; the body is copied into op->data).  0, -1 or -2 as the
// reader; -1 also when len is not what LEN says.
int ucp_decode(ucp_op_t *op, const void *bytes, int len);

// Reads len more bytes into buf before the deadline (restarted once the
// first bytes arrive), ending early before the byte stop, which stays in
// the stream: the bytes still missing (0 complete), or -2 when the
// connection is closed.  The engine's interruptible read has this form.
typedef int (*ucp_read_func_t)(connectorchild_t *cc, vbuf_t *buf, int len, int stop, deadline_t *deadline);
// Installs the reader of the child's connection (null: the built-in one,
// which reads the child's stream with the deadline and nothing else).
void ucp_set_reader(ucp_read_func_t reader);
// Skips input up to and including STX, reads the 14 header bytes and
// checks them.  0; -1 nothing before the deadline or a header cut short
// (by the one second a record has from its STX, or by the next STX); -2
// the connection is gone; the results of ucp_parse_header.
int ucp_read_header(connectorchild_t *cc, ucp_op_t *op, const deadline_t *deadline);
// Reads one record from the child's connection into an initialised op.  0
// a record was parsed; -1 a short header or body, an unparsable body or an
// unknown request type (the record is dropped; reading goes on at the next
// STX); -2 a corrupted header or a connection that is gone.  A record has
// one second from its STX; one whose LEN promises more than comes before
// that, or before the next STX, is cut short there, and the record behind
// it is read whole.
int ucp_read_operation(connectorchild_t *cc, ucp_op_t *op, const deadline_t *deadline);

// ---- writing ----------------------------------------------------------------------

// Encodes op->data from the record's fields (a request by its operation
// type, a response as ACK or NACK), then frames it into out (emptied
// first).  The length of out, or -1 (out unchanged) when a value holds a
// "/", NUL, STX or ETX or the record is too long for LEN.
int ucp_op_encode(ucp_op_t *op, vbuf_t *out, int is_response);
// Frames data into out (emptied first): STX, header (LEN from the data's
// length, which header->datalen takes), "/", data, checksum, ETX.  The
// length of out, or -1 (out unchanged) when LEN would exceed UCP_MAX_LEN.
int ucp_op_build_record(ucp_header_t *header, vbuf_t *out, const vbuf_t *data);
// Appends "TT/LLLLL/O/OT" (LEN = header->datalen + 16; no trailing slash).
int ucp_build_header(vbuf_t *out, const ucp_header_t *header);
// ucp_op_build_record, and the framed record at DEBUG ("buf=<...>"; never
// for a log-in request, which carries a password).
int ucp_build_record(connectorchild_t *cc, vbuf_t *out, ucp_header_t *header, const vbuf_t *data);

// The request encoders: each appends its fields to op->data.  0, or -1
// when a value holds a byte that would break the frame (op->data is then
// incomplete; ucp_op_encode empties it).
int ucp_op_encode_call_input(ucp_op_t *op);       // 01
int ucp_op_encode_call_input_supp(ucp_op_t *op);  // 03
int ucp_op_encode_msg_transfer(ucp_op_t *op);     // 30
int ucp_op_encode_mt_alert(ucp_op_t *op);         // 31
int ucp_op_encode_op5x(ucp_op_t *op);             // 51 to 58
int ucp_op_encode_bind(ucp_op_t *op);             // 60
// ADC, OADC, AC; MT (when >= 0), NB (with_nb, when >= 0, four digits), MSG.
int ucp_op_encode_addresses(ucp_op_t *op);
int ucp_op_encode_message(ucp_op_t *op, int with_nb);
// The data of an ACK of op's operation: "A/" or "A//", for 01, 03, 30, 51
// and 52 "ADC:SCTS", then "/".  destaddr and scts may be null (empty).
// 0, or -1 (out unchanged) when one of them holds a framing byte.
int ucp_append_ack(vbuf_t *out, const ucp_op_t *op, const vbuf_t *destaddr, const vbuf_t *scts);
// Turns a response record into a NACK with error code ec and SM text sm
// (none for null); the _int form writes n in decimal as SM.
void ucp_set_response_error(ucp_op_t *op, int ec, const char *sm);
void ucp_set_response_error_int(ucp_op_t *op, int ec, int n);

// ---- the PDU log --------------------------------------------------------------------

// The three texts of a PDU log line, each appended to its buffer: the
// operation ("51 (SUBMIT_SHORT_MESSAGE_RESP)"), the transaction
// ("trn:7 ACK:A") and the fields ("datalen:27 ADC:0612345 ...").
// Passwords (PWD, NPWD) are written as "*".
void ucp_pdudump_format(const ucp_op_t *op, vbuf_t *optext, vbuf_t *trntext, vbuf_t *fieldtext);
// Writes the child's PDU log line (mask bit 0x1) and pdulog row (0x2) as
// the connector's PDU-logging mask asks.  incoming: "Read", else "Write".
void ucp_pdudump(connectorchild_t *cc, const ucp_op_t *op, int incoming);
// One item " NAME:value" when value > limit.
void ucp_pdudump_int(vbuf_t *out, int value, int key, int limit);
// One item for a non-empty text, in hexadecimal with flag ZRP_FLAG_HEX or
// for a field without a name.
void ucp_pdudump_vbuf(vbuf_t *out, const vbuf_t *value, int key, int flag);

#ifdef __cplusplus
}
#endif
