// The HTTP message layer apart from the server's session: the framing
// readers as tables, replies read by the client side from bytes written by
// hand (lengths, chunks, HTTP/1.0 to the close, what a hostile responder
// may send), replies and requests written byte for byte, submitted
// parameters from forms and JSON, extra header lines from a message, and
// the masking of secrets in log lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/list.h"
#include "base/ll.h"
#include "model/zrpoption.h"
#include "support/file_env.h"
#include "web/http.h"
#include "web/httpparse.h"

namespace {

// The message options and the parameter names are looked up in the option table, so it is filled
// before the tests and released after them.
class Keywords : public ::testing::Environment {
public:
    void SetUp() override { zrp_init_options(); }
    void TearDown() override { zrp_options_shutdown(); }
};
// Kept only for its initializer, which registers the keyword table while statics are set up.
const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Keywords);

// ---- framing readers --------------------------------------------------------------------

TEST(HttpParseLines, RequestLines) {
    // The protocol is ten times the major version plus the minor, with 1.2 lowered to 11. HTTP/2.0
    // is read without an error but gives protocol 0, so a caller has to look at both the return
    // code and the protocol.
    const struct {
        const char *line;
        int rc;
        const char *method, *target;
        int protocol;
    } cases[] = {
        {"GET /bin/send?a=b HTTP/1.1", 0, "GET", "/bin/send?a=b", 11},
        {"POST / HTTP/1.0", 0, "POST", "/", 10},
        {"get / http/1.1", 0, "get", "/", 11},
        {"GET / HTTP/1.2", 0, "GET", "/", 11},
        {"GET / HTTP/2.0", 0, "GET", "/", 0},
        {"GET /", -1, "", "", 0},
        {"GET / HTTP/1.1 extra", -1, "", "", 0},
        {"GET / HTTP/1", -1, "", "", 0},
        {"G(T / HTTP/1.1", -1, "", "", 0},
        {"GET /a\x01 HTTP/1.1", -1, "", "", 0},
        {"", -1, "", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::string method, target;
        // A value that no row expects, so a parser that forgets to set the protocol is noticed.
        int protocol = -9;
        const char *why = nullptr;
        EXPECT_EQ(httpparse_requestline(c.line, &method, &target, &protocol, &why), c.rc);
        // A refused line has to give a reason; its other outputs are not checked.
        if (c.rc != 0) {
            EXPECT_NE(why, nullptr);
            continue;
        }
        EXPECT_EQ(method, c.method);
        EXPECT_EQ(target, c.target);
        EXPECT_EQ(protocol, c.protocol);
    }
}

TEST(HttpParseLines, StatusLines) {
    // There is no return code here: a bad status shows as -1, while the protocol is still
    // reported. Only three digits are taken, so 99 and 2000 are refused. Without a readable
    // version the protocol is 10, as for ICY and for nonsense.
    const struct {
        const char *line;
        int protocol, status;
    } cases[] = {
        {"HTTP/1.1 200 OK", 11, 200},   {"HTTP/1.0 404 Not found", 10, 404}, {"HTTP/1.1 204", 11, 204},
        {"ICY 200 OK", 10, 200},        {"nonsense", 10, -1},                 {"HTTP/1.1 2000 x", 11, -1},
        {"HTTP/1.1 abc", 11, -1},       {"HTTP/1.1 99 x", 11, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        int protocol = 0, status = 0;
        httpparse_statusline(c.line, &protocol, &status);
        EXPECT_EQ(protocol, c.protocol);
        EXPECT_EQ(status, c.status);
    }
}

TEST(HttpParseLines, ContentLengthsAndChunkSizes) {
    // A repeated length is accepted when the copies agree, as in 5, 5, and refused when they
    // differ, as in 5, 7. The row 99999999999 does not fit in 32 bits and must come through whole.
    const struct {
        const char *value;
        int64_t n;  // -1: refused
    } lengths[] = {
        {"0", 0},       {"42", 42},     {" 7 ", 7},    {"5, 5", 5},  {"5, 7", -1}, {"-1", -1},  {"+5", -1},
        {"0x10", -1},   {"", -1},       {"1 2", -1},   {"99999999999", 99999999999}, {"1000000000000000000", -1},
    };
    for (const auto &c : lengths) {
        SCOPED_TRACE(c.value);
        int64_t n = -9;
        EXPECT_EQ(httpparse_contentlength(c.value, &n), c.n < 0 ? -1 : 0);
        if (c.n >= 0) {
            EXPECT_EQ(n, c.n);
        }
    }
    // Sizes are hexadecimal: 1a is 1 * 16 + 10 = 26. Eight significant digits are the most
    // accepted, and leading zeros do not count, so 000000010 is 16 although it has nine digits,
    // while nine F are refused.
    const struct {
        const char *line;
        int64_t size;  // -1: refused
    } sizes[] = {
        {"0", 0},         {"1a", 26},        {"FFFFFFFF", 0xFFFFFFFFLL}, {"000000010", 16}, {"5;ext=1", 5},
        {"5 ; a=\"b\"", 5}, {"FFFFFFFFF", -1}, {"FFFFFFFFFFFFFFFF", -1},   {"-5", -1},        {"", -1},
        {"5x", -1},       {"0x5", -1},       {";x", -1},                 {"5;\x01", -1},
    };
    for (const auto &c : sizes) {
        SCOPED_TRACE(c.line);
        int64_t size = -9;
        EXPECT_EQ(httpparse_chunksize(c.line, &size), c.size < 0 ? -1 : 0);
        if (c.size >= 0) {
            EXPECT_EQ(size, c.size);
        }
    }
}

TEST(HttpParseLines, RequestFieldsAreStrictResponseFieldsLenient) {
    // The same bytes are read twice, with the strict flag set and cleared. Only folding and a
    // blank before the colon divide the two readings; a bare CR, a NUL, an empty name or a missing
    // colon fails both.
    const struct {
        const char *what;
        // A std::string, because the NUL row gives its length of 8 and needs the bytes after the
        // NUL to survive.
        std::string block;
        int request_rc, response_rc;
        std::string last_value;  // of the response reading
    } cases[] = {
        {"plain", "A: b\r\nC:  d  \r\n", 0, 0, "d"},
        {"LF only", "A: b\nC: d\n", 0, 0, "d"},
        {"folded", "A: b\r\n  more\r\n", -1, 0, "b more"},
        {"blank before colon", "A : b\r\n", -1, 0, "b"},
        {"no colon", "Abc\r\n", -1, -1, ""},
        {"bare CR", "A: b\rc\r\n", -1, -1, ""},
        {"NUL", std::string("A: b\0c\r\n", 8), -1, -1, ""},
        {"empty name", ": b\r\n", -1, -1, ""},
        {"bytes above 0x7f", "A: caf\xc3\xa9\r\n", 0, 0, "caf\xc3\xa9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<httpparse_field> f;
        const char *why = nullptr;
        EXPECT_EQ(httpparse_fields(c.block, true, &f, &why), c.request_rc);
        EXPECT_EQ(httpparse_fields(c.block, false, &f, &why), c.response_rc);
        // Skipped for refused blocks, where the list may be empty and back() would be undefined.
        // The response reading comes second, so the last field is its own.
        if (c.response_rc == 0) {
            EXPECT_EQ(f.back().value, c.last_value);
        }
    }
}

// A chunked body decodes the same whether it comes whole or a byte at a
// time, and stops exactly at its end.
TEST(HttpParseChunked, PiecesAndWholeDecodeAlike) {
    const struct {
        const char *what;
        std::string bytes;
        int rc;  // 1 done, 0 needs more, or the refusal
        std::string body;
    } cases[] = {
        {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nNEXT", 1, "abcde"},
        {"extensions and trailers", "3;x=y\r\nabc\r\n0;z\r\nT: 1\r\nU: 2\r\n\r\nNEXT", 1, "abc"},
        {"LF only", "3\nabc\n0\n\nNEXT", 1, "abc"},
        {"cut", "5\r\nab", 0, "ab"},
        {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", httpparse_chunked::BAD, "abc"},
        {"bad size", "g\r\n", httpparse_chunked::BAD, ""},
        {"over the cap", "3\r\nabc\r\n40\r\n", httpparse_chunked::TOOBIG, "abc"},
        {"trailer without colon", "0\r\nbad\r\n\r\n", httpparse_chunked::BAD, ""},
    };
    for (const auto &c : cases) {
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (bytewise ? " bytewise" : " whole"));
            // The cap of 32 bytes is for the whole body. In the row over the cap, chunk size 40 is
            // 64 bytes in hexadecimal, so it is refused at its size line while the 3 bytes already
            // decoded stay.
            httpparse_chunked dec(32);
            std::string body;
            int done = 0, rc = 0;
            size_t used = 0;
            if (bytewise) {
                // Stops as soon as the body is done or refused, so used counts only the bytes the
                // decoder took. With the whole text in one call, the return value gives the same
                // count.
                for (size_t i = 0; i < c.bytes.size() && !done && rc >= 0; i++) {
                    rc = dec.feed(c.bytes.data() + i, 1, &body, &done);
                    if (rc >= 0) used += static_cast<size_t>(rc);
                }
            } else {
                rc = dec.feed(c.bytes.data(), static_cast<int>(c.bytes.size()), &body, &done);
                if (rc >= 0) used = static_cast<size_t>(rc);
            }
            // Folds the outcomes into one number: a negative refusal code as it is, otherwise 1
            // for a finished body and 0 for one that needs more.
            EXPECT_EQ(rc < 0 ? rc : done, c.rc);
            EXPECT_EQ(body, c.body);
            if (done) {
                // What follows the final empty line belongs to the next message on the connection,
                // so the decoder must leave it untouched.
                EXPECT_EQ(c.bytes.substr(used), "NEXT");
            }
        }
    }
}

// ---- the client side reads replies -----------------------------------------------------------------

// A connection whose other end writes the given bytes and closes (or, with
// keep_open, stays open).
struct Responder {
    // sv[0] is the end the client code reads, sv[1] the end written by hand. A thread does the
    // writing, so a reply larger than the socket buffer can be sent while the test is already
    // reading.
    explicit Responder(const std::string &bytes, bool keep_open = false) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        holder = fd_create();
        fd_fb_create(holder, sv[0]);
        // The bytes are captured by value: callers pass temporaries, which are gone when the
        // constructor has returned.
        writer = std::thread([this, bytes, keep_open] {
            size_t at = 0;
            while (at < bytes.size()) {
                // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
                // reader that has already closed into an error return instead of a signal that
                // would end the test program.
                const ssize_t n = ::send(sv[1], bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            // Closes only the writing direction. The reader sees the end of the stream after the
            // last byte, and sv[1] remains a valid descriptor until the destructor closes it.
            if (!keep_open) shutdown(sv[1], SHUT_WR);
        });
    }
    // The writer is joined first because it still uses sv[1]. The reading end is open during the
    // join, so bytes the client left unread must fit in the socket buffer, or the join would not
    // return.
    ~Responder() {
        writer.join();
        close(sv[1]);
        BUFF *fb = fd_fb_get_for_close(holder);
        fd_abort(holder);
        fd_fb_release(holder, fb);
        fd_fb_release(holder, fb);
        fd_free(holder);
    }
    // The default deadline of 20 tenths is two seconds. The caller owns the response and releases
    // it with http_response_destroy; without a jar the cookies of a reply are not collected.
    http_response_t *read(int tenths = 20, cookiejar_t *jar = nullptr) {
        deadline_t d;
        deadline_init(tenths, &d);
        return http_read_reqresponse(nullptr, holder, &d, jar);
    }
    int sv[2];
    FaxData *holder;
    std::thread writer;
};

TEST(HttpClientReply, BodiesByEveryFraming) {
    // A reply that breaks off or breaks a limit still gives a response object, with a negative
    // status, and not a null pointer. Only the row with the unreadable status line asks for
    // exactly -1. A chunked coding takes precedence over Content-Length, and with neither the body
    // runs to the close, which sets forceclose.
    const struct {
        const char *what;
        std::string bytes;
        int status;  // 0: any negative
        // Compared for failed replies as well: a body announced as 10 bytes that ends after 3
        // keeps abc beside its negative status.
        std::string body;
        int forceclose;
    } cases[] = {
        {"counted", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 200, "hello", 0},
        {"chunked, letters in any case", "HTTP/1.1 200 OK\r\nTransfer-Encoding: ChUnKeD\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         200, "hello", 0},
        {"chunked wins over a length",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "abc",
         0},
        {"HTTP/1.0 without length runs to the close", "HTTP/1.0 200 OK\r\n\r\n-1 no credit", 200, "-1 no credit", 1},
        {"HTTP/1.1 without length runs to the close", "HTTP/1.1 200 OK\r\n\r\nall of it", 200, "all of it", 1},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", 0},
        {"Connection: close", "HTTP/1.1 500 x\r\nConnection: close\r\nContent-Length: 2\r\n\r\nno", 500, "no", 1},
        {"blank lines before the status line", "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", 200, "x", 0},
        {"folded header joined", "HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\nContent-Length: 1\r\n\r\nx", 200, "x", 0},
        {"status line without HTTP/ or blank", "nonsense\r\n\r\n", -1, "", 1},
        {"chunk size of 16 digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\nabc", 0,
         "", 0},
        {"negative chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nabc", 0, "", 0},
        {"endless header line", "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'y') + "\r\n\r\n", 0, "", 0},
        {"length over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nabc", 0, "", 0},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, "abc", 0},
        {"nothing at all", "", 0, "", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Responder peer(c.bytes);
        http_response_t *r = peer.read();
        ASSERT_NE(r, nullptr);
        if (c.status == 0) {
            EXPECT_LT(r->status, 0);
        } else {
            EXPECT_EQ(r->status, c.status);
            // forceclose is checked only for replies that were read in full; the values in the
            // failing rows are placeholders.
            if (c.status > 0) {
                EXPECT_EQ(r->forceclose, c.forceclose);
            }
        }
        // Built from pointer and length, so a NUL inside a body would not shorten the comparison.
        EXPECT_EQ(std::string(vbuf_tostring(&r->data), static_cast<size_t>(vbuf_length(&r->data))), c.body);
        http_response_destroy(r);
    }
}

TEST(HttpClientReply, ABodyToTheCloseIsCappedAndCookiesGoToTheJar) {
    http_limits_t limits{};
    // The limits hold for the whole process, so they are set again further down, with 10 * 1024 *
    // 1024 = 10485760 bytes for the body, before the next reply is read.
    limits.responsebody = 1000;
    http_set_limits(&limits);
    {
        // 5000 bytes without a length against a cap of 1000: the reply must fail, and no more than
        // the cap may be kept.
        Responder peer("HTTP/1.0 200 OK\r\n\r\n" + std::string(5000, 'z'));
        http_response_t *r = peer.read();
        EXPECT_LT(r->status, 0);
        EXPECT_LE(vbuf_length(&r->data), 1000);
        http_response_destroy(r);
    }
    limits.responsebody = 10 * 1024 * 1024;
    http_set_limits(&limits);
    cookiejar_t *jar = cookiejar_create();
    Responder peer("HTTP/1.1 200 OK\r\nSet-Cookie: s=1; Path=/\r\nSet-Cookie2: t=2\r\nContent-Length: 0\r\n\r\n");
    http_response_t *r = peer.read(20, jar);
    EXPECT_EQ(r->status, 200);
    // Both header names feed the jar: s comes from Set-Cookie and t from Set-Cookie2.
    EXPECT_EQ(pbuf_size(jar->cookies), 2);
    // The header is found whatever the case of its name, and storing the cookie has left its value
    // in the header list unchanged.
    EXPECT_STREQ(rfc822_findheader(r->headers, "set-cookie")->value, "s=1; Path=/");
    http_response_destroy(r);
    cookiejar_free(jar);
}

// ---- replies and requests written -------------------------------------------------------------------

// The bytes a reply puts on the wire, the date blanked out.
std::string written_reply(http_request_t *r) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    FaxData *holder = fd_create();
    fd_fb_create(holder, sv[0]);
    http_send_response_fb(r, holder);
    BUFF *fb = fd_fb_get_for_close(holder);
    fd_abort(holder);
    fd_fb_release(holder, fb);
    fd_fb_release(holder, fb);
    fd_free(holder);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
    close(sv[1]);
    const size_t date = out.find("Date: ");
    if (date != std::string::npos) {
        // The date becomes "D": cut to one character, which is then set
        // (gcc 12 at -O3 takes a replace by a shorter literal for an
        // overlapping copy, -Wrestrict).
        const size_t from = date + 6, end = out.find("\r\n", date);
        // Without the second condition an empty date would make the length end - from - 1 wrap
        // around. With a date of 29 characters, 28 are cut and the one left becomes D.
        if (end != std::string::npos && end > from) {
            out.erase(from + 1, end - from - 1);
            out[from] = 'D';
        }
    }
    return out;
}

TEST(HttpReplyWriting, StatusTypeAndFramingOfReplies) {
    // Built from ZAV_RELEASE, so the expected replies follow the release the tests are compiled
    // with.
    const std::string server = "Server: Zavorel " ZAV_RELEASE "\r\n";
    // Date and Server are expected only for the text and HTML types. The status line says HTTP/1.1
    // even to a 1.0 client. A body is chunked only on an 11 session that stays open, and XML, SOAP
    // and MM7 are counted even there. The four bytes of 0 OK become a chunk of size 4 followed by
    // the closing chunk 0. The SOAP length is taken after conversion: one byte e9 becomes c3 a9,
    // hence 2.
    const struct {
        const char *what;
        int protocol, forceclose, status;
        http_contenttype_t type;
        const char *body;
        int wwwprompt;
        std::string want;
    } cases[] = {
        {"text on a kept-alive session is chunked", 11, 0, 200, HTTP_CONTENTTYPE_TEXT, "0 OK", 0,
         "HTTP/1.1 200 OK\r\nDate: D\r\n" + server +
             "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n0 OK\r\n0\r\n\r\n"},
        {"an empty chunked body", 11, 0, 404, HTTP_CONTENTTYPE_JSON, "", 0,
         "HTTP/1.1 404 Not found\r\nContent-Type: application/json; charset=UTF-8\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n"},
        {"HTTP/1.0 gets a length and close", 10, 0, 200, HTTP_CONTENTTYPE_HTML, "<p>", 0,
         "HTTP/1.1 200 OK\r\nDate: D\r\n" + server +
             "Content-Type: text/html\r\nConnection: close\r\nContent-Length: 3\r\n\r\n<p>"},
        {"XML is always counted", 11, 0, 200, HTTP_CONTENTTYPE_XML, "", 0,
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=UTF-8\r\nContent-Length: 0\r\n\r\n"},
        {"500 is Unknown", 11, 1, 500, HTTP_CONTENTTYPE_NONE, "x", 0,
         "HTTP/1.1 500 Unknown\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"},
        {"503 is Unknown", 11, 0, 503, HTTP_CONTENTTYPE_MM7, "y", 0,
         "HTTP/1.1 503 Unknown\r\nContent-Type: text/xml\r\nContent-Length: 1\r\n\r\ny"},
        {"204 has neither length nor body", 11, 0, 204, HTTP_CONTENTTYPE_NONE, "ignored", 0,
         "HTTP/1.1 204 No Content\r\n\r\n"},
        {"401 with a Basic prompt", 11, 0, 401, HTTP_CONTENTTYPE_NONE, "", 1,
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Zavorel " ZAV_RELEASE
         "\"\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"401 without XAUTH", 11, 1, 401, HTTP_CONTENTTYPE_NONE, "", 0,
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: X-OQA-ZAV\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"SOAP body goes out in UTF-8", 11, 0, 200, HTTP_CONTENTTYPE_SOAP, "\xe9", 0,
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=UTF-8\r\nContent-Length: 2\r\n\r\n\xc3\xa9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        http_request_t *r = http_request_create();
        r->protocol = c.protocol;
        r->forceclose = c.forceclose;
        r->status = static_cast<http_status_t>(c.status);
        r->response_contenttype = c.type;
        r->wwwprompt = c.wwwprompt;
        vbuf_append(&r->statustext, c.body);
        EXPECT_EQ(written_reply(r), c.want);
        // Writing the reply decides willkeepalive, so it is read afterwards. It is 1 only for
        // protocol 11 without forceclose, and counted replies keep the session just as chunked
        // ones do.
        EXPECT_EQ(r->willkeepalive, c.protocol == 11 && !c.forceclose ? 1 : 0);
        http_request_free(r);
    }
}

TEST(HttpRequestWriting, ARequestInOneWriteWithCredentialsAndCookies) {
    http_request_t *r = http_request_create();
    // The user name ends at the first colon, so the password is pa:ss with its own colon kept. The
    // credentials go into the Authorization header and must not appear in the request line or in
    // Host.
    url_t *u = url_create("http://user:pa:ss@example.net:8080/path/x?y=1");
    ASSERT_NE(u, nullptr);
    http_request_set_url(r, u, nullptr);
    // Written as POST in the request line.
    r->nmethod = 2;
    r->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
    vbuf_append(&r->data, "a=1");
    http_genauth_basic(r, nullptr, u);
    cookiejar_t *jar = cookiejar_create();
    // Stored as a response stores it: under the host without the port.
    cookieparse(jar, "k=v; Path=/path", "example.net", "/");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    FaxData *holder = fd_create();
    fd_fb_create(holder, sv[0]);
    EXPECT_EQ(http_send_request(r, holder, 1, jar), 0);
    char buf[4096];
    // http_send_request has returned, so the bytes are already waiting. If it had written nothing
    // while the other end stayed open, this call would block.
    const ssize_t n = ::recv(sv[1], buf, sizeof buf, 0);
    // An error return of -1 is turned into length 0; cast to size_t it would be a huge length.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)),
              "POST /path/x?y=1 HTTP/1.1\r\nHost: example.net:8080\r\n"
              "Authorization: Basic dXNlcjpwYTpzcw==\r\n"
              "Content-Length: 3\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              "Connection: close\r\nCookie: k=\"v\"\r\n\r\na=1");
    BUFF *fb = fd_fb_get_for_close(holder);
    fd_abort(holder);
    fd_fb_release(holder, fb);
    fd_fb_release(holder, fb);
    fd_free(holder);
    close(sv[1]);
    cookiejar_free(jar);
    url_free(u);
    http_request_free(r);
}

// A message's HTTP_HEADERS become header lines only when each is one
// harmless line of its own.
TEST(HttpRequestWriting, MessageHeadersCannotSplitTheRequest) {
    // One bad line drops its whole entry: nothing of X-A: b is kept, because a line end follows
    // inside the value. Only a line end at the very end is tolerated, as in X-Good. Host and
    // Authorization are refused, being lines the request writes for itself. Accepted entries keep
    // their order and each ends in a single CRLF.
    QE *qe = qe_create();
    qe_option_add(qe, ZRP_KEY_HTTP_HEADERS, "X-Good: yes\r\n");
    qe_option_add(qe, ZRP_KEY_HTTP_HEADERS, "X-A: b\r\nContent-Length: 0\r\n\r\nGET /evil HTTP/1.1");
    qe_option_add(qe, ZRP_KEY_HTTP_HEADERS, "Host: other");
    qe_option_add(qe, ZRP_KEY_HTTP_HEADERS, "Authorization: Basic eDp5");
    qe_option_add(qe, ZRP_KEY_HTTP_HEADERS, "X-Bare: a\rb");
    qe_option_add(qe, ZRP_KEY_HTTP_HEADERS, "no colon");
    qe_option_add(qe, ZRP_KEY_HTTP_HEADERS, "X-Also: fine");
    http_request_t *r = http_request_create();
    http_request_add_qe_headers(r, qe);
    EXPECT_STREQ(vbuf_tostring(&r->request_headers), "X-Good: yes\r\nX-Also: fine\r\n");
    http_request_free(r);
    qe_free0(qe);
}

// ---- parameters -------------------------------------------------------------------------------------------

std::string dump(postdata_t *pd) {
    if (pd == nullptr) return "(none)";
    std::string out = "msgtype=" + std::to_string(pd->msgtype);
    for (int i = 0; i < pbuf_size(pd->dests); i++)
        out += " dest=" + std::string(vbuf_tostring(static_cast<vbuf_t *>(pbuf_getat(pd->dests, i))));
    auto field = [&](const char *name, const vbuf_t &v) {
        // Empty fields are left out, so the wanted strings name only what was set.
        if (vbuf_length(&v) > 0) out += std::string(" ") + name + "=" + vbuf_tostring(&v);
    };
    field("id", pd->id);
    field("source", pd->sourceaddr);
    field("user", pd->username);
    field("password", pd->password);
    field("message", pd->message);
    field("as", pd->impersonated);
    for (int i = 0; i < pbuf_size(pd->entries); i++) {
        auto *e = static_cast<pdentry_t *>(pbuf_getat(pd->entries, i));
        // An entry whose key is in the option table shows its keyword; an unknown one shows the
        // submitted name behind a question mark. Wrapping one operand in std::string makes the +
        // signs join text instead of adding pointers.
        out += std::string(" ") + (e->key != nullptr ? e->key->keyword : std::string("?") + e->keyname) + "=" +
               vbuf_tostring(&e->value);
    }
    postdata_free(pd);
    return out;
}

TEST(HttpPostdata, FormParameters) {
    const std::string long_key(65, 'K');
    // In A=b=c the second = makes b the key and c its value, and A is lost. The numeric key 8
    // fills the destinations just as DESTADDR does. Keys are decoded before they are looked up:
    // %41 is A, so MESS%41GE is MESSAGE. Without MSGTYPE the type is 0.
    const struct {
        const char *what;
        std::string text;
        std::string want;
    } cases[] = {
        {"the common fields", "USERNAME=u&PASSWORD=p&MESSAGE=hello+world%21&MSGTYPE=2",
         "msgtype=2 user=u password=p message=hello world!"},
        {"three destinations in order", "DESTADDR=1&DESTADDR=2&DESTADDR=3", "msgtype=0 dest=1 dest=2 dest=3"},
        {"a key of 65 characters drops its pair", long_key + "=v&MESSAGE=m", "msgtype=0 message=m"},
        {"a second = starts a new key", "A=b=c", "msgtype=0 ?b=c"},
        {"empty values are dropped", "MESSAGE=&ID=7", "msgtype=0 id=7"},
        {"line ends end pairs", "MESSAGE=a\r\nID=1\nDLR=1", "msgtype=0 id=1 message=a DLR=1"},
        {"a numeric key", "8=555", "msgtype=0 dest=555"},
        {"SOURCEADDR from UTF-8", "SOURCEADDR=Caf%C3%A9", "msgtype=0 source=Caf\xe9"},
        {"escaped key", "MESS%41GE=x", "msgtype=0 message=x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dump(postdata_parse(c.text.c_str())), c.want);
    }
    EXPECT_EQ(postdata_parse(nullptr), nullptr);
}

TEST(HttpPostdata, JsonParameters) {
    // Gives n values with n - 1 commas, for n of at least 1. With 9997 zeros the document has
    // 10000 values: the object, the string 7, the array and the zeros. One zero more makes 10001
    // and is refused.
    auto zeros = [](int n) {
        std::string s = "0";
        for (int i = 1; i < n; i++) s += ",0";
        return s;
    };
    // The outer object is a level itself, so 63 arrays inside it reach the limit of 64 and 64
    // arrays pass it. Values of an unusable type are skipped without spoiling the rest: id is
    // null, and the later ID still counts. The message stays in UTF-8, while other texts become
    // ISO-8859-1. In the UDH each character is one octet, written as two hexadecimal digits.
    const struct {
        const char *what;
        std::string text;
        std::string want;
    } cases[] = {
        {"names in any case", "{\"username\":\"u\",\"Password\":\"p\",\"message\":\"h\xc3\xa9\"}",
         "msgtype=0 user=u password=p message=h\xc3\xa9"},
        {"an integer destination", "{\"destaddr\": 4912345}", "msgtype=0 dest=4912345"},
        {"booleans, reals, null, arrays are skipped", "{\"dlr\":true,\"vp\":1.5,\"id\":null,\"destaddr\":[1],\"ID\":\"9\"}",
         "msgtype=0 id=9"},
        {"other texts go to ISO-8859-1", "{\"sourceaddr\":\"Caf\xc3\xa9\",\"subject\":\"\xc3\xa9\"}",
         "msgtype=0 source=Caf\xe9 SUBJECT=\xe9"},
        {"UDH octets in hexadecimal", "{\"udh\":\"\\u0005\\u0000\\u0003\\u00ff\"}", "msgtype=0 UDH=050003FF"},
        {"an array is no parameter set", "[1,2]", "(none)"},
        {"not JSON", "USERNAME=u", "(none)"},
        // Bounded before the parse: 64 levels at most, 10000 values.
        {"a member nested 63 levels inside", "{\"id\":\"7\",\"x\":" + std::string(63, '[') + std::string(63, ']') + "}",
         "msgtype=0 id=7"},
        {"one level deeper", "{\"id\":\"7\",\"x\":" + std::string(64, '[') + std::string(64, ']') + "}", "(none)"},
        {"10000 values", "{\"id\":\"7\",\"x\":[" + zeros(9997) + "]}", "msgtype=0 id=7"},
        {"one more", "{\"id\":\"7\",\"x\":[" + zeros(9998) + "]}", "(none)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dump(postdata_parse_json(c.text.data(), static_cast<int>(c.text.size()))), c.want);
    }
}

TEST(HttpPostdata, WhereParametersComeFrom) {
    // With nmethod 1 the parameters are the text after the question mark. With 2 a body wins, and
    // the URL is used only when the body is empty. With 3 there are none, even if the URL has a
    // query.
    const struct {
        int nmethod;
        const char *url, *body;
        const char *want;
    } cases[] = {
        {1, "/bin/send?a=1", "", "a=1"},  {1, "/bin/send", "", nullptr},  {2, "/bin/send?a=1", "b=2", "b=2"},
        {2, "/bin/send?a=1", "", "a=1"},  {3, "/bin/send?a=1", "", nullptr},
    };
    for (const auto &c : cases) {
        http_request_t *r = http_request_create();
        r->nmethod = c.nmethod;
        vbuf_append(&r->url, c.url);
        vbuf_append(&r->data, c.body);
        int len = -1;
        const char *data = http_request_get_data(r, &len, nullptr);
        // The null case is handled apart, because a std::string must not be built from a null
        // pointer.
        if (c.want == nullptr) {
            EXPECT_EQ(data, nullptr);
        } else {
            // Compared before the request is freed, so it does not matter whether data points into
            // the request.
            EXPECT_EQ(std::string(data, static_cast<size_t>(len)), c.want);
        }
        http_request_free(r);
    }
}

// ---- secrets ------------------------------------------------------------------------------------------------

TEST(HttpLogMasking, PasswordsNeverReachALogLine) {
    // The mask is three stars whatever the length of the secret. A key is recognised in any case
    // and in its escaped form, %57 being W, and is itself left as it was written. In JSON an
    // escaped quote does not end the value, so both halves of the split MARK are covered. Text
    // without a password passes unchanged.
    const struct {
        std::string text, want;
    } cases[] = {
        {"/bin/send?USERNAME=u&PASSWORD=MARK&MESSAGE=m", "/bin/send?USERNAME=u&PASSWORD=***&MESSAGE=m"},
        {"password=MARK&newpassword=MARK2&x=1", "password=***&newpassword=***&x=1"},
        {"PASS%57ORD=MARK", "PASS%57ORD=***"},
        {"{\"username\":\"u\", \"Password\" : \"MA\\\"RK\", \"n\":1}", "{\"username\":\"u\", \"Password\" : \"***\", \"n\":1}"},
        {"{\"newpassword\":\"MARK\"}", "{\"newpassword\":\"***\"}"},
        {"/admin/info", "/admin/info"},
    };
    for (const auto &c : cases) {
        vbuf_t v;
        // http_append_masked adds to what the buffer already holds, so it must be initialised
        // first.
        vbuf_init0(&v);
        http_append_masked(&v, c.text.data(), static_cast<int>(c.text.size()));
        EXPECT_EQ(std::string(vbuf_tostring(&v)), c.want);
        vbuf_freeptr(&v);
    }
}

}  // namespace
