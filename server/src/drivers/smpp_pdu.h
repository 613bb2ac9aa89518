// SMPP protocol data units: the one record every SMPP path works on
// (smpp_op_t), its encoding to bytes and its decoding from bytes, the
// reading of one PDU from a connector child's connection, and the PDU log
// line that the replay runner and the log analysers read back.
//
// One code path serves SMPP 3.3, 3.4 and 5.0 in both roles.  The gateway
// keeps interface versions in decimal (33, 34, 50); the wire carries them
// in SMPP's hexadecimal form (0x33, 0x34, 0x50): hex2dec and dec2hex turn
// one into the other.
//
// Design.  Every field the codec knows is described once, in one constant
// table (key, log name, TLV value form, the record's slot); every command
// once, with its body layout, whether optional parameters (TLVs) may follow
// and which TLVs its encoder adds.  Decoding, encoding, the field names of
// the PDU log and the list of fields logged in hexadecimal are all driven
// from those tables.  Mandatory fields are keyed 0x10000 + n (SMPP_KEY_*),
// TLVs by their 16-bit tag (SMPP_TAG_*); a value whose key has no slot in
// the record is kept as an option of the record's `oh` under its key, so
// unknown TLVs survive a decode and are written back by the encoder.
//
// Callers: the SMPP session (reading, dispatch, responses), the message,
// receipt, query and proxy paths (filling and reading fields), the
// submission tool and the replay runner (encoding and reading).
//
// Purity.  smpp_decode, the parse and field functions and the encoders
// touch no socket, log or lock.  smpp_read_operation is the only I/O: it
// reads one PDU from the child's stream under a deadline and logs what goes
// wrong; smpp_pdudump2 writes the PDU log line.
//
// Limits.  A body (command_length - 16) above SMPP_MAX_DATALEN bytes, or a
// command_length below 16, is refused before anything of the body is read.
// Every field is read within the body's bytes: a C-octet string must find
// its NUL inside them, a short message its octets, a TLV its value.
//
// Thread-safety: records belong to one thread at a time; the tables are
// read-only.  The reader hook (smpp_set_reader) is set by every SMPP
// connector's set-up (always to the same reader), also while other
// sessions read; it is read and written atomically.
//
// Lifecycle: smpp_op_init (over a caller's buffer, usually on the stack),
// then smpp_op_clear; heap records end with smpp_op_free.
//
// Failure: readers return 0, -1 (nothing before the deadline, or a body
// that does not parse), -2 (connection closed or broken) or the SMPP status
// 2 for an invalid length; encoders return -1 for a record that cannot be
// put on the wire (a short message over 255 octets, a TLV value over 65535
// octets) and then leave the output buffer as it was.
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

#define SMPP_HEADER_SIZE 16
// Largest body accepted (command_length - 16).
#define SMPP_MAX_DATALEN 100000
// Inline sizes of the body buffers: a read PDU, a response or a bind.
#define SMPP_READ_BUFSIZE 4096
#define SMPP_RESP_BUFSIZE 1024

// Command identifiers; a response is its request with bit 31 set.
#define SMPP_RESP 0x80000000u
#define SMPP_GENERIC_NACK 0x80000000u
#define SMPP_BIND_RECEIVER 0x00000001u
#define SMPP_BIND_TRANSMITTER 0x00000002u
#define SMPP_QUERY_SM 0x00000003u
#define SMPP_SUBMIT_SM 0x00000004u
#define SMPP_DELIVER_SM 0x00000005u
#define SMPP_UNBIND 0x00000006u
#define SMPP_REPLACE_SM 0x00000007u
#define SMPP_CANCEL_SM 0x00000008u
#define SMPP_BIND_TRANSCEIVER 0x00000009u
#define SMPP_OUTBIND 0x0000000Bu
#define SMPP_ENQUIRE_LINK 0x00000015u
#define SMPP_SUBMIT_MULTI 0x00000021u
#define SMPP_ALERT_NOTIFICATION 0x00000102u
#define SMPP_DATA_SM 0x00000103u

