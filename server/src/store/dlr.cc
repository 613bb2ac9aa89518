// Delivery-report store: records, indices, use counts, creation, expiry,
// trimming and flush.
#include "store/dlr.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/periodic.h"
#include "base/xtime.h"
#include "model/confkeys.h"
#include "store/dlr_cancel.h"
#include "store/dlr_db.h"
#include "store/dlr_file.h"
#include "store/storage.h"

int persistdlrs = 1;

namespace {

// ---- list orders ------------------------------------------------------------

int compare_ids(const dlr_t *a, const dlr_t *b) {
    return strcmp(a->id != nullptr ? a->id : "", b->id != nullptr ? b->id : "");
}

int compare_times(time_t ta, time_t tb, const dlr_t *a, const dlr_t *b) {
    if (ta != tb) return ta < tb ? -1 : 1;
    return compare_ids(a, b);
}

struct ByCreated {
    bool operator()(const dlr_t *a, const dlr_t *b) const { return dlr_compare(a, b) < 0; }
};
struct ByExpires {
    bool operator()(const dlr_t *a, const dlr_t *b) const { return dlr_compare_expires(a, b) < 0; }
};
struct ByExpired {
    bool operator()(const dlr_t *a, const dlr_t *b) const { return dlr_compare_expired(a, b) < 0; }
};

// ---- store state --------------------------------------------------------------

// The store is split two ways, so that the road's threads (intake adding
// records, a centre's answers giving them their reference, receipts
// matching and removing them) seldom meet on a lock:
// - stripes, by a hash of the record's id: each holds the id index, the
//   places and the three lists (trim, expiry, expired) of its records,
//   and guards their busy count and flags;
// - reference shards, by a hash of the reference: each holds the
//   reference index of its references.
// Lock order: reference shards (ascending) before stripes (ascending).
// dlr_lock holds them all; dlr_lock_reference one shard and the stripes of
// the records listed under the reference.  A record's id, created, expires
// and expired do not change while it is listed (they are its keys in the
// sorted lists), and its id never changes while it is indexed (it picks
// the stripe).  kStripes + kRefShards locks at most are held by one thread
// at once (ThreadSanitizer follows at most 64).
constexpr unsigned kStripes = 32;
constexpr unsigned kRefShards = 16;

// Looked up by a view of the reference, without a copy.
struct ReferenceHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using KwMap = std::unordered_map<std::string, std::vector<dlr_t *>, ReferenceHash, std::equal_to<>>;
using TrimList = std::set<dlr_t *, ByCreated>;
using ExpiresList = std::set<dlr_t *, ByExpires>;
using ExpiredList = std::set<dlr_t *, ByExpired>;

// Where an indexed record is listed, so that taking it off a list costs no
// search (map entries and set elements stay in place while they exist).
struct Place {
    KwMap::value_type *kw = nullptr;  // its reference's entry, or null
    bool listed = false;              // in trimlist and list_expires
    TrimList::iterator trim;
    ExpiresList::iterator expires;
    bool expired_listed = false;      // in list_expired
    ExpiredList::iterator expired;
};

using IdMap = std::unordered_map<std::string_view, dlr_t *>;
using PlaceMap = std::unordered_map<const dlr_t *, Place>;

struct alignas(64) Stripe {
    std::mutex lock;
    IdMap idmap;      // id -> record
    PlaceMap places;  // every indexed record
    TrimList trimlist;
    ExpiresList list_expires;
    ExpiredList list_expired;
};

struct alignas(64) RefShard {
    std::mutex lock;
    KwMap kwmap;  // reference -> records
};

struct Store {
    RefShard refshards[kRefShards];
    Stripe stripes[kStripes];
    // Mirrors read without a lock: records held by id, and the records in
    // the expiry lists (the figure every new message is admitted against).
    std::atomic<int> count{0};
    std::atomic<int> pending{0};
};

// Made on first use and never destroyed, so that the store works for
// callers in other modules' static constructors and destructors.
Store &st() {
    static Store *store = new Store;
    return *store;
}

unsigned stripe_no(const char *id) {
    return static_cast<unsigned>(std::hash<std::string_view>{}(id != nullptr ? id : "") % kStripes);
}

Stripe &stripe_of(const char *id) { return st().stripes[stripe_no(id)]; }
Stripe &stripe_of(const dlr_t *dlr) { return stripe_of(dlr->id); }

unsigned refshard_no(std::string_view kw) { return static_cast<unsigned>(ReferenceHash{}(kw) % kRefShards); }

RefShard &refshard_of(std::string_view kw) { return st().refshards[refshard_no(kw)]; }

// Takes the locks of a mask's members in ascending order, and lets them
// go in the reverse order.
template <typename Member, size_t N>
void lock_masked(Member (&members)[N], uint64_t mask) {
    for (size_t i = 0; i < N; ++i)
        if (mask & (uint64_t{1} << i)) members[i].lock.lock();
}

template <typename Member, size_t N>
void unlock_masked(Member (&members)[N], uint64_t mask) {
    for (size_t i = N; i-- > 0;)
        if (mask & (uint64_t{1} << i)) members[i].lock.unlock();
}

// The index entries of the records this thread took out of the index,
// freed once it has let the locks go: a free can wait for one of malloc's
// own locks, and under a stripe or a shard every thread that indexes,
// looks up or matches a record there would wait with it.
struct Unindexed {
    std::vector<KwMap::node_type> refs;
    std::vector<PlaceMap::node_type> places;
    std::vector<IdMap::node_type> ids;
    std::vector<TrimList::node_type> trims;
    std::vector<ExpiresList::node_type> expires;
    std::vector<ExpiredList::node_type> expired;

