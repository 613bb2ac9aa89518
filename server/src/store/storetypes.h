// The records the persistent stores keep, as the record codec (storage.h)
// packs and unpacks them, plus the small shared vocabulary of the stores.
//
// This header is where the store records live until the stores that own
// them adopt them: the pending delivery report (dlr_t, with its typed
// addresses), the address-translation entry (satentry_t), the keyword
// session (kwsession_t, with the route target it points at), the
// keyword-store entry (kwentry_t) and the connector state
// (connectorstate_t).  Field names and orders are those of the stores'
// own descriptions, so a store adopts its record as it stands.  The queue
// entry (model/qe.h) and the queue information (model/qeinfo.h) are
// defined by the message model.
//
// The functions here only build and release records; none touches a store,
// a list or a file.  Whoever creates a record frees it (or hands it to a
// container whose free policy is the record's free function).
//
// Thread-safety: records have no lock of their own; the store that holds a
// record guards it (the delivery-report store's stripe locks, a SAT pool's
// lock...).  routetarget_t carries the spin lock its router uses and a
// reference count: a target shared between threads (a keyword session's,
// which another thread may replace while a router still uses it) is freed
// by whoever drops the last reference.
//
// Failure: creators return null only when memory runs out; release
// functions accept null.
#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "base/oqathread.h"
#include "base/pbuf.h"
#include "base/url.h"
#include "base/vbuf.h"
#include "model/qe.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

// Storage backends of the stores (the values of the BACKEND_* keys).
typedef enum backend_t {
    BACKEND_NONE = 0,
    BACKEND_MYSQL = 1,
    BACKEND_FILE = 2,
    BACKEND_TC = 3,
    BACKEND_LEVELDB = 4,
    BACKEND_SERVICE = 5
} backend_t;

// Length of the random 16-byte keys of SAT entries and keyword sessions.
#define STORE_UUID_LEN 16

// PERSISTFILES (default 1): the address-translation and keyword-session
// stores write every change at once; 0 keeps them in memory until the
// final save at shutdown.  The server sets it at start-up, before any
// store opens.
extern int persistfiles;

// Gives *uuid (null until then) STORE_UUID_LEN random bytes on the heap
// when it has none.  0, or -1 when memory runs out.
int store_uuid_ensure(char **uuid);

typedef struct dirinfo_t dirinfo_t;          // legacy spool directory node
typedef struct satlist_t satlist_t;          // SAT entries of one destination
typedef struct connector_t connector_t;      // engine connector
typedef struct connectorgroup_t connectorgroup_t;

// ---- pending delivery report ---------------------------------------------

// An address with its type of number and numbering plan.
typedef struct typed_address_t {
    int ton;
    int npi;
    vbuf_t address;
} typed_address_t;

typedef struct dlr_t dlr_t;
// Called before a report is sent: (record, status, callbackdata); 0
// suppresses the report.
typedef int (*dlr_callback_t)(dlr_t *dlr, int status, void *callbackdata);

// Delivery-report flags (dlr_t.flags).
#define DLRF_OKTOREMOVE 0x1
#define DLRF_FAKE 0x2
#define DLRF_EXPIRED 0x4
#define DLRF_SENT 0x8
#define DLRF_EXPIRES_STATUS_MASK 0xF0
#define DLRF_FREEIT 0x100
#define DLRF_SAVED 0x200
#define DLRF_KEEP 0x400
#define DLRF_DIRTY 0x800
#define DLRF_IN_TC 0x1000
#define DLRF_IN_LEVELDB 0x2000
#define DLRF_HLR_LOOKUP 0x4000
#define DLRF_CANCELLED 0x8000
// The record's report is stored: its removal need not be waited for (lost
// with a crash, it only finds the receipt sent again).
#define DLRF_REMOVE_LATER 0x10000

// Every text member is a heap C string owned by the record (null when
// unset); keyword_without_0 points into keyword.  Both typed addresses
// exist from the record's creation.  parts holds heap C strings (free
// policy null); options owns its options.
struct dlr_t {
    char *id;
    dlrvalue_t status;
    time_t created;
    time_t expires;
    time_t expired;
    time_t submitted;
    time_t donets;
    char *sourceaddr;
    typed_address_t *sourceaddrin;
    char *destaddr;
    typed_address_t *destaddrin;
    char *keyword;
    const char *keyword_without_0;
    char *keywordin;
    char *connectorname;
    char *route;
    char *xusername;
    char *dlraddress;
    char *dlrpid;
    int flags;
    int busy;
    void *callbackdata;
    dlr_callback_t callback;
    char *pluginarg;
    char *filename;
    dirinfo_t *dirinfo;
    struct timeval delay;
    pbuf_t *parts;
    zrp_oh_t options;
    char *remoteip;
};

// Null only when memory runs out; release with typed_address_free.
typed_address_t *typed_address_create(void);
void typed_address_free(typed_address_t *a);
// Replaces the address text (null empties it) and sets ton and npi.
void typed_address_set(typed_address_t *a, const char *text, int ton, int npi);

