// OIS messages: SUBMITSM, EXTSUBMITSM and DELIVERSM built from a message
// part the engine hands the send slot, and received SUBMITSM and DELIVERSM
// turned into queue entries.
//
// Outgoing, ois_send chooses by the message's SMSCOP (default the
// connector's): 1 sends DELIVERSM on an incoming connector and SUBMITSM on
// an outgoing one, 2 EXTSUBMITSM; any other value is not sent (-1).  A part
// with neither text nor header is not sent (11).  SUBMITSM and EXTSUBMITSM
// carry header and text as raw bytes; DELIVERSM escapes them to 7-bit
// (ois_encode_message) and packs them into septets; its ADDITIONALINFO
// carries the reply path (0x01) and the header mark (0x02) as
// SUBMISSIONOPTIONS does.  A text that does not
// fit its one-byte length (over 255 bytes, or over 255 septets once
// escaped) is refused with 13, never sent cut.
//
// Incoming, ois_handle_submit makes the entry the session then hands to
// the intake: addresses with their TON and NPI, the coding, priority,
// protocol id, validity, reply path, report wish and the text with its
// header.
//
// Thread-safety: the builders run on the child's instance thread with the
// message locked by the engine; the incoming path on the reader thread.
// Nothing here keeps state between calls.
#pragma once

#include "drivers/ois_session.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results of the send slot besides 0 and -1.
#define OIS_SEND_EMPTY 11     // neither text nor header
#define OIS_SEND_TOO_LONG 13  // the text does not fit its length byte

// ---- outgoing ----------------------------------------------------------------------

// The send slot: 0 (the part is the pipeline's), OIS_SEND_EMPTY,
// OIS_SEND_TOO_LONG, -1 for an SMSCOP that is not sent, or the push result.
int ois_send(connectorthread_t *ct, qepdu_t *pdu);
int ois_op_submit_sm(connectorthread_t *ct, qepdu_t *pdu);
int ois_op_extsubmit_sm(connectorthread_t *ct, qepdu_t *pdu);
int ois_op_deliver_sm(connectorthread_t *ct, qepdu_t *pdu);
// Fills an initialised record for the part as the combined code wants
// (OIS_SUBMITSM, OIS_EXTSUBMITSM or OIS_DELIVERSM): header, addresses,
// every parameter and the text.  0, OIS_SEND_EMPTY or OIS_SEND_TOO_LONG.
int ois_build_message(connectorthread_t *ct, qepdu_t *pdu, int zav_op, ois_op_t *op);
// The header and message bytes as the record's text: escaped and packed
// for DELIVERSM (coded), raw otherwise; SMTEXTSIZEC follows.  0 or
// OIS_SEND_TOO_LONG.
int ois_set_message(ois_op_t *op, const vbuf_t *udh, const vbuf_t *msg, int coded);
// The address with the TON and NPI the connector gives for the side
// (sourcedest 0 source, 1 destination) outgoing; at most 18 characters; an
// empty source is "0".
void ois_set_address(connectorchild_t *cc, QE *qe, int sourcedest, const vbuf_t *address, vbuf_t *out,
                     int16_t *ton, int16_t *npi);
// VPTYPE 2 with the relative code of the validity seconds above 0, else
// VPTYPE 0.
void ois_set_vp(connector_t *c, QE *qe, ois_op_t *op);
// 0x01 with REPLYPATH above 0, 0x02 with a header, then 0x10 when the
// message has a CHARCODE other than 0, else 0x08.
int ois_calc_submissionoptions(const qepdu_t *pdu, int has_udh);

// ---- incoming ----------------------------------------------------------------------

// A received SUBMITSM or DELIVERSM into a new entry (*qe, the caller's) on
// 0; otherwise the RESULT to answer with (3 queue full, refused address,
// invalid header; a plugin's code, or 2) and nothing is kept.
int ois_handle_submit(connectorthread_t *ct, ois_op_t *op, QE **qe);

#ifdef __cplusplus
}
#endif
