// The log facility: every module of every program reports through xlog().
//
// A log call carries one flags byte: the facility in the high nibble (which
// file the line belongs to) and the level in the low nibble (0 FATAL .. 6
// DEBUG2).  The facility picks the file under the log directory ($ZAVLOGDIR,
// else "log" in the base directory): "general" (levels 0..4) with its
// companion "debug" (every general line while debug output is on), the fixed
// files "orphans", "profiling", "twinsite", and one file per object for
// connectors ("connector." + name), PDU traces ("pdu."), plugins ("plugin."),
// database profiles ("db."), services ("service.") and groups ("group.").
// A line is: local time with six decimals, one blank, for some facilities
// "|" + 16 hex digits of the thread id + "| ", for most the level name
// padded to nine characters, then the caller's text (which by convention
// starts with "%s: " and the reporting function's name).  Files are rotated
// by time (renamed with the start of the period they cover) and by size
// (numbered generations ".1" .. ".count").
//
// Lifecycle: logserver_alloc() before anything logs; until then and after
// logserver_free() every call is a no-op.  Every configuration load applies
// the settings with logserver_initvalues(), log_setlevels() (unless levels
// came from the command line) and log_update_rotate_values(), which read the
// configuration (model/baseconf.h) and hand the values to the plain setters
// below; programs without a configuration call the setters directly.  The
// daemon calls logserver_flush() once per main-loop pass.
//
// Thread-safety: any thread may log.  Lock order: the global log lock, then
// a queue's lock, then the stdio stream's lock.  The log lock is not
// recursive: nothing that runs under it may log (the rotate walkers below
// only list names).  A component with its own lock that logs while holding
// it must take that lock before the log lock (the periodic-warning store
// does so).
//
// Failures are never reported to the caller: a log directory that cannot be
// created or written is reported once on standard error and its lines are
// dropped; a file that cannot be opened drops the line and is retried at the
// next one.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Levels (low nibble of the flags byte) and facilities (high nibble).  One
// enumeration, so that XLOG_FAC_PDU | XLOG_INFO is a plain int expression.
enum {
    XLOG_FATAL = 0,
    XLOG_CRITICAL = 1,
    XLOG_ERROR = 2,
    XLOG_WARNING = 3,
    XLOG_INFO = 4,
    XLOG_DEBUG = 5,
    XLOG_DEBUG2 = 6,

    // Any other facility value is written as a general line.
    XLOG_FAC_GENERAL = 0x00,
    XLOG_FAC_CONNECTOR = 0x10,  // "connector." + name
    XLOG_FAC_ORPHANS = 0x30,    // "orphans"
    XLOG_FAC_PLUGIN = 0x40,     // "plugin." + name
    XLOG_FAC_PDU = 0x50,        // "pdu." + name
    XLOG_FAC_DLR = 0x60,        // written as general lines
    XLOG_FAC_PROFILING = 0x70,  // "profiling"
    XLOG_FAC_SAT = 0x80,        // written as general lines
    XLOG_FAC_DB = 0x90,         // "db." + name
    XLOG_FAC_SERVICE = 0xA0,    // "service." + name
    XLOG_FAC_TWINSITE = 0xB0,   // "twinsite"
    XLOG_FAC_GROUP = 0xC0,      // "group." + name
};

// Length of a time stamp from log_gettime(): 26 with the year, 22 without.
#define LOG_TIMESTAMP_MAX 26
// Size a buffer handed to version_get() must have.
#define VERSION_BUFSIZE 64
// Release number of this build.
#define ZAV_RELEASE "7.2.35"

// Rotation parameters: one global set, one for the debug file, optionally
// one per connector.
typedef struct rotate_params_t {
    int secs;      // period of time rotation in seconds; <= 0: none
    int64_t size;  // size limit in bytes; <= 0: no size rotation
    int count;     // numbered generations kept by size rotation
} rotate_params_t;

// Verdict of an object's own level check (connectorchild_logcheck is the
// usual one): called with the object and the flags byte, 1 means write.
typedef int (*xlog_callback_t)(void* obj, int flags);

// Process-wide levels.  All 4 (INFO) before configuration.  A refresh
// changes them while every other thread logs: each is read with
// log_level_get and written with log_level_set (or the setters below),
// never plainly.
extern int xloglevel;     // general
extern int cc_loglevel;   // connectors
extern int dlr_loglevel;  // delivery reports (facility 0x60)
extern int sat_loglevel;  // address translation (facility 0x80)
extern int debug_enabled; // the "debug" file is written
extern int logstdout;     // echo every line to standard output
extern int logyear;       // 1: full date in time stamps (default)

