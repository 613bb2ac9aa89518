// SAT in-memory operations and the Tokyo Cabinet file.
#include "store/sat_tc.h"

#include <string.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/charset.h"
#include "base/xtime.h"
#include "store/persist.h"
#include "store/seqno.h"
#include "store/storage.h"
#include "store/tcdriver.h"

namespace {

// Lends pool addresses to message senders, maps replies back to the real sender and can keep these
// pairings in a Tokyo Cabinet hash file. A pool has one satlist per destination key, two maps that
// find an entry by real or by lent address, and an expiry list that owns the entries; a satlist
// lists its own entries a second time. sat_tc_create makes or reuses an entry, sat_tc_restore
// finds it for a reply and expire_pool drops it. Locks are taken in the order pool, list,
// file_lock. Saves and removals leave through the sat_db calls, so the in-memory part serves
// either backend.
constexpr const char *kName = "sat";
// Stack space that sat_tc_save packs a record into.
constexpr int kSaveInline = 4096;

// Guards the file handle and every call on it.
std::mutex file_lock;
// Null while no file is open, a normal state when LevelDB is the backend and no older file exists;
// users of the handle check for it under the lock.
TCHDB *file = nullptr;

// The atomic load keeps a concurrent store from being seen half done; being relaxed, it gives no
// ordering against the pool's other fields.
int pool_flags(const satpool_t *pool) { return __atomic_load_n(&pool->flags, __ATOMIC_RELAXED); }
int pool_expire(const satpool_t *pool) { return __atomic_load_n(&pool->expire, __ATOMIC_RELAXED); }

// ---- maps of entry pointers ---------------------------------------------------------

satentry_t *map_get(TCMAP *map, const vbuf_t *key) {
    // The map stores the pointer itself as its value, so a look-up yields the bytes of a
    // satentry_t pointer. They are copied out with memcpy because the map's storage need not be
    // aligned for a pointer.
    int size = 0;
    const void *v = tcmapget(map, vbuf_tostring(key), vbuf_length(key), &size);
    if (v == nullptr || size != static_cast<int>(sizeof(satentry_t *))) return nullptr;
    satentry_t *e = nullptr;
    memcpy(&e, v, sizeof e);
    return e;
}

// Overwrites an earlier mapping of the same key. The map does not own the entry, so a mapping has
// to go before its entry is freed.
void map_put(TCMAP *map, const vbuf_t *key, satentry_t *entry) {
    tcmapput(map, vbuf_tostring(key), vbuf_length(key), &entry, sizeof entry);
}

// Only the entry's own mapping goes: in a THREADED pool a newer entry of the
// same pair may own the source key.
void map_out(TCMAP *map, const vbuf_t *key, const satentry_t *entry) {
    if (map_get(map, key) == entry) tcmapout(map, vbuf_tostring(key), vbuf_length(key));
}

// The key of first and destkey built in key, for one look-up or insert.
const vbuf_t *keyed(vbuf_t *key, const vbuf_t *first, const vbuf_t *destkey) {
    sat_buildkey(key, first, destkey);
    return key;
}

// ---- lists ------------------------------------------------------------------------

void satlist_free(void *p) {
    // The list's own expiry list was created with LIST_DESTROY_NONE, so destroying it leaves the
    // entries alone; they belong to the pool's list. Also cleans up a half-built list in
    // satpool_getlist.
    auto *l = static_cast<satlist_t *>(p);
    if (l == nullptr) return;
    list_destroy(l->list_expires);
    mutex_destroy(l->lock);
    vbuf_destroy(l->destaddr);
    oqa_free(l);
}

// Gives a value from 0 to n - 1. An n of 1 or less yields 0 at once, as the distribution needs a
// lower bound no greater than its upper one. The generator is per thread, so no lock is needed.
int random_below(int n) {
    if (n <= 1) return 0;
    thread_local std::mt19937 rng{std::random_device{}()};
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
}

// The destination key's list, locked; created when missing and asked to.
satlist_t *satpool_getlist(connectorchild_t *cc, satpool_t *pool, const vbuf_t *destkey, bool create) {
    // The caller holds the pool's lock, which guards the tree, and must unlock the returned list
    // itself. Null comes back without a list lock held.
    auto *l = static_cast<satlist_t *>(tree_getvalue(pool->entries, destkey));
    if (l == nullptr && create) {
        l = static_cast<satlist_t *>(oqa_calloc(1, sizeof(satlist_t)));
        if (l == nullptr) return nullptr;
        l->pool = pool;
        l->destaddr = vbuf_createbuf2(vbuf_tostring(destkey), vbuf_length(destkey));
        l->lock = mutex_create2();
        l->list_expires = list_create2(LISTTYPE_AVL_KELVO, satentry_compare, LIST_DESTROY_NONE, "satlist");
        // The position where the search for a free address begins: a random index in a RANDOM
        // pool, otherwise the first address.
        l->current = (pool_flags(pool) & SATPOOL_RANDOM) ? random_below(satpool_size(pool)) : 0;
        if (l->destaddr == nullptr || l->lock == nullptr || l->list_expires == nullptr ||
            tree_setvalue(pool->entries, destkey, l) != 0) {
            satlist_free(l);
            return nullptr;
        }
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: %s create new satlist for %s\n", "satpool_getlist", sat_ccname(cc),
             vbuf_tostring(destkey));
    }
    if (l != nullptr) mutex_lock(l->lock);
    return l;
}

