/*
 * Turns the buffered bytes of a ZRP session into one record: STX, an operation number, lines of
 * "key:value", then ETX. The parse state and the half-built record live in the instance, so a
 * record may arrive in pieces over several calls. Finished lines become options in parsed_zrp_oh,
 * and the consumed bytes are cut from data_read.
 */
#include "replayrig/instance_zrp.h"

#include <cctype>

#include "replayrig/pdu_utils.h"
#include "replayrig/report.h"

namespace {
constexpr char kStx = 0x02, kEtx = 0x03;
// Keys whose values travel as hexadecimal text.
constexpr int kKeyUdh = 14, kKeyMessage = 16;
}  // namespace

// Gives 0 as soon as one record is complete and 1 when the buffer ran out first. The loop stops at
// the ETX, so bytes of a following record stay buffered for the next call.
int instance_parse_zrp(instance_t *in) {
    const char *bytes = vbuf_tostring(&in->data_read);
    const int have = vbuf_length(&in->data_read);
    int used = 0;
    int complete = 0;
    while (used < have && !complete) {
        const char c = bytes[used++];
        switch (in->parse_state) {
        case INSTANCE_ZRP_WAIT_FOR_STX:
            if (c != kStx) break;
            in->parsed_operation = 0;
            if (in->parsed_zrp_oh != nullptr) zrp_options_free(in->parsed_zrp_oh);
            in->parsed_zrp_oh = zrp_options_alloc(4);
            in->parse_state = INSTANCE_ZRP_READ_OPERATION;
            break;
        case INSTANCE_ZRP_READ_OPERATION:
            if (isspace(static_cast<unsigned char>(c))) {
                in->parsed_key = 0;
                in->parse_state = INSTANCE_ZRP_READ_KEY;
            } else if (c >= '0' && c <= '9' && in->parsed_operation < 100000000) {
                // The limit keeps the number within an int: the largest value that may still grow
                // is 99999999, which becomes at most 999999999. Further digits are ignored.
                in->parsed_operation = in->parsed_operation * 10 + (c - '0');
            }
            break;
        case INSTANCE_ZRP_READ_KEY:
            if (c == ':') {
                vbuf_freeptr(&in->parsed_value);
                in->parse_state = INSTANCE_ZRP_READ_VALUE;
            } else if (c == kEtx) {
                in->parse_state = INSTANCE_ZRP_WAIT_FOR_STX;
                complete = 1;
            } else if (c >= '0' && c <= '9' && in->parsed_key < 100000000) {
                in->parsed_key = in->parsed_key * 10 + (c - '0');
            }
            break;
        case INSTANCE_ZRP_READ_VALUE:
            // Only a newline ends a value, so a colon inside it is kept as text.
            if (c == '\n') {
                const char *v = vbuf_tostring(&in->parsed_value);
                const int n = vbuf_length(&in->parsed_value);
                if (in->parsed_key == kKeyUdh || in->parsed_key == kKeyMessage)
                    hex_decode_to_oh(in->parsed_zrp_oh, in->parsed_key, v != nullptr ? v : "", static_cast<size_t>(n));
                else
                    zrp_option_add2(in->parsed_zrp_oh, in->parsed_key, v != nullptr ? v : "", n);
                in->parsed_key = 0;
                in->parse_state = INSTANCE_ZRP_READ_KEY;
            } else {
                vbuf_appendbyte(&in->parsed_value, static_cast<unsigned char>(c));
            }
            break;
        default: in->parse_state = INSTANCE_ZRP_WAIT_FOR_STX; break;
        }
    }
    vbuf_truncatehead(&in->data_read, used);
    return complete ? 0 : 1;
}
