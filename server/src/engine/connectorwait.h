// The waiting room of incoming connectors: a connection just accepted (and
// admitted by the access list) waits here, on a few threads with epoll,
// until its first request has come whole; only then does an instance thread of
// its connector take it (connectorwait_park, connectorwait_readyfd,
// connectorwait_take, polled in the accept turn beside the listening
// sockets).
// An instance is therefore never held by a client that connects and sends
// nothing, or sends its first request (its log-in, as a rule) a byte at a
// time: such clients cost a descriptor, not a thread, however many there
// are.
//
// Each protocol that uses the room says when a first request is whole
// (connectorwait_protocol): the module that serves the protocol registers
// it at start-up.  Connections of other protocols are served as they are
// accepted.  The room looks at the bytes without taking them (MSG_PEEK), at
// most as many as the protocol's limit, so the instance reads the request
// from the socket as if it came straight from accept; a connection that
// has sent that many without a whole request is handed over too, and the
// instance's reader refuses what it cannot take.  A first request that
// announces more than the room looks at is no log-in: the room closes its
// connection (an instance would only wait for bytes that never come), after
// the protocol's last words when it has some (connectorwait_refusing).  A protocol whose server
// speaks first gives its greeting, which the room writes (after the
// connector's PROMPT, when it has one) before the connection waits; the
// instance then knows it was greeted (child flag CCF_GREETED).  A
// connection of a connector that speaks TLS from the first byte shakes
// hands in the room, a step at a time as the peer's records come; the room
// then greets it and reads its requests over TLS, and the session goes to
// the instance with the connection (one whose handshake fails goes to an
// instance that refuses it, child flag CCF_TLS_FAILED).  Its server
// session is made when its first byte comes: until then it costs what a
// plain connection costs.  TLS connections wait on threads of their own
// (lanes, one per processor), so the signing of handshakes never delays a
// plain connection; one connector's handshakes (or one address's) never
// take every lane, and a client that has reset its connection (or closed
// its side) before its hello is answered is closed with nothing signed for
// it.
//
// A client that has to log in (a connector with users or a proxy, a peer
// not logged in by its address; ZRP always) is answered in the room: a
// protocol that answers there (connectorwait_answering,
// connectorwait_answering_kept) is given each whole request, and every
// request that is no log-in gets its answer from the room, as the session
// would have given it, while the connection waits on for its log-in; only
// the log-in goes to an instance.  A connection that was answered so must
// log in within its connector's log-in deadline (connector_login_secs)
// from its first such answer (for a client that speaks at once, its
// accept), however much it keeps sending; one that makes more than 64
// requests before its log-in (no client needs that many), and one whose
// answers the peer does not read (the socket takes no more), is closed.
// Both count per connection across every return from an instance: a
// session that refuses a log-in gives the connection back with them
// (connectorwait_park_resumed, connectorwait_login_t), the refused log-in
// counted, so a connection cannot guess passwords without end.  The room serves its connections in turns, each turn
// at most 4 answers or one handshake step per connection: a connection
// that floods the room delays the others by one turn, never by its whole
// flood.  A connection the room ends after its last words (a request the
// protocol answers so, -1), or after the last answer it was due (a request
// past the bound), has what it sent behind them read away first, so that
// the close does not reset them away.
//
// Limits: a connection that sends nothing for its connector's IDLETIMEOUT
// (30 s when unset), or whose first request is not whole 30 s after its
// first byte, is closed; so are those of a connector removed (once the
// reload that removed it has ended) or forced closed.  A request already
// whole when it is accepted is served at once.
//
// An instance may give a connection back between its requests
// (connector_return_to_room: an HTTP client, an SMTP client that has just
// started TLS), with its TLS session when it runs one; it waits as one
// just accepted.  An HTTP client's log-in waits with it
// (connectorwait_park_logged_in): the room answers none of its requests
// as before a log-in, gives it the idle limit of a logged-in session, and
// hands the log-in to the instance that serves its next request.
//
// A request whose client waits for an interim answer before it sends the
// rest (HTTP's "Expect: 100-continue") gets that answer from the room
// (connectorwait_interim), which then waits for the rest as for any begun
// request.
//
// Lifecycle: connectorwait_install opens the room (again at every call;
// until then connections are served as they are accepted); the room's
// threads start at the first parked connection; connectorwait_shutdown
// (after every connector thread has ended, before the connectors are
// freed) stops them and closes what is still waiting.
//
// Thread-safety: a waiting connection belongs to one thread of the room
// (the accepting instance's until park hands it over), which does its I/O,
// handshake and answers without a lock; one lock guards only the shared
// tables (the protocols, the connections handed over and those ready for
// an instance).  The engine calls park from the accepting instance and
// readyfd/take from the instance holding the accept lock.
//
// Refresh: the room reads its connectors' settings (PROMPT in the greeting,
// and whatever the protocols' callbacks read: XAUTH, TLS, the interface
// version, the subprotocol) with no copy of its own, and a refresh swaps
// and frees them.  Every thread of the room is therefore a pause gate
// (connector_pausegate_register): a refresh changes settings only while the
// room's threads stand still, as the instances' do.  The callbacks may read
// their connector's settings freely, and must keep nothing of them past
// their return.  A log-in the room keeps is no setting: it holds a session
// of its user, whose record a reload of the users keeps until its last
// session ends, as it does for a session on an instance, and its own copy
// of the user name.
#pragma once

