// zavsink's UCP codec and dialogue.
#include "tools/sink_ucp.h"

#include <stdio.h>

#include <vector>

#include "base/hex.h"
#include "base/xtime.h"

namespace {

// Answers UCP frames the way a message centre would. sink_ucp_dialog reads a header, lets
// sink_ucp_parse_header check it, reads the rest by the length found there and picks fields out of
// it in place. Each operation it does not skip gets a response; a message can also bring a
// delivery report and an address-swapped reply, in that order. The data builders supply the
// fields, sink_ucp_frame adds header and checksum, and push_frame queues the result unless it is
// too long.
void push_frame(sink_t *s, msgtype_t type, int trn, char o_r, int operation, std::string_view data) {
    // An address-swapped reply carries the peer's addresses, which may fill
    // a frame of their own: one that would not fit a frame is not sent.
    if (SINK_UCP_HEADERLEN + 2 + data.size() > SINK_UCP_MAXLEN) return;
    std::string f = sink_ucp_frame(trn, o_r, operation, data);
    sink_writer_push(s, type, f.data(), (int)f.size());
}

// Transaction numbers of the frames the simulator starts: 1 .. 99, then 1.
int next_trn(int *trn) {
    *trn = *trn % 99 + 1;
    return *trn;
}

// The operations that the dialogue gives a time stamp and id, and for which it may send a report
// and a swapped reply.
bool is_message(int operation) { return operation == 30 || operation == 51 || operation == 52; }

}  // namespace

int sink_ucp_parse_header(const char *p, sink_ucp_header_t *h) {
    // The separators are checked first, as they fix where each number lies: trn at 0, length at 3,
    // O or R at 9, operation at 11.
    if (p[2] != '/' || p[8] != '/' || p[10] != '/' || p[13] != '/') return -1;
    h->trn = sink_digits(p, 2);
    h->datalen = sink_digits(p + 3, 5);
    h->o_r = p[9];
    h->operation = sink_digits(p + 11, 2);
    if (h->trn < 0 || h->operation < 0) return -1;
    // The dialogue sizes its next read from this length, so the upper bound keeps that read inside
    // its buffer.
    if (h->datalen < SINK_UCP_MINLEN || h->datalen > SINK_UCP_MAXLEN) return -1;
    return 0;
}

// Fields count from 1. In "a/b//d" field 3 is empty, field 4 is "d" and field 9 is empty too, so a
// missing field looks like an empty one. The result points into data and lives no longer than its
// buffer.
std::string_view sink_ucp_field(std::string_view data, int n) {
    size_t pos = 0;
    for (int i = 1; i < n; i++) {
        size_t slash = data.find('/', pos);
        if (slash == std::string_view::npos) return {};
        pos = slash + 1;
    }
    size_t end = data.find('/', pos);
    return data.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
}

std::string sink_ucp_frame(int trn, char o_r, int operation, std::string_view data) {
    char header[32];
    // The length counts header, data and the two checksum digits, but not STX and ETX. With a
    // 14-character header, the data "A//" gives 00019.
    snprintf(header, sizeof header, "%02d/%05d/%c/%02d/", trn % 100,
             (int)(SINK_UCP_HEADERLEN + 2 + data.size()), o_r, operation % 100);
    std::string f(1, (char)SINK_UCP_STX);
    f += header;
    f += data;
    char sum[3];
    // The sum starts after STX and runs to the end of the data. The data must bring its own
    // closing slash, because the digits follow it directly.
    snprintf(sum, sizeof sum, "%02X", calc_checksum(f.data() + 1, (int)f.size() - 1));
    f += sum;
    f += (char)SINK_UCP_ETX;
    return f;
}

std::string sink_ucp_report_data(std::string_view scts, std::string_view stamp) {
    std::string d = "0/0/";       // recipient, originator
    d.append(12, '/');            // fields 3 .. 14
    d.append(scts).append("/");   // service-centre time stamp
    d += "0/000/";                // status, reason
    d.append(stamp).append("/");  // delivery time stamp
    d += "3/";                    // message type
    d.append(14, '/');            // fields 20 .. 33
    return d;
}

std::string sink_ucp_satreply_data(std::string_view recipient, std::string_view originator) {
    static const char text[] = "SAT-reply";
    // Nine characters make 18 hex digits; the 20 bytes leave room for the terminator that the
    // append below relies on.
    char hex[2 * sizeof text];
    hex_encode2(hex, (const unsigned char *)text, (int)sizeof text - 1);
    std::string d;
    d.append(recipient).append("/").append(originator).append("/");
    d.append(16, '/');     // fields 3 .. 18
    d += "3//";            // message type, field 20
    d.append(hex).append("/");
    d.append(12, '/');     // fields 22 .. 33
    return d;
}

