// Pause points, the pause of every connector thread during a refresh or
// reload, the closing of all sessions, the shutdown of all instances and
// the administrator's forced close.
//
// Pause.  A configuration change happens only while every other connector
// thread stands at a pause point.  The initiator (the main loop, an
// administration request) calls connector_lockall: for every child it
// takes the child's refreshlock and sets the pause requests of the
// child's writer (0x800), of its reader (0x1000) when one runs and of its
// routing thread (CCF_PAUSE_ROUTER) when it has one, and asks every
// registered pause gate (threads that are no child's, such as the merge
// thread) to pause.  Each thread notices the request at its next pause
// point (connector_checkrefresh, connector_pausegate_check), marks itself
// paused and blocks on the refreshlock the initiator holds.  A writer that
// waits for its connector's accept lock (0x200) counts as paused: it goes
// to the pause point as soon as that wait ends.  connector_lockall gives 1
// only when every thread paused; otherwise the caller must leave the
// connectors alone.  In both cases connector_unlockall releases them.
// While paused, outstanding operations keep their response deadlines at
// least OPSENTEXPIRES + 10 s ahead, so the pause expires none of them.
//
// Closing all sessions (connector_gentlecloseall) bounces outgoing
// sessions, waits for their outstanding operations and aborts the rest:
// an outgoing session the close has bounced sends nothing new and ends
// once what it sent is answered; an incoming session answers what it has
// taken (CCF_CLOSE_AFTER_REPLIES), takes nothing more and ends, and one
// still open after a few seconds is cut (aborted and its socket shut down,
// unless it owes an answer).  Meanwhile, and until the refresh has applied
// (connector_unlockall), no connector begins a new session (no incoming
// one takes a connection, no outgoing one connects): the close waits only
// for the sessions it found, and the abort finds only those whose answers
// did not come within the wait.  A stop also refuses new connections from
// its start.  connector_shutdown then tells every instance to terminate,
// type by type, and waits for the threads.
//
// Thread-safety: any thread may call these; refreshes are serialised (a
// second initiator waits in connector_lockall until the first called
// connector_unlockall).  Lock order: a child's refreshlock before its other
// locks; a gate's refreshlock likewise.  Nothing here is cancelled, and
// nothing here cancels a thread.
//
// A pause never holds the threads that did pause for longer than about a
// second while it waits for one that did not: connector_lockall works in
// rounds, and when a round's second is over with a thread still busy, the
// others run on while that one alone is waited for (it is held once it
// reaches its pause point), then the others are asked again.  Long pieces
// of work have pause points between their steps (connector_pausepoint).
//
// Failure: connector_lockall reports threads that did not pause in time
// (45 s over all rounds) and gives 0, and the caller applies nothing;
// shutdown reports threads left over and goes on.
#pragma once

#include "engine/connector.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- pause points -------------------------------------------------------------

// Which thread of a child stands at a pause point.
#define CC_PAUSE_WRITER 0
#define CC_PAUSE_READER 1
#define CC_PAUSE_ROUTER 2

// The pause point: when a pause of this thread is requested, marks it
// paused, blocks until the initiator releases the child, moves the
// outstanding operations' deadlines and returns 1; else 0 at once.
int connector_checkrefresh(connectorchild_t *cc, int who);
// The same, refreshing the snapshot after a pause.
int ct_checkrefresh(connectorthread_t *ct, int who);

// The pause point inside a long piece of work (a request naming many
// destinations, a message of many parts), between two of its steps, for
// whichever of the child's threads (writer or reader) does the work: a
// refresh then waits for one step, not for the whole request.  The caller
// must hold nothing a refresh changes or frees across it.  1 after a
// pause, else 0.
int connector_pausepoint(connectorchild_t *cc);

// 1 when the writer paused, waits for the accept lock or has ended.
int cc_testandclear(connectorchild_t *cc);
// 1 when the reader paused or has ended.
int cc_testandclear_reader(connectorchild_t *cc);

// Pauses every connector thread other than the initiator's (initiator may
// be null).  *children gets (or, when not null, is appended) every child
// seen; hand it to connector_unlockall, then pbuf_free it.  1 when every
// thread paused, else 0; the children stay locked in both cases.
int connector_lockall(connectorchild_t *initiator, pbuf_t **children);
// Releases what connector_lockall paused.
void connector_unlockall(connectorchild_t *initiator, pbuf_t *children);
// 1, holding off any refresh until connector_refresh_release, when no
// refresh is between connector_lockall and connector_unlockall; 0 (nothing
// held) while one is.  A refresh marks every connector removed while it
// reads the configuration, and unmarks those it finds again: only outside
// one does the mark say that a connector is gone.  Never waits.
int connector_refresh_tryhold(void);
void connector_refresh_release(void);

