// The out-of-line definitions below are the only ones of their names; the
// header's inline fast paths must not be seen here.
#define VBUF_OUT_OF_LINE
#include "base/vbuf.h"

#include "base/hex.h"
#include "base/xtime.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every allocation wrapper below that hands out memory asks this hook first, and a non-zero answer
// makes the request fail as if the heap were empty. It is atomic so that it can be swapped while
// other threads allocate.
std::atomic<int (*)(size_t)> g_failure_hook{nullptr};

// Relaxed order is enough because the pointer is the whole message: no other data is published
// along with it. Loading it once into a local keeps the null test and the call on the same value.
inline bool alloc_refused(size_t size) {
    auto hook = g_failure_hook.load(std::memory_order_relaxed);
    return hook != nullptr && hook(size) != 0;
}

// Largest capacity a buffer may reach: lengths travel as int.
constexpr uint64_t kMaxCapacity = 0x7fffffffu;

// Blocks up to this size are moved with malloc, copy and free when they
// grow; larger ones with realloc, which can often extend them in place.
constexpr uint64_t kSmallBlock = 1024;

// Digit strings built at compile time.  The formatters read these rather
// than the public caches, so they never race with vbuf_init_cache or
// vbuf_cleanup and need no run-time filling.
struct DigitTables {
    // Both decimal tables hold zero-padded, NUL-terminated entries: two[7] is "07" and three[7] is
    // "007".
    char two[100][3];
    char three[1000][4];
    // Two characters per byte value with no terminator; the digits of byte b sit at 2 * b and 2 *
    // b + 1, so byte 38 (0x26) has '2' at 76 and '6' at 77.
    char hex[512];
};

constexpr DigitTables make_digit_tables() {
    DigitTables t{};
    for (int i = 0; i < 100; i++) {
        t.two[i][0] = static_cast<char>('0' + i / 10);
        t.two[i][1] = static_cast<char>('0' + i % 10);
        t.two[i][2] = 0;
    }
    for (int i = 0; i < 1000; i++) {
        t.three[i][0] = static_cast<char>('0' + i / 100);
        t.three[i][1] = static_cast<char>('0' + i / 10 % 10);
        t.three[i][2] = static_cast<char>('0' + i % 10);
        t.three[i][3] = 0;
    }
    for (int i = 0; i < 256; i++) {
        t.hex[2 * i] = hex_digits[i >> 4];
        t.hex[2 * i + 1] = hex_digits[i & 15];
    }
    return t;
}

// Being constexpr, the tables exist before any dynamic initialisation runs, so the formatters work
// even when called from the constructor of another static object.
constexpr DigitTables kDigits = make_digit_tables();

// Serialises filling and freeing of the public caches. It does not cover code that reads
// vbuf_int2, vbuf_int3 or vbuf_hex directly.
std::mutex g_cache_lock;

// Borrowed storage belongs to the caller of vbuf_initbuf: it must not be passed to oqa_free or
// oqa_realloc, and the flag is dropped once the content moves to a heap block.
inline bool is_borrowed(const vbuf_t* v) {
    return (v->flags & VBUF_FLAG_BORROWED) != 0;
}

// An inline buffer points into its own struct, so a vbuf_t must not be copied or moved byte by
// byte: the copy's ptr would still refer to the abuf of the original.
inline bool is_inline(const vbuf_t* v) {
    return v->ptr == v->abuf;
}

// A zero-filled buffer was never initialised; give it its inline storage so
// that no path divides by a zero chunk or writes through a null pointer.
inline void ready(vbuf_t* v) {
    if (v->ptr == nullptr || v->chunksize == 0) {
        if (v->ptr == nullptr) {
            v->flags = 0;
            v->len = 0;
            v->size = VBUF_INLINE_SIZE;
            v->ptr = v->abuf;
            v->abuf[0] = 0;
        }
        // Tested apart from ptr, since a record may have storage but no chunk size; grow_slow
        // divides by this value.
        if (v->chunksize == 0) {
            v->chunksize = VBUF_INLINE_SIZE;
        }
    }
}

// Bytes the cap still admits out of n.
inline uint32_t cap_fit(const vbuf_t* v, uint64_t n) {
    // A maxlen of 0 means no cap. With maxlen 10, len 8 and n 5 the result is 2. The test for len
    // at or above maxlen comes first because vbuf_setmaxlen may set a cap below the current
    // length, and the unsigned subtraction would then wrap.
    if (v->maxlen != 0) {
        if (v->len >= v->maxlen) {
            return 0;
        }
        uint64_t room = v->maxlen - v->len;
        if (n > room) {
            n = room;
        }
    }
    return n > kMaxCapacity ? static_cast<uint32_t>(kMaxCapacity) : static_cast<uint32_t>(n);
}

// Growth rule; see vbuf_ensure.  extra is unsigned 64-bit so that no sum can
// wrap.
//
// The whole-chunk step is the least a buffer grows by, and it alone sizes
// the first heap block (from inline or borrowed storage).  An owned block
// that must grow again at least doubles: a buffer filled in small pieces
// then costs a logarithmic number of reallocations instead of one per
// chunk.
int grow_slow(vbuf_t* v, uint64_t need) {
    uint64_t chunk = v->chunksize;
    // Always strictly above need: with a chunk of 4096, a need of 5000 gives 4096 * (1 + 1) =
    // 8192, and a need of exactly 8192 gives 12288.
    uint64_t newcap = chunk * (need / chunk + 1);
    // Example: an owned block of 8192 that needs 8193 bytes would get 12288 by the chunk rule,
    // which is below 16384, so it gets 16384.
    if (!is_inline(v) && !is_borrowed(v) && newcap < 2 * static_cast<uint64_t>(v->size)) {
        newcap = 2 * static_cast<uint64_t>(v->size);
    }
    // Rounding up or doubling may overshoot the limit although the need itself still fits, so the
    // capacity is clamped. Only a need beyond the limit is refused, with the buffer left as it
    // was.
    if (newcap > kMaxCapacity) {
        if (need > kMaxCapacity) {
            return -1;
        }
        newcap = kMaxCapacity;
    }
    if (newcap <= VBUF_INLINE_SIZE && is_inline(v)) {
        v->size = static_cast<uint32_t>(newcap);
        return 0;
    }
    if (is_inline(v) || is_borrowed(v)) {
        char* block = static_cast<char*>(oqa_malloc(newcap));
        if (block == nullptr) {
            return -1;
        }
        // Only the content and its NUL matter; the rest of the old capacity
        // is unused.
        std::memcpy(block, v->ptr, v->len + 1);
        // The old storage is not freed here: it is either the struct's own abuf or the caller's
        // borrowed block. After this, writes no longer reach a borrowed block.
        v->ptr = block;
        v->flags &= ~VBUF_FLAG_BORROWED;
    } else if (newcap <= kSmallBlock) {
        // A small block moves by hand: the allocator's per-thread cache
        // serves malloc and free but not realloc, and only the content
        // needs copying, not the whole old capacity.
        char* block = static_cast<char*>(oqa_malloc(newcap));
        if (block == nullptr) {
            return -1;
        }
        std::memcpy(block, v->ptr, v->len + 1);
        oqa_free(v->ptr);
        v->ptr = block;
    } else {
        // The result goes into a local first. On failure the old block is still valid and v->ptr
        // still owns it, so the content survives and nothing leaks.
        char* block = static_cast<char*>(oqa_realloc(v->ptr, newcap));
        if (block == nullptr) {
            return -1;
        }
        v->ptr = block;
    }
    v->size = static_cast<uint32_t>(newcap);
    return 0;
}

