// Numbered message options, the option holder and the option keyword table.
//
// Every attribute of a message is an option: a key number with a typed value
// (INT, INT64, TIME or STRING) that always carries its text form as well, so
// any option can be read as text.  The key numbers come from one fixed table
// (ZRP_KEYWORDS below) and are the same on the ZRP wire, in stored records,
// in the XML export, in the SQL log tables, in plugin calls and in log lines:
// never renumber or rename an entry.
//
// A holder (zrp_oh_t) is the growable bag of options of a queue entry, a
// decoded PDU, a mail or a delivery report.  It owns its options.  Each
// option remembers whether it was ever written to the message's database
// rows (state NEW, SAVED, UPDATED); deleting a NEW option frees it, deleting
// a written one only marks it deleted so the SQL route log can remove the
// row.  No getter sees a deleted option.
//
// Callers: every subsystem.  The keyword table is built once by
// zrp_init_options() before any thread starts and freed by
// zrp_options_shutdown() at the very end; in between it is read without
// locks.  Options and holders have no locks: the owner's lock (a queue
// entry's mutex) guards them.
//
// Failure: functions accept null objects and then do nothing or return the
// caller's default; adders ignore keys <= 0.  Nothing here logs except the
// custom-option printer (DEBUG2, and DEBUG for a malformed one).
#pragma once

#include <stdint.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"

// Keyword record flag bits.
#define ZRP_KWH_SYSTEM 0x1    // only the server sets it; clients cannot
#define ZRP_KWH_DBCOLUMN 0x8  // kept in a column of the message tables

// Slots of the key-number index; key numbers run from 1 to 228 with gaps.
#define ZRP_KEYWORD_SLOTS 230
// Room for any keyword or "0x%x" key text, NUL included (zrp_getkeyword2).
#define ZRP_KWNAME_SIZE 32

