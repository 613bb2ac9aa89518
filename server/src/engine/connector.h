// Connectors, their children and the threads' snapshots: the objects every
// part of the connector engine works on.
//
// A connector (connector_t) is one configured endpoint; each session or
// instance slot of it is a child (connectorchild_t, prefix cc_); each thread
// that works on a child keeps its own snapshot (connectorthread_t, prefix
// ct_) that it refreshes at the top of every loop pass, so it decides on a
// consistent copy of states, flags and counters without holding locks.  The
// engine reaches a protocol only through the eleven operation slots of a
// connector (func_keepalive .. func_update_retries), which each protocol's
// setup function fills; a null slot means the protocol has no such
// operation.  This header is the engine's chief header: it also holds the
// shared vocabulary of states, bind types, the child flag word, the three
// connector flag words, the option holders and the user-session counts.
//
// Layering: the engine calls the store, model and foundation layers and its
// own modules built on these objects (state machine, notifiers, proxy
// pairing, statistics, access lists, throttles, flood control, queues)
// directly.  What it needs from the layers above it (users, credit,
// plugins, protocol loops, modem lines) it calls through one hook table
// per concern (connector_user_hooks() ...), which the module providing it
// fills once at start-up; an empty entry is a no-op, and zavd does not
// start with one left empty.
//
// Callers: the connector loader creates, updates and retires connectors;
// instance, reader and routing threads, drivers, administration requests
// and intake paths read them.
//
// Lifecycle: connector_init once at start; connector_create, then
// connector_add once the connector is configured; connector_clear(c, 0)
// before every reload of its section; retirement by a reload marks a
// connector removed (it stays registered and is freed only at shutdown);
// connectors_clear at shutdown after every thread has ended, then
// pbuf_free(connectors) frees the connectors themselves.
//
// Thread-safety: every accessor takes the lock named for its field (the
// child's threadlock, trnlock, userlock, queuelock; the connector's
// flaglock, registerlock, sessions_lock, log_lock, childlock) only for the
// copy and releases it before it logs or calls out.  Lock order: a child's
// refreshlock before its other locks; childlock before a child's locks;
// userlock before sessions_lock.  The registry (connectors, connector_tree)
// and the configuration fields change only while every other connector
// thread is paused or before they start, so readers take no lock for them.
//
// Failure: creators return null when memory runs out; accessors accept a
// null child or connector and return 0, null or the given default.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "base/io.h"
#include "base/list.h"
#include "base/log.h"
#include "base/oqathread.h"
#include "base/pbuf.h"
#include "base/protocol.h"
#include "base/ssl.h"
#include "base/tcp.h"
#include "base/tree.h"
#include "base/url.h"
#include "base/vbuf.h"
#include "model/error_filter.h"
#include "model/mapping.h"
#include "model/message.h"
#include "model/qe.h"
#include "model/subst.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connector_t connector_t;
typedef struct connectorthread_t connectorthread_t;
typedef struct protodriver_t protodriver_t;

// Records owned by other modules; the objects here only hold pointers.
typedef struct accessuser_t accessuser_t;              // a logged-in user
typedef struct accessuserholder_t accessuserholder_t;  // users of an incoming connector
typedef struct acl_t acl_t;                            // address access list
typedef struct csm_t csm_t;                            // per-child state machine
typedef struct dll_encoder_arg_t dll_encoder_arg_t;    // loadable-driver call block
typedef struct filterlist_t filterlist_t;              // charge list
typedef struct http_pluginconfig_t http_pluginconfig_t;
typedef struct proxyconfig_t proxyconfig_t;            // PROXY / PROXYRAW configuration
typedef struct proxyinfo_t proxyinfo_t;                // a child's proxy pairing
typedef struct qepdu_t qepdu_t;                        // one PDU cut from a message
typedef struct qstats_t qstats_t;                      // transaction-rate statistics
typedef struct routelist_t routelist_t;                // a routing file
typedef struct satpool_t satpool_t;                    // address-translation pool
typedef struct throttle_t throttle_t;                  // throughput limits
typedef struct ucp_trninfo_t ucp_trninfo_t;            // UCP transaction data
typedef struct zavuser_sessionmap_t zavuser_sessionmap_t;  // user name -> sessions
typedef struct zavuser_ipmap_t zavuser_ipmap_t;            // peer IP -> count
// A compiled regular expression (PCRE2, 8-bit); matched with per-call
// match data, so one pattern serves every thread.
struct pcre2_real_code_8;
typedef struct pcre2_real_code_8 connector_pattern_t;

// The pattern of automatic WAP push on received text: a web address at the
// start of the text or after white space.
#define CONNECTOR_WAP_REGEXP "(\\s|^)(https?://[\\S]+)"

// Marks an unset validity period (default_vp, force_vp) and a missing value
// of the integer option getters.
#define CONNECTOR_VP_UNSET ((int)0x80000000)

// ---- vocabulary -----------------------------------------------------------

// A connector's direction (type), from its TYPE setting: "INCOMING" takes
// sessions that peers open, "OUTGOING" opens sessions to its peer.
typedef enum connector_type_t {
    CONNECTOR_TYPE_INCOMING = 1,
    CONNECTOR_TYPE_OUTGOING = 2,
} connector_type_t;

// How a connector reaches its peer (conntype): a TCP connection, or a
// serial modem line when MODEM is set.
typedef enum connector_conntype_t {
    CONNECTOR_CONNTYPE_TCP = 1,
    CONNECTOR_CONNTYPE_MODEM = 2,
} connector_conntype_t;

// Bind type of a session; a new child has -1 (not bound yet).
typedef enum bindtype_t {
    BINDTYPE_UNSET = -1,
    BINDTYPE_INVALID = 0,
    BINDTYPE_TX = 1,
    BINDTYPE_RX = 2,
    BINDTYPE_TRX = 3,
} bindtype_t;

typedef enum proxy_state_t {
    PROXY_FREE = 0,
    PROXY_CONNECTING = 1,
    PROXY_CONNECTED = 2,
    PROXY_SLAVE = 3,
} proxy_state_t;

// Connector log events; their names in log lines are fixed.
typedef enum connector_event_t {
    CONNECTOR_EVENT_CONNECT = 0,
    CONNECTOR_EVENT_DISCONNECT = 1,
    CONNECTOR_EVENT_LOGIN = 2,
    CONNECTOR_EVENT_LOGOUT = 3,
    CONNECTOR_EVENT_SEND = 4,
    CONNECTOR_EVENT_RECEIVE = 5,
    CONNECTOR_EVENT_TRUNCATE = 6,
    CONNECTOR_EVENT_REJECT = 7,
    CONNECTOR_EVENT_EXECFAIL = 8,
    CONNECTOR_EVENT_MAXFAIL = 9,
    CONNECTOR_EVENT_EXPIRE = 10,
    CONNECTOR_EVENT_FILTER = 11,
    CONNECTOR_EVENT_PLUGIN = 12,
    CONNECTOR_EVENT_PACKET = 13,
    CONNECTOR_EVENT_QUERY = 14,
    CONNECTOR_EVENT_DELETE = 15,
} connector_event_t;

// Events that wake a child's state machine (cc_wakeup, connector_wakeup).
typedef enum csm_event_t {
    CSM_EVENT_NONE = 0,
    CSM_EVENT_ENTRY_IN_QUEUE = 1,
    CSM_EVENT_CONNECTED = 2,
    CSM_EVENT_GOT_BIND_REQUEST = 3,
    CSM_EVENT_GOT_BIND_RESPONSE = 4,
    CSM_EVENT_BIND_RESPONSE_SENT = 5,
    CSM_EVENT_GOT_MSG_RESPONSE = 6,
    CSM_EVENT_TIMEOUT_ETC = 7,
    CSM_EVENT_GOT_UNBIND_REQUEST = 8,
    CSM_EVENT_GOT_UNBIND_RESPONSE = 9,
    CSM_EVENT_READ_FATAL = 10,
    CSM_EVENT_GOT_FAILED_RESPONSE = 11,
    CSM_EVENT_BIND = 12,
    CSM_EVENT_UNBIND = 13,
    CSM_EVENT_UNBIND_SENT = 14,
    CSM_EVENT_OK_TO_CONNECT = 15,
    CSM_EVENT_SLAVE_IS_BOUND = 16,
    CSM_EVENT_ALL_PROXIES_GONE = 17,
    CSM_EVENT_DATA_TO_SEND = 18,
    CSM_EVENT_WINDOW_IS_FULL = 19,
    CSM_EVENT_TERMINATE = 20,
    CSM_EVENT_CAN_RECEIVE = 21,
} csm_event_t;

