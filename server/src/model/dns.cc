/*
 * Finds the addresses to which a domain's mail is sent and keeps, per domain and port, a record of
 * cached exchangers, sending limits and counters. A caller gets the record from
 * dns_getlockeddomain; dns_lookup then serves a cached address or queues a request, which a
 * resolver thread answers after querying the name servers with the record locked. The list's lock
 * guards the set of records and its name index, while each record's own lock guards its contents.
 * A request belongs to both the waiting caller and the queue, and whichever lets go last frees it.
 * dns_init has to run first; dns_shutdown ends the threads and answers what is still queued, and
 * dns_destroy then drops the state.
 */
#include "model/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/list.h"
#include "base/log.h"
#include "base/xtime.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"

namespace {

// A target rather than a hard cap: configured records and records in use are not purged, so the
// list can stay longer than this.
constexpr int kMaxDomains = 1000;
// Counted by each resolver thread for itself.
constexpr int kPurgeEveryRequests = 100;
// Also sets how often an idle resolver thread checks for a stop and purges: about once a second.
constexpr int kQueueWaitMs = 1000;
// Depths 0 to 10 are followed and depth 11 is refused, which ends a loop of aliases pointing at
// each other.
constexpr int kMaxCnameDepth = 10;
// TCP answers can be as large as a DNS message gets; a smaller buffer cuts
// large MX or address sets and makes the whole look-up fail.
constexpr int kAnswerSize = 65536;

// Caps the time to live of an MX record only: 86400 becomes 3600, while 60 stays 60. Address
// records keep their own time to live.
constexpr time_t kMxMaxValidity = 3600;
// Used when a domain has no usable MX record and stands in as its own exchanger.
constexpr time_t kFallbackValidity = 900;
constexpr time_t kNumericAddressValidity = 86400;
constexpr time_t kNumericDomainValidity = 604800;

// These values apply where neither the domain's own section nor the "*" section sets a key. For
// mailspersession and mailsperminute, 0 means no limit.
struct domain_limits {
    int sessions = 1;
    int mailspersession = 0;
    int mailsperminute = 0;
    int retrytime = 300;
    int port = 25;
};

// A copy taken out of the configuration, so that the configuration can be released before the
// records are built.
struct configured_domain {
    std::string name;
    domain_limits limits;
};

// Process-wide state.  The pointers are set by dns_init before any thread
// of this module exists and cleared by dns_destroy after they have ended.
struct dns_state {
    bool initialised = false;
    list_t *domains = nullptr;   // domaininfo_t, AVL, least recently used first
    // The same records by name, so that a mail finds its domain without a
    // walk through the list (guarded by the list's permanent lock).
    std::unordered_multimap<std::string, domaininfo_t *> byname;
    list_t *dnsqueue = nullptr;  // dnsrequest_t, first in first out
    std::vector<dnsthread_t *> threads;
    bool stopped = false;        // no more requests (guarded by dnsqueue's permanent lock)
    domain_limits defaults;
};

dns_state g;
std::mutex g_initlock;                // dns_init / dns_shutdown / dns_destroy
// Raised before a thread is started and lowered by the thread after its last use of g, so 0 means
// that g's lists can be freed.
std::atomic<int> g_alive{0};          // resolver threads that may still touch g

// Guards the name server override below. Each resolver thread copies the override once when it
// opens its resolver, so a later change reaches only threads started afterwards.
std::mutex g_nslock;
bool g_ns_set = false;
struct sockaddr_in g_ns = {};

time_t now_secs() { return xgetsecs2("dns"); }

// Atomic because the callers hold different locks: dns_getlockeddomain has the list's or the
// record's, dns_lookup the record's, and request_free neither. A count above 0 keeps the record
// from being purged.
void pending_add(domaininfo_t *d, int n) { __atomic_add_fetch(&d->pending, n, __ATOMIC_ACQ_REL); }
int pending_get(domaininfo_t *d) { return __atomic_load_n(&d->pending, __ATOMIC_ACQUIRE); }

const char *port_text(const domaininfo_t *d) { return vbuf_notnull(&d->port); }

// True when the name consists only of digits, dots and dashes. That alone does not make it an
// address: "1-2" passes here and fails in inet_aton.
bool is_numeric_name(const char *name) {
    return name[strspn(name, "0123456789.-")] == '\0';
}

char *addr_text(const zav_ipaddr_t *a, char *buf, int size) {
    if (a == nullptr || a->addrlen == 0) {
        snprintf(buf, (size_t)size, "(none)");
        return buf;
    }
    return ipaddr_name(a, buf, size, 1);
}

// ---- records ---------------------------------------------------------------

void dnsaddr_free(void *p) { oqa_free(p); }

// Also clears up after mxrecord_create fails halfway, when the fields not yet set are still zero
// from the allocation.
void mxrecord_free(void *p) {
    auto *mx = static_cast<mxrecord_t *>(p);
    if (mx == nullptr) return;
    pbuf_destroy(&mx->addresses);
    oqa_free(mx->hostname);
    oqa_free(mx);
}

mxrecord_t *mxrecord_create(const char *hostname, int prio, time_t vp) {
    auto *mx = static_cast<mxrecord_t *>(oqa_calloc(1, sizeof(mxrecord_t)));
    if (mx == nullptr) return nullptr;
    mx->hostname = xstrdup(hostname);
    if (mx->hostname == nullptr || pbuf_init(&mx->addresses, 4, 0, dnsaddr_free) != 0) {
        mxrecord_free(mx);
        return nullptr;
    }
    mx->prio = prio;
    mx->vp = vp;
    return mx;
}

// The records are sorted by preference after an MX query, so the front one is the exchanger to try
// first.
mxrecord_t *first_mx(const domaininfo_t *d) {
    return pbuf_size(&d->records) > 0 ? static_cast<mxrecord_t *>(pbuf_getat(&d->records, 0)) : nullptr;
}

// Compares family and host address but not the port. Cached addresses have port 0, so an address
// that a caller reports with its real port still matches. An empty address equals nothing, not
// even another empty one.
bool same_host(const zav_ipaddr_t *a, const zav_ipaddr_t *b) {
    const auto *sa = reinterpret_cast<const struct sockaddr *>(&a->addr);
    const auto *sb = reinterpret_cast<const struct sockaddr *>(&b->addr);
    if (a->addrlen == 0 || b->addrlen == 0 || sa->sa_family != sb->sa_family) return false;
    if (sa->sa_family == AF_INET) {
        return reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr.s_addr ==
               reinterpret_cast<const struct sockaddr_in *>(sb)->sin_addr.s_addr;
    }
    if (sa->sa_family == AF_INET6) {
        return memcmp(&reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr,
                      &reinterpret_cast<const struct sockaddr_in6 *>(sb)->sin6_addr, sizeof(struct in6_addr)) == 0;
    }
    return false;
}

// Appends an address with port 0 unless the exchanger already holds it.
void mx_add_address(mxrecord_t *mx, int family, const void *raw, time_t vp) {
    zav_ipaddr_t rec;
    if (family == AF_INET) {
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        memcpy(&sin.sin_addr, raw, sizeof(sin.sin_addr));
        ipaddr_set(&rec, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
    } else {
        struct sockaddr_in6 sin6 = {};
        sin6.sin6_family = AF_INET6;
        memcpy(&sin6.sin6_addr, raw, sizeof(sin6.sin6_addr));
        ipaddr_set(&rec, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6));
    }
    for (int i = 0; i < pbuf_size(&mx->addresses); i++) {
        auto *a = static_cast<dnsaddr_t *>(pbuf_getat(&mx->addresses, i));
        if (same_host(&a->addr, &rec)) {
            // A repeated address can only extend its validity: one valid until 500 stays so when
            // seen again with 300, and moves to 800 when seen with 800.
            if (vp > a->vp) a->vp = vp;
            return;
        }
    }
    auto *a = static_cast<dnsaddr_t *>(oqa_calloc(1, sizeof(dnsaddr_t)));
    if (a == nullptr) return;
    a->vp = vp;
    ipaddr_copy(&a->addr, &rec);
    if (pbuf_append(&mx->addresses, a) != 0) oqa_free(a);
}

// The dotted IPv4 address of a numeric name; false when it is not one.
bool numeric_address(const char *name, struct in_addr *in) {
    // The character test comes first because inet_aton also reads hexadecimal parts such as
    // "0x7f.1", which here count as names.
    return is_numeric_name(name) && inet_aton(name, in) != 0;
}

// Also the list's free policy and the clean-up of a failed domain_create. A record that was kept
// must have left the index by then, since the index holds a bare pointer to it.
void domain_free(void *p) {
    auto *d = static_cast<domaininfo_t *>(p);
    if (d == nullptr) return;
    pbuf_destroy(&d->records);
    error_filter_free(d->minute_filter);
    vbuf_freeptr(&d->port);
    mutex_destroy(d->lock);
    oqa_free(d->domainname);
    oqa_free(d);
}

// Builds a record that is not yet in the list or the index. The given port text wins over the
// limits' port. lookup stays 0, so the caller sets it before domain_keep, which sorts by it.
domaininfo_t *domain_create(const char *name, const char *port, const domain_limits &lim) {
    auto *d = static_cast<domaininfo_t *>(oqa_calloc(1, sizeof(domaininfo_t)));
    if (d == nullptr) return nullptr;
    vbuf_init0(&d->port);
    d->domainname = xstrdup(name);
    d->lock = mutex_create2();
    // From here ok carries the first failure through the remaining steps, so that a single exit
    // frees whatever was built.
    bool ok = d->domainname != nullptr && d->lock != nullptr && pbuf_init(&d->records, 4, 0, mxrecord_free) == 0;
    if (ok && port != nullptr && port[0] != '\0') {
        ok = vbuf_append(&d->port, port) >= 0;
    } else if (ok) {
        ok = vbuf_appendint(&d->port, lim.port) >= 0;
    }
    d->maxsessions = lim.sessions;
    d->mailspersession = lim.mailspersession;
    d->mailsperminute = lim.mailsperminute;
    d->retrytime = lim.retrytime;
    // The filter exists only where there is a rate, and it looks at the last 60 seconds.
    // dns_throttleok and dns_mailsent test for null before using it.
    if (ok && lim.mailsperminute > 0) {
        d->minute_filter = error_filter_create(60, lim.mailsperminute);
        ok = d->minute_filter != nullptr;
    }
    if (!ok) {
        domain_free(d);
        return nullptr;
    }
    return d;
}

// Least recently used first; among equals, unconfigured records first;
// then by identity, so that a record is taken out by itself.  Only fields
// that never change while a record is in the list are read.
int domain_compare(void *item, const void *key) {
    const auto *a = static_cast<const domaininfo_t *>(item);
    const auto *b = static_cast<const domaininfo_t *>(key);
    if (a->lookup != b->lookup) return a->lookup < b->lookup ? -1 : 1;
    int ca = a->flags & DNS_DOMAIN_CONFIGURED;
    int cb = b->flags & DNS_DOMAIN_CONFIGURED;
    if (ca != cb) return ca - cb;
    if (a == b) return 0;
    // std::less gives a consistent order even for pointers to unrelated objects, which a plain "<"
    // does not promise.
    return std::less<const void *>()(a, b) ? -1 : 1;
}

// With the list's permanent lock.  A new record goes into the list and the
// index; false when it could not be kept.
bool domain_keep(domaininfo_t *d) {
    // The list comes first: if it refuses the record, nothing has entered the index and the caller
    // can simply free the record.
    if (list_insert(g.domains, d) != 0) return false;
    g.byname.emplace(d->domainname, d);
    return true;
}

// With the list's permanent lock.  Takes the record of the name (and port,
// unless null) out of the list for its move to the end; null when none.
domaininfo_t *domain_take(const char *name, const char *port) {
    // One name can have several records that differ by port. Without a port, whichever of them the
    // index yields first is taken.
    auto range = g.byname.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        domaininfo_t *d = it->second;
        if (port != nullptr && strcmp(port_text(d), port) != 0) continue;
        // Only the list position is given up. The index entry stays, so the caller must insert the
        // record into the list again and not add it to the index a second time.
        list_extract(g.domains, d);
        return d;
    }
    return nullptr;
}

