// Mail messages and texts with a web address on their way to an SMS
// centre, through the real zavd with zavsink as the centre behind an
// outgoing SMPP connector:
//
// - a mail message (ZRP with MSGTYPE 6 and a HEADER, or a mail that an
//   incoming SMTP connector with DEFAULT_MSGTYPE EMAIL takes from swaks)
//   reaches the centre as the mail's body text, read in the mail's own
//   character set and transfer encoding; a mail that cannot be parsed is
//   refused with 11 and never reaches the centre;
// - a text holding a web address, submitted on a connector with
//   AUTOWAPPUSH_IN, reaches the centre as a WAP push: a user data header
//   with the WAP push ports, a WSP push header of content type 0x2E and a
//   Service Indication that Debian's wbxml2xml reads back to the address
//   and the text around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "model/zrpframe.h"
#include "model/zrpoption.h"
#include "support/peerkit.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"

namespace {

using zavtest::SinkMessage;
using zavtest::TmpDir;

// zavd with ZRP in (plain and with AUTOWAPPUSH_IN), SMTP in taking mails as
// mail messages, and everything routed to zavsink over SMPP.
struct Gateway {
    Gateway()
        : zrp_port(zavtest::free_tcp_port()), wap_port(zavtest::free_tcp_port()), smtp_port(zavtest::free_tcp_port()),
          sink_port(zavtest::free_tcp_port()), zavd(dir.path()),
          sink(sink_port, {"--record", dir.file("sink.record")}) {
        zavd.write_file("users.txt", "alice secret1\n");
        zavd.write_file("routing.txt", "zrpin out\nwapin out\nsmtpin out\n");
        auto zrp = [&](const char *name, int port, const std::string &extra) {
            return std::string("CONNECTOR ") + name + " <\nPROTOCOL=ZRP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                   std::to_string(port) + "\nUSERS=" + dir.file("users.txt") + "\n" + extra + ">\n";
        };
        zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\n" + zrp("zrpin", zrp_port, "") +
                          zrp("wapin", wap_port, "AUTOWAPPUSH_IN=1\n") +
                          "CONNECTOR smtpin <\nPROTOCOL=SMTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                          std::to_string(smtp_port) + "\nDEFAULT_MSGTYPE=EMAIL\n>\n" +
                          "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          std::to_string(sink_port) + "\nUSERNAME=zav\nPASSWORD=zavpw\n>\n");
    }
    bool start() { return sink.start() && zavd.start(); }
    // Submits on the ZRP connector at port as alice: the message id, "" when
    // refused.
    std::string submit(int port, const zavtest::ZrpOptions &options) {
        zavtest::ZrpClient zrp;
        if (!zrp.connect(port) || zrp.logon("alice", "secret1") != 0) return "";
        zavtest::ZrpFrame r = zrp.request(ZRP_OP_SENDMESSAGE, options);
        return r.rc() == 0 ? r.get(ZRP_KEY_ID) : "";
    }
    // The message the centre took for dest (waits for it).
    bool taken(const std::string &dest, SinkMessage *out) {
        return zavtest::wait_for(
            [&] {
                for (const SinkMessage &m : zavtest::sink_messages(dir.file("sink.record")))
                    if (m.destination == dest) {
                        *out = m;
                        return true;
                    }
                return false;
            },
            std::chrono::seconds(60));
    }
    TmpDir dir;
    int zrp_port, wap_port, smtp_port, sink_port;
    zavtest::ZavdProcess zavd;
    zavtest::SinkProcess sink;
};

// Big-endian UTF-16 of a UTF-8 text.
std::string utf16be(const std::string &utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        unsigned cp = n == 1 ? c : c & (0x3Fu >> (n - 1));
        for (size_t k = 1; k < n; k++) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        i += n;
        auto unit = [&](unsigned u) {
            out += static_cast<char>(u >> 8);
            out += static_cast<char>(u & 0xFF);
        };
        if (cp >= 0x10000) {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

std::string base64(const std::string &s) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < s.size(); i += 3) {
        const size_t n = std::min<size_t>(3, s.size() - i);
        unsigned v = 0;
        for (size_t k = 0; k < 3; k++) v = (v << 8) | (k < n ? static_cast<unsigned char>(s[i + k]) : 0);
        for (size_t k = 0; k < 4; k++) out += k <= n ? t[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

TEST(MailWapRoad, MailMessagesReachTheCentreAsTheirBodyInTheMailsCharacterSet) {
    Gateway gw;
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log() << gw.sink.output();
    struct Case {
        const char *dest;
        std::string header, text;
        bool ucs2;         // taken as UCS-2, else in the GSM alphabet
        std::string want;  // what the centre took, in that alphabet
    };
    const std::vector<Case> cases = {
        // A Latin-1 mail: its body leaves in the GSM alphabet (é is 0x05).
        {"4917100001", "Subject: hi", "Content-Type: text/plain; charset=ISO-8859-1\n\nBody of the mail: caf\xe9", 0,
         "Body of the mail: caf\x05"},
        // A UTF-8 mail in base64 with a character outside the GSM alphabet.
        {"4917100002", "Subject: utf",
         "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: base64\n\n" +
             base64("Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80"),
         true, utf16be("Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80")},
        // Quoted-printable, the whole mail in the text (no HEADER).
        {"4917100003", "",
         "Subject: qp\nContent-Type: text/plain; charset=ISO-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
         "Gr=FC=DFe",
         false, "Gr~\x1e" "e"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.dest);
        zavtest::ZrpOptions o = {{ZRP_KEY_DESTADDR, k.dest}, {ZRP_KEY_MSGTYPE, "6"}, {ZRP_KEY_MESSAGE, k.text}};
        if (!k.header.empty()) o.push_back({ZRP_KEY_HEADER, k.header});
        ASSERT_NE(gw.submit(gw.zrp_port, o), "");
        SinkMessage m;
        ASSERT_TRUE(gw.taken(k.dest, &m)) << zavtest::all_logs(gw.zavd);
        EXPECT_EQ(m.coding == 8, k.ucs2) << m.coding;
        EXPECT_EQ(zavtest::hex(m.text), zavtest::hex(k.want));
    }

    // A mail into the SMTP connector: the headers swaks writes stay out of
    // the text.
    const std::string out = zavtest::program_output(
        {"swaks", "--server", "127.0.0.1:" + std::to_string(gw.smtp_port), "--timeout", "30", "--helo", "swaks.example",
         "--from", "m@b.example", "--to", "4917100004", "--header", "Subject: by mail", "--add-header",
         "Content-Type: text/plain; charset=ISO-8859-1", "--body", "Caf\xe9 by SMTP"});
    EXPECT_TRUE(has(out, "250 Message accepted")) << out;
    SinkMessage m;
    ASSERT_TRUE(gw.taken("4917100004", &m)) << zavtest::all_logs(gw.zavd);
    EXPECT_NE(m.coding, 8);
    // The body as swaks wrote it, its final line ends included.
    const std::string body = "Caf\x05 by SMTP";
    EXPECT_EQ(m.text.substr(0, body.size()), body);
    EXPECT_EQ(m.text.find_first_not_of('\n', body.size()), std::string::npos) << zavtest::hex(m.text);

    // A mail in a character set nothing converts is refused with 11 on its
    // way out and never reaches the centre.
    ASSERT_NE(gw.submit(gw.zrp_port, {{ZRP_KEY_DESTADDR, "4917100005"},
                                      {ZRP_KEY_MSGTYPE, "6"},
                                      {ZRP_KEY_HEADER, "Subject: broken"},
                                      {ZRP_KEY_MESSAGE, "Content-Type: text/plain; charset=x-unknown\n\nnever"}}),
              "");
    EXPECT_TRUE(zavtest::wait_for([&] { return has(gw.zavd.log("connector.out"), "REJECT ERR (info=\"11\")"); },
                                  std::chrono::seconds(60)))
        << zavtest::all_logs(gw.zavd);
    ASSERT_NE(gw.submit(gw.zrp_port, {{ZRP_KEY_DESTADDR, "4917100006"}, {ZRP_KEY_MESSAGE, "after the broken one"}}),
              "");
    ASSERT_TRUE(gw.taken("4917100006", &m));
    for (const SinkMessage &s : zavtest::sink_messages(gw.dir.file("sink.record")))
        EXPECT_NE(s.destination, "4917100005");
    EXPECT_EQ(gw.zavd.stop(), 0);
}

TEST(MailWapRoad, TextsWithAWebAddressReachTheCentreAsServiceIndications) {
    Gateway gw;
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log() << gw.sink.output();
    struct Case {
        const char *dest;
        zavtest::ZrpOptions text;   // MESSAGE and CHARCODE
        std::string href, indication;  // what the decoded document holds
    };
    const std::string utf8 = "Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80";
    const std::vector<Case> cases = {
        {"4917200001", {{ZRP_KEY_MESSAGE, "Read this http://example.com/news today"}}, "http://example.com/news",
         ">Read this today</indication>"},
        {"4917200002", {{ZRP_KEY_MESSAGE, "https://www.example.org/a?b=c"}}, "https://www.example.org/a?b=c",
         ">https://www.example.org/a?b=c</indication>"},
        // UCS-2 text: the description travels as UTF-8.
        {"4917200003",
         {{ZRP_KEY_MESSAGE, utf16be(utf8 + " http://example.com/u")}, {ZRP_KEY_CHARCODE, "4"}},
         "http://example.com/u", ">" + utf8 + "</indication>"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.dest);
        zavtest::ZrpOptions o = k.text;
        o.push_back({ZRP_KEY_DESTADDR, k.dest});
        ASSERT_NE(gw.submit(gw.wap_port, o), "");
        SinkMessage m;
        ASSERT_TRUE(gw.taken(k.dest, &m)) << zavtest::all_logs(gw.zavd);
        ASSERT_EQ(m.esm_class & 0x40, 0x40) << m.esm_class;
        ASSERT_GT(m.text.size(), 1u);
        const size_t udhl = static_cast<unsigned char>(m.text[0]);
        ASSERT_GT(m.text.size(), udhl + 1);
        // Application ports, 16 bits: to 2948 (WAP push) from 9200.
        EXPECT_TRUE(has(m.text.substr(1, udhl), std::string("\x05\x04\x0b\x84\x23\xf0", 6)))
            << zavtest::hex(m.text);
        zavtest::WspPush push;
        ASSERT_TRUE(zavtest::read_push(m.text.substr(udhl + 1), &push)) << zavtest::hex(m.text);
        EXPECT_EQ(push.media, 0x2E);
        std::string document = push.document;
        ASSERT_GT(document.size(), 3u);
        if (document[2] == 0x04) {
            // Debian's wbxml2xml has no ISO-8859-1 converter; a document
            // whose texts are ASCII reads the same as UTF-8.
            for (char c : k.href + k.indication) ASSERT_EQ(c & 0x80, 0);
            document[2] = 0x6A;
        }
        const std::string xml = zavtest::wbxml2xml(gw.dir, document);
        EXPECT_TRUE(has(xml, "href=\"" + k.href + "\"")) << xml;
        EXPECT_TRUE(has(xml, k.indication)) << xml;
    }
    // A text without an address stays a text.
    ASSERT_NE(gw.submit(gw.wap_port, {{ZRP_KEY_DESTADDR, "4917200004"}, {ZRP_KEY_MESSAGE, "no address here"}}), "");
    SinkMessage m;
    ASSERT_TRUE(gw.taken("4917200004", &m));
    EXPECT_EQ(m.text, "no address here");
    EXPECT_EQ(m.esm_class & 0x40, 0);
    EXPECT_EQ(gw.zavd.stop(), 0);
}

}  // namespace
