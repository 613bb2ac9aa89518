// Perl scripts as the drivers of DLL connectors: the binding (which subs
// the script has), and a script driving a real connector instance through
// its own transport subs (a toy peer inside the script): login, messages
// sent with the peer's answer, an incoming message and a report handed
// over, and a sub that dies failing only the call it died in.  The script
// writes what it saw to a file the test reads.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "drivers/dllconnector.h"
#include "drivers/ucp_session.h"
#include "engine/connector.h"
#include "engine/connectorplugin.h"
#include "engine/connectorqueue.h"
#include "model/message.h"
#include "model/qe.h"
#include "model/zrpoption.h"
#include "plugin/httpplugin.h"
#include "plugin/perlplugin.h"
#include "support/engine_env.h"
#include "support/engine_seams.h"
#include "support/hook_standins.h"
#include "support/tmpdir.h"
#include "support/webservice.h"
#include "web/http.h"
#include "web/httptransport.h"

namespace {

// Runs Perl scripts as drivers of one DLL connector, built afresh for each test with one child and
// one thread record. A script is written to a temporary directory and bound with
// connector_openlibrary; after that either dll_serve works through a queue or the test calls a sub
// directly with an argument block. The engine's seams lead back into the fixture: take hands out
// the queued entries and after_send records how each one ended. Results are read from those
// records, from the argument block and from the file the script appends to, whose path travels as
// the configuration text. Binding has to come before any serving, polling or direct call.
const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

// A driver with its own transport: the subs "transport_write" and
// "transport_read" play the peer.  The peer answers "LOGIN" with "OK",
// "MSG <dest> <text>" with "OK r-<text>" ("ERR 45" for the text "refuse"),
// "POLL" with "NEWS".  Every sub appends a line to the file named by the
// configuration text.
const char *const kDriver = R"PERL(
use strict;
use warnings;
my $log;
my $answer = '';
sub note { open(my $f, '>>', $log) or die; print $f join(' ', @_), "\n"; close $f; }
sub driver_init {
    my ($conn, $config, $db) = @_;
    $log = $config;
    note('init', ref($conn), $conn->{name} // '');
    return 0;
}
sub driver_encodelogin {
    my ($conn, $arg) = @_;
    if ($arg->{first}) { $arg->{data} = 'LOGIN'; return 1; }
    note('login', $arg->{data});
    return $arg->{data} eq 'OK' ? 0 : 2;
}
sub driver_encodemessage {
    my ($conn, $arg) = @_;
    my $m = $arg->{message};
    if ($arg->{first}) {
        die "cannot send this\n" if $m->{message} eq 'die';
        $arg->{data} = "MSG $m->{destaddr} $m->{message}";
        $arg->{smscop} = 2;
        return 1;
    }
    note('answer', $arg->{data}, 'retcode', $arg->{retcode}, 'qe', $m->{qe}{DESTADDR} // 'none');
    if ($arg->{data} =~ /^OK (\S+)/) { $arg->{receipt} = "$1\r\n"; return 0; }
    if ($arg->{data} =~ /^ERR (\d+)/) { $arg->{error} = $1; $arg->{errortext} = $arg->{data}; return 2; }
    return 2;
}
sub driver_encodepoll {
    my ($conn, $arg) = @_;
    if ($arg->{first}) { $arg->{data} = 'POLL'; return 1; }
    $arg->{messages} = [ { sourceaddr => '4670', destaddr => '4671', message => 'hi there', 0x385 => 'extra',
                           dcs => '0x08', bogus => 1 } ];
    $arg->{dlrs} = { sourceaddr => '4671', destaddr => '46701234567', origid => 'r-hello', status => 'DELIVERED' };
    $arg->{unknownkey} = 1;
    return;
}
sub driver_set_message_status {
    my ($conn, $arg) = @_;
    note('status', $arg->{message}{message}, $arg->{message}{sourceaddr}, 'retcode', $arg->{retcode});
    return 0;
}
sub transport_write {
    my ($conn, $arg) = @_;
    my $d = $arg->{data};
    note('wrote', $d);
    $answer = $d eq 'LOGIN' ? 'OK' : $d eq 'POLL' ? 'NEWS' : $d =~ /^MSG \S+ refuse/ ? 'ERR 45'
            : $d =~ /^MSG \S+ (\S+)/ ? "OK r-$1" : 'ERR 1';
    return 0;
}
sub transport_read {
    my ($conn, $arg) = @_;
    $arg->{data} = $answer;
    return 0;
}
1;
)PERL";

// A path that cannot be opened gives an empty string, so a script that never wrote a line looks
// like an empty log and the count checks of the tests fail instead of the read.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The outcome of one queue entry, copied out by after_send before it frees the entry. The receipt
// stays empty when the entry carries no ZRP_KEY_SCTS option.
struct End {
    std::string id;
    bool acked = false;
    int status = 0;
    std::string receipt;
};

class PerlDriver : public ::testing::Test {
protected:
    // The seams are plain function pointers without a context argument, so take and after_send
    // find the running fixture through this pointer. It is valid from SetUp to TearDown, which
    // allows one fixture at a time.
    static PerlDriver *self;

    void SetUp() override {
        self = this;
        // Both tables are copied before they are emptied below, so that TearDown can put back the
        // environment's entries for the tests that follow.
        engine_hooks_ = *connector_hooks();
        plugin_hooks_ = *connectorplugin_hooks();
        *dll_hooks() = dll_hooks_t{};
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        // The queue hooks were emptied after the first fill, so the fill has to run again. The
        // installs come next, because emptying a table after them would wipe what they entered.
        zavtest::fill_empty_hook_slots();
        dll_install();
        plugin_perl_install();
        zavtest::engine_charge_nothing();
        connectorplugin_hooks()->http_pluginconfig_free = http_pluginconfig_free;
        // These two are set after engine_seams_reset, which would otherwise undo them. From here
        // on dll_serve gets its entries from queue_ and reports each result to ends_.
        zavtest::engine_seams().ct_getqeorwait = &PerlDriver::take;
        zavtest::engine_seams().connector_after_send = &PerlDriver::after_send;
        c_ = connector_create("perldll");
        c_->type = 2;
        c_->protocol = PROTOCOL_DLL;
        c_->instances = 1;
        c_->force_dcs = -1;
        c_->force_dcs_text = -1;
        c_->dcs_for_ia5 = 1;
        c_->dcs_for_latin1 = 3;
        c_->supported_output_encodings = 0x1ff;
        // As the loader leaves it for every protocol but the modem's: TPDUs
        // come without a service-centre address.
        connector_setflags(c_, 2, CF2_GSMNOSCA_IN);
        dll_func_setup(c_);
        connector_add(c_);
        ASSERT_EQ(connector_children_init(c_, 1), 0);
        cc_ = connector_createchild(c_);
        ASSERT_NE(cc_, nullptr);
        // The tests pass this record to dll_serve, dll_poll and dll_logout from their own thread,
        // so a test sees the results as soon as the call returns.
        ct_ = connectorthread_create(cc_);
        // Only the path is made here. It goes to connector_openlibrary as the configuration text,
        // arrives in driver_init as $config, and the first note() creates the file.
        log_ = dir_.file("driver.log");
    }
    void TearDown() override {
        connectorthread_free(ct_);
        // Entries that take never handed out still belong to the queue. Those it did hand out were
        // popped and are freed in after_send, so none is freed twice.
        for (QE *qe : queue_) qe_free0(qe);
        connectors_clear();
        pbuf_free(connectors);
        // The list is a global that outlives the fixture; a null pointer keeps the next SetUp from
        // adding its connector to a freed list.
        connectors = nullptr;
        *connector_hooks() = engine_hooks_;
        *connectorplugin_hooks() = plugin_hooks_;
        zavtest::engine_seams_reset();
        *connectorqueue_hooks() = connectorqueue_hooks_t{};
        *dll_hooks() = dll_hooks_t{};
        zavtest::fill_empty_hook_slots();
        self = nullptr;
    }
    std::string script(const std::string &body, const std::string &name = "driver.pl") {
        // A repeated call with the default name writes to the same path, so the binding test
        // changes the content of the script while its file name stays equal.
        return dir_.write(name, body);
    }
    std::vector<int> present() const {
        std::vector<int> v;
        // Walks the table in ascending order, so an expected list has to be sorted as well for the
        // vectors to compare equal.
        for (int i = 0; i < DLL_FUNCNO_LAST; i++)
            if (c_->protodriver->funcexists[i] != 0) v.push_back(i);
        return v;
    }
    void enqueue(const std::string &id, const std::string &text) {
        // The id needs at least its leading letter, which is cut off to build the destination:
        // "m1" gives "4671" + "1" = "46711". after_send turns that back into the id by dropping
        // the first four characters.
        QE *qe = qe_create_at(1000);
        qe_option_add(qe, ZRP_KEY_SOURCEADDR, "4670");
        qe_option_add(qe, ZRP_KEY_DESTADDR, ("4671" + id.substr(1)).c_str());
        qe_option_add(qe, ZRP_KEY_MESSAGE, text.c_str());
        queue_.push_back(qe);
    }
    void serve() {
        // take raises this flag once the queue is empty, so it is cleared first to let a further
        // run start. An entry therefore has to be queued before serve is called.
        cc_clearflags(cc_, CCF_TERMINATE);
        EXPECT_EQ(dll_serve(ct_), 0);
    }
    // The script's lines that start with the word.
    std::vector<std::string> lines(const std::string &word) const {
        std::vector<std::string> out;
        // The file is read anew at each call, so lines can be asked for at different stages of a
        // test and include what the script has added since.
        std::istringstream in(read_file(log_));
        // A line counts when the word is followed by a blank or is the whole line, so "login"
        // takes "login OK" but would not take a longer word that begins with "login".
        for (std::string l; std::getline(in, l);)
            if (l.rfind(word + " ", 0) == 0 || l == word) out.push_back(l);
        return out;
    }

    static QE *take(connectorthread_t *ct, int, domaininfo_t **) {
        // An empty queue ends the run: the terminate flag is set on the child and null says there
        // is no entry. Without the flag the serving loop would have no sign from the test that its
        // work is over.
        if (self->queue_.empty()) {
            cc_setflags(ct->cc, CCF_TERMINATE);
            return nullptr;
        }
        // Popping the entry passes its ownership on to the dialog; it comes back through
        // after_send, which frees it.
        QE *qe = self->queue_.front();
        self->queue_.pop_front();
        return qe;
    }
    static void after_send(connectorthread_t *, QE *qe, int, int status, const char *, int flags) {
        End e;
        // The option text belongs to the entry, so everything is copied into e before qe_free0 at
        // the end.
        const char *d = qe_option_get(qe, ZRP_KEY_DESTADDR);
        // The four blanks stand in for a missing destination because substr(4) throws on a shorter
        // string; such an entry gets the id "m". With "46711" the rest is "1" and the id "m1".
        e.id = "m" + std::string(d != nullptr ? d : "    ").substr(4);
        // Whether the message was accepted is told by this one flag bit; the status is kept apart
        // and carries the error number, such as 45.
        e.acked = (flags & 0x1000000) != 0;
        e.status = status;
        if (const char *r = qe_option_get(qe, ZRP_KEY_SCTS); r != nullptr) e.receipt = r;
        self->ends_.push_back(e);
        qe_free0(qe);
    }

    connector_hooks_t engine_hooks_{};
    connectorplugin_hooks_t plugin_hooks_{};
    zavtest::TmpDir dir_;
    std::string log_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *ct_ = nullptr;
    std::deque<QE *> queue_;
    std::vector<End> ends_;
};
PerlDriver *PerlDriver::self = nullptr;

// Only the address of this function matters: the binding test looks at which functions are present
// and never runs a dialog over it.
int fake_read(connectorchild_t *, dll_encoder_arg_t *) { return 0; }

// The numbers are indexes into funcexists. Comparing the cases shows their sense: 29 appears with
// a poll sub, 28 with a message sub, 35 and 37 where the script has its own transport subs, and
// 33, 34, 36 and 38 where it has none.
TEST_F(PerlDriver, BindingFollowsTheSubsOfTheScript) {
    struct Case {
        const char *name;
        const char *body;
        int result;
        std::vector<int> present;
    };
    // A script needs a message sub or a poll sub to be accepted; login alone gives 0, as does a
    // script Perl cannot parse. The logout sub of the third case is optional and adds 30.
    const Case cases[] = {
        {"the full driver", kDriver, 1, {27, 28, 29, 32, 35, 37}},
        // Without transport subs the gateway's HTTP transport takes over.
        {"poll only", "sub driver_encodepoll { return 0; }\n1;\n", 1, {29, 33, 34, 36, 38}},
        {"message and logout", "sub driver_encodemessage { 0 }\nsub driver_encodelogout { 0 }\n1;\n", 1,
         {28, 30, 33, 34, 36, 38}},
        {"neither message nor poll", "sub driver_encodelogin { 0 }\n1;\n", 0, {}},
        {"syntax error", "sub driver_encodepoll { return 0;\n", 0, {}},
    };
    dll_hooks()->http_transport_read = fake_read;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = script(k.body);
        // All cases bind the same connector without unloading in between, so each list also proves
        // that a new binding drops the earlier one: 29 from the poll case is gone in the message
        // case.
        ASSERT_EQ(connector_openlibrary(c_, path.c_str(), log_.c_str()), k.result);
        // After a refused binding the state of the connector is left unchecked; the next accepted
        // case starts over from it.
        if (k.result == 0) continue;
        EXPECT_EQ(present(), k.present);
        ASSERT_NE(c_->perlinfo, nullptr);
        EXPECT_STREQ(c_->perlinfo->filename, path.c_str());
        EXPECT_STREQ(c_->perlinfo->configstr, log_.c_str());
    }
    // Bound to a driver library afterwards, the connector runs the library.
    ASSERT_EQ(connector_openlibrary(c_, script(kDriver).c_str(), log_.c_str()), 1);
    ASSERT_NE(c_->perlinfo, nullptr);
    // The script's data has to go before the library is bound: afterwards the connector is
    // expected to have a library handle and no perlinfo, never both.
    connector_unload_plugins(c_, nullptr);
    ASSERT_EQ(connector_openlibrary(c_, (std::string(ZAV_DRIVER_LIBDIR) + "/driver_v1.so").c_str(), "1"), 1);
    EXPECT_EQ(c_->perlinfo, nullptr);
    EXPECT_NE(c_->dllhandle, nullptr);
}

// Four messages show the three ways a message can end: accepted, refused by the peer, and failed
// inside the sub. "die" and "refuse" each stand before a good message or a different failure, so a
// state left behind by one would show in the next.
TEST_F(PerlDriver, MessagesGoThroughTheScriptAndADyingSubFailsOnlyItsCall) {
    ASSERT_EQ(connector_openlibrary(c_, script(kDriver).c_str(), log_.c_str()), 1);
    enqueue("m1", "hello");
    enqueue("m2", "die");
    enqueue("m3", "refuse");
    enqueue("m4", "after");
    // Returns once all four entries have been taken and ended, since the empty queue sets the
    // terminate flag. The order of ends_ is the order of queueing.
    serve();
    ASSERT_EQ(ends_.size(), 4u);
    EXPECT_TRUE(ends_[0].acked);
    // The peer answers "OK r-hello", the sub returns the receipt "r-hello\r\n", and the entry
    // holds "r-hello".
    EXPECT_EQ(ends_[0].receipt, "r-hello") << "line ends of the receipt are dropped";
    EXPECT_FALSE(ends_[1].acked) << "the sub died";
    EXPECT_FALSE(ends_[2].acked);
    // The number is taken by the script from "ERR 45" and returned under the error key; the sub's
    // own return value of 2 only says that the message failed.
    EXPECT_EQ(ends_[2].status, 45);
    EXPECT_TRUE(ends_[3].acked) << "the interpreter goes on after a death";
    EXPECT_EQ(ends_[3].receipt, "r-after");
    const auto init = lines("init");
    // One line for the whole run: neither the death of a sub nor the new login runs driver_init
    // again, so the script's variables, $log among them, survive.
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0], "init HASH perldll");
    // The message hash, with the entry's own hash under "qe".
    const auto answers = lines("answer");
    // Three answers for four messages, because "die" ends the sub on its first call, before there
    // is anything to write or an answer to read.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0], "answer OK r-hello retcode 0 qe 46711");
    // The retcode is 0 for the refused message too, since both transport subs returned 0. The
    // refusal lies only in the text, which the script itself has to parse.
    EXPECT_EQ(answers[1], "answer ERR 45 retcode 0 qe 46713");
    const auto wrote = lines("wrote");
    std::vector<std::string> msgs;
    for (const auto &w : wrote)
        if (w.rfind("wrote MSG", 0) == 0) msgs.push_back(w);
    // The message that died is missing here as well: its request was never handed to
    // transport_write. The login lines are left out by the prefix above.
    EXPECT_EQ(msgs, (std::vector<std::string>{"wrote MSG 46711 hello", "wrote MSG 46713 refuse",
                                              "wrote MSG 46714 after"}));
    // A failed message closes the session; the next one logs in again.
    EXPECT_GE(lines("login").size(), 2u);
}