std::string sink_ucp_stamp(time_t secs) {
    struct tm tm;
    sink_localtime(secs, &tm);
    char t[80];
    // Day comes first: 5 March 2024, 14:07:09 gives "050324140709".
    snprintf(t, sizeof t, "%02d%02d%02d%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return t;
}

std::string sink_ucp_record(std::string_view id, std::string_view data) {
    // Field 21 holds the text in hex; field 31 (XSer) items of type 01 the
    // user data header, of type 02 the data coding.
    auto unhex = [](std::string_view hex) {
        std::string out(hex.size() / 2, '\0');
        // An odd last digit is dropped, so "414" yields the one byte of "41"; text that fails to
        // decode counts as empty.
        return hex_decode2(std::string(hex).c_str(), out.data(), (int)(hex.size() & ~(size_t)1)) < 0 ? std::string()
                                                                                                       : out;
    };
    std::string udh;
    int data_coding = 0;
    const std::string xser = unhex(sink_ucp_field(data, 31));
    // Each item is a type byte, a length byte and the value: 02 01 08 sets data_coding to 8 and
    // moves on by three. An item that claims more bytes than remain ends the walk, keeping what
    // was found before it.
    for (size_t at = 0; at + 2 <= xser.size();) {
        const int type = (unsigned char)xser[at];
        const size_t len = (unsigned char)xser[at + 1];
        if (at + 2 + len > xser.size()) break;
        if (type == 1) udh = xser.substr(at + 2, len);
        if (type == 2 && len == 1) data_coding = (unsigned char)xser[at + 2];
        at += 2 + len;
    }
    // A user data header is put in front of the text and flagged by 0x40 in the esm_class place,
    // as SMPP does.
    return sink_record_line(id, sink_ucp_field(data, 2), sink_ucp_field(data, 1), data_coding, udh.empty() ? 0 : 0x40,
                            udh + unhex(sink_ucp_field(data, 21)));
}

int sink_ucp_dialog(sink_t *s) {
    const sink_options_t *o = sink_server_options(s->server);
    std::vector<char> rest(SINK_UCP_MAXLEN);
    int trn_dlr = 0, trn_sat = 0, skipped = 0;
    time_t stamp_at = -1;
    std::string stamp;
    for (;;) {
        char hdr[SINK_UCP_HEADERLEN];
        if (sink_read_frame_head(s, SINK_UCP_STX, hdr, SINK_UCP_HEADERLEN) != 0) return 0;
        sink_ucp_header_t h;
        if (sink_ucp_parse_header(hdr, &h) != 0) return 0;
        // The fields, the checksum and ETX.
        const int restlen = h.datalen - SINK_UCP_HEADERLEN + 1;
        if (sink_read_exact(s, rest.data(), restlen, 100) != 0) return 0;
        // Responses are dropped only after the whole frame has been read, so the next read starts
        // at a frame boundary.
        if (h.o_r == 'R') continue;
        if (h.operation == 53 && o->dlrskip > 0) {
            // With dlrskip 2, two operations 53 go unanswered, the third is answered and the count
            // starts again.
            if (skipped < o->dlrskip) {
                skipped++;
                continue;
            }
            skipped = 0;
        }
        time_t now = time(nullptr);
        // The stamp text is rebuilt only when the second changes.
        if (now != stamp_at) {
            stamp = sink_ucp_stamp(now);
            stamp_at = now;
        }
        // Cuts off the two checksum digits and ETX. The subtraction relies on the parser's minimum
        // length, as a negative value would become a huge size.
        const std::string_view data(rest.data(), (size_t)(restlen - 3));
        std::string response = "A//";
        std::string scts;
        bool report = false, satreply = false;
        if (is_message(h.operation)) {
            sink_now(&s->stop);
            // The response and the report both carry this value, which lets the peer match the
            // two.
            scts = stamp + "-" + std::to_string(sink_getid(s));
            std::string_view nrq = sink_ucp_field(data, 4);
            report = o->dlr && !nrq.empty() && nrq[0] > '0';
            satreply = o->satreply != 0;
            response = "A//0:" + scts + "/";
            if (o->record[0] != '\0') sink_record(s, sink_ucp_record(scts, data));
        } else if (h.operation == 60) {
            sink_now(&s->start);
        }
        push_frame(s, MSG_NORMAL, h.trn, 'R', h.operation, response);
        if (report)
            push_frame(s, MSG_DLR, next_trn(&trn_dlr), 'O', 53, sink_ucp_report_data(scts, stamp));
        // Field 2, the sender, becomes the recipient and field 1 the originator. Both still point
        // into rest, so the frame must be built before the next read.
        if (satreply)
            push_frame(s, MSG_SATREPLY, next_trn(&trn_sat), 'O', 51,
                       sink_ucp_satreply_data(sink_ucp_field(data, 2), sink_ucp_field(data, 1)));
    }
}
