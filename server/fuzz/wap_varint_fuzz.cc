// Fuzz harness for the WSP uintvar reader: any bytes, read as a sequence of
// uintvars from an exactly sized heap copy, the way the MMS and WBXML
// decoders walk a body.  A value read must lie below 2^32, take one to five
// octets and be written back to the same value in its minimal form; a
// refused read must leave the position where it was.
// fuzz-runs: 20000
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "web/wap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    unsigned char *exact = static_cast<unsigned char *>(malloc(size > 0 ? size : 1));
    if (size > 0) memcpy(exact, data, size);
    const unsigned char *end = exact + size;
    const unsigned char *p = exact;
    vbuf_t out;
    vbuf_init0(&out);
    while (p < end) {
        const unsigned char *before = p;
        const int64_t value = wap_decode_varint(&p, end);
        if (value < 0) {
            if (p != before) abort();
            p++;  // resynchronise one octet on
            continue;
        }
        const long used = p - before;
        if (value > 0xFFFFFFFFll || used < 1 || used > WAP_UINTVAR_MAXOCTETS || p > end) abort();
        vbuf_freeptr(&out);
        wap_encode_uintvar_integer(&out, static_cast<uint32_t>(value));
        const unsigned char *q = reinterpret_cast<const unsigned char *>(out.ptr);
        const unsigned char *qend = q + vbuf_length(&out);
        if (vbuf_length(&out) > used || wap_decode_varint(&q, qend) != value || q != qend) abort();
        // The other writers take the value too; none may write more than
        // its form allows.
        vbuf_freeptr(&out);
        wap_encode_value_length(&out, static_cast<uint32_t>(value));
        if (vbuf_length(&out) > 1 + WAP_UINTVAR_MAXOCTETS) abort();
        vbuf_freeptr(&out);
        wap_encode_parameter_value_integer_value(&out, static_cast<uint64_t>(value));
        if (vbuf_length(&out) > 5) abort();
    }
    vbuf_freeptr(&out);
    free(exact);
    return 0;
}
