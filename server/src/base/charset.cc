#include "base/charset.h"

#include <strings.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "base/log.h"

// ---- GSM 03.38 tables -----------------------------------------------------
// The ISO-8859-1 tables are the inverses of the default alphabet and its
// extension table (plus LF, CR and the no-break space); the tests check that
// they stay so.

// GSM codes of 7-bit ASCII: the lower half of iso88591_to_gsm and the whole
// of what sevenbit_to_gsm maps, written once so that the two cannot drift.
#define GSM_CODES_OF_ASCII \
    -1, -1, -1, -1, -1, -1, -1, -1,  /* 00 */ \
    -1, -1, 0x0A, -1, -1, 0x0D, -1, -1,  /* 08 */ \
    -1, -1, -1, -1, -1, -1, -1, -1,  /* 10 */ \
    -1, -1, -1, -1, -1, -1, -1, -1,  /* 18 */ \
    0x20, 0x21, 0x22, 0x23, 0x02, 0x25, 0x26, 0x27,  /* 20 */ \
    0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,  /* 28 */ \
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,  /* 30 */ \
    0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,  /* 38 */ \
    0x00, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,  /* 40 */ \
    0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,  /* 48 */ \
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,  /* 50 */ \
    0x58, 0x59, 0x5A, 0x1B, 0x1B, 0x1B, 0x1B, 0x11,  /* 58 */ \
    -1, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67,  /* 60 */ \
    0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,  /* 68 */ \
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,  /* 70 */ \
    0x78, 0x79, 0x7A, 0x1B, 0x1B, 0x1B, 0x1B, -1,  /* 78 */

