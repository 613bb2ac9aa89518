// Client message submission: a message handed to the server as a set of ZRP
// options (a ZRP SENDMESSAGE, one item of a ZRP batch, or a plugin's
// message) becomes a queue entry of the connector it arrived on and passes
// the engine's reception gate.
//
// job_to_queue checks the submitting user's credit, decodes the text
// (hexadecimal on ZRP sessions), takes a user data header from the front
// of the text or from UDH, converts the text for the gateway, copies the
// options a client may set, sets and checks the addresses, the validity
// period and the plugins' receive hook, and hands the entry to the gate,
// which routes and queues it and fills the message id.  Messages of type 5
// (DLR) are injected as delivery reports instead, on connectors with
// ALLOW_INJECT_DLR.
//
// A message of type 7 is a binary MMS (an m-send-req as a handset sends
// it), decoded by the MMS decoder that the MM1 and MM7 interfaces use and
// submitted as they submit one (web/mmsin.h, mms_submit): one entry per
// recipient, with the subject, the parts and the MMS's validity.  Its
// sender stands in for a missing SOURCEADDR; a DESTADDR replaces every
// recipient it names, and without one the MMS's own recipients are kept.
// The id returned is the last recipient's.
//
// What a client may set: every keyword that is not a system option, plus
// ROUTE and ROUTEDLR on connectors with ALLOWROUTE, XUSERNAME (whose queue
// a message lands in) only for users with permission bit 1024, QPRIORITY
// only with bit 2048, and unknown keys as custom options on connectors with
// ALLOW_CUSTOM_OPTIONS_IN.  System options (USERNAME, CONNECTOR, STATUS,
// ID, ...) from the client are ignored: the server sets them.
//
// Callers: the ZRP server (daemon/zrpserver.h) and the URL-handler plugins
// (plugin/httpplugin.h, through the hook zavd installs), on the thread of
// the child that received the message.
// Thread-safety: nothing of its own; it works on the caller's options and
// the entry it creates, and reaches shared state through the engine.
//
// Results are ZRP result codes: 0 accepted; the credit check's (10, 16);
// 8 or 9 for addresses, 8 when an MMS is refused for one of its
// recipients; 10 when a plugin refuses; 11 for invalid hexadecimal, an MMS
// that cannot be decoded or a refused empty message;
// 15 for a user data header that cannot be parsed; the gate's code.
#pragma once

#include "engine/connector.h"
#include "model/qe.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

// Submits one message.  hexmessage 1: MESSAGE (and UDH, XSER_EXTRA) are
// hexadecimal text; 0: MESSAGE is raw bytes.  options is not kept (UDHI is
// removed from it); id (may be null) is zeroed and filled on acceptance.
// The entry it creates is freed on every refusal.
int job_to_queue(connectorchild_t *cc, zrp_oh_t *options, qeid_t *id, int hexmessage);

// Hands a client's delivery report (entry of type 5 with ORIGID, MESSAGESTATE,
// NETWORK_ERROR, MESSAGE_ERROR) to the report matching.  Does not take qe.
// Non-zero when the report found its pending message and was sent.
int inject_dlr(connectorchild_t *cc, QE *qe, int bufferedstatus, qeid_t *id);

#ifdef __cplusplus
}
#endif