#include "base/ssl.h"
#include "base/vbuf.h"
#include "engine/connector.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 when bytes (n > 0: all the connection has sent so far) hold its whole
// first request, 0 while more must come, -1 when they announce a first
// request longer than the protocol's most (the room closes the
// connection), 2 when they hold all an instance needs to begin but the
// rest (a body) is still coming: the room waits for it the protocol's
// patience (connectorwait_patience) and then hands the connection over
// late (child flag CCF_LATE).  c is the connection's connector (read only).  Pure: no
// I/O, no lock.
typedef int (*connectorwait_whole_t)(const connector_t *c, const char *bytes, int n);
// The most bytes of a connection of c the room looks at: a first request
// longer than that goes to an instance as it is.
typedef int (*connectorwait_most_t)(const connector_t *c);
// Appends the greeting a new connection of c gets before it waits.
typedef void (*connectorwait_greeting_t)(const connector_t *c, vbuf_t *out);

// Answers a whole request of a client that has yet to log in (bytes, n: all
// it has sent, starting with the request): the request's length (> 0) with
// its answer appended to reply (nothing for a request the protocol does not
// answer), the connection waiting on; 0 for a log-in (an instance serves
// it); -1 with the last words in reply (perhaps none) when the connection
// ends.  No I/O on the connection (the room writes the answer); it may
// write the connector's PDU log lines (connector_logpdu_room).  The room
// calls the protocol's callbacks on several threads at once (for different
// connections): they keep no state of their own (a protocol whose answers
// depend on earlier ones keeps an int per connection in the room:
// connectorwait_answer_kept_t).
typedef int (*connectorwait_answer_t)(const connector_t *c, const char *bytes, int n, vbuf_t *reply);
// connectorwait_answer_t for a protocol whose answer depends on what it
// answered the connection before (a count of requests in a row): *kept is
// the connection's own int, 0 whenever the room takes the connection
// (from accept or back from an instance), which the callback may change
// and finds again at its next call for the connection.
// It may also give CONNECTORWAIT_GOES_ON: the request is an exchange whose
// rest is still to come (a log-in in steps); reply holds the prompts due
// (perhaps none), and the request's bytes stay unread.  With prompts the
// room writes them and calls again at once; without, once more has come.
// A prompt that poses a challenge the log-in answers (SMTP's CRAM-MD5) puts
// it in challenge (empty at each call): the room keeps it in place of one
// kept before, and hands the last one to the instance with the connection
// (connectorwait_login_t), which checks the answer against it.
typedef int (*connectorwait_answer_kept_t)(const connector_t *c, const char *bytes, int n, vbuf_t *reply, int *kept,
                                           vbuf_t *challenge);
#define CONNECTORWAIT_GOES_ON (-2)