// Keys of the mandatory fields (and their names in the PDU log).
#define SMPP_KEY_SYSTEMID 0x10001
#define SMPP_KEY_PASSWORD 0x10002
#define SMPP_KEY_SYSTEMTYPE 0x10003
#define SMPP_KEY_INTERFACEVERSION 0x10004
#define SMPP_KEY_ADDRTON 0x10005
#define SMPP_KEY_SOURCEADDRTON 0x10006
#define SMPP_KEY_DESTADDRTON 0x10007
#define SMPP_KEY_ESMEADDRTON 0x10008
#define SMPP_KEY_ADDRNPI 0x10009
#define SMPP_KEY_SOURCEADDRNPI 0x1000A
#define SMPP_KEY_DESTADDRNPI 0x1000B
#define SMPP_KEY_ESMEADDRNPI 0x1000C
#define SMPP_KEY_ADDRESSRANGE 0x1000D
#define SMPP_KEY_SOURCEADDR 0x1000E
#define SMPP_KEY_DESTADDR 0x1000F
#define SMPP_KEY_ESMEADDR 0x10020
#define SMPP_KEY_SERVICETYPE 0x10021
#define SMPP_KEY_ESMCLASS 0x10022
#define SMPP_KEY_PROTOCOLID 0x10023
#define SMPP_KEY_PRIORITYFLAG 0x10024
#define SMPP_KEY_SCHEDULEDELIVERYTIME 0x10025
#define SMPP_KEY_VALIDITYPERIOD 0x10026
#define SMPP_KEY_REGISTEREDDELIVERY 0x10027
#define SMPP_KEY_REPLACEIFPRESENT 0x10028
#define SMPP_KEY_DATACODING 0x10029
#define SMPP_KEY_SMDEFAULTMSGID 0x1002A
#define SMPP_KEY_SMLENGTH 0x1002B
#define SMPP_KEY_SHORTMESSAGE 0x1002C
#define SMPP_KEY_MESSAGEID 0x1002D
#define SMPP_KEY_NUMBEROFDESTS 0x1002E
#define SMPP_KEY_DESTFLAG 0x1002F
#define SMPP_KEY_NOUNSUCCESS 0x10030
#define SMPP_KEY_DLNAME 0x10031
#define SMPP_KEY_MESSAGESTATE 0x10032
#define SMPP_KEY_FINALDATE 0x10033
#define SMPP_KEY_ERRORCODE 0x10034
// Never on the wire: the readable form of a GSM-packed alphanumeric source.
#define SMPP_KEY_SOURCEADDR_READABLE 0x1001000E

// Tags of the optional parameters (TLVs) the codec knows.
#define SMPP_TAG_DEST_ADDR_SUBUNIT 0x0005
#define SMPP_TAG_DEST_NETWORK_TYPE 0x0006
#define SMPP_TAG_DEST_BEARER_TYPE 0x0007
#define SMPP_TAG_DEST_TELEMATICS_ID 0x0008
#define SMPP_TAG_SOURCE_ADDR_SUBUNIT 0x000D
#define SMPP_TAG_SOURCE_NETWORK_TYPE 0x000E
#define SMPP_TAG_SOURCE_BEARER_TYPE 0x000F
#define SMPP_TAG_SOURCE_TELEMATICS_ID 0x0010
#define SMPP_TAG_QOS_TIME_TO_LIVE 0x0017
#define SMPP_TAG_PAYLOAD_TYPE 0x0019
#define SMPP_TAG_ADDITIONAL_STATUS_INFO_TEXT 0x001D
#define SMPP_TAG_RECEIPTED_MESSAGE_ID 0x001E
#define SMPP_TAG_MS_MSG_WAIT_FACILITIES 0x0030
#define SMPP_TAG_PRIVACY_INDICATOR 0x0201
#define SMPP_TAG_SOURCE_SUBADDRESS 0x0202
#define SMPP_TAG_DEST_SUBADDRESS 0x0203
#define SMPP_TAG_USER_MESSAGE_REFERENCE 0x0204
#define SMPP_TAG_USER_RESPONSE_CODE 0x0205
#define SMPP_TAG_SOURCE_PORT 0x020A
#define SMPP_TAG_DESTINATION_PORT 0x020B
#define SMPP_TAG_SAR_MSG_REF_NUM 0x020C
#define SMPP_TAG_LANGUAGE_INDICATOR 0x020D
#define SMPP_TAG_SAR_TOTAL_SEGMENTS 0x020E
#define SMPP_TAG_SAR_SEGMENT_SEQNUM 0x020F
#define SMPP_TAG_SC_INTERFACE_VERSION 0x0210
#define SMPP_TAG_CALLBACK_NUM_PRES_IND 0x0302
#define SMPP_TAG_CALLBACK_NUM_ATAG 0x0303
#define SMPP_TAG_NUMBER_OF_MESSAGES 0x0304
#define SMPP_TAG_CALLBACK_NUM 0x0381
#define SMPP_TAG_DPF_RESULT 0x0420
#define SMPP_TAG_SET_DPF 0x0421
#define SMPP_TAG_MS_AVAILABILITY_STATUS 0x0422
#define SMPP_TAG_NETWORK_ERROR_CODE 0x0423
#define SMPP_TAG_MESSAGE_PAYLOAD 0x0424
#define SMPP_TAG_DELIVERY_FAILURE_REASON 0x0425
#define SMPP_TAG_MORE_MESSAGES_TO_SEND 0x0426
#define SMPP_TAG_MESSAGE_STATE 0x0427
#define SMPP_TAG_USSD_SERVICE_OP 0x0501
#define SMPP_TAG_BILLING_IDENTIFICATION 0x060B
#define SMPP_TAG_DISPLAY_TIME 0x1201
#define SMPP_TAG_SMS_SIGNAL 0x1203
#define SMPP_TAG_MS_VALIDITY 0x1204
#define SMPP_TAG_ALERT_ON_MESSAGE_DELIVERY 0x130C
#define SMPP_TAG_ITS_REPLY_TYPE 0x1380
#define SMPP_TAG_ITS_SESSION_INFO 0x1383

