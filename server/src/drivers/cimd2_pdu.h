// CIMD2 and SMSCI operations: the one record every CIMD2 path works on
// (cimd2_op_t), its two framings, its decoding from bytes, the reading of
// one operation from a connector child's connection, the PDU log line, and
// the CIMD2 character set of message text.
//
// A CIMD2 frame on the wire is
//   STX "OO:TTT" TAB { "PPP:" value TAB } CC ETX
// OO the operation code (two digits), TTT the packet number (three
// digits), PPP a parameter number (three digits), CC two upper-case
// hexadecimal digits of the byte sum (modulo 256) from STX to the last TAB.
// An SMSCI frame (a connector's subprotocol 4) is
//   "<" op ":" trn TAB { "PPP:" value TAB } CR LF
// with undecorated numbers and no checksum.  Every other rule holds for
// both.
//
// Design.  Every parameter is described once, in one constant table
// (number, log name, the record's member, whether the value is a secret);
// every operation once, with the parameters its encoder writes and how.
// Names, the encoders, the reader's placement of values and the PDU log's
// items are driven from those tables.  A parameter without a member of its
// own is kept as an option of the record's `oh` under its number.
//
// Callers: the CIMD2 session and message paths (drivers/cimd2_session,
// drivers/cimd2_msg), the fuzz harness and the benchmark.
//
// Purity.  cimd2_decode, the parse, field and encode functions and the
// character-set conversions touch no socket, no log and no lock (the parse
// functions log only when given a child).  cimd2_read_operation is the only
// I/O; cimd2_pdudump writes the PDU log line.
//
// Limits.  A frame is at most CIMD2_MAX_FRAME bytes between its start byte
// and its end byte; a longer one is dropped and reading starts again at the
// next start byte.  A parameter number above 999 fails the frame.  The
// received checksum is not verified: peers that get it wrong are still
// served.  The encoder refuses a value holding a byte that would break the
// frame (NUL, STX, ETX or TAB; for SMSCI also CR and LF).
//
// Thread-safety: records belong to one thread at a time; the tables are
// read-only.
//
// Lifecycle: cimd2_op_init (over a caller's buffer, usually on the stack),
// then cimd2_op_clear.
//
// Failure: readers return 0, -1 (nothing before the deadline, a frame that
// does not parse or is too long: it is dropped) or -2 (the connection is
// gone); encoders return -1 and leave the output as it was.
//
// Secrets: the PDU log writes PASSWORD as "*".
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

#define CIMD2_STX 0x02
#define CIMD2_ETX 0x03
#define CIMD2_TAB 0x09
#define SMSCI_START '<'
// The subprotocol of a connector that speaks SMSCI.
#define CIMD2_SUBPROTOCOL_SMSCI 4
// Bytes between the start byte and the end byte of one frame, at most.
#define CIMD2_MAX_FRAME (64 * 1024)
// Inline sizes of the records: a read operation, a response, an outgoing
// operation; the value being parsed.
#define CIMD2_READ_BUFSIZE 4096
#define CIMD2_RESP_BUFSIZE 1024
#define CIMD2_OUT_BUFSIZE 256

// Operation codes.  A response is its request plus 50; every code above 49
// is a response.
// Any int is a valid value (peers send codes the table does not know).
typedef enum cimd2_op_no_t : int {
    CIMD2_OP_LOGIN = 1,
    CIMD2_OP_LOGOUT = 2,
    CIMD2_OP_SUBMIT_MESSAGE = 3,
    CIMD2_OP_ENQUIRE_MESSAGE_STATUS = 4,
    CIMD2_OP_DELIVERY_REQUEST = 5,
    CIMD2_OP_CANCEL_MESSAGE = 6,
    CIMD2_OP_SET = 8,
    CIMD2_OP_GET = 9,
    CIMD2_OP_DELIVER_MESSAGE = 20,
    CIMD2_OP_DELIVER_STATUS_REPORT = 23,
    CIMD2_OP_ALIVE = 40,
    CIMD2_OP_LOGIN_RESP = 51,
    CIMD2_OP_LOGOUT_RESP = 52,
    CIMD2_OP_SUBMIT_MESSAGE_RESP = 53,
    CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP = 54,
    CIMD2_OP_DELIVERY_REQUEST_RESP = 55,
    CIMD2_OP_CANCEL_MESSAGE_RESP = 56,
    CIMD2_OP_SET_RESP = 58,
    CIMD2_OP_GET_RESP = 59,
    CIMD2_OP_DELIVER_MESSAGE_RESP = 70,
    CIMD2_OP_DELIVER_STATUS_REPORT_RESPONSE = 73,
    CIMD2_OP_ALIVE_RESPONSE = 90,
    CIMD2_OP_GENERAL_ERROR_RESPONSE = 98,
    CIMD2_OP_NACK = 99,
} cimd2_op_no_t;

