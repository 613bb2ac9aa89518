// The SMTP server's helpers that need no session: the MAIL/RCPT argument,
// delivery status notifications of every action and status, the
// constant-time secret check and the AUTH methods an XAUTH value offers.
// A session over a socket pair, and the same command lines fed to a
// session and to the waiting room, which must answer them alike.  Whole
// sessions are driven by real mail clients in the daemon's road test.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/xstr.h"
#include "engine/connector.h"
#include "engine/connectorconnect.h"
#include "engine/connectorwait.h"
#include "model/address.h"
#include "support/access_env.h"
#include "support/engine_env.h"
#include "support/net_pair.h"
#include "support/peerkit.h"
#include "model/zrpoption.h"
#include "web/smtp.h"
#include "web/smtpserver.h"

namespace {

const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

struct AddressCase {
    const char *arg;
    int rc;
    const char *address;
    int dlr;
    const char *orcpt;
    const char *ret;
    const char *envid;
};

TEST(SmtpServerAddress, ArgumentsAndParameters) {
    const std::vector<AddressCase> cases = {
        {"<a@b.example>", 0, "a@b.example", -1, "", "", ""},
        {"   <a@b.example   >", 0, "a@b.example", -1, "", "", ""},
        {"<>", 0, "", -1, "", "", ""},
        {"<a@b> RET=HDRS ENVID=QE123", 0, "a@b", -1, "", "HDRS", "QE123"},
        {"<a@b> ENVID=one ENVID=two", 0, "a@b", -1, "", "", "two"},
        {"<c@d> NOTIFY=NEVER", 0, "c@d", 0, "", "", ""},
        {"<c@d> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;c@d", 0, "c@d", 1, "rfc822;c@d", "", ""},
        // Parameter names are matched with their exact case.
        {"<c@d> notify=NEVER size=100", 0, "c@d", -1, "", "", ""},
        {"a@b", -1, "", -1, "", "", ""},
        {"<a@b", -1, "", -1, "", "", ""},
        {"", -1, "", -1, "", "", ""},
    };
    for (const AddressCase &c : cases) {
        address_t *a = address_create();
        vbuf_t ret, envid;
        vbuf_init0(&ret);
        vbuf_init0(&envid);
        EXPECT_EQ(smtp_parse_address(c.arg, a, &ret, &envid), c.rc) << c.arg;
        if (c.rc == 0) {
            EXPECT_STREQ(vbuf_notnull(&a->formatted), c.address) << c.arg;
            EXPECT_EQ(a->dlr, c.dlr) << c.arg;
            EXPECT_STREQ(vbuf_notnull(&a->orig), c.orcpt) << c.arg;
            EXPECT_STREQ(vbuf_notnull(&ret), c.ret) << c.arg;
            EXPECT_STREQ(vbuf_notnull(&envid), c.envid) << c.arg;
        }
        vbuf_freeptr(&ret);
        vbuf_freeptr(&envid);
        address_free(a);
    }
}

struct Outcome {
    std::string reference, recipient, code;
    int status;
};

void collect(void *arg, const char *reference, const char *recipient, int status, const char *code) {
    static_cast<std::vector<Outcome> *>(arg)->push_back({reference, recipient, code, status});
}

std::string dsn_body(const std::string &envid, const std::string &recipient_block) {
    return "Reporting-MTA: dns; mx.example\r\nOriginal-Envelope-ID: " + envid +
           "\r\nArrival-Date: Tue, 15 Dec 2026 07:00:00 +0000\r\n\r\n" + recipient_block;
}

std::string block(const std::string &action, const std::string &status) {
    return "Original-Recipient: rfc822;4917000001@gw.example\r\nFinal-Recipient: rfc822; 4917000001@gw.example\r\n"
           "Action: " + action + "\r\nStatus: " + status + "\r\n";
}

TEST(SmtpServerDsn, EveryActionAndStatusGivesItsReport) {
    struct Row {
        const char *action, *status;
        int want;  // 0: no report
    };
    const std::vector<Row> rows = {
        {"delivered", "2.0.0", ZRP_STATUS_DELIVERED},
        {"Delivered", "2.1.5", ZRP_STATUS_DELIVERED},
        {"expanded", "2.0.0", ZRP_STATUS_DELIVERED},
        {"relayed", "2.0.0", ZRP_STATUS_RELAYED},
        {"failed", "5.1.1", ZRP_STATUS_FAILED},
        {"failed", "5.7.1 (delivery not authorized)", ZRP_STATUS_FAILED},
        {"failed", "4.4.7", ZRP_STATUS_FAILED},
        {"FAILED", "5.0.0", ZRP_STATUS_FAILED},
        // A bounce code under a delivered action is still a bounce.
        {"delivered", "5.1.1", ZRP_STATUS_FAILED},
        {"relayed", "5.4.4", ZRP_STATUS_FAILED},
        {"delayed", "4.4.1", 0},
        {"delayed", "4.7.0", 0},
        {"unknown-action", "2.0.0", 0},
    };
    for (const Row &r : rows) {
        std::vector<Outcome> got;
        const std::string body = dsn_body("QE000123", block(r.action, r.status));
        const int n = smtp_dsn_read(body.data(), static_cast<int>(body.size()), collect, &got);
        const std::string what = std::string(r.action) + " " + r.status;
        if (r.want == 0) {
            EXPECT_EQ(n, 0) << what;
            EXPECT_TRUE(got.empty()) << what;
            continue;
        }
        ASSERT_EQ(n, 1) << what;
        ASSERT_EQ(got.size(), 1u) << what;
        EXPECT_EQ(got[0].status, r.want) << what;
        EXPECT_EQ(got[0].reference, "QE000123") << what;
        EXPECT_EQ(got[0].recipient, "4917000001@gw.example") << what;
        EXPECT_EQ(got[0].code, std::string(r.status).substr(0, 5)) << what;
    }
}

TEST(SmtpServerDsn, ReferencesRecipientsAndBrokenNotifications) {
    std::vector<Outcome> got;
    // Two recipient blocks, folded fields, LF line ends, no Original-Recipient
    // in the second (its final recipient is taken).
    std::string body = "Original-Envelope-ID:   QE42 trailing\nReporting-MTA: dns;\n mx.example\n\n"
                       "Original-Recipient: RFC822;a@x.example\nAction: delivered\nStatus: 2.0.0\n\n"
                       "Final-Recipient: rfc822;b@x.example\nAction: failed\nStatus:\n 5.2.2\n";
    EXPECT_EQ(smtp_dsn_read(body.data(), static_cast<int>(body.size()), collect, &got), 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].reference, "QE42");
    EXPECT_EQ(got[0].recipient, "a@x.example");
    EXPECT_EQ(got[0].status, ZRP_STATUS_DELIVERED);
    EXPECT_EQ(got[1].recipient, "b@x.example");
    EXPECT_EQ(got[1].status, ZRP_STATUS_FAILED);
    EXPECT_EQ(got[1].code, "5.2.2");

