// Memory wrappers and the growable byte buffer vbuf_t.
//
// Every module allocates through oqa_malloc/oqa_calloc/oqa_realloc/oqa_free
// (and xstrdup/xstrndup), and every heap block of the system is released
// with oqa_free whichever wrapper made it.  The wrappers never abort and
// never log: a failed allocation returns null to the caller.
//
// vbuf_t holds text or binary bytes.  Its content is always followed by a
// NUL byte (so vbuf_tostring() can go to C string functions), but may itself
// contain NUL bytes.  A buffer starts in 32 bytes of inline storage (abuf),
// moves to an owned heap block when it grows, and can borrow storage owned
// by the caller (vbuf_initbuf), which is never freed or reallocated.
// A buffer grows by whole chunks (chunksize) at the least: its first heap
// block (from inline or borrowed storage) is the smallest multiple of the
// chunk above what is needed, and an owned block that must grow again takes
// at least twice its size, so that a buffer filled piece by piece costs few
// reallocations.  An optional cap (maxlen) cuts every append, insert and
// fill silently; only the hex writer ignores it.
//
// Conventions: every function that returns a length returns the buffer's
// new len.  A null buffer makes an appender return 0 and do nothing; a null
// source makes it return the current length.  Where a length parameter is
// documented as "< 0: strlen", a negative length means "up to the NUL".
// When the heap is exhausted an append adds nothing and the buffer keeps its
// previous, valid content; vbuf_ensure returns -1.
//
// Life cycle: a buffer embedded in a record is set up by vbuf_init0,
// vbuf_init3 or vbuf_initbuf and released by vbuf_freeptr (after which it is
// back in its empty inline state and may be reused).  A heap buffer comes
// from vbuf_create/vbuf_createbuf/vbuf_createbuf2 and ends with
// vbuf_destroy.  A zero-filled, never-initialised buffer is treated as an
// empty inline buffer by every function.  Do not copy a vbuf_t by value:
// its ptr may point into its own abuf.
//
// Thread-safety: a buffer is not locked; one thread uses it at a time, or
// the record holding it guards it.  The number caches (vbuf_int2, vbuf_int3,
// vbuf_hex) are filled by vbuf_init_cache at start and freed by
// vbuf_cleanup at exit; the formatters never write them and do not depend on
// them, so formatting is safe from any thread at any time.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- allocation wrappers ----------------------------------------------

void* oqa_malloc(size_t size);
void* oqa_calloc(size_t nmemb, size_t size);
void* oqa_realloc(void* p, size_t size);
void oqa_free(void* p);

// Heap copy of s; null for a null s (or when the heap is exhausted).
char* xstrdup(const char* s);
// New block of n+1 bytes: the first n bytes of p (copied as they are, NUL
// bytes included) and a NUL.  Null for a null p.
char* xstrndup(const void* p, size_t n);
// oqa_realloc to newsize; oldsize is accepted for callers' convenience only.
void* xrealloc(void* p, size_t oldsize, size_t newsize);

// Test hook: while set, every wrapper allocation of `size` bytes for which
// hook(size) returns non-zero fails (returns null).  Null clears it.  Used by
// the tests to show that exhausted memory never crashes a buffer.
void oqa_set_failure_hook(int (*hook)(size_t size));

// ---- the buffer ---------------------------------------------------------

// flags bit 0: the storage belongs to the caller (never freed or resized).
#define VBUF_FLAG_BORROWED 0x1u
#define VBUF_INLINE_SIZE 32

typedef struct vbuf_t {
    uint32_t flags;
    uint32_t len;        // content bytes, not counting the NUL behind them
    uint32_t maxlen;     // length cap; 0 = none
    uint32_t size;       // capacity of the current storage
    uint32_t chunksize;  // growth unit, at least 32
    char* ptr;           // abuf, an owned heap block, or borrowed storage
    char abuf[VBUF_INLINE_SIZE];
} vbuf_t;

// Number caches: "00".."99", "000".."999" and two upper-case hex digits per
// byte value.  Filled by vbuf_init_cache, read-only afterwards; null/empty
// before it and after vbuf_cleanup.
extern char* vbuf_int2[100];
extern char* vbuf_int3[1000];
extern char vbuf_hex[512];

// Fills the caches (idempotent).  Called once at start.
void vbuf_init_cache(void);
// Frees the cached strings.  Called once at exit.
void vbuf_cleanup(void);

// ---- life cycle and capacity ------------------------------------------

