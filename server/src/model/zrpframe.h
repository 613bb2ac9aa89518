// ZRP framing and the client calls of the gateway's own protocol.
//
// ZRP is a line-oriented request/response protocol over TCP.  One frame:
//   STX (0x02), the operation as exactly three decimal digits, LF,
//   one line per option: key as three digits (zero-padded), ":", value, LF,
//   ETX (0x03).
// The values of UDH (14), MESSAGE (16) and ORIGINAL_UDH (210) are written in
// upper-case hex, every other value as its text.  A response carries the
// request's operation + 100 and, as a rule, RETCODE (40) with a ZRP result
// code.  The reader takes every value as a STRING option and does not
// decode the hex: the receiving side does that per key.
//
// Callers: the ZRP server of the daemon (frame reader with its own
// deadline, batch-mode chunk parser, encoder for replies), the clients
// zavclient, zavsend and zavstat and the replay runner (connect, log on,
// request, response, log off).
//
// Safety: a value is text on a line, so it must not hold the bytes that
// delimit lines and frames.  The encoder leaves out (and logs at WARNING)
// any option whose text value holds LF, CR, NUL, STX or ETX, so outside
// text can never add options or cut a frame.  The reader refuses a header
// that is not three digits and LF, an option line longer than
// ZRP_MAX_LINE bytes and lines that do not start with a key.
//
// Thread-safety: no state of its own.  A stream is used by one thread at a
// time for reading (the stream's lock serialises readers); writes take no
// lock.
//
// Results of a frame read: the operation (>= 0); the stream's -1 (time-out)
// or -2 (closed) before the first byte, -1 when nothing arrived; -1 when
// the stream ends or times out inside the frame; -2 for a first byte other
// than STX, a bad header, an over-long or unparsable line, or a frame over
// ZRP_MAX_OPTIONS lines or ZRP_MAX_FRAME bytes.  Options parsed
// before a failure stay in the holder; the caller discards the holder.
#pragma once

#include "base/io.h"
#include "base/oqathread.h"
#include "base/vbuf.h"
#include "model/zrpoption.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZRP_STX 0x02
#define ZRP_ETX 0x03

// Longest option line the reader accepts (key, ":" and value), in bytes.
#define ZRP_MAX_LINE (4 * 1024 * 1024)
// Most option lines and most bytes of option lines one frame may carry: a
// peer cannot make the reader hold more than this for one frame.
#define ZRP_MAX_OPTIONS 65536
#define ZRP_MAX_FRAME (16 * 1024 * 1024)

// Deadline of zrp_read_operation and zrp_read_response, in tenths.
#define ZRP_READ_TENTHS 300

// Operation codes (responses add ZRP_RESPONSE).
enum zrp_opcode_t {
    ZRP_OP_LOGON = 1,
    ZRP_OP_SENDMESSAGE = 2,
    ZRP_OP_LOGOFF = 3,
    ZRP_OP_BEGINBATCH = 4,
    ZRP_OP_ENDBATCH = 5,
    ZRP_OP_GETCONNECTORINFO = 6,
    ZRP_OP_REFRESH = 7,
    ZRP_OP_GETCONNECTORQUEUE = 8,
    ZRP_OP_GETORPHANS = 9,
    ZRP_OP_QUERYMESSAGE = 10,
    ZRP_OP_DELETEMESSAGE = 11,
    ZRP_OP_MODIFYMESSAGE = 12,
    ZRP_OP_KEEPALIVE = 13,
    ZRP_OP_GETROUTELOG = 14,
    ZRP_OP_PBCREATE = 20,
    ZRP_OP_PBDELETE = 21,
    ZRP_OP_PBADD = 22,
    ZRP_OP_PBUPDATE = 23,
    ZRP_OP_PBREMOVE = 24,
    ZRP_OP_PBLIST = 25,
    ZRP_OP_REQUESTMESSAGE = 26,
    ZRP_OP_CONNECTORHOLD = 27,
    ZRP_OP_DBREQUEST = 28,
    ZRP_OP_GETFIRSTMESSAGE = 29,
    ZRP_OP_CONFIRMMESSAGE = 30,
    ZRP_OP_GETDBINFO = 31,
    ZRP_OP_RELOAD = 32,
    ZRP_OP_MOVEMESSAGE = 33,
    ZRP_OP_FORCECLOSE = 34,
    ZRP_OP_RESCHEDULEMESSAGE = 35,
    ZRP_OP_GETPLUGININFO = 36,
    ZRP_OP_GETGROUPINFO = 37,
    ZRP_OP_GETTWINSITEINFO = 38,
    ZRP_RESPONSE = 100
};

