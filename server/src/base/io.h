// Buffered byte streams (BUFF), the connection holder of a session
// (FaxData), serial-line set-up and plain descriptor reads and writes.
//
// BUFF.  Every session's traffic passes through one BUFF: a descriptor (TCP
// socket, serial line, pipe) or a TLS session over a socket, with a 4096-byte
// read buffer.  Reads take an absolute deadline and tell apart input that
// did not arrive in time (-1, errno EINTR) from a connection that is gone
// (-2).  Reads of a partial count return what arrived before the deadline
// or before the peer closed.  Writes are single unbuffered system calls
// (xbwrite); fd_write on a holder retries until everything is written or
// the write time-out passes.  Reading switches the descriptor to
// non-blocking mode and waits with poll, so a read never blocks past its
// deadline.
//
// FaxData.  The holder of a connector child's current stream.  Threads
// borrow the stream for each operation (fd_fb_get) and give it back
// (fd_fb_release); the holder keeps one reference of its own.  The last
// release frees the TLS session, closes the descriptor and frees the stream,
// so a descriptor is never closed under a thread that still uses it.
// fd_abort stops new borrowers while current ones finish.  To close: borrow
// with fd_fb_get_for_close and hand that to fd_fb_close, which aborts,
// gives the borrowed reference back and the holder's own once, however many
// threads close the same stream.
//
// Serial lines.  get_speed, set_termio, set_flow and toggle_dtr set up a
// GSM modem line (raw mode, speed, data bits, parity, flow control, DTR).
//
// Thread-safety.  A stream's lock serialises its readers (xbreadt,
// fd_read_until, fb_read, fb_is_closed); it is released while a reader
// waits for input, so fb_is_closed from another thread is not blocked by a
// waiting reader.  Writing takes no stream lock: one thread may write while
// another reads.  Over TLS the session itself is guarded by a per-session
// lock inside the TLS module (never held while waiting), because a TLS
// session must not be read and written at the same moment.  The holder's
// lock guards only the stream pointer, the reference count and the abort
// flag and is never held during I/O.  set_termio and set_flow share one
// process-wide record of saved settings: do not run them for two lines at
// once.
//
// Failure.  Reads: byte count, -1 deadline passed (or a wait failed without
// the connection being gone), -2 closed/broken/no stream.  fd_write: 0 all
// written, -1 short or failed write, -2 no usable stream.  Nothing here
// throws; nothing logs secrets (only counts, descriptors and errno).
#pragma once

#include <pthread.h>

#include "base/oqathread.h"
#include "base/ssl.h"
#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FB_BUFSIZE 4096

// Size of the buffer get_line assumes (the modem driver's buffers are at
// least this large); longer lines are cut to fit.
#define GET_LINE_BUFSIZE 256

typedef struct BUFF {
    int fd;                 // descriptor; -1 once closed
    int n;                  // bytes held in rbuf
    int rinx;               // index of the next unread byte in rbuf
    char rbuf[FB_BUFSIZE];  // read buffer; 0 <= rinx <= n <= FB_BUFSIZE
    pthread_mutex_t lock;   // serialises readers of this stream
    struct ssl_st *ssl;     // when set, all I/O goes through this TLS session
    int nonblocking;        // fd was made non-blocking (under lock)
    int lastread;           // bytes the last read brought (under lock)
    int recvwait;           // 1: a plain socket whose reader waits in a blocking
                            // receive; -1: it cannot (TLS, not a socket); 0: not
                            // asked yet (under lock)
    char *ahead;            // bytes put back that did not fit in rbuf, read
                            // before anything more from the connection; null
                            // when none (under lock)
    int ahead_n;            // bytes in ahead
    int ahead_inx;          // index of the next of them to read
} BUFF;

// Bit of FaxData.flags: aborted, no new borrowers.
#define FD_FLAG_ABORTED 0x1
#define FD_FLAG_CLOSED 0x2  // the holder gave its reference up

typedef struct FaxData {
    BUFF *fb;             // the current stream, or null
    int baud;             // serial line speed in bits per second
    int databits;         // 7 or 8
    int parity;           // 'E'/'e' even, 'O'/'o' odd, anything else none
    int message;          // result code of the last modem response (modem driver)
    int refcount;         // 1 held by the holder plus one per borrower
    int flags;            // FD_FLAG_ABORTED
    char *line;           // serial device path; freed with the holder
    char remote_id[64];   // identification of the remote side (unused)
    char msgtxt[256];     // last response line read from a modem
    pthread_mutex_t lock; // guards fb, refcount and flags
} FaxData;

