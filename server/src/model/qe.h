// The queue entry QE: one message inside the server.
//
// Every intake (protocol drivers, the HTTP and mail interfaces, the ZRP
// server, the delivery-report store, the merge of concatenated parts) builds
// one; the engine routes, queues, sends and finishes it; the stores persist
// it.  Its attributes are options of the keyword table (model/zrpoption.h).
// The 31 options the engine reads on every pass through a queue are held
// inline, a few values live in plain fields (id, remote IP, impersonated
// user, deferred-delivery time, instance, end time) or in the user data
// header (ports, concatenation values), and every other option lives in the
// entry's option holder.  The option calls (qe_option_*) hide where a key
// lives: every key is read and written through the same calls.  The inline
// options cost a byte each plus their value (an integer, or a text block
// sized to the text), so that a queued message stays small: visits hand
// them to the visitor as temporaries and keep the state it leaves.
//
// qe_foreach_option2 visits the options in one fixed order, which is the
// order of every stored, printed and exported form of an entry; never change
// it.  queuecompare is the order of the queues: QPRIORITY ascending (3 when
// unset), then hold-until time, then retry offset, then id.
//
// Ownership: an entry belongs to its creator until it is queued, then to
// exactly one holder; qe_free0 releases it with everything it owns
// (qe_free in the engine unlinks it from queues and stores first).
//
// Thread-safety: no internal locking for option access.  The thread that
// holds the entry (its creator, the queue under the queue's lock, the
// sending child under the entry's `lock`) is the only one touching it.
//
// Failure: calls accept a null entry and then do nothing or return the
// caller's default.  Setting MESSAGELEN is refused with a WARNING; a header
// that does not parse leaves the entry without one; a custom option name
// longer than 255 bytes is refused.
#pragma once

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "base/oqathread.h"
#include "base/pbuf.h"
#include "base/profiling.h"
#include "base/url.h"
#include "base/vbuf.h"
#include "model/udh.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QE QE;
typedef struct connectorchild_t connectorchild_t;
typedef struct domaininfo_t domaininfo_t;
typedef struct mms_t mms_t;

// The delivery-report wish of an entry (bits of option DLR, owned by the
// delivery-report store).
typedef int dlrvalue_t;

// Completion callbacks run by the engine at a response and when all PDUs
// of the entry are answered: (child, entry, status).
typedef void post_response_t(connectorchild_t *cc, QE *qe, int status);
typedef void dlr_post_response_t(connectorchild_t *cc, QE *qe, int status);

// Duplicate and free functions of a driver's protocol record kept in `op`.
typedef void *(*zav_func_dup_t)(const void *p);
typedef void (*zav_func_free_t)(void *p);

typedef enum qe_op_after_unlock_t {
    QE_OP_NONE = 0,
    QE_OP_FREE = 1,
    QE_OP_AFTER_SEND = 2
} qe_op_after_unlock_t;

// Bit of QE.flags owned by this module: a concatenated part held until its
// sibling parts arrive; such an entry is never sent.  The other bits belong
// to the stores, the engine and the drivers.
#define QE_FLAG_MERGING 0x4

// Longest custom option name (its length travels in one byte).
#define QE_CUSTOM_NAME_MAX 255

struct QE {
    unsigned char npdusacked;  // PDUs positively acknowledged so far
    unsigned char npdusnaked;  // PDUs negatively acknowledged so far
    int endmsecs;              // ENDMSECS; INT_MIN when unset
    int flags;
    int instance;              // INSTANCE; -1 = any
    int tries;                 // delivery attempts made
    dlrvalue_t wants_dlr;
    int64_t id_private;        // the message id; id_s is its decimal text
    time_t deltime;            // DELTIME; -1 when unset
    time_t endsecs;            // ENDSECS; -1 when unset
    domaininfo_t *domaininfo;  // borrowed
    zrp_oh_t oh;               // every option that is not held elsewhere
    // QE*: the parts a message joined from concatenated parts (MERGE) was
    // made of, in order; they are retried and ended each on its own.
    pbuf_t *parts;
    pbuf_t *preferredroute;    // route targets preferred by routing
    dlr_post_response_t *dlr_post_response;
    post_response_t *post_response;
    udh_t *udh;                // ports and concatenation values live here
    url_t *url;                // target of an HTTP connector
    connectorchild_t *cc;      // the child sending the entry; borrowed
    void *dlr_proxydata;
    void *entryinfo;           // proxyentryinfo_t of a proxied request
    void *proxydata;
    mms_t *mms;
    void *op;                  // the protocol operation the message came with
    zav_func_free_t op_free;
    zav_func_dup_t op_dup;
    zav_func_free_t proxydata_free;  // null: oqa_free
    // The options the engine reads on every pass through a queue, held
    // compactly (qe.cc's table gives the key of each slot; nothing else reads
    // these members): per option one byte of value type, storage state and
    // deleted flag, the values of the integer options, and where the text of
    // each other option (and of REMOTEIP and XUSERNAME) lies: in the one
    // block of the entry's texts or in a block of its own (inline_spill,
    // which also keeps the texts of large integer values).
    uint16_t inline_text[15];
    int32_t inline_int[18];
    unsigned char inline_meta[31];
    unsigned char inline_flags;
    char *inline_texts;
    void *inline_spill;
    char id_s[40];             // "" until an id is given
    int64_t retry_offset;      // queue-order offset of the retry scheme
    mutex_t *lock;             // held while the entry is being sent; points to lock_storage
    qe_op_after_unlock_t op_after_unlock;
    profiling_t profdata;
    struct timeval holduntil;  // not to be sent before; the creation time
    pbuf_t *merged_parts;      // QE*: parts joined at reception (MERGE_IN)
    char *fetched_for;         // connector an entry from a remote store was fetched for
    zrp_state_t udh_state;     // storage state of the header
    mutex_t lock_storage;
};