// Matches by pointer, as other ports may share the name. Must run before domain_free, because the
// record's name is the key looked up here.
void domain_forget(domaininfo_t *d) {
    auto range = g.byname.equal_range(d->domainname);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == d) {
            g.byname.erase(it);
            return;
        }
    }
}

// ---- requests ------------------------------------------------------------

void request_free(dnsrequest_t *r) {
    if (r == nullptr) return;
    // Ends the request's claim on the domain record. The record may be purged from this moment, so
    // it is not touched again.
    if (r->domaininfo != nullptr) pending_add(r->domaininfo, -1);
    oqacond_free(r->response);
    oqa_free(r);
}

// Lets go of one of the request's holders under its lock; the last frees it.
// Called with the lock held; releases it.
void request_unref_unlock(dnsrequest_t *r) {
    // The result is kept in a local because the request may be freed by the other holder once the
    // lock is released. Freeing waits until after the unlock, since the lock is part of what is
    // freed.
    bool last = --r->refs == 0;
    oqacond_unlock(r->response);
    if (last) request_free(r);
}

// Answers a request taken from the queue and lets go of the queue's hold.
void request_answer(dnsrequest_t *r, int rc, const zav_ipaddr_t *addr) {
    // The answer goes into the request and not into the caller's memory: a caller that gave up
    // waiting may be gone, while the queue's hold keeps the request alive.
    oqacond_lock(r->response);
    r->rc = rc;
    if (rc == 0 && addr != nullptr) {
        ipaddr_copy(&r->addr, addr);
    } else {
        ipaddr_set(&r->addr, nullptr, 0);
    }
    // The waiting loop in dns_lookup tests this flag, so it is set together with rc and addr under
    // the same lock.
    r->answered = 1;
    oqacond_signal_locked(r->response);
    request_unref_unlock(r);
}

