/*
 * Opens outgoing TCP connections, creates listening sockets, accepts clients and handles the
 * address records that go with them. An outgoing call resolves the optional local address, then
 * takes either the ready-made address record or the addresses found for the host name, and passes
 * them to connect_one, which creates, binds, connects and configures one socket. errno carries the
 * reason of a failure between these layers, and EINTR there means that the stop callback ended the
 * wait. On the listening side tcp_make_listener fills an fdinfo_t with one socket per usable
 * address, fdinfo_pollfd prepares these for poll, and fd_accept takes a connection from one of
 * them. fdinfo_close ends the sockets, while fdinfo_clear only forgets them.
 */
#include "base/tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/io.h"
#include "base/log.h"
#include "base/periodic.h"

namespace {

// Frees a getaddrinfo result when it goes out of scope.
struct AddrInfo {
    // Stays null until getaddrinfo succeeds, so an early return frees nothing. The struct must not
    // be copied, because both destructors would free the same list.
    struct addrinfo *ai = nullptr;
    ~AddrInfo() {
        if (ai != nullptr) freeaddrinfo(ai);
    }
};

// Asks for IPv4 and IPv6 alike, and for stream sockets only, so that an address is not repeated
// for other socket types. AI_NUMERICSERV makes a service name such as "http" fail: the port has to
// be a number. With `passive`, a null host gives the wildcard address, which suits bind but not
// connect.
void hints_for(struct addrinfo *h, bool passive) {
    memset(h, 0, sizeof(*h));
    h->ai_family = AF_UNSPEC;
    h->ai_socktype = SOCK_STREAM;
    h->ai_flags = AI_ALL | AI_ADDRCONFIG | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
}

void periodic_text(int flags, const std::string &text) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append2(&v, text.data(), (int)text.size());
    periodic_entry(nullptr, flags, &v);
    vbuf_freeptr(&v);
}

// Converts without a name lookup, so it cannot stall on DNS. Both buffers need at least one byte
// and are emptied first, which keeps them printable when getnameinfo fails; the failure shows only
// in *rc.
void numeric_name(const struct sockaddr *sa, socklen_t len, char *host, size_t hostlen, char *port,
                  size_t portlen, int *rc) {
    host[0] = port[0] = '\0';
    int r = getnameinfo(sa, len, host, (socklen_t)hostlen, port, (socklen_t)portlen,
                        NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != nullptr) *rc = r;
}

// Waits for a non-blocking connect to finish, one second at a time.
int tcp_connect_complete(int fd, int timeout, tcp_stop_cb_t stop, void *obj, const char *host,
                         const char *port) {
    static const char *fn = "tcp_connect_complete";
    // Relies on errno still being the one connect left, so nothing that may change it can come
    // between the two calls.
    if (errno != EINPROGRESS) {
        xlog(XLOG_WARNING, "%s: connect failed fd=%d, errno=%d host=%s, port=%s\n", fn, fd, errno,
             host, port);
        return -1;
    }
    // Each round is one wait, so a timeout of 30 gives up after 30 rounds without an answer. An
    // interrupted wait is repeated inside the round and does not count as one.
    for (int waited = 1; waited <= timeout; waited++) {
        int rc;
        do {
            rc = io_poll(fd, 1, 1, 0);
        } while (rc < 0 && (errno == EINTR || errno == EINPROGRESS) && rc != -2);
        // The callback is asked only after a round without a result, so a connection that has just
        // completed wins over a stop request. EINTR tells tcp_make_connection_unblocked not to go
        // on to the next address.
        if (rc == 0 && stop != nullptr && stop(obj)) {
            xlog(XLOG_DEBUG, "%s: connection to %s:%s interrupted\n", fn, host, port);
            errno = EINTR;
            return -1;
        }
        if (rc < 0) {
            // A refused or reset connect shows as an error on the socket: give
            // the caller its real reason in errno.
            int soerr = 0;
            socklen_t sl = sizeof(soerr);
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) == 0 && soerr != 0) errno = soerr;
            return rc;
        }
        // A writable socket is not yet a connected one: a failed connect makes it writable too.
        // SO_ERROR tells them apart, being 0 on success and, for example, ECONNREFUSED when the
        // peer refused.
        if (rc == 1) {
            int soerr = 0;
            socklen_t sl = sizeof(soerr);
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) < 0) {
                xlog(XLOG_WARNING, "%s: getsockopt failed, errno=%d\n", fn, errno);
                return -1;
            }
            if (soerr == 0) return 0;
            xlog(XLOG_WARNING, "%s: connection to %s:%s failed, sockopt-error=%d\n", fn, host, port,
                 soerr);
            errno = soerr;
            return -1;
        }
        xlog(XLOG_DEBUG2, "%s: connection to %s:%s in progress (%d/%d secs)\n", fn, host, port,
             waited, timeout);
    }
    // Differs from EINTR on purpose: after a time-out the caller still tries the remaining
    // addresses.
    errno = ETIMEDOUT;
    xlog(XLOG_DEBUG, "%s: connection to %s:%s timed out, errno=%d\n", fn, host, port, errno);
    return -1;
}

