// Extensions in a running zavd, each built by the test build or written by
// the test: a plugin written in C (hooklog.so, compiled as C against the
// extension header) on an incoming connector of every protocol a client of
// the test speaks and on the outgoing one, a Perl plugin, a Perl plugin
// whose script does not parse, URL handlers written in C and in C++, an
// entry with missing fields, a URL handler written in Perl, and an HTTP
// plugin whose endpoint is slow.
// The clients are the built zavsend (ZRP, SMPP, UCP, CIMD2), a raw-socket
// OIS client, curl (HTTP) and Python's smtplib (mail); zavsink is the
// message centre and sends receipts.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/ois_pdu.h"
#include "support/clientrun.h"
#include "support/httppeer.h"
#include "support/peerkit.h"
#include "support/smppclient.h"
#include "support/tmpdir.h"
#include "support/zavdproc.h"
#include "support/suitegateway.h"

namespace {

using zavtest::wait_for;
using namespace std::chrono_literals;

const char kFilterPl[] = R"PL(
use strict;
sub before_receive {
    my ($req, $resp) = @_;
    return 6 if $req->{qe}{DESTADDR} =~ /^999/;
    return 0;
}
1;
)PL";

const char kBrokenPl[] = "sub before_receive { return 0;\n1;\n";

// A URL handler written in Perl: a body "user password destination" hands
// in a message for that caller; the second call, with the message's fate,
// adds its id and status to the reply; "boom" dies.  A body that starts
// "wait <path> " first creates <path>.in (the call has come) and waits
// until <path> exists (at most a minute).
const char kHandlerPl[] = R"PL(
use strict;
sub handle {
    my ($conn, $arg) = @_;
    if ($arg->{operation} == 1) {
        my $m = $arg->{message};
        $arg->{data} .= " id=" . ($m->{id} // '-') . " status=$m->{status}";
        return 0;
    }
    my $d = $arg->{data} // '';
    if ($d =~ s/^wait (\S+) //) {
        my $gate = $1;
        if (open(my $in, '>', "$gate.in")) { close($in); }
        for (1 .. 6000) { last if -e $gate; select(undef, undef, undef, 0.01); }
    }
    die "boom\n" if $d eq 'boom';
    my ($user, $pass, $to) = split / /, $d, 3;
    @$arg{qw(username password)} = ($user, $pass);
    $arg->{data} = "perl handler on $conn->{name}";
    $arg->{messages} = { destaddr => $to, message => 'from a Perl handler' } if defined $to;
    return 0;
}
1;
)PL";

// Runs a program and gives its standard output.
std::string output_of(const std::vector<std::string> &args) { return zavtest::program_output(args); }

std::string curl_post(const std::string &url, const std::string &body) {
    return output_of({"curl", "-sS", "--max-time", "60", "--data-binary", body, url});
}

std::string curl_get(const std::string &url) { return output_of({"curl", "-sS", "--max-time", "60", url}); }

// The result code of a "/bin/send" text reply (id, code, text on lines of
// their own); -1 when there is none.
int send_code(const std::string &reply) {
    std::istringstream lines(reply);
    std::string id, code;
    if (!std::getline(lines, id) || !std::getline(lines, code) || code.empty()) return -1;
    return atoi(code.c_str());
}

