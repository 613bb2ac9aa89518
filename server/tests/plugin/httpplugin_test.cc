// URL handlers on a real incoming HTTP connector (the engine's own threads,
// 127.0.0.1): the first working handler whose prefix starts the target
// answers with its status, type and body; a handler that cannot be loaded
// is passed over; a library replaced on disk is taken up at the next
// refresh, also while calls run inside the old one and clients keep asking
// (the handler library aborts the process if it is unloaded with a call
// inside it).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/periodic.h"
#include "daemon/access.h"
#include "daemon/accessuser.h"
#include "engine/lineproto.h"
#include "plugin/httpplugin.h"
#include "plugin/plugin.h"
#include "support/engine_seams.h"
#include "support/file_env.h"
#include "support/hook_standins.h"
#include "support/tmpdir.h"
#include "web/httpout.h"
#include "web/httpserver.h"
#include "web/httpwait.h"

namespace {

using namespace linetest;
namespace fs = std::filesystem;

const ::testing::Environment *const kEnv = zavtest::add_file_environment(new Environment);

// What the submission and the receipt path were handed by a handler.
struct Handed {
    std::mutex m;
    std::vector<std::string> queued;   // destinations
    std::vector<std::string> reports;  // "source dest keyword status"
};

Handed &handed() {
    static Handed h;
    return h;
}

int fake_job_to_queue(connectorchild_t *, zrp_oh_t *options, qeid_t *id, int) {
    std::string dest;
    for (int i = 0; i < options->noptions; i++)
        if (options->options[i] != nullptr && options->options[i]->key == ZRP_KEY_DESTADDR)
            dest = zrp_option_get(options->options[i]);
    std::lock_guard<std::mutex> g(handed().m);
    handed().queued.push_back(dest);
    id->i = 777;
    snprintf(id->s, sizeof id->s, "777");
    return 0;
}

int fake_dlr(connectorchild_t *, const char *source, const char *dest, dlrinfo_t *info, qeid_t *) {
    std::lock_guard<std::mutex> g(handed().m);
    handed().reports.push_back(std::string(source) + " " + dest + " " + vbuf_tostring(&info->keyword) + " " +
                               std::to_string(static_cast<int>(info->status)));
    dlrinfo_free(info);
    return 0;
}

// Messages a Perl handler handed in: "dest source text|option 950";
// "refuse" as the text is refused.
std::vector<std::string> &perl_messages() {
    static std::vector<std::string> v;
    return v;
}

int fake_handle_message(connectorchild_t *, message_t *m, qeid_t *id) {
    const char *opt = zrp_oh_get(&m->oh, 950);
    const std::string text = vbuf_notnull(&m->message);
    std::lock_guard<std::mutex> g(handed().m);
    perl_messages().push_back(std::string(vbuf_notnull(&m->destaddr)) + " " + vbuf_notnull(&m->sourceaddr) + " " +
                              text + "|" + (opt != nullptr ? opt : ""));
    if (text == "refuse") return 5;
    snprintf(id->s, sizeof id->s, "m%zu", perl_messages().size());
    return 0;
}

std::string lib(const std::string &name) { return std::string(ZAV_PLUGIN_LIBDIR) + "/" + name + ".so"; }

struct Answer {
    int status = 0;
    std::string body;
};

// One keep-alive client; reads replies framed by Content-Length.
class Client {
public:
    explicit Client(const std::string &port) : fd_(connect_local(port)) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    Answer get(const std::string &target, const std::string &body = "") {
        const std::string req = body.empty() ? "GET " + target + " HTTP/1.1\r\nHost: gw\r\n\r\n"
                                             : "POST " + target + " HTTP/1.1\r\nHost: gw\r\nContent-Length: " +
                                                   std::to_string(body.size()) + "\r\n\r\n" + body;
        if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {};
        const auto end = Clock::now() + 10s;
        for (;;) {
            Answer a;
            if (parse(&a)) return a;
            if (Clock::now() > end) return {};
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            char buf[4096];
            const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
            if (got <= 0) return {};
            in_.append(buf, static_cast<size_t>(got));
        }
    }

private:
    // One whole reply off the front of the input (Content-Length or
    // chunked framing).
    bool parse(Answer *a) {
        const size_t head = in_.find("\r\n\r\n");
        if (head == std::string::npos || in_.compare(0, 9, "HTTP/1.1 ") != 0) return false;
        a->status = std::stoi(in_.substr(9, 3));
        const std::string h = in_.substr(0, head);
        size_t at = head + 4;
        if (h.find("Transfer-Encoding: chunked") != std::string::npos) {
            std::string body;
            for (;;) {
                const size_t nl = in_.find("\r\n", at);
                if (nl == std::string::npos) return false;
                const size_t size = std::stoul(in_.substr(at, nl - at), nullptr, 16);
                if (in_.size() < nl + 2 + size + 2) return false;
                if (size == 0) {
                    at = nl + 4;
                    break;
                }
                body += in_.substr(nl + 2, size);
                at = nl + 2 + size + 2;
            }
            a->body = body;
        } else {
            size_t len = 0;
            const size_t cl = h.find("Content-Length: ");
            if (cl != std::string::npos) len = std::stoul(h.substr(cl + 16));
            if (in_.size() < at + len) return false;
            a->body = in_.substr(at, len);
            at += len;
        }
        in_.erase(0, at);
        return true;
    }

