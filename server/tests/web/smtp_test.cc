// What the SMTP client puts on the wire for values it does not control:
// header values read back by Python's email package, DATA transparency,
// envelope parameters, reply lines, AUTH answers and the retry classes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "web/smtp.h"
#include "engine/connectorretry.h"

namespace {

// Checks that text from outside cannot break out of its place in an SMTP dialogue: a header, the
// mail body, an envelope parameter or an AUTH line. Headers are built by the client's functions,
// put into a whole mail and read back by Python, whose printed result must match a repr() computed
// here. The other tests compare output bytes, return codes and flags with tables. Each output goes
// into a buffer of this type, which frees itself at the end of its scope.
struct Buf {
    vbuf_t v;
    Buf() { vbuf_init0(&v); }
    ~Buf() { vbuf_freeptr(&v); }
    // Built from pointer and length, so a NUL inside the output survives; the dot-stuffing table
    // has such a row.
    std::string str() const { return std::string(v.ptr, v.len); }
};

std::string header(const std::string &value) {
    Buf b;
    smtp_header_value(value.c_str(), &b.v);
    return b.str();
}

// Runs Python's email parser on a mail and returns, one per line, the
// header names it found followed by the decoded Subject and From display
// name, each as a repr() so that control bytes show.
std::string display(const std::string &value) {
    Buf b;
    smtp_display_name(value.c_str(), &b.v);
    return b.str();
}

// A display name is one line: each run of control bytes reads back as
// one space.
std::string one_line(const std::string &s) {
    std::string out;
    bool run = false;
    for (char c : s) {
        // The cast matters: where char is signed, the bytes of UTF-8 letters are negative and
        // would count as control bytes. With it, "n\r\nBcc: x@y" becomes "n Bcc: x@y" and "Jürgen"
        // stays whole.
        bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        if (!control) out.push_back(c);
        else if (!run) out.push_back(' ');
        run = control;
    }
    return out;
}

// The mail goes through a temporary file, so its bytes need no quoting for the shell. If Python
// cannot be started or fails, the output is empty or short and the caller's comparison fails.
std::string python_parse(const std::string &mail) {
    // Must be a writable array, as mkstemp replaces the X characters in place.
    char path[] = "/tmp/zav_smtp_mailXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    EXPECT_EQ(write(fd, mail.data(), mail.size()), static_cast<ssize_t>(mail.size()));
    close(fd);
    // The script stands inside single quotes for the shell, so it may use only double quotes
    // itself.
    std::string cmd =
        "/usr/bin/python3 -c 'import sys,email,email.policy\n"
        "m=email.message_from_binary_file(open(sys.argv[1],\"rb\"),policy=email.policy.default)\n"
        "print(list(m.keys()))\n"
        "print(repr(str(m[\"Subject\"])))\n"
        "print(repr(m[\"From\"].addresses[0].display_name))\n"
        "print(repr(m.get_content()))' ";
    cmd += path;
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    unlink(path);
    return out;
}

std::string py_repr(const std::string &s) {
    // Enough of repr() for the values of the table: ASCII, CR, LF, tab and
    // UTF-8 (shown as itself).
    bool dq = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    // Python chooses double quotes only for a text that has a single quote and no double one. In
    // the other cases the text is put in single quotes, and a single quote inside is escaped.
    std::string out(1, dq ? '"' : '\'');
    for (char c : s) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\\') out += "\\\\";
        else if (c == '\'' && !dq) out += "\\'";
        else out.push_back(c);
    }
    out.push_back(dq ? '"' : '\'');
    return out;
}

