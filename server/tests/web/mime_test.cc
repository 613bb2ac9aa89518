// MIME mail: mails as mail programs and the MIME RFCs write them, parsed
// from exactly sized buffers into the decoded record; malformed endings and
// deep nesting; option headers and encoded words; multipart bodies written
// for each kind of connector; and round trips through Python's email
// package, an independent parser and writer.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "engine/connector.h"
#include "support/tmpdir.h"
#include "web/mime.h"
#include "web/rfc822.h"

using namespace std::string_literals;

namespace {

// Lets a unique_ptr release the record through mimemail_free, so a test that stops at a failed
// ASSERT still frees its mail. A refused mail is a null Mail, and unique_ptr does not call the
// deleter for null.
struct MailDeleter {
    void operator()(mimemail_t *m) const { mimemail_free(m); }
};
using Mail = std::unique_ptr<mimemail_t, MailDeleter>;

// The mail is copied to a heap block of its exact size, so that any read
// past its end is caught.
Mail parse(const std::string &s, int flags, int maxsize = 0) {
    // The option setup runs before each parse, so a test works alone and in any order. It
    // therefore has to bear being called many times in one process.
    zrp_init_options();
    // The block holds no terminating zero, so the length argument is the parser's sole way to know
    // the end. The block is freed when this function returns, while tests go on reading from, to
    // and the parts; the record must not point into it.
    std::unique_ptr<char[]> exact(new char[s.size()]);
    memcpy(exact.get(), s.data(), s.size());
    return Mail(mime_parse(exact.get(), static_cast<int>(s.size()), maxsize, flags, nullptr));
}

// Turns bytes into printable ASCII, so that expected values can be plain literals and a failed
// comparison can be read. The bytes 63 61 66 E9 become caf\xe9, and a zero byte becomes \x00
// instead of ending the text.
std::string esc(const char *p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) {
        // Without the cast a byte such as 0xE9 could be negative where char is signed, and would
        // print as ffffffe9 instead of e9.
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '\\') {
            // A backslash is doubled so that a literal \x41 in a mail cannot be confused with an
            // escaped byte.
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            // An escape takes four characters and a terminating zero, which fits the eight bytes.
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// A missing buffer gives "(null)" and an existing but empty one gives an empty string, so the
// tests can tell the two apart. A buffer without storage is read as "", which holds only as long
// as its length is 0.
std::string esc(const vbuf_t *v) { return v != nullptr ? esc(v->ptr != nullptr ? v->ptr : "", v->len) : "(null)"; }

// One line per part: indentation for depth, type, name, escaped body.
void describe(const pbuf_t *parts, int depth, std::string *out) {
    // The recursion ends at the leaves: their parts list is null, and this loop depends on
    // pbuf_size counting no entries there.
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto *p = static_cast<mimepart_t *>(pbuf_getat(parts, i));
        out->append(static_cast<size_t>(depth) * 2, ' ');
        out->append(p->content_type != nullptr ? p->content_type : "(none)");
        if (p->name != nullptr) out->append(" name=").append(p->name);
        // A part without a body prints no brackets, and a part with an empty body prints "[]". So
        // a multipart shows as "multipart/mixed" alone, while a mail with headers and no text
        // shows as "text/plain []".
        if (p->body != nullptr) out->append(" [").append(esc(p->body)).append("]");
        out->push_back('\n');
        describe(p->parts, depth + 1, out);
    }
}

// Starts at the mail's top list, which holds the root part, so the root prints without indentation
// and its children with two spaces. With headers only there are no parts and the result is empty.
std::string tree(const mimemail_t *m) {
    std::string out;
    describe(m->parts, 0, &out);
    return out;
}

// Puts a CR before each LF, so the long mails can be written with plain \n and still reach the
// parser with CRLF line ends. The input must not hold CRs already: "\r\n" would come out as
// "\r\r\n".
std::string crlf(const std::string &lf) {
    std::string out;
    for (char c : lf) {
        if (c == '\n') out += "\r\n";
        else out.push_back(c);
    }
    return out;
}

// ---- mails against their decoded record ------------------------------------------

struct MailCase {
    const char *what;
    std::string mail;
    // One MIME_DEST_ value for the wanted text encoding, optionally joined with
    // MIME_FLAG_HEADERSONLY.
    int flags;
    // The describe() form. Bodies here are transfer-decoded but still in the part's own character
    // set, with their CRs. The body field below is the text after conversion: for the euro case
    // the tree holds e2 82 ac 21 and the body 1b 65 21.
    std::string tree;
    std::string body;  // escaped decoded text
    // Code of the character set the decoded text ended up in. In these tables 0 goes with text
    // that named no charset, 1 with GSM, 2 with 8-bit data, 3 with Latin-1 and US-ASCII, and 4
    // with UCS-2.
    int charset;
    std::string subject;  // escaped
};

// TopLevelFields picks its mails from this table by position: entry 2 is the Thunderbird mail and
// entry 3 the Outlook one. Add new cases after those, or change the indexes there too.
const MailCase kMails[] = {
    {"RFC 2046 simple boundary: preamble, implicit and explicit typing, epilogue",
     crlf("From: Nathaniel Borenstein <nsb@bellcore.com>\n"
          "To: Ned Freed <ned@innosoft.com>\n"
          "Date: Sun, 21 Mar 1993 23:56:48 -0800 (PST)\n"
          "Subject: Sample message\n"
          "MIME-Version: 1.0\n"
          "Content-type: multipart/mixed; boundary=\"simple boundary\"\n"
          "\n"
          "This is the preamble.  It is to be ignored, though it\n"
          "is a handy place for composition agents to include an\n"
          "explanatory note to non-MIME conformant readers.\n"
          "\n"
          "--simple boundary\n"
          "\n"
          "This is implicitly typed plain US-ASCII text.\n"
          "It does NOT end with a linebreak.\n"
          "--simple boundary\n"
          "Content-type: text/plain; charset=us-ascii\n"
          "\n"
          "This is explicitly typed plain US-ASCII text.\n"
          "It DOES end with a linebreak.\n"
          "\n"
          "--simple boundary--\n"
          "\n"
          "This is the epilogue.  It is also to be ignored.\n"),
     MIME_DEST_NONE,
     "multipart/mixed\n"
     "  text/plain [This is implicitly typed plain US-ASCII text.\\x0d\\x0aIt does NOT end with a linebreak.]\n"
     "  text/plain [This is explicitly typed plain US-ASCII text.\\x0d\\x0aIt DOES end with a linebreak.\\x0d\\x0a]\n",
     "This is implicitly typed plain US-ASCII text.\\x0aIt does NOT end with a linebreak."
     "This is explicitly typed plain US-ASCII text.\\x0aIt DOES end with a linebreak.\\x0a",
     3, "Sample message"},
    {"RFC 2049 style nesting: folded boundary, multipart/parallel with base64 media",
     crlf("MIME-Version: 1.0\n"
          "From: Nathaniel Borenstein <nsb@nsb.fv.com>\n"
          "Subject: A multipart example\n"
          "Content-Type: multipart/mixed;\n"
          "     boundary=unique-boundary-1\n"
          "\n"
          "This is the preamble area of a multipart message.\n"
          "\n"
          "--unique-boundary-1\n"
          "\n"
          "  ... Some text appears here ...\n"
          "--unique-boundary-1\n"
          "Content-type: text/plain; charset=US-ASCII\n"
          "\n"
          "This could have been part of the previous part, but\n"
          "illustrates explicit versus implicit typing of body\n"
          "parts.\n"
          "--unique-boundary-1\n"
          "Content-Type: multipart/parallel; boundary=unique-boundary-2\n"
          "\n"
          "--unique-boundary-2\n"
          "Content-Type: audio/basic\n"
          "Content-Transfer-Encoding: base64\n"
          "\n"
          "AAECAwQF\n"
          "--unique-boundary-2\n"
          "Content-Type: image/jpeg\n"
          "Content-Transfer-Encoding: base64\n"
          "\n"
          "/9j/4AAQ\n"
          "--unique-boundary-2--\n"
          "\n"
          "--unique-boundary-1\n"
          "Content-type: text/enriched\n"
          "\n"
          "This is <bold><italic>enriched.</italic></bold>\n"
          "--unique-boundary-1--\n"),
     MIME_DEST_GSM,
     "multipart/mixed\n"
     "  text/plain [  ... Some text appears here ...]\n"
     "  text/plain [This could have been part of the previous part, but\\x0d\\x0aillustrates explicit versus "
     "implicit typing of body\\x0d\\x0aparts.]\n"
     "  multipart/parallel\n"
     "    audio/basic [\\x00\\x01\\x02\\x03\\x04\\x05]\n"
     "    image/jpeg [\\xff\\xd8\\xff\\xe0\\x00\\x10]\n"
     "  text/enriched [This is <bold><italic>enriched.</italic></bold>]\n",
     "  ... Some text appears here ...This could have been part of the previous part, but\\x0aillustrates "
     "explicit versus implicit typing of body\\x0aparts.",
     1, "A multipart example"},
    {"Thunderbird: alternative inside mixed, UTF-8 and ISO-8859-1 words, quoted name with a semicolon",
     crlf("From: =?UTF-8?B?SsO8cmdlbg==?= <j@example.org>\n"
          "To: a@example.com\n"
          "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus?=\n"
          " =?ISO-8859-1?Q?_K=F6ln?=\n"
          "Message-ID: <1234@example.org>\n"
          "MIME-Version: 1.0\n"
          "Content-Type: multipart/mixed;\n"
          " boundary=\"------------A1B2\"\n"
          "\n"
          "This is a multi-part message in MIME format.\n"
          "--------------A1B2\n"
          "Content-Type: multipart/alternative;\n"
          " boundary=\"------------C3D4\"\n"
          "\n"
          "\n"
          "--------------C3D4\n"
          "Content-Type: text/plain; charset=UTF-8; format=flowed\n"
          "Content-Transfer-Encoding: quoted-printable\n"
          "\n"
          "Gr=C3=BC=C3=9Fe, =E2=82=AC 5\n"
          "=\n"
          "\n"
          "--------------C3D4\n"
          "Content-Type: text/html; charset=UTF-8\n"
          "Content-Transfer-Encoding: 7bit\n"
          "\n"
          "<p>Gr&uuml;&szlig;e</p>\n"
          "\n"
          "--------------C3D4--\n"
          "\n"
          "--------------A1B2\n"
          "Content-Type: application/pdf; name=\"r;1.pdf\"\n"
          "Content-Disposition: attachment; filename=\"r;1.pdf\"\n"
          "Content-Transfer-Encoding: base64\n"
          "\n"
          "JVBERi0xLjQK\n"
          "--------------A1B2--\n"),
     MIME_DEST_UCS2,
     "multipart/mixed\n"
     "  multipart/alternative\n"
     "    text/plain [Gr\\xc3\\xbc\\xc3\\x9fe, \\xe2\\x82\\xac 5\\x0d\\x0a]\n"
     "    text/html [<p>Gr&uuml;&szlig;e</p>\\x0d\\x0a]\n"
     "  application/pdf name=r;1.pdf [%PDF-1.4\\x0a]\n",
     "\\x00G\\x00r\\x00\\xfc\\x00\\xdf\\x00e\\x00,\\x00  \\xac\\x00 \\x005\\x00\\x0d\\x00\\x0a",
     4, "Gr\\xc3\\xbc\\xc3\\x9fe aus K\\xf6ln"},
    {"Outlook: single ISO-8859-1 part, quoted-printable with a soft break, to UCS-2",
     crlf("From: \"Doe, John\" <john@example.com>\n"
          "Subject: =?iso-8859-1?Q?Caf=E9?=\n"
          "X-Priority: 1 (Highest)\n"
          "MIME-Version: 1.0\n"
          "Content-Type: text/plain;\n"
          "\tcharset=\"iso-8859-1\"\n"
          "Content-Transfer-Encoding: quoted-printable\n"
          "\n"
          "Caf=E9 =3D=\n"
          "1"),
     MIME_DEST_UCS2, "text/plain [Caf\\xe9 =1]\n", "\\x00C\\x00a\\x00f\\x00\\xe9\\x00 \\x00=\\x001", 4, "Caf\\xe9"},
    {"a UCS-2 part keeps its 0x0D octets",
     "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
     "Content-Type: text/plain; charset=ucs-2\r\nContent-Transfer-Encoding: binary\r\n\r\n"
     "\x00H\x01\x0d\x00i\r\n--b--\r\n"s,
     MIME_DEST_NONE, "multipart/mixed\n  text/plain [\\x00H\\x01\\x0d\\x00i]\n", "\\x00H\\x01\\x0d\\x00i", 4, ""},
    {"a binary attachment keeps every byte in the part and in the text",
     "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
     "Content-Type: text/plain; charset=us-ascii\r\n\r\nsee file\r\n--b\r\n"
     "Content-Type: application/octet-stream; name=x.bin\r\nContent-Transfer-Encoding: binary\r\n\r\n"
     "\x0d\x0a\x0d\x00\xff\r\n--b--\r\n"s,
     MIME_DEST_NONE,
     "multipart/mixed\n  text/plain [see file]\n  application/octet-stream name=x.bin [\\x0d\\x0a\\x0d\\x00\\xff]\n",
     "see file\\x0d\\x0a\\x0d\\x00\\xff", 2, ""},
    {"bare LF line ends lose no byte of the body",
     "From: a@b\nSubject: x\n\nline1\nline2\n", MIME_DEST_NONE, "text/plain [line1\\x0aline2\\x0a]\n",
     "line1\\x0aline2\\x0a", 0, "x"},
    {"bare LF multipart",
     "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\none\n--b\n\ntwo\n--b--\n",
     MIME_DEST_NONE, "multipart/mixed\n  text/plain [one]\n  text/plain [two]\n", "onetwo", 0, ""},
    {"body ending right after a delimiter",
     "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nhi\r\n--B",
     MIME_DEST_NONE, "multipart/mixed\n  text/plain [hi]\n", "hi", 0, ""},
    {"a delimiter as the last bytes and nothing before it",
     "Content-Type: multipart/mixed; boundary=B\r\n\r\n\r\n--B", MIME_DEST_NONE, "multipart/mixed\n", "", 0, ""},
    {"half a close delimiter is no delimiter",
     "Content-Type: multipart/mixed; boundary=B\r\n\r\n\r\n--B-", MIME_DEST_NONE, "multipart/mixed\n", "", 0, ""},
    {"a boundary that only begins the line is no delimiter",
     "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n\r\nx\r\n--BB\r\ny\r\n--B--",
     MIME_DEST_NONE, "multipart/mixed\n  text/plain [x\\x0d\\x0a--BB\\x0d\\x0ay]\n", "x\\x0a--BB\\x0ay", 0, ""},
    {"a header line at the very end", "Subject: x\n", MIME_DEST_NONE, "text/plain []\n", "", 0, "x"},
    {"headers only: the text starts at the empty line",
     "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nbody\r\n", MIME_FLAG_HEADERSONLY | MIME_DEST_NONE,
     "", "\\x0d\\x0a--b\\x0d\\x0abody\\x0d\\x0a", 0, "s"},
    {"a UTF-8 part with destination none becomes UCS-2",
     "Content-Type: text/plain; charset=utf-8\r\n\r\n\xc3\xa9", MIME_DEST_NONE, "text/plain [\\xc3\\xa9]\n",
     "\\x00\\xe9", 4, ""},
    {"a UTF-8 part to GSM", "Content-Type: text/plain; charset=UTF-8\r\n\r\n\xe2\x82\xac!", MIME_DEST_GSM,
     "text/plain [\\xe2\\x82\\xac!]\n", "\\x1be!", 1, ""},
};

// Runs the whole table and checks five things about each mail: part tree, converted text, charset
// code, subject, and the parser's leftover state. The case's label is streamed into each check,
// because the loop gives them all the same source line.
TEST(MimeParse, MailsGiveTheirDecodedRecord) {
    for (const auto &c : kMails) {
        Mail m = parse(c.mail, c.flags);
        // This has to stop the test, since the lines below dereference the mail.
        ASSERT_NE(m, nullptr) << c.what;
        EXPECT_EQ(tree(m.get()), c.tree) << c.what;
        // A mail whose expected text is empty must still own a body buffer, because esc() would
        // give "(null)" for a missing one.
        EXPECT_EQ(esc(m->body), c.body) << c.what;
        EXPECT_EQ(m->charset, c.charset) << c.what;
        // Encoded words are decoded but not brought to one character set. In the Thunderbird
        // subject the UTF-8 word gives c3 bc for its umlaut and the ISO-8859-1 word gives f6, side
        // by side. The fold between the two words vanishes; the space before K comes from the
        // underscore in the second word.
        EXPECT_EQ(esc(&m->subject), c.subject) << c.what;
        // The parser must leave both of its stacks empty, also when a mail ends without closing
        // its boundary, as several cases in the table do.
        EXPECT_EQ(m->headerstack.used + m->boundarystack.used, 0) << c.what;
    }
}

TEST(MimeParse, TopLevelFields) {
    Mail m = parse(kMails[2].mail, MIME_DEST_NONE);
    ASSERT_NE(m, nullptr);
    // Address headers keep their encoded words as written, unlike the subject, which is decoded.
    EXPECT_STREQ(m->from, "=?UTF-8?B?SsO8cmdlbg==?= <j@example.org>");
    EXPECT_STREQ(m->to, "a@example.com");
    EXPECT_STREQ(zrp_oh_get(&m->oh, ZRP_KEY_MESSAGEID), "<1234@example.org>");
    // This mail has no X-Priority line, so the priority stays 0. The Outlook mail below has "1
    // (Highest)", of which only the leading number counts.
    EXPECT_EQ(m->priority, 0);
    ASSERT_NE(rfc822_findheader(m->headers, "MIME-Version"), nullptr);
    // The Subject is folded over two lines but counts as one field. With From, To, Message-ID,
    // MIME-Version and Content-Type that makes six; the header lines of the parts are not among
    // them.
    EXPECT_EQ(pbuf_size(m->headers), 6);
    Mail outlook = parse(kMails[3].mail, MIME_DEST_NONE);
    ASSERT_NE(outlook, nullptr);
    EXPECT_EQ(outlook->priority, 1);
    EXPECT_STREQ(outlook->from, "\"Doe, John\" <john@example.com>");
    // A part's own header lines stay with it.
    auto *root = static_cast<mimepart_t *>(pbuf_getat(m->parts, 0));
    // Index 0 is the multipart/alternative and index 1 the attachment after it.
    auto *pdf = static_cast<mimepart_t *>(pbuf_getat(root->parts, 1));
    ASSERT_NE(rfc822_findheader(pdf->headers, "Content-Disposition"), nullptr);
    // The value is kept whole with its parameters, and the semicolon inside the quotes does not
    // cut it short.
    EXPECT_STREQ(rfc822_findheader(pdf->headers, "Content-Disposition")->value, "attachment; filename=\"r;1.pdf\"");
}

// One text/plain part whose charset cannot be converted refuses the whole mail, even when it sits
// inside a multipart. This is the same charset for which mime_append_converted returns -1 in
// ConversionTable.
TEST(MimeParse, RefusedMails) {
    const struct {
        const char *what;
        std::string mail;
    } cases[] = {
        {"text in a charset outside the table", "Content-Type: text/plain; charset=koi8-r\r\n\r\n\xf0\xf2"},
        {"text in a charset outside the table, nested",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\nx\r\n"
         "--b--"},
    };
    for (const auto &c : cases) EXPECT_EQ(parse(c.mail, MIME_DEST_GSM), nullptr) << c.what;
    // Other types in any charset are no text and parse.
    EXPECT_NE(parse("Content-Type: text/html; charset=koi8-r\r\n\r\nx", MIME_DEST_GSM), nullptr);
}

// A mail message's body as a connector sends it: decoded, in the mail's
// own character set, with that set's code.
TEST(MimeMailBody, DecodedTextInTheMailsOwnCharset) {
    const struct {
        const char *what;
        std::string mail;
        // For a case with rc -1 the charset and body fields are placeholders; the loop compares
        // them only after a return of 0.
        int rc, charset;
        std::string body;
    } cases[] = {
        {"Latin-1", "Subject: a\nContent-Type: text/plain; charset=ISO-8859-1\n\ncaf\xe9", 0, 3, "caf\xe9"},
        {"UTF-8 in base64 becomes UCS-2",
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\nw6k=", 0, 4,
         "\x00\xe9"s},
        {"quoted-printable", "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: "
                             "quoted-printable\n\nGr=FC=DFe",
         0, 3, "Gr\xfc\xdf" "e"},
        {"no charset: the bytes as written", "Subject: b\n\nplain text", 0, 0, "plain text"},
        {"a multipart's text part only",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/html\n\n<p>x</p>\n--b\n"
         "Content-Type: text/plain; charset=iso-8859-1\n\nthe text\n--b--\n",
         0, 3, "the text"},
        {"a charset nothing converts", "Content-Type: text/plain; charset=koi8-r\n\nx", -1, 0, ""},
    };
    for (const auto &c : cases) {
        vbuf_t body;
        vbuf_init0(&body);
        // A value that no case expects, so a call that returns 0 without storing a charset code
        // fails the check below.
        int charset = -7;
        // The limit of 30000 lies far above each of these mails, so nothing is cut here; the cap
        // is tried separately after the loop.
        EXPECT_EQ(mime_mailbody(c.mail.data(), static_cast<int>(c.mail.size()), 30000, &body, &charset), c.rc)
            << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(charset, c.charset) << c.what;
            // The string is built with its length because UCS-2 text holds zero bytes. The base64
            // case runs w6k= to c3 a9 to 00 e9, and a string built from the pointer alone would
            // stop before the first byte.
            EXPECT_EQ(std::string(body.ptr, static_cast<size_t>(body.len)), c.body) << c.what;
        }
        vbuf_freeptr(&body);
    }
    // The limit caps the text.
    const std::string big = "Subject: c\n\n" + std::string(500, 'x');
    vbuf_t body;
    vbuf_init0(&body);
    int charset = 0;
    // Going over the limit is not an error: the call returns 0, and of the 500 letters exactly the
    // first 100 arrive.
    EXPECT_EQ(mime_mailbody(big.data(), static_cast<int>(big.size()), 100, &body, &charset), 0);
    EXPECT_EQ(body.len, 100);
    vbuf_freeptr(&body);
}

