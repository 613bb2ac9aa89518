// Mail messages and texts with a web address on their way to an SMS
// centre, through the real zavd with zavsink as the centre behind an
// outgoing SMPP connector:
//
// - a mail message (ZRP with MSGTYPE 6 and a HEADER, from zavsend or the
//   tests' own client, or a mail that an incoming SMTP connector with
//   DEFAULT_MSGTYPE EMAIL takes from swaks or smtplib) reaches the centre
//   as the mail's body text, read in the mail's own character set and
//   transfer encoding and converted once, to GSM where it fits and UCS-2
//   otherwise, its addresses without their mail domains; a mail that
//   cannot be parsed is refused with 11 and never reaches the centre; the
//   same mail relayed to an outgoing SMTP connector (zavsink as the mail
//   server) leaves unchanged;
// - a text holding a web address, submitted on a connector with
//   AUTOWAPPUSH_IN (ZRP, HTTP /bin/send with and without CHARCODE, SMPP in
//   the GSM alphabet and in UCS-2, a mail), reaches the centre as a WAP
//   push: a user data header with the WAP push ports, a WSP push header of
//   content type 0x2E and a Service Indication that Debian's wbxml2xml
//   reads back to the address and the text around it, its strings in the
//   character set the document names;
// - a mail whose text opens with an empty line has an empty header: the
//   rest is its body.
//
// One table of texts goes along every road: every character of the GSM
// alphabet's default table that the road can carry, the extension table,
// a 400-character text, a text in GSM outside ISO-8859-1 and one with a
// character outside the basic plane.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "model/zrpframe.h"
#include "model/zrpoption.h"
#include "support/clientrun.h"
#include "support/peerkit.h"
#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"

namespace {

using zavtest::SinkMessage;
using zavtest::TmpDir;

// smtplib delivering mails as they are given: each line of the file
// argument is a sender, a recipient and the mail's bytes in hex, sent on
// one connection; one line per mail, "accepted" or the refusal's code.
const char kMailer[] = R"PY(
import smtplib, sys
port, lines = int(sys.argv[1]), open(sys.argv[2]).read().split('\n')
with smtplib.SMTP('127.0.0.1', port, timeout=60) as s:
    for line in lines:
        if not line:
            continue
        sender, rcpt, data = line.split(' ')
        try:
            s.sendmail(sender, [rcpt], bytes.fromhex(data))
            print('accepted')
        except smtplib.SMTPResponseException as e:
            print('refused', e.smtp_code)
)PY";