// An OIS client on a raw socket: one operation out, one read back.
class OisClient {
public:
    explicit OisClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        const timeval limit = {60, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~OisClient() {
        if (fd_ >= 0) close(fd_);
    }
    OisClient(const OisClient &) = delete;
    OisClient &operator=(const OisClient &) = delete;

    // LOGIN; the RESULT of the answer, -1 without one.
    int login(const std::string &user, const std::string &password) {
        ois_op_t op;
        ois_op_init(&op, nullptr, 0);
        op.header.operation = OIS_LOGIN;
        vbuf_append(&op.username, user.c_str());
        std::string pw = password;
        pw.resize(OIS_PASSWORD_SIZE, ' ');
        vbuf_append2(&op.password, pw.data(), OIS_PASSWORD_SIZE);
        return exchange(&op, OIS_LOGIN_RESP);
    }
    // SUBMITSM of a plain text from 4611; the RESULT of the answer.
    int submit(const std::string &dest, const std::string &text) {
        ois_op_t op;
        ois_op_init(&op, nullptr, 0);
        op.header.operation = OIS_SUBMITSM;
        vbuf_append(&op.msisdn, dest.c_str());
        op.dest_addr_ton = op.dest_addr_npi = 1;
        vbuf_append(&op.orig_addr, "4611");
        op.orig_addr_ton = op.orig_addr_npi = 1;
        op.dup_msg_behavior = 2;
        op.sme_ref_no = ++ref_;
        op.priority = 0;
        op.status_report_request = 0;
        op.protocol_id = 0;
        op.submission_options = 0;
        op.sub_logical_sme_number = 0;
        vbuf_append(&op.sm_text, text.c_str());
        op.sm_text_size_c = static_cast<int16_t>(text.size());
        return exchange(&op, OIS_SUBMITSM_RESP);
    }

private:
    // Sends op (cleared here) and reads the answer of that code.
    int exchange(ois_op_t *op, int answer) {
        vbuf_t out;
        vbuf_init0(&out);
        const int n = ois_encode_pdu(op, &out);
        ois_op_clear(op);
        const bool sent = n > 0 && fd_ >= 0 && write(fd_, vbuf_tostring(&out), static_cast<size_t>(n)) == n;
        vbuf_freeptr(&out);
        if (!sent) return -1;
        std::string in(OIS_HEADER_SIZE, '\0');
        if (!read_all(in.data(), OIS_HEADER_SIZE)) return -1;
        const size_t len = static_cast<unsigned char>(in[8]) | static_cast<unsigned char>(in[9]) << 8;
        in.resize(OIS_HEADER_SIZE + len);
        if (!read_all(in.data() + OIS_HEADER_SIZE, len)) return -1;
        ois_op_t r;
        ois_op_init(&r, nullptr, 0);
        int result = -1;
        if (ois_decode(&r, in.data(), static_cast<int>(in.size())) == 0 && r.header.zav_op == answer) result = r.result;
        ois_op_clear(&r);
        return result;
    }
    bool read_all(char *p, size_t n) {
        while (n > 0) {
            const ssize_t got = read(fd_, p, n);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }

    int fd_ = -1;
    uint32_t ref_ = 0;
};

const char kSendMail[] = R"PY(
import smtplib, sys
try:
    with smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=30) as s:
        s.sendmail('a@b.example', [sys.argv[2]], 'Subject: t\r\n\r\nby mail\r\n')
    print('accepted')
except smtplib.SMTPException as e:
    print('refused', e)
)PY";

class Gateway {
public:
    Gateway()
        : record_(dir_.file("sink.record")),
          sink_port_(zavtest::free_tcp_port()),
          sink_(sink_port_, {"--threads", "2", "--dlr", "--record", record_}),
          zavd_(dir_.path()) {
        for (const char *p : {"zrp", "smpp", "ucp", "cimd2", "ois", "http", "smtp", "perl", "broken", "handlers"})
            ports_[p] = zavtest::free_tcp_port();
        // A copy of the C plugin, which the refresh test replaces.
        library_ = dir_.file("hooklog.so");
        std::ifstream in(std::string(ZAV_PLUGIN_LIBDIR) + "/hooklog.so", std::ios::binary);
        std::ofstream(library_, std::ios::binary) << in.rdbuf();
        zavd_.write_file("filter.pl", kFilterPl);
        zavd_.write_file("broken.pl", kBrokenPl);
        zavd_.write_file("handler.pl", kHandlerPl);
        zavd_.write_file("users.txt", "alice secret1\nroot rootpw ADMIN\nbob s3cret\n");
        std::string routing;
        for (const auto &[p, port] : ports_) routing += p + "in smppout\n";
        zavd_.write_file("routing.txt", routing);
        std::string cfg = "ROUTING=" + dir_.file("routing.txt") + "\nPLUGIN_TIMEOUT=60\n";
        cfg += "PLUGIN log1 <\nLIBRARY=" + library_ + "\nCONFIG=" + hooks_log() + "\nINSTANCES=2\n>\n";
        cfg += "PLUGIN log2 <\nLIBRARY=" + std::string(ZAV_PLUGIN_LIBDIR) + "/hooklog.so\nCONFIG=" + hooks_log() +
               "\n>\n";
        cfg += "PLUGIN plfilter <\nLIBRARY=" + dir_.file("filter.pl") + "\n>\n";
        cfg += "PLUGIN plbroken <\nLIBRARY=" + dir_.file("broken.pl") + "\n>\n";
        cfg += "PLUGIN typo <\nLIBRARY=" + std::string(ZAV_PLUGIN_LIBDIR) + "/misspelt.so\n>\n";
        for (const auto &[p, port] : ports_) {
            std::string proto = p == "perl" || p == "broken" || p == "handlers" ? "http" : p;
            for (auto &c : proto) c = static_cast<char>(toupper(c));
            cfg += "CONNECTOR " + p + "in <\nPROTOCOL=" + proto + "\nTYPE=INCOMING\nINSTANCES=3\nADDRESS=127.0.0.1:" +
                   std::to_string(port) + "\nLOGLEVEL=DEBUG\n";
            if (proto != "SMTP") cfg += "USERS=" + dir_.file("users.txt") + "\n";
            if (p == "perl")
                cfg += "PLUGIN=plfilter\n";
            else if (p == "broken")
                cfg += "PLUGIN=plbroken\n";
            else if (p == "handlers")
                cfg += "URLHANDLER=/c/:" + std::string(ZAV_PLUGIN_LIBDIR) + "/curlhandler.so:c_handle\n"
                       "URLHANDLER=/cpp:" + std::string(ZAV_PLUGIN_LIBDIR) + "/handler_v1.so:handle\n"
                       "URLHANDLER=/pl:" + dir_.file("handler.pl") + ":handle\n"
                       "URLHANDLER=/bad:\n";
            else
                cfg += "PLUGIN=log1,log2:x\n";
            cfg += ">\n";
        }
        cfg += "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
               std::to_string(sink_port_) + "\nUSERNAME=zav\nPASSWORD=zavpw\nWINDOWSIZE=20\nPLUGIN=log1\n>\n";
        zavd_.write_config(cfg);
        zavd_.write_file("client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(ports_["zrp"]) +
                                           "\nUSERNAME=root\nPASSWORD=rootpw\n");
        chmod(dir_.file("client.cfg").c_str(), 0600);
        zavd_.write_file("mail.py", kSendMail);
    }
    bool start() { return sink_.start() && zavd_.start(); }
    int port(const std::string &p) const { return ports_.at(p); }
    zavtest::ZavdProcess &zavd() { return zavd_; }
    const zavtest::TmpDir &dir() const { return dir_; }
    std::string hooks_log() const { return dir_.file("hooks.log"); }
    const std::string &library() const { return library_; }

