// The outgoing SMTP connector in the real zavd, against an independent
// mail server (Python's aiosmtpd, with STARTTLS and AUTH) that reads every
// mail back with Python's own email package: messages submitted over SMPP
// (with their receipts back to the SMPP client) and over ZRP (so that
// every option a client may set can be given), routed to SMTP connectors.
//
// Shown: texts (UTF-8, a line that is only ".", CR LF inside, long texts)
// arrive unchanged with the headers as given and no header added by a
// value; one MAIL, RCPT and DATA per message however hostile its options;
// the password is in no log, neither in clear nor in base64; refusals at
// MAIL, RCPT and DATA end the message or retry it as their code says;
// delivery reports go out as RFC 3464 notifications.
#include <gtest/gtest.h>
#include <json.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "model/zrpframe.h"
#include "model/zrpoption.h"
#include "support/certs.h"
#include "support/peerkit.h"
#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"
#include "support/zrpclient.h"

namespace {

using Clock = std::chrono::steady_clock;

// The mail server.  Records each command verb, the DSN parameters (taken
// off before aiosmtpd checks the rest) and each mail as Python's email
// package reads it: every header with its decoded value, the text of a
// single-part mail, the parts of a multipart one.  Answers MAIL, RCPT and
// DATA with the codes its configuration gives per recipient.
const char kPeer[] = R"PY(
import asyncio, base64, email, email.policy, json, ssl, sys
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
def answer(stage, rcpt):
    # A code per stage and recipient; a list is used up one attempt at a time.
    a = cfg.get(stage, {}).get(rcpt)
    if isinstance(a, list):
        return a.pop(0) if a else None
    return a
class Peer(SMTP):
    async def smtp_EHLO(self, arg):
        note('cmd', 'EHLO'); return await super().smtp_EHLO(arg)
    async def smtp_STARTTLS(self, arg):
        note('cmd', 'STARTTLS'); return await super().smtp_STARTTLS(arg)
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
    async def smtp_RSET(self, arg):
        note('cmd', 'RSET'); return await super().smtp_RSET(arg)
    async def smtp_QUIT(self, arg):
        note('cmd', 'QUIT'); return await super().smtp_QUIT(arg)
    async def smtp_AUTH(self, arg):
        note('cmd', 'AUTH ' + (arg or '').split(' ')[0]); return await super().smtp_AUTH(arg)
class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return responses[:-1] + ['250-DSN', responses[-1]]
    async def handle_RCPT(self, server, session, envelope, address, options):
        a = answer('RCPT', address)
        if a: return a
        envelope.rcpt_tos.append(address); return '250 OK'
    async def handle_DATA(self, server, session, envelope):
        rcpt = envelope.rcpt_tos[0] if envelope.rcpt_tos else ''
        a = answer('DATA', rcpt)
        if a: return a
        msg = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        rec = {'from': envelope.mail_from, 'to': envelope.rcpt_tos,
               'headers': [[k, str(v)] for k, v in msg.items()],
               'raw': base64.b64encode(envelope.original_content).decode()}
        if msg.is_multipart():
            rec['parts'] = [[p.get_content_type(), (p.get_payload(decode=True) or b'').decode('latin-1')
                             if not p.is_multipart() else '']
                            for p in msg.walk() if p is not msg]
        else:
            rec['text'] = msg.get_content() if msg.get_content_maintype() == 'text' else \
                base64.b64encode(msg.get_payload(decode=True)).decode()
        note('mail', rec)
        return '250 OK'
class Auth:
    def __call__(self, server, session, envelope, mechanism, auth_data):
        ok = auth_data.login.decode() == cfg['user'] and auth_data.password.decode() == cfg['password']
        return AuthResult(success=ok, handled=False)
tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
tls.load_cert_chain(cfg['cert'])
async def main():
    loop = asyncio.get_running_loop()
    def factory():
        return Peer(Handler(), tls_context=tls, require_starttls=True, authenticator=Auth(),
                    auth_require_tls=True, hostname='peer.test')
    srv = await loop.create_server(factory, '127.0.0.1', 0)
    with open(port_file + '.tmp', 'w') as f: f.write(str(srv.sockets[0].getsockname()[1]))
    import os; os.rename(port_file + '.tmp', port_file)
    await asyncio.Event().wait()
asyncio.run(main())
)PY";

