#include "base/io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/oqathread.h"

namespace {

std::atomic<int> g_write_timeout_tenths{300};

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sockets get MSG_NOSIGNAL so that a peer that went away gives EPIPE
// instead of killing a test or tool program that does not block SIGPIPE.
// MSG_DONTWAIT: a socket whose reader waits in a blocking receive is itself
// blocking, and a write must still never wait for a slow peer.
ssize_t raw_write(int fd, const void *p, size_t len) {
    ssize_t rc = send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (rc < 0 && errno == ENOTSOCK) rc = write(fd, p, len);
    return rc;
}

// O_NONBLOCK without closing on failure: the descriptor belongs to the
// holder and only its last release may close it.
int set_nonblocking_keep(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        xlog(XLOG_WARNING, "%s: fcntl(GETFL) failed, errno=%d\n", "xbreadt", errno);
        return -1;
    }
    if (flags & O_NONBLOCK) return 0;
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        xlog(XLOG_WARNING, "%s: fcntl(SETFL) failed, errno=%d\n", "xbreadt", errno);
        return -1;
    }
    return 0;
}

bool deadline_passed(const deadline_t *d) { return d != nullptr && deadline_remains(d, nullptr) < 0; }

int held(const BUFF *fb) { return fb->n - fb->rinx; }

// Bytes put back beside the buffer and not read yet.
int held_ahead(const BUFF *fb) { return fb->ahead != nullptr ? fb->ahead_n - fb->ahead_inx : 0; }

void free_ahead(BUFF *fb) {
    oqa_free(fb->ahead);
    fb->ahead = nullptr;
    fb->ahead_n = fb->ahead_inx = 0;
}

void consume(BUFF *fb, int k) {
    fb->rinx += k;
    if (fb->rinx >= fb->n) fb->rinx = fb->n = 0;
}

// One read into the buffer; the caller holds the stream's lock.
int fb_read_locked(BUFF *fb, int size, int *cont, int *timedout) {
    if (cont) *cont = 0;
    if (timedout) *timedout = 0;
    if (fb->rinx == fb->n) fb->rinx = fb->n = 0;
    int room = FB_BUFSIZE - fb->n;
    int sz = std::min(size, room);
    if (sz <= 0) {
        errno = ENOBUFS;
        return -1;
    }
    int rc;
    if (held_ahead(fb) > 0) {
        // What was put back beside the buffer comes before the connection.
        rc = std::min(sz, held_ahead(fb));
        memcpy(fb->rbuf + fb->n, fb->ahead + fb->ahead_inx, static_cast<size_t>(rc));
        fb->ahead_inx += rc;
        if (held_ahead(fb) == 0) free_ahead(fb);
    } else if (fb->ssl != nullptr) {
        rc = ssl_read(fb->ssl, fb->rbuf + fb->n, sz);
    } else if (fb->recvwait == 1) {
        // The socket blocks (see recv_wait_locked); this read must not.
        rc = (int)recv(fb->fd, fb->rbuf + fb->n, (size_t)sz, MSG_DONTWAIT);
    } else if (fb->fd >= 0) {
        rc = (int)read(fb->fd, fb->rbuf + fb->n, (size_t)sz);
    } else {
        errno = EBADF;
        return -2;
    }
    if (rc == -1 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (cont) *cont = 1;
        return -1;
    }
    fb->lastread = rc > 0 ? rc : 0;
    if (rc > 0) fb->n += rc;
    // 0 is a closed peer, whatever errno says: a stale EINPROGRESS or EAGAIN
    // left by an earlier call must not turn a closed connection into a
    // time-out.
    return rc;
}

// Waits until the stream can be read.  With `locked` the caller holds the
// stream's lock, which is released for the wait.
int iopoll_impl(BUFF *fb, const deadline_t *deadline, bool locked) {
    if (fb == nullptr) return -2;
    if (deadline == nullptr) return 0;
    if (held_ahead(fb) > 0 || (fb->ssl != nullptr && ssl_has_pending(fb->ssl))) return 0;
    for (;;) {
        struct timeval rem;
        if (deadline_remains(deadline, &rem) < 0) {
            errno = EINTR;
            return -1;
        }
        int secs = 0, usecs = 0;
        if (rem.tv_usec > 0)
            usecs = (int)rem.tv_usec;
        else
            secs = (int)rem.tv_sec;
        int fd = fb->fd;
        if (locked) pthread_mutex_unlock(&fb->lock);
        int rc = io_poll(fd, 0, secs, usecs);
        if (locked) pthread_mutex_lock(&fb->lock);
        if (rc < 0) return rc;
        if (rc == 1) return 0;
    }
}

// The longest a reader blocks in one receive: the socket's receive time-out.
constexpr int kRecvWaitMs = 500;

