// Fuzz harness for address masquerading.  The first byte gives the key's
// length (0-7, five being the only valid one) and the output space; the key
// follows, then the text.  A digit string masqueraded with a valid key must
// come back from demasquerade, in 10 * ceil(n / 9) + 1 characters; any text
// demasquerades or is refused without writing past the space given, and
// what demasquerades must masquerade to the same text again.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "model/masquerade.h"

namespace {

using fuzz::check;

// Output space on the heap, exactly `space` bytes (none: a null pointer).
struct Out {
    explicit Out(int space) : len(space), buf(space > 0 ? static_cast<char *>(malloc(space)) : nullptr) {}
    ~Out() { free(buf); }
    int len;
    char *buf;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t ctl = data[0];
    const size_t keylen = ctl & 7;
    if (size < 1 + keylen) return 0;
    std::string key(reinterpret_cast<const char *>(data) + 1, keylen);
    for (char &c : key)
        if (c == '\0') c = 'k';  // the key is a C string
    std::string text(reinterpret_cast<const char *>(data) + 1 + keylen, size - 1 - keylen);
    const int inlen = static_cast<int>(text.size());
    // Exactly the text on the heap.
    std::vector<char> in(text.begin(), text.end());
    const char *inp = in.empty() ? "" : in.data();
    // Bits 3-7: 0 gives ample space, others a tight one.
    const int ample = 2 * inlen + 16;
    const int space = (ctl >> 3) == 0 ? ample : static_cast<int>(ctl >> 3) * inlen / 16;

    Out masked(space);
    int rc = masquerade(key.c_str(), inp, inlen, masked.buf, &masked.len);
    check(rc <= 0 && rc >= -3);
    if (keylen != MASQUERADE_KEYLEN) check(rc == -1);
    if (rc == 0) {
        check(masked.len == (inlen == 0 ? masked.len : 10 * ((inlen + 8) / 9) + 1));
        check(masked.len <= space);
        Out back(inlen + 1);
        check(demasquerade(key.c_str(), masked.buf, masked.len, back.buf, &back.len) == 0);
        check(back.len == inlen && memcmp(back.buf, inp, static_cast<size_t>(inlen)) == 0);
    }

    Out clear(space);
    rc = demasquerade(key.c_str(), inp, inlen, clear.buf, &clear.len);
    check(rc <= 0 && rc >= -2);
    if (rc == 0) {
        check(clear.len <= space);
        Out again(ample);
        check(masquerade(key.c_str(), clear.buf, clear.len, again.buf, &again.len) == 0);
        check(again.len == inlen && memcmp(again.buf, inp, static_cast<size_t>(inlen)) == 0);
    }
    return 0;
}