TEST(SmtpHeaderValue, PythonReadsBackTheSameValueAndNoAddedHeader) {
    struct Case {
        const char *name;
        std::string subject;
        std::string display;
    };
    // The subject has to come back byte for byte, line breaks included, while the display name
    // comes back as one_line() gives it. The "looks encoded" row must return as the literal text,
    // not as what it would decode to.
    const std::vector<Case> cases = {
        {"plain", "Hello there", "Ann Smith"},
        {"utf8", "Grüße aus Köln — ✓ 日本語", "Jürgen Ä"},
        {"crlf header", "a\r\nX-ZAV-Option-ROUTE: evil", "n\r\nBcc: x@y"},
        {"dot line ends data", "a\r\n.\r\nMAIL FROM:<x@y>\r\n", "Bob"},
        {"bare lf", "one\ntwo", "Eve"},
        {"looks encoded", "=?UTF-8?B?QUJD?=", "Dan"},
        {"long", std::string(3000, 'x') + "ü" + std::string(100, 'y'), std::string(200, 'z')},
        {"address specials in name", "s", "Doe, John <boss@corp>"},
        {"quotes in name", "s", "\"q\" \\ (c)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string subj = header(c.subject);
        std::string from = display(c.display);
        for (const std::string *h : {&subj, &from}) {
            // Every line break written is a fold: CRLF and then a space.
            for (size_t i = h->find_first_of("\r\n"); i != std::string::npos; i = h->find_first_of("\r\n", i + 3)) {
                // A fold is three characters long, which is why the search goes on at i + 3. A
                // bare CR or LF, or a CRLF without the space, fails here before Python sees the
                // mail.
                ASSERT_EQ(h->compare(i, 3, "\r\n "), 0) << *h;
            }
        }
        std::string mail = "From: " + from + " <a@example.com>\r\nSubject: " + subj +
                           "\r\nMime-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nbody\r\n";
        // The list of names is exact: had a value started a header of its own, such as Bcc, it
        // would appear here as a fifth name.
        std::string expected = "['From', 'Subject', 'Mime-Version', 'Content-Type']\n" + py_repr(c.subject) + "\n" +
                               py_repr(one_line(c.display)) + "\n'body\\n'\n";
        EXPECT_EQ(python_parse(mail), expected);
    }
}

TEST(SmtpHeaderValue, PrintableAsciiStaysRaw) {
    EXPECT_EQ(header("Hello\tthere"), "Hello\tthere");
    EXPECT_EQ(header(""), "");
    // The literal is split because a hex escape takes every hex digit that follows, and the "b"
    // would become part of it. Comparing rfind(prefix, 0) with 0 tests that the value starts with
    // the prefix.
    EXPECT_EQ(header("a\x01" "b").rfind("=?UTF-8?B?", 0), 0u);
    EXPECT_EQ(display("Ann O'Neil-Smith"), "Ann O'Neil-Smith");
    // The comma is printable but separates addresses, so this name is encoded while the apostrophe
    // and hyphen above stay raw.
    EXPECT_EQ(display("Doe, John").rfind("=?UTF-8?B?", 0), 0u);
}

TEST(SmtpDotstuff, NormalisesLineEndsAndDoublesLeadingDots) {
    struct Case {
        std::string in, out;
    };
    // A bare LF and a bare CR both count as line ends and become CRLF, and a dot after either is
    // doubled: "b\r.c" turns into "b", CRLF, "..c". Text without a final line end gets one, but
    // empty text stays empty.
    const std::vector<Case> cases = {
        {"", ""},
        {"abc", "abc\r\n"},
        {".", "..\r\n"},
        {"a\r\n.\r\nRSET", "a\r\n..\r\nRSET\r\n"},
        {"a\n.\nb\r.c\r\n", "a\r\n..\r\nb\r\n..c\r\n"},
        {"..x\r\n", "...x\r\n"},
        {"a.b\r\n\r\n", "a.b\r\n\r\n"},
        {std::string("b\0.\n", 4), std::string("b\0.\r\n", 5)},
    };
    for (const auto &c : cases) {
        Buf b;
        smtp_dotstuff(c.in.data(), static_cast<int>(c.in.size()), &b.v);
        EXPECT_EQ(b.str(), c.out) << py_repr(c.in);
        // Whatever the text, the terminator cannot occur inside it.
        EXPECT_EQ(("\r\n" + b.str()).find("\r\n.\r\n"), std::string::npos);
    }
}

TEST(SmtpEnvelope, XtextAndAddressChecks) {
    struct X {
        const char *in, *out;
    };
    // Each byte that may not stand as itself becomes "+" and two hex digits: "+" gives +2B, "="
    // gives +3D and a space +20. The line break of the third row thus stays inside the parameter.
    for (const X &x : std::vector<X>{{"abc@d.e", "abc@d.e"},
                                     {"rfc822;a+b=c", "rfc822;a+2Bb+3Dc"},
                                     {"b\r\nRCPT TO:<v@z>", "b+0D+0ARCPT+20TO:<v@z>"},
                                     {"\xc3\xbc", "+C3+BC"},
                                     {"", ""}}) {
        Buf b;
        smtp_xtext(x.in, &b.v);
        EXPECT_EQ(b.str(), x.out);
    }
    struct A {
        const char *in;
        int ok;
    };
    for (const A &a : std::vector<A>{{"a@b.c", 1},
                                     {"46701234567", 1},
                                     {"", 1},
                                     {"a@b>\r\nRCPT TO:<c@d", 0},
                                     {"a b@c", 0},
                                     {"<a@b>", 0},
                                     {"a\n", 0},
                                     {"a\tb", 0}}) {
        EXPECT_EQ(smtp_address_ok(a.in), a.ok) << py_repr(a.in);
    }
    // Null is refused, although the empty address is accepted.
    EXPECT_EQ(smtp_address_ok(nullptr), 0);
}

TEST(SmtpReplyLine, CodesContinuationAndCapabilities) {
    Buf text;
    // The flags in caps add up over the lines of one reply, so the test resets them before it
    // starts another.
    int code = 0, caps = 0;
    // The result is 1 when more lines follow (a hyphen after the code), 0 for the last line and -1
    // for a line too short to hold a code.
    EXPECT_EQ(smtp_replyline("250-mail.example.org", &code, &text.v, &caps, 1), 1);
    EXPECT_EQ(code, 250);
    EXPECT_EQ(text.str(), "mail.example.org");
    EXPECT_EQ(smtp_replyline("250-AUTH LOGIN PLAIN", &code, &text.v, &caps, 1), 1);
    EXPECT_EQ(smtp_replyline("250-auth cram-md5", &code, &text.v, &caps, 1), 1);  // case matters
    EXPECT_EQ(smtp_replyline("250-STARTTLS", &code, &text.v, &caps, 1), 1);
    EXPECT_EQ(smtp_replyline("250 DSN", &code, &text.v, &caps, 1), 0);
    EXPECT_EQ(caps, SMTP_AUTH_LOGIN | SMTP_AUTH_PLAIN | SMTP_CAP_STARTTLS | SMTP_CAP_DSN);

    caps = 0;
    EXPECT_EQ(smtp_replyline("250 DSN", &code, nullptr, &caps, 0), 0);
    EXPECT_EQ(caps, 0);  // DSN only counts on a connector that asks for it
    EXPECT_EQ(smtp_replyline("220 STARTTLS", &code, nullptr, &caps, 1), 0);
    EXPECT_EQ(caps, 0);  // capabilities come only with 250

    code = 451;
    EXPECT_EQ(smtp_replyline("25", &code, nullptr, nullptr, 0), -1);
    // A line that is too short leaves the code of the earlier call in place, whereas one without
    // digits sets it to -1 and still counts as a last line.
    EXPECT_EQ(code, 451);
    EXPECT_EQ(smtp_replyline("xyz hello", &code, nullptr, nullptr, 0), 0);
    EXPECT_EQ(code, -1);
}

TEST(SmtpAuth, PlainAndCramMd5Answers) {
    Buf plain;
    smtp_auth_plain("tim", "secret", &plain.v);
    EXPECT_EQ(plain.str(), "dGltAHRpbQBzZWNyZXQ=");

    // A long user name still gives one line: a line break would end the
    // command early.
    Buf longplain;
    smtp_auth_plain(std::string(1000, 'u').c_str(), "p", &longplain.v);
    EXPECT_EQ(longplain.str().find_first_of("\r\n"), std::string::npos);
    // Base64 makes four characters of three bytes, so 1000 bytes of user name alone need over
    // 1333; a shorter result would mean the name was cut.
    EXPECT_GT(longplain.v.len, 1300u);

    Buf cram;
    EXPECT_GT(smtp_auth_crammd5("tim", "tanstaaftanstaaf",
                                "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+", &cram.v),
              0);
    EXPECT_EQ(cram.str(), "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");

    struct Bad {
        std::string user, password, challenge;
    };
    // One value per row is too long: 256 characters for user or password, 5000 for the challenge.
    // The call must then fail without writing anything to the buffer.
    for (const Bad &b : std::vector<Bad>{{std::string(256, 'u'), "p", "PDE+"},
                                         {"u", std::string(256, 'p'), "PDE+"},
                                         {"u", "p", std::string(5000, 'A')}}) {
        Buf out;
        EXPECT_EQ(smtp_auth_crammd5(b.user.c_str(), b.password.c_str(), b.challenge.c_str(), &out.v), -1);
        EXPECT_EQ(out.v.len, 0u);
    }
    Buf edge;
    // 255 characters for both user and password is the longest that passes, one below the refused
    // length.
    EXPECT_GT(smtp_auth_crammd5(std::string(255, 'u').c_str(), std::string(255, 'p').c_str(),
                                std::string(263, 'A').c_str(), &edge.v),
              0);
}

TEST(SmtpUpdateRetries, StatusClasses) {
    struct Case {
        int status;
        bool mx;
        int before, after;
    };
    const int R = RETRYF_RETRY, P = RETRYF_PAUSE_DOMAIN, C = RETRYF_CONNFAIL;
    // The flags are compared as a whole, so a row shows what is set, cleared and left alone. For
    // 552 the call starts with R | C and ends with C: the retry flag goes and the connection flag
    // stays. For 454 the MX setting decides: without it the result is P | C, with it only P.
    const std::vector<Case> cases = {
        {451, false, 0, R | P},  {451, true, 0, R | P},     {421, false, 0, R | P},
        {450, false, R, P},      {454, false, 0, P | C},    {454, true, 0, P},
        {500, false, R, C},      {501, true, R, P},         {550, false, R, 0},
        {552, false, R | C, C},  {554, false, R, 0},        {-1, false, 0, R},
        {250, false, 0, R},      {600, false, 0, 0},
    };
    for (const auto &c : cases) {
        // Both structures start zeroed and live on the stack; only the flags and the connector
        // pointer are filled in for the call.
        connector_t conn{};
        conn.flags = c.mx ? CF0_MX : 0;
        connectorchild_t cc{};
        cc.connector = &conn;
        cc.retryflags = c.before;
        smtp_update_retries(&cc, 1, 0, c.status);
        EXPECT_EQ(cc.retryflags, c.after) << "status " << c.status << " mx " << c.mx;
    }
}

}  // namespace