    int fd_;
    std::string in_;
};

pbuf_t *values(const std::vector<std::string> &texts) {
    pbuf_t *p = pbuf_create(4, 4, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    for (const auto &t : texts) {
        vbuf_t *v = vbuf_create(0, 0);
        vbuf_append(v, t.c_str());
        pbuf_append(p, v);
    }
    return p;
}

class HttpPluginConcurrency : public Sessions {
protected:
    void SetUp() override {
        Sessions::SetUp();
        periodic_init();
        accessuser_install();
        access_install();
        httpserver_install();
        plugin_install();
        httpplugin_hooks()->job_to_queue = fake_job_to_queue;
        zavtest::engine_seams().dlr_extract_and_send = fake_dlr;
        zavtest::engine_seams().connector_handle_message = fake_handle_message;
        std::lock_guard<std::mutex> g(handed().m);
        perl_messages().clear();
        handed().queued.clear();
        handed().reports.clear();
    }
    void TearDown() override {
        stop_all();
        httpwait_shutdown();
        *httpserver_handlers() = httpserver_handlers_t{};
        zavtest::fill_empty_hook_slots();
        Sessions::TearDown();
        periodic_clear();
        plugin_stop_all();
        *connectorplugin_hooks() = connectorplugin_hooks_t{};
        *httpplugin_hooks() = httpplugin_hooks_t{};
        zavtest::fill_empty_hook_slots();
    }

    // An incoming HTTP connector with these URLHANDLER entries.
    connector_t *serve(const std::vector<std::string> &handlers, int instances = 4) {
        port_ = zavtest::closed_port("127.0.0.1");
        connector_t *c = session_connector("web", 1, instances, port_, nullptr, [&](connector_t *c) {
            c->protocol = PROTOCOL_HTTP;
            c->idletimeout = 30;
            EXPECT_EQ(http_func_setup(c), 0);
            const std::string users = dir_.file("web.users");
            std::ofstream(users) << "alice Al-plain-pw\n";
            EXPECT_EQ(accessuser_load(c, users.c_str()), 0);
            set_handlers(c, handlers);
        });
        connector_start_threads();
        EXPECT_TRUE(eventually([&] {
            const int fd = connect_local(port_);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        }));
        return c;
    }
    // What the connector loader does with the entries at a load or refresh.
    static void set_handlers(connector_t *c, const std::vector<std::string> &handlers) {
        pbuf_t *v = values(handlers);
        EXPECT_EQ(http_pluginconfig_setlist(c, v), 0);
        pbuf_free(v);
    }
    // Puts a library at the handler's path the way an installer does: a
    // new file renamed over the old name, with a later time stamp.
    void install(const std::string &from, const std::string &to) {
        const std::string tmp = to + ".new";
        fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
        const auto stamp = fs::exists(to) ? fs::last_write_time(to) + 2s : fs::last_write_time(tmp);
        fs::last_write_time(tmp, stamp);
        fs::rename(tmp, to);
    }

    zavtest::TmpDir dir_;
    std::string port_;
};

TEST_F(HttpPluginConcurrency, TheFirstWorkingHandlerWhosePrefixMatchesAnswers) {
    const std::string v1 = lib("handler_v1"), v2 = lib("handler_v2");
    serve({"/q:" + v1 + ":no_such_function", "/q:" + v2 + ":handle", "/p:" + v1 + ":handle",
           "/path:" + v2 + ":handle", "/m:" + dir_.file("missing.so") + ":handle"});
    Client c(port_);
    struct Case {
        std::string target, body;
        int status;
        std::string reply;
    } cases[] = {
        {"/path/x?a=1", "", 201, "v1 ath/x?a=1 a=1"},  // the earlier, shorter prefix
        {"/p", "one=1", 201, "v1  one=1"},
        {"/q/doc", "", 202, "v2 /doc "},  // its first entry lacks the function
        {"/m/doc", "", 404, ""},          // its library is missing
        {"/elsewhere", "", 404, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.target);
        Answer a = c.get(k.target, k.body);
        EXPECT_EQ(a.status, k.status);
        EXPECT_EQ(a.body, k.reply);
    }
}

// A handler that asks for a message is called again once it was queued;
// refused credentials queue nothing and leave the first answer, and end
// the connection after it: the caller connects again for its next request.
TEST_F(HttpPluginConcurrency, AHandlerQueuesMessagesAndReportsForAcceptedCallersOnly) {
    serve({"/h:" + lib("handler_v1") + ":handle"});
    Client c(port_);
    Answer a = c.get("/h/queue/4670", "alice:Al-plain-pw");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "v1 queued 777 rc 0");
    a = c.get("/h/queue/4671", "alice:wrong");
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.body, "v1 /queue/4671 alice:wrong");
    EXPECT_EQ(c.get("/h/report/4672").status, 0) << "served on after a refused log-in";
    Client again(port_);
    a = again.get("/h/report/4672");
    EXPECT_EQ(a.status, 201);
    std::lock_guard<std::mutex> g(handed().m);
    EXPECT_EQ(handed().queued, std::vector<std::string>{"4670"});
    EXPECT_EQ(handed().reports, std::vector<std::string>{"12345 4672 ref-1 1"});
}

