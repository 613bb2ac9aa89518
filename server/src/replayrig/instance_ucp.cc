#include "replayrig/instance_ucp.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "replayrig/compare.h"
#include "replayrig/report.h"

namespace {

constexpr char kStx = 0x02, kEtx = 0x03;
// A frame longer than LEN's five digits allow is out of step.
constexpr size_t kMaxFrame = 100000;

// Checks the frame's checksum and length as the server's peer would, and
// gives the frame the decoder can read: with a wrong checksum or LEN the
// fields are still compared, so both are put right in the copy.
std::string checked_frame(instance_t *in, std::string frame) {
    static const char *const kFn = "instance_parse_ucp";
    // frame: STX ... ETX.  The checksum is the two characters before ETX,
    // summed over every byte after STX up to and including the last "/".
    const size_t last_slash = frame.rfind('/');
    if (last_slash == std::string::npos || last_slash < 1) return frame;
    auto checksum = [](const std::string &f, size_t last) {
        unsigned sum = 0;
        for (size_t i = 1; i <= last; i++) sum += static_cast<unsigned char>(f[i]);
        return sum & 0xFF;
    };
    const unsigned sum = checksum(frame, last_slash);
    const std::string got = frame.substr(last_slash + 1, frame.size() - 2 - last_slash);
    const unsigned got_value = static_cast<unsigned>(strtoul(got.c_str(), nullptr, 16));
    if (got.size() != 2 || got_value != sum) {
        prlog(0, "%s: got ETX expected checksum 0x%02x got 0x%02x\n", kFn, sum, got_value);
        all_ok = 0;
    }
    // LEN: the second field, every byte between STX and ETX.
    const unsigned counted = static_cast<unsigned>(frame.size() - 2);
    in->actual_datalen = counted;
    const size_t s1 = frame.find('/', 1), s2 = s1 == std::string::npos ? s1 : frame.find('/', s1 + 1);
    if (s2 != std::string::npos) {
        const unsigned logged = static_cast<unsigned>(strtoul(frame.substr(s1 + 1, s2 - s1 - 1).c_str(), nullptr, 10));
        prlog(3, "%s: expecting a total of %d bytes in this pdu\n", kFn, logged);
        if (logged != counted) {
            prlog(0, "%s: expected datalen %d got %d\n", kFn, logged, counted);
            char len[8];
            snprintf(len, sizeof len, "%05u", counted);
            frame.replace(s1 + 1, s2 - s1 - 1, len);
        }
    }
    // The checksum again over the copy as it now stands.
    const size_t slash = frame.rfind('/');
    char want[3];
    snprintf(want, sizeof want, "%02X", checksum(frame, slash));
    frame.replace(slash + 1, frame.size() - 2 - slash, want);
    return frame;
}

// The driver's decoder keeps a few fields as options; the comparison
// reads them from the record.
void options_to_fields(ucp_op_t *op) {
    for (int i = 0; i < op->oh.noptions; i++) {
        const zrp_option_t *o = op->oh.options[i];
        if (o == nullptr) continue;
        int len = 0;
        const char *v = zrp_option_get2(o, &len);
        vbuf_t *text = o->key == UCP_FIELD_VERS   ? &op->field_vers
                       : o->key == UCP_FIELD_OTON ? &op->field_oton
                       : o->key == UCP_FIELD_ONPI ? &op->field_onpi
                       : o->key == UCP_FIELD_RPI  ? &op->field_rpi
                                                  : nullptr;
        if (text != nullptr) {
            vbuf_freeptr(text);
            vbuf_append2(text, v != nullptr ? v : "", v != nullptr ? len : 0);
        } else if (o->key == UCP_FIELD_NB) {
            op->field_nb = zrp_option_getint(o, op->field_nb);
        } else if (o->key == UCP_FIELD_OPID) {
            op->field_opid = zrp_option_getint(o, op->field_opid);
        }
    }
}

// An operation type the runner does not read field by field (it reads
// call input 01 and 03, message transfer 30 and 31, the 5x series and
// session management 60); 0 is a header that did not parse.
bool unsupported(int operation) {
    return operation > 0 && operation != 1 && operation != 3 && operation != 30 && operation != 31 &&
           (operation < 50 || operation > 59) && operation != 60;
}

// What the decoder took from a record, field by field.
void trace_fields(const ucp_op_t *op, bool decoded) {
    static const char *const kFn = "instance_parse_ucp";
    prlog(3, "%s: o_r = %c\n", kFn, op->header.o_r != 0 ? op->header.o_r : '-');
    if (!decoded) {
        if (unsupported(op->header.operation))
            prlog(0, "%s: incoming %s %d not yet supported\n", kFn, op->header.o_r == 'R' ? "response" : "operation",
                  op->header.operation);
        else
            prlog(3, "%s: got ETX when reading a field\n", kFn);
        return;
    }
    if (op->header.o_r == 'R') {
        const char an = op->a_or_n;
        prlog(3, "%s: store a/n: `%.*s'\n", kFn, an != 0 ? 1 : 0, &an);
        if (vbuf_length(&op->field_adc) > 0) prlog(3, "%s: got ADC `%s'\n", kFn, vbuf_tostring(&op->field_adc));
        if (vbuf_length(&op->field_scts) > 0) prlog(3, "%s: got SCTS `%s'\n", kFn, vbuf_tostring(&op->field_scts));
    }
    size_t n = 0;
    const TextField<ucp_op_t> *texts = compare_ucp_texts(&n);
    for (size_t i = 0; i < n; i++) {
        const vbuf_t *v = &(op->*texts[i].field);
        if (vbuf_length(v) > 0) prlog(3, "%s: store %s: `%.*s'\n", kFn, texts[i].name, vbuf_length(v), vbuf_tostring(v));
    }
    prlog(3, "%s: got all fields, will wait for ETX\n", kFn);
}

}  // namespace

