// Address-translation pools: configuration, address ranges, the entry
// points of allocation and reply look-up, expiry.
#include "store/sat.h"

#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "base/config_reader.h"
#include "base/periodic.h"
#include "base/xtime.h"
#include "store/sat_db.h"

namespace {

// Builds address pools from SATPOOL sections, keeps them in a registry and passes allocation and
// reply look-ups on to the sat_db functions. Each section's address text goes through
// satpool_setaddresses into the recursive parse_range_text; the pool is registered once its list
// is sorted and its lowest and highest address are noted. sat_create and sat_restore ask the hooks
// which pools apply, so sat_set_hooks has to run before them. Sections may be read again for pools
// that already exist: flags and expiry are therefore accessed atomically, and the registry has its
// own lock.
sat_hooks_t hooks{};

// The registry: pools in creation order.  Pools are never removed before
// satpools_free, so a pointer taken under the lock stays valid after it.
std::mutex registry_lock;
std::vector<satpool_t *> *registry = nullptr;

// The destination key of every message in an IGNORE_DESTADDR pool.
const vbuf_t kIgnoredDest = {VBUF_FLAG_BORROWED, 1, 0, 2, 32, const_cast<char *>("x"), {}};

// Hands out a snapshot so that callbacks run without registry_lock held. They may then call
// satpool_find or satpool_count, which would otherwise deadlock on the non-recursive mutex.
std::vector<satpool_t *> pools_copy() {
    std::lock_guard<std::mutex> g(registry_lock);
    return registry != nullptr ? *registry : std::vector<satpool_t *>{};
}

int load_flags(const satpool_t *pool) { return __atomic_load_n(&pool->flags, __ATOMIC_RELAXED); }

// ---- address ranges ----------------------------------------------------------------------

struct RangeParse {
    satpool_t *pool;
    int depth;
    std::set<std::string> *open_files;  // files being read, to stop cycles
    int added;
    vbuf_t *counted;  // the periodic entry's text
};

int parse_range_text(RangeParse *rp, const char *text);

// The terminating zero counts as a separator, so the token loops in parse_range_text stop at the
// end of the text without a length test.
bool is_separator(char c) { return c == '\0' || c == ',' || isspace(static_cast<unsigned char>(c)); }

bool all_digits(const std::string &s, size_t from) {
    for (size_t i = from; i < s.size(); ++i) {
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return from < s.size();
}

// Once pbuf_append succeeds the list holds the copy; when it fails the copy is freed here and the
// address is not counted. Nothing here checks for duplicates.
void add_address(RangeParse *rp, const char *address, int len) {
    char *copy = xstrndup(address, static_cast<size_t>(len));
    if (copy == nullptr || pbuf_append(rp->pool->addresses, copy) != 0) {
        oqa_free(copy);
        return;
    }
    ++rp->added;
    periodic_entry(nullptr, XLOG_FAC_SAT | XLOG_DEBUG2, rp->counted);
}

void add_single(RangeParse *rp, const std::string &address) {
    if (address.empty()) return;
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: satpool %s uses address %s\n", "satpool_setaddresses", rp->pool->name,
         address.c_str());
    add_address(rp, address.data(), static_cast<int>(address.size()));
}

// Splits the limits into a common prefix and a numbered rest and adds each number between them,
// both ends included. For 1098 to 1102 the prefix is 1 and the width 3, so n runs from 98 to 102
// and gives 1098, 1099, 1100, 1101 and 1102. Padding to the width is what turns 98 back into 098.
void add_range(RangeParse *rp, const std::string &low, const std::string &high) {
    static const char *const kFn = "satpool_setaddresses";
    const char *name = rp->pool->name;
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: Range from `%s' to `%s'\n", kFn, low.c_str(), high.c_str());
    if (low.size() != high.size()) {
        xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: Range limits %s and %s has different lengths, ignored!\n", kFn,
             low.c_str(), high.c_str());
        return;
    }
    // Has to come before the digit checks: equal limits leave no numbered part, which all_digits
    // rejects. It also lets a single address with letters through.
    if (low == high) {
        xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: satpool %s has a singleton range (%s)\n", kFn, name, low.c_str());
        add_address(rp, low.data(), static_cast<int>(low.size()));
        return;
    }
    // Only the part after the prefix must be numeric, so AB10 to AB12 is valid (prefix AB1, width
    // 1), while A9 to B1 is refused.
    size_t prefix = 0;
    while (prefix < low.size() && low[prefix] == high[prefix]) ++prefix;
    int width = static_cast<int>(low.size() - prefix);
    // The numbered part must be decimal: anything else would be read as 0
    // and hand out addresses nobody configured.
    if (!all_digits(low, prefix) || !all_digits(high, prefix)) {
        xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: Range limits %s and %s are not numeric, ignored!\n", kFn, low.c_str(),
             high.c_str());
        return;
    }
    // Checked before strtoll because the parsed numbers must fit a long long, which holds any 18
    // digits but not any 19.
    if (width > SATPOOL_RANGE_WIDTH_MAX) {
        xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: satpool %s range %s - %s is wider than %d digits, ignored!\n", kFn,
             name, low.c_str(), high.c_str(), SATPOOL_RANGE_WIDTH_MAX);
        return;
    }
    long long lo = strtoll(low.c_str() + prefix, nullptr, 10);
    long long hi = strtoll(high.c_str() + prefix, nullptr, 10);
    if (hi - lo >= SATPOOL_RANGE_MAX) {
        hi = lo + SATPOOL_RANGE_MAX - 1;
        xlog(XLOG_FAC_SAT | XLOG_WARNING, "%s: satpool %s has a very large address range (%s - %s), top set to %.*s%0*lld\n",
             kFn, name, low.c_str(), high.c_str(), static_cast<int>(prefix), low.c_str(), width, hi);
    }
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: satpool %s range %.*s/%.*lld - %.*s/%.*lld\n", kFn, name,
         static_cast<int>(prefix), low.c_str(), width, lo, static_cast<int>(prefix), high.c_str(), width, hi);
    pbuf_ensure(rp->pool->addresses, static_cast<int>(hi - lo + 1));
    std::string address(low, 0, prefix);
    char digits[32];
    for (long long n = lo; n <= hi; ++n) {
        int len = snprintf(digits, sizeof digits, "%0*lld", width, n);
        address.resize(prefix);
        address.append(digits, static_cast<size_t>(len));
        add_address(rp, address.data(), static_cast<int>(address.size()));
    }
}

