// Batched credit and charge updates against a real MariaDB server (the
// tests skip themselves without one): batching into one statement per user
// and column, fractions that carry into whole credits, a failed statement
// whose charges are kept and written later, charges still pending at
// shutdown, replicated totals in zavuser_credits, the credit condition, and
// many threads charging at once across a failure and a shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "daemon/userops.h"
#include "store/db_mysql.h"
#include "support/access_env.h"
#include "support/configbase.h"
#include "store/service.h"
#include "support/engine_env.h"
#include "support/fakeclock.h"
#include "support/httppeer.h"
#include "support/logdir.h"
#include "support/mysql_server.h"

namespace {

const ::testing::Environment *const kEnv = zavtest::add_engine_environment();

using zavtest::MysqlServer;
using zavtest::ScratchDatabase;

const char *const kSchema[] = {
    "CREATE TABLE zavuser (userid INT AUTO_INCREMENT PRIMARY KEY, username VARCHAR(64) NOT NULL, "
    "creditssend INT DEFAULT 0, creditssenddec INT DEFAULT 0, charge_balance NUMERIC(13,4), "
    "allowpostpaid TINYINT DEFAULT 0, charge_balance_postpaid_limit DECIMAL(13,4), creditslookup INT DEFAULT 0, "
    "expires_at DATETIME, lockeduntil DATETIME) CHARACTER SET utf8mb4",
    "CREATE TABLE zavuser_credits (id INT AUTO_INCREMENT PRIMARY KEY, nodeid INT, username VARCHAR(64), "
    "colname VARCHAR(64), p NUMERIC(17,4), n NUMERIC(17,4), UNIQUE KEY (nodeid, username, colname))",
    // Fails the next n updates of zavuser; MyISAM keeps the count when the
    // failing statement is rolled back.
    "CREATE TABLE failonce (n INT) ENGINE=MyISAM",
    "INSERT INTO failonce VALUES (0)",
    "CREATE TRIGGER zavuser_failonce BEFORE UPDATE ON zavuser FOR EACH ROW BEGIN "
    "IF (SELECT n FROM failonce) > 0 THEN UPDATE failonce SET n = n - 1; "
    "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected failure'; END IF; END",
};

struct Info {
    accessuser_info_t info{};
    Info(int id, const std::string &name, int flags) {
        info.userid = id;
        info.flags = flags;
        vbuf_init0(&info.name);
        vbuf_append(&info.name, name.c_str());
    }
    ~Info() { vbuf_freeptr(&info.name); }
    Info(const Info &) = delete;
    Info &operator=(const Info &) = delete;
    const accessuser_info_t *operator&() const { return &info; }
};

class UserOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZAV_REQUIRE_MYSQL(srv_);
        scratch_ = std::make_unique<ScratchDatabase>(srv_);
        ASSERT_TRUE(scratch_->ok());
        for (const char *sql : kSchema) ASSERT_TRUE(sql_().exec(sql)) << sql_().error() << sql;
        base_ = std::make_unique<zavtest::ConfigBase>();
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        conf_ = load("DEFAULT_CHARGE=0.05\n");
        ASSERT_NE(conf_, nullptr);
        ASSERT_EQ(db_createall(conf_), 0);
        globalprofile = db_findprofile("users");
        globalprofile_schema = 46;
        profile_ = db_findprofile("users");
        ASSERT_NE(profile_, nullptr);
        ASSERT_EQ(user_ops_init(conf_), 0);
        log_setlevels2(0, 0, 0, XLOG_DEBUG2, -1, -1, -1);
        started_ = true;
    }
    void TearDown() override {
        if (!started_) return;
        user_ops_shutdown();
        log_setlevels2(0, 0, 0, XLOG_INFO, -1, -1, -1);
        db_destroy();
        db_clear_registrars();
        base_.reset();
        scratch_.reset();
    }

    dynconf3_t *load(const std::string &general) {
        return base_->load(general + zavtest::mysql_profile_section(srv_, "users", scratch_->name(), 4));
    }

    zavtest::MysqlClient &sql_() { return scratch_->client(); }

    // The module started again with the general settings given.
    void restart(const std::string &general) {
        user_ops_shutdown();
        conf_ = load(general);
        ASSERT_NE(conf_, nullptr);
        ASSERT_EQ(user_ops_init(conf_), 0);
    }

    int add_user(const std::string &name, const std::string &columns) {
        EXPECT_TRUE(sql_().exec("INSERT INTO zavuser SET username='" + name + "', " + columns)) << sql_().error();
        return std::stoi(sql_().scalar("SELECT userid FROM zavuser WHERE username='" + name + "'"));
    }
    std::string column(int id, const std::string &col) {
        return sql_().scalar("SELECT " + col + " FROM zavuser WHERE userid=" + std::to_string(id));
    }
    // creditssend + creditssenddec / 10^9 as text with nine decimals.
    std::string credits(int id) {
        return sql_().scalar("SELECT CAST(creditssend + creditssenddec / 1000000000 AS DECIMAL(20,9)) FROM zavuser "
                             "WHERE userid=" +
                             std::to_string(id));
    }
    void fail_next(int n) { ASSERT_TRUE(sql_().exec("UPDATE failonce SET n=" + std::to_string(n))); }

    // One message accepted (reservation) and sent at `charge` per PDU;
    // false when the reservation refused it (nothing charged then).
    bool charge_one(const accessuser_info_t *u, const char *charge, int npdus, int batched) {
        amount_t reserved;
        if (accessuser_subtract_default(profile_, u, batched, &reserved) != 0) return false;
        correct(u, charge, npdus, reserved, batched);
        return true;
    }
    // The correction after sending of a message that reserved `reserved`.
    void correct(const accessuser_info_t *u, const char *charge, int npdus, const amount_t &reserved, int batched) {
        QE *qe = qe_create();
        qe_option_replace(qe, ZRP_KEY_CHARGE, charge);
        accessuser_adjust(nullptr, profile_, qe, nullptr, u, npdus, &reserved, batched);
        qe_free0(qe);
    }

    MysqlServer srv_;
    std::unique_ptr<ScratchDatabase> scratch_;
    zavtest::LogDir logs_;
    std::unique_ptr<zavtest::ConfigBase> base_;
    dynconf3_t *conf_ = nullptr;
    dbprofile_t *profile_ = nullptr;
    bool started_ = false;
};