// Child flag word (connectorchild_t.flags, under threadlock).
#define CCF_ONE 0x1              // peer asked for one queued message
#define CCF_ALL 0x2              // peer asked for all queued messages
#define CCF_BOUNCE 0x4           // close this session and let it reconnect
#define CCF_ABORT 0x8            // abort the connection's blocking I/O
#define CCF_CLOSE_AFTER_REPLIES 0x10  // close once pending replies are written
#define CCF_REFRESH_LOCKED 0x20  // a reload initiator holds the refresh lock
#define CCF_FIRST_READ 0x40      // first read of a new outgoing connection pending
#define CCF_UNBINDING 0x80       // unbind in progress: this side's is written, its answer awaited
#define CCF_FAILED 0x100         // failure recorded on the reader for the writer
#define CCF_WAIT_ACCEPT 0x200    // waiting for the accept lock
#define CCF_TERMINATE 0x400      // the child's threads must end; never cleared
#define CCF_PAUSE_WRITER 0x800
#define CCF_PAUSE_READER 0x1000
#define CCF_WRITER_PAUSED 0x2000
#define CCF_READER_PAUSED 0x4000
// The child's routing thread pauses at a refresh like its writer and
// reader: a request bit and a paused bit of its own.
#define CCF_PAUSE_ROUTER 0x8000
#define CCF_ROUTER_PAUSED 0x10000
// An incoming session the waiting room has greeted already (its PROMPT and
// its protocol's greeting are written); the protocol's server clears it.
#define CCF_GREETED 0x20000
// An incoming session that has yet to log in: it ends when it has not
// within its log-in deadline (connector_timedout).  Cleared when the child
// becomes BOUND, or by a protocol whose log-in is something else (SMTP).
#define CCF_LOGIN_PENDING 0x40000
// The waiting room handed the session a first request whose body had not
// come whole within the protocol's patience: the protocol's server reads
// what is there and refuses a cut body without waiting; it clears the flag.
#define CCF_LATE 0x80000
// Given by the waiting room only (never set on a child): the connection's
// TLS handshake failed there, so its session is refused.
#define CCF_TLS_FAILED 0x100000
// An incoming session owes the answer of a request it has read and not yet
// answered (HTTP, a mail after its final dot): a close of every session
// never aborts it, so that no client goes without the answer for a message
// that was kept.
#define CCF_ANSWER_OWED 0x200000
// The waiting room wrote the interim words of the connection's request
// (HTTP's "100 Continue"): the session does not write them again.
#define CCF_INTERIM 0x1000000
// An outgoing session a refresh or a stop is closing: once its answers
// are in (or their wait is over) it ends, and the instance opens no new
// one until the refresh lets its threads go (connector_unlockall).
#define CCF_STAY_CLOSED 0x40000000

// Marks of QE.flags the engine sets and reads.
#define QE_FLAG_PROXY_ROUTED 0x10  // travels over a proxy session: never retried or reported
#define QE_FLAG_MERGED_PART 0x200  // a part of a merged message
#define QE_FLAG_NO_CREDIT 0x2000   // refused for credit before sending: ended, never retried

// Connector flag word 0 (connector_t.flags, index 0 of the accessors).
#define CF0_MX 0x1                        // address resolved per mail domain
#define CF0_IGNOREMAXTOTALQUEUESIZE 0x2
#define CF0_PRESERVESAR 0x4
#define CF0_UDHVIAOPTIONAL 0x8
#define CF0_CDMA 0x10
#define CF0_SUPPRESS_ZAVHEADERS 0x20
#define CF0_MTBILLING 0x40
#define CF0_NOUSERMESSAGEREFERENCE 0x80
#define CF0_DLRIGNOREKEYWORD 0x100
#define CF0_STATIC 0x200
#define CF0_NOBINARYMAPPING 0x400
#define CF0_NOUCS2MAPPING 0x800
#define CF0_USESENDER 0x1000
#define CF0_USESUBJECT 0x2000
#define CF0_USEPRIORITY 0x4000
#define CF0_USEDELTIME 0x8000
#define CF0_NODLR 0x10000
#define CF0_CMR 0x20000
#define CF0_FORCECLOSE 0x40000
#define CF0_HOLD 0x80000                  // kept across reloads
#define CF0_GSMNOSCA 0x100000
#define CF0_PDULOG 0x200000
#define CF0_HEXID 0x400000
#define CF0_ALLOWROUTE 0x800000
#define CF0_AUTOMATICTONNPI 0x1000000
#define CF0_USESUBUNIT 0x2000000
#define CF0_SOURCEADDR_GSM 0x4000000
#define CF0_REJECT_EMPTY 0x8000000
#define CF0_REVDLR 0x10000000
#define CF0_REVDLR_IN 0x20000000
#define CF0_DSN 0x40000000
#define CF0_SYSTEM_OPTIONS ((int)0x80000000)

// Connector flag word 1 (connector_t.flags2, index 1).
#define CF1_USE_RESPONSE 0x1
#define CF1_DLR_ERR_HEX 0x2
#define CF1_USE_DCS4_FOR_8BIT 0x4
#define CF1_RELATIVE_VP 0x8
#define CF1_NOCHARGEFAILED 0x10
#define CF1_CHARCODE_CONVERT 0x20
#define CF1_HEXID_GIVEN 0x40
#define CF1_ROUTING_THREADS 0x80
#define CF1_MERGE 0x100
#define CF1_SPLIT 0x200
#define CF1_REMOVED 0x400                 // retired by a reload
#define CF1_SAVE_SMSCIDS_IN 0x800
#define CF1_ACISIONMODE 0x1000
#define CF1_PRE_SPLIT 0x2000
#define CF1_CDMA_NO_PORTS 0x4000
#define CF1_DLR_SUPPORT 0x8000
#define CF1_FAILOVER_ALL_TO_SELF 0x10000
#define CF1_INTERFACEVERSION_GIVEN 0x40000
#define CF1_SET_DLR_TEXT 0x80000
#define CF1_SAVE_SMSCIDS 0x100000
#define CF1_SUPPRESS_FAKE_DLR 0x200000
#define CF1_SOURCEADDR_IN_DLR 0x400000
#define CF1_ALLOW_CUSTOM_OPTIONS_IN 0x800000
#define CF1_ALLOW_CUSTOM_OPTIONS_OUT 0x1000000
#define CF1_FORCED_CLOSED 0x2000000       // kept across reloads and persisted
#define CF1_PDULOGDB 0x4000000
#define CF1_ADAPTIVE_WINDOW 0x8000000
#define CF1_REROUTE_ON_FAIL 0x10000000
#define CF1_ALLOW_INJECT_DLR 0x20000000
#define CF1_DISABLE_UCS2_DOWNGRADE 0x40000000
#define CF1_DLR_IGNORE_RECEIPTED_MESSAGE_ID ((int)0x80000000)

// Connector flag word 2 (connector_t.flags3, index 2).
#define CF2_CHARGE_SENT_PDUS 0x1
#define CF2_CSM 0x4                       // state machine; fixed at creation
#define CF2_DLL_IGNORE_TRANSPORT_STATUS 0x8
#define CF2_ENABLE_MESSAGEOPTION 0x10
#define CF2_GSMNOSCA_IN 0x20
#define CF2_ALLOW_QPRIORITY 0x40
#define CF2_NO_DISCONNECT_ON_EXPIRE 0x100
#define CF2_MERGE_IN 0x200
#define CF2_DLR_TO_SAME_IP 0x400
#define CF2_CACHE_USER_READS 0x800
#define CF2_BATCH_USER_UPDATES 0x1000
#define CF2_ALLOW_MULTIPLE_RECIPIENTS 0x2000
#define CF2_ENABLE_MESSAGEBODY 0x4000
#define CF2_ENABLE_UCS2_UPGRADE 0x8000
#define CF2_RELATIVE_DELTIME 0x10000

