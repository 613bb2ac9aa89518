#include "web/smtpserver.h"

#include <ctype.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "base/charset.h"
#include "base/io.h"
#include "base/lock.h"
#include "base/log.h"
#include "base/oqathread.h"
#include "base/ssl.h"
#include "base/xstr.h"
#include "base/xtime.h"
#include "engine/connectoraddr.h"
#include "engine/connectorintake.h"
#include "engine/connectorlog.h"
#include "engine/connectorserver.h"
#include "engine/connectorwait.h"
#include "engine/connectorsession.h"
#include "engine/connectortext.h"
#include "engine/dlrreceipt.h"
#include "engine/queue.h"
#include "engine/recode.h"
#include "engine/submission.h"
#include "engine/throttle.h"
#include "model/dlrinfo.h"
#include "model/mapping.h"
#include "model/qe.h"
#include "model/zrpoption.h"
#include "web/mime.h"
#include "web/mms.h"
#include "web/mmsout.h"
#include "web/rfc822.h"
#include "web/smtp.h"

namespace {

smtpserver_hooks_t g_hooks{};
std::atomic<long> g_compares{0};

bool starts_nocase(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && strncasecmp(s.data(), p.data(), p.size()) == 0;
}

std::string host_name() {
    char h[256] = "";
    if (gethostname(h, sizeof h - 1) != 0 || h[0] == '\0') strcpy(h, "localhost");
    h[SMTPSERVER_MAXHOST] = '\0';
    return h;
}

// The server's first words on a connection.
std::string greeting_line() { return "220 " + host_name() + " ESMTP"; }

std::string b64(const void *p, size_t n) {
    vbuf_owner b;
    xsto64(p, static_cast<int>(n), &b);
    std::string out;
    for (char c : b.str())
        if (c != '\r' && c != '\n') out.push_back(c);
    return out;
}

std::string unb64(const std::string &text) {
    vbuf_owner b;
    xsfrom64(text.c_str(), &b);
    return b.str();
}

std::string trim(std::string_view s) {
    size_t a = 0, e = s.size();
    while (a < e && isspace(static_cast<unsigned char>(s[a]))) a++;
    while (e > a && isspace(static_cast<unsigned char>(s[e - 1]))) e--;
    return std::string(s.substr(a, e - a));
}

// ---- delivery status fields ----------------------------------------------------

// The blocks of a delivery-status body: the per-message fields, then one
// block per recipient, separated by empty lines; continuation lines are
// joined to their field.
std::vector<std::vector<std::pair<std::string, std::string>>> dsn_blocks(std::string_view text) {
    std::vector<std::vector<std::pair<std::string, std::string>>> blocks(1);
    size_t at = 0;
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (trim(line).empty()) {
            if (!blocks.back().empty()) blocks.emplace_back();
        } else if ((line[0] == ' ' || line[0] == '\t') && !blocks.back().empty()) {
            // Appended piece by piece: gcc 12 at -O3 takes " " + a
            // temporary string for an overlapping copy (-Wrestrict).
            std::string &value = blocks.back().back().second;
            value += ' ';
            value += trim(line);
        } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
            blocks.back().emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    if (blocks.size() > 1 && blocks.back().empty()) blocks.pop_back();
    return blocks;
}

const std::string *field(const std::vector<std::pair<std::string, std::string>> &block, const char *name) {
    for (const auto &[k, v] : block)
        if (strcasecmp(k.c_str(), name) == 0) return &v;
    return nullptr;
}

// The first word of a value, after an optional "<type>;" (rfc822;).
std::string first_word(const std::string &v, bool drop_type) {
    std::string s = trim(v);
    if (drop_type) {
        if (size_t semi = s.find(';'); semi != std::string::npos && semi < s.find('@')) s = trim(s.substr(semi + 1));
    }
    size_t end = 0;
    while (end < s.size() && !isspace(static_cast<unsigned char>(s[end]))) end++;
    return s.substr(0, end);
}

}  // namespace

extern "C" {

smtpserver_hooks_t *smtpserver_hooks(void) { return &g_hooks; }

int smtp_parse_address(const char *arg, address_t *addr, vbuf_t *ret, vbuf_t *envid) {
    if (arg == nullptr || addr == nullptr) return -1;
    std::string_view s(arg);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    const size_t lt = s.find('<');
    if (lt == std::string_view::npos) return -1;
    const size_t gt = s.find('>', lt + 1);
    if (gt == std::string_view::npos) return -1;
    std::string a(s.substr(lt + 1, gt - lt - 1));
    while (!a.empty() && a.back() == ' ') a.pop_back();
    vbuf_init(&addr->formatted);
    vbuf_append2(&addr->formatted, a.data(), static_cast<int>(a.size()));
    std::string_view rest = s.substr(gt + 1);
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        size_t sp = rest.find(' ');
        std::string_view p = rest.substr(0, sp);
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
        auto value = [&](const char *name) -> const char * {
            return p.size() >= strlen(name) && p.compare(0, strlen(name), name) == 0 ? p.data() + strlen(name)
                                                                                      : nullptr;
        };
        const int vlen = static_cast<int>(p.size());
        if (value("RET=") != nullptr) {
            if (ret != nullptr) {
                vbuf_init(ret);
                vbuf_append2(ret, p.data() + 4, vlen - 4);
            }
        } else if (value("ENVID=") != nullptr) {
            if (envid != nullptr) {
                vbuf_init(envid);
                vbuf_append2(envid, p.data() + 6, vlen - 6);
            }
        } else if (value("NOTIFY=") != nullptr) {
            addr->dlr = p.substr(7) == "NEVER" ? 0 : 1;
        } else if (value("ORCPT=") != nullptr) {
            vbuf_init(&addr->orig);
            vbuf_append2(&addr->orig, p.data() + 6, vlen - 6);
        }
    }
    return 0;
}

int smtp_secret_equal(const char *a, const char *b) {
    g_compares.fetch_add(1, std::memory_order_relaxed);
    if (a == nullptr || b == nullptr) return 0;
    const size_t la = strlen(a), lb = strlen(b);
    if (la != lb) return 0;
    return CRYPTO_memcmp(a, b, la) == 0 ? 1 : 0;
}

long smtp_secret_compares(void) { return g_compares.load(std::memory_order_relaxed); }

int smtp_auth_methods(const char *xauth) {
    if (xauth != nullptr) {
        if (starts_nocase(xauth, "PLAIN")) return SMTP_AUTH_PLAIN;
        if (strcasecmp(xauth, "LOGIN") == 0) return SMTP_AUTH_LOGIN;
        if (strcasecmp(xauth, "CRAM-MD5") == 0) return SMTP_AUTH_CRAMMD5;
    }
    return SMTP_AUTH_PLAIN | SMTP_AUTH_LOGIN | SMTP_AUTH_CRAMMD5;
}

