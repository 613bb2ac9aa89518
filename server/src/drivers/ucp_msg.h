// UCP/EMI messages: the send slot of a UCP connector, which turns one
// message part into the operation the connector's role and the message
// ask for (51 from a client, 52 from a message centre, 01, 03 or 30 when
// the message names them; notifications, deletes and inquiry answers are
// built by drivers/ucp_dlr and drivers/ucp_query), and received messages
// (01, 03, 30, 51, 52 and 57) turned into queue entries answered with the
// service-centre time stamp that names the message to the client.
//
// The extended services (XSER) carry, as type-length-value elements in
// hex, the user data header (01), the data coding scheme (02), a billing
// id (0C), the single-shot flag (0D) and anything from 0E up, which is
// kept whole and sent on unchanged.  An element whose length runs past the
// field is refused, never read past.
//
// An alphanumeric originator (OTOA 5039) travels as a count of useful
// semi-octets and the GSM 7-bit packed address in hex.
//
// Thread-safety: the builders run on the connector's instance thread with
// the entry locked by the engine; ucp_handle_submit on the session's
// reader thread.  Nothing here keeps state between records.
//
// Lifecycle: ucp_msg_install fills ucp_hooks() once at start-up, before
// any UCP connector is set up.
#pragma once

#include <time.h>

#include "drivers/ucp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results of the send slot and the builders (besides 0).
#define UCP_SEND_REFUSED 11    // empty message with REJECT_EMPTY
#define UCP_SEND_FAILED 13     // the record could not be handed to the connection

// ucp_addaddressinfo flags.
#define UCP_ADDR_SOURCETON 0x1  // resolve the source TON (alphanumeric OADC)
#define UCP_ADDR_AC 0x2         // set AC

// The not-given value of ucp_parsevp.
#define UCP_VP_NOT_GIVEN ((int)0x80000000)

// XSER element types.
#define UCP_XSER_UDH 0x01
#define UCP_XSER_DCS 0x02
#define UCP_XSER_BILLINGID 0x0C
#define UCP_XSER_SINGLESHOT 0x0D
#define UCP_XSER_EXTRA_FIRST 0x0E

// Fills receive_message and send of ucp_hooks().
void ucp_msg_install(void);

// ---- outgoing ----------------------------------------------------------------------

// The send slot: 0 sent (or queued for the window), UCP_SEND_REFUSED,
// UCP_SEND_FAILED.
int ucp_send(connectorthread_t *ct, qepdu_t *qepdu);
// Builders: fill op (a request) from the part; 0 or UCP_SEND_REFUSED.
int ucp_op_submit_short_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
int ucp_op_delivery_short_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
int ucp_op_call_input(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
int ucp_op_call_input_supp(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
int ucp_op_sms_msg_transfer(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
// ADC, OADC (and AC); returns the source TON used (-1 unresolved).
int ucp_addaddressinfo(ucp_op_t *op, connectorchild_t *cc, qepdu_t *qepdu, int addrton, int flags);
// An ISO-8859-1 address as the alphanumeric OADC form.
void ucp_append_alphanumeric(connectorchild_t *cc, vbuf_t *out, const char *addr);
void ucp_adddefdelivery(connectorthread_t *ct, ucp_op_t *op, QE *qe);
void ucp_addvp(connectorthread_t *ct, ucp_op_t *op, QE *qe);
// now + xsecs rounded up to whole minutes, local time, DDMMYYhhmm.
void ucp_calcvp(vbuf_t *out, time_t now, int xsecs);
// MT, NB and MSG; the message length.
int ucp_addmessage(ucp_op_t *op, qepdu_t *qepdu);
void ucp_xser_append(connectorthread_t *ct, vbuf_t *out, qepdu_t *qepdu);
// An element whose value is already hex text (hexlen digits).
void ucp_xser_add(vbuf_t *out, int type, const char *hextext, int hexlen);
// An element from bytes.
void ucp_xser_addhex(vbuf_t *out, int type, const void *bytes, int len);
// An XSER_EXTRA option (one whole element) appended in hex.
void ucp_xser_add_extra(const zrp_option_t *option, vbuf_t *out);

// ---- incoming ----------------------------------------------------------------------

// The receive_message entry (01, 03, 30, 51, 52, 57): resp->qe and the
// answer, or a NACK.
void ucp_handle_submit(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp);
// XSER and MSG of a received record into qe: 0 or -1.
int ucp_parse_xser_and_msg(connectorchild_t *cc, QE *qe, ucp_op_t *op);
// 0 or -1 (bad hex, an element running past the field, an unusable
// header).  *xser_charcode becomes 1 when a DCS element was given.
int ucp_xser_parse(connectorchild_t *cc, QE *qe, const char *hextext, int hexlen, int *xser_charcode);
// Seconds from now to a DDMMYYhhmm time (negative when past), or
// UCP_VP_NOT_GIVEN for a missing text or one not ten characters long.
int ucp_parsevp(connectorchild_t *cc, const char *text, time_t now);
// OTOA "1139" TON 1 NPI 1, "5039" TON 5 NPI 0, anything else TON 0 NPI 0.
void ucp_otoa2ton(const char *otoa, int *ton, int *npi);
// "1139", "5039" or null.
const char *ucp_ton2otoa(int ton);
// An alphanumeric OADC (count and packed hex) as ISO-8859-1 text into out
// (replaced); never unpacks more septets than the packed bytes hold.
void ucp_decode_alphanumeric(const char *oadc, int len, vbuf_t *out);

#ifdef __cplusplus
}
#endif
