// The connector state store: what of a connector must survive a restart.
// Today that is one bit, the administrator's forced close (flag word 1 bit
// CF1_FORCED_CLOSED), kept per connector name.
//
// Records: key = the connector name's bytes, value = connectorstate_t
// packed in the tagged record format (store/storage.h; flags 0 pack to an
// empty value, which deletes the key).  The store is the LevelDB database
// "connectorstate" in the spool directory (default) or the Tokyo Cabinet
// hash file of the same name.  A Tokyo Cabinet file found while LevelDB is
// in use is still read at load, written at every save and removed as soon
// as it holds no record (at start-up or at the save that empties it), so
// it disappears once every forced-closed connector has been reopened.
//
// Callers: the server at start-up (connectorstate_init, before connectors
// are created) and shutdown (after their threads ended); the connector
// loader (connectorstate_load, when a connector is first created, before
// it is registered); every forced-close request (connectorstate_save).
//
// Thread-safety: saves come from administration threads, loads from the
// loader; the Tokyo Cabinet handle is used under its own mutex, LevelDB
// needs none.  init and shutdown run with no other call under way.
//
// Failure: a LevelDB database that cannot be opened fails init (the
// server does not start); failed saves are logged and otherwise ignored; a
// missing or unreadable record means "not forced closed".
#pragma once

#include "engine/connector.h"
#include "store/storetypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// backend: BACKEND_LEVELDB (default of BACKEND_CONNECTORSTATE) or another
// value, which uses the Tokyo Cabinet file alone.  0, or -1 when the store
// cannot be opened.
int connectorstate_init(int backend);
void connectorstate_shutdown(void);

// Writes the connector's state (both files while a legacy one exists).
// Always 0.
int connectorstate_save(connector_t *c);
// Applies a stored state to the connector; nothing when none is stored.
void connectorstate_load(connector_t *c);

// flags = CONNECTORSTATE_FORCED_CLOSED when the connector is forced closed.
void connectorstate_from_connector(connectorstate_t *state, connector_t *c);
// Sets the forced-closed bit for a state that has it; never clears it.
void connectorstate_modify_connector(connector_t *c, const connectorstate_t *state);
// With LevelDB in use: closes and removes the legacy Tokyo Cabinet file
// when it holds no record.
void connectorstate_delete_tcdb_if_empty(void);

#ifdef __cplusplus
}
#endif