// Parameter numbers.
typedef enum cimd2_field_no_t : int {
    CIMD2_FIELD_USERIDENTITY = 10,
    CIMD2_FIELD_PASSWORD = 11,
    CIMD2_FIELD_DESTADDR = 21,
    CIMD2_FIELD_ORIGADDR = 23,
    CIMD2_FIELD_ORIGADDRALPHANUM = 27,
    CIMD2_FIELD_ORIGVISITEDMSCADDR = 28,
    CIMD2_FIELD_DCS = 30,
    CIMD2_FIELD_UDH = 32,
    CIMD2_FIELD_USERDATA = 33,
    CIMD2_FIELD_USERDATABINARY = 34,
    CIMD2_FIELD_TRANSPORTTYPE = 41,
    CIMD2_FIELD_MSGTYPE = 42,
    CIMD2_FIELD_MMS = 44,
    CIMD2_FIELD_OPERATIONTIMER = 45,
    CIMD2_FIELD_VPREL = 50,
    CIMD2_FIELD_VPABS = 51,
    CIMD2_FIELD_PROTOCOLID = 52,
    CIMD2_FIELD_DELTIMEREL = 53,
    CIMD2_FIELD_DELTIMEABS = 54,
    CIMD2_FIELD_REPLYPATH = 55,
    CIMD2_FIELD_STATUSREPORTREQ = 56,
    CIMD2_FIELD_CANCELENABLED = 58,
    CIMD2_FIELD_CANCELMODE = 59,
    CIMD2_FIELD_SCTS = 60,
    CIMD2_FIELD_STATUSCODE = 61,
    CIMD2_FIELD_STATUSERRORCODE = 62,
    CIMD2_FIELD_DISCHARGETIME = 63,
    CIMD2_FIELD_TARIFFCLASS = 64,
    CIMD2_FIELD_SERVICEDESCRIPTION = 65,
    CIMD2_FIELD_MESSAGECOUNT = 66,
    CIMD2_FIELD_PRIORITY = 67,
    CIMD2_FIELD_DLRMODE = 68,
    CIMD2_FIELD_GETPARAMETER = 500,
    CIMD2_FIELD_MCTIME = 501,
    CIMD2_FIELD_ERRORCODE = 900,
    CIMD2_FIELD_ERRORTEXT = 901,
} cimd2_field_no_t;

// The states of the parameter walk (cimd2_parse_data).
typedef enum cimd2_parse_state_t {
    STATE_READ_KEY = 0,
    STATE_READ_VALUE = 1,
    STATE_READ_CHECKSUM = 2,
} cimd2_parse_state_t;

// ---- records ----------------------------------------------------------------------

typedef struct cimd2_header_t {
    int trn;                  // packet number
    cimd2_op_no_t operation;  // operation code
} cimd2_header_t;

// One decoded or to-be-encoded operation.  Integer members start at -1
// ("absent") except field_dcs, field_messagecount, field_priority,
// field_replypath and field_status_report_req (0); texts start empty.
typedef struct cimd2_op_t {
    cimd2_header_t header;
    zrp_oh_t oh;  // parameters without a member, keyed by parameter number
    int field_cancelmode;
    int field_dcs;
    int field_deltimerel;
    int field_dlrmode;
    int field_errorcode;
    int field_messagecount;
    int field_priority;
    int field_protocolid;
    int field_replypath;
    int field_service_description;
    int field_statuscode;
    int field_statuserrorcode;
    int field_status_report_req;
    int field_tariff_class;
    int field_vprel;
    vbuf_t field_deltimeabs;
    vbuf_t field_destaddr;
    vbuf_t field_dischargetime;
    vbuf_t field_errortext;
    vbuf_t field_origaddr;
    vbuf_t field_origaddr_alphanum;
    vbuf_t field_password;
    vbuf_t field_scts;
    vbuf_t field_udh;              // hexadecimal digits
    vbuf_t field_userdata;
    vbuf_t field_userdata_binary;  // hexadecimal digits
    vbuf_t field_useridentity;
    vbuf_t field_vpabs;
    // The raw frame body as read (over the caller's storage).
    vbuf_t data;
} cimd2_op_t;

