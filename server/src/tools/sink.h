// zavsink's core: a load-test peer for the gateway's outgoing connectors.
// It listens on one TCP port and plays a short-message centre (SMPP, UCP,
// CIMD2) or a mail server (SMTP), one dialogue per accepted connection,
// accepting every message and answering it, optionally with delivery
// reports and address-swapped replies (sink_smpp.h, sink_ucp.h,
// sink_cimd2.h, sink_smtp.h hold the dialogues and their small codecs).
//
// Who calls it: the zavsink program (sink_main), the tests (a server on an
// ephemeral port, or one connection served on a given socket) and the
// benchmark.
//
// Design.  `--threads` listener threads take turns on the acceptor mutex:
// the holder waits up to a second for a connection, releases the mutex once
// it has one and then serves that connection to its end.  Each connection
// has a writer thread: the dialogue only queues replies (sink_writer_push)
// in a list ordered by send time, then reply kind, then queuing order; the
// writer sends them in that order, never before their time, and coalesces
// whatever is due into one write.
//
// Stopping.  A peer on a loopback address can stop the whole program with
// the word "exit" at a frame boundary (sink_exitword_t, the SMPP header,
// the SMTP line).  Every dialogue then ends at its next frame boundary or
// idle time-out, the listeners stop accepting, and the program exits 0.
//
// Thread-safety: the server's settings are read-only once threads run;
// `exitall` is atomic and only ever set; the counter lock guards the
// listener threads' counters; a connection's own state belongs to its
// dialogue thread, its reply list is shared with its writer under the
// list's own lock.
//
// Failure: creation failures give null or -1; write failures are not
// reported (the writer goes on with the next reply); malformed or
// overlong frames end the connection without a response.
#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/list.h"
#include "base/oqathread.h"
#include "base/tcp.h"

// Release of the banner.
#define SINK_RELEASE "2.1.2"
// Stack of every thread the program starts.
#define SINK_STACKSIZE (512 * 1024)

enum sink_protocol_t { SINK_PROTO_NONE = 0, SINK_PROTO_SMTP, SINK_PROTO_SMPP, SINK_PROTO_UCP, SINK_PROTO_CIMD2 };

// Kind of a queued reply; also its rank among replies due at the same time.
enum msgtype_t {
    MSG_NORMAL = 0,   // a response to a request: delayed and dropped as the options say
    MSG_DLR = 1,      // delivery report
    MSG_SATREPLY = 2, // address-swapped reply
    MSG_NODELAY = 3,  // sent at once, never delayed or dropped
};

// The command-line settings.
typedef struct sink_options_t {
    char port[32];            // "10000"
    int threads;              // listener threads (1)
    int protocol;             // sink_protocol_t; required
    int dlr;                  // reports for messages that ask for one
    int dlrbeforereply;       // hold normal replies back behind the reports
    int responsedelay;        // seconds; random delay of normal replies
    int dlrdelay;             // seconds; random delay of reports, step between copies
    int dlrmultiply;          // reports per message (1)
    int dlrskip;              // UCP: operation-53 messages left unanswered in a row
    int satreply;             // address-swapped reply per message
    int satdelay;             // seconds; random delay of address-swapped replies
    int random_drop_response; // drop about one normal reply in n (0 off)
    char record[1024];        // file that gets a line per message taken ("" none)
    int dlrresend;            // SMPP: reports not answered with 0 are sent again
    char stats[1024];         // file that gets a line of counters every 100 ms ("" none)
    int querystate;           // SMPP: message_state of every query_sm_resp (0: DELIVERED)
} sink_options_t;

struct sink_t;
struct sink_server_t;

// A protocol's dialogue over one connection; returns when it has ended.
typedef int (*sink_func_t)(struct sink_t *s);

