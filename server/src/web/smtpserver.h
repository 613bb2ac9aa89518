// The SMTP server of an incoming connector: mail clients and other mail
// servers deliver mails over ESMTP, and each accepted mail becomes one
// message per recipient that enters the gateway like any received message.
// A delivery status notification (multipart/report) is not turned into a
// message: it is matched to the pending delivery report of a message this
// gateway sent by mail, and that report is delivered with the outcome the
// notification gives (delivered, relayed, failed; delayed gives none).
//
// The connector engine accepts each connection and runs smtp_server on the
// instance thread for it; the session lives in one smtpsession_t for the
// life of the connection.  What the session needs from the daemon layer
// (the IP lists, the CRAM-MD5 login) comes through smtpserver_hooks(),
// filled at start-up.
//
// Safety against the peer:
//   - STARTTLS throws away whatever the client sent after the command in
//     the clear: a command slipped in behind it would otherwise run as if
//     it had come over TLS.  A failed handshake ends the connection and
//     the session never counts as TLS;
//   - passwords and digests are compared in constant time;
//   - every AUTH method logs in through the accounts' one login: a wrong
//     CRAM-MD5 digest counts towards the account's failed-login lock as a
//     wrong password does, and the connector's own XAUTHUSERNAME binds its
//     account only after the account's checks (session limit, IP rules,
//     certificate, lock);
//   - AUTH user names longer than 255 characters fail with 535;
//   - lines end with CR LF only.  A bare CR or LF inside the mail text is
//     text, so the text ends only at CR LF "." CR LF: a lone LF "." LF
//     that a mail server in front let through cannot end the mail and run
//     what follows as a second mail with a sender and recipients nobody
//     checked.  A command line holding a bare CR or LF is refused;
//   - a mail is read to its end even when it is too long, so the session
//     stays in step, and never grows past the connector's limit.
//
// Until its first command the session must serve (STARTTLS, AUTH, and
// without AUTH its first MAIL) a client waits in the engine's waiting room,
// which answers what comes before with the session's own answers (one
// function gives both), including the end of a client that sends more than
// twenty commands in a row without progress, AUTH LOGIN's prompts and AUTH
// CRAM-MD5's challenge (the session takes the exchange once every answer
// is in, and does not prompt again; it checks a CRAM-MD5 digest against
// the challenge the room wrote, which comes with the connection and is
// answered once); a client without AUTH whose MAIL is taken is logged in,
// and one whose MAIL is refused before that goes back to the room.
//
// Every line read and every reply written is one line of the PDU log.
//
// Thread-safety: one session per connection and thread; the pure helpers
// below are safe from any thread.
#pragma once

#include "base/pbuf.h"
#include "base/vbuf.h"
#include "engine/connector.h"
#include "model/address.h"

#ifdef __cplusplus
extern "C" {
#endif

// Longest AUTH user name taken.
#define SMTPSERVER_MAXUSER 255
// Longest host name used in replies and challenges.
#define SMTPSERVER_MAXHOST 63

typedef struct smtpsession_t {
    int seenauth;          // 1 after a successful AUTH
    int fromlocal;         // 1 when the MAIL sender is in a local domain
    int tls;               // 1 after a completed STARTTLS
    vbuf_t ret;            // RET parameter of MAIL
    vbuf_t envid;          // ENVID parameter of MAIL
    address_t *from;       // the sender, null before MAIL
    pbuf_t *recipients;    // address_t, freed with the list
    connectorchild_t *cc;
    connectorthread_t *ct;
} smtpsession_t;

typedef struct smtpserver_hooks_t {
    // 1 when the client's address is in the list (LOCALIPS).
    int (*ipaccess_isok)(const pbuf_t *list, const zav_ipaddr_t *client);
    // The CRAM-MD5 login: digest (32 hexadecimal digits) must be the
    // HMAC-MD5 of challenge keyed with secret when given (the connector's
    // own password for its own user name), else with the password of the
    // account of that name; the account is then checked and bound as by
    // any other login, and a wrong digest counts as a wrong password.  The
    // login's result code (0 accepted).
    int (*accessuser_login_crammd5)(connectorchild_t *cc, const char *user, const char *challenge,
                                    const char *digest, const char *secret);
} smtpserver_hooks_t;

smtpserver_hooks_t *smtpserver_hooks(void);

// Installs smtp_server in the engine's hook table.  Once at start-up.
void smtpserver_install(void);

// Serves one connection from greeting to close (engine hook).  0.
int smtp_server(connectorthread_t *ct);

// ---- pure helpers ---------------------------------------------------------

// The argument of MAIL or RCPT (the text after "FROM:" / "TO:"): the
// address between the first "<" and the next ">", trailing spaces
// removed, into addr->formatted; then the parameters: RET= and ENVID= go
// to ret and envid (either may be null), NOTIFY= sets addr->dlr (0 for
// NEVER, else 1), ORCPT= goes to addr->orig.  0, or -1 without an address
// in angle brackets.
int smtp_parse_address(const char *arg, address_t *addr, vbuf_t *ret, vbuf_t *envid);

// 1 when a and b hold the same bytes, compared in constant time for equal
// lengths (different lengths differ at once: the length of a secret is
// not what is guarded).  Null equals nothing.
int smtp_secret_equal(const char *a, const char *b);
// Calls of smtp_secret_equal so far (every secret check goes through it).
long smtp_secret_compares(void);

// The AUTH methods (SMTP_AUTH_* bits of web/smtp.h) offered for an XAUTH
// value: the one it names, else all three.
int smtp_auth_methods(const char *xauth);

// One delivery-status part (RFC 3464).  For every per-recipient block
// with a final outcome each() is called with the original envelope id
// (which must begin with "QE"), the original (else final) recipient
// without its "rfc822;" type, the report status (ZRP_STATUS_DELIVERED for
// delivered and expanded, ZRP_STATUS_RELAYED for relayed,
// ZRP_STATUS_FAILED for failed) and the Status code ("5.1.1"); delayed
// and unknown actions give no call.  Returns the number of calls, -1
// without an envelope id starting with "QE", -2 without a recipient.
int smtp_dsn_read(const char *text, int len,
                  void (*each)(void *arg, const char *reference, const char *recipient, int status,
                               const char *statuscode),
                  void *arg);

#ifdef __cplusplus
}
#endif
