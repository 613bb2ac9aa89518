// The HTTP message layer: the one place where HTTP/1.0 and HTTP/1.1
// messages are read and written, on both sides, over the buffered
// connection streams of base/io (plain TCP or TLS).  No HTTP library is
// used.
//
// Server side: http_read_requestline, http_read_headers and http_readbody
// read one request within fixed time limits; http_send_response writes the
// reply (status line, standard headers, cookies, extra headers, a counted
// or chunked body); http_authorize logs the caller in against the
// gateway's users; http_request_get_data, postdata_parse and
// postdata_parse_json give the submitted parameters.  Client side:
// http_send_request writes a request, http_read_reqresponse reads the
// response.  http_pdudump and http_logpdu_response write the PDU log lines.
//
// Framing follows RFC 9112 on both sides.  A request is refused with 400
// and its connection closed (forceclose) when its framing cannot be trusted:
// Transfer-Encoding together with Content-Length, Transfer-Encoding on
// HTTP/1.0, a Content-Length that is not a plain decimal number or that
// disagrees with another, a bad chunk size, a folded or malformed header
// line, two Host lines, a request line or header block over the limits, a
// body that does not arrive in full; a transfer coding other than chunked
// gets 501, a body over the configured cap 413.  A body is never allocated
// before it arrives: the buffer grows with the bytes read.  Request bodies
// are framed for every method (a GET with a body has it read, so it cannot
// be taken for the next request).  Responses on the client side are read
// with caps on lines, chunk sizes and the body; an HTTP/1.0 body without
// a length runs to the close of the connection.
//
// Secrets: no password, Authorization value or its base64 form is written
// to any log line; PASSWORD and NEWPASSWORD values of queries, forms and
// JSON bodies are masked in PDU and debug lines.
//
// Thread-safety: every operation runs on the thread that serves the
// session; a request or response belongs to that thread.  The limits are
// set once at start-up (http_set_limits) before threads serve requests.
//
// Ownership: whoever creates an http_request_t, http_response_t or
// postdata_t frees it with http_request_free, http_response_destroy or
// postdata_free, which release everything owned; a response never owns
// the jar it points to.
#pragma once

#include <stdint.h>

#include "base/io.h"
#include "base/pbuf.h"
#include "base/url.h"
#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/qe.h"
#include "model/zrpoption.h"
#include "web/cookie.h"
#include "web/rfc822.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum http_contenttype_t {
    HTTP_CONTENTTYPE_NONE = -1,
    HTTP_CONTENTTYPE_HTML = 0,
    HTTP_CONTENTTYPE_TEXT = 1,
    HTTP_CONTENTTYPE_MM1 = 2,
    HTTP_CONTENTTYPE_MM1_DELIVERY = 3,
    HTTP_CONTENTTYPE_EAIF = 4,
    HTTP_CONTENTTYPE_MM7 = 5,
    HTTP_CONTENTTYPE_PAP = 6,
    HTTP_CONTENTTYPE_FORMURLENCODED = 7,
    HTTP_CONTENTTYPE_SOAP = 8,
    HTTP_CONTENTTYPE_JSON = 9,
    HTTP_CONTENTTYPE_XML = 10,
    HTTP_CONTENTTYPE_MM1_MESSAGE = 11,
} http_contenttype_t;

typedef enum http_status_t {
    HTTP_STATUS_100_CONTINUE = 100,
    HTTP_STATUS_200_OK = 200,
    HTTP_STATUS_202_ACCEPTED = 202,
    HTTP_STATUS_204_NOCONTENT = 204,
    HTTP_STATUS_400_BADREQUEST = 400,
    HTTP_STATUS_401_UNAUTHORIZED = 401,
    HTTP_STATUS_402_PAYMENTREQUIRED = 402,
    HTTP_STATUS_403_FORBIDDEN = 403,
    HTTP_STATUS_404_NOTFOUND = 404,
    HTTP_STATUS_406_NOTACCEPTABLE = 406,
    HTTP_STATUS_413_PAYLOADTOOLARGE = 413,
    HTTP_STATUS_500_INTERNALSERVERERROR = 500,
    HTTP_STATUS_501_NOTIMPLEMENTED = 501,
    HTTP_STATUS_503_SERVERBUSY = 503,
} http_status_t;

