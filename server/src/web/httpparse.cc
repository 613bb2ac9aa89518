/*
 * Reads the framing of HTTP/1.x messages, both from complete views and from bytes that arrive in
 * pieces. A request head is gathered by httpparse_head; its line goes to httpparse_request_line
 * and then its block to httpparse_request_fields with the same httpparse_request, because the
 * second step checks the method, target and protocol that the first one stored. Both steps build
 * on the smaller readers above them. The two decoder classes keep partial lines and counters in
 * members between calls, so one object serves one head or one body and must be fed its bytes in
 * order.
 */
#include "web/httpparse.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// The characters of an HTTP token, used for methods and field names. The parameter is unsigned
// because isalnum is undefined for a negative char.
bool is_tchar(unsigned char c) {
    if (isalnum(c)) return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~': return true;
    default: return false;
    }
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// The result still points into the caller's bytes; a view of nothing but blanks becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
    return s;
}

// Keeps the pointer, not the text, so the reason must outlive the call; the callers pass string
// literals.
int refuse(const char **why, const char *text) {
    if (why != nullptr) *why = text;
    return -1;
}

// A field value may hold visible characters, blanks, tabs and bytes of
// 0x80 and above; nothing else.
bool clean_value(std::string_view v) {
    // As unsigned char, bytes of 0x80 and above stay above 0x20; as a signed char they would be
    // negative and be refused as control characters.
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

}  // namespace

int httpparse_requestline(std::string_view line, std::string *method, std::string *target, int *protocol,
                          const char **why) {
    // Splits on runs of blanks, so "GET  /a HTTP/1.1" still has three parts, while a blank inside
    // the target makes four and is refused.
    std::vector<std::string_view> parts;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && is_ows(line[at])) at++;
        if (at >= line.size()) break;
        size_t end = at;
        while (end < line.size() && !is_ows(line[end])) end++;
        parts.push_back(line.substr(at, end - at));
        at = end;
    }
    if (parts.size() != 3) return refuse(why, "malformed request line");
    for (unsigned char c : parts[0])
        if (!is_tchar(c)) return refuse(why, "bad method");
    for (unsigned char c : parts[1])
        if (c <= 0x20 || c == 0x7f) return refuse(why, "bad request target");
    const std::string_view v = parts[2];
    // The length is compared first: it keeps v[5] to v[7] and the five compared bytes inside the
    // view, which has no terminating NUL.
    if (v.size() != 8 || strncasecmp(v.data(), "HTTP/", 5) != 0 || !isdigit(static_cast<unsigned char>(v[5])) ||
        v[6] != '.' || !isdigit(static_cast<unsigned char>(v[7])))
        return refuse(why, "bad protocol version");
    // The results are stored after the last check, so a refused line leaves the caller's values as
    // they were.
    if (method != nullptr) method->assign(parts[0]);
    if (target != nullptr) target->assign(parts[1]);
    // "HTTP/1.0" gives 10, "HTTP/1.1" and "HTTP/1.7" give 11, "HTTP/2.0" gives 0.
    if (protocol != nullptr) *protocol = v[5] != '1' ? 0 : v[7] == '0' ? 10 : 11;
    return 0;
}

int httpparse_statusline(std::string_view line, int *protocol, int *status) {
    *protocol = 10;
    *status = -1;
    size_t at;
    if (line.size() >= 8 && (line.substr(0, 8) == "HTTP/1.0" || line.substr(0, 8) == "HTTP/1.1")) {
        *protocol = line[7] == '1' ? 11 : 10;
        at = 8;
    } else {
        // With another protocol word the code is looked for after the first blank and the protocol
        // stays 10: "ICY 200 OK" gives 10 and 200.
        at = line.find(' ');
        if (at == std::string_view::npos) return -1;
    }
    while (at < line.size() && isspace(static_cast<unsigned char>(line[at]))) at++;
    int code = 0, digits = 0;
    // Reads up to four digits so that "2000" is seen to be too long and refused, not taken for
    // 200.
    while (at < line.size() && isdigit(static_cast<unsigned char>(line[at])) && digits < 4) {
        code = code * 10 + (line[at++] - '0');
        digits++;
    }
    if (digits != 3 || code < 100) return -1;
    *status = code;
    return 0;
}

