/*
 * Sends queued messages as mail over SMTP. smtp_serve is the loop of one connector instance: it
 * takes a message, opens a session when none is bound (smtp_login), lets smtp_send build the mail
 * and reports the result to the engine. smtp_send chooses addresses, header and body by message
 * type and passes them to smtp_transaction, which speaks MAIL, RCPT and DATA. Commands go through
 * command(), which waits for the whole reply and returns its code, or -1 when there is none. The
 * session's state lives in the connectorchild_t: authprotocols holds what the last EHLO offered,
 * so login must come before a transaction.
 */
#include "web/smtp.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/md5.h"
#include "base/xstr.h"
#include "base/io.h"
#include "base/log.h"
#include "engine/connectoraddr.h"
#include "engine/connectordlr.h"
#include "engine/connectorlog.h"
#include "engine/connectorconnect.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "engine/connectorreroute.h"
#include "engine/connectorresponse.h"
#include "engine/connectorsession.h"
#include "engine/throttle.h"
#include "base/charset.h"
#include "base/url.h"
#include "base/xtime.h"
#include "model/udh.h"
#include "web/mm7.h"
#include "web/mms.h"
#include "engine/connectorretry.h"
#include "engine/connectortext.h"
#include "model/qe.h"
#include "model/zrpoption.h"
#include "store/dlr.h"
#include "web/rfc822.h"

namespace {

// Base64 on one line: AUTH answers and encoded words must not break.
void base64_line(const void *in, int len, vbuf_t *out) {
    vbuf_t tmp;
    vbuf_init0(&tmp);
    xsto64(in, len, &tmp);
    for (uint32_t i = 0; i < tmp.len; i++) {
        char c = tmp.ptr[i];
        if (c != '\r' && c != '\n') vbuf_appendbyte(out, c);
    }
    vbuf_freeptr(&tmp);
}

// A scratch buffer released on every path.
struct Buf64 {
    vbuf_t v;
    Buf64() { vbuf_init0(&v); }
    ~Buf64() { vbuf_freeptr(&v); }
    Buf64(const Buf64 &) = delete;
    Buf64 &operator=(const Buf64 &) = delete;
};

bool has_prefix(const char *s, const char *p) { return strncmp(s, p, strlen(p)) == 0; }

// Longest value written raw; longer ones are folded as encoded words so
// that no header line grows past what servers take.
constexpr size_t kRawMax = 900;
// Bytes of value per encoded word: 45 bytes give 60 base64 characters,
// and "=?UTF-8?B?" "?=" keep the word within 75.
constexpr size_t kWordBytes = 45;

// UTF-8 base64 encoded words of at most 75 characters, joined by folds.
void encode_words(const char *value, size_t n, vbuf_t *out) {
    size_t pos = 0;
    bool first = true;
    while (pos < n) {
        // 100 ASCII bytes become words of 45, 45 and 10 bytes. If a two-byte character occupies
        // bytes 44 and 45, end steps back from 45 to 44, so the first word holds 44 bytes and the
        // character opens the second.
        size_t end = pos + kWordBytes < n ? pos + kWordBytes : n;
        // Never split a UTF-8 sequence between two words: step back over
        // continuation bytes (a word always keeps at least one byte).
        while (end < n && end > pos + 1 && (static_cast<unsigned char>(value[end]) & 0xc0) == 0x80) end--;
        // The blank after the line break makes the next line a continuation of the same header.
        // Readers drop white space between neighbouring encoded words, so the value joins up again
        // without an extra blank.
        if (!first) vbuf_append(out, "\r\n ");
        vbuf_append(out, "=?UTF-8?B?");
        base64_line(value + pos, static_cast<int>(end - pos), out);
        vbuf_append(out, "?=");
        first = false;
        pos = end;
    }
}

}  // namespace

extern "C" {

// Takes one reply line apart: returns 1 when more lines follow, 0 for the last one and -1 for a
// line under four characters, which leaves code, text and caps untouched. smtp_readcmdt calls it
// per line and goes on only while it gets 1.
int smtp_replyline(const char *line, int *code, vbuf_t *text, int *caps, int dsn_on) {
    if (line == nullptr || strlen(line) < 4) return -1;
    int c = 0;
    for (int i = 0; i < 3; i++) {
        if (line[i] < '0' || line[i] > '9') {
            // A code that is not three digits is reported as -1, but the fourth character still
            // decides whether the reply continues.
            c = -1;
            break;
        }
        c = c * 10 + (line[i] - '0');
    }
    if (code != nullptr) *code = c;
    const char *rest = line + 4;
    if (text != nullptr) {
        // The buffer is reset for every line, so after a reply of several lines it holds the text
        // of the last one.
        vbuf_init(text);
        vbuf_append(text, rest);
    }
    // Bits are only added here, never cleared; ehlo() clears them beforehand. The names are
    // matched with their case as sent.
    if (c == 250 && caps != nullptr) {
        if (has_prefix(rest, "AUTH") && strlen(rest) > 5) {
            // Skips "AUTH" and the character after it without looking at that one, so "AUTH LOGIN
            // PLAIN" and "AUTH=LOGIN PLAIN" both leave "LOGIN PLAIN" to be split at blanks.
            // Unknown methods are passed over.
            std::string methods(rest + 5);
            size_t pos = 0;
            while (pos <= methods.size()) {
                size_t sp = methods.find(' ', pos);
                if (sp == std::string::npos) sp = methods.size();
                std::string w = methods.substr(pos, sp - pos);
                if (w == "PLAIN") *caps |= SMTP_AUTH_PLAIN;
                if (w == "LOGIN") *caps |= SMTP_AUTH_LOGIN;
                if (w == "CRAM-MD5") *caps |= SMTP_AUTH_CRAMMD5;
                pos = sp + 1;
            }
        } else if (strcmp(rest, "STARTTLS") == 0) {
            *caps |= SMTP_CAP_STARTTLS;
        } else if (strcmp(rest, "DSN") == 0 && dsn_on) {
            *caps |= SMTP_CAP_DSN;
        }
    }
    return line[3] == '-' ? 1 : 0;
}

// Appends a header value, raw when it is short printable ASCII and as encoded words otherwise. The
// result is the length of the whole buffer, including what was in it before the call.
int smtp_header_value(const char *value, vbuf_t *out) {
    if (out == nullptr) return 0;
    if (value == nullptr) return static_cast<int>(out->len);
    size_t n = strlen(value);
    bool raw = n <= kRawMax;
    for (size_t i = 0; raw && i < n; i++) {
        auto c = static_cast<unsigned char>(value[i]);
        // CR and LF fall under the control characters, so a value holding a line break is encoded
        // and cannot start a header line of its own. A tab is allowed to stay raw.
        if ((c < 0x20 && c != '\t') || c >= 0x7f) raw = false;
    }
    // A value that looks like an encoded word itself would be decoded by
    // the reader into something else: encode it too.
    if (raw && strstr(value, "=?") != nullptr) raw = false;
    if (raw) {
        vbuf_append2(out, value, static_cast<int>(n));
        return static_cast<int>(out->len);
    }
    encode_words(value, n, out);
    return static_cast<int>(out->len);
}

// Like smtp_header_value, but for the name in front of an address, where more characters have a
// meaning. "Anna Smith" goes out raw; "Smith, Anna" is encoded, because a bare comma would
// separate two addresses.
int smtp_display_name(const char *name, vbuf_t *out) {
    if (out == nullptr) return 0;
    if (name == nullptr) return static_cast<int>(out->len);
    std::string s;
    bool atoms = strlen(name) <= kRawMax;
    bool in_controls = false;
    for (const char *p = name; *p != '\0'; p++) {
        auto c = static_cast<unsigned char>(*p);
        bool control = c < 0x20 || c == 0x7f;
        if (control) {
            // A run of control characters shrinks to one blank: "A\r\nB" becomes "A B". The
            // cleaned copy is used for both the raw and the encoded form.
            if (!in_controls) s.push_back(' ');
            in_controls = true;
            continue;
        }
        in_controls = false;
        s.push_back(static_cast<char>(c));
        if (!(isalnum(c) && c < 0x80) && c != ' ' && strchr("!#$%&'*+-/=?^_`{|}~", c) == nullptr) atoms = false;
    }
    if (atoms && s.find("=?") == std::string::npos) {
        vbuf_append2(out, s.data(), static_cast<int>(s.size()));
        return static_cast<int>(out->len);
    }
    encode_words(s.data(), s.size(), out);
    return static_cast<int>(out->len);
}

// Tells whether an address may stand between the angle brackets of MAIL FROM and RCPT TO. A line
// break would begin another command and a bracket would close the path early. An empty address
// passes, since a report is sent with an empty reverse path; callers that need a recipient must
// test for that themselves. Bytes from 0x80 up pass too.
int smtp_address_ok(const char *address) {
    if (address == nullptr) return 0;
    for (const char *p = address; *p != '\0'; p++) {
        if (*p == '\r' || *p == '\n' || *p == ' ' || *p == '<' || *p == '>') return 0;
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return 0;
    }
    return 1;
}

int smtp_xtext(const char *value, vbuf_t *out) {
    if (out == nullptr) return 0;
    static const char kHex[] = "0123456789ABCDEF";
    for (const char *p = value != nullptr ? value : ""; *p != '\0'; p++) {
        auto c = static_cast<unsigned char>(*p);
        // Characters outside the visible ASCII range, and "+" and "=", become "+" and two
        // upper-case hex digits: "a b+c" is written as "a+20b+2Bc". A blank left as it is would
        // end the parameter in the command line.
        if (c < 0x21 || c > 0x7e || c == '+' || c == '=') {
            vbuf_appendbyte(out, '+');
            vbuf_appendbyte(out, kHex[c >> 4]);
            vbuf_appendbyte(out, kHex[c & 15]);
        } else {
            vbuf_appendbyte(out, c);
        }
    }
    return static_cast<int>(out->len);
}

// Prepares mail text for DATA: line ends become CRLF and a dot at the start of a line is doubled,
// because a line with a single dot ends the mail. "a\n.b" comes out as "a\r\n..b\r\n".
int smtp_dotstuff(const char *text, int len, vbuf_t *out) {
    if (out == nullptr) return 0;
    if (text == nullptr || len <= 0) return static_cast<int>(out->len);
    bool line_start = true;
    for (int i = 0; i < len; i++) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            // CRLF counts as one line end; a lone CR or LF counts as one as well, so a dot after
            // either is also doubled.
            if (c == '\r' && i + 1 < len && text[i + 1] == '\n') i++;
            vbuf_append2(out, "\r\n", 2);
            line_start = true;
            continue;
        }
        if (line_start && c == '.') vbuf_appendbyte(out, '.');
        vbuf_appendbyte(out, c);
        line_start = false;
    }
    // An unfinished last line is closed, as smtp_transaction appends ".\r\n" and that dot must
    // stand on a line of its own.
    if (!line_start) vbuf_append2(out, "\r\n", 2);
    return static_cast<int>(out->len);
}

