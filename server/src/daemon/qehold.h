// Messages held because a plugin took the server down while it had them.
//
// Plugin workers mark each message they hand to their plugin
// (store/qemark.h).  A mark left at start means the server ended while
// that message was inside a plugin, most likely because of it: sent again,
// it would be handed to the same hook and could end the server again, at
// every start.  So at start each such message is held: it stays in the
// message store, is not queued and not sent, and a CRITICAL line names it,
// its connector and the plugin.  It stays held across restarts until an
// operator releases it (it is queued on its connector as restored
// messages are) or deletes it (its record is removed), for example with
// zavclient's "release <id>" and "delete <id>".
//
// Calls: qehold_start once at start, before the plugins and the message
// store load; qehold_loaded after qe_db_loadall; qehold_release and
// qehold_delete from any thread (the control sessions); qehold_shutdown at
// the stop, after the connectors ended and before the store closes.
//
// Thread-safety: one lock guards the held list and its file.
//
// Failure: a held list that cannot be written is logged at ERROR; the
// messages stay held for this run.
#pragma once

// Turns marking on in the spool directory, takes the marks the last run
// left and adds their messages to the held list, and puts the hold in
// front of the store's loader.
void qehold_start(const char *spooldir);
// After the stored messages were loaded: forgets held ids that are not in
// the store, and names each message held (CRITICAL for one the last run
// left marked, WARNING for one held before).
void qehold_loaded(void);
// Sends a held message on its way: 0, or -1 when no message of that id is
// held.
int qehold_release(const char *id);
// Removes a held message from the store: 0, or -1 when no message of that
// id is held.
int qehold_delete(const char *id);
// Frees the held entries (their records stay).
void qehold_shutdown(void);