// The state of one listener thread and, as a copy, of one connection.
typedef struct sink_t {
    int threadno;              // listener thread number, from 0
    int nmails;                // message counter
    struct timeval start;      // first login or greeting (a connection's start until then)
    struct timeval stop;       // latest message
    sink_func_t func;          // the protocol's dialogue
    BUFF *fb;                  // the connection's stream (borrowed from `conn`)
    mutex_t *lock;             // the counter lock, shared by all threads
    list_t *replies;           // the connection's reply queue (sink_data_t)
    std::atomic<int> done;     // the dialogue has ended: the writer stops
    struct sink_t *parent;     // a connection's accepting listener thread
    struct sink_server_t *server; // settings and `exitall`
    FaxData *conn;             // holder of the stream; the writer writes through it
    int may_stop;              // the peer is on a loopback address: "exit" is honoured
    uint64_t queued;           // replies queued so far (tie-break of the queue order)
    // Requests read and answers to them written (--stats): their
    // difference is what the centre has in hand on this connection.
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> answers{0};
} sink_t;

// One queued reply; `data` holds the complete frame.
typedef struct sink_data_t {
    msgtype_t msgtype;
    time_t send_at; // seconds since the epoch; 0 = at once
    uint64_t order; // queuing order within the connection
    int len;        // bytes of the frame
    char *data;     // the frame, in the same allocation as the entry
} sink_data_t;

// ---- Options -----------------------------------------------------------------

// Defaults: port "10000", one thread, no protocol, everything else off,
// dlrmultiply 1.
void sink_options_init(sink_options_t *o);
// Parses the options of argv[1..]; the first argument that does not begin
// with "-" ends them.  0 parsed; 1 after printing the help (exit 0);
// -1 after printing why an option is refused (exit 1).
int sink_get_options(int argc, char **argv, sink_options_t *o);
// SINK_PROTO_* of a protocol name in any case; SINK_PROTO_NONE for others.
int sink_protocol_byname(const char *name);

// ---- Server --------------------------------------------------------------------

// Opens the listener on "0.0.0.0" and the port (which may be "0" for an
// ephemeral one), the --record file (appended to), and prepares one
// listener state per thread.  Null when the listener or the file cannot be
// opened or the protocol is missing.  `progname` prefixes
// the program's messages (kept).
sink_server_t *sink_server_create(const sink_options_t *o, const char *progname);
// Starts the listener threads; returns how many started (it stops at the
// first that cannot be created, after a message on standard error).
int sink_server_start(sink_server_t *srv);
// The listening port actually bound.
int sink_server_port(const sink_server_t *srv);
// The listener state of thread n (0 <= n < threads), null otherwise.
sink_t *sink_server_listener(sink_server_t *srv, int n);
const sink_options_t *sink_server_options(const sink_server_t *srv);
// True once a stop was asked for (`exitall`).
int sink_server_exiting(const sink_server_t *srv);
// Sets `exitall`.
void sink_server_exitall(sink_server_t *srv);
// Waits for every started listener thread to end (each finishes its current
// connection first).  Call after `exitall` is set.
void sink_server_join(sink_server_t *srv);
// Closes the listener and frees the server; the threads must have been
// joined.  Null is ignored.
void sink_server_free(sink_server_t *srv);

// The whole program: options, banner, listener, threads, wait for "exit".
// Returns the exit status.
int sink_main(int argc, char **argv);

// ---- Connections -----------------------------------------------------------------

// True for a numeric IPv4 address in 127.0.0.0/8, "::1" and IPv4-mapped
// loopback addresses.
int sink_is_loopback(const char *addr);
// A connection's state over descriptor fd (-1: none, for tests of the reply
// queue) accepted by `listener` from the peer address `peer`; its writer is
// not started.  Null when memory runs out (fd is then not closed).
sink_t *sink_conn_create(sink_t *listener, int fd, const char *peer);
// Drops the replies left, closes the connection and frees the state; the
// writer must have stopped.
void sink_conn_free(sink_t *c);
// Serves one accepted connection to its end: writer thread, dialogue,
// summary line, writer stopped, socket closed.  Takes over fd.
void sink_accept_connection(sink_t *listener, int fd, const char *peer);
// The body of a connection's writer thread (argument: the connection).
void *sink_writer(void *arg);

