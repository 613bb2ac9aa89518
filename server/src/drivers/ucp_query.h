// UCP inquiry (55), delete (56) and modify (54) of messages a client
// submitted earlier, named by originator, recipient and the time stamp
// (SCTS) the client got in its acknowledgement; and the operations that
// carry their answers (57 and 58 towards the client, 56 towards a UCP
// message centre when a delete is passed on).
//
// Local messages (still in one of the gateway's queues, found through the
// keyword store, which the connector records with SAVE_SMSCIDS_IN) are
// answered at once; a client reaches only its own user's messages.  The
// answers of inquiry and delete go as separate operations 57 and 58 with
// a readable text (upper-case forms, or sentences with ACISIONMODE) after
// the acknowledgement of the request.  Messages already passed to another
// centre: inquiry, delete and modify are passed on to it and answered
// from its answers, several merged into one acknowledgement (a forward
// that ends unanswered counts as not found).  A modify changes a queued
// message in place (validity, deferred delivery, last resort address,
// text and extended services, report wish) and puts it back in its queue.
//
// Thread-safety: handlers run on the session's reader thread; answers are
// queued towards the same session and leave through its writer.  Answers
// of forwarded requests come on the partner's threads and meet the
// request's record under its lock.
#pragma once

#include "drivers/ucp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

// Fills modify, inquiry and delete_message of ucp_hooks().
void ucp_query_install(void);

// ---- incoming ----------------------------------------------------------------------

void ucp_handle_inquiry(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp);
void ucp_handle_delete(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp);
void ucp_handle_modify(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp);

// One answer (57 or 58) routed to the client's own session.  0, or -1
// when it could not be queued.
int ucp_post_inquiry_response(connectorchild_t *cc, const char *source, const char *dest, const char *messageid);
int ucp_post_delete_response(connectorchild_t *cc, const char *source, const char *dest, const char *messageid,
                             int status);
// The answer texts (replacing out's content).  messageid null: none.
void ucp_inquiry_text(connectorchild_t *cc, vbuf_t *out, const char *dest, const char *messageid);
void ucp_delete_text(connectorchild_t *cc, vbuf_t *out, const char *dest, const char *messageid, int status);
// Copies one option of a change request into the queued message.
void ucp_modify_qe(const zrp_option_t *option, QE *qe);

// ---- forwarded requests ------------------------------------------------------------

// One inquiry or delete waiting for the centres it was passed on to, and
// one request passed on (the forwarded entry's proxy data).
typedef struct query_master_t query_master_t;
typedef struct query_child_t query_child_t;

query_child_t *query_child_create(const char *messageid, query_master_t *master);
// Frees the child; one never answered counts as answered "not found".
void query_child_free(void *child);
// An inquiry passed on: a QUERY entry for the partner's id (keyword),
// answered as the client's id (messageid).  0, or the refusal (the child
// is then answered already).
int ucp_forward_query(connectorchild_t *cc, const char *source, const char *dest, query_master_t *master,
                      const char *messageid, const char *keyword);
// The partner's answer to a forwarded inquiry (its message status) or
// delete (0 or its error).
void handle_query_response(connectorchild_t *cc, QE *qe, int status);
void handle_delete_response(connectorchild_t *cc, QE *qe, int status);
// A modify of a message no longer queued here, passed on to the centre
// that took it; wantdlr -1 leaves the report wish alone.  0 with the
// answer delayed (the partner's, or NACK 27 when the forward ends without
// one), -1 with a NACK in resp.
int ucp_forward_modify(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp, int wantdlr);

// ---- outgoing (chosen by ucp_send) --------------------------------------------------

// 0, or 11 for an empty 57 or 58 on a connector with REJECT_EMPTY.
int ucp_op_delete_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
int ucp_op_response_inquiry_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);
int ucp_op_response_delete_message(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op);

#ifdef __cplusplus
}
#endif