// A refresh step: pauses every thread, runs apply(arg) only when all
// paused, releases them.  1 when apply ran; 0 when threads did not pause
// (nothing was changed).  Starting new instances is the caller's step.
int connector_pause_and_apply(connectorchild_t *initiator, void (*apply)(void *arg), void *arg);

// A pause gate for a long-running thread that works on connectors without
// being a child's (the merge thread): the thread calls
// connector_pausegate_check at the top of every pass and in its waits (at
// most 1 s apart).  Registered gates are paused with every child.
typedef struct connector_pausegate_t connector_pausegate_t;
// Null when memory runs out.  `name` is for log lines.
connector_pausegate_t *connector_pausegate_register(const char *name);
// Unregisters and frees the gate; its thread must no longer use it.  A
// gate that is paused at the time stays counted as paused.
void connector_pausegate_unregister(connector_pausegate_t *g);
// The gate's pause point: 1 after a pause, else 0.
int connector_pausegate_check(connector_pausegate_t *g);

// ---- closing --------------------------------------------------------------------

// Closes every session gently and waits until every child other than the
// initiator is idle (at most 5 s for outgoing operations, then 5 s for the
// sessions to end and 2 s for those cut).  With terminate the instances are
// also told to end (shutdown); without it they reconnect, or listen again
// once connector_unlockall has released the hold on new connections
// (refresh).  Without terminate the wait ends at once when the cutter says
// that a stop was asked for.
void connector_gentlecloseall(int terminate, connectorchild_t *initiator);
// Installs what a refresh's close of every session asks between its looks:
// non-zero when a stop was asked for (its own close follows).  Null (the
// default): never.
void connector_closeall_cutter(int (*stopping)(void));
// 1 while every session is being closed: c begins no new session.
int connector_sessions_held(connector_t *c);
// Ends every instance thread (incoming with a proxy configuration,
// outgoing without one, incoming without one), then waits up to 2 s until
// no connector thread runs any more (so the children can be freed); the
// last step's result.
int connector_shutdown(void);
// 1 when a connector of that type (1 incoming, 2 outgoing) whose having a
// proxy configuration matches withproxies exists; its children are told
// to terminate and their threads waited for.
int connector_shutdownbytype(int type, int withproxies);
// Walk functions over children (connector_foreach): counting living
// threads (int counter), counting outstanding operations (int counter),
// and the three closing steps (argument: connector_closeall_t).
void cc_countalive(void *cc, void *counter);
void cc_count_outstanding(void *cc, void *counter);

typedef struct connector_closeall_t {
    int type;                      // connector_type_t the step acts on
    int terminate;
    connectorchild_t *initiator;
    int count;
} connector_closeall_t;

void connectorchild_closeall0(void *cc, void *closeall);
void connectorchild_closeall1(void *cc, void *closeall);
void connectorchild_closeall2(void *cc, void *closeall);
// Cuts an incoming session still open when the close has waited long
// enough (cc_abort_unless_answering); with terminate it is also told to end.
void connectorchild_closeall_cut(void *cc, void *closeall);
// Drops the outstanding logout operations; the state machine's result of
// GOT_UNBIND_RESPONSE when any was dropped, else 0.
int cc_clear_logouts(connectorchild_t *cc);

// Forced close by the administrator: mode 1 close and keep closed, 2
// bounce sessions (all, of one user, or one instance), 0 reopen.  0, or 5
// for a null connector, an unknown mode or a missing instance.
int connector_force_close(connector_t *c, int mode, int instance, const char *user);

// Warns about users whose routes name unknown connectors.
void connector_verifyall(void);

// Bounds of the waits above: the pause (45 s over all rounds), polls
// of a stopping reader (300 of 100 ms) and checks for threads left at
// shutdown (60 of 250 ms).  0 or less restores a default.  Process-wide;
// meant for start-up and tests.
void connector_set_wait_limits(int pause_checks, int reader_polls, int shutdown_checks);
int connector_reader_polls(void);

#ifdef __cplusplus
}
#endif
