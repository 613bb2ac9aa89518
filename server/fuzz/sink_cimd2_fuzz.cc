// Fuzz harness for zavsink's CIMD2 side: any bytes as what a gateway sends
// to the simulator, read by the dialogue itself (bytes between frames, the
// word "exit", headers outside the rules, parameters of any shape, frames
// cut short or too long).  Every frame it queues in reply must be one its
// peer can read: STX, a header, parameters each ended by a tab, the
// checksum of STX and the text, ETX, and no ETX inside.
#include <stdint.h>

#include "sink_support.h"
#include "tools/sink_cimd2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (const std::string &f : fuzz::sink_run_dialog(SINK_PROTO_CIMD2, data, size)) {
        fuzz::check(f.size() >= 1 + SINK_CIMD2_HEADERLEN + 3 && f.front() == SINK_CIMD2_STX &&
                    f.back() == SINK_CIMD2_ETX);
        sink_cimd2_header_t h;
        fuzz::check(sink_cimd2_parse_header(f.data() + 1, &h) == 0);
        const std::string text = f.substr(1, f.size() - 4);
        fuzz::check(text.back() == '\t');
        fuzz::check(text.find(static_cast<char>(SINK_CIMD2_ETX)) == std::string::npos);
        fuzz::check(f.compare(f.size() - 3, 2, fuzz::sink_checksum(f.substr(0, f.size() - 3))) == 0);
    }
    return 0;
}
