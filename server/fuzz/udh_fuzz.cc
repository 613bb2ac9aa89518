// Fuzz harness for the user data header parser: any bytes, any maxlen up to
// the input's size, fresh or reused header.  What parses must generate a
// header that parses again to the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "model/udh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // First byte picks how much of the rest is offered and whether a header
    // with ports is reused.
    const uint8_t ctl = data[0];
    data++;
    size--;
    const int maxlen = size == 0 ? 0 : static_cast<int>((ctl % 8 == 0) ? size : ctl % (size + 1));
    // Exactly maxlen bytes on the heap, so any over-read is caught.
    char *exact = static_cast<char *>(malloc(maxlen > 0 ? static_cast<size_t>(maxlen) : 1));
    if (maxlen > 0) memcpy(exact, data, static_cast<size_t>(maxlen));
    // Random bytes rarely carry a UDHL that fits; half the time make it
    // span exactly the bytes offered so the element walk gets exercised.
    if ((ctl & 0x40) && maxlen > 0 && maxlen <= 256) {
        exact[0] = static_cast<char>(maxlen - 1);
        // And often make the element lengths tile the header too.
        for (int i = 1; (ctl & 0x20) && i + 1 < maxlen;) {
            const int left = maxlen - i - 2;
            const int iedl = static_cast<unsigned char>(exact[i + 1]) % (left + 1);
            exact[i + 1] = static_cast<char>(iedl);
            i += 2 + iedl;
        }
    }
    udh_t *udh = nullptr;
    if (ctl & 0x80) {
        udh = udh_create(0);
        udh->destport = 9200;
    }
    int xlen = -1;
    udh = udh_parse(udh, exact, &xlen, maxlen);
    if (udh != nullptr) {
        if (xlen < 1 || xlen > maxlen) abort();
        vbuf_t out;
        vbuf_init0(&out);
        udh_generate(udh, &out);
        if (vbuf_length(&out) > 256) abort();
        if (vbuf_length(&out) > 0) {
            int xlen2 = -1;
            udh_t *again = udh_parse(nullptr, vbuf_tostring(&out), &xlen2, vbuf_length(&out));
            if (again == nullptr || xlen2 != vbuf_length(&out)) abort();
            vbuf_t out2;
            vbuf_init0(&out2);
            udh_generate(again, &out2);
            if (vbuf_length(&out2) != vbuf_length(&out) ||
                memcmp(vbuf_tostring(&out2), vbuf_tostring(&out), vbuf_length(&out)) != 0) {
                abort();
            }
            vbuf_freeptr(&out2);
            udh_free(again);
        }
        vbuf_freeptr(&out);
        udh_free(udh);
    } else if (xlen != 0) {
        abort();
    }
    free(exact);
    return 0;
}
