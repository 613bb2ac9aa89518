// The MMS record and the binary MMS encapsulation (MM1 and EAIF bodies).
//
// mms_t is the in-memory form of one MMS or MMS protocol message.  The
// binary PDU is read by mms_decode into a record and into options of the
// queue entry that carries the message (MSGTYPE 7, MSGSUBTYPE the message
// type, SUBJECT, VP, DELTIME, SENDERTS, STATUS, DLR, PRIORITY, raw header
// fields as HEADER options and the multipart body as MESSAGE), and
// mms_encode writes a queue entry back as a PDU of its MSGSUBTYPE.  A
// stored queue entry gets its record again from mms_createfromqe.  The
// multipart body has its own reader (mms_parse_binarybody) and writers
// (mms_append_part, mms_append_contenttype).
//
// Callers: the incoming MMS interface (decodes posts, encodes replies),
// the outgoing MMS connector (encodes requests, decodes replies), the MM7,
// PAP and XML readers (create records and use the setters), the SMTP
// client and server, the ZRP intake and the connector engine.
//
// Ownership: a record belongs to the queue entry whose `mms` field holds
// it and is freed with it (qe_free0 calls mms_destroy); mms_decode returns
// a record the caller owns until it stores it there.  `qe` inside the
// record is a borrowed back-reference.
//
// Input is any peer's bytes: every reader is bounded by the end of the
// value that encloses it (the PDU, a Value-length, a part's header
// length), a uintvar takes at most five octets and a Long-integer at most
// eight, so that no PDU is read outside its buffer.  A value that runs
// past its end fails the decode with X-Mms-Response-Status 131 (format
// corrupt); a multipart body whose lengths do not fit keeps the parts read
// before and reports -1.
//
// Thread-safety: no state of its own; the tables are constant.  A record is
// used by the thread that holds its queue entry.
#pragma once

#include <stdint.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "model/qe.h"
#include "web/mime.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorchild_t connectorchild_t;

// X-Mms-Message-Type octets.
#define MMS_M_SEND_REQ 128
#define MMS_M_SEND_CONF 129
#define MMS_M_NOTIFICATION_IND 130
#define MMS_M_NOTIFYRESP_IND 131
#define MMS_M_RETRIEVE_CONF 132
#define MMS_M_ACKNOWLEDGE_IND 133
#define MMS_M_DELIVERY_IND 134

// Header field codes (the octet on the wire is code | 0x80).
#define MMS_FN_BCC 1
#define MMS_FN_CC 2
#define MMS_FN_CONTENT_LOCATION 3
#define MMS_FN_CONTENT_TYPE 4
#define MMS_FN_DATE 5
#define MMS_FN_DELIVERY_REPORT 6
#define MMS_FN_DELIVERY_TIME 7
#define MMS_FN_EXPIRY 8
#define MMS_FN_FROM 9
#define MMS_FN_MESSAGE_CLASS 10
#define MMS_FN_MESSAGE_ID 11
#define MMS_FN_MESSAGE_TYPE 12
#define MMS_FN_MMS_VERSION 13
#define MMS_FN_MESSAGE_SIZE 14
#define MMS_FN_PRIORITY 15
#define MMS_FN_READ_REPLY 16
#define MMS_FN_REPORT_ALLOWED 17
#define MMS_FN_RESPONSE_STATUS 18
#define MMS_FN_RESPONSE_TEXT 19
#define MMS_FN_SENDER_VISIBILITY 20
#define MMS_FN_STATUS 21
#define MMS_FN_SUBJECT 22
#define MMS_FN_TO 23
#define MMS_FN_TRANSACTION_ID 24

// X-Mms-Response-Status values the decoder reports.
#define MMS_RESPSTATUS_OK 128
#define MMS_RESPSTATUS_UNSPECIFIED 129
#define MMS_RESPSTATUS_FORMAT_CORRUPT 131

// Entries of mms_wellknown_media (media numbers 0x00 .. 0x36).
#define MMS_WELLKNOWN_MEDIA 55

typedef struct mms_t {
    int dlr;               // 1 yes, 0 no, -1 not set
    int messageclass;      // 128 personal .. 131 auto; 0 none
    int messagetype;       // MMS_M_*; 0 none
    int transporttype;
    int mmsversion;        // major in bits 4-6, minor in bits 0-3, high bit set
    int priority;          // 128 low, 129 normal, 130 high
    int readreply;         // 1 yes, 0 no, -1 not set
    int reportallowed;     // 1 yes, 0 no
    int respstatus;        // -1 not set
    int sendervisibility;  // 128 hide, 129 show, -1 not set
    int status;            // X-Mms-Status octet, -1 not set
    time_t date;           // -1 not set
    long messagesize;      // -1 not set
    char *contentlocation; // owned strings, null when not set
    char *from;
    char *messageid;
    char *resptext;
    char *transactionid;
    char *expirydate;
    pbuf_t *to;            // char* entries, owned by the list
    pbuf_t *cc;
    pbuf_t *bcc;
    mimepart_t *body;      // owned; body->body holds the binary body,
                           // body->parts its parts once parsed
    QE *qe;                // borrowed
    int papmajor;
    int papminor;
    char *pushid;
    char *replacepushid;
} mms_t;