const char kPassword[] = "MARKpw7q";

// One mail as the peer's email package read it.
struct Mail {
    std::string from;
    std::vector<std::string> to;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string text;
    std::vector<std::pair<std::string, std::string>> parts;  // content type, decoded body
    std::string raw;                                          // base64 of what DATA carried
    int count(const std::string &name) const {
        int n = 0;
        for (const auto &h : headers) n += strcasecmp(h.first.c_str(), name.c_str()) == 0 ? 1 : 0;
        return n;
    }
    std::string header(const std::string &name) const {
        for (const auto &h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
        return "";
    }
};

std::string str(const json_value *v) {
    return v != nullptr && v->type == json_string ? std::string(v->u.string.ptr, v->u.string.length) : "";
}

const json_value *member(const json_value *o, const char *name) {
    if (o == nullptr || o->type != json_object) return nullptr;
    for (unsigned i = 0; i < o->u.object.length; i++)
        if (strcmp(o->u.object.values[i].name, name) == 0) return o->u.object.values[i].value;
    return nullptr;
}

struct Peer {
    zavtest::TmpDir dir;
    zavtest::Certs certs{dir.path()};
    std::unique_ptr<zavtest::PeerProcess> proc;
    int port = 0;

    // extra: further members of the configuration (",\"DATA\": {...}").
    explicit Peer(const std::string &extra = "") {
        const std::string script = dir.write("peer.py", kPeer);
        const std::string cfg = dir.write("cfg.json", "{\"user\": \"tim\", \"password\": \"" + std::string(kPassword) +
                                                          "\", \"cert\": \"" + certs.server_key_file() + "\"" +
                                                          extra + "}");
        proc = std::make_unique<zavtest::PeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", script, dir.file("port"), cfg, dir.file("journal")},
            dir.file("out"));
        EXPECT_TRUE(proc->start());
        EXPECT_TRUE(zavtest::wait_for([&] { return access(dir.file("port").c_str(), F_OK) == 0; }));
        port = atoi(zavtest::TmpDir::read(dir.file("port")).c_str());
    }
    std::string journal() const { return zavtest::TmpDir::read(dir.file("journal")); }
    // Journal entries of one kind, as parsed JSON values handed to f.
    template <class F>
    void each(const std::string &kind, F f) const {
        const std::string j = journal();
        size_t pos = 0;
        while (pos < j.size()) {
            size_t end = j.find('\n', pos);
            if (end == std::string::npos) end = j.size();
            json_value *v = json_parse(j.data() + pos, end - pos);
            if (v != nullptr && v->type == json_array && v->u.array.length == 2 &&
                str(v->u.array.values[0]) == kind)
                f(v->u.array.values[1]);
            json_value_free(v);
            pos = end + 1;
        }
    }
    std::vector<Mail> mails() const {
        std::vector<Mail> out;
        each("mail", [&](const json_value *m) {
            Mail mail;
            mail.from = str(member(m, "from"));
            if (const json_value *to = member(m, "to"))
                for (unsigned i = 0; i < to->u.array.length; i++) mail.to.push_back(str(to->u.array.values[i]));
            if (const json_value *hs = member(m, "headers"))
                for (unsigned i = 0; i < hs->u.array.length; i++)
                    mail.headers.emplace_back(str(hs->u.array.values[i]->u.array.values[0]),
                                              str(hs->u.array.values[i]->u.array.values[1]));
            mail.text = str(member(m, "text"));
            if (const json_value *ps = member(m, "parts"))
                for (unsigned i = 0; i < ps->u.array.length; i++)
                    mail.parts.emplace_back(str(ps->u.array.values[i]->u.array.values[0]),
                                            str(ps->u.array.values[i]->u.array.values[1]));
            mail.raw = str(member(m, "raw"));
            out.push_back(mail);
        });
        return out;
    }
    // The command verbs in order, joined by spaces.
    std::string commands() const {
        std::string out;
        each("cmd", [&](const json_value *v) {
            if (!out.empty()) out += ' ';
            out += str(v);
        });
        return out;
    }
    size_t count(const std::string &verb) const {
        size_t n = 0;
        each("cmd", [&](const json_value *v) { n += str(v) == verb ? 1 : 0; });
        return n;
    }
    // The mail whose To header holds addr (null when none came).
    std::vector<Mail> to(const std::string &addr) const {
        std::vector<Mail> out;
        for (const Mail &m : mails())
            if (!m.to.empty() && m.to[0] == addr) out.push_back(m);
        return out;
    }
};

