/*
 * Wraps OpenSSL sessions over sockets the caller already has open: it builds a context with
 * certificate and trust store, shakes hands as client or server, then reads, writes and describes
 * the session. ssl_init makes the sslinfo_t from which session_for prepares each session, either
 * for ssl_new, which completes the handshake itself, or for ssl_accept_new, whose caller drives it
 * with ssl_accept_step. Handshake steps, reads and writes go through locked_call, which holds a
 * per-session mutex and turns the outcome into a kind and an errno. The trust store has a mutex of
 * its own, so a changed CA file can replace it between sessions.
 */
#include "base/ssl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "base/io.h"
#include "base/log.h"
#include "base/periodic.h"
#include "base/xtime.h"

namespace {

// Per-session state hung on the SSL object: the I/O lock that keeps one
// reader and one writer thread from calling into the session at once.
struct SessionState {
    // Not recursive: code that holds it must not create another IoLock on the same session or call
    // client_gone.
    std::mutex io;
    // The client had gone when its hello came (set and read under io).
    bool gone = false;
};

// Per-context state: the trust store built from the CA file.  Sessions take
// their own reference, so a reload can swap the store while handshakes run.
struct ContextState {
    // Guards store and also the `current' time of the sslinfo_t, which ssl_reload_cafile changes
    // together with it.
    std::mutex lock;
    X509_STORE *store = nullptr;
};

std::once_flag g_init_once;
// Stays -1 until library_init has run; state_of then finds no state and IoLock locks nothing.
int g_session_index = -1;

// OpenSSL calls this while it frees the session, so the state lives exactly as long as its SSL
// object. It may get null for a session without state, which delete accepts.
void session_state_free(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *) {
    delete static_cast<SessionState *>(ptr);
}

void library_init() {
    // Threads that arrive together wait here until the first has stored the index. A second index
    // would hide the state of sessions created under the first.
    std::call_once(g_init_once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        g_session_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, session_state_free);
    });
}

SessionState *state_of(SSL *ssl) {
    if (ssl == nullptr || g_session_index < 0) return nullptr;
    return static_cast<SessionState *>(SSL_get_ex_data(ssl, g_session_index));
}

// Holds the session's I/O lock when the session has one.
class IoLock {
public:
    explicit IoLock(SSL *ssl) : st_(state_of(ssl)) {
        if (st_ != nullptr) st_->io.lock();
    }
    ~IoLock() {
        if (st_ != nullptr) st_->io.unlock();
    }
    IoLock(const IoLock &) = delete;
    IoLock &operator=(const IoLock &) = delete;

private:
    SessionState *st_;
};

// Joins a relative name to zavdir: `/srv' and `a.pem' give `/srv/a.pem'. With zavdir unset or
// empty the name stays relative to the working directory.
std::string full_path(const char *name) {
    if (name[0] == '/' || zavdir == nullptr || zavdir[0] == '\0') return name;
    return std::string(zavdir) + "/" + name;
}

int password_cb(char *buf, int size, int, void *userdata) {
    const char *pw = static_cast<const char *>(userdata);
    if (pw == nullptr || size <= 0) return 0;
    int len = (int)strlen(pw);
    // One byte is kept for the terminator, so a buffer of 1024 takes at most 1023 characters. The
    // returned length leaves the terminator out.
    if (len > size - 1) len = size - 1;
    memcpy(buf, pw, (size_t)len);
    buf[len] = '\0';
    return len;
}

// Only logs. The verdict is passed back unchanged, so a failed check still fails the handshake.
int verify_cb(int ok, X509_STORE_CTX *ctx) {
    if (!ok) {
        int err = X509_STORE_CTX_get_error(ctx);
        int depth = X509_STORE_CTX_get_error_depth(ctx);
        X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
        char subject[256] = "";
        if (cert != nullptr) X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof(subject));
        xlog(XLOG_DEBUG2, "%s: verify error:num=%d:%s:depth=%d:%s\n", "ssl_verify_callback", err,
             X509_verify_cert_error_string(err), depth, subject);
    }
    return ok;
}