int file_line(void *arg, vbuf_t *line) {
    parse_range_text(static_cast<RangeParse *>(arg), vbuf_tostring(line));
    return 0;
}

void parse_file(RangeParse *rp, const char *filename) {
    static const char *const kFn = "satpool_setaddresses";
    std::string path = filename[0] == '/' ? std::string(filename) : std::string(zavdir_get()) + "/" + filename;
    // realpath gives one name to a file reached by different paths or links, so a cycle is
    // recognised whatever spelling it uses. When it fails, the plain path serves as the name.
    char *real = realpath(path.c_str(), nullptr);
    std::string id = real != nullptr ? std::string(real) : path;
    free(real);
    // A file that names itself (or a longer cycle) would recurse without
    // end.
    if (rp->depth >= SATPOOL_FILE_DEPTH_MAX || rp->open_files->count(id) != 0) {
        xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: satpool %s: address file %s includes itself or nests deeper than %d, ignored\n",
             kFn, rp->pool->name, path.c_str(), SATPOOL_FILE_DEPTH_MAX);
        return;
    }
    rp->open_files->insert(id);
    ++rp->depth;
    config_reader_t reader;
    config_reader_init(&reader, file_line, CONFIG_READER_MISSING_OK);
    config_reader_read(&reader, path.c_str(), rp);
    --rp->depth;
    // Taken out again so that the same file can be named twice side by side; only nesting it in
    // itself is refused.
    rp->open_files->erase(id);
}

// Reads either @ and a file name, with the @ as the very first character, or a list of addresses
// and ranges split by commas and white space: "100-102, 105" adds 100, 101, 102 and 105. A low
// limit must touch its dash, since a blank ends the token, while blanks after the dash are
// skipped.
int parse_range_text(RangeParse *rp, const char *text) {
    if (text == nullptr) return 0;
    if (text[0] == '@') {
        parse_file(rp, text + 1);
        return 0;
    }
    size_t n = strlen(text);
    size_t i = 0;
    // The terminating zero is scanned too: it ends the last token.
    while (i <= n) {
        while (i <= n && is_separator(text[i]) && text[i] != '\0') ++i;
        if (i >= n) break;
        size_t start = i;
        while (!is_separator(text[i]) && text[i] != '-') ++i;
        std::string low(text + start, i - start);
        if (text[i] != '-') {
            add_single(rp, low);
            continue;
        }
        ++i;
        while (i < n && is_separator(text[i])) ++i;
        if (i >= n) break;  // "-" with nothing after it
        start = i;
        while (!is_separator(text[i])) ++i;
        add_range(rp, low, std::string(text + start, i - start));
    }
    return 0;
}

