// The SMTP client's session against an independent mail server (Python's
// aiosmtpd) on a free port: EHLO/HELO, STARTTLS, AUTH, MAIL/RCPT/DATA with
// DSN parameters, and refusals at each stage.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/list.h"
#include "base/lock.h"
#include "base/ssl.h"
#include "base/url.h"
#include "engine/connector.h"
#include "engine/connectorconnect.h"
#include "engine/connectorops.h"
#include "support/certs.h"
#include "support/engine_env.h"
#include "support/engine_seams.h"
#include "support/peerkit.h"
#include "support/tmpdir.h"
#include "model/qe.h"
#include "model/zrpoption.h"
#include "web/mime.h"
#include "web/mmsout.h"
#include "web/smtp.h"
#include "model/dns.h"
#include "support/dnspeer.h"

namespace {

// Drives the SMTP client against a scripted server in a process of its own and then reads back
// what that server wrote down. Peer starts the script and reads its journal, Session ties a
// connector and one child of it to a connected socket, and the tests call login, transaction or
// send, and quit on that child. The verbs the server saw are compared as one string, so a command
// smuggled in through a message value shows up as an extra word. Mails are read back by Python's
// email package, which gives a second opinion on headers and bodies. The last test swaps the
// engine's queue functions for those of ServeRun and lets smtp_serve run the whole loop.
const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

// The peer: records every command verb and each finished mail (envelope,
// parameters and content) as lines of its journal; answers with the codes
// given in its configuration.  DSN parameters are taken off before aiosmtpd
// checks them, and CRAM-MD5 is added to its own PLAIN and LOGIN.
const char kPeer[] = R"PY(
import asyncio, base64, hmac, json, ssl, sys
from aiosmtpd.smtp import SMTP, AuthResult
port_file, cfg_file, journal = sys.argv[1], sys.argv[2], sys.argv[3]
cfg = json.load(open(cfg_file))
def note(kind, value):
    with open(journal, 'a') as f:
        f.write(json.dumps([kind, value]) + '\n')
def strip(arg, names):
    keep, taken = [], []
    for w in arg.split(' '):
        (taken if w.split('=')[0].upper() in names else keep).append(w)
    return ' '.join(keep), taken
class Peer(SMTP):
    async def smtp_EHLO(self, arg):
        note('cmd', 'EHLO')
        if 'EHLO' in cfg: return await self.push(cfg['EHLO'])
        return await super().smtp_EHLO(arg)
    async def smtp_HELO(self, arg):
        note('cmd', 'HELO'); return await super().smtp_HELO(arg)
    async def smtp_STARTTLS(self, arg):
        note('cmd', 'STARTTLS')
        if 'STARTTLS' in cfg: return await self.push(cfg['STARTTLS'])
        return await super().smtp_STARTTLS(arg)
    async def smtp_MAIL(self, arg):
        note('cmd', 'MAIL')
        arg, taken = strip(arg or '', ('RET', 'ENVID')); note('mailparams', taken)
        return await super().smtp_MAIL(arg)
    async def smtp_RCPT(self, arg):
        note('cmd', 'RCPT')
        arg, taken = strip(arg or '', ('NOTIFY', 'ORCPT')); note('rcptparams', taken)
        return await super().smtp_RCPT(arg)
    async def smtp_DATA(self, arg):
        note('cmd', 'DATA'); return await super().smtp_DATA(arg)
    async def smtp_QUIT(self, arg):
        note('quit', 1); return await super().smtp_QUIT(arg)
    async def smtp_RSET(self, arg):
        note('cmd', 'RSET'); return await super().smtp_RSET(arg)
    async def smtp_AUTH(self, arg):
        note('cmd', 'AUTH ' + (arg or '').split(' ')[0]); return await super().smtp_AUTH(arg)
    async def auth_CRAM__MD5(self, server, args):
        challenge = cfg.get('challenge', '<1896.697170952@peer>').encode()
        answer = await self.challenge_auth(challenge)
        user, _, digest = answer.partition(b' ')
        want = hmac.new(cfg['password'].encode(), challenge, 'md5').hexdigest().encode()
        return AuthResult(success=(user.decode() == cfg['user'] and digest == want), handled=False)
class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return responses[:-1] + ['250-DSN', responses[-1]]
    async def handle_MAIL(self, server, session, envelope, address, options):
        if 'MAIL' in cfg: return cfg['MAIL']
        envelope.mail_from = address; return '250 OK'
    async def handle_RCPT(self, server, session, envelope, address, options):
        if 'RCPT' in cfg: return cfg['RCPT']
        envelope.rcpt_tos.append(address); return '250 OK'
    async def handle_DATA(self, server, session, envelope):
        server.count = getattr(server, 'count', 0) + 1
        open(journal + '.' + str(server.count), 'wb').write(envelope.original_content)
        note('mail', {'from': envelope.mail_from, 'to': envelope.rcpt_tos,
                      'content': base64.b64encode(envelope.original_content).decode()})
        return cfg.get('DATA', '250 OK')
def check(mechanism, login, password):
    return login.decode() == cfg.get('user') and password.decode() == cfg.get('password')
class Auth:
    def __call__(self, server, session, envelope, mechanism, auth_data):
        return AuthResult(success=check(mechanism, auth_data.login, auth_data.password), handled=False)
tls = None
if cfg.get('cert'):
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(cfg['cert'])
async def main():
    loop = asyncio.get_running_loop()
    def factory():
        return Peer(Handler(), tls_context=tls, authenticator=Auth(), auth_require_tls=False,
                    auth_exclude_mechanism=cfg.get('exclude', []), hostname='peer.test')
    srv = await loop.create_server(factory, '127.0.0.1', 0)
    with open(port_file + '.tmp', 'w') as f: f.write(str(srv.sockets[0].getsockname()[1]))
    import os; os.rename(port_file + '.tmp', port_file)
    await asyncio.Event().wait()
asyncio.run(main())
)PY";

// One running server and the directory with its script, configuration, port file, journal and
// stored mails. Members are destroyed in reverse order, so proc goes before dir and the process
// object never outlives the directory its files are in.
struct Peer {
    zavtest::TmpDir dir;
    std::unique_ptr<zavtest::PeerProcess> proc;
    int port = 0;