// A server answers a client hello with its own flight, signed: a client
// that has already reset its connection (a storm of replayed hellos) gets
// none.  The handshake is left suspended, without an alert to write.
int client_hello_cb(SSL *ssl, int *, void *) {
    if (ssl_peer_gone(SSL_get_fd(ssl)) == 0) return SSL_CLIENT_HELLO_SUCCESS;
    // No lock is taken, because this runs inside SSL_accept, for which locked_call already holds
    // io; locking again would deadlock. The retry result makes SSL_accept stop with a kind that is
    // neither WANT_READ nor WANT_WRITE, which ends the loop in ssl_new.
    if (SessionState *st = state_of(ssl)) st->gone = true;
    return SSL_CLIENT_HELLO_RETRY;
}

// Whether the session's client had gone when its hello came.
bool client_gone(SSL *ssl) {
    SessionState *st = state_of(ssl);
    if (st == nullptr) return false;
    // Takes io itself, so call it only after handshake_step has returned and released the lock.
    std::lock_guard<std::mutex> l(st->io);
    return st->gone;
}

// Loads a CA file into a new store; null when it cannot be read.
X509_STORE *load_store(const char *path) {
    X509_STORE *store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    if (X509_STORE_load_file(store, path) != 1) {
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

bool is_ip_literal(const char *host) {
    unsigned char buf[16];
    // Sixteen bytes hold the larger of the two forms, an IPv6 address; the parsed value itself is
    // thrown away.
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

int set_blocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    int nf = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (nf == flags) return 0;
    return fcntl(fd, F_SETFL, nf);
}

// Empties this thread's OpenSSL error queue into the log, one warning an entry. An orderly close
// returns early at debug level, and so does an end of file without a queued error. If the queue
// was empty, one line is built from the numbers instead: a read that returns -1 with kind 5 and
// errno 104 gives `ssl_read: rc=5 ret=-1 errno=104'.
void report_error(const char *caller, SSL *ssl, int ret, int kind, int err_no) {
    xlog(XLOG_DEBUG2, "%s: SSL_get_error(%d) returned %d\n", caller, ret, kind);
    if (ret == 0 && kind == SSL_ERROR_ZERO_RETURN) {
        xlog(XLOG_DEBUG2, "%s: rc == SSL_ERROR_ZERO_RETURN, nothing more to report\n", caller);
        return;
    }
    (void)ssl;
    int logged = 0;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof(buf));
        xlog(XLOG_WARNING, "%s: ret=%d rc=%d => err=%ld errno=%d errbuf=%s\n", caller, ret, kind,
             (long)e, err_no, buf);
        logged++;
    }
    if (ret == 0 && kind == SSL_ERROR_SYSCALL) {
        xlog(XLOG_DEBUG2, "%s: ignoring SSL_ERROR_SYSCALL\n", caller);
        return;
    }
    if (logged == 0) {
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, caller);
        vbuf_append(&text, ": rc=");
        vbuf_appendint(&text, kind);
        vbuf_append(&text, " ret=");
        vbuf_appendint(&text, ret);
        vbuf_append(&text, " errno=");
        vbuf_appendint(&text, err_no);
        periodic_entry(nullptr, XLOG_FAC_GENERAL | XLOG_WARNING, &text);
        vbuf_freeptr(&text);
    }
}

// Runs one OpenSSL call on the session under its I/O lock and classifies
// the result there: the error queue and errno are cleared before the call
// and read right after it, before another call on the session can change
// them.  op returns what SSL_read, SSL_write, SSL_connect or SSL_accept
// return (positive for success).
template <typename Op>
int locked_call(SSL *ssl, Op op, int *kind, int *err_no) {
    IoLock l(ssl);
    // SSL_get_error also looks at the thread's error queue. An entry left by another session would
    // turn a plain WANT_READ into SSL_ERROR_SSL and end a healthy connection.
    ERR_clear_error();
    errno = 0;
    int rc = op();
    *err_no = errno;
    *kind = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
    return rc;
}

