/*
 * Collects header lines into an ordered list of key and value pairs, and formats dates in
 * Universal Time. Both readers cut their input into lines and feed them to one Block, which holds
 * the current field open until the next line shows whether it goes on; then add_line splits it and
 * rfc822_addfield copies it into the list. The Block owns the list until take() hands it over, so
 * an early return with null frees what was gathered. The find functions walk such a list from its
 * start.
 */
#include "web/rfc822.h"

#include <strings.h>
#include <time.h>

#include <cstring>
#include <string>

#include "base/xtime.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Completes the field gathered so far: key before the first colon, value
// after it and the blanks that follow; a line without colon is all key.
int add_line(pbuf_t **list, const std::string &line) {
    // Only the first colon splits, so "Host: a:80" gives key "Host" and value "a:80"; "X:" gives
    // an empty value, as v then stands on the string's terminating zero.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return rfc822_addfield(list, line.c_str(), "");
    size_t v = colon + 1;
    while (v < line.size() && is_space(line[v])) v++;
    return rfc822_addfield(list, line.substr(0, colon).c_str(), line.c_str() + v);
}

// Feeds lines one at a time; false once the block has ended.
class Block {
public:
    ~Block() { pbuf_free(list_); }
    // False when the block ended with this line.
    bool line(const std::string &l) {
        // A one-character line ends the block just as an empty one does, and that character is
        // dropped.
        if (l.size() < 2) {
            flush();
            return false;
        }
        // The leading blank stays, so "A: b" followed by " c" becomes "A: b c". With no field
        // open, such a line starts a field of its own.
        if (is_space(l[0]) && have_) {
            field_ += l;
        } else {
            flush();
            field_ = l;
            have_ = true;
        }
        return true;
    }
    pbuf_t *take() {
        flush();
        if (list_ == nullptr) list_ = pbuf_create(4, 4, rfc822_headerfield_free);
        pbuf_t *l = list_;
        // Ownership passes to the caller; without this reset the destructor would free the
        // returned list.
        list_ = nullptr;
        return l;
    }
    bool failed() const { return failed_; }

private:
    void flush() {
        if (have_ && add_line(&list_, field_) != 0) failed_ = true;
        have_ = false;
        field_.clear();
    }
    pbuf_t *list_ = nullptr;
    std::string field_;
    bool have_ = false;
    bool failed_ = false;
};

// Indexed by tm_wday and tm_mon, which both count from zero.
const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

extern "C" {

void rfc822_headerfield_free(void *field) {
    auto *f = static_cast<rfc822_headerfield_t *>(field);
    if (f == nullptr) return;
    oqa_free(f->key);
    oqa_free(f->value);
    oqa_free(f);
}

int rfc822_addfield(pbuf_t **list, const char *key, const char *value) {
    if (list == nullptr) return -1;
    if (*list == nullptr) {
        *list = pbuf_create(4, 4, rfc822_headerfield_free);
        if (*list == nullptr) return -1;
    }
    auto *f = static_cast<rfc822_headerfield_t *>(oqa_calloc(1, sizeof(rfc822_headerfield_t)));
    if (f == nullptr) return -1;
    // A null key is stored as an empty string too, since rfc822_findheader compares keys without a
    // null check.
    f->key = xstrdup(key != nullptr ? key : "");
    f->value = xstrdup(value != nullptr ? value : "");
    if (f->key == nullptr || f->value == nullptr || pbuf_append(*list, f) < 0) {
        rfc822_headerfield_free(f);
        return -1;
    }
    return 0;
}

pbuf_t *rfc822_readheaders(BUFF *fb, const deadline_t *deadline) {
    Block block;
    size_t total = 0;
    char piece[1025];
    std::string line;
    for (;;) {
        const int rc = nread_linet(fb, piece, 1024, deadline);
        if (rc < 0) return nullptr;
        line.append(piece, static_cast<size_t>(rc));
        total += static_cast<size_t>(rc);
        // Counts the whole block, not one line, so many short lines reach the limit as well.
        if (total > RFC822_MAXBLOCK) return nullptr;
        // A full piece means the line goes on.
        if (rc == 1024) continue;
        if (!block.line(line)) break;
        line.clear();
    }
    if (block.failed()) return nullptr;
    return block.take();
}

pbuf_t *rfc822_parseheaders(const char *text, int len) {
    if (text == nullptr || len < 0 || len > RFC822_MAXBLOCK) return nullptr;
    Block block;
    int at = 0;
    while (at < len) {
        const void *nl = memchr(text + at, '\n', static_cast<size_t>(len - at));
        // A last line without LF runs to len; at then becomes len + 1 and the loop ends.
        const int end = nl != nullptr ? static_cast<int>(static_cast<const char *>(nl) - text) : len;
        std::string line;
        for (int i = at; i < end; i++)
            if (text[i] != '\r') line += text[i];
        at = end + 1;
        if (!block.line(line)) break;
    }
    if (block.failed()) return nullptr;
    return block.take();
}

rfc822_headerfield_t *rfc822_findheader(const pbuf_t *list, const char *name) {
    if (list == nullptr || name == nullptr) return nullptr;
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(list, i));
        if (f != nullptr && strcasecmp(f->key, name) == 0) return f;
    }
    return nullptr;
}

rfc822_headerfield_t *rfc822_findheaderornull(const pbuf_t *list, const char *name) {
    if (list == nullptr) return nullptr;
    if (name == nullptr || *name == '\0')
        return pbuf_size(list) > 0 ? static_cast<rfc822_headerfield_t *>(pbuf_getat(list, 0)) : nullptr;
    return rfc822_findheader(list, name);
}

void rfc822_append_date(vbuf_t *v, time_t secs) {
    struct tm tm;
    gmtime_r(&secs, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
             kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    vbuf_append(v, buf);
}

void smtp_append_date(vbuf_t *v) { rfc822_append_date(v, xgetsecs2("smtp_append_date")); }

}  // extern "C"
