// The fork helper of the EBE connector: a small single-threaded process
// that zavd forks at start, before any thread exists, so that fork and exec
// of external programs never happen in the multi-threaded server.
//
// Processes.  The helper listens on a local stream socket.  Each EBE
// instance connects and asks for a worker (command 1); the helper forks
// one, which serves that connection: it takes the program's path (command
// 2) and runs the program once per message (command 3), writing the
// message's text block to the program's standard input and sending back
// the program's process id, its raw wait status and everything it wrote to
// standard output.  The program runs with its path as the only argument and
// the server's environment; nothing of the message ever reaches a shell.
//
// Who may talk to the helper.  A worker runs any path it is given, as the
// server's user, so the socket is reachable by zavd alone:
// - a unix-domain socket lives in a directory of its own, created with
//   mode 0700 inside EBE_SOCKET_DIR (default "/tmp"), so no file of
//   another user can sit at its name and nobody else can reach it; the
//   helper also checks the peer's user id (SO_PEERCRED) on every accept;
// - every connection (unix or TCP on 127.0.0.1) must first send a random
//   token made at start (EBEHELPER_TOKEN_SIZE bytes); a connection that
//   does not is closed before any command is read.
// The socket is created, bound and listening before the fork, so a bind
// failure fails the start, and an EBE_SOCKET_PORT of 0 binds a free port
// that the server learns (ebehelper_port).
//
// Wire protocol: integers are 4 bytes in host order, a buffer is an integer
// length followed by its bytes.  server -> helper: token, then one byte (0
// stop, 1 fork).  worker -> server: its pid.  server -> worker: 2 + buffer
// (path), answered by the worker's pid; 3 + buffer (standard input),
// answered by the program's pid (-1: not started), its raw wait status (126
// when it could not be waited for) and a buffer with its output; 0 ends the
// worker.  Other bytes are ignored.
//
// Lifecycle: ebehelper_init once at server start (server mode only, first,
// before any thread); ebehelper_shutdown at exit.  The helper ends on the
// stop command (after its workers ended) or when the server has died (at
// once, by the parent-death signal SIGKILL: it shares the server's control
// segment, which a restart needs free); a worker ends on the end byte, a
// broken connection, a failed read of a length or body, or at once when
// the helper is gone.
//
// Thread-safety: the process-wide settings are written by ebehelper_init
// before any thread exists and only read afterwards; each connection
// belongs to one thread.
//
// Failure: reads give the value or the stream's negative error (-1 time-out
// or error, -2 closed; a short integer is -1); writes give 0 or -1 and
// never raise SIGPIPE.
#pragma once

#include <sys/types.h>

#include "base/io.h"
#include "base/oqathread.h"
#include "base/vbuf.h"
#include "model/dynconf3.h"

#ifdef __cplusplus
extern "C" {
#endif

// Command bytes.
#define EBEHELPER_CMD_STOP 0   // to the helper: stop
#define EBEHELPER_CMD_FORK 1   // to the helper: fork a worker for this connection
#define EBEHELPER_CMD_PATH 2   // to a worker: the program's path follows
#define EBEHELPER_CMD_RUN 3    // to a worker: run it with this standard input
#define EBEHELPER_CMD_END 0    // to a worker: end

// Bytes of the per-run token every connection starts with.
#define EBEHELPER_TOKEN_SIZE 16
// Longest program path a worker takes.
#define EBEHELPER_MAX_PATH 4095
// Longest standard input a worker takes and longest output it sends back;
// output beyond it is read and dropped, so the program is never blocked.
#define EBEHELPER_MAX_DATA (16 * 1024 * 1024)
// Longest unix-domain socket name.
#define EBEHELPER_MAX_SOCKETNAME 107

// Starts the helper from EBE_SOCKET_DIR and EBE_SOCKET_PORT of the
// configuration (null: the current one).  0, or -1 (logged) when the
// socket cannot be made or the fork fails.  Call before any thread exists.
int ebehelper_init(const dynconf3_t *conf);
// Stops the helper, removes the socket and its directory, waits up to about
// 15 s for the helper to end and then kills it.  Safe without a helper.
void ebehelper_shutdown(void);
// A function the helper runs before it exits (the server's final teardown
// of global state); null for none.  Set before ebehelper_init.
void ebehelper_set_teardown(void (*teardown)(void));

// A descriptor connected to the helper with the token sent, or -1 (logged;
// errno tells why).
int ebehelper_connect(void);
// Sends the stop command on a new connection.
void ebehelper_stop(void);

// The helper's main loop on its listening socket; a worker's main loop on
// its connection (the stream is freed and its descriptor closed at the
// end).
void ebehelper_work(int listener);
void ebehelper_work_one(BUFF *fb);

// The helper's process id (-1 when none was started), its unix socket name
// ("" with TCP) and its port (-1 with a unix socket).
pid_t ebehelper_pid(void);
const char *ebehelper_socketname(void);
int ebehelper_port(void);

// Wire operations.  Reads with a 5-second deadline, or the one given.
int ebehelper_readbyte(BUFF *fb);
int ebehelper_readint(BUFF *fb);
int ebehelper_readbyte_until(BUFF *fb, const deadline_t *deadline);
int ebehelper_readint_until(BUFF *fb, const deadline_t *deadline);
// Reads exactly len bytes into out (emptied first): 0, or the stream's
// negative error (a short read is -1).
int ebehelper_readbody(BUFF *fb, vbuf_t *out, int len, const deadline_t *deadline);
// Writes with no deadline of their own (each wait for room is 5 s); 0 or -1.
int ebehelper_writebyte(BUFF *fb, int byte);
int ebehelper_writeint(BUFF *fb, int value);
// The length, then the bytes when there are any.
int ebehelper_writebuf(BUFF *fb, const void *bytes, int len);
int ebehelper_write(BUFF *fb, const vbuf_t *text);
// Sends the end byte to a worker; the write's result.
int ebehelper_stop_one(BUFF *fb);
// 1 when the peer of the connection has closed it (nothing unread waits).
int ebehelper_peer_closed(BUFF *fb);

#ifdef __cplusplus
}
#endif