extern "C" {

const int gsm_to_unicode[128] = {
    0x40, 0xA3, 0x24, 0xA5, 0xE8, 0xE9, 0xF9, 0xEC,  // 00
    0xF2, 0xC7, 0x0A, 0xD8, 0xF8, 0x0D, 0xC5, 0xE5,  // 08
    0x0394, 0x5F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8,  // 10
    0x03A3, 0x0398, 0x039E, -2, 0xC6, 0xE6, 0xDF, 0xC9,  // 18
    0x20, 0x21, 0x22, 0x23, 0xA4, 0x25, 0x26, 0x27,  // 20
    0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,  // 28
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,  // 30
    0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,  // 38
    0xA1, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,  // 40
    0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,  // 48
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,  // 50
    0x58, 0x59, 0x5A, 0xC4, 0xD6, 0xD1, 0xDC, 0xA7,  // 58
    0xBF, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67,  // 60
    0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,  // 68
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,  // 70
    0x78, 0x79, 0x7A, 0xE4, 0xF6, 0xF1, 0xFC, 0xE0,  // 78
};
const int gsm_to_iso88591_2[128] = {
    -1, -1, -1, -1, -1, -1, -1, -1,  // 00
    -1, -1, -1, -1, -1, -1, -1, -1,  // 08
    -1, -1, -1, -1, 0x5E, -1, -1, -1,  // 10
    -1, -1, -1, 0x20, -1, -1, -1, -1,  // 18
    -1, -1, -1, -1, -1, -1, -1, -1,  // 20
    0x7B, 0x7D, -1, -1, -1, -1, -1, 0x5C,  // 28
    -1, -1, -1, -1, -1, -1, -1, -1,  // 30
    -1, -1, -1, -1, 0x5B, 0x7E, 0x5D, -1,  // 38
    0x7C, -1, -1, -1, -1, -1, -1, -1,  // 40
    -1, -1, -1, -1, -1, -1, -1, -1,  // 48
    -1, -1, -1, -1, -1, -1, -1, -1,  // 50
    -1, -1, -1, -1, -1, -1, -1, -1,  // 58
    -1, -1, -1, -1, -1, 0x20AC, -1, -1,  // 60
    -1, -1, -1, -1, -1, -1, -1, -1,  // 68
    -1, -1, -1, -1, -1, -1, -1, -1,  // 70
    -1, -1, -1, -1, -1, -1, -1, -1,  // 78
};
const int iso88591_to_gsm[256] = {
    GSM_CODES_OF_ASCII
    -1, -1, -1, -1, -1, -1, -1, -1,  // 80
    -1, -1, -1, -1, -1, -1, -1, -1,  // 88
    -1, -1, -1, -1, -1, -1, -1, -1,  // 90
    -1, -1, -1, -1, -1, -1, -1, -1,  // 98
    0x20, 0x40, -1, 0x01, 0x24, 0x03, -1, 0x5F,  // A0
    -1, -1, -1, -1, -1, -1, -1, -1,  // A8
    -1, -1, -1, -1, -1, -1, -1, -1,  // B0
    -1, -1, -1, -1, -1, -1, -1, 0x60,  // B8
    -1, -1, -1, -1, 0x5B, 0x0E, 0x1C, 0x09,  // C0
    -1, 0x1F, -1, -1, -1, -1, -1, -1,  // C8
    -1, 0x5D, -1, -1, -1, -1, 0x5C, -1,  // D0
    0x0B, -1, -1, -1, 0x5E, -1, -1, 0x1E,  // D8
    0x7F, -1, -1, -1, 0x7B, 0x0F, 0x1D, -1,  // E0
    0x04, 0x05, -1, -1, 0x07, -1, -1, -1,  // E8
    -1, 0x7D, 0x08, -1, -1, -1, 0x7C, -1,  // F0
    0x0C, 0x06, -1, -1, 0x7E, -1, -1, -1,  // F8
};
const int iso88591_to_gsm2[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1,  // 00
    -1, -1, -1, -1, -1, -1, -1, -1,  // 08
    -1, -1, -1, -1, -1, -1, -1, -1,  // 10
    -1, -1, -1, -1, -1, -1, -1, -1,  // 18
    -1, -1, -1, -1, -1, -1, -1, -1,  // 20
    -1, -1, -1, -1, -1, -1, -1, -1,  // 28
    -1, -1, -1, -1, -1, -1, -1, -1,  // 30
    -1, -1, -1, -1, -1, -1, -1, -1,  // 38
    -1, -1, -1, -1, -1, -1, -1, -1,  // 40
    -1, -1, -1, -1, -1, -1, -1, -1,  // 48
    -1, -1, -1, -1, -1, -1, -1, -1,  // 50
    -1, -1, -1, 0x3C, 0x2F, 0x3E, 0x14, -1,  // 58
    -1, -1, -1, -1, -1, -1, -1, -1,  // 60
    -1, -1, -1, -1, -1, -1, -1, -1,  // 68
    -1, -1, -1, -1, -1, -1, -1, -1,  // 70
    -1, -1, -1, 0x28, 0x40, 0x29, 0x3D, -1,  // 78
    -1, -1, -1, -1, -1, -1, -1, -1,  // 80
    -1, -1, -1, -1, -1, -1, -1, -1,  // 88
    -1, -1, -1, -1, -1, -1, -1, -1,  // 90
    -1, -1, -1, -1, -1, -1, -1, -1,  // 98
    -1, -1, -1, -1, -1, -1, -1, -1,  // A0
    -1, -1, -1, -1, -1, -1, -1, -1,  // A8
    -1, -1, -1, -1, -1, -1, -1, -1,  // B0
    -1, -1, -1, -1, -1, -1, -1, -1,  // B8
    -1, -1, -1, -1, -1, -1, -1, -1,  // C0
    -1, -1, -1, -1, -1, -1, -1, -1,  // C8
    -1, -1, -1, -1, -1, -1, -1, -1,  // D0
    -1, -1, -1, -1, -1, -1, -1, -1,  // D8
    -1, -1, -1, -1, -1, -1, -1, -1,  // E0
    -1, -1, -1, -1, -1, -1, -1, -1,  // E8
    -1, -1, -1, -1, -1, -1, -1, -1,  // F0
    -1, -1, -1, -1, -1, -1, -1, -1,  // F8
};
const int sevenbit_to_gsm[256] = {
    GSM_CODES_OF_ASCII
    -1, -1, -1, -1, -1, -1, -1, -1,  // 80
    -1, -1, -1, -1, -1, -1, -1, -1,  // 88
    -1, -1, -1, -1, -1, -1, -1, -1,  // 90
    -1, -1, -1, -1, -1, -1, -1, -1,  // 98
    -1, -1, -1, -1, -1, -1, -1, -1,  // A0
    -1, -1, -1, -1, -1, -1, -1, -1,  // A8
    -1, -1, -1, -1, -1, -1, -1, -1,  // B0
    -1, -1, -1, -1, -1, -1, -1, -1,  // B8
    -1, -1, -1, -1, -1, -1, -1, -1,  // C0
    -1, -1, -1, -1, -1, -1, -1, -1,  // C8
    -1, -1, -1, -1, -1, -1, -1, -1,  // D0
    -1, -1, -1, -1, -1, -1, -1, -1,  // D8
    -1, -1, -1, -1, -1, -1, -1, -1,  // E0
    -1, -1, -1, -1, -1, -1, -1, -1,  // E8
    -1, -1, -1, -1, -1, -1, -1, -1,  // F0
    -1, -1, -1, -1, -1, -1, -1, -1,  // F8
};

#undef GSM_CODES_OF_ASCII

}  // extern "C"