// ---- records --------------------------------------------------------------

// Forced or default TON, NPI and address of one direction and side.
typedef struct addressinfo_t {
    int ton;
    int npi;
    char *address;  // owned
} addressinfo_t;

// Indexes of connector_t.addressinfo[inout][sourcedest][kind].
#define ADDRESSINFO_IN 0
#define ADDRESSINFO_OUT 1
#define ADDRESSINFO_SOURCE 0
#define ADDRESSINFO_DEST 1
#define ADDRESSINFO_FORCED 0
#define ADDRESSINFO_DEFAULT 1

// One address prefix replacement.
typedef struct replace_t {
    vbuf_t oldstr;
    vbuf_t newstr;
} replace_t;

// What a plugin learns of a connector instance; made once per child.
typedef struct connectorinfo_t {
    int instance;
    int loglevel;     // the connector's log level when the child was made
    char *name;       // copy of the connector name
    vbuf_t username;  // the connector's default USERNAME, empty when unset
    vbuf_t password;  // the connector's default PASSWORD, empty when unset
} connectorinfo_t;

// Adaptive send window of a child (under the child's threadlock).
typedef struct cc_windowsize_t {
    int ws;            // current window
    int wsmax;         // highest window used
    int delta;         // step, +1 or -1
    int nops;          // responses in the current measuring period
    time_t start;      // start of the period; 0: none open
    int start_msecs;
    int mps[100];      // measured rate per window size
    int usage[100];    // measuring periods spent at each window size
} cc_windowsize_t;

// Per-user session counts by peer IP (connector_t.sessions).
typedef struct zavuser_ips_t {
    int count;  // bound state-machine sessions of the user from this IP
} zavuser_ips_t;

typedef struct zavuser_sessions_t {
    zavuser_ipmap_t *ips;
} zavuser_sessions_t;

// The id a message got when it was accepted: the number and its text.
typedef struct qeid_t {
    int64_t i;
    char s[40];
} qeid_t;

// One protocol PDU cut from a message; made by the split, owned by the
// pending operation that carries it, then by the outstanding one.
struct qepdu_t {
    int charcode;      // character code of msg
    int seqno;         // 1-based position within the message
    dlrvalue_t dlr;    // report wish; only the first PDU carries it
    QE *qe;            // the message; not owned
    udh_t *udh;        // owned copy, or null
    vbuf_t sourceaddr; // formatted addresses for sending
    vbuf_t destaddr;
    vbuf_t msg;        // this PDU's part of the text
    int flags;         // QEPDU_NOT_PERSISTED
};

// Bit of qepdu_t.flags: the text came from MESSAGE_NOT_PERSISTED, so PDU
// logs leave it out.
#define QEPDU_NOT_PERSISTED 0x1

// An operation awaiting its response, in a child's opssent list.
typedef struct opsent_t {
    int flags;                // OPSENT_LOGIN, OPSENT_LOGOUT
    int trn;                  // transaction number the response carries
    time_t created;           // second of writing
    time_t expires;           // created + OPSENTEXPIRES; moved by a pause
    unsigned long operation;  // the protocol's command code
    qepdu_t *qepdu;           // owned; null without a message
    profiling_t profdata;     // round-trip timer
    // Order of writing among all operations of the connector's children
    // (from 1): a receipt that matches nothing waits for the answers of
    // operations written before it was read (engine/dlrreceipt.h).
    uint64_t seq;
} opsent_t;

#define OPSENT_LOGIN 0x1   // login or bind
#define OPSENT_LOGOUT 0x2  // logout or unbind

// Operations of a loadable protocol driver (filled by the library loader).
typedef int (*dll_encoder_t)(connectorchild_t *cc, dll_encoder_arg_t *arg);

struct protodriver_t {
    int flags;
    unsigned char funcexists[40];
    void (*shutdown)(connector_t *c);
    void (*init)(connectorchild_t *cc);
    void (*func_free)(connectorchild_t *cc);
    dll_encoder_t encodelogin;
    dll_encoder_t encodemessage;
    dll_encoder_t encodepoll;
    dll_encoder_t encodelogout;
    void (*setmessagestatus)(connectorchild_t *cc, message_t *msg, int status);
    dll_encoder_t setmessagestatus2;
    void (*transport_init)(connectorchild_t *cc);
    void (*transport_free)(connectorchild_t *cc);
    int (*write)(connectorchild_t *cc, vbuf_t *buf);
    int (*read)(connectorchild_t *cc, vbuf_t *buf, int *forceclose, int *error);
    dll_encoder_t write2;
    dll_encoder_t read2;
};

// The eleven protocol operation slots, in the order of connector_t.
typedef int (*connector_func_keepalive_t)(connectorthread_t *ct);
// 0 bound; non-zero is a login failure with that status.
typedef int (*connector_func_login_t)(connectorthread_t *ct, QE *qe);
// -2: connection lost.
typedef int (*connector_func_logout_t)(connectorthread_t *ct);
typedef void (*connector_func_pollreceive_t)(connectorthread_t *ct, void *unused);
// 0 one operation read and handled, -1 nothing before the deadline, -2
// connection closed; other values are protocol answers already handled.
typedef int (*connector_func_readoperation_t)(connectorthread_t *ct, const deadline_t *deadline);
// 0 when the PDU was handed on (it is then taken); otherwise the caller
// frees it.
typedef int (*connector_func_send_t)(connectorthread_t *ct, qepdu_t *pdu);
typedef void (*connector_func_clear_trn_t)(connectorchild_t *cc, int trn);
typedef void (*connector_func_trninfo_free_t)(connectorchild_t *cc);
typedef void (*connector_func_trninfo_init_t)(connectorchild_t *cc);
typedef void (*connector_func_update_id_t)(connectorchild_t *cc, connector_t *c, QE *qe);
typedef void (*connector_func_update_retries_t)(connectorchild_t *cc, int level, int command,
                                                int status);

