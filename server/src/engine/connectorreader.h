// Reader threads: the second thread of a UCP, CIMD2, SMPP or OIS session
// run without the state machine.  The writer (the session loop) starts the
// reader once the session is connected; the reader reads and handles one
// operation at a time through the protocol's read slot, with a 1-second
// deadline per operation so that it passes its pause point and notices
// stop requests at least once a second.  Replies it produces go to the
// writer through the pipeline; a failure it notices is recorded for the
// writer (connector_mark_fail) and never handled here.
//
// One operation: the read slots of those protocols share their skeleton,
// connector_read_step: read one operation with the protocol's reader, log
// the result, handle what was read with the protocol's processing step
// inside a profiling measurement, and write the protocol's profiling line.
// A fix to how a session reads reaches every protocol at once; a read slot
// keeps only its record and what it does around the step (SMPP takes a
// round of requests and answers a read error itself).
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

// What a protocol gives connector_read_step.  op is the protocol's record.
typedef struct connector_readstep_t {
    // Reads one operation into op: 0, -1 nothing arrived before the
    // deadline, -2 the connection is gone, other values the protocol's.
    int (*read)(connectorchild_t *cc, void *op, const deadline_t *deadline);
    // Handles an operation read: 0, -2 when the connection was found gone,
    // other values when it was dropped (not measured).  note is null while
    // profiling is off; else the step adds what the profiling line tells
    // of the operation beyond its name (the id of a message it produced).
    int (*process)(connectorthread_t *ct, void *op, vbuf_t *note);
    // The profiling line of an operation handled with 0, into text.
    void (*describe)(connectorchild_t *cc, const void *op, const vbuf_t *note, vbuf_t *text);
    // The read's result is logged as "<fn>: <child> <what> returned <rc>"
    // at level; no line when fn is null.
    const char *fn;
    const char *what;
    int level;
} connector_readstep_t;

// One operation read and handled by a read slot (see above).  The read's
// result when nothing was read; else 0, or -2 when the processing found
// the connection gone.  op is left for the caller to clear.
int connector_read_step(connectorthread_t *ct, void *op, const deadline_t *deadline,
                        const connector_readstep_t *step);

#ifdef __cplusplus
}

// A protocol's typed reader, processing step and profiling line as the
// entries of connector_readstep_t (Op: the protocol's record), e.g.
// connector_read_as<ucp_op_t, ucp_read_operation>.
template <typename Op, int (*Read)(connectorchild_t *, Op *, const deadline_t *)>
int connector_read_as(connectorchild_t *cc, void *op, const deadline_t *deadline) {
    return Read(cc, static_cast<Op *>(op), deadline);
}
// A step without a result handles every operation it is given.
template <typename Op, void (*Process)(connectorthread_t *, Op *, vbuf_t *)>
int connector_process_as(connectorthread_t *ct, void *op, vbuf_t *note) {
    Process(ct, static_cast<Op *>(op), note);
    return 0;
}
template <typename Op, void (*Describe)(connectorchild_t *, const Op *, const vbuf_t *, vbuf_t *)>
void connector_describe_as(connectorchild_t *cc, const void *op, const vbuf_t *note, vbuf_t *text) {
    Describe(cc, static_cast<const Op *>(op), note, text);
}
// A read slot's whole body: connector_read_step over a record that lies
// over a Size-byte buffer on the stack, made with Init and cleared with
// Clear afterwards.
template <typename Op, int Size, void (*Init)(Op *, char *, int), void (*Clear)(Op *)>
int connector_read_record(connectorthread_t *ct, const deadline_t *deadline, const connector_readstep_t *step) {
    char buf[Size];
    Op op;
    Init(&op, buf, Size);
    const int rc = connector_read_step(ct, &op, deadline, step);
    Clear(&op);
    return rc;
}
#endif
