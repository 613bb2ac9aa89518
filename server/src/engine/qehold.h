// Messages held because a plugin took the server down while it had them.
//
// Plugin workers mark each message they hand to their plugin
// (store/qemark.h).  A mark left at start means the server ended while
// that message was inside a plugin.  Most such ends are not the plugin's
// doing (kill -9, the OOM killer, a power cut), and the message of such a
// mark is queued again as every restored message is, with a WARNING line.
// A message is held when the plugin is known or likely to end the server
// with it, so that it would end it again at every start:
// - its mark says the server went down on a fatal signal in that very
//   call (a fault in the plugin), or
// - it was inside a plugin at the last two unclean ends in a row (a plugin
//   that gets the server killed, for example by the kernel).
// A held message is queued on its connector like any other, marked
// QE_FLAG_HELD, and no child takes it to send.  So it is found by a query,
// shows in the queue listings (qehold_note says why it is held) and counts
// in the queue sizes; it expires when its validity ends, and a delete ends
// it as any queued message, each with the receipt and the route-log row a
// queued message gets.  At every start while it is held a CRITICAL line
// names it, its connector, the plugin and the hook.  It stays held across
// restarts until an operator releases it (qehold_release: it is sent as
// any queued message) or it ends (deleted, expired).
//
// Calls: qehold_start once at start, before the plugins and the message
// store load; qehold_loaded after qe_db_loadall; the others from any
// thread; qehold_ended from the engine for every held message that ends;
// qehold_shutdown at the stop, after the connectors ended.
//
// Thread-safety: one lock guards the held list and its file; it is never
// held while a queue is walked.
//
// Failure: a held list that cannot be written is logged at ERROR; the
// messages stay held for this run.
#pragma once

#include <string>

#include "engine/connector.h"
#include "model/qe.h"

// Turns marking on in the spool directory, takes the marks the last run
// left, decides which of their messages are held, and puts the hold in
// front of the store's loader.
void qehold_start(const char *spooldir);
// After the stored messages were loaded: forgets held ids that are not in
// the store, and names each message held at CRITICAL.
void qehold_loaded(void);
// Sends a held message on its way: 0, or -1 when no message of that id is
// held (or it is not in a queue at this moment).
int qehold_release(const char *id);
// Whether a message of that id is held.
bool qehold_holds(const char *id);
// Why the message is held, "held in plugin <plugin> (<hook>)", into *out:
// false (and *out untouched) for a message that is not held.  Copies of a
// held entry are held too.
bool qehold_note(const QE *qe, std::string *out);
// The held messages queued on c.
int qehold_count(connector_t *c);
// A held message leaves for good (deleted, expired, failed): it is held no
// longer.
void qehold_ended(const QE *qe);
// Forgets the held list in memory (the file stays).
void qehold_shutdown(void);