// Appends to out the interim words a client waits for before it sends the
// rest of a request that whole found begun (2) (HTTP's "100 Continue"):
// nothing when it waits for none.  Pure, as whole.
typedef void (*connectorwait_interim_t)(const connector_t *c, const char *bytes, int n, vbuf_t *out);
// Appends the last words the room writes to a connection whose request
// announces more than the protocol's most (whole gave -1) before it closes
// it (bytes, n: what the room has seen, the request's start).  Pure, as
// connectorwait_answer_t.
typedef void (*connectorwait_refused_t)(const connector_t *c, const char *bytes, int n, vbuf_t *reply);

// Lets connections of that protocol wait in the room (whole and most as
// above; greeting null for a protocol whose client speaks first).  A later
// call for the protocol replaces the entry.
void connectorwait_protocol(int protocol, connectorwait_whole_t whole, connectorwait_most_t most,
                            connectorwait_greeting_t greeting);
// The last words of that protocol to a request refused as too long (null,
// the default: none; the connection is closed).
void connectorwait_refusing(int protocol, connectorwait_refused_t refused);
// The seconds the room waits for the rest of a request its protocol found
// begun (whole gave 2) before it hands the connection over late; 0 (the
// default): until the whole-request limit, when the connection is closed.
void connectorwait_patience(int protocol, int secs);
// Lets the room answer what a client of that protocol sends before its
// log-in; always: every client logs in (else only those of a connector with
// users or a proxy whose peer is not logged in by its address).
void connectorwait_answering(int protocol, connectorwait_answer_t answer, int always);
// The answers for a connection whose TLS its session started (SMTP's
// STARTTLS; connectorwait_park_secured), where they differ from those in
// the clear.
void connectorwait_answering_secured(int protocol, connectorwait_answer_t answer);
// connectorwait_answering with answers that keep a count per connection
// (connectorwait_answer_kept_t), for connections in the clear and for
// those whose TLS their session started (secured; null: answer).  They
// are used instead of what connectorwait_answering and
// connectorwait_answering_secured gave.
void connectorwait_answering_kept(int protocol, connectorwait_answer_kept_t answer,
                                  connectorwait_answer_kept_t secured, int always);
// A first request framed by a start and an end byte: 1 when bytes hold end
// after a start byte, or begin with anything else (not this protocol's
// request: the instance refuses it).  start 0: no start byte, the request
// ends at the first end byte.
int connectorwait_framed(const char *bytes, int n, char start, char end);

// The room writes a begun request's interim words (once per request) while
// it waits for the rest; the instance that takes the connection knows they
// were written (child flag CCF_INTERIM).
void connectorwait_interim(int protocol, connectorwait_interim_t interim);

// A log-in a connection keeps between its requests (an HTTP client's: a
// log-in carries over to the next requests of its session): the user
// record, one of whose sessions it holds, and the session's user name; and
// the challenge the room wrote for a log-in under way (the last one a
// protocol's prompt posed, connectorwait_answer_kept_t), which only the
// session that takes the connection may check an answer against.  Each may
// be null.  For a connection yet to log in, connectorwait_take_login also
// gives what its log-in has cost so far, which the session gives back if
// it returns the connection (connectorwait_park_resumed): since when its
// log-in deadline runs (xtime_getsecs; 0: not begun, it begins now) and
// the requests it has made.
typedef struct connectorwait_login_t {
    accessuser_t *au;
    char *username;
    char *challenge;
    time_t since;
    int requests;
} connectorwait_login_t;

// Ends what a log-in taken with a connection holds (its user's session, the
// copies), for a connection closed before its session had it back.
void connectorwait_release_login(connectorwait_login_t *login);

void connectorwait_install(void);
void connectorwait_shutdown(void);
// Takes a connection just accepted and admitted by the access list (1: the
// room holds it now; 0: serve it at once, as always while the room is
// closed) and hands it back once its first request has arrived.
int connectorwait_park(connector_t *c, int fd, const char *addr, const char *port, const zav_ipaddr_t *peer);
// connectorwait_park for a connection an instance gives back (1: the room
// holds it now): the n bytes it had read ahead of the socket come first
// when the room looks for a whole request, and go to the instance with the
// connection.  The room greets and answers none of it.  ssl: the
// connection's TLS session (on fd), which the room owns when it holds the
// connection; null for a plain connection.
int connectorwait_park_carrying(connector_t *c, int fd, const char *addr, const char *port,
                                const zav_ipaddr_t *peer, const char *carried, int n, struct ssl_st *ssl);