TEST_F(HttpPluginConcurrency, AReplacedLibraryIsLoadedAfterTheRefresh) {
    const std::string h = dir_.file("h.so");
    install(lib("handler_v1"), h);
    connector_t *web = serve({"/h:" + h + ":handle"});
    Client c(port_);
    EXPECT_EQ(c.get("/h").body, "v1  ");
    install(lib("handler_v2"), h);
    // The file is looked at when the connector's handlers are built.
    EXPECT_EQ(c.get("/h").body, "v1  ");
    set_handlers(web, {"/h:" + h + ":handle"});
    EXPECT_EQ(c.get("/h").body, "v2  ");
    // A refresh with the file unchanged keeps the library that is loaded.
    set_handlers(web, {"/h:" + h + ":handle"});
    EXPECT_EQ(c.get("/h").body, "v2  ");
}

// A call inside the old library while it is replaced and a second request
// comes: the first answers from the old code, the second from the new, and
// the old library goes only when the first call has left it.
TEST_F(HttpPluginConcurrency, ACallInsideTheOldLibraryFinishesThere) {
    const std::string h = dir_.file("h.so");
    install(lib("handler_v1"), h);
    connector_t *web = serve({"/h:" + h + ":handle"});
    void *old = dlopen(h.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(old, nullptr);
    auto inside = reinterpret_cast<int (*)()>(dlsym(old, "handler_inside"));
    auto release = reinterpret_cast<void (*)()>(dlsym(old, "handler_release"));
    Answer held;
    std::thread first([&] {
        Client c(port_);
        held = c.get("/h/held");
    });
    ASSERT_TRUE(eventually([&] { return inside() == 1; }));
    install(lib("handler_v2"), h);
    set_handlers(web, {"/h:" + h + ":handle"});
    Client c(port_);
    EXPECT_EQ(c.get("/h/next").body, "v2 /next ");
    EXPECT_EQ(inside(), 1);
    release();
    dlclose(old);
    first.join();
    EXPECT_EQ(held.status, 201);
    EXPECT_EQ(held.body, "v1 /held ");
}

TEST_F(HttpPluginConcurrency, ALibraryReplacedUnderLoadIsNeverCalledOnceUnloaded) {
    const std::string h = dir_.file("h.so");
    install(lib("handler_v1"), h);
    connector_t *web = serve({"/h:" + h + ":handle"}, 6);
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0}, wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; t++) {
        clients.emplace_back([&, t] {
            Client c(port_);
            for (int i = 0; !stop; i++) {
                const std::string doc = (i + t) % 3 == 0 ? "/slow" : "/fast";
                Answer a = c.get("/h" + doc);
                const bool v1 = a.status == 201 && a.body == "v1 " + doc + " ";
                const bool v2 = a.status == 202 && a.body == "v2 " + doc + " ";
                if (!v1 && !v2) wrong++;
                answers++;
            }
        });
    }
    int version = 1;
    for (int round = 0; round < 6; round++) {
        const int before = answers.load();
        ASSERT_TRUE(eventually([&] { return answers.load() >= before + 8; }));
        version = 3 - version;
        install(lib(version == 1 ? "handler_v1" : "handler_v2"), h);
        set_handlers(web, {"/h:" + h + ":handle"});
    }
    stop = true;
    for (auto &t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(answers.load(), 48);
    Client c(port_);
    EXPECT_EQ(c.get("/h").body, "v" + std::to_string(version) + "  ");
}


