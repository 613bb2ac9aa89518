// The SMTP client connector: an outgoing connector whose messages go out
// as mails over ESMTP (STARTTLS, AUTH PLAIN/LOGIN/CRAM-MD5, DSN), to one
// relay or, in MX mode, to the exchangers of each recipient's domain.
//
// Everything a client or a peer can set (subjects, display names, option
// values, envelope ids, original recipients, mail texts) passes through
// here before it reaches the wire, so that no value can add a header line,
// end DATA early or slip a command into the session:
//   - header values with a CR, LF or other control byte, or bytes above
//     0x7f, become RFC 2047 encoded words (UTF-8, base64), folded;
//   - addresses holding CR, LF, NUL, space, "<" or ">" are refused (591);
//   - ENVID and ORCPT values are xtext (RFC 3461);
//   - every text written after DATA is normalised to CRLF and dot-stuffed;
//   - values inside a delivery report's body are made single-line ASCII.
// The PDU log never shows credentials: AUTH lines are logged as
// "AUTH PLAIN ***" and the answers to 334 as "***".
//
// Callers: the engine runs smtp_serve (installed by smtp_install) as each
// instance's thread; the loop takes messages through the engine's queue,
// connects through its connection set-up and reports each outcome to it.
// The connector loader calls smtp_func_setup.
//
// Thread-safety: the value helpers are pure.  A session (child) belongs to
// the one instance thread that runs it.
#pragma once

#include "base/vbuf.h"
#include "engine/connector.h"
#include "base/oqathread.h"

