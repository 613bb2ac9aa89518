// Fuzz harness for the transfer encodings and the glob matcher: base64 and
// quoted-printable must give any input back after a round trip, their
// decoders and the URL decoder must survive any text, and the matcher any
// pattern (the first byte picks where the input splits into pattern and
// text).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/hex.h"
#include "base/xstr.h"

namespace {

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

// Heap copy of exactly n bytes plus a NUL.
char* cstr(const uint8_t* p, size_t n) {
    auto* s = static_cast<char*>(malloc(n + 1));
    memcpy(s, p, n);
    s[n] = 0;
    return s;
}

std::string contents(const vbuf_t* v) {
    return std::string(vbuf_tostring(v), vbuf_length(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int n = static_cast<int>(size);
    std::string input(reinterpret_cast<const char*>(data), size);
    vbuf_t enc;
    vbuf_t dec;
    vbuf_init0(&enc);
    vbuf_init0(&dec);

    xsto64(data, n, &enc);
    xsfrom64(vbuf_tostring(&enc), &dec);
    check(contents(&dec) == input);

    vbuf_init(&enc);
    vbuf_init(&dec);
    xtoqp(data, n, &enc);
    xfromqp(vbuf_tostring(&enc), &dec, 0);
    std::string want;
    for (size_t k = 0; k < size; k++) {
        if (input[k] == '\n' && (k == 0 || input[k - 1] != '\r')) {
            want += '\r';
        }
        want += input[k];
    }
    check(contents(&dec) == want);

    char* text = cstr(data, size);
    vbuf_init(&dec);
    xsfrom64(text, &dec);
    xfromqp(text, &dec, 1);
    check(valid_hexmessage(text) == 0 || valid_hexmessage(text) == 1);
    auto* bin = static_cast<char*>(malloc(size / 2 + 1));
    hex_decode2(text, bin, n & ~1);
    free(bin);
    free(text);

    // URL decoding on exactly size bytes without a terminator.
    auto* url = static_cast<char*>(malloc(size > 0 ? size : 1));
    if (size > 0) {
        memcpy(url, data, size);
    }
    int r = unescape_url(url, n);
    check(r >= 0 && r <= n);
    free(url);

    if (size > 0) {
        size_t split = 1 + data[0] % size;
        char* pattern = cstr(data + 1, split - 1);
        char* subject = cstr(data + split, size - split);
        int m = xstr_wildcardmatch(pattern, subject);
        check(m == 0 || m == 1);
        // A pattern without special characters matches only itself.
        if (!xstr_containswildcard(pattern)) {
            check(m == (strcmp(pattern, subject) == 0 ? 1 : 0));
        }
        check(xstr_wildcardmatch(subject, subject) == 1 || xstr_containswildcard(subject));
        free(pattern);
        free(subject);
    }

    vbuf_freeptr(&enc);
    vbuf_freeptr(&dec);
    return 0;
}