// size < 32 becomes 32; chunksize <= 0 becomes size/2; any chunk < 32
// becomes 32.  Sizes above 32 get a heap block by the growth rule (falling
// back to inline storage when the heap is exhausted).
void vbuf_init3(vbuf_t* v, int size, int chunksize);
void vbuf_init0(vbuf_t* v);
// vbuf_init0, then borrows buf (capacity size) when buf is not null and size
// is not 0; buf[0] is set to 0.  The caller keeps buf alive while v uses it.
void vbuf_initbuf(vbuf_t* v, char* buf, int size);
// Null when the heap is exhausted.  The caller destroys the result.
vbuf_t* vbuf_create(int size, int chunksize);
// Heap buffer of size len+1 with a copy of len bytes of p (len < 0: strlen);
// a null p gives an empty buffer.
vbuf_t* vbuf_createbuf2(const void* p, int len);
vbuf_t* vbuf_createbuf(const char* s);
// Empties the content, keeps the storage.
void vbuf_init(vbuf_t* v);
// Frees owned storage (never abuf or borrowed storage) and leaves the buffer
// empty in its inline storage; the header itself stays.
void vbuf_freeptr(vbuf_t* v);
void vbuf_destroy(vbuf_t* v);
// Frees the old storage and adopts block (allocated with oqa_malloc and
// holding a NUL at block[len]) as owned storage with content length len.
// A null block leaves the buffer empty.
void vbuf_replaceptr(vbuf_t* v, char* block, int len);
// 0 removes the cap; content already longer stays.
void vbuf_setmaxlen(vbuf_t* v, int maxlen);
// Empties *pv (creating it with size len when *pv is null) and appends len
// bytes of p (len < 0: strlen).  Returns the new length (0 for a null pv).
int vbuf_setvbuf(vbuf_t** pv, const void* p, int len);
// Room for `extra` more bytes (plus the NUL).  0, or -1 when the heap is
// exhausted or the size would pass 2 GiB (the buffer is then unchanged).
int vbuf_ensure(vbuf_t* v, int extra);
// vbuf_ensure(v, total - len).
int vbuf_ensurelen(vbuf_t* v, int total);
// Empties v, makes room for n bytes and returns the storage for the caller
// to write into (set len yourself); null when the room cannot be made.
char* vbuf_ensuredptr(vbuf_t* v, int n);

// ---- appending and filling (all under the cap) --------------------------

// len < 0: strlen.
int vbuf_append2(vbuf_t* v, const void* p, int len);
int vbuf_append(vbuf_t* v, const char* s);
int vbuf_appendbuf(vbuf_t* v, const vbuf_t* other);
int vbuf_appendbyte(vbuf_t* v, int c);
int vbuf_memset(vbuf_t* v, int c, int n);
// Leaves out every carriage return.  len < 0: strlen.
int vbuf_appendstripcr2(vbuf_t* v, const void* p, int len);
// Lower-cased with tolower().  len < 0: strlen.
int vbuf_append_lower(vbuf_t* v, const void* p, int len);
// Appends source with every occurrence of needle replaced by replacement.
// A null or empty needle appends source unchanged; a null replacement
// removes the occurrences.
int vbuf_appendbuf_replacing(vbuf_t* v, const vbuf_t* source, const char* needle,
                             const char* replacement);
// Decimal, zero-padded so that sign and digits fill `width`; width -1 (or 0)
// is the natural width; a width above 254 appends nothing.
int vbuf_appendint0(vbuf_t* v, int64_t value, int width);
int vbuf_appendint(vbuf_t* v, int64_t value);
int vbuf_appendint64(vbuf_t* v, int64_t value);
// "YYYY-MM-DD" sep "hh:mm:ss".
int vbuf_appendtm(vbuf_t* v, const struct tm* tm, int sep);

// ---- escaping writers -------------------------------------------------

