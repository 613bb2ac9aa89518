#include "replayrig/instance_ois.h"

#include <algorithm>
#include <string>

#include "replayrig/report.h"

namespace {

// The driver's decoder keeps a few parameters as options; the comparison
// reads them from the record.
void options_to_fields(ois_op_t *op) {
    for (int i = 0; i < op->oh.noptions; i++) {
        const zrp_option_t *o = op->oh.options[i];
        if (o == nullptr) continue;
        int len = 0;
        const char *v = zrp_option_get2(o, &len);
        auto text = [&](vbuf_t *field) {
            vbuf_freeptr(field);
            vbuf_append2(field, v != nullptr ? v : "", v != nullptr ? len : 0);
        };
        switch (o->key) {
        case 1: text(&op->accept_time); break;
        case 15: text(&op->invoke_time); break;
        case 11: op->dup_msg_behavior = static_cast<uint8_t>(zrp_option_getint(o, op->dup_msg_behavior)); break;
        case 24: op->optional_field_ind = zrp_option_getint(o, op->optional_field_ind); break;
        case 43: op->sme_ref_no = static_cast<uint32_t>(zrp_option_getint(o, static_cast<int>(op->sme_ref_no))); break;
        case 51: op->sub_logical_sme_number = zrp_option_getint(o, op->sub_logical_sme_number); break;
        default: break;
        }
    }
}

}  // namespace

int instance_parse_ois(instance_t *in) {
    static const char *const kFn = "instance_parse_ois";
    const char *bytes = vbuf_tostring(&in->data_read);
    const int have = vbuf_length(&in->data_read);
    int used = 0;
    int complete = 0;
    if (in->parse_state != INSTANCE_OIS_READ_DATA) in->parse_state = INSTANCE_OIS_READ_HEADER;
    if (in->parse_state == INSTANCE_OIS_READ_HEADER) {
        const int take = std::min(static_cast<int>(OIS_HEADER_SIZE) - static_cast<int>(in->frame.size()), have);
        in->frame.append(bytes, static_cast<size_t>(std::max(take, 0)));
        used += std::max(take, 0);
        if (in->frame.size() == OIS_HEADER_SIZE) {
            const auto *h = reinterpret_cast<const unsigned char *>(in->frame.data());
            // Little-endian, read from unsigned bytes.
            const uint32_t trn = uint32_t{h[0]} | (uint32_t{h[1]} << 8) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 24);
            in->bytes_wanted = h[8] | (h[9] << 8);
            prlog(2, "%s: found trn %u / 0x%02x\n", kFn, trn, trn);
            prlog(2, "%s: this is %s\n", kFn, h[4] != 0 ? "a result" : "an invocation");
            prlog(2, "%s: found data size %d / 0x%02x\n", kFn, in->bytes_wanted, in->bytes_wanted);
            in->parse_state = INSTANCE_OIS_READ_DATA;
        }
    }
    if (in->parse_state == INSTANCE_OIS_READ_DATA) {
        const int want = static_cast<int>(OIS_HEADER_SIZE) + in->bytes_wanted - static_cast<int>(in->frame.size());
        const int take = std::min(want, have - used);
        if (take > 0) {
            in->frame.append(bytes + used, static_cast<size_t>(take));
            used += take;
        }
        if (static_cast<int>(in->frame.size()) == static_cast<int>(OIS_HEADER_SIZE) + in->bytes_wanted) {
            ois_op_clear(&in->ois_op);
            ois_op_init(&in->ois_op, in->ois_buf, sizeof in->ois_buf);
            if (ois_decode(&in->ois_op, in->frame.data(), static_cast<int>(in->frame.size())) != 0) {
                // A parameter whose length runs past the data: reported,
                // and the stream goes on after this operation's data.
                prlog(0, "%s: malformed operation of %d data bytes\n", kFn, in->bytes_wanted);
                all_ok = 0;
            }
            options_to_fields(&in->ois_op);
            in->frame.clear();
            in->bytes_wanted = 0;
            in->parse_state = INSTANCE_OIS_READ_HEADER;
            complete = 1;
        }
    }
    vbuf_truncatehead(&in->data_read, used);
    return complete ? 0 : 1;
}