std::string smtp_connector(const std::string &name, const Peer &peer, const std::string &extra = "") {
    return "CONNECTOR " + name +
           " <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=localhost:" + std::to_string(peer.port) +
           "\nDOMAIN=gw.test\nXAUTHUSERNAME=tim\nXAUTHPASSWORD=" + kPassword + "\nTLS=FORCE\nSSL_CAFILE=" +
           peer.certs.ca_file() + "\nIDLETIMEOUT=5\nRETRYTIME=1\nMAXFAILEDCONNECTS=0\nPDULOG=1\nLOGLEVEL=7\n" + extra +
           ">\n";
}

// zavd with an incoming SMPP connector (smppin), an incoming ZRP connector
// (zrpin), both for user alice, and the outgoing connectors given.
struct Gateway {
    Gateway(const std::string &routing, const std::string &connectors, const std::string &zrp_extra = "",
            const std::string &general = "")
        : smpp_port(zavtest::free_tcp_port()), zrp_port(zavtest::free_tcp_port()), zavd(dir.path()) {
        zavd.write_file("users.txt", "alice secret1\n");
        zavd.write_file("routing.txt", routing);
        zavd.write_config(general + "ROUTING=" + dir.file("routing.txt") +
                          "\nCONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                          std::to_string(smpp_port) + "\nUSERS=" + dir.file("users.txt") +
                          "\n>\nCONNECTOR zrpin <\nPROTOCOL=ZRP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                          std::to_string(zrp_port) + "\nUSERS=" + dir.file("users.txt") + "\n" + zrp_extra + ">\n" +
                          connectors);
    }
    bool start_zrp() {
        if (!zavd.start()) return false;
        return zrp.connect(zrp_port) && zrp.logon("alice", "secret1") == 0;
    }
    std::string submit(const zavtest::ZrpOptions &options) {
        zavtest::ZrpFrame r = zrp.request(ZRP_OP_SENDMESSAGE, options);
        return r.rc() == 0 ? r.get(ZRP_KEY_ID) : "";
    }
    // Pulls receipts until n came or ms passed: message id -> STATUS.
    std::map<std::string, int> receipts(size_t n, int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < n && Clock::now() < end) {
            zavtest::ZrpFrame r = zrp.request(ZRP_OP_REQUESTMESSAGE, {{ZRP_KEY_QUEUESIZE, "1"}});
            if (r.op != ZRP_OP_REQUESTMESSAGE + ZRP_RESPONSE) break;
            zavtest::ZrpFrame m = zrp.read(atoi(r.get(ZRP_KEY_QUEUESIZE, "0").c_str()) > 0 ? 50 : 2);
            if (m.op != ZRP_OP_SENDMESSAGE) continue;
            zrp.send(ZRP_OP_SENDMESSAGE + ZRP_RESPONSE, {{ZRP_KEY_RETCODE, "0"}});
            got[m.get(ZRP_KEY_ORIGID)] = atoi(m.get(ZRP_KEY_STATUS, "-1").c_str());
        }
        return got;
    }
    zavtest::TmpDir dir;
    int smpp_port, zrp_port;
    zavtest::ZavdProcess zavd;
    zavtest::ZrpClient zrp;
    std::map<std::string, int> got;
};

