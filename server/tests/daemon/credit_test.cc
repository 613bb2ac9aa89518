// Credits and charging of database users against a real MariaDB server
// (the tests skip themselves without one): credit checks and their result
// codes, cached reads, the flood-control lock, the reservation at
// acceptance and the final charge after sending (a changed DEFAULT_CHARGE
// in between, merged parts, uncharged message types, NOCHARGEFAILED, HLR
// look-ups), and users-file connectors that are never charged.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "base/periodic.h"
#include "daemon/access.h"
#include "daemon/accessuser.h"
#include "daemon/credit.h"
#include "daemon/userops.h"
#include "engine/connectorconv.h"
#include "engine/connectorintake.h"
#include "store/db_mysql.h"
#include "support/configbase.h"
#include "support/engine_env.h"
#include "support/engine_seams.h"
#include "support/fakeclock.h"
#include "support/hook_standins.h"
#include "support/logdir.h"
#include "support/mysql_server.h"
#include "support/tmpdir.h"

namespace {

// Registered while static objects are initialised, before main runs the tests. Binding the
// returned pointer to a constant is what lets the call stand at namespace scope.
const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

using zavtest::MysqlServer;
using zavtest::ScratchDatabase;

// Gives qe_free0 the void * signature that pbuf_create takes for its elements. The merged-message
// test uses it for its list of parts.
void free_qe(void *p) { qe_free0(static_cast<QE *>(p)); }

// Gives each test its own scratch database and two connectors. Users log in on cc_, a child of
// in_, where checks and reservations are made; send_, a child of out_, is where access_chargemore
// settles the message after sending. Balances are asserted by reading the user's row over SQL, so
// a test sees what reached the table and not what the engine holds in memory.
class CreditTest : public ::testing::Test {
protected:
    // The order matters: the scratch database and its tables come first because the
    // configuration's profile names that database, then the driver, the profiles, the hooks and
    // the settings, and only then the connectors. A skip or a failed assertion on the way returns
    // early and leaves started_ false.
    void SetUp() override {
        ZAV_REQUIRE_MYSQL(srv_);
        scratch_ = std::make_unique<ScratchDatabase>(srv_);
        ASSERT_TRUE(scratch_->ok());
        for (const std::string &sql : zavtest::zavuser_tables()) ASSERT_TRUE(sql_().exec(sql)) << sql_().error();
        base_ = std::make_unique<zavtest::ConfigBase>();
        // The driver is registered under its type name before db_createall opens the profiles of
        // the loaded configuration.
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        // Tests that do not call refresh themselves rely on this 0.05: one PDU reserves 0.05 from
        // a charge_balance user.
        dynconf3_t *conf = load("DEFAULT_CHARGE=0.05\n");
        ASSERT_NE(conf, nullptr);
        ASSERT_EQ(db_createall(conf), 0);
        globalprofile_schema = 46;
        periodic_init();
        connector_init();
        accessuser_install();
        access_install();
        credit_install();
        credit_refresh(conf);
        ASSERT_EQ(user_ops_init(conf), 0);
        in_ = registered("smppin", 1);
        // The name must match the profile that load() writes, since log-ins on this connector look
        // their users up there.
        connector_set_userdb(in_, "users");
        out_ = registered("smscout", 2);
        cc_ = child(in_, "10.0.0.7");
        send_ = child(out_, "10.9.9.9");
        // Set last, so that TearDown undoes only a set-up that ran to its end.
        started_ = true;
    }
    // Undoes SetUp roughly backwards: children are logged out and destroyed before the connectors
    // they were created from, and the database profiles close only after user_ops_shutdown. After
    // a skipped test it does nothing, and the members' destructors do the rest.
    void TearDown() override {
        if (!started_) return;
        zavtest::fakeclock_set(0);
        user_ops_shutdown();
        for (connectorchild_t *cc : children_) {
            connector_logout(cc);
            connectorchild_destroy(cc);
        }
        connectors_clear();
        pbuf_free(connectors);
        // The list is a global that outlives the test, so the pointer is cleared to keep the next
        // test from finding freed memory.
        connectors = nullptr;
        *connector_hooks() = connector_hooks_t{};
        zavtest::fill_empty_hook_slots();
        zavtest::engine_seams_reset();
        *connectorconv_hooks() = connectorconv_hooks_t{};
        zavtest::fill_empty_hook_slots();
        periodic_clear();
        db_destroy();
        db_clear_registrars();
        base_.reset();
        scratch_.reset();
    }

