// Incoming SMTP connectors of the real zavd, delivered to by independent
// mail clients (swaks and Python's smtplib, plus a raw socket where the
// test needs bytes no client writes), with zavsink as the message centre
// behind an outgoing SMPP connector: every mail taken must reach the
// centre once per recipient.
//
// Shown here: plain, STARTTLS and authenticated mails (PLAIN, LOGIN,
// CRAM-MD5; a wrong password of the right length gets 535; wrong CRAM-MD5
// digests lock the account as wrong passwords do, and the connector's own
// CRAM-MD5 credentials pass the account's checks), pipelined
// commands, a mail to 100 recipients, an oversized mail (552, and the
// session stays usable), TLS required before mail commands, a command
// injected behind STARTTLS in the same packet (thrown away), and delivery
// status notifications of every action (answered 250, no message made,
// a 5.1.1 bounce reported as failed and never as delivered).  No password
// and no base64 form of one reaches the log.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/zrpoption.h"
#include "support/certs.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"

// Each test builds a Gateway, which writes the users, routing and connector settings into a
// directory of its own and starts the sink and the daemon. Client programs then run one after
// another against the port of one connector, and their output is matched as text. The sink's
// record file shows which messages arrived and with what text. The order within a test matters:
// start, deliver, wait until the expected number is recorded, compare, stop the daemon, and then
// search its logs.
extern char **environ;

