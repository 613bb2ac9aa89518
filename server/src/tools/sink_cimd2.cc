// zavsink's CIMD2 codec and dialogue.
#include "tools/sink_cimd2.h"

#include <stdio.h>
#include <stdlib.h>

#include "base/hex.h"
#include "base/xtime.h"

namespace {

// Passes the frame with its explicit length, since the text may hold any byte except ETX, a NUL
// included. The result of the push is not looked at, so a reply dropped by the random drop does
// not disturb the dialogue.
void push_text(sink_t *s, msgtype_t type, const std::string &text) {
    std::string f = sink_cimd2_frame(text);
    sink_writer_push(s, type, f.data(), (int)f.size());
}

// Packet numbers of the frames the simulator starts: 3, 5, ... 255, 1, 3.
int next_packet(int *pkt) {
    *pkt = (*pkt + 2) % 256;
    return *pkt;
}

// The parameter text up to ETX, each byte within 5 seconds.  0, or -1 when
// a read fails or the text grows past SINK_CIMD2_MAXLEN.
int read_text(sink_t *s, std::string *text) {
    // The buffer is reused from frame to frame, so the previous frame's parameters have to go
    // first.
    text->clear();
    for (;;) {
        unsigned char c;
        if (sink_read_exact(s, &c, 1, 50) != 0) return -1;
        // ETX is tested before the length, so a text of exactly SINK_CIMD2_MAXLEN bytes still
        // passes. The two checksum digits stay at the end of the text; they follow the last tab
        // and hold no colon, so sink_cimd2_param never takes them for a parameter.
        if (c == SINK_CIMD2_ETX) return 0;
        if (text->size() >= SINK_CIMD2_MAXLEN) return -1;
        text->push_back((char)c);
    }
}

}  // namespace

// Reads fixed offsets, so `p` must hold 7 bytes. "03:007" and a tab gives operation 3 and packet
// 7. On -1 the fields of `h` may already be overwritten.
int sink_cimd2_parse_header(const char *p, sink_cimd2_header_t *h) {
    if (p[2] != ':' || p[6] != '\t') return -1;
    h->operation = sink_digits(p, 2);
    h->trn = sink_digits(p + 3, 3);
    return h->operation < 0 || h->trn < 0 ? -1 : 0;
}

// Walks the tab-separated items and returns the first match. `*value` is a view into `text`, valid
// only as long as that buffer is unchanged, and is left alone when nothing matches.
bool sink_cimd2_param(std::string_view text, const char *code, std::string_view *value) {
    const std::string_view want(code);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t tab = text.find('\t', pos);
        std::string_view item =
            text.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos);
        // The size test comes first so that the colon's index is inside the item. "021:" matches
        // with an empty value; "0210:5" does not match "021".
        if (item.size() > want.size() && item.substr(0, want.size()) == want &&
            item[want.size()] == ':') {
            *value = item.substr(want.size() + 1);
            return true;
        }
        if (tab == std::string_view::npos) break;
        pos = tab + 1;
    }
    return false;
}

void sink_cimd2_append_param(std::string *text, const char *code, std::string_view value) {
    if (value.empty()) return;
    text->append(code).append(":").append(value).append("\t");
}

std::string sink_cimd2_start(int operation, int trn) {
    char t[16];
    // The remainders keep the fields at two and three digits, as the fixed header offsets require:
    // 53 and 7 give "53:007" and a tab.
    snprintf(t, sizeof t, "%02d:%03d\t", operation % 100, trn % 1000);
    return t;
}

std::string sink_cimd2_frame(std::string_view text) {
    std::string f(1, (char)SINK_CIMD2_STX);
    f += text;
    char sum[3];
    // STX is already in `f` here because the sum covers it, while ETX is added afterwards because
    // it is not covered. For "51:001" and a tab the bytes add up to 316, or 0x13C, which gives
    // "3C".
    snprintf(sum, sizeof sum, "%02X", calc_checksum(f.data(), (int)f.size()));
    f += sum;
    f += (char)SINK_CIMD2_ETX;
    return f;
}

