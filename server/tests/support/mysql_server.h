// A real MariaDB server for the database tests.
//
// The test command (scripts/dev.sh test) starts one private server with
// scripts/mariadb.sh and exports its coordinates as ZAV_TEST_MYSQL_*; tests
// that need it call ZAV_REQUIRE_MYSQL, which skips them (with a line on
// standard error) when no server was started.  Tests run in parallel
// processes against that one server, so each works in its own scratch
// database.  A test that stops and starts a server runs its own
// (PrivateMysql), so the others never see it go away.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/tmpdir.h"

typedef struct st_mysql MYSQL;

namespace zavtest {

struct MysqlServer {
    std::string host;      // TCP address
    std::string port;
    std::string socket;    // unix socket path
    std::string user;      // may do anything
    std::string password;
    std::string script;    // scripts/mariadb.sh
};

// The server of the test command, or false when none was started.
bool mysql_server_from_env(MysqlServer *out);

// A DB section (TYPE MYSQL) named `name` for database `db` of the server,
// as the user of srv unless another account is given.
std::string mysql_profile_section(const MysqlServer &srv, const std::string &name, const std::string &db,
                                  int instances, const std::string &user = "", const std::string &password = "");

#define ZAV_REQUIRE_MYSQL(srv)                                                                     \
    do {                                                                                           \
        if (!::zavtest::mysql_server_from_env(&(srv))) {                                           \
            fprintf(stderr, "skipped: no MariaDB server for the tests (ZAV_TEST_MYSQL_PORT unset; " \
                            "scripts/dev.sh test starts one)\n");                                  \
            GTEST_SKIP() << "no MariaDB server";                                                   \
        }                                                                                          \
    } while (0)

using SqlRow = std::vector<std::optional<std::string>>;

// A plain client connection over TCP, to set up and check what the code
// under test did, independently of it.  Statements are sent as they are.
class MysqlClient {
public:
    MysqlClient() = default;
    ~MysqlClient();
    MysqlClient(const MysqlClient &) = delete;
    MysqlClient &operator=(const MysqlClient &) = delete;

    // Connects (utf8mb4) to the server, optionally into a database.
    bool connect(const MysqlServer &srv, const std::string &db = "");
    bool exec(const std::string &sql);
    // Every row of a query; an empty vector on failure (see error()).
    std::vector<SqlRow> query(const std::string &sql);
    // The first field of the first row, "" when there is none.
    std::string scalar(const std::string &sql);
    std::string error() const;

private:
    MYSQL *m_ = nullptr;
};

// A database of its own, created empty and dropped with the object.
class ScratchDatabase {
public:
    explicit ScratchDatabase(const MysqlServer &srv);
    ~ScratchDatabase();
    ScratchDatabase(const ScratchDatabase &) = delete;
    ScratchDatabase &operator=(const ScratchDatabase &) = delete;
    bool ok() const { return ok_; }
    const std::string &name() const { return name_; }
    // A client connected into the database.
    MysqlClient &client() { return client_; }

private:
    MysqlServer srv_;
    std::string name_;
    MysqlClient client_;
    bool ok_ = false;
};

// A test against a scratch database of the shared server (skipped without
// one): SetUp makes the database, create() its tables.
class ScratchDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Runs the statements in order; the test fails at the first that fails.
    void create(const std::vector<std::string> &statements);
    // The tables of the database users at schema 46: zavsystem_table(46)
    // and zavuser_tables().
    void create_users_database();
    // A credits user of zavuser_tables() who may log in from the local
    // host on every connector.
    void add_credits_user(const std::string &name, const std::string &password, int credits);
    MysqlClient &sql() { return db_->client(); }
    const std::string &dbname() const { return db_->name(); }

    MysqlServer srv_;
    std::unique_ptr<ScratchDatabase> db_;
};

// The statements that make the route log's tables (routelog, messageoption,
// messagebody), their names after the table prefix.  keyed: as the schema
// upgrade leaves them, messageoption with its index on the option key and
// messagebody keyed by the message id; else neither.
std::vector<std::string> routelog_tables(const std::string &prefix = "", bool keyed = false);
// The statements that make table zavsystem holding that schema version.
std::vector<std::string> zavsystem_table(int schema);
// The statements that make the users' tables zavuser (credits, charge
// balance and look-ups included) and zavuseraccess.
std::vector<std::string> zavuser_tables();

// A second server of its own (folder, socket, port), stopped and removed
// with the object.  start() after halt() brings it back on the same port.
class PrivateMysql {
public:
    explicit PrivateMysql(const MysqlServer &shared);
    ~PrivateMysql();
    PrivateMysql(const PrivateMysql &) = delete;
    PrivateMysql &operator=(const PrivateMysql &) = delete;
    bool start();
    bool halt();
    const MysqlServer &server() const { return srv_; }

private:
    std::string script_;
    TmpDir tmp_;
    std::string dir_;
    MysqlServer srv_;
};

}  // namespace zavtest