#ifdef __cplusplus
extern "C" {
#endif

// Capability bits the EHLO reply sets in connectorchild_t.authprotocols.
#define SMTP_AUTH_PLAIN 0x1
#define SMTP_AUTH_LOGIN 0x2
#define SMTP_AUTH_CRAMMD5 0x4
#define SMTP_CAP_DSN 0x40000000
#define SMTP_CAP_STARTTLS ((int)0x80000000u)

// Longest user name and password CRAM-MD5 takes, and longest base64
// challenge accepted from a server.
#define SMTP_CRAM_MAX_CREDENTIAL 255
#define SMTP_CRAM_MAX_CHALLENGE 263

// One reply line (without CR LF).  Returns 1 when the reply goes on
// ("-" in the fourth place), 0 when this line ends it, and -1 for a line
// shorter than four characters (which ends the reply too; *code is left
// alone).  *code gets the three-digit code; the text after the fourth
// character goes to text (replacing it) when text is not null.  For code
// 250 the line is also read as an EHLO capability and its bits are or'ed
// into *caps (DSN only when dsn_on).
int smtp_replyline(const char *line, int *code, vbuf_t *text, int *caps, int dsn_on);

// Header value: written raw when it is printable US-ASCII (tabs allowed)
// and no longer than a header line should be; otherwise as encoded words
// joined by CRLF and a space.  Appends to out, returns its length.
int smtp_header_value(const char *value, vbuf_t *out);
// Display name of From or To: control bytes become spaces (a name is one
// line), and a name with anything but letters, digits, spaces and the
// other RFC 5322 atom characters is written as encoded words so that
// commas, quotes and angle brackets cannot change the address.
int smtp_display_name(const char *name, vbuf_t *out);
// 1 when the address may go into MAIL/RCPT and the From/To fields.
int smtp_address_ok(const char *address);
// RFC 3461 xtext: "+", "=", and bytes outside 0x21..0x7e as "+XX".
int smtp_xtext(const char *value, vbuf_t *out);
// Appends len bytes of text as DATA content: every CR, LF and CR LF
// becomes CR LF and a line starting with "." gets another ".".  The result
// ends with CR LF when the text is not empty, so "." CRLF can follow.
int smtp_dotstuff(const char *text, int len, vbuf_t *out);

// AUTH PLAIN argument: base64 of user NUL user NUL password.
int smtp_auth_plain(const char *user, const char *password, vbuf_t *out);
// CRAM-MD5 answer to a base64 challenge: base64 of user, space and the
// lower-case hex HMAC-MD5 of the challenge keyed with the password.  -1
// (nothing appended) for a user or password over 255 characters or a
// challenge over 263 characters; else out's length.
int smtp_auth_crammd5(const char *user, const char *password, const char *challenge, vbuf_t *out);

// ---- the session -------------------------------------------------------

// Writes len bytes (len < 0: up to the NUL) to the child's connection: 0
// when all were written, else -1.
int smtp_write(connectorchild_t *cc, const char *bytes, int len);
// PDU log of SMTP traffic (len bytes, no line end): a line of the PDU
// facility and/or a database row, as the child's PDU logging says.
// Nothing for empty data.  Credentials never come here: the lines that
// carry them are logged as "AUTH PLAIN ***" and "***".
void smtp_pdudumpraw(connectorchild_t *cc, const char *bytes, int len, int incoming);
// Reads one reply with a deadline in seconds (smtp_readcmd: 30).  Returns
// the code, or -1 for no reply (closed, time-out, a first line shorter
// than four characters).  The last line's text goes to text (may be null).
// A 250 reply's capability lines are or'ed into cc->authprotocols.
int smtp_readcmdt(connectorchild_t *cc, int *code, vbuf_t *text, int secs);
int smtp_readcmd(connectorchild_t *cc, int *code, vbuf_t *text);
// Greeting, EHLO (or HELO), STARTTLS and AUTH as the connector asks: 0
// with the child BOUND, or -1 with the failing code (454 for TLS, -1 for
// no reply or a local refusal) in *err.
int smtp_login(connectorchild_t *cc, int *err);
// One mail transaction: MAIL, RCPT, then DATA with the mail dot-stuffed
// (or RSET with SIMULATE).  envid is written as ENVID and orcpt as ORCPT
// (both xtext) and notify as NOTIFY, when dsn is set and the server
// offered DSN.  0 on success; -1 with the code in *err (591 for an
// address that may not go on the wire, -1 without a reply) and, for
// address faults, the reason in errtext.
typedef struct smtp_envelope_t {
    const char *sender;
    const char *destination;
    const char *ret;      // RET value; null: HDRS
    const char *envid;    // null: no DSN parameters on MAIL
    const char *orcpt;    // null: "rfc822;" and the destination
    int notify;           // >0 SUCCESS,FAILURE; else NEVER
    int dsn;              // ask for notifications (the message is no report)
} smtp_envelope_t;
int smtp_transaction(connectorchild_t *cc, const smtp_envelope_t *env, const char *mail, int maillen, int *err,
                     vbuf_t *errtext);
// RSET: 0 on 250.
int smtp_rset(connectorchild_t *cc);
// "QUIT" and one reply, whatever it is.
void smtp_quit(connectorchild_t *cc);

// The mail header of a message (from and to already checked with
// smtp_address_ok).  Every value a client can set goes through
// smtp_header_value or smtp_display_name.  With full set, the content
// fields for the output code follow and the header ends with an empty
// line; without, it ends without a line break (the MMS mail adds its own
// MIME header).  Appends to out, returns its length.
int smtp_buildheader(connectorchild_t *cc, QE *qe, const char *sender, const char *dest, const char *subject,
                     int outcode, int dlrwish, int full, vbuf_t *out);

// Sends one message in an open session: a text message as a
// quoted-printable mail with the full header, an EMAIL message as the
// mail it carries.  0 on success; -1 with the code in *err (591 and
// "DEST ADDRESS" / "SOURCE ADDRESS" in errtext for refused addresses, 552
// for an empty text the connector refuses, the server's code, or -1).
int smtp_send(connectorchild_t *cc, QE *qe, int *err, vbuf_t *errtext);

// The body of a delivery report sent as mail, appended to body: a short
// receipt, or with DSN on the connector an RFC 3464 multipart/report
// (delimiter "abc").  *subject gets the report's subject (left alone for a
// receipt when the connector has a SUBJECT of its own).
void smtp_builddlr(connectorchild_t *cc, QE *qe, const char *dest, vbuf_t *subject, vbuf_t *body);

// The instance loop of an outgoing SMTP connector: takes each message,
// connects and logs in when there is no session (in MX mode to the
// recipient domain's exchanger, one domain per session), sends it and
// hands the outcome to the engine.  Returns when the thread is to end.
int smtp_serve(connectorthread_t *ct);
// Installs smtp_serve in the engine.  Once at start-up.
void smtp_install(void);

// Fills an SMTP connector's update_retries and logout slots.  0.
int smtp_func_setup(connector_t *c);
// QUIT on the thread's session (logout slot).  0.
int smtp_logout(connectorthread_t *ct);

// Retry bits for a failure status (update_retries slot).
void smtp_update_retries(connectorchild_t *cc, int level, int command, int status);

#ifdef __cplusplus
}
#endif
