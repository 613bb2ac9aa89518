// The connector loader over small configurations: defaults as the connector
// objects show them, a table of keys with good, bad and out-of-range values
// (in normal and verification mode), protocol and type rules, references to
// unknown connectors, refresh and reload (changed, added, removed sections;
// a failing section keeps the running connector's previous configuration),
// and passwords kept out of every log line.
#include "support/engine_seams.h"
#include "support/file_env.h"
#include "daemon/connectorcreate.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/xtime.h"
#include "daemon/accessuser.h"
#include "daemon/connectorgroup.h"
#include "engine/acl.h"
#include "engine/proxyconfig.h"
#include "engine/recode.h"
#include "engine/throttle.h"
#include "support/access_env.h"
#include "support/certs.h"
#include "support/configbase.h"
#include "engine/lineproto.h"
#include "support/hook_standins.h"
#include "support/logdir.h"
#include "support/net_pair.h"
#include "support/tmpdir.h"

namespace {

// The line protocol's environment: list backends, option table, threads.
const ::testing::Environment *const kEnv = zavtest::add_file_environment(new linetest::Environment);

// The reroute hook is a plain function and cannot carry a pointer to the fixture, so the running
// test publishes its vector here. It is null outside a test, and record_reroute then drops the
// call.
std::vector<std::string> *g_rerouted = nullptr;

// Stands in for the engine's queue re-routing and moves nothing: it notes the connector's name and
// whether the whole queue was meant. A call for connector b with a non-zero `all` is kept as
// "b:all". The order of calls is preserved, so a test can compare the whole vector.
int record_reroute(connector_t *c, int all) {
    if (g_rerouted != nullptr) g_rerouted->push_back(std::string(c->name) + (all ? ":all" : ":some"));
    return 0;
}

class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        accessuser_install();
        connectorcreate_install();
        connector_init();
        // Set after the seams were reset above, as an earlier assignment would not outlast that
        // reset.
        zavtest::engine_seams().connector_reroute_queue = record_reroute;
        g_rerouted = &rerouted_;
    }
    void TearDown() override {
        clear_registry();
        connectorgroups_cleanup();
        connectorcreate_cleanup();
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        // rerouted_ is destroyed with the fixture, so the global must not go on pointing to it.
        g_rerouted = nullptr;
    }
    // Drops the connectors, frees the buffer that listed them and makes an empty registry again.
    // Connector pointers fetched before this call must not be used after it. Tests that load
    // several configurations in a row call it in between, since most of their sections share a
    // name.
    static void clear_registry() {
        connectors_clear();
        pbuf_free(connectors);
        connectors = nullptr;
        connector_init();
    }
    // Loads the configuration and runs one pass over it.
    int pass(const std::string &body, int update = 0, int test = 0) {
        dynconf3_t *conf = cfg_.load(body);
        // A configuration that cannot be read gives -100, which no test expects, so it cannot be
        // taken for the 0 or 1 the tests compare with.
        if (conf == nullptr) return -100;
        return connector_createall(conf, update, test);
    }
    // The second argument makes the lookup include connectors flagged as removed. After a refresh
    // that drops b, this still returns the object, while connector_getbyname("b") returns null.
    static connector_t *get(const char *name) { return connector_getbyname2(name, 1); }
    // Returns everything logged since the fixture was built. Tests that load more than once use a
    // LogMark where an earlier pass could have logged the same message.
    std::string logs() const { return zavtest::all_logs(logs_); }

    // Declared before cfg_ and therefore built earlier and destroyed later, so the log directory
    // exists for the whole life of the configuration base.
    zavtest::LogDir logs_;
    zavtest::ConfigBase cfg_;
    std::vector<std::string> rerouted_;
};

// Wraps keys into one CONNECTOR block. The closing bracket is added directly after them, so `keys`
// must end with a newline: section("x", "TYPE=OUTGOING\n") gives "CONNECTOR x
// <\nTYPE=OUTGOING\n>\n". Results can be joined with + to form a configuration of several
// sections.
std::string section(const std::string &name, const std::string &keys) {
    return "CONNECTOR " + name + " <\n" + keys + ">\n";
}

// Smallest useful key sets for each protocol. Each ends with a newline so that a test can append
// further keys directly. The tests of this fixture only load the connectors and start no threads,
// so nothing needs to listen at these addresses.
const char *const kSmppOut = "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=localhost:2775\n";
const char *const kUcpOut = "PROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=localhost:5000\n";
const char *const kSmtpOut = "PROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=localhost:25\n";
const char *const kHttpOut = "PROTOCOL=HTTP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=http://localhost/send\n";
const char *const kZrpIn = "PROTOCOL=ZRP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:19921\n";

// Pins the value of each field when the section gives only protocol, type, instances and address.
// A changed default in the loader shows up here first; other tests rely on some of these values,
// such as the retry time of 30 after a key is deleted.
TEST_F(Loader, DefaultsOfAnOutgoingSmppConnector) {
    ASSERT_EQ(pass(section("smsc", kSmppOut)), 0);
    connector_t *c = get("smsc");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->protocol, PROTOCOL_SMPP);
    EXPECT_EQ(c->type, 2);
    EXPECT_EQ(c->instances, 1);
    EXPECT_EQ(c->persistent_instances, 1);
    // Compared with the whole mask, because a test for non-zero would already pass with one of the
    // two bits set. The 0x1800000 check below is written this way for the same reason.
    EXPECT_EQ(c->flags & (CF0_NOUCS2MAPPING | CF0_NOBINARYMAPPING), CF0_NOUCS2MAPPING | CF0_NOBINARYMAPPING);
    EXPECT_NE(c->flags2 & CF1_SOURCEADDR_IN_DLR, 0);
    EXPECT_EQ(c->flags2 & 0x1800000, 0x1800000);
    EXPECT_EQ(c->flags2 & CF1_REMOVED, 0);
    EXPECT_NE(c->flags3 & CF2_ENABLE_MESSAGEBODY, 0);
    EXPECT_NE(c->flags3 & CF2_ENABLE_MESSAGEOPTION, 0);
    EXPECT_EQ(c->idletimeout, 10);
    EXPECT_EQ(c->messagelength, 160);
    EXPECT_EQ(c->longmessage, 4);
    // Derived from the two values above: 4 parts of 160 characters make 640.
    EXPECT_EQ(c->maxmessagelength, 640);
    EXPECT_EQ(c->interfaceversion, 34);
    EXPECT_EQ(c->supported_output_encodings, 49u);
    EXPECT_EQ(c->mode, 3);
    EXPECT_EQ(c->retrytime, 30);
    EXPECT_EQ(c->maxfailedconnects, 3);
    EXPECT_EQ(c->maxfailedsleep, 60);
    EXPECT_EQ(c->opsentexpires, 30);
    EXPECT_EQ(c->opsmaxpending, 1);
    EXPECT_EQ(c->qpriority, 3);
    EXPECT_EQ(c->first_trn, 1);
    EXPECT_EQ(c->force_dcs, -1);
    EXPECT_EQ(c->max_vp, -1);
    // An unset validity period has a marker of its own, while max_vp uses -1. The key table shows
    // a third state for force_vp: an empty FORCE_VP is stored as -2.
    EXPECT_EQ(c->default_vp, CONNECTOR_VP_UNSET);
    EXPECT_EQ(c->force_vp, CONNECTOR_VP_UNSET);
    EXPECT_EQ(c->force_dlr_in, -1);
    EXPECT_EQ(c->default_dlr_out, 0);
    // 128 does not fit a signed char. The cast gives the expected value the same conversion as the
    // field, so the comparison holds whether char is signed on the platform or not.
    EXPECT_EQ(c->billing_prefix, static_cast<char>(128));
    EXPECT_EQ(c->default_charcode_text_out, 1);
    EXPECT_EQ(c->default_charcode_text_in_soft, 1);
    EXPECT_EQ(c->maxqueuesize, -1);
    EXPECT_STREQ(c->separator, " ");
    const auto &dest = c->addressinfo[ADDRESSINFO_OUT][ADDRESSINFO_DEST][ADDRESSINFO_DEFAULT];
    EXPECT_EQ(dest.ton, 1);
    EXPECT_EQ(dest.npi, 1);
    const auto &src = c->addressinfo[ADDRESSINFO_OUT][ADDRESSINFO_SOURCE][ADDRESSINFO_DEFAULT];
    EXPECT_EQ(src.ton, 0);
    EXPECT_EQ(c->addressinfo[ADDRESSINFO_IN][ADDRESSINFO_SOURCE][ADDRESSINFO_FORCED].ton, -1);
    EXPECT_EQ(c->tonnpi_values[0], 3);
    EXPECT_EQ(c->tonnpi_values[2], 5);
    // Zero here because this slot follows the default source TON, which is 0 as checked above. The
    // "addresses" row of the key table sets that TON to 5 and finds 5 in this slot.
    EXPECT_EQ(c->tonnpi_values[4], 0);
    EXPECT_NE(c->ucp_to_smpp_map, nullptr);  // the built-in map
    // An assertion, not an expectation, because the next line dereferences the pointer. The port
    // is the part of localhost:2775 after the colon and is kept as text.
    ASSERT_NE(c->full_url, nullptr);
    EXPECT_STREQ(vbuf_notnull(&c->full_url->port), "2775");
}