// Appends one line (its newline included) to the --record file with a
// single write, so that lines of parallel connections never mix; nothing
// without the option.  0, or -1 when the write failed.
int sink_record(sink_t *s, const std::string &line);
// The --record line of a message taken: "<id> <source> <destination>
// <data coding> <esm_class> <octets in hex>\n", the addresses made safe
// for one line.  UCP and CIMD2 give esm_class 0x40 when a user data header
// came, and then lead the octets with it.
std::string sink_record_line(std::string_view id, std::string_view source, std::string_view destination,
                             int data_coding, int esm_class, std::string_view octets);

// --stats counters: a message taken, a report sent, a report answered with
// status 0.
void sink_count_taken(sink_t *s);
void sink_count_report(sink_t *s);
void sink_count_acked(sink_t *s);
// --dlrresend: keeps a report (a complete PDU and the centre's id of its
// message) for the next connection that binds.
void sink_resend_keep(sink_t *s, const std::string &id, const std::string &pdu);
// Takes the reports kept for sending again.
std::vector<std::pair<std::string, std::string>> sink_resend_take(sink_t *s);
// Whether reports are kept for sending again (no lock).
int sink_resend_pending(sink_t *s);

// Next message number of the connection's accepting thread, taken under the
// counter lock.
int sink_getid(sink_t *s);
// Queues a frame of `len` bytes: computes its send time from the options,
// drops a normal reply when the random drop says so, queues a report
// `dlrmultiply` times, and wakes the writer.  0 queued, 1 dropped, -1 no
// memory.
int sink_writer_push(sink_t *s, msgtype_t type, const void *data, int len);
// Order of the reply queue: send time, kind, queuing order.
int sink_data_compare(void *item, const void *key);
void sink_data_free(void *item);

// Whether the dialogue must stop because the program is stopping.
int sink_exiting(const sink_t *s);
// A loopback peer stops the whole program; returns 1 when it was honoured.
int sink_request_exit(sink_t *s);
// The value of n decimal digits; -1 when one of them is not a digit.
int sink_digits(const char *p, int n);
// Sets a time field to now.
void sink_now(struct timeval *tv);
// Local time of `secs`.
void sink_localtime(time_t secs, struct tm *tm);

// ---- The word "exit" between frames --------------------------------------------

// Watches the bytes that arrive between two frames of a byte-stuffed protocol
// (UCP, CIMD2): the word "exit" counts only as the first non-blank bytes
// after a frame boundary, exactly.  Reset at each boundary.
typedef struct sink_exitword_t {
    int matched; // letters of "exit" seen so far
    int spoiled; // another byte came first: no word until the next boundary
} sink_exitword_t;

void sink_exitword_reset(sink_exitword_t *w);
// Feeds one byte; 1 when it completes the word.
int sink_exitword_feed(sink_exitword_t *w, unsigned char c);

// Waits up to `tenths` for input, looking every second whether the program
// is stopping.  1 input (or the end of the stream) can be read; 0 nothing
// came in time; 2 the program is stopping.
int sink_wait_input(sink_t *s, int tenths);
// Waits for the start byte of a frame within `tenths`, watching for "exit".
// 1 found; 2 "exit" from a loopback peer (the program stops); 0 time-out,
// closed connection, read error or the program stopping.
int sink_wait_start(sink_t *s, unsigned char startbyte, int tenths);
// The start of the next frame of a byte-stuffed protocol: waits up to 5
// seconds for the start byte (watching for "exit"), then reads the `len`
// header bytes after it within 5 seconds.  0, or -1 when the dialogue ends
// (the program stopping, "exit", time-out, closed connection, read error).
int sink_read_frame_head(sink_t *s, unsigned char startbyte, char *header, int len);
// Reads exactly n bytes within `tenths`: 0, or -1 when fewer arrived.
int sink_read_exact(sink_t *s, void *dest, int n, int tenths);
