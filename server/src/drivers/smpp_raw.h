// SMPP raw proxy mode: on a PROXYRAW connector a client's SMPP session is
// relayed to a message centre almost unchanged.  Each request becomes a raw
// queue entry (MSGTYPE RAW) that carries the original header and body
// bytes and is written on the partner session with a new sequence number;
// each response coming back gets its original sequence number again and is
// written to the session it belongs to.  Binds and unbinds go through the
// proxy pairing (engine/proxy.h) with the answer callbacks of this module;
// enquire_links are answered locally on either side.
//
// A client request other than a bind is relayed only once the message
// centre accepted the client's bind; before that it is answered with
// "incorrect bind status", so nothing travels over the partner session
// that the centre did not authorise for this client.
//
// Thread-safety: smpp_process_raw runs on a child's reader thread,
// smpp_send_raw on its instance thread; the sequence-number map of a child
// changes only under its proxy lock.  Answers for another session are
// written through that child's own writer lock, never interleaved.
#pragma once

#include "drivers/smpp_pdu.h"
#include "drivers/smpp_session.h"
#include "engine/proxy.h"

#ifdef __cplusplus
extern "C" {
#endif

// One PDU of a raw-mode session: 0, -1 (no partner: dropped) or 13 (a
// local answer could not be written).
int smpp_process_raw(connectorthread_t *ct, smpp_op_t *op);
// A raw entry for the PDU; origin (taken) is the session a request came
// from.  Null when memory runs out.
QE *smpp_build_raw_qe(connectorthread_t *ct, smpp_op_t *op, proxyentryinfo_t *origin);
// The entry's SMPP_PDU_HEADER from the header (command_length = body + 16).
void smpp_set_pdu_header(const smpp_header_t *header, QE *qe);
// The record kept with the entry for logging and routing.
void smpp_save_op_in_qe(connectorchild_t *cc, QE *qe, smpp_op_t *op);
// A heap copy of a record (header and body copied, body parsed again).
void *smpp_op_dup(const void *op);
// Writes a raw entry's PDU on the session: 1 sent (or consumed), 0 not a
// raw entry or not a proxy session.  map: record the sequence-number map.
int smpp_send_raw(connectorthread_t *ct, qepdu_t *pdu, int map);
// The login slot's raw path: the entry's stored bind.
int smpp_login_raw(connectorthread_t *ct, QE *qe);
// The bind answer to the client (the proxy pairing's callback).
void smpp_post_login_response(connectorchild_t *cc, QE *qe, int trn);
// An unbind_resp to the client.
void smpp_post_unbind_response(connectorchild_t *cc, QE *qe, int trn);
// A partner's bind result outside raw mode: status as an entry to the
// master.
void smpp_proxy_login_reply(connectorchild_t *cc, int status);

// Fills the raw entries of the SMPP hook table.  Once at start-up.
void smpp_raw_install(void);

#ifdef __cplusplus
}
#endif