// Runs one handshake call.
int handshake_step(SSL *ssl, bool client, int *kind, int *err_no) {
    return locked_call(
        ssl, [ssl, client] { return client ? SSL_connect(ssl) : SSL_accept(ssl); }, kind, err_no);
}

// A new session on fd with the context's settings, not yet shaken hands;
// null on failure (logged).
SSL *session_for(sslinfo_t *si, int fd, const char *fn) {
    if (si == nullptr || si->sslctx == nullptr) {
        xlog(XLOG_DEBUG, "%s: null ctx gives null ssl\n", fn);
        return nullptr;
    }
    library_init();

    // Only the operating system's generator seeds OpenSSL; without it no
    // session starts.
    if (RAND_status() != 1) {
        RAND_poll();
        if (RAND_status() != 1) {
            xlog(XLOG_ERROR, "%s: Entropy is missing...\n", fn);
            return nullptr;
        }
    }

    // The result is ignored on purpose of the flow: when the new file cannot be loaded, the
    // previous store is still in place and the session uses that.
    ssl_reload_cafile(si);

    ERR_clear_error();
    SSL *ssl = SSL_new(si->sslctx);
    if (ssl == nullptr) {
        ssl_log_error_stack(fn);
        return nullptr;
    }
    auto *st = new (std::nothrow) SessionState;
    // Until SSL_set_ex_data succeeds the state belongs to this function and is deleted here.
    // Afterwards SSL_free releases it through session_state_free, so the later error paths must
    // not delete it.
    if (st == nullptr || SSL_set_ex_data(ssl, g_session_index, st) != 1) {
        delete st;
        SSL_free(ssl);
        return nullptr;
    }
    // Partial writes let SSL_write return after some records instead of insisting on the whole
    // buffer. The second mode lets a repeated write come from another address; without it OpenSSL
    // rejects a retry whose buffer has moved. The data must still be the same.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Zero leaves the context's own minimum in force.
    if (si->min_proto != 0) SSL_set_min_proto_version(ssl, si->min_proto);

    auto *cs = static_cast<ContextState *>(si->priv);
    if (cs != nullptr) {
        // The lock covers the step between reading the pointer and taking the session's reference.
        // Without it a reload could free the store in that gap.
        std::lock_guard<std::mutex> l(cs->lock);
        if (cs->store != nullptr) SSL_set1_verify_cert_store(ssl, cs->store);
    }

    // The descriptor is attached without passing ownership: SSL_free does not close it, so the
    // caller still has to, on failure as well as on success.
    const int ret = SSL_set_fd(ssl, fd);
    xlog(XLOG_DEBUG2, "%s: SSL_set_fd returned %d\n", fn, ret);
    if (ret != 1) {
        ssl_log_error(fn, ssl, ret);
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

}  // namespace

extern "C" {

// Builds the context in stages and returns null if the certificate, the key or the CA file cannot
// be used, releasing what was made so far. An empty or null keyfile gives a context without a
// certificate, which is enough for outgoing sessions.
sslinfo_t *ssl_init(const char *keyfile, const char *password, const char *cafile, int min_proto) {
    static const char *fn = "ssl_init";
    xlog(XLOG_DEBUG, "%s: enter for keyfile `%s' and min proto %d\n", fn,
         keyfile != nullptr ? keyfile : "", min_proto);
    library_init();

    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) {
        xlog(XLOG_DEBUG, "%s: SSL CTX failed\n", fn);
        ssl_log_error_stack(fn);
        return nullptr;
    }
    SSL_CTX_set_client_hello_cb(ctx, client_hello_cb, nullptr);
    if (keyfile != nullptr && keyfile[0] != '\0') {
        std::string path = full_path(keyfile);
        bool ok = false;
        // One PEM file serves for both: the certificate chain is read here and the private key
        // from the same path below.
        if (SSL_CTX_use_certificate_chain_file(ctx, path.c_str()) != 1) {
            xlog(XLOG_ERROR, "%s: Read cert failed %s\n", fn, path.c_str());
        } else {
            // Always our callback: without a password an encrypted key fails
            // to load instead of prompting on the terminal.
            SSL_CTX_set_default_passwd_cb(ctx, password_cb);
            SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char *>(password));
            if (SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM) != 1) {
                xlog(XLOG_ERROR,
                     "%s: Could not read the private key from file `%s'. Is the `RSA PRIVATE KEY' "
                     "section missing?\n",
                     fn, path.c_str());
            } else if (SSL_CTX_check_private_key(ctx) != 1) {
                xlog(XLOG_ERROR, "%s: Private key in file `%s' is invalid.\n", fn, path.c_str());
            } else {
                ok = true;
            }
            // The caller's password is not kept beyond this call.
            SSL_CTX_set_default_passwd_cb(ctx, nullptr);
            SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
        }
        if (!ok) {
            ssl_log_error_stack(fn);
            SSL_CTX_free(ctx);
            return nullptr;
        }
    }

    auto *cs = new (std::nothrow) ContextState;
    sslinfo_t *si = static_cast<sslinfo_t *>(oqa_calloc(1, sizeof(sslinfo_t)));
    if (cs == nullptr || si == nullptr) {
        delete cs;
        oqa_free(si);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // From here on the context and its state belong to si, so later failures need only
    // sslinfo_free.
    si->sslctx = ctx;
    si->priv = cs;
    si->verify = 1;
    si->handshake_timeout = SSL_HANDSHAKE_TIMEOUT_DEFAULT;

    if (cafile != nullptr && cafile[0] != '\0') {
        std::string path = full_path(cafile);
        xlog(XLOG_DEBUG2, "%s: load root bundle from `%s'\n", fn, path.c_str());
        struct stat st;
        X509_STORE *store = nullptr;
        // The file time is taken before the content is read. If the file is rewritten in between,
        // its time is newer than the recorded one and the next ssl_reload_cafile loads it again.
        if (stat(path.c_str(), &st) == 0) store = load_store(path.c_str());
        if (store == nullptr) {
            xlog(XLOG_ERROR, "%s: SSL_CTX_load_verify_locations `%s' failed\n", fn, path.c_str());
            ssl_log_error_stack(fn);
            sslinfo_free(si);
            return nullptr;
        }
        cs->store = store;
        // For incoming sessions this demands a client certificate that the CA file vouches for.
        // Outgoing sessions get their own mode in ssl_new.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_cb);
        si->current = st.st_mtime;
        // A non-null caname is also what marks si as having a file to watch; without it
        // ssl_reload_cafile returns at once.
        si->caname = xstrdup(path.c_str());
    } else {
        // No CA file: servers are checked against the system's trust store.
        SSL_CTX_set_default_verify_paths(ctx);
        ERR_clear_error();
    }
    si->min_proto = min_proto;
    return si;
}