    // The general settings and the profile section are joined without a separator, so the text
    // passed in has to end with a newline. Callers treat a null result as a configuration that
    // failed to load.
    dynconf3_t *load(const std::string &general) {
        return base_->load(general + zavtest::mysql_profile_section(srv_, "users", scratch_->name(), 4));
    }
    // A new configuration's general settings applied as a refresh does.
    void refresh(const std::string &general) {
        // db_createall is not called again: the profile opened in SetUp goes on serving, and only
        // the credit and user-operation settings change. Since the general section is written
        // anew, a setting left out of the text is not carried over from the previous one.
        dynconf3_t *conf = load(general);
        ASSERT_NE(conf, nullptr);
        credit_refresh(conf);
        user_ops_reload(conf);
    }

    // The type is set before the connector joins the global list. The pointer stays usable until
    // TearDown clears that list.
    connector_t *registered(const char *name, int type) {
        connector_t *c = connector_create(name);
        c->type = type;
        connector_add(c);
        return c;
    }
    // The child's number is its position in children_, counted over all connectors together, so
    // the first child of out_ gets 1 and not 0. Recording it there is also what gets it logged out
    // and destroyed in TearDown. Children that log in need a 10.x.x.x address, the range add_user
    // opens.
    connectorchild_t *child(connector_t *c, const std::string &ip) {
        connectorchild_t *cc = connectorchild_create(c, static_cast<int>(children_.size()));
        cc->remoteip = xstrdup(ip.c_str());
        children_.push_back(cc);
        return cc;
    }

    // The test's own connection to the scratch database, used to change and read rows without
    // going through the engine.
    zavtest::MysqlClient &sql_() { return scratch_->client(); }
    int add_user(const std::string &name, const std::string &columns) {
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(sql_().exec("INSERT INTO zavuser SET username='" + name + "', password='pw-" + name + "', " +
                                columns))
            << sql_().error();
        // The id is found by name, so a test must not add the same name twice. std::stoi throws if
        // the answer holds no number.
        int id = std::stoi(sql_().scalar("SELECT userid FROM zavuser WHERE username='" + name + "'"));
        EXPECT_TRUE(sql_().exec("INSERT INTO zavuseraccess (connector, ipaddress, ipwidth, ipstr, userid) VALUES "
                                "('*', NULL, 8, '10.0.0.0', " +
                                std::to_string(id) + ")"));
        return id;
    }
    // Changes the row behind the engine's back; an uncached check sees it at once. The ASSERT ends
    // only this helper on failure, not the calling test.
    void set(int id, const std::string &columns) {
        ASSERT_TRUE(sql_().exec("UPDATE zavuser SET " + columns + " WHERE userid=" + std::to_string(id)));
    }
    // The value comes back as text, so expected amounts carry the column's scale: 9.95 in
    // charge_balance reads "9.9500".
    std::string column(int id, const std::string &col) {
        return sql_().scalar("SELECT " + col + " FROM zavuser WHERE userid=" + std::to_string(id));
    }
    // A user logged in on the incoming connector's child.
    int login(const std::string &name, const std::string &columns) {
        int id = add_user(name, columns);
        // The log-in binds the user to cc_, and later checks and charges on cc_ go by that
        // binding.
        EXPECT_EQ(accessuser_login(cc_, name.c_str(), ("pw-" + name).c_str()), 0);
        return id;
    }
    // A message of the bound user as reception makes it: accepted, then
    // charged the reservation.
    QE *accepted(const std::string &user) {
        QE *qe = qe_create();
        qe_option_replace(qe, ZRP_KEY_USERNAME, user.c_str());
        qe_option_replace(qe, ZRP_KEY_CONNECTOR, "smppin");
        // The result is dropped, so a test has to give the user enough balance or look at
        // ZRP_KEY_CHARGE_RESERVED itself. The caller owns the returned message.
        access_charge(cc_, qe, nullptr);
        return qe;
    }