// Waits for input on a plain socket and takes it in the same call: a
// receive that blocks replaces the poll and the read behind it.  It is used
// only while the deadline leaves at least kRecvWaitMs, so that the
// receive's time-out never runs past the deadline; the rest of a wait is the
// poll's.  The caller holds the stream's lock, which is released for the
// wait; only the stream's reader fills its buffer.  Returns the bytes taken,
// 0 when the wait is left to the poll, -2 when the peer closed.
int recv_wait_locked(BUFF *fb, int limit, const deadline_t *deadline) {
    if (deadline == nullptr || fb->ssl != nullptr || fb->fd < 0 || fb->recvwait < 0 || held_ahead(fb) > 0) return 0;
    if (fb->recvwait == 0) {
        // Once per stream: the receive time-out, and a blocking descriptor.
        // Every other read and write on it passes MSG_DONTWAIT.  Anything
        // but a socket refuses the time-out and keeps the poll.
        const struct timeval tv = {0, kRecvWaitMs * 1000};
        int flags = -1;
        if (setsockopt(fb->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
            (flags = fcntl(fb->fd, F_GETFL, 0)) < 0 ||
            ((flags & O_NONBLOCK) != 0 && fcntl(fb->fd, F_SETFL, flags & ~O_NONBLOCK) < 0)) {
            fb->recvwait = -1;
            return 0;
        }
        fb->recvwait = 1;
        fb->nonblocking = 1;  // and it is not made non-blocking again
    }
    struct timeval rem;
    if (deadline_remains(deadline, &rem) < 0 || rem.tv_sec * 1000 + rem.tv_usec / 1000 < kRecvWaitMs) return 0;
    if (fb->rinx == fb->n) fb->rinx = fb->n = 0;
    const int room = std::min(limit, FB_BUFSIZE - fb->n);
    if (room <= 0) return 0;
    const int fd = fb->fd;
    char *to = fb->rbuf + fb->n;
    pthread_mutex_unlock(&fb->lock);
    const ssize_t r = recv(fd, to, (size_t)room, 0);
    const int err = errno;
    pthread_mutex_lock(&fb->lock);
    if (r > 0) {
        fb->n += (int)r;
        fb->lastread = (int)r;
        return (int)r;
    }
    // The time-out, a signal, or a descriptor someone made non-blocking:
    // the poll waits for the rest.
    if (r < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) return 0;
    fb->lastread = 0;
    errno = r == 0 ? 0 : err;
    return -2;
}

// A read that brought this much found more than one small operation
// waiting: the stream is busy.
constexpr int kBusyRead = 256;

int xbreadt_locked(BUFF *fb, void *dest, int size, const deadline_t *deadline) {
    static const char *fn = "xbreadt";
    if (fb == nullptr) {
        xlog(XLOG_DEBUG, "%s: socket is closing down\n", fn);
        return -2;
    }
    if (fb->fd < 0 && fb->ssl == nullptr) {
        xlog(XLOG_WARNING, "%s: no socket\n", fn);
        return -2;
    }
    if (size == 0) return 0;
    const bool bounded = size < 0;  // never take more than asked per read
    const int want = bounded ? -size : size;
    char *out = static_cast<char *>(dest);

    // Once per descriptor: a stream's descriptor is only ever made
    // non-blocking, so it need not be asked again on every read.
    if (fb->fd >= 0 && held(fb) < want && !fb->nonblocking) {
        if (set_nonblocking_keep(fb->fd) < 0) return -1;
        fb->nonblocking = 1;
    }

    int handed = 0;
    bool timedout = false, closed = false;
    while (held(fb) < want - handed) {
        int h = held(fb);
        if (h > 0) {
            memcpy(out + handed, fb->rbuf + fb->rinx, (size_t)h);
            handed += h;
        }
        fb->n = fb->rinx = 0;
        if (deadline_passed(deadline)) {
            timedout = true;
            break;
        }
        int cont = 0, to = 0;
        int limit = bounded ? std::min(want - handed, FB_BUFSIZE) : FB_BUFSIZE;
        // On a busy stream (its last read brought several operations) what
        // is there already is read without a wait first: the data is mostly
        // there, and the poll would only cost a call.  On a quiet one the
        // read would mostly find nothing, and the wait comes first.
        if (fb->ssl == nullptr && fb->fd >= 0 && fb->lastread >= kBusyRead) {
            int first = fb_read_locked(fb, limit, &cont, &to);
            if (first > 0) continue;
            if (!cont) {
                closed = true;
                break;
            }
        }
        const int got = recv_wait_locked(fb, limit, deadline);
        if (got > 0) continue;
        if (got == -2) {
            closed = true;
            break;
        }
        int rc = iopoll_impl(fb, deadline, true);
        if (rc != 0)
            xlog(XLOG_DEBUG2, "%s: iopoll returns %d at %d for fd %d, errno=%d\n", fn, rc, handed,
                 fb->fd, errno);
        if (rc == -2) {
            closed = true;
            break;
        }
        if (rc < 0) {
            if (errno == EBADF)
                closed = true;
            else
                timedout = true;
            break;
        }
        rc = fb_read_locked(fb, limit, &cont, &to);
        if (rc > 0) continue;
        if (cont) {
            // Without a deadline nothing is waited for: one attempt only.
            if (deadline == nullptr) {
                timedout = true;
                break;
            }
            continue;
        }
        closed = true;
        break;
    }
    if (closed) {
        if (handed > 0) {
            xlog(XLOG_DEBUG2, "%s: last read returned 0, but we have read %d, so returning that\n",
                 fn, handed);
            return handed;
        }
        xlog(XLOG_DEBUG, "%s: fb->n %d and size %d => return -2 and errno=%d on fd %d\n", fn,
             fb->n, size, errno, fb->fd);
        return -2;
    }
    if (timedout) {
        errno = EINTR;
        return handed > 0 ? handed : -1;
    }
    int need = want - handed;
    memcpy(out + handed, fb->rbuf + fb->rinx, (size_t)need);
    consume(fb, need);
    return want;
}

int nread_linet_locked(BUFF *fb, char *buf, int capacity, const deadline_t *deadline) {
    int stored = 0;
    while (stored < capacity) {
        char c;
        if (held(fb) > 0) {
            c = fb->rbuf[fb->rinx];
            consume(fb, 1);
        } else {
            int rc = xbreadt_locked(fb, &c, 1, deadline);
            if (rc < 0) return rc;
        }
        if (c == '\r') continue;
        if (c == '\n' || c == '\0') {
            buf[stored] = '\0';
            return stored;
        }
        buf[stored++] = c;
    }
    return stored;
}

// Whether TLS may start on the stream (the caller holds its lock): not
// twice, and never while plaintext that arrived before the handshake (a
// pipelined command after STARTTLS) is unread, for it must not be taken as
// if it came over TLS.  A refusal is logged under fn.
bool tls_may_start(const BUFF *fb, const char *fn) {
    if (fb->ssl != nullptr) {
        xlog(XLOG_WARNING, "%s: fd %d already runs TLS\n", fn, fb->fd);
        return false;
    }
    if (held(fb) > 0 || held_ahead(fb) > 0) {
        xlog(XLOG_WARNING, "%s: %d bytes of plaintext input are unread on fd %d, refusing to start TLS\n", fn,
             held(fb) + held_ahead(fb), fb->fd);
        return false;
    }
    return fb->fd >= 0;
}

}  // namespace