// Big-endian UCS-2 of a UTF-8 text (characters of the basic plane only).
std::string ucs2(const std::string &utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        unsigned cp = c;
        size_t n = 1;
        if (c >= 0xe0) {
            cp = ((c & 0x0fu) << 12) | ((utf8[i + 1] & 0x3fu) << 6) | (utf8[i + 2] & 0x3fu);
            n = 3;
        } else if (c >= 0xc0) {
            cp = ((c & 0x1fu) << 6) | (utf8[i + 1] & 0x3fu);
            n = 2;
        }
        out.push_back(static_cast<char>(cp >> 8));
        out.push_back(static_cast<char>(cp & 0xff));
        i += n;
    }
    return out;
}

std::string b64decode(const std::string &in) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int val = 0, bits = -8;
    for (char ch : in) {
        const size_t p = kAlphabet.find(ch);
        if (p == std::string::npos) break;
        val = ((val << 6) + static_cast<int>(p)) & 0xffffff;
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((val >> bits) & 0xff));
            bits -= 8;
        }
    }
    return out;
}

std::string b64encode(const std::string &in) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int val = 0, bits = -6;
    for (unsigned char ch : in) {
        val = (val << 8) + ch;
        bits += 8;
        while (bits >= 0) {
            out.push_back(kAlphabet[(val >> bits) & 0x3f]);
            bits -= 6;
        }
    }
    if (bits > -6) out.push_back(kAlphabet[((val << 8) >> (bits + 8)) & 0x3f]);
    while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

// Every log file of the gateway, joined.
std::string gateway_logs(const zavtest::ZavdProcess &zavd) {
    std::string out;
    for (const char *f : {"general", "pdu.mail", "connector.mail", "pdu.dsn", "connector.dsn"}) out += zavd.log(f);
    return out;
}

TEST(SmtpRoad, SmppMessagesArriveAsMailsAndTheirReceiptsComeBack) {
    Peer peer;
    ASSERT_GT(peer.port, 0) << peer.proc->output();
    Gateway gw(">4791 mail\n", smtp_connector("mail", peer));
    ASSERT_TRUE(gw.zavd.start()) << gw.zavd.output() << gw.zavd.log();
    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(gw.smpp_port));
    ASSERT_EQ(client.bind("alice", "secret1"), 0u) << gw.zavd.log();
    client.set_window(10);
    struct Case {
        std::string dest, text;
        int coding;
        std::string want;  // the text Python reads back: the text as sent
    };
    const std::string utf8 = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln";
    const std::string longer = std::string(150, 'x') + "=" + std::string(5, 'y');
    const std::vector<Case> cases = {
        {"4791001@mail.test", "Hello mail", zavtest::kSmppGsm, "Hello mail"},
        {"4791002@mail.test", ".", zavtest::kSmppGsm, "."},
        {"4791003@mail.test", "one\r\n.\r\nRSET\r\nFrom me", zavtest::kSmppGsm, "one\r\n.\r\nRSET\r\nFrom me"},
        {"4791004@mail.test", ucs2(utf8), zavtest::kSmppUcs2, utf8},
        {"4791005@mail.test", longer, zavtest::kSmppGsm, longer},
    };
    for (const Case &k : cases) {
        zavtest::SmppMessage m;
        m.source = "4790000000";
        m.destination = k.dest;
        m.data_coding = k.coding;
        m.text = k.text;
        ASSERT_EQ(client.submit(m, k.dest).size(), 1u);
    }
    ASSERT_TRUE(client.wait_answered(30000));
    ASSERT_TRUE(client.wait_receipts(cases.size(), 30000)) << gw.zavd.log() << gw.zavd.log("connector.mail");
    std::map<std::string, std::string> tag_of, stat;
    for (const auto &s : client.submits()) {
        EXPECT_EQ(s.status, 0u) << s.tag;
        tag_of[s.message_id] = s.tag;
    }
    for (const auto &r : client.receipts()) stat[tag_of[r.id]] = r.stat;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.dest);
        EXPECT_EQ(stat[k.dest], "DELIVRD");
        const std::vector<Mail> got = peer.to(k.dest);
        ASSERT_EQ(got.size(), 1u) << peer.journal();
        const Mail &m = got[0];
        EXPECT_EQ(m.text, k.want);
        EXPECT_EQ(m.from, "4790000000@gw.test");
        EXPECT_EQ(m.header("From"), "4790000000@gw.test");
        EXPECT_EQ(m.header("To"), k.dest);
        EXPECT_EQ(m.header("X-ZAV-Option-DESTADDR"), k.dest);
        EXPECT_EQ(m.count("Subject"), 0);
        EXPECT_EQ(m.count("Message-ID"), 1);
        EXPECT_EQ(m.count("Date"), 1);
    }
    // One session carried them all, over TLS and logged in.
    EXPECT_EQ(peer.count("STARTTLS"), 1u) << peer.commands();
    EXPECT_EQ(peer.count("AUTH PLAIN") + peer.count("AUTH LOGIN"), 1u) << peer.commands();
    EXPECT_EQ(peer.count("DATA"), cases.size());
    EXPECT_TRUE(client.unbind());
    EXPECT_EQ(gw.zavd.stop(), 0);
    // The PDU log shows the dialogue but never the password, in clear or
    // in any base64 form an AUTH line could carry it.
    const std::string logs = gateway_logs(gw.zavd);
    EXPECT_NE(gw.zavd.log("pdu.mail").find("Write MAIL FROM:<4790000000@gw.test>"), std::string::npos)
        << gw.zavd.log("pdu.mail");
    EXPECT_NE(gw.zavd.log("pdu.mail").find("***"), std::string::npos);
    EXPECT_EQ(logs.find(kPassword), std::string::npos);
    for (const std::string &secret :
         {std::string(kPassword), std::string("tim") + '\0' + "tim" + '\0' + kPassword}) {
        const std::string b = b64encode(secret);
        EXPECT_EQ(logs.find(b.substr(0, b.size() - 4)), std::string::npos) << b;
    }
}