// Builds the PLAIN answer: the user as authorization identity, a zero byte, the user again, a zero
// byte and the password, all in base64. User "u" with password "p" gives "dQB1AHA=".
int smtp_auth_plain(const char *user, const char *password, vbuf_t *out) {
    if (out == nullptr) return 0;
    std::string s(user != nullptr ? user : "");
    s.push_back('\0');
    s += user != nullptr ? user : "";
    s.push_back('\0');
    s += password != nullptr ? password : "";
    base64_line(s.data(), static_cast<int>(s.size()), out);
    return static_cast<int>(out->len);
}

// Answers a CRAM-MD5 challenge without sending the password: the decoded challenge is hashed with
// the password as key, and the user name, a blank and the 32 lower-case hex digits go out in
// base64. Returns -1, with nothing appended, for a null argument other than the password or for
// input over the limits.
int smtp_auth_crammd5(const char *user, const char *password, const char *challenge, vbuf_t *out) {
    if (out == nullptr || user == nullptr || challenge == nullptr) return -1;
    if (password == nullptr) password = "";
    if (strlen(user) > SMTP_CRAM_MAX_CREDENTIAL || strlen(password) > SMTP_CRAM_MAX_CREDENTIAL) return -1;
    if (strlen(challenge) > SMTP_CRAM_MAX_CHALLENGE) return -1;
    vbuf_t ch;
    vbuf_init0(&ch);
    xsfrom64(challenge, &ch);
    unsigned char digest[16];
    hmac_md5(reinterpret_cast<const unsigned char *>(ch.ptr), static_cast<int>(ch.len),
             reinterpret_cast<const unsigned char *>(password), static_cast<int>(strlen(password)), digest);
    vbuf_freeptr(&ch);
    static const char kHex[] = "0123456789abcdef";
    std::string answer(user);
    answer.push_back(' ');
    for (unsigned char b : digest) {
        answer.push_back(kHex[b >> 4]);
        answer.push_back(kHex[b & 15]);
    }
    base64_line(answer.data(), static_cast<int>(answer.size()), out);
    return static_cast<int>(out->len);
}

// Turns an SMTP code into the child's retry flags. level and command have no influence. A 421 sets
// both RETRYF_PAUSE_DOMAIN and RETRYF_RETRY; a 552 only clears RETRYF_RETRY; a missing reply (-1)
// lies below 500 and so sets RETRYF_RETRY.
void smtp_update_retries(connectorchild_t *cc, int level, int command, int status) {
    (void)level;
    (void)command;
    if (cc == nullptr) return;
    int flags = cc->retryflags;
    bool mx = cc->connector != nullptr && (cc->connector->flags & CF0_MX) != 0;
    if (status >= 400 && status <= 499) flags |= RETRYF_PAUSE_DOMAIN;
    if (status >= 500 && status <= 599) flags &= ~RETRYF_RETRY;
    // 450 is treated apart from the other 4xx codes: the domain is paused, as set above, but the
    // retry flag is cleared.
    if (status == 450) {
        flags &= ~RETRYF_RETRY;
    } else if (status == 454 || status == 500 || status == 501) {
        // For these codes an MX connector pauses just the domain, while a connector without MX
        // gets RETRYF_CONNFAIL. RETRYF_RETRY is not set here: 454 leaves it as it was, and 500 and
        // 501 have cleared it above.
        flags |= mx ? RETRYF_PAUSE_DOMAIN : RETRYF_CONNFAIL;
    } else if (status == 550) {
    } else if (status < 500) {
        flags |= RETRYF_RETRY;
    }
    cc->retryflags = flags;
}

}  // extern "C"

// ---- the session ----------------------------------------------------------

