// Periodic warnings and the start-up progress logger.
//
// The periodic-warning store keeps a recurring problem (an unreachable URL, a
// failing name look-up, a refused login, a TLS error) from flooding the
// logs.  The first occurrence of a text is logged once, at the level the
// caller gave; later occurrences are only counted, and a summary
// "<text>, N more times during the past D seconds|minutes" is written at INFO
// at intervals that double (up to one day) while the problem persists and
// shrink towards 5 seconds once it stops.  The daemon's main loop calls
// periodic_flush once per pass.
//
// The progress logger (periodic_log) writes "<title>, counter N" at most
// every five seconds while the store loaders count records at start.
//
// Thread-safety: periodic_entry/flush/clear serialise on the store's mutex
// and log while holding it (lock order: store lock, then the log lock).  The
// progress logger has no lock: only the thread that loads the stores uses it.
//
// Lifecycle: periodic_init at the start of the run phase; periodic_clear at
// shutdown writes every pending summary and frees the store; a later
// periodic_entry does nothing.
#pragma once

#include <time.h>

#include "base/log.h"
#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// One distinct text of the store (the text is the key).
typedef struct periodic_entry_t {
    int count;     // occurrences since the last summary
    int delta;     // current interval in seconds, 5 .. 86400
    int facility;  // facility of the first occurrence
    time_t after;  // when the next summary is due; 0 for a new entry
} periodic_entry_t;

// Connector children log their first occurrence through their connector's
// level check and rotation parameters.  The connector engine installs its
// check (connectorchild_logcheck) and a function that returns a child's
// connector rotation parameters (may return null); until then a child's
// line is written with xlog.
typedef rotate_params_t* (*periodic_rotate_func_t)(void* cc);
void periodic_set_child_hooks(xlog_callback_t check, periodic_rotate_func_t rotate);
// The installed pair (either pointer may be null).
void periodic_get_child_hooks(xlog_callback_t* check, periodic_rotate_func_t* rotate);

void periodic_init(void);
// Records one occurrence of `text` (flags: facility | level as for xlog) for
// the connector child `cc` (or null).
void periodic_entry(void* cc, int flags, const vbuf_t* text);
void periodic_flush(void);
void periodic_clear(void);
// Copies the state of the entry for `text` into *out: 0, or -1 when the
// store or the entry does not exist.  For diagnostics and tests.
int periodic_lookup(const char* text, periodic_entry_t* out);

// One step of the progress logger: `title` is kept by pointer (normally a
// literal); a new title reports the previous title's count and restarts it;
// a null title reports the pending count and clears the logger.
void periodic_log(const char* title, const char* suffix);

#ifdef __cplusplus
}
#endif
