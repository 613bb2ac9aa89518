// The connector state machine: a connector with CSM (flag word 2 bit
// CF2_CSM) runs each instance as an event-driven machine instead of the
// thread-per-direction session loop.  One thread per child (its instance
// thread) drives connect, bind, send, receive, unbind and disconnect, and
// reads the connection through a libevent loop of its own instead of a
// reader thread.
//
// The machine (csm_t, opaque here) belongs to the child (connectorchild_t
// .csm): made when the instance is registered, freed with the child.  The
// instance thread calls csm_run once per step until it returns 0
// (TERMINATED).  Drivers, the queues and the engine feed it events with
// csm_handle_event, directly or through cc_wakeup, from any thread.  A
// step reads the state, decides under the child's condition mutex, may
// sleep on the condition (at most a second) or run the event loop (at most
// a second, broken early by a wake-up), and then does its slow work (the
// connect, the accept turn, writes, the logout, the disconnect) with the
// mutex released.  State changes made during a step take effect in the
// next step.
//
// Waking: while the machine reads through its loop (RUN_EVENT_LOOP) an
// event that needs a step writes one byte to the machine's self-pipe,
// which breaks the loop; otherwise it signals the condition.  Both pipe
// ends are non-blocking: a byte already pending is enough, so a wake-up
// never blocks, however many come while the loop does not run.
//
// Time limits: a logout without answer ends the session 5 s later; a bind
// without answer ends it after OPSENTEXPIRES; an accepted connection
// without a bind is closed after IDLETIMEOUT like an idle session.
//
// Thread-safety: everything in the machine is guarded by the child's
// condition mutex; csm_handle_event may be called from any thread, also
// from the machine's own thread while it holds the mutex (the login and
// keep-alive run under it, and a driver may raise events from there).  The
// event loop runs only in the machine's own thread.
//
// Failure: a machine that cannot get its self-pipe or event base is not
// made (the child then runs the session loop); a connection without a
// descriptor ends the session.
#pragma once

#include "base/lock.h"
#include "engine/connector.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum csm_state_t {
    CSM_STATE_IDLE = 0,
    CSM_STATE_LISTENING = 1,
    CSM_STATE_FAILED = 2,
    CSM_STATE_ERROR = 3,  // named only: a failed connection passes FAILED to IDLE
    CSM_STATE_CONNECTING = 10,
    CSM_STATE_CONNECTED_OUT = 11,
    CSM_STATE_BIND_OUT = 12,
    CSM_STATE_BIND_SENT = 13,
    CSM_STATE_SET_BOUND = 14,
    CSM_STATE_CONNECTED_IN = 20,
    CSM_STATE_BOUND = 21,
    CSM_STATE_BOUND_SEND_REPLY = 22,
    CSM_STATE_ACTIVE = 30,
    CSM_STATE_SEND_PDUS = 31,
    CSM_STATE_WINDOW_FULL = 32,
    CSM_STATE_CLOSING_OUT = 40,
    CSM_STATE_UNBIND_SENT = 41,
    CSM_STATE_DISCONNECTED = 42,
    CSM_STATE_GET_PROXY_IN = 70,
    CSM_STATE_PROXY_SLAVE_BIND = 71,
    CSM_STATE_PROXY_SLAVE_BINDING = 72,
    CSM_STATE_PROXY_BEFORE_BIND = 73,
    CSM_STATE_PROXY_BIND_OUT = 74,
    CSM_STATE_PROXY_BIND_SENT = 75,
    CSM_STATE_PROXY_SLAVE_BOUND = 76,
    CSM_STATE_STOP_PROXY = 77,
    CSM_STATE_TERMINATED = 99,
} csm_state_t;

// Flags of a machine, in the order csm_flag_name prints them.
#define CSM_FLAG_TERMINATE 0x1
#define CSM_FLAG_PROXY 0x2
#define CSM_FLAG_PROXY_CAN_BIND 0x4
#define CSM_FLAG_BIND_RESPONSE_SENT 0x8
#define CSM_FLAG_ALL_PROXIES_GONE 0x10
#define CSM_FLAG_RUN_EVENT_LOOP 0x20
#define CSM_FLAG_UNBIND 0x40
#define CSM_FLAG_ADD_SESSION 0x80
#define CSM_FLAG_SESSION_OK 0x100

// A machine in IDLE waiting on `cond` (the child's condition, whose mutex
// guards it); null when no self-pipe or event base can be had (logged).
// The first call also installs libevent's log callback and thread support.
csm_t *csm_create(oqacond_t *cond);
// Null is ignored.  A message the machine still holds is not freed.
void csm_free(csm_t *csm);
// A machine for a child whose connector has one (made when the instance
// is registered), waiting on the child's condition; null as csm_create.
csm_t *csm_create_for_child(connectorchild_t *cc);
// One step of the child's machine on its own thread (the snapshot's
// child); 0 once the thread is to leave.
int csm_step(connectorthread_t *ct);

// 0 for a null machine, else 1 after the transition (see csm.cc for the
// table); status is the response status of GOT_BIND_RESPONSE (null: 0).
int csm_handle_event(csm_t *csm, int event, int *status);
// One step on the machine's own thread; 0 once the machine is TERMINATED.
int csm_run(csm_t *csm, connectorthread_t *ct);

// Printable names: the state's ("CONNECTED_OUT", "unknown" for other
// values), an event's ("NONE" .. "CAN_RECEIVE"), the set flags joined by
// " | " ("-" for none).  csm_flag_name's text lives in the machine and is
// valid until its next call; call it with the condition's mutex held.
const char *csm_state_name(const csm_t *csm);
const char *csm_state_text(int state);
const char *csm_event_name(int event);
const char *csm_flag_name(csm_t *csm);

// The current state and flags (under the mutex), for status displays and
// tests; -1 for a null machine.
int csm_getstate(csm_t *csm);
int csm_getflags(csm_t *csm);
// Puts a machine in a state with the given flags, as if its steps had led
// there.  For tests; never used while the machine's thread runs.
void csm_setstate(csm_t *csm, int state, int flags);

#ifdef __cplusplus
}
#endif