// Takes an entry out of both expiry lists (before its expiry changes).
void unlink_expiry(satentry_t *e) {
    // The expiry time is the sort key of both lists. Changing it while the entry is still linked
    // would leave the entry in the wrong place, where later look-ups and extractions could miss
    // it.
    list_extract(e->list->list_expires, e);
    list_extract(e->list->pool->list_expires, e);
}

// Call it once the entry's expire has its final value, with e->list set.
void link_expiry(satentry_t *e) {
    list_insert(e->list->list_expires, e);
    list_insert(e->list->pool->list_expires, e);
}

// The index of the first address not in use for the destination key,
// starting at the list's position; -1 when all are taken.
int sat_find_free_number(connectorchild_t *cc, satpool_t *pool, satlist_t *list, const vbuf_t *destkey) {
    int n = satpool_size(pool);
    vbuf_owner address;
    vbuf_owner key;
    int found = -1;
    for (int attempt = 0; attempt < n; ++attempt) {
        // The search wraps round the range. With 4 addresses and current at 3 it tries 3, 0, 1, 2;
        // if 3 is taken and 0 is free, it returns 0 and leaves current at 1.
        int idx = (list->current + attempt) % n;
        if (idx < 0) idx += n;
        vbuf_init(&address);
        vbuf_append(&address, static_cast<const char *>(pbuf_getat(pool->addresses, idx)));
        // An address is taken only for this destination key, so the same pool address can serve
        // different destinations at the same time.
        if (map_get(pool->sat_map, keyed(&key, &address, destkey)) != nullptr) continue;
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: %s found sat address %s on attempt %d\n", "sat_find_free_number",
             sat_ccname(cc), vbuf_tostring(&address), attempt);
        // The next search starts behind this address, so one that was just released is not handed
        // out again at once.
        list->current = (idx + 1) % n;
        found = idx;
        break;
    }
    return found;
}

// A new entry for the pair in the (locked) list: a free address, or the
// address of the list's entry that expires first.  Null when none.
satentry_t *satlist_next(connectorchild_t *cc, satpool_t *pool, satlist_t *list, const vbuf_t *source,
                         const vbuf_t *destkey) {
    static const char *const kFn = "satlist_next";
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: %s create new satentry for source `%s' and destination `%s'\n", kFn,
         sat_ccname(cc), vbuf_tostring(source), vbuf_tostring(destkey));
    int n = satpool_size(pool);
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: %s looking for first free sat address to %s, range size = %d\n", kFn,
         sat_ccname(cc), vbuf_tostring(destkey), n);
    vbuf_t *address = nullptr;
    // Each entry of the list holds one address of the pool, so a list shorter than the range still
    // has a free one. Once it is full, the session nearest to expiry gives way: with 2 addresses
    // and entries expiring at 100 and 200, the one at 100 is ended early and its address reused.
    if (list_size(list->list_expires) < n) {
        int idx = sat_find_free_number(cc, pool, list, destkey);
        if (idx < 0) return nullptr;
        address = vbuf_createbuf(static_cast<const char *>(pbuf_getat(pool->addresses, idx)));
    } else {
        auto *old = static_cast<satentry_t *>(list_extractfirst(list->list_expires));
        if (old == nullptr) {
            xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: %s internal error, zavd must be restarted\n", kFn, sat_ccname(cc));
            return nullptr;
        }
        // The entry has already left its satlist, so the 1 asks for removal from the pool's list.
        // This must come before the address is taken from it, because the key of its sat_map
        // mapping is built from that address.
        satentry_remove(old, 1);
        address = old->sat_sourceaddr;
        // The address moves to the new entry; without this satentry_free would release it while
        // the new entry uses it.
        old->sat_sourceaddr = nullptr;
        satentry_free(old);
        xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: %s using temporary address %s\n", kFn, sat_ccname(cc),
             vbuf_tostring(address));
    }
    satentry_t *e = satentry_create();
    if (e == nullptr || address == nullptr) {
        vbuf_destroy(address);
        satentry_free(e);
        return nullptr;
    }
    e->sourceaddr = vbuf_createbuf2(vbuf_tostring(source), vbuf_length(source));
    e->sat_sourceaddr = address;
    e->expire = xgetsecs2(kFn) + pool_expire(pool);
    // The entry is in the maps but in neither expiry list yet; the caller links it after filling
    // it in.
    e->list = list;
    vbuf_owner key;
    // In a THREADED pool this takes the pair's source key over from an older entry, which stays
    // reachable through sat_map under its own lent address.
    map_put(pool->source_map, keyed(&key, e->sourceaddr, destkey), e);
    map_put(pool->sat_map, keyed(&key, e->sat_sourceaddr, destkey), e);
    return e;
}

