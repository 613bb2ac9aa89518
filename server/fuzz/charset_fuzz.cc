// Fuzz harness for the character-set conversions: any bytes through every
// pair of codes, the cursors and the re-encoder.  Besides memory safety it
// checks that GSM output stays 7-bit, that UTF-8 output is well formed, and
// that a UTF-8 -> UCS-2 -> UTF-8 round trip is stable.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "base/charset.h"

namespace {

bool well_formed_utf8(const vbuf_t* v) {
    conv_t c;
    conv_init(&c, vbuf_tostring(v), vbuf_length(v));
    while (get_utf8(&c) >= 0) {
    }
    // The writer never produces a byte-order mark, so the cursor must
    // consume everything.
    return c.pos == vbuf_length(v);
}

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly size bytes on the heap, so any over-read is caught.
    auto* in = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
    if (size > 0) {
        memcpy(in, data, size);
    }
    const int n = static_cast<int>(size);
    static const int kFrom[] = {0, 1, 2, 3, 4, 16, 32};
    static const int kTo[] = {0, 1, 3, 4, 32};
    vbuf_t v;
    vbuf_init0(&v);
    for (int from : kFrom) {
        for (int to : kTo) {
            vbuf_init(&v);
            xstrcharset2(in, n, from, to, &v);
            if (to == CHARCODE_GSM7 && from != to && from != CHARCODE_8BIT && from != CHARCODE_UNKNOWN) {
                for (int i = 0; i < vbuf_length(&v); i++) {
                    check(static_cast<unsigned char>(vbuf_tostring(&v)[i]) < 128);
                }
            }
            if (to == CHARCODE_UTF8 && from != to && from != CHARCODE_8BIT) {
                check(well_formed_utf8(&v));
            }
        }
    }

    // UTF-8 -> UCS-2 -> UTF-8 reaches a fixed point after one pass.
    vbuf_t a;
    vbuf_t b;
    vbuf_t t;
    vbuf_init0(&a);
    vbuf_init0(&b);
    vbuf_init0(&t);
    conv_utf8_to_ucs2(in, n, &t);
    conv_ucs2_to_utf8(vbuf_tostring(&t), vbuf_length(&t), &a);
    vbuf_init(&t);
    conv_utf8_to_ucs2(vbuf_tostring(&a), vbuf_length(&a), &t);
    conv_ucs2_to_utf8(vbuf_tostring(&t), vbuf_length(&t), &b);
    check(vbuf_length(&a) == vbuf_length(&b) &&
          memcmp(vbuf_tostring(&a), vbuf_tostring(&b), vbuf_length(&a)) == 0);

    for (int wanted : {1, 3, 32, 2}) {
        char* out = nullptr;
        int outlen = 0;
        int code = 0;
        if (xstrshrink(in, n, &out, &outlen, wanted, &code) == 0) {
            check(out != nullptr && code == wanted && out[outlen] == 0);
            free(out);
        } else {
            check(out == nullptr);
        }
    }

    vbuf_init(&v);
    vbuf_append_ucs2_cdata2(&v, in, n);
    vbuf_append_json_from_ucs2(&v, in, n);
    conv_utf8_to_latin1(in, n, &v, '?');
    conv_7bit_to_gsm(in, n, &v, '?');

    vbuf_freeptr(&a);
    vbuf_freeptr(&b);
    vbuf_freeptr(&t);
    vbuf_freeptr(&v);
    free(in);
    return 0;
}