// connect(), retried on EINTR/EALREADY after a 100 ms pause.
int tcp_connect(int fd, const struct sockaddr *sa, socklen_t len, const char *port) {
    for (;;) {
        int rc = connect(fd, sa, len);
        xlog(XLOG_DEBUG, "%s: fd=%d port %s ret=%d errno=%d\n", "tcp_connect", fd, port, rc,
             rc < 0 ? errno : 0);
        if (rc == 0 || errno == EINPROGRESS) return rc;
        // Kept because the sleep may change errno, which both decides about the retry and is
        // handed to the caller.
        int err = errno;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (err != EINTR && err != EALREADY) {
            errno = err;
            return -1;
        }
    }
}

// One connection attempt to one address; the socket or -1.
int connect_one(const struct sockaddr *sa, socklen_t salen, int family, int type, int protocol,
                const struct addrinfo *local, int timeout, tcp_stop_cb_t stop, void *obj) {
    static const char *fn = "tcp_make_connection_unblocked";
    xlog(XLOG_DEBUG2, "%s: try connecting address with family %d type %d protocol %d addrlen %d\n",
         fn, family, type, protocol, (int)salen);
    // Close-on-exec is set at creation, which leaves no moment in which another thread's fork and
    // exec could inherit the socket.
    int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        xlog(XLOG_DEBUG, "%s: could not create socket, errno %d, testing next address\n", fn, errno);
        return -1;
    }
    int oldflags = 0;
    // Only a positive timeout needs a non-blocking connect. Otherwise connect itself blocks, and
    // `oldflags` stays 0 for the fcntl further down.
    if (timeout > 0 && tcp_set_nonblocking(fd, &oldflags) < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    // The local end must have the same family as the destination. If the local name gave only IPv4
    // addresses, an IPv6 destination fails here and the caller moves on to the next remote
    // address.
    if (local != nullptr) {
        bool bound = false;
        for (const struct addrinfo *l = local; l != nullptr && !bound; l = l->ai_next) {
            xlog(XLOG_DEBUG2, "%s: try binding to address with family %d type %d protocol %d\n", fn,
                 l->ai_family, l->ai_socktype, l->ai_protocol);
            if (l->ai_family == family && bind(fd, l->ai_addr, l->ai_addrlen) == 0) bound = true;
        }
        if (!bound) {
            int err = errno;
            xlog(XLOG_WARNING, "%s: bind failed fd=%d, errno=%d\n", fn, fd, err);
            close(fd);
            errno = err;
            return -1;
        }
    }
    char host[NI_MAXHOST], port[NI_MAXSERV];
    int nrc = 0;
    numeric_name(sa, salen, host, sizeof(host), port, sizeof(port), &nrc);
    xlog(XLOG_DEBUG2, "%s: trying to connect to host %s port %s timeout %d (getnameinfo returned %d)\n",
         fn, host, port, timeout, nrc);
    int rc = tcp_connect(fd, sa, salen, port);
    if (rc < 0 && errno == EINPROGRESS) rc = timeout > 0 ? tcp_connect_complete(fd, timeout, stop, obj, host, port) : -1;
    if (rc < 0) {
        // Saved before logging and close, which may overwrite it; the address loop in
        // tcp_make_connection_unblocked looks for EINTR in it.
        int err = errno;
        xlog(XLOG_DEBUG, "%s: connection to host %s port %s failed with %d, errno %d\n", fn, host,
             port, rc, err);
        close(fd);
        errno = err;
        return -1;
    }
    // Callers get a blocking socket whichever way the connect was done, as O_NONBLOCK is masked
    // out even if it was among the old flags.
    if (fcntl(fd, F_SETFL, oldflags & ~O_NONBLOCK) < 0) {
        int err = errno;
        xlog(XLOG_WARNING, "%s: second fcntl(SETFL) failed, errno=%d\n", fn, err);
        close(fd);
        errno = err;
        return -1;
    }
    // Turns off Nagle's algorithm, so small writes go out at once instead of waiting for earlier
    // data to be acknowledged.
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0) {
        int err = errno;
        xlog(XLOG_WARNING, "%s: setsockopt failed s=%d, errno=%d\n", fn, fd, err);
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Null and empty text count as not numeric, so the caller may pass the text to atoi only after a
// true result.
bool all_digits(const char *s) {
    if (s == nullptr || *s == '\0') return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

extern "C" {

// Returns a connected blocking socket that the caller must close, or -1. A filled `addr` takes the
// place of the lookup of `host`, which is then not used at all. `stop` is consulted only when
// `timeout` is positive, since a blocking connect has no rounds.
int tcp_make_connection_unblocked(vbuf_t *host, vbuf_t *port, const char *localaddr, int localport,
                                  zav_ipaddr_t *addr, int timeout, tcp_stop_cb_t stop, void *obj) {
    static const char *fn = "tcp_make_connection_unblocked";
    const char *h = vbuf_notnull(host);
    const char *p = vbuf_notnull(port);
    struct addrinfo hints;
    hints_for(&hints, false);

    AddrInfo local;
    if (localport > 0 || (localaddr != nullptr && localaddr[0] != '\0')) {
        std::string service = localport > 0 ? std::to_string(localport) : std::string();
        struct addrinfo lh;
        hints_for(&lh, true);
        // Either part may be absent. Local port 5000 without an address binds the wildcard address
        // on port 5000; an address without a port leaves the choice of port to the system.
        int rc = getaddrinfo(localaddr != nullptr && localaddr[0] ? localaddr : nullptr,
                             localport > 0 ? service.c_str() : nullptr, &lh, &local.ai);
        if (rc != 0) {
            std::string text = "getaddrinfo for ";
            text += localaddr != nullptr && localaddr[0] ? localaddr : "0.0.0.0";
            if (localport > 0) text += ":" + service;
            text += " failed: ";
            text += gai_strerror(rc);
            periodic_text(XLOG_FAC_GENERAL | XLOG_INFO, text);
            errno = EADDRNOTAVAIL;
            return -1;
        }
    }

    // The record supplies the address but its port is replaced by `port`: "8080" is stored in
    // network byte order, and text that is not all digits gives 0. The result is written back, so
    // the caller's record includes the port afterwards.
    if (addr != nullptr && addr->addrlen > 0) {
        zav_ipaddr_t target;
        ipaddr_copy(&target, addr);
        int portnum = all_digits(p) ? atoi(p) : 0;
        struct sockaddr *sa = reinterpret_cast<struct sockaddr *>(&target.addr);
        if (sa->sa_family == AF_INET)
            reinterpret_cast<struct sockaddr_in *>(sa)->sin_port = htons((uint16_t)portnum);
        else if (sa->sa_family == AF_INET6)
            reinterpret_cast<struct sockaddr_in6 *>(sa)->sin6_port = htons((uint16_t)portnum);
        ipaddr_copy(addr, &target);
        return connect_one(sa, target.addrlen, sa->sa_family, SOCK_STREAM, 0, local.ai, timeout, stop,
                           obj);
    }

    AddrInfo remote;
    int rc = getaddrinfo(h, p, &hints, &remote.ai);
    if (rc != 0) {
        std::string text = std::string("getaddrinfo for ") + h + ":" + p + " failed: " + gai_strerror(rc);
        periodic_text(XLOG_FAC_GENERAL | XLOG_INFO, text);
        errno = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
        return -1;
    }
    int n = 0;
    for (struct addrinfo *a = remote.ai; a != nullptr; a = a->ai_next) n++;
    xlog(XLOG_DEBUG2, "%s: getaddrinfo %s:%s returned %d addresses\n", fn, h, p, n);
    int fd = -1;
    // Addresses are tried in the resolver's order until one connects. The timeout applies to each
    // of them: three silent addresses with a timeout of 10 can take about 30 seconds. On failure
    // errno is that of the last attempt.
    for (struct addrinfo *a = remote.ai; a != nullptr && fd < 0; a = a->ai_next) {
        fd = connect_one(a->ai_addr, a->ai_addrlen, a->ai_family, a->ai_socktype, a->ai_protocol,
                         local.ai, timeout, stop, obj);
        // A stop request ends the whole attempt, not only this address.
        if (fd < 0 && errno == EINTR) break;
    }
    return fd;
}

// Timeout 0 selects the blocking connect, so the system's own limit decides how long this waits
// and no callback can end it.
int tcp_make_connection3(vbuf_t *host, vbuf_t *port, const char *localaddr, int localport,
                         zav_ipaddr_t *addr) {
    return tcp_make_connection_unblocked(host, port, localaddr, localport, addr, 0, nullptr, nullptr);
}

// Without an address record the host name is resolved on every call.
int tcp_make_connection2(vbuf_t *host, vbuf_t *port, const char *localaddr, int localport) {
    return tcp_make_connection3(host, port, localaddr, localport, nullptr);
}

// A null local address with port 0 skips the bind, so the system picks the local end.
int tcp_make_connection(vbuf_t *host, vbuf_t *port) {
    return tcp_make_connection2(host, port, nullptr, 0);
}

// Returns 0 also when the socket was non-blocking already. `oldflags` receives the flags from
// before the change, so that a caller can restore them; it is not written when they cannot be
// read.
int tcp_set_nonblocking(int fd, int *oldflags) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        xlog(XLOG_WARNING, "%s: fcntl(GETFL) failed, errno=%d\n", "tcp_set_nonblocking", errno);
        return -1;
    }
    if (oldflags != nullptr) *oldflags = flags;
    if (flags & O_NONBLOCK) return 0;
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        xlog(XLOG_WARNING, "%s: fcntl(SETFL) failed, errno=%d\n", "tcp_set_nonblocking", errno);
        return -1;
    }
    return 0;
}