namespace {

// GSM code of a Greek capital of the default alphabet, or -1.
int greek_to_gsm(int cp) {
    switch (cp) {
        case 0x0393: return 0x13;
        case 0x0394: return 0x10;
        case 0x0398: return 0x19;
        case 0x039B: return 0x14;
        case 0x039E: return 0x1A;
        case 0x03A0: return 0x16;
        case 0x03A3: return 0x18;
        case 0x03A6: return 0x12;
        case 0x03A8: return 0x17;
        case 0x03A9: return 0x15;
        default: return -1;
    }
}

constexpr int kEuro = 0x20AC;
constexpr int kGsmEuroCode = 0x65;

// ---- output ---------------------------------------------------------------
//
// A conversion writes through a sink.  Normally that is DirectSink: the
// most the input can produce is reserved in the buffer first, and the
// conversion stores bytes straight into that room (ASCII runs in one tight
// loop), the length being set once at the end.  A buffer with a cap, or a
// reservation the heap refuses, gets VbufSink instead, which appends
// through the buffer's own rules (the cap cuts, exhaustion stops), so the
// result is the same as it always was in those cases.

class DirectSink {
public:
    explicit DirectSink(char* p) : p_(p) {}
    void byte(int c) { *p_++ = static_cast<char>(c); }
    void two(int a, int b) {
        p_[0] = static_cast<char>(a);
        p_[1] = static_cast<char>(b);
        p_ += 2;
    }
    void bytes(const void* s, size_t n) {
        std::memcpy(p_, s, n);
        p_ += n;
    }
    char* end() const { return p_; }

private:
    char* p_;
};

class VbufSink {
public:
    explicit VbufSink(vbuf_t* v) : v_(v) {}
    void byte(int c) { vbuf_appendbyte(v_, c); }
    void two(int a, int b) {
        char t[2] = {static_cast<char>(a), static_cast<char>(b)};
        vbuf_append2(v_, t, 2);
    }
    void bytes(const void* s, size_t n) { vbuf_append2(v_, s, static_cast<int>(n)); }

private:
    vbuf_t* v_;
};

bool bad_input(const void* in, int len) {
    return in == nullptr || len <= 0;
}

// The frame of every conversion: a null out gives 0, missing or empty input
// leaves out as it is; `bound` is the most output the input can produce.
// body(sink) writes.  Returns the length of out.
template <typename Body>
int convert(const void* in, int len, vbuf_t* out, int64_t bound, Body body) {
    if (out == nullptr) {
        return 0;
    }
    if (bad_input(in, len)) {
        return vbuf_length(out);
    }
    if (out->maxlen == 0 && bound <= INT_MAX && vbuf_ensure(out, static_cast<int>(bound)) == 0) {
        DirectSink sink(out->ptr + out->len);
        body(sink);
        assert(sink.end() - out->ptr < static_cast<ptrdiff_t>(out->size) && "output bound too small");
        out->len = static_cast<uint32_t>(sink.end() - out->ptr);
        out->ptr[out->len] = 0;
    } else {
        VbufSink sink(out);
        body(sink);
    }
    return vbuf_length(out);
}

// Writes the GSM form of cp (one code, or the escape and its extension
// code).  Returns false when the alphabet lacks the character.
template <typename Sink>
bool put_gsm(Sink& out, int cp) {
    if (cp >= 0 && cp <= 255) {
        int g = iso88591_to_gsm[cp];
        if (g < 0) {
            return false;
        }
        int g2 = iso88591_to_gsm2[cp];
        if (g2 >= 0) {
            out.two(g, g2);
        } else {
            out.byte(g);
        }
        return true;
    }
    int greek = greek_to_gsm(cp);
    if (greek >= 0) {
        out.byte(greek);
        return true;
    }
    if (cp == kEuro) {
        out.two(GSM_ESCAPE, kGsmEuroCode);
        return true;
    }
    return false;
}

bool gsm_has(int cp) {
    if (cp >= 0 && cp <= 255) {
        return iso88591_to_gsm[cp] >= 0;
    }
    return greek_to_gsm(cp) >= 0 || cp == kEuro;
}

// The UTF-8 -> GSM rule for one code point (carriage returns kept).
template <typename Sink>
void utf8cp_to_gsm(Sink& out, int cp, int repl) {
    if (!put_gsm(out, cp)) {
        out.byte(repl);
    }
}

// UTF-8 encoding of a code point the decoders produced (never a surrogate,
// never above U+10FFFF).
template <typename Sink>
void put_utf8(Sink& out, int cp) {
    if (cp < 0x80) {
        out.byte(cp);
    } else if (cp < 0x800) {
        out.two(0xC0 | (cp >> 6), 0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        char u[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (cp & 0x3F))};
        out.bytes(u, 3);
    } else {
        char u[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                     static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.bytes(u, 4);
    }
}

// Big-endian UTF-16 of a code point (a surrogate pair above U+FFFF).
template <typename Sink>
void put_utf16(Sink& out, int cp) {
    if (cp <= 0xFFFF) {
        out.two(cp >> 8, cp & 0xFF);
    } else {
        int c = cp - 0x10000;
        int hi = 0xD800 + (c >> 10);
        int lo = 0xDC00 + (c & 0x3FF);
        out.two(hi >> 8, hi & 0xFF);
        out.two(lo >> 8, lo & 0xFF);
    }
}

// ---- input ----------------------------------------------------------------

// Decodes unpacked GSM codes and hands each character's code point to f.
// Bytes above 127 are ignored.  An extension code without meaning stands for
// its default-alphabet character (3GPP TS 23.038), so no later text is lost
// or changed; an escape at the very end writes nothing.
template <typename F>
void gsm_decode(const unsigned char* s, int len, F&& f) {
    bool esc = false;
    for (int i = 0; i < len; i++) {
        unsigned char b = s[i];
        if (b > 127) {
            continue;
        }
        if (esc) {
            esc = false;
            int cp = gsm_to_iso88591_2[b];
            f(cp >= 0 ? cp : gsm_to_unicode[b]);
            continue;
        }
        int cp = gsm_to_unicode[b];
        if (cp == -2) {
            esc = true;
            continue;
        }
        f(cp);
    }
}

// A byte-order mark at p is skipped only when more than its three bytes
// remain; as the very last bytes of the text it is the character U+FEFF.
inline bool utf8_mark_skipped(const unsigned char* p, int rem) {
    return rem > 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF;
}

// One sequence of RFC 3629 UTF-8 whose lead byte (at s[*pos], 0x80 or
// above) is not ASCII.  The code point, with *pos moved past it; -1 for an
// invalid or cut sequence (*pos unchanged).
inline int utf8_sequence(const unsigned char* s, int len, int* pos) {
    const unsigned char* p = s + *pos;
    int rem = len - *pos;
    unsigned b = p[0];
    // RFC 3629 table of well-formed sequences: the first continuation
    // byte's range excludes overlong forms, surrogates and values above
    // U+10FFFF.
    int n;
    int cp;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 1;
        cp = static_cast<int>(b & 0x1F);
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 2;
        cp = static_cast<int>(b & 0x0F);
        if (b == 0xE0) {
            lo = 0xA0;
        } else if (b == 0xED) {
            hi = 0x9F;
        }
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 3;
        cp = static_cast<int>(b & 0x07);
        if (b == 0xF0) {
            lo = 0x90;
        } else if (b == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return -1;
    }
    if (rem < n + 1) {
        return -1;
    }
    for (int i = 1; i <= n; i++) {
        unsigned t = p[i];
        unsigned tlo = i == 1 ? lo : 0x80;
        unsigned thi = i == 1 ? hi : 0xBF;
        if (t < tlo || t > thi) {
            return -1;
        }
        cp = (cp << 6) | static_cast<int>(t & 0x3F);
    }
    *pos += n + 1;
    return cp;
}

// Walks UTF-8 input up to the end or the first invalid sequence, yielding
// exactly the code points get_utf8 yields: each run of ASCII bytes goes to
// ascii(bytes, n) in one call, every other code point to cp(code point).
template <typename Ascii, typename Cp>
void utf8_walk(const void* in, int len, Ascii&& ascii, Cp&& cp) {
    const auto* s = static_cast<const unsigned char*>(in);
    int pos = 0;
    while (pos < len) {
        int start = pos;
        while (pos < len && s[pos] < 0x80) {
            pos++;
        }
        if (pos > start) {
            ascii(s + start, pos - start);
        }
        if (pos >= len) {
            break;
        }
        if (utf8_mark_skipped(s + pos, len - pos)) {
            pos += 3;
            continue;
        }
        int c = utf8_sequence(s, len, &pos);
        if (c < 0) {
            break;
        }
        cp(c);
    }
}

// Code points of UTF-8 input, one by one.
template <typename F>
void utf8_each(const void* in, int len, F&& f) {
    utf8_walk(
        in, len,
        [&](const unsigned char* s, int n) {
            for (int i = 0; i < n; i++) {
                f(static_cast<int>(s[i]));
            }
        },
        f);
}

// Next code point of a UTF-16 cursor; see get_ucs2.
inline int ucs2_next(conv_t* c) {
    int pending = -1;  // a surrogate half waiting for its partner
    for (;;) {
        if (c->len - c->pos < 2) {
            return -1;
        }
        int a = c->in[c->pos];
        int b = c->in[c->pos + 1];
        c->pos += 2;
        int unit = c->swap == 1 ? (b << 8 | a) : (a << 8 | b);
        if (c->swap == 2) {
            if (unit == 0xFEFF) {
                c->swap = 0;
                continue;
            }
            if (unit == 0xFFFE) {
                c->swap = 1;
                continue;
            }
            c->swap = 0;
        } else {
            if (unit == 0xFEFF) {
                continue;
            }
            if (unit == 0xFFFE) {
                c->swap = c->swap == 0 ? 1 : 0;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            if (pending >= 0 && (pending & 0x400) != (unit & 0x400)) {
                int hi = (unit & 0x400) ? pending : unit;
                int lo = (unit & 0x400) ? unit : pending;
                return 0x10000 + ((hi & 0x3FF) << 10) + (lo & 0x3FF);
            }
            // Two halves of one kind: the first has no partner.
            pending = unit;
            continue;
        }
        return unit;
    }
}

template <typename F>
void ucs2_each(const void* in, int len, F&& f) {
    conv_t c;
    conv_init(&c, in, len);
    for (int cp = ucs2_next(&c); cp >= 0; cp = ucs2_next(&c)) {
        f(cp);
    }
}

// ---- conversion bodies ------------------------------------------------------

// ISO-8859-1 (or 7-bit) bytes to GSM through the given first table;
// carriage returns are dropped.
template <typename Sink>
void table_to_gsm(Sink& out, const int* table, const unsigned char* s, int len, int repl) {
    for (int i = 0; i < len; i++) {
        unsigned char b = s[i];
        if (b == '\r') {
            continue;
        }
        int g = table[b];
        if (g < 0) {
            out.byte(repl);
        } else if (iso88591_to_gsm2[b] >= 0) {
            out.two(g, iso88591_to_gsm2[b]);
        } else {
            out.byte(g);
        }
    }
}

// UTF-8 to GSM, carriage returns kept.
template <typename Sink>
void utf8_to_gsm(Sink& out, const void* in, int len, int repl) {
    utf8_walk(
        in, len,
        [&](const unsigned char* s, int n) {
            for (int i = 0; i < n; i++) {
                unsigned char b = s[i];
                int g = iso88591_to_gsm[b];
                if (g < 0) {
                    out.byte(repl);
                } else if (iso88591_to_gsm2[b] >= 0) {
                    out.two(g, iso88591_to_gsm2[b]);
                } else {
                    out.byte(g);
                }
            }
        },
        [&](int cp) { utf8cp_to_gsm(out, cp, repl); });
}

// UTF-8 to big-endian UCS-2.  U+FEFF is dropped, and so is U+FFFE, which
// would read back as a byte-order mark and swap the rest of the text.
template <typename Sink>
void utf8_to_ucs2(Sink& out, const void* in, int len) {
    utf8_walk(
        in, len,
        [&](const unsigned char* s, int n) {
            for (int i = 0; i < n; i++) {
                out.two(0, s[i]);
            }
        },
        [&](int cp) {
            if (cp != 0xFEFF && cp != 0xFFFE) {
                put_utf16(out, cp);
            }
        });
}

// Latin-1 output of code points where runs of unmappable characters become
// one space, and a run at the very start is dropped.
template <typename Sink>
class Latin1Runs {
public:
    explicit Latin1Runs(Sink& out) : out_(out) {}
    void operator()(int cp) {
        if (cp <= 255) {
            out_.byte(cp);
            started_ = true;
            in_run_ = false;
        } else {
            if (started_ && !in_run_) {
                out_.byte(' ');
            }
            in_run_ = true;
        }
    }

private:
    Sink& out_;
    bool started_ = false;
    bool in_run_ = false;
};

void ucs2_cdata_char(vbuf_t* out, int cp) {
    switch (cp) {
        case '"': vbuf_append2(out, "&quot;", 6); return;
        case '&': vbuf_append2(out, "&amp;", 5); return;
        case '\'': vbuf_append2(out, "&apos;", 6); return;
        case '<': vbuf_append2(out, "&lt;", 4); return;
        case '>': vbuf_append2(out, "&gt;", 4); return;
        default: break;
    }
    if (cp < 32 || cp >= 128) {
        char ref[16];
        int n = std::snprintf(ref, sizeof(ref), "&#x%X;", static_cast<unsigned>(cp));
        vbuf_append2(out, ref, n);
    } else {
        vbuf_appendbyte(out, cp);
    }
}

// Output bounds: the most bytes each conversion can write for len input
// bytes (the room reserved before it writes).
int64_t twice(int len) {
    return 2 * static_cast<int64_t>(len);
}

}  // namespace

extern "C" {

// ---- decoding cursors ---------------------------------------------------

void conv_init(conv_t* c, const void* in, int len) {
    if (c == nullptr) {
        return;
    }
    c->swap = 2;
    c->in = static_cast<const unsigned char*>(in);
    c->pos = 0;
    c->len = in == nullptr || len < 0 ? 0 : len;
}

int get_ucs2(conv_t* c) {
    if (c == nullptr || c->in == nullptr) {
        return -1;
    }
    return ucs2_next(c);
}

int get_utf8(conv_t* c) {
    if (c == nullptr || c->in == nullptr) {
        return -1;
    }
    const unsigned char* s = c->in;
    for (;;) {
        int rem = c->len - c->pos;
        if (rem <= 0) {
            return -1;
        }
        const unsigned char* p = s + c->pos;
        if (utf8_mark_skipped(p, rem)) {
            c->pos += 3;
            continue;
        }
        if (p[0] < 0x80) {
            c->pos++;
            return static_cast<int>(p[0]);
        }
        return utf8_sequence(s, c->len, &c->pos);
    }
}

void ucs2_foreach(const void* in, int len, ucs2_foreach_func_t func, void* obj) {
    if (in == nullptr || func == nullptr) {
        return;
    }
    ucs2_each(in, len, [&](int cp) { func(obj, cp); });
}

// ---- conversions --------------------------------------------------------

int conv_iso88591_to_gsm(const void* in, int len, vbuf_t* out, int repl) {
    return convert(in, len, out, twice(len), [&](auto& sink) {
        table_to_gsm(sink, iso88591_to_gsm, static_cast<const unsigned char*>(in), len, repl);
    });
}

int conv_7bit_to_gsm(const void* in, int len, vbuf_t* out, int repl) {
    return convert(in, len, out, twice(len), [&](auto& sink) {
        table_to_gsm(sink, sevenbit_to_gsm, static_cast<const unsigned char*>(in), len, repl);
    });
}

int conv_utf8_to_gsm(const void* in, int len, vbuf_t* out, int repl) {
    // At most two codes per input byte: an ASCII extension character is
    // the escape and its code, every longer sequence gives at most two.
    return convert(in, len, out, twice(len), [&](auto& sink) { utf8_to_gsm(sink, in, len, repl); });
}

int vbuf_append_gsm7(vbuf_t* out, int cp) {
    if (out == nullptr) {
        return 0;
    }
    VbufSink sink(out);
    put_gsm(sink, cp);
    return vbuf_length(out);
}

int conv_gsm_to_iso88591(const void* in, int len, vbuf_t* out, int repl) {
    return convert(in, len, out, len, [&](auto& sink) {
        gsm_decode(static_cast<const unsigned char*>(in), len,
                   [&](int cp) { sink.byte(cp <= 255 ? cp : repl); });
    });
}

int conv_gsm_to_ucs2(const void* in, int len, vbuf_t* out) {
    return convert(in, len, out, twice(len), [&](auto& sink) {
        gsm_decode(static_cast<const unsigned char*>(in), len, [&](int cp) { put_utf16(sink, cp); });
    });
}

int conv_latin1_to_ucs2(const void* in, int len, vbuf_t* out) {
    return convert(in, len, out, twice(len), [&](auto& sink) {
        const auto* s = static_cast<const unsigned char*>(in);
        for (int i = 0; i < len; i++) {
            sink.two(0, s[i]);
        }
    });
}

int conv_ucs2_to_latin1(const void* in, int len, vbuf_t* out) {
    return convert(in, len, out, len / 2, [&](auto& sink) {
        ucs2_each(in, len, Latin1Runs<std::remove_reference_t<decltype(sink)>>(sink));
    });
}

int conv_ucs2_to_utf8(const void* in, int len, vbuf_t* out) {
    // Three bytes for a two-byte unit, four for a four-byte pair.
    return convert(in, len, out, twice(len), [&](auto& sink) {
        ucs2_each(in, len, [&](int cp) { put_utf8(sink, cp); });
    });
}

int conv_utf8_to_ucs2(const void* in, int len, vbuf_t* out) {
    return convert(in, len, out, twice(len), [&](auto& sink) { utf8_to_ucs2(sink, in, len); });
}

int conv_utf8_to_latin1(const void* in, int len, vbuf_t* out, int repl) {
    return convert(in, len, out, len, [&](auto& sink) {
        utf8_walk(
            in, len, [&](const unsigned char* s, int n) { sink.bytes(s, static_cast<size_t>(n)); },
            [&](int cp) { sink.byte(cp <= 255 ? cp : repl); });
    });
}

int vbuf_append_ucs2_cdata2(vbuf_t* out, const void* in, int len) {
    if (out == nullptr) {
        return 0;
    }
    if (!bad_input(in, len)) {
        (void)vbuf_ensure(out, len);
        ucs2_each(in, len, [&](int cp) { ucs2_cdata_char(out, cp); });
    }
    return vbuf_length(out);
}

int vbuf_append_json_from_ucs2(vbuf_t* out, const void* in, int len) {
    if (out == nullptr) {
        return 0;
    }
    if (!bad_input(in, len)) {
        (void)vbuf_ensure(out, len);
        ucs2_each(in, len, [&](int cp) { vbuf_append_json_from_ucs2_char(out, cp); });
    }
    return vbuf_length(out);
}

static bool is_latin_code(int code) {
    return code == CHARCODE_UNKNOWN || code == CHARCODE_LATIN1;
}

static bool is_known_target(int code) {
    return is_latin_code(code) || code == CHARCODE_GSM7 || code == CHARCODE_UCS2 ||
           code == CHARCODE_UTF8;
}

int xstrcharset2(const void* in, int len, int from, int to, vbuf_t* out) {
    if (out == nullptr) {
        return 0;
    }
    if (bad_input(in, len)) {
        return vbuf_length(out);
    }
    // Two-step conversions of the table (for example UCS-2 -> UTF-8 -> GSM)
    // run here as one pass over code points; the result is the same.
    constexpr int repl = ' ';
    if (from == to || !is_known_target(to) || from == CHARCODE_8BIT) {
        vbuf_append2(out, in, len);
        return vbuf_length(out);
    }
    const auto* s = static_cast<const unsigned char*>(in);
    if (is_latin_code(from)) {
        if (is_latin_code(to)) {
            vbuf_append2(out, in, len);
        } else if (to == CHARCODE_GSM7) {
            // Unknown (0) text is passed to GSM as it is.
            if (from == CHARCODE_UNKNOWN) {
                vbuf_append2(out, in, len);
            } else {
                conv_iso88591_to_gsm(in, len, out, repl);
            }
        } else if (to == CHARCODE_UCS2) {
            conv_latin1_to_ucs2(in, len, out);
        } else {
            convert(in, len, out, twice(len), [&](auto& sink) {
                for (int i = 0; i < len; i++) {
                    put_utf8(sink, s[i]);
                }
            });
        }
    } else if (from == CHARCODE_GSM7) {
        if (is_latin_code(to)) {
            conv_gsm_to_iso88591(in, len, out, repl);
        } else if (to == CHARCODE_UCS2) {
            conv_gsm_to_ucs2(in, len, out);
        } else {
            // Two bytes at most per input byte: a one-byte code is below
            // U+0400, the three-byte euro takes an escape pair.
            convert(in, len, out, twice(len), [&](auto& sink) {
                gsm_decode(s, len, [&](int cp) { put_utf8(sink, cp); });
            });
        }
    } else if (from == CHARCODE_UCS2) {
        if (is_latin_code(to)) {
            conv_ucs2_to_latin1(in, len, out);
        } else if (to == CHARCODE_GSM7) {
            convert(in, len, out, len, [&](auto& sink) {
                ucs2_each(in, len, [&](int cp) { utf8cp_to_gsm(sink, cp, repl); });
            });
        } else {
            conv_ucs2_to_utf8(in, len, out);
        }
    } else if (from == CHARCODE_UTF8) {
        if (is_latin_code(to)) {
            convert(in, len, out, len, [&](auto& sink) {
                Latin1Runs<std::remove_reference_t<decltype(sink)>> runs(sink);
                utf8_each(in, len, [&](int cp) {
                    if (cp != 0xFEFF && cp != 0xFFFE) {
                        runs(cp);
                    }
                });
            });
        } else if (to == CHARCODE_GSM7) {
            conv_utf8_to_gsm(in, len, out, repl);
        } else {
            conv_utf8_to_ucs2(in, len, out);
        }
    } else if (is_latin_code(to) || to == CHARCODE_UTF8) {
        xlog(XLOG_DEBUG, "%s: Can't convert from charset %d to %d\n", "xstrcharset2", from, to);
    }
    return vbuf_length(out);
}

vbuf_t* xstrcharset(const void* in, int len, int from, int to) {
    vbuf_t* out = vbuf_create(len > 0 ? len : 0, 0);
    if (out != nullptr) {
        xstrcharset2(in, len, from, to, out);
    }
    return out;
}

int xstrshrink(const void* ucs2, int len, char** out, int* outlen, int wanted, int* outcode) {
    if (out == nullptr) {
        return -1;
    }
    *out = nullptr;
    if (ucs2 == nullptr || len < 0 || len % 2 != 0) {
        return -1;
    }
    conv_t c;
    conv_init(&c, ucs2, len);
    for (int cp = ucs2_next(&c); cp >= 0; cp = ucs2_next(&c)) {
        if (wanted == CHARCODE_GSM7) {
            if (cp <= 255 && iso88591_to_gsm[cp] < 0) {
                xlog(XLOG_DEBUG2, "%s: IA5 doesn't contain the character at %d: %d\n", "xstrshrink",
                     c.pos, cp);
                return -1;
            }
            if (!gsm_has(cp)) {
                return -1;
            }
        } else if (wanted != CHARCODE_UTF8 && cp > 255) {
            // Not even the euro sign: ISO-8859-1 has none, and 0xA4 would
            // read back as the currency sign.
            return -1;
        }
    }
    vbuf_t v;
    vbuf_init3(&v, len / 2 + 1, 0);
    if (wanted == CHARCODE_GSM7) {
        // Each two-byte unit gives at most an escape and its code.
        convert(ucs2, len, &v, len, [&](auto& sink) { ucs2_each(ucs2, len, [&](int cp) { put_gsm(sink, cp); }); });
    } else if (wanted == CHARCODE_UTF8) {
        conv_ucs2_to_utf8(ucs2, len, &v);
    } else {
        convert(ucs2, len, &v, len / 2, [&](auto& sink) { ucs2_each(ucs2, len, [&](int cp) { sink.byte(cp); }); });
    }
    int n = vbuf_length(&v);
    char* r = vbuf_steal(&v);
    vbuf_freeptr(&v);
    if (r == nullptr) {
        return -1;
    }
    *out = r;
    if (outlen != nullptr) {
        *outlen = n;
    }
    if (outcode != nullptr) {
        *outcode = wanted;
    }
    return 0;
}

// ---- names --------------------------------------------------------------

int charcode_parse(const char* text) {
    if (text == nullptr) {
        return -1;
    }
    if (*text == 0) {
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 0);
    if (end != text && *end == 0) {
        if (errno != 0 || n < INT_MIN || n > INT_MAX) {
            return -1;
        }
        return static_cast<int>(n);
    }
    static const struct {
        const char* name;
        int code;
    } names[] = {
        {"UCS2", CHARCODE_UCS2},       {"UCS-2", CHARCODE_UCS2},        {"IA5", CHARCODE_GSM7},
        {"GSM7", CHARCODE_GSM7},       {"GSM-7", CHARCODE_GSM7},        {"8BIT", CHARCODE_8BIT},
        {"LATIN1", CHARCODE_LATIN1},   {"LATIN-1", CHARCODE_LATIN1},    {"ISO-8859-1", CHARCODE_LATIN1},
        {"UTF8", CHARCODE_UTF8},       {"UTF-8", CHARCODE_UTF8},
    };
    for (const auto& e : names) {
        if (strcasecmp(text, e.name) == 0) {
            return e.code;
        }
    }
    return -1;
}

const char* charset_name(int code) {
    switch (code) {
        case CHARCODE_UNKNOWN: return "UNKNOWN";
        case CHARCODE_GSM7: return "GSM-7";
        case CHARCODE_8BIT: return "8BIT";
        case CHARCODE_LATIN1: return "ISO-8859-1";
        case CHARCODE_UCS2: return "UCS2";
        case CHARCODE_NUMERIC: return "NUMERIC";
        case CHARCODE_UTF8: return "UTF8";
        default: return "Unknown";
    }
}

}  // extern "C"