// An atomic (relaxed) load and store of one of the values above.
static inline int log_level_get(const int* level) { return __atomic_load_n(level, __ATOMIC_RELAXED); }
static inline void log_level_set(int* level, int value) { __atomic_store_n(level, value, __ATOMIC_RELAXED); }

// ---- writing lines -------------------------------------------------------

// One line.  Level filter: level <= xloglevel, or a profiling line (0x70)
// while profiling is enabled, or a 0x60 line with level <= dlr_loglevel, or a
// 0x80 line with level <= sat_loglevel; 0x60 and 0x80 lines are written as
// general lines.  Per-object facilities have no object name here: their lines
// go to the general file.  xlog, xlog_cb and log_gettime are weak: the log
// tools link a logger of their own to standard output (tools/log2.cc).
void xlog(int flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// 1 when xlog would write a line with these flags (its level filter).
int xlog_enabled(int flags);
void xlogv(int flags, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// A line approved by cb(obj, flags) (or by the 0x60/0x80 rules of xlog); the
// general level is not consulted.  A null cb falls back to xlog's filter.
// rp is used for size rotation when the facility is 0x10 or 0x50 and rp has
// a period or a size; otherwise the global parameters apply.
void xlog_cb(xlog_callback_t cb, void* obj, rotate_params_t* rp, int flags, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// A line for the object file of `name` (connector, pdu, plugin, db, service,
// group facilities); a null cb approves every line.  0x60 lines are written
// as general lines, 0x80 is not folded.  Global rotation parameters.
void xlog_cb2(xlog_callback_t cb, void* obj, const char* name, int flags, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// As xlog_cb2, with rotation parameters as for xlog_cb.
void xlog_cb3(xlog_callback_t cb, void* obj, const char* name, rotate_params_t* rp, int flags,
              const char* fmt, ...) __attribute__((format(printf, 6, 7)));

// Always written, to "group." + group name; thread id and no level name.
void xlog_group(const vbuf_t* group, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes `line` exactly as given (the caller built the prefix with
// log_gettime) to the 0x10 or 0x50 file of `name`.  No level filter.  `rp`
// (may be null) gives the connector's own period and size; missing parts fall
// back to the global parameters.  `now` is the caller's time stamp second.
void xlogconnector(int flags, const char* name, rotate_params_t* rp, const char* line, time_t now);

// The calling thread's identifier as the log lines show it: its first
// eight bytes in memory order as 16 upper-case hex digits.  out must hold
// 17 bytes (NUL-terminated).
void log_thread_hex(char* out);

// Writes the time stamp (wall clock plus the time offset, local time) into
// buf, which must hold LOG_TIMESTAMP_MAX + 1 bytes; stores the seconds in
// *now when given.  Returns the stamp's length plus one.
int log_gettime(char* buf, time_t* now);

// ---- text from outside ------------------------------------------------------

// Most bytes of one outside text that a log line shows.
#define LOG_SAFE_SHOWN 256
// Room log_safe needs: every shown byte may take four ("\xHH"), then the
// marker "...(N bytes)" and the NUL.
#define LOG_SAFE_SIZE (LOG_SAFE_SHOWN * 4 + 32)

typedef struct logsafe_t {
    char text[LOG_SAFE_SIZE];
} logsafe_t;

// Text that came from outside (a peer's name or system_id, an address, a
// message text, a reference, a URL, a header) made fit for one log line, so
// that a peer can neither forge lines nor flood the files: every control
// byte (below 0x20, and 0x7f) is shown as "\xHH" (a line feed as "\x0a"), a
// backslash as "\\", and of a text longer than LOG_SAFE_SHOWN bytes only
// the first LOG_SAFE_SHOWN are shown, followed by "...(N bytes)" with its
// whole length.  Other bytes are kept as they are.  len < 0 takes the text
// up to its NUL (embedded NULs are shown when len is given); a null text
// gives "".  Writes into out, returns out->text.  Costs one pass over at
// most LOG_SAFE_SHOWN bytes (after a strlen when len < 0) and no
// allocation; for a line that may be filtered out, call it only once the
// line's level passes (xlog_enabled, connectorchild_logcheck).  Passwords
// never go into log lines, made safe or not.
const char* log_safe(logsafe_t* out, const char* text, int len);

// ---- life cycle -----------------------------------------------------------

// Creates the log lock and queue map, reads $ZAVLOGDIR, the clock and the
// UTC offset.  Returns 0, or -1 when it was already allocated.
int logserver_alloc(void);

// Flushes every open file, applies time rotation; once per main-loop pass.
void logserver_flush(void);

// Closes and frees everything; later calls are no-ops until the next
// logserver_alloc (which determines the log directory anew).
void logserver_free(void);

// Ends the flush-after-every-line of start-up.
void log_enable_flushlogs(void);

// Take and release the global log lock; the label only names the caller.
void log_lock(const char* label);
void log_unlock(const char* label);

// ---- settings (called by the configuration reader / daemon) ---------------

// What logserver_initvalues does with the configuration: under the log lock,
// resets the global rotation parameters to zero, flushlogs = nologserver > 0,
// logyear = logyear_ > 0.
void logserver_initvalues2(int nologserver, int logyear_);

// What log_setlevels does with the configuration.  Nothing when fromcmd and
// first are both set.  Otherwise the general level is 6 when debug > 0, else
// loglevel; connector/dlr/sat levels below 0 mean "not configured" and take
// the new general level.  Debug output is on exactly when any level is > 4.
void log_setlevels2(int fromcmd, int first, int debug, int loglevel, int connector_level,
                    int dlr_level, int sat_level);

// Levels from the command line (--debug): general, connector and
// delivery-report levels; debug output follows.
void log_setlevels_cmdline(int level);

// Plain setter of both rotation sets (null leaves a set unchanged).
void log_set_rotate_params(const rotate_params_t* global, const rotate_params_t* debug);

// Copies the current rotation sets out (either pointer may be null).
void log_get_rotate_params(rotate_params_t* global, rotate_params_t* debug);

// Level of a level name: "DEBUG2" 6, "DEBUG" 5, "INFO" 4, "WARNING" 3,
// "ERROR" 2, "CRITICAL" 1, any other text 3, null -1 (exact, case-sensitive).
int getloglevelfromstr(const char* s);

// Time rotation renames the files of objects that exist in other registries
// (connectors without their own period: 0x10 and 0x50; plugins 0x40; database
// profiles 0x90; groups 0xC0).  Each registry adds one walker; at every new
// period the walker is called under the log lock and calls add(facility,
// name, ctx) for each object.  A walker must not log or take a lock that is
// held by anyone who logs.  Returns 0, -1 when the walker table is full.
typedef void (*log_rotate_add_t)(int facility, const char* name, void* ctx);
typedef void (*log_rotate_walker_t)(log_rotate_add_t add, void* ctx, void* arg);
int log_add_rotate_walker(log_rotate_walker_t walker, void* arg);
void log_clear_rotate_walkers(void);

// ---- capture --------------------------------------------------------------

// While capturing, the caller's text of every line of level 0..3 that
// passes the filters of xlog/xlog_cb/xlog_cb2/xlog_cb3, from any thread, is
// also kept (without prefix).  log_get_captured returns the texts (heap
// strings, the array frees them with oqa_free) and stops capturing; the
// caller destroys the array.  Null when not capturing.
void log_capture(void);
pbuf_t* log_get_captured(void);

// While buf is set, the caller's text (without prefix or line break) of the
// last ERROR or more urgent line this thread logs is kept in buf (size
// bytes, cut to fit; "" until one comes).  Null stops it.  Per thread.
void log_keep_last_error(char* buf, size_t size);

// ---- version --------------------------------------------------------------

// "%s.%s/%s": release, six-hex-digit build identifier, build date
// (year-month-day).  buf must hold VERSION_BUFSIZE bytes; returns buf.
char* version_get(char* buf, const char* release);
// "Linux 64-bit".
const char* version_getos(void);
// Prints the banner (dashes, "%s %s (%s)", dashes) to standard output.
void version_info2(const char* product, const char* release);
// version_info2("ZAVOREL", ZAV_RELEASE).
void version_info(void);

#ifdef __cplusplus
}

// log_safe for one argument of one log call: the temporary lives until the
// end of the call's statement, e.g.
//   if (xlog_enabled(XLOG_DEBUG)) xlog(XLOG_DEBUG, "id `%s'\n", LogSafe(id).c_str());
class LogSafe {
public:
    explicit LogSafe(const char* text, int len = -1) { log_safe(&s_, text, len); }
    LogSafe(const LogSafe&) = delete;
    LogSafe& operator=(const LogSafe&) = delete;
    const char* c_str() const { return s_.text; }

private:
    logsafe_t s_;
};
#endif