// Option visitor of qe_foreach_option2 and friends.  The option belongs to
// the entry (or is a temporary made for the visit); the visitor may change
// its state (stores mark what they wrote SAVED) but must not free it.
typedef void (*qe_option_func_t)(zrp_option_t *option, void *arg);

// ---- creation and release ----------------------------------------------

// A new entry stamped with that time (holduntil), its mutex created,
// profiling started.  Defaults: MSGTYPE 1, STATUS 8, MESSAGEMODE -1,
// PRIORITY 0, QPRIORITY 3; instance, deltime, endsecs -1; endmsecs INT_MIN;
// no header, no id.  Null when memory runs out.
QE *qe_create_at2(time_t now, int now_usec);
QE *qe_create_at(time_t now);
QE *qe_create_at_timeval(const struct timeval *tv);
// Stamped with the current time of day (plus the configured time offset).
QE *qe_create(void);
// Frees the entry with everything it owns; the entry must not be queued or
// locked any more (the engine's qe_free unlinks first).  Null is ignored.
void qe_free0(QE *qe);

// The id text ("" for null or before an id is given), the id (0).
const char *qe_id_s(const QE *qe);
int64_t qe_id_i(const QE *qe);
int qe_gettries(const QE *qe);

// ---- reading options ----------------------------------------------------

// Text and length of a key wherever it lives (null and 0 when unset): ID
// gives the id text, MESSAGE qe_get_message, REMOTEIP and XUSERNAME their
// text, the inline keys the inline option's text (the decimal text for the
// integer ones), every other key the first live holder option.  The text
// stays owned by the entry and is NUL-terminated.
const char *qe_option_get2(const QE *qe, int key, int *len);
const char *qe_option_get(const QE *qe, int key);
// MESSAGE_NOT_PERSISTED from the holder when present (bit 0 set in *flags),
// else the inline MESSAGE.  len and flags may be null.
const char *qe_get_message(const QE *qe, int *len, int *flags);
// The inline keys give the option's value (def when unset; MESSAGEMODE
// falls back to -1 whatever def is); the ports and concatenation values the
// header's (def without a header, -1 when the header has none); MESSAGELEN
// the byte length of MESSAGE; DELTIME, INSTANCE, ENDSECS, ENDMSECS their
// fields (ENDSECS and ENDMSECS def when unset); every other key the first
// live holder option.
int qe_option_getint(const QE *qe, int key, int def);
// VP and STARTSECS the inline value, DELTIME deltime, ENDSECS endsecs (def
// when unset), every other key the holder's TIME reading.
time_t qe_option_gettime(const QE *qe, int key, time_t def);
// STRING or INT for the keys held outside the holder; for any other key the
// type of the first live holder option, or NONE.  NONE (-1) for null.
zrp_type_t qe_option_gettype(const QE *qe, int key);

// ---- writing options ----------------------------------------------------

// Sets a key from text (len < 0 ignored): MESSAGELEN is refused; ID is read
// as a C integer; UDH is parsed into the header (none when it does not
// parse); CHARCODE is read as a character code name or number (unknown
// names give 3); the cached integer keys are deleted first and then set
// from the leading C integer of the text (an empty or non-numeric text
// leaves them deleted); any other key revives a deleted holder option with
// that key or appends a STRING option.
void qe_option_add2(QE *qe, int key, const char *value, int len);
// Null text ignored.
void qe_option_add(QE *qe, int key, const char *text);
// An empty or null buffer is ignored; else qe_option_replace2.
void qe_option_set_vbuf(QE *qe, int key, const vbuf_t *vbuf);
// A cached key by the cache rule; any other key revives a deleted holder
// option of that key or appends a new one (a live one is never overwritten;
// use qe_option_replaceint for that).  DELTIME and INSTANCE keep one holder
// copy.
void qe_option_addint(QE *qe, int key, int value);
// Values outside the 32-bit range become an INT64 holder option.
void qe_option_addint64(QE *qe, int key, int64_t value);
void qe_option_addtime(QE *qe, int key, time_t value);
// Takes ownership of a prepared heap option in every case.
void qe_option_add0(QE *qe, zrp_option_t *option);
// Delete, then add (nothing more for a null value).
void qe_option_replace2(QE *qe, int key, const char *value, int len);
void qe_option_replace(QE *qe, int key, const char *text);
void qe_option_replace0(QE *qe, zrp_option_t *option);
void qe_option_replaceint(QE *qe, int key, int value);
void qe_option_replacetime(QE *qe, int key, time_t value);
// Inline options are marked deleted (MSGTYPE returns to 1); REMOTEIP and
// XUSERNAME are emptied; the header's ports and concatenation values become
// 0; DELTIME and ENDSECS -1 and ENDMSECS INT_MIN; DELTIME and INSTANCE also
// lose their holder copy (instance becomes -1); ID and UDH are not
// affected; any other key is deleted from the holder (a written option is
// only marked deleted).
void qe_option_delete(QE *qe, int key);
// The cache rule: 0 when the value was absorbed by an inline option, a
// field or the header; 1 when the caller must keep it as a holder option
// (DELTIME and INSTANCE are absorbed and also kept).
int qe_option_cacheint(QE *qe, int key, int value);