int request_is(void *item, void *arg) { return item == arg; }

// ---- the system resolver -------------------------------------------------

struct resolver {
    // Each resolver thread has its own state and answer buffer, so queries of different threads
    // run side by side without a lock.
    struct __res_state st;
    std::vector<unsigned char> answer;
    // While false, resolver_query fails at once. A thread whose resolver could not be opened
    // therefore still takes requests and answers them with an error instead of leaving callers
    // waiting.
    bool ready = false;
};

void resolver_open(resolver &r) {
    memset(&r.st, 0, sizeof(r.st));
    r.answer.assign(kAnswerSize, 0);
    if (res_ninit(&r.st) != 0) {
        xlog(XLOG_WARNING, "%s: Could not initialise the resolver\n", "dns_work");
        return;
    }
    // Queries go over TCP and the connection stays open between them, which is why resolver_close
    // has to run when the thread ends.
    r.st.options |= RES_USEVC | RES_STAYOPEN;
    {
        std::lock_guard<std::mutex> lk(g_nslock);
        if (g_ns_set) {
            // The override replaces the whole list of servers from the system's configuration, not
            // just the first entry.
            r.st.nscount = 1;
            r.st.nsaddr_list[0] = g_ns;
        }
    }
    r.ready = true;
}

void resolver_close(resolver &r) {
    if (r.ready) res_nclose(&r.st);
    r.ready = false;
}

// Queries name/type.  The answer's length; 0 when the name exists but has
// no record of the type (the library reports that as a failure, yet it is
// an answer without records); -1 when the query failed.
int resolver_query(resolver &r, const char *name, int type) {
    if (!r.ready) return -1;
    int n = res_nsearch(&r.st, name, ns_c_in, type, r.answer.data(), (int)r.answer.size());
    if (n < 0) return r.st.res_h_errno == NO_DATA ? 0 : -1;
    // Anything shorter than the 12-byte DNS header cannot be an answer.
    if (n < HFIXEDSZ) return -1;
    // The library may report the full length of an answer that did not fit. The clamp keeps the
    // parser inside the buffer.
    return n > (int)r.answer.size() ? (int)r.answer.size() : n;
}

// Queries and opens the answer, logging its header with `header_fmt`
// (function, bytes, queries, answers).  *answers is 0 for an answer without
// records.  False when the query failed or the answer is malformed (a
// section that runs past its end).
bool resolver_ask(resolver &r, const char *fn, const char *header_fmt, const char *name, int type, ns_msg *msg,
                  int *answers) {
    int n = resolver_query(r, name, type);
    if (n < 0) return false;
    int queries = 0;
    *answers = 0;
    // For a length of 0, msg is left unset. Callers reach it only through the answer count, which
    // is 0 then.
    if (n > 0) {
        if (ns_initparse(r.answer.data(), n, msg) < 0) return false;
        queries = ns_msg_count(*msg, ns_s_qd);
        *answers = ns_msg_count(*msg, ns_s_an);
    }
    xlog(XLOG_DEBUG2, header_fmt, fn, n, queries, *answers);
    return true;
}

void log_rr(const char *func, const ns_rr &rr) {
    xlog(XLOG_DEBUG2, "%s: Got type %d, xclass %d, ttl %ld, length %d\n", func, (int)ns_rr_type(rr),
         (int)ns_rr_class(rr), (long)ns_rr_ttl(rr), (int)ns_rr_rdlen(rr));
}

// Expands a compressed name inside rdata.  False when it cannot be expanded.
bool expand_name(const ns_msg &msg, const unsigned char *at, char *out, int size) {
    // The whole message is passed because a compressed name can point back to an earlier part of
    // it.
    return dn_expand(ns_msg_base(msg), ns_msg_end(msg), at, out, size) >= 0;
}

// Fills the record's exchangers, lowest preference first. Returns 0 with at least one exchanger,
// which is the domain itself when no usable MX record came back, and -1 when the query fails or
// the answer is malformed. Runs with the record locked.
int dns_lookupmx(resolver &r, domaininfo_t *d) {
    const char *fn = "dns_lookupmx";
    // Taken before the query, so the time spent waiting for the answer counts against the
    // validity.
    time_t now = now_secs();
    xlog(XLOG_DEBUG2, "%s: Look for MX records for %s\n", fn, d->domainname);
    ns_msg msg;
    int answers = 0;
    if (!resolver_ask(r, fn, "%s: Got dns header: %d bytes, %d queries, %d answers\n", d->domainname, ns_t_mx, &msg,
                      &answers)) {
        return -1;
    }
    if (answers > 0) {
        pbuf_clear(&d->records);
        for (int i = 0; i < answers; i++) {
            ns_rr rr;
            if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) return -1;
            log_rr(fn, rr);
            // An answer can also hold records of other types, such as the alias that led to the MX
            // records.
            if (ns_rr_type(rr) != ns_t_mx) continue;
            // Two bytes of preference and at least one byte of name; less would make the reads
            // below run past the data.
            if (ns_rr_rdlen(rr) < 3) return -1;
            int pref = ns_get16(ns_rr_rdata(rr));
            char host[NS_MAXDNAME];
            if (!expand_name(msg, ns_rr_rdata(rr) + 2, host, sizeof(host))) return -1;
            if (!validhostname(host)) {
                xlog(XLOG_DEBUG, "%s: Domain %s has invalid MX record %s, ignoring.\n", fn, d->domainname, host);
                continue;
            }
            time_t ttl = ns_rr_ttl(rr);
            mxrecord_t *mx = mxrecord_create(host, pref, now + (ttl < kMxMaxValidity ? ttl : kMxMaxValidity));
            if (mx == nullptr) continue;
            if (pbuf_append(&d->records, mx) != 0) {
                mxrecord_free(mx);
                continue;
            }
            xlog(XLOG_DEBUG2, "%s: Got MX result pref=%d, len=%d: %s, nrecords=%d\n", fn, pref, (int)ns_rr_rdlen(rr),
                 host, pbuf_size(&d->records));
            struct in_addr in;
            // With the address stored at once, dns_dolookup needs no address query while the
            // exchanger is valid.
            if (numeric_address(host, &in)) mx_add_address(mx, AF_INET, &in, now + kNumericAddressValidity);
        }
    }
    int found = pbuf_size(&d->records);
    xlog(XLOG_DEBUG2, "%s: found %d mx records for %s\n", fn, found, d->domainname);
    if (found > 0) {
        // The sort passes pointers to the array's elements, hence the double indirection.
        // Preferences 10 and 20 give 0 - 1 = -1, so 10 comes first.
        pbuf_sort(&d->records, [](const void *a, const void *b) {
            int pa = (*static_cast<mxrecord_t *const *>(a))->prio;
            int pb = (*static_cast<mxrecord_t *const *>(b))->prio;
            return (pa > pb) - (pa < pb);
        });
        return 0;
    }
    xlog(XLOG_DEBUG, "%s: Trying a plain A lookup for domain %s\n", fn, d->domainname);
    // Mail for a domain without MX records goes to the host of that name, so the domain is entered
    // as its own exchanger and its addresses are looked up like those of any other.
    mxrecord_t *mx = mxrecord_create(d->domainname, 0, now + kFallbackValidity);
    if (mx == nullptr || pbuf_append(&d->records, mx) != 0) {
        mxrecord_free(mx);
        return -1;
    }
    return 0;
}

