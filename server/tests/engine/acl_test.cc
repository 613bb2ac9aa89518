// Address access lists: files of patterns and addresses against accept,
// log or reject; the order of the connector's and the server's lists; the
// periodic warning texts; the rejection record; reloading the server's
// lists from the configuration.
#include "support/engine_seams.h"
#include "support/file_env.h"
#include "engine/acl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/periodic.h"
#include "engine/connector.h"
#include "support/engine_env.h"
#include "support/configbase.h"
#include "support/hook_standins.h"
#include "support/logdir.h"
#include "support/tmpdir.h"

namespace {

// Loads small access lists from text and checks what they answer, first through xacl_get on a
// single list, then through the security functions, which run a connector's lists and the server's
// global blacklist and whitelist one after the other. The Security fixture supplies a connector
// with one child and puts a recording lambda in place of the rejection logger, so a test sees both
// the verdict and whether it was reported. The server lists are globals, so tests that fill them
// end with acl_shutdown; otherwise the next test would still be filtered by them.
const ::testing::Environment *const kEnv =
    zavtest::add_file_environment(new zavtest::EngineEnvironment);

constexpr int S = ACL_USER_SOURCEADDR;
constexpr int D = ACL_USER_DESTADDR;
constexpr int NONE = ACL_ACCESS_NONE;
constexpr int OK = ACL_ACCESS_OK;
constexpr int LOG = ACL_ACCESS_LOG;
constexpr int REJECT = ACL_ACCESS_REJECT;

// ---- files -------------------------------------------------------------------

TEST(Acl, FilesAgainstAddresses) {
    struct Probe {
        const char *address;
        int type;
        int action;
    };
    struct Case {
        const char *what;
        // Given to acl_load, where it decides the action of a line that names none: "12345" alone
        // becomes REJECT in a black list and OK in a white one.
        int kind;
        const char *file;
        std::vector<Probe> probes;
    };
    // Columns are separated by tabs: address, action, address type. When a list has entries for
    // just one address type, the other type gets OK; a type that has entries but no match gets
    // NONE. So with "555\tOK\tdestaddr" sender 1 gives OK, while receiver 556 gives NONE.
    const Case cases[] = {
        {"bare address, black", ACL_TYPE_BLACK, "12345\n", {{"12345", S, REJECT}, {"999", S, NONE}}},
        {"bare address, white", ACL_TYPE_WHITE, "12345\n", {{"12345", S, OK}, {"999", S, NONE}}},
        {"blanks are part of the address", ACL_TYPE_BLACK, "12345 LOG\n",
         {{"12345", S, NONE}, {"12345 LOG", S, REJECT}}},
        {"white list of receivers only", ACL_TYPE_WHITE, "555\tOK\tdestaddr\n",
         {{"1", S, OK}, {"555", D, OK}, {"556", D, NONE}}},
        {"a pattern before the address decides", ACL_TYPE_BLACK, "123*\tLOG\n12345\tREJECT\n",
         {{"12345", S, LOG}, {"1239", S, LOG}, {"999", S, NONE}}},
        {"a later equal address replaces", ACL_TYPE_BLACK, "12345\tREJECT\n12345\tLOG\n", {{"12345", S, LOG}}},
        {"address type in any case", ACL_TYPE_BLACK, "777\tREJECT\tDestAddr\n888\tLOG\tSOURCEADDR\n",
         {{"777", D, REJECT}, {"777", S, NONE}, {"888", S, LOG}}},
        {"unknown type counts as sender", ACL_TYPE_BLACK, "42\tLOG\tsomething\n", {{"42", S, LOG}, {"42", D, OK}}},
        {"OK in a black list becomes REJECT", ACL_TYPE_BLACK, "1\tOK\n", {{"1", S, REJECT}}},
        {"REJECT in a white list stays REJECT", ACL_TYPE_WHITE, "1\tREJECT\n2\tLOG\n",
         {{"1", S, REJECT}, {"2", S, LOG}}},
        {"comments, blank lines, trailing blanks", ACL_TYPE_BLACK, "# list\n\n11   \n22\t# note\n",
         {{"11", S, REJECT}, {"22", S, REJECT}, {"11   ", S, NONE}}},
        {"sets and single characters", ACL_TYPE_BLACK, "4[0-2]?\tLOG\n5[!0-8]\n",
         {{"41x", S, LOG}, {"43x", S, NONE}, {"59", S, REJECT}, {"58", S, NONE}}},
        {"groups and patterns keep file order", ACL_TYPE_WHITE, "1\n2\tLOG\n9*\tREJECT\n3\n99\n",
         {{"1", S, OK}, {"2", S, LOG}, {"3", S, OK}, {"99", S, REJECT}, {"90", S, REJECT}}},
        {"a line that does not match stops the file", ACL_TYPE_BLACK, "1\n\tLOG\n2\n",
         {{"1", S, REJECT}, {"2", S, NONE}}},
        {"an empty address is nothing", ACL_TYPE_BLACK, "1\n", {{"", S, NONE}}},
    };
    zavtest::TmpDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.write("list", c.file);
        acl_t *acl = acl_load(path.c_str(), c.kind);
        ASSERT_NE(acl, nullptr);
        // Zero for black and white lists alike: the kind given at loading shows up in the entries'
        // actions, not in this field.
        EXPECT_EQ(acl->type, 0);
        for (const Probe &p : c.probes)
            EXPECT_EQ(xacl_get(acl, p.address, p.type), p.action) << "`" << p.address << "' type " << p.type;
        acl_destroy(acl);
    }
}

