// Replay sessions (instances): one byte stream to the server per instance
// number of a replay connector, with the protocol's wire reader and the
// records it decodes received PDUs into.
//
// The wire readers are incremental: received bytes are appended to
// `data_read` and the session's reader (data_parser) consumes what it can,
// keeping its place in parse_state and the counters; it gives non-zero
// while it wants more bytes and 0 once one whole PDU has been decoded into
// the session's record of its protocol.  Bytes after that PDU stay in
// data_read and start the next one.
//
// Thread-safety: a reader runs under the instance's lock (the network
// callback feeds it); the records are read by the main thread only after
// the receive completed.
#pragma once

#include <nng/nng.h>

#include <mutex>
#include <string>

#include "base/vbuf.h"
#include "drivers/cimd2_pdu.h"
#include "drivers/ois_pdu.h"
#include "drivers/smpp_pdu.h"
#include "drivers/ucp_pdu.h"
#include "model/zrpoption.h"
#include "replayrig/connector.h"

typedef enum instance_state_t {
    INSTANCE_IDLE = 0,
    INSTANCE_CONNECTING = 1,
    INSTANCE_CONNECTED = 2,
    INSTANCE_DISCONNECTING = 3,
} instance_state_t;

typedef enum instance_parse_state_t {
    INSTANCE_ZRP_WAIT_FOR_STX = 0,
    INSTANCE_ZRP_READ_OPERATION = 1,
    INSTANCE_ZRP_READ_KEY = 2,
    INSTANCE_ZRP_READ_VALUE = 3,
    INSTANCE_SMPP_READ_HEADER = 10,
    INSTANCE_SMPP_READ_DATA = 11,
    INSTANCE_UCP_WAIT_FOR_STX = 20,
    INSTANCE_UCP_READ_VALUE = 21,
    INSTANCE_UCP_WAIT_FOR_ETX = 22,
    INSTANCE_CIMD2_WAIT_FOR_START = 30,
    INSTANCE_CIMD2_READ_OP = 31,
    INSTANCE_CIMD2_READ_TRN = 32,
    INSTANCE_CIMD2_READ_KEY = 33,
    INSTANCE_CIMD2_READ_VALUE = 34,
    INSTANCE_OIS_READ_HEADER = 40,
    INSTANCE_OIS_READ_OPREF = 41,
    INSTANCE_OIS_READ_MESSAGE_TYPE = 42,
    INSTANCE_OIS_READ_OPERATION = 43,
    INSTANCE_OIS_READ_UNUSED_HEADER_BYTES = 44,
    INSTANCE_OIS_READ_DATA_SIZE = 45,
    INSTANCE_OIS_READ_DATA = 46,
} instance_parse_state_t;

struct instance_t;
typedef int (*instance_parse_data_t)(instance_t *instance);

typedef struct instance_t {
    pdu_connector_t *connector = nullptr;
    std::mutex lock;
    int no = 0;
    instance_state_t state = INSTANCE_IDLE;
    vbuf_t data_read;
    instance_parse_data_t data_parser = nullptr;
    instance_parse_state_t parse_state = INSTANCE_SMPP_READ_HEADER;
    // ZRP reader.
    int parsed_operation = 0;
    int parsed_key = 0;
    vbuf_t parsed_value;
    zrp_oh_t *parsed_zrp_oh = nullptr;  // created at STX; null when no frame began
    // SMPP reader: the frame being collected.
    int bytes_wanted = 0;
    int bytes_read = 0;
    std::string frame;
    int smpp_interface_version = 0;  // 33, 34 or 50 once a log line set it
    smpp_op_t smpp_op;
    char smpp_buf[16];
    ucp_op_t ucp_op;
    char ucp_buf[16];
    unsigned char ucp_checksum = 0;
    unsigned op_field_no = 0;
    unsigned actual_datalen = 0;
    cimd2_op_t cimd2_op;
    char cimd2_buf[16];
    ois_op_t ois_op;
    char ois_buf[16];
    // Set when a frame ended without its end byte (the stream closed).
    int truncated = 0;
    // The connection to the server.
    nng_stream *stream = nullptr;
    nng_stream_dialer *dialer = nullptr;
    // Set once a dial, accept or write failed: the session's later PDUs
    // cannot be compared.
    int broken = 0;
} instance_t;

struct entry_t;

instance_t *instance_create(pdu_connector_t *c, int number);
void instance_free(instance_t *instance);
// Clears the received records before a receive.
void instance_clear_received(instance_t *instance);
// Appends received bytes to data_read.
void instance_feed(instance_t *instance, const void *bytes, size_t len);
// Runs the reader: non-zero while it wants more bytes, 0 when a PDU is
// complete (and 0 when the instance has no reader).
int instance_parse(instance_t *instance);

// Carries out one entry on its session: non-zero when the entry is done
// and its line may be consumed.  Dials, accepts and receives are bounded by
// instance_set_timeout (a server that never connects or never sends the
// PDU fails the run instead of stalling it).
int instance_process(instance_t *instance, entry_t *entry);
int instance_process_idle(instance_t *instance, entry_t *entry);
int instance_process_connected(instance_t *instance, entry_t *entry);
void instance_send(instance_t *instance, entry_t *entry);
void instance_receive(instance_t *instance, entry_t *entry);
void instance_set_timeout(int ms);
// PDUs compared so far in the run (a run that compared nothing passes
// nothing).
long instance_compared(void);