    // Destinations the centre took, with their texts.
    std::multimap<std::string, std::string> taken() const {
        std::multimap<std::string, std::string> out;
        for (const zavtest::SinkMessage &m : zavtest::sink_messages(record_)) out.emplace(m.destination, m.text);
        return out;
    }
    bool hook_logged(const std::string &line) const {
        return zavtest::TmpDir::read(hooks_log()).find(line) != std::string::npos;
    }

private:
    zavtest::TmpDir dir_;
    std::string record_;
    int sink_port_;
    zavtest::SinkProcess sink_;
    zavtest::ZavdProcess zavd_;
    std::map<std::string, int> ports_;
    std::string library_;
};

class ExtensionRoad : public zavtest::SuiteGateway<Gateway> {
protected:
    // A URL handler's reply for a message it handed in: it starts with
    // prefix and holds accepted, and the centre takes the message to dest
    // with that text.
    static void handed_in(const std::string &reply, const std::string &prefix, const std::string &accepted,
                          const std::string &dest, const std::string &text) {
        EXPECT_EQ(reply.rfind(prefix, 0), 0u) << reply << zavtest::error_lines(gw_->zavd());
        EXPECT_NE(reply.find(accepted), std::string::npos) << reply;
        ASSERT_TRUE(wait_for([&] { return gw_->taken().count(dest) == 1; }));
        EXPECT_EQ(gw_->taken().find(dest)->second, text);
    }
    // Submits one message to dest on the intake; true when it was taken.
    static bool submit(const std::string &intake, const std::string &dest, std::string *said) {
        const std::string port = std::to_string(gw_->port(intake));
        if (intake == "http" || intake == "perl" || intake == "broken") {
            *said = curl_get("http://127.0.0.1:" + port + "/bin/send?USERNAME=alice&PASSWORD=secret1&DESTADDR=" +
                             dest + "&MESSAGE=by+http");
            return send_code(*said) == 0;
        }
        if (intake == "ois") {
            OisClient ois(gw_->port(intake));
            const int login = ois.login("bob", "s3cret");
            const int result = login == 0 ? ois.submit(dest, "by ois") : -1;
            *said = "login " + std::to_string(login) + " submit " + std::to_string(result);
            return result == 0;
        }
        if (intake == "smtp") {
            *said = output_of({"python3", gw_->dir().file("mail.py"), port, dest});
            return said->rfind("accepted", 0) == 0;
        }
        std::vector<std::string> args = {"--port", port};
        if (intake != "zrp") {
            std::string p = intake;
            for (auto &c : p) c = static_cast<char>(toupper(c));
            args.insert(args.end(), {"--protocol", p});
        }
        args.insert(args.end(), {"-o", "SOURCEADDR=4611", dest, "by " + intake});
        const std::string cfgdir = gw_->dir().path() + "/send";
        mkdir(cfgdir.c_str(), 0700);
        std::ofstream(cfgdir + "/client.cfg") << "HOST=127.0.0.1\nUSERNAME=alice\nPASSWORD=secret1\n";
        chmod((cfgdir + "/client.cfg").c_str(), 0600);
        const zavtest::ClientRun r = zavtest::run_client("zavsend", cfgdir, args);
        *said = r.out + r.err;
        return r.status == 0;
    }
};