    void clear() {
        refs.clear();
        places.clear();
        ids.clear();
        trims.clear();
        expires.clear();
        expired.clear();
    }
};
thread_local Unindexed t_unindexed;

void lock_stripes(uint64_t mask) { lock_masked(st().stripes, mask); }
void unlock_stripes(uint64_t mask) { unlock_masked(st().stripes, mask); }
// Before any stripe.
void lock_refshards(uint32_t mask) { lock_masked(st().refshards, mask); }
// The shards are let go last: what was taken out of the index meanwhile is
// freed now.
void unlock_refshards(uint32_t mask) {
    unlock_masked(st().refshards, mask);
    t_unindexed.clear();
}

static_assert(kStripes <= 64, "a stripe mask is one 64-bit word");
static_assert(kRefShards <= 32, "a shard mask is one 32-bit word");
static_assert(kStripes + kRefShards <= 64, "dlr_lock holds every lock at once");
constexpr uint64_t kAllStripes = kStripes == 64 ? ~uint64_t{0} : (uint64_t{1} << kStripes) - 1;
constexpr uint32_t kAllRefShards = kRefShards == 32 ? ~uint32_t{0} : (uint32_t{1} << kRefShards) - 1;

// The locks this thread holds under dlr_lock_reference.
thread_local uint64_t reference_stripes = 0;
thread_local uint32_t reference_shards = 0;

// Settings: until the first refresh no limits, a delay of 1 s, expiry
// status 11 and no expiry error.
std::atomic<int> dlrs_maxsize{-1};
std::atomic<int> dlrssize_reject{-1};
std::atomic<int> dlrvp{DLR_DEFAULT_DLRVP};
std::atomic<long> dlr_delay_usecs{1000000};
std::atomic<int> dlr_expires_status{ZRP_STATUS_UNKNOWN};
std::atomic<int> dlr_expires_error{-1};

dlr_engine_t engine{};

constexpr const char *kNull = "(null)";

const char *str(const char *s) { return s != nullptr ? s : kNull; }

void recompute_keyword_without_0(dlr_t *dlr) {
    const char *p = dlr->keyword;
    if (p != nullptr) {
        while (*p == '0') ++p;
    }
    dlr->keyword_without_0 = p;
}

void replace_text(char **field, const char *text) {
    char *copy = text != nullptr ? xstrdup(text) : nullptr;
    oqa_free(*field);
    *field = copy;
}

// ---- the engine's view --------------------------------------------------------

// A connector's settings as the store uses them, with their defaults.
struct ConnSettings {
    dlr_connsettings_t s;
    ConnSettings() {
        vbuf_init0(&s.name);
        vbuf_init0(&s.dlraddress);
        s.dlrexpires = DLR_DEFAULT_EXPIRES;
        s.expires_status = 0;
        s.dlr_to_same_ip = 0;
        s.dlrminmatchlength = 0;
        s.set_dlr_text = 0;
    }
    explicit ConnSettings(connector_t *c) : ConnSettings() {
        if (c != nullptr) engine.connector_settings(c, &s);
    }
    ~ConnSettings() {
        vbuf_freeptr(&s.name);
        vbuf_freeptr(&s.dlraddress);
    }
    ConnSettings(const ConnSettings &) = delete;
    ConnSettings &operator=(const ConnSettings &) = delete;
    const char *name() const { return vbuf_tostring(&s.name); }
    int expires_status() const {
        return s.expires_status != 0 ? s.expires_status : dlr_expires_status.load();
    }
};

connector_t *connector_of(connectorchild_t *cc) {
    return cc != nullptr ? engine.child_connector(cc) : nullptr;
}

struct Session {
    dlr_session_t s{};
    explicit Session(connectorchild_t *cc) {
        vbuf_init0(&s.remoteip);
        vbuf_init0(&s.routedlr);
        if (cc != nullptr) engine.session(cc, &s);
    }
    ~Session() {
        vbuf_freeptr(&s.remoteip);
        vbuf_freeptr(&s.routedlr);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
};

// ---- indexing (the record's stripe held, and the reference shards named) ------

// The reference a record is listed under (leading zeros stripped), empty
// for none.
std::string_view reference_of(const dlr_t *dlr) {
    return dlr->keyword_without_0 != nullptr ? dlr->keyword_without_0 : "";
}

// The record's stripe held.
Place *place_of(const dlr_t *dlr) {
    auto &places = stripe_of(dlr).places;
    auto it = places.find(dlr);
    return it != places.end() ? &it->second : nullptr;
}

// The reference shard of the record's listed reference, none when it is
// not listed under one (the record's stripe held).
uint32_t listed_shard_locked(const dlr_t *dlr) {
    const Place *place = place_of(dlr);
    return place != nullptr && place->kw != nullptr ? uint32_t{1} << refshard_no(place->kw->first) : 0;
}

// Runs f with the record's stripe held and the reference shards it needs:
// that of the reference it is listed under, and that of kw (none when
// empty).  The listed reference is read under the stripe, which must be
// let go of to take a shard; if it changed meanwhile, the locks are taken
// again.
template <typename F>
void with_record_locks(dlr_t *dlr, std::string_view kw, F f) {
    Stripe &s = stripe_of(dlr);
    const uint32_t wanted = kw.empty() ? 0 : uint32_t{1} << refshard_no(kw);
    s.lock.lock();
    uint32_t shards = wanted | listed_shard_locked(dlr);
    if (shards == 0) {
        f();
        s.lock.unlock();
        t_unindexed.clear();
        return;
    }
    for (;;) {
        s.lock.unlock();
        lock_refshards(shards);
        s.lock.lock();
        const uint32_t now = wanted | listed_shard_locked(dlr);
        if ((now & ~shards) == 0) break;
        s.lock.unlock();
        unlock_refshards(shards);
        s.lock.lock();
        shards = now;
    }
    f();
    s.lock.unlock();
    unlock_refshards(shards);
}

// The record's stripe and the shard of its listed reference held.
void unlist_locked(dlr_t *dlr) {
    Place *place = place_of(dlr);
    if (place == nullptr || place->kw == nullptr) return;
    KwMap::value_type *entry = place->kw;
    place->kw = nullptr;
    std::vector<dlr_t *> &v = entry->second;
    auto p = std::find(v.begin(), v.end(), dlr);
    if (p != v.end()) v.erase(p);
    if (v.empty()) {
        KwMap &kwmap = refshard_of(entry->first).kwmap;
        t_unindexed.refs.push_back(kwmap.extract(kwmap.find(entry->first)));
    }
}

// Puts the record in idmap, lists it once under its reference and sorts it
// into trimlist and list_expires (a listed record stays in place: its keys
// do not change while listed).  New records are the newest: sorted in from
// the end.
// The id index's part (the record's stripe held): false when another
// record holds the id.
bool index_id_locked(dlr_t *dlr) {
    auto [slot, inserted] = stripe_of(dlr).idmap.try_emplace(std::string_view(dlr->id), dlr);
    if (!inserted && slot->second != dlr) return false;
    if (inserted) st().count.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// The reference index's and the lists' part (the record's stripe held, and
// the shards of its listed and its new reference).
void index_lists_locked(dlr_t *dlr) {
    const std::string_view kw = reference_of(dlr);
    Stripe &s = stripe_of(dlr);
    Place &place = s.places[dlr];
    if (place.kw != nullptr && place.kw->first != kw) unlist_locked(dlr);
    if (!kw.empty() && place.kw == nullptr) {
        KwMap &kwmap = refshard_of(kw).kwmap;
        auto entry = kwmap.find(kw);
        if (entry == kwmap.end()) entry = kwmap.emplace(std::string(kw), std::vector<dlr_t *>{}).first;
        entry->second.push_back(dlr);
        place.kw = &*entry;
    }
    if (!place.listed) {
        place.trim = s.trimlist.insert(s.trimlist.end(), dlr);
        place.expires = s.list_expires.insert(s.list_expires.end(), dlr);
        place.listed = true;
        st().pending.fetch_add(1, std::memory_order_relaxed);
    }
}

bool index_locked(dlr_t *dlr) {
    if (!index_id_locked(dlr)) return false;
    index_lists_locked(dlr);
    return true;
}

// index_locked with the locks it needs taken.
bool index_record(dlr_t *dlr) {
    bool indexed = false;
    with_record_locks(dlr, reference_of(dlr), [dlr, &indexed] { indexed = index_locked(dlr); });
    return indexed;
}

// Takes the record off trimlist and list_expires, and off list_expired with
// also_expired (the record's stripe held).
void delist_locked(dlr_t *dlr, bool also_expired) {
    Stripe &s = stripe_of(dlr);
    Place *place = place_of(dlr);
    if (place == nullptr) {
        // Not indexed (a record the expiry was handed directly).
        s.trimlist.erase(dlr);
        if (s.list_expires.erase(dlr) > 0) st().pending.fetch_sub(1, std::memory_order_relaxed);
        if (also_expired) s.list_expired.erase(dlr);
        return;
    }
    if (place->listed) {
        t_unindexed.trims.push_back(s.trimlist.extract(place->trim));
        t_unindexed.expires.push_back(s.list_expires.extract(place->expires));
        place->listed = false;
        st().pending.fetch_sub(1, std::memory_order_relaxed);
    }
    if (also_expired && place->expired_listed) {
        t_unindexed.expired.push_back(s.list_expired.extract(place->expired));
        place->expired_listed = false;
    }
}

// The record's stripe held.
void list_expired_locked(dlr_t *dlr) {
    auto at = stripe_of(dlr).list_expired.insert(dlr).first;
    if (Place *place = place_of(dlr)) {
        place->expired = at;
        place->expired_listed = true;
    }
}

// The record's stripe and the shard of its listed reference held.
void unindex_lists_locked(dlr_t *dlr) {
    delist_locked(dlr, true);
    unlist_locked(dlr);
    if (auto place = stripe_of(dlr).places.extract(dlr)) t_unindexed.places.push_back(std::move(place));
}

void unindex_id_locked(dlr_t *dlr) {
    Stripe &s = stripe_of(dlr);
    auto it = s.idmap.find(std::string_view(dlr->id));
    if (it != s.idmap.end() && it->second == dlr) {
        t_unindexed.ids.push_back(s.idmap.extract(it));
        st().count.fetch_sub(1, std::memory_order_relaxed);
    }
}

void unindex_locked(dlr_t *dlr) {
    unindex_lists_locked(dlr);
    unindex_id_locked(dlr);
}

// The part of a removal that runs without the lock, on a record no longer
// indexed: its older spool file, its backend copy (unless kept), the memory.
void finish_removal(dlr_t *dlr) {
    if (xlog_enabled(XLOG_FAC_DLR | XLOG_DEBUG))
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: dlr %s at %p with keyword `%s' busy %d freeit %d keep %d\n",
             "dlr_remove", str(dlr->id), static_cast<void *>(dlr), LogSafe(str(dlr->keyword)).c_str(), dlr->busy,
             (dlr->flags & DLRF_FREEIT) != 0, (dlr->flags & DLRF_KEEP) != 0);
    if (dlr->filename != nullptr) oqa_unlink(dlr->filename);
    if (!(dlr->flags & DLRF_KEEP)) dlr_db_remove(dlr);
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: free dlr %s at %p freeit %d\n", "dlr_remove", str(dlr->id),
         static_cast<void *>(dlr), (dlr->flags & DLRF_FREEIT) != 0);
    dlr_free(dlr);
}

bool usable_locked(const dlr_t *dlr) { return dlr->busy == 0 && !(dlr->flags & DLRF_FREEIT); }

// Ends the use of a record taken for a report: the report delivery.
void deliver(connectorchild_t *cc, dlr_t *dlr, dlrinfo_t *info) {
    engine.send2(cc, dlr, nullptr, nullptr, info, nullptr);
}

struct AddParts {
    dlr_t *dlr;
    int added = 0;
};

void add_part(zrp_option_t *o, void *arg) {
    auto *ap = static_cast<AddParts *>(arg);
    const char *text = zrp_option_get(o);
    if (text == nullptr) return;
    dlr_t *dlr = ap->dlr;
    if (dlr->parts == nullptr) dlr->parts = pbuf_create(4, 4, nullptr);
    char *copy = xstrdup(text);
    if (dlr->parts == nullptr || copy == nullptr || pbuf_append(dlr->parts, copy) != 0) {
        oqa_free(copy);
        return;
    }
    ++ap->added;
    if (dlr->keywordin != nullptr && strcmp(dlr->keywordin, text) == 0) {
        oqa_free(dlr->keywordin);
        dlr->keywordin = nullptr;
    }
}

void copy_network_option(zrp_option_t *o, void *arg) {
    switch (o->key) {
    case ZRP_KEY_IMSI:
    case ZRP_KEY_MCC:
    case ZRP_KEY_MNC:
    case ZRP_KEY_MSC: zrp_oh_add0(static_cast<zrp_oh_t *>(arg), zrp_option_dup(o)); break;
    default: break;
    }
}

int msgtype_of(const QE *qe) { return qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL); }

void set_vbuf(vbuf_t *v, const char *text) {
    vbuf_init(v);
    if (text != nullptr) vbuf_append(v, text);
}

}  // namespace

extern "C" {

// ---- construction and small functions ------------------------------------------

dlr_t *dlr_create(void) {
    auto *dlr = static_cast<dlr_t *>(oqa_calloc(1, sizeof(dlr_t)));
    if (dlr == nullptr) return nullptr;
    dlr->sourceaddrin = typed_address_create();
    dlr->destaddrin = typed_address_create();
    if (dlr->sourceaddrin == nullptr || dlr->destaddrin == nullptr) {
        dlr_free(dlr);
        return nullptr;
    }
    long usecs = dlr_delay_usecs.load();
    dlr->delay.tv_sec = usecs / 1000000;
    dlr->delay.tv_usec = usecs % 1000000;
    return dlr;
}

dlr_t *dlr_create_from_record(const char *key, int keylen, const char *value, int valuelen) {
    if (key == nullptr || keylen <= 0) return nullptr;
    dlr_t *dlr = dlr_create();
    if (dlr == nullptr) return nullptr;
    dlr->id = xstrndup(key, static_cast<size_t>(keylen));
    if (dlr->id == nullptr || storage_unpack_dlr(dlr, value, valuelen) != 0) {
        dlr_free(dlr);
        return nullptr;
    }
    dlr->busy = 0;
    return dlr;
}

void dlr_free(dlr_t *dlr) {
    if (dlr == nullptr) return;
    dlr_clear(dlr);
    oqa_free(dlr);
}

void dlr_clear(dlr_t *dlr) {
    if (dlr == nullptr) return;
    for (char *s : {dlr->id, dlr->sourceaddr, dlr->destaddr, dlr->keyword, dlr->keywordin,
                    dlr->connectorname, dlr->route, dlr->xusername, dlr->dlraddress, dlr->dlrpid,
                    dlr->pluginarg, dlr->filename, dlr->remoteip})
        oqa_free(s);
    typed_address_free(dlr->sourceaddrin);
    typed_address_free(dlr->destaddrin);
    pbuf_free(dlr->parts);
    zrp_oh_destroy(&dlr->options);
}

void dlr_setsubmitted2(dlr_t *dlr, time_t when) {
    if (dlr == nullptr) return;
    dlr->submitted = when;
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: dlr %s sets submitted to %ld\n", __func__, str(dlr->id),
         static_cast<long>(when));
}

void dlr_setdone2(dlr_t *dlr, time_t when) {
    if (dlr == nullptr) return;
    dlr->donets = when;
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: dlr %s sets done to %ld\n", __func__, str(dlr->id),
         static_cast<long>(when));
}

int dlr_get_expires_status(connector_t *c) {
    ConnSettings cs(c);
    int status = cs.expires_status();
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s expires status %d\n", __func__, cs.name(), status);
    return status;
}

int dlr_permanentstatus(int status) {
    switch (status) {
    case ZRP_STATUS_DELIVERED:
    case ZRP_STATUS_FAILED:
    case ZRP_STATUS_DELETED:
    case ZRP_STATUS_EXPIRED:
    case ZRP_STATUS_REJECTED:
    case ZRP_STATUS_CANCELED:
    case ZRP_STATUS_ORPHANED: return 1;
    default: return 0;
    }
}

int dlr_compare(const dlr_t *a, const dlr_t *b) { return compare_times(a->created, b->created, a, b); }

int dlr_compare_expires(const dlr_t *a, const dlr_t *b) {
    return compare_times(a->expires, b->expires, a, b);
}

int dlr_compare_expired(const dlr_t *a, const dlr_t *b) {
    return compare_times(a->expired, b->expired, a, b);
}

int dlr_isancient(const dlr_t *dlr, time_t now) {
    if (dlr == nullptr) return 0;
    if (now - dlr->expires > DLR_ANCIENT_SECS) return 1;
    return dlr->expired != 0 && now - dlr->expired > DLR_ANCIENT_SECS;
}

void dlr_set_engine(const dlr_engine_t *e) {
    if (e != nullptr) {
        engine = *e;
    } else {
        engine = dlr_engine_t{};
    }
}

void dlr_get_engine(dlr_engine_t *e) {
    if (e != nullptr) *e = engine;
}

// ---- settings -------------------------------------------------------------------

void dlr_refresh(const dynconf3_t *conf) {
    int maxsize = static_cast<int>(dynconf3_get_long_value(conf, CONF_DLRSSIZE, DLR_DEFAULT_DLRSSIZE));
    int reject = static_cast<int>(dynconf3_get_long_value(
        conf, CONF_DLRSSIZE_REJECT, maxsize < 0 ? -1 : maxsize + DLR_DEFAULT_REJECT_MARGIN));
    int vp = static_cast<int>(dynconf3_get_long_value(conf, CONF_DLRVP, DLR_DEFAULT_DLRVP));
    double delay = dynconf3_get_float_value(conf, CONF_DLR_DELAY, 1.0);
    int status = static_cast<int>(
        dynconf3_get_long_value(conf, CONF_DLR_EXPIRES_STATUS, ZRP_STATUS_UNKNOWN));
    int error = static_cast<int>(dynconf3_get_long_value(conf, CONF_DLR_EXPIRES_ERROR, -1));
    dlrs_maxsize.store(maxsize);
    dlrssize_reject.store(reject);
    dlrvp.store(vp);
    dlr_delay_usecs.store(delay > 0 ? static_cast<long>(delay * 1000000.0 + 0.5) : 0);
    dlr_expires_status.store(status);
    dlr_expires_error.store(error);
    xlog(XLOG_FAC_DLR | XLOG_DEBUG,
         "%s: dlrs_maxsize=%d dlrssize_reject=%d dlrvp=%d expires_status=%d expires_error=%d\n",
         __func__, maxsize, reject, vp, status, error);
}

int dlr_get_maxsize(void) { return dlrs_maxsize.load(); }
int dlr_get_reject_size(void) { return dlrssize_reject.load(); }
int dlr_get_dlrvp(void) { return dlrvp.load(); }

int dlr_count(void) { return st().count.load(); }

int dlr_pending(void) { return st().pending.load(); }

// ---- start and stop -----------------------------------------------------------------

int dlr_init(void) {
    int rc = dlr_db_init();
    if (rc == 0) dlrs_load();
    return rc;
}

int dlr_import(int convert) {
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: enter\n", __func__);
    if (dlr_db_loadall(convert ? 0 : 1) != 0) return -1;
    dlr_import_files(convert ? 0 : 1);
    xlog(XLOG_FAC_DLR | XLOG_INFO, "%s: done\n", __func__);
    return 0;
}

void dlr_flush(int forced) {
    std::vector<dlr_t *> all;
    dlr_lock();
    all.reserve(static_cast<size_t>(st().count.load()));
    for (Stripe &s : st().stripes) {
        for (auto &entry : s.idmap) all.push_back(entry.second);
        s.idmap.clear();
        s.places.clear();
        s.trimlist.clear();
        s.list_expires.clear();
        s.list_expired.clear();
    }
    for (RefShard &r : st().refshards) r.kwmap.clear();
    st().count.store(0);
    st().pending.store(0);
    dlr_unlock();
    // No connector thread runs any more: the records are nobody's now.
    for (dlr_t *dlr : all) {
        if (forced || !persistdlrs || (dlr->flags & DLRF_DIRTY)) dlr_db_save(dlr);
        dlr_free(dlr);
    }
}

void dlr_shutdown(void) {
    dlr_flush(0);
    dlr_db_shutdown();
    dlr_file_reset();
}

// ---- taking and releasing ---------------------------------------------------------

dlr_t *dlr_extractbyid(const char *id) {
    if (id == nullptr) return nullptr;
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: looking up dlr for id `%s' (length %d)\n", __func__, id,
         static_cast<int>(strlen(id)));
    dlr_t *found = nullptr;
    {
        Stripe &s = stripe_of(id);
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.idmap.find(std::string_view(id));
        if (it != s.idmap.end() && usable_locked(it->second)) {
            found = it->second;
            ++found->busy;
        }
    }
    if (found == nullptr) found = dlr_db_extractbyid(id);
    if (found != nullptr) {
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: found dlr with id `%s' at %p\n", __func__, id,
             static_cast<void *>(found));
    } else {
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: did not find dlr with id `%s'\n", __func__, id);
    }
    return found;
}

dlr_t *dlr_extractbyqe(QE *qe) {
    if (qe == nullptr) return nullptr;
    int type = msgtype_of(qe);
    if (type == ZRP_MSGTYPE_DLR || type == ZRP_MSGTYPE_QUERY_RESP || type == ZRP_MSGTYPE_MODIFY) {
        return nullptr;
    }
    const char *id = qe_id_s(qe);
    if (*id == '\0') return nullptr;
    return dlr_extractbyid(id);
}

void dlr_release(dlr_t *dlr) {
    if (dlr == nullptr) return;
    Stripe &s = stripe_of(dlr);
    std::unique_lock<std::mutex> g(s.lock);
    if (dlr->busy <= 0) return;
    if (dlr->busy > 1) {
        --dlr->busy;
        return;
    }
    // The last user.  A changed record is written while this use still
    // counts, so nobody else can take it meanwhile, but without the lock:
    // other threads' look-ups and LevelDB's batching of writers go on.
    bool removing = (dlr->flags & DLRF_FREEIT) != 0;
    if ((dlr->flags & DLRF_DIRTY) && persistdlrs && (!removing || (dlr->flags & DLRF_KEEP))) {
        g.unlock();
        dlr_db_save(dlr);
        g.lock();
    }
    if (!(dlr->flags & DLRF_FREEIT)) {
        --dlr->busy;
        return;
    }
    if (dlr->id == nullptr) {
        --dlr->busy;
        g.unlock();
        dlr_free(dlr);
        return;
    }
    // The removal may need the shard of the record's reference, which is
    // taken before the stripe.  Meanwhile this use still counts: a record
    // marked for removal and in use is nobody else's (look-ups, walks and
    // the expiry pass all pass it over).
    g.unlock();
    with_record_locks(dlr, {}, [dlr] {
        --dlr->busy;
        unindex_locked(dlr);
    });
    finish_removal(dlr);
}

void dlr_remove(dlr_t *dlr) {
    if (dlr == nullptr) return;
    bool in_use = false;
    with_record_locks(dlr, {}, [dlr, &in_use] {
        if (dlr->busy > 0) {
            dlr->flags |= DLRF_FREEIT;
            in_use = true;
            return;
        }
        if (dlr->id != nullptr) unindex_locked(dlr);
    });
    if (in_use) return;
    if (dlr->id == nullptr) {
        dlr_free(dlr);
        return;
    }
    finish_removal(dlr);
}

// ---- indexing and saving -------------------------------------------------------------

void dlr_flags_update(dlr_t *dlr, int set, int clear) {
    if (dlr == nullptr) return;
    std::lock_guard<std::mutex> g(stripe_of(dlr).lock);
    dlr->flags = (dlr->flags | set) & ~clear;
}

void dlr_cache(dlr_t *dlr) {
    if (dlr == nullptr || dlr->id == nullptr) return;
    recompute_keyword_without_0(dlr);
    index_record(dlr);
}

int dlr_save(dlr_t *dlr) {
    if (dlr == nullptr || dlr->id == nullptr) return -1;
    if (xlog_enabled(XLOG_FAC_DLR | XLOG_DEBUG))
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: saving dlr %s at %p with keyword `%s'\n", __func__, dlr->id,
             static_cast<void *>(dlr), LogSafe(str(dlr->keyword)).c_str());
    dlr_cache(dlr);
    if (!persistdlrs) {
        std::lock_guard<std::mutex> g(stripe_of(dlr).lock);
        dlr->flags |= DLRF_DIRTY;
        return 0;
    }
    return dlr_db_save(dlr);
}

int dlr_keepifneeded(dlr_t *dlr, int status) {
    if (dlr == nullptr) return 1;
    {
        std::unique_lock<std::mutex> g(stripe_of(dlr).lock);
        if (dlr_permanentstatus(status)) dlr->flags |= DLRF_OKTOREMOVE;
        if (dlr->flags & DLRF_OKTOREMOVE) {
            dlr->flags |= DLRF_FREEIT;
            dlr->flags &= ~(DLRF_KEEP | DLRF_DIRTY);
            g.unlock();
            xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: oktoremove `%s' at %p\n", __func__, str(dlr->id),
                 static_cast<void *>(dlr));
            dlr_release(dlr);
            return 0;
        }
    }
    dlr_save(dlr);
    dlr_release(dlr);
    return 1;
}

