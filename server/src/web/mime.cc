/*
 * Turns mail text into a tree of parts plus one collected text, and writes such a tree back out as
 * MIME. mime_parse runs a Parser over the caller's bytes: entity reads a header block and passes
 * the rest to leaf or to multipart, which comes back to entity for each piece between delimiters.
 * Plain text and octet-stream leaves also go to the mail's body, converted to the destination code
 * held in mimeflags. mime_encodepart walks the tree the other way, with info->level tying each
 * nested part to its boundary. The remaining functions search or count the tree.
 */
#include "web/mime.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>

#include "base/charset.h"
#include "base/log.h"
#include "base/protocol.h"
#include "base/xstr.h"
#include "engine/connector.h"
#include "engine/connectorsend.h"
#include "web/rfc822.h"

// The position is the label number: label_of returns the index and Header uses it to index
// headerfields, so the order here must agree with the MIME_LABEL constants.
const char *const mimelabels[MIME_NLABELS] = {
    "mime-version", "content-type", "content-transfer-encoding", "x-priority", "from",       "to",
    "subject",      "content-disposition", "content-id",         "message-id", "references",
};

namespace {

// Matched without regard to case; the rest of the header name after it is looked up as an option
// keyword.
constexpr std::string_view OPTION_PREFIX = "X-ZAV-Option-";
// PAP connectors of the PAP-PPG kind.
constexpr int PAP_SUBPROTOCOL_PPG = 5;

// The sizes are compared first, so the character comparison cannot run past a view that has no
// terminating NUL.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool istarts(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void rtrim(std::string &s) {
    while (!s.empty() && is_space(s.back())) s.pop_back();
}

// A null pointer becomes an empty view, so an absent header value can be compared or cut without a
// test at the caller.
std::string_view sv(const char *s) { return s != nullptr ? std::string_view(s) : std::string_view(); }

// ---- header blocks --------------------------------------------------------

struct Header {
    // Starts zeroed, and a null list means the header was absent. The lists belong to this object
    // until toplevel moves the full header list to the mail.
    mimeheader_t h{};
    Header() = default;
    // A copy would hold the same list pointers, and both destructors would free them.
    Header(const Header &) = delete;
    Header &operator=(const Header &) = delete;
    ~Header() {
        for (pbuf_t *&l : h.headerfields) pbuf_free(l);
        pbuf_free(h.headers);
    }
    // The main value ("" name) or a parameter of a label; null when absent.
    const char *get(int label, const char *param = "") const {
        // The main value is filed under the empty name by split_fields, which is why the default
        // parameter name finds it. The pointer returned belongs to the list and is gone once the
        // Header is destroyed.
        rfc822_headerfield_t *f = rfc822_findheaderornull(h.headerfields[label], param);
        return f != nullptr ? f->value : nullptr;
    }
    bool has(int label) const { return h.headerfields[label] != nullptr; }
};

// Main value and "; name=value" parameters; double quotes are removed and
// protect semicolons.  Folded lines are white space between parameters.
bool split_fields(pbuf_t **list, std::string_view v) {
    // The position is shared by the value reader and the loop below. For text/plain;
    // charset="utf-8"; name=a the list receives text/plain under the empty name, then charset with
    // utf-8 and name with a.
    size_t i = 0;
    // Copies up to the next semicolon outside quotes and leaves i on it, or at the end. A quote
    // that is never closed makes the rest of the line one value.
    auto value = [&](std::string &out) {
        bool quoted = false;
        for (; i < v.size(); i++) {
            const char c = v[i];
            if (c == '"') quoted = !quoted;
            else if (c == ';' && !quoted) break;
            else out.push_back(c);
        }
        rtrim(out);
    };
    std::string main;
    value(main);
    if (rfc822_addfield(list, "", main.c_str()) < 0) return false;
    // Each pass begins on a semicolon: the value reader stops only there or at the end, and so
    // does a name without an equals sign.
    while (i < v.size()) {
        i++;  // the semicolon
        while (i < v.size() && is_space(v[i])) i++;
        std::string name;
        while (i < v.size() && v[i] != '=' && v[i] != ';') {
            if (v[i] != '"') name.push_back(v[i]);
            i++;
        }
        if (i >= v.size() || v[i] == ';') continue;  // a name without "=" is dropped
        i++;
        std::string val;
        value(val);
        // A parameter with an empty name is skipped, since it would be stored under the key that
        // stands for the main value.
        if (!name.empty() && rfc822_addfield(list, name.c_str(), val.c_str()) < 0) return false;
    }
    return true;
}

// Returns the index into headerfields, or -1 for a header that is kept only in the full list.
int label_of(std::string_view name) {
    for (int l = 0; l < MIME_NLABELS; l++)
        if (iequal(name, mimelabels[l])) return l;
    return -1;
}

// ---- the parser -----------------------------------------------------------

struct Delimiter {
    const char *start = nullptr;  // first byte of the line end before "--"
    const char *after = nullptr;  // first byte after the delimiter line
    bool close = false;
};

// Recursive descent over one mail held in memory. Results are stored in the mail as they are
// found, so when run returns false the mail is half filled and mime_parse throws it away.
class Parser {
public:
    // Borrows the mail and the bytes; nothing is copied here, so both must outlive the parser.
    Parser(mimemail_t *m, const char *data, size_t len) : m_(m), data_(data), end_(data + len) {}

    // False when the mail cannot be parsed.
    bool run() {
        const char *stop = nullptr;
        if (!entity(data_, end_, &m_->parts, 0, true, &stop)) return false;
        // In this mode entity has returned right after the top header block, so the rest is taken
        // raw, neither split nor decoded, up to the first NUL. stop is the empty line itself, so
        // its line end comes along: Subject: x, an empty line and hi give a body of CRLF and hi.
        if (m_->mimeflags & MIME_FLAG_HEADERSONLY) {
            const char *nul = static_cast<const char *>(memchr(stop, 0, static_cast<size_t>(end_ - stop)));
            vbuf_append2(m_->body, stop, static_cast<int>((nul != nullptr ? nul : end_) - stop));
        }
        return true;
    }

private:
    // One header line from p (before e): CR dropped, folds kept as CRLF
    // plus the continuation.  Returns where the next line starts.
    static const char *read_line(const char *p, const char *e, std::string &line, bool *ended_at_nul) {
        line.clear();
        *ended_at_nul = false;
        const char *start = p;
        while (p < e) {
            const char c = *p;
            if (c == 0) {
                *ended_at_nul = true;
                // The position stays on the NUL, so the callers can see that the block was cut
                // there; what was gathered of the line is still handed back.
                return p;
            }
            p++;
            // Drops a CR wherever it stands, so lines ended by LF alone and by CRLF read the same.
            if (c == '\r') continue;
            if (c == '\n') {
                // The length covers LF or CRLF. Without this test, an empty line followed by a
                // body that starts with a blank would pass for a fold, and body text would be read
                // as headers.
                if (p - start <= 2) return p;  // an empty line ends at once
                if (p < e && is_blank(*p)) {
                    // The fold is written as CRLF whatever the mail used, and the blank that
                    // follows is added by the next pass: Subject: one, LF, blank, two is kept with
                    // CRLF before the blank.
                    line.append("\r\n");
                    continue;
                }
                return p;
            }
            line.push_back(c);
        }
        return p;
    }