// Declared ahead because the two functions call each other: dns_lookupa asks for each type through
// dns_lookupa2, which goes back to dns_lookupa to follow an alias.
int dns_lookupa(resolver &r, mxrecord_t *mx, const char *host, int depth);

// Asks for one record type and adds the addresses found to the exchanger. Apart from the local and
// numeric shortcuts, success means that the exchanger holds an address at the end, including one
// left there by an earlier call for another type.
int dns_lookupa2(resolver &r, mxrecord_t *mx, const char *host, int type, int depth) {
    const char *fn = "dns_lookupa2";
    if (depth > kMaxCnameDepth) return -1;
    xlog(XLOG_DEBUG, "%s: Looking for the ip address of %s, type %d\n", fn, host, type);
    // The address set is about to change, so the round robin starts again at the front.
    mx->current = 0;
    time_t now = now_secs();
    struct in_addr in;
    if (strcmp(host, "localhost") == 0) {
        inet_aton("127.0.0.1", &in);
        mx_add_address(mx, AF_INET, &in, now + kNumericAddressValidity);
        return 0;
    }
    // A numeric exchanger is its own address: asking the name servers for
    // it would fail and drop the exchanger.
    if (numeric_address(host, &in)) {
        mx_add_address(mx, AF_INET, &in, now + kNumericAddressValidity);
        return 0;
    }
    ns_msg msg;
    int answers = 0;
    if (!resolver_ask(r, fn, "%s: got dns header: %d bytes, %d queries, %d answers\n", host, type, &msg, &answers)) {
        return -1;
    }
    std::string cname;
    bool cname_seen = false;
    for (int i = 0; i < answers; i++) {
        ns_rr rr;
        if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) return -1;
        log_rr(fn, rr);
        char text[INET6_ADDRSTRLEN];
        time_t vp = now + (time_t)ns_rr_ttl(rr);
        // Addresses are gathered by the type of each record, not by the type asked for, because
        // one answer can mix an alias with the addresses of its target.
        switch (ns_rr_type(rr)) {
        case ns_t_aaaa:
            // mx_add_address reads 16 bytes for IPv6 and 4 for IPv4, so a record of another length
            // is passed over.
            if (ns_rr_rdlen(rr) != 16) break;
            mx_add_address(mx, AF_INET6, ns_rr_rdata(rr), vp);
            xlog(XLOG_DEBUG2, "%s: Got AAAA result %s\n", fn,
                 inet_ntop(AF_INET6, ns_rr_rdata(rr), text, sizeof(text)));
            break;
        case ns_t_a:
            if (ns_rr_rdlen(rr) != 4) break;
            mx_add_address(mx, AF_INET, ns_rr_rdata(rr), vp);
            xlog(XLOG_DEBUG2, "%s: Got A result %s\n", fn, inet_ntop(AF_INET, ns_rr_rdata(rr), text, sizeof(text)));
            break;
        case ns_t_cname: {
            if (cname_seen) break;
            // Set before the name is checked: only the first alias counts, and an invalid one is
            // not replaced by a later one.
            cname_seen = true;
            char target[NS_MAXDNAME];
            if (!expand_name(msg, ns_rr_rdata(rr), target, sizeof(target))) return -1;
            if (validhostname(target)) {
                cname = target;
                xlog(XLOG_DEBUG, "%s: Host %s has cname %s\n", fn, host, target);
            } else {
                xlog(XLOG_DEBUG, "%s: Host %s has invalid cname %s, ignored\n", fn, host, target);
            }
            break;
        }
        default:
            break;
        }
    }
    int count = pbuf_size(&mx->addresses);
    xlog(XLOG_DEBUG2, "%s: Found %d addresses for host %s\n", fn, count, host);
    // Addresses win over an alias. If the AAAA query left two addresses and the A query brings
    // none, the count is 2 and the A call succeeds as well.
    if (count > 0) return 0;
    if (cname.empty()) return -1;
    if (numeric_address(cname.c_str(), &in)) {
        mx_add_address(mx, AF_INET, &in, now + kNumericAddressValidity);
        return 0;
    }
    // The alias starts a full round of its own, one level deeper. No address was found at this
    // point, so the clearing in dns_lookupa loses nothing.
    return dns_lookupa(r, mx, cname.c_str(), depth + 1);
}

// Replaces the exchanger's addresses, IPv6 first and then IPv4, so the round robin begins with an
// IPv6 address when there is one.
int dns_lookupa(resolver &r, mxrecord_t *mx, const char *host, int depth) {
    pbuf_clear(&mx->addresses);
    // The result can be ignored because the A call below counts what this one added. The CNAME
    // query is made only when the A call fails.
    dns_lookupa2(r, mx, host, ns_t_aaaa, depth);
    if (dns_lookupa2(r, mx, host, ns_t_a, depth) == 0) return 0;
    return dns_lookupa2(r, mx, host, ns_t_cname, depth);
}

// Hands out the address at the exchanger's round-robin position and moves
// the position on.
void mx_take(mxrecord_t *mx, zav_ipaddr_t *out) {
    // Needs a non-empty address list and a position inside it; both callers check this first. With
    // 3 addresses the position runs 0, 1, 2 and back to 0.
    auto *a = static_cast<dnsaddr_t *>(pbuf_getat(&mx->addresses, mx->current));
    ipaddr_copy(out, &a->addr);
    mx->current = (mx->current + 1) % pbuf_size(&mx->addresses);
}

// The cached next address when the first exchanger and that address are
// both still valid.
bool take_cached(domaininfo_t *d, time_t now, zav_ipaddr_t *out) {
    // Looks only at the first exchanger and its next address. An entry is expired in the very
    // second of its end: valid until 100, it is refused at 100. When this returns false,
    // dns_lookup queues a request.
    mxrecord_t *mx = first_mx(d);
    if (mx == nullptr || mx->vp <= now || pbuf_size(&mx->addresses) == 0) return false;
    if (mx->current >= pbuf_size(&mx->addresses)) mx->current = 0;
    auto *a = static_cast<dnsaddr_t *>(pbuf_getat(&mx->addresses, mx->current));
    if (a->vp <= now) return false;
    mx_take(mx, out);
    return true;
}