int smtp_dsn_read(const char *text, int len,
                  void (*each)(void *arg, const char *reference, const char *recipient, int status,
                               const char *statuscode),
                  void *arg) {
    if (text == nullptr || len <= 0) return -1;
    auto blocks = dsn_blocks(std::string_view(text, static_cast<size_t>(len)));
    std::string reference;
    for (const auto &b : blocks) {
        if (const std::string *v = field(b, "Original-Envelope-ID"); v != nullptr) {
            reference = first_word(*v, false);
            break;
        }
    }
    if (reference.size() < 2 || reference.compare(0, 2, "QE") != 0) return -1;
    int calls = 0;
    bool any_recipient = false;
    for (const auto &b : blocks) {
        const std::string *orig = field(b, "Original-Recipient");
        const std::string *final_rcpt = field(b, "Final-Recipient");
        if (orig == nullptr && final_rcpt == nullptr) continue;
        std::string recipient = first_word(orig != nullptr ? *orig : *final_rcpt, true);
        if (recipient.empty()) continue;
        any_recipient = true;
        const std::string *action = field(b, "Action");
        const std::string *status = field(b, "Status");
        const std::string act = action != nullptr ? first_word(*action, false) : "";
        const std::string code = status != nullptr ? first_word(*status, false) : "";
        int zs = 0;
        if (strcasecmp(act.c_str(), "delivered") == 0 || strcasecmp(act.c_str(), "expanded") == 0) {
            zs = ZRP_STATUS_DELIVERED;
        } else if (strcasecmp(act.c_str(), "relayed") == 0) {
            zs = ZRP_STATUS_RELAYED;
        } else if (strcasecmp(act.c_str(), "failed") == 0) {
            zs = ZRP_STATUS_FAILED;
        }
        // A status class of 5 is a permanent failure whatever the action
        // says: a report must never turn a bounce into a delivery.
        if (zs != 0 && zs != ZRP_STATUS_FAILED && !code.empty() && code[0] == '5') zs = ZRP_STATUS_FAILED;
        if (zs == 0) continue;
        if (each != nullptr) each(arg, reference.c_str(), recipient.c_str(), zs, code.c_str());
        calls++;
    }
    return any_recipient ? calls : -2;
}

}  // extern "C"

// ---- the session ---------------------------------------------------------------

