// Fuzz harness for the WAP push reader: any bytes as a WSP Push PDU.  A
// document read back is written as XML and compiled again; nothing may
// read out of bounds or leak.
#include <stdint.h>

#include "web/wsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool init = (wsp_init(), true);
    (void)init;
    vbuf_t in;
    vbuf_init0(&in);
    vbuf_append2(&in, data, static_cast<int>(size));
    wsp_t *w = wsp_parse(&in);
    if (w != nullptr) {
        vbuf_t out;
        vbuf_init0(&out);
        wsp_dump(w, &out);
        vbuf_append(&w->pin, "1234");
        wsp_compile(w, &out);
        vbuf_freeptr(&out);
        wsp_free(w);
    }
    vbuf_freeptr(&in);
    return 0;
}