// ---- address-translation entry ----------------------------------------------

// Entry marks (satentry_t.flags).
#define SATENTRY_FROM_FILE 0x1
#define SATENTRY_IN_TC 0x2
#define SATENTRY_IN_LEVELDB 0x4

// Text members are heap buffers owned by the entry, null when absent.
// uuid is null until the first save, then STORE_UUID_LEN heap bytes.
// list and dirinfo are borrowed.
typedef struct satentry_t {
    int flags;
    int origmessage_charset;
    time_t expire;
    satlist_t *list;
    vbuf_t *sourceaddr;
    vbuf_t *sat_sourceaddr;
    vbuf_t *reference;
    vbuf_t *username;
    vbuf_t *route;
    vbuf_t *messageid;
    vbuf_t *references;
    vbuf_t *origmessage;
    vbuf_t *sourcefullname;
    vbuf_t *destfullname;
    vbuf_t *subject;
    vbuf_t *destaddr;
    dirinfo_t *dirinfo;
    char *filename;
    char *uuid;
} satentry_t;

// A new entry: no texts, expire 0.  Null only when memory runs out.
satentry_t *satentry_create(void);
// Frees the entry and the texts, file name and key it owns (not its list).
void satentry_free(satentry_t *entry);

// ---- route target and keyword session -------------------------------------

// Where a routing decision sends a message: the connectors in outs (not
// owned) or one group, plus what the route applies.  options holds owned
// zrp_option_t pointers; the texts and url are owned.  refs counts the
// holders (atomic; see routetarget_ref); nothing else changes once the
// target is shared, except indexlastout under lock.
typedef struct routetarget_t {
    int lb;
    int indexlastout;
    mutex_t *lock;
    pbuf_t *outs;
    url_t *url;
    char *pluginarg;
    char *username;
    pbuf_t *options;
    connectorgroup_t *group;
    int refs;
} routetarget_t;

// An empty target with one reference: no connectors, an empty option list
// that owns its options (freed with zrp_option_free), no user name,
// indexlastout -1.  Null only when memory runs out.
routetarget_t *routetarget_create(void);
// A new target (one reference, new lock) with the same connectors, group,
// lb flag, URL, plugin argument, user name and copies of the options; a
// null target gives an empty one.  Null only when memory runs out.
routetarget_t *routetarget_dup(const routetarget_t *target);
// One more reference; returns the target (null stays null).
routetarget_t *routetarget_ref(routetarget_t *target);
// Drops one reference; the last one frees the target, its lock, options,
// texts and url (not the connectors or the group).  Null is ignored.
void routetarget_free(routetarget_t *target);

// Session marks (kwsession_t.flags).
#define KWSESSION_FROM_FILE 0x1
#define KWSESSION_IN_TC 0x2
#define KWSESSION_IN_LEVELDB 0x4

// filename and uuid (STORE_UUID_LEN bytes, null until the first save) are
// owned, and one reference of target; dirinfo is borrowed.
typedef struct kwsession_t {
    int id;
    int lifetime;
    int flags;
    int busy;
    time_t expires;
    routetarget_t *target;
    dirinfo_t *dirinfo;
    char *filename;
    vbuf_t sourceaddr;
    vbuf_t destaddr;
    char *uuid;
} kwsession_t;

// A new session with empty addresses and no target.  Null only when memory
// runs out.
kwsession_t *kwsession_create0(void);
// Releases the record, its reference of the target and everything else it
// owns; touches no store (the session store's own free removes stored
// records first, then calls this).
void kwsession_destroy(kwsession_t *session);

// ---- keyword-store entry ----------------------------------------------------

// Text members are heap buffers owned by the entry, null when absent.  dlr
// is -1 when the message had no report wish; sent_at 0 when unknown.
// username is the user who submitted the message (its USERNAME): enquiries
// and cancels of other users do not reach the entry.
typedef struct kwentry_t {
    int dlr;
    time_t sent_at;
    vbuf_t *key;
    vbuf_t *source_out;
    vbuf_t *dest_out;
    vbuf_t *kw;
    vbuf_t *kw_out;
    vbuf_t *qeid_s;
    vbuf_t *username;
} kwentry_t;

// Null only when memory runs out.  Release with kwentry_free.
kwentry_t *kwentry_create(void);
// With a copy of the record key (null: none).
kwentry_t *kwentry_create_with_key(const vbuf_t *key);
// A deep copy; null for a null entry.
kwentry_t *kwentry_clone(const kwentry_t *entry);
// Takes void* so that it can be a container's free policy.
void kwentry_free(void *entry);

// ---- connector state --------------------------------------------------------

// Bit of connectorstate_t.flags: the connector is forced closed.
#define CONNECTORSTATE_FORCED_CLOSED 0x1

typedef struct connectorstate_t {
    int flags;
} connectorstate_t;

#ifdef __cplusplus
}
#endif
