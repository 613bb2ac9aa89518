// One PDU log line being carried out by the replay runner: the grammar of
// a line, the operation it asks for, and the record of the PDU it names,
// parsed by the connector's protocol (replayrig/entry_smpp and the
// others).  Logged values may be edited into a script: "$key" takes a
// value captured earlier, "*" and "/regexp" and macros are matched by the
// comparison (replayrig/compare).
#pragma once

#include <tcutil.h>

#include <string>

#include "drivers/cimd2_pdu.h"
#include "drivers/ois_pdu.h"
#include "drivers/smpp_pdu.h"
#include "drivers/ucp_pdu.h"
#include "model/zrpoption.h"
#include "replayrig/connector.h"
#include "replayrig/file.h"
#include "replayrig/instance.h"

typedef enum entry_operation_t {
    ENTRY_NOP = 0,
    ENTRY_CONNECT = 1,
    ENTRY_ACCEPT = 2,
    ENTRY_READ = 3,
    ENTRY_WRITE = 4,
    ENTRY_DISCONNECT = 5,
} entry_operation_t;

typedef struct entry_t {
    std::string line;
    file_t *file = nullptr;
    pdu_connector_t *connector = nullptr;
    instance_t *instance = nullptr;
    entry_operation_t operation = ENTRY_NOP;
    int protocol_op = 0;
    zrp_oh_t *oh = nullptr;  // ZRP entries: the logged options (null: none)
    // An SMPP line whose status, trn and datalen were all read.
    int has_datalen = 0;
    // The line's datalen was edited into "*": any length is accepted, on
    // both the PDU sent and the PDU received.
    int any_datalen = 0;
    smpp_op_t smpp_op;
    char smpp_buf[16];
    ucp_op_t ucp_op;
    char ucp_buf[256];
    cimd2_op_t cimd2_op;
    char cimd2_buf[256];
    ois_op_t ois_op;
    char ois_buf[256];
} entry_t;

// The parts of a line by the grammar; false when it is not an event line.
struct entry_line_t {
    std::string connector;
    int instance = -1;
    std::string event;
    std::string rest;
};
bool entry_scan_line(const std::string &line, entry_line_t *out);

// The replay connectors an entry may name (set by the runner).
void entry_set_connectors(pdu_connector_t *const *connectors, int count);

entry_t *entry_create(file_t *file);
// An entry of a line not read from a file (tests, tools).
entry_t *entry_create_line(const std::string &line, pdu_connector_t *connector);
void entry_free(entry_t *entry);
int entry_parse(entry_t *entry, TCMAP *map);
int entry_parse_read(entry_t *entry, const std::string &rest, TCMAP *map);
int entry_parse_write(entry_t *entry, const std::string &rest, TCMAP *map);
int entry_parse_op(entry_t *entry, const std::string &rest, TCMAP *map);
// For a header scan of a tail that stopped at its datalen: 1 when that is
// "*" (format: the same scan with the fields skipped and "datalen:*%n" at
// the end), with any_datalen set and *used at the end of it; else 0.
int entry_scan_any_datalen(entry_t *entry, const std::string &tail, const char *format, int *used);
// Parses the entry and has its session carry it out (through the hook the
// session module installs); consumes the file's line when that is done or
// the entry cannot be carried out.
void entry_process(entry_t *entry, TCMAP *map);
typedef int (*entry_instance_process_t)(instance_t *instance, entry_t *entry);
void entry_set_instance_process(entry_instance_process_t fn);

// The key:value pairs of a tail, each value through the macro
// substitution unless the callback says otherwise; fn(key, value).
template <typename Fn>
void entry_for_each_pair(const std::string &tail, Fn &&fn) {
    size_t pos = 0;
    while (pos < tail.size()) {
        size_t end = tail.find(' ', pos);
        if (end == std::string::npos) end = tail.size();
        const std::string word = tail.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;
        const size_t colon = word.find(':');
        if (colon == std::string::npos)
            fn(word, std::string(), false);
        else
            fn(word.substr(0, colon), word.substr(colon + 1), true);
    }
}
