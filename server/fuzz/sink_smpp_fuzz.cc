// Fuzz harness for zavsink's SMPP side: any bytes as what a gateway sends to
// the simulator, read by the dialogue itself (binds, messages, responses,
// cut and oversized PDUs).  Every PDU it queues in reply must be whole: its
// command length is its size, it is a response or a data_sm, and a data_sm
// (report or address-swapped reply) reads back as a message.
#include <stdint.h>

#include "sink_support.h"
#include "tools/sink_smpp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (const std::string &pdu : fuzz::sink_run_dialog(SINK_PROTO_SMPP, data, size)) {
        fuzz::check(pdu.size() >= SINK_SMPP_HEADERLEN);
        const auto *p = reinterpret_cast<const unsigned char *>(pdu.data());
        const uint32_t length = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
        fuzz::check(length == pdu.size());
        sink_smpp_header_t h;
        if (sink_smpp_parse_header(p, &h) != 0) continue;  // longer than the simulator itself reads
        fuzz::check((h.command_id & SINK_SMPP_RESPONSE) != 0 || h.command_id == SINK_SMPP_DATA_SM);
        if (h.command_id == SINK_SMPP_DATA_SM) {
            sink_smpp_message_t m;
            fuzz::check(sink_smpp_parse_message(h.command_id, p + SINK_SMPP_HEADERLEN,
                                                static_cast<int>(h.datalen), &m) == 0);
            fuzz::check(!m.text.empty());
        }
    }
    return 0;
}
