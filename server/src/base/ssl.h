// TLS contexts and sessions over OpenSSL 3.
//
// A connector that runs its sessions over TLS owns one sslinfo_t, made once
// by ssl_init from its key file (certificate chain and private key in one
// PEM file, optionally protected by a password), an optional CA file and an
// optional minimum protocol version.  Sessions are started on an already
// connected socket by ssl_new (through fd_ssl_new of the stream module):
// as client with the server name indication, or as server waiting up to ten
// seconds for the client's hello.  The stream that holds a session frees it
// with its last release.
//
// Peer verification.  An outgoing session always verifies the server's
// certificate chain, against the CA file when one is configured and against
// the system's trust store otherwise, and checks that the certificate names
// the host connected to (DNS name or IP address).  Only an explicit
// sslinfo_set_verify(si, 0) turns that off.  An incoming session asks for
// and requires a client certificate only when a CA file is configured.
// A context that cannot be set up (unreadable chain or key, a key that does
// not match, a CA file that cannot be loaded) is null, and a session cannot
// be started without a context: TLS never silently falls back to plaintext
// at this level.
//
// Randomness comes only from the operating system's generator through
// OpenSSL; a session is refused when the generator is not seeded.
//
// Thread-safety.  One context serves all sessions of a connector from
// several threads (OpenSSL serialises its own shared state; the CA reload
// replaces the verification store under the context).  A session may be
// read by one thread while another writes: ssl_read, ssl_write and
// ssl_pending take a per-session lock, released before any wait, so the
// library never sees two calls on one session at once.
//
// Lifecycle.  The library initialisation runs once per process, on the
// first ssl_init, and is never undone.  sslinfo_free releases a context.
//
// Failure: null context or session (logged at ERROR with the library's
// error stack, or through ssl_log_error); ssl_read gives -1 (errno EAGAIN)
// when it must wait, 0 when the peer closed TLS cleanly and -2 on a
// protocol or system error (a tampered or truncated record never looks like
// a time-out).  Passwords are never logged.
#pragma once

#include <stdint.h>
#include <time.h>

#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ssl_ctx_st;
struct ssl_st;

// Protocol version numbers of the TLS standard.
#define SSL_PROTO_SSL3 0x0300
#define SSL_PROTO_TLS1 0x0301
#define SSL_PROTO_TLS1_1 0x0302
#define SSL_PROTO_TLS1_2 0x0303
#define SSL_PROTO_TLS1_3 0x0304

// Default bound of an outgoing handshake, in seconds.
#define SSL_HANDSHAKE_TIMEOUT_DEFAULT 30

// Stop callback: non-zero when the calling thread must give up.
typedef int (*ssl_stop_cb_t)(void *obj);

typedef struct sslinfo_t {
    struct ssl_ctx_st *sslctx; // the TLS context (generic method, both sides)
    int min_proto;             // minimum version for every session; 0 library default
    time_t current;            // modification time of the CA file when last loaded
    char *caname;              // full path of the CA file; null when none
    int verify;                // outgoing: 1 verify the server (default); 0 explicitly off
    int handshake_timeout;     // outgoing handshake bound in seconds
    void *priv;                // module-internal state (trust store of the CA file)
} sslinfo_t;

// New context; null on any failure (logged).  A key file or CA file name
// without a leading "/" is taken under the base directory (`zavdir`).
// Without a key file the context has no own certificate (a client).
// `min_proto` is a version number as above, 0 for the library's default.
sslinfo_t *ssl_init(const char *keyfile, const char *password, const char *cafile, int min_proto);
// Frees the CA path, the context and the record; null is ignored.
void sslinfo_free(sslinfo_t *si);
// Explicit opt-out of server verification for outgoing sessions (0), or
// back on (1).  Meant for a configured "no verification" setting only.
void sslinfo_set_verify(sslinfo_t *si, int on);
// Bound of the outgoing handshake in seconds (0 or less: the default).
void sslinfo_set_handshake_timeout(sslinfo_t *si, int secs);