void sslinfo_free(sslinfo_t *si) {
    if (si == nullptr) return;
    oqa_free(si->caname);
    // Context and store are reference-counted, and open sessions hold references of their own, so
    // those outlive this call. The sslinfo_t does not: no thread may still be passing it to
    // ssl_new or ssl_accept_new.
    SSL_CTX_free(si->sslctx);
    auto *cs = static_cast<ContextState *>(si->priv);
    if (cs != nullptr) {
        X509_STORE_free(cs->store);
        delete cs;
    }
    oqa_free(si);
}

// Read by ssl_new for outgoing sessions only, at the time they are opened; sessions already open
// keep their mode.
void sslinfo_set_verify(sslinfo_t *si, int on) {
    if (si != nullptr) si->verify = on ? 1 : 0;
}

void sslinfo_set_handshake_timeout(sslinfo_t *si, int secs) {
    // Applies to the client handshake in ssl_new. Zero or a negative number brings back the
    // default, so the limit cannot be switched off.
    if (si != nullptr) si->handshake_timeout = secs > 0 ? secs : SSL_HANDSHAKE_TIMEOUT_DEFAULT;
}

// Returns 0 when the store was replaced or there was nothing to do, and -1 when the changed file
// could not be loaded.
int ssl_reload_cafile(sslinfo_t *si) {
    static const char *fn = "ssl_reload_cafile";
    if (si == nullptr || si->caname == nullptr) return 0;
    auto *cs = static_cast<ContextState *>(si->priv);
    struct stat st;
    if (cs == nullptr || stat(si->caname, &st) != 0) return 0;
    {
        std::lock_guard<std::mutex> l(cs->lock);
        // Only a strictly newer file counts: with 100 recorded, 100 and 90 are skipped and 101 is
        // loaded. The lock ends with this block, so other sessions can take the old store while
        // the file is parsed.
        if (st.st_mtime <= si->current) return 0;
    }
    xlog(XLOG_DEBUG, "%s: SSL_CTX_load_verify_locations reloading `%s'\n", fn, si->caname);
    X509_STORE *store = load_store(si->caname);
    if (store == nullptr) {
        xlog(XLOG_ERROR, "%s: SSL_CTX_load_verify_locations `%s' failed\n", fn, si->caname);
        ssl_log_error_stack(fn);
        // The recorded time stays as it was, so the next new session tries the file again, with
        // the old store in use until then.
        return -1;
    }
    X509_STORE *old;
    {
        std::lock_guard<std::mutex> l(cs->lock);
        old = cs->store;
        cs->store = store;
        si->current = st.st_mtime;
    }
    X509_STORE_free(old);  // sessions that use it hold their own reference
    return 0;
}