// The pair's entry (reused unless THREADED, else new), out of both expiry
// lists; *listp is its list, locked.  Null (list released) when none.
satentry_t *sat_find_next(connectorchild_t *cc, satpool_t *pool, const vbuf_t *source, const vbuf_t *destkey,
                          satlist_t **listp) {
    static const char *const kFn = "sat_find_next";
    satlist_t *list = satpool_getlist(cc, pool, destkey, true);
    if (list == nullptr) return nullptr;
    // A THREADED pool gets a new entry for each message, so that a reply to one lent address leads
    // to one message. Other pools keep a single entry per source and destination key and refresh
    // it.
    if (!(pool_flags(pool) & SATPOOL_THREADED)) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: %s looking for existing session with %s in list at %p\n", kFn,
             sat_ccname(cc), vbuf_tostring(source), static_cast<void *>(list));
        vbuf_owner key;
        satentry_t *e = map_get(pool->source_map, keyed(&key, source, destkey));
        if (e != nullptr) {
            xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: %s using existing session as %s\n", kFn, sat_ccname(cc),
                 vbuf_tostring(e->sat_sourceaddr));
            // The caller is about to change the expiry and links the entry again through
            // link_expiry.
            unlink_expiry(e);
            *listp = list;
            return e;
        }
    }
    satentry_t *e = satlist_next(cc, pool, list, source, destkey);
    if (e == nullptr) {
        mutex_unlock(list->lock);
        return nullptr;
    }
    *listp = list;
    return e;
}

// Replaces *field with the text when the text is not empty.
void record(connectorchild_t *cc, const char *what, vbuf_t **field, const char *text, int len) {
    // An absent option leaves the field alone, so a reused entry keeps what an earlier message
    // recorded there.
    if (text == nullptr || len <= 0) return;
    vbuf_setvbuf(field, text, len);
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: %s recording %s `%s'\n", "satentry_populate_from_qe", sat_ccname(cc), what,
         vbuf_tostring(*field));
}

void record_option(connectorchild_t *cc, QE *qe, int key, const char *what, vbuf_t **field) {
    int len = 0;
    const char *text = qe_option_get2(qe, key, &len);
    record(cc, what, field, text, len);
}

// Fills the entry from the outgoing message with what a later reply will need. The entry must be
// out of both expiry lists, since its expiry is set again at the end.
void satentry_populate_from_qe(connectorchild_t *cc, QE *qe, satpool_t *pool, satentry_t *e,
                               const vbuf_t *destaddr) {
    int flags = pool_flags(pool);
    if (flags & SATPOOL_THREADED) {
        // The reply quotes the message by its id, so it needs one now.
        if (qe != nullptr && qe->id_s[0] == '\0') xgetseqno(&qe->id_private, qe->id_s);
        const char *id = qe_id_s(qe);
        record(cc, "reference", &e->reference, id, static_cast<int>(strlen(id)));
        record_option(cc, qe, ZRP_KEY_MESSAGEID, "messageid", &e->messageid);
        record_option(cc, qe, ZRP_KEY_REFERENCES, "references", &e->references);
        if (flags & SATPOOL_QUOTEDREPLY) {
            e->origmessage_charset = qe_option_getint(qe, ZRP_KEY_CHARCODE, 0);
            int len = 0, mflags = 0;
            const char *text = qe_get_message(qe, &len, &mflags);
            vbuf_owner utf8;
            if (text != nullptr && len > 0) xstrcharset2(text, len, e->origmessage_charset, 32, &utf8);
            record(cc, "origmessage", &e->origmessage, vbuf_tostring(&utf8), vbuf_length(&utf8));
        }
        // The actual destination is kept because the list's key does not have to tell it in such a
        // pool; satentry_copy_to_qe puts it back as the reply's source.
        if ((flags & SATPOOL_IGNORE_DESTADDR) && destaddr != nullptr) {
            record(cc, "destaddr", &e->destaddr, vbuf_tostring(destaddr), vbuf_length(destaddr));
        }
    }
    record_option(cc, qe, ZRP_KEY_SOURCEFULLNAME, "sourcefullname", &e->sourcefullname);
    record_option(cc, qe, ZRP_KEY_DESTFULLNAME, "destfullname", &e->destfullname);
    int sublen = 0;
    const char *subject = qe_option_get2(qe, ZRP_KEY_SUBJECT, &sublen);
    if (subject != nullptr && sublen > 0) {
        // Stored ready for the reply: a message with subject Offer gives Re: Offer.
        std::string re = "Re: " + std::string(subject, static_cast<size_t>(sublen));
        record(cc, "subject", &e->subject, re.data(), static_cast<int>(re.size()));
    }
    // Only sessions on incoming connectors have a logged-in user.
    {
        vbuf_owner route;
        sat_get_hooks()->user_routesat(cc, &route);
        record(cc, "route", &e->route, vbuf_tostring(&route), vbuf_length(&route));
    }
    // Runs after the user's route so that a route given in the message wins; when the option is
    // absent or empty, the user's route stays.
    record_option(cc, qe, ZRP_KEY_ROUTESAT, "route", &e->route);
    if (vbuf_length(e->route) > 0) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: %s replies will be routed to `%s'\n", "satentry_populate_from_qe",
             sat_ccname(cc), vbuf_tostring(e->route));
    }
    int ulen = 0;
    const char *user = qe_option_get2(qe, ZRP_KEY_USERNAME, &ulen);
    // Set even when the message names no user, unlike the fields above, so a reused entry does not
    // keep the user of an earlier message.
    vbuf_setvbuf(&e->username, user != nullptr ? user : "", user != nullptr ? ulen : 0);
    e->expire = xgetsecs2("satentry_populate_from_qe") + pool_expire(pool);
}

