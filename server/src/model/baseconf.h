// The configuration applied to the foundation library: log levels, log
// rotation and the spool directory.
//
// The foundation (base/) knows nothing of the configuration store; it takes
// plain values through setters (log_setlevels2, logserver_initvalues2,
// log_set_rotate_params, spooldir_init_path).  These calls read the keys
// with the configuration's typed getters and hand the values down, so the
// configuration layer calls the foundation and never the reverse.  They keep
// the names the server's start-up and refresh call them by.
//
// Callers: the server at start-up and at every configuration refresh (log
// settings, spool directory); the connector loader for a connector's own
// ROTATELOGS.  A null configuration means the current one, read under the
// configuration lock and copied out before the log lock is taken.
//
// Thread-safety: any thread; each setter takes the log lock for its store.
// Failure: a rotation value that does not parse leaves the defaults and is
// logged at WARNING by the unit parser; spooldir_init gives null after an
// ERROR line.
#pragma once

#include "base/log.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dynconf3_t;

// Called at every configuration load: NOLOGSERVER (default 0) and LOGYEAR
// (default 1), with the global rotation parameters reset until
// log_update_rotate_values runs.
void logserver_initvalues(const struct dynconf3_t *conf);

// DEBUG, LOGLEVEL (default 4), CONNECTOR_LOGLEVEL, DLR_LOGLEVEL and
// SAT_LOGLEVEL (each defaulting to the new general level).  Nothing when
// fromcmd and first are both set: levels from the command line win at the
// first load, while every refresh (first 0) applies the configured ones.
void log_setlevels(const struct dynconf3_t *conf, int fromcmd, int first);

// ROTATELOGS and ROTATELOGS_DEBUG (see log_update_rotate_values2).
void log_update_rotate_values(const struct dynconf3_t *conf);

// What log_update_rotate_values does with the configuration: starts from
// period 0, size 1 GiB, count 10; parses `rotatelogs` (ROTATELOGS) when not
// null/empty into the global set, then `rotatelogs_debug` (ROTATELOGS_DEBUG)
// on top of that into the debug set.
void log_update_rotate_values2(const char *rotatelogs, const char *rotatelogs_debug);

// Parses a rotation setting ("1d", "500M:5") into rp.  One value: secs =
// number x time unit, size 0; two values: size = number x size unit, count =
// second number, secs 0.  Returns the number of values, or 0 on a syntax error
// (rp unchanged).  `kw` names the key in messages.
int log_parse_rotate_values(const char *kw, const char *text, rotate_params_t *rp);

// spooldir_init_path (base/xtime.h) of the configuration's SPOOLDIR: makes
// and probes the directory; a heap copy of its path (caller frees) or null.
char *spooldir_init(const struct dynconf3_t *conf);

#ifdef __cplusplus
}
#endif