// 1 for the keys whose values travel in hex (UDH, MESSAGE, ORIGINAL_UDH).
int zrp_is_hex_key(int key);

// Appends one frame to vbuf: every live option with key > 0 in holder order
// (a null holder gives a frame without option lines).  Options whose text
// holds LF, CR, NUL, STX or ETX are left out (WARNING).  An operation
// outside 0..999 appends nothing.  Returns vbuf's new length.
int zrp_encode(int operation, const zrp_oh_t *options, vbuf_t *vbuf);
// 1 when the option is live and its text (not hex-written) holds LF, CR,
// NUL, STX or ETX, so that no frame can carry it.
int zrp_option_unwritable(const zrp_option_t *o);
// The key of the first option of the holder that no frame can carry, or 0.
int zrp_oh_unwritable(const zrp_oh_t *oh);
// Encodes the frame (buffer starting with 4096 bytes of room) and writes it
// whole; a partial write is continued for up to 30 s while the socket has
// no room.  0 when every byte was written, -1 otherwise (the caller closes
// the connection).  A holder with an option that no frame can carry is
// refused whole: nothing is written, -1 with errno EINVAL (WARNING), the
// connection stays usable.
int zrp_send_operation(BUFF *fb, int operation, const zrp_oh_t *oh);
// Reads one frame, appending its options to oh (every value a STRING
// option; key 0 ignored).  The header and all lines share the deadline.
// Returns the operation or a negative result (see above).
int zrp_read_operation_with_deadline(BUFF *fb, zrp_oh_t *oh, const deadline_t *deadline);
// The same with tighter limits than ZRP_MAX_LINE and ZRP_MAX_FRAME (a
// server's before its client has logged on): a longer line or frame gives
// -2 once its limit is passed, so no more than about that much is held.
int zrp_read_operation_bounded(BUFF *fb, zrp_oh_t *oh, const deadline_t *deadline, int maxline, int maxframe);
// The same with a deadline of 30 seconds from now.
int zrp_read_operation(BUFF *fb, zrp_oh_t *oh);
// Parses a frame already in memory, without its STX (the server's batch
// mode): the first four bytes (three digits and LF; CR LF is taken like
// LF) are skipped, then every
// line ended by LF is parsed like the reader does; parsing stops at ETX or
// at the first line that does not start with a key.  Bytes after the last
// LF are not parsed.  Returns the number of options added, or -1 when a
// line was refused (options before it stay in oh).
int zrp_process_chunk(const vbuf_t *chunk, zrp_oh_t *oh);

// Client calls.
// TCP connection to host and port wrapped in a stream; null when no
// connection could be made.  Release with zrp_close.
BUFF *zrp_connect(const char *host, int port);
// Closes the descriptor and frees the stream (null ignored).
void zrp_close(BUFF *fb);
// Sends LOGON with USERNAME and PASSWORD (in that order); the send result.
int zrp_logon(BUFF *fb, const char *username, const char *password);
// Sends LOGOFF without options; the send result.
int zrp_logoff(BUFF *fb);
// Reads one frame (30 s) and returns its RETCODE as a number; -1 when the
// option is missing or not a number, or the read failed.
int zrp_read_response(BUFF *fb);

#ifdef __cplusplus
}
#endif