    // Declared before scratch_ and so destroyed after it, which matters when TearDown returns
    // early and the destructors alone clean up.
    MysqlServer srv_;
    std::unique_ptr<ScratchDatabase> scratch_;
    zavtest::LogDir logs_;
    std::unique_ptr<zavtest::ConfigBase> base_;
    connector_t *in_ = nullptr;
    connector_t *out_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorchild_t *send_ = nullptr;
    // Every child made by child(), in order of creation; its size gives the next child's number.
    std::vector<connectorchild_t *> children_;
    bool started_ = false;
};

TEST_F(CreditTest, ChecksAnswerWithTheBalanceAndPostpaidAllowance) {
    // At a charge of 1, one credit pays exactly one PDU, which keeps the counts below readable.
    refresh("DEFAULT_CHARGE=1\n");
    int id = login("alice", "creditssend=0");
    // 0 lets the PDUs through, 16 means the balance does not cover them, and 10 refuses the user
    // or the request whatever the balance.
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 1, nullptr), 16);
    // The same call through the hook table, which is how the connector code reaches it; both ways
    // must give the same answer.
    EXPECT_EQ(connector_credit_hooks()->access_checkcredit_for_pdus(cc_, 1, nullptr), 16);
    set(id, "allowpostpaid=1");
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 1, nullptr), 0);
    set(id, "allowpostpaid=0, creditssend=1");
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 1, nullptr), 0);
    // One credit covers 1 x 1 but not 2 x 1, so the number of PDUs counts and not just a balance
    // above zero.
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 2, nullptr), 16);
    // A named column instead; a name that is not a plain column is refused.
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 1, "creditssend"), 0);
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 1, "creditssend or 1=1"), 10);
    // An expired user, and one that vanished from the table.
    set(id, "expires_at = NOW() - INTERVAL 1 DAY");
    // The session is still logged in. The check reads the row afresh, so an expiry set after the
    // log-in takes effect on the next check.
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 1, nullptr), 10);
    ASSERT_TRUE(sql_().exec("DELETE FROM zavuser WHERE userid=" + std::to_string(id)));
    // A missing row is answered like an expired user, with 10 and not with the 16 of an empty
    // balance.
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 1, nullptr), 10);
}

TEST_F(CreditTest, ChargeBalanceUsersNeedTheDefaultChargePerPdu) {
    connector_logout(cc_);
    // 0.04 is just short of the 0.05 from SetUp. Raised to 0.05 it pays one PDU exactly, so an
    // equal balance is enough, while two PDUs need 0.10 and are refused.
    int id = login("bob", "charge_balance=0.04");
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 1, nullptr), 16);
    set(id, "charge_balance=0.05");
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 1, nullptr), 0);
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 2, nullptr), 16);
    // Post-paid down to the limit.
    set(id, "allowpostpaid=1, charge_balance=-3, charge_balance_postpaid_limit=-5");
    // Two PDUs cost 0.10, and -3.10 is still above the limit of -5.
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 2, nullptr), 0);
    set(id, "charge_balance=-5");
    // At the limit itself nothing more fits: any charge would take the balance below -5.
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 2, nullptr), 16);
}

TEST_F(CreditTest, CachedReadsQueryOncePerSecond) {
    // A frozen clock keeps the first two checks within one second however slowly the test runs.
    zavtest::fakeclock_set(1700000000);
    int id = login("carol", "creditssend=5");
    // The flag sits on the incoming connector, so caching is a choice made per connector and not
    // per user.
    connector_setflags(in_, 2, CF2_CACHE_USER_READS);
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 1, nullptr), 0);
    set(id, "creditssend=0");
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 1, nullptr), 0);  // same second: no query
    zavtest::fakeclock_advance(1);
    // One second later the cached row is too old, the table is read again and the 0 credits show.
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 1, nullptr), 16);
    // Without the flag the check no longer depends on the clock, which has not moved since the
    // last read.
    connector_clearflags(in_, 2, CF2_CACHE_USER_READS);
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 1, nullptr), 16);
}

TEST_F(CreditTest, TheFloodLockStartsNowAndRefusesTheNextCheck) {
    int id = login("dave", "creditssend=5");
    // Locks the user bound to cc_ for 30 seconds by writing lockeduntil in the user's row.
    EXPECT_EQ(access_lock_user(cc_, 30), 0);
    // The difference is computed by the server against its own NOW(), so the test host's clock
    // plays no part.
    int secs = std::stoi(sql_().scalar("SELECT TIMESTAMPDIFF(SECOND, NOW(), lockeduntil) FROM zavuser WHERE userid=" +
                                       std::to_string(id)));
    // Two seconds of slack cover the time between the two statements and the rounding to whole
    // seconds.
    EXPECT_GE(secs, 28);
    EXPECT_LE(secs, 30);
    // The lock alone does not mark the session for closing; the check that it refuses, with 10,
    // sets the flag.
    EXPECT_EQ(cc_getflags(cc_) & CCF_CLOSE_AFTER_REPLIES, 0);
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 1, nullptr), 10);
    EXPECT_NE(cc_getflags(cc_) & CCF_CLOSE_AFTER_REPLIES, 0);
    // Without a bound user nothing is locked.
    EXPECT_EQ(access_lock_user(send_, 30), -1);
}

