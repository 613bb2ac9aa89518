#include "base/hex.h"

#include <cstring>

namespace {

// Digit pairs for len bytes, with a space between pairs when `spaced`;
// returns the characters written before the NUL.
int encode_pairs(char* out, const void* in, int len, bool spaced) {
    if (out == nullptr) {
        return 0;
    }
    if (in == nullptr || len <= 0) {
        out[0] = 0;
        return 0;
    }
    const auto* s = static_cast<const unsigned char*>(in);
    int o = 0;
    for (int i = 0; i < len; i++) {
        if (spaced && i > 0) {
            out[o++] = ' ';
        }
        out[o++] = hex_digits[s[i] >> 4];
        out[o++] = hex_digits[s[i] & 15];
    }
    out[o] = 0;
    return o;
}

}  // namespace

extern "C" {

int hex_encode2(char* out, const void* in, int len) {
    return encode_pairs(out, in, len, false);
}

int hex_encode3(char* out, const void* in, int len) {
    return encode_pairs(out, in, len, true);
}

int hex_decode2(const char* hex, void* out, int ndigits) {
    if (hex == nullptr || out == nullptr || ndigits < 0 || ndigits % 2 != 0) {
        return 0;
    }
    auto* o = static_cast<unsigned char*>(out);
    const auto* h = reinterpret_cast<const unsigned char*>(hex);
    int n = ndigits / 2;
    bool ended = false;  // a NUL before ndigits: never read past it
    for (int i = 0; i < n; i++) {
        int hi = -1;
        int lo = -1;
        if (!ended && h[2 * i] == 0) {
            ended = true;
        }
        if (!ended) {
            hi = hex_digit_value(h[2 * i]);
            if (h[2 * i + 1] == 0) {
                ended = true;
            } else {
                lo = hex_digit_value(h[2 * i + 1]);
            }
        }
        o[i] = hi < 0 || lo < 0 ? 0 : static_cast<unsigned char>(hi << 4 | lo);
    }
    o[n] = 0;
    return n;
}

int hex_decode(const char* hex, void* out) {
    if (hex == nullptr) {
        return 0;
    }
    size_t n = std::strlen(hex);
    return n > 0x7ffffffe ? 0 : hex_decode2(hex, out, static_cast<int>(n));
}

int valid_hexmessage(const char* text) {
    if (text == nullptr) {
        return 1;
    }
    size_t n = 0;
    for (; text[n] != 0; n++) {
        if (hex_digit_value(static_cast<unsigned char>(text[n])) < 0) {
            return 0;
        }
    }
    return n % 2 == 0 ? 1 : 0;
}

}  // extern "C"
