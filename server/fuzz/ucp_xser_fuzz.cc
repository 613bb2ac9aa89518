// Fuzz harness for what a UCP message's extended services and an
// alphanumeric originator are read from: any bytes as the XSER hex text
// (half the time hex-encoded first, so the element walk gets exercised)
// into a fresh queue entry, and as an alphanumeric OADC.  Nothing may be
// read past the field: the text is copied to a heap block of exactly its
// length.  What parses must leave only whole elements in XSER_EXTRA, and an
// originator never holds more characters than its packed bytes carry.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "drivers/ucp_msg.h"
#include "model/qe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    const uint8_t ctl = data[0];
    data++;
    size--;
    std::string text;
    if (ctl & 1) {
        static const char digits[] = "0123456789ABCDEF";
        for (size_t i = 0; i < size; ++i) {
            text.push_back(digits[data[i] >> 4]);
            text.push_back(digits[data[i] & 15]);
        }
    } else {
        text.assign(reinterpret_cast<const char *>(data), size);
    }
    char *exact = static_cast<char *>(malloc(text.size() + 1));
    memcpy(exact, text.data(), text.size());
    exact[text.size()] = '\0';
    const int len = static_cast<int>(text.size());

    QE *qe = qe_create();
    int dcs = 0;
    if (ucp_xser_parse(nullptr, qe, exact, len, &dcs) == 0) {
        for (int i = 0; i < qe->oh.noptions; i++) {
            const zrp_option_t *o = qe->oh.options[i];
            if (o == nullptr || o->key != ZRP_KEY_XSER_EXTRA || zrp_option_isdeleted(o)) continue;
            int n = 0;
            const char *v = zrp_option_get2(o, &n);
            if (n < 2 || static_cast<unsigned char>(v[1]) + 2 != n) abort();
        }
    }
    qe_free0(qe);

    vbuf_t out;
    vbuf_init0(&out);
    ucp_decode_alphanumeric(exact, len, &out);
    const int packed = len >= 2 ? (len - 2) / 2 : 0;
    // The ISO-8859-1 form of a septet is one byte; an unmapped one too.
    if (vbuf_length(&out) > packed * 8 / 7) abort();
    vbuf_freeptr(&out);
    free(exact);
    return 0;
}