// The reservation is the check that counts: with the last credit taken by
// another session since the check, it refuses (16) and records nothing; a
// message the routing then refuses gets its reservation back through the
// gate's refund.
TEST_F(CreditTest, TheReservationRefusesWithoutCreditAndARefusedMessageGetsItBack) {
    // With a charge of 1 and a single credit, exactly one message can be reserved.
    refresh("DEFAULT_CHARGE=1\n");
    int id = login("rita", "creditssend=1");
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 1, nullptr), 0);
    // The message carries no user name: the reservation goes by the user bound to the child.
    QE *first = qe_create();
    // The credit leaves the row at once, without a flush, and the amount is noted on the message
    // for the later refund or settlement.
    EXPECT_EQ(connector_credit_hooks()->access_charge(cc_, first, nullptr), 0);
    EXPECT_STREQ(qe_option_get(first, ZRP_KEY_CHARGE_RESERVED), "1");
    EXPECT_EQ(column(id, "creditssend"), "0");
    QE *second = qe_create();
    EXPECT_EQ(connector_credit_hooks()->access_charge(cc_, second, nullptr), 16);
    EXPECT_EQ(qe_option_get(second, ZRP_KEY_CHARGE_RESERVED), nullptr);
    EXPECT_EQ(column(id, "creditssend"), "0");
    // The refund gets the message type and the amount noted at the reservation. The type picks the
    // counter: 1 gives back to the message balance here, while 21 gives back to creditslookup in
    // the look-up test.
    connector_credit_hooks()->access_refund(cc_, 1, qe_option_get(first, ZRP_KEY_CHARGE_RESERVED));
    EXPECT_EQ(column(id, "creditssend"), "1");
    qe_free0(first);
    qe_free0(second);

    // A second child is needed because cc_ is still bound to rita.
    connectorchild_t *cc2 = child(in_, "10.0.0.9");
    int bal = add_user("sven", "charge_balance=1");
    ASSERT_EQ(accessuser_login(cc2, "sven", "pw-sven"), 0);
    QE *third = qe_create();
    EXPECT_EQ(connector_credit_hooks()->access_charge(cc2, third, nullptr), 0);
    EXPECT_EQ(column(bal, "charge_balance"), "0.0000");
    // The same message is charged again with nothing left. The refusal leaves the note of the
    // first reservation in place, so the refund below restores the full 1.0000.
    EXPECT_EQ(connector_credit_hooks()->access_charge(cc2, third, nullptr), 16);
    connector_credit_hooks()->access_refund(cc2, 1, qe_option_get(third, ZRP_KEY_CHARGE_RESERVED));
    // Flushed before reading, so that a change to the balance still waiting to be written is in
    // the row.
    user_ops_flush(1);
    EXPECT_EQ(column(bal, "charge_balance"), "1.0000");
    qe_free0(third);
}