TEST(SmtpRoad, ClientValuesNeverAddHeadersOrCommands) {
    Peer peer;
    ASSERT_GT(peer.port, 0) << peer.proc->output();
    Gateway gw(">4791 mail\n", smtp_connector("mail", peer, "DSN=1\n"));
    ASSERT_TRUE(gw.start_zrp()) << gw.zavd.output() << gw.zavd.log();
    const std::string subject = "a\r\n.\r\nMAIL FROM:<x@y>\r\n";
    const std::string name = "Eve, \"Q\" <q@r>";
    const std::string utf8 = "Gr\xc3\xbc\xc3\x9f" "e =?utf-8?q?x?= \xe2\x82\xac";
    struct Case {
        std::string dest;
        zavtest::ZrpOptions extra;
        std::string subject;  // as read back
        std::string text;
    };
    const std::vector<Case> cases = {
        {"4791101@mail.test",
         {{ZRP_KEY_SUBJECT, "a .MAIL FROM:<x@y>"},
          {ZRP_KEY_DLRADDRESS, "b RCPT TO:<v@z>"},
          {ZRP_KEY_SOURCEFULLNAME, name}},
         "a .MAIL FROM:<x@y>",
         "x"},
        {"4791102@mail.test", {{ZRP_KEY_SUBJECT, utf8}, {ZRP_KEY_DESTFULLNAME, utf8}}, utf8, "x"},
        {"4791103@mail.test", {{ZRP_KEY_SUBJECT, std::string(2000, 's')}}, std::string(2000, 's'), "x"},
    };
    // A value with a line break cannot travel in a ZRP frame: the client
    // refuses the message rather than send it without the value, and the
    // session goes on.
    EXPECT_TRUE(gw.submit({{ZRP_KEY_SOURCEADDR, "4790000000"},
                           {ZRP_KEY_DESTADDR, "4791100@mail.test"},
                           {ZRP_KEY_MESSAGE, "x"},
                           {ZRP_KEY_SUBJECT, subject}})
                    .empty());
    EXPECT_TRUE(gw.submit({{ZRP_KEY_SOURCEADDR, "4790000000"},
                           {ZRP_KEY_DESTADDR, "4791100@mail.test"},
                           {ZRP_KEY_MESSAGE, "x"},
                           {ZRP_KEY_DLRADDRESS, "b\r\nRCPT TO:<v@z>"}})
                    .empty());
    for (const Case &k : cases) {
        zavtest::ZrpOptions o = {{ZRP_KEY_SOURCEADDR, "4790000000"},
                                 {ZRP_KEY_DESTADDR, k.dest},
                                 {ZRP_KEY_MESSAGE, "x"},
                                 {ZRP_KEY_DLR, "1"}};
        o.insert(o.end(), k.extra.begin(), k.extra.end());
        ASSERT_FALSE(gw.submit(o).empty());
    }
    // A whole mail of its own whose text holds CR LF "." CR LF and a command.
    ASSERT_FALSE(gw.submit({{ZRP_KEY_SOURCEADDR, "4790000000"},
                            {ZRP_KEY_DESTADDR, "4791104@mail.test"},
                            {ZRP_KEY_MSGTYPE, "6"},
                            {ZRP_KEY_MESSAGE, "Subject: whole\r\n\r\nbody\r\n.\r\nRSET\r\n"}})
                     .empty());
    // A destination that would break the RCPT command is refused (at the
    // door, or by the connector).
    gw.submit({{ZRP_KEY_SOURCEADDR, "4790000000"}, {ZRP_KEY_DESTADDR, "4791105@x>\r\nRSET"}, {ZRP_KEY_MESSAGE, "x"}});
    // With DSN the receipts are the servers' notifications: the mails are
    // what shows the outcome here.  The connector's one session sends in
    // queue order, so once a last plain mail is in, whatever the ones
    // before it did has reached the peer.
    ASSERT_FALSE(gw.submit({{ZRP_KEY_SOURCEADDR, "4790000000"},
                            {ZRP_KEY_DESTADDR, "4791109@mail.test"},
                            {ZRP_KEY_MESSAGE, "last"}})
                     .empty());
    ASSERT_TRUE(zavtest::wait_for([&] { return peer.to("4791109@mail.test").size() == 1; }, std::chrono::seconds(60)))
        << gw.zavd.log("connector.mail");
    EXPECT_EQ(peer.count("MAIL"), 5u) << peer.commands();
    EXPECT_EQ(peer.count("RCPT"), 5u);
    EXPECT_EQ(peer.count("DATA"), 5u);
    EXPECT_EQ(peer.count("RSET"), 0u);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.dest);
        const std::vector<Mail> m = peer.to(k.dest);
        ASSERT_EQ(m.size(), 1u) << peer.journal();
        EXPECT_LE(m[0].count("Subject"), 1);
        EXPECT_EQ(m[0].count("Bcc"), 0);
        EXPECT_EQ(m[0].count("To"), 1);
        EXPECT_EQ(m[0].count("From"), 1);
        EXPECT_EQ(m[0].text, k.text);
    }
    EXPECT_EQ(peer.to("4791100@mail.test").size(), 0u);
    const Mail first = peer.to("4791101@mail.test")[0];
    EXPECT_EQ(first.header("Subject"), cases[0].subject);
    // The display name stays one name in front of the sender's address.
    const std::string from = first.header("From");
    EXPECT_EQ(from.rfind("<4790000000@gw.test>"), from.size() - 20) << from;
    EXPECT_NE(from.find("Eve"), std::string::npos) << from;
    EXPECT_EQ(peer.to("4791102@mail.test")[0].header("Subject"), utf8);
    EXPECT_EQ(peer.to("4791103@mail.test")[0].header("Subject"), cases[2].subject);
    // A mail goes to its whole address, domain and all.
    const std::vector<Mail> whole = peer.to("4791104@mail.test");
    ASSERT_EQ(whole.size(), 1u) << peer.journal();
    EXPECT_EQ(whole[0].header("Subject"), "whole");
    EXPECT_EQ(whole[0].text, "body\r\n.\r\nRSET\r\n");
    EXPECT_EQ(gw.zavd.stop(), 0);
}

