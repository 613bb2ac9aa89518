// Fuzz harness for the OIS operation reader: any bytes arrive on a real
// stream (a socket pair whose writer then closes) and are read operation by
// operation through a connector child, as a session reads them.  Every
// read must give one of the reader's results; every decoded operation is
// written to the PDU log's texts (a password only ever as "*"), a
// delivery's text is unpacked and unescaped with the counts it claims, and
// an operation the driver writes is encoded again: what the encoder writes
// must read back and encode to the very same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "drivers/ois_pdu.h"
#include "fuzz_support.h"

namespace {

// Combined codes a wrapped input is sent as (see the control byte).
const int kCodes[] = {0, 9, 13, 15, 100, 109, 113, 115, 11, 4, 1, 127};

connectorchild_t *child() {
    static connectorchild_t *cc = connectorchild_create(nullptr, 0);
    return cc;
}

void close_stream(connectorchild_t *cc) {
    fd_abort(cc->FD);
    BUFF *b = fd_fb_get_for_close(cc->FD);
    fd_fb_release(cc->FD, b);
    fd_fb_release(cc->FD, b);
}

std::string encoded(ois_op_t *op) {
    vbuf_t out;
    vbuf_init0(&out);
    const int rc = ois_encode_pdu(op, &out);
    std::string s = rc > 0 ? std::string(vbuf_tostring(&out), vbuf_length(&out)) : std::string();
    vbuf_freeptr(&out);
    return s;
}

std::string dumped(const ois_op_t *op) {
    vbuf_t optext, items;
    vbuf_init0(&optext);
    vbuf_init0(&items);
    ois_pdudump_format(op, &optext, &items);
    std::string s = std::string(vbuf_tostring(&optext)) + " " + vbuf_tostring(&items);
    vbuf_freeptr(&optext);
    vbuf_freeptr(&items);
    return s;
}

// The codes whose bodies the encoder writes from a table.
bool written_from_a_table(int code) {
    switch (code) {
    case 0: case 9: case 13: case 100: case 109: case 113: case 115: return true;
    default: return false;
    }
}

void check_decoded(ois_op_t *op) {
    fuzz::check(op->header.datalen == vbuf_length(&op->data));

    // Whatever the peer put there, the password never shows: the log
    // line is the same with any other password in its place.
    if (vbuf_length(&op->password) > 0) {
        const std::string shown = dumped(op);
        const std::string password(vbuf_tostring(&op->password), vbuf_length(&op->password));
        vbuf_init(&op->password);
        vbuf_append(&op->password, "x");
        fuzz::check(dumped(op) == shown);
        vbuf_init(&op->password);
        vbuf_append2(&op->password, password.data(), static_cast<int>(password.size()));
    } else {
        dumped(op);
    }

    if (op->header.zav_op == 9 && vbuf_length(&op->sm_text) > 0) {
        vbuf_t septets, text;
        vbuf_init0(&septets);
        vbuf_init0(&text);
        const int len = vbuf_length(&op->sm_text);
        const int n = ois_unpack_septets(&septets, vbuf_tostring(&op->sm_text), len, op->sm_text_size_c);
        fuzz::check(n >= 0 && n <= len * 8 / 7);
        const int m = ois_decode_message(&text, vbuf_tostring(&septets), vbuf_length(&septets));
        fuzz::check(m <= n);
        vbuf_freeptr(&septets);
        vbuf_freeptr(&text);
    }

    if (!written_from_a_table(op->header.zav_op)) return;
    // A RESULT byte of FF reads as -1, "no RESULT", which a LOGIN_RESP
    // leaves out when written.
    if (op->header.zav_op == 113 && op->result == -1) return;
    const std::string first = encoded(op);
    if (first.empty()) return;
    char buf[OIS_OP_BUFSIZE];
    ois_op_t back;
    ois_op_init(&back, buf, sizeof buf);
    fuzz::check(ois_decode(&back, first.data(), static_cast<int>(first.size())) == 0);
    fuzz::check(encoded(&back) == first);
    ois_op_clear(&back);
}

std::string wrap(uint32_t trn, int code, const std::string &body) {
    std::string h;
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((trn >> (8 * i)) & 0xFF));
    h.push_back(static_cast<char>(code >= 100 ? 1 : 0));
    h.push_back(static_cast<char>(code % 100));
    h.append(2, '\0');
    const size_t len = body.size() > 65535 ? 65535 : body.size();
    h.push_back(static_cast<char>(len & 0xFF));
    h.push_back(static_cast<char>(len >> 8));
    return h + body.substr(0, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *raw, size_t rawsize) {
    if (rawsize < 1 || rawsize > 60000) return 0;  // stays within the socket buffer
    // The control byte: bit 0 wraps the rest as the body of one operation
    // of the code bits 3-7 pick; bit 1 then appends a second copy so the
    // reader meets one operation after another.
    const uint8_t ctl = raw[0];
    fuzz::QuietStderr quiet("ZAV_FUZZ_VERBOSE");
    std::string bytes(reinterpret_cast<const char *>(raw) + 1, rawsize - 1);
    if (ctl & 1) {
        const int code = kCodes[(ctl >> 3) % (sizeof kCodes / sizeof kCodes[0])];
        bytes = wrap(ctl, code, bytes);
        if (ctl & 2) bytes += bytes;
    }

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    if (!bytes.empty() && write(sv[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        abort();
    close(sv[1]);
    connectorchild_t *cc = child();
    if (fd_fb_create(cc->FD, sv[0]) != 0) abort();
    for (int ops = 0; ops < 1000; ++ops) {
        char buf[OIS_READ_BUFSIZE];
        ois_op_t op;
        ois_op_init(&op, buf, sizeof buf);
        deadline_t d;
        deadline_init(10, &d);
        const int rc = ois_read_operation(cc, &op, &d);
        fuzz::check(rc == 0 || rc == -1 || rc == -2);
        if (rc == 0) check_decoded(&op);
        ois_op_clear(&op);
        if (rc == -2) break;
        if (rc == -1 && fb_is_closed(cc->FD)) break;
    }
    close_stream(cc);

    // The pure decoder over the same bytes as one operation.
    char buf[OIS_READ_BUFSIZE];
    ois_op_t op;
    ois_op_init(&op, buf, sizeof buf);
    const int rc = ois_decode(&op, bytes.data(), static_cast<int>(bytes.size()));
    fuzz::check(rc == 0 || rc == -1);
    if (rc == 0) check_decoded(&op);
    ois_op_clear(&op);
    return 0;
}
