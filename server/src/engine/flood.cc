// Flood control per destination address.
#include "engine/flood.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <tcutil.h>

#include "base/log.h"
#include "base/vbuf.h"
#include "base/profiling.h"
#include "engine/connector.h"
#include "engine/connectorintake.h"
#include "engine/notifier.h"
#include "model/confkeys.h"
#include "model/dynconf_units.h"
#include "model/qe.h"

namespace {

// Seconds a flooding sender's user stays locked.
constexpr int kFloodLockSeconds = 30;

// The map stores the bytes of a pointer to the entry, not the entry itself, so deleting a key or
// the whole map frees no flood_entry_t; the recency list is what reaches them for freeing.
TCMAP *map_of(flood_t *f) { return static_cast<TCMAP *>(f->map); }

// Afterwards e points to itself both ways, so unlinking it twice does no harm. Its map key and its
// memory are left to the caller.
void unlink_entry(flood_entry_t *e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->prev = e->next = e;
}

// Puts e at the most recently used end (just before the head).
void link_most_recent(flood_t *f, flood_entry_t *e) {
    // The list is circular and its head carries no destination, so an empty list needs no special
    // case: head->prev is then the head itself, and e becomes both its next and its prev.
    flood_entry_t *head = f->list;
    e->prev = head->prev;
    e->next = head;
    head->prev->next = e;
    head->prev = e;
}

// next_ix is the position to write next, so the newest time sits one before it, wrapping at 0: in
// a ring of 11, next_ix 0 gives position 10. A result of 0 means nothing was recorded yet.
time_t newest_arrival(const flood_t *f, const flood_entry_t *e) {
    int ix = e->next_ix == 0 ? f->count - 1 : e->next_ix - 1;
    return e->times[ix];
}

// The filter's lock is held.
void trim_locked(flood_t *f, time_t now) {
    // At most one pass a second: every check calls this, and a second pass with the same now would
    // find nothing more that is old enough.
    if (now == f->last_trim)
        return;
    int64_t entries = tcmaprnum(map_of(f));
    xlog(XLOG_DEBUG, "%s: examing flood filter with %lld entries\n", "flood_trim",
         static_cast<long long>(entries));
    profiling_t prof{};
    profiling_start(&prof);
    int removed = 0;
    flood_entry_t *head = f->list;
    while (head->next != head) {
        flood_entry_t *e = head->next;
        time_t newest = newest_arrival(f, e);
        // Entries are ordered by their last arrival, so the first one still young enough ends the
        // pass. With a window of 60 and a newest arrival at 1000, the entry stays up to 1061 and
        // goes at 1062. By then its whole ring lies outside the window, so a fresh ring of zeros
        // gives the same verdict.
        if (newest == 0 || now - newest <= static_cast<time_t>(f->interval) + 1)
            break;
        // The map key is taken from the entry, so tcmapout has to come before flood_entry_free.
        unlink_entry(e);
        tcmapout(map_of(f), vbuf_tostring(&e->key), vbuf_length(&e->key));
        flood_entry_free(e);
        ++removed;
    }
    vbuf_t text{};
    vbuf_init(&text);
    vbuf_append(&text, "trimming flood filter, removed ");
    vbuf_appendint(&text, removed);
    vbuf_append(&text, " of ");
    vbuf_appendint(&text, entries);
    vbuf_append(&text, " entries");
    profiling_complete(&prof, &text);
    vbuf_freeptr(&text);
    f->last_trim = now;
}


}  // namespace

// Returns an entry linked to itself with a zeroed ring of at least one slot and an empty key, or
// null without memory. The caller fills in the key, the map and the list.
flood_entry_t *flood_entry_create(int count) {
    auto *e = static_cast<flood_entry_t *>(oqa_calloc(1, sizeof(flood_entry_t)));
    if (e == nullptr)
        return nullptr;
    e->times = static_cast<time_t *>(oqa_calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(time_t)));
    if (e->times == nullptr) {
        oqa_free(e);
        return nullptr;
    }
    e->prev = e->next = e;
    vbuf_init(&e->key);
    return e;
}