// Limits of what a peer may send.  Defaults: request line 4094 bytes, one
// header line 8192, a header block 65536 bytes and 100 lines, a request
// body 10 MB, a response body 10 MB.
typedef struct http_limits_t {
    int requestline;
    int headerline;
    int headerblock;
    int headerlines;
    int64_t requestbody;
    int64_t responsebody;
} http_limits_t;

// Sets the limits (values of 0 or less keep the default); start-up only.
void http_set_limits(const http_limits_t *limits);
const http_limits_t *http_get_limits(void);

typedef struct http_response_part_t {
    int status;   // a ZRP result code
    vbuf_t id;    // message id
    vbuf_t text;  // status text
} http_response_part_t;

struct http_request_t {
    int charset;              // of the body; -1 unknown
    int contentlength;        // announced, then the bytes read
    int forceclose;           // close the connection after this exchange
    int nmethod;              // 0 other, 1 GET, 2 POST, 3 HEAD
    int protocol;             // 10 HTTP/1.0, 11 HTTP/1.1; 0 another version
    http_contenttype_t request_contenttype;
    http_contenttype_t response_contenttype;
    http_status_t status;
    int transferencoding;     // 1 chunked
    int willkeepalive;        // a reply went out without "Connection: close"
    int wwwprompt;            // a 401 reply asks for Basic credentials
    char *authpassword;       // from Authorization: Basic
    char *authusername;
    char *method;             // the token when neither GET, POST nor HEAD
    char *remote_host;        // X-Forwarded-For
    char *remote_port;        // X-Forwarded-SourcePort
    char *soapaction;
    char *statusline;         // explicit reason text, or null
    pbuf_t *headers;          // rfc822_headerfield_t, as read
    pbuf_t *response_parts;   // http_response_part_t, freed by the list's policy
    vbuf_t *auth;             // ready Authorization line of an outgoing request
    vbuf_t data;              // the body
    vbuf_t request_headers;   // extra header lines (server side: extra reply headers)
    vbuf_t host;
    vbuf_t statustext;        // the reply body (server side)
    vbuf_t url;               // the request target
    connectorchild_t *cc;
    connectorthread_t *ct;
    cookiejar_t *jar;         // owned, made on demand
    char *username;           // the user the request acts for
    int expect_continue;      // "Expect: 100-continue" came with a body
};

typedef struct http_response_t {
    int forceclose;
    int protocol;      // 10 until the status line says HTTP/1.1
    int status;        // HTTP status; -1 no status line; negative read result
    int encoding;      // 1 chunked
    vbuf_t data;       // the body
    pbuf_t *headers;
    cookiejar_t *jar;  // the caller's, not owned
    vbuf_t id, hlrstatus, imsi, mcc, mnc, msc;
} http_response_t;

typedef struct pdentry_t {
    const zrp_kwh_t *key;  // or null
    char *keyname;         // the name as given when no keyword matched
    vbuf_t value;
} pdentry_t;

typedef struct postdata_t {
    zrp_msgtype_t msgtype;
    pbuf_t *dests;    // vbuf_t*, every DESTADDR in order
    pbuf_t *entries;  // pdentry_t*, every other parameter in order
    vbuf_t id, sourceaddr, username, password, message, impersonated;
} postdata_t;

// ---- requests and responses ----------------------------------------------------

http_request_t *http_request_create(void);
void http_request_free(http_request_t *request);
// Host and target from the URL (or, without one, from the connector's).
void http_request_set_url(http_request_t *request, url_t *url, connector_t *c);
void http_request_set_auth(http_request_t *request, connector_t *c, url_t *url);
void http_genauth_basic(http_request_t *request, connector_t *c, url_t *url);
void http_addauth_basic(vbuf_t *v, const char *user, const char *password);
// Every HTTP_HEADERS option of the entry as an extra header line.  A value
// holding CR, LF or NUL, one that is not "name: value" with a token name,
// or one that names a framing or credential header (Host, Content-Length,
// Transfer-Encoding, Connection, Authorization) is dropped with a warning.
void http_request_add_qe_headers(http_request_t *request, QE *qe);
http_response_t *http_response_create(void);
void http_response_destroy(http_response_t *response);