namespace {

using namespace std::chrono_literals;
using zavtest::TmpDir;

// Runs a program; gives what it wrote to standard output and error, and
// its exit status in *status.
std::string run(const std::vector<std::string> &args, int *status = nullptr) {
    // fds[0] is the end read here and fds[1] the end the child writes to. If no pipe can be made,
    // the result is empty and *status keeps the caller's value.
    int fds[2];
    if (pipe(fds) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both streams go into one pipe, so a single loop drains them and an error text or Python
    // traceback appears in the returned string. With a pipe for each, the child could block on the
    // one not being read.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char *> argv;
    // The vector only borrows the characters of args, which outlive the call. The cast is needed
    // because the spawn interface takes non-const pointers, and the null pointer pushed afterwards
    // marks the end of the list.
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The "p" form searches PATH, so callers can pass plain names such as swaks or python3.
    // Failure comes back as the return value, and rc guards the reading and waiting below.
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to give up its copy of the write end before reading. While it stayed open,
    // read would never report end of file and the loop would hang after the child had exited.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = -1;
    // Waiting comes after the pipe is drained: a child with more output than the pipe holds would
    // otherwise block in write while the parent blocked here. It also reaps the child.
    if (rc == 0) waitpid(pid, &st, 0);
    // -1 stands for a program that could not be spawned or was ended by a signal, so it can't be
    // confused with an exit code, which is 0 to 255.
    if (status != nullptr) *status = rc == 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Gives two upper-case digits per byte, the form in which the tests look for texts in the sink's
// record: "Hi" becomes "4869". Taking each byte as unsigned keeps values from 0x80 up from turning
// into a negative index.
std::string hex(const std::string &bytes) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// Base64 with padding, used to search the logs for passwords in the form in which AUTH LOGIN sends
// them. Three bytes make four characters, and one or two bytes left over are handled after the
// loop.
std::string b64(const std::string &s) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        // The casts prevent sign extension from spoiling the higher bits. v holds at most 24 bits,
        // so v >> 18 is already below 64 and needs no mask, unlike the other three indexes.
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    // One byte left over fills two characters: "A" is 0x41, v is 0x410000, both indexes are 16,
    // and the result is "QQ==". Two bytes left over fill three characters and take one "=". For a
    // length divisible by three neither branch runs.
    if (i + 1 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == s.size()) {
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

// destination -> texts (hex) the centre took for it.
std::multimap<std::string, std::string> centre_record(const std::string &path) {
    // A multimap keeps repeated deliveries apart: a message that reached the centre twice gives
    // count(dest) == 2, where a plain map would hide it.
    std::multimap<std::string, std::string> out;
    std::istringstream lines(TmpDir::read(path));
    std::string line;
    while (std::getline(lines, line)) {
        // The record also holds lines for reports and acknowledgements. They are no messages, and
        // counting them would upset every comparison of sizes.
        if (line.rfind("report ", 0) == 0 || line.rfind("ack ", 0) == 0) continue;
        std::vector<std::string> f;
        // Splits at each single space and keeps empty fields, so "a  b" gives three fields.
        // Reading with >> would swallow the empty one and shift the fields behind it, which are
        // picked by position.
        for (size_t at = 0;;) {
            const size_t sp = line.find(' ', at);
            f.push_back(line.substr(at, sp == std::string::npos ? sp : sp - at));
            if (sp == std::string::npos) break;
            at = sp + 1;
        }
        // The third field is the destination and the sixth the text. A line of five fields is
        // still a message, entered with an empty text, and shorter lines are passed over.
        if (f.size() < 5) continue;
        out.emplace(f[2], f.size() > 5 ? f[5] : "");
    }
    return out;
}

const char kUser[] = "alice";
// This is both alice's password in users.txt and the password of the connectors "auth" and "cram".
// The wrong passwords tried for her have the same length, so a check of the length alone could not
// pass the tests.
const char kPass[] = "A-pass-1";
// bob's password B-pass-2 as MD5 digest; carol's C-pass-3 in crypt form
// (openssl passwd -6).
const char kBobMd5[] = "0be32ab8f39f63377aece4ecbb8bc527";
const char kCarolCrypt[] =
    "$6$Zs4ltZs4$A8UNqsl9Wyl0NX67KLTEIxovEflSOQhZ5XzUHzAXtNCTfeH9id5ynn1gnJ94lpHXQEWEWQ7/VFBp351Qjix1U1";
// The xcram connector's own user name and password; dave's account keeps
// another password and allows one session.
const char kConnPass[] = "D-conn-4";

// The mail clients' dialogues that swaks cannot give, one per argument;
// each prints "name: result" lines.
const char kClient[] = R"PY(
import smtplib, socket, ssl, sys, time

what, port = sys.argv[1], int(sys.argv[2])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

def raw(sock, data):
    sock.sendall(data.encode())

def replies(f, n):
    out = []
    while len(out) < n:
        line = f.readline()
        if not line:
            break
        line = line.decode().rstrip('\r\n')
        if line[3:4] == ' ':
            out.append(line)
    return out

if what == 'plain':
    s = smtplib.SMTP('127.0.0.1', port, timeout=30)
    code, _ = s.ehlo('client.example')
    print('ehlo:', code, 'dsn' if s.has_extn('dsn') else 'nodsn', 'starttls' if s.has_extn('starttls') else '')
    r = s.sendmail('py@b.example', ['4917000020'], 'Subject: py\r\n\r\nHello from smtplib\r\n.dot\r\n')
    print('sent:', r)
    s.quit()
elif what == 'starttls':
    s = smtplib.SMTP('127.0.0.1', port, timeout=30)
    s.ehlo()
    print('starttls:', s.starttls(context=ctx)[0])
    s.ehlo()
    print('after:', 'starttls' if s.has_extn('starttls') else 'no-starttls')
    s.sendmail('py@b.example', ['4917000021'], 'Subject: tls\r\n\r\nOver TLS\r\n')
    s.quit()
elif what == 'hundred':
    s = smtplib.SMTP('127.0.0.1', port, timeout=60)
    rcpts = ['491710%04d' % i for i in range(100)]
    code, msg = s.ehlo()
    s.mail('many@b.example')
    for r in rcpts:
        s.rcpt(r)
    code, msg = s.data('Subject: many\r\n\r\nTo a hundred\r\n')
    print('data:', code, msg.decode())
    s.quit()
elif what == 'oversized':
    s = smtplib.SMTP('127.0.0.1', port, timeout=30)
    try:
        s.sendmail('big@b.example', ['4917000030'], 'Subject: big\r\n\r\n' + ('x' * 70 + '\r\n') * 100)
        print('big: taken')
    except smtplib.SMTPDataError as e:
        print('big:', e.smtp_code)
    s.rset()
    s.sendmail('big@b.example', ['4917000031'], 'Subject: small\r\n\r\nsmall after big\r\n')
    print('small: taken')
    s.quit()
elif what == 'pipelined':
    sock = socket.create_connection(('127.0.0.1', port), timeout=30)
    f = sock.makefile('rb')
    replies(f, 1)
    raw(sock, 'EHLO p\r\nMAIL FROM:<pipe@b.example>\r\nRCPT TO:<4917000040>\r\nRCPT TO:<4917000041>\r\nDATA\r\n')
    print('replies:', ' | '.join(r[:3] for r in replies(f, 5)))
    raw(sock, 'Subject: pipe\r\n\r\npipelined\r\n.\r\nNOOP\r\nQUIT\r\n')
    print('end:', ' | '.join(replies(f, 3)))
elif what == 'inject':
    sock = socket.create_connection(('127.0.0.1', port), timeout=30)
    f = sock.makefile('rb')
    replies(f, 1)
    raw(sock, 'EHLO i\r\n')
    replies(f, 1)
    raw(sock, 'STARTTLS\r\nMAIL FROM:<evil@b.example>\r\n')
    print('starttls:', replies(f, 1)[0])
    t = ctx.wrap_socket(sock, server_hostname='localhost')
    tf = t.makefile('rb')
    t.sendall(b'RCPT TO:<4917000050>\r\n')
    line = tf.readline().decode().rstrip()
    print('rcpt:', line if line else 'closed')
elif what == 'tlsrequired':
    sock = socket.create_connection(('127.0.0.1', port), timeout=30)
    f = sock.makefile('rb')
    replies(f, 1)
    raw(sock, 'EHLO r\r\nNOOP\r\nMAIL FROM:<a@b.example>\r\nRSET\r\nQUIT\r\n')
    print('replies:', ' | '.join(replies(f, 5)))
elif what == 'cram':
    s = smtplib.SMTP('127.0.0.1', port, timeout=30)
    s.ehlo()
    print('auth:', s.has_extn('auth') and s.esmtp_features['auth'])
    s.user, s.password = sys.argv[3], sys.argv[4]
    dest = sys.argv[5] if len(sys.argv) > 5 else '4917000060'
    try:
        code, _ = s.auth('CRAM-MD5', s.auth_cram_md5)
        print('login:', code)
        s.sendmail('cram@b.example', [dest], 'Subject: cram\r\n\r\ncram-md5\r\n')
        print('sent: ok')
    except smtplib.SMTPAuthenticationError as e:
        print('login:', e.smtp_code)
    s.quit()
elif what == 'login':
    # smtplib's own choice of method: with LOGIN the only one offered it
    # sends the user name with the AUTH line, as RFC 4954 allows.
    s = smtplib.SMTP('127.0.0.1', port, timeout=30)
    s.ehlo()
    print('auth:', s.has_extn('auth') and s.esmtp_features['auth'])
    try:
        code, _ = s.login(sys.argv[3], sys.argv[4])
        print('login:', code)
        s.sendmail('login@b.example', [sys.argv[5]], 'Subject: login\r\n\r\nlogin with smtplib\r\n')
        print('sent: ok')
    except smtplib.SMTPAuthenticationError as e:
        print('login:', e.smtp_code)
    s.quit()
elif what == 'cramseq':
    # CRAM-MD5 logins of one user, one per password given: 'one' tries them
    # all on one connection, 'each' opens a connection for each and keeps
    # them all open to the end.  After a log-in a mail goes to dest ('-':
    # none).
    how, user, dest, codes, held = sys.argv[3], sys.argv[4], sys.argv[5], [], []
    for pw in sys.argv[6:]:
        if how == 'each' or not held:
            s = smtplib.SMTP('127.0.0.1', port, timeout=30)
            s.ehlo()
            held.append(s)
        s.user, s.password = user, pw
        try:
            codes.append(str(s.auth('CRAM-MD5', s.auth_cram_md5)[0]))
            if dest != '-':
                s.sendmail('cram@b.example', [dest], 'Subject: cram\r\n\r\ncram-md5\r\n')
                codes.append('sent')
        except smtplib.SMTPAuthenticationError as e:
            codes.append(str(e.smtp_code))
    print('logins:', ' '.join(codes))
    for s in held:
        s.quit()
elif what == 'dialogue':
    # One reply per line; the argument after DATA is the mail's text.
    sock = socket.create_connection(('127.0.0.1', port), timeout=30)
    f = sock.makefile('rb')
    replies(f, 1)
    out, args, i = [], sys.argv[3:], 0
    while i < len(args):
        line = args[i]
        if line == 'DATA' and i + 1 < len(args):
            raw(sock, 'DATA\r\n')
            out += replies(f, 1)
            raw(sock, args[i + 1] + '\r\n.\r\n')
            i += 1
        else:
            raw(sock, line + '\r\n')
        out += replies(f, 1)
        i += 1
    print('replies:', ' | '.join(out))
elif what == 'smuggle':
    # After DATA, the text (backslash escapes decoded) and CRLF . CRLF in
    # one write, then QUIT; every reply until the server closes.
    sock = socket.create_connection(('127.0.0.1', port), timeout=30)
    f = sock.makefile('rb')
    replies(f, 1)
    raw(sock, 'EHLO s\r\nMAIL FROM:<mx@b.example>\r\nRCPT TO:<' + sys.argv[3] + '>\r\nDATA\r\n')
    replies(f, 4)
    sock.sendall(sys.argv[4].encode().decode('unicode_escape').encode('latin-1') + b'\r\n.\r\nQUIT\r\n')
    out = []
    while True:
        line = f.readline()
        if not line:
            break
        out.append(line.decode().rstrip('\r\n'))
    print('replies:', ' | '.join(out))
elif what == 'notify':
    s = smtplib.SMTP('127.0.0.1', port, timeout=30)
    for d in sys.argv[3:]:
        s.sendmail('n@b.example', [d], 'Subject: n\r\n\r\nreport wanted\r\n', rcpt_options=['NOTIFY=SUCCESS,FAILURE'])
    print('notify: done')
    s.quit()
elif what == 'dsn':
    # One notification per line of the table: action, status, reference.
    s = smtplib.SMTP('127.0.0.1', port, timeout=30)
    for row in sys.argv[3:]:
        action, status, ref, dest = row.split(',')
        # Written by hand: the email package wants the delivery-status
        # fields as message objects of its own.
        m = ('Subject: Delivery Status Notification\r\nMIME-Version: 1.0\r\n'
             'Content-Type: multipart/report; report-type=delivery-status; boundary="b0"\r\n\r\n'
             '--b0\r\nContent-Type: text/plain\r\n\r\nYour message was ' + action + '.\r\n'
             '--b0\r\nContent-Type: message/delivery-status\r\n\r\n'
             'Reporting-MTA: dns; mx.example\r\nOriginal-Envelope-ID: ' + ref + '\r\n\r\n'
             'Original-Recipient: rfc822;' + dest + '\r\n'
             'Final-Recipient: rfc822;' + dest + '\r\nAction: ' + action + '\r\nStatus: ' + status +
             '\r\n\r\n--b0--\r\n')
        code, msg = s.ehlo(), None
        s.mail('')
        s.rcpt('postmaster')
        code, msg = s.data(m)
        print('dsn:', action, status, code, msg.decode())
    s.quit()
)PY";

// zavd with the incoming SMTP connectors and "out" to zavsink.
struct Gateway {
    // Members are initialised in the order of their declaration, not of this list, so dir and the
    // ports have values before certs, zavd and sink use them. All settings are written here,
    // before start() runs either program.
    Gateway()
        : certs(dir.path()), mail_port(zavtest::free_tcp_port()), auth_port(zavtest::free_tcp_port()),
          cram_port(zavtest::free_tcp_port()), tls2_port(zavtest::free_tcp_port()),
          local_port(zavtest::free_tcp_port()), trusted_port(zavtest::free_tcp_port()),
          opts_port(zavtest::free_tcp_port()), users_port(zavtest::free_tcp_port()),
          xcram_port(zavtest::free_tcp_port()), sink_port(zavtest::free_tcp_port()), zavd(dir.path()),
          sink(sink_port, {"--record", dir.file("sink.record")}) {
        // bob's password is kept as its MD5 digest, carol's in crypt form;
        // dave allows one session.
        zavd.write_file("users.txt", std::string(kUser) + " " + kPass + " USER\n" + "bob md5:" + kBobMd5 +
                                         " USER\ncarol C-unused-0 USER,CRYPT_PASSWORD=" + kCarolCrypt +
                                         "\ndave D-acct-4 USER,MAXSESSIONS=1\n");
        // Each incoming connector needs a line here that leads to "out", so that the one sink sees
        // the mails of them all. A connector added below has to be added here too.
        zavd.write_file("routing.txt",
                        "mail out\nauth out\ncram out\ntls2 out\nlocal out\ntrusted out\nopts out\nusers out\n"
                        "xcram out\n");
        // A key file without TLS would make the connector speak TLS from
        // the first byte.
        const std::string keyfile = "SSL_KEYFILE=" + certs.server_key_file() + "\n";
        // Builds one CONNECTOR block for an incoming SMTP connector on the loopback address. The
        // closing ">" follows extra directly, so extra has to end with a newline or the bracket
        // would join its last setting.
        auto in = [&](const char *name, int port, const std::string &extra) {
            return std::string("CONNECTOR ") + name + " <\nPROTOCOL=SMTP\nTYPE=INCOMING\nINSTANCES=3\n" +
                   "ADDRESS=127.0.0.1:" + std::to_string(port) + "\n" + extra + ">\n";
        };
        // The centre's message ids are the references of the pending
        // reports; a notification names them as "QE" and the id.
        zavd.write_config("ROUTING=routing.txt\nPDULOG=1\n" +
                          in("mail", mail_port, "TLS=1\nDSN=1\nDLR_IDSTRIP=2\nMAXMESSAGELENGTH=2000\n" + keyfile) +
                          in("auth", auth_port, "XAUTH=LOGIN\nUSERS=users.txt\nXAUTHUSERNAME=alice\nXAUTHPASSWORD=" +
                                                    std::string(kPass) + "\n") +
                          in("cram", cram_port,
                             "XAUTH=CRAM-MD5\nUSERS=users.txt\nXAUTHUSERNAME=alice\nXAUTHPASSWORD=" +
                                 std::string(kPass) + "\n") +
                          in("tls2", tls2_port, "TLS=2\n" + keyfile) +
                          in("local", local_port, "LOCALDOMAINS=gw.example\nLOCALIPS=10.9.9.9\n") +
                          in("trusted", trusted_port, "LOCALDOMAINS=gw.example\nLOCALIPS=127.0.0.1\n") +
                          in("opts", opts_port, "USESENDER=1\nUSESUBJECT=1\nREJECT_EMPTY=1\n") +
                          // Users and no XAUTH: CRAM-MD5 is the one method offered.
                          in("users", users_port, "USERS=users.txt\n") +
                          in("xcram", xcram_port,
                             "XAUTH=CRAM-MD5\nUSERS=users.txt\nXAUTHUSERNAME=dave\nXAUTHPASSWORD=" +
                                 std::string(kConnPass) + "\n") +
                          "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                          std::to_string(sink_port) + "\nUSERNAME=sink\nPASSWORD=Centre-secret-7\nDCS_FOR_IA5=0\n>\n");
        // The stream is a temporary, so the script is flushed and closed at the end of this
        // statement and is complete on disk before py() first runs it.
        std::ofstream(dir.file("client.py")) << kClient;
    }
    // The sink starts first so that the outgoing connector finds its centre listening. If the sink
    // fails, zavd is not started at all, and the tests stop at their ASSERT with the output of
    // both.
    bool start() { return sink.start() && zavd.start(); }
    // Runs the client script with the dialogue's name and the port, and the strings of more follow
    // from sys.argv[3] on. The exit status is not passed on: a script that fails shows in its
    // output, where the expected lines are missing.
    std::string py(const std::string &what, int port, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"python3", dir.file("client.py"), what, std::to_string(port)};
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    }
    // Adds the server, the timeout and the EHLO name common to all swaks runs in front of the
    // test's own options. A status other than 0 tells that swaks did not get its mail through.
    std::string swaks(int port, std::vector<std::string> more, int *status = nullptr) {
        std::vector<std::string> args = {"swaks", "--server", "127.0.0.1:" + std::to_string(port), "--timeout", "30",
                                         "--helo", "swaks.example"};
        args.insert(args.end(), more.begin(), more.end());
        return run(args, status);
    }
    std::string record() const { return dir.file("sink.record"); }
    // Waits until the centre has taken n messages.
    std::multimap<std::string, std::string> taken(size_t n) {
        // The file is read again every 50 ms, for 60 seconds at most. Running out of time is not
        // reported here: the caller gets what has arrived and must compare the size itself.
        for (auto end = std::chrono::steady_clock::now() + 60s;
             centre_record(record()).size() < n && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(50ms);
        return centre_record(record());
    }
    // dir is declared first because the members below take paths from it. Members are destroyed in
    // reverse order, so the directory goes last, after the objects for the sink and the daemon.
    TmpDir dir;
    zavtest::Certs certs;
    int mail_port, auth_port, cram_port, tls2_port, local_port, trusted_port, opts_port, users_port, xcram_port,
        sink_port;
    zavtest::ZavdProcess zavd;
    zavtest::SinkProcess sink;
};

// A substring search, so an expected text may be just the start of a reply: "221" at the end of a
// pattern also matches "221 Closing connection".
bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// Sends mails one after another through several connectors and waits for the centre only once,
// near the end. Each accepted mail raises expected, so a case added here must raise it too and
// name its destination in one of the lists below.
TEST(SmtpServerRoad, MailsOfSwaksAndSmtplibReachTheCentreOncePerRecipient) {
    Gateway gw;
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log() << gw.sink.output();
    // Counts recipients, not mails, since the centre gets one message for each. The steps below
    // add up to 110: the hundred of one mail and ten others.
    size_t expected = 0;
    int st = -1;

    // swaks: plain, two recipients; STARTTLS; a wrong LOGIN, then the right one.
    std::string out = gw.swaks(gw.mail_port, {"--from", "swaks@b.example", "--to", "4917000001,4917000002",
                                              "--header", "Subject: plain", "--body", "Hello plain"},
                               &st);
    EXPECT_EQ(st, 0) << out;
    // The reply lists one message id per recipient, separated by commas, so two ids show that both
    // recipients were taken.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(250 Message accepted \(id=\d+,\d+\))"))) << out;
    expected += 2;
    out = gw.swaks(gw.mail_port, {"--tls", "--from", "swaks@b.example", "--to", "4917000003", "--body", "Hello TLS"},
                   &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_TRUE(has(out, "220 Ready to start TLS")) << out;
    EXPECT_TRUE(has(out, "250 Message accepted")) << out;
    expected += 1;
    out = gw.swaks(gw.auth_port, {"--from", "swaks@b.example", "--to", "4917000004", "--auth", "LOGIN", "--auth-user",
                                  kUser, "--auth-password", "A-pass-2", "--body", "wrong"},
                   &st);
    // "A-pass-2" differs from the right password in its last character only. This single failure
    // does not lock alice, so the next run can log in with the right one.
    EXPECT_NE(st, 0);
    EXPECT_TRUE(has(out, "535 auth failure")) << out;
    out = gw.swaks(gw.auth_port, {"--from", "swaks@b.example", "--to", "4917000005", "--auth", "LOGIN",
                                  "--auth-user", kUser, "--auth-password", kPass, "--body", "Hello auth"},
                   &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_TRUE(has(out, "235 Go Ahead")) << out;
    expected += 1;
    // Without AUTH the mail commands are refused; PLAIN is not offered there.
    out = gw.swaks(gw.auth_port, {"--from", "swaks@b.example", "--to", "4917000006"}, &st);
    // Only the reply is checked. The same destination is used for the PLAIN attempt below, and
    // neither run may bring it into the centre's record.
    EXPECT_TRUE(has(out, "530 Authentication required")) << out;
    out = gw.swaks(gw.auth_port, {"--from", "swaks@b.example", "--to", "4917000006", "--auth", "PLAIN", "--auth-user",
                                  kUser, "--auth-password", kPass},
                   &st);
    // swaks is told to use PLAIN, but the connector offers just the method named by its XAUTH,
    // which is LOGIN.
    EXPECT_NE(st, 0) << out;

    // smtplib.
    out = gw.py("plain", gw.mail_port);
    EXPECT_TRUE(has(out, "ehlo: 250 dsn starttls")) << out;
    // sendmail returns a dictionary of the recipients that were refused, so an empty one means
    // that the mail was taken for all of them.
    EXPECT_TRUE(has(out, "sent: {}")) << out;
    expected += 1;
    out = gw.py("starttls", gw.mail_port);
    EXPECT_TRUE(has(out, "starttls: 220")) << out;
    // The second EHLO goes out inside TLS, where the extension must no longer be offered. Before
    // TLS the same port did offer it, as the "plain" run shows.
    EXPECT_TRUE(has(out, "after: no-starttls")) << out;
    expected += 1;
    out = gw.py("cram", gw.cram_port, {kUser, kPass});
    // smtplib keeps a space in front of the method list and print adds another, hence " +". The
    // newline right behind the name proves that no second method is offered.
    EXPECT_TRUE(std::regex_search(out, std::regex("auth: +CRAM-MD5\n"))) << out;
    EXPECT_TRUE(has(out, "login: 235")) << out;
    EXPECT_TRUE(has(out, "sent: ok")) << out;
    expected += 1;
    out = gw.py("cram", gw.cram_port, {kUser, "A-pass-2"});
    EXPECT_TRUE(has(out, "login: 535")) << out;
    out = gw.py("pipelined", gw.mail_port);
    // EHLO, MAIL, two RCPT and DATA go out in one write. Five final replies in that order show
    // that commands waiting in the buffer are neither lost nor answered out of turn.
    EXPECT_TRUE(has(out, "replies: 250 | 250 | 250 | 250 | 354")) << out;
    // The text, its closing dot, NOOP and QUIT also share one write. NOOP gets a reply of its own,
    // so the bytes behind the dot were read as commands and not as mail text.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(end: 250 Message accepted \(id=\d+,\d+\) \| 250 ok \| 221)")))
        << out;
    expected += 2;
    out = gw.py("hundred", gw.mail_port);
    // Ninety-nine ids followed by a comma and one without make a hundred, one for each RCPT of
    // this single mail.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(data: 250 Message accepted \(id=(\d+,){99}\d+\))"))) << out;
    expected += 100;
    out = gw.py("oversized", gw.mail_port);
    // The body is 100 lines of 72 bytes, 7200 in all, against the MAXMESSAGELENGTH of 2000 set for
    // "mail". The small mail then goes over the same connection, so its success shows that the
    // refusal did not end the session.
    EXPECT_TRUE(has(out, "big: 552")) << out;
    EXPECT_TRUE(has(out, "small: taken")) << out;
    expected += 1;
    out = gw.py("tlsrequired", gw.tls2_port);
    // One reply for each of the five commands. EHLO, NOOP, RSET and QUIT work without TLS, and
    // only MAIL is held back until STARTTLS.
    EXPECT_TRUE(has(out, "replies: 250 ok | 250 ok | 530 Must issue a STARTTLS command first | 250 Reset state | 221"))
        << out;
    out = gw.py("inject", gw.mail_port);
    EXPECT_TRUE(has(out, "starttls: 220 Ready to start TLS")) << out;
    // After the handshake the client sends RCPT without a MAIL of its own. Had the MAIL sent in
    // plain text been kept, RCPT would be accepted. A refusal and a closed connection are both
    // right.
    EXPECT_TRUE(has(out, "rcpt: 503 Need MAIL first") || has(out, "rcpt: closed")) << out;

    // The daemon may answer a client before the message has reached the centre, so the record is
    // compared only after this wait.
    const auto record = gw.taken(expected);
    EXPECT_EQ(record.size(), expected) << TmpDir::read(gw.record());
    for (const char *dest : {"4917000001", "4917000002", "4917000003", "4917000005", "4917000020", "4917000021",
                             "4917000040", "4917000041", "4917000060", "4917000031"})
        EXPECT_EQ(record.count(dest), 1u) << dest;
    // The numbers are built as the client builds them: i = 7 gives 4917100007. Together with the
    // ten destinations above they account for all 110 expected messages.
    for (int i = 0; i < 100; i++) {
        char d[32];
        snprintf(d, sizeof d, "491710%04d", i);
        EXPECT_EQ(record.count(d), 1u) << d;
    }
    // In this order: the wrong LOGIN password, the runs without a usable login, the oversized
    // mail, and the recipient sent after the injected MAIL.
    for (const char *dest : {"4917000004", "4917000006", "4917000030", "4917000050"})
        EXPECT_EQ(record.count(dest), 0u) << dest;
    // Returns an empty string for a destination that is missing, so the comparison fails with a
    // message instead of dereferencing end().
    auto text = [&](const char *dest) {
        auto it = record.find(dest);
        return it == record.end() ? std::string() : it->second;
    };
    EXPECT_TRUE(has(text("4917000001"), hex("Hello plain"))) << text("4917000001");
    // The blank lines swaks puts after its body end the mail, not the text.
    EXPECT_EQ(text("4917000001"), hex("Hello plain"));
    EXPECT_EQ(text("4917000005"), hex("Hello auth"));
    // The dot smtplib put in front of ".dot" is gone again.
    EXPECT_TRUE(has(text("4917000020"), hex("Hello from smtplib\n.dot"))) << text("4917000020");
    // Two dots in the record would mean that the dot added for transport had been passed on as
    // part of the text.
    EXPECT_FALSE(has(text("4917000020"), hex("..dot")));
    EXPECT_TRUE(has(text("4917000021"), hex("Over TLS"))) << text("4917000021");

    // The daemon is stopped before its logs are searched, and a return value of 0 is itself part
    // of the test.
    EXPECT_EQ(gw.zavd.stop(), 0) << gw.zavd.stop_output();
    const std::string general = gw.zavd.log();
    // The refused logins, the 552 and the commands out of order above are the client's doing, so
    // none of them may be logged as an ERROR.
    EXPECT_FALSE(has(general, "ERROR")) << general;
    // The dialogues are in the PDU logs, with the credentials masked.
    const std::string pdus = gw.zavd.log("pdu.mail") + gw.zavd.log("pdu.auth") + gw.zavd.log("pdu.cram");
    EXPECT_TRUE(has(pdus, "Read MAIL FROM:<swaks@b.example>")) << pdus;
    EXPECT_TRUE(has(pdus, "Write 235 Go Ahead")) << pdus;
    // Lines that carry credentials appear as "***". The line itself stays in the log, so the
    // dialogue can still be followed.
    EXPECT_TRUE(has(pdus, "Read ***")) << pdus;
    EXPECT_TRUE(has(pdus, "Read AUTH LOGIN")) << pdus;
    // The general, PDU and debug logs are searched as one text, so a password that is masked in
    // one of them but written in another is still found.
    const std::string all = general + pdus + gw.zavd.log("debug");
    for (const std::string &secret : {std::string(kPass), b64(kPass), std::string("A-pass-2"), b64("A-pass-2"),
                                      b64(std::string("\0alice\0A-pass-1", 16))})
        EXPECT_FALSE(has(all, secret)) << secret;
}

// First sends mails that ask for reports, so that the daemon has references waiting, then sends
// notifications that name those references. The result is read in two places: the centre must get
// nothing from the notifications, and the connector's log must show just the reports that were
// due.
TEST(SmtpServerRoad, NotificationsReportTheOutcomeTheyGiveWithoutMakingMessages) {
    Gateway gw;
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log() << gw.sink.output();
    // Messages that want reports, each to a destination of its own; the
    // centre's record gives the id each was taken under.
    const std::vector<std::string> dests = {"4917000091", "4917000092", "4917000093", "4917000094",
                                            "4917000095", "4917000096"};
    std::vector<std::string> args = dests;
    std::string out = gw.py("notify", gw.mail_port, args);
    ASSERT_TRUE(has(out, "notify: done")) << out;
    // Called only to wait. The record must be complete before the ids are looked up, and the
    // returned map does not hold the ids.
    gw.taken(dests.size());
    std::map<std::string, std::string> id_of;
    {
        // centre_record drops the first field, which is the id needed here, so the lines are read
        // once more: id, sender, destination.
        std::istringstream lines(TmpDir::read(gw.record()));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string id, src, dst;
            f >> id >> src >> dst;
            id_of[dst] = id;
        }
    }
    // This must stop the test. A destination without an id would give a bare "QE" as its reference
    // below, and the later checks would say nothing.
    ASSERT_EQ(id_of.size(), dests.size()) << TmpDir::read(gw.record());
    // An empty ref is filled in from id_of once the table is built, while a row that brings its
    // own keeps it. dest is a number of its own in each row, because the log is searched by it.
    struct Row {
        const char *action, *status, *dest;
        std::string ref;
        int report;  // status of the report made (0: none)
    };
    // The action decides, not the class of the code: "failed" with 4.4.7 is as final as with
    // 5.1.1, while "delayed" with 4.4.1 makes no report. "expanded" counts as delivered.
    std::vector<Row> rows = {
        {"delivered", "2.0.0", "4917000091", "", ZRP_STATUS_DELIVERED},
        // Matched as RELAYED, which the wish NOTIFY gives (DLR 1) does not
        // take: no report message for it.
        {"relayed", "2.0.0", "4917000092", "", 0},
        {"expanded", "2.0.0", "4917000093", "", ZRP_STATUS_DELIVERED},
        {"failed", "5.1.1", "4917000094", "", ZRP_STATUS_FAILED},
        {"failed", "4.4.7", "4917000095", "", ZRP_STATUS_FAILED},
        {"delayed", "4.4.1", "4917000096", "", 0},
        // Not ours: no "QE" in front, and a reference nothing waits for.
        {"delivered", "2.0.0", "4917000099", "9000000007", 0},
        {"failed", "5.1.1", "4917000098", "QE9000000008", 0},
    };
    // An id of 123 becomes "QE123", which fits the DLR_IDSTRIP=2 of the "mail" connector. The two
    // foreign references are not empty and stay as they are.
    for (Row &r : rows)
        if (r.ref.empty()) r.ref = "QE" + id_of[r.dest];
    args.clear();
    // The client splits each argument at the commas into exactly four parts, so no field may
    // contain a comma.
    for (const Row &r : rows) args.push_back(std::string(r.action) + "," + r.status + "," + r.ref + "," + r.dest);
    out = gw.py("dsn", gw.mail_port, args);
    // The notifications with foreign references get 250 as well. The reply is a bare "ok" without
    // an id, unlike that of an accepted mail.
    for (const Row &r : rows)
        EXPECT_TRUE(has(out, std::string("dsn: ") + r.action + " " + r.status + " 250 ok")) << out;
    // A plain mail afterwards: the notifications made nothing for the centre.
    int st = -1;
    const std::string sw =
        gw.swaks(gw.mail_port, {"--from", "a@b.example", "--to", "4917000080", "--body", "after"}, &st);
    EXPECT_EQ(st, 0) << sw;
    // Seven messages: the six that asked for reports and the plain mail sent last. A message made
    // from a notification would raise the number.
    const auto record = gw.taken(dests.size() + 1);
    EXPECT_EQ(record.size(), dests.size() + 1) << TmpDir::read(gw.record());
    EXPECT_EQ(record.count("4917000080"), 1u);
    EXPECT_EQ(gw.zavd.stop(), 0) << gw.zavd.stop_output();
    // Each report message made is logged as a received report with its
    // destination (008) and status (061).
    const std::string log = gw.zavd.log("connector.mail");
    // "." does not match a newline in these patterns, so the destination and the status have to
    // stand in the same log line. The captured digits are the status.
    for (const Row &r : rows) {
        const std::regex made(std::string(R"(RECEIVE OK \(dlr\).* 008:)") + r.dest + " .*061:(\\d+)");
        std::smatch m;
        // The match results point into log rather than copying from it, so log has to stay alive
        // and unchanged while m is used.
        const bool found = std::regex_search(log, m, made);
        if (r.report == 0) {
            EXPECT_FALSE(found) << r.action << " " << r.dest << "\n" << log;
        } else {
            // ASSERT and not EXPECT, because m[1] on the next line has no meaning unless the
            // pattern was found.
            ASSERT_TRUE(found) << r.action << " " << r.dest << "\n" << log;
            EXPECT_EQ(atoi(m[1].str().c_str()), r.report) << r.action << " " << r.status;
        }
    }
    // The bounce's code travels with its report.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(RECEIVE OK \(dlr\).* 008:4917000094 .*170:511)"))) << log;
    const std::string general = gw.zavd.log();
    // A reference that matches nothing waiting is noted in the log, although the sender of the
    // notification was told 250.
    EXPECT_TRUE(has(general, "could not find the original message id")) << general;
    // Shows that the relayed notification did find its message. The missing report for this
    // destination therefore comes from the wish given with the mail, not from a failed match.
    EXPECT_TRUE(has(general, "notification for QE" + id_of["4917000092"] + " to 4917000092: status 10 (2.0.0)"))
        << general;
}

// Each table row is one connection driven by the "dialogue" client, which joins all replies with "
// | ". A row thus fixes the answer to every command as well as whether the mail is taken.
TEST(SmtpServerRoad, LocalDomainsSenderTextAndEmptyMails) {
    Gateway gw;
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log() << gw.sink.output();
    // lines holds the commands in order. An entry behind "DATA" is the mail's text, to which the
    // client adds CR LF . CR LF, and the two bring one reply each: 354 and the verdict on the
    // mail.
    struct Row {
        const char *what;
        int port;
        std::vector<std::string> lines;
        std::string replies;
    };
    const std::string ok = "250 ok";
    const std::vector<Row> rows = {
        {"a local sender from outside LOCALIPS", gw.local_port, {"EHLO x", "MAIL FROM:<a@gw.example>"},
         ok + " | 591 access denied"},
        {"no relaying between remote domains", gw.local_port,
         {"EHLO x", "MAIL FROM:<a@remote.example>", "RCPT TO:<b@other.example>", "RCPT TO:<4917000101@gw.example>",
          "DATA", "Subject: in\r\n\r\nto a local recipient"},
         ok + " | " + ok + " | 591 access denied | " + ok + " | 354 Enter mail \".\" ends | 250 Message accepted"},
        {"a local sender from LOCALIPS may send anywhere", gw.trusted_port,
         {"EHLO x", "MAIL FROM:<a@gw.example>", "RCPT TO:<4917000102@other.example>", "DATA", "no header line"},
         ok + " | " + ok + " | " + ok + " | 354 Enter mail \".\" ends | 250 Message accepted"},
        {"sender and subject in front of the text", gw.opts_port,
         {"EHLO x", "MAIL FROM:<4917555>", "RCPT TO:<4917000103>", "DATA", "Subject: Hi\r\n\r\nthere"},
         ok + " | " + ok + " | " + ok + " | 354 Enter mail \".\" ends | 250 Message accepted"},
        {"an empty mail with REJECT_EMPTY", gw.opts_port,
         {"EHLO x", "MAIL FROM:<4917555>", "RCPT TO:<4917000104>", "DATA", "Subject: empty\r\n", "RCPT TO:<x>"},
         ok + " | " + ok + " | " + ok + " | 354 Enter mail \".\" ends | 552 Invalid message size | 503 Need MAIL first"},
    };
    for (const Row &r : rows) {
        const std::string out = gw.py("dialogue", r.port, r.lines);
        // The table ends accepted mails with "250 Message accepted". The ids that follow change
        // from run to run, and a substring match leaves them out.
        EXPECT_TRUE(has(out, "replies: " + r.replies)) << r.what << "\n" << out;
    }
    // Three of the five rows are accepted: 4917000101, 4917000102 and 4917000103. The first row
    // ends at MAIL and the last mail is refused as empty.
    const auto record = gw.taken(3);
    EXPECT_EQ(record.size(), 3u) << TmpDir::read(gw.record());
    auto text = [&](const char *dest) {
        auto it = record.find(dest);
        return it == record.end() ? std::string("(none)") : it->second;
    };
    EXPECT_TRUE(has(text("4917000101"), hex("to a local recipient"))) << text("4917000101");
    // A mail without an empty line is all text.
    EXPECT_TRUE(has(text("4917000102"), hex("no header line"))) << text("4917000102");
    // rfind with position 0 tests whether the text begins with the pattern: USESENDER puts 4917555
    // first, USESUBJECT then adds "Hi", and each is parted from what follows by a space.
    EXPECT_EQ(text("4917000103").rfind(hex("4917555 Hi there"), 0), 0u) << text("4917000103");
    EXPECT_EQ(record.count("4917000104"), 0u);
    EXPECT_EQ(gw.zavd.stop(), 0) << gw.zavd.stop_output();
}

// With CRAM-MD5 the server has to compute the same keyed digest as the client, so it needs the
// password itself. The test covers an account that keeps it in the clear and two that keep only a
// hash.
TEST(SmtpServerRoad, CramMd5LogsInTheAccountsOfTheUsersFile) {
    Gateway gw;
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log() << gw.sink.output();
    // The account's own password is the secret, for smtplib and swaks.
    std::string out = gw.py("cram", gw.users_port, {kUser, kPass, "4917000070"});
    // This connector has users but no XAUTH setting, and CRAM-MD5 must still be offered, and
    // nothing else.
    EXPECT_TRUE(std::regex_search(out, std::regex("auth: +CRAM-MD5\n"))) << out;
    EXPECT_TRUE(has(out, "login: 235")) << out;
    EXPECT_TRUE(has(out, "sent: ok")) << out;
    int st = -1;
    // A second, independent implementation of the digest. If the server and smtplib shared a
    // misreading, only another client would show it.
    out = gw.swaks(gw.users_port, {"--from", "swaks@b.example", "--to", "4917000071", "--auth", "CRAM-MD5",
                                   "--auth-user", kUser, "--auth-password", kPass, "--body", "cram by swaks"},
                   &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_TRUE(has(out, "235 Go Ahead")) << out;
    // A wrong password, an unknown user, and the accounts that keep no
    // password in the clear (whose right password cannot answer).
    struct Row {
        const char *user, *password, *dest;
    };
    // bob and carol give their right passwords and must be refused all the same. The user "nobody"
    // gives a password that is valid for alice, so it is the name that fails.
    for (const Row &r : std::vector<Row>{{kUser, "A-pass-2", "4917000072"},
                                         {"nobody", kPass, "4917000073"},
                                         {"bob", "B-pass-2", "4917000074"},
                                         {"carol", "C-pass-3", "4917000075"}}) {
        // Each name fails only once here. alice stays below the three failures that lock an
        // account, and her login after the loop depends on that.
        out = gw.py("cram", gw.users_port, {r.user, r.password, r.dest});
        EXPECT_TRUE(has(out, "login: 535")) << r.user << "\n" << out;
    }
    // A later mail, taken after all of the above.
    out = gw.py("cram", gw.users_port, {kUser, kPass, "4917000076"});
    EXPECT_TRUE(has(out, "sent: ok")) << out;
    // Two mails from before the refusals and one from after. Since the last is waited for too, a
    // mail let through by a refused login would normally have arrived by now and raised the size.
    const auto record = gw.taken(3);
    EXPECT_EQ(record.size(), 3u) << TmpDir::read(gw.record());
    for (const char *dest : {"4917000070", "4917000071", "4917000076"}) EXPECT_EQ(record.count(dest), 1u) << dest;
    EXPECT_EQ(gw.zavd.stop(), 0) << gw.zavd.stop_output();
    // Why bob and carol were refused is in the log, and no password is.
    const std::string general = gw.zavd.log();
    // The clients see the same 535 as for a wrong password. Only the log tells the operator that
    // the stored form is the reason.
    EXPECT_TRUE(has(general, "user `bob' keeps its password as md5")) << general;
    EXPECT_TRUE(has(general, "user `carol' keeps its password as crypt")) << general;
    EXPECT_FALSE(has(general, "ERROR")) << general;
    const std::string all = general + gw.zavd.log("pdu.users") + gw.zavd.log("debug");
    for (const std::string &secret : {std::string(kPass), b64(kPass), std::string("B-pass-2"), std::string("C-pass-3")})
        EXPECT_FALSE(has(all, secret)) << secret;
}

// A connector whose XAUTH is LOGIN takes AUTH LOGIN with the user name on
// the AUTH line (Python's smtplib sends it so) and asks for the password
// only: the right password logs in and the mail reaches the centre, a
// wrong one is refused, and neither password is written to a log.
TEST(SmtpServerRoad, SmtplibLogsInWithLoginAndTheUserNameOnTheAuthLine) {
    Gateway gw;
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log() << gw.sink.output();
    std::string out = gw.py("login", gw.auth_port, {kUser, kPass, "4917000080"});
    // The newline behind LOGIN shows that it is the only method offered, which is what makes
    // smtplib choose it.
    EXPECT_TRUE(std::regex_search(out, std::regex("auth: +LOGIN\n"))) << out;
    EXPECT_TRUE(has(out, "login: 235")) << out;
    EXPECT_TRUE(has(out, "sent: ok")) << out;
    // A new connection with a password of the same length as the right one. Its destination is
    // left out of the record, which must hold just one message.
    out = gw.py("login", gw.auth_port, {kUser, "A-pass-2", "4917000081"});
    EXPECT_TRUE(has(out, "login: 535")) << out;
    const auto record = gw.taken(1);
    EXPECT_EQ(record.size(), 1u) << TmpDir::read(gw.record());
    EXPECT_EQ(record.count("4917000080"), 1u);
    EXPECT_EQ(gw.zavd.stop(), 0) << gw.zavd.stop_output();
    const std::string pdus = gw.zavd.log("pdu.auth");
    // The user name came with the AUTH line, so exactly one kind of 334 prompt may be written. The
    // other would mean that the name on that line had been ignored and asked for again.
    EXPECT_TRUE(has(pdus, "Write 334 UGFzc3dvcmQ6")) << pdus;
    EXPECT_FALSE(has(pdus, "Write 334 VXNlcm5hbWU6")) << pdus;
    const std::string all = gw.zavd.log() + pdus + gw.zavd.log("debug");
    for (const std::string &secret : {std::string(kPass), b64(kPass), std::string("A-pass-2"), b64("A-pass-2")})
        EXPECT_FALSE(has(all, secret)) << secret;
}

TEST(SmtpServerRoad, WrongCramMd5DigestsLockTheAccountLikeWrongPasswords) {
    Gateway gw;
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log() << gw.sink.output();
    // Three wrong digests lock the account; the right one is then refused.
    // On "users" the key is alice's own password, on "cram" the
    // connector's, whose XAUTHUSERNAME is alice: the same account and lock.
    for (const int port : {gw.users_port, gw.cram_port}) {
        // "one" tries the four passwords on a single connection and "-" sends no mail. The fourth
        // is right and would give 235 on an open account, so the fourth 535 is what proves the
        // lock.
        const std::string out = gw.py("cramseq", port, {"one", kUser, "-", "A-pass-2", "A-pass-3", "A-pass-4", kPass});
        EXPECT_TRUE(has(out, "logins: 535 535 535 535\n")) << port << "\n" << out;
    }
    EXPECT_EQ(gw.zavd.stop(), 0) << gw.zavd.stop_output();
    // The lines of a wrong password: each attempt, and the lock.
    const std::string general = gw.zavd.log();
    // Both connectors must log the failure under their own name, even though the key comes from
    // the account on one and from the connector's settings on the other.
    for (const char *connector : {"users", "cram"})
        EXPECT_TRUE(has(general, std::string("Invalid login/password on connector ") + connector +
                                     " from IP 127.0.0.1 by username alice"))
            << connector << "\n" << general;
    // Tells the lock apart from ordinary refusals: the client gets 535 in either case, so only the
    // log shows which it was.
    EXPECT_TRUE(has(general, "Third failed login for alice")) << general;
}

TEST(SmtpServerRoad, CramMd5WithTheConnectorsOwnCredentialsPassesTheAccountsChecks) {
    Gateway gw;
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log() << gw.sink.output();
    // dave allows one session: the first connection logs in and sends a
    // mail; a second one logging in as dave while the first holds its
    // session is refused.
    std::string out = gw.py("cramseq", gw.xcram_port, {"each", "dave", "4917000080", kConnPass, kConnPass});
    // "each" opens one connection per password and closes none before the end, so the first
    // session is still held when the second logs in. The same right password gives 235 first and
    // 535 after it.
    EXPECT_TRUE(has(out, "logins: 235 sent 535\n")) << out;
    // The key is the connector's password, not the account's.
    out = gw.py("cramseq", gw.xcram_port, {"one", "dave", "-", "D-acct-4"});
    // The first client has exited by now, because run() waits for it. D-acct-4 is right for dave's
    // account in users.txt, yet this connector has to refuse it.
    EXPECT_TRUE(has(out, "logins: 535\n")) << out;
    EXPECT_EQ(gw.taken(1).count("4917000080"), 1u) << TmpDir::read(gw.record());
    EXPECT_EQ(gw.zavd.stop(), 0) << gw.zavd.stop_output();
    const std::string general = gw.zavd.log();
    // Shows that the 535 of the second connection came from MAXSESSIONS=1 and not from a digest
    // that did not match.
    EXPECT_TRUE(has(general, "Already have 1 sessions for user dave")) << general;
    EXPECT_TRUE(has(general, "Access denied on connector xcram from IP 127.0.0.1 by username dave")) << general;
}

TEST(SmtpServerRoad, OnlyCrLfDotCrLfEndsTheMailText) {
    Gateway gw;
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log() << gw.sink.output();
    // A mail server in front that lets bare line ends through: the text
    // (sent after DATA in one write with CRLF . CRLF and QUIT) holds a
    // second mail to a recipient nobody checked.  Each row's mail goes to
    // its first recipient, the smuggled one to its second.
    struct Row {
        // The line ends are kept as backslash escapes and turned into real bytes by the client, so
        // the test decides exactly which CR and LF reach the socket.
        const char *what, *first, *smuggled, *eol1, *eol2;
    };
    const std::vector<Row> rows = {
        {"LF . LF", "4670001101", "4670001102", "\\n", "\\n"},
        {"LF . CRLF", "4670001201", "4670001202", "\\n", "\\r\\n"},
        {"CRLF . LF", "4670001301", "4670001302", "\\r\\n", "\\n"},
        {"CR . CR", "4670001401", "4670001402", "\\r", "\\r"},
    };
    for (const Row &r : rows) {
        // For "LF . LF" the server receives "first", a dot between two bare LFs, then MAIL, RCPT
        // and DATA lines and "smuggled". A server that took the bare form as the end of the mail
        // would run those lines as commands.
        const std::string text = std::string("Subject: s\\r\\n\\r\\nfirst") + r.eol1 + "." + r.eol2 +
                                 "MAIL FROM:<s@evil.example>\\nRCPT TO:<" + r.smuggled +
                                 ">\\nDATA\\nsmuggled" + r.eol1 + "." + r.eol2;
        const std::string out = gw.py("smuggle", gw.mail_port, {r.first, text});
        // One acceptance with a single id, then the answer to QUIT and the end of the line: any
        // reply to the embedded commands would stand in between or change the first one.
        EXPECT_TRUE(std::regex_search(out, std::regex(R"(replies: 250 Message accepted \(id=\d+\) \| 221 Closing connection\n)")))
            << r.what << "\n" << out;
    }
    // A command line with a bare line end is no command.
    const std::string out = gw.py("dialogue", gw.mail_port, {"EHLO x\nMAIL FROM:<s@evil.example>", "NOOP"});
    // The EHLO line holds a bare LF and a MAIL command, yet it gets a single refusal, so it was
    // not split in two. The 250 for NOOP shows that replies and commands are still in step.
    EXPECT_TRUE(has(out, "replies: 502 Command unrecognized | 250 ok")) << out;
    int st = -1;
    // Goes out after all the rows, so waiting for it as well gives a smuggled mail, had one been
    // accepted, the time to appear in the record.
    const std::string sw = gw.swaks(gw.mail_port, {"--from", "a@b.example", "--to", "4670001999", "--body", "last"}, &st);
    EXPECT_EQ(st, 0) << sw;
    const auto record = gw.taken(rows.size() + 1);
    EXPECT_EQ(record.size(), rows.size() + 1) << TmpDir::read(gw.record());
    EXPECT_EQ(record.count("4670001999"), 1u);
    for (const Row &r : rows) {
        // The two counts belong together: the outer mail must arrive once, and the embedded
        // recipient must get nothing. Either alone would also hold if the mail were simply refused
        // or delivered twice over.
        EXPECT_EQ(record.count(r.first), 1u) << r.what;
        EXPECT_EQ(record.count(r.smuggled), 0u) << r.what;
        auto it = record.find(r.first);
        // A missing mail has already failed the count above. Skipping it here keeps the next lines
        // from dereferencing end().
        if (it == record.end()) continue;
        // The embedded commands have to be found in the first mail's text. This shows that they
        // were kept as content rather than dropped.
        EXPECT_TRUE(has(it->second, hex("MAIL FROM:"))) << r.what << " " << it->second;
        EXPECT_TRUE(has(it->second, hex("smuggled"))) << r.what << " " << it->second;
    }
    EXPECT_EQ(gw.zavd.stop(), 0) << gw.zavd.stop_output();
}

// A short session with known commands is compared with the PDU log of its connector. Each line is
// counted and not merely searched for, so one that is logged twice fails as well as one that is
// missing.
TEST(SmtpServerRoad, EveryLineReadOrWrittenIsOnePduLogLine) {
    Gateway gw;
    ASSERT_TRUE(gw.start()) << gw.zavd.output() << gw.zavd.log() << gw.sink.output();
    const std::string out = gw.py("dialogue", gw.opts_port, {"EHLO pdu.example", "NOOP", "HELP", "QUIT"});
    EXPECT_TRUE(has(out, "replies: 250 ok | 250 ok | 214 No help available | 221 Closing connection")) << out;
    EXPECT_EQ(gw.zavd.stop(), 0) << gw.zavd.stop_output();
    const std::string pdus = gw.zavd.log("pdu.opts");
    // Counts occurrences that do not overlap, moving on by the length of the pattern after each
    // hit. An empty pattern would never advance, so what must not be empty.
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = 0; (at = pdus.find(what, at)) != std::string::npos; at += what.size()) n++;
        return n;
    };
    // The patterns have to be precise enough to match a single line. The newline in "Write 250
    // ok\n" keeps longer lines with the same beginning out of the count.
    for (const char *line : {"Write 220 ", "Read EHLO pdu.example", "Hello pdu.example", "Read NOOP",
                             "Write 250 ok\n", "Read HELP", "Write 214 No help available", "Read QUIT",
                             "Write 221 Closing connection"})
        EXPECT_EQ(count(line), 1u) << line << "\n" << pdus;
}

}  // namespace