// Builds a mail of multiparts that each hold just the next one, with a text/plain leaf innermost.
// No boundary is ever closed, so the parser has to end all open levels at the end of the mail.
// nested(2) writes the header for b0, --b0, the header for b1, --b1 and then the leaf.
std::string nested(int levels) {
    std::string m;
    for (int i = 0; i < levels; i++)
        m += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
    return m + "Content-Type: text/plain\r\n\r\ndeep";
}

TEST(MimeParse, NestingIsBounded) {
    // MIME_MAXDEPTH counts multipart levels and not the leaf within them, so exactly that many
    // must still parse and one more must be refused.
    Mail ok = parse(nested(MIME_MAXDEPTH), MIME_DEST_NONE);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(esc(ok->body), "deep");
    const pbuf_t *level = ok->parts;
    int depth = 0;
    // Steps down while the level holds a single part that has a parts list of its own. The leaf
    // has none and ends the walk, so depth counts the multiparts passed and nothing else. A level
    // that was lost or doubled would change the count.
    while (pbuf_size(level) == 1 && static_cast<mimepart_t *>(pbuf_getat(level, 0))->parts != nullptr) {
        level = static_cast<mimepart_t *>(pbuf_getat(level, 0))->parts;
        depth++;
    }
    EXPECT_EQ(depth, MIME_MAXDEPTH);
    EXPECT_EQ(parse(nested(MIME_MAXDEPTH + 1), MIME_DEST_NONE), nullptr);
    // Ten thousand levels end in a refusal, not in an exhausted stack.
    EXPECT_EQ(parse(nested(10000), MIME_DEST_NONE), nullptr);
}

