/*
 * Exercises the growable byte buffer vbuf_t together with the save, read and allocation helpers
 * used beside it. Many tests run a table of cases, write each one into a fresh buffer and compare
 * the content, the returned length and the terminator through str and expect_terminated. Buf frees
 * the storage of one buffer when its scope ends, also after a failed assertion. The tests share
 * process-wide state: the allocation hook with its counters g_allocations and g_allowed, and the
 * digit caches. AllocationCounter and FailureHook each install the single hook and clear it when
 * they go, so their lifetimes must not overlap.
 */
#include "base/vbuf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/amount.h"
#include "support/tmpdir.h"

namespace {

// Takes the length from the buffer instead of searching for a NUL, so content with embedded NUL
// bytes compares in full. The argument must not be null, because vbuf_tostring then returns null.
std::string str(const vbuf_t* v) {
    return std::string(vbuf_tostring(v), vbuf_length(v));
}

// Owns an embedded buffer for one test.
struct Buf {
    vbuf_t v;
    Buf() { vbuf_init0(&v); }
    ~Buf() { vbuf_freeptr(&v); }
    // An inline buffer's ptr points at abuf inside the same object. A member-wise copy would point
    // into the source, and for heap storage both destructors would free one block.
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    // Lets a test write &b where the library wants a vbuf_t*. The address of the Buf itself is
    // therefore only available through std::addressof.
    vbuf_t* operator&() { return &v; }
    std::string s() const { return str(&v); }
};

// Checks that a NUL follows the content and lies inside the storage, so len must stay below size
// even when the buffer is empty. The ASSERT leaves only this helper on failure; the calling test
// goes on.
void expect_terminated(const vbuf_t* v) {
    ASSERT_NE(v->ptr, nullptr);
    EXPECT_EQ(v->ptr[v->len], 0);
    EXPECT_LT(v->len, v->size);
}

// ---- storage states and growth ------------------------------------------

TEST(VbufStorage, InlineUntilFullThenChunkedHeap) {
    Buf b;
    EXPECT_EQ(b.v.size, 32u);
    EXPECT_EQ(b.v.chunksize, 32u);
    // 30 bytes and the terminator take 31 of the 32 inline bytes, which is the most that stays
    // inline.
    EXPECT_EQ(vbuf_append2(&b, std::string(30, 'a').data(), 30), 30);
    EXPECT_EQ(b.v.ptr, b.v.abuf) << "30 bytes still fit inline";
    // 31 bytes and the terminator would fill the 32 bytes exactly, yet the buffer grows here.
    // Content stays in place only while len + 1 is less than size.
    EXPECT_EQ(vbuf_appendbyte(&b, 'b'), 31);
    EXPECT_NE(b.v.ptr, b.v.abuf);
    EXPECT_EQ(b.v.size, 64u);
    EXPECT_EQ(b.s(), std::string(30, 'a') + "b");
    expect_terminated(&b.v);
}

TEST(VbufStorage, InitSizesAndChunks) {
    // Sizes up to 32 use the inline storage. Above that the size becomes the first multiple of the
    // chunk that exceeds the request: 100 with chunk 50 gives 150, not 100, and 64 with chunk 32
    // gives 96. A chunk of 0 on a request of 100 becomes half of it, and the chunks 10 and -5 are
    // raised to 32.
    struct Case {
        int size, chunk;
        uint32_t want_size, want_chunk;
        bool inline_storage;
    } cases[] = {
        {0, 0, 32, 32, true},      {10, 0, 32, 32, true},     {32, 0, 32, 32, true},
        {100, 0, 150, 50, false},  {100, 10, 128, 32, false}, {33, 200, 200, 200, false},
        {64, -5, 96, 32, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " chunk " << c.chunk);
        vbuf_t* v = vbuf_create(c.size, c.chunk);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->size, c.want_size);
        EXPECT_EQ(v->chunksize, c.want_chunk);
        EXPECT_EQ(v->ptr == v->abuf, c.inline_storage);
        EXPECT_EQ(v->len, 0u);
        expect_terminated(v);
        vbuf_destroy(v);
    }
}

TEST(VbufStorage, BorrowedStorageMovesToHeapAndIsNeverFreed) {
    char mine[100];
    std::memset(mine, 'Z', sizeof(mine));
    vbuf_t v;
    vbuf_initbuf(&v, mine, sizeof(mine));
    EXPECT_EQ(v.ptr, mine);
    EXPECT_EQ(v.flags & VBUF_FLAG_BORROWED, VBUF_FLAG_BORROWED);
    // Attaching the array already writes a terminator, so the buffer reads as empty although the
    // array was full of 'Z'.
    EXPECT_EQ(mine[0], 0);
    vbuf_append(&v, "hello");
    EXPECT_EQ(v.ptr, mine);
    EXPECT_STREQ(mine, "hello");
    vbuf_init(&v);
    std::string big(150, 'x');
    vbuf_append2(&v, big.data(), 150);
    EXPECT_NE(v.ptr, mine);
    // 160 is 5 * 32, the first multiple of 32 that holds 150 bytes and the terminator.
    EXPECT_EQ(v.size, 160u);
    EXPECT_EQ(v.flags & VBUF_FLAG_BORROWED, 0u);
    EXPECT_EQ(str(&v), big);
    // The heap block is freed, the caller's array never (ASan would report a
    // free of stack memory).
    vbuf_freeptr(&v);
    // The first call must leave nothing behind that a second one would free again.
    vbuf_freeptr(&v);
    vbuf_t w;
    vbuf_initbuf(&w, mine, sizeof(mine));
    vbuf_append(&w, "again");
    vbuf_freeptr(&w);
    // Letting go of borrowed storage leaves its bytes as they were, so the caller can go on
    // reading the array.
    EXPECT_STREQ(mine, "again");
}

// Appending part of a buffer to itself must survive the growth that moves
// its storage (inline to heap, and heap to a larger heap block).
TEST(VbufStorage, AppendOfOwnContentSurvivesGrowth) {
    vbuf_t v{};
    vbuf_init(&v);
    std::string want = "abcdefgh";
    vbuf_append(&v, want.c_str());
    for (int i = 0; i < 12; i++) {
        // The source lies inside the buffer that grows, so its address is stale once the storage
        // moves. The length goes from n to 2n - 1: 8, 15, 29, then 57, where the third round
        // leaves the inline storage. After twelve rounds it is 28673, which takes several heap
        // moves.
        vbuf_append2(&v, v.ptr + 1, static_cast<int>(v.len) - 1);
        want += want.substr(1);
        ASSERT_EQ(str(&v), want) << "round " << i;
    }
    vbuf_freeptr(&v);
}

TEST(VbufStorage, InitbufWithoutStorageStaysInline) {
    vbuf_t v;
    // A null array or a size of 0 offers no usable storage, so both fall back to the inline bytes.
    // Attaching again without a release in between loses nothing here, as an inline buffer owns no
    // heap block.
    vbuf_initbuf(&v, nullptr, 100);
    EXPECT_EQ(v.ptr, v.abuf);
    char one[8];
    vbuf_initbuf(&v, one, 0);
    EXPECT_EQ(v.ptr, v.abuf);
    vbuf_freeptr(&v);
}

