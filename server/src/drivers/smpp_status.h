// SMPP states and statuses against the gateway's: a message centre's
// message_state to the message status (zrp_status_t) and back, the status
// word of a delivery receipt's text, the command_status values the SMPP
// driver produces, and the per-connector map from a UCP/EMI partner's error
// codes to SMPP command_status values (used when an SMPP client's traffic is
// proxied to a UCP message centre).
//
// Callers: the SMPP session, message, receipt and query paths; the
// connector loader (the map file of UCP_TO_SMPP_MAP); the engine's proxied
// error translation reads the map (connector_t.ucp_to_smpp_map, a MAP_INT
// map_t).
//
// Thread-safety: the translations are pure.  A connector's map is built
// when its driver is set up and loaded while the connector is configured,
// before its threads read it; it is freed when the connector is cleared
// (smpp_cleanup_connector, which the daemon calls from the engine's
// protocol_cleanup hook).
//
// Failure: an unknown state or status maps to UNKNOWN (11), message_state 7
// or "UNKNOWN"; a map file that cannot be read gives -1 and leaves the rows
// read before the failing line.
#pragma once

#include "engine/connector.h"

#ifdef __cplusplus
extern "C" {
#endif

// SMPP message_state values.
#define SMPP_STATE_ENROUTE 1
#define SMPP_STATE_DELIVERED 2
#define SMPP_STATE_EXPIRED 3
#define SMPP_STATE_DELETED 4
#define SMPP_STATE_UNDELIVERABLE 5
#define SMPP_STATE_ACCEPTED 6
#define SMPP_STATE_UNKNOWN 7
#define SMPP_STATE_REJECTED 8

// command_status values the driver produces.
#define SMPP_STATUS_OK 0x00
#define SMPP_STATUS_INVMSGLEN 0x01      // invalid message length (empty message)
#define SMPP_STATUS_INVCMDLEN 0x02      // invalid command length
#define SMPP_STATUS_INVCMDID 0x03       // invalid command id
#define SMPP_STATUS_INVBNDSTS 0x04      // incorrect bind status
#define SMPP_STATUS_ALYBND 0x05         // already bound
#define SMPP_STATUS_SYSERR 0x08         // system error (credits, addresses, plugins)
#define SMPP_STATUS_INVSRCADR 0x0A      // invalid source address
#define SMPP_STATUS_INVDSTADR 0x0B      // invalid destination address
#define SMPP_STATUS_INVMSGID 0x0C       // invalid message id
#define SMPP_STATUS_BINDFAIL 0x0D       // bind failed (interface version too high)
#define SMPP_STATUS_INVPASWD 0x0E       // invalid password
#define SMPP_STATUS_INVSYSID 0x0F       // invalid system id
#define SMPP_STATUS_CANCELFAIL 0x11     // cancel failed
#define SMPP_STATUS_MSGQFUL 0x14        // message queue full
#define SMPP_STATUS_SUBMITFAIL 0x45     // submit failed
#define SMPP_STATUS_INVSYSTYP 0x53      // invalid system type
#define SMPP_STATUS_INVEXPIRY 0x62      // invalid validity period
#define SMPP_STATUS_RX_T_APPN 0x64      // temporary error of the receiver (receipt not stored: send it again)
#define SMPP_STATUS_INVOPTPARAM 0xC0    // error in the optional part (user data header)

// message_state -> message status (zrp_status_t); 11 UNKNOWN for a value
// outside 1..8.
int smpp_statustozrp(int message_state);
// message status -> message_state; 7 UNKNOWN for 0, 9, 11 and any other.
int smpp_statusfromzrp(int status);
// message status -> the stat word of a receipt text ("DELIVRD", ...);
// "UNKNOWN" for a status without one.  A constant string.
const char *smpp_statustextfromzrp(int status);

// Builds the connector's built-in UCP-to-SMPP map (40 rows); nothing when
// the connector has a map already.
void populate_ucp_to_smpp_map(connector_t *c);
// Adds the rows of a map file (UCP error and SMPP status, decimal, one row
// per line; a row replaces an earlier one for the same code) over the
// built-in rows (built first when missing).  0, or -1 when the file cannot
// be read or a line does not parse.
int smpp_read_ucp_to_smpp_map(connector_t *c, const char *filename);
// Frees the connector's map and clears the reference; null is ignored.
void smpp_cleanup_connector(connector_t *c);

#ifdef __cplusplus
}
#endif