// With the record locked.
int dns_dolookup(resolver &r, domaininfo_t *d, zav_ipaddr_t *out) {
    // Allows one MX query per call. Without it, a domain whose exchangers all fail to resolve
    // would be queried again without end.
    bool mx_done = false;
    for (;;) {
        time_t now = now_secs();
        if (pbuf_size(&d->records) == 0) {
            if (mx_done || dns_lookupmx(r, d) != 0 || pbuf_size(&d->records) == 0) {
                // dns_throttleok refuses the domain until this time, so a domain that cannot be
                // resolved is not tried again at once.
                d->holduntil = now_secs() + d->retrytime;
                return -1;
            }
            mx_done = true;
        }
        mxrecord_t *mx = first_mx(d);
        // Addresses this pass has just looked up are taken even when their
        // time to live is 0; otherwise such an answer would be looked up
        // again and again without end.
        bool fresh = false;
        if (mx->vp <= now || pbuf_size(&mx->addresses) == 0) {
            if (dns_lookupa(r, mx, mx->hostname, 0) != 0) {
                // An exchanger without addresses is dropped and the next one moves to the front.
                // With A and B, A failing leads to B; if B fails too, the list is empty and the
                // call ends with -1.
                pbuf_remove(&d->records, mx);
                continue;
            }
            fresh = true;
        }
        if (mx->current >= pbuf_size(&mx->addresses)) mx->current = 0;
        auto *a = static_cast<dnsaddr_t *>(pbuf_getat(&mx->addresses, mx->current));
        if (!fresh && a->vp <= now) {
            xlog(XLOG_DEBUG, "%s: An address for mx record %s expired.\n", "dns_dolookup", mx->hostname);
            // The next pass finds no addresses and looks them up again. It counts them as fresh,
            // so it cannot come back here.
            pbuf_clear(&mx->addresses);
            continue;
        }
        mx_take(mx, out);
        return 0;
    }
}

// ---- resolver threads ----------------------------------------------------

void dns_purgedomains() {
    // Drops idle, unconfigured records until no more than kMaxDomains remain or none qualifies:
    // with 1003 records at most 3 go. The list stays locked throughout, so no caller can find a
    // record while it is being removed.
    list_t *domains = g.domains;
    list_lock(domains);
    while (list_size(domains) > kMaxDomains) {
        // A locked record is in use; the predicate keeps the lock of the
        // record it selects.
        auto *d = static_cast<domaininfo_t *>(list_extractbyfunc(
            domains,
            [](void *item, void *) -> int {
                auto *c = static_cast<domaininfo_t *>(item);
                if ((c->flags & DNS_DOMAIN_CONFIGURED) != 0) return 0;
                // Only a try, because the list's lock is held: waiting for a record that is busy
                // in a name server query would stall callers of other domains.
                if (pthread_mutex_trylock(&c->lock->mutex) != 0) return 0;
                // A record in use but not locked at the moment shows in these counts: open
                // sessions, users counted by dns_usedomain, or requests and callers on their way
                // to its lock.
                if (c->sessions == 0 && c->entries == 0 && pending_get(c) == 0) return 1;
                mutex_unlock(c->lock);
                return 0;
            },
            nullptr));
        if (d == nullptr) break;
        xlog(XLOG_DEBUG, "%s: Purge domain info for `%s'\n", "dns_purgedomains", d->domainname);
        // The index entry goes before the record is freed, or a later search by name would return
        // a dangling pointer.
        domain_forget(d);
        mutex_unlock(d->lock);
        domain_free(d);
    }
    list_unlock(domains);
}

bool stop_requested(dnsthread_t *t) {
    mutex_lock(t->lock);
    bool stop = (t->state & OQATHREAD_STOP) != 0;
    mutex_unlock(t->lock);
    return stop;
}

void dnsthread_free(dnsthread_t *t) {
    if (t == nullptr) return;
    mutex_destroy(t->lock);
    oqa_free(t);
}

int dns_work(void *arg, oqathread_t *) {
    const char *fn = "dns_work";
    auto *t = static_cast<dnsthread_t *>(arg);
    // dns_init holds the list while it starts the threads.
    list_lock(g.domains);
    list_unlock(g.domains);
    mutex_lock(t->lock);
    // Keeps a stop request that arrived before the thread got here; a plain assignment of the idle
    // state would erase it and the thread would run on.
    t->state = static_cast<thread_state_t>((t->state & OQATHREAD_STOP) | OQATHREADSTATE_IDLE);
    mutex_unlock(t->lock);
    xlog(XLOG_DEBUG, "%s: started DNS thread %d\n", fn, t->instance);

    resolver r;
    resolver_open(r);
    int handled = 0;
    while (!stop_requested(t)) {
        auto *req = static_cast<dnsrequest_t *>(list_timed_extractfirst(g.dnsqueue, kQueueWaitMs));
        if (req == nullptr) {
            // A null request means that nothing arrived within the wait, so the idle time goes
            // into purging, unless the thread is about to end.
            if (!stop_requested(t)) dns_purgedomains();
            continue;
        }
        domaininfo_t *d = req->domaininfo;
        xlog(XLOG_DEBUG2, "%s: request for %s at %p, response at %p\n", fn, d->domainname, (void *)req,
             (void *)req->response);
        zav_ipaddr_t addr;
        ipaddr_set(&addr, nullptr, 0);
        // The request's pending mark keeps the record alive while the thread waits here. The lock
        // is then held through the name server queries, so other users of this domain wait while
        // those of other domains go on.
        mutex_lock(d->lock);
        int rc = dns_dolookup(r, d, &addr);
        mutex_unlock(d->lock);
        // Logged before answering: once answered, the request can be freed and the domain purged,
        // so neither is touched afterwards.
        xlog(XLOG_DEBUG2, "%s: request for %s complete, waking up %p\n", fn, d->domainname,
             (void *)req->response);
        request_answer(req, rc, &addr);
        // A busy thread may not reach the idle branch above for a long time, so it also purges
        // after every 100 requests.
        if (++handled % kPurgeEveryRequests == 0) dns_purgedomains();
    }
    resolver_close(r);
    xlog(XLOG_DEBUG, "%s: stopped\n", fn);
    // Comes after the last use of g. From here on dns_destroy may free the lists and reset the
    // state.
    g_alive.fetch_sub(1);
    mutex_lock(t->lock);
    // State and orphaned are handled under the one lock, so exactly one side frees the thread
    // record: dns_shutdown when it finds the thread dead, or this thread when it was marked as
    // orphaned first.
    t->state = OQATHREADSTATE_DEAD;
    bool orphaned = t->orphaned != 0;
    mutex_unlock(t->lock);
    if (orphaned) dnsthread_free(t);
    return 1;
}

// ---- configuration -------------------------------------------------------

domain_limits read_limits(const conf_section_t *s, const domain_limits &def) {
    // A key the section does not set takes the value from def: the built-in values for the "*"
    // section, and the "*" values for a named one. With 5 sessions in "*", a domain without the
    // key also gets 5.
    domain_limits l;
    l.sessions = (int)dynconf3_section_get_long_value(s, CONF_DOMAIN_SESSIONS, def.sessions);
    l.mailspersession = (int)dynconf3_section_get_long_value(s, CONF_DOMAIN_MAILSPERSESSION, def.mailspersession);
    l.mailsperminute = (int)dynconf3_section_get_long_value(s, CONF_DOMAIN_MAILSPERMINUTE, def.mailsperminute);
    l.retrytime = (int)dynconf3_section_get_long_value(s, CONF_DOMAIN_RETRYTIME, def.retrytime);
    l.port = (int)dynconf3_section_get_long_value(s, CONF_DOMAIN_PORT, def.port);
    return l;
}