// ---- Streams ---------------------------------------------------------------

// New stream over `fd` with an empty buffer; null when memory runs out.
BUFF *fb_create(int fd);
// Frees the stream and its lock.  Closes nothing and does not free a TLS
// session (the holder's last release does both).
void fb_destroy(BUFF *fb);
// True when the stream has a descriptor or a TLS session.
int fb_isvalid(BUFF *fb);
// Closes the descriptor unless it is -1, and sets it to -1.  Returns
// close's result (0 when there was nothing to close).
int xbclose(BUFF *fb);
// One unbuffered write (through the TLS session when there is one).
// Returns the count written (possibly short), or -1: errno EAGAIN when the
// non-blocking socket is full (retry once it is writable), EPIPE for a
// broken TLS session, EBADF without a descriptor.  A count that differs from
// `size` is logged at DEBUG.  Takes no stream lock.
int xbwrite(BUFF *fb, const void *p, int size);
// One read into the buffer under the stream's lock: at most
// min(size, free room) bytes.  Returns the count read, 0 when the peer
// closed, -1 with *cont set when the read would block or was interrupted,
// another negative value on a read error.  *timedout is cleared.
int fb_read(BUFF *fb, int size, int *cont, int *timedout);
// Reads `size` bytes under the stream's lock.  A negative size asks for
// |size| bytes and never takes more than that from the descriptor in one
// read.  Returns `size` when complete; the bytes that arrived when the
// deadline passed or the peer closed after some input; -1 (errno EINTR)
// when the deadline passed with nothing; -2 when the connection is closed
// with nothing, or for a null stream or one without descriptor.  A null
// deadline makes one attempt without waiting.  The descriptor is switched
// to non-blocking mode (a failure to do so gives -1 and leaves the
// descriptor open: it belongs to the holder).
int xbreadt(BUFF *fb, void *dest, int size, const deadline_t *deadline);
// Offers the stream's unread bytes to take(arg, bytes, n, &done) under the
// stream's lock, reading more before the deadline until take sets done.
// take returns how many of the n bytes it used (all of them unless it sets
// done; it keeps what it needs of them) or a negative value below -2 to
// stop.  0 once done, -1 (errno EINTR) when the deadline passed, -2 closed
// or no stream, take's negative result otherwise.  Bytes take did not use
// stay in the stream for the next reader.
int xbfeed(BUFF *fb, int (*take)(void *arg, const char *p, int n, int *done), void *arg,
           const deadline_t *deadline);