// zavd with ZRP in (plain and with AUTOWAPPUSH_IN), SMTP in taking mails
// as mail messages (plain, with AUTOWAPPUSH_IN, and relayed to an
// outgoing SMTP connector) and as text messages, HTTP and SMPP in with
// AUTOWAPPUSH_IN; everything but the relayed mails routed to zavsink over
// SMPP, those to a second zavsink playing the mail server.
struct Gateway {
    Gateway()
        : zrp_port(zavtest::free_tcp_port()), wap_port(zavtest::free_tcp_port()), smtp_port(zavtest::free_tcp_port()),
          smtpsms_port(zavtest::free_tcp_port()), smtpwap_port(zavtest::free_tcp_port()),
          relay_port(zavtest::free_tcp_port()), http_port(zavtest::free_tcp_port()),
          smpp_port(zavtest::free_tcp_port()), sink_port(zavtest::free_tcp_port()),
          mailsink_port(zavtest::free_tcp_port()), zavd(dir.path()),
          sink(sink_port, {"--record", dir.file("sink.record")}),
          mailsink(mailsink_port, {"--protocol", "smtp", "--record", dir.file("mail.record")}) {
        zavd.write_file("users.txt", "alice secret1\n");
        zavd.write_file("routing.txt", "zrpin out\nwapin out\nsmtpin out\nsmtpsms out\nsmtpwap out\nrelayin mailout\n"
                                       "httpwap out\nsmppwap out\n");
        auto in = [&](const char *name, const char *protocol, int port, const std::string &extra) {
            return std::string("CONNECTOR ") + name + " <\nPROTOCOL=" + protocol +
                   "\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" + std::to_string(port) + "\n" + extra + ">\n";
        };
        const std::string users = "USERS=" + dir.file("users.txt") + "\n";
        const std::string mail = "DEFAULT_MSGTYPE=EMAIL\nDOMAIN=gw.example\n";
        zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\nPDULOG=1\n" + in("zrpin", "ZRP", zrp_port, users) +
                          in("wapin", "ZRP", wap_port, users + "AUTOWAPPUSH_IN=1\n") +
                          in("smtpin", "SMTP", smtp_port, mail) + in("smtpsms", "SMTP", smtpsms_port, "") +
                          in("smtpwap", "SMTP", smtpwap_port, mail + "AUTOWAPPUSH_IN=1\n") +
                          in("relayin", "SMTP", relay_port, mail) +
                          in("httpwap", "HTTP", http_port, users + "AUTOWAPPUSH_IN=1\n") +
                          in("smppwap", "SMPP", smpp_port, users + "AUTOWAPPUSH_IN=1\n") +
                          "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          std::to_string(sink_port) +
                          "\nUSERNAME=zav\nPASSWORD=zavpw\nWINDOWSIZE=10\nLONGMESSAGE=8\n>\n" +
                          "CONNECTOR mailout <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          std::to_string(mailsink_port) + "\nDOMAIN=sms.example\n>\n");
        std::ofstream(dir.file("mailer.py")) << kMailer;
        const std::string send = dir.path() + "/send";
        std::filesystem::create_directories(send);
        std::ofstream(send + "/client.cfg") << "HOST=127.0.0.1\nUSERNAME=alice\nPASSWORD=secret1\n";
        std::filesystem::permissions(send + "/client.cfg", std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);
    }
    bool start() { return sink.start() && mailsink.start() && zavd.start(); }
    // Submits on the ZRP connector at port as alice: the message id, "" when
    // refused.
    std::string submit(int port, const zavtest::ZrpOptions &options) {
        zavtest::ZrpClient zrp;
        if (!zrp.connect(port) || zrp.logon("alice", "secret1") != 0) return "";
        zavtest::ZrpFrame r = zrp.request(ZRP_OP_SENDMESSAGE, options);
        return r.rc() == 0 ? r.get(ZRP_KEY_ID) : "";
    }
    // zavsend's run over ZRP to the plain ZRP connector with these
    // arguments: its output, and its exit status in *status.
    std::string zavsend(const std::vector<std::string> &args, int *status) {
        std::vector<std::string> all = {"--port", std::to_string(zrp_port)};
        all.insert(all.end(), args.begin(), args.end());
        const zavtest::ClientRun r = zavtest::run_client("zavsend", dir.path() + "/send", all);
        *status = r.status;
        return r.out + r.err;
    }
    // Mails (sender, recipient, bytes) delivered by smtplib on one
    // connection to port: one "accepted" or refusal line each.
    std::string mail(int port, const std::vector<std::vector<std::string>> &mails) {
        static int serial = 0;
        const std::string file = dir.file("mails" + std::to_string(++serial) + ".txt");
        std::ofstream out(file);
        for (const auto &m : mails) out << m[0] << ' ' << m[1] << ' ' << zavtest::hex(m[2]) << '\n';
        out.close();
        return zavtest::program_output({"python3", dir.file("mailer.py"), std::to_string(port), file});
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
    int zrp_port, wap_port, smtp_port, smtpsms_port, smtpwap_port, relay_port, http_port, smpp_port, sink_port,
        mailsink_port;
    zavtest::ZavdProcess zavd;
    zavtest::SinkProcess sink, mailsink;
};

// ---- characters -----------------------------------------------------------------------------

// The characters of a UTF-8 text, one sequence each.
std::vector<std::string> characters(const std::string &utf8) {
    std::vector<std::string> out;
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        out.push_back(utf8.substr(i, n));
        i += n;
    }
    return out;
}

unsigned code_point(const std::string &ch) {
    const auto c = static_cast<unsigned char>(ch[0]);
    if (ch.size() == 1) return c;
    unsigned cp = c & (0x3Fu >> (ch.size() - 1));
    for (size_t k = 1; k < ch.size(); k++) cp = (cp << 6) | (static_cast<unsigned char>(ch[k]) & 0x3Fu);
    return cp;
}

