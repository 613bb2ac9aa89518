// OIS operations: the record every OIS path works on (ois_op_t), its
// encoding, its decoding from bytes, the reading of one operation from a
// connector child's connection, the text coding of deliveries and the PDU
// log line.
//
// OIS is binary.  Every operation is a 10-byte header, all numbers
// little-endian,
//   trn (4) | result flag (1: 0 request, 1 response) | operation (1) |
//   zero (2) | datalen (2)
// followed by datalen body bytes.  Requests and responses are told apart
// by the flag; everything dispatches by the combined code
// operation + 100 x flag (SUBMITSM 0, SUBMITSM_RESP 100, ...).
//
// Design.  Every parameter is described once, in one constant table
// (number, log name, where a read value goes, which member an encoder
// takes it from), and every operation body once, as a parameter table
// (ois_param_t: key, value type, size), in wire order.  The reader walks
// the table of the operation it got; the encoders walk the same tables,
// so what is written reads back field for field.  The PDU log's items come
// from the parameter table too.
//
// Value types: 1 text (size n > 0 exactly n bytes; -1 as many bytes as the
// integer read just before, and when that was 0 up to a NUL byte, which is
// consumed and not kept), 2 integer of 1, 2 or 4 bytes, 3 address (length
// byte L = characters + 2, TON byte with bit 7 set, NPI byte, L - 2
// characters), 4 validity period (VPTYPE; 1: 14 characters of VPABS, 2:
// one VPREL byte), 5 result block (RESULT; when 0: SMSCREFNO in 4 bytes
// and 14 characters of ACCEPTTIME).
//
// Limits.  Every value is read within the body: a length that would reach
// past it, an address length below 2 or a fixed-size field cut short
// fails the operation (-1) without reading a byte beyond the body.  A
// body is at most 65535 bytes (the width of datalen); the encoder refuses
// an operation whose body would not fit, a text of more than 255 bytes
// behind a one-byte length and an address of more than 253 characters.
//
// Purity.  ois_decode, the parse, encode, text-coding and dump-format
// functions touch no socket and no lock.  ois_read_operation is the only
// I/O: it reads one operation from the child's stream under a deadline;
// ois_pdudump writes the PDU log line.
//
// Callers: the OIS session (reading, dispatch, answers, log-in) and the
// message paths (drivers/ois_msg), the fuzz harness and the benchmark.
//
// Thread-safety: records belong to one thread at a time; the tables are
// read-only.  The reader hook (ois_set_reader) is set by every OIS
// connector's set-up (always to the same reader) and read atomically.
//
// Lifecycle: ois_op_init (over a caller's buffer, usually on the stack),
// then ois_op_clear.
//
// Failure: readers return 0, -1 (a short header or body, a body that does
// not fit its table, nothing before the deadline) or -2 (the connection is
// gone); encoders return -1 for an operation that cannot be put on the
// wire and leave the output as it was.
//
// Secrets: the PDU log writes PASSWORD as "*", and the bytes of a log-in
// are never written to a debug line.
#pragma once

#include <stdint.h>
#include <time.h>

#include "base/oqathread.h"
#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- wire constants -----------------------------------------------------------

#define OIS_HEADER_SIZE 10
// The largest body datalen can announce.
#define OIS_MAX_DATALEN 65535
// Inline sizes: a read operation, a response or outgoing operation, the
// text being escaped.
#define OIS_READ_BUFSIZE 4096
#define OIS_OP_BUFSIZE 256
#define OIS_TEXT_BUFSIZE 1024

// Combined codes (operation + 100 for a response).
#define OIS_SUBMITSM 0
#define OIS_DELETESM 1
#define OIS_REPLACESM 2
#define OIS_DELETEALLSM 3
#define OIS_STATUSREPORT 4
#define OIS_ENQUIRESM 5
#define OIS_CANCELSTATUSREPORT 6
#define OIS_ALERTREQUEST 7
#define OIS_ALERTSME 8
#define OIS_DELIVERSM 9
#define OIS_GETSUBINFO 10
#define OIS_RETRIEVEREQUEST 11
#define OIS_LOGIN 13
#define OIS_UPDATESM 14
#define OIS_EXTSUBMITSM 15
#define OIS_EXTSTATUSREPORT 16
#define OIS_RESP 100
#define OIS_SUBMITSM_RESP (OIS_RESP + OIS_SUBMITSM)
#define OIS_DELIVERSM_RESP (OIS_RESP + OIS_DELIVERSM)
#define OIS_LOGIN_RESP (OIS_RESP + OIS_LOGIN)
#define OIS_EXTSUBMITSM_RESP (OIS_RESP + OIS_EXTSUBMITSM)
// zav_op of a header whose flag and operation make no known code.
#define OIS_ZAV_OP_UNKNOWN (-2)

