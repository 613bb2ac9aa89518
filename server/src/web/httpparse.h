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

// The interim answer to a request that expects "100-continue".
inline constexpr std::string_view httpparse_continue = "HTTP/1.1 100 Continue\r\n\r\n";

// The limits of a request head (the connector's HTTP limits).
struct httpparse_headlimits {
    size_t requestline;  // of the request line, without its line end
    size_t headerline;   // of one header line, without its line end
    int headerlines;     // the most header lines
    size_t headerblock;  // of the header block, line ends included
};

// Reads a request head fed in pieces, as the server's session reads it
// from its stream and the waiting room reads it from what a client has
// sent so far: first the request line (feed_line), then the header block
// up to its empty line (feed_block).
class httpparse_head {
public:
    // Result of a feed beside the count of bytes used: a line or block
    // above its limit.
    enum { TOOLONG = -5 };
    explicit httpparse_head(const httpparse_headlimits &limits) : limits_(limits) {}
    // Uses bytes up to and including the request line's LF (*done then
    // set): the count used, or TOOLONG.
    int feed_line(const char *p, int n, int *done);
    // Uses bytes up to and including the empty line that ends the block
    // (*done then set): the count used, or TOOLONG.
    int feed_block(const char *p, int n, int *done);
    // The request line as read, its line end included.
    const std::string &line() const { return line_; }
    // The header lines, each with its line end, without the empty line.
    const std::string &block() const { return block_; }

private:
    httpparse_headlimits limits_;
    std::string line_;
    std::string block_;
    std::string field_;
    int lines_ = 0;
};

// What the checks of a request head found (RFC 9112 as a server reads a
// request).  A refusal carries the status of the answer and the text the
// server writes in it.
struct httpparse_request {
    std::string method;
    // An absolute target reduced to its path.
    std::string target;
    // 10, 11, or 0 for another major version.
    int protocol = 11;
    std::vector<httpparse_field> fields;
    // A refusal: 400, 413 or 501 (0 none).
    int status = 0;
    // Its text ("Bad request line.", ...; null for the 501 of a method,
    // whose answer names the method).
    const char *answer = nullptr;
    // Why, for the log (the field reader's reason for a malformed block).
    const char *why = nullptr;
    // The fields before a refusal in the middle of the block (the session
    // has taken them in when it refuses): all of them otherwise.
    size_t fields_taken = 0;
    // Its body: Content-Length, or chunked; and whether the client waits
    // for "100 Continue" before it.
    int64_t length = 0;
    bool chunked = false;
    bool expect_continue = false;
    bool has_host = false;
};

// The request line as read (line end included): 0 with method, target and
// protocol; 1 for an empty line (the session ends without an answer); -1
// refused (status, answer, why).
int httpparse_request_line(std::string_view line, httpparse_request *request);
// The header block as read (httpparse_head::block) of a request whose line
// was accepted: 0 with the fields and the body's framing, or -1 refused.
// maxbody: the longest body accepted (a longer one is refused with 413).
int httpparse_request_fields(std::string_view block, int64_t maxbody, httpparse_request *request);
