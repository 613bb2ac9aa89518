#include "model/zrpframe.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/log.h"
#include "base/tcp.h"

namespace {

constexpr int kPiece = 1024;         // line reader piece
constexpr int kSendTenths = 300;     // how long a frame write may wait for room
constexpr int kMaxKeyDigits = 9;     // significant digits: keys fit an int

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that delimit lines and frames on the wire (NUL ends a line for the
// reader too).
bool has_delimiter(const char *p, int len) {
    for (int i = 0; i < len; ++i) {
        char c = p[i];
        if (c == '\n' || c == '\r' || c == '\0' || c == ZRP_STX || c == ZRP_ETX) return true;
    }
    return false;
}

enum class Line { ADDED, SKIPPED, BAD };

// One option line without its LF: the key from the leading digits (blanks
// first), the value from everything after the first ":".  A line without
// ":" and key 0 add nothing.
Line parse_line(const char *p, size_t len, zrp_oh_t *oh) {
    size_t i = 0;
    while (i < len && is_blank(p[i])) ++i;
    size_t start = i;
    while (i < len && p[i] == '0') ++i;  // zero padding of any width
    size_t significant = i;
    long long key = 0;
    while (i < len && is_digit(p[i])) {
        if (i - significant >= kMaxKeyDigits) return Line::BAD;
        key = key * 10 + (p[i] - '0');
        ++i;
    }
    if (i == start) return Line::BAD;
    const char *colon = static_cast<const char *>(memchr(p, ':', len));
    if (colon == nullptr || key == 0) return Line::SKIPPED;
    size_t vstart = static_cast<size_t>(colon - p) + 1;
    zrp_option_add2(oh, static_cast<int>(key), p + vstart, static_cast<int>(len - vstart));
    return Line::ADDED;
}

// Secrets never reach the log: the value of a password line is masked.
void log_line(const std::string &line) {
    if (log_level_get(&xloglevel) < XLOG_DEBUG2) return;
    size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    long key = strtol(line.c_str() + i, nullptr, 10);
    size_t colon = line.find(':');
    if ((key == ZRP_KEY_PASSWORD || key == ZRP_KEY_NEWPASSWORD) && colon != std::string::npos) {
        xlog(XLOG_DEBUG2, "%s: read `%.*s***'\n", "zrp_read_operation",
             static_cast<int>(colon + 1), line.c_str());
        return;
    }
    xlog(XLOG_DEBUG2, "%s: read `%s'\n", "zrp_read_operation", line.c_str());
}

}  // namespace

extern "C" int zrp_is_hex_key(int key) {
    return key == ZRP_KEY_UDH || key == ZRP_KEY_MESSAGE || key == ZRP_KEY_ORIGINAL_UDH;
}

extern "C" int zrp_option_unwritable(const zrp_option_t *o) {
    if (o == nullptr || zrp_option_isdeleted(o) || o->key <= 0 || zrp_is_hex_key(o->key)) return 0;
    int len = 0;
    const char *text = zrp_option_get2(o, &len);
    return text != nullptr && has_delimiter(text, len) ? 1 : 0;
}

extern "C" int zrp_oh_unwritable(const zrp_oh_t *oh) {
    for (int i = 0; oh != nullptr && i < oh->noptions; ++i)
        if (zrp_option_unwritable(oh->options[i])) return oh->options[i]->key;
    return 0;
}

extern "C" int zrp_encode(int operation, const zrp_oh_t *options, vbuf_t *vbuf) {
    if (vbuf == nullptr) return 0;
    if (operation < 0 || operation > 999) return vbuf_length(vbuf);
    vbuf_appendbyte(vbuf, ZRP_STX);
    vbuf_appendint0(vbuf, operation, 3);
    vbuf_appendbyte(vbuf, '\n');
    for (int i = 0; options != nullptr && i < options->noptions; ++i) {
        const zrp_option_t *o = options->options[i];
        if (o == nullptr || zrp_option_isdeleted(o) || o->key <= 0) continue;
        int len = 0;
        const char *text = zrp_option_get2(o, &len);
        if (text == nullptr) text = "";
        bool hex = zrp_is_hex_key(o->key);
        if (!hex && has_delimiter(text, len)) {
            // Written as it is, the value would end the line (or the frame)
            // early and its tail would be read as further options.
            xlog(XLOG_WARNING, "%s: option %d holds a line or frame delimiter, not written\n",
                 __func__, o->key);
            continue;
        }
        vbuf_appendint0(vbuf, o->key, 3);
        vbuf_appendbyte(vbuf, ':');
        if (hex)
            vbuf_appendhex2(vbuf, text, len);
        else
            vbuf_append2(vbuf, text, len);
        vbuf_appendbyte(vbuf, '\n');
    }
    vbuf_appendbyte(vbuf, ZRP_ETX);
    return vbuf_length(vbuf);
}

extern "C" int zrp_send_operation(BUFF *fb, int operation, const zrp_oh_t *oh) {
    if (fb == nullptr) return -1;
    // Sent without the value, a submission would be taken as if it never
    // had one; the sender hears of it instead.
    if (const int key = zrp_oh_unwritable(oh); key != 0) {
        xlog(XLOG_WARNING, "%s: option %d holds a line or frame delimiter, operation %d not sent\n", __func__, key,
             operation);
        errno = EINVAL;
        return -1;
    }
    vbuf_t v;
    vbuf_init3(&v, 4096, 0);
    zrp_encode(operation, oh, &v);
    const char *p = vbuf_tostring(&v);
    int total = static_cast<int>(v.len);
    int left = total;
    int last = 0;
    deadline_t deadline;
    deadline_init(kSendTenths, &deadline);
    while (left > 0) {
        last = xbwrite(fb, p, left);
        if (last > 0) {
            p += last;
            left -= last;
            continue;
        }
        // A socket switched to non-blocking by a read may have no room for
        // a large frame right now: wait for room instead of failing.
        if (last < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) &&
            deadline_remains(&deadline, nullptr) == 0 && fb->fd >= 0 &&
            io_poll(fb->fd, 1, 1, 0) >= 0)
            continue;
        break;
    }
    vbuf_freeptr(&v);
    if (left != 0) {
        xlog(XLOG_DEBUG2, "%s: xbwrite returned %d expected %d\n", __func__, last, total);
        return -1;
    }
    return 0;
}

