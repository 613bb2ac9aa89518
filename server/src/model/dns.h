// Mail-domain resolver and per-domain delivery limits.
//
// Connectors that deliver mail straight to the recipients' mail servers keep
// one domaininfo_t per destination domain and port: the domain's mail
// exchangers (lowest preference first) with their addresses, the limits that
// apply to it (concurrent sessions, mails per session and per sliding
// minute, the hold time after a failure) and its current load.  A sending
// thread asks dns_lookup for the next address to connect to; a cached, still
// valid address is handed out at once (round robin over the first
// exchanger's addresses), anything else goes to a small pool of resolver
// threads (DNSTHREADS, first in first out) that query the system resolver
// library for MX, AAAA, A and CNAME records.  A domain without MX records
// falls back to its own name as the only exchanger; a numeric destination
// and "localhost" never cause a query.
//
// Limits come from DOMAIN sections of the configuration; the section named
// "*" sets the defaults of every other domain (SESSIONS 1, MAILSPERSESSION
// 0, MAILSPERMINUTE 0, RETRYTIME 300, PORT 25).  Configured domains are
// never purged; the others are purged, least recently used first, once the
// list holds more than 1000 of them, unless they have an open session, a
// queued message or a look-up in flight.
//
// Who calls it: the daemon (dns_init after the stores are loaded,
// dns_shutdown when it stops, dns_destroy after), the connection set-up of
// mail-exchanger connectors (dns_getlockeddomain, dns_lookup,
// dns_failedaddr), the queues (dns_usedomain, dns_releasedomain,
// dns_throttleok) and the send outcome (dns_mailsent, dns_pause).  Opening
// a session is the caller's step: with the record locked it checks
// `sessions` against `maxsessions` and dns_throttleok, and raises
// `sessions` by one; dns_domainrelease ends it.
//
// Resolver: every resolver thread keeps its own resolver state, set to
// query over TCP and keep the connection open, with a 64 KiB answer buffer
// so that large answers are read whole.  dns_set_nameserver points the
// threads started afterwards at one name server instead of the system's
// list.  The resolver's own time-outs and retries are the system
// library's; over TCP it has no read time-out, so a name server that
// accepts a query and never answers holds that resolver thread (and the
// domain's lock) until the connection drops.  Requesters are not held:
// each waits at most its own time-out.
//
// Thread-safety: every call may be made from any thread.  Lock order: the
// domain list's lock, then a record's lock.  A record's fields (below
// `lock`) are read and changed under its lock; a resolver thread holds it
// for a whole resolution, so other users of that domain wait meanwhile and
// users of other domains do not.  A requester never holds a record's lock
// and its request's lock at once.
//
// Lifecycle: dns_init once (a second call does nothing until dns_destroy);
// dns_shutdown stops the resolver threads and answers every queued look-up
// with -1; dns_destroy frees every record.  Needs both list backends
// registered and, for the threads to be reaped, oqathread_init.
//
// Failure: look-ups give -1 (no address, the domain may now be held for its
// retry time) or 13 (the requester's stop callback fired); the address is
// then cleared.  An invalid host name gives no record.
#pragma once

#include <time.h>

#include "base/oqathread.h"
#include "base/pbuf.h"
#include "base/tcp.h"
#include "base/vbuf.h"
#include "model/error_filter.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dynconf3_t;

// Bit of domaininfo_t.flags: made from a DOMAIN section, never purged.
#define DNS_DOMAIN_CONFIGURED 0x1

// Result of a look-up whose requester was told to stop.
#define DNS_RC_STOPPED ZRP_RC_SEND_FAILED

// One address of an exchanger.
typedef struct dnsaddr_t {
    time_t vp;         // valid until (seconds)
    zav_ipaddr_t addr; // port 0
} dnsaddr_t;

// One mail exchanger.
typedef struct mxrecord_t {
    char *hostname;      // exchanger host name, or a numeric address
    int prio;            // preference from the MX record
    time_t vp;           // the record is valid until this time
    int current;         // index of the address to hand out next
    pbuf_t addresses;    // dnsaddr_t, owned
} mxrecord_t;