// Does not touch list or map: an entry still linked there must be unlinked first, or its
// neighbours keep pointing to freed memory.
void flood_entry_free(flood_entry_t *entry) {
    if (entry == nullptr)
        return;
    vbuf_freeptr(&entry->key);
    oqa_free(entry->times);
    oqa_free(entry);
}

// Only the frame of a filter: count and interval are still 0. flood_check divides by count, so
// count must be set before the first check, as flood_from_string does.
flood_t *flood_create(void) {
    auto *f = static_cast<flood_t *>(oqa_calloc(1, sizeof(flood_t)));
    if (f == nullptr)
        return nullptr;
    f->lock = mutex_create2();
    f->map = tcmapnew();
    // The list head is an ordinary entry that is in no map; its key serves only to recognise it.
    f->list = flood_entry_create(1);
    if (f->lock == nullptr || f->map == nullptr || f->list == nullptr) {
        flood_free(f);
        return nullptr;
    }
    vbuf_append(&f->list->key, "head");
    return f;
}

// Also frees a half-built filter from flood_create, hence the tests for a null list and map. No
// other thread may be using the filter, since its lock goes too.
void flood_free(flood_t *filter) {
    if (filter == nullptr)
        return;
    if (filter->list != nullptr) {
        flood_entry_t *head = filter->list;
        while (head->next != head) {
            flood_entry_t *e = head->next;
            unlink_entry(e);
            flood_entry_free(e);
        }
        flood_entry_free(head);
    }
    if (filter->map != nullptr)
        tcmapdel(map_of(filter));
    mutex_destroy(filter->lock);
    oqa_free(filter);
}

flood_t *flood_from_string(const char *text) {
    static const char *const fn = "flood_from_string";
    xlog(XLOG_DEBUG2, "%s: parse `%s'\n", fn, text != nullptr ? text : "");
    if (text == nullptr)
        return nullptr;
    int64_t vals[2] = {0, 0};
    int nvals = 0;
    char unit = 0;
    // "1m:" has no maximum even if the number reader lets it pass as 0.
    const char *colon = strchr(text, ':');
    // Requiring a digit right after the colon also turns away a negative maximum.
    if (dynconf_parse_rotate_values("FLOOD", text, vals, &nvals, &unit) != 0 || nvals < 2 || colon == nullptr ||
        colon[1] < '0' || colon[1] > '9')
        return nullptr;
    // The ring holds maximum + 1 times; a window over INT_MAX seconds or a
    // maximum the ring cannot hold is a configuration error, not a wrap.
    int64_t window = vals[0] * dynconf_time_unit(unit);
    if (vals[0] > INT_MAX || window > INT_MAX || vals[1] >= INT_MAX || vals[1] > 10000000) {
        xlog(XLOG_WARNING, "%s: flood limit `%s' out of range\n", fn, text);
        return nullptr;
    }
    flood_t *f = flood_create();
    if (f == nullptr)
        return nullptr;
    // For "1m:10" the ring gets 11 slots and the interval is 60: the eleventh arrival is compared
    // with the first, ten messages before it. A maximum of 0 gives one slot, so a message is
    // compared with itself and refused whenever the window is above 0.
    f->count = static_cast<int>(vals[1]) + 1;
    f->interval = static_cast<int>(window);
    xlog(XLOG_DEBUG, "%s: will allow max %lld messages per %d seconds\n", fn,
         static_cast<long long>(vals[1]), f->interval);
    return f;
}

// Takes no lock itself. The caller must hold the filter's lock, and use the result only while
// holding it, because a trim may free the entry.
flood_entry_t *flood_entry_for(flood_t *filter, const char *address) {
    if (filter == nullptr || address == nullptr)
        return nullptr;
    int size = 0;
    const void *p = tcmapget(map_of(filter), address, static_cast<int>(strlen(address)), &size);
    if (p == nullptr || size != sizeof(flood_entry_t *))
        return nullptr;
    flood_entry_t *e = nullptr;
    memcpy(&e, p, sizeof e);
    return e;
}