int instance_parse_ucp(instance_t *in) {
    const char *bytes = vbuf_tostring(&in->data_read);
    const int have = vbuf_length(&in->data_read);
    int used = 0;
    int complete = 0;
    while (used < have && !complete) {
        const char c = bytes[used++];
        if (in->parse_state == INSTANCE_UCP_WAIT_FOR_STX) {
            if (c != kStx) continue;
            in->frame.assign(1, c);
            in->ucp_checksum = 0;
            in->parse_state = INSTANCE_UCP_READ_VALUE;
            continue;
        }
        in->frame.push_back(c);
        if (c == kStx) {
            // A new frame before the end of this one: this one is lost.
            prlog(0, "%s: STX inside a frame, %zu bytes dropped\n", "instance_parse_ucp", in->frame.size() - 1);
            all_ok = 0;
            in->frame.assign(1, c);
            continue;
        }
        if (c != kEtx) {
            if (in->frame.size() > kMaxFrame) {
                prlog(0, "%s: frame longer than %zu bytes, skipped to the next STX\n", "instance_parse_ucp", kMaxFrame);
                all_ok = 0;
                in->frame.clear();
                in->parse_state = INSTANCE_UCP_WAIT_FOR_STX;
            }
            continue;
        }
        const std::string frame = checked_frame(in, in->frame);
        ucp_op_clear(&in->ucp_op);
        ucp_op_init(&in->ucp_op, in->ucp_buf, sizeof in->ucp_buf);
        const bool decoded = ucp_decode(&in->ucp_op, frame.data(), static_cast<int>(frame.size())) == 0;
        trace_fields(&in->ucp_op, decoded);
        if (!decoded) {
            if (!unsupported(in->ucp_op.header.operation))
                prlog(0, "%s: malformed record `%s'\n", "instance_parse_ucp", frame.c_str() + 1);
            all_ok = 0;
        }
        options_to_fields(&in->ucp_op);
        in->frame.clear();
        in->parse_state = INSTANCE_UCP_WAIT_FOR_STX;
        complete = 1;
    }
    vbuf_truncatehead(&in->data_read, used);
    return complete ? 0 : 1;
}