// An operation being built for sending: the record and the message part it
// carries (null for operations without a message).
typedef struct cimd2_build_arg_t {
    cimd2_op_t op;
    qepdu_t *qepdu;
} cimd2_build_arg_t;
// A builder: fills the record; 0 to send it, anything else stops the send
// and is returned to the caller.
typedef int (*cimd2_build_op_t)(connectorthread_t *ct, cimd2_build_arg_t *arg);

// ---- record life ------------------------------------------------------------------

// Clears the record and makes `data` borrow the caller's buffer of size
// bytes (null or 0: an ordinary buffer).  The caller keeps buf alive while
// the record uses it.
void cimd2_op_init(cimd2_op_t *op, char *buf, int size);
// Frees the options and every text buffer; the record must be initialised
// again before reuse.
void cimd2_op_clear(cimd2_op_t *op);

// ---- names and status maps ------------------------------------------------------

// "LOGIN", ...; "UNKNOWN" for any other code.
const char *cimd2_opname(int operation);
// "DESTADDR", ...; null for any other number.
const char *cimd2_fieldname(int field);
// Parameter numbers whose options the PDU log shows in hexadecimal; ended
// by -1.
extern const int cimd2_binaryfields[];
// Gateway status (zrp_status_t) to CIMD2 status code and back.
int cimd2_statusfromzrp(int status);
int cimd2_statustozrp(int code);

// ---- the CIMD2 character set ------------------------------------------------------

// Appends GSM default-alphabet text (one code per byte, 0x1B before an
// extension code) in the CIMD2 character set: printable ASCII that means
// the same in both as it is, every other code as "_" and two characters
// (an extension code as "_XX" and the code's own form).  No byte below
// 0x20 but LF and CR is written.  The number of bytes appended.
int cimd2_gsm_to_text(const char *gsm, int len, vbuf_t *out);
// Appends CIMD2 text as GSM codes: the "_" combinations, "@" and "$", the
// ASCII characters only the GSM extension table has (as 0x1B and the
// code); an unknown combination gives the GSM underscore and goes on after
// it, a byte without a GSM meaning gives "?".  The number of bytes
// appended.
int cimd2_text_to_gsm(const char *text, int len, vbuf_t *out);

// ---- reading ----------------------------------------------------------------------

// The header bytes (after the start byte, without the separator after the
// packet number for SMSCI) into op->header.  0; -1 for too few bytes (2, or
// 5 for CIMD2) or, for CIMD2, an operation or packet number that is not
// made of decimal digits.  cc may be null (it only names the log line).
int cimd2_parse_header(connectorchild_t *cc, const char *buf, int len, cimd2_op_t *op, int subprotocol);
// Walks op->data (the body after the header, without the end byte) and
// places every parameter (cimd2_set_field).  0, or -1 for a parse error.
int cimd2_parse_data(connectorchild_t *cc, cimd2_op_t *op, int subprotocol);
// Puts one parameter where the table says: an integer member takes the
// decimal value (0 without digits), a text member is replaced, anything
// else is appended to op->oh.
void cimd2_set_field(cimd2_op_t *op, int number, const char *value, int len);
// Decodes one whole frame (start byte to end byte; for SMSCI the CR, an LF
// after it allowed) into an initialised op (the body is copied into
// op->data).  0, or -1.
int cimd2_decode(cimd2_op_t *op, const void *bytes, int len, int subprotocol);