namespace {

bool opt_set(const char *s) { return s != nullptr && s[0] != '\0'; }

// The name this side gives itself in EHLO and HELO; it also ends the Message-ID and serves as
// reporting host when the connector has no URL host. The fallback keeps those places from being
// empty.
const char *mail_domain(connector_t *c) {
    const char *d = connector_option_get(c, ZRP_KEY_DOMAIN);
    return opt_set(d) ? d : "localhost.localdomain";
}

// Writes bytes, logging `shown` in their place when it is not null: the
// lines that carry credentials are logged without them.
int write_shown(connectorchild_t *cc, const char *bytes, int len, const char *shown) {
    if (cc == nullptr || cc->FD == nullptr || bytes == nullptr) return -1;
    // A negative length means a zero-terminated string.
    if (len < 0) len = static_cast<int>(strlen(bytes));
    if (shown != nullptr) {
        smtp_pdudumpraw(cc, shown, static_cast<int>(strlen(shown)), 0);
    } else if (len >= 3) {
        // The last two bytes are taken for the CRLF and left out of the log; the write below still
        // sends them. A bare line end is not logged.
        smtp_pdudumpraw(cc, bytes, len - 2, 0);
    }
    return fd_write(cc->FD, bytes, len) == 0 ? 0 : -1;
}

// One step of the dialogue: sends the line with CRLF, then reads the complete reply, so that the
// next command cannot meet leftovers of this one. Returns the reply code; -1 means the write
// failed or no usable reply came, which callers treat differently from a refusal.
int command(connectorchild_t *cc, const std::string &line, vbuf_t *text = nullptr, int secs = 30,
            const char *shown = nullptr) {
    std::string l = line + "\r\n";
    if (write_shown(cc, l.data(), static_cast<int>(l.size()), shown) != 0) return -1;
    int code = -1;
    return smtp_readcmdt(cc, &code, text, secs);
}

int ehlo(connectorchild_t *cc) {
    // smtp_replyline only adds bits, so without this reset the offers made before STARTTLS would
    // still count after it.
    cc->authprotocols = 0;
    return command(cc, std::string("EHLO ") + mail_domain(cc->connector));
}

std::string b64(const std::string &s) {
    Buf64 b;
    base64_line(s.data(), static_cast<int>(s.size()), &b.v);
    return std::string(b.v.ptr, b.v.len);
}

// Runs the AUTH exchange with the method chosen from the connector's xauth and the server's
// offers. Returns 0 on 235, the server's code when the final answer is another one, and -1 when
// the exchange could not be carried through. smtp_login calls it only when xauth is not null, as
// it is read here without a test.
int authenticate(connectorchild_t *cc) {
    connector_t *c = cc->connector;
    // The connector's own credentials win over its options, and each of the two is decided
    // separately.
    const char *user = opt_set(c->authusername) ? c->authusername : connector_option_get(c, ZRP_KEY_USERNAME);
    const char *pass = opt_set(c->authpassword) ? c->authpassword : connector_option_get(c, ZRP_KEY_PASSWORD);
    if (pass == nullptr) pass = "";
    int method = 0;
    const int offered = cc->authprotocols;
    // An empty xauth leaves the choice to the offers, in the order CRAM-MD5, LOGIN, PLAIN:
    // CRAM-MD5 does not put the password on the wire, the other two merely wrap it in base64.
    if (c->xauth[0] == '\0') {
        method = (offered & SMTP_AUTH_CRAMMD5) ? SMTP_AUTH_CRAMMD5
                 : (offered & SMTP_AUTH_LOGIN) ? SMTP_AUTH_LOGIN
                 : (offered & SMTP_AUTH_PLAIN) ? SMTP_AUTH_PLAIN
                                               : 0;
        if (method == 0) {
            CCLOG(cc, XLOG_WARNING, "%s: %s no authorization method offered by the server\n", "smtp_login",
                  cc_nameno(cc));
            return -1;
        }
    } else {
        struct Named {
            const char *name;
            int bit;
        };
        // A configured method is matched without regard to case and must also be on offer; there
        // is no falling back to another method.
        for (Named n : {Named{"PLAIN", SMTP_AUTH_PLAIN}, Named{"LOGIN", SMTP_AUTH_LOGIN},
                        Named{"CRAM-MD5", SMTP_AUTH_CRAMMD5}}) {
            if (strcasecmp(c->xauth, n.name) != 0) continue;
            if ((offered & n.bit) == 0) {
                CCLOG(cc, XLOG_WARNING, "%s: %s Requested authorization method %s not supported by the server.\n",
                      "smtp_login", cc_nameno(cc), n.name);
                return -1;
            }
            method = n.bit;
        }
        if (method == 0) {
            CCLOG(cc, XLOG_WARNING, "%s: %s unsupported authorization method %s\n", "smtp_login", cc_nameno(cc),
                  c->xauth);
            return -1;
        }
    }
    if (!opt_set(user)) {
        CCLOG(cc, XLOG_WARNING, "%s: %s No username!\n", "smtp_login", cc_nameno(cc));
        return -1;
    }
    int code = -1;
    if (method == SMTP_AUTH_PLAIN) {
        Buf64 a;
        smtp_auth_plain(user, pass, &a.v);
        // The last argument is what the log shows in place of the line with the credentials.
        code = command(cc, "AUTH PLAIN " + std::string(a.v.ptr, a.v.len), nullptr, 30, "AUTH PLAIN ***");
    } else if (method == SMTP_AUTH_LOGIN) {
        // 334 is the server's request for the next part. User and password follow as separate
        // lines, and only the reply to the password decides.
        if (command(cc, "AUTH LOGIN") != 334) return -1;
        if (command(cc, b64(user), nullptr, 30, "***") != 334) return -1;
        code = command(cc, b64(pass), nullptr, 30, "***");
    } else {
        // smtp_auth_crammd5 checks these lengths as well; testing them first gives each its own
        // message and leaves an overlong challenge as the reason when that call fails below.
        if (strlen(user) > SMTP_CRAM_MAX_CREDENTIAL) {
            CCLOG(cc, XLOG_WARNING, "%s: %s Username too long (%d characters)\n", "smtp_login", cc_nameno(cc),
                  static_cast<int>(strlen(user)));
            return -1;
        }
        if (strlen(pass) > SMTP_CRAM_MAX_CREDENTIAL) {
            CCLOG(cc, XLOG_WARNING, "%s: %s Password too long (%d characters)\n", "smtp_login", cc_nameno(cc),
                  static_cast<int>(strlen(pass)));
            return -1;
        }
        Buf64 challenge;
        if (command(cc, "AUTH CRAM-MD5", &challenge.v) != 334) return -1;
        Buf64 answer;
        if (smtp_auth_crammd5(user, pass, challenge.v.ptr, &answer.v) < 0) {
            CCLOG(cc, XLOG_WARNING, "%s: %s CRAM-MD5 challenge too long\n", "smtp_login", cc_nameno(cc));
            // The server waits for an answer: cancel the exchange.
            command(cc, "*");
            return -1;
        }
        code = command(cc, std::string(answer.v.ptr, answer.v.len), nullptr, 30, "***");
    }
    return code == 235 ? 0 : code;
}

}  // namespace

