// zavsend's core: submits short messages from the shell or a script.  One
// message from the command line or a file, or a batch file of "recipient
// text" lines, over ZRP to a zavd connector, or as a plain SMPP, UCP or
// CIMD2 client of any centre (printing the id the server gives), or an MMS
// body posted over HTTP (MM1, EAIF; over TLS to an https URL, the server's
// certificate checked, or not at all).  An SMPP session can also query one
// message's state, and SMPP, UCP and CIMD2 sessions can wait for the
// delivery report of the message.
//
// Text: the message is read as its CHARCODE option says (ISO-8859-1
// without one, as zavd reads a ZRP submission) and leaves an SMPP, UCP or
// CIMD2 session in the GSM default alphabet when every character has a
// place there, else in UCS-2; text that is not what CHARCODE says is not
// sent.
//
// Who calls it: the zavsend program (send_main) and the tests.  The session
// start and end are client.h's.
//
// Result and exit status: the run has one result r, the server's answer
// (ZRP RETCODE, SMPP command_status, UCP NACK error code, CIMD2 error code
// 900), or -1 when the tool itself failed or the answer was not the one
// asked for.  Nothing that was asked and not done is reported as success:
// a batch file that cannot be opened or has a line that cannot be read, a
// refused line of a batch, a batch the server refused, a query the centre
// refused, an MMS post that was not answered with 2xx, a --waitdlr whose
// wait ended without the message's own receipt (a line on standard error
// says so; r is -3, exit status 103).  The exit status is r for 0 to 255,
// 255 for larger statuses (an exit status keeps only eight bits, and 0x100
// must not read as success), 100 - r for negative r; start-up failures
// exit 1 to 5 (client.h).
//
// Thread-safety: single-threaded program state.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The whole program; returns the exit status.
int send_main(int argc, char **argv);

// The program's option parser (client_set_get_options): index of the first
// positional argument, or -1 for a usage error.
int send_get_options(int argc, char **argv);

// Text printed for a result ("" for 0); the line ends with a line end.  A
// ZRP code without a text of its own is printed with its number as the
// server's refusal; a negative result (the tool's own failure) as an
// unknown error with its number.  buf (size bytes) holds those two.
const char *send_result_text(int r, char *buf, int size);
// Exit status of a result.
int send_exit_status(int r);

#ifdef __cplusplus
}
#endif