    // Reads the block at p; returns the position of its empty line (or of
    // the end / NUL that cut it short).
    const char *read_block(const char *p, const char *e, Header &hdr) {
        std::string line;
        while (p < e) {
            bool nul = false;
            const char *next = read_line(p, e, line, &nul);
            // A NUL at the start of a line ends the block with nothing left to interpret; one
            // further on still lets the partial line count as a header before the block ends.
            if (nul && line.empty()) return next;
            // Returns the start of the empty line, not what follows it: entity steps over it for a
            // leaf, while a multipart needs its line end to recognise a delimiter that comes right
            // after it.
            if (line.empty()) return p;
            interpret(line, hdr);
            if (nul) return next;
            p = next;
        }
        return p;
    }

    // Files one header line twice where its name has a label: as written in the full list, and
    // split into main value and parameters under the label. A line without a colon is ignored.
    void interpret(const std::string &line, Header &hdr) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) return;
        const std::string name = line.substr(0, colon);
        size_t v = colon + 1;
        while (v < line.size() && is_blank(line[v])) v++;
        const std::string value = line.substr(v);
        rfc822_addfield(&hdr.h.headers, name.c_str(), value.c_str());
        const int label = label_of(name);
        if (label >= 0) {
            split_fields(&hdr.h.headerfields[label], value);
            return;
        }
        // Reached for the header blocks of inner parts too, so an option line in a nested part is
        // stored on the mail as a whole.
        if (istarts(name, OPTION_PREFIX)) option(name.substr(OPTION_PREFIX.size()), value);
    }

    // Stores a mail's option header under its keyword's key. Unknown keywords are passed over
    // without failing the parse.
    void option(const std::string &keyword, std::string value) {
        const zrp_kwh_t *kwh = zrp_getkwh(keyword.c_str());
        if (kwh == nullptr) return;
        const int key = kwh->key;
        // Of the system keywords a mail may set just the route and the message type.
        if (zrp_issystemkwh(kwh) && key != ZRP_KEY_ROUTE && key != ZRP_KEY_MSGTYPE) return;
        // The addresses and the origin cannot be set by an option header, whether or not their
        // keywords count as system ones.
        if (key == ZRP_KEY_SOURCEADDR || key == ZRP_KEY_DESTADDR || key == ZRP_KEY_ORIGIN) return;
        rtrim(value);
        zrp_option_replace2(&m_->oh, key, value.c_str(), static_cast<int>(value.size()));
    }

    // The delimiter of boundary b at or after from (the line end before
    // "--" may be the byte at from).  Only a line end, "--", transport
    // padding or the end of the region may follow the boundary.
    static bool find_delimiter(const char *from, const char *begin, const char *e, const std::string &b,
                               Delimiter *d) {
        // The line feed is part of the search text, so a boundary in the middle of a line is no
        // delimiter.
        const std::string needle = "\n--" + b;
        const std::string_view hay(from, static_cast<size_t>(e - from));
        size_t at = 0;
        while ((at = hay.find(needle, at)) != std::string_view::npos) {
            const char *lf = from + at;
            const char *p = lf + needle.size();
            bool close = false;
            if (e - p >= 2 && p[0] == '-' && p[1] == '-') {
                close = true;
                p += 2;
            }
            while (p < e && is_blank(*p)) p++;
            // After the closing dashes the rest of the line is ignored, whatever it holds.
            if (close) {
                while (p < e && *p != '\n') p++;
            } else if (p < e && *p == '\r' && (p + 1 == e || p[1] == '\n')) {
                // Steps onto the LF, or to the end of the region, so that the common step below
                // consumes the line end in both forms.
                p++;
            } else if (p < e && *p != '\n') {
                // The boundary is only the beginning of a longer word: with boundary b1 the line
                // --b12 lands here. The search goes on just past this line feed.
                at++;
                continue;
            }
            if (p < e) p++;  // the LF
            // The line end before the dashes belongs to the delimiter, so a part's body does not
            // end in a stray CR. begin keeps the look back from leaving the region.
            d->start = (lf > begin && lf[-1] == '\r') ? lf - 1 : lf;
            d->after = p;
            d->close = close;
            return true;
        }
        return false;
    }

    // The two WAP types have the same structure although their names start with application/. A
    // null type is no multipart, so such an entity becomes a leaf.
    static bool is_multipart(const char *ct) {
        return ct != nullptr && (istarts(ct, "multipart/") || iequal(ct, "application/vnd.wap.multipart.mixed") ||
                                 iequal(ct, "application/vnd.wap.multipart.related"));
    }

    // Parses the entity in [b, e): its header block, then its body.
    bool entity(const char *b, const char *e, pbuf_t **list, int depth, bool top, const char **stop) {
        // A region that opens with a NUL counts as parsed and adds no part.
        if (b < e && *b == 0) {
            *stop = b;
            return true;
        }
        Header hdr;
        const char *p = read_block(b, e, hdr);
        *stop = p;
        // Runs before the headers-only return, so that mode still fills sender, recipient, subject
        // and options. It also takes the full header list away, which leaves a single-part mail's
        // leaf without headers of its own.
        if (top) toplevel(hdr);
        if (top && (m_->mimeflags & MIME_FLAG_HEADERSONLY)) return true;
        const bool cut = p < e && *p == 0;
        const char *body = p;
        if (body < e && *body == '\r' && body + 1 < e && body[1] == '\n') body += 2;
        else if (body < e && *body == '\n') body++;
        // Headers cut short by a NUL leave a leaf with an empty body; the bytes after the NUL are
        // not taken for content.
        if (cut) body = e;

        const char *ct = hdr.get(MIME_LABEL_CONTENT_TYPE);
        // An absent parameter gives an empty string, and a multipart type without a boundary is
        // then kept whole as a leaf. The text is cut to MIME_MAXBOUNDARY characters before it is
        // searched for.
        std::string boundary(sv(hdr.get(MIME_LABEL_CONTENT_TYPE, "boundary")).substr(0, MIME_MAXBOUNDARY));
        // The top entity has depth 0, so the outermost multipart is checked as depth 1. It
        // receives p, the empty line, where a leaf receives the position after it.
        if (is_multipart(ct) && !boundary.empty()) return multipart(hdr, p, e, boundary, list, depth + 1);
        return leaf(hdr, body, e, list);
    }

    void toplevel(Header &hdr) {
        // Reads the header as written, not the split form: for Subject: one; two the split main
        // value would be just one, and quotes would be gone.
        auto raw = [&](const char *key) -> std::string {
            rfc822_headerfield_t *f = rfc822_findheader(hdr.h.headers, key);
            if (f == nullptr) return {};
            std::string v = f->value;
            rtrim(v);
            return v;
        };
        if (hdr.has(MIME_LABEL_FROM)) m_->from = xstrdup(raw("from").c_str());
        if (hdr.has(MIME_LABEL_TO)) m_->to = xstrdup(raw("to").c_str());
        // Takes the word high or a leading number 1, so 1 (Highest) counts while 2 leaves the
        // priority as it was.
        if (const char *prio = hdr.get(MIME_LABEL_X_PRIORITY))
            if (strcasecmp(prio, "high") == 0 || strtol(prio, nullptr, 10) == 1) m_->priority = 1;
        if (hdr.has(MIME_LABEL_SUBJECT)) decode_words(raw("subject"), &m_->subject);
        if (hdr.has(MIME_LABEL_MESSAGE_ID)) zrp_option_replace(&m_->oh, ZRP_KEY_MESSAGEID, raw("message-id").c_str());
        if (hdr.has(MIME_LABEL_REFERENCES)) zrp_option_replace(&m_->oh, ZRP_KEY_REFERENCES, raw("references").c_str());
        pbuf_free(m_->headers);
        m_->headers = hdr.h.headers;
        // The list now belongs to the mail; without this the Header destructor would free it as
        // well.
        hdr.h.headers = nullptr;
    }

    mimepart_t *make_part(const Header &hdr, const char *type) {
        const char *name = hdr.get(MIME_LABEL_CONTENT_TYPE, "name");
        // The type's name parameter comes first; the disposition's filename is used only when that
        // is absent.
        if (name == nullptr) name = hdr.get(MIME_LABEL_CONTENT_DISPOSITION, "filename");
        return mimepart_create(type, hdr.get(MIME_LABEL_CONTENT_ID), name);
    }

    // Takes over the part in either case: the list frees it later, or it is freed here on failure,
    // so a caller must not touch it after false. The list is created with mimemail_freepart, which
    // makes freeing a list free the whole subtree.
    static bool append_part(pbuf_t **list, mimepart_t *part) {
        if (*list == nullptr) *list = pbuf_create(16, 0, mimemail_freepart);
        if (*list == nullptr || pbuf_append(*list, part) != 0) {
            mimemail_freepart(part);
            return false;
        }
        return true;
    }

    bool multipart(Header &hdr, const char *p, const char *e, const std::string &boundary, pbuf_t **list, int depth) {
        // Bounds the recursion through entity, and with it the stack a nested mail can use. Going
        // deeper fails the whole parse, not just this part.
        if (depth > MIME_MAXDEPTH) {
            if (xlog_enabled(XLOG_DEBUG)) xlog(XLOG_DEBUG, "mime_parse: multiparts nested deeper than %d\n", MIME_MAXDEPTH);
            return false;
        }
        mimepart_t *mp = make_part(hdr, hdr.get(MIME_LABEL_CONTENT_TYPE));
        if (mp == nullptr) return false;
        if (const char *t = hdr.get(MIME_LABEL_CONTENT_TYPE, "type")) mp->related_type = xstrdup(t);
        if (const char *s = hdr.get(MIME_LABEL_CONTENT_TYPE, "start")) mp->related_start = xstrdup(s);
        // Attached before its children are parsed, so a failure further down leaves nothing that
        // mimemail_free cannot reach.
        if (!append_part(list, mp)) return false;
        // The stack holds a pointer into a string owned by the calling entity. It is valid only
        // until the pop below, which therefore runs whether or not the sub-parts parsed.
        pbuf_append(&m_->boundarystack, const_cast<char *>(boundary.c_str()));
        const bool ok = sub_parts(mp, p, e, boundary, depth);
        pbuf_extractlast(&m_->boundarystack);
        return ok;
    }

    // Cuts the region into entities at the delimiters. Text before the first delimiter and after
    // the closing one is skipped, and a multipart without any delimiter stays without children and
    // is no error.
    bool sub_parts(mimepart_t *mp, const char *p, const char *e, const std::string &boundary, int depth) {
        Delimiter d;
        // From the empty line on, so that a body opening with the first
        // delimiter finds it.
        if (!find_delimiter(p, p, e, boundary, &d)) return true;
        while (!d.close && d.after < e) {
            const char *start = d.after;
            // The line end of the previous delimiter may serve the next one
            // (a part with no bytes at all).
            Delimiter next;
            const bool found = find_delimiter(start - 1 >= p ? start - 1 : start, start, e, boundary, &next);
            // When two delimiters share a line end, next.start lies one byte before start. The
            // larger of the two makes that an empty region, from which entity builds an empty
            // text/plain leaf, instead of one of negative length.
            const char *stop = found ? std::max(next.start, start) : e;
            // A NUL where a part should begin ends the list; the parts found so far are kept.
            if (*start == 0) break;
            const char *ignored = nullptr;
            if (!entity(start, stop, &mp->parts, depth, false, &ignored)) return false;
            // Without a further delimiter the part ran to the end of the region, so a mail that
            // lacks its closing line still yields its last part.
            if (!found) break;
            d = next;
        }
        return true;
    }

    // Stores one undivided part: a decoded copy of its body in the part and, for the two types
    // that count as text here, an addition to the mail's body.
    bool leaf(const Header &hdr, const char *b, const char *e, pbuf_t **list) {
        const char *ct = hdr.get(MIME_LABEL_CONTENT_TYPE);
        if (ct == nullptr || *ct == 0) ct = "text/plain";
        mimepart_t *part = make_part(hdr, ct);
        if (part == nullptr) return false;
        // From here on the mail owns the part, so the later failure returns need not free it.
        if (!append_part(list, part)) return false;
        // A copy, because the Header frees its own list when entity returns.
        part->headers = hdr.h.headers != nullptr ? duplicate_headers(hdr.h.headers) : nullptr;
        // At most 1 MiB plus one byte is asked for up front, however long the body is.
        part->body = vbuf_create(static_cast<int>(std::min<ptrdiff_t>(e - b, 1 << 20)) + 1, 0);
        if (part->body == nullptr) return false;
        const char *cte = hdr.get(MIME_LABEL_CONTENT_TRANSFER_ENCODING);
        if (cte != nullptr && (strcasecmp(cte, "quoted-printable") == 0 || strcasecmp(cte, "base64") == 0)) {
            // The decoders take a C string without a length, so the region needs a terminated
            // copy, and an encoded body ends at its first NUL. Bodies in other encodings are
            // appended by length and keep such bytes.
            const std::string text(b, static_cast<size_t>(e - b));
            if (strcasecmp(cte, "base64") == 0) xsfrom64(text.c_str(), part->body);
            else xfromqp(text.c_str(), part->body, 0);
        } else {
            vbuf_append2(part->body, b, static_cast<int>(e - b));
        }
        const char *charset = hdr.get(MIME_LABEL_CONTENT_TYPE, "charset");
        if (charset != nullptr && strcasecmp(charset, "utf-8") == 0) part->charset = CHARCODE_UTF8;
        const bool contributes =
            strcasecmp(ct, "text/plain") == 0 || strcasecmp(ct, "application/octet-stream") == 0;
        if (strcasecmp(ct, "text/plain") == 0) {
            // Starts from the part's own code because the conversion leaves the variable alone
            // when no charset was given.
            int code = part->charset;
            // Fails only for a charset name that charset_kind does not know, and then the whole
            // mail fails. A missing charset cannot fail, so the name logged below is not null.
            if (mime_append_converted(m_->body, m_, part->body->ptr, vbuf_length(part->body), charset, &code) < 0) {
                if (xlog_enabled(XLOG_DEBUG))
                    xlog(XLOG_DEBUG, "cannot perform conversion for charset %s\n", LogSafe(charset).c_str());
                return false;
            }
            part->charset = code;
        } else if (strcasecmp(ct, "application/octet-stream") == 0) {
            // Binary data keeps every byte, carriage returns included.
            vbuf_append2(m_->body, part->body->ptr, vbuf_length(part->body));
            part->charset = CHARCODE_8BIT;
        }
        // Only what went into the decoded text says what code that text is
        // in; an HTML or XML leaf's charset is its own.
        if (contributes && part->charset != 0) m_->charset = part->charset;
        return true;
    }

    // Gives null for a list without entries; keys and values are added again in their order.
    static pbuf_t *duplicate_headers(const pbuf_t *from) {
        pbuf_t *out = nullptr;
        for (int i = 0; i < pbuf_size(from); i++) {
            auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(from, i));
            if (f != nullptr) rfc822_addfield(&out, f->key, f->value);
        }
        return out;
    }

    // RFC 2047 words: "=?charset?q|b?text?=".  White space between two
    // words is dropped and folds are unfolded, so a Subject that a mail
    // program split over lines reads as one text.
    static void decode_words(const std::string &value, vbuf_t *out) {
        // Found once for the whole value, so word can tell an open word from an overlong one
        // without scanning to the end each time.
        const size_t last_close = value.rfind("?=");
        std::string pending;  // white space after a word, held until we know what follows
        bool after_word = false;
        size_t i = 0;
        const size_t n = value.size();
        while (i < n) {
            if (value[i] == '\r' && i + 1 < n && value[i + 1] == '\n') {
                i += 2;  // unfold
                continue;
            }
            if (value[i] == '=' && i + 1 < n && value[i + 1] == '?') {
                size_t used = 0;
                std::string decoded;
                const int r = word(value, i, last_close, &used, &decoded);
                if (r > 0) {
                    // White space before a word is written only after ordinary text: x
                    // =?utf-8?q?a?= y gives x a y, while two words with a blank between them,
                    // holding a and b, give ab.
                    if (!after_word) vbuf_append2(out, pending.data(), static_cast<int>(pending.size()));
                    pending.clear();
                    vbuf_append2(out, decoded.data(), static_cast<int>(decoded.size()));
                    after_word = true;
                    i += used;
                    continue;
                }
                if (r == 0) {  // still open at the end: dropped
                    // White space held back is written, then the open word and all after it are
                    // left out. A result of -1 falls through instead, and the equals sign is
                    // copied like any other character.
                    vbuf_append2(out, pending.data(), static_cast<int>(pending.size()));
                    return;
                }
            }
            if (is_blank(value[i])) {
                pending.push_back(value[i++]);
                continue;
            }
            vbuf_append2(out, pending.data(), static_cast<int>(pending.size()));
            pending.clear();
            after_word = false;
            vbuf_appendbyte(out, value[i++]);
        }
        vbuf_append2(out, pending.data(), static_cast<int>(pending.size()));
    }

    // 1 with *decoded and *used for a word at i; 0 for a word still open at
    // the end of the value; -1 for text to keep as written (overlong).
    // Each search looks no further than a word may reach, so that a value
    // full of openings costs linear time; last_close tells an overlong word
    // from one that never closes.
    static int word(const std::string &v, size_t i, size_t last_close, size_t *used, std::string *decoded) {
        // Traced for =?utf-8?q?a?= at i 0: cs is 2, q1 is 7, the encoding letter is at 8, the text
        // starts at 10, close is 11 and *used becomes 13, the length of the word. The charset name
        // between cs and q1 is stepped over; the decoded bytes are not converted.
        const size_t cs = i + 2;
        const size_t q1 = std::string_view(v).substr(0, cs + MIME_MAXWORD + 1).find('?', cs);
        // No question mark within reach: if a closing mark still follows somewhere the word is
        // overlong and kept as written, otherwise it is open.
        if (q1 == std::string::npos) return last_close == std::string::npos || last_close < cs ? 0 : -1;
        if (q1 + 2 >= v.size()) return 0;
        const char enc = static_cast<char>(tolower(static_cast<unsigned char>(v[q1 + 1])));
        // The question mark after the encoding letter may be missing; the text then starts right
        // behind the letter.
        const size_t text = v[q1 + 2] == '?' ? q1 + 3 : q1 + 2;
        if (last_close == std::string::npos || last_close < text) return 0;
        // The range leaves room for MIME_MAXWORD bytes of text and the two closing characters.
        const size_t close = std::string_view(v).substr(0, text + MIME_MAXWORD + 2).find("?=", text);
        if (close == std::string::npos) return -1;
        const std::string t = v.substr(text, close - text);
        vbuf_t out;
        vbuf_init0(&out);
        if (enc == 'q') xfromqp(t.c_str(), &out, 1);
        else if (enc == 'b') xsfrom64(t.c_str(), &out);
        // Nothing decoded may leave a null pointer, hence the empty string. The length is given,
        // so NUL bytes in the decoded text survive. A letter other than q or b gives an empty word
        // that is still consumed.
        decoded->assign(out.ptr != nullptr ? out.ptr : "", out.len);
        vbuf_freeptr(&out);
        *used = close + 2 - i;
        return 1;
    }

    mimemail_t *m_;
    const char *data_;
    const char *end_;
};