extern "C" {

int smtp_write(connectorchild_t *cc, const char *bytes, int len) { return write_shown(cc, bytes, len, nullptr); }

// Writes one line of the dialogue to the log file, the database or both, as the connector's log
// mask says; with neither bit set nothing is done. len excludes the line end, and bytes need no
// terminating zero.
void smtp_pdudumpraw(connectorchild_t *cc, const char *bytes, int len, int incoming) {
    if (cc == nullptr || bytes == nullptr || len <= 0) return;
    const int mask = connector_logpdu(cc);
    if ((mask & (LOGPDU_FILE | LOGPDU_DB)) == 0) return;
    connector_t *c = cc->connector;
    if ((mask & LOGPDU_FILE) != 0) {
        // What a peer sends (and the mail texts we relay) must not forge
        // log lines.
        logsafe_t safe;
        xlog_cb3(nullptr, cc, c != nullptr ? c->name : nullptr, connectorchild_rp(cc), XLOG_FAC_PDU | XLOG_INFO,
                 "%s %s %s\n", cc_nameno(cc), incoming ? "Read" : "Write", log_safe(&safe, bytes, len));
    }
    if ((mask & LOGPDU_DB) != 0) {
        // The copy supplies the terminating zero that the database call depends on, as it gets no
        // length.
        std::string text(bytes, static_cast<size_t>(len));
        connector_logpdu_db(cc, incoming, -1, -1, nullptr, text.c_str());
    }
}

// Reads a whole reply, over as many lines as it has, and returns the code of its last line. On a
// read error or time-out both the result and *code are -1, even if some lines had already arrived.
int smtp_readcmdt(connectorchild_t *cc, int *code, vbuf_t *text, int secs) {
    int result = -1;
    if (code != nullptr) *code = -1;
    if (cc == nullptr || cc->FD == nullptr) return -1;
    deadline_t d;
    // Set once before the loop, so the time covers the whole reply; a server sending many
    // continuation lines gets no fresh allowance for each.
    deadline_init(secs * 10, &d);
    int cflags[3] = {0, 0, 0};
    if (cc->connector != nullptr) connector_get_all_flags(cc->connector, cflags);
    const int dsn_on = (cflags[0] & CF0_DSN) != 0;
    Buf64 line;
    for (;;) {
        if (fd_read_vbuf(cc->FD, &line.v, &d) < 0) return -1;
        std::string l(line.v.ptr, line.v.len);
        while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
        smtp_pdudumpraw(cc, l.data(), static_cast<int>(l.size()), 1);
        // Capabilities from any 250 reply go straight into the child. DSN is recorded only if the
        // connector has CF0_DSN, so later code can test the one bit.
        int more = smtp_replyline(l.c_str(), &result, text, &cc->authprotocols, dsn_on);
        if (more != 1) break;
    }
    if (code != nullptr) *code = result;
    return result;
}

int smtp_readcmd(connectorchild_t *cc, int *code, vbuf_t *text) { return smtp_readcmdt(cc, code, text, 30); }

// Brings a fresh connection to the bound state: greeting, EHLO, TLS if configured, then
// authentication if xauth is set. On failure *err holds the server's code, or -1 when there was no
// reply or the login could not be attempted; closing the connection is left to the caller.
int smtp_login(connectorchild_t *cc, int *err) {
    int dummy = 0;
    if (err == nullptr) err = &dummy;
    *err = -1;
    if (cc == nullptr || cc->connector == nullptr) return -1;
    connector_t *c = cc->connector;
    int code = -1;
    smtp_readcmd(cc, &code, nullptr);
    if (code != 220) {
        *err = code;
        return -1;
    }
    // Authentication and TLS need the extensions that EHLO announces, so with either configured a
    // refused EHLO is final. Otherwise plain HELO is tried.
    const bool strict = c->xauth != nullptr || c->tls > 0;
    // The second round exists for the EHLO after STARTTLS: what the server said before encryption
    // no longer counts and has to be asked again.
    for (int round = 0; round < 2; round++) {
        code = ehlo(cc);
        if (code != 250) {
            if (strict) {
                CCLOG(cc, XLOG_WARNING, "%s: %s ehlo failed, got %d\n", "smtp_login", cc_nameno(cc), code);
                *err = code;
                return -1;
            }
            code = command(cc, std::string("HELO ") + mail_domain(c));
            if (code != 250) {
                CCLOG(cc, XLOG_WARNING, "%s: %s helo failed, got %d\n", "smtp_login", cc_nameno(cc), code);
                *err = code;
                return -1;
            }
            break;
        }
        // With tls 1, encryption is used if offered and the session goes on without it otherwise;
        // with tls 2 a missing offer ends the login. Other values skip STARTTLS.
        if (round == 1 || (c->tls != 1 && c->tls != 2)) break;
        if ((cc->authprotocols & SMTP_CAP_STARTTLS) == 0) {
            if (c->tls == 2) {
                CCLOG(cc, XLOG_WARNING, "%s: %s TLS not supported by remote server\n", "smtp_login", cc_nameno(cc));
                *err = 454;
                return -1;
            }
            break;
        }
        code = command(cc, "STARTTLS");
        if (code != 220) {
            CCLOG(cc, XLOG_WARNING, "%s: %s starttls failed, got %d\n", "smtp_login", cc_nameno(cc), code);
            *err = code;
            return -1;
        }
        const char *host = c->full_url != nullptr ? c->full_url->host.ptr : nullptr;
        // The TLS handshake starts right after the 220 reply. When it fails, 454 is reported
        // although the server sent no such code.
        if (c->sslinfo == nullptr || !fd_ssl_new(cc->FD, c->sslinfo, 1, host, nullptr, nullptr, nullptr)) {
            CCLOG(cc, XLOG_WARNING, "%s: %s TLS failed\n", "smtp_login", cc_nameno(cc));
            *err = 454;
            return -1;
        }
    }
    if (c->xauth != nullptr) {
        int a = authenticate(cc);
        if (a != 0) {
            *err = a;
            return -1;
        }
    }
    *err = 0;
    // Only here does the session become bound; smtp_serve sends over no other, and quit_and_close
    // says QUIT to no other.
    cc_setstate(cc, OQATHREADSTATE_BOUND);
    return 0;
}

// Sends one finished mail over a session that is logged in. Returns 0 when the server took it;
// else -1 with the refusing code in *err, where -1 means no reply and 591 an address refused here
// before a byte was sent. After a failure the server may still hold a half-open transaction, so
// the caller must reset it.
int smtp_transaction(connectorchild_t *cc, const smtp_envelope_t *env, const char *mail, int maillen, int *err,
                     vbuf_t *errtext) {
    int dummy = 0;
    if (err == nullptr) err = &dummy;
    *err = -1;
    if (cc == nullptr || env == nullptr) return -1;
    const char *from = env->sender != nullptr ? env->sender : "";
    const char *to = env->destination != nullptr ? env->destination : "";
    auto refuse = [&](const char *what) {
        *err = 591;
        if (errtext != nullptr) {
            vbuf_init(errtext);
            vbuf_append(errtext, what);
        }
        return -1;
    };
    if (!smtp_address_ok(to)) return refuse("DEST ADDRESS");
    if (!smtp_address_ok(from)) return refuse("SOURCE ADDRESS");
    if (to[0] == '\0') {
        CCLOG(cc, XLOG_WARNING, "%s: %s rcpt is null\n", "smtp_send", cc_nameno(cc));
        return -1;
    }
    // Notification parameters are written only if the caller wants them and the last EHLO offered
    // DSN, as a server without the extension would reject the command.
    const bool dsn = env->dsn && (cc->authprotocols & SMTP_CAP_DSN) != 0;
    Buf64 line;
    vbuf_append(&line.v, "MAIL FROM:<");
    vbuf_append(&line.v, from);
    vbuf_append(&line.v, ">");
    if (dsn && env->envid != nullptr) {
        vbuf_append(&line.v, " RET=");
        smtp_xtext(env->ret != nullptr ? env->ret : "HDRS", &line.v);
        vbuf_append(&line.v, " ENVID=");
        smtp_xtext(env->envid, &line.v);
    }
    int code = command(cc, std::string(line.v.ptr, line.v.len));
    if (code != 250) {
        *err = code;
        return -1;
    }
    // An accepted sender counts as proof that the connection works, so the count of failed
    // connects starts again even if the recipient is refused next.
    cc->failedconnects = 0;
    vbuf_init(&line.v);
    vbuf_append(&line.v, "RCPT TO:<");
    vbuf_append(&line.v, to);
    vbuf_append(&line.v, ">");
    if (dsn) {
        vbuf_append(&line.v, env->notify > 0 ? " NOTIFY=SUCCESS,FAILURE" : " NOTIFY=NEVER");
        vbuf_append(&line.v, " ORCPT=");
        if (env->orcpt != nullptr) {
            smtp_xtext(env->orcpt, &line.v);
        } else {
            // Without an original recipient the envelope address is named with its type: "a+b@c"
            // becomes "rfc822;a+2Bb@c".
            std::string o = std::string("rfc822;") + to;
            smtp_xtext(o.c_str(), &line.v);
        }
    }
    code = command(cc, std::string(line.v.ptr, line.v.len));
    if (code != 250) {
        *err = code;
        return -1;
    }
    // In simulation the server has checked both addresses; the transaction is then reset and
    // reported as sent, without DATA.
    if (cc->connector != nullptr && cc->connector->simulate != 0) {
        if (smtp_rset(cc) != 0) return -1;
        *err = 0;
        return 0;
    }
    code = command(cc, "DATA");
    if (code != 354) {
        CCLOG(cc, XLOG_WARNING, "%s: %s error %d\n", "smtp_send", cc_nameno(cc), code);
        *err = code;
        return -1;
    }
    Buf64 body;
    vbuf_ensure(&body.v, maillen + maillen / 16 + 8);
    // The dots are doubled in a separate copy, and the final single dot is added after that; added
    // before, it would be doubled as well and the server would go on waiting.
    smtp_dotstuff(mail, maillen, &body.v);
    vbuf_append(&body.v, ".\r\n");
    if (smtp_write(cc, body.v.ptr, static_cast<int>(body.v.len)) != 0) return -1;
    // The mail's end gets 300 seconds instead of the usual 30, because a server may check and
    // store the whole mail before it answers. *err takes -1 if nothing comes.
    smtp_readcmdt(cc, &code, nullptr, 300);
    if (code == 250) {
        *err = 0;
        return 0;
    }
    // 552, 554 and 591 pass without a warning here; the code reaches the caller in every case.
    if (code != 552 && code != 554 && code != 591)
        CCLOG(cc, XLOG_WARNING, "%s: %s strange return code %d\n", "smtp_send", cc_nameno(cc), code);
    *err = code;
    return -1;
}

int smtp_rset(connectorchild_t *cc) { return command(cc, "RSET") == 250 ? 0 : -1; }

// The reply is awaited but its code does not matter, since the connection is closed next or
// already broken.
void smtp_quit(connectorchild_t *cc) { command(cc, "QUIT"); }

}  // extern "C"