TEST(VbufStorage, StealInlineCopiesAndOwnedHandsOver) {
    Buf b;
    vbuf_append(&b, "short");
    // Inline bytes are part of the struct and cannot be given away, so the caller gets a heap
    // copy. The result belongs to the caller in each of the three storage states and is released
    // with oqa_free.
    char* s = vbuf_steal(&b);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "short");
    EXPECT_NE(s, b.v.abuf);
    EXPECT_EQ(vbuf_length(&b), 0);
    vbuf_append(&b, "usable");
    EXPECT_EQ(b.s(), "usable");
    oqa_free(s);

    std::string big(100, 'q');
    vbuf_append2(&b, big.data(), 100);
    char* block = b.v.ptr;
    s = vbuf_steal(&b);
    // A heap block is handed over without copying, so the pointer must be the same one. The buffer
    // then has to drop it and return to its inline storage, or both sides would free it.
    EXPECT_EQ(s, block);
    EXPECT_EQ(std::string(s), "usable" + big);
    EXPECT_EQ(b.v.ptr, b.v.abuf);
    EXPECT_EQ(b.v.size, 32u);
    EXPECT_EQ(vbuf_length(&b), 0);
    oqa_free(s);

    char mine[64];
    vbuf_t w;
    vbuf_initbuf(&w, mine, sizeof(mine));
    vbuf_append(&w, "borrowed");
    s = vbuf_steal(&w);
    // The array still belongs to the test, so stealing copies its content, and the buffer stays
    // attached to the array afterwards.
    EXPECT_NE(s, mine);
    EXPECT_STREQ(s, "borrowed");
    EXPECT_EQ(w.ptr, mine);
    oqa_free(s);
    vbuf_freeptr(&w);

    EXPECT_EQ(vbuf_steal(nullptr), nullptr);
}

TEST(VbufStorage, StealKeepsEmbeddedNulBytes) {
    Buf b;
    vbuf_append2(&b, "a\0b", 3);
    char* s = vbuf_steal(&b);
    // Compares four bytes, the three of content and the terminator. A string comparison would stop
    // at the NUL in the middle.
    EXPECT_EQ(std::memcmp(s, "a\0b", 4), 0);
    oqa_free(s);
}

TEST(VbufStorage, ZeroFilledBufferIsUsable) {
    vbuf_t v;
    // A struct of zero bytes has a null ptr and size 0 and never saw an init call. Readers must
    // treat it as empty, and the first append has to set up storage before it writes.
    std::memset(&v, 0, sizeof(v));
    EXPECT_STREQ(vbuf_tostring(&v), "");
    EXPECT_EQ(vbuf_strcmp(&v, "x"), 1);
    EXPECT_EQ(vbuf_append(&v, "works"), 5);
    vbuf_append2(&v, std::string(100, 'w').data(), 100);
    EXPECT_EQ(vbuf_length(&v), 105);
    vbuf_freeptr(&v);
}

TEST(VbufStorage, ReplaceptrAdoptsBlock) {
    Buf b;
    vbuf_append2(&b, std::string(80, 'o').data(), 80);
    char* block = xstrdup("adopted");
    // The buffer owns the block from here on, which is why the test does not free it. The block
    // must come from the wrapper allocator, as the buffer will release or enlarge it later.
    vbuf_replaceptr(&b, block, 7);
    EXPECT_EQ(b.v.ptr, block);
    EXPECT_EQ(b.s(), "adopted");
    // The adopted text and its terminator take 8 bytes, so five more characters need a larger
    // block first.
    vbuf_append(&b, "+more");
    EXPECT_EQ(b.s(), "adopted+more");
    vbuf_replaceptr(&b, nullptr, 0);
    EXPECT_EQ(b.s(), "");
}

TEST(VbufStorage, SetvbufCreatesOrEmpties) {
    vbuf_t* v = nullptr;
    // A null pointer behind the first argument makes the call create a buffer, which the caller
    // must destroy. The length -1 stands for the length of the string.
    EXPECT_EQ(vbuf_setvbuf(&v, "first", -1), 5);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(vbuf_setvbuf(&v, "xy", 2), 2);
    EXPECT_EQ(str(v), "xy");
    // Null data empties the existing buffer whatever length is given; the buffer itself stays.
    EXPECT_EQ(vbuf_setvbuf(&v, nullptr, 3), 0);
    EXPECT_EQ(vbuf_setvbuf(nullptr, "x", 1), 0);
    vbuf_destroy(v);
}

TEST(VbufStorage, EnsureAndEnsuredptr) {
    Buf b;
    vbuf_append(&b, "abc");
    EXPECT_EQ(vbuf_ensurelen(&b, 1000), 0);
    EXPECT_GT(b.v.size, 1000u);
    EXPECT_EQ(b.s(), "abc");
    // Unlike vbuf_ensurelen above, this call empties the buffer before it returns the storage for
    // direct writing.
    char* p = vbuf_ensuredptr(&b, 50);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(vbuf_length(&b), 0);
    // The 7 bytes include the terminator. A direct write bypasses the length, so the caller sets
    // len to the 6 characters itself.
    std::memcpy(p, "direct", 7);
    b.v.len = 6;
    EXPECT_EQ(b.s(), "direct");
    EXPECT_EQ(vbuf_ensure(nullptr, 1), -1);
    EXPECT_EQ(vbuf_ensure(&b, INT_MAX), -1) << "2 GiB is refused, not wrapped";
    EXPECT_EQ(b.s(), "direct");
}

