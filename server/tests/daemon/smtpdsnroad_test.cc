// The mail road through real processes, both ways: swaks hands mails to
// zavd's incoming SMTP connector, zavd routes each over SMPP to a message
// centre (zavsink, which reports every message delivered, or a Net::SMPP
// centre that rejects what it takes), and the centre's receipt goes back
// to the mail's sender as an RFC 3464 delivery status notification, sent
// by zavd's outgoing SMTP connector to an independent mail server
// (aiosmtpd) where Python's email package reads it.  And the other way
// round: a message an SMPP client submits goes out by mail with a request
// for notifications, and the notification the mail server sends back to
// zavd's incoming SMTP connector becomes the client's receipt.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/peerkit.h"
#include "support/perlpeer.h"
#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using zavtest::TmpDir;

// Runs a program; gives what it wrote to standard output and error, and
// its exit status in *status.
std::string run(const std::vector<std::string> &args, int *status) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = -1;
    if (rc == 0) waitpid(pid, &st, 0);
    *status = rc == 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// What both mail servers end with: serve the script's factory on a free
// port and name the port in port_file once it listens.
const char kServe[] = R"PY(
async def main():
    loop = asyncio.get_running_loop()
    srv = await loop.create_server(factory, '127.0.0.1', 0)
    with open(port_file + '.tmp', 'w') as f: f.write(str(srv.sockets[0].getsockname()[1]))
    import os; os.rename(port_file + '.tmp', port_file)
    await asyncio.Event().wait()
asyncio.run(main())
)PY";

// The mail server.  Each mail becomes one line of the journal: the
// envelope, and what the email package reads from it; for a notification
// the per-message fields and, per recipient block, its fields.
const char kMailServer[] = R"PY(
import asyncio, email, email.policy, json, sys
from aiosmtpd.smtp import SMTP
port_file, journal = sys.argv[1], sys.argv[2]
class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return responses[:-1] + ['250-DSN', responses[-1]]
    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.original_content, policy=email.policy.compat32)
        rec = {'from': envelope.mail_from, 'to': envelope.rcpt_tos, 'subject': msg.get('Subject', ''),
               'type': msg.get_content_type(), 'report_type': msg.get_param('report-type') or '',
               'text': '', 'message': {}, 'recipients': []}
        for part in msg.walk():
            if part.get_content_type() == 'text/plain' and not rec['text']:
                rec['text'] = part.get_payload(decode=True).decode('latin-1')
            if part.get_content_type() == 'message/delivery-status':
                blocks = part.get_payload()
                if blocks:
                    rec['message'] = dict(blocks[0].items())
                    rec['recipients'] = [dict(b.items()) for b in blocks[1:]]
        with open(journal, 'a') as f:
            f.write(json.dumps(rec) + '\n')
        return '250 OK'
factory = lambda: SMTP(Handler(), hostname='mx.client.test')
)PY";

// Reads the journal back with Python too, so that no JSON is parsed here:
// one line per notification, tab-separated key=value, the Action value cut
// to its first word (RFC 3464 allows a comment behind it).
const char kJournalReader[] = R"PY(
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    per = r['recipients'][0] if r['recipients'] else {}
    fields = {
        'mailfrom': r['from'], 'rcpt': ','.join(r['to']), 'subject': r['subject'], 'type': r['type'],
        'reporttype': r['report_type'], 'blocks': str(len(r['recipients'])),
        'envid': r['message'].get('Original-Envelope-ID', ''),
        'final': per.get('Final-Recipient', ''), 'orig': per.get('Original-Recipient', ''),
        'action': (per.get('Action', '') or '').split(' ')[0].strip(), 'status': per.get('Status', ''),
        'text': r['text'].replace('\r', ' ').replace('\n', ' '),
    }
    print('\t'.join(k + '=' + v for k, v in fields.items()))
)PY";

using Fields = std::map<std::string, std::string>;

struct MailServer {
    explicit MailServer(const TmpDir &dir)
        : journal(dir.file("mail.journal")),
          proc({"/usr/bin/python3", dir.write("mailserver.py", std::string(kMailServer) + kServe), dir.file("mail.port"), journal},
               dir.file("mailserver.out")),
          reader(dir.write("reader.py", kJournalReader)) {
        EXPECT_TRUE(proc.start());
        EXPECT_TRUE(zavtest::wait_for([&] { return access(dir.file("mail.port").c_str(), F_OK) == 0; }));
        port = atoi(TmpDir::read(dir.file("mail.port")).c_str());
    }
    // The notifications taken so far, as the email package read them.
    std::vector<Fields> mails() const {
        if (access(journal.c_str(), F_OK) != 0) return {};
        int st = -1;
        std::istringstream lines(run({"/usr/bin/python3", reader, journal}, &st));
        std::vector<Fields> out;
        for (std::string line; std::getline(lines, line);) {
            Fields f;
            std::istringstream items(line);
            for (std::string item; std::getline(items, item, '\t');) {
                const size_t eq = item.find('=');
                if (eq != std::string::npos) f[item.substr(0, eq)] = item.substr(eq + 1);
            }
            out.push_back(f);
        }
        return out;
    }
    std::string journal;
    zavtest::PeerProcess proc;
    std::string reader;
    int port = 0;
};