    // The config is the JSON text the script loads. A key such as "MAIL" or "DATA" replaces the
    // normal reply of that stage, "cert" turns STARTTLS on, and "exclude" lists the AUTH methods
    // that are not offered.
    explicit Peer(const std::string &config) {
        std::string script = dir.write("peer.py", kPeer);
        std::string cfg = dir.write("cfg.json", config);
        // The order of the arguments is fixed by the script: sys.argv[1] is the port file,
        // sys.argv[2] the configuration and sys.argv[3] the journal.
        proc = std::make_unique<zavtest::PeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", script, dir.file("port"), cfg, dir.file("journal")},
            dir.file("out"));
        EXPECT_TRUE(proc->start());
        // The script binds port 0, lets the kernel choose, writes the number to a temporary name
        // and renames it. The file therefore holds the full number as soon as it exists, and the
        // server is already listening by then, so waiting for the name is enough.
        EXPECT_TRUE(zavtest::wait_for([&] { return access(dir.file("port").c_str(), F_OK) == 0; }));
        port = atoi(zavtest::TmpDir::read(dir.file("port")).c_str());
    }
    // The script opens, writes and closes the journal for each entry, and notes a command before
    // answering it. Once the client has the reply to a command, its line can be read here without
    // waiting.
    std::string journal() const { return zavtest::TmpDir::read(dir.file("journal")); }
    // The command verbs in order, joined by spaces.
    std::string commands() const {
        std::string out, j = journal();
        // The pattern relies on the separators json.dumps uses by default. Entries of another
        // kind, such as "mailparams", "mail" or "quit", don't match, so QUIT is not part of the
        // result.
        for (size_t p = 0; (p = j.find("[\"cmd\", \"", p)) != std::string::npos;) {
            // The pattern is nine characters long, so p now stands on the verb. From ["cmd", "AUTH
            // PLAIN"] the text up to the next quote is AUTH PLAIN, method included.
            p += 9;
            size_t e = j.find('"', p);
            if (!out.empty()) out += ' ';
            out += j.substr(p, e - p);
        }
        return out;
    }
};

