// Fuzz harness for the replay runner's log-line reader: any line, as a
// line of each protocol's log, parsed into an entry (grammar, operation,
// key:value pairs, macros, hex fields).  Nothing may read out of bounds or
// leak; the instance table stays within its limit.
#include <stdint.h>
#include <tcutil.h>

#include <string>

#include "replayrig/entry.h"
#include "replayrig/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static FILE *devnull = fopen("/dev/null", "w");
    prlog_set_stream(devnull);
    static TCMAP *map = [] {
        TCMAP *m = tcmapnew();
        tcmapput2(m, "id1", "captured");
        return m;
    }();
    const std::string line(reinterpret_cast<const char *>(data), size);
    for (protocol_t p : {PROTOCOL_ZRP, PROTOCOL_SMPP, PROTOCOL_UCP, PROTOCOL_CIMD2, PROTOCOL_OIS}) {
        pdu_connector_t *c = pdu_connector_create("smsc");
        c->protocol = p;
        entry_t *e = entry_create_line(line, c);
        entry_parse(e, map);
        entry_free(e);
        if (c->instances.size() > PDU_CONNECTOR_MAX_INSTANCE + 1u) __builtin_trap();
        pdu_connector_free(c);
    }
    return 0;
}