// Parameter numbers (the keys of `oh` and the names of the PDU log); 0
// keeps the length bytes.
#define OIS_FIELD_LENGTH 0
#define OIS_FIELD_ACCEPTTIME 1
#define OIS_FIELD_ADDITIONALINFO 2
#define OIS_FIELD_ASRREFNO 3
#define OIS_FIELD_AVAILABLEFLAG 4
#define OIS_FIELD_COMPLETIONTIME 5
#define OIS_FIELD_DCS 6
#define OIS_FIELD_DEFDELTIME 7
#define OIS_FIELD_DELFAILREASON 8
#define OIS_FIELD_DESTADDR 9
#define OIS_FIELD_DESTADDRLEN 10
#define OIS_FIELD_DUPMSGBEHAVIOR 11
#define OIS_FIELD_ENQUIRYTYPE2 12
#define OIS_FIELD_EXPIRYTIME 13
#define OIS_FIELD_INTERMEDIATETIME 14
#define OIS_FIELD_INVOKETIME 15
#define OIS_FIELD_LASTRESADDR 16
#define OIS_FIELD_LASTRESADDRLEN 17
#define OIS_FIELD_LASTRESPID 18
#define OIS_FIELD_MSISDN 19
#define OIS_FIELD_MSISDNLEN 20
#define OIS_FIELD_NOTIFICATIONADDR 21
#define OIS_FIELD_NOTIFICATIONADDRLEN 22
#define OIS_FIELD_NOTIFICATIONPID 23
#define OIS_FIELD_OPTIONALFIELDIND 24
#define OIS_FIELD_ORIGADDR 25
#define OIS_FIELD_ORIGADDRLEN 26
#define OIS_FIELD_PRIORITY 27
#define OIS_FIELD_PROTOCOLID 28
#define OIS_FIELD_RECEIVEREADYFLAG 29
#define OIS_FIELD_RESULT 30
#define OIS_FIELD_RETRIEVEORDER 31
#define OIS_FIELD_SMREFTYPE 32
#define OIS_FIELD_SMRESULTADDITIONALINFO 33
#define OIS_FIELD_SMRESULTDCS 34
#define OIS_FIELD_SMRESULTPID 35
#define OIS_FIELD_SMRESULTUD 36
#define OIS_FIELD_SMRESULTUDL 37
#define OIS_FIELD_SMSOURCE 38
#define OIS_FIELD_SMSTATUS 39
#define OIS_FIELD_SMTEXT 40
#define OIS_FIELD_SMTEXTSIZEO 41
#define OIS_FIELD_SMTEXTSIZEC 42
#define OIS_FIELD_SMEREFNO 43
#define OIS_FIELD_SMERESULT 44
#define OIS_FIELD_SMSCREFNO 45
#define OIS_FIELD_SRDESTADDR 46
#define OIS_FIELD_SRDESTADDRLEN 47
#define OIS_FIELD_SROPTIONALFIELDIND 48
#define OIS_FIELD_STATUSREPORTOVERRIDE 49
#define OIS_FIELD_STATUSREPORTREQ 50
#define OIS_FIELD_SUBLOGICALSMENUMBER 51
#define OIS_FIELD_SUBMISSIONOPTIONS 52
#define OIS_FIELD_UPDATEDFIELDLIST 53
#define OIS_FIELD_VPABS 54
#define OIS_FIELD_VPREL 55
#define OIS_FIELD_VPTYPE 56
#define OIS_FIELD_USERNAME 57
#define OIS_FIELD_PASSWORD 58
#define OIS_FIELD_IMSI 59
#define OIS_FIELD_MSCID 60
#define OIS_FIELD_MSCTONNPI 61
#define OIS_FIELD_SGSNID 62
#define OIS_FIELD_SGSNTONNPI 63
#define OIS_FIELD_SMLENGTH 64
#define OIS_FIELD_ORIGADDRTON 65
#define OIS_FIELD_ORIGADDRNPI 66
#define OIS_FIELD_DESTADDRTON 67
#define OIS_FIELD_DESTADDRNPI 68

// Value types of a parameter table entry.
#define OIS_TYPE_TEXT 1
#define OIS_TYPE_INT 2
#define OIS_TYPE_ADDRESS 3
#define OIS_TYPE_VP 4
#define OIS_TYPE_RESULT 5

// Sizes on the wire: a user name is cut to 16 bytes, a password is six,
// a time fourteen characters.
#define OIS_USERNAME_MAX 16
#define OIS_PASSWORD_SIZE 6
#define OIS_TIME_SIZE 14
// Address characters the session sends at most.
#define OIS_ADDRESS_MAX 18

