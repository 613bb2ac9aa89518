// SMPP query_sm, cancel_sm and replace_sm, in both roles.
//
// As client (an outgoing connector, or any connector sending a request
// entry): an entry of MSGTYPE 13 (QUERY) goes out as query_sm for its
// MESSAGEIDIN, 14 (DELETE) as cancel_sm for its MESSAGEID (the centre's id
// of the message to cancel; hexadecimal of at least 8 digits under HEXID),
// 17 (MODIFY) as replace_sm of MESSAGEIDIN with the entry's text.  The
// send slot (smpp_send) picks these; the engine matches the answers.  A
// replace_sm has no room for message_payload: a text of more than 254
// bytes is refused (11), never sent empty.
//
// As message centre (an incoming connector's bound client):
//   query_sm    the message's state from the route log (UNKNOWN when the
//               log does not know the id or it is another user's message);
//               a message_id that is not a number above 0 (hexadecimal
//               under HEXID, as the ids the client was given) gets 0x0C;
//   cancel_sm   cancels through the pending delivery reports: messages
//               still queued here are deleted, forwarded ones get a cancel
//               request towards the next hop; 0x11 when nothing was found;
//   replace_sm  finds the client's queued message by its id (MESSAGEIDIN)
//               and source, changes its text and receipt wish and queues it
//               again; 0x0C when there is none (sent already, not queued,
//               or another user's).
// Requests on a session that is not bound are refused by the session
// (smpp_session) before they reach these handlers.
//
// Thread-safety: builders run on the child's instance thread, handlers on
// its reader thread; nothing here keeps state between calls.
//
// Lifecycle: smpp_query_install fills smpp_hooks() once, before sessions
// start.
#pragma once

#include "drivers/smpp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

// Fills the query, replace and cancel entries of smpp_hooks().
void smpp_query_install(void);

// ---- outgoing ---------------------------------------------------------------------

// Push the request for the part (taken on 0; the caller's otherwise).
int smpp_op_query_sm(connectorthread_t *ct, qepdu_t *pdu);
int smpp_op_cancel_sm(connectorthread_t *ct, qepdu_t *pdu);
int smpp_op_replace_sm(connectorthread_t *ct, qepdu_t *pdu);
// Builders: 0, or 11 (SMPP_BUILD_REFUSED) for a request that cannot be
// encoded whole.
int smpp_build_query(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_cancel(connectorthread_t *ct, smpp_build_arg_t *arg);
int smpp_build_replace(connectorthread_t *ct, smpp_build_arg_t *arg);

// ---- incoming ---------------------------------------------------------------------

// Fills the query_sm_resp (message_id, message_state, empty final_date,
// error_code 0) or sets its status to 0x0C.
void smpp_handle_query(connectorchild_t *cc, smpp_op_t *op, smpp_op_t *respop);
// The status of a cancel_sm: 0, 0x0A or 0x0B (address not accepted), 0x11
// (nothing named, or nothing to cancel).
int smpp_handle_cancel(connectorchild_t *cc, smpp_op_t *op);
// The status of a replace_sm: 0, 0x0C, or the text's refusal.
int smpp_handle_replace(connectorthread_t *ct, smpp_op_t *op);

// The message id of a request as the number it names: decimal, or
// hexadecimal under the connector's HEXID; the whole text must be the
// number.  0 when it is not one.
long long smpp_query_id(connectorchild_t *cc, const char *id);

#ifdef __cplusplus
}
#endif