// ---- loading -----------------------------------------------------------------------------

int dlr_allow_load(const dlr_t *dlr, time_t now) {
    if (dlr == nullptr || dlr->expires + DLR_LOAD_MAX_AGE < now) return 0;
    int maxsize = dlrs_maxsize.load();
    if (maxsize < 0) return 1;
    return st().pending.load() < maxsize ? 1 : 0;
}

int dlr_cache_from_load(dlr_t *dlr) {
    if (dlr == nullptr || dlr->id == nullptr) return -1;
    dlr->busy = 0;
    dlr->flags |= DLRF_SAVED;
    recompute_keyword_without_0(dlr);
    if (index_record(dlr)) return 0;
    dlr_t *held = nullptr;
    {
        Stripe &s = stripe_of(dlr);
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.idmap.find(std::string_view(dlr->id));
        if (it != s.idmap.end()) held = it->second;
    }
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: already have dlr `%s' at %p\n", __func__, dlr->id,
         static_cast<void *>(held));
    return -1;
}

int dlr_pack_and_store(dlr_t *dlr, int (*store)(const char *id, const vbuf_t *value)) {
    if (dlr == nullptr || dlr->id == nullptr || store == nullptr) return -1;
    char inline_space[1024];
    vbuf_t value;
    vbuf_initbuf(&value, inline_space, sizeof inline_space);
    storage_pack_dlr(&value, dlr);
    int rc = store(dlr->id, &value);
    vbuf_freeptr(&value);
    return rc;
}

void dlr_load_progress(int loaded, int skipped) {
    char suffix[64];
    snprintf(suffix, sizeof suffix, ", %d loaded %d skipped", loaded, skipped);
    periodic_log("loading DLRs from the database", suffix);
}

int dlr_addflags_byid(const char *id, int flags) {
    if (id == nullptr) return -1;
    Stripe &s = stripe_of(id);
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.idmap.find(std::string_view(id));
    if (it == s.idmap.end()) return -1;
    it->second->flags |= flags;
    return 0;
}

// ---- the reference index for the receipt matcher --------------------------------------

void dlr_lock(void) {
    lock_refshards(kAllRefShards);
    lock_stripes(kAllStripes);
}

void dlr_unlock(void) {
    unlock_stripes(kAllStripes);
    unlock_refshards(kAllRefShards);
}

void dlr_lock_reference(const char *keyword, int len) {
    uint64_t mask = 0;
    uint32_t shards = kAllRefShards;
    if (keyword != nullptr && len > 0) {
        std::string_view kw(keyword, static_cast<size_t>(len));
        RefShard &r = refshard_of(kw);
        shards = uint32_t{1} << refshard_no(kw);
        r.lock.lock();
        auto it = r.kwmap.find(kw);
        if (it != r.kwmap.end()) {
            for (const dlr_t *dlr : it->second) mask |= uint64_t{1} << stripe_no(dlr->id);
        }
    } else {
        lock_refshards(shards);
        mask = kAllStripes;
    }
    lock_stripes(mask);
    reference_stripes = mask;
    reference_shards = shards;
}

void dlr_unlock_reference(void) {
    unlock_stripes(reference_stripes);
    unlock_refshards(reference_shards);
    reference_stripes = 0;
    reference_shards = 0;
}

dlr_t *dlr_kwmap_walk(const char *keyword, int len, dlr_kwmap_func_t func, void *arg) {
    if (keyword == nullptr || func == nullptr || len <= 0) return nullptr;
    std::string_view kw(keyword, static_cast<size_t>(len));
    KwMap &kwmap = refshard_of(kw).kwmap;
    auto it = kwmap.find(kw);
    if (it == kwmap.end()) return nullptr;
    for (dlr_t *dlr : it->second) {
        if (func(dlr, arg) != 0) return dlr;
    }
    return nullptr;
}

dlr_t *dlr_kwmap_walkall(dlr_kwmap_func_t func, void *arg) {
    if (func == nullptr) return nullptr;
    for (RefShard &r : st().refshards) {
        for (auto &entry : r.kwmap) {
            for (dlr_t *dlr : entry.second) {
                if (func(dlr, arg) != 0) return dlr;
            }
        }
    }
    return nullptr;
}

void dlr_kwmap_unlist(dlr_t *dlr) {
    if (dlr != nullptr) unlist_locked(dlr);
}

dlr_t *dlr_idmap_walk(dlr_kwmap_func_t func, void *arg) {
    if (func == nullptr) return nullptr;
    for (Stripe &s : st().stripes) {
        for (auto &entry : s.idmap) {
            if (func(entry.second, arg) != 0) return entry.second;
        }
    }
    return nullptr;
}

// ---- the engine's view ----------------------------------------------------------

void dlr_connector_name(connector_t *c, vbuf_t *out) {
    if (c == nullptr || out == nullptr) return;
    ConnSettings cs(c);
    vbuf_appendbuf(out, &cs.s.name);
}

void dlr_child_connector_name(connectorchild_t *cc, vbuf_t *out) { dlr_connector_name(connector_of(cc), out); }

connectorchild_t *dlr_dummychild(connector_t *c) {
    return c != nullptr ? engine.dummychild(c) : nullptr;
}

// ---- admission and creation ---------------------------------------------------------------

int dlr_allow_new(void) {
    int reject = dlrssize_reject.load();
    if (reject < 0) return 1;
    return st().pending.load() < reject ? 1 : 0;
}

dlr_t *dlr_add0(connectorchild_t *cc, QE *qe, dlrvalue_t value) {
    if (qe == nullptr) return nullptr;
    const char *destaddr = qe_option_get(qe, ZRP_KEY_DESTADDR);
    const char *id = qe_id_s(qe);
    if (destaddr == nullptr || *id == '\0') return nullptr;
    connector_t *c = connector_of(cc);
    ConnSettings cs(c);
    const char *sourceaddr = qe_option_get(qe, ZRP_KEY_SOURCEADDR);
    const char *origdest = qe_option_get(qe, ZRP_KEY_ORIGDESTADDR);
    const char *partid = qe_option_get(qe, ZRP_KEY_PART_ID);
    const char *keywordin = partid != nullptr ? partid : qe_option_get(qe, ZRP_KEY_MESSAGEIDIN);
    if (keywordin == nullptr) keywordin = id;
    if (xlog_enabled(XLOG_FAC_DLR | XLOG_DEBUG))
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s sourceaddr=%s destaddr=%s/%s keywordin=%s id=%s\n", __func__,
             cs.name(), LogSafe(str(sourceaddr)).c_str(), LogSafe(destaddr).c_str(), LogSafe(str(origdest)).c_str(),
             LogSafe(keywordin).c_str(), id);

    dlr_t *dlr = dlr_create();
    if (dlr == nullptr) return nullptr;
    dlr->id = xstrdup(id);
    dlr->status = value & ~DLRVALUE_FAKE;
    dlr->created = xgetsecs2(__func__);
    dlr->destaddr = xstrdup(destaddr);
    typed_address_set(dlr->destaddrin, origdest != nullptr ? origdest : destaddr,
                      qe_option_getint(qe, ZRP_KEY_DESTADDRTON, 0),
                      qe_option_getint(qe, ZRP_KEY_DESTADDRNPI, 0));
    if (sourceaddr != nullptr) dlr->sourceaddr = xstrdup(sourceaddr);
    typed_address_set(dlr->sourceaddrin, sourceaddr, qe_option_getint(qe, ZRP_KEY_SOURCEADDRTON, 0),
                      qe_option_getint(qe, ZRP_KEY_SOURCEADDRNPI, 0));
    replace_text(&dlr->xusername, qe_option_get(qe, ZRP_KEY_USERNAME));
    replace_text(&dlr->pluginarg, qe_option_get(qe, ZRP_KEY_PLUGINARG));
    dlr->keywordin = xstrdup(keywordin);

    qe_foreach_oh_option(qe, copy_network_option, &dlr->options);
    AddParts ap{dlr};
    qe_foreach_keyed_option(qe, ZRP_KEY_PART_ID, add_part, &ap);
    if (ap.added > 0) {
        xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: dlr for id %s now got %d extra parts: %s\n", __func__, id,
             ap.added, partid != nullptr ? partid : "");
    }

    {
        Session session(cc);
        if (vbuf_length(&session.s.routedlr) > 0) {
            replace_text(&dlr->route, vbuf_tostring(&session.s.routedlr));
        }
        if (session.s.has_delay && session.s.delay.tv_sec >= 0) {
            dlr->delay = session.s.delay;
            if (xlog_enabled(XLOG_FAC_DLR | XLOG_DEBUG))
                xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s dlr %s gets delay %ld.%06ld from %s\n", __func__,
                     cs.name(), id, static_cast<long>(dlr->delay.tv_sec),
                     static_cast<long>(dlr->delay.tv_usec), LogSafe(str(dlr->xusername)).c_str());
        }
        if (cs.s.dlr_to_same_ip && vbuf_length(&session.s.remoteip) > 0) {
            replace_text(&dlr->remoteip, vbuf_tostring(&session.s.remoteip));
        }
    }

    if (dlr->route == nullptr) replace_text(&dlr->route, qe_option_get(qe, ZRP_KEY_ROUTEDLR));
    if (vbuf_length(&cs.s.name) > 0) dlr->connectorname = xstrdup(cs.name());
    dlr->expires = dlr->created + cs.s.dlrexpires;
    const char *dlraddress = qe_option_get(qe, ZRP_KEY_DLRADDRESS);
    if (dlraddress == nullptr && vbuf_length(&cs.s.dlraddress) > 0) {
        dlraddress = vbuf_tostring(&cs.s.dlraddress);
    }
    replace_text(&dlr->dlraddress, dlraddress);
    replace_text(&dlr->dlrpid, qe_option_get(qe, ZRP_KEY_DLRPID));

    dlr->flags = ((cs.expires_status() << 4) & DLRF_EXPIRES_STATUS_MASK) |
                 ((value & DLRVALUE_FAKE) ? DLRF_FAKE : 0) | DLRF_DIRTY;
    if (msgtype_of(qe) == ZRP_MSGTYPE_HLR_LOOKUP) dlr->flags |= DLRF_HLR_LOOKUP;
    dlr->busy = 1;
    recompute_keyword_without_0(dlr);
    if (!index_record(dlr)) {
        // The message's record exists and is in use right now; it stays the
        // message's one record.
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: dlr %s is in use, not created again\n", __func__, id);
        dlr_free(dlr);
        return nullptr;
    }
    return dlr;
}

void dlr_add(connectorchild_t *cc, QE *qe, dlrvalue_t value) {
    dlr_t *dlr = dlr_extractbyqe(qe);
    if (dlr != nullptr) {
        {
            std::lock_guard<std::mutex> g(stripe_of(dlr).lock);
            dlr->flags &= ~DLRF_FREEIT;
            dlr->flags |= DLRF_DIRTY;
        }
        dlr->status = value & ~DLRVALUE_FAKE;
        const char *destaddr = qe_option_get(qe, ZRP_KEY_DESTADDR);
        const char *sourceaddr = qe_option_get(qe, ZRP_KEY_SOURCEADDR);
        if (destaddr != nullptr) replace_text(&dlr->destaddr, destaddr);
        if (sourceaddr != nullptr) replace_text(&dlr->sourceaddr, sourceaddr);
    } else {
        dlr = dlr_add0(cc, qe, value);
    }
    dlr_release(dlr);
}

int dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, const vbuf_t *sourceaddr,
                             const vbuf_t *destaddr) {
    if (qe == nullptr || msgtype_of(qe) == ZRP_MSGTYPE_MODIFY) return -1;
    ConnSettings cs(connector_of(cc));
    dlr_t *dlr = dlr_extractbyqe(qe);
    const bool created = dlr == nullptr;
    if (dlr != nullptr) {
        std::lock_guard<std::mutex> g(stripe_of(dlr).lock);
        dlr->flags = (dlr->flags & ~DLRF_EXPIRES_STATUS_MASK) |
                     ((cs.expires_status() << 4) & DLRF_EXPIRES_STATUS_MASK);
    } else {
        dlr = dlr_add0(cc, qe, DLRVALUE_FINAL);
        if (dlr == nullptr) return -1;
        std::lock_guard<std::mutex> g(stripe_of(dlr).lock);
        dlr->flags |= DLRF_FAKE;
    }
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s updated dlr for qe `%s' has flags 0x%02x\n", __func__,
         cs.name(), qe_id_s(qe), static_cast<unsigned>(dlr->flags));
    if (cs.s.dlrminmatchlength > 0 && msgtype_of(qe) != ZRP_MSGTYPE_DLR) {
        const char *sent_source = sourceaddr != nullptr ? vbuf_tostring(sourceaddr) : nullptr;
        const char *sent_dest = destaddr != nullptr ? vbuf_tostring(destaddr) : nullptr;
        if (sent_source != nullptr && strcmp(sent_source, str(dlr->sourceaddr)) != 0) {
            if (xlog_enabled(XLOG_FAC_DLR | XLOG_DEBUG))
                xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: update dlr %s sourceaddr `%s' -> `%s', sourceaddrin `%s'\n",
                     __func__, dlr->id, LogSafe(str(dlr->sourceaddr)).c_str(), LogSafe(sent_source).c_str(),
                     LogSafe(vbuf_tostring(&dlr->sourceaddrin->address)).c_str());
            replace_text(&dlr->sourceaddr, sent_source);
        }
        if (sent_dest != nullptr && strcmp(sent_dest, str(dlr->destaddr)) != 0) {
            if (xlog_enabled(XLOG_FAC_DLR | XLOG_DEBUG))
                xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: update dlr %s destaddr `%s' -> `%s', destaddrin `%s'\n",
                     __func__, dlr->id, LogSafe(str(dlr->destaddr)).c_str(), LogSafe(sent_dest).c_str(),
                     LogSafe(vbuf_tostring(&dlr->destaddrin->address)).c_str());
            replace_text(&dlr->destaddr, sent_dest);
        }
    }
    dlr_setsubmitted2(dlr, xgetsecs2(__func__));
    // The time it was handed over is written with the centre's reference,
    // which follows at once: not written here, on every message's way out.
    // A record made here (a fake one) is new and is written.
    if (created) {
        std::lock_guard<std::mutex> g(stripe_of(dlr).lock);
        dlr->flags |= DLRF_DIRTY;
    }
    dlr_release(dlr);
    return 0;
}