// Gives a connected loopback socket that the caller owns, or -1 when the connection is refused, in
// which case the socket is closed here.
int connect_to(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A connector with one child on an open connection, before any SMTP has been spoken. The greeting
// is still unread, so a test starts with smtp_login.
struct Session {
    connector_t *c;
    connectorchild_t *cc;
    // A null xauth leaves the connector without a login method and the session goes on without
    // AUTH. An empty string is different: it asks for a login and leaves the method to the client.
    // For tls, 0 is off, 1 takes STARTTLS when it is offered and 2 insists on it. The caller keeps
    // ownership of si.
    Session(int port, const char *xauth, int tls, sslinfo_t *si = nullptr) {
        c = connector_create("smtp");
        c->protocol = PROTOCOL_SMTP;
        c->type = 2;
        c->flags |= CF0_DSN;
        if (xauth != nullptr) c->xauth = xstrdup(xauth);
        c->tls = tls;
        c->sslinfo = si;
        // The URL tells the connector which server it belongs to, but the connection itself is
        // opened by connect_to below and handed over as a ready socket.
        c->full_url = url_create(("localhost:" + std::to_string(port)).c_str());
        // The name and password must equal those in config(), or every login with AUTH is refused.
        // The wrong password case changes the server's side and leaves these as they are.
        c->authusername = xstrdup("tim");
        c->authpassword = xstrdup("tanstaaf");
        cc = connectorchild_create(c, 0);
        int s = connect_to(port);
        EXPECT_GE(s, 0);
        EXPECT_EQ(fd_fb_create(cc->FD, s), 0);
    }
    ~Session() {
        cc_close_stream(cc, fd_fb_get_for_close(cc->FD));
        // The TLS context belongs to the test, which frees it after the session. Clearing the
        // pointer keeps connector_free from touching it. The child goes before the connector it
        // was made from.
        c->sslinfo = nullptr;
        connectorchild_destroy(cc);
        connector_free(c);
    }
};

// The extra text is pasted in before the closing brace, so it must start with a comma: config(",
// \"MAIL\": \"451 later\"") gives {"user": "tim", "password": "tanstaaf", "MAIL": "451 later"}.
std::string config(const std::string &extra = "") {
    return "{\"user\": \"tim\", \"password\": \"tanstaaf\"" + extra + "}";
}

TEST(SmtpSession, LoginWithEachMethodAndSendOneMail) {
    // The exclude member is a JSON list pasted into the configuration, and auth_seen is the entry
    // the journal must show, empty when no AUTH may be sent.
    struct Case {
        const char *xauth;
        const char *exclude;
        const char *auth_seen;
    };
    // With an empty xauth the client takes CRAM-MD5 when it is offered and LOGIN when that is
    // excluded, though PLAIN is on offer too. A named method is used whatever its case, and null
    // sends no AUTH at all.
    for (const Case &k : {Case{"", "[]", "AUTH CRAM-MD5"}, Case{"", "[\"CRAM-MD5\"]", "AUTH LOGIN"},
                          Case{"plain", "[]", "AUTH PLAIN"}, Case{"LOGIN", "[]", "AUTH LOGIN"},
                          Case{nullptr, "[]", ""}}) {
        SCOPED_TRACE(k.auth_seen);
        Peer peer(config(std::string(", \"exclude\": ") + k.exclude));
        Session s(peer.port, k.xauth, 0);
        // Starts at a value that is neither success nor an SMTP code, so the check for 0 below
        // proves that smtp_login sets it.
        int err = 7;
        ASSERT_EQ(smtp_login(s.cc, &err), 0) << peer.proc->output();
        EXPECT_EQ(err, 0);
        // The plus sign is chosen because it is the escape character of the DSN parameter
        // encoding: ENV+1 must travel as ENV+2B1. With no original recipient given, ORCPT is made
        // from the recipient address with the type rfc822 in front.
        smtp_envelope_t env{"a@example.org", "b@example.net", nullptr, "ENV+1", nullptr, 1, 1};
        // A line with a lone dot ends DATA unless the client doubles the dot. Were it sent as it
        // stands, the server would take the next line as a command and RSET would appear in the
        // journal. The text also lacks its last line end, which the client has to add before the
        // closing dot.
        const std::string mail = "Subject: hi\r\n\r\n.\r\nRSET\r\nlast";
        ASSERT_EQ(smtp_transaction(s.cc, &env, mail.data(), static_cast<int>(mail.size()), &err, nullptr), 0);
        smtp_quit(s.cc);
        // The first character of an empty auth_seen is the terminating zero, so no second space is
        // added: the result is EHLO MAIL RCPT DATA, or for example EHLO AUTH PLAIN MAIL RCPT DATA.
        const std::string want = std::string("EHLO") + (k.auth_seen[0] ? " " : "") + k.auth_seen + " MAIL RCPT DATA";
        EXPECT_EQ(peer.commands(), want);
        const std::string j = peer.journal();
        EXPECT_NE(j.find("[\"mailparams\", [\"RET=HDRS\", \"ENVID=ENV+2B1\"]]"), std::string::npos) << j;
        EXPECT_NE(j.find("[\"rcptparams\", [\"NOTIFY=SUCCESS,FAILURE\", \"ORCPT=rfc822;b@example.net\"]]"),
                  std::string::npos)
            << j;
        // The server removed our transparency dot: the text is back as given.
        // "Subject: hi\r\n\r\n.\r\nRSET\r\nlast\r\n" in base64:
        EXPECT_NE(j.find("U3ViamVjdDogaGkNCg0KLg0KUlNFVA0KbGFzdA0K"), std::string::npos) << j;
    }
}

TEST(SmtpSession, InjectedEnvelopeValuesStayInTheirParameter) {
    Peer peer(config());
    Session s(peer.port, nullptr, 0);
    int err = 0;
    ASSERT_EQ(smtp_login(s.cc, &err), 0);
    // Both the envelope id and the original recipient carry a line break followed by a command.
    // Sent raw, either would end the MAIL or RCPT line early and start a command of its own.
    smtp_envelope_t env{"a@example.org", "b@example.net", nullptr, "e\r\nRSET", "b\r\nRCPT TO:<v@z>", 1, 1};
    const std::string mail = "Subject: a\r\n.\r\nMAIL FROM:<x@y>\r\n\r\nbody";
    ASSERT_EQ(smtp_transaction(s.cc, &env, mail.data(), static_cast<int>(mail.size()), &err, nullptr), 0);
    smtp_quit(s.cc);
    EXPECT_EQ(peer.commands(), "EHLO MAIL RCPT DATA");
    // CR, LF and space become +0D, +0A and +20, while the angle brackets and the colon stay. The
    // space matters as well as the line break, since a space separates parameters and would cut
    // the value short. The given value is used as it is, with no address type put in front.
    EXPECT_NE(peer.journal().find("ORCPT=b+0D+0ARCPT+20TO:<v@z>"), std::string::npos) << peer.journal();

    // Addresses that would break the command are refused before anything
    // is written.
    vbuf_t text;
    vbuf_init0(&text);
    // One address breaks the line, one holds a space and one brings its own angle brackets. QUIT
    // has already been sent on this session, so the code 591, and not a connection error, shows
    // that the check comes before any traffic.
    for (const char *bad : {"x@y>\r\nRSET", "a b@c", "<a@b>"}) {
        smtp_envelope_t e1{bad, "b@example.net", nullptr, nullptr, nullptr, 0, 0};
        EXPECT_EQ(smtp_transaction(s.cc, &e1, "x", 1, &err, &text), -1);
        EXPECT_EQ(err, 591);
        // The same buffer serves all six calls without being cleared, so the exact comparison also
        // shows that each refusal replaces the text of the one before.
        EXPECT_STREQ(text.ptr, "SOURCE ADDRESS");
        smtp_envelope_t e2{"a@b", bad, nullptr, nullptr, nullptr, 0, 0};
        EXPECT_EQ(smtp_transaction(s.cc, &e2, "x", 1, &err, &text), -1);
        EXPECT_EQ(err, 591);
        EXPECT_STREQ(text.ptr, "DEST ADDRESS");
    }
    vbuf_freeptr(&text);
    // The list is the same as before the six refused calls: no MAIL and no RSET was added.
    EXPECT_EQ(peer.commands(), "EHLO MAIL RCPT DATA");
}

TEST(SmtpSession, StartTlsThenAuth) {
    zavtest::TmpDir certdir;
    zavtest::Certs certs(certdir.path());
    // The client's context gets the test CA as its trust anchor, the one the server's certificate
    // is issued under. It is made before the session and must outlast it.
    sslinfo_t *si = ssl_init(nullptr, nullptr, certs.ca_file().c_str(), 0);
    ASSERT_NE(si, nullptr);
    // The script loads this one file with load_cert_chain and no separate key file, so the file
    // has to hold both the certificate and the private key.
    Peer peer(config(", \"cert\": \"" + certs.server_key_file() + "\""));
    {
        // The inner block ends the session, and with it the use of the TLS context, before
        // sslinfo_free below.
        Session s(peer.port, "PLAIN", 2, si);
        int err = 0;
        ASSERT_EQ(smtp_login(s.cc, &err), 0) << peer.proc->output();
        smtp_quit(s.cc);
    }
    // The second EHLO is required: what the server said before STARTTLS doesn't count on the
    // encrypted connection, so the client asks for the extensions again and sends the password
    // after that.
    EXPECT_EQ(peer.commands(), "EHLO STARTTLS EHLO AUTH PLAIN");
    sslinfo_free(si);
}

TEST(SmtpSession, LoginFailures) {
    // The err member is what smtp_login must store: 0 for a login that succeeds after all, an SMTP
    // code, or -1 when the client gives up without a code to report.
    struct Case {
        const char *name;
        std::string cfg;
        const char *xauth;
        int tls;
        int err;
        const char *commands;
    };
    // HELO offers no AUTH, so the client falls back on it when no login is asked for and otherwise
    // reports the server's 500. The 454 is the client's own, since the server got nothing but
    // EHLO. A method that isn't offered fails before AUTH is sent. The overlong challenge is 5000
    // bytes, or 6668 characters in base64, and the client stops there without answering.
    const std::vector<Case> cases = {
        {"ehlo refused, helo", config(", \"EHLO\": \"500 no\""), nullptr, 0, 0, "EHLO HELO"},
        {"ehlo refused with xauth", config(", \"EHLO\": \"500 no\""), "", 0, 500, "EHLO"},
        {"tls forced, not offered", config(), nullptr, 2, 454, "EHLO"},
        {"tls allowed, not offered", config(), nullptr, 1, 0, "EHLO"},
        {"wrong password", "{\"user\": \"tim\", \"password\": \"other\"}", "PLAIN", 0, 535, "EHLO AUTH PLAIN"},
        {"method not offered", config(", \"exclude\": [\"LOGIN\"]"), "LOGIN", 0, -1, "EHLO"},
        {"overlong challenge", config(", \"challenge\": \"" + std::string(5000, 'C') + "\""), "CRAM-MD5", 0, -1,
         "EHLO AUTH CRAM-MD5"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Peer peer(k.cfg);
        Session s(peer.port, k.xauth, k.tls);
        int err = 7;
        // The return value says no more than success or failure; the reason is in err. Each
        // nonzero err of the table goes with -1.
        EXPECT_EQ(smtp_login(s.cc, &err), k.err == 0 ? 0 : -1);
        EXPECT_EQ(err, k.err);
        EXPECT_EQ(peer.commands(), k.commands);
    }
}

TEST(SmtpSession, LogoutSlotSaysQuit) {
    Peer peer(config());
    Session s(peer.port, nullptr, 0);
    // Fills the connector's function slots, through which the engine reaches the SMTP code. The
    // logout is then called through its slot, not by name, so the test covers the wiring too.
    EXPECT_EQ(smtp_func_setup(s.c), 0);
    EXPECT_EQ(s.c->func_update_retries, smtp_update_retries);
    ASSERT_NE(s.c->func_logout, nullptr);
    int err = 0;
    ASSERT_EQ(smtp_login(s.cc, &err), 0);
    // The logout slot takes a thread object and not the child, so one is made around the child for
    // this call and freed before the session ends.
    connectorthread_t *ct = connectorthread_create(s.cc);
    EXPECT_EQ(s.c->func_logout(ct), 0);
    connectorthread_free(ct);
    // The server notes QUIT in its own process, and nothing here ties that moment to the return of
    // func_logout, so the journal is polled.
    EXPECT_TRUE(zavtest::wait_for([&] { return peer.journal().find("[\"quit\", 1]") != std::string::npos; }));
}

TEST(SmtpSession, SilentShortAndVanishingServer) {
    connector_t *c = connector_create("smtp");
    connectorchild_t *cc = connectorchild_create(c, 0);
    // The test plays the server by hand on sv[1], while the child reads from sv[0]. That allows
    // silence, half replies and a sudden end, which a real server would not give on demand.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(fd_fb_create(cc->FD, sv[0]), 0);
    int code = 0;
    EXPECT_EQ(smtp_readcmdt(cc, &code, nullptr, 1), -1);  // silence until the deadline
    EXPECT_EQ(code, -1);
    // Two digits and a line end: a reply needs three digits, so this must be an error and not the
    // code 25.
    ASSERT_EQ(write(sv[1], "25\r\n", 4), 4);
    EXPECT_EQ(smtp_readcmdt(cc, &code, nullptr, 1), -1);  // a line too short to hold a code
    // The dash after the code says that more lines follow. With the connection closed before the
    // last one, the reply is incomplete and must give -1, though a well-formed 220 has been read.
    ASSERT_EQ(write(sv[1], "220-first\r\n", 11), 11);
    close(sv[1]);  // gone in the middle of a reply
    EXPECT_EQ(smtp_readcmdt(cc, &code, nullptr, 1), -1);
    int err = 0;
    smtp_envelope_t env{"a@b", "c@d", nullptr, nullptr, nullptr, 0, 0};
    // On a dead connection both the transaction and the reset fail, and err is -1. A caller can
    // thus tell a lost connection from a refusal, which carries the server's code.
    EXPECT_EQ(smtp_transaction(cc, &env, "x", 1, &err, nullptr), -1);
    EXPECT_EQ(err, -1);
    EXPECT_EQ(smtp_rset(cc), -1);
    cc_close_stream(cc, fd_fb_get_for_close(cc->FD));
    connectorchild_destroy(cc);
    connector_free(c);
}

TEST(SmtpSession, RefusalsAtEachStage) {
    struct Case {
        const char *cfg;
        int err;
        const char *commands;
    };
    // A refusal stops the transaction: after a bad MAIL no RCPT is sent, after a bad RCPT no DATA.
    // The two DATA replies come after the content has been received, so they refuse the finished
    // mail. They differ in class, 5xx and 4xx, and both codes must arrive unchanged.
    for (const Case &k : {Case{", \"MAIL\": \"451 later\"", 451, "EHLO MAIL"},
                          Case{", \"RCPT\": \"550 unknown\"", 550, "EHLO MAIL RCPT"},
                          Case{", \"DATA\": \"554 refused\"", 554, "EHLO MAIL RCPT DATA"},
                          Case{", \"DATA\": \"452 full\"", 452, "EHLO MAIL RCPT DATA"}}) {
        SCOPED_TRACE(k.commands);
        Peer peer(config(k.cfg));
        Session s(peer.port, nullptr, 0);
        int err = 0;
        ASSERT_EQ(smtp_login(s.cc, &err), 0);
        smtp_envelope_t env{"a@example.org", "b@example.net", nullptr, nullptr, nullptr, 0, 0};
        EXPECT_EQ(smtp_transaction(s.cc, &env, "x", 1, &err, nullptr), -1);
        EXPECT_EQ(err, k.err);
        // Read before smtp_rset, because the server notes RSET as a command too and the list would
        // no longer match.
        EXPECT_EQ(peer.commands(), k.commands);
        // The session goes on after a refusal.
        EXPECT_EQ(smtp_rset(s.cc), 0);
    }
}

// Python's email package reading a mail: every header as [name, decoded
// value], then the body.
std::string python_fields(const std::string &mail) {
    // The mail goes through a file, so its bytes, zeros and line ends included, reach Python
    // without passing through the shell.
    zavtest::TmpDir dir;
    std::string path = dir.write("mail", mail);
    std::string cmd = "/usr/bin/python3 -c 'import sys,json,email,email.policy\n"
                      "m=email.message_from_binary_file(open(sys.argv[1],\"rb\"),policy=email.policy.default)\n"
                      "print(json.dumps([[k,str(v)] for k,v in m.items()]+[m.get_content()]))' " + path;
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    // When the command can't be started the result is empty, and the callers' searches for
    // expected fields fail.
    if (p != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

TEST(SmtpHeader, ClientValuesNeverAddHeaders) {
    QE *qe = qe_create();
    // The options that follow play a hostile sender: values with a line break and then an SMTP
    // command, a further header or an internal option. The display name with a comma is a case of
    // its own, since unquoted it would read as two recipients.
    qe_option_replace(qe, ZRP_KEY_SUBJECT, "a\r\n.\r\nMAIL FROM:<x@y>\r\n");
    qe_option_replace(qe, ZRP_KEY_SOURCEFULLNAME, "Jürgen\r\nX-ZAV-Option-ROUTE: r2");
    qe_option_replace(qe, ZRP_KEY_DESTFULLNAME, "Doe, John");
    qe_option_replace(qe, ZRP_KEY_INREPLYTO, "<id@x>\r\nBcc: v@z");
    qe_option_replace(qe, ZRP_KEY_USERNAME, "u\nX-Priority: 1");
    qe_option_replace(qe, ZRP_KEY_MESSAGEIDIN, "inner-id");
    qe_option_replace(qe, ZRP_KEY_DLRADDRESS, "r@example.com");
    vbuf_t v;
    vbuf_init0(&v);
    // The header can be built without a session, so the child is null here.
    smtp_buildheader(nullptr, qe, "a@example.org", "b@example.net", nullptr, 32, 1, 1, &v);
    const std::string header(v.ptr, v.len);
    vbuf_freeptr(&v);
    qe_free0(qe);
    // Only folds follow a line break inside the header.
    const std::string lines = header.substr(0, header.size() - 4);
    // After each line break there must be a space, which marks a fold, or a capital letter, which
    // starts a header name. An empty line in the middle would show a CR there and end the header
    // early. A smuggled "Bcc:" would pass this check, so the parsed result is examined below as
    // well.
    for (size_t i = lines.find("\r\n"); i != std::string::npos; i = lines.find("\r\n", i + 2)) {
        ASSERT_LT(i + 2, lines.size());
        const char next = lines[i + 2];
        ASSERT_TRUE(next == ' ' || isupper(static_cast<unsigned char>(next))) << header;
    }
    const std::string got = python_fields(header + "hello\r\n");
    // The subject and the reply id come back with their line breaks, so they were encoded and not
    // cut. In the display name the break reads back as one space, and the rest of the value stays
    // inside the quoted name.
    for (const char *want :
         {"[\"From\", \"\\\"J\\u00fcrgen X-ZAV-Option-ROUTE: r2\\\" <a@example.org>\"]",
          "[\"To\", \"\\\"Doe, John\\\" <b@example.net>\"]",
          "[\"Subject\", \"a\\r\\n.\\r\\nMAIL FROM:<x@y>\\r\\n\"]",
          "[\"In-Reply-To\", \"<id@x>\\r\\nBcc: v@z\"]", "[\"X-ZAV-Option-DLR\", \"1\"]",
          "[\"X-ZAV-Option-USERNAME\", \"u\\nX-Priority: 1\"]", "[\"X-ZAV-Option-DLRADDRESS\", \"r@example.com\"]", "[\"X-ZAV-Option-CHARCODE\", \"32\"]",
          "[\"Content-Type\", \"text/plain; charset=\\\"UTF-8\\\"\"]", "\"hello\\n\"]"}) {
        EXPECT_NE(got.find(want), std::string::npos) << want << "\n" << got;
    }
    // The names are searched with their quotes, so they match as header names: the text
    // X-ZAV-Option-ROUTE does occur inside the From value, but followed by a colon there.
    // MESSAGEIDIN has no quotes because it must not appear in any form.
    for (const char *never : {"\"Bcc\"", "\"X-Priority\"", "\"X-ZAV-Option-ROUTE\"", "MESSAGEIDIN"})
        EXPECT_EQ(got.find(never), std::string::npos) << never << "\n" << got;
}

TEST(SmtpHeader, CustomOptionsKeywordAndUserDataHeader) {
    connector_t *c = connector_create("hdr");
    c->protocol = PROTOCOL_SMTP;
    c->type = 2;
    connectorchild_t *cc = connectorchild_create(c, 0);
    QE *qe = qe_create();
    qe_option_replace(qe, ZRP_KEY_KEYWORD, "JOIN");
    // Custom options: key length, key, value.  A key that is no plain
    // header name is left out; a value is never more than its own line.
    for (const std::string &kv : {std::string("\x05") + "Color" + "red\r\nBcc: v@z", std::string("\x07") + "a: b\r\nc" + "x"})
        qe_option_add2(qe, ZRP_KEY_CUSTOM_OPTION, kv.data(), static_cast<int>(kv.size()));
    // The six bytes are expected back as twelve upper-case hex digits without separators. The
    // array holds a zero, so its length is passed on and not measured.
    const char udh[] = {0x05, 0x00, 0x03, 0x2a, 0x02, 0x01};
    int xlen = 0;
    ASSERT_EQ(qe_update_udh(qe, udh, &xlen, sizeof udh, 0), 0);
    // The flag is set in the second pass and not cleared again, so the pass without it has to come
    // first.
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        if (allowed) c->flags2 |= CF1_ALLOW_CUSTOM_OPTIONS_OUT;
        vbuf_t v;
        vbuf_init0(&v);
        smtp_buildheader(cc, qe, "a@example.org", "b@example.net", nullptr, 0, 0, 1, &v);
        const std::string got = python_fields(std::string(v.ptr, v.len) + "x\r\n");
        vbuf_freeptr(&v);
        for (const char *want : {"[\"X-ZAV-Option-KEYWORD\", \"JOIN\"]", "[\"X-ZAV-Option-UDH\", \"0500032A0201\"]"})
            EXPECT_NE(got.find(want), std::string::npos) << want << "\n" << got;
        // Compares presence with permission, which covers both passes: without the flag the header
        // must be missing, with it the header must be there with its value whole, line break
        // included.
        EXPECT_EQ(got.find("[\"X-ZAV-Option-Color\", \"red\\r\\nBcc: v@z\"]") != std::string::npos, allowed) << got;
        // Had the key "a: b", CR, LF, c been written out, Python would find a header named a or c.
        // Both are checked with their quotes, so single letters in other values don't match.
        for (const char *never : {"\"Bcc\"", "\"a\"", "\"c\""}) EXPECT_EQ(got.find(never), std::string::npos) << got;
    }
    qe_free0(qe);
    connectorchild_destroy(cc);
    connector_free(c);
}

TEST(SmtpSend, MessagesArriveAsMailsWithTheSameValues) {
    // Message type 1 is a text, for which the client writes the header. Type 6 is a complete email
    // whose own header is in the text, so its subject comes from there and the option is left out.
    struct Case {
        const char *name;
        int msgtype;
        std::string subject, fullname, text, dlraddress;
        std::vector<std::string> want;  // in Python's JSON of the mail
    };
    const std::vector<Case> cases = {
        {"plain", 1, "Hello", "Ann", "hi there", "", {"[\"Subject\", \"Hello\"]", "\"hi there\"]"}},
        {"utf8 values", 1, "Gr\u00fc\u00dfe \u2713", "J\u00fcrgen", "x", "",
         {"[\"Subject\", \"Gr\\u00fc\\u00dfe \\u2713\"]", "[\"From\", \"J\\u00fcrgen <4790000000@example.org>\"]", "\"x\"]"}},
        {"injection", 1, "a\r\n.\r\nMAIL FROM:<x@y>\r\n", "n\r\nBcc: v@z", ".\r\nRSET\r\n.", "b\r\nRCPT TO:<v@z>",
         {"[\"Subject\", \"a\\r\\n.\\r\\nMAIL FROM:<x@y>\\r\\n\"]", "\".\\nRSET\\n.\"]"}},
        {"long text", 1, "s", "", std::string(5000, 'y'), "", {"\"" + std::string(5000, 'y') + "\"]"}},
        {"email with a dot line", 6, "", "", "Subject: e\r\n\r\nfirst\r\n.\r\nRSET\r\nlast\r\n", "",
         {"[\"Subject\", \"e\"]", "\"first\\n.\\nRSET\\nlast\\n\"]"}},
        // Bare line ends leave as CR LF, and never end DATA.
        {"bare line ends", 1, "b", "", "one\ntwo\rthree\n.\nMAIL FROM:<x@y>", "", {"[\"Subject\", \"b\"]"}},
        {"email with bare line ends", 6, "", "", "Subject: f\n\nfirst\n.\nRSET\rlast\r.\r", "",
         {"[\"Subject\", \"f\"]", "\"first\\n.\\nRSET\\nlast\\n.\\n\"]"}},
    };
    Peer peer(config());
    Session s(peer.port, nullptr, 0);
    connector_option_add(s.c, ZRP_KEY_DOMAIN, "example.org");
    s.c->supported_output_encodings = 0xffffffffu;
    int err = 0;
    ASSERT_EQ(smtp_login(s.cc, &err), 0);
    // The script numbers the stored mails per connection, starting at 1, and the mail of each case
    // is read from journal.n. This holds as long as every case is sent on this one session and
    // none is skipped.
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        QE *qe = qe_create();
        qe_option_replace(qe, ZRP_KEY_SOURCEADDR, "4790000000");
        qe_option_replace(qe, ZRP_KEY_DESTADDR, "b@example.net");
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, k.msgtype);
        qe_option_replace(qe, ZRP_KEY_MESSAGE, k.text.c_str());
        if (!k.subject.empty()) qe_option_replace(qe, ZRP_KEY_SUBJECT, k.subject.c_str());
        if (!k.fullname.empty()) qe_option_replace(qe, ZRP_KEY_SOURCEFULLNAME, k.fullname.c_str());
        if (!k.dlraddress.empty()) qe_option_replace(qe, ZRP_KEY_DLRADDRESS, k.dlraddress.c_str());
        vbuf_t text;
        vbuf_init0(&text);
        EXPECT_EQ(smtp_send(s.cc, qe, &err, &text), 0) << err;
        vbuf_freeptr(&text);
        qe_free0(qe);
        ++n;
        const std::string raw = zavtest::TmpDir::read(peer.dir.file("journal." + std::to_string(n)));
        const std::string got = python_fields(raw);
        for (const std::string &w : k.want) EXPECT_NE(got.find(w), std::string::npos) << w << "\n" << got << "\n" << raw;
        // Checks the raw bytes, since Python's reader accepts any line end and would hide a bare
        // one. In "one\ntwo" the LF at index 3 has no CR before it and is bare; in "one\r\ntwo"
        // neither character is. Servers differ in how they treat a bare line end next to a dot, so
        // none may leave the client.
        for (size_t i = 0; i < raw.size(); i++) {
            const bool bare = (raw[i] == '\r' && (i + 1 == raw.size() || raw[i + 1] != '\n')) ||
                              (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r'));
            EXPECT_FALSE(bare) << "bare line end at " << i << "\n" << raw;
        }
        for (const char *never : {"\"Bcc\"", "\"X-ZAV-Option-ROUTE\""})
            EXPECT_EQ(got.find(never), std::string::npos) << got;
    }
    smtp_quit(s.cc);
    std::string want = "EHLO";
    // Seven mails on one login give one EHLO and seven times MAIL RCPT DATA. A command taken out
    // of a message text would break the pattern.
    for (size_t i = 0; i < cases.size(); i++) want += " MAIL RCPT DATA";
    EXPECT_EQ(peer.commands(), want);
}

// Python's email package reading a multipart mail: every header as [name,
// decoded value], then each leaf part as [content type, file name, decoded
// body].
std::string python_parts(const std::string &mail) {
    // As in python_fields, but for mails with several parts, where one body for the whole mail
    // wouldn't do.
    zavtest::TmpDir dir;
    std::string path = dir.write("mail", mail);
    std::string cmd = "/usr/bin/python3 -c 'import sys,json,email,email.policy\n"
                      "m=email.message_from_binary_file(open(sys.argv[1],\"rb\"),policy=email.policy.default)\n"
                      "print(json.dumps([[k,str(v)] for k,v in m.items()]+[[p.get_content_type(),"
                      "p.get_filename(),p.get_payload(decode=True).decode(\"latin-1\")] for p in m.walk()"
                      " if not p.is_multipart()]+[[str(d) for d in m.defects]]))' " + path;
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

TEST(SmtpSend, ReportsBecomeReceiptsOrNotificationsAndMmsBecomeMultipartMails) {
    struct Case {
        const char *name;
        bool dsn;
        int status;
        std::vector<std::string> want;   // in Python's JSON of the mail
        std::vector<std::string> never;  // nowhere in it
    };
    // The report's own fields are checked in the mail as sent (Python
    // reads a delivery-status part as blocks of fields); its values are
    // the ids and addresses of the report made single-line.
    const std::vector<Case> cases = {
        {"receipt", false, 1,
         {"[\"Subject\", \"Delivery receipt\"]", "[\"X-ZAV-Option-MSGTYPE\", \"5\"]",
          "[\"X-ZAV-Option-ORIGID\", \"id-7\\r\\nX-Evil: 1\"]", "[\"X-ZAV-Option-STATUS\", \"1\"]",
          "[\"text/plain\", null, \"Message: id-7??X-Evil: 1\\nStatus: 1\\n\"]", ", []]"},
         {"[\"X-Evil\""}},
        {"delivered", true, 1,
         {"[\"Subject\", \"Delivery notification (success)\"]",
          "multipart/report; report-type=\\\"delivery-status\\\"; boundary=\\\"abc\\\"",
          "[\"text/plain\", null, \"Your message (id 2026-12-15) was successfully delivered to\\nr@example.com.\\n\"]",
          ", []]"},
         {"[\"X-Evil\""}},
        {"relayed", true, 10, {"Delivery notification (success)", ", []]"}, {}},
        {"failed", true, 2, {"Delivery notification (failure)", "could not be delivered", ", []]"}, {}},
    };
    // One entry for each notification case, in the order of the table. The first spells out both
    // field blocks and the closing boundary, the other two just the action line, which is what
    // differs.
    const std::vector<std::string> fields = {
        "\r\n\r\nReporting-MTA: dns; localhost\r\nOriginal-Envelope-ID: 2026-12-15\r\n\r\n"
        "Original-Recipient: r@example.com\r\nFinal-Recipient: rfc822;b@example.net\r\nAction: delivered (1)\r\n"
        "\r\n--abc--\r\n",
        "\r\nAction: relayed (10)\r\n", "\r\nAction: failed (2)\r\n"};
    Peer peer(config());
    Session s(peer.port, nullptr, 0);
    int err = 0;
    ASSERT_EQ(smtp_login(s.cc, &err), 0);
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The flag on the connector decides the form of a report: with it a multipart
        // notification, without it a simple receipt with option headers. It is set or cleared for
        // each case because all of them share one connector.
        if (k.dsn) s.c->flags |= CF0_DSN;
        else s.c->flags &= ~CF0_DSN;
        QE *qe = qe_create();
        qe_option_replace(qe, ZRP_KEY_SOURCEADDR, "a@example.org");
        qe_option_replace(qe, ZRP_KEY_DESTADDR, "b@example.net");
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_DLR);
        qe_option_replaceint(qe, ZRP_KEY_STATUS, k.status);
        qe_option_replace(qe, ZRP_KEY_MESSAGEIDIN, "id-7\r\nX-Evil: 1");
        if (k.dsn) {
            qe_option_replace(qe, ZRP_KEY_SCTS, "2026-12-15");
            qe_option_replace(qe, ZRP_KEY_DLRADDRESS, "r@example.com");
        }
        EXPECT_EQ(smtp_send(s.cc, qe, &err, nullptr), 0) << err;
        qe_free0(qe);
        ++n;
        const std::string raw = zavtest::TmpDir::read(peer.dir.file("journal." + std::to_string(n)));
        const std::string got = python_parts(raw);
        for (const std::string &w : k.want) EXPECT_NE(got.find(w), std::string::npos) << w << "\n" << got << "\n" << raw;
        for (const std::string &w : k.never) EXPECT_EQ(got.find(w), std::string::npos) << w << "\n" << got;
        if (k.dsn) {
            EXPECT_NE(raw.find("\r\n--abc\r\nContent-Type: message/delivery-status\r\n"), std::string::npos) << raw;
            // The receipt is mail 1 and has no entry in the list, so mail 2 belongs to index 0,
            // mail 3 to index 1 and mail 4 to index 2.
            EXPECT_NE(raw.find(fields[static_cast<size_t>(n - 2)]), std::string::npos) << raw;
        }
    }
    // A report asks for no notification of its own.
    EXPECT_EQ(peer.journal().find("ENVID"), std::string::npos) << peer.journal();

    // An MMS: its parts as a multipart mail, binary parts intact.
    s.c->flags &= ~CF0_DSN;
    s.c->mimeboundary = xstrdup("zavMark");
    // The list gets mimemail_freepart as its release function, so the parts appended below belong
    // to it and go with pbuf_free.
    pbuf_t *parts = pbuf_create(4, 8, mimemail_freepart);
    auto leaf = [&](const char *type, const char *name, const std::string &body) {
        mimepart_t *p = mimepart_create(type, nullptr, name);
        p->body = vbuf_createbuf2(body.data(), static_cast<int>(body.size()));
        pbuf_append(parts, p);
    };
    leaf("text/plain", "t.txt", "Hello\r\n.\r\nRSET");
    // The length is given because the content has a zero byte in it, where a plain C string would
    // end: 6 for GIF89a, 1 for the zero, 2, 1 and 2 for the dot line with its breaks, and 1 for
    // 0xff make 13.
    leaf("image/gif", "logo.gif", std::string("GIF89a\0\r\n.\r\n\xff", 13));
    QE *qe = qe_create();
    qe_option_replace(qe, ZRP_KEY_SOURCEADDR, "a@example.org");
    qe_option_replace(qe, ZRP_KEY_DESTADDR, "b@example.net");
    qe_option_replace(qe, ZRP_KEY_SUBJECT, "A picture");
    // Puts the parts into the message. The list is freed before the mail is sent and the content
    // still arrives whole, so the message doesn't depend on the parts afterwards.
    mms_encodebody(parts, qe);
    pbuf_free(parts);
    qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_MMS);
    EXPECT_EQ(smtp_send(s.cc, qe, &err, nullptr), 0) << err;
    qe_free0(qe);
    ++n;
    const std::string raw = zavtest::TmpDir::read(peer.dir.file("journal." + std::to_string(n)));
    const std::string got = python_parts(raw);
    // The dot line is in both parts. The text may come back with plain LF line ends, but the image
    // must match byte for byte, CR LF, zero and 0xff included.
    for (const char *w : {"[\"Subject\", \"A picture\"]", "[\"Mime-Version\", \"1.0\"]", "zavMark",
                          "[\"text/plain\", \"t.txt\", \"Hello\\n.\\nRSET\"]",
                          "[\"image/gif\", \"logo.gif\", \"GIF89a\\u0000\\r\\n.\\r\\n\\u00ff\"]", ", []]"})
        EXPECT_NE(got.find(w), std::string::npos) << w << "\n" << got << "\n" << raw;
    smtp_quit(s.cc);
    std::string want = "EHLO";
    for (int i = 0; i < n; i++) want += " MAIL RCPT DATA";
    EXPECT_EQ(peer.commands(), want);
}