struct connector_t {
    zrp_msgtype_t default_msgtype;
    char billing_prefix;
    int conntype;           // connector_conntype_t
    int current_instances;  // child slots in use (under childlock)
    // Instances free for the accept turn (waiting for it, in it, or on
    // their way to it), not serving a session (atomic; connectorserver).
    int turn_free;
    int default_charcode_obsolete_in_7_2_25;
    dlrvalue_t default_dlr_in;
    dlrvalue_t default_dlr_out;
    int default_vp;         // CONNECTOR_VP_UNSET: none
    int delayfirstmessage;
    int destport_in;
    int dlr_count;
    zrp_status_t dlr_expires_status;
    int dlr_loglevel;       // under log_lock (connector_set_loglevels)
    int dlrminmatchlength;
    int dlr_idstrip;
    int dlr_text_format;
    int error_limit_interval;
    int error_limit_maxcount;
    int first_trn;
    int flags;              // word 0, changed under flaglock (see connector_getflags)
    int flags2;             // word 1, changed under flaglock
    int force_charcode;     // INT_MIN: not set
    int force_dcs;
    dlrvalue_t force_dlr_in;
    dlrvalue_t force_dlr_out;
    int force_vp;           // CONNECTOR_VP_UNSET: not set; -2: remove the message's
    int idletimeout;
    int instances;
    int interfaceversion;
    int inuse;              // under registerlock
    int keepalive;
    int logdb_mask;
    int loglevel;           // under log_lock (connector_set_loglevels)
    int logmessage;
    int longmessage;
    int maxfailedconnects;
    int maxfailedsleep;
    int maxinuse;           // under registerlock
    int maxmessagelength;
    int messagelength;
    int messages_per_request;
    int mms_charcode;
    int mode;               // 1 TX, 2 RX, 3 TRX
    int modem_bps;
    int msgdelay;           // milliseconds
    int opsentexpires;
    int opsmaxexpired;
    int opsmaxoutstanding;
    int opsmaxpending;
    int opsmaxpersession;
    int pollreceive;
    int prefixlength;
    protocol_t protocol;
    int qemaxtries;
    int qeretrytime_unused;
    int qpriority;
    int queue_size;
    int retrytime;
    int simulate;
    int smpp_ussd_service_op;
    zrp_operation_t smscop;
    int sourceport_in;
    int status;
    int subprotocol;
    int throughput;
    int tls;
    int type;               // connector_type_t
    int ucp_default_nt;
    int waitbeforeconnect;
    int waitdelay;
    time_t expire_at;       // under expire_at_lock
    time_t expire_merge_after;
    time_t holduntil_obsolete;
    time_t lastlogflush;
    time_t last_reroute;
    time_t oldest;
    time_t recount_at;
    time_t refreshat;
    accessuserholder_t *auh;
    acl_t *aclblack;
    acl_t *aclwhite;
    char *address;
    char *addressrange;
    char *authpassword;
    char *authusername;
    char *dlr_failover;
    char *dynamic_dlr_route;
    char *failover;
    char *failover_all;
    char *gsmstore;
    char *host_obsolete;
    char *initstring;
    char *interfaceversion_str;
    char *masqkey;
    char *messageid_prefix;
    char *mimeboundary;
    char *modem;
    char *name;
    char *parsemessage;
    char *quotedsubject;
    char *redirect;
    char *retrieveurl_obsolete;
    char *separator;
    char *tz;
    char *url;
    char *urlhost;
    char *vasid;
    char *vaspid;
    char *waitfor;
    char *xauth;
    connectorchild_t *dummychild;  // instance -1
    char *subaddress;
    fdinfo_t fd;                   // listening sockets
    FILE *logfp;
    filterlist_t *charges;
    http_pluginconfig_t *perlinfo;
    pbuf_t *localdomains;
    list_t *queue;                 // shared queue, queue order
    list_t *replacements;          // of replace_t
    list_t *replacements_in;
    list_t *replacements_source;
    list_t *replacements_source_in;
    list_t *retryscheme;
    list_t *unrouted;
    mapping_t *mapping;
    zrp_oh_t oh_default;
    zrp_oh_t oh_forced;
    mutex_t *childlock;            // children, deathrow, current_instances
    mutex_t *flaglock;             // changes of flags, flags2, flags3
    mutex_t *lock;                 // accept turn
    mutex_t *mergelock;
    mutex_t *queuelock;
    mutex_t *queuesizelock;
    mutex_t *registerlock;         // inuse, maxinuse, children's sessionid
    mutex_t *reroutelock;          // holduntil
    pbuf_t *aah;
    pbuf_t *cdrfields;
    pbuf_t *children;              // child by instance; holes are free slots
    pbuf_t *deathrow;              // children whose thread ended
    pbuf_t *localips;
    pbuf_t *plugins;
    pbuf_t *satpool_lookup;
    pbuf_t *satpool_lookup_in;
    pbuf_t *urlhandlers;
    connector_pattern_t *wap_regexp_in;
    connector_pattern_t *wap_regexp_in_utf8;
    sublist_t *regexp_destaddr;
    sublist_t *regexp_destaddr_in;
    sublist_t *regexp_keyword;
    sublist_t *regexp_message;
    sublist_t *regexp_sourceaddr;
    sublist_t *regexp_sourceaddr_in;
    protodriver_t *protodriver;
    proxyconfig_t *proxies;
    qstats_t *qstats;
    routelist_t *routelist;
    satpool_t *satpool_create;
    satpool_t *satpool_create_in;
    sslinfo_t *sslinfo;
    throttle_t *throttle;
    tree_t *parts;
    tree_t *queues;                // user name -> list; " " the shared one
    vbuf_t *default_protocolid;
    vbuf_t *force_protocolid;
    vbuf_t *prompt;
    vbuf_t *route;
    vbuf_t port_obsolete;
    void *dllconfig;
    void *dllhandle;
    void *errorcode_map;           // map_t
    void *merr_to_mers_map;
    void *smpp_nec_to_ucp_rsn_merr_map;
    void *smpp_to_ucp_ec_map;
    void *ucp_to_smpp_map;
    connector_func_keepalive_t func_keepalive;
    connector_func_login_t func_login;
    connector_func_logout_t func_logout;
    connector_func_pollreceive_t func_pollreceive;
    connector_func_readoperation_t func_readoperation;
    connector_func_send_t func_send;
    connector_func_clear_trn_t func_clear_trn;
    connector_func_trninfo_free_t func_trninfo_free;
    connector_func_trninfo_init_t func_trninfo_init;
    connector_func_update_id_t func_update_id;
    connector_func_update_retries_t func_update_retries;
    int tonnpi_values[6];
    addressinfo_t addressinfo[2][2][2];
    int maxqueuesize;
    int maxqueuesize_soft;
    char *note;
    int esmclass_clearmask;
    int64_t retry_offset;          // under retry_offset_lock
    mutex_t *retry_offset_lock;
    mutex_t *expire_at_lock;
    connector_pattern_t *valid_destaddr_in;
    int max_vp;
    int force_dcs_text;
    int default_charcode_text_in;
    int default_charcode_text_in_soft;
    int default_charcode_text_out;
    struct timeval holduntil;      // under reroutelock
    char *dbprofile_name;
    int replace_if_present;
    int flags3;                    // word 2, changed under flaglock
    int smpp_key_for_mnc;
    int smpp_key_for_mcc;
    int smpp_key_for_mncmcc;
    int smpp_key_for_msc;
    int smpp_key_for_imsi;
    int dcs_for_latin1;
    int dcs_for_ia5;
    pbuf_t *notifiers;
    void *flood_filter;
    url_t *full_url;
    mutex_t *merge_in_lock;
    pbuf_t *merge_in_entries;
    zrp_longmode_t longmode;
    zavuser_sessionmap_t *sessions;  // under sessions_lock
    mutex_t *sessions_lock;
    routelist_t *redirect_routelist;
    mutex_t *log_lock;             // loglevel, dlr_loglevel
    rotate_params_t *rotate_params;
    uint32_t supported_output_encodings;
    char *copy_to;
    int persistent_instances;
    // Children about to wait for queued work (engine/connectorqueue.h).
    struct connector_waitset_t *waitset;
    // Last sequence number given to an operation of a child (opsent_t.seq;
    // atomic).
    uint64_t opseq;
    // Receipts of the connector's children held until the answers in
    // flight when they were read are applied (atomic; the list itself
    // belongs to engine/dlrreceipt).
    int dlr_held;
    // Non-zero while every session is being closed (a refresh until it has
    // applied, a stop for good): the connector begins no new session
    // meanwhile, neither taking a connection nor connecting (atomic;
    // engine/connectorrefresh.h).
    int sessions_held;
};

