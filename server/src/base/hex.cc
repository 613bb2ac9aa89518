#include "base/hex.h"

#include <cstring>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

extern "C" {

int hex_encode2(char* out, const void* in, int len) {
    if (out == nullptr) {
        return 0;
    }
    if (in == nullptr || len <= 0) {
        out[0] = 0;
        return 0;
    }
    const auto* s = static_cast<const unsigned char*>(in);
    for (int i = 0; i < len; i++) {
        out[2 * i] = kHexDigits[s[i] >> 4];
        out[2 * i + 1] = kHexDigits[s[i] & 15];
    }
    out[2 * len] = 0;
    return 2 * len;
}

int hex_encode3(char* out, const void* in, int len) {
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
        if (i > 0) {
            out[o++] = ' ';
        }
        out[o++] = kHexDigits[s[i] >> 4];
        out[o++] = kHexDigits[s[i] & 15];
    }
    out[o] = 0;
    return o;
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
            hi = hex_value(h[2 * i]);
            if (h[2 * i + 1] == 0) {
                ended = true;
            } else {
                lo = hex_value(h[2 * i + 1]);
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
        if (hex_value(static_cast<unsigned char>(text[n])) < 0) {
            return 0;
        }
    }
    return n % 2 == 0 ? 1 : 0;
}

}  // extern "C"