// ---- Perl handlers ----------------------------------------------------------------------

using PerlUrlHandlerConcurrency = HttpPluginConcurrency;

const char *const kPerlHandler = R"PL(
use strict;
sub handle {
    my ($conn, $arg) = @_;
    my $d = $arg->{data} // '';
    die "boom\n" if $d eq 'boom';
    return 0 if $d eq 'echo';
    if ($d =~ /^status (.*)/) { $arg->{status} = $1; return 0; }
    $arg->{status} = 202;
    $arg->{data} = "pl $conn->{name} $arg->{operation} $d";
    return 0;
}
1;
)PL";

TEST_F(PerlUrlHandlerConcurrency, TheSubAnswersAndADyingRequestFailsAlone) {
    const std::string file = dir_.write("handler.pl", kPerlHandler);
    serve({"/pl:" + file + ":handle", "/none:" + file + ":no_such_sub"});
    Client c(port_);
    struct Case {
        std::string target, body;
        int status;
        std::string reply;
    } cases[] = {
        {"/pl", "x", 202, "pl web 0 x"},
        {"/pl", "echo", 200, "echo"},  // data left alone: the request data
        {"/pl", "boom", 500, ""},
        {"/pl", "status 0x1f7", 503, "status 0x1f7"},  // a text that is wholly a number
        {"/pl", "status 4o4", 200, "status 4o4"},      // not a number: the status stays
        {"/pl", "y", 202, "pl web 0 y"},  // still served after a die
        {"/none", "x", 404, ""},          // the sub does not exist
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.body);
        Answer a = c.get(k.target, k.body);
        EXPECT_EQ(a.status, k.status);
        EXPECT_EQ(a.body, k.reply);
    }
}