void set_option(connectorchild_t *cc, QE *qe, int key, const char *what, const vbuf_t *value) {
    // An empty value leaves the option as the reply brought it.
    if (vbuf_length(value) == 0) return;
    qe_option_replace2(qe, key, vbuf_tostring(value), vbuf_length(value));
    if (what != nullptr) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: %s setting %s to `%s'\n", "satentry_copy_to_qe", sat_ccname(cc), what,
             vbuf_tostring(value));
    }
}

// Turns a reply back towards the original sender, the reverse of satentry_populate_from_qe. The
// addresses in info are rewritten even when there is no message; the options need one.
void satentry_copy_to_qe(satpool_t *pool, satinfo_t *info, const satentry_t *e) {
    static const char *const kFn = "satentry_copy_to_qe";
    connectorchild_t *cc = info->cc;
    QE *qe = info->qe;
    xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: %s replacing destaddr with %s\n", kFn, sat_ccname(cc),
         vbuf_notnull(e->sourceaddr));
    vbuf_init(info->destaddr);
    vbuf_appendbuf(info->destaddr, e->sourceaddr);
    // The recorded destination is there only for entries filled in while the pool was both
    // THREADED and IGNORE_DESTADDR; otherwise the reply's source address stays as it is.
    if ((pool_flags(pool) & SATPOOL_IGNORE_DESTADDR) && vbuf_length(e->destaddr) > 0) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: %s replacing sourceaddr with `%s'\n", kFn, sat_ccname(cc),
             vbuf_tostring(e->destaddr));
        vbuf_init(info->sourceaddr);
        vbuf_appendbuf(info->sourceaddr, e->destaddr);
    }
    if (qe == nullptr) return;
    set_option(cc, qe, ZRP_KEY_XUSERNAME, nullptr, e->username);
    // A delivery report keeps the ORIGID it came with.
    if (qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL) != ZRP_MSGTYPE_DLR) {
        set_option(cc, qe, ZRP_KEY_ORIGID, "origid", e->reference);
    }
    set_option(cc, qe, ZRP_KEY_INREPLYTO, "in-reply-to", e->messageid);
    set_option(cc, qe, ZRP_KEY_REFERENCES, "references", e->references);
    int routelen = 0;
    const char *route = qe_option_get2(qe, ZRP_KEY_ROUTE, &routelen);
    // A route the reply already carries takes precedence over the recorded one.
    if (route == nullptr || routelen == 0) set_option(cc, qe, ZRP_KEY_ROUTE, "route", e->route);
    set_option(cc, qe, ZRP_KEY_QUOTEDREPLY, "origmessage", e->origmessage);
    // The two names are swapped, because the sender of the first message is the receiver of the
    // reply.
    set_option(cc, qe, ZRP_KEY_DESTFULLNAME, "destfullname", e->sourcefullname);
    set_option(cc, qe, ZRP_KEY_SOURCEFULLNAME, "sourcefullname", e->destfullname);
    set_option(cc, qe, ZRP_KEY_SUBJECT, "subject", e->subject);
}

