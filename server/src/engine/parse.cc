// Keyword models.  See parse.h.
#include "engine/parse.h"

#include <ctype.h>

#include "base/charset.h"
#include "base/log.h"
#include "base/vbuf.h"

namespace {

// Takes an unsigned char because isalnum is undefined for negative values other than EOF.
bool is_word_char(unsigned char ch) { return isalnum(ch) != 0; }

// Whether ch ends a keyword's value.
bool is_terminator(unsigned char ch, int separator, int charcode) {
    // For the model's last keyword the separator is -1, which no byte equals, so only the charset
    // rules below or the text's end can stop its value.
    if (static_cast<int>(ch) == separator) return true;
    if (charcode == CHARCODE_LATIN1) {
        if (ch < 32 || ch == 127) return true;
        if (separator == ' ' && isspace(ch)) return true;
    } else if (charcode == CHARCODE_GSM7) {
        if (separator == ' ' && ch == '\n') return true;
    }
    return false;
}

}  // namespace

extern "C" {

const char *parse_getkeyword(const char *model, char *keyword, int *separator) {
    int n = 0;
    const char *p = model != nullptr ? model : "";
    for (; is_word_char(static_cast<unsigned char>(*p)); p++) {
        // Characters beyond the limit are still skipped, so the separator behind an overlong
        // keyword is found.
        if (n < PARSE_KEYWORD_MAX) keyword[n++] = *p;
    }
    keyword[n] = '\0';
    if (*p == '\0') {
        *separator = -1;
        return nullptr;
    }
    *separator = static_cast<unsigned char>(*p);
    return p + 1;
}

void parse_message(zrp_oh_t *oh, const char *model, const char *text, int len, int kwmaxlen,
                   int charcode) {
    if (oh == nullptr || model == nullptr) return;
    if (text == nullptr || len < 0) len = 0;
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    vbuf_t collected, converted;
    vbuf_init0(&collected);
    vbuf_init0(&converted);
    char keyword[PARSE_KEYWORD_MAX + 1];
    int pos = 0;
    const char *next = model;
    do {
        int separator = -1;
        next = parse_getkeyword(next, keyword, &separator);
        xlog(XLOG_DEBUG, "parse_message: keyword=`%s'\n", keyword);
        const zrp_kwh_t *kwh = zrp_getkwh(keyword);
        // An unknown keyword uses up no text; continue goes to the loop's condition, which ends
        // the walk after the last keyword.
        if (kwh == nullptr) continue;
        if (kwh->key == ZRP_KEY_MESSAGE) {
            if (pos < len) {
                vbuf_append2(&collected, s + pos, len - pos);
                zrp_option_add2(oh, ZRP_KEY_MESSAGE, vbuf_tostring(&collected),
                                vbuf_length(&collected));
                xlog(XLOG_DEBUG, "parse_message: message=<%.*s> len=%d\n", vbuf_length(&collected),
                     vbuf_tostring(&collected), vbuf_length(&collected));
            }
            break;
        }
        // Nothing of the text is left for this keyword or any later one.
        if (pos >= len) break;
        int end = pos;
        while (end < len && !is_terminator(s[end], separator, charcode)) end++;
        bool terminated = end < len;
        int valuelen = end - pos;
        if (kwh->key == ZRP_KEY_KEYWORD) {
            // A negative kwmaxlen means no limit. With a limit of 3 the value HELLO is stored as
            // HEL, yet pos moves past all of HELLO.
            int kwlen = kwmaxlen >= 0 && valuelen > kwmaxlen ? kwmaxlen : valuelen;
            zrp_option_add2(oh, ZRP_KEY_KEYWORD, text + pos, kwlen);
            vbuf_append2(&collected, s + pos, kwlen);
            // Keeps the terminator found in the text, so the model "KEYWORD MESSAGE" on "JOIN
            // news" gives the keyword JOIN and the message "JOIN news".
            if (terminated) vbuf_appendbyte(&collected, s[end]);
            xlog(XLOG_DEBUG, "%s: kw=<%.*s> kwmaxlen=%d\n", "parse_message", kwlen, text + pos,
                 kwmaxlen);
        } else if (kwh->key != ZRP_KEY_ORIGIN) {
            vbuf_init(&converted);
            xstrcharset2(s + pos, valuelen, charcode, CHARCODE_LATIN1, &converted);
            zrp_option_add2(oh, kwh->key, vbuf_tostring(&converted), vbuf_length(&converted));
        }
        // Steps over the one terminator. When it was the last byte, pos equals len and a later
        // keyword finds no text left.
        pos = terminated ? end + 1 : len;
    } while (next != nullptr);
    vbuf_freeptr(&collected);
    vbuf_freeptr(&converted);
}

}  // extern "C"
