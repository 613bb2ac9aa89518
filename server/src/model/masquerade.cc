#include "model/masquerade.h"

#include <stdint.h>
#include <string.h>

namespace {

constexpr int kGroupDigits = 9;   // clear digits per group
constexpr int kCodedDigits = 10;  // masqueraded digits per group (2^32 - 1 has ten)

struct Key {
    unsigned r;  // rotation 0..31
    uint32_t x;  // XOR word
};

// The key must be exactly five characters: a shorter one would be read past
// its end, a longer one silently truncated.
bool parse_key(const char *key, Key *k) {
    if (key == nullptr || strnlen(key, MASQUERADE_KEYLEN + 1) != MASQUERADE_KEYLEN) return false;
    const auto *u = reinterpret_cast<const unsigned char *>(key);
    k->r = u[0] & 0x1F;
    k->x = static_cast<uint32_t>(u[1]) | static_cast<uint32_t>(u[2]) << 8 |
           static_cast<uint32_t>(u[3]) << 16 | static_cast<uint32_t>(u[4]) << 24;
    return true;
}

uint32_t rotl(uint32_t v, unsigned r) { return r == 0 ? v : (v << r) | (v >> (32 - r)); }
uint32_t rotr(uint32_t v, unsigned r) { return r == 0 ? v : (v >> r) | (v << (32 - r)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes v as exactly `width` decimal digits with leading zeros.
void put_digits(char *out, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

void terminate(char *out, int written, int space) {
    if (written < space) out[written] = '\0';
}

// The start both directions share: -1 for a bad key or no length, 0 for an
// empty input (out, as far as there is room, is then empty), 1 to go on
// with *k and the output space in *space.
int start(const char *key, const char *in, int inlen, char *out, int *outlen, Key *k, int *space) {
    if (!parse_key(key, k) || outlen == nullptr) return -1;
    *space = *outlen;
    *outlen = 0;
    if (in == nullptr || inlen <= 0) {
        terminate(out, 0, *space);
        return 0;
    }
    return 1;
}

}  // namespace

extern "C" int masquerade(const char *key, const char *in, int inlen, char *out, int *outlen) {
    Key k;
    int space = 0;
    if (int rc = start(key, in, inlen, out, outlen, &k, &space); rc <= 0) return rc;
    // Every character must be a digit: the group is read as a number, and a
    // character that is not part of it would be lost for good.
    for (int i = 0; i < inlen; ++i)
        if (!is_digit(in[i])) return -2;
    int written = 0;
    for (int pos = 0; pos < inlen; pos += kGroupDigits) {
        int n = inlen - pos < kGroupDigits ? inlen - pos : kGroupDigits;
        bool last = pos + n >= inlen;
        int need = kCodedDigits + (last ? 1 : 0);
        if (out == nullptr || space - written < need) {
            *outlen = written;
            return -3;
        }
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v * 10 + static_cast<uint32_t>(in[pos + i] - '0');
        uint32_t w = rotl(v, k.r) ^ k.x;
        if (last) out[written++] = static_cast<char>('0' + n);
        put_digits(out + written, w, kCodedDigits);
        written += kCodedDigits;
    }
    *outlen = written;
    terminate(out, written, space);
    return 0;
}

extern "C" int demasquerade(const char *key, const char *in, int inlen, char *out, int *outlen) {
    Key k;
    int space = 0;
    if (int rc = start(key, in, inlen, out, outlen, &k, &space); rc <= 0) return rc;
    int written = 0;
    int pos = 0;
    while (pos < inlen) {
        int c = kGroupDigits;
        if (inlen - pos <= kCodedDigits + 1) {
            if (!is_digit(in[pos]) || in[pos] == '0') return -2;
            c = in[pos++] - '0';
        }
        if (inlen - pos < kCodedDigits) return -2;
        uint64_t w = 0;
        for (int i = 0; i < kCodedDigits; ++i) {
            if (!is_digit(in[pos + i])) return -2;
            w = w * 10 + static_cast<uint64_t>(in[pos + i] - '0');
        }
        pos += kCodedDigits;
        if (w > UINT32_MAX) return -2;
        uint32_t v = rotr(static_cast<uint32_t>(w) ^ k.x, k.r);
        uint64_t limit = 1;
        for (int i = 0; i < c; ++i) limit *= 10;
        // A value with more digits than its group held was not made by
        // masquerade with this key: cutting it would give wrong digits.
        if (v >= limit) return -2;
        if (out == nullptr || space - written < c) {
            *outlen = written;
            return -2;
        }
        put_digits(out + written, v, c);
        written += c;
    }
    *outlen = written;
    terminate(out, written, space);
    return 0;
}
