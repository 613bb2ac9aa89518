// Marks of the messages in the hands of code loaded into the server, and
// the lists of messages held because of one.
//
// A plugin loaded into the server (a shared object, a Perl interpreter) can
// take the whole process down while it works on a message.  Restored from
// the spool, the same message would be offered to the same code at every
// start, so one bad message would keep the server down.  To prevent that a
// plugin worker marks the message it hands to its plugin (qemark_set) and
// clears the mark when the call returns (qemark_clear).  A clean stop
// removes every mark (qemark_clear_all); a mark found at the next start
// (qemark_take_all) therefore names a message that was inside a plugin when
// the server ended uncleanly.
//
// An unclean end is most often not the plugin's doing (kill -9, the OOM
// killer, a power cut), and every worker inside a call at that moment
// leaves a mark.  So the server notes in the mark when it goes down on a
// fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) of the plugin's
// own doing: a fault or a signal raised in the thread of a worker that is
// inside its plugin, or a signal the process sent itself (kill, as Perl's
// CORE::dump does), which may land on any thread while the call that sent
// it goes on and returns: such a mark is `fatal`.  That is why a returned
// call keeps its mark (qemark_clear) until the outcome of its message is
// recorded (qemark_settle), and a settled call keeps it until the worker's
// next call: a signal the process sends itself marks every call under way
// and every returned or settled one, since the store may not have written
// a settled message's end yet (one whose end is written is not loaded at
// the next start, and its mark holds nothing).  A signal another
// process sends (kill -SEGV from a shell) is no plugin's doing and marks
// nothing.
// The server holds the message of a fatal mark, and of a mark whose
// message was marked at the unclean end before too (the list of the last
// end, qemark_last_read / qemark_last_write); the message of any other mark
// is queued again.  The held list (qemark_held_read / qemark_held_write)
// keeps a message held across restarts.
//
// Files, in the spool directory given to qemark_enable:
// - "pluginmarks/": one file per worker, created at the worker's first
//   mark and removed when the worker ends.  Its first byte is the state of
//   the mark ("\n" none, a blank inside a call, "r" the call returned and
//   its message's outcome is not recorded yet, "s" its outcome is recorded
//   (the worker's last call), "!" the server went down on
//   a fatal signal of that call); the mark follows it on one line: message
//   id, connector, plugin and hook, separated by tabs.  A mark is one write
//   of a few bytes and no sync: it has to survive the process, not the
//   machine.  (A first line without the state byte is read as a mark
//   inside a call.)
// - "pluginheld": the held messages, one line each in the same form,
//   replaced as a whole (written aside, then renamed).
// - "pluginlast": the marks of the last unclean end whose messages were
//   queued again, in the same form.
// Neither touches the message store: a held message keeps its record.
//
// Signals: qemark_enable installs the handler of the fatal signals once.
// It writes the state byte with one pwrite (async-signal-safe) when its
// thread is inside a marked call (or, for a signal the process sent itself
// with kill, into every mark inside a call or returned), puts back the
// action the signal had before (the default one, unless a tool installed
// its own) and lets it take its course: a fault is run again, a signal
// sent by a process is raised again.
//
// Thread-safety: a qemark_t is used by its worker alone, and settled by
// any thread (one lock guards the marks' messages); the other calls run at
// start and stop, or (the lists) under the caller's lock.
//
// Failure: marking is best effort.  A mark file that cannot be made leaves
// its worker unmarked (logged once at WARNING); qemark_held_write and
// qemark_last_write return -1 when the list could not be replaced.
#pragma once

#include <string>
#include <vector>

// One marked or held message.
struct qemark_entry_t {
    std::string id;
    std::string connector;
    std::string plugin;
    std::string hook;
    // The server went down on a fatal signal while this message was
    // inside the plugin (marks only).
    bool fatal = false;
};

typedef struct qemark_t qemark_t;

// Marks go to dir/pluginmarks from now on; "" or null stops marking.
// Called by the server at start, before any worker runs; the first call
// with a directory installs the handler of the fatal signals.
void qemark_enable(const char *dir);

// A worker's mark file, or null when marking is off or the file cannot be
// made.  qemark_close removes the file and frees the holder (null is
// ignored).
qemark_t *qemark_open(void);
void qemark_close(qemark_t *m);
void qemark_set(qemark_t *m, const char *id, const char *connector, const char *plugin, const char *hook);
// The call returned: the mark stays, as returned, until its message's
// outcome is recorded or the worker marks its next call.
void qemark_clear(qemark_t *m);
// The outcome of message id is recorded (it was queued, sent and answered,
// or ended): a returned mark of it is cleared.  Cheap while no mark is
// returned; any thread.
void qemark_settle(const char *id);

// The marks left by the last run, oldest file first, and the files
// removed (a returned mark that is not fatal is no mark).  Empty when
// marking is off.
std::vector<qemark_entry_t> qemark_take_all(void);
// Empties every mark file (a clean stop: workers that did not end have
// their marks cleared too).
void qemark_clear_all(void);

// The held list: read (empty when there is none) and replaced (0, or -1).
std::vector<qemark_entry_t> qemark_held_read(void);
int qemark_held_write(const std::vector<qemark_entry_t> &held);
// The list of the last unclean end: read (empty when there is none) and
// replaced (0, or -1; an empty list removes the file).
std::vector<qemark_entry_t> qemark_last_read(void);
int qemark_last_write(const std::vector<qemark_entry_t> &last);