void dlr_update_charge(connectorchild_t *cc, dlr_t *dlr, QE *qe) {
    if (dlr == nullptr) return;
    const char *charge = qe_option_get(qe, ZRP_KEY_CHARGE);
    int pdus = qe_option_getint(qe, ZRP_KEY_PDUSEQMAX, 0);
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s dlr `%s' will be updated with charge `%s'\n", __func__,
         ConnSettings(connector_of(cc)).name(), str(dlr->id), str(charge));
    if (charge != nullptr && *charge != '\0' && pdus != 0) {
        std::string text = std::to_string(pdus) + "*" + charge;
        zrp_option_replace(&dlr->options, ZRP_KEY_ORIGINAL_CHARGE, text.c_str());
    } else {
        zrp_option_delete(&dlr->options, ZRP_KEY_ORIGINAL_CHARGE);
    }
}

void dlr_update(connectorchild_t *cc, QE *qe, const char *keyword) {
    ConnSettings cs(connector_of(cc));
    dlr_t *dlr = dlr_extractbyqe(qe);
    if (dlr == nullptr) {
        if (xlog_enabled(XLOG_FAC_DLR | XLOG_DEBUG2))
            xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s dlr for QE %s at %p keyword `%s' not found\n", __func__,
                 cs.name(), qe_id_s(qe), static_cast<void *>(qe), LogSafe(str(keyword)).c_str());
        return;
    }
    replace_text(&dlr->keyword, keyword);
    recompute_keyword_without_0(dlr);
    dlr_update_charge(cc, dlr, qe);
    {
        pbuf_t *ids = pbuf_create(4, 4, nullptr);
        int n = ids != nullptr ? engine.part_ids(qe, ids) : 0;
        if (n > 0) {
            xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s qe `%s' has %d parts\n", __func__, cs.name(),
                 qe_id_s(qe), n);
            for (int i = 0; i < pbuf_size(ids); ++i) {
                if (xlog_enabled(XLOG_FAC_DLR | XLOG_DEBUG))
                    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s qe `%s' subpart %d is `%s'\n", __func__,
                         cs.name(), qe_id_s(qe), i,
                         LogSafe(str(static_cast<const char *>(pbuf_getat(ids, i)))).c_str());
            }
            pbuf_free(dlr->parts);
            dlr->parts = ids;
            ids = nullptr;
        }
        pbuf_free(ids);
    }
    dlr_save(dlr);
    bool cancelled;
    {
        std::lock_guard<std::mutex> g(stripe_of(dlr).lock);
        cancelled = (dlr->flags & DLRF_CANCELLED) != 0;
    }
    if (cancelled) {
        xlog(XLOG_FAC_DLR | XLOG_INFO, "%s: %s dlr %s already dead, forward cancel for id `%s'\n", __func__,
                 cs.name(), dlr->id, LogSafe(str(keyword)).c_str());
        if (engine.forward_cancel != nullptr) {
            engine.forward_cancel(cc, dlr, qe);
        } else {
            dlr_forward_cancel_for(cc, dlr);
        }
    }
    dlr_release(dlr);
}