// Succeeds when at least one resolved address can be listened on; the others are logged or
// skipped. `fi` must be initialised beforehand, because its old array is freed on success.
int tcp_make_listener(vbuf_t *host, vbuf_t *port, fdinfo_t *fi) {
    static const char *fn = "tcp_make_listener";
    if (fi == nullptr) return -1;
    // An empty host becomes null, which together with the passive hint means listening on the
    // wildcard addresses.
    const char *h = vbuf_length(host) > 0 ? vbuf_tostring(host) : nullptr;
    const char *p = vbuf_notnull(port);
    struct addrinfo hints;
    hints_for(&hints, true);
    AddrInfo res;
    int rc = getaddrinfo(h, p, &hints, &res.ai);
    if (rc != 0) {
        xlog(XLOG_WARNING, "%s: getaddrinfo host `%s' port %s failed errno=%d error %d: %s\n", fn,
             h != nullptr ? h : "", p, errno, rc, gai_strerror(rc));
        return -1;
    }
    int n = 0;
    // The number of results is an upper bound for the sockets, so the array never has to grow.
    for (struct addrinfo *a = res.ai; a != nullptr; a = a->ai_next) n++;
    xlog(XLOG_DEBUG2, "%s: host [%s] port %s returned %d results\n", fn, h != nullptr ? h : "", p, n);
    int *fds = static_cast<int *>(oqa_calloc((size_t)n, sizeof(int)));
    if (fds == nullptr) return -1;
    int nfd = 0;
    // An occupied address is not logged in the loop, only remembered, and reported once if no
    // socket could be opened at all.
    bool inuse = false;
    for (struct addrinfo *a = res.ai; a != nullptr; a = a->ai_next) {
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            xlog(XLOG_WARNING, "%s: socket failed s=%d, errno=%d\n", fn, s, errno);
            continue;
        }
        int one = 1;
        // The chain stops at the first option that fails, so errno still belongs to the option
        // named in the message.
        const char *fail = nullptr;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0)
            fail = "%s: setsockopt SO_REUSEADDR failed s=%d, errno=%d\n";
        else if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) < 0)
            fail = "%s: setsockopt SO_KEEPALIVE failed s=%d, errno=%d\n";
        else if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0)
            fail = "%s: setsockopt TCP_NODELAY failed s=%d, errno=%d\n";
        if (fail != nullptr) {
            xlog(XLOG_WARNING, fail, fn, s, errno);
            close(s);
            continue;
        }
        // An IPv6 socket takes only IPv6, so that the IPv4 address of the
        // same host gets its own socket instead of failing with EADDRINUSE.
        if (a->ai_family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        if (bind(s, a->ai_addr, a->ai_addrlen) < 0) {
            // Kept because numeric_name may change errno before the message is written.
            int err = errno;
            if (err == EADDRINUSE) {
                inuse = true;
            } else {
                char nh[NI_MAXHOST], np[NI_MAXSERV];
                numeric_name(a->ai_addr, a->ai_addrlen, nh, sizeof(nh), np, sizeof(np), nullptr);
                xlog(XLOG_WARNING,
                     "%s: can't bind to address `%s' port `%s', is it a local address? errno=%d\n",
                     fn, nh, np, err);
            }
            close(s);
            continue;
        }
        if (listen(s, 128) < 0) {
            xlog(XLOG_WARNING, "%s: listen failed s=%d, errno=%d\n", fn, s, errno);
            close(s);
            continue;
        }
        // Only sockets that listen get this far, so entries 0 to nfd - 1 are valid with no gaps.
        fds[nfd++] = s;
    }
    if (nfd == 0) {
        if (inuse) xlog(XLOG_WARNING, "%s: bind failed errno=%d\n", fn, EADDRINUSE);
        oqa_free(fds);
        fi->nfd = 0;
        fi->fds = nullptr;
        errno = inuse ? EADDRINUSE : errno;
        return -1;
    }
    // `fi` owns the new array from here on. Only the old array is freed and its sockets stay open,
    // so a caller that replaces a live listener closes it with fdinfo_close first.
    oqa_free(fi->fds);
    fi->fds = fds;
    fi->nfd = nfd;
    vbuf_t list;
    vbuf_init0(&list);
    fdinfo_print(fi, &list);
    xlog(XLOG_DEBUG, "%s: listening on %d sockets for [%s]:%s on fd%s %s\n", fn, nfd,
         h != nullptr ? h : "", p, nfd >= 2 ? "s" : "", vbuf_tostring(&list));
    vbuf_freeptr(&list);
    return 0;
}