// A message of two PDUs reserves both at once, for a credits user two
// credits, for a charge-balance user twice DEFAULT_CHARGE, or nothing when
// the balance covers only one; after sending two PDUs nothing more is
// taken, after sending one the second is given back.
TEST_F(CreditTest, ALongMessageReservesEveryPartOrNothing) {
    // 200 characters are more than the 160 a single SMS can hold and fit in two parts.
    const std::string text(200, 'x');
    auto long_message = [&](const char *user) {
        QE *qe = qe_create();
        qe_option_replace(qe, ZRP_KEY_USERNAME, user);
        qe_option_replace(qe, ZRP_KEY_CONNECTOR, "smppin");
        qe_option_replace(qe, ZRP_KEY_MESSAGE, text.c_str());
        qe_option_replaceint(qe, ZRP_KEY_CHARCODE, 1);
        return qe;
    };
    refresh("DEFAULT_CHARGE=1\n");
    int id = login("tom", "creditssend=3");
    QE *first = long_message("tom");
    // Three credits less two leave one, which is too few for the next message: that one gets 16
    // and the remaining credit is not touched.
    EXPECT_EQ(connector_credit_hooks()->access_charge(cc_, first, nullptr), 0);
    EXPECT_STREQ(qe_option_get(first, ZRP_KEY_CHARGE_RESERVED), "2");
    EXPECT_EQ(column(id, "creditssend"), "1");
    QE *second = long_message("tom");
    EXPECT_EQ(connector_credit_hooks()->access_charge(cc_, second, nullptr), 16);
    EXPECT_EQ(qe_option_get(second, ZRP_KEY_CHARGE_RESERVED), nullptr);
    EXPECT_EQ(column(id, "creditssend"), "1");
    // ZRP_KEY_PDUSEQMAX tells the settlement how many PDUs went out. Two at 1 equal the 2
    // reserved, so the balance stays as it was.
    qe_option_replaceint(first, ZRP_KEY_PDUSEQMAX, 2);
    access_chargemore(send_, first);
    user_ops_flush(1);
    EXPECT_EQ(column(id, "creditssend"), "1");
    // Sent in one PDU after all (a connector of a longer length): the
    // second credit comes back.
    set(id, "creditssend=2");
    QE *third = long_message("tom");
    EXPECT_EQ(connector_credit_hooks()->access_charge(cc_, third, nullptr), 0);
    EXPECT_EQ(column(id, "creditssend"), "0");
    // One PDU costs 1 against the 2 reserved, so the settlement gives back 1 and the balance goes
    // from 0 to 1.
    qe_option_replaceint(third, ZRP_KEY_PDUSEQMAX, 1);
    access_chargemore(send_, third);
    user_ops_flush(1);
    EXPECT_EQ(column(id, "creditssend"), "1");
    for (QE *qe : {first, second, third}) qe_free0(qe);

    refresh("DEFAULT_CHARGE=0.05\n");
    connectorchild_t *cc2 = child(in_, "10.0.0.9");
    // 0.15 covers one reservation of 2 x 0.05 and leaves 0.05, half of what the next one needs.
    int bal = add_user("ulla", "charge_balance=0.15");
    ASSERT_EQ(accessuser_login(cc2, "ulla", "pw-ulla"), 0);
    QE *fourth = long_message("ulla");
    EXPECT_EQ(connector_credit_hooks()->access_charge(cc2, fourth, nullptr), 0);
    // The note drops trailing zeros, unlike the column, which always shows four decimals.
    EXPECT_STREQ(qe_option_get(fourth, ZRP_KEY_CHARGE_RESERVED), "0.1");
    EXPECT_EQ(column(bal, "charge_balance"), "0.0500");
    QE *fifth = long_message("ulla");
    EXPECT_EQ(connector_credit_hooks()->access_charge(cc2, fifth, nullptr), 16);
    EXPECT_EQ(column(bal, "charge_balance"), "0.0500");
    for (QE *qe : {fourth, fifth}) qe_free0(qe);
}