// ---- expiry -----------------------------------------------------------------------------

int drop_empty_list(void *value, void *arg, void **) {
    auto *l = static_cast<satlist_t *>(value);
    mutex_lock(l->lock);
    bool empty = list_size(l->list_expires) == 0;
    // Unlocked before the result is returned: a 1 lets the tree walk drop the list, and
    // satlist_free destroys this lock. The pool's lock, held by expire_pool, keeps others from
    // getting at the list in between.
    mutex_unlock(l->lock);
    if (!empty) return 0;
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: list for addr `%s' is now empty\n", "sat_tc_expire",
         vbuf_tostring(l->destaddr));
    ++*static_cast<int *>(arg);
    return 1;
}

// Ends a pool's expired sessions, then drops the satlists that have no entries left. The whole
// pass runs under the pool's lock.
void expire_pool(satpool_t *pool, void *arg) {
    static const char *const kFn = "sat_tc_expire";
    time_t now = *static_cast<time_t *>(arg);
    mutex_lock(pool->lock);
    int size = list_size(pool->list_expires);
    if (size > 0) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: expire from SAT pool %s with list size %d\n", kFn, pool->name, size);
    }
    for (;;) {
        // The list is ordered by expiry, so the pass can stop at the first entry still valid. With
        // expiries 100, 200 and 300 and a now of 250, two entries go and the third is put back.
        auto *e = static_cast<satentry_t *>(list_extractfirst(pool->list_expires));
        if (e == nullptr) break;
        if (satentry_isexpired(e, now)) {
            // The entry has just left the pool's list, so the 0 asks for removal from its satlist.
            // The maps and the stored record are dealt with before the entry is freed.
            satentry_remove(e, 0);
            satentry_free(e);
            continue;
        }
        list_insert(pool->list_expires, e);
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: no more entries in list_expires, list size %d\n", kFn,
             list_size(pool->list_expires));
        break;
    }
    int removed = 0;
    // Only after the entries are gone, as each of them points to its satlist.
    tree_removebyfunc(pool->entries, drop_empty_list, &removed);
    if (removed > 0) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: removing %d empty satlist entries\n", kFn, removed);
    }
    mutex_unlock(pool->lock);
}

// ---- walks ------------------------------------------------------------------------------

void write_xml(FILE *fp, const satentry_t *e, const char *poolname, const vbuf_t *destkey) {
    vbuf_t out;
    vbuf_init3(&out, 1024, 0);
    vbuf_append(&out, "<sat>\n");
    persist_appendxml_string(&out, "pool", poolname);
    persist_appendxml_vbuf(&out, "destaddr", destkey);
    persist_appendxml_int(&out, "origmessage_charset", e->origmessage_charset);
    persist_appendxml_time(&out, "expire", e->expire);
    persist_appendxml_vbuf(&out, "sourceaddr", e->sourceaddr);
    persist_appendxml_vbuf(&out, "sat_sourceaddr", e->sat_sourceaddr);
    persist_appendxml_vbuf(&out, "reference", e->reference);
    persist_appendxml_vbuf(&out, "username", e->username);
    persist_appendxml_vbuf(&out, "route", e->route);
    persist_appendxml_vbuf(&out, "messageid", e->messageid);
    persist_appendxml_vbuf(&out, "references", e->references);
    // Hex keeps arbitrary message text, line breaks included, from disturbing the XML.
    persist_appendxml_vbuf_hex(&out, "origmessage", e->origmessage);
    persist_appendxml_vbuf(&out, "sourcefullname", e->sourcefullname);
    persist_appendxml_vbuf(&out, "destfullname", e->destfullname);
    persist_appendxml_vbuf(&out, "subject", e->subject);
    persist_appendxml_vbuf(&out, "origdestaddr", e->destaddr);
    vbuf_append(&out, "</sat>\n");
    if (fp != nullptr) fwrite(vbuf_tostring(&out), 1, static_cast<size_t>(vbuf_length(&out)), fp);
    vbuf_freeptr(&out);
}

void persist_entry(void *item, void *arg) {
    auto *e = static_cast<satentry_t *>(item);
    auto *a = static_cast<satarg_t *>(arg);
    // Entries do not hold their destination key themselves; it lives in their satlist.
    const vbuf_t *destkey = e->list != nullptr ? e->list->destaddr : a->destaddr;
    if (a->format == 1) {
        write_xml(a->fp, e, a->poolname, destkey);
    } else {
        sat_db_save(e);
    }
}

// Walks the pool's expiry list, which holds the entries of all its satlists. The pool's lock is
// held throughout; saving takes no pool lock, so it can be called from inside the walk.
void persist_pool(satpool_t *pool, void *arg) {
    auto *a = static_cast<satarg_t *>(arg);
    mutex_lock(pool->lock);
    a->poolname = pool->name;
    a->list = pool->list_expires;
    list_foreach(pool->list_expires, persist_entry, a);
    a->list = nullptr;
    mutex_unlock(pool->lock);
}

void log_file_error(const char *fn, const char *what, const satentry_t *e) {
    xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: %s from `%s' to `%s'\n", fn, what, vbuf_notnull(e->sourceaddr),
         e->list != nullptr ? vbuf_notnull(e->list->destaddr) : "");
}

}  // namespace