// XML character data; bytes below 32 and above 127 (ISO-8859-1 input) as
// "&#x%X;".  len < 0: strlen.
int vbuf_appendcdata2(vbuf_t* v, const void* p, int len);
int vbuf_appendcdata(vbuf_t* v, const char* s);
int vbuf_appendcdatabuf(vbuf_t* v, const vbuf_t* other);
// JSON string body (no quotes); each byte is the code point of its value.
int vbuf_append_json(vbuf_t* v, const void* p, int len);
// One code point of a JSON string body; negative code points add nothing.
int vbuf_append_json_from_ucs2_char(vbuf_t* v, int cp);
// Form encoding: space as "+", [A-Za-z0-9_] as they are, the rest as %XX.
int vbuf_appendurldata2(vbuf_t* v, const void* p, int len);
int vbuf_appendurldata(vbuf_t* v, const char* s);
// Two upper-case hex digits per byte; ignores the cap.
int vbuf_appendhex2(vbuf_t* v, const void* p, int len);
// Returns 0 for a null s.
int vbuf_appendhex(vbuf_t* v, const char* s);
// Puts esc in front of every byte that is esc, a NUL, or one of `bad`.
int vbuf_appendescaped2(vbuf_t* v, const void* p, int len, int esc, const char* bad);
int vbuf_appendescaped(vbuf_t* v, const char* s, int esc, const char* bad);

// ---- code-point writers -----------------------------------------------

// UTF-8 (RFC 3629).  Code points above 0x10FFFF, negative ones and the
// surrogate range D800-DFFF append nothing.
int vbuf_append_utf8(vbuf_t* v, int cp);
// Big-endian UTF-16; above 0xFFFF as a surrogate pair.  Negative code points
// and code points above 0x10FFFF append nothing.
int vbuf_append_utf16(vbuf_t* v, int cp);

// ---- prepending and cutting -------------------------------------------

// Under a cap only the leading bytes of p that fit are inserted.
int vbuf_insert2(vbuf_t* v, const void* p, int len);
int vbuf_insert(vbuf_t* v, const char* s);
int vbuf_insertbuf(vbuf_t* v, const vbuf_t* other);
// Replaces the first oldlen bytes by newbuf's content.
int vbuf_replacehead(vbuf_t* v, int oldlen, const vbuf_t* newbuf);
int vbuf_truncatehead(vbuf_t* v, int n);
int vbuf_truncate_prefix(vbuf_t* v, const char* prefix);
// Cuts the content at pos when pos points into the content.
int vbuf_truncateat(vbuf_t* v, const char* pos);
// Removes every trailing byte equal to c.
int vbuf_chop(vbuf_t* v, int c);
// Cuts before the first c; the old length when c does not occur; 0 for a
// null or empty buffer.
int vbuf_cuton(vbuf_t* v, int c);

// ---- access and comparison --------------------------------------------

int vbuf_length(const vbuf_t* v);
// The content; null for a null buffer, "" when it has no storage.
char* vbuf_tostring(const vbuf_t* v);
// The content, or "" for a null buffer.
char* vbuf_notnull(const vbuf_t* v);
// The content, or null for a null or empty buffer.
char* vbuf_nonempty_string(const vbuf_t* v);
// Hands the content over as a heap string the caller frees; the buffer is
// left empty (owned heap storage is given away and the buffer goes back to
// its inline storage).  Null for a null buffer or when the copy fails (the
// content then stays).
char* vbuf_steal(vbuf_t* v);
// strcmp of content and s.  Null or storage-less buffer: 1 when s is not
// null, else 0; otherwise -1 when s is null.
int vbuf_strcmp(const vbuf_t* v, const char* s);
// 0 when both are empty (or null); an empty buffer sorts after a non-empty
// one; otherwise strcmp of the contents.
int vbuf_compare(const vbuf_t* a, const vbuf_t* b);
// strtol/strtoll base 10 of the content; def for a null buffer or when no
// digit was read.  vbuf_atoi clamps to the int range.
int vbuf_atoi(const vbuf_t* v, int def);
int64_t vbuf_atoi64(const vbuf_t* v, int64_t def);

// ---- files ------------------------------------------------------------

// Reads one whole line of any length; the LF is removed unless keepnl; a CR
// stays.  The length; -1 at end of file with nothing read and for a null fp;
// 0 for a null buffer.
int vbuf_gets2(vbuf_t* v, FILE* fp, int keepnl);
int vbuf_gets(vbuf_t* v, FILE* fp);
// Replaces the content with the whole file.  The length; -1 when the file
// cannot be examined or opened, or for a null buffer; 0 for a null name.
int vbuf_readfile(vbuf_t* v, const char* filename);
// xsave of the content.
int vbuf_save(const vbuf_t* v, const char* filename);
// Atomically replaces `filename` with len bytes of p: writes and syncs
// "<filename>.new" (mode 0600, truncated), then renames it over filename, so
// a reader always finds either the old or the new file.  0, or -1 with the
// existing file left in place.
int xsave(const char* filename, const void* p, size_t len);