struct connectorchild_t {
    int authprotocols;
    int bindtype;                  // bindtype_t; -1 when new; under threadlock
    int failedconnects;
    connector_event_t failedevent;
    int failedflags;
    int failedlevel;
    int failedstatus;              // 0: no failure pending
    int flags;                     // child flag word (CCF_*), under threadlock
    int holddelay_obsolete;
    int instance;                  // index in children; -1 for the dummy child
    int interfaceversion;
    zrp_operation_t lastcommand;
    int lasterror;
    int lastlevel;
    int maxfailedconnects;
    int maxfailedsleep;
    int nexpired;
    int nopssentsession;
    int nsentmsgs;
    thread_state_t readerthreadstate;  // under threadlock
    int reason;
    int retryflags;
    int retrytime;
    int sessionid;                 // 1 while counted in inuse (under registerlock)
    int status;
    thread_state_t threadstate;    // under threadlock
    int trn;                       // under trnlock
    int unbindreceived;
    time_t holduntil;
    time_t lastop;
    time_t lastpollreceive;
    time_t maxfailedtime;
    time_t reader_alive_at;        // under threadlock
    accessuser_t *au;              // under userlock
    char *remoteip;                // under userlock
    char *systemid;                // under userlock
    char *username;                // under userlock
    connectorinfo_t *info;
    connector_t *connector;
    domaininfo_t *domaininfo;
    zav_ipaddr_t inaddr;
    zav_ipaddr_t remoteaddr;
    error_filter_t *error_limit;
    FaxData *FD;
    pbuf_t *opssent;               // under opssent_lock
    mutex_t *opssent_lock;
    mutex_t *pending_messages_lock;
    mutex_t *pending_replies_lock;
    mutex_t *queuelock;            // qe
    mutex_t *readerlock;
    mutex_t *refreshlock;
    mutex_t *threadlock;
    mutex_t *trnlock;
    mutex_t *userlock;
    // The retry values one failure's handling works out (retryflags,
    // holddelay, retrytime, maxfailedconnects, maxfailedsleep, lastlevel,
    // lastcommand, lasterror): the writer and the reader of one session
    // both handle failures, so they are read and written under it
    // (engine/connectorresponse: connector_update_retries,
    // cc_getretryvalues).
    mutex_t *retrylock;
    oqathread_t *readerthread;     // under readerlock
    pbuf_t *pending_messages;      // under pending_messages_lock
    pbuf_t *pending_replies;       // under pending_replies_lock
    proxyinfo_t *proxyinfo;
    proxy_state_t proxy_state;     // under threadlock
    // Teardowns of the child's pairing still running on another thread
    // (atomic): until they are done the child takes no new session and
    // cannot be claimed as a partner, so they never act on the next one.
    int proxy_teardowns;
    QE *failedqe;
    QE *qe;                        // under queuelock
    qstats_t *qstats;
    ucp_trninfo_t *trndata;
    void *driverinfo;
    void *plugininfo;
    void *transportinfo;
    cc_windowsize_t *wsinfo;       // under threadlock; null: fixed window
    char nameno[256];              // "(name,instance)" for log lines
    struct timeval holddelay;
    oqacond_t *cond;
    csm_t *csm;
    char *remoteport;
    // State of the child's routing thread: NULL or DEAD when none runs,
    // IDLE from its start until it ends (under threadlock).
    thread_state_t routerthreadstate;
    // Wake-ups so far (a wake-up counter, base/lock.h: wakeword_raise by
    // cc_wakeup), so a wait never misses one that came after the snapshot
    // it decided on; wakesleepers counts the threads waiting on it.
    int wakeups;
    int wakesleepers;
    // Set by the session loop only for a wait it starts bound, free to
    // take another message and with nothing of its own to write: an
    // answer then changes nothing it waits for, so applying one wakes
    // nobody (cc_wakeup_for_answer).  0 otherwise; atomic.
    int answers_unwatched;
    // Set by the session loop for a wait on a window full of operations
    // sent: only an answer that leaves fewer than this many outstanding
    // wakes it, so that it wakes to send a few messages at once, not one
    // per answer.  0: every answer wakes it (unless unwatched); atomic.
    int answers_wake_under;
    // The writer's turn at the connection's writes, lent while it sleeps
    // for work (base/lock.h: sleepturn_*), so that a thread with replies
    // ready writes them itself rather than wake the writer for them.
    int writeturn;
    // Responses that found their message's send lock held by the writer,
    // left for the writer to apply when it releases the lock (qe_unlock);
    // null until the first one.  Under opssent_lock.
    pbuf_t *deferred_responses;
    // Parked responses the writer took off deferred_responses and is still
    // applying.  Under opssent_lock.
    int parked_applying;
    // Replies the writer took off pending_replies and is still writing;
    // counted with them (under pending_replies_lock).
    int replies_inflight;
    // Sequence numbers (opsent_t.seq) of answers taken off opssent and not
    // yet applied: with opssent, the child's answers in flight.  Under
    // opssent_lock; nsettling entries in settling_size slots.
    uint64_t *settling;
    int nsettling;
    int settling_size;
    // Readers started on the child, one per connection (atomic): an
    // answer owed on one connection is never written on a later one.
    int readerno;
    // When the log-in deadline of the current incoming connection began:
    // when the instance took it, or, for a connection the waiting room
    // hands over yet to log in, when its deadline began there (it is not
    // begun anew at each return).  Written and read by the instance thread.
    time_t admitted;
    // Requests the current incoming connection has made before its log-in
    // (answered in the waiting room, log-ins refused), which go back to the
    // room with it.  The instance thread's alone.
    int room_requests;
    // The challenge the waiting room wrote to the current incoming
    // connection for the log-in its client is answering (SMTP's CRAM-MD5;
    // null: none), until the session takes it (connector_take_challenge).
    // The instance thread's alone.
    char *challenge;
    // The instance is counted in its connector's turn_free.  The instance
    // thread's alone.
    int free_for_turn;
};

// A thread's private snapshot of its child; never shared.
// Why a write of connectorthread_t.write_failed failed.
#define CT_WRITE_GONE 1
#define CT_WRITE_CUT 2

struct connectorthread_t {
    bindtype_t bindtype;
    int flags;                     // 1 reads, 2 writes; 3 when new
    int cc_flags;
    thread_state_t state;
    thread_state_t reader_state;
    int proxy_state;
    int opssent;
    int opsmaxoutstanding;
    int opsmaxpending;
    int pending_messages;
    int pending_replies;
    int connector_flags[3];
    time_t last_expire_check;
    struct timeval now;            // time of the last refresh (with TIME_OFFSET)
    struct timeval next;           // now + 1 s
    connectorchild_t *cc;
    void *protoinfo;
    void (*protoinfo_free)(void *protoinfo);
    vbuf_t username;               // bound user of an incoming child
    int wakeseen;                  // the child's wakeups at the last refresh
    struct timeval socket_checked; // now when the socket was last found open
    // Set when the connection could not take an operation this thread
    // handed in: CT_WRITE_GONE (the session no longer connected, the peer
    // closed or reset the connection) or CT_WRITE_CUT (the write stopped
    // part way); the sender clears it before a message and reads it after.
    int write_failed;
};

// ---- hooks ------------------------------------------------------------------

// Services of the layers above the engine the objects and threads call,
// one table per concern, each filled by the module that provides it, once
// at start-up, before connector threads exist; zavd refuses to start with
// one left empty.

// Users and logins (daemon: access, accessuser).
typedef struct connector_user_hooks_t {
    // The bound user's permission bits; the end of one session of a user;
    // a copy of the user's name taken under the user's own lock (the
    // result is the user's session count); a users holder.
    int (*access_getpermission)(connectorchild_t *cc);
    void (*accessuser_release)(connectorchild_t *cc, accessuser_t *au);
    int (*accessuser_getname)(accessuser_t *au, vbuf_t *name);
    void (*accessuserholder_free)(accessuserholder_t *auh);
    // 1 when the connector's access list lets the peer address in (an
    // empty list: everyone); the automatic login of an accepted peer; a user's own
    // idle time-out in seconds (0 none); the check of the users' route
    // references.
    int (*acl_allows)(connector_t *c, const char *ip);
    void (*access_autologin)(connectorchild_t *cc, int port);
    // 1 when a peer of c at that address and port would be logged in
    // automatically (the waiting room asks before any child serves it).
    int (*access_autologs_in)(connector_t *c, const char *ip, int port);
    int (*accessuser_idletimeout)(accessuser_t *au);
    void (*accessuser_verify)(accessuserholder_t *auh);
    // Login of a client on an incoming connector (a protocol's bind or
    // login with its user name and password): 0 accepted and the user
    // bound to the child, else 3 invalid user or password, 10 access
    // denied, 16 no credit.
    int (*accessuser_login)(connectorchild_t *cc, const char *user, const char *password);
    // The same with a user to act as (or null), flags (0x08: no LOGIN
    // event, for logins per request) and a credit column for a credit
    // check of one message (or null).
    int (*accessuser_login2)(connectorchild_t *cc, const char *user, const char *password,
                             const char *impersonated, int flags, const char *credit_column);
} connector_user_hooks_t;

