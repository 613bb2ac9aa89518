/*
 * Converts and matches text: base64, quoted-printable, URL and hex forms, glob patterns, and
 * helpers for trimming, case and word splitting. The base64 and quoted-printable functions append
 * to a caller's vbuf_t and return its new length, mostly through Out, which batches bytes so that
 * the buffer sees few appends. The base64 look-up tables are built at compile time and never
 * change. Helpers that produce text write into storage the caller must size, or return pointers
 * into their input. No state is kept between calls.
 */
#include "base/xstr.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/hex.h"
#include "base/log.h"

namespace {

// A character's index here is its six-bit value; the encoder and both decoding tables rely on this
// order.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six-bit value per byte, or -1 outside the alphabet, hence the signed element type.
struct Base64Table {
    signed char v[256];
};

constexpr Base64Table make_base64_table() {
    Base64Table t{};
    // Zero is a valid value (that of "A"), so the other entries need an explicit -1.
    for (auto& x : t.v) {
        x = -1;
    }
    for (int i = 0; i < 64; i++) {
        t.v[static_cast<unsigned char>(kBase64[i])] = static_cast<signed char>(i);
    }
    return t;
}

constexpr Base64Table kBase64Values = make_base64_table();

// The value of a character already shifted to its place in a group of four
// (position 0 is the top six of the 24 bits), or a bit above them for a
// character outside the alphabet: or-ing four look-ups gives the group's
// three bytes, or a set bit 24 when the group needs the careful path.
struct Base64Shifted {
    uint32_t v[4][256];
};

// Four six-bit values fill bits 0 to 23, so bit 24 can only come from a bad character.
constexpr uint32_t kBase64Bad = 1u << 24;

constexpr Base64Shifted make_base64_shifted() {
    Base64Shifted t{};
    for (int pos = 0; pos < 4; pos++) {
        for (int c = 0; c < 256; c++) {
            int d = kBase64Values.v[c];
            // The shifts are 18, 12, 6 and 0: "B", value 1, is stored as 1 << 18 for position 0
            // and as 1 for position 3.
            t.v[pos][c] = d < 0 ? kBase64Bad : static_cast<uint32_t>(d) << (18 - 6 * pos);
        }
    }
    return t;
}

constexpr Base64Shifted kBase64Shifted = make_base64_shifted();

// Gathers output bytes and appends them in blocks.
class Out {
public:
    explicit Out(vbuf_t* v) : v_(v) {}
    // A function that returns vbuf_length(out) must still call flush() itself: the return value is
    // computed before destructors run and would miss up to 512 pending bytes.
    ~Out() { flush(); }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    void byte(char c) {
        if (n_ == sizeof(buf_)) {
            flush();
        }
        buf_[n_++] = c;
    }
    void str(const char* s) {
        while (*s != 0) {
            byte(*s++);
        }
    }
    // Resets n_, so the destructor's flush after an explicit one appends nothing. Bytes cut by a
    // cap or lost to an exhausted heap show only in the buffer's length.
    void flush() {
        if (n_ > 0) {
            vbuf_append2(v_, buf_, static_cast<int>(n_));
            n_ = 0;
        }
    }

private:
    vbuf_t* v_;
    char buf_[512];
    size_t n_ = 0;
};

// Decodes the base64 text [p, end) (end is its NUL): groups of four
// alphabet characters give three bytes through put3(a, b, c), the bytes of
// a last, cut group go one by one through put(a).  Characters outside the
// alphabet are skipped; a "=" where a group would begin ends the decoding,
// and inside a group ends it after the bytes completed so far (the end of
// the text counts as "=").
template <typename Put3, typename Put>
void base64_decode(const unsigned char* p, const unsigned char* end, Put3&& put3, Put&& put) {
    // Each round runs the fast loop as far as it goes, then collects one group character by
    // character. For "QUI=" the "=" stops the fast loop at once; the slow part collects 16, 20 and
    // 8, and put() receives 65 and 66, "AB".
    for (;;) {
        // Whole groups without anything to skip, the common case.
        const auto& t = kBase64Shifted.v;
        while (end - p >= 4) {
            uint32_t g = t[0][p[0]] | t[1][p[1]] | t[2][p[2]] | t[3][p[3]];
            if (g & kBase64Bad) {
                break;
            }
            put3(static_cast<int>(g >> 16), static_cast<int>((g >> 8) & 0xFF), static_cast<int>(g & 0xFF));
            p += 4;
        }
        int vals[4];
        int n = 0;
        while (n < 4) {
            unsigned char c = *p;
            // Tested before p moves on, so this loop cannot run past the NUL.
            if (c == 0 || c == '=') {
                break;
            }
            p++;
            int d = kBase64Values.v[c];
            if (d >= 0) {
                vals[n++] = d;
            }
        }
        if (n == 4) {
            put3(vals[0] << 2 | vals[1] >> 4, (vals[1] & 15) << 4 | vals[2] >> 2, (vals[2] & 3) << 6 | vals[3]);
            continue;
        }
        // Two characters carry 12 bits, enough for one byte, and three carry 18, enough for two. A
        // single left-over character has only six bits and is dropped.
        if (n >= 2) {
            put(vals[0] << 2 | vals[1] >> 4);
        }
        if (n >= 3) {
            put((vals[1] & 15) << 4 | vals[2] >> 2);
        }
        return;
    }
}

// One element of a glob pattern at p against byte c.  Sets *next to the
// element's end.  A set without its closing "]" is the literal "[".
bool glob_element(const unsigned char* p, unsigned char c, const unsigned char** next) {
    if (*p == '?') {
        *next = p + 1;
        return true;
    }
    if (*p != '[') {
        *next = p + 1;
        return *p == c;
    }
    const unsigned char* q = p + 1;
    bool negate = false;
    if (*q == '!') {
        negate = true;
        q++;
    }
    const unsigned char* first = q;
    bool member = false;
    auto sc = static_cast<signed char>(c);
    for (;;) {
        if (*q == 0) {
            *next = p + 1;
            return c == '[';
        }
        // A "]" directly after "[" or "[!" is a member, not the end: "[]a]" matches "]" or "a".
        if (*q == ']' && q != first) {
            break;
        }
        // Bounds compare as signed bytes, as the matcher always has.
        auto lo = static_cast<signed char>(q[0]);
        // A range needs a lower bound below its upper one. In "[c-a]" and "[a-]" the test fails
        // and the characters, "-" included, count one by one.
        if (q[1] == '-' && q[2] != ']' && q[2] != 0 && lo < static_cast<signed char>(q[2])) {
            auto hi = static_cast<signed char>(q[2]);
            if (sc >= lo && sc <= hi) {
                member = true;
            }
            q += 3;
        } else {
            if (*q == c) {
                member = true;
            }
            q++;
        }
    }
    *next = q + 1;
    return member != negate;
}

// Matches the whole text, not a part of it. With "*ab" against "aab", "b" fails on the second "a",
// so the star takes in one more byte and "ab" then fits the rest.
int glob_match(const unsigned char* p, const unsigned char* t) {
    // Backtracking to the last "*" only: every match an earlier "*" could
    // give is also reachable from the last one, so this is complete and
    // bounded by pattern length x text length.
    const unsigned char* star_p = nullptr;
    const unsigned char* star_t = nullptr;
    while (*t != 0) {
        if (*p == '*') {
            while (*p == '*') {
                p++;
            }
            star_p = p;
            star_t = t;
            continue;
        }
        const unsigned char* next = nullptr;
        if (*p != 0 && glob_element(p, *t, &next)) {
            p = next;
            t++;
            continue;
        }
        if (star_p == nullptr) {
            return 0;
        }
        p = star_p;
        t = ++star_t;
    }
    // The text is used up; only stars, which also match nothing, may remain in the pattern.
    while (*p == '*') {
        p++;
    }
    return *p == 0 ? 1 : 0;
}

// Copies src to dst byte by byte through a case map; dst may be src.  A
// null src gives "".
char* map_bytes(const char* src, char* dst, int (*map)(int)) {
    if (dst == nullptr) {
        return nullptr;
    }
    if (src == nullptr) {
        dst[0] = 0;
        return dst;
    }
    size_t i = 0;
    for (; src[i] != 0; i++) {
        // The cast to unsigned char matters: where char is signed, bytes above 127 would be
        // negative, and tolower and toupper are undefined for such values.
        dst[i] = static_cast<char>(map(static_cast<unsigned char>(src[i])));
    }
    dst[i] = 0;
    return dst;
}

// Where long is wider than int, a plain cast could turn a large value into an unrelated one; this
// saturates instead.
int clamp_int(long v) {
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

}  // namespace

extern "C" {

// ---- base64 -------------------------------------------------------------

int xsto64(const void* in, int len, vbuf_t* out) {
    if (out == nullptr) {
        return 0;
    }
    if (in == nullptr || len <= 0) {
        return vbuf_length(out);
    }
    // Computed in 64 bits because the result can exceed int. Reserving only saves reallocations:
    // if it fails, the appends still try to grow the buffer themselves.
    int64_t chars = (static_cast<int64_t>(len) + 2) / 3 * 4;
    int64_t total = chars + chars / 72 * 2;
    (void)vbuf_ensure(out, total > INT_MAX ? INT_MAX : static_cast<int>(total));
    const auto* s = static_cast<const unsigned char*>(in);
    Out o(out);
    int line = 0;
    auto emit = [&](char c) {
        o.byte(c);
        if (++line == 72) {
            o.byte('\r');
            o.byte('\n');
            line = 0;
        }
    };
    int i = 0;
    for (; i + 2 < len; i += 3) {
        unsigned v = static_cast<unsigned>(s[i]) << 16 | static_cast<unsigned>(s[i + 1]) << 8 | s[i + 2];
        emit(kBase64[v >> 18]);
        emit(kBase64[(v >> 12) & 63]);
        emit(kBase64[(v >> 6) & 63]);
        emit(kBase64[v & 63]);
    }
    // One or two bytes remain. A single byte 65 gives the indices 16 and 16, then padding: "QQ==".
    if (i < len) {
        unsigned v = static_cast<unsigned>(s[i]) << 16;
        if (i + 1 < len) {
            v |= static_cast<unsigned>(s[i + 1]) << 8;
        }
        emit(kBase64[v >> 18]);
        emit(kBase64[(v >> 12) & 63]);
        emit(i + 1 < len ? kBase64[(v >> 6) & 63] : '=');
        emit('=');
    }
    o.flush();
    return vbuf_length(out);
}

int xsfrom64(const char* text, vbuf_t* out) {
    if (out == nullptr) {
        return 0;
    }
    if (text == nullptr) {
        return vbuf_length(out);
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + std::strlen(text);
    // Every three output bytes take four characters, a cut group gives at
    // most two more.
    size_t bound = static_cast<size_t>(end - p) / 4 * 3 + 3;
    // The direct path writes without a check per byte, so it needs an uncapped buffer and the
    // whole bound reserved first; 10 characters reserve 10 / 4 * 3 + 3 = 9 bytes.
    if (out->maxlen == 0 && bound <= INT_MAX && vbuf_ensure(out, static_cast<int>(bound)) == 0) {
        // Taken only after vbuf_ensure, which may move the storage. Both lambdas hold o by
        // reference and so advance the same cursor.
        char* o = out->ptr + out->len;
        base64_decode(
            p, end,
            [&](int a, int b, int c) {
                o[0] = static_cast<char>(a);
                o[1] = static_cast<char>(b);
                o[2] = static_cast<char>(c);
                o += 3;
            },
            [&](int a) { *o++ = static_cast<char>(a); });
        // The writes above bypassed the buffer's functions, so its length and closing NUL are set
        // here.
        out->len = static_cast<uint32_t>(o - out->ptr);
        out->ptr[out->len] = 0;
    } else {
        // Under a cap (or when the room cannot be had) through the buffer's
        // own appends, which cut at the cap.
        Out o(out);
        base64_decode(
            p, end,
            [&](int a, int b, int c) {
                o.byte(static_cast<char>(a));
                o.byte(static_cast<char>(b));
                o.byte(static_cast<char>(c));
            },
            [&](int a) { o.byte(static_cast<char>(a)); });
        o.flush();
    }
    return vbuf_length(out);
}

// ---- quoted-printable ---------------------------------------------------

int xtoqp(const void* in, int len, vbuf_t* out) {
    if (out == nullptr) {
        return 0;
    }
    if (in == nullptr || len <= 0) {
        return vbuf_length(out);
    }
    const auto* s = static_cast<const unsigned char*>(in);
    Out o(out);
    int line = 0;          // characters on the current output line
    bool at_start = true;  // the next input byte begins a line
    int prev = -1;
    for (int i = 0; i < len; i++) {
        unsigned char c = s[i];
        if (c == '\n') {
            // Blanks at the end of a line can be lost in transport, so a soft break follows them
            // before the real line end.
            if (prev == ' ' || prev == '\t') {
                o.str("=\r\n");
            }
            if (prev != '\r') {
                o.byte('\r');
            }
            o.byte('\n');
            line = 0;
            at_start = true;
        } else if (at_start && c == 'F' && len - i >= 5 && std::memcmp(s + i, "From ", 5) == 0) {
            // A line starting "From " would be mangled by mbox writers.
            o.str("=46rom ");
            // Seven characters stand for five input bytes; i moves four here and one in the loop
            // header. Setting c makes prev the space, so a line end right behind it still gets its
            // soft break.
            line += 7;
            i += 4;
            c = ' ';
            at_start = false;
        } else if ((c < 32 && c != '\t' && c != '\r') || c == '=' || c > 126 ||
                   (c == '.' && at_start)) {
            o.byte('=');
            o.byte(hex_digits[c >> 4]);
            o.byte(hex_digits[c & 15]);
            line += 3;
            at_start = false;
        } else {
            o.byte(static_cast<char>(c));
            line++;
            at_start = false;
        }
        prev = c;
        // An input byte starts with at most 72 characters on the line, so an escape reaches 75 and
        // the "=" 76. The next byte begins an output line, where a dot or "From " needs escaping
        // too.
        if (line > 72) {
            o.str("=\r\n");
            line = 0;
            at_start = true;
        }
    }
    // An unfinished last line ends in a bare "=" without CR LF. xfromqp stops there, so decoding
    // adds no line end that the input lacked.
    if (line > 0) {
        o.byte('=');
    }
    o.flush();
    return vbuf_length(out);
}

// A non-zero header also turns "_" into a space, as in encoded mail header words. The result may
// contain NUL bytes, so rely on its length.
int xfromqp(const char* text, vbuf_t* out, int header) {
    if (out == nullptr) {
        return 0;
    }
    if (text == nullptr) {
        return vbuf_length(out);
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    Out o(out);
    for (size_t i = 0; p[i] != 0; i++) {
        unsigned char c = p[i];
        if (c == '=') {
            unsigned char a = p[i + 1];
            // This must be ruled out before p[i + 2] is read, since the NUL ends the text.
            if (a == 0) {
                break;
            }
            // A soft break, "=" before CR LF, a lone CR or a lone LF, yields nothing; the loop's
            // own i++ passes the "=".
            if (a == '\r') {
                i += p[i + 2] == '\n' ? 2 : 1;
                continue;
            }
            if (a == '\n') {
                i += 1;
                continue;
            }
            unsigned char b = p[i + 2];
            if (b == 0) {
                // "=X" at the very end: nothing complete is left.
                break;
            }
            int hi = hex_digit_value(a);
            int lo = hex_digit_value(b);
            // An invalid digit turns the whole triple into one NUL byte. "=41" gives 4 << 4 | 1 =
            // 65, "A".
            o.byte(hi < 0 || lo < 0 ? 0 : static_cast<char>(hi << 4 | lo));
            i += 2;
        } else if (header && c == '_') {
            o.byte(' ');
        } else {
            o.byte(static_cast<char>(c));
        }
    }
    o.flush();
    return vbuf_length(out);
}

// ---- URL form data and hex numbers --------------------------------------

int unescape_url(char* text, int len) {
    if (text == nullptr) {
        return 0;
    }
    if (len < 0) {
        size_t n = std::strlen(text);
        len = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    }
    // Digits are taken as they come, like the decoders this replaces.
    auto digit = [](unsigned char ch) -> int {
        return ch < 'A' ? ch - '0' : std::toupper(ch) - 'A' + 10;
    };
    int o = 0;
    int i = 0;
    while (i < len) {
        char c = text[i];
        if (c == '+') {
            text[o++] = ' ';
            i++;
        } else if (c == '%') {
            // An escape cut short by the end stops the decoding and is dropped.
            if (len - i < 3) {
                break;
            }
            int v = digit(static_cast<unsigned char>(text[i + 1])) * 16 +
                    digit(static_cast<unsigned char>(text[i + 2]));
            text[o++] = static_cast<char>(static_cast<unsigned char>(v & 0xFF));
            i += 3;
        } else {
            text[o++] = c;
            i++;
        }
    }
    // When nothing shrank, text[len] may lie outside the caller's storage, so it is left alone.
    if (o < len) {
        text[o] = 0;
    }
    return o;
}

// Writes the low 16 bits of value, right-aligned behind fill. A positive digits is the width and a
// NUL follows, so buf needs digits + 1 bytes; a negative one gives the width without a NUL; 0
// takes the width of the string already in buf. 0x12 with digits 4 and fill "0" gives "0012".
char* xitox(int value, char* buf, int digits, int fill) {
    if (buf == nullptr) {
        return nullptr;
    }
    size_t n;
    if (digits > 0) {
        n = static_cast<size_t>(digits);
    } else if (digits < 0) {
        n = static_cast<size_t>(-static_cast<long>(digits));
    } else {
        n = std::strlen(buf);
    }
    if (n == 0) {
        return buf;
    }
    unsigned v = static_cast<unsigned>(value) & 0xFFFF;
    size_t pos = n;
    // Runs at least once so that 0 shows a digit. Too small a width loses the high digits: 0x1234
    // in two places gives "34".
    do {
        buf[--pos] = hex_digits[v & 15];
        v >>= 4;
    } while (v != 0 && pos > 0);
    while (pos > 0) {
        buf[--pos] = static_cast<char>(fill);
    }
    if (digits > 0) {
        buf[n] = 0;
    }
    return buf;
}

// ---- glob matching ------------------------------------------------------

int xstr_wildcardmatch(const char* pattern, const char* text) {
    if (pattern == nullptr || text == nullptr) {
        return 0;
    }
    xlog(XLOG_DEBUG2, "xstr_wildcardmatch: pattern=%s str=%s\n", pattern, text);
    int ret = glob_match(reinterpret_cast<const unsigned char*>(pattern),
                         reinterpret_cast<const unsigned char*>(text));
    xlog(XLOG_DEBUG2, "xstr_wildcardmatch: ret=%d\n", ret);
    return ret;
}

int xstr_containswildcard(const char* text) {
    return text != nullptr && std::strpbrk(text, "*?[]") != nullptr ? 1 : 0;
}

// ---- small helpers ------------------------------------------------------

void xparse_range(const char* text, int* low, int* high) {
    if (low != nullptr) {
        *low = 0;
    }
    if (high != nullptr) {
        *high = 0;
    }
    if (text == nullptr) {
        return;
    }
    char* end = nullptr;
    long a = std::strtol(text, &end, 0);
    long b = a;
    // The "-" must follow the first number directly. A leading one is its sign, so "-5" gives -5
    // twice.
    if (end != nullptr && *end == '-') {
        b = std::strtol(end + 1, nullptr, 0);
    }
    if (low != nullptr) {
        *low = clamp_int(a);
    }
    if (high != nullptr) {
        *high = clamp_int(b);
    }
}

char* xtolower(const char* src, char* dst) {
    return map_bytes(src, dst, [](int c) { return std::tolower(c); });
}

char* xtoupper(const char* src, char* dst) {
    return map_bytes(src, dst, [](int c) { return std::toupper(c); });
}

char* xtrim(const char* src, char* dst) {
    if (dst == nullptr) {
        return nullptr;
    }
    if (src == nullptr) {
        dst[0] = 0;
        return dst;
    }
    while (*src != 0 && std::isspace(static_cast<unsigned char>(*src))) {
        src++;
    }
    size_t n = std::strlen(src);
    while (n > 0 && std::isspace(static_cast<unsigned char>(src[n - 1]))) {
        n--;
    }
    // memmove, because dst may be src itself, with the ranges overlapping.
    std::memmove(dst, src, n);
    dst[n] = 0;
    return dst;
}

// Narrows the range [start, stop) without touching the text: "  ab " with 0 and 5 gives 2 and 4.
// An all-blank range ends up empty at stop; a null text leaves the bounds as given.
void xstrclean(const char* text, int start, int stop, int* ostart, int* ostop) {
    if (text != nullptr) {
        while (start < stop && std::isspace(static_cast<unsigned char>(text[start]))) {
            start++;
        }
        while (stop > start && std::isspace(static_cast<unsigned char>(text[stop - 1]))) {
            stop--;
        }
    }
    if (ostart != nullptr) {
        *ostart = start;
    }
    if (ostop != nullptr) {
        *ostop = stop;
    }
}

char* skip_space(const char* s) {
    if (s == nullptr) {
        return nullptr;
    }
    while (*s != 0 && std::isspace(static_cast<unsigned char>(*s))) {
        s++;
    }
    return const_cast<char*>(s);
}

// Strips spaces at both ends, but not tabs as xtrim does. The content moves to the front, so the
// result is s itself.
char* left_justify(char* s) {
    if (s == nullptr) {
        return nullptr;
    }
    size_t b = 0;
    while (s[b] == ' ') {
        b++;
    }
    size_t n = std::strlen(s + b);
    while (n > 0 && s[b + n - 1] == ' ') {
        n--;
    }
    std::memmove(s, s + b, n);
    s[n] = 0;
    return s;
}

// Copies the text before sep and returns the position behind it, or null after the last word,
// which is still stored: "a,b" gives "a" and a pointer to "b". buf may be null to skip only;
// otherwise it needs room for the word and its NUL, and must not be s, whose separator would be
// overwritten before the test below.
char* xsgetword(const char* s, int sep, char* buf) {
    if (s == nullptr) {
        if (buf != nullptr) {
            buf[0] = 0;
        }
        return nullptr;
    }
    char c = static_cast<char>(sep);
    size_t i = 0;
    for (; s[i] != 0 && s[i] != c; i++) {
        if (buf != nullptr) {
            buf[i] = s[i];
        }
    }
    if (buf != nullptr) {
        buf[i] = 0;
    }
    if (s[i] == 0 || c == 0) {
        return nullptr;
    }
    return const_cast<char*>(s + i + 1);
}

const char* xgetnotnull(const char* s) {
    return s == nullptr ? "" : s;
}

int string_ends_with(const char* s, const char* suffix) {
    if (s == nullptr || suffix == nullptr) {
        return 0;
    }
    size_t ls = std::strlen(s);
    size_t lx = std::strlen(suffix);
    // The suffix must be shorter than s, so equal strings give 0. Testing the lengths first also
    // keeps s + ls - lx inside s.
    return ls > lx && std::memcmp(s + ls - lx, suffix, lx) == 0 ? 1 : 0;
}

int string_equals(const char* s, const char* other, int len) {
    if (s == nullptr || other == nullptr || len < 0) {
        return 0;
    }
    size_t n = static_cast<size_t>(len);
    // True when other is exactly len bytes long and s begins with it; s needs no NUL there. With s
    // "GET /" and len 3, "GET" matches, while "GETS" has length 4 and does not.
    return strnlen(other, n + 1) == n && std::strncmp(s, other, n) == 0 ? 1 : 0;
}

// Returns 1 for equal strings, unlike strcmp; two nulls count as equal.
int string_compare(void* element, const void* arg) {
    const auto* a = static_cast<const char*>(element);
    const auto* b = static_cast<const char*>(arg);
    if (a == nullptr || b == nullptr) {
        return a == b ? 1 : 0;
    }
    return std::strcmp(a, b) == 0 ? 1 : 0;
}

}  // extern "C"
