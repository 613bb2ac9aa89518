// The GSM modem connector: short messages out and in through a GSM modem or
// phone driven by AT commands in PDU mode (AT+CPMS, AT+CMGF, AT+CMGS,
// AT+CMGL, AT+CMGD), over the serial modem line (drivers/modem.h) when the
// connector has a MODEM device, else over TCP to its address.
//
// Sending: the engine cuts each message into parts and calls gsm_send per
// part: the service-centre address (SCAADDR, or "00" for the device's own,
// or nothing with GSMNOSCA) and the SMS-SUBMIT in hex go after
// "AT+CMGS=<TPDU octets>" and the prompt, ended by Ctrl-Z; "+CMGS: <mr>"
// and OK make the part sent, ERROR or "+CMS ERROR: " fail it with 13.
//
// Receiving: every poll (POLLRECEIVE) prepares the device again (ATE0,
// storage, PDU mode), lists everything stored (AT+CMGL=4, at most 100
// entries a poll) and hands received messages to the engine's intake.  An
// SMS-STATUS-REPORT becomes a receipt for the message whose reference the
// device gave at sending.  Entries are deleted (AT+CMGD) once the gateway
// has them (or they are the device's own outgoing entries, or cannot be
// decoded, or were refused for good); an entry whose hand-over failed for
// now stays in the device for the next poll.
//
// Callers: the engine's instance loop of protocol GSM runs gsm_serve
// (through connector_protocol_hooks()->gsm_serve, set by gsm_install); connector
// creation calls gsm_func_setup.
//
// Thread-safety: a GSM connector runs one instance; its loop, sends and
// polls all run on the instance thread, one AT exchange at a time.
//
// Failure: connection and preparation failures go to the engine as
// connection errors of event CONNECT with status 1 (the line cannot be
// opened), 2 (no OK to ATE0 in four tries) or 3 (PDU mode refused).
#pragma once

#include <string>

#include "base/io.h"
#include "engine/connector.h"
#include "model/dlrinfo.h"

#ifdef __cplusplus
extern "C" {
#endif

// Longest line read from the device.
#define GSM_LINE_MAX 2048
// Most stored entries handled by one poll.
#define GSM_POLL_MAX 100

// Sets connector_protocol_hooks()->gsm_serve.  Once at start-up.
void gsm_install(void);
// Fills the send and pollreceive slots of a GSM connector.
void gsm_func_setup(connector_t *c);

// The instance loop; returns when the thread is to end.
int gsm_serve(connectorthread_t *ct);
// Connects or opens the line when needed and prepares the device.  0 or -1
// (reported).
int gsm_init(connectorthread_t *ct);
// Sends one part.  0 when sent (the part is then freed here), 13 on any
// failure (the caller frees it).
int gsm_send(connectorthread_t *ct, qepdu_t *pdu);
// Reads, hands over and deletes what the device has stored.
void gsm_poll(connectorthread_t *ct, void *unused);

// Writes one command (CR appended), logged in the PDU log.  0, or -1
// without a stream.
int gsm_send_logged(connectorchild_t *cc, BUFF *fb, const char *command);
// Reads one result (skipping RING, CONNECTED, +CMTI: and "^" lines) into
// the holder's message and msgtxt.  0, or -1 when none came in time.
int gsm_read_logged(connectorchild_t *cc, const deadline_t *deadline);
// Reads one whole line (5 seconds; empty and skipped lines are passed
// over) into line (size bytes, NUL-terminated).  The bytes read with the
// line end, or -1.
int gsm_read_logged_line(connectorchild_t *cc, char *line, int size);
// Whether a line is one that may come between a command and its result.
int gsm_should_be_ignored(const char *line);

#ifdef __cplusplus
}

// An SMS-STATUS-REPORT TPDU in hex (with a leading service-centre address
// when sca): its message reference, recipient and status.  False (nothing
// read beyond the text) when it is not one or runs short.
struct gsm_status_report_t {
    int reference = -1;     // TP-MR of the message it reports on
    std::string recipient;  // TP-RA digits
    int status = -1;        // TP-ST
};
bool gsm_parse_status_report(const char *hex, int hexlen, bool sca, gsm_status_report_t *out);
// The receipt status of a TP-ST value: DELIVERED for the completed ones
// (0x00-0x1F), INPROCESS while the centre still tries (0x20-0x3F), FAILED
// otherwise.
zrp_status_t gsm_report_status(int tp_st);
#endif