// Neighbouring plain addresses are merged into one search tree, and a pattern ends the group.
// Order has to survive the merging, because a pattern that stands before an address decides for
// it.
TEST(Acl, EntriesAreGroupedInFileOrder) {
    acl_t *acl = acl_create();
    acl_add(acl, "1", ACL_ACCESS_OK, S);
    acl_add(acl, "2", ACL_ACCESS_LOG, S);
    acl_add(acl, "3*", ACL_ACCESS_REJECT, S);
    acl_add(acl, "4", ACL_ACCESS_OK, S);
    ASSERT_NE(acl->sourceaddrlist, nullptr);
    EXPECT_EQ(acl->destaddrlist, nullptr);
    // Four additions give three slots: "1" and "2" share a group, "3*" stands alone, and "4"
    // starts anew after the pattern.
    ASSERT_EQ(pbuf_size(acl->sourceaddrlist), 3);
    auto *group = static_cast<aclentry_t *>(pbuf_getat(acl->sourceaddrlist, 0));
    auto *pattern = static_cast<aclentry_t *>(pbuf_getat(acl->sourceaddrlist, 1));
    auto *single = static_cast<aclentry_t *>(pbuf_getat(acl->sourceaddrlist, 2));
    // A slot is told apart by what it fills: a group has a tree and no user, a lone address has a
    // user and no tree. Code that walks the list must check for both forms.
    EXPECT_NE(group->tree, nullptr);
    EXPECT_EQ(group->user, nullptr);
    EXPECT_EQ(pattern->flags & ACLENTRY_PATTERN, ACLENTRY_PATTERN);
    EXPECT_STREQ(single->user, "4");
    EXPECT_EQ(single->tree, nullptr);
    acl_destroy(acl);
}

// No name means no list, a null pointer; a name whose file does not exist means an empty list. The
// two differ later: a missing white list is skipped, an empty one rejects every address that is
// not itself empty.
TEST(Acl, MissingFileAndNoName) {
    EXPECT_EQ(acl_load(nullptr, ACL_TYPE_BLACK), nullptr);
    EXPECT_EQ(acl_load("", ACL_TYPE_BLACK), nullptr);
    acl_t *acl = acl_load("/nonexistent/zav-acl-list", ACL_TYPE_WHITE);
    ASSERT_NE(acl, nullptr);  // an empty list: as a white list it allows nothing
    EXPECT_EQ(xacl_get(acl, "1", S), NONE);
    acl_destroy(acl);
    EXPECT_EQ(xacl_get(nullptr, "1", S), NONE);
}

// ---- the checks ---------------------------------------------------------------

struct Rejected {
    // Starting at -1 makes a logger that was not called distinguishable from one called with
    // zeros.
    int event = -1, code = -1;
    std::string reason;
    int calls = 0;
};
// The logging lambda captures nothing and finds the running test's record through this pointer,
// which is valid from SetUp to TearDown.
Rejected *g_rejected = nullptr;

// Gives each test a connector "sms" with child 0 and no lists; tests attach the lists they need.
class Security : public ::testing::Test {
protected:
    void SetUp() override {
        periodic_init();
        c_ = connector_create("sms");
        ASSERT_NE(c_, nullptr);
        cc_ = connectorchild_create(c_, 0);
        ASSERT_NE(cc_, nullptr);
        g_rejected = &rejected_;
        zavtest::engine_seams().connector_log_reject = [](connectorchild_t *, QE *, int event, int code,
                                                          const char *reason) {
            g_rejected->event = event;
            g_rejected->code = code;
            g_rejected->reason = reason;
            g_rejected->calls++;
        };
    }
    // The child goes before the connector it points to. The hook table is emptied and refilled
    // before connector_free, so the connector is released with the default hooks in place, and
    // once more afterwards for the next test.
    void TearDown() override {
        g_rejected = nullptr;
        acl_shutdown();
        connectorchild_destroy(cc_);
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        connector_free(c_);
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        periodic_clear();
    }
    // A null text gives no list, an empty text gives a list without entries, and the cases below
    // rely on that difference. Each call writes a file of its own, l0, l1 and so on. The caller
    // owns the list.
    acl_t *list(int kind, const char *text) {
        if (text == nullptr) return nullptr;
        return acl_load(dir_.write(std::string("l").append(std::to_string(n_++)), text).c_str(), kind);
    }

