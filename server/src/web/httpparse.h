// Pure readers of HTTP/1.x framing (RFC 9112): the request line, the status
// line, header field lines, Content-Length values, chunk-size lines and a
// chunked-body decoder.  They take bytes and give values or a refusal; they
// never touch a socket, a log or a lock, so the message layer (web/http)
// drives them from its streams and the fuzz harnesses drive them directly.
//
// Strictness: a request is read as RFC 9112 asks of a server (a folded
// header line, white space before the colon, a bare CR, NUL or another
// control character in a field, a malformed request line or length are
// refused); a response is read as a user agent may (folded lines are
// joined with a blank, the status line may lack a reason).
//
// Thread-safety: no shared state; a decoder object belongs to its caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct httpparse_field {
    std::string name;
    std::string value;
};

// "METHOD target HTTP/x.y": 0 with the parts, -1 refused (*why says why).
// *protocol is 10 for HTTP/1.0, 11 for HTTP/1.1 and later 1.x, 0 for
// another major version.
int httpparse_requestline(std::string_view line, std::string *method, std::string *target, int *protocol,
                          const char **why);
// A status line: *protocol 10 or 11, *status the code (100-999); -1 when
// no status could be read.
int httpparse_statusline(std::string_view line, int *protocol, int *status);
// The field lines of a block (each ending in LF, CR LF allowed; the empty
// line not included).  0 and the fields in order, or -1 refused (*why).
int httpparse_fields(std::string_view block, bool request, std::vector<httpparse_field> *fields,
                     const char **why);
// A Content-Length value (a list of equal values is one value): 0 and *n,
// or -1 for anything but plain decimal digits, differing values or a
// number above 10^18.
int httpparse_contentlength(std::string_view value, int64_t *n);
// A chunk-size line without its line end: hexadecimal digits (at most 8
// after leading zeros), optional blanks and ";" extensions.  0 and *size,
// or -1.
int httpparse_chunksize(std::string_view line, int64_t *size);
// 1 when the value is a token list whose tokens (case ignored) include t.
int httpparse_hastoken(std::string_view value, std::string_view t);

// Decodes a chunked body fed in pieces.
class httpparse_chunked {
public:
    // Results of feed (besides the count of bytes used).
    enum { BAD = -1, TOOBIG = -4 };
    // maxbody: the most decoded bytes accepted.
    explicit httpparse_chunked(int64_t maxbody) : maxbody_(maxbody) {}
    // Uses bytes of p[0..n), appending decoded data to *out: the count
    // used (all of them until the body ends; *done is then set and the
    // rest belongs to the next message), or BAD / TOOBIG.
    int feed(const char *p, int n, std::string *out, int *done);
    int64_t total() const { return total_; }

private:
    enum State { SIZE, DATA, DATA_END, TRAILER, FINISHED };
    int line_end(std::string *line, const char *p, int n, int *used, bool *complete, size_t cap);
    State state_ = SIZE;
    std::string line_;
    int64_t left_ = 0;
    int64_t total_ = 0;
    int64_t maxbody_;
    size_t trailer_bytes_ = 0;
};
