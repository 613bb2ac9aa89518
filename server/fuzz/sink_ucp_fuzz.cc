// Fuzz harness for zavsink's UCP side: any bytes as what a gateway sends to
// the simulator, read by the dialogue itself (bytes between frames, the word
// "exit", headers and lengths outside the rules, frames cut short).  Every
// frame it queues in reply must be one its peer can read: STX, a header
// whose length is the frame's, fields, the checksum of what it covers, ETX.
#include <stdint.h>

#include "sink_support.h"
#include "tools/sink_ucp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (const std::string &f : fuzz::sink_run_dialog(SINK_PROTO_UCP, data, size)) {
        fuzz::check(f.size() >= 2 + SINK_UCP_MINLEN && f.front() == SINK_UCP_STX && f.back() == SINK_UCP_ETX);
        sink_ucp_header_t h;
        fuzz::check(sink_ucp_parse_header(f.data() + 1, &h) == 0);
        fuzz::check(static_cast<size_t>(h.datalen) + 2 == f.size());
        fuzz::check(h.o_r == 'R' || h.o_r == 'O');
        fuzz::check(f.compare(f.size() - 3, 2, fuzz::sink_checksum(f.substr(1, f.size() - 4))) == 0);
    }
    return 0;
}