extern "C" int zrp_read_operation_with_deadline(BUFF *fb, zrp_oh_t *oh, const deadline_t *deadline) {
    return zrp_read_operation_bounded(fb, oh, deadline, ZRP_MAX_LINE, ZRP_MAX_FRAME);
}

extern "C" int zrp_read_operation_bounded(BUFF *fb, zrp_oh_t *oh, const deadline_t *deadline, int maxline,
                                          int maxframe) {
    const size_t most_line = static_cast<size_t>(std::clamp(maxline, 1, ZRP_MAX_LINE));
    const size_t most_frame = static_cast<size_t>(std::clamp(maxframe, 1, ZRP_MAX_FRAME));
    xlog(XLOG_DEBUG, "%s: Waiting for data on fb at %p with fd %d\n", __func__,
         static_cast<void *>(fb), fb != nullptr ? fb->fd : -1);
    char c = 0;
    int n = xbreadt(fb, &c, 1, deadline);
    if (n < 0) return n;
    if (n == 0) return -1;
    if (c != ZRP_STX) {
        xlog(XLOG_DEBUG, "%s:%d: buf[0] = 0x%02x\n", __func__, __LINE__, static_cast<unsigned char>(c));
        return -2;
    }
    char hdr[4];
    if (xbreadt(fb, hdr, 4, deadline) != 4) return -1;
    if (!is_digit(hdr[0]) || !is_digit(hdr[1]) || !is_digit(hdr[2])) {
        xlog(XLOG_WARNING, "%s: bad operation `%.3s'\n", __func__, hdr);
        return -2;
    }
    if (hdr[3] == '\r') {
        if (xbreadt(fb, &hdr[3], 1, deadline) != 1) return -1;
    }
    if (hdr[3] != '\n') {
        xlog(XLOG_WARNING, "%s: operation `%.3s' is not followed by a line feed\n", __func__, hdr);
        return -2;
    }
    int operation = (hdr[0] - '0') * 100 + (hdr[1] - '0') * 10 + (hdr[2] - '0');
    xlog(XLOG_DEBUG, "%s:%d: operation = %d\n", __func__, __LINE__, operation);

    std::string line;
    char piece[kPiece + 1];
    size_t lines = 0;
    size_t bytes = 0;
    for (;;) {
        n = xbreadt(fb, &c, 1, deadline);
        if (n <= 0) return -1;
        if (c == ZRP_ETX) return operation;
        if (++lines > ZRP_MAX_OPTIONS) {
            xlog(XLOG_WARNING, "%s: more than %d option lines\n", __func__, ZRP_MAX_OPTIONS);
            return -2;
        }
        line.clear();
        // The first byte is put back in front of the rest of its line; a LF
        // or NUL there is an empty line, a CR is dropped like all CRs.
        if (c != '\n' && c != '\0') {
            if (c != '\r') line.push_back(c);
            for (;;) {
                n = nread_linet(fb, piece, kPiece, deadline);
                if (n < 0) return -1;
                line.append(piece, static_cast<size_t>(n));
                if (line.size() > most_line) {
                    xlog(XLOG_WARNING, "%s: line longer than %zu bytes\n", __func__, most_line);
                    return -2;
                }
                if (n < kPiece) break;
            }
        }
        bytes += line.size() + 1;
        if (bytes > most_frame) {
            xlog(XLOG_WARNING, "%s: frame longer than %zu bytes\n", __func__, most_frame);
            return -2;
        }
        log_line(line);
        if (parse_line(line.data(), line.size(), oh) == Line::BAD) {
            xlog(XLOG_WARNING, "%s: read unparsable data: %.*s\n", __func__,
                 line.size() > 256 ? 256 : static_cast<int>(line.size()), line.c_str());
            return -2;
        }
    }
}

