/*
 * Reassembles OIS operations from the session's byte stream and decodes one per call into the
 * session's ois_op. The fixed-size header is collected first and gives the data length, then that
 * many data bytes follow; both parts gather in frame, whose size is the only record of progress
 * between calls. Once the operation is whole it is traced, decoded, and its options are copied
 * into plain fields. A decoding failure clears all_ok but still completes the call.
 */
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
        // Replaces the field's old content rather than adding to it; an option without a value
        // leaves the field with zero bytes appended.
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

// The decoder's parameter table for an operation (as it reads one), or
// null for an operation without parameters.
const ois_param_t *params_of(int zav_op, int datalen) {
    // The two responses that test datalen may come without data, and then there is no table to
    // walk. OIS_EXTSUBMITSM_RESP gets its table whatever the length.
    switch (zav_op) {
    case OIS_SUBMITSM: return ois_submit_params;
    case OIS_DELIVERSM: return ois_deliver_params;
    case OIS_LOGIN: return ois_login_params;
    case OIS_LOGIN_RESP: return ois_login_resp_params;
    case OIS_EXTSUBMITSM_RESP: return ois_submit_resp_params;
    case OIS_SUBMITSM_RESP: return datalen != 0 ? ois_submit_resp_params : nullptr;
    case OIS_DELIVERSM_RESP: return datalen != 0 ? ois_deliver_resp_params : nullptr;
    default: return nullptr;
    }
}

// The parameters of an operation's data one by one, as the decoder's own
// field reader takes them (into a scratch record).
void trace_params(int zav_op, const unsigned char *data, int len) {
    static const char *const kFn = "instance_parse_ois";
    if (verbosity < 3) return;
    const ois_param_t *t = params_of(zav_op, len);
    if (t == nullptr) return;
    // A separate record with its own buffer keeps this walk from touching the session's ois_op,
    // which is decoded afterwards.
    ois_op_t scratch;
    char buf[16];
    ois_op_init(&scratch, buf, sizeof buf);
    const unsigned char *p = data, *end = data + len;
    int64_t last = 0;
    // The table ends at the entry with key -1. The field reader moves p forward, so each entry
    // starts where the one before it stopped, and the first failure ends the trace but still
    // reaches the clear below.
    for (int no = 0; t->key != -1; ++t, ++no) {
        prlog(3, "%s: param no %d has type %d with size %d for field %d\n", kFn, no, t->valuetype, t->size, t->key);
        const unsigned char *before = p;
        if (ois_get_field(nullptr, &scratch, &p, end, t, &last) != 0) break;
        if (t->valuetype == OIS_TYPE_TEXT) {
            // The text is what the reader consumed, from before up to p. A closing zero byte is
            // left out of the printed length: 6 bytes consumed with a zero at the end print as 5.
            int n = static_cast<int>(p - before);
            if (n > 0 && before[n - 1] == 0) n--;
            prlog(3, "%s: got the full string for field %d: `%.*s'\n", kFn, t->key, n, reinterpret_cast<const char *>(before));
        } else if (t->valuetype == OIS_TYPE_INT) {
            prlog(3, "%s: storing value %d (0x%02x) for key %d\n", kFn, static_cast<int>(last),
                  static_cast<unsigned>(last), t->key);
        }
        prlog(3, "%s: data length should be %d, have read %d bytes so far\n", kFn, len, static_cast<int>(p - data));
    }
    ois_op_clear(&scratch);
}

}  // namespace

int instance_parse_ois(instance_t *in) {
    static const char *const kFn = "instance_parse_ois";
    const char *bytes = vbuf_tostring(&in->data_read);
    const int have = vbuf_length(&in->data_read);
    int used = 0;
    int complete = 0;
    // A state left by anything but an unfinished data part means a header comes next, so the
    // session needs no OIS state set beforehand.
    if (in->parse_state != INSTANCE_OIS_READ_DATA) in->parse_state = INSTANCE_OIS_READ_HEADER;
    if (in->parse_state == INSTANCE_OIS_READ_HEADER) {
        // Takes no more than the header still lacks, so data bytes that arrived with it stay for
        // the step below. A header split over several receives resumes from frame.size().
        const int take = std::min(static_cast<int>(OIS_HEADER_SIZE) - static_cast<int>(in->frame.size()), have);
        in->frame.append(bytes, static_cast<size_t>(std::max(take, 0)));
        used += std::max(take, 0);
        if (in->frame.size() == OIS_HEADER_SIZE) {
            const auto *h = reinterpret_cast<const unsigned char *>(in->frame.data());
            // Little-endian, read from unsigned bytes.
            const uint32_t trn = uint32_t{h[0]} | (uint32_t{h[1]} << 8) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 24);
            // The low byte comes first: h[8] = 0x2C and h[9] = 0x01 give 300. Two bytes keep the
            // length within 0 to 65535.
            in->bytes_wanted = h[8] | (h[9] << 8);
            prlog(2, "%s: found trn %u / 0x%02x\n", kFn, trn, trn);
            prlog(2, "%s: this is %s\n", kFn, h[4] != 0 ? "a result" : "an invocation");
            prlog(2, "%s: this is operation %d, %s\n", kFn, h[5], ois_opname(ois_zav_op(h[4] != 0, h[5])));
            prlog(2, "%s: found data size %d / 0x%02x\n", kFn, in->bytes_wanted, in->bytes_wanted);
            in->parse_state = INSTANCE_OIS_READ_DATA;
        }
    }
    // Tested afresh rather than as an else, so a header completed just above goes on to its data
    // in the same call. An operation with no data also completes here, without waiting for another
    // byte.
    if (in->parse_state == INSTANCE_OIS_READ_DATA) {
        // The frame already includes the header, so it counts on both sides: with 300 data bytes
        // announced and 100 of them collected, want is 200.
        const int want = static_cast<int>(OIS_HEADER_SIZE) + in->bytes_wanted - static_cast<int>(in->frame.size());
        const int take = std::min(want, have - used);
        if (take > 0) {
            in->frame.append(bytes + used, static_cast<size_t>(take));
            used += take;
        }
        if (static_cast<int>(in->frame.size()) == static_cast<int>(OIS_HEADER_SIZE) + in->bytes_wanted) {
            ois_op_clear(&in->ois_op);
            ois_op_init(&in->ois_op, in->ois_buf, sizeof in->ois_buf);
            const auto *h = reinterpret_cast<const unsigned char *>(in->frame.data());
            // h points into frame, so the trace and the decoding must both come before frame is
            // cleared.
            trace_params(ois_zav_op(h[4] != 0, h[5]), h + OIS_HEADER_SIZE, in->bytes_wanted);
            if (ois_decode(&in->ois_op, in->frame.data(), static_cast<int>(in->frame.size())) != 0) {
                // A parameter whose length runs past the data: reported,
                // and the stream goes on after this operation's data.
                prlog(0, "%s: malformed operation of %d data bytes\n", kFn, in->bytes_wanted);
                all_ok = 0;
            }
            // Runs after a failed decode too, so options the record holds by then still reach the
            // fields.
            options_to_fields(&in->ois_op);
            // The next header's progress is measured by the size of frame, so it must be empty
            // before the state goes back.
            in->frame.clear();
            in->bytes_wanted = 0;
            in->parse_state = INSTANCE_OIS_READ_HEADER;
            complete = 1;
        }
    }
    vbuf_truncatehead(&in->data_read, used);
    return complete ? 0 : 1;
}
