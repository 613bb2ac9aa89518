// The incoming MMS interface: the HTTP endpoint of the incoming MMS
// connectors (MM1, EAIF, MM7, PAP and CMGPAP), at which applications and
// relays submit MMS, WAP push content and PAP result notifications.
//
// The HTTP server (web/httpserver) reads each request of an MMS connector
// and hands it to mms_process_request, which decodes it in the connector's
// dialect, makes one queue entry per recipient (or one for all with
// ALLOW_MULTIPLE_RECIPIENTS), hands them to the engine's intake gate, or a
// result notification to the delivery-report matching, and fills in the
// reply that the server then writes.
//
// What the engine did is what the sender is told: a recipient refused by
// the address rules, the gate (routing, queue limit, store) or a
// before_receive plugin fails the whole submission (MM7 2002, PAP 2001,
// m-send-conf 130, EAIF 400), and a request whose content cannot be found
// (MM7 2007) or that cannot be read submits nothing.
//
// mms_submit is also the entry through which other intakes (ZRP jobs)
// submit an MMS that is already decoded.
//
// Thread-safety: requests are handled on the thread of the HTTP session
// that read them; nothing here is shared between requests.
#pragma once

#include "engine/connector.h"
#include "model/qe.h"
#include "web/http.h"
#include "web/mms.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starting and failure values of one request's MM7 and PAP codes.
#define MMSIN_MM7_OK 1000
#define MMSIN_PAP_OK 1000
#define MMSIN_PAP_ACCEPTED 1001

// A request that is not a POST gets 400 and nothing else; a POST goes to
// mms_process.
void mms_process_request(http_request_t *request);
// Handles one request and fills the reply: 0 when a message was decoded
// and answered on the accepted path, else -1.
int mms_process(http_request_t *request);
// Submits mms (the record of qe) to all its recipients, with source as the
// sender.  0 when every recipient was taken by the engine (or, for a
// delivery report, matched or stored), else -1.  Each recipient gets its
// own copy of qe; the last one carries qe's id.  qe stays the caller's in
// every case: the caller frees it once, after the call.
int mms_submit(connectorchild_t *cc, QE *qe, mms_t *mms, const char *source);
// The PDU log line of a decoded incoming MMS, when the connector logs PDUs.
void mms_pdudump(connectorchild_t *cc, mms_t *mms);
// Installs mms_process_request in the HTTP server's handler table.
void mmsin_install(void);

#ifdef __cplusplus
}
#endif