// Returns 0 when extra more bytes and a NUL fit, or -1 with the content unchanged. It does not
// look at maxlen; callers that honour the cap pass their count through cap_fit first.
inline int grow(vbuf_t* v, uint64_t extra) {
    ready(v);
    uint64_t need = static_cast<uint64_t>(v->len) + extra + 1;
    // The comparison is strict, so one byte beyond the NUL stays spare: a borrowed block of 10
    // bytes takes 8 characters (8 + 1 < 10), and the ninth moves the content to the heap.
    if (v->size > need) {
        return 0;
    }
    return grow_slow(v, need);
}

// Appends n bytes under the cap.  Returns false when the cap is reached or
// the heap is exhausted (nothing more should be appended).
inline bool put(vbuf_t* v, const void* p, uint64_t n) {
    // Fast path for an uncapped buffer with room to spare. It uses the same strict comparison as
    // grow. A zero-filled record has size 0, fails the test and is set up by grow below.
    if (v->maxlen == 0 && static_cast<uint64_t>(v->len) + n + 1 < v->size) {
        std::memcpy(v->ptr + v->len, p, n);
        v->len += static_cast<uint32_t>(n);
        v->ptr[v->len] = 0;
        return true;
    }
    uint32_t take = cap_fit(v, n);
    if (take > 0) {
        // The source may be the buffer's own content, which growing moves.
        const char* src = static_cast<const char*>(p);
        const bool own = v->ptr != nullptr && src >= v->ptr && src < v->ptr + v->size;
        const size_t off = own ? static_cast<size_t>(src - v->ptr) : 0;
        if (grow(v, take) != 0) {
            return false;
        }
        if (own) src = v->ptr + off;
        std::memmove(v->ptr + v->len, src, take);
        v->len += take;
        v->ptr[v->len] = 0;
    }
    // A partial append also reports false: the bytes that fitted under the cap are already in the
    // buffer, and the caller only learns that it should stop.
    return take == n;
}

// Small staging area for the escaping writers: output is gathered and handed
// to put() in blocks, which keeps the cap exact without a check per byte.
class Stage {
public:
    explicit Stage(vbuf_t* v) : v_(v) {}
    // Flushing on destruction lets a writer simply leave the scope. Code that reads v->len while
    // the stage is alive has to call flush() first, or the staged bytes are missing from the
    // count.
    ~Stage() { flush(); }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    bool ok() const { return ok_; }
    // After a failed flush bytes may still be staged, but later flushes discard them, so callers
    // need not test ok() after each byte. Loops test it only to stop early.
    void byte(char c) {
        if (n_ == sizeof(buf_)) {
            flush();
        }
        buf_[n_++] = c;
    }
    void bytes(const char* s, size_t n) {
        for (size_t i = 0; i < n; i++) {
            byte(s[i]);
        }
    }
    void str(const char* s) { bytes(s, std::strlen(s)); }
    void flush() {
        if (n_ > 0 && ok_) {
            // put() cuts the block at the cap, so what ends up in the buffer is an exact prefix of
            // the full output, counted in output bytes rather than input characters.
            ok_ = put(v_, buf_, n_);
        }
        n_ = 0;
    }

private:
    vbuf_t* v_;
    char buf_[256];
    size_t n_ = 0;
    bool ok_ = true;
};

// A negative len requires a NUL-terminated source; a length of 0 or more is taken as given, so the
// data may contain NUL bytes. p must not be null when len is negative.
inline uint32_t length_of(const void* p, int len) {
    if (len < 0) {
        return static_cast<uint32_t>(std::strlen(static_cast<const char*>(p)));
    }
    return static_cast<uint32_t>(len);
}

inline int rlen(const vbuf_t* v) {
    return static_cast<int>(v->len);
}

// Appends to v through a private copy of v's own content: a writer that
// read its source while it grows v would see that source move.
template <typename Append>
int append_from_copy(vbuf_t* v, Append append) {
    vbuf_t copy;
    vbuf_init0(&copy);
    if (put(&copy, v->ptr, v->len)) {
        append(&copy);
    }
    vbuf_freeptr(&copy);
    return rlen(v);
}

// The frame of the writers that turn each input byte into zero or more
// output bytes: the null checks, a negative len as "up to the NUL", and the
// staging that keeps the cap exact.  each(stage, byte) writes one byte's
// output.
template <typename Each>
int append_each(vbuf_t* v, const void* p, int len, Each each) {
    if (v == nullptr) {
        return 0;
    }
    ready(v);
    if (p == nullptr) {
        return rlen(v);
    }
    const auto* s = static_cast<const unsigned char*>(p);
    uint32_t n = length_of(p, len);
    Stage st(v);
    for (uint32_t i = 0; i < n && st.ok(); i++) {
        each(st, s[i]);
    }
    // Needed before the return: the stage's destructor would run only after rlen(v) had been
    // evaluated, and the returned length would lack the staged tail.
    st.flush();
    return rlen(v);
}

// Two-step upper-case hex of a value without leading zeros ("&#x%X;").
size_t hex_noleading(unsigned value, char* out) {
    char tmp[16];
    size_t n = 0;
    // A do loop, so that 0 still yields one digit. Digits come out lowest first and are reversed
    // below: 38 gives '6', then '2', and ends as "26". An unsigned has at most 8 hex digits where
    // it is 32 bits wide, well within tmp.
    do {
        tmp[n++] = hex_digits[value & 15];
        value >>= 4;
    } while (value != 0);
    for (size_t i = 0; i < n; i++) {
        out[i] = tmp[n - 1 - i];
    }
    return n;
}