// Opens a session on fd and returns it only after a finished handshake. On null the descriptor is
// still the caller's. From the handshake on, the socket is left non-blocking, which is what the -1
// results of ssl_read and ssl_write rely on.
struct ssl_st *ssl_new(sslinfo_t *si, int fd, int outgoing, const char *host, vbuf_t *version,
                       ssl_stop_cb_t stop, void *obj) {
    static const char *fn = "ssl_new";
    xlog(XLOG_DEBUG, "%s: enter sslinfo at %p fd %d for host `%s'\n", fn, (void *)si, fd,
         host != nullptr ? host : "");
    SSL *ssl = session_for(si, fd, fn);
    if (ssl == nullptr) return nullptr;
    int ret = 1;
    int kind = SSL_ERROR_NONE, err_no = 0;
    bool ok = true;
    if (outgoing) {
        if (si->verify) {
            // Replaces the mode inherited from the context. The chain is checked in any case, but
            // the name in the certificate is compared only when a host is given.
            SSL_set_verify(ssl, SSL_VERIFY_PEER, verify_cb);
            if (host != nullptr && host[0] != '\0' && SSL_set1_host(ssl, host) != 1) {
                xlog(XLOG_DEBUG, "%s: SSL_set1_host with host `%s' failed\n", fn, host);
                ok = false;
                // A positive value would make SSL_get_error answer SSL_ERROR_NONE in the report
                // below.
                ret = 0;
            }
        } else {
            SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
        }
        // Server name indication carries DNS names only, never addresses.
        if (ok && host != nullptr && host[0] != '\0' && !is_ip_literal(host)) {
            ret = (int)SSL_set_tlsext_host_name(ssl, host);
            if (ret != 1) {
                xlog(XLOG_DEBUG, "%s: SSL_set_tlsext_host_name with host `%s' returned %d\n", fn,
                     host, ret);
                ok = false;
            }
        }
    }
    if (!ok) {
        ssl_log_error(fn, ssl, ret);
        SSL_free(ssl);
        return nullptr;
    }

    bool established = false;
    if (outgoing) {
        // The client handshake is bounded by the handshake time-out and the
        // stop callback, asked after every second without progress.
        set_blocking(fd, false);
        // The steady clock does not jump when the system time is set, so the limit stays true.
        const auto start = std::chrono::steady_clock::now();
        const int limit = si->handshake_timeout > 0 ? si->handshake_timeout : SSL_HANDSHAKE_TIMEOUT_DEFAULT;
        bool want_write = false;
        for (;;) {
            ret = handshake_step(ssl, true, &kind, &err_no);
            if (ret == 1) {
                established = true;
                break;
            }
            if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) break;
            // Poll for what OpenSSL asked for. Waiting to read while it still has to write would
            // wait for an answer to something never sent.
            want_write = kind == SSL_ERROR_WANT_WRITE;
            bool progress = false;
            for (;;) {
                int prc = io_poll(fd, want_write ? 1 : 0, 1, 0);
                // A negative result counts as progress too: the next handshake step meets the
                // socket error and classifies it.
                if (prc != 0) {
                    progress = true;
                    break;
                }
                auto waited = std::chrono::steady_clock::now() - start;
                if ((stop != nullptr && stop(obj)) || waited >= std::chrono::seconds(limit)) break;
            }
            if (!progress) {
                // Set both when time ran out and when stop asked to end; the caller gets it as
                // errno.
                err_no = ETIMEDOUT;
                xlog(XLOG_DEBUG, "%s: handshake with `%s' on fd %d did not complete\n", fn,
                     host != nullptr ? host : "", fd);
                break;
            }
        }
        xlog(XLOG_DEBUG2, "%s: SSL_connect returned %d\n", fn, ret);
    } else {
        set_blocking(fd, false);
        const auto start = std::chrono::steady_clock::now();
        const auto limit = std::chrono::seconds(10);
        bool stepped = false, want_write = false;
        for (;;) {
            auto waited = std::chrono::steady_clock::now() - start;
            if (waited >= limit) break;
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(limit - waited);
            // Each wait is the time left, capped at one second so that stop is asked regularly.
            // After 3 s, 7000000 is cut to 1000000 and polled as 1 s; after 9.4 s, 600000 is left
            // and polled as 0 s and 600000 microseconds.
            int usecs = (int)std::min<long long>(left.count(), 1000000LL);
            int prc = io_poll(fd, want_write ? 1 : 0, usecs >= 1000000 ? 1 : 0,
                              usecs >= 1000000 ? 0 : usecs);
            if (prc != 0) {
                stepped = true;
                ret = handshake_step(ssl, false, &kind, &err_no);
                if (ret == 1) {
                    established = true;
                    break;
                }
                // A step may need to write as much as to read (a large
                // certificate chain over a small socket buffer).
                if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) break;
                want_write = kind == SSL_ERROR_WANT_WRITE;
                // A readable or writable socket goes straight to the next step. An idle poll or a
                // poll error falls through to the stop callback first.
                if (prc > 0) continue;
            }
            if (stop != nullptr && stop(obj)) break;
        }
        // A client that never sent anything leaves stepped false and is dropped without a report.
        // One that began its handshake and then ran out of time is reported below, unless it has
        // gone.
        if (!stepped || (!established && (client_gone(ssl) || (kind == SSL_ERROR_SYSCALL && ssl_peer_gone(fd))))) {
            // A client gone before its hello was answered is no failure to
            // report.
            ERR_clear_error();
            SSL_free(ssl);
            return nullptr;
        }
    }

    if (!established) {
        report_error(fn, ssl, ret, kind, err_no);
        SSL_free(ssl);
        // Set last, because logging and SSL_free may both change errno.
        errno = err_no;
        return nullptr;
    }
    ssl_describe(ssl, version);
    return ssl;
}