// The rules shown by the table: space between two encoded words is dropped, also across a fold,
// but kept next to plain text; a word with an unknown encoding letter gives nothing; an opening
// that is never closed swallows the rest, so "x =?utf-8?q?open" leaves "x "; a "?=" outside a word
// is ordinary text; and a word or charset name that is too long stays as written.
TEST(MimeParse, SubjectEncodedWords) {
    const std::string longword = "=?utf-8?q?" + std::string(5000, 'A') + "?=";
    const std::string longcharset = "=?" + std::string(2000, 'c') + "?q?x?=";
    // Twenty thousand openings that each close only at the very end: every
    // one is overlong and stays as written, in linear time.
    std::string openings;
    // Each opening is 7 characters, so the subject is 140000 characters long. Searching for the
    // close anew from each opening to the end would make the work grow with the square of the
    // length.
    for (int i = 0; i < 20000; i++) openings += "=?a?q?b";
    const struct {
        std::string subject;
        std::string want;  // escaped
    } cases[] = {
        {"=?utf-8?q?Hello_World?=", "Hello World"},
        {"=?utf-8?x?Hello?=", ""},
        {"a =?utf-8?b?w6k=?= b", "a \\xc3\\xa9 b"},
        {"=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
        {"=?utf-8?q?a?=\r\n =?utf-8?q?b?= c", "ab c"},
        {"x =?utf-8?q?open", "x "},
        {"=?utf-8", ""},
        {"plain text", "plain text"},
        {"a=b ?= =?", "a=b ?= "},
        {longword, longword},
        {longcharset, longcharset},
    };
    for (const auto &c : cases) {
        // The raw subject goes into the mail unescaped, so a case that holds "\r\n " tests a
        // genuinely folded header line.
        Mail m = parse("Subject: " + c.subject + "\r\n\r\n", MIME_DEST_NONE);
        ASSERT_NE(m, nullptr) << c.subject;
        // Only the start of the subject is printed on failure, since two of the cases are
        // thousands of characters long.
        EXPECT_EQ(esc(&m->subject), c.want) << c.subject.substr(0, 40);
    }
    // Only the last kilobyte can reach the closing "?=".
    Mail m = parse("Subject: " + openings + "?=\r\n\r\n", MIME_DEST_NONE);
    ASSERT_NE(m, nullptr);
    const std::string subject = esc(&m->subject);
    // Makes sure the result is long enough for the prefix comparison below. The subject has only
    // printable characters and no backslash, so esc() leaves its length alone and the compared
    // prefix is 140000 - 2048 = 137952 characters.
    ASSERT_GT(subject.size(), openings.size() - 2048);
    EXPECT_EQ(subject.substr(0, openings.size() - 2048), openings.substr(0, openings.size() - 2048));
}

// Follows option headers from the mail and from one of its parts into the single option list of
// the mail. Names outside the option table are skipped without refusing the mail.
TEST(MimeParse, OptionHeaders) {
    Mail m = parse(crlf("X-ZAV-Option-DESTADDR: 4911\n"
                        "X-ZAV-Option-SOURCEADDR: 4922\n"
                        "X-ZAV-Option-ORIGIN: o\n"
                        "X-ZAV-Option-ROUTE: r1\n"
                        "X-ZAV-Option-25: 3\n"
                        "X-ZAV-Option-ORIGSOURCEADDR: 4933\n"
                        "X-ZAV-Option-NOSUCHOPTION: x\n"
                        "X-ZAV-Option-SUBJECT: first\n"
                        "References: <a@b> <c@d>\n"
                        "Content-Type: multipart/mixed; boundary=b\n"
                        "\n"
                        "--b\n"
                        "X-ZAV-Option-SUBJECT: from a part  \n"
                        "\n"
                        "x\n"
                        "--b--\n"),
                   MIME_DEST_NONE);
    ASSERT_NE(m, nullptr);
    // These four stand in the mail's headers but must not reach the options; a mail cannot set its
    // addresses or its origin this way.
    EXPECT_EQ(zrp_oh_get(&m->oh, ZRP_KEY_DESTADDR), nullptr);
    EXPECT_EQ(zrp_oh_get(&m->oh, ZRP_KEY_SOURCEADDR), nullptr);
    EXPECT_EQ(zrp_oh_get(&m->oh, ZRP_KEY_ORIGIN), nullptr);
    EXPECT_EQ(zrp_oh_get(&m->oh, ZRP_KEY_ORIGSOURCEADDR), nullptr);
    EXPECT_STREQ(zrp_oh_get(&m->oh, ZRP_KEY_ROUTE), "r1");
    // The header named this option by its number, 25, instead of by name, and both ways lead to
    // the same key.
    EXPECT_EQ(zrp_oh_getint(&m->oh, ZRP_KEY_MSGTYPE, -1), 3);
    // The part's header is read after the mail's own, so "from a part" replaces "first" instead of
    // adding a second entry. The two spaces at the end of the line are trimmed.
    EXPECT_STREQ(zrp_oh_get(&m->oh, ZRP_KEY_SUBJECT), "from a part");
    // References is an ordinary mail header without the option prefix, and is still stored as an
    // option.
    EXPECT_STREQ(zrp_oh_get(&m->oh, ZRP_KEY_REFERENCES), "<a@b> <c@d>");
    // The exact count also catches entries the lookups above would not show, such as a second
    // SUBJECT or something kept for the unknown name.
    EXPECT_EQ(m->oh.noptions, 4);  // ROUTE, MSGTYPE, SUBJECT, REFERENCES
}

TEST(MimeParse, DecodedTextCapAndFlags) {
    // The last argument caps the decoded text at 4 bytes, and the mail is cut instead of refused.
    // The other tests leave it at the default 0 and get their text whole.
    Mail m = parse("Content-Type: text/plain; charset=iso-8859-1\r\n\r\nabcdefghij", MIME_DEST_GSM, 4);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(esc(m->body), "abcd");
    EXPECT_EQ(mime_charcode2flag(0), 128);
    EXPECT_EQ(mime_charcode2flag(3), 32);
    EXPECT_EQ(mime_charcode2flag(4), 64);
    EXPECT_EQ(mime_charcode2flag(1), 16);
    // Code 32 gives the same flag as code 1.
    EXPECT_EQ(mime_charcode2flag(32), 16);
    // Needed here because mime_parse2 is called directly and not through parse(), which does this
    // setup itself.
    zrp_init_options();
    const std::string mail = "Subject: s\r\nFrom: f\r\n\r\nbody";
    const struct {
        // How the expected flags add up: for message type 1 the subject setting contributes 1 and
        // the sender setting 8, so both give 9. For type 6 the two settings add nothing and the
        // headers-only flag stands in their place. The flag for charcode is then joined in, so
        // charcode 3 turns 9 into 9 | 32.
        int msgtype, subject, sender, charcode, flags;
    } cases[] = {
        {6, 1, 1, 0, MIME_FLAG_HEADERSONLY | 128},
        {1, 1, 1, 3, 9 | 32},
        {1, 0, 1, 4, 8 | 64},
        {1, 1, 0, 1, 1 | 16},
        {1, 0, 0, 0, 128},
    };
    for (const auto &c : cases) {
        Mail p(mime_parse2(mail.data(), static_cast<int>(mail.size()), 0, c.msgtype, c.subject, c.sender, "sep",
                           c.charcode));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->mimeflags, c.flags) << c.msgtype << c.subject << c.sender << c.charcode;
        // The separator passed to mime_parse2 has to be found again in the record.
        EXPECT_STREQ(p->boundary, "sep");
    }
}