// ---- server side ---------------------------------------------------------------

// Reads the request line.  Null when no request came: *timedout set when
// nothing arrived within the second (the caller checks idleness and tries
// again); clear when the session is to end (closed, idle limit, empty
// line, or a line refused with 400 here).
http_request_t *http_read_requestline(connectorchild_t *cc, int *timedout);
// Reads and applies the header block and checks the request: 0, or -1
// after an error reply was sent (the session then ends).
int http_read_headers(http_request_t *request, const deadline_t *deadline);
// Reads the framed body: 0, or -1 after an error reply (cut or refused
// body; the session then ends).
int http_readbody(http_request_t *request, const deadline_t *deadline, FaxData *fd);
// Writes the reply on the request's session: the body's byte count, or -1
// (the caller closes the session).
int http_send_response(http_request_t *request);
int http_send_response_fb(http_request_t *request, FaxData *fd);
// Appends the status line and header block (what http_basic_header_fb
// writes) to v; *chunked tells how the body is to be framed.
void http_basic_header(http_request_t *request, vbuf_t *v, int *chunked);
int http_basic_header_fb(http_request_t *request, FaxData *fd);
int http_err_badrequest(http_request_t *request, const char *message);
int http_err_notimplemented(http_request_t *request);
// The Content-Type line of a type; *chunkable (may be null) tells whether
// a reply of that type may be chunked.
void http_add_contenttype(vbuf_t *v, http_contenttype_t type, int *chunkable);
void http_append_statusline(vbuf_t *v, http_request_t *request);
void http_request_append_method(vbuf_t *v, http_request_t *request);
// Logs the session in (or checks the login it carries): 0, or a ZRP result
// code with the reply status set to 401 (402 for 16).  user_out (may be
// null) receives a heap copy of the user acted for.
int http_authorize(connectorchild_t *cc, http_request_t *request, const char *user, const char *password,
                   const char *impersonated, char **user_out, const char *credit_column);
// The submitted parameter text (not owned) and its length; *type the body
// type for a POST with a body.  Null when there is none.
const char *http_request_get_data(http_request_t *request, int *len, http_contenttype_t *type);

// ---- parameters -------------------------------------------------------------------

postdata_t *postdata_create(void);
void postdata_free(postdata_t *pd);
postdata_t *postdata_parse(const char *text);
// The members of a JSON object; null when the text is no JSON object or
// lies beyond the bounds of base/jsonbound.h (checked before the parse).
postdata_t *postdata_parse_json(const char *text, int len);
void postdata_add(postdata_t *pd, const char *key, const char *value);
void postdata_add_sourceaddr(postdata_t *pd, const char *value);

// ---- client side -------------------------------------------------------------------

// 0 all written, -1 short or no connection, -2 no stream.
int http_send_request(http_request_t *request, FaxData *fd, int close, cookiejar_t *jar);
// Always a new response (see http_response_t.status).
http_response_t *http_read_reqresponse(connectorchild_t *cc, FaxData *fd, const deadline_t *deadline,
                                       cookiejar_t *jar);
http_response_t *http_read_reqresponse_cc(connectorchild_t *cc, FaxData *fd, const deadline_t *deadline,
                                          cookiejar_t *jar);

// ---- logs ----------------------------------------------------------------------------

void http_pdudump(connectorchild_t *cc, http_request_t *request, int incoming, int reply);
void http_logpdu_response(connectorchild_t *cc, http_response_t *response);
// Appends text with the values of PASSWORD and NEWPASSWORD parameters
// (query or form pairs, JSON members) replaced by "***".
void http_append_masked(vbuf_t *v, const char *text, int len);


#ifdef __cplusplus
}
#endif
