// Fuzz harness for the replay sessions' wire readers: any bytes, split at
// a point the first byte chooses, fed to each protocol's reader until it
// has consumed them.  Every reader must take whole PDUs from any split,
// never read out of bounds and never stop consuming.
#include <stdint.h>

#include <string>

#include "replayrig/connector.h"
#include "replayrig/instance.h"
#include "replayrig/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *devnull = fopen("/dev/null", "w");
    prlog_set_stream(devnull);
    // Every trace runs (to nowhere): the traces read the frames too.
    verbosity = 4;
    if (size < 1) return 0;
    const size_t split = data[0] % (size);
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    const size_t n = size - 1;
    for (protocol_t p : {PROTOCOL_ZRP, PROTOCOL_SMPP, PROTOCOL_UCP, PROTOCOL_CIMD2, PROTOCOL_OIS}) {
        for (int sub : {0, 4}) {
            if (sub == 4 && p != PROTOCOL_CIMD2) continue;
            pdu_connector_t *c = pdu_connector_create("fuzz");
            c->protocol = p;
            c->subprotocol = sub;
            instance_t *in = pdu_connector_get_instance(c, 0);
            const size_t first = split < n ? split : n;
            instance_feed(in, bytes, first);
            // Each complete PDU leaves the rest for the next receive; the
            // buffer must shrink on every completion.
            for (int guard = 0; guard < 100000; guard++) {
                const int before = vbuf_length(&in->data_read);
                if (instance_parse(in) != 0) break;
                instance_clear_received(in);
                if (vbuf_length(&in->data_read) >= before && before > 0) __builtin_trap();
                if (before == 0) break;
            }
            instance_feed(in, bytes + first, n - first);
            for (int guard = 0; guard < 100000; guard++) {
                const int before = vbuf_length(&in->data_read);
                if (instance_parse(in) != 0) break;
                instance_clear_received(in);
                if (vbuf_length(&in->data_read) >= before && before > 0) __builtin_trap();
                if (before == 0) break;
            }
            pdu_connector_free(c);
        }
    }
    all_ok = 1;
    return 0;
}