struct section_walk {
    const domain_limits *defaults;
    std::vector<configured_domain> *out;
};

void collect_domain(const char *name, conf_section_t *section, void *arg) {
    auto *w = static_cast<section_walk *>(arg);
    // The "*" section holds the defaults, which dns_init has already read, and is not a domain.
    if (strcmp(name, "*") == 0) return;
    w->out->push_back({name, read_limits(section, *w->defaults)});
}

}  // namespace

extern "C" {

// Accepts letters, digits and "_", with single dots and dashes between them; a dash may also
// follow a dash. "xn--a.b" passes, while "a..b", "-a", "a.", "a-.b" and "a.-b" do not.
int validhostname(const char *name) {
    if (name == nullptr || name[0] == '\0') return 0;
    for (const char *p = name; *p != '\0'; p++) {
        char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') continue;
        if (c != '-' && c != '.') return 0;
        // A separator may not begin the name or follow a dot.
        if (p == name || p[-1] == '.') return 0;
        // A "-" may follow a "-" (labels such as "xn--"), nothing else
        // may follow a separator.
        if (p[1] == '\0' || p[1] == '.' || (p[1] == '-' && c == '.')) return 0;
    }
    struct in_addr in;
    if (is_numeric_name(name) && inet_aton(name, &in) == 0) return 0;
    return 1;
}

// Null removes the override. The address is built in a local and checked before it is stored, so
// bad input returns -1 and leaves the earlier setting in force.
int dns_set_nameserver(const char *ipv4, int port) {
    std::lock_guard<std::mutex> lk(g_nslock);
    if (ipv4 == nullptr) {
        g_ns_set = false;
        return 0;
    }
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, ipv4, &sin.sin_addr) != 1) return -1;
    g_ns = sin;
    g_ns_set = true;
    return 0;
}

int dns_init(const struct dynconf3_t *conf) {
    const char *fn = "dns_init";
    std::lock_guard<std::mutex> lk(g_initlock);
    // A repeated call succeeds without reading the configuration again or starting more threads.
    if (g.initialised) return 0;

    dynconf3_t *held = nullptr;
    if (conf == nullptr) conf = held = dynconf3_acquire();
    auto *c = const_cast<dynconf3_t *>(conf);
    domain_limits defaults;
    // The "*" section is read before the named ones because they inherit from it.
    conf_section_t *star = c != nullptr ? dynconf3_find_section(c, CONF_SECTION_DOMAIN, "*") : nullptr;
    if (star != nullptr) defaults = read_limits(star, defaults);
    std::vector<configured_domain> named;
    section_walk walk{&defaults, &named};
    dynconf3_foreach_section(c, CONF_SECTION_DOMAIN, collect_domain, &walk);
    int nthreads = c != nullptr ? (int)dynconf3_get_long_value(c, CONF_DNSTHREADS, 1) : 1;
    if (nthreads < 1) nthreads = 1;
    // The limits and names have been copied by now, so nothing below refers to the configuration.
    if (held != nullptr) dynconf3_release(held);

    g.domains = list_create2(LISTTYPE_AVL_KELVO, domain_compare, domain_free, "dns domains");
    // The queue does not free its elements: a waiting caller may still hold a request, so requests
    // end only through their reference count.
    g.dnsqueue = list_create2(LISTTYPE_LL, nullptr, LIST_DESTROY_NONE, "dns queue");
    if (g.domains == nullptr || g.dnsqueue == nullptr) {
        list_destroy(g.domains);
        list_destroy(g.dnsqueue);
        g.domains = g.dnsqueue = nullptr;
        return -1;
    }
    g.defaults = defaults;
    g.stopped = false;
    // Held until the set-up is complete. New threads wait for this lock as their first step and so
    // do not see a half-filled state.
    list_lock(g.domains);
    xlog(XLOG_DEBUG, "%s: Default domain maxsession=%d, mps=%d, mpp=%d, retrytime=%d port=%d\n", fn,
         defaults.sessions, defaults.mailspersession, defaults.mailsperminute, defaults.retrytime, defaults.port);
    time_t now = now_secs();
    for (const configured_domain &cd : named) {
        domaininfo_t *d = domain_create(cd.name.c_str(), nullptr, cd.limits);
        if (d == nullptr) continue;
        d->flags |= DNS_DOMAIN_CONFIGURED;
        // The configured records share one time. Unconfigured records looked up in the same second
        // sort before them.
        d->lookup = now;
        if (!domain_keep(d)) domain_free(d);
    }
    xlog(XLOG_DEBUG, "%s: Starting %d dns threads\n", fn, nthreads);
    for (int i = 0; i < nthreads; i++) {
        auto *t = static_cast<dnsthread_t *>(oqa_calloc(1, sizeof(dnsthread_t)));
        if (t != nullptr) {
            t->instance = i + 1;
            t->lock = mutex_create2();
        }
        // Counted before the start, because a thread that ended quickly could otherwise lower the
        // count first. A failed start takes it back.
        g_alive.fetch_add(1);
        if (t == nullptr || t->lock == nullptr || oqathread_create(dns_work, t) != 0) {
            g_alive.fetch_sub(1);
            dnsthread_free(t);
            xlog(XLOG_WARNING, "%s: Could not create DNS thread %d\n", fn, i);
            // Stops at the first failure and goes on with the threads already running.
            break;
        }
        g.threads.push_back(t);
    }
    g.initialised = true;
    list_unlock(g.domains);
    return 0;
}

void dns_shutdown(void) {
    const char *fn = "dns_shutdown";
    std::vector<dnsthread_t *> threads;
    list_t *queue;
    {
        std::lock_guard<std::mutex> lk(g_initlock);
        if (!g.initialised) return;
        // Takes the threads over, so a second call finds none to stop. The lock is released before
        // the stopping begins.
        threads.swap(g.threads);
        queue = g.dnsqueue;
    }
    if (threads.empty()) {
        xlog(XLOG_DEBUG, "%s: No DNS threads running.\n", fn);
    } else {
        xlog(XLOG_DEBUG, "%s: Signal all %d thread%s...\n", fn, (int)threads.size(), threads.size() == 1 ? "" : "s");
        for (dnsthread_t *t : threads) {
            thread_stopone(t->lock, &t->state, queue);
            // A thread still inside the resolver keeps its record and frees
            // it when it ends.
            mutex_lock(t->lock);
            bool dead = t->state == OQATHREADSTATE_DEAD;
            if (!dead) t->orphaned = 1;
            mutex_unlock(t->lock);
            if (dead) dnsthread_free(t);
        }
    }
    // dns_lookup tests the flag and inserts under this same lock. Once it is set no request can
    // enter, so the loop below empties the queue for good and wakes its waiting callers with -1.
    list_lock(queue);
    g.stopped = true;
    list_unlock(queue);
    while (auto *req = static_cast<dnsrequest_t *>(list_extractfirst(queue))) request_answer(req, -1, nullptr);
    xlog(XLOG_DEBUG, "%s: done\n", fn);
}