    struct Bad {
        std::string body;
        int rc;
    };
    const std::vector<Bad> bad = {
        {dsn_body("1234", block("delivered", "2.0.0")), -1},
        {"Reporting-MTA: dns; mx\r\n\r\n" + block("failed", "5.1.1"), -1},
        {dsn_body("QE1", "Action: failed\r\nStatus: 5.1.1\r\n"), -2},
        {"", -1},
    };
    for (const Bad &b : bad) {
        got.clear();
        EXPECT_EQ(smtp_dsn_read(b.body.data(), static_cast<int>(b.body.size()), collect, &got), b.rc) << b.body;
        EXPECT_TRUE(got.empty());
    }
}

TEST(SmtpServerAuth, SecretsAndMethods) {
    const long before = smtp_secret_compares();
    EXPECT_EQ(smtp_secret_equal("Secret-1", "Secret-1"), 1);
    EXPECT_EQ(smtp_secret_equal("Secret-1", "Secret-2"), 0);
    EXPECT_EQ(smtp_secret_equal("Secret-1", "Secret-12"), 0);
    EXPECT_EQ(smtp_secret_equal("", ""), 1);
    EXPECT_EQ(smtp_secret_equal(nullptr, ""), 0);
    EXPECT_EQ(smtp_secret_compares() - before, 5);

    const int all = SMTP_AUTH_PLAIN | SMTP_AUTH_LOGIN | SMTP_AUTH_CRAMMD5;
    EXPECT_EQ(smtp_auth_methods("PLAIN"), SMTP_AUTH_PLAIN);
    EXPECT_EQ(smtp_auth_methods("plain"), SMTP_AUTH_PLAIN);
    EXPECT_EQ(smtp_auth_methods("login"), SMTP_AUTH_LOGIN);
    EXPECT_EQ(smtp_auth_methods("CRAM-MD5"), SMTP_AUTH_CRAMMD5);
    EXPECT_EQ(smtp_auth_methods(""), all);
    EXPECT_EQ(smtp_auth_methods("DIGEST-MD5"), all);
    EXPECT_EQ(smtp_auth_methods(nullptr), all);
}