int compare_addresses(const void *a, const void *b) {
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// One SATPOOL section; -1 when a new pool gets no address.
int satpool_createone(const char *name, conf_section_t *section) {
    static const char *const kFn = "satpool_createone";
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: creating SAT pool %s\n", kFn, name);
    vbuf_t *range = nullptr;
    dynconf3_section_get_string_value(section, CONF_SAT_ADDRESSRANGE, &range);
    satpool_t *pool = satpool_find(name);
    // The address text is used for a new pool only. When a section is read again for a known name,
    // the pool keeps its addresses, and just their order, the flags and the expiry can change.
    if (pool == nullptr) {
        pool = satpool_create(name);
        if (pool == nullptr) {
            vbuf_destroy(range);
            return -1;
        }
        satpool_setaddresses(pool, range != nullptr ? vbuf_tostring(range) : "");
        if (pbuf_size(pool->addresses) == 0) {
            xlog(XLOG_FAC_SAT | XLOG_ERROR, "%s: SATPOOL %s has invalid ADDRESSRANGE `%s'\n", kFn, name,
                 range != nullptr ? vbuf_tostring(range) : "");
            vbuf_destroy(range);
            satpool_destroy(pool);
            return -1;
        }
        // Sorting puts the bounds for satpool_contains at the two ends of the list. They are taken
        // here because the shuffle further down destroys the order.
        pbuf_sort(pool->addresses, compare_addresses);
        int last = pbuf_size(pool->addresses) - 1;
        pool->first_address = vbuf_createbuf(static_cast<const char *>(pbuf_getat(pool->addresses, 0)));
        pool->last_address = vbuf_createbuf(static_cast<const char *>(pbuf_getat(pool->addresses, last)));
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: got first `%s' last `%s'\n", kFn, vbuf_tostring(pool->first_address),
             vbuf_tostring(pool->last_address));
        std::lock_guard<std::mutex> g(registry_lock);
        registry->push_back(pool);
    }
    vbuf_destroy(range);
    // Starts from zero, so an option dropped from the section is switched off on the next read.
    int flags = 0;
    if (dynconf3_section_get_long_value(section, CONF_SAT_THREADED, 0) > 0) flags |= SATPOOL_THREADED;
    if (dynconf3_section_get_long_value(section, CONF_SAT_QUOTEDREPLY, 0) > 0) flags |= SATPOOL_QUOTEDREPLY;
    if (dynconf3_section_get_long_value(section, CONF_SAT_IGNORE_DESTADDR, 0) > 0) flags |= SATPOOL_IGNORE_DESTADDR;
    if (dynconf3_section_get_long_value(section, CONF_SAT_RANDOM, 0) > 0) flags |= SATPOOL_RANDOM;
    if (dynconf3_section_get_long_value(section, CONF_SAT_SOFTFAIL, 0) > 0) flags |= SATPOOL_SOFTFAIL;
    long minutes = dynconf3_section_get_long_value(section, CONF_SAT_EXPIRE, SATPOOL_EXPIRE_DEFAULT);
    // The setting is in minutes: 90 becomes 5400 seconds. Expiry is stored as an int, so with a
    // 64-bit long 35791395 minutes (2147483700 seconds) is cut to INT_MAX. A negative value
    // becomes 0, which makes entries expire at once.
    long secs = minutes * 60;
    if (secs > INT_MAX) secs = INT_MAX;
    if (secs < 0) secs = 0;
    // Shuffling moves the items of a list that may already be in use, so it happens under the
    // pool's lock.
    mutex_lock(pool->lock);
    __atomic_store_n(&pool->flags, flags, __ATOMIC_RELAXED);
    __atomic_store_n(&pool->expire, static_cast<int>(secs), __ATOMIC_RELAXED);
    if (flags & SATPOOL_RANDOM) {
        pbuf_sort(pool->addresses, compare_addresses);
        pbuf_randomize(pool->addresses);
    }
    mutex_unlock(pool->lock);
    if (secs > satpool_maxexpire) satpool_maxexpire = static_cast<int>(secs);
    return 0;
}

