// Addresses of remote endpoints with failover alternatives and a circuit
// breaker.
//
// url_create parses an address text (optional scheme, optional
// "user:password@", host or "[IPv6]", optional ":port", optional path) into
// a url_t.  "http://", "https://" and "mysql://" set their default port (and
// TLS for https); any other "name://" is dropped without one.  One text may name several alternatives:
// "|" followed by full addresses separated by "|", with an optional last
// element "RR" for round robin.  url_perform runs an operation on the
// record, or on its alternatives in turn until one succeeds; with round
// robin each call starts after the alternative that last worked.
//
// Circuit breaker.  Every record (every alternative) pauses after a failed
// operation for a time that doubles with each further failure (20, 40, 80,
// 160, then 300 seconds) and halves with each success down to 10 or less;
// a paused record is skipped until its pause has ended.  A failure is
// reported once through the periodic-warning store, with any password of
// the address masked.
//
// User information.  The user name and password are split off at the last
// "@" before the host (before any "?" or "#"), so a password may hold "@",
// ":" or "/"; the password is never written to the log.
//
// Thread-safety: any thread may use a record.  The record's lock guards
// the breaker fields and is not held while the operation runs, so several
// threads may probe an endpoint at once when its pause ends.
// `next_alternative` is read and written atomically.  Parsing and freeing
// are done by the record's owner only.
//
// Failure: url_create gives null for a null or malformed text; url_perform
// gives null when the operation failed everywhere or was not attempted.
#pragma once

#include <pthread.h>
#include <time.h>

#include "base/pbuf.h"
#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum url_circuit_state_t {
    URL_CIRCUIT_CLOSED = 0, // usable
    URL_CIRCUIT_OPEN = 1,   // paused after a failure
} url_circuit_state_t;

// Bit of url_t.flags: round robin between alternatives.
#define URL_FLAG_RR 0x1

// Pause of a new record and the longest pause, in seconds.
#define URL_BLOCKED_INITIAL 10
#define URL_BLOCKED_MAX 300

typedef struct url_t {
    url_circuit_state_t circuit_state;
    int ssl;               // 1 for "https://"
    vbuf_t url;            // address text after the scheme (user info included); a list's whole text
    vbuf_t host;           // host (for a list: the first alternative's)
    vbuf_t port;           // explicit or the scheme's default ("80", "443", "3306"), or empty
    vbuf_t path;           // from the first "/" on; "/" when none
    vbuf_t username;       // or empty
    vbuf_t password;       // or empty
    int flags;             // URL_FLAG_RR
    int next_alternative;  // index of the alternative tried first (atomic)
    pbuf_t *alternatives;  // owned url_t records, or null
    pthread_mutex_t lock;  // guards circuit_state, blocked_for, blocked_until
    int blocked_for;       // current pause in seconds
    time_t blocked_until;  // end of the current pause (xtime_getsecs clock)
} url_t;

// Operation run by url_perform: 0 success, non-zero failure.
typedef int (*url_func_t)(url_t *u, void *arg);

// Parsed record (caller frees with url_free), or null for a null text or a
// rejected address.
url_t *url_create(const char *text);
// Frees the record with its alternatives; null is ignored.
void url_free(url_t *u);
// A new record of the same address (an HTTP or HTTPS address, or a list as
// written); null for null or when memory runs out.
url_t *url_dup(const url_t *u);
// Runs `func` on the record or on its alternatives (see above).  Returns the
// record the operation succeeded on (the record itself or an alternative,
// owned by `u`), or null.
url_t *url_perform(url_t *u, url_func_t func, void *arg);
// Number of alternatives (0 without a list).
int url_alternatives(const url_t *u);
// Appends the record's address text with the password replaced by "***"
// (for log lines); returns the new length.
int url_append_masked(vbuf_t *v, const url_t *u);
// The same masking applied to an address text that was not parsed (a
// configuration value or line): every alternative of a "|" list, with or
// without a scheme.  len below 0 means strlen.  Logs nothing.
int url_append_masked_text(vbuf_t *v, const char *text, int len);

#ifdef __cplusplus
}
#endif