TEST_F(PerlDriver, PollHandsOverWhatTheScriptReturned) {
    ASSERT_EQ(connector_openlibrary(c_, script(kDriver).c_str(), log_.c_str()), 1);
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    ASSERT_NE(arg, nullptr);
    // The thread record is entered before dll_protodriver_init, which gets nothing but the block
    // and so can reach the connector only through it.
    arg->ct = ct_;
    dll_protodriver_init(arg);
    // One call as the dialog makes it: what comes back into the block.
    arg->first = 0;
    vbuf_append(&arg->vbuf, "NEWS");
    // The script ends this branch with a bare return, and an empty return value counts as 0, the
    // same as success.
    EXPECT_EQ(zav_perl_call_dll_func(cc_, DLL_FUNCNO_ENCODE_POLL, arg), 0) << "a sub that returned nothing";
    // The unknown keys "bogus" in the message and "unknownkey" in the argument are passed over
    // without failing the call.
    ASSERT_EQ(pbuf_size(arg->messages), 1);
    auto *in = static_cast<message_t *>(pbuf_getat(arg->messages, 0));
    EXPECT_STREQ(vbuf_tostring(&in->message), "hi there");
    // The length is not given by the script; it follows from the text, eight characters in "hi
    // there".
    EXPECT_EQ(in->len, 8);
    // The script gives the text '0x08', so a hexadecimal string is accepted for a numeric field.
    EXPECT_EQ(in->dcs, 8);
    // Perl turns the bare 0x385 into the key "901", so a decimal number as key names the option
    // with that number.
    EXPECT_STREQ(zrp_oh_get(&in->oh, 0x385), "extra");
    // The script returned a single hash here, not an array of hashes as for the messages; both
    // forms are taken.
    ASSERT_EQ(pbuf_size(arg->dlrs), 1);
    auto *report = static_cast<message_t *>(pbuf_getat(arg->dlrs, 0));
    EXPECT_STREQ(report->receipt, "r-hello");
    // The status was given by name, 'DELIVERED', and arrives as the numeric constant.
    EXPECT_EQ(report->status, ZRP_STATUS_DELIVERED);
    EXPECT_STREQ(vbuf_tostring(&report->destaddr), "46701234567");
    // Both lists are emptied so that the poll below starts with none and the later size checks do
    // not count these entries.
    pbuf_clear(arg->messages);
    pbuf_clear(arg->dlrs);

    // The whole poll: the incoming message goes to the engine and the
    // script hears its status; the report is handed on (and dropped here,
    // the connector taking no injected reports).
    EXPECT_EQ(dll_poll(ct_, arg), 0);
    EXPECT_EQ(pbuf_size(arg->messages), 0);
    EXPECT_EQ(pbuf_size(arg->dlrs), 0);
    const auto status = lines("status");
    // One line although a message and a report came in: the status sub is called for the message
    // only.
    ASSERT_EQ(status.size(), 1u);
    // The comparison stops before the return code, whose value this test leaves open; the full
    // line is shown if the prefix differs.
    EXPECT_EQ(status[0].rfind("status hi there 4670 retcode ", 0), 0u) << status[0];
    // The logout still needs the session, and dll_protodriver_free still needs the block, so the
    // block itself is freed after both.
    dll_logout(ct_);
    dll_protodriver_free(arg);
    dll_encoder_arg_free(arg);
    ucp_trninfo_free(cc_);
}