void dns_destroy(void) {
    const char *fn = "dns_destroy";
    bool running;
    {
        std::lock_guard<std::mutex> lk(g_initlock);
        if (!g.initialised) return;
        running = !g.threads.empty();
    }
    // Called without g_initlock, which dns_shutdown takes itself and which cannot be locked twice
    // by one thread.
    if (running) dns_shutdown();
    std::lock_guard<std::mutex> lk(g_initlock);
    xlog(XLOG_DEBUG, "%s: enter, clearing %d domains\n", fn, list_size(g.domains));
    int alive = g_alive.load();
    if (alive > 0) {
        // Their records and requests stay valid for them; this is the end
        // of the process anyway.
        xlog(XLOG_WARNING, "%s: %d DNS thread%s still in the resolver, domains left in memory\n", fn, alive,
             alive == 1 ? "" : "s");
    } else {
        list_destroy(g.domains);
        list_destroy(g.dnsqueue);
    }
    // Back to the initial state: dns_getlockeddomain returns null, dns_lookup queues nothing, and
    // dns_init can run again.
    g = dns_state();
    xlog(XLOG_DEBUG, "%s: done\n", fn);
}

int dns_domaincount(void) { return list_size(g.domains); }

// Finds or creates the record and returns it locked; the caller releases it with dns_domainunlock.
// Null for an invalid name, before dns_init, or when a new record cannot be made.
domaininfo_t *dns_getlockeddomain(const char *hostname, const vbuf_t *port) {
    const char *fn = "dns_getlockeddomain";
    if (!validhostname(hostname)) {
        xlog(XLOG_WARNING, "%s: Invalid hostname `%s'\n", fn, hostname != nullptr ? hostname : "");
        return nullptr;
    }
    list_t *domains = g.domains;
    if (domains == nullptr) return nullptr;
    // A null or empty port accepts a record of the name on whatever port; a new record then gets
    // the default port.
    const char *wanted = vbuf_length(port) > 0 ? vbuf_tostring(port) : nullptr;
    xlog(XLOG_DEBUG, "%s: Looking for entry for domain %s, port %s\n", fn, hostname,
         wanted != nullptr ? wanted : "");
    list_lock(domains);
    domaininfo_t *d = domain_take(hostname, wanted);
    bool created = d == nullptr;
    if (!created) {
        xlog(XLOG_DEBUG2, "%s: Found cached domain `%s' on port %s\n", fn, hostname, port_text(d));
    } else {
        d = domain_create(hostname, wanted, g.defaults);
        if (d == nullptr) {
            list_unlock(domains);
            return nullptr;
        }
        xlog(XLOG_DEBUG, "%s: Created entry for domain %s\n", fn, hostname);
    }
    // The list is sorted by this time, so it may change only while the record is out of the list.
    d->lookup = now_secs();
    // A record that was found is still in the index and needs only the list; a new one needs both.
    bool kept = created ? domain_keep(d) : list_insert(domains, d) == 0;
    if (!kept && created) {
        list_unlock(domains);
        domain_free(d);
        return nullptr;
    }
    if (!kept) {
        // Still in the index, so it is found again and put back next time.
        xlog(XLOG_ERROR, "%s: Could not put back the entry for domain %s\n", fn, hostname);
    }
    // The record is locked only once the list is free again, so a record
    // busy in a resolution does not hold up every other domain; until then
    // the mark keeps it from being purged.
    pending_add(d, 1);
    list_unlock(domains);
    mutex_lock(d->lock);
    // With the record's lock held the purge cannot select it, so the mark is no longer needed.
    // Dropping it before locking would leave a gap in which the record could be freed.
    pending_add(d, -1);

    if (pbuf_size(&d->records) == 0) {
        struct in_addr in;
        bool numeric = numeric_address(hostname, &in);
        bool local = !numeric && strcmp(hostname, "localhost") == 0;
        if (local) inet_aton("127.0.0.1", &in);
        // An address or "localhost" needs no name server. Its exchanger is entered here for seven
        // days, so that dns_lookup finds it in the cache and queues nothing.
        if (numeric || local) {
            time_t vp = now_secs() + kNumericDomainValidity;
            mxrecord_t *mx = mxrecord_create(numeric ? hostname : "127.0.0.1", 1, vp);
            if (mx != nullptr) {
                mx_add_address(mx, AF_INET, &in, vp);
                if (pbuf_append(&d->records, mx) != 0) mxrecord_free(mx);
            }
        }
    }
    xlog(XLOG_DEBUG2, "%s: Looking for entry for domain %s done\n", fn, hostname);
    return d;
}

void dns_domainlock(domaininfo_t *d) {
    if (d != nullptr) mutex_lock(d->lock);
}

void dns_domainunlock(domaininfo_t *d) {
    if (d != nullptr) mutex_unlock(d->lock);
}

// Takes no lock itself, so call it with the record locked. The count keeps the record from being
// purged until dns_releasedomain, which does take the lock.
void dns_usedomain(domaininfo_t *d) {
    if (d != nullptr) d->entries++;
}

void dns_releasedomain(domaininfo_t *d) {
    if (d == nullptr) return;
    mutex_lock(d->lock);
    if (d->entries > 0 && --d->entries == 0) {
        xlog(XLOG_DEBUG, "%s: No more entries for domain %s\n", "dns_releasedomain", d->domainname);
    }
    mutex_unlock(d->lock);
}

