// Start and end of a client program's session with a running zavd (or,
// for zavsend, with any SMPP, UCP or CIMD2 centre or MMS intake): the
// account file "client.cfg", the options every client shares, one TCP
// connection, the log-on (ZRP LOGON, or an SMPP bind_transceiver), and at
// the end the log-off and the release of everything.
//
// Who calls it: the client programs (zavsend, zavclient, zavstat).  Each program installs its own option parser with
// client_set_get_options before client_init; the parser handles the
// program's own options and calls client_common_option for the shared ones.
//
// Secrets.  The password never comes from the command line, where every
// local user can read it (ps, /proc/PID/cmdline) and where it lands in
// shell histories: it comes from client.cfg, from the environment variable
// ZAVPASSWORD, or from a prompt without echo on the terminal when
// `--password` is given (the option takes no value).  A client.cfg that
// holds PASSWORD must belong to the user running the program and must not
// be readable or writable by group or others; otherwise the start is
// refused.
//
// The session is a plain stream driven with the protocol codecs
// (model/zrpframe, drivers/*_pdu, web/http), not a connector of the engine.
// The few connector functions those codecs reach are replaced by
// clients/connector2.cc, so a client program links nothing of the engine,
// the stores, their databases, the plugins or the routing.
//
// Thread-safety: one session per process, driven by the program's one
// thread.
//
// Failure: client_init returns the start-up codes below; the program calls
// client_exit(null) and exits with the code negated (1 to 5).
#pragma once

#include "base/io.h"
#include "base/oqathread.h"
#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Start-up failures of client_init.
#define CLIENT_ERR_ACCOUNT -1   // no user name or password
#define CLIENT_ERR_SERVER -2    // no host or port
#define CLIENT_ERR_CONNECT -3   // the connection could not be made
#define CLIENT_ERR_CONFIG -4    // client.cfg missing or unsafe, usage error
#define CLIENT_ERR_LOGON -5     // log-on refused or unanswered

// Protocol numbers a client session can speak.
#define CLIENT_PROTOCOL_ZRP 1
#define CLIENT_PROTOCOL_UCP 4
#define CLIENT_PROTOCOL_CIMD2 6
#define CLIENT_PROTOCOL_SMPP 8
#define CLIENT_PROTOCOL_OIS 9
#define CLIENT_PROTOCOL_MM1 14
#define CLIENT_PROTOCOL_EAIF 15

// Environment variable that may carry the password.
#define CLIENT_PASSWORD_ENV "ZAVPASSWORD"

// Process-wide session state.
extern char *client_host;        // heap, or null
extern vbuf_t client_port;       // decimal text
extern char *client_username;    // heap, or null
extern char *client_password;    // heap, or null; wiped when freed
extern int client_protocol;      // 0 until chosen; client_init makes it ZRP
extern int quiet;                // no start-up messages when non-zero
extern FaxData *client_fd;       // the session's connection, after client_init
extern int client_smpp_seq;      // last SMPP sequence number used
extern int client_trn;           // last UCP transaction or CIMD2 packet number used
extern int client_host_given;    // --host was on the command line
extern int client_port_given;    // --port was on the command line

// A program's option parser: the index of the first argument that is not
// an option, or -1 for a usage error.
typedef int (*client_get_options_t)(int argc, char **argv);
void client_set_get_options(client_get_options_t parser);

// The options shared by every client, for a program's parser: argv[*index]
// is the option (already known to start with "-").  1 when it was one of
// them (*index moves past its value), 0 when it is not, -1 for an invalid
// use.  `--help` is left to the program.  A missing value prints "Option %s
// requires an argument." and exits 1.
int client_common_option(int argc, char **argv, int *index);

// Reads "client.cfg" in the base directory into the state above.  0; -1
// when it cannot be opened; -2 when it holds PASSWORD and another user owns
// it or group or others may read or write it (a message is printed).
int client_config_read(void);

// The whole start-up; the parser's index on success, or a code above.
// isadmin may be null.
int client_init(int argc, char **argv, int *isadmin);

// Logs off (ZRP LOGOFF, SMPP unbind) when a session is open, closes the
// connection and frees the state.  Always 0; safe after a failed start.
int client_exit(FaxData *fd);

// SMPP on the session: writes one PDU (sequence number, status and body
// from op; see drivers/smpp_pdu.h), and reads one before the deadline.
// Write: 0 or -1.  Read: 0 a PDU was decoded into op (initialised by the
// caller), -1 none in time or not decodable, -2 the connection is closed.
struct smpp_op_t;
// The next UCP transaction number (0 to 99) or CIMD2 packet number (odd,
// 1 to 255) of the session.
int client_next_trn(void);
int client_smpp_write(struct smpp_op_t *op);
int client_smpp_read(struct smpp_op_t *op, const deadline_t *deadline);

// Reads one STX..ETX frame (UCP, CIMD2) into v (emptied first) before the
// deadline.  The frame's length, -1 none in time, -2 closed.
int client_read_frame(vbuf_t *v, const deadline_t *deadline);

// True when arg is the option name written with one dash or two.
int client_is_option(const char *arg, const char *name);

#ifdef __cplusplus
}
#endif
