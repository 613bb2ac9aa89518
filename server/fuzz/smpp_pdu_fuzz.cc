// Fuzz harness for the SMPP reader: any bytes arrive on a real stream (a
// socket pair whose writer then closes) and are read PDU by PDU through a
// connector child, as a session reads them.  Every read must give one of
// the reader's results; every decoded PDU is written to the PDU log's text
// (a password only ever as "*") and encoded again, and what the encoder
// writes must read back and encode to the very same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "drivers/smpp_pdu.h"
#include "fuzz_support.h"

namespace {

// Commands a wrapped input is sent as (see the control byte below).
const uint32_t kIds[] = {
    SMPP_BIND_RECEIVER,          SMPP_BIND_TRANSMITTER,       SMPP_QUERY_SM,
    SMPP_SUBMIT_SM,              SMPP_DELIVER_SM,             SMPP_REPLACE_SM,
    SMPP_CANCEL_SM,              SMPP_BIND_TRANSCEIVER,       SMPP_DATA_SM,
    SMPP_RESP | SMPP_BIND_TRANSCEIVER, SMPP_RESP | SMPP_QUERY_SM, SMPP_RESP | SMPP_SUBMIT_SM,
    SMPP_RESP | SMPP_DELIVER_SM, SMPP_RESP | SMPP_DATA_SM,    SMPP_GENERIC_NACK,
    SMPP_ENQUIRE_LINK,
};
const int kVersions[] = {34, 33, 50, 0};

std::string be32(uint32_t v) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift);
    return s;
}

connectorchild_t *child() {
    static connectorchild_t *cc = connectorchild_create(nullptr, 0);
    return cc;
}

// Closes the child's stream the way the engine does.
void close_stream(connectorchild_t *cc) {
    fd_abort(cc->FD);
    BUFF *b = fd_fb_get_for_close(cc->FD);
    fd_fb_release(cc->FD, b);
    fd_fb_release(cc->FD, b);
}

std::string encoded(smpp_op_t *op, int version) {
    vbuf_t out;
    vbuf_init0(&out);
    const int rc = smpp_op_encode(op, &out, version);
    std::string s = rc > 0 ? std::string(vbuf_tostring(&out), vbuf_length(&out)) : std::string();
    vbuf_freeptr(&out);
    return s;
}

void check_decoded(smpp_op_t *op, int version) {
    fuzz::check(op->header.datalen >= 0 && op->header.datalen <= SMPP_MAX_DATALEN);
    fuzz::check(vbuf_length(&op->data) == op->header.datalen);

    vbuf_t command, status, data;
    vbuf_init0(&command);
    vbuf_init0(&status);
    vbuf_init0(&data);
    smpp_pdudump_format(&op->header, op, 0, &command, &status, &data);
    if (vbuf_length(&op->password) > 0) fuzz::check(strstr(vbuf_tostring(&data), " PASSWORD:*") != nullptr);
    vbuf_freeptr(&command);
    vbuf_freeptr(&status);
    vbuf_freeptr(&data);

    // What the encoder writes reads back, and a second round changes
    // nothing: one decode loses what the encoders never send.
    const std::string first = encoded(op, version);
    fuzz::check(!first.empty());
    char buf[SMPP_READ_BUFSIZE];
    smpp_op_t back;
    smpp_op_init(&back, buf, sizeof buf);
    fuzz::check(smpp_decode(&back, first.data(), static_cast<int>(first.size()), version) == 0);
    fuzz::check(encoded(&back, version) == first);
    smpp_op_clear(&back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *raw, size_t rawsize) {
    if (rawsize < 1 || rawsize > 60000) return 0;  // stays within the socket buffer
    // The control byte: bits 0-1 pick the child's interface version; bit 2
    // wraps the rest as the body of one PDU of the command that bits 3-7
    // pick, with a command_length that fits.
    const uint8_t ctl = raw[0];
    const int version = kVersions[ctl & 3];
    std::string bytes(reinterpret_cast<const char *>(raw) + 1, rawsize - 1);
    if (ctl & 4) {
        const uint32_t id = kIds[(ctl >> 3) % (sizeof kIds / sizeof kIds[0])];
        bytes = be32(static_cast<uint32_t>(16 + bytes.size())) + be32(id) + be32(0) + be32(1) + bytes;
    }

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    if (!bytes.empty() && write(sv[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        abort();
    close(sv[1]);
    connectorchild_t *cc = child();
    cc->interfaceversion = version;
    if (fd_fb_create(cc->FD, sv[0]) != 0) abort();
    for (int pdus = 0; pdus < 1000; ++pdus) {
        char buf[SMPP_READ_BUFSIZE];
        smpp_op_t op;
        smpp_op_init(&op, buf, sizeof buf);
        deadline_t d;
        deadline_init(10, &d);
        const int rc = smpp_read_operation(cc, &op, &d);
        fuzz::check(rc == 0 || rc == -1 || rc == -2 || rc == 2);
        if (rc == 2) fuzz::check(op.header.command_id == 0);
        if (rc == 0) check_decoded(&op, version);
        smpp_op_clear(&op);
        if (rc == -2) break;
    }
    close_stream(cc);

    // The pure decoder over the same bytes as one PDU.
    char buf[SMPP_READ_BUFSIZE];
    smpp_op_t op;
    smpp_op_init(&op, buf, sizeof buf);
    if (smpp_decode(&op, bytes.data(), static_cast<int>(bytes.size()), version) == 0) check_decoded(&op, version);
    smpp_op_clear(&op);
    return 0;
}