// Every intake asks its connector's receive filters: a destination the C
// plugin refuses is refused on every protocol and never reaches the
// centre, and an accepted one passes every message hook on its way (the
// connector's two plugins, the second with its argument).
TEST_F(ExtensionRoad, EveryIntakeAsksTheReceiveFilterAndEveryHookRuns) {
    int n = 0;
    for (const std::string intake : {"zrp", "smpp", "ucp", "cimd2", "ois", "http", "smtp"}) {
        SCOPED_TRACE(intake);
        const std::string conn = intake + "in";
        const std::string barred = "9990000" + std::to_string(10 + n), good = "4670000" + std::to_string(10 + n);
        n++;
        std::string said;
        EXPECT_FALSE(submit(intake, barred, &said)) << said;
        ASSERT_TRUE(wait_for([&] { return gw_->hook_logged("log1 before_receive " + conn + " - " + barred); }))
            << said << zavtest::TmpDir::read(gw_->hooks_log());
        EXPECT_TRUE(submit(intake, good, &said)) << said;
        ASSERT_TRUE(wait_for([&] { return gw_->taken().count(good) == 1; })) << said;
        EXPECT_EQ(gw_->taken().count(barred), 0u);
        // The first plugin refused, so the second never saw the barred one.
        EXPECT_FALSE(gw_->hook_logged("log2 before_receive " + conn + " x " + barred));
        for (const std::string &line :
             {"log1 before_receive " + conn + " - " + good, "log2 before_receive " + conn + " x " + good,
              "log1 before_route " + conn + " - " + good, "log1 route " + conn + " - " + good,
              "log1 before_send smppout - " + good}) {
            EXPECT_TRUE(gw_->hook_logged(line)) << line << "\n" << zavtest::TmpDir::read(gw_->hooks_log());
        }
        EXPECT_TRUE(wait_for([&] { return gw_->hook_logged("log1 after_send smppout - " + good); }))
            << zavtest::TmpDir::read(gw_->hooks_log());
    }
}