// ---- the encoder ----------------------------------------------------------

struct ConnectorShape {
    int protocol = 0;
    int subprotocol = 0;
    int mms_charcode = 0;
    bool given = false;
};

// Without a connector the numbers stay 0 and given stays false, which lets encode_leaf tell that
// case from a connector whose values are 0.
ConnectorShape shape_of(const mimeinfo_t *info) {
    ConnectorShape s;
    if (info->cc != nullptr && info->cc->connector != nullptr) {
        s.protocol = info->cc->connector->protocol;
        s.subprotocol = info->cc->connector->subprotocol;
        s.mms_charcode = info->cc->connector->mms_charcode;
        s.given = true;
    }
    return s;
}

// Header names the encoder writes itself; a part's own copies (from a
// parsed mail) would contradict them.
bool written_by_encoder(const char *key) {
    static const char *const keys[] = {"content-type", "content-transfer-encoding", "content-id",
                                       "content-disposition", "content-location", "mime-version"};
    for (const char *k : keys)
        if (strcasecmp(key, k) == 0) return true;
    return false;
}

// A part's own header line is copied only when it cannot end the header
// block or start a delimiter: a field name of printable characters, and a
// value whose line breaks are all folds.
bool safe_header_line(const char *key, const char *value) {
    if (key == nullptr || *key == 0) return false;
    for (const char *k = key; *k; k++)
        if (static_cast<unsigned char>(*k) <= 32 || static_cast<unsigned char>(*k) >= 127 || *k == ':') return false;
    for (const char *v = value; v != nullptr && *v; v++) {
        // The tests run left to right, so v[2] is read only when v[1] is an LF and not the
        // terminator. Skipping the LF here keeps the test below from refusing a proper fold.
        if (*v == '\r' && v[1] == '\n' && is_blank(v[2])) {
            v++;
            continue;
        }
        if (*v == '\r' || *v == '\n') return false;
    }
    return true;
}

