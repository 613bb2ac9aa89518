// The modem line: a modem (or a GSM phone) on a serial line, opened under
// a lock file, initialised, dialled, answered and hung up, and the reading
// and classification of the result lines it sends.
//
// Callers: the connector engine, for every connector with a MODEM device,
// through connector_modem_hooks() (modem_install fills modem_open, modem_answer,
// modem_connect, modem_disconnect and mwait_for_message): an outgoing
// connector dials before its session, an incoming one waits for a call and
// keeps its line between calls.  The GSM modem connector (drivers/gsm.h)
// opens its line with modem_open and reads every response with
// mread_message.
//
// Result codes left in the holder's `message` (msg_parse): -1 nothing
// recognised (also while waiting and after a failed read), 0 OK, 1
// CONNECT... / VCON / +FCO..., 2 RING, 3 NO CARRIER, 4 ERROR, 6 NO DIAL
// TONE / NO DIALTONE, 7 BUSY, 8 NO ANSWER, 17 XON, 18 CED, 19 a line of
// the single character XOFF; a line that begins with a digit is a numeric
// result of that digit's value.  +FTI: and +FTSI: lines set `remote_id`.
//
// The line is locked (base/lockfile.h) from a successful modem_open until
// modem_disconnect without keepopen.  An open that fails after the lock was
// made, and a dial that ends without CONNECT, give the line and its lock up
// again, so the next attempt can have them.
//
// Thread-safety: one modem belongs to one connector instance and only its
// thread talks to the line; the holder's `message`, `msgtxt` and
// `remote_id` are written under the holder's lock, so another thread may
// read them under it.  Reads and writes take the stream's own locks.
//
// Failure: modem_open's failures are logged at ERROR level and give -1;
// reads give -1 on a time-out, a failed read or a line that hung up.
#pragma once

#include "base/io.h"
#include "engine/connector.h"

#ifdef __cplusplus
extern "C" {
#endif

// Longest result line kept while reading; the rest of a longer line is
// read and dropped.
#define MODEM_LINE_MAX 2048

// Fills connector_modem_hooks().  Once at start-up.
void modem_install(void);

// Locks and opens the holder's `line`, sets it up (the connector's
// MODEM_BPS, 8 data bits, no parity, raw, XON/XOFF both ways) and
// initialises the modem (AT, then INITSTRING or "AT&F&C1&D2Q0E0").  0, or
// -1 (logged; the line is not left locked or open).
int modem_open(connectorchild_t *cc);
// Opens the line and dials "ATDT" and the number (null: none).  The
// outcome is left in the holder's `message` (1 CONNECT; -1 when the line
// could not even be opened) and also returned.
int modem_connect(connectorchild_t *cc, const char *number);
// Waits for a call on the open line: 0 when CONNECT arrived, -1 otherwise
// (the line hung up, the instance is stopped, another result arrived).
int modem_answer(connectorchild_t *cc);
// Hangs up (DTR dropped for a second).  With keepopen the modem's answer
// is read; without it the line is closed and its lock removed.  Always 0.
int modem_disconnect(connectorchild_t *cc, int keepopen);

// Reads one result line from the holder's stream before the deadline and
// classifies it into `message` and `msgtxt`.  0; -1 on a time-out or a
// failed read; -2 when there is no line to read: the stream ended (the
// device went away, the line hung up) or the holder has none.  `message` is
// -1 on both failures.
int mread_message(FaxData *fd, const deadline_t *deadline);
// The same, taking the `size` bytes of `buf` first (buf may be null); the
// stream is read only once they are used up (a holder without stream then
// fails the read with -2).
int mread_message_buf(FaxData *fd, const char *buf, int size, const deadline_t *deadline);
// Classifies one line (NUL-terminated) into fd->message and returns the
// code; +FTI:/+FTSI: lines set fd->remote_id (at most 63 characters).
int msg_parse(FaxData *fd, const char *line);
// Reads until exactly `text` has arrived (overlapping starts count: "ab"
// is found in "aab").  0, or -1 when a read fails first.  An empty text is
// there at once.
int mwait_for_message(FaxData *fd, const char *text, const deadline_t *deadline);

// Scales every time limit of the modem line and the GSM connector, in
// percent (100, the default, is real time; values below 1 restore it).
// Process-wide; set before connector threads run (tests).
void modem_set_timescale(int percent);
// A deadline `tenths` tenths of a second from now, scaled.
void modem_deadline(int tenths, deadline_t *d);

#ifdef __cplusplus
}
#endif