// Value types of a body layout row.
#define SMPP_VALUE_STRING 1  // C-octet string
#define SMPP_VALUE_BYTE 2    // one byte

// Bit 0 of smpp_pdudump2's qepdu_flags: leave the message text out.
#define SMPP_PDUDUMP_NOTEXT 0x1

// Decimal interface version (34) from the wire's form (0x34), and back.
static inline int hex2dec(int v) { return v / 16 * 10 + v % 16; }
static inline int dec2hex(int v) { return v / 10 * 16 + v % 10; }

// ---- records ----------------------------------------------------------------------

typedef struct smpp_header_t {
    int datalen;              // command_length - 16: the body's length
    uint32_t command_id;
    uint32_t command_status;
    int trn;                  // sequence_number
} smpp_header_t;

// One decoded or to-be-encoded PDU.  Integer fields start at -1 unless
// their comment says otherwise; text fields start empty.
typedef struct smpp_op_t {
    smpp_header_t header;
    zrp_oh_t oh;               // values without a slot, by key (see above)
    vbuf_t data;               // the body, read or being built
    int addr_ton;
    int addr_npi;
    int data_coding;
    int dest_addr_subunit;     // 0
    int destaddrnpi;
    int destaddrton;
    int destport;
    int error_code;            // 0
    int esm_class;
    int interface_version;     // wire form (0x34)
    int message_state;         // 0; the query_sm_resp field
    int message_state2;        // 0; the TLV 0x0427
    int more_messages_to_send;
    int priority_flag;         // 0
    int protocol_id;           // 0
    int qos_time_to_live;      // INT32_MIN: absent
    int registered_delivery;
    int replace_if_present;    // 0
    int sar_msg_ref_num;
    int sar_segment_seqnum;
    int sar_total_segments;
    int sc_interface_version;  // 0; wire form
    int sm_default_msg_id;     // 0
    int sm_length;
    int sourceaddrnpi;
    int sourceaddrton;
    int source_network_type;
    int sourceport;
    int user_message_reference;
    vbuf_t address_range;
    vbuf_t billing_id;
    vbuf_t destaddr;
    vbuf_t dest_sub_address;
    vbuf_t its_session_info;
    vbuf_t messageid;
    vbuf_t message_payload;
    vbuf_t network_error_code;
    vbuf_t password;
    vbuf_t receipted_message_id;
    vbuf_t schedule_delivery_time;
    vbuf_t service_type;
    vbuf_t shortmessage;
    vbuf_t source_sub_address;
    vbuf_t sourceaddr;
    vbuf_t sourceaddr_readable;
    vbuf_t system_id;
    vbuf_t system_type;
    vbuf_t validity_period;
} smpp_op_t;

// One row of a body layout: a field's key (0: read and discard; the
// encoder writes an empty string or a zero byte) and its value type.  The
// row with key -1 ends the layout; its valuetype is non-zero when TLVs may
// follow the mandatory part.  `encode` is how the encoder writes the row:
// SMPP_ENCODE_FIELD from the field's slot, SMPP_ENCODE_EMPTY an empty
// string or a zero byte whatever the record holds.
#define SMPP_ENCODE_FIELD 0
#define SMPP_ENCODE_EMPTY 1
typedef struct smpp_parse_param_t {
    int key;
    int valuetype;
    int encode;
} smpp_parse_param_t;

