#include "replayrig/instance_ois.h"

#include <algorithm>
#include <string>

#include "replayrig/report.h"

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
            in->frame.clear();
            in->bytes_wanted = 0;
            in->parse_state = INSTANCE_OIS_READ_HEADER;
            complete = 1;
        }
    }
    vbuf_truncatehead(&in->data_read, used);
    return complete ? 0 : 1;
}
