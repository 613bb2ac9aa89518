// Fuzz harness for the CIMD2 and SMSCI frame reader: any bytes arrive on a
// real stream (a socket pair whose writer then closes) and are read frame
// by frame through a connector child in either framing, as a session reads
// them.  Every read must give one of the reader's results; every decoded
// operation is written to the PDU log's texts (a password only ever as
// "*") and encoded again, and after one round of encoding and decoding a
// further round must change nothing.  The character-set conversions run on
// the same bytes: GSM text written in the CIMD2 set holds no framing byte
// and reads back unchanged.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "drivers/cimd2_pdu.h"
#include "fuzz_support.h"

namespace {

const int kCodes[] = {1, 2, 3, 4, 5, 6, 8, 9, 20, 23, 40, 51, 52, 53, 54, 55, 56, 58, 59, 70, 73, 90, 98, 99};

connectorchild_t *child(int subprotocol) {
    static connector_t smsci = [] {
        connector_t c{};
        c.subprotocol = CIMD2_SUBPROTOCOL_SMSCI;
        return c;
    }();
    static connectorchild_t *cc = connectorchild_create(nullptr, 0);
    cc->connector = subprotocol == CIMD2_SUBPROTOCOL_SMSCI ? &smsci : nullptr;
    return cc;
}

void close_stream(connectorchild_t *cc) {
    fd_abort(cc->FD);
    BUFF *b = fd_fb_get_for_close(cc->FD);
    fd_fb_release(cc->FD, b);
    fd_fb_release(cc->FD, b);
}

std::string encoded(cimd2_op_t *op, int sp) {
    vbuf_t out;
    vbuf_init0(&out);
    const int rc = cimd2_encode_pdu(op, &out, sp);
    std::string s = rc > 0 ? std::string(vbuf_tostring(&out), vbuf_length(&out)) : std::string();
    vbuf_freeptr(&out);
    return s;
}

// Decodes and encodes again; "" when either refuses.
std::string round(const std::string &bytes, int sp) {
    char buf[CIMD2_READ_BUFSIZE];
    cimd2_op_t op;
    cimd2_op_init(&op, buf, sizeof buf);
    std::string out;
    if (cimd2_decode(&op, bytes.data(), static_cast<int>(bytes.size()), sp) == 0) out = encoded(&op, sp);
    cimd2_op_clear(&op);
    return out;
}

void check_decoded(cimd2_op_t *op, int sp) {
    vbuf_t optext, trntext, items;
    vbuf_init0(&optext);
    vbuf_init0(&trntext);
    vbuf_init0(&items);
    cimd2_pdudump_format(op, &optext, &trntext, &items);
    if (vbuf_length(&op->field_password) > 0) fuzz::check(strstr(vbuf_tostring(&items), "PASSWORD:*") != nullptr);
    fuzz::check(vbuf_length(&items) == 0 || vbuf_tostring(&items)[0] != ' ');
    vbuf_freeptr(&optext);
    vbuf_freeptr(&trntext);
    vbuf_freeptr(&items);

    const std::string first = encoded(op, sp);
    if (first.empty()) return;
    const std::string second = round(first, sp);
    fuzz::check(!second.empty());
    fuzz::check(round(second, sp) == second);
}

void check_charset(const std::string &bytes) {
    vbuf_t text, back;
    vbuf_init0(&text);
    vbuf_init0(&back);
    std::string gsm = bytes;
    for (char &c : gsm) c = static_cast<char>(c & 0x7F);
    cimd2_gsm_to_text(gsm.data(), static_cast<int>(gsm.size()), &text);
    for (int i = 0; i < vbuf_length(&text); ++i) {
        const auto c = static_cast<unsigned char>(vbuf_tostring(&text)[i]);
        fuzz::check(c >= 0x20 || c == '\n' || c == '\r');
    }
    cimd2_text_to_gsm(vbuf_tostring(&text), vbuf_length(&text), &back);
    fuzz::check(std::string(vbuf_tostring(&back), vbuf_length(&back)) == gsm);
    // Any peer text reads as something, within its own length.
    vbuf_init(&back);
    fuzz::check(cimd2_text_to_gsm(bytes.data(), static_cast<int>(bytes.size()), &back) <= 2 * static_cast<int>(bytes.size()));
    vbuf_freeptr(&text);
    vbuf_freeptr(&back);
}

std::string wrap(int code, int trn, const std::string &body, int sp) {
    if (sp == CIMD2_SUBPROTOCOL_SMSCI)
        return std::string("<").append(std::to_string(code)).append(":").append(std::to_string(trn)).append("\t")
            .append(body)
            .append("\r\n");
    char head[16];
    snprintf(head, sizeof head, "\x02%02d:%03d\t", code % 100, trn % 1000);
    std::string text = head + body;
    unsigned sum = 0;
    for (unsigned char c : text) sum += c;
    char cs[3];
    snprintf(cs, sizeof cs, "%02X", sum & 0xFF);
    return text + cs + "\x03";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *raw, size_t rawsize) {
    if (rawsize < 1 || rawsize > 60000) return 0;  // stays within the socket buffer
    // The control byte: bit 0 wraps the rest as the body of one frame of
    // the code bits 3-7 pick, bit 1 selects SMSCI, bit 2 appends a second
    // copy so the reader meets one frame after another.
    const uint8_t ctl = raw[0];
    const int sp = (ctl & 2) ? CIMD2_SUBPROTOCOL_SMSCI : 0;
    fuzz::QuietStderr quiet("ZAV_FUZZ_VERBOSE");
    std::string bytes(reinterpret_cast<const char *>(raw) + 1, rawsize - 1);
    check_charset(bytes);
    if (ctl & 1) {
        bytes = wrap(kCodes[(ctl >> 3) % (sizeof kCodes / sizeof kCodes[0])], ctl, bytes, sp);
        if (ctl & 4) bytes += bytes;
    }

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    if (!bytes.empty() && write(sv[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
    close(sv[1]);
    connectorchild_t *cc = child(sp);
    if (fd_fb_create(cc->FD, sv[0]) != 0) abort();
    for (int frames = 0; frames < 1000; ++frames) {
        char buf[CIMD2_READ_BUFSIZE];
        cimd2_op_t op;
        cimd2_op_init(&op, buf, sizeof buf);
        deadline_t d;
        deadline_init(10, &d);
        const int rc = cimd2_read_operation(cc, &op, &d);
        fuzz::check(rc == 0 || rc == -1 || rc == -2);
        if (rc == 0) check_decoded(&op, sp);
        cimd2_op_clear(&op);
        if (rc == -2) break;
        if (rc == -1 && fb_is_closed(cc->FD)) break;
    }
    close_stream(cc);

    // The pure decoder over the same bytes as one frame.
    char buf[CIMD2_READ_BUFSIZE];
    cimd2_op_t op;
    cimd2_op_init(&op, buf, sizeof buf);
    const int rc = cimd2_decode(&op, bytes.data(), static_cast<int>(bytes.size()), sp);
    fuzz::check(rc == 0 || rc == -1);
    if (rc == 0) check_decoded(&op, sp);
    cimd2_op_clear(&op);
    return 0;
}