extern "C" {

// ---- in memory ------------------------------------------------------------------

void sat_tc_pool_init(satpool_t *pool) {
    if (pool == nullptr) return;
    pool->entries = tree_create(satlist_free);
    // This list owns the entries and frees them with satentry_free when it is destroyed. The
    // satlists and the two maps only point to them.
    pool->list_expires =
        list_create2(LISTTYPE_AVL_KELVO, satentry_compare, reinterpret_cast<list_destroy_func_t>(satentry_free),
                     "satpool");
    pool->source_map = tcmapnew2(SATPOOL_MAP_BUCKETS);
    pool->sat_map = tcmapnew2(SATPOOL_MAP_BUCKETS);
}

// Frees the entries with the pool's list, the satlists with the tree, and last the maps, which
// hold bare pointers. Stored records are not touched. The fields become null, and sat_tc_pool_init
// has to run before the pool is used again.
void sat_tc_pool_clear(satpool_t *pool) {
    if (pool == nullptr) return;
    list_destroy(pool->list_expires);
    pool->list_expires = nullptr;
    tree_free(pool->entries);
    pool->entries = nullptr;
    if (pool->source_map != nullptr) tcmapdel(pool->source_map);
    if (pool->sat_map != nullptr) tcmapdel(pool->sat_map);
    pool->source_map = nullptr;
    pool->sat_map = nullptr;
}

// Replaces sourceaddr with a lent address for the message's destination. A missing pool, address
// or key returns 0 and changes nothing; ZRP_RC_BUSY means no address could be had, and sourceaddr
// is then unchanged.
int sat_tc_create(connectorchild_t *cc, QE *qe, satpool_t *pool, vbuf_t *sourceaddr, const vbuf_t *destkey) {
    if (pool == nullptr || sourceaddr == nullptr || destkey == nullptr) return 0;
    mutex_lock(pool->lock);
    satlist_t *list = nullptr;
    satentry_t *e = sat_find_next(cc, pool, sourceaddr, destkey, &list);
    if (e == nullptr) {
        mutex_unlock(pool->lock);
        xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: %s pool %s has no usable address for source `%s' and destination `%s'\n",
             "sat_create", sat_ccname(cc), pool->name, vbuf_tostring(sourceaddr), vbuf_tostring(destkey));
        return ZRP_RC_BUSY;
    }
    int dlen = 0;
    const char *dest = qe_option_get2(qe, ZRP_KEY_DESTADDR, &dlen);
    vbuf_owner destaddr;
    if (dest != nullptr) vbuf_append2(&destaddr, dest, dlen);
    satentry_populate_from_qe(cc, qe, pool, e, &destaddr);
    vbuf_freeptr(&destaddr);
    // Saved after the entry is filled in, so that the record holds the new expiry and reply data.
    // With persistfiles off, the final save at shutdown covers it.
    if (persistfiles) sat_db_save(e);
    // The real source has to be noted in the message before the next lines overwrite it.
    qe_option_replace2(qe, ZRP_KEY_ORIGSOURCEADDR, vbuf_tostring(sourceaddr), vbuf_length(sourceaddr));
    vbuf_init(sourceaddr);
    vbuf_appendbuf(sourceaddr, e->sat_sourceaddr);
    link_expiry(e);
    mutex_unlock(list->lock);
    mutex_unlock(pool->lock);
    return 0;
}