// The keyword table: X(key number, keyword, flags).  This one list drives the
// key enumeration below and the table behind zrp_getkwh/zrp_getkeyword.
#define ZRP_KEYWORDS(X) \
    X(1, ID, ZRP_KWH_SYSTEM | ZRP_KWH_DBCOLUMN) \
    X(2, SOURCEADDR, ZRP_KWH_DBCOLUMN) \
    X(3, SOURCEADDRTON, ZRP_KWH_DBCOLUMN) \
    X(4, SOURCEADDRNPI, ZRP_KWH_DBCOLUMN) \
    X(5, SOURCESUBADDRESS, 0) \
    X(6, SOURCEPORT, 0) \
    X(8, DESTADDR, 0) \
    X(9, DESTADDRTON, 0) \
    X(10, DESTADDRNPI, 0) \
    X(11, DESTSUBADDRESS, 0) \
    X(12, DESTPORT, 0) \
    X(14, UDH, 0) \
    X(15, UDHLEN, 0) \
    X(16, MESSAGE, 0) \
    X(17, MESSAGELEN, 0) \
    X(18, VP, ZRP_KWH_DBCOLUMN) \
    X(19, DLR, ZRP_KWH_DBCOLUMN) \
    X(20, DELTIME, 0) \
    X(21, SCTS, 0) \
    X(22, USERNAME, ZRP_KWH_SYSTEM) \
    X(23, PASSWORD, ZRP_KWH_SYSTEM) \
    X(24, NEWPASSWORD, 0) \
    X(25, MSGTYPE, ZRP_KWH_SYSTEM | ZRP_KWH_DBCOLUMN) \
    X(26, MSGSUBTYPE, 0) \
    X(27, MSGCLASS, 0) \
    X(28, CHARCODE, ZRP_KWH_DBCOLUMN) \
    X(29, AUTHCODE, 0) \
    X(31, REPLYPATH, 0) \
    X(32, PRIORITY, 0) \
    X(33, TARIFFCLASS, 0) \
    X(34, REMOTEIP, ZRP_KWH_SYSTEM | ZRP_KWH_DBCOLUMN) \
    X(35, SYSTEMTYPE, 0) \
    X(36, SMSCOP, 0) \
    X(38, ROUTE, ZRP_KWH_SYSTEM) \
    X(39, ROUTEDLR, ZRP_KWH_SYSTEM) \
    X(40, RETCODE, ZRP_KWH_SYSTEM) \
    X(41, SERVICETYPE, 0) \
    X(42, MESSAGEMODE, 0) \
    X(43, PROTOCOLID, 0) \
    X(44, REPLACEIFPRESENT, 0) \
    X(46, USERRESPONSECODE, 0) \
    X(52, MESSAGESTATE, 0) \
    X(54, LONGMESSAGE, 0) \
    X(55, LONGMODE, 0) \
    X(57, CANCELMODE, 0) \
    X(58, INTERFACEVERSION, 0) \
    X(59, CONNECTOR, ZRP_KWH_SYSTEM | ZRP_KWH_DBCOLUMN) \
    X(60, OUTCONNECTOR, ZRP_KWH_SYSTEM | ZRP_KWH_DBCOLUMN) \
    X(61, STATUS, ZRP_KWH_SYSTEM | ZRP_KWH_DBCOLUMN) \
    X(62, SOURCENETWORKTYPE, 0) \
    X(64, SMSCID, ZRP_KWH_SYSTEM | ZRP_KWH_DBCOLUMN) \
    X(65, OPSENTEXPIRES, 0) \
    X(66, DLREXPIRES, 0) \
    X(68, TCPSOURCEPORT, 0) \
    X(69, MAPPING, 0) \
    X(70, DLRADDRESS, 0) \
    X(71, DLRPID, 0) \
    X(72, DOMAIN, 0) \
    X(73, CONCATSMSREF, 0) \
    X(74, CONCATSMSSEQ, 0) \
    X(75, CONCATSMSMAX, 0) \
    X(76, REQUIREPREFIX, 0) \
    X(77, AUTHTON, 0) \
    X(78, AUTHNPI, 0) \
    X(79, BILLINGID, 0) \
    X(80, SINGLESHOT, 0) \
    X(81, DLRID, 0) \
    X(82, CONNECTORNAME, 0) \
    X(83, STATE, ZRP_KWH_SYSTEM) \
    X(84, PROTOCOL, ZRP_KWH_SYSTEM) \
    X(85, INSTANCES, ZRP_KWH_SYSTEM) \
    X(86, QUEUESIZE, ZRP_KWH_SYSTEM) \
    X(87, TYPE, ZRP_KWH_SYSTEM) \
    X(88, QSTATS1, ZRP_KWH_SYSTEM) \
    X(89, QSTATS5, ZRP_KWH_SYSTEM) \
    X(90, QSTATS15, ZRP_KWH_SYSTEM) \
    X(91, INSTANCE, ZRP_KWH_SYSTEM) \
    X(93, STARTSECS, ZRP_KWH_SYSTEM | ZRP_KWH_DBCOLUMN) \
    X(94, STARTMSECS, ZRP_KWH_SYSTEM | ZRP_KWH_DBCOLUMN) \
    X(95, ENDSECS, ZRP_KWH_SYSTEM | ZRP_KWH_DBCOLUMN) \
    X(96, ENDMSECS, ZRP_KWH_SYSTEM | ZRP_KWH_DBCOLUMN) \
    X(97, NOTE, 0) \
    X(98, CLIENTCONFIG, ZRP_KWH_SYSTEM) \
    X(99, COMPANY, ZRP_KWH_SYSTEM) \
    X(100, NAME, ZRP_KWH_SYSTEM) \
    X(101, PBNAME, ZRP_KWH_SYSTEM) \
    X(102, PBTYPE, ZRP_KWH_SYSTEM) \
    X(103, REASON, 0) \
    X(104, PBID, ZRP_KWH_SYSTEM) \
    X(105, ISADMIN, ZRP_KWH_SYSTEM) \
    X(106, UDHI, 0) \
    X(107, REPLACEPID, 0) \
    X(108, LRADDR, 0) \
    X(109, LRPID, 0) \
    X(110, HPLMNADDR, 0) \
    X(111, SUBJECT, 0) \
    X(113, DCS, 0) \
    X(115, HEADER, ZRP_KWH_SYSTEM) \
    X(116, KEYWORD, 0) \
    X(117, REMOVEPREFIX, 0) \
    X(118, QPRIORITY, ZRP_KWH_SYSTEM | ZRP_KWH_DBCOLUMN) \
    X(119, XUSERNAME, ZRP_KWH_SYSTEM) \
    X(120, MAXINSTANCES, 0) \
    X(121, AVGINSTANCES1, 0) \
    X(123, MODE, 0) \
    X(124, DBSQL, 0) \
    X(125, DBNAME, 0) \
    X(126, DBDATA, 0) \
    X(127, CREDITS, 0) \
    X(128, SOURCEADDRTYPE, 0) \
    X(129, DESTADDRTYPE, ZRP_KWH_SYSTEM) \
    X(130, REQUIREPREFIX_SOURCEADDR, 0) \
    X(131, REMOVEPREFIX_SOURCEADDR, 0) \
    X(132, PDUSEQ, 0) \
    X(133, PDUSEQMAX, 0) \
    X(134, ORIGSOURCEADDR, ZRP_KWH_SYSTEM) \
    X(135, ORIGDESTADDR, ZRP_KWH_SYSTEM) \
    X(136, SERVICEDESCRIPTION, 0) \
    X(137, SENDERTS, 0) \
    X(138, IMSI, 0) \
    X(139, VLR, 0) \
    X(140, ORIGID, 0) \
    X(142, ACLENTRYWHOID, 0) \
    X(143, ACLENTRYWHEREID, 0) \
    X(144, PLUGINARG, 0) \
    X(145, MMSDESTADDR, ZRP_KWH_SYSTEM) \
    X(146, MSISDN, 0) \
    X(147, XPRIORITY, 0) \
    X(148, TCPSOURCEIP, ZRP_KWH_SYSTEM) \
    X(149, SENDERADDRESS, 0) \
    X(150, ORIGIN, 0) \
    X(151, SUBMITTS, 0) \
    X(152, DONETS, 0) \
    X(153, MESSAGEID, 0) \
    X(154, INREPLYTO, 0) \
    X(155, REFERENCES, 0) \
    X(156, QUOTEDREPLY, ZRP_KWH_SYSTEM) \
    X(157, QUOTEDREPLY_SEPARATOR, ZRP_KWH_SYSTEM) \
    X(158, SERVICETYPEIN, 0) \
    X(159, SOURCEFULLNAME, 0) \
    X(160, CONTENTTYPE, 0) \
    X(161, CONTENTLOCATION, 0) \
    X(162, DESTFULLNAME, 0) \
    X(163, MESSAGEIDIN, ZRP_KWH_SYSTEM) \
    X(164, ARCOR_MOD, 0) \
    X(165, ARCOR_FUNC, 0) \
    X(166, ARCOR_UNIT, 0) \
    X(167, SCAADDR, ZRP_KWH_SYSTEM) \
    X(168, SCAADDRTON, ZRP_KWH_SYSTEM) \
    X(169, SCAADDRNPI, ZRP_KWH_SYSTEM) \
    X(170, REASONTEXT, 0) \
    X(171, ITSSESSIONINFO, 0) \
    X(172, LASTDLRSECS, 0) \
    X(173, LASTDLRMSECS, 0) \
    X(174, SMTP_RET, ZRP_KWH_SYSTEM) \
    X(175, INSTANCES_INUSE, ZRP_KWH_SYSTEM) \
    X(176, DESTNETWORK, 0) \
    X(177, TARIFFNAME, 0) \
    X(178, SMPPOPTION, 0) \
    X(179, BUFFEREDSTATUS, ZRP_KWH_SYSTEM) \
    X(180, WAPAPPLICATION, ZRP_KWH_SYSTEM) \
    X(181, XSER_EXTRA, 0) \
    X(182, MMS_RELAY_SERVER_ID, 0) \
    X(185, OPERATOR, 0) \
    X(186, MESSAGE_ERROR, 0) \
    X(187, NETWORK_ERROR, 0) \
    X(188, AUROUTE, ZRP_KWH_SYSTEM) \
    X(189, AUROUTELIST, ZRP_KWH_SYSTEM) \
    X(190, PROXY, ZRP_KWH_SYSTEM) \
    X(191, CHARGE, ZRP_KWH_SYSTEM) \
    X(192, CHARGE_COST, ZRP_KWH_SYSTEM) \
    X(193, CHARGE_PRICE_ID, 0) \
    X(194, CHARGE_COST_PRICE_ID, 0) \
    X(195, SMPP_PDU_HEADER, ZRP_KWH_SYSTEM) \
    X(196, SMPP_PDU_BODY, ZRP_KWH_SYSTEM) \
    X(197, MMS, 0) \
    X(198, SMPP_DLR_TEXT, 0) \
    X(199, CUSTOM_OPTION, 0) \
    X(201, CHARGE_RESELLER, ZRP_KWH_SYSTEM) \
    X(202, CHARGE_RESELLER_PRICE_ID, 0) \
    X(203, SMPP_USSD_SERVICE_OP, 0) \
    X(204, MAXQUEUESIZE, 0) \
    X(205, MAXQUEUESIZE_SOFT, 0) \
    X(206, MCC, 0) \
    X(207, MNC, 0) \
    X(208, MSC, 0) \
    X(209, UCP_LRQ, 0) \
    X(210, ORIGINAL_UDH, ZRP_KWH_SYSTEM) \
    X(211, ORIGINAL_DCS, ZRP_KWH_SYSTEM) \
    X(212, MESSAGE_NOT_PERSISTED, 0) \
    X(213, ROUTESAT, ZRP_KWH_SYSTEM) \
    X(214, GROUP, 0) \
    X(215, DLR_MCC, 0) \
    X(216, DLR_MNC, 0) \
    X(217, PART_ID, 0) \
    X(218, REMOTEIP_OUT, ZRP_KWH_SYSTEM) \
    X(219, HTTP_HEADERS, 0) \
    X(220, REMOTEPORT, ZRP_KWH_SYSTEM) \
    X(221, EXTRA_DESTADDR, 0) \
    X(222, IMPERSONATED, 0) \
    X(223, ORIGINAL_CHARGE, 0) \
    X(224, ADDRESS, 0) \
    X(226, ORIGINAL_CHARCODE, ZRP_KWH_SYSTEM) \
    X(227, ORIGINAL_ID, 0) \
    X(228, ORIGINAL_DLR, 0) \
    X(229, CHARGE_RESERVED, ZRP_KWH_SYSTEM)


