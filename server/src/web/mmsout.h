// The outgoing MMS connector: messages go to an MMS relay or a push proxy
// gateway as one HTTP POST each, in the dialect of the connector's
// protocol (MM1 and EAIF binary MMS, MM7 SOAP, PAP and CMGPAP push).
//
// This module holds the pieces around the request: text and e-mail
// messages turned into binary MMS bodies (mms_convertfrom_normal,
// mms_encodebody, appendmmspart), the readers of the relay's MM7 and PAP
// replies, and the outcome codes that count as accepted.
//
// Outcome codes: the HTTP status of the reply; for MM7 and PAP replies the
// status code of the reply document; for an MM1 m-send-conf the negated
// X-Mms-Response-Status (-128 is Ok); a negative transport error when no
// reply was read; 0 when the message could not be prepared.  A reply
// document that carries no status code of its own is never read as
// accepted: an MM7 reply without one gives 2007, a PAP reply without one
// 2000.
//
// No state of its own; each instance thread works on its own queue entry.
#pragma once

#include "base/pbuf.h"
#include "base/url.h"
#include "base/vbuf.h"
#include "model/qe.h"
#include "engine/connector.h"
#include "web/mime.h"

#ifdef __cplusplus
extern "C" {
#endif

// The instance loop of an outgoing MMS connector.
int mms_serve(connectorthread_t *ct);
// Installs mms_serve in the engine.
void mmsout_install(void);

// Sends one message to url (null: the connector's address) over the
// instance's connection and reads the reply: 0 when the peer accepted it,
// else -1.  *status gets the outcome code; *forceclose is set when the
// connection must be closed afterwards (HTTP/1.0, a report's own URL, a
// reply that asks for it, a broken exchange).  The peer's id becomes
// SMSCID and links the pending delivery report.
int mms_dosend(connectorchild_t *cc, QE *qe, url_t *url, int *forceclose, int *status);
// The mail in MESSAGE becomes a binary MMS body (mms_encodebody) and
// MSGTYPE 7; SOURCEADDR and DESTADDR lose their MMS type suffixes, which
// go to SOURCEADDRTYPE and DESTADDRTYPE (mms_fixaddresstypes).  1, or 0
// when the mail cannot be parsed.
int mms_convertfrom_email(connectorchild_t *cc, QE *qe);

// The PDU log line of an outgoing message: its addresses and raw MMS
// header fields, when the connector logs PDUs.
void mms_pdudump_out(connectorchild_t *cc, QE *qe, const char *source, const char *destination);

// 1 for the outcome codes that mean the peer accepted the message (200,
// 202, 204, 1000, 1001, -128), else 0.
int mms_outcome_accepted(int code);

// Reads an MM7 reply document: *status gets its MM7 status code (2007 when
// the document cannot be read or carries none), messageid (may be null)
// its MessageID and statustext (may be null) its StatusText, both emptied
// first.  0 when a status code was read, else -1.
int mms_decodesoapreply(const char *body, int len, int *status, vbuf_t *messageid, vbuf_t *statustext);
// Reads a PAP reply document: *status gets its PAP code (2000 when the
// document cannot be read or is no PAP response with a code); messageid
// (may be null) gets the peer's id, its push-id when present, else its
// message-id, and only for a code from 1000 to 1999.  0 when a code was
// read, else -1.
int mms_decodepapreply(const char *body, int len, int *status, vbuf_t *messageid);

// The text of MESSAGE becomes a binary MMS body with one part "text.txt"
// of type text/plain; the Content-Type and X-Mms-Transaction-Id fields are
// added as HEADER options and MSGTYPE becomes 7.  1.
int mms_convertfrom_normal(QE *qe);
// Stores the part tree as a binary MMS body: a HEADER option with the
// Content-Type field (multipart/related with the SMIL part as start when
// there is one, else multipart/mixed), and MESSAGE replaced by the part
// count and the parts.  Parts without a name are given one.
void mms_encodebody(pbuf_t *parts, QE *qe);
// Appends part (a leaf, or a multipart walked recursively) to body and
// counts the parts written in *count; *serial numbers the names made for
// nameless parts.
void appendmmspart(vbuf_t *body, mimepart_t *part, int *count, unsigned *serial);

#ifdef __cplusplus
}
#endif
