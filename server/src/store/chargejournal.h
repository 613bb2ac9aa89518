// The charges taken for messages not stored yet, kept where they survive
// the process.
//
// A client's message is charged (its reservation, one conditional
// statement of the user database) before it is stored and answered.  A
// server that ends uncleanly in between (kill -9, the OOM killer) has
// taken the charge of a message it never stored nor answered: the client
// sends it again and pays twice.  So the thread that takes a charge notes
// it here (chargejournal_note, right before the statement that takes it is
// committed) and settles it once the message is stored, or refused and the
// charge given back (chargejournal_settle).  A thread whose store writes
// wait until the end of its round (ldbstore_defer_begin) keeps the notes
// of the round until the round's writes are known to be written
// (chargejournal_settle_all, or chargejournal_pending to give back those
// of a round that could not be saved).  A note left at the next start
// (chargejournal_start) names a charge whose message may not have been
// stored: chargejournal_unstored gives those whose message the store did
// not load, for the server to give them back.
//
// Files, in the spool directory given to chargejournal_start: "charges/",
// one file per thread that noted a charge, created at its first note and
// removed when the thread ends.  It holds one line per charge not settled
// ("+", then message id, database profile, user id, user name, column and
// amount, separated by tabs), ended by an empty line; it is rewritten
// whole, from its start, at every change.  A note is one write and no
// sync: it has to survive the process, not the machine.
//
// Thread-safety: a thread's notes are its own; chargejournal_start and
// chargejournal_unstored run at start, before any thread notes, and
// chargejournal_stop at the stop, after them.
//
// Failure: journaling is best effort.  A file that cannot be made leaves
// the thread's charges unnoted (logged once at WARNING).
#pragma once

#include <string>
#include <vector>

// One charge taken for a message.
struct chargejournal_entry_t {
    std::string id;       // the message id
    std::string profile;  // the database profile's name
    int userid = 0;
    std::string username;
    std::string column;   // creditssend or charge_balance
    std::string amount;   // as written into the statement
};

// Notes go to dir/charges from now on; the notes the last run left are
// taken (and their files removed), and the store's loader learns which of
// their messages it loads.  Null or "" stops journaling.  Call before the
// stored messages are loaded and before any thread notes.
void chargejournal_start(const char *dir);
// Whether notes are kept.
bool chargejournal_enabled(void);
// After the stored messages were loaded: the notes of the last run whose
// message was not loaded.  Each is given once.
std::vector<chargejournal_entry_t> chargejournal_unstored(void);
// This thread took (is about to commit) the charge of e.
void chargejournal_note(const chargejournal_entry_t &e);
// The charge of message id (noted by this thread) is settled: its message
// is stored, or the charge was given back.  Nothing happens for an id this
// thread has no note of.
void chargejournal_settle(const char *id);
// Every charge this thread noted is settled.
void chargejournal_settle_all(void);
// The charges this thread noted and has not settled.
std::vector<chargejournal_entry_t> chargejournal_pending(void);
// Stops journaling (a clean stop, after the threads that charge ended):
// the files are removed.
void chargejournal_stop(void);