// Prepares an incoming session but does not start the handshake; no byte is read until the caller
// runs ssl_accept_step.
struct ssl_st *ssl_accept_new(sslinfo_t *si, int fd) {
    SSL *ssl = session_for(si, fd, "ssl_accept_new");
    if (ssl != nullptr) {
        set_blocking(fd, false);
        // Many such sessions may wait at once, most of them idle.
        SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    }
    return ssl;
}

// Returns 1 when the handshake is complete, 0 when it must be called again once the socket is
// ready, -1 on failure and -2 when the client has gone. The session is not freed in any of these
// cases; that is left to the caller.
int ssl_accept_step(struct ssl_st *ssl, int *begun) {
    if (begun != nullptr) *begun = 0;
    if (ssl == nullptr) return -1;
    int kind = SSL_ERROR_NONE, err_no = 0;
    const int ret = handshake_step(ssl, false, &kind, &err_no);
    if (ret == 1) return 1;
    // A client that reset its connection before its hello could be read
    // has gone just the same.
    if (client_gone(ssl) || (kind == SSL_ERROR_SYSCALL && ssl_peer_gone(SSL_get_fd(ssl)))) {
        ERR_clear_error();
        xlog(XLOG_DEBUG2, "%s: the client had gone before its hello was answered\n", "ssl_accept_step");
        return -2;
    }
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        if (begun != nullptr) {
            IoLock l(ssl);
            // Counts raw bytes taken from the socket, so even part of a hello sets *begun. This
            // tells a silent connection from one whose handshake is under way.
            const BIO *in = SSL_get_rbio(ssl);
            *begun = in != nullptr && BIO_number_read(const_cast<BIO *>(in)) > 0 ? 1 : 0;
        }
        return 0;
    }
    report_error("ssl_accept_step", ssl, ret, kind, err_no);
    return -1;
}