// One pair of angle brackets is taken off before the line adds its own, so <a> and a both come out
// as <a>. A null or empty id writes no line, and the caller must have ended the line before.
void append_id_line(vbuf_t *out, const char *id) {
    if (id == nullptr || *id == 0) return;
    std::string_view v(id);
    if (v.size() >= 2 && v.front() == '<' && v.back() == '>') v = v.substr(1, v.size() - 2);
    vbuf_append(out, "Content-Id: <");
    vbuf_append2(out, v.data(), static_cast<int>(v.size()));
    vbuf_append(out, ">\r\n");
}

// The text has to match the boundary parameter written by mime_encodepart: with boundary B at
// level 1 it is --B.1, and --B.1-- to close. The leading CRLF ends the body or header block before
// it.
void append_delimiter(vbuf_t *out, const mimeinfo_t *info, bool close) {
    vbuf_append(out, "\r\n--");
    vbuf_appendbuf(out, info->boundary);
    vbuf_appendbyte(out, '.');
    vbuf_appendint(out, info->level);
    if (close) vbuf_append(out, "--");
    vbuf_append(out, "\r\n");
}

// A null value leaves the parameter out, while an empty one is written with empty quotes.
void append_param(vbuf_t *out, const char *name, const char *value) {
    if (value == nullptr) return;
    vbuf_append(out, "; ");
    vbuf_append(out, name);
    vbuf_append(out, "=\"");
    vbuf_append(out, value);
    vbuf_appendbyte(out, '"');
}