std::string utf8_of(unsigned cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// The GSM 03.38 default alphabet by code (27 is the escape) and its
// extension table (the code after an escape).
const char *const kGsm[128] = {
    "@", "£", "$", "¥", "è", "é", "ù", "ì", "ò", "Ç", "\n", "Ø", "ø", "\r", "Å", "å",
    "Δ", "_", "Φ", "Γ", "Λ", "Ω", "Π", "Ψ", "Σ", "Θ", "Ξ", "",  "Æ", "æ", "ß", "É",
    " ", "!", "\"", "#", "¤", "%", "&", "'", "(", ")", "*", "+", ",", "-", ".", "/",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ":", ";", "<", "=", ">", "?",
    "¡", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O",
    "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "Ä", "Ö", "Ñ", "Ü", "§",
    "¿", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
    "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "ä", "ö", "ñ", "ü", "à",
};
const std::vector<std::pair<int, std::string>> kGsmExtension = {
    {0x0A, "\f"}, {0x14, "^"}, {0x28, "{"}, {0x29, "}"}, {0x2F, "\\"},
    {0x3C, "["},  {0x3D, "~"}, {0x3E, "]"}, {0x40, "|"}, {0x65, "€"},
};

// The GSM octets (one per septet) of a text; false when the alphabet
// lacks one of its characters.
bool gsm_of(const std::string &utf8, std::string *out) {
    out->clear();
    for (const std::string &ch : characters(utf8)) {
        bool found = false;
        for (int code = 0; code < 128 && !found; code++)
            if (code != 27 && ch == kGsm[code]) {
                *out += static_cast<char>(code);
                found = true;
            }
        for (const auto &[code, e] : kGsmExtension)
            if (!found && ch == e) {
                *out += '\x1b';
                *out += static_cast<char>(code);
                found = true;
            }
        if (!found) return false;
    }
    return true;
}

std::string utf8_of_gsm(const std::string &octets) {
    std::string out;
    for (size_t i = 0; i < octets.size(); i++) {
        const int code = static_cast<unsigned char>(octets[i]) & 0x7F;
        if (code != 27) {
            out += kGsm[code];
            continue;
        }
        if (++i == octets.size()) break;
        for (const auto &[ext, e] : kGsmExtension)
            if (ext == octets[i]) out += e;
    }
    return out;
}

// ISO-8859-1 of a text; false when a character lies beyond it.
bool latin1_of(const std::string &utf8, std::string *out) {
    out->clear();
    for (const std::string &ch : characters(utf8)) {
        const unsigned cp = code_point(ch);
        if (cp > 0xFF) return false;
        *out += static_cast<char>(cp);
    }
    return true;
}

std::string utf8_of_latin1(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes) out += utf8_of(c);
    return out;
}