// A credits user pays per PDU what a charge-balance user pays: at
// DEFAULT_CHARGE 2 ten credits take five one-part messages and refuse the
// rest, at 0.5 twenty, and the log-in's check lets a message through only
// when what is left pays it; sent whole at that charge nothing more
// changes, so the balance ends at 0 and never below.  The charge known at
// acceptance is the message's CHARGE, else the user's charge list, else
// DEFAULT_CHARGE.
TEST_F(CreditTest, ACreditsUserIsReservedTheChargeKnownAtAcceptance) {
    // The expected count is 10 credits divided by the charge: 10 / 2 = 5 and 10 / 0.5 = 20. The 25
    // attempts below exceed both, so each case also runs into refusals.
    struct Case {
        const char *general;
        int accepted;
    } cases[] = {{"DEFAULT_CHARGE=2\n", 5}, {"DEFAULT_CHARGE=0.5\n", 20}};
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.general);
        refresh(k.general);
        connectorchild_t *cc = child(in_, "10.0.0.9");
        const std::string name = "pat" + std::to_string(n++);
        int id = add_user(name, "creditssend=10");
        ASSERT_EQ(accessuser_login(cc, name.c_str(), ("pw-" + name).c_str()), 0);
        int accepted = 0;
        for (int i = 0; i < 25; i++) {
            // The check runs first, on the same balance the reservation then sees, so both must
            // give the same code for every message, including the one where the credits run out.
            const int checked = access_checkcredit_for_pdus(cc, 1, nullptr);
            QE *qe = qe_create();
            qe_option_replace(qe, ZRP_KEY_USERNAME, name.c_str());
            qe_option_replace(qe, ZRP_KEY_CONNECTOR, "smppin");
            const int rc = connector_credit_hooks()->access_charge(cc, qe, nullptr);
            EXPECT_EQ(checked, rc) << i;
            if (rc == 0) {
                accepted++;
                // One PDU at the reserved charge settles to a difference of zero, so the
                // settlement must neither take nor return anything.
                qe_option_replaceint(qe, ZRP_KEY_PDUSEQMAX, 1);
                access_chargemore(send_, qe);
            } else {
                EXPECT_EQ(rc, 16);
            }
            qe_free0(qe);
        }
        user_ops_flush(1);
        EXPECT_EQ(accepted, k.accepted);
        EXPECT_EQ(column(id, "creditssend"), "0");
        // creditssenddec holds the part of the balance below one credit. At 0.5 it is in use after
        // every other message and must still end at 0.
        EXPECT_EQ(column(id, "creditssenddec"), "0");
    }

    // The message's CHARGE, else the user's list, else DEFAULT_CHARGE (0.5).
    zavtest::TmpDir dir;
    // One line of the charge list: a charge of 3 for destinations that begin with 4670. 46701
    // matches it; 46801 does not and falls to the 0.5 left in force by the last case above.
    dir.write("charges.txt", "3\tDESTADDR^4670\n");
    connectorchild_t *cc = child(in_, "10.0.0.9");
    int id = add_user("list", "creditssend=10, charges='" + dir.file("charges.txt") + "'");
    ASSERT_EQ(accessuser_login(cc, "list", "pw-list"), 0);
    struct Message {
        const char *dest;
        const char *charge;
        // 46702 also matches the list, so its 1.25 shows that the message's own CHARGE goes before
        // the list.
        const char *reserved;
    } messages[] = {{"46701", nullptr, "3"}, {"46801", nullptr, "0.5"}, {"46702", "1.25", "1.25"}};
    for (const Message &m : messages) {
        SCOPED_TRACE(m.dest);
        QE *qe = qe_create();
        qe_option_replace(qe, ZRP_KEY_USERNAME, "list");
        qe_option_replace(qe, ZRP_KEY_CONNECTOR, "smppin");
        qe_option_replace(qe, ZRP_KEY_DESTADDR, m.dest);
        if (m.charge != nullptr) qe_option_replace(qe, ZRP_KEY_CHARGE, m.charge);
        EXPECT_EQ(connector_credit_hooks()->access_charge(cc, qe, nullptr), 0);
        EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_CHARGE_RESERVED), m.reserved);
        // Freed without settlement or refund, so the three reservations add up in the row.
        qe_free0(qe);
    }
    EXPECT_EQ(column(id, "creditssend"), "5");
    // 10 - 3 - 0.5 - 1.25 leaves 5.25: 5 in creditssend and 0.25 here as 250000000, so the
    // fraction is counted in billionths of a credit.
    EXPECT_EQ(column(id, "creditssenddec"), "250000000");
}

// HLR look-ups: the credit check before intake lets two look-ups through
// with one left in creditslookup; the gate's reservation takes the last
// one for the first and refuses the second (16), without touching the
// message credits, and the first is not counted again once it is done.  A
// look-up refused after its reservation gets it back.
TEST_F(CreditTest, ALookUpIsReservedWhenAcceptedAndNotCountedAgain) {
    int id = login("lena", "creditssend=5, creditslookup=1");
    // Message type 21 is what makes this a look-up and moves its charge from creditssend to
    // creditslookup.
    auto lookup = [] {
        QE *qe = qe_create();
        qe_option_replace(qe, ZRP_KEY_USERNAME, "lena");
        qe_option_replace(qe, ZRP_KEY_CONNECTOR, "smppin");
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, 21);
        return qe;
    };
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 1, "creditslookup"), 0);
    // The check takes nothing, so it passes as often as it is asked while one credit is left. Only
    // the reservation decides between two look-ups.
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 1, "creditslookup"), 0);
    QE *first = lookup();
    QE *second = lookup();
    EXPECT_EQ(connector_credit_hooks()->access_charge(cc_, first, nullptr), 0);
    EXPECT_STREQ(qe_option_get(first, ZRP_KEY_CHARGE_RESERVED), "1");
    EXPECT_EQ(connector_credit_hooks()->access_charge(cc_, second, nullptr), 16);
    EXPECT_EQ(qe_option_get(second, ZRP_KEY_CHARGE_RESERVED), nullptr);
    EXPECT_EQ(column(id, "creditslookup"), "0");
    // The note of the reservation tells the settlement that this look-up has been paid for;
    // without it the counter would go down a second time.
    access_chargemore(send_, first);
    user_ops_flush(1);
    EXPECT_EQ(column(id, "creditslookup"), "0");
    EXPECT_EQ(column(id, "creditssend"), "5");
    // Refused by the routing after its reservation: given back.
    set(id, "creditslookup=1");
    QE *third = lookup();
    EXPECT_EQ(connector_credit_hooks()->access_charge(cc_, third, nullptr), 0);
    EXPECT_EQ(column(id, "creditslookup"), "0");
    // Type 21 sends the refund to creditslookup; creditssend must stay at 5.
    connector_credit_hooks()->access_refund(cc_, 21, qe_option_get(third, ZRP_KEY_CHARGE_RESERVED));
    user_ops_flush(1);
    EXPECT_EQ(column(id, "creditslookup"), "1");
    EXPECT_EQ(column(id, "creditssend"), "5");
    // A look-up accepted before reservations existed is counted when done.
    QE *older = lookup();
    // This message has no reservation noted, so the settlement itself takes the look-up credit,
    // from 1 to 0.
    access_chargemore(send_, older);
    user_ops_flush(1);
    EXPECT_EQ(column(id, "creditslookup"), "0");
    for (QE *qe : {first, second, third, older}) qe_free0(qe);
}

