// Replay connectors: one per connector of the server under test, holding
// a replay session (instance) for every instance number its log lines
// name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nng/nng.h>

#include "base/protocol.h"

struct instance_t;

enum { C_TYPE_INCOMING = 0, C_TYPE_OUTGOING = 1 };

// Instance numbers above this are refused: a log line's number indexes the
// connector's sessions, and a wild one must not size that table.
enum { PDU_CONNECTOR_MAX_INSTANCE = 65535 };

typedef struct pdu_connector_t {
    std::string name;
    std::string host;
    protocol_t protocol = PROTOCOL_SMPP;
    int subprotocol = 0;  // 4: the "SMSCI" framing of CIMD2
    int type = C_TYPE_INCOMING;
    int redirected_to_replayrig = 0;
    std::vector<instance_t *> instances;  // by number; owned (instance_free)
    std::string address;  // the configured ADDRESS text
    std::string port;     // the port to dial, or the listener's
    nng_stream_listener *listener = nullptr;
} pdu_connector_t;

pdu_connector_t *pdu_connector_create(const char *name);
void pdu_connector_free(pdu_connector_t *c);
// The instance with that number, created on first use; null for a number
// that is negative or above PDU_CONNECTOR_MAX_INSTANCE (reported).
instance_t *pdu_connector_get_instance(pdu_connector_t *c, int number);
// Opens the listener the server's outgoing connector is sent to (on
// 127.0.0.1, a port the system chooses); 0, or -1 reported.
int open_incoming_port(pdu_connector_t *c);
