// zavsink's CIMD2 side: a small codec of CIMD2 frames and the dialogue of
// one CIMD2 connection.
//
// A frame is STX, "ZZ:NNN" and a tab (operation, packet number), parameters
// "PPP:value" each followed by a tab, two upper-case hexadecimal digits of
// the byte sum modulo 256 of STX and the text, and ETX.  The codec is pure;
// received checksums are not checked (the simulator answers whatever it can
// read).
//
// The dialogue (sink_cimd2_dialog) answers login (1), logout (2, then the
// connection ends), submit (3, with an optional address-swapped reply and
// report) and deliver (20); every other request ends the connection without
// a response, responses (above 50) are ignored.  It ends after 5 seconds
// without a frame, on a frame cut short and on a frame longer than
// SINK_CIMD2_MAXLEN.
#pragma once

#include <string>
#include <string_view>

#include "tools/sink.h"

#define SINK_CIMD2_STX 0x02
#define SINK_CIMD2_ETX 0x03
#define SINK_CIMD2_HEADERLEN 7
// Longest parameter text accepted (between the header and ETX).
#define SINK_CIMD2_MAXLEN (64 * 1024)

typedef struct sink_cimd2_header_t {
    int trn;       // packet number
    int operation;
} sink_cimd2_header_t;

// Decodes the 7 header bytes after STX ("ZZ:NNN" and a tab).  0, or -1
// when the separators are missing or a number is not made of digits.
int sink_cimd2_parse_header(const char *p, sink_cimd2_header_t *h);
// The value of parameter `code` ("056") in the parameter text.  True when
// the parameter is present.
bool sink_cimd2_param(std::string_view text, const char *code, std::string_view *value);
// Appends "PPP:value" and a tab; nothing for an empty value.
void sink_cimd2_append_param(std::string *text, const char *code, std::string_view value);
// "ZZ:NNN" and a tab.
std::string sink_cimd2_start(int operation, int trn);
// A complete frame around the text.
std::string sink_cimd2_frame(std::string_view text);
// Local time as "YYMMDDhhmmss".
std::string sink_cimd2_stamp(time_t secs);

// The CIMD2 dialogue; returns when it has ended.
int sink_cimd2_dialog(sink_t *s);