// ---- inline fast paths ------------------------------------------------
//
// An append that fits the current storage and the cap is done right in the
// caller: every protocol encoder makes many short appends, and a call per
// append (plus a strlen of a literal the compiler already knows) would cost
// more than the copy.  Whatever does not fit, and every call through a
// function pointer, from a plugin or from an unoptimised build, reaches the
// definitions in vbuf.cc, which give the same results.  The inline bodies
// are GNU "extern inline" (gnu_inline): they are never emitted as a symbol,
// so each name keeps exactly one definition.
#if defined(__GNUC__) && defined(__OPTIMIZE__) && !defined(VBUF_OUT_OF_LINE)

int vbuf_append2_outofline(vbuf_t* v, const void* p, int len) __asm__("vbuf_append2");
int vbuf_append_outofline(vbuf_t* v, const char* s) __asm__("vbuf_append");
int vbuf_appendbyte_outofline(vbuf_t* v, int c) __asm__("vbuf_appendbyte");
void vbuf_init_outofline(vbuf_t* v) __asm__("vbuf_init");

#define VBUF_FAST_INLINE extern __inline__ __attribute__((__gnu_inline__))

// True when n more bytes need no growth (size stays above len + n + 1, the
// growth rule's own test) and pass the cap whole.  A buffer with storage
// was initialised (a zero-filled one has none).  Always inlined: it has no
// out-of-line definition.
extern __inline__ __attribute__((__gnu_inline__, __always_inline__)) int vbuf_fits_(const vbuf_t* v, size_t n) {
    return v->ptr != 0 && (uint64_t)v->len + (uint64_t)n + 1 < (uint64_t)v->size &&
           (v->maxlen == 0 || (uint64_t)v->len + (uint64_t)n <= (uint64_t)v->maxlen);
}

VBUF_FAST_INLINE void vbuf_init(vbuf_t* v) {
    if (v != 0 && v->ptr != 0) {
        v->len = 0;
        v->ptr[0] = 0;
        return;
    }
    vbuf_init_outofline(v);
}

VBUF_FAST_INLINE int vbuf_append2(vbuf_t* v, const void* p, int len) {
    if (v != 0 && p != 0 && len >= 0 && vbuf_fits_(v, (size_t)len)) {
        __builtin_memcpy(v->ptr + v->len, p, (size_t)len);
        v->len += (uint32_t)len;
        v->ptr[v->len] = 0;
        return (int)v->len;
    }
    return vbuf_append2_outofline(v, p, len);
}

VBUF_FAST_INLINE int vbuf_append(vbuf_t* v, const char* s) {
    if (v != 0 && s != 0) {
        size_t n = __builtin_strlen(s);
        if (vbuf_fits_(v, n)) {
            __builtin_memcpy(v->ptr + v->len, s, n);
            v->len += (uint32_t)n;
            v->ptr[v->len] = 0;
            return (int)v->len;
        }
    }
    return vbuf_append_outofline(v, s);
}

VBUF_FAST_INLINE int vbuf_appendbyte(vbuf_t* v, int c) {
    if (v != 0 && vbuf_fits_(v, 1)) {
        v->ptr[v->len++] = (char)c;
        v->ptr[v->len] = 0;
        return (int)v->len;
    }
    return vbuf_appendbyte_outofline(v, c);
}

#undef VBUF_FAST_INLINE

#endif

#ifdef __cplusplus
}

#include <string>

// For the C++ inside of the modules: a buffer released (vbuf_freeptr) at
// the end of its scope, on every return path.  It is a vbuf_t, so &b goes to
// every vbuf_ function and b.ptr, b.len read as usual.  Never copied or
// moved: its ptr may point into its own abuf.
struct vbuf_owner : vbuf_t {
    vbuf_owner() : vbuf_t() { vbuf_init0(this); }
    // Starts with a copy of text (nothing for null).
    explicit vbuf_owner(const char* text) : vbuf_owner() {
        if (text != nullptr) vbuf_append(this, text);
    }
    ~vbuf_owner() { vbuf_freeptr(this); }
    vbuf_owner(const vbuf_owner&) = delete;
    vbuf_owner& operator=(const vbuf_owner&) = delete;
    const char* c_str() const { return vbuf_tostring(this); }
    std::string str() const { return std::string(vbuf_tostring(this), static_cast<size_t>(vbuf_length(this))); }
};
#endif
