// The EBE connector: delivers each message by running an external program
// (the connector's ADDRESS) once, through a worker of the fork helper
// (drivers/ebehelper.h).  The program gets the message's text block
// (engine/queue.h, qe_print) on standard input; its exit status decides the
// message's fate and its standard output can go along as the response text
// (USE_RESPONSE).
//
// Outcomes, unless the connector's retry scheme has a line for the status:
// - exit 0: sent (delivered);
// - exit 1, 8 or 9: failed for good (1 also when the program could not be
//   started; 8 and 9 also for addresses that cannot be sent);
// - any other exit n: failed with status n and retried;
// - killed by a signal, or running longer than the run time-out (30 s, then
//   killed with its process group), or not waitable: status 127, retried
//   and counted as a connection failure;
// - no wait status even 15 s after the kill: status 2, retried;
// - no helper, no worker or a failed path or run transfer: a connection
//   failure (event CONNECT; the connector is held 5 s); a run command that
//   cannot even be written puts the message back unchanged.
// A worker whose connection failed is killed and given up; the next message
// forks a new one.
//
// Callers: the engine's session loop runs ebe_serve as the instance thread
// of protocol EBE (through connector_protocol_hooks()->ebe_serve, set by
// ebe_install); connector creation calls ebe_func_setup; the engine's retry
// decision calls the update_retries slot.  Outcomes go to the engine:
// connector_after_send, and the connection failure path of
// engine/connectorconnect.h.
//
// Thread-safety: each instance thread owns its worker connection; nothing
// is shared between instances but the helper's settings, written once
// before any thread starts.
#pragma once

#include <sys/types.h>

#include "base/io.h"
#include "base/vbuf.h"
#include "engine/connector.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sets connector_protocol_hooks()->ebe_serve.  Once at start.
void ebe_install(void);
// The instance thread's loop; returns when the thread is to end.
int ebe_serve(connectorthread_t *ct);
// Fills the operation slots of an EBE connector (update_retries only).
void ebe_func_setup(connector_t *c);
// The retry policy when no line of the retry scheme matches.
void ebe_update_retries(connectorchild_t *cc, int level, int command, int status);
// The PDU log entry of one run ("path:" and the text block as NAME:value).
void ebe_pdudump(connectorchild_t *cc, const vbuf_t *text);
// Kills the worker when *worker is positive (and sets it to 0), then closes
// and frees the connection (*fb becomes null).
void ebe_killhelper(BUFF **fb, pid_t *worker);

// The deadlines of a run in seconds: the wait status, the wait after the
// kill, the output.  Defaults 30, 15, 20; values below 1 restore them.
// For tests; set while no EBE thread runs.
void ebe_set_timeouts(int run_secs, int kill_secs, int output_secs);

#ifdef __cplusplus
}
#endif