// Loads two connectors in one pass, one with the bare key set and one with ALLOWROUTE=0. This
// shows that the flag is a default which a section can turn off, and that one section's setting
// does not spill into the other.
TEST_F(Loader, ZrpAllowsRoutingByDefault) {
    ASSERT_EQ(pass(section("zrp", kZrpIn) + section("zrp2", std::string(kZrpIn) + "ADDRESS=127.0.0.1:19922\n"
                                                                              "ALLOWROUTE=0\n")),
              0);
    EXPECT_NE(get("zrp")->flags & CF0_ALLOWROUTE, 0);
    EXPECT_EQ(get("zrp2")->flags & CF0_ALLOWROUTE, 0);
    EXPECT_EQ(get("zrp")->idletimeout, 60);
    EXPECT_EQ(get("zrp")->supported_output_encodings, 312u);
}

// The waiting room closes a silent connection after the connector's
// IDLETIMEOUT: the defaults the README gives are the loader's, for an
// incoming connector of a line protocol, of SMTP and of HTTP.
TEST_F(Loader, TheReadmesIdleTimeoutDefaultsAreTheLoaders) {
    // The README is read from the source tree, three levels above the test data directory. The
    // string needs a name of its own, as the match results point into it and are used until the
    // end of the test.
    const std::string readme = zavtest::TmpDir::read(std::string(ZAV_TEST_DATADIR) + "/../../../README.md");
    std::smatch m;
    // The first group is the general default, the second the one for HTTP. The \s+ lets the
    // sentence wrap to a new line before "for HTTP", but any other rewording of it in the README
    // fails the test here.
    ASSERT_TRUE(std::regex_search(readme, m, std::regex("`IDLETIMEOUT` \\(when unset (\\d+) s, and (\\d+) s\\s+for HTTP\\)")))
        << "no IDLETIMEOUT defaults in the README";
    ASSERT_EQ(pass(section("zrp", kZrpIn) +
                   section("smpp", "PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:19923\n") +
                   section("smtp", "PROTOCOL=SMTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:19924\n") +
                   section("web", "PROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:19925\n")),
              0);
    // The expected numbers come from the README, so a change on either side alone breaks the test.
    for (const char *name : {"zrp", "smpp", "smtp"}) EXPECT_EQ(get(name)->idletimeout, std::stoi(m[1])) << name;
    EXPECT_EQ(get("web")->idletimeout, std::stoi(m[2]));
}

// One key (or a few) per row: whether the connector exists after a normal
// pass, the verification result, and what the connector shows.
struct KeyCase {
    const char *name;
    // Complete text of the section, usually one of the base key sets with the keys under test
    // appended.
    std::string keys;
    // False when the bad value makes the loader refuse the whole section. True with a verify_rc of
    // 1 means that the loader logs the problem, falls back to another value and keeps the
    // connector.
    bool exists;
    int verify_rc;
    // Runs only when the connector exists, so rows for refused sections leave it null.
    std::function<void(connector_t *)> check;
};