// ---- record life ------------------------------------------------------------------

// Sets every field to its initial value and makes `data` borrow the
// caller's buffer of datasize bytes (null and 0: an ordinary buffer).  The
// caller keeps databuf alive while the record uses it.
void smpp_op_init(smpp_op_t *op, char *databuf, int datasize);
// Frees the options, every text field and `data`; the record must be
// initialised again before reuse.
void smpp_op_clear(smpp_op_t *op);
// A heap record over an ordinary buffer; null when memory runs out.
// Released with smpp_op_free.
smpp_op_t *smpp_op_create(void);
// Clears and frees a heap record; null is ignored.
void smpp_op_free(smpp_op_t *op);
// The message text: message_payload when not empty, else shortmessage.
// The pointer stays owned by the record.
const char *smpp_op_message(const smpp_op_t *op, int *len);

// ---- names ------------------------------------------------------------------------

// Log name of a command ("SUBMIT_SM", "GENERIC_NACK"); "UNKNOWN" otherwise.
const char *smpp_opname(uint32_t command_id);
// Log name of a field key or TLV tag; null when the key has none.
const char *smpp_fieldname(int key);
// Keys whose option values the PDU log prints in hexadecimal; ended by -1.
extern const int *const smpp_binaryfields;

// ---- writing ----------------------------------------------------------------------
// Each appends to buf (or to op->data) and returns the buffer's new length.

// The 16-byte header with command_length len.
int smpp_build_header(vbuf_t *buf, const smpp_header_t *header, int len);
// How many bytes of a record the debug byte dump may show: the header
// alone for binds and outbinds, whose bodies hold the password.
int smpp_record_dump_length(uint32_t command_id, int len);
// Header with command_length = body length + 16, then the body.
int smpp_build_record(vbuf_t *buf, const smpp_header_t *header, const vbuf_t *body);
// Encodes the body by op->header.command_id into op->data (a command
// without an encoder keeps op->data as it stands), sets header.datalen and
// appends header and body to buf.  TLVs of submit_sm and deliver_sm only
// for a decimal interface_version of 34 or more.  -1 (buf unchanged) for a
// record that cannot be encoded.
int smpp_op_encode(smpp_op_t *op, vbuf_t *buf, int interface_version);
// The TLVs of a message (message_payload, ports, segmentation, ...), then
// every text option of op->oh and the integer option 0x0501.  -1 (buf
// unchanged) when a value is longer than a TLV can carry.
int smpp_op_encode_optionals(smpp_op_t *op, vbuf_t *buf);

// A C-octet string: the bytes up to len (len < 0: up to the NUL; a string
// never carries a NUL of its own, so the bytes stop at the first one) and
// a NUL.  Null or empty text: the single NUL.
int smpp_add_field_string(vbuf_t *buf, const char *text, int len);
int smpp_add_field_vbuf(vbuf_t *buf, const vbuf_t *value);
int smpp_add_field_byte(vbuf_t *buf, int v);
// n items of size 1, 2 or 4 bytes from data (host-order integers of that
// size), 2 and 4 written big-endian; null data writes n x size zero bytes.
int smpp_add_field(vbuf_t *buf, const void *data, int n, int size);
// sm_length (the length of op->shortmessage) and the octets, to op->data.
// -1 (nothing written) when the text is longer than 255 octets.
int smpp_add_shortmessage(smpp_op_t *op);
// Tag, length n x size, value; nothing at all when n x size is 0.  -1
// (nothing written) when n x size is above 65535.
int smpp_encode_optional_field(vbuf_t *buf, int tag, const void *data, int n, int size);
int smpp_encode_optional_byte(vbuf_t *buf, int tag, int value);
int smpp_encode_optional_short(vbuf_t *buf, int tag, int value);
int smpp_encode_optional_int(vbuf_t *buf, int tag, int value);
int smpp_encode_optional_vbuf(vbuf_t *buf, int tag, const vbuf_t *value);

// ---- reading ----------------------------------------------------------------------