// Starts a session on the connected socket `fd`.  Outgoing: client
// handshake with SNI and host-name check for `host` (may be null), bounded
// by the context's handshake time-out and the stop callback, asked after
// every second without progress.  Incoming: server handshake, up to ten
// one-second rounds waiting for the client; a client that sends nothing
// gives null without a log line.  On success `version` (may be null) holds
// "<protocol>: <cipher>".  The socket is left non-blocking in both
// directions: the stream module waits with poll outside the session's lock,
// so a blocked write can never hold up the reading thread.  Null on failure
// (errno ETIMEDOUT when the outgoing handshake ran out of time).
struct ssl_st *ssl_new(sslinfo_t *si, int fd, int outgoing, const char *host, vbuf_t *version,
                       ssl_stop_cb_t stop, void *obj);
// A server session on the connected socket `fd` whose handshake is run a
// step at a time by ssl_accept_step, for a caller that waits on many
// sockets at once (the waiting room of incoming connectors).  The socket is
// made non-blocking.  The session frees its record buffers while it has
// nothing to read or write, until ssl_keep_buffers.  Null on failure
// (logged).
struct ssl_st *ssl_accept_new(sslinfo_t *si, int fd);
// The session keeps its record buffers from now on (a session that is
// read all the time).
void ssl_keep_buffers(struct ssl_st *ssl);
// One step of the server handshake: 1 established, 0 it must wait for the
// socket (*begun, may be null: 1 once the client has sent something, 0
// while it has not), -1 failed (reported), -2 the client has gone (reset
// the connection or closed its side) before its hello was answered:
// nothing was signed or written for it, and nothing is reported.
int ssl_accept_step(struct ssl_st *ssl, int *begun);
// True when the peer of the connected socket fd has reset the connection
// or closed its side (what it sent before may still be there to read): a
// client that can no longer finish a handshake.
int ssl_peer_gone(int fd);
// "<protocol>: <cipher>" of an established session into version (may be
// null).
void ssl_describe(struct ssl_st *ssl, vbuf_t *version);
// Moves the session onto another descriptor of the same connection (a
// copy made by dup): what the session has buffered stays.  0 on failure.
int ssl_rebind(struct ssl_st *ssl, int fd);
// Frees a session (and its lock); null is ignored.  Closes nothing.
void ssl_destroy(struct ssl_st *ssl);
// Reads decrypted bytes: a count; 0 the peer closed TLS; -1 with errno
// EAGAIN when more input (or room to write) is needed; -2 on a TLS protocol
// or system error (reported through ssl_log_error).
int ssl_read(struct ssl_st *ssl, void *buf, int size);
// Writes; returns the count written, -1 with errno EAGAIN when the socket
// has no room (retry after it is writable), or -2 on an error (reported).
int ssl_write(struct ssl_st *ssl, const void *buf, int size);
// Decrypted bytes waiting to be read.
int ssl_pending(struct ssl_st *ssl);
// True when the session holds input that can be read without waiting for
// the socket (decrypted bytes or a buffered record).
int ssl_has_pending(struct ssl_st *ssl);
// 1 with the SHA-1 fingerprint of the peer's certificate in `v` as 40
// upper-case hex digits; 0 when the peer sent no certificate.
int ssl_get_peer_cert(struct ssl_st *ssl, vbuf_t *v);
// 64 random bits from the library's generator (the C library's random()
// when that fails).  Weak: the log tools link random() (tools/ssl2.cc).
uint64_t ssl_random(void);
// Exactly "SSL3" 0x0300, "TLS"/"TLS1" 0x0301, "TLS1_1" 0x0302, "TLS1_2"
// 0x0303, "TLS1_3" 0x0304; anything else (also null) 0.
int ssl_version_by_name(const char *name);
// Logs and removes every queued library error at ERROR as "<caller>: <text>".
void ssl_log_error_stack(const char *caller);
// Reports a failed session call (`ret` is the call's result).
void ssl_log_error(const char *caller, struct ssl_st *ssl, int ret);
// Reloads the CA file when it changed since it was last loaded.  0 when
// nothing needed doing or the reload worked, -1 on failure (the previous
// certificates stay in use).
int ssl_reload_cafile(sslinfo_t *si);

#ifdef __cplusplus
}
#endif