// The Net::SMPP centre, rejecting every message it takes in its receipt.
struct RejectingCentre {
    explicit RejectingCentre(const TmpDir &dir)
        : ready(dir.file("mc.ready")),
          proc("smpp_mc.pl", {"--stat", "REJECTD", "--ready", ready, "--record", dir.file("mc.rec")},
               dir.file("mc.out")) {}
    int start() {
        if (!proc.start()) return 0;
        zavtest::wait_for([&] { return !TmpDir::read(ready).empty(); });
        return atoi(TmpDir::read(ready).c_str());
    }
    std::string ready;
    zavtest::PerlPeer proc;
};

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

TEST(SmtpDsnRoad, ReceiptsOfMailsGoBackToTheirSendersAsNotifications) {
    TmpDir dir;
    MailServer mx(dir);
    ASSERT_GT(mx.port, 0) << TmpDir::read(dir.file("mailserver.out"));
    RejectingCentre refusing(dir);
    const int mc_port = refusing.start();
    ASSERT_GT(mc_port, 0) << TmpDir::read(dir.file("mc.out"));
    const int mail_port = zavtest::free_tcp_port(), sink_port = zavtest::free_tcp_port();
    zavtest::SinkProcess sink(sink_port, {"--dlr", "--record", dir.file("sink.record")});
    zavtest::ZavdProcess zavd(dir.path());
    // Mails to 4917... go to zavsink, to 4918... to the rejecting centre;
    // every receipt goes to the outgoing SMTP connector "dsn".  The
    // incoming connector keeps the sender's whole address (by default it
    // keeps the part before "@", a phone number for the centre): the
    // notification goes there.
    zavd.write_file("routing.txt", ">4917 out\n>4918 refuse\n");
    zavd.write_config(
        "ROUTING=" + dir.file("routing.txt") + "\nROUTEDLR=dsn\nPDULOG=1\n" +
        "CONNECTOR mail <\nPROTOCOL=SMTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
        std::to_string(mail_port) + "\nDSN=1\nREGEXP_SOURCEADDR_IN=s/ //\n>\n" +
        "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" + std::to_string(sink_port) +
        "\nUSERNAME=sink\nPASSWORD=Centre-secret-7\n>\n" +
        "CONNECTOR refuse <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" + std::to_string(mc_port) +
        "\nUSERNAME=mc\nPASSWORD=Centre-secret-8\n>\n" +
        "CONNECTOR dsn <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" + std::to_string(mx.port) +
        "\nDOMAIN=gw.test\nDSN=1\nIDLETIMEOUT=5\nRETRYTIME=1\nPDULOG=1\n>\n");
    ASSERT_TRUE(sink.start()) << sink.output();
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    // The receipt is asked for with an option header: swaks has no NOTIFY.
    struct Sent {
        std::string from, to, action;
    };
    const std::vector<Sent> sent = {
        {"ann@client.test", "4917000001", "delivered"},
        {"bob@client.test", "4917000002", "delivered"},
        {"cid@client.test", "4918000003", "failed"},
    };
    std::map<std::string, std::string> ids;  // destination -> id of its message
    auto send = [&](const Sent &s) {
        int st = -1;
        const std::string out = run({"swaks", "--server", "127.0.0.1:" + std::to_string(mail_port), "--timeout", "30",
                                     "--helo", "client.test", "--from", s.from, "--to", s.to, "--header",
                                     "Subject: road", "--header", "X-ZAV-Option-DLR: 1", "--body", "Hello " + s.to},
                                    &st);
        ASSERT_EQ(st, 0) << out;
        std::smatch id;
        ASSERT_TRUE(std::regex_search(out, id, std::regex(R"(250 Message accepted \(id=(\d+)\))"))) << out;
        ids[s.to] = id[1];
    };
    for (const Sent &s : sent) send(s);
    ASSERT_TRUE(zavtest::wait_for([&] { return mx.mails().size() >= sent.size(); }, 60s))
        << zavd.log() << zavd.log("connector.dsn") << TmpDir::read(mx.journal) << TmpDir::read(dir.file("mc.out"));
    // One notice each, and no second one: a message more down each road,
    // sent once the notices are in, gets its notice after any second one
    // the first messages would have had.
    const std::vector<Sent> later = {{"dan@client.test", "4917000004", "delivered"},
                                     {"eve@client.test", "4918000005", "failed"}};
    for (const Sent &s : later) send(s);
    auto is_later = [](const Fields &m) {
        const auto rcpt = m.find("rcpt");
        return rcpt != m.end() && (rcpt->second == "dan@client.test" || rcpt->second == "eve@client.test");
    };
    ASSERT_TRUE(zavtest::wait_for(
        [&] {
            const std::vector<Fields> now = mx.mails();
            return static_cast<size_t>(std::count_if(now.begin(), now.end(), is_later)) == later.size();
        },
        60s))
        << TmpDir::read(mx.journal);
    std::vector<Fields> mails = mx.mails();
    ASSERT_EQ(mails.size(), sent.size() + later.size()) << TmpDir::read(mx.journal);
    mails.erase(std::remove_if(mails.begin(), mails.end(), is_later), mails.end());
    ASSERT_EQ(mails.size(), sent.size()) << TmpDir::read(mx.journal);
    for (const Sent &s : sent) {
        SCOPED_TRACE(s.to);
        const Fields *dsn = nullptr;
        for (const Fields &m : mails)
            if (m.at("rcpt") == s.from) dsn = &m;
        ASSERT_NE(dsn, nullptr) << TmpDir::read(mx.journal);
        const Fields &m = *dsn;
        EXPECT_EQ(m.at("type"), "multipart/report");
        EXPECT_EQ(m.at("reporttype"), "delivery-status");
        EXPECT_EQ(m.at("blocks"), "1");
        EXPECT_EQ(m.at("action"), s.action);
        EXPECT_EQ(m.at("final"), "rfc822;" + s.to);
        // The envelope id names the message the mail became; the notice
        // itself has the null reverse path.
        EXPECT_EQ(m.at("envid"), ids[s.to]);
        EXPECT_EQ(m.at("mailfrom"), "<>");
        EXPECT_EQ(m.at("subject"), s.action == "delivered" ? "Delivery notification (success)"
                                                          : "Delivery notification (failure)");
        if (s.action == "delivered") {
            EXPECT_TRUE(has(m.at("text"), "was successfully delivered to")) << m.at("text");
        }
    }
    EXPECT_EQ(zavd.stop(), 0) << zavd.stop_output();
}


