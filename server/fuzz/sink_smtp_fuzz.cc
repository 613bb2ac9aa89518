// Fuzz harness for zavsink's SMTP side: any bytes as what a mail client
// sends to the simulator, read by the dialogue itself (commands in any
// order and case, lines without an end, NUL bytes, overlong lines, mail
// bodies).  Every reply must be one line: three digits, a blank or a text,
// and CRLF.
#include <stdint.h>

#include "fuzz_support.h"
#include "sink_support.h"
#include "tools/sink_smtp.h"

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string in(reinterpret_cast<const char *>(data), size);
    // Overlong lines are a case of their own: the control byte grows the
    // last line (never into thousands of empty ones, which only cost time).
    if (!in.empty()) {
        const uint8_t control = static_cast<uint8_t>(in[0]);
        in.erase(0, 1);
        if (!in.empty() && in.back() != '\n' && in.back() != '\0') fuzz::amplify(control, &in);
    }
    const auto replies =
        fuzz::sink_run_dialog(SINK_PROTO_SMTP, reinterpret_cast<const uint8_t *>(in.data()), in.size());
    fuzz::check(!replies.empty() && replies.front() == "220 Hi\r\n");
    for (const std::string &r : replies) {
        fuzz::check(r.size() >= 6 && digit(r[0]) && digit(r[1]) && digit(r[2]) && r[3] == ' ');
        fuzz::check(r.find('\n') == r.size() - 1 && r[r.size() - 2] == '\r');
    }
    return 0;
}