struct CreateAll {
    // One failed section makes the whole result -1, yet a failure does not undo the pools that
    // other sections registered.
    int rc;
};

void create_section(const char *name, conf_section_t *section, void *arg) {
    auto *ca = static_cast<CreateAll *>(arg);
    if (satpool_createone(name, section) != 0) ca->rc = -1;
}

}  // namespace

extern "C" {

int satpool_maxexpire = 0;

void sat_set_hooks(const sat_hooks_t *h) { hooks = h != nullptr ? *h : sat_hooks_t{}; }

const sat_hooks_t *sat_get_hooks(void) { return &hooks; }

const char *sat_ccname(const connectorchild_t *cc) {
    if (cc == nullptr) return "";
    const char *n = hooks.child_name(cc);
    return n != nullptr ? n : "";
}

// ---- pools ------------------------------------------------------------------------------

satpool_t *satpool_create(const char *name) {
    // The zeroed fields leave both bounds null, which satpool_contains takes as an empty range.
    // The new pool is not in the registry: until it is registered the caller owns it and releases
    // it with satpool_destroy.
    auto *pool = static_cast<satpool_t *>(oqa_calloc(1, sizeof(satpool_t)));
    if (pool == nullptr) return nullptr;
    pool->addresses = pbuf_create(16, 1024, nullptr);
    pool->lock = mutex_create2();
    pool->name = xstrdup(name != nullptr ? name : "");
    pool->expire = SATPOOL_EXPIRE_DEFAULT * 60;
    if (pool->addresses == nullptr || pool->lock == nullptr || pool->name == nullptr) {
        satpool_destroy(pool);
        return nullptr;
    }
    sat_db_pool_init(pool);
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: pool at %p\n", "satpool_create", static_cast<void *>(pool));
    return pool;
}

// Does not take the pool out of the registry, so a registered pool has to go through
// satpools_free, which detaches the registry first. The sat_db part is cleared while the pool's
// lock and addresses still exist.
void satpool_destroy(satpool_t *pool) {
    if (pool == nullptr) return;
    sat_db_pool_clear(pool);
    pbuf_free(pool->addresses);
    vbuf_destroy(pool->first_address);
    vbuf_destroy(pool->last_address);
    mutex_destroy(pool->lock);
    oqa_free(pool->name);
    oqa_free(pool);
}

int satpool_createall(dynconf3_t *conf, int init_db) {
    int rc = 0;
    bool first = false;
    {
        std::lock_guard<std::mutex> g(registry_lock);
        if (registry == nullptr) {
            registry = new (std::nothrow) std::vector<satpool_t *>();
            if (registry == nullptr) return -1;
            first = true;
        }
    }
    // Only for the call that made the registry, and before any section is read. The lock is
    // already released, so sat_db_init may look up pools.
    if (first && init_db) rc = sat_db_init();
    if (rc != 0) return rc;
    satpool_maxexpire = 0;
    CreateAll ca{0};
    dynconf3_foreach_section(conf, CONF_SECTION_SATPOOL, create_section, &ca);
    return ca.rc;
}

satpool_t *satpool_find(const char *name) {
    if (name == nullptr) return nullptr;
    {
        std::lock_guard<std::mutex> g(registry_lock);
        if (registry != nullptr) {
            for (satpool_t *p : *registry) {
                if (strcmp(p->name, name) == 0) return p;
            }
        }
    }
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: did not find SAT pool `%s'\n", "satpool_find", name);
    return nullptr;
}

int satpool_size(const satpool_t *pool) { return pool != nullptr ? pbuf_size(pool->addresses) : 0; }

int satpool_count(void) {
    std::lock_guard<std::mutex> g(registry_lock);
    return registry != nullptr ? static_cast<int>(registry->size()) : 0;
}

void sat_for_all_pools(void (*func)(satpool_t *pool, void *arg), void *arg) {
    if (func == nullptr) return;
    for (satpool_t *p : pools_copy()) func(p, arg);
}

void satpools_free(void) {
    std::vector<satpool_t *> *pools = nullptr;
    {
        // Detaching under the lock hides the pools from new look-ups. Pointers handed out earlier
        // are dead once the pools are destroyed below, so users of the pools must have stopped.
        std::lock_guard<std::mutex> g(registry_lock);
        pools = registry;
        registry = nullptr;
    }
    xlog(XLOG_FAC_SAT | XLOG_DEBUG, "%s: clear %d SAT pools\n", "satpools_free",
         pools != nullptr ? static_cast<int>(pools->size()) : 0);
    if (pools == nullptr) return;
    for (satpool_t *p : *pools) satpool_destroy(p);
    delete pools;
    satpool_maxexpire = 0;
}

// Appends to the list rather than replacing it and returns how many addresses were added. Sorting
// and setting the first and last address are left to the caller, as in satpool_createone.
int satpool_setaddresses(satpool_t *pool, const char *text) {
    if (pool == nullptr || text == nullptr) return 0;
    std::set<std::string> open_files;
    vbuf_owner counted;
    vbuf_append(&counted, "satpool_setaddresses: added address to satpool ");
    vbuf_append(&counted, pool->name);
    RangeParse rp{pool, 0, &open_files, 0, &counted};
    try {
        parse_range_text(&rp, text);
    } catch (...) {
        // Out of memory: the addresses added so far stay.
    }
    return rp.added;
}

int satpool_contains(const satpool_t *pool, const vbuf_t *address) {
    if (pool == nullptr || address == nullptr || pool->first_address == nullptr || pool->last_address == nullptr) {
        return 0;
    }
    // A test against the bounds, not a search: with 100 to 102 and 200 in the pool, 150 passes as
    // well. vbuf_compare must order addresses the way compare_addresses does, or the bounds mean
    // nothing.
    return vbuf_compare(pool->first_address, address) <= 0 && vbuf_compare(address, pool->last_address) <= 0;
}

// Allocation and reply look-up must both take their destination through here, or their keys would
// not match. With SATPOOL_IGNORE_DESTADDR all destinations share one constant key. The result is
// borrowed: it is either the argument itself or the constant.
const vbuf_t *sat_set_destaddr(const satpool_t *pool, const vbuf_t *destaddr) {
    if (pool != nullptr && (load_flags(pool) & SATPOOL_IGNORE_DESTADDR)) return &kIgnoredDest;
    return destaddr;
}

void sat_buildkey(vbuf_t *key, const vbuf_t *first, const vbuf_t *destkey) {
    if (key == nullptr) return;
    vbuf_init(key);
    vbuf_appendbuf(key, first);
    vbuf_appendbyte(key, '/');
    vbuf_appendbuf(key, destkey);
}

// ---- translating ------------------------------------------------------------------------

int sat_create(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, const vbuf_t *destaddr) {
    if (sourceaddr == nullptr || vbuf_length(sourceaddr) == 0) return 0;
    satpool_t *pool = nullptr;
    // For incoming messages the user's pool goes before the connector's; without either there is
    // nothing to translate and the result is 0.
    if (incoming) pool = hooks.user_pool(cc);
    if (pool == nullptr) pool = hooks.connector_pool(cc, incoming);
    if (pool == nullptr) return 0;
    if (satpool_size(pool) == 0) {
        xlog_cb(hooks.child_logcheck, cc, nullptr, XLOG_FAC_SAT | XLOG_ERROR, "%s: %s pool %s has no usable address range\n",
                "sat_create", sat_ccname(cc), pool->name);
        return 0;
    }
    vbuf_owner empty;
    const vbuf_t *destkey = sat_set_destaddr(pool, destaddr != nullptr ? destaddr : &empty);
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: %s looking for sessions for destaddr `%s'\n", "sat_create", sat_ccname(cc),
         vbuf_tostring(destkey));
    return sat_db_create(cc, qe, pool, sourceaddr, destkey);
}