// Each row converts one input with one destination. Latin-1 and ASCII text loses its CRs, while
// UCS-2 and 8bit input keeps its 0x0D bytes. A character the target lacks becomes a space, as the
// euro does in Latin-1. With MIME_DEST_NONE a known set mostly keeps its own code.
TEST(MimeParse, ConversionTable) {
    const struct {
        const char *charset;
        int dest;
        std::string in;
        // An unknown charset returns -1. A known one that has no conversion to the destination,
        // such as ucs2 to GSM, returns 0 but appends nothing and stores no code, so a caller
        // cannot tell from the return value alone that text was added.
        int ret;
        int code;  // -2: not stored
        std::string out;  // escaped
    } cases[] = {
        {"ISO-8859-1", MIME_DEST_GSM, "a\xe9\r\n", 0, 1, "a\\x05\\x0a"},
        {"windows-1252", MIME_DEST_LATIN1, "a\xe9\r\n", 0, 3, "a\\xe9\\x0a"},
        {"us-ascii", MIME_DEST_UCS2, "a", 0, 4, "\\x00a"},
        {"latin1", MIME_DEST_NONE, "a\r\n", 0, 3, "a\\x0a"},
        {"utf8", MIME_DEST_LATIN1, "\xc3\xa9\xe2\x82\xac", 0, 3, "\\xe9 "},
        {"ucs2", MIME_DEST_GSM, "\x00\x41"s, 0, -2, ""},
        {"ISO-10646-UCS-2", MIME_DEST_NONE, "\x01\x0d"s, 0, 4, "\\x01\\x0d"},
        {"8bit", MIME_DEST_NONE, "\x0d\x0a", 0, 2, "\\x0d\\x0a"},
        {"8bit", MIME_DEST_UCS2, "x", 0, -2, ""},
        {"gsm-7", MIME_DEST_LATIN1, "\x05", 0, 3, "\\xe9"},
        {"IA5", MIME_DEST_NONE, "\x05", 0, 1, "\\x05"},
        {"koi8-r", MIME_DEST_NONE, "x", -1, -2, ""},
    };
    for (const auto &c : cases) {
        // A zeroed record with only the destination flags set is enough for the converter. It
        // lives on the stack and must not be given to mimemail_free.
        mimemail_t mail{};
        mail.mimeflags = c.dest;
        vbuf_t out;
        vbuf_init0(&out);
        int code = -2;
        EXPECT_EQ(mime_append_converted(&out, &mail, c.in.data(), static_cast<int>(c.in.size()), c.charset, &code),
                  c.ret)
            << c.charset << " " << c.dest;
        EXPECT_EQ(code, c.code) << c.charset << " " << c.dest;
        EXPECT_EQ(esc(&out), c.out) << c.charset << " " << c.dest;
        vbuf_freeptr(&out);
    }
}