// ---- one session in this process --------------------------------------------

std::atomic<int> g_logins{0};

int accept_alice(connectorchild_t *, const char *user, const char *password) {
    g_logins++;
    return std::string(user) == "alice" && std::string(password) == "A-pass-1" ? 0 : 3;
}

// What the CRAM-MD5 logins were handed; the login accepts a digest
// keyed with alice's password (the connector's own, here).
struct CramCall {
    std::string user, challenge, digest, secret;
};
std::vector<CramCall> g_crams;

int record_cram(connectorchild_t *, const char *user, const char *challenge, const char *digest,
                const char *secret) {
    g_crams.push_back({user, challenge, digest, secret != nullptr ? secret : ""});
    return std::string(user) == "alice" && digest == zavtest::hmac_md5_hex(challenge, "A-pass-1") ? 0 : 3;
}

std::string b64(const std::string &s) {
    vbuf_t v;
    vbuf_init0(&v);
    xsto64(s.data(), static_cast<int>(s.size()), &v);
    std::string out;
    for (uint32_t i = 0; i < v.len; i++)
        if (v.ptr[i] != '\r' && v.ptr[i] != '\n') out.push_back(v.ptr[i]);
    vbuf_freeptr(&v);
    return out;
}

std::string unb64(const std::string &s) {
    vbuf_t v;
    vbuf_init0(&v);
    xsfrom64(s.c_str(), &v);
    std::string out(v.ptr != nullptr ? v.ptr : "", v.len);
    vbuf_freeptr(&v);
    return out;
}

