// CIMD2 messages: SUBMIT_MESSAGE, DELIVER_MESSAGE and DELIVER_STATUS_REPORT
// built from a message part the engine hands the send slot (with status
// enquiries and cancellations that travel as messages), and received
// messages and status reports turned into queue entries and matched
// receipts.
//
// A CIMD2 message is identified by its destination and a service-centre
// time stamp (SCTS, YYMMDDhhmmss in local time).  As message centre the
// gateway hands one out per accepted SUBMIT_MESSAGE, unique per
// destination (a second message to the same destination in the same
// second gets the next free second), and keeps it as the message's
// MESSAGEIDIN; the status report for the message carries it back.  As
// client the SCTS of the centre's SUBMIT_MESSAGE_RESP is the message's
// reference for the receipt match, and the SCTS of a DELIVER_MESSAGE is
// kept as MESSAGEIDIN.
//
// Text.  GSM text (character code 1) travels as USERDATA in the CIMD2
// character set (cimd2_gsm_to_text), so no byte of it can break a frame;
// 8-bit and UCS-2 text as USERDATABINARY in hexadecimal; other text as
// USERDATA byte for byte with TABs made spaces, or as USERDATABINARY when
// it holds a byte that would still break the frame.  Received USERDATA of
// a GSM message is read back from the CIMD2 character set.
//
// Thread-safety: builders run on the child's instance thread with the
// message locked by the engine; the receiving paths on the reader thread.
// Nothing here keeps state between calls but the SCTS table (store/scts).
#pragma once

#include "drivers/cimd2_session.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results of the send slot besides 0 and the push's.
#define CIMD2_SEND_REFUSED 11     // empty with REJECT_EMPTY, or nothing to send
#define CIMD2_SEND_BAD_ADDRESS 9  // an address holds a byte that would break the frame

// ---- outgoing ----------------------------------------------------------------------

// The send slot: the builder for the message's SMSCOP and MSGTYPE, pushed
// with the part.  0, a builder's refusal, or the push result.
int cimd2_send(connectorthread_t *ct, qepdu_t *pdu);
// The builder for a message part.
cimd2_build_op_t cimd2_select_send_op(connectorchild_t *cc, QE *qe, int *code);
int cimd2_build_submit(connectorthread_t *ct, cimd2_build_arg_t *arg);
int cimd2_build_deliver(connectorthread_t *ct, cimd2_build_arg_t *arg);
int cimd2_build_deliver_dlr(connectorthread_t *ct, cimd2_build_arg_t *arg);
int cimd2_build_enquire(connectorthread_t *ct, cimd2_build_arg_t *arg);
int cimd2_build_cancel_message(connectorthread_t *ct, cimd2_build_arg_t *arg);
// With REJECT_EMPTY, 11 for a part with neither text nor header.
int cimd2_reject_if_empty(connectorthread_t *ct, cimd2_build_arg_t *arg);
// The part's source into ORIGADDRALPHANUM (outgoing source TON 5) or
// ORIGADDR.
void cimd2_set_sourceaddr(connectorthread_t *ct, cimd2_build_arg_t *arg);
// The part's text into USERDATA or USERDATABINARY, and DCS.
void cimd2_set_userdata(connectorthread_t *ct, cimd2_build_arg_t *arg);

// ---- incoming ----------------------------------------------------------------------

// A received SUBMIT_MESSAGE (isdelivery 0) or DELIVER_MESSAGE (1) on a
// bound session: resp->qe is the new message, or the response carries the
// refusal.
void cimd2_handle_submit(connectorthread_t *ct, cimd2_op_t *op, cimd2_resp_t *resp, int isdelivery);
// A received DELIVER_STATUS_REPORT: matched to its pending report by the
// SCTS.  1 when a report was found; 2 when it was held (answers written
// before it are still in flight on the connector): it is answered once it
// was matched, not by the caller.
int cimd2_handle_dlr(connectorthread_t *ct, cimd2_op_t *op);
// The SCTS handed out for a message to dest accepted at now (unique per
// destination), appended to out; the time it stands for.
time_t cimd2_next_scts(connectorchild_t *cc, const char *dest, time_t now, vbuf_t *out);

#ifdef __cplusplus
}
#endif