// The order of the tests matters: the PAP kinds come before any look at textual types, and the MM7
// rules come before the general quoted-printable one. So text/html is binary for MM7 and
// quoted-printable elsewhere, and an image over MM7 falls through to base64.
mime_encoding_t leaf_encoding(const ConnectorShape &s, std::string_view type) {
    if (s.protocol == PROTOCOL_PAP && s.subprotocol == PAP_SUBPROTOCOL_PPG) return ENCODING_NONE;
    if (s.protocol == PROTOCOL_CMGPAP) return istarts(type, "image/") ? ENCODING_BINARY : ENCODING_NONE;
    const bool textual = istarts(type, "text/") || iequal(type, "application/smil");
    if (s.protocol == PROTOCOL_MM7 && iequal(type, "text/plain")) return ENCODING_NONE;  // decided by the code
    if (s.protocol == PROTOCOL_MM7 && textual) return ENCODING_BINARY;
    if (textual || iequal(type, "application/xml")) return ENCODING_QP;
    return ENCODING_BASE64;
}

// Process-wide and atomic, so parts encoded on different threads at the same time get different
// numbers; the first is 1.
int unique_counter() {
    static std::atomic<int> n{0};
    return ++n;
}

// Header lines go to h and the body to info->vbuf. These may be one buffer, so every header line
// and the empty line must be complete before the first body byte is added.
void encode_leaf(mimepart_t *part, mimeinfo_t *info, vbuf_t *h, const ConnectorShape &s) {
    const std::string_view type = sv(part->content_type);
    // Stays 0 when nothing settles the code. CHARCODE_UTF8 has two effects that belong together:
    // the charset parameter on the type line and the conversion of the body further down.
    int code = 0;
    if (s.protocol == PROTOCOL_MM7 && part->content_type != nullptr) {
        if (iequal(type, "text/xml")) code = CHARCODE_UTF8;
        else if (iequal(type, "text/plain")) code = s.mms_charcode;
    } else if (part->content_type == nullptr && s.given) {
        code = s.mms_charcode;
    }
    vbuf_append(h, "Content-Type: ");
    vbuf_append(h, part->content_type != nullptr ? part->content_type : "text/plain");
    if (code == CHARCODE_UTF8) vbuf_append(h, "; charset=UTF-8");
    append_param(h, "name", part->name);
    append_param(h, "type", part->related_type);
    append_param(h, "start", part->related_start);
    if (s.protocol == PROTOCOL_MM7 && iequal(type, "text/plain")) {
        // Read before an id is made up below, so a part with neither name nor id gets no
        // Content-Location.
        const char *loc = part->name != nullptr ? part->name : part->id;
        if (loc != nullptr) {
            // The optional headers here start with the line break and leave their own line open,
            // because parameters may still be added to it; the CRLF before the switch closes
            // whichever came last.
            vbuf_append(h, "\r\nContent-Location: ");
            vbuf_append(h, loc);
        }
    }
    if (!(s.protocol == PROTOCOL_PAP && s.subprotocol == PAP_SUBPROTOCOL_PPG)) {
        if (istarts(type, "application/") && !iequal(type, "application/xml")) {
            vbuf_append(h, "\r\nContent-Disposition: attachment");
        } else if (s.protocol == PROTOCOL_CMGPAP) {
            vbuf_append(h, "\r\nContent-Disposition: inline");
            if (part->name != nullptr) append_param(h, "filename", part->name);
        }
    }
    mime_encoding_t enc = leaf_encoding(s, type);
    // Replaces the placeholder that leaf_encoding returns for this case: UTF-8 may hold bytes
    // above 127, which 7bit does not allow.
    if (s.protocol == PROTOCOL_MM7 && iequal(type, "text/plain"))
        enc = code == CHARCODE_UTF8 ? ENCODING_QP : ENCODING_7BIT;
    // The id is stored in the part, not just written, so the caller can refer to the part by it
    // afterwards and a second encoding repeats it. It must be set before append_id_line runs.
    if (s.protocol == PROTOCOL_MM7 && part->id == nullptr) {
        if (part->name != nullptr) {
            part->id = xstrdup(part->name);
        } else {
            std::string id = "part" + std::to_string(unique_counter());
            part->id = xstrdup(id.c_str());
        }
    }
    vbuf_t converted;
    vbuf_init0(&converted);
    const vbuf_t *body = part->body;
    if (code == CHARCODE_UTF8 && body != nullptr) {
        // The part's body is taken to be Latin-1 here and is left unchanged; the converted copy
        // lives until the end of the function.
        xstrcharset2(body->ptr, vbuf_length(body), CHARCODE_LATIN1, CHARCODE_UTF8, &converted);
        body = &converted;
    }
    const char *bp = body != nullptr ? body->ptr : "";
    const int blen = body != nullptr ? vbuf_length(body) : 0;
    vbuf_t *out = info->vbuf;
    vbuf_append(h, "\r\n");
    switch (enc) {
    case ENCODING_QP:
        vbuf_append(h, "Content-Transfer-Encoding: quoted-printable\r\n");
        append_id_line(h, part->id);
        vbuf_append(h, "\r\n");
        xtoqp(bp, blen, out);
        vbuf_chop(out, '=');
        break;
    case ENCODING_BASE64:
        vbuf_append(h, "Content-Transfer-Encoding: base64\r\n");
        append_id_line(h, part->id);
        vbuf_append(h, "\r\n");
        xsto64(bp, blen, out);
        break;
    case ENCODING_BINARY:
    case ENCODING_7BIT:
        vbuf_append(h, enc == ENCODING_BINARY ? "Content-Transfer-Encoding: binary\r\n"
                                              : "Content-Transfer-Encoding: 7bit\r\n");
        append_id_line(h, part->id);
        vbuf_append(h, "\r\n");
        vbuf_append2(out, bp, blen);
        break;
    case ENCODING_NONE:
        // No encoding header is written in this case, only the id and the empty line, and the
        // bytes go out as they are.
        append_id_line(h, part->id);
        vbuf_append(h, "\r\n");
        vbuf_append2(out, bp, blen);
        break;
    }
    vbuf_freeptr(&converted);
}

