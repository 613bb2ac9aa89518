// UCP error maps: how errors from elsewhere (mostly an SMPP partner) reach
// a UCP client.  An SMPP command status carried as a message's error, or a
// GSM network error code from a receipt, becomes the reason code RSN and
// the error code MERR of a delivery notification; a MERR gets its readable
// text MERS; an SMPP command status refusing a proxied request becomes the
// error code EC of a NACK.
//
// Tables (numeric maps of the store layer, store/tcdriver.h): a lookup
// without a row leaves the caller's values as they were.
//   message map   process   SMPP status -> RSN, MERR   22 built-in rows,
//                                                      general SMPP_ESME_TO_UCP_MAP
//   network map   process   network code -> RSN, MERR  63 built-in rows when a
//                                                      connector has proxy settings,
//                                                      general SMPP_NEC_TO_UCP_MAP
//   connector's smpp_nec_to_ucp_rsn_merr_map            connector SMPP_NEC_TO_UCP_MAP
//   connector's smpp_to_ucp_ec_map  SMPP status -> EC  47 built-in rows,
//                                                      connector SMPP_ESME_TO_UCP_EC_MAP
//   MERS map      process   MERR -> text               general UCP_MERR_TO_MERS_MAP
//   connector's merr_to_mers_map                       connector UCP_MERR_TO_MERS_MAP
// A file row replaces an earlier row of the same key.  Row forms: "key RSN
// MERR" (a missing MERR counts as 0), "MERR text", "status EC [text]" (the
// text becomes the NACK's SM).
//
// Callers: the connector loader (set-up and the map files, through
// daemon/connectorcreate's hooks), the notification path (lookups), the
// engine's proxied error translation (the EC map, connector_proxied_error)
// and the server's shutdown (ucp_cleanup).
//
// Thread-safety: the process-wide tables are built once, while connectors
// are created (before their threads run, or with every thread paused), and
// only read afterwards; a refresh does not rebuild them, so changed general
// map files take effect after a restart.  Connector tables live and die
// with their connector.
//
// Failure: a map file that cannot be read is logged and leaves the rows
// read before the failing line; lookups never fail.
#pragma once

#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/confkeys.h"
#include "model/dynconf3.h"

#ifdef __cplusplus
extern "C" {
#endif

// The status defaults a failed notification starts from.
#define UCP_RSN_DEFAULT_FAILED 108
#define UCP_MERR_DEFAULT_FAILED 4

// A network error code: the connector's network map first, the
// process-wide one only when the connector's has no row.
void ucp_from_network_error(connectorchild_t *cc, int network_error, int *rsn, int *merr);
// An SMPP command status carried as the message's error: the process-wide
// message map.
void ucp_from_message_error(int message_error, int *rsn, int *merr);
// Appends the text of a MERR: the process-wide MERS file first, then the
// connector's, then the built-in texts; nothing for an unknown MERR.  cc
// may be null.
void append_mers(connectorchild_t *cc, vbuf_t *out, int merr);
// The built-in MERS text of a MERR, or null.
const char *ucp_mers_builtin(int merr);

// Build the tables with their built-in rows, each only once (a table that
// exists is left alone).
void populate_message_tree(void);
void ucp_populate_network_tree(void);
void populate_smpp_to_ec_map(connector_t *c);

// The configuration the general map files are named in while connectors
// are created (null: the current one).  The loader's caller sets it around
// the creation, since a new configuration is made current only after its
// connectors exist.
void ucp_maps_use_config(const dynconf3_t *conf);
// Reads the file named by a general setting into map when the setting is
// non-empty.  0, or -1 when the file could not be read.
int map_read_configged(void *map, conf_name_t key);
// The configuration ucp_maps_use_config installed (null: none).
const dynconf3_t *ucp_maps_config(void);

// Map files of a connector: the EC map adds to its built-in rows, the
// network map and the MERS map are made fresh.  The MERS loader without a
// connector loads the process-wide map.  0, or -1 when the file could not
// be read.
int ucp_read_esme_to_ec_map(connector_t *c, const char *filename);
int ucp_read_smpp_nec_to_ucp_map(connector_t *c, const char *filename);
int ucp_read_merr_to_mers_map(connector_t *c, const char *filename);

// Per UCP connector at creation: the connector's EC map, the message map,
// and (when not loaded yet) the process-wide MERS map from map_name (the
// general UCP_MERR_TO_MERS_MAP; null or "" for none).
void ucp_load_maps(connector_t *c, const char *map_name);

// The EC of an SMPP status from a connector's EC map, its text (if any) put
// into text (emptied first, may be null); def when the map has no row.
int ucp_ec_for_smpp_status(connector_t *c, int status, int def, vbuf_t *text);

// Frees the connector's EC, network and MERS maps (null ignored).
void ucp_cleanup_connector(connector_t *c);
// Frees the message map, the network map and the process-wide MERS map.
void ucp_cleanup(void);

#ifdef __cplusplus
}
#endif