// ---- writing part trees ---------------------------------------------------------------

struct PartDeleter {
    // Freeing the root releases the whole tree, because multi() creates its child lists with this
    // same function as the one that frees their entries.
    void operator()(mimepart_t *p) const { mimemail_freepart(p); }
};
using Part = std::unique_ptr<mimepart_t, PartDeleter>;

// Returns a bare pointer that the caller must place in a multi(), which takes ownership, or in a
// Part. The id is left null, which lets the MM7 test see the encoder fill it in.
mimepart_t *leaf(const char *type, const std::string &body, const char *name = nullptr) {
    mimepart_t *p = mimepart_create(type, nullptr, name);
    p->body = vbuf_createbuf2(body.data(), static_cast<int>(body.size()));
    return p;
}

// The new part owns the given parts, so they must not be held by a Part as well, or they would be
// freed twice. A null type leaves the choice to the encoder, which writes multipart/mixed, or
// multipart/related when a start is set.
mimepart_t *multi(const char *type, std::initializer_list<mimepart_t *> subs) {
    mimepart_t *p = mimepart_create(type, nullptr, nullptr);
    p->parts = pbuf_create(16, 0, mimemail_freepart);
    for (mimepart_t *s : subs) pbuf_append(p->parts, s);
    return p;
}

struct Encoded {
    std::string headers, body;
};