// The length of the frame that starts at p, of which have bytes (at least
// one) are there: its whole length once have tells it, 0 while more bytes
// are needed to tell, negative when p starts no frame.
typedef int (*fb_frame_len_t)(void *arg, const char *p, int have);
// Counts the whole frames at the start of the stream's unread bytes (at
// most at_most) without taking them, under the stream's lock: the count
// ends at a frame that is not all there or at bytes that start no frame.
// 0 for a null stream.
int fb_count_frames(BUFF *fb, fb_frame_len_t frame, void *arg, int at_most);
// Takes into the buffer what the connection holds now, without waiting
// (the unread bytes move to the buffer's start first), so that
// fb_count_frames sees them.  Only the stream's reader may call it, between
// its reads: a reader waiting for input fills the buffer unlocked.
// Returns the unread bytes the buffer holds then; -2 for a null stream.  A
// closed connection or a read error is left for the next read to find.
int fb_fill_ready(BUFF *fb);
// The unread bytes the stream's buffer holds (0 for a null stream).
int fb_held(BUFF *fb);
// The stream's socket, -1 once closed (and for a null stream).
int fb_socket(BUFF *fb);
// Waits until the stream has something to read: 0 at once when unread
// bytes are buffered, else as iopoll (the stream's lock is taken here and
// let go while waiting).
int fb_wait_readable(BUFF *fb, const deadline_t *deadline);
// True when nothing is left unread and the peer has closed a plain
// connection (looked at, not taken).  0 over TLS or without a descriptor.
int fb_peer_closed(BUFF *fb);
// Moves the bytes read ahead into the stream's buffer and not yet taken to
// the end of out, leaving the buffer empty; their count (0 for a null
// stream).
int fb_take_unread(BUFF *fb, vbuf_t *out);
// Puts n bytes back in front of what the stream holds unread, as if they
// had not been taken yet: 0, or -1 when memory runs out (nothing is put
// back).  What does not fit in the buffer is read from beside it before
// anything more comes from the connection.
int fb_unread(BUFF *fb, const char *p, int n);
// Takes the stream's TLS session out of it (null when it has none): the
// stream then runs without it and its last release no longer frees it.
struct ssl_st *fb_take_ssl(BUFF *fb);
// Appends to v up to len bytes of the stream, ending before the byte stop
// (0 to 255; negative: none), which stays in the stream for the next
// reader; *at_stop (may be null) tells whether it was met.  Waits for
// input until the deadline (null: no wait).  The count appended, or -2
// when the stream is closed or missing (what came before stays in v).
int xbread_before(BUFF *fb, vbuf_t *v, int len, int stop, const deadline_t *deadline, int *at_stop);
// One line into `buf` of `capacity` bytes: CR skipped, LF or NUL ends it
// (not stored; the buffer is NUL-terminated).  When `capacity` bytes are
// stored reading stops without a terminator and without a NUL (the rest of
// the line is read by the next call): pass sizeof(buf) - 1 to always get a
// C string.  Returns the count stored, or the negative result of xbreadt.
int nread_linet(BUFF *fb, char *buf, int capacity, const deadline_t *deadline);
// nread_linet with a deadline 5 seconds ahead.
int nread_line(BUFF *fb, char *buf, int capacity);
// One line of any length into `v` (emptied first).  Returns the length, or
// a negative read result; 0 for a null buffer.
int vbuf_readline(vbuf_t *v, BUFF *fb, const deadline_t *deadline);
// One modem line (deadline 5 s ahead): LF ends it, CR skipped, NUL
// terminated in `buf`, which is GET_LINE_BUFSIZE bytes: a longer line is
// cut to fit and the rest of it up to the LF is consumed and dropped.
// Returns every byte consumed including CR and LF, or -1 when a read gives
// nothing.
int get_line(BUFF *fb, char *buf);
// get_line into a buffer of `capacity` bytes (at least 1).
int get_line2(BUFF *fb, char *buf, int capacity);
// Writes a modem command followed by CR, honouring the escapes \0NN (byte
// of decimal value NN), \n, \r, \d (2 s pause), \p (1 s pause), \c
// (nothing); bytes with bit 7 set are not written.  Returns 0.
int send_line(BUFF *fb, const char *text);
// Waits for the descriptor to be readable (forwrite 0) or writable.
// 1 ready, 0 time-out, -1 poll failure, -2 error/hang-up/invalid
// descriptor (errno EBADF).  For reading, input that is still readable is
// reported as ready even when the peer hung up, so it can be read first.
int io_poll(int fd, int forwrite, int secs, int usecs);
// Waits until the stream can be read, releasing the stream's lock (which
// the caller holds) while waiting.  0 readable (also at once without a
// deadline or with decrypted TLS bytes pending), -1 (errno EINTR) when the
// deadline passed, -2 closed, other negative results of io_poll.
int iopoll(BUFF *fb, const deadline_t *deadline);
// Reads exactly `size` bytes from a descriptor, waiting up to 60 s at a
// time; after 20 reads of 0 bytes returns what it has.  -1 on a read error,
// io_poll's negative result on a wait error.
int nread(int fd, void *buf, int size);
// Writes all bytes to a descriptor, waiting up to 5 s at a time for room.
// Returns size, -1 on a write error, io_poll's negative result on a wait
// error.
int nwrite(int fd, const void *buf, int size);

// ---- Connection holder -----------------------------------------------------

