// The OIS session: the driver's operation slots of a connector (login,
// readoperation, send; OIS has no keep-alive, logout or poll), the writing
// of every operation through the engine's send pipeline, and the reading
// and processing of every operation in both roles.
//
// As client (outgoing connector) the login slot sends LOGIN when the
// connector has a USERNAME (the PASSWORD cut or padded with spaces to six
// characters), else the session is bound at once; LOGIN_RESP with RESULT 0
// binds the session; SUBMITSM_RESP and EXTSUBMITSM_RESP are matched by
// their transaction number, the centre's SMSCREFNO becoming the message's
// message-centre id.  As message centre (incoming connector) a client's
// LOGIN is checked through the login of the connector's users; SUBMITSM
// and DELIVERSM are taken only on a session that logged in (or was logged
// in by its address) and while the user's credits last; every other
// request, an EXTSUBMITSM included, is answered with RESULT 1.  Messages
// for a client go out as DELIVERSM (drivers/ois_msg).
//
// Transaction numbers are the child's counter (one more per request, from
// FIRST_TRN after every connect); a response keeps its request's number.
//
// Every operation is handed to the engine's send pipeline (ct_push_encoded)
// and responses go to its response matching (connector_handle_response).
//
// Thread-safety: ois_readop and what it calls run on the child's reader
// thread, login and messages on its instance thread; both write only
// through the pipeline (or, on a thread view without session state, one
// whole operation at a time per child).  Records live in the calling
// thread's frame.
//
// Failure: functions return 0, a negative transport result (-2 the
// connection is gone) or -1; none frees what it does not own.
#pragma once

#include "base/oqathread.h"
#include "base/vbuf.h"
#include "drivers/ois_pdu.h"
#include "engine/connector.h"
#include "model/qe.h"

#ifdef __cplusplus
extern "C" {
#endif

// Flags of a written operation in the engine's pipeline (OPPENDING_*).
#define OIS_PENDING_MESSAGE 0x01   // carries a message part
#define OIS_PENDING_RESPONSE 0x02  // a request that awaits its response
#define OIS_PENDING_ACTIVITY 0x04  // every operation
#define OIS_PENDING_LOGIN 0x10     // LOGIN

// RESULT values the session answers with.
#define OIS_RESULT_OK 0
#define OIS_RESULT_REFUSED 1     // no credit, refused login, refused routing, unsupported
#define OIS_RESULT_PLUGIN 2      // a plugin refused without a code of its own
#define OIS_RESULT_INVALID 3     // queue full, address refused, invalid header

// ---- set-up and slots -------------------------------------------------------------

// Fills the connector's login, readoperation and send slots (the others
// empty) and installs the engine's interruptible read as the reader.
void ois_func_setup(connector_t *c);
// The login slot: LOGIN when the connector has a USERNAME, else the child
// is bound at once.  0, or what handing the LOGIN over returned.
int ois_login(connectorthread_t *ct, QE *qe);
// The readoperation slot: reads and processes one operation; the read
// result (0 an operation was handled).
int ois_readop(connectorthread_t *ct, const deadline_t *deadline);

// ---- processing -------------------------------------------------------------------

// One decoded operation: a request is answered (RESULT as the Part of the
// operation decides), a response goes to the response matching.  proftext
// (may be null) receives what the profiling line adds (" for user" and the
// name of a LOGIN).
void ois_process(connectorthread_t *ct, ois_op_t *op, vbuf_t *proftext);
// What an incoming session whose client has not logged in does with an
// operation (the waiting room asks the same before the log-in,
// engine/connectorwait): a LOGIN request is the log-in (OIS_UNBOUND_LOGIN,
// nothing filled); a response is taken without an answer
// (OIS_UNBOUND_SILENT); any other request gets its response with RESULT 1
// (OIS_UNBOUND_ANSWER, in respop, initialised by the caller).
#define OIS_UNBOUND_LOGIN 0
#define OIS_UNBOUND_ANSWER 1
#define OIS_UNBOUND_SILENT 2
int ois_unbound_answer(const ois_header_t *request, ois_op_t *respop);

// ---- writing ----------------------------------------------------------------------

// Encodes and sends one operation: a request (header result 0) gets the
// child's next TRN, a response keeps its own.  Takes pdu on 0.  is_message
// marks a message part; incoming marks an answer to a request read (it
// changes nothing on the wire).  0 or the pipeline's result; -1 when the
// operation cannot be encoded.
int ois_push_op(connectorthread_t *ct, ois_op_t *op, qepdu_t *pdu, int is_message, int incoming);
// The pipeline flags of a written operation.
int ois_pending_flags(const ois_op_t *op, int is_message);
// A LOGIN with the name (cut to 16 bytes) and the password cut to six
// characters and padded with spaces to six.  The push result.
int ois_op_login(connectorthread_t *ct, const char *username, const char *password);

#ifdef __cplusplus
}
#endif