// ---- records ----------------------------------------------------------------------

typedef struct ois_header_t {
    unsigned char result;     // the flag: 0 request, 1 response
    unsigned char operation;
    int8_t zav_op;            // operation + 100 x result; -1 not yet computed
    uint16_t datalen;
    uint32_t trn;
} ois_header_t;

// One decoded or to-be-encoded operation.  Numbers marked "-1" start at -1
// ("absent"), the others at 0; texts start empty.
typedef struct ois_op_t {
    ois_header_t header;
    int16_t additional_info;         // -1
    uint8_t dcs;
    int16_t dest_addr_ton;           // -1
    int16_t dest_addr_npi;           // -1
    uint8_t dup_msg_behavior;
    int16_t orig_addr_ton;           // -1
    int16_t orig_addr_npi;           // -1
    int32_t optional_field_ind;      // -1
    int8_t priority;                 // -1
    int16_t protocol_id;             // -1
    int8_t result;                   // -1; the RESULT parameter
    int16_t sm_text_size_c;          // -1
    uint32_t smsc_ref_no;
    uint32_t sme_ref_no;
    int16_t status_report_request;   // -1
    int32_t sub_logical_sme_number;  // -1
    int16_t submission_options;      // -1
    uint8_t vp_relative;
    time_t vp_ts;
    uint8_t vp_type;
    // Every parameter read without a member, by number (0: the length
    // bytes).
    zrp_oh_t oh;
    vbuf_t accept_time;
    vbuf_t data;  // the raw body when reading, the encoded body when writing
    vbuf_t invoke_time;
    vbuf_t msisdn;
    vbuf_t orig_addr;
    vbuf_t username;
    vbuf_t password;
    vbuf_t sm_text;
} ois_op_t;

// One entry of an operation's parameter table; a table ends with key -1.
typedef struct ois_param_t {
    int key;
    int valuetype;  // OIS_TYPE_*
    int size;
} ois_param_t;

extern const ois_param_t ois_login_params[];        // LOGIN (13)
extern const ois_param_t ois_login_resp_params[];   // LOGIN_RESP (113)
extern const ois_param_t ois_submit_params[];       // SUBMITSM (0)
extern const ois_param_t ois_extsubmit_params[];    // EXTSUBMITSM (15), written only
extern const ois_param_t ois_submit_resp_params[];  // SUBMITSM_RESP (100), EXTSUBMITSM_RESP (115)
extern const ois_param_t ois_deliver_params[];      // DELIVERSM (9)
extern const ois_param_t ois_deliver_resp_params[]; // DELIVERSM_RESP (109)

// ---- record life ------------------------------------------------------------------

// Sets every field to its initial value and makes `data` borrow the
// caller's buffer of datasize bytes (null and 0: an ordinary buffer).
void ois_op_init(ois_op_t *op, char *databuf, int datasize);
// Frees the options and every buffer; initialise again before reuse.
void ois_op_clear(ois_op_t *op);

// ---- names ------------------------------------------------------------------------

// Log name of a combined code ("SUBMITSM", "LOGIN_RESP"); "UNKNOWN" for
// any other value.
const char *ois_opname(int zav_op);
// Log name of a parameter number; null for a number without one.
const char *ois_fieldname(int field);
// Parameters whose option values the PDU log prints in hexadecimal; ended
// by -1.
extern const int ois_binaryfields[];
// The combined code of a flag and an operation; OIS_ZAV_OP_UNKNOWN for a
// pair that makes none (a flag above 1, an operation above 99, a
// response code beyond the 8 signed bits it is kept in).
int ois_zav_op(int result, int operation);

// ---- reading ----------------------------------------------------------------------

// Decodes the 10 header bytes into op->header (zav_op computed).  cc may
// be null; it names the DEBUG line.
void ois_parse_header(connectorchild_t *cc, const unsigned char *buf, ois_op_t *op);
// Parses the body held in op->data by the table of op's combined code: 0
// submit, 9 deliver, 13 login, 113 login response, 115 submit response;
// 100 and 109 the submit and deliver response tables only when the body
// is not empty; 15 and every other code parse nothing.  0 or -1.
int ois_parse_data(connectorchild_t *cc, ois_op_t *op);
// Walks a table over the bytes from *ptr (moved on) to end.  0 at the
// table's end; -1 at the first value that does not fit.
int ois_parse_params(connectorchild_t *cc, ois_op_t *op, const unsigned char **ptr, const unsigned char *end,
                     const ois_param_t *params);