// New holder with all fields zero; null when memory runs out.
FaxData *fd_create(void);
// Frees the holder's stream (without closing it), `line`, the lock and the
// holder.
void fd_free(FaxData *fd);
// Attaches a new stream over `desc` (freeing a previous one without
// closing it), clears the abort flag and sets the reference count to 1.
// The previous stream must no longer be borrowed.  0, or -1 when memory
// runs out (the holder then has no stream).
int fd_fb_create(FaxData *fd, int desc);
// Borrows the stream (count + 1); null when there is none or the holder is
// aborted.  Give it back with fd_fb_release.
BUFF *fd_fb_get(FaxData *fd);
// As fd_fb_get, also when aborted.
BUFF *fd_fb_get_for_close(FaxData *fd);
// Gives a borrowed stream back; the last release frees the TLS session,
// closes the descriptor and frees the stream.  A null stream does nothing.
void fd_fb_release(FaxData *fd, BUFF *fb);
// Refuses later borrowers; current ones finish.
void fd_abort(FaxData *fd);
void fd_fb_close(FaxData *fd, BUFF *borrowed);
// Writes `len` bytes (len < 0: up to the NUL; null p: nothing), retrying
// partial writes until everything is written or the write time-out
// (fd_set_write_timeout) passes.  0 when all was written (or nothing was
// asked), -1 otherwise, -2 without a usable stream.
int fd_write(FaxData *fd, const void *p, int len);
// Ends a socket whose peer may still be writing to it: the sending side is
// shut down (the peer sees the end) and what the peer sends is read away
// until it closes too or wait_ms has passed (0: only what has come), so a
// close that follows does not answer its data with a reset.  The caller
// still closes the descriptor.
void sock_end_without_reset(int fd, int wait_ms);
// fd_write with a time-out of its own, in tenths of a second (0 or less:
// the process-wide one).
int fd_write_within(FaxData *fd, const void *p, int len, int tenths);
// fd_write of the buffer's content.
int fd_write_vbuf(FaxData *fd, vbuf_t *v);
// Time-out of one fd_write in tenths of a second (default 300); values of
// 0 or less restore the default.  Process-wide.
void fd_set_write_timeout(int tenths);
// Starts a TLS session on the stream's descriptor (ssl_new) and stores it
// in the stream.  Refused (0, logged at WARNING) while plaintext input is
// still unread in the stream's buffer: bytes received before the handshake
// must never be taken as if they had come over TLS.  1 on success, 0
// otherwise (also without a stream).
int fd_ssl_new(FaxData *fd, sslinfo_t *si, int outgoing, const char *host,
               vbuf_t *version, ssl_stop_cb_t stop, void *obj);
// True when the current stream runs TLS.
int fd_runs_tls(FaxData *fd);
// Puts an established TLS session (made on the stream's descriptor) into
// the stream, which owns it from then on.  Refused (0) while the stream
// runs TLS already or holds plaintext input, as fd_ssl_new; 1 on success.
int fd_ssl_adopt(FaxData *fd, struct ssl_st *ssl);
// Reads into `v` (emptied first; may be null to discard) until the stop
// character, which is consumed and not stored.  With maxlen >= 0 and a stop
// character with bit 7 set (callers pass -1) reads exactly maxlen bytes.
// With maxlen >= 0 in stop-character mode, maxlen bytes before the stop
// character give -1 (at most maxlen - 1 can precede it).  Returns the
// buffer's length (0 without buffer), -1 time-out (or no deadline and no
// buffered input), -2 closed or no stream.
int fd_read_until(FaxData *fd, vbuf_t *v, int stopchar, int maxlen, const deadline_t *deadline);
// Discards input up to and including the stop character.
int fd_skip_until(FaxData *fd, int stopchar, const deadline_t *deadline);
// Borrows, nread_linet, releases (-2 without stream).
int fd_read_line(FaxData *fd, char *buf, int capacity, const deadline_t *deadline);
// Borrows, vbuf_readline, releases (-2 without stream).
int fd_read_vbuf(FaxData *fd, vbuf_t *v, const deadline_t *deadline);
// Whether the peer of a plain (non-TLS) stream has closed: the descriptor
// is readable now and a look at one byte (MSG_PEEK) gives 0 or an error.
// On a socket the byte is not taken, so a reader waiting on the descriptor
// meanwhile still sees it; on another descriptor (a serial line) it is
// read and stays in the buffer.  TLS streams, a missing stream and a
// stream with bytes not yet read give false (the last without a system
// call: what the peer sent before closing is read first).
int fb_is_closed(FaxData *fd);

// ---- Serial lines ----------------------------------------------------------

// The termios speed code of a rate in bits per second (110 .. 4000000 from
// the supported list), -1 for any other value.
int get_speed(int bps);
// Raw mode from the holder's baud, databits and parity.  The first call in
// the process saves the line's settings.  0, or -1 for an unsupported speed
// (nothing changed) or a failing tcgetattr/tcsetattr.
int set_termio(int fd, FaxData *fdata);
// Flow control: 0 software flow off, 1 XON/XOFF output, 2 input, 3 both,
// 4 no change, 5 modem lines honoured (CLOCAL off), 6 ignored (CLOCAL on);
// other values no change.  0 or -1.
int set_flow(int fd, int mode);
// Drops DTR, waits one second, raises it (hangs up a modem).  0, or -1 when
// the line has no modem-control lines (nothing waited).
int toggle_dtr(int fd);

#ifdef __cplusplus
}
#endif