// A receipt passes the report hooks.
TEST_F(ExtensionRoad, AReceiptPassesTheReportHooks) {
    const std::string port = std::to_string(gw_->port("zrp"));
    const std::string cfgdir = gw_->dir().path() + "/send";
    std::string said;
    ASSERT_TRUE(submit("zrp", "4670000099", &said)) << said;
    const zavtest::ClientRun r =
        zavtest::run_client("zavsend", cfgdir, {"--port", port, "-o", "DLR=1", "4670000098", "with a receipt"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(wait_for([&] {
        const std::string log = zavtest::TmpDir::read(gw_->hooks_log());
        return log.find("log1 before_dlr ") != std::string::npos && log.find("log1 after_dlr ") != std::string::npos;
    })) << zavtest::TmpDir::read(gw_->hooks_log());
}

// zavstat's plugin view lists the plugins with their workers.
TEST_F(ExtensionRoad, ZavstatListsThePlugins) {
    const zavtest::ClientRun r = zavtest::run_client("zavstat", gw_->dir().path(), {"--plugin", "--detailed"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("NAME      INST QSIZE  AVG 1M  AVG 5M AVG 15M\n"), std::string::npos) << r.out;
    for (const char *row : {"log1         2     0 ", "log2         1     0 ", "plfilter     1     0 "})
        EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;
    EXPECT_NE(r.out.find(" Instance 1\n"), std::string::npos) << r.out;
}

// A Perl filter refuses on its own connector; a Perl plugin whose script
// does not parse refuses everything (it cannot tell what it would let
// through) until a refresh finds the script mended.
TEST_F(ExtensionRoad, PerlFiltersAndAScriptThatDoesNotParse) {
    std::string said;
    EXPECT_FALSE(submit("perl", "999000201", &said)) << said;
    EXPECT_TRUE(submit("perl", "467000201", &said)) << said << zavtest::error_lines(gw_->zavd());
    ASSERT_TRUE(wait_for([&] { return gw_->taken().count("467000201") == 1; }));
    EXPECT_EQ(gw_->taken().count("999000201"), 0u);

    EXPECT_FALSE(submit("broken", "467000202", &said)) << said;
    gw_->zavd().write_file("broken.pl", kFilterPl);
    ASSERT_EQ(gw_->zavd().run({"--refresh"}), 0);
    EXPECT_TRUE(submit("broken", "467000203", &said)) << said;
    ASSERT_TRUE(wait_for([&] { return gw_->taken().count("467000203") == 1; }));
    EXPECT_EQ(gw_->taken().count("467000202"), 0u);
}

// A URL handler written in C reads the request's data block and has a
// message submitted, and so does one written in C++; an entry with missing
// fields is listed as a failed handler and never chosen.
TEST_F(ExtensionRoad, AUrlHandlerWrittenInC) {
    const std::string base = "http://127.0.0.1:" + std::to_string(gw_->port("handlers"));
    EXPECT_EQ(curl_post(base + "/c/doc", "hello"), "c handler: document=doc body=hello");
    handed_in(curl_post(base + "/c/send", "to=467000301"), "queued id=", " status=0", "467000301",
              "from a C handler");
    // A handler that hands in a message without a destination and leaves
    // the answer to the server: the client is answered as for any refused
    // submission, with the refusal's code, not left with a dropped
    // connection.
    const zavtest::StatusReply nodest = zavtest::curl_status({"--data-binary", "nodest", base + "/c/send"});
    EXPECT_EQ(nodest.status, 500) << nodest.body << zavtest::error_lines(gw_->zavd());
    EXPECT_EQ(nodest.body.rfind("-1\n", 0), 0u) << nodest.body;
    EXPECT_GT(send_code(nodest.body), 0) << nodest.body;
    // The same in C++ (handler.cc).
    handed_in(curl_post(base + "/cpp/queue/467000302", "alice:secret1"), "v1 queued ", " rc 0", "467000302",
              "from a handler");
    const std::string logs = zavtest::all_logs(gw_->zavd());
    EXPECT_NE(logs.find("Got n=2, prefix `/bad', dllname `', func `'"), std::string::npos);
}

// A URL handler written in Perl answers, hands in a message for a known
// caller, and a request that makes it die fails alone.
TEST_F(ExtensionRoad, AUrlHandlerWrittenInPerl) {
    const std::string base = "http://127.0.0.1:" + std::to_string(gw_->port("handlers"));
    EXPECT_EQ(curl_post(base + "/pl", "alice secret1"), "perl handler on handlersin");
    handed_in(curl_post(base + "/pl", "alice secret1 467000304"), "perl handler on handlersin id=", " status=0",
              "467000304", "from a Perl handler");
    // A wrong password hands in nothing.
    const std::string refused = curl_post(base + "/pl", "alice wrong 467000305");
    EXPECT_EQ(refused.find(" status=0"), std::string::npos) << refused;
    EXPECT_EQ(output_of({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
                         "--data-binary", "boom", base + "/pl"}),
              "500");
    EXPECT_EQ(curl_post(base + "/pl", "alice secret1"), "perl handler on handlersin");
    // The refused one never reached the centre; a later message shows the
    // centre has taken everything before it.
    EXPECT_TRUE(curl_post(base + "/pl", "alice secret1 467000306").find(" status=0") != std::string::npos);
    ASSERT_TRUE(wait_for([&] { return gw_->taken().count("467000306") == 1; }));
    EXPECT_EQ(gw_->taken().count("467000305"), 0u);
}

// A plugin library that defines none of the plugin functions (its one
// function's name is misspelt) is named in the log with a warning.
TEST_F(ExtensionRoad, APluginLibraryWithoutAnyHookIsWarnedOf) {
    const std::string said = "WARNING  plugin_loadone: Plugin typo: library `" + std::string(ZAV_PLUGIN_LIBDIR) +
                             "/misspelt.so' defines none of the plugin functions";
    EXPECT_NE(zavtest::all_logs(gw_->zavd()).find(said), std::string::npos) << zavtest::all_logs(gw_->zavd());
}

// A plugin library replaced on disk is not loaded again by a refresh, and
// the refresh says so.
TEST_F(ExtensionRoad, ARefreshTellsOfAReplacedPluginLibrary) {
    struct timeval later[2];
    gettimeofday(&later[0], nullptr);
    later[0].tv_sec += 60;
    later[1] = later[0];
    ASSERT_EQ(utimes(gw_->library().c_str(), later), 0);
    ASSERT_EQ(gw_->zavd().run({"--refresh"}), 0);
    EXPECT_TRUE(wait_for([&] {
        return gw_->zavd().log().find("Plugin log1: library `" + gw_->library() + "' changed on disk") !=
               std::string::npos;
    })) << gw_->zavd().log();
    // Still the loaded one, and still filtering.
    std::string said;
    EXPECT_FALSE(submit("zrp", "999000401", &said)) << said;
}

// A Perl script replaced on disk: the refresh says what takes it up (each
// worker, once its interpreter is some minutes old, and the restart), not
// that nothing but a restart does.
TEST_F(ExtensionRoad, ARefreshSaysWhenAReplacedPerlScriptIsReadAgain) {
    const std::string script = gw_->dir().file("filter.pl");
    struct timeval later[2];
    gettimeofday(&later[0], nullptr);
    later[0].tv_sec += 60;
    later[1] = later[0];
    ASSERT_EQ(utimes(script.c_str(), later), 0);
    ASSERT_EQ(gw_->zavd().run({"--refresh"}), 0);
    const std::string said = "Plugin plfilter: script `" + script +
                             "' changed on disk; each worker reads it again after its first call once its "
                             "interpreter is five minutes old, and at the server's restart, not at this refresh";
    EXPECT_TRUE(wait_for([&] { return gw_->zavd().log().find(said) != std::string::npos; })) << gw_->zavd().log();
}

// An HTTP plugin is called in the caller's own thread: an endpoint slower
// than PLUGIN_TIMEOUT still has its refusal heard.
TEST(ExtensionRoadHttp, AnEndpointSlowerThanThePluginTimeoutIsHeard) {
    zavtest::TmpDir dir;
    zavtest::HttpPeer endpoint([](const zavtest::HttpRequest &r) {
        zavtest::HttpResponse a;
        a.content_type = "text/plain";
        a.delay_ms = 3000;
        a.body = r.body.find("\"DESTADDR\":\"999") != std::string::npos ? "result=7\n" : "result=0\n";
        return a;
    });
    ASSERT_TRUE(endpoint.ok());
    const int web = zavtest::free_tcp_port(), sink_port = zavtest::free_tcp_port();
    zavtest::SinkProcess sink(sink_port, {"--record", dir.file("sink.record")});
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("users.txt", "alice secret1\n");
    zavd.write_file("routing.txt", "webin smppout\n");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\nPLUGIN_TIMEOUT=1\n" +
                      "PLUGIN remote <\nURL=" + endpoint.url() + "/hooks/\nINSTANCES=2\n>\n" +
                      "CONNECTOR webin <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                      std::to_string(web) + "\nUSERS=" + dir.file("users.txt") + "\nPLUGIN=remote\n>\n" +
                      "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                      std::to_string(sink_port) + "\nUSERNAME=zav\nPASSWORD=zavpw\n>\n");
    ASSERT_TRUE(sink.start());
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    const std::string send = "http://127.0.0.1:" + std::to_string(web) + "/bin/send?USERNAME=alice&PASSWORD=secret1";
    const std::string refused = curl_get(send + "&DESTADDR=9990001&MESSAGE=x");
    EXPECT_EQ(send_code(refused), 7) << refused;
    const std::string taken = curl_get(send + "&DESTADDR=4670001&MESSAGE=x");
    EXPECT_EQ(send_code(taken), 0) << taken;
    ASSERT_TRUE(wait_for([&] {
        return zavtest::TmpDir::read(dir.file("sink.record")).find(" 4670001 ") != std::string::npos;
    }));
    EXPECT_EQ(zavtest::TmpDir::read(dir.file("sink.record")).find(" 9990001 "), std::string::npos);
    EXPECT_EQ(zavd.stop(), 0);
    sink.stop();
}


// A refresh that closes every connection (--refresh) while a request is in
// flight: a "/bin/send" inside a slow receive filter (C), a URL handler
// written in C and one in Perl inside their calls, each held until the
// refresh has begun closing.  The client gets its answer, saying the
// message was accepted, the centre gets the message, and the refresh
// ends.  The plugin and the handlers let go of a call when the test
// creates their gate file; they mark its coming with the file's name
// followed by ".in".
TEST(ExtensionRoadRefresh, ARequestInFlightIsAnsweredBeforeItsConnectionCloses) {
    zavtest::TmpDir dir;
    const int web = zavtest::free_tcp_port(), handlers = zavtest::free_tcp_port(), sink_port = zavtest::free_tcp_port();
    const std::string record = dir.file("sink.record");
    zavtest::SinkProcess sink(sink_port, {"--record", record});
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("users.txt", "alice secret1\n");
    zavd.write_file("handler.pl", kHandlerPl);
    zavd.write_file("routing.txt", "webin smppout\nhandlers smppout\n");
    const std::string lib = ZAV_PLUGIN_LIBDIR;
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\nPLUGIN_TIMEOUT=60\nPLUGIN gate <\nLIBRARY=" + lib +
                      "/gate.so\nCONFIG=" + dir.file("filtergate") + "\nINSTANCES=2\n>\n" +
                      "CONNECTOR webin <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                      std::to_string(web) + "\nUSERS=" + dir.file("users.txt") + "\nPLUGIN=gate\nLOGLEVEL=DEBUG\n>\n" +
                      "CONNECTOR handlers <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
                      std::to_string(handlers) + "\nUSERS=" + dir.file("users.txt") + "\nLOGLEVEL=DEBUG\n" +
                      "URLHANDLER=/c/:" + lib + "/curlhandler.so:c_handle\nURLHANDLER=/pl:" + dir.file("handler.pl") +
                      ":handle\n>\n" +
                      "CONNECTOR smppout <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
                      std::to_string(sink_port) + "\nUSERNAME=zav\nPASSWORD=zavpw\n>\n");
    ASSERT_TRUE(sink.start());
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    const std::string webbase = "http://127.0.0.1:" + std::to_string(web);
    const std::string handlerbase = "http://127.0.0.1:" + std::to_string(handlers);
    struct Case {
        std::string name;
        std::string connector;
        std::string gate;
        std::vector<std::string> curl;  // arguments
        std::string dest;
        std::string accepted;  // in the reply when accepted
    } cases[] = {
        {"receive filter", "webin", dir.file("filtergate"),
         {webbase + "/bin/send?USERNAME=alice&PASSWORD=secret1&DESTADDR=4670500001&MESSAGE=held"}, "4670500001",
         "\n0\nOK"},
        {"C handler", "handlers", dir.file("cgate"),
         {"--data-binary", "gate=" + dir.file("cgate") + " to=4670500002", handlerbase + "/c/send"}, "4670500002",
         " status=0"},
        {"Perl handler", "handlers", dir.file("plgate"),
         {"--data-binary", "wait " + dir.file("plgate") + " alice secret1 4670500003", handlerbase + "/pl"},
         "4670500003", " status=0"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Lines of the closing step saying what it did to a session of the
        // connector.
        auto asked = [&](const std::string &logs) { return zavtest::closeall_lines(logs, k.connector); };
        const std::string before = zavtest::all_logs(zavd);
        zavtest::StatusReply reply;
        std::thread client([&] { reply = zavtest::curl_status(k.curl); });
        ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(k.gate + ".in"); }, 60s)) << zavd.log();
        int refreshed = -2;
        std::string said;
        std::thread refresher([&] { refreshed = zavd.run({"--refresh"}, &said, 120000); });
        // The refresh has come to the connection.
        EXPECT_TRUE(wait_for([&] {
            const std::string now = zavtest::all_logs(zavd);
            return asked(now) > asked(before);
        }, 60s)) << zavd.log();
        std::ofstream(k.gate) << "open\n";
        client.join();
        refresher.join();
        EXPECT_EQ(refreshed, 0) << said;
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_NE(reply.body.find(k.accepted), std::string::npos) << reply.body;
        EXPECT_TRUE(wait_for([&] { return zavtest::TmpDir::read(record).find(" " + k.dest + " ") != std::string::npos; }))
            << zavd.log();
        std::filesystem::remove(k.gate);
        std::filesystem::remove(k.gate + ".in");
    }
    // The server goes on serving.
    const zavtest::StatusReply after = zavtest::curl_status(
        {"--data-binary", "to=4670500009", handlerbase + "/c/send"});
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.body.find(" status=0"), std::string::npos) << after.body;
    EXPECT_EQ(zavd.stop(), 0);
    sink.stop();
}