TEST(SmtpRoad, RefusalsEndOrRetryTheMessageAsTheirCodeSays) {
    // 4791201: DATA refused once with 451, then taken; 4791202: RCPT
    // refused for good (550); 4791203: DATA refused for good (554);
    // 4791204: RCPT refused with 450 (no retry either).
    Peer peer(",\"DATA\": {\"4791201@mail.test\": [\"451 later\"], \"4791203@mail.test\": \"554 no\"},"
              "\"RCPT\": {\"4791202@mail.test\": \"550 unknown\", \"4791204@mail.test\": \"450 busy\"}");
    ASSERT_GT(peer.port, 0) << peer.proc->output();
    Gateway gw(">4791 mail\n", smtp_connector("mail", peer));
    ASSERT_TRUE(gw.start_zrp()) << gw.zavd.output() << gw.zavd.log();
    std::map<std::string, std::string> id;
    for (const char *d : {"4791201@mail.test", "4791202@mail.test", "4791203@mail.test", "4791204@mail.test",
                          "4791205@mail.test"}) {
        id[d] = gw.submit({{ZRP_KEY_SOURCEADDR, "4790000000"}, {ZRP_KEY_DESTADDR, d}, {ZRP_KEY_MESSAGE, "hi"},
                           {ZRP_KEY_DLR, "1"}});
        ASSERT_FALSE(id[d].empty());
    }
    std::map<std::string, int> got = gw.receipts(id.size(), 40000);
    EXPECT_EQ(got[id["4791201@mail.test"]], ZRP_STATUS_DELIVERED) << gw.zavd.log("connector.mail");
    EXPECT_NE(got[id["4791202@mail.test"]], ZRP_STATUS_DELIVERED);
    EXPECT_NE(got[id["4791203@mail.test"]], ZRP_STATUS_DELIVERED);
    EXPECT_NE(got[id["4791204@mail.test"]], ZRP_STATUS_DELIVERED);
    EXPECT_EQ(got[id["4791205@mail.test"]], ZRP_STATUS_DELIVERED);
    EXPECT_EQ(got.size(), id.size());
    // The retried message arrived once; the refused ones never.
    EXPECT_EQ(peer.to("4791201@mail.test").size(), 1u);
    EXPECT_EQ(peer.to("4791202@mail.test").size(), 0u);
    EXPECT_EQ(peer.to("4791203@mail.test").size(), 0u);
    // A refused transaction is reset and the session goes on.
    EXPECT_GE(peer.count("RSET"), 3u) << peer.commands();
    EXPECT_EQ(peer.count("STARTTLS"), 1u) << peer.commands();
    EXPECT_EQ(gw.zavd.stop(), 0);
}