// ---- the instance loop --------------------------------------------------

// The queue and outcome of one smtp_serve run: messages in order, each
// handed over with the mail-domain record of its recipient's domain (in MX
// mode), and each outcome as the engine was told.
struct ServeRun {
    // The engine's seams are plain function pointers and can't carry an object, so the static
    // functions reach the current run through this pointer. It must be set before smtp_serve
    // starts, and one run can be active at a time.
    static ServeRun *self;
    std::deque<QE *> queue;
    std::vector<std::pair<std::string, int>> ends;  // destination, status (0 sent)
    vbuf_t port;
    bool mx = false;

    // Stands in for the engine's queue and hands out the next message without ever waiting. The
    // domain is cleared first, so the caller finds null whenever no record applies: with an empty
    // queue, outside MX mode or for an address without an @.
    static QE *take(connectorthread_t *ct, int, domaininfo_t **domain) {
        if (domain != nullptr) *domain = nullptr;
        if (self->queue.empty()) {
            // An empty queue ends the test's loop: the flag tells the serving child to finish,
            // where otherwise it would come back for more.
            cc_setflags(ct->cc, CCF_TERMINATE);
            return nullptr;
        }
        QE *qe = self->queue.front();
        self->queue.pop_front();
        const std::string to = qe_option_get(qe, ZRP_KEY_DESTADDR);
        if (self->mx && domain != nullptr && to.find('@') != std::string::npos) {
            domaininfo_t *d = dns_getlockeddomain(to.substr(to.find('@') + 1).c_str(), &self->port);
            if (d != nullptr) {
                // A record the session holds already is handed over as it is.
                if (d != ct->cc->domaininfo) d->sessions++;
                // Unlocked after the count has been raised, so the record is already marked as
                // used when others can get at it.
                dns_domainunlock(d);
            }
            *domain = d;
        }
        return qe;
    }
    std::vector<int> failures;      // events of the connection failures reported
    std::vector<std::string> back;  // messages put back untried
    std::vector<std::string> failed;  // messages failed for want of a domain
    // Takes the current message away from the child under its queue lock and does the rest outside
    // it. Clearing cc->qe in the same step makes this function the sole owner, so the message is
    // freed once, and a call without a current message does nothing.
    static void fail_current(connectorchild_t *cc) {
        QE *qe = nullptr;
        {
            mutex_hold h(cc->queuelock);
            qe = cc->qe;
            cc->qe = nullptr;
        }
        if (qe == nullptr) return;
        self->failed.emplace_back(qe_option_get(qe, ZRP_KEY_DESTADDR));
        qe_free0(qe);
    }
    // Notes the message and frees it instead of queueing it again. Otherwise take would hand it
    // out once more and the run for a domain without an address would not end.
    static void put_back(QE *qe, connectorchild_t *) {
        self->back.emplace_back(qe_option_get(qe, ZRP_KEY_DESTADDR));
        qe_free0(qe);
    }
    static void update_and_fail(connectorchild_t *, QE *, int, int event, int, int) {
        self->failures.push_back(event);
    }
    // Takes over the message after a send. The address is copied into the list before qe_free0,
    // since it is read out of the message that is about to go.
    static void after_send(connectorthread_t *, QE *qe, int, int status, const char *, int) {
        self->ends.emplace_back(qe_option_get(qe, ZRP_KEY_DESTADDR), status);
        qe_free0(qe);
    }
};
ServeRun *ServeRun::self = nullptr;