// Skips input to the start byte, reads the frame up to its end byte and
// parses the header (the body stays in op->data).  0; -1 a frame cut short,
// too long or with a header that does not parse; -2 the connection is gone;
// -1 also when nothing arrived before the deadline.
int cimd2_read_header(connectorchild_t *cc, cimd2_op_t *op, const deadline_t *deadline);
// The body in op->data parsed (cimd2_parse_data).
int cimd2_read_data(connectorchild_t *cc, cimd2_op_t *op);
// Reads one frame from the child's connection into an initialised op, in
// the framing of the child's connector.  0, -1 (the frame is dropped;
// reading goes on at the next start byte) or -2.
int cimd2_read_operation(connectorchild_t *cc, cimd2_op_t *op, const deadline_t *deadline);

// ---- writing ----------------------------------------------------------------------

// Parameter writers: number (three digits), ":", value, TAB.
// cimd2_add_field2 writes nothing for null data or a length of 0.
void cimd2_add_field2(vbuf_t *out, int number, const char *data, int len);
void cimd2_add_field_vbuf(vbuf_t *out, int number, const vbuf_t *value);
void cimd2_add_fieldint(vbuf_t *out, int number, int value);
// Only when value > threshold.
void cimd2_add_fieldint_above(vbuf_t *out, int number, int value, int threshold);
// The value's bytes as upper-case hexadecimal digits.
void cimd2_add_hexfield(vbuf_t *out, int number, const char *data, int len);

// The parameters of each operation, appended to out in their order.  0, or
// -1 when a value holds a byte that would break the frame.
int cimd2_encode_login(const cimd2_op_t *op, vbuf_t *out, int subprotocol);
int cimd2_encode_submit_message(const cimd2_op_t *op, vbuf_t *out, int subprotocol);
int cimd2_encode_enquire(const cimd2_op_t *op, vbuf_t *out, int subprotocol);
int cimd2_encode_delivery_request(const cimd2_op_t *op, vbuf_t *out, int subprotocol);
int cimd2_encode_cancel_message(const cimd2_op_t *op, vbuf_t *out, int subprotocol);
int cimd2_encode_deliver_message(const cimd2_op_t *op, vbuf_t *out, int subprotocol);
int cimd2_encode_deliver_dlr(const cimd2_op_t *op, vbuf_t *out, int subprotocol);
int cimd2_encode_login_resp(const cimd2_op_t *op, vbuf_t *out, int subprotocol);
int cimd2_encode_submit_message_resp(const cimd2_op_t *op, vbuf_t *out, int subprotocol);
int cimd2_encode_enquire_resp(const cimd2_op_t *op, vbuf_t *out, int subprotocol);
int cimd2_encode_delivery_request_resp(const cimd2_op_t *op, vbuf_t *out, int subprotocol);
int cimd2_encode_cancel_message_resp(const cimd2_op_t *op, vbuf_t *out, int subprotocol);
int cimd2_encode_deliver_message_resp(const cimd2_op_t *op, vbuf_t *out, int subprotocol);
// Appends the whole frame of op to out in the framing subprotocol selects
// (CIMD2_SUBPROTOCOL_SMSCI, anything else CIMD2).  The frame's length, or
// -1 with out as it was when a value cannot be framed.
int cimd2_encode_pdu(cimd2_op_t *op, vbuf_t *out, int subprotocol);

// ---- the PDU log --------------------------------------------------------------------

// The three texts of a PDU log line, each appended to its buffer: the
// operation ("3 (SUBMIT_MESSAGE)"), the packet ("trn:3", with
// " ERRORCODE:n" when the error code is 0 or more) and the items
// ("DCS:0 DESTADDR:123 ..." separated by single spaces, nothing before the
// first).  PASSWORD is written as "*".
void cimd2_pdudump_format(const cimd2_op_t *op, vbuf_t *optext, vbuf_t *trntext, vbuf_t *items);
// Writes the child's PDU log line (mask bit 0x1) and pdulog row (0x2) as
// the connector's PDU-logging mask asks.  incoming: 1 "Read", 0 "Write".
void cimd2_pdudump(connectorchild_t *cc, const cimd2_op_t *op, int incoming);
// One item " NAME:value" for an integer above limit.
void cimd2_pdudump_int(vbuf_t *out, int value, int key, int limit);
// One item for a non-empty text (hexadecimal with ZRP_FLAG_HEX).
void cimd2_pdudump_vbuf(vbuf_t *out, const vbuf_t *value, int key, int flag);

#ifdef __cplusplus
}
#endif