// ---- conversion table ------------------------------------------------------

enum class CharsetKind { Latin1, Iso, Utf8, Ucs2, EightBit, Gsm, Unknown };

// Sorts a charset name by the conversion it needs, not by its exact repertoire. The exact names
// come first because iso-8859-1 also fits the prefix tested next: iso-8859-15 is Latin1,
// iso-8859-2 and windows-1252 are Iso. The two kinds differ only when the destination is GSM.
CharsetKind charset_kind(std::string_view n) {
    for (const char *s : {"iso-8859-1", "iso-8859-4", "iso-8859-15", "latin1", "latin-1"})
        if (iequal(n, s)) return CharsetKind::Latin1;
    if (istarts(n, "iso-8859-") || istarts(n, "windows-12") || iequal(n, "us-ascii")) return CharsetKind::Iso;
    if (iequal(n, "utf-8") || iequal(n, "utf8")) return CharsetKind::Utf8;
    if (iequal(n, "ucs-2") || iequal(n, "ucs2") || iequal(n, "ISO-10646-UCS-2")) return CharsetKind::Ucs2;
    if (iequal(n, "8bit")) return CharsetKind::EightBit;
    if (iequal(n, "ia5") || iequal(n, "gsm-7")) return CharsetKind::Gsm;
    return CharsetKind::Unknown;
}

}  // namespace

// ---- records ----------------------------------------------------------------

mimepart_t *mimepart_create(const char *content_type, const char *id, const char *name) {
    // Zeroed, so body, sub-parts, headers and the related fields start out absent; the caller
    // fills in what it needs.
    auto *p = static_cast<mimepart_t *>(oqa_calloc(1, sizeof(mimepart_t)));
    if (p == nullptr) return nullptr;
    p->content_type = xstrdup(content_type);
    p->id = xstrdup(id);
    p->name = xstrdup(name);
    return p;
}

// Takes a void pointer because it serves as the element destructor of the parts lists. Freeing
// p->parts comes back here for each child.
void mimemail_freepart(void *element) {
    auto *p = static_cast<mimepart_t *>(element);
    if (p == nullptr) return;
    oqa_free(p->content_type);
    oqa_free(p->id);
    oqa_free(p->name);
    oqa_free(p->related_type);
    oqa_free(p->related_start);
    vbuf_destroy(p->body);
    pbuf_free(p->parts);
    pbuf_free(p->headers);
    oqa_free(p);
}

// Leaves body null; mime_parse creates it. The subject, the options and the two stacks are
// embedded and need their own initialisation after the zeroing.
mimemail_t *mimemail_create(void) {
    auto *m = static_cast<mimemail_t *>(oqa_calloc(1, sizeof(mimemail_t)));
    if (m == nullptr) return nullptr;
    vbuf_init0(&m->subject);
    zrp_oh_init(&m->oh, 4);
    // Neither stack frees its elements: the boundaries pushed by multipart point into strings that
    // live elsewhere.
    pbuf_init(&m->headerstack, 4, 0, PBUF_FREE_NONE);
    pbuf_init(&m->boundarystack, 4, 0, PBUF_FREE_NONE);
    return m;
}

void mimemail_free(mimemail_t *m) {
    if (m == nullptr) return;
    oqa_free(m->from);
    oqa_free(m->to);
    // The subject is embedded, so only its contents are freed, whereas body is a separate buffer
    // and is destroyed whole. The boundary pointer is the caller's and is not freed.
    vbuf_freeptr(&m->subject);
    zrp_oh_destroy(&m->oh);
    vbuf_destroy(m->body);
    pbuf_free(m->parts);
    pbuf_free(m->headers);
    pbuf_destroy(&m->headerstack);
    pbuf_destroy(&m->boundarystack);
    oqa_free(m);
}

