// MM7 and PAP documents: the text the MMS interfaces send.
//
// Builds the MM7 SOAP requests (SubmitReq, DeliverReq) and replies
// (SubmitRsp, DeliverRsp), the PAP push message, result notification and
// response documents, packs requests into MIME multipart bodies, gives the
// MM7 and PAP status texts, turns an MMS into a MIME entity for mail, and
// applies the RFC 822 style MMS header fields of MIME-packed MMS bodies.
//
// Callers: the outgoing MMS connector (request writers), the incoming MMS
// interface (reply writers, header reader), the SMTP client (MIME entity).
//
// Every value that comes from a message, a peer or a setting is written
// escaped, in attributes as well as in element text, so that no value can
// add elements or attributes to a document; header values holding CR or LF
// are left out of MIME headers.  Documents are written in ASCII: a valid
// UTF-8 sequence becomes the character reference of its code point, any
// other byte from 0x80 up the reference of its ISO-8859-1 character;
// control characters that XML 1.0 cannot carry are dropped.
//
// No state of its own; any number of threads write at the same time, each
// on its own record and buffers.  The writers do not fail.
#pragma once

#include <time.h>

#include "base/vbuf.h"
#include "web/mms.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorchild_t connectorchild_t;

// Namespaces written into the documents.
#define MM7_SCHEMA_NS "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/"
#define MM7_DEFAULT_RELEASE "REL-5-MM7-1-2"
#define SOAP_ENVELOPE_NS "http://schemas.xmlsoap.org/soap/envelope/"
#define XSD_NS "http://www.w3.org/2001/XMLSchema"
#define XSI_NS "http://www.w3.org/2001/XMLSchema-instance"
#define WAPFORUM_DTD_LOCATION "http://www.wapforum.org/DTD/"

// Validity (seconds) from which an MM7 ExpiryDate is absolute.
#define MM7_ABSOLUTE_EXPIRY 1728000

// Base of the MIME boundaries of one document into boundary (emptied
// first): MIMEBOUNDARY, else "Mark.<pid>_<random>".
void mms_set_boundary(connectorchild_t *cc, vbuf_t *boundary);

// MM7 SubmitReq (DeliverReq with DEFAULT_SMSCOP 2): the outer MIME headers
// and extra HTTP headers into headers, the multipart body into body.
// subject, sourceaddr and destaddr may be null.
void mms_encodesoap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *body, mms_t *mms, const char *subject,
                    const vbuf_t *sourceaddr, const vbuf_t *destaddr);
// PAP push message (multipart) for MSGTYPE 7, result notification for
// MSGTYPE 5.  boundary may be null (then mms_set_boundary).
void mms_encodepap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *body, mms_t *mms, const char *boundary,
                   const vbuf_t *sourceaddr, const vbuf_t *destaddr);
// SubmitRsp (DeliverRsp when messagetype is 135); the texts may be null.
void mms_encodesoap_submitresp(connectorchild_t *cc, vbuf_t *vbuf, int messagetype, const char *transactionid,
                               const char *messageid, int status, const char *mm7version);
// PAP response of the reply type (145 push, 147 cancel, 149 result
// notification, 151 status query, 153 ccq, other badmessage).
void mms_encodepap_reply(connectorchild_t *cc, vbuf_t *vbuf, int replytype, int status, int major, int minor,
                         const char *pushid, const char *messageid);
// The status text replaces the content of text.
void mm7_getstatustext(int status, vbuf_t *text);
void pap_getstatustext(int status, vbuf_t *text);
// MIME headers, CRLF, multipart body of the MMS; boundary may be null.
void mms_encodemime(vbuf_t *vbuf, mms_t *mms, const char *boundary);
// Applies one MMS header field of a MIME-packed MMS.
void mms_decodeheader(const char *name, const char *value, mms_t *mms);
// An RFC 822 date ("Tue, 15 Nov 2022 08:12:31 GMT") in seconds since the
// epoch; 0 when unreadable (also an unknown month or zone).
time_t mm7_parsedate(const char *text);
void mms_setmessageclass_value(mms_t *mms, const char *name);
// Appends address, with "/TYPE=PLMN" unless it holds "/TYPE" or "@".
void mms_ensureaddrtype(vbuf_t *vbuf, const char *address);

// The connector's MM7 namespace (schema URI and release string).
void connector_append_mm7ns(connectorchild_t *cc, vbuf_t *vbuf);
// XML text or attribute value, escaped as described above (len < 0: strlen).
void mm7_append_xml(vbuf_t *vbuf, const char *text, int len);
// "YYYY-MM-DDThh:mm:ss" of t in UTC.
void mm7_append_time(vbuf_t *vbuf, time_t t);

#ifdef __cplusplus
}
#endif