// Credit and charging (daemon: credit).
typedef struct connector_credit_hooks_t {
    // 0 when the bound user has credit for that many PDUs.
    int (*access_checkcredit_for_pdus)(connectorchild_t *cc, int npdus, QE *qe);
    // Charging: the reservation when the child accepts a message for the
    // target connector (null: not known yet), priced with what is known
    // then (stored on it as CHARGE_RESERVED; 0, or the refusal code when
    // the user's balance does not cover it) and the final charge when a
    // sent message reached its final state.
    int (*access_charge)(connectorchild_t *cc, QE *qe, connector_t *target);
    void (*access_chargemore)(connectorchild_t *cc, QE *qe);
    // Before the sending child cc hands npdus PDUs of qe to its peer: a
    // price that rose since the reservation (a before_send plugin's
    // CHARGE, the sending connector's CHARGES) is reserved too, in the
    // same conditional way.  0 when covered; otherwise the message must not
    // be sent: the reservation was given back, the message was marked
    // QE_FLAG_NO_CREDIT and the result (16, or 10 when the database could
    // not be asked) is what it is refused with.
    int (*access_charge_before_send)(connectorchild_t *cc, QE *qe, int npdus);
    // Gives the child's bound user back what access_charge reserved (the
    // CHARGE_RESERVED text of a message of that MSGTYPE) when routing then
    // refused the message.
    void (*access_refund)(connectorchild_t *cc, int msgtype, const char *reserved);
    // Flood control: locks the child's bound user in the user database
    // for this many seconds.
    void (*access_lock_user)(connectorchild_t *cc, int seconds);
} connector_credit_hooks_t;

// Protocols that serve a session with their own loop, each set by its
// protocol's module (daemon, web, drivers): the servers of an accepted
// ZRP, HTTP (and MMS) or SMTP connection, and the loops of outgoing HTTP,
// SMTP, MMS, GSM modem, EBE and loadable-driver connectors.  Each returns
// when its session ends.  Beside them what a connector's protocol keeps
// beside the connector object, freed when the connector is cleared
// (daemon), and the drop of the connector's use of its driver library
// (the shared, use-counted loader opened it).
typedef struct connector_protocol_hooks_t {
    int (*zrp_server)(connectorthread_t *ct);
    int (*http_server)(connectorthread_t *ct);
    int (*smtp_server)(connectorthread_t *ct);
    int (*http_serve)(connectorthread_t *ct);
    int (*smtp_serve)(connectorthread_t *ct);
    int (*mms_serve)(connectorthread_t *ct);
    int (*gsm_serve)(connectorthread_t *ct);
    int (*ebe_serve)(connectorthread_t *ct);
    int (*dll_serve)(connectorthread_t *ct);
    void (*protocol_cleanup)(connector_t *c);
    void (*dll_close)(void *handle);
} connector_protocol_hooks_t;

// Modem lines (drivers: modem): open and initialise (0); answer a call
// (0); dial (the result code is left in the holder's `message`, 1
// connected); hang up; wait for exactly that text before the deadline (0).
typedef struct connector_modem_hooks_t {
    int (*modem_open)(connectorchild_t *cc);
    int (*modem_answer)(connectorchild_t *cc);
    int (*modem_connect)(connectorchild_t *cc, const char *number);
    int (*modem_disconnect)(connectorchild_t *cc, int keepopen);
    int (*mwait_for_message)(FaxData *fd, const char *text, const deadline_t *deadline);
} connector_modem_hooks_t;

// Every table of the engine's connectors together (a test saves, clears
// and restores them at once).
typedef struct connector_hooks_t {
    connector_user_hooks_t users;
    connector_credit_hooks_t credit;
    connector_protocol_hooks_t protocols;
    connector_modem_hooks_t modem;
} connector_hooks_t;

// The process-wide tables; each module sets its entries at start-up.
connector_hooks_t *connector_hooks(void);
connector_user_hooks_t *connector_user_hooks(void);
connector_credit_hooks_t *connector_credit_hooks(void);
connector_protocol_hooks_t *connector_protocol_hooks(void);
connector_modem_hooks_t *connector_modem_hooks(void);

// ---- registry ---------------------------------------------------------------

// Every connector ever created, in creation order, retired ones included
// (element free function connector_free); made by connector_add.
extern pbuf_t *connectors;
// Name (exact bytes) -> connector; made by connector_add, freed by
// connectors_clear.
extern tree_t *connector_tree;
// Guards the process-wide concatenation reference counter.
extern mutex_t *refno_lock;
// The start gate: created locked by the server; every connector thread
// locks and unlocks it once before it works.  Null until then.
extern mutex_t *startlock;

// Creates refno_lock.  Once, at program start.
void connector_init(void);
// A configured-empty connector (see the field list for what it makes); not
// registered.  Null when memory runs out.
connector_t *connector_create(const char *name);
// Appends to connectors and enters the name in connector_tree.
void connector_add(connector_t *c);
// The connector of that name (trailing blanks ignored); a removed one only
// with find_gone.  Null for a null or unknown name.
connector_t *connector_getbyname2(const char *name, int find_gone);
connector_t *connector_getbyname(const char *name);
const char *connector_name(const connector_t *c);
// Calls func(child, arg) for every child of every registered connector not
// removed, under the connector's childlock (func may take the child's
// locks but must not block).
void connector_foreach(pbuf_func_foreach_t func, void *arg);
// Orders two slots of an array of connectors by name (for pbuf_sort).
int connector_order_by_name(const void *slot_a, const void *slot_b);
// Before a reload: instances 0 and marked removed.  The loader clears the
// mark (connector_clearflags(c, 1, CF1_REMOVED)) of every connector it
// finds again; the others stay registered but retired.
void connector_reset_instances(connector_t *c);

// ---- children ---------------------------------------------------------------

// Makes children and deathrow (of `size` slots) and childlock when the
// connector has none yet.  0, or -1 when memory runs out.
int connector_children_init(connector_t *c, int size);
// The child of that instance or null (under childlock).
connectorchild_t *connector_getchild(connector_t *c, int instance);
connectorchild_t *connector_getdummychild(connector_t *c);
// New compacted array of the current children (does not own them; the
// caller frees it with pbuf_free).  Null for a connector without children.
pbuf_t *connector_get_children(connector_t *c);
connectorinfo_t *connectorchild_getinfo(connectorchild_t *cc);
// A new child of that instance, not stored anywhere; c may be null.
connectorchild_t *connectorchild_create(connector_t *c, int instance);
// Stores a new IDLE child in the lowest free slot.  Null without child
// lists or when memory runs out.
connectorchild_t *connector_createchild(connector_t *c);
// When a child's thread ends: frees its slot, sets current_instances to the
// used length of children and moves it to deathrow.
void connector_removechild(connectorchild_t *cc);
void connectorchild_destroy(connectorchild_t *cc);

// ---- snapshots --------------------------------------------------------------

// Parts of ct_update2.
#define CT_UPDATE_STATE 0x1   // states, flags, window, connector flags, user
#define CT_UPDATE_COUNTS 0x2  // sizes of the operation lists
#define CT_UPDATE_ALL 0xff

connectorthread_t *connectorthread_create(connectorchild_t *cc);
// Always sets now (with TIME_OFFSET) and next = now + 1 s; copies the
// parts asked for, each under its own lock.
void ct_update2(connectorthread_t *ct, int parts);
void ct_update(connectorthread_t *ct);
void connectorthread_free(connectorthread_t *ct);

// ---- release ----------------------------------------------------------------