// Frees the list but leaves the sockets open, for a holder whose descriptors are now looked after
// elsewhere.
void fdinfo_clear(fdinfo_t *fi) {
    if (fi == nullptr) return;
    oqa_free(fi->fds);
    fi->fds = nullptr;
    fi->nfd = 0;
}

// Negative entries are skipped. The list is cleared afterwards so that a second call cannot close
// a descriptor number the system has since given to something else.
void fdinfo_close(fdinfo_t *fi) {
    if (fi == nullptr) return;
    for (int i = 0; i < fi->nfd; i++)
        if (fi->fds[i] >= 0) close(fi->fds[i]);
    fdinfo_clear(fi);
}

int fdinfo_isopen(const fdinfo_t *fi) { return fi != nullptr && fi->nfd > 0; }

// Appends to `v`, so descriptors 5 and 6 add "5/6". The result is the whole length of `v`,
// including what it held before.
int fdinfo_print(const fdinfo_t *fi, vbuf_t *v) {
    if (fi == nullptr) return vbuf_length(v);
    for (int i = 0; i < fi->nfd; i++) {
        if (i > 0) vbuf_appendbyte(v, '/');
        vbuf_appendint(v, fi->fds[i]);
    }
    return vbuf_length(v);
}

// Entry i belongs to fi->fds[i], so a poll result can be matched by index. The array is a snapshot
// that the caller frees; null with a count of 0 means no sockets or no memory.
struct pollfd *fdinfo_pollfd(const fdinfo_t *fi, int *count) {
    if (count != nullptr) *count = 0;
    if (fi == nullptr || fi->nfd <= 0) return nullptr;
    auto *p = static_cast<struct pollfd *>(oqa_calloc((size_t)fi->nfd, sizeof(struct pollfd)));
    if (p == nullptr) return nullptr;
    for (int i = 0; i < fi->nfd; i++) {
        p[i].fd = fi->fds[i];
        p[i].events = POLLIN;
    }
    if (count != nullptr) *count = fi->nfd;
    return p;
}