// Decodes the 16 header bytes (datalen = command_length - 16).
void smpp_parse_header(const unsigned char *bytes, smpp_header_t *header);
// The layout of a command's body, or null when the command has none.
const smpp_parse_param_t *smpp_params(uint32_t command_id);
// Decodes one whole PDU of len bytes with TLVs read for a decimal
// interfaceversion above 33, into op (initialised by the caller; the body
// is copied into op->data).  0 decoded; -1 the body does not parse or len
// is not the header's command_length; 2 (SMPP's invalid command length)
// for a length below 16 or a body above SMPP_MAX_DATALEN, with
// header.command_id set to 0.
int smpp_decode(smpp_op_t *op, const void *bytes, int len, int interfaceversion);
// Parses op->data by op->header.command_id, TLVs only for a child whose
// interface version (decimal) is above 33 (a null child has none).  0, or
// -1 when a mandatory field does not fit the body.
int smpp_parse_data(connectorchild_t *cc, smpp_op_t *op);
// Reads the layout's fields from data (datalen bytes) into op, then the
// TLVs when the layout allows them and the child's version is above 33.
// 0, or -1 when a field does not fit.
int smpp_parse_fields(connectorchild_t *cc, const smpp_parse_param_t *table, smpp_op_t *op,
                      const unsigned char *data, int datalen);
// Reads TLVs from data up to end into op; stops early at a TLV that does
// not fit (what was read stays).  Returns the number of TLVs taken.
int smpp_get_optional_fields(connectorchild_t *cc, smpp_op_t *op, const unsigned char *data,
                             const unsigned char *end);
// Store a decoded value under its key: in its slot, else as an option.
void smpp_add_string(smpp_op_t *op, int key, const char *bytes, int len);
void smpp_add_int(smpp_op_t *op, int key, int value);

// Reads len more bytes into buf before the deadline (restarted once the
// first bytes arrive): the bytes still missing (0 complete), or -2 when the
// connection is closed.  The engine's interruptible read has this form.
typedef int (*smpp_read_func_t)(connectorchild_t *cc, vbuf_t *buf, int len, deadline_t *deadline);
// Installs the reader of the child's connection (null: the built-in one,
// which reads the child's stream with the deadline and nothing else).
void smpp_set_reader(smpp_read_func_t reader);

// Reads one PDU from the child's connection into op (initialised by the
// caller).  0 a PDU is decoded; -1 nothing arrived before the deadline or
// the body did not parse (the PDU is dropped); -2 the connection is closed
// or broken (also for a header torn off after its first bytes, and a body
// not complete within 1 s); 2 for an invalid length, with
// header.command_id set to 0 (the body is not read).
int smpp_read_operation(connectorchild_t *cc, smpp_op_t *op, const deadline_t *deadline);
// The steps of smpp_read_operation: the header (0, -1, -2 as above) and
// len bytes of body into buf (0, -2).
int smpp_read_header(connectorchild_t *cc, smpp_op_t *op, const deadline_t *deadline);
int smpp_read_data(connectorchild_t *cc, vbuf_t *buf, int len, const deadline_t *deadline);

// ---- the PDU log --------------------------------------------------------------------

// The three texts of a PDU log line, each appended to its buffer: the
// command ("0x00000004 (SUBMIT_SM)"), status and sequence number
// ("status:0 trn:7"), and the data ("datalen:43" and, with a record, its
// fields).  A password is written as "*".  status may be null.
void smpp_pdudump_format(const smpp_header_t *header, const smpp_op_t *op, int qepdu_flags,
                         vbuf_t *command, vbuf_t *status, vbuf_t *data);
// Writes the child's PDU log line and pdulog row as the connector's
// PDU-logging mask asks (connector_logpdu).  incoming:
// "Read", else "Write".  op may be null (the header alone is logged).
void smpp_pdudump(connectorchild_t *cc, const smpp_header_t *header, const smpp_op_t *op,
                  int incoming);
void smpp_pdudump2(connectorchild_t *cc, const smpp_header_t *header, const smpp_op_t *op,
                   int incoming, int qepdu_flags);
// One data item: " NAME:value" when value > limit.
void smpp_pdudump_int(vbuf_t *buf, int value, int key, int limit);
// One data item for a non-empty text (flags ZRP_FLAG_HEX: hexadecimal),
// then trailing NUL bytes are cut off the line.
void smpp_pdudump_vbuf(vbuf_t *buf, const vbuf_t *value, int key, int flags);

#ifdef __cplusplus
}
#endif
