// zavsink's SMTP side: the state machine of the mail-server dialogue and the
// dialogue of one SMTP connection.
//
// Commands are matched on their first characters in any case; nearly every
// line gets "250 Ok" at once, "data" gets "354 Ok", and the end of the mail
// ("." alone) gets a "250 Ok" that is delayed and dropped like any normal
// reply.  While a mail is read (state 4) only "." alone means anything: body
// lines are never taken as commands.  Lines are bounded by
// SINK_SMTP_MAXLINE: a longer command line is refused with "500 Line too
// long", a longer body line is skipped.
//
// The state machine (sink_smtp_step) is pure; the dialogue
// (sink_smtp_dialog) reads lines within 30 seconds each.
#pragma once

#include "tools/sink.h"

// Longest line read, without its line end.
#define SINK_SMTP_MAXLINE 4096
// While the mail itself is read.
#define SINK_SMTP_STATE_DATA 4

typedef struct sink_smtp_reply_t {
    const char *reply; // the reply line, null for none
    msgtype_t msgtype; // how it is queued
    int counts;        // "data": one message more
    int start;         // "helo"/"ehlo": the session starts
    int stop;          // the end of a mail
    int end;           // "quit": the dialogue ends after the reply
} sink_smtp_reply_t;

// One line (without its line end; `overlong` when it was cut) in `state`
// (0 .. 5).  Fills *r and returns the next state.
int sink_smtp_step(int state, const char *line, int overlong, sink_smtp_reply_t *r);
// True for a line that is exactly "exit" in any case.
int sink_smtp_is_exit(const char *line);

// The SMTP dialogue; returns when it has ended.
int sink_smtp_dialog(sink_t *s);