// ---- the mail header --------------------------------------------------------

namespace {

// Header lines are opened by their CRLF, not closed by it. The first line therefore has to be
// written by address_field, which adds none, and the header's end has to supply the last line end
// and the empty line.
void field(vbuf_t *out, const char *name, const char *value) {
    vbuf_append(out, "\r\n");
    vbuf_append(out, name);
    vbuf_append(out, ": ");
    smtp_header_value(value, out);
}

void option_field(vbuf_t *out, const char *keyword, const char *value) {
    std::string name = std::string("X-ZAV-Option-") + keyword;
    field(out, name.c_str(), value);
}

// The display name is encoded where needed, but the address goes out as it is; smtp_send passes
// the message's addresses through smtp_address_ok before it builds a header.
void address_field(vbuf_t *out, const char *name, const char *display, const char *address) {
    vbuf_append(out, name);
    vbuf_append(out, ": ");
    if (opt_set(display)) {
        smtp_display_name(display, out);
        vbuf_append(out, " <");
        vbuf_append(out, address);
        vbuf_append(out, ">");
    } else {
        vbuf_append(out, address);
    }
}

// A custom option (its key's length, key, value) as a header of its own
// name.  The key comes from a client: one that is not a plain header name
// would write a line of its own, so it is left out.
void custom_field(vbuf_t *out, const zrp_option_t *o) {
    int len = 0;
    const char *text = zrp_option_get2(o, &len);
    if (text == nullptr || len < 1) return;
    // The bytes 3, "foo", "bar" have length 7 and give "X-ZAV-Option-foo: bar". A stated key
    // length that reaches past the end drops the option, while one that ends exactly there gives
    // an empty value.
    const int keylen = static_cast<unsigned char>(text[0]);
    if (keylen == 0 || 1 + keylen > len) return;
    std::string key(text + 1, static_cast<size_t>(keylen));
    for (char ch : key)
        if (!(isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' || ch == '.')) return;
    std::string value(text + 1 + keylen, static_cast<size_t>(len - 1 - keylen));
    option_field(out, key.c_str(), value.c_str());
}

// The message's own option comes first; the connector's is the default for a missing or empty one.
const char *qe_or_connector(QE *qe, connector_t *c, int key) {
    const char *v = qe_option_get(qe, key);
    if (!opt_set(v) && c != nullptr) v = connector_option_get(c, key);
    return v;
}

// Keys the general option loop must not write. Most have a line of their own elsewhere in
// smtp_buildheader, computed rather than copied, and would appear twice; ROUTE and HEADER are not
// passed on at all.
bool skipped_option(int key) {
    switch (key) {
        case ZRP_KEY_SOURCEADDRTON: case ZRP_KEY_SOURCEADDRNPI: case ZRP_KEY_DESTADDRTON:
        case ZRP_KEY_DESTADDRNPI: case ZRP_KEY_DLR: case ZRP_KEY_CHARCODE: case ZRP_KEY_ROUTE:
        case ZRP_KEY_PROTOCOLID: case ZRP_KEY_HEADER: case ZRP_KEY_MESSAGEID: case ZRP_KEY_INREPLYTO:
        case ZRP_KEY_REFERENCES:
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" {

// Writes the mail header: addresses, subject and ids first, then the message's options as
// X-ZAV-Option lines, so that they survive the way through mail. With full 0 it stops before the
// MIME fields and leaves the header open, for the MMS encoder to continue; with full set it ends
// with the empty line. Returns the buffer's total length.
int smtp_buildheader(connectorchild_t *cc, QE *qe, const char *sender, const char *dest, const char *subject,
                     int outcode, int dlrwish, int full, vbuf_t *out) {
    if (out == nullptr || qe == nullptr) return 0;
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    const char *from = sender != nullptr ? sender : "";
    const char *to = dest != nullptr ? dest : "";
    int cflags[3] = {0, 0, 0};
    if (c != nullptr) connector_get_all_flags(c, cflags);
    const bool dlr = qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL) == ZRP_MSGTYPE_DLR;
    if (from[0] != '\0') {
        address_field(out, "From", qe_or_connector(qe, c, ZRP_KEY_SOURCEFULLNAME), from);
        vbuf_append(out, "\r\n");
    }
    address_field(out, "To", qe_or_connector(qe, c, ZRP_KEY_DESTFULLNAME), to);
    // The flag suppresses just the Date line; the X-ZAV-Option lines are written regardless.
    if ((cflags[0] & CF0_SUPPRESS_ZAVHEADERS) == 0) {
        vbuf_append(out, "\r\nDate: ");
        smtp_append_date(out);
    }
    const char *subj = opt_set(subject) ? subject : qe_or_connector(qe, c, ZRP_KEY_SUBJECT);
    if (opt_set(subj)) field(out, "Subject", subj);
    {
        // The id is made of the local time, qe's id and the domain, in the form
        // "20240305090703.ID@domain". The time keeps ids apart should the same qe id come up
        // again.
        char stamp[32];
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
        vbuf_append(out, "\r\nMessage-ID: <");
        vbuf_append(out, stamp);
        vbuf_append(out, ".");
        vbuf_append(out, qe_id_s(qe));
        vbuf_append(out, "@");
        vbuf_append(out, c != nullptr ? mail_domain(c) : "localhost.localdomain");
        vbuf_append(out, ">");
    }
    const char *irt = qe_option_get(qe, ZRP_KEY_INREPLYTO);
    const char *refs = qe_option_get(qe, ZRP_KEY_REFERENCES);
    if (opt_set(irt)) field(out, "In-Reply-To", irt);
    if (opt_set(refs) || opt_set(irt)) {
        // The message answered is put at the end of the thread: references "<a>" and in-reply-to
        // "<b>" give "<a> <b>". Either one alone is enough for the line.
        std::string r = opt_set(refs) ? refs : "";
        if (opt_set(refs) && opt_set(irt)) r += " ";
        if (opt_set(irt)) r += irt;
        field(out, "References", r.c_str());
    }
    if (c != nullptr) {
        vbuf_t a;
        vbuf_init0(&a);
        struct TonNpi {
            const char *name;
            int sourcedest;
            bool npi;
        };
        for (TonNpi t : {TonNpi{"SOURCEADDRTON", 0, false}, TonNpi{"SOURCEADDRNPI", 0, true},
                         TonNpi{"DESTADDRTON", 1, false}, TonNpi{"DESTADDRNPI", 1, true}}) {
            // The buffer is refilled on each round because the lookups get it as a writable
            // argument, and the next one must start from the full address. A result of -1 writes
            // no line.
            vbuf_init(&a);
            vbuf_append(&a, t.sourcedest == 0 ? from : to);
            const int v = t.npi ? connector_getaddrnpi(c, qe, t.sourcedest, 1, &a)
                                : connector_getaddrton(c, qe, t.sourcedest, 1, &a);
            if (v != -1) option_field(out, t.name, std::to_string(v).c_str());
        }
        vbuf_freeptr(&a);
    }
    if (dlrwish != 0) option_field(out, "DLR", std::to_string(dlrwish).c_str());
    int pid = qe_option_getint(qe, ZRP_KEY_PROTOCOLID, 0);
    if (pid != 0) option_field(out, "PROTOCOLID", std::to_string(pid).c_str());
    const char *mclass = qe_option_get(qe, ZRP_KEY_MSGCLASS);
    if (opt_set(mclass)) option_field(out, "MSGCLASS", mclass);
    const char *dcs = qe_option_get(qe, ZRP_KEY_DCS);
    if (opt_set(dcs) && strcmp(dcs, "-1") != 0) option_field(out, "DCS", dcs);
    if (from[0] != '\0') option_field(out, "SOURCEADDR", from);
    if (to[0] != '\0') option_field(out, "DESTADDR", to);
    const char *user = qe_option_get(qe, ZRP_KEY_USERNAME);
    if (opt_set(user)) option_field(out, "USERNAME", user);
    if (qe_option_getint(qe, ZRP_KEY_PRIORITY, 0) == 1) {
        option_field(out, "PRIORITY", "1");
        field(out, "X-Priority", "1");
    }
    const bool custom_out = (cflags[1] & CF1_ALLOW_CUSTOM_OPTIONS_OUT) != 0;
    std::vector<const zrp_option_t *> opts;
    for (int i = 0; i < qe->oh.noptions; i++) {
        const zrp_option_t *o = qe->oh.options[i];
        if (o == nullptr || zrp_option_isdeleted(o) || skipped_option(o->key)) continue;
        // These keys were written above, or in the case of the UDH follow below as hex; the loop
        // would repeat them.
        if (o->key == ZRP_KEY_USERNAME || o->key == ZRP_KEY_SUBJECT || o->key == ZRP_KEY_SOURCEFULLNAME ||
            o->key == ZRP_KEY_DESTFULLNAME || o->key == ZRP_KEY_PRIORITY || o->key == ZRP_KEY_MSGCLASS ||
            o->key == ZRP_KEY_DCS || o->key == ZRP_KEY_UDH)
            continue;
        // A report's type, origin and status have their own lines below.
        if (dlr && (o->key == ZRP_KEY_MSGTYPE || o->key == ZRP_KEY_ORIGID || o->key == ZRP_KEY_STATUS)) continue;
        // Options only the gateway sets stay inside it; the user is named above.
        if (const zrp_kwh_t *kwh = zrp_getkwhfromkey(o->key); kwh != nullptr && zrp_issystemkwh(kwh)) continue;
        if ((o->key == ZRP_KEY_SMPPOPTION || o->key == ZRP_KEY_CUSTOM_OPTION) && !custom_out) continue;
        if (!opt_set(zrp_option_get(o))) continue;
        opts.push_back(o);
    }
    // Lines come out in key order whatever order the options were set in. The sort is stable, so
    // several options with the same key keep their sequence.
    std::stable_sort(opts.begin(), opts.end(), [](auto *a, auto *b) { return a->key < b->key; });
    for (const zrp_option_t *o : opts) {
        if (o->key == ZRP_KEY_CUSTOM_OPTION) {
            custom_field(out, o);
            continue;
        }
        char kw[ZRP_KWNAME_SIZE];
        if (o->key == ZRP_KEY_KEYWORD && c != nullptr) {
            int len = 0;
            // The connector decides which keyword goes out, not the stored option. The returned
            // string belongs to this function and is freed after use.
            char *k = connector_getkeyword(c, qe, &len);
            if (k != nullptr && k[0] != '\0') option_field(out, "KEYWORD", k);
            oqa_free(k);
            continue;
        }
        option_field(out, zrp_getkeyword2(o->key, kw), zrp_option_get(o));
    }
    if (qe->udh != nullptr && udh_length(qe->udh) > 0) {
        vbuf_t hex;
        vbuf_init0(&hex);
        udh_generatehex(qe->udh, &hex);
        if (hex.len > 0) option_field(out, "UDH", std::string(hex.ptr, hex.len).c_str());
        vbuf_freeptr(&hex);
    }
    if (!full) return static_cast<int>(out->len);
    if (outcode != 0) option_field(out, "CHARCODE", std::to_string(outcode).c_str());
    vbuf_append(out, "\r\nMime-Version: 1.0");
    if (dlr) {
        option_field(out, "MSGTYPE", "5");
        const char *orig = qe_option_get(qe, ZRP_KEY_MESSAGEIDIN);
        if (!opt_set(orig)) orig = qe_option_get(qe, ZRP_KEY_ORIGID);
        if (opt_set(orig)) option_field(out, "ORIGID", orig);
        const char *status = qe_option_get(qe, ZRP_KEY_STATUS);
        if (opt_set(status)) option_field(out, "STATUS", status);
    }
    if (dlr && (cflags[0] & CF0_DSN) != 0) {
        // The boundary is fixed and has to agree with the "--abc" lines that smtp_builddlr writes
        // into the body.
        vbuf_append(out, "\r\nContent-Type: multipart/report; report-type=delivery-status;\r\n\tboundary=abc");
    } else {
        vbuf_append(out, "\r\nContent-Type: ");
        switch (outcode) {
            // These names must match the encoding of the body that smtp_send appends. Reports
            // arrive with outcode 3 and are labelled iso-8859-1; a code without a known charset
            // name is labelled UTF-8.
            case 0: case 3: vbuf_append(out, "text/plain; charset=iso-8859-1"); break;
            case 1: vbuf_append(out, "text/plain; charset=GSM-7"); break;
            case 2: vbuf_append(out, "application/octet-stream"); break;
            case 4: case 32: vbuf_append(out, "text/plain; charset=UTF-8"); break;
            default: {
                const char *name = charset_name(outcode);
                vbuf_append(out, "text/plain; charset=");
                vbuf_append(out, opt_set(name) ? name : "UTF-8");
                break;
            }
        }
    }
    // A multipart entity may only say 7bit; its parts are plain ASCII.
    vbuf_append(out, dlr && (cflags[0] & CF0_DSN) != 0 ? "\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
                                                        : "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n");
    return static_cast<int>(out->len);
}

}  // extern "C"

// ---- one message ------------------------------------------------------------

namespace {

// A value inside a report body: one line of printable ASCII, so that it
// can neither add a field nor a MIME part.
std::string report_value(const char *v) {
    std::string out;
    for (const char *p = v != nullptr ? v : ""; *p != '\0'; p++) {
        auto ch = static_cast<unsigned char>(*p);
        // Works byte by byte, so a two-byte UTF-8 character turns into two question marks.
        out.push_back(ch < 0x20 || ch >= 0x7f ? '?' : static_cast<char>(ch));
    }
    return out;
}

void append_str(vbuf_t *out, const std::string &s) { vbuf_append2(out, s.data(), static_cast<int>(s.size())); }

}  // namespace

// Writes subject and body of a delivery report in one of two forms: two plain lines, or with
// CF0_DSN a multipart report that mail programs can evaluate. The body starts directly with the
// first boundary, as smtp_buildheader has already named it and closed the header.
extern "C" void smtp_builddlr(connectorchild_t *cc, QE *qe, const char *dest, vbuf_t *subject, vbuf_t *body) {
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr || body == nullptr) return;
    connector_t *c = cc->connector;
    int cflags[3] = {0, 0, 0};
    connector_get_all_flags(c, cflags);
    const int status = qe_option_getint(qe, ZRP_KEY_STATUS, 11);
    const std::string idin = report_value(qe_option_get(qe, ZRP_KEY_MESSAGEIDIN));
    auto set_subject = [&](const char *text) {
        if (subject == nullptr) return;
        vbuf_init(subject);
        vbuf_append(subject, text);
    };
    if ((cflags[0] & CF0_DSN) == 0) {
        // A default subject is set only if the connector has none configured; otherwise the
        // caller's buffer stays untouched and smtp_buildheader finds the configured one when that
        // buffer is empty.
        if (!opt_set(connector_option_get(c, ZRP_KEY_SUBJECT))) set_subject("Delivery receipt");
        append_str(body, "Message: " + idin + "\r\nStatus: " + std::to_string(status) + "\r\n");
        return;
    }
    const bool ok = status == ZRP_STATUS_DELIVERED || status == ZRP_STATUS_RELAYED;
    set_subject(ok ? "Delivery notification (success)" : "Delivery notification (failure)");
    const char *scts = qe_option_get(qe, ZRP_KEY_SCTS);
    // The same order as the envelope id in smtp_send: the SCTS option first, then the incoming
    // message id. The two must stay alike, since the id here is what the receiver matches the
    // report by.
    const std::string envid = opt_set(scts) ? report_value(scts) : idin;
    const char *dlraddr = qe_option_get(qe, ZRP_KEY_DLRADDRESS);
    const std::string to = report_value(dest);
    const std::string first = opt_set(dlraddr) ? report_value(dlraddr) : to;
    std::string b = "--abc\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n";
    if (ok) {
        b += "Your message (id " + envid + ") was successfully delivered to\r\n" + first + ".\r\n";
    } else {
        b += "Your message (id " + envid + ") could not be delivered to\r\n" + first + " (status " +
             std::to_string(status) + ").\r\n";
    }
    const std::string mta = c->full_url != nullptr ? report_value(c->full_url->host.ptr) : "";
    b += "\r\n--abc\r\nContent-Type: message/delivery-status\r\n\r\n";
    b += "Reporting-MTA: dns; " + (mta.empty() ? std::string(mail_domain(c)) : mta);
    // The line end here and the one that opens the next field together make an empty line. It
    // separates the fields about the whole mail from those about the recipient, as the
    // delivery-status format requires.
    b += "\r\nOriginal-Envelope-ID: " + envid + "\r\n";
    if (opt_set(dlraddr)) b += "\r\nOriginal-Recipient: " + first;
    b += "\r\nFinal-Recipient: rfc822;" + to;
    b += std::string("\r\nAction: ") + (status == ZRP_STATUS_DELIVERED ? "delivered"
                                         : status == ZRP_STATUS_RELAYED ? "relayed"
                                                                         : "failed");
    b += " (" + std::to_string(status) + ")\r\n\r\n--abc--\r\n";
    append_str(body, b);
}

// Builds the mail for qe and hands it to smtp_transaction. Returns 0 when sent; otherwise -1, with
// *err and, where known, errtext saying why. Problems found before anything is sent use 591 for
// addresses and unusable MMS content and 552 for an empty text, which smtp_update_retries both
// treats as not to be retried.
extern "C" int smtp_send(connectorchild_t *cc, QE *qe, int *err, vbuf_t *errtext) {
    int dummy = 0;
    if (err == nullptr) err = &dummy;
    *err = -1;
    if (cc == nullptr || cc->connector == nullptr || qe == nullptr) return -1;
    connector_t *c = cc->connector;
    auto fail = [&](int code, const char *text) {
        *err = code;
        if (errtext != nullptr && text != nullptr) {
            vbuf_init(errtext);
            vbuf_append(errtext, text);
        }
        return -1;
    };
    Buf64 src, dst;
    const int rc = connector_getaddresses(cc, qe, &src.v, &dst.v);
    if (rc == 8) return fail(591, "DEST ADDRESS");
    if (rc == 9) return fail(591, "SOURCE ADDRESS");
    if (rc != 0) return -1;
    std::string sender(src.v.ptr, src.v.len), dest(dst.v.ptr, dst.v.len);
    const char *domain = connector_option_get(c, ZRP_KEY_DOMAIN);
    if (!sender.empty() && sender.find('@') == std::string::npos && opt_set(domain)) sender += std::string("@") + domain;
    if (!smtp_address_ok(dest.c_str())) return fail(591, "DEST ADDRESS");
    if (!smtp_address_ok(sender.c_str())) return fail(591, "SOURCE ADDRESS");
    int cflags[3] = {0, 0, 0};
    connector_get_all_flags(c, cflags);
    const int msgtype = qe_option_getint(qe, ZRP_KEY_MSGTYPE, ZRP_MSGTYPE_NORMAL);
    // A report carries the addresses of the message it is about.  Its
    // notification goes back to that message's sender, written from the
    // address the message went to (which stays its Final-Recipient), and
    // with the null reverse path, so that nothing ever answers it.
    std::string mailfrom = sender, rcpt = dest, from = sender, to = dest;
    if (msgtype == ZRP_MSGTYPE_DLR) {
        // The report would go to the original sender, so without one there is nobody to send it
        // to.
        if (sender.empty()) return fail(591, "DEST ADDRESS");
        rcpt = to = sender;
        from = dest;
        if (from.find('@') == std::string::npos && opt_set(domain)) from += std::string("@") + domain;
        mailfrom.clear();
    }
    int outcode = 0;
    int dlrwish = 0;
    Buf64 text, subject;
    if (const char *sj = qe_option_get(qe, ZRP_KEY_SUBJECT); opt_set(sj)) vbuf_append(&subject.v, sj);
    if (msgtype == ZRP_MSGTYPE_DLR) {
        smtp_builddlr(cc, qe, dest.c_str(), &subject.v, &text.v);
        outcode = 3;
    } else {
        const int srccode = qe_option_getint(qe, ZRP_KEY_CHARCODE, 0);
        connector_formatmessage_out(cc, qe, srccode, &outcode, &text.v);
        if (text.v.len == 0 && (cflags[0] & CF0_REJECT_EMPTY) != 0) {
            CCLOG(cc, XLOG_WARNING, "%s: %s rejecting empty message %s on the way out\n", "smtp_send", cc_nameno(cc),
                  qe_id_s(qe));
            return fail(552, nullptr);
        }
        dlrwish = connector_dlrvalue(cc, qe, &src.v, &dst.v);
    }
    Buf64 mail;
    vbuf_ensure(&mail.v, 65536);
    const char *subj = subject.v.len > 0 ? subject.v.ptr : nullptr;
    // The formatted text of this type is already a complete mail with its own header, so none is
    // built and nothing is encoded.
    if (msgtype == ZRP_MSGTYPE_EMAIL) {
        vbuf_append2(&mail.v, text.v.ptr, static_cast<int>(text.v.len));
    } else if (msgtype == ZRP_MSGTYPE_DLR) {
        smtp_buildheader(cc, qe, from.c_str(), to.c_str(), subj, outcode, 0, 1, &mail.v);
        if ((cflags[0] & CF0_DSN) != 0) {
            // The multipart report is announced as 7bit and is pure ASCII, so it goes in
            // unchanged; quoted-printable would alter its boundaries and fields.
            vbuf_append2(&mail.v, text.v.ptr, static_cast<int>(text.v.len));
        } else {
            xtoqp(text.v.ptr, static_cast<int>(text.v.len), &mail.v);
        }
    } else if (msgtype == ZRP_MSGTYPE_MMS) {
        mms_t *mms = mms_createfromqe(qe);
        if (mms == nullptr) return fail(591, nullptr);
        // full is 0 here: the header stays open, and the MMS encoder adds the content fields and
        // parts after the Mime-Version line.
        smtp_buildheader(cc, qe, sender.c_str(), dest.c_str(), subj, outcode, dlrwish, 0, &mail.v);
        vbuf_append(&mail.v, "\r\nMime-Version: 1.0\r\n");
        mms_encodemime(&mail.v, mms, opt_set(c->mimeboundary) ? c->mimeboundary : nullptr);
    } else {
        std::string qsubject;
        const char *body = text.v.ptr;
        int bodylen = static_cast<int>(text.v.len);
        const char *q = c->quotedsubject;
        // quotedsubject holds an opening and a closing character. With "()" the text "(Hi)Text" is
        // sent with subject "Hi" and body "Text"; without the closing character the text stays
        // whole. Binary content is left alone, as a byte equal to the opening character means
        // nothing there.
        if (q != nullptr && strlen(q) == 2 && outcode != CHARCODE_8BIT && bodylen > 2 && body[0] == q[0]) {
            const void *end = memchr(body + 1, q[1], static_cast<size_t>(bodylen - 1));
            if (end != nullptr) {
                const char *e = static_cast<const char *>(end);
                qsubject.assign(body + 1, static_cast<size_t>(e - body - 1));
                bodylen -= static_cast<int>(e + 1 - body);
                body = e + 1;
                // Points into qsubject, which therefore lives outside this block until the header
                // is built.
                subj = qsubject.c_str();
            }
        }
        smtp_buildheader(cc, qe, sender.c_str(), dest.c_str(), subj, outcode, dlrwish, 1, &mail.v);
        xtoqp(body, bodylen, &mail.v);
    }
    if (opt_set(c->subaddress)) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s destination %s replaced by %s\n", "smtp_send", cc_nameno(cc), dest.c_str(),
              c->subaddress);
        // Only the envelope recipient is replaced. The To line and the options in the header still
        // show the real destination, as the header was built before.
        rcpt = c->subaddress;
        if (!smtp_address_ok(rcpt.c_str())) return fail(591, "DEST ADDRESS");
    }
    std::string envid;
    if (const char *scts = qe_option_get(qe, ZRP_KEY_SCTS); opt_set(scts)) {
        envid = scts;
    } else if (const char *in = qe_option_get(qe, ZRP_KEY_MESSAGEIDIN); opt_set(in)) {
        envid = in;
    } else {
        envid = std::string("QE") + qe_id_s(qe);
    }
    const char *orcpt = qe_option_get(qe, ZRP_KEY_DLRADDRESS);
    // A report asks for no report of its own.
    const bool dsn = (cflags[0] & CF0_DSN) != 0 && msgtype != ZRP_MSGTYPE_DLR;
    // The notification names the mail by its envelope id, so that is the
    // reference the pending report waits under.  It is stored before the
    // mail goes out: a server may send the notification before it answers
    // the mail's data.
    if (dsn && dlrwish > 0 && (cc->authprotocols & SMTP_CAP_DSN) != 0) dlr_update(cc, qe, envid.c_str());
    // The envelope only borrows its strings; mailfrom, rcpt and envid are locals that outlive the
    // call.
    smtp_envelope_t env{mailfrom.c_str(), rcpt.c_str(), qe_option_get(qe, ZRP_KEY_SMTP_RET), envid.c_str(),
                        opt_set(orcpt) ? orcpt : nullptr, dlrwish, dsn ? 1 : 0};
    return smtp_transaction(cc, &env, mail.v.ptr, static_cast<int>(mail.v.len), err, errtext);
}