// Finds the session for a reply by the lent address it was sent to, extends it and rewrites the
// reply. When nothing is found the addresses stay as they are, and info->rc is set to 9 for an
// unknown destination key or to 8 for an unknown lent address, unless the pool is SOFTFAIL.
void sat_tc_restore(connectorchild_t *cc, satpool_t *pool, satinfo_t *info, const vbuf_t *destkey) {
    static const char *const kFn = "sat_restore";
    if (pool == nullptr || info == nullptr || destkey == nullptr) return;
    bool softfail = (pool_flags(pool) & SATPOOL_SOFTFAIL) != 0;
    mutex_lock(pool->lock);
    // A reply does not create a list: without one there can be no session for this key.
    satlist_t *list = satpool_getlist(cc, pool, destkey, false);
    if (list == nullptr) {
        xlog(XLOG_FAC_SAT | XLOG_INFO, "%s: %s session with source `%s' not found in pool `%s'\n", kFn,
             sat_ccname(cc), vbuf_tostring(info->sourceaddr), pool->name);
        if (!softfail) info->rc = 9;
        mutex_unlock(pool->lock);
        return;
    }
    vbuf_owner key;
    satentry_t *e = map_get(pool->sat_map, keyed(&key, info->destaddr, destkey));
    if (e == nullptr) {
        xlog(XLOG_FAC_SAT | XLOG_INFO, "%s: %s session with destination `%s' not found\n", kFn, sat_ccname(cc),
             vbuf_tostring(info->destaddr));
        if (!softfail) info->rc = 8;
    } else {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2,
             "%s: %s found entry with source `%s' sat_source `%s' list-dest `%s' route `%s' username `%s'\n", kFn,
             sat_ccname(cc), vbuf_notnull(e->sourceaddr), vbuf_notnull(e->sat_sourceaddr),
             vbuf_notnull(list->destaddr), vbuf_notnull(e->route), vbuf_notnull(e->username));
        unlink_expiry(e);
        // A reply starts the session's lifetime afresh: at time 1000 with a pool expiry of 3600,
        // the session now lasts until 4600.
        e->expire = xgetsecs2(kFn) + pool_expire(pool);
        if (persistfiles) sat_db_save(e);
        satentry_copy_to_qe(pool, info, e);
        link_expiry(e);
    }
    mutex_unlock(list->lock);
    mutex_unlock(pool->lock);
}

void sat_tc_expire(time_t now) { sat_for_all_pools(expire_pool, &now); }

// Takes over an entry that was loaded or imported. On -1 it has not been linked anywhere and still
// belongs to the caller.
int sat_tc_add_if_new(satpool_t *pool, const vbuf_t *destkey, satentry_t *entry) {
    if (pool == nullptr || destkey == nullptr || entry == nullptr) return -1;
    mutex_lock(pool->lock);
    satlist_t *list = satpool_getlist(nullptr, pool, destkey, true);
    if (list == nullptr) {
        mutex_unlock(pool->lock);
        return -1;
    }
    vbuf_owner key;
    // Only the lent address counts as a duplicate; two entries with the same source but different
    // lent addresses are both accepted, and the later one then owns the source key.
    if (map_get(pool->sat_map, keyed(&key, entry->sat_sourceaddr, destkey)) != nullptr) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: read duplicate mapping from %s to %s\n", "sat_tc_add_if_new",
             vbuf_tostring(entry->sourceaddr), vbuf_tostring(entry->sat_sourceaddr));
        mutex_unlock(list->lock);
        mutex_unlock(pool->lock);
        return -1;
    }
    entry->list = list;
    // key still holds the lent address and destination key from the check above, so this insert
    // must come before the next line rebuilds it.
    map_put(pool->sat_map, &key, entry);
    map_put(pool->source_map, keyed(&key, entry->sourceaddr, destkey), entry);
    // Entries from an older file, spool files or an import move to the
    // current backend here.
    sat_db_save(entry);
    // The entry is linked whether or not the save succeeded, so a storage error does not lose the
    // session in memory.
    link_expiry(entry);
    mutex_unlock(list->lock);
    mutex_unlock(pool->lock);
    return 0;
}

// Unhooks an entry from the maps, one expiry list and the backend, but does not free it. The
// caller holds the pool's lock and has already taken the entry out of the other list. An entry
// without a list was never added, and nothing is done for it.
void sat_tc_remove(satentry_t *entry, int from_pool_list) {
    if (entry == nullptr || entry->list == nullptr) return;
    satlist_t *list = entry->list;
    satpool_t *pool = list->pool;
    vbuf_owner key;
    map_out(pool->source_map, keyed(&key, entry->sourceaddr, list->destaddr), entry);
    map_out(pool->sat_map, keyed(&key, entry->sat_sourceaddr, list->destaddr), entry);
    // Nonzero is for satlist_next, which took the entry from its satlist; zero is for expire_pool,
    // which took it from the pool's list.
    list_extract(from_pool_list ? pool->list_expires : list->list_expires, entry);
    sat_db_remove_entry(entry);
}