// The mail server of the other road: it offers DSN, records each mail's
// envelope with its DSN parameters (xtext decoded) and, once it answered
// the mail, sends the notification for it to zavd's incoming SMTP
// connector: failed with 5.1.1 for a recipient of bounce.test, delivered
// for any other.
const char kBouncingServer[] = R"PY(
import asyncio, json, re, smtplib, sys, threading
from aiosmtpd.smtp import SMTP
port_file, journal, zavd_port = sys.argv[1], sys.argv[2], int(sys.argv[3])
def note(rec):
    with open(journal, 'a') as f:
        f.write(json.dumps(rec) + '\n')
def xtext(v):
    return re.sub(r'\+([0-9A-Fa-f]{2})', lambda m: chr(int(m.group(1), 16)), v)
def strip(arg, names):
    keep, taken = [], {}
    for w in arg.split(' '):
        k, _, v = w.partition('=')
        if k.upper() in names: taken[k.upper()] = xtext(v)
        else: keep.append(w)
    return ' '.join(keep), taken
class Peer(SMTP):
    async def smtp_MAIL(self, arg):
        arg, self.mail_params = strip(arg or '', ('RET', 'ENVID'))
        return await super().smtp_MAIL(arg)
    async def smtp_RCPT(self, arg):
        arg, self.rcpt_params = strip(arg or '', ('NOTIFY', 'ORCPT'))
        return await super().smtp_RCPT(arg)
def bounce(sender, rcpt, envid, orcpt, failed):
    text = ('From: MAILER-DAEMON@peer.test\r\nTo: ' + sender + '\r\nSubject: Delivery Status Notification\r\n'
            'MIME-Version: 1.0\r\n'
            'Content-Type: multipart/report; report-type=delivery-status; boundary="b1"\r\n\r\n'
            '--b1\r\nContent-Type: text/plain\r\n\r\nThe mail to ' + rcpt + (' failed' if failed else ' arrived') + '.\r\n'
            '--b1\r\nContent-Type: message/delivery-status\r\n\r\n'
            'Reporting-MTA: dns; peer.test\r\nOriginal-Envelope-ID: ' + envid + '\r\n\r\n'
            'Original-Recipient: ' + orcpt + '\r\nFinal-Recipient: rfc822;' + rcpt + '\r\n'
            'Action: ' + ('failed' if failed else 'delivered') + '\r\n'
            'Status: ' + ('5.1.1' if failed else '2.0.0') + '\r\n\r\n'
            '--b1--\r\n')
    try:
        with smtplib.SMTP('127.0.0.1', zavd_port, timeout=30) as s:
            s.sendmail('', [sender], text)
        note({'dsn': rcpt, 'result': 'taken'})
    except Exception as e:
        note({'dsn': rcpt, 'result': repr(e)})