int sat_restore(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr) {
    static const char *const kFn = "sat_restore";
    if (sourceaddr == nullptr || destaddr == nullptr) return 0;
    const pbuf_t *pools = hooks.connector_lookup(cc, incoming);
    if (pools == nullptr || pbuf_size(pools) == 0) return 0;
    // In a delivery report the pool address is looked for in the source, not the destination. The
    // look-up then works on swapped copies, so that info.destaddr is the one to test in both
    // cases: source 100 and destination 4520 become source 4520 and destination 100.
    bool report = qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL) == ZRP_MSGTYPE_DLR;
    vbuf_t source_copy, dest_copy;
    vbuf_init0(&source_copy);
    vbuf_init0(&dest_copy);
    // Without a report, info points straight at the caller's buffers, so changes by sat_db_restore
    // are made in place. rc starts at 0, the result when no pool fits.
    satinfo_t info{cc, qe, sourceaddr, destaddr, 0};
    if (report) {
        vbuf_appendbuf(&source_copy, destaddr);
        vbuf_appendbuf(&dest_copy, sourceaddr);
        info.sourceaddr = &source_copy;
        info.destaddr = &dest_copy;
    }
    bool handled = false;
    // Ends at the first pool whose bounds hold the address; later pools are not tried, whatever
    // the look-up in that one finds.
    for (int i = 0; i < pbuf_size(pools) && !handled; ++i) {
        auto *pool = static_cast<satpool_t *>(pbuf_getat(pools, i));
        if (pool == nullptr) continue;
        if (!satpool_contains(pool, info.destaddr)) {
            xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: %s did not find %s in pool %s\n", kFn, sat_ccname(cc),
                 vbuf_tostring(info.destaddr), pool->name);
            continue;
        }
        handled = true;
        xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: %s looking for sessions for source `%s' destination `%s' in pool %s\n",
             kFn, sat_ccname(cc), vbuf_tostring(info.sourceaddr), vbuf_tostring(info.destaddr), pool->name);
        // The key is computed from a copy: the look-up rewrites the source.
        vbuf_owner destkey;
        vbuf_appendbuf(&destkey, sat_set_destaddr(pool, info.sourceaddr));
        sat_db_restore(cc, pool, &info, &destkey);
    }
    // When no pool took the report, both addresses stay as they came.
    if (report && handled) {
        vbuf_init(sourceaddr);
        vbuf_appendbuf(sourceaddr, info.sourceaddr);
        vbuf_init(destaddr);
        vbuf_appendbuf(destaddr, info.destaddr);
    }
    vbuf_freeptr(&source_copy);
    vbuf_freeptr(&dest_copy);
    return info.rc;
}