// ---- the instance loop ------------------------------------------------------

namespace {

bool connected(connectorchild_t *cc) { return connector_isconnected(cc) != 0; }


// Ends a session politely where that makes sense: QUIT goes only to a logged-in session that is
// not marked for abort, since a broken one would just cost the wait for a reply. The connection is
// closed in either case.
void quit_and_close(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    if (!connected(cc)) return;
    if (cc_getstate(cc) == OQATHREADSTATE_BOUND && (cc_getflags(cc) & CCF_ABORT) == 0) smtp_quit(cc);
    connector_disconnect(cc);
}

// Connects (to the session domain's exchanger in MX mode) and opens the
// session, with qe as the child's message meanwhile.  0 when the session
// is ready; else the message has been handed back to the engine.
int open_session(connectorthread_t *ct, QE *qe) {
    connectorchild_t *cc = ct->cc;
    {
        mutex_hold h(cc->queuelock);
        // While the connection is being made the message hangs on the child, under the queue lock,
        // where the engine's failure handling can find it.
        cc->qe = qe;
    }
    const int rc = connector_connect_ct(ct);
    bool still = false;
    {
        mutex_hold h(cc->queuelock);
        // Comparing under the lock shows whether the engine has meanwhile taken the message away;
        // if so, it must not be returned a second time.
        still = cc->qe == qe;
    }
    if (rc != 0) {
        // The engine's failure handling has put the message back; one it
        // did not report on is ours to return.
        if (still) connector_clearcurrent(cc, nullptr);
        return -1;
    }
    if (still) connector_clearcurrent(cc, qe);
    int err = -1;
    if (smtp_login(cc, &err) != 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s login failed, code %d\n", "smtp_serve", cc_nameno(cc), err);
        connector_disconnect(cc);
        // The message goes back together with the login code, after the connection is closed. The
        // caller must not use qe after a -1.
        connector_connect_error(cc, qe, CONNECTOR_EVENT_LOGIN, 0, err);
        return -1;
    }
    return 0;
}

}  // namespace

