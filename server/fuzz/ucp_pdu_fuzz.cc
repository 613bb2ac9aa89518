// Fuzz harness for the UCP record reader: any bytes arrive on a real
// stream (a socket pair whose writer then closes) and are read record by
// record through a connector child, as a session reads them.  Every read
// must give one of the reader's results; every decoded record is written
// to the PDU log's texts (a password only ever as "*") and encoded again,
// and what the encoder writes must read back and encode to the very same
// bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "drivers/ucp_pdu.h"
#include "fuzz_support.h"

namespace {

// Operation types a wrapped input is sent as (see the control byte).
const int kTypes[] = {1, 2, 3, 30, 31, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 99};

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

std::string encoded(ucp_op_t *op) {
    vbuf_t out;
    vbuf_init0(&out);
    const int rc = ucp_op_encode(op, &out, op->header.o_r == 'R' ? 1 : 0);
    std::string s = rc > 0 ? std::string(vbuf_tostring(&out), vbuf_length(&out)) : std::string();
    vbuf_freeptr(&out);
    return s;
}

// Requests the encoder has a layout for; the others are written empty.
bool encodes(const ucp_op_t *op) {
    if (op->header.o_r == 'R') return true;
    const int t = op->header.operation;
    return t == 1 || t == 3 || t == 30 || t == 31 || (t >= 51 && t <= 58) || t == 60;
}

void check_decoded(ucp_op_t *op) {
    fuzz::check(op->header.trn >= 0 && op->header.trn <= 99);
    fuzz::check(op->header.operation >= 0 && op->header.operation <= 99);
    fuzz::check(op->header.datalen >= 0 && op->header.datalen <= UCP_MAX_LEN);

    vbuf_t optext, trntext, fields;
    vbuf_init0(&optext);
    vbuf_init0(&trntext);
    vbuf_init0(&fields);
    ucp_pdudump_format(op, &optext, &trntext, &fields);
    if (vbuf_length(&op->field_pwd) > 0 && op->header.o_r != 'R')
        fuzz::check(strstr(vbuf_tostring(&fields), " PWD:*") != nullptr);
    vbuf_freeptr(&optext);
    vbuf_freeptr(&trntext);
    vbuf_freeptr(&fields);

    // What the encoder writes reads back, and a second round changes
    // nothing: one round drops what the encoders never send.  A value with
    // a framing byte in it is refused instead.
    const std::string first = encoded(op);
    if (first.empty() || !encodes(op)) return;
    char buf[UCP_READ_BUFSIZE];
    ucp_op_t back;
    ucp_op_init(&back, buf, sizeof buf);
    fuzz::check(ucp_decode(&back, first.data(), static_cast<int>(first.size())) == 0);
    fuzz::check(encoded(&back) == first);
    ucp_op_clear(&back);
}

std::string wrap(int trn, char o_r, int type, const std::string &data) {
    char head[32];
    snprintf(head, sizeof head, "%02d/%05zu/%c/%02d/", trn % 100, (data.size() + 16) % 100000, o_r, type);
    std::string body = head + data;
    unsigned sum = 0;
    for (unsigned char c : body) sum += c;
    char cs[3];
    snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
    return "\x02" + body + cs + "\x03";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *raw, size_t rawsize) {
    if (rawsize < 1 || rawsize > 60000) return 0;  // stays within the socket buffer
    // The control byte: bit 0 wraps the rest as the data part of one record
    // of the type bits 3-7 pick, a response when bit 1 is set; bit 2 then
    // appends a second copy so the reader meets one record after another.
    const uint8_t ctl = raw[0];
    fuzz::QuietStderr quiet("ZAV_FUZZ_VERBOSE");
    std::string bytes(reinterpret_cast<const char *>(raw) + 1, rawsize - 1);
    if (ctl & 1) {
        const int type = kTypes[(ctl >> 3) % (sizeof kTypes / sizeof kTypes[0])];
        bytes = wrap(ctl, (ctl & 2) ? 'R' : 'O', type, bytes);
        if (ctl & 4) bytes += bytes;
    }

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    if (!bytes.empty() && write(sv[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        abort();
    close(sv[1]);
    connectorchild_t *cc = child();
    if (fd_fb_create(cc->FD, sv[0]) != 0) abort();
    for (int records = 0; records < 1000; ++records) {
        char buf[UCP_READ_BUFSIZE];
        ucp_op_t op;
        ucp_op_init(&op, buf, sizeof buf);
        deadline_t d;
        deadline_init(10, &d);
        const int rc = ucp_read_operation(cc, &op, &d);
        fuzz::check(rc == 0 || rc == -1 || rc == -2);
        if (rc == 0) check_decoded(&op);
        ucp_op_clear(&op);
        if (rc == -2 && fb_is_closed(cc->FD)) break;
        if (rc == -2) continue;
        // Nothing left: a -1 at the end of the input comes from a closed
        // stream after the last record.
        if (rc == -1 && fb_is_closed(cc->FD)) break;
    }
    close_stream(cc);

    // The pure decoder over the same bytes as one record.
    char buf[UCP_READ_BUFSIZE];
    ucp_op_t op;
    ucp_op_init(&op, buf, sizeof buf);
    const int rc = ucp_decode(&op, bytes.data(), static_cast<int>(bytes.size()));
    fuzz::check(rc == 0 || rc == -1 || rc == -2);
    if (rc == 0) check_decoded(&op);
    ucp_op_clear(&op);
    return 0;
}