// Gives the domain's next address, from the cache or through a resolver thread. Returns 0 with
// addr set, DNS_RC_STOPPED when the callback ended the wait, or -1; addr is empty unless 0 is
// returned. Takes the record's lock itself.
int dns_lookup(domaininfo_t *d, zav_ipaddr_t *addr, int timeout, dns_stop_cb_t stop, void *obj) {
    const char *fn = "dns_lookup";
    if (addr != nullptr) ipaddr_set(addr, nullptr, 0);
    if (d == nullptr || addr == nullptr) return -1;
    xlog(XLOG_DEBUG, "%s: find mx address for domain %s\n", fn, d->domainname);
    char text[INET6_ADDRSTRLEN + 16];
    mutex_lock(d->lock);
    if (take_cached(d, now_secs(), addr)) {
        xlog(XLOG_DEBUG, "%s: Found cached address %s for domain %s\n", fn, addr_text(addr, text, sizeof(text)),
             d->domainname);
        mutex_unlock(d->lock);
        return 0;
    }
    // The record may be purged once the request is gone; the last log line
    // uses copies.
    std::string name = d->domainname;
    std::string port = port_text(d);
    auto *req = static_cast<dnsrequest_t *>(oqa_calloc(1, sizeof(dnsrequest_t)));
    if (req != nullptr) {
        req->response = oqacond_create();
        req->rc = -1;
        req->refs = 2; // the requester and the queue
        req->domaininfo = d;
        // Set while the record is locked, so no purge can come between here and the end of the
        // request.
        pending_add(d, 1);
    }
    mutex_unlock(d->lock);
    if (req == nullptr || req->response == nullptr) {
        request_free(req);
        return -1;
    }
    xlog(XLOG_DEBUG2, "%s: request for %s at %p, response at %p\n", fn, name.c_str(), (void *)req,
         (void *)req->response);

    // Locked before the request is queued. A resolver thread can answer only once the wait below
    // releases the lock, so its signal cannot be missed. Nothing here takes the queue's lock first
    // and a request's lock second.
    oqacond_lock(req->response);
    list_t *queue = g.dnsqueue;
    bool queued = false;
    if (queue != nullptr) {
        list_lock(queue);
        queued = !g.stopped && list_insertx(queue, req) == 0;
        list_unlock(queue);
    }
    int rc = -1;
    if (queued) {
        deadline_t until;
        deadline_init(timeout > 0 ? timeout * 10 : 0, &until);
        bool told_to_stop = false;
        while (!req->answered) {
            struct timeval left;
            if (deadline_remains(&until, &left) != 0) break;
            long ms = left.tv_sec * 1000L + left.tv_usec / 1000;
            // Waits in slices of at most a second so that the stop callback is asked regularly:
            // 2.5 seconds left gives 1000, 1000 and 500. Less than a millisecond is raised to 1.
            oqacond_wait(req->response, (int)(ms < 1000 ? (ms > 0 ? ms : 1) : 1000));
            // Tested again before the callback, so an answer that has just arrived wins over a
            // stop.
            if (req->answered) break;
            if (stop != nullptr && stop(obj) != 0) {
                told_to_stop = true;
                break;
            }
        }
        if (req->answered) {
            rc = req->rc;
            if (rc == 0) ipaddr_copy(addr, &req->addr);
        } else {
            // Still queued: the queue's hold ends here.  Otherwise a resolver
            // thread has it and lets go of it when it answers.
            if (list_extractbyfunc(queue, request_is, req) == req) req->refs--;
            rc = told_to_stop ? DNS_RC_STOPPED : -1;
            req->rc = rc;
        }
    } else {
        // The request never reached the queue, so its hold is dropped here: 2 becomes 1, and the
        // release below frees it.
        req->refs--;
    }
    request_unref_unlock(req);
    if (rc != 0) ipaddr_set(addr, nullptr, 0);
    xlog(XLOG_DEBUG, "%s: Searched for domain `%s', got rc %d, address %s port %s\n", fn, name.c_str(), rc,
         addr_text(addr, text, sizeof(text)), port.c_str());
    return rc;
}

// Takes a failed address out of the cache so that the next look-up gives another one. Returns -1
// and puts the domain on hold when no exchanger is left; otherwise 0, also for a null address.
int dns_failedaddr(domaininfo_t *d, const zav_ipaddr_t *addr) {
    if (d == nullptr) return -1;
    int rc = 0;
    mutex_lock(d->lock);
    int n = pbuf_size(&d->records);
    if (n > 0 && addr != nullptr) {
        char text[INET6_ADDRSTRLEN + 16];
        xlog(XLOG_DEBUG2, "%s: Clearing address %s from %d mx records\n", "dns_failedaddr",
             addr_text(addr, text, sizeof(text)), n);
        for (int i = 0; i < pbuf_size(&d->records); i++) {
            auto *mx = static_cast<mxrecord_t *>(pbuf_getat(&d->records, i));
            bool touched = false;
            for (int j = 0; j < pbuf_size(&mx->addresses); j++) {
                auto *a = static_cast<dnsaddr_t *>(pbuf_getat(&mx->addresses, j));
                if (same_host(&a->addr, addr)) {
                    // Only empties the slot, so the positions stay valid during the walk. The gaps
                    // are closed by pbuf_compress afterwards.
                    pbuf_clearat(&mx->addresses, j);
                    touched = true;
                }
            }
            // An exchanger whose addresses have not been looked up yet is not touched, so it stays
            // as an alternative.
            if (!touched) continue;
            pbuf_compress(&mx->addresses);
            // The old position could lie beyond the shortened list.
            mx->current = 0;
            if (pbuf_size(&mx->addresses) == 0) pbuf_clearat(&d->records, i);
        }
        pbuf_compress(&d->records);
        if (pbuf_size(&d->records) == 0) {
            d->holduntil = now_secs() + d->retrytime;
            rc = -1;
        }
    }
    mutex_unlock(d->lock);
    return rc;
}

// Tells whether the domain may get another mail now: not on hold, and below its session and minute
// limits. It counts nothing itself; dns_mailsent does. Pass 0 for lock when the record is already
// locked by the caller.
int dns_throttleok(domaininfo_t *d, int lock) {
    if (d == nullptr) return 0;
    if (lock) mutex_lock(d->lock);
    const char *fn = "dns_throttleok";
    time_t now = now_secs();
    int ok = 0;
    // The hold ends in the second it names: with holduntil 100 the domain is refused at 99 and
    // free at 100.
    if (now < d->holduntil) {
        xlog(XLOG_DEBUG2, "%s: Domain %s locked for another %d seconds\n", fn, d->domainname,
             (int)(d->holduntil - now));
    } else if (d->mailspersession > 0 && d->mailsthissession >= d->mailspersession) {
        xlog(XLOG_DEBUG, "%s: Domain %s has already sent %d mail%s this session\n", fn, d->domainname,
             d->mailspersession, d->mailsthissession == 1 ? "" : "s");
    } else if (d->mailsperminute > 0 && d->minute_filter != nullptr &&
               error_filter_above_limit(d->minute_filter, now)) {
        xlog(XLOG_INFO, "%s: Domain %s has already sent at least %d emails the last minute, pausing.\n", fn,
             d->domainname, d->mailsperminute);
    } else {
        if (d->mailsperminute > 0) {
            xlog(XLOG_DEBUG2, "%s: Domain %s can send at least one more message this minute.\n", fn,
                 d->domainname);
        }
        ok = 1;
    }
    if (lock) mutex_unlock(d->lock);
    return ok;
}

void dns_mailsent(domaininfo_t *d, time_t now) {
    if (d == nullptr) return;
    mutex_lock(d->lock);
    // One counter for all sessions of the domain together. With mailspersession 10, the tenth mail
    // makes dns_throttleok refuse until dns_domainrelease resets it.
    d->mailsthissession++;
    if (d->minute_filter != nullptr) error_filter_mark(d->minute_filter, now);
    mutex_unlock(d->lock);
}

void dns_pause(domaininfo_t *d) {
    if (d == nullptr) return;
    mutex_lock(d->lock);
    // The same hold as after a failed look-up: with a retrytime of 300, dns_throttleok refuses for
    // the next 300 seconds.
    d->holduntil = now_secs() + d->retrytime;
    mutex_unlock(d->lock);
}

void dns_domainrelease(domaininfo_t *d) {
    if (d == nullptr) return;
    mutex_lock(d->lock);
    // The mail count starts again only when the last session ends: with 2 sessions the first
    // release keeps it and the second clears it. A release at 0 changes nothing.
    if (d->sessions > 0 && --d->sessions == 0) d->mailsthissession = 0;
    mutex_unlock(d->lock);
}

}  // extern "C"
