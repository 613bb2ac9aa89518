// Delivery-report decisions: at three moments of a message's life,
// connector settings and message options decide about its delivery
// report.
//
// - Intake: does the originator get a report, so that the report store
//   needs a pending record (connector_should_create_dlr)?
// - Sending: which report value is requested from the next hop, and is the
//   pending record marked as submitted (connector_dlrvalue)?
// - Termination: must the gateway make the report itself, or will the next
//   hop's receipt complete it (connector_generate_dlr)?
// And for the connector loader: can reports be requested over a connector
// at all (connector_dlrsupport, the default of DLR_SUPPORT)?
//
// Values are the option DLR's bits (store/dlr.h); 0 or below means no
// report; DLRVALUE_FAKE marks a report the gateway fakes itself.  A
// connector's DEFAULT_DLR_IN, FORCE_DLR_IN, DEFAULT_DLR_OUT and
// FORCE_DLR_OUT are -1 when not set.  A proxy pass-through session never
// creates or requests reports.
//
// Thread-safety: reads of connector settings only, plus the report store's
// own locking (dlr_setsubmitted_or_fake).
#pragma once

#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/qe.h"

#ifdef __cplusplus
extern "C" {
#endif

// The value to use on intake for a message value (below 0: the message
// has none); 0 for none.
int connector_should_create_dlr2(connectorchild_t *cc, dlrvalue_t value);
// The same for the message's DLR option, which is set to a value above 0
// and deleted otherwise.
int connector_should_create_dlr(connectorchild_t *cc, QE *qe);
// The value to request when sending, before the sending rules; *forced
// (may be null) becomes 1 for FORCE_DLR_OUT.
int connector_getdlrvalue(connectorchild_t *cc, QE *qe, int *forced);
// The value to put into the outgoing PDU (source and destination are the
// formatted addresses sent); also marks the message's pending record as
// submitted, making a fake one when it has none.
int connector_dlrvalue(connectorchild_t *cc, QE *qe, const vbuf_t *sourceaddr, const vbuf_t *destaddr);
// 1 when the gateway must make the report at termination, else 0.
int connector_generate_dlr(connector_t *c, QE *qe, int status);
// 1 when reports can be requested over the connector.
int connector_dlrsupport(connector_t *c);
// 1 when the message is a delivery report to be sent with its addresses
// turned round: to the sender of the message it reports on, from that
// message's recipient (a report carries the message's own addresses).
// REVDLR on the child's connector keeps them as they are.  For drivers that
// send a report as an ordinary message.
int connector_dlr_reversed(connectorchild_t *cc, QE *qe);

#ifdef __cplusplus
}
#endif