// The installed loader takes the receipt capability of each protocol as
// the default of DLR_SUPPORT (an outgoing SMPP connector that does not ask
// its centre for receipts reports every message DELIVERED itself), and
// reads RETRYSCHEME files.
TEST_F(Loader, InstalledDefaultsOfReceiptsAndRetryScheme) {
    zavtest::TmpDir dir;
    // A single rule, which is why the list read from the file must have a size of 1 below.
    const std::string scheme = dir.write("retry.txt", "M* * 10 0 0 0 0\n");
    struct Case {
        const char *name;
        std::string keys;
        bool support;
    };
    const Case cases[] = {
        {"smpp out", kSmppOut, true},
        {"ucp out", kUcpOut, true},
        {"smpp out, turned off", std::string(kSmppOut) + "DLR_SUPPORT=0\n", false},
        {"http out", kHttpOut, false},
        {"zrp in", kZrpIn, false},
        {"smtp out without DSN", kSmtpOut, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Every row uses the name x, so the previous row's connector has to go before the next
        // load.
        clear_registry();
        ASSERT_EQ(pass(section("x", k.keys + "RETRYSCHEME=" + scheme + "\n")), 0) << logs();
        connector_t *c = get("x");
        ASSERT_NE(c, nullptr);
        // Turned into a bool before the comparison, as the masked value is the bit itself and
        // would not equal true.
        EXPECT_EQ((c->flags2 & CF1_DLR_SUPPORT) != 0, k.support);
        ASSERT_NE(c->retryscheme, nullptr);
        EXPECT_EQ(list_size(c->retryscheme), 1);
    }
}

// Loads every row twice, first normally and then in verification mode. The normal pass must return
// 0 even for a bad value; only the verification result tells good from bad. So a row such as
// WINDOWSIZE=150 on UCP expects a working connector limited to 99 and still a verification result
// of 1.
TEST_F(Loader, KeyTable) {
    const KeyCase cases[] = {
        {"window 150 on UCP", std::string(kUcpOut) + "WINDOWSIZE=150\n", true, 1,
         [](connector_t *c) { EXPECT_EQ(c->opsmaxpending, 99); }},
        {"window 7 on SMPP", std::string(kSmppOut) + "WINDOWSIZE=7\n", true, 0,
         [](connector_t *c) { EXPECT_EQ(c->opsmaxoutstanding, 7); }},
        {"window auto on SMPP", std::string(kSmppOut) + "WINDOWSIZE=auto\n", true, 0,
         [](connector_t *c) { EXPECT_NE(c->flags2 & CF1_ADAPTIVE_WINDOW, 0); }},
        {"window auto on SMTP", std::string(kSmtpOut) + "WINDOWSIZE=auto\n", true, 1,
         [](connector_t *c) { EXPECT_EQ(c->flags2 & CF1_ADAPTIVE_WINDOW, 0); }},
        {"window non-numeric", std::string(kSmppOut) + "WINDOWSIZE=x5\n", true, 1,
         [](connector_t *c) { EXPECT_EQ(c->opsmaxpending, 1); }},
        {"last window key wins", std::string(kSmppOut) + "OPS_MAXPENDING=4\nWINDOWSIZE=9\n", true, 0,
         [](connector_t *c) { EXPECT_EQ(c->opsmaxpending, 9); }},
        {"interfaceversion 33", std::string(kSmppOut) + "INTERFACEVERSION=33\n", true, 0,
         [](connector_t *c) {
             // Version 33 turns on hexadecimal message ids by itself and marks HEXID as given,
             // although the section has no such key.
             EXPECT_EQ(c->interfaceversion, 33);
             EXPECT_NE(c->flags & CF0_HEXID, 0);
             EXPECT_NE(c->flags2 & CF1_HEXID_GIVEN, 0);
             EXPECT_NE(c->flags2 & CF1_INTERFACEVERSION_GIVEN, 0);
         }},
        {"interfaceversion 33 hexid off", std::string(kSmppOut) + "INTERFACEVERSION=33\nHEXID=0\n", true, 0,
         [](connector_t *c) {
             // An explicit HEXID=0 wins over what version 33 implies, while the "given" mark stays
             // set. Code that needs to know whether the id format was settled must look at the
             // mark, not at the flag.
             EXPECT_EQ(c->flags & CF0_HEXID, 0);
             EXPECT_NE(c->flags2 & CF1_HEXID_GIVEN, 0);
         }},
        {"interfaceversion hex", std::string(kSmppOut) + "INTERFACEVERSION=0x50\n", true, 0,
         [](connector_t *c) { EXPECT_EQ(c->interfaceversion, 0x50); }},
        {"interfaceversion junk", std::string(kSmppOut) + "INTERFACEVERSION=34a\n", false, 1, nullptr},
        {"longmessage 0", std::string(kSmppOut) + "LONGMESSAGE=0\n", true, 0,
         [](connector_t *c) { EXPECT_EQ(c->longmessage, 1); }},
        {"longmessage 300", std::string(kSmppOut) + "LONGMESSAGE=300\n", true, 0,
         [](connector_t *c) {
             // The part count is brought into the range 1 to 255 without complaint: the row above
             // turns 0 into 1, this one 300 into 255, and both pass verification.
             EXPECT_EQ(c->longmessage, 255);
             // Computed from the limited count, so 255 * 160 = 40800 and not 300 * 160 = 48000.
             EXPECT_EQ(c->maxmessagelength, 255 * 160);
         }},
        {"smtp xauth digest", std::string(kSmtpOut) + "XAUTH=DIGEST\nUSERNAME=u\nPASSWORD=p\n", true, 1,
         [](connector_t *c) { EXPECT_STREQ(c->xauth, "CRAM-MD5"); }},
        {"smpp with xauth", std::string(kSmppOut) + "XAUTH=BASIC\n", false, 1, nullptr},
        {"http xauth other", std::string(kHttpOut) + "XAUTH=NTLM\nUSERNAME=u\nPASSWORD=p\n", true, 1,
         [](connector_t *c) { EXPECT_STREQ(c->xauth, "BASIC"); }},
        {"xauth without credentials", std::string(kHttpOut) + "XAUTH=BASIC\n", true, 1,
         [](connector_t *c) { EXPECT_EQ(c->instances, 0); }},
        {"xauthusername without password", std::string(kHttpOut) + "XAUTHUSERNAME=me\n", true, 1,
         [](connector_t *c) {
             // Missing credentials do not refuse the section. The connector exists with no
             // instances, so it is known by name but does no work. XAUTHUSERNAME alone is enough
             // to select BASIC.
             EXPECT_EQ(c->instances, 0);
             EXPECT_STREQ(c->xauth, "BASIC");
         }},
        {"xauthusername with colon", std::string(kHttpOut) + "XAUTHUSERNAME=a:b\nXAUTHPASSWORD=x\n", false, 1,
         nullptr},
        {"charcode in utf8 on http", std::string(kHttpOut) + "DEFAULT_CHARCODE_TEXT_IN=32\n", true, 0,
         [](connector_t *c) {
             // HTTP accepts 32 for incoming text and turns conversion on. The next row gives the
             // same key to SMPP, where the value is rejected and the field keeps 0x80000000.
             EXPECT_EQ(c->default_charcode_text_in, 32);
             EXPECT_NE(c->flags2 & CF1_CHARCODE_CONVERT, 0);
         }},
        {"charcode in utf8 on smpp", std::string(kSmppOut) + "DEFAULT_CHARCODE_TEXT_IN=32\n", true, 1,
         [](connector_t *c) { EXPECT_EQ(c->default_charcode_text_in, static_cast<int>(0x80000000u)); }},
        {"charcode out latin1 on smpp", std::string(kSmppOut) + "DEFAULT_CHARCODE_TEXT_OUT=3\n", true, 0,
         [](connector_t *c) {
             EXPECT_EQ(c->default_charcode_text_out, 3);
             // Choosing an output character code narrows the set of encodings: Latin-1 is in it
             // because of the 3, next to UTF-16.
             EXPECT_EQ(c->supported_output_encodings, static_cast<uint32_t>(ZRP_ENCODING_UTF16 | ZRP_ENCODING_LATIN1));
         }},
        {"charcode out ucs2 on smpp", std::string(kSmppOut) + "DEFAULT_CHARCODE_TEXT_OUT=4\n", true, 1,
         [](connector_t *c) {
             // The value 4 is rejected and the code returns to the default of 1, but the encodings
             // are narrowed all the same, to UTF-16 alone.
             EXPECT_EQ(c->default_charcode_text_out, 1);
             EXPECT_EQ(c->supported_output_encodings, static_cast<uint32_t>(ZRP_ENCODING_UTF16));
         }},
        {"masquerade", std::string(kSmppOut) + "MASQUERADE=abcde:3\n", true, 0,
         [](connector_t *c) {
             // The value is split at the colon into a key and a prefix length. The two rows below
             // show the limits: a key of four characters or a length that is not a number refuses
             // the section.
             EXPECT_STREQ(c->masqkey, "abcde");
             EXPECT_EQ(c->prefixlength, 3);
         }},
        {"masquerade short key", std::string(kSmppOut) + "MASQUERADE=abcd\n", false, 1, nullptr},
        {"masquerade bad length", std::string(kSmppOut) + "MASQUERADE=abcde:x\n", false, 1, nullptr},
        {"msgtype lower case", std::string(kSmppOut) + "DEFAULT_MSGTYPE=sms\n", true, 1,
         [](connector_t *c) { EXPECT_EQ(c->default_msgtype, 1); }},
        {"msgtype mms", std::string(kSmppOut) + "DEFAULT_MSGTYPE=MMS\n", true, 0,
         [](connector_t *c) { EXPECT_EQ(c->default_msgtype, 7); }},
        {"parsemessage with email", std::string(kSmppOut) + "PARSEMESSAGE=x\nDEFAULT_MSGTYPE=EMAIL\n", true, 0,
         [](connector_t *c) { EXPECT_EQ(c->instances, 0); }},
        {"mode rx", std::string(kSmppOut) + "MODE=RX\n", true, 0, [](connector_t *c) { EXPECT_EQ(c->mode, 2); }},
        {"mode bad", std::string(kSmppOut) + "MODE=XYZ\n", false, 1, nullptr},
        {"longmode reject", std::string(kSmppOut) + "LONGMODE=REJECT\n", true, 0,
         [](connector_t *c) { EXPECT_EQ(c->longmode, 1); }},
        {"longmode bad", std::string(kSmppOut) + "LONGMODE=SPLIT\n", false, 1, nullptr},
        {"tls force", std::string(kSmtpOut) + "TLS=FORCE\n", true, 0,
         [](connector_t *c) {
             // FORCE is stored as 2, against 1 for plain TLS, and an outgoing connector gets its
             // TLS state without a key file. The message length of 30000 belongs to SMTP and not
             // to TLS: the incoming SMTP row further down has it too.
             EXPECT_EQ(c->tls, 2);
             EXPECT_NE(c->sslinfo, nullptr);
             EXPECT_EQ(c->maxmessagelength, 30000);
         }},
        {"tls octal one", std::string(kSmtpOut) + "TLS=01\n", true, 0, [](connector_t *c) { EXPECT_EQ(c->tls, 1); }},
        {"tls bad", std::string(kSmtpOut) + "TLS=SOMETIMES\n", false, 1, nullptr},
        {"tls on smpp", std::string(kSmppOut) + "TLS=FORCE\n", true, 1,
         [](connector_t *c) { EXPECT_EQ(c->sslinfo, nullptr); }},
        {"logdb events", std::string(kSmppOut) + "LOGDB_EVENTS=LOGIN, MESSAGE\n", true, 0,
         [](connector_t *c) { EXPECT_EQ(c->logdb_mask, 0x3ffc); }},
        {"logdb events unknown", std::string(kSmppOut) + "LOGDB_EVENTS=NOTHING\n", true, 1,
         [](connector_t *c) { EXPECT_EQ(c->logdb_mask, -1); }},
        {"smpp key on ucp", std::string(kUcpOut) + "SOURCEADDR_GSM=1\n", true, 1,
         [](connector_t *c) { EXPECT_EQ(c->flags & CF0_SOURCEADDR_GSM, 0); }},
        {"incoming key on outgoing", std::string(kSmppOut) + "CACHE_USER_READS=1\n", true, 1,
         [](connector_t *c) { EXPECT_EQ(c->flags3 & CF2_CACHE_USER_READS, 0); }},
        {"ussd op in range", std::string(kSmppOut) + "USSD_SERVICE_OP=17\n", true, 0,
         [](connector_t *c) { EXPECT_EQ(c->smpp_ussd_service_op, 17); }},
        {"forced replacement", std::string(kSmppOut) + "FORCE_REPLACEIFPRESENT=1\n", true, 0,
         [](connector_t *c) { EXPECT_EQ(c->replace_if_present, 1); }},
        {"replacement and ussd op unset", std::string(kSmppOut), true, 0,
         [](connector_t *c) {
             // Both fields use -1 for "not configured", so that 0 remains a value a section can
             // ask for.
             EXPECT_EQ(c->replace_if_present, -1);
             EXPECT_EQ(c->smpp_ussd_service_op, -1);
         }},
        {"ussd op out of range", std::string(kSmppOut) + "USSD_SERVICE_OP=300\n", true, 1,
         [](connector_t *c) { EXPECT_EQ(c->smpp_ussd_service_op, -1); }},
        {"dlr text format out of range", std::string(kSmppOut) + "DLR_TEXT_FORMAT=9\n", true, 1,
         [](connector_t *c) { EXPECT_EQ(c->dlr_text_format, 0); }},
        {"failover all and to self", std::string(kSmppOut) + "FAILOVER_ALL=smsc\nFAILOVER_ALL_TO_SELF=1\n", true, 1,
         [](connector_t *c) {
             // The two keys exclude each other. FAILOVER_ALL_TO_SELF takes effect and the target
             // list is dropped, which verification reports.
             EXPECT_EQ(c->failover_all, nullptr);
             EXPECT_NE(c->flags2 & CF1_FAILOVER_ALL_TO_SELF, 0);
         }},
        {"msgdelay tenths", std::string(kSmppOut) + "MSGDELAY=5\n", true, 0,
         [](connector_t *c) { EXPECT_EQ(c->msgdelay, 500); }},
        {"dlr defaults", std::string(kSmppOut) + "DEFAULT_DLR=1\nDEFAULT_DLR_OUT=2\nFORCE_DLR=3\n", true, 0,
         [](connector_t *c) {
             // The key for one direction beats the general one: DEFAULT_DLR=1 sets the incoming
             // side, while DEFAULT_DLR_OUT=2 decides the outgoing side. FORCE_DLR=3 has no such
             // rival in this row and fills both.
             EXPECT_EQ(c->default_dlr_in, 1);
             EXPECT_EQ(c->default_dlr_out, 2);
             EXPECT_EQ(c->force_dlr_in, 3);
             EXPECT_EQ(c->force_dlr_out, 3);
         }},
        {"save smscids wins", std::string(kSmppOut) + "SAVE_SMSCIDS_OUT=0\nSAVE_SMSCIDS=1\n", true, 0,
         [](connector_t *c) { EXPECT_NE(c->flags2 & CF1_SAVE_SMSCIDS, 0); }},
        {"ucs2 mapping", std::string(kSmppOut) + "NOUCS2MAPPING=0\nBINARYMAPPING=1\n", true, 0,
         [](connector_t *c) { EXPECT_EQ(c->flags & (CF0_NOUCS2MAPPING | CF0_NOBINARYMAPPING), 0); }},
        {"force vp empty", std::string(kSmppOut) + "FORCE_VP=\n", true, 0,
         [](connector_t *c) { EXPECT_EQ(c->force_vp, -2); }},
        {"force vp number", std::string(kSmppOut) + "FORCE_VP=3600\n", true, 0,
         [](connector_t *c) { EXPECT_EQ(c->force_vp, 3600); }},
        {"throughput", std::string(kSmppOut) + "THROUGHPUT=10\nTHROUGHPUT_OUT=5\n", true, 0,
         [](connector_t *c) {
             // A failed assertion inside a lambda leaves only that lambda, so it protects the next
             // two lines while the table goes on with the second pass and the following rows.
             ASSERT_NE(c->throttle, nullptr);
             // THROUGHPUT=10 covers both directions and THROUGHPUT_OUT=5 replaces it for sending
             // only, hence 5 here and 10 for receiving.
             EXPECT_EQ(throttle_getspeed(c->throttle, THROTTLETYPE_SEND), 5);
             EXPECT_EQ(throttle_getspeed(c->throttle, THROTTLETYPE_RECEIVE), 10);
         }},
        {"addresses", std::string(kSmppOut) + "DEFAULT_SOURCEADDR=4711\nDEFAULT_SOURCEADDRTON=5\n"
                                               "FORCE_DESTADDRNPI_IN=9\n",
         true, 0,
         [](connector_t *c) {
             // The indices are direction, then which address, then default or forced.
             // DEFAULT_SOURCEADDR without a suffix lands on the outgoing side, while
             // FORCE_DESTADDRNPI_IN lands on the incoming destination.
             const auto &d = c->addressinfo[ADDRESSINFO_OUT][ADDRESSINFO_SOURCE][ADDRESSINFO_DEFAULT];
             EXPECT_STREQ(d.address, "4711");
             EXPECT_EQ(d.ton, 5);
             EXPECT_EQ(c->tonnpi_values[4], 5);  // follows the default source TON
             EXPECT_EQ(c->addressinfo[ADDRESSINFO_IN][ADDRESSINFO_DEST][ADDRESSINFO_FORCED].npi, 9);
         }},
        {"options", std::string(kSmppOut) + "USERNAME=bob\nPASSWORD=pw\nSERVICETYPE=CMT\nFORCE_MESSAGE=hi\n", true, 0,
         [](connector_t *c) {
             EXPECT_STREQ(connector_option_get(c, ZRP_KEY_USERNAME), "bob");
             EXPECT_STREQ(connector_option_get(c, ZRP_KEY_PASSWORD), "pw");
             EXPECT_STREQ(connector_option_get(c, ZRP_KEY_SERVICETYPE), "CMT");
             // FORCE_ keys are kept in a separate set of options, which is why this one is read
             // through connector_foption_get and not like the three above.
             EXPECT_STREQ(connector_foption_get(c, ZRP_KEY_MESSAGE), "hi");
         }},
        {"ucp username with slash", std::string(kUcpOut) + "USERNAME=a/b\n", false, 1, nullptr},
        {"replace prefix", std::string(kSmppOut) + "REPLACEPREFIX=0/46\nREPLACEPREFIX=1/47\n", true, 0,
         [](connector_t *c) { EXPECT_EQ(list_size(c->replacements), 2); }},
        {"valid destaddr bad", std::string(kSmppOut) + "VALID_DESTADDR_IN=(46\n", false, 1, nullptr},
        {"valid destaddr", std::string(kSmppOut) + "VALID_DESTADDR_IN=46.*\n", true, 0,
         [](connector_t *c) { EXPECT_NE(c->valid_destaddr_in, nullptr); }},
        {"autowappush", std::string(kSmppOut) + "AUTOWAPPUSH_IN=1\n", true, 0,
         [](connector_t *c) {
             // One key builds two expressions, one of them for UTF-8 text; code that drops or
             // replaces one has to treat the other likewise.
             EXPECT_NE(c->wap_regexp_in, nullptr);
             EXPECT_NE(c->wap_regexp_in_utf8, nullptr);
         }},
        {"unknown satpool", std::string(kSmppOut) + "SATPOOL_CREATE=nopool\n", false, 1, nullptr},
        {"satpool lookup unknown keeps slot", std::string(kSmppOut) + "SATPOOL_LOOKUP=a\nSATPOOL_LOOKUP=b\n", true, 0,
         [](connector_t *c) {
             // Names of unknown pools are accepted here and each keeps its entry, so two keys give
             // two slots. SATPOOL_CREATE in the row above is stricter and refuses the section for
             // an unknown pool.
             ASSERT_NE(c->satpool_lookup, nullptr);
             EXPECT_EQ(pbuf_size(c->satpool_lookup), 2);
         }},
        {"keepalive above idletimeout", std::string(kSmppOut) + "KEEPALIVE=30\nIDLETIMEOUT=20\n", true, 1,
         [](connector_t *c) { EXPECT_EQ(c->idletimeout, 40); }},
        {"modem caps instances", std::string(kSmppOut) + "INSTANCES=3\nMODEM=/dev/ttyS0\n", true, 0,
         [](connector_t *c) {
             // A modem serves one session at a time, so INSTANCES=3 is lowered to 1. Verification
             // does not count this as an error.
             EXPECT_EQ(c->conntype, 2);
             EXPECT_EQ(c->instances, 1);
         }},
        {"initstring without modem", std::string(kSmppOut) + "INITSTRING=ATZ\n", true, 1, nullptr},
        {"error limit", std::string(kSmppOut) + "ERROR_LIMIT=2m:10\n", true, 0,
         [](connector_t *c) {
             // The value is an interval and a count: 2m is 2 * 60 = 120 seconds, and 10 is the
             // number after the colon. Without the count, as in the next row, the interval stays 0
             // and the limit is off.
             EXPECT_EQ(c->error_limit_interval, 120);
             EXPECT_EQ(c->error_limit_maxcount, 10);
         }},
        {"error limit without count", std::string(kSmppOut) + "ERROR_LIMIT=2m\n", true, 1,
         [](connector_t *c) { EXPECT_EQ(c->error_limit_interval, 0); }},
        {"rotatelogs bad", std::string(kSmppOut) + "ROTATELOGS=1x:y\n", true, 1, nullptr},
        {"dlr to same ip without csm", std::string(kSmppOut) + "DLR_TO_SAME_IP=1\n", true, 1, nullptr},
        {"csm and dlr to same ip", std::string(kSmppOut) + "CSM=1\nDLR_TO_SAME_IP=1\n", true, 0,
         [](connector_t *c) { EXPECT_NE(c->flags3 & CF2_CSM, 0); }},
        {"csm not for smtp", std::string(kSmtpOut) + "CSM=1\n", true, 0,
         [](connector_t *c) { EXPECT_EQ(c->flags3 & CF2_CSM, 0); }},
        {"quotedsubject wrong length", std::string(kSmtpOut) + "QUOTEDSUBJECT=abc\n", false, 1, nullptr},
        {"quotedsubject", std::string(kSmtpOut) + "QUOTEDSUBJECT=<>\n", true, 0,
         [](connector_t *c) { EXPECT_STREQ(c->quotedsubject, "<>"); }},
        {"outgoing smtp charset", kSmtpOut, true, 0,
         [](connector_t *c) {
             EXPECT_EQ(c->default_charcode_text_out, 3);
             EXPECT_NE(c->flags2 & CF1_CHARCODE_CONVERT, 0);
         }},
        {"outgoing http", kHttpOut, true, 0,
         [](connector_t *c) {
             EXPECT_EQ(c->smscop, 3);
             EXPECT_EQ(c->idletimeout, 30);
             EXPECT_STREQ(c->url, "/send");
             EXPECT_STREQ(c->urlhost, "localhost");
         }},
        {"incoming smtp strips the mail domain", "PROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:12525\n", true, 0,
         [](connector_t *c) {
             // The section has no replacement keys, so the one entry in each list is put there by
             // the loader for incoming SMTP.
             EXPECT_EQ(sublist_size(c->regexp_destaddr_in), 1);
             EXPECT_EQ(sublist_size(c->regexp_sourceaddr_in), 1);
             EXPECT_EQ(c->maxmessagelength, 30000);
         }},
        {"http json", "PROTOCOL=HTTP-JSON\nTYPE=OUTGOING\nADDRESS=http://localhost/j\nDEFAULT_CHARCODE_TEXT_OUT=1\n",
         true, 0,
         [](connector_t *c) {
             EXPECT_EQ(c->subprotocol, 10);
             EXPECT_EQ(c->supported_output_encodings, 320u);  // the out value is ignored
             EXPECT_NE(c->flags2 & CF1_CHARCODE_CONVERT, 0);
             EXPECT_EQ(c->flags3 & CF2_CSM, 0);
         }},
        {"http dynamic", "PROTOCOL=HTTP-DYNAMIC\nTYPE=OUTGOING\nADDRESS=http://localhost/d\n", true, 0,
         [](connector_t *c) { EXPECT_EQ(c->default_charcode_text_out, 32); }},
        {"hlr lookups report nothing", "PROTOCOL=HTTP-TYNTECHLR\nTYPE=OUTGOING\nADDRESS=http://localhost/h\n", true, 0,
         [](connector_t *c) { EXPECT_NE(c->flags & CF0_NODLR, 0); }},
        {"gsm", "PROTOCOL=GSM\nTYPE=OUTGOING\nMODEM=/dev/ttyS1\nMODEM_BPS=1234\n", true, 1,
         [](connector_t *c) {
             // 1234 is not an accepted speed. The connector is kept with 9600, and verification
             // returns 1 because of it.
             EXPECT_EQ(c->modem_bps, 9600);
             EXPECT_EQ(c->flags3 & CF2_GSMNOSCA_IN, 0);
             EXPECT_EQ(c->supported_output_encodings, 18u);
         }},
        {"mm7 tmobile", "PROTOCOL=MM7-TMOBILE\nTYPE=OUTGOING\nADDRESS=http://localhost/mm7\n", true, 0,
         [](connector_t *c) {
             // The protocol variant alone decides these two values; the section names neither an
             // interface version nor a message type.
             EXPECT_STREQ(c->interfaceversion_str, "REL-5-MM7-1-3");
             EXPECT_EQ(c->default_msgtype, 7);
         }},
        {"http url credentials", "PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://bob:pw@localhost:8080/x\n", true, 0,
         [](connector_t *c) {
             // Credentials inside the address end up in the same options as USERNAME and PASSWORD,
             // so later code needs only one place to look.
             EXPECT_STREQ(connector_option_get(c, ZRP_KEY_USERNAME), "bob");
             EXPECT_STREQ(connector_option_get(c, ZRP_KEY_PASSWORD), "pw");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Zero for refused sections as well: outside verification one bad section does not fail
        // the pass, and the rest of the configuration still loads.
        ASSERT_EQ(pass(section("x", c.keys)), 0);
        connector_t *con = get("x");
        // An expectation only, so that a wrong row does not end the table; the next line therefore
        // tests the pointer again, along with the optional check.
        EXPECT_EQ(con != nullptr, c.exists);
        if (con != nullptr && c.check) c.check(con);
        // The verification pass must start without x, as on a fresh start. `con` is no longer
        // valid from here on.
        clear_registry();
        EXPECT_EQ(pass(section("x", c.keys), 0, 1), c.verify_rc);
        clear_registry();
    }
}

struct SectionCase {
    const char *name;
    std::string keys;
    const char *line;  // expected in the logs
};

// Each section has a fault the loader cannot work around. A row passes when the connector is
// absent after a normal load, the log names the cause and the removal, and verification returns 1.
TEST_F(Loader, SectionsThatFail) {
    // The last row shows how a position is counted: in LOCALIPS=1.2.3.x the x is the character at
    // index 6, counting from 0, and that number appears in the message.
    const SectionCase cases[] = {
        {"no protocol", "TYPE=OUTGOING\nADDRESS=localhost:1\n", "PROTOCOL is missing, connectorname x, exiting"},
        {"bad protocol", "PROTOCOL=SMPP5\nTYPE=OUTGOING\nADDRESS=localhost:1\n", "Invalid protocol SMPP5"},
        {"http-ws", "PROTOCOL=HTTP-WS\nTYPE=OUTGOING\nADDRESS=localhost:1\n", "which is no longer supported"},
        {"no type", "PROTOCOL=SMPP\nINSTANCES=1\nADDRESS=localhost:1\n", "TYPE is missing, connectorname x"},
        {"bad type", "PROTOCOL=SMPP\nTYPE=BOTH\nADDRESS=localhost:1\n", "unknown TYPE BOTH"},
        {"zrp outgoing", "PROTOCOL=ZRP\nTYPE=OUTGOING\nADDRESS=localhost:1\n", "Protocol ZRP cannot be OUTGOING"},
        {"gsm incoming", "PROTOCOL=GSM\nTYPE=INCOMING\n", "Protocol GSM cannot be INCOMING"},
        {"no address", "PROTOCOL=SMPP\nTYPE=OUTGOING\n", "ADDRESS is missing, connectorname x"},
        {"no port", "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost\n", "ADDRESS is missing port number"},
        {"mx incoming", "PROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=#MX\n",
         "ADDRESS=#MX only used for outgoing connectors, connectorname x, ignoring..."},
        {"mx on zrp", "PROTOCOL=ZRP\nTYPE=INCOMING\nADDRESS=MX\n", ""},
        {"dll without library", "PROTOCOL=DLL\nTYPE=OUTGOING\n", "No LIBRARY specified for DLL connector x"},
        {"incoming tls without key", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:12775\nSSL=1\n",
         "Can't use SSL or TLS on an incoming connector without SSL_KEYFILE"},
        {"bad access", std::string(kZrpIn) + "ACCESS=10.0.0.0/40\n", ""},
        {"domains without ips", "PROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:12525\nLOCALDOMAINS=a.test\n",
         "must use both LOCALDOMAINS and LOCALIPS"},
        {"bad local ips",
         "PROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:12525\nLOCALDOMAINS=a.test\nLOCALIPS=1.2.3.x\n",
         "Parse error at pos 6"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Limits the search to this row's output. All rows use the name x, so without the mark the
        // removal message of an earlier row would satisfy a later one.
        zavtest::LogMark mark(logs_);
        ASSERT_EQ(pass(section("x", c.keys)), 0);  // outside verification a pass succeeds
        EXPECT_EQ(get("x"), nullptr);
        std::string got = mark.since();
        EXPECT_NE(got.find(c.line), std::string::npos) << got;
        // Tells a section that was taken out on purpose from one that was merely overlooked; in
        // both cases get() would return null.
        EXPECT_NE(got.find("removing incorrect connector `x'"), std::string::npos) << got;
        clear_registry();
        EXPECT_EQ(pass(section("x", c.keys), 0, 1), 1);
        clear_registry();
    }
}

TEST_F(Loader, EdgeCasesOfSections) {
    // INSTANCES 0 without TYPE is accepted.
    EXPECT_EQ(pass(section("idle", "PROTOCOL=SMPP\nADDRESS=localhost:1\n"), 0, 1), 0);
    EXPECT_NE(get("idle"), nullptr);
    clear_registry();
    // A VIRTUAL section is a template only.
    ASSERT_EQ(pass(section("tmpl", "VIRTUAL=1\nPROTOCOL=SMPP\nTYPE=OUTGOING\nRETRYTIME=77\n") +
                       section("real", "INHERIT=tmpl\nADDRESS=localhost:2775\n")),
              0);
    // The template leaves no connector behind, yet its keys reach the heir: `real` has no
    // protocol, type or retry time of its own and still gets 77.
    EXPECT_EQ(get("tmpl"), nullptr);
    ASSERT_NE(get("real"), nullptr);
    EXPECT_EQ(get("real")->retrytime, 77);
    clear_registry();
    // An EBE program path under the base directory.
    ASSERT_EQ(pass(section("ebe", "PROTOCOL=EBE\nTYPE=OUTGOING\nADDRESS=bin/run\n")), 0);
    ASSERT_NE(get("ebe"), nullptr);
    // A relative program path is completed with the base directory, so bin/run does not depend on
    // the directory the process was started in.
    EXPECT_EQ(std::string(get("ebe")->address), std::string(zavdir) + "/bin/run");
    EXPECT_EQ(get("ebe")->idletimeout, 30);
    clear_registry();
    // MX delivery.
    ASSERT_EQ(pass(section("mx", "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=#MX\nDOMAIN=example.com\n")), 0);
    ASSERT_NE(get("mx"), nullptr);
    // #MX takes the place of host and port, so the usual demand for a port does not apply. It also
    // changes the idle time, to 300.
    EXPECT_NE(get("mx")->flags & CF0_MX, 0);
    EXPECT_EQ(get("mx")->idletimeout, 300);
}

TEST_F(Loader, ProtocolWhoseDriverFailsIsRefused) {
    // Makes the set-up of the HTTP driver fail for this test only; resetting the seams in TearDown
    // removes the replacement again.
    zavtest::engine_seams().http_func_setup = [](connector_t *) { return -1; };
    zavtest::LogMark mark(logs_);
    // The failing section comes first on purpose. That smsc exists afterwards shows that the pass
    // goes on after a refused connector.
    ASSERT_EQ(pass(section("web", kHttpOut) + section("smsc", kSmppOut)), 0);
    EXPECT_EQ(get("web"), nullptr);
    EXPECT_NE(get("smsc"), nullptr);
    EXPECT_NE(mark.since().find("protocol HTTP driver set-up failed, connectorname web"), std::string::npos);
}

// Runs each key that names another connector through three loads: an unknown target in
// verification, the same in normal mode, and a known target. In the third, section b follows the
// section that names it, so targets can only be resolved once all sections have been read.
TEST_F(Loader, UnknownReferences) {
    struct Case {
        const char *key;
    } const cases[] = {{"FAILOVER"}, {"FAILOVER_ALL"}, {"DLR_FAILOVER"}, {"REDIRECT"}, {"COPY_TO"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        std::string body = section("a", std::string(kSmppOut) + c.key + "=nowhere\n");
        zavtest::LogMark mark(logs_);
        EXPECT_EQ(pass(body, 0, 1), 1);
        EXPECT_NE(mark.since().find(std::string("a ") + c.key + " target `nowhere' not found"), std::string::npos);
        clear_registry();
        EXPECT_EQ(pass(body), 0);  // only logged in normal operation
        // The connector is kept although its target is missing; an unknown reference does not
        // refuse a section.
        EXPECT_NE(get("a"), nullptr);
        clear_registry();
        // A known target passes.
        EXPECT_EQ(pass(section("a", std::string(kSmppOut) + c.key + "=b\n") + section("b", kSmppOut), 0, 1), 0);
        clear_registry();
    }
    // A connector group name passes once the groups know it.
    EXPECT_EQ(pass(section("a", std::string(kSmppOut) + "FAILOVER=grp\n") + section("b", kSmppOut) +
                       "CONNECTORGROUP grp <\nTYPE=LB\nCONNECTOR=b\n>\n",
                   0, 1),
              0);
}

TEST_F(Loader, ProxyTargetsMustBeOutgoing) {
    // The PROXY list mixes a valid target with in2, which exists but is incoming. The complaint is
    // thus about the target's type and not about an unknown name.
    std::string body = section("in", "PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:12775\n"
                                     "PROXY=out in2/LB\n") +
                       section("out", kSmppOut) +
                       section("in2", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:12776\n");
    zavtest::LogMark mark(logs_);
    EXPECT_EQ(pass(body, 0, 1), 1);
    EXPECT_NE(mark.since().find("in PROXY target in2 must have TYPE=OUTGOING"), std::string::npos);
    connector_t *c = get("in");
    // A verification pass leaves its connectors in the registry, so they can be inspected just as
    // after a normal load.
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->proxies, nullptr);
    // Comes from the /LB at the end of the PROXY value. The proxy configuration stays in place
    // even though one target was rejected.
    EXPECT_EQ(c->proxies->flags, PROXYCONFIG_LB);
    EXPECT_NE(c->flags & CF0_CMR, 0);
}

// Walks two connectors through the life of a running configuration: first load, a refresh that
// changes a, drops b and adds c, one that deletes keys, and one that brings b back. Pointers from
// the first load are kept throughout, since the rest of the engine relies on objects staying where
// they are.
TEST_F(Loader, RefreshChangesAddsAndRemoves) {
    ASSERT_EQ(pass(section("a", std::string(kSmppOut) + "RETRYTIME=10\nFAILOVER=b\n") + section("b", kSmppOut)), 0);
    connector_t *a = get("a");
    connector_t *b = get("b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    connector_setflags(a, 0, CF0_HOLD);  // an operator's hold survives
    // A first load re-routes nothing, so whatever is recorded later comes from the refresh.
    EXPECT_TRUE(rerouted_.empty());
    zavtest::LogMark mark(logs_);
    ASSERT_EQ(pass(section("a", std::string(kSmppOut) + "RETRYTIME=20\nFAILOVER=b\nPROTOCOL=UCP\n") +
                       section("c", kUcpOut),
                   1, 0),
              0);
    EXPECT_EQ(get("a"), a);  // the same object
    EXPECT_EQ(a->retrytime, 20);
    EXPECT_EQ(a->protocol, PROTOCOL_SMPP);  // fixed at creation
    EXPECT_NE(a->flags & CF0_HOLD, 0);
    EXPECT_EQ(a->instances, 1);
    EXPECT_EQ(get("b"), b);
    // A dropped connector is flagged and left with no instances, but its object remains, so
    // pointers held elsewhere stay valid. The lookup by name that follows no longer finds it.
    EXPECT_NE(b->flags2 & CF1_REMOVED, 0);
    EXPECT_EQ(b->instances, 0);
    EXPECT_EQ(connector_getbyname("b"), nullptr);
    ASSERT_NE(get("c"), nullptr);
    // Compares the whole list: b is re-routed once and completely, while the changed connector a
    // and the new c cause no call at all.
    EXPECT_EQ(rerouted_, std::vector<std::string>{"b:all"});
    std::string got = mark.since();
    EXPECT_NE(got.find("b connector removed from config"), std::string::npos);
    // The section of a still names b, which the same refresh removed. References are thus checked
    // against the new configuration and not against the objects that remain in memory.
    EXPECT_NE(got.find("a FAILOVER target `b' not found"), std::string::npos);
    // A deleted key returns to its default.
    ASSERT_EQ(pass(section("a", kSmppOut) + section("c", kUcpOut), 1, 0), 0);
    // 30 is the default and neither of the two values set before, so a key missing from a refresh
    // does not mean "leave as it is".
    EXPECT_EQ(a->retrytime, 30);
    EXPECT_EQ(a->failover, nullptr);
    // The section comes back: the same object revives.
    rerouted_.clear();
    ASSERT_EQ(pass(section("a", kSmppOut) + section("b", kSmppOut) + section("c", kUcpOut), 1, 0), 0);
    EXPECT_EQ(get("b"), b);
    EXPECT_EQ(b->flags2 & CF1_REMOVED, 0);
    EXPECT_EQ(b->instances, 1);
    // Reviving a connector moves no messages; the list was emptied just before to make this
    // visible.
    EXPECT_TRUE(rerouted_.empty());
}

// A refresh with a bad section must be all or nothing for that connector. Good keys next to the
// bad one must not be applied, and the access list, TLS state and options in use must not be
// released.
TEST_F(Loader, FailingRefreshKeepsTheRunningConfiguration) {
    zavtest::Certs certs(cfg_.dir().path());
    std::string good = "PROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:12775\nACCESS=127.0.0.1\n"
                       "SSL=1\nSSL_KEYFILE=" +
                       certs.server_key_file() + "\n";
    std::string out = std::string(kSmppOut) + "USERNAME=bob\nPASSWORD=pw\nRETRYTIME=12\n";
    ASSERT_EQ(pass(section("in", good + "RETRYTIME=11\n") + section("out", out)), 0);
    connector_t *in = get("in");
    connector_t *o = get("out");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(o, nullptr);
    // Kept to compare addresses after the failed refresh. Equal contents would not be enough:
    // sessions may hold these pointers, so the loader must leave the objects themselves alone.
    pbuf_t *aah = in->aah;
    sslinfo_t *ssl = in->sslinfo;
    ASSERT_NE(aah, nullptr);
    ASSERT_NE(ssl, nullptr);
    zavtest::LogMark mark(logs_);
    // In one section the good key stands before the bad one, in the other after it. Neither retry
    // time may take effect, wherever in the section the fault lies.
    ASSERT_EQ(pass(section("in", good + "RETRYTIME=99\nMODE=XYZ\n") + section("out", out + "TLS=BAD\nRETRYTIME=98\n"),
                   1, 0),
              0);
    EXPECT_EQ(in->aah, aah);
    EXPECT_EQ(in->sslinfo, ssl);
    EXPECT_EQ(in->retrytime, 11);
    // 3 is the default, as the first load gave no MODE; the rejected value has not disturbed it.
    EXPECT_EQ(in->mode, 3);
    EXPECT_EQ(in->instances, 2);
    EXPECT_EQ(in->flags2 & CF1_REMOVED, 0);
    EXPECT_EQ(o->retrytime, 12);
    EXPECT_STREQ(connector_option_get(o, ZRP_KEY_USERNAME), "bob");
    EXPECT_EQ(o->instances, 1);
    // Keeping the old configuration must not look like a removal, which would empty the queue.
    EXPECT_TRUE(rerouted_.empty());
    EXPECT_NE(mark.since().find("in keeps its previous configuration"), std::string::npos);
    // A later good refresh applies again.
    ASSERT_EQ(pass(section("in", good + "RETRYTIME=33\n") + section("out", out), 1, 0), 0);
    EXPECT_EQ(in->retrytime, 33);
    // Only presence is checked here, since a successful refresh is free to build new objects in
    // place of the old ones.
    EXPECT_NE(in->aah, nullptr);
    EXPECT_NE(in->sslinfo, nullptr);
}

// Loads secrets through each way a section can carry them: the password of a key file, PASSWORD,
// the credentials in a URL and XAUTHPASSWORD. One section is broken on purpose, because error
// messages tend to quote the value they reject.
TEST_F(Loader, PasswordsStayOutOfTheLogs) {
    // Raised together with the LOGLEVEL of the sections, so that the most talkative messages are
    // part of the search as well.
    log_setlevels_cmdline(6);
    zavtest::Certs certs(cfg_.dir().path());
    const std::string marker = "Mark3rSecret";
    std::string body =
        section("tls", std::string(kSmppOut) + "LOGLEVEL=DEBUG2\nSSL=1\nSSL_KEYFILE=" + certs.server_enc_key_file() +
                           "\nSSL_PASSWORD=" + certs.password() + "\nPASSWORD=" + marker + "\n") +
        section("bad", "PROTOCOL=HTTP\nTYPE=OUTGOING\nLOGLEVEL=DEBUG2\nADDRESS=http://u:" + marker + "@h:x\n") +
        section("smtp", std::string(kSmtpOut) + "LOGLEVEL=DEBUG2\nXAUTH=PLAIN\nXAUTHUSERNAME=me\nXAUTHPASSWORD=" +
                            marker + "\n");
    ASSERT_EQ(pass(body), 0);
    ASSERT_NE(get("tls"), nullptr);
    EXPECT_NE(get("tls")->sslinfo, nullptr);  // the encrypted key was opened
    EXPECT_EQ(get("bad"), nullptr);
    std::string all = logs();
    // The port x is not a number, so the address is rejected and quoted in the log. The user name
    // stays readable and only the password is replaced by asterisks.
    EXPECT_NE(all.find("invalid address format `http://u:***@h:x'"), std::string::npos) << all;
    // Proves that the detailed messages were written at all; otherwise the two searches below
    // would pass on a log that is nearly empty.
    EXPECT_NE(all.find("using keyfile"), std::string::npos);
    EXPECT_EQ(all.find(marker), std::string::npos) << all;
    EXPECT_EQ(all.find(certs.password()), std::string::npos);
}

TEST_F(Loader, UsersAndAccessOfAnIncomingConnector) {
    cfg_.dir().write("users.txt", "alice secret USER\n");
    ASSERT_EQ(pass(section("in", std::string(kZrpIn) + "USERS=" + cfg_.dir().path() + "/users.txt\n")), 0);
    connector_t *c = get("in");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->auh, nullptr);
    // User lookups work on behalf of a session. No session runs here, so the connector's dummy
    // child takes that role, and the same child has to be given when the user is released.
    accessuser_t *au = accessuser_getau(connector_getdummychild(c), "alice");
    ASSERT_NE(au, nullptr);
    accessuser_release(connector_getdummychild(c), au);
    // A users file that fails only counts in verification mode.
    clear_registry();
    // The line has a name and nothing else, which is enough to make loading the file fail.
    cfg_.dir().write("bad.txt", "alice\n");
    EXPECT_EQ(pass(section("in", std::string(kZrpIn) + "USERS=" + cfg_.dir().path() + "/bad.txt\n"), 0, 1), 1);
    EXPECT_NE(logs().find("Errors when loading the users file"), std::string::npos);
}

// A refresh while sessions run: every connector thread paused, the new
// configuration applied to the running objects, the threads resumed.  The
// incoming session carries on, a changed key reaches the running outgoing
// session, a removed connector's session ends and its queue is re-routed,
// an added connector starts.
class ConnectorCreateConcurrency : public linetest::Sessions {
protected:
    // The base fixture prepares the engine first. The UCP set-up is then replaced by line_setup,
    // so sections with PROTOCOL=UCP speak the test's own line protocol with its LOGIN, ECHO, PING
    // and BYE.
    void SetUp() override {
        linetest::Sessions::SetUp();
        zavtest::engine_seams().ucp_func_setup = linetest::line_setup;
        accessuser_install();
        connectorcreate_install();
    }
    // The base goes down first, so the loader's own state is still there while the base clears
    // away what the tests left running.
    void TearDown() override {
        linetest::Sessions::TearDown();
        connectorcreate_cleanup();
    }
    // The next outgoing session at the centre, by the name it logs in with.
    static std::pair<std::string, std::unique_ptr<linetest::Peer>> login(linetest::Centre &centre) {
        auto peer = centre.accept();
        // Nobody connected. An empty name and a null peer are also returned when the first line is
        // not a login, so callers need to check the peer only.
        if (peer == nullptr) return {"", nullptr};
        std::string line = peer->read();
        if (line.rfind("LOGIN ", 0) != 0) return {"", nullptr};
        peer->send("OK");
        // Skips the six characters of "LOGIN ", so "LOGIN out" gives "out". The peer is handed
        // over and its connection stays open for as long as the caller keeps it.
        return {line.substr(6), std::move(peer)};
    }

    static connector_t *get(const char *name) { return connector_getbyname2(name, 1); }

    zavtest::LogDir logs_;
    zavtest::ConfigBase cfg_;
};

TEST_F(ConnectorCreateConcurrency, RefreshWhileSessionsRun) {
    using namespace std::chrono_literals;
    linetest::Centre centre;
    ASSERT_TRUE(centre.ok());
    // A port nobody listens on at the moment, free for the incoming connector to take.
    const std::string port = zavtest::closed_port("127.0.0.1");
    const std::string in = "PROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" + port + "\n";
    const std::string out = "PROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nSTATIC=1\nADDRESS=127.0.0.1:" +
                            centre.port() + "\n";
    ASSERT_EQ(connector_createall(cfg_.load(section("in", in) + section("out", out + "RETRYTIME=10\n") +
                                            section("gone", out)),
                                  0, 0),
              0);
    // cin and cout are plain local names for connectors here and have nothing to do with the
    // standard streams.
    connector_t *cin = get("in");
    connector_t *cout = get("out");
    connector_t *cgone = get("gone");
    ASSERT_NE(cin, nullptr);
    ASSERT_NE(cout, nullptr);
    ASSERT_NE(cgone, nullptr);
    // Loading only creates the objects; sessions begin once their threads are started.
    connector_start_threads();

    auto client = linetest::dial(port);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->send("ECHO one"));
    const std::string first = client->read();
    ASSERT_EQ(first.rfind("one ", 0), 0u) << first;
    // The reply to ECHO is the word followed by a tag of the answering instance. Cutting off the
    // four characters of "one " leaves the tag, which must come back unchanged after the refresh.
    const std::string instance = first.substr(4);
    std::map<std::string, std::unique_ptr<linetest::Peer>> peers;
    // The two connectors log in from their own threads in no fixed order, so peers are stored by
    // name and the presence of both names is checked afterwards.
    for (int i = 0; i < 2; i++) {
        auto [name, peer] = login(centre);
        ASSERT_NE(peer, nullptr);
        peers[name] = std::move(peer);
    }
    ASSERT_EQ(peers.count("out"), 1u);
    ASSERT_EQ(peers.count("gone"), 1u);

    // Carries the configuration in and the result out, because the callback is a plain function
    // with one untyped argument. rc starts at -1, so a callback that was not run cannot pass for a
    // successful load.
    struct Refresh {
        dynconf3_t *conf;
        int rc;
    } refresh{cfg_.load(section("in", in) + section("out", out + "RETRYTIME=20\nKEEPALIVE=1\n") +
                        section("new", out)),
              -1};
    // The configuration is read before any thread is paused, so a faulty text would show up here
    // without stopping a session.
    ASSERT_NE(refresh.conf, nullptr);
    EXPECT_EQ(connector_pause_and_apply(
                  nullptr,
                  [](void *arg) {
                      // Runs while the connector threads stand still, which is what allows the
                      // loader to change objects those threads read. The 1 asks for a refresh of
                      // existing connectors, as opposed to a first load.
                      auto *r = static_cast<Refresh *>(arg);
                      r->rc = connector_createall(r->conf, 1, 0);
                  },
                  &refresh),
              1);
    EXPECT_EQ(refresh.rc, 0);
    // Needed again for connectors the refresh has added: `new` logs in below only after this call.
    connector_start_threads();

    EXPECT_EQ(get("out"), cout);
    EXPECT_EQ(cout->retrytime, 20);
    // Index 1 selects the second word of flags, the one the other tests read directly as flags2.
    EXPECT_NE(connector_getflags(cgone, 1) & CF1_REMOVED, 0);
    auto [name, added] = login(centre);
    EXPECT_EQ(name, "new");
    EXPECT_NE(added, nullptr);
    // The incoming session was never interrupted.
    ASSERT_TRUE(client->send("ECHO two"));
    // The same connection answering with the same tag shows that the session was continued, not
    // closed and taken up by another instance.
    EXPECT_EQ(client->read(), "two " + instance);
    // The new keep-alive reaches the running session.
    EXPECT_EQ(peers["out"]->read_until([](const std::string &l) { return l == "PING"; }, 100), "PING");
    // The removed connector's session ends, its queue was re-routed.
    const std::string last = peers["gone"]->read_until(
        [](const std::string &l) { return l == "BYE" || l == "<closed>"; }, 200);
    EXPECT_TRUE(last == "BYE" || last == "<closed>") << last;
    // Here the base fixture's journal records the call, not record_reroute. Exactly one entry is
    // expected, so a queue that is re-routed twice fails as well.
    EXPECT_EQ(linetest::journal().count([](const linetest::Record &r) {
        return r.what == "reroute" && r.connector == "gone";
    }),
              1u);
}

}  // namespace