int ssl_peer_gone(int fd) {
    if (fd < 0) return 0;
    struct pollfd p = {fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    // The zero time-out makes this a look, not a wait. Unread data alone gives 0, while a reset, a
    // hang-up or a peer that has shut down its sending side gives 1, even with data still unread.
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0 ? 1 : 0;
}

// Undoes the memory-saving mode from ssl_accept_new. A busy session would otherwise free and
// allocate its buffers again and again.
void ssl_keep_buffers(struct ssl_st *ssl) {
    if (ssl != nullptr) SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
}

// Gives text such as `TLSv1.3: TLS_AES_256_GCM_SHA384'; the part from the colon on is left out
// while no cipher has been agreed.
void ssl_describe(struct ssl_st *ssl, vbuf_t *version) {
    if (ssl == nullptr || version == nullptr) return;
    vbuf_init(version);
    vbuf_append(version, SSL_get_version(ssl));
    const SSL_CIPHER *c = SSL_get_current_cipher(ssl);
    if (c != nullptr) {
        vbuf_append(version, ": ");
        vbuf_append(version, SSL_CIPHER_get_name(c));
    }
    vbuf_chop(version, '\n');
}

// Keys and record counters stay in the SSL object and only the descriptor under it changes, so the
// new one must lead to the same connection. Returns 1 on success, else 0.
int ssl_rebind(struct ssl_st *ssl, int fd) {
    if (ssl == nullptr || fd < 0) return 0;
    IoLock l(ssl);
    return SSL_set_fd(ssl, fd) == 1 ? 1 : 0;
}

// Sends no close notification and leaves the descriptor open. The session's mutex goes with it, so
// no other thread may still be in a call on this session.
void ssl_destroy(struct ssl_st *ssl) {
    if (ssl != nullptr) SSL_free(ssl);
}

// Returns the bytes read, 0 after the peer's orderly close, -1 with EAGAIN when the call should be
// repeated later, and -2 with errno set when the connection is broken or ssl is null.
int ssl_read(struct ssl_st *ssl, void *buf, int size) {
    if (ssl == nullptr) {
        errno = EBADF;
        return -2;
    }
    int kind, err_no;
    int rc = locked_call(ssl, [=] { return SSL_read(ssl, buf, size); }, &kind, &err_no);
    if (rc > 0) return rc;
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    report_error("ssl_read", ssl, rc, kind, err_no);
    if (kind == SSL_ERROR_ZERO_RETURN) return 0;
    // A record that fails to decrypt, a truncated stream or a socket error is
    // a broken connection, never a time-out to be retried.
    errno = err_no != 0 ? err_no : EPIPE;
    return -2;
}

// May write less than size, and the caller then sends the rest. After -1 with EAGAIN the same data
// must be offered again, though the buffer may have moved. -2 means the connection is broken.
int ssl_write(struct ssl_st *ssl, const void *buf, int size) {
    if (ssl == nullptr) {
        errno = EBADF;
        return -2;
    }
    // SSL_write has no defined result for zero bytes, so such a call never reaches it.
    if (size <= 0) return 0;
    int kind, err_no;
    int rc = locked_call(ssl, [=] { return SSL_write(ssl, buf, size); }, &kind, &err_no);
    if (rc > 0) return rc;
    if (kind == SSL_ERROR_WANT_WRITE || kind == SSL_ERROR_WANT_READ) {
        // WANT_READ (the peer renegotiates) is served by the reading thread;
        // pause briefly instead of spinning on a writable socket.
        if (kind == SSL_ERROR_WANT_READ) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        errno = EAGAIN;
        return -1;
    }
    report_error("ssl_write", ssl, rc, kind, err_no);
    errno = err_no != 0 ? err_no : EPIPE;
    return -2;
}

// Counts decrypted bytes that a poll on the socket cannot show: reading 40 bytes of a 100-byte
// record leaves 60 here while the socket looks idle.
int ssl_pending(struct ssl_st *ssl) {
    if (ssl == nullptr) return 0;
    IoLock l(ssl);
    return SSL_pending(ssl);
}

int ssl_has_pending(struct ssl_st *ssl) {
    if (ssl == nullptr) return 0;
    IoLock l(ssl);
    // SSL_has_pending also counts bytes not yet decrypted. They may be only part of a record, so
    // ssl_read can still answer -1 after a 1 from here.
    return SSL_pending(ssl) > 0 || SSL_has_pending(ssl);
}

int ssl_get_peer_cert(struct ssl_st *ssl, vbuf_t *v) {
    if (ssl == nullptr) return 0;
    X509 *cert;
    {
        IoLock l(ssl);
        // This variant returns a reference of its own, so the certificate can be hashed after the
        // lock is released and must be freed here.
        cert = SSL_get1_peer_certificate(ssl);
    }
    if (cert == nullptr) return 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    int ok = X509_digest(cert, EVP_sha1(), md, &n);
    X509_free(cert);
    if (ok != 1) return 0;
    // v receives the SHA-1 digest, 20 bytes, in hexadecimal. With a null v the call only tells
    // whether the peer sent a certificate.
    if (v != nullptr) {
        vbuf_init(v);
        vbuf_appendhex2(v, md, (int)n);
    }
    return 1;
}

// Weak: the log tools link the C library's random() (tools/ssl2.cc).
__attribute__((weak)) uint64_t ssl_random(void) {
    uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&r), sizeof(r)) == 1) return r;
    return ((uint64_t)(uint32_t)random() << 32) ^ (uint64_t)(uint32_t)random();
}