    zavtest::LogDir logs_;
    zavtest::TmpDir dir_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    Rejected rejected_;
    int n_ = 0;
};

TEST_F(Security, ListsInOrder) {
    struct Case {
        const char *what;
        // Listed in the order the lists are consulted: both black lists first, then both white
        // ones.
        const char *cblack, *gblack, *cwhite, *gwhite;  // file texts, null: no list
        const char *address;
        int result;
        // The list that logged last and the list that rejected; null when there was none.
        const char *logger, *rejector;
    };
    // A LOG entry does not end the search. With "1\tLOG" in the connector's black list and "1" in
    // the general one, the first is reported as logger, the second as rejector, and the result is
    // REJECT. A white list that exists but lacks the address rejects; one that is null is passed
    // over.
    const Case cases[] = {
        {"no lists at all", nullptr, nullptr, nullptr, nullptr, "1", OK, nullptr, nullptr},
        {"connector black rejects", "1\n", nullptr, nullptr, nullptr, "1", REJECT, nullptr, "Connector Blacklist"},
        {"general black rejects", nullptr, "1\n", nullptr, nullptr, "1", REJECT, nullptr, "General Blacklist"},
        {"connector black logs, general rejects", "1\tLOG\n", "1\n", nullptr, nullptr, "1", REJECT,
         "Connector Blacklist", "General Blacklist"},
        {"connector white without the address", nullptr, nullptr, "2\n", nullptr, "999", REJECT, nullptr,
         "Connector Whitelist"},
        {"connector white logs, then passes", nullptr, nullptr, "1\tLOG\n", nullptr, "1", OK, "Connector Whitelist",
         nullptr},
        {"no connector white list: the general one decides", nullptr, nullptr, nullptr, "1\n", "1", OK, nullptr,
         nullptr},
        {"general white without the address", nullptr, nullptr, nullptr, "2\n", "1", REJECT, nullptr,
         "General Whitelist"},
        {"both white lists must allow", nullptr, nullptr, "1\n", "2\n", "1", REJECT, nullptr, "General Whitelist"},
        {"a later LOG replaces the logger", "1\tLOG\n", "1\tLOG\n", nullptr, "1\tLOG\n", "1", OK,
         "General Whitelist", nullptr},
        {"an empty white list rejects everything", nullptr, nullptr, "", nullptr, "5", REJECT, nullptr,
         "Connector Whitelist"},
        {"an empty black list rejects nothing", "", "", nullptr, nullptr, "5", OK, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c_->aclblack = list(ACL_TYPE_BLACK, c.cblack);
        c_->aclwhite = list(ACL_TYPE_WHITE, c.cwhite);
        blacklist = list(ACL_TYPE_BLACK, c.gblack);
        whitelist = list(ACL_TYPE_WHITE, c.gwhite);
        // Set back to null for each case, so a name left by the case before cannot be taken for
        // this one's.
        const char *logger = nullptr;
        const char *rejector = nullptr;
        EXPECT_EQ(security_findaddress(cc_, c.address, S, &logger, &rejector), c.result);
        // EXPECT_STREQ accepts two nulls as equal and fails on null against a text, so it covers
        // the cases without a name too.
        EXPECT_STREQ(logger, c.logger);
        EXPECT_STREQ(rejector, c.rejector);
        acl_destroy(c_->aclblack);
        acl_destroy(c_->aclwhite);
        // The pointers must not stay behind after the lists are destroyed, since connector_free in
        // TearDown still gets this connector.
        c_->aclblack = c_->aclwhite = nullptr;
        acl_shutdown();
    }
}

// The lists are chosen so that a real lookup would reject: "*" blacklists everything and both
// white lists allow just "1". OK can therefore come only from leaving the lists out for an empty
// or null address.
TEST_F(Security, EmptyAddressPassesEveryList) {
    c_->aclwhite = list(ACL_TYPE_WHITE, "1\n");
    whitelist = list(ACL_TYPE_WHITE, "1\n");
    blacklist = list(ACL_TYPE_BLACK, "*\n");
    EXPECT_EQ(security_docheck(cc_, "", S), OK);
    EXPECT_EQ(security_docheck(cc_, nullptr, D), OK);
    QE *qe = qe_create();  // no source address at all
    EXPECT_EQ(security_check(cc_, qe, S), OK);
    qe_free0(qe);
    EXPECT_EQ(rejected_.calls, 0);
}

// Warnings are kept in the periodic table under their full text, and periodic_lookup returns 0
// when it finds one. The expected texts must therefore agree letter by letter with what
// security_build_entry writes.
TEST_F(Security, WarningTextsNameTheList) {
    c_->aclwhite = list(ACL_TYPE_WHITE, "1\n");
    EXPECT_EQ(security_docheck(cc_, "999", S), REJECT);
    periodic_entry_t e{};
    EXPECT_EQ(periodic_lookup("Sender 999 acccessing connector sms rejected by the Connector Whitelist", &e), 0);

    blacklist = list(ACL_TYPE_BLACK, "555\tLOG\tdestaddr\n");
    acl_destroy(c_->aclwhite);
    c_->aclwhite = nullptr;
    // With a remote IP set, "from IP" and the address appear between the number and the verb. LOG
    // still lets the message through, hence OK on the next line.
    cc_->remoteip = xstrdup("10.1.2.3");
    EXPECT_EQ(security_docheck(cc_, "555", D), OK);
    const char *logged = "Receiver 555 from IP 10.1.2.3 acccessing connector sms logged by the General Blacklist";
    EXPECT_EQ(periodic_lookup(logged, &e), 0);
}

TEST_F(Security, BuildEntryText) {
    vbuf_t text;
    vbuf_init0(&text);
    security_build_entry(cc_, &text, "Sender", "12345", "rejected", "Connector Blacklist");
    EXPECT_STREQ(vbuf_tostring(&text), "Sender 12345 acccessing connector sms rejected by the Connector Blacklist");
    vbuf_freeptr(&text);
}

// The same number is both sender and receiver, so the address type alone decides between the two
// checks. The logger must be called for the rejection and stay silent for the check that passed.
TEST_F(Security, RejectedMessageIsRecorded) {
    c_->aclblack = list(ACL_TYPE_BLACK, "999\tREJECT\tdestaddr\n");
    QE *qe = qe_create();
    qe_option_add(qe, ZRP_KEY_SOURCEADDR, "999");
    qe_option_add(qe, ZRP_KEY_DESTADDR, "999");
    EXPECT_EQ(security_check(cc_, qe, S), OK);  // the entry is for receivers
    EXPECT_EQ(rejected_.calls, 0);
    EXPECT_EQ(security_check(cc_, qe, D), REJECT);
    EXPECT_EQ(rejected_.calls, 1);
    EXPECT_EQ(rejected_.event, 7);
    EXPECT_EQ(rejected_.code, 3);
    EXPECT_EQ(rejected_.reason, "acl");
    EXPECT_EQ(security_check(cc_, qe, 5), OK);  // other address types pass
    qe_free0(qe);
}

// Passes a null child to security_findaddress, which leaves just the server's lists to decide.
// "12" fits "1*" and passes, "666" is stopped by the black list, and "22" is in neither, so the
// white list rejects it.
TEST(AclRefresh, ServerListsFollowTheConfiguration) {
    zavtest::ConfigBase base;
    base.dir().write("black.txt", "666\n");
    base.dir().write("white.txt", "1*\n");
    // Names relative to the base directory.
    dynconf3_t *conf = base.load("BLACKLIST=black.txt\nWHITELIST=white.txt\n");
    ASSERT_NE(conf, nullptr);
    acl_refresh(conf);
    ASSERT_NE(blacklist, nullptr);
    ASSERT_NE(whitelist, nullptr);
    EXPECT_EQ(xacl_get(blacklist, "666", S), REJECT);
    EXPECT_EQ(security_findaddress(nullptr, "12", S, nullptr, nullptr), OK);
    EXPECT_EQ(security_findaddress(nullptr, "666", S, nullptr, nullptr), REJECT);
    EXPECT_EQ(security_findaddress(nullptr, "22", S, nullptr, nullptr), REJECT);

    // A configuration that names no lists must drop the loaded ones, or addresses would stay
    // blocked after their setting was removed.
    dynconf3_t *none = base.load("LOGLEVEL=4\n");
    ASSERT_NE(none, nullptr);
    acl_refresh(none);
    EXPECT_EQ(blacklist, nullptr);
    EXPECT_EQ(whitelist, nullptr);
    EXPECT_EQ(security_findaddress(nullptr, "666", S, nullptr, nullptr), OK);
    acl_shutdown();
}

}  // namespace