// ---- parsing -----------------------------------------------------------------

mimemail_t *mime_parse(const char *msg, int len, int maxsize, int mimeflags, const char *boundary) {
    // Null text or a negative length gives null. Length 0 is accepted and, unless only headers are
    // wanted, yields a mail with one empty text/plain leaf.
    if (msg == nullptr || len < 0) return nullptr;
    mimemail_t *m = mimemail_create();
    if (m == nullptr) return nullptr;
    // Only the pointer is kept, so the caller's string must stay valid as long as the mail is
    // used.
    m->boundary = boundary;
    m->mimeflags = mimeflags;
    m->maxsize = maxsize;
    m->body = vbuf_create(256, 0);
    if (m->body == nullptr) {
        mimemail_free(m);
        return nullptr;
    }
    // The limit is set on the collected text alone; the bodies of the separate parts are created
    // without it. Zero or less sets no limit.
    if (maxsize > 0) vbuf_setmaxlen(m->body, maxsize);
    Parser parser(m, msg, static_cast<size_t>(len));
    if (!parser.run()) {
        mimemail_free(m);
        return nullptr;
    }
    return m;
}

// Gives the destination bits that mime_append_converted later reads from mimeflags. Code 0 means
// no conversion target, and a code not listed here counts as GSM.
int mime_charcode2flag(int charcode) {
    switch (charcode) {
    case 0:
        return MIME_DEST_NONE;
    case CHARCODE_LATIN1:
        return MIME_DEST_LATIN1;
    case CHARCODE_UCS2:
        return MIME_DEST_UCS2;
    default:
        return MIME_DEST_GSM;
    }
}

// For the e-mail type only the header block is parsed and the subject and sender arguments have no
// effect; for other types they become flags. The destination bits are added in both cases.
mimemail_t *mime_parse2(const char *msg, int len, int maxsize, int msgtype, int subject, int sender,
                        const char *boundary, int charcode) {
    constexpr int MSGTYPE_EMAIL = 6;
    int flags;
    if (msgtype == MSGTYPE_EMAIL) flags = MIME_FLAG_HEADERSONLY;
    else flags = (subject ? MIME_FLAG_SUBJECT : 0) | (sender ? MIME_FLAG_SENDER : 0);
    return mime_parse(msg, len, maxsize, flags | mime_charcode2flag(charcode), boundary);
}

// Appends to body and returns 0, or returns -1 with body and *charset untouched when the mail
// cannot be parsed. The text may have changed code on the way, so *charset must be read together
// with it; it is 0 when no leaf settled one.
int mime_mailbody(const char *text, int len, int limit, vbuf_t *body, int *charset) {
    // An ordinary message type, no destination code: the decoded text stays
    // in the mail's character set.
    mimemail_t *mail = mime_parse2(text, len, limit, ZRP_MSGTYPE_NORMAL, 0, 0, nullptr, 0);
    if (mail == nullptr) return -1;
    vbuf_append2(body, mail->body->ptr, vbuf_length(mail->body));
    if (charset != nullptr) *charset = mail->charset;
    mimemail_free(mail);
    return 0;
}

// A plain store without a lock, so it has to happen before other threads read the hook.
void mime_install(void) { connectorsend_hooks()->mime_body = mime_mailbody; }

// Appends data to dest in the mail's destination code and reports through *code what was written.
// *code is set only on the way out at the end, so a caller must give it a starting value: the
// early returns leave it alone.
int mime_append_converted(vbuf_t *dest, const mimemail_t *mail, const char *data, int len, const char *charset,
                          int *code) {
    if (dest == nullptr || data == nullptr || len < 0) return 0;
    if (charset == nullptr) {
        // Without a charset there is nothing to convert from, so carriage returns are dropped and
        // the code stays the caller's.
        vbuf_appendstripcr2(dest, data, len);
        return 0;
    }
    int dst = mail != nullptr ? (mail->mimeflags & MIME_DEST_MASK) : MIME_DEST_NONE;
    // Any other bit pattern under the mask counts as no destination, as does a null mail.
    if (dst != MIME_DEST_GSM && dst != MIME_DEST_LATIN1 && dst != MIME_DEST_UCS2) dst = MIME_DEST_NONE;
    const int maxsize = mail != nullptr ? mail->maxsize : 0;
    // With len 500 and maxsize 160 this is 160. It is used by the two conversions from ISO text to
    // GSM; the other branches pass the full length.
    const int limited = maxsize > 0 && len > maxsize ? maxsize : len;
    int out = -1;
    switch (charset_kind(charset)) {
    case CharsetKind::Latin1:
    case CharsetKind::Iso:
        if (dst == MIME_DEST_GSM) {
            if (charset_kind(charset) == CharsetKind::Latin1) conv_iso88591_to_gsm(data, limited, dest, ' ');
            else conv_7bit_to_gsm(data, limited, dest, ' ');
            out = CHARCODE_GSM7;
        } else if (dst == MIME_DEST_UCS2) {
            conv_latin1_to_ucs2(data, len, dest);
            out = CHARCODE_UCS2;
        } else {
            vbuf_appendstripcr2(dest, data, len);
            out = CHARCODE_LATIN1;
        }
        break;
    case CharsetKind::Utf8:
        if (dst == MIME_DEST_GSM) {
            conv_utf8_to_gsm(data, len, dest, ' ');
            out = CHARCODE_GSM7;
        } else if (dst == MIME_DEST_LATIN1) {
            conv_utf8_to_latin1(data, len, dest, ' ');
            out = CHARCODE_LATIN1;
        } else {
            // Also taken when no destination was named: UTF-8 text then comes out as UCS-2, and
            // the code reported says so.
            conv_utf8_to_ucs2(data, len, dest);
            out = CHARCODE_UCS2;
        }
        break;
    case CharsetKind::Ucs2:
        // With a destination set, such text is left out: nothing is appended, *code keeps its
        // value and the result is still 0.
        if (dst != MIME_DEST_NONE) return 0;
        // Two-byte characters: a 0x0D byte is half of one, never a line end.
        vbuf_append2(dest, data, len);
        out = CHARCODE_UCS2;
        break;
    case CharsetKind::EightBit:
        // Bytes of no known alphabet cannot be converted, so a destination leaves them out here
        // too.
        if (dst != MIME_DEST_NONE) return 0;
        vbuf_append2(dest, data, len);
        out = CHARCODE_8BIT;
        break;
    case CharsetKind::Gsm:
        if (dst == MIME_DEST_LATIN1) {
            conv_gsm_to_iso88591(data, len, dest, ' ');
            out = CHARCODE_LATIN1;
        } else if (dst == MIME_DEST_UCS2) {
            conv_gsm_to_ucs2(data, len, dest);
            out = CHARCODE_UCS2;
        } else {
            vbuf_append2(dest, data, len);
            out = CHARCODE_GSM7;
        }
        break;
    case CharsetKind::Unknown:
        // The only failure. Nothing has been appended at this point.
        return -1;
    }
    if (code != nullptr) *code = out;
    return 0;
}