// Encodes a tree and returns the root's header lines apart from the body, since the caller decides
// where the headers go. The connector may be null, which gives the plain mail form.
Encoded encode(mimepart_t *root, connectorchild_t *cc) {
    vbuf_t h, b, boundary;
    vbuf_init0(&h);
    vbuf_init0(&b);
    vbuf_init0(&boundary);
    // The encoder adds the nesting level to this base, so the outer delimiter is B.1 and one
    // multipart deeper uses B.2.
    vbuf_append(&boundary, "B");
    // The members are filled by position, so this line depends on the field order of mimeinfo_t.
    // The level starts at 0 and must be back at 0 after the call, which the check below proves for
    // each tree the tests write.
    mimeinfo_t info{0, &h, &b, &boundary, cc};
    mime_encodepart(root, &info);
    EXPECT_EQ(info.level, 0);
    // Copies with explicit lengths, because bodies can hold zero bytes, and does so before the
    // buffers are freed.
    Encoded out{std::string(h.ptr, h.len), std::string(b.ptr, b.len)};
    vbuf_freeptr(&h);
    vbuf_freeptr(&b);
    vbuf_freeptr(&boundary);
    return out;
}

// The least connector the encoder needs to choose its output form. The child points at the conn
// member of this same object, so a copy would still refer to the original; the tests keep each one
// as a local variable and pass the address of cc.
struct Connector {
    connector_t conn{};
    connectorchild_t cc{};
    Connector(int protocol, int subprotocol = 0, int charcode = 0) {
        conn.protocol = static_cast<protocol_t>(protocol);
        conn.subprotocol = subprotocol;
        conn.mms_charcode = charcode;
        cc.connector = &conn;
    }
};

// The root's Content-Type goes to the headers, while a nested multipart writes its own into the
// body. Text leaves are sent as quoted-printable and other types as base64, so GIF becomes R0lG.
// The CRLF before a delimiter belongs to the delimiter, which is why "hi" gains no line break.
TEST(MimeEncode, NestedDelimitersWithoutConnector) {
    Part root(multi(nullptr, {leaf("text/plain", "hi"),
                              multi("multipart/alternative", {leaf("text/plain", "a"), leaf("image/gif", "GIF")})}));
    const Encoded e = encode(root.get(), nullptr);
    EXPECT_EQ(e.headers, "Content-Type: multipart/mixed; boundary=\"B.1\"\r\n");
    EXPECT_EQ(e.body,
              "\r\n--B.1\r\n"
              "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nhi"
              "\r\n--B.1\r\n"
              "Content-Type: multipart/alternative; boundary=\"B.2\"\r\n"
              "\r\n--B.2\r\n"
              "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\na"
              "\r\n--B.2\r\n"
              "Content-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\n\r\nR0lG"
              "\r\n--B.2--\r\n"
              "\r\n--B.1--\r\n");
}

TEST(MimeEncode, OwnHeaderLinesCannotBreakTheBody) {
    Part root(multi(nullptr, {leaf("text/plain", "x")}));
    auto *p = static_cast<mimepart_t *>(pbuf_getat(root->parts, 0));
    // Lines the encoder writes itself are not copied; a fold stays; a bare
    // line break or a name that is no field name drops the line.
    rfc822_addfield(&p->headers, "Content-Type", "text/html");
    rfc822_addfield(&p->headers, "X-Folded", "a\r\n b");
    // If copied, this value would put a delimiter line into the part's headers and start another
    // part in the middle of them.
    rfc822_addfield(&p->headers, "X-Bad", "a\r\n--B.1\r\nContent-Type: text/html");
    rfc822_addfield(&p->headers, "--B.1\r\n bad", "v");
    rfc822_addfield(&p->headers, "X Space", "v");
    // The one line that survives comes before those the encoder writes, and Content-Type appears
    // once, with the part's real type instead of the text/html added above.
    EXPECT_EQ(encode(root.get(), nullptr).body,
              "\r\n--B.1\r\nX-Folded: a\r\n b\r\nContent-Type: text/plain\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n\r\nx\r\n--B.1--\r\n");
}

