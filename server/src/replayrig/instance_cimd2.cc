/*
 * Cuts the session's byte stream into CIMD2 or SMSCI frames and decodes one per call into the
 * session's cimd2_op. Bytes move singly from data_read into frame, which outlives the call, so a
 * frame may arrive in pieces of any size. A malformed frame clears all_ok but still completes the
 * call; an overlong one clears all_ok and the search for a start byte goes on.
 */
#include "replayrig/instance_cimd2.h"

#include <cstdlib>
#include <string>

#include "replayrig/report.h"

namespace {

// The parameters of a decoded frame (start byte, "op:trn" and a TAB,
// "number:value" each ended by a TAB, the checksum, the end byte), with
// the checksum it carries and the one of its bytes up to the last TAB.
void trace_params(const std::string &frame) {
    static const char *const kFn = "instance_parse_cimd2";
    size_t at = frame.find('\t');
    if (at == std::string::npos) return;
    // Each pass takes the text between two neighbouring TABs, and at ends on the last TAB, which
    // the checksum lines below rely on.
    for (size_t tab; (tab = frame.find('\t', at + 1)) != std::string::npos; at = tab) {
        const std::string param = frame.substr(at + 1, tab - at - 1);
        const size_t colon = param.find(':');
        if (colon == std::string::npos) continue;
        prlog(3, "%s: parsed value `%s' for key %d\n", kFn, param.substr(colon + 1).c_str(),
              atoi(param.substr(0, colon).c_str()));
    }
    // The last TAB itself is summed. With that TAB at index 16 of a 20-byte frame, bytes 0 to 16
    // are added, 17 and 18 are the checksum text and 19 is the end byte.
    unsigned sum = 0;
    for (size_t i = 0; i <= at; i++) sum += static_cast<unsigned char>(frame[i]);
    prlog(3, "%s: got checksum `%s', calculated checksum is %02X\n", kFn,
          frame.substr(at + 1, frame.size() - at - 2).c_str(), sum & 0xFF);
}

}  // namespace

int instance_parse_cimd2(instance_t *in) {
    static const char *const kFn = "instance_parse_cimd2";
    const bool smsci = in->connector != nullptr && in->connector->subprotocol == 4;
    const char start = smsci ? SMSCI_START : CIMD2_STX;
    const char *bytes = vbuf_tostring(&in->data_read);
    const int have = vbuf_length(&in->data_read);
    int used = 0;
    int complete = 0;
    while (used < have && !complete) {
        const char c = bytes[used++];
        prlog(4, "%s: index %d ch %c (0x%02x)\n", kFn, used - 1, c >= 0x20 && c < 0x7F ? c : '.',
              static_cast<unsigned char>(c));
        // Any state other than INSTANCE_CIMD2_WAIT_FOR_START counts as inside a frame, so the
        // session must be in that state before its first byte.
        if (in->parse_state == INSTANCE_CIMD2_WAIT_FOR_START) {
            // Bytes between frames (the LF after an SMSCI frame's CR) are
            // passed over.
            if (c != start) continue;
            in->frame.assign(1, c);
            in->parse_state = INSTANCE_CIMD2_READ_OP;
            continue;
        }
        in->frame.push_back(c);
        const bool end = smsci ? c == '\r' : c == CIMD2_ETX;
        if (!end) {
            if (in->frame.size() > CIMD2_MAX_FRAME + 2) {
                prlog(0, "%s: frame longer than %d bytes, skipped to the next start\n", kFn, CIMD2_MAX_FRAME);
                all_ok = 0;
                in->frame.clear();
                in->parse_state = INSTANCE_CIMD2_WAIT_FOR_START;
            }
            continue;
        }
        cimd2_op_clear(&in->cimd2_op);
        cimd2_op_init(&in->cimd2_op, in->cimd2_buf, sizeof in->cimd2_buf);
        if (cimd2_decode(&in->cimd2_op, in->frame.data(), static_cast<int>(in->frame.size()),
                         in->connector != nullptr ? in->connector->subprotocol : 0) != 0) {
            prlog(0, "%s: malformed frame `%s'\n", kFn, in->frame.c_str() + 1);
            all_ok = 0;
        } else {
            prlog(3, "%s: parsed operation no %d\n", kFn, in->cimd2_op.header.operation);
            prlog(3, "%s: parsed trn %d\n", kFn, in->cimd2_op.header.trn);
            if (verbosity >= 3) trace_params(in->frame);
        }
        in->frame.clear();
        in->parse_state = INSTANCE_CIMD2_WAIT_FOR_START;
        complete = 1;
    }
    // Dropping consumed bytes of an unfinished frame loses nothing, as frame holds them; bytes
    // must not be used after this.
    vbuf_truncatehead(&in->data_read, used);
    return complete ? 0 : 1;
}