// Big-endian UTF-16 of a UTF-8 text, and back.
std::string utf16be(const std::string &utf8) {
    std::string out;
    auto unit = [&](unsigned u) {
        out += static_cast<char>(u >> 8);
        out += static_cast<char>(u & 0xFF);
    };
    for (const std::string &ch : characters(utf8)) {
        const unsigned cp = code_point(ch);
        if (cp >= 0x10000) {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

std::string utf8_of_utf16be(const std::string &bytes) {
    std::string out;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        unsigned u = (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
            const unsigned low =
                (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        out += utf8_of(u);
    }
    return out;
}

// The words of a text that a character set holds, joined by one blank: the
// table's text as far as a road that carries only that set can take it.
std::string words_held(const std::string &utf8, bool (*holds)(const std::string &, std::string *)) {
    std::string out, word, scratch;
    for (size_t at = 0; at <= utf8.size();) {
        const size_t sp = std::min(utf8.find(' ', at), utf8.size());
        word = utf8.substr(at, sp - at);
        if (!word.empty() && holds(word, &scratch)) out += (out.empty() ? "" : " ") + word;
        at = sp + 1;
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

// A mail body's transfer encodings: base64 in lines of 76, quoted-
// printable (RFC 2045) with soft breaks before 76 characters.
std::string base64_lines(const std::string &s) {
    const std::string all = base64(s);
    std::string out;
    for (size_t i = 0; i < all.size(); i += 76) out += all.substr(i, 76) + "\r\n";
    return out;
}

std::string quoted_printable(const std::string &s) {
    static const char d[] = "0123456789ABCDEF";
    std::string out, line;
    for (unsigned char c : s) {
        std::string piece(1, static_cast<char>(c));
        if (c == '=' || c < 32 || c > 126) piece = std::string("=") + d[c >> 4] + d[c & 15];
        if (line.size() + piece.size() > 75) {
            out += line + "=\r\n";
            line.clear();
        }
        line += piece;
    }
    return out + line + "\r\n";
}

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// ---- what the centre took -----------------------------------------------------------------------

// A message the centre took, its parts joined in the order of their
// concatenation header with the user data headers taken off.
struct Arrived {
    std::string source, destination, octets;
    int coding = -1;
    bool ports = false;  // the headers carry WAP push ports (to 2948 from 9200)
    int parts = 0;
};

// Every part for dest once all have come (false until then).
bool whole(const std::vector<SinkMessage> &record, const std::string &dest, Arrived *out) {
    std::map<int, std::string> parts;
    int max = 1;
    Arrived a;
    for (const SinkMessage &m : record) {
        if (m.destination != dest) continue;
        std::string text = m.text;
        int seq = 1;
        if ((m.esm_class & 0x40) != 0 && !text.empty()) {
            const size_t udhl = static_cast<unsigned char>(text[0]);
            const std::string udh = text.substr(1, udhl);
            for (size_t i = 0; i + 1 < udh.size(); i += 2 + static_cast<unsigned char>(udh[i + 1])) {
                const auto iei = static_cast<unsigned char>(udh[i]);
                const std::string v = udh.substr(i + 2, static_cast<unsigned char>(udh[i + 1]));
                if (iei == 0x00 && v.size() == 3) {
                    max = static_cast<unsigned char>(v[1]);
                    seq = static_cast<unsigned char>(v[2]);
                } else if (iei == 0x08 && v.size() == 4) {
                    max = static_cast<unsigned char>(v[2]);
                    seq = static_cast<unsigned char>(v[3]);
                } else if (iei == 0x05 && v == std::string("\x0b\x84\x23\xf0", 4)) {
                    a.ports = true;
                }
            }
            text = text.substr(std::min(text.size(), udhl + 1));
        }
        parts[seq] = text;
        a.source = m.source;
        a.destination = m.destination;
        a.coding = m.coding;
    }
    if (parts.empty() || static_cast<int>(parts.size()) < max) return false;
    for (const auto &[seq, text] : parts) a.octets += text;
    a.parts = static_cast<int>(parts.size());
    *out = a;
    return true;
}

bool arrived(const std::string &record, const std::string &dest, Arrived *out) {
    return zavtest::wait_for([&] { return whole(zavtest::sink_messages(record), dest, out); },
                             std::chrono::seconds(60));
}

// The text of a message the centre took, by its data coding, without the
// line ends that close a mail body.
std::string text_of(const Arrived &a) {
    std::string t = a.coding == 8   ? utf8_of_utf16be(a.octets)
                    : a.coding == 3 ? utf8_of_latin1(a.octets)
                                    : utf8_of_gsm(a.octets);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
}

// What wbxml2xml reads from the Service Indication of a push: the document's
// character set (MIBenum), the address and the description.  Debian's
// wbxml2xml converts no character set but UTF-8, so the inline strings of an
// ISO-8859-1 document are handed to it in UTF-8: read as anything else than
// ISO-8859-1 they would not come out as the text.
struct Indication {
    int charset = -1;
    std::string href, description, xml;
};

std::string xml_text(std::string s) {
    const std::vector<std::pair<std::string, std::string>> entities = {
        {"&lt;", "<"},   {"&gt;", ">"},   {"&quot;", "\""}, {"&apos;", "'"},
        {"&#39;", "'"}, {"&#34;", "\""}, {"&amp;", "&"}};
    for (const auto &[e, c] : entities)
        for (size_t at = s.find(e); at != std::string::npos; at = s.find(e, at + c.size())) s.replace(at, e.size(), c);
    return s;
}

bool read_indication(const TmpDir &dir, const std::string &pdu, Indication *out) {
    zavtest::WspPush push;
    if (!zavtest::read_push(pdu, &push) || push.media != 0x2E || push.document.size() < 4) return false;
    std::string doc = push.document;
    out->charset = static_cast<unsigned char>(doc[2]);
    if (out->charset == 0x04) {
        std::string utf8 = doc.substr(0, 4);
        for (size_t i = 4; i < doc.size(); i++) {
            utf8 += doc[i];
            if (doc[i] != 0x03) continue;  // STR_I: a string up to its NUL
            for (i++; i < doc.size() && doc[i] != 0; i++) utf8 += utf8_of(static_cast<unsigned char>(doc[i]));
            utf8 += '\0';
        }
        utf8[2] = 0x6A;
        doc = utf8;
    }
    out->xml = zavtest::wbxml2xml(dir, doc);
    const size_t h = out->xml.find("href=\"");
    const size_t i = out->xml.find("<indication");
    if (h == std::string::npos || i == std::string::npos) return false;
    out->href = xml_text(out->xml.substr(h + 6, out->xml.find('"', h + 6) - h - 6));
    const size_t b = out->xml.find('>', i);
    if (b == std::string::npos) return false;
    if (out->xml[b - 1] == '/') return true;  // no description
    const size_t e = out->xml.find("</indication>", b);
    if (e == std::string::npos) return false;
    out->description = xml_text(out->xml.substr(b + 1, e - b - 1));
    return true;
}

// ---- the table of texts ---------------------------------------------------------------------

struct TableText {
    const char *name;
    std::string text;
};

// A 400-character text, in GSM and ISO-8859-1 both, with escapes all along.
std::string long_text() {
    std::string out;
    int n = 0;
    while (characters(out).size() < 400) out += "Nr " + std::to_string(++n) + " café @$_ {~} è ";
    const std::vector<std::string> ch = characters(out);
    out.clear();
    for (size_t i = 0; i < 400; i++) out += ch[i];
    while (out.back() == ' ') out.back() = '.';
    return out;
}

const std::vector<TableText> &table() {
    static const std::vector<TableText> t = {
        {"default alphabet",
         "@ $ _ £ ¥ è é ù ì ò Ç Ø ø Å å Δ Φ Γ Λ Ω Π Ψ Σ Θ Ξ Æ æ ß É ! # ¤ % & ' ( ) * + , - . / : ; < = > ?"},
        {"extension table", "{ } [ ] ~ \\ | ^ €"},
        {"ascii", "Mail bob@example.org for $5 or snake_case ~c a=b"},
        {"latin-1", "Café crème"},
        {"400 characters", long_text()},
        {"gsm beyond latin-1", "Grüße Ωmega"},
        {"beyond the basic plane", "Grüße \xf0\x9f\x98\x80 Ωmega"},
    };
    return t;
}

bool gsm_holds(const std::string &utf8) {
    std::string scratch;
    return gsm_of(utf8, &scratch);
}

bool latin1_holds(const std::string &utf8) {
    std::string scratch;
    return latin1_of(utf8, &scratch);
}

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


// ---- mails ------------------------------------------------------------------------------------

struct Encoding {
    const char *charset, *cte;
};

bool ascii_of(const std::string &utf8, std::string *out) {
    *out = utf8;
    return std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; });
}

// The part of a table text that a mail in this character set can hold.
std::string held_by(const Encoding &e, const std::string &text) {
    if (std::string(e.charset) == "ISO-8859-1") return words_held(text, latin1_of);
    if (std::string(e.charset) == "US-ASCII") return words_held(text, ascii_of);
    return text;
}

// The lines after the header fields of a mail: its content type and
// transfer encoding, the empty line and the body.
std::string mail_rest(const Encoding &e, const std::string &text) {
    std::string body = text;
    if (std::string(e.charset) != "UTF-8") latin1_of(text, &body);
    const std::string cte = e.cte;
    const std::string encoded = cte == "quoted-printable" ? quoted_printable(body)
                                : cte == "base64"         ? base64_lines(body)
                                                          : body + "\r\n";
    return std::string("Content-Type: text/plain; charset=") + e.charset + "\r\nContent-Transfer-Encoding: " + cte +
           "\r\n\r\n" + encoded;
}

std::string mail_bytes(const std::string &to, const Encoding &e, const std::string &text) {
    return "From: a@example.org\r\nTo: " + to + "\r\nSubject: table\r\nMIME-Version: 1.0\r\n" + mail_rest(e, text);
}

const std::vector<Encoding> kEncodings = {
    {"UTF-8", "8bit"},       {"UTF-8", "quoted-printable"},       {"UTF-8", "base64"},
    {"ISO-8859-1", "8bit"},  {"ISO-8859-1", "quoted-printable"},  {"ISO-8859-1", "base64"},
    {"US-ASCII", "7bit"},
};

// A destination of its own per road, text and encoding.
std::string number(int road, size_t text, size_t variant) {
    char buf[64];
    snprintf(buf, sizeof buf, "491%d%02zu%02zu", road, text, variant);
    return buf;
}

// Every table text, in every character set and transfer encoding a mail can
// carry it, reaches the centre exactly: as a mail message from smtplib
// (addresses without their domains) and from zavsend over ZRP, and as a text
// message from smtplib; relayed to an outgoing SMTP connector, the mail
// leaves as it came.
TEST(MailWapRoad, EveryCharacterOfAMailReachesTheCentre) {
    Gateway gw;
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log() << gw.sink.output();
    // The roads; the first three are smtplib's.
    enum Road { kMailMessage, kTextMessage, kRelayed, kZrp };
    struct Case {
        std::string dest, text;
        const char *name;
        Encoding e;
        Road road;
    };
    std::vector<Case> cases;
    std::vector<std::vector<std::string>> mails[3];
    for (size_t t = 0; t < table().size(); t++) {
        for (size_t v = 0; v < kEncodings.size(); v++) {
            const std::string text = held_by(kEncodings[v], table()[t].text);
            if (text.empty()) continue;
            for (Road road : {kMailMessage, kTextMessage, kRelayed, kZrp}) {
                // zavsend carries three of the encodings.
                if (road == kZrp && v != 0 && v != 2 && v != 4) continue;
                const std::string dest = number(road + 1, t, v);
                cases.push_back({dest, text, table()[t].name, kEncodings[v], road});
                if (road != kZrp)
                    mails[road].push_back({"a@example.org", dest + "@sms.example",
                                           mail_bytes(dest + "@sms.example", kEncodings[v], text)});
            }
        }
    }
    const int ports[3] = {gw.smtp_port, gw.smtpsms_port, gw.relay_port};
    for (int r = 0; r < 3; r++) {
        const std::string out = gw.mail(ports[r], mails[r]);
        size_t accepted = 0;
        for (size_t at = 0; (at = out.find("accepted\n", at)) != std::string::npos; at++) accepted++;
        EXPECT_EQ(accepted, mails[r].size()) << out;
    }
    for (const Case &k : cases) {
        if (k.road != kZrp) continue;
        const std::string file = gw.dir.file("zrp" + k.dest);
        std::ofstream(file, std::ios::binary) << mail_rest(k.e, k.text);
        int status = -1;
        const std::string out = gw.zavsend({"-q", "-o", "MSGTYPE=6", "-o", "HEADER=Subject: table", "-o",
                                            "DESTADDR=" + k.dest, "--file", file},
                                           &status);
        EXPECT_EQ(status, 0) << out;
    }
    for (const Case &k : cases) {
        SCOPED_TRACE(k.dest + " " + k.name + ", " + k.e.charset + " " + k.e.cte + ": " + k.text);
        if (k.road == kRelayed) {
            // The relayed mail: its own header lines and body bytes.
            SinkMessage m;
            ASSERT_TRUE(zavtest::wait_for(
                [&] {
                    for (const SinkMessage &s : zavtest::sink_messages(gw.dir.file("mail.record")))
                        if (s.destination == k.dest + "@sms.example") m = s;
                    return !m.text.empty();
                },
                std::chrono::seconds(60)));
            EXPECT_TRUE(has(m.text, mail_rest(k.e, k.text))) << zavtest::hex(m.text);
            continue;
        }
        Arrived a;
        ASSERT_TRUE(arrived(gw.dir.file("sink.record"), k.dest, &a)) << zavtest::all_logs(gw.zavd);
        EXPECT_EQ(text_of(a), k.text) << a.coding << " " << zavtest::hex(a.octets);
        // GSM where it fits, else UCS-2.
        if (gsm_holds(k.text)) {
            EXPECT_TRUE(a.coding == 0 || a.coding == 1) << a.coding;
        } else {
            EXPECT_EQ(a.coding, 8);
        }
        if (k.road == kMailMessage) {
            EXPECT_EQ(a.source, "a");
        }
    }
    EXPECT_EQ(zavtest::error_lines(gw.zavd), "");
    EXPECT_EQ(gw.zavd.stop(), 0);
}

// ---- automatic pushes ---------------------------------------------------------------------------

std::string percent(const std::string &bytes) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (isalnum(c)) out += static_cast<char>(c);
        else out += std::string("%") + d[c >> 4] + d[c & 15];
    }
    return out;
}

// Pieces of a text of at most max characters, cut between words: an SMPP
// client's text must fit one short message to be one message.
std::vector<std::string> pieces(const std::string &text, size_t max) {
    std::vector<std::string> out(1);
    for (size_t at = 0; at <= text.size();) {
        const size_t sp = std::min(text.find(' ', at), text.size());
        const std::string word = text.substr(at, sp - at);
        if (!out.back().empty() && characters(out.back() + " " + word).size() > max) out.emplace_back();
        out.back() += (out.back().empty() ? "" : " ") + word;
        at = sp + 1;
    }
    return out;
}

// Every table text (with the address at its end, and two texts with the
// address inside) reaches the centre as a push whose Service Indication
// holds the address and the rest of the text in the character set the
// document names: from HTTP /bin/send without CHARCODE (ISO-8859-1) and
// with UTF-8, from an SMPP client in GSM and in UCS-2, and in mails of every
// transfer encoding.  A mail's push carries the addresses its text would.
TEST(MailWapRoad, EveryCharacterOfAnAutomaticPushReachesTheCentre) {
    Gateway gw;
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log() << gw.sink.output();
    struct Row {
        std::string pre, post;
    };
    std::vector<Row> rows;
    for (const TableText &t : table()) rows.push_back({t.text, ""});
    rows.push_back({"Café à bob@x.org", "crème"});
    rows.push_back({"Grüße", "heute"});
    enum Road { kHttpLatin1, kHttpUtf8, kSmppGsm, kSmppUcs2, kMail };
    struct Case {
        Road road;
        std::string dest, url, description;
        bool narrow;  // the text came in ISO-8859-1 or GSM
    };
    std::vector<Case> cases;
    std::vector<std::vector<std::string>> mails;
    zavtest::SmppClient smpp;
    ASSERT_TRUE(smpp.connect(gw.smpp_port));
    ASSERT_EQ(smpp.bind("alice", "secret1"), 0u);
    smpp.set_window(10);
    int n = 0;
    auto add = [&](Road road, const std::string &pre, const std::string &post, bool narrow) {
        if (pre.empty()) return std::string();
        const std::string dest = "4918" + std::to_string(road) + std::to_string(10000 + ++n);
        const std::string url = "http://w.example/" + dest;
        cases.push_back({road, dest, url, post.empty() ? pre : pre + " " + post, narrow});
        return pre + " " + url + (post.empty() ? "" : " " + post);
    };
    const std::string send =
        "http://127.0.0.1:" + std::to_string(gw.http_port) + "/bin/send?USERNAME=alice&PASSWORD=secret1&DESTADDR=";
    for (const Row &r : rows) {
        // HTTP: ISO-8859-1 by default, UTF-8 with CHARCODE.
        std::string latin1;
        const std::string l = add(kHttpLatin1, words_held(r.pre, latin1_of), words_held(r.post, latin1_of), true);
        if (!l.empty() && latin1_of(l, &latin1)) {
            const auto reply = zavtest::curl_status({send + cases.back().dest + "&MESSAGE=" + percent(latin1)});
            EXPECT_EQ(reply.status, 200) << reply.body;
        }
        const std::string u = add(kHttpUtf8, r.pre, r.post, false);
        const auto reply =
            zavtest::curl_status({send + cases.back().dest + "&CHARCODE=UTF8&MESSAGE=" + percent(u)});
        EXPECT_EQ(reply.status, 200) << reply.body;
        // SMPP: each piece that fits one short message with the address.
        for (const std::string &p : pieces(words_held(r.pre, gsm_of), 100)) {
            std::string gsm;
            const std::string text = add(kSmppGsm, p, words_held(r.post, gsm_of), true);
            if (text.empty() || !gsm_of(text, &gsm)) continue;
            zavtest::SmppMessage m;
            m.destination = cases.back().dest;
            m.data_coding = zavtest::kSmppGsm;
            m.text = gsm;
            m.registered_delivery = 0;
            EXPECT_EQ(smpp.submit(m).size(), 1u);
        }
        for (const std::string &p : pieces(r.pre, 30)) {
            zavtest::SmppMessage m;
            m.text = utf16be(add(kSmppUcs2, p, r.post, false));
            m.destination = cases.back().dest;
            m.data_coding = zavtest::kSmppUcs2;
            m.registered_delivery = 0;
            EXPECT_EQ(smpp.submit(m).size(), 1u);
        }
        // Mails: every transfer encoding, both character sets.
        for (const Encoding &e : {kEncodings[0], kEncodings[1], kEncodings[2], kEncodings[3], kEncodings[4]}) {
            const bool narrow = std::string(e.charset) != "UTF-8";
            const std::string text = add(kMail, held_by(e, r.pre), held_by(e, r.post), narrow);
            if (text.empty()) continue;
            const std::string to = cases.back().dest + "@sms.example";
            mails.push_back({"a@example.org", to, mail_bytes(to, e, text)});
        }
    }
    // A mail without an address stays a text, with the same addresses.
    mails.push_back({"a@example.org", "4918999999@sms.example",
                     mail_bytes("4918999999@sms.example", kEncodings[0], "no address here")});
    const std::string out = gw.mail(gw.smtpwap_port, mails);
    EXPECT_FALSE(has(out, "refused")) << out;
    EXPECT_TRUE(smpp.wait_answered(60000));
    for (const zavtest::SmppSubmit &s : smpp.submits()) EXPECT_EQ(s.status, 0u) << s.seq;

    Arrived plain;
    ASSERT_TRUE(arrived(gw.dir.file("sink.record"), "4918999999", &plain)) << zavtest::all_logs(gw.zavd);
    EXPECT_EQ(text_of(plain), "no address here");
    EXPECT_EQ(plain.source, "a");
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.road) + " " + k.dest + ": " + k.description);
        Arrived a;
        ASSERT_TRUE(arrived(gw.dir.file("sink.record"), k.dest, &a)) << zavtest::all_logs(gw.zavd);
        EXPECT_TRUE(a.ports) << zavtest::hex(a.octets);
        Indication si;
        if (!read_indication(gw.dir, a.octets, &si)) {
            ADD_FAILURE() << "no indication in " << zavtest::hex(a.octets) << "\n" << si.xml;
            continue;
        }
        EXPECT_EQ(si.href, k.url) << si.xml;
        EXPECT_EQ(si.description, k.description) << zavtest::hex(a.octets);
        // ISO-8859-1 for a text that came narrow and fits it; UTF-8 for one
        // that does not fit it.
        if (!latin1_holds(k.description)) {
            EXPECT_EQ(si.charset, 0x6A);
        } else if (k.narrow) {
            EXPECT_EQ(si.charset, 0x04);
        } else {
            EXPECT_TRUE(si.charset == 0x04 || si.charset == 0x6A) << si.charset;
        }
        if (k.road == kMail) {
            EXPECT_EQ(a.source, plain.source);
        }
    }
    smpp.unbind();
    EXPECT_EQ(zavtest::error_lines(gw.zavd), "");
    EXPECT_EQ(gw.zavd.stop(), 0);
}