// A handler that hands in messages and reports on behalf of the caller
// named in the request ("user password what"); the second call of each
// message adds what it was told of the message to the reply.
const char *const kPerlSubmitter = R"PL(
use strict;
sub handle {
    my ($conn, $arg) = @_;
    if ($arg->{operation} == 1) {
        my $m = $arg->{message};
        $arg->{data} .= "[$m->{destaddr} " . ($m->{id} // '-') . " $m->{status} $m->{message}]";
        $arg->{'content-type'} = 'x';
        return 7;
    }
    my ($user, $pass, $what) = split / /, ($arg->{data} // ''), 3;
    @$arg{qw(username password data)} = ($user, $pass, 'got');
    # SMS-SUBMIT to 46701234567, "hello", after an empty centre address.
    my $tpdu = pack('H*', '01000B916407214365F7000005E8329BFD06');
    if ($what eq 'two') {
        $arg->{messages} = [ { destaddr => '4670001', message => 'one', sourceaddr => '111' },
                             'not a hash',
                             { tpdu => $tpdu, destaddr => '4670002' },
                             { destaddr => '4670009', message => 'refuse' } ];
    } elsif ($what eq 'one') {
        $arg->{messages} = { DestAddr => '4670003', message => 'single', 950 => 'opt', nosuch => 1 };
    } elsif ($what eq 'tpdu') {
        $arg->{messages} = { tpdu => $tpdu };
    } elsif ($what eq 'badtpdu') {
        $arg->{messages} = [ { destaddr => '4670004', message => 'x' }, { tpdu => pack('H*', '00ff') } ];
    } elsif ($what eq 'report') {
        $arg->{dlrs} = [ { sourceaddr => '111', destaddr => '4670001', receipt => 'ref-9', status => 'DELIVERED' } ];
    }
    return 0;
}
1;
)PL";

TEST_F(PerlUrlHandlerConcurrency, MessagesAndReportsAreTakenFromAKnownCallerOnly) {
    const std::string file = dir_.write("submit.pl", kPerlSubmitter);
    connector_t *web = serve({"/in:" + file + ":handle"});
    // As the loader leaves an HTTP connector: TPDUs come without a
    // service-centre address.
    connector_setflags(web, 2, CF2_GSMNOSCA_IN);
    struct Case {
        std::string body;
        int status;
        std::string reply;
        std::vector<std::string> taken;  // messages handed in
    } cases[] = {
        {"alice wrong two", 401, "got", {}},
        {"nobody Al-plain-pw one", 401, "got", {}},
        {"alice Al-plain-pw", 200, "got", {}},  // nothing to hand in
        {"alice Al-plain-pw two",
         200,
         "got[4670001 m1 0 one][4670002 m2 0 hello][4670009 - 2 refuse]",
         {"4670001 111 one|", "4670002  hello|", "4670009  refuse|"}},
        {"alice Al-plain-pw one", 200, "got[4670003 m1 0 single]", {"4670003  single|opt"}},
        {"alice Al-plain-pw tpdu", 200, "got[46701234567 m1 0 hello]", {"46701234567  hello|"}},
        // A TPDU that cannot be read fails the whole request.
        {"alice Al-plain-pw badtpdu", 400, "", {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.body);
        {
            std::lock_guard<std::mutex> g(handed().m);
            perl_messages().clear();
        }
        Client c(port_);  // a fresh session: no login carried over
        Answer a = c.get("/in", k.body);
        EXPECT_EQ(a.status, k.status);
        EXPECT_EQ(a.body, k.reply);
        std::lock_guard<std::mutex> g(handed().m);
        EXPECT_EQ(perl_messages(), k.taken);
    }

    // Reports: only on a connector that takes injected reports.
    Client c(port_);
    EXPECT_EQ(c.get("/in", "alice Al-plain-pw report").status, 200);
    {
        std::lock_guard<std::mutex> g(handed().m);
        EXPECT_TRUE(handed().reports.empty());
    }
    connector_setflags(web, 1, CF1_ALLOW_INJECT_DLR);
    EXPECT_EQ(c.get("/in", "alice Al-plain-pw report").status, 200);
    std::lock_guard<std::mutex> g(handed().m);
    const std::string delivered = std::to_string(static_cast<int>(ZRP_STATUS_DELIVERED));
    EXPECT_EQ(handed().reports, (std::vector<std::string>{"111 4670001 ref-9 " + delivered}));
}

TEST_F(PerlUrlHandlerConcurrency, AScriptChangedOnDiskIsTakenUpAtARefresh) {
    const std::string file = dir_.write("handler.pl", kPerlHandler);
    connector_t *c = serve({"/pl:" + file + ":handle"});
    Client client(port_);
    EXPECT_EQ(client.get("/pl", "a").body, "pl web 0 a");
    const std::string tmp = dir_.write("handler.pl.new", "sub handle { $_[1]{data} = 'v2'; return 0 }\n1;\n");
    fs::last_write_time(tmp, fs::last_write_time(file) + 2s);
    fs::rename(tmp, file);
    set_handlers(c, {"/pl:" + file + ":handle"});
    // The same connection: its interpreter is made again from the new file.
    EXPECT_EQ(client.get("/pl", "a").body, "v2");
}

TEST_F(PerlUrlHandlerConcurrency, EightClientsAtOnceEachGetTheirOwnAnswer) {
    const std::string file = dir_.write("handler.pl", kPerlHandler);
    serve({"/pl:" + file + ":handle"}, 8);
    std::atomic<int> bad{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; t++) {
        clients.emplace_back([&, t] {
            Client c(port_);
            for (int i = 0; i < 10; i++) {
                const std::string body = std::string("c").append(std::to_string(t)).append("-").append(std::to_string(i));
                Answer a = c.get("/pl", body);
                if (a.status != 202 || a.body != "pl web 0 " + body) bad++;
            }
        });
    }
    for (auto &th : clients) th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
