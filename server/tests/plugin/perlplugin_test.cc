// Perl plugins: scripts written here check in Perl the hashes each hook
// hands them (message, connector, argument, name, result, route) and change
// the message, the route and the refusal; a sub that dies, one that runs
// past the call time-out, a script with a syntax error mended on disk and
// taken up at a refresh, a script using JSON::PP, and several callers on a
// plugin with two workers (one interpreter each).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/periodic.h"
#include "base/xstr.h"
#include "engine/connector.h"
#include "engine/connectorplugin.h"
#include "plugin/httpplugin.h"
#include "plugin/perlplugin.h"
#include "plugin/plugin.h"
#include "store/db.h"
#include "support/access_env.h"
#include "support/configbase.h"
#include "support/engine_env.h"
#include "support/hook_standins.h"
#include "support/logdir.h"

namespace {

// Runs Perl scripts as gateway plugins and checks what passes between a hook call and the sub. A
// test writes a script, load turns a configuration text into running plugins, child makes a
// connector that uses them, and call sends one request and copies the response. Changes to the
// message are made in the queue entry the test holds, while route and error fields come back in
// the response. Many scripts check their input themselves and return a number of their own for a
// failed check, so a result of 0 carries those checks too.
const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

pbuf_t *text_values(const std::vector<std::string> &texts) {
    // The list owns its buffers: vbuf_destroy is registered as its free function, so freeing the
    // list frees the texts, and a caller must not free them singly.
    pbuf_t *p = pbuf_create(4, 4, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
    for (const auto &t : texts) {
        vbuf_t *v = vbuf_create(0, 0);
        vbuf_append(v, t.c_str());
        pbuf_append(p, v);
    }
    return p;
}

// A copy of the response, so that call can free the original. has_route tells a missing route from
// an empty one, which the string alone cannot.
struct Answer {
    int result = 0;
    int errorcode = 0;
    std::string errormessage;
    std::string route;
    bool has_route = false;
};

class PerlPluginFixture : public ::testing::Test {
protected:
    void SetUp() override {
        connector_init();
        plugin_install();
    }
    void TearDown() override {
        // The workers are stopped first, because a running sub may still be using the connectors
        // that are cleared next.
        plugin_stop_all();
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        *connectorplugin_hooks() = connectorplugin_hooks_t{};
        zavtest::fill_empty_hook_slots();
    }
    std::string script(const std::string &name, const std::string &body) { return cfg_.dir().write(name, body); }
    int load(const std::string &body) {
        dynconf3_t *conf = cfg_.load(body);
        // The value -100 marks a configuration that could not be read, apart from the results of
        // plugins_start. A second load in the same test acts as a refresh, with the plugins of the
        // first still running.
        if (conf == nullptr) return -100;
        plugin_createall(conf);
        return plugins_start(conf);
    }
    int load_plugin(const std::string &file, const std::string &extra = "") {
        // The extra text lands inside the plugin's section, so each of its lines needs its own
        // line end: "CONFIG=abc\n" becomes one more setting before the closing bracket.
        return load("PLUGIN_TIMEOUT=10\nPLUGIN pl <\nLIBRARY=" + file + "\nINSTANCES=1\n" + extra + ">\n");
    }
    connectorchild_t *child(const std::vector<std::string> &plugins) {
        connector_t *c = connector_create("in");
        c->type = 1;
        // The connector enters the global list, which is why a script sees it under "connectors"
        // and why connectors_clear in TearDown releases it.
        connector_add(c);
        EXPECT_EQ(connector_children_init(c, 2), 0);
        pbuf_t *v = text_values(plugins);
        EXPECT_GE(plugin_connector_load(c, v), 0);
        pbuf_free(v);
        return connector_createchild(c);
    }
    // One call of hook on plugin "pl" for the child, with the argument.
    Answer call(int hook, connectorchild_t *cc, QE *qe, const char *ccarg = "arg", const char *route = nullptr,
                dlrinfo_t *dlr = nullptr) {
        // The request passes to plugin_call: nothing here frees it or looks at it afterwards. This
        // matters for a call that times out, whose sub may still be running with it.
        pluginrequest_t *r = pluginrequest_create();
        r->dlrinfo = dlr;
        r->function = hook;
        r->cc = cc;
        r->qe = qe;
        // A fixed value that a script can compare: the sub in hooks.pl expects 5 under "result".
        r->result = 5;
        // The request gets its own copies of both texts, since it can outlast the caller's
        // strings.
        r->ccarg = xstrdup(ccarg);
        if (route != nullptr) r->route = xstrdup(route);
        pluginresponse_t *resp = nullptr;
        Answer a;
        a.result = plugin_call(plugin_find("pl"), r, &resp);
        // Without a response the answer keeps its defaults, so errorcode is 0 and has_route false
        // whatever the result.
        if (resp != nullptr) {
            a.errorcode = resp->errorcode;
            a.errormessage = resp->errormessage != nullptr ? resp->errormessage : "";
            a.has_route = resp->route != nullptr;
            a.route = a.has_route ? resp->route : "";
            pluginresponse_free(resp);
        }
        return a;
    }
    std::string logs() const { return zavtest::all_logs(logs_); }

    zavtest::LogDir logs_;
    zavtest::ConfigBase cfg_;
};

QE *message(const char *dest) {
    QE *qe = qe_create_at(1000);
    qe_option_add(qe, ZRP_KEY_DESTADDR, dest);
    qe_option_add(qe, ZRP_KEY_MESSAGE, "hello");
    // The user name is the one system key among the three options, which the write-back test
    // relies on.
    qe_option_add(qe, ZRP_KEY_USERNAME, "alice");
    return qe;
}

std::string opt(const QE *qe, int key) {
    // A missing option and an empty one both give "", so a deleted key is checked by comparing
    // with the empty string.
    const char *v = qe_option_get(qe, key);
    return v != nullptr ? v : "";
}

// ---- hashes and write-back ------------------------------------------------------------

using PerlPluginHooks = PerlPluginFixture;

// The sub collects every mismatch and returns 99 if there is one, before it changes anything. The
// test therefore needs both the result 0 and the changed values to show that the way in and the
// way back work.
TEST_F(PerlPluginHooks, RequestHashesReachTheSubAndChangesComeBack) {
    const std::string file = script("hooks.pl", R"PL(
use strict;
our $cfg;
sub create_config { my ($name, $config, $db) = @_; $cfg = "$name/" . ($config // 'none') . '/' . (defined $db ? 'db' : 'nodb'); }
sub before_receive {
    my ($req, $resp) = @_;
    my $qe = $req->{qe};
    my @bad;
    push @bad, 'dest' unless $qe->{DESTADDR} eq '4670001';
    push @bad, 'user' unless $qe->{USERNAME} eq 'alice';
    push @bad, 'msgclass' unless $qe->{MSGCLASS} == 1;
    push @bad, 'name' unless $req->{name} eq 'pl';
    push @bad, 'ccarg' unless $req->{ccarg} eq 'arg';
    push @bad, 'result' unless $req->{result} == 5;
    push @bad, 'route' unless $req->{route} eq 'earlier';
    push @bad, 'connector' unless $req->{connector}{name} eq 'in' && exists $req->{connector}{forceclose};
    push @bad, 'cfg' unless $cfg eq 'pl/abc/nodb';
    push @bad, 'connectors' unless $req->{connectors}{in}{type} == 1 && exists $req->{connectors}{in}{queuesize}
        && exists $req->{connectors}{in}{instances}
        && keys %{ $req->{connectors} } == 1;
    return 99 if @bad;
    delete $qe->{DESTADDR};
    delete $qe->{USERNAME};
    $qe->{charcode} = 2;
    $qe->{sourceaddr} = [ 'first' ];
    $qe->{ sprintf('0x%x', 500) } = 'five hundred';
    $qe->{NOSUCHKEY} = 'x';
    $resp->{route} = 'viaperl';
    $resp->{route_data} = 'rd';
    return;
}
sub before_route {
    my ($req, $resp) = @_;
    $resp->{route} = 'ignored';
    $resp->{errorcode} = 7;
    $resp->{errormessage} = 'refused by perl';
    return 3;
}
1;
)PL");
    // The setting reaches create_config as its second argument; with no database profile the third
    // is undefined, which gives the 'pl/abc/nodb' the sub compares.
    ASSERT_EQ(load_plugin(file, "CONFIG=abc\n"), 0);
    connectorchild_t *cc = child({"pl:arg"});
    ASSERT_NE(cc, nullptr);
    QE *qe = message("4670001");

    Answer a = call(PLUGIN_HOOK_BEFORE_RECEIVE, cc, qe, "arg", "earlier");
    // The sub ends with a bare return, which counts as 0 and still lets the route and the message
    // changes through.
    EXPECT_EQ(a.result, 0) << logs();
    EXPECT_EQ(a.route, "viaperl");
    EXPECT_EQ(opt(qe, ZRP_KEY_DESTADDR), "");  // not a system key: deleted
    EXPECT_EQ(opt(qe, ZRP_KEY_USERNAME), "alice");  // system key: kept
    // The sub wrote this key in lower case, so names are matched without regard to case on the way
    // back.
    EXPECT_EQ(qe_option_getint(qe, ZRP_KEY_CHARCODE, -1), 2);
    // The sub gave an array with one element, and its first element became the value.
    EXPECT_EQ(opt(qe, ZRP_KEY_SOURCEADDR), "first");
    // A key the sub left alone keeps its value; only the deleted one is removed.
    EXPECT_EQ(opt(qe, ZRP_KEY_MESSAGE), "hello");
    const std::string custom = opt(qe, ZRP_KEY_CUSTOM_OPTION);
    // The number 500 has no option name the test relies on; the sub wrote it as '0x1f4', and the
    // pair is found with its text in the custom option.
    EXPECT_NE(custom.find("0x1f4"), std::string::npos) << custom;
    EXPECT_NE(custom.find("five hundred"), std::string::npos) << custom;

    // A refusal: the error fields are read, the route is not.
    Answer b = call(PLUGIN_HOOK_BEFORE_ROUTE, cc, qe);
    EXPECT_EQ(b.result, 3);
    EXPECT_EQ(b.errorcode, 7);
    EXPECT_EQ(b.errormessage, "refused by perl");
    EXPECT_FALSE(b.has_route);

    // No before_send sub: the plugin says so, and a call passes.
    EXPECT_EQ(pluginconfig_have(plugin_find("pl"), PLUGIN_HOOK_BEFORE_SEND), 0);
    EXPECT_EQ(pluginconfig_have(plugin_find("pl"), PLUGIN_HOOK_BEFORE_RECEIVE), 1);
    // A hook without a sub is no failure: the result is 0, the same as from a sub that lets the
    // message pass.
    EXPECT_EQ(call(PLUGIN_HOOK_BEFORE_SEND, cc, qe).result, 0);
    qe_free0(qe);
}

TEST_F(PerlPluginHooks, ModulesFromTheSystemPerlLoad) {
    const std::string file = script("json.pl", R"PL(
use strict;
use JSON::PP;
use List::Util qw(sum);
sub before_send {
    my ($req) = @_;
    my $in = decode_json('{"n":[1,2,3]}');
    $req->{qe}{MESSAGE} = JSON::PP->new->canonical->encode({ d => $req->{qe}{DESTADDR}, s => sum(@{$in->{n}}) });
    return 0;
}
1;
)PL");
    ASSERT_EQ(load_plugin(file), 0);
    connectorchild_t *cc = child({"pl"});
    QE *qe = message("123");
    EXPECT_EQ(call(PLUGIN_HOOK_BEFORE_SEND, cc, qe).result, 0) << logs();
    // The exact text can be compared because canonical output sorts the keys. The destination
    // stays a quoted string, while 1 + 2 + 3 is a number and comes out as a bare 6.
    EXPECT_EQ(opt(qe, ZRP_KEY_MESSAGE), R"({"d":"123","s":6})");
    qe_free0(qe);
}

// Groups as the server shows them: "lb" with two members, "spare" with none.
void stand_in_groups(void (*group)(const char *, void *), void (*member)(const char *, int, void *), void *arg) {
    // The calls have to come in this order: a member is announced without its group's name and
    // belongs to the group announced last.
    group("lb", arg);
    member("out-a", 3, arg);
    member("out-b", 1, arg);
    // A group with no members still has to appear in the hash, where the sub expects an empty hash
    // under its name.
    group("spare", arg);
}

// A server without connector groups.
void no_groups(void (*)(const char *, void *), void (*)(const char *, int, void *), void *) {}

// The returned numbers tell which check failed: 80 for no groups at all, 81 for the wrong set, 82
// for members or weights, and 83 for a hash that should be absent.
TEST_F(PerlPluginHooks, TheGroupsHashShowsEachGroupsConnectorsAndWeights) {
    const std::string file = script("groups.pl", R"PL(
sub before_receive {
    my ($req, $resp) = @_;
    return 80 unless exists $req->{groups};
    my $g = $req->{groups};
    return 81 unless keys %$g == 2 && ref $g->{spare} eq 'HASH' && !%{ $g->{spare} };
    return 82 unless keys %{ $g->{lb} } == 2 && $g->{lb}{'out-a'}{weight} == 3 && $g->{lb}{'out-b'}{weight} == 1;
    return 0;
}
sub before_send { my ($req) = @_; return exists $req->{groups} ? 83 : 0; }
1;
)PL");
    // TearDown does not reset this table, so the test keeps a copy and puts it back itself before
    // it ends.
    const plugin_group_hooks_t saved = *plugin_group_hooks();
    ASSERT_EQ(load_plugin(file), 0);
    connectorchild_t *cc = child({"pl"});
    QE *qe = message("4670");
    // The hook is replaced while the plugin is already running, so the groups are asked for at the
    // call and not kept from the start.
    plugin_group_hooks()->connectorgroup_foreach = stand_in_groups;
    EXPECT_EQ(call(PLUGIN_HOOK_BEFORE_RECEIVE, cc, qe).result, 0) << logs();
    // Without groups there is no hash.
    plugin_group_hooks()->connectorgroup_foreach = no_groups;
    EXPECT_EQ(call(PLUGIN_HOOK_BEFORE_SEND, cc, qe).result, 0);
    *plugin_group_hooks() = saved;
    qe_free0(qe);
}

TEST_F(PerlPluginHooks, ReceiptDataAndTheEncodedMessageReachTheSub) {
    const std::string file = script("dlr.pl", R"PL(
sub before_dlr {
    my ($req, $resp) = @_;
    my $d = $req->{dlrinfo};
    return 90 unless $d->{sourceaddr} eq '111' && $d->{destaddr} eq '222' && !exists $d->{service_type};
    return 92 unless $d->{'0x3e8'} eq 'extra' && $d->{'0x3e9'} eq '7' && keys %$d == 4;
    return 91 unless length($req->{tpdu} // '') > 0;
    $resp->{dlrinfo} = { mnc => '01', imsi => '24001123', other => 'x' };
    $resp->{route} = [ 'not', 'a', 'string' ];
    return 0;
}
1;
)PL");
    // With this setting the sub also gets the message in encoded form; it returns 91 if that is
    // missing or empty.
    ASSERT_EQ(load_plugin(file, "GENERATE_TPDU=1\n"), 0);
    connectorchild_t *cc = child({"pl"});
    QE *qe = message("222");
    dlrinfo_t *info = dlrinfo_create();
    vbuf_append(&info->sourceaddr, "111");
    vbuf_append(&info->destaddr, "222");
    // This field is set but not shown to the sub, which counts exactly four keys: the two
    // addresses and the two numbered options.
    vbuf_append(&info->mcc, "240");
    info->oh = zrp_options_alloc(4);
    // A numbered option reaches the sub under its number in hexadecimal: 1000 becomes '0x3e8' and
    // 1001 becomes '0x3e9'. The integer 7 is compared as text there.
    zrp_option_add2(info->oh, 1000, "extra", 5);
    zrp_option_addint(info->oh, 1001, 7);
    // The receipt data is lent to the call: the sub's values are written into this same object,
    // and the test frees it afterwards.
    Answer a = call(PLUGIN_HOOK_BEFORE_DLR, cc, qe, "arg", nullptr, info);
    EXPECT_EQ(a.result, 0) << logs();
    EXPECT_FALSE(a.has_route);  // a reference is no route
    // The known fields of the returned hash are taken over one by one; the unknown 'other' does no
    // harm.
    EXPECT_STREQ(vbuf_tostring(&info->mnc), "01");
    EXPECT_STREQ(vbuf_tostring(&info->imsi), "24001123");
    EXPECT_STREQ(vbuf_tostring(&info->mcc), "240");  // not returned: kept
    // The array given as a route is reported in the log and dropped, without changing the result
    // of the call.
    EXPECT_NE(logs().find("string expected"), std::string::npos) << logs();
    zrp_options_free(info->oh);
    // The options are freed separately, so the pointer is cleared before dlrinfo_free gets the
    // object.
    info->oh = nullptr;
    dlrinfo_free(info);
    qe_free0(qe);
}

TEST_F(PerlPluginHooks, CreateConfigAndTheConnectorHashCarryTheDatabaseProfile) {
    // Registers a made-up type whose function does nothing, so the profile can be created without
    // a database behind it. The scripts read the profile's settings only.
    db_add_registrar(DB_TYPE_MYSQL, "FAKE", [](dbprofile_t *) {});
    const std::string file = script("db.pl", R"PL(
our $seen = 'none';
sub create_config { my ($name, $config, $db) = @_; $seen = join ',', map { "$_=$db->{$_}" } sort keys %$db; }
sub before_send { my ($req) = @_; $req->{qe}{MESSAGE} = "$seen $req->{connector}{dbprofile}{dbname}"; return 0; }
1;
)PL");
    dynconf3_t *conf = cfg_.load("DB main <\nTYPE=FAKE\nINSTANCES=1\nHOST=db1\nPORT=3310\nDBNAME=gw\nUSERNAME=zav\n>\n"
                                 "PLUGIN pl <\nLIBRARY=" + file + "\nDBPROFILE=main\n>\n");
    ASSERT_NE(conf, nullptr);
    // The profiles have to exist before the plugins start, as create_config is handed the one
    // named by DBPROFILE.
    ASSERT_EQ(db_createall(conf), 0);
    plugin_createall(conf);
    ASSERT_EQ(plugins_start(conf), 0);
    connectorchild_t *cc = child({"pl"});
    // The connector gets its profile after the plugin has started, so the name has to be resolved
    // when the call builds the connector hash.
    cc->connector->dbprofile_name = xstrdup("main");
    QE *qe = message("1");
    EXPECT_EQ(call(PLUGIN_HOOK_BEFORE_SEND, cc, qe).result, 0) << logs();
    // The sub sorts the keys, which fixes the order. Four settings are shown, without the type and
    // the number of instances; the last "gw" comes from the connector's own profile.
    EXPECT_EQ(opt(qe, ZRP_KEY_MESSAGE), "dbname=gw,host=db1,port=3310,username=zav gw");
    qe_free0(qe);
    // Plugins stop before the profiles are destroyed, so that no worker still refers to one. The
    // registrar is removed last and does not reach other tests.
    plugin_stop_all();
    db_destroy();
    db_clear_registrars();
}

// ---- failures -----------------------------------------------------------------------------

using PerlPluginFailures = PerlPluginFixture;

TEST_F(PerlPluginFailures, ADyingSubAnswersZeroAndChangesNothing) {
    const std::string file = script("die.pl", R"PL(
sub before_send { my ($req) = @_; $req->{qe}{DESTADDR} = 'changed'; die "no way\n"; }
1;
)PL");
    ASSERT_EQ(load_plugin(file), 0);
    connectorchild_t *cc = child({"pl"});
    QE *qe = message("4670002");
    EXPECT_EQ(call(PLUGIN_HOOK_BEFORE_SEND, cc, qe).result, 0);
    // The sub had already changed its hash when it died. The entry still has the old number, so
    // changes are carried over only after a sub has returned.
    EXPECT_EQ(opt(qe, ZRP_KEY_DESTADDR), "4670002");
    EXPECT_NE(logs().find("perl error - no way"), std::string::npos) << logs();
    // The interpreter lives on: the next call runs again.
    EXPECT_EQ(call(PLUGIN_HOOK_BEFORE_SEND, cc, qe).result, 0);
    qe_free0(qe);
}

TEST_F(PerlPluginFailures, ASubPastTheTimeOutIsNotWaitedFor) {
    // The sub runs until the test lets it go (a minute at most).
    const std::string gate = cfg_.dir().file("slow.go");
    const std::string file = script("slow.pl", R"PL(
sub before_send { my ($req) = @_; my $t = time;
  select(undef, undef, undef, 0.01) while time - $t < 60 && !-e ')PL" + gate + R"PL(';
  $req->{qe}{DESTADDR} = 'late'; return 4; }
1;
)PL");
    // Calls load directly, because load_plugin fixes the time-out at ten seconds and this test
    // needs one.
    ASSERT_EQ(load("PLUGIN_TIMEOUT=1\nPLUGIN pl <\nLIBRARY=" + file + "\nINSTANCES=1\n>\n"), 0);
    connectorchild_t *cc = child({"pl"});
    QE *qe = message("4670003");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(PLUGIN_HOOK_BEFORE_SEND, cc, qe).result, PLUGIN_RESULT_NOT_RUN);
    // The bound lies between the time-out of one second and the sub's own limit of sixty, so a
    // slow machine passes but a caller that waited for the sub does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "waited for the sub";
    // The late answer is dropped: the caller's message is its own again.
    qe_free0(qe);
    // Creates the file the sub is waiting for, so that the worker ends soon and TearDown does not
    // have to sit out the rest of the minute when it stops the plugins.
    script("slow.go", "");
}

TEST_F(PerlPluginFailures, ASyntaxErrorMendedOnDiskIsTakenUpAtARefresh) {
    // Paired with periodic_clear at the end of the test; the other tests here do without it.
    periodic_init();
    const std::string file = script("mend.pl", "sub before_send { return 6 \n 1;\n");
    // The start succeeds although the script cannot be parsed; the error shows only in the calls,
    // which answer -1.
    ASSERT_EQ(load_plugin(file), 0);
    connectorchild_t *cc = child({"pl"});
    QE *qe = message("4670004");
    EXPECT_EQ(call(PLUGIN_HOOK_BEFORE_SEND, cc, qe).result, -1);
    // The second call fails in the same way, so a broken script does not turn into a pass once its
    // error has been reported.
    EXPECT_EQ(call(PLUGIN_HOOK_BEFORE_SEND, cc, qe).result, -1);
    EXPECT_NE(logs().find("returned parse error"), std::string::npos) << logs();

    script("mend.pl", "sub before_send { return 6 }\n1;\n");
    // The same configuration is loaded again, with only the script's content changed. The child
    // made before the refresh is used on, since call looks the plugin up by name each time.
    ASSERT_EQ(load_plugin(file), 0);
    EXPECT_EQ(call(PLUGIN_HOOK_BEFORE_SEND, cc, qe).result, 6) << logs();
    qe_free0(qe);
    periodic_clear();
}

// ---- several callers ---------------------------------------------------------------------

using PerlPluginConcurrency = PerlPluginFixture;

TEST_F(PerlPluginConcurrency, EachWorkerRunsItsOwnInterpreter) {
    // A package variable per interpreter: two workers count apart.
    const std::string file = script("count.pl", R"PL(
our $n = 0;
sub before_send { my ($req) = @_; $n++; $req->{qe}{MESSAGE} = "seen $req->{qe}{DESTADDR}"; return 0; }
1;
)PL");
    // Two workers serve four callers, so calls have to queue and share an interpreter with calls
    // from other threads.
    ASSERT_EQ(load("PLUGIN_TIMEOUT=20\nPLUGIN pl <\nLIBRARY=" + file + "\nINSTANCES=2\n>\n"), 0);
    connectorchild_t *cc = child({"pl"});
    std::atomic<int> bad{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; t++) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 10; i++) {
                // Every call has its own number, 0 to 9 for the first thread and 300 to 309 for
                // the last, so an answer written into another caller's message would be noticed.
                const std::string dest = std::to_string(t * 100 + i);
                QE *qe = message(dest.c_str());
                // Failures are counted in an atomic and checked once after the join, so that one
                // expectation with the log covers all forty calls.
                if (call(PLUGIN_HOOK_BEFORE_SEND, cc, qe).result != 0 || opt(qe, ZRP_KEY_MESSAGE) != "seen " + dest)
                    bad++;
                qe_free0(qe);
            }
        });
    }
    for (auto &th : callers) th.join();
    EXPECT_EQ(bad.load(), 0) << logs();
}

}  // namespace