// smtp_server on its own thread over a socket pair; the test is the client.
class SmtpServerSession : public ::testing::Test {
protected:
    // posed: the connection comes from the waiting room, greeted, with the
    // CRAM-MD5 challenge the room wrote to it.
    void start(const char *xauth, const char *posed = nullptr) {
        saved_login_ = connector_user_hooks()->accessuser_login;
        connector_user_hooks()->accessuser_login = accept_alice;
        saved_cram_ = smtpserver_hooks()->accessuser_login_crammd5;
        smtpserver_hooks()->accessuser_login_crammd5 = record_cram;
        c_ = connector_create("smtpin");
        c_->protocol = PROTOCOL_SMTP;
        c_->type = 1;
        c_->xauth = xstrdup(xauth);
        c_->authusername = xstrdup("alice");
        c_->authpassword = xstrdup("A-pass-1");
        cc_ = connectorchild_create(c_, 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        ASSERT_EQ(fd_fb_create(cc_->FD, sv_[0]), 0);
        if (posed != nullptr) {
            cc_setflags(cc_, CCF_GREETED);
            cc_->challenge = xstrdup(posed);
        }
        ct_ = connectorthread_create(cc_);
        server_ = std::thread([this] { smtp_server(ct_); });
        if (posed == nullptr) {
            EXPECT_EQ(reply().substr(0, 4), "220 ");
        }
    }
    void TearDown() override {
        if (sv_[1] >= 0) {
            send("QUIT");
            close(sv_[1]);
        }
        if (server_.joinable()) server_.join();
        if (ct_ != nullptr) connectorthread_free(ct_);
        if (cc_ != nullptr) {
            cc_close_stream(cc_, fd_fb_get_for_close(cc_->FD));
            connectorchild_destroy(cc_);
        }
        if (c_ != nullptr) connector_free(c_);
        connector_user_hooks()->accessuser_login = saved_login_;
        smtpserver_hooks()->accessuser_login_crammd5 = saved_cram_;
    }
    void send(const std::string &line) {
        const std::string l = line + "\r\n";
        ASSERT_EQ(write(sv_[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // The last line of the next reply ("" when none came in 10 s).
    std::string reply() {
        for (;;) {
            std::string line;
            char ch;
            for (;;) {
                struct pollfd p = {sv_[1], POLLIN, 0};
                if (poll(&p, 1, 10000) != 1 || read(sv_[1], &ch, 1) != 1) return "";
                if (ch == '\n') break;
                if (ch != '\r') line.push_back(ch);
            }
            if (line.size() < 4 || line[3] != '-') return line;
        }
    }
    std::string command(const std::string &line) {
        send(line);
        return reply();
    }

    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
    int sv_[2] = {-1, -1};
    std::thread server_;
    int (*saved_login_)(connectorchild_t *, const char *, const char *) = nullptr;
    int (*saved_cram_)(connectorchild_t *, const char *, const char *, const char *, const char *) = nullptr;
};

TEST_F(SmtpServerSession, LoginComparesUserAndPasswordInConstantTime) {
    start("LOGIN");
    EXPECT_EQ(command("EHLO me"), "250 AUTH LOGIN");
    EXPECT_EQ(command("MAIL FROM:<a@b>"), "530 Authentication required");
    EXPECT_EQ(command("AUTH PLAIN " + b64(std::string("\0alice\0A-pass-1", 16))), "504 Unsupported protocol");
    // A wrong password of the right length: both values go through the
    // constant-time check and the login is refused before the accounts.
    long before = smtp_secret_compares();
    const int logins = g_logins;
    EXPECT_EQ(command("AUTH LOGIN"), "334 VXNlcm5hbWU6");
    EXPECT_EQ(command(b64("alice")), "334 UGFzc3dvcmQ6");
    EXPECT_EQ(command(b64("A-pass-2")), "535 auth failure");
    EXPECT_EQ(smtp_secret_compares() - before, 2);
    EXPECT_EQ(g_logins, logins);
    // A user name over 255 characters fails at once.
    EXPECT_EQ(command("AUTH LOGIN"), "334 VXNlcm5hbWU6");
    EXPECT_EQ(command(b64(std::string(1000, 'u'))), "334 UGFzc3dvcmQ6");
    EXPECT_EQ(command(b64("A-pass-1")), "535 auth failure");
    before = smtp_secret_compares();
    EXPECT_EQ(command("AUTH LOGIN"), "334 VXNlcm5hbWU6");
    EXPECT_EQ(command(b64("alice")), "334 UGFzc3dvcmQ6");
    EXPECT_EQ(command(b64("A-pass-1")), "235 Go Ahead");
    EXPECT_EQ(smtp_secret_compares() - before, 2);
    EXPECT_EQ(g_logins, logins + 1);
    EXPECT_EQ(command("MAIL FROM:<a@b>"), "250 ok");
    EXPECT_EQ(command("MAIL FROM:<a@b>"), "503 MAIL already received");
    EXPECT_EQ(command("DATA"), "503 Need RCPT first");
    EXPECT_EQ(command("RSET"), "250 Reset state");
    EXPECT_EQ(command("RCPT TO:<c@d>"), "503 Need MAIL first");
    EXPECT_EQ(command("MAIL FROM:a@b"), "555 syntax error");
    EXPECT_EQ(command("VRFY x"), "252 We will probably sort it out...");
    EXPECT_EQ(command("HELP"), "214 No help available");
    EXPECT_EQ(command("STARTTLS"), "502 Command unrecognized");
}

TEST_F(SmtpServerSession, ACommandSentInPiecesIsReadWhole) {
    start("LOGIN");
    // The server's read of a command ends every second to look after the
    // connection; the half that came before must not be lost.
    ASSERT_EQ(write(sv_[1], "NO", 2), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(command("OP"), "250 ok");
    EXPECT_EQ(command("EHLO x"), "250 AUTH LOGIN");
}

TEST_F(SmtpServerSession, OnlyCrLfEndsACommandEvenWhenSplitBetweenReads) {
    start("LOGIN");
    // CR in one read, LF in the next (past the read's one-second deadline).
    ASSERT_EQ(write(sv_[1], "NOOP\r", 5), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(write(sv_[1], "\n", 1), 1);
    EXPECT_EQ(reply(), "250 ok");
    // A bare LF or CR does not end the command, and is in no command.
    EXPECT_EQ(command("NOOP\nNOOP"), "502 Command unrecognized");
    EXPECT_EQ(command("HELP\rNOOP"), "502 Command unrecognized");
    EXPECT_EQ(command("NOOP"), "250 ok");
}

TEST_F(SmtpServerSession, CramMd5HandsChallengeDigestAndTheConnectorsSecretToTheLogin) {
    start("CRAM-MD5");
    EXPECT_EQ(command("HELO me"), "250 AUTH CRAM-MD5");
    struct Row {
        std::string user;
        const char *key;
        bool called;         // the answer reaches the login
        const char *secret;  // what the login is given as key ("" none)
        const char *reply;
    };
    const std::vector<Row> rows = {
        // The connector's own name comes with its password, any other name
        // without (the account's own password keys it).
        {"bob", "B-pass-2", true, "", "535 auth failure"},
        {"alice", "A-pass-2", true, "A-pass-1", "535 auth failure"},
        {std::string(256, 'u'), "A-pass-1", false, "", "535 auth failure"},
        // A name holding a NUL, and a digest of the wrong length.
        {std::string("alice\0x", 7), "A-pass-1", false, "", "535 auth failure"},
        {"alice", "", false, "", "535 auth failure"},
        {"alice", "A-pass-1", true, "A-pass-1", "235 Go Ahead"},
    };
    for (const Row &r : rows) {
        const std::string challenge_line = command("AUTH CRAM-MD5");
        ASSERT_EQ(challenge_line.substr(0, 4), "334 ");
        const std::string challenge = unb64(challenge_line.substr(4));
        EXPECT_EQ(challenge.front(), '<');
        EXPECT_EQ(challenge.back(), '>');
        const std::string hex = zavtest::hmac_md5_hex(challenge, r.key);
        // An empty key stands for a digest one digit short.
        const std::string digest = *r.key != '\0' ? hex : hex.substr(0, 31);
        g_crams.clear();
        EXPECT_EQ(command(b64(r.user + " " + digest)), r.reply) << r.user;
        if (!r.called) {
            EXPECT_TRUE(g_crams.empty()) << r.user;
            continue;
        }
        ASSERT_EQ(g_crams.size(), 1u) << r.user;
        EXPECT_EQ(g_crams[0].user, r.user);
        EXPECT_EQ(g_crams[0].challenge, challenge);
        EXPECT_EQ(g_crams[0].digest, hex);
        EXPECT_EQ(g_crams[0].secret, r.secret);
    }
    // One AUTH succeeds per connection.
    EXPECT_EQ(command("AUTH CRAM-MD5"), "502 Command unrecognized");
}

// The waiting room wrote the challenge and hands over the AUTH line with
// its answer: the session writes no challenge of its own and checks the
// digest against the room's.
TEST_F(SmtpServerSession, CramMd5ChecksTheDigestAgainstTheChallengeTheRoomWrote) {
    const std::string posed = "<4711.815@room.example>";
    start("CRAM-MD5", posed.c_str());
    g_crams.clear();
    send("AUTH CRAM-MD5");
    EXPECT_EQ(command(b64("alice " + zavtest::hmac_md5_hex(posed, "A-pass-1"))), "235 Go Ahead");
    ASSERT_EQ(g_crams.size(), 1u);
    EXPECT_EQ(g_crams[0].challenge, posed);
    EXPECT_EQ(command("MAIL FROM:<a@b>"), "250 ok");
}

// The room's challenge is answered once: after a wrong digest the next
// exchange is the session's own, with a challenge of its own, and the
// right digest for the room's challenge is refused there.
TEST_F(SmtpServerSession, TheChallengeTheRoomWroteIsAnsweredOnce) {
    const std::string posed = "<4711.815@room.example>";
    start("CRAM-MD5", posed.c_str());
    g_crams.clear();
    send("AUTH CRAM-MD5");
    EXPECT_EQ(command(b64("alice " + zavtest::hmac_md5_hex(posed, "A-pass-2"))), "535 auth failure");
    const std::string line = command("AUTH CRAM-MD5");
    ASSERT_EQ(line.substr(0, 4), "334 ");
    const std::string own = unb64(line.substr(4));
    EXPECT_NE(own, posed);
    EXPECT_EQ(command(b64("alice " + zavtest::hmac_md5_hex(posed, "A-pass-1"))), "535 auth failure");
    ASSERT_EQ(g_crams.size(), 2u);
    EXPECT_EQ(g_crams[0].challenge, posed);
    EXPECT_EQ(g_crams[1].challenge, own);
}

// ---- the same commands to a session and to the waiting room ------------------

// What a client of a connector with that XAUTH (null: none) and TLS setting
// sends after the greeting, a line at a time; the waiting room answers
// each line but the last as the session does, and hands the last to an
// instance (handed), or ends the connection after it as the session does.
struct BeforeMailRow {
    const char *name;
    const char *xauth;
    int tls;
    std::vector<std::string> lines;
    bool handed;
    // The lines the instance finds unread (an exchange the room prompted).
    size_t handed_lines = 1;
};

connector_t *before_mail_connector(const BeforeMailRow &r) {
    connector_t *c = connector_create("smtpin");
    c->protocol = PROTOCOL_SMTP;
    c->type = 1;
    c->xauth = r.xauth != nullptr ? xstrdup(r.xauth) : nullptr;
    c->tls = r.tls;
    return c;
}

// One whole reply (every line of it) on fd, with its line ends; "" when
// none came in 10 s or the connection closed first.
std::string whole_reply(int fd) {
    std::string got, line;
    for (;;) {
        char ch;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1 || read(fd, &ch, 1) != 1) return "";
        got.push_back(ch);
        line.push_back(ch);
        if (ch != '\n') continue;
        if (line.size() < 4 || line[3] != '-') return got;
        line.clear();
    }
}

// True once the peer has closed fd (what it wrote meanwhile is dropped).
bool closed_in_time(int fd) {
    for (;;) {
        char buf[256];
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return false;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return true;
    }
}

// The greeting and the replies to every line but a handed one.
using Transcript = std::vector<std::string>;

// The CRAM-MD5 challenge a reply poses ("" none).
std::string posed_in(const std::string &reply) {
    if (reply.rfind("334 ", 0) != 0) return "";
    std::string text = reply.substr(4);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    text = unb64(text);
    return text.size() > 2 && text.front() == '<' && text.back() == '>' ? text : "";
}

// A reply, with a challenge it poses in its form ("<" number "." number "@"
// host ">"): no two are alike.
std::string challenge_form(const std::string &reply) {
    const std::string posed = posed_in(reply);
    if (posed.empty()) return reply;
    static const std::regex form("<[0-9]+\\.[0-9]+@([^>]*)>");
    std::smatch m;
    if (!std::regex_match(posed, m, form)) return reply + " (not a challenge: " + posed + ")";
    return "334 a challenge of " + m[1].str() + "\r\n";
}

Transcript room_transcript(const BeforeMailRow &r) {
    Transcript t;
    connector_t *c = before_mail_connector(r);
    connectorwait_install();
    zavtest::TcpPair pair;
    EXPECT_TRUE(zavtest::make_tcp_pair("127.0.0.1", &pair));
    EXPECT_EQ(connectorwait_park(c, pair.server, "127.0.0.1", "1", nullptr), 1);
    pair.release_server();
    t.push_back(whole_reply(pair.client));
    for (size_t i = 0; i < r.lines.size(); i++) {
        const std::string l = r.lines[i] + "\r\n";
        EXPECT_EQ(write(pair.client, l.data(), l.size()), static_cast<ssize_t>(l.size()));
        if (i + 1 < r.lines.size() || !r.handed) t.push_back(whole_reply(pair.client));
    }
    if (r.handed) {
        // The last line waits for an instance, unread.
        EXPECT_TRUE(zavtest::wait_for([] { return connectorwait_ready() == 1; }, std::chrono::seconds(10)));
        int fd = -1;
        char addr[64], port[16];
        int flags = 0;
        vbuf_owner carried;
        connectorwait_login_t login{};
        EXPECT_EQ(connectorwait_take_login(c, &fd, addr, sizeof addr, port, sizeof port, nullptr, &flags, &carried,
                                           nullptr, &login),
                  1);
        EXPECT_NE(flags & CCF_GREETED, 0);
        // The challenge the room wrote goes to the instance, to check the
        // answer against.
        const std::string posed = t.empty() ? "" : posed_in(t.back());
        EXPECT_EQ(login.challenge != nullptr ? login.challenge : "", posed);
        EXPECT_EQ(login.au, nullptr);
        oqa_free(login.username);
        oqa_free(login.challenge);
        char first[600] = "";
        const ssize_t n = fd >= 0 ? recv(fd, first, sizeof first, MSG_DONTWAIT) : -1;
        std::string unread;
        for (size_t i = r.lines.size() - r.handed_lines; i < r.lines.size(); i++) unread += r.lines[i] + "\r\n";
        EXPECT_EQ(std::string(first, static_cast<size_t>(std::max<ssize_t>(n, 0))), unread);
        if (fd >= 0) close(fd);
    } else {
        EXPECT_TRUE(closed_in_time(pair.client)) << "the room kept a connection the session ends";
    }
    connectorwait_shutdown();
    connector_free(c);
    return t;
}

Transcript session_transcript(const BeforeMailRow &r) {
    Transcript t;
    connector_t *c = before_mail_connector(r);
    connectorchild_t *cc = connectorchild_create(c, 0);
    int sv[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(fd_fb_create(cc->FD, sv[0]), 0);
    connectorthread_t *ct = connectorthread_create(cc);
    std::atomic<bool> ended{false};
    std::thread server([ct, &ended] {
        smtp_server(ct);
        ended = true;
    });
    t.push_back(whole_reply(sv[1]));
    for (size_t i = 0; i < r.lines.size(); i++) {
        const std::string l = r.lines[i] + "\r\n";
        EXPECT_EQ(write(sv[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
        if (i + 1 < r.lines.size() || !r.handed) t.push_back(whole_reply(sv[1]));
    }
    if (!r.handed) {
        // The engine closes the connection of a session that has ended.
        EXPECT_TRUE(zavtest::wait_for([&] { return ended.load(); }, std::chrono::seconds(10)))
            << "the session did not end";
    }
    close(sv[1]);
    server.join();
    connectorthread_free(ct);
    cc_close_stream(cc, fd_fb_get_for_close(cc->FD));
    connectorchild_destroy(cc);
    connector_free(c);
    return t;
}

TEST(SmtpServerBeforeMail, TheRoomAnswersEveryLineAsTheSessionDoes) {
    connector_init();
    smtpserver_install();
    auto *saved_login = connector_user_hooks()->accessuser_login;
    connector_user_hooks()->accessuser_login = accept_alice;
    std::vector<std::string> noops(20, "NOOP");
    auto plus = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<BeforeMailRow> rows = {
        {"NoAuthUntilMail",
         nullptr,
         0,
         {"EHLO client.example", "HELO client.example", "EHLO", "NOOP", "RSET", "HELP me", "VRFY x", "RCPT TO:<a@b>",
          "DATA", "MAIL x", "RCPT x", "STARTTLS", "AUTH PLAIN abc", "FOO", "NOOP\nMAIL FROM:<a@b>",
          "MAIL FROM:<a@b.example>"},
         true},
        {"NoAuthQuit", nullptr, 0, {"HELO x", "QUIT"}, false},
        // More than twenty in a row without progress end the connection; a
        // greeting exchange does not break the row, any other command does.
        {"TooManyWithoutProgress", nullptr, 0,
         plus(plus({"EHLO a"}, std::vector<std::string>(10, "NOOP")),
              plus({"EHLO b", "VRFY x"}, std::vector<std::string>(10, "RSET"))),
         false},
        {"ARowBrokenByOtherCommands", nullptr, 0, plus(plus(noops, {"FOO"}), plus(noops, {"MAIL FROM:<a@b>"})),
         true},
        {"AuthPlain",
         "PLAIN",
         0,
         {"EHLO c", "HELO c", "MAIL FROM:<a@b>", "RCPT TO:<a@b>", "AUTH LOGIN", "AUTH", "NOOP", "QUIT"},
         false},
        // AUTH LOGIN's prompts come from the room; the instance gets the
        // exchange once both answers are in.
        {"AuthLogin", "LOGIN", 0, {"EHLO c", "AUTH PLAIN abc", "DATA", "AUTH LOGIN", b64("alice"), b64("A-pass-1")},
         true, 3},
        // So does AUTH CRAM-MD5's challenge; the instance gets the
        // exchange with the client's answer.
        {"AuthCramMd5", "CRAM-MD5", 0,
         {"EHLO c", "AUTH LOGIN", "AUTH CRAM-MD5", b64("alice 0123456789abcdef0123456789abcdef")}, true, 2},
        {"AuthTooMany", "CRAM-MD5", 0, plus(noops, {"HELP"}), false},
        {"TlsRequired", nullptr, 2, {"EHLO c", "MAIL FROM:<a@b>", "NOOP", "HELO c", "STARTTLS"}, true},
        {"TlsOfferedWithAuth", "PLAIN", 1, {"EHLO c", "MAIL FROM:<a@b>", "STARTTLS"}, true},
    };
    for (const BeforeMailRow &r : rows) {
        SCOPED_TRACE(r.name);
        const Transcript room = room_transcript(r);
        const Transcript session = session_transcript(r);
        ASSERT_EQ(session.size(), room.size());
        for (size_t i = 0; i < session.size(); i++) {
            EXPECT_FALSE(session[i].empty()) << "no reply " << i;
            EXPECT_EQ(challenge_form(room[i]), challenge_form(session[i]))
                << "reply " << i << " (to " << (i > 0 ? r.lines[i - 1] : "the connect") << ")";
        }
    }
    connector_user_hooks()->accessuser_login = saved_login;
}

}  // namespace
