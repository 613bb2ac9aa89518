// Marks of the messages in the hands of code loaded into the server, and
// the list of messages held because of one.
//
// A plugin loaded into the server (a shared object, a Perl interpreter) can
// take the whole process down while it works on a message.  Restored from
// the spool, the same message would be offered to the same code at every
// start, so one bad message would keep the server down.  To prevent that a
// plugin worker marks the message it hands to its plugin (qemark_set) and
// clears the mark when the call returns (qemark_clear).  A clean stop
// removes every mark (qemark_clear_all); a mark found at the next start
// (qemark_take_all) therefore names a message that was inside a plugin when
// the server ended uncleanly.  The server holds such a message instead of
// sending it, until an operator releases or deletes it; the held list
// (qemark_held_read / qemark_held_write) keeps it held across restarts.
//
// Files, in the spool directory given to qemark_enable:
// - "pluginmarks/": one file per worker, created at the worker's first
//   mark and removed when the worker ends.  Its first line is the mark:
//   message id, connector, plugin and hook, separated by tabs; an empty
//   first line is no mark.  A mark is two writes of a few bytes and no
//   sync: it has to survive the process, not the machine.
// - "pluginheld": the held messages, one line each in the same form,
//   replaced as a whole (written aside, then renamed).
// Neither touches the message store: a held message keeps its record.
//
// Thread-safety: a qemark_t is used by its worker alone; the other calls
// run at start and stop, or (the held list) under the caller's lock.
//
// Failure: marking is best effort.  A mark file that cannot be made leaves
// its worker unmarked (logged once at WARNING); qemark_held_write returns
// -1 when the list could not be replaced.
#pragma once

#include <string>
#include <vector>

// One marked or held message.
struct qemark_entry_t {
    std::string id;
    std::string connector;
    std::string plugin;
    std::string hook;
};

typedef struct qemark_t qemark_t;

// Marks go to dir/pluginmarks from now on; "" or null stops marking.
// Called by the server at start, before any worker runs.
void qemark_enable(const char *dir);

// A worker's mark file, or null when marking is off or the file cannot be
// made.  qemark_close removes the file and frees the holder (null is
// ignored).
qemark_t *qemark_open(void);
void qemark_close(qemark_t *m);
void qemark_set(qemark_t *m, const char *id, const char *connector, const char *plugin, const char *hook);
void qemark_clear(qemark_t *m);

// The marks left by the last run, oldest file first, and the files
// removed.  Empty when marking is off.
std::vector<qemark_entry_t> qemark_take_all(void);
// Empties every mark file (a clean stop: workers that did not end have
// their marks cleared too).
void qemark_clear_all(void);

// The held list: read (empty when there is none) and replaced (0, or -1).
std::vector<qemark_entry_t> qemark_held_read(void);
int qemark_held_write(const std::vector<qemark_entry_t> &held);
