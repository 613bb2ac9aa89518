// Source-address translation (SAT): address pools, the translations they
// hand out, and the look-up that brings a reply back to its originator.
//
// A pool (one SATPOOL section) holds a list of addresses.  When a message
// leaves through a connector that names a creation pool, its source address
// is replaced by a pool address and the pair is remembered in an entry
// (original source, pool address, destination, plus threading data: the
// message id, "Re: " subject, quoted original text, full names).  A message
// that later arrives addressed to a pool address, on a connector that
// names that pool for look-up, finds the entry again: it is re-addressed to
// the original sender, gets the threading data as options, and the entry's
// expiry is renewed.  Per (original source, destination) pair a pool reuses
// one address while the pair talks (THREADED pools: one per message); per
// destination it hands out as many distinct addresses as it holds, then
// recycles the one that expires first.  Entries expire EXPIRE minutes after
// their last use.
//
// Persistence: the SAT store (sat_db.h) routes the in-memory operations of
// this module and saves, deletes and loads entries; with PERSISTFILES on
// every allocation, reuse and reply saves its entry at once.
//
// Callers: the connector engine (sat_create, sat_restore when a message is
// sent or received), the connector loader and the user module
// (satpool_find), the main loop (satpools_expire), the server's start and
// reloads (satpool_createall) and its end (satpools_free).  What this
// module needs of connectors and users it takes through sat_set_hooks,
// which the engine calls once at start-up.
//
// Thread-safety: connector threads allocate and look up concurrently; the
// main loop expires.  Lock order: pool lock, then list lock.  Allocation
// and look-up hold their pool's lock for their whole work; expiry holds it
// and takes each list's lock only to test it.  Pools are made at start-up
// and on reloads (while connector threads are paused) and are never freed
// while the server runs, so a pool pointer stays valid until satpools_free.
//
// Failure: allocation without a free address returns 17 (server busy); a
// reply whose translation is not found returns 9 or 8 (or 0 with
// SOFTFAIL); a pool whose ADDRESSRANGE gives no address makes
// satpool_createall return -1.
#pragma once

#include <time.h>

#include <tcutil.h>

#include "base/list.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/pbuf.h"
#include "base/tree.h"
#include "base/vbuf.h"
#include "model/dynconf3.h"
#include "model/qe.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorchild_t connectorchild_t;

// Pool flags (satpool_t.flags).
#define SATPOOL_THREADED 0x1
#define SATPOOL_QUOTEDREPLY 0x2
#define SATPOOL_IGNORE_DESTADDR 0x4
#define SATPOOL_RANDOM 0x8
#define SATPOOL_SOFTFAIL 0x10

// EXPIRE default, in minutes.
#define SATPOOL_EXPIRE_DEFAULT 4320
// Buckets of the two in-memory maps of a pool.
#define SATPOOL_MAP_BUCKETS 102400
// Addresses one range gives at most; widest numeric part of a range.
#define SATPOOL_RANGE_MAX 1000000
#define SATPOOL_RANGE_WIDTH_MAX 18
// "@" files nest at most this deep.
#define SATPOOL_FILE_DEPTH_MAX 8

// One pool.  addresses holds owned heap strings in byte order (shuffled
// with RANDOM); first_address and last_address are copies of the smallest
// and largest.  entries maps destination keys to satlist_t (freed with the
// trie); list_expires owns every entry of the pool, ordered by expiry; the
// two maps hold entry pointers under sat_buildkey keys.  flags and expire
// change on reloads under lock.
typedef struct satpool_t {
    int flags;
    int expire;
    tree_t *entries;
    vbuf_t *first_address;
    vbuf_t *last_address;
    pbuf_t *addresses;
    char *name;
    mutex_t *lock;
    list_t *list_expires;
    TCMAP *source_map;
    TCMAP *sat_map;
} satpool_t;

// The entries of one destination key in one pool; list_expires does not own
// them.
struct satlist_t {
    int current;
    satpool_t *pool;
    vbuf_t *destaddr;
    list_t *list_expires;
    mutex_t *lock;
};

// One reply look-up: the two address buffers worked on and the result.
typedef struct satinfo_t {
    connectorchild_t *cc;
    QE *qe;
    vbuf_t *sourceaddr;
    vbuf_t *destaddr;
    int rc;
} satinfo_t;

// The longest pool lifetime in seconds, recomputed by satpool_createall.
extern int satpool_maxexpire;

// ---- what the engine provides -----------------------------------------------------