// Runs until the engine asks it to stop, one message per round. Once a message is taken, each path
// either passes it to connector_after_send or goes on to the next round because another step has
// dealt with it; qe is not used after that point.
extern "C" int smtp_serve(connectorthread_t *ct) {
    static const char *const kFn = "smtp_serve";
    if (ct == nullptr || ct->cc == nullptr || ct->cc->connector == nullptr) return -1;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    for (;;) {
        int brk = 0, cont = 0;
        ct_update_for_outgoing(ct, &brk, &cont);
        if (brk != 0) break;
        if (cont != 0) continue;
        const bool mx = (ct->connector_flags[0] & CF0_MX) != 0;
        domaininfo_t *domain = nullptr;
        QE *qe = ct_getqeorwait(ct, QMATCH_WAIT, mx ? &domain : nullptr);
        if (qe == nullptr) continue;
        if (mx) {
            // The open session leads to the previous domain's server, so it is closed before the
            // child takes the new domain; the message then finds no connection and open_session
            // makes one.
            if (domain != nullptr && domain != cc->domaininfo) {
                CCLOG(cc, XLOG_INFO, "%s: %s domain %s -> %s\n", kFn, cc_nameno(cc),
                      cc->domaininfo != nullptr && cc->domaininfo->domainname != nullptr ? cc->domaininfo->domainname
                                                                                          : "-",
                      domain->domainname != nullptr ? domain->domainname : "-");
                quit_and_close(ct);
            }
            // The engine's own step: the session takes the message's
            // domain, or the message fails with "Domain Missing".
            {
                mutex_hold h(cc->queuelock);
                cc->qe = qe;
            }
            const int used = connector_usedomain(ct, domain);
            {
                mutex_hold h(cc->queuelock);
                if (cc->qe == qe) cc->qe = nullptr;
            }
            // A nonzero result means the message has already been failed, so it must neither be
            // sent nor returned here.
            if (used != 0) continue;
            ct_update(ct);
        }
        if (!connected(cc) || cc_getstate(cc) != OQATHREADSTATE_BOUND) {
            if (open_session(ct, qe) != 0) continue;
        }
        // The throttle is applied after the session is ready, so time spent connecting does not
        // fall between the permission and the send.
        throttle_control(c->throttle, THROTTLETYPE_SEND, c->name);
        if (connector_plugin_before_send2(cc, qe) != 0) continue;
        const int operation = qe_option_getint(qe, ZRP_KEY_SMSCOP, c->smscop);
        int err = -1;
        Buf64 errtext;
        if (smtp_send(cc, qe, &err, &errtext.v) == 0) {
            connector_after_send(ct, qe, operation, 0, nullptr, AFTERSEND_ACKED);
        } else {
            CCLOG(cc, XLOG_INFO, "%s: %s send failed, code %d\n", kFn, cc_nameno(cc), err);
            // The server's code and any text from a local refusal go to the engine, which decides
            // about a retry; the session itself is looked after below.
            connector_after_send(ct, qe, operation, err, errtext.v.len > 0 ? errtext.v.ptr : nullptr, 0);
            // Without a reply the dialogue is out of step: RSET could only
            // wait for nothing.  Either way a session that cannot reset
            // is dropped.
            if (err == -1 || !connected(cc) || smtp_rset(cc) != 0) cc_setflags(cc, CCF_ABORT);
        }
        // A bounce request is honoured only between messages. The flag is cleared after closing,
        // so the next message opens a new session and is not followed by another close.
        if ((cc_getflags(cc) & CCF_BOUNCE) != 0) {
            quit_and_close(ct);
            CCLOG(cc, XLOG_INFO, "%s: %s bouncing\n", kFn, cc_nameno(cc));
            cc_clearflags(cc, CCF_BOUNCE);
        }
        cc_setlastop(cc, ct->now.tv_sec);
        if (c->msgdelay > 0) xpause(c->msgdelay);
    }
    quit_and_close(ct);
    CCLOG(cc, XLOG_INFO, "%s: %s exit\n", kFn, cc_nameno(cc));
    return 0;
}

// Registers the loop in the engine's protocol hooks; until this has run, the hook does not lead
// here.
extern "C" void smtp_install(void) { connector_protocol_hooks()->smtp_serve = smtp_serve; }

extern "C" int smtp_logout(connectorthread_t *ct) {
    // A session being dropped for a fault would not answer QUIT.
    if (ct != nullptr && ct->cc != nullptr && (cc_getflags(ct->cc) & CCF_ABORT) == 0) smtp_quit(ct->cc);
    return 0;
}

// Gives the connector its SMTP handlers: the mapping from reply codes to retry flags and the
// logout. A null connector is ignored, and the result is 0 either way.
extern "C" int smtp_func_setup(connector_t *c) {
    if (c == nullptr) return 0;
    c->func_update_retries = smtp_update_retries;
    c->func_logout = smtp_logout;
    return 0;
}