TEST(VbufStorage, CreatebufCopies) {
    vbuf_t* v = vbuf_createbuf("hello");
    EXPECT_EQ(str(v), "hello");
    vbuf_destroy(v);
    v = vbuf_createbuf2("a\0b", 3);
    EXPECT_EQ(str(v), std::string("a\0b", 3));
    vbuf_destroy(v);
    // Null text gives an empty buffer and not a null pointer, so the result still has to be
    // destroyed.
    v = vbuf_createbuf(nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(vbuf_length(v), 0);
    vbuf_destroy(v);
    vbuf_destroy(nullptr);
}

// Counts the wrapper allocations made while it lives (none is refused).
std::atomic<long> g_allocations{0};

// The hook is a plain function pointer, so its lambda cannot capture anything and the count has to
// live in a global. Returning 0 lets the allocation go ahead. The constructor resets the count, so
// each instance starts from zero.
struct AllocationCounter {
    AllocationCounter() {
        g_allocations = 0;
        oqa_set_failure_hook([](size_t) {
            g_allocations++;
            return 0;
        });
    }
    ~AllocationCounter() { oqa_set_failure_hook(nullptr); }
};

TEST(VbufStorage, SmallPiecesCostLogarithmicallyManyAllocations) {
    Buf b;
    std::string piece(16, 'p');
    long allocations;
    {
        AllocationCounter count;
        for (int i = 0; i < 4096; i++) {
            vbuf_append2(&b, piece.data(), 16);
        }
        allocations = g_allocations.load();
    }
    EXPECT_EQ(vbuf_length(&b), 65536);
    EXPECT_EQ(b.s(), std::string(65536, 'p'));
    expect_terminated(&b.v);
    // Whole chunks alone would take 2048 steps to reach 64 KiB.
    EXPECT_LE(allocations, 16) << "the heap block must grow geometrically";
    EXPECT_EQ(b.v.size % b.v.chunksize, 0u) << "growth still goes in whole chunks";
}

// ---- inline fast paths ------------------------------------------------------

// The header inlines appends that fit; a call through a pointer always
// reaches the library's own definition.  Both must leave the buffer in the
// same state at every boundary: growth starts one byte before the storage
// is full, the cap cuts, borrowed storage moves to the heap.
TEST(VbufFastPath, InlineAppendsMatchTheLibraryAtEveryBoundary) {
    // The prefill lengths sit at the growth limit: 30 is the last length that stays in 32 inline
    // bytes, 62 in a 64-byte block and 14 in 16 borrowed bytes. From 29, one byte still fits and
    // two bytes force growth, so the same row covers both branches. A maxlen of 0 means no cap.
    struct Start {
        const char* name;
        int prefill;
        int maxlen;
        int borrowed;  // size of caller storage; 0: none
        bool zero_filled;
    } starts[] = {
        {"inline, room", 5, 0, 0, false},
        {"inline, one byte before growth", 29, 0, 0, false},
        {"inline, at growth", 30, 0, 0, false},
        {"heap, at growth", 62, 0, 0, false},
        {"cap with room", 5, 10, 0, false},
        {"cap one short", 9, 10, 0, false},
        {"cap reached", 10, 10, 0, false},
        {"borrowed, room", 3, 0, 16, false},
        {"borrowed, at growth", 14, 0, 16, false},
        {"zero-filled", 0, 0, 0, true},
    };
    struct Op {
        const char* name;
        int (*inl)(vbuf_t*);
        int (*lib)(vbuf_t*);
    };
    // The library functions as pointers the compiler cannot see through.
    static int (*volatile append)(vbuf_t*, const char*) = vbuf_append;
    // The pointers are static because the lambdas below must convert to plain function pointers
    // and so cannot capture locals; a static needs no capture.
    static int (*volatile append2)(vbuf_t*, const void*, int) = vbuf_append2;
    static int (*volatile appendbyte)(vbuf_t*, int) = vbuf_appendbyte;
    static void (*volatile init)(vbuf_t*) = vbuf_init;
    // Both members of a row make the same call with the same arguments. They may differ only in
    // how the function is reached, otherwise the comparison says nothing about the two
    // definitions.
    const Op ops[] = {
        {"append", [](vbuf_t* v) { return vbuf_append(v, "xy"); },
         [](vbuf_t* v) { return append(v, "xy"); }},
        {"append empty", [](vbuf_t* v) { return vbuf_append(v, ""); },
         [](vbuf_t* v) { return append(v, ""); }},
        {"append null", [](vbuf_t* v) { return vbuf_append(v, nullptr); },
         [](vbuf_t* v) { return append(v, nullptr); }},
        {"append2 with NUL", [](vbuf_t* v) { return vbuf_append2(v, "a\0b", 3); },
         [](vbuf_t* v) { return append2(v, "a\0b", 3); }},
        {"append2 none", [](vbuf_t* v) { return vbuf_append2(v, "ab", 0); },
         [](vbuf_t* v) { return append2(v, "ab", 0); }},
        {"append2 strlen", [](vbuf_t* v) { return vbuf_append2(v, "abc", -1); },
         [](vbuf_t* v) { return append2(v, "abc", -1); }},
        {"byte", [](vbuf_t* v) { return vbuf_appendbyte(v, 'z'); },
         [](vbuf_t* v) { return appendbyte(v, 'z'); }},
        {"byte NUL", [](vbuf_t* v) { return vbuf_appendbyte(v, 0); },
         [](vbuf_t* v) { return appendbyte(v, 0); }},
        {"init then byte", [](vbuf_t* v) { vbuf_init(v); return vbuf_appendbyte(v, 'i'); },
         [](vbuf_t* v) { init(v); return appendbyte(v, 'i'); }},
    };
    // Keeps the array to be borrowed next to the buffer that uses it, so both live equally long
    // and each run has its own.
    struct State {
        vbuf_t v;
        char mine[32];
    };
    auto prepare = [](State* st, const Start& s) {
        std::memset(st, 0, sizeof(*st));
        // The zeroed struct is itself the starting state of this row, so no init function may
        // touch it.
        if (s.zero_filled) return;
        if (s.borrowed > 0) {
            vbuf_initbuf(&st->v, st->mine, s.borrowed);
        } else {
            vbuf_init0(&st->v);
        }
        if (s.prefill > 32) {
            vbuf_memset(&st->v, 'h', 40);  // move to the heap first
            vbuf_init(&st->v);
        }
        vbuf_memset(&st->v, '.', s.prefill);
        // The cap comes last so that it applies to the tested operation and not to the prefill.
        vbuf_setmaxlen(&st->v, s.maxlen);
    };
    // Names the kind of storage, because the raw pointers of two separate states differ even when
    // both behave alike.
    auto where = [](State* st) {
        return st->v.ptr == st->v.abuf ? "inline" : st->v.ptr == st->mine ? "borrowed" : "heap";
    };
    for (const Start& s : starts) {
        for (const Op& op : ops) {
            SCOPED_TRACE(testing::Message() << s.name << " / " << op.name);
            State a, b;
            // Each side gets its own state, since the operation changes it and the second call
            // must start from the same point as the first.
            prepare(&a, s);
            prepare(&b, s);
            int ra = op.inl(&a.v);
            int rb = op.lib(&b.v);
            EXPECT_EQ(ra, rb);
            EXPECT_EQ(str(&a.v), str(&b.v));
            EXPECT_EQ(a.v.size, b.v.size);
            EXPECT_EQ(a.v.flags, b.v.flags);
            EXPECT_EQ(a.v.chunksize, b.v.chunksize);
            EXPECT_STREQ(where(&a), where(&b));
            expect_terminated(&a.v);
            vbuf_freeptr(&a.v);
            vbuf_freeptr(&b.v);
        }
    }
    EXPECT_EQ(vbuf_append(nullptr, "x"), append(nullptr, "x"));
    EXPECT_EQ(vbuf_append2(nullptr, "x", 1), append2(nullptr, "x", 1));
    EXPECT_EQ(vbuf_appendbyte(nullptr, 'x'), appendbyte(nullptr, 'x'));
}

// ---- cap rule ---------------------------------------------------------------

TEST(VbufCap, EveryWriterIsCutAtTheCap) {
    // The buffer holds 8 bytes under a cap of 10, so each writer that obeys the cap has room for
    // two. The cut counts output bytes, not characters: "<" becomes "&lt;" and leaves "&l", and
    // the three bytes of U+20AC lose their last one. An insert cuts the new text and keeps the old
    // content, so "xyz" puts "xy" in front. Hex output does not obey the cap and reaches 12 bytes.
    struct Case {
        const char* name;
        int (*write)(vbuf_t*);
        const char* want;
    } cases[] = {
        {"append", [](vbuf_t* v) { return vbuf_append(v, "xyz"); }, "abcdefghxy"},
        {"append2", [](vbuf_t* v) { return vbuf_append2(v, "xyz", 3); }, "abcdefghxy"},
        {"byte", [](vbuf_t* v) { vbuf_appendbyte(v, 'x'); vbuf_appendbyte(v, 'y');
                                 return vbuf_appendbyte(v, 'z'); }, "abcdefghxy"},
        {"memset", [](vbuf_t* v) { return vbuf_memset(v, '.', 5); }, "abcdefgh.."},
        {"int", [](vbuf_t* v) { return vbuf_appendint(v, 12345); }, "abcdefgh12"},
        {"cdata", [](vbuf_t* v) { return vbuf_appendcdata(v, "<"); }, "abcdefgh&l"},
        {"url", [](vbuf_t* v) { return vbuf_appendurldata(v, "-"); }, "abcdefgh%2"},
        {"json", [](vbuf_t* v) { return vbuf_append_json(v, "\n", 1); }, "abcdefgh\\n"},
        {"utf8", [](vbuf_t* v) { return vbuf_append_utf8(v, 0x20AC); }, "abcdefgh\xE2\x82"},
        {"insert", [](vbuf_t* v) { return vbuf_insert(v, "xyz"); }, "xyabcdefgh"},
        {"stripcr", [](vbuf_t* v) { return vbuf_appendstripcr2(v, "\rx\ryz", 5); }, "abcdefghxy"},
        {"lower", [](vbuf_t* v) { return vbuf_append_lower(v, "XYZ", -1); }, "abcdefghxy"},
        {"escaped", [](vbuf_t* v) { return vbuf_appendescaped(v, "'x", '\\', "'"); },
         "abcdefgh\\'"},
        {"hex ignores the cap", [](vbuf_t* v) { return vbuf_appendhex(v, "xy"); },
         "abcdefgh7879"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buf b;
        vbuf_setmaxlen(&b, 10);
        vbuf_append(&b, "abcdefgh");
        int r = c.write(&b);
        std::string want = c.want;
        EXPECT_EQ(b.s(), want);
        // Writers return the resulting length of the whole buffer, not the number of bytes they
        // added.
        EXPECT_EQ(r, static_cast<int>(want.size()));
        expect_terminated(&b.v);
    }
}

TEST(VbufCap, FullBufferAddsNothingAndReturnsTheLength) {
    Buf b;
    vbuf_setmaxlen(&b, 10);
    vbuf_append(&b, "abcdefgh");
    EXPECT_EQ(vbuf_append(&b, "xyz"), 10);
    EXPECT_EQ(vbuf_append(&b, "more"), 10);
    EXPECT_EQ(vbuf_insert(&b, "more"), 10);
    EXPECT_EQ(b.s(), "abcdefghxy");
    vbuf_setmaxlen(&b, 4);
    EXPECT_EQ(vbuf_append(&b, "z"), 10) << "a cap below the length keeps the content";
    // A cap of 0 removes the limit, so the eleventh byte goes in.
    vbuf_setmaxlen(&b, 0);
    EXPECT_EQ(vbuf_append(&b, "z"), 11);
}

// ---- numbers and times ------------------------------------------------------

TEST(VbufNumbers, AppendInt0) {
    // The width is a minimum that counts the sign, and the zeros go between sign and digits: -5 at
    // width 3 gives "-05". INT64_MIN takes 20 characters, so width 22 adds two zeros; its
    // magnitude does not fit in int64_t, which makes it a case of its own. Width -1 means no
    // padding, 254 is accepted and 255 writes nothing.
    struct Case {
        int64_t value;
        int width;
        const char* want;
    } cases[] = {
        {7, 2, "07"},
        {7, -1, "7"},
        {7, 1, "7"},
        {7, 3, "007"},
        {0, -1, "0"},
        {42, -1, "42"},
        {999, -1, "999"},
        {1000, -1, "1000"},
        {123, 2, "123"},
        {-5, 3, "-05"},
        {-5, -1, "-5"},
        {-123, 2, "-123"},
        {99, 2, "99"},
        {5, 10, "0000000005"},
        {INT64_MAX, -1, "9223372036854775807"},
        {INT64_MIN, -1, "-9223372036854775808"},
        {INT64_MIN, 22, "-009223372036854775808"},
        {42, 255, ""},
        {42, 254, nullptr},
    };
    // Output must not depend on whether the caches were prepared.
    for (int round = 0; round < 3; round++) {
        // Round 0 takes the caches as it finds them, round 1 builds them and round 2 drops them
        // again.
        if (round == 1) {
            vbuf_init_cache();
        } else if (round == 2) {
            vbuf_cleanup();
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.value << " width " << c.width << " round " << round);
            Buf b;
            int r = vbuf_appendint0(&b, c.value, c.width);
            // A null want marks the row whose text is built here: 252 zeros and "42" make up the
            // width of 254.
            if (c.want == nullptr) {
                EXPECT_EQ(b.s(), std::string(252, '0') + "42");
            } else {
                EXPECT_EQ(b.s(), c.want);
            }
            EXPECT_EQ(r, vbuf_length(&b));
        }
    }
}

TEST(VbufNumbers, CachesHoldTheirStrings) {
    vbuf_init_cache();
    // Building twice must be harmless, as must the second cleanup at the end.
    vbuf_init_cache();
    EXPECT_STREQ(vbuf_int2[0], "00");
    EXPECT_STREQ(vbuf_int2[99], "99");
    EXPECT_STREQ(vbuf_int3[7], "007");
    EXPECT_STREQ(vbuf_int3[999], "999");
    // The table holds two uppercase digits per byte value without separators, so byte 0xE9, which
    // is 233, starts at offset 466. The explicit length of 2 is needed because no terminator
    // follows a pair.
    EXPECT_EQ(std::string(vbuf_hex + 2 * 0xE9, 2), "E9");
    EXPECT_EQ(std::string(vbuf_hex + 2 * 0x0A, 2), "0A");
    vbuf_cleanup();
    EXPECT_EQ(vbuf_int2[5], nullptr);
    vbuf_cleanup();
}

TEST(VbufNumbers, AppendAmount) {
    // The second number counts billionths: 500000000 prints as ".5", trailing zeros are dropped,
    // and 1 keeps its eight leading zeros. In a negative amount both numbers carry the sign, so
    // -0.25 is negative through the second one alone. INT_MIN is included because its magnitude
    // does not fit in an int.
    struct Case {
        int i, d;
        const char* want;
    } cases[] = {
        {1, 500000000, "1.5"}, {0, 0, "0"},         {12, 0, "12"},        {0, 1, "0.000000001"},
        {3, 120000000, "3.12"}, {-1, -500000000, "-1.5"}, {0, -250000000, "-0.25"},
        {-7, 0, "-7"},         {INT_MIN, 0, "-2147483648"},
    };
    for (const auto& c : cases) {
        Buf b;
        amount_t a{c.i, c.d};
        vbuf_appendamount(&b, &a);
        EXPECT_EQ(b.s(), c.want) << c.i << "/" << c.d;
    }
    Buf b;
    EXPECT_EQ(vbuf_appendamount(&b, nullptr), 0);
}

TEST(VbufNumbers, AppendTm) {
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0, so 124 and 1 must come out as 2024 and
    // 02.
    tm.tm_year = 124;
    tm.tm_mon = 1;
    tm.tm_mday = 9;
    tm.tm_hour = 8;
    tm.tm_min = 5;
    tm.tm_sec = 3;
    Buf b;
    vbuf_appendtm(&b, &tm, ' ');
    EXPECT_EQ(b.s(), "2024-02-09 08:05:03");
    // Only the buffer is emptied; the remaining time fields carry over to the second check.
    vbuf_init(&b);
    tm.tm_year = 99;
    vbuf_appendtm(&b, &tm, 'T');
    EXPECT_EQ(b.s(), "1999-02-09T08:05:03") << "the century is not invented";
}

TEST(VbufNumbers, Atoi) {
    // -9 is the fallback passed in and comes back when the text has no leading number. Blanks in
    // front are skipped, text after the digits is ignored, and a value too large for int is
    // clamped to INT_MAX.
    struct Case {
        const char* text;
        int want;
    } cases[] = {{"42", 42}, {"  -17x", -17}, {"abc", -9}, {"", -9}, {"99999999999", INT_MAX}};
    for (const auto& c : cases) {
        vbuf_t* v = vbuf_createbuf(c.text);
        EXPECT_EQ(vbuf_atoi(v, -9), c.want) << c.text;
        vbuf_destroy(v);
    }
    EXPECT_EQ(vbuf_atoi(nullptr, 5), 5);
    vbuf_t* v = vbuf_createbuf("9223372036854775807");
    EXPECT_EQ(vbuf_atoi64(v, 0), INT64_MAX);
    vbuf_destroy(v);
    EXPECT_EQ(vbuf_atoi64(nullptr, 3), 3);
}

// ---- escaping and code-point writers ----------------------------------------

TEST(VbufWriters, EscapingTable) {
    struct Case {
        const char* name;
        int (*write)(vbuf_t*);
        std::string want;
    } cases[] = {
        {"cdata", [](vbuf_t* v) { return vbuf_appendcdata(v, "a<b&c"); }, "a&lt;b&amp;c"},
        {"cdata quotes", [](vbuf_t* v) { return vbuf_appendcdata(v, "\"'>"); }, "&quot;&apos;&gt;"},
        {"cdata high and low", [](vbuf_t* v) { return vbuf_appendcdata2(v, "\xE9\x0A\x7F", 3); },
         "&#xE9;&#xA;\x7F"},
        {"cdata nul", [](vbuf_t* v) { return vbuf_appendcdata2(v, "\0", 1); }, "&#x0;"},
        {"json", [](vbuf_t* v) { return vbuf_append_json(v, "\t/\xE9", -1); }, "\\t\\/\\u00E9"},
        {"json specials", [](vbuf_t* v) { return vbuf_append_json(v, "\b\f\r\"\\\x01", 6); },
         "\\b\\f\\r\\\"\\\\\\u0001"},
        {"json char bmp", [](vbuf_t* v) { return vbuf_append_json_from_ucs2_char(v, 0x20AC); },
         "\\u20AC"},
        {"json char astral", [](vbuf_t* v) { return vbuf_append_json_from_ucs2_char(v, 0x1F600); },
         "\xF0\x9F\x98\x80"},
        {"json char negative", [](vbuf_t* v) { return vbuf_append_json_from_ucs2_char(v, -1); }, ""},
        {"url", [](vbuf_t* v) { return vbuf_appendurldata(v, "a b-c"); }, "a+b%2Dc"},
        {"url others", [](vbuf_t* v) { return vbuf_appendurldata2(v, "_.~\xFF", 4); },
         "_%2E%7E%FF"},
        {"hex", [](vbuf_t* v) { return vbuf_appendhex2(v, "\x00\xAB\x7F", 3); }, "00AB7F"},
        {"escaped", [](vbuf_t* v) { return vbuf_appendescaped(v, "it's a\\b", '\\', "'"); },
         "it\\'s a\\\\b"},
        {"escaped nul", [](vbuf_t* v) { return vbuf_appendescaped2(v, "a\0b", 3, '%', "x"); },
         std::string("a%\0b", 4)},
        {"escaped null list", [](vbuf_t* v) { return vbuf_appendescaped(v, "a%", '%', nullptr); },
         "a%%"},
        {"lower", [](vbuf_t* v) { return vbuf_append_lower(v, "MiXeD", 3); }, "mix"},
        {"stripcr", [](vbuf_t* v) { return vbuf_appendstripcr2(v, "a\r\nb\r", -1); }, "a\nb"},
        {"memset", [](vbuf_t* v) { return vbuf_memset(v, 0, 2); }, std::string("\0\0", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Buf b;
        int r = c.write(&b);
        EXPECT_EQ(b.s(), c.want);
        EXPECT_EQ(r, static_cast<int>(c.want.size()));
        expect_terminated(&b.v);
    }
}

TEST(VbufWriters, CodePoints) {
    // The rows sit on the edges of the encodings: 0x7FF is the last two-byte UTF-8 value, 0x800
    // the first with three, and 0xFFFF the last that fits one UTF-16 unit. UTF-16 is written high
    // byte first without a byte order mark. For 0x1F600, subtracting 0x10000 leaves 0xF600; its
    // upper ten bits 0x3D give D83D and its lower ten bits 0x200 give DE00. Values above 0x10FFFF
    // or below 0 write nothing.
    struct Case {
        int cp;
        // Expected bytes that contain a NUL need the explicit length, as a string built from the
        // bare literal would end there.
        std::string utf8, utf16;
    } cases[] = {
        {0x41, "A", std::string("\x00\x41", 2)},
        {0xE9, "\xC3\xA9", std::string("\x00\xE9", 2)},
        {0x7FF, "\xDF\xBF", "\x07\xFF"},
        {0x800, "\xE0\xA0\x80", std::string("\x08\x00", 2)},
        {0x20AC, "\xE2\x82\xAC", "\x20\xAC"},
        {0xFFFF, "\xEF\xBF\xBF", "\xFF\xFF"},
        {0x1F600, "\xF0\x9F\x98\x80", std::string("\xD8\x3D\xDE\x00", 4)},
        {0x24B62, "\xF0\xA4\xAD\xA2", "\xD8\x52\xDF\x62"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF", "\xDB\xFF\xDF\xFF"},
        {0x110000, "", ""},
        {-1, "", ""},
        {0xD800, "", std::string("\xD8\x00", 2)},  // a lone surrogate is no UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.cp);
        Buf u8;
        Buf u16;
        vbuf_append_utf8(&u8, c.cp);
        vbuf_append_utf16(&u16, c.cp);
        EXPECT_EQ(u8.s(), c.utf8);
        EXPECT_EQ(u16.s(), c.utf16);
    }
}

TEST(VbufWriters, NullArguments) {
    EXPECT_EQ(vbuf_append(nullptr, "x"), 0);
    EXPECT_EQ(vbuf_appendcdata(nullptr, "x"), 0);
    EXPECT_EQ(vbuf_appendint(nullptr, 1), 0);
    EXPECT_EQ(vbuf_insert(nullptr, "x"), 0);
    Buf b;
    vbuf_append(&b, "ab");
    // Null text counts as nothing to add, so the current length 2 comes back, just as for an empty
    // string.
    EXPECT_EQ(vbuf_append(&b, nullptr), 2);
    EXPECT_EQ(vbuf_append2(&b, nullptr, 5), 2);
    EXPECT_EQ(vbuf_appendbuf(&b, nullptr), 2);
    EXPECT_EQ(vbuf_appendcdata(&b, nullptr), 2);
    // The hex writer returns 0 for null text and not the length 2, so a caller cannot take this
    // result as the length. The content is unchanged, as the last check shows.
    EXPECT_EQ(vbuf_appendhex(&b, nullptr), 0);
    EXPECT_EQ(vbuf_insert(&b, nullptr), 2);
    EXPECT_EQ(vbuf_append(&b, ""), 2);
    EXPECT_EQ(b.s(), "ab");
}

// ---- replacing, inserting and cutting ---------------------------------------

TEST(VbufEdit, AppendbufReplacing) {
    // Matches are found from left to right without overlap: in "aaa" the first two letters become
    // "b" and the last stays, which gives "ba". Inserted text is not searched again, otherwise
    // replacing "x" by "xx" would not end. A null replacement deletes the match, and a null or
    // empty needle copies the source unchanged.
    struct Case {
        const char* src;
        const char* needle;
        const char* repl;
        const char* want;
    } cases[] = {
        {"a.b.c", ".", "::", "a::b::c"}, {"aaa", "aa", "b", "ba"},   {"abc", "abcd", "x", "abc"},
        {"abc", "c", nullptr, "ab"},     {"abc", nullptr, "x", "abc"}, {"abc", "", "x", "abc"},
        {"%s%s", "%s", "%d", "%d%d"},    {"xx", "x", "xx", "xxxx"},
    };
    for (const auto& c : cases) {
        vbuf_t* src = vbuf_createbuf(c.src);
        Buf b;
        vbuf_append(&b, "<");
        vbuf_appendbuf_replacing(&b, src, c.needle, c.repl);
        EXPECT_EQ(b.s(), std::string("<") + c.want) << c.src << " " << (c.needle ? c.needle : "null");
        vbuf_destroy(src);
    }
    Buf self;
    vbuf_append(&self, "a-b");
    // Source and destination are the same buffer. Only the three bytes present at the start may be
    // read; the appended "a+b" must not be processed in turn.
    vbuf_appendbuf_replacing(&self, &self.v, "-", "+");
    EXPECT_EQ(self.s(), "a-ba+b");
}

TEST(VbufEdit, InsertAndSelfReferences) {
    Buf b;
    vbuf_append(&b, "world");
    vbuf_insert(&b, "hello ");
    EXPECT_EQ(b.s(), "hello world");
    // 11 characters and 15 dots make 26 bytes, still inline. Inserting 5 more gives 31, the first
    // length that has to move to the heap.
    vbuf_memset(&b, '.', 15);
    ASSERT_EQ(b.v.ptr, b.v.abuf);
    // Part of itself, while the insert moves the content to the heap.
    vbuf_insert2(&b, b.v.ptr + 6, 5);
    EXPECT_NE(b.v.ptr, b.v.abuf);
    EXPECT_EQ(b.s(), "worldhello world...............");
    // Offset 16 is the end of "worldhello world", so this removes the 15 dots.
    vbuf_truncateat(&b, b.v.ptr + 16);
    vbuf_appendbuf(&b, &b.v);
    EXPECT_EQ(b.s(), "worldhello worldworldhello world");
    vbuf_t* other = vbuf_createbuf(">>");
    vbuf_insertbuf(&b, other);
    EXPECT_EQ(b.s().substr(0, 7), ">>world");
    // Removes the first 7 bytes, ">>world", and puts ">>" in their place.
    vbuf_replacehead(&b, 7, other);
    EXPECT_EQ(b.s(), ">>hello worldworldhello world");
    // A count beyond the length takes the whole content, so only the replacement remains.
    vbuf_replacehead(&b, 1000, other);
    EXPECT_EQ(b.s(), ">>");
    vbuf_destroy(other);
    Buf c;
    vbuf_append(&c, "abc");
    vbuf_appendcdatabuf(&c, &c.v);
    EXPECT_EQ(c.s(), "abcabc");
}

TEST(VbufEdit, Cutting) {
    Buf b;
    vbuf_append(&b, "prefix-body;tail;;");
    // The calls here return the length that is left, so a prefix that does not match gives back
    // the full 18.
    EXPECT_EQ(vbuf_truncate_prefix(&b, "nope"), 18);
    EXPECT_EQ(vbuf_truncate_prefix(&b, "prefix-"), 11);
    // Removes the whole run of trailing ';', here two, and leaves the one in the middle, so 11
    // becomes 9.
    EXPECT_EQ(vbuf_chop(&b, ';'), 9);
    EXPECT_EQ(b.s(), "body;tail");
    EXPECT_EQ(vbuf_cuton(&b, '#'), 9);
    EXPECT_EQ(vbuf_cuton(&b, ';'), 4);
    EXPECT_EQ(b.s(), "body");
    EXPECT_EQ(vbuf_truncateat(&b, b.v.ptr + 2), 2);
    EXPECT_EQ(vbuf_truncateat(&b, b.v.ptr + 5), 2) << "outside the content: unchanged";
    EXPECT_EQ(vbuf_truncateat(&b, nullptr), 2);
    EXPECT_EQ(b.s(), "bo");
    EXPECT_EQ(vbuf_truncatehead(&b, 1), 1);
    // Asking for more bytes than the one remaining empties the buffer; the length must not go
    // below zero.
    EXPECT_EQ(vbuf_truncatehead(&b, 5), 0);
    expect_terminated(&b.v);
    EXPECT_EQ(vbuf_cuton(&b, 'x'), 0);
    EXPECT_EQ(vbuf_cuton(nullptr, 'x'), 0);
    EXPECT_EQ(vbuf_chop(&b, 'x'), 0);
}

// ---- access and comparison --------------------------------------------------

TEST(VbufAccess, StringsOfNullAndEmpty) {
    EXPECT_EQ(vbuf_tostring(nullptr), nullptr);
    // The accessors differ on purpose for their callers: vbuf_tostring passes a null buffer
    // through as null, vbuf_notnull turns it into "", and vbuf_nonempty_string gives null for an
    // empty buffer as well.
    EXPECT_STREQ(vbuf_notnull(nullptr), "");
    EXPECT_EQ(vbuf_nonempty_string(nullptr), nullptr);
    EXPECT_EQ(vbuf_length(nullptr), 0);
    Buf b;
    EXPECT_EQ(vbuf_nonempty_string(&b), nullptr);
    vbuf_append(&b, "x");
    EXPECT_STREQ(vbuf_nonempty_string(&b), "x");
    EXPECT_STREQ(vbuf_notnull(&b), "x");
}

TEST(VbufAccess, Strcmp) {
    vbuf_t* abc = vbuf_createbuf("abc");
    EXPECT_EQ(vbuf_strcmp(abc, "abc"), 0);
    EXPECT_LT(vbuf_strcmp(abc, "abd"), 0);
    EXPECT_GT(vbuf_strcmp(abc, "ab"), 0);
    // A missing side sorts last: null text comes after the buffer, and a null buffer comes after
    // the text.
    EXPECT_EQ(vbuf_strcmp(abc, nullptr), -1);
    EXPECT_EQ(vbuf_strcmp(nullptr, "x"), 1);
    EXPECT_EQ(vbuf_strcmp(nullptr, nullptr), 0) << "the buffer rule comes first";
    vbuf_destroy(abc);
}

TEST(VbufAccess, CompareSortsEmptyLast) {
    vbuf_t* e1 = vbuf_create(0, 0);
    vbuf_t* e2 = vbuf_create(0, 0);
    vbuf_t* a = vbuf_createbuf("a");
    vbuf_t* b = vbuf_createbuf("b");
    // A null buffer counts as empty, and an empty one sorts after any text. This is the reverse of
    // plain string order, where "" would come first.
    EXPECT_EQ(vbuf_compare(e1, e2), 0);
    EXPECT_EQ(vbuf_compare(nullptr, e2), 0);
    EXPECT_EQ(vbuf_compare(e1, a), 1);
    EXPECT_EQ(vbuf_compare(a, e1), -1);
    EXPECT_LT(vbuf_compare(a, b), 0);
    EXPECT_EQ(vbuf_compare(a, a), 0);
    for (vbuf_t* v : {e1, e2, a, b}) {
        vbuf_destroy(v);
    }
}

// ---- files ------------------------------------------------------------------

TEST(VbufFiles, GetsLinesOfAnyLength) {
    zavtest::TmpDir dir;
    std::string longline(3000, 'L');
    // The lines cover a long one with a carriage return, a short one, a blank one, one with a NUL
    // and a last one without a newline. The NUL line needs its length of 4 spelled out.
    std::string path = dir.write("lines", longline + "\r\nshort\n\n" + std::string("a\0b\n", 4) + "last");
    FILE* fp = std::fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    Buf b;
    // Only the newline is dropped, so the carriage return stays and makes 3001 out of 3000
    // characters.
    EXPECT_EQ(vbuf_gets(&b, fp), 3001);
    EXPECT_EQ(b.s(), longline + "\r");
    // The last argument 1 keeps the newline, which makes 6 bytes of "short". Each read replaces
    // the previous line.
    EXPECT_EQ(vbuf_gets2(&b, fp, 1), 6);
    EXPECT_EQ(b.s(), "short\n");
    // A blank line returns 0 while the end of the file returns -1, so a reading loop must stop on
    // a negative result and not on 0.
    EXPECT_EQ(vbuf_gets(&b, fp), 0);
    EXPECT_EQ(vbuf_gets(&b, fp), 3);
    EXPECT_EQ(b.s(), std::string("a\0b", 3));
    EXPECT_EQ(vbuf_gets(&b, fp), 4);
    EXPECT_EQ(b.s(), "last");
    EXPECT_EQ(vbuf_gets(&b, fp), -1);
    EXPECT_EQ(vbuf_gets(nullptr, fp), 0);
    EXPECT_EQ(vbuf_gets(&b, nullptr), -1);
    std::fclose(fp);
}

TEST(VbufFiles, Readfile) {
    zavtest::TmpDir dir;
    std::string data;
    for (int i = 0; i < 5000; i++) {
        // 7 and 256 have no common factor, so the low byte runs through all 256 values, including
        // NUL and line ends, before it repeats.
        data.push_back(static_cast<char>(i * 7));
    }
    std::string path = dir.write("blob", data);
    Buf b;
    vbuf_append(&b, "old");
    // Reading replaces the content, so "old" must be gone.
    EXPECT_EQ(vbuf_readfile(&b, path.c_str()), 5000);
    EXPECT_EQ(b.s(), data);
    EXPECT_EQ(vbuf_readfile(&b, dir.file("missing").c_str()), -1);
    // A null name returns 0 like an empty file, whereas a file that cannot be opened returns -1.
    EXPECT_EQ(vbuf_readfile(&b, nullptr), 0);
    EXPECT_EQ(vbuf_readfile(nullptr, path.c_str()), -1);
    std::string empty = dir.write("empty", "");
    EXPECT_EQ(vbuf_readfile(&b, empty.c_str()), 0);
}

TEST(VbufFiles, XsaveCreatesAndLeavesNothingBehind) {
    zavtest::TmpDir dir;
    std::string f = dir.file("state");
    EXPECT_EQ(xsave(f.c_str(), "hello", 5), 0);
    EXPECT_EQ(zavtest::TmpDir::read(f), "hello");
    // A nonzero result from access means that the name does not exist, so neither helper file may
    // remain after a save.
    EXPECT_NE(access((f + ".new").c_str(), F_OK), 0);
    EXPECT_NE(access((f + ".old").c_str(), F_OK), 0);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // The mask removes the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    vbuf_t* v = vbuf_createbuf("second");
    EXPECT_EQ(vbuf_save(v, f.c_str()), 0);
    EXPECT_EQ(zavtest::TmpDir::read(f), "second");
    vbuf_destroy(v);
    EXPECT_EQ(xsave(f.c_str(), "", 0), 0);
    EXPECT_EQ(zavtest::TmpDir::read(f), "");
}

TEST(VbufFiles, XsaveTruncatesAStaleNewFile) {
    zavtest::TmpDir dir;
    std::string f = dir.file("f");
    // The leftover is longer than the new data. Without truncation 95 of its bytes would follow
    // "hello" into the saved file.
    dir.write("f.new", std::string(100, 'X'));
    EXPECT_EQ(xsave(f.c_str(), "hello", 5), 0);
    EXPECT_EQ(zavtest::TmpDir::read(f), "hello");
}

TEST(VbufFiles, XsaveFailureKeepsTheOldFile) {
    zavtest::TmpDir dir;
    std::string f = dir.file("keep");
    ASSERT_EQ(xsave(f.c_str(), "original", 8), 0);
    // A directory in the way of the ".new" file makes the save fail.
    ASSERT_EQ(mkdir((f + ".new").c_str(), 0700), 0);
    EXPECT_EQ(xsave(f.c_str(), "replacement", 11), -1);
    EXPECT_EQ(zavtest::TmpDir::read(f), "original");
    // Further calls that must fail: a directory that does not exist, a null name, and null data
    // with a nonzero length.
    EXPECT_EQ(xsave(dir.file("no/such/dir").c_str(), "x", 1), -1);
    EXPECT_EQ(xsave(nullptr, "x", 1), -1);
    EXPECT_EQ(xsave(f.c_str(), nullptr, 3), -1);
    std::string huge(5000, 'n');
    EXPECT_EQ(xsave(huge.c_str(), "x", 1), -1) << "names that do not fit are refused, not cut";
}

TEST(XsaveConcurrency, ReaderNeverSeesTheFileMissing) {
    zavtest::TmpDir dir;
    std::string f = dir.file("watched");
    ASSERT_EQ(xsave(f.c_str(), "v0", 2), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> missing{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            int fd = open(f.c_str(), O_RDONLY);
            if (fd < 0) {
                missing++;
            } else {
                char buf[8];
                ssize_t n = read(fd, buf, sizeof(buf));
                // Each saved version is exactly two bytes and starts with 'v', so an empty or
                // half-written file shows up here and is counted like a missing one.
                if (n != 2 || buf[0] != 'v') {
                    missing++;
                }
                close(fd);
            }
            reads++;
        }
    });
    for (int i = 0; i < 200; i++) {
        std::string s = "v";
        // The remainder keeps the number to a single digit, so the length of 2 that the reader
        // expects holds in each round.
        s += std::to_string(i % 10);
        ASSERT_EQ(xsave(f.c_str(), s.data(), s.size()), 0);
    }
    // The saves may finish before the reader has run at all. Waiting for 10 reads keeps the test
    // from passing without a look at the file.
    while (reads.load() < 10) {
        std::this_thread::yield();
    }
    stop = true;
    // The thread uses locals of this test by reference, so it must end before they go, and the
    // count is final only after the join.
    reader.join();
    EXPECT_EQ(missing.load(), 0);
}

// ---- exhausted heap ---------------------------------------------------------

std::atomic<long> g_allowed{0};

// Refuses an allocation by returning nonzero. fetch_sub yields the value before the decrement:
// with 2 allowed, the calls see 2, 1 and 0, so two succeed and the third fails. The count then
// goes negative, and later calls keep failing.
int fail_after(size_t) {
    return g_allowed.fetch_sub(1) <= 0 ? 1 : 0;
}

struct FailureHook {
    explicit FailureHook(long allowed) {
        // The count is set before the hook is installed, so the first allocation it judges already
        // sees the right number.
        g_allowed = allowed;
        oqa_set_failure_hook(fail_after);
    }
    ~FailureHook() { oqa_set_failure_hook(nullptr); }
};

TEST(VbufMemory, ExhaustedHeapNeverCrashes) {
    // The allowance moves the first refusal from the first allocation to the fourth, so different
    // calls meet it.
    for (long allowed = 0; allowed < 4; allowed++) {
        SCOPED_TRACE(allowed);
        // Declared outside the hook's scope so that the buffer made under shortage can be used
        // once memory is available again.
        vbuf_t* heap = nullptr;
        {
            FailureHook hook(allowed);
            Buf b;
            std::string chunk(40, 'c');
            for (int i = 0; i < 20; i++) {
                vbuf_append2(&b, chunk.data(), 40);
                vbuf_appendcdata(&b, "<&>");
                vbuf_appendhex2(&b, chunk.data(), 40);
                vbuf_appendint0(&b, i, 5);
                vbuf_insert(&b, "head");
                vbuf_append_utf8(&b, 0x20AC);
                expect_terminated(&b.v);
            }
            // One full round adds at most 145 bytes: 40 plain, 13 for the escaped "<&>", 80 hex
            // digits, 5 for the number, 4 for "head" and 3 for U+20AC. Twenty rounds give 2900,
            // below the limit of 4000.
            EXPECT_LE(vbuf_length(&b), 20 * 200);
            char* s = vbuf_steal(&b);  // may fail on an inline buffer: content stays
            if (s == nullptr) {
                expect_terminated(&b.v);
            }
            oqa_free(s);
            heap = vbuf_create(500, 0);  // null or a valid (possibly inline) buffer
            vbuf_t* copy = vbuf_createbuf2(chunk.data(), 40);
            if (copy != nullptr) {
                EXPECT_EQ(str(copy), chunk);
            }
            vbuf_destroy(copy);
            char* d = xstrdup("text");
            if (d != nullptr) {
                EXPECT_STREQ(d, "text");
            }
            oqa_free(d);
        }
        if (heap != nullptr) {
            vbuf_append(heap, "fine");
            EXPECT_EQ(str(heap), "fine");
        }
        vbuf_destroy(heap);
    }
}

TEST(VbufMemory, FailedGrowthKeepsContent) {
    Buf b;
    vbuf_append(&b, "keep me");
    {
        FailureHook hook(0);
        // A refused growth adds nothing at all, not even the part that would still fit, and
        // returns the old length of 7.
        EXPECT_EQ(vbuf_append2(&b, std::string(100, 'x').data(), 100), 7);
        EXPECT_EQ(vbuf_ensure(&b, 100), -1);
        EXPECT_EQ(vbuf_ensuredptr(&b, 100), nullptr);
        // Ten bytes would fit inline, but the struct itself has to be allocated, so creation fails
        // too.
        EXPECT_EQ(vbuf_create(10, 0), nullptr);
        EXPECT_EQ(xstrndup("abc", 3), nullptr);
    }
    EXPECT_EQ(b.s(), "");  // ensuredptr empties before it grows
    vbuf_append(&b, "again");
    EXPECT_EQ(b.s(), "again");
}

TEST(VbufMemory, Wrappers) {
    char* p = xstrndup("abcdef", 3);
    EXPECT_STREQ(p, "abc");
    // 4 covers the three characters and the terminator, the bytes that must survive the move to
    // 100.
    p = static_cast<char*>(xrealloc(p, 4, 100));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    oqa_free(p);
    EXPECT_EQ(xstrdup(nullptr), nullptr);
    EXPECT_EQ(xstrndup(nullptr, 3), nullptr);
    auto* z = static_cast<char*>(oqa_calloc(4, 4));
    // 4 * 4 gives 16 bytes, so index 15 is the last one and shows that the block is cleared to its
    // end.
    EXPECT_EQ(z[15], 0);
    oqa_free(z);
    oqa_free(nullptr);
}

// ---- caches under threads ---------------------------------------------------

TEST(VbufCacheConcurrency, FormattingRacesNothing) {
    std::vector<std::thread> workers;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop changes it while the threads run. Mismatches are
        // only counted in the workers and judged after the join.
        workers.emplace_back([&, t] {
            for (int i = 0; i < 3000; i++) {
                vbuf_t v;
                vbuf_init0(&v);
                // 7 and 1000 have no common factor, so 3000 rounds pass through each number from 0
                // to 999 three times. For i = 10 and t = 1 the number is 71, and the expected text
                // is "071AB".
                int n = (i * 7 + t) % 1000;
                vbuf_appendint0(&v, n, 3);
                vbuf_appendhex2(&v, "\xAB", 1);
                char want[8];
                std::snprintf(want, sizeof(want), "%03dAB", n);
                if (std::strcmp(vbuf_tostring(&v), want) != 0) {
                    bad++;
                }
                vbuf_freeptr(&v);
            }
        });
    }
    for (int i = 0; i < 20; i++) {
        // Builds and drops the caches while the workers format. A worker must get correct digits
        // whether it finds a cache, finds none, or loses it midway.
        vbuf_init_cache();
        vbuf_cleanup();
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
