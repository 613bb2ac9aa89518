// Reader threads: the second thread of a UCP, CIMD2, SMPP or OIS session
// run without the state machine.  The writer (the session loop) starts the
// reader once the session is connected; the reader reads and handles one
// operation at a time through the protocol's read slot, with a 1-second
// deadline per operation so that it passes its pause point and notices
// stop requests at least once a second.  Replies it produces go to the
// writer through the pipeline; a failure it notices is recorded for the
// writer (connector_mark_fail) and never handled here.
//
// Stopping: cc_closereader signals the reader (abort of the connection's
// I/O) and waits for it in 100 ms polls.  A reader that does not end in
// time is never cancelled: cancelling it could leave a stream, TLS or log
// lock held forever.  Its socket is shut down instead and the reader is
// left to end by itself; it clears its record when it does, and until then
// the child is kept out of use (cc_reader_running).
//
// Thread-safety: the reader record is set and cleared only under the
// child's readerlock; states and flags under threadlock.
#pragma once

#include "engine/connector.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starts the reader when the child has no abort flag, no reader runs, the
// child is connected or bound, and no refresh holds the child.
void connector_start_reader(connectorthread_t *ct);
// Thread body (oqathread_create with the child).
int connector_reader(void *cc, oqathread_t *self);
// 1 when the peer asked to unbind: with no reply pending the session is
// ended for the writer (reader state IDLE, bind type RX, child idle, user
// logged out); otherwise waits 100 ms for the replies.  0 without unbind.
int ct_handle_unbind(connectorthread_t *ct);
// Stops the reader and waits for it (see above).
void cc_closereader(connectorchild_t *cc);
// 1 while a reader thread of the child is starting or running.
int cc_reader_running(connectorchild_t *cc);
// True when the calling thread is the child's reader.
int cc_is_reader_thread(connectorchild_t *cc);

#ifdef __cplusplus
}
#endif