// The script is the full driver with a second driver_encodepoll appended. Perl keeps the later
// definition, and the warning about it is switched off, so everything else behaves as in the other
// tests.
TEST_F(PerlDriver, ReturnedTpduIsDecodedAndOtherKeysOverrideIt) {
    // An SMS-DELIVER from +46708251358, "hellohello" in the default
    // alphabet.
    const std::string body = std::string(kDriver) + R"PERL(
no warnings 'redefine';
sub driver_encodepoll {
    my ($conn, $arg) = @_;
    my $tpdu = pack('H*', '040B916407281553F80000993092516195800AE8329BFD4697D9EC37');
    $arg->{messages} = [ { tpdu => $tpdu, destaddr => '4699' }, { tpdu => 'junk' }, { message => 'never' } ];
    return 0;
}
1;
)PERL";
    ASSERT_EQ(connector_openlibrary(c_, script(body).c_str(), log_.c_str()), 1);
    dll_encoder_arg_t *arg = dll_encoder_arg_create();
    ASSERT_NE(arg, nullptr);
    arg->ct = ct_;
    dll_protodriver_init(arg);
    arg->first = 0;
    // The undecodable second message fails the call and stops the reading.
    EXPECT_EQ(zav_perl_call_dll_func(cc_, DLL_FUNCNO_ENCODE_POLL, arg), 2);
    // Of three messages only the first is in the list: 'junk' fails, and the one after it is never
    // reached. What was read before the failure stays in the block.
    ASSERT_EQ(pbuf_size(arg->messages), 1);
    auto *m = static_cast<message_t *>(pbuf_getat(arg->messages, 0));
    EXPECT_STREQ(vbuf_tostring(&m->message), "hellohello");
    // The destination comes from the script's own key, while the text and the sender are left to
    // the TPDU. A key beside the TPDU therefore wins for its field alone.
    EXPECT_STREQ(vbuf_tostring(&m->destaddr), "4699");
    // Only the digits are searched for, so the test does not depend on how the address is written
    // around them.
    EXPECT_NE(std::string(vbuf_tostring(&m->sourceaddr)).find("46708251358"), std::string::npos)
        << vbuf_tostring(&m->sourceaddr);
    EXPECT_EQ(m->len, 10);
    pbuf_clear(arg->messages);
    dll_protodriver_free(arg);
    dll_encoder_arg_free(arg);
    ucp_trninfo_free(cc_);
}