extern const char *const mms_wellknown_media[MMS_WELLKNOWN_MEDIA];

// ---- record ---------------------------------------------------------------

// Null when the heap is exhausted.
mms_t *mms_create(void);
// Frees the record with its body, strings and lists; null is ignored.
void mms_destroy(mms_t *message);
// Appends a copy of the first length octets of ptr to a recipient list.
void mms_add_name(pbuf_t *list, const char *ptr, int length);
// Set the record's value and mirror it in the record's queue entry (when
// it has one): PRIORITY, or a HEADER option with the field.
void mms_setpriority(mms_t *mms, int b);
void mms_setreadreply(mms_t *mms, int b);
void mms_setmessageclass(mms_t *mms, int b);

// Log name of a field code ("UNKNOWN" for others), the message type's name
// (null for others).
const char *mms_getfield(int code);
const char *mms_getmessagetypename(int type);

// ---- decoding ---------------------------------------------------------------

// Decodes the PDU buf/len for qe (may be null).  Returns a new record with
// qe as its queue entry (not stored in qe->mms: the caller does that), or
// null.  *status (may be null) becomes 128 on success, else 129
// (unspecified) or 131 (format corrupt); on failure a text is appended to
// statustext (may be null).
mms_t *mms_decode(QE *qe, const char *buf, int len, int *status, vbuf_t *statustext);
// Fills an existing record; 0 or -1.
int mm1_decodeto(mms_t *mms, QE *qe, const char *buf, int len, int *status, vbuf_t *statustext);
// Reads one Time value at buf, which ends before end: an absolute time, or
// a relative one with the current time added, into *lvalue (a token other
// than absolute or relative leaves it alone).  Returns the octets the
// value occupies, or -1 when it runs past end.
int mms_decode_time(const unsigned char *buf, const unsigned char *end, time_t *lvalue);
// Splits the record's binary body (body->body) into body->parts.  0, or -1
// when the body is corrupt (the parts read before the fault stay) or
// there is none.
int mms_parse_binarybody(mms_t *mms);
// Makes sure qe has a record with a parsed body and the fields of its
// stored header fields; returns it (null for a null qe or no memory).
mms_t *mms_createfromqe(QE *qe);

// ---- encoding ---------------------------------------------------------------

// Appends the PDU of qe (type MSGSUBTYPE, default 128) to vbuf.  cc may be
// null.  *transactiontag (when not null) gets the HEADER option (owned by
// qe) that held the Transaction-ID written, or null when one was made from
// the entry's id.  sourceaddr and destaddr may be null or empty.  Returns 0.
int mms_encode(vbuf_t *vbuf, connectorchild_t *cc, QE *qe, zrp_option_t **transactiontag,
               const vbuf_t *sourceaddr, const vbuf_t *destaddr);
// Appends one header field; ptr is the text, value a number or the text's
// length (-1: up to the NUL).
void mms_encode_tag(vbuf_t *vbuf, int tag, const char *ptr, long value);
// Empties vbuf and writes the start of a PDU (type -1 means 128); null
// transaction or version fields are made up.
void mms_init(vbuf_t *vbuf, int messagetype, const char *transaction, int transactionlen,
              const char *version, int versionlen);
// One part of a multipart body; contentid and contenttype may be null.
void mms_append_part(vbuf_t *vbuf, const char *body, int bodylength, const char *contentid,
                     const char *contenttype);
// A Content-Type field; related and start may be null.
void mms_append_contenttype(vbuf_t *vbuf, const char *contenttype, const char *related, const char *start);
// A From or To field for an address of a known type (len < 0: strlen).
void mms_append_sourceaddr(vbuf_t *vbuf, const char *addr, int len, int type);
void mms_append_destaddr(vbuf_t *vbuf, const char *addr, int len, int type);

// ---- addresses --------------------------------------------------------------

// The address type (zrp_addrtype_t) of name and, in *len, the length of
// the address without its type suffix.  Either out may be null.
void mms_getaddrtype(const char *name, int *addrtype, int *len);
// Strips the suffixes of SOURCEADDR and DESTADDR, storing their types in
// SOURCEADDRTYPE and DESTADDRTYPE.
void mms_fixaddresstypes(connectorchild_t *cc, QE *qe);

// ---- rendering --------------------------------------------------------------

// The PDU-log form of the holder's live options, appended to vbuf.
void mms_pdudump_oh(connectorchild_t *cc, const zrp_oh_t *oh, vbuf_t *vbuf);
// The record's header fields on standard output (debugging).
void mms_dump(const mms_t *message, int level);

#ifdef __cplusplus
}
#endif