void sat_tc_persist(satarg_t *arg) {
    if (arg == nullptr) return;
    sat_for_all_pools(persist_pool, arg);
}

// Packs the entry and hands it to whichever backend the table selects, so both share this step.
// The uuid is ensured first because it is the record's key; a later save of the same entry
// replaces its record.
int sat_tc_save(satentry_t *entry) {
    if (entry == nullptr) return -1;
    if (store_uuid_ensure(&entry->uuid) != 0) return -1;
    char space[kSaveInline];
    vbuf_t value;
    vbuf_initbuf(&value, space, sizeof space);
    const satlist_t *list = entry->list;
    // The destination key and pool name go into the record because loading has to find the right
    // pool and satlist from it alone.
    storage_pack_sat(&value, entry, list != nullptr ? vbuf_tostring(list->destaddr) : "",
                     list != nullptr && list->pool != nullptr ? list->pool->name : "");
    int rc = sat_db_save_data(entry, &value);
    vbuf_freeptr(&value);
    return rc;
}

// ---- the hash file ----------------------------------------------------------------

int sat_tc_init(void) { return sat_tc_init2(0); }

// Does nothing when the file is open already. With bit 1 set only an existing file is wanted, and
// a failed open still returns 0.
int sat_tc_init2(int flags) {
    std::lock_guard<std::mutex> g(file_lock);
    if (file != nullptr) return 0;
    int rc = tc_init2(kName, &file, 0, (flags & 1) ? TC_FLAG_EXISTING : 0);
    if (rc != 0 && (flags & 1)) return 0;
    return rc;
}

void sat_tc_shutdown(void) {
    std::lock_guard<std::mutex> g(file_lock);
    tc_close(file);
    file = nullptr;
}

int sat_tc_save_data(satentry_t *entry, const vbuf_t *value) {
    if (entry == nullptr || entry->uuid == nullptr || value == nullptr) return -1;
    bool ok = false;
    {
        std::lock_guard<std::mutex> g(file_lock);
        // A put under the same uuid overwrites the older record, so a refreshed session does not
        // pile up copies.
        ok = file != nullptr && tchdbput(file, entry->uuid, STORE_UUID_LEN, vbuf_tostring(value), vbuf_length(value));
    }
    if (!ok) {
        log_file_error("sat_tc_save_data", "could not save sat", entry);
        return -1;
    }
    // The mark is set only after a successful put; it is what later makes sat_tc_remove_entry
    // delete the record.
    entry->flags |= SATENTRY_IN_TC;
    return 0;
}

void sat_tc_remove_entry(satentry_t *entry) {
    if (entry == nullptr || !(entry->flags & SATENTRY_IN_TC) || entry->uuid == nullptr) return;
    bool ok = true;
    {
        std::lock_guard<std::mutex> g(file_lock);
        // A missing record is gone already.
        if (file != nullptr && !tchdbout(file, entry->uuid, STORE_UUID_LEN)) ok = tchdbecode(file) == TCENOREC;
    }
    if (!ok) xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: could not remove sat\n", "sat_tc_remove_entry");
    // Cleared even after a failed delete, so the removal is logged once and not tried again.
    entry->flags &= ~SATENTRY_IN_TC;
}

// Returns 0 without loading when there is no file. The lock covers only the opening.
int sat_tc_loadall(void) {
    {
        std::lock_guard<std::mutex> g(file_lock);
        if (file == nullptr) {
            int rc = tc_init2(kName, &file, 0, TC_FLAG_EXISTING);
            if (rc != 0) return rc;
            if (file == nullptr) return 0;
        }
    }
    time_t now = xgetsecs2("sat_tc_loadall");
    auto load = [](const char *key, int keylen, const char *value, int valuelen, void *arg) -> int {
        // A refusal is passed on as -1, so that the record is left out when the file is rewritten.
        return sat_add_loaded(key, keylen, value, valuelen, SATENTRY_IN_TC, *static_cast<time_t *>(arg));
    };
    // The loader saves through the store, which may be this file: the lock
    // is not held (nothing else runs while the store loads).
    return tc_loadall(kName, &file, load, &now);
}

// The handle is passed by address because it is closed along with the deletion; later calls then
// find no file.
void sat_tc_remove_if_empty(void) {
    std::lock_guard<std::mutex> g(file_lock);
    tc_close_and_remove_empty(&file, nullptr, kName);
}

// Counts the records in the file, not the entries in memory; 0 also when no file is open.
long long sat_tc_count(void) {
    std::lock_guard<std::mutex> g(file_lock);
    return file != nullptr ? static_cast<long long>(tchdbrnum(file)) : 0;
}

}  // extern "C"