TEST(MimeEncode, ConnectorKindsShapeTheLeaves) {
    // This kind sends leaves unencoded: the image as binary with its name in both Content-Type and
    // Content-Disposition, and the text with a bare inline disposition and no transfer encoding
    // line.
    Connector cmgpap(PROTOCOL_CMGPAP);
    Part a(multi(nullptr, {leaf("image/png", "P", "a.png"), leaf("text/plain", "t")}));
    EXPECT_EQ(encode(a.get(), &cmgpap.cc).body,
              "\r\n--B.1\r\nContent-Type: image/png; name=\"a.png\"\r\n"
              "Content-Disposition: inline; filename=\"a.png\"\r\nContent-Transfer-Encoding: binary\r\n\r\nP"
              "\r\n--B.1\r\nContent-Type: text/plain\r\nContent-Disposition: inline\r\n\r\nt"
              "\r\n--B.1--\r\n");

    // Here a leaf carries just its Content-Type, and the body bytes follow as they are.
    Connector ppg(PROTOCOL_PAP, 5);
    Part b(multi("multipart/related", {leaf("application/vnd.wap.sic", "\x02\x05")}));
    EXPECT_EQ(encode(b.get(), &ppg.cc).body,
              "\r\n--B.1\r\nContent-Type: application/vnd.wap.sic\r\n\r\n\x02\x05\r\n--B.1--\r\n");

    Connector mm7(PROTOCOL_MM7, 0, 32);
    Part c(multi(nullptr, {leaf("text/plain", "caf\xe9", "t.txt"), leaf("text/xml", "<x/>"),
                           multi("multipart/alternative", {leaf("image/gif", "GIF")})}));
    // The Latin-1 byte e9 is first converted to UTF-8 as c3 a9 and then written as =C3=A9. The
    // named leaf takes its Content-Id from its name. The checks search for pieces instead of
    // comparing the whole body, because the ids of nameless leaves are made up during encoding.
    const Encoded e = encode(c.get(), &mm7.cc);
    EXPECT_NE(e.body.find("Content-Type: text/plain; charset=UTF-8; name=\"t.txt\"\r\nContent-Location: t.txt\r\n"
                          "Content-Transfer-Encoding: quoted-printable\r\nContent-Id: <t.txt>\r\n\r\ncaf=C3=A9\r\n"),
              std::string::npos)
        << e.body;
    EXPECT_NE(e.body.find("Content-Type: text/xml; charset=UTF-8\r\nContent-Transfer-Encoding: binary\r\n"
                          "Content-Id: <part"),
              std::string::npos)
        << e.body;
    EXPECT_NE(e.body.find("Content-Type: multipart/alternative; boundary=\"B.2\"\r\n"
                          "Content-Transfer-Encoding: binary\r\n\r\n--B.2\r\n"),
              std::string::npos)
        << e.body;
    // Nameless MM7 leaves get ids of their own.
    auto *xml = static_cast<mimepart_t *>(pbuf_getat(c->parts, 1));
    auto *gif = static_cast<mimepart_t *>(pbuf_getat(static_cast<mimepart_t *>(pbuf_getat(c->parts, 2))->parts, 0));
    // Encoding changes the tree it is given: these ids were null when the leaves were built. They
    // must also differ from each other, so that a reference by id finds one part.
    ASSERT_NE(xml->id, nullptr);
    ASSERT_NE(gif->id, nullptr);
    EXPECT_STRNE(xml->id, gif->id);

    Connector mm7latin(PROTOCOL_MM7, 0, 3);
    Part d(multi(nullptr, {leaf("text/plain", "x")}));
    EXPECT_NE(encode(d.get(), &mm7latin.cc).body.find("Content-Transfer-Encoding: 7bit\r\n"), std::string::npos);
}

TEST(MimeFind, SmilNamedPartsAndLeafCount) {
    // Builds a leaf with an id, a name and an empty body, as the searches below go by type, id and
    // name and not by content.
    auto named = [](const char *type, const char *id, const char *name) {
        mimepart_t *p = mimepart_create(type, id, name);
        p->body = vbuf_create(32, 0);
        return p;
    };
    // The SMIL part by type ends the walk; a ".smil" name is only a
    // candidate, and a candidate from a nested multipart is replaced by a
    // later one.
    Part typed(multi("multipart/related", {named("image/gif", "<i>", "a.gif"), named("text/plain", nullptr, "x.SMIL"),
                                           named("application/SMIL", "<s>", nullptr)}));
    // The second part is already a candidate by its name, yet the third wins by type. Both tests
    // ignore case, as x.SMIL and application/SMIL are written here.
    EXPECT_EQ(mime_findsmil(typed->parts), pbuf_getat(typed->parts, 2));
    Part byname(multi("multipart/related",
                      {multi("multipart/alternative", {named("text/plain", nullptr, "in.smil")}),
                       named("text/plain", nullptr, "b.txt"), named("application/octet-stream", nullptr, "p.smil")}));
    mimepart_t *found = mime_findsmil(byname->parts);
    ASSERT_NE(found, nullptr);
    // The walk goes into the nested alternative, and its in.smil is returned although p.smil
    // follows at the outer level. The part found by name also has its type rewritten from
    // text/plain to application/smil, so this search can change the tree.
    EXPECT_STREQ(found->name, "in.smil");
    EXPECT_STREQ(found->content_type, "application/smil");
    Part none(multi("multipart/mixed", {named("text/plain", nullptr, "smil.txt")}));
    // The name must end in ".smil"; "smil.txt" merely contains the word.
    EXPECT_EQ(mime_findsmil(none->parts), nullptr);

    // Within this test the variable hides the function tree().
    Part tree(multi("multipart/related",
                    {named("text/plain", "<t1>", "first.txt"),
                     multi("multipart/alternative", {named("text/plain", nullptr, nullptr), named("text/html", "h", nullptr)}),
                     multi("multipart/mixed", {named("image/png", "<img>", "pic.png"), named("audio/amr", nullptr, "s.amr")})}));
    // Found parts are told by name, else by id.
    const struct {
        // The wanted string is matched against names and ids without regard to case, and an id
        // matches when the wanted string begins with it. So "T1@host" finds the id <t1>: without
        // brackets it is t1, which begins the wanted string.
        const char *want;
        const char *found;  // null: none
    } lookups[] = {
        {"<t1>", "first.txt"},  // the id as written is a prefix
        {"t1", "first.txt"},    // the id without its brackets
        {"T1@host", "first.txt"},
        {"FIRST.TXT", "first.txt"},
        {"img", "pic.png"},
        {"s.amr", "s.amr"},
        {"h1", "h"},  // an id of one character is compared as written
        {"nothing", nullptr},
    };
    for (const auto &l : lookups) {
        mimepart_t *p = mime_findpart(tree->parts, l.want);
        if (l.found == nullptr) {
            EXPECT_EQ(p, nullptr) << l.want;
            continue;
        }
        ASSERT_NE(p, nullptr) << l.want;
        // The text/html part has an id but no name, so the id "h" identifies it.
        EXPECT_STREQ(p->name != nullptr ? p->name : p->id, l.found) << l.want;
    }
    // first.txt, the alternative as one, and the two leaves of the mixed.
    EXPECT_EQ(mime_countnamedleafs(tree->parts), 4);
    Part empty(multi("multipart/alternative", {}));
    // This list only borrows the part, which the Part above still owns. With a freeing list the
    // part would be released twice.
    pbuf_t *list = pbuf_create(4, 0, PBUF_FREE_NONE);
    pbuf_append(list, empty.get());
    EXPECT_EQ(mime_countnamedleafs(list), 0);
    pbuf_free(list);
}

