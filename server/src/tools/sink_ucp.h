// zavsink's UCP side: a small codec of UCP frames and the dialogue of one
// UCP connection.
//
// A frame is STX, a 14-character header "TT/LLLLL/O/OT/" (transaction
// number, length from the transaction number to the checksum, "O" or "R",
// operation type), the fields each followed by "/", two upper-case
// hexadecimal digits of the byte sum modulo 256 of everything after STX,
// and ETX.  The codec is pure; received checksums are not checked (the
// simulator answers whatever it can read).
//
// The dialogue (sink_ucp_dialog) answers operations 30, 51 and 52 as
// messages (with an optional report, operation 53, and address-swapped
// reply, operation 51), 60 as a login and everything else with a bare
// acknowledgement.  An address-swapped reply whose frame would be longer
// than SINK_UCP_MAXLEN (the peer's addresses fill nearly a frame) is not
// sent.  It ends after 5 seconds without a frame, on a header
// that cannot be read or a length outside 16 .. 99999, and on a frame cut
// short; no error response is sent.
#pragma once

#include <string>
#include <string_view>

#include "tools/sink.h"

#define SINK_UCP_STX 0x02
#define SINK_UCP_ETX 0x03
#define SINK_UCP_HEADERLEN 14
#define SINK_UCP_MINLEN 16
#define SINK_UCP_MAXLEN 99999

typedef struct sink_ucp_header_t {
    int trn;       // transaction number, 0 .. 99
    int datalen;   // the length field: transaction number to checksum
    char o_r;      // 'O' or 'R'
    int operation; // operation type
} sink_ucp_header_t;

// Decodes the 14 header bytes after STX.  0, or -1 when a separator is
// missing, a number is not made of digits or the length lies outside
// SINK_UCP_MINLEN .. SINK_UCP_MAXLEN.
int sink_ucp_parse_header(const char *p, sink_ucp_header_t *h);
// Field n (from 1) of "f1/f2/.../"; empty when there are fewer fields.
std::string_view sink_ucp_field(std::string_view data, int n);
// A complete frame around `data` (the fields, each followed by "/").
std::string sink_ucp_frame(int trn, char o_r, int operation, std::string_view data);
// Fields of an operation-53 report: service-centre time stamp `scts`,
// delivery time stamp `stamp`.
std::string sink_ucp_report_data(std::string_view scts, std::string_view stamp);
// Fields of an operation-51 address-swapped reply to `recipient` from
// `originator`, text "SAT-reply".
std::string sink_ucp_satreply_data(std::string_view recipient, std::string_view originator);
// Local time as "DDMMYYhhmmss".
std::string sink_ucp_stamp(time_t secs);

// The UCP dialogue; returns when it has ended.
int sink_ucp_dialog(sink_t *s);