class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        return responses[:-1] + ['250-DSN', responses[-1]]
    async def handle_DATA(self, server, session, envelope):
        rcpt = envelope.rcpt_tos[0]
        mp, rp = getattr(server, 'mail_params', {}), getattr(server, 'rcpt_params', {})
        note({'from': envelope.mail_from, 'to': rcpt, 'ret': mp.get('RET', ''), 'envid': mp.get('ENVID', ''),
              'notify': rp.get('NOTIFY', ''), 'orcpt': rp.get('ORCPT', '')})
        if mp.get('ENVID') and rp.get('NOTIFY', 'NEVER') != 'NEVER':
            threading.Thread(target=bounce, args=(envelope.mail_from, rcpt, mp['ENVID'], rp.get('ORCPT', ''),
                                                  rcpt.endswith('@bounce.test'))).start()
        return '250 OK'
factory = lambda: Peer(Handler(), hostname='peer.test')
)PY";

TEST(SmtpDsnRoad, NotificationsOfMailsTheGatewaySentBecomeTheSubmittersReceipts) {
    TmpDir dir;
    const int smpp_port = zavtest::free_tcp_port(), mail_port = zavtest::free_tcp_port();
    zavtest::PeerProcess mx({"/usr/bin/python3", dir.write("bouncer.py", std::string(kBouncingServer) + kServe), dir.file("mx.port"),
                             dir.file("mx.journal"), std::to_string(mail_port)},
                            dir.file("mx.out"));
    ASSERT_TRUE(mx.start());
    ASSERT_TRUE(zavtest::wait_for([&] { return access(dir.file("mx.port").c_str(), F_OK) == 0; }));
    const int mx_port = atoi(TmpDir::read(dir.file("mx.port")).c_str());
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("users.txt", "alice secret1\n");
    zavd.write_file("routing.txt", "smppin mail\n");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") +
                      "\nCONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                      std::to_string(smpp_port) + "\nUSERS=" + dir.file("users.txt") + "\n>\n" +
                      "CONNECTOR mail <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                      std::to_string(mx_port) + "\nDOMAIN=gw.test\nDSN=1\nIDLETIMEOUT=5\nRETRYTIME=1\nPDULOG=1\n>\n" +
                      "CONNECTOR mailin <\nPROTOCOL=SMTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                      std::to_string(mail_port) + "\nDSN=1\nPDULOG=1\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();

    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(smpp_port));
    ASSERT_EQ(client.bind("alice", "secret1"), 0u) << zavd.log();
    struct Case {
        std::string dest, stat;
    };
    const std::vector<Case> cases = {{"4795001@mail.test", "DELIVRD"}, {"4795002@bounce.test", "UNDELIV"}};
    for (const Case &k : cases) {
        zavtest::SmppMessage m;
        m.source = "4790000000";
        m.destination = k.dest;
        m.text = "with notification";
        m.registered_delivery = 1;
        ASSERT_EQ(client.submit(m, k.dest).size(), 1u);
    }
    ASSERT_TRUE(client.wait_answered(30000));
    const bool all = client.wait_receipts(cases.size(), 60000);
    const std::string journal = TmpDir::read(dir.file("mx.journal"));
    ASSERT_TRUE(all) << journal << zavd.log() << zavd.log("connector.mailin") << zavd.log("connector.mail");
    std::map<std::string, std::string> tag_of, stat, text;
    for (const auto &s : client.submits()) tag_of[s.message_id] = s.tag;
    for (const auto &r : client.receipts()) {
        stat[tag_of[r.id]] = r.stat;
        text[tag_of[r.id]] = r.text;
    }
    for (const Case &k : cases) {
        SCOPED_TRACE(k.dest);
        // The mail asked for notifications under an envelope id that the
        // notification names back.
        std::smatch mail;
        ASSERT_TRUE(std::regex_search(journal, mail,
                                      std::regex(R"re("to": ")re" + k.dest + R"re(", "ret": "HDRS", "envid": "(QE[0-9]+)", )re"
                                                 R"re("notify": "SUCCESS,FAILURE", "orcpt": "rfc822;)re" + k.dest + "\"")))
            << journal;
        EXPECT_TRUE(has(journal, R"({"dsn": ")" + k.dest + R"(", "result": "taken"})")) << journal;
        EXPECT_EQ(stat[k.dest], k.stat) << text[k.dest];
    }
    // The failure's enhanced status code is the receipt's error.
    EXPECT_TRUE(has(text["4795002@bounce.test"], "err:511")) << text["4795002@bounce.test"];
    EXPECT_EQ(client.receipt_count(), cases.size());
    EXPECT_TRUE(client.unbind());
    EXPECT_EQ(zavd.stop(), 0);
}

}  // namespace