// Settlement returns the amount noted on the message, then takes the final charge: 9.95 + 0.05 -
// 0.03 = 9.97. Were the return worked out from the new default of 0.01, the balance would end at
// 9.93.
TEST_F(CreditTest, TheAmountReservedIsGivenBackWhateverTheDefaultSaysBySending) {
    int id = login("erin", "charge_balance=10");
    QE *qe = accepted("erin");
    EXPECT_STREQ(qe_option_get(qe, ZRP_KEY_CHARGE_RESERVED), "0.05");
    user_ops_flush(1);
    EXPECT_EQ(column(id, "charge_balance"), "9.9500");
    refresh("DEFAULT_CHARGE=0.01\n");
    qe_option_replace(qe, ZRP_KEY_CHARGE, "0.03");
    qe_option_replaceint(qe, ZRP_KEY_PDUSEQMAX, 1);
    access_chargemore(send_, qe);
    user_ops_flush(1);
    EXPECT_EQ(column(id, "charge_balance"), "9.9700");
    qe_free0(qe);
}

TEST_F(CreditTest, AMessageMergedFromThreePartsGivesBackThreeReservations) {
    int id = login("frank", "charge_balance=10");
    // The merged message has no reservation of its own; the three reservations are noted on its
    // parts.
    QE *whole = qe_create();
    qe_option_replace(whole, ZRP_KEY_USERNAME, "frank");
    qe_option_replace(whole, ZRP_KEY_CONNECTOR, "smppin");
    whole->merged_parts = pbuf_create(4, 0, free_qe);
    // Each part is reserved separately, 3 x 0.05 = 0.15. The list takes the parts over, so the
    // test frees only the whole.
    for (int i = 0; i < 3; i++) pbuf_append(whole->merged_parts, accepted("frank"));
    user_ops_flush(1);
    EXPECT_EQ(column(id, "charge_balance"), "9.8500");
    qe_option_replace(whole, ZRP_KEY_CHARGE, "0.02");
    qe_option_replaceint(whole, ZRP_KEY_PDUSEQMAX, 1);  // raised to the three parts
    access_chargemore(send_, whole);
    user_ops_flush(1);
    // Three PDUs at 0.02 cost 0.06 and the 0.15 comes back: 9.85 + 0.15 - 0.06 = 9.94.
    EXPECT_EQ(column(id, "charge_balance"), "9.9400");
    qe_free0(whole);
}

TEST_F(CreditTest, ReportsAndQueriesAreNeverCharged) {
    int id = login("gina", "charge_balance=10");
    for (int type : {5, 13, 14, 15, 16, 17, 19, 20}) {
        QE *qe = qe_create();
        qe_option_replace(qe, ZRP_KEY_USERNAME, "gina");
        qe_option_replace(qe, ZRP_KEY_CONNECTOR, "smppin");
        // An explicit CHARGE of 1 makes a mistake visible: a single type charged by error would
        // take a whole unit from the balance.
        qe_option_replace(qe, ZRP_KEY_CHARGE, "1");
        qe_option_replaceint(qe, ZRP_KEY_MSGTYPE, type);
        access_chargemore(send_, qe);
        qe_free0(qe);
    }
    user_ops_flush(1);
    EXPECT_EQ(column(id, "charge_balance"), "10.0000");
}

