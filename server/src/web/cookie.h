// The cookie jar of HTTP sessions (RFC 2109 / RFC 2965 cookies: versions,
// quoted values, "$"-prefixed attributes, domain matching without extra
// dots).
//
// Holders: the sending thread of an outgoing HTTP connector, a loadable
// driver's session with the default transport, the MMS client, and one
// request on the server side (its Cookie header, returned as Set-Cookie).
// cookieparse reads one Cookie, Set-Cookie or Set-Cookie2 value into a jar;
// cookie_appendformatted writes the Cookie lines of a request,
// cookie_appendformattedreply the Set-Cookie lines of a reply.
//
// Beyond the plain state machine: several cookies in one Cookie value
// ("a=b; c=d", the form every browser sends) are read as several cookies;
// an Expires attribute (a date with blanks and a comma) sets the expiry
// unless Max-Age gives one; a flag attribute (Secure, Discard) at the very
// end of the value keeps its cookie.
//
// Thread-safety: a jar belongs to one thread at a time and has no lock.
// Failure: a malformed value never fails the exchange: the parse stops, the
// cookie in progress is dropped (logged at DEBUG), the ones completed
// before stay.
#pragma once

#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct http_request_t http_request_t;

// Bits of cookie_t.flags.
#define COOKIE_FLAG_DISCARD 0x1
#define COOKIE_FLAG_SECURE 0x2
#define COOKIE_FLAG_DOMAIN 0x4   // the Domain was given explicitly
#define COOKIE_FLAG_EXPIRES 0x8  // vp was given (Max-Age or Expires)

typedef struct cookie_t {
    int version;
    int flags;
    time_t vp;     // absolute expiry; 0 never expires
    char *name;    // owned
    char *value;   // owned
    char *domain;  // owned
    char *path;    // owned
} cookie_t;

typedef struct cookiejar_t {
    pbuf_t *cookies;  // of cookie_t, owned
} cookiejar_t;

typedef enum cookie_parse_state_t {
    BEFORE_NAME = 0,
    READ_NAME = 1,
    AFTER_NAME = 2,
    WAIT4VALUE = 3,
    READ_VALUE = 4,
    READ_QUOTEDVALUE = 5,
    WAIT4ATTRIB = 6,
    WAIT4SEMI = 7,
    READ_ATTRIBNAME = 8,
} cookie_parse_state_t;

typedef enum cookie_field_t {
    COOKIE_INVALID = 0,
    COOKIE_NAME = 1,
    COOKIE_VALUE = 2,
    COOKIE_DOMAIN = 3,
    COOKIE_PATH = 4,
    COOKIE_TTL = 5,
    COOKIE_VERSION = 6,
    COOKIE_EXPIRES = 7,
} cookie_field_t;

// State of one formatting pass.
typedef struct cookiearg_t {
    int out;        // 1 for a request, 0 for a reply
    vbuf_t *vbuf0;  // cookies of version 0
    vbuf_t *vbuf;   // cookies of any other version
    const char *host;
    const char *url;
} cookiearg_t;

cookiejar_t *cookiejar_create(void);
void cookiejar_free(cookiejar_t *jar);
void cookie_free(void *cookie);
// Parses one header value sent by `host` for the request target `path`.
// Always 0.
int cookieparse(cookiejar_t *jar, const char *value, const char *host, const char *path);
// Stores a parsed cookie (the jar takes it): without name or value it is
// dropped; the domain defaults to host, the path to `path` cut after its
// last "/"; a cookie of the same domain, path and name takes the new value
// (and expiry, when the new one has one) and the new one is freed.
void cookiejar_add(cookiejar_t *jar, cookie_t *cookie, const char *host, const char *path);
// Removes every cookie whose expiry has come.
void cookiejar_expire(cookiejar_t *jar);
cookie_t *cookiejar_find(cookiejar_t *jar, const char *host, const char *path, const char *name);
void cookiejar_remove(cookiejar_t *jar, cookie_t *cookie);
int cookie_domain_match(const char *domain, const char *host);
int cookie_domainok(const char *domain, const char *host);
// The Cookie lines of a request to `host` for target `url`.
void cookie_appendformatted2(cookiejar_t *jar, const char *host, const char *url, vbuf_t *v);
// The Set-Cookie lines of a reply (host without port).
void cookie_appendformattedreply2(cookiejar_t *jar, const char *host, const char *url, vbuf_t *v);
// The same with host and target taken from the request (its Host and url);
// the reply form writes nothing when the request had no Host.
void cookie_appendformatted(cookiejar_t *jar, http_request_t *request, vbuf_t *v);
void cookie_appendformattedreply(cookiejar_t *jar, http_request_t *request, vbuf_t *v);

#ifdef __cplusplus
}
#endif
