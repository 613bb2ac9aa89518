// Conversion of a message for sending, and the two rewrites of received
// text.
//
// A queued message leaves as one or more protocol PDUs: connector_send asks
// the plugins' before_send hook, cuts the message into PDUs
// (connector_split) and hands each to the driver's send slot under the
// message's send lock.  The cut fits the connector's MESSAGELENGTH
// (septets for GSM text, octets for 8-bit and UCS-2 text, less the header)
// and never splits a GSM escape (0x1B and the byte after it, paired from the
// start of the part), a UTF-16 surrogate pair or a CIMD2 escape ("_" and two
// characters); no part is shorter than one byte.  A message of several
// parts gets one concatenation reference from a process-wide 8-bit counter
// (under refno_lock).  At most LONGMESSAGE parts are made: LONGMODE
// TRUNCATE sends what fits (connector log TRUNCATE), REJECT refuses with 18.
//
// On the way in the gate (connectorintake.h) applies keyword parsing with
// the connector's PARSEMESSAGE expression and automatic WAP push of texts
// holding a web address (AUTOWAPPUSH_IN).
//
// Mail parsing and the building of a WAP push are services of the web
// layer (web/mime, web/wap), which fills connectorsend_hooks() at start-up.

// Thread-safety: connector_send runs on the writer thread of a session and
// holds the message's send lock while the driver takes all PDUs.
#pragma once

#include <stdint.h>

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/qe.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results of the cut (ZRP result-code space).
#define SPLIT_RC_EMPTY ZRP_RC_INVALID_MESSAGE
#define SPLIT_RC_BAD_HEADER ZRP_RC_INVALID_UDH
#define SPLIT_RC_TOO_LONG ZRP_RC_TOO_LONG

typedef struct connectorsend_hooks_t {
    // A mail text (header, a line feed, body) parsed: its body appended to
    // body, its character code (0: the mail names none) into *charset; 0 on
    // success, -1 when the mail cannot be parsed.
    int (*mime_body)(const char *text, int len, int limit, vbuf_t *body, int *charset);
    // Appends to out a Service Indication push (WBXML behind a WSP push
    // header of content type 46) for url and description in charcode, with
    // id as the push id; 0 on success.
    int (*wap_push_si)(const char *url, const char *description, int charcode, int64_t id, vbuf_t *out);
} connectorsend_hooks_t;

connectorsend_hooks_t *connectorsend_hooks(void);

// Hands the message's PDUs to the driver.  0 when every PDU was handed
// over, else the first failure with the explaining event in *event.  After
// the before_send plugins and the cut, and before the first PDU, what the
// message costs for that many PDUs is covered (access_charge_before_send
// of the charging hooks); a message refused for credit is flagged
// QE_FLAG_NO_CREDIT and the retry decision ends it.
int connector_send(connectorthread_t *ct, QE *qe, int *event, vbuf_t *errtext);
// Appends the message's PDUs (qepdu_t) to pdus and sets NPDUS.  0 or a
// result code; *event (may be null) explains a refusal.
int connector_split(connectorchild_t *cc, pbuf_t *pdus, QE *qe, int *event);
// The number of PDUs qe's text takes at the standard length (160 septets,
// 140 octets, less its user data header), as a split on a connector of that
// length makes them: what the final charge of the message will count.
// Text that cannot go out in the GSM alphabet (UTF-8 beyond ISO-8859-1) is
// counted as UCS-2.  A message of another type than a text, numeric or
// binary SMS (an MMS, a mail, a push, a report) counts 1.  No side
// effects; at least 1, at most 255.
int connector_count_pdus(const QE *qe);
// The text to send into out, its code into *charcode, the message flags of
// the text into *msgflags.  0, or 11 when a mail cannot be parsed.
int cc_get_message_body_to_send(connectorchild_t *cc, QE *qe, int msgtype, vbuf_t *out, int *charcode,
                                int *msgflags);
int connector_disabled_downgrade(connector_t *c, int charcode, const udh_t *udh);
int connector_disabled_upgrade(connector_t *c, int original_charcode, uint32_t allowed);

// The current value of the concatenation reference counter (tests).
int connector_refno_peek(void);
void connector_refno_set(int value);

// Rewrites on reception.
void connector_parse_message(connectorchild_t *cc, QE *qe);
void connector_autowap(connectorchild_t *cc, QE *qe);

// Priority and protocol id to send.
int connector_getpriovalue(connectorchild_t *cc, QE *qe, int low, int high);
int connector_getprotocolid(connector_t *c, QE *qe, int def);
// The same as text (null when there is none); its length in *len.
const char *connector_getprotocolid_string(connector_t *c, QE *qe, int *len);

#ifdef __cplusplus
}
#endif