// A call that outlasts PLUGIN_TIMEOUT is refused with 17 and left to its
// worker, which may finish it after the calling session and its child are
// gone: here while the server stops and has freed its connectors.  The
// worker then touches nothing of the child (under AddressSanitizer the
// server would abort instead of ending with 0).
TEST(ExtensionRoadTimeout, ACallFinishedAfterItsChildIsGoneTouchesNothingOfIt) {
    zavtest::TmpDir dir;
    const int zrp = zavtest::free_tcp_port();
    const std::string gate = dir.file("open");
    zavtest::ZavdProcess zavd(dir.path());
    zavd.write_file("users.txt", "alice secret1\n");
    zavd.write_config("DEBUG=1\nLOGLEVEL=DEBUG2\nPLUGIN_TIMEOUT=1\nPLUGIN gate <\nLIBRARY=" + std::string(ZAV_PLUGIN_LIBDIR) +
                      "/gate.so\nCONFIG=" + gate + "\n>\nCONNECTOR zrpin <\nPROTOCOL=ZRP\nTYPE=INCOMING\nINSTANCES=2\n"
                      "ADDRESS=127.0.0.1:" + std::to_string(zrp) + "\nUSERS=" + dir.file("users.txt") +
                      "\nPLUGIN=gate\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    const std::string cfgdir = dir.path() + "/send";
    mkdir(cfgdir.c_str(), 0700);
    std::ofstream(cfgdir + "/client.cfg") << "HOST=127.0.0.1\nUSERNAME=alice\nPASSWORD=secret1\n";
    chmod((cfgdir + "/client.cfg").c_str(), 0600);
    const zavtest::ClientRun r =
        zavtest::run_client("zavsend", cfgdir, {"--port", std::to_string(zrp), "4670000001", "held in the plugin"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(zavtest::all_logs(zavd).find("didn't return properly"), std::string::npos);
    // The session has ended; the server stops while the call is still in
    // the plugin, and the plugin lets it go once the server waits for the
    // plugin's worker, after the connectors were freed.
    int stopped = -2;
    std::thread stopper([&] { stopped = zavd.stop(); });
    EXPECT_TRUE(wait_for([&] { return zavtest::all_logs(zavd).find("Still not dead") != std::string::npos; }))
        << zavd.log();
    std::ofstream(gate) << "open\n";
    stopper.join();
    EXPECT_EQ(stopped, 0) << zavd.output();
    EXPECT_EQ(zavd.output().find("AddressSanitizer"), std::string::npos) << zavd.output();
}


// An external program as an outgoing connector (EBE): each message runs the
// program once with the message's text form on its standard input and its
// own path as its only argument (the text as hexadecimal digits of its
// octets).  The program here keeps what it read and exits 9 for a text
// starting "fail me".  Texts written to break out into a
// shell reach the program as data only, and the receipts tell the client
// which messages the program took.
TEST(ExtensionRoadEbe, AProgramPerMessageGetsTheTextAsDataOnly) {
    zavtest::TmpDir dir;
    const int smpp = zavtest::free_tcp_port();
    zavtest::ZavdProcess zavd(dir.path());
    mkdir(dir.file("runs").c_str(), 0700);
    const std::string program = dir.file("run.sh");
    zavd.write_file("run.sh", "#!/bin/sh\nout=$(mktemp " + dir.file("runs") + "/stdin.XXXXXX)\ncat > \"$out\"\n"
                              "if grep -q '^16\t6661696C206D65' \"$out\"; then echo 'refused by the program'; exit 9; fi\n"
                              "echo 'sent by the program'\n");
    chmod(program.c_str(), 0700);
    zavd.write_file("users.txt", "alice secret1\n");
    zavd.write_file("routing.txt", "smppin ebeout\n");
    zavd.write_config("ROUTING=" + dir.file("routing.txt") + "\nCONNECTOR smppin <\nPROTOCOL=SMPP\nTYPE=INCOMING\n"
                      "INSTANCES=2\nADDRESS=127.0.0.1:" + std::to_string(smpp) + "\nUSERS=" + dir.file("users.txt") +
                      "\n>\nCONNECTOR ebeout <\nPROTOCOL=EBE\nTYPE=OUTGOING\nINSTANCES=2\nADDRESS=" + program +
                      "\nUSE_RESPONSE=1\nLOGLEVEL=DEBUG\n>\n");
    ASSERT_TRUE(zavd.start()) << zavd.output() << zavd.log();
    zavtest::SmppClient client;
    ASSERT_TRUE(client.connect(smpp));
    ASSERT_EQ(client.bind("alice", "secret1"), 0u) << zavd.log();
    const std::string pwned = dir.file("pwned");
    const std::vector<std::string> texts = {
        "$(touch " + pwned + "1)", "`touch " + pwned + "2`", "x; touch " + pwned + "3", "x | touch " + pwned + "4",
        "' && touch " + pwned + "5 #", "plain text", "fail me please",
    };
    for (size_t i = 0; i < texts.size(); i++) {
        zavtest::SmppMessage m;
        m.destination = "46700000" + std::to_string(10 + i);
        m.data_coding = 3;  // Latin-1: the octets are the ASCII text
        m.text = texts[i];
        ASSERT_EQ(client.submit(m, m.destination).size(), 1u);
    }
    ASSERT_TRUE(client.wait_answered(60000));
    ASSERT_TRUE(client.wait_receipts(texts.size(), 120000)) << zavtest::all_logs(zavd);
    std::map<std::string, std::string> tag_of, stat;
    for (const auto &sub : client.submits()) tag_of[sub.message_id] = sub.tag;
    for (const auto &r : client.receipts()) stat[tag_of[r.id]] = r.stat;
    // One run per message, each with its text on standard input.
    std::vector<std::string> runs;
    for (const auto &f : std::filesystem::directory_iterator(dir.file("runs")))
        runs.push_back(zavtest::TmpDir::read(f.path().string()));
    EXPECT_EQ(runs.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        SCOPED_TRACE(texts[i]);
        const std::string dest = "46700000" + std::to_string(10 + i);
        std::string hex;
        for (unsigned char c : texts[i]) {
            char two[3];
            snprintf(two, sizeof two, "%02X", c);
            hex += two;
        }
        int seen = 0;
        for (const std::string &r : runs) seen += r.find("\n16\t" + hex + "\n") != std::string::npos ? 1 : 0;
        EXPECT_EQ(seen, 1) << (runs.empty() ? "" : runs[0]);
        EXPECT_EQ(stat[dest], texts[i] == "fail me please" ? "UNDELIV" : "DELIVRD");
        EXPECT_FALSE(std::filesystem::exists(pwned + std::to_string(i + 1)));
    }
    const std::string logs = zavtest::all_logs(zavd);
    EXPECT_NE(logs.find("refused by the program"), std::string::npos) << logs;
    client.close();
    EXPECT_EQ(zavd.stop(), 0) << zavd.output();
}

}  // namespace