int httpparse_fields(std::string_view block, bool request, std::vector<httpparse_field> *fields, const char **why) {
    fields->clear();
    size_t at = 0;
    while (at < block.size()) {
        size_t nl = block.find('\n', at);
        // A last line without LF is still read; the position then lies past the end and the loop
        // stops.
        if (nl == std::string_view::npos) nl = block.size();
        std::string_view line = block.substr(at, nl - at);
        at = nl + 1;
        // Takes off one CR, that of the line end. A second one stays in the line and is refused
        // below.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\r') != std::string_view::npos) return refuse(why, "bare CR in header");
        if (line.empty()) break;
        if (is_ows(line.front())) {
            // RFC 9112 5.2: a server refuses a folded line; a user agent
            // joins it to the field before with a blank.
            if (request || fields->empty()) return refuse(why, "folded header line");
            const std::string_view more = trim(line);
            if (!clean_value(more)) return refuse(why, "control character in header");
            if (!more.empty()) {
                // The lines "A: x" and " y" give the value "x y"; no blank is put in front when
                // the value was empty so far.
                if (!fields->back().value.empty()) fields->back().value += ' ';
                fields->back().value.append(more);
            }
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return refuse(why, "header line without colon");
        std::string_view name = line.substr(0, colon);
        // In a request the blank in "Host : a" stays in the name and fails the token check below;
        // in a response it is cut off.
        if (!request) name = trim(name);
        if (name.empty()) return refuse(why, "empty header name");
        for (unsigned char c : name)
            if (!is_tchar(c)) return refuse(why, "bad header name");
        const std::string_view value = trim(line.substr(colon + 1));
        if (!clean_value(value)) return refuse(why, "control character in header");
        // Repeated names are kept as separate entries in their order, so a caller can detect
        // duplicates. The strings are copies and do not depend on the block.
        fields->push_back({std::string(name), std::string(value)});
    }
    return 0;
}

// Reads the value as a comma-separated list: "5, 5" gives 5, while "5, 6", "5," and an empty value
// are refused. *n is written on success alone.
int httpparse_contentlength(std::string_view value, int64_t *n) {
    int64_t first = -1;
    size_t at = 0;
    for (;;) {
        size_t comma = value.find(',', at);
        std::string_view one = trim(value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        // Eighteen decimal digits fit an int64_t, so the sum below cannot overflow. Leading zeros
        // count towards the eighteen.
        if (one.empty() || one.size() > 18) return -1;
        int64_t v = 0;
        for (char c : one) {
            if (c < '0' || c > '9') return -1;
            v = v * 10 + (c - '0');
        }
        if (first >= 0 && v != first) return -1;
        first = v;
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    *n = first;
    return 0;
}

int httpparse_chunksize(std::string_view line, int64_t *size) {
    size_t at = 0;
    // Skips leading zeros but leaves the last digit in place: "000" still has one digit and gives
    // 0, "0001A" is read as "1A" and gives 26.
    while (at < line.size() && line[at] == '0' && at + 1 < line.size() && isxdigit(static_cast<unsigned char>(line[at + 1])))
        at++;
    int64_t v = 0;
    int digits = 0;
    while (at < line.size() && isxdigit(static_cast<unsigned char>(line[at]))) {
        // Eight digits reach at most 0xFFFFFFFF, which leaves ample room in the int64_t sums of
        // httpparse_chunked::feed.
        if (++digits > 8) return -1;
        const char c = line[at++];
        v = v * 16 + (isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10));
    }
    if (digits == 0) return -1;
    while (at < line.size() && is_ows(line[at])) at++;
    if (at < line.size()) {
        if (line[at] != ';') return -1;
        // Extensions are checked for control characters and otherwise ignored: "1a;x=y" gives 26.
        for (size_t i = at; i < line.size(); i++) {
            const unsigned char c = static_cast<unsigned char>(line[i]);
            if ((c < 0x20 && c != '\t') || c == 0x7f) return -1;
        }
    }
    *size = v;
    return 0;
}

int httpparse_hastoken(std::string_view value, std::string_view t) {
    size_t at = 0;
    for (;;) {
        const size_t comma = value.find(',', at);
        const std::string_view one = trim(value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        // Comparing the sizes first makes "chunk" differ from "chunked" and keeps strncasecmp
        // inside both views.
        if (one.size() == t.size() && strncasecmp(one.data(), t.data(), t.size()) == 0) return 1;
        if (comma == std::string_view::npos) return 0;
        at = comma + 1;
    }
}

// Appends to *line up to the LF, or the whole piece when it has none, so a line may be spread over
// several calls. The cap applies to unfinished lines too, which bounds what is held while no LF
// arrives.
int httpparse_chunked::line_end(std::string *line, const char *p, int n, int *used, bool *complete, size_t cap) {
    const void *nl = memchr(p, '\n', static_cast<size_t>(n));
    const int upto = nl != nullptr ? static_cast<int>(static_cast<const char *>(nl) - p) : n;
    line->append(p, static_cast<size_t>(upto));
    if (line->size() > cap) return -1;
    *complete = nl != nullptr;
    *used = nl != nullptr ? upto + 1 : n;
    // The CR is removed once the LF has been seen, since a piece may end between the two.
    if (*complete && !line->empty() && line->back() == '\r') line->pop_back();
    return 0;
}

// Runs from SIZE through DATA and DATA_END back to SIZE for a chunk, and from a zero size through
// TRAILER to FINISHED. For "3\r\nabc\r\n0\r\n\r\n" it appends "abc", total_ becomes 3 and the
// empty trailer line ends the body. The pieces may be cut at any byte.
int httpparse_chunked::feed(const char *p, int n, std::string *out, int *done) {
    *done = 0;
    int i = 0;
    // FINISHED is tested as well so that *done is set in the same call that uses the body's last
    // byte, even when no input is left.
    while (i < n || state_ == FINISHED) {
        if (state_ == FINISHED) {
            *done = 1;
            return i;
        }
        if (state_ == DATA) {
            // The minimum is taken in 64 bits because left_ may exceed an int; the result is at
            // most n - i, so the cast loses nothing.
            const int take = static_cast<int>(std::min<int64_t>(left_, n - i));
            out->append(p + i, static_cast<size_t>(take));
            i += take;
            left_ -= take;
            total_ += take;
            if (left_ == 0) state_ = DATA_END;
            continue;
        }
        int used = 0;
        bool complete = false;
        const size_t cap = state_ == TRAILER ? 8192 : 4096;
        if (line_end(&line_, p + i, n - i, &used, &complete, cap) != 0) return BAD;
        i += used;
        if (state_ == TRAILER) {
            // The cap on a line does not limit how many trailer lines come, so their bytes are
            // also counted together.
            trailer_bytes_ += static_cast<size_t>(used);
            if (trailer_bytes_ > 65536) return BAD;
        }
        // An unfinished line has used up the input; line_ keeps its beginning for the next call.
        if (!complete) continue;
        switch (state_) {
        case SIZE: {
            int64_t size = 0;
            if (httpparse_chunksize(line_, &size) != 0) return BAD;
            if (size == 0) {
                state_ = TRAILER;
            } else {
                // Decided on the announced size, before data of the chunk is taken: with maxbody_
                // 10 and total_ 8, a chunk of 3 is refused.
                if (total_ + size > maxbody_) return TOOBIG;
                left_ = size;
                state_ = DATA;
            }
            break;
        }
        case DATA_END:
            // Chunk data must be followed directly by a line end; other bytes mean that size and
            // data disagree.
            if (!line_.empty()) return BAD;
            state_ = SIZE;
            break;
        case TRAILER:
            if (line_.empty()) {
                state_ = FINISHED;
            } else if (line_.find(':') == std::string::npos || is_ows(line_[0])) {
                return BAD;
            }
            break;
        default: break;
        }
        // Without this the next line would be appended to the one just handled.
        line_.clear();
    }
    return i;
}

int httpparse_head::feed_line(const char *p, int n, int *done) {
    *done = 0;
    const void *nl = memchr(p, '\n', static_cast<size_t>(n));
    const int upto = nl != nullptr ? static_cast<int>(static_cast<const char *>(nl) - p) + 1 : n;
    line_.append(p, static_cast<size_t>(upto));
    // The 2 leaves room for CR LF. The test also runs before the LF has come, so an endless line
    // is stopped.
    if (line_.size() > limits_.requestline + 2) return TOOLONG;
    if (nl != nullptr) *done = 1;
    return upto;
}

int httpparse_head::feed_block(const char *p, int n, int *done) {
    *done = 0;
    int i = 0;
    while (i < n) {
        const void *nl = memchr(p + i, '\n', static_cast<size_t>(n - i));
        // Counted from p, not from p + i, so that it can become the new i.
        const int upto = nl != nullptr ? static_cast<int>(static_cast<const char *>(nl) - p) + 1 : n;
        field_.append(p + i, static_cast<size_t>(upto - i));
        i = upto;
        if (field_.size() > limits_.headerline + 2) return TOOLONG;
        if (nl == nullptr) break;
        // Tested before the line is added, so the empty line neither enters block_ nor counts as a
        // header line.
        if (field_ == "\n" || field_ == "\r\n") {
            *done = 1;
            return i;
        }
        block_ += field_;
        field_.clear();
        if (++lines_ > limits_.headerlines || block_.size() > limits_.headerblock) return TOOLONG;
    }
    return i;
}

namespace {

int refuse_request(httpparse_request *r, int status, const char *answer, const char *why = nullptr) {
    r->status = status;
    r->answer = answer;
    r->why = why;
    return -1;
}

}  // namespace

int httpparse_request_line(std::string_view line, httpparse_request *r) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return 1;
    const char *why = "request line too long";
    // The explicit length 2 makes the NUL part of the searched set; a plain literal would end
    // before it.
    if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos ||
        httpparse_requestline(line, &r->method, &r->target, &r->protocol, &why) != 0) {
        // The refusal is written as HTTP/1.1.
        r->protocol = 11;
        return refuse_request(r, 400, "Bad request line.", why);
    }
    // An absolute target (RFC 9112 3.2.2) is reduced to its path.
    std::string &t = r->target;
    if (strncasecmp(t.c_str(), "http://", 7) == 0 || strncasecmp(t.c_str(), "https://", 8) == 0) {
        const size_t slash = t.find('/', t.find("//") + 2);
        t = slash == std::string::npos ? std::string("/") : t.substr(slash);
    }
    return 0;
}

// Checks the fields first, then method, target, version, Host and body framing; the first failure
// fixes the status. An invalid Content-Length therefore gives 400 even when the method alone would
// give 501.
int httpparse_request_fields(std::string_view block, int64_t maxbody, httpparse_request *r) {
    r->fields_taken = 0;
    if (httpparse_fields(block, true, &r->fields, &r->why) != 0) {
        r->fields.clear();
        return refuse_request(r, 400, "Malformed header block.", r->why);
    }
    bool have_cl = false, have_te = false;
    int64_t cl = 0;
    std::string te;
    for (const httpparse_field &f : r->fields) {
        const char *name = f.name.c_str();
        if (strcasecmp(name, "Host") == 0) {
            if (r->has_host) return refuse_request(r, 400, "More than one Host.");
            r->has_host = true;
        } else if (strcasecmp(name, "Transfer-Encoding") == 0) {
            have_te = true;
            // Several Transfer-Encoding fields count as one list in their order: "gzip" and
            // "chunked" become "gzip,chunked".
            if (!te.empty()) te += ",";
            te += f.value;
        } else if (strcasecmp(name, "Content-Length") == 0) {
            int64_t n = 0;
            // A length beyond what a request can hold at all is refused as
            // malformed; one within that but above the cap gets 413 below.
            if (httpparse_contentlength(f.value, &n) != 0 || (have_cl && n != cl) || n > INT32_MAX)
                return refuse_request(r, 400, "Invalid Content-Length.");
            have_cl = true;
            cl = n;
        } else if (strcasecmp(name, "Expect") == 0) {
            if (httpparse_hastoken(f.value, "100-continue")) r->expect_continue = true;
        }
        r->fields_taken++;
    }
    if (r->method != "GET" && r->method != "POST") return refuse_request(r, 501, nullptr);
    if (r->target.empty() || r->target[0] != '/') return refuse_request(r, 400, "Invalid URI.");
    if (r->protocol == 0) return refuse_request(r, 400, "Unsupported protocol version.");
    if (r->protocol == 11 && !r->has_host) return refuse_request(r, 400, "HTTP/1.1 without hostname.");
    if (have_te) {
        // RFC 9112 6.1 and 6.3: framing by both, or by a coding on an
        // HTTP/1.0 request, cannot be trusted.
        if (have_cl) return refuse_request(r, 400, "Transfer-Encoding with Content-Length.");
        if (r->protocol == 10) return refuse_request(r, 400, "Transfer-Encoding in HTTP/1.0.");
        // The last coding decides first: "chunked, gzip" has no final chunked and gets 400, while
        // "gzip, chunked" passes this test and gets 501 below.
        std::string last = te.substr(te.rfind(',') == std::string::npos ? 0 : te.rfind(',') + 1);
        last.erase(0, last.find_first_not_of(" \t"));
        last.erase(last.find_last_not_of(" \t") + 1);
        if (strcasecmp(last.c_str(), "chunked") != 0)
            return refuse_request(r, 400, "Request body without a final chunked coding.");
        if (strcasecmp(te.c_str(), "chunked") != 0 &&
            !(te.find(',') == std::string::npos && strcasecmp(last.c_str(), "chunked") == 0))
            return refuse_request(r, 501, "Transfer coding not implemented.");
        r->chunked = true;
    }
    // A chunked request has cl 0 here and passes; its size is limited by httpparse_chunked while
    // the body is decoded.
    if (cl > maxbody) return refuse_request(r, 413, "Request body too large.");
    r->length = cl;
    return 0;
}