// The gateway's own receipts of delivered mails, routed to a connector
// with DSN, go out as RFC 3464 notifications to the original sender.
TEST(SmtpRoad, ReceiptsGoOutAsDeliveryStatusNotifications) {
    Peer peer;
    ASSERT_GT(peer.port, 0) << peer.proc->output();
    Gateway gw(">4793 mail\n", smtp_connector("dsn", peer, "DSN=1\n") + smtp_connector("mail", peer), "",
               "ROUTEDLR=dsn\n");
    ASSERT_TRUE(gw.start_zrp()) << gw.zavd.output() << gw.zavd.log();
    for (const char *d : {"4793001@mail.test", "4793002@mail.test"}) {
        ASSERT_FALSE(gw.submit({{ZRP_KEY_SOURCEADDR, "alice@client.test"},
                                {ZRP_KEY_DESTADDR, d},
                                {ZRP_KEY_MESSAGE, "with receipt"},
                                {ZRP_KEY_DLR, "1"}})
                         .empty());
    }
    // Two mails and their two reports: the peer records a mail once its
    // data has ended (a DATA command is recorded before).
    ASSERT_TRUE(zavtest::wait_for([&] { return peer.mails().size() >= 4; }))
        << gw.zavd.log("connector.dsn") << gw.zavd.log("connector.mail") << peer.journal();
    std::vector<Mail> reports;
    for (const Mail &m : peer.mails())
        if (m.header("X-ZAV-Option-MSGTYPE") == "5") reports.push_back(m);
    ASSERT_EQ(reports.size(), 2u) << peer.journal();
    for (const Mail &m : reports) {
        SCOPED_TRACE(m.header("From"));
        EXPECT_EQ(m.header("Subject"), "Delivery notification (success)");
        EXPECT_EQ(m.header("X-ZAV-Option-STATUS"), "1");
        EXPECT_NE(m.header("Content-Type").find("multipart/report"), std::string::npos);
        ASSERT_FALSE(m.parts.empty());
        EXPECT_EQ(m.parts[0].first, "text/plain");
        EXPECT_NE(m.parts[0].second.find("was successfully delivered to"), std::string::npos) << m.parts[0].second;
        const std::string raw = b64decode(m.raw);
        EXPECT_NE(raw.find("\r\nContent-Type: message/delivery-status\r\n"), std::string::npos) << raw;
        // Addressed to the message's sender, from the address it went
        // to, which the report names as its final recipient.
        EXPECT_EQ(m.header("To"), "alice@client.test");
        EXPECT_EQ(m.to, std::vector<std::string>{"alice@client.test"});
        EXPECT_EQ(m.from, "<>");  // the null reverse path
        const std::string dest = m.header("From");
        EXPECT_TRUE(dest == "4793001@mail.test" || dest == "4793002@mail.test") << dest;
        EXPECT_NE(raw.find("\r\nFinal-Recipient: rfc822;" + dest + "\r\nAction: delivered (1)\r\n"), std::string::npos)
            << raw;
    }
    // Only the reports went through the connector whose server offers
    // DSN, and a report asks for no notification of its own.
    size_t params = 0;
    peer.each("mailparams", [&](const json_value *v) { params += v->u.array.length; });
    EXPECT_EQ(params, 0u);
    EXPECT_EQ(gw.zavd.stop(), 0);
}