// Frees the reloadable parts (everything 0, before each reload) or the
// whole content (everything 1, from connector_free).
void connector_clear(connector_t *c, int everything);
// Calls the driver record's shutdown and closes a loaded driver library.
// The signature lets it serve as an array walker; arg is not used.
void connector_unload_plugins(void *c, void *arg);
// Releases a connector (null ignored).
void connector_free(void *c);
// Shutdown, after every connector thread has ended: releases all children,
// dummy children, routing lists, merge trees, listening sockets, TLS
// contexts, childlocks, the name tree and refno_lock.
void connectors_clear(void);
protodriver_t *protodriver_create(void);
void protodriver_free(protodriver_t *pd);
connectorinfo_t *connectorinfo_create(connectorchild_t *cc);
void connectorinfo_free(connectorinfo_t *info);
void replace_destroy(void *replace);
// Extracts and destroys every entry.
void connector_clear_replacements(list_t *list);
void proxy_clear(proxyconfig_t *p);

// ---- log levels ---------------------------------------------------------------

// Written by the loader; read by every log call about the connector.
void connector_set_loglevels(connector_t *c, int loglevel, int dlr_loglevel);
// The connector's level (1 for null), with the report level when asked.
int connector_get_loglevels(connector_t *c, int *dlr_loglevel);
// 1 when a line with these flags is to be written: facility 0x60 against the
// report level, others against the log level (null passes).
int connector_logcheck(void *c, int flags);
int connectorchild_logcheck(void *cc, int flags);

// Rotation settings of the connector's own log file (null for null).
static inline rotate_params_t *connector_rp(const connector_t *c) {
    return c != NULL ? c->rotate_params : NULL;
}
static inline rotate_params_t *connectorchild_rp(const connectorchild_t *cc) {
    return cc != NULL ? connector_rp(cc->connector) : NULL;
}
// Lines about a child or a connector pass that object's level check; with
// no object they pass the general level (a null object's check would pass
// every level).
#define CCLOG(cc, level, ...)                                                                \
    xlog_cb((cc) != NULL ? connectorchild_logcheck : NULL, (cc), connectorchild_rp(cc), (level), \
            __VA_ARGS__)
#define CLOG(c, level, ...) \
    xlog_cb((c) != NULL ? connector_logcheck : NULL, (c), connector_rp(c), (level), __VA_ARGS__)
// Whether CCLOG and CLOG would write a line with these flags: lines that
// carry text from outside make it safe (log_safe) only when they do.
#define CCLOG_ON(cc, level) ((cc) != NULL ? connectorchild_logcheck((cc), (level)) : xlog_enabled(level))
#define CLOG_ON(c, level) ((c) != NULL ? connector_logcheck((c), (level)) : xlog_enabled(level))

// ---- states -----------------------------------------------------------------

int cc_getstate(connectorchild_t *cc);
int cc_getreaderstate(connectorchild_t *cc);
int cc_getbindtype(connectorchild_t *cc);
int cc_getflags(connectorchild_t *cc);
// The child's proxy state (proxy_state_t), under threadlock; 0 for null.
int cc_getproxystate(connectorchild_t *cc);
void cc_setproxystate(connectorchild_t *cc, int state);
// True for the state of a thread that is starting or running (neither
// NULL nor DEAD).
static inline int thread_state_running(int state) {
    return state != OQATHREADSTATE_NULL && state != OQATHREADSTATE_DEAD;
}
// Sets the state; *notify (when given) becomes 1 for any change except
// NULL -> IDLE.  IDLE, ERROR and DEAD clear the bounce bit.
void cc_setstate2(connectorchild_t *cc, int state, int *notify);
// cc_setstate2, then reports a change to the state notifiers.
void cc_setstate(connectorchild_t *cc, int state);
void cc_setreaderstate(connectorchild_t *cc, int state);
void cc_setbindtype(connectorchild_t *cc, int bindtype);
int connector_state_bound_or_connected(int state);
int connector_isconnected(connectorchild_t *cc);
int cc_isidle(connectorchild_t *cc);
// IDLE unless already idle (ERROR and DEAD are kept).
void cc_setidle(connectorchild_t *cc);
int ct_should_connect(const connectorthread_t *ct);

// Counters of connector_thread_getstate: one per child state value.
typedef struct cc_statecount_t {
    int total;
    int state[OQATHREADSTATE_LAST];
} cc_statecount_t;
void connector_thread_getstate(connectorchild_t *cc, cc_statecount_t *counters);
// Aggregated state: 8 any BOUND, else 1 any CONNECTED, else 2 all IDLE,
// else 3 all ERROR, else 4 (also without children and for null); + 0x10 on
// hold; forced closed: IDLE becomes 4, + 0x1000.
int connector_getstate(connector_t *c);

// ---- flags and signals ------------------------------------------------------

// ORs the bits; 0x8 aborts the connection; with a state machine 0x400
// raises TERMINATE, else 0x4 or 0x10 UNBIND.  The event's result or 0.
int cc_setflags(connectorchild_t *cc, int bits);
// Returns the word before the change.
int cc_clearflags(connectorchild_t *cc, int bits);
// Shuts the session's socket down (how: SHUT_RD wakes a thread blocked in
// a read and leaves the peer unaware; SHUT_RDWR also ends a blocked write
// and the connection).  The stream stays the child's.
void cc_shut_down_stream(connectorchild_t *cc, int how);
// Ends a connection whose client may still be writing to it (a kept-alive
// HTTP connection the server ends): the end is said first (the sending side
// shut down) and what the client sends is read away until it closes too or
// a second has passed, so a request that crosses the end is not answered
// with a reset.  The caller then closes the stream as always.
void cc_end_without_reset(connectorchild_t *cc);
// Marks a request read on the session as owing its answer (CCF_ANSWER_OWED)
// unless the session was told to close, abort or end before: 1 when marked
// (the request may be processed; clear the mark once answered), 0 when it
// must not be processed (the session answers that it is closing, where its
// protocol can, and ends).
int cc_owe_answer(connectorchild_t *cc);
// A close of every session that has waited long enough: aborts the
// connection (0x8) and shuts its socket down, so that no read or write
// holds the session any longer, unless it owes an answer, which it is then
// left to write before it closes (0x10).  1 when the session was left to
// answer, 0 when aborted.
int cc_abort_unless_answering(connectorchild_t *cc);
// One word, read without a lock: the words are changed atomically (under
// flaglock, so that connector_get_all_flags sees the three at one time).
int connector_getflags(connector_t *c, int index);
void connector_setflags(connector_t *c, int index, int bits);
void connector_clearflags(connector_t *c, int index, int bits);
// All three words under one hold; a null connector writes only word 0.
void connector_get_all_flags(connector_t *c, int flags[3]);
int connector_shouldterminate(connectorchild_t *cc);
int ct_is_terminating(const connectorthread_t *ct);
// ct_is_terminating for the passes of a session's threads: the socket
// itself is looked at only when 20 ms of the pass's clock (ct->now) have
// gone since it was last found open.
int ct_is_terminating_lazy(connectorthread_t *ct);
// 1 for a null child or when the child's stream is closed.
int cc_socket_closed(connectorchild_t *cc);
// Passes the event to the state machine (1) or, counting the wake-up,
// signals the child's condition (0).
int cc_wakeup(connectorchild_t *cc, int event);
// cc_wakeup for an applied answer that left `outstanding` operations
// outstanding: skipped while the session waits for nothing an answer
// could bring (answers_unwatched), or for a window with more room than
// this answer leaves (answers_wake_under).
int cc_wakeup_for_answer(connectorchild_t *cc, int outstanding);
// Waits on the child's condition until the snapshot's next wake (at most
// 1 s), unless the child was woken since the snapshot was refreshed.
void ct_waitfornext(connectorthread_t *ct);
void connector_wakeup(connector_t *c, int event);
void cc_signalone(connectorchild_t *cc, void *unused);
void cc_signalreader(connectorchild_t *cc);
int cc_bounce(connectorchild_t *cc);
// Ends the child's session once every reply queued so far has gone out on
// the wire: the way every protocol's refused log-in (or any answer that must
// be the last) ends a session, so the peer reads the refusal before the
// close instead of a broken connection.  Called on the thread that reads the
// session, before or after it queues that answer within the same read: the
// reader (or the state machine) only lets the session go once the writer has
// written the replies.  A connection that breaks meanwhile ends as usual.
void cc_close_after_replies(connectorchild_t *cc);