TEST_F(UserOpsTest, BatchedChargesWaitForTheFlushAndBecomeOneStatement) {
    int id = add_user("alice", "charge_balance=10");
    Info u(id, "alice", AU_FLAG_CHARGE_BALANCE);
    const amount_t reserved = {0, 50000000};
    for (int i = 0; i < 3; i++) correct(&u, "0.02", 1, reserved, 1);
    EXPECT_EQ(column(id, "charge_balance"), "10.0000");
    zavtest::LogMark mark(logs_);
    user_ops_flush(1);
    EXPECT_EQ(column(id, "charge_balance"), "10.0900");
    std::string log = mark.since();
    EXPECT_NE(log.find("SET charge_balance = charge_balance + 0.05 + 0.05 + 0.05 - ( + 0.02 + 0.02 + 0.02 ) "
                       "WHERE userid=" + std::to_string(id)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("flush 1 sql operation\n"), std::string::npos) << log;
    // Not batched: written at once.
    correct(&u, "0.02", 1, reserved, 0);
    EXPECT_EQ(column(id, "charge_balance"), "10.1200");
}

// creditssend + creditssenddec / 10^9 of a user row, as text with nine
// decimals.
const char kCredits[] = "CAST(creditssend + creditssenddec / 1000000000 AS DECIMAL(20,9))";

// The reservation is the credit check: one conditional statement, written
// at once even on a batching connector, that takes DEFAULT_CHARGE (0.05)
// from a user of either kind, and nothing, refusing, when the balance does
// not cover it.
TEST_F(UserOpsTest, TheReservationIsTheCheck) {
    struct Case {
        const char *name;
        const char *columns;
        int flags;
        const char *column;
        std::vector<int> results;  // of successive reservations
        const char *left;
    } cases[] = {
        {"credits", "creditssend=0, creditssenddec=100000000", AU_FLAG_CREDITS, kCredits, {0, 0, 16, 16},
         "0.000000000"},
        // 0.07 credits do not pay twice 0.05.
        {"fraction", "creditssend=0, creditssenddec=70000000", AU_FLAG_CREDITS, kCredits, {0, 16}, "0.020000000"},
        {"postpaid", "creditssend=0, allowpostpaid=1", AU_FLAG_CREDITS, kCredits, {0, 0, 0}, "-0.150000000"},
        {"balance", "charge_balance=0.12", AU_FLAG_CHARGE_BALANCE, "charge_balance", {0, 0, 16}, "0.0200"},
        {"limit", "charge_balance=0.04, allowpostpaid=1, charge_balance_postpaid_limit=-0.05",
         AU_FLAG_CHARGE_BALANCE, "charge_balance", {0, 0, 16}, "-0.0600"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int id = add_user(k.name, k.columns);
        Info u(id, k.name, k.flags);
        for (size_t i = 0; i < k.results.size(); i++) {
            amount_t reserved;
            EXPECT_EQ(accessuser_subtract_default(profile_, &u, 1, &reserved), k.results[i]) << i;
            EXPECT_EQ(reserved.i != 0 || reserved.d != 0, k.results[i] == 0) << i;
        }
        EXPECT_EQ(column(id, k.column), k.left);
    }
    EXPECT_EQ(user_ops_failed_count(), 0);
}

// A credits user's reservation is what the message costs: its PDUs times
// the charge per PDU, whole credits and fraction together, so that no
// charge per PDU, above one credit or below, takes the balance under 0 or
// refuses a message the balance still covers.  A message sent whole at
// that charge changes nothing more; one sent in fewer PDUs gets the rest
// back.
TEST_F(UserOpsTest, ACreditsUserReservesWhatTheMessageCosts) {
    struct Case {
        const char *name;
        const char *charge;  // per PDU; null: DEFAULT_CHARGE (0.05)
        int npdus;
        const char *columns;
        int accepted;  // before the first refusal
        const char *left;
    } cases[] = {
        {"two", "2", 1, "creditssend=10", 5, "0.000000000"},
        {"half", "0.5", 1, "creditssend=10", 20, "0.000000000"},
        {"long", "2", 2, "creditssend=10", 2, "2.000000000"},
        {"third", "0.3", 1, "creditssend=1", 3, "0.100000000"},
        {"carry", "1.25", 1, "creditssend=2, creditssenddec=600000000", 2, "0.100000000"},
        {"default", nullptr, 3, "creditssend=0, creditssenddec=300000000", 2, "0.000000000"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int id = add_user(k.name, k.columns);
        Info u(id, k.name, AU_FLAG_CREDITS);
        amount_t charge = {0, 0};
        if (k.charge != nullptr) {
            ASSERT_EQ(amount_parseptr(&charge, k.charge), 0);
        }
        int accepted = 0;
        amount_t reserved;
        while (accepted < 100 &&
               accessuser_reserve_pdus(profile_, &u, k.npdus, k.charge != nullptr ? &charge : nullptr, 1,
                                       &reserved, nullptr) == 0)
            accepted++;
        EXPECT_EQ(accepted, k.accepted);
        EXPECT_EQ(credits(id), k.left);
        const int dec = std::stoi(column(id, "creditssenddec"));
        EXPECT_GE(dec, 0);
        EXPECT_LT(dec, 1000000000);
    }
    // Sent whole at the charge known at acceptance: no further statement;
    // sent in one PDU of two: one PDU's charge comes back.
    int id = add_user("whole", "creditssend=10");
    Info u(id, "whole", AU_FLAG_CREDITS);
    amount_t two = {2, 0}, reserved;
    ASSERT_EQ(accessuser_reserve_pdus(profile_, &u, 2, &two, 1, &reserved, nullptr), 0);
    EXPECT_EQ(credits(id), "6.000000000");
    zavtest::LogMark mark(logs_);
    correct(&u, "2", 2, reserved, 0);
    EXPECT_EQ(mark.since().find("UPDATE"), std::string::npos) << mark.since();
    EXPECT_EQ(credits(id), "6.000000000");
    ASSERT_EQ(accessuser_reserve_pdus(profile_, &u, 2, &two, 1, &reserved, nullptr), 0);
    correct(&u, "2", 1, reserved, 0);
    EXPECT_EQ(credits(id), "4.000000000");
    // A negative charge reserves nothing.
    amount_t negative = {-1, 0};
    ASSERT_EQ(accessuser_reserve_pdus(profile_, &u, 1, &negative, 1, &reserved, nullptr), 0);
    EXPECT_EQ(reserved.i, 0);
    EXPECT_EQ(reserved.d, 0);
    EXPECT_EQ(credits(id), "4.000000000");
    EXPECT_EQ(user_ops_failed_count(), 0);
}

// What a message costs beyond its reservation is taken at once, under the
// reservation's condition: it never waits for a flush, and it never takes
// a balance below 0; what it costs less is given back with the flush.
TEST_F(UserOpsTest, ChargeBalanceGivesBackTheReservationAndTakesThePduCharges) {
    int id = add_user("bob", "charge_balance=10");
    Info u(id, "bob", AU_FLAG_CHARGE_BALANCE);
    ASSERT_TRUE(charge_one(&u, "0.05", 2, 1));
    EXPECT_EQ(column(id, "charge_balance"), "9.9000");
    // Without CHARGE and charge list: DEFAULT_CHARGE per PDU.
    ASSERT_TRUE(charge_one(&u, "", 3, 1));
    EXPECT_EQ(column(id, "charge_balance"), "9.7500");
    // Less than reserved: the difference comes back with the flush.
    correct(&u, "0.01", 1, amount_t{0, 50000000}, 1);
    EXPECT_EQ(column(id, "charge_balance"), "9.7500");
    user_ops_flush(1);
    EXPECT_EQ(column(id, "charge_balance"), "9.7900");
    // More than the balance covers is not taken.
    correct(&u, "10", 1, amount_t{0, 50000000}, 1);
    user_ops_flush(1);
    EXPECT_EQ(column(id, "charge_balance"), "9.7900");
}

TEST_F(UserOpsTest, FractionsCarryIntoWholeCreditsAndTheCheckCountsThem) {
    int id = add_user("carol", "creditssend=100");
    Info u(id, "carol", AU_FLAG_CREDITS);
    for (int i = 0; i < 20; i++) charge_one(&u, "1.2", 1, 1);
    user_ops_flush(1);
    EXPECT_EQ(credits(id), "76.000000000");
    int dec = std::stoi(column(id, "creditssenddec"));
    EXPECT_GE(dec, 0);
    EXPECT_LT(dec, 1000000000);
    // A charge below the reservation gives the difference back.
    charge_one(&u, "0.3", 1, 1);
    user_ops_flush(1);
    EXPECT_EQ(credits(id), "75.700000000");
    EXPECT_EQ(column(id, "creditssenddec"), "700000000");

    // The credit condition sees the fraction: 0.7 credits do not pay 20
    // PDUs at 0.05.
    ASSERT_TRUE(sql_().exec("UPDATE zavuser SET creditssend=0 WHERE userid=" + std::to_string(id)));
    vbuf_t cond;
    vbuf_init0(&cond);
    ASSERT_EQ(accessuser_build_creditcheck_sql(AU_FLAG_CREDITS, 20, nullptr, &cond), 0);
    std::string q = std::string("SELECT ") + vbuf_tostring(&cond) + " FROM zavuser WHERE userid=" + std::to_string(id);
    EXPECT_EQ(sql_().scalar(q), "0") << q;
    ASSERT_TRUE(sql_().exec("UPDATE zavuser SET allowpostpaid=1 WHERE userid=" + std::to_string(id)));
    EXPECT_EQ(sql_().scalar(q), "1") << q;
    vbuf_freeptr(&cond);
}

TEST_F(UserOpsTest, CreditConditionTexts) {
    struct Case {
        int flags;
        int npdus;
        const char *col;
        int rc;
        const char *text;
    } cases[] = {
        // Two PDUs at DEFAULT_CHARGE 0.05.
        {AU_FLAG_CREDITS, 2, nullptr, 0,
         "allowpostpaid or creditssend * 1000000000 + COALESCE(creditssenddec, 0) >= 100000000"},
        {AU_FLAG_CHARGE_BALANCE, 1, nullptr, 0,
         "(allowpostpaid and (charge_balance_postpaid_limit is null or charge_balance > "
         "charge_balance_postpaid_limit)) or charge_balance >= 0.05 AS cansend"},
        {AU_FLAG_CHARGE_BALANCE, 3, nullptr, 0,
         "(allowpostpaid and (charge_balance_postpaid_limit is null or charge_balance > "
         "charge_balance_postpaid_limit)) or charge_balance >= 3 * 0.05 AS cansend"},
        {AU_FLAG_CREDITS, 1, "smscredits", 0, "smscredits >= 1"},
        {0, 1, nullptr, 0, "unchanged"},
        // A column name is the only outside text that reaches the statement.
        {AU_FLAG_CREDITS, 1, "1; DROP TABLE zavuser", -1, "unchanged"},
        {AU_FLAG_CREDITS, 1, "", -1, "unchanged"},
    };
    for (const Case &k : cases) {
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append(&v, "unchanged");
        EXPECT_EQ(accessuser_build_creditcheck_sql(k.flags, k.npdus, k.col, &v), k.rc);
        EXPECT_STREQ(vbuf_tostring(&v), k.text);
        vbuf_freeptr(&v);
    }
}

TEST_F(UserOpsTest, AFailedStatementKeepsItsChargesForTheNextFlush) {
    int id = add_user("dave", "creditssend=50, charge_balance=NULL");
    int id2 = add_user("erin", "charge_balance=5");
    int id3 = add_user("fern", "charge_balance=5");
    Info u(id, "dave", AU_FLAG_CREDITS);
    Info u2(id2, "erin", AU_FLAG_CHARGE_BALANCE);
    Info u3(id3, "fern", AU_FLAG_CHARGE_BALANCE);
    const amount_t five_cents = {0, 50000000};
    correct(&u2, "0.02", 1, five_cents, 1);
    correct(&u3, "0.02", 1, five_cents, 1);
    fail_next(1);
    user_ops_flush(1);
    EXPECT_EQ(user_ops_failed_count(), 1);
    // One of the two statements failed, the other was written.
    std::string before = column(id2, "charge_balance") + "/" + column(id3, "charge_balance");
    EXPECT_TRUE(before == "5.0300/5.0000" || before == "5.0000/5.0300") << before;
    user_ops_flush(1);
    EXPECT_EQ(user_ops_failed_count(), 0);
    EXPECT_EQ(column(id2, "charge_balance"), "5.0300");
    EXPECT_EQ(column(id3, "charge_balance"), "5.0300");

    // A reservation the database refuses takes nothing and is not kept:
    // the message is refused.
    amount_t reserved;
    fail_next(1);
    EXPECT_EQ(accessuser_subtract_default(profile_, &u, 1, &reserved), ACCESS_RESERVE_DENIED);
    EXPECT_EQ(user_ops_failed_count(), 0);
    EXPECT_EQ(column(id, "creditssend"), "50");

    // A correction written at once is kept the same way.
    ASSERT_EQ(accessuser_subtract_default(profile_, &u, 1, &reserved), 0);
    fail_next(1);
    correct(&u, "2", 1, reserved, 1);
    EXPECT_EQ(user_ops_failed_count(), 1);
    user_ops_flush(1);
    EXPECT_EQ(user_ops_failed_count(), 0);
    EXPECT_EQ(credits(id), "48.000000000");
}

TEST_F(UserOpsTest, ShutdownWritesWhatIsPending) {
    int id = add_user("frank", "charge_balance=20");
    Info u(id, "frank", AU_FLAG_CHARGE_BALANCE);
    for (int i = 0; i < 5; i++) correct(&u, "1", 1, amount_t{2, 0}, 1);
    EXPECT_EQ(column(id, "charge_balance"), "20.0000");
    user_ops_shutdown();
    EXPECT_EQ(column(id, "charge_balance"), "25.0000");
    ASSERT_EQ(user_ops_init(conf_), 0);
}

TEST_F(UserOpsTest, PendingTermsPastTheLimitAreFlushedAtOnce) {
    int id = add_user("gina", "charge_balance=1000");
    Info u(id, "gina", AU_FLAG_CHARGE_BALANCE);
    int n = 0;
    while (column(id, "charge_balance") == "1000.0000" && n < 1000) {
        correct(&u, "0.04", 1, amount_t{0, 50000000}, 1);
        n++;
    }
    // " + 0.05" and " + 0.04" are 7 bytes each: the 74th correction passes
    // 1024 bytes.
    EXPECT_EQ(n, USER_OPS_FLUSH_BYTES / 14 + 1);
}

TEST_F(UserOpsTest, ReplicatedTotalsAreSummedIntoTheUserRow) {
    restart("DEFAULT_CHARGE=0.05\nNODEID=3\nUSE_ZAVUSER_CREDIT=1\n");
    ASSERT_EQ(user_ops_replicating(), 1);
    int id = add_user("hank", "charge_balance=0");
    // Another node already charged this user.
    ASSERT_TRUE(sql_().exec("INSERT INTO zavuser_credits (nodeid, username, colname, p, n) VALUES "
                            "(7, 'hank', 'charge_balance', 100, 10)"));
    Info u(id, "hank", AU_FLAG_CHARGE_BALANCE);
    // Reserved 0.05, then 0.95 more taken into this node's total.
    charge_one(&u, "0.5", 2, 1);
    user_ops_flush(1);
    EXPECT_EQ(sql_().scalar("SELECT CONCAT(p, '/', n) FROM zavuser_credits WHERE nodeid=3 AND username='hank'"),
              "0.0000/1.0000");
    EXPECT_EQ(column(id, "charge_balance"), "89.0000");
    charge_one(&u, "0.5", 1, 1);
    user_ops_flush(1);
    EXPECT_EQ(column(id, "charge_balance"), "88.5000");

    // The reservation checks the sum of every node's totals and takes its
    // amount into this node's, at once.
    int id2 = add_user("hugo", "charge_balance=50");
    ASSERT_TRUE(sql_().exec("INSERT INTO zavuser_credits (nodeid, username, colname, p, n) VALUES "
                            "(7, 'hugo', 'charge_balance', 0.12, 0)"));
    Info u2(id2, "hugo", AU_FLAG_CHARGE_BALANCE);
    amount_t reserved;
    EXPECT_EQ(accessuser_subtract_default(profile_, &u2, 1, &reserved), 0);
    EXPECT_EQ(accessuser_subtract_default(profile_, &u2, 1, &reserved), 0);
    EXPECT_EQ(accessuser_subtract_default(profile_, &u2, 1, &reserved), ACCESS_RESERVE_NO_CREDIT);
    EXPECT_EQ(sql_().scalar("SELECT CONCAT(p, '/', n) FROM zavuser_credits WHERE nodeid=3 AND username='hugo'"),
              "0.0000/0.1000");
    EXPECT_EQ(column(id2, "charge_balance"), "0.0200");
}

// With totals per node only charge_balance and creditslookup are summed
// into the user row; a credits user's balance stays in the row, so the
// corrections after sending and the refund of a refused message go to the
// row that the reservation took from, not to totals nothing reads.
TEST_F(UserOpsTest, ReplicatedCreditsUsersAreChargedInTheirRow) {
    restart("DEFAULT_CHARGE=0.05\nNODEID=3\nUSE_ZAVUSER_CREDIT=1\n");
    ASSERT_EQ(user_ops_replicating(), 1);
    int id = add_user("karl", "creditssend=5");
    Info u(id, "karl", AU_FLAG_CREDITS);
    // Two PDUs: one reserved, one more charged after sending.
    ASSERT_TRUE(charge_one(&u, "1", 2, 1));
    // Refused after the reservation: all of it given back.
    amount_t reserved;
    ASSERT_EQ(accessuser_subtract_default(profile_, &u, 1, &reserved), 0);
    accessuser_adjust(nullptr, profile_, nullptr, nullptr, &u, 0, &reserved, 1);
    user_ops_flush(1);
    EXPECT_EQ(credits(id), "3.000000000");
    EXPECT_EQ(sql_().scalar("SELECT COUNT(*) FROM zavuser_credits WHERE username='karl'"), "0");
}

TEST_F(UserOpsTest, AnIncompleteCreditsTableSwitchesReplicationOff) {
    user_ops_shutdown();
    ASSERT_TRUE(sql_().exec("ALTER TABLE zavuser_credits DROP INDEX nodeid, DROP COLUMN colname"));
    conf_ = load("NODEID=3\nUSE_ZAVUSER_CREDIT=1\n");
    zavtest::LogMark mark(logs_);
    ASSERT_EQ(user_ops_init(conf_), 0);
    EXPECT_EQ(user_ops_replicating(), 0);
    EXPECT_NE(mark.since().find("the zavuser_credits table is missing the colname column"), std::string::npos);
    int id = add_user("ivan", "charge_balance=3");
    Info u(id, "ivan", AU_FLAG_CHARGE_BALANCE);
    charge_one(&u, "1", 1, 1);
    user_ops_flush(1);
    EXPECT_EQ(column(id, "charge_balance"), "2.0000");

    // Without a node id it is off too.
    user_ops_shutdown();
    conf_ = load("USE_ZAVUSER_CREDIT=1\n");
    ASSERT_EQ(user_ops_init(conf_), 0);
    EXPECT_EQ(user_ops_replicating(), 0);
}

TEST_F(UserOpsTest, BalanceReadsTakeOnlyPlainColumnNames) {
    int id = add_user("judy", "charge_balance=12.5, creditssend=4");
    (void)id;
    vbuf_t b;
    vbuf_init0(&b);
    EXPECT_EQ(zavuser_get_balance(nullptr, profile_, &b, nullptr, "judy"), 0);
    EXPECT_STREQ(vbuf_tostring(&b), "12.5000");
    vbuf_init(&b);
    EXPECT_EQ(zavuser_get_balance(nullptr, profile_, &b, "creditssend", "judy' OR '1'='1"), -1);
    EXPECT_EQ(zavuser_get_balance(nullptr, profile_, &b, "creditssend FROM zavuser; --", "judy"), -1);
    EXPECT_EQ(zavuser_get_balance(nullptr, profile_, &b, "creditssend", "judy"), 0);
    EXPECT_STREQ(vbuf_tostring(&b), "4");
    vbuf_freeptr(&b);
}

TEST_F(UserOpsTest, ACreditServiceGetsEveryRecordOnceAndTheDatabaseNone) {
    // The service applies each request id once; its first answer is lost
    // (500 after applying), so the gateway must send the same record again.
    std::mutex mu;
    std::map<std::string, std::string> applied;  // request id -> body
    int answered = 0;
    zavtest::HttpPeer peer([&](const zavtest::HttpRequest &req) {
        std::lock_guard<std::mutex> g(mu);
        zavtest::HttpResponse r;
        const std::string key = "\"requestid\": \"";
        size_t at = req.body.find(key);
        size_t from = at == std::string::npos ? 0 : at + key.size();
        std::string id = at == std::string::npos ? "" : req.body.substr(from, req.body.find('"', from) - from);
        applied.emplace(id, req.path + " " + req.body);
        if (answered++ == 0) r.status = 500;
        return r;
    });
    ASSERT_TRUE(peer.ok());
    user_ops_shutdown();
    db_destroy();
    zavtest::fakeclock_set(1700000000);
    services_init();
    std::string section = zavtest::mysql_profile_section(srv_, "users", scratch_->name(), 2);
    section.insert(section.size() - 2, "CREDIT_SERVICE=credits\n");
    conf_ = base_->load("DEFAULT_CHARGE=0.05\nSERVICE credits <\nURL=" + peer.url() + "\nINSTANCES=1\n>\n" + section);
    ASSERT_NE(conf_, nullptr);
    ASSERT_EQ(db_createall(conf_), 0);
    ASSERT_EQ(services_create_all(conf_), 0);
    profile_ = db_findprofile("users");
    ASSERT_EQ(user_ops_init(conf_), 0);
    int id = add_user("mona", "charge_balance=10");
    Info u(id, "mona", AU_FLAG_CHARGE_BALANCE);
    amount_t reserved;
    accessuser_subtract_default(profile_, &u, 1, &reserved);
    accessuser_subtract_default(profile_, &u, 1, &reserved);
    user_ops_flush(1);
    EXPECT_EQ(user_ops_failed_count(), 1);
    zavtest::fakeclock_advance(400);  // the breaker's pause is over
    user_ops_flush(1);
    EXPECT_EQ(user_ops_failed_count(), 0);
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(answered, 2);
        ASSERT_EQ(applied.size(), 1u);
        EXPECT_EQ(applied.begin()->second,
                  "/credits/update { \"userid\": " + std::to_string(id) +
                      ", \"column\": \"charge_balance\", \"adds\": \"\", \"subs\": \" + 0.05 + 0.05\", "
                      "\"requestid\": \"" + applied.begin()->first + "\" }");
    }
    EXPECT_EQ(column(id, "charge_balance"), "10.0000");
    user_ops_shutdown();
    ASSERT_EQ(user_ops_init(conf_), 0);
    db_destroy();
    services_cleanup();
    zavtest::fakeclock_set(0);
    conf_ = load("DEFAULT_CHARGE=0.05\n");
    ASSERT_EQ(db_createall(conf_), 0);
}

// ---- many threads ----------------------------------------------------------------------------

class UserOpsConcurrency : public UserOpsTest {};

TEST_F(UserOpsConcurrency, EveryChargeOfManyThreadsLandsOnceAcrossAFailureAndAShutdown) {
    int bal = add_user("kate", "charge_balance=10000");
    int cred = add_user("liam", "creditssend=100000");
    Info ub(bal, "kate", AU_FLAG_CHARGE_BALANCE);
    Info uc(cred, "liam", AU_FLAG_CREDITS);
    constexpr int kThreads = 8;
    constexpr int kPerPhase = 5000;  // two phases: 10,000 messages
    std::atomic<bool> stop{false};
    std::atomic<int> taken_b{0}, taken_c{0};
    auto phase = [&](bool inject) {
        stop = false;
        std::thread flusher([&] {
            while (!stop.load()) {
                user_ops_flush(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                for (int i = t; i < kPerPhase; i += kThreads) {
                    if (inject && i == kPerPhase / 2) fail_next(1);
                    // Every tenth message is a credits user's at 1.2.  A
                    // reservation the injected failure hits refuses its
                    // message, which is then not charged at all.
                    if (i % 10 == 0) {
                        if (charge_one(&uc, "1.2", 1, 1)) taken_c++;
                    } else if (charge_one(&ub, "0.0123", 1, 1)) {
                        taken_b++;
                    }
                }
            });
        for (auto &th : threads) th.join();
        stop = true;
        flusher.join();
    };
    phase(true);
    user_ops_shutdown();  // what the last second collected is written here
    EXPECT_EQ(user_ops_failed_count(), 0);
    ASSERT_EQ(user_ops_init(conf_), 0);
    phase(false);
    user_ops_flush(1);
    EXPECT_EQ(user_ops_failed_count(), 0);
    EXPECT_GE(taken_b.load() + taken_c.load(), 2 * kPerPhase - 1);
    // Each message taken at 0.0123 or at 1.2 credits.
    char want[64];
    const long long b = 100000000LL - 123LL * taken_b.load();  // ten-thousandths
    snprintf(want, sizeof want, "%lld.%04lld", b / 10000, b % 10000);
    EXPECT_EQ(column(bal, "charge_balance"), want);
    const long long c = 100000LL * 10 - 12LL * taken_c.load();  // tenths
    snprintf(want, sizeof want, "%lld.%lld00000000", c / 10, c % 10);
    EXPECT_EQ(credits(cred), want);
    int dec = std::stoi(column(cred, "creditssenddec"));
    EXPECT_GE(dec, 0);
    EXPECT_LT(dec, 1000000000);
}

// Many threads on one node race for a user's last credits, each with a
// handle of its own, for each kind of balance and for HLR look-ups: exactly
// as many reservations succeed as the balance covers, and it ends at 0.
TEST_F(UserOpsConcurrency, ThreadsRacingForTheLastCreditsTakeExactlyThem) {
    struct Case {
        const char *name;
        const char *columns;
        int flags;
        const char *column;
        int covered;
        const char *left;
        const char *general;  // the configuration
        bool lookup;          // look-ups instead of messages
    } cases[] = {
        {"nina", "creditssend=0, creditssenddec=500000000", AU_FLAG_CREDITS, kCredits, 10, "0.000000000",
         "DEFAULT_CHARGE=0.05\n", false},
        {"nils", "creditssend=20", AU_FLAG_CREDITS, kCredits, 10, "0.000000000", "DEFAULT_CHARGE=2\n", false},
        {"otto", "charge_balance=0.5", AU_FLAG_CHARGE_BALANCE, "charge_balance", 10, "0.0000",
         "DEFAULT_CHARGE=0.05\n", false},
        {"pia", "charge_balance=0", AU_FLAG_CHARGE_BALANCE, "charge_balance", 10, "0.0000",
         "DEFAULT_CHARGE=0.05\nNODEID=3\nUSE_ZAVUSER_CREDIT=1\n", false},
        {"quinn", "creditssend=100, creditslookup=10", AU_FLAG_CREDITS, "creditslookup", 10, "0",
         "DEFAULT_CHARGE=0.05\n", true},
        {"rosa", "charge_balance=5, creditslookup=0", AU_FLAG_CHARGE_BALANCE, "creditslookup", 10, "0",
         "DEFAULT_CHARGE=0.05\nNODEID=3\nUSE_ZAVUSER_CREDIT=1\n", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        restart(k.general);
        int id = add_user(k.name, k.columns);
        if (user_ops_replicating()) {
            // Another node's totals hold the balance.
            ASSERT_TRUE(sql_().exec(std::string("INSERT INTO zavuser_credits (nodeid, username, colname, p, n) "
                                                "VALUES (7, '") + k.name + "', '" + k.column + "', " +
                                    (k.lookup ? "10" : "0.5") + ", 0)"));
        }
        Info u(id, k.name, k.flags);
        constexpr int kThreads = 4;
        constexpr int kEach = 6;
        std::atomic<int> taken{0}, refused{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&] {
                for (int i = 0; i < kEach; i++) {
                    amount_t reserved;
                    int rc = k.lookup ? accessuser_reserve_lookup(profile_, &u, 1)
                                      : accessuser_subtract_default(profile_, &u, 1, &reserved);
                    if (rc == 0)
                        taken++;
                    else if (rc == ACCESS_RESERVE_NO_CREDIT)
                        refused++;
                }
            });
        for (auto &th : threads) th.join();
        EXPECT_EQ(taken.load(), k.covered);
        EXPECT_EQ(refused.load(), kThreads * kEach - k.covered);
        EXPECT_EQ(column(id, k.column), k.left);
    }
}

}  // namespace