// ---- the header of a mail ---------------------------------------------------------------------

// A mail whose text opens with an empty line has an empty header: what
// follows is its body, as a text message and as a mail message, and the
// DATA's PDU-log line shows the empty line.
TEST(MailWapRoad, ATextOpeningWithAnEmptyLineIsAllBody) {
    Gateway gw;
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log() << gw.sink.output();
    for (int port : {gw.smtpsms_port, gw.smtp_port}) {
        const std::string dest = port == gw.smtp_port ? "4919000001" : "4919000002";
        const std::string out = zavtest::program_output(
            {"swaks", "--server", "127.0.0.1:" + std::to_string(port), "--timeout", "30", "--helo", "swaks.example",
             "--from", "m@b.example", "--to", dest, "--data", "\nMARK\n"});
        EXPECT_TRUE(has(out, "250 Message accepted")) << out;
    }
    const std::string out =
        gw.mail(gw.smtpsms_port, {{"py@b.example", "4919000003", "\r\nSubject: no header, a text\r\n"},
                                  {"py@b.example", "4919000004", "\r\n\r\nafter two empty lines\r\n"}});
    EXPECT_EQ(out, "accepted\naccepted\n");
    const std::vector<std::pair<std::string, std::string>> want = {
        {"4919000001", "MARK"},
        {"4919000002", "MARK"},
        {"4919000003", "Subject: no header, a text"},
        {"4919000004", "\nafter two empty lines"},
    };
    for (const auto &[dest, text] : want) {
        SCOPED_TRACE(dest);
        Arrived a;
        ASSERT_TRUE(arrived(gw.dir.file("sink.record"), dest, &a)) << zavtest::all_logs(gw.zavd);
        EXPECT_EQ(text_of(a), text) << zavtest::hex(a.octets);
    }
    EXPECT_EQ(gw.zavd.stop(), 0);
    const std::string pdus = gw.zavd.log("pdu.smtpsms");
    EXPECT_TRUE(has(pdus, "Read \\x0d\\x0aMARK\\x0d\\x0a")) << pdus;
}

}  // namespace