// ---- options ------------------------------------------------------------------

const char *connector_option_get2(connector_t *c, int key, int *len);
const char *connector_option_get(connector_t *c, int key);
const char *connector_option_getnonnull(connector_t *c, int key);
int connector_option_getint(connector_t *c, int key, int def);
void connector_option_add(connector_t *c, int key, const char *value);
void connector_option_addint(connector_t *c, int key, int value);
void connector_option_delete(connector_t *c, int key);
const char *connector_foption_get2(connector_t *c, int key, int *len);
const char *connector_foption_get(connector_t *c, int key);
const char *connector_foption_getnonnull(connector_t *c, int key);
int connector_foption_getint(connector_t *c, int key, int def);
void connector_foption_add(connector_t *c, int key, const char *value);
void connector_foption_addint(connector_t *c, int key, int value);
void connector_foption_delete(connector_t *c, int key);
// The message's option, else the default holder's.
const char *connector_qeoption_get2(connector_t *c, const QE *qe, int key, int *len);
const char *connector_qeoption_get(connector_t *c, const QE *qe, int key);
// Forced, else the message's, else the default.
const char *connector_fqeoption_get2(connector_t *c, const QE *qe, int key, int *len);
const char *connector_fqeoption_get(connector_t *c, const QE *qe, int key);
int connector_fqeoption_getint(connector_t *c, const QE *qe, int key, int def);

// ---- users ----------------------------------------------------------------------

// Empties name; for an incoming connector copies the bound user's name.
void connector_get_username(connectorchild_t *cc, vbuf_t *name);
void connector_set_username(connectorchild_t *cc, const char *name);
// The same with userlock already held by the caller.
void connector_set_username_locked(connectorchild_t *cc, const char *name);
void connector_set_au(connectorchild_t *cc, accessuser_t *au);
// Unbinds the user, releases it and clears the name.
void connector_logout(connectorchild_t *cc);
// Permission presets and bits of a user (accessuser_t.perms), which the
// front doors ask about.
#define AU_PERM_GUEST 3
#define AU_PERM_USER 39
#define AU_PERM_ADMIN 0xBFFFF
#define AU_PERM_INTERNAL 0xFFFFF
#define AU_PERM_PHONEBOOKS 0x10
#define AU_PERM_SEE_ALL 0x40
#define AU_PERM_REFRESH 0x80
#define AU_PERM_HOLD 0x100
#define AU_PERM_DBREQUEST 0x200
#define AU_PERM_XUSERNAME 0x400
#define AU_PERM_QPRIORITY 0x800
#define AU_PERM_FORCECLOSE 0x1000
#define AU_PERM_MOVE 0x2000
#define AU_PERM_RESCHEDULE_ANY 0x10000
#define AU_PERM_DELETE_ANY 0x20000
#define AU_PERM_IMPERSONATE 0x40000
#define AU_PERM_HTTP_ROUTE 0x80000
// 1 when the child's user has every bit of permissions, else 0.
int connector_havepermission(connectorchild_t *cc, int permissions);
int connector_uses_xauth(const connector_t *c);
void cc_clear_error(connectorchild_t *cc);
// Takes the message's send lock.  A thread holds at most one send lock at
// a time; it is released with qe_unlock (engine/connectorresponse.h).
void qe_lock(QE *qe);
// Takes the send lock only when it is free: 1 when taken, else 0.
int qe_trylock(QE *qe);
// Releases the send lock and nothing more (qe_unlock also runs what waits
// for the release).
void qe_lock_release(QE *qe);
// 1 when the calling thread holds the message's send lock.
int qe_lock_held(const QE *qe);
// The message whose send lock the calling thread holds, or null.
QE *qe_lock_current(void);

// ---- sessions by IP ---------------------------------------------------------------

// Records live until the connector is freed; a count is read or written
// only under the connector's sessions_lock.
// The bound user's record, or null (also when no user is bound).
zavuser_sessions_t *zavuser_sessions_lookup(connectorchild_t *cc);
// The count of that IP in a record; null for a null IP.  The caller holds
// the connector's sessions_lock.
zavuser_ips_t *zavuser_ips_lookup(zavuser_sessions_t *record, const char *ip);
// The count of the child's user and remote IP, made when missing and asked.
zavuser_ips_t *zavuser_ips_lookup_or_create(connectorchild_t *cc, int create);
void cc_add_session(connectorchild_t *cc);
// Decrements an existing count; never creates one and never goes below 0.
void cc_remove_session(connectorchild_t *cc);
// Appends to list (whose policy frees heap strings) a copy of every other
// IP of the child's user with a count above 0.
void cc_get_other_ips(connectorchild_t *cc, pbuf_t *list);
void zavuser_sessions_free(zavuser_sessions_t *record);
void connector_sessions_free(connector_t *c);

// ---- instances in use ---------------------------------------------------------------

void connector_registerinstance(connector_t *c);
void connector_unregisterinstance(connector_t *c);
void cc_register_instance(connectorchild_t *cc);
int cc_unregister_instance(connectorchild_t *cc);
void connector_instances_inuse(connector_t *c, int *inuse, int *peak);

// ---- total queue size guard -------------------------------------------------------

void connector_totalqueuesize_init(void);
void connector_totalqueuesize_clear(void);
// MAXTOTALQUEUESIZE and MAXTOTALQUEUESIZE_SOFT (-1: none), set at every
// refresh.
void connector_set_totalqueuesize_limits(int hard, int soft);
// 1 to refuse a new message, 0 to accept it (after a 100 ms pause above
// the soft limit).  The snapshot, when given, supplies flag word 0 and now.
int connectors_totalqueuesizeexceeded(connector_t *c, const connectorthread_t *ct);
// A reader that answers the requests of a round together takes the soft
// limit's pauses of the round as one, at its end, while it still holds
// the answers: after connectors_defer_pause(1) a message over the soft
// limit is accepted at once, and connectors_defer_pause(0) sleeps until
// 100 ms after the last such message.  Each of them is still answered 100
// ms late at least, and what the peer sent behind it (the answers to what
// was sent on the connection) is read meanwhile, not 100 ms per message.
void connectors_defer_pause(int on);

// ---- records of the operation pipeline --------------------------------------------

// A zeroed PDU with empty buffers; null when memory runs out.
qepdu_t *qepdu_create(void);
// Frees the header copy, the buffers and the record (null ignored).
void qepdu_free(qepdu_t *pdu);
// Frees an outstanding operation with its PDU (null ignored).
void opsent_free(opsent_t *op);

// ---- activity clock ------------------------------------------------------------------

// The child's last-operation second (lastop), which the writer, the reader
// and the drivers all set; 0 for a null child.
time_t cc_getlastop(const connectorchild_t *cc);
void cc_setlastop(connectorchild_t *cc, time_t secs);

#ifdef __cplusplus
}

// The child's label in log lines, its nameno "(name,instance)"; for a null
// child the text given as none ("" unless a caller logs a marker instead).
inline const char *cc_nameno(const connectorchild_t *cc, const char *none = "") {
    return cc != nullptr ? cc->nameno : none;
}
// A connector's name in log lines and keys; "" for a null connector or
// one without a name (connector_name gives null for those).
inline const char *connector_name_or_empty(const connector_t *c) {
    return c != nullptr && c->name != nullptr ? c->name : "";
}
// The name of the child's connector, as connector_name_or_empty.
inline const char *cc_connector_name(const connectorchild_t *cc) {
    return connector_name_or_empty(cc != nullptr ? cc->connector : nullptr);
}
// Whether the child's connector takes sessions from clients (TYPE=INCOMING).
inline bool cc_is_incoming(const connectorchild_t *cc) {
    return cc != nullptr && cc->connector != nullptr && cc->connector->type == CONNECTOR_TYPE_INCOMING;
}
// One flag word of the child's connector (connector_getflags); 0 without one.
inline int cc_connector_flags(const connectorchild_t *cc, int word) {
    return cc != nullptr ? connector_getflags(cc->connector, word) : 0;
}
#endif