namespace {

constexpr int kLineSecs = 1;
// A command line is at most 512 octets with its CR LF (RFC 5321), an AUTH
// line with its initial response at most 12288 (RFC 4954).
constexpr size_t kCommandLineMost = 512;
constexpr size_t kAuthLineMost = 12288;
// Most bytes of a first command line the waiting room looks at.
constexpr int kFirstLineMost = static_cast<int>(kAuthLineMost) + 2;
constexpr int kDataSecs = 300;
// Inside DATA a client sends at least kDataLeast bytes in every
// kDataWindowSecs, or the session ends: a trickle holds no instance.
constexpr int kDataWindowSecs = 10;
constexpr size_t kDataLeast = 256;
// Commands in a row outside a transaction that make no progress (NOOP,
// RSET, HELP, VRFY) before the session ends.
constexpr int kIdleCommandsMost = 20;
// AUTH LOGIN's prompts for the user name and the password.
const char *const kLoginPrompts[2] = {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6"};

// A CRAM-MD5 challenge of the server on host: "<", a random number, ".",
// the microseconds of the clock, "@", host, ">".  The number comes from the
// TLS library's generator, so no client can foresee a challenge (and
// answer it with a digest it has seen before).
std::string crammd5_challenge(const std::string &host) {
    const uint32_t r = static_cast<uint32_t>(ssl_random());
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return "<" + std::to_string(r) + "." + std::to_string(tv.tv_usec) + "@" + host + ">";
}

// The line that poses a CRAM-MD5 challenge.
std::string crammd5_prompt(const std::string &challenge) { return "334 " + b64(challenge.data(), challenge.size()); }

// The reply to EHLO (HELO when helo) with the client's words rest, from a
// session whose TLS has (tls) or has not begun, without its CR LF.
std::string ehlo_reply(const connector_t *c, const std::string &host, const std::string &rest, bool helo, bool tls) {
    const std::string hello = host + " Hello" + (rest.empty() ? "" : " " + rest);
    if (helo && c->xauth == nullptr) return "250 " + hello;
    std::string out = "250-" + hello + "\r\n";
    if (!helo) {
        if ((connector_getflags(const_cast<connector_t *>(c), 0) & CF0_DSN) != 0) out += "250-DSN\r\n";
        if (c->tls > 0 && !tls) out += "250-STARTTLS\r\n";
    }
    if (c->xauth != nullptr) {
        const int m = smtp_auth_methods(c->xauth);
        std::string names;
        if (m & SMTP_AUTH_CRAMMD5) names += " CRAM-MD5";
        if (m & SMTP_AUTH_LOGIN) names += " LOGIN";
        if (m & SMTP_AUTH_PLAIN) names += " PLAIN";
        out += "250 AUTH" + names;
    } else {
        out += "250 ok";
    }
    return out;
}

// The AUTH method the client names in rest (what follows "AUTH "), or 0
// when the connector does not take it (answered 504).
int auth_method_of(const connector_t *c, const std::string &rest) {
    const int allowed = smtp_auth_methods(c->xauth);
    const bool named = allowed != (SMTP_AUTH_PLAIN | SMTP_AUTH_LOGIN | SMTP_AUTH_CRAMMD5);
    int method = 0;
    if (starts_nocase(rest, "PLAIN")) method = SMTP_AUTH_PLAIN;
    else if (strcasecmp(rest.c_str(), "LOGIN") == 0) method = SMTP_AUTH_LOGIN;
    else if (strcasecmp(rest.c_str(), "CRAM-MD5") == 0) method = SMTP_AUTH_CRAMMD5;
    return named && (method & allowed) == 0 ? 0 : method;
}

// What a command line comes to before a mail transaction is under way.
enum class Before {
    kReply,    // the reply is the whole answer, the client goes on
    kHello,    // kReply to the greeting exchange (EHLO, HELO)
    kReset,    // kReply to RSET
    kNoAuth,   // kReply to a command refused for want of AUTH
    kBadAuth,  // kReply to an AUTH with a method the connector does not take
    kQuit,     // the reply, then the connection ends (QUIT)
    kTooMany,  // the reply, then the connection ends: too many commands without progress
    kSession,  // the session serves it (STARTTLS, AUTH, MAIL, a transaction's RCPT or DATA)
};

// Where a client stands when its command line comes.
struct Standing {
    bool tls = false;          // its session has started TLS
    bool seenauth = false;     // it has logged in with AUTH
    bool transaction = false;  // a MAIL has been taken
};

// A command line (without its CR LF) of a client that stands so, as both
// the session and the waiting room answer it: the reply (without its last
// CR LF) in *reply unless the session serves it.  *idle counts the commands
// in a row that make no progress (NOOP, RSET, HELP, VRFY outside a
// transaction); the greeting exchange neither counts nor breaks the row.
Before before_mail(const connector_t *c, const std::string &host, const std::string &line, const Standing &at,
                   int *idle, std::string *reply) {
    const bool xauth = c->xauth != nullptr;
    // Only CR LF ends a command, so a bare CR or LF is inside one: no
    // command has it (and no reply may echo it).
    if (line.find_first_of("\r\n") != std::string::npos) {
        *reply = "502 Command unrecognized";
        return Before::kReply;
    }
    const bool ehlo = starts_nocase(line, "EHLO ") || strcasecmp(line.c_str(), "EHLO") == 0;
    if (ehlo || starts_nocase(line, "HELO ") || strcasecmp(line.c_str(), "HELO") == 0) {
        *reply = ehlo_reply(c, host, line.size() > 5 ? line.substr(5) : "", !ehlo, at.tls);
        return Before::kHello;
    }
    const bool idle_one = starts_nocase(line, "NOOP") || starts_nocase(line, "RSET") || starts_nocase(line, "HELP") ||
                          starts_nocase(line, "VRFY");
    // A transaction under way, or a command that may open one, is progress.
    if (!idle_one || at.transaction) {
        *idle = 0;
    } else if (++*idle > kIdleCommandsMost) {
        *reply = "421 Too many commands without a transaction, closing connection";
        return Before::kTooMany;
    }
    if (starts_nocase(line, "NOOP")) {
        *reply = "250 ok";
    } else if (starts_nocase(line, "RSET")) {
        *reply = "250 Reset state";
        return Before::kReset;
    } else if (starts_nocase(line, "HELP")) {
        *reply = "214 No help available";
    } else if (starts_nocase(line, "QUIT")) {
        *reply = "221 Closing connection";
        return Before::kQuit;
    } else if (c->tls > 0 && !at.tls && starts_nocase(line, "STARTTLS")) {
        return Before::kSession;
    } else if (c->tls == 2 && !at.tls) {
        *reply = "530 Must issue a STARTTLS command first";
    } else if (xauth && !at.seenauth) {
        if (!starts_nocase(line, "AUTH ")) {
            *reply = "530 Authentication required";
            return Before::kNoAuth;
        }
        if (auth_method_of(c, line.substr(5)) == 0) {
            *reply = "504 Unsupported protocol";
            return Before::kBadAuth;
        }
        return Before::kSession;
    } else if (starts_nocase(line, "MAIL FROM:")) {
        return Before::kSession;
    } else if (starts_nocase(line, "RCPT TO:") || starts_nocase(line, "DATA")) {
        if (at.transaction) return Before::kSession;
        *reply = "503 Need MAIL first";
    } else if (starts_nocase(line, "MAIL ") || starts_nocase(line, "RCPT ")) {
        *reply = "555 syntax error";
    } else if (starts_nocase(line, "VRFY")) {
        *reply = "252 We will probably sort it out...";
    } else {
        *reply = "502 Command unrecognized";
    }
    return Before::kReply;
}

class Session {
public:
    Session(connectorthread_t *ct) : host_(host_name()) {
        memset(&s_, 0, sizeof s_);
        vbuf_init0(&s_.ret);
        vbuf_init0(&s_.envid);
        s_.recipients = pbuf_create(4, 4, address_free);
        s_.ct = ct;
        s_.cc = ct->cc;
        cc_ = ct->cc;
        c_ = cc_->connector;
    }
    ~Session() {
        clear();
        pbuf_free(s_.recipients);
        vbuf_freeptr(&s_.ret);
        vbuf_freeptr(&s_.envid);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void run();

private:
    void clear() {
        address_free(s_.from);
        s_.from = nullptr;
        s_.fromlocal = 0;
        if (s_.recipients != nullptr) pbuf_clear(s_.recipients);
        vbuf_init(&s_.ret);
        vbuf_init(&s_.envid);
    }
    // smtp_write puts the reply into the PDU log as it writes it.
    bool write(const std::string &line) {
        std::string l = line + "\r\n";
        return smtp_write(cc_, l.data(), static_cast<int>(l.size())) == 0;
    }
    // One line read, into the PDU log.  Callers pass credentials already
    // masked.
    void pdulog(const std::string &text) {
        smtp_pdudumpraw(cc_, text.data(), static_cast<int>(text.size()), 1);
    }
    // -2 closed, -1 time-out, else the line's length.  A line ends with
    // CR LF only, which is removed; a bare CR or LF stays in the line.
    // What came of a line before a time-out is kept for the next call, so
    // a client that sends a command in pieces loses none of it.  A line
    // longer than kMaxLine keeps its first kMaxLine bytes and sets
    // *overlong (may be null).
    int readline(std::string *line, const deadline_t *d, bool *overlong = nullptr);
    int readline(std::string *line, int secs) {
        deadline_t d;
        deadline_init(secs * 10, &d);
        return readline(line, &d);
    }
    int flags(int i) { return connector_getflags(c_, i); }
    // Seconds left of the log-in deadline (at least one): what a client in
    // the middle of its AUTH exchange has for its next line.
    int login_secs_left() const {
        const long left = static_cast<long>(cc_->admitted + connector_login_secs(c_) - xgetsecs2("smtp_server"));
        return left > 1 ? static_cast<int>(left) : 1;
    }
    bool xauth() const { return c_->xauth != nullptr; }
    bool is_local(const std::string &address) const;

    // false when the session ends; *handed when the room runs the
    // handshake.
    bool starttls(bool *handed);
    // false when the AUTH was refused.
    // prompted: the waiting room has written AUTH LOGIN's prompts;
    // challenge: the CRAM-MD5 challenge it wrote (empty: none).
    bool auth(const std::string &rest, bool prompted, const std::string &challenge);
    bool auth_plain(const std::string &rest);
    bool auth_login(bool prompted);
    bool auth_crammd5(const std::string &posed);
    // true when the MAIL was taken.
    bool mail(const std::string &arg);
    void rcpt(const std::string &arg);
    void data();
    void dsn(const std::string &text);
    void make_messages(mimemail_t *mail);
    int receive(QE *qe, const std::string &source, const std::string &dest, int msgtype, mimemail_t *mail,
                const std::string &text, const std::string &received, std::string *id);
    int receive_one(QE *qe, std::string *id);

    smtpsession_t s_;
    std::string pending_;
    bool pending_overlong_ = false;
    bool pending_cr_ = false;  // the last byte read was a CR
    int idle_commands_ = 0;    // before_mail's count of commands without progress
    bool ended_ = false;       // the session is to end (a DATA too slow)
    connectorchild_t *cc_;
    connector_t *c_;
    std::string host_;
};

constexpr size_t kMaxLine = 1 << 20;

struct Feed {
    std::string *acc;
    bool *overlong;
    bool *cr;
};

void feed_byte(Feed *f, char c) {
    if (f->acc->size() < kMaxLine) f->acc->push_back(c);
    else *f->overlong = true;
}

// Up to the next CR LF, which may be split between two reads.
int feed_line(void *arg, const char *p, int n, int *done) {
    auto *f = static_cast<Feed *>(arg);
    for (int i = 0; i < n; i++) {
        const char c = p[i];
        if (*f->cr) {
            *f->cr = false;
            if (c == '\n') {
                *done = 1;
                return i + 1;
            }
            feed_byte(f, '\r');
        }
        if (c == '\r') *f->cr = true;
        else feed_byte(f, c);
    }
    return n;
}

int Session::readline(std::string *line, const deadline_t *d, bool *overlong) {
    BUFF *fb = fd_fb_get(cc_->FD);
    if (fb == nullptr) return -2;
    Feed f{&pending_, &pending_overlong_, &pending_cr_};
    const int rc = xbfeed(fb, feed_line, &f, d);
    fd_fb_release(cc_->FD, fb);
    if (rc == -1) return -1;
    if (rc != 0) return -2;
    *line = std::move(pending_);
    pending_.clear();
    if (overlong != nullptr) *overlong = pending_overlong_;
    pending_overlong_ = false;
    return static_cast<int>(line->size());
}

// The line as it may be logged: an AUTH command keeps its method only.
std::string masked(const std::string &line) {
    if (!starts_nocase(line, "AUTH ")) return line;
    const size_t sp = line.find(' ', 5);
    return line.substr(0, sp) + (sp == std::string::npos ? "" : " ***");
}

bool Session::is_local(const std::string &address) const {
    if (c_->localdomains == nullptr) return false;
    const size_t at = address.find('@');
    if (at == std::string::npos) return true;
    const std::string domain = address.substr(at + 1);
    for (int i = 0; i < pbuf_size(c_->localdomains); i++) {
        auto *d = static_cast<const char *>(pbuf_getat(c_->localdomains, i));
        if (d != nullptr && domain == d) return true;
    }
    return false;
}

void Session::run() {
    static const char *const kFn = "smtp_server";
    // A connection whose session started TLS before it waited in the room
    // goes on as that session would after its handshake; one from the
    // waiting room has been greeted there.
    // The room hands over an AUTH LOGIN only once it has written both
    // prompts and the client has answered them, and an AUTH CRAM-MD5 once
    // the client has answered the challenge the room wrote, which comes
    // with the connection.
    bool from_room = true;
    std::string room_challenge;
    if (char *posed = connector_take_challenge(cc_); posed != nullptr) {
        room_challenge = posed;
        oqa_free(posed);
    }
    if (c_->tls > 0 && fd_runs_tls(cc_->FD)) {
        s_.tls = 1;
        cc_clearflags(cc_, CCF_GREETED);
    } else if ((cc_getflags(cc_) & CCF_GREETED) != 0) {
        // The room's greeting is in the PDU log already.
        cc_clearflags(cc_, CCF_GREETED);
    } else if (!write(greeting_line())) {
        return;
    } else {
        from_room = false;
    }
    for (;;) {
        int brk = 0, skip = 0;
        ct_update_for_incoming(s_.ct, &brk, &skip);
        if (brk) break;
        if (skip) {
            xpause(100);
            continue;
        }
        std::string line;
        const int rc = readline(&line, kLineSecs);
        if (rc == -2) break;
        if (rc <= 0) continue;
        cc_setlastop(cc_, time(nullptr));
        // AUTH lines carry credentials: never log what follows the method.
        pdulog(masked(line));
        CCLOG(cc_, XLOG_DEBUG, "%s: %s < %s\n", kFn, cc_nameno(cc_), masked(line).c_str());
        const bool first_from_room = from_room;
        from_room = false;
        // The room's challenge answers this line's AUTH, if any, and no
        // other.
        const std::string posed = first_from_room ? std::move(room_challenge) : std::string();
        room_challenge.clear();
        std::string reply;
        const Standing at{s_.tls != 0, s_.seenauth != 0, s_.from != nullptr};
        const Before before = before_mail(c_, host_, line, at, &idle_commands_, &reply);
        if (before == Before::kTooMany) {
            CCLOG(cc_, XLOG_INFO, "%s: %s %d commands without a transaction, closing\n", kFn, cc_nameno(cc_),
                  kIdleCommandsMost);
            write(reply);
            break;
        }
        if (before == Before::kQuit) {
            write(reply);
            break;
        }
        if (before != Before::kSession) {
            if (before == Before::kHello) {
                // The greeting exchange is an SMTP client's log-in, unless
                // the connector asks for AUTH.
                if (!xauth()) cc_clearflags(cc_, CCF_LOGIN_PENDING);
            } else if (before == Before::kReset) {
                clear();
            } else if (before == Before::kBadAuth) {
                CCLOG(cc_, XLOG_INFO, "%s: %s Bad auth protocol '%.20s' (takes '%s')\n", kFn, cc_nameno(cc_),
                      line.c_str() + 5, c_->xauth);
            } else if (before == Before::kNoAuth) {
                CCLOG(cc_, XLOG_INFO, "%s: %s Not 'AUTH '\n", kFn, cc_nameno(cc_));
            }
            write(reply);
            // A client refused goes on trying from the room: it holds no
            // instance between its attempts.
            if (before == Before::kBadAuth && connector_return_refused_to_room(cc_)) break;
            if ((flags(0) & CF0_FORCECLOSE) != 0) break;
            continue;
        }
        if (starts_nocase(line, "STARTTLS")) {
            bool handed = false;
            if (!starttls(&handed) || handed) break;
            // Until its log-in the client waits in the room, over TLS.
            if (connector_return_to_room(cc_)) break;
            continue;
        }
        if (starts_nocase(line, "AUTH ")) {
            // A client refused goes on trying from the room: it holds no
            // instance between its attempts.
            if (!auth(line.substr(5), first_from_room, posed) && connector_return_refused_to_room(cc_)) break;
            continue;
        }
        if (starts_nocase(line, "MAIL FROM:")) {
            // Without AUTH a client waits in the room until its first MAIL;
            // one whose MAIL is refused before it has logged in goes back
            // there.
            if (!mail(line.substr(10)) && (cc_getflags(cc_) & CCF_LOGIN_PENDING) != 0 && !xauth() &&
                connector_return_refused_to_room(cc_))
                break;
        } else if (starts_nocase(line, "RCPT TO:")) {
            rcpt(line.substr(8));
        } else {
            data();
        }
        if ((flags(0) & CF0_FORCECLOSE) != 0 || ended_) break;
    }
}

bool Session::starttls(bool *handed) {
    static const char *const kFn = "smtp_server";
    if (!write("220 Ready to start TLS")) return false;
    // Whatever came in the clear behind STARTTLS was not protected by the
    // handshake that follows; running it as if it had been would let a man
    // in the middle add commands to the secured session.
    if (BUFF *fb = fd_fb_get(cc_->FD); fb != nullptr) {
        pthread_mutex_lock(&fb->lock);
        if (fb->rinx < fb->n) {
            CCLOG(cc_, XLOG_WARNING, "%s: %s %d bytes after STARTTLS discarded\n", kFn, cc_nameno(cc_),
                  fb->n - fb->rinx);
            fb->rinx = fb->n;
        }
        pthread_mutex_unlock(&fb->lock);
        fd_fb_release(cc_->FD, fb);
    }
    // A client that never shakes hands holds no instance: the room runs
    // the handshake.
    if (connector_return_to_room_for_tls(cc_)) {
        *handed = true;
        return true;
    }
    if (c_->sslinfo == nullptr || !fd_ssl_new(cc_->FD, c_->sslinfo, 0, nullptr, nullptr, nullptr, nullptr)) {
        CCLOG(cc_, XLOG_WARNING, "%s: %s TLS failed\n", kFn, cc_nameno(cc_));
        return false;
    }
    s_.tls = 1;
    return true;
}

bool Session::auth(const std::string &rest, bool prompted, const std::string &challenge) {
    // before_mail has answered a method the connector does not take.
    const int method = auth_method_of(c_, rest);
    bool ok = false;
    if (method == SMTP_AUTH_PLAIN) ok = auth_plain(rest);
    else if (method == SMTP_AUTH_LOGIN) ok = auth_login(prompted);
    else ok = auth_crammd5(challenge);
    if (!ok) {
        write("535 auth failure");
        return false;
    }
    s_.seenauth = 1;
    cc_clearflags(cc_, CCF_LOGIN_PENDING);
    write("235 Go Ahead");
    return true;
}

bool Session::auth_plain(const std::string &rest) {
    if (rest.size() <= 6) return false;
    const std::string raw = unb64(trim(rest.substr(6)));
    const size_t nul1 = raw.find('\0');
    if (nul1 == std::string::npos) return false;
    const size_t nul2 = raw.find('\0', nul1 + 1);
    if (nul2 == std::string::npos) return false;
    const std::string user = raw.substr(nul1 + 1, nul2 - nul1 - 1);
    const std::string pass = raw.substr(nul2 + 1);
    if (user.empty() || user.size() > SMTPSERVER_MAXUSER) return false;
    return connector_user_hooks()->accessuser_login(cc_, user.c_str(), pass.c_str()) == 0;
}

bool Session::auth_login(bool prompted) {
    std::string line;
    if ((!prompted && !write(kLoginPrompts[0])) || readline(&line, login_secs_left()) < 0) return false;
    pdulog("***");
    const std::string user = unb64(line);
    if ((!prompted && !write(kLoginPrompts[1])) || readline(&line, login_secs_left()) < 0) return false;
    pdulog("***");
    const std::string pass = unb64(line);
    if (user.empty() || user.size() > SMTPSERVER_MAXUSER || user.find('\0') != std::string::npos) return false;
    // Both checks run whatever the first gives, so the time taken tells
    // nothing about which one failed.
    bool ok = true;
    if (c_->authusername != nullptr) {
        ok = smtp_secret_equal(user.c_str(), c_->authusername) == 1;
        if (c_->authpassword != nullptr) ok = (smtp_secret_equal(pass.c_str(), c_->authpassword) == 1) && ok;
    }
    if (!ok) return false;
    return connector_user_hooks()->accessuser_login(cc_, user.c_str(), pass.c_str()) == 0;
}

bool Session::auth_crammd5(const std::string &posed) {
    // The room may have posed the challenge; otherwise it is posed here.
    const std::string challenge = posed.empty() ? crammd5_challenge(host_) : posed;
    std::string line;
    if ((posed.empty() && !write(crammd5_prompt(challenge))) || readline(&line, login_secs_left()) < 0)
        return false;
    pdulog("***");
    const std::string answer = unb64(line);
    const size_t sp = answer.rfind(' ');
    if (sp == std::string::npos || sp == 0) return false;
    const std::string user = answer.substr(0, sp);
    const std::string digest = answer.substr(sp + 1);
    if (user.size() > SMTPSERVER_MAXUSER || user.find('\0') != std::string::npos || digest.size() != 32)
        return false;
    // The key is the connector's own password for its own user name, else
    // the password of the account of that name.  Either way the account of
    // that name logs in the one way of every protocol: a wrong digest counts
    // towards its failed-login lock, the right one passes its checks
    // (certificate, session limit, IP rules, lock) and logs the LOGIN event.
    const bool own = c_->authusername != nullptr && c_->authpassword != nullptr && user == c_->authusername;
    return g_hooks.accessuser_login_crammd5(cc_, user.c_str(), challenge.c_str(), digest.c_str(),
                                            own ? c_->authpassword : nullptr) == 0;
}

bool Session::mail(const std::string &arg) {
    static const char *const kFn = "smtp_server";
    if (connectors_totalqueuesizeexceeded(c_, s_.ct)) {
        CCLOG(cc_, XLOG_WARNING, "%s: %s Server Busy or Out Of Storage\n", kFn, cc_nameno(cc_));
        write("452 server busy or out of storage");
        return false;
    }
    if (s_.from != nullptr) {
        write("503 MAIL already received");
        return false;
    }
    address_t *a = address_create();
    if (a == nullptr || smtp_parse_address(arg.c_str(), a, &s_.ret, &s_.envid) != 0) {
        address_free(a);
        write("555 syntax error");
        return false;
    }
    std::string sender = vbuf_notnull(&a->formatted);
    if (sender.empty()) {
        const char *def = c_->addressinfo[ADDRESSINFO_IN][ADDRESSINFO_SOURCE][ADDRESSINFO_DEFAULT].address;
        if (def != nullptr) sender = def;
        if (sender.empty()) a->dlr = 0;
    }
    const bool local = c_->localdomains != nullptr && is_local(sender);
    bool refused = false;
    if (local) {
        refused = c_->localips == nullptr || g_hooks.ipaccess_isok(c_->localips, &cc_->remoteaddr) != 1;
    }
    vbuf_owner src;
    vbuf_append(&src, sender.c_str());
    int forced = 0;
    if (!refused && connector_formatsource(cc_, &src, ZRP_MSGTYPE_NORMAL, &forced) != 0) refused = true;
    if (refused) {
        address_free(a);
        write("591 access denied");
        return false;
    }
    vbuf_init(&a->formatted);
    vbuf_append2(&a->formatted, src.ptr, static_cast<int>(src.len));
    s_.from = a;
    s_.fromlocal = local ? 1 : 0;
    // Without AUTH a client that the waiting room has answered until its
    // first MAIL is logged in by it.
    if (!xauth()) cc_clearflags(cc_, CCF_LOGIN_PENDING);
    write("250 ok");
    return true;
}

void Session::rcpt(const std::string &arg) {
    if (s_.from == nullptr) {
        write("503 Need MAIL first");
        return;
    }
    address_t *a = address_create();
    if (a == nullptr || smtp_parse_address(arg.c_str(), a, nullptr, nullptr) != 0) {
        address_free(a);
        write("555 syntax error");
        return;
    }
    const std::string rcpt = vbuf_notnull(&a->formatted);
    const bool ok_local = c_->localdomains == nullptr || s_.fromlocal || is_local(rcpt);
    if (!ok_local || connector_formatdest(cc_, &a->formatted, ZRP_MSGTYPE_NORMAL) != 0) {
        address_free(a);
        write("591 access denied");
        return;
    }
    pbuf_append(s_.recipients, a);
    write("250 ok");
}

void Session::data() {
    static const char *const kFn = "smtp_server";
    if (s_.from == nullptr) {
        write("503 Need MAIL first");
        return;
    }
    if (pbuf_size(s_.recipients) == 0) {
        write("503 Need RCPT first");
        return;
    }
    write("354 Enter mail \".\" ends");
    const int maxlen = c_->maxmessagelength > 0 ? c_->maxmessagelength : 30000;
    std::string text;
    text.reserve(65536);
    bool inheader = true, sawempty = false, toolong = false, joined = false;
    size_t bodybytes = 0;
    const time_t until = time(nullptr) + kDataSecs;
    // The bytes of the current window: those of lines read whole in it and
    // what the pending line grew by.
    size_t window = 0, pending_at = pending_.size();
    deadline_t d;
    deadline_init(kDataWindowSecs * 10, &d);
    for (;;) {
        std::string line;
        bool overlong = false;
        const int rc = readline(&line, &d, &overlong);
        if (rc == -1 && time(nullptr) < until) {
            window += pending_.size() - std::min(pending_at, pending_.size());
            if (window < kDataLeast) {
                CCLOG(cc_, XLOG_INFO, "%s: %s DATA slower than %zu bytes in %d s, closing\n", kFn, cc_nameno(cc_),
                      kDataLeast, kDataWindowSecs);
                write("421 Data too slow, closing connection");
                ended_ = true;
                return;
            }
            window = 0;
            pending_at = pending_.size();
            deadline_init(kDataWindowSecs * 10, &d);
            continue;
        }
        if (rc < 0) {
            CCLOG(cc_, XLOG_WARNING, "smtp_handle_data: %s read error\n", cc_nameno(cc_));
            return;
        }
        // What came of the line before the window began counted there.
        window += line.size() + 2 - std::min(pending_at, line.size());
        pending_at = 0;
        if (overlong) toolong = true;
        if (line == ".") break;
        if (inheader && line.empty()) {
            inheader = false;
            sawempty = true;
        } else if (!inheader) {
            bodybytes += line.size();
        }
        // Transparency dots come off every line: the mail client puts
        // them back when the text goes out as a mail again.
        if (!line.empty() && line[0] == '.') line.erase(0, 1);
        if (toolong || text.size() + line.size() + 2 > static_cast<size_t>(maxlen)) {
            toolong = true;
            continue;
        }
        // An empty first line is a line of the text too: it ends an empty
        // header.
        if (joined) text += "\r\n";
        text += line;
        joined = true;
    }
    pdulog(text + "\r\n.");
    if (toolong) {
        write("552 Invalid message size");
        return;
    }
    if ((flags(0) & CF0_REJECT_EMPTY) != 0 && bodybytes == 0) {
        auto *first = static_cast<address_t *>(pbuf_getat(s_.recipients, 0));
        CCLOG(cc_, XLOG_WARNING, "%s: %s rejecting empty message to %s on the way in\n", kFn, cc_nameno(cc_),
              first != nullptr ? vbuf_notnull(&first->formatted) : "");
        write("552 Invalid message size");
        clear();
        return;
    }
    if (!sawempty) text = "\r\n" + text;
    const int fc = c_->force_charcode == INT_MIN ? 0 : c_->force_charcode;
    mimemail_t *mail = mime_parse2(text.data(), static_cast<int>(text.size()), maxlen, c_->default_msgtype,
                                   (flags(0) & CF0_USESUBJECT) != 0, (flags(0) & CF0_USESENDER) != 0, nullptr, fc);
    if (mail == nullptr) {
        CCLOG(cc_, XLOG_WARNING, "%s: %s fatal mime parse error.\n", kFn, cc_nameno(cc_));
        write("555 syntax error");
        return;
    }
    std::string ctype;
    for (int i = 0; mail->headers != nullptr && i < pbuf_size(mail->headers); i++) {
        auto *h = static_cast<rfc822_headerfield_t *>(pbuf_getat(mail->headers, i));
        if (h != nullptr && h->key != nullptr && strcasecmp(h->key, "Content-Type") == 0) {
            ctype = trim(h->value);
            break;
        }
    }
    if (starts_nocase(ctype, "multipart/report")) {
        mimemail_free(mail);
        dsn(text);
        write("250 ok");
        clear();
        return;
    }
    make_messages(mail);
    mimemail_free(mail);
}

// ---- delivery status notifications ----------------------------------------------

struct DsnWalk {
    connectorchild_t *cc;
    int reports = 0;
};

void dsn_one(void *arg, const char *reference, const char *recipient, int status, const char *statuscode) {
    auto *w = static_cast<DsnWalk *>(arg);
    dlrinfo_t *info = dlrinfo_create();
    if (info == nullptr) return;
    info->status = static_cast<zrp_status_t>(status);
    info->cc = w->cc;
    vbuf_append(&info->keyword, reference);
    if (status == ZRP_STATUS_FAILED && statuscode != nullptr) {
        // The enhanced status code's digits are the error the report carries
        // ("5.1.1" gives 511).
        std::string digits;
        for (const char *p = statuscode; *p != '\0'; p++)
            if (isdigit(static_cast<unsigned char>(*p))) digits.push_back(*p);
        if (!digits.empty()) vbuf_append(&info->err, digits.c_str());
    }
    CCLOG(w->cc, XLOG_INFO, "%s: %s notification for %s to %s: status %d (%s)\n", "smtp_server", cc_nameno(w->cc),
          reference, recipient, status, statuscode != nullptr ? statuscode : "");
    dlr_extract_and_send(w->cc, nullptr, recipient, info, nullptr);
    w->reports++;
}

void walk_parts(pbuf_t *parts, DsnWalk *w, int depth) {
    if (parts == nullptr || depth > MIME_MAXDEPTH) return;
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto *p = static_cast<mimepart_t *>(pbuf_getat(parts, i));
        if (p == nullptr) continue;
        if (p->parts != nullptr) {
            walk_parts(p->parts, w, depth + 1);
        } else if (p->content_type != nullptr && starts_nocase(p->content_type, "message/delivery-status") &&
                   p->body != nullptr) {
            const int rc = smtp_dsn_read(p->body->ptr, static_cast<int>(p->body->len), dsn_one, w);
            if (rc == -1) {
                CCLOG(w->cc, XLOG_WARNING, "%s: %s could not find the original message id in:\n%.200s\n",
                      "smtp_server", cc_nameno(w->cc), p->body->ptr);
            } else if (rc == -2) {
                CCLOG(w->cc, XLOG_WARNING, "%s: %s could not find the original recipient in:\n%.200s\n",
                      "smtp_server", cc_nameno(w->cc), p->body->ptr);
            }
        }
    }
}

void Session::dsn(const std::string &text) {
    mimemail_t *m = mime_parse2(text.data(), static_cast<int>(text.size()), static_cast<int>(text.size()) * 2,
                                ZRP_MSGTYPE_NORMAL, 0, 0, nullptr, 0);
    if (m == nullptr) return;
    DsnWalk w{cc_};
    walk_parts(m->parts, &w, 0);
    mimemail_free(m);
}

// ---- messages ---------------------------------------------------------------------

std::string received_date() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[128];
    long off = tm.tm_gmtoff;
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    snprintf(buf, sizeof buf, "%d %s %d %02d:%02d:%02d %c%02ld%02ld", tm.tm_mday, kMonths[tm.tm_mon],
             tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 3600, (off % 3600) / 60);
    std::string out = buf;
    if (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') out += std::string(" (") + tm.tm_zone + ")";
    return out;
}

// The line ends (and blank lines) that close a mail body close the mail,
// not the text of a message made from it: mail clients put them there
// (swaks puts two).  code is the text's character code; octets are left
// alone.
void strip_final_line_ends(std::string *text, int code) {
    auto line_end = [](char c) { return c == '\n' || c == '\r'; };
    if (code == CHARCODE_8BIT) return;
    if (code == CHARCODE_UCS2) {
        while (text->size() >= 2 && (*text)[text->size() - 2] == '\0' && line_end(text->back()))
            text->resize(text->size() - 2);
        return;
    }
    while (!text->empty() && line_end(text->back())) text->pop_back();
}

// The mail's option headers onto the message.  0, or -1 for a user data
// header that does not parse.
int copy_options(connectorchild_t *cc, QE *qe, const mimemail_t *mail, int cflags0, int cflags1) {
    for (int i = 0; i < mail->oh.noptions; i++) {
        const zrp_option_t *o = mail->oh.options[i];
        if (o == nullptr || zrp_option_isdeleted(o)) continue;
        const int key = o->key;
        const char *v = zrp_option_get(o);
        if (v == nullptr) continue;
        switch (key) {
        case ZRP_KEY_SOURCEADDR:
        case ZRP_KEY_DESTADDR:
        case ZRP_KEY_SOURCEADDRTON:
        case ZRP_KEY_SOURCEADDRNPI:
        case ZRP_KEY_DESTADDRTON:
        case ZRP_KEY_DESTADDRNPI:
        case ZRP_KEY_CHARCODE:
        case ZRP_KEY_MSGTYPE:
            continue;
        case ZRP_KEY_UDH:
            if (submission_udh(qe, v, static_cast<int>(strlen(v)), SUBMISSION_HEX) != 0) return -1;
            continue;
        case ZRP_KEY_VP: connector_checkvp(cc, qe, atoi(v)); continue;
        case ZRP_KEY_ROUTE:
            if ((cflags0 & CF0_ALLOWROUTE) != 0) qe_option_replace(qe, key, v);
            continue;
        case ZRP_KEY_SMPPOPTION:
            if ((cflags1 & CF1_ALLOW_CUSTOM_OPTIONS_IN) != 0) qe_option_add(qe, key, v);
            continue;
        default: break;
        }
        if (key > 228) {
            if ((cflags1 & CF1_ALLOW_CUSTOM_OPTIONS_IN) != 0) qe_option_add(qe, key, v);
            continue;
        }
        if (const zrp_kwh_t *kwh = zrp_getkwhfromkey(key); kwh == nullptr || zrp_issystemkwh(kwh)) continue;
        qe_option_replace(qe, key, v);
    }
    return 0;
}

void Session::make_messages(mimemail_t *mail) {
    static const char *const kFn = "smtp_server";
    int cflags[3] = {0, 0, 0};
    connector_get_all_flags(c_, cflags);
    QE *qe = connector_createqe(cc_);
    if (qe == nullptr) {
        write("452 server busy or out of storage");
        return;
    }
    int msgtype = zrp_oh_getint(&mail->oh, ZRP_KEY_MSGTYPE, 0);
    if (msgtype <= 0) msgtype = c_->default_msgtype > 0 ? c_->default_msgtype : ZRP_MSGTYPE_NORMAL;
    if (msgtype != ZRP_MSGTYPE_NORMAL) qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, msgtype);
    int charcode = mail->charset;
    if (charcode == 0) charcode = zrp_oh_getint(&mail->oh, ZRP_KEY_CHARCODE, 0);
    if (charcode == 0 && c_->force_charcode != INT_MIN) charcode = c_->force_charcode;
    if (charcode != 0) {
        qe_option_replaceint(qe, ZRP_KEY_CHARCODE, charcode);
        qe_option_replaceint(qe, ZRP_KEY_ORIGINAL_CHARCODE, charcode);
    }
    std::string body = mail->body != nullptr ? std::string(mail->body->ptr, mail->body->len) : "";
    if (msgtype != ZRP_MSGTYPE_EMAIL && msgtype != ZRP_MSGTYPE_MMS) strip_final_line_ends(&body, mail->charset);
    if (msgtype != ZRP_MSGTYPE_DLR) {
        const char *sep = c_->separator != nullptr ? c_->separator : " ";
        vbuf_owner prefix;
        if ((cflags[0] & CF0_USESENDER) != 0 && s_.from != nullptr) {
            std::string t = std::string(vbuf_notnull(&s_.from->formatted)) + sep;
            mime_append_converted(&prefix, mail, t.data(), static_cast<int>(t.size()), "iso-8859-1", nullptr);
        }
        if ((cflags[0] & CF0_USESUBJECT) != 0) {
            std::string t = std::string(vbuf_notnull(&mail->subject)) + sep;
            mime_append_converted(&prefix, mail, t.data(), static_cast<int>(t.size()), "iso-8859-1", nullptr);
        }
        body = prefix.str() + body;
    }
    if ((cflags[0] & CF0_USEPRIORITY) != 0 && mail->priority > 0) {
        qe_option_replaceint(qe, ZRP_KEY_PRIORITY, mail->priority);
        qe_option_replaceint(qe, ZRP_KEY_QPRIORITY, 2);
    }
    std::string text = body;
    // An MMS is built from the parts; a mail keeps the bytes it came in,
    // which its header describes, and is converted once, on its way out.
    if (msgtype != ZRP_MSGTYPE_MMS && msgtype != ZRP_MSGTYPE_EMAIL) {
        int code = qe_option_getint(qe, ZRP_KEY_CHARCODE, 0);
        int target = code;
        const int din = c_->default_charcode_text_in;
        if ((code == 1 || code == 3) && (din == 1 || din == 3)) target = din;
        const uint32_t allowed =
            ZRP_ENCODING_GSM_DEFAULT | ZRP_ENCODING_UTF8 | ZRP_ENCODING_UTF16 | ZRP_ENCODING_LATIN1;
        vbuf_owner out;
        const int result = connector_formatmessage2(c_, qe, code, target, allowed, MAPPINGTYPE_IN, body.data(),
                                                    static_cast<int>(body.size()), &out);
        if (result != 0 || code != 0) qe_option_replaceint(qe, ZRP_KEY_CHARCODE, result);
        text = out.str();
    }
    {
        // The mail's own address types apply even to a sender the connector forced.
        submission_t types;
        submission_init(&types);
        const int keys[4] = {ZRP_KEY_SOURCEADDRTON, ZRP_KEY_SOURCEADDRNPI, ZRP_KEY_DESTADDRTON, ZRP_KEY_DESTADDRNPI};
        for (int i = 0; i < 4; i++) types.ton[i] = zrp_oh_getint(&mail->oh, keys[i], -1);
        submission_setaddrtypes(c_, qe, &types, 0);
    }
    if (copy_options(cc_, qe, mail, cflags[0], cflags[1]) != 0) {
        CCLOG(cc_, XLOG_WARNING, "%s: %s unusable UDH option header\n", kFn, cc_nameno(cc_));
        qe_free0(qe);
        write("555 syntax error");
        return;
    }
    std::string received1, received2;
    if (msgtype == ZRP_MSGTYPE_EMAIL && (cflags[0] & CF0_SUPPRESS_ZAVHEADERS) == 0) {
        const char *domain = connector_option_get(c_, ZRP_KEY_DOMAIN);
        std::string ip;
        {
            mutex_hold h(cc_->userlock);
            ip = cc_->remoteip != nullptr ? cc_->remoteip : "";
        }
        received1 = "Received: from " + ip + " by " + (domain != nullptr && *domain ? domain : "localhost") +
                    " (ZAV " ZAV_RELEASE ") id " + qe_id_s(qe) + "\r\n\tfor ";
        received2 = "; " + received_date() + "\r\n";
    }
    {
        vbuf_owner user;
        connector_get_username(cc_, &user);
        if (user.len > 0) qe_option_replace(qe, ZRP_KEY_USERNAME, user.str().c_str());
    }
    if (s_.ret.len > 0) qe_option_replace(qe, ZRP_KEY_SMTP_RET, vbuf_notnull(&s_.ret));
    if (s_.envid.len > 0) qe_option_replace(qe, ZRP_KEY_MESSAGEIDIN, vbuf_notnull(&s_.envid));
    const std::string source = vbuf_notnull(&s_.from->formatted);
    std::string ids;
    bool any = false;
    const int n = pbuf_size(s_.recipients);
    for (int i = 0; i < n; i++) {
        auto *r = static_cast<address_t *>(pbuf_getat(s_.recipients, i));
        QE *one = i == n - 1 ? qe : qe_duplicate(qe);
        if (i == n - 1) qe = nullptr;
        int rc = ZRP_RC_BUSY;
        std::string id;
        if (one != nullptr && r != nullptr) {
            if (mail->subject.len > 0) qe_option_replace(one, ZRP_KEY_SUBJECT, vbuf_notnull(&mail->subject));
            if (r->dlr >= 0) qe_option_replaceint(one, ZRP_KEY_DLR, r->dlr);
            if (r->orig.len > 0) qe_option_replace(one, ZRP_KEY_DLRADDRESS, vbuf_notnull(&r->orig));
            throttle_control_cc(cc_);
            const std::string dest = vbuf_notnull(&r->formatted);
            const std::string received = received1.empty() ? "" : received1 + dest + received2;
            rc = receive(one, source, dest, msgtype, mail, text, received, &id);
            one = nullptr;
        } else {
            qe_free0(one);
        }
        if (!ids.empty()) ids += ",";
        if (rc == 0 && !id.empty()) {
            ids += id;
            any = true;
        } else {
            ids += '-';
            ids += std::to_string(rc > 0 ? rc : 5);
        }
    }
    qe_free0(qe);
    if (any) write("250 Message accepted (id=" + ids + ")");
    else write("554 no valid recipients");
    clear();
}

// One part through the plugins and the gate (takes qe).  0 with the id.
int Session::receive_one(QE *qe, std::string *id) {
    if (const int code = submission_before_receive(cc_, qe, nullptr); code != 0) return code;
    qeid_t qid{};
    const int rc = connector_handle_received(cc_, qe, &qid);
    if (rc == 0) {
        if (!id->empty()) *id += ",";
        *id += qid.s;
    }
    return rc;
}

// One recipient's message (takes qe).  0 when every part was taken, with
// their ids in *id; else the failure's code.
int Session::receive(QE *qe, const std::string &source, const std::string &dest, int msgtype, mimemail_t *mail,
                     const std::string &text, const std::string &received, std::string *id) {
    if (msgtype == ZRP_MSGTYPE_MMS) {
        if (const int rc = connector_credit_hooks()->access_checkcredit_for_pdus(cc_, 1, qe); rc != 0) {
            qe_free0(qe);
            return rc;
        }
        qe_option_replace(qe, ZRP_KEY_SOURCEADDR, source.c_str());
        qe_option_replace(qe, ZRP_KEY_DESTADDR, dest.c_str());
        mms_fixaddresstypes(cc_, qe);
        mms_encodebody(mail->parts, qe);
        return receive_one(qe, id);
    }
    vbuf_owner src, dst;
    vbuf_append(&src, source.c_str());
    vbuf_append(&dst, dest.c_str());
    int rc = connector_setformattedaddresses(cc_, qe, &src, &dst);
    if (rc != 0) {
        qe_free0(qe);
        return rc;
    }
    std::string msg;
    if (msgtype == ZRP_MSGTYPE_EMAIL) {
        msg = received;
        for (int i = 0; mail->headers != nullptr && i < pbuf_size(mail->headers); i++) {
            auto *h = static_cast<rfc822_headerfield_t *>(pbuf_getat(mail->headers, i));
            if (h == nullptr || h->key == nullptr) continue;
            if (strcasecmp(h->key, "From") == 0 && !source.empty()) {
                const char *full = qe_option_get(qe, ZRP_KEY_SOURCEFULLNAME);
                msg += std::string("From: ") +
                       (full != nullptr && *full != '\0' ? std::string(full) + " <" + source + ">" : source) + "\r\n";
                continue;
            }
            msg += std::string(h->key) + ": " + (h->value != nullptr ? h->value : "") + "\r\n";
        }
    }
    msg += text;
    qe_option_replace2(qe, ZRP_KEY_MESSAGE, msg.data(), static_cast<int>(msg.size()));
    struct Receiving {
        Session *session;
        std::string *id;
    } receiving{this, id};
    auto part = [](connectorchild_t *, QE *p, void *arg) {
        auto *to = static_cast<Receiving *>(arg);
        return to->session->receive_one(p, to->id);
    };
    return submission_split(cc_, qe, &src, &dst, nullptr, part, &receiving);
}

// A first command line is whole at its CR LF (a bare LF is inside it); one
// longer than a command line may be without it is refused (-1): no
// client that speaks SMTP sends it, and only a client that means to hold
// an instance waits for its end.
int line_whole(const connector_t *, const char *bytes, int n) {
    const std::string_view seen(bytes, static_cast<size_t>(n));
    if (seen.find("\r\n") != std::string_view::npos) return 1;
    const size_t most = seen.size() >= 5 && strncasecmp(bytes, "AUTH ", 5) == 0 ? kAuthLineMost : kCommandLineMost;
    return seen.size() > most ? -1 : 0;
}

// Writes a line of the room's exchange with a client to the PDU log as the
// session would (what a peer sends must not forge log lines).
void room_pdulog(const connector_t *c, const std::string &text, int incoming) {
    logsafe_t safe;
    connector_logpdu_room(c, incoming, log_safe(&safe, text.data(), static_cast<int>(text.size())));
}

// A command the session serves, seen in the waiting room (seen: all the
// client has sent, the command's line taking the first `after` bytes):
// the exchange of AUTH LOGIN or AUTH CRAM-MD5 stays in the room, which
// writes the prompts as the session would (the high half of *kept counts
// those written) until every answer has come; then it goes to an instance
// with the answers, and the session writes no prompt again.  The
// CRAM-MD5 challenge goes along in *challenge.  Anything else goes at
// once (0).
int auth_prompts(const connector_t *c, std::string_view seen, size_t after, int *kept, vbuf_t *reply,
                 vbuf_t *challenge) {
    const std::string line(seen.substr(0, after - 2));
    if (c->xauth == nullptr || !starts_nocase(line, "AUTH ")) return 0;
    const int method = auth_method_of(c, line.substr(5));
    const int prompts = method == SMTP_AUTH_LOGIN ? 2 : method == SMTP_AUTH_CRAMMD5 ? 1 : 0;
    if (prompts == 0) return 0;
    int answers = 0;
    for (size_t at = after; answers < prompts; answers++) {
        const size_t end = seen.find("\r\n", at);
        if (end == std::string_view::npos) break;
        at = end + 2;
    }
    int written = (*kept >> 16) & 3;
    if (written == prompts && answers == prompts) return 0;
    // The session writes each prompt once the answer before it has come.
    const int due = std::min(answers + 1, prompts);
    std::string out;
    for (; written < due; written++) {
        std::string prompt;
        if (method == SMTP_AUTH_LOGIN) {
            prompt = kLoginPrompts[written];
        } else {
            const std::string posed = crammd5_challenge(host_name());
            vbuf_append2(challenge, posed.data(), static_cast<int>(posed.size()));
            prompt = crammd5_prompt(posed);
        }
        room_pdulog(c, prompt, 0);
        out += prompt;
        out += "\r\n";
    }
    *kept = (*kept & 0xffff) | (written << 16);
    vbuf_append2(reply, out.data(), static_cast<int>(out.size()));
    return CONNECTORWAIT_GOES_ON;
}

// What a client sends before its log-in, answered in the waiting room as
// the session answers it (before_mail, with the session's count of
// commands without progress kept in *kept): everything up to the first
// command the session serves (STARTTLS, AUTH, or without AUTH the first
// MAIL), and the prompts of AUTH LOGIN and AUTH CRAM-MD5.  secured: the
// session has started TLS.
int room_answer_as(const connector_t *c, const char *bytes, int n, vbuf_t *reply, int *kept, vbuf_t *challenge,
                   bool secured) {
    const std::string_view seen(bytes, static_cast<size_t>(n));
    const size_t end = seen.find("\r\n");
    if (end == std::string_view::npos) return 0;
    const std::string line(seen.substr(0, end));
    Standing at;
    at.tls = secured;
    std::string out;
    // The low half of *kept counts the commands without progress, the high
    // half the AUTH prompts written.
    int idle = *kept & 0xffff;
    const Before before = before_mail(c, host_name(), line, at, &idle, &out);
    *kept = (*kept & ~0xffff) | (idle & 0xffff);
    if (before == Before::kSession) return auth_prompts(c, seen, end + 2, kept, reply, challenge);
    if (before == Before::kTooMany)
        xlog(XLOG_INFO, "%s: %d commands without a transaction before the log-in, closing\n", "smtp_server",
             kIdleCommandsMost);
    room_pdulog(c, masked(line), 1);
    room_pdulog(c, out, 0);
    out += "\r\n";
    vbuf_append2(reply, out.data(), static_cast<int>(out.size()));
    return before == Before::kQuit || before == Before::kTooMany ? -1 : static_cast<int>(end) + 2;
}

int room_answer(const connector_t *c, const char *bytes, int n, vbuf_t *reply, int *kept, vbuf_t *challenge) {
    return room_answer_as(c, bytes, n, reply, kept, challenge, false);
}

int room_answer_secured(const connector_t *c, const char *bytes, int n, vbuf_t *reply, int *kept,
                        vbuf_t *challenge) {
    return room_answer_as(c, bytes, n, reply, kept, challenge, true);
}

}  // namespace

extern "C" {

int smtp_server(connectorthread_t *ct) {
    if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return 0;
    Session s(ct);
    s.run();
    CCLOG(ct->cc, XLOG_DEBUG, "%s: %s closed\n", "smtp_server", cc_nameno(ct->cc));
    return 0;
}

void smtpserver_install(void) {
    connector_protocol_hooks()->smtp_server = smtp_server;
    // A client waits for an instance, greeted, until its first command
    // line has come whole.
    connectorwait_protocol(
        PROTOCOL_SMTP, line_whole, [](const connector_t *) { return kFirstLineMost; },
        [](const connector_t *c, vbuf_t *out) {
            // Into the PDU log as the session writes it.
            const std::string greeting = greeting_line();
            room_pdulog(c, greeting, 0);
            vbuf_append(out, (greeting + "\r\n").c_str());
        });
    // What comes before the log-in (AUTH, or without AUTH the first MAIL)
    // is answered there.
    connectorwait_answering_kept(PROTOCOL_SMTP, room_answer, room_answer_secured, 1);
}

}  // extern "C"