extern "C" int zrp_read_operation(BUFF *fb, zrp_oh_t *oh) {
    deadline_t deadline;
    deadline_init(ZRP_READ_TENTHS, &deadline);
    return zrp_read_operation_with_deadline(fb, oh, &deadline);
}

extern "C" int zrp_process_chunk(const vbuf_t *chunk, zrp_oh_t *oh) {
    if (chunk == nullptr || chunk->len < 4) return 0;
    const char *p = vbuf_tostring(chunk);
    size_t len = chunk->len;
    size_t pos = 4;  // three digits and the LF
    if (p[3] == '\r' && len > 4 && p[4] == '\n') pos = 5;  // as the stream reader takes it
    int added = 0;
    std::string line;
    while (pos < len && p[pos] != ZRP_ETX) {
        // The stream reader ends a line at LF or NUL; so does the chunk.
        size_t end = pos;
        while (end < len && p[end] != '\n' && p[end] != '\0') ++end;
        if (end >= len) break;  // no LF: not parsed
        line.clear();
        for (size_t i = pos; i < end; ++i)
            if (p[i] != '\r') line.push_back(p[i]);
        if (line.size() > ZRP_MAX_LINE) return -1;
        Line rc = parse_line(line.data(), line.size(), oh);
        if (rc == Line::BAD) return -1;
        if (rc == Line::ADDED) ++added;
        pos = end + 1;
    }
    return added;
}

extern "C" BUFF *zrp_connect(const char *host, int port) {
    if (host == nullptr) return nullptr;
    vbuf_t h, p;
    vbuf_init0(&h);
    vbuf_init0(&p);
    vbuf_append(&h, host);
    vbuf_appendint(&p, port);
    int fd = tcp_make_connection(&h, &p);
    vbuf_freeptr(&h);
    vbuf_freeptr(&p);
    if (fd < 0) return nullptr;
    BUFF *fb = fb_create(fd);
    if (fb == nullptr) close(fd);
    return fb;
}

extern "C" void zrp_close(BUFF *fb) {
    if (fb == nullptr) return;
    xbclose(fb);
    fb_destroy(fb);
}

extern "C" int zrp_logon(BUFF *fb, const char *username, const char *password) {
    zrp_oh_owner oh(8);
    zrp_option_add(&oh, ZRP_KEY_USERNAME, username != nullptr ? username : "");
    zrp_option_add(&oh, ZRP_KEY_PASSWORD, password != nullptr ? password : "");
    int rc = zrp_send_operation(fb, ZRP_OP_LOGON, &oh);
    return rc;
}

extern "C" int zrp_logoff(BUFF *fb) { return zrp_send_operation(fb, ZRP_OP_LOGOFF, nullptr); }

extern "C" int zrp_read_response(BUFF *fb) {
    zrp_oh_owner oh(8);
    int rc = zrp_read_operation(fb, &oh);
    int retcode = rc < 0 ? -1 : zrp_oh_getint(&oh, ZRP_KEY_RETCODE, -1);
    return retcode;
}