// The arrival is recorded before the verdict, so refused messages count as well: a sender that
// keeps going at the same rate stays refused until it slows down.
int flood_check(flood_t *filter, const char *address, time_t now) {
    if (filter == nullptr)
        return 0;
    if (address == nullptr)
        return 8;
    mutex_lock(filter->lock);
    flood_entry_t *e = flood_entry_for(filter, address);
    if (e == nullptr) {
        e = flood_entry_create(filter->count);
        if (e == nullptr) {
            // Without memory for the entry the message cannot be counted;
            // refusing it would turn a shortage into lost traffic.
            mutex_unlock(filter->lock);
            return 0;
        }
        vbuf_append(&e->key, address);
        tcmapput(map_of(filter), address, static_cast<int>(strlen(address)), &e, sizeof e);
    } else {
        unlink_entry(e);
    }
    e->times[e->next_ix] = now;
    e->next_ix = (e->next_ix + 1) % filter->count;
    // After the advance, next_ix points to the oldest time, the arrival `maximum` messages ago. A
    // slot not yet used holds 0, which lies far outside the window, so the first `maximum`
    // messages pass.
    time_t earlier = e->times[e->next_ix];
    // Linked before trimming: with its newest time equal to now, this entry ends the trimming pass
    // and cannot be freed by it.
    link_most_recent(filter, e);
    trim_locked(filter, now);
    int interval = filter->interval;
    mutex_unlock(filter->lock);
    return now - earlier >= static_cast<time_t>(interval) ? 0 : 8;
}

int flood_isok(connectorchild_t *cc, QE *qe, time_t now) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    auto *filter = c != nullptr ? static_cast<flood_t *>(c->flood_filter) : nullptr;
    if (filter == nullptr)
        return 0;
    const char *dest = qe != nullptr ? qe_option_get(qe, ZRP_KEY_DESTADDR) : nullptr;
    // A message without a destination is refused, but nobody is notified and no user is locked.
    if (dest == nullptr)
        return 8;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s ok to send qe `%s' to `%s'?\n", "flood_isok", cc->nameno, qe->id_s, dest);
    if (flood_check(filter, dest, now) == 0)
        return 0;
    // The side effects run after flood_check has released the filter's lock, so notifiers and the
    // user lock do not hold up other sessions' checks.
    notify_flood(cc, dest);
    cc_setflags(cc, 0x10);
    connector_credit_hooks()->access_lock_user(cc, kFloodLockSeconds);
    return 8;
}

void flood_trim(flood_t *filter, time_t now) {
    if (filter == nullptr)
        return;
    mutex_lock(filter->lock);
    trim_locked(filter, now);
    mutex_unlock(filter->lock);
}

// In an intact filter the three numbers agree, the head not being counted. The lock is held for
// both walks, so checks on the connector wait meanwhile. A null filter gives zeros.
void flood_get_count(flood_t *filter, int64_t *mapcount, int *forward, int *backward) {
    static const char *const fn = "flood_get_count";
    int64_t inmap = 0;
    int fwd = 0, back = 0;
    if (filter != nullptr) {
        mutex_lock(filter->lock);
        inmap = static_cast<int64_t>(tcmaprnum(map_of(filter)));
        flood_entry_t *head = filter->list;
        for (flood_entry_t *e = head->next; e != head; e = e->next) {
            xlog(XLOG_DEBUG2, "%s: forward: key `%s'\n", fn, vbuf_tostring(&e->key));
            // An entry linked to itself would keep the walk going for ever, with the lock held.
            if (e->next == e) {
                xlog(XLOG_DEBUG2, "%s: pointing forward to myself!\n", fn);
                break;
            }
            ++fwd;
        }
        for (flood_entry_t *e = head->prev; e != head; e = e->prev) {
            xlog(XLOG_DEBUG2, "%s: backward: key `%s'\n", fn, vbuf_tostring(&e->key));
            if (e->prev == e) {
                xlog(XLOG_DEBUG2, "%s: pointing back to myself!\n", fn);
                break;
            }
            ++back;
        }
        mutex_unlock(filter->lock);
    }
    xlog(XLOG_DEBUG2, "%s: %lld in map, %d counting forward, %d counting backwards\n", fn,
         static_cast<long long>(inmap), fwd, back);
    if (mapcount != nullptr)
        *mapcount = inmap;
    if (forward != nullptr)
        *forward = fwd;
    if (backward != nullptr)
        *backward = back;
}