void satpools_expire(void) {
    if (satpool_count() == 0) return;
    sat_db_expire(xgetsecs2("satpools_expire"));
}

// ---- entries --------------------------------------------------------------------------

void satentry_remove(satentry_t *entry, int from_pool_list) {
    if (entry == nullptr || entry->list == nullptr) return;
    if (entry->flags & SATENTRY_FROM_FILE) sat_file_remove(entry);
    sat_db_remove(entry, from_pool_list);
}

// Does not end the entry but gives it a new end: now plus the pool's current expiry, so time 1000
// with 3600 seconds gives 4600. Since satentry_compare orders by this field, an entry must not sit
// in a list sorted that way while it changes.
void satentry_expire(satentry_t *entry) {
    if (entry == nullptr || entry->list == nullptr || entry->list->pool == nullptr) return;
    entry->expire = xgetsecs2("satentry_expire") + __atomic_load_n(&entry->list->pool->expire, __ATOMIC_RELAXED);
}

int satentry_isexpired(const satentry_t *entry, time_t now) {
    if (entry == nullptr) return 0;
    const vbuf_t *listdest = entry->list != nullptr ? entry->list->destaddr : nullptr;
    xlog(XLOG_FAC_SAT | XLOG_DEBUG2, "%s: SAT entry for source `%s' / `%s' => `%s' / `%s' expire in %ld seconds\n",
         "satentry_isexpired", vbuf_notnull(entry->sourceaddr), vbuf_notnull(listdest),
         vbuf_notnull(entry->sat_sourceaddr), vbuf_notnull(listdest), static_cast<long>(entry->expire - now));
    // The moment of expiry itself counts as expired.
    return now >= entry->expire;
}

// Orders by expiry and then by address in memory, so two different entries with equal expiry never
// compare equal and a search finds the very entry asked for. The uintptr_t casts give unrelated
// objects a definite order, which < on the pointers themselves does not promise.
int satentry_compare(void *item, const void *key) {
    auto *a = static_cast<const satentry_t *>(item);
    auto *b = static_cast<const satentry_t *>(key);
    if (a->expire != b->expire) return a->expire < b->expire ? -1 : 1;
    if (a == b) return 0;
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b) ? -1 : 1;
}

}  // extern "C"