// One destination domain (and port).
typedef struct domaininfo_t {
    char *domainname;
    mutex_t *lock;          // guards the fields below
    pbuf_t records;         // mxrecord_t, lowest preference first, owned
    int flags;              // DNS_DOMAIN_CONFIGURED
    int mailsthissession;   // mails since the domain last had no open session
    int mailspersession;    // limit of mailsthissession; 0 or less: none
    int mailsperminute;     // mails per sliding minute; 0 or less: none
    int mailsthisminute;    // not used
    int maxsessions;        // limit of sessions, checked by the caller
    int sessions;           // delivery sessions open to the domain
    int retrytime;          // seconds the domain is held after a failure
    int entries;            // queued messages that refer to the record
    time_t lookup;          // last dns_getlockeddomain (guarded by the list)
    time_t lastmail;        // not used
    time_t holduntil;       // held until this time
    error_filter_t *minute_filter; // 60 s window of mailsperminute marks, or null
    vbuf_t port;            // destination port as text
    int pending;            // look-ups in flight (atomic); keeps the record from purging
} domaininfo_t;

// One look-up handed to a resolver thread.  Shared by the requester and
// the queue (or the resolver thread that took it): the last to let go
// frees it.
typedef struct dnsrequest_t {
    domaininfo_t *domaininfo;
    oqacond_t *response; // its mutex guards rc, addr, answered and refs
    int rc;              // -1 until answered, else the result
    zav_ipaddr_t addr;   // the answer
    int answered;
    int refs;
} dnsrequest_t;

// One resolver thread.
typedef struct dnsthread_t {
    int instance;         // 1 upwards
    thread_state_t state; // OQATHREAD_STOP asks it to stop
    mutex_t *lock;        // guards state and orphaned
    int orphaned;         // left running by dns_shutdown: frees its record itself
} dnsthread_t;

// Non-zero when the waiting requester must give up.
typedef int (*dns_stop_cb_t)(void *obj);

// A host name as the resolver accepts it: letters, digits, "_", "-" and
// "."; no "-" or "." at the start, after a "." or at the end, and none
// doubled; a name of only digits, dots and dashes must be an IPv4 address.
// 1 or 0.
int validhostname(const char *name);

// Points the resolver threads started afterwards at the name server at the
// IPv4 address and port instead of the system's list; null restores the
// system's list.  0, or -1 for an address that is not IPv4.
int dns_set_nameserver(const char *ipv4, int port);

// Reads the DOMAIN sections and DNSTHREADS of `conf` (null: the current
// configuration) and starts the resolver threads.  0 (also for a second
// call), -1 when the lists cannot be made.
int dns_init(const struct dynconf3_t *conf);
void dns_shutdown(void);
// Frees every record.  Records handed out are invalid afterwards.
void dns_destroy(void);
// Number of domain records held.
int dns_domaincount(void);

// The record of host name and port (null or empty port: any record of the
// name; a new record gets the default port), created when needed and
// returned locked.  Null for an invalid name (a WARNING line) and before
// dns_init.
domaininfo_t *dns_getlockeddomain(const char *hostname, const vbuf_t *port);
void dns_domainlock(domaininfo_t *d);
void dns_domainunlock(domaininfo_t *d);
// One more queued message refers to the record; the caller holds its lock.
void dns_usedomain(domaininfo_t *d);
// One queued message less (takes the lock).
void dns_releasedomain(domaininfo_t *d);

// The next address to connect to, port 0.  Called without the record's
// lock.  Waits at most `timeout` seconds, asking `stop` (may be null) after
// every second without an answer.  0 with the address; -1 (no address or
// time-out) or DNS_RC_STOPPED with the address cleared.
int dns_lookup(domaininfo_t *d, zav_ipaddr_t *addr, int timeout, dns_stop_cb_t stop, void *obj);
// Removes the address (family and host compared, not the port) from every
// exchanger.  0, or -1 when no exchanger is left (the domain is then held
// for its retry time) and for a null record.  Takes the lock.
int dns_failedaddr(domaininfo_t *d, const zav_ipaddr_t *addr);
// 1 when another mail may go to the domain now, else 0.  With `lock` set
// the call takes the record's lock itself; else the caller holds it.
int dns_throttleok(domaininfo_t *d, int lock);
// One more mail this session, marked in the minute window at `now`.
void dns_mailsent(domaininfo_t *d, time_t now);
// Holds the domain for its retry time from now.
void dns_pause(domaininfo_t *d);
// One open session less; the last one to close resets mailsthissession.
void dns_domainrelease(domaininfo_t *d);

#ifdef __cplusplus
}
#endif
