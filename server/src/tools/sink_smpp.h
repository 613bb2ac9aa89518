// zavsink's SMPP side: a small codec of the few PDUs the simulator reads and
// writes, and the dialogue of one SMPP connection.
//
// The codec is pure (bytes in, values or bytes out).  It reads only the
// header and, for submit_sm, deliver_sm and data_sm, the service type, the
// two addresses and registered_delivery; every C string is looked for
// inside the body only.  It writes responses and the data_sm PDUs that
// carry delivery reports and address-swapped replies.  All integers are
// big-endian; the command length counts the whole PDU.
//
// The dialogue (sink_smpp_dialog) runs on the connection's thread: unbound
// until a bind, then every message gets a response with a fresh message id
// and, as the options say, a report and an address-swapped reply.  A
// query_sm is answered DELIVERED (the simulator delivers what it takes), a
// cancel_sm and a replace_sm are accepted; each is recorded ("query",
// "cancel", "replace" and the message id) and none changes anything.  Idle
// connections stay open.  A command length below 16 or above
// SINK_SMPP_MAXLEN ends the connection without a response.
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>

#include "tools/sink.h"

// Largest PDU accepted, header included.
#define SINK_SMPP_MAXLEN (64 * 1024)
#define SINK_SMPP_HEADERLEN 16

#define SINK_SMPP_BIND_RECEIVER 0x00000001u
#define SINK_SMPP_BIND_TRANSMITTER 0x00000002u
#define SINK_SMPP_QUERY_SM 0x00000003u
#define SINK_SMPP_SUBMIT_SM 0x00000004u
#define SINK_SMPP_DELIVER_SM 0x00000005u
#define SINK_SMPP_UNBIND 0x00000006u
#define SINK_SMPP_REPLACE_SM 0x00000007u
#define SINK_SMPP_CANCEL_SM 0x00000008u
#define SINK_SMPP_BIND_TRANSCEIVER 0x00000009u
#define SINK_SMPP_DATA_SM 0x00000103u
#define SINK_SMPP_RESPONSE 0x80000000u

#define SINK_SMPP_TAG_MESSAGE_PAYLOAD 0x0424
#define SINK_SMPP_TAG_HLR_NETWORK 0x1400
#define SINK_SMPP_TAG_HLR_SUBSCRIBER 0x1403

typedef struct sink_smpp_header_t {
    uint32_t datalen;        // command length minus 16
    uint32_t command_id;
    uint32_t command_status;
    uint32_t trn;            // sequence number
} sink_smpp_header_t;

// What a report, an address-swapped reply and the --record line need of a
// message.
typedef struct sink_smpp_message_t {
    std::string service_type;
    std::string source;
    std::string destination;
    int registered_delivery;
    int esm_class = 0;
    int data_coding = 0;
    std::string text; // short_message, or the message_payload TLV when that is present
} sink_smpp_message_t;

// Decodes a 16-byte header.  0, or -1 when the command length is below 16
// or above SINK_SMPP_MAXLEN.
int sink_smpp_parse_header(const unsigned char *p, sink_smpp_header_t *h);
// Reads the fields of a submit_sm, deliver_sm (after esm_class, protocol_id,
// priority_flag and the schedule and validity texts) or data_sm (right
// after esm_class).  0, or -1 when the body ends before a field does or the
// command is none of the three.  The data coding, the short message and the
// optional parameters after registered_delivery are read as far as they
// fit (a body that ends early leaves them empty).
int sink_smpp_parse_message(uint32_t command_id, const unsigned char *body, int len,
                            sink_smpp_message_t *m);
// The message_id a query_sm, replace_sm (first field) or cancel_sm (after
// the service type) refers to.  0, or -1 when the body ends before it does
// or the command is none of the three.
int sink_smpp_parse_request_id(uint32_t command_id, const unsigned char *body, int len, std::string *id);
// The body of a query_sm_resp: message_id, an empty final_date,
// message_state and error_code 0.
std::string sink_smpp_query_resp(const std::string &id, int message_state);
// Appends a PDU with the given header fields and body.
void sink_smpp_append_pdu(std::string *out, uint32_t command_id, uint32_t status, uint32_t seq,
                          const std::string &body);
// The receipt text of a report for message id `id` at local time `tm`.
std::string sink_smpp_receipt(const char *id, const struct tm *tm);
// data_sm of a delivery report: addresses swapped, esm_class 0x1C, the
// receipt as message_payload; for service type "hlr" also the network and
// subscriber parameters from the random numbers r1 (country), r2 (network)
// and r3 (subscriber).
std::string sink_smpp_report(const sink_smpp_message_t &m, uint32_t seq, const std::string &receipt,
                             uint64_t r1, uint64_t r2, uint64_t r3);
// data_sm of an address-swapped reply with message_payload "SAT reply".
std::string sink_smpp_satreply(const sink_smpp_message_t &m, uint32_t seq);
// The --record line of a message taken under id (the dialogue also records
// "report <id> <connection>:<seq>" for each report it sends and
// "ack <connection>:<seq> <status>" for each data_sm_resp it reads): the id, source,
// destination, data coding, esm_class and the text in hexadecimal,
// separated by blanks, and a newline.
std::string sink_smpp_record_line(const char *id, const sink_smpp_message_t &m);
// Message id: threadno + 1 in decimal and 32 upper-case hexadecimal digits
// of a fresh random UUID.  `out` holds at least 48 bytes.
void sink_smpp_make_id(int threadno, char *out, int size);

// The SMPP dialogue; returns when it has ended.
int sink_smpp_dialog(sink_t *s);