TEST(SmtpServe, MxModeSendsEachDomainOnItsOwnSession) {
    // Two domains whose exchangers (found through a real name server) are
    // the same mail server: one session per domain, QUIT in between.  A
    // third domain's exchanger has no address: its message is not sent
    // and waits in the queue.  A message without a domain, while the
    // session has none either, fails ("Domain Missing").
    zavtest::Dnsmasq dns({"--mx-host=one.test,mx.one.test,10", "--host-record=mx.one.test,127.0.0.1",
                          "--mx-host=two.test,mx.two.test,10", "--host-record=mx.two.test,127.0.0.1",
                          "--mx-host=dead.test,mx.dead.test,10"});
    ASSERT_GT(dns.port(), 0);
    Peer peer(config());
    ASSERT_EQ(dns_set_nameserver("127.0.0.1", dns.port()), 0);
    ASSERT_EQ(dns_init(nullptr), 0);

    // The seams below refer to this local object through self, so they must be reset before it
    // goes out of scope.
    ServeRun run;
    ServeRun::self = &run;
    run.mx = true;
    vbuf_init0(&run.port);
    vbuf_appendint(&run.port, peer.port);
    zavtest::engine_seams().ct_getqeorwait = &ServeRun::take;
    zavtest::engine_seams().connector_after_send = &ServeRun::after_send;
    zavtest::engine_seams().connector_update_and_fail = &ServeRun::update_and_fail;
    zavtest::engine_seams().retryornotbusy = &ServeRun::put_back;
    zavtest::engine_seams().connector_failcurrent = &ServeRun::fail_current;
    connector_t *c = connector_create("mx");
    c->type = 2;
    c->protocol = PROTOCOL_SMTP;
    c->instances = 1;
    // In MX mode the server comes from the recipient's domain, so unlike in Session no URL is set
    // and no socket is handed over: smtp_serve has to open and close the connections itself.
    c->flags |= CF0_MX;
    connector_option_add(c, ZRP_KEY_DOMAIN, "gw.test");
    smtp_func_setup(c);
    connector_add(c);
    ASSERT_EQ(connector_children_init(c, 1), 0);
    connectorchild_t *cc = connector_createchild(c);
    ASSERT_NE(cc, nullptr);
    connectorthread_t *ct = connectorthread_create(cc);
    // The order is part of the test. The bare number comes first, while the session has no domain
    // yet. The two for one.test show that a session is reused, two.test forces a change, dead.test
    // fails between two good ones, and the last returns to a domain whose session has already
    // ended.
    for (const char *to : {"4790000000", "a@one.test", "b@one.test", "c@two.test", "e@dead.test", "d@one.test"}) {
        QE *qe = qe_create();
        qe_option_replace(qe, ZRP_KEY_SOURCEADDR, "s@gw.test");
        qe_option_replace(qe, ZRP_KEY_DESTADDR, to);
        qe_option_replace(qe, ZRP_KEY_MESSAGE, to);
        run.queue.push_back(qe);
    }
    EXPECT_EQ(smtp_serve(ct), 0);
    EXPECT_EQ(run.ends, (std::vector<std::pair<std::string, int>>{
                            {"a@one.test", 0}, {"b@one.test", 0}, {"c@two.test", 0}, {"d@one.test", 0}}));
    // A look-up that finds no address is no counted connection failure;
    // the message went back to the connector's queue untried.
    EXPECT_EQ(run.failures, std::vector<int>{});
    EXPECT_EQ(run.back, std::vector<std::string>{"e@dead.test"});
    EXPECT_EQ(run.failed, std::vector<std::string>{"4790000000"});
    // Three sessions: the first carries the mails for a and b, the second the one for c, the third
    // the one for d. The bare number and dead.test leave no trace, as neither gets as far as the
    // mail server.
    EXPECT_EQ(peer.commands(), "EHLO MAIL RCPT DATA MAIL RCPT DATA EHLO MAIL RCPT DATA EHLO MAIL RCPT DATA");
    const std::string j = peer.journal();
    size_t quits = 0;
    // Moving p on by one is enough to get past the match just counted. There must be one QUIT per
    // session, the last one included, which ends because the queue is empty.
    for (size_t p = 0; (p = j.find("[\"quit\"", p)) != std::string::npos; p++) quits++;
    EXPECT_EQ(quits, 3u) << j;
    bool asked_one = false, asked_two = false;
    // Both domains must have been asked for as MX records, which shows that the addresses came by
    // way of the name server.
    for (const std::string &q : dns.queries()) {
        asked_one = asked_one || q == "MX one.test";
        asked_two = asked_two || q == "MX two.test";
    }
    EXPECT_TRUE(asked_one && asked_two);

    // The session may still hold the record of its last domain. It is given back before the DNS
    // module is taken down, and the pointer is cleared so that clearing the connectors doesn't
    // find it again.
    if (cc->domaininfo != nullptr) dns_domainrelease(cc->domaininfo);
    cc->domaininfo = nullptr;
    connectorthread_free(ct);
    // The connector was put on the global list with connector_add, so it goes with that list and
    // not through connector_free as in the other tests. The list itself is then freed and set to
    // null, so no later test in this process meets a stale one.
    connectors_clear();
    pbuf_free(connectors);
    connectors = nullptr;
    zavtest::engine_seams_reset();
    dns_shutdown();
    dns_destroy();
    dns_set_nameserver(nullptr, 0);
    vbuf_freeptr(&run.port);
    ServeRun::self = nullptr;
}

}  // namespace
