// TCP connections and listening sockets over IPv4 and IPv6.
//
// Outgoing: tcp_make_connection_unblocked resolves the host (getaddrinfo,
// numeric ports only), tries every address in the resolver's order, can
// bind a local address and port first, and with a time-out connects without
// blocking, polling once per second and asking a stop callback after every
// second without progress whether the connecting thread must give up.  The
// descriptor it returns is blocking, with TCP_NODELAY set.  With an address
// record (zav_ipaddr_t, handed out by the mail-domain resolver) only that
// one address is tried.  The shorter forms are used by the clients.
//
// Listening: tcp_make_listener opens one socket per address the host
// resolves to (SO_REUSEADDR, SO_KEEPALIVE, TCP_NODELAY, backlog 128) into
// an fdinfo_t; fd_accept accepts one connection and reports the peer's
// numeric address and port.
//
// Thread-safety: no shared state; every call may run in any thread.  A
// connecting thread blocks for at most one second between checks of its
// stop callback.
//
// Failure: -1 with errno from the failing call (ETIMEDOUT for a time-out);
// every socket made by a failing call is closed.  Name-resolution failures
// of outgoing connections go to the periodic-warning store, so a host that
// keeps failing does not flood the log.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "base/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// A socket address kept for reuse (IPv4 or IPv6, family first).
typedef struct zav_ipaddr_t {
    socklen_t addrlen;            // length of the address; 0 when cleared
    struct sockaddr_storage addr; // 128 bytes
} zav_ipaddr_t;

// The listening sockets of one listener.
typedef struct fdinfo_t {
    int nfd;  // number of sockets; 0 when none
    int *fds; // the descriptors (heap array)
} fdinfo_t;

// Stop callback: non-zero when the connecting thread must give up.
typedef int (*tcp_stop_cb_t)(void *obj);

// Connects to `host`:`port` (port as decimal text).  `localaddr` (null: any)
// and `localport` (0: none) bind the local side first when either is
// given.  With `addr` the one address in it is used (its port is set from
// `port`).  `timeout` in seconds; 0 or less connects blocking.  Returns a
// connected blocking descriptor, or -1 (errno ETIMEDOUT after the time-out;
// the stop callback's verdict also gives -1).
int tcp_make_connection_unblocked(vbuf_t *host, vbuf_t *port, const char *localaddr, int localport,
                                  zav_ipaddr_t *addr, int timeout, tcp_stop_cb_t stop, void *obj);
// No time-out, no stop callback.
int tcp_make_connection3(vbuf_t *host, vbuf_t *port, const char *localaddr, int localport,
                         zav_ipaddr_t *addr);
// No time-out, no stop callback, no address record.
int tcp_make_connection2(vbuf_t *host, vbuf_t *port, const char *localaddr, int localport);
// Blocking connect without local address (the ZRP client's connect).
int tcp_make_connection(vbuf_t *host, vbuf_t *port);

// Sets O_NONBLOCK (the previous flags go to *oldflags when given).  0, or
// -1 after a WARNING when fcntl fails.  The descriptor is never closed
// here: it may be shared, and only its owner closes it.
int tcp_set_nonblocking(int fd, int *oldflags);

// Opens listening sockets on every address of `host` (null or empty: all
// local addresses) and `port`.  0 when at least one socket was made (they
// are in `fi`), -1 otherwise (`fi` cleared).
int tcp_make_listener(vbuf_t *host, vbuf_t *port, fdinfo_t *fi);
// Frees the array and sets the count to 0; the sockets stay open (their
// owner closes them).
void fdinfo_clear(fdinfo_t *fi);
// Closes every socket, then fdinfo_clear.
void fdinfo_close(fdinfo_t *fi);
// True when the count is above 0.
int fdinfo_isopen(const fdinfo_t *fi);
// Appends the descriptors in decimal joined by "/"; returns the new length.
int fdinfo_print(const fdinfo_t *fi, vbuf_t *v);
// New array (caller frees with oqa_free) of one poll entry per socket
// waiting for input; *count gets the number.  Null when there are none.
struct pollfd *fdinfo_pollfd(const fdinfo_t *fi, int *count);

// Accepts one connection.  `addrbuf` (size `addrsize`) gets the peer's
// numeric address, `portbuf` (may be null) its numeric port, `addr` (may be
// null) its socket address; the buffers are emptied first.  Returns the new
// descriptor or -1.
int fd_accept(int lfd, char *addrbuf, int addrsize, zav_ipaddr_t *addr, char *portbuf, int portsize);

// Stores length and address; a null address clears the record to zeros.
void ipaddr_set(zav_ipaddr_t *rec, const struct sockaddr *sa, socklen_t len);
void ipaddr_copy(zav_ipaddr_t *dst, const zav_ipaddr_t *src);
// True when length and address bytes are equal.
int ipaddr_compare(const zav_ipaddr_t *a, const zav_ipaddr_t *b);
// Writes the host name of the address into `buf` (its numeric form when
// `numeric` is set or the reverse look-up fails; "?, rc N" when both fail)
// and returns `buf`.
char *ipaddr_name(const zav_ipaddr_t *rec, char *buf, int size, int numeric);
// Numeric text of an IPv4 address into `buf`; returns `buf`.
char *xinet_ntoa(struct in_addr in, char *buf, int size);

#ifdef __cplusplus
}
#endif