extern "C" {

// ---- Streams ---------------------------------------------------------------

BUFF *fb_create(int fd) {
    BUFF *fb = static_cast<BUFF *>(oqa_calloc(1, sizeof(BUFF)));
    if (fb == nullptr) return nullptr;
    fb->fd = fd;
    fb->n = fb->rinx = 0;
    fb->ssl = nullptr;
    pthread_mutex_init(&fb->lock, nullptr);
    return fb;
}

void fb_destroy(BUFF *fb) {
    if (fb == nullptr) return;
    free_ahead(fb);
    pthread_mutex_destroy(&fb->lock);
    oqa_free(fb);
}

int fb_isvalid(BUFF *fb) { return fb != nullptr && (fb->fd >= 0 || fb->ssl != nullptr); }

int xbclose(BUFF *fb) {
    if (fb == nullptr || fb->fd < 0) return 0;
    int rc = close(fb->fd);
    fb->fd = -1;
    return rc;
}

int xbwrite(BUFF *fb, const void *p, int size) {
    if (fb == nullptr || size < 0) return -1;
    int rc;
    if (fb->ssl != nullptr) {
        rc = ssl_write(fb->ssl, p, size);
        if (rc == -2) {
            errno = EPIPE;
            rc = -1;
        }
    } else if (fb->fd >= 0) {
        rc = (int)raw_write(fb->fd, p, (size_t)size);
    } else {
        errno = EBADF;
        rc = -1;
    }
    if (rc != size)
        xlog(XLOG_DEBUG, "%s: wrote %d of %d, fd=%d, errno=%d\n", "xbwrite", rc, size, fb->fd,
             errno);
    return rc;
}

int fb_read(BUFF *fb, int size, int *cont, int *timedout) {
    if (fb == nullptr) return -2;
    mutex_guard l(&fb->lock);
    return fb_read_locked(fb, size, cont, timedout);
}

int xbreadt(BUFF *fb, void *dest, int size, const deadline_t *deadline) {
    if (fb == nullptr) return xbreadt_locked(nullptr, dest, size, deadline);
    mutex_guard l(&fb->lock);
    return xbreadt_locked(fb, dest, size, deadline);
}

int xbfeed(BUFF *fb, int (*take)(void *arg, const char *p, int n, int *done), void *arg,
           const deadline_t *deadline) {
    if (fb == nullptr || take == nullptr) return -2;
    mutex_guard l(&fb->lock);
    if (fb->fd < 0 && fb->ssl == nullptr) return -2;
    for (;;) {
        const int h = held(fb);
        if (h > 0) {
            int done = 0;
            const int used = take(arg, fb->rbuf + fb->rinx, h, &done);
            if (used < 0) return used < -2 ? used : -3;
            consume(fb, std::min(used, h));
            if (done) return 0;
        }
        if (fb->fd >= 0 && !fb->nonblocking) {
            if (set_nonblocking_keep(fb->fd) < 0) return -1;
            fb->nonblocking = 1;
        }
        if (deadline_passed(deadline)) {
            errno = EINTR;
            return -1;
        }
        const int got = recv_wait_locked(fb, FB_BUFSIZE, deadline);
        if (got > 0) continue;
        if (got == -2) return -2;
        int rc = iopoll_impl(fb, deadline, true);
        if (rc == -2 || (rc < 0 && errno == EBADF)) return -2;
        if (rc < 0) return -1;
        int cont = 0, to = 0;
        rc = fb_read_locked(fb, FB_BUFSIZE, &cont, &to);
        if (rc > 0) continue;
        if (cont) {
            if (deadline == nullptr) {
                errno = EINTR;
                return -1;
            }
            continue;
        }
        return -2;
    }
}

int fb_count_frames(BUFF *fb, fb_frame_len_t frame, void *arg, int at_most) {
    if (fb == nullptr || frame == nullptr) return 0;
    mutex_guard l(&fb->lock);
    const char *p = fb->rbuf + fb->rinx;
    int count = 0;
    for (int have = held(fb); have > 0 && count < at_most; count++) {
        const int len = frame(arg, p, have);
        if (len <= 0 || len > have) break;
        p += len;
        have -= len;
    }
    return count;
}

int fb_fill_ready(BUFF *fb) {
    if (fb == nullptr) return -2;
    mutex_guard l(&fb->lock);
    // A descriptor that was never made non-blocking would make the read
    // wait: nothing was read from it yet, so nothing is known to be ready.
    if (!fb->nonblocking || (fb->fd < 0 && fb->ssl == nullptr)) return held(fb);
    if (fb->rinx > 0) {
        memmove(fb->rbuf, fb->rbuf + fb->rinx, static_cast<size_t>(held(fb)));
        fb->n -= fb->rinx;
        fb->rinx = 0;
    }
    // One read takes all the connection holds, up to the room there is.
    if (fb->n < FB_BUFSIZE) (void)fb_read_locked(fb, FB_BUFSIZE, nullptr, nullptr);
    return held(fb);
}

int fb_held(BUFF *fb) {
    if (fb == nullptr) return 0;
    mutex_guard l(&fb->lock);
    return held(fb);
}

int fb_socket(BUFF *fb) {
    if (fb == nullptr) return -1;
    mutex_guard l(&fb->lock);
    return fb->fd;
}

int fb_wait_readable(BUFF *fb, const deadline_t *deadline) {
    if (fb == nullptr) return -2;
    mutex_guard l(&fb->lock);
    // Waits as every reader does, without the lock: a look at the stream
    // from another thread is not held up for the whole wait.
    return held(fb) > 0 ? 0 : iopoll_impl(fb, deadline, true);
}

int fb_peer_closed(BUFF *fb) {
    if (fb == nullptr) return 0;
    mutex_guard l(&fb->lock);
    if (held(fb) > 0 || held_ahead(fb) > 0 || fb->ssl != nullptr || fb->fd < 0) return 0;
    char c;
    return recv(fb->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0 ? 1 : 0;
}

int fb_take_unread(BUFF *fb, vbuf_t *out) {
    if (fb == nullptr || out == nullptr) return 0;
    mutex_guard l(&fb->lock);
    const int n = held(fb);
    if (n > 0) vbuf_append2(out, fb->rbuf + fb->rinx, n);
    fb->rinx = fb->n = 0;
    const int beside = held_ahead(fb);
    if (beside > 0) vbuf_append2(out, fb->ahead + fb->ahead_inx, beside);
    free_ahead(fb);
    return n + beside;
}

int fb_unread(BUFF *fb, const char *p, int n) {
    if (fb == nullptr || n < 0 || (n > 0 && p == nullptr)) return -1;
    if (n == 0) return 0;
    mutex_guard l(&fb->lock);
    const int have = held(fb);
    if (have + n > FB_BUFSIZE) {
        // All that is unread, in order: what is put back, the buffer, what
        // is beside it.  The buffer takes the first of it.
        const int beside = held_ahead(fb);
        const int total = n + have + beside;
        char *all = static_cast<char *>(oqa_malloc(static_cast<size_t>(total)));
        if (all == nullptr) return -1;
        memcpy(all, p, static_cast<size_t>(n));
        memcpy(all + n, fb->rbuf + fb->rinx, static_cast<size_t>(have));
        if (beside > 0) memcpy(all + n + have, fb->ahead + fb->ahead_inx, static_cast<size_t>(beside));
        free_ahead(fb);
        memcpy(fb->rbuf, all, FB_BUFSIZE);
        fb->rinx = 0;
        fb->n = FB_BUFSIZE;
        fb->ahead = all;
        fb->ahead_inx = FB_BUFSIZE;
        fb->ahead_n = total;
        return 0;
    }
    memmove(fb->rbuf + n, fb->rbuf + fb->rinx, static_cast<size_t>(have));
    memcpy(fb->rbuf, p, static_cast<size_t>(n));
    fb->rinx = 0;
    fb->n = have + n;
    return 0;
}

struct ssl_st *fb_take_ssl(BUFF *fb) {
    if (fb == nullptr) return nullptr;
    mutex_guard l(&fb->lock);
    struct ssl_st *ssl = fb->ssl;
    fb->ssl = nullptr;
    return ssl;
}

int xbread_before(BUFF *fb, vbuf_t *v, int len, int stop, const deadline_t *deadline, int *at_stop) {
    if (at_stop != nullptr) *at_stop = 0;
    if (v == nullptr || len <= 0) return 0;
    struct Before {
        vbuf_t *v;
        int left;
        int stop;
        int got;
        bool at_stop;
        static int take(void *arg, const char *p, int n, int *done) {
            auto *b = static_cast<Before *>(arg);
            int k = std::min(n, b->left);
            const void *at = b->stop >= 0 ? memchr(p, b->stop, (size_t)k) : nullptr;
            if (at != nullptr) {
                k = (int)(static_cast<const char *>(at) - p);
                b->at_stop = true;
            }
            if (k > 0) vbuf_append2(b->v, p, k);
            b->left -= k;
            b->got += k;
            if (b->at_stop || b->left == 0) *done = 1;
            return k;
        }
    } before{v, len, stop, 0, false};
    // Without a deadline: what the stream holds and one read, no wait.
    deadline_t now;
    if (deadline == nullptr) deadline_init_usecs(0, 0, &now);
    const int rc = xbfeed(fb, Before::take, &before, deadline != nullptr ? deadline : &now);
    if (at_stop != nullptr) *at_stop = before.at_stop ? 1 : 0;
    return rc == -2 ? -2 : before.got;
}

int nread_linet(BUFF *fb, char *buf, int capacity, const deadline_t *deadline) {
    if (capacity > 0 && buf != nullptr) buf[0] = '\0';
    if (fb == nullptr) return -2;
    if (buf == nullptr || capacity <= 0) return 0;
    mutex_guard l(&fb->lock);
    return nread_linet_locked(fb, buf, capacity, deadline);
}

int nread_line(BUFF *fb, char *buf, int capacity) {
    deadline_t d;
    deadline_init(50, &d);
    return nread_linet(fb, buf, capacity, &d);
}

int vbuf_readline(vbuf_t *v, BUFF *fb, const deadline_t *deadline) {
    if (v == nullptr) return 0;
    vbuf_init(v);
    char piece[1025];
    for (;;) {
        int rc = nread_linet(fb, piece, 1024, deadline);
        if (rc < 0) return rc;
        vbuf_append2(v, piece, rc);
        if (rc < 1024) break;
    }
    return vbuf_length(v);
}

int get_line2(BUFF *fb, char *buf, int capacity) {
    if (buf == nullptr || capacity < 1) return -1;
    buf[0] = '\0';
    deadline_t d;
    deadline_init(50, &d);
    int consumed = 0, stored = 0;
    for (;;) {
        char c;
        if (xbreadt(fb, &c, 1, &d) <= 0) {
            buf[stored] = '\0';
            return -1;
        }
        consumed++;
        if (c == '\n') break;
        if (c == '\r') continue;
        // A line longer than the caller's buffer is cut, never overflowed.
        if (stored < capacity - 1) buf[stored++] = c;
    }
    buf[stored] = '\0';
    return consumed;
}

int get_line(BUFF *fb, char *buf) { return get_line2(fb, buf, GET_LINE_BUFSIZE); }

int send_line(BUFF *fb, const char *text) {
    if (text == nullptr) text = "";
    {
        // A SIM PIN is a secret: the log shows the command, not the PIN.
        static const char pinprefix[] = "AT+CPIN=";
        if (strncasecmp(text, pinprefix, sizeof(pinprefix) - 1) == 0)
            xlog(XLOG_DEBUG, "send_line: <%.*s***>\n", (int)(sizeof(pinprefix) - 1), text);
        else
            xlog(XLOG_DEBUG, "send_line: <%s>\n", text);
    }
    auto put = [fb](unsigned char c) {
        if (c & 0x80) return;
        char ch = (char)c;
        xbwrite(fb, &ch, 1);
    };
    for (const char *s = text; *s != '\0'; s++) {
        if (*s != '\\') {
            put((unsigned char)*s);
            continue;
        }
        char e = s[1];
        if (e == '\0') {
            put('\\');
            break;
        }
        s++;
        switch (e) {
            case '0':
                if (s[1] >= '0' && s[1] <= '9' && s[2] >= '0' && s[2] <= '9') {
                    put((unsigned char)((s[1] - '0') * 10 + (s[2] - '0')));
                    s += 2;
                } else {
                    put('\\');
                }
                break;
            case 'n': put('\n'); break;
            case 'r': put('\r'); break;
            case 'd': sleep_ms(2000); break;
            case 'p': sleep_ms(1000); break;
            case 'c': break;
            default: put('\\'); break;
        }
    }
    put('\r');
    return 0;
}

int io_poll(int fd, int forwrite, int secs, int usecs) {
    const int timeout_ms = secs * 1000 + (usecs + 999) / 1000;
    const auto start = std::chrono::steady_clock::now();
    const short wanted = forwrite ? POLLOUT : POLLIN;
    const short failmask = POLLERR | POLLHUP | POLLNVAL;
    int failcount = 0;
    for (;;) {
        int elapsed = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
        int left = std::max(0, timeout_ms - elapsed);
        struct pollfd p;
        p.fd = fd;
        p.events = wanted;
        p.revents = 0;
        int rc = poll(&p, 1, left);
        int err = errno;
        xlog(XLOG_DEBUG2,
             "%s: checked fd %d for %s with timeout %dms, got rc %d failmask 0x%02x match 0x%02x "
             "value 0x%02x errno %d failcount %d\n",
             "io_poll", fd, forwrite ? "writing" : "reading", left, rc, p.revents & failmask,
             p.revents & wanted, p.revents, rc < 0 ? err : 0, failcount);
        if (rc < 0) {
            if (err != EAGAIN && err != EINTR) {
                errno = err;
                return rc;
            }
            if (err == EAGAIN) sleep_ms(1);
            elapsed = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
            if (elapsed >= timeout_ms) return 0;
            if (++failcount > 10) sleep_ms(10);
            continue;
        }
        if (rc == 0) return 0;
        // Input that arrived before a hang-up is still there to be read: report
        // it as readable, and the hang-up only once nothing is left.
        if (!forwrite && (p.revents & POLLIN)) return 1;
        if (p.revents & failmask) {
            if (errno != EINPROGRESS) errno = EBADF;
            return -2;
        }
        return (p.revents & wanted) ? 1 : 0;
    }
}

int iopoll(BUFF *fb, const deadline_t *deadline) { return iopoll_impl(fb, deadline, false); }

int nread(int fd, void *buf, int size) {
    char *p = static_cast<char *>(buf);
    int got = 0, zeros = 0;
    while (got < size) {
        int rc = io_poll(fd, 0, 60, 0);
        if (rc < 0) return rc;
        if (rc == 0) continue;
        ssize_t r = read(fd, p + got, (size_t)(size - got));
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return -1;
        }
        if (r == 0) {
            if (++zeros >= 20) return got;
            continue;
        }
        got += (int)r;
    }
    return size;
}

int nwrite(int fd, const void *buf, int size) {
    const char *p = static_cast<const char *>(buf);
    int done = 0;
    while (done < size) {
        int rc = io_poll(fd, 1, 5, 0);
        if (rc < 0) return rc;
        if (rc == 0) continue;
        ssize_t w = raw_write(fd, p + done, (size_t)(size - done));
        if (w < 0) {
            xlog(XLOG_DEBUG2, "%s: write returned %d errno %d\n", "nwrite", (int)w, errno);
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return -1;
        }
        done += (int)w;
    }
    return size;
}

// ---- Connection holder -----------------------------------------------------

FaxData *fd_create(void) {
    FaxData *fd = static_cast<FaxData *>(oqa_calloc(1, sizeof(FaxData)));
    if (fd == nullptr) return nullptr;
    pthread_mutex_init(&fd->lock, nullptr);
    return fd;
}

void fd_free(FaxData *fd) {
    if (fd == nullptr) return;
    if (fd->fb != nullptr) {
        ssl_destroy(fd->fb->ssl);
        fb_destroy(fd->fb);
        fd->fb = nullptr;
    }
    oqa_free(fd->line);
    pthread_mutex_destroy(&fd->lock);
    oqa_free(fd);
}

int fd_fb_create(FaxData *fd, int desc) {
    if (fd == nullptr) return -1;
    BUFF *nb = fb_create(desc);
    BUFF *old;
    {
        mutex_guard l(&fd->lock);
        old = fd->fb;
        fd->fb = nb;
        fd->flags = 0;
        fd->refcount = nb != nullptr ? 1 : 0;
    }
    if (old != nullptr) {
        ssl_destroy(old->ssl);
        fb_destroy(old);
    }
    return nb != nullptr ? 0 : -1;
}

static BUFF *fd_borrow(FaxData *fd, bool for_close) {
    if (fd == nullptr) return nullptr;
    mutex_guard l(&fd->lock);
    if (fd->fb == nullptr) return nullptr;
    if (!for_close && (fd->flags & FD_FLAG_ABORTED)) return nullptr;
    fd->refcount++;
    return fd->fb;
}

BUFF *fd_fb_get(FaxData *fd) { return fd_borrow(fd, false); }

BUFF *fd_fb_get_for_close(FaxData *fd) { return fd_borrow(fd, true); }

void fd_fb_release(FaxData *fd, BUFF *fb) {
    if (fd == nullptr || fb == nullptr) return;
    BUFF *last = nullptr;
    {
        mutex_guard l(&fd->lock);
        if (fb != fd->fb) {
            xlog(XLOG_WARNING, "%s: stream %p is not the current stream %p, ignored\n",
                 "fd_fb_release", (void *)fb, (void *)fd->fb);
            return;
        }
        if (--fd->refcount <= 0) {
            fd->refcount = 0;
            last = fd->fb;
            fd->fb = nullptr;
        }
    }
    if (last != nullptr) {
        // Nobody else can reach the stream now; closing outside the holder's
        // lock keeps that lock free of I/O.
        ssl_destroy(last->ssl);
        last->ssl = nullptr;
        xbclose(last);
        fb_destroy(last);
    }
}

void fd_abort(FaxData *fd) {
    if (fd == nullptr) return;
    mutex_guard l(&fd->lock);
    fd->flags |= FD_FLAG_ABORTED;
}

void fd_fb_close(FaxData *fd, BUFF *borrowed) {
    if (fd == nullptr || borrowed == nullptr) return;
    bool holder = false;
    {
        mutex_guard l(&fd->lock);
        fd->flags |= FD_FLAG_ABORTED;
        if (borrowed == fd->fb && (fd->flags & FD_FLAG_CLOSED) == 0) {
            fd->flags |= FD_FLAG_CLOSED;
            holder = true;
        }
    }
    fd_fb_release(fd, borrowed);
    if (holder) fd_fb_release(fd, borrowed);
}

void fd_set_write_timeout(int tenths) { g_write_timeout_tenths = tenths > 0 ? tenths : 300; }

int fd_write(FaxData *fd, const void *p, int len) { return fd_write_within(fd, p, len, 0); }

void sock_end_without_reset(int fd, int wait_ms) {
    if (fd < 0 || shutdown(fd, SHUT_WR) != 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        char scratch[4096];
        const ssize_t got = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (got > 0) continue;
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        struct pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return;
    }
}

int fd_write_within(FaxData *fd, const void *p, int len, int tenths) {
    BUFF *fb = fd_fb_get(fd);
    if (fb == nullptr) return -2;
    if (p == nullptr) len = 0;
    if (len < 0) len = (int)strlen(static_cast<const char *>(p));
    int result = 0;
    if (len > 0) {
        deadline_t d;
        deadline_init(tenths > 0 ? tenths : g_write_timeout_tenths.load(), &d);
        const char *s = static_cast<const char *>(p);
        int done = 0;
        while (done < len) {
            int rc = xbwrite(fb, s + done, len - done);
            if (rc > 0) {
                done += rc;
                continue;
            }
            if (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
            // The socket is full (a slow reader): wait for room, never
            // holding a lock, until the write time-out.
            struct timeval rem;
            if (deadline_remains(&d, &rem) < 0) break;
            int prc = io_poll(fb->fd, 1, (int)std::min<long>(rem.tv_sec, 1),
                              rem.tv_sec >= 1 ? 0 : (int)rem.tv_usec);
            if (prc < 0) break;
        }
        result = done == len ? 0 : -1;
    }
    xlog(XLOG_DEBUG2, "%s: FD at %p fb at %p fd %d len %d returned %d\n", "fd_write", (void *)fd,
         (void *)fb, fb->fd, len, result);
    fd_fb_release(fd, fb);
    return result;
}

int fd_write_vbuf(FaxData *fd, vbuf_t *v) {
    if (v == nullptr) return fd_write(fd, nullptr, 0);
    return fd_write(fd, vbuf_tostring(v), vbuf_length(v));
}

int fd_ssl_new(FaxData *fd, sslinfo_t *si, int outgoing, const char *host, vbuf_t *version,
               ssl_stop_cb_t stop, void *obj) {
    BUFF *fb = fd_fb_get(fd);
    if (fb == nullptr) return 0;
    int ok = 0;
    {
        // Held for the handshake so no reader takes handshake bytes as data.
        mutex_guard l(&fb->lock);
        if (tls_may_start(fb, "fd_ssl_new")) {
            struct ssl_st *s = ssl_new(si, fb->fd, outgoing, host, version, stop, obj);
            if (s != nullptr) {
                fb->ssl = s;
                ok = 1;
            }
        }
    }
    fd_fb_release(fd, fb);
    return ok;
}

int fd_runs_tls(FaxData *fd) {
    BUFF *fb = fd_fb_get(fd);
    if (fb == nullptr) return 0;
    int on;
    {
        mutex_guard l(&fb->lock);
        on = fb->ssl != nullptr ? 1 : 0;
    }
    fd_fb_release(fd, fb);
    return on;
}

int fd_ssl_adopt(FaxData *fd, struct ssl_st *ssl) {
    if (ssl == nullptr) return 0;
    BUFF *fb = fd_fb_get(fd);
    if (fb == nullptr) return 0;
    int ok = 0;
    {
        mutex_guard l(&fb->lock);
        if (tls_may_start(fb, "fd_ssl_adopt")) {
            ssl_keep_buffers(ssl);
            fb->ssl = ssl;
            ok = 1;
        }
    }
    fd_fb_release(fd, fb);
    return ok;
}

int fd_read_until(FaxData *fd, vbuf_t *v, int stopchar, int maxlen, const deadline_t *deadline) {
    if (v != nullptr) vbuf_init(v);
    BUFF *fb = fd_fb_get(fd);
    if (fb == nullptr) return -2;
    if (v != nullptr && maxlen >= 0) vbuf_ensure(v, maxlen);
    int rc = 0;
    char staged[FB_BUFSIZE];
    int nstaged = 0;
    {
        mutex_guard l(&fb->lock);
        if (maxlen >= 0 && (stopchar & 0x80)) {
            // Counted mode: exactly maxlen bytes; extra input stays buffered.
            int got = 0;
            char tmp[FB_BUFSIZE];
            while (got < maxlen) {
                int h = held(fb);
                if (h > 0) {
                    int k = std::min(h, maxlen - got);
                    if (v != nullptr) vbuf_append2(v, fb->rbuf + fb->rinx, k);
                    consume(fb, k);
                    got += k;
                    continue;
                }
                if (deadline == nullptr) {
                    rc = -1;
                    break;
                }
                int chunk = std::min(maxlen - got, FB_BUFSIZE);
                int r = xbreadt_locked(fb, tmp, chunk, deadline);
                if (r < 0) {
                    rc = r;
                    break;
                }
                if (v != nullptr) vbuf_append2(v, tmp, r);
                got += r;
            }
        } else {
            const unsigned char stop = (unsigned char)(stopchar & 0xFF);
            int stored = 0;
            for (;;) {
                char c;
                if (held(fb) > 0) {
                    c = fb->rbuf[fb->rinx];
                    consume(fb, 1);
                } else {
                    if (deadline == nullptr) {
                        rc = -1;
                        break;
                    }
                    int r = xbreadt_locked(fb, &c, 1, deadline);
                    if (r < 0) {
                        rc = r;
                        break;
                    }
                }
                if ((unsigned char)c == stop) break;
                if (nstaged == FB_BUFSIZE) {
                    if (v != nullptr) vbuf_append2(v, staged, nstaged);
                    stored += nstaged;
                    nstaged = 0;
                }
                staged[nstaged++] = c;
                if (maxlen >= 0 && stored + nstaged >= maxlen) {
                    rc = -1;
                    break;
                }
            }
        }
    }
    fd_fb_release(fd, fb);
    if (rc < 0) return rc;
    if (v == nullptr) return 0;
    if (nstaged > 0) vbuf_append2(v, staged, nstaged);
    return vbuf_length(v);
}

int fd_skip_until(FaxData *fd, int stopchar, const deadline_t *deadline) {
    return fd_read_until(fd, nullptr, stopchar, -1, deadline);
}

int fd_read_line(FaxData *fd, char *buf, int capacity, const deadline_t *deadline) {
    BUFF *fb = fd_fb_get(fd);
    if (fb == nullptr) {
        if (buf != nullptr && capacity > 0) buf[0] = '\0';
        return -2;
    }
    int rc = nread_linet(fb, buf, capacity, deadline);
    fd_fb_release(fd, fb);
    return rc;
}

int fd_read_vbuf(FaxData *fd, vbuf_t *v, const deadline_t *deadline) {
    BUFF *fb = fd_fb_get(fd);
    if (fb == nullptr) {
        if (v != nullptr) vbuf_init(v);
        return -2;
    }
    int rc = vbuf_readline(v, fb, deadline);
    fd_fb_release(fd, fb);
    return rc;
}

int fb_is_closed(FaxData *fd) {
    if (fd == nullptr) return 0;
    BUFF *fb = fd_fb_get_for_close(fd);
    if (fb == nullptr) return 0;
    bool closed = false;
    if (fb->ssl == nullptr) {
        mutex_guard l(&fb->lock);
        // Bytes not yet read are the reader's first: a peer that closed
        // after them is noticed once they are taken (and this costs no
        // system call while a burst is being read).
        if (fb->fd >= 0 && held(fb) == 0 && held_ahead(fb) == 0) {
            int prc = io_poll(fb->fd, 0, 0, 0);
            if (prc == 1) {
                // Looked at, not taken: a reader of this stream may be
                // waiting on the descriptor right now (its wait releases the
                // lock), and a byte moved into the buffer behind its back
                // would never wake it.
                char c;
                ssize_t r = recv(fb->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
                if (r < 0 && errno == ENOTSOCK) {
                    int cont = 0, to = 0;
                    int rc = fb_read_locked(fb, 1, &cont, &to);
                    closed = !cont && rc <= 0;
                } else {
                    closed = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                }
            } else if (prc == -2) {
                closed = true;  // hung up with nothing left to read
            }
        } else if (fb->fd < 0) {
            closed = true;
        }
    }
    if (closed) xlog(XLOG_DEBUG, "%s: fb %p return %s\n", "fb_is_closed", (void *)fb, "true");
    fd_fb_release(fd, fb);
    return closed ? 1 : 0;
}

// ---- Serial lines ----------------------------------------------------------

int get_speed(int bps) {
    static const struct {
        int bps;
        speed_t code;
    } speeds[] = {
        {110, B110},         {300, B300},         {600, B600},         {1200, B1200},
        {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
        {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},
        {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
        {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
        {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto &s : speeds)
        if (s.bps == bps) return (int)s.code;
    return -1;
}

static std::mutex g_termio_lock;
static bool g_termio_saved = false;
static struct termios g_termio_saved_settings;

int set_termio(int fd, FaxData *fdata) {
    if (fdata == nullptr) return -1;
    std::lock_guard<std::mutex> l(g_termio_lock);
    if (!g_termio_saved && tcgetattr(fd, &g_termio_saved_settings) == 0) g_termio_saved = true;
    int code = get_speed(fdata->baud);
    if (code < 0) return -1;
    struct termios t;
    if (tcgetattr(fd, &t) < 0) return -1;
    t.c_cflag = (tcflag_t)code | CREAD | HUPCL | CLOCAL | (fdata->databits == 7 ? CS7 : CS8);
    t.c_iflag = IGNBRK | IGNPAR;
    switch (fdata->parity) {
        case 'E':
        case 'e':
            t.c_cflag |= PARENB;
            t.c_iflag |= ISTRIP;
            break;
        case 'O':
        case 'o':
            t.c_cflag |= PARENB | PARODD;
            t.c_iflag |= ISTRIP;
            break;
        default: break;
    }
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, (speed_t)code);
    cfsetospeed(&t, (speed_t)code);
    return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : -1;
}

int set_flow(int fd, int mode) {
    std::lock_guard<std::mutex> l(g_termio_lock);
    struct termios t;
    if (tcgetattr(fd, &t) < 0) return -1;
    switch (mode) {
        case 0: t.c_iflag &= ~(tcflag_t)(IXON | IXOFF); break;
        case 1:
            t.c_iflag |= IXON;
            t.c_iflag &= ~(tcflag_t)IXOFF;
            break;
        case 2:
            t.c_iflag |= IXOFF;
            t.c_iflag &= ~(tcflag_t)IXON;
            break;
        case 3: t.c_iflag |= IXON | IXOFF; break;
        case 5: t.c_cflag &= ~(tcflag_t)CLOCAL; break;
        case 6: t.c_cflag |= CLOCAL; break;
        default: return 0;
    }
    return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : -1;
}

int toggle_dtr(int fd) {
    int bits = TIOCM_DTR;
    if (ioctl(fd, TIOCMBIC, &bits) < 0) return -1;
    sleep_ms(1000);
    bits = TIOCM_DTR;
    if (ioctl(fd, TIOCMBIS, &bits) < 0) return -1;
    return 0;
}

}  // extern "C"
