// Fuzz harness for text recoding and keyword models: any bytes, read in
// every source code, into every set of encodings the recoder writes.
// Besides memory safety it checks that GSM output stays 7-bit, that UTF-8
// output (JSON too) is well formed, that UCS-2 output has whole units, and
// that the output says as many characters as the text (fewer only in the
// stripped forms).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/charset.h"
#include "engine/parse.h"
#include "engine/recode.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

int count_chars(const vbuf_t *v, int code) {
    conv_t c;
    conv_init(&c, vbuf_tostring(v), vbuf_length(v));
    int n = 0;
    if (code == CHARCODE_UCS2) {
        while (get_ucs2(&c) >= 0) n++;
        return n;
    }
    while (get_utf8(&c) >= 0) n++;
    check(c.pos == vbuf_length(v));  // well formed to its end
    return n;
}

int gsm_chars(const vbuf_t *v) {
    int n = 0;
    for (int i = 0; i < vbuf_length(v); i++) {
        auto b = static_cast<unsigned char>(vbuf_tostring(v)[i]);
        check(b < 128);
        if (b == GSM_ESCAPE && i + 1 < vbuf_length(v)) i++;
        n++;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        zrp_init_options();
        return true;
    }();
    (void)ready;
    // Exactly size bytes on the heap, so any over-read is caught.
    auto *in = static_cast<uint8_t *>(malloc(size > 0 ? size : 1));
    if (size > 0) memcpy(in, data, size);
    const int n = static_cast<int>(size);
    static const int kFrom[] = {0, 1, 2, 3, 4, 16, 32};
    static const uint32_t kAllowed[] = {1, 32, 64, 1 | 16, 8 | 16, 1 | 8 | 16 | 32 | 64};
    vbuf_t out, utf16;
    vbuf_init0(&out);
    vbuf_init0(&utf16);
    for (int from : kFrom) {
        vbuf_init(&utf16);
        // UTF-16 holds every character the readers give.
        check(recode(in, n, from, &utf16, ZRP_ENCODING_UTF16) == CHARCODE_UCS2);
        int chars = count_chars(&utf16, CHARCODE_UCS2);
        for (uint32_t allowed : kAllowed) {
            vbuf_init(&out);
            int code = recode(in, n, from, &out, allowed);
            // With a Unicode encoding allowed the stripped forms are never
            // chosen: every character must still be there.
            const bool whole = (allowed & (ZRP_ENCODING_UTF8 | ZRP_ENCODING_UTF16 |
                                           ZRP_ENCODING_UTF8_JSON)) != 0;
            int said = -1;
            switch (code) {
            case CHARCODE_GSM7:
                said = gsm_chars(&out);
                break;
            case CHARCODE_LATIN1:
                said = vbuf_length(&out);
                break;
            case CHARCODE_UCS2:
                check(vbuf_length(&out) % 2 == 0);
                said = count_chars(&out, code);
                break;
            case CHARCODE_UTF8:
                said = count_chars(&out, code);
                if (allowed & ZRP_ENCODING_UTF8_JSON) said = chars;  // escapes add characters
                break;
            default:
                check(code == CHARCODE_UNKNOWN && vbuf_length(&out) == 0);
                said = whole ? -2 : chars;
            }
            check(whole ? said == chars : said <= chars);
            recode_keep_it(from, allowed, MAPPINGTYPE_IN);
        }
    }

    zrp_oh_t oh;
    zrp_oh_init(&oh, 0);
    parse_message(&oh, "SOURCEADDR,ORIGIN,KEYWORD MESSAGE", reinterpret_cast<const char *>(in), n, 5,
                  CHARCODE_LATIN1);
    parse_message(&oh, "DESTADDR KEYWORD MESSAGE", reinterpret_cast<const char *>(in), n, 140,
                  CHARCODE_GSM7);
    zrp_oh_destroy(&oh);

    vbuf_freeptr(&out);
    vbuf_freeptr(&utf16);
    free(in);
    return 0;
}