// ---- round trips with Python's email package ----------------------------------------

std::string run(const std::string &cmd, int *status) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // The output has been read to its end before this, so the child cannot be stuck on a full pipe
    // while pclose waits for it. The status becomes the exit code, or -1 when the child did not
    // exit normally.
    const int rc = pclose(f);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Python's view of a mail in the describe() format (bodies transfer-decoded).
const char *kPyDescribe = R"(
import sys
from email import message_from_bytes, policy

def esc(b):
    out = []
    for c in b:
        if c == 0x5c: out.append('\\\\')
        elif 0x20 <= c < 0x7f: out.append(chr(c))
        else: out.append('\\x%02x' % c)
    return ''.join(out)

def walk(m, depth):
    line = '  ' * depth + m.get_content_type()
    name = m.get_param('name') or m.get_filename()
    if name: line += ' name=' + name
    if m.is_multipart():
        print(line)
        for p in m.get_payload(): walk(p, depth + 1)
    else:
        print(line + ' [' + esc(m.get_payload(decode=True) or b'') + ']')

walk(message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.compat32), 0)
)";

TEST(MimeRoundTrip, WhatWeWritePythonReads) {
    // All 256 byte values, so the image leaf shows that no byte is lost or altered on the way
    // through base64.
    std::string all;
    for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
    const std::string longline(200, 'x');
    // The leaves are chosen to strain the encoding: a line too long for quoted-printable without
    // soft breaks, literal = signs, bytes outside ASCII, and a d.bin whose content is itself the
    // outer delimiter line. That last one must come back as data and not split the mail.
    Part root(multi(nullptr,
                    {leaf("text/plain", "Gr\xfc\xdf" "e = 100% " + longline + " end.", "t.txt"),
                     multi("multipart/alternative", {leaf("text/plain", "plain"), leaf("text/html", "<b>=</b>")}),
                     leaf("image/png", all, "all.png"), leaf("application/xml", "<a>\xe9</a>"),
                     leaf("application/octet-stream", "\r\n--B.1\r\n", "d.bin")}));
    // Related parts name their start.
    root->related_start = xstrdup("<t.txt>");
    // With no type of its own and a start set, the root is written as multipart/related, the first
    // line of the expected tree below. The pointer is cleared after freeing so that the tree's own
    // release does not free it again.
    oqa_free(root->content_type);
    root->content_type = nullptr;
    const Encoded e = encode(root.get(), nullptr);
    zavtest::TmpDir dir;
    // The encoder's header lines end in CRLF, so the single CRLF added here makes the empty line
    // between headers and body.
    const std::string mailfile = dir.write("mail", "Subject: t\r\n" + e.headers + "\r\n" + e.body);
    const std::string script = dir.write("describe.py", kPyDescribe);
    int status = 0;
    // Standard error is joined to the output, so a Python traceback shows up in the message of the
    // failed assertion.
    const std::string python = run("python3 " + script + " " + mailfile + " 2>&1", &status);
    ASSERT_EQ(status, 0) << python;
    // The root's line is written by hand because its content_type is null in our tree; describe()
    // then starts with its children at depth 1.
    std::string ours = "multipart/related\n";
    describe(root->parts, 1, &ours);
    EXPECT_EQ(python, ours);

    // And our own parser reads it back to the same tree.
    Mail back = parse(zavtest::TmpDir::read(mailfile), MIME_DEST_NONE);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(tree(back.get()), ours);
}

// Python writes a mail as a mail program would (folded UTF-8 subject,
// alternative text and HTML, attachments); we read the same tree and texts
// that Python reads back from those bytes.
const char *kPyWrite = R"(
import sys
from email import message_from_bytes, policy
from email.message import EmailMessage
exec(open(sys.argv[2]).read().split('walk(message_from_bytes')[0])

msg = EmailMessage()
msg['From'] = 'J\u00fcrgen <j@example.org>'
msg['To'] = 'a@example.com'
msg['Subject'] = 'Gr\u00fc\u00dfe aus K\u00f6ln, ein ziemlich langer Betreff, der gefaltet werden muss: \u20ac 5'
msg.set_content('Gr\u00fc\u00dfe\n\u20ac 5\n', charset='utf-8', cte='base64')
msg.add_alternative('<p>Gr\u00fc\u00dfe</p>\n', subtype='html', cte='quoted-printable')
msg.add_attachment(bytes(range(256)), maintype='application', subtype='octet-stream', filename='all.bin')
msg.add_attachment('caf\u00e9', subtype='plain', charset='iso-8859-1', filename='l.txt', cte='base64')
raw = msg.as_bytes(policy=policy.SMTP)
open(sys.argv[1], 'wb').write(raw)
back = message_from_bytes(raw, policy=policy.default)
print('SUBJECT ' + esc(str(back['Subject']).encode('utf-8')))
walk(message_from_bytes(raw, policy=policy.compat32), 0)
)";

TEST(MimeRoundTrip, WhatPythonWritesWeRead) {
    zavtest::TmpDir dir;
    // write.py takes esc and walk from this script by running its text up to the final call, which
    // it finds by the words "walk(message_from_bytes". That call must stay last and keep its
    // spelling, or the split would cut elsewhere or run it with the wrong argument.
    const std::string describe_py = dir.write("describe.py", kPyDescribe);
    const std::string script = dir.write("write.py", kPyWrite);
    // Only a path at this point; write.py creates the file.
    const std::string mailfile = dir.file("mail");
    int status = 0;
    const std::string python = run("python3 " + script + " " + mailfile + " " + describe_py + " 2>&1", &status);
    ASSERT_EQ(status, 0) << python;
    Mail m = parse(zavtest::TmpDir::read(mailfile), MIME_DEST_NONE);
    ASSERT_NE(m, nullptr);
    // The script prints a SUBJECT line and then its tree, so one comparison covers both. Python
    // encodes its decoded subject as UTF-8, which equals our bytes because the subject's words
    // were written in UTF-8 too.
    EXPECT_EQ(python, "SUBJECT " + esc(&m->subject) + "\n" + tree(m.get()));
    // The equality above would also hold if both sides lacked the attachment, so its presence is
    // checked by name.
    EXPECT_NE(tree(m.get()).find("application/octet-stream name=all.bin"), std::string::npos) << python;
    // The decoded text holds both text/plain leaves and the binary leaf.
    EXPECT_NE(esc(m->body).find("caf\\xe9"), std::string::npos) << esc(m->body);
}

}  // namespace