// A centre's receipt routed to a connector without DSN: SMTP has a report
// form of its own, a "Delivery receipt" mail to the message's sender
// naming the message and its status; the receipt text itself is not part
// of it, whole or cut.
TEST(SmtpRoad, ACentresReceiptGoesOutAsTheReceiptMailOfItsOwnForm) {
    Peer peer;
    ASSERT_GT(peer.port, 0) << peer.proc->output();
    const int sink_port = zavtest::free_tcp_port();
    zavtest::SinkProcess sink(sink_port, {"--protocol", "smpp", "--dlr"});
    ASSERT_TRUE(sink.start()) << sink.output();
    Gateway gw(">4791 centre\n",
               "CONNECTOR centre <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                   std::to_string(sink_port) + "\nUSERNAME=zav\nPASSWORD=zavpw\nROUTEDLR=mail\n>\n" +
                   smtp_connector("mail", peer));
    ASSERT_TRUE(gw.start_zrp()) << gw.zavd.output() << gw.zavd.log();
    const std::string id = gw.submit({{ZRP_KEY_SOURCEADDR, "alice@client.test"},
                                      {ZRP_KEY_DESTADDR, "4791000001"},
                                      {ZRP_KEY_MESSAGE, "with receipt"},
                                      {ZRP_KEY_DLR, "1"}});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(zavtest::wait_for([&] { return !peer.mails().empty(); }))
        << gw.zavd.log("connector.mail") << gw.zavd.log("connector.centre") << peer.journal();
    const std::vector<Mail> mails = peer.mails();
    ASSERT_EQ(mails.size(), 1u) << peer.journal();
    const Mail &m = mails[0];
    EXPECT_EQ(m.to, std::vector<std::string>{"alice@client.test"});
    EXPECT_EQ(m.header("Subject"), "Delivery receipt");
    EXPECT_EQ(m.header("X-ZAV-Option-MSGTYPE"), "5");
    EXPECT_EQ(m.header("X-ZAV-Option-STATUS"), "1");
    EXPECT_EQ(m.header("X-ZAV-Option-ORIGID"), id);
    EXPECT_EQ(m.text, "Message: " + id + "\r\nStatus: 1\r\n") << m.text;
    EXPECT_EQ(gw.zavd.stop(), 0);
}

}  // namespace
