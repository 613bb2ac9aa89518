// The tagged binary record codec: the one definition of the byte strings
// every persistent store keeps as values in its key/value database.
//
// A record is a sequence of tagged fields, some records with a fixed header
// in front.  A field starts with its key (one byte for 0 to 254; 0xFF and
// the key as 4 big-endian bytes for 255 and above) and continues by shape:
// int (4 bytes), time (8 bytes), long string (4-byte length and the bytes),
// short string (2-byte big-endian length and the bytes) or option (type
// byte and the value by type).  Integers are little-endian except the long
// key form and the short-string length.  Absent and empty texts are not
// written, so both read back as absent.
//
// Callers: the queue-entry, delivery-report, SAT, keyword-session,
// keyword-store, queue-info and connector-state stores.  They own the
// buffers, the databases and the locks; this module only encodes and
// decodes.
//
// Queue-entry records: the store owns the prefix (connector name and one
// zero byte); storage_pack_qe writes the four reserved bytes and the
// options, qe_unpack_options reads the options after them.
// storage_pack_qe_record / storage_unpack_qe_record put the two halves
// together for the store, so the whole record has one definition here.
//
// Thread-safety: no state and no locks, except the routing hooks below,
// which the server installs once before any thread starts.
//
// Failure: writers never fail (an allocation failure leaves the buffer
// short, as vbuf does).  Readers never read beyond the end they are given:
// a position reader returns null when the record ends too early or a
// length is negative; record readers return -1 or null for a malformed
// record and leave it to the store to skip and count it.
#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "model/qe.h"
#include "model/qeinfo.h"
#include "model/zrpoption.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Longest short-string field; longer texts are cut to this length.
#define STORAGE_SHORTSTRING_MAX 65535
// Bytes after the connector name of a queue-entry record that has no
// options: the zero byte and the four reserved bytes.
#define STORAGE_QE_PREFIX_MIN 5
// Fixed headers.
#define STORAGE_DLR_HEADER 48
#define STORAGE_SAT_HEADER 12
#define STORAGE_KWSESSION_HEADER 16

// Field keys of the delivery-report record.
enum storage_dlr_key_t {
    DC_SOURCEADDR = 0,
    DC_SOURCEADDRIN = 1,
    DC_DESTADDR = 2,
    DC_DESTADDRIN = 3,
    DC_KEYWORD = 4,
    DC_KEYWORDIN = 5,
    DC_CONNECTORNAME = 6,
    DC_ROUTE = 7,
    DC_XUSERNAME = 8,
    DC_DLRADDRESS = 9,
    DC_DLRPID = 10,
    DC_SOURCEADDRTON = 11,
    DC_SOURCEADDRNPI = 12,
    DC_DESTADDRTON = 13,
    DC_DESTADDRNPI = 14,
    DC_DELAY_SECS = 15,
    DC_DELAY_USECS = 16,
    DC_PART = 17,
    DC_OPTION = 18,
    DC_REMOTEIP = 19
};

// Field keys of the address-translation record.
enum storage_sat_key_t {
    SAT_KEY_DESTADDR = 0,
    SAT_KEY_DESTFULLNAME = 1,
    SAT_KEY_MESSAGEID = 2,
    SAT_KEY_ORIGDESTADDR = 3,
    SAT_KEY_ORIGMESSAGE = 4,
    SAT_KEY_POOLNAME = 5,
    SAT_KEY_REFERENCE = 6,
    SAT_KEY_REFERENCES = 7,
    SAT_KEY_ROUTE = 8,
    SAT_KEY_SAT_SOURCEADDR = 9,
    SAT_KEY_SOURCEADDR = 10,
    SAT_KEY_SOURCEFULLNAME = 11,
    SAT_KEY_SUBJECT = 12,
    SAT_KEY_USERNAME = 13
};

// Field keys of the keyword-session record.
enum storage_kwsession_key_t {
    KWS_KEY_DESTADDR = 0,
    KWS_KEY_OPTION = 1,
    KWS_KEY_SOURCEADDR = 2,
    KWS_KEY_TARGET = 3,
    KWS_KEY_USERNAME = 4
};

// Field key of the connector-state record.
#define CSKEY_FLAGS 0

// ---- routing hooks of the keyword-session record ---------------------------

// A keyword session names its target's connectors (or connector group) in
// the record.  The codec knows neither connectors nor groups, so the router
// installs how to name them and how to resolve a stored name (its
// rle_addout: unknown names are logged there and skipped).
typedef struct storage_routing_t {
    const char *(*connector_name)(const connector_t *connector);
    const char *(*group_name)(const connectorgroup_t *group);
    int (*addout)(routetarget_t *target, const char *name, const char *filename);
} storage_routing_t;

// Copies the hooks; null removes them.  Call before threads start.
void storage_set_routing(const storage_routing_t *routing);
// The hooks in force (never null).  The keyword-session store names and
// resolves connectors through them too.
const storage_routing_t *storage_get_routing(void);

// ---- writers: append to a caller-owned buffer ------------------------------