#ifdef __cplusplus
extern "C" {
#endif

// Key numbers by keyword: ZRP_KEY_SOURCEADDR is 2, and so on.
enum zrp_key_t {
#define ZRP_KEY_ENUM_(k, name, flags) ZRP_KEY_##name = k,
    ZRP_KEYWORDS(ZRP_KEY_ENUM_)
#undef ZRP_KEY_ENUM_
};

typedef enum zrp_type_t {
    ZRP_TYPE_NONE = -1,
    ZRP_TYPE_INT = 0,
    ZRP_TYPE_STRING = 1,
    ZRP_TYPE_TIME = 2,
    ZRP_TYPE_INT64 = 3
} zrp_type_t;

typedef enum zrp_state_t {
    ZRP_STATE_NEW = 1,      // never written to the message's database rows
    ZRP_STATE_SAVED = 2,    // as written
    ZRP_STATE_UPDATED = 3   // written once, changed since
} zrp_state_t;

// Option flag bit: the option is deleted (not live).
#define ZRP_OPTION_DELETED 0x1

typedef struct zrp_option_t {
    zrp_type_t valuetype;
    zrp_state_t state;
    unsigned char flags;  // bit 0: deleted
    int key;
    union {
        int32_t value;
        int64_t value64;
        time_t tm;
    } u;
    vbuf_t vbuf;  // text form, always in step with u
} zrp_option_t;

typedef struct zrp_oh_t {
    zrp_option_t **options;  // owned
    int noptions;
    int maxoptions;
    int flags;  // bit 0: persisted (zrp_oh_persisted)
} zrp_oh_t;

typedef struct zrp_kwh_t {
    int key;
    char *keyword;  // owned
    int system;     // ZRP_KWH_SYSTEM | ZRP_KWH_DBCOLUMN
} zrp_kwh_t;

typedef enum zrp_option_flag_t {
    ZRP_FLAG_PERSISTED = 1,
    ZRP_FLAG_SKIP_OPTIONS = 2,
    ZRP_FLAG_HEX = 4,
    ZRP_FLAG_URLENCODED = 8,
    ZRP_FLAG_CDATAENCODED = 16,
    ZRP_FLAG_CUSTOM_OPTION = 32,
    ZRP_FLAG_CUSTOM_OPTION_FOR_MIME = 64,
    // Printing for a log line: text as log_safe (base/log.h) shows it.
    ZRP_FLAG_LOG = 128
} zrp_option_flag_t;

typedef enum zrp_status_t {
    ZRP_STATUS_NOT_SET = 0,
    ZRP_STATUS_DELIVERED = 1,
    ZRP_STATUS_FIRST = 1,
    ZRP_STATUS_INPROCESS = 2,
    ZRP_STATUS_FAILED = 3,
    ZRP_STATUS_DELETED = 4,
    ZRP_STATUS_EXPIRED = 5,
    ZRP_STATUS_REJECTED = 6,
    ZRP_STATUS_CANCELED = 7,
    ZRP_STATUS_QUEUED = 8,
    ZRP_STATUS_ORPHANED = 9,
    ZRP_STATUS_RELAYED = 10,
    ZRP_STATUS_UNKNOWN = 11,
    ZRP_STATUS_LAST = 11
} zrp_status_t;

typedef enum zrp_msgtype_t {
    ZRP_MSGTYPE_NOT_SET = 0,
    ZRP_MSGTYPE_NORMAL = 1,
    ZRP_MSGTYPE_NUMERIC = 2,
    ZRP_MSGTYPE_BINARY = 3,
    ZRP_MSGTYPE_NOKIASMART = 4,
    ZRP_MSGTYPE_DLR = 5,
    ZRP_MSGTYPE_EMAIL = 6,
    ZRP_MSGTYPE_MMS = 7,
    ZRP_MSGTYPE_FAX = 8,
    ZRP_MSGTYPE_WAPPUSH = 9,
    ZRP_MSGTYPE_QUERY = 13,
    ZRP_MSGTYPE_DELETE = 14,
    ZRP_MSGTYPE_QUERY_RESP = 15,
    ZRP_MSGTYPE_DELETE_RESP = 16,
    ZRP_MSGTYPE_MODIFY = 17,
    ZRP_MSGTYPE_LOGIN = 18,
    ZRP_MSGTYPE_RAW = 19,
    ZRP_MSGTYPE_TUNNEL_DLR = 20,
    ZRP_MSGTYPE_HLR_LOOKUP = 21
} zrp_msgtype_t;

// Values of option SMSCOP.
typedef enum zrp_operation_t {
    ZRP_SMSCOP_NONE = 0,
    ZRP_SMSCOP_SEND = 1,
    ZRP_SMSCOP_SEND2 = 2,
    ZRP_SMSCOP_SEND3 = 3,
    ZRP_SMSCOP_SEND4 = 4,
    ZRP_SMSCOP_SEND5 = 5,
    ZRP_SMSCOP_DELETE = 6,
    ZRP_SMSCOP_REPLACE = 7,
    ZRP_SMSCOP_QUERY = 8,
    ZRP_SMSCOP_KEEPALIVE = 9,
    ZRP_SMSCOP_CHANGEPASSWORD = 10,
    ZRP_SMSCOP_BEFORESEND = 11,
    ZRP_SMSCOP_QUERY_RESP = 12,
    ZRP_SMSCOP_DELETE_RESP = 13
} zrp_operation_t;

typedef enum zrp_priority_t {
    ZRP_PRIORITY_NOT_SET = -1,
    ZRP_PRIORITY_NORMAL = 0,
    ZRP_PRIORITY_HIGH = 1,
    ZRP_PRIORITY_LOW = 2
} zrp_priority_t;

typedef enum zrp_longmode_t {
    ZRP_LONGMODE_TRUNCATE = 0,
    ZRP_LONGMODE_REJECT = 1
} zrp_longmode_t;

typedef enum zrp_addrtype_t {
    ZRP_ADDRTYPE_NONE = -1,
    ZRP_ADDRTYPE_PN = 1,
    ZRP_ADDRTYPE_IPV4 = 2,
    ZRP_ADDRTYPE_IPV6 = 3,
    ZRP_ADDRTYPE_EMAIL = 4
} zrp_addrtype_t;

// Message-level result codes, the values of option RETCODE: one code space
// for every front door, driver, plugin and store.  Drivers translate them
// into their protocol's statuses; the HTTP submission interface sends the
// numbers as they are.
typedef enum zrp_rc_t {
    ZRP_RC_OK = 0,
    ZRP_RC_MISSING_ARGUMENT = 2,
    ZRP_RC_AUTH_FAILED = 3,
    ZRP_RC_UNKNOWN_NAME = 5,
    ZRP_RC_WRONG_STATE = 6,        // not allowed in this state
    ZRP_RC_NO_ID = 7,              // missing or unknown message id
    ZRP_RC_INVALID_DEST = 8,
    ZRP_RC_INVALID_SOURCE = 9,
    ZRP_RC_NOT_PERMITTED = 10,     // not logged in or not permitted
    ZRP_RC_INVALID_MESSAGE = 11,   // invalid or empty message
    ZRP_RC_SEND_FAILED = 13,       // could not be written to the peer; retried
    ZRP_RC_DATABASE = 14,
    ZRP_RC_INVALID_UDH = 15,
    ZRP_RC_NO_CREDIT = 16,
    ZRP_RC_BUSY = 17,              // server busy: a queue, store or pool is full
    ZRP_RC_TOO_LONG = 18,
    ZRP_RC_EXPIRED = 19,           // validity period over
    ZRP_RC_NO_ROUTE = 20
} zrp_rc_t;

// A protocol driver's field-name function for PDU logging: the name of a
// field key, or null when the driver has none.
typedef const char *(*stringcache_get_string_func_t)(int key);

// ---- keyword table ----------------------------------------------------

// Builds both indexes; call once before threads start.  Calling it again
// while built does nothing.
void zrp_init_options(void);
void zrp_options_shutdown(void);
void dumpstats(void);

const zrp_kwh_t *zrp_getkwhfromkey(int key);
const char *zrp_getkeyword(int key);
// Copies the keyword into kwname (ZRP_KWNAME_SIZE bytes) when it is not null;
// for an unknown key writes "0x%x" of the key there and returns kwname (null
// when kwname is null).
const char *zrp_getkeyword2(int key, char *kwname);
// Exact, case-sensitive keyword; else the C integer the text starts with
// (decimal, 0x hex, 0 octal).  Null when neither gives a record.
const zrp_kwh_t *zrp_getkwh(const char *keyword);
// The key for a keyword or numeric text (even a number without a record);
// -1 when the text is neither or the number overflows.
int zrp_getkey(const char *keyword);
int zrp_option_key_get(const char *keyword);
int zrp_issystemkwh(const zrp_kwh_t *kwh);
int zrp_isdbcolumnkwh(const zrp_kwh_t *kwh);
// Free function of the key index (element: a zrp_kwh_t made by the table).
void zrp_kwh_free(void *kwh);

// "UNKNOWN" for anything outside 1..11.
const char *zrp_getstatusstr(int status);
// Null gives 11; a wholly decimal text its number (no range check); else the
// status named by the text ignoring case; 0 when none matches.
int zrp_getstatus(const char *text);
// Name of a ZRP operation code (n or n + 100 for a response), "UNKNOWN"
// otherwise.
const char *zrp_opname(int op);

// ---- single options ---------------------------------------------------

// An initialised option has type NONE, state NEW, the deleted bit set and an
// empty text.  zrp_option_clear frees the text only; the record must be
// initialised again before reuse.
void zrp_option_init(zrp_option_t *option);
void zrp_option_init_with_key(zrp_option_t *option, int key);
void zrp_option_init_int(zrp_option_t *option, int key, int value);
void zrp_option_init_int64(zrp_option_t *option, int key, int64_t value);
void zrp_option_init_time(zrp_option_t *option, int key, time_t value);
void zrp_option_init_string(zrp_option_t *option, int key, const char *buf, int len);
// Same key, type and value as source; state NEW.  dest must be initialised
// or cleared (its old text is not freed).
void zrp_option_init_from(zrp_option_t *dest, const zrp_option_t *source);
void zrp_option_clear(zrp_option_t *option);

// Heap options; released with zrp_option_free.  Null only when memory runs
// out.
zrp_option_t *zrp_option_create(int key);
zrp_option_t *zrp_option_create_int(int key, int value);
zrp_option_t *zrp_option_create_int64(int key, int64_t value);
zrp_option_t *zrp_option_create_time(int key, time_t value);
zrp_option_t *zrp_option_create_string(int key, const char *buf, int len);
// Copies everything including state and flags; the copy has its own text.
zrp_option_t *zrp_option_dup(const zrp_option_t *option);
void zrp_option_free(zrp_option_t *option);

// Setters clear the deleted bit; a changed value moves a written option to
// UPDATED (a NEW option stays NEW).  len < 0 means strlen.
void zrp_option_setint(zrp_option_t *option, int value);
void zrp_option_setint64(zrp_option_t *option, int64_t value);
void zrp_option_settime(zrp_option_t *option, time_t value);
void zrp_option_setstring(zrp_option_t *option, const char *buf, int len);
void zrp_option_setdeleted(zrp_option_t *option, int flag);
int zrp_option_isdeleted(const zrp_option_t *option);
// Never turns NEW into UPDATED.
void zrp_option_setstate(zrp_option_t *option, zrp_state_t newstate);

// Text and length of a live option; null and 0 when null or deleted.  The
// text stays owned by the option and is NUL-terminated.
const char *zrp_option_get2(const zrp_option_t *option, int *len);
const char *zrp_option_get(const zrp_option_t *option);
int zrp_option_getint(const zrp_option_t *option, int def);
int64_t zrp_option_getint64(const zrp_option_t *option, int64_t def);
time_t zrp_option_gettime(const zrp_option_t *option, time_t def);

// ---- holders ----------------------------------------------------------

// Capacity max(size, 8), count 0, flags 0.
void zrp_oh_init(zrp_oh_t *oh, int size);
// Null for a negative size.  Released with zrp_options_free.
zrp_oh_t *zrp_options_alloc(int size);
// Frees every option; the array is kept.
void zrp_oh_clear(zrp_oh_t *oh);
// Frees the options and the array (for embedded holders); the holder must be
// initialised again before reuse.
void zrp_oh_destroy(zrp_oh_t *oh);
void zrp_options_free(zrp_oh_t *oh);
// Copies of every option, deleted ones included; null for a null holder or
// one without an array.
zrp_oh_t *zrp_oh_duplicate(const zrp_oh_t *oh);
int zrp_oh_persisted(const zrp_oh_t *oh);
// Makes room for n more options (growth rule: by max(n, maxoptions/2 + 2)
// once count + n reaches the capacity).  0, or -1 when memory runs out.
int zrp_options_ensure(zrp_oh_t *oh, int n);

// Appends a prepared heap option and takes ownership of it in every case:
// when the holder is null or the key <= 0 the option is freed.  0 when
// appended, -1 otherwise.
int zrp_oh_add0(zrp_oh_t *oh, zrp_option_t *option);
// Append a new option; each returns it (owned by the holder) or null when
// ignored.  len < 0 means strlen.
zrp_option_t *zrp_option_add2(zrp_oh_t *oh, int key, const char *value, int len);
zrp_option_t *zrp_option_add(zrp_oh_t *oh, int key, const char *text);
zrp_option_t *zrp_option_addbuf(zrp_oh_t *oh, int key, const vbuf_t *value);
zrp_option_t *zrp_option_addint(zrp_oh_t *oh, int key, int value);
zrp_option_t *zrp_option_addint64(zrp_oh_t *oh, int key, int64_t value);
zrp_option_t *zrp_option_addtime(zrp_oh_t *oh, int key, time_t value);
// Local broken-down time, converted with mktime.
zrp_option_t *zrp_option_addtm(zrp_oh_t *oh, int key, struct tm *value);
// Append a STRING option to a pointer list of options, creating the list
// (4 slots, elements freed with zrp_option_free) on first use.
zrp_option_t *zrp_option_add2pbuf2(pbuf_t **list, int key, const char *value, int len);
zrp_option_t *zrp_option_add2pbuf(pbuf_t **list, int key, const char *text);

// Look-ups return options that stay owned by the holder.
zrp_option_t *zrp_option_getraw(const zrp_oh_t *oh, int key, int deletedok);
zrp_option_t *zrp_option_get0(const zrp_oh_t *oh, int key);
zrp_option_t *zrp_oh_get_deleted(const zrp_oh_t *oh, int key);
const char *zrp_oh_get2(const zrp_oh_t *oh, int key, int *len);
const char *zrp_oh_get(const zrp_oh_t *oh, int key);
int zrp_oh_getint(const zrp_oh_t *oh, int key, int def);
int64_t zrp_oh_getint64(const zrp_oh_t *oh, int key, int64_t def);
time_t zrp_oh_gettime(const zrp_oh_t *oh, int key, time_t def);
// Appends to list the text (char*, owned by the options) of every live
// option with the key, in holder order; the list must not own its elements
// (free policy -1).  Returns the number appended.
int zrp_option_getpbuf(const zrp_oh_t *oh, int key, pbuf_t *list);

// Replace the first option with the key (deleted or not) or append one.
// zrp_option_replace with a null text deletes the key.
void zrp_option_replace2(zrp_oh_t *oh, int key, const char *value, int len);
void zrp_option_replace(zrp_oh_t *oh, int key, const char *text);
void zrp_option_replaceint(zrp_oh_t *oh, int key, int value);
void zrp_option_replaceint64(zrp_oh_t *oh, int key, int64_t value);
void zrp_option_replacetime(zrp_oh_t *oh, int key, time_t value);
// Puts a prepared heap option in place of the first option with its key; the
// slot takes over its whole content and the option record is freed (or it
// is appended).  Ownership passes in every case.
void zrp_oh_replace0(zrp_oh_t *oh, zrp_option_t *option);

// NEW options with the key are freed (the last option moves into the slot);
// SAVED and UPDATED ones are only marked deleted.
void zrp_option_delete(zrp_oh_t *oh, int key);

// Appends to dest a STRING option ID with id, then a copy of every live
// option of src with key > 0.
void zrp_oh_copy(const char *id, const zrp_oh_t *src, zrp_oh_t *dest);
// Every live option with key > 0 becomes SAVED.
void zrp_oh_saved(zrp_oh_t *oh);
// By key, ascending; equal keys in no particular order.
void zrp_oh_sort(zrp_oh_t *oh);

// ---- printing -----------------------------------------------------------

// Appends the option's text in the form the first set flag of HEX,
// URLENCODED, CDATAENCODED, CUSTOM_OPTION selects (plain text, and a custom
// option's name, escaped and capped for a log line with LOG); returns the
// buffer's new length.  A custom option whose name length byte claims more bytes than
// the value holds prints nothing (it is never read beyond its end).
int zrp_option_print(const zrp_option_t *option, vbuf_t *vbuf, int flags);
// PDU-log form of a holder: " name:value" per live option with key > 0 (no
// leading space on an empty buffer); hex for fields without a name and keys
// in binaryfields (ended by -1; may be null), text escaped and capped as
// log_safe does (zrp_print_vbuf too, without trailing NULs).
void zrp_print(const zrp_oh_t *oh, vbuf_t *vbuf, stringcache_get_string_func_t get_string,
               const int *binaryfields);
void zrp_print_int(vbuf_t *vbuf, int value, int key, stringcache_get_string_func_t get_string);
void zrp_print_vbuf(vbuf_t *vbuf, const vbuf_t *value, int key,
                    stringcache_get_string_func_t get_string, int flag);

#ifdef __cplusplus
}

// For the C++ inside of the modules: an embedded option holder destroyed
// (zrp_oh_destroy, every option freed) at the end of its scope.  It is a
// zrp_oh_t, so &oh goes to every zrp_ function.  Never copied or moved.
struct zrp_oh_owner : zrp_oh_t {
    explicit zrp_oh_owner(int size = 16) : zrp_oh_t() { zrp_oh_init(this, size); }
    ~zrp_oh_owner() { zrp_oh_destroy(this); }
    zrp_oh_owner(const zrp_oh_owner &) = delete;
    zrp_oh_owner &operator=(const zrp_oh_owner &) = delete;
};
#endif