std::string sink_cimd2_stamp(time_t secs) {
    struct tm tm;
    sink_localtime(secs, &tm);
    char t[80];
    snprintf(t, sizeof t, "%02d%02d%02d%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return t;
}

std::string sink_cimd2_record(std::string_view id, std::string_view text) {
    // The user data as it came: 033 in the protocol's own character form,
    // 034 in hex; 032 the user data header in hex (its length octet added
    // when left out), 030 the data coding.
    auto unhex = [](std::string_view hex) {
        std::string out(hex.size() / 2, '\0');
        // An odd last digit is left out: five digits decode as four, into two bytes. Text that is
        // not hex gives an empty string.
        return hex_decode2(std::string(hex).c_str(), out.data(), (int)(hex.size() & ~(size_t)1)) < 0 ? std::string()
                                                                                                       : out;
    };
    std::string_view to, from, v;
    sink_cimd2_param(text, "021", &to);
    sink_cimd2_param(text, "023", &from);
    const int data_coding = sink_cimd2_param(text, "030", &v) ? atoi(std::string(v).c_str()) : 0;
    std::string udh = sink_cimd2_param(text, "032", &v) ? unhex(v) : "";
    // The first octet should count those after it. 05 00 03 A7 02 01 has 5 + 1 = 6 octets and
    // stays; 00 03 A7 02 01 has 0 + 1 against 5, so 05 is put in front.
    if (!udh.empty() && (size_t)(unsigned char)udh[0] + 1 != udh.size()) udh.insert(udh.begin(), (char)udh.size());
    std::string data;
    if (sink_cimd2_param(text, "034", &v))
        data = unhex(v);
    else if (sink_cimd2_param(text, "033", &v))
        data = v;
    return sink_record_line(id, from, to, data_coding, udh.empty() ? 0 : 0x40, udh + data);
}

int sink_cimd2_dialog(sink_t *s) {
    const sink_options_t *o = sink_server_options(s->server);
    int pkt = 1, taken = 0;
    // No real time equals -1, so the first submit formats the stamp; later ones in the same second
    // reuse it.
    time_t stamp_at = -1;
    std::string stamp, text;
    for (;;) {
        char hdr[SINK_CIMD2_HEADERLEN];
        if (sink_read_frame_head(s, SINK_CIMD2_STX, hdr, SINK_CIMD2_HEADERLEN) != 0) return 0;
        sink_cimd2_header_t h;
        if (sink_cimd2_parse_header(hdr, &h) != 0) return 0;
        if (read_text(s, &text) != 0) return 0;
        // Skipped only after its text was read, so that the next read begins at a frame boundary.
        if (h.operation > 50) continue;
        std::string response = sink_cimd2_start(h.operation + 50, h.trn);
        std::string satreply, report;
        switch (h.operation) {
        case 1:
            sink_now(&s->start);
            break;
        case 2:
            push_text(s, MSG_NORMAL, response);
            return 0;
        case 3: {
            time_t now = time(nullptr);
            if (now != stamp_at) {
                stamp = sink_cimd2_stamp(now);
                stamp_at = now;
            }
            sink_cimd2_append_param(&response, "060", stamp);
            // The running number keeps apart messages of this connection that share a second.
            if (o->record[0] != '\0') sink_record(s, sink_cimd2_record(stamp + "-" + std::to_string(++taken), text));
            std::string_view v, to, from;
            if (o->satreply && sink_cimd2_param(text, "021", &to) &&
                sink_cimd2_param(text, "023", &from)) {
                // Source and destination change places: a message from 100 to 200 is answered by
                // one from 200 to 100.
                satreply = sink_cimd2_start(3, next_packet(&pkt));
                sink_cimd2_append_param(&satreply, "023", to);
                sink_cimd2_append_param(&satreply, "021", from);
                sink_cimd2_append_param(&satreply, "033", "SAT reply");
            }
            // A missing, zero or non-numeric 056 means that no report was asked for.
            if (o->dlr && sink_cimd2_param(text, "056", &v) && atoi(std::string(v).c_str()) > 0) {
                report = sink_cimd2_start(23, next_packet(&pkt));
                sink_cimd2_append_param(&report, "021", "0");
                sink_cimd2_append_param(&report, "060", stamp);
                sink_cimd2_append_param(&report, "061", "4");
            }
        }
            [[fallthrough]];
        case 20:
            sink_now(&s->stop);
            s->nmails++;
            break;
        default:
            return 0;
        }
        push_text(s, MSG_NORMAL, response);
        if (!satreply.empty()) push_text(s, MSG_SATREPLY, satreply);
        if (!report.empty()) push_text(s, MSG_DLR, report);
    }
}