// ---- a script over the gateway's HTTP transport -------------------------------------------

// No transport subs: the script's requests go out as HTTP to the
// connector's URL, shaped by what it leaves in the argument hash.
TEST_F(PerlDriver, ScriptWithoutTransportTalksHttp) {
    // The login is recognised by its whole path, the blank after it being part of the match, and
    // is tested first. Of the rest, a body with "text=bad" gets 503 and anything else an id.
    zavtest::WebService svc([](const zavtest::WebRequest &r, int) {
        if (r.line.rfind("POST /gw/login ", 0) == 0)
            return zavtest::WebAnswer{zavtest::web_reply(200, "OK", "Set-Cookie: sid=s1; Path=/\r\n")};
        if (r.body.find("text=bad") != std::string::npos) return zavtest::WebAnswer{zavtest::web_reply(503, "busy")};
        return zavtest::WebAnswer{zavtest::web_reply(200, "ID 77\r\n")};
    });
    ASSERT_TRUE(svc.ok());
    // The script's urldata is joined to this URL: "/gw/" and 'login' give "/gw/login". The closing
    // slash is part of that result.
    c_->full_url = url_create(svc.url("/gw/").c_str());
    httptransport_install();
    const char *const body = R"PERL(
sub driver_encodelogin {
    my ($conn, $arg) = @_;
    if ($arg->{first}) { $arg->{smscop} = 3; $arg->{urldata} = 'login'; $arg->{data} = 'u=me&p=pw'; return 1; }
    return $arg->{retcode} == 200 && $arg->{data} eq 'OK' ? 0 : 2;
}
sub driver_encodemessage {
    my ($conn, $arg) = @_;
    if ($arg->{first}) {
        $arg->{smscop} = 2;
        $arg->{urldata} = 'send';
        $arg->{headers} = "X-Driver: perl\r\n";
        $arg->{timeout} = 5;
        $arg->{data} = "to=$arg->{message}{destaddr}&text=$arg->{message}{message}";
        return 1;
    }
    return 2 unless $arg->{data} =~ /^ID (\d+)/;
    $arg->{receipt} = "$1\r\n";
    return 0;
}
1;
)PERL";
    ASSERT_EQ(connector_openlibrary(c_, script(body).c_str(), log_.c_str()), 1);
    // Proves that the binding chose the gateway's own function before any request is sent; the
    // script has no transport_write sub.
    EXPECT_EQ(c_->protodriver->write2, httptransport_write);
    enqueue("m1", "hello");
    enqueue("m2", "bad");
    serve();
    ASSERT_EQ(ends_.size(), 2u);
    EXPECT_TRUE(ends_[0].acked);
    // The body "ID 77\r\n" gives the script 77, its receipt is "77\r\n", and the line end is
    // dropped as with the script's own transport.
    EXPECT_EQ(ends_[0].receipt, "77");
    EXPECT_FALSE(ends_[1].acked) << "503 fails the message before the script sees it";
    // The status is the HTTP code itself, since the sub is not called with the answer and sets no
    // error of its own.
    EXPECT_EQ(ends_[1].status, 503);
    const auto reqs = svc.requests();
    // At least one login and two sends; further requests may follow the failure, so the checks
    // below look at the first two alone, whose order is fixed.
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].line, "POST /gw/login HTTP/1.1");
    EXPECT_EQ(reqs[0].body, "u=me&p=pw");
    // The script sets no content type, so this is the transport's default for a body that is
    // posted.
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(reqs[1].line, "POST /gw/send HTTP/1.1");
    EXPECT_EQ(reqs[1].body, "to=46711&text=hello");
    EXPECT_EQ(reqs[1].header("X-Driver"), "perl");
    // The cookie set by the login answer is sent back with the next request although the script
    // does nothing about it.
    EXPECT_NE(reqs[1].header("Cookie").find("sid"), std::string::npos) << reqs[1].head;
}

