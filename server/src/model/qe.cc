#include "model/qe.h"

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "base/charset.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/xtime.h"

// Owners of records an entry may carry; weak so that programs without the
// MMS or proxy code still link (such a program never stores those records).
extern "C" void mms_destroy(mms_t *mms) __attribute__((weak));
extern "C" void proxyentryinfo_free(const void *info) __attribute__((weak));

namespace {

// ---- where each key lives ------------------------------------------------------

struct InlineDef {
    int key;
    zrp_type_t type;
};

constexpr InlineDef kInlineDefs[] = {
    {ZRP_KEY_SOURCEADDR, ZRP_TYPE_STRING},     {ZRP_KEY_SOURCEADDRTON, ZRP_TYPE_INT},
    {ZRP_KEY_SOURCEADDRNPI, ZRP_TYPE_INT},     {ZRP_KEY_SOURCESUBADDRESS, ZRP_TYPE_STRING},
    {ZRP_KEY_DESTADDR, ZRP_TYPE_STRING},       {ZRP_KEY_DESTADDRTON, ZRP_TYPE_INT},
    {ZRP_KEY_DESTADDRNPI, ZRP_TYPE_INT},       {ZRP_KEY_MESSAGE, ZRP_TYPE_STRING},
    {ZRP_KEY_VP, ZRP_TYPE_INT},                {ZRP_KEY_DLR, ZRP_TYPE_INT},
    {ZRP_KEY_USERNAME, ZRP_TYPE_STRING},       {ZRP_KEY_MSGTYPE, ZRP_TYPE_INT},
    {ZRP_KEY_MSGCLASS, ZRP_TYPE_INT},          {ZRP_KEY_CHARCODE, ZRP_TYPE_INT},
    {ZRP_KEY_PRIORITY, ZRP_TYPE_INT},          {ZRP_KEY_SMSCOP, ZRP_TYPE_INT},
    {ZRP_KEY_ROUTE, ZRP_TYPE_STRING},          {ZRP_KEY_MESSAGEMODE, ZRP_TYPE_INT},
    {ZRP_KEY_CONNECTOR, ZRP_TYPE_STRING},      {ZRP_KEY_STATUS, ZRP_TYPE_INT},
    {ZRP_KEY_SMSCID, ZRP_TYPE_STRING},         {ZRP_KEY_STARTSECS, ZRP_TYPE_INT},
    {ZRP_KEY_STARTMSECS, ZRP_TYPE_INT},        {ZRP_KEY_DCS, ZRP_TYPE_INT},
    {ZRP_KEY_QPRIORITY, ZRP_TYPE_INT},         {ZRP_KEY_PDUSEQMAX, ZRP_TYPE_INT},
    {ZRP_KEY_ORIGSOURCEADDR, ZRP_TYPE_STRING}, {ZRP_KEY_ORIGDESTADDR, ZRP_TYPE_STRING},
    {ZRP_KEY_CHARGE, ZRP_TYPE_STRING},         {ZRP_KEY_CHARGE_COST, ZRP_TYPE_STRING},
    {ZRP_KEY_CHARGE_RESELLER, ZRP_TYPE_STRING},
};
constexpr int kInlineCount = static_cast<int>(sizeof kInlineDefs / sizeof kInlineDefs[0]);
static_assert(kInlineCount == static_cast<int>(sizeof(QE::inline_meta)), "one meta byte per inline option");

// An inline option: its key, declared type and the slot of its value
// (QE::inline_int for the integer ones, QE::inline_text for the others).
struct InlineKey {
    int key;
    zrp_type_t type;
    unsigned char slot;
};

constexpr std::array<InlineKey, kInlineCount> kInline = [] {
    std::array<InlineKey, kInlineCount> a{};
    unsigned char ints = 0, texts = 0;
    for (int i = 0; i < kInlineCount; ++i) {
        a[static_cast<size_t>(i)] = {kInlineDefs[i].key, kInlineDefs[i].type,
                                     kInlineDefs[i].type == ZRP_TYPE_INT ? ints++ : texts++};
    }
    return a;
}();
static_assert(
    [] {
        int ints = 0, texts = 0;
        for (const InlineDef &d : kInlineDefs) (d.type == ZRP_TYPE_INT ? ints : texts)++;
        return ints == static_cast<int>(sizeof(QE::inline_int) / sizeof(int32_t)) &&
               texts + 2 == static_cast<int>(sizeof(QE::inline_text) / sizeof(uint16_t));
    }(),
    "slots match the entry's arrays");

// Key number -> index into kInline, -1 for keys held elsewhere.
constexpr std::array<signed char, ZRP_KEYWORD_SLOTS> kInlineIndex = [] {
    std::array<signed char, ZRP_KEYWORD_SLOTS> a{};
    for (auto &x : a) x = -1;
    for (int i = 0; i < kInlineCount; ++i)
        a[static_cast<size_t>(kInlineDefs[i].key)] = static_cast<signed char>(i);
    return a;
}();

int inline_index(int key) {
    if (key <= 0 || key >= ZRP_KEYWORD_SLOTS) return -1;
    return kInlineIndex[static_cast<size_t>(key)];
}

constexpr int idx(int key) { return kInlineIndex[static_cast<size_t>(key)]; }

const InlineKey *inline_key(int key) {
    int i = inline_index(key);
    return i >= 0 ? &kInline[static_cast<size_t>(i)] : nullptr;
}

// ---- the meta byte of an inline option -------------------------------------------
// Bits 0-1 the storage state, bit 2 deleted, bits 3-5 the value type + 1.

constexpr unsigned kStateMask = 0x3, kDeletedBit = 0x4, kTypeShift = 3;

unsigned char meta_make(zrp_type_t type, zrp_state_t state, bool deleted) {
    return static_cast<unsigned char>((static_cast<unsigned>(type + 1) << kTypeShift) |
                                      (static_cast<unsigned>(state) & kStateMask) |
                                      (deleted ? kDeletedBit : 0u));
}
zrp_type_t meta_type(unsigned char m) { return static_cast<zrp_type_t>(static_cast<int>(m >> kTypeShift) - 1); }
zrp_state_t meta_state(unsigned char m) { return static_cast<zrp_state_t>(m & kStateMask); }
bool meta_deleted(unsigned char m) { return (m & kDeletedBit) != 0; }

bool slot_live(const QE *qe, int i) { return !meta_deleted(qe->inline_meta[i]); }

// The option layer's rule: a change marks a written option UPDATED, a new
// one stays NEW.
void slot_touch(QE *qe, int i, zrp_type_t type) {
    zrp_state_t st = meta_state(qe->inline_meta[i]);
    qe->inline_meta[i] = meta_make(type, st == ZRP_STATE_NEW ? ZRP_STATE_NEW : ZRP_STATE_UPDATED, false);
}

void slot_undelete(QE *qe, int i) { qe->inline_meta[i] &= static_cast<unsigned char>(~kDeletedBit); }

void slot_setdeleted(QE *qe, int i, bool deleted) {
    if (deleted)
        qe->inline_meta[i] |= static_cast<unsigned char>(kDeletedBit);
    else
        slot_undelete(qe, i);
}

// ---- texts ------------------------------------------------------------------------
// The texts of an entry share one block: per text a length, the bytes and a
// NUL, found by its offset (+1) in QE::inline_text.  While no text has been
// handed out the block is rebuilt to the exact size at every change; once
// one has (a reader holds it until that option changes), the block never
// moves again: a text that no longer fits its place goes to a block of its
// own (spilled), freed when that option changes.  Spilled texts and the
// texts of large integer values hang in one list off QE::inline_spill.

constexpr int kTextSlots = static_cast<int>(sizeof(QE::inline_text) / sizeof(uint16_t));
constexpr int kRemoteIpText = kTextSlots - 2, kXusernameText = kTextSlots - 1;
constexpr int kNumberSlot0 = 32;  // list slot of the text of integer slot 0
constexpr uint16_t kNoText = 0, kSpilled = 0xFFFF;
constexpr size_t kArenaMax = 0xFFFE;
constexpr unsigned char kTextsLent = 0x1;
constexpr size_t kNumberRoom = 12;  // "-2147483648" and its NUL

bool texts_lent(const QE *qe) { return (__atomic_load_n(&qe->inline_flags, __ATOMIC_RELAXED) & kTextsLent) != 0; }

// A text is about to be handed out: the block stays where it is from now on.
void texts_lend(const QE *qe) {
    if (!texts_lent(qe))
        __atomic_fetch_or(const_cast<unsigned char *>(&qe->inline_flags), kTextsLent, __ATOMIC_RELAXED);
}

uint16_t rec_len(const char *arena, uint16_t h) {
    uint16_t n;
    memcpy(&n, arena + h - 1, sizeof n);
    return n;
}
void rec_setlen(char *arena, uint16_t h, uint16_t n) { memcpy(arena + h - 1, &n, sizeof n); }
char *rec_data(char *arena, uint16_t h) { return arena + h - 1 + sizeof(uint16_t); }

// A list block, packed so that it costs 13 bytes more than its text: the
// next block, the length, the list slot, the bytes and a NUL.
constexpr size_t kNodeHead = sizeof(void *) + sizeof(uint32_t) + 1;
char *node_next(const char *n) {
    char *p;
    memcpy(&p, n, sizeof p);
    return p;
}
void node_setnext(char *n, char *next) { memcpy(n, &next, sizeof next); }
uint32_t node_len(const char *n) {
    uint32_t v;
    memcpy(&v, n + sizeof(void *), sizeof v);
    return v;
}
void node_setlen(char *n, uint32_t v) { memcpy(n + sizeof(void *), &v, sizeof v); }
int node_slot(const char *n) { return static_cast<unsigned char>(n[sizeof(void *) + sizeof(uint32_t)]); }
char *node_data(char *n) { return n + kNodeHead; }

char *node_new(int slot, const char *p, size_t len, size_t room) {
    auto *n = static_cast<char *>(oqa_malloc(kNodeHead + room + 1));
    if (n == nullptr) return nullptr;
    node_setnext(n, nullptr);
    node_setlen(n, static_cast<uint32_t>(len));
    n[sizeof(void *) + sizeof(uint32_t)] = static_cast<char>(slot);
    if (len > 0) memcpy(node_data(n), p, len);
    node_data(n)[len] = '\0';
    return n;
}

char *node_find(const QE *qe, int slot) {
    for (auto *n = static_cast<char *>(__atomic_load_n(&qe->inline_spill, __ATOMIC_ACQUIRE)); n != nullptr;
         n = node_next(n))
        if (node_slot(n) == slot) return n;
    return nullptr;
}

// Readers may add number texts at the same time (see int_text), so the
// head is swapped atomically.
void node_push(const QE *qe, char *n) {
    void **head = const_cast<void **>(&qe->inline_spill);
    void *old = __atomic_load_n(head, __ATOMIC_ACQUIRE);
    do {
        node_setnext(n, static_cast<char *>(old));
    } while (!__atomic_compare_exchange_n(head, &old, n, true, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE));
}

void node_drop(QE *qe, int slot) {
    auto **pp = reinterpret_cast<char **>(&qe->inline_spill);
    while (*pp != nullptr) {
        if (node_slot(*pp) == slot) {
            char *n = *pp;
            *pp = node_next(n);
            oqa_free(n);
            return;
        }
        char *cur = *pp;
        pp = reinterpret_cast<char **>(cur);  // the next pointer leads the block
    }
}

// The text and its length; null (and 0) for none.
const char *txt_get(const QE *qe, int t, uint32_t *len) {
    const uint16_t h = qe->inline_text[t];
    if (h == kNoText) {
        *len = 0;
        return nullptr;
    }
    if (h == kSpilled) {
        char *n = node_find(qe, t);
        *len = n != nullptr ? node_len(n) : 0;
        return n != nullptr ? node_data(n) : nullptr;
    }
    *len = rec_len(qe->inline_texts, h);
    return rec_data(qe->inline_texts, h);
}

// The room a text has where it is (for rewriting in place): its length.
uint32_t txt_cap(const QE *qe, int t) {
    uint32_t n = 0;
    txt_get(qe, t, &n);
    return n;
}

// The block rebuilt to the exact size with text t replaced by p/len (none
// for len 0).  False when it would not fit an offset or memory ran out.
bool arena_rebuild(QE *qe, int t, const char *p, size_t len) {
    constexpr size_t kRec = sizeof(uint16_t) + 1;
    size_t need = len > 0 ? kRec + len : 0;
    for (int i = 0; i < kTextSlots; ++i) {
        const uint16_t h = qe->inline_text[i];
        if (i != t && h != kNoText && h != kSpilled) need += kRec + rec_len(qe->inline_texts, h);
    }
    if (need > kArenaMax || len > UINT16_MAX) return false;
    char *fresh = need > 0 ? static_cast<char *>(oqa_malloc(need)) : nullptr;
    if (need > 0 && fresh == nullptr) return false;
    uint16_t handles[kTextSlots];
    size_t off = 0;
    auto put = [&](int i, const char *bytes, size_t n) {
        handles[i] = static_cast<uint16_t>(off + 1);
        rec_setlen(fresh, handles[i], static_cast<uint16_t>(n));
        if (n > 0) memcpy(rec_data(fresh, handles[i]), bytes, n);
        rec_data(fresh, handles[i])[n] = '\0';
        off += kRec + n;
    };
    for (int i = 0; i < kTextSlots; ++i) {
        const uint16_t h = qe->inline_text[i];
        handles[i] = h == kSpilled ? kSpilled : kNoText;
        if (i == t) {
            if (len > 0) put(i, p, len);
        } else if (h != kNoText && h != kSpilled) {
            put(i, rec_data(qe->inline_texts, h), rec_len(qe->inline_texts, h));
        }
    }
    if (qe->inline_text[t] == kSpilled) node_drop(qe, t);
    if (len == 0) handles[t] = kNoText;
    oqa_free(qe->inline_texts);
    qe->inline_texts = fresh;
    memcpy(qe->inline_text, handles, sizeof handles);
    return true;
}

// Where the block's last record ends (a text rewritten shorter in place
// leaves its room behind it).
size_t arena_used(const QE *qe) {
    size_t end = 0;
    for (uint16_t h : qe->inline_text)
        if (h != kNoText && h != kSpilled)
            end = std::max<size_t>(end, h - 1 + sizeof(uint16_t) + rec_len(qe->inline_texts, h) + 1);
    return end;
}

// A first text for t at the end of the block, which may move: no text of it
// has been handed out.  False when it cannot (the caller rebuilds or spills).
bool arena_append(QE *qe, int t, const char *p, size_t len) {
    const size_t used = arena_used(qe);
    const size_t need = used + sizeof(uint16_t) + len + 1;
    if (len > UINT16_MAX || need > kArenaMax) return false;
    // A text taken from the block itself would move with it.
    if (qe->inline_texts != nullptr && p >= qe->inline_texts && p < qe->inline_texts + used) return false;
    auto *a = static_cast<char *>(oqa_realloc(qe->inline_texts, need));
    if (a == nullptr) return false;
    const auto h = static_cast<uint16_t>(used + 1);
    rec_setlen(a, h, static_cast<uint16_t>(len));
    memcpy(rec_data(a, h), p, len);
    rec_data(a, h)[len] = '\0';
    qe->inline_texts = a;
    qe->inline_text[t] = h;
    return true;
}

// Stores len bytes of p (which may lie inside the entry's texts) as text t;
// len 0 leaves none.  False when memory ran out (the old text is kept).
bool txt_set(QE *qe, int t, const char *p, size_t len) {
    const uint16_t h = qe->inline_text[t];
    if (h == kNoText && len == 0) return true;
    // In place when it fits; a block that may still move is rebuilt instead
    // for a shorter text, so that it stays exact.
    const uint32_t room = txt_cap(qe, t);
    if (h != kNoText && len > 0 && len <= room && (texts_lent(qe) || h == kSpilled || len == room)) {
        uint32_t cur = 0;
        char *d = const_cast<char *>(txt_get(qe, t, &cur));
        memmove(d, p, len);
        d[len] = '\0';
        if (h == kSpilled)
            node_setlen(node_find(qe, t), static_cast<uint32_t>(len));
        else
            rec_setlen(qe->inline_texts, h, static_cast<uint16_t>(len));
        return true;
    }
    if (!texts_lent(qe) && h == kNoText && arena_append(qe, t, p, len)) return true;
    if (!texts_lent(qe) && arena_rebuild(qe, t, p, len)) return true;
    if (len == 0) {
        if (h == kSpilled) node_drop(qe, t);
        qe->inline_text[t] = kNoText;  // its room in the block stays unused
        return true;
    }
    if (len > UINT32_MAX - kNodeHead - 1) return false;
    char *n = node_new(t, p, len, len);
    if (n == nullptr) return false;
    if (h == kSpilled) node_drop(qe, t);
    node_push(qe, n);
    qe->inline_text[t] = kSpilled;
    return true;
}

void texts_free(QE *qe) {
    auto *n = static_cast<char *>(qe->inline_spill);
    while (n != nullptr) {
        char *next = node_next(n);
        oqa_free(n);
        n = next;
    }
    qe->inline_spill = nullptr;
    oqa_free(qe->inline_texts);
    qe->inline_texts = nullptr;
    memset(qe->inline_text, 0, sizeof qe->inline_text);
}

// ---- number texts --------------------------------------------------------------------
// The text of an integer option: -1..999 (every type, plan, report wish,
// status and millisecond) come from one shared table; any other value has
// its text formed the first time it is asked for, in a list block of the
// entry kept until the entry goes (and rewritten when the value changes).

constexpr int kSmallMin = -1, kSmallMax = 999;
struct SmallTexts {
    char t[kSmallMax - kSmallMin + 1][4];
};
constexpr SmallTexts kSmall = [] {
    SmallTexts s{};
    for (int v = kSmallMin; v <= kSmallMax; ++v) {
        char *p = s.t[v - kSmallMin];
        if (v < 0) {
            p[0] = '-';
            p[1] = '1';
        } else if (v < 10) {
            p[0] = static_cast<char>('0' + v);
        } else if (v < 100) {
            p[0] = static_cast<char>('0' + v / 10);
            p[1] = static_cast<char>('0' + v % 10);
        } else {
            p[0] = static_cast<char>('0' + v / 100);
            p[1] = static_cast<char>('0' + v / 10 % 10);
            p[2] = static_cast<char>('0' + v % 10);
        }
    }
    return s;
}();

size_t format_int(char *out, int32_t v) {
    auto r = std::to_chars(out, out + kNumberRoom - 1, v);
    *r.ptr = '\0';
    return static_cast<size_t>(r.ptr - out);
}

// A value was set: a text already formed for the slot follows it.
void numtext_set(QE *qe, int slot, int32_t v) {
    if (v >= kSmallMin && v <= kSmallMax) return;
    char *n = node_find(qe, kNumberSlot0 + slot);
    if (n != nullptr) node_setlen(n, static_cast<uint32_t>(format_int(node_data(n), v)));
}

const char *int_text(const QE *qe, int slot, int *len) {
    int32_t v = qe->inline_int[slot];
    if (v >= kSmallMin && v <= kSmallMax) {
        const char *t = kSmall.t[v - kSmallMin];
        if (len != nullptr) *len = static_cast<int>(strlen(t));
        return t;
    }
    char *n = node_find(qe, kNumberSlot0 + slot);
    if (n == nullptr) {
        char text[kNumberRoom];
        const size_t tl = format_int(text, v);
        n = node_new(kNumberSlot0 + slot, text, tl, kNumberRoom - 1);
        if (n == nullptr) return nullptr;
        node_push(qe, n);
    }
    if (len != nullptr) *len = static_cast<int>(node_len(n));
    return node_data(n);
}

// ---- the inline options as options ----------------------------------------------------

// The integer setter of the option layer: a deleted option comes back, a new
// value is stored with its text and marks the option UPDATED.
void slot_setint(QE *qe, int i, int32_t v) {
    const InlineKey &k = kInline[static_cast<size_t>(i)];
    slot_undelete(qe, i);
    if (meta_type(qe->inline_meta[i]) == ZRP_TYPE_INT && qe->inline_int[k.slot] == v) return;
    qe->inline_int[k.slot] = v;
    numtext_set(qe, k.slot, v);
    slot_touch(qe, i, ZRP_TYPE_INT);
}

// The text setter of the option layer: the same bytes change nothing (but
// bring a deleted option back), other bytes mark the option UPDATED.
void slot_setstring(QE *qe, int i, const char *buf, int len) {
    const InlineKey &k = kInline[static_cast<size_t>(i)];
    if (buf == nullptr) {
        buf = "";
        len = 0;
    }
    if (len < 0) len = static_cast<int>(strlen(buf));
    slot_undelete(qe, i);
    uint32_t cur = 0;
    const char *now = txt_get(qe, k.slot, &cur);
    if (meta_type(qe->inline_meta[i]) == ZRP_TYPE_STRING && static_cast<uint32_t>(len) == cur &&
        (len == 0 || memcmp(now, buf, static_cast<size_t>(len)) == 0))
        return;
    if (!txt_set(qe, k.slot, buf, static_cast<size_t>(len))) return;
    slot_touch(qe, i, ZRP_TYPE_STRING);
}

// An empty inline buffer, as vbuf_init0 leaves one, without the call: a
// visit builds one temporary per inline option.
void temp_vbuf(vbuf_t *v) {
    v->flags = 0;
    v->len = 0;
    v->maxlen = 0;
    v->size = VBUF_INLINE_SIZE;
    v->chunksize = VBUF_INLINE_SIZE;
    v->ptr = v->abuf;
    v->abuf[0] = '\0';
}

// The option's value as a temporary option for the option layer's readers
// and for visitors.  A text is lent, not copied: the temporary must be
// released with temp_clear before the entry changes.
void slot_to_option(const QE *qe, int i, zrp_option_t *o) {
    const InlineKey &k = kInline[static_cast<size_t>(i)];
    const unsigned char m = qe->inline_meta[i];
    o->key = k.key;
    o->valuetype = meta_type(m);
    o->state = meta_state(m);
    o->flags = meta_deleted(m) ? ZRP_OPTION_DELETED : 0;
    o->u.value64 = 0;
    temp_vbuf(&o->vbuf);
    if (k.type == ZRP_TYPE_INT) {
        if (o->valuetype == ZRP_TYPE_INT) {
            o->u.value = qe->inline_int[k.slot];
            // Formed in the temporary itself: a visit leaves nothing behind.
            const int32_t v = o->u.value;
            if (v >= kSmallMin && v <= kSmallMax) {
                const char *t = kSmall.t[v - kSmallMin];
                o->vbuf.len = static_cast<uint32_t>(strlen(t));
                memcpy(o->vbuf.abuf, t, o->vbuf.len + 1);
            } else {
                o->vbuf.len = static_cast<uint32_t>(format_int(o->vbuf.abuf, v));
            }
        }
        return;
    }
    uint32_t n = 0;
    const char *d = txt_get(qe, k.slot, &n);
    if (d == nullptr) return;
    o->vbuf.ptr = const_cast<char *>(d);
    o->vbuf.len = n;
    o->vbuf.size = txt_cap(qe, k.slot) + 1;
    o->vbuf.flags |= VBUF_FLAG_BORROWED;
    // A text slot may hold a restored option of another type; its text is
    // always the decimal form of its value.
    switch (o->valuetype) {
    case ZRP_TYPE_INT: o->u.value = static_cast<int32_t>(strtoll(o->vbuf.ptr, nullptr, 10)); break;
    case ZRP_TYPE_INT64: o->u.value64 = strtoll(o->vbuf.ptr, nullptr, 10); break;
    case ZRP_TYPE_TIME: o->u.tm = static_cast<time_t>(strtoll(o->vbuf.ptr, nullptr, 10)); break;
    default: break;
    }
}

// Releases a temporary: only a text a visitor moved to the heap is freed.
void temp_clear(zrp_option_t *o) {
    if (o->vbuf.ptr != o->vbuf.abuf && (o->vbuf.flags & VBUF_FLAG_BORROWED) == 0) vbuf_freeptr(&o->vbuf);
}

// Takes over type, text, state and deleted flag of an option (a restored
// option keeps its stored state).
void slot_take(QE *qe, int i, const zrp_option_t *o) {
    const InlineKey &k = kInline[static_cast<size_t>(i)];
    if (k.type == ZRP_TYPE_INT) {
        if (o->valuetype == ZRP_TYPE_INT) {
            qe->inline_int[k.slot] = o->u.value;
            numtext_set(qe, k.slot, o->u.value);
        }
    } else {
        const char *text = vbuf_tostring(&o->vbuf);
        if (!txt_set(qe, k.slot, text != nullptr ? text : "", o->vbuf.len)) return;
    }
    zrp_type_t type = o->valuetype;
    if (k.type == ZRP_TYPE_INT && type != ZRP_TYPE_INT) type = meta_type(qe->inline_meta[i]);
    qe->inline_meta[i] = meta_make(type, o->state, zrp_option_isdeleted(o) != 0);
}

// After a visit: the state and deleted flag the visitor left, and a value it
// changed.
void slot_writeback(QE *qe, int i, const zrp_option_t *o) {
    const InlineKey &k = kInline[static_cast<size_t>(i)];
    const unsigned char m = qe->inline_meta[i];
    bool changed = o->valuetype != meta_type(m);
    if (k.type == ZRP_TYPE_INT) {
        changed = changed || (o->valuetype == ZRP_TYPE_INT && o->u.value != qe->inline_int[k.slot]);
    } else {
        uint32_t n = 0;
        const char *d = txt_get(qe, k.slot, &n);
        if (d != nullptr && o->vbuf.ptr == d) {
            // Rewritten where it was lent.
            if (o->vbuf.len != n) txt_set(qe, k.slot, d, o->vbuf.len);
        } else {
            changed = changed || o->vbuf.len != 0 || d != nullptr;
        }
    }
    if (changed) {
        slot_take(qe, i, o);
        return;
    }
    qe->inline_meta[i] = meta_make(meta_type(m), o->state, zrp_option_isdeleted(o) != 0);
}

// The inline option as a number: its integer slot, or what the option
// call `get` makes of its text.
template <typename T>
T slot_number(const QE *qe, int i, T def, T (*get)(const zrp_option_t *, T)) {
    const InlineKey &k = kInline[static_cast<size_t>(i)];
    const unsigned char m = qe->inline_meta[i];
    if (meta_deleted(m)) return def;
    if (k.type == ZRP_TYPE_INT) return meta_type(m) == ZRP_TYPE_INT ? qe->inline_int[k.slot] : def;
    zrp_option_t o;
    slot_to_option(qe, i, &o);
    T v = get(&o, def);
    temp_clear(&o);
    return v;
}

// zrp_option_getint / zrp_option_gettime of the inline option.
int slot_getint(const QE *qe, int i, int def) { return slot_number<int>(qe, i, def, zrp_option_getint); }

time_t slot_gettime(const QE *qe, int i, time_t def) { return slot_number<time_t>(qe, i, def, zrp_option_gettime); }

// zrp_option_get2 of the inline option.
const char *slot_get2(const QE *qe, int i, int *len) {
    if (len != nullptr) *len = 0;
    const InlineKey &k = kInline[static_cast<size_t>(i)];
    const unsigned char m = qe->inline_meta[i];
    if (meta_deleted(m)) return nullptr;
    if (k.type == ZRP_TYPE_INT) return meta_type(m) == ZRP_TYPE_INT ? int_text(qe, k.slot, len) : "";
    uint32_t n = 0;
    const char *d = txt_get(qe, k.slot, &n);
    if (len != nullptr) *len = static_cast<int>(n);
    if (d == nullptr) return "";
    texts_lend(qe);
    return d;
}

bool live(const zrp_option_t *o) { return o != nullptr && !zrp_option_isdeleted(o); }

bool is_udh_key(int key) {
    return key == ZRP_KEY_SOURCEPORT || key == ZRP_KEY_DESTPORT || key == ZRP_KEY_CONCATSMSREF ||
           key == ZRP_KEY_CONCATSMSSEQ || key == ZRP_KEY_CONCATSMSMAX;
}

// The 27 integer keys absorbed by the cache rule.
bool is_cached_int(int key) {
    const InlineKey *k = inline_key(key);
    if (k != nullptr) return k->type == ZRP_TYPE_INT;
    return is_udh_key(key) || key == ZRP_KEY_DELTIME || key == ZRP_KEY_INSTANCE ||
           key == ZRP_KEY_ENDSECS || key == ZRP_KEY_ENDMSECS;
}

bool is_inline_string(int key) {
    const InlineKey *k = inline_key(key);
    return k != nullptr && k->type == ZRP_TYPE_STRING;
}

int *udh_field(udh_t *u, int key) {
    switch (key) {
    case ZRP_KEY_SOURCEPORT: return &u->sourceport;
    case ZRP_KEY_DESTPORT: return &u->destport;
    case ZRP_KEY_CONCATSMSREF: return &u->concatref;
    case ZRP_KEY_CONCATSMSSEQ: return &u->concatseq;
    case ZRP_KEY_CONCATSMSMAX: return &u->concatmax;
    default: return nullptr;
    }
}

// REMOTEIP and XUSERNAME: a text that is unset when empty; -1 for other keys.
int text_slot_of(int key) {
    if (key == ZRP_KEY_REMOTEIP) return kRemoteIpText;
    if (key == ZRP_KEY_XUSERNAME) return kXusernameText;
    return -1;
}

// A record the entry owns, freed with its owner's function when there is
// one, else as plain memory.
template <typename T, typename Free>
void release(T *p, Free *owner_free) {
    if (p == nullptr) return;
    if (owner_free != nullptr)
        owner_free(p);
    else
        oqa_free(p);
}

// The leading C integer of a text (decimal, 0x hex, 0 octal, blanks first);
// false when the text does not start with one.  Clamped to the int range.
bool leading_int(const char *text, int len, int *out) {
    std::string s(text != nullptr ? text : "", text != nullptr && len > 0 ? len : 0);
    const char *p = s.c_str();
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(p, &end, 0);
    if (end == p) return false;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    *out = static_cast<int>(v);
    return true;
}

// The decimal number at the start of a text (blanks skipped), as the option
// getters read a STRING.
int text_int(const char *text, int def) {
    if (text == nullptr) return def;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (end == text) return def;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

void set_id(QE *qe, int64_t id) {
    qe->id_private = id;
    snprintf(qe->id_s, sizeof qe->id_s, "%" PRId64, id);
}

void refuse_messagelen(QE *qe, int value) {
    xlog(XLOG_WARNING, "%s: Trying to set message len to %d on message %s\n", "qe_option_add",
         value, qe->id_s);
}

// The header changed: it must be written again when it was written before.
void udh_touched(QE *qe) {
    if (qe->udh_state == ZRP_STATE_SAVED) qe->udh_state = ZRP_STATE_UPDATED;
}

void replace_udh(QE *qe, const char *bytes, int len) {
    bool saved = qe->udh != nullptr && qe->udh_state == ZRP_STATE_SAVED;
    udh_t *fresh = len > 0 ? udh_parse(nullptr, bytes, nullptr, len) : nullptr;
    udh_free(qe->udh);
    qe->udh = fresh;
    qe->udh_state = saved ? ZRP_STATE_UPDATED : ZRP_STATE_NEW;
}

// An integer into the holder: a deleted option with the key is revived,
// else one is appended, so repeated keys (and a restored record holding
// several) keep every value.  DELTIME and INSTANCE keep a single holder copy
// beside their field: that copy is updated in place.
void holder_setint(QE *qe, int key, int value) {
    const bool single = key == ZRP_KEY_DELTIME || key == ZRP_KEY_INSTANCE;
    zrp_option_t *o = single ? zrp_option_getraw(&qe->oh, key, 1) : zrp_oh_get_deleted(&qe->oh, key);
    if (o != nullptr)
        zrp_option_setint(o, value);
    else
        zrp_option_addint(&qe->oh, key, value);
}

void set_text_value(QE *qe, int key, const char *text, int len) {
    if (int i = inline_index(key); i >= 0) {
        slot_setstring(qe, i, text, len);
    } else if (int t = text_slot_of(key); t >= 0) {
        txt_set(qe, t, text, len > 0 ? static_cast<size_t>(len) : 0);
    }
}

// ---- the fixed option order ------------------------------------------------------

// Visits the options in the order of every stored, printed and exported form.
// With writeback the state a visitor leaves in an inline option or the
// header's option is kept.
class Visitor {
public:
    Visitor(QE *qe, qe_option_func_t func, void *arg, bool deleted, bool writeback)
        : qe_(qe), func_(func), arg_(arg), deleted_(deleted), writeback_(writeback) {}

    void run() {
        // The visitor may keep a lent text for the length of its call.
        texts_lend(qe_);
        visit_id();
        inl(idx(ZRP_KEY_SOURCEADDR));
        inl(idx(ZRP_KEY_SOURCEADDRTON));
        inl(idx(ZRP_KEY_SOURCEADDRNPI));
        inl(idx(ZRP_KEY_SOURCESUBADDRESS));
        inl(idx(ZRP_KEY_DESTADDR));
        inl(idx(ZRP_KEY_DESTADDRTON));
        inl(idx(ZRP_KEY_DESTADDRNPI));
        visit_udh();
        inl(idx(ZRP_KEY_MESSAGE));
        inl(idx(ZRP_KEY_VP));
        inl(idx(ZRP_KEY_DLR));
        inl(idx(ZRP_KEY_USERNAME));
        inl(idx(ZRP_KEY_MSGTYPE));
        inl(idx(ZRP_KEY_MSGCLASS));
        inl(idx(ZRP_KEY_CHARCODE));
        int prio = slot_getint(qe_, idx(ZRP_KEY_PRIORITY), 0);
        inl_if(idx(ZRP_KEY_PRIORITY), prio == 1 || prio == 2);
        text(ZRP_KEY_REMOTEIP, kRemoteIpText);
        inl(idx(ZRP_KEY_SMSCOP));
        inl(idx(ZRP_KEY_ROUTE));
        inl_if(idx(ZRP_KEY_MESSAGEMODE), slot_getint(qe_, idx(ZRP_KEY_MESSAGEMODE), 0) > 0);
        inl(idx(ZRP_KEY_CONNECTOR));
        inl(idx(ZRP_KEY_STATUS));
        inl(idx(ZRP_KEY_SMSCID));
        inl(idx(ZRP_KEY_STARTSECS));
        inl(idx(ZRP_KEY_STARTMSECS));
        visit_end();
        inl(idx(ZRP_KEY_DCS));
        inl(idx(ZRP_KEY_QPRIORITY));
        text(ZRP_KEY_XUSERNAME, kXusernameText);
        inl_if(idx(ZRP_KEY_PDUSEQMAX), slot_getint(qe_, idx(ZRP_KEY_PDUSEQMAX), 0) > 0);
        inl(idx(ZRP_KEY_ORIGSOURCEADDR));
        inl(idx(ZRP_KEY_ORIGDESTADDR));
        inl(idx(ZRP_KEY_CHARGE));
        inl(idx(ZRP_KEY_CHARGE_COST));
        inl(idx(ZRP_KEY_CHARGE_RESELLER));
        // Holder options in holder order; the count is read again each
        // time, visitors may revive or mark options but never free them.
        for (int i = 0; i < qe_->oh.noptions; ++i) {
            zrp_option_t *o = qe_->oh.options[i];
            if (o != nullptr && live(o) != deleted_) func_(o, arg_);
        }
    }

private:
    void call_temp(zrp_option_t *tmp, bool is_live) {
        if (!is_live) zrp_option_setdeleted(tmp, 1);
        if (is_live != deleted_) func_(tmp, arg_);
    }
    void inl(int i) { inl_if(i, true); }
    void inl_if(int i, bool cond) {
        if ((slot_live(qe_, i) && cond) == deleted_) return;
        zrp_option_t tmp;
        slot_to_option(qe_, i, &tmp);
        func_(&tmp, arg_);
        if (writeback_) slot_writeback(qe_, i, &tmp);
        temp_clear(&tmp);
    }
    void visit_id() {
        zrp_option_t tmp;
        bool is_live = qe_->id_s[0] != '\0';
        if (is_live)
            zrp_option_init_int64(&tmp, ZRP_KEY_ID, qe_->id_private);
        else
            zrp_option_init_with_key(&tmp, ZRP_KEY_ID);
        call_temp(&tmp, is_live);
        zrp_option_clear(&tmp);
    }
    void visit_udh() {
        vbuf_t bytes;
        vbuf_init0(&bytes);
        udh_generate(qe_->udh, &bytes);
        zrp_option_t tmp;
        zrp_option_init_string(&tmp, ZRP_KEY_UDH, vbuf_tostring(&bytes),
                               static_cast<int>(bytes.len));
        tmp.state = qe_->udh_state;
        bool is_live = bytes.len > 0;
        call_temp(&tmp, is_live);
        if (writeback_ && is_live != deleted_) qe_->udh_state = tmp.state;
        zrp_option_clear(&tmp);
        vbuf_freeptr(&bytes);
    }
    void text(int key, int t) {
        uint32_t n = 0;
        const char *d = txt_get(qe_, t, &n);
        zrp_option_t tmp;
        zrp_option_init_string(&tmp, key, d != nullptr ? d : "", static_cast<int>(n));
        call_temp(&tmp, d != nullptr);
        zrp_option_clear(&tmp);
    }
    void visit_end() {
        zrp_option_t tmp;
        zrp_option_init_time(&tmp, ZRP_KEY_ENDSECS, qe_->endsecs);
        call_temp(&tmp, qe_->endsecs > 0);
        zrp_option_clear(&tmp);
        zrp_option_init_int(&tmp, ZRP_KEY_ENDMSECS, qe_->endmsecs);
        call_temp(&tmp, qe_->endmsecs != INT_MIN);
        zrp_option_clear(&tmp);
    }

    QE *qe_;
    qe_option_func_t func_;
    void *arg_;
    bool deleted_;
    bool writeback_;
};

}  // namespace


// ---- creation and release -----------------------------------------------------------

extern "C" QE *qe_create_at2(time_t now, int now_usec) {
    auto *qe = static_cast<QE *>(oqa_calloc(1, sizeof(QE)));
    if (qe == nullptr) return nullptr;
    // The lock lives in the entry: one allocation less on the hot path.
    if (pthread_mutex_init(&qe->lock_storage.mutex, nullptr) != 0) {
        oqa_free(qe);
        return nullptr;
    }
    qe->lock_storage.locktype = LOCK_MUTEX;
    qe->lock = &qe->lock_storage;
    // Room for the two or three holder options a typical message carries.
    zrp_options_ensure(&qe->oh, 3);
    const unsigned char unset = meta_make(ZRP_TYPE_NONE, ZRP_STATE_NEW, true);
    for (unsigned char &m : qe->inline_meta) m = unset;
    qe->endmsecs = INT_MIN;
    qe->instance = -1;
    qe->deltime = -1;
    qe->endsecs = -1;
    qe->udh_state = ZRP_STATE_NEW;
    qe->op_after_unlock = QE_OP_NONE;
    qe->holduntil.tv_sec = now;
    qe->holduntil.tv_usec = now_usec;
    slot_setint(qe, idx(ZRP_KEY_MSGTYPE), ZRP_MSGTYPE_NORMAL);
    slot_setint(qe, idx(ZRP_KEY_STATUS), ZRP_STATUS_QUEUED);
    slot_setint(qe, idx(ZRP_KEY_MESSAGEMODE), -1);
    slot_setint(qe, idx(ZRP_KEY_PRIORITY), ZRP_PRIORITY_NORMAL);
    slot_setint(qe, idx(ZRP_KEY_QPRIORITY), 3);
    profiling_init(&qe->profdata);
    profiling_start(&qe->profdata);
    return qe;
}

extern "C" QE *qe_create_at(time_t now) { return qe_create_at2(now, 0); }

extern "C" QE *qe_create_at_timeval(const struct timeval *tv) {
    if (tv == nullptr) return qe_create();
    return qe_create_at2(tv->tv_sec, static_cast<int>(tv->tv_usec));
}

extern "C" QE *qe_create(void) {
    // The time of day as every time stamp reads it (with the configured
    // offset), so that hold-until times compare with the queues' clock.
    time_t secs = 0;
    long usecs = 0;
    xgettime2(&secs, &usecs);
    return qe_create_at2(secs, static_cast<int>(usecs));
}

extern "C" void qe_free0(QE *qe) {
    if (qe == nullptr) return;
    zrp_oh_destroy(&qe->oh);
    udh_free(qe->udh);
    oqa_free(qe->fetched_for);
    texts_free(qe);
    release(qe->mms, mms_destroy);
    pbuf_free(qe->parts);
    pbuf_free(qe->preferredroute);
    pbuf_free(qe->merged_parts);
    url_free(qe->url);
    oqa_free(qe->dlr_proxydata);
    release(qe->proxydata, qe->proxydata_free);
    release(qe->entryinfo, proxyentryinfo_free);
    pthread_mutex_destroy(&qe->lock_storage.mutex);
    release(qe->op, qe->op_free);
    profiling_release(&qe->profdata);
    oqa_free(qe);
}

extern "C" const char *qe_id_s(const QE *qe) { return qe != nullptr ? qe->id_s : ""; }
extern "C" int64_t qe_id_i(const QE *qe) { return qe != nullptr ? qe->id_private : 0; }
extern "C" int qe_gettries(const QE *qe) { return qe != nullptr ? qe->tries : 0; }

// ---- reading options ----------------------------------------------------------------

extern "C" const char *qe_get_message(const QE *qe, int *len, int *flags) {
    if (len != nullptr) *len = 0;
    if (qe == nullptr) return nullptr;
    const zrp_option_t *np = zrp_option_get0(&qe->oh, ZRP_KEY_MESSAGE_NOT_PERSISTED);
    if (np != nullptr) {
        if (flags != nullptr) *flags |= 1;
        return zrp_option_get2(np, len);
    }
    return slot_get2(qe, idx(ZRP_KEY_MESSAGE), len);
}

extern "C" const char *qe_option_get2(const QE *qe, int key, int *len) {
    if (len != nullptr) *len = 0;
    if (qe == nullptr) return nullptr;
    if (key == ZRP_KEY_ID) {
        if (qe->id_s[0] == '\0') return nullptr;
        if (len != nullptr) *len = static_cast<int>(strlen(qe->id_s));
        return qe->id_s;
    }
    if (key == ZRP_KEY_MESSAGE) return qe_get_message(qe, len, nullptr);
    if (int t = text_slot_of(key); t >= 0) {
        uint32_t n = 0;
        const char *d = txt_get(qe, t, &n);
        if (d == nullptr) return nullptr;
        if (len != nullptr) *len = static_cast<int>(n);
        texts_lend(qe);
        return d;
    }
    // Inline integer keys too: their text form is kept with the value.
    if (int i = inline_index(key); i >= 0) return slot_get2(qe, i, len);
    return zrp_oh_get2(&qe->oh, key, len);
}

extern "C" const char *qe_option_get(const QE *qe, int key) {
    return qe_option_get2(qe, key, nullptr);
}

extern "C" time_t qe_option_gettime(const QE *qe, int key, time_t def) {
    if (qe == nullptr) return def;
    switch (key) {
    case ZRP_KEY_VP: return slot_live(qe, idx(ZRP_KEY_VP)) ? slot_getint(qe, idx(ZRP_KEY_VP), static_cast<int>(def)) : def;
    case ZRP_KEY_DELTIME: return qe->deltime;
    case ZRP_KEY_STARTSECS:
        return slot_gettime(qe, idx(ZRP_KEY_STARTSECS), def);
    case ZRP_KEY_ENDSECS: return qe->endsecs < 0 ? def : qe->endsecs;
    default: break;
    }
    if (int i = inline_index(key); i >= 0) return slot_gettime(qe, i, def);
    return zrp_oh_gettime(&qe->oh, key, def);
}

extern "C" int qe_option_getint(const QE *qe, int key, int def) {
    if (qe == nullptr) return def;
    if (int i = inline_index(key); i >= 0) {
        if (slot_live(qe, i)) return slot_getint(qe, i, def);
        return key == ZRP_KEY_MESSAGEMODE ? -1 : def;
    }
    if (is_udh_key(key)) {
        if (qe->udh == nullptr) return def;
        return *udh_field(qe->udh, key);
    }
    switch (key) {
    case ZRP_KEY_MESSAGELEN: {
        if (!slot_live(qe, idx(ZRP_KEY_MESSAGE))) return 0;
        uint32_t n = 0;
        txt_get(qe, kInline[static_cast<size_t>(idx(ZRP_KEY_MESSAGE))].slot, &n);
        return static_cast<int>(n);
    }
    case ZRP_KEY_DELTIME: return static_cast<int>(qe->deltime);
    case ZRP_KEY_INSTANCE: return qe->instance;
    case ZRP_KEY_STARTSECS:
    case ZRP_KEY_ENDSECS: return static_cast<int>(qe_option_gettime(qe, key, def));
    case ZRP_KEY_ENDMSECS: return qe->endmsecs < 0 ? def : qe->endmsecs;
    case ZRP_KEY_ID:
        if (qe->id_s[0] == '\0') return def;
        if (qe->id_private > INT_MAX) return INT_MAX;
        if (qe->id_private < INT_MIN) return INT_MIN;
        return static_cast<int>(qe->id_private);
    case ZRP_KEY_REMOTEIP:
    case ZRP_KEY_XUSERNAME: {
        uint32_t n = 0;
        return text_int(txt_get(qe, text_slot_of(key), &n), def);
    }
    default: return zrp_oh_getint(&qe->oh, key, def);
    }
}

extern "C" zrp_type_t qe_option_gettype(const QE *qe, int key) {
    if (qe == nullptr) return ZRP_TYPE_NONE;
    if (const InlineKey *k = inline_key(key)) return k->type;
    switch (key) {
    case ZRP_KEY_REMOTEIP:
    case ZRP_KEY_XUSERNAME: return ZRP_TYPE_STRING;
    case ZRP_KEY_SOURCEPORT:
    case ZRP_KEY_DESTPORT:
    case ZRP_KEY_MESSAGELEN:
    case ZRP_KEY_DELTIME:
    case ZRP_KEY_CONCATSMSREF:
    case ZRP_KEY_CONCATSMSSEQ:
    case ZRP_KEY_CONCATSMSMAX:
    case ZRP_KEY_INSTANCE:
    case ZRP_KEY_ENDSECS:
    case ZRP_KEY_ENDMSECS: return ZRP_TYPE_INT;
    default: break;
    }
    const zrp_option_t *o = zrp_option_get0(&qe->oh, key);
    return o != nullptr ? o->valuetype : ZRP_TYPE_NONE;
}

// ---- writing options --------------------------------------------------------------------

extern "C" int qe_option_cacheint(QE *qe, int key, int value) {
    if (qe == nullptr) return 1;
    if (const InlineKey *k = inline_key(key)) {
        if (k->type != ZRP_TYPE_INT) return 1;
        slot_setint(qe, inline_index(key), value);
        return 0;
    }
    if (is_udh_key(key)) {
        if (qe->udh == nullptr) {
            qe->udh = udh_create(UDH_FLAG_FORCE_CONCAT);
            if (qe->udh == nullptr) return 1;
            qe->udh_state = ZRP_STATE_NEW;
        }
        *udh_field(qe->udh, key) = value;
        udh_touched(qe);
        return 0;
    }
    switch (key) {
    case ZRP_KEY_ENDSECS: qe->endsecs = value; return 0;
    case ZRP_KEY_ENDMSECS: qe->endmsecs = value; return 0;
    case ZRP_KEY_DELTIME: qe->deltime = value; return 1;
    case ZRP_KEY_INSTANCE: qe->instance = value; return 1;
    default: return 1;
    }
}

extern "C" void qe_option_delete(QE *qe, int key) {
    if (qe == nullptr || key <= 0) return;
    if (int i = inline_index(key); i >= 0) {
        if (key == ZRP_KEY_MSGTYPE)
            slot_setint(qe, i, ZRP_MSGTYPE_NORMAL);
        else
            slot_setdeleted(qe, i, true);
        return;
    }
    if (int t = text_slot_of(key); t >= 0) {
        txt_set(qe, t, "", 0);
        return;
    }
    if (is_udh_key(key)) {
        // -1 is the header's "none": 0 is a real port or reference.
        if (qe->udh != nullptr) {
            *udh_field(qe->udh, key) = -1;
            udh_touched(qe);
        }
        return;
    }
    switch (key) {
    case ZRP_KEY_ID:
    case ZRP_KEY_UDH:
    case ZRP_KEY_MESSAGELEN: return;
    case ZRP_KEY_ENDSECS: qe->endsecs = -1; return;
    case ZRP_KEY_ENDMSECS: qe->endmsecs = INT_MIN; return;
    case ZRP_KEY_DELTIME:
        // The holder copy goes too: it is what the stores keep, and a
        // cancelled deferral must not come back after a restart.
        qe->deltime = -1;
        zrp_option_delete(&qe->oh, key);
        return;
    case ZRP_KEY_INSTANCE:
        qe->instance = -1;
        zrp_option_delete(&qe->oh, key);
        return;
    default: zrp_option_delete(&qe->oh, key); return;
    }
}

extern "C" void qe_option_add2(QE *qe, int key, const char *value, int len) {
    if (qe == nullptr || len < 0 || key <= 0) return;
    if (value == nullptr) {
        if (len > 0) return;
        value = "";
    }
    if (key == ZRP_KEY_MESSAGELEN) {
        refuse_messagelen(qe, text_int(std::string(value, len).c_str(), 0));
        return;
    }
    if (key == ZRP_KEY_ID) {
        std::string s(value, len);
        set_id(qe, strtoll(s.c_str(), nullptr, 0));
        return;
    }
    if (key == ZRP_KEY_UDH) {
        replace_udh(qe, value, len);
        return;
    }
    if (key == ZRP_KEY_CHARCODE) {
        qe_option_delete(qe, key);
        if (len == 0) return;
        int code = charcode_parse(std::string(value, len).c_str());
        qe_option_cacheint(qe, key, code < 0 ? CHARCODE_LATIN1 : code);
        return;
    }
    if (text_slot_of(key) >= 0 || is_inline_string(key)) {
        set_text_value(qe, key, value, len);
        return;
    }
    if (is_cached_int(key)) {
        qe_option_delete(qe, key);
        int v = 0;
        if (len == 0 || !leading_int(value, len, &v)) return;
        if (qe_option_cacheint(qe, key, v) == 1) holder_setint(qe, key, v);
        return;
    }
    zrp_option_t *o = zrp_oh_get_deleted(&qe->oh, key);
    if (o != nullptr)
        zrp_option_setstring(o, value, len);
    else
        zrp_option_add2(&qe->oh, key, value, len);
}

extern "C" void qe_option_add(QE *qe, int key, const char *text) {
    if (text == nullptr) return;
    qe_option_add2(qe, key, text, static_cast<int>(strlen(text)));
}

extern "C" void qe_option_set_vbuf(QE *qe, int key, const vbuf_t *vbuf) {
    if (vbuf == nullptr || vbuf->len == 0) return;
    qe_option_replace2(qe, key, vbuf_tostring(vbuf), static_cast<int>(vbuf->len));
}

extern "C" void qe_option_addint(QE *qe, int key, int value) {
    if (qe == nullptr || key <= 0) return;
    if (key == ZRP_KEY_MESSAGELEN) {
        refuse_messagelen(qe, value);
        return;
    }
    if (key == ZRP_KEY_ID) {
        set_id(qe, value);
        return;
    }
    if (key == ZRP_KEY_UDH) return;  // a header is bytes, not a number
    if (text_slot_of(key) >= 0 || is_inline_string(key)) {
        char buf[16];
        int n = snprintf(buf, sizeof buf, "%d", value);
        set_text_value(qe, key, buf, n);
        return;
    }
    if (qe_option_cacheint(qe, key, value) == 0) return;
    holder_setint(qe, key, value);
}

extern "C" void qe_option_addint64(QE *qe, int key, int64_t value) {
    if (qe == nullptr || key <= 0) return;
    if (value >= INT32_MIN && value <= INT32_MAX) {
        qe_option_addint(qe, key, static_cast<int>(value));
        return;
    }
    if (key == ZRP_KEY_ID) {
        set_id(qe, value);
        return;
    }
    if (text_slot_of(key) >= 0 || is_inline_string(key)) {
        char buf[24];
        int n = snprintf(buf, sizeof buf, "%" PRId64, value);
        set_text_value(qe, key, buf, n);
        return;
    }
    zrp_option_t *o = zrp_oh_get_deleted(&qe->oh, key);
    if (o != nullptr)
        zrp_option_setint64(o, value);
    else
        zrp_option_addint64(&qe->oh, key, value);
}

extern "C" void qe_option_addtime(QE *qe, int key, time_t value) {
    if (qe == nullptr || key <= 0) return;
    if (key == ZRP_KEY_STARTSECS) {
        slot_setint(qe, idx(ZRP_KEY_STARTSECS), static_cast<int>(value));
        return;
    }
    if (key == ZRP_KEY_ENDSECS) {
        qe->endsecs = value;
        return;
    }
    qe_option_add0(qe, zrp_option_create_time(key, value));
}

extern "C" void qe_option_add0(QE *qe, zrp_option_t *option) {
    if (option == nullptr) return;
    if (qe == nullptr || option->key <= 0) {
        zrp_option_free(option);
        return;
    }
    int key = option->key;
    if (key == ZRP_KEY_MESSAGELEN) {
        refuse_messagelen(qe, zrp_option_getint(option, 0));
        zrp_option_free(option);
        return;
    }
    if (key == ZRP_KEY_ID) {
        if (live(option)) set_id(qe, zrp_option_getint64(option, 0));
        zrp_option_free(option);
        return;
    }
    if (key == ZRP_KEY_UDH) {
        int len = 0;
        const char *bytes = zrp_option_get2(option, &len);
        replace_udh(qe, bytes, len);
        zrp_option_free(option);
        return;
    }
    if (int t = text_slot_of(key); t >= 0) {
        int len = 0;
        const char *text = zrp_option_get2(option, &len);
        txt_set(qe, t, text, len > 0 ? static_cast<size_t>(len) : 0);
        zrp_option_free(option);
        return;
    }
    if (is_inline_string(key)) {
        // Taken over whole: a restored option keeps its stored state.
        slot_take(qe, inline_index(key), option);
        zrp_option_free(option);
        return;
    }
    if (is_cached_int(key)) {
        int rc = live(option) ? qe_option_cacheint(qe, key, zrp_option_getint(option, 0)) : 0;
        if (rc == 0) {
            zrp_option_free(option);
            return;
        }
        zrp_oh_replace0(&qe->oh, option);  // DELTIME and INSTANCE keep a holder copy
        return;
    }
    zrp_oh_add0(&qe->oh, option);
}

extern "C" void qe_option_replace2(QE *qe, int key, const char *value, int len) {
    if (qe == nullptr) return;
    qe_option_delete(qe, key);
    if (value != nullptr) qe_option_add2(qe, key, value, len);
}

extern "C" void qe_option_replace(QE *qe, int key, const char *text) {
    qe_option_replace2(qe, key, text, text != nullptr ? static_cast<int>(strlen(text)) : 0);
}

extern "C" void qe_option_replace0(QE *qe, zrp_option_t *option) {
    if (qe == nullptr || option == nullptr) {
        zrp_option_free(option);
        return;
    }
    qe_option_delete(qe, option->key);
    qe_option_add0(qe, option);
}

extern "C" void qe_option_replaceint(QE *qe, int key, int value) {
    if (qe == nullptr || key <= 0) return;
    if (key == ZRP_KEY_MESSAGELEN || key == ZRP_KEY_ID || key == ZRP_KEY_UDH ||
        text_slot_of(key) >= 0 || is_inline_string(key)) {
        qe_option_addint(qe, key, value);
        return;
    }
    if (qe_option_cacheint(qe, key, value) == 0) return;
    zrp_option_replaceint(&qe->oh, key, value);
}

extern "C" void qe_option_replacetime(QE *qe, int key, time_t value) {
    if (qe == nullptr) return;
    qe_option_delete(qe, key);
    qe_option_addtime(qe, key, value);
}

extern "C" int qe_option_add_custom(QE *qe, const char *name, int namelen, const char *value,
                                    int len) {
    // The name's length travels in one byte: a longer name would wrap and
    // make the option unreadable.
    if (qe == nullptr || name == nullptr || namelen <= 0 || namelen > QE_CUSTOM_NAME_MAX ||
        len < 0 || (value == nullptr && len > 0))
        return -1;
    std::string buf;
    buf.reserve(1 + static_cast<size_t>(namelen) + static_cast<size_t>(len));
    buf.push_back(static_cast<char>(namelen));
    buf.append(name, static_cast<size_t>(namelen));
    if (len > 0) buf.append(value, static_cast<size_t>(len));
    qe_option_add2(qe, ZRP_KEY_CUSTOM_OPTION, buf.data(), static_cast<int>(buf.size()));
    return 0;
}

extern "C" int qe_option_add_int_custom(QE *qe, int key, const char *value, int len) {
    if (len <= 0) return -1;
    char name[16];
    int n = snprintf(name, sizeof name, "0x%x", static_cast<unsigned>(key));
    return qe_option_add_custom(qe, name, n, value, len);
}

extern "C" int qe_set_message_from_hex(QE *qe, const char *hex, int hexlen) {
    if (qe == nullptr) return -1;
    bool ok = hex != nullptr && hexlen >= 0 && hexlen % 2 == 0;
    for (int i = 0; ok && i < hexlen; ++i) ok = isxdigit(static_cast<unsigned char>(hex[i])) != 0;
    if (!ok) {
        slot_setstring(qe, idx(ZRP_KEY_MESSAGE), "", 0);
        return -1;
    }
    std::string bytes(static_cast<size_t>(hexlen / 2) + 1, '\0');
    int n = hexlen > 0 ? hex_decode2(hex, bytes.data(), hexlen) : 0;
    slot_setstring(qe, idx(ZRP_KEY_MESSAGE), bytes.data(), n);
    return 0;
}

extern "C" int qe_update_udh(QE *qe, const char *buf, int *xlen, int maxlen, int cdma) {
    if (xlen != nullptr) *xlen = 0;
    if (qe == nullptr) return -1;
    bool saved = qe->udh != nullptr && qe->udh_state == ZRP_STATE_SAVED;
    if (cdma)
        qe->udh = udh_parse_cdma(qe->udh, buf, xlen, maxlen);
    else
        qe->udh = udh_parse(qe->udh, buf, xlen, maxlen);
    qe->udh_state = saved ? ZRP_STATE_UPDATED : ZRP_STATE_NEW;
    return qe->udh != nullptr ? 0 : -1;
}

// ---- visiting and copying ---------------------------------------------------------------

extern "C" void qe_foreach_option2(QE *qe, qe_option_func_t func, void *arg, int deleted) {
    if (qe == nullptr || func == nullptr) return;
    Visitor(qe, func, arg, deleted != 0, true).run();
}

extern "C" void qe_mark_saved(QE *qe) {
    if (qe == nullptr) return;
    qe_foreach_option2(
        qe, [](zrp_option_t *o, void *) { o->state = ZRP_STATE_SAVED; }, nullptr, 0);
}

void qe_foreach_option(QE *qe, qe_option_func_t func, void *arg) {
    qe_foreach_option2(qe, func, arg, 0);
}

extern "C" void qe_foreach_oh_option(QE *qe, qe_option_func_t func, void *arg) {
    if (qe == nullptr || func == nullptr) return;
    for (int i = 0; i < qe->oh.noptions; ++i) {
        zrp_option_t *o = qe->oh.options[i];
        if (live(o)) func(o, arg);
    }
}

extern "C" void qe_foreach_keyed_option(QE *qe, int key, qe_option_func_t func, void *arg) {
    if (qe == nullptr || func == nullptr) return;
    for (int i = 0; i < qe->oh.noptions; ++i) {
        zrp_option_t *o = qe->oh.options[i];
        if (live(o) && o->key == key) func(o, arg);
    }
}

namespace {
void copy_one(zrp_option_t *o, void *arg) {
    zrp_oh_add0(static_cast<zrp_oh_t *>(arg), zrp_option_dup(o));
}
}  // namespace

extern "C" void qe_copy_to_oh(const QE *qe, zrp_oh_t *oh) {
    if (qe == nullptr || oh == nullptr) return;
    // Without write-back the visit leaves the entry untouched.
    Visitor(const_cast<QE *>(qe), copy_one, oh, false, false).run();
}

extern "C" void qe_copy_options(QE *dst, const QE *src) {
    if (dst == nullptr || src == nullptr || dst == src) return;
    for (int i = 0; i < kInlineCount; ++i) {
        zrp_option_t o;
        slot_to_option(src, i, &o);
        slot_take(dst, i, &o);
        // An option never given keeps no value either.
        dst->inline_meta[i] = src->inline_meta[i];
        temp_clear(&o);
    }
    for (int t : {kRemoteIpText, kXusernameText}) {
        uint32_t n = 0;
        const char *d = txt_get(src, t, &n);
        txt_set(dst, t, d != nullptr ? d : "", n);
    }
    udh_free(dst->udh);
    dst->udh = udh_duplicate(src->udh);
    dst->udh_state = src->udh_state;
    zrp_oh_clear(&dst->oh);
    for (int i = 0; i < src->oh.noptions; ++i) {
        const zrp_option_t *o = src->oh.options[i];
        if (!live(o) || o->key <= 0) continue;
        zrp_oh_add0(&dst->oh, zrp_option_dup(o));
    }
}

extern "C" void qe_delete_nonsystem(QE *qe) {
    if (qe == nullptr) return;
    static constexpr int kKeys[] = {ZRP_KEY_DESTADDR, ZRP_KEY_DLR,         ZRP_KEY_MESSAGE,
                                    ZRP_KEY_SOURCEADDR, ZRP_KEY_VP,       ZRP_KEY_CHARGE,
                                    ZRP_KEY_CHARGE_COST, ZRP_KEY_CHARGE_RESELLER};
    for (int key : kKeys) qe_option_delete(qe, key);
    for (int i = 0; i < qe->oh.noptions; ++i) {
        zrp_option_t *o = qe->oh.options[i];
        if (!live(o) || o->key <= 0) continue;
        if (!zrp_issystemkwh(zrp_getkwhfromkey(o->key))) zrp_option_setdeleted(o, 1);
    }
}

// ---- other helpers --------------------------------------------------------------------------

extern "C" int queuecompare(void *a, const void *b) {
    const auto *x = static_cast<const QE *>(a);
    const auto *y = static_cast<const QE *>(b);
    if (x == y) return 0;
    if (x == nullptr) return 1;
    if (y == nullptr) return -1;
    if (x->id_private == y->id_private) return 0;
    int px = slot_getint(x, idx(ZRP_KEY_QPRIORITY), 3);
    int py = slot_getint(y, idx(ZRP_KEY_QPRIORITY), 3);
    if (px != py) return px < py ? -1 : 1;
    if (x->holduntil.tv_sec != y->holduntil.tv_sec)
        return x->holduntil.tv_sec < y->holduntil.tv_sec ? -1 : 1;
    if (x->holduntil.tv_usec != y->holduntil.tv_usec)
        return x->holduntil.tv_usec < y->holduntil.tv_usec ? -1 : 1;
    if (x->retry_offset != y->retry_offset) return x->retry_offset < y->retry_offset ? -1 : 1;
    return x->id_private < y->id_private ? -1 : 1;
}

extern "C" void qe_setmerging(QE *qe, int flag) {
    if (qe == nullptr) return;
    if (flag)
        qe->flags |= QE_FLAG_MERGING;
    else
        qe->flags &= ~QE_FLAG_MERGING;
}

extern "C" int qe_ismerging(const QE *qe) {
    return qe != nullptr && (qe->flags & QE_FLAG_MERGING) != 0;
}

extern "C" int qe_statusok(int status) {
    return status == ZRP_STATUS_DELIVERED || status == ZRP_STATUS_RELAYED;
}

extern "C" time_t qe_expire_at(const QE *qe) {
    int vp = qe_option_getint(qe, ZRP_KEY_VP, 0);
    time_t start = qe_option_gettime(qe, ZRP_KEY_STARTSECS, 0);
    if (vp > 0 && start != 0) return start + vp;
    return 0;
}

namespace {

bool xml_hex_key(int key) {
    switch (key) {
    case ZRP_KEY_SOURCESUBADDRESS:
    case ZRP_KEY_DESTSUBADDRESS:
    case ZRP_KEY_UDH:
    case ZRP_KEY_MESSAGE:
    case ZRP_KEY_HEADER:
    case ZRP_KEY_KEYWORD:
    case ZRP_KEY_QUOTEDREPLY:
    case ZRP_KEY_ITSSESSIONINFO:
    case ZRP_KEY_XSER_EXTRA: return true;
    default: return false;
    }
}

// A text with control or non-ASCII bytes cannot be a well-formed XML 1.0
// character reference round trip, so it travels in hex like binary keys.
bool needs_hex(const char *p, int len) {
    for (int i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 32 || c > 127) return true;
    }
    return false;
}

void print_xml_option(zrp_option_t *o, void *arg) {
    auto *out = static_cast<vbuf_t *>(arg);
    char name[64];
    const char *kw = zrp_getkeyword(o->key);
    if (kw != nullptr) {
        size_t i = 0;
        for (; kw[i] != '\0' && i + 1 < sizeof name; ++i)
            name[i] = static_cast<char>(tolower(static_cast<unsigned char>(kw[i])));
        name[i] = '\0';
    } else {
        snprintf(name, sizeof name, "num_%d", o->key);
    }
    int len = 0;
    const char *text = zrp_option_get2(o, &len);
    if (text == nullptr) text = "";
    vbuf_append(out, " <");
    vbuf_append(out, name);
    if (xml_hex_key(o->key) || needs_hex(text, len)) {
        vbuf_append(out, " encoding='hex'>");
        vbuf_appendhex2(out, text, len);
    } else {
        vbuf_append(out, ">");
        vbuf_appendcdata2(out, text, len);
    }
    vbuf_append(out, "</");
    vbuf_append(out, name);
    vbuf_append(out, ">\n");
}

}  // namespace

extern "C" void queue_printxml(FILE *fp, const QE *qe) {
    if (fp == nullptr || qe == nullptr) return;
    vbuf_t out;
    vbuf_init3(&out, 1024, 0);
    vbuf_append(&out, "<qe>\n");
    Visitor(const_cast<QE *>(qe), print_xml_option, &out, false, false).run();
    char line[64];
    if (qe->holduntil.tv_sec != 0) {
        snprintf(line, sizeof line, " <holduntil>%ld</holduntil>\n",
                 static_cast<long>(qe->holduntil.tv_sec));
        vbuf_append(&out, line);
    }
    if (qe->tries != 0) {
        snprintf(line, sizeof line, " <tries>%d</tries>\n", qe->tries);
        vbuf_append(&out, line);
    }
    vbuf_append(&out, "</qe>\n");
    fwrite(vbuf_tostring(&out), 1, out.len, fp);
    vbuf_freeptr(&out);
}