TEST_F(CreditTest, OnlyAcknowledgedPdusAreChargedWithNoChargeFailed) {
    int id = login("hank", "charge_balance=10");
    // The flag is set on the outgoing connector, the one whose child settles the message.
    connector_setflags(out_, 1, CF1_NOCHARGEFAILED);
    QE *qe = accepted("hank");
    qe_option_replace(qe, ZRP_KEY_CHARGE, "0.1");
    qe_option_replaceint(qe, ZRP_KEY_PDUSEQMAX, 2);
    qe->npdusacked = 1;
    qe->npdusnaked = 1;
    access_chargemore(send_, qe);
    user_ops_flush(1);
    // 9.95 after the reservation, plus 0.05 returned, less 0.1 for the one acknowledged PDU, gives
    // 9.90. Charging both PDUs would give 9.80.
    EXPECT_EQ(column(id, "charge_balance"), "9.9000");
    qe_free0(qe);
}

TEST_F(CreditTest, DisabledCreditsChargeNothingButStillCheck) {
    int id = login("ivan", "charge_balance=0");
    // DEFAULT_CHARGE is repeated because the new text replaces all general settings, and the check
    // at the end still needs a charge to compare with.
    refresh("DISABLE_CREDITS=1\nDEFAULT_CHARGE=0.05\n");
    QE *qe = accepted("ivan");
    // With a balance of 0 a live reservation would be refused and leave no note either, so the
    // unchanged balance after the settlement below is the stronger proof.
    EXPECT_EQ(qe_option_get(qe, ZRP_KEY_CHARGE_RESERVED), nullptr);
    qe_option_replace(qe, ZRP_KEY_CHARGE, "1");
    access_chargemore(send_, qe);
    user_ops_flush(1);
    EXPECT_EQ(column(id, "charge_balance"), "0.0000");
    // The check does not look at DISABLE_CREDITS: 0 does not cover 0.05, so it still answers 16.
    EXPECT_EQ(access_checkcredit_for_pdus(cc_, 1, nullptr), 16);
    qe_free0(qe);
}

TEST_F(CreditTest, UsersFileConnectorsAreNeverRefusedNorCharged) {
    zavtest::TmpDir dir;
    dir.write("users.txt", "judy pw-judy\n");
    connector_t *fc = registered("fileusers", 1);
    // This connector takes its users from a file and has no user database set, so there is no row
    // that could hold a balance.
    ASSERT_EQ(accessuser_load(fc, dir.file("users.txt").c_str()), 0);
    connectorchild_t *fcc = child(fc, "10.0.0.8");
    ASSERT_EQ(accessuser_login(fcc, "judy", "pw-judy"), 0);
    // 100 PDUs pass although the user has no balance at all.
    EXPECT_EQ(access_checkcredit_for_pdus(fcc, 100, nullptr), 0);
    QE *qe = qe_create();
    access_charge(fcc, qe, nullptr);
    EXPECT_EQ(qe_option_get(qe, ZRP_KEY_CHARGE_RESERVED), nullptr);
    qe_free0(qe);
    vbuf_t b;
    vbuf_init0(&b);
    // With no row to read, the balance query fails with -1 and does not report a zero.
    EXPECT_EQ(access_get_charge_balance(fcc, &b, nullptr, nullptr), -1);
    vbuf_freeptr(&b);
}

TEST_F(CreditTest, BalanceOfTheBoundUserOrANamedOne) {
    login("kate", "charge_balance=7.25");
    add_user("liam", "creditssend=3");
    vbuf_t b;
    vbuf_init0(&b);
    // Text left in the buffer shows that the result replaces the contents and is not appended to
    // them.
    vbuf_append(&b, "old");
    // A null column means charge_balance here, and a null name means the user bound to the child.
    EXPECT_EQ(access_get_charge_balance(cc_, &b, nullptr, nullptr), 0);
    EXPECT_STREQ(vbuf_tostring(&b), "7.2500");
    // liam never logged in: a named user is read from the table without a session.
    EXPECT_EQ(access_get_charge_balance(cc_, &b, "creditssend", "liam"), 0);
    EXPECT_STREQ(vbuf_tostring(&b), "3");
    vbuf_freeptr(&b);
}

}  // namespace