// Writes one character for XML or HTML text. The five markup characters become named entities;
// control characters and values above 127 become numeric references, for example 128 as "&#x80;".
// The byte-wise callers pass each byte by itself, so a multi-byte UTF-8 character yields one
// reference per byte.
void cdata_char(Stage& s, unsigned cp) {
    switch (cp) {
        case '"': s.str("&quot;"); return;
        case '&': s.str("&amp;"); return;
        case '\'': s.str("&apos;"); return;
        case '<': s.str("&lt;"); return;
        case '>': s.str("&gt;"); return;
        default: break;
    }
    if (cp < 32 || cp > 127) {
        // Longest case: 3 bytes of prefix, 8 hex digits and the semicolon make 12, so 24 is ample.
        // The text needs no NUL because its length is passed on.
        char ref[24] = "&#x";
        size_t n = 3 + hex_noleading(cp, ref + 3);
        ref[n++] = ';';
        s.bytes(ref, n);
    } else {
        s.byte(static_cast<char>(cp));
    }
}

void json_char(Stage& st, int cp) {
    switch (cp) {
        case '\b': st.str("\\b"); return;
        case '\t': st.str("\\t"); return;
        case '\n': st.str("\\n"); return;
        case '\f': st.str("\\f"); return;
        case '\r': st.str("\\r"); return;
        case '/': st.str("\\/"); return;
        case '"': st.str("\\\""); return;
        case '\\': st.str("\\\\"); return;
        default: break;
    }
    if (cp < 32 || (cp >= 128 && cp <= 0xFFFF)) {
        char u[6] = {'\\', 'u', hex_digits[(cp >> 12) & 15], hex_digits[(cp >> 8) & 15],
                     hex_digits[(cp >> 4) & 15], hex_digits[cp & 15]};
        st.bytes(u, 6);
    } else if (cp < 128) {
        st.byte(static_cast<char>(cp));
    } else if (cp <= 0x10FFFF) {
        char u[4] = {static_cast<char>(0xF0 | (cp >> 18)),
                     static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                     static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (cp & 0x3F))};
        st.bytes(u, 4);
    }
}

}  // namespace

