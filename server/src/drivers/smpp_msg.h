// SMPP messages: submit_sm, deliver_sm and data_sm built from a message
// part the engine hands the send slot, and received message PDUs turned
// into queue entries; the message id of the answers, the gateway id kept
// for later requests and the retry hints of a refused send.
//
// Outgoing, smpp_send chooses the operation from SMSCOP, MESSAGEMODE and
// MSGTYPE and pushes it through the session (drivers/smpp_session) with
// smpp_build_submit or smpp_build_data as builder.  A text that does not
// fit short_message goes to message_payload; a record that could still not
// be put on the wire (a 255-byte or longer text on SMPP 3.3, where no TLV
// may be sent) is refused with result 11 and never sent empty.
//
// Incoming, smpp_handle_submit (the session's receive_message entry) makes
// the entry the session then hands to the intake.
//
// Thread-safety: builders run on the child's instance thread with the
// entry locked by the engine; the incoming path on the reader thread.
// Nothing here keeps state between calls.
//
// Lifecycle: smpp_msg_install fills smpp_hooks() once, before connectors
// are set up (smpp_func_setup copies the slots into the connector).
#pragma once

#include <time.h>

#include "drivers/smpp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

// The argument of smpp_appendoptional: the child and the record built.
typedef struct smpparg_t {
    connectorchild_t *cc;
    smpp_op_t *op;
} smpparg_t;

// Results of the builders (besides 0).
#define SMPP_BUILD_DLR_ON_33 6   // a receipt cannot be a submit_sm at 3.3
#define SMPP_BUILD_REFUSED 11    // empty (REJECT_EMPTY) or text that cannot be sent

// smpp_build_message flags.
#define SMPP_MSG_PAYLOAD 0x1  // always message_payload (data_sm)
#define SMPP_MSG_DLR 0x2      // the part is a delivery report

// Fills the message entries and slots of smpp_hooks().
void smpp_msg_install(void);

// ---- outgoing ----------------------------------------------------------------------

// The send slot: 0, a status that stops the send, or -1 (unknown SMSCOP).
int smpp_send(connectorthread_t *ct, qepdu_t *pdu);
int smpp_op_submit_and_deliver_sm(connectorthread_t *ct, qepdu_t *pdu, uint32_t command_id);
int smpp_op_data_sm(connectorthread_t *ct, qepdu_t *pdu);
// Builders: 0, SMPP_BUILD_DLR_ON_33 or SMPP_BUILD_REFUSED.
int smpp_build_submit(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_data(connectorthread_t *ct, smpp_build_arg_t *arg);
// Header and text into short_message or message_payload; bytes placed.
int smpp_build_message(connectorthread_t *ct, smpp_op_t *op, qepdu_t *pdu, int flags);
void smpp_add_addresses(connectorchild_t *cc, smpp_op_t *op, qepdu_t *pdu, int isdlr);
int smpp_get_esm_class(connectorchild_t *cc, qepdu_t *pdu, uint32_t command_id, int isdlr);
int smpp_dlrvalue(connectorchild_t *cc, int wish, uint32_t command_id, int isdlr);
int smpp_get_dest_addr_subunit(const QE *qe);
int smpp_is_dlr(const QE *qe);
void smpp_set_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *pdu);
// Custom TLVs (ALLOW_CUSTOM_OPTIONS_OUT): SMPPOPTION "tag:hex" and
// CUSTOM_OPTION values with a tag from 0x1400 to 0xFFFF, then network
// information under the SMPP_KEY_FOR_* tags.
void smpp_add_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *pdu);
void smpp_appendoptional(const zrp_option_t *option, smpparg_t *arg);
// key -1: MNC followed by MCC (both needed).
void smpp_add_hlr_optional(connectorchild_t *cc, QE *qe, int tag, int key, smpp_op_t *op);
// schedule_delivery_time and validity_period of a submit_sm.
void smpp_print_delivery_time(connectorthread_t *ct, QE *qe, smpp_op_t *op);
void smpp_print_validity_period(connectorthread_t *ct, QE *qe, smpp_op_t *op);

// ---- incoming ----------------------------------------------------------------------

// The receive_message entry: resp->qe is the new entry on 0.
int smpp_handle_submit(connectorthread_t *ct, smpp_op_t *op, connectorresp_t *resp);
// 0, 1 (empty message refused) or 0xC0 (bad user data header).
int smpp_set_message(connectorthread_t *ct, QE *qe, const char *text, int len, int udhi);
// Seconds from now (or the relative duration); 0 unknown form; -1 null.
int smpp_parsevp(connectorchild_t *cc, const char *timebuf, time_t now);

// ---- ids and slots -------------------------------------------------------------------

void smpp_add_message_id(connectorthread_t *ct, const qeid_t *id, smpp_op_t *respop);
// "%llX" of the id into buf (at least 17 bytes).
void smpp_print_hexid_int(char *buf, int64_t id);
// The delayed answer to a request taken while a proxy partner existed
// (the entry's post_response callback): sent on the recorded child unless
// it is idle; the record is freed and the callback cleared in every case.
void smpp_post_response(connectorchild_t *cc, QE *qe, int status);
void smpp_update_id(connectorchild_t *cc, connector_t *c, QE *qe);
void smpp_update_retries(connectorchild_t *cc, int level, int command, int status);

#ifdef __cplusplus
}
#endif