void dlr_send(connectorchild_t *cc, QE *qe, int status, int protostatus, const char *errtext) {
    if (qe == nullptr) return;
    ConnSettings cs(connector_of(cc));
    if (xlog_enabled(XLOG_FAC_DLR | XLOG_DEBUG))
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s QE=%s type=%d protostatus=%d errbuf=`%s' charge `%s'\n",
             __func__, cs.name(), qe_id_s(qe), msgtype_of(qe), protostatus, LogSafe(str(errtext)).c_str(),
             LogSafe(str(qe_option_get(qe, ZRP_KEY_CHARGE))).c_str());
    dlr_t *dlr = dlr_extractbyqe(qe);
    if (dlr == nullptr) return;
    dlr_update_charge(cc, dlr, qe);
    dlrinfo_t *info = dlrinfo_create();
    if (info == nullptr) {
        dlr_release(dlr);
        return;
    }
    info->status = static_cast<zrp_status_t>(status);
    info->message_error = protostatus;
    set_vbuf(&info->err, errtext);
    set_vbuf(&info->keyword, dlr->keywordin);
    set_vbuf(&info->imsi, qe_option_get(qe, ZRP_KEY_IMSI));
    set_vbuf(&info->msc, qe_option_get(qe, ZRP_KEY_MSC));
    set_vbuf(&info->mcc, qe_option_get(qe, ZRP_KEY_MCC));
    set_vbuf(&info->mnc, qe_option_get(qe, ZRP_KEY_MNC));
    const char *source = qe_option_get(qe, ZRP_KEY_ORIGSOURCEADDR);
    set_vbuf(&info->sourceaddr, source != nullptr ? source : qe_option_get(qe, ZRP_KEY_SOURCEADDR));
    set_vbuf(&info->destaddr, qe_option_get(qe, ZRP_KEY_DESTADDR));
    if (cs.s.set_dlr_text && msgtype_of(qe) == ZRP_MSGTYPE_NORMAL) {
        int len = 0;
        const char *text = qe_get_message(qe, &len, nullptr);
        if (text != nullptr) {
            vbuf_init(&info->infotext);
            vbuf_append2(&info->infotext, text, len < 20 ? len : 20);
            if (xlog_enabled(XLOG_FAC_DLR | XLOG_DEBUG))
                xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s sending dlr text `%s'\n", __func__, cs.name(),
                     LogSafe(vbuf_tostring(&info->infotext)).c_str());
        }
    }
    engine.before_dlr(cc, qe, info);
    deliver(cc, dlr, info);
    dlrinfo_free(info);
}

// ---- expiry and trimming ----------------------------------------------------------------

void dlr_expire(dlr_t *dlr) {
    if (dlr == nullptr) return;
    if (dlr->status & DLRVALUE_DROP_AT_EXPIRY) {
        {
            std::lock_guard<std::mutex> g(stripe_of(dlr).lock);
            dlr->flags |= DLRF_FREEIT;
        }
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: dlr at %p killed by proxy\n", __func__,
             static_cast<void *>(dlr));
        dlr_release(dlr);
        return;
    }
    time_t now = xgetsecs2(__func__);
    {
        std::lock_guard<std::mutex> g(stripe_of(dlr).lock);
        delist_locked(dlr, true);
    }
    t_unindexed.clear();
    connector_t *c = engine.find_connector(str(dlr->connectorname));
    if (c == nullptr) {
        // Nothing can report it any more.  Listed as expired, it is
        // removed by the ancient-record sweep an hour from now (a receipt
        // may still match it meanwhile) instead of staying forever.
        xlog(XLOG_FAC_DLR | XLOG_WARNING, "%s: %s not found\n", __func__, str(dlr->connectorname));
        {
            std::lock_guard<std::mutex> g(stripe_of(dlr).lock);
            dlr->expired = now;
            list_expired_locked(dlr);
        }
        dlr_release(dlr);
        return;
    }
    int field = (dlr->flags & DLRF_EXPIRES_STATUS_MASK) >> 4;
    int status = field != 0 ? field : dlr_expires_status.load();
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s sending status %d for dlr %s\n", __func__,
         str(dlr->connectorname), status, dlr->id);
    {
        std::lock_guard<std::mutex> g(stripe_of(dlr).lock);
        dlr->flags |= DLRF_OKTOREMOVE | DLRF_EXPIRED;
        dlr->expired = now;
        list_expired_locked(dlr);
    }
    dlrinfo_t *info = dlrinfo_create();
    if (info == nullptr) {
        dlr_keepifneeded(dlr, status);
        return;
    }
    info->status = static_cast<zrp_status_t>(status);
    int error = dlr_expires_error.load();
    if (error >= 0) info->bufferedstatus = error;
    deliver(engine.dummychild(c), dlr, info);
    dlrinfo_free(info);
}

void dlr_checkexpire(void) {
    time_t now = xgetsecs2(__func__);
    std::vector<dlr_t *> ancient;
    std::vector<dlr_t *> due;
    size_t ntrim = 0;
    size_t nexpires = 0;
    size_t nexpired = 0;
    int inuse = 0;
    bool any_ancient = false;
    for (Stripe &s : st().stripes) {
        std::lock_guard<std::mutex> g(s.lock);
        ntrim += s.trimlist.size();
        nexpires += s.list_expires.size();
        nexpired += s.list_expired.size();
        if (!s.list_expired.empty() && dlr_isancient(*s.list_expired.begin(), now)) any_ancient = true;
    }
    if (any_ancient) {
        // Ancient records leave every index at once, their references' too:
        // under every lock, which this rare sweep may take.  Those in use
        // stay for the next pass.
        dlr_lock();
        for (Stripe &s : st().stripes) {
            std::vector<dlr_t *> old;
            for (auto it = s.list_expired.begin(); it != s.list_expired.end() && dlr_isancient(*it, now); ++it)
                old.push_back(*it);
            for (dlr_t *dlr : old) {
                if (usable_locked(dlr)) {
                    unindex_locked(dlr);
                    ancient.push_back(dlr);
                } else {
                    ++inuse;
                }
            }
        }
        dlr_unlock();
    }
    // Due records are taken (busy 1) so that their release after the
    // report removes them.
    for (Stripe &s : st().stripes) {
        std::lock_guard<std::mutex> g(s.lock);
        for (auto it = s.list_expires.begin(); it != s.list_expires.end() && (*it)->expires <= now; ++it) {
            dlr_t *dlr = *it;
            if (usable_locked(dlr) && !(dlr->flags & (DLRF_EXPIRED | DLRF_SENT))) {
                dlr->busy = 1;
                due.push_back(dlr);
            }
        }
    }
    // The lists may have filled since they were counted: a record indexed
    // meanwhile can be due already.  What was taken is handled whatever the
    // count said; a due record left taken would never expire nor match.
    bool any = ntrim + nexpires + nexpired > 0 || !ancient.empty() || !due.empty();
    xlog(XLOG_FAC_DLR | (any ? XLOG_DEBUG : XLOG_DEBUG2),
         "%s: enter, trimlist size %d expires %d expired %d\n", __func__, static_cast<int>(ntrim),
         static_cast<int>(nexpires), static_cast<int>(nexpired));
    if (any) {
        if (inuse > 0) {
            xlog(XLOG_FAC_DLR | XLOG_DEBUG,
                 "%s: putting back %d dlrs into list_expired, which are already being handled\n", __func__,
                 inuse);
        }
        for (dlr_t *dlr : ancient) finish_removal(dlr);
        if (!ancient.empty()) {
            xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: removed %d ancient records\n", __func__,
                 static_cast<int>(ancient.size()));
        }
        for (dlr_t *dlr : due) dlr_expire(dlr);
        if (!due.empty()) {
            xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: expired %d records\n", __func__,
                 static_cast<int>(due.size()));
        }

        // Trim the oldest idle records while DLRSSIZE or more are pending;
        // records in use are skipped and stay in place.  Trimmed records send
        // no report.
        std::vector<dlr_t *> trimmed;
        int setaside = 0;
        int maxsize = dlrs_maxsize.load();
        if (maxsize >= 0 && st().pending.load() >= maxsize) {
            // Oldest first over all the stripes' lists, under every lock.
            dlr_lock();
            std::array<TrimList::iterator, kStripes> at;
            for (unsigned i = 0; i < kStripes; ++i) at[i] = st().stripes[i].trimlist.begin();
            while (st().pending.load() >= maxsize) {
                int oldest = -1;
                for (unsigned i = 0; i < kStripes; ++i) {
                    if (at[i] == st().stripes[i].trimlist.end()) continue;
                    if (oldest < 0 || ByCreated{}(*at[i], *at[static_cast<unsigned>(oldest)]))
                        oldest = static_cast<int>(i);
                }
                if (oldest < 0) break;
                dlr_t *dlr = *at[static_cast<unsigned>(oldest)]++;
                if (!usable_locked(dlr)) {
                    ++setaside;
                    continue;
                }
                dlr->flags |= DLRF_FREEIT;
                unindex_locked(dlr);
                trimmed.push_back(dlr);
            }
            dlr_unlock();
        }
        if (setaside > 0) {
            xlog(XLOG_FAC_DLR | XLOG_DEBUG,
                 "%s: putting back %d dlrs into list_expired, which are already being handled\n", __func__,
                 setaside);
        }
        for (dlr_t *dlr : trimmed) {
            if (xlog_enabled(XLOG_FAC_DLR | XLOG_DEBUG))
                xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: trimlist removes dlr at %p id %s keyword %s\n", __func__,
                     static_cast<void *>(dlr), dlr->id, LogSafe(str(dlr->keyword)).c_str());
            finish_removal(dlr);
        }
    }
    dlr_db_expire();
}

}  // extern "C"