// A custom option under key 199 (CUSTOM_OPTION): one byte holding the
// name's length, the name, then the value.  0, or -1 when refused (null
// entry or name, a name of 0 or more than 255 bytes, a negative len).
int qe_option_add_custom(QE *qe, const char *name, int namelen, const char *value, int len);
// The same with the name "0x%x" of the key; ignored (-1) when len <= 0.
int qe_option_add_int_custom(QE *qe, int key, const char *value, int len);

// Decodes hex text (either case) into MESSAGE.  An odd length or a
// character that is not hex gives an empty message and -1; else 0.
int qe_set_message_from_hex(QE *qe, const char *hex, int hexlen);
// Parses a binary header (the CDMA form when cdma is non-zero) into the
// entry, reporting its length in *xlen (may be null).  udh_state becomes
// UPDATED when a header existed and was SAVED, otherwise NEW.  0 when the
// entry has a header afterwards, -1 when the bytes did not parse (the
// entry is then left without one).
int qe_update_udh(QE *qe, const char *buf, int *xlen, int maxlen, int cdma);

// ---- visiting and copying -------------------------------------------------

// Calls func for the entry's options in the fixed order: ID; SOURCEADDR,
// SOURCEADDRTON, SOURCEADDRNPI, SOURCESUBADDRESS, DESTADDR, DESTADDRTON,
// DESTADDRNPI; UDH (generated, carrying udh_state); MESSAGE, VP, DLR,
// USERNAME, MSGTYPE, MSGCLASS, CHARCODE; PRIORITY (only 1 or 2); REMOTEIP,
// SMSCOP, ROUTE; MESSAGEMODE (only > 0); CONNECTOR, STATUS, SMSCID,
// STARTSECS, STARTMSECS; ENDSECS (TIME, > 0), ENDMSECS; DCS, QPRIORITY,
// XUSERNAME; PDUSEQMAX (only > 0); ORIGSOURCEADDR, ORIGDESTADDR, CHARGE,
// CHARGE_COST, CHARGE_RESELLER; then the holder in holder order.  With
// deleted 0 the live ones, with 1 the unset or deleted ones.
void qe_foreach_option2(QE *qe, qe_option_func_t func, void *arg, int deleted);
void qe_foreach_option(QE *qe, qe_option_func_t func, void *arg);
// Marks every live option (the header included) SAVED: the entry counts as
// written to the stores that follow the options' write states (the route
// log), which then write only what changes from now on.
void qe_mark_saved(QE *qe);
// Live holder options only, in holder order; with one key.
void qe_foreach_oh_option(QE *qe, qe_option_func_t func, void *arg);
void qe_foreach_keyed_option(QE *qe, int key, qe_option_func_t func, void *arg);
// Appends a copy of every live option, in the fixed order, to oh.
void qe_copy_to_oh(const QE *qe, zrp_oh_t *oh);
// Replaces dst's inline options, remote IP, impersonated user, header and
// holder options by deep copies of src's (holder: the live options with a
// key above 0); every copied option keeps its state.  The id, DELTIME,
// INSTANCE and the end time fields are not touched.
void qe_copy_options(QE *dst, const QE *src);
// Deletes DESTADDR, DLR, MESSAGE, SOURCEADDR, VP, CHARGE, CHARGE_COST and
// CHARGE_RESELLER, then marks deleted every live holder option with key > 0
// that is not a system keyword.
void qe_delete_nonsystem(QE *qe);

// ---- other helpers ----------------------------------------------------------

// The queue order, as a list compare function over two entries.
int queuecompare(void *a, const void *b);
void qe_setmerging(QE *qe, int flag);
int qe_ismerging(const QE *qe);
// True for DELIVERED (1) and RELAYED (10).
int qe_statusok(int status);
// STARTSECS + VP when VP > 0 and STARTSECS is non-zero, else 0 (no expiry).
time_t qe_expire_at(const QE *qe);
// Writes the entry as one <qe> element of the XML export: every live
// option in the fixed order (element name: the keyword in lower case, or
// "num_" and the key), binary keys and texts holding control or non-ASCII
// bytes in hex with encoding='hex', then holduntil and tries when not 0.
void queue_printxml(FILE *fp, const QE *qe);

#ifdef __cplusplus
}
#endif