// ---- encoding ------------------------------------------------------------------

void mime_encodepart(mimepart_t *part, mimeinfo_t *info) {
    // Calls itself for each sub-part with the same info, so the caller starts with level 0 and
    // finds it at 0 again afterwards. A multipart needs info->boundary to be set.
    if (part == nullptr || info == nullptr || info->vbuf == nullptr) return;
    const ConnectorShape s = shape_of(info);
    // Only the top part's header lines can go to the separate buffer. The choice is made before
    // level goes up, so a top multipart's own type line still lands there while its children write
    // to info->vbuf.
    vbuf_t *h = info->level == 0 && info->headers != nullptr ? info->headers : info->vbuf;
    // At this point level is that of the enclosing multipart, so the delimiter names the parent's
    // boundary.
    if (info->level > 0) append_delimiter(h, info, false);
    for (int i = 0; i < pbuf_size(part->headers); i++) {
        auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(part->headers, i));
        if (f == nullptr || written_by_encoder(f->key) || !safe_header_line(f->key, f->value)) continue;
        vbuf_append(h, f->key);
        vbuf_append(h, ": ");
        vbuf_append(h, f->value);
        vbuf_append(h, "\r\n");
    }
    // The children decide, not the type: a multipart type without sub-parts is written as a leaf.
    if (pbuf_size(part->parts) == 0) {
        encode_leaf(part, info, h, s);
        return;
    }
    vbuf_append(h, "Content-Type: ");
    if (part->content_type != nullptr) vbuf_append(h, part->content_type);
    else vbuf_append(h, part->related_start != nullptr ? "multipart/related" : "multipart/mixed");
    // Raised before the boundary parameter is written, so that the parameter and the children's
    // delimiters carry the same number: with boundary B the top multipart uses B.1 and one inside
    // it B.2. Two multiparts side by side may share B.2, as the first is closed before the second
    // opens.
    info->level++;
    vbuf_append(h, "; boundary=\"");
    vbuf_appendbuf(h, info->boundary);
    vbuf_appendbyte(h, '.');
    vbuf_appendint(h, info->level);
    vbuf_appendbyte(h, '"');
    append_param(h, "name", part->name);
    append_param(h, "type", part->related_type);
    append_param(h, "start", part->related_start);
    if (info->level > 1 && s.protocol == PROTOCOL_MM7) {
        vbuf_append(h, "\r\nContent-Transfer-Encoding: binary\r\n");
        append_id_line(h, part->id);
    } else {
        // Ends the last header line only. The empty line after the headers comes from the CRLF
        // with which the first child's delimiter starts.
        vbuf_append(h, "\r\n");
    }
    for (int i = 0; i < pbuf_size(part->parts); i++) {
        auto *sub = static_cast<mimepart_t *>(pbuf_getat(part->parts, i));
        if (sub != nullptr) mime_encodepart(sub, info);
    }
    // Goes to the body buffer even when the headers went elsewhere, and before level drops, so
    // that it closes this multipart's own boundary.
    append_delimiter(info->vbuf, info, true);
    info->level--;
}

// ---- finding parts ---------------------------------------------------------------

mimepart_t *mime_findsmil(pbuf_t *parts) {
    mimepart_t *candidate = nullptr;
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto *p = static_cast<mimepart_t *>(pbuf_getat(parts, i));
        if (p == nullptr) continue;
        if (pbuf_size(p->parts) > 0) {
            // A result from inside a nested multipart takes the place of an earlier candidate,
            // while a later name match does not displace it.
            if (mimepart_t *inner = mime_findsmil(p->parts)) candidate = inner;
            continue;
        }
        if (p->content_type != nullptr && strcasecmp(p->content_type, "application/smil") == 0) return p;
        if (candidate == nullptr && p->name != nullptr) {
            // Looks at the last dot, so show.SMIL matches and show.smil.txt does not.
            const char *dot = strrchr(p->name, '.');
            if (dot != nullptr && strcasecmp(dot, ".smil") == 0) candidate = p;
        }
    }
    if (candidate != nullptr &&
        (candidate->content_type == nullptr || strcasecmp(candidate->content_type, "application/smil") != 0)) {
        // Changes the tree: a part found by name gets the SMIL type, so later searches and the
        // encoder treat it as one.
        oqa_free(candidate->content_type);
        candidate->content_type = xstrdup("application/smil");
    }
    return candidate;
}

// Returns the first match in document order, a multipart before its own children; the id is tried
// before the name.
mimepart_t *mime_findpart(pbuf_t *parts, const char *name) {
    if (name == nullptr) return nullptr;
    const std::string_view want(name);
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto *p = static_cast<mimepart_t *>(pbuf_getat(parts, i));
        if (p == nullptr) continue;
        if (p->id != nullptr) {
            const std::string_view id(p->id);
            // A prefix test, not equality: the name asked for may go on after the id, so
            // logo.gif#top finds the part with id logo.gif.
            if (istarts(want, id)) return p;
            // Tries the id again without its first and last character, so <a> is found by a. The
            // size test keeps <> from shrinking to an empty prefix, which would match any name.
            if (id.size() > 2 && istarts(want, id.substr(1, id.size() - 2))) return p;
        }
        if (p->name != nullptr && strcasecmp(p->name, name) == 0) return p;
        if (pbuf_size(p->parts) > 0)
            if (mimepart_t *inner = mime_findpart(p->parts, name)) return inner;
    }
    return nullptr;
}

// Counts the parts without a sub-part list, whether or not they have a name. A
// multipart/alternative with children counts as one, since its children are versions of the same
// content: an alternative of text and HTML beside an image gives 2. Other multiparts add the count
// of their children.
int mime_countnamedleafs(const pbuf_t *parts) {
    int n = 0;
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto *p = static_cast<mimepart_t *>(pbuf_getat(parts, i));
        if (p == nullptr) continue;
        if (p->parts == nullptr) n++;
        else if (p->content_type != nullptr && strcasecmp(p->content_type, "multipart/alternative") == 0)
            n += pbuf_size(p->parts) > 0 ? 1 : 0;
        else n += mime_countnamedleafs(p->parts);
    }
    return n;
}