// Keys must be 0 or more.
void storage_addfieldkey(vbuf_t *vbuf, int key);
void storage_packint(vbuf_t *target, int key, int value);
void storage_packtime(vbuf_t *target, int key, time_t value);
// Long strings; nothing is written for null or empty data (len <= 0).
void storage_packbuf2(vbuf_t *target, int key, const void *data, int len);
void storage_packbuf(vbuf_t *target, int key, const char *data);
void storage_packvbuf(vbuf_t *target, int key, const vbuf_t *data);
// Short strings (at most STORAGE_SHORTSTRING_MAX bytes, longer values are
// cut); nothing for null or empty values.  len < 0 means strlen.
void storage_addfield2(vbuf_t *vbuf, int field, const void *value, int len);
void storage_addfield(vbuf_t *vbuf, int field, const char *value);
void storage_addfield_vbuf(vbuf_t *vbuf, int field, const vbuf_t *value);
// One option field (key, type byte, value); a null option or one of type
// NONE writes nothing.
void storage_packoption(vbuf_t *vbuf, const zrp_option_t *option);

// The four reserved bytes and every live option of the entry in its own
// order, except ID and MESSAGE_NOT_PERSISTED.
void storage_pack_qe(vbuf_t *vbuf, QE *qe);
// The whole queue-entry record: connectorname (null: empty), a zero byte,
// then storage_pack_qe.
void storage_pack_qe_record(vbuf_t *vbuf, const char *connectorname, QE *qe);
void storage_pack_dlr(vbuf_t *vbuf, const dlr_t *dlr);
// destaddr is the destination key of the entry's list, poolname its pool.
void storage_pack_sat(vbuf_t *vbuf, const satentry_t *satentry, const char *destaddr,
                      const char *poolname);
void storage_pack_kwsession(vbuf_t *vbuf, const kwsession_t *kwsession);
// One entry with its terminator; append several for one record.
void storage_pack_kwentry(vbuf_t *vbuf, const kwentry_t *kwentry);
// A null record writes nothing.
void storage_pack_qeinfo(vbuf_t *vbuf, const qeinfo_t *qeinfo);
// Flags 0 (or a null state) write nothing.
void storage_pack_connectorstate(vbuf_t *vbuf, const connectorstate_t *cs);

// ---- position readers ---------------------------------------------------------
// Each takes the position and the end of the record and returns the
// position after what it consumed, or null when the record ends too early
// (the outputs are then unspecified unless said otherwise).

// On failure *key is -1.  Keys that do not fit an int are malformed.
const char *storage_getfieldkey(const char *ptr, const char *end, int *key);
// 2 bytes big-endian, 0 to 65,535.
const char *storage_unpack_int2(const char *ptr, const char *end, int *value);
const char *storage_unpack_int4(const char *ptr, const char *end, int *value);
const char *storage_unpack_int8(const char *ptr, const char *end, int64_t *value);
const char *storage_unpack_time_t(const char *ptr, const char *end, time_t *value);
// 4 bytes, widened with sign.
const char *storage_unpack_suseconds_t(const char *ptr, const char *end, suseconds_t *value);
// A short string (length and bytes) replacing the buffer's content (a null
// buffer skips it).
const char *storage_unpack_vbuf_64k(const char *ptr, const char *end, vbuf_t *vbuf);
// A short string as a new heap C string that replaces, and frees, *string.
const char *storage_unpack_string_64k(const char *ptr, const char *end, char **string);
// A long-string value replacing the buffer's content; a null buffer skips
// the value.
const char *storage_extractvbuf(const char *ptr, const char *end, vbuf_t *vbuf);
// The same into *vbufptr, created (vbuf_create) when null.
const char *storage_extractvbufp(const char *ptr, const char *end, vbuf_t **vbufptr);
// A key followed by a long-string value.
const char *storage_unpackbuf(const char *ptr, const char *end, int *key, vbuf_t *vbuf);
// A complete option field into a new option (caller frees with
// zrp_option_free); *option is null on failure.  An unknown type byte is
// logged at INFO and fails the field.
const char *storage_extractoption(const char *ptr, const char *end, zrp_option_t **option);

// ---- record readers -----------------------------------------------------------

// The option fields of a queue entry (what follows the reserved bytes)
// onto the entry through its setters.  0, or -1 when a field fails (the
// options decoded before it stay on the entry).
int qe_unpack_options(QE *qe, const char *ptr, int len);
// A whole queue-entry record: the connector name into name (emptied first;
// may be null) and the options onto the entry.  0, or -1 when the record
// has no zero byte, fewer than STORAGE_QE_PREFIX_MIN bytes from it, or an
// option fails.
int storage_unpack_qe_record(const char *ptr, int len, vbuf_t *name, QE *qe);
// Into an existing record (its texts are replaced, parts and options are
// added to; missing typed addresses are created).  0 or -1.
int storage_unpack_dlr(dlr_t *dlr, const char *ptr, int len);
// 0 or -1; the user name is emptied before a stored one is put in.
int storage_unpack_qeinfo(qeinfo_t *qeinfo, const char *ptr, int len);
// Flags start at 0.  0 or -1.
int storage_unpack_connectorstate(const char *ptr, int len, connectorstate_t *cs);
// A new entry (caller frees with satentry_free); the pool name and the
// list's destination key replace the content of the two buffers (either
// may be null).  Null for a record of 11 bytes or less (silently) or a
// corrupt one (logged).
satentry_t *storage_unpack_sat(const char *start, int len, vbuf_t *poolname, vbuf_t *destaddr);
// A new session with a new route target (caller releases it with
// kwsession_destroy), or null for a record of 15 bytes or less or a
// truncated field.
kwsession_t *storage_unpack_kwsession(const char *start, int len);
// A new list of kwentry_t, each created with a copy of reckey (may be
// null); the list frees its elements with kwentry_free (caller frees the
// list with pbuf_free).  Null when the record holds no complete entry.
pbuf_t *storage_unpack_kwstore_entries(const char *data, int datalen, const vbuf_t *reckey);

#ifdef __cplusplus
}
#endif