// ---- instances side by side --------------------------------------------------------------

using PerlDriverConcurrency = PerlDriver;

// Each instance thread calls the script in its own interpreter at the same
// time as the others.
TEST_F(PerlDriverConcurrency, InstancesRunTheirOwnInterpreters) {
    ASSERT_EQ(connector_openlibrary(c_, script(kDriver).c_str(), log_.c_str()), 1);
    constexpr int kThreads = 3;
    constexpr int kCalls = 20;
    // Child 0 is the fixture's own and is released with the connector; the ones added here are
    // destroyed by hand at the end of the test.
    std::vector<connectorchild_t *> children{cc_};
    for (int i = 1; i < kThreads; i++) {
        connectorchild_t *cc = connectorchild_create(c_, i);
        ASSERT_NE(cc, nullptr);
        children.push_back(cc);
    }
    // Sized before the threads start, with one int for each. A thread writes only its own element,
    // so no lock is needed as long as the vector does not grow.
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        // The index is copied because the loop variable moves on while the thread runs. The
        // references stay valid since all threads are joined before the function ends.
        threads.emplace_back([&, i] {
            connectorthread_t *ct = i == 0 ? ct_ : connectorthread_create(children[static_cast<size_t>(i)]);
            dll_encoder_arg_t *arg = dll_encoder_arg_create();
            arg->ct = ct;
            dll_protodriver_init(arg);
            message_t *m = message_create();
            vbuf_append(&m->destaddr, ("467" + std::to_string(i)).c_str());
            vbuf_append(&m->message, ("t" + std::to_string(i)).c_str());
            // Set once before the loop: the reset in each round has to leave the message in place,
            // as the sub reads its destination and text every time.
            arg->message = m;
            for (int n = 0; n < kCalls; n++) {
                dll_encoder_arg_init(arg);
                arg->first = 1;
                // On the first call the sub returns 1 and leaves its request in the block, for
                // thread 1 "MSG 4671 t1". A mix-up between interpreters would show another
                // thread's number in the text.
                if (zav_perl_call_dll_func(ct->cc, DLL_FUNCNO_ENCODE_MESSAGE, arg) == 1 &&
                    std::string(vbuf_tostring(&arg->vbuf)) == "MSG 467" + std::to_string(i) + " t" + std::to_string(i))
                    good[static_cast<size_t>(i)]++;
            }
            // The message is this thread's own, so the block lets go of it before it is freed and
            // no longer points at it during its own release.
            arg->message = nullptr;
            message_free(m);
            dll_protodriver_free(arg);
            dll_encoder_arg_free(arg);
            if (i != 0) connectorthread_free(ct);
        });
    }
    for (auto &t : threads) t.join();
    for (int i = 0; i < kThreads; i++) EXPECT_EQ(good[static_cast<size_t>(i)], kCalls) << i;
    // Sixty calls leave three init lines, so an interpreter is built once for a child and reused
    // for its later calls.
    EXPECT_EQ(lines("init").size(), static_cast<size_t>(kThreads)) << "one interpreter per instance";
    for (int i = 1; i < kThreads; i++) connectorchild_destroy(children[static_cast<size_t>(i)]);
}

}  // namespace

