// Time readings, protocol time stamps, GSM validity periods, the base and
// spool directories, and a handful of small helpers every program shares.
//
// Clock.  Every reading of "now" that ends up in a time stamp, an expiry
// time or an age goes through xgetsecs2 / xgettime2 / xgettime (and the
// "now" of gettimestamp), which add the process-wide time offset (the
// configured TIME_OFFSET, in minutes, handed to set_time_offset as seconds
// by whoever loads the configuration).  Deadlines, list waits and condition
// waits deliberately read the plain wall clock instead, so a shifted clock
// never stretches or shortens a wait.  xtime_getsecs is the single place
// where wall-clock seconds are read; it is a weak symbol so that a test
// program can link its own replacement and drive the clock.
//
// Protocol time stamps.  calc_prototime writes the time forms of UCP,
// CIMD2, SMPP (absolute and relative) and GSM semi-octets; calc_parsetime
// reads them back.  Both work in the host's local time zone (TZ).
//
// Validity periods.  gsm340_parsevp / gsm340_calcvp convert between the
// relative validity-period octet of GSM 03.40 and seconds.  Absolute
// validity periods use the GSM semi-octet form of calc_prototime.
//
// Directories.  zavdir_init reads the base directory (ZAVDIR, default
// "/etc/zav"); the server stores the result in `zavdir`.  spooldir_init_path
// makes and probes the spool directory (spooldir_init, which reads SPOOLDIR
// from the configuration, is in model/baseconf.h).  oqa_unlink removes a file or an
// empty directory.
//
// Thread-safety: set_time_offset and the assignment of `zavdir` happen once
// during start-up, before any thread exists; afterwards they are only read.
// Everything else is a pure function of its arguments (plus the time zone)
// and may be called from any thread.
//
// Failure: time conversions do not fail; the parsers return 0 for text they
// cannot read.  spooldir_init_path returns null (after an ERROR line) when the
// spool directory cannot be made or written, which the server treats as a
// failed start.
#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Flags of calc_prototime.
#define PROTOTIME_RELATIVE 0x1  // SMPP: the seconds are a relative period
#define PROTOTIME_SECONDS 0x2   // UCP: also write the second

// ---- Clock --------------------------------------------------------------

// Wall-clock seconds (time()).  Weak: a test program may define its own.
time_t xtime_getsecs(void);

// Sets the offset (seconds) added to every time-stamp reading.  The server
// passes TIME_OFFSET * 60.
void set_time_offset(int seconds);
int get_time_offset(void);

// xtime_getsecs() plus the offset; `caller` is accepted for call-site
// documentation only.
time_t xgetsecs2(const char *caller);

// gettimeofday plus the offset.  Either out may be null.  Returns 0; when
// the clock cannot be read both outs are set to -1 and -1 is returned.
int xgettime2(time_t *secs, long *usecs);
// As xgettime2, with milliseconds instead of microseconds.
int xgettime(time_t *secs, long *msecs);

// Sleeps for msecs milliseconds (0 or less returns at once).
void xpause(int msecs);

// ---- Protocol time stamps ----------------------------------------------

// Appends `secs` in the form of protocol `protocol` (protocol_t number:
// 4 UCP, 6 CIMD2, 8 SMPP, 10 GSM; any other gives "YYYY-MM-DD hh:mm:ss").
// `tz` (null or "" when none) replaces the computed SMPP zone and the GSM
// "00".  Returns the buffer's new length.
int calc_prototime(vbuf_t *v, time_t secs, int protocol, const char *tz, int flags);

// Parses a protocol time stamp into seconds since the epoch (local time);
// 0 when the text does not hold the fields the protocol needs.
time_t calc_parsetime(const char *text, int protocol);

// Appends the local time as 14 digits YYYYMMDDhhmmss; secs 0 means now
// (with the offset).  Returns the buffer's new length.
int gettimestamp(vbuf_t *v, time_t secs);

// ---- Validity periods (GSM 03.40 relative form) -------------------------

// Seconds of a relative validity-period octet; 0 for a value outside
// 0 to 255.
long gsm340_parsevp(int octet);
// The largest octet whose period does not exceed `secs` (0 for less than
// 600 seconds or a negative value); periods of 64 weeks and more give 255.
int gsm340_calcvp(long secs);

// ---- Directories and files ----------------------------------------------

// The base directory, set by the server from zavdir_init (null before).
extern char *zavdir;

// Heap copy (caller frees with oqa_free) of $ZAVDIR, or of "/etc/zav"
// when it is not set; a relative $ZAVDIR is made absolute against the
// current directory.  The directory is not checked.
char *zavdir_init(void);

// The base directory in force: `zavdir` when set, else what zavdir_init
// would give ($ZAVDIR or "/etc/zav").  Never null; the pointer stays valid
// for the life of the process unless `zavdir` is changed.
const char *zavdir_get(void);

// Makes and probes the spool directory named by a SPOOLDIR value:
// null or "" means `zavdir`/spool, a value starting with "/" is taken as it
// is, any other is taken under `zavdir`.  Returns a heap copy of the path
// (caller frees), or null after an ERROR line when the directory cannot be
// created or no file can be created in it.  The server reads SPOOLDIR from
// the configuration and calls this.
char *spooldir_init_path(const char *spooldir);

// Removes a file; a directory is removed with rmdir.  Returns the result of
// the removal (0, or -1 with errno set).  Failures other than a missing
// file are logged at DEBUG2.
int oqa_unlink(const char *path);

// ---- Time values ----------------------------------------------------------

void tv_assign2(struct timeval *tv, long secs, long usecs);
void tv_assign(struct timeval *tv, long secs, long msecs);
// -1 or 1 by the seconds; with equal seconds, a's microseconds minus b's.
// A null a gives -1, a null b 1.
long tv_compare(const struct timeval *a, const struct timeval *b);
// *diff = to - from with seconds and microseconds of the same sign.  A null
// from gives `to`, a null to gives -from.
void tv_diff(const struct timeval *from, const struct timeval *to, struct timeval *diff);
// *tv += *add, carrying whole seconds out of the microseconds.
void tv_add(struct timeval *tv, const struct timeval *add);
// Reads a non-negative decimal number of seconds ("1.25").  Returns 1 and
// fills *tv on success, 0 otherwise (null, negative, unreadable or too
// large text; *tv is then unchanged).
int tv_parse(struct timeval *tv, const char *text);

// ---- Command-line helpers --------------------------------------------------

// Prints the two "Invalid option" lines to standard output; the caller
// exits.
void fail_invalidoption(const char *program, const char *option);
// Exits with code 1 after "Option %s requires an argument." when no
// argument follows argv[index].
void checkarg(const char *option, int index, int argc);
// Terminal size of standard output; either out may be null.  Returns the
// ioctl result (0 or -1).
int stty_getwinsize(int *rows, int *cols);

// ---- Other helpers -----------------------------------------------------------

// Sum of the bytes modulo 256; len below 0 means strlen.
int calc_checksum(const char *p, int len);
// Appends the two upper-case hex digits of calc_checksum over the buffer's
// content from `offset` to its end (the UCP checksum).  Returns the new
// length.
int append_checksum(vbuf_t *v, int offset);

void swap_2bytes(uint16_t *p);
void swap_4bytes(uint32_t *p);

#ifdef __cplusplus
}
#endif