// The match is exact, including case. Null and unknown names give 0, which session_for takes as no
// minimum of its own; `TLS' means the same as `TLS1'.
int ssl_version_by_name(const char *name) {
    if (name == nullptr) return 0;
    static const struct {
        const char *name;
        int version;
    } names[] = {
        {"SSL3", SSL_PROTO_SSL3},     {"TLS", SSL_PROTO_TLS1},      {"TLS1", SSL_PROTO_TLS1},
        {"TLS1_1", SSL_PROTO_TLS1_1}, {"TLS1_2", SSL_PROTO_TLS1_2}, {"TLS1_3", SSL_PROTO_TLS1_3},
    };
    for (const auto &n : names)
        if (strcmp(name, n.name) == 0) return n.version;
    return 0;
}

void ssl_log_error_stack(const char *caller) {
    unsigned long e;
    // Reading an entry also removes it, oldest first, so nothing is left to distort a later
    // SSL_get_error on this thread.
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof(buf));
        xlog(XLOG_ERROR, "%s: %s\n", caller != nullptr ? caller : "", buf);
    }
}

void ssl_log_error(const char *caller, struct ssl_st *ssl, int ret) {
    // Saved first, since the calls below may overwrite errno.
    int err_no = errno;
    int kind = ssl != nullptr ? SSL_get_error(ssl, ret) : SSL_ERROR_SSL;
    report_error(caller != nullptr ? caller : "", ssl, ret, kind, err_no);
}

}  // extern "C"