// One value of a table entry at *ptr; *last holds the last integer read
// (the length of a following text of size -1) and is updated.  0 or -1.
int ois_get_field(connectorchild_t *cc, ois_op_t *op, const unsigned char **ptr, const unsigned char *end,
                  const ois_param_t *param, int64_t *last);
// Decodes one whole operation of len bytes (header and body) into an
// initialised op (the body is copied into op->data).  0, or -1 for a
// length other than the header's or a body that does not parse.
int ois_decode(ois_op_t *op, const void *bytes, int len);

// Reads len more bytes into buf before the deadline (restarted once the
// first bytes arrive): the bytes still missing (0 complete), or -2 when the
// connection is closed.  The engine's interruptible read has this form.
typedef int (*ois_read_func_t)(connectorchild_t *cc, vbuf_t *buf, int len, deadline_t *deadline);
// Installs the reader of the child's connection (null: the built-in one).
void ois_set_reader(ois_read_func_t reader);
// Reads one operation from the child's connection into an initialised op:
// the header (within the deadline), then datalen body bytes, then the
// parse.  0; -1 nothing before the deadline, a short header or body (the
// next read takes the next 10 bytes as a header) or a body that does not
// fit its table; -2 the connection is gone.
int ois_read_operation(connectorchild_t *cc, ois_op_t *op, const deadline_t *deadline);

// ---- writing ----------------------------------------------------------------------

// Writes header and body of op into out (emptied first; op->data gets the
// body and header.datalen its length; zav_op is computed when -1).  Codes
// without a body table (and LOGIN_RESP without RESULT) get an empty body.  The
// length of out, or -1 (out unchanged, op->data empty) when a value does
// not fit its field or the body exceeds 65535 bytes.
int ois_encode_pdu(ois_op_t *op, vbuf_t *out);
// The bodies by combined code, appended to op->data; 0 or -1.
int ois_encode_submit(ois_op_t *op);
int ois_encode_extsubmit(ois_op_t *op);
int ois_encode_deliver(ois_op_t *op);
int ois_encode_login(ois_op_t *op);
int ois_encode_submit_resp(ois_op_t *op);
int ois_encode_deliver_resp(ois_op_t *op);
int ois_encode_login_resp(ois_op_t *op);
// Walks a table, taking every value from op.  0 or -1.
int ois_encode_params(ois_op_t *op, const ois_param_t *params, vbuf_t *out);
// The low byte; the low two and four bytes, least significant first.
void ois_encode_int8(vbuf_t *out, int64_t value);
void ois_encode_int16(vbuf_t *out, int64_t value);
void ois_encode_int32(vbuf_t *out, int64_t value);
// L, the TON byte (bit 7 and the TON in bits 4-6; 0 for a TON below 0),
// the NPI byte (0 for an NPI below 0), the characters.  0, or -1 (nothing
// written) for more than 253 characters.
int ois_encode_address(vbuf_t *out, const vbuf_t *address, int ton, int npi);

// ---- text coding of deliveries -------------------------------------------------------

// Appends the escaped form of len bytes: 0-31 as "^" and the byte + 64,
// backslash, caret, grave accent and tilde after a backslash, 127 as "^~",
// 128-159 as "~" and the byte - 64, 160-254 as "`" and the byte - 128, 255
// as "~~".  Every escaped byte is 7-bit.  Returns the bytes appended.
int ois_encode_message(vbuf_t *out, const void *bytes, int len);
// Appends the bytes an escaped text stands for; an escape character at the
// very end ends the text.  Returns the bytes appended.
int ois_decode_message(vbuf_t *out, const void *text, int len);
// Packs len 7-bit values into septets, appended to out; the octets
// appended.
int ois_pack_septets(vbuf_t *out, const void *text, int len);
// Unpacks at most count septets from len octets (never more than the
// octets hold), appended to out; the septets appended.
int ois_unpack_septets(vbuf_t *out, const void *octets, int len, int count);

// ---- the PDU log --------------------------------------------------------------------

// The two texts of a PDU log line, appended to their buffers: the
// operation ("13 (LOGIN)") and the items ("datalen:11 USERNAME:user
// PASSWORD:*").  SMTEXT and parameters without a name are written in
// hexadecimal, other texts as log_safe (base/log.h) shows a peer's text.
void ois_pdudump_format(const ois_op_t *op, vbuf_t *optext, vbuf_t *items);
// Writes the child's PDU log line (mask bit 0x1) and pdulog row (0x2) as
// the connector's PDU-logging mask asks.  incoming: "Read", else "Write".
void ois_pdudump(connectorchild_t *cc, const ois_op_t *op, int incoming);

#ifdef __cplusplus
}
#endif