// The text buffers are emptied first, so they hold valid strings even when accept fails; `addr` is
// left untouched then. Text that does not fit is cut: 16 bytes hold any IPv4 address but not every
// IPv6 one.
int fd_accept(int lfd, char *addrbuf, int addrsize, zav_ipaddr_t *addr, char *portbuf, int portsize) {
    if (addrbuf != nullptr && addrsize > 0) addrbuf[0] = '\0';
    if (portbuf != nullptr && portsize > 0) portbuf[0] = '\0';
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t len = sizeof(ss);
    // Close-on-exec has to be asked for again, as an accepted socket does not take it over from
    // the listener.
    int fd = accept4(lfd, reinterpret_cast<struct sockaddr *>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    char h[NI_MAXHOST], p[NI_MAXSERV];
    numeric_name(reinterpret_cast<struct sockaddr *>(&ss), len, h, sizeof(h), p, sizeof(p), nullptr);
    if (addrbuf != nullptr && addrsize > 0) snprintf(addrbuf, (size_t)addrsize, "%s", h);
    if (portbuf != nullptr && portsize > 0) snprintf(portbuf, (size_t)portsize, "%s", p);
    if (addr != nullptr) ipaddr_set(addr, reinterpret_cast<struct sockaddr *>(&ss), len);
    return fd;
}

// A null or oversized address leaves an all-zero record, whose length of 0 makes
// tcp_make_connection_unblocked resolve the host name instead. `sa` must not point into `rec`,
// because the storage is zeroed before the copy.
void ipaddr_set(zav_ipaddr_t *rec, const struct sockaddr *sa, socklen_t len) {
    if (rec == nullptr) return;
    if (sa == nullptr || len > sizeof(rec->addr)) {
        memset(rec, 0, sizeof(*rec));
        return;
    }
    memset(&rec->addr, 0, sizeof(rec->addr));
    memcpy(&rec->addr, sa, len);
    rec->addrlen = len;
}

// Copies the whole storage and not just addrlen bytes, so nothing of an earlier, longer address
// remains in `dst`.
void ipaddr_copy(zav_ipaddr_t *dst, const zav_ipaddr_t *src) {
    if (dst == nullptr || src == nullptr || dst == src) return;
    dst->addrlen = src->addrlen;
    memcpy(&dst->addr, &src->addr, sizeof(dst->addr));
}

// Compares raw bytes, port included: the same host with ports 0 and 8080 is unequal. Two null
// pointers are equal, and so are two records of length 0.
int ipaddr_compare(const zav_ipaddr_t *a, const zav_ipaddr_t *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return a->addrlen == b->addrlen && memcmp(&a->addr, &b->addr, a->addrlen) == 0;
}

// Without `numeric` a name lookup comes first and may block. NI_NAMEREQD makes it fail when there
// is no name, which leads to the numeric form; if that fails too, the text is "?, rc" and the
// code.
char *ipaddr_name(const zav_ipaddr_t *rec, char *buf, int size, int numeric) {
    if (buf == nullptr || size <= 0) return buf;
    buf[0] = '\0';
    if (rec == nullptr) return buf;
    const auto *sa = reinterpret_cast<const struct sockaddr *>(&rec->addr);
    // Any non-zero start value will do: it sends a numeric request straight to the second
    // conversion.
    int rc = EAI_FAIL;
    if (!numeric) rc = getnameinfo(sa, rec->addrlen, buf, (socklen_t)size, nullptr, 0, NI_NAMEREQD);
    if (rc != 0) rc = getnameinfo(sa, rec->addrlen, buf, (socklen_t)size, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) snprintf(buf, (size_t)size, "?, rc %d", rc);
    return buf;
}

char *xinet_ntoa(struct in_addr in, char *buf, int size) {
    if (buf == nullptr || size <= 0) return buf;
    if (inet_ntop(AF_INET, &in, buf, (socklen_t)size) == nullptr) buf[0] = '\0';
    return buf;
}

}  // extern "C"