extern "C" {

char* vbuf_int2[100];
char* vbuf_int3[1000];
char vbuf_hex[512];

// ---- allocation wrappers ----------------------------------------------

void* oqa_malloc(size_t size) {
    if (alloc_refused(size)) {
        return nullptr;
    }
    return std::malloc(size);
}

void* oqa_calloc(size_t nmemb, size_t size) {
    if (alloc_refused(nmemb * size)) {
        return nullptr;
    }
    return std::calloc(nmemb, size);
}

// A refusal by the hook acts like a failed realloc: the old block is neither freed nor moved, and
// grow_slow relies on that.
void* oqa_realloc(void* p, size_t size) {
    if (alloc_refused(size)) {
        return nullptr;
    }
    return std::realloc(p, size);
}

void oqa_free(void* p) {
    std::free(p);
}

// Null removes the hook. It may be called from any thread, and from several at once, so it must do
// its own locking if it keeps state.
void oqa_set_failure_hook(int (*hook)(size_t size)) {
    g_failure_hook.store(hook, std::memory_order_relaxed);
}

char* xstrdup(const char* s) {
    if (s == nullptr) {
        return nullptr;
    }
    return xstrndup(s, std::strlen(s));
}

// Copies exactly n bytes, embedded NULs included, so unlike strndup the source must have n
// readable bytes. SIZE_MAX is refused because n + 1 would wrap to 0. The caller releases the
// result with oqa_free.
char* xstrndup(const void* p, size_t n) {
    if (p == nullptr || n == SIZE_MAX) {
        return nullptr;
    }
    char* r = static_cast<char*>(oqa_malloc(n + 1));
    if (r != nullptr) {
        std::memcpy(r, p, n);
        r[n] = 0;
    }
    return r;
}

void* xrealloc(void* p, size_t /*oldsize*/, size_t newsize) {
    return oqa_realloc(p, newsize);
}

// ---- caches -----------------------------------------------------------

void vbuf_init_cache(void) {
    std::lock_guard<std::mutex> lock(g_cache_lock);
    for (int i = 0; i < 100; i++) {
        // Only empty slots are filled, so repeated calls are harmless, and a later call can fill
        // entries that an exhausted heap left null.
        if (vbuf_int2[i] == nullptr) {
            vbuf_int2[i] = xstrndup(kDigits.two[i], 2);
        }
    }
    for (int i = 0; i < 1000; i++) {
        if (vbuf_int3[i] == nullptr) {
            vbuf_int3[i] = xstrndup(kDigits.three[i], 3);
        }
    }
    std::memcpy(vbuf_hex, kDigits.hex, sizeof(vbuf_hex));
}

// Strings taken from vbuf_int2 or vbuf_int3 dangle after this call. The slots are set to null, so
// vbuf_init_cache can fill them again; the formatters in this document read kDigits and are not
// affected.
void vbuf_cleanup(void) {
    std::lock_guard<std::mutex> lock(g_cache_lock);
    for (auto& s : vbuf_int2) {
        oqa_free(s);
        s = nullptr;
    }
    for (auto& s : vbuf_int3) {
        oqa_free(s);
        s = nullptr;
    }
}

// ---- life cycle and capacity ------------------------------------------

void vbuf_init3(vbuf_t* v, int size, int chunksize) {
    if (v == nullptr) {
        return;
    }
    std::memset(v, 0, sizeof(*v));
    if (size < VBUF_INLINE_SIZE) {
        size = VBUF_INLINE_SIZE;
    }
    if (chunksize <= 0) {
        chunksize = size / 2;
    }
    if (chunksize < VBUF_INLINE_SIZE) {
        chunksize = VBUF_INLINE_SIZE;
    }
    v->chunksize = static_cast<uint32_t>(chunksize);
    v->size = VBUF_INLINE_SIZE;
    v->ptr = v->abuf;
    if (size > VBUF_INLINE_SIZE) {
        // On an exhausted heap the buffer simply stays inline.
        (void)grow(v, static_cast<uint64_t>(size));
    }
}

void vbuf_init0(vbuf_t* v) {
    vbuf_init3(v, 0, 0);
}

// Starts v on the caller's block without taking ownership. size counts the NUL too. The block must
// outlive its use by v, and the caller should read the result through v, since growth moves the
// content to the heap and leaves the old block behind.
void vbuf_initbuf(vbuf_t* v, char* buf, int size) {
    if (v == nullptr) {
        return;
    }
    vbuf_init0(v);
    if (buf != nullptr && size > 0) {
        v->ptr = buf;
        v->size = static_cast<uint32_t>(size);
        v->flags |= VBUF_FLAG_BORROWED;
        buf[0] = 0;
    }
}

vbuf_t* vbuf_create(int size, int chunksize) {
    auto* v = static_cast<vbuf_t*>(oqa_malloc(sizeof(vbuf_t)));
    if (v != nullptr) {
        vbuf_init3(v, size, chunksize);
    }
    return v;
}

// Copies len bytes, or up to the NUL when len is negative; null gives an empty buffer. If the
// content cannot be stored whole, the half-built record is destroyed and null returned, so a
// caller never gets cut text.
vbuf_t* vbuf_createbuf2(const void* p, int len) {
    uint32_t n = p == nullptr ? 0 : length_of(p, len);
    int size = n >= kMaxCapacity ? static_cast<int>(kMaxCapacity) : static_cast<int>(n + 1);
    vbuf_t* v = vbuf_create(size, 0);
    if (v != nullptr && n > 0 && !put(v, p, n)) {
        vbuf_destroy(v);
        return nullptr;
    }
    return v;
}

vbuf_t* vbuf_createbuf(const char* s) {
    return vbuf_createbuf2(s, -1);
}

// Empties the buffer but keeps its storage, chunk size and cap, so a buffer reused in a loop does
// not allocate again. vbuf_freeptr is the counterpart that also gives the heap block back.
void vbuf_init(vbuf_t* v) {
    if (v == nullptr) {
        return;
    }
    ready(v);
    v->len = 0;
    v->ptr[0] = 0;
}

// Frees an owned block and returns to the inline storage; the record itself stays usable with its
// chunk size and cap. A second call is harmless because ptr then points at abuf.
void vbuf_freeptr(vbuf_t* v) {
    if (v == nullptr) {
        return;
    }
    if (v->ptr != nullptr && !is_inline(v) && !is_borrowed(v)) {
        oqa_free(v->ptr);
    }
    uint32_t chunk = v->chunksize;
    uint32_t maxlen = v->maxlen;
    v->flags = 0;
    v->len = 0;
    v->size = VBUF_INLINE_SIZE;
    v->ptr = v->abuf;
    v->abuf[0] = 0;
    v->chunksize = chunk < VBUF_INLINE_SIZE ? VBUF_INLINE_SIZE : chunk;
    v->maxlen = maxlen;
}

void vbuf_destroy(vbuf_t* v) {
    if (v == nullptr) {
        return;
    }
    vbuf_freeptr(v);
    oqa_free(v);
}

// Takes ownership of block, which must come from the malloc family and have room for len + 1
// bytes, because the NUL is written at block[len]. A null block or a negative len just leaves v
// empty.
void vbuf_replaceptr(vbuf_t* v, char* block, int len) {
    if (v == nullptr) {
        return;
    }
    vbuf_freeptr(v);
    if (block == nullptr || len < 0) {
        return;
    }
    v->ptr = block;
    v->len = static_cast<uint32_t>(len);
    v->size = static_cast<uint32_t>(len) + 1;
    v->flags &= ~VBUF_FLAG_BORROWED;
    v->ptr[v->len] = 0;
}

// Limits the content length, not counting the NUL; 0 or less removes the limit. Content already
// longer is not cut, but further capped appends then add nothing.
void vbuf_setmaxlen(vbuf_t* v, int maxlen) {
    if (v != nullptr) {
        v->maxlen = maxlen < 0 ? 0 : static_cast<uint32_t>(maxlen);
    }
}

// Replaces the content of *pv and creates the record first when it is null, in which case the
// caller owns the new one. A null p leaves an empty buffer.
int vbuf_setvbuf(vbuf_t** pv, const void* p, int len) {
    if (pv == nullptr) {
        return 0;
    }
    uint32_t n = p == nullptr ? 0 : length_of(p, len);
    if (*pv == nullptr) {
        *pv = vbuf_create(static_cast<int>(n > kMaxCapacity - 1 ? kMaxCapacity - 1 : n), 0);
        if (*pv == nullptr) {
            return 0;
        }
    } else {
        vbuf_init(*pv);
    }
    if (n > 0) {
        put(*pv, p, n);
    }
    return rlen(*pv);
}

int vbuf_ensure(vbuf_t* v, int extra) {
    if (v == nullptr) {
        return -1;
    }
    return grow(v, extra < 0 ? 0 : static_cast<uint64_t>(extra));
}

int vbuf_ensurelen(vbuf_t* v, int total) {
    if (v == nullptr) {
        return -1;
    }
    ready(v);
    // Computed in signed 64-bit arithmetic, so a total below the current length comes out negative
    // and becomes 0 instead of a huge unsigned request.
    int64_t extra = static_cast<int64_t>(total) - v->len;
    return grow(v, extra < 0 ? 0 : static_cast<uint64_t>(extra));
}

// Empties v and returns storage that the caller may fill directly with up to n bytes. len remains
// 0, so the buffer does not know about bytes written this way until its length is set.
char* vbuf_ensuredptr(vbuf_t* v, int n) {
    if (v == nullptr) {
        return nullptr;
    }
    vbuf_init(v);
    if (grow(v, n < 0 ? 0 : static_cast<uint64_t>(n)) != 0) {
        return nullptr;
    }
    return v->ptr;
}

// ---- appending and filling --------------------------------------------

int vbuf_append2(vbuf_t* v, const void* p, int len) {
    if (v == nullptr) {
        return 0;
    }
    ready(v);
    if (p == nullptr) {
        return rlen(v);
    }
    put(v, p, length_of(p, len));
    return rlen(v);
}

int vbuf_append(vbuf_t* v, const char* s) {
    return vbuf_append2(v, s, -1);
}

int vbuf_appendbuf(vbuf_t* v, const vbuf_t* other) {
    if (v == nullptr) {
        return 0;
    }
    ready(v);
    if (other == nullptr || other->ptr == nullptr || other->len == 0) {
        return rlen(v);
    }
    if (other == v) {
        // Growing would move the very bytes being copied.
        uint32_t n = v->len;
        uint32_t take = cap_fit(v, n);
        if (take > 0 && grow(v, take) == 0) {
            std::memmove(v->ptr + v->len, v->ptr, take);
            v->len += take;
            v->ptr[v->len] = 0;
        }
        return rlen(v);
    }
    put(v, other->ptr, other->len);
    return rlen(v);
}

int vbuf_appendbyte(vbuf_t* v, int c) {
    if (v == nullptr) {
        return 0;
    }
    ready(v);
    char b = static_cast<char>(c);
    put(v, &b, 1);
    return rlen(v);
}

// Appends n copies of c; existing content is not overwritten. Under a cap only the copies that fit
// are added.
int vbuf_memset(vbuf_t* v, int c, int n) {
    if (v == nullptr) {
        return 0;
    }
    ready(v);
    if (n <= 0) {
        return rlen(v);
    }
    uint32_t take = cap_fit(v, static_cast<uint64_t>(n));
    if (take > 0 && grow(v, take) == 0) {
        std::memset(v->ptr + v->len, c, take);
        v->len += take;
        v->ptr[v->len] = 0;
    }
    return rlen(v);
}

int vbuf_appendstripcr2(vbuf_t* v, const void* p, int len) {
    if (v == nullptr) {
        return 0;
    }
    ready(v);
    if (p == nullptr) {
        return rlen(v);
    }
    const char* s = static_cast<const char*>(p);
    uint32_t n = length_of(p, len);
    uint32_t start = 0;
    // The loop runs one step past the last byte so that the final run is written by the same code
    // as those ended by a CR. Whole runs go to put() at once: "a\r\nb" is written as "a" and then
    // "\nb".
    for (uint32_t i = 0; i <= n; i++) {
        if (i == n || s[i] == '\r') {
            if (i > start && !put(v, s + start, i - start)) {
                break;
            }
            start = i + 1;
        }
    }
    return rlen(v);
}

int vbuf_append_lower(vbuf_t* v, const void* p, int len) {
    // tolower follows the current C locale; taking the byte as unsigned char keeps values from 128
    // up within its valid range.
    return append_each(v, p, len, [](Stage& st, unsigned char c) {
        st.byte(static_cast<char>(std::tolower(c)));
    });
}

// Appends source with each match of needle replaced; null or empty needle copies it unchanged, and
// a null replacement deletes the matches. Matching runs left to right without overlap, and
// inserted text is not searched again: replacing "aa" in "aaa" by "b" gives "ba".
int vbuf_appendbuf_replacing(vbuf_t* v, const vbuf_t* source, const char* needle,
                             const char* replacement) {
    if (v == nullptr) {
        return 0;
    }
    ready(v);
    if (source == nullptr || source->ptr == nullptr || source->len == 0) {
        return rlen(v);
    }
    if (source == v) {
        return append_from_copy(v, [=](const vbuf_t* copy) {
            vbuf_appendbuf_replacing(v, copy, needle, replacement);
        });
    }
    const char* s = source->ptr;
    size_t n = source->len;
    size_t nl = needle == nullptr ? 0 : std::strlen(needle);
    if (nl == 0) {
        put(v, s, n);
        return rlen(v);
    }
    size_t rl = replacement == nullptr ? 0 : std::strlen(replacement);
    size_t i = 0;
    size_t run = 0;  // start of the bytes copied unchanged since the last match
    while (i < n) {
        // Too few bytes are left for a match, and comparing would read past the end. Leaving run
        // alone lets the tail be copied after the loop.
        if (n - i < nl) {
            i = n;
            break;
        }
        if (std::memcmp(s + i, needle, nl) == 0) {
            // The unchanged bytes before the match go first, then the replacement. A failed or
            // capped put ends the whole call, so later text cannot follow a gap.
            if ((i > run && !put(v, s + run, i - run)) || (rl > 0 && !put(v, replacement, rl))) {
                return rlen(v);
            }
            i += nl;
            run = i;
        } else {
            i++;
        }
    }
    if (n > run) {
        put(v, s + run, n - run);
    }
    return rlen(v);
}

// Writes value in decimal, padded with zeros to at least width characters, the sign included: -5
// with width 4 gives "-005". A width of 0 or less means no padding, and longer numbers are not
// cut. Widths above 254 write nothing, which keeps the output within out.
int vbuf_appendint0(vbuf_t* v, int64_t value, int width) {
    if (v == nullptr) {
        return 0;
    }
    ready(v);
    if (value >= 0) {
        const char* cached = nullptr;
        size_t cn = 0;
        if (width == 2 && value <= 99) {
            cached = kDigits.two[value];
            cn = 2;
        } else if (width == 3 && value <= 999) {
            cached = kDigits.three[value];
            cn = 3;
        } else if ((width == -1 || width == 1) && value <= 9) {
            // Skips the leading zero of the two-digit entry: for 7 it points at the "7" in "07".
            cached = kDigits.two[value] + 1;
            cn = 1;
        } else if (width == -1 && value <= 99) {
            cached = kDigits.two[value];
            cn = 2;
        } else if (width == -1 && value <= 999) {
            cached = kDigits.three[value];
            cn = 3;
        }
        if (cached != nullptr) {
            put(v, cached, cn);
            return rlen(v);
        }
    }
    if (width > 254) {
        return rlen(v);
    }
    // The magnitude is taken in unsigned arithmetic so that INT64_MIN needs
    // no negation.
    bool neg = value < 0;
    // For INT64_MIN the unsigned subtraction gives 9223372036854775808, a value that int64_t
    // cannot hold as a positive number.
    uint64_t mag = neg ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char digits[24];
    int nd = 0;
    do {
        digits[nd++] = static_cast<char>('0' + mag % 10);
        mag /= 10;
    } while (mag != 0);
    char out[260];
    int pos = 0;
    if (neg) {
        out[pos++] = '-';
    }
    int pad = width - nd - (neg ? 1 : 0);
    while (pad-- > 0) {
        out[pos++] = '0';
    }
    while (nd > 0) {
        out[pos++] = digits[--nd];
    }
    put(v, out, static_cast<uint64_t>(pos));
    return rlen(v);
}

int vbuf_appendint(vbuf_t* v, int64_t value) {
    return vbuf_appendint0(v, value, -1);
}

int vbuf_appendint64(vbuf_t* v, int64_t value) {
    return vbuf_appendint0(v, value, -1);
}

// Writes "YYYY-MM-DD", the sep character and "HH:MM:SS". struct tm counts years from 1900 and
// months from 0, so tm_year 124 and tm_mon 2 come out as "2024-03". The fields are not
// range-checked or normalised.
int vbuf_appendtm(vbuf_t* v, const struct tm* tm, int sep) {
    if (v == nullptr) {
        return 0;
    }
    ready(v);
    if (tm == nullptr) {
        return rlen(v);
    }
    // The full year: equal to "20" + two digits for 2000-2099 and still
    // right outside that range.
    vbuf_appendint0(v, static_cast<int64_t>(tm->tm_year) + 1900, 4);
    vbuf_appendbyte(v, '-');
    vbuf_appendint0(v, tm->tm_mon + 1, 2);
    vbuf_appendbyte(v, '-');
    vbuf_appendint0(v, tm->tm_mday, 2);
    vbuf_appendbyte(v, sep);
    vbuf_appendint0(v, tm->tm_hour, 2);
    vbuf_appendbyte(v, ':');
    vbuf_appendint0(v, tm->tm_min, 2);
    vbuf_appendbyte(v, ':');
    vbuf_appendint0(v, tm->tm_sec, 2);
    return rlen(v);
}

// ---- escaping writers -------------------------------------------------

int vbuf_appendcdata2(vbuf_t* v, const void* p, int len) {
    return append_each(v, p, len, [](Stage& st, unsigned char c) { cdata_char(st, c); });
}

int vbuf_appendcdata(vbuf_t* v, const char* s) {
    return vbuf_appendcdata2(v, s, -1);
}

int vbuf_appendcdatabuf(vbuf_t* v, const vbuf_t* other) {
    if (other == nullptr || other->ptr == nullptr) {
        return vbuf_append2(v, nullptr, 0);
    }
    if (other == v) {
        return append_from_copy(v, [v](const vbuf_t* copy) {
            vbuf_appendcdata2(v, copy->ptr, static_cast<int>(copy->len));
        });
    }
    return vbuf_appendcdata2(v, other->ptr, static_cast<int>(other->len));
}

int vbuf_append_json(vbuf_t* v, const void* p, int len) {
    return append_each(v, p, len, [](Stage& st, unsigned char c) { json_char(st, c); });
}

int vbuf_append_json_from_ucs2_char(vbuf_t* v, int cp) {
    if (v == nullptr) {
        return 0;
    }
    ready(v);
    if (cp >= 0) {
        Stage st(v);
        // The stage is destroyed at the end of this block, which flushes it before the length is
        // read for the return value.
        json_char(st, cp);
    }
    return rlen(v);
}

// Form encoding: a space becomes '+', while ASCII letters, digits and '_' pass unchanged. All
// other bytes, including '-', '.' and '~', become a percent sign and two hex digits, for example
// '&' as "%26".
int vbuf_appendurldata2(vbuf_t* v, const void* p, int len) {
    return append_each(v, p, len, [](Stage& st, unsigned char c) {
        if (c == ' ') {
            st.byte('+');
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '_') {
            st.byte(static_cast<char>(c));
        } else {
            char e[3] = {'%', kDigits.hex[2 * c], kDigits.hex[2 * c + 1]};
            st.bytes(e, 3);
        }
    });
}

int vbuf_appendurldata(vbuf_t* v, const char* s) {
    return vbuf_appendurldata2(v, s, -1);
}

int vbuf_appendhex2(vbuf_t* v, const void* p, int len) {
    if (v == nullptr) {
        return 0;
    }
    ready(v);
    if (p == nullptr) {
        return rlen(v);
    }
    const auto* s = static_cast<const unsigned char*>(p);
    uint64_t n = length_of(p, len);
    if (grow(v, 2 * n) != 0) {
        return rlen(v);
    }
    char* out = v->ptr + v->len;
    for (uint64_t i = 0; i < n; i++) {
        out[2 * i] = kDigits.hex[2 * s[i]];
        out[2 * i + 1] = kDigits.hex[2 * s[i] + 1];
    }
    v->len += static_cast<uint32_t>(2 * n);
    v->ptr[v->len] = 0;
    return rlen(v);
}

int vbuf_appendhex(vbuf_t* v, const char* s) {
    if (s == nullptr) {
        return 0;
    }
    return vbuf_appendhex2(v, s, -1);
}

// Puts esc before each byte that occurs in bad and before esc itself, so that the escaping can be
// undone. With esc '\\' and bad "'", the text it's becomes it\'s.
int vbuf_appendescaped2(vbuf_t* v, const void* p, int len, int esc, const char* bad) {
    if (bad == nullptr) {
        bad = "";
    }
    char e = static_cast<char>(esc);
    return append_each(v, p, len, [e, bad](Stage& st, unsigned char b) {
        char c = static_cast<char>(b);
        // strchr finds the terminator for c == 0, so a NUL byte is escaped.
        if (c == e || std::strchr(bad, c) != nullptr) {
            st.byte(e);
        }
        st.byte(c);
    });
}

int vbuf_appendescaped(vbuf_t* v, const char* s, int esc, const char* bad) {
    return vbuf_appendescaped2(v, s, -1, esc, bad);
}

// ---- code-point writers -----------------------------------------------

int vbuf_append_utf8(vbuf_t* v, int cp) {
    if (v == nullptr) {
        return 0;
    }
    ready(v);
    char u[4];
    size_t n;
    if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return rlen(v);
    }
    if (cp < 0x80) {
        u[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        u[0] = static_cast<char>(0xC0 | (cp >> 6));
        u[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        // Three-byte form: 0x20AC splits into 0x2, 0x02 and 0x2C, which gives E2 82 AC.
        u[0] = static_cast<char>(0xE0 | (cp >> 12));
        u[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        u[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        u[0] = static_cast<char>(0xF0 | (cp >> 18));
        u[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        u[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        u[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    put(v, u, n);
    return rlen(v);
}

// Appends big-endian UTF-16 without a byte order mark. The output usually contains zero bytes, so
// the content has to be read by its length and not as a C string.
int vbuf_append_utf16(vbuf_t* v, int cp) {
    if (v == nullptr) {
        return 0;
    }
    ready(v);
    if (cp < 0 || cp > 0x10FFFF) {
        return rlen(v);
    }
    if (cp <= 0xFFFF) {
        char u[2] = {static_cast<char>(cp >> 8), static_cast<char>(cp & 0xFF)};
        put(v, u, 2);
    } else {
        // Above 0xFFFF a surrogate pair is needed: 0x1F600 leaves 0xF600, whose upper ten bits
        // 0x3D give D83D and whose lower ten bits 0x200 give DE00.
        int c = cp - 0x10000;
        int hi = 0xD800 + (c >> 10);
        int lo = 0xDC00 + (c & 0x3FF);
        char u[4] = {static_cast<char>(hi >> 8), static_cast<char>(hi & 0xFF),
                     static_cast<char>(lo >> 8), static_cast<char>(lo & 0xFF)};
        put(v, u, 4);
    }
    return rlen(v);
}

// ---- prepending and cutting -------------------------------------------

int vbuf_insert2(vbuf_t* v, const void* p, int len) {
    if (v == nullptr) {
        return 0;
    }
    ready(v);
    if (p == nullptr) {
        return rlen(v);
    }
    uint32_t take = cap_fit(v, length_of(p, len));
    if (take == 0) {
        return rlen(v);
    }
    // p may point into v's own storage, which growth can move.
    const char* src = static_cast<const char*>(p);
    // Compared as integers, because relational comparison of pointers into different objects is
    // unspecified. The offset is taken before grow, since afterwards the old address may no longer
    // be valid.
    auto base = reinterpret_cast<uintptr_t>(v->ptr);
    auto at = reinterpret_cast<uintptr_t>(src);
    bool inside = at >= base && at <= base + v->len;
    uintptr_t offset = at - base;
    if (grow(v, take) != 0) {
        return rlen(v);
    }
    if (inside) {
        src = v->ptr + offset;
    }
    // len + 1 moves the terminating NUL along with the content, so none has to be written at the
    // end.
    std::memmove(v->ptr + take, v->ptr, v->len + 1);
    if (inside) {
        // The source bytes were shifted along with the content.
        src += take;
    }
    std::memmove(v->ptr, src, take);
    v->len += take;
    return rlen(v);
}

int vbuf_insert(vbuf_t* v, const char* s) {
    return vbuf_insert2(v, s, -1);
}

int vbuf_insertbuf(vbuf_t* v, const vbuf_t* other) {
    if (other == nullptr || other->ptr == nullptr) {
        return vbuf_insert2(v, nullptr, 0);
    }
    return vbuf_insert2(v, other->ptr, static_cast<int>(other->len));
}

// Replaces the first oldlen bytes by newbuf. Cutting comes first so that, under a cap, the freed
// bytes are available to the insertion. A null newbuf only removes the head, and passing v itself
// changes nothing.
int vbuf_replacehead(vbuf_t* v, int oldlen, const vbuf_t* newbuf) {
    if (v == nullptr) {
        return 0;
    }
    ready(v);
    if (newbuf == v) {
        return rlen(v);
    }
    vbuf_truncatehead(v, oldlen);
    return vbuf_insertbuf(v, newbuf);
}

int vbuf_truncatehead(vbuf_t* v, int n) {
    if (v == nullptr) {
        return 0;
    }
    ready(v);
    if (n <= 0) {
        return rlen(v);
    }
    // The cast is sound because n is positive here. Cutting at least the whole length empties the
    // buffer, which also keeps v->len - n below from wrapping.
    if (static_cast<uint32_t>(n) >= v->len) {
        v->len = 0;
    } else {
        std::memmove(v->ptr, v->ptr + n, v->len - n);
        v->len -= static_cast<uint32_t>(n);
    }
    v->ptr[v->len] = 0;
    return rlen(v);
}

int vbuf_truncate_prefix(vbuf_t* v, const char* prefix) {
    if (v == nullptr) {
        return 0;
    }
    ready(v);
    if (prefix == nullptr) {
        return rlen(v);
    }
    size_t n = std::strlen(prefix);
    if (n > 0 && n <= v->len && std::memcmp(v->ptr, prefix, n) == 0) {
        vbuf_truncatehead(v, static_cast<int>(n));
    }
    return rlen(v);
}

// Cuts the content at pos, a pointer into v such as a search result. A pointer elsewhere or at the
// end changes nothing; one obtained before the buffer grew may refer to the old storage.
int vbuf_truncateat(vbuf_t* v, const char* pos) {
    if (v == nullptr) {
        return 0;
    }
    ready(v);
    auto base = reinterpret_cast<uintptr_t>(v->ptr);
    auto at = reinterpret_cast<uintptr_t>(pos);
    if (pos != nullptr && at >= base && at < base + v->len) {
        v->len = static_cast<uint32_t>(at - base);
        v->ptr[v->len] = 0;
    }
    return rlen(v);
}

// Removes all trailing bytes equal to c, not just one: chopping '/' from "a//" leaves "a".
int vbuf_chop(vbuf_t* v, int c) {
    if (v == nullptr) {
        return 0;
    }
    ready(v);
    char b = static_cast<char>(c);
    while (v->len > 0 && v->ptr[v->len - 1] == b) {
        v->len--;
    }
    v->ptr[v->len] = 0;
    return rlen(v);
}

// Keeps what stands before the first c and drops c and the rest; without a match the content stays
// whole.
int vbuf_cuton(vbuf_t* v, int c) {
    if (v == nullptr || v->ptr == nullptr || v->len == 0) {
        return 0;
    }
    auto* hit = static_cast<char*>(std::memchr(v->ptr, static_cast<unsigned char>(c), v->len));
    if (hit != nullptr) {
        v->len = static_cast<uint32_t>(hit - v->ptr);
        v->ptr[v->len] = 0;
    }
    return rlen(v);
}

// ---- access and comparison --------------------------------------------

int vbuf_length(const vbuf_t* v) {
    return v == nullptr ? 0 : rlen(v);
}

// Returns the live storage, which is valid until the buffer grows or is freed. For a record
// without storage the result is a string literal, so it must not be written to.
char* vbuf_tostring(const vbuf_t* v) {
    if (v == nullptr) {
        return nullptr;
    }
    return v->ptr == nullptr ? const_cast<char*>("") : v->ptr;
}

char* vbuf_notnull(const vbuf_t* v) {
    if (v == nullptr || v->ptr == nullptr) {
        return const_cast<char*>("");
    }
    return v->ptr;
}

char* vbuf_nonempty_string(const vbuf_t* v) {
    if (v == nullptr || v->ptr == nullptr || v->len == 0) {
        return nullptr;
    }
    return v->ptr;
}

// Hands the content to the caller, who releases it with oqa_free, and leaves v empty and usable.
// An owned heap block is passed on without copying; inline or borrowed content has to be
// duplicated. Null for a non-null v means the copy failed, and the content is then still in v.
char* vbuf_steal(vbuf_t* v) {
    if (v == nullptr) {
        return nullptr;
    }
    ready(v);
    char* r;
    if (!is_inline(v) && !is_borrowed(v)) {
        r = v->ptr;
        v->ptr = v->abuf;
        v->size = VBUF_INLINE_SIZE;
    } else {
        r = xstrndup(v->ptr, v->len);
        if (r == nullptr) {
            return nullptr;
        }
    }
    v->len = 0;
    v->ptr[0] = 0;
    return r;
}

// A missing string sorts after a present one, and two missing ones are equal. strcmp stops at the
// first NUL, so content behind an embedded NUL does not count.
int vbuf_strcmp(const vbuf_t* v, const char* s) {
    if (v == nullptr || v->ptr == nullptr) {
        return s != nullptr ? 1 : 0;
    }
    if (s == nullptr) {
        return -1;
    }
    return std::strcmp(v->ptr, s);
}

// Null and empty buffers count as equal and sort after those with content, the opposite of plain
// strcmp, where "" comes first.
int vbuf_compare(const vbuf_t* a, const vbuf_t* b) {
    bool ea = a == nullptr || a->ptr == nullptr || a->len == 0;
    bool eb = b == nullptr || b->ptr == nullptr || b->len == 0;
    if (ea && eb) {
        return 0;
    }
    if (ea) {
        return 1;
    }
    if (eb) {
        return -1;
    }
    return std::strcmp(a->ptr, b->ptr);
}

int vbuf_atoi(const vbuf_t* v, int def) {
    if (v == nullptr || v->ptr == nullptr) {
        return def;
    }
    char* end = nullptr;
    errno = 0;
    long r = std::strtol(v->ptr, &end, 10);
    // No digits were found, so the default applies. Leading blanks and trailing text are accepted:
    // "12abc" gives 12.
    if (end == v->ptr) {
        return def;
    }
    // Where long has 64 bits, strtol can return values that an int cannot hold; they are limited
    // to the int range rather than truncated by the cast.
    if (r > INT_MAX) {
        return INT_MAX;
    }
    if (r < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(r);
}

int64_t vbuf_atoi64(const vbuf_t* v, int64_t def) {
    if (v == nullptr || v->ptr == nullptr) {
        return def;
    }
    char* end = nullptr;
    // Out-of-range text gives the largest or smallest long long, as strtoll saturates.
    long long r = std::strtoll(v->ptr, &end, 10);
    if (end == v->ptr) {
        return def;
    }
    return static_cast<int64_t>(r);
}

// ---- files ------------------------------------------------------------

int vbuf_gets2(vbuf_t* v, FILE* fp, int keepnl) {
    if (v == nullptr) {
        return 0;
    }
    if (fp == nullptr) {
        return -1;
    }
    vbuf_init(v);
    char piece[1024];
    size_t n = 0;
    bool any = false;
    bool ok = true;
    // getc_unlocked needs the stream lock to be held. Taking it once for the line is cheaper than
    // once per byte, and stops other threads from taking bytes out of the middle of the line.
    flockfile(fp);
    for (;;) {
        int c = getc_unlocked(fp);
        if (c == EOF) {
            break;
        }
        // Set before the newline test, so that a line consisting of a bare newline still counts as
        // read.
        any = true;
        if (c == '\n' && !keepnl) {
            break;
        }
        piece[n++] = static_cast<char>(c);
        if (n == 1023) {
            // Once put() fails, ok stays false and the rest of the line is read but dropped, so
            // the next call starts at the next line and not in the middle of this one.
            ok = ok && put(v, piece, n);
            n = 0;
        }
        if (c == '\n') {
            break;
        }
    }
    funlockfile(fp);
    if (n > 0 && ok) {
        put(v, piece, n);
    }
    if (!any) {
        return -1;
    }
    return rlen(v);
}

int vbuf_gets(vbuf_t* v, FILE* fp) {
    return vbuf_gets2(v, fp, 0);
}

int vbuf_readfile(vbuf_t* v, const char* filename) {
    if (v == nullptr) {
        return -1;
    }
    if (filename == nullptr) {
        return 0;
    }
    vbuf_init(v);
    struct stat st;
    if (stat(filename, &st) != 0) {
        return -1;
    }
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // The size is only a hint to avoid repeated growth. The loop below reads until the end
    // whatever stat reported, so files that report size 0, as those under /proc do, are read too.
    if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) < kMaxCapacity) {
        (void)vbuf_ensure(v, static_cast<int>(st.st_size));
    }
    char piece[1024];
    for (;;) {
        ssize_t r = read(fd, piece, sizeof(piece));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0 || !put(v, piece, static_cast<uint64_t>(r))) {
            break;
        }
    }
    close(fd);
    return rlen(v);
}

int vbuf_save(const vbuf_t* v, const char* filename) {
    if (v == nullptr) {
        return -1;
    }
    return xsave(filename, v->ptr == nullptr ? "" : v->ptr, v->len);
}

// Writes the bytes to "<filename>.new", syncs them and renames that over filename. Returns 0 on
// success and -1 on failure. A null p is accepted with length 0 and gives an empty file.
int xsave(const char* filename, const void* p, size_t len) {
    if (filename == nullptr || (p == nullptr && len > 0)) {
        return -1;
    }
    char newname[4096];
    int nn = std::snprintf(newname, sizeof(newname), "%s.new", filename);
    if (nn < 0 || static_cast<size_t>(nn) >= sizeof(newname)) {
        // A cut name would write to some other file.
        return -1;
    }
    // A leftover ".new" from an interrupted save is truncated, so none of its
    // old bytes can survive behind the new content.
    int fd = open(newname, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    const char* s = static_cast<const char*>(p);
    size_t done = 0;
    bool ok = true;
    while (done < len) {
        // write may take fewer bytes than asked, so the loop continues from done. A result of 0
        // counts as a failure, since repeating it could loop for ever.
        ssize_t w = write(fd, s + done, len - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(w);
    }
    // The data must be on disk before the rename makes it the file, or a
    // crash could leave an empty file under the real name.
    if (ok && fsync(fd) != 0) {
        ok = false;
    }
    // Some file systems, such as NFS, report a delayed write error only on close, so its result
    // decides about the rename too.
    if (close(fd) != 0) {
        ok = false;
    }
    // A single rename replaces the file atomically: the name never goes
    // missing, and a failure leaves the old file untouched.
    if (!ok || rename(newname, filename) != 0) {
        // Removes the temporary file, so that a failed save does not leave partial data beside the
        // real file.
        oqa_unlink(newname);
        return -1;
    }
    // Make the rename itself durable.
    std::string_view name(filename);
    // The directory to sync comes from the name itself: "a/b" gives "a", "/b" gives "/", and a
    // plain "b" gives ".".
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string_view::npos ? std::string(".")
                      : slash == 0                    ? std::string("/")
                                                      : std::string(name.substr(0, slash));
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new file is already in place under its name, so a directory that cannot be
    // opened or synced does not turn the save into a failure.
    if (dfd >= 0) {
        (void)fsync(dfd);
        close(dfd);
    }
    return 0;
}

}  // extern "C"