// connectorwait_park for a connection whose session has just started TLS on
// it (a handshake after SMTP's STARTTLS, ssl on fd): it waits as one just
// accepted and already greeted, answered over TLS until its log-in, with
// the protocol's answers for such connections.  The room owns ssl when it
// holds the connection (1); else it stays the caller's.
int connectorwait_park_secured(connector_t *c, int fd, const char *addr, const char *port,
                               const zav_ipaddr_t *peer, struct ssl_st *ssl);
// connectorwait_park for a connection whose session gives it back before
// its log-in (a log-in refused, or TLS its session has accepted to start):
// it waits as one greeted and answered since `since` (xtime_getsecs), so
// its log-in deadline runs on, having made `requests` requests (those the
// session served included), and is answered as before until its next
// log-in.  carried, n and ssl as connectorwait_park_carrying; secured: its
// session started TLS on it, and with ssl null the room runs the
// handshake (the session has said it is ready for one).  1: the room holds
// the connection (and owns ssl); 0: the caller serves on.
int connectorwait_park_resumed(connector_t *c, int fd, const char *addr, const char *port,
                               const zav_ipaddr_t *peer, const char *carried, int n, struct ssl_st *ssl,
                               int secured, time_t since, int requests);
// connectorwait_park_carrying for a connection whose session keeps its
// log-in (login; the room owns what it holds once it returns 1, and
// releases the user's session when it closes the connection): it waits,
// answered by none of the room's answers before a log-in, until its next
// request or idle_secs (0: until the peer closes), and the instance that
// takes it gets the log-in back (connectorwait_take_login).
int connectorwait_park_logged_in(connector_t *c, int fd, const char *addr, const char *port,
                                 const zav_ipaddr_t *peer, const char *carried, int n, struct ssl_st *ssl,
                                 const connectorwait_login_t *login, int idle_secs);
// connectorwait_take that also gives the log-in the connection kept (every
// field null when none), which the caller owns (the strings are freed with
// oqa_free).
int connectorwait_take_login(connector_t *c, int *fd, char *addr, int addrsize, char *port, int portsize,
                             zav_ipaddr_t *peer, int *flags, vbuf_t *carried, struct ssl_st **ssl,
                             connectorwait_login_t *login);
// 1 when bytes hold a whole request of c's protocol (so a connection that
// has them need not wait in the room), else 0.
int connectorwait_whole(const connector_t *c, const char *bytes, int n);
// A descriptor that is readable while connections wait for an instance of
// c (-1: none).
int connectorwait_readyfd(connector_t *c);
// One connection ready for an instance of c with its peer's address and
// port and the child flags it starts with (CCF_GREETED: the room greeted
// it; CCF_LATE: its request's rest did not come in time; CCF_TLS_FAILED),
// or 0 when none is left.  carried (may be null) gets the bytes read ahead
// of the socket: what the connection brought back with it
// (connectorwait_park_carrying), and over TLS what the room read.  ssl (may
// be null: the session is then freed) gets the connection's established
// TLS session, which the caller owns; null for a plain connection.
int connectorwait_take(connector_t *c, int *fd, char *addr, int addrsize, char *port, int portsize,
                       zav_ipaddr_t *peer, int *flags, vbuf_t *carried, struct ssl_st **ssl);
// Ends every connection that waits in the room with its log-in (and every
// one handed over with it, not yet taken), releasing its user's session:
// a refresh that closes every session ends these too, as it ended them
// when they waited on an instance.  Returns once every thread of the room
// has done so (bounded by a few seconds).  Connections yet to log in, and
// those that wait without a log-in, stay.
void connectorwait_end_logins(void);
// Connections waiting for their first request and connections ready for an
// instance (all connectors).
int connectorwait_waiting(void);
int connectorwait_ready(void);
// Connections ready for an instance of c.
int connectorwait_ready_for(connector_t *c);

#ifdef __cplusplus
}
#endif
