/*
 * Reassembles SMPP PDUs from the session's byte stream and decodes one per call into the session's
 * smpp_op. A 16-byte header is collected first, its command_length sets how much body to wait for,
 * and the whole frame then goes to the decoder; frame, bytes_read and bytes_wanted carry the
 * progress between calls. An impossible command_length clears all_ok, drops all buffered input and
 * also returns 0, with only the header fields set. A body that decodes only in part completes
 * normally and leaves all_ok alone.
 */
#include "replayrig/instance_smpp.h"

#include <algorithm>
#include <string>

#include "replayrig/report.h"

namespace {

// Far above any PDU the server writes; a longer command_length means the
// stream is out of step.
constexpr uint32_t kMaxCommandLength = 1 << 20;

// Each byte is widened to unsigned before the shift, since a first byte of 0x80 or more shifted by
// 24 would not fit a signed int.
uint32_t be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

const char *name_of(const instance_t *in) { return in->connector != nullptr ? in->connector->name.c_str() : ""; }

uint16_t be16(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// What the decoder took from the TLVs of a message PDU: the one-byte ones
// kept in the record by name, every other one by its tag in the record's
// options.
void trace_message_tlvs(const smpp_op_t *op) {
    static const char *const kFn = "instance_copy_smpp_optionals";
    // The last column is the value that stands for a parameter not received. A
    // more_messages_to_send of 0 is therefore traced, while a message_state of 0 is not.
    const struct {
        int tag;
        const char *name;
        int value, unset;
    } bytes[] = {
        {0x020E, "sar_total_segments", op->sar_total_segments, -1},
        {0x020F, "sar_segment_seqnum", op->sar_segment_seqnum, -1},
        {0x0426, "more_messages_to_send", op->more_messages_to_send, -1},
        {0x0427, "message_state", op->message_state2, 0},
    };
    for (const auto &b : bytes)
        if (b.value != b.unset) prlog(2, "%s: tag 0x%02x (%s) got value %d\n", kFn, b.tag, b.name, b.value);
    for (int i = 0; i < op->oh.noptions; i++) {
        const zrp_option_t *o = op->oh.options[i];
        if (o == nullptr) continue;
        int len = 0;
        zrp_option_get2(o, &len);
        prlog(2, "%s: found tag 0x%02x with length %d, stored in the op->oh\n", kFn, o->key, len);
    }
}

// A bind response takes its sc_interface_version TLV; any other tag after
// the system_id is reported (offsets in the body).
void trace_bind_response_tlvs(const unsigned char *body, int n) {
    static const char *const kFn = "instance_parse_smpp_optionals";
    // Steps over the system_id and its zero byte. Without a zero byte, at ends up past n and the
    // loop below does not run.
    int at = 0;
    while (at < n && body[at] != 0) at++;
    at++;
    // Each TLV is a two-byte tag, a two-byte length and the value. For a body of "SRV", a zero
    // byte and 02 10 00 01 34, at starts at 4, reads tag 0x0210 with length 1 and moves to 9, the
    // end. The value is never read, so a length running past the body just ends the loop.
    while (at + 4 <= n) {
        const int tag = be16(body + at), len = be16(body + at + 2);
        if (tag != 0x0210) prlog(0, "%s: unhandled tag 0x%02x with length %d at offset %d\n", kFn, tag, len, at);
        at += 4 + len;
    }
}

}  // namespace

int instance_parse_smpp(instance_t *in) {
    static const char *const kFn = "instance_parse_smpp";
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(vbuf_tostring(&in->data_read));
    const int have = vbuf_length(&in->data_read);
    prlog(2, "%s: %s,%d parsing %d bytes in state %d having read %d bytes previously\n", kFn, name_of(in), in->no,
          have, in->parse_state, in->bytes_read);
    int used = 0;
    int complete = 0;
    // States of the other readers are treated as the start of a header; only a half-read body is
    // resumed as it stands.
    if (in->parse_state != INSTANCE_SMPP_READ_DATA) in->parse_state = INSTANCE_SMPP_READ_HEADER;
    if (in->parse_state == INSTANCE_SMPP_READ_HEADER) {
        // In this state bytes_read counts header bytes. If 10 came earlier and 20 are buffered
        // now, 6 are taken and 14 are left for the body.
        const int take = std::min(16 - in->bytes_read, have - used);
        if (take > 0) {
            in->frame.append(reinterpret_cast<const char *>(bytes + used), static_cast<size_t>(take));
            in->bytes_read += take;
            used += take;
        }
        if (in->bytes_read == 16) {
            prlog(2, "%s: read %d bytes of the header\n", kFn, in->bytes_read);
            const auto *h = reinterpret_cast<const unsigned char *>(in->frame.data());
            const uint32_t length = be32(h);
            // The body's length; -1 for a command_length no PDU can have.
            in->smpp_op.header.datalen = length < 16 || length > kMaxCommandLength ? -1 : static_cast<int>(length - 16);
            in->smpp_op.header.command_id = be32(h + 4);
            in->smpp_op.header.command_status = be32(h + 8);
            in->smpp_op.header.trn = be32(h + 12);
            if (length < 16 || length > kMaxCommandLength) {
                // No PDU can start here: the rest of what arrived is noise.
                prlog(0, "%s: %s,%d got a command_length of %u; dropping %d buffered bytes\n", kFn, name_of(in), in->no,
                      length, have - used);
                all_ok = 0;
                // This path returns early, so it does its own truncation and reset. parse_state is
                // still the header state, and the next bytes to arrive are read as a new header.
                used = have;
                in->frame.clear();
                in->bytes_read = 0;
                vbuf_truncatehead(&in->data_read, used);
                return 0;
            }
            in->bytes_wanted = static_cast<int>(length) - 16;
            // From here the same counter counts body bytes only, starting again from zero.
            in->bytes_read = 0;
            in->parse_state = INSTANCE_SMPP_READ_DATA;
        }
    }
    // A header finished above falls through to here, so a PDU that arrived whole is handled in one
    // call. One that is only a header has 0 of 0 body bytes and completes at once.
    if (in->parse_state == INSTANCE_SMPP_READ_DATA) {
        prlog(2, "%s: %s,%d want %d bytes and %d bytes remain to be parsed\n", kFn, name_of(in), in->no,
              in->bytes_wanted - in->bytes_read, have - used);
        const int take = std::min(in->bytes_wanted - in->bytes_read, have - used);
        if (take > 0) {
            in->frame.append(reinterpret_cast<const char *>(bytes + used), static_cast<size_t>(take));
            in->bytes_read += take;
            used += take;
        }
        prlog(2, "%s: %s,%d has read %d bytes want/need %d bytes\n", kFn, name_of(in), in->no, in->bytes_read,
              in->bytes_wanted);
        if (in->bytes_read == in->bytes_wanted) {
            prlog(2, "%s: %s,%d parses %d bytes of data for operation 0x%02x\n", kFn, name_of(in), in->no,
                  in->bytes_wanted, in->smpp_op.header.command_id);
            // Copied before decoding because the decoder is handed the whole record, header
            // included; the copy also picks the trace below.
            const smpp_header_t header = in->smpp_op.header;
            // Until a version has been set for the session, the body is decoded as version 34.
            const int iv = in->smpp_interface_version > 0 ? in->smpp_interface_version : 34;
            if (smpp_decode(&in->smpp_op, in->frame.data(), static_cast<int>(in->frame.size()), iv) != 0) {
                // What the body held is compared as far as it went; the
                // header read from the wire stands.
                prlog(2, "%s: %s,%d parsed just part of the body for operation 0x%02x\n", kFn, name_of(in), in->no,
                      header.command_id);
                in->smpp_op.header = header;
            } else if (smpp_params(header.command_id) == nullptr && in->bytes_wanted > 0) {
                // A command read as its header alone.
                prlog(2, "%s: %s,%d parsed just %d bytes out of %d for operation 0x%02x\n", kFn, name_of(in), in->no,
                      0, in->bytes_wanted, header.command_id);
            } else if (header.command_id == SMPP_SUBMIT_SM || header.command_id == SMPP_DELIVER_SM ||
                       header.command_id == SMPP_DATA_SM) {
                trace_message_tlvs(&in->smpp_op);
            } else if ((header.command_id & SMPP_RESP) != 0 &&
                       ((header.command_id & ~SMPP_RESP) == SMPP_BIND_RECEIVER ||
                        (header.command_id & ~SMPP_RESP) == SMPP_BIND_TRANSMITTER ||
                        (header.command_id & ~SMPP_RESP) == SMPP_BIND_TRANSCEIVER)) {
                trace_bind_response_tlvs(reinterpret_cast<const unsigned char *>(in->frame.data()) + 16,
                                         in->bytes_wanted);
            }
            // The trace calls above read from frame, so it is emptied only after them. All three
            // progress fields must be reset together with the state, or the next header would be
            // miscounted.
            in->frame.clear();
            in->bytes_read = 0;
            in->bytes_wanted = 0;
            in->parse_state = INSTANCE_SMPP_READ_HEADER;
            complete = 1;
        }
    }
    if (used > 0) {
        prlog(2, "%s: %s,%d truncates the first %d bytes\n", kFn, name_of(in), in->no, used);
        // Only consumed bytes go. Those of a following PDU stay at the front of data_read for the
        // next call, and an unfinished PDU lives on in frame.
        vbuf_truncatehead(&in->data_read, used);
    }
    return complete ? 0 : 1;
}