// Installed at start-up by the engine and the users' module; zavd does not
// start with one of them empty.  Pools handed out are satpool_find results
// (valid until satpools_free).
typedef struct sat_hooks_t {
    // "(connector,instance)" of a child, for log lines.
    const char *(*child_name)(const connectorchild_t *cc);
    // The child's level check for lines in its log.
    xlog_callback_t child_logcheck;
    // The logged-in user's SATPOOL_CREATE pool, read under the child's user
    // lock; null when no user or no pool.
    satpool_t *(*user_pool)(connectorchild_t *cc);
    // Appends the logged-in user's ROUTESAT (read under the user lock) to
    // route; nothing without a user (sessions of outgoing connectors have
    // none) or without a route.
    void (*user_routesat)(connectorchild_t *cc, vbuf_t *route);
    // The connector's SATPOOL_CREATE_IN (incoming 1) or SATPOOL_CREATE pool.
    satpool_t *(*connector_pool)(connectorchild_t *cc, int incoming);
    // The connector's SATPOOL_LOOKUP_IN (incoming 1) or SATPOOL_LOOKUP
    // pools in configured order, null slots for names that found no pool.
    const pbuf_t *(*connector_lookup)(connectorchild_t *cc, int incoming);
} sat_hooks_t;

// Copies the hooks (null removes them).  Call before connector threads run.
void sat_set_hooks(const sat_hooks_t *hooks);
const sat_hooks_t *sat_get_hooks(void);
// The child's name for log lines ("" without a hook or child).
const char *sat_ccname(const connectorchild_t *cc);

// ---- pools ------------------------------------------------------------------------------

// Creates the registry on the first call (opening the store with
// sat_db_init when init_db is set); then, when no error so far, sets
// satpool_maxexpire to 0 and creates or refreshes a pool for every SATPOOL
// section.  An existing pool keeps its addresses (a changed ADDRESSRANGE
// takes effect after a restart) and takes the new flags and EXPIRE.  0, the
// store's open result, or -1 when a pool had no usable address (that pool
// is not registered).
int satpool_createall(dynconf3_t *conf, int init_db);
// Null (DEBUG2) for an unknown name.
satpool_t *satpool_find(const char *name);
// Number of addresses.
int satpool_size(const satpool_t *pool);
// Number of pools.
int satpool_count(void);
// Calls func for every pool in creation order.
void sat_for_all_pools(void (*func)(satpool_t *pool, void *arg), void *arg);
// Frees every pool and its entries (the records stay stored).  At the very
// end, after every thread has stopped.
void satpools_free(void);

// A new unregistered pool with the store's structures (sat_db_pool_init)
// and no addresses; satpool_destroy frees one (sat_db_pool_clear first).
satpool_t *satpool_create(const char *name);
void satpool_destroy(satpool_t *pool);
// Adds the addresses of an ADDRESSRANGE value: "@file" reads the file
// (relative names under the base directory) line by line, each line a range
// value itself; otherwise tokens separated by blanks and "," are single
// addresses or "low-high" ranges of equally long ends, numbered in the part
// after their common prefix, zero-padded to its width, at most
// SATPOOL_RANGE_MAX addresses per range.  Ends that differ in length, parts
// that are not decimal or wider than SATPOOL_RANGE_WIDTH_MAX digits, files
// that cannot be opened, and files that include themselves (or nest deeper
// than SATPOOL_FILE_DEPTH_MAX) add nothing (logged).  Returns the number of
// addresses added.
int satpool_setaddresses(satpool_t *pool, const char *text);
// 1 when address lies between first_address and last_address in byte order
// (a range test, not a look-up in the list).
int satpool_contains(const satpool_t *pool, const vbuf_t *address);
// The destination key of a message to destaddr: destaddr itself, or "x"
// with IGNORE_DESTADDR.  Points into destaddr or a constant.
const vbuf_t *sat_set_destaddr(const satpool_t *pool, const vbuf_t *destaddr);

// ---- translating ------------------------------------------------------------------------

// Allocation for a message being sent (incoming 0) or received (1): picks
// the user's or the connector's creation pool, finds or makes the entry,
// stores the original source as ORIGSOURCEADDR and replaces sourceaddr
// with the pool address.  0 when the message may go on (translated or not),
// else a ZRP result code (17).
int sat_create(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, const vbuf_t *destaddr);
// Reply look-up: the first look-up pool that contains the destination (for
// a delivery report: the source; the roles are exchanged) restores the
// original sender and the entry's threading options.  0 or a ZRP result
// code (9, 8).
int sat_restore(connectorchild_t *cc, QE *qe, int incoming, vbuf_t *sourceaddr, vbuf_t *destaddr);
// Main-loop expiry of every pool.
void satpools_expire(void);

// ---- entries --------------------------------------------------------------------------

// key := first, "/", destination key.
void sat_buildkey(vbuf_t *key, const vbuf_t *first, const vbuf_t *destkey);
// Deletes the entry's legacy spool file (when it came from one) and takes
// it out of its pool (sat_db_remove: maps, the pool's expiry list when
// from_pool_list, else its list's; the stored record).  The caller frees it.
// An entry without a list is left alone.
void satentry_remove(satentry_t *entry, int from_pool_list);
// Renews the expiry: now + its pool's lifetime.
void satentry_expire(satentry_t *entry);
// 1 when now >= expire (DEBUG2 line either way).
int satentry_isexpired(const satentry_t *entry, time_t now);
// Order of the expiry lists: expire, then the entry's identity.
int satentry_compare(void *item, const void *key);

#ifdef __cplusplus
}
#endif
